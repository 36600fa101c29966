// Object records in a job's payload: one record's words by partner
// version and its data behind the prefix; batches of records written from
// and read into the current transaction resource of a real local base.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "clientserver/test/allocation_probe.h"
#include "clientserver/test/job_test_support.h"
#include "inc/nxbufinfo.h"
#include "inc/nxbuffer.h"
#include "inc/nxbuffercollection.h"
#include "inc/nxerror.h"
#include "inc/nxobjid.h"
#include "inc/nxpcbufcoll.h"
#include "inc/nxtransres.h"
#include "nxcore/test/dbapi/object_fixture.h"

namespace {

constexpr u16 kPrefix = 4;

// A record of its own (no resource) holding `data` behind a 4-byte prefix.
class LooseRecord {
 public:
  explicit LooseRecord(const std::string& data) : info_(nullptr, 8, kPrefix, 0) {
    EXPECT_EQ(0, info_.ResizeData(static_cast<unsigned>(data.size())));
    std::memset(info_.GetData()->GetPtr(0), 0xEE, kPrefix);  // the prefix never travels
    if (!data.empty()) std::memcpy(info_.GetData()->GetPtr(kPrefix), data.data(), data.size());
    info_.SetDataLen(static_cast<unsigned>(kPrefix + data.size()));
    buffer_.Adopt(&info_);
  }
  ~LooseRecord() { buffer_.Adopt(nullptr); }  // nothing to give back
  NxBufInfo& Info() { return info_; }
  NxPersClassBuffer& Buffer() { return buffer_; }
  std::string Data() {
    return std::string(reinterpret_cast<char*>(info_.GetData()->GetPtr(kPrefix)),
                       info_.GetDataLen());
  }

