// Re-storing one object of a real data file as a reorganisation's second
// phase does it: a sound object is stored again once and counted, an older
// record converted (or kept when its conversion fails), a damaged
// variable-length table refused by the read, an index under
// construction that refuses the object switched off with its report, and
// the retries bounded whatever the store keeps answering.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "inc/internal/nxdbevent.h"
#include "inc/nxerror.h"
#include "inc/nxerrordetails.h"
#include "inc/nxevent.h"
#include "inc/nxrecordheader.h"
#include "nxcore/inc/nxdbidxdesc.h"
#include "nxcore/inc/nxreorgevent.h"
#include "nxcore/test/storage/object_read_fixture.h"

namespace {

using nxtest::ObjectReadTest;
using nxtest::ReadAdmin;
using nxtest::ReadClass;

// A second version of a class: its conversion copies the record's class
// part, or fails.
class ConvertingClass : public ReadClass {
 public:
  int ConvertBuffer(NxBuffer* source, NxBuffer* target, NxMetaType*) override {
    ++conversions;
    if (fail) return ERR_NX_CONVERSION_FAILED;
    for (int i = 0; i < 3; ++i) {
      u32 word = 0;
      if (source->Get(&word, NxU4B_T, 1) != 4) return ERR_NX_BUFFER_CORRUPTED;
      if (target->Put(&word, NxU4B_T, 1) != 4) return ERR_NX_BUFFER_CORRUPTED;
    }
    return 0;
  }
  int conversions = 0;
  bool fail = false;
};

// Keeps the texts of the events it is told.
class Texts : public NxEventListener {
 public:
  explicit Texts(std::vector<std::string>* seen) : seen_(seen) {}
  void Notify(const NxEvent* event) override { seen_->push_back(event->GetMessageText()); }

 private:
  std::vector<std::string>* seen_;
};

class ReorgBufferTest : public ObjectReadTest {
 protected:
  ReorgBufferTest() {
    counters_.deleted = &deleted_;
    counters_.defect = &defect_;
    counters_.converted = &converted_;
    counters_.refreshed = &refreshed_;
    counters_.total = &total_;
    auto* listener = new Texts(&events_);  // the dispatcher's from now on
    EXPECT_EQ(admin_->GetOwnDispatcher()->RegisterListener(NxEVENT_ALL, NX_EVENT_TYPE_INDEX_ACTION,
                                                           listener),
              0);
    db_.SetRunningMode(NxRM_REORG);
  }
  ~ReorgBufferTest() override {
    db_.ResetRunningMode(NxRM_REORG | NxRM_REINDEX);
    NxErrorDetails::GetTLSErrorDetails(nullptr, 1)->Clear();
  }

  // The object as a reorganisation finds it: its record, and no entry in
  // any extent yet.
  NxRef Stored(u32 low, u32 value, u16 version = 0) {
    NxRef ref;
    ref.oid.L = low;
    ref.oid.H = 1;
    ref.clid = NxClassId(kItem, version);
    ref.oid.B = WriteRecord(RecordBytes(low, kItem, value, {}, version));
    return ref;
  }
  // The header the data file holds for the object.
  NxRecordHeader HeaderOf(const NxRef& ref) {
    MemFile record;
    u32 length = 0;
    NxRecordHeader header;
    EXPECT_GE(admin_->RecordRead(&a_->resource, ref.oid.B, length, &record, nullptr), 0);
    unsigned rest = 0;
    EXPECT_EQ(admin_->ReadRecordHeader(record, header, rest), static_cast<int>(NxRECORD_HEADER_SIZE));
    return header;
  }
  int Restore(NxRef& ref, NxMetaPersClass* target, NxMetaPersClass* own, u16 convert,
              _ReorgEvent** events) {
    NxRecordHeader header = HeaderOf(ref);
    return admin_->ReorgBuffer(&a_->resource, ref, header, target, own, nullptr, 0, convert,
                               &counters_, note_, &manager_, 0, events);
  }
  int ExtentCount(u16 cls) {
    int error = 0;
    const int n = Bucket(cls)->GetNum(&a_->resource, &error, -2);
    EXPECT_EQ(error, 0);
    return n;
  }
  // Index descriptors in state build: Item's "byNumber" and one of another
  // class; the buckets are open before, so that they keep their indexes.
  NxDBIdxDescEntry* BuildingIndexes() {
    (void)Bucket(kItem);
    auto* list = new NxDBIdxDescList(4);
    NxDBIdxDescEntry entry;
    entry.classNumber = kItem;
    entry.indexName = NxString("byNumber");
    entry.state = NxDBIDXDESC_STATE_BUILD;
    EXPECT_EQ(list->Append(entry, nullptr), 0);
    entry.classNumber = kOther;
    entry.indexName = NxString("byName");
    EXPECT_EQ(list->Append(entry, nullptr), 0);
    admin_->SetDBIdxDescList(list);
    u32 at = 0;
    NxDBIdxDescEntry* found = nullptr;
    EXPECT_EQ(list->SearchDesc(kItem, NxString("byNumber"), &at, &found), 0);
    return found;
  }
  u32 StateOf(u16 cls, const char* index) {
    u32 at = 0;
    NxDBIdxDescEntry* found = nullptr;
    if (admin_->GetDBIdxDescList()->SearchDesc(cls, NxString(index), &at, &found) != 0) return 0xFFFF;
    return found->state;
  }
  // A store that fails the way an index under construction refuses an
  // object: its error detail names the index.
  static int RefusedByIndex(const NxRef& ref, const char* place) {
    auto* detail = new NxErrorDetail(ERR_NX_DUPLICATE_KEY, ref);
    detail->_specific = place;
    detail->_detail = "InsertIndex";
    NxErrorDetails::GetTLSErrorDetails(nullptr, 1)->AddErrorDetail(detail);
    return ERR_NX_DUPLICATE_KEY;
  }

