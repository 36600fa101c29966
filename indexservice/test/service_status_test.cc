// What the service tells about its indexes: status records by type, the
// member descriptors and their summary, names, counts seen by a
// transaction, checks, and a flush that must report a failed sync.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "inc/nxerror.h"
#include "inc/nxindexmp.h"
#include "indexservice/doz.h"
#include "indexservice/index_key.h"
#include "indexservice/test/service_fixture.h"
#include "storage/test/storage_test_util.h"

namespace service_test {
namespace {

// Asks a service with a small index file for its status records, key descriptions, counts and
// checks, and compares them with the indexes the tests made. The fixture's SetUp creates the data
// file, opens the session and makes one index over a single integer; tests add compound indexes or
// entries where they need them. Ask turns the raw record the service hands out into an owned one,
// and the tests cast it to the record type they expect. Services without a session stand beside
// the open one, to show which answers depend on a session and what is handed back on refusal.
std::unique_ptr<NxIndexMP> IntPath() { return std::make_unique<NxIndexTypeMP>(nullptr, NxLONG_T); }

// A record of the given type as the caller owns it.
struct Status {
  int rc = 0;
  std::unique_ptr<NxIndexStatus> record;
};

Status Ask(NxIndexService& service, const NxIndexSpec* spec, int type, NxIndexStatusRequest* request = nullptr) {
  NxIndexStatus* record = nullptr;
  Status out;
  // The type comes in as a plain int and is cast here, so that a test can also pass a number the
  // service must refuse, such as 8.
  out.rc = service.GetStatus(spec, static_cast<NxIndexStatus::Type>(type), record, request);
  // Takes ownership whatever the return code was. A refusal that still handed out a record is thus
  // noticed by the caller's null check and not leaked.
  out.record.reset(record);
  return out;
}

class ServiceStatus : public ::testing::Test {
 protected:
  // A fatal failure here keeps gtest from running the test body, so the tests may rely on the open
  // session and on member. This index is the only one in the file at first, hence the index count
  // of 1 expected below.
  void SetUp() override {
    ASSERT_EQ(world.CreateDataFile(), 0);
    ASSERT_EQ(world.OpenSession(1), 0);
    ASSERT_EQ(world.CreateMemberIndex("00100_member", member), 0);
  }
  // A compound index over n integer members.
  int CreateCompound(const std::string& name, int n, NxIndexSpec*& spec) {
    auto compound = std::make_unique<NxIndexCompoundMP>();
    for (int i = 0; i < n; ++i) {
      int rc = compound->AppendComponent(IntPath().release());
      if (rc != 0) return rc;
    }
    NxIndexOpenContext context;
    // The context holds a bare pointer to the key description. Moving the unique_ptr into
    // world.paths below does not move the object, so the pointer stays good for CreateIndex and
    // the description lives on with the world.
    context.keyDescription = compound.get();
    context.dataLength = 14;
    context.expectedSize = 11;
    world.paths.push_back(std::move(compound));
    int rc = world.service->CreateIndex(NxString(name.c_str()), &context, spec);
    // Positive codes count as success, so an index created with a warning is handed to the world
    // too.
    if (rc >= 0) world.specs.push_back(spec);
    return rc;
  }
  int Insert(NxIndexSpec* spec, i32 key, u64 datum) {
    Strings k({Key(key)}), d({Datum(datum)});
    return world.service->InsertData(spec, k.get(), d.get());
  }

