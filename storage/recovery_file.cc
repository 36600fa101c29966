// The recovery file on disk.
#include "storage/recovery_file.h"

#include <algorithm>
#include <cstring>

#include "inc/internal/nxbks.h"
#include "inc/nxerror.h"
#include "inc/tools/nxbyteorder.h"
#include "inc/tools/nxhooks.h"
#include "storage/file_transaction.h"
#include "storage/sec_log.h"

namespace {

const char* kGlobal[] = {nullptr};

u32 Get32(const u8* p) {
  return p[0] | (static_cast<u32>(p[1]) << 8) | (static_cast<u32>(p[2]) << 16) |
         (static_cast<u32>(p[3]) << 24);
}

u32 PageBufferBytes() {
  int kib = 256;
  (void)NxConfigGetInt("recoveryChunkSize", kib, kGlobal);  // absent: 256
  u64 bytes = kib > 0 ? static_cast<u64>(kib) * 1024u : 0;
  bytes -= bytes % RCY_PAGE_BYTES;
  if (bytes < RCY_PAGE_BYTES) bytes = RCY_PAGE_BYTES;
  if (bytes > (64u << 20)) bytes = 64u << 20;
  return static_cast<u32>(bytes);
}

std::string ParentOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Creates `directory` and its missing parents, syncing each parent so the
// new entries survive a power loss.
int MakeDirectories(const std::string& directory) {
  if (directory.empty() || bksisdir(directory.c_str())) return 0;
  std::string parent = ParentOf(directory);
  if (parent != directory) {
    int rc = MakeDirectories(parent);
    if (rc < 0) return rc;
  }
  int rc = bksmkdir(directory.c_str());
  if (rc < 0 && !bksisdir(directory.c_str())) return rc;
  return bksSyncDirectoryOf(directory.c_str());
}

int DeleteAndSync(const std::string& path) {
  int rc = bksdelet(path.c_str());
  if (rc == 0) rc = bksSyncDirectoryOf(path.c_str());
  return rc;
}

}  // namespace

NxRecoveryFile::NxRecoveryFile(const std::string& default_directory, bool dictionary, u32 files,
                               const u32* kinds, const u32* cluster_sizes,
                               const NxDateTime& creation, const NxDateTime& modification,
                               u32 database_format_version)
    : default_directory_(default_directory), dictionary_(dictionary) {
  file_name_ = dictionary ? "dict0000.rcy" : "data0000.rcy";
  physical_name_ = default_directory_ + "/" + file_name_;
  link_name_ = physical_name_;
  header_.version = database_format_version > 2325 ? RCY_VERSION_6104 : RCY_VERSION_6103;
  header_.creation = creation;
  header_.modification = modification;
  header_.number_of_files = std::min(std::max(files, 1u), RCY_MAX_FILES);
  for (u32 i = 0; i < header_.number_of_files; ++i) {
    header_.kind[i] = kinds != nullptr ? kinds[i] : 0;
    header_.cluster_size[i] = cluster_sizes != nullptr ? cluster_sizes[i] : 0;
  }
  buffer_bytes_ = PageBufferBytes();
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
  if (!stem.empty() && stem != "recovery") component += stem[0];
  if (dot != std::string::npos && dot + 1 < last.size()) component += last[dot + 1];
  for (int counter = 1;; ++counter) {
    std::string candidate = component + std::to_string(counter);
    if (bksaccess((path + "/" + candidate).c_str(), 0) != 0) return candidate;
  }
}

int NxRecoveryFile::OpenPhysical(bool read_only) {
  u32 mode = (read_only ? MODE_READ : MODE_RW) | mode_denywr;
  NxVioHandle handle = vioOpen(physical_name_.c_str(), mode);
  if (handle < 0) return ERR_NX_RECOVERY_NO_FILE;
  handle_ = handle;
  read_only_ = read_only;
  return 0;
}

