// A collection operation's references and per-entry results in a job's
// payload, on a real local base: skipped entries do not travel, results
// land only on the entries sent, and a reply that does not match the
// request changes no entry.
#include <gtest/gtest.h>

#include "clientserver/test/job_test_support.h"
#include "inc/nxerror.h"
#include "nxcore/inc/nxrefcoll.h"
#include "nxcore/inc/nxshellop.h"
#include "nxcore/test/dbapi/object_fixture.h"

namespace {

// Carries references from a client collection to a server collection through a job's payload and
// brings the results back, checking which entries travel and which ones change. The request is
// read into an empty server collection, worked on there by hand, and answered through a second job
// pair that the same client collection reads. Positions on the two sides can differ, because
// entries that already carry an error code stay behind. The indexed form is written only after the
// collection has been indexed.
NxRef RefOf(u32 low) {
  NxRef ref;
  ref.oid.L = low;
  ref.clid = NxClassId(nxtest::kAppItemClass, 0);
  return ref;
}

// Per-entry data: a request value out, a result value back.
class EntryData : public _NxExecutableReferenceData {
 public:
  // The side decides which value goes out: a client writes its request, a server its result.
  // StreamR picks the opposite pair, so what one side writes lands in the same field on the other.
  int StreamW(NxJobAdapter& job, int serverSide) override {
    return job.PutData(serverSide != 0 ? &result : &request, NxU4B_T, 1);
  }
  int StreamR(NxJobAdapter& job, int serverSide) override {
    return job.GetData(serverSide != 0 ? &request : &result, NxU4B_T, 1);
  }
  // Must agree with StreamW, which writes a single four-byte value.
  u32 GetSpaceRequired() override { return 4; }
  u32 request = 0;
  u32 result = 0;
};

// The operation executes nothing; MakeData is the part that counts. The tests set no data on a
// server collection by hand, so the EntryData found there after a read comes from here.
class CollectionOperation : public NxShellOperation {
 public:
  NxShellOperation* Clone(u16) override { return nullptr; }
  u32 OpCode() override { return 1; }
  const char* OpName() override { return "test"; }
  int Execute(NxServerAdminShell*, NxDatabaseShell*) override { return 0; }
  _NxExecutableReferenceData* MakeData() override { return new EntryData(); }
};

// The cast is unchecked: entry i must exist and hold an EntryData.
EntryData* DataOf(_NxExecutableCollection& c, u32 i) {
  return static_cast<EntryData*>(c.GetExecElement(i)->GetData());
}

class JobCollections : public nxtest::ObjectWorld {
 protected:
  // Entries 1..4; entry 2 failed before, entry 3 is to be skipped.
  void FillClient(_NxExecutableCollection& c) {
    for (u32 i = 1; i <= 4; ++i) {
      _NxReference* added = nullptr;
      // ASSERT_EQ leaves the function with a plain return, so this helper has to return void. Add
      // hands the stored reference back through `added`, which is where the data has to be
      // attached.
      ASSERT_EQ(0, c.Add(RefOf(i), &added));
      auto* data = new EntryData();
      data->request = 10 + i;
      static_cast<_NxExecutableReference*>(added)->SetData(data);
    }
    // Positions count from zero, so entry 2 is at position 1. References 1 and 4 are left without
    // an error code, with request values 11 and 14.
    c.GetExecElement(1)->SetErrCode(-5);
    c.GetExecElement(2)->SetErrCode(WRN_NX_SKIP_THIS);
  }
  CollectionOperation op_;
};

TEST_F(JobCollections, OnlyEntriesThatDidNotFailTravelAndTheirResultsComeBack) {
  _NxExecutableCollection client(&base_, nullptr);
  ASSERT_EQ(0, client.GetCtrErr());
  FillClient(client);
  JobPair request(0x1103);
  ASSERT_EQ(0, request.W().PutDataReferenceCollection(&client, &op_));
  // Two references of 14 bytes, each with its request value.
  EXPECT_EQ(4u + 2 * (14 + 4), request.WJob().BodyLength());

  _NxExecutableCollection server(&base_, nullptr);
  ASSERT_EQ(0, request.R().GetDataReferenceCollection(&server, &op_));
  // Server position 0 answers client position 0, but server position 1 answers client position 3,
  // because the two entries between them stayed behind.
  ASSERT_EQ(2u, server.GetCount());
  EXPECT_EQ(11u, DataOf(server, 0)->request);
  EXPECT_EQ(14u, DataOf(server, 1)->request);
  DataOf(server, 0)->result = 100;
  server.GetExecElement(1)->SetErrCode(-7);

  JobPair reply(0x1103);
  ASSERT_EQ(0, reply.W().PutDataCollectionResult(&server, &op_));
  // The reader has to pass over the same entries the request left out. Matching by bare position
  // would put the second result, -7, on client position 1 and overwrite its -5.
  ASSERT_EQ(0, reply.R().GetDataCollectionResult(&client, &op_));
  EXPECT_EQ(0, client.GetExecElement(0)->GetErrCode());
  EXPECT_EQ(100u, DataOf(client, 0)->result);
  EXPECT_EQ(-5, client.GetExecElement(1)->GetErrCode());
  EXPECT_EQ(WRN_NX_SKIP_THIS, client.GetExecElement(2)->GetErrCode());
  EXPECT_EQ(-7, client.GetExecElement(3)->GetErrCode());
  EXPECT_EQ(0u, DataOf(client, 3)->result);  // no result part after a failure
}

TEST_F(JobCollections, ACollectionWhoseEveryEntryFailedSendsCountZero) {
  _NxExecutableCollection client(&base_, nullptr);
  // These entries get no data, which is enough here because both carry an error code before the
  // request is written.
  ASSERT_EQ(0, client.Add(RefOf(1)));
  ASSERT_EQ(0, client.Add(RefOf(2)));
  client.GetExecElement(0)->SetErrCode(-1);
  client.GetExecElement(1)->SetErrCode(WRN_NX_SKIP_THIS);
  JobPair request(0x1103);
  ASSERT_EQ(0, request.W().PutDataReferenceCollection(&client, &op_));
  EXPECT_EQ((Bytes{0, 0, 0, 0}), request.Body());
}

TEST_F(JobCollections, AResultCountThatDoesNotMatchChangesNoEntry) {
  _NxExecutableCollection client(&base_, nullptr);
  FillClient(client);
  // The client would have sent two entries, so one result is too few and three are too many. The
  // same collection serves all three rounds, which works only as long as a refused reply leaves it
  // as it was.
  for (u32 results : {1u, 3u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(results);
    JobPair reply(0x1103);
    Bytes body = {static_cast<u8>(results), static_cast<u8>(results >> 8),
                  static_cast<u8>(results >> 16), static_cast<u8>(results >> 24)};
    // The 24 bytes behind the count start with -7 in little-endian order. A reader that stored
    // results before comparing the counts would leave an error code on position 0, where zero is
    // expected.
    for (int i = 0; i < 3; ++i) body.insert(body.end(), {0xF9, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0});
    const int rc = reply.ReaderOf(body).GetDataCollectionResult(&client, &op_);
    // Either code will do, since a count such as 0xFFFFFFFF both differs from the request and
    // exceeds what the body can hold.
    EXPECT_TRUE(rc == ERR_NXC_PROTOCOL || rc == ERR_NXC_DATA_LOST) << rc;
    EXPECT_EQ(0, client.GetExecElement(0)->GetErrCode());
    EXPECT_EQ(0, client.GetExecElement(3)->GetErrCode());
    EXPECT_EQ(0u, DataOf(client, 0)->result);
  }
}

TEST_F(JobCollections, IndexedResultsLandByReferenceAndAStrangerChangesNothing) {
  _NxIndexedExecutableCollection client(&base_, nullptr);
  for (u32 i : {7u, 8u}) {
    _NxReference* added = nullptr;
    ASSERT_EQ(0, client.Add(RefOf(i), &added));
    auto* data = new EntryData();
    data->request = i;
    static_cast<_NxExecutableReference*>(added)->SetData(data);
  }
  // Success is any value from zero up, unlike the calls that are compared with zero.
  ASSERT_GE(client.ReIndex(1), 0);
  JobPair request(0x1103);
  ASSERT_EQ(0, request.W().PutDataIndexedCollection(&client, &op_));
  _NxIndexedExecutableCollection server(&base_, nullptr);
  ASSERT_EQ(0, request.R().GetDataIndexedCollection(&server, &op_));
  ASSERT_EQ(2u, server.GetNumEntries());
  // Each result is derived from its own request, 7 giving 700 and 8 giving 800, so results landing
  // on the wrong entry would show.
  for (u32 i = 0; i < 2; ++i) DataOf(server, i)->result = DataOf(server, i)->request * 100;

  JobPair reply(0x1103);
  ASSERT_EQ(0, reply.W().PutDataIndexedCollectionResult(&server, &op_));
  const Bytes good = reply.Body();
  ASSERT_EQ(0, reply.R().GetDataIndexedCollectionResult(&client, &op_));
  EXPECT_EQ(700u, DataOf(client, 0)->result);
  EXPECT_EQ(800u, DataOf(client, 1)->result);

  // A reply naming an entry the client never sent, and one whose count
  // does not match: no entry changes.
  _NxIndexedExecutableCollection fresh(&base_, nullptr);
  // The first client already holds 700 and 800, so the refusals are checked on a new collection
  // with the same references and with results still zero.
  for (u32 i : {7u, 8u}) {
    _NxReference* added = nullptr;
    ASSERT_EQ(0, fresh.Add(RefOf(i), &added));
    static_cast<_NxExecutableReference*>(added)->SetData(new EntryData());
  }
  ASSERT_GE(fresh.ReIndex(1), 0);
  // A server collection whose second reference the client never sent.
  _NxIndexedExecutableCollection other(&base_, nullptr);
  // The count of two agrees with the request and reference 7 is known, so only reference 99 gives
  // cause for refusal.
  for (u32 i : {7u, 99u}) {
    _NxReference* added = nullptr;
    ASSERT_EQ(0, other.Add(RefOf(i), &added));
    static_cast<_NxExecutableReference*>(added)->SetData(new EntryData());
  }
  ASSERT_GE(other.ReIndex(1), 0);
  JobPair strangerReply(0x1103);
  ASSERT_EQ(0, strangerReply.W().PutDataIndexedCollectionResult(&other, &op_));
  const Bytes stranger = strangerReply.Body();
  Bytes miscounted = good;
  // Lowers the leading count from two to one through its low byte, while both results stay in the
  // body.
  miscounted[0] = 1;
  // The cast gives both list elements the type const Bytes*; without it the loop's element type
  // could not be deduced.
  for (const Bytes* body : {&stranger, static_cast<const Bytes*>(&miscounted)}) {
    JobPair bad(0x1103);
    EXPECT_EQ(ERR_NXC_PROTOCOL, bad.ReaderOf(*body).GetDataIndexedCollectionResult(&fresh, &op_));
    for (u32 i = 0; i < 2; ++i) {
      EXPECT_EQ(0u, DataOf(fresh, i)->result);
      EXPECT_EQ(0, fresh.GetExecElement(i)->GetErrCode());
    }
  }
}

}  // namespace
