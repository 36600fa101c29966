/*
 * Keeps a table of open databases and dictionaries, so that several opens of one database share a
 * single physical open. An open checks the name against the configured roots, finds or makes a
 * descriptor under the table's section, then works under the descriptor's section: the first
 * opener opens the database object, later ones only book their mode. The reference count, changed
 * under the table's section, decides when a slot is freed; the open count decides when the
 * database is physically opened and closed. The table's section is never entered while a
 * descriptor's section is held.
 */
#include "clientserver/db_mgr.h"

#include <limits.h>
#include <stdlib.h>
#include <strings.h>

#include <new>
#include <string>

#include "clientserver/com_reg_mgr.h"
#include "clientserver/comm_factories.h"
#include "clientserver/main_server.h"
#include "clientserver/server_client.h"
#include "inc/nxassert.h"
#include "inc/nxbase.h"
#include "inc/nxbaseimpl.h"
#include "inc/nxconfig.h"
#include "inc/nxencdesc.h"
#include "inc/nxerror.h"
#include "inc/nxexcmgr.h"
#include "inc/nxparamset.h"
#include "inc/nxrefcontainers.h"
#include "inc/nxroot.h"
#include "inc/nxsynch.h"
#include "inc/nxthreadmgr.h"
#include "inc/tools/bkspath.h"
#include "inc/tools/nxhooks.h"
#include "nxcore/inc/nxadmin.h"
#include "nxcore/inc/nxbaselocation.h"
#include "nxcore/inc/nxcheckers.h"
#include "nxcore/inc/nxlocaladmin.h"

namespace {

constexpr u16 kWriterMask = 0x0006;       // read-write and exclusive
constexpr u16 kNamingFlag = 0x0400;       // the caller's naming flag, never booked
constexpr u16 kExclusiveWriter = 0x0204;  // 516
constexpr u16 kExclusiveSequential = 0x0804;
// Bits 1 and 2 make a writer, so 0x0011 is a reading form and 0x0014 a writing one.
// SetOpenModeCount books them as plain 1 and 2.
constexpr u16 kReadShared = 0x0011;
constexpr u16 kReadWriteShared = 0x0014;
// The mapping options of a server's open: dictionaries under "schemata"
// first; with the naming flag, no database directory before the name.
constexpr int kMapOptions = 2;
constexpr int kMapOptionsNoDirectory = 18;
constexpr int kMaxPath = 4096;
// Running-mode bit 0: an inconsistent database is retried as asked.
constexpr u16 kRunningModeRetryInconsistent = 0x0001;

// 0x0204 & 0x0006 is 4, so an exclusive writer counts as a writer; 0x0011 & 0x0006 is 0, so shared
// reading does not.
bool IsWriter(u16 mode) { return (mode & kWriterMask) != 0; }

// The section of a table or descriptor: the one section of the thread
// manager at that concurrency level, else a section of its own.
NxCritSect* MakeSection(const char* name, bool& own) {
  // Without a thread manager the caller gets a section of its own. At the one-section level the
  // table and its descriptors hold the same section, so Open enters it a second time on the same
  // thread when it goes on to a descriptor.
  NxThreadMgr* threads = NxRoot::ThreadMgr();
  if (threads != nullptr && threads->GetConcurrencyLevel() == NxTHREADMGR_ONE_CS) {
    // The destructors delete the section only when own is true; the shared one belongs to the
    // thread manager.
    own = false;
    return threads->GetCriticalSection(0, 0);
  }
  own = true;
  return NxCritSect::Make(name);
}

// The calling thread's current server process, cleared while a database
// opens or closes physically (the kernel must not take it for a client of
// its own work), and put back at the end of the scope.
class ProcessCleared {
 public:
  ProcessCleared() : slot_(GetThreadLocalCurrentProcess()), saved_(*slot_) { *slot_ = nullptr; }
  ~ProcessCleared() { *slot_ = saved_; }
  ProcessCleared(const ProcessCleared&) = delete;
  ProcessCleared& operator=(const ProcessCleared&) = delete;

 private:
  // The declaration order matters: slot_ is initialized first because saved_ is read through it.
  void** slot_;
  void* saved_;
};

// A null set, a missing parameter and a stored 0 all read as 0, so callers can only ask whether a
// flag is on.
u16 Flag(const NxParameterSet* params, const char* name) {
  u16 value = 0;
  if (params == nullptr || params->Find(name, value) != 0) return 0;
  return value;
}

// A null text becomes an empty string, since a std::string must not be built from a null pointer.
std::string Text(const NxString& text) { return text.StrGet() != nullptr ? text.StrGet() : ""; }

// Looks at whole components between slashes or backslashes: "a/../b" has one, "a..b" has none. The
// loop also runs when start equals the size, so that the component after the last separator is
// examined.
bool HasParentComponent(const std::string& path) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find_first_of("/\\", start);
    if (end == std::string::npos) end = path.size();
    if (path.compare(start, end - start, "..") == 0 && end - start == 2) return true;
    start = end + 1;
  }
  return false;
}

// The path with every existing leading part resolved (links followed);
// the parts that do not exist yet are appended as they stand.
std::string ResolvedPath(const std::string& path) {
  // Cuts parts off the end until the rest exists. With /data a link to /mnt/d and /data/new
  // missing, "/data/new/x" moves "x" and then "new" to the tail, resolves "/data" and gives
  // "/mnt/d/new/x". A relative path of which no leading part exists comes back unchanged.
  std::string head = path;
  std::string tail;
  while (!head.empty()) {
    char resolved[PATH_MAX];
    if (::realpath(head.c_str(), resolved) != nullptr) {
      std::string result = resolved;
      // A resolved "/" already ends in a slash; adding another would give "//x", which no longer
      // compares as a path below a root.
      if (!tail.empty()) result += (result == "/" ? "" : "/") + tail;
      return result;
    }
    const size_t slash = head.find_last_of('/');
    if (slash == std::string::npos) break;
    const std::string part = head.substr(slash + 1);
    // Empty parts from doubled or trailing slashes are dropped, so the tail never gains a doubled
    // slash.
    if (!part.empty()) tail = tail.empty() ? part : part + "/" + tail;
    head = slash == 0 ? std::string("/") : head.substr(0, slash);
    if (head == "/" && ::realpath("/", resolved) != nullptr) {
      return "/" + tail;
    }
  }
  return path;
}

