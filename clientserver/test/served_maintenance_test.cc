// Maintenance requests of whole databases through the real server program
// on loopback, on databases made locally before it starts: who may run
// them, which paths they may touch, the lock file and the external backup.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "clientserver/client_requests.h"
#include "clientserver/service_codes.h"
#include "clientserver/test/item_records.h"
#include "clientserver/test/main_server_test_support.h"
#include "clientserver/test/server_process.h"
#include "clientserver/test/served_databases.h"
#include "inc/nxbase.h"
#include "inc/nxerror.h"
#include "inc/nxparamset.h"
#include "nxcore/inc/nxadmin.h"
#include "nxcore/inc/nxrepldir.h"
#include "nxcore/test/config/config_test_util.h"

namespace {

using nxtest::AskPayload;
using nxtest::kGuardedPassword;
using nxtest::RawClient;
using nxtest::TempDir;

// A reply without fields.
struct NoReply {
  template <class Io>
  int Transfer(Io& io, u16 /*v*/) {
    return io.rc;
  }
};

// Every regular file below `dir` with its bytes.
std::map<std::string, std::string> FilesOf(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    files[entry.path().string()] = bytes.str();
  }
  return files;
}

NxParameterSet Login(const char* password) {
  NxParameterSet params;
  (void)params.Set("userName", "NIXOADM", nullptr);
  (void)params.Set("passWord", password, nullptr);
  return params;
}

struct Named {
  const char* name;
  u16 code;
  bool carriesParameters;  // whether the request's layout has a parameter set
};

// The requests that change a database and need its administrator's rights.
// Those without a parameter set cannot carry a login: only the superuser
// runs them on such a database.
const std::vector<Named> kGuardedRequests = {
    {"recover", NxSC_RECOVER_DATABASE, false},
    {"reorganise", NxSC_REORG_DATABASE, true},
    {"re-index", NxSC_RE_INDEX_DATABASE, true},
    {"convert", NxSC_CONVERT_DATABASE, true},
    {"update", NxSC_UPDATE_DATABASE, true},
    {"version all", NxSC_VERS_ALL_DATABASE, true},
    {"defragment", NxSC_DEFRAGMENT_DATABASE, true},
    {"force no recovery", NxSC_FORCE_NO_RECOVERY, false},
    {"force disable replication", NxSC_FORCE_DISABLE_REPLICATION, false},
};

class ServedMaintenance : public nxtest::ServedDatabases {
 protected:
  // Sends a maintenance request on `name` of the directory: the reply's
  // code; the names block (when the request has one) in `names`.
  int Maintain(RawClient& client, u16 code, const std::string& name,
               const NxParameterSet* params, NxDatabaseNames* names = nullptr) {
    NxMaintenanceRequest request;
    request.code = code;
    request.databaseName = NxString(Path(name).c_str());
    request.pendingRate = 10;
    request.hasFlags = true;
    if (params != nullptr) request.params = *params;
    if (code == NxSC_FORCE_NO_RECOVERY || code == NxSC_FORCE_DISABLE_REPLICATION) {
      NoReply none;
      return AskPayload(client, code, request, none);
    }
    NxDatabaseNames own;
    return AskPayload(client, code, request, names != nullptr ? *names : own);
  }
  int LockFileInfo(RawClient& client, const std::string& name, NxLockFileInfoReply& reply) {
    NxMaintenanceRequest request;
    request.code = NxSC_GET_LOCK_FILE_INFO;
    request.databaseName = NxString(Path(name).c_str());
    return AskPayload(client, NxSC_GET_LOCK_FILE_INFO, request, reply);
  }
  int Copy(RawClient& client, const std::string& from, const std::string& to) {
    NxCopyDatabaseRequest request;
    request.source = NxString(from.c_str());
    request.destination = NxString(to.c_str());
    NoReply none;
    return AskPayload(client, NxSC_COPY_DATABASE, request, none);
  }
  // Restore Backup of `database` (a path as it is sent) from the backup
  // directory `location`; `block` in place of the description's stored
  // form when given.
  int Restore(RawClient& client, const std::string& database, const std::string& location,
              const std::vector<u8>* block = nullptr) {
    NxRestoreBackupRequest request;
    request.databaseName = NxString(database.c_str());
    NxRestoreDesc desc;
    desc.location = NxString(location.c_str());
    if (block != nullptr) {
      request.restoreDescription = *block;
    } else if (desc.StoreToData(request.restoreDescription, 0) != 0) {
      return ERR_NX_BUFFER_CORRUPTED;
    }
    NoReply none;
    return AskPayload(client, NxSC_RESTORE_BACKUP, request, none);
  }
  int Close(RawClient& client, const NxOpenDatabaseReply& opened) {
    NxDatabaseIdRequest request;
    request.databaseId = opened.databaseId;
    NoReply none;
    return AskPayload(client, NxSC_CLOSE_DATABASE, request, none);
  }
};

