// The process's shared file logs, and the synchronised wrapper.
#include <cstring>
#include <utility>

#include "inc/internal/nxfilelog.h"
#include "inc/nxerror.h"
#include "inc/nxroot.h"
#include "inc/nxsynch.h"

namespace {

// Shares the file logs of the process by reference count and offers a wrapper that puts one
// critical section around the calls to a log. GetFileLog first searches the linked list of items:
// a match gains a user and hands out the same pointer, otherwise a new NxFileLog is opened and
// Register appends it. UngetFileLog is the counterpart, and the last user's call closes and
// destroys the log. DeleteFileLog and IsLogAvailable consult the same list before they open a
// temporary log of their own.
bool Same(const NxString& a, const NxString& b) { return std::strcmp(a.StrGet(), b.StrGet()) == 0; }

}  // namespace

// ---------------------------------------------------------------------------
// NxSynchronizedLogDestination.

NxSynchronizedLogDestination::NxSynchronizedLogDestination(NxFileLog* owned)
    : log(owned), section(NxCritSect::MakeLight("LogDest")) {}

// The wrapper owns the log as well as the section. No lock is taken here, so no other thread may
// still be inside a call or about to make one.
NxSynchronizedLogDestination::~NxSynchronizedLogDestination() {
  delete section;
  delete log;
}

// The guard outlives the call of f, so the result is complete before the section is left. The
// lambdas can capture by reference because they run before Locked returns.
template <class F>
int NxSynchronizedLogDestination::Locked(F&& f) const {
  NxCritSectGuard guard(section);
  return f();
}

int NxSynchronizedLogDestination::Open(const NxString& logName, const NxString& base, int kind,
                                       unsigned int fileNumber, NxBinaryLogFileMode mode) {
  return Locked([&] { return log->Open(logName, base, kind, fileNumber, mode); });
}
int NxSynchronizedLogDestination::Close() {
  return Locked([&] { return log->Close(); });
}
int NxSynchronizedLogDestination::Dump(NxBinaryLoggable* record) {
  return Locked([&] { return log->Dump(record); });
}
// The section covers one call only. A caller that reads a header and then calls Restore or Skip
// needs its own protection if other threads move through the same log.
int NxSynchronizedLogDestination::ReadEntityHeader(nx_log_entity_header_t* header) {
  return Locked([&] { return log->ReadEntityHeader(header); });
}
int NxSynchronizedLogDestination::Restore(NxBinaryLoggable* record) {
  return Locked([&] { return log->Restore(record); });
}
int NxSynchronizedLogDestination::Skip() {
  return Locked([&] { return log->Skip(); });
}
int NxSynchronizedLogDestination::StartPos() {
  return Locked([&] { return log->StartPos(); });
}
int NxSynchronizedLogDestination::EndPos() {
  return Locked([&] { return log->EndPos(); });
}
int NxSynchronizedLogDestination::PreviousEntity() {
  return Locked([&] { return log->PreviousEntity(); });
}
int NxSynchronizedLogDestination::Purge(unsigned int count) {
  return Locked([&] { return log->Purge(count); });
}
int NxSynchronizedLogDestination::Truncate() {
  return Locked([&] { return log->Truncate(); });
}
int NxSynchronizedLogDestination::Delete() {
  return Locked([&] { return log->Delete(); });
}
int NxSynchronizedLogDestination::GetOpenMode() {
  return Locked([&] { return log->GetOpenMode(); });
}
int NxSynchronizedLogDestination::SwitchMedium(NxString& oldName, NxString& newName,
                                               unsigned int& newNumber) {
  return Locked([&] { return log->SwitchMedium(oldName, newName, newNumber); });
}
int NxSynchronizedLogDestination::RegisterScanHandler(unsigned int entityType,
                                                      NxLogDestinationScanHandler* handler) {
  return Locked([&] { return log->RegisterScanHandler(entityType, handler); });
}
// The section stays held for the whole scan, so other threads calling this wrapper wait until it
// ends.
int NxSynchronizedLogDestination::Scan(NxLogDestinationScanMode mode) {
  return Locked([&] { return log->Scan(mode); });
}
int NxSynchronizedLogDestination::IsClean() const {
  return Locked([&] { return log->IsClean(); });
}
int NxSynchronizedLogDestination::GetSize(unsigned int& size) {
  return Locked([&] { return log->GetSize(size); });
}
int NxSynchronizedLogDestination::PullNextHandledEntry(unsigned int& distance,
                                                       unsigned int& position) {
  return Locked([&] { return log->PullNextHandledEntry(distance, position); });
}
int NxSynchronizedLogDestination::StartPulling() {
  return Locked([&] { return log->StartPulling(); });
}
int NxSynchronizedLogDestination::StopPulling() {
  return Locked([&] { return log->StopPulling(); });
}
int NxSynchronizedLogDestination::Flush() {
  return Locked([&] { return log->Flush(); });
}
int NxSynchronizedLogDestination::SetUseTimestamps() {
  return Locked([&] { return log->SetUseTimestamps(); });
}
// Only fetching the pointer is protected, not what the caller later does with the directory
// string.
int NxSynchronizedLogDestination::GetDestination(NxString*& directory) {
  return Locked([&] { return log->GetDestination(directory); });
}