// A bare prefix is not enough: the root "/db" contains "/db" and "/db/a" but not "/dbx", because
// the next character has to be a slash. The root "/" is answered apart, since its own slash is
// already part of the prefix. An empty root contains nothing.
bool IsWithin(const std::string& path, const std::string& root) {
  if (root.empty()) return false;
  if (root == "/") return true;
  return path.compare(0, root.size(), root) == 0 &&
         (path.size() == root.size() || path[root.size()] == '/');
}

const std::string kServerSection[] = {"servers", "nxserver", ""};

}  // namespace

// Mode 0 has no name, so a descriptor with nothing booked is shown as UNKNOWN. Booking reduces the
// shared forms to 1 and 2, so a current mode booked that way prints as RD or RDWR; sharing shows
// only in the properties.
const char* NxOpenModeName(u16 mode) {
  switch (mode) {
    case 1:
      return "RD";
    case 2:
      return "RDWR";
    case 4:
      return "EXCL";
    case kReadShared:
      return "SH-RD";
    case kReadWriteShared:
      return "SH-RDWR";
    case kExclusiveWriter:
      return "EXCL-WR";
    case kExclusiveSequential:
      return "EXCL-SEQ";
    default:
      return "UNKNOWN";
  }
}

// ---------------------------------------------------------------------------
// NxBaseOpenResult.

NxBaseOpenResult::~NxBaseOpenResult() { Clear(); }

void NxBaseOpenResult::Clear() {
  // Only a failed base is owned by the result. An open base belongs to its descriptor and must
  // outlive this object, so the kind has to be tested before it is reset.
  if (kind == NxBOR_FAILED_BASE) delete base;
  base = nullptr;
  kind = NxBOR_EMPTY;
  serverName = NxString();
  dbName = NxString();
  physicalName = NxString();
  logicalName = NxString();
  logicalDictName = NxString();
}

// Clear runs first and deletes a failed base held from before, so the database passed in must not
// be that one. With a null database the kind is still set, and the getters then answer from the
// empty strings.
void NxBaseOpenResult::FillResult(NxBase* database, NxBaseOpenResultMode newKind) {
  Clear();
  kind = newKind;
  if (database == nullptr) return;
  logicalDictName = database->GetLogicalDictName();
  if (newKind != NxBOR_NAMES) {
    base = database;
    return;
  }
  // Names only: the database stays with its owner.
  serverName = database->GetServer();
  dbName = database->GetDbName();
  physicalName = database->GetPhysicalName();
  logicalName = database->GetLogicalName();
}

void NxBaseOpenResult::FillResult(const NxString& server, const NxString& name,
                                  const NxString& physical) {
  Clear();
  kind = NxBOR_NAMES;
  serverName = server;
  dbName = name;
  physicalName = physical;
}

namespace {

// Decides where the getters read: from the live database while one is attached, otherwise from the
// copied names.
bool FromBase(NxBaseOpenResultMode kind, const NxBase* base) {
  return base != nullptr && (kind == NxBOR_OPEN || kind == NxBOR_FAILED_BASE);
}

}  // namespace

NxString NxBaseOpenResult::GetServerName() const {
  return FromBase(kind, base) ? base->GetServer() : serverName;
}
NxString NxBaseOpenResult::GetDbName() const {
  return FromBase(kind, base) ? base->GetDbName() : dbName;
}
NxString NxBaseOpenResult::GetPhysicalDBName() const {
  return FromBase(kind, base) ? base->GetPhysicalName() : physicalName;
}
NxString NxBaseOpenResult::GetLogicalDBName() const {
  return FromBase(kind, base) ? base->GetLogicalName() : logicalName;
}
NxString NxBaseOpenResult::GetLogicalDictName() const {
  return FromBase(kind, base) ? base->GetLogicalDictName() : logicalDictName;
}

// ---------------------------------------------------------------------------
// NxDBdsc.

NxDBdsc::NxDBdsc(const NxString& logical, const NxString& physical, short master)
    : logicalName(logical),
      physicalName(physical),
      masterId(static_cast<u16>(master)),
      section(MakeSection("NxDBdsc", ownSection)) {}

// The section may be deleted here, so the caller must have left it before deleting the descriptor.
NxDBdsc::~NxDBdsc() {
  delete base;
  delete encryption;
  if (ownSection) delete section;
}

// Runs before a first physical open and after the last close. Dropping the other property bits
// ends the shared and encrypted state of the previous use, while dictionary and hidden stay
// because the table's search depends on them. The base pointer is not touched.
void NxDBdsc::Init() {
  currentMode = 0;
  properties &= kDictionary | kHidden;  // the descriptor's identity stays
  readCount = 0;
  writeCount = 0;
  openError = 0;
  delete encryption;
  encryption = nullptr;
}

void NxDBdsc::BeginCriticalSection() {
  if (section != nullptr) section->Begin();
}
void NxDBdsc::EndCriticalSection() {
  if (section != nullptr) section->Exit();
}

// Position 0 counts readers and position 1 everything else, exclusive modes and mode 0 included.
int NxDBdsc::GetPos(u16 mode) { return mode == 1 || mode == kReadShared ? 0 : 1; }
int NxDBdsc::GetMode(int flag) { return flag != 0 ? 2 : 1; }

