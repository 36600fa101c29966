// The remote bucket proxy against the scripted fake server: when it
// registers, what it sends, and that answers larger than what was asked
// are refused without writing past the caller's buffer or array.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "clientserver/client_requests.h"
#include "clientserver/comm_client.h"
#include "clientserver/remote_admin.h"
#include "clientserver/ref_query_list.h"
#include "clientserver/remote_bucket.h"
#include "clientserver/service_codes.h"
#include "clientserver/test/fake_server.h"
#include "clientserver/test/main_server_test_support.h"
#include "clientserver/test/served_kernel.h"
#include "inc/nxbase.h"
#include "inc/nxerror.h"
#include "inc/nxgenqry.h"
#include "inc/nxlock.h"
#include "inc/nxquery.h"
#include "inc/nxwatch.h"
#include "inc/tools/nxvarray.h"
#include "inc/nxsearch.h"

namespace {

using nxtest::FakeServer;

constexpr u16 kV = 0x1103;
constexpr u64 kAdminId = 7;
constexpr u64 kBucketId = 9;
constexpr u64 kCursorId = 0x1234567890ull;
constexpr u8 kGuard = 0xA5;

NxRef RefOf(u32 low) {
  NxRef ref;
  ref.oid.B = 0;
  ref.oid.H = 0;
  ref.oid.L = low;
  ref.clid.classNumber = 3;
  return ref;
}

class ProxyBase : public NxBase {
 public:
  const NxString& GetPhysicalServer() const override { return server; }
  const NxString& GetServer() const override { return server; }
  void Install(NxAdmin* admin) { admin_ = admin; }
  NxString server{"nxserver"};
};

// How the fake server answers the bucket's requests.
struct Answers {
  int createAnswer = 0;
  u32 seekRdSize = 0;    // the data size SeekRd answers
  i16 batchCount = 0;    // the reference count SeekGet and SearchGet answer
  u32 lookupCount = 0;   // the result count Lookup answers
  u16 dropOn = 0;        // the request on which the connection is dropped
  // Queries: the references a query answers, and how many it announces
  // (more than it sends when larger).
  u32 queryResults = 0;
  u32 queryAnnounced = 0;
  // A reference query's answer: a flag byte per element (a moved one
  // followed by RefOf(900 + its position)), and how many it announces.
  std::vector<u8> refFlags;
  u32 refAnnounced = 0;
  // What the server read of query requests: the ids of the chain's
  // queries, and the number of input references of a sub-query.
  std::shared_ptr<std::vector<u32>> queryIds = std::make_shared<std::vector<u32>>();
  std::shared_ptr<u32> inputCount = std::make_shared<u32>(0);
};

// The query chain of a request, its ids noted.
int ReadChain(NxNixoComJob* request, std::vector<u32>& ids) {
  for (int guard = 0; guard < 16; ++guard) {
    NxGenericQuery* query = nullptr;
    const int rc = request->GetDataQry(nullptr, NxClassId(3, 0), query);
    if (rc == ERR_NX_RANGE) return 0;
    if (rc < 0) return rc;
    ids.push_back(query->GetQueryId());
    delete query;
  }
  return ERR_NX_QUEUE;
}

FakeServer::Script BucketServer(const Answers& answers) {
  return [answers](FakeServer& server, NxNixoComJob* request) {
    if (answers.dropOn != 0 && request->Job()->ServiceCode() == answers.dropOn) {
      server.CloseConnection();
      return;
    }
    switch (request->Job()->ServiceCode()) {
      case NxSC_CONNECT:
        (void)server.AnswerLogin(request, FakeServer::Partner(kV));
        return;
      case NxSC_REGISTERING:
        (void)server.Answer(0, [](NxNixoComJob* job) {
          u64 id = kBucketId;
          return job->PutData(&id, NxU8B_T, 1);
        });
        return;
      case NxSC_CRUCREATE:
        (void)server.Answer(answers.createAnswer, [&](NxNixoComJob* job) {
          u64 id = answers.createAnswer == 0 ? kCursorId : 0;
          return job->PutData(&id, NxU8B_T, 1);
        });
        return;
      case NxSC_GET_NUM:
        (void)server.Answer(0, [](NxNixoComJob* job) {
          u32 count = 10000;
          return job->PutData(&count, NxU4B_T, 1);
        });
        return;
      case NxSC_SEEK_RD:
        (void)server.Answer(0, [&](NxNixoComJob* job) {
          NxRef ref = RefOf(5);
          u32 size = answers.seekRdSize;
          std::vector<u8> bytes(size, 0x11);
          int rc = job->PutData(&ref, NxREF_T, 1);
          if (rc == 0) rc = job->PutData(&size, NxU4B_T, 1);
          if (rc == 0 && size != 0) rc = job->PutData(bytes.data(), size);
          return rc;
        });
        return;
      case NxSC_SEEK_GET:
      case NxSC_SEARCH_GET:
        (void)server.Answer(0, [&](NxNixoComJob* job) {
          i16 count = answers.batchCount;
          int rc = job->PutData(&count, Nx2B_T, 1);
          for (i16 i = 0; rc == 0 && i < count; ++i) {
            NxRef ref = RefOf(static_cast<u32>(100 + i));
            rc = job->PutData(&ref, NxREF_T, 1);
          }
          return rc;
        });
        return;
      case NxSC_LOOKUP:
        (void)server.Answer(0, [&](NxNixoComJob* job) {
          u32 count = answers.lookupCount;
          int rc = job->PutData(&count, NxU4B_T, 1);
          for (u32 i = 0; rc == 0 && i < count; ++i) {
            NxRef ref = RefOf(200 + i);
            rc = job->PutData(&ref, NxREF_T, 1);
          }
          return rc;
        });
        return;
      case NxSC_QUERY:
      case NxSC_SUB_QUERY: {
        NxFieldReader io(request);
        NxClassId first, second;
        u32 rate = 0;
        NxLockSpec lockValue;
        NxWatchSpec watchValue;
        NxLockSpec* lock = &lockValue;
        NxWatchSpec* watch = &watchValue;
        if (request->Job()->ServiceCode() == NxSC_QUERY) {
          u64 cursor = 0;
          io.Value(&cursor, NxU8B_T);
        }
        io.Value(&first, NxCLID_T);
        io.Value(&second, NxCLID_T);
        io.U32(rate);
        if (io.rc == 0) io.rc = request->GetData(lock, watch);
        if (io.rc == 0 && request->Job()->ServiceCode() == NxSC_SUB_QUERY) {
          io.U32(*answers.inputCount);
          for (u32 i = 0; io.rc == 0 && i < *answers.inputCount; ++i) {
            NxRef ref;
            io.Ref(ref);
          }
        }
        if (io.rc == 0) io.rc = ReadChain(request, *answers.queryIds);
        (void)server.Answer(io.rc, [&](NxNixoComJob* job) {
          u32 announced = std::max(answers.queryAnnounced, answers.queryResults);
          int rc = job->PutData(&announced, NxU4B_T, 1);
          for (u32 i = 0; rc == 0 && i < answers.queryResults; ++i) {
            NxRef ref = RefOf(300 + i);
            rc = job->PutData(&ref, NxREF_T, 1);
          }
          return rc;
        });
        return;
      }
      case NxSC_SUB_REF_QUERY:
        (void)server.Answer(0, [&](NxNixoComJob* job) {
          u32 announced =
              std::max(answers.refAnnounced, static_cast<u32>(answers.refFlags.size()));
          int rc = job->PutData(&announced, NxU4B_T, 1);
          for (size_t i = 0; rc == 0 && i < answers.refFlags.size(); ++i) {
            const u8 flags = answers.refFlags[i];
            rc = job->PutData(&flags, NxU1B_T, 1);
            NxRef moved = RefOf(900 + static_cast<u32>(i));
            if (rc == 0 && (flags & nxrefquery::kMoved) != 0) {
              rc = job->PutData(&moved, NxREF_T, 1);
            }
          }
          return rc;
        });
        return;
      default:
        (void)server.Answer(0);
    }
  };
}

class RemoteBucketFake : public ::testing::Test {
 protected:
  void Start(const Answers& answers = Answers()) {
    fake_ = std::make_unique<FakeServer>(BucketServer(answers));
    client_ = std::make_unique<NxCommClient>(&base_);
    NxString name("bucket test");
    std::string host = "127.0.0.1", service = fake_->port, protocol = "tcp";
    ASSERT_EQ(0, client_->Connect(name, host.data(), service.data(), protocol.data(), 20, 0));
    admin_ = std::make_unique<NxRemoteAdmin>(&base_, 2, client_.get());
    admin_->SetClRegId(kAdminId);
    base_.Install(admin_.get());
    bucket_ = std::make_unique<NxRemoteBucket>(nullptr, &base_, client_.get());
  }
  void TearDown() override {
    bucket_.reset();
    base_.Install(nullptr);
  }
  // Everything Start made, gone, so that the next Start begins afresh.
  void Stop() {
    TearDown();
    admin_.reset();
    client_.reset();
    fake_.reset();
  }
  size_t Count(u16 code) {
    size_t n = 0;
    for (u16 seen : fake_->SeenCodes()) n += seen == code ? 1 : 0;
    return n;
  }
  // A cursor with the server's id, as CreatePositionSpec makes it.
  std::unique_ptr<NxRemoteBucketCru> Cursor() {
    auto cursor = std::make_unique<NxRemoteBucketCru>(&base_);
    cursor->SetClRegId(kCursorId);
    return cursor;
  }