int NxRecoveryFile::CreatePhysicalFile() {
  int rc = MakeDirectories(ParentOf(physical_name_));
  if (rc < 0) {
    sec::LogError("NxRecoveryFile:Create Can not create recovery file%s.", physical_name_.c_str());
    return ERR_NX_RECOVERY_NO_ACCESS;
  }
  if (bksaccess(physical_name_.c_str(), 0) == 0) return ERR_NX_RECOVERY_FILE_EXISTS;
  NxVioHandle handle = vioOpen(physical_name_.c_str(), MODE_RW | MODE_CREATE | mode_denywr);
  if (handle < 0) {
    sec::LogError("NxRecoveryFile:Create Can not create recovery file%s.", physical_name_.c_str());
    return ERR_NX_RECOVERY_NO_ACCESS;
  }
  handle_ = handle;
  read_only_ = false;
  // The entry must survive a power loss before the database relies on it.
  return bksSyncDirectoryOf(physical_name_.c_str()) < 0 ? ERR_NX_RECOVERY_NO_ACCESS : 0;
}

int NxRecoveryFile::ChangePhysicalFileSize(u32 kib) {
  u64 bytes = static_cast<u64>(kib) * 1024u;
  bytes = (bytes + RCY_PAGE_BYTES - 1) / RCY_PAGE_BYTES * RCY_PAGE_BYTES;
  i32 high = static_cast<i32>(bytes >> 32);
  int rc = vioXChsize(handle_, static_cast<u32>(bytes), &high);
  if (rc == 0 || rc == SEC_ERR_ALREADY_LONG_ENOUGH) rc = vioSyncBuf(handle_);
  if (rc < 0) {
    i32 size_high = 0;
    i64 low = vioXFilesize(handle_, &size_high);
    if (low >= 0) {
      u64 size = (static_cast<u64>(static_cast<u32>(size_high)) << 32) | static_cast<u32>(low);
      header_.current_kib = static_cast<u32>(size / 1024u);
    }
    return ERR_NX_RECOVERY_NO_SPACE;
  }
  header_.current_kib = static_cast<u32>(bytes / 1024u);
  return 0;
}

int NxRecoveryFile::WriteHeaderInPlace() {
  u8 bytes[RCY_HEADER_BYTES];
  RcyEncodeHeader(header_, bytes);
  (void)buffer_->UpdateHeader(bytes);
  int rc = WriteAt(0, bytes, RCY_HEADER_BYTES);
  if (rc == 0) rc = Flush();
  return rc;
}

int NxRecoveryFile::Empty(u32 number, bool clean) {
  u8 bytes[RCY_HEADER_BYTES];
  RcyEncodeHeader(header_, bytes);
  buffer_->Reset(bytes);
  save_point_.reset();
  last_number_ = number;
  int rc = buffer_->WriteNumberedRecord(RCY_TAG_CONSISTENCY_POINT, number);
  if (rc == 0) {
    rc = clean && header_.version == RCY_VERSION_6104 ? buffer_->WriteCleanEndOfFile(number)
                                                       : buffer_->WriteEndOfFile();
  }
  if (rc == 0) rc = Flush();
  mark_pending_ = false;
  synced_number_ = number;
  return rc;
}

int NxRecoveryFile::WriteLinkFile(const std::string& directory, bool overwrite) {
  if (directory.size() > RCY_MAX_LINK_PATH) return ERR_NX_RECOVERY_ERROR;
  if (MakeDirectories(default_directory_) < 0) return ERR_NX_RECOVERY_NO_ACCESS;
  if (!overwrite && bksaccess(link_name_.c_str(), 0) == 0) return ERR_NX_RECOVERY_FILE_EXISTS;
  NxRecoveryLink link;
  link.version = header_.version;
  link.creation = header_.creation;
  link.modification = header_.modification;
  link.directory = directory;
  u8 bytes[RCY_LINK_FILE_BYTES];
  int rc = RcyEncodeLinkFile(link, bytes);
  if (rc < 0) return rc;
  NxVioHandle handle = vioOpen(link_name_.c_str(), MODE_RW | (overwrite ? 0 : MODE_CREATE));
  if (handle < 0) return ERR_NX_RECOVERY_NO_FILE;
  u32 low = 0, high = 0;
  rc = vioXWrite(handle, low, high, bytes, RCY_LINK_FILE_BYTES);
  if (rc == 0) rc = vioSyncBuf(handle);
  (void)vioClose(handle);  // synced or failed either way
  if (rc == 0) rc = bksSyncDirectoryOf(link_name_.c_str());
  if (rc < 0) {
    if (!overwrite) (void)DeleteAndSync(link_name_);
    return ERR_NX_RECOVERY_NO_SPACE;
  }
  return 0;
}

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
        sec::LogError("NxRecoveryFile:Create Can not write link file %s.",
                      default_directory_.c_str());
        return rc;
      }
      redirected_ = true;
      redirected_directory_ = directory;
      physical_name_ = directory + "/" + file_name_;
    }
  }
  int rc = CreatePhysicalFile();
  if (rc < 0) {
    if (redirected_) (void)DeleteAndSync(link_name_);
    return rc;
  }
  rc = ChangePhysicalFileSize(initial_kib);
  if (rc < 0) {
    sec::LogError("NxRecoveryFile:Create Can not change size of file %sto %uKB.",
                  physical_name_.c_str(), initial_kib);
    if (rc != ERR_NX_RECOVERY_NO_SPACE) return rc;
  }
  rc = Empty(0, true);
  if (rc < 0) sec::LogError("NxRecoveryFile:Create Can not write recovery header.");
  return rc;
}