TEST_F(ServedMaintenance, OnADatabaseWithAuthorizationOnlyItsAdministratorOrTheSuperuserMaintainsIt) {
  auto client = Connected();
  const auto before = FilesOf(Path("guarded_db"));
  ASSERT_FALSE(before.empty());
  const NxParameterSet wrong = Login("not-the-password");
  for (const Named& request : kGuardedRequests) {
    // Without credentials: refused (versioning asks its user to log in).
    const int refused = request.code == NxSC_VERS_ALL_DATABASE ? ERR_NX_LOGIN_FAILED
                                                               : ERR_NX_NO_PERMISSION;
    EXPECT_EQ(refused, Maintain(*client, request.code, "guarded_db", nullptr))
        << request.name << "\n" << server_->Output();
    EXPECT_EQ(request.carriesParameters ? ERR_NX_LOGIN_FAILED : refused,
              Maintain(*client, request.code, "guarded_db", &wrong))
        << request.name;
  }
  // A restore carries no parameters: only the superuser restores such a
  // database.
  EXPECT_EQ(ERR_NX_NO_PERMISSION, Restore(*client, Path("guarded_db"), Path("backups")));
  EXPECT_EQ(before, FilesOf(Path("guarded_db"))) << "a refused request changed the files";

  // The administrator's password runs each of them, as does the superuser
  // without one.
  const NxParameterSet admin = Login(kGuardedPassword);
  auto superuser = Connected(true);
  for (const Named& request : kGuardedRequests) {
    const int rc = request.carriesParameters
                       ? Maintain(*client, request.code, "guarded_db", &admin)
                       : Maintain(*superuser, request.code, "guarded_db", nullptr);
    EXPECT_NE(ERR_NX_NO_PERMISSION, rc) << request.name;
    EXPECT_NE(ERR_NX_LOGIN_FAILED, rc) << request.name << "\n" << server_->Output();
  }
  // The superuser's restore runs; this server has no backup agent.
  EXPECT_NE(ERR_NX_NO_PERMISSION, Restore(*superuser, Path("guarded_db"), Path("backups")));
  EXPECT_GE(Maintain(*superuser, NxSC_RECOVER_DATABASE, "guarded_db", nullptr), 0)
      << server_->Output();
  // Nothing of it broke the database.
  NxOpenDatabaseReply opened;
  EXPECT_EQ(WRN_NX_LOGIN_REQUIRED, Open(*client, "guarded_db", opened)) << server_->Output();
  EXPECT_EQ(0, Close(*client, opened));
}

TEST_F(ServedMaintenance, AReorganisationRunsOnAClosedDatabaseAndNotUnderAnOpenOne) {
  auto holder = Connected();
  NxOpenDatabaseReply opened;
  ASSERT_EQ(0, Open(*holder, "shop_db", opened)) << server_->Output();
  auto client = Connected();
  NxDatabaseNames names;
  EXPECT_EQ(ERR_NX_NO_ACCESS, Maintain(*client, NxSC_REORG_DATABASE, "shop_db", nullptr, &names));
  // A restore needs it for exclusive writing: refused while it is held.
  EXPECT_EQ(ERR_NX_NO_ACCESS, Restore(*client, Path("shop_db"), Path("backups")));
  EXPECT_EQ(0, Close(*holder, opened));

  names = NxDatabaseNames();
  EXPECT_EQ(0, Maintain(*client, NxSC_REORG_DATABASE, "shop_db", nullptr, &names))
      << server_->Output();
  EXPECT_STREQ(Path("shop_db").c_str(), names.physicalName.StrGet());
  EXPECT_EQ(0, Maintain(*client, NxSC_RE_INDEX_DATABASE, "shop_db", nullptr)) << server_->Output();
  // The client is free again, and the database opens as before.
  EXPECT_EQ(0, Open(*client, "shop_db", opened)) << server_->Output();
  EXPECT_EQ(0, Close(*client, opened));
}

