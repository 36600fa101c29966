// A directory of real databases served by the server program: the
// dictionary "shop_dict", its databases "shop_db" and "guarded_db" (the
// latter with authorization on, its administrator's password
// kGuardedPassword), made by a kernel of the test's process with the real
// index service before the program starts on that directory.
#ifndef NX_CLIENTSERVER_TEST_SERVED_DATABASES_H_
#define NX_CLIENTSERVER_TEST_SERVED_DATABASES_H_

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "clientserver/client_requests.h"
#include "clientserver/service_codes.h"
#include "clientserver/test/main_server_test_support.h"
#include "clientserver/test/server_process.h"
#include "inc/nxbase.h"
#include "inc/nxinit.h"
#include "inc/nxroot.h"
#include "nxcore/inc/nxrootblock.h"
#include "nxcore/test/config/config_test_util.h"
#include "nxcore/test/kernel/kernel_test_util.h"

namespace nxtest {

inline constexpr const char kGuardedPassword[] = "admin-pass";

class ServedDatabases : public ::testing::Test {
 protected:
  static constexpr u16 kVersion = 0x1103;
  ServedDatabases() : types_(NxRECENT_TMGR_VERSION) {}
  void SetUp() override {
    {
      NxKernel kernel(this);
      ASSERT_EQ(1, kernel.rc);
      ASSERT_EQ(0, CreateDatabases());
    }
    transport_ = std::make_unique<TransportRunning>();
    plain_ = std::make_unique<PlainTransport>();
    StartServer();
  }
  void StartServer() {
    server_ = std::make_unique<ServerProcess>(NX_SERVER_PROGRAM, "",
                                              "databaseDirectory=" + dir_.path() + "\n",
                                              "defaultModulePath=" NX_CLIENTSERVER_MODULE_DIR
                                              "\ncreateLockFile=1\n");
    ASSERT_TRUE(server_->WaitFor("Running on service " + server_->port + "."))
        << server_->Output();
  }

  // A kernel of this process on the directory (base-level transactions,
  // as the makers of the files store in), ended with its scope.
  struct NxKernel {
    explicit NxKernel(ServedDatabases* owner) {
      NxParameterSet parameters;
      (void)parameters.Append(
          "ConfigFile",
          owner->dir_.Write("maker.cfg",
                            ModuleConfig("databaseDirectory=" + owner->dir_.path() + "\n",
                                         NX_CLIENTSERVER_MODULE_DIR)),
          1);
      rc = InitNIXO(NxTransactionByBase, parameters, 0);
    }
    ~NxKernel() {
      while (pNIXO != nullptr) (void)DeinitNIXO();
    }
    NxKernel(const NxKernel&) = delete;
    NxKernel& operator=(const NxKernel&) = delete;
    int rc = 0;
  };

  int CreateDatabases() {
    auto* dict = new NxClassDict();
    int rc = dict->Connect(NxString("LOCAL"));
    if (rc >= 0) {
      rc = dict->Create(NxString(Path("shop_dict").c_str()), NxOPEN_EXCLUSIVE, 0, nullptr);
    }
    if (rc < 0) {
      delete dict;  // never opened: nothing else refers to it
      return rc;
    }
    rc = dict->CreateDatabase(NxString(Path("shop_db").c_str()), NxLOCAL, nullptr);
    if (rc >= 0) rc = dict->CreateDatabase(NxString(Path("guarded_db").c_str()), NxLOCAL, nullptr);
    if (rc >= 0) {
      NxBase guarded;
      rc = guarded.Connect("LOCAL");
      if (rc >= 0) {
        rc = guarded.Open(NxString(Path("guarded_db").c_str()), NxOPEN_EXCLUSIVE, dict, 0);
      }
      if (rc >= 0) {
        rc = guarded.EnableAuthorization(NxString(kGuardedPassword), 1, 1, 1);
        const int closedBase = guarded.Close();
        if (rc >= 0 && closedBase < 0) rc = closedBase;
      }
    }
    const int closed = (*NxBase::NIXO())->UngetDictionary(dict);
    return rc < 0 ? rc : closed < 0 ? closed : 0;
  }

