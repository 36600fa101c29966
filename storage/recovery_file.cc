// The recovery file on disk.
#include "storage/recovery_file.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "inc/internal/nxbks.h"
#include "inc/nxerror.h"
#include "inc/tools/nxbyteorder.h"
#include "inc/tools/nxhooks.h"
#include "storage/file_transaction.h"
#include "storage/sec_log.h"

namespace {

// Keeps the recovery log on disk: a header with sizes, stamps and covered files, then records that
// the page buffer collects and writes through WriteAt. Create or Open comes first; when Open asks
// for recovery, Scan feeds the records to a handler. For a transaction, VerifySpace makes room,
// the records are added behind a sync mark if one is due, and an end-of-file tag closes them. They
// are durable only after Flush, or SyncOnly followed by NoteSharedSync. ConsistencyPoint empties
// the log. last_number_, synced_number_, mark_pending_ and sync_error_ carry the state between
// these calls.
const char* kGlobal[] = {nullptr};

// Reads little-endian on any host: the bytes 01 02 00 00 give 513.
u32 Get32(const u8* p) {
  return p[0] | (static_cast<u32>(p[1]) << 8) | (static_cast<u32>(p[2]) << 16) |
         (static_cast<u32>(p[3]) << 24);
}

// The setting in KB becomes whole pages, from one page up to 64 MB: zero or a negative value gives
// one page, 100000 gives 64 MB.
u32 PageBufferBytes() {
  int kib = 256;
  (void)NxConfigGetInt("recoveryChunkSize", kib, kGlobal);  // absent: 256
  u64 bytes = kib > 0 ? static_cast<u64>(kib) * 1024u : 0;
  bytes -= bytes % RCY_PAGE_BYTES;
  if (bytes < RCY_PAGE_BYTES) bytes = RCY_PAGE_BYTES;
  if (bytes > (64u << 20)) bytes = 64u << 20;
  return static_cast<u32>(bytes);
}

}  // namespace

// "/a/b" gives "/a", "/a" gives "/", and "a" gives ".". Both "/" and "." are their own parents,
// which ends the recursion in RcyMakeDirectories.
std::string RcyParentOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Works from the top down and syncs the entry of each directory it makes, so the new path survives
// a power loss as a whole.
int RcyMakeDirectories(const std::string& directory) {
  if (directory.empty() || bksisdir(directory.c_str())) return 0;
  std::string parent = RcyParentOf(directory);
  if (parent != directory) {
    int rc = RcyMakeDirectories(parent);
    if (rc < 0) return rc;
  }
  int rc = bksmkdir(directory.c_str());
  // Someone else may have made the directory since the check above; only its absence counts as
  // failure.
  if (rc < 0 && !bksisdir(directory.c_str())) return rc;
  return bksSyncDirectoryOf(directory.c_str());
}

// The removal is lasting only once the parent directory is synced. An error can therefore also
// mean that the file is gone but the sync failed.
int RcyDeleteAndSync(const std::string& path) {
  int rc = bksdelet(path.c_str());
  if (rc == 0) rc = bksSyncDirectoryOf(path.c_str());
  return rc;
}

int RcyRemoveDirectoryAndSync(const std::string& directory) {
  int rc = bksrmdir(directory.c_str());
  if (rc == 0) rc = bksSyncDirectoryOf(directory.c_str());
  return rc;
}

NxRecoveryFileEvent::NxRecoveryFileEvent(int result)
    : NxSimpleEvent(result, NxEventCategoryOf(result), NX_EVENT_TYPE_RECOVERY_FILE) {}

// Errors go to the log whether or not anyone listens; warnings reach only the listeners registered
// for them.
void NxRecoveryFile::Report(int code, const std::string& text) const {
  if (code < 0) sec::LogError("%s", text.c_str());
  NxEventMessageDispatcher* dispatcher = NxEventMessageDispatcher::GetDispatcher();
  if (dispatcher == nullptr || !dispatcher->InterestedListener(code, NX_EVENT_TYPE_RECOVERY_FILE)) {
    return;
  }
  NxRecoveryFileEvent event(code);
  // An event text holds at most 255 characters.
  (void)event.Print(text.c_str(), static_cast<int>(std::min<size_t>(text.size(), 255)));
  (void)dispatcher->Dispatch(&event);
}

// Touches no recovery file: it sets names, header and buffer, and Create or Open does the rest.
NxRecoveryFile::NxRecoveryFile(const std::string& default_directory, bool dictionary, u32 files,
                               const u32* kinds, const u32* cluster_sizes,
                               const NxDateTime& creation, const NxDateTime& modification,
                               u32 database_format_version)
    : default_directory_(default_directory), dictionary_(dictionary) {
  file_name_ = dictionary ? "dict0000.rcy" : "data0000.rcy";
  physical_name_ = default_directory_ + "/" + file_name_;
  // Stays at the default place for good, while physical_name_ follows a redirection. Without one
  // the two are equal, so a link file and a recovery file share one name and Open tells them apart
  // by content.
  link_name_ = physical_name_;
  // Format 2325 still gets the 6103 layout, 2326 the 6104 one, which alone has the clean
  // end-of-file tag.
  header_.version = database_format_version > 2325 ? RCY_VERSION_6104 : RCY_VERSION_6103;
  header_.creation = creation;
  header_.modification = modification;
  // A count of 0 becomes 1, and more than RCY_MAX_FILES is cut, which bounds the loop over the
  // header's arrays below.
  header_.number_of_files = std::min(std::max(files, 1u), RCY_MAX_FILES);
  for (u32 i = 0; i < header_.number_of_files; ++i) {
    header_.kind[i] = kinds != nullptr ? kinds[i] : 0;
    header_.cluster_size[i] = cluster_sizes != nullptr ? cluster_sizes[i] : 0;
  }
  buffer_bytes_ = PageBufferBytes();
  // The callback holds this object and looks at handle_ at each write, so one buffer goes on
  // working after the file is closed and another opened. It must not be used once the object is
  // gone.
  buffer_ = std::make_unique<NxRecoveryPageBuffer>(
      buffer_bytes_, [this](u64 position, const u8* bytes, u32 length) {
        return WriteAt(position, bytes, length);
      });
}

