// Record batches: links counted per element, records handed to buffers
// with and without taking them out, and the batch's size.
#include <gtest/gtest.h>

#include <vector>

#include "inc/nxbufinfo.h"
#include "inc/nxbuffer.h"
#include "inc/nxerror.h"
#include "inc/nxpcbufcoll.h"
#include "inc/nxtypmgr.h"
#include "inc/tools/nxcontainer_codes.h"
#include "nxcore/test/logs/log_test_util.h"
#include "nxcore/test/objlayout/fake_buffers.h"

namespace {

using nxtest::BufferResource;
using nxtest::MakeId;

class RecordBatch : public ::testing::Test {
 protected:
  // A filled record of `bytes` data bytes for the object l, held by `rec`.
  void Fill(NxPersClassBuffer& rec, u32 l, u32 bytes) {
    NxObjId id = MakeId(l);
    u16 registered = 0;
    u16 found = 0;
    ASSERT_EQ(rec.Register(registered, id, found, -1, NxBC_MODE_WRITE), 0);
    ASSERT_EQ(rec.AddBlanks(bytes), static_cast<int>(bytes));
    rec.GetBufInfo()->ClrWaitForOtherThreads(nullptr);
  }

  NxTypeMgr* const types_ = nxtest::EnsureDefaultTypeMgr();
  NxThreadMgr tm_{nullptr, NxTHREADMGR_ALL_CS};
  BufferResource resource_{&tm_};
};

TEST_F(RecordBatch, EachAddCountsALinkAndClearGivesEveryOneBack) {
  NxPCBufCollection batch(4);
  {
    NxPersClassBuffer rec(&resource_, NxDEEP);
    Fill(rec, 1, 30);
    rec.GetBufInfo()->SetFlags(NxBI_REGISTERED_2);
    (void)rec.SetPos(3);
    EXPECT_EQ(batch.Add(rec), 0);
    EXPECT_EQ(rec.GetPos(), 30u);  // positioned at its known length
    EXPECT_EQ(batch.Add(rec), 0);
    EXPECT_EQ(rec.GetBufInfo()->GetLinkCount(), 3);
  }
  NxBufInfo* info = resource_.collection().Find(MakeId(1), 0);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->GetLinkCount(), 2);  // the batch's two
  EXPECT_EQ(batch.GetCount(), 2u);
  const int before = resource_.collection().releases;
  batch.Clear(&resource_);
  EXPECT_EQ(resource_.collection().releases, before + 2);
  EXPECT_EQ(resource_.collection().Size(), 0u);
  EXPECT_EQ(batch.GetCount(), 0u);

  NxPersClassBuffer none(&resource_, NxDEEP);
  EXPECT_EQ(batch.Add(none), ERR_NX_ILLEGAL_PARAMETER);
  EXPECT_EQ(batch.GetCount(), 0u);
}

TEST_F(RecordBatch, ClearTakesTheRegistrationMarkOff) {
  NxPCBufCollection batch(1);
  NxPersClassBuffer rec(&resource_, NxDEEP);
  Fill(rec, 1, 8);
  rec.GetBufInfo()->SetFlags(NxBI_REGISTERED_2 | NxBI_REGISTERED_16);
  ASSERT_EQ(batch.Add(rec), 0);
  batch.Clear(&resource_);
  EXPECT_EQ(rec.GetBufInfo()->GetFlags(), NxBI_REGISTERED_16);
  EXPECT_EQ(rec.GetBufInfo()->GetLinkCount(), 1);
}

TEST_F(RecordBatch, GetSharesARecordAndGetDelTakesItOut) {
  NxPCBufCollection batch(2);
  {
    NxPersClassBuffer a(&resource_, NxDEEP);
    NxPersClassBuffer b(&resource_, NxDEEP);
    Fill(a, 7, 100);
    Fill(b, 8, 40);
    ASSERT_EQ(batch.Add(a), 0);
    ASSERT_EQ(batch.Add(b), 0);
  }
  EXPECT_EQ(batch.CalculateSpace(16), 172u);

  // Get: the element stays, the buffer counts its own link and knows the
  // record's data length, so it can position inside it.
  NxPersClassBuffer taker(&resource_, NxDEEP);
  ASSERT_EQ(batch.Get(0, taker), 0);
  NxBufInfo* first = taker.GetBufInfo();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->GetLinkCount(), 2);
  EXPECT_EQ(taker.GetKnownDataLen(), 100u);
  EXPECT_EQ(taker.SetPos(50), 0);
  NxObjId id;
  EXPECT_EQ(batch.GetSurrogate(0, id), 0);
  EXPECT_TRUE(id == MakeId(7));

  // Get_Del: the batch's link passes to the buffer; the element is empty.
  NxPersClassBuffer owner(&resource_, NxDEEP);
  ASSERT_EQ(batch.Get_Del(0, owner), 0);
  EXPECT_EQ(owner.GetBufInfo(), first);
  EXPECT_EQ(first->GetLinkCount(), 2);
  EXPECT_EQ(owner.GetKnownDataLen(), 100u);
  EXPECT_EQ(batch.Get_Del(0, owner), 0);  // empty now: the buffer ends up without record
  EXPECT_EQ(owner.GetBufInfo(), nullptr);
  EXPECT_EQ(first->GetLinkCount(), 1);    // the buffer gave its record back
  EXPECT_EQ(batch.GetSurrogate(0, id), ERR_NX_RANGE);
  EXPECT_EQ(batch.Get(0, taker), ERR_NX_RANGE);  // no link counted on a missing record
  EXPECT_EQ(taker.GetBufInfo(), nullptr);
  EXPECT_EQ(batch.CalculateSpace(16), 40u + 16u);

  // Beyond the list.
  struct Case {
    int index;
  } beyond[] = {{2}, {-1}, {1000}};
  for (const Case& c : beyond) {
    EXPECT_EQ(batch.Get(c.index, taker), ERR_NX_RANGE) << c.index;
    EXPECT_EQ(batch.GetSurrogate(c.index, id), ERR_NX_RANGE) << c.index;
  }
  EXPECT_EQ(batch.Get_Del(2, owner), ERR_NX_RANGE);

  // Emptying by Get_Del 0, 1, 2 ... until it answers other than 0.
  std::vector<NxObjId> out;
  for (unsigned i = 0;; ++i) {
    NxPersClassBuffer next(&resource_, NxDEEP);
    if (batch.Get_Del(i, next) != 0) break;
    if (next.GetBufInfo() != nullptr) out.push_back(next.GetBufInfo()->GetOID());
  }
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0] == MakeId(8));
  batch.FastClear();
  EXPECT_EQ(resource_.collection().Size(), 0u);
}

TEST_F(RecordBatch, CapacityCannotFallBelowTheCount) {
  NxPCBufCollection batch(1);
  NxPersClassBuffer rec(&resource_, NxDEEP);
  Fill(rec, 3, 4);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(batch.Add(rec), 0);  // grows past 1
  EXPECT_EQ(batch.SizeSet(2), ERR_NXC_BAD_INDEX);
  EXPECT_EQ(batch.SizeSet(10), 0);
  EXPECT_EQ(batch.GetCount(), 3u);
  batch.Clear(&resource_);
  EXPECT_EQ(rec.GetBufInfo()->GetLinkCount(), 1);
}

}  // namespace