  ConfigScope config;
  NxTempDir dir;
  // Declared after dir because it is built from dir's path. Members are destroyed in reverse
  // order, so the world goes before the directory it works in.
  ServiceWorld world{dir.path()};
  NxIndexSpec* member = nullptr;
};

TEST_F(ServiceStatus, TypesAnswerTheirRecordsOrRefuseWithNothingHandedOut) {
  NxBPlusTreeIndexService closed;  // no session
  NxIndexStatusRequest none;
  none.indexNumber = 99;  // beyond the file's indexes
  struct Case {
    const char* name;
    NxIndexService* service;
    int type;
    NxIndexStatusRequest* request;
    int expected;
    bool record;
  };
  // The rows fix the order of the checks. An unknown type is refused even without a session, so
  // the type is looked at first; type 6 without both session and request reports the closed
  // session, so the request comes after it. Type 3 needs no session at all, and a position past
  // the last index is no error for type 4.
  const Case cases[] = {
      {"type 8", world.service.get(), 8, nullptr, ERR_NX_INDEX_INVALID_STATUS_TYPE, false},
      {"type 8 without a session", &closed, 8, nullptr, ERR_NX_INDEX_INVALID_STATUS_TYPE, false},
      {"type 3", world.service.get(), 3, nullptr, 0, true},
      {"type 3 without a session", &closed, 3, nullptr, 0, true},
      {"type 4 past the indexes", world.service.get(), 4, &none, 0, true},
      {"type 4 without a session", &closed, 4, nullptr, ERR_NX_INDEX_SESSION_CLOSED, false},
      {"type 5 without a session", &closed, 5, nullptr, ERR_NX_INDEX_SESSION_CLOSED, false},
      {"type 6 without a request", world.service.get(), 6, nullptr, ERR_NX_ILLEGAL_USE, false},
      {"type 6 without a session", &closed, 6, nullptr, ERR_NX_INDEX_SESSION_CLOSED, false},
      {"type 7 without a request", world.service.get(), 7, nullptr, ERR_NX_ILLEGAL_USE, false},
      {"type 1 of no index", world.service.get(), 1, nullptr, ERR_NX_INDEX_SPEC_INVALID, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status s = Ask(*c.service, nullptr, c.type, c.request);
    EXPECT_EQ(s.rc, c.expected);
    EXPECT_EQ(s.record != nullptr, c.record);
  }

  Status fixed = Ask(closed, nullptr, 3);
  // The cast fails if the service built another record type than the one asked for. Type 3
  // describes no particular index, so it has limits but neither a whole key length nor member
  // lengths.
  auto* info = dynamic_cast<NxIndexInformation*>(fixed.record.get());
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->firstMemberTypeId, 100);
  EXPECT_EQ(info->maxKeyLength, 254);
  EXPECT_EQ(info->wholeKeyLength, 0);
  EXPECT_EQ(info->memberLengths, nullptr);

  Status past = Ask(*world.service, nullptr, 4, &none);
  auto* service = dynamic_cast<NxIndexServiceInformation*>(past.record.get());
  ASSERT_NE(service, nullptr);
  // The count is still right for a position without an index: 1 index, the asked position 99
  // handed back, and an empty name to show that nothing is there.
  EXPECT_EQ(service->indexCount, 1u);
  EXPECT_EQ(service->position, 99);
  EXPECT_STREQ(service->name.StrGet(), "");
}

TEST_F(ServiceStatus, TheServiceRecordNamesTheIndexAtADictionaryPosition) {
  NxIndexStatusRequest first;
  // Positions count from zero, so the fixture's only index is found at 0.
  first.indexNumber = 0;
  Status s = Ask(*world.service, nullptr, 4, &first);
  ASSERT_EQ(s.rc, 0);
  auto* service = dynamic_cast<NxIndexServiceInformation*>(s.record.get());
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(service->indexCount, 1u);
  EXPECT_STREQ(service->name.StrGet(), "00100_member");
  EXPECT_NE(service->indexId, 0);
  EXPECT_STREQ(world.service->GetIndexName(member).StrGet(), "00100_member");
  // A null index gives an empty name and no crash, so callers need not test for null before
  // asking.
  EXPECT_STREQ(world.service->GetIndexName(nullptr).StrGet(), "");

  Status file = Ask(*world.service, nullptr, 5);
  ASSERT_EQ(file.rc, 0);
  auto* index = dynamic_cast<NxIndexFileInformation*>(file.record.get());
  ASSERT_NE(index, nullptr);
  // The record carries the service's own file object and not a copy, so both pointers are the
  // same.
  EXPECT_EQ(index->file, world.service->GetDOZ()->GetDataFile());
}

TEST_F(ServiceStatus, ACompoundKeyIsSummedUpByItsMembers) {
  NxIndexSpec* three = nullptr;
  ASSERT_EQ(CreateCompound("00101_three", 3, three), 0);
  u16 first = 0, whole = 0, items = 0, members = 0;
  char typeId = 0;
  u16* lengths = nullptr;
  ASSERT_EQ(world.service->GetIndexInformation(three, first, whole, typeId, items, lengths, members), 0);
  // The lengths arrive as an array that the caller must release with delete[].
  std::unique_ptr<u16[]> owned(lengths);
  EXPECT_EQ(members, 3);
  ASSERT_NE(lengths, nullptr);
  EXPECT_EQ(std::vector<u16>(lengths, lengths + 3), (std::vector<u16>{4, 4, 4}));
  // Three integer members of 4 bytes each: 4 + 4 + 4 gives 12 for the whole key, while first holds
  // the first member's 4 alone.
  EXPECT_EQ(whole, 12);
  EXPECT_EQ(first, 4);
  EXPECT_EQ(typeId, NxLONG_T);
  EXPECT_EQ(items, 1);

  // Types 1 and 2 hand the lengths over; type 0 keeps only the figures.
  Status index = Ask(*world.service, three, 1);
  ASSERT_EQ(index.rc, 0);
  auto* info = dynamic_cast<NxIndexInformation*>(index.record.get());
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->memberCount, 3);
  ASSERT_NE(info->memberLengths, nullptr);
  EXPECT_EQ(info->memberLengths[2], 4);
  Status filter = Ask(*world.service, three, 0);
  ASSERT_EQ(filter.rc, 0);
  auto* figures = dynamic_cast<NxIndexFilterData*>(filter.record.get());
  ASSERT_NE(figures, nullptr);
  EXPECT_EQ(figures->wholeKeyLength, 12);
  // The whole length of 12 is still that of all three members, though the record tells neither
  // their number nor their lengths.
  EXPECT_EQ(figures->memberCount, 0);
  EXPECT_EQ(figures->memberLengths, nullptr);

