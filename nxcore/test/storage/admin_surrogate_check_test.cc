// The check of the id limits against the stored ids after an open, run on
// a real bucket of class 0 over the in-memory index service: the highest
// stored id when nothing was fetched from the top, a free gap when stored
// ids lie between the two regions, the object count of the last commit,
// and the extent changes of the repair transaction.
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "inc/nxerror.h"
#include "inc/nxerrordetails.h"
#include "inc/nxexcept.h"
#include "inc/nxnote.h"
#include "nxcore/inc/nxrbruntime.h"
#include "nxcore/inc/nxrepswitch.h"
#include "nxcore/inc/nxrootblock.h"
#include "nxcore/inc/nxtempsurrs.h"
#include "nxcore/test/objlayout/local_bucket_fixture.h"

namespace nxtest {
namespace {

// The ids of the tests have H 1 and an L below 256, where the in-memory
// service's byte order is the order of the ids.
NxObjId Id(u32 low) {
  NxObjId id;
  id.L = low;
  id.H = 1;
  return id;
}

u32 Low(const NxObjId& id) { return id.L; }

// Keeps the texts the administration traces.
class TraceReceiver : public NxLocalExcept {
 public:
  explicit TraceReceiver(NxBase* base) : NxLocalExcept(base) {}
  int Information(NxInformation& info) override {
    texts.push_back(info.message.StrGet() != nullptr ? info.message.StrGet() : "");
    return 0;
  }
  std::vector<std::string> texts;
};

class SurrogateCheck : public LocalBucketTest {
 protected:
  SurrogateCheck() {
    root_ = Class("NxPersistentRoot", 0);
    sw_ = base_.admin.GetReplicatorSwitch();
    sw_->nrp_SetRootBlock(new NxRootBlock(nullptr));
    base_.SetExcept(&traces_);
  }
  ~SurrogateCheck() override {
    base_.SetExcept(nullptr);
    // Refused extent changes leave details in the thread's list; later
    // tests of this process start without them.
    if (NxErrorDetails* details = NxErrorDetails::GetTLSErrorDetails(nullptr, 0)) details->Clear();
  }

  // The extent holds exactly these ids afterwards.
  void Store(const std::vector<u32>& ids) {
    for (u32 low : stored_) {
      NxRef ref = Ref(root_, low);
      ASSERT_EQ(base_.admin.InsertDeleteNxObjectSurrogateIndex(nullptr, ref, 1), 0) << low;
    }
    stored_.clear();
    for (u32 low : ids) {
      NxRef ref = Ref(root_, low);
      ASSERT_EQ(base_.admin.InsertDeleteNxObjectSurrogateIndex(nullptr, ref, 0), 0) << low;
      stored_.insert(low);
    }
    traces_.texts.clear();
  }
  void SetLimits(u32 first, u32 last) {
    ASSERT_EQ(sw_->nrp_SetFirstUserSurr(Id(first)), 0);
    ASSERT_EQ(sw_->SetLastFetchableSurr(Id(last)), 0);
  }
  u32 First() const { return Low(*sw_->GetFirstUserSurr()); }
  NxObjId Last() const {
    NxObjId last;
    EXPECT_EQ(sw_->GetLastFetchableSurr(last), 0);
    return last;
  }
  // A runtime record as the last commit left it.
  void Committed(u32 objects, u16 version = 2, u16 dirty = 0) {
    auto* runtime = new NxRBRuntime(sw_);
    runtime->objectCount = objects;
    runtime->version = version;
    runtime->dirty = dirty;
    sw_->SetRuntime(runtime);
  }

