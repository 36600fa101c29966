// A range walk through a member index that loads each row, as an
// application reads a range, on a thread beside a writer that rewrites,
// deletes and adds rows of the same keys: the walk asks ahead for what the
// loads of its next rows read (descriptors, the records' places in the
// block cache, their bytes) while the writer moves those records, frees
// those descriptors and grows the file and the tables. Every row the
// writer never touches comes once a pass, whole; a row of the writer's
// comes whole or is told deleted; the walk ends at the range's end. These
// run threads and run again under the thread sanitizer.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <latch>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "inc/nxerror.h"
#include "inc/nxondemand.h"
#include "inc/nxsearch.h"
#include "indexservice/test/indexed_items.h"
#include "indexservice/test/local_objects_child.h"

namespace local_crash {
namespace {

using example::Item;

constexpr i32 kKeys = 8;           // numbers 0 .. 7, each under many items
constexpr u32 kStable = 240;       // items the writer never touches
constexpr i32 kLow = 2;            // the walked range of numbers
constexpr i32 kHigh = 5;
constexpr u32 kWriterSeeds = 100000;  // the writer's texts come from seeds from here

std::vector<NxMetaType*> ByNumber() { return DescriptionsIndexedBy({"number"}); }

class LocalRangeLoadsThreads : public LocalSessionTest {
 protected:
  LocalRangeLoadsThreads()
      : LocalSessionTest(Schema{&example::SchemaName(), &ByNumber}, &RegisterFactoryTab) {
    behaviour_ = NxTransactionByThread;
  }
};

// The writer's texts: those of the seeds from kWriterSeeds on, one for
// each length (kWriterSeeds is a multiple of 80), so that a reader tells
// a whole one by its length.
static_assert(kWriterSeeds % 80 == 0, "a writer's text's length names its seed");
std::string WriterText(u32 x) { return Item::TextFor(kWriterSeeds + x % 80); }
bool IsWriterText(const std::string& text) {
  return text.size() >= 80 && text == WriterText(static_cast<u32>(text.size() - 80));
}

// A new item of `number` with `text`, stored in the running transaction;
// the caller forgets it after the commit, when its id is the final one.
int StoreItem(NxBase* base, i32 number, const std::string& text, std::vector<Item*>& made) {
  auto* item = new Item();
  made.push_back(item);
  item->number = number;
  item->text = NxString(text.c_str());
  int rc = item->Assign(base);
  if (rc >= 0) rc = item->Store();
  return rc;
}

// The references of the items made, which are forgotten.
std::vector<NxRef> ForgetMade(std::vector<Item*>& made) {
  std::vector<NxRef> refs;
  for (Item* item : made) {
    NxRef ref;
    refs.push_back(item->GetRef(ref));
    (void)item->Forget();
  }
  made.clear();
  return refs;
}

// What one pass of the walk met: the stable items by object number (how
// often each came), and the failures.
struct Pass {
  std::map<u32, int> stable;
  int torn = 0;     // a loaded item whose text is no text an item was given
  int outside = 0;  // a stable item outside the range
  int error = 0;    // the first failure
};

// One walk of [kLow, kHigh] loading each row. `seedOf` names the seed of
// every stable item's text by object number.
Pass WalkRange(NxBase* base, const std::map<u32, u32>& seedOf) {
  Pass pass;
  Extent extent(base, Item::Identifier());
  int rc = extent.SortBy(NxString("number"), NxSORT_FORWARD);
  i32 low = kLow, high = kHigh;
  NxSrchSpec lower{NxLONG_T, &low, 1};
  NxSrchSpec upper{NxLONG_T, &high, 1};
  if (rc >= 0) rc = extent.SelectRange(&lower, &upper, 1, 1, 1);
  NxOnDemand at;
  if (rc >= 0) rc = extent.odGet(at, 0, NxSTART, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
  while (rc == 0) {
    const u32 number = at.GetRef().oid.L;
    NxObject* object = nullptr;
    const int got = at.Get(object);
    const auto stable = seedOf.find(number);
    if (got >= 0 && object != nullptr) {
      const auto* item = static_cast<const Item*>(object);
      const std::string text = item->text.StrGet() != nullptr ? item->text.StrGet() : "";
      if (stable != seedOf.end()) {
        ++pass.stable[number];
        if (text != Item::TextFor(stable->second)) ++pass.torn;
        if (item->number < kLow || item->number > kHigh) ++pass.outside;
      } else if (!IsWriterText(text)) {
        ++pass.torn;
      }
      (void)at.Unget(object);
    } else if (stable != seedOf.end() || got != ERR_NX_ALREADY_DELETED) {
      pass.error = got < 0 ? got : ERR_NX_INTERNAL_ERROR;  // only the writer's items go
      return pass;
    }
    rc = extent.odGet(at, 1, NxCURRENT, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
  }
  if (rc != ERR_NX_RANGE) pass.error = rc;
  return pass;
}

TEST_F(LocalRangeLoadsThreads, RowsAskedForAheadComeWholeBesideAWriterThatRewritesDeletesAndAddsThem) {
  constexpr int kWriterRounds = 24;
  ChildEnd end = InSession(config_, [&](Lines& out, Session& session) {
    NxBase* base = session.base();
    // The stable items, and the writer's first ones, under every key.
    std::map<u32, u32> seedOf;
    std::vector<NxRef> writers;
    {
      ThreadTransaction maker(base);
      std::vector<Item*> made;
      int rc = maker.txn().Begin();
      for (u32 i = 0; i < kStable && rc >= 0; ++i) {
        rc = StoreItem(base, static_cast<i32>(i % kKeys), Item::TextFor(i), made);
      }
      for (u32 i = 0; i < 64 && rc >= 0; ++i) rc = StoreItem(base, static_cast<i32>(i % kKeys), WriterText(i), made);
      if (rc >= 0) rc = maker.txn().Commit();
      std::vector<NxRef> refs = ForgetMade(made);
      if (!out.Ok("store the first items", rc)) return;
      for (u32 i = 0; i < kStable; ++i) {
        const i32 number = static_cast<i32>(i % kKeys);
        if (number >= kLow && number <= kHigh) seedOf[refs[i].oid.L] = i;
      }
      writers.assign(refs.begin() + kStable, refs.end());
    }
    std::atomic<int> errors{0}, wrong{0}, passes{0};
    std::atomic<bool> writing{true};
    std::latch start(2), done(2);
    // The writer, one commit a round: rewrites a third of its items with
    // texts of another length under other numbers (their records move
    // and their index entries go to other keys), deletes a third, and
    // adds as many new ones, in and out of the range.
    std::thread writer([&] {
      ThreadTransaction mine(base);
      start.arrive_and_wait();
      const NxLockSpec write(NxLK_WRITEvWRITE, NxFLAT);
      u32 next = 0;
      for (int round = 0; round < kWriterRounds; ++round) {
        int rc = mine.txn().Begin();
        std::vector<NxRef> kept;
        std::vector<Item*> made;
        for (size_t i = 0; i < writers.size() && rc >= 0; ++i) {
          NxOnDemand handle(writers[i], base);
          if ((i + static_cast<size_t>(round)) % 3 == 0) {
            rc = handle.Delete();
            continue;
          }
          if ((i + static_cast<size_t>(round)) % 3 == 1) {
            NxObject* object = nullptr;
            rc = handle.Get(object, &write, NxNIL_WATCHSPEC);
            if (rc < 0) break;
            auto* item = static_cast<Item*>(object);
            ++next;
            item->number = static_cast<i32>(next % kKeys);
            item->text = NxString(WriterText(next * 37).c_str());
            rc = item->Store();
            (void)handle.Unget(object);
          }
          kept.push_back(writers[i]);
        }
        while (rc >= 0 && kept.size() + made.size() < 64) {
          ++next;
          rc = StoreItem(base, static_cast<i32>(next % kKeys), WriterText(next), made);
        }
        if (rc >= 0) {
          rc = mine.txn().Commit();
        } else {
          (void)mine.txn().Abort();  // the first failure is reported
        }
        const std::vector<NxRef> added = ForgetMade(made);
        if (rc >= 0) {
          kept.insert(kept.end(), added.begin(), added.end());
          writers = kept;
        }
        if (rc < 0) errors.store(rc);
      }
      writing.store(false);
      done.arrive_and_wait();
    });
    std::thread walker([&] {
      ThreadTransaction mine(base);
      start.arrive_and_wait();
      // Passes while the writer writes, at least two, the last one after
      // its last commit.
      for (bool last = false; !last;) {
        last = !writing.load() && passes.load() >= 1;
        const Pass pass = WalkRange(base, seedOf);
        if (pass.error < 0) errors.store(pass.error);
        bool once = pass.stable.size() == seedOf.size();
        for (const auto& [number, times] : pass.stable) once = once && times == 1;
        if (!once || pass.torn != 0 || pass.outside != 0) ++wrong;
        ++passes;
      }
      done.arrive_and_wait();
    });
    writer.join();
    walker.join();
    out.Result("errors", errors.load());
    out.Result("wrong", wrong.load());
    out.Result("passes", passes.load());
  });
  ASSERT_EQ(end.exitCode, 0) << end.text;
  EXPECT_EQ(end.Result("errors", -99), 0) << end.text;
  EXPECT_EQ(end.Result("wrong", -1), 0) << end.text;
  EXPECT_GE(end.Result("passes", -1), 2) << end.text;
}

}  // namespace
}  // namespace local_crash
