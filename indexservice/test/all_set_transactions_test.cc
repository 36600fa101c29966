// A class's extent walked through NxAllSet after objects were stored by
// the administration's store path inside an application transaction with
// nested levels: the real local administration, object manager, buckets
// and index service on one file transaction manager with recovery. What an
// aborted inner level stored is not in the extent; what the levels that
// committed stored is there once the outermost level commits, also after a
// reopen and after a process killed once that commit was logged left it to
// the replay. The walk loads the objects through the class's factory as
// well.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "inc/internal/nxbks.h"
#include "inc/nxallset.h"
#include "inc/nxclassidentifier.h"
#include "inc/nxerror.h"
#include "inc/nxobject.h"
#include "inc/nxondemand.h"
#include "inc/nxshadowtxn.h"
#include "inc/nxtransaction.h"
#include "inc/nxtransreshandle.h"
#include "indexservice/test/kill_config.h"
#include "indexservice/test/object_paths_world.h"

namespace paths_test {
namespace {

// The application class of the nodes: made by the class's factory when
// the object manager loads a node.
class NodeObject : public NxObject {
 public:
  NodeObject(NxBase* base, NxObjId* id, NxPtr2SurrTuple*& tuple) : NxObject(base, id, tuple) {}
  const NxClassIdentifier& GetClassIdentifier() const override { return Identifier(); }
  static const NxClassIdentifier& Identifier() {
    static const NxClassIdentifier id(1, kNode, nullptr);
    return id;
  }
  static void* Make(NxBase* base, NxObjId* id, NxPtr2SurrTuple*& tuple, void*) {
    return new NodeObject(base, id, tuple);
  }
  static void Destroy(void* object) { delete static_cast<NodeObject*>(object); }
};

// The graph's classes, found by their ids as an extent asks for them; the
// node class makes its objects.
class ExtentDict : public GraphDict {
 public:
  ExtentDict() {
    Node()->makeFunc = &NodeObject::Make;
    Node()->destroyFunc = &NodeObject::Destroy;
    Node()->SetState(NxREADYFORWORK);
  }
  using GraphDict::Get;
  int Get(NxMetaTypeHandle*& handle, const NxClassId& id) override {
    handle = nullptr;
    for (NodeClass* cls : {Root(), Node(), Leaf()}) {
      if (cls->GetDescId().classNumber == id.classNumber) handle = cls->GetHandle();
    }
    return handle != nullptr ? 0 : ERR_NX_NO_CLASSDESC;
  }
};

// The extent of the node class, as an application's extent class names it.
class NodeExtent : public NxAllSet {
 public:
  explicit NodeExtent(NxBase* base) : NxAllSet(base, nullptr), id_(1, kNode, nullptr) {}
  const NxClassIdentifier& GetDescIdentifier() const override { return id_; }

 private:
  NxClassIdentifier id_;
};

// The nodes stored at each level of one application transaction: the
// outermost level, an inner level that aborts, and one that commits.
struct Levels {
  std::vector<u32> outer;
  std::vector<u32> aborted;
  std::vector<u32> inner;
};

// An application transaction of the world's database whose resource keeps
// its changes in update operations until the outermost commit, current
// while it lives. Its resource's list item is the caller's and outlives it
// (marked invalid once the transaction is gone), as the root keeps the
// items of the resources of its transactions: object descriptors that
// remember the transaction as a client read it after the transaction went.
class AppTransaction {
 public:
  AppTransaction(World& w, NxTransResListItem& item)
      : txn(std::make_unique<NxTransaction>()), world_(w), item_(item) {
    auto* made = new NxShadowTransaction(&w.db);
    item_.Update(made);
    made->SetTransResListItem(&item_);
    registered = txn->RegisterResource(made);
    if (registered < 0) {
      delete made;  // the transaction took no ownership
      item_.SetInvalid();
      return;
    }
    shadow = made;
    u32 clusterSize = 0;
    u16 prefix = 0;
    w.admin->GetDiskParms(clusterSize, prefix);
    registered = shadow->InitBuffers(4, 64, prefix, 0);
    w.db.resource = shadow;
  }
  ~AppTransaction() {
    world_.db.resource = &world_.resource;
    txn.reset();
    item_.SetInvalid();
  }
  AppTransaction(const AppTransaction&) = delete;
  AppTransaction& operator=(const AppTransaction&) = delete;

  std::unique_ptr<NxTransaction> txn;
  NxShadowTransaction* shadow = nullptr;  // the transaction's
  int registered = 0;