// Books one opener. The current mode is the strongest one in use and rises only from reading to
// writing: after 1 and then 2 it is 2, with one reader and one writer counted. A refusal returns
// before the counts, the mode or the properties have changed.
int NxDBdsc::SetOpenModeCount(u16 mode) {
  // 1. The shared forms.
  if (mode == kReadWriteShared) {
    const bool first = currentMode == 0;
    // Shared writing must be agreed from the start: a second 0x0014 joins a first 0x0014, but is
    // refused when the first opener asked for plain 2.
    if (!first && (properties & kSharedReadWrite) == 0) return ERR_NX_NO_ACCESS;
    if (first) properties |= kSharedReadWrite;
    mode = 2;
  } else if (mode == kReadShared) {
    mode = 1;
  }
  // 2. Conflicts with the modes in use.
  if (currentMode != 0) {
    // These two modes need a descriptor nobody else has booked.
    if (mode == 4 || mode == kExclusiveSequential) return ERR_NX_NO_ACCESS;
    // An exclusive writer shuts out other writers but not readers: with 0x0204 in use, mode 1 is
    // still booked and mode 2 is refused. The next test is the mirror case, where a writer is
    // already there.
    if (currentMode == kExclusiveWriter && IsWriter(mode)) return ERR_NX_NO_ACCESS;
    if (IsWriter(currentMode) && mode == kExclusiveWriter) return ERR_NX_NO_ACCESS;
  }
  // 3.-4.
  if (currentMode == 0 || (IsWriter(mode) && !IsWriter(currentMode))) currentMode = mode;
  if (GetPos(mode) == 0) {
    ++readCount;
  } else {
    ++writeCount;
  }
  return 0;
}

// Must get the mode that was booked, so that the right count drops. When nothing of that kind is
// booked it answers an error and changes nothing.
int NxDBdsc::UnsetOpenModeCount(u16 mode) {
  if (mode == kReadWriteShared) mode = 2;
  if (mode == kReadShared) mode = 1;
  const bool reader = GetPos(mode) == 0;
  u32& count = reader ? readCount : writeCount;
  if (count == 0) return ERR_NX_NO_ACCESS;
  --count;
  // The last of its kind, as strong as the current mode: the mode falls
  // back to what remains.
  const bool atLeastCurrent = reader ? !IsWriter(currentMode) : true;
  // With one reader and one writer the mode is 2. If the writer leaves first it falls to 1; if the
  // reader leaves first it stays 2, because the remaining writer is stronger.
  if (count == 0 && atLeastCurrent) currentMode = readCount != 0 ? 1 : 0;
  return 0;
}

// Gives the old booking back before taking the new one, so that the caller does not conflict with
// itself: a sole reader going to mode 4 first brings the current mode to 0, and only then does the
// exclusive request fit.
int NxDBdsc::ChangeOpenMode(u16 oldMode, u16 newMode) {
  if (oldMode == newMode) return 0;
  if (IsWriter(newMode)) {
    if (currentMode == kExclusiveWriter) return ERR_NX_NO_ACCESS;
    // Booking alone cannot make a read-only database writable. A base that PhysicalOpen could open
    // only for reading refuses the change here.
    if (base == nullptr || !IsWriter(base->GetOpenMode())) return ERR_NX_NO_ACCESS;
  }
  // An old mode with no booking of its kind leaves everything as it is and still answers 0.
  if (UnsetOpenModeCount(oldMode) < 0) return 0;
  const int rc = SetOpenModeCount(static_cast<u16>(newMode & ~kNamingFlag));
  if (rc < 0) {
    (void)SetOpenModeCount(oldMode);  // booked a moment ago: it fits again
    return rc;
  }
  return 0;
}

// A later opener has to bring the same encryption descriptor as the first, or none when none is in
// use. The descriptor's own copy is compared first; if there is none although the database is
// marked encrypted, the one held by the database object serves.
int NxDBdsc::EncryptionMatches(const NxEncryptionDesc* given) const {
  const NxEncryptionDesc* inUse = encryption;
  if (inUse == nullptr && (properties & kEncrypted) != 0 && base != nullptr &&
      base->GetBaseImpl() != nullptr) {
    inUse = base->GetBaseImpl()->encryptionDesc;
  }
  if (inUse == nullptr) return given == nullptr ? 0 : ERR_NX_INVALID_ENCRYPT_DESC;
  if (given == nullptr || !(*given == *inUse)) return ERR_NX_INVALID_ENCRYPT_DESC;
  return 0;
}

// Expects the caller to be in the descriptor's section and to have raised openCount already. The
// tests on the current mode are needed besides those in SetOpenModeCount: with mode 4 in use, a
// request for mode 1 would pass there, since it refuses only exclusive newcomers in that case.
int NxDBdsc::Open(const NxString& serverName, const NxString& name, u8 flags, u16 mode,
                  u16 runningMode, NxClassDict* dict, const NxParameterSet* params,
                  NxEncryptionDesc* givenEncryption, NxEncryptionDesc* secondEncryption,
                  u16 withoutReplication, u16 openOption, NxMasterDict* master, short dbid) {
  // 1.
  if (currentMode == 4 || currentMode == kExclusiveSequential) return ERR_NX_NO_ACCESS;
  if (currentMode == kExclusiveWriter && IsWriter(mode)) return ERR_NX_NO_ACCESS;
  // 2. A database asked for reading is opened physically read-write, so
  // that later writers can share it.
  const bool dictionary = (flags & NxDBMGR_DICTIONARY) != 0;
  // Mode 1 on a database opens physically as 2 but books 1, while a dictionary keeps mode 1 for
  // both. The naming flag is taken off only for the booking: 0x0402 opens as 0x0402 and books 2.
  const u16 physicalMode = IsWriter(mode) || dictionary ? mode : 2;
  const u16 booked = static_cast<u16>(mode & ~kNamingFlag);
  // 3.
  if (openCount > 1) {
    // The encryption is compared before the mode is booked, so a mismatch leaves no booking
    // behind.
    int rc = EncryptionMatches(givenEncryption);
    if (rc == 0) rc = SetOpenModeCount(booked);
    if (rc < 0) return rc;
    if (NxMainServer::Verbose() >= 14) {
      NxMainServer::Line("open base %s (opencount %u)", name.StrGet(), openCount);
    }
    return 0;
  }
  return PhysicalOpen(serverName, name, flags, mode, physicalMode, runningMode, dict, params,
                      givenEncryption, secondEncryption, withoutReplication, openOption, master,
                      dbid);
}

