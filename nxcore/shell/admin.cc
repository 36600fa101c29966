// The administration base: object-id blocks, unique ids and stamps, the
// current user, event dispatch, and the dictionary version checks with
// their error mapping.
#include "nxcore/inc/nxadmin.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "inc/nxbase.h"
#include "inc/nxbucket.h"
#include "inc/nxerror.h"
#include "inc/internal/nxbks.h"
#include "inc/internal/nxsecevent.h"
#include "inc/nxevent.h"
#include "inc/nxobjid.h"
#include "inc/nxroot.h"
#include "inc/internal/nxziro.h"
#include "nxcore/inc/nxbaselocation.h"
#include "nxcore/inc/nxcheckers.h"
#include "nxcore/inc/nxmgr.h"
#include "nxcore/inc/nxrootblock.h"
#include "nxcore/inc/nxtempsurrs.h"
#include "nxcore/storage/db_config.h"
#include "inc/nxthreadmgr.h"

namespace {

// A 64-bit value with the id's L as its low and H as its high half.
NxInt64 IdAsInt64(const NxObjId& id) {
  // H is widened before the shift so that its bits reach the upper half: H 1 and L 5 give
  // 4294967301.
  return NxInt64(static_cast<unsigned long>((static_cast<u64>(id.H) << 32) | id.L));
}

// IsStored's answer from the extent of one class.
int InExtent(NxMgr* manager, const NxClassId& extent, NxTransactionResource* resource,
             const NxRef& ref) {
  NxBucket* bucket = nullptr;
  const int found = manager->GetBucket(extent, bucket, 1);
  if (found < 0) return found;
  // A successful lookup that yields no bucket still counts as an error, so it is not mistaken for
  // an object that is not stored.
  if (bucket == nullptr) return ERR_NX_BUCKET_NOT_FOUND;
  // The refresh may change the reference it is given, so it works on a copy, and the oid left in
  // that copy decides the answer.
  NxRef copy = ref;
  const int rc = bucket->RefreshObjRef(resource, copy);
  // Not in the extent: never stored, or deleted.
  if (rc == ERR_NX_ALREADY_DELETED) return 0;
  if (rc < 0) return rc;
  return copy.oid.IsNull() ? 0 : 1;
}

// Each argument: the category and type a dispatcher is asked about.
int Listens(NxEventMessageDispatcher* dispatcher, unsigned int category, unsigned int type) {
  return dispatcher != nullptr && dispatcher->TypeRequested(category, type) != 0 ? 1 : 0;
}

// A configuration switch of the database (its section, then global); 0
// when absent.
int DatabaseSwitch(const NxBase* base, const char* key) {
  int value = 0;
  const std::string name = base != nullptr ? base->GetLogicalName().StrGet() : "";
  // A failed read gives the same answer as a switch that is off.
  if (nx_storage::ReadDatabaseKey(name, key, nx_storage::KeyScope::kDatabaseThenGlobal, value) < 0) {
    return 0;
  }
  return value;
}

}  // namespace

NxSurrogateFactory::~NxSurrogateFactory() = default;

// Nulls the id as well as failing, so no stale identifier is left in the output.
int NxSurrogateFactoryImplDisallow::FetchSurrogates(NxObjId& first, short) {
  first.SetNull();
  return ERR_NX_OUT_OF_OBJECT_IDENTIFIERS;
}

NxAdmin::NxAdmin() : NxAdmin(nullptr, 0) {}

NxAdmin::NxAdmin(NxBase* base, u16)
    : base_(base),
      dispatcher_(new NxEventMessageDispatcher()),
      stampData_(new NxAdminStampData()) {
  // The limit ends up one below the first temporary id; SetFirstUserSurr compares against it.
  userSurrLimit_ = StartOfTempSurrs();
  --userSurrLimit_;
}

NxAdmin::~NxAdmin() = default;

int NxAdmin::GetName1(NxString& name) {
  name = NxString();
  return 0;
}

// GetNextSurr and GenerateUniqueId draw their ids from here. With this body they return its error
// as soon as they need a fresh id.
int NxAdmin::FetchSurrs(NxObjId&, short) { return ERR_NX_NOT_IMPL; }

int NxAdmin::Sync(NxCollectList*) { return 0; }