 private:
  World& world_;
  NxTransResListItem& item_;
};

class AllSetTransactions : public ::testing::Test {
 protected:
  AllSetTransactions() : physical_(dir_.File("db")) {
    bksSetFileTable(&fault_);
    config_.Set("", "checkIndexServicesAvailability", "0");
  }
  ~AllSetTransactions() override { bksSetFileTable(nullptr); }

  // Stores the nodes in the shadow resource at its current level. A
  // node's first word is read as the end offset of its class part when
  // the object is loaded: the five bytes of a node without links.
  static int StoreAll(World& w, NxShadowTransaction* shadow, const std::vector<u32>& nodes) {
    constexpr u32 kClassPartEnd = 5;
    for (u32 n : nodes) {
      NxRef ref = NodeRef(n);
      std::unique_ptr<NxPersClassBuffer> record = NodeRecord(shadow, ref, kClassPartEnd);
      NxBucket* bucket = nullptr;
      const int rc = w.admin->StoreBuffer(shadow, record.get(), ref, nullptr, nullptr, nullptr, 0,
                                          bucket);
      if (rc < 0) return rc;
    }
    return 0;
  }
  // One application transaction over the levels; the outermost commit's
  // result (or the first failure).
  int RunLevels(World& w, const Levels& levels) {
    AppTransaction level(w, items_.emplace_back(nullptr));
    if (level.registered < 0) return level.registered;
    NxTransaction& txn = *level.txn;
    if (txn.Begin() != 1) return ERR_NX_INTERNAL_ERROR;
    int rc = StoreAll(w, level.shadow, levels.outer);
    if (rc >= 0 && txn.Begin() != 2) rc = ERR_NX_INTERNAL_ERROR;
    if (rc >= 0) rc = StoreAll(w, level.shadow, levels.aborted);
    if (rc >= 0) rc = txn.Abort();
    if (rc >= 0 && txn.Begin() != 2) rc = ERR_NX_INTERNAL_ERROR;
    if (rc >= 0) rc = StoreAll(w, level.shadow, levels.inner);
    if (rc >= 0) rc = txn.Commit();
    if (rc < 0) {
      while (txn.GetLevel() > 0 && txn.Abort() >= 0) {
      }
      return rc;
    }
    return txn.Commit();
  }