// The loop makes at most two passes, the second only for a dictionary that turns out to be a
// master dictionary. On failure the database object is left in base, so that NxDBMgr::Open can
// hand it to the result; the booking has been given back by then.
int NxDBdsc::PhysicalOpen(const NxString& serverName, const NxString& name, u8 flags, u16 mode,
                          u16 physicalMode, u16 runningMode, NxClassDict* dict,
                          const NxParameterSet* params, NxEncryptionDesc* givenEncryption,
                          NxEncryptionDesc* secondEncryption, u16 withoutReplication,
                          u16 openOption, NxMasterDict* master, short dbid) {
  const bool dictionary = (flags & NxDBMGR_DICTIONARY) != 0;
  const bool create = (flags & NxDBMGR_CREATE) != 0;
  const u16 booked = static_cast<u16>(mode & ~kNamingFlag);
  ProcessCleared cleared;
  bool asMaster = false;
  for (;;) {
    // 4. The database object, in server mode.
    delete base;
    base = nullptr;
    if (dictionary) {
      base = asMaster ? static_cast<NxBase*>(new (std::nothrow) NxMasterDict())
                      : static_cast<NxBase*>(new (std::nothrow) NxClassDict());
    } else {
      base = new (std::nothrow) NxBase();
      NxBaseImpl* impl = base != nullptr ? base->GetBaseImpl() : nullptr;
      if (impl != nullptr) {
        if (givenEncryption != nullptr) {
          // The database object gets copies, so the caller's encryption descriptors need not
          // outlive the open.
          impl->encryptionDesc = new (std::nothrow) NxEncryptionDesc(*givenEncryption);
        }
        if (secondEncryption != nullptr) {
          impl->recodingDesc = new (std::nothrow) NxEncryptionDesc(*secondEncryption);
        }
      }
    }
    if (base == nullptr) return openError = ERR_NX_MEMORY;
    base->SetDBid(dbid);
    base->SetRunningMode(runningMode);
    NxString server = serverName;
    int rc = base->PrepareServe(server);
    if (NxMainServer::Verbose() > 13) {
      NxMainServer::Line("open base %s physical; dbid %d", name.StrGet(), dbid);
    }
    // 5.
    if (rc == 0) rc = SetOpenModeCount(booked);
    // Nothing is booked yet when this returns, whether the preparation or the booking refused, so
    // there is nothing to give back.
    if (rc < 0) return openError = rc;
    // 6.
    if (create && dict != nullptr) {
      {
        // The inner scope ends the guard before the created database is opened through base.
        MTXChecker guard("NxBase::Create", NxMTX_EXCLUSIVE, base);
        rc = dict->CreateDatabase(name, NxSAME, params);
      }
      if (rc >= 0) rc = base->Open(name, physicalMode, dict, openOption);
    } else if (create) {
      rc = base->Create(name, physicalMode, 0, params);
    } else if (dictionary) {
      rc = base->cast2NxClassDict()->Open(name, physicalMode, master, openOption);
    } else {
      if (withoutReplication != 0) (void)base->ForceDisableReplication(name);  // the open decides
      MTXChecker guard("NxBase::Open", NxMTX_EXCLUSIVE, base);
      rc = base->_Open(name, physicalMode, dict, openOption, nullptr, params);
      // A second try makes sense only where reading was widened to read-write. Mode 1 is tried as
      // 2 first; if that is refused for lack of access, it is tried again as 1. A request for mode
      // 2 has equal modes and fails at once.
      const bool retry = rc == ERR_NX_NO_ACCESS ||
                         (rc == ERR_NX_DATABASE_INCONSISTENT &&
                          (runningMode & kRunningModeRetryInconsistent) != 0);
      if (retry && physicalMode != mode) {
        rc = base->_Open(name, mode, dict, openOption, nullptr, params);
      }
    }
    // 7.-8.
    if (rc >= 0) {
      // The name reported by the opened database replaces the constructed one; later searches of
      // the table compare against it.
      physicalName = base->GetPhysicalName();
      if (NxExcMgr* exceptions = base->GetExcMgr(1)) exceptions->SetActionPendingRate(1);
      if (NxMainServer::Verbose() >= 14) {
        NxMainServer::Line("open base %s (opencount %u)", name.StrGet(), openCount);
      }
      return rc;
    }
    if (NxMainServer::Verbose() > 13) {
      NxMainServer::Line("physical open for %s dbid %d failed with %d", name.StrGet(), dbid, rc);
    }
    (void)base->TerminateServe();  // the open's error is the answer
    (void)UnsetOpenModeCount(booked);
    // The booking was undone just above, so the next pass can book again. The asMaster test keeps
    // the same error from looping forever.
    if (dictionary && !asMaster && rc == ERR_NX_IS_MASTERDICT) {
      asMaster = true;
      continue;
    }
    return openError = rc;
  }
}