TEST_F(ServedMaintenance, CopyAndRestoreStayInsideTheDatabaseRoots) {
  TempDir outside;
  auto client = Connected();
  struct Case {
    const char* what;
    std::string source;
    std::string destination;
  };
  const std::vector<Case> cases = {
      {"destination outside", Path("shop_db"), outside.path() + "/stolen"},
      {"destination through ..", Path("shop_db"), Path("../escaped")},
      {"source outside", outside.path() + "/elsewhere", Path("fetched")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ERR_NX_NO_ACCESS, Copy(*client, c.source, c.destination)) << c.what;
  }
  EXPECT_TRUE(std::filesystem::is_empty(outside.path()));
  EXPECT_FALSE(std::filesystem::exists(Path("../escaped")));
  EXPECT_FALSE(std::filesystem::exists(Path("fetched")));

  // A maintenance request on a database outside is refused before
  // anything is opened there.
  for (const u16 code : {NxSC_RECOVER_DATABASE, NxSC_REORG_DATABASE, NxSC_GET_LOCK_FILE_INFO}) {
    NxMaintenanceRequest request;
    request.code = code;
    request.databaseName = NxString((outside.path() + "/made").c_str());
    request.hasFlags = true;
    NxDatabaseNames names;
    if (code == NxSC_GET_LOCK_FILE_INFO) {
      NxLockFileInfoReply reply;
      EXPECT_EQ(ERR_NX_NO_ACCESS, AskPayload(*client, code, request, reply)) << code;
    } else {
      EXPECT_EQ(ERR_NX_NO_ACCESS, AskPayload(*client, code, request, names)) << code;
    }
  }

  // A restore reads its backup's directory and writes its database: both
  // lie inside the roots, the directory named by an absolute path.
  const auto shop = FilesOf(Path("shop_db"));
  const std::vector<Case> restores = {
      {"database outside", outside.path() + "/restored", Path("backups")},
      {"database through ..", Path("../restored"), Path("backups")},
      {"backup outside", Path("shop_db"), outside.path()},
      {"backup through ..", Path("shop_db"), Path("../backups")},
      {"backup by a relative path", Path("shop_db"), "backups"},
      {"no backup named", Path("shop_db"), ""},
  };
  for (const Case& c : restores) {
    const int rc = Restore(*client, c.source, c.destination);
    EXPECT_TRUE(rc == ERR_NX_NO_ACCESS || (c.destination.empty() && rc == ERR_NX_ILLEGAL_PARAMETER))
        << c.what << ": " << rc;
  }
  EXPECT_TRUE(std::filesystem::is_empty(outside.path()));
  EXPECT_FALSE(std::filesystem::exists(Path("../restored")));
  // At a verbose level above 2 the console names the database and the
  // backup's directory of each loaded description.
  ASSERT_TRUE(server_->Say("verbose=3"));
  ASSERT_TRUE(server_->WaitFor("Verbose mode is now 3.", 10)) << server_->Output();
  EXPECT_EQ(ERR_NX_NO_ACCESS, Restore(*client, Path("shop_db"), outside.path()));
  EXPECT_TRUE(server_->WaitFor("dbame=" + Path("shop_db") + ", fname=" + outside.path(), 10))
      << server_->Output();
  EXPECT_EQ(shop, FilesOf(Path("shop_db"))) << "a refused restore changed the database";

  // Inside the roots the copy is made, and the kernel opens it.
  EXPECT_EQ(0, Copy(*client, Path("shop_db"), Path("shop_copy"))) << server_->Output();
  EXPECT_GE(OpenLocally("shop_copy"), 0);
}

