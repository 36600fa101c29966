// The server's administration of a database: registration, the
// dictionary opened through the open-database table, the calling client's
// user, and the dispatcher over the administration's requests.
#include "clientserver/serv_admin.h"

#include <unistd.h>

#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "clientserver/class_description.h"
#include "clientserver/client_server_comm.h"
#include "clientserver/comm_job.h"
#include "clientserver/db_mgr.h"
#include "clientserver/main_server.h"
#include "clientserver/server_client.h"
#include "clientserver/serv_profile.h"
#include "clientserver/service_codes.h"
#include "inc/nxaccesspattern.h"
#include "inc/nxbase.h"
#include "inc/internal/nxprocess.h"
#include "inc/tools/memfile.h"
#include "inc/nxdatime.h"
#include "inc/nxerror.h"
#include "inc/nxexcept.h"
#include "inc/nxnote.h"
#include "inc/nxparamobj.h"
#include "inc/nxobjid.h"
#include "inc/nxparamset.h"
#include "inc/nxtransaction.h"
#include "inc/nxtransres.h"
#include "nxcore/inc/nxbaselocation.h"
#include "nxcore/inc/nxcheckers.h"
#include "nxcore/inc/nxdbidxdesc.h"
#include "nxcore/inc/nxrepldir.h"
#include "nxcore/inc/nxupdatelogs.h"
#include "nxcore/inc/nxrepswitch.h"
#include "nxcore/inc/nxuserlookup.h"

namespace {

constexpr u16 kDictionaryOpenMode = 0x401;  // read, named without a directory
constexpr u16 kSubSchemaOpenMode = 1;
// Used to undo an open whose later checks failed. The regular closes pass the open mode of the
// base or dictionary instead.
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
  // The current directory is recorded before it is changed. If it cannot be read, the && chain
  // stops ahead of chdir, and open runs where the process already is, so there is no move that
  // could not be undone.
  const bool moved = !directory.IsEmpty() && ::getcwd(saved.data(), saved.size()) != nullptr &&
                     ::chdir(directory.StrGet()) == 0;
  const int rc = open();
  // Done before returning, so that the caller still holds the table's section while the directory
  // changes back. A failure is logged and leaves the open's answer as it is.
  if (moved && ::chdir(saved.c_str()) != 0) {
    NxMainServer::Line("could not change back to %s", saved.c_str());
  }
  return rc;
}

// The record's bytes as a memory file and back.
void ToMemFile(const std::vector<u8>& bytes, MemFile& file) {
  // The size is set first so that GetPtr(0) has room for the copy. Empty data skips the copy,
  // since data() of an empty vector may be null.
  file.SizeSet(static_cast<int>(bytes.size()));
  if (!bytes.empty()) std::memcpy(file.GetPtr(0), bytes.data(), bytes.size());
}
std::vector<u8> FromMemFile(MemFile& file) {
  const int size = file.SizeGet();
  // A file without content gives an empty vector, and its pointer is not asked for.
  if (size <= 0) return {};
  const auto* bytes = static_cast<const u8*>(file.GetPtr(0));
  return std::vector<u8>(bytes, bytes + size);
}

}  // namespace

// Hooks in a function that stores the user's name and number in the client's process object.
// GetCurrentUser, Login and AdministratorOnly read the login back from there through GetLogin.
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

// The registration is withdrawn while the object is still whole, before the base class destructors
// run.
NxServAdmin::~NxServAdmin() { (void)UnRegister(); }

int NxServAdmin::GetName1(NxString& name) { return NxLocalAdmin::GetName1(name); }

int NxServAdmin::LockBaseDirectory(u16 lockMode) {
  return base_ != nullptr ? base_->LockBaseDirectory(lockMode) : ERR_NX_ILLEGAL_USE;
}

// ---- Dictionaries ------------------------------------------------------------

int NxServAdmin::AfterDictionaryOpen(int rc, NxClassDict*& dictionary, const NxString& dbName,
                                     const NxString& logical, const NxString& physical,
                                     const NxDateTime& stamp, bool opened) {
  // The common end of OpenDictionary's three ways. It records names and stamp, provides the access
  // pattern directory, and then either keeps the dictionary or undoes the open. opened tells
  // whether this call added an open to the table that has to be given back on failure.
  NxDBMgr* table = NxMainServer::pdbmgr;
  // A base that is its own dictionary was not opened through the table, so the names passed in are
  // empty, and the base's own names are used.
  if (static_cast<NxBase*>(dictionary) == base_) {
    base_->SetDictNameAll(base_->GetDbName(), base_->GetLogicalName(), base_->GetPhysicalName());
  } else {
    base_->SetDictNameAll(dbName, logical, physical);
  }
  // Names and stamp are recorded before rc is looked at, so they are set after a failed open as
  // well.
  base_->SetDictTimeStamp(stamp);
  // Applies to ordinary databases alone, not to a dictionary or master dictionary, and just while
  // the dictionary has no pattern directory yet.
  if (rc >= 0 && dictionary != nullptr && base_->IsDictionary() == 0 &&
      base_->IsMasterDict() == 0 && dictionary->GetAccessPatternDir() == nullptr) {
    _NxAccessPatternDir* made = nullptr;
    const int patterns = _NxAccessPatternDir::CreateAccessPatternDir(dictionary, made);
    if (patterns < 0) {
      delete made;
      // From here a failed pattern directory counts as a failed open and takes the same way out,
      // including the close.
      rc = patterns;
    } else {
      delete dictionary->SetAccessPatternDir(made);  // another open's came first
    }
  }
  if (rc < 0) {
    // Just an open made by this call is given back. A dictionary that is the base itself holds no
    // extra open, and closing it would take the base's own.
    if (opened && dictionary != nullptr && static_cast<NxBase*>(dictionary) != base_ &&
        table != nullptr) {
      (void)table->Close(static_cast<short>(dictionary->GetDBid()), kCloseMode);  // the open's error is the answer
    }
    // The caller's pointer is cleared on every error, also when the caller passed in a dictionary
    // of its own.
    dictionary = nullptr;
    return rc;
  }
  // Kept so that CloseDictionary can later give back the open counted for this administration.
  dictionary_ = dictionary;
  return rc;
}