// Gives back one open, and closes the database physically when it was the last. The caller has to
// be in the descriptor's section. With nothing open it answers 0 and leaves the count alone, which
// NxDBMgr::Close uses to tell whether a close was counted.
int NxDBdsc::Close(short dbid, u16 mode) {
  (void)dbid;
  if (NxMainServer::Verbose() > 13) {
    // The count is made signed before 1 is taken off, so a close with nothing open prints -1 and
    // not a huge number.
    NxMainServer::Line("closing base %s to opencount %d", logicalName.StrGet(),
                       static_cast<int>(openCount) - 1);
  }
  if (openCount == 0) return 0;
  --openCount;
  if (openCount > 0) {
    if (base != nullptr) {
      MTXChecker guard("NxDBdsc::Close", NxMTX_SHARED, base);
      NxAdmin* admin = base->GetAdmin();
      // The slot holds an untyped pointer, which dynamic_cast cannot take, so it is first read as
      // the NxProcess it must have been stored as. A thread without a current process gives null
      // and skips the access cleanup.
      auto* client = dynamic_cast<NxClient*>(static_cast<NxProcess*>(*GetThreadLocalCurrentProcess()));
      if (admin != nullptr && admin->AuthorizationEnabled() != 0 && client != nullptr) {
        if (auto* local = dynamic_cast<NxLocalAdmin*>(admin)) {
          (void)local->CleanAccess4Client(client);  // the close goes on regardless
        }
      }
    }
    (void)UnsetOpenModeCount(static_cast<u16>(mode & ~kNamingFlag));  // a mode never booked
    return 0;
  }
  ProcessCleared cleared;
  int rc = ERR_NX_NOT_OPENED;
  if (base != nullptr) {
    // The object is deleted and the state reset even if its close fails; the error is still
    // returned.
    rc = base->Close();
    if (rc >= 0) (void)base->TerminateServe();  // closed already: nothing left to fail
    delete base;
    base = nullptr;
  }
  // Resetting replaces giving back the single mode: both counts go to 0 whatever mode was passed.
  Init();
  if (NxMainServer::Verbose() > 13) {
    NxMainServer::Line("closing base %s physical", logicalName.StrGet());
  }
  return rc;
}

void NxDBdsc::Show(short slot) const {
  const char* kindName = "BASE";
  if (base != nullptr && base->IsWorkspace() != 0) {
    kindName = "WORKSPACE";
  } else if (base != nullptr && base->IsMasterDict() != 0) {
    kindName = "MASTER";
  } else if ((properties & kDictionary) != 0) {
    kindName = "SCHEMA";
  }
  // Prints the id that callers use, so a dictionary in slot 3 appears as the dictionary offset
  // plus 3.
  const int id = (properties & kDictionary) != 0 ? slot + NxDB_DICTIONARY_ID_OFFSET : slot;
  std::string line = "[" + std::to_string(id) + "] " + kindName +
                     " OPENED=" + std::to_string(openCount) + "x (RD=" +
                     std::to_string(readCount) + ", WR=" + std::to_string(writeCount) +
                     ") MODE=" + NxOpenModeName(currentMode) +
                     " PROPS=" + ((properties & kSharedReadWrite) != 0 ? "SHARED" : "-") +
                     " LC=" + std::to_string(base != nullptr ? base->GetLinkCount() : 0);
  if (openError != 0) line += " openErr=" + std::to_string(openError);
  if (base != nullptr && base->GetAdmin() != nullptr && base->IsExternalBackupRunning() == 1) {
    line += " EXT_BACKUP";
  }
  if ((properties & kDictionary) != 0) {
    if (masterId < NxDB_NO_ID) line += " MASTERID=" + std::to_string(masterId);
  } else {
    NxAdmin* admin = base != nullptr ? base->GetAdmin() : nullptr;
    if (admin != nullptr && admin->AuthorizationEnabled() != 0) line += " AUTHORIZED";
    if (admin != nullptr && admin->IsReplicationEnabled() != 0) line += " REPLICATED";
    line += "\n    USING=" + (base != nullptr ? Text(base->GetLogicalDictName()) : std::string());
  }
  line += "\n    NAME=" + Text(logicalName) + "\n    PATH=" + Text(physicalName);
  // The text goes in as an argument, so that a percent sign in a name or path is not taken as a
  // format.
  NxMainServer::Line("%s", line.c_str());
}

// ---------------------------------------------------------------------------
// NxDBMgr.

namespace {

NxConnectionFactory* MakeServerFactory() { return new (std::nothrow) NxServerCommFactory(); }
NxCRMgr* MakeServerRegistry(NxBase* base) { return new (std::nothrow) NxComRegMgr(base); }

}  // namespace

NxDBMgr::NxDBMgr(NxString& name) : serverName(name), section(MakeSection("NxDBMgr", ownSection)) {
  NX_ASSERT(section != nullptr);
  // The bases this table opens are served: they get the server's factory
  // and registry.
  NxServeMaker maker;
  maker.makeFactory = &MakeServerFactory;
  maker.makeRegistry = &MakeServerRegistry;
  (void)NxSetServeMaker(maker);
}

// Closes what is still open without regard to reference counts. Each Close lowers openCount by
// one, so the inner loop ends, and the mode 0 passed is harmless because the last close resets the
// counts. The descriptor's section is left before the delete, which may destroy it.
NxDBMgr::~NxDBMgr() {
  for (size_t slot = 0; slot < descriptors.size(); ++slot) {
    NxDBdsc* descriptor = descriptors[slot];
    if (descriptor == nullptr) continue;
    descriptor->BeginCriticalSection();
    while (descriptor->openCount > 0) (void)descriptor->Close(static_cast<short>(slot), 0);
    descriptor->EndCriticalSection();
    delete descriptor;
  }
  descriptors.clear();
  if (ownSection) delete section;
}

void NxDBMgr::BeginCriticalSection() {
  if (section != nullptr) section->Begin();
}
void NxDBMgr::EndCriticalSection() {
  if (section != nullptr) section->Exit();
}

// Turns a public id into a table index. The id is read as unsigned, so that one that is negative
// as a short still compares correctly with the offset. NxDB_NO_ID comes back as its own value, so
// callers have to check the result against the table's size.
int NxDBMgr::SlotOf(short dbid) {
  const u16 id = static_cast<u16>(dbid);
  return id >= NxDB_DICTIONARY_ID_OFFSET && id != NxDB_NO_ID ? id - NxDB_DICTIONARY_ID_OFFSET
                                                             : id;
}

