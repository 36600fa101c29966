// Transaction-level copies of a descriptor: the transaction-internal locks
// of nested writes, commits, publishing, aborts and the lost-update check.
#include <cstring>
#include <string>

#include "gtest/gtest.h"
#include "inc/nxerror.h"
#include "inc/nxerrordetails.h"
#include "nxcore/test/trans/registry_fixture.h"

namespace {

using nxtest::MakeRef;
using nxtest::RegistryTest;
using nxtest::TestTxn;

class LevelsTest : public RegistryTest {
 protected:
  TestTxn a_{&base_}, b_{&base_};
  const NxRef x_ = MakeRef(1);
  NxObjectDesc* d_ = nullptr;

  void SetUp() override {
    ASSERT_EQ(Register(a_, x_), WRN_NX_NEW_OBJDESC);
    d_ = Desc(x_);
    ASSERT_GE(d_->BeginCritical(nullptr, -1, 0), 0);  // the copies are made under it
  }
  void TearDown() override { (void)d_->ExitCritical(nullptr, 0); }

  NxObjDesc* Up(NxObjDesc* from, TestTxn& t, u16 level, u16 access) {
    int rc = 0;
    NxObjDesc* copy = from->UpLevel(&t.resource, level, access, rc,
                                    d_->FindClientInfo(&t.txn));
    EXPECT_EQ(rc, 0);
    return copy;
  }
  // The resource's write at level 2 over its read at level 1.
  NxObjDesc* WriteAtLevel2() { return Up(Up(d_, a_, 1, NxACC_READ), a_, 2, NxACC_WRITE); }
  int TransactLocks() {
    int n = 0;
    for (int i = 0; NxLockListEntry* e = d_->GetLock(i); ++i) {
      if (e->mode == NxLK_TRANSACT_WRITE || e->mode == NxLK_TRANSACT_DELETE) ++n;
    }
    return n;
  }
};

TEST_F(LevelsTest, TheFirstNestedWritePlacesOneTransactionInternalLock) {
  NxObjDesc* one = Up(d_, a_, 1, NxACC_READ);
  EXPECT_EQ(TransactLocks(), 0);
  NxObjDesc* two = Up(one, a_, 2, NxACC_WRITE);
  ASSERT_EQ(TransactLocks(), 1);
  EXPECT_EQ(d_->GetLock(0)->mode, NxLK_TRANSACT_WRITE);
  EXPECT_EQ(two->TestAccess(&a_.resource, NxACC_WRITE), 0);
  NxObjDesc* three = Up(two, a_, 3, NxACC_WRITE);
  EXPECT_EQ(TransactLocks(), 1);
  EXPECT_EQ(d_->GetLock(0)->count, 1u);
  EXPECT_EQ(three->TestAccess(&a_.resource, NxACC_DELETE), 0);
  EXPECT_EQ(TransactLocks(), 2);  // a delete after the write
  EXPECT_EQ(d_->HighestLevel(&a_.resource), three);

  // Another transaction may not write meanwhile.
  int rc = 0;
  EXPECT_EQ(d_->UpLevel(&b_.resource, 1, NxACC_WRITE, rc, nullptr), nullptr);
  EXPECT_EQ(rc, ERR_NX_ACCESS_DENIED);
}

TEST_F(LevelsTest, CommittingAndPublishingTakesTheLocksOffLevel0) {
  NxObjDesc* two = WriteAtLevel2();
  int rc = 0;
  NxObjDesc* merged = two->DownLevel(&a_.resource, 1, NxOD_COMMIT, rc, nullptr);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(merged, two);  // it took the level-1 copy's place
  EXPECT_EQ(merged->Level(), 1);
  EXPECT_EQ(merged->Prev(), d_);
  EXPECT_EQ(d_->nextLevel, merged);
  const u8 sealBefore = d_->seal;
  NxObjDesc* down = merged->DownLevel(&a_.resource, 0, NxOD_PUBLISH, rc, nullptr);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(down, d_);
  EXPECT_EQ(TransactLocks(), 0);
  EXPECT_EQ(d_->nextLevel, nullptr);
  EXPECT_EQ(d_->seal, sealBefore + 1);
  EXPECT_EQ(d_->flags & (NxOD_TRANS_COPY | NxOD_LEVEL_ACCESS), 0);
}

// The outermost commit first verifies (lowering the copy to level 0 without
// commit work), then prepares: the prepared copy holds the committed key
// image, not the level's, whether or not verification lowered it first;
// publishing then hands the level's new image to level 0.
TEST_F(LevelsTest, APreparedCopyHoldsTheCommittedKeysAlsoAfterVerification) {
  auto image = [](NxObjDesc* desc) {
    NxKeyReg* reg = desc->keyRegs.GetKeyReg();
    if (reg == nullptr) return std::string();
    return std::string(reinterpret_cast<const char*>(reg->GetPtr(0)),
                       static_cast<size_t>(reg->SizeGet()));
  };
  auto fill = [](NxObjDesc* desc, const std::string& bytes) {
    NxKeyReg* reg = desc->keyRegs.MakeKeyReg(static_cast<int>(bytes.size()));
    ASSERT_NE(reg, nullptr);
    ASSERT_EQ(reg->SizeSet(static_cast<int>(bytes.size())), 0);
    std::memcpy(reg->GetPtr(0), bytes.data(), bytes.size());
  };
  for (const bool verified : {false, true}) {
    SCOPED_TRACE(verified ? "verified first" : "prepared at once");
    fill(d_, "committed");
    NxObjDesc* one = Up(d_, a_, 1, NxACC_WRITE);
    ASSERT_NE(one, nullptr);
    fill(one, "the level's");
    int rc = 0;
    if (verified) {
      ASSERT_EQ(one->DownLevel(&a_.resource, 0, NxOD_LOWER, rc, nullptr), one);
      ASSERT_EQ(rc, 0);
      EXPECT_EQ(image(one), "the level's") << "verification does no commit work";
    }
    ASSERT_EQ(one->DownLevel(&a_.resource, 0, NxOD_PREPARE, rc, nullptr), one);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(one->Level(), 0);
    EXPECT_EQ(image(one), "committed");
    fill(one, "written");
    EXPECT_EQ(one->DownLevel(&a_.resource, 0, NxOD_PUBLISH, rc, nullptr), d_);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(image(d_), "written");
    EXPECT_EQ(d_->nextLevel, nullptr);
  }
}

// The queued operations lower a copy with the level-0 section already
// held and keep holding it; a caller without it gets it for the step and
// back out after, also when the step dropped the copy.
TEST_F(LevelsTest, LoweringLeavesTheLevel0SectionAsItFoundIt) {
  int rc = 0;
  NxObjDesc* merged = WriteAtLevel2()->DownLevelHeld(&a_.resource, 1, NxOD_COMMIT, rc, nullptr);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(merged->Level(), 1);
  EXPECT_TRUE(d_->IsCriticalOwner(nullptr));
  ASSERT_EQ(d_->ExitCritical(nullptr, 0), 0);
  ASSERT_FALSE(d_->IsCriticalOwner(nullptr));
  EXPECT_EQ(merged->DownLevel(&a_.resource, 0, NxOD_PUBLISH, rc, nullptr), d_);
  EXPECT_EQ(rc, 0);
  EXPECT_FALSE(d_->IsCriticalOwner(nullptr));
  EXPECT_EQ(d_->nextLevel, nullptr);
  EXPECT_EQ(TransactLocks(), 0);
  ASSERT_EQ(d_->BeginCritical(nullptr, -1, 0), 0);  // as the fixture's tear-down expects
}

TEST_F(LevelsTest, AbortingLevel1HandsLevel2ToLevel0) {
  ASSERT_EQ(Register(b_, x_), 0);
  NxObjDesc* other = Up(d_, b_, 1, NxACC_READ);
  NxObjDesc* one = Up(d_, a_, 1, NxACC_READ);
  NxObjDesc* two = Up(one, a_, 2, NxACC_READ);
  int rc = 0;
  EXPECT_EQ(one->DownLevel(&a_.resource, 0, NxOD_ABORT, rc, nullptr), d_);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(two->Prev(), d_);
  EXPECT_EQ(d_->HighestLevel(&a_.resource), two);
  EXPECT_EQ(d_->HighestLevel(&b_.resource), other);  // the other resource's copy stays
}

TEST_F(LevelsTest, UnderNoLostUpdatesACommitAfterAnothersPublishFailsWithADetail) {
  NxErrorDetails::GetTLSErrorDetails(nullptr, 1)->Clear();
  ASSERT_EQ(Register(b_, x_), 0);
  a_.resource.ModifyModelDesc(NX_TXN_PROPS_NO_LOST_UPDATES, 0);
  b_.resource.ModifyModelDesc(NX_TXN_PROPS_NO_LOST_UPDATES, 0);
  a_.resource.SetLevel(1);
  b_.resource.SetLevel(1);
  NxObjDesc* mine = Up(d_, a_, 1, NxACC_WRITE);
  NxObjDesc* theirs = Up(d_, b_, 1, NxACC_WRITE);
  EXPECT_EQ(TransactLocks(), 0);  // optimistic: no locks
  int rc = 0;
  ASSERT_EQ(theirs->DownLevel(&b_.resource, 0, NxOD_PUBLISH, rc, nullptr), d_);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(mine->DownLevel(&a_.resource, 0, NxOD_LOWER, rc, nullptr), mine);
  EXPECT_EQ(rc, ERR_NX_OBJECT_MODIFIED);
  EXPECT_TRUE(NxErrorDetails::GetTLSErrorDetails(nullptr, 0)->HasDetail(x_));
  NxErrorDetails::GetTLSErrorDetails(nullptr, 0)->Clear();
}

}  // namespace