  NxMetaPersClass* root_;
  NxReplicatorSwitch* sw_;
  std::set<u32> stored_;
  TraceReceiver traces_{&base_};
};

TEST_F(SurrogateCheck, WithNothingFetchedTheFirstUserIdMovesPastTheHighestStoredId) {
  struct Case {
    const char* name;
    std::vector<u32> stored;
    u32 first;
    u32 expectedFirst;
  };
  const Case cases[] = {
      {"all stored ids below first", {3, 9, 12}, 20, 20},
      {"highest equals first", {3, 20}, 20, 21},
      {"highest far above first", {3, 50, 77}, 20, 78},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Store(c.stored);
    NxObjId top = StartOfTempSurrs();
    --top;
    ASSERT_EQ(sw_->SetLastFetchableSurr(top), 0);
    ASSERT_EQ(sw_->nrp_SetFirstUserSurr(Id(c.first)), 0);

    EXPECT_EQ(base_.admin.CheckAndRepairHighestSurrogate(), 0);
    EXPECT_EQ(First(), c.expectedFirst);
    EXPECT_TRUE(Last() == top) << "the fetched region stays";
    if (c.expectedFirst == c.first) {
      EXPECT_TRUE(traces_.texts.empty());
      continue;
    }
    ASSERT_EQ(traces_.texts.size(), 1u);
    EXPECT_EQ(traces_.texts[0].rfind("next surrogate ", 0), 0u) << traces_.texts[0];
    NxObjId next;
    ASSERT_EQ(base_.admin.GetNextSurr(next), 0);
    EXPECT_EQ(Low(next), c.expectedFirst) << "new objects get ids above every stored one";
    EXPECT_EQ(next.H, 1);
  }
}

TEST_F(SurrogateCheck, StoredIdsBetweenTheRegionsMoveTheLimitsToAFreeGap) {
  struct Case {
    const char* name;
    std::vector<u32> stored;
    int rc;
    u32 expectedFirst;
    u32 expectedLast;
  };
  // first 20, last 200 for each case.
  const Case cases[] = {
      {"nothing at or above first", {3, 9}, 0, 20, 200},
      {"only ids of the fetched region", {3, 201, 250}, 0, 20, 200},
      {"one id between", {3, 30}, 0, 31, 200},
      {"the probe stored, a bounded gap further up", {30, 115, 150, 160}, 0, 151, 159},
      {"first itself stored", {20, 201}, 0, 21, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Store(c.stored);
    SetLimits(20, 200);

    EXPECT_EQ(base_.admin.CheckAndRepairHighestSurrogate(), c.rc);
    EXPECT_EQ(First(), c.expectedFirst);
    EXPECT_EQ(Low(Last()), c.expectedLast);
    for (u32 id = First(); id <= Low(Last()); ++id) EXPECT_EQ(stored_.count(id), 0u) << id;
    const bool repaired = c.expectedFirst != 20 || c.expectedLast != 200;
    ASSERT_EQ(traces_.texts.size(), repaired ? 1u : 0u);
    if (repaired) {
      EXPECT_EQ(traces_.texts[0].rfind("user surrogate limit mismatch: next(", 0), 0u);
    }
  }
}

TEST_F(SurrogateCheck, ADenseRangeUpToLastLeavesNoIdsAndChangesNothing) {
  std::vector<u32> dense;
  for (u32 low = 30; low <= 60; ++low) dense.push_back(low);
  Store(dense);
  SetLimits(20, 60);
  EXPECT_EQ(base_.admin.CheckAndRepairHighestSurrogate(), ERR_NX_OUT_OF_OBJECT_IDENTIFIERS);
  EXPECT_EQ(First(), 20u);
  EXPECT_EQ(Low(Last()), 60u);
}

TEST_F(SurrogateCheck, TheCommittedObjectCountMustMatchTheExtent) {
  Store({3, 5, 7});
  SetLimits(20, 200);
  struct Case {
    const char* name;
    u32 objects;
    u16 version;
    u16 dirty;
    u16 runningMode;
    int rc;
  };
  const Case cases[] = {
      {"equal", 3, 2, 0, 0, 0},
      {"differs", 4, 2, 0, 0, ERR_NX_NUMBER_OF_OBJECTS_DOES_NOT_MATCH},
      {"differs, record not written yet", 4, 2, 1, 0, 0},
      {"differs, record without a count", 4, 1, 0, 0, 0},
      {"differs while reorganising", 4, 2, 0, NxRM_REORG, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Committed(c.objects, c.version, c.dirty);
    base_.ResetRunningMode(0xFFFF);
    base_.SetRunningMode(c.runningMode);
    EXPECT_EQ(base_.admin.CheckAndRepairHighestSurrogate(), c.rc);
  }
  base_.ResetRunningMode(0xFFFF);
  // Without a runtime record nothing is compared; an empty extent is
  // consistent with any limits.
  sw_->SetRuntime(nullptr);
  Store({});
  SetLimits(250, 10);
  EXPECT_EQ(base_.admin.CheckAndRepairHighestSurrogate(), 0);
  EXPECT_EQ(First(), 250u);
}

TEST_F(SurrogateCheck, TheRepairTransactionAddsAndRemovesExtentEntries) {
  NxRef ref = Ref(root_, 42);
  ASSERT_EQ(base_.admin.InsertDeleteNxObjectSurrogateIndex(nullptr, ref, 0), 0);
  int error = 1;
  EXPECT_EQ(base_.admin.GetNumberOfNxObjects(nullptr, error), 1u);
  EXPECT_EQ(error, 0);
  EXPECT_LT(base_.admin.InsertDeleteNxObjectSurrogateIndex(nullptr, ref, 0), 0)
      << "an id is in the extent once";
  ASSERT_EQ(base_.admin.InsertDeleteNxObjectSurrogateIndex(nullptr, ref, 1), 0);
  EXPECT_EQ(base_.admin.GetNumberOfNxObjects(nullptr, error), 0u);
  EXPECT_EQ(base_.admin.InsertDeleteNxObjectSurrogateIndex(nullptr, ref, 1),
            ERR_NX_ALREADY_DELETED);
}

TEST_F(LocalBucketTest, WithoutAPersistentRootClassThereIsNoExtentToCheck) {
  base_.admin.GetReplicatorSwitch()->nrp_SetRootBlock(new NxRootBlock(nullptr));
  NxRef ref;
  ref.oid = Id(5);
  EXPECT_EQ(base_.admin.InsertDeleteNxObjectSurrogateIndex(nullptr, ref, 0),
            ERR_NX_BUCKET_NOT_FOUND);
  EXPECT_EQ(base_.admin.CheckAndRepairHighestSurrogate(), ERR_NX_BUCKET_NOT_FOUND);
}

}  // namespace
}  // namespace nxtest