// The operations answering ERR_NX_NOT_IMPL leave their arguments and the object's state untouched,
// so output parameters keep whatever the caller put there.
int NxAdmin::OpenBucket(NxMetaPersClass*, u16) { return ERR_NX_NOT_IMPL; }
int NxAdmin::StoreInternalRecord(MemFile*, u16) { return ERR_NX_NOT_IMPL; }
int NxAdmin::LoadInternalRecord(MemFile*, u16) { return ERR_NX_NOT_IMPL; }
int NxAdmin::StoreBaseDirectory(MemFile*, u16) { return ERR_NX_NOT_IMPL; }
int NxAdmin::Open(NxClassDict*, u16, NxBaseLocation) { return ERR_NX_NOT_IMPL; }
int NxAdmin::Close() { return ERR_NX_NOT_IMPL; }
int NxAdmin::LogIn(NxString&, NxString&, NxClient*) { return ERR_NX_NOT_IMPL; }
int NxAdmin::SetCurrentUser(NxString&, short) { return ERR_NX_NOT_IMPL; }
NxScheduler* NxAdmin::GetScheduler() const { return nullptr; }
int NxAdmin::GetCreationTime(NxDateTime&) { return ERR_NX_NOT_IMPL; }
int NxAdmin::GetParentBase(NxString&, NxDateTime&) { return ERR_NX_NOT_IMPL; }
int NxAdmin::SetParentBase(const NxString&, const NxDateTime&) { return ERR_NX_NOT_IMPL; }
int NxAdmin::GetModifyTime(NxDateTime&) { return ERR_NX_NOT_IMPL; }
int NxAdmin::GetVersions(u16&, u16&, u16&) { return ERR_NX_NOT_IMPL; }
int NxAdmin::GetCurrentObjectIdSettings(NxObjId&, NxObjId&) { return ERR_NX_NOT_IMPL; }
int NxAdmin::InitializeObjectIdSettings(const NxObjId&, const NxObjId&) { return ERR_NX_NOT_IMPL; }
int NxAdmin::CompareSurrOfClientWithServer(NxObjId&) { return ERR_NX_NOT_IMPL; }
int NxAdmin::SetFileSizeLimit(int, int) { return ERR_NX_NOT_IMPL; }
int NxAdmin::LockAll(NxLockSpec*) { return ERR_NX_NOT_IMPL; }
int NxAdmin::UnlockAll(NxLockSpec*) { return ERR_NX_NOT_IMPL; }
int NxAdmin::DatabaseFileInfo(NxFileInfo*, NxFileInfo*) { return ERR_NX_NOT_IMPL; }
int NxAdmin::LoadBaseDirectory(MemFile*, u16) { return ERR_NX_NOT_IMPL; }
int NxAdmin::LockBaseDirectory(u16) { return ERR_NX_NOT_IMPL; }

// Clears dictionary_ even when the root reports an error, so a second call finds nothing to
// release and returns 0. Positive results from the root are reduced to 0.
int NxAdmin::CloseDictionary() {
  int rc = 0;
  // A link is returned only for a dictionary other than the base itself, the same distinction
  // OpenDictionary makes before linking a dictionary handed to it.
  if (dictionary_ != nullptr && static_cast<NxBase*>(dictionary_) != base_) {
    NxRoot* root = *NxBase::NIXO();
    if (root != nullptr) rc = root->UngetDictionary(dictionary_);
  }
  dictionary_ = nullptr;
  return rc > 0 ? 0 : rc;
}

int NxAdmin::GetDBDictionary(NxString&, NxString&, NxDateTime&) { return ERR_NX_NOT_IMPL; }
int NxAdmin::SetDBDictionary(const NxString&, const NxString&, const NxDateTime&) {
  return ERR_NX_NOT_IMPL;
}
int NxAdmin::SetVersions(u16, u16, u16, NxRevisionLogs*, NxUpdateLogs*) { return ERR_NX_NOT_IMPL; }
int NxAdmin::CreateDatabase(const NxString&, const NxString&, const NxString&, NxParameterSet*) {
  return ERR_NX_NOT_IMPL;
}

// Joins the base's server name with the part of the physical server name from its first colon on:
// "alpha" and "beta:7" give "alpha:7". Without a base the name is empty and the call still
// succeeds.
int NxAdmin::GetDictionaryServer(NxString& name) {
  if (base_ == nullptr) {
    name = NxString();
    return 0;
  }
  std::string server = base_->GetServer().StrGet();
  const std::string qualified = base_->GetPhysicalServer().StrGet();
  const size_t colon = qualified.find(':');
  // A colon in first position is not taken as a qualifier, and the plain server name is used.
  if (colon != std::string::npos && colon > 0) server += qualified.substr(colon);
  name = NxString(server.c_str());
  return 0;
}

// Filled on first use and kept, but only for a client-mode base; otherwise an unset name stays
// empty. The reference is to the member, so a later SetReconnectServer shows through it.
const NxString& NxAdmin::GetReconnectServer() {
  if (reconnectServer_.IsEmpty() && base_ != nullptr && base_->GetCommMode() == NxCM_CLIENT) {
    reconnectServer_ = base_->GetServer();
  }
  return reconnectServer_;
}

namespace {

// A relative dictionary name that names files in the database's own
// directory, made absolute there: what opening it from that directory
// finds, without changing the process's working directory. Any other
// name (a configured one among them) stays as it is.
NxString BesideTheDatabase(NxBase* base, const NxString& name) {
  const char* text = name.StrGet();
  if (text == nullptr || text[0] == '/') return name;
  NxString directory;
  (void)NxBaseLocation::ChangeDirForDictionary(base, directory);  // always 0
  // This return also guarantees that the string is not empty when back() is called on it below.
  if (directory.IsEmpty()) return name;
  std::string beside = directory.StrGet();
  if (beside.back() != '/') beside += '/';
  beside += text;
  // The joined name is used only if the access test finds it: directory "/data/db" and name "dict"
  // give "/data/db/dict" when that exists, and plain "dict" otherwise.
  return bksaccess(beside.c_str(), 0) == 0 ? NxString(beside.c_str()) : name;
}

}  // namespace

