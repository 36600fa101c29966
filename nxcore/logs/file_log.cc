// File logs of numbered binary log files.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "inc/internal/nxbks.h"
#include "inc/internal/nxfilelog.h"
#include "inc/internal/nxsecerr.h"
#include "inc/internal/nxsecevent.h"
#include "inc/nxconfig.h"
#include "inc/nxerror.h"
#include "inc/nxtypmgr.h"
#include "inc/tools/nxhooks.h"

namespace {

// As the number given to Open it asks for the last file of the log. In TestNextFile it means that
// there is no current file, since adding 1 to it would wrap round to file 0.
constexpr u32 kNoNumber = 0xFFFFFFFFu;
constexpr u32 kStringField = 11;
// The prefix and extension of the numbered files (file names on disk).
constexpr const char* kFileFormat = "f%07u";
constexpr const char* kFileExtension = "nxd";
constexpr const char* kEventLogName = "eventlog";
constexpr const char* kDictionarySuffix = ".dic";
// Directory and file names are built within this many bytes, zero
// included; a longer path is refused, never cut.
constexpr size_t kMaxPath = NX_MAX_PATH;

bool Exists(const std::string& path) { return bksaccess(path.c_str(), 0) == 0; }

bool IsEndOfData(int rc) { return rc == SEC_ERR_END_OF_FILE || rc == SEC_ERR_LOG_POSITION; }

std::string Text(const NxString& s) { return s.StrGet(); }

NxEventMessageDispatcher* Dispatcher() { return NxEventMessageDispatcher::GetDispatcher(); }

// The numbered log files of a directory, and whether it holds anything
// else.
class NumberedFiles : public NxFileEnumerator {
 public:
  // Only a name of exactly 12 characters counts: "f", seven digits, a dot and the extension.
  // "f0000012.nxd" goes into names, while "f12.nxd" sets others. The parsed number itself is
  // dropped; callers work with the names.
  int HandleFile(const char* name) override {
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return 0;
    unsigned number = 0;
    char tail[8] = {};
    if (std::strlen(name) == 12 && std::sscanf(name, "f%7u.%3s", &number, tail) == 2 &&
        std::strcmp(tail, kFileExtension) == 0) {
      names.push_back(name);
    } else {
      others = true;
    }
    return 0;
  }
  std::vector<std::string> names;
  bool others = false;
};

}  // namespace

// ---------------------------------------------------------------------------
// Entities and events of this layer.

NxDataDumpHeader::NxDataDumpHeader(const NxString& name, const NxDateTime& when)
    : fileName(name), created(when) {}

// The descriptions are static and shared by all instances, so the caller gets a pointer that stays
// valid and must not free it. A null pointer ends the list. The probe object serves only to work
// out where the members lie.
void NxDataDumpHeader::GetDesc(NxBinaryLoggableDesc**& list) const {
  static const NxDataDumpHeader probe;
  static NxBinaryLoggableDesc fields[] = {
      {kStringField, NxLoggableMember(probe, &probe.fileName)},
      {NX_LOG_FIELD_DATE_TIME, NxLoggableMember(probe, &probe.created)},
  };
  static NxBinaryLoggableDesc* descs[] = {&fields[0], &fields[1], nullptr};
  list = descs;
}

void NxReplicationSwitchMediumStamp::GetDesc(NxBinaryLoggableDesc**& list) const {
  static const NxReplicationSwitchMediumStamp probe;
  static NxBinaryLoggableDesc field{NX_LOG_FIELD_DATE_TIME, NxLoggableMember(probe, &probe.time)};
  static NxBinaryLoggableDesc* descs[] = {&field, nullptr};
  list = descs;
}

void NxStopScanEntity::GetDesc(NxBinaryLoggableDesc**& list) const {
  static const NxStopScanEntity probe;
  // The place of the member is given as its distance in bytes from the start of the object,
  // measured on the probe, and so holds for every instance.
  static NxBinaryLoggableDesc field{
      NX_LOG_FIELD_U32, static_cast<size_t>(reinterpret_cast<const char*>(&probe.value) -
                                            reinterpret_cast<const char*>(&probe))};
  static NxBinaryLoggableDesc* descs[] = {&field, nullptr};
  list = descs;
}