TEST_F(ServedMaintenance, ADamagedRestoreDescriptionIsAnsweredAndNothingIsOpened) {
  auto client = Connected();
  NxRestoreDesc desc;
  desc.location = NxString(Path("backups").c_str());
  std::vector<u8> whole;
  ASSERT_EQ(0, desc.StoreToData(whole, 0));
  std::vector<u8> cut(whole.begin(), whole.end() - 1);
  std::vector<u8> longName = whole;
  longName[8] = 0xFF;  // the location's length word runs past the block
  longName[9] = 0x7F;
  struct Case {
    const char* what;
    std::vector<u8> block;
  };
  const std::vector<Case> cases = {
      {"empty", {}},
      {"a few bytes", {1, 2, 3}},
      {"cut by one byte", cut},
      {"a location past the block", longName},
  };
  const auto before = FilesOf(Path("shop_db"));
  for (const Case& c : cases) {
    EXPECT_EQ(ERR_NX_BUFFER_CORRUPTED, Restore(*client, Path("shop_db"), "", &c.block)) << c.what;
  }
  EXPECT_EQ(before, FilesOf(Path("shop_db")));
  // The client is served on: its next request opens the database.
  NxOpenDatabaseReply opened;
  EXPECT_EQ(0, Open(*client, "shop_db", opened)) << server_->Output();
  EXPECT_EQ(0, Close(*client, opened));
}

// A replica's chunks wait for the replication plug-ins: the request is
// answered at once, and the client is served on.
TEST_F(ServedMaintenance, AChunkOfAReplicaIsAnsweredNotImplementedAndTheClientServedOn) {
  auto client = Connected();
  NxOpenDatabaseReply opened;
  ASSERT_EQ(0, Open(*client, "shop_db", opened)) << server_->Output();
  for (const i32 index : {-6, 0, -2}) {
    NxTransmitChunkRequest chunk;
    chunk.fileIndex = index;
    chunk.data = {1, 2, 3, 4};
    NoReply none;
    EXPECT_EQ(ERR_NX_NOT_IMPL, AskPayload(*client, NxSC_TRANSMIT_TBCHUNK, chunk, none)) << index;
  }
  EXPECT_EQ(0, Close(*client, opened));
}

TEST_F(ServedMaintenance, TheLockFileIsReadFromAnOpenDatabaseAndOnlyTheSuperuserRemovesIt) {
  auto client = Connected();
  NxLockFileInfoReply reply;
  // A database that does not open has no lock file to report as empty.
  EXPECT_LT(LockFileInfo(*client, "no_such_db", reply), 0) << server_->Output();
  EXPECT_TRUE(reply.applications.empty());

  auto holder = Connected();
  NxOpenDatabaseReply opened;
  ASSERT_EQ(0, Open(*holder, "shop_db", opened)) << server_->Output();
  reply = NxLockFileInfoReply();
  EXPECT_GE(LockFileInfo(*client, "shop_db", reply), 0) << server_->Output();
  ASSERT_FALSE(reply.applications.empty());
  EXPECT_FALSE(reply.applications.front().protocols.empty());
  EXPECT_STREQ(Path("shop_db").c_str(), reply.names.physicalName.StrGet());

  EXPECT_EQ(ERR_NX_NO_PERMISSION,
            Maintain(*client, NxSC_REMOVE_DATABASE_LOCK_FILE, "shop_db", nullptr));
  EXPECT_EQ(1, LockFileOf("shop_db")) << "the refused removal took the lock file";
  EXPECT_EQ(0, Close(*holder, opened));
}

TEST_F(ServedMaintenance, ExternalBackupRunsOnTheClientsOpenDatabase) {
  auto client = Connected();
  NxExternalBackupRequest request;
  request.action = 1;
  NxTwoTexts texts;
  EXPECT_EQ(ERR_NX_NOT_OPENED, AskPayload(*client, NxSC_EXTERNAL_BACKUP, request, texts));

  NxOpenDatabaseReply opened;
  ASSERT_EQ(0, Open(*client, "shop_db", opened)) << server_->Output();
  request.action = 7;
  texts.first = NxString("x");
  EXPECT_EQ(0, AskPayload(*client, NxSC_EXTERNAL_BACKUP, request, texts));
  EXPECT_TRUE(texts.first.IsEmpty());
  EXPECT_TRUE(texts.second.IsEmpty());

  // Begun, running, a second begin refused, ended. (The file names come
  // from a replicating database's backup switch; this one has none.)
  request.action = 1;
  EXPECT_EQ(0, AskPayload(*client, NxSC_EXTERNAL_BACKUP, request, texts)) << server_->Output();
  EXPECT_EQ(ERR_NX_BACKUP_RUNNING, AskPayload(*client, NxSC_EXTERNAL_BACKUP, request, texts));
  request.action = 2;
  EXPECT_GT(AskPayload(*client, NxSC_EXTERNAL_BACKUP, request, texts), 0);
  request.action = 0;
  EXPECT_EQ(0, AskPayload(*client, NxSC_EXTERNAL_BACKUP, request, texts)) << server_->Output();
  request.action = 2;
  EXPECT_EQ(0, AskPayload(*client, NxSC_EXTERNAL_BACKUP, request, texts));
  EXPECT_EQ(0, Close(*client, opened));
}

