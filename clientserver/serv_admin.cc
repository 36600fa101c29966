// The server's administration of a database: registration, the
// dictionary opened through the open-database table, the calling client's
// user, and the dispatcher over the administration's requests.
#include "clientserver/serv_admin.h"

#include <unistd.h>

#include <climits>
#include <new>
#include <string>

#include "clientserver/client_server_comm.h"
#include "clientserver/comm_job.h"
#include "clientserver/db_mgr.h"
#include "clientserver/main_server.h"
#include "clientserver/server_client.h"
#include "clientserver/serv_profile.h"
#include "clientserver/service_codes.h"
#include "inc/nxaccesspattern.h"
#include "inc/nxbase.h"
#include "inc/nxerror.h"
#include "inc/nxparamset.h"
#include "nxcore/inc/nxbaselocation.h"
#include "nxcore/inc/nxcheckers.h"
#include "nxcore/inc/nxuserlookup.h"

namespace {

constexpr u16 kDictionaryOpenMode = 0x401;  // read, named without a directory
constexpr u16 kSubSchemaOpenMode = 1;
constexpr u16 kCloseMode = 1;

// The calling thread's client process, or null outside a client's job.
NxClient* CallingClient() { return dynamic_cast<NxClient*>(NxGetCurrentProcess()); }

// Runs `open` in the dictionary's directory, so that a relative name
// resolves from the database; the table's section (held by the caller)
// serialises the change of the working directory.
template <class Open>
int InDictionaryDirectory(NxBase* base, Open open) {
  NxString directory;
  (void)NxBaseLocation::ChangeDirForDictionary(base, directory);  // always 0
  std::string saved(PATH_MAX, '\0');
  const bool moved = !directory.IsEmpty() && ::getcwd(saved.data(), saved.size()) != nullptr &&
                     ::chdir(directory.StrGet()) == 0;
  const int rc = open();
  if (moved && ::chdir(saved.c_str()) != 0) {
    NxMainServer::Line("could not change back to %s", saved.c_str());
  }
  return rc;
}

}  // namespace