NxDataDumperEvent::NxDataDumperEvent(int result)
    : NxSimpleEvent(result, NxEventCategoryOf(result), NX_EVENT_TYPE_DATA_DUMPER) {}

// Taking the category separately lets an event with result 0 go out as debug or information, where
// the other constructor would derive the category from the result.
NxDataDumperEvent::NxDataDumperEvent(int result, unsigned int eventCategory)
    : NxSimpleEvent(result, eventCategory, NX_EVENT_TYPE_DATA_DUMPER) {}

// A type has at most one handler: registering again replaces it, and null removes it. The table
// keeps just the pointer and never deletes the handler, so the handler must live as long as it is
// registered.
int NxScanHandlerTable::Register(u32 type, NxLogDestinationScanHandler* handler) {
  if (handler == nullptr) {
    handlers_.erase(type);
  } else {
    handlers_[type] = handler;
  }
  return 0;
}

NxLogDestinationScanHandler* NxScanHandlerTable::Find(u32 type) const {
  auto it = handlers_.find(type);
  return it != handlers_.end() ? it->second : nullptr;
}

// NX_LOG_NOT_HANDLED tells the caller that nobody has read the body of the entity, so the caller
// has to move the cursor past it.
int NxScanHandlerTable::Handle(nx_log_entity_header_t* header, NxLogDestination* log) const {
  NxLogDestinationScanHandler* handler = Find(header->type);
  return handler != nullptr ? handler->HandleEntity(header, log) : NX_LOG_NOT_HANDLED;
}

NxDataDumperFile::~NxDataDumperFile() = default;

// ---------------------------------------------------------------------------
// NxFileLog.

NxFileLog::NxFileLog(unsigned int maximum) : maximumSize(maximum) {}

NxFileLog::~NxFileLog() { (void)ClosePhysicalFile(); }  // nobody to tell

// Turns the low-level codes from -399 to -1 into log manager errors. Anything outside that range,
// such as 0 or a positive warning, passes unchanged. The order of the tests matters: the single
// codes come before the ranges that could swallow them, and the position test is reached only by
// codes below -385.
int NxFileLog::MapErrCodes(int code) {
  if (code < -399 || code > -1) return code;
  int mapped;
  if (code == SEC_ERR_SHARING_VIOLATION) {
    mapped = ERR_NX_LOGMGR_ACCESS;
  } else if (code == SEC_ERR_NO_FILE) {
    mapped = ERR_NX_LOGMGR_NO_FILE;
  } else if (code == SEC_ERR_FILE_TOO_LARGE) {
    mapped = ERR_NX_LOGMGR_FILESIZE;
  } else if (code >= SEC_ERR_LOG_KIND) {
    mapped = ERR_NX_LOGMGR_WRITE;
  } else if (code >= -385) {
    mapped = ERR_NX_LOGMGR_READ;
  } else if (code == SEC_ERR_LOG_POSITION) {
    mapped = ERR_NX_LOGMGR_POS;
  } else {
    mapped = ERR_NX_LOGMGR_WRITE;
  }
  NxEventMessageDispatcher* dispatcher = Dispatcher();
  if (dispatcher != nullptr && dispatcher->TypeRequested(NxEVENT_DEBUG, NX_EVENT_TYPE_DATA_DUMPER)) {
    NxDataDumperEvent event(0, NxEVENT_DEBUG);
    event << "NxFileLog::MapErrCodes mapped " << code << " to " << mapped << endl;
    dispatcher->Dispatch(&event);
  }
  return mapped;
}

// Only tells listeners; the callers return ERR_NX_LOGMGR_DIRECTORY themselves. The text is before,
// directory and after joined as they are, so the callers supply the blanks.
void NxFileLog::ReportDirectory(const char* before, const std::string& directory,
                                const char* after) {
  NxEventMessageDispatcher* dispatcher = Dispatcher();
  if (dispatcher == nullptr ||
      !dispatcher->InterestedListener(ERR_NX_LOGMGR_DIRECTORY, NX_EVENT_TYPE_DATA_DUMPER)) {
    return;
  }
  NxDataDumperEvent event(ERR_NX_LOGMGR_DIRECTORY);
  event << before << directory.c_str() << after << endl;
  dispatcher->Dispatch(&event);
}