// There are three ways in. Without a dictionary, one is opened by name through the table; with a
// dictionary other than this base, that one is opened once more by its id; with the base itself,
// just the versions are checked. All three end in AfterDictionaryOpen, apart from the early
// refusals.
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
    // The section is entered after the name check, so that the early return above leaves nothing
    // to release, and it spans the whole change of directory.
    table->BeginCriticalSection();
    short id = static_cast<short>(NxDB_NO_ID);
    rc = InDictionaryDirectory(base_, [&] {
      return table->Open(name, id, &result, NxDBMGR_DICTIONARY, kDictionaryOpenMode, 0, nullptr,
                         nullptr, nullptr, nullptr, 0, 0, 0);
    });
    table->EndCriticalSection();
    if (rc >= 0) {
      // Set before the version check, so that a dictionary that was opened but does not fit is
      // closed again by AfterDictionaryOpen.
      opened = true;
      dictionary = result.Base() != nullptr ? result.Base()->cast2NxClassDict() : nullptr;
      if (dictionary == nullptr) rc = ERR_NX_NO_DICTIONARY_FOUND;
      if (rc >= 0) rc = CheckVersions(dictionary);
    } else {
      // The table's error codes are turned into those callers of a dictionary open expect. Version
      // errors from the branch above are not mapped.
      rc = MapOpenDictionaryErrorCodes(rc);
      dictionary = nullptr;
    }
  } else if (static_cast<NxBase*>(dictionary) != base_) {
    // One more open of the dictionary the caller holds: it stays open
    // while this administration keeps it.
    short id = static_cast<short>(dictionary->GetDBid());
    // The empty name makes the id decide which entry is opened. The directory is not changed,
    // since no file name has to be resolved.
    rc = table->Open(NxString(), id, &result, 0, dictionary->GetOpenMode(), 0, nullptr, nullptr,
                     nullptr, nullptr, 0, 0, 0);
    opened = rc >= 0;
    if (rc >= 0) rc = CheckVersionsEx(dictionary);
  } else {
    // opened stays false here, so a failed check closes nothing.
    rc = CheckVersionsEx(dictionary);
  }
  return AfterDictionaryOpen(rc, dictionary, result.GetDbName(), result.GetLogicalDBName(),
                             result.GetPhysicalDBName(), stamp, opened);
}