int NxRecoveryFile::Open(const NxDateTime& creation, const NxDateTime& modification, int read_only) {
  if (IsOpen()) return ERR_NX_ILLEGAL_USE;
  int rc = OpenPhysical(read_only != 0);
  if (rc < 0) return rc;
  u8 bytes[RCY_HEADER_BYTES] = {};
  rc = ReadAt(0, bytes, RCY_HEADER_BYTES);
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
    return rc < 0 && rc != ERR_NX_RECOVERY_WRONG_FORMAT ? ERR_NX_RECOVERY_INVALID_FILE : rc;
  }
  int result = 0;
  if (TbStampIsSet(creation) && TbStampIsSet(header_.creation) &&
      !TbSameStamp(creation, header_.creation)) {
    (void)Close();
    return ERR_NX_FILE_INCONSISTENT_CREATIONSTAMPS;
  }
  bool stamp_pending = TbStampIsSet(modification) && TbStampIsSet(header_.modification) &&
                       !TbSameStamp(modification, header_.modification);
  // The file as a whole: records must lie inside the size the header names.
  i32 size_high = 0;
  i64 size_low = vioXFilesize(handle_, &size_high);
  u64 size = size_low < 0 ? 0
                          : (static_cast<u64>(static_cast<u32>(size_high)) << 32) |
                                static_cast<u32>(size_low);
  u64 header_bytes = static_cast<u64>(header_.current_kib) * 1024u;
  if (size > header_bytes) {
    sec::LogError("NxRecoveryFile:HandlePhysicalFileSize UnexpectedFileSize; physical: %llu actual: %llu.",
                  static_cast<unsigned long long>(size), static_cast<unsigned long long>(header_bytes));
    header_.current_kib = static_cast<u32>(size / 1024u);
    result = WRN_NX_RECOVERY_FILE_SIZE;
  } else if (size < header_bytes || size < RCY_HEADER_BYTES + 4) {
    sec::LogError("NxRecoveryFile:HandlePhysicalFileSize UnexpectedFileSize; physical: %llu actual: %llu.",
                  static_cast<unsigned long long>(size), static_cast<unsigned long long>(header_bytes));
    (void)Close();
    return ERR_NX_RECOVERY_INVALID_FILE;
  }
  // The first record: an end of file (possibly behind the start mark)
  // means nothing to replay.
  u8 first[RCY_MARK_BYTES + 8] = {};
  u64 readable = std::min<u64>(sizeof first, size - RCY_HEADER_BYTES);
  rc = ReadAt(RCY_HEADER_BYTES, first, static_cast<u32>(readable));
  if (rc < 0) {
    (void)Close();
    return ERR_NX_RECOVERY_INVALID_FILE;
  }
  u32 tag = Get32(first);
  u32 offset = 0;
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
    return next_tag == RCY_TAG_INCREASING_STAMP ? RCY_STAMP_CHANGE_PENDING
                                                : ERR_NX_FILE_INCONSISTENT_TIMESTAMPS;
  }
  if (!empty) return ERR_NX_NEED_RECOVERY;
  if (offset == 0 && !read_only_) {
    // A log without a start mark (written by older code): empty it in the
    // form this code writes, so that replay can rely on the marks.
    rc = Empty(last_number_, true);
    if (rc < 0) return rc;
  } else {
    (void)buffer_->WriteIt(first, offset);  // continue behind the start mark
  }
  if (result == WRN_NX_RECOVERY_FILE_SIZE && !read_only_) {
    rc = WriteHeaderInPlace();
    if (rc < 0) return rc;
  }
  return result;
}