TEST_F(ServedMaintenance, TheAdministratorsPasswordNeverReachesTheConsole) {
  ASSERT_TRUE(server_->Say("verbose=20"));
  // The console's line comes from another thread than the client's
  // request: the level is set only once the server says so.
  ASSERT_TRUE(server_->WaitFor("Verbose mode is now 20.", 10)) << server_->Output();
  auto client = Connected();
  const NxParameterSet admin = Login(kGuardedPassword);
  const int rc = Maintain(*client, NxSC_VERS_ALL_DATABASE, "guarded_db", &admin);
  EXPECT_NE(ERR_NX_NO_PERMISSION, rc);
  EXPECT_NE(ERR_NX_LOGIN_FAILED, rc);
  EXPECT_TRUE(server_->WaitFor("guarded_db", 10));
  EXPECT_EQ(std::string::npos, server_->Output().find(kGuardedPassword)) << server_->Output();
}

}  // namespace

namespace {

using nxtest::ItemRecord;

// What a database holds of Item: the extent's records and the records of
// the items as they were made.
struct ItemContents {
  int extentRc = -1;
  std::vector<std::vector<u8>> extent;
  int madeRc = -1;
  std::vector<std::vector<u8>> made;
};

// A database of items made by a kernel of the test's process, and copies
// of it for each run through the server program and by a local handle.
class ServedAgainstLocal : public ::testing::Test {
 protected:
  // Many data and index blocks: a run that copies or rewrites part of the
  // files shows in the extent or the records.
  static constexpr u32 kItems = 10000;
  ServedAgainstLocal() : types_(NxRECENT_TMGR_VERSION) {}
  void SetUp() override {
    config_ = dir_.Write("maker.cfg", nxtest::ModuleConfig("databaseDirectory=" + dir_.path() + "\n",
                                                           NX_CLIENTSERVER_MODULE_DIR));
    ASSERT_EQ(0, nxtest::MakeItemsDatabase(config_, Path("items_db"), kItems, items_));
    ASSERT_EQ(kItems, items_.size());
  }
  // The files of `from` as a database `to` of the same dictionary.
  int Duplicate(const std::string& from, const std::string& to) {
    const std::string cp = "cp -a '" + Path(from) + "' '" + Path(to) + "'";
    return std::system(cp.c_str());
  }
  // The transport and the server program, once the local runs are over.
  void StartServer() {
    transport_ = std::make_unique<nxtest::TransportRunning>();
    plain_ = std::make_unique<nxtest::PlainTransport>();
    server_ = nxtest::ServerProgramOn(NX_SERVER_PROGRAM, dir_.path(), NX_CLIENTSERVER_MODULE_DIR);
    ASSERT_TRUE(server_->WaitFor("Running on service " + server_->port + "."))
        << server_->Output();
  }
  ItemContents ContentsOf(const std::string& database) {
    ItemContents contents;
    std::vector<ItemRecord> extent;
    contents.extentRc =
        nxtest::ReadItemExtent(config_, Path(database), items_.front().ref.clid, extent);
    for (const ItemRecord& item : extent) contents.extent.push_back(item.bytes);
    std::vector<ItemRecord> made = items_;
    contents.madeRc = nxtest::ReadItemRecords(config_, Path(database), made);
    for (const ItemRecord& item : made) contents.made.push_back(item.bytes);
    return contents;
  }
  std::string Path(const std::string& name) const { return dir_.path() + "/" + name; }

