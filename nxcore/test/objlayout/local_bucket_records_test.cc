// Auto values of the local bucket: counters drawn into a record about to
// be stored, the records they leave alone, and a failure that must not
// write any counter.
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "inc/nxbuffer.h"
#include "inc/nxclassidentifier.h"
#include "inc/nxconfig.h"
#include "inc/nxmember.h"
#include "inc/nxmemberaccessor.h"
#include "inc/nxrecordheader.h"
#include "nxcore/inc/nxautovalues.h"
#include "nxcore/test/objlayout/fake_buffers.h"
#include "nxcore/test/objlayout/local_bucket_fixture.h"

namespace nxtest {
namespace {

// A class with its record layout set as preparing it would: two counter
// members of 4 bytes behind the class part's own 4 bytes.
class CountedClass : public NxMetaPersClass {
 public:
  // Builds the member layout by hand. For member i the disk offset is 4 + 4 * i, so the two
  // counters lie at 4 and 8, the positions Record writes to. fixedParamSize is a plain 8, two
  // counters of 4 bytes, and doesn't follow the size of the list: a class with three members needs
  // another number here and in Record.
  void Lay(const std::vector<NxMember*>& members) {
    varParams = 0;
    fixedParamSize = 8;
    auto** array = new NxMemberParam*[members.size()];
    for (size_t i = 0; i < members.size(); ++i) {
      array[i] = new NxMemberParam(members[i], static_cast<u32>(4 * i));
      array[i]->SetDiskOffset(static_cast<u32>(4 + 4 * i));
    }
    SetMemberParams(array, static_cast<u32>(members.size()), 0);
  }
};

class AutoValueRecords : public LocalBucketTest {
 protected:
  // The order matters: the configuration goes in before the bucket can read a setting, and the
  // counters and the list of auto values are complete before Bucket(cls_) makes the bucket the
  // tests call.
  AutoValueRecords() {
    previous_ = NxInstallDefaultConfig(&config_);
    // The bucket keeps settings it has read once, so a value read under an earlier configuration
    // would outlast the change without this call.
    NxLocalBucketForgetOnceReadSettings();
    cls_ = dict_.Add(new CountedClass(), "Counted", 140);
    cls_->SetClassAttr(NxCREATEABLE | NxAUTOVALUE_MEMBER);
    cls_->Lay({Counter("first", 140), Counter("second", 140)});
    NxAutoValueEntry counter;
    counter.classNumber = 140;
    counter.typeId = Nx4B_T;
    // DefaultValue supplies the 4 bytes that hold the counter. They are set to 100 below, and a
    // draw counts up first, so the first value handed out is 101.
    counter.value = types_->DefaultValue(Nx4B_T, 1, 0);
    *static_cast<i32*>(counter.value) = 100;
    values_ = new NxAutoValues(2);
    EXPECT_EQ(values_->Append(counter), 0);
    base_.admin.SetAutoValues(values_);  // the administration owns it
    bucket_ = Bucket(cls_);
  }
  // The previous configuration goes back first and the kept settings are dropped after it, so the
  // next read sees the restored one. Both happen in the destructor's body, while config_, which
  // the installed pointer refers to, still exists.
  ~AutoValueRecords() override {
    (void)NxInstallDefaultConfig(previous_);
    NxLocalBucketForgetOnceReadSettings();
  }

  // Makes a counter of type Nx4B_T. The declaring class, not the class it is laid into, ties it to
  // an auto value entry: 140 finds the one the fixture lists, 141 finds none. members_ keeps the
  // object, and the returned pointer stays good when the vector grows, since just the unique_ptr
  // moves.
  NxMember* Counter(const char* name, u16 declaredBy) {
    auto member = std::make_unique<NxTypeMember>();
    member->SetMemberName(NxString(name));
    member->SetTypeId(static_cast<u8>(Nx4B_T));
    member->SetModifier(NxINCREMENTONCREATE);
    member->SetDeclaringClass(NxClassIdentifier(0, declaredBy, nullptr));
    members_.push_back(std::move(member));
    return members_.back().get();
  }
  // A record of the class holding the two values, with the class version
  // in its header.
  std::unique_ptr<NxPersClassBuffer> Record(const NxRef& ref, i32 first, i32 second,
                                            u16 version = 0) {
    u16 found = 0;
    NxObjId id = ref.oid;
    auto rec = std::make_unique<NxPersClassBuffer>(&resource_, id, 0, 8, found, NxDEEP);
    // The version is set in a copy, so the caller's reference keeps its own and a test can make
    // header and reference disagree.
    NxRef stamped = ref;
    stamped.clid.version = version;
    NxRecordHeader header(stamped);
    EXPECT_EQ(rec->WriteHeader(header), 12);
    NxClassBuffer part(rec.get(), 0, 8, 0);
    // 4 and 8 are the disk offsets that Lay gave the two members. Values reads through those
    // offsets, so a change on one side must be made on the other too.
    EXPECT_EQ(part.WriteMemberStart(4), 0);
    EXPECT_EQ(part.Put(&first, Nx4B_T, 1), 4);
    EXPECT_EQ(part.WriteMemberStart(8), 0);
    EXPECT_EQ(part.Put(&second, Nx4B_T, 1), 4);
    EXPECT_EQ(part.SaveEnd(), 0);
    return rec;
  }
  // Reads the counters back by member position through the layout of cls_. The preset -1 is no
  // value a test expects, so a read that leaves v alone shows up in the comparison as well.
  std::vector<i32> Values(NxPersClassBuffer* rec) {
    std::vector<i32> out;
    for (u32 i = 0; i < 2; ++i) {
      NxBufferMemberAccessor acc(cls_, i);
      acc.Of(rec);
      i32 v = -1;
      EXPECT_EQ(acc.Get(v), 0);
      out.push_back(v);
    }
    return out;
  }
  // Reads the entry inside the list itself, which is where a draw leaves the last value handed
  // out.
  i32 CounterValue() { return *static_cast<i32*>(values_->Element(0)->value); }

