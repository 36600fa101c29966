// A local database from start to end, the program to copy when an
// application keeps its objects in a database of its own process:
//   1. start the kernel with a configuration file that names the folder of
//      the databases;
//   2. create a dictionary, register the compiled classes (classes.h) for
//      it and describe them in it;
//   3. create a database of that dictionary and open it;
//   4. store objects in nested transactions: an inner level that commits
//      joins the outer one, an inner level that aborts leaves nothing;
//   5. load an item by its reference alone and another by its id alone
//      (without the record's block), walk both class extents, load
//      each link's item through its reference, count the extents;
//   6. query the items: a range of numbers sorted descending into an
//      object set, then one number through a filter on the extent, both
//      answered by the index on the number that the program's description
//      of `Item` adds;
//   7. ask the database in the object query language for a range of
//      items by number, in descending order, through an embedded query
//      with two parameters;
//   8. close and reopen the database, check and query again, close
//      everything and stop the kernel.
// Every step prints what it does; a failing call ends the program with
// exit code 1 after printing the call and its result code.
//
// The same steps run against a database server on this machine: with
// --server the dictionary is made in the server's database directory (a
// dictionary is made and described by a local handle only), then it is
// opened through the server, and the database is created and opened
// there, so that every store, load and walk goes over the network.
//
// Usage: nxexample [--dir FOLDER] [--server HOST:PORT [--ca FILE]]
// Without --dir the databases go to a fresh temporary folder that the
// program removes at the end; with it they go to FOLDER, which must exist
// and is kept. With --server, --dir is needed: FOLDER is the server's
// database directory (or a folder below it), which must not hold the
// example's files yet; the connection is inside TLS with the certificate
// authority of FILE (--ca), else plain, which the server accepts on
// loopback only.
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "examples/local_database/classes.h"
#include "inc/nxbase.h"
#include "inc/nxemboql.h"
#include "inc/nxerror.h"
#include "inc/nxgenqry.h"
#include "inc/nxinit.h"
#include "inc/nxobjset.h"
#include "inc/nxondemand.h"
#include "inc/nxparamset.h"
#include "inc/nxroot.h"
#include "inc/nxstring.h"

