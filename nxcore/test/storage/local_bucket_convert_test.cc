// The class conversion of an extent on a real data file whose class Item
// has two versions: every record of the older version is rewritten in the
// newest one (its value ten times over), a record already in the newest
// version stays as it is, a failed conversion keeps its record and the
// rest goes on, a break keeps what was converted before it, a failed
// write is reported and leaves every record whole, a storage that needs
// recovery ends the run with that answer, and an empty extent converts
// nothing. Each runs per object and in batches.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "inc/nxerror.h"
#include "inc/nxexcept.h"
#include "inc/nxnote.h"
#include "inc/nxrecordheader.h"
#include "nxcore/test/storage/object_read_fixture.h"
#include "storage/test/commits_at_once.h"

namespace {

using nxtest::NewerItem;
using nxtest::ObjectReadTest;

// The newest Item, whose conversion can be made to fail at one call.
class FailingNewer : public NewerItem {
 public:
  int ConvertBuffer(NxBuffer* source, NxBuffer* target, NxMetaType* from) override {
    ++calls;
    if (calls == failAt) return ERR_NX_BUFFER_CORRUPTED;
    return NewerItem::ConvertBuffer(source, target, from);
  }
  int calls = 0;
  int failAt = 0;  // 0: never
};

// The base's receiver: the information texts, and a break at progress
// call stopAt (0: never).
class Receiver : public NxExcept {
 public:
  Receiver() : NxExcept(nullptr) {}
  int ActionStarting() override { return 0; }
  int ActionPending(short percent) override {
    ++calls;
    last = percent;
    return calls == stopAt ? 1 : 0;
  }
  int ActionTerminated() override { return 0; }
  int Watch(const NxTransaction*, NxObjectNote*, NxWatchSpec*, NxPersClassBuffer*) override { return 0; }
  int Information(NxInformation& info) override {
    texts.emplace_back(info.message.StrGet() != nullptr ? info.message.StrGet() : "");
    codes.push_back(info.code);
    return 0;
  }
  int Broadcast(NxDBBroadcast&) override { return 0; }
  bool Told(const std::string& text) const {
    for (const std::string& t : texts) {
      if (t == text) return true;
    }
    return false;
  }
  int Starting(const std::string& prefix) const {
    int n = 0;
    for (const std::string& t : texts) n += t.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }
  std::string All() const {
    std::string all;
    for (size_t i = 0; i < texts.size(); ++i) all += texts[i] + " (" + std::to_string(codes[i]) + ")\n";
    return all;
  }
  std::vector<std::string> texts;
  std::vector<int> codes;
  int calls = 0;
  int last = -1;
  int stopAt = 0;
};

// What the data file holds for an object.
struct OnFile {
  u16 version = 0xFFFF;
  u32 value = 0;
};

class LocalBucketConvertTest : public ObjectReadTest, public ::testing::WithParamInterface<const char*> {
 protected:
  LocalBucketConvertTest() {
    newest_ = new FailingNewer();
    dict_.Add(newest_, "Item", kItem, 1);
    newest_->SetClassAttr(NxCREATEABLE);
    config_.Set("", "adminCacheSize", GetParam());
    db_.SetExcept(&receiver_);
  }
  ~LocalBucketConvertTest() override { db_.SetExcept(nullptr); }

  // An Item of the given version in Item's extent (and, as every object,
  // in the extent of class 0, where its block id is found).
  NxRef Item(u32 low, u32 value, u16 version) {
    NxRef ref;
    ref.oid.L = low;
    ref.oid.H = 1;
    ref.clid = NxClassId(kItem, version);
    ref.oid.B = WriteRecord(RecordBytes(low, kItem, value, {}, version));
    EXPECT_EQ(Bucket(kItem)->StoreObjRef(&a_->resource, ref, 0), 0);
    EXPECT_EQ(Bucket(kRoot)->StoreObjRef(&a_->resource, ref, 0), 0);
    return ref;
  }
  OnFile Stored(const NxRef& ref) {
    MemFile record;
    u32 length = 0;
    OnFile got;
    if (admin_->RecordRead(&a_->resource, ref.oid.B, length, &record, nullptr) < 0) return got;
    NxRecordHeader header;
    unsigned rest = 0;
    if (admin_->ReadRecordHeader(record, header, rest) != static_cast<int>(NxRECORD_HEADER_SIZE)) return got;
    got.version = header.classVersion;
    u8 bytes[4] = {};
    if (record.Get(bytes, prefix_ + NxRECORD_HEADER_SIZE + 4, 4) != 4) return got;
    std::memcpy(&got.value, bytes, 4);
    return got;
  }
  int Convert() {
    NxLocalBucket* bucket = Bucket(kItem);
    return bucket->Convert(bucket);
  }