NxRecoveryFile::~NxRecoveryFile() {
  if (IsOpen()) {
    if (!read_only_) (void)Flush();  // what is written is also what a crash would leave
    (void)Close();
  }
}

// The vio calls take the position in two halves: 0x100000200 is passed as low 0x200 and high 1.
int NxRecoveryFile::WriteAt(u64 position, const u8* bytes, u32 length) {
  if (handle_ == VIO_NILREF) return ERR_NX_ILLEGAL_USE;
  u32 low = static_cast<u32>(position), high = static_cast<u32>(position >> 32);
  return vioXWrite(handle_, low, high, bytes, length);
}

int NxRecoveryFile::ReadAt(u64 position, u8* bytes, u32 length) const {
  if (handle_ == VIO_NILREF) return ERR_NX_ILLEGAL_USE;
  u32 low = static_cast<u32>(position), high = static_cast<u32>(position >> 32);
  return vioXRead(handle_, low, high, bytes, length);
}

// Builds a short name from the first letters of the default directory's components, its stem and
// its extension, then adds the first free number. For /home/app/store.rcv the letters are h, a, s
// and r, so the name is hasr1, or hasr2 if path already has a hasr1. The name is free only at the
// moment of the check; nothing reserves it.
std::string NxRecoveryFile::ComputeMangledPathUniqueComponent(const std::string& path) const {
  std::string component;
  const std::string& d = default_directory_;
  size_t last_slash = d.rfind('/');
  std::string directory_part = last_slash == std::string::npos ? "" : d.substr(0, last_slash + 1);
  std::string last = last_slash == std::string::npos ? d : d.substr(last_slash + 1);
  for (size_t i = 0; i + 1 < directory_part.size(); ++i) {
    if (directory_part[i] == '/' && directory_part[i + 1] != '/') component += directory_part[i + 1];
  }
  size_t dot = last.rfind('.');
  std::string stem = dot == std::string::npos ? last : last.substr(0, dot);
  // A stem of "recovery" adds no letter: /db/recovery gives d1.
  if (!stem.empty() && stem != "recovery") component += stem[0];
  if (dot != std::string::npos && dot + 1 < last.size()) component += last[dot + 1];
  for (int counter = 1;; ++counter) {
    std::string candidate = component + std::to_string(counter);
    if (bksaccess((path + "/" + candidate).c_str(), 0) != 0) return candidate;
  }
}

// Opens whatever physical_name_ names, so that must be set first. On failure handle_ and
// read_only_ keep their values.
int NxRecoveryFile::OpenPhysical(bool read_only) {
  u32 mode = (read_only ? MODE_READ : MODE_RW) | mode_denywr;
  NxVioHandle handle = vioOpen(physical_name_.c_str(), mode);
  if (handle < 0) return ERR_NX_RECOVERY_NO_FILE;
  handle_ = handle;
  read_only_ = read_only;
  return 0;
}

int NxRecoveryFile::CreatePhysicalFile() {
  int rc = RcyMakeDirectories(RcyParentOf(physical_name_));
  if (rc < 0) return ERR_NX_RECOVERY_NO_ACCESS;
  // An existing file is never taken over: it may hold records that a database still needs.
  if (bksaccess(physical_name_.c_str(), 0) == 0) return ERR_NX_RECOVERY_FILE_EXISTS;
  NxVioHandle handle = vioOpen(physical_name_.c_str(), MODE_RW | MODE_CREATE | mode_denywr);
  if (handle < 0) return ERR_NX_RECOVERY_NO_ACCESS;
  handle_ = handle;
  read_only_ = false;
  // The entry must survive a power loss before the database relies on it.
  return bksSyncDirectoryOf(physical_name_.c_str()) < 0 ? ERR_NX_RECOVERY_NO_ACCESS : 0;
}

// Sets the size, rounded up to whole pages, syncs it and records it in header_, in memory only:
// the caller must write the header.
int NxRecoveryFile::ChangePhysicalFileSize(u32 kib) {
  u64 bytes = static_cast<u64>(kib) * 1024u;
  bytes = (bytes + RCY_PAGE_BYTES - 1) / RCY_PAGE_BYTES * RCY_PAGE_BYTES;
  i32 high = static_cast<i32>(bytes >> 32);
  // Every byte of the file is written before a transaction uses it: a
  // commit's sync then flushes its data alone, never the allocation of a
  // hole or a new size (database files may grow without writing, by the
  // initializeFile setting; this file never does).
  int rc = vioXChsizeWritten(handle_, static_cast<u32>(bytes), &high);
  // A file that is already long enough counts as success.
  if (rc == 0 || rc == SEC_ERR_ALREADY_LONG_ENOUGH) rc = vioSyncBuf(handle_);
  if (rc < 0) {
    i32 size_high = 0;
    // After a failure the file may have grown part of the way. The header takes the size really
    // reached, since one that promised more would make Open reject the file.
    i64 low = vioXFilesize(handle_, &size_high);
    if (low >= 0) {
      // The low half goes through u32 so that it cannot spread sign bits into the high half.
      u64 size = (static_cast<u64>(static_cast<u32>(size_high)) << 32) | static_cast<u32>(low);
      header_.current_kib = static_cast<u32>(size / 1024u);
    }
    return ERR_NX_RECOVERY_NO_SPACE;
  }
  header_.current_kib = static_cast<u32>(bytes / 1024u);
  return 0;
}

// Writes the header past the buffer, for changes that cannot wait for the next page write. The
// buffer gets the same bytes first, or its next write of the first page would bring the old header
// back.
int NxRecoveryFile::WriteHeaderInPlace() {
  u8 bytes[RCY_HEADER_BYTES];
  RcyEncodeHeader(header_, bytes);
  (void)buffer_->UpdateHeader(bytes);
  int rc = WriteAt(0, bytes, RCY_HEADER_BYTES);
  if (rc < 0) buffer_->ForgetFileState();  // the file may lack the buffer's header
  if (rc == 0) rc = Flush();
  return rc;
}