  // The low ids the extent's walk meets, in order, at level 0 of the
  // world's own resource, by reference or by the objects loaded; the count
  // must agree.
  static std::vector<u32> Walk(World& w, bool load = false) {
    NxTransResListItem item(&w.resource);
    w.resource.SetTransResListItem(&item);
    std::vector<u32> ids = WalkCurrent(w, load);
    w.resource.SetTransResListItem(nullptr);
    return ids;
  }
  // The same walk in the resource the database has current (an open
  // application transaction's, which sees its own stores).
  static std::vector<u32> WalkCurrent(World& w, bool load = false) {
    std::vector<u32> ids;
    NodeExtent extent(&w.db);
    int rc = 0;
    for (int step = 0; rc == 0; ++step) {
      const int pos = step == 0 ? 0 : 1;
      const NxSeekMode mode = step == 0 ? NxSTART : NxCURRENT;
      if (load) {
        NxObject* object = nullptr;
        rc = extent.Get(object, pos, mode, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
        if (rc != 0) break;
        EXPECT_NE(dynamic_cast<NodeObject*>(object), nullptr) << "made by the class's factory";
        ids.push_back(object->GetObjId().L);
        EXPECT_GE(extent.Unget(object, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC), 0);
      } else {
        NxOnDemand ref;
        rc = extent.odGet(ref, pos, mode, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
        if (rc == 0) ids.push_back(ref.GetRef().oid.L);
      }
    }
    EXPECT_EQ(rc, ERR_NX_RANGE) << "the walk ends past the last element";
    int error = 1;
    EXPECT_EQ(static_cast<int>(extent.GetNum(&error)), static_cast<int>(ids.size()));
    EXPECT_EQ(error, 0);
    return ids;
  }
  static std::vector<u32> Sorted(const std::set<u32>& model) {
    return std::vector<u32>(model.begin(), model.end());
  }
  static void Add(std::set<u32>& model, const Levels& levels) {
    model.insert(levels.outer.begin(), levels.outer.end());
    model.insert(levels.inner.begin(), levels.inner.end());
  }

  // The list items of the transactions' resources; they outlive the
  // worlds of a test.
  std::deque<NxTransResListItem> items_;
  nxtest::ConfigScope config_;
  NxTempDir dir_;
  NxFaultFileTable fault_;
  std::string physical_;
  ExtentDict dict_;
};

TEST_F(AllSetTransactions, AnAbortedInnerLevelLeavesNothingAndTheCommittedLevelsAreWalked) {
  std::set<u32> model;
  {
    World w(physical_, &dict_);
    ASSERT_EQ(w.Create(), 0);
    const Levels first{{10, 3, 12}, {20, 21}, {30, 5}};
    ASSERT_GE(RunLevels(w, first), 0);
    Add(model, first);
    EXPECT_EQ(Walk(w), Sorted(model)) << "after the outermost commit";
    const Levels second{{40}, {7, 41}, {2}};
    ASSERT_GE(RunLevels(w, second), 0);
    Add(model, second);
    EXPECT_EQ(Walk(w), Sorted(model));
    EXPECT_EQ(Walk(w, true), Sorted(model)) << "the objects loaded";
  }
  World w(physical_, &dict_);
  ASSERT_EQ(w.Open(), 0);
  EXPECT_EQ(Walk(w), Sorted(model)) << "after a reopen";
  EXPECT_EQ(Walk(w, true), Sorted(model)) << "the objects loaded after a reopen";
}

// Many stores in one transaction, between objects the file holds: the
// transaction's own walk meets both in id order (ids that differ in their
// lowest, second and third bytes) with the count of both, its abort leaves
// the file's objects alone, and the same stores committed are there after
// a reopen.
TEST_F(AllSetTransactions, ManyStoresOfOneTransactionWalkAmongTheFilesAndAnAbortTakesThemAll) {
  std::set<u32> committed, stored;
  std::vector<u32> before, mine;
  for (u32 k = 0; k < 300; ++k) before.push_back(1 + 2 * k * 131);
  for (u32 k = 0; k < 1500; ++k) mine.push_back(2 + 2 * k * 53);
  std::mt19937 random(90);
  std::shuffle(mine.begin(), mine.end(), random);
  committed.insert(before.begin(), before.end());
  stored.insert(mine.begin(), mine.end());
  std::set<u32> all = committed;
  all.insert(stored.begin(), stored.end());
  {
    World w(physical_, &dict_);
    ASSERT_EQ(w.Create(), 0);
    ASSERT_GE(RunLevels(w, Levels{before, {}, {}}), 0);
    for (const bool commit : {false, true}) {
      SCOPED_TRACE(commit ? "committed" : "aborted");
      AppTransaction level(w, items_.emplace_back(nullptr));
      ASSERT_GE(level.registered, 0);
      ASSERT_EQ(level.txn->Begin(), 1);
      ASSERT_EQ(StoreAll(w, level.shadow, mine), 0);
      EXPECT_EQ(WalkCurrent(w), Sorted(all)) << "inside the transaction";
      ASSERT_GE(commit ? level.txn->Commit() : level.txn->Abort(), 0);
      EXPECT_EQ(Walk(w), Sorted(commit ? all : committed));
    }
  }
  World w(physical_, &dict_);
  ASSERT_EQ(w.Open(), 0);
  EXPECT_EQ(Walk(w), Sorted(all)) << "after a reopen";
}

TEST_F(AllSetTransactions, AnOutermostCommitLoggedBeforeTheProcessWasKilledIsWalkedAfterTheReplay) {
  std::set<u32> model;
  {
    World w(physical_, &dict_);
    ASSERT_EQ(w.Create(), 0);
    const Levels before{{1, 9}, {4}, {6}};
    ASSERT_GE(RunLevels(w, before), 0);
    Add(model, before);
  }
  const Levels last{{15, 11}, {13, 14}, {17}};
  const std::vector<char> reports = RunKilledChild<char>([&](int fd) {
    World w(physical_, &dict_);
    if (w.Open() < 0) _exit(2);
    ReportToParent(fd, char{1});
    config_.KillAt("StopAfterLogging", 1);
    (void)RunLevels(w, last);  // killed inside the outermost commit
  });
  ASSERT_EQ(reports.size(), 1u) << "the child did not open the database";
  Add(model, last);

  World w(physical_, &dict_);
  ASSERT_EQ(w.Open(), 0);  // the replay runs here
  EXPECT_EQ(Walk(w), Sorted(model)) << "after the replay";
}

}  // namespace
}  // namespace paths_test