  nxtest::TempDir dir_;
  NxTypeMgr types_;
  std::string config_;
  std::vector<ItemRecord> items_;
  std::unique_ptr<nxtest::TransportRunning> transport_;
  std::unique_ptr<nxtest::PlainTransport> plain_;
  std::unique_ptr<nxtest::ServerProcess> server_;
};

// A run on a database: through the server the request `code` on the
// database (Copy Database copies it to `database` + "_copy"), locally the
// same handle call.
struct Differential {
  const char* name;
  u16 code;
  int (*local)(NxBase& base, const NxString& database, const NxString& copy);
};

const Differential kDifferentials[] = {
    {"copy", NxSC_COPY_DATABASE,
     [](NxBase& base, const NxString& database, const NxString& copy) {
       return base.Copy(database, copy, nullptr);
     }},
    {"force no recovery", NxSC_FORCE_NO_RECOVERY,
     [](NxBase& base, const NxString& database, const NxString&) {
       return base.ForceNoRecovery(database);
     }},
    {"force disable replication", NxSC_FORCE_DISABLE_REPLICATION,
     [](NxBase& base, const NxString& database, const NxString&) {
       return base.ForceDisableReplication(database);
     }},
};

}  // namespace

TEST_F(ServedAgainstLocal, CopyAndForcedStartsGiveTheSameDatabasesAsTheLocalCalls) {
  // Each run has its own copy of the items, one for the server and one
  // for the local handle.
  for (const Differential& run : kDifferentials) {
    const std::string name = std::to_string(run.code);
    ASSERT_EQ(0, Duplicate("items_db", "served_" + name));
    ASSERT_EQ(0, Duplicate("items_db", "local_" + name));
  }
  std::map<u16, int> localRc;
  for (const Differential& run : kDifferentials) {
    const std::string name = "local_" + std::to_string(run.code);
    localRc[run.code] = nxtest::WithLocalHandle(config_, [&](NxBase& base) {
      return run.local(base, NxString(Path(name).c_str()), NxString(Path(name + "_copy").c_str()));
    });
  }
  StartServer();
  std::map<u16, int> servedRc;
  {
    auto client = std::make_unique<RawClient>(&types_, server_->port);
    ASSERT_EQ(0, client->rc);
    ASSERT_EQ(0, client->ConnectPlainly());
    for (const Differential& run : kDifferentials) {
      const std::string name = Path("served_" + std::to_string(run.code));
      NoReply none;
      if (run.code == NxSC_COPY_DATABASE) {
        NxCopyDatabaseRequest request;
        request.source = NxString(name.c_str());
        request.destination = NxString((name + "_copy").c_str());
        servedRc[run.code] = AskPayload(*client, run.code, request, none);
      } else {
        NxMaintenanceRequest request;
        request.code = run.code;
        request.databaseName = NxString(name.c_str());
        request.pendingRate = 10;
        servedRc[run.code] = AskPayload(*client, run.code, request, none);
      }
    }
  }
  server_.reset();  // the files are the kernel's again

  for (const Differential& run : kDifferentials) {
    SCOPED_TRACE(run.name);
    EXPECT_EQ(localRc[run.code], servedRc[run.code]);
    EXPECT_EQ(0, servedRc[run.code]);
    std::string database = std::to_string(run.code);
    if (run.code == NxSC_COPY_DATABASE) database += "_copy";
    const ItemContents served = ContentsOf("served_" + database);
    const ItemContents local = ContentsOf("local_" + database);
    ASSERT_EQ(0, served.extentRc);
    ASSERT_EQ(0, local.extentRc);
    EXPECT_EQ(kItems, served.extent.size());
    EXPECT_EQ(served.extent, local.extent);
    ASSERT_EQ(0, served.madeRc);
    ASSERT_EQ(0, local.madeRc);
    EXPECT_EQ(served.made, local.made);
    std::vector<std::vector<u8>> made;
    for (const ItemRecord& item : items_) made.push_back(item.bytes);
    EXPECT_EQ(made, served.made) << "the objects are not those the database was made with";
  }
}

namespace {

// A module folder of the library's modules and the test backup agent, as
// links: the server program and a test kernel load modules from the one
// folder they are given.
std::string ModulesWithBackupAgent(const nxtest::TempDir& dir) {
  namespace fs = std::filesystem;
  const fs::path folder = fs::path(dir.path()) / "modules";
  fs::create_directory(folder);
  // The agent first: it stands in for a backup module of the same name.
  for (const char* from : {NX_CLIENTSERVER_AGENT_DIR, NX_CLIENTSERVER_MODULE_DIR}) {
    for (const auto& entry : fs::directory_iterator(from)) {
      const fs::path link = folder / entry.path().filename();
      if (entry.path().extension() == ".so" && !fs::exists(link)) {
        fs::create_symlink(entry.path(), link);
      }
    }
  }
  return folder.string();
}

// Restores `database` from the backup directory `location` with a local
// handle, as the server runs it: opened for exclusive writing in the
// restore mode, the administration's restore, closed.
int RestoreLocally(NxBase& base, const NxString& database, const NxString& location) {
  NxRestoreDesc desc;
  desc.location = location;
  base.SetRunningMode(NxRM_RESTORE);
  int rc = base.Open(database, NxOPEN_EXCLUSIVE_WRITER, nullptr, 0);
  base.ResetRunningMode(NxRM_RESTORE);
  if (rc < 0) return rc;
  NxAdmin* admin = base.GetAdmin();
  rc = admin != nullptr ? admin->RestoreBackup(desc) : ERR_NX_NOT_OPENED;
  const int closed = base.Close();
  return rc == 0 ? closed : rc;
}

}  // namespace