  // Opens `database` of "shop_dict" exclusively with a kernel of this
  // process and runs `then` on it while it is open: the open's answer (a
  // warning when it had to replay), or the first error. Only while the
  // server does not hold the files.
  int OpenLocally(const std::string& database,
                  const std::function<int(NxBase&)>& then = nullptr) {
    NxKernel kernel(this);
    if (kernel.rc != 1) return kernel.rc < 0 ? kernel.rc : -1;
    auto* dict = new NxClassDict();
    int rc = dict->Connect(NxString("LOCAL"));
    if (rc >= 0) {
      rc = dict->Open(NxString(Path("shop_dict").c_str()), NxOPEN_EXCLUSIVE,
                      static_cast<NxMasterDict*>(nullptr), 0);
    }
    if (rc < 0) {
      delete dict;  // never opened: nothing else refers to it
      return rc;
    }
    int opened = 0;
    {
      NxBase base;
      opened = base.Connect("LOCAL");
      if (opened >= 0) {
        opened = base.Open(NxString(Path(database).c_str()), NxOPEN_EXCLUSIVE, dict, 0);
        if (opened >= 0) {
          const int done = then != nullptr ? then(base) : 0;
          if (done < 0) opened = done;
          const int closedBase = base.Close();
          if (closedBase < 0) opened = closedBase;
        }
      }
    }
    const int closed = (*NxBase::NIXO())->UngetDictionary(dict);
    return opened < 0 ? opened : closed < 0 ? closed : opened;
  }

  // Whether the server is listed in the lock file of `database`'s data
  // file: 1 or 0, or the error.
  int LockFileOf(const std::string& database) {
    NxKernel kernel(this);
    if (kernel.rc != 1) return kernel.rc < 0 ? kernel.rc : -1;
    return NxRootBlock::HasLockFile(NxString((Path(database) + "/objects.dat").c_str()));
  }

  // Opens `name` of the directory read-write as the client's database:
  // the open's answer.
  int Open(RawClient& client, const std::string& name, NxOpenDatabaseReply& reply) {
    NxOpenDatabaseRequest open;
    open.databaseName = NxString(Path(name).c_str());
    open.openMode = 2;
    return AskPayload(client, NxSC_OPEN_DATABASE, open, reply);
  }
  // Registers a transaction with the default lock and watch modes: its id,
  // 0 when refused.
  u32 Register(RawClient& client) {
    NxRegisterTransactionRequest request;
    request.modelFlags = NxMODEL_DEFAULT_LOCK | NxMODEL_DEFAULT_WATCH;
    request.defaultLockMode = 1;
    request.defaultWatchMode = 1;
    NxRegisterTransactionReply reply;
    u32 job = 0;
    EXPECT_EQ(0, client.Send(NxSC_REGISTER_TRANSACTION, job,
                             [&](NxNixoComJob* j) { return NxPutPayload(j, request, kVersion); }));
    EXPECT_EQ(0, client.Receive(job, [&](NxNixoComJob* j) {
      return NxGetPayload(j, reply, kVersion, request.modelFlags);
    }));
    return reply.transactionId;
  }
  // A client connected on the server's port, or its superuser port.
  std::unique_ptr<RawClient> Connected(bool superuser = false) {
    const std::string port =
        superuser ? std::to_string(std::stoi(server_->port) + 1) : server_->port;
    auto client = std::make_unique<RawClient>(&types_, port);
    EXPECT_EQ(client->rc, 0);
    if (client->rc == 0) {
      EXPECT_EQ(client->ConnectPlainly(), 0);
    }
    return client;
  }
  std::string Path(const std::string& name) const { return dir_.path() + "/" + name; }

  TempDir dir_;
  NxTypeMgr types_;
  // Started once the kernel that made the files has ended.
  std::unique_ptr<TransportRunning> transport_;
  std::unique_ptr<PlainTransport> plain_;
  std::unique_ptr<ServerProcess> server_;
};

}  // namespace nxtest

#endif  // NX_CLIENTSERVER_TEST_SERVED_DATABASES_H_