// For number 12 and destination "/logs/a/" the name becomes "/logs/a/f0000012.nxd". The buffer of
// 16 also holds the longest u32, ten digits plus "f" and the zero. On false the name is still
// filled in, but it is too long to be used.
bool NxFileLog::GenerateFileName(std::string& name, unsigned int number) const {
  char numbered[16];
  std::snprintf(numbered, sizeof numbered, kFileFormat, number);
  name = Text(destination);
  if (!name.empty() && name.back() != '/') name += '/';
  name += numbered;
  name += '.';
  name += kFileExtension;
  return name.size() < kMaxPath;
}

int NxFileLog::TestNextFile() const {
  std::string name;
  if (currentNumber == kNoNumber || !GenerateFileName(name, currentNumber + 1)) return -1;
  return Exists(name) ? 0 : -1;
}

// Walks upward from currentNumber and stops at the first gap: with files 0, 1, 2 and 4 and a
// current number of 0, lastNumber becomes 2. The current file itself is not tested, so a log
// without files yields the number it started from.
int NxFileLog::FindLastFile() {
  u32 last = currentNumber;
  std::string name;
  while (last + 1 != kNoNumber && GenerateFileName(name, last + 1) && Exists(name)) ++last;
  lastNumber = last;
  return 0;
}

// Opens the file of currentNumber and attaches the cursor; destination and currentNumber must be
// set before. After a failure the file object may remain without being open, which is why other
// methods also ask for DefaultUser.
int NxFileLog::OpenPhysicalFile(NxBinaryLogFileMode openMode) {
  std::string name;
  if (!GenerateFileName(name, currentNumber)) return ERR_NX_LOGMGR_DIRECTORY;
  delete file;  // an object left by a failed open
  file = nullptr;
  if (typeMgr == nullptr) typeMgr = DefaultTypeMgr(nullptr);
  file = new NxDataDumperFile(maximumSize != 0 ? maximumSize : NX_FILE_LOG_MAX_SIZE, typeMgr);
  // Each physical file gets a new object, so settings that must outlast a change of file are kept
  // in flags and handed over here, before the file is opened.
  if (flags & kEventLog) (void)file->SetIsEventLog();
  if (flags & kTimeStamps) (void)file->SetUseTimestamps();
  int rc = file->Open(name.c_str(), openMode);
  NxEventMessageDispatcher* dispatcher = Dispatcher();
  if (dispatcher != nullptr &&
      dispatcher->TypeRequested(NxEVENT_INFORMATION, NX_EVENT_TYPE_DATA_DUMPER)) {
    NxDataDumperEvent event(0, NxEVENT_INFORMATION);
    event << "NxFileLog opening: " << name.c_str() << " --> " << rc << endl;
    dispatcher->Dispatch(&event);
  }
  if (rc == SEC_WRN_LOG_CREATED) {
    // The header has to be the first entity of a new file, so it is written before the cursor is
    // attached and before any caller can dump a record.
    NxDataDumpHeader header(name.c_str(), NxLogTimeNow());
    int dumped = file->Dump(&header);
    if (dumped < 0) {
      // A numbered file without its header is no file of this log.
      (void)file->Close();
      (void)bksdelet(name.c_str());
      return MapErrCodes(dumped);
    }
    lastNumber = currentNumber;
  } else if (rc == SEC_WRN_LOG_RECOVERED && openMode != NxBinaryLogFileReadOnly &&
             (flags & kEventLog)) {
    NxAdministrationActionLoggable loss("possible loss of eventlog entries", ERR_NX_LOGMGR_READ);
    (void)file->Dump(&loss);  // the cut is reported by the result already
  } else if (rc < 0) {
    return MapErrCodes(rc);
  }
  int attached = file->Attach(cursor);
  if (attached < 0) return MapErrCodes(attached);
  // The result of the open goes back, not that of Attach, so that the caller can learn that the
  // file was created or recovered.
  return MapErrCodes(rc);
}