  FailingNewer* newest_ = nullptr;
  Receiver receiver_;
};

INSTANTIATE_TEST_SUITE_P(PerObjectAndBatched, LocalBucketConvertTest, ::testing::Values("0", "16384"),
                         [](const ::testing::TestParamInfo<const char*>& param) {
                           return std::string(param.param[0] == '0' ? "PerObject" : "Batched");
                         });

TEST_P(LocalBucketConvertTest, OlderRecordsAreRewrittenInTheNewestVersionAndNewestOnesStay) {
  const std::vector<NxRef> old = {Item(11, 1, 0), Item(12, 2, 0), Item(13, 3, 0)};
  const NxRef current = Item(14, 7, 1);
  ASSERT_EQ(Convert(), 0);
  for (size_t i = 0; i < old.size(); ++i) {
    const OnFile got = Stored(old[i]);
    EXPECT_EQ(got.version, 1) << i;
    EXPECT_EQ(got.value, 10 * (i + 1)) << i;
    EXPECT_EQ(Clients(old[i]), 0) << "the conversion leaves no registration behind";
  }
  EXPECT_EQ(Stored(current).version, 1);
  EXPECT_EQ(Stored(current).value, 7u) << "a record of the newest version is not converted again";
  EXPECT_EQ(newest_->calls, 3);
  EXPECT_TRUE(receiver_.Told("Number of Objects : 4"));
  EXPECT_TRUE(receiver_.Told("Number of converted Objects : 3"));
  EXPECT_EQ(receiver_.Starting("Number of Object conversion failures"), 0) << receiver_.All();
  EXPECT_EQ(receiver_.last, 100);
  int error = 0;
  EXPECT_EQ(Bucket(kItem)->GetNum(&a_->resource, &error, -2), 4) << "the extent keeps every object once";
  // The converted objects read in the newest version.
  NxPersClassBuffer buffer(&b_->resource, NxFLAT);
  NxRef read = old[1];
  ASSERT_EQ(Read(buffer, read), 0);
  EXPECT_EQ(read.clid.version, 1);
  EXPECT_EQ(ValueOf(buffer), 20u);
}

TEST_P(LocalBucketConvertTest, AFailedConversionKeepsItsRecordAndTheOthersAreConverted) {
  newest_->failAt = 2;
  const std::vector<NxRef> old = {Item(21, 1, 0), Item(22, 2, 0), Item(23, 3, 0)};
  ASSERT_EQ(Convert(), 0);
  const OnFile kept = Stored(old[1]);
  EXPECT_EQ(kept.version, 0);
  EXPECT_EQ(kept.value, 2u);
  for (size_t i : {0u, 2u}) {
    EXPECT_EQ(Stored(old[i]).version, 1) << i;
    EXPECT_EQ(Stored(old[i]).value, 10 * (i + 1)) << i;
  }
  EXPECT_EQ(receiver_.Starting("could not convert object : "), 1);
  EXPECT_TRUE(receiver_.Told("Number of converted Objects : 2"));
  EXPECT_TRUE(receiver_.Told("Number of Object conversion failures : 1"));
  // A second run converts what is left.
  receiver_.texts.clear();
  ASSERT_EQ(Convert(), 0);
  EXPECT_EQ(Stored(old[1]).version, 1);
  EXPECT_EQ(Stored(old[1]).value, 20u);
  EXPECT_TRUE(receiver_.Told("Number of converted Objects : 1"));
}

TEST_P(LocalBucketConvertTest, ABreakKeepsWhatWasConvertedBeforeIt) {
  const std::vector<NxRef> old = {Item(31, 1, 0), Item(32, 2, 0), Item(33, 3, 0), Item(34, 4, 0)};
  receiver_.stopAt = 3;  // before the third object
  EXPECT_EQ(Convert(), ERR_NX_BREAK);
  EXPECT_EQ(newest_->calls, 2);
  int converted = 0;
  for (const NxRef& ref : old) {
    const OnFile got = Stored(ref);
    if (got.version == 1) {
      ++converted;
      EXPECT_EQ(got.value % 10, 0u);
    } else {
      EXPECT_EQ(got.version, 0);
    }
  }
  EXPECT_EQ(converted, 2) << "the batch is committed up to the break";
  EXPECT_NE(receiver_.last, 100);
}

TEST_P(LocalBucketConvertTest, AnEmptyExtentConvertsNothingAndCountsNoObjects) {
  ASSERT_EQ(Convert(), 0);
  EXPECT_EQ(newest_->calls, 0);
  EXPECT_EQ(receiver_.Starting("Number of Objects"), 0);
  EXPECT_TRUE(receiver_.Told("Cache of : " + std::string(GetParam()) + "KB used"));
}

// The first write of the run fails. Per object, that object's storage
// transaction fails alone and the rest is converted; in a batch, the
// batch's commit fails and the run answers its error. Either way a failure
// is reported and every record reads whole, in its old or its new version.
TEST_P(LocalBucketConvertTest, AFailedWriteIsReportedAndLeavesEveryRecordWhole) {
  const std::vector<NxRef> old = {Item(51, 1, 0), Item(52, 2, 0), Item(53, 3, 0)};
  fault_.FailNthWrite(1, EIO);
  const int rc = Convert();
  fault_.FailNthWrite(0, 0);
  EXPECT_TRUE(rc < 0 || receiver_.Told("Number of Object conversion failures : 1")) << rc << "\n" << receiver_.All();
  if (rc < 0) {
    EXPECT_NE(receiver_.last, 100) << "no success is reported";
  }
  for (size_t i = 0; i < old.size(); ++i) {
    const OnFile got = Stored(old[i]);
    const u32 value = static_cast<u32>(i + 1);
    EXPECT_TRUE((got.version == 0 && got.value == value) || (got.version == 1 && got.value == 10 * value))
        << i << ": version " << got.version << ", value " << got.value;
  }
}

// A write into the data file fails after the log took the commit: the
// storage needs recovery from then on. Per object, the next object's
// storage transaction answers so, and the run stops there with that answer
// instead of counting every later object failed and answering 0. In a
// batch the write comes with the batch's commit, whose error is the answer.
// Neither reports success.
TEST_P(LocalBucketConvertTest, AStorageThatNeedsRecoveryEndsTheRunWithThatAnswer) {
  const NxCommitsAtOnce atTheCommit;  // the failing write comes with the commit
  const bool perObject = GetParam()[0] == '0';
  const std::vector<NxRef> old = {Item(61, 1, 0), Item(62, 2, 0), Item(63, 3, 0), Item(64, 4, 0)};
  fault_.FailNthWrite(1, EIO, physical_ + "/objects.dat");
  const int rc = Convert();
  fault_.FailNthWrite(0, 0);
  EXPECT_NE(receiver_.last, 100) << "no success is reported";
  if (perObject) {
    EXPECT_EQ(rc, ERR_NX_NEED_RECOVERY) << receiver_.All();
    EXPECT_EQ(newest_->calls, 1) << "no object is converted once the storage needs recovery";
    EXPECT_TRUE(receiver_.Told("Number of Object conversion failures : 2")) << receiver_.All();
  } else {
    EXPECT_EQ(rc, ERR_NX_NO_ACCESS) << receiver_.All();
  }
}

// The checks before any object is touched: a bucket of another class
// number, and an object stored in another database.
TEST_P(LocalBucketConvertTest, ABucketOfAnotherClassAndAForeignObjectAreRefused) {
  const NxRef ref = Item(41, 1, 0);
  EXPECT_EQ(Bucket(kItem)->Convert(Bucket(kOther)), ERR_NX_CONVERSION_FAILED);
  EXPECT_EQ(Stored(ref).version, 0);
  NxRef foreign = ref;
  foreign.D = 4;
  EXPECT_EQ(Bucket(kItem)->ConvertObject(&a_->resource, foreign, item_), ERR_NX_FOREIGN_REFERENCE);
  NxRef newestAlready = ref;
  EXPECT_EQ(Bucket(kItem)->ConvertObject(&a_->resource, newestAlready, newest_), 0);
  EXPECT_EQ(newest_->calls, 0) << "an old class that is the newest converts nothing";
}

}  // namespace