namespace {

using example::ClassExtent;
using example::Item;
using example::Link;

constexpr u32 kItems = 20;         // stored at the outer level
constexpr u32 kAbortedItems = 5;   // stored in the aborted inner level
constexpr u32 kAbortedSeed = 1000; // their seeds start here
constexpr i32 kRangeLow = 10;      // the range query: kRangeLow <= number < kRangeHigh
constexpr i32 kRangeHigh = 20;
constexpr i32 kFilterNumber = 7;   // the filter: number == kFilterNumber
const char* const kDatabase = "example_db";
// The server's name in the client's configuration.
const char* const kServerName = "example_server";

// What a failing run gives back before it ends: the open database, the
// dictionary, the started kernel and the temporary folder.
struct Held {
  NxRoot* root = nullptr;  // set once the kernel started
  NxBase* base = nullptr;
  NxClassDict* dict = nullptr;
  std::string ownFolder;
} g_held;

void RemoveOwnFolder() {
  if (g_held.ownFolder.empty()) return;
  std::error_code ignored;  // a leftover temporary folder is no failure of the run
  std::filesystem::remove_all(g_held.ownFolder, ignored);
  g_held.ownFolder.clear();
}

// Gives back what the run holds, in the reverse order of taking it. The
// results are not checked: the run has failed already.
void ReleaseAll() {
  if (g_held.base != nullptr) (void)g_held.root->UngetBase(g_held.base);
  if (g_held.dict != nullptr) (void)g_held.root->UngetDictionary(g_held.dict);
  if (g_held.root != nullptr) (void)DeinitNIXO();
  g_held.base = nullptr;
  g_held.dict = nullptr;
  g_held.root = nullptr;
  RemoveOwnFolder();
}

[[noreturn]] void Fail(const char* call, int rc) {
  std::printf("FAILED: %s returned %d\n", call, rc);
  std::fflush(stdout);
  ReleaseAll();
  std::exit(1);
}

// Ends the program when a call failed (a negative result); warnings and
// counts pass.
int Check(const char* call, int rc) {
  if (rc < 0) Fail(call, rc);
  return rc;
}

// Ends the program when a result differs from the expected one.
void Expect(const char* what, bool holds, long got = 0) {
  if (!holds) {
    std::printf("FAILED: %s (got %ld)\n", what, got);
    std::fflush(stdout);
    ReleaseAll();
    std::exit(1);
  }
}

void Step(const char* text) {
  std::printf("%s\n", text);
  std::fflush(stdout);
}

// Stores an item with the seed in the base's current transaction; the
// caller keeps the object (and forgets it when done).
Item* StoreItem(NxBase* base, u32 seed) {
  auto* item = new Item();
  item->Fill(seed);
  Check("Item::Assign", item->Assign(base));
  Check("Item::Store", item->Store());
  return item;
}

// Walks `extent` from its first object to past its last, handing each
// loaded object to `visit`; `name` names the objects in a failure.
template <typename Visit>
void WalkExtent(ClassExtent& extent, const std::string& name, Visit visit) {
  NxOnDemand ref;
  int rc = extent.odGet(ref, 0, NxSTART, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
  while (rc == 0) {
    NxObject* object = nullptr;
    Check(("NxOnDemand::Get (" + name + ")").c_str(), ref.Get(object));
    visit(object);
    Check(("NxOnDemand::Unget (" + name + ")").c_str(), ref.Unget(object));
    rc = extent.odGet(ref, 1, NxCURRENT, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
  }
  Expect(("the walk of the " + name + " extent ends past its last object").c_str(), rc == ERR_NX_RANGE, rc);
}

// Walks the extent of `Item` and checks that it holds exactly the
// committed seeds 0 .. kItems-1, each with its text.
void CheckItems(NxBase* base) {
  ClassExtent extent(base, Item::Identifier());
  std::set<i32> seen;
  WalkExtent(extent, "Item", [&](NxObject* object) {
    auto* item = static_cast<Item*>(object);
    Expect("an item of the extent has the text of its number", item->Matches(static_cast<u32>(item->number)),
           item->number);
    Expect("an item of the extent is one that was committed",
           item->number >= 0 && item->number < static_cast<i32>(kItems), item->number);
    seen.insert(item->number);
  });
  Expect("the Item extent holds every committed item once", seen.size() == kItems,
         static_cast<long>(seen.size()));
  int error = 0;
  const u32 count = extent.GetNum(&error);
  Check("NxAllSet::GetNum (Item)", error);
  Expect("GetNum of the Item extent counts the committed items", count == kItems, static_cast<long>(count));
  std::printf("  Item extent: %u objects walked, GetNum %u\n", static_cast<unsigned>(seen.size()), count);
}

// Walks the extent of `Link`: each link reaches, through its reference
// loaded on demand, the item its label names.
void CheckLinks(NxBase* base, u32 expected) {
  ClassExtent extent(base, Link::Identifier());
  u32 walked = 0;
  WalkExtent(extent, "Link", [&](NxObject* object) {
    auto* link = static_cast<Link*>(object);
    NxObject* target = nullptr;
    Check("Link::item.Get", link->item.Get(target));
    auto* item = static_cast<Item*>(target);
    const std::string label = "to item " + std::to_string(item->number);
    Expect("a link's label names the item it reaches", label == link->label.StrGet(), item->number);
    Expect("the item a link reaches has its text", item->Matches(static_cast<u32>(item->number)),
           item->number);
    Check("Link::item.Unget", link->item.Unget(target));
    ++walked;
  });
  Expect("the Link extent holds every committed link", walked == expected, walked);
  int error = 0;
  const u32 count = extent.GetNum(&error);
  Check("NxAllSet::GetNum (Link)", error);
  Expect("GetNum of the Link extent counts the committed links", count == expected, static_cast<long>(count));
  std::printf("  Link extent: %u objects walked, each reached its item, GetNum %u\n", walked, count);
}

// Loads the item by its reference alone, as a new handle would. The
// reference the object gave after its commit carries the record's block
// id, so that no other load or walk is needed before.
void CheckLoadByRef(NxBase* base, const NxRef& ref, u32 seed) {
  NxOnDemand handle(ref, base);
  NxObject* object = nullptr;
  Check("NxOnDemand::Get (by reference)", handle.Get(object));
  Expect("the item loaded by its reference has its number and text",
         static_cast<Item*>(object)->Matches(seed), static_cast<Item*>(object)->number);
  Check("NxOnDemand::Unget (by reference)", handle.Unget(object));
}

// Loads the item by its object id and class alone: a reference without
// the record's block, as one kept from before the object's first commit
// or made from an id held outside the database. The database finds the
// record through the extent of NxObject, which every object of an
// application class joins.
void CheckLoadById(NxBase* base, const NxRef& ref, u32 seed) {
  NxRef byId = ref;
  byId.oid.B = 0;
  CheckLoadByRef(base, byId, seed);
}

// The items numbered from `from` up to below `to`, asked for in the object
// query language: an embedded query takes the bounds as its parameters
// $1 and $2 and hands out the items in an object set, highest number
// first. The set is the caller's once handed out.
void CheckQuery(NxBase* base, i32 from, i32 to) {
  NxEmbeddedOql query(
      "select x from x in ItemExtent where x.number >= $1 and x.number < $2 order by x.number desc",
      base);
  query << from << to;
  NxObjectSet* found = nullptr;
  const int rc = query.oql_execute(found);
  if (rc < 0) {
    NxString message;
    query.GetOqlErrMsg(message);
    std::printf("%s", message.StrGet() != nullptr ? message.StrGet() : "");
  }
  Check("NxEmbeddedOql::oql_execute", rc);
  const u32 count = found->GetNum();
  std::vector<i32> numbers;
  for (u32 i = 0; i < count; ++i) {
    NxOnDemand ref;
    Check("NxObjectSet::Get", found->Get(ref, static_cast<int>(i), NxSTART));
    NxObject* object = nullptr;
    Check("NxOnDemand::Get (queried item)", ref.Get(object));
    numbers.push_back(static_cast<Item*>(object)->number);
    Check("NxOnDemand::Unget (queried item)", ref.Unget(object));
  }
  delete found;
  Expect("the query finds every item of the range", count == static_cast<u32>(to - from),
         static_cast<long>(count));
  for (u32 i = 0; i < count; ++i) {
    Expect("the query's items come highest number first", numbers[i] == to - 1 - static_cast<i32>(i),
           numbers[i]);
  }
  std::printf("  %u items with %d <= number < %d, numbers %d down to %d\n", count, from, to,
              numbers.front(), numbers.back());
}

// The descriptions the program creates: the example's classes with an
// index on Item's number, which the queries of step 6 use.
std::vector<NxMetaType*> IndexedDescriptions() { return example::MakeDescriptionsIndexedBy({"number"}); }

// Ends the program naming the query when its answer differs from what was
// stored.
void ExpectAnswer(const char* query, bool holds, long got) {
  if (!holds) {
    std::printf("FAILED: the query %s answered wrongly (got %ld)\n", query, got);
    std::fflush(stdout);
    ReleaseAll();
    std::exit(1);
  }
}

// A condition on Item's number, stored as a 4-byte integer.
int NumberIs(NxGenericQuery& query, u16 relation, i32 value) {
  const int rc = query.SetMember(NxString("number"));
  return rc < 0 ? rc : query.SetValue(Nx4B_T, 1, &value, relation, 1, 0);
}

// `number >= 10 AND number < 20` sorted by the number descending, through
// the extent into a set of loaded objects: the items 19 down to 10.
void QueryRange(NxBase* base) {
  const char* const text = "number >= 10 AND number < 20 ORDER BY number DESC";
  NxGenericQuery query(base, NxString("Item"), NxPREFIX);
  // In prefix form an operator comes before its two operands, and the
  // sort is an operand too: AND(AND(number >= 10, number < 20), sort).
  Check("NxGenericQuery::SetBoolOp", query.SetBoolOp(NxAND));
  Check("NxGenericQuery::SetBoolOp", query.SetBoolOp(NxAND));
  Check("NxGenericQuery::Set (number >= 10)", NumberIs(query, NxCMP_GTE, kRangeLow));
  Check("NxGenericQuery::Set (number < 20)", NumberIs(query, NxCMP_LT, kRangeHigh));
  Check("NxGenericQuery::SortBy", query.SortBy(NxString("number"), NxSORT_REVERSE, 0, 0, 0));
  ClassExtent extent(base, Item::Identifier());
  NxObjectSet* found = NxObjectSet::Make(base, NxString("Item"), NxLSET);
  Expect("NxObjectSet::Make (Item)", found != nullptr);
  const int queried = extent.Query(&query, found, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC, nullptr);
  if (queried < 0) {
    delete found;
    Fail("NxAllSet::Query", queried);
  }
  // A wrong count is reported as the count, a wrong item as its number
  // (or the failing load's code).
  const u32 count = found->GetNum();
  bool right = count == static_cast<u32>(kRangeHigh - kRangeLow);
  long got = count;
  for (u32 i = 0; right && i < count; ++i) {
    NxObject* object = nullptr;
    const int rc = found->Get(object, static_cast<int>(i), NxSTART, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
    auto* item = rc >= 0 ? dynamic_cast<Item*>(object) : nullptr;
    const i32 want = kRangeHigh - 1 - static_cast<i32>(i);
    right = item != nullptr && item->number == want && item->Matches(static_cast<u32>(want));
    if (!right) got = item != nullptr ? item->number : rc;
    if (object != nullptr) (void)found->Unget(object, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
  }
  delete found;
  ExpectAnswer(text, right, got);
  std::printf("  %s: %u items, %d down to %d\n", text, count, kRangeHigh - 1, kRangeLow);
}

// `number == 7` as a filter on the extent: a walk of the filtered extent
// meets that item alone.
void QueryFilter(NxBase* base) {
  const char* const text = "number == 7 (extent filter)";
  NxGenericQuery query(base, NxString("Item"), NxPREFIX);
  Check("NxGenericQuery::Set (number == 7)", NumberIs(query, NxCMP_EQ, kFilterNumber));
  ClassExtent extent(base, Item::Identifier());
  Check("NxAllSet::SetFilter", extent.SetFilter(&query, 0, nullptr));
  u32 walked = 0;
  constexpr long kNoWrong = -1;  // numbers are 0 and above
  long wrong = kNoWrong;
  WalkExtent(extent, "filtered Item", [&](NxObject* object) {
    auto* item = static_cast<Item*>(object);
    if (item->number != kFilterNumber || !item->Matches(static_cast<u32>(kFilterNumber))) wrong = item->number;
    ++walked;
  });
  ExpectAnswer(text, wrong == kNoWrong, wrong);
  ExpectAnswer(text, walked == 1, walked);
  std::printf("  %s: %u item, its number %d\n", text, walked, kFilterNumber);
}

void QueryDatabase(NxBase* base) {
  QueryRange(base);
  QueryFilter(base);
}

void CheckDatabase(NxBase* base, const NxRef& firstItem, const NxRef& secondItem) {
  // First, while nothing of the database is in memory: the item by its
  // reference alone, another by its id alone.
  CheckLoadByRef(base, firstItem, 0);
  std::printf("  item 0 loaded by its reference alone\n");
  CheckLoadById(base, secondItem, 1);
  std::printf("  item 1 loaded by its object id alone\n");
  CheckItems(base);
  CheckLinks(base, kItems / 2);
}

}  // namespace

// The client's section for the server at `address` (HOST:PORT): false
// when the address has no port.
bool ServerSection(const std::string& address, const std::string& caFile, std::string& section) {
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == address.size()) return false;
  section = std::string("[servers\\") + kServerName + "]\nname=" + address.substr(0, colon) +
            "\nservice=" + address.substr(colon + 1) + "\n";
  section += caFile.empty() ? "transportSecurity=plain\n"
                            : "transportSecurity=tls\ncaFile=" + caFile + "\n";
  return true;
}

int main(int argc, char** argv) {
  std::string folder;
  std::string server;
  std::string caFile;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--dir") == 0 && i + 1 < argc) {
      folder = argv[++i];
    } else if (std::strcmp(argv[i], "--server") == 0 && i + 1 < argc) {
      server = argv[++i];
    } else if (std::strcmp(argv[i], "--ca") == 0 && i + 1 < argc) {
      caFile = argv[++i];
    } else {
      folder.clear();
      server.clear();
      caFile = "-";
      break;
    }
  }
  std::string section;
  const bool remote = !server.empty();
  if ((remote && (folder.empty() || !ServerSection(server, caFile, section))) ||
      (!remote && !caFile.empty())) {
    std::fprintf(stderr, "usage: %s [--dir FOLDER] [--server HOST:PORT [--ca FILE]]\n", argv[0]);
    return 2;
  }
  // The configuration file goes to a fresh folder of its own, and the
  // databases too unless a folder was given.
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/nxexample.XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  g_held.ownFolder = pattern;
  if (folder.empty()) folder = g_held.ownFolder;
  std::error_code failure;
  folder = std::filesystem::absolute(folder, failure).string();
  const std::string configFile = g_held.ownFolder + "/nixo.cfg";
  {
    std::ofstream config(configFile);
    // Recovery is on for databases a dictionary creates unless their
    // section says "disableRecovery=1".
    if (!remote) config << "databaseDirectory=" << folder << "\n";
    config << section;
    if (!config) {
      std::printf("FAILED: cannot write %s\n", configFile.c_str());
      RemoveOwnFolder();
      return 1;
    }
  }

  if (remote) {
    std::printf("1. InitNIXO with the configuration file %s (databases through the server %s, %s, in %s)\n",
                configFile.c_str(), server.c_str(), caFile.empty() ? "plain" : "TLS",
                folder.c_str());
  } else {
    std::printf("1. InitNIXO with the configuration file %s (databases in %s)\n", configFile.c_str(),
                folder.c_str());
  }
  NxParameterSet parameters;
  Check("NxParameterSet::Append", parameters.Append("ConfigFile", configFile.c_str(), 1));
  Check("InitNIXO", InitNIXO(NxTransactionByBase, parameters, 1));
  NxRoot* root = *NxBase::NIXO();
  g_held.root = root;

  Step("2. create the dictionary, register the factory table of Item and Link, describe them (Item with an index on its number)");
  // See CreateDictionary in classes.h: Create, the factory table, then
  // BeginModify, AddDesc for each description, EndModify.
  NxClassDict* dict = nullptr;
  const char* failed = "";
  const std::string dictName = folder + "/" + example::SchemaName().StrGet();
  const int made = example::CreateDictionary(dict, failed, &IndexedDescriptions, dictName.c_str());
  g_held.dict = dict;
  Check(failed, made);
  const char* const where = remote ? kServerName : "LOCAL";
  if (remote) {
    Step("   close it and open it through the server, bind the factory table to it again");
    g_held.dict = nullptr;
    Check("NxRoot::UngetDictionary", root->UngetDictionary(dict));
    dict = nullptr;
    Check("NxRoot::GetDictionary",
          root->GetDictionary(NxString(where), NxString(dictName.c_str()), 0, dict));
    g_held.dict = dict;
    Check(failed, example::BindFactories(dict, failed));
  }

  Step("3. create a database of the dictionary and open it");
  // On a server the dictionary's server creates the database.
  const std::string database = folder + "/" + kDatabase;
  Check("NxClassDict::CreateDatabase",
        dict->CreateDatabase(NxString(database.c_str()), remote ? NxDICT : NxLOCAL, nullptr));
  NxBase* base = nullptr;
  Check("NxRoot::GetBase", root->GetBase(NxString(where), NxString(database.c_str()), base, NxOPEN_RW, dict));
  g_held.base = base;

  Step("4. nested transactions: items, committed links, aborted items, outer commit");
  std::vector<Item*> items;
  std::vector<Link*> links;
  std::vector<Item*> aborted;
  Check("NxBase::BeginTransaction (outer)", base->BeginTransaction(nullptr));
  for (u32 seed = 0; seed < kItems; ++seed) items.push_back(StoreItem(base, seed));
  Check("NxBase::BeginTransaction (inner, committed)", base->BeginTransaction(nullptr));
  for (u32 k = 0; k < kItems / 2; ++k) {
    auto* link = new Link();
    link->label = NxString(("to item " + std::to_string(2 * k)).c_str());
    link->item = items[2 * k];
    Check("Link::Assign", link->Assign(base));
    Check("Link::Store", link->Store());
    links.push_back(link);
  }
  Check("NxBase::CommitTransaction (inner)", base->CommitTransaction());
  Check("NxBase::BeginTransaction (inner, aborted)", base->BeginTransaction(nullptr));
  for (u32 k = 0; k < kAbortedItems; ++k) aborted.push_back(StoreItem(base, kAbortedSeed + k));
  Check("NxBase::AbortTransaction (inner)", base->AbortTransaction());
  Check("NxBase::CommitTransaction (outer)", base->CommitTransaction());
  std::printf("  %u items and %u links committed, %u items aborted\n", kItems, kItems / 2, kAbortedItems);
  NxRef firstItem;
  (void)items[0]->GetRef(firstItem);
  NxRef secondItem;
  (void)items[1]->GetRef(secondItem);
  // The program is done with its objects: each goes when forgotten.
  for (Link* link : links) Check("Link::Forget", link->Forget());
  for (Item* item : items) Check("Item::Forget", item->Forget());
  for (Item* item : aborted) Check("Item::Forget (aborted)", item->Forget());

  Step("5. load by reference, walk the extents, count them");
  CheckDatabase(base, firstItem, secondItem);

  Step("6. query the items through the index on the number");
  QueryDatabase(base);

  Step("7. query: select x from x in ItemExtent where x.number >= $1 and x.number < $2 "
       "order by x.number desc, with $1 = 5 and $2 = 15");
  CheckQuery(base, 5, 15);

  Step("8. close and reopen the database, check and query again, close everything");
  g_held.base = nullptr;
  // The last link closes the database.
  Expect("NxRoot::UngetBase gives back the last link", Check("NxRoot::UngetBase", root->UngetBase(base)) == 0);
  base = nullptr;
  Check("NxRoot::GetBase (reopen)",
        root->GetBase(NxString(where), NxString(database.c_str()), base, NxOPEN_RW, dict));
  g_held.base = base;
  CheckDatabase(base, firstItem, secondItem);
  QueryDatabase(base);
  g_held.base = nullptr;
  // The last link closes the database.
  Expect("NxRoot::UngetBase gives back the last link", Check("NxRoot::UngetBase", root->UngetBase(base)) == 0);
  g_held.dict = nullptr;
  Check("NxRoot::UngetDictionary", root->UngetDictionary(dict));
  g_held.root = nullptr;
  Check("DeinitNIXO", DeinitNIXO());
  RemoveOwnFolder();
  Step("done");
  return 0;
}