// ---------------------------------------------------------------------------
// NxFileLogMgr.

NxLogFileMgrItem::~NxLogFileMgrItem() {
  // Deleting an item destroys every item behind it too, recursively. To remove a single item, its
  // next must be cleared first.
  delete next;
  delete log;
}

// Takes the whole chain with it, whatever the user counts say, so pointers handed out earlier are
// dead afterwards.
NxFileLogMgr::~NxFileLogMgr() { delete first; }

// Name, base, kind and mode together are the key, so one log opened in two modes has two items.
// The file number is not compared: a later caller shares the log as its first user opened it.
// Takes no section itself; the callers create theirs first.
NxLogFileMgrItem* NxFileLogMgr::Find(const NxString& name, const NxString& base, int kind,
                                     NxBinaryLogFileMode mode) const {
  for (NxLogFileMgrItem* item = first; item != nullptr; item = item->next) {
    if (item->kind == kind && item->mode == mode && Same(item->name, name) &&
        Same(item->base, base)) {
      return item;
    }
  }
  return nullptr;
}

// Takes ownership of the opened log. The item starts with one user, the caller that opened it.
int NxFileLogMgr::Register(NxFileLog* opened, const NxString& name, const NxString& base,
                           int kind, NxBinaryLogFileMode mode, int synchronized,
                           NxLogDestination*& log) {
  // The pointer handed out is also the one kept in the item, wrapper or bare log, because
  // UngetFileLog and GetUserCount find the item by comparing addresses.
  log = synchronized != 0 ? static_cast<NxLogDestination*>(new NxSynchronizedLogDestination(opened))
                          : opened;
  auto* item = new NxLogFileMgrItem{log, name, base, kind, mode, nullptr, 1};
  // Walking the links instead of the items lets an empty list take the same path: end then still
  // points to first.
  NxLogFileMgrItem** end = &first;
  while (*end != nullptr) end = &(*end)->next;
  *end = item;
  return 0;
}

int NxFileLogMgr::GetFileLog(const NxString& logName, const NxString& database,
                             const NxString& base, int kind, unsigned int fileNumber,
                             NxBinaryLogFileMode mode, NxLogDestination*& log, int synchronized) {
  NxRootSection section("GetLogFile");
  if (NxLogFileMgrItem* item = Find(logName, base, kind, mode)) {
    ++item->users;
    log = item->log;
    return 0;
  }
  auto* opened = new NxFileLog(0);
  (void)opened->ConfigureFileLog(logName, database);  // always 0
  int rc = opened->Open(logName, base, kind, fileNumber, mode);
  // Only a negative code is a failure. A positive one leaves the log registered and reaches the
  // caller, whereas a shared hit above returns 0.
  if (rc < 0) {
    delete opened;
    log = nullptr;
    return rc;
  }
  (void)Register(opened, logName, base, kind, mode, synchronized, log);
  return rc;
}

