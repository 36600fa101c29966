// The remote administration and the client transaction manager: against
// the scripted fake server, what each sends and how it takes the answers;
// against a real server, the initialisation of a database and a dictionary.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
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
#include "clientserver/test/item_records.h"
#include "clientserver/test/main_server_test_support.h"
#include "clientserver/test/served_databases.h"
#include "clientserver/test/served_kernel.h"
#include "clientserver/test/server_process.h"
#include "inc/nxbase.h"
#include "inc/nxcollectlist.h"
#include "inc/nxdictversinfo.h"
#include "inc/tools/memfile.h"
#include "inc/nxobjstate.h"
#include "inc/nxparamobj.h"
#include "nxcore/inc/nxtempsurrs.h"
#include "inc/nxbuffer.h"
#include "inc/nxbuffercollection.h"
#include "inc/nxbufinfo.h"
#include "inc/nxerror.h"
#include "inc/nxobject.h"
#include "inc/nxrecordheader.h"
#include "inc/nxtransaction.h"
#include "inc/nxtransres.h"
#include "nxcore/test/dbapi/fake_resource.h"
#include "nxcore/inc/nxbaselocation.h"
#include "nxcore/inc/nxmgr.h"
#include "nxcore/inc/nxrepldir.h"
#include "nxcore/inc/nxrootblock.h"
#include "nxcore/inc/nxupdatelogs.h"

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
  ~ProxyBase() override { (void)SetDefaultTransaction(nullptr); }  // the test's own
  const NxString& GetPhysicalServer() const override { return server; }
  const NxString& GetServer() const override { return server; }
  NxCommMode GetCommMode() const override { return mode; }
  NxBaseState GetState() const override { return state; }
  void Install(NxAdmin* admin) { admin_ = admin; }
  NxTransactionResource* CurrentTransactionResource() const override { return current; }
  // The requests name the server's transaction of `resource`.
  void WorkIn(NxTransactionResource* resource, NxTransaction* transaction) {
    mode = NxCM_CLIENT;
    state = NxOPENED;
    current = resource;
    (void)SetDefaultTransaction(transaction);
  }
  NxTransactionResource* current = nullptr;
  NxCommMode mode = NxCM_NONE;
  NxBaseState state = NxINITIALIZED;
  NxString server{"nxserver"};
};

int ConnectTo(NxCommClient& client, const std::string& port) {
  NxString name("proxy test");
  std::string host = "127.0.0.1", service = port, protocol = "tcp";
  return client.Connect(name, host.data(), service.data(), protocol.data(), 20, 0);
}

// The last login request the scripted server read (read by the test
// once its request was answered).
NxAdminLoginRequest& LastLogin() {
  static NxAdminLoginRequest last;
  return last;
}

