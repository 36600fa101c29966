// The remote administration and the client transaction manager: against
// the scripted fake server, what each sends and how it takes the answers;
// against a real server, the initialisation of a database and a dictionary.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "clientserver/client_requests.h"
#include "clientserver/comm_client.h"
#include "clientserver/comm_trans_mgr.h"
#include "clientserver/db_mgr.h"
#include "clientserver/remote_admin.h"
#include "clientserver/serv_admin.h"
#include "clientserver/service_codes.h"
#include "clientserver/test/fake_server.h"
#include "clientserver/test/main_server_test_support.h"
#include "clientserver/test/served_databases.h"
#include "clientserver/test/served_kernel.h"
#include "clientserver/test/server_process.h"
#include "inc/nxbase.h"
#include "inc/nxbuffer.h"
#include "inc/nxbuffercollection.h"
#include "inc/nxbufinfo.h"
#include "inc/nxerror.h"
#include "inc/nxrecordheader.h"
#include "inc/nxtransres.h"
#include "nxcore/test/dbapi/fake_resource.h"
#include "nxcore/inc/nxbaselocation.h"

namespace {

using nxtest::FakeServer;
using nxtest::RunningServer;

constexpr u16 kV = 0x1103;

NxRef RefOf(u32 low) {
  NxRef ref;
  ref.oid.L = low;
  return ref;
}
constexpr u64 kAdminId = 7;

// A database handle whose administration the test installs.
class ProxyBase : public NxBase {
 public:
  const NxString& GetPhysicalServer() const override { return server; }
  const NxString& GetServer() const override { return server; }
  void Install(NxAdmin* admin) { admin_ = admin; }
  NxTransactionResource* CurrentTransactionResource() const override { return current; }
  NxTransactionResource* current = nullptr;
  NxString server{"nxserver"};
};

int ConnectTo(NxCommClient& client, const std::string& port) {
  NxString name("proxy test");
  std::string host = "127.0.0.1", service = port, protocol = "tcp";
  return client.Connect(name, host.data(), service.data(), protocol.data(), 20, 0);
}

// A server that logs in, names the administration kAdminId, answers the
// initialisation with `flags` and every change with a trailer.
FakeServer::Script AdminServer(u16 flags, int changeAnswer = 0) {
  return [flags, changeAnswer](FakeServer& server, NxNixoComJob* request) {
    switch (request->Job()->ServiceCode()) {
      case NxSC_CONNECT:
        (void)server.AnswerLogin(request, FakeServer::Partner(kV));
        return;
      case NxSC_REGISTERING:
        (void)server.Answer(0, [](NxNixoComJob* job) {
          u64 id = kAdminId;
          return job->PutData(&id, NxU8B_T, 1);
        });
        return;
      case NxSC_ADMIN_INIT:
        (void)server.Answer(0, [flags](NxNixoComJob* job) {
          NxAdminInitReply reply;
          reply.formatVersion = 14;
          reply.flags = flags;
          reply.dictLogical = NxString("shop_dict");
          reply.typeMgrVersion = 4;
          return NxPutPayload(job, reply, kV);
        });
        return;
      case NxSC_CSTORE:
        // Answers for another object than the one stored.
        (void)server.Answer(0, [](NxNixoComJob* job) {
          NxFieldWriter io(job);
          NxRef other = RefOf(999);
          NxDateTime stamp(2026, 12, 18, 4, 0, 0);
          u32 number = 41;
          io.Ref(other);
          io.DateTime(stamp);
          io.U32(number);
          io.ErrorDetails();
          return io.rc;
        });
        return;
      case NxSC_TRANSMIT_COLLECTION:
      case NxSC_DELETE:
        (void)server.Answer(changeAnswer, [](NxNixoComJob* job) {
          NxFieldWriter io(job);
          NxDateTime stamp(2026, 12, 18, 4, 0, 0);
          u32 number = 41;
          io.DateTime(stamp);
          io.U32(number);
          io.ErrorDetails();
          return io.rc;
        });
        return;
      default:
        (void)server.Answer(0);
    }
  };
}

class RemoteAdminFake : public ::testing::Test {
 protected:
  void Start(u16 flags, int changeAnswer = 0) {
    fake_ = std::make_unique<FakeServer>(AdminServer(flags, changeAnswer));
    client_ = std::make_unique<NxCommClient>(&base_);
    ASSERT_EQ(0, ConnectTo(*client_, fake_->port));
    admin_ = std::make_unique<NxRemoteAdmin>(&base_, 2, client_.get());
    admin_->SetClRegId(kAdminId);
    base_.Install(admin_.get());
  }
  void TearDown() override { base_.Install(nullptr); }
  size_t Count(u16 code) {
    size_t n = 0;
    for (u16 seen : fake_->SeenCodes()) n += seen == code ? 1 : 0;
    return n;
  }
  std::vector<size_t> TransmissionSizes() {
    std::vector<size_t> sizes;
    for (const auto& seen : fake_->Seen()) {
      if (seen.code == NxSC_TRANSMIT_COLLECTION) sizes.push_back(seen.body.size());
    }
    return sizes;
  }

