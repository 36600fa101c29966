// The local administration's delete path on real files: a graph of nodes
// deleted flat, shallow, without on-demand references and deep, each node
// once; a second delete in one transaction; a reference into another
// database in a deep delete; a deleted-object marker.
#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "inc/internal/nxbks.h"
#include "inc/nxerror.h"
#include "inc/nxerrordetails.h"
#include "inc/tools/nxstatistics.h"
#include "indexservice/test/object_paths_world.h"

namespace paths_test {
namespace {

class ObjectDelete : public PathsTest {
 protected:
  // Stores the node, its running number as its value, in its own committed
  // storage transaction.
  static int Store(World& w, NxRef& ref, const std::vector<Link>& links = {}) {
    return PathsTest::Store(w, ref, ref.oid.L, 0, links);
  }
  // The descriptor of a stored node as a read leaves it: registered for
  // the resource, with the sub-object queue of its record and known keys.
  static void AsRead(World& w, const NxRef& ref, const std::vector<Link>& links) {
    NxObjDesc* desc = nullptr;
    ASSERT_EQ(w.Registry()->SearchInfo(ref, desc, nullptr), 0);
    ASSERT_NE(desc, nullptr);
    NxSubObjQueue* queue = desc->subObjects.GetObjReg(1);
    ASSERT_NE(queue, nullptr);
    NxSubObjQueuePosition pos;
    ASSERT_EQ(queue->InitW(nullptr, &pos), 0);
    auto* cls = static_cast<NodeClass*>(ref.clid.classNumber == kLeaf ? w.dict_->Leaf()
                                                                       : w.dict_->Node());
    for (const Link& l : links) ASSERT_EQ(queue->SetNextEntry(pos, cls->MemberOf(l.kind), l.to), 0);
    desc->flags = static_cast<u16>(desc->flags | NxOD_HAS_SUBOBJECTS | NxOD_HAS_KEYS);
  }
  // Whether the object's record is at its block and its extent entry there.
  static bool Stored(World& w, const NxRef& ref) {
    const bool hasRecord = StoredValue(w, ref, ref.oid.B) >= 0;
    const bool inExtent = ExtentBlockId(w, ref) != 0;
    EXPECT_EQ(hasRecord, inExtent) << "record and extent entry go together, " << ref.oid.L;
    return hasRecord && inExtent;
  }
  static int ExtentLeft(World& w) { return ExtentCount(w, kNode); }
};

// The graph: root 1 → 2 (dependent), 1 → 3 (plain), 1 → 4 (on demand);
// 3 → 5 (plain), 5 → 1 (plain: a cycle back to the root); 4 → 6 (plain).
struct Graph {
  std::map<u32, NxRef> refs;
  std::map<u32, std::vector<Link>> links;
};

TEST_F(ObjectDelete, EachDepthModeDeletesExactlyItsObjectsEachOnce) {
  struct Case {
    NxDepthMode depth;
    std::set<u32> deleted;
  };
  const Case cases[] = {
      {NxFLAT, {1}},
      {NxSHALLOW, {1, 2}},
      {NxNO_ONDEMAND, {1, 2, 3, 5}},
      {NxDEEP, {1, 2, 3, 4, 5, 6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.depth));
    NextDatabase();
    std::unique_ptr<World> w = Made();
    Graph g;
    for (u32 n = 1; n <= 6; ++n) g.refs[n] = NodeRef(n);
    g.links[1] = {{Edge::kDependent, g.refs[2]}, {Edge::kPlain, g.refs[3]},
                  {Edge::kOnDemand, g.refs[4]}};
    g.links[3] = {{Edge::kPlain, g.refs[5]}};
    g.links[5] = {{Edge::kPlain, g.refs[1]}};
    g.links[4] = {{Edge::kPlain, g.refs[6]}};
    for (u32 n = 1; n <= 6; ++n) ASSERT_EQ(Store(*w, g.refs[n], g.links[n]), 0);
    for (u32 n = 1; n <= 6; ++n) AsRead(*w, g.refs[n], g.links[n]);
    const int deletedBefore = Statistics()->Value(NX_STAT_DELETED_OBJECTS);
    ASSERT_EQ(Delete(*w, g.refs[1], c.depth), 0);
    for (u32 n = 1; n <= 6; ++n) {
      EXPECT_EQ(Stored(*w, g.refs[n]), c.deleted.count(n) == 0) << "node " << n;
    }
    EXPECT_EQ(Statistics()->Value(NX_STAT_DELETED_OBJECTS) - deletedBefore,
              static_cast<int>(c.deleted.size()))
        << "each object is deleted once";
    EXPECT_EQ(ExtentLeft(*w), static_cast<int>(6 - c.deleted.size()));
    EXPECT_TRUE(w->Settled(1)) << "only the stores' registrations are left";
  }
}

TEST_F(ObjectDelete, ASecondDeleteInOneTransactionFindsTheObjectGone) {
  std::unique_ptr<World> w = Made();
  NxRef ref = NodeRef(7);
  ASSERT_EQ(Store(*w, ref), 0);
  ASSERT_GE(w->Begin(), 0);
  NxBucket* bucket = nullptr;
  NxRef first = ref;
  EXPECT_EQ(w->admin->_rp_DeleteBuffer(&w->resource, first, NxFLAT, nullptr, nullptr, nullptr,
                                       0, bucket),
            0);
  NxRef second = ref;
  bucket = nullptr;
  EXPECT_EQ(w->admin->_rp_DeleteBuffer(&w->resource, second, NxFLAT, nullptr, nullptr, nullptr,
                                       0, bucket),
            ERR_NX_ALREADY_DELETED);
  NxRef third = ref;
  bucket = nullptr;
  EXPECT_EQ(w->admin->DeleteBuffer(&w->resource, third, NxFLAT, nullptr, nullptr, nullptr, 0,
                                   bucket),
            WRN_NX_ALREADY_DELETED)
      << "the switch reports it as a warning";
  NxErrorDetails::GetTLSErrorDetails(nullptr, 1)->Clear();
  ASSERT_EQ(w->Commit(), 0);
  EXPECT_FALSE(Stored(*w, ref));
  NxObjDesc* desc = nullptr;
  ASSERT_EQ(w->Registry()->SearchInfo(ref, desc, nullptr), 0);
  ASSERT_NE(desc, nullptr) << "the store's registration stays until the transaction ends";
  EXPECT_NE(desc->flags & NxOD_DELETED, 0);
  EXPECT_EQ(desc->GetRoot()->GetClientInfo(0)->regCount, 1) << "the deletes took theirs back";
}

TEST_F(ObjectDelete, AForeignReferenceStopsADeepDeleteAndKeepsTheRoot) {
  std::unique_ptr<World> w = Made();
  NxRef child = NodeRef(2);
  NxRef foreign = NodeRef(99);
  foreign.D = 3;
  NxRef root = NodeRef(1);
  const std::vector<Link> links = {{Edge::kPlain, child}, {Edge::kPlain, foreign}};
  ASSERT_EQ(Store(*w, child), 0);
  ASSERT_EQ(Store(*w, root, links), 0);
  AsRead(*w, root, links);
  AsRead(*w, child, {});
  EXPECT_EQ(Delete(*w, root, NxDEEP), ERR_NX_FOREIGN_REFERENCE);
  NxErrorDetails::GetTLSErrorDetails(nullptr, 1)->Clear();
  EXPECT_TRUE(w->Settled(1));
  EXPECT_TRUE(Stored(*w, root));
  EXPECT_TRUE(Stored(*w, child)) << "the aborted transaction deleted nothing";
}

// A descriptor whose transaction aborted keeps a block id whose record was
// freed meanwhile: the object counts as deleted and its entries go.
TEST_F(ObjectDelete, AFreedRecordBehindAStaleDescriptorCountsAsDeleted) {
  std::unique_ptr<World> w = Made();
  NxRef ref = NodeRef(8);
  ASSERT_EQ(Store(*w, ref), 0);
  ASSERT_GE(w->Begin(), 0);
  ASSERT_EQ(w->Switch()->nrp_RecordDelete(&w->resource, ref.oid.B, nullptr, nullptr), 0);
  ASSERT_EQ(w->Commit(), 0);
  NxObjDesc* desc = nullptr;
  ASSERT_EQ(w->Registry()->SearchInfo(ref, desc, nullptr), 0);
  ASSERT_NE(desc, nullptr);
  desc->flags = static_cast<u16>(desc->flags | NxOD_ABORTED);
  EXPECT_EQ(Delete(*w, ref, NxFLAT), 0);
  NxErrorDetails::GetTLSErrorDetails(nullptr, 1)->Clear();
  NxRef look = ref;
  look.oid.B = 0;
  EXPECT_NE(w->Bucket(0)->RefreshObjRef(&w->resource, look), 0) << "the extent entry is gone";
  EXPECT_EQ(ExtentLeft(*w), 0);
}

// Descriptors that no read filled: the delete reads each record's
// sub-objects itself.
TEST_F(ObjectDelete, ADeepDeleteReadsTheSubObjectsOfObjectsNotReadBefore) {
  NxRef a = NodeRef(1);
  NxRef b = NodeRef(2);
  NxRef c = NodeRef(3);
  {
    std::unique_ptr<World> w = Made();
    ASSERT_EQ(Store(*w, c), 0);
    ASSERT_EQ(Store(*w, b, {{Edge::kPlain, c}}), 0);
    ASSERT_EQ(Store(*w, a, {{Edge::kPlain, b}, {Edge::kPlain, a}}), 0);
  }
  std::unique_ptr<World> w = Reopened();
  ASSERT_EQ(w->Registry()->Count(), 0u);
  EXPECT_EQ(Delete(*w, a, NxDEEP), 0);
  EXPECT_FALSE(Stored(*w, a));
  EXPECT_FALSE(Stored(*w, b));
  EXPECT_FALSE(Stored(*w, c));
  EXPECT_EQ(ExtentLeft(*w), 0);
  EXPECT_TRUE(w->Settled(0)) << "a delete keeps no registration of its own";
}

// Inside a transaction level the deletion is queued: the record stays
// until the level commits, and then goes with its entries.
TEST_F(ObjectDelete, AtANestedLevelTheRecordGoesOnlyWhenTheTransactionCommits) {
  std::unique_ptr<World> w = Made();
  NxRef ref = NodeRef(12);
  ASSERT_EQ(Store(*w, ref), 0);
  {
    ShadowTxn level(*w);
    ASSERT_EQ(level.registered, 0);
    ASSERT_EQ(level.txn.Begin(), 1);
    NxBucket* bucket = nullptr;
    NxRef gone = ref;
    ASSERT_EQ(w->admin->DeleteBuffer(level.shadow, gone, NxFLAT, nullptr, nullptr, nullptr, 0,
                                     bucket),
              0);
    EXPECT_EQ(level.shadow->GetUpdateOps()->GetNum(), 1u);
    MemFile record;
    u32 length = 0;
    EXPECT_GE(w->admin->RecordRead(&w->resource, ref.oid.B, length, &record, nullptr), 0)
        << "the record waits for the commit";
    ASSERT_GE(level.txn.Commit(), 0);
  }
  EXPECT_FALSE(Stored(*w, ref));
  EXPECT_EQ(ExtentLeft(*w), 0);
}

// A marker that cannot be stored (this world's base has no transaction
// for it) is reported, after the record and its extent entry went
// together (the markers of a real database: local_properties_test.cc).
TEST_F(ObjectDelete, AMarkerThatCannotBeStoredIsReportedAfterAWholeDelete) {
  std::unique_ptr<World> w = Made();
  NxRef ref = NodeRef(9);
  ASSERT_EQ(Store(*w, ref), 0);
  ASSERT_GE(w->Begin(), 0);
  NxBucket* bucket = nullptr;
  EXPECT_LT(w->admin->_rp_DeleteBuffer(&w->resource, ref, NxFLAT, nullptr, nullptr, nullptr, 1,
                                       bucket),
            0);
  ASSERT_EQ(w->Commit(), 0);
  EXPECT_FALSE(Stored(*w, ref));
}

// A write or sync of the delete's commit that fails: after a reopen the
// other object is there and the deleted one wholly there or wholly gone.
TEST_F(ObjectDelete, AFailedWriteOrSyncOfTheCommitDeletesWhollyOrNotAtAll) {
  NxRef kept;
  NxRef gone;
  EachWriteOrSyncFailing(
      [&](World& w) {
        kept = NodeRef(1);
        gone = NodeRef(2);
        ASSERT_EQ(Store(w, kept), 0);
        ASSERT_EQ(Store(w, gone), 0);
      },
      [&](World& w) { return Delete(w, gone, NxFLAT); },
      [&](World& w, bool failed, int n) {
        EXPECT_TRUE(Stored(w, kept));
        const bool stillThere = Stored(w, gone);
        if (!failed) {
          EXPECT_FALSE(stillThere) << "a commit that returned is kept";
        }
        if (n == 1) {
          EXPECT_TRUE(stillThere) << "the first write or sync failing deletes nothing";
        }
        EXPECT_EQ(ExtentLeft(w), stillThere ? 2 : 1);
      });
}

}  // namespace
}  // namespace paths_test