// The test backup agent's backup deletes some items in one transaction:
// a restore through the server and the local one give the same answer
// and the same databases, without those items.
TEST_F(ServedAgainstLocal, ARestoreThroughTheServerGivesTheDatabaseTheLocalRestoreGives) {
  constexpr u32 kDeleted = 25;
  const std::string backup = Path("backup");
  std::filesystem::create_directory(backup);
  {
    std::ofstream out(backup + "/backup.refs", std::ios::binary);
    for (u32 i = 0; i < kDeleted; ++i) {
      out.write(reinterpret_cast<const char*>(&items_[i * 7].ref), sizeof(NxRef));
    }
  }
  ASSERT_EQ(0, Duplicate("items_db", "served_restore"));
  ASSERT_EQ(0, Duplicate("items_db", "local_restore"));
  const std::string modules = ModulesWithBackupAgent(dir_);
  const std::string agentConfig = dir_.Write(
      "agent.cfg", nxtest::ModuleConfig("databaseDirectory=" + dir_.path() + "\n", modules));
  const int localRc = nxtest::WithLocalHandle(agentConfig, [&](NxBase& base) {
    return RestoreLocally(base, NxString(Path("local_restore").c_str()),
                          NxString(backup.c_str()));
  });

  transport_ = std::make_unique<nxtest::TransportRunning>();
  plain_ = std::make_unique<nxtest::PlainTransport>();
  server_ = nxtest::ServerProgramOn(NX_SERVER_PROGRAM, dir_.path(), modules);
  ASSERT_TRUE(server_->WaitFor("Running on service " + server_->port + ".")) << server_->Output();
  int servedRc = -1;
  {
    RawClient client(&types_, server_->port);
    ASSERT_EQ(0, client.rc);
    ASSERT_EQ(0, client.ConnectPlainly());
    NxRestoreBackupRequest request;
    request.databaseName = NxString(Path("served_restore").c_str());
    NxRestoreDesc desc;
    desc.location = NxString(backup.c_str());
    ASSERT_EQ(0, desc.StoreToData(request.restoreDescription, 0));
    u32 id = 0;
    ASSERT_EQ(0, client.Send(
                     NxSC_RESTORE_BACKUP, id,
                     [&](NxNixoComJob* job) { return NxPutPayload(job, request, 0x1103); },
                     NxSERVICE_CLIENT_PROCESS, 1));
    u32 replyFields = 1;
    servedRc = client.Receive(id, [&](NxNixoComJob* job) {
      replyFields = job->Job()->BodyLength();
      return 0;
    });
    EXPECT_EQ(0u, replyFields) << "the reply carries no fields";
  }
  const std::string output = server_->Output();
  server_.reset();  // the files are the kernel's again

  EXPECT_EQ(0, localRc);
  EXPECT_EQ(localRc, servedRc) << output;
  const ItemContents served = ContentsOf("served_restore");
  const ItemContents local = ContentsOf("local_restore");
  ASSERT_EQ(0, served.extentRc);
  ASSERT_EQ(0, local.extentRc);
  EXPECT_EQ(kItems - kDeleted, served.extent.size());
  EXPECT_TRUE(served.extent == local.extent) << "the extents differ";
  EXPECT_TRUE(served.made == local.made) << "the items differ";
  ASSERT_EQ(kItems, served.made.size());
  for (u32 i = 0; i < kItems; ++i) {
    const bool deleted = i % 7 == 0 && i / 7 < kDeleted;
    EXPECT_EQ(deleted, served.made[i].empty()) << "item " << i;
  }
}