// The variant for a log named by its directory. The base serves only as part of the key here; Open
// does not receive it.
int NxFileLogMgr::GetFileLog(const NxString& directory, const NxString& database,
                             const NxString& base, unsigned int fileNumber,
                             NxBinaryLogFileMode mode, NxLogDestination*& log, int synchronized,
                             unsigned int maximumSize) {
  NxRootSection section("GetLogFile");
  if (NxLogFileMgrItem* item = Find(directory, base, NX_FILE_LOG_DIRECTORY_KIND, mode)) {
    ++item->users;
    log = item->log;
    return 0;
  }
  auto* opened =
      new NxFileLog(maximumSize > NX_FILE_LOG_MAX_SIZE ? NX_FILE_LOG_MAX_SIZE : maximumSize);
  // A size of 0 leaves the settings to the configuration; any other size, cut to
  // NX_FILE_LOG_MAX_SIZE, is used without consulting it.
  if (maximumSize == 0) (void)opened->ConfigureFileLog(directory, database);
  int rc = opened->Open(directory, fileNumber, mode);
  if (rc < 0) {
    delete opened;
    log = nullptr;
    return rc;
  }
  (void)Register(opened, directory, base, NX_FILE_LOG_DIRECTORY_KIND, mode, synchronized, log);
  return rc;
}

int NxFileLogMgr::UngetFileLog(NxLogDestination* log) {
  NxRootSection section("GetLogFile");
  // at points to the link that leads to the item, so unlinking the first item works like unlinking
  // a later one.
  for (NxLogFileMgrItem** at = &first; *at != nullptr; at = &(*at)->next) {
    NxLogFileMgrItem* item = *at;
    if (item->log != log) continue;
    // With two users the count drops to 1 and the log stays open; with one it drops to 0 and the
    // code below closes it.
    if (--item->users > 0) return 0;
    // The item is removed even if Close fails. The caller gets the error but must not use or
    // release the log again.
    int rc = log->Close();
    *at = item->next;
    item->next = nullptr;  // the item alone goes
    delete item;
    return rc;
  }
  // The pointer was not found in the list; it was only compared, never dereferenced.
  return ERR_NX_ILLEGAL_USE;
}

int NxFileLogMgr::DeleteFileLog(const NxString& directory, const NxString& base, int kind) {
  NxRootSection section("DeleteFileLog");
  // Deleting the files of a log in use would pull them from under its
  // users, whatever mode they opened it in. A directory log is named by its
  // whole path: it is in use whatever base and kind the caller names.
  for (NxLogFileMgrItem* item = first; item != nullptr; item = item->next) {
    if (!Same(item->name, directory)) continue;
    if (item->kind == NX_FILE_LOG_DIRECTORY_KIND || (item->kind == kind && Same(item->base, base))) {
      return ERR_NX_LOGMGR_ACCESS;
    }
  }
  NxFileLog temporary(64);
  // The trial open shows whether there is a log to delete. Its code decides, and the temporary is
  // closed before Delete runs.
  int rc = temporary.Open(directory, 0, NxBinaryLogFileReadOnly);
  (void)temporary.Close();
  if (rc < 0) return rc;
  return temporary.Delete();
}

int NxFileLogMgr::IsLogAvailable(const NxString& directory, const NxString& base,
                                 NxBinaryLogFileMode mode) {
  NxRootSection section("IsLogAvailable");
  if (Find(directory, base, NX_FILE_LOG_DIRECTORY_KIND, mode) != nullptr) return 1;
  NxFileLog temporary(64);
  int rc = temporary.Open(directory, 0, mode);
  (void)temporary.Close();
  // An open result of 0 becomes 1, while a positive code or a negative error passes unchanged, so
  // callers should test the sign.
  return rc == 0 ? 1 : rc;
}

// Expects the pointer that GetFileLog handed out; 0 means that no item holds it.
int NxFileLogMgr::GetUserCount(const NxLogDestination* log) const {
  for (NxLogFileMgrItem* item = first; item != nullptr; item = item->next) {
    if (item->log == log) return item->users;
  }
  return 0;
}