  nxtest::ServedKernel kernel_;
  nxtest::TransportRunning transport_;
  nxtest::PlainTransport plain_;
  ProxyBase base_;
  std::unique_ptr<FakeServer> fake_;
  std::unique_ptr<NxCommClient> client_;
  std::unique_ptr<NxRemoteAdmin> admin_;
  std::unique_ptr<NxRemoteBucket> bucket_;
};

// The first request registers the proxy, the second does not; after
// ReSetClRegId the next one registers again. Each request is addressed
// to the id the server answered.
TEST_F(RemoteBucketFake, TheProxyRegistersOnItsFirstRequestAndAgainAfterAReset) {
  Start();
  int error = 1;
  EXPECT_EQ(10000, bucket_->GetNum(nullptr, &error, -2));
  EXPECT_EQ(0, error);
  EXPECT_EQ(1u, Count(NxSC_REGISTERING));
  EXPECT_EQ(kBucketId, bucket_->GetClRegId());
  EXPECT_EQ(10000, bucket_->GetNum(nullptr, &error, -2));
  EXPECT_EQ(1u, Count(NxSC_REGISTERING)) << "the id is kept";
  bucket_->ReSetClRegId();
  EXPECT_EQ(10000, bucket_->GetNum(nullptr, &error, -2));
  EXPECT_EQ(2u, Count(NxSC_REGISTERING));
  for (const nxtest::SeenRequest& seen : fake_->Seen()) {
    if (seen.code == NxSC_GET_NUM) {
      EXPECT_EQ(NxSERVICE_BUCKET, seen.classRegistrationId);
    }
  }
}

// A cursor refused by the server is no cursor; one made carries the
// server's id; a cursor without an id is deleted without a request.
TEST_F(RemoteBucketFake, CursorsAreMadeOnlyWhenTheServerMadeOne) {
  Answers dirty;
  dirty.createAnswer = ERR_NX_DATABASE_DIRTY;
  Start(dirty);
  int error = 0;
  EXPECT_EQ(nullptr, bucket_->CreatePositionSpec(nullptr, &error, 0));
  EXPECT_EQ(ERR_NX_DATABASE_DIRTY, error);

  auto* unnamed = new NxRemoteBucketCru(&base_);
  const size_t before = fake_->Seen().size();
  EXPECT_EQ(0, bucket_->DeletePositionSpec(unnamed));
  EXPECT_EQ(before, fake_->Seen().size()) << "nothing sent for a cursor without id";

  NxRef ref;
  EXPECT_EQ(ERR_NX_RANGE,
            bucket_->SeekRd(nullptr, 0, static_cast<NxSeekMode>(0), ref, nullptr, nullptr, 0,
                            NxSORT_FORWARD));
  EXPECT_EQ(before, fake_->Seen().size());
}

TEST_F(RemoteBucketFake, ACursorIsMadeWithTheServersId) {
  Start();
  int error = 1;
  NxPositionSpec* spec = bucket_->CreatePositionSpec(nullptr, &error, -2);
  ASSERT_NE(nullptr, spec);
  EXPECT_EQ(0, error);
  ASSERT_NE(nullptr, spec->cast2NxRemoteBucketCru());
  EXPECT_EQ(kCursorId, spec->GetClRegId());
  EXPECT_EQ(0, bucket_->DeletePositionSpec(spec));
  EXPECT_EQ(1u, Count(NxSC_CRUDELETE));
}

// Answers of more bytes or references than the caller offered room for are
// refused, and the guard bytes around the caller's buffer and arrays stay.
struct Oversized {
  const char* what;
  Answers answers;
};

TEST_F(RemoteBucketFake, AnswersLargerThanWhatWasAskedAreRefusedAndNothingIsWrittenPastIt) {
  const std::vector<Oversized> rows = {
      {"SeekRd answers 20 bytes for 8", [] { Answers a; a.seekRdSize = 20; return a; }()},
      {"SeekGet answers 5 references for 3", [] { Answers a; a.batchCount = 5; return a; }()},
      {"SearchGet answers 5 references for 3", [] { Answers a; a.batchCount = 5; return a; }()},
      {"Lookup answers 4 results for 2", [] { Answers a; a.lookupCount = 4; return a; }()},
  };
  for (size_t row = 0; row < rows.size(); ++row) {
    SCOPED_TRACE(rows[row].what);
    Start(rows[row].answers);
    auto cursor = Cursor();
    // The caller's room, with guards on both sides.
    std::vector<u8> buffer(8 + 2 * 16, kGuard);
    std::vector<NxRef> refs(3 + 2, RefOf(0xDEAD));
    NxRef* inner = refs.data() + 1;
    int rc = 0;
    if (row == 0) {
      u32 size = 8;
      NxRef ref;
      rc = bucket_->SeekRd(cursor.get(), 0, static_cast<NxSeekMode>(0), ref, &size,
                           buffer.data() + 16, 0, NxSORT_FORWARD);
      EXPECT_EQ(8u, size) << "the offered size stays";
    } else if (row == 1) {
      short number = 3;
      rc = bucket_->SeekGet(nullptr, cursor.get(), 0, static_cast<NxSeekMode>(0), NxSORT_FORWARD,
                            number, inner, nullptr, nullptr, nullptr, nullptr, nullptr);
      EXPECT_EQ(0, number);
    } else if (row == 2) {
      short number = 3;
      rc = bucket_->SearchGet(nullptr, cursor.get(), 1, nullptr, 0, number, 8, 0, inner, nullptr,
                              nullptr, nullptr);
      EXPECT_EQ(0, number);
    } else {
      std::vector<NxSearchCriteria> criteria(2);
      refs.assign(2 + 2, RefOf(0xDEAD));
      inner = refs.data() + 1;
      rc = bucket_->Lookup(cursor.get(), 1, criteria.data(), 2, 8, inner);
    }
    EXPECT_EQ(ERR_NXC_DATA_LOST, rc);
    for (u8 byte : buffer) ASSERT_EQ(kGuard, byte);
    EXPECT_EQ(0xDEADu, refs.front().oid.L);
    EXPECT_EQ(0xDEADu, refs.back().oid.L);
    for (const NxRef& ref : refs) EXPECT_EQ(0xDEADu, ref.oid.L) << "nothing written at all";
    // The connection serves the next request.
    int error = 1;
    EXPECT_EQ(10000, bucket_->GetNum(nullptr, &error, -2));
    EXPECT_EQ(0, error);
    Stop();
  }
}

// A connection that breaks while a batch or a read is asked fails the
// request without a byte written to the caller's room, and the requests
// after it fail rather than wait.
TEST_F(RemoteBucketFake, AConnectionLostInARequestFailsItAndWritesNothing) {
  for (const u16 code : {NxSC_SEEK_GET, NxSC_SEEK_RD}) {
    SCOPED_TRACE(code);
    Answers dropping;
    dropping.batchCount = 3;
    dropping.seekRdSize = 8;
    dropping.dropOn = code;
    Start(dropping);
    auto cursor = Cursor();
    std::vector<NxRef> refs(3, RefOf(0xDEAD));
    std::vector<u8> buffer(8, kGuard);
    int rc = 0;
    if (code == NxSC_SEEK_GET) {
      short number = 3;
      rc = bucket_->SeekGet(nullptr, cursor.get(), 0, static_cast<NxSeekMode>(0), NxSORT_FORWARD,
                            number, refs.data(), nullptr, nullptr, nullptr, nullptr, nullptr);
      EXPECT_EQ(0, number);
    } else {
      u32 size = 8;
      NxRef ref;
      rc = bucket_->SeekRd(cursor.get(), 0, static_cast<NxSeekMode>(0), ref, &size,
                           buffer.data(), 0, NxSORT_FORWARD);
    }
    EXPECT_GT(0, rc);
    for (const NxRef& ref : refs) EXPECT_EQ(0xDEADu, ref.oid.L);
    for (u8 byte : buffer) EXPECT_EQ(kGuard, byte);
    int error = 0;
    (void)bucket_->GetNum(nullptr, &error, -2);
    EXPECT_GT(0, error) << "the next request fails";
    Stop();
  }
}

// Answers of what was asked are taken whole.
TEST_F(RemoteBucketFake, AnswersOfWhatWasAskedAreTaken) {
  Answers fitting;
  fitting.seekRdSize = 8;
  fitting.batchCount = 3;
  Start(fitting);
  auto cursor = Cursor();
  u8 data[8] = {};
  u32 size = 8;
  NxRef ref;
  ASSERT_EQ(0, bucket_->SeekRd(cursor.get(), 0, static_cast<NxSeekMode>(0), ref, &size, data, 0,
                               NxSORT_FORWARD));
  EXPECT_EQ(8u, size);
  EXPECT_EQ(0x11, data[7]);
  EXPECT_EQ(5u, ref.oid.L);
  NxRef refs[3];
  short number = 3;
  ASSERT_EQ(0, bucket_->SeekGet(nullptr, cursor.get(), 0, static_cast<NxSeekMode>(0),
                                NxSORT_FORWARD, number, refs, nullptr, nullptr, nullptr, nullptr,
                                nullptr));
  EXPECT_EQ(3, number);
  EXPECT_EQ(102u, refs[2].oid.L);
}

// ---- Queries ------------------------------------------------------------------------

std::vector<u32> Lows(NxLList& list) {
  std::vector<u32> lows;
  for (u32 i = 0; i < list.GetCount(); ++i) {
    NxRef ref;
    (void)list.Get(i, &ref);
    lows.push_back(ref.oid.L);
  }
  return lows;
}

// A query travels with every query of its chain and its results are
// appended to the caller's list; a cursor without a server id runs
// nothing. A sub-query sends its input references.
TEST_F(RemoteBucketFake, AQueryTravelsWithItsChainAndItsResultsAreAppended) {
  Answers three;
  three.queryResults = 3;
  Start(three);
  auto cursor = Cursor();
  NxQuery main(NxINFIX, 41);
  ASSERT_EQ(0, main.SetConstant(1));
  auto* chained = new NxQuery(NxINFIX, 42);
  ASSERT_EQ(0, chained->SetConstant(1));
  ASSERT_EQ(0, main.SetNext(chained));
  NxLList results(static_cast<u16>(sizeof(NxRef)), 0, nullptr);
  NxRef kept = RefOf(1);
  ASSERT_EQ(0, results.Insert(0, &kept));
  EXPECT_EQ(0, bucket_->Query(cursor.get(), NxClassId(3, 0), &main, NxClassId(3, 0), nullptr,
                              nullptr, &results));
  EXPECT_EQ((std::vector<u32>{41, 42}), *three.queryIds);
  EXPECT_EQ((std::vector<u32>{1, 300, 301, 302}), Lows(results));

  const size_t sent = fake_->Seen().size();
  NxRemoteBucketCru unnamed(&base_);
  EXPECT_EQ(0, bucket_->Query(&unnamed, NxClassId(3, 0), &main, NxClassId(3, 0), nullptr,
                              nullptr, &results));
  EXPECT_EQ(sent, fake_->Seen().size()) << "nothing sent without a server cursor";
  EXPECT_EQ(4u, results.GetCount());

  NxLList input(static_cast<u16>(sizeof(NxRef)), 0, nullptr);
  for (u32 low : {7u, 8u}) {
    NxRef ref = RefOf(low);
    ASSERT_EQ(0, input.Insert(input.GetCount(), &ref));
  }
  NxLList subResults(static_cast<u16>(sizeof(NxRef)), 0, nullptr);
  EXPECT_EQ(0, bucket_->SubQuery(&input, NxClassId(3, 0), &main, NxClassId(3, 0), nullptr,
                                 nullptr, &subResults));
  EXPECT_EQ(2u, *three.inputCount);
  EXPECT_EQ((std::vector<u32>{300, 301, 302}), Lows(subResults));
  main.FreeSubQueries();
}

// A reference query's answer gives each element its flags and a moved
// element its new reference; without an update mode the elements that did
// not match leave the list, with one every element stays.
TEST_F(RemoteBucketFake, AReferenceQueryAnswerSetsEachElementsFlags) {
  Answers flags;
  flags.refFlags = {0x01, 0x02, 0x01 | 0x04};
  Start(flags);
  NxQuery query(NxINFIX, 5);
  ASSERT_EQ(0, query.SetConstant(1));
  for (const u16 update : {0, 1}) {
    SCOPED_TRACE(update);
    nxrefquery::ListPtr list = nxrefquery::MakeList({RefOf(10), RefOf(11), RefOf(12)});
    ASSERT_NE(nullptr, list);
    EXPECT_EQ(0, bucket_->QRefQuery(list.get(), NxClassId(3, 0), &query, nullptr, nullptr,
                                    nullptr, update, 0, 0));
    std::vector<u32> lows;
    std::vector<u8> got;
    for (const nxrefquery::Element& e : nxrefquery::ElementsOf(*list)) {
      lows.push_back(e.ref.oid.L);
      got.push_back(e.flags);
    }
    if (update == 0) {
      EXPECT_EQ((std::vector<u32>{10, 902}), lows);
      EXPECT_EQ((std::vector<u8>{0x01, 0x05}), got);
    } else {
      EXPECT_EQ((std::vector<u32>{10, 11, 902}), lows);
      EXPECT_EQ((std::vector<u8>{0x01, 0x02, 0x05}), got);
    }
  }
}

// Query answers that announce more results than the reply holds, or more
// elements than the caller's list, are refused and the caller's list
// stays as it was; the connection serves the next request.
TEST_F(RemoteBucketFake, QueryAnswersLargerThanTheirBodyOrTheListAreRefused) {
  for (int row = 0; row < 2; ++row) {
    SCOPED_TRACE(row == 0 ? "a query announcing 2^30 results" : "4 flags for 2 elements");
    Answers hostile;
    hostile.queryResults = 2;
    hostile.queryAnnounced = 1u << 30;
    hostile.refFlags = {0x04, 0x04, 0x04, 0x04};
    Start(hostile);
    NxQuery query(NxINFIX, 5);
    ASSERT_EQ(0, query.SetConstant(1));
    if (row == 0) {
      auto cursor = Cursor();
      NxLList results(static_cast<u16>(sizeof(NxRef)), 0, nullptr);
      EXPECT_EQ(ERR_NXC_DATA_LOST, bucket_->Query(cursor.get(), NxClassId(3, 0), &query,
                                                  NxClassId(3, 0), nullptr, nullptr, &results));
      EXPECT_EQ(0u, results.GetCount());
    } else {
      nxrefquery::ListPtr list = nxrefquery::MakeList({RefOf(10), RefOf(11)});
      EXPECT_EQ(ERR_NXC_DATA_LOST, bucket_->QRefQuery(list.get(), NxClassId(3, 0), &query,
                                                      nullptr, nullptr, nullptr, 1, 0, 0));
      std::vector<u32> lows;
      for (const nxrefquery::Element& e : nxrefquery::ElementsOf(*list)) {
        lows.push_back(e.ref.oid.L);
        EXPECT_EQ(0, e.flags);
      }
      EXPECT_EQ((std::vector<u32>{10, 11}), lows);
    }
    int error = 1;
    EXPECT_EQ(10000, bucket_->GetNum(nullptr, &error, -2));
    EXPECT_EQ(0, error);
    Stop();
  }
}

// A filter set with a query marks the cursor filtered; one set without a
// query clears the mark; a cursor without a server id sends nothing.
TEST_F(RemoteBucketFake, SettingAFilterMarksTheCursor) {
  Start();
  auto cursor = Cursor();
  NxQuery query(NxINFIX, 5);
  ASSERT_EQ(0, query.SetConstant(1));
  u16 unused = 0;
  EXPECT_EQ(0, bucket_->SetFilter(cursor.get(), NxClassId(3, 0), &query, NxClassId(3, 0),
                                  unused, 0));
  EXPECT_EQ(1, cursor->IsFilter());
  EXPECT_EQ(0, bucket_->SetFilter(cursor.get(), NxClassId(3, 0), nullptr, NxClassId(3, 0),
                                  unused, 0));
  EXPECT_EQ(0, cursor->IsFilter());
  EXPECT_EQ(2u, Count(NxSC_SET_FILTER));
}

}  // namespace