  u32 deleted_ = 0, defect_ = 0, converted_ = 0, refreshed_ = 0, total_ = 0;
  ReorgCounter counters_;
  int note_ = 0;
  std::vector<std::string> events_;
};

TEST_F(ReorgBufferTest, ASoundObjectIsStoredAgainOnceWithOneEntryInEachExtent) {
  NxRef ref = Stored(11, 5);
  std::vector<u32> flags;
  admin_->storeSeam = [&](u32 f) {
    flags.push_back(f);
    return ReadAdmin::kStorePath;
  };
  ASSERT_EQ(Restore(ref, item_, item_, 1, nullptr), 0);
  EXPECT_EQ(admin_->stores, 1);
  ASSERT_EQ(flags.size(), 1u);
  EXPECT_EQ(flags[0], NxSTORE_REF_AGAIN) << "stored again without a conversion";
  EXPECT_EQ(refreshed_, 1u);
  EXPECT_EQ(converted_, 0u);
  EXPECT_EQ(note_, 0);
  EXPECT_EQ(ExtentCount(kItem), 1);
  EXPECT_EQ(manager_.level, 0) << "its storage transaction is committed";
  NxPersClassBuffer buffer(&b_->resource, NxFLAT);
  NxRef read = ref;
  ASSERT_EQ(Read(buffer, read), 0);
  EXPECT_EQ(ValueOf(buffer), 5u);
}

TEST_F(ReorgBufferTest, AnOlderRecordIsConvertedOrKeptInItsVersionWhenConversionFails) {
  auto* newest = new ConvertingClass();
  dict_.Add(newest, "Item", kItem, 1);
  newest->SetClassAttr(NxCREATEABLE);
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "the conversion fails" : "the conversion succeeds");
    newest->fail = fail;
    converted_ = 0;
    admin_->traces.clear();
    std::vector<u32> flags;
    admin_->storeSeam = [&](u32 f) {
      flags.push_back(f);
      return ReadAdmin::kStorePath;
    };
    NxRef ref = Stored(fail ? 21 : 20, 9);
    ASSERT_EQ(Restore(ref, newest, item_, 1, nullptr), 0);
    ASSERT_EQ(flags.size(), 1u);
    if (!fail) {
      EXPECT_EQ(converted_, 1u);
      EXPECT_EQ(ref.clid.version, 1);
      EXPECT_EQ(flags[0], NxSTORE_REF_AGAIN | NxSTORE_CONVERTED);
      EXPECT_EQ(HeaderOf(ref).classVersion, 1) << "the record is rewritten in the new version";
      EXPECT_TRUE(admin_->traces.empty());
    } else {
      EXPECT_EQ(converted_, 0u);
      EXPECT_EQ(ref.clid.version, 0);
      EXPECT_EQ(flags[0], NxSTORE_REF_AGAIN);
      EXPECT_EQ(HeaderOf(ref).classVersion, 0);
      ASSERT_EQ(admin_->traces.size(), 1u);
      EXPECT_EQ(admin_->traces[0].rfind("Cannot Convert : ", 0), 0u) << admin_->traces[0];
      EXPECT_NE(admin_->traces[0].find(std::to_string(ERR_NX_CONVERSION_FAILED)), std::string::npos);
    }
  }
}