int NxRecoveryFile::Configure(u32 initial_kib, u32 maximum_kib, const char* path,
                              u32 transaction_threshold, u32 memory_threshold_kib,
                              u16 include_user) {
  if (!IsOpen() || !IsClean()) return ERR_NX_ILLEGAL_USE;
  if (initial_kib == 0 || (maximum_kib != 0 && initial_kib > maximum_kib)) {
    return ERR_NX_ILLEGAL_PARAMETER;
  }
  bool default_place = path == nullptr || *path == '\0' || std::strcmp(path, ".") == 0;
  if (!default_place) {
    char absolute[4096];
    std::string given(path);
    if (bksabspath(given.data(), absolute, sizeof absolute) == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
    std::string target(absolute);
    while (target.size() > 1 && target.back() == '/') target.pop_back();
    std::string current = redirected_ ? ParentOf(redirected_directory_) : default_directory_;
    // Moving the file to another place is not offered yet.
    if (target != current) return ERR_NX_ILLEGAL_USE;
  } else if (redirected_) {
    return ERR_NX_ILLEGAL_USE;
  }
  bool same = header_.current_kib >= initial_kib && header_.maximum_kib == maximum_kib &&
              header_.transaction_threshold == transaction_threshold &&
              header_.memory_threshold_kib == memory_threshold_kib &&
              header_.include_user_transactions == include_user &&
              (maximum_kib == 0 || header_.current_kib <= maximum_kib);
  header_.initial_kib = initial_kib;
  if (same) return WRN_NX_RECOVERY_NOOP;
  header_.maximum_kib = maximum_kib;
  header_.transaction_threshold = transaction_threshold;
  header_.memory_threshold_kib = memory_threshold_kib;
  header_.include_user_transactions = include_user;
  int rc = 0;
  if (maximum_kib != 0 && header_.current_kib > maximum_kib) {
    // Truncate: the log is empty, so only its first page matters. The
    // handle addresses single bytes (cluster size 1).
    u64 bytes = static_cast<u64>(initial_kib) * 1024u;
    bytes = (bytes + RCY_PAGE_BYTES - 1) / RCY_PAGE_BYTES * RCY_PAGE_BYTES;
    rc = vioCTruncate(handle_, static_cast<u32>(bytes));
    if (rc == 0) rc = vioSyncBuf(handle_);
    if (rc < 0) {
      sec::LogError("NxRecoveryFile:Configure Fatal error when re-creating recovery file to truncate it to size %uKB.",
                    initial_kib);
      return ERR_NX_RECOVERY_NO_FILE;
    }
    header_.current_kib = static_cast<u32>(bytes / 1024u);
  } else if (header_.current_kib < initial_kib) {
    rc = ChangePhysicalFileSize(initial_kib);
    if (rc < 0) {
      sec::LogError("NxRecoveryFile:Configure Can not change size of file %sto %uKB.",
                    physical_name_.c_str(), initial_kib);
    }
  }
  int header_rc = Empty(last_number_, true);
  if (header_rc < 0) {
    sec::LogError("NxRecoveryFile:Configure Can not write recovery header.");
    return header_rc;
  }
  return rc;
}

int NxRecoveryFile::GetConfiguration(NxRecoveryConfiguration& configuration) const {
  configuration.initial_kib = header_.initial_kib;
  configuration.maximum_kib = header_.maximum_kib;
  configuration.current_kib = header_.current_kib;
  configuration.directory = redirected_ ? redirected_directory_ : default_directory_;
  configuration.redirected_parent = redirected_ ? ParentOf(redirected_directory_) : ".";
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
  if (capacity < files || kinds == nullptr || cluster_sizes == nullptr) {
    return ERR_NX_ILLEGAL_PARAMETER;
  }
  for (u32 i = 0; i < files; ++i) {
    kinds[i] = header_.kind[i];
    cluster_sizes[i] = header_.cluster_size[i];
  }
  return 0;
}

int NxRecoveryFile::VerifySpaceOnePhase(const std::vector<NxRecoveryFilePart>& files,
                                        int may_grow) {
  if (!IsOpen()) return ERR_NX_ILLEGAL_USE;
  if (files.size() != header_.number_of_files) return ERR_NX_INTERNAL_ERROR;
  u64 changed = 0;
  u64 runs = 0;
  bool grows = false;
  for (const NxRecoveryFilePart& file : files) {
    runs += file.runs.size();
    for (const NxRecoveryRun& run : file.runs) {
      changed += static_cast<u64>(run.length) * file.cluster_size;
    }
    (void)grows;
  }
  if (files.empty() || runs == 0) return RCY_NOTHING_TO_WRITE;
  // Begin record, run lists, data, commit record, a sync mark before the
  // transaction and the end-of-file tag behind it.
  u64 needed = buffer_->Position() + changed + 8 * runs + RcyBeginRecordBytes(header_.number_of_files) +
               8 + RCY_MARK_BYTES + 4;
  u64 current = static_cast<u64>(header_.current_kib) * 1024u;
  if (needed <= current) return 0;
  if (!IsClean() && !may_grow) return ERR_NX_RECOVERY_NO_SPACE;
  int rc = EnlargeFile(needed);
  if (rc < 0) return rc;
  return needed <= static_cast<u64>(header_.current_kib) * 1024u ? 0 : ERR_NX_RECOVERY_NO_SPACE;
}

int NxRecoveryFile::EnlargeFile(u64 needed_bytes) {
  u64 need_kib = (needed_bytes + 1023) / 1024;
  if (header_.maximum_kib != 0 && need_kib > header_.maximum_kib) return ERR_NX_RECOVERY_NO_SPACE;
  u64 kib = need_kib + 4;
  u64 step = IsClean() ? 64 : 128;
  kib = std::max<u64>(kib, header_.current_kib + step);
  if (header_.maximum_kib != 0) kib = std::min<u64>(kib, header_.maximum_kib);
  if (kib > 0xFFFFFFFFu) return ERR_NX_RECOVERY_NO_SPACE;
  int rc = ChangePhysicalFileSize(static_cast<u32>(kib));
  // The header names the new size only once the size is on disk.
  int header_rc = WriteHeaderInPlace();
  if (rc < 0) return rc;
  return header_rc < 0 ? header_rc : 0;
}

int NxRecoveryFile::OnePhaseTransaction(u32 number, const std::vector<NxRecoveryFilePart>& files,
                                        int save_point) {
  if (!IsOpen() || read_only_) return ERR_NX_ILLEGAL_USE;
  if (sync_error_ < 0) return sync_error_;
  if (number == 0 || (number <= last_number_ && number != 1)) return ERR_NX_ILLEGAL_USE;
  if (files.size() != header_.number_of_files) return ERR_NX_INTERNAL_ERROR;
  const u32 previous_number = last_number_;
  last_number_ = number;
  if (save_point) save_point_ = std::make_unique<NxRecoveryPageBuffer>(*buffer_);
  int rc = 0;
  if (mark_pending_) {
    // Everything before this point is synced: say so, so that replay can
    // tell damage there from a torn tail of unsynced records.
    rc = buffer_->WriteNumberedRecord(RCY_TAG_CONSISTENCY_POINT, synced_number_);
  }
  if (rc == 0) rc = buffer_->WriteOnePhaseTransaction(number, files);
  if (rc == 0) {
    mark_pending_ = false;
    if (logging_hook_) logging_hook_();
    rc = buffer_->WriteEndOfFile();
  }
  if (rc < 0 && save_point_) {
    *buffer_ = *save_point_;
    last_number_ = previous_number;
  }
  save_point_.reset();
  return rc;
}

int NxRecoveryFile::ConsistencyPoint(u32 number, int clean) {
  if (!IsOpen() || read_only_) return ERR_NX_ILLEGAL_USE;
  return Empty(number, clean != 0);
}

int NxRecoveryFile::DbVersionUpdate(const NxDateTime& new_stamp) {
  if (!IsOpen() || !IsClean()) return ERR_NX_ILLEGAL_USE;
  int rc = buffer_->WriteIncreasingStamp(header_.modification, new_stamp);
  if (rc == 0) rc = buffer_->WriteEndOfFile();
  if (rc < 0) return rc;
  header_.modification = new_stamp;
  return WriteHeaderInPlace();
}

void NxRecoveryFile::SetModificationStamp(const NxDateTime& stamp) { header_.modification = stamp; }

int NxRecoveryFile::Scan(NxRecoveryFileHandler& handler) {
  if (!IsOpen()) return ERR_NX_ILLEGAL_USE;
  i32 high = 0;
  i64 low = vioXFilesize(handle_, &high);
  if (low < 0) return ERR_NX_RECOVERY_INVALID_FILE;
  u64 size = (static_cast<u64>(static_cast<u32>(high)) << 32) | static_cast<u32>(low);
  return RcyScan([this](u64 position, u8* bytes, u32 length) {
                   return ReadAt(position, bytes, length);
                 },
                 RCY_HEADER_BYTES, size, header_, handler);
}

int NxRecoveryFile::SeekBegin() { return IsOpen() ? 0 : ERR_NX_ILLEGAL_USE; }

int NxRecoveryFile::Flush() {
  if (!IsOpen()) return ERR_NX_ILLEGAL_USE;
  if (sync_error_ < 0) return sync_error_;
  int rc = vioSyncBuf(handle_);
  if (rc < 0) {
    // What reached the disk is unknown now: refuse further writes.
    sync_error_ = rc;
    sec::LogError("SEC: sync of recovery file %s failed (%d)", physical_name_.c_str(), rc);
    return rc;
  }
  synced_number_ = last_number_;
  if (!IsClean()) mark_pending_ = true;
  return 0;
}

int NxRecoveryFile::Close() {
  if (!IsOpen()) return 0;
  int rc = vioClose(handle_);
  handle_ = VIO_NILREF;
  return rc;
}

int NxRecoveryFile::Delete(int remove_directories) {
  (void)Close();
  int first = 0;
  int rc = bksdelet(physical_name_.c_str());
  if (rc < 0) first = bksaccess(physical_name_.c_str(), 0) != 0 ? ERR_NX_RECOVERY_NO_FILE
                                                                 : ERR_NX_RECOVERY_NO_ACCESS;
  if (rc == 0) {
    (void)bksSyncDirectoryOf(physical_name_.c_str());
    if (redirected_) (void)bksrmdir(redirected_directory_.c_str());
  }
  if (redirected_ && (rc == 0 || remove_directories)) {
    int link_rc = DeleteAndSync(link_name_);
    if (link_rc < 0 && first == 0) first = link_rc;
    if (link_rc == 0 || remove_directories) (void)bksrmdir(default_directory_.c_str());
  }
  if (remove_directories) (void)bksrmdir(default_directory_.c_str());
  return first;
}

int NxRecoveryFile::Copy(const char* directory) {
  if (directory == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  if (IsOpen() && !read_only_) {
    int rc = Flush();
    if (rc < 0) return rc;
  }
  (void)Close();
  int rc = MakeDirectories(directory);
  if (rc < 0) return ERR_NX_RECOVERY_NO_ACCESS;
  std::string target = std::string(directory) + "/" + file_name_;
  rc = bkscopy(physical_name_.c_str(), target.c_str());
  if (rc != 0) {
    (void)bksdelet(target.c_str());
    return ERR_NX_RECOVERY_NO_ACCESS;
  }
  return 0;
}

int NxRecoveryFile::Convert() {
  if (!IsOpen() || !IsClean()) return ERR_NX_ILLEGAL_USE;
  header_.version = RCY_VERSION_6104;
  return Empty(last_number_, true);
}

bool NxRecoveryFile::IsAlmostFull() const {
  u64 position_kib = buffer_->Position() / 1024u;
  return static_cast<double>(header_.current_kib) < 1.25 * static_cast<double>(position_kib);
}

bool NxRecoveryFile::IsClean() const { return buffer_->Position() <= EmptyPosition(); }