// Gives back one reference. The caller holds the table's section and has left the descriptor's,
// which may be deleted here. The slot is emptied rather than erased, because erasing would shift
// later descriptors and change ids already handed out.
void NxDBMgr::Release(int slot) {
  NxDBdsc* descriptor = descriptors[static_cast<size_t>(slot)];
  if (descriptor == nullptr || --descriptor->referenceCount > 0) return;
  descriptors[static_cast<size_t>(slot)] = nullptr;
  delete descriptor;
}

// Splits the configured list at commas, trims spaces and drops empty pieces: " /a ,, /b" gives
// "/a" and "/b". Without a usable setting the working directory is the only root. If that fails
// too the list is empty, and ConfineToRoots refuses every name.
std::vector<std::string> NxDBMgr::DatabaseRoots() {
  std::vector<std::string> roots;
  std::string configured;
  if (NxConfig* config = DefaultConfig()) {
    if (config->Get(std::string("databaseDirectory"), configured, kServerSection) != 0) {
      configured.clear();
      (void)config->GetDatabaseDirectory(configured);  // always 0
    }
  }
  size_t start = 0;
  while (start <= configured.size()) {
    size_t end = configured.find(',', start);
    if (end == std::string::npos) end = configured.size();
    std::string root = configured.substr(start, end - start);
    while (!root.empty() && root.front() == ' ') root.erase(0, 1);
    while (!root.empty() && root.back() == ' ') root.pop_back();
    // Roots are resolved the same way as the names tested against them; otherwise a root reached
    // through a link would not match its own contents.
    if (!root.empty()) roots.push_back(ResolvedPath(root));
    start = end + 1;
  }
  if (roots.empty()) {
    char directory[kMaxPath];
    if (bksgetcwd(directory, sizeof directory) != nullptr) roots.push_back(ResolvedPath(directory));
  }
  return roots;
}

int NxDBMgr::ConfineToRoots(const std::string& logical, const std::string& absolute) {
  // Parent components have to go before the prefix test, because ResolvedPath appends missing
  // parts as they stand. With /db/new missing, "/db/new/../../etc" would stay as it is and still
  // begin with "/db/".
  if (HasParentComponent(logical) || HasParentComponent(absolute)) return ERR_NX_NO_ACCESS;
  if (absolute.empty() || absolute[0] != '/') return ERR_NX_NO_ACCESS;
  // Links are followed before comparing, so a link below a root that points elsewhere is judged by
  // its target.
  const std::string resolved = ResolvedPath(absolute);
  for (const std::string& root : DatabaseRoots()) {
    if (IsWithin(resolved, root)) return 0;
  }
  return ERR_NX_NO_ACCESS;
}

// Maps the logical name first and makes the outcome absolute afterwards. The naming flag in the
// mode selects the mapping without the database directory, so Open must pass the caller's full
// mode here and not the booked one.
NxString NxDBMgr::AbsoluteName(const NxString& name, u16 mode) {
  NxString mapped;
  (void)_NxBaseMapLogicalToPhysical(name, mapped, mapped, NxCM_SERVER,
                                    (mode & kNamingFlag) != 0 ? kMapOptionsNoDirectory
                                                              : kMapOptions,
                                    NxString("NIXO"));  // always 0
  std::string mappedText = Text(mapped);
  char absolute[kMaxPath];
  (void)bksabspath(mappedText.data(), absolute, sizeof absolute);  // absolute answers
  return NxString(absolute);
}

int NxDBMgr::ConfineName(const NxString& name) {
  return ConfineToRoots(Text(name), Text(AbsoluteName(name, 0)));
}

bool NxDBMgr::IsOpen(const NxString& name) {
  const NxString absolute = AbsoluteName(name, 0);
  NxBaseLocation location;
  NxString physical;
  // If no physical name can be constructed, the absolute path is compared instead.
  if (location.ConstructPhysicalName(name, absolute, physical) != 0) physical = absolute;
  for (NxDBdsc* descriptor : descriptors) {
    if (descriptor == nullptr) continue;
    // One matching name is enough, and physical names match without regard to case. Hidden
    // descriptors and dictionaries count here too, unlike in the search made by Open.
    if (descriptor->logicalName == name ||
        ::strcasecmp(descriptor->physicalName.StrGet(), physical.StrGet()) == 0) {
      return true;
    }
  }
  return false;
}