// May be called with no file open and then returns 0. The cursor is detached while the file still
// exists. Destination, currentNumber and mode stay as they are, so OpenPhysicalFile can resume
// from them. The object is gone even when closing fails.
int NxFileLog::ClosePhysicalFile() {
  if (file == nullptr) return 0;
  if (cursor != nullptr) (void)file->Detach(cursor);
  int rc = 0;
  if (file->DefaultUser() != nullptr) rc = file->Close();
  delete file;
  file = nullptr;
  return MapErrCodes(rc);
}

// Sets destination only on success; a refused directory leaves the former one in place. A missing
// directory is created only if the caller allows it and the mode is not read-only.
int NxFileLog::SetDestinationDirectory(const std::string& directory,
                                       NxBinaryLogFileMode openMode, bool mayCreate) {
  if (directory.size() >= kMaxPath) {
    ReportDirectory("path too long: ", directory, "");
    return ERR_NX_LOGMGR_DIRECTORY;
  }
  // Checked without the trailing "/", which a file in its place would fail.
  std::string bare = directory;
  while (bare.size() > 1 && bare.back() == '/') bare.pop_back();
  const BksPathKind kind = bkspathkind(bare.c_str());
  if (kind == BksPathKind::kOther) {
    ReportDirectory("", directory, " is not a directory");
    return ERR_NX_LOGMGR_DIRECTORY;
  }
  if (kind == BksPathKind::kMissing) {
    if (!mayCreate || openMode == NxBinaryLogFileReadOnly) {
      ReportDirectory("", directory, " does not exist");
      return ERR_NX_LOGMGR_DIRECTORY;
    }
    if (bksmkdir(bare.c_str()) < 0 || bksSyncDirectoryOf(bare.c_str()) < 0) {
      // The new entry is synced: the log's files must not vanish with it.
      ReportDirectory("can not create directory ", directory, "");
      return ERR_NX_LOGMGR_DIRECTORY;
    }
  }
  // The trailing "/" is kept as passed in, because DeleteFiles joins directory and file name
  // without adding one.
  destination = directory.c_str();
  return 0;
}

// Chooses between two layouts. If base is a directory, log "redo" lies in "base/redo/", or
// "base/redo.dic/" for kind 1. Otherwise base is taken as a file path: "/db/sales.dat" gives
// "/db/redo/sales.dat/", and kind plays no part.
int NxFileLog::Open(const NxString& logName, const NxString& base, int kind,
                    unsigned int fileNumber, NxBinaryLogFileMode openMode) {
  if (file != nullptr) return ERR_NX_ILLEGAL_USE;
  const std::string name = Text(logName);
  const std::string basePath = Text(base);
  if (basePath.size() >= kMaxPath) {
    ReportDirectory("path too long: ", basePath, "");
    return ERR_NX_LOGMGR_DIRECTORY;
  }
  std::string directory;
  int rc = 0;
  if (bksisdir(basePath.c_str())) {
    directory = basePath;
    if (directory.back() != '/') directory += '/';
    directory += name;
    if (kind == 1) directory += kDictionarySuffix;
    directory += '/';
    rc = SetDestinationDirectory(directory, openMode, openMode == NxBinaryLogFileReadWriteCreate);
  } else {
    char folder[NX_MAX_PATH], fileName[NX_MAX_PATH], extension[NX_MAX_PATH];
    // The length check above guarantees that no part is longer than its buffer. The later joins
    // add no separator after folder and no dot before extension, so both parts must bring their
    // own.
    bkssplitpath(basePath.c_str(), nullptr, folder, fileName, extension);
    const std::string parent = std::string(folder) + name;
    const std::string logPath = parent + "/" + fileName + extension;
    directory = logPath + "/";
    if (directory.size() >= kMaxPath) {
      ReportDirectory("path too long: ", directory, "");
      return ERR_NX_LOGMGR_DIRECTORY;
    }
    // An older log of the same base named without the extension moves out
    // of the way, but only when it is nothing but a log and no database of
    // that name (the base without its extension) is there to own it.
    const std::string older = parent + "/" + fileName + "/";
    // With base "/db/sales.dat" and log "redo", the candidate is "/db/redo/sales/", looked at only
    // while "/db/redo/sales.dat" and "/db/sales" do not exist.
    if (extension[0] != '\0' && openMode != NxBinaryLogFileReadOnly && !Exists(logPath) &&
        bksisdir(older.c_str()) && !Exists(std::string(folder) + fileName)) {
      NumberedFiles check;
      (void)bksenumerate(older.c_str(), &check);
      if (!check.others) {
        // The old log is deleted, not renamed, and only after its file 0 could be opened
        // read-only. If that fails it stays where it is, and opening the new log goes on either
        // way.
        NxFileLog old(64);
        if (old.Open(NxString(older.c_str()), 0, NxBinaryLogFileReadOnly) >= 0) {
          (void)old.ClosePhysicalFile();
          (void)old.Delete();
        }
      }
    }
    // Two levels may be missing here, and SetDestinationDirectory creates just the last one, so
    // the parent has to come first.
    if (!Exists(logPath) && openMode != NxBinaryLogFileReadOnly && !Exists(parent) &&
        (bksmkdir(parent.c_str()) < 0 || bksSyncDirectoryOf(parent.c_str()) < 0)) {
      ReportDirectory("can not create directory ", parent, "");
      return ERR_NX_LOGMGR_DIRECTORY;
    }
    rc = SetDestinationDirectory(directory, openMode, true);
  }
  if (rc < 0) return rc;
  if (typeMgr == nullptr) typeMgr = DefaultTypeMgr(nullptr);
  // FindLastFile searches upward from currentNumber, so it must start at 0. A log that has no
  // files yet thus begins with f0000000.
  currentNumber = fileNumber == kNoNumber ? 0 : fileNumber;
  if (fileNumber == kNoNumber) {
    (void)FindLastFile();
    currentNumber = lastNumber;
  }
  mode = openMode;
  // Must be set before OpenPhysicalFile, which passes the flag to the file and looks at it after a
  // recovery.
  if (name == kEventLogName) flags |= kEventLog;
  return OpenPhysicalFile(openMode);
}