// The read path checks the variable-length table before any member is
// read through it: a damaged table is a read error, returned without a
// store whether or not the run keeps events.
TEST_F(ReorgBufferTest, ADamagedVariableTableIsRefusedByTheReadAndNothingIsStored) {
  for (bool withList : {true, false}) {
    SCOPED_TRACE(withList ? "with an event list" : "without an event list");
    note_ = 0;
    admin_->stores = 0;
    // The end offset of the class part points far past the record.
    std::vector<u8> bytes = RecordBytes(withList ? 30 : 31, kItem, 3, {});
    bytes[prefix_ + NxRECORD_HEADER_SIZE + 3] = 0x7F;
    NxRef ref;
    ref.oid.L = withList ? 30 : 31;
    ref.oid.H = 1;
    ref.clid = NxClassId(kItem, 0);
    ref.oid.B = WriteRecord(bytes);
    _ReorgEvent* events = nullptr;
    EXPECT_EQ(Restore(ref, item_, item_, 0, withList ? &events : nullptr), ERR_NX_BUFFER_CORRUPTED);
    std::unique_ptr<_ReorgEvent> kept(events);
    EXPECT_EQ(events, nullptr) << "the caller reports a record it could not read";
    EXPECT_EQ(note_, 0);
    EXPECT_EQ(admin_->stores, 0) << "nothing is stored";
    EXPECT_EQ(refreshed_, 0u);
    EXPECT_EQ(manager_.level, 0);
  }
}

TEST_F(ReorgBufferTest, AnIndexUnderConstructionThatRefusesTheObjectIsSwitchedOff) {
  const struct {
    const char* name;
    u16 mode;
    const char* prefix;
  } modes[] = {{"reorganisation", NxRM_REORG, "[Reorg] "},
               {"reindexing", NxRM_REINDEX, "[Reindex] "}};
  for (const auto& m : modes) {
    SCOPED_TRACE(m.name);
    events_.clear();
    admin_->stores = 0;
    db_.ResetRunningMode(NxRM_REORG | NxRM_REINDEX);
    db_.SetRunningMode(m.mode);
    (void)BuildingIndexes();
    NxRef ref = Stored(m.mode == NxRM_REORG ? 40 : 41, 8);
    int calls = 0;
    admin_->storeSeam = [&](u32) {
      return ++calls == 1 ? RefusedByIndex(ref, "Item::byNumber") : ReadAdmin::kStorePath;
    };
    EXPECT_EQ(Restore(ref, item_, item_, 0, nullptr), 0);
    EXPECT_EQ(admin_->stores, 2) << "stored again once the index was off";
    EXPECT_EQ(StateOf(kItem, "byNumber"), NxDBIDXDESC_STATE_DESTRUCT);
    EXPECT_EQ(StateOf(kOther, "byName"), NxDBIDXDESC_STATE_BUILD) << "another class's index stays";
    ASSERT_EQ(events_.size(), 1u);
    EXPECT_EQ(events_[0], std::string(m.prefix) + "Index:byNumber of class Item failed with -2028 on oid 1-" +
                              std::to_string(ref.oid.L));
    EXPECT_EQ(refreshed_, static_cast<u32>(m.mode == NxRM_REORG ? 1 : 2));
  }
}

TEST_F(ReorgBufferTest, WithForceDeleteOnErrorARefusedObjectIsReturnedAndTheIndexStays) {
  (void)BuildingIndexes();
  admin_->SetForceDeleteOnError(true);
  NxRef ref = Stored(50, 8);
  admin_->storeSeam = [&](u32) { return RefusedByIndex(ref, "Item::byNumber"); };
  EXPECT_EQ(Restore(ref, item_, item_, 0, nullptr), ERR_NX_DUPLICATE_KEY);
  EXPECT_EQ(admin_->stores, 1);
  EXPECT_EQ(StateOf(kItem, "byNumber"), NxDBIDXDESC_STATE_BUILD);
  EXPECT_TRUE(events_.empty());
  EXPECT_EQ(manager_.level, 0) << "the failed store's transaction is aborted";
}

