// Record walks: the member range, the dispatch of each member kind to its
// handler, and records of another class version.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "inc/nxbufwalker.h"
#include "inc/nxerror.h"
#include "inc/nxrecordheader.h"
#include "nxcore/test/objlayout/transfer_fixture.h"

namespace {

using nxtest::Laid;

// Records the members it is handed and the handlers reached.
class Recorder : public NxBufferWalker {
 public:
  explicit Recorder(NxTypeMgr* types) : NxBufferWalker(types) {}
  // The overrides note a call first and delegate second, so the lists keep the order of entry: an
  // outer object stands before the members the base walk then goes into. The base handler's result
  // is returned unchanged, so recording alters neither the walk nor its errors.
  int HandleMember(NxBuffer* buffer, NxMember* member, int index) override {
    members.push_back(member->GetMemberName().StrGet());
    return NxBufferWalker::HandleMember(buffer, member, index);
  }
  int HandleBaseType(NxBuffer* buffer, char type, unsigned int count) override {
    calls.push_back("base " + std::to_string(static_cast<int>(type)) + "x" +
                    std::to_string(count));
    return NxBufferWalker::HandleBaseType(buffer, type, count);
  }
  int HandleNxObjectPtr(NxBuffer* buffer, NxMetaPersClass* cls, unsigned int count) override {
    calls.push_back("ptr x" + std::to_string(count));
    return NxBufferWalker::HandleNxObjectPtr(buffer, cls, count);
  }
  int HandleEmbeddedObject(NxBuffer* buffer, NxMetaClass* cls, unsigned int count) override {
    calls.push_back("embedded " + std::to_string(cls->GetDescId().classNumber) + "x" +
                    std::to_string(count));
    return NxBufferWalker::HandleEmbeddedObject(buffer, cls, count);
  }

  std::vector<std::string> members;
  std::vector<std::string> calls;
};

struct Data {
  i32 m[4] = {1, 2, 3, 4};
  void* ptr = nullptr;
  i16 pair[2] = {5, 6};
};

class BufferWalk : public ::testing::Test {
 protected:
  void SetUp() override {
    world_.handles.Bind(&target_, 300);
    target_.Lay({}, 0, 0);
    world_.handles.Bind(&cls_, 200, 3);
    // The last number of each row is the member's place in the record body. The four longs stand
    // at 4, 8, 12 and 16, the reference takes 20 to 33, and the array begins at 34.
    cls_.Lay({{nxtest::TypeMember("m0", NxLONG_T), offsetof(Data, m), 4},
              {nxtest::TypeMember("m1", NxLONG_T), offsetof(Data, m) + 4, 8},
              {nxtest::TypeMember("m2", NxLONG_T), offsetof(Data, m) + 8, 12},
              {nxtest::TypeMember("m3", NxLONG_T), offsetof(Data, m) + 12, 16},
              {nxtest::PointerMember("ptr", &target_), offsetof(Data, ptr), 20},
              {nxtest::ArrayMember("pair", NxSHORT_T, 2, 2), offsetof(Data, pair), 34}},
             0, 34);
    rec_ = world_.NewRecord(1);
    NxRecordHeader header;
    header.lval = 1;
    // Number and version repeat those bound to cls_ above. A walk with a description of another
    // version is refused.
    header.classNumber = 200;
    header.classVersion = 3;
    ASSERT_EQ(rec_->WriteHeader(header), 12);
    ASSERT_EQ(cls_.StoreBuffer(&data_, rec_.get(), 0), 0);
    // Writing moved the position, and the walk has to begin at the header again.
    rec_->SetPos(0);
  }

  nxtest::TransferWorld world_;
  Laid<NxMetaPersClass> target_;
  Laid<NxMetaPersClass> cls_;
  Data data_;
  std::unique_ptr<NxPersClassBuffer> rec_;
};

TEST_F(BufferWalk, AWholeRecordReachesEveryMemberKindsHandler) {
  Recorder walker(world_.types);
  EXPECT_EQ(walker(&cls_, rec_.get()), 0);
  // The record's own class arrives first, as one embedded object. The null pointer is dispatched
  // like a set one, and the two shorts come in a single call with count 2.
  EXPECT_EQ(walker.calls, (std::vector<std::string>{"embedded 200x1", "base 2x1", "base 2x1",
                                                    "base 2x1", "base 2x1", "ptr x1",
                                                    "base 1x2"}));
}

TEST_F(BufferWalk, ARangeVisitsOnlyItsMembers) {
  Recorder walker(world_.types);
  // The end is exclusive: members 2 and 3 are visited, and member 4, the pointer, is not.
  walker.SetRange(2, 4);
  EXPECT_EQ(walker(&cls_, rec_.get()), 0);
  EXPECT_EQ(walker.members, (std::vector<std::string>{"m2", "m3"}));
}

TEST_F(BufferWalk, ARecordOfAnotherClassVersionIsNotWalked) {
  // The same class under version 2: the record was written under 3.
  Laid<NxMetaPersClass> older;
  world_.handles.Bind(&older, 200, 2);
  older.Lay({}, 0, 0);
  Recorder walker(world_.types);
  EXPECT_EQ(walker(&older, rec_.get()), ERR_NX_ILLEGAL_PARAMETER);
  // The refusal comes before the first handler, even the one for the outer object.
  EXPECT_TRUE(walker.calls.empty());
}

TEST_F(BufferWalk, ACutRecordEndsTheWalkWithTheCorruptionCode) {
  // This leaves 39 bytes, 27 of them body. The reference begins at body offset 20, so 7 of its 14
  // bytes are there, and the longs in front of it are whole.
  rec_->SetDataLen(12 + 4 + 16 + 7);  // inside the pointer's reference
  Recorder walker(world_.types);
  EXPECT_EQ(walker(&cls_, rec_.get()), ERR_NX_BUFFER_CORRUPTED);
}

}  // namespace