// Opens by name or, when the name is empty, by the id passed in dbid. On success dbid is the new
// id and the result refers to the open database; on failure dbid is NxDB_NO_ID. With
// managerLockHeld the caller must be in the table's section on entry, and is no longer in it on
// return, whichever way the call ends. Each success has to be matched by one Close.
int NxDBMgr::Open(const NxString& name, short& dbid, NxBaseOpenResult* result, u8 flags, u16 mode,
                  u16 runningMode, NxClassDict* dict, const NxParameterSet* params,
                  NxEncryptionDesc* encryption, NxEncryptionDesc* secondEncryption,
                  u16 withoutReplication, u16 openOption, u16 managerLockHeld) {
  // Stands in when the caller wants no result; its destructor then frees the database object of a
  // failed first open.
  NxBaseOpenResult ownResult;
  if (result == nullptr) result = &ownResult;
  const bool dictionary = (flags & NxDBMGR_DICTIONARY) != 0;
  const bool lockHeld = managerLockHeld != 0;
  // Without the caller's lock the table's section is held for the whole
  // open; with it, the section is left before the physical open.
  if (!lockHeld) BeginCriticalSection();
  bool holding = true;
  // The flag makes leaving happen once: after an early leave before the physical open, the later
  // calls merely pass the code through.
  auto leave = [&](int rc) {
    if (holding) EndCriticalSection();
    holding = false;
    return rc;
  };

  // 1.
  const u16 givenId = static_cast<u16>(dbid);
  // The given id is saved first, then the output is set to "none", so that each error return below
  // leaves it that way.
  dbid = static_cast<short>(NxDB_NO_ID);
  const bool byId = name.IsEmpty() && givenId != NxDB_NO_ID;
  const int givenSlot = byId ? SlotOf(static_cast<short>(givenId)) : -1;

  // 2.-3. The names.
  NxString physical;
  u16 masterOfRequest = NxDB_NO_ID;
  NxMasterDict* master = nullptr;
  // An open by id skips the name checks, because its descriptor was made by an open by name that
  // had passed them.
  if (!byId) {
    const NxString absoluteName = AbsoluteName(name, mode);
    const std::string absolute = Text(absoluteName);
    NxBaseLocation location;
    if (dictionary) (void)location.ExpBaseIsADictionary();
    if (Flag(params, "OneFileDatabase") != 0) (void)location.ExpBaseIsAFile();
    int masterIdParameter = -1;
    if (dictionary && params != nullptr &&
        params->Find(std::string("MasterId"), masterIdParameter, nullptr) == 0 &&
        masterIdParameter != -1) {
      // The master dictionary the new dictionary belongs to: an open
      // database of the table that is one.
      const int slot = SlotOf(static_cast<short>(masterIdParameter));
      // The parameter is a full int while ids are short, so a negative value is refused before its
      // slot is used. The owner must also have a database object that is a master dictionary.
      NxDBdsc* owner = masterIdParameter >= 0 && static_cast<size_t>(slot) < descriptors.size()
                           ? descriptors[static_cast<size_t>(slot)]
                           : nullptr;
      master = owner != nullptr && owner->base != nullptr ? owner->base->cast2NxMasterDict()
                                                          : nullptr;
      if (master == nullptr) {
        result->FillResult(serverName, absoluteName, physical);
        return leave(ERR_NX_ILLEGAL_PARAMETER);
      }
      masterOfRequest = static_cast<u16>(masterIdParameter);
    }
    // Confinement comes first, so a name outside the roots is refused before a physical name is
    // constructed from it.
    int rc = ConfineToRoots(Text(name), absolute);
    if (rc == 0) rc = location.ConstructPhysicalName(name, absoluteName, physical);
    if (rc != 0) {
      result->FillResult(serverName, absoluteName, physical);
      return leave(rc);
    }
  }

  // 4. The descriptor that fits, from the last slot to the first.
  int emptySlot = -1;
  int found = -1;
  // Going downwards leaves the lowest empty slot in emptySlot when nothing fits: with slots 1 and
  // 3 empty it ends as 1.
  for (int slot = static_cast<int>(descriptors.size()) - 1; slot >= 0; --slot) {
    NxDBdsc* descriptor = descriptors[static_cast<size_t>(slot)];
    if (descriptor == nullptr) {
      emptySlot = slot;
      continue;
    }
    // A hidden descriptor is never found, by name or by id, so another open of the same database
    // gets a descriptor of its own.
    if ((descriptor->properties & NxDBdsc::kHidden) != 0) continue;
    if (byId) {
      if (slot == givenSlot) {
        found = slot;
        break;
      }
      continue;
    }
    // The master belongs to a dictionary's identity: the same name under two masters makes two
    // entries.
    if (descriptor->masterId != masterOfRequest) continue;
    const bool isDictionary = (descriptor->properties & NxDBdsc::kDictionary) != 0;
    if (isDictionary != dictionary) continue;
    if (descriptor->logicalName == name ||
        ::strcasecmp(descriptor->physicalName.StrGet(), physical.StrGet()) == 0) {
      found = slot;
      break;
    }
  }
  // 5.
  if (found < 0) {
    if (byId) return leave(ERR_NX_NOT_OPENED);
    auto* made = new (std::nothrow) NxDBdsc(name, physical, static_cast<short>(masterOfRequest));
    if (made == nullptr) return leave(ERR_NX_MEMORY);
    if (Flag(params, "hideBase") != 0) made->properties |= NxDBdsc::kHidden;
    // Set before the table's section is left, so that a second opener of
    // the same dictionary finds this descriptor.
    if (dictionary) made->properties |= NxDBdsc::kDictionary;
    if (emptySlot >= 0) {
      found = emptySlot;
      descriptors[static_cast<size_t>(found)] = made;
    } else {
      found = static_cast<int>(descriptors.size());
      descriptors.push_back(made);
    }
  }
  NxDBdsc* descriptor = descriptors[static_cast<size_t>(found)];
  short id = static_cast<short>(found);

  // 6.
  ++descriptor->referenceCount;
  // The reference was counted while the table's section was still held. It keeps a concurrent
  // Close from deleting the descriptor while this thread waits for the descriptor's section.
  if (lockHeld) (void)leave(0);
  descriptor->BeginCriticalSection();
  // Counted before the open itself, so 1 means that this call must open physically; NxDBdsc::Open
  // relies on that.
  ++descriptor->openCount;

  // 7.
  NxBaseOpenResultMode failedKind = NxBOR_NAMES;
  if (descriptor->openCount == 1) {
    descriptor->Init();
    if (dictionary) descriptor->properties |= NxDBdsc::kDictionary;
    if (encryption != nullptr) {
      descriptor->properties |= NxDBdsc::kEncrypted;
      // Kept as a copy, to be compared with what later openers bring.
      descriptor->encryption = new (std::nothrow) NxEncryptionDesc(*encryption);
    }
    failedKind = NxBOR_FAILED_BASE;
  } else {
    secondEncryption = nullptr;
  }
  // Decided by the descriptor and not by the flags, since an open by id may find a dictionary
  // without asking for one. Slot 2 then gives the dictionary offset plus 2.
  if ((descriptor->properties & NxDBdsc::kDictionary) != 0) {
    id = static_cast<short>(found + NxDB_DICTIONARY_ID_OFFSET);
  }

  // 8. The thread that opens this database came back for it.
  if ((descriptor->properties & NxDBdsc::kOpenInProgress) != 0) {
    // Both counts stay raised although no mode was booked, so the caller has to close this open as
    // well.
    result->FillResult(descriptor->base, NxBOR_OPEN);
    descriptor->EndCriticalSection();
    dbid = id;
    return leave(WRN_NX_CUT_CYCLE);
  }

  // 9.
  if (!lockHeld) descriptor->properties |= NxDBdsc::kOpenInProgress;
  // An open by id comes with an empty name, so the name stored at the first open is used.
  const NxString openName = byId ? descriptor->logicalName : name;
  const int rc = descriptor->Open(serverName, openName, flags, mode, runningMode, dict, params,
                                  encryption, secondEncryption, withoutReplication, openOption,
                                  master, id);
  descriptor->properties &= ~NxDBdsc::kOpenInProgress;

  if (rc < 0) {
    // 10. A failed first open hands its database object to the result.
    if (failedKind == NxBOR_FAILED_BASE) {
      result->FillResult(descriptor->base, NxBOR_FAILED_BASE);
      // The result owns the object now; leaving the pointer here would have it deleted twice.
      descriptor->base = nullptr;
    } else {
      result->FillResult(descriptor->base, NxBOR_NAMES);
    }
    --descriptor->openCount;
    descriptor->EndCriticalSection();
    // The table's section is taken again only after the descriptor's has been left. Taking it
    // earlier could deadlock with ChangeOpenMode, which enters the two in the opposite order.
    if (!holding) {
      BeginCriticalSection();
      holding = true;
    }
    Release(found);
    return leave(rc);
  }
  // 11.
  result->FillResult(descriptor->base, NxBOR_OPEN);
  descriptor->EndCriticalSection();
  dbid = id;
  return leave(rc);
}