// Accepts a dictionary that is already open or, given null, finds and opens one by name. Either
// way the versions are checked before dictionary_ is set. A failed check gives the link back,
// unless the running mode is NxRM_FORCE_NO_RECOVERY, which keeps the dictionary and returns 0.
int NxAdmin::OpenDictionary(NxClassDict*& dictionary) {
  if (base_ == nullptr) return ERR_NX_ILLEGAL_USE;
  NxString dictName, second, server;
  NxDateTime stamp;
  (void)GetDBDictionary(dictName, second, stamp);  // the names are built below when needed
  (void)GetDictionaryServer(server);  // always 0
  NxRoot* root = *NxBase::NIXO();
  int rc;
  if (dictionary != nullptr) {
    if (dictionary->GetState() != NxOPENED) {
      // A closed dictionary cannot be checked: refused, not trusted.
      std::fprintf(stderr, "NxAdmin::OpenDictionary: assertion dictionary->GetState() & NxOPENED\n");
      return ERR_NX_NOT_OPENED;
    }
    // A link of its own, counted under the root's section as every link.
    if (static_cast<NxBase*>(dictionary) != base_) {
      if (root != nullptr) {
        (void)root->GetDictionary(dictionary);
      } else {
        (void)dictionary->IncrementLinkCount();
      }
    }
    // Only a dictionary handed in gets the check that configuration can waive; one opened by name
    // below goes through the strict CheckVersions.
    rc = CheckVersionsEx(dictionary);
  } else {
    // The database's own record names its dictionary ("." for itself).
    NxString name = dictName;
    (void)NxBaseLocation::ConstructDictionaryName(base_, name);  // an empty name tells
    if (name.IsEmpty()) return ERR_NX_NO_DICTIONARY_NAME;
    if (root == nullptr) return ERR_NX_NOT_IMPL;
    // The dictionary is opened by its absolute name; the working directory
    // stays as it is.
    name = BesideTheDatabase(base_, name);
    // A dictionary base keeps its factory choice; a database's choice is
    // not kept by its handle yet, and factories are used.
    NxClassDict* self = base_->cast2NxClassDict();
    const u16 useFactory = self != nullptr ? self->UsesFactory() : 1;
    NxClassDict* got = nullptr;
    rc = root->GetDictionary(server, name, useFactory, got, 1025, nullptr);
    // A warning from the root still means a dictionary was opened, so it must not be taken for a
    // failure or carried on as the result.
    if (rc > 0) rc = 0;
    if (rc < 0) return MapOpenDictionaryErrorCodes(rc);
    // Set before the check so that the shared failure path at the end can release this dictionary
    // too. When opening fails, the caller's pointer stays null.
    dictionary = got;
    rc = CheckVersions(dictionary);
  }
  // A positive result, such as the warning for an accepted mismatch, keeps the dictionary and is
  // passed on to the caller.
  if (rc >= 0) {
    dictionary_ = dictionary;
    return rc;
  }
  if (base_->GetRunningMode() == NxRM_FORCE_NO_RECOVERY) {
    dictionary_ = dictionary;
    NxTextMessageEvent event(NxString("Force no recovery ignored dictionary error code"), rc);
    (void)Dispatch(&event);  // advisory: the open goes on
    return 0;
  }
  // The caller's pointer is nulled only once the root has taken the link back. A base acting as
  // its own dictionary is left alone.
  if (static_cast<NxBase*>(dictionary) != base_ && root != nullptr &&
      root->UngetDictionary(dictionary) >= 0) {
    dictionary = nullptr;
  }
  return rc;
}