  NxConfig config_;
  NxConfig* previous_ = nullptr;
  // tm_ stands before resource_ because resource_ takes its address: members are built in this
  // order and destroyed in reverse.
  NxThreadMgr tm_{nullptr, NxTHREADMGR_ALL_CS};
  BufferResource resource_{&tm_};
  std::vector<std::unique_ptr<NxMember>> members_;
  CountedClass* cls_ = nullptr;
  NxAutoValues* values_ = nullptr;
  NxLocalBucket* bucket_ = nullptr;
};

// Both members are declared by class 140 and share its one entry, so they draw in member order
// from 100: first gets 101, second 102, and the entry ends at 102. Two draws still lead to a
// single recorded write.
TEST_F(AutoValueRecords, ANewObjectDrawsTheNextCounterValues) {
  NxRef ref = Ref(cls_, 5);
  auto rec = Record(ref, 0, 0);
  ASSERT_EQ(bucket_->HandleAutoValues(&resource_, &base_.admin, rec.get(), ref, nullptr, 0), 0);
  EXPECT_EQ(Values(rec.get()), (std::vector<i32>{101, 102}));
  EXPECT_EQ(CounterValue(), 102);
  EXPECT_EQ(base_.admin.writes, (std::vector<u16>{1})) << "the counters go out with the store";
}

TEST_F(AutoValueRecords, ExistingValuesStayOnlyWhenConfiguredAndBPartTwoIsLeftAlone) {
  struct Case {
    const char* name;
    u16 keepExisting;
    u32 bPart;
    i32 first;
    std::vector<i32> after;
    i32 counter;
  };
  // A value of 0 counts as not set. With the setting on, 5 stays and 0 draws 101, so the counter
  // moves by one. With it off, the 5 is overwritten and both draw. B part 2 skips the record
  // whatever it holds: 5 and 0 stay and the counter remains at 100.
  const Case cases[] = {
      {"kept: 5 stays, 0 draws", 1, 0, 5, {5, 101}, 101},
      {"not kept: both draw", 0, 0, 5, {101, 102}, 102},
      {"B part 1 draws too", 0, 1, 0, {101, 102}, 102},
      {"B part 2 changes nothing", 0, 2, 5, {5, 0}, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_GE(config_.Set(std::string("useExistingSequentialId"), c.keepExisting, nullptr), 0);
    // The setting is read once and kept, so without this the second row would still run with the
    // first row's value.
    NxLocalBucketForgetOnceReadSettings();
    *static_cast<i32*>(values_->Element(0)->value) = 100;
    NxRef ref = Ref(cls_, 6);
    // The B part is set before Record, which copies the id into the record, so record and
    // reference carry the same one.
    ref.oid.B = c.bPart;
    auto rec = Record(ref, c.first, 0);
    ASSERT_EQ(bucket_->HandleAutoValues(&resource_, &base_.admin, rec.get(), ref, nullptr, 0), 0);
    EXPECT_EQ(Values(rec.get()), c.after);
    EXPECT_EQ(CounterValue(), c.counter);
  }
}

// The header says version 3 while the reference keeps the class's version 0. The refusal comes
// before a member is changed: both values are still 0 and no counter write is recorded.
TEST_F(AutoValueRecords, ARecordOfAnotherVersionIsRefused) {
  NxRef ref = Ref(cls_, 7);
  auto rec = Record(ref, 0, 0, 3);
  EXPECT_EQ(bucket_->HandleAutoValues(&resource_, &base_.admin, rec.get(), ref, nullptr, 0),
            ERR_NX_AUTO_VALUE_OLD_VERSION);
  EXPECT_EQ(Values(rec.get()), (std::vector<i32>{0, 0}));
  EXPECT_TRUE(base_.admin.writes.empty());
}

// Uses a dictionary, base and bucket of its own, because the fixture's class 140 already has a
// bucket whose members both find their counter. Here the first member fails and the second would
// succeed, so a write would show that the failure hadn't ended the work.
TEST_F(AutoValueRecords, AFailingFirstMemberWritesNoCounter) {
  LinkDict dict;
  BucketBase base(&dict);
  auto* cls = dict.Add(new CountedClass(), "Counted", 140);
  cls->SetClassAttr(NxCREATEABLE | NxAUTOVALUE_MEMBER);
  // The first counter belongs to a class the auto values do not list.
  cls->Lay({Counter("first", 141), Counter("second", 140)});
  auto* values = new NxAutoValues(2);
  NxAutoValueEntry counter;
  counter.classNumber = 140;
  counter.typeId = Nx4B_T;
  counter.value = types_->DefaultValue(Nx4B_T, 1, 0);
  ASSERT_EQ(values->Append(counter), 0);
  base.admin.SetAutoValues(values);
  auto* bucket = new NxLocalBucket(&base, cls);
  ASSERT_EQ(base.manager.RegisterBucket(cls->GetDescId(), bucket), 0);  // the manager owns it
  NxRef ref = Ref(cls, 8);
  auto rec = Record(ref, 0, 0);
  EXPECT_EQ(bucket->HandleAutoValues(&resource_, &base.admin, rec.get(), ref, nullptr, 0),
            ERR_NXC_BAD_INDEX);
  EXPECT_TRUE(base.admin.writes.empty()) << "no counter is written after a failure";
}

// ---- Footprints --------------------------------------------------------------------

TEST_F(LocalBucketTest, FootprintsReplaceTheSourcesLastFirstInOneStorageTransaction) {
  NxMetaPersClass* person = Class("Person", 123);
  NxLocalBucket* bucket = Bucket(person);
  NxFootPrintList list;
  for (u32 i = 1; i <= 2; ++i) {
    NxRef source = Ref(person, i);
    // The B part 7 tells the source apart from what is stored: the footprint's source must come
    // out with B part 0, which a plain copy of this reference would not give.
    source.oid.B = 7;
    NxRef copy = Ref(person, 100 + i);
    NxFootPrint footprint(source, copy);
    ASSERT_EQ(list.Append(footprint), 0);
  }
  // The list holds 1 to 101 and 2 to 102. The walk runs from its end, so 2 is deleted and stored
  // before 1, and one begin and one commit cover both.
  ASSERT_EQ(bucket->FootPrint(list), 0);
  ASSERT_EQ(base_.admin.deleted.size(), 2u);
  EXPECT_EQ(base_.admin.deleted[0].oid.L, 2u) << "the last footprint first";
  ASSERT_EQ(base_.manager.stored.size(), 2u);
  EXPECT_EQ(base_.manager.stored[0].source.oid.L, 2u);
  EXPECT_EQ(base_.manager.stored[0].source.oid.B, 0u) << "the footprint's id has B part 0";
  EXPECT_EQ(base_.manager.stored[0].copy.oid.L, 102u);
  EXPECT_EQ(base_.manager.stored[1].copy.oid.L, 101u);
  EXPECT_EQ(base_.txn.begins, 1);
  EXPECT_EQ(base_.txn.commits, 1);

  // A source that cannot be deleted ends the walk and takes back the
  // storage transaction; one that is gone already needs no footprint.
  struct Case {
    int deleteResult;
    int rc;
    size_t stores;
    int aborts;
  };
  // A locked source gives its error back, stores nothing and aborts once. The result 2017 stands
  // for a source already gone: the walk goes on, both footprints are skipped, and the call returns
  // 0 without an abort.
  const Case cases[] = {{ERR_NX_OBJECT_LOCKED, ERR_NX_OBJECT_LOCKED, 0, 1}, {2017, 0, 0, 0}};
  for (const Case& c : cases) {
    base_.admin.deleteResult = c.deleteResult;
    // The stores and aborts of the earlier calls would add to these counts, so both start again
    // for each row. The list itself is used again unchanged.
    base_.manager.stored.clear();
    base_.txn.aborts = 0;
    EXPECT_EQ(bucket->FootPrint(list), c.rc);
    EXPECT_EQ(base_.manager.stored.size(), c.stores);
    EXPECT_EQ(base_.txn.aborts, c.aborts);
  }
  NxFootPrintList empty;
  EXPECT_EQ(bucket->FootPrint(empty), 0);
}

}  // namespace
}  // namespace nxtest