  nxtest::ServedKernel kernel_;
  nxtest::TransportRunning transport_;
  nxtest::PlainTransport plain_;
  ProxyBase base_;
  std::unique_ptr<FakeServer> fake_;
  std::unique_ptr<NxCommClient> client_;
  std::unique_ptr<NxRemoteAdmin> admin_;
};

TEST_F(RemoteAdminFake, AnOpenOfAnotherKindOfDatabaseFailsClosedWithoutHandingIdsBack) {
  struct Case {
    u16 flags;
    int expected;
  };
  const Case cases[] = {{NxADMIN_IS_DICTIONARY, ERR_NX_IS_DICTIONARY},
                        {NxADMIN_IS_MASTER_DICTIONARY | NxADMIN_IS_DICTIONARY, ERR_NX_IS_MASTERDICT}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    Start(c.flags);
    EXPECT_EQ(c.expected, admin_->Open(nullptr, 0, NxBaseLocation()));
    EXPECT_EQ(NxRA_CLOSED, admin_->State());
    EXPECT_EQ(1u, Count(NxSC_ADMIN_INIT));
    // No reserved ids were left: nothing to hand back.
    EXPECT_EQ(0u, Count(NxSC_ADMIN_DEINIT));
    // The initialisation's answer is kept all the same.
    NxString logical, physical;
    NxDateTime stamp;
    EXPECT_EQ(0, admin_->GetDBDictionary(logical, physical, stamp));
    EXPECT_STREQ("shop_dict", logical.StrGet());
    EXPECT_EQ(4, admin_->GetTypeMgrVersion());
    base_.Install(nullptr);
    admin_.reset();
    client_.reset();
    fake_.reset();
  }
}

TEST_F(RemoteAdminFake, TheManagerSendsOnlyAtTheOutermostCommitAndOnlyWhatItsTransactionCollected) {
  Start(0);
  NxCommTransMgr manager(&base_, client_.get());
  const NxRef first = RefOf(101);
  const NxRef second = RefOf(102);
  const NxRef third = RefOf(103);

  EXPECT_EQ(-1, manager.Commit(nullptr, 0, 1));
  // Nothing collected: nothing sent.
  EXPECT_EQ(1, manager.Begin(nullptr, 0, 1));
  EXPECT_EQ(0, manager.Commit(nullptr, 0, 1));
  EXPECT_EQ(0u, Count(NxSC_TRANSMIT_COLLECTION));

  // At level 1 a change goes at once; inside, it is collected.
  EXPECT_EQ(1, manager.Begin(nullptr, 0, 1));
  EXPECT_TRUE(manager.SendsAtOnce());
  EXPECT_EQ(2, manager.Begin(nullptr, 0, 1));
  EXPECT_FALSE(manager.SendsAtOnce());
  EXPECT_EQ(0, manager.CollectDelete(first, NxFLAT, 0));
  EXPECT_EQ(1, manager.Commit(nullptr, 0, 1));
  EXPECT_EQ(0u, Count(NxSC_TRANSMIT_COLLECTION));
  // Collected once, nothing goes at once at level 1 either.
  EXPECT_FALSE(manager.SendsAtOnce());
  EXPECT_EQ(0, manager.Commit(nullptr, 0, 1));
  EXPECT_EQ(1u, Count(NxSC_TRANSMIT_COLLECTION));
  EXPECT_EQ(0u, manager.CollectedDeletes());
  // The reply's stamp reached the administration.
  EXPECT_EQ(41u, admin_->GetAdminStampDataPtr()->currentTid);

  // An aborted transaction's changes are dropped: the next one sends only
  // its own.
  EXPECT_EQ(1, manager.Begin(nullptr, 0, 1));
  EXPECT_EQ(2, manager.Begin(nullptr, 0, 1));
  EXPECT_EQ(0, manager.CollectDelete(second, NxFLAT, 0));
  EXPECT_EQ(0, manager.Abort(nullptr, 0, 1));
  EXPECT_EQ(1u, manager.CollectedDeletes());
  EXPECT_EQ(0, manager.Abort(nullptr, 0, 1));
  EXPECT_EQ(0u, manager.CollectedDeletes());
  EXPECT_EQ(1u, Count(NxSC_TRANSMIT_COLLECTION));
  EXPECT_EQ(1, manager.Begin(nullptr, 0, 1));
  EXPECT_EQ(2, manager.Begin(nullptr, 0, 1));
  EXPECT_EQ(0, manager.CollectDelete(third, NxFLAT, 0));
  EXPECT_EQ(1, manager.Commit(nullptr, 0, 1));
  EXPECT_EQ(0, manager.Commit(nullptr, 0, 1));
  const std::vector<size_t> sizes = TransmissionSizes();
  ASSERT_EQ(2u, sizes.size());
  EXPECT_EQ(sizes[0], sizes[1]);
  // Every transmission went to the database's administration.
  for (const auto& seen : fake_->Seen()) {
    if (seen.code == NxSC_TRANSMIT_COLLECTION) {
      EXPECT_EQ(NxSERVICE_ADMIN, seen.classRegistrationId);
    }
  }
}

TEST_F(RemoteAdminFake, ADeleteOutsideACollectingTransactionGoesAtOnceAndTakesTheServersAnswer) {
  for (const int answer : {0, ERR_NX_ALREADY_DELETED}) {
    SCOPED_TRACE(answer);
    Start(0, answer);
    NxRef ref = RefOf(77);
    EXPECT_EQ(answer, admin_->Delete(ref, NxFLAT, nullptr, nullptr, 0, nullptr));
    EXPECT_EQ(1u, Count(NxSC_DELETE));
    // The stamp of the reply reaches the administration either way.
    EXPECT_EQ(41u, admin_->GetAdminStampDataPtr()->currentTid);
    base_.Install(nullptr);
    admin_.reset();
    client_.reset();
    fake_.reset();
  }
}

// A 16-byte record of ref, registered for writing in the buffer.
void WriteRecord(NxPersClassBuffer& record, const NxRef& ref) {
  NxObjId id = ref.oid;
  u16 registered = 0, found = 0;
  ASSERT_EQ(0, record.Register(registered, id, found, -1, NxBC_MODE_WRITE));
  NxBufInfo* info = record.GetBufInfo();
  ASSERT_NE(nullptr, info);
  ASSERT_EQ(0, info->ResizeData(16));
  record.SetDataLen(info->GetPrefixSize() + 16);
  ASSERT_EQ(0, record.SetPos(0));
  NxRecordHeader header(ref);
  ASSERT_GE(record.WriteHeader(header), 0);
  info->ClrWaitForOtherThreads(nullptr);
}

TEST_F(RemoteAdminFake, ADeleteAfterACollectedStoreIsRefusedAndTheStoreStaysCollected) {
  Start(0);
  nxtest::FakeResource resource(&base_);
  ASSERT_EQ(0, resource.InitBuffers(0, 0, 4, 0));
  base_.current = &resource;
  NxCommTransMgr manager(&base_, client_.get());
  NxRef ref = RefOf(60);
  {
    NxPersClassBuffer record(&resource, NxFLAT);
    ASSERT_NO_FATAL_FAILURE(WriteRecord(record, ref));
    EXPECT_EQ(1, manager.Begin(nullptr, 0, 1));
    EXPECT_EQ(2, manager.Begin(nullptr, 0, 1));
    EXPECT_EQ(0, manager.CollectStore(&record, 0, ref));
  }
  EXPECT_EQ(ERR_NX_ILLEGAL_USE, manager.CollectDelete(RefOf(61), NxFLAT, 0));
  EXPECT_EQ(1u, manager.CollectedStores());
  EXPECT_EQ(0u, manager.CollectedDeletes());
  EXPECT_EQ(0u, Count(NxSC_CSTORE));
  EXPECT_EQ(0, manager.Abort(nullptr, 0, 1));
  EXPECT_EQ(0, manager.Abort(nullptr, 0, 1));
  EXPECT_EQ(0u, manager.CollectedStores());
  base_.current = nullptr;
}

TEST_F(RemoteAdminFake, ACStoreAnsweredForAnotherObjectFailsTheStoreAndTheClientGoesOn) {
  Start(0);
  nxtest::FakeResource resource(&base_);
  ASSERT_EQ(0, resource.InitBuffers(0, 0, 4, 0));
  base_.current = &resource;
  NxCommTransMgr manager(&base_, client_.get());
  NxRef ref = RefOf(55);
  {
    NxPersClassBuffer record(&resource, NxFLAT);
    ASSERT_NO_FATAL_FAILURE(WriteRecord(record, ref));
    EXPECT_EQ(1, manager.Begin(nullptr, 0, 1));
    EXPECT_EQ(ERR_NXC_PROTOCOL, manager.CollectStore(&record, 0, ref));
  }
  EXPECT_EQ(1u, Count(NxSC_CSTORE));
  // The caller's reference stays the one it stored.
  EXPECT_EQ(55u, ref.oid.L);
  EXPECT_EQ(0u, manager.CollectedStores());
  EXPECT_EQ(0, manager.Abort(nullptr, 0, 1));
  // The connection serves the next request.
  NxRef next = RefOf(56);
  EXPECT_EQ(0, admin_->Delete(next, NxFLAT, nullptr, nullptr, 0, nullptr));
  base_.current = nullptr;
}

// A real server initialises the administrations of a database and of its
// dictionary with their names and kinds. The files are made with the real
// index service: a database made with the in-memory one keeps no class
// extents, and the server's open of it finds no bucket.
class RemoteAdminServed : public nxtest::ServedDatabases {};

TEST_F(RemoteAdminServed, TheServerInitialisesADatabaseAndADictionaryAsWhatTheyAre) {
  struct Case {
    const char* name;
    u8 options;
    bool dictionary;
  };
  const Case cases[] = {{"shop_db", 0, false}, {"shop_dict", NxDBMGR_DICTIONARY, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProxyBase base;
    NxCommClient client(&base);
    ASSERT_EQ(0, ConnectTo(client, server_->port));
    NxString name(Path(c.name).c_str());
    NxString physical;
    short id = -1;
    ASSERT_EQ(0, client.OpenDatabase(name, id, 2, physical, c.options, 0, nullptr, nullptr))
        << server_->Output();
    NxRemoteAdmin admin(&base, 2, &client);
    u64 registered = 0;
    NxString none("");
    ASSERT_EQ(0, client.GetServiceId(NxSERVICE_ADMIN, none, registered));
    ASSERT_NE(0u, registered);
    admin.SetClRegId(registered);
    EXPECT_EQ(0, admin.Init());
    EXPECT_EQ(NxRA_INITIALISED, admin.State());
    EXPECT_EQ(c.dictionary, (admin.DatabaseFlags() & NxADMIN_IS_DICTIONARY) != 0)
        << admin.DatabaseFlags();
    NxString logical, dictPhysical;
    NxDateTime stamp;
    EXPECT_EQ(0, admin.GetDBDictionary(logical, dictPhysical, stamp));
    if (!c.dictionary) {
      EXPECT_NE(std::string(logical.StrGet()).find("shop_dict"), std::string::npos)
          << logical.StrGet();
    }
    EXPECT_NE(0, admin.GetTypeMgrVersion());
    EXPECT_EQ(0, client.CloseDatabase(id));
  }
}

}  // namespace