// Takes the directory as given, without building a layout, and needs a definite number: there is
// no search for the last file here.
int NxFileLog::Open(const NxString& directoryName, unsigned int fileNumber,
                    NxBinaryLogFileMode openMode) {
  if (file != nullptr || fileNumber == kNoNumber) return ERR_NX_ILLEGAL_USE;
  std::string directory = Text(directoryName);
  if (directory.empty() || directory.back() != '/') directory += '/';
  int rc = SetDestinationDirectory(directory, openMode, true);
  if (rc < 0) return rc;
  if (typeMgr == nullptr) typeMgr = DefaultTypeMgr(nullptr);
  currentNumber = fileNumber;
  mode = openMode;
  return OpenPhysicalFile(openMode);
}

int NxFileLog::Close() { return ClosePhysicalFile(); }

int NxFileLog::GetOpenMode() { return mode; }

int NxFileLog::IsClean() const { return (flags & kDumped) == 0 ? 1 : 0; }

// The flag is set before anything is checked, so even a failed dump makes IsClean return 0.
// Headers written by OpenPhysicalFile go to the file directly and do not count. A full file is not
// followed by the next one here; that takes a call of SwitchMedium.
int NxFileLog::Dump(NxBinaryLoggable* record) {
  flags |= kDumped;
  if (file == nullptr) return ERR_NX_LOGMGR_ACCESS;
  return MapErrCodes(file->Dump(record));
}

// Moves on to the next file and reads its first header. The caller has checked with TestNextFile
// that the file exists, but it can still disappear before the open.
int NxFileLog::StepIntoNextFile(nx_log_entity_header_t* header) {
  (void)ClosePhysicalFile();
  ++currentNumber;
  int rc = OpenPhysicalFile(mode);
  if (rc == ERR_NX_LOGMGR_NO_FILE || rc == ERR_NX_LOGMGR_ACCESS) {
    // The next file went away or is held: back to where we were, at its
    // end.
    delete file;
    file = nullptr;
    --currentNumber;
    int back = OpenPhysicalFile(mode);
    if (back < 0) return back;
    (void)file->EndPos(cursor);
    return ERR_NX_LOGMGR_POS;
  }
  if (rc < 0) return rc;
  // A writer's cursor starts at the end of the file; reading starts at
  // its first entity.
  (void)file->StartPos(cursor);
  rc = file->ReadEntityHeader(header, cursor);
  // An empty next file counts as the end of the log. The log stays on that file, so a later read
  // continues there.
  if (IsEndOfData(rc)) return ERR_NX_LOGMGR_POS;
  return MapErrCodes(rc);
}

