// The remote bucket proxy against the scripted fake server: when it
// registers, what it sends, and that answers larger than what was asked
// are refused without writing past the caller's buffer or array.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "clientserver/client_requests.h"
#include "clientserver/comm_client.h"
#include "clientserver/remote_admin.h"
#include "clientserver/remote_bucket.h"
#include "clientserver/service_codes.h"
#include "clientserver/test/fake_server.h"
#include "clientserver/test/main_server_test_support.h"
#include "clientserver/test/served_kernel.h"
#include "inc/nxbase.h"
#include "inc/nxerror.h"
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
};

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
                              nullptr);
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
    TearDown();
    bucket_.reset();
    admin_.reset();
    client_.reset();
    fake_.reset();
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
    TearDown();
    bucket_.reset();
    admin_.reset();
    client_.reset();
    fake_.reset();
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

}  // namespace