void NxInstallClientUserRecorder() {
  (void)NxSetClientUserRecorder([](NxClient* client, const NxString& name, u16 number) {
    if (client == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
    client->SetLogin(name, static_cast<short>(number));
    return 0;
  });
}

NxServAdmin::NxServAdmin(NxBase* base, u16 openMode)
    : NxLocalAdmin(base, openMode), NxComReg(base, NxSERVICE_ADMIN) {
  (void)Register(nullptr);  // unregistered, no client can reach it: the open goes on
}

NxServAdmin::~NxServAdmin() { (void)UnRegister(); }

int NxServAdmin::GetName1(NxString& name) { return NxLocalAdmin::GetName1(name); }

int NxServAdmin::LockBaseDirectory(u16 lockMode) {
  return base_ != nullptr ? base_->LockBaseDirectory(lockMode) : ERR_NX_ILLEGAL_USE;
}

// ---- Dictionaries ------------------------------------------------------------

int NxServAdmin::AfterDictionaryOpen(int rc, NxClassDict*& dictionary, const NxString& dbName,
                                     const NxString& logical, const NxString& physical,
                                     const NxDateTime& stamp, bool opened) {
  NxDBMgr* table = NxMainServer::pdbmgr;
  if (static_cast<NxBase*>(dictionary) == base_) {
    base_->SetDictNameAll(base_->GetDbName(), base_->GetLogicalName(), base_->GetPhysicalName());
  } else {
    base_->SetDictNameAll(dbName, logical, physical);
  }
  base_->SetDictTimeStamp(stamp);
  if (rc >= 0 && dictionary != nullptr && base_->IsDictionary() == 0 &&
      base_->IsMasterDict() == 0 && dictionary->GetAccessPatternDir() == nullptr) {
    _NxAccessPatternDir* made = nullptr;
    const int patterns = _NxAccessPatternDir::CreateAccessPatternDir(dictionary, made);
    if (patterns < 0) {
      delete made;
      rc = patterns;
    } else {
      delete dictionary->SetAccessPatternDir(made);  // another open's came first
    }
  }
  if (rc < 0) {
    if (opened && dictionary != nullptr && static_cast<NxBase*>(dictionary) != base_ &&
        table != nullptr) {
      (void)table->Close(static_cast<short>(dictionary->GetDBid()), kCloseMode);  // the open's error is the answer
    }
    dictionary = nullptr;
    return rc;
  }
  dictionary_ = dictionary;
  return rc;
}

int NxServAdmin::OpenDictionary(NxClassDict*& dictionary) {
  NxDBMgr* table = NxMainServer::pdbmgr;
  // A base served without a server's table (a table of its own) opens
  // its dictionary as in process.
  if (table == nullptr) return NxLocalAdmin::OpenDictionary(dictionary);
  if (base_ == nullptr) return ERR_NX_ILLEGAL_USE;
  NxString logical, physical;
  NxDateTime stamp;
  (void)GetDBDictionary(logical, physical, stamp);  // an empty name is refused below
  NxBaseOpenResult result;
  int rc = 0;
  bool opened = false;
  if (dictionary == nullptr) {
    NxString name = logical;
    (void)NxBaseLocation::ConstructDictionaryName(base_, name);  // always 0
    if (name.IsEmpty()) return ERR_NX_NO_DICTIONARY_NAME;
    table->BeginCriticalSection();
    short id = static_cast<short>(NxDB_NO_ID);
    rc = InDictionaryDirectory(base_, [&] {
      return table->Open(name, id, &result, NxDBMGR_DICTIONARY, kDictionaryOpenMode, 0, nullptr,
                         nullptr, nullptr, nullptr, 0, 0, 0);
    });
    table->EndCriticalSection();
    if (rc >= 0) {
      opened = true;
      dictionary = result.Base() != nullptr ? result.Base()->cast2NxClassDict() : nullptr;
      if (dictionary == nullptr) rc = ERR_NX_NO_DICTIONARY_FOUND;
      if (rc >= 0) rc = CheckVersions(dictionary);
    } else {
      rc = MapOpenDictionaryErrorCodes(rc);
      dictionary = nullptr;
    }
  } else if (static_cast<NxBase*>(dictionary) != base_) {
    // One more open of the dictionary the caller holds: it stays open
    // while this administration keeps it.
    short id = static_cast<short>(dictionary->GetDBid());
    rc = table->Open(NxString(), id, &result, 0, dictionary->GetOpenMode(), 0, nullptr, nullptr,
                     nullptr, nullptr, 0, 0, 0);
    opened = rc >= 0;
    if (rc >= 0) rc = CheckVersionsEx(dictionary);
  } else {
    rc = CheckVersionsEx(dictionary);
  }
  return AfterDictionaryOpen(rc, dictionary, result.GetDbName(), result.GetLogicalDBName(),
                             result.GetPhysicalDBName(), stamp, opened);
}

int NxServAdmin::OpenSubSchema(NxClassDict*& dictionary, const NxString& name) {
  NxMasterDict* master = base_ != nullptr ? base_->cast2NxMasterDict() : nullptr;
  if (master == nullptr) return ERR_NX_SUBSCHEMA_OPEN;
  if (dictionary != nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  NxDBMgr* table = NxMainServer::pdbmgr;
  if (table == nullptr) return NxLocalAdmin::OpenSubSchema(dictionary, name);
  NxString built = name;
  (void)NxBaseLocation::ConstructDictionaryName(base_, built);  // always 0
  if (built.IsEmpty()) return ERR_NX_NO_DICTIONARY_NAME;
  NxParameterSet params;
  (void)params.Set(std::string("MasterId"), std::to_string(static_cast<int>(base_->GetDBid())), nullptr);  // a missing id is refused by the open
  NxBaseOpenResult result;
  short id = static_cast<short>(NxDB_NO_ID);
  table->BeginCriticalSection();
  int rc = InDictionaryDirectory(base_, [&] {
    return table->Open(built, id, &result, NxDBMGR_DICTIONARY, kSubSchemaOpenMode, 0, nullptr,
                       &params, nullptr, nullptr, 0, 0, 0);
  });
  table->EndCriticalSection();
  const int opened = rc;
  NxClassDict* got = result.Base() != nullptr ? result.Base()->cast2NxClassDict() : nullptr;
  if (rc >= 0 || rc == WRN_NX_LOGIN_REQUIRED || rc == 2000) {
    rc = got != nullptr ? master->CheckVersions(got) : ERR_NX_NO_DICTIONARY_FOUND;
  } else {
    rc = MapOpenDictionaryErrorCodes(rc);
  }
  if (rc < 0) {
    if (got != nullptr && opened >= 0 && opened != 2000) {
      (void)table->Close(static_cast<short>(got->GetDBid()), kCloseMode);  // the check's error is the answer
    }
    return rc;
  }
  dictionary = got;
  return rc;
}

int NxServAdmin::CloseDictionary() {
  NxDBMgr* table = NxMainServer::pdbmgr;
  if (table == nullptr) return NxLocalAdmin::CloseDictionary();
  int rc = 0;
  if (base_ != nullptr && dictionary_ != nullptr && static_cast<NxBase*>(dictionary_) != base_) {
    rc = table->Close(static_cast<short>(dictionary_->GetDBid()), dictionary_->GetOpenMode());
  }
  dictionary_ = nullptr;
  return rc;
}

int NxServAdmin::CloseBase() {
  NxDBMgr* table = NxMainServer::pdbmgr;
  if (table == nullptr) return NxLocalAdmin::CloseBase();
  if (base_ == nullptr) return 0;
  return table->Close(static_cast<short>(base_->GetDBid()), base_->GetOpenMode());
}

// ---- The current user ----------------------------------------------------------

int NxServAdmin::GetCurrentUser(NxString& name, short& id) {
  if (NxClient* client = CallingClient()) client->GetLogin(name, id);
  return id == NxNO_USER ? ERR_NX_NOT_LOGGED_IN : 0;
}

int NxServAdmin::GetCurrentUser(short& id) {
  NxString name;
  return GetCurrentUser(name, id);
}

// ---- Requests --------------------------------------------------------------------

int NxServAdmin::Serve(NxTransaction* /*transaction*/, NxNixoComJob*& job, int& result) {
  NxClient* client = CallingClient();
  if (client == nullptr) return ERR_NX_ILLEGAL_USE;
  result = 0;
  switch (job->Job()->ServiceCode()) {
    case NxSC_LOGIN:
      return Login(client, job, result);
    default:
      return AnswerWith(client, job, ERR_NXC_NO_SERVICE, result);
  }
}

int NxServAdmin::AnswerWith(NxClient* client, NxNixoComJob*& job, int code, int& result) {
  result = code;
  return NxAnswerRequest(client->Messaging(), job, code);
}

int NxServAdmin::StartReply(NxClient* client, u16 code, NxNixoComJob*& reply) {
  reply = nullptr;
  const int rc = client->Messaging()->StartWriting(reply, nullptr, 0, 0, 0);
  if (rc < 0) return rc;
  reply->Job()->SetService(NxSERVICE_ADMIN, GetClRegId(), code);
  return 0;
}

int NxServAdmin::FinishReply(NxClient* client, NxNixoComJob*& reply, int putResult, int code,
                             int& result) {
  if (reply == nullptr) return putResult;
  if (putResult < 0) {
    client->Messaging()->EndWriting(reply);
    return putResult;
  }
  result = code;
  return client->Messaging()->Reply(reply, code, nullptr);
}

int NxServAdmin::Login(NxClient* client, NxNixoComJob*& job, int& result) {
  const u16 v = client->ProtocolVersion();
  NxAdminLoginRequest request;
  int rc = NxGetPayload(job, request, v);
  if (rc < 0) return AnswerWith(client, job, rc, result);
  rc = client->Messaging()->EndReading(job);
  if (rc < 0) return rc;
  NxAdminLoginReply reply;
  short id = NxNO_USER;
  {
    MTXChecker scope("NxServAdmin::Login", NxMTX_EXCLUSIVE, base_);
    if (request.userId == 0) {
      result = LogIn(request.user, request.password, client);
    } else {
      // A switch of the current user keeps to the process's own login:
      // its name and number, or a workspace's.
      NxString name;
      short current = NxNO_USER;
      client->GetLogin(name, current);
      if (current == NxNO_USER) {
        result = ERR_NX_AUTHORIZATION_NOT_ENABLED;
      } else if (request.user == name &&
                 (request.userId == current || request.userId == NxWORKSPACE_USER)) {
        client->SetLogin(request.user, request.userId);
      } else {
        result = ERR_NX_NO_PERMISSION;
      }
    }
    (void)GetCurrentUser(reply.user, id);  // nobody logged in: the reply says so
  }
  reply.userId = static_cast<u16>(id);
  NxNixoComJob* answer = nullptr;
  rc = StartReply(client, NxSC_LOGIN, answer);
  if (rc == 0) rc = NxPutPayload(answer, reply, v);
  return FinishReply(client, answer, rc, result, result);
}