// Opens a dictionary that belongs to this master dictionary. The caller must pass a null pointer
// and receives the result alone: dictionary_ is not set, so CloseDictionary does not close a
// subschema.
int NxServAdmin::OpenSubSchema(NxClassDict*& dictionary, const NxString& name) {
  NxMasterDict* master = base_ != nullptr ? base_->cast2NxMasterDict() : nullptr;
  if (master == nullptr) return ERR_NX_SUBSCHEMA_OPEN;
  if (dictionary != nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  NxDBMgr* table = NxMainServer::pdbmgr;
  if (table == nullptr) return NxLocalAdmin::OpenSubSchema(dictionary, name);
  NxString built = name;
  (void)NxBaseLocation::ConstructDictionaryName(base_, built);  // always 0
  if (built.IsEmpty()) return ERR_NX_NO_DICTIONARY_NAME;
  // The open learns its master by the master's id in the table, sent as text: id 4 travels as "4".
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
  // The table's own answer is kept apart, because rc is overwritten by the version check, while
  // the cleanup below must know how the open itself ended.
  const int opened = rc;
  NxClassDict* got = result.Base() != nullptr ? result.Base()->cast2NxClassDict() : nullptr;
  if (rc >= 0 || rc == WRN_NX_LOGIN_REQUIRED || rc == 2000) {
    // The version check is made by the master and not by this administration. An open that
    // succeeded without yielding a dictionary is reported as not found.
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
  // Assigned last, so that after every error above the caller's pointer is still null.
  dictionary = got;
  return rc;
}

// Gives back the one open that OpenDictionary counted. A base that is its own dictionary is
// skipped, as no open was made for it. dictionary_ is cleared even if the close fails, so a second
// call finds nothing to close and answers 0.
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

// The close goes through the table, which knows the base by its id. A missing base counts as
// already closed.
int NxServAdmin::CloseBase() {
  NxDBMgr* table = NxMainServer::pdbmgr;
  if (table == nullptr) return NxLocalAdmin::CloseBase();
  if (base_ == nullptr) return 0;
  return table->Close(static_cast<short>(base_->GetDBid()), base_->GetOpenMode());
}

// ---- The current user ----------------------------------------------------------

int NxServAdmin::GetCurrentUser(NxString& name, short& id) {
  // The user belongs to the client process of the calling thread, not to this object: two threads
  // serving different clients can get different users from the same administration.
  if (NxClient* client = CallingClient()) client->GetLogin(name, id);
  return id == NxNO_USER ? ERR_NX_NOT_LOGGED_IN : 0;
}

int NxServAdmin::GetCurrentUser(short& id) {
  NxString name;
  return GetCurrentUser(name, id);
}

// ---- Requests --------------------------------------------------------------------

namespace {

// The requests measured by the request profile: all but the client's
// start, the login, object states, the revision logs and check, the
// index descriptor lists and the class requests.
bool Profiled(u16 code) {
  // The exceptions are listed and everything else is measured, so a newly added request code is
  // profiled unless it is entered here.
  switch (code) {
    case NxSC_GET_CLASS_MAPPING:
    case NxSC_UPDATE_DBIDX_DESC_LIST:
    case NxSC_FILL_DBIDX_DESC_LIST:
    case NxSC_ADMIN_3019:
    case NxSC_EXAMINE_REV_LOG:
    case NxSC_ADMIN_INIT:
    case NxSC_DESCRIBE_CLASS:
    case NxSC_GET_OBJECT_INFO:
    case NxSC_LOGIN:
      return false;
    default:
      return true;
  }
}

// The thread's current request profile while a request is served.
class ProfileScope {
 public:
  // previous_ is read from the slot before the body overwrites it. slot_ is a reference to the
  // thread's own variable, so the destructor puts the old value back there.
  ProfileScope(NxServProfile*& slot, NxServProfile* profile) : slot_(slot), previous_(slot) {
    slot_ = profile;
  }
  // Restores the former profile even if StartReply has cleared the slot in between, so an
  // enclosing request gets its own profile back.
  ~ProfileScope() { slot_ = previous_; }
  ProfileScope(const ProfileScope&) = delete;
  ProfileScope& operator=(const ProfileScope&) = delete;

 private:
  NxServProfile*& slot_;
  NxServProfile* previous_;
};

}  // namespace

// One slot per thread lets EndRequest and StartReply reach the profile without passing it through
// each handler. It is returned by reference because StartReply and ProfileScope also write it.
NxServProfile*& NxServAdmin::ThreadProfile() {
  thread_local NxServProfile* profile = nullptr;
  return profile;
}

// Decodes a request and ends its reading. With done set, the caller must return at once with the
// returned value: either the bad request has already been answered, or the connection failed. With
// done clear, request is filled and the caller owes the client a reply.
template <class Request>
int NxServAdmin::ReadRequest(NxClient* client, NxNixoComJob*& job, int& result, Request& request,
                             bool& done) {
  const int rc = NxGetPayload(job, request, client->ProtocolVersion());
  done = true;
  // The client waits for an answer: a request it could not have meant is
  // answered with the reason.
  if (rc < 0) return AnswerWith(client, job, rc, result);
  // Reading ends once the whole payload has been taken. If that fails there is no answer to send,
  // so the error just goes up.
  const int ended = EndRequest(client, job);
  done = ended < 0;
  return ended;
}

// Profiling starts after the request has been read and stops in StartReply, so the measure covers
// the operation and leaves out the transfer in both directions.
int NxServAdmin::EndRequest(NxClient* client, NxNixoComJob*& job) {
  const int rc = client->Messaging()->EndReading(job);
  if (NxServProfile* profile = ThreadProfile()) profile->BeginProfiling();
  return rc;
}

// Dispatches one request. The return value tells whether the exchange with the client went
// through, while result receives what the operation answered: a refused login, for example, is a
// successful exchange with a negative result.
int NxServAdmin::Serve(NxTransaction* transaction, NxNixoComJob*& job, int& result) {
  NxClient* client = CallingClient();
  if (client == nullptr) return ERR_NX_ILLEGAL_USE;
  result = 0;
  const u16 code = job->Job()->ServiceCode();
  // Declared ahead of current on purpose: locals are destroyed in reverse order, so the thread's
  // slot is restored before the profile it points to is gone.
  std::optional<NxServProfile> profile;
  if (Profiled(code)) profile.emplace();
  ProfileScope current(ThreadProfile(), profile.has_value() ? &*profile : nullptr);
  switch (code) {
    case NxSC_LOGIN:
      return Login(client, job, result);
    case NxSC_ADMIN_FORGET:
    case NxSC_FORGET:
      return Forget(client, transaction, job, result);
    case NxSC_ADMIN_LOCK:
    case NxSC_ADMIN_UNLOCK:
    case NxSC_ADMIN_WATCH:
    case NxSC_ADMIN_UNSET_WATCH:
      return LockOrWatch(client, transaction, job, result);
    case NxSC_LOCK_WATCH:
    case NxSC_UNLOCK_WATCH:
      return LockWatchList(client, transaction, job, result);
    case NxSC_LOCK_ALL:
    case NxSC_UNLOCK_ALL:
      return LockAllObjects(client, transaction, job, result);
    case NxSC_ADMIN_SYNC:
      return Syncing(client, transaction, job, result);
    case NxSC_GET_OBJECT_INFO:
      return GetObjInfo(client, transaction, job, result);
    case NxSC_GET:
      return GetObjects(client, transaction, job, result);
    case NxSC_STORE:
    case NxSC_DELETE:
      return StoreOrDelete(client, transaction, job, result);
    case NxSC_CSTORE:
    case NxSC_TRANSMIT_COLLECTION:
      return Transmit(client, transaction, job, result);
    default:
      // Codes not listed above are left to ServeDatabaseRequest, which also answers the unknown
      // ones.
      return ServeDatabaseRequest(client, transaction, job, result);
  }
}

// Reserves a block of object ids and makes sure the raised limit is stored before the block is
// handed out. If the limit reads 5000 before and 6000 after, the root block is flushed; if it
// still reads 5000, the disk write is saved.
int NxServAdmin::FetchDurably(NxObjId& first, short count) {
  NxReplicatorSwitch* ids = GetReplicatorSwitch();
  const NxObjId* limit = ids != nullptr ? ids->GetFirstUserSurr() : nullptr;
  // A copy is needed, because limit points to the live value that FetchSurrs may change. Without a
  // replicator switch there is no limit to compare, and the block is returned without a flush.
  const NxObjId before = limit != nullptr ? *limit : NxObjId();
  int rc = FetchSurrs(first, count);
  // A block that raised the stored limit leaves only once the raised limit
  // is on disk: a server killed afterwards must not hand it out again.
  if (rc >= 0 && limit != nullptr && !(*limit == before)) {
    const int flushed = ids->nrp_FlushRootBlock();
    if (flushed < 0) {
      // The ids are withdrawn along with the error, so the client does not get a block whose limit
      // did not reach the disk.
      first.SetNull();
      rc = flushed;
    }
  }
  return rc;
}

namespace {

// The SetVers sections are optional at the end of the request, so the remaining length tells
// whether one follows. NxReadLogHeader uses it as well, to judge an announced count.
u32 BodyLeft(NxNixoComJob* job) { return job->Job() != nullptr ? job->Job()->BodyLength() : 0; }

}  // namespace

// Reads its request by hand instead of through Frame, because which sections follow depends on the
// client's version, the flags and the bytes left. The logs are gathered completely before
// SetVersions runs, so a damaged request changes nothing.
int NxServAdmin::SetVers(NxClient* client, NxNixoComJob*& job, int& result) {
  const u16 v = client->ProtocolVersion();
  NxFieldReader io(job);
  NxAdminVersions versions;
  (void)versions.Transfer(io, v);
  // Stands for clients up to 0x507, which send no flags. In 3, bit 2 announces update logs and bit
  // 1 a single revision entry: a client at 0x505 is thus read as sending both, as far as bytes
  // remain.
  u8 flags = 3;
  if (v > 0x507) io.U8(flags);
  NxUpdateLogs updates(4);
  NxRevisionLogs revisions(4);
  if (io.rc == 0 && BodyLeft(job) > 0 && v > 0x500 && (flags & 2) != 0) {
    u32 w0 = 0, count = 0, kept = 0;
    NxReadLogHeader(io, job, NxLOG_SMALLEST_UPDATE_ENTRY, w0, count, kept);
    for (u32 i = 0; io.rc == 0 && i < count; ++i) {
      NxUpdateLogEntry entry;
      NxReadLogEntry(io, w0, entry);
      // A failed append lands in io.rc, which ends the loop and becomes the answer to the client.
      if (io.rc == 0) io.rc = updates.Append(entry);
    }
  }
  if (io.rc == 0 && BodyLeft(job) > 0 && v > 0x43 && (flags & 5) != 0) {
    // With just bit 1 set there is no header: one entry follows in format 0, whose previous
    // revision is worked out and not read. Bit 4 brings a header that replaces both starting
    // values.
    u32 w0 = 0, count = 1, kept = 0;
    if ((flags & 4) != 0) NxReadLogHeader(io, job, NxLOG_SMALLEST_REVISION_ENTRY, w0, count, kept);
    for (u32 i = 0; io.rc == 0 && i < count; ++i) {
      NxRevisionLog entry;
      NxReadLogEntry(io, w0, entry);
      if (io.rc == 0) io.rc = revisions.Append(entry);
    }
  }
  if (io.rc < 0) return AnswerWith(client, job, io.rc, result);
  int rc = EndRequest(client, job);
  if (rc < 0) return rc;
  int answer = 0;
  {
    // The scope covers the call alone. The request is already read and the reply not yet begun, so
    // a slow client does not prolong it.
    MTXChecker scope("NxServAdmin::SetVersions", NxMTX_EXCLUSIVE, base_);
    answer = SetVersions(versions.a, versions.b, versions.c, &revisions, &updates);
  }
  NxNixoComJob* out = nullptr;
  rc = StartReply(client, NxSC_SET_VERSIONS, out);
  return FinishReply(client, out, rc, answer, result);
}

// Sends both logs of a revision, the revision log first and the update log after it, each as a
// header of three numbers followed by its entries. The logs are collected under the scope and
// written after it has ended.
int NxServAdmin::GetRev(NxClient* client, NxNixoComJob*& job, int& result) {
  const u16 v = client->ProtocolVersion();
  NxAdminU16 request;
  bool done = false;
  int rc = ReadRequest(client, job, result, request, done);
  if (done) return rc;
  NxRevisionLogs revisions(4);
  NxUpdateLogs updates(4);
  int answer = 0;
  {
    MTXChecker scope("NxServAdmin::GetRevision", NxMTX_EXCLUSIVE, base_);
    answer = GetRevision(request.value, revisions, updates);
  }
  NxNixoComJob* out = nullptr;
  rc = StartReply(client, NxSC_ADMIN_3019, out);
  if (rc == 0) {
    // A client up to 0x902 cannot carry an entry's last value: it assumes
    // the one before the entry's revision.
    NxFieldWriter io(out);
    // The first number tells the reader whether entries carry their previous revision: 0 means
    // they do not. It is 0 for older clients, and also for a log whose own version is 0.
    u32 w0 = v <= 0x902 ? 0 : revisions.GetVersion();
    u32 count = revisions.GetNum();
    u32 total = revisions.GetTotalNum();
    io.U32(w0);
    io.U32(count);
    io.U32(total);
    // Entries go from last to first: a count of 3 sends elements 2, 1 and 0. The test comes before
    // the decrement, so a count of 0 sends none.
    for (u32 i = count; io.rc == 0 && i-- > 0;) {
      NxRevisionLog* entry = revisions.Element(i);
      io.U16(entry->revision);
      io.U16(entry->changes);
      // Without the extra field the reader takes revision minus one. For revision 7 with
      // predecessor 6 that is right; with predecessor 5 it would be wrong, so the answer becomes
      // ERR_NXC_PROTOCOL_VERSION. The cast keeps the comparison in 16 bits, where 0 is preceded by
      // 65535.
      if (w0 != 0) {
        io.U16(entry->revision_predec);
      } else if (entry->revision_predec != static_cast<u16>(entry->revision - 1)) {
        answer = ERR_NXC_PROTOCOL_VERSION;
      }
      io.DateTime(entry->revtime);
    }
    w0 = v <= 0x902 ? 0 : updates.GetVersion();
    count = updates.GetNum();
    total = updates.GetTotalNum();
    io.U32(w0);
    io.U32(count);
    io.U32(total);
    for (u32 i = count; io.rc == 0 && i-- > 0;) {
      NxUpdateLogEntry* entry = updates.Element(i);
      io.U16(entry->revision);
      io.U16(entry->attr);
      io.U16(entry->classid);
      // The same rule as for the revision log, with the update log's own format number: one log
      // may carry the field while the other does not.
      if (w0 != 0) {
        io.U16(entry->revision_predec);
      } else if (entry->revision_predec != static_cast<u16>(entry->revision - 1)) {
        answer = ERR_NXC_PROTOCOL_VERSION;
      }
      io.Str(entry->svname);
      io.Str(entry->idxname);
    }
    rc = io.rc;
  }
  return FinishReply(client, out, rc, answer, result);
}

// Answers 0 when the client may go on. That holds when the base has no authorization enabled, when
// the process is a superuser, or when the login's number is NxADMIN_USER. Handlers ask inside
// their operation, after the request was read, so a refusal travels as a normal reply.
int NxServAdmin::AdministratorOnly(NxClient* client) {
  if (base_ == nullptr || base_->AuthorizationEnabled() == 0) return 0;
  if (client->Type() == NxPROCESS_SUPERUSER) return 0;
  NxString name;
  // Preset so that a client without a login is refused.
  short id = NxNO_USER;
  client->GetLogin(name, id);
  return id == NxADMIN_USER ? 0 : ERR_NX_NO_PERMISSION;
}

// The common course of a request: read, run the operation, reply under the same code. request and
// reply belong to the caller, whose lambda captures them by reference: request is filled before
// the lambda runs, and reply is written after it. The reply's fields go out even when the
// operation failed.
template <class Request, class Reply, class Operation>
int NxServAdmin::Frame(NxClient* client, NxNixoComJob*& job, int& result, Request& request,
                       Reply& reply, Operation operation) {
  const u16 v = client->ProtocolVersion();
  // Taken before ReadRequest ends the reading of job, since the reply needs it afterwards.
  const u16 code = job->Job()->ServiceCode();
  bool done = false;
  int rc = ReadRequest(client, job, result, request, done);
  if (done) return rc;
  const int answer = operation();
  NxNixoComJob* out = nullptr;
  rc = StartReply(client, code, out);
  if (rc == 0) rc = NxPutPayload(out, reply, v);
  return FinishReply(client, out, rc, answer, result);
}

// Each case names its wire payloads and hands the work to Frame as a lambda. Scopes are opened
// inside the lambda, so they end before the reply is written. Payloads without fields use none.
int NxServAdmin::ServeDatabaseRequest(NxClient* client, NxTransaction* transaction,
                                      NxNixoComJob*& job, int& result) {
  NxAdminNoFields none;
  const u16 code = job->Job()->ServiceCode();
  switch (code) {
    case NxSC_ADMIN_FETCH: {
      NxShortPayload request;
      NxAdminObjId reply;
      return Frame(client, job, result, request, reply, [&] {
        // Where a case uses both scopes, MTXChecker comes before CSChecker; a new case should keep
        // that order, since opposite orders can block each other. FetchDurably runs inside both,
        // as it compares the limit before and after the fetch.
        MTXChecker scope("NxServAdmin::FetchSurrogates", NxMTX_EXCLUSIVE, base_);
        CSChecker section("NxServAdmin::FetchSurrogates", 13, base_);
        return FetchDurably(reply.id, request.value);
      });
    }
    case NxSC_SET_SURROGATE: {
      NxAdminObjId request;
      return Frame(client, job, result, request, none, [&] {
        const int allowed = AdministratorOnly(client);
        if (allowed < 0) return allowed;
        CSChecker section("NxServAdmin::SetFirstUserSurr", 13, base_);
        return SetFirstUserSurr(request.id);
      });
    }
    case NxSC_INITIALIZE_OBJECT_ID_SETTINGS: {
      NxAdminObjIdPair request;
      return Frame(client, job, result, request, none, [&] {
        const int allowed = AdministratorOnly(client);
        if (allowed < 0) return allowed;
        MTXChecker scope("NxServAdmin::InitializeObjectIdSettings", NxMTX_EXCLUSIVE, base_);
        CSChecker section("NxServAdmin::InitializeObjectIdSettings", 13, base_);
        return InitializeObjectIdSettings(request.first, request.last);
      });
    }
    case NxSC_GET_CURRENT_OBJECT_ID_SETTINGS: {
      NxAdminObjIdPair reply;
      return Frame(client, job, result, none, reply, [&] {
        MTXChecker scope("NxServAdmin::GetCurrentObjectIdSettings", 0, base_);
        CSChecker section("NxServAdmin::GetCurrentObjectIdSettings", 13, base_);
        return GetCurrentObjectIdSettings(reply.first, reply.last);
      });
    }
    case NxSC_LOAD_INTERNAL_RECORD:
    case NxSC_LOAD_DICTIONARY_STUB: {
      NxAdminU16 number;
      number.value = 3;  // the dictionary stub
      // The stub request carries no number and keeps the preset 3. The number is read ahead of
      // Frame so that both codes can share the rest; after it no fields are left, hence Frame gets
      // none as request.
      if (code == NxSC_LOAD_INTERNAL_RECORD) {
        const int rc = NxGetPayload(job, number, client->ProtocolVersion());
        if (rc < 0) return AnswerWith(client, job, rc, result);
      }
      NxAdminRecord reply;
      return Frame(client, job, result, none, reply, [&] {
        MemFile record(0, 64);
        int rc = 0;
        {
          MTXChecker scope("NxServAdmin::LoadInternalRecord", 0, base_);
          rc = LoadInternalRecord(&record, number.value);
        }
        // Tells the client whether a record follows, so a record that failed to load is not
        // mistaken for an empty one.
        reply.present = rc >= 0;
        if (reply.present) reply.data = FromMemFile(record);
        return rc;
      });
    }
    case NxSC_STORE_INTERNAL_RECORD:
    case NxSC_STORE_DICTIONARY_STUB: {
      NxAdminU16 number;
      number.value = 3;
      // The number comes first on the wire and is read here; Frame then reads the record that
      // follows it. A number that cannot be read is answered directly, as Frame is not reached.
      if (code == NxSC_STORE_INTERNAL_RECORD) {
        const int rc = NxGetPayload(job, number, client->ProtocolVersion());
        if (rc < 0) return AnswerWith(client, job, rc, result);
      }
      NxAdminRecord request;
      return Frame(client, job, result, request, none, [&] {
        const int allowed = AdministratorOnly(client);
        if (allowed < 0) return allowed;
        MemFile record(0, 64);
        // The bytes are copied before the exclusive scope is opened, to keep that scope short.
        ToMemFile(request.data, record);
        MTXChecker scope("NxServAdmin::StoreInternalRecord", NxMTX_EXCLUSIVE, base_);
        return StoreInternalRecord(&record, number.value);
      });
    }
    case NxSC_LOAD_BASE_DIR: {
      NxAdminU16 request;
      NxAdminRecord reply;
      return Frame(client, job, result, request, reply, [&] {
        MemFile record(0, 64);
        int rc = 0;
        {
          MTXChecker scope("NxServAdmin::LoadBaseDir", 0, base_);
          rc = LoadBaseDirectory(&record, request.value);
        }
        reply.data = FromMemFile(record);
        return rc;
      });
    }
    case NxSC_STORE_BASE_DIR: {
      NxAdminModeRecord request;
      return Frame(client, job, result, request, none, [&] {
        const int allowed = AdministratorOnly(client);
        if (allowed < 0) return allowed;
        MemFile record(0, 64);
        ToMemFile(request.data, record);
        MTXChecker scope("NxServAdmin::StoreBaseDir", NxMTX_EXCLUSIVE, base_);
        return StoreBaseDirectory(&record, request.mode);
      });
    }
    case NxSC_GET_CREATION: {
      NxAdminDateTime reply;
      return Frame(client, job, result, none, reply, [&] {
        MTXChecker scope("NxServAdmin::GetCreationTime", 0, base_);
        return GetCreationTime(reply.time);
      });
    }
    case NxSC_GET_VERSIONS: {
      NxAdminVersions reply;
      return Frame(client, job, result, none, reply, [&] {
        MTXChecker scope("NxServAdmin::GetVersions", 0, base_);
        return GetVersions(reply.a, reply.b, reply.c);
      });
    }
    case NxSC_SET_VERSIONS:
      return SetVers(client, job, result);
    case NxSC_ADMIN_3019:
      return GetRev(client, job, result);
    case NxSC_SET_FILE_SIZE_LIMIT: {
      NxAdminFileSizeLimit request;
      return Frame(client, job, result, request, none, [&] {
        MTXChecker scope("NxServAdmin::SetFileSizeLimit", NxMTX_EXCLUSIVE, base_);
        return SetFileSizeLimit(static_cast<int>(request.data), static_cast<int>(request.index));
      });
    }
    case NxSC_ADMIN_LINK_DICT:
      return Frame(client, job, result, none, none, [&] {
        // Linking needs the database's dictionary.
        if (GetDictionaryPtr() == nullptr) return ERR_NX_ILLEGAL_USE;
        MTXChecker scope("NxServAdmin::DictLink", NxMTX_EXCLUSIVE, base_);
        return DictionaryLink();
      });
    case NxSC_CREATE_DATABASE: {
      NxAdminCreateDatabase request;
      return Frame(client, job, result, request, none, [&] {
        // Only a dictionary makes databases of itself.
        if (base_ == nullptr || base_->cast2NxClassDict() == nullptr) return ERR_NX_ILLEGAL_USE;
        const int allowed = AdministratorOnly(client);
        if (allowed < 0) return allowed;
        MTXChecker scope("NxServAdmin::CreateDB", 0, base_);
        return CreateDatabase(request.physical, request.dictionary, request.server,
                              &request.params);
      });
    }
    case NxSC_GET_PARENT: {
      NxAdminParent reply;
      return Frame(client, job, result, none, reply, [&] {
        MTXChecker scope("NxServAdmin::GetParent", 0, base_);
        return GetParentBase(reply.name, reply.time);
      });
    }
    case NxSC_SET_PARENT: {
      NxAdminParent request;
      return Frame(client, job, result, request, none, [&] {
        MTXChecker scope("NxServAdmin::SetParent", NxMTX_EXCLUSIVE, base_);
        return SetParentBase(request.name, request.time);
      });
    }
    case NxSC_ADMIN_301A: {
      NxAdminDictionary request;
      return Frame(client, job, result, request, none, [&] {
        MTXChecker scope("NxServAdmin::SetDictionary", NxMTX_EXCLUSIVE, base_);
        CSChecker section("NxServAdmin::SetDictionary", 13, base_);
        return SetDBDictionary(request.logical, request.physical, request.time);
      });
    }
    case NxSC_ADMIN_DEINIT: {
      NxAdminDeinit request;
      return Frame(client, job, result, request, none, [&] {
        MTXChecker scope("NxServAdmin::DeinitVersion", NxMTX_EXCLUSIVE, base_);
        CSChecker section("NxServAdmin::DeinitVersion", 13, base_);
        // Clients below 0x611 expect this request to set the dictionary as well. That is done
        // first, and its error keeps Deinit from running.
        if (client->ProtocolVersion() < 0x611) {
          const int rc = SetDBDictionary(request.dictionary.logical, request.dictionary.physical,
                                         request.dictionary.time);
          if (rc < 0) return rc;
        }
        return Deinit(request.first, request.count);
      });
    }
    case NxSC_LOCK_BASE_DIR: {
      NxAdminU16 request;
      return Frame(client, job, result, request, none, [&] {
        MTXChecker scope("NxServAdmin::LockBaseDir", 0, base_);
        return LockBaseDirectory(request.value);
      });
    }
    case NxSC_CHECK_CLIENT_SURROGATE: {
      NxAdminObjId request;
      return Frame(client, job, result, request, none,
                   [&] { return CompareSurrOfClientWithServer(request.id); });
    }
    case NxSC_IS_REPLICATION_ENABLED:
      return Frame(client, job, result, none, none, [&] {
        MTXChecker scope("NxServAdmin::IsReplicationEnabled", 0, base_);
        // The yes or no travels as the answer code itself; the reply has no fields.
        return static_cast<int>(IsReplicationEnabled());
      });
    case NxSC_ENABLE_REPLICATION:
    case NxSC_DISABLE_REPLICATION:
      return Frame(client, job, result, none, none, [&] {
        const int allowed = AdministratorOnly(client);
        if (allowed < 0) return allowed;
        MTXChecker scope("NxServAdmin::Replication", NxMTX_EXCLUSIVE, base_);
        return code == NxSC_ENABLE_REPLICATION ? EnableReplication() : DisableReplication();
      });
    case NxSC_ADD_REPLICATION_AGENT:
    case NxSC_MOD_REPLICATION_AGENT: {
      NxAdminAgent request;
      NxAdminAgentId reply;
      // The payload type is shared with the deletion request, which has a force value; the reply
      // to an added agent goes without it.
      reply.withForce = false;
      const bool add = code == NxSC_ADD_REPLICATION_AGENT;
      // One operation serves adding and changing. It is handed to Frame in two places because the
      // reply types differ: adding returns the agent's id, changing returns no fields.
      auto operation = [&] {
        const int allowed = AdministratorOnly(client);
        if (allowed < 0) return allowed;
        NxReplicatorDesc description;
        u32 position = 0;
        // A description that does not load is the operation's to refuse.
        (void)description.LoadFromData(request.data.data(), static_cast<u32>(request.data.size()),
                                       position, client->ProtocolVersion());
        MTXChecker scope("NxServAdmin::ReplicationAgent", NxMTX_EXCLUSIVE, base_);
        const int rc = add ? AddReplicationAgent(description, request.mode)
                           : ModReplicationAgent(description, request.mode);
        // Read after the call, so that an id the call wrote into the description reaches the
        // client.
        reply.id = description.agentId;
        return rc;
      };
      if (add) return Frame(client, job, result, request, reply, operation);
      return Frame(client, job, result, request, none, operation);
    }
    case NxSC_DEL_REPLICATION_AGENT: {
      NxAdminAgentId request;
      return Frame(client, job, result, request, none, [&] {
        const int allowed = AdministratorOnly(client);
        if (allowed < 0) return allowed;
        MTXChecker scope("NxServAdmin::DelReplicationAgent", NxMTX_EXCLUSIVE, base_);
        return DelReplicationAgent(request.id, request.force);
      });
    }
    case NxSC_ACTIVATE_ACCESS_PATTERN: {
      NxNamePayload request;
      NxAdminU16 reply;
      reply.present = false;
      return Frame(client, job, result, request, reply, [&] {
        MTXChecker scope("NxServAdmin::ActivateAccessPattern", 0, base_);
        NxTransactionResource* resource =
            transaction != nullptr ? transaction->GetResource(base_) : nullptr;
        // The pattern is activated for a transaction's view of this base, so a request without a
        // transaction, or one that has no resource here, is refused.
        if (resource == nullptr) return ERR_NX_TRANSACTION_NO_RESOURCE;
        const int rc = ActivateAccessPattern(resource, request.name);
        // The id is read in both cases, but it is marked as present just when the activation
        // succeeded.
        reply.present = rc >= 0;
        reply.value = resource->GetActiveAccessPatternId();
        return rc;
      });
    }
    case NxSC_GET_CLASS_MAPPING: {
      NxAdminRecord reply;
      return Frame(client, job, result, none, reply, [&] {
        MTXChecker scope("NxServAdmin::GetClassMapping", 0, base_);
        NxClassDict* dictionary = base_ != nullptr ? base_->GetDictionary() : nullptr;
        NxAdmin* owner = dictionary != nullptr ? dictionary->GetAdmin() : nullptr;
        if (owner == nullptr) return ERR_NX_NO_DICTIONARY;
        MemFile record(0, 512);
        // Loads the record from the administration of the dictionary, not of this database. It is
        // record number 3, the same that the dictionary stub requests use.
        const int rc = owner->LoadInternalRecord(&record, 3);
        reply.data = FromMemFile(record);
        return rc;
      });
    }
    case NxSC_ADMIN_INIT: {
      NxAdminInitReply reply;
      // Gathers what a client needs to know about the database when it starts. The operation
      // answers 0 in all cases: a value the database lacks goes out as its default and does not
      // keep the client from starting.
      return Frame(client, job, result, none, reply, [&] {
        MTXChecker scope("NxServAdmin::InitVersion", 0, base_);
        NxAdmin::GetDBVersion(reply.formatVersion, reply.formatVersion2);
        GetDiskParms(reply.clusterSize, reply.recordHeaderSize);
        reply.flags = GetFlags();
        // The client checks its handle against the kind of database served.
        if (base_ != nullptr && base_->IsMasterDict() != 0) reply.flags |= NxADMIN_IS_MASTER_DICTIONARY;
        if (base_ != nullptr && base_->IsDictionary() != 0) reply.flags |= NxADMIN_IS_DICTIONARY;
        reply.typeMgrVersion = GetTypeMgrVersion();
        // Each is what the database has; a missing one goes as its default.
        (void)GetModifyTime(reply.modifyTime);
        (void)GetDBDictionary(reply.dictLogical, reply.dictPhysical, reply.dictTime);
        // The stamps' version record is read again once a version change
        // emptied it: a client starting then gets the stored versions.
        NxDictVersInfo versions;
        (void)GetDictVersInfo(versions);  // none stored: the empty record
        if (const NxAdminStampData* stamps = GetAdminStampDataPtr(); stamps != nullptr) {
          // These three come from the version record read just above, the others from the stamps.
          // Without stamps, all seven keep their defaults.
          reply.indexVersion = versions.indexVersion;
          reply.layoutVersion = versions.layoutVersion;
          reply.revision = versions.revision;
          reply.firstUser = stamps->diskSurrogate;
          reply.creationStamp = stamps->creationStamp;
          reply.modifyStamp = stamps->openModifyStamp;
          reply.transactionCounter = stamps->openTid;
        }
        reply.reconnectServer = static_cast<const NxAdmin&>(*this).GetReconnectServer();
        return 0;
      });
    }
    case NxSC_EXAMINE_REV_LOG: {
      NxAdminDictVersions request;
      return Frame(client, job, result, request, none, [&] {
        MTXChecker scope("NxServAdmin::ExamineRevLog", 0, base_);
        return ExamineRevLog(request.info, 0);
      });
    }
    case NxSC_DATABASE_FILE_INFO:
      return DBFileInfo(client, job, result);
    case NxSC_DESCRIBE_CLASS:
      return DescribeClass(client, transaction, job, result);
    case NxSC_FILL_DBIDX_DESC_LIST: {
      NxAdminRecord reply;
      return Frame(client, job, result, none, reply, [&] {
        NxDBIdxDescList list(8);
        int rc = 0;
        {
          MTXChecker scope("NxServAdmin::FillDBIdxDescList", 0, base_);
          rc = FillDBIdxDescList(list);
        }
        // The list is written in the client's version after the scope has ended, since by then it
        // is a local copy.
        MemFile stored(0, 512);
        const int kept = list.StoreToMemFile(this, stored, client->ProtocolVersion());
        // A list that cannot be written for the client goes without it.
        reply.present = kept >= 0;
        // A list that cannot be written replaces the answer of FillDBIdxDescList, even a
        // successful one.
        if (kept < 0) return kept;
        reply.data = FromMemFile(stored);
        return rc;
      });
    }
    case NxSC_UPDATE_DBIDX_DESC_LIST: {
      NxAdminIndexList request;
      return Frame(client, job, result, request, none, [&] {
        MemFile stored(0, 512);
        ToMemFile(request.data, stored);
        NxDBIdxDescList list(8);
        // Loaded before the exclusive scope opens, so a list that does not load is refused without
        // holding up other requests.
        const int loaded = list.LoadFromMemFile(this, stored, client->ProtocolVersion(), 0);
        if (loaded < 0) return loaded;
        MTXChecker scope("NxServAdmin::UpdateDBIdxDescList", NxMTX_EXCLUSIVE, base_);
        return UpdateDBIdxDescList(list, request.mode);
      });
    }
    case NxSC_GET_REPLICATION_AGENT: {
      NxAdminAgentQuery request;
      NxAdminAgentReply reply;
      const u16 v = client->ProtocolVersion();
      return Frame(client, job, result, request, reply, [&] {
        NxReplicatorStatus status;
        NxReplicatorDesc description;
        const bool wantsStatus = request.type == 6;
        // Newer clients send along a status of their own, which is loaded before the call. For
        // older ones the status starts out empty.
        if (wantsStatus && v > 0x901) {
          u32 position = 0;
          const int loaded = status.LoadFromData(request.status.data(),
                                                 static_cast<u32>(request.status.size()),
                                                 position, v);
          if (loaded < 0) return loaded;
        }
        // Refers to the object the client asked for, so that one call below fills either a status
        // or a plain description.
        NxReplicatorDesc& object = wantsStatus ? status : description;
        // Starts as the id asked for, because GetReplicationAgent takes it by reference and may
        // put another in its place.
        reply.id = request.id;
        int rc = 0;
        {
          MTXChecker scope("NxServAdmin::GetReplicationAgent", 0, base_);
          rc = GetReplicationAgent(reply.id, object);
        }
        if (rc >= 0) rc = object.StoreToData(reply.data, v);
        if (wantsStatus) reply.physicalServer = status.physicalServerName;
        return rc;
      });
    }
    case NxSC_SWITCH_BACKUP: {
      NxAdminU16 request;
      NxTwoTexts reply;
      return Frame(client, job, result, request, reply, [&] {
        MTXChecker scope("NxServAdmin::SwitchBackup", NxMTX_EXCLUSIVE, base_);
        // Just the value 1 switches on; another value such as 2 is passed as 0.
        return SwitchBackup(reply.first, reply.second, request.value == 1 ? 1 : 0);
      });
    }
    default:
      // The body is not decoded: a request with an unknown code is still answered, so the client
      // does not wait in vain.
      return AnswerWith(client, job, ERR_NXC_NO_SERVICE, result);
  }
}

// Ends a request without reply fields. The code goes to the client and into result; the return
// value tells whether the sending worked.
int NxServAdmin::AnswerWith(NxClient* client, NxNixoComJob*& job, int code, int& result) {
  result = code;
  return NxAnswerRequest(client->Messaging(), job, code);
}

int NxServAdmin::StartReply(NxClient* client, u16 code, NxNixoComJob*& reply) {
  // Cleared first, because FinishReply takes a null reply as the sign that none could be started.
  reply = nullptr;
  const int rc = client->Messaging()->StartWriting(reply, nullptr, 0, 0, 0);
  if (rc < 0) return rc;
  reply->Job()->SetService(NxSERVICE_ADMIN, GetClRegId(), code);
  if (NxServProfile* profile = ThreadProfile()) {
    // The measure ends before a field is written. Clearing the slot keeps a further reply in the
    // same request from ending the profile a second time.
    profile->SetJob(reply->Job());
    profile->EndProfiling();
    ThreadProfile() = nullptr;  // one measure per request
  }
  return 0;
}

int NxServAdmin::FinishReply(NxClient* client, NxNixoComJob*& reply, int putResult, int code,
                             int& result) {
  // Without a reply there is nothing to send or to end, and result keeps the value it had.
  if (reply == nullptr) return putResult;
  // A reply whose fields could not be written is ended without being sent as an answer, and the
  // error goes up as a failed exchange.
  if (putResult < 0) {
    client->Messaging()->EndWriting(reply);
    return putResult;
  }
  result = code;
  ShowResources(reply->Job());
  return client->Messaging()->Reply(reply, code, nullptr);
}

int NxServAdmin::Login(NxClient* client, NxNixoComJob*& job, int& result) {
  const u16 v = client->ProtocolVersion();
  NxAdminLoginRequest request;
  bool done = false;
  int rc = ReadRequest(client, job, result, request, done);
  if (done) return rc;
  NxAdminLoginReply reply;
  short id = NxNO_USER;
  {
    MTXChecker scope("NxServAdmin::Login", NxMTX_EXCLUSIVE, base_);
    // User number 0 asks for a real login with name and password. Another number asks to switch
    // the current user, for which the password is not looked at.
    if (request.userId == 0) {
      result = LogIn(request.user, request.password, client);
    } else {
      // A switch of the current user keeps to the process's own login:
      // its name and number, or a workspace's, and back again.
      NxString name;
      short current = NxNO_USER;
      client->GetLogin(name, current);
      if (current == NxNO_USER) {
        result = ERR_NX_AUTHORIZATION_NOT_ENABLED;
      } else if (request.user == name && (request.userId == client->LoggedInCode() ||
                                          request.userId == NxWORKSPACE_USER)) {
        // For a client that logged in as number 12, this allows a switch to NxWORKSPACE_USER and
        // back to 12, while 13 is refused. The way back works because the comparison uses the
        // number of the login and not the current one.
        client->SwitchLogin(request.userId);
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

int NxServAdmin::DBFileInfo(NxClient* client, NxNixoComJob*& job, int& result) {
  const u16 v = client->ProtocolVersion();
  NxAdminU32 request;
  bool done = false;
  int rc = ReadRequest(client, job, result, request, done);
  if (done) return rc;
  const u32 selection = request.value;
  // Newer clients name the format version of the informations in the top
  // byte; one this server does not know still gets what it can write.
  const u8 version = v > 0x804 ? static_cast<u8>(selection >> 24) : 0;
  std::unique_ptr<NxFileInfo> data;
  // One kind is chosen for the data file, the extended one before the root block and that before
  // the plain one: with bits 1, 2 and 4 all set, just the extended information is made. The index
  // choice below works the same way.
  if ((selection & 0x2) != 0) {
    data = std::make_unique<NxFileInfoExtended>(version);
  } else if ((selection & 0x4) != 0) {
    data = std::make_unique<NxFileInfoRootBlock>(version);
  } else if ((selection & 0x1) != 0) {
    data = std::make_unique<NxFileInfo>(version);
  }
  std::unique_ptr<NxFileInfo> index;
  if ((selection & 0x20) != 0) {
    index = std::make_unique<NxFileInfoExtended>(version);
  } else if ((selection & 0x10) != 0) {
    index = std::make_unique<NxFileInfo>(version);
  }
  int answer = 0;
  {
    MTXChecker scope("NxServAdmin::DatabaseFileInfo", 0, base_);
    // A part that was not selected is passed as null.
    answer = DatabaseFileInfo(data.get(), index.get());
  }
  // Set after the call, so that it replaces even a success. The informations are still written
  // below in the version asked for.
  if (version > 4) answer = ERR_NXC_PROTOCOL_VERSION;
  NxNixoComJob* out = nullptr;
  rc = StartReply(client, NxSC_DATABASE_FILE_INFO, out);
  // The data file's information precedes the index's; a part that was not asked for leaves no
  // trace in the reply.
  if (rc == 0 && data != nullptr) rc = out->PutDataFI(data.get(), version);
  if (rc == 0 && index != nullptr) rc = out->PutDataFI(index.get(), version);
  return FinishReply(client, out, rc, answer, result);
}

namespace {

// The name space a class name is translated in.
const NxString& SpaceKey() {
  static const NxString key("ODMG30");
  return key;
}

// Returns a string of its own, because the printed characters may lie in text, which ends here.
std::string ClassText(const NxClassId& id) {
  NxString text;
  const char* printed = id.PrintToNxString(text).StrGet();
  return printed != nullptr ? printed : "";
}

// Passing a null pointer for %s is undefined, so an unset text is printed as an empty one.
const char* Printable(const NxString& text) {
  return text.StrGet() != nullptr ? text.StrGet() : "";
}

}  // namespace

// Answers one of two questions: with a class number it describes that class, and without one it
// translates the name sent. Trace lines are printed along the way when the server's verbosity is
// above 5.
int NxServAdmin::DescribeClass(NxClient* client, NxTransaction* transaction, NxNixoComJob*& job,
                               int& result) {
  const u16 v = client->ProtocolVersion();
  NxAdminClassRequest request;
  bool done = false;
  int rc = ReadRequest(client, job, result, request, done);
  if (done) return rc;
  NxNixoComJob* out = nullptr;
  // The reply is started before the work, other than in Frame, because name or description is
  // written straight into it while the scope is held. The profile therefore ends here, which
  // matters little, as this code is not profiled.
  rc = StartReply(client, NxSC_DESCRIBE_CLASS, out);
  if (rc < 0) return rc;
  u32 clusterSize = 0;
  u16 headerSize = 0;
  GetDiskParms(clusterSize, headerSize);
  const bool tracing = NxMainServer::Verbose() > 5;
  NxFieldWriter w(out);
  int answer = 0;
  {
    MTXCheckerT scope("NxServAdmin::DescribeClass", 0, base_, transaction,
                      transaction != nullptr && base_ != nullptr ? transaction->GetResource(base_)
                                                                 : nullptr);
    NxClassDict* dictionary = base_ != nullptr ? base_->GetDictionary() : nullptr;
    if (dictionary == nullptr) {
      answer = ERR_NX_NO_DICTIONARY;
    } else if (request.classId.classNumber == 0) {
      // With class number 0 the version picks the direction: nonzero asks for the alias name, zero
      // for the NIXO name, both within the name space of SpaceKey.
      NxString translated;
      answer = request.classId.version != 0
                   ? dictionary->GetAliasClassName(request.name, SpaceKey(), translated)
                   : dictionary->GetNIXOClassName(request.name, SpaceKey(), translated);
      // Just an answer of exactly 0 brings a name. After another answer the reply has no fields,
      // and the client must go by the code.
      if (answer == 0) {
        w.Str(translated);
        if (tracing) {
          NxMainServer::Line("%s --> %s\n", Printable(request.name), Printable(translated));
        }
      }
    } else {
      NxClassDescription description;
      answer = NxDescribeClass(dictionary, request.classId, base_->GetTypeMgr(), headerSize,
                               description);
      if (answer >= 0) {
        (void)description.Transfer(w, v);  // a failed put is the answer below
        if (tracing) {
          NxMainServer::Line("%s : %s %lx\n", ClassText(description.id).c_str(),
                             Printable(description.name), 0ul);
          unsigned long index = 0;
          for (const NxClassDescription::Member& member : description.members) {
            NxMainServer::Line("  %lu @ %lu : %8.8lx %s,%s (%s)\n", index++,
                               static_cast<unsigned long>(member.offset),
                               static_cast<unsigned long>(static_cast<u32>(member.flags)),
                               ClassText(member.first).c_str(), ClassText(member.second).c_str(),
                               Printable(member.name));
          }
        }
      }
    }
  }
  // A description cut by a failed put would read as a whole one.
  if (answer >= 0 && w.rc < 0) answer = w.rc;
  // Passes 0 as the put result on purpose: FinishReply would otherwise drop the reply, whereas
  // here the write error has become the answer code and the client still gets it.
  return FinishReply(client, out, 0, answer, result);
}

// Stores the new default through NxAdmin, then tells the database's clients if announce asks for
// it. The caller gets the answer of the storing; that of the broadcast is dropped.
int NxServAdmin::SetReconnectServer(const NxString& server, int announce) {
  const int rc = NxAdmin::SetReconnectServer(server, announce);
  if (announce == 0 || base_ == nullptr || base_->GetExcept() == nullptr) return rc;
  // Every client of the database takes the new default for its reconnect.
  NxDBBroadcast broadcast(NxBROADCAST_APPLY | NxBROADCAST_TO_BASE, NxBROADCAST_RECONNECT);
  broadcast.code = WRN_NX_DEFAULT_STANDBY_CHANGED;
  // An empty name is spelled out for the reader of the message alone; argument carries the server
  // name unchanged.
  const bool empty = server.Len() == 0;
  broadcast.message = NxString("default reconnect server changed to ");
  broadcast.message += empty ? NxString("<empty>") : server;
  broadcast.argument = server;
  broadcast.origin = NxString("system");
  (void)base_->GetExcept()->Broadcast(broadcast);
  return rc;
}

void NxReadLogHeader(NxFieldReader& io, NxNixoComJob* job, u32 smallest, u32& format, u32& count,
                     u32& kept) {
  io.U32(format);
  io.U32(count);
  io.U32(kept);
  // The announced count is held against the bytes that are left before a loop relies on it. The
  // product is taken in 64 bits: a count of 0x40000000 with entries of 8 bytes would wrap to 0 in
  // 32 bits and pass.
  if (io.rc == 0 && static_cast<u64>(count) * smallest > BodyLeft(job)) io.rc = ERR_NXC_DATA_LOST;
}

void NxReadLogEntry(NxFieldReader& io, u32 format, NxRevisionLog& entry) {
  io.U16(entry.revision);
  io.U16(entry.changes);
  // Preset to the revision before, and kept when format is 0: revision 7 gets 6. A nonzero format
  // overwrites it with the value from the wire. The order of the fields matches the one GetRev
  // writes.
  entry.revision_predec = static_cast<u16>(entry.revision - 1);
  if (format != 0) io.U16(entry.revision_predec);
  io.DateTime(entry.revtime);
}

void NxReadLogEntry(NxFieldReader& io, u32 format, NxUpdateLogEntry& entry) {
  io.U16(entry.revision);
  io.U16(entry.attr);
  io.U16(entry.classid);
  // The same rule as for a revision entry. Here the predecessor stands after the class id and
  // before the two names, so the optional field must be read at exactly this place.
  entry.revision_predec = static_cast<u16>(entry.revision - 1);
  if (format != 0) io.U16(entry.revision_predec);
  io.Str(entry.svname);
  io.Str(entry.idxname);
}