// Starts the log over: header, a start mark carrying number, and an end-of-file tag, so that Open
// finds nothing to replay. The old records are given up, so the database files must no longer need
// them. Without sync the caller has to flush.
int NxRecoveryFile::Empty(u32 number, bool clean, bool sync, bool same_file) {
  u8 bytes[RCY_HEADER_BYTES];
  RcyEncodeHeader(header_, bytes);
  // ConsistencyPoint sets same_file, as it goes on in the file the buffer has been writing.
  if (same_file) {
    buffer_->Restart(bytes);
  } else {
    buffer_->Reset(bytes);
  }
  // A save point from before would bring back records that the log no longer holds.
  save_point_.reset();
  last_number_ = number;
  int rc = buffer_->WriteNumberedRecord(RCY_TAG_CONSISTENCY_POINT, number);
  if (rc == 0) {
    // The clean tag needs both the caller's word and the 6104 layout; a 6103 file gets the plain
    // tag.
    rc = clean && header_.version == RCY_VERSION_6104 ? buffer_->WriteCleanEndOfFile(number)
                                                       : buffer_->WriteEndOfFile();
  }
  if (rc == 0 && sync) rc = Flush();
  mark_pending_ = false;
  synced_number_ = number;
  return rc;
}

// Makes the default place point to directory. With overwrite the present file there is replaced by
// a rename; without it an existing file is an error, since a real recovery file bears the same
// name.
int NxRecoveryFile::WriteLinkFile(const std::string& directory, bool overwrite) {
  if (directory.size() > RCY_MAX_LINK_PATH) return ERR_NX_RECOVERY_ERROR;
  if (RcyMakeDirectories(default_directory_) < 0) return ERR_NX_RECOVERY_NO_ACCESS;
  if (!overwrite && bksaccess(link_name_.c_str(), 0) == 0) return ERR_NX_RECOVERY_FILE_EXISTS;
  NxRecoveryLink link;
  // The stamps let ReadLinkFile check that the link belongs to the database being opened.
  link.version = header_.version;
  link.creation = header_.creation;
  link.modification = header_.modification;
  link.directory = directory;
  u8 bytes[RCY_LINK_FILE_BYTES];
  int rc = RcyEncodeLinkFile(link, bytes);
  if (rc < 0) return rc;
  // A replacement is written aside and renamed into place: the default
  // place never lacks a readable file.
  const std::string target = overwrite ? link_name_ + ".new" : link_name_;
  if (overwrite && bksaccess(target.c_str(), 0) == 0) (void)bksdelet(target.c_str());  // stale
  NxVioHandle handle = vioOpen(target.c_str(), MODE_RW | MODE_CREATE);
  if (handle < 0) return ERR_NX_RECOVERY_NO_FILE;
  u32 low = 0, high = 0;
  rc = vioXWrite(handle, low, high, bytes, RCY_LINK_FILE_BYTES);
  // The content must be on disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (rc == 0) rc = vioSyncBuf(handle);
  (void)vioClose(handle);  // synced or failed either way
  if (rc == 0 && overwrite) rc = bksrename(target.c_str(), link_name_.c_str());
  if (rc < 0) {
    (void)RcyDeleteAndSync(target);
    // When overwriting, only the file written aside is removed, and the one at the default place
    // is untouched.
    return ERR_NX_RECOVERY_NO_SPACE;
  }
  // Once in place the link file is what the default place holds: going back
  // would leave nothing readable there. A failed directory sync is reported.
  if (bksSyncDirectoryOf(link_name_.c_str()) < 0) {
    Report(WRN_NX_RECOVERY_ERROR, "NxRecoveryFile: Can not sync directory " + default_directory_ + ".");
    return WRN_NX_RECOVERY_ERROR;
  }
  return 0;
}

// Switches to the redirected directory only after the link is decoded and its stamps agree, so a
// refused link leaves the object's names as they were.
int NxRecoveryFile::ReadLinkFile(const NxDateTime& creation, const NxDateTime& modification) {
  NxVioHandle handle = vioOpen(link_name_.c_str(), MODE_READ | mode_denyno);
  if (handle < 0) return ERR_NX_RECOVERY_NO_FILE;
  u8 bytes[RCY_LINK_FILE_BYTES] = {};
  u32 low = 0, high = 0;
  int rc = vioXRead(handle, low, high, bytes, RCY_LINK_FILE_BYTES);
  (void)vioClose(handle);  // read only
  if (rc < 0) return ERR_NX_RECOVERY_INVALID_FILE;
  NxRecoveryLink link;
  rc = RcyDecodeLinkFile(bytes, RCY_LINK_FILE_BYTES, link);
  if (rc < 0) return rc;
  // A stamp unset on either side skips the comparison, so a caller can open without knowing it.
  if (TbStampIsSet(creation) && TbStampIsSet(link.creation) &&
      !TbSameStamp(creation, link.creation)) {
    return ERR_NX_FILE_INCONSISTENT_CREATIONSTAMPS;
  }
  if (TbStampIsSet(modification) && TbStampIsSet(link.modification) &&
      !TbSameStamp(modification, link.modification)) {
    return ERR_NX_FILE_INCONSISTENT_TIMESTAMPS;
  }
  redirected_ = true;
  redirected_directory_ = link.directory;
  physical_name_ = redirected_directory_ + "/" + file_name_;
  return 0;
}