// The only read that crosses into the next file: at the end of f0000003 it delivers the first
// header of f0000004 if that file exists. Restore and Skip stay in the current file, so a body is
// taken from the same file as its header.
int NxFileLog::ReadEntityHeader(nx_log_entity_header_t* header) {
  if (file == nullptr) return ERR_NX_LOGMGR_ACCESS;
  int rc = file->ReadEntityHeader(header, cursor);
  if (!IsEndOfData(rc)) return MapErrCodes(rc);
  if (TestNextFile() != 0) return ERR_NX_LOGMGR_POS;
  return StepIntoNextFile(header);
}

int NxFileLog::Restore(NxBinaryLoggable* record) {
  if (file == nullptr) return ERR_NX_LOGMGR_ACCESS;
  return MapErrCodes(file->Restore(record, cursor));
}

int NxFileLog::Skip() {
  if (file == nullptr) return ERR_NX_LOGMGR_ACCESS;
  return MapErrCodes(file->Skip(cursor));
}

// An empty destination means that the log was never opened. If file 0 is already the current one,
// it is not reopened and only the cursor moves.
int NxFileLog::StartPos() {
  if (Text(destination).empty()) return ERR_NX_ILLEGAL_USE;
  if (file == nullptr || currentNumber != 0) {
    (void)ClosePhysicalFile();
    currentNumber = 0;
    int rc = OpenPhysicalFile(mode);
    if (rc < 0) return rc;
  }
  return MapErrCodes(file->StartPos(cursor));
}

// Searches for the last file again on each call, since files may have been added after this log
// was opened, and changes file only if the number differs.
int NxFileLog::EndPos() {
  if (Text(destination).empty()) return ERR_NX_ILLEGAL_USE;
  (void)FindLastFile();
  if (file == nullptr || lastNumber != currentNumber) {
    (void)ClosePhysicalFile();
    currentNumber = lastNumber;
    int rc = OpenPhysicalFile(mode);
    if (rc < 0) return rc;
  }
  return MapErrCodes(file->EndPos(cursor));
}

int NxFileLog::PreviousEntity() {
  if (file == nullptr) return ERR_NX_LOGMGR_ACCESS;
  int rc = file->PreviousEntity(cursor);
  // A loop, because the file before may hold no entity at all, in which case the search goes on to
  // the one before that. From the start of f0000002 the cursor lands on the last entity of
  // f0000001.
  while (rc == SEC_ERR_LOG_POSITION && file->DefaultUser() != nullptr) {
    unsigned at = 0;
    (void)file->GetPosition(cursor, at);
    if (at > NX_LOG_FILE_HEADER_SIZE) break;  // damage, not the start of the file
    if (currentNumber == 0) return ERR_NX_LOGMGR_POS;
    (void)ClosePhysicalFile();
    --currentNumber;
    // Earlier files are opened read-only whatever the mode of the log, so stepping back does not
    // create a missing one.
    int opened = OpenPhysicalFile(NxBinaryLogFileReadOnly);
    if (opened < 0) return opened;
    (void)file->EndPos(cursor);
    rc = file->PreviousEntity(cursor);
  }
  return MapErrCodes(rc);
}

int NxFileLog::Purge(unsigned int /*count*/) { return 0; }

// Returns the low-level codes unmapped, because Truncate has to recognize
// SEC_ERR_DIRECTORY_NOT_EMPTY; Delete does the mapping. The log must be closed first.
int NxFileLog::DeleteFiles() {
  if (file != nullptr && file->DefaultUser() != nullptr) return ERR_NX_ILLEGAL_USE;
  const std::string directory = Text(destination);
  if (directory.empty()) return ERR_NX_ILLEGAL_USE;
  // Every numbered file goes, also behind a gap, so that a truncated log
  // whose current number is not 0 can be deleted too.
  NumberedFiles numbered;
  (void)bksenumerate(directory.c_str(), &numbered);
  int first = 0;
  for (const std::string& name : numbered.names) {
    int rc = bksdelet((directory + name).c_str());
    // One file that cannot be deleted does not keep the others from going; the first error is the
    // one reported.
    if (rc < 0 && first == 0) first = rc;
  }
  int removed = bksrmdir(directory.c_str());
  return first != 0 ? first : removed;
}