// A server that logs in, names the administration kAdminId, answers the
// initialisation with `flags` (and, when `bare`, without the dictionary's
// stamps and versions) and every change with a trailer.
FakeServer::Script AdminServer(u16 flags, int changeAnswer = 0, bool bare = false) {
  return [flags, changeAnswer, bare](FakeServer& server, NxNixoComJob* request) {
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
        (void)server.Answer(0, [flags, bare](NxNixoComJob* job) {
          NxAdminInitReply reply;
          reply.formatVersion = 14;
          reply.flags = flags;
          reply.dictLogical = NxString("shop_dict");
          reply.typeMgrVersion = 4;
          if (bare) {
            reply.dictTime = NxDateTime(0, 0, 0, 0, 0, 0);
            reply.modifyTime = NxDateTime(0, 0, 0, 0, 0, 0);
          } else {
            reply.indexVersion = 1;
            reply.layoutVersion = 2;
            reply.revision = 3;
          }
          return NxPutPayload(job, reply, kV);
        });
        return;
      case NxSC_GET_VERSIONS:
        (void)server.Answer(0, [](NxNixoComJob* job) {
          NxAdminVersions versions;
          versions.a = 5;
          versions.b = 6;
          versions.c = 7;
          return NxPutPayload(job, versions, kV);
        });
        return;
      case NxSC_ADMIN_301A:
        (void)server.Answer(ERR_NX_ILLEGAL_USE);
        return;
      case NxSC_ADD_REPLICATION_AGENT:
        (void)server.Answer(0, [](NxNixoComJob* job) {
          NxAdminAgentId reply;
          reply.withForce = false;
          reply.id = 42;
          return NxPutPayload(job, reply, kV);
        });
        return;
      case NxSC_GET_REPLICATION_AGENT: {
        // The agent asked for, with the physical name of its server.
        NxAdminAgentQuery asked;
        (void)NxGetPayload(request, asked, kV);
        (void)server.Answer(0, [asked](NxNixoComJob* job) {
          NxReplicatorStatus found;
          found.agentId = asked.id;
          found.agentName = NxString("nightly");
          found.serverName = NxString("standby");
          NxAdminAgentReply reply;
          reply.id = asked.id;
          int rc = found.StoreToData(reply.data, kV);
          reply.physicalServer = NxString("host-7");
          if (rc >= 0) rc = NxPutPayload(job, reply, kV);
          return rc;
        });
        return;
      }
      case NxSC_ADMIN_3019: {
        // Revision 4 answers both logs (the update log with its previous
        // versions); any other revision a count its reply cannot hold.
        NxAdminU16 asked;
        (void)NxGetPayload(request, asked, kV);
        const bool whole = asked.value == 4;
        (void)server.Answer(0, [whole](NxNixoComJob* job) {
          NxFieldWriter io(job);
          u32 format = 0, count = whole ? 1 : 0x40000000, total = 9;
          io.U32(format);
          io.U32(count);
          io.U32(total);
          if (!whole) return io.rc;
          u16 revision = 4, changes = 2;
          NxDateTime when(2026, 11, 30, 8, 0, 0);
          io.U16(revision);
          io.U16(changes);
          io.DateTime(when);
          u32 updateFormat = 1, one = 1;
          io.U32(updateFormat);
          io.U32(one);
          io.U32(one);
          u16 attr = NxUPDLOG_INSERTED, classId = 12, previous = 2;
          NxString service("btree"), index("Item");
          io.U16(revision);
          io.U16(attr);
          io.U16(classId);
          io.U16(previous);
          io.Str(service);
          io.Str(index);
          return io.rc;
        });
        return;
      }
      case NxSC_LOGIN:
        (void)NxGetPayload(request, LastLogin(), kV);
        (void)server.Answer(0, [](NxNixoComJob* job) {
          NxAdminLoginReply reply;
          reply.user = NxString("clerk");
          reply.userId = 7;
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
      case NxSC_GET:
        // Object 70 is gone: its references and their results still come.
        (void)server.Answer(ERR_NX_ALREADY_DELETED, [](NxNixoComJob* job) {
          NxFieldWriter io(job);
          NxRef asked = RefOf(70);
          asked.oid.B = 3;
          io.Ref(asked);
          for (u32 low : {71u, 72u, 73u}) {
            NxRef other = RefOf(low);
            io.Ref(other);
          }
          for (i32 result : {ERR_NX_ALREADY_DELETED, 0, ERR_NX_ALREADY_DELETED}) io.I32(result);
          return io.rc;
        });
        return;
      case NxSC_STORE:
        // A new object gets the server's id.
        (void)server.Answer(0, [](NxNixoComJob* job) {
          NxFieldWriter io(job);
          NxRef assigned = RefOf(500);
          NxDateTime stamp(2026, 12, 18, 4, 0, 0);
          u32 number = 42;
          io.Ref(assigned);
          io.DateTime(stamp);
          io.U32(number);
          io.ErrorDetails();
          return io.rc;
        });
        return;
      case NxSC_OPEN_INDEX_FILE:
        // Making a bucket's files is a change too.
        (void)server.Answer(changeAnswer);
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
  void Start(u16 flags, int changeAnswer = 0, bool bare = false) {
    fake_ = std::make_unique<FakeServer>(AdminServer(flags, changeAnswer, bare));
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

// The base's current resource for a test, with record buffers for its
// records; the base has none again when it goes.
class BufferedResource {
 public:
  BufferedResource(ProxyBase& base, u32 count) : resource(&base), base_(base) {
    ok = resource.InitBuffers(0, 0, count, 0) == 0;
    base_.current = &resource;
  }
  ~BufferedResource() { base_.current = nullptr; }
  BufferedResource(const BufferedResource&) = delete;
  BufferedResource& operator=(const BufferedResource&) = delete;

  nxtest::FakeResource resource;
  bool ok = false;

 private:
  ProxyBase& base_;
};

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
  BufferedResource buffers(base_, 4);
  ASSERT_TRUE(buffers.ok);
  nxtest::FakeResource& resource = buffers.resource;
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
}

TEST_F(RemoteAdminFake, AStoreAtTheFirstLevelAfterCollectedDeletesWaitsForTheOutermostCommit) {
  Start(0);
  BufferedResource buffers(base_, 4);
  ASSERT_TRUE(buffers.ok);
  nxtest::FakeResource& resource = buffers.resource;
  NxCommTransMgr manager(&base_, client_.get());
  NxRef ref = RefOf(70);
  EXPECT_EQ(1, manager.Begin(nullptr, 0, 1));
  EXPECT_EQ(2, manager.Begin(nullptr, 0, 1));
  EXPECT_EQ(0, manager.CollectDelete(RefOf(71), NxFLAT, 0));
  EXPECT_EQ(1, manager.Commit(nullptr, 0, 1));
  {
    NxPersClassBuffer record(&resource, NxFLAT);
    ASSERT_NO_FATAL_FAILURE(WriteRecord(record, ref));
    // A CStore would carry the store without the delete before it.
    EXPECT_EQ(0, manager.CollectStore(&record, 0, ref));
  }
  EXPECT_EQ(0u, Count(NxSC_CSTORE));
  EXPECT_EQ(1u, manager.CollectedStores());
  EXPECT_EQ(0, manager.Commit(nullptr, 0, 1));
  EXPECT_EQ(0u, manager.CollectedStores());
  EXPECT_EQ(0u, manager.CollectedDeletes());
  // One transmission with both: no consistent ids, then the one delete.
  std::vector<u8> body;
  for (const auto& seen : fake_->Seen()) {
    if (seen.code == NxSC_TRANSMIT_COLLECTION) body = seen.body;
  }
  EXPECT_EQ(1u, Count(NxSC_TRANSMIT_COLLECTION));
  ASSERT_GE(body.size(), 8u);
  u32 counts[2];
  std::memcpy(counts, body.data(), sizeof counts);
  EXPECT_EQ(0u, counts[0]);
  EXPECT_EQ(1u, counts[1]);
}

TEST_F(RemoteAdminFake, ACStoreAnsweredForAnotherObjectFailsTheStoreAndTheClientGoesOn) {
  Start(0);
  BufferedResource buffers(base_, 4);
  ASSERT_TRUE(buffers.ok);
  nxtest::FakeResource& resource = buffers.resource;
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
}

TEST_F(RemoteAdminFake, AGetOfAHeldRecordSendsNothingAndARefusedOneStillWritesTheReferences) {
  Start(0);
  BufferedResource buffers(base_, 8);
  ASSERT_TRUE(buffers.ok);
  nxtest::FakeResource& resource = buffers.resource;
  {
    // The buffer holds the record already: answered here.
    NxRef held = RefOf(66);
    NxPersClassBuffer record(&resource, NxFLAT);
    ASSERT_NO_FATAL_FAILURE(WriteRecord(record, held));
    EXPECT_EQ(0, admin_->Get(&record, held, nullptr, nullptr, 1, 1, nullptr, 0, nullptr, nullptr,
                             nullptr, nullptr, 0, nullptr));
    EXPECT_EQ(0u, Count(NxSC_GET));
  }
  {
    // Three references without a place for their results; the server
    // refuses the object itself.
    NxRef gone = RefOf(70);
    NxRef refs[3];
    NxPersClassBuffer record(&resource, NxFLAT);
    EXPECT_EQ(ERR_NX_ALREADY_DELETED,
              admin_->Get(&record, gone, nullptr, nullptr, 0, 0, nullptr, 3, refs, nullptr, nullptr,
                          nullptr, 0, nullptr));
    EXPECT_EQ(1u, Count(NxSC_GET));
    EXPECT_EQ(3u, gone.oid.B) << "the answered reference is written back";
    for (u32 i = 0; i < 3; ++i) EXPECT_EQ(71u + i, refs[i].oid.L);
  }
  // The connection serves the next request.
  NxRef next = RefOf(56);
  EXPECT_EQ(0, admin_->Delete(next, NxFLAT, nullptr, nullptr, 0, nullptr));
}

TEST_F(RemoteAdminFake, AStoreOutsideACollectingTransactionTakesTheServersId) {
  Start(0);
  BufferedResource buffers(base_, 4);
  ASSERT_TRUE(buffers.ok);
  nxtest::FakeResource& resource = buffers.resource;
  NxRef fresh = RefOf(9000);
  {
    NxPersClassBuffer record(&resource, NxFLAT);
    ASSERT_NO_FATAL_FAILURE(WriteRecord(record, fresh));
    EXPECT_EQ(0, admin_->Store(&record, fresh, nullptr, nullptr, nullptr));
  }
  EXPECT_EQ(1u, Count(NxSC_STORE));
  EXPECT_EQ(500u, fresh.oid.L);
}

// A client resource whose collect list the proxy fills.
class CollectingResource {
 public:
  explicit CollectingResource(ProxyBase& base) : base_(base), resource_(&base) {
    (void)resource_.MakeCollectListTable();
    base_.current = &resource_;
  }
  ~CollectingResource() { base_.current = nullptr; }
  NxTransactionResource* get() { return &resource_; }
  NxCollectList* List() { return resource_.GetCollectList(nullptr, 1); }

 private:
  ProxyBase& base_;
  nxtest::FakeResource resource_;
};

TEST_F(RemoteAdminFake, ForgettingWithALockAndAWatchInABracketGoesInOneSyncOfThreeEntries) {
  Start(0);
  CollectingResource resource(base_);
  NxCollectList* list = resource.List();
  ASSERT_NE(nullptr, list);
  (void)list->StartCollect();
  NxRef ref = RefOf(300);
  ref.oid.B = 1;
  const NxLockSpec lock(NxLK_WRITEvWRITE, NxSHALLOW);
  NxWatchSpec watch;
  watch.mode = NxWATCH_UPDATE;
  watch.originid = RefOf(301);
  EXPECT_EQ(0, admin_->ReallyForget(resource.get(), ref, &lock, &watch, nullptr));
  ASSERT_EQ(3u, list->GetCount());
  const u8 kinds[] = {NxCL_FORGET, NxCL_UNLOCK, NxCL_UNWATCH};
  for (int i = 0; i < 3; ++i) {
    CLEnt entry;
    ASSERT_EQ(0, list->GetEntry(i, entry));
    EXPECT_EQ(kinds[i], entry.kind);
    EXPECT_EQ(300u, entry.ref.oid.L);
  }
  EXPECT_EQ(0u, Count(NxSC_FORGET));
  EXPECT_EQ(0u, Count(NxSC_ADMIN_SYNC));

  // The bracket's end sends them in one request and empties the list.
  EXPECT_EQ(0, list->EndCollect(0));
  EXPECT_EQ(0u, Count(NxSC_FORGET));
  ASSERT_EQ(1u, Count(NxSC_ADMIN_SYNC));
  EXPECT_EQ(0u, list->GetCount());
  for (const auto& seen : fake_->Seen()) {
    if (seen.code != NxSC_ADMIN_SYNC) continue;
    ASSERT_GE(seen.body.size(), 4u);
    EXPECT_EQ(3u, seen.body[0] | seen.body[1] << 8 | seen.body[2] << 16 | seen.body[3] << 24u);
    EXPECT_EQ(NxSERVICE_ADMIN, seen.classRegistrationId);
  }
  // Nothing collected: nothing to send.
  EXPECT_EQ(0, admin_->Sync(list));
  EXPECT_EQ(1u, Count(NxSC_ADMIN_SYNC));
}

TEST_F(RemoteAdminFake, AnEntryOfAnUnknownKindEndsTheSyncAndTheListIsEmptiedAllTheSame) {
  Start(0);
  CollectingResource resource(base_);
  NxCollectList* list = resource.List();
  ASSERT_NE(nullptr, list);
  for (const u8 kind : {u8{0}, u8{6}}) {
    SCOPED_TRACE(static_cast<int>(kind));
    CLEnt entry;
    entry.ref = RefOf(310);
    entry.kind = kind;
    ASSERT_EQ(0, list->AppendEntry(entry));
    EXPECT_EQ(ERR_NXC_ILLEGAL_OPCODE, admin_->Sync(list));
    EXPECT_EQ(0u, list->GetCount());
  }
  EXPECT_EQ(0u, Count(NxSC_ADMIN_SYNC));
}

TEST_F(RemoteAdminFake, RequestsForWhatTheServerCannotHaveAreNotSent) {
  Start(0);
  CollectingResource resource(base_);
  // An object with a temporary id was never stored.
  NxRef temporary;
  temporary.oid = StartOfTempSurrs();
  EXPECT_EQ(0, admin_->ReallyForget(resource.get(), temporary, nullptr, nullptr, nullptr));
  // An empty array locks nothing.
  NxLList none(static_cast<u16>(sizeof(NxRef)), 4, nullptr);
  const NxLockSpec lock(NxLK_READvWRITE, NxFLAT);
  EXPECT_EQ(0, admin_->LockWatch(&none, 3, &lock, nullptr));
  EXPECT_EQ(0, admin_->UnlockWatch(&none, 3, &lock, nullptr, nullptr));
  // Only an object-information state is asked for by position.
  NxObjStateLockList locks;
  EXPECT_EQ(ERR_NX_ILLEGAL_PARAMETER, admin_->GetObjectInfo(&locks, 0, nullptr));
  // A user switch before any login.
  NxString user("clerk");
  EXPECT_EQ(ERR_NX_AUTHORIZATION_NOT_ENABLED, admin_->SetCurrentUser(user, 7));
  for (u16 code : fake_->SeenCodes()) {
    EXPECT_TRUE(code == NxSC_CONNECT || code == NxSC_REGISTERING) << std::hex << code;
  }
  // A stored object's forgetting goes at once, and is answered.
  NxRef stored = RefOf(320);
  stored.oid.B = 1;
  EXPECT_EQ(0, admin_->ReallyForget(resource.get(), stored, nullptr, nullptr, nullptr));
  EXPECT_EQ(1u, Count(NxSC_FORGET));
}

TEST_F(RemoteAdminFake, ALoginSendsThePasswordAsTypedAndKeepsTheUserTheServerNames) {
  Start(0);
  NxString user("clerk");
  NxString password("typed secret");
  EXPECT_EQ(0, admin_->LogIn(user, password, nullptr));
  EXPECT_STREQ("typed secret", LastLogin().password.StrGet()) << "not a scrambled form";
  EXPECT_STREQ("typed secret", password.StrGet()) << "the caller's text stays";
  EXPECT_EQ(0, LastLogin().userId);
  NxString name;
  short number = 0;
  EXPECT_EQ(0, admin_->GetCurrentUser(name, number));
  EXPECT_STREQ("clerk", name.StrGet());
  EXPECT_EQ(7, number);
  // After the login a switch asks for the user by name and number.
  EXPECT_EQ(0, admin_->SetCurrentUser(user, 7));
  EXPECT_EQ(7, LastLogin().userId);
  EXPECT_STREQ("clerk", LastLogin().password.StrGet());
  EXPECT_EQ(2u, Count(NxSC_LOGIN));
}

TEST_F(RemoteAdminFake, TheDictionaryRecordIsTheInitialisationsOrBuiltOnceFromTheServersVersions) {
  struct Case {
    bool bare;
    u16 index, layout, revision;
    size_t asked;
  };
  // A full initialisation fills the record; a bare one leaves it empty,
  // and the first read asks for the versions (first answer into the
  // index version, last into the revision).
  const Case cases[] = {{false, 1, 2, 3, 0u}, {true, 5, 6, 7, 1u}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bare);
    Start(0, 0, c.bare);
    ASSERT_EQ(0, admin_->Init());
    NxDictVersInfo info;
    EXPECT_EQ(0, admin_->GetDictVersInfo(info));
    EXPECT_EQ(c.index, info.indexVersion);
    EXPECT_EQ(c.layout, info.layoutVersion);
    EXPECT_EQ(c.revision, info.revision);
    NxDictVersInfo again;
    EXPECT_EQ(0, admin_->GetDictVersInfo(again));
    EXPECT_TRUE(info == again);
    EXPECT_EQ(c.asked, Count(NxSC_GET_VERSIONS));
    base_.Install(nullptr);
    admin_.reset();
    client_.reset();
    fake_.reset();
  }
}

TEST_F(RemoteAdminFake, RevisionLogsAreReadInTheirFormatAndAHostileCountIsRefused) {
  Start(0);
  NxRevisionLogs revisions;
  NxUpdateLogs updates;
  ASSERT_EQ(0, admin_->GetRevision(4, revisions, updates));
  ASSERT_EQ(1u, revisions.GetNum());
  EXPECT_EQ(4, revisions.Element(0)->revision);
  EXPECT_EQ(3, revisions.Element(0)->revision_predec) << "implied by a format without it";
  EXPECT_EQ(9u, revisions.GetTotalNum());
  ASSERT_EQ(1u, updates.GetNum());
  EXPECT_EQ(2, updates.Element(0)->revision_predec) << "read where the format carries it";
  EXPECT_STREQ("Item", updates.Element(0)->idxname.StrGet());
  // A count far beyond the reply's bytes is refused before any room is
  // made for it; the connection serves the next request.
  NxRevisionLogs hostile;
  NxUpdateLogs none;
  EXPECT_EQ(ERR_NXC_DATA_LOST, admin_->GetRevision(5, hostile, none));
  EXPECT_EQ(0u, hostile.GetNum());
  u16 a = 0, b = 0, c = 0;
  EXPECT_EQ(0, admin_->GetVersions(a, b, c));
  EXPECT_EQ(5, a);
}

TEST_F(RemoteAdminFake, LogsWhosePreviousVersionsCannotBeImpliedAreNotSent) {
  Start(0);
  NxRevisionLogs revisions;
  revisions.SetVersion(0);  // a format without previous versions on the wire
  NxRevisionLog skipping;
  skipping.revision = 5;
  skipping.revision_predec = 3;
  ASSERT_EQ(0, revisions.Append(skipping));
  EXPECT_EQ(ERR_NXC_PROTOCOL_VERSION, admin_->SetVersions(1, 2, 5, &revisions, nullptr));
  EXPECT_EQ(0u, Count(NxSC_SET_VERSIONS));
  // A first revision without a number takes the one set.
  NxRevisionLogs fresh;
  fresh.SetVersion(0);
  NxRevisionLog unnumbered;
  ASSERT_EQ(0, fresh.Append(unnumbered));
  fresh.Element(0)->revision_predec = 6;
  EXPECT_EQ(0, admin_->SetVersions(1, 2, 7, &fresh, nullptr));
  EXPECT_EQ(7, fresh.Element(0)->revision);
  EXPECT_EQ(1u, Count(NxSC_SET_VERSIONS));
}

TEST_F(RemoteAdminFake, FileInformationOfNoRecordOrOfTwoRevisionsIsNotAsked) {
  Start(0);
  EXPECT_EQ(0, admin_->DatabaseFileInfo(nullptr, nullptr));
  NxFileInfo data(2), index(4);
  EXPECT_EQ(ERR_NX_ILLEGAL_PARAMETER, admin_->DatabaseFileInfo(&data, &index));
  EXPECT_EQ(0u, Count(NxSC_DATABASE_FILE_INFO));
}

TEST_F(RemoteAdminFake, AnAddedAgentTakesTheServersIdAndAStatusItsServersPhysicalName) {
  Start(0);
  NxReplicatorDesc agent;
  agent.agentName = NxString("nightly");
  EXPECT_EQ(0, admin_->AddReplicationAgent(agent, 0));
  EXPECT_EQ(42u, agent.agentId);
  u32 id = 42;
  NxReplicatorStatus status;
  ASSERT_EQ(0, admin_->GetReplicationAgent(id, status));
  EXPECT_EQ(42u, id);
  EXPECT_STREQ("nightly", status.agentName.StrGet());
  EXPECT_STREQ("standby", status.serverName.StrGet());
  EXPECT_STREQ("host-7", status.physicalServerName.StrGet());
}

TEST_F(RemoteAdminFake, TheDictionaryNamesChangeBeforeTheServerIsAsked) {
  Start(0);
  const NxDateTime stamp(2026, 12, 1, 10, 0, 0);
  EXPECT_EQ(ERR_NX_ILLEGAL_USE,
            admin_->SetDBDictionary(NxString("other_dict"), NxString("/d/other_dict"), stamp));
  NxString logical, physical;
  NxDateTime got;
  EXPECT_EQ(0, admin_->GetDBDictionary(logical, physical, got));
  EXPECT_STREQ("other_dict", logical.StrGet());
  EXPECT_STREQ("/d/other_dict", physical.StrGet());
  EXPECT_EQ(1u, Count(NxSC_ADMIN_301A));
}

// A class's bucket: made on the server only when asked to create, kept by
// the object manager only when the making succeeded, and one per class
// however often it is opened.
TEST_F(RemoteAdminFake, ABucketIsMadeOnlyWhenAskedAndKeptOnlyWhenTheServerMadeIt) {
  struct Case {
    u16 create;
    int answer;
    int expected;
    size_t makings;
    bool kept;
  };
  const Case cases[] = {{0, 0, 0, 0, true},
                        {1, 0, 0, 1, true},
                        {1, ERR_NX_ILLEGAL_USE, ERR_NX_ILLEGAL_USE, 1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "create " << c.create << " answer " << c.answer);
    Start(0, c.answer);
    NxMgr manager(admin_.get(), 0, &base_);
    base_.SetNxMgr(&manager);
    EXPECT_EQ(c.expected, admin_->OpenBucket(nullptr, c.create));
    EXPECT_EQ(c.makings, Count(NxSC_OPEN_INDEX_FILE));
    NxBucket* bucket = nullptr;
    EXPECT_EQ(c.kept, manager.GetBucket(0, bucket) == 0 && bucket != nullptr);
    if (c.kept) {
      // Opened again, the class keeps the bucket it has; nothing is made.
      NxBucket* again = nullptr;
      EXPECT_EQ(0, admin_->OpenBucket(nullptr, 0));
      ASSERT_EQ(0, manager.GetBucket(0, again));
      EXPECT_EQ(bucket, again);
      EXPECT_NE(0, manager.GetBucket(1, again));
      EXPECT_EQ(c.makings, Count(NxSC_OPEN_INDEX_FILE));
    }
    EXPECT_EQ(0, manager.CloseBuckets());
    base_.SetNxMgr(nullptr);
    base_.Install(nullptr);
    admin_.reset();
    client_.reset();
    fake_.reset();
  }
}

TEST_F(RemoteAdminFake, ABucketNeedsTheDatabasesObjectManager) {
  Start(0);
  EXPECT_EQ(ERR_NX_NOT_OPENED, admin_->OpenBucket(nullptr, 1));
  EXPECT_EQ(0u, Count(NxSC_OPEN_INDEX_FILE));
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

// A proxy of one database served by the real program, opened through a
// client of its own.
struct ServedProxy {
  ServedProxy(const std::string& port, const std::string& path, u16 options = 0) : client(&base) {
    opened = ConnectTo(client, port);
    NxString name(path.c_str());
    NxString physical;
    // A database that asks for a login opens with a warning.
    if (opened == 0) opened = client.OpenDatabase(name, id, 2, physical, options, 0, nullptr, nullptr);
    u64 registered = 0;
    NxString none("");
    int rc = opened;
    if (rc >= 0) rc = client.GetServiceId(NxSERVICE_ADMIN, none, registered);
    admin.SetClRegId(registered);
    if (rc >= 0) rc = admin.Init();
    if (rc < 0) opened = rc;
    base.Install(&admin);
  }
  ~ServedProxy() {
    // The test's transaction and resource may be gone already.
    base.current = nullptr;
    (void)base.SetDefaultTransaction(nullptr);
    base.Install(nullptr);
    if (opened >= 0) (void)client.CloseDatabase(id);
  }
  // The requests from here on name a new transaction of the server,
  // registered for resource.
  int WorkInServerTransaction(NxTransactionResource* resource, NxTransaction& transaction) {
    NxRegisterTransactionRequest request;
    request.clientTransactionId = ++lastClientTransaction;
    u32 transactionId = 0;
    const u16 v = kV;
    const int rc = client.Request(
        NxSC_REGISTER_TRANSACTION, [&](NxNixoComJob* job) { return NxPutPayload(job, request, v); },
        [&](NxNixoComJob* job) {
          NxFieldReader io(job);
          io.U32(transactionId);
          return io.rc;
        });
    if (rc < 0) return rc;
    if (transactionId == 0) return ERR_NX_TRANSACTION_NO_RESOURCE;
    resource->SetServerTransaction(transactionId);
    base.WorkIn(resource, &transaction);
    return 0;
  }
  // The locks the server lists for the object.
  int LocksOf(const NxRef& ref) {
    NxObjStateLockList locks;
    const int rc = admin.GetObjectInfo(ref, locks);
    return rc < 0 ? rc : locks.entries.GetCount();
  }

  ProxyBase base;
  NxCommClient client;
  NxRemoteAdmin admin{&base, 2, &client};
  short id = -1;
  u32 lastClientTransaction = 0;
  int opened = -1;
};

// The served databases and "items_db" of the example's dictionary with
// two items, made by a child process: the example's factory table binds
// to the first dictionary a process makes, and this one makes none.
class RemoteAdminServedObjects : public nxtest::ServedDatabases {
 protected:
  void SetUp() override {
    const std::string config = dir_.Write(
        "items.cfg", nxtest::ModuleConfig("databaseDirectory=" + dir_.path() + "\n",
                                          NX_CLIENTSERVER_MODULE_DIR));
    const std::string refs = Path("items.refs");
    ASSERT_EQ(0, nxtest::InChild([&] {
      std::vector<nxtest::ItemRecord> made;
      if (nxtest::MakeItemsDatabase(config, Path("items_db"), 2, made) != 0 || made.size() != 2) {
        return 1;
      }
      FILE* out = std::fopen(refs.c_str(), "wb");
      if (out == nullptr) return 2;
      for (const nxtest::ItemRecord& item : made) (void)std::fwrite(&item.ref, sizeof item.ref, 1, out);
      return std::fclose(out) == 0 ? 0 : 3;
    }));
    FILE* in = std::fopen(refs.c_str(), "rb");
    ASSERT_NE(nullptr, in);
    for (NxRef& ref : items_) ASSERT_EQ(1u, std::fread(&ref, sizeof ref, 1, in));
    std::fclose(in);
    nxtest::ServedDatabases::SetUp();
  }
  NxRef items_[2];
};

TEST_F(RemoteAdminServedObjects, LocksTakenAndReleasedThroughTheProxyAreTheServersOwn) {
  ServedProxy proxy(server_->port, Path("items_db"));
  ASSERT_EQ(0, proxy.opened) << server_->Output();
  nxtest::FakeResource resource(&proxy.base);
  NxTransaction transaction;
  ASSERT_EQ(0, proxy.WorkInServerTransaction(&resource, transaction));
  const NxLockSpec write(NxLK_WRITEvWRITE, NxFLAT);
  NxRef first = items_[0];
  NxRef second = items_[1];
  EXPECT_EQ(0, proxy.admin.LockWatch(first, &write, nullptr)) << server_->Output();
  EXPECT_EQ(1, proxy.LocksOf(first));
  EXPECT_EQ(0, proxy.admin.UnlockWatch(first, &write, nullptr, nullptr));
  EXPECT_EQ(0, proxy.LocksOf(first));
  // Both elements of an array go in one request.
  NxLList both(static_cast<u16>(sizeof(NxRef)), 2, nullptr);
  ASSERT_EQ(0, both.Insert(0, &first));
  ASSERT_EQ(0, both.Insert(1, &second));
  EXPECT_EQ(0, proxy.admin.LockWatch(&both, 3, &write, nullptr));
  EXPECT_EQ(1, proxy.LocksOf(first));
  EXPECT_EQ(1, proxy.LocksOf(second));
  EXPECT_EQ(0, proxy.admin.UnlockWatch(&both, 3, &write, nullptr, nullptr));
  EXPECT_EQ(0, proxy.LocksOf(second));
  // All objects at once.
  NxLockSpec all(NxLK_READvWRITE, NxFLAT);
  EXPECT_EQ(0, proxy.admin.LockAll(&all));
  EXPECT_EQ(0, proxy.admin.UnlockAll(&all));
}

TEST_F(RemoteAdminServedObjects, AWriteLockOfOneClientHoldsOffAnothersUntilReleased) {
  ServedProxy a(server_->port, Path("items_db"));
  ASSERT_EQ(0, a.opened) << server_->Output();
  ServedProxy b(server_->port, Path("items_db"));
  ASSERT_EQ(0, b.opened) << server_->Output();
  // Each in a transaction of its own at the server.
  nxtest::FakeResource ra(&a.base), rb(&b.base);
  NxTransaction ta, tb;
  ASSERT_EQ(0, a.WorkInServerTransaction(&ra, ta));
  ASSERT_EQ(0, b.WorkInServerTransaction(&rb, tb));
  const NxLockSpec write(NxLK_WRITEvWRITE, NxFLAT);
  NxRef item = items_[0];
  ASSERT_EQ(0, a.admin.LockWatch(item, &write, nullptr));
  EXPECT_EQ(ERR_NX_OBJECT_LOCKED, b.admin.LockWatch(item, &write, nullptr));
  EXPECT_EQ(1, b.LocksOf(item)) << "the refused lock left nothing";
  EXPECT_EQ(0, a.admin.UnlockWatch(item, &write, nullptr, nullptr));
  EXPECT_EQ(0, b.admin.LockWatch(item, &write, nullptr));
  EXPECT_EQ(ERR_NX_OBJECT_LOCKED, a.admin.LockWatch(item, &write, nullptr));
}

// Outside a transaction the server would hold a lock for its own default
// transaction, shared by every client: two clients would both "hold" one
// write lock. Such locks and watches are refused, and nothing is held.
TEST_F(RemoteAdminServedObjects, ALockOrWatchNamingNoTransactionIsRefusedAndHoldsNothing) {
  ServedProxy a(server_->port, Path("items_db"));
  ASSERT_EQ(0, a.opened) << server_->Output();
  ServedProxy b(server_->port, Path("items_db"));
  ASSERT_EQ(0, b.opened) << server_->Output();
  const NxLockSpec write(NxLK_WRITEvWRITE, NxFLAT);
  const NxWatchSpec watch(NxWATCH_STORE, NxFLAT);
  NxRef item = items_[0];
  NxLList both(static_cast<u16>(sizeof(NxRef)), 2, nullptr);
  ASSERT_EQ(0, both.Insert(0, &items_[0]));
  ASSERT_EQ(0, both.Insert(1, &items_[1]));
  NxLockSpec all(NxLK_READvWRITE, NxFLAT);
  for (ServedProxy* client : {&a, &b}) {
    EXPECT_EQ(ERR_NX_TRANSACTION_NO_RESOURCE, client->admin.LockWatch(item, &write, nullptr));
    EXPECT_EQ(ERR_NX_TRANSACTION_NO_RESOURCE, client->admin.LockWatch(item, nullptr, &watch));
    EXPECT_EQ(ERR_NX_TRANSACTION_NO_RESOURCE, client->admin.LockWatch(&both, 3, &write, nullptr));
    EXPECT_EQ(ERR_NX_TRANSACTION_NO_RESOURCE, client->admin.LockAll(&all));
  }
  // In a transaction of its own, a client's lock is its own again.
  nxtest::FakeResource ra(&a.base), rb(&b.base);
  NxTransaction ta, tb;
  ASSERT_EQ(0, a.WorkInServerTransaction(&ra, ta));
  ASSERT_EQ(0, b.WorkInServerTransaction(&rb, tb));
  EXPECT_EQ(0, a.admin.LockWatch(item, &write, nullptr));
  EXPECT_EQ(ERR_NX_OBJECT_LOCKED, b.admin.LockWatch(item, &write, nullptr));
}

TEST_F(RemoteAdminServedObjects, AGetThroughTheProxyBringsTheServersRecordAndAnUnknownIdIsRefused) {
  ServedProxy proxy(server_->port, Path("items_db"));
  ASSERT_EQ(0, proxy.opened) << server_->Output();
  nxtest::FakeResource resource(&proxy.base);
  ASSERT_EQ(0, resource.InitBuffers(0, 0, 8, 0));
  NxTransaction transaction;
  ASSERT_EQ(0, proxy.WorkInServerTransaction(&resource, transaction));
  {
    NxRef item = items_[1];
    NxPersClassBuffer record(&resource, NxFLAT);
    ASSERT_EQ(0, proxy.admin.Get(&record, item, nullptr, nullptr, 0, 0, nullptr, 0, nullptr, nullptr,
                                 nullptr, nullptr, 0, nullptr))
        << server_->Output();
    NxRecordHeader header;
    ASSERT_LE(0, record.ReadHeader(header));
    EXPECT_TRUE(header.GetRef().oid == items_[1].oid);
  }
  {
    // With the object manager's explicit "none" for every specification,
    // as a query's load of its hits passes them: the same record.
    NxRef item = items_[0];
    NxPersClassBuffer record(&resource, NxFLAT);
    ASSERT_EQ(0, proxy.admin.Get(&record, item, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC, 0, 0, nullptr, 0,
                                 nullptr, nullptr, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC, 0, nullptr))
        << server_->Output();
    NxRecordHeader header;
    ASSERT_LE(0, record.ReadHeader(header));
    EXPECT_TRUE(header.GetRef().oid == items_[0].oid);
  }
  {
    NxRef unknown = items_[1];
    unknown.oid.L += 1000;
    NxPersClassBuffer record(&resource, NxFLAT);
    EXPECT_EQ(ERR_NX_ALREADY_DELETED,
              proxy.admin.Get(&record, unknown, nullptr, nullptr, 0, 0, nullptr, 0, nullptr,
                              nullptr, nullptr, nullptr, 0, nullptr));
  }
  {
    // An object set's loads pass the explicit none (the all-ones pointers)
    // for every lock and watch, the preload's too: they go as absent,
    // never read through.
    NxRef item = items_[0];
    NxPersClassBuffer record(&resource, NxFLAT);
    ASSERT_EQ(0, proxy.admin.Get(&record, item, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC, 0, 0, nullptr, 0, nullptr,
                                 nullptr, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC, 7, nullptr))
        << server_->Output();
    NxRecordHeader header;
    ASSERT_LE(0, record.ReadHeader(header));
    EXPECT_TRUE(header.GetRef().oid == items_[0].oid);
  }
}

TEST_F(RemoteAdminServedObjects, CollectedReleasesReachTheServerInOneSync) {
  ServedProxy proxy(server_->port, Path("items_db"));
  ASSERT_EQ(0, proxy.opened) << server_->Output();
  CollectingResource resource(proxy.base);
  NxCollectList* list = resource.List();
  ASSERT_NE(nullptr, list);
  // The server applies a batch in the transaction the requests name.
  NxTransaction named;
  ASSERT_EQ(0, proxy.WorkInServerTransaction(resource.get(), named));
  const NxLockSpec write(NxLK_WRITEvWRITE, NxFLAT);
  NxRef first = items_[0];
  NxRef second = items_[1];
  ASSERT_EQ(0, proxy.admin.LockWatch(first, &write, nullptr));
  ASSERT_EQ(0, proxy.admin.LockWatch(second, &write, nullptr));
  (void)list->StartCollect();
  EXPECT_EQ(0, proxy.admin.UnlockWatch(first, &write, nullptr, nullptr));
  EXPECT_EQ(0, proxy.admin.ReallyForget(resource.get(), second, &write, nullptr, nullptr));
  EXPECT_EQ(3u, list->GetCount());
  EXPECT_EQ(1, proxy.LocksOf(first)) << "nothing was sent yet";
  EXPECT_EQ(0, list->EndCollect(0)) << server_->Output();
  EXPECT_EQ(0u, list->GetCount());
  EXPECT_EQ(0, proxy.LocksOf(first));
  EXPECT_EQ(ERR_NX_NO_OBJDESC, proxy.LocksOf(second)) << "forgotten: the server keeps nothing of it";
}

TEST_F(RemoteAdminServedObjects, TheServerChecksTheTypedPasswordOfALogin) {
  struct Case {
    const char* password;
    int expected;
  };
  const Case cases[] = {{"guess", ERR_NX_WRONG_PASSWORD}, {nxtest::kGuardedPassword, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password);
    ServedProxy proxy(server_->port, Path("guarded_db"));
    ASSERT_LE(0, proxy.opened) << server_->Output();
    NxString user("NIXOADM");
    NxString password(c.password);
    EXPECT_EQ(c.expected, proxy.admin.LogIn(user, password, nullptr)) << server_->Output();
    NxString name;
    short number = 0;
    if (c.expected == 0) {
      EXPECT_EQ(0, proxy.admin.GetCurrentUser(name, number));
      EXPECT_STREQ("NIXOADM", name.StrGet());
    }
  }
  EXPECT_FALSE(server_->Has(nxtest::kGuardedPassword)) << "the password is never shown";
}

TEST_F(RemoteAdminServedObjects, TheDatabasesOwnRecordsAndSettingsAreReadThroughTheProxy) {
  ServedProxy proxy(server_->port, Path("shop_db"));
  ASSERT_EQ(0, proxy.opened) << server_->Output();
  NxRemoteAdmin& admin = proxy.admin;
  NxDateTime created;
  EXPECT_EQ(0, admin.GetCreationTime(created));
  EXPECT_NE(0, created.Year());
  NxObjId first, last;
  EXPECT_EQ(0, admin.GetCurrentObjectIdSettings(first, last));
  EXPECT_GT((last != first), 0) << "the fetchable ids lie above the first user id";
  // An internal record goes to the server and its payload comes back
  // whole behind the data file's record header, which the server writes;
  // a load the server refuses leaves the caller's record as it was.
  const int header = static_cast<int>(admin.GetInternalRecordPayloadOffset());
  EXPECT_GT(header, 0) << "the initialisation gives the header size";
  const std::string plan = "every night at two";
  MemFile stored(0, 64);
  ASSERT_LE(0, stored.SizeSet(header + static_cast<int>(plan.size())));
  std::memset(stored.GetPtr(0), 0, static_cast<size_t>(header));
  std::memcpy(stored.GetPtr(header), plan.data(), plan.size());
  EXPECT_EQ(0, admin.StoreInternalRecord(&stored, NxIR_SCHEDULER_DESC));
  MemFile loaded(0, 64);
  EXPECT_EQ(0, admin.LoadInternalRecord(&loaded, NxIR_SCHEDULER_DESC));
  ASSERT_EQ(stored.SizeGet(), loaded.SizeGet());
  EXPECT_EQ(plan, std::string(reinterpret_cast<const char*>(loaded.GetPtr(header)), plan.size()));
  EXPECT_EQ(ERR_NX_ILLEGAL_PARAMETER, admin.LoadInternalRecord(&loaded, NxIR_DIM));
  EXPECT_EQ(stored.SizeGet(), loaded.SizeGet());
  MemFile directory(0, 64);
  EXPECT_LE(0, admin.LoadBaseDirectory(&directory, NxLK_NONE));
  // A block of new ids starts at or above the first user id.
  NxObjId block;
  EXPECT_EQ(0, admin.FetchSurrs(block, 4));
  EXPECT_GE((block != first), 0);
  // The record the open checks: built from the start and the versions,
  // and accepted by the server's check.
  NxDictVersInfo info;
  EXPECT_EQ(0, admin.GetDictVersInfo(info));
  EXPECT_EQ(0, admin.ExamineRevLog(info, 0));
  EXPECT_EQ(0, admin.SetFileSizeLimit(0, 0));
  EXPECT_EQ(0, admin.IsReplicationEnabled());
}

}  // namespace

TEST_F(RemoteAdminServedObjects, VersionsAndRevisionLogsSetThroughTheProxyComeBackFromTheServer) {
  // A database carries its dictionary's versions: the dictionary's own
  // are set.
  ServedProxy proxy(server_->port, Path("shop_dict"), NxDBMGR_DICTIONARY);
  ASSERT_EQ(0, proxy.opened) << server_->Output();
  NxRemoteAdmin& admin = proxy.admin;
  u16 index = 0, layout = 0, revision = 0;
  ASSERT_EQ(0, admin.GetVersions(index, layout, revision));
  // Two revisions, one after the other.
  const u16 next = static_cast<u16>(revision + 1);
  const u16 after = static_cast<u16>(revision + 2);
  const NxDateTime times[2] = {NxDateTime(2026, 12, 2, 9, 30, 0), NxDateTime(2026, 12, 3, 9, 30, 0)};
  for (u16 step = 0; step < 2; ++step) {
    NxRevisionLogs added;
    NxRevisionLog entry;
    entry.revision = static_cast<u16>(next + step);
    entry.changes = static_cast<u16>(3 + step);
    entry.revision_predec = static_cast<u16>(revision + step);
    entry.revtime = times[step];
    ASSERT_EQ(0, added.Append(entry));
    EXPECT_EQ(0, admin.SetVersions(index, layout, entry.revision, &added, nullptr));
  }
  u16 index2 = 0, layout2 = 0, revision2 = 0;
  ASSERT_EQ(0, admin.GetVersions(index2, layout2, revision2));
  EXPECT_EQ(index, index2);
  EXPECT_EQ(layout, layout2);
  EXPECT_EQ(after, revision2);
  // The logs come back in the order the database keeps them, the newest
  // last, as a local read gives them.
  NxRevisionLogs revisions;
  NxUpdateLogs updates;
  ASSERT_EQ(0, admin.GetRevision(0, revisions, updates));
  ASSERT_LE(2u, revisions.GetNum());
  const u32 n = revisions.GetNum();
  for (u16 step = 0; step < 2; ++step) {
    SCOPED_TRACE(step);
    const NxRevisionLog* entry = revisions.Element(n - 2 + step);
    EXPECT_EQ(next + step, entry->revision);
    EXPECT_EQ(3 + step, entry->changes);
    EXPECT_EQ(revision + step, entry->revision_predec);
    EXPECT_EQ(0, entry->revtime.Compare(times[step], NxCMP_IGNOREWILDCARDS));
  }
}

TEST_F(RemoteAdminServedObjects, TheServersFileInformationParentAndAccessPatternComeThroughTheProxy) {
  ServedProxy proxy(server_->port, Path("shop_db"));
  ASSERT_EQ(0, proxy.opened) << server_->Output();
  NxRemoteAdmin& admin = proxy.admin;
  // Both files' records, filled in the revision asked.
  NxFileInfo data(4), index(4);
  ASSERT_EQ(0, admin.DatabaseFileInfo(&data, &index));
  EXPECT_GT(data.clusterSize, 0u);
  EXPECT_GT(data.totalClusters, 0u);
  EXPECT_NE(0, data.creationStamp.Year()) << "a revision-2 part";
  // The parent database the server keeps.
  NxString parent("shop_origin");
  NxDateTime when(2026, 10, 1, 12, 0, 0);
  EXPECT_EQ(0, admin.SetParentBase(parent, when));
  NxString name;
  NxDateTime time;
  EXPECT_EQ(0, admin.GetParentBase(name, time));
  EXPECT_STREQ("shop_origin", name.StrGet());
  EXPECT_EQ(0, time.Compare(when, NxCMP_IGNOREWILDCARDS));
  // Outside a server transaction no pattern can be set: the resource's
  // pattern is cleared.
  nxtest::FakeResource resource(&proxy.base);
  resource.SetActiveAccessPatternId(5);
  EXPECT_GT(0, admin.ActivateAccessPattern(&resource, NxString("bulk")));
  EXPECT_EQ(0, resource.GetActiveAccessPatternId());
}