// A redirected file gets its link first and the file itself second; the directory need not exist,
// as CreatePhysicalFile makes it.
int NxRecoveryFile::Create(u32 initial_kib, u32 maximum_kib, const char* path,
                           u32 transaction_threshold, u32 memory_threshold_kib, u16 include_user) {
  if (IsOpen()) return ERR_NX_ILLEGAL_USE;
  header_.initial_kib = initial_kib;
  header_.maximum_kib = maximum_kib;
  header_.transaction_threshold = transaction_threshold;
  header_.memory_threshold_kib = memory_threshold_kib;
  header_.include_user_transactions = include_user;
  if (path != nullptr && *path != '\0' && std::strcmp(path, ".") != 0) {
    char absolute[4096];
    std::string given(path);
    if (bksabspath(given.data(), absolute, sizeof absolute) == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
    std::string target(absolute);
    while (target.size() > 1 && target.back() == '/') target.pop_back();
    if (target != default_directory_) {
      std::string directory = target + "/" + ComputeMangledPathUniqueComponent(target);
      int rc = WriteLinkFile(directory, false);
      if (rc < 0) {
        Report(rc, "NxRecoveryFile:Create Can not write link file " + default_directory_ + ".");
        return rc;
      }
      redirected_ = true;
      redirected_directory_ = directory;
      physical_name_ = directory + "/" + file_name_;
    }
  }
  int rc = CreatePhysicalFile();
  if (rc < 0) {
    Report(rc, "NxRecoveryFile:Create Can not create recovery file" + physical_name_ + ".");
    // Otherwise the default place would lead to a file that does not exist.
    if (redirected_) (void)RcyDeleteAndSync(link_name_);
    return rc;
  }
  rc = ChangePhysicalFileSize(initial_kib);
  if (rc < 0) {
    Report(rc, "NxRecoveryFile:Create Can not change size of file " + physical_name_ + "to " +
                   std::to_string(initial_kib) + "KB.");
    // A full disk is not the end: header_ holds the size that was reached, and VerifySpace tries
    // to enlarge the file when a transaction needs more.
    if (rc != ERR_NX_RECOVERY_NO_SPACE) return rc;
  }
  rc = Empty(0, true);
  if (rc < 0) Report(rc, "NxRecoveryFile:Create Can not write recovery header.");
  return rc;
}

// Follows a link if there is one, checks header, stamps and size, then looks at the first record.
// An empty log gives 0, or a warning about the size. ERR_NX_NEED_RECOVERY and
// RCY_STAMP_CHANGE_PENDING leave the file open so that the caller can call Scan.
int NxRecoveryFile::Open(const NxDateTime& creation, const NxDateTime& modification, int read_only) {
  if (IsOpen()) return ERR_NX_ILLEGAL_USE;
  int rc = OpenPhysical(read_only != 0);
  if (rc < 0) return rc;
  u8 bytes[RCY_HEADER_BYTES] = {};
  rc = ReadAt(0, bytes, RCY_HEADER_BYTES);
  // Only one link is followed: what the second read brings must decode as a header.
  if (rc == 0 && Get32(bytes) == RCY_LINK_MAGIC) {
    (void)Close();
    rc = ReadLinkFile(creation, modification);
    if (rc < 0) return rc;
    rc = OpenPhysical(read_only != 0);
    if (rc < 0) return rc;
    rc = ReadAt(0, bytes, RCY_HEADER_BYTES);
  }
  if (rc == 0) rc = RcyDecodeHeader(bytes, RCY_HEADER_BYTES, header_);
  if (rc == 0 && header_.number_of_files > RCY_MAX_FILES) rc = ERR_NX_RECOVERY_INVALID_FILE;
  if (rc < 0) {
    (void)Close();
    // A wrong format keeps its own code; all other failures so far are reported as an invalid
    // file.
    return rc < 0 && rc != ERR_NX_RECOVERY_WRONG_FORMAT ? ERR_NX_RECOVERY_INVALID_FILE : rc;
  }
  int result = 0;
  if (TbStampIsSet(creation) && TbStampIsSet(header_.creation) &&
      !TbSameStamp(creation, header_.creation)) {
    (void)Close();
    return ERR_NX_FILE_INCONSISTENT_CREATIONSTAMPS;
  }
  // A different modification stamp is not refused yet: a crash during a stamp change can leave log
  // and database apart, and the first record below tells whether that happened.
  bool stamp_pending = TbStampIsSet(modification) && TbStampIsSet(header_.modification) &&
                       !TbSameStamp(modification, header_.modification);
  // The file as a whole: records must lie inside the size the header names.
  i32 size_high = 0;
  i64 size_low = vioXFilesize(handle_, &size_high);
  u64 size = size_low < 0 ? 0
                          : (static_cast<u64>(static_cast<u32>(size_high)) << 32) |
                                static_cast<u32>(size_low);
  u64 header_bytes = static_cast<u64>(header_.current_kib) * 1024u;
  const std::string size_text = "NxRecoveryFile:HandlePhysicalFileSize UnexpectedFileSize; physical: " +
                                std::to_string(size) + " actual: " + std::to_string(header_bytes) +
                                ".";
  // EnlargeFile sets the size before it writes the header, so a crash in between leaves the file
  // larger than its header says. No records are lost, and the header is corrected.
  if (size > header_bytes) {
    Report(WRN_NX_RECOVERY_FILE_SIZE, size_text);
    header_.current_kib = static_cast<u32>(size / 1024u);
    result = WRN_NX_RECOVERY_FILE_SIZE;
  } else if (size < header_bytes || size < RCY_HEADER_BYTES + 4) {
    // A shorter file may have lost records, and one without room for a single tag behind the
    // header cannot be a log.
    Report(ERR_NX_RECOVERY_INVALID_FILE, size_text);
    (void)Close();
    return ERR_NX_RECOVERY_INVALID_FILE;
  }
  // The first record: an end of file (possibly behind the start mark)
  // means nothing to replay. The rest of the first page is read with it:
  // where the page is zero behind that end, the buffer is told so, and the
  // next end of file writes only what changes there.
  u8 page[RCY_PAGE_BYTES] = {};
  u8* const first = page + RCY_HEADER_BYTES;
  const u64 readable = std::min<u64>(RCY_PAGE_BYTES, size) - RCY_HEADER_BYTES;
  rc = ReadAt(RCY_HEADER_BYTES, first, static_cast<u32>(readable));
  if (rc < 0) {
    (void)Close();
    return ERR_NX_RECOVERY_INVALID_FILE;
  }
  u32 tag = Get32(first);
  u32 offset = 0;
  // The mark is tag and number in 8 bytes, then their checksum. Only with a matching checksum is
  // it skipped to look at the record behind it.
  if (tag == RCY_TAG_CONSISTENCY_POINT &&
      CalcCheckSum(first, 8, nullptr) == Get32(first + 8)) {
    offset = RCY_MARK_BYTES;
  }
  if (!stamp_pending) last_number_ = Get32(first + 4);
  u32 next_tag = Get32(first + offset);
  bool empty = next_tag == RCY_TAG_END_OF_FILE || next_tag == RCY_TAG_CLEAN_END_OF_FILE;
  // The log continues from its start.
  u8 header_bytes_buffer[RCY_HEADER_BYTES];
  RcyEncodeHeader(header_, header_bytes_buffer);
  buffer_->Reset(header_bytes_buffer);
  synced_number_ = last_number_;
  mark_pending_ = false;
  if (stamp_pending) {
    // Only a stamp change logged as the next record explains the difference; otherwise log and
    // database do not belong together.
    return next_tag == RCY_TAG_INCREASING_STAMP ? RCY_STAMP_CHANGE_PENDING
                                                : ERR_NX_FILE_INCONSISTENT_TIMESTAMPS;
  }
  // The buffer stands at the start of the log again, so writing anything before the replay would
  // overwrite the records still needed.
  if (!empty) return ERR_NX_NEED_RECOVERY;
  if (offset == 0 && !read_only_) {
    // A log without a start mark (written by older code): empty it in the
    // form this code writes, so that replay can rely on the marks.
    rc = Empty(last_number_, true);
    if (rc < 0) return rc;
  } else {
    (void)buffer_->WriteIt(first, offset);  // continue behind the start mark
    // The clean tag takes 8 bytes, the plain one 4.
    const u32 tag_end = RCY_HEADER_BYTES + offset + (next_tag == RCY_TAG_CLEAN_END_OF_FILE ? 8u : 4u);
    // A page that could be read only in part proves nothing about the rest, so it does not count
    // as zero.
    const bool zeros = readable == RCY_PAGE_BYTES - RCY_HEADER_BYTES &&
                       std::all_of(page + tag_end, page + RCY_PAGE_BYTES, [](u8 b) { return b == 0; });
    if (zeros) {
      // If the size was corrected above, the header in the file differs from the buffer's, and
      // none of the page's leading bytes may be taken as already written.
      const bool same_header = std::memcmp(bytes, header_bytes_buffer, RCY_HEADER_BYTES) == 0;
      buffer_->KnowFirstPage(same_header ? RCY_HEADER_BYTES + offset : 0, tag_end);
    }
  }
  // Stores the corrected size, so that the next open does not warn again.
  if (result == WRN_NX_RECOVERY_FILE_SIZE && !read_only_) {
    rc = WriteHeaderInPlace();
    if (rc < 0) return rc;
  }
  return result;
}

// redirected_parent has the form that Configure takes as its path, "." for the default place,
// while directory is where the file really lies.
int NxRecoveryFile::GetConfiguration(NxRecoveryConfiguration& configuration) const {
  configuration.initial_kib = header_.initial_kib;
  configuration.maximum_kib = header_.maximum_kib;
  configuration.current_kib = header_.current_kib;
  configuration.directory = redirected_ ? redirected_directory_ : default_directory_;
  configuration.redirected_parent = redirected_ ? RcyParentOf(redirected_directory_) : ".";
  configuration.transaction_threshold = header_.transaction_threshold;
  configuration.memory_threshold_kib = header_.memory_threshold_kib;
  configuration.include_user_transactions = static_cast<u16>(header_.include_user_transactions);
  return 0;
}

int NxRecoveryFile::GetHeaderInfo(u32& version, NxDateTime& creation, NxDateTime& modification,
                                  u32& files, u32* kinds, u32* cluster_sizes, u32 capacity) const {
  version = header_.version;
  creation = header_.creation;
  modification = header_.modification;
  files = header_.number_of_files;
  // files is already set, so a caller with too little room learns the count it needs.
  if (capacity < files || kinds == nullptr || cluster_sizes == nullptr) {
    return ERR_NX_ILLEGAL_PARAMETER;
  }
  for (u32 i = 0; i < files; ++i) {
    kinds[i] = header_.kind[i];
    cluster_sizes[i] = header_.cluster_size[i];
  }
  return 0;
}

// To be called before the records of a transaction are written. Returns 0 when they fit, enlarging
// the file if need be, RCY_NOTHING_TO_WRITE when there is nothing to log, or an error.
int NxRecoveryFile::VerifySpace(size_t files, u64 record_bytes, bool nothing, int may_grow) {
  if (!IsOpen()) return ERR_NX_ILLEGAL_USE;
  if (files != header_.number_of_files) return ERR_NX_INTERNAL_ERROR;
  if (files == 0 || nothing) return RCY_NOTHING_TO_WRITE;
  // The records, a sync mark before the transaction and the end-of-file
  // tag behind it.
  u64 needed = buffer_->Position() + record_bytes + RcyBeginRecordBytes(header_.number_of_files) +
               RCY_MARK_BYTES + 4;
  u64 current = static_cast<u64>(header_.current_kib) * 1024u;
  if (needed <= current) return 0;
  // Without may_grow a log in use is not enlarged, as the caller can empty it instead. An empty
  // log is enlarged in any case, because emptying it would gain nothing.
  if (!IsClean() && !may_grow) return ERR_NX_RECOVERY_NO_SPACE;
  int rc = EnlargeFile(needed);
  if (rc < 0) return rc;
  return needed <= static_cast<u64>(header_.current_kib) * 1024u ? 0 : ERR_NX_RECOVERY_NO_SPACE;
}

// Run lengths count clusters: runs of 3 and 1 clusters of 4096 bytes make 16384 changed bytes in 2
// runs.
int NxRecoveryFile::VerifySpaceOnePhase(const std::vector<NxRecoveryFilePart>& files,
                                        int may_grow) {
  u64 changed = 0;
  u64 runs = 0;
  for (const NxRecoveryFilePart& file : files) {
    runs += file.runs.size();
    for (const NxRecoveryRun& run : file.runs) {
      changed += static_cast<u64>(run.length) * file.cluster_size;
    }
  }
  return VerifySpaceOnePhase(files.size(), changed, runs, may_grow);
}

// Each run takes 8 bytes in its list: 16384 bytes in 2 runs need 16384 + 16 + 8 = 16408, to which
// VerifySpace adds its own overhead.
int NxRecoveryFile::VerifySpaceOnePhase(size_t files, u64 changed_bytes, u64 runs, int may_grow) {
  // Run lists, data and the commit record.
  return VerifySpace(files, changed_bytes + 8 * runs + 8, runs == 0, may_grow);
}

int NxRecoveryFile::VerifySpaceTwoPhase(const std::vector<NxRecoveryFilePart>& files, u32 length,
                                        int may_grow) {
  // The prepare record (12 bytes and the data) and the commit record.
  return VerifySpace(files.size(), static_cast<u64>(length) + 24, false, may_grow);
}

// Grows in steps, so that not every transaction resizes the file. For 70000 bytes in an empty 64
// KB log, 69 KB are needed; with the margin that is 73, and the step raises it to 128. A maximum
// of 100 would cut it to 100, and one of 68 would refuse.
int NxRecoveryFile::EnlargeFile(u64 needed_bytes) {
  u64 need_kib = (needed_bytes + 1023) / 1024;
  if (header_.maximum_kib != 0 && need_kib > header_.maximum_kib) return ERR_NX_RECOVERY_NO_SPACE;
  u64 kib = need_kib + 4;
  u64 step = IsClean() ? 64 : 128;
  kib = std::max<u64>(kib, header_.current_kib + step);
  if (header_.maximum_kib != 0) kib = std::min<u64>(kib, header_.maximum_kib);
  // The header keeps sizes as 32-bit KB.
  if (kib > 0xFFFFFFFFu) return ERR_NX_RECOVERY_NO_SPACE;
  int rc = ChangePhysicalFileSize(static_cast<u32>(kib));
  // The header names the new size only once the size is on disk.
  int header_rc = WriteHeaderInPlace();
  // The header is written even when growing failed, because current_kib may have changed, but the
  // resize error is the one to return.
  if (rc < 0) return rc;
  return header_rc < 0 ? header_rc : 0;
}

// Numbers must rise, though gaps are allowed; 0 is refused and 1 may always start the count again.
// After 7, the numbers 8, 12 and 1 pass, while 7 and 5 do not.
int NxRecoveryFile::CheckTransactionNumber(u32 number) const {
  int rc = CheckState();
  if (rc < 0) return rc;
  return number == 0 || (number <= last_number_ && number != 1) ? ERR_NX_ILLEGAL_USE : 0;
}

// Opens the bracket that EndTransactionRecords must close, also when a record fails in between.
// The save point is a copy of the whole buffer and is taken before the mark, so undoing removes
// the mark as well.
int NxRecoveryFile::BeginTransactionRecords(u32 number, u32& previous, int save_point) {
  previous = last_number_;
  last_number_ = number;
  if (save_point) save_point_ = std::make_unique<NxRecoveryPageBuffer>(*buffer_);
  if (!mark_pending_) return 0;
  // Everything before this point is synced: say so, so that replay can
  // tell damage there from a torn tail of unsynced records.
  return buffer_->WriteNumberedRecord(RCY_TAG_CONSISTENCY_POINT, synced_number_);
}

int NxRecoveryFile::EndTransactionRecords(int rc, u32 previous) {
  if (rc == 0) {
    // A mark that was due now stands in the log before these records.
    mark_pending_ = false;
    rc = buffer_->WriteEndOfFile();
  }
  // Without a save point nothing is taken back after an error, and last_number_ keeps the new
  // number.
  if (rc < 0 && save_point_) {
    *buffer_ = *save_point_;
    // The file may hold some of the undone records now.
    buffer_->ForgetFileState();
    last_number_ = previous;
  }
  save_point_.reset();
  return rc;
}

// Logs changes and commit in one go. files needs one entry for each file in the header, including
// those without changes. Nothing is synced here: the transaction is durable only after Flush or a
// shared sync.
int NxRecoveryFile::OnePhaseTransaction(u32 number, const std::vector<NxRecoveryFilePart>& files,
                                        int save_point) {
  if (files.size() != header_.number_of_files) return ERR_NX_INTERNAL_ERROR;
  int rc = CheckTransactionNumber(number);
  if (rc < 0) return rc;
  u32 previous = 0;
  rc = BeginTransactionRecords(number, previous, save_point);
  if (rc == 0) rc = buffer_->WriteOnePhaseTransaction(number, files);
  // Runs between the records and the end-of-file tag behind them.
  if (rc == 0 && logging_hook_) logging_hook_();
  return EndTransactionRecords(rc, previous);
}

// Logs the changes with the caller's data but leaves the outcome open: TwoPhaseCommit or
// TwoPhaseAbort with the same number settles it later. No save point is taken.
int NxRecoveryFile::TwoPhaseTransaction(u32 number, const std::vector<NxRecoveryFilePart>& files,
                                        u32 length, const void* data) {
  if (length % 4 != 0) return ERR_NX_ILLEGAL_PARAMETER;
  if (files.size() != header_.number_of_files) return ERR_NX_INTERNAL_ERROR;
  int rc = CheckTransactionNumber(number);
  if (rc < 0) return rc;
  u32 previous = 0;
  rc = BeginTransactionRecords(number, previous, 0);
  if (rc == 0) rc = buffer_->WritePreparedTransaction(number, files, length, data);
  return EndTransactionRecords(rc, previous);
}

// last_number_ stays as it is, since the prepare record already used the number. The commit is
// durable only after a sync.
int NxRecoveryFile::TwoPhaseCommit(u32 number) {
  int rc = CheckState();
  if (rc < 0) return rc;
  rc = buffer_->WriteNumberedRecord(RCY_TAG_COMMIT, number);
  return rc < 0 ? rc : buffer_->WriteEndOfFile();
}

int NxRecoveryFile::TwoPhaseAbort(u32 number) {
  int rc = CheckState();
  if (rc < 0) return rc;
  rc = buffer_->WriteNumberedRecord(RCY_TAG_ABORT, number);
  return rc < 0 ? rc : buffer_->WriteEndOfFile();
}

// Gives up all records, so the database files must hold every logged change on disk before the
// call. With sync false the caller has to sync the emptied log.
int NxRecoveryFile::ConsistencyPoint(u32 number, int clean, bool sync) {
  if (!IsOpen() || read_only_) return ERR_NX_ILLEGAL_USE;
  return Empty(number, clean != 0, sync, true);
}

// Logs the stamp change and syncs at once; a caller that syncs later anyway can use
// WriteStampRecord alone.
int NxRecoveryFile::DbVersionUpdate(const NxDateTime& new_stamp) {
  const int rc = WriteStampRecord(new_stamp);
  return rc < 0 ? rc : Flush();
}

int NxRecoveryFile::WriteStampRecord(const NxDateTime& new_stamp) {
  if (!IsOpen() || !IsClean()) return ERR_NX_ILLEGAL_USE;
  const NxDateTime old_stamp = header_.modification;
  // The record carries both stamps, and Open looks for it when the database's stamp and the
  // header's differ.
  int rc = buffer_->WriteIncreasingStamp(old_stamp, new_stamp);
  if (rc < 0) return rc;
  // The header with the new stamp shares the first page with the record:
  // the end of file writes both at once, and one sync covers them (two
  // writes before one sync leave the disk no other states than one does).
  header_.modification = new_stamp;
  u8 bytes[RCY_HEADER_BYTES];
  RcyEncodeHeader(header_, bytes);
  const bool in_page = buffer_->RewriteHeader(bytes);
  rc = buffer_->WriteEndOfFile();
  // If the buffer could not take the header into its page, it is written directly. That comes
  // after the record, and the same later sync covers both.
  if (rc == 0 && !in_page) rc = WriteAt(0, bytes, RCY_HEADER_BYTES);
  if (rc < 0) {
    // The old stamp goes back into header_ and the buffer, or a later page write would carry a
    // stamp change that failed.
    header_.modification = old_stamp;
    RcyEncodeHeader(header_, bytes);
    (void)buffer_->UpdateHeader(bytes);
    return rc;
  }
  // Stays set until Flush or NoteSharedSync reports a good sync.
  stamp_unsynced_ = true;
  return 0;
}

int NxRecoveryFile::DbVersionUpdateBit() {
  int rc = CheckState();
  if (rc < 0) return rc;
  // Writes only into an empty log; with records present it succeeds without doing anything.
  if (!IsClean()) return 0;
  rc = buffer_->WriteIncreasingStampBit();
  if (rc == 0) rc = buffer_->WriteEndOfFile();
  if (rc == 0) rc = Flush();
  return rc;
}

// A sync error is permanent here: after one, the system may have dropped the unwritten pages, and
// a later sync that succeeds would prove nothing about them.
int NxRecoveryFile::CheckState() const {
  if (!IsOpen() || read_only_) return ERR_NX_ILLEGAL_USE;
  return sync_error_ < 0 ? sync_error_ : 0;
}

// Kinds are compared without their volatile bits. A known kind gets the new size, another is
// appended. Only header_ in memory changes, until something writes the header.
int NxRecoveryFile::AddClusterSize(u32 kind, u32 cluster_size) {
  for (u32 i = 0; i < header_.number_of_files; ++i) {
    if ((header_.kind[i] & ~TB_VOLATILE_KIND_BITS) == (kind & ~TB_VOLATILE_KIND_BITS)) {
      header_.cluster_size[i] = cluster_size;
      return 0;
    }
  }
  if (header_.number_of_files >= RCY_MAX_FILES) return ERR_NX_ILLEGAL_PARAMETER;
  header_.kind[header_.number_of_files] = kind;
  header_.cluster_size[header_.number_of_files] = cluster_size;
  ++header_.number_of_files;
  return 0;
}

// Returns 0 for a kind that the header does not list.
u32 NxRecoveryFile::GetClusterSize(u32 kind) const {
  for (u32 i = 0; i < header_.number_of_files; ++i) {
    if ((header_.kind[i] & ~TB_VOLATILE_KIND_BITS) == (kind & ~TB_VOLATILE_KIND_BITS)) {
      return header_.cluster_size[i];
    }
  }
  return 0;
}

int NxRecoveryFile::Scan(NxRecoveryFileHandler& handler) {
  if (!IsOpen()) return ERR_NX_ILLEGAL_USE;
  i32 high = 0;
  i64 low = vioXFilesize(handle_, &high);
  if (low < 0) return ERR_NX_RECOVERY_INVALID_FILE;
  u64 size = (static_cast<u64>(static_cast<u32>(high)) << 32) | static_cast<u32>(low);
  // The scan asks for each record piece in turn, front to back: read the
  // log in large chunks and hand the pieces out of memory.
  constexpr u64 kChunkBytes = 256 * 1024;
  std::vector<u8> chunk;
  u64 chunk_at = 0;
  auto read = [&](u64 position, u8* bytes, u32 length) {
    if (length == 0) return ReadAt(position, bytes, length);
    const u64 end = position + length;
    // A piece must lie wholly in the chunk. With a chunk from 512 to 262656, 12 bytes at 262650
    // cross its end, so the next chunk is read from 262650 on.
    if (position >= chunk_at && end <= chunk_at + chunk.size()) {
      std::memcpy(bytes, chunk.data() + (position - chunk_at), length);
      return 0;
    }
    // At least the piece and normally a full chunk, but no more than the file still has. A
    // position beyond the end gives 0, not a wrapped difference.
    const u64 want = std::min<u64>(std::max<u64>(kChunkBytes, length), size > position ? size - position : 0);
    if (want < length) return ReadAt(position, bytes, length);  // past the end: the read's own answer
    chunk.resize(static_cast<size_t>(want));
    // The chunk may have failed on bytes far behind this piece, so the piece is tried alone before
    // the scan sees an error.
    if (ReadAt(position, chunk.data(), static_cast<u32>(want)) < 0) {
      chunk.clear();
      return ReadAt(position, bytes, length);
    }
    chunk_at = position;
    std::memcpy(bytes, chunk.data(), length);
    return 0;
  };
  return RcyScan(read, RCY_HEADER_BYTES, size, header_, handler);
}

int NxRecoveryFile::SeekBegin() { return IsOpen() ? 0 : ERR_NX_ILLEGAL_USE; }

namespace {

// One count for all recovery files of the process. It orders no other data, so relaxed access is
// enough.
std::atomic<u64> syncs_made{0};

}  // namespace

u64 NxRecoveryFile::SyncsMade() { return syncs_made.load(std::memory_order_relaxed); }

// Makes everything logged so far durable. After one failure it returns the same error without
// trying again.
int NxRecoveryFile::Flush() {
  if (!IsOpen()) return ERR_NX_ILLEGAL_USE;
  if (sync_error_ < 0) return sync_error_;
  syncs_made.fetch_add(1, std::memory_order_relaxed);
  int rc = vioSyncBuf(handle_);
  if (rc < 0) {
    // What reached the disk is unknown now: refuse further writes.
    sync_error_ = rc;
    sec::LogError("SEC: sync of recovery file %s failed (%d)", physical_name_.c_str(), rc);
    return rc;
  }
  synced_number_ = last_number_;
  stamp_unsynced_ = false;
  // The next transaction then writes a mark with synced_number_ first. An empty log needs none, as
  // Empty has put a start mark there.
  if (!IsClean()) mark_pending_ = true;
  return 0;
}

// Syncs without touching the object's state beyond the shared counter. The caller must hand the
// result to NoteSharedSync, or neither a success nor a failure is remembered.
int NxRecoveryFile::SyncOnly() const {
  if (!IsOpen()) return ERR_NX_ILLEGAL_USE;
  syncs_made.fetch_add(1, std::memory_order_relaxed);
  const int rc = vioSyncBuf(handle_);
  if (rc < 0) sec::LogError("SEC: sync of recovery file %s failed (%d)", physical_name_.c_str(), rc);
  return rc;
}

// Does the bookkeeping of Flush for a sync made elsewhere. It takes all records up to last_number_
// as synced, so none may have been added since that sync began.
void NxRecoveryFile::NoteSharedSync(int code) {
  if (code < 0) {
    // The first error is kept, and a later success does not clear it.
    if (sync_error_ == 0) sync_error_ = code;
    return;
  }
  if (sync_error_ < 0) return;
  synced_number_ = last_number_;
  stamp_unsynced_ = false;
  if (!IsClean()) mark_pending_ = true;
}

// Harmless when nothing is open. The handle is forgotten even if closing fails, so it is never
// closed twice. No sync is made.
int NxRecoveryFile::Close() {
  if (!IsOpen()) return 0;
  int rc = vioClose(handle_);
  handle_ = VIO_NILREF;
  return rc;
}

// Deletes the file, its link and, on request, the directories. It goes on after a failure and
// returns the first one recorded.
int NxRecoveryFile::Delete(int remove_directories) {
  (void)Close();
  int first = 0;
  int rc = bksdelet(physical_name_.c_str());
  // Tells a file that was not there from one that could not be removed.
  if (rc < 0) first = bksaccess(physical_name_.c_str(), 0) != 0 ? ERR_NX_RECOVERY_NO_FILE
                                                                 : ERR_NX_RECOVERY_NO_ACCESS;
  if (rc == 0) {
    (void)bksSyncDirectoryOf(physical_name_.c_str());
    // Only an empty directory can be removed, so a failure just means that something else lies
    // there.
    if (redirected_) (void)bksrmdir(redirected_directory_.c_str());
  }
  // While the recovery file still exists its link is kept, unless the caller wants the directories
  // gone as well.
  if (redirected_ && (rc == 0 || remove_directories)) {
    int link_rc = RcyDeleteAndSync(link_name_);
    if (link_rc < 0 && first == 0) first = link_rc;
    if (link_rc == 0 || remove_directories) (void)bksrmdir(default_directory_.c_str());
  }
  if (remove_directories) (void)bksrmdir(default_directory_.c_str());
  return first;
}

// Copies by name and therefore syncs and closes the file first. It stays closed afterwards, so the
// caller must open it again to go on logging.
int NxRecoveryFile::Copy(const char* directory) {
  if (directory == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  if (IsOpen() && !read_only_) {
    int rc = Flush();
    if (rc < 0) return rc;
  }
  (void)Close();
  int rc = RcyMakeDirectories(directory);
  if (rc < 0) return ERR_NX_RECOVERY_NO_ACCESS;
  std::string target = std::string(directory) + "/" + file_name_;
  rc = bkscopy(physical_name_.c_str(), target.c_str());
  if (rc != 0) {
    (void)bksdelet(target.c_str());
    return ERR_NX_RECOVERY_NO_ACCESS;
  }
  return 0;
}

// Works on an empty log only, so no records have to be translated; Empty then writes the header
// with the new version.
int NxRecoveryFile::Convert() {
  if (!IsOpen() || !IsClean()) return ERR_NX_ILLEGAL_USE;
  header_.version = RCY_VERSION_6104;
  return Empty(last_number_, true);
}

// True once more than about 80 percent is used: of 128 KB, 102 used gives 127.5 and is false, 103
// gives 128.75 and is true.
bool NxRecoveryFile::IsAlmostFull() const {
  u64 position_kib = buffer_->Position() / 1024u;
  return static_cast<double>(header_.current_kib) < 1.25 * static_cast<double>(position_kib);
}

// An empty log still holds its header and start mark, so it is the position that decides, not the
// size.
bool NxRecoveryFile::IsClean() const { return buffer_->Position() <= EmptyPosition(); }

// Counts only what lies behind the start mark. The check for a clean log also keeps the unsigned
// difference from wrapping when the buffer stands before that point.
u64 NxRecoveryFile::LoggedBytes() const {
  return IsClean() ? 0 : buffer_->Position() - EmptyPosition();
}