int NxFileLog::Delete() {
  int rc = DeleteFiles();
  return rc == ERR_NX_ILLEGAL_USE ? rc : MapErrCodes(rc);
}

// Deletes all files and reopens under the same number: if f0000005 was current, the log afterwards
// consists of a new f0000005. Numbering does not restart at 0.
int NxFileLog::Truncate() {
  if (Text(destination).empty()) return ERR_NX_ILLEGAL_USE;
  int closed = ClosePhysicalFile();
  int deleted = closed == 0 ? DeleteFiles() : closed;
  const std::string directory = Text(destination);
  int made = bksmkdir(directory.c_str());
  if (made == 0) made = bksSyncDirectoryOf(directory.c_str());
  if (made < 0 && made != SEC_ERR_FILE_EXISTS) {
    ReportDirectory("can not create directory ", directory, "");
    return ERR_NX_LOGMGR_DIRECTORY;
  }
  // The directory stays if it holds foreign files. DeleteFiles reports a failed file before a
  // failed directory, so "not empty" from removing the directory means that the numbered files are
  // gone, and the log can start afresh.
  if ((closed == 0 && deleted == 0) ||
      (bksisdir(directory.c_str()) && deleted == SEC_ERR_DIRECTORY_NOT_EMPTY)) {
    return OpenPhysicalFile(mode);
  }
  return MapErrCodes(deleted);
}

// Closes the current file and goes on in the next number, always in create mode, without changing
// the mode kept for later opens. If it fails, newNumber is 0 and newName is left untouched.
int NxFileLog::SwitchMedium(NxString& oldName, NxString& newName, unsigned int& newNumber) {
  if (file == nullptr) return ERR_NX_LOGMGR_ACCESS;
  std::string name;
  (void)GenerateFileName(name, currentNumber);
  oldName = name.c_str();
  int rc = ClosePhysicalFile();
  newNumber = 0;
  if (rc < 0) return rc;
  ++currentNumber;
  rc = OpenPhysicalFile(NxBinaryLogFileReadWriteCreate);
  if (rc >= 0) {
    newNumber = currentNumber;
    (void)GenerateFileName(name, currentNumber);
    newName = name.c_str();
  }
  return rc;
}

int NxFileLog::RegisterScanHandler(unsigned int entityType, NxLogDestinationScanHandler* handler) {
  return handlers.Register(entityType, handler);
}

// A handler either leaves the body alone and returns NX_LOG_NOT_HANDLED, or reads past it through
// the log it is given. A negative result ends the scan and is returned. The modes that name no
// start begin at the current cursor.
int NxFileLog::Scan(NxLogDestinationScanMode scanMode) {
  (void)StartPulling();  // a scan also runs while a pull is marked
  int rc = 0;
  if (scanMode == NxLogScanBackwardFromEnd) {
    rc = EndPos();
    if (rc >= 0) (void)PreviousEntity();  // an empty log ends at the first read
  } else if (scanMode == NxLogScanForwardFromStart) {
    rc = StartPos();
  }
  const bool backward = scanMode == NxLogScanBackward || scanMode == NxLogScanBackwardFromEnd;
  while (rc >= 0) {
    nx_log_entity_header_t header;
    rc = ReadEntityHeader(&header);
    if (rc < 0) break;
    int handled = handlers.Handle(&header, this);
    if (handled < 0) {
      rc = handled;
      break;
    }
    if (!backward) {
      if (handled == NX_LOG_NOT_HANDLED) rc = Skip();
      continue;
    }
    rc = PreviousEntity();
    // A handled entity leaves the cursor behind it, so the first step only returns to its own
    // start and the second reaches the one before. With A, B, C and C handled, the steps lead to
    // C, then B. An unhandled entity needs one step.
    if (rc >= 0 && handled != NX_LOG_NOT_HANDLED) rc = PreviousEntity();
  }
  (void)StopPulling();
  // Running off either end of the log is the normal way for a scan to finish, so it counts as
  // success.
  return rc == ERR_NX_LOGMGR_POS ? 0 : rc;
}

