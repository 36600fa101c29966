#include "indexservice/test/local_database_model.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <vector>

#include "inc/nxerror.h"
#include "inc/nxondemand.h"

namespace local_crash {
namespace {

using example::Item;
using example::Link;

std::string Text(const NxRef& ref) {
  char text[64];
  std::snprintf(text, sizeof text, "(%u-%u#%u)", static_cast<unsigned>(ref.oid.H),
                static_cast<unsigned>(ref.oid.L), static_cast<unsigned>(ref.oid.B));
  return text;
}

bool SameObject(const NxRef& a, const NxRef& b) { return a.oid.L == b.oid.L && a.oid.H == b.oid.H; }

// The lines of the answer.
class Lines {
 public:
  void Fail(const std::string& text) { out_ += "F " + text + "\n"; }
  void Call(const Failure& f) {
    Fail(std::string(f.call) + " returned " + std::to_string(f.rc));
  }
  void Present(int txn) { out_ += "P " + std::to_string(txn) + "\n"; }
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
};

// Checks what the object loaded by the reference holds: the item of the
// seed, or the link of the transaction that reaches its first item.
void CheckLoaded(NxObject* object, int number, int i, const std::string& where, Lines& lines) {
  if (i < kItemsPerTxn) {
    auto* item = dynamic_cast<Item*>(object);
    if (item == nullptr) {
      lines.Fail(where + " loads as another class");
    } else if (!item->Matches(SeedOf(number, i))) {
      lines.Fail(where + " is torn: number " + std::to_string(item->number));
    }
    return;
  }
  auto* link = dynamic_cast<Link*>(object);
  if (link == nullptr) {
    lines.Fail(where + " loads as another class");
    return;
  }
  if (LabelOf(number) != (link->label.StrGet() != nullptr ? link->label.StrGet() : "")) {
    lines.Fail(where + " is a torn link");
  }
  NxObject* target = nullptr;
  const int got = link->item.Get(target);
  auto* item = dynamic_cast<Item*>(target);
  if (got < 0 || item == nullptr) {
    lines.Fail(where + ": the link does not reach its item (" + std::to_string(got) + ")");
  } else if (!item->Matches(SeedOf(number, 0))) {
    lines.Fail(where + ": the link reaches another item");
  }
  if (target != nullptr) (void)link->item.Unget(target);
}

bool Contains(const std::vector<NxRef>& refs, const NxRef& ref) {
  for (const NxRef& r : refs) {
    if (SameObject(r, ref)) return true;
  }
  return false;
}


// What the extents hold of one transaction.
struct Found {
  int items = 0;
  int links = 0;
};

// Walks an extent: each element loaded and checked, its transaction
// counted; the references walked. The counter is only listed.
std::vector<NxRef> Walk(NxBase* base, bool items, const std::vector<NxRef>& counters,
                        std::map<int, Found>& found, Lines& lines) {
  const char* name = items ? "the Item extent" : "the Link extent";
  std::vector<NxRef> refs;
  Extent extent(base, items ? Item::Identifier() : Link::Identifier());
  NxOnDemand ref;
  int rc = extent.odGet(ref, 0, NxSTART, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
  while (rc == 0) {
    const NxRef at = ref.GetRef();
    refs.push_back(at);
    NxObject* object = nullptr;
    const int got = ref.Get(object);
    if (got < 0 || object == nullptr) {
      lines.Fail(std::string(name) + " lists " + Text(at) + ", which does not load (" + std::to_string(got) + ")");
    } else if (items && Contains(counters, at)) {
      // The counters are checked by their ids.
    } else if (items) {
      auto* item = dynamic_cast<Item*>(object);
      const int seed = item != nullptr ? item->number : 0;
      const int number = (seed - 1) / 16;
      const int i = (seed - 1) % 16;
      if (item == nullptr || seed < 17 || i >= kItemsPerTxn) {
        lines.Fail(std::string(name) + " lists " + Text(at) + ", which no transaction stored");
      } else {
        CheckLoaded(object, number, i, "item " + Text(at), lines);
        ++found[number].items;
      }
    } else {
      auto* link = dynamic_cast<Link*>(object);
      const std::string label = link != nullptr && link->label.StrGet() != nullptr ? link->label.StrGet() : "";
      const int number = label.rfind("link of ", 0) == 0 ? std::atoi(label.c_str() + 8) : 0;
      if (number <= 0) {
        lines.Fail(std::string(name) + " lists " + Text(at) + ", which no transaction stored");
      } else {
        CheckLoaded(object, number, kItemsPerTxn, "link " + Text(at), lines);
        ++found[number].links;
      }
    }
    if (object != nullptr) (void)ref.Unget(object);
    rc = extent.odGet(ref, 1, NxCURRENT, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
  }
  if (rc != ERR_NX_RANGE) lines.Fail(std::string("the walk of ") + name + " ended with " + std::to_string(rc));
  int error = 0;
  const u32 count = extent.GetNum(&error);
  if (error != 0 || count != refs.size()) {
    lines.Fail(std::string("GetNum of ") + name + " is " + std::to_string(count) + " (error " +
               std::to_string(error) + ") after a walk of " + std::to_string(refs.size()));
  }
  return refs;
}

}  // namespace

int Model::Take(const std::vector<Report>& reports) {
  int last = 0;
  for (const Report& r : reports) {
    switch (r.event) {
      case Event::kCreated:
        stamps = r.stamps;
        break;
      case Event::kCounter:
        if (r.value == 0) {
          counter = r.refs[0];
        } else {
          threadCounters.resize(std::max(threadCounters.size(), static_cast<size_t>(r.value)));
          threadCounters[static_cast<size_t>(r.value - 1)] = r.refs[0];
        }
        break;
      case Event::kStored: {
        Txn& txn = txns[r.txn];
        txn.stored = true;
        txn.syncsBefore = r.value;
        last = r.txn;
        break;
      }
      case Event::kAcked:
        txns[r.txn].acked = true;
        for (int i = 0; i < kObjectsPerTxn; ++i) txns[r.txn].refs[i] = r.refs[i];
        break;
      case Event::kAborted:
        txns[r.txn].aborted = true;
        break;
      case Event::kImage:
        recoverySyncs = r.value;
        break;
      default:
        break;
    }
  }
  return last;
}

std::string CheckDatabase(const std::string& configFile, const Model& model, const Fates& fates,
                          bool prefix, const DatabaseKey& key) {
  Lines lines;
  model.registerFactories(model.stamps);
  Session session;
  session.SetKey(key);
  if (session.Start(configFile) < 0 || session.Open() < 0) {
    lines.Call(session.failure());
    (void)session.Stop();  // the open's failure is the answer
    return lines.Take();
  }
  NxBase* base = session.base();

  // An acknowledged transaction's objects load under the ids it was
  // given. Those that must be there are loaded first, while nothing of the
  // database is in memory: a reference alone finds its object, and every
  // other one is loaded without its block id, found by its id through the
  // extent of NxObject.
  auto loadById = [&](int number, const Txn& txn) {
    for (int i = 0; i < kObjectsPerTxn; ++i) {
      NxRef ref = txn.refs[i];
      if (i % 2 == 1) ref.oid.B = 0;
      NxOnDemand handle(ref, base);
      NxObject* object = nullptr;
      const int rc = handle.Get(object);
      const std::string where = "transaction " + std::to_string(number) + " object " + Text(ref);
      if (rc < 0 || object == nullptr) {
        lines.Fail(where + " does not load by its id: " + std::to_string(rc));
      } else {
        CheckLoaded(object, number, i, where, lines);
      }
      if (object != nullptr) (void)handle.Unget(object);
    }
  };
  auto fateOf = [&fates](int number) {
    auto fate = fates.find(number);
    return fate == fates.end() ? Fate::kGone : fate->second;
  };
  for (const auto& [number, txn] : model.txns) {
    if (txn.stored && txn.acked && fateOf(number) == Fate::kThere) loadById(number, txn);
  }

  // Both extents: every element loads and is whole; what each transaction
  // left, by its numbers.
  std::map<int, Found> found;
  std::vector<NxRef> counters = model.threadCounters;
  counters.insert(counters.begin(), model.counter);
  const std::vector<NxRef> items = Walk(base, true, counters, found, lines);
  const std::vector<NxRef> links = Walk(base, false, counters, found, lines);
  for (const NxRef& counter : counters) {
    if (!Contains(items, counter)) lines.Fail("the Item extent lacks the counter " + Text(counter));
  }

  // Each transaction whole or absent, as its fate says.
  std::set<int> present;
  for (const auto& [number, f] : found) {
    if (model.txns.count(number) == 0 || !model.txns.at(number).stored) {
      lines.Fail("transaction " + std::to_string(number) + " was never stored");
    }
    if (f.items != kItemsPerTxn || f.links != 1) {
      lines.Fail("transaction " + std::to_string(number) + " is partly there: " +
                 std::to_string(f.items) + " items, " + std::to_string(f.links) + " links");
      continue;
    }
    present.insert(number);
    lines.Present(number);
  }
  for (const auto& [number, txn] : model.txns) {
    if (!txn.stored) continue;
    const Fate f = fateOf(number);
    const bool there = present.count(number) != 0;
    if (there && f == Fate::kGone) lines.Fail("transaction " + std::to_string(number) + " is there");
    if (!there && f == Fate::kThere) lines.Fail("transaction " + std::to_string(number) + " is missing");
    // The ones that may be there: loaded by id once the walk found them.
    if (there && txn.acked && f != Fate::kThere) loadById(number, txn);
  }
  if (prefix) {
    // The transactions there are the first ones stored of their lane,
    // none skipped.
    std::set<int> gaps;
    for (const auto& [number, txn] : model.txns) {
      if (!txn.stored || txn.aborted) continue;
      if (present.count(number) == 0) {
        gaps.insert(LaneOf(number));
      } else if (gaps.count(LaneOf(number)) != 0) {
        lines.Fail("transaction " + std::to_string(number) + " is there after one that is not");
      }
    }
  }

  // Each counter counts the whole transactions of its lane.
  std::vector<i32> whole(counters.size(), 0);
  for (int number : present) {
    if (static_cast<size_t>(LaneOf(number)) < whole.size()) ++whole[static_cast<size_t>(LaneOf(number))];
  }
  for (size_t lane = 0; lane < counters.size(); ++lane) {
    NxOnDemand handle(counters[lane], base);
    NxObject* object = nullptr;
    const int rc = handle.Get(object);
    auto* counter = dynamic_cast<Item*>(object);
    const std::string name = "the counter of lane " + std::to_string(lane);
    if (rc < 0 || counter == nullptr) {
      lines.Fail(name + " does not load: " + std::to_string(rc));
    } else if (counter->number != whole[lane]) {
      lines.Fail(name + " is " + std::to_string(counter->number) + " with " + std::to_string(whole[lane]) +
                 " whole transactions");
    }
    if (object != nullptr) (void)handle.Unget(object);
  }
  std::vector<NxRef> committed = items;
  committed.insert(committed.end(), links.begin(), links.end());

  // Every object has an id of its own: ids handed out after a crash never
  // repeat a committed one.
  std::set<std::pair<u32, u16>> ids;
  for (const NxRef& ref : committed) {
    if (!ids.insert({ref.oid.L, ref.oid.H}).second) lines.Fail("two objects have the id " + Text(ref));
  }

  if (session.Stop() < 0) lines.Call(session.failure());
  return lines.Take();
}

}  // namespace local_crash