  // A single member has no member array.
  ASSERT_EQ(world.service->GetIndexInformation(member, first, whole, typeId, items, lengths, members), 0);
  EXPECT_EQ(members, 0);
  // The variable still pointed to the array of the first call, which owned releases. The service
  // must overwrite it with null, or a caller would free the same array twice.
  EXPECT_EQ(lengths, nullptr);
  EXPECT_EQ(whole, 4);
}

TEST_F(ServiceStatus, MemberDescriptorsBeyondFiveAreReadAgainInFull) {
  NxIndexSpec* six = nullptr;
  ASSERT_EQ(CreateCompound("00102_six", 6, six), 0);
  u16 count = 0;
  // A null array on entry asks the service to allocate one of the right size, which then belongs
  // to the caller.
  membdsc_t* descriptors = nullptr;
  ASSERT_EQ(world.service->GetMemberDescs(six, count, descriptors), 0);
  std::unique_ptr<membdsc_t[]> owned(descriptors);
  // Six members and the group header before them make 7 descriptors. The header's flags hold the
  // same 7, so that number includes the header itself.
  ASSERT_EQ(count, 7);
  EXPECT_TRUE(descriptors[0].IsGroupHeader());
  EXPECT_EQ(descriptors[0].flags, 7);
  for (u16 i = 1; i < count; ++i) EXPECT_EQ(descriptors[i].typeId, NxLONG_T) << i;

  // A caller's short array is filled as far as it goes and stays its own.
  membdsc_t mine[2] = {};
  // The service may change the pointer it is given, so the array is passed through a separate
  // variable that can be compared with mine afterwards.
  membdsc_t* given = mine;
  count = 2;
  // Too little room is told by a positive code and not by an error. Of the 7 descriptors the first
  // two fit: the header in mine[0] and the first member in mine[1].
  EXPECT_EQ(world.service->GetMemberDescs(six, count, given), 1002);
  EXPECT_EQ(given, mine);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(mine[1].typeId, NxLONG_T);

  // Without a session nothing is handed out.
  NxBPlusTreeIndexService closed;
  count = 3;
  given = mine;
  EXPECT_EQ(closed.GetMemberDescs(six, count, given), ERR_NX_INDEX_SESSION_CLOSED);
  // On refusal even a caller's own array pointer is cleared, together with the count. A caller who
  // allocated the array must keep a second pointer to it, as mine does here.
  EXPECT_EQ(given, nullptr);
  EXPECT_EQ(count, 0);
}

TEST_F(ServiceStatus, TheCountIsTheOneTheCurrentTransactionSees) {
  // No resource is current yet, so these ten entries are outside any transaction and form the
  // count that everyone sees.
  for (i32 n = 1; n <= 10; ++n) ASSERT_EQ(Insert(member, n, static_cast<u64>(n)), 0);
  TestResource mine(&world.base), other(&world.base);
  mine.SetLevel(1);
  mine.SetShadow(1);
  other.SetLevel(1);
  other.SetShadow(1);
  world.base.current = &mine;
  ASSERT_EQ(Insert(member, 11, 11), 0);
  ASSERT_EQ(Insert(member, 12, 12), 0);
  EXPECT_EQ(world.service->GetNum(member), 12);
  // The two open inserts of mine show only in its own count of 12. Another transaction and a
  // caller without one both still get 10.
  world.base.current = &other;
  EXPECT_EQ(world.service->GetNum(member), 10);
  world.base.current = nullptr;
  EXPECT_EQ(world.service->GetNum(member), 10);
  // The resource is a local of this test, so what the service keeps for it is dropped before it
  // goes out of scope.
  ASSERT_EQ(world.service->DeleteTransaction(&mine), 0);
}

TEST_F(ServiceStatus, ACheckRecordCarriesTheCheckResult) {
  // The remainder makes four keys, 0 to 3, with five different data each, so the checks also run
  // over entries that share a key.
  for (i32 n = 1; n <= 20; ++n) ASSERT_EQ(Insert(member, n % 4, static_cast<u64>(n)), 0);
  // Each index by the number the service information reports for it.
  Status information = Ask(*world.service, nullptr, 4, nullptr);
  ASSERT_EQ(information.rc, 0);
  const u32 count = static_cast<NxIndexServiceInformation*>(information.record.get())->indexCount;
  ASSERT_GE(count, 1u);
  NxIndexStatusRequest request;
  for (u32 position = 0; position < count; ++position) {
    request.indexNumber = static_cast<i32>(position);
    Status index = Ask(*world.service, nullptr, 4, &request);
    ASSERT_EQ(index.rc, 0);
    // The request's number changes its meaning here: type 4 reads it as a position, the checks of
    // types 6 and 7 as the index's id. It is set back to a position at the start of each round.
    request.indexNumber = static_cast<NxIndexServiceInformation*>(index.record.get())->indexId;
    for (int type : {6, 7}) {
      SCOPED_TRACE(type);
      Status s = Ask(*world.service, nullptr, type, &request);
      ASSERT_EQ(s.rc, 0);
      auto* check = dynamic_cast<NxIndexCheckResult*>(s.record.get());
      ASSERT_NE(check, nullptr);
      EXPECT_EQ(check->kind, NxIndexStatus::kCheckResult);
      // Positive results are accepted, so a check may end with a warning.
      EXPECT_GE(check->result, 0);
    }
  }
  // A number that no open index has: the failure is in the record.
  request.indexNumber = 40;
  Status s = Ask(*world.service, nullptr, 6, &request);
  // The call itself succeeds, so a caller must read the record's result as well as the return code
  // to learn that the check failed.
  ASSERT_EQ(s.rc, 0);
  auto* check = dynamic_cast<NxIndexCheckResult*>(s.record.get());
  ASSERT_NE(check, nullptr);
  EXPECT_EQ(check->result, ERR_NX_INDEX_NOT_OPEN);
  int rc = 0;
  // The checks only read: the index still has its 20 entries.
  EXPECT_EQ(world.Entries(member, rc).size(), 20u);
  EXPECT_EQ(rc, 0);
}

// The flush writes the file's buffers by closing and reopening its
// descriptor; an index file that vanished behind the service's back
// cannot be reopened, and the caller must hear of it.
TEST_F(ServiceStatus, AFlushThatCannotReachTheFileIsReported) {
  ASSERT_EQ(Insert(member, 1, 1), 0);
  EXPECT_EQ(world.service->Flush(), 0);
  const std::string file = dir.path() + "/objects.idx", away = dir.path() + "/moved.idx";
  ASSERT_EQ(std::rename(file.c_str(), away.c_str()), 0);
  EXPECT_LT(world.service->Flush(), 0);
  ASSERT_EQ(std::rename(away.c_str(), file.c_str()), 0);
  // The failed flush did not end the session. With the file back under its name, the same service
  // can flush again.
  EXPECT_EQ(world.service->Flush(), 0);
  NxBPlusTreeIndexService closed;
  EXPECT_EQ(closed.Flush(), ERR_NX_INDEX_SESSION_CLOSED);
}

}  // namespace
}  // namespace service_test