// Closes one open of the id and answers 0 in every case, an unknown id included. The table's
// section is not held during the close itself, so a slow physical close need not block other
// databases that have sections of their own.
int NxDBMgr::Close(short dbid, u16 mode) {
  BeginCriticalSection();
  const int slot = SlotOf(dbid);
  NxDBdsc* descriptor =
      slot >= 0 && static_cast<size_t>(slot) < descriptors.size() ? descriptors[slot] : nullptr;
  if (descriptor == nullptr) {
    if (NxMainServer::Verbose() > 13) {
      NxMainServer::Line("NxDBMgr::Close for dbid %d but dbdesc is 0 ", dbid);
    }
    EndCriticalSection();
    return 0;
  }
  // The reference keeps the descriptor while the section is left.
  ++descriptor->referenceCount;
  EndCriticalSection();
  descriptor->BeginCriticalSection();
  const u32 before = descriptor->openCount;
  (void)descriptor->Close(dbid, mode);  // the table's answer is that of its list
  // A close the descriptor did not count (nothing was open) holds no
  // reference to give back.
  const bool counted = descriptor->openCount < before;
  descriptor->EndCriticalSection();
  BeginCriticalSection();
  --descriptor->referenceCount;
  // With a single open the reference count goes from 1 to 2 for the duration of the close, back to
  // 1 on the line above, and to 0 here, which frees the slot.
  if (counted) Release(slot);
  EndCriticalSection();
  return 0;
}

// The table's section is held throughout, so the descriptor cannot be released and needs no extra
// reference.
int NxDBMgr::ChangeOpenMode(short dbid, u16 oldMode, u16 newMode) {
  BeginCriticalSection();
  const int slot = SlotOf(dbid);
  NxDBdsc* descriptor =
      slot >= 0 && static_cast<size_t>(slot) < descriptors.size() ? descriptors[slot] : nullptr;
  int rc = ERR_NX_NOT_OPENED;
  if (descriptor != nullptr) {
    descriptor->BeginCriticalSection();
    rc = descriptor->ChangeOpenMode(oldMode, newMode);
    descriptor->EndCriticalSection();
  }
  EndCriticalSection();
  return rc;
}

u32 NxDBMgr::GetOpenCount(short dbid) {
  BeginCriticalSection();
  const int slot = SlotOf(dbid);
  NxDBdsc* descriptor =
      slot >= 0 && static_cast<size_t>(slot) < descriptors.size() ? descriptors[slot] : nullptr;
  // Includes an open still in progress, since it is counted before it succeeds. An unknown id
  // gives 0.
  const u32 count = descriptor != nullptr ? descriptor->openCount : 0;
  EndCriticalSection();
  return count;
}

// Opens the dictionary for reading and counts as a full open, so each success needs an
// UngetDictionary. The pointer stays valid after the local result is gone, because an open base is
// not owned by it.
int NxDBMgr::GetDictionary(const NxString& name, NxClassDict*& dict) {
  dict = nullptr;
  NxBaseOpenResult result;
  short id = static_cast<short>(NxDB_NO_ID);
  const int rc = Open(name, id, &result, NxDBMGR_DICTIONARY, 1, 0, nullptr, nullptr, nullptr,
                      nullptr, 0, 0, 0);
  if (rc < 0) return rc;
  dict = result.Base() != nullptr ? result.Base()->cast2NxClassDict() : nullptr;
  return rc;
}

int NxDBMgr::UngetDictionary(NxClassDict* dict) {
  if (dict == nullptr) return 0;
  // The id was stored in the dictionary by PhysicalOpen with the offset included. Mode 1 is the
  // mode GetDictionary booked, so the reader count is the one lowered.
  return Close(static_cast<short>(dict->GetDBid()), 1);
}

void NxDBMgr::Show() {
  // Descriptors are released only under this section, so none disappears while it is being
  // printed.
  BeginCriticalSection();
  NxMainServer::Line("OPENED DATABASES:");
  for (size_t slot = 0; slot < descriptors.size(); ++slot) {
    if (descriptors[slot] == nullptr) continue;
    NxMainServer::Line("%s", "");
    descriptors[slot]->Show(static_cast<short>(slot));
  }
  EndCriticalSection();
}