// Opens a further dictionary under a master dictionary. It needs a master base, a name and a null
// pointer to fill, and it leaves dictionary_ unchanged. The caller's pointer is set only after the
// checks pass.
int NxAdmin::OpenSubSchema(NxClassDict*& dictionary, const NxString& name) {
  if (base_ == nullptr || !base_->IsMasterDict()) return ERR_NX_SUBSCHEMA_OPEN;
  if (dictionary != nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  if (name.IsEmpty()) return ERR_NX_NO_DICTIONARY_NAME;
  NxRoot* root = *NxBase::NIXO();
  if (root == nullptr) return ERR_NX_NOT_IMPL;
  // The cast relies on the IsMasterDict test at the top.
  NxMasterDict* master = static_cast<NxMasterDict*>(base_);
  NxString server;
  (void)GetDictionaryServer(server);  // always 0
  NxClassDict* got = nullptr;
  int rc = root->GetDictionary(server, name, master->UsesFactory(), got, 1, master);
  if (rc < 0) return MapOpenDictionaryErrorCodes(rc);  // no dictionary is handed back
  // A master dictionary is refused as a subschema before any version check is made; both kinds of
  // refusal release the link below.
  rc = got->IsMasterDict() ? MapOpenDictionaryErrorCodes(ERR_NX_IS_MASTERDICT)
                           : master->CheckVersions(got);
  if (rc < 0) {
    (void)root->UngetDictionary(got);  // the check's error is the answer
    return rc;
  }
  dictionary = got;
  return rc;
}

// Hands the base back to the root and returns the root's answer; base_ itself is not cleared here.
int NxAdmin::CloseBase() {
  NxRoot* root = *NxBase::NIXO();
  if (root == nullptr || base_ == nullptr) return ERR_NX_ILLEGAL_USE;
  return root->UngetBase(base_);
}

// Returns 1 for stored, 0 for not stored and a negative code when the question could not be
// answered, so the result must not be tested as a plain boolean. A null reference or a missing
// base gives 0, and a null resource stands for the base's current transaction.
int NxAdmin::IsStored(NxTransactionResource* resource, const NxRef& ref) {
  if (base_ == nullptr || ref.IsNull()) return 0;
  if (resource == nullptr) resource = base_->CurrentTransactionResource();
  NxMgr* manager = base_->GetNxMgr();
  if (manager == nullptr) return ERR_NX_NOT_OPENED;
  // Every class derives from NxObject: the extent of class number 0 holds
  // every object of the database.
  return InExtent(manager, NxClassId(0, 0), resource, ref);
}

int NxAdmin::GetObjectInfo(const NxRef&, NxObjectState&) { return ERR_NX_NOT_IMPL; }
int NxAdmin::GetObjectInfo(NxObjectState*, int, const NxClientId*) { return ERR_NX_NOT_IMPL; }

// Succeeds with a null service, so callers have to test the pointer and not just the return code.
int NxAdmin::GetIndexService(const NxString&, NxIndexService*& service) {
  service = nullptr;
  return 0;
}

// The session transaction steps succeed without doing anything, so a commit or abort sequence that
// calls them is not stopped here.
int NxAdmin::PrepareSessionTransaction(NxTransactionResource*) { return 0; }

int NxAdmin::BeginSessionTransaction(NxTransactionResource*) { return 0; }

int NxAdmin::CommitSessionTransaction(NxTransactionResource*) { return 0; }

int NxAdmin::AbortSessionTransaction(NxTransactionResource*) { return 0; }

int NxAdmin::DeleteSessionTransaction(NxTransactionResource*) { return 0; }

int NxAdmin::ExamineRevLog(NxDictVersInfo&, u16) { return ERR_NX_NOT_IMPL; }

int NxAdmin::GetDictVersInfo(NxDictVersInfo& info) {
  info = stampData_->dictVersInfo;
  return 0;
}

u16 NxAdmin::GetTypeMgrVersion() { return 0; }

// Both outputs are written even when the result is ERR_NX_NOT_LOGGED_IN; user id 0 is what marks
// that nobody is logged in.
int NxAdmin::GetCurrentUser(NxString& name, short& id) {
  name = currentUserName_;
  id = currentUserId_;
  return currentUserId_ == 0 ? ERR_NX_NOT_LOGGED_IN : 0;
}

int NxAdmin::GetCurrentUser(short& id) {
  id = currentUserId_;
  return currentUserId_ == 0 ? ERR_NX_NOT_LOGGED_IN : 0;
}

int NxAdmin::SetFirstUserSurr(NxObjId& id) {
  CSChecker guard("NxAdmin::SetFirstUserSurr", NxCS_ADMIN, base_);
  // Resetting the count comes before the range check, so the rest of the current block is dropped
  // even when the id is refused. The next GetNextSurr then has to fetch.
  surrsLeft_ = 0;
  id.B = 0;
  if ((id != userSurrLimit_) >= 0) return ERR_NX_OUT_OF_OBJECT_IDENTIFIERS;
  nextSurr_ = id;
  return 0;
}

// Stores the stamp that GetDictVersInfo returns and that CheckVersions compares with the
// dictionary's.
int NxAdmin::SetDictVersInfo(const NxDictVersInfo& info) {
  stampData_->dictVersInfo = info;
  return 0;
}

int NxAdmin::GetRevision(u16, NxRevisionLogs&, NxUpdateLogs&) { return ERR_NX_NOT_IMPL; }

// Sends the event to this object's dispatcher and then to the process-wide one, whatever the first
// answered. An own error wins, then a process error, then an own positive result: 1 and -3 give
// -3, 1 and 0 give 1, 0 and 2 give 2.
int NxAdmin::Dispatch(const NxEvent* event) {
  const int own = dispatcher_->Dispatch(event);
  NxEventMessageDispatcher* global = NxEventMessageDispatcher::GetDispatcher();
  if (global == nullptr) return own;
  const int process = global->Dispatch(event);
  if (own < 0 || (own > 0 && process >= 0)) return own;
  return process;
}

// Asks both dispatchers, the own one first, so a caller can avoid building an event that nobody
// requested.
int NxAdmin::InterestedListener(int category, unsigned int type) {
  const unsigned int mask = static_cast<unsigned int>(category);
  if (Listens(dispatcher_.get(), mask, type)) return 1;
  return Listens(NxEventMessageDispatcher::GetDispatcher(), mask, type);
}

int NxAdmin::InterestedListenerBySeverity(int severity, unsigned int type) {
  // Severity follows the sign of return codes: negative is an error, 0 is information and positive
  // is a warning.
  const int category = severity < 0 ? NxEVENT_ERROR : (severity == 0 ? NxEVENT_INFORMATION : NxEVENT_WARNING);
  return InterestedListener(category, type);
}

int NxAdmin::MakeRepairResource(NxTransactionResource*&, NxBase*, NxObjectSpace*) {
  return ERR_NX_NOT_IMPL;
}

int NxAdmin::ForceNoRecovery() { return ERR_NX_NOT_IMPL; }

u16 NxAdmin::IsReplicationEnabled() { return 0; }

int NxAdmin::EnableReplication() { return ERR_NX_NOT_IMPL; }

int NxAdmin::DisableReplication() { return ERR_NX_NOT_IMPL; }

int NxAdmin::AddReplicationAgent(NxReplicatorDesc&, u32) { return ERR_NX_NOT_IMPL; }

int NxAdmin::ModReplicationAgent(NxReplicatorDesc&, u32) { return ERR_NX_NOT_IMPL; }

int NxAdmin::DelReplicationAgent(u32, u32) { return ERR_NX_NOT_IMPL; }

int NxAdmin::GetReplicationAgent(u32&, NxReplicatorDesc&) { return ERR_NX_NOT_IMPL; }

int NxAdmin::RestoreBackup(NxRestoreDesc&) { return ERR_NX_NOT_IMPL; }

int NxAdmin::SwitchBackup(NxString&, NxString&, u16) { return ERR_NX_NOT_IMPL; }

// Overrides the name that GetReconnectServer would derive. Setting an empty name makes that method
// derive it again for a client base.
int NxAdmin::SetReconnectServer(const NxString& server, int) {
  reconnectServer_ = server;
  return 0;
}

int NxAdmin::AllocateSurrogatesVia(NxSurrogateFactory*) { return ERR_NX_ILLEGAL_USE; }

int NxAdmin::FetchLocalSurrs(NxObjId& first, short) {
  first.SetNull();
  return ERR_NX_ILLEGAL_USE;
}

int NxAdmin::PreventTidSidModChange(u16) { return 0; }
int NxAdmin::GetDictId(NxString&, NxString&) { return ERR_NX_NOT_IMPL; }
int NxAdmin::SetDictId(const NxString&, const NxString&) { return ERR_NX_NOT_IMPL; }

int NxAdmin::Get(NxPersClassBuffer*, NxRef&, const NxLockSpec*, const NxWatchSpec*, unsigned short,
                 unsigned short, NxPCBufCollection*, short, NxRef*, int*, const NxLockSpec*,
                 const NxWatchSpec*, unsigned, NxBucket*) {
  return ERR_NX_NOT_IMPL;
}

int NxAdmin::Refresh(NxRef&, const NxLockSpec*, const NxWatchSpec*) { return ERR_NX_NOT_IMPL; }

int NxAdmin::Store(NxPersClassBuffer*, NxRef&, const NxLockSpec*, const NxWatchSpec*, NxBucket*) {
  return ERR_NX_NOT_IMPL;
}

int NxAdmin::Delete(NxRef&, NxDepthMode, const NxLockSpec*, const NxWatchSpec*, unsigned short,
                    NxBucket*) {
  return ERR_NX_NOT_IMPL;
}

int NxAdmin::ReallyForget(NxTransactionResource*, NxRef&, const NxLockSpec*, const NxWatchSpec*,
                          NxCollectList*) {
  return ERR_NX_NOT_IMPL;
}

int NxAdmin::MakeReadConsistent(NxTransactionResource*, const NxUniqueRefs*) { return 0; }

NxDatabaseShell* NxAdmin::GetDatabaseShell() { return nullptr; }

// An empty name asks for no pattern and therefore succeeds; a real name is refused.
int NxAdmin::ActivateAccessPattern(NxTransactionResource*, const NxString& name) {
  return name.IsEmpty() ? 0 : ERR_NX_NOT_IMPL;
}

int NxAdmin::LockWatch(NxRef&, const NxLockSpec*, const NxWatchSpec*) { return ERR_NX_NOT_IMPL; }

int NxAdmin::LockWatch(NxVArray*, unsigned int, const NxLockSpec*, const NxWatchSpec*) {
  return ERR_NX_NOT_IMPL;
}

int NxAdmin::UnlockWatch(NxRef&, const NxLockSpec*, const NxWatchSpec*, NxCollectList*) {
  return ERR_NX_NOT_IMPL;
}

int NxAdmin::UnlockWatch(NxVArray*, unsigned int, const NxLockSpec*, const NxWatchSpec*,
                         NxCollectList*) {
  return ERR_NX_NOT_IMPL;
}

// No index service collects yet: the session is only the state that the
// commit paths open and close.
int NxAdmin::BeginSessionCollect() {
  // Sessions do not nest: a second begin is a sequence error, as is an end or cancel with no
  // session open.
  if (collecting_ != 0) return ERR_NX_SEQUENCE;
  collecting_ = 1;
  return 0;
}

int NxAdmin::EndSessionCollect() {
  if (collecting_ == 0) return ERR_NX_SEQUENCE;
  collecting_ = 0;
  return 0;
}

int NxAdmin::CancelSessionCollect() {
  if (collecting_ == 0) return ERR_NX_SEQUENCE;
  collecting_ = 0;
  return 0;
}

// Hands out ids from a block. surrsLeft_ is the number left, 0 when a block must be fetched, or -1
// when counting without blocks. With a block size of 3 and a fetched start of 100, three calls
// give 100, 101 and 102, and the fourth fetches again.
int NxAdmin::GetNextSurr(NxObjId& id) {
  CSChecker guard("NxAdmin::GetNextSurr", NxCS_ADMIN, base_);
  if (surrsLeft_ == 0) {
    const int rc = FetchSurrs(nextSurr_, blockSize_);
    if (rc < 0) {
      // The null makes GetLastFetchedObjId report no id. surrsLeft_ is still 0, so the next call
      // tries the fetch again.
      nextSurr_.SetNull();
      return rc;
    }
    surrsLeft_ = blockSize_;
  }
  // Counting without blocks: an id the caller already holds is skipped.
  if (surrsLeft_ == -1 && id == nextSurr_) ++nextSurr_;
  // With a block size of 0 the count is still 0 here; the call then returns 0 and leaves id as it
  // was, which is why GetTransactionStartStamp also tests for a null id.
  if (surrsLeft_ != 0) {
    id = nextSurr_;
    id.B = 0;
    ++nextSurr_;
    // The value -1 is not decremented, so counting without blocks never runs out here.
    if (surrsLeft_ > 0) --surrsLeft_;
  }
  return 0;
}

NxObjId NxAdmin::GetLastFetchedObjId() {
  CSChecker guard("NxAdmin::GetLastFetchedObjId", NxCS_ADMIN, base_);
  NxObjId last = nextSurr_;
  if (last.IsNull()) return last;
  // The end of the block is the next id plus the number left, less one. For block 100 to 102 with
  // one id handed out, 101 + 2 - 1 gives 102.
  last += static_cast<short>(surrsLeft_ - 1);
  return last;
}

// Fetches a single id directly, leaving the block of GetNextSurr untouched. out is written only
// when an id that is not null arrives, so on failure it keeps its old value.
int NxAdmin::GenerateUniqueId(NxInt64& out) {
  CSChecker guard("NxAdmin::GenerateUniqueId", NxCS_ADMIN, base_);
  NxObjId id;
  const int rc = FetchSurrs(id, 1);
  if (rc < 0) return rc;
  if (!id.IsNull()) out = IdAsInt64(id);
  return rc;
}

// The stamp is an object id and not a time, and each successful call uses one up. A failure or a
// null id gives -1.
NxInt64 NxAdmin::GetTransactionStartStamp() {
  NxObjId id;
  if (GetNextSurr(id) == 0 && !id.IsNull()) return IdAsInt64(id);
  return NxInt64(-1);
}

// Unlike the start stamp this is clock time in milliseconds since the epoch, with -1 when the
// clock cannot be read.
NxInt64 NxAdmin::GetTransactionTimeStamp() {
  NxInt64 now;
  if (GetSystemTimeInMSSinceTheEpoch(now) < 0) return NxInt64(-1);
  return now;
}

// Rewords errors of opening a database so that they speak of the dictionary. Only failures should
// be passed in: 0 is not among the cases and would come back as ERR_NX_NO_DICTIONARY_FOUND.
int NxAdmin::MapOpenDictionaryErrorCodes(int code) {
  int result;
  switch (code) {
    case ERR_NX_NO_ACCESS: result = ERR_NX_NO_DICTIONARY_ACCESS; break;
    case ERR_NX_DATABASE_VERSION: result = ERR_NX_DICTIONARY_VERSION; break;
    case ERR_NX_DATABASE_DIRTY: result = ERR_NX_DICTIONARY_DIRTY; break;
    case WRN_NX_NO_FACTORY: result = 0; break;
    // These codes pass through unchanged; a code missing from the list loses its detail to the
    // default below.
    case -2073: case -2074: case -2004: case -2705: case -5109: case -7002: case -7003:
    case -7011: case -7028: case 7000: case 2074: case -4104: case -4105: case -4106:
    case -2999: case -2801: case -2807: case -2814: case -2506:
      result = code;
      break;
    default: result = ERR_NX_NO_DICTIONARY_FOUND; break;
  }
  NxEventMessageDispatcher* global = NxEventMessageDispatcher::GetDispatcher();
  // The event is built only for a changed code that the process-wide dispatcher has requested, but
  // it is sent through Dispatch and so reaches this object's own dispatcher as well.
  if (result != code && Listens(global, NxDICT_ERROR_EVENT_CATEGORY, NxDICT_ERROR_EVENT_TYPE)) {
    NxSimpleEvent event(result, NxDICT_ERROR_EVENT_CATEGORY, NxDICT_ERROR_EVENT_TYPE);
    event << "NxAdmin::MapOpenDictionaryErrorCodes mapped " << code << " to " << result;
    (void)Dispatch(&event);  // the mapping stands whoever listens
  }
  return result;
}

// Compares base and dictionary in stages: revision log, type manager version, database version,
// index version. A stage runs only while the result is not negative. Some running modes waive
// single failures, and a positive result is a warning the caller may ignore.
int NxAdmin::CheckVersions(NxClassDict* dictionary) {
  const u16 rm = base_ != nullptr ? base_->GetRunningMode() : 0;
  const u16 openMode = base_ != nullptr ? base_->GetOpenMode() : 0;
  NxAdmin* dictAdmin = dictionary != nullptr ? dictionary->GetAdmin() : nullptr;
  // Version failures also put the base into NxRM_FAILED. rm was read before, so the tests below
  // still see the mode at entry.
  auto failed = [this](int code) {
    if (base_ != nullptr) base_->SetRunningMode(NxRM_FAILED);
    return code;
  };
  NxDictVersInfo mine;
  int rc = GetDictVersInfo(mine);
  if (rc >= 0) {
    // A creation time of all zeros means that no dictionary stamp was recorded, so there is
    // nothing to compare; this passes even with a null dictionary.
    if (mine.creationTime.Compare(NxDateTime(0, 0, 0, 0, 0, 0), NxCMP_IGNOREWILDCARDS) == 0) return 0;
    if (dictAdmin == nullptr) return ERR_NX_NO_DICTIONARY_FOUND;
    rc = dictAdmin->ExamineRevLog(mine, 0);
    if (rc == ERR_NX_DATABASE_MISMATCH) {
      // Administration mode accepts a mismatch outright and skips the remaining stages. Read-only
      // access accepts it with a warning and goes on to them, unless the restore or no-recovery
      // mode ends the check with 0.
      if (rm & NxRM_ADM) {
        flags_ |= NxADMIN_DICT_MISMATCH_ACCEPTED;
        return 0;
      }
      if (openMode == NxOPEN_READ) {
        flags_ |= NxADMIN_DICT_MISMATCH_ACCEPTED;
        rc = WRN_NX_DATABASE_MISMATCH;
      }
      if ((rm & NxRM_RESTORE) || rm == NxRM_FORCE_NO_RECOVERY) return 0;
    }
    if (rc < 0) return rc;
  }
  if (rc >= 0) {
    const u16 ownTm = GetTypeMgrVersion();
    // dictAdmin cannot be null here: a result that is not negative means the null test above was
    // passed.
    const u16 dictTm = dictAdmin->GetTypeMgrVersion();
    // A base older than its dictionary can be let through by the running mode; a newer one is
    // refused in every mode that gets this far.
    if (ownTm < dictTm && (rm & 0x090C) == 0) {
      rc = failed(ERR_NX_DATABASE_VERSION);
    } else if (ownTm > dictTm) {
      rc = failed(ERR_NX_DICTIONARY_VERSION);
    }
  }
  u32 own = 0, ownSecond = 0, dict = 0, dictSecond = 0;
  GetDBVersion(own, ownSecond);
  if (dictAdmin != nullptr) dictAdmin->GetDBVersion(dict, dictSecond);
  if (rc >= 0) {
    if (rm & NxRM_CONVERT_TYPEMGR) {
      if (dict <= 11) rc = failed(ERR_NX_DICTIONARY_VERSION);
    } else if ((rm & 0x0804) == 0) {
      int version = 0;
      // Versions 11 and 2327 are the last before each break. Dictionary 12 with base 11 blames the
      // database, base 12 with dictionary 11 the dictionary. Past 2327 only an older base is
      // refused: base 2328 with dictionary 12 passes.
      if (dict > 11 && own <= 11) version = ERR_NX_DATABASE_VERSION;
      else if (own > 11 && dict <= 11) version = ERR_NX_DICTIONARY_VERSION;
      else if (dict > 2327 && own <= 2327) version = ERR_NX_DATABASE_VERSION;
      if (version < 0) rc = failed(version);
    }
  }
  if (rc >= 0) {
    NxDictVersInfo theirs;
    // A warning so far (an accepted mismatch) stays unless the read says more.
    const int read = dictAdmin->GetDictVersInfo(theirs);
    if (read != 0) rc = read;
    // A differing index version replaces even an error from the read above.
    if (theirs.indexVersion != mine.indexVersion) {
      rc = ERR_NX_INDEX_VERSION;
    } else if (rc >= 0) {
      return rc;
    }
  }
  // Only these three codes can still be waived by the running mode below; other failures are
  // final.
  if (rc != ERR_NX_MAJOR_VERSION && rc != ERR_NX_DICTIONARY_MISMATCH && rc != ERR_NX_INDEX_VERSION) {
    return rc;
  }
  if ((rm & NxRM_CONVERT) && own <= 8) rc = 0;
  if (rc == ERR_NX_INDEX_VERSION && (rm & 0x0043)) return 0;
  if (rc == ERR_NX_MAJOR_VERSION && (rm & 0x00C3)) return 0;
  return rc;
}

// Runs CheckVersions and, when a configuration switch is set, turns its failure into 0. The waived
// code is not lost: it goes out in an information event. Without the switch the error stands.
int NxAdmin::CheckVersionsEx(NxClassDict* dictionary) {
  if (dictionary == nullptr) return 0;
  const int rc = CheckVersions(dictionary);
  if (rc >= 0) return rc;
  if (DatabaseSwitch(base_, "disableFixNIXO00005552") == 0) return rc;
  NxSimpleEvent event(rc, NxEVENT_INFORMATION, 0);
  char text[NxSIMPLE_EVENT_MAX_TEXT + 1];
  // The bounded print cuts a long database name to the size of the buffer.
  std::snprintf(text, sizeof text, "Opened database '%s' without dictionary version check",
                base_ != nullptr ? base_->GetLogicalName().StrGet() : "");
  event << text << " " << rc;
  (void)Dispatch(&event);  // the check is waived whoever listens
  return 0;
}

// Writes five digits, after an underscore for a dictionary: 42 becomes "00042" or "_00042". Five
// are enough for the u16 maximum of 65535. No terminator is written; the returned pointer is just
// past the last digit, where the caller continues.
char* NxAdmin::ClassNumberText(u16 number, bool dictionary, char* out) {
  // Every bucket and index of an open names itself so: no format parsing.
  if (dictionary) *out++ = '_';
  // Filling from the right takes the lowest digit first and leaves zeros in front of short
  // numbers.
  for (int i = 4; i >= 0; --i) {
    out[i] = static_cast<char>('0' + number % 10);
    number = static_cast<u16>(number / 10);
  }
  return out + 5;
}

int NxAdmin::GenIXFileName(const NxClassId& classId, NxString& name) {
  const bool dictionary = base_ != nullptr && base_->IsDictionary() != 0;
  char text[16];
  // The five bytes include the terminating zero. At most 11 of the 16 bytes are used, as in
  // "_00042.idx".
  std::memcpy(ClassNumberText(classId.classNumber, dictionary, text), ".idx", 5);
  name = text;
  return 0;
}

int NxAdmin::HasLockFile(const NxString& dataFileName) { return NxRootBlock::HasLockFile(dataFileName); }

// Matches whole values, so a combination of flags that is not listed gives "Unknown". The strings
// are literals and must not be freed.
const char* scenario2string(u32 scenario) {
  switch (scenario) {
    case 0: return "StrictDataSafety";
    case 0x100000: return "LazyDataSafety";
    case 0x5000000: return "HighAvailability";
    case 0xD000000: return "BufferedHighAvailability";
    case 0x5100000: return "DeferredAvailability";
    case 0x5200000: return "ConfirmedDeferredAvailability";
    case 0xD200000: return "BufferedConfirmedDeferredAvailability";
    case 0x10FFFF: return "ReaderScalability";
    default: return "Unknown";
  }
}

// The reference is writable, so an assignment through it changes the name for the whole process.
NxString& NxAdminLogName() {
  static NxString* name = new NxString("eventlog");  // lives as long as the process
  return *name;
}

// ---------------------------------------------------------------------------
// The lock file and the data file of a base's database.

namespace {

// The data file of the base's database as it lies on this host; a missing
// dictionary is told apart from a missing database.
int DataFileOfBase(NxBase* base, NxString& dataFile) {
  if (base == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  const u16 dictionary = base->IsDictionary() != 0 ? 1 : 0;
  NxString physical;
  NxBaseLocation location;
  const int rc = base->LocateDatabaseFiles(base->GetLogicalName(), dictionary, physical,
                                           dataFile, location);
  if (rc == ERR_NX_NO_DATABASE && dictionary != 0) return ERR_NX_NO_DICTIONARY_FOUND;
  return rc;
}

// Repeats the translation for the root block calls, which can report a missing database
// themselves. It uses base without a null test, so DataFileOfBase must have accepted the base
// first.
int MissingFileCode(NxBase* base, int rc) {
  return rc == ERR_NX_NO_DATABASE && base->IsDictionary() != 0 ? ERR_NX_NO_DICTIONARY_FOUND : rc;
}

}  // namespace

int NxAdmin::GetLockFileInfo(NxBase* base, NxLockFileInfo*& info) {
  // Cleared before anything can fail, so an early error leaves no stale pointer behind.
  info = nullptr;
  NxString dataFile;
  const int rc = DataFileOfBase(base, dataFile);
  if (rc < 0) return rc;
  return MissingFileCode(base, NxRootBlock::GetLockFileInfo(dataFile, info));
}

int NxAdmin::RemoveDatabaseLockFile(NxBase* base) {
  NxString dataFile;
  const int rc = DataFileOfBase(base, dataFile);
  if (rc < 0) return rc;
  return MissingFileCode(base, NxRootBlock::DeleteLockFile(dataFile));
}

// Returns 1 if the path is such a file itself or a directory holding a matching database or
// dictionary data file, and 0 otherwise. A failure to build a name also gives 0, so errors cannot
// be told from a plain no.
int NxAdmin::IsNIXOFile(const NxString& physicalName) {
  if (physicalName.IsEmpty()) return 0;
  if (ZIRO::IsNIXOFile(physicalName.StrGet()) == 1) return 1;
  // A database directory: its database's or its dictionary's data file.
  for (u16 kind : {u16{0}, u16{NxBaseLocation::NxDICTIONARY}}) {
    NxBaseLocation location;
    // The flag selects which name is built: 0 for the database's data file, then NxDICTIONARY for
    // the dictionary's.
    location.flags = kind;
    NxString dataFile;
    if (location.ConstructDataFileName(dataFile, physicalName, physicalName) != 0) return 0;
    if ((location.flags & NxBaseLocation::NxFILE) != 0) return 0;  // a plain file, tested above
    if (ZIRO::IsNIXOFile(dataFile.StrGet()) == 1) return 1;
  }
  return 0;
}