 private:
  NxBufInfo info_;
  NxPersClassBuffer buffer_{nullptr, NxFLAT};
};

NxObjId Id(u32 b, u32 l, u16 h) {
  NxObjId id;
  id.B = b;
  id.L = l;
  id.H = h;
  return id;
}

const Bytes kWord = {0x44, 0x33, 0x22, 0x11};
const Bytes kDependId = {0x01, 0, 0, 0, 0x02, 0, 0, 0, 0x03, 0};
const Bytes kData = {0x03, 0, 0, 0, 'x', 'y', 'z'};

TEST(JobBuffers, ARecordsWordsTravelByPartnerVersion) {
  const struct {
    int partner;
    Bytes bytes;
  } cases[] = {
      {0x501, kData},
      {0x502, Concat(kWord, kData)},
      {0x601, Concat(kWord, kData)},
      {0x602, Concat(Concat(kWord, kDependId), kData)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.partner);
    JobPair p(c.partner);
    LooseRecord sent("xyz");
    sent.Info().SetCopiedWord(0xAABBCCDD11223344ull);
    sent.Info().SetDependOID(Id(1, 2, 3));
    ASSERT_EQ(0, p.W().PutDataBuf(&sent.Buffer()));
    EXPECT_EQ(c.bytes, p.Body());

    LooseRecord got("old data that is longer");
    got.Info().SetCopiedWord(0x5566778800000000ull);
    ASSERT_EQ(0, p.R().GetDataBuf(&got.Buffer()));
    EXPECT_EQ("xyz", got.Data());
    EXPECT_EQ(3u, got.Buffer().GetKnownDataLen());
    // The low half of the word is the sender's; the rest stays.
    EXPECT_EQ(c.partner >= 0x502 ? 0x5566778811223344ull : 0x5566778800000000ull,
              got.Info().GetCopiedWord());
    EXPECT_EQ(c.partner >= 0x602 ? Id(1, 2, 3) : NxObjId(), got.Info().GetDependOID());
    EXPECT_EQ(0u, p.RJob().BodyLength());
  }
}

TEST(JobBuffers, ARecordLongerThanTheBodyChangesNothing) {
  JobPair p(0x1103);
  // The length announces four bytes; three follow.
  NxNixoComJob& r = p.ReaderOf(Concat(Concat(kWord, kDependId), {0x04, 0, 0, 0, 'x', 'y', 'z'}));
  LooseRecord got("abc");
  got.Info().SetCopiedWord(7);
  EXPECT_EQ(ERR_NXC_DATA_LOST, r.GetDataBuf(&got.Buffer()));
  EXPECT_EQ(21u, p.RJob().BodyLength());
  EXPECT_EQ("abc", got.Data());
  EXPECT_EQ(7u, got.Info().GetCopiedWord());
  EXPECT_EQ(NxObjId(), got.Info().GetDependOID());

  NxPersClassBuffer empty(nullptr, NxFLAT);
  EXPECT_EQ(ERR_NX_ILLEGAL_PARAMETER, r.GetDataBuf(&empty));
  EXPECT_EQ(21u, p.RJob().BodyLength());
}

// Batches on the kernel's local test base: the job's communication names
// the base, whose current transaction resource holds the records.
class JobBatches : public nxtest::ObjectWorld {
 protected:
  void SetUp() override {
    ObjectWorld::SetUp();
    resource_ = Resource();
    ASSERT_NE(nullptr, resource_);
    if (resource_->GetBufferCollection() == nullptr) {
      ASSERT_EQ(0, resource_->InitBuffers(0, 0, kPrefix, 0));
    }
  }
  // A job pair whose communication names the base.
  std::unique_ptr<JobPair> Pair() {
    auto p = std::make_unique<JobPair>(0x1103);
    p->Comm().SetBase(&base_);
    return p;
  }
  // Registers a record of `data` for id in mode 2, held by `rec`, and adds
  // it to the batch.
  void AddRecord(NxPCBufCollection& batch, NxPersClassBuffer& rec, NxObjId id,
                 const std::string& data) {
    u16 registered = 0, found = 0;
    ASSERT_EQ(0, rec.Register(registered, id, found, -1, NxBC_MODE_WRITE));
    ASSERT_EQ(1, registered);
    NxBufInfo* info = rec.GetBufInfo();
    ASSERT_EQ(0, info->ResizeData(static_cast<unsigned>(data.size())));
    std::memcpy(info->GetData()->GetPtr(info->GetPrefixSize()), data.data(), data.size());
    rec.SetDataLen(static_cast<unsigned>(info->GetPrefixSize() + data.size()));
    info->SetFlags(NxBI_REGISTERED_2);
    info->ClrWaitForOtherThreads(nullptr);
    ASSERT_EQ(0, batch.Add(rec));
  }
  NxTransactionResource* resource_ = nullptr;
};

TEST_F(JobBatches, TheWriterHandsEveryRecordOnAndLeavesTheBatchEmpty) {
  NxPCBufCollection batch(4);
  NxPersClassBuffer first(resource_, NxFLAT), second(resource_, NxFLAT), gone(resource_, NxFLAT);
  AddRecord(batch, first, Id(0, 11, 0), "first");
  AddRecord(batch, second, Id(0, 12, 0), "second");
  AddRecord(batch, gone, Id(0, 13, 0), "gone");
  {
    NxPersClassBuffer taken(resource_, NxFLAT);
    ASSERT_EQ(0, batch.Get_Del(2, taken));  // an emptied element
  }
  EXPECT_EQ(2, first.GetBufInfo()->GetLinkCount());  // the batch's and the holder's
  auto p = Pair();
  ASSERT_EQ(0, p->W().PutDataPCBufCollection(&batch, 4));
  EXPECT_EQ(0u, batch.GetCount());

  const Bytes body = p->Body();
  ASSERT_GE(body.size(), 4u);
  EXPECT_EQ((Bytes{2, 0, 0, 0}), Bytes(body.begin(), body.begin() + 4));  // the emptied one not counted
  // Object id, link value, then the record: word, dependent id, length, data.
  EXPECT_EQ(4u + 2 * (10 + 2 + 4 + 10 + 4) + 5 + 6, body.size());
  EXPECT_EQ((Bytes{0, 0, 0, 0, 11, 0, 0, 0, 0, 0}), Bytes(body.begin() + 4, body.begin() + 14));
  const Bytes firstData = {5, 0, 0, 0, 'f', 'i', 'r', 's', 't'};
  EXPECT_EQ(firstData, Bytes(body.begin() + 4 + 10 + 2 + 4 + 10, body.begin() + 4 + 30 + 5));

  for (NxPersClassBuffer* rec : {&first, &second}) {
    NxBufInfo* info = rec->GetBufInfo();
    EXPECT_EQ(0, info->GetFlags() & NxBI_REGISTERED_2);
    EXPECT_EQ(1, info->GetLinkCount());  // the holder's: the batch's went back
  }
}

TEST_F(JobBatches, TheReaderRegistersEachRecordInTheGivenMode) {
  for (const u16 mode : {static_cast<u16>(NxBC_MODE_READ), static_cast<u16>(NxBC_MODE_WRITE)}) {
    SCOPED_TRACE(mode);
    const u32 l = 20 + mode;
    const Bytes objectId = {0, 0, 0, 0, static_cast<u8>(l), 0, 0, 0, 0, 0};
    // One record whose sender held it (hold mark) with five links.
    const Bytes body = Concat(Concat(Concat({1, 0, 0, 0}, objectId), {0x05, 0x80}),
                              Concat(Concat(kWord, kDependId), kData));
    auto p = Pair();
    NxNixoComJob& r = p->ReaderOf(body);
    NxPCBufCollection batch(1);
    ASSERT_EQ(0, r.GetDataPCBufCollection(&batch, mode));
    EXPECT_EQ(0u, p->RJob().BodyLength());
    ASSERT_EQ(1u, batch.GetCount());
    NxObjId id;
    ASSERT_EQ(0, batch.GetSurrogate(0, id));
    EXPECT_EQ(Id(0, l, 0), id);

    NxPersClassBuffer rec(resource_, NxFLAT);
    ASSERT_EQ(0, batch.Get(0, rec));
    NxBufInfo* info = rec.GetBufInfo();
    EXPECT_EQ("xyz", std::string(reinterpret_cast<char*>(info->GetData()->GetPtr(
                                     info->GetPrefixSize())),
                                 info->GetDataLen()));
    EXPECT_EQ(Id(1, 2, 3), info->GetDependOID());
    EXPECT_FALSE(info->HasOwner());  // the wait mark is cleared
    // The sender's five links are its own; its hold mark carries over.
    EXPECT_TRUE(info->IsHeld());
    EXPECT_EQ(3, info->GetLinkCount());  // the batch's, the hold's and this buffer's
    rec.Init();
    batch.Clear(resource_);
  }
}

TEST_F(JobBatches, WithoutADatabaseNothingIsWrittenOrRead) {
  NxPCBufCollection batch(1);
  NxPersClassBuffer kept(resource_, NxFLAT);
  AddRecord(batch, kept, Id(0, 30, 0), "kept");
  JobPair p(0x1103);  // its communication names no base
  EXPECT_EQ(ERR_NX_ILLEGAL_USAGE, p.W().PutDataPCBufCollection(&batch, 4));
  EXPECT_EQ(0u, p.WJob().BodyLength());
  EXPECT_EQ(1u, batch.GetCount());

  NxNixoComJob& r = p.ReaderOf({0, 0, 0, 0});
  EXPECT_EQ(ERR_NX_ILLEGAL_USAGE, r.GetDataPCBufCollection(&batch, 4));
  EXPECT_EQ(4u, p.RJob().BodyLength());
  EXPECT_EQ(1u, batch.GetCount());
  batch.Clear(resource_);
}

TEST_F(JobBatches, HostileBatchCountsAreRefusedBeforeAnyRecord) {
  // Room for one smallest record: id, link value, word, dependent id, length.
  const Bytes one(10 + 2 + 4 + 10 + 4, 0);
  for (const u32 count : {0xFFFFFFFFu, 2u, 0x80000000u}) {
    SCOPED_TRACE(count);
    auto p = Pair();
    const Bytes body = Concat({static_cast<u8>(count), static_cast<u8>(count >> 8),
                               static_cast<u8>(count >> 16), static_cast<u8>(count >> 24)},
                              one);
    NxNixoComJob& r = p->ReaderOf(body);
    NxPCBufCollection batch(0);
    {
      const AllocationProbe probe;
      EXPECT_EQ(ERR_NXC_DATA_LOST, r.GetDataPCBufCollection(&batch, 4));
      EXPECT_LE(probe.Largest(), AllocationProbe::Bound(body.size()));
    }
    EXPECT_EQ(0u, batch.GetCount());
    EXPECT_EQ(body.size(), p->RJob().BodyLength());
  }
}

}  // namespace