// Gives the size of the current physical file, not of the whole log.
int NxFileLog::GetSize(unsigned int& size) {
  size = 0;
  if (file == nullptr) return ERR_NX_LOGMGR_ACCESS;
  return MapErrCodes(file->GetSize(size));
}

// Reads on until a handler returns 0, then gives the cursor's distance and position. A positive
// result means carry on, and unhandled entities are skipped. Reaching the end of the log also
// returns 0.
int NxFileLog::PullNextHandledEntry(unsigned int& distance, unsigned int& position) {
  for (;;) {
    nx_log_entity_header_t header;
    int rc = ReadEntityHeader(&header);
    if (rc == ERR_NX_LOGMGR_POS || rc == 0) {
      int handled = rc == 0 ? handlers.Handle(&header, this) : 0;
      if (handled < 0) return handled;
      if (handled == NX_LOG_NOT_HANDLED) {
        rc = Skip();
        if (rc < 0) return rc;
        continue;
      }
      if (handled > 0) continue;
      // A handler gets the log itself and may have closed it. Distance and position are then left
      // as the caller passed them.
      if (file == nullptr || cursor == nullptr) return rc;
      (void)file->GetDistance(cursor, distance);
      (void)file->GetPosition(cursor, position);
      return 0;
    }
    return rc;
  }
}

// Pulling is just a mark in flags and does not nest: a second start, or a stop without a start, is
// refused.
int NxFileLog::StartPulling() {
  if (flags & kPulling) return ERR_NX_ILLEGAL_USE;
  flags |= kPulling;
  return 0;
}

int NxFileLog::StopPulling() {
  if (!(flags & kPulling)) return ERR_NX_ILLEGAL_USE;
  flags &= ~kPulling;
  return 0;
}

int NxFileLog::Flush() { return file != nullptr ? MapErrCodes(file->Flush()) : 0; }

// An open file is told at once; the flag makes files opened later follow suit.
int NxFileLog::SetUseTimestamps() {
  flags |= kTimeStamps;
  return file != nullptr ? file->SetUseTimestamps() : 0;
}

int NxFileLog::GetDestination(NxString*& directory) {
  if (directory == nullptr) return ERR_NX_ILLEGAL_USE;
  *directory = destination;
  return 0;
}

// Must run before the file is opened, since maximumSize is read when the file object is made.
// Always returns 0: a missing or unusable setting leaves the default in force.
int NxFileLog::ConfigureFileLog(const NxString& logName, const NxString& database) {
  maximumSize = NX_FILE_LOG_MAX_SIZE;
  NxConfig* config = DefaultConfig();
  if (config == nullptr) return 0;
  const std::string log = Text(logName);
  const std::string db = Text(database);
  // Ordered from the most specific place to the most general. For database "sales" and log "redo"
  // the search starts at databases, sales, fileLogs, redo and ends with a lookup without a path.
  const std::string paths[][5] = {
      {"databases", db, "fileLogs", log, ""},
      {"databases", db, "", "", ""},
      {"databases", "fileLogs", "", "", ""},
      {"fileLogs", "", "", "", ""},
  };
  int value = 0;
  int rc = ERR_NX_CFG_NOT_FOUND;
  for (const auto& path : paths) {
    rc = config->Get(std::string("maximumFileSize"), value, path);
    // The first place that answers ends the search, even with an error, so a broken entry is not
    // replaced by a more general one.
    if (rc != ERR_NX_CFG_NOT_FOUND) break;
  }
  if (rc == ERR_NX_CFG_NOT_FOUND) rc = config->Get(std::string("maximumFileSize"), value, nullptr);
  // A size of 0 could not even hold the file's header: the default.
  if (rc == 0 && value != 0 && static_cast<u32>(value) <= NX_FILE_LOG_MAX_SIZE) {
    maximumSize = static_cast<u32>(value);
  }
  return 0;
}