// A store that keeps answering the same way is tried a bounded number of
// times, and its last answer is returned.
TEST_F(ReorgBufferTest, ARepeatingStoreAnswerIsRetriedABoundedNumberOfTimes) {
  const struct {
    const char* name;
    bool force;
    bool refusedByIndex;  // else the warning WRN_NX_ALREADY_DELETED
    int calls;
    int rc;
  } cases[] = {
      {"an index refusal: once more after the switch-off", false, true, 2, ERR_NX_DUPLICATE_KEY},
      {"a warning: not again", false, false, 1, WRN_NX_ALREADY_DELETED},
      {"a warning with forceDeleteOnError: once more", true, false, 2, WRN_NX_ALREADY_DELETED},
  };
  u32 low = 60;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)BuildingIndexes();
    admin_->SetForceDeleteOnError(c.force);
    admin_->stores = 0;
    NxRef ref = Stored(low++, 8);
    admin_->storeSeam = [&](u32) {
      return c.refusedByIndex ? RefusedByIndex(ref, "Item::byNumber") : WRN_NX_ALREADY_DELETED;
    };
    EXPECT_EQ(Restore(ref, item_, item_, 0, nullptr), c.rc);
    EXPECT_EQ(admin_->stores, c.calls);
    EXPECT_EQ(manager_.level, 0);
    NxErrorDetails::GetTLSErrorDetails(nullptr, 1)->Clear();
  }
}

// The reference walk reads what the read path accepts: a class part whose
// end lies inside the fixed members passes the read but not the walk. The
// run that keeps events stores the object and reports it; the other
// returns the walk's failure and stores nothing.
TEST_F(ReorgBufferTest, TheReferenceWalkReportsAnObjectTheReadAcceptedOrRefusesIt) {
  constexpr u32 kWalk = 0x20000000u;
  NxRef sound = Stored(72, 1);
  NxRecordHeader soundHeader = HeaderOf(sound);
  EXPECT_EQ(admin_->ReorgBuffer(&a_->resource, sound, soundHeader, item_, item_, nullptr, kWalk, 0, &counters_,
                                note_, &manager_, 0, nullptr),
            0);
  EXPECT_EQ(admin_->stores, 1);
  EXPECT_EQ(refreshed_, 1u);
  for (bool withList : {true, false}) {
    SCOPED_TRACE(withList ? "with an event list" : "without an event list");
    note_ = 0;
    admin_->stores = 0;
    refreshed_ = 0;
    const u32 low = withList ? 73 : 74;
    std::vector<u8> bytes = RecordBytes(low, kItem, 3, {});
    bytes[prefix_ + NxRECORD_HEADER_SIZE] = 4;  // the end offset, inside the fixed members
    NxRef ref;
    ref.oid.L = low;
    ref.oid.H = 1;
    ref.clid = NxClassId(kItem, 0);
    ref.oid.B = WriteRecord(bytes);
    NxRecordHeader header = HeaderOf(ref);
    _ReorgEvent* events = nullptr;
    const int rc = admin_->ReorgBuffer(&a_->resource, ref, header, item_, item_, nullptr, kWalk, 0, &counters_,
                                       note_, &manager_, 0, withList ? &events : nullptr);
    std::unique_ptr<_ReorgEvent> kept(events);
    if (withList) {
      EXPECT_EQ(rc, 0);
      ASSERT_NE(events, nullptr);
      EXPECT_EQ(events->code, ERR_NX_BUFFER_CORRUPTED);
      EXPECT_EQ(events->next, nullptr);
      EXPECT_EQ(note_, -ERR_NX_VARTAB_CORRUPTED) << "the walk's code, negated";
      EXPECT_EQ(admin_->stores, 1) << "the object is stored";
    } else {
      EXPECT_EQ(rc, ERR_NX_VARTAB_CORRUPTED);
      EXPECT_EQ(note_, 0);
      EXPECT_EQ(admin_->stores, 0) << "nothing is stored";
      EXPECT_EQ(refreshed_, 0u);
    }
    EXPECT_EQ(manager_.level, 0);
  }
}

TEST_F(ReorgBufferTest, AMissingObjectIsRefusedBeforeAStore) {
  NxRef ref = Stored(70, 1);
  NxRecordHeader header = HeaderOf(ref);
  NxRef gone = ref;
  gone.oid.L = 71;  // no record holds this object
  EXPECT_LT(admin_->ReorgBuffer(&a_->resource, gone, header, item_, item_, nullptr, 0, 0, &counters_,
                                note_, &manager_, 0, nullptr),
            0);
  EXPECT_EQ(admin_->stores, 0);
  EXPECT_EQ(refreshed_, 0u);
}

}  // namespace
