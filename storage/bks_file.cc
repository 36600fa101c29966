// Files and directories of the operating-system file layer.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "inc/internal/nxbks.h"
#include "inc/internal/nxosfiles.h"
#include "inc/nxerror.h"
#include "storage/bks_internal.h"
#include "storage/bks_lock.h"
#include "storage/sec_log.h"
#include "storage/sec_settings.h"

namespace {

// The process umask still applies: with 022, a new file ends up as 0644 and a new directory as
// 0755.
constexpr mode_t kNewFilePermissions = 0666;
constexpr mode_t kNewDirectoryPermissions = 0777;
constexpr u32 kGrowChunk = 65536;
constexpr unsigned char kGrowFill = 'X';

NxOsFileTable* Os() { return bksFileTable(); }

// OpenFile returns the descriptor itself as the handle, so narrowing it back to int loses nothing.
int Fd(NxFileHandle handle) { return static_cast<int>(handle); }

// Joins the two halves of a position; a null `high` counts as 0. The upper half passes through u32
// so that its sign cannot spread: low 5 with high 1 gives 4294967301, while both halves with all
// bits set give -1.
i64 Position64(u32 low, const i32* high) {
  u64 upper = high != nullptr ? static_cast<u32>(*high) : 0;
  return static_cast<i64>((upper << 32) | low);
}

// The storage code of a failed call, traced with the path and errno.
int Fail(const char* format, const char* path) {
  // BsErr reads errno, so it has to run before the trace, which could change it. The format must
  // take the path, errno and storage code in that order.
  unsigned raw = 0;
  int code = BsErr(&raw);
  RunTimeDebug(format, path, static_cast<int>(raw), code);
  return code;
}

int OpenFlagsOf(u32 access) {
  switch (access) {
    // No O_CREAT here: a read-write open of a missing file fails unless the caller adds
    // MODE_CREATE, whereas write and append opens create the file themselves.
    case 0:
    case MODE_RW:
      return O_RDWR;
    case MODE_READ:
      return O_RDONLY;
    case MODE_WRITE:
      // The truncation follows the share locks (see bksopen).
      return O_WRONLY | O_CREAT;
    default:  // MODE_APPEND
      return O_WRONLY | O_CREAT | O_APPEND;
  }
}

// Flags of a reopen: the access alone.
int ReopenFlagsOf(u32 access) {
  switch (access) {
    case MODE_READ:
      return O_RDONLY;
    // Without O_CREAT, a file that has vanished since the first open makes the reopen fail instead
    // of coming back empty.
    case MODE_WRITE:
    case MODE_APPEND:
      return O_WRONLY;
    default:
      return O_RDWR;
  }
}

}  // namespace

NxFileEnumerator::~NxFileEnumerator() = default;

// Both checks are needed before the call: bksenumerate builds a string from the pointer, and it
// answers 0 for a directory it cannot list, which looks the same as an empty one.
int NxFileEnumerator::Enumerate(const char* directory) {
  if (directory == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  if (!bksisdir(directory)) return SEC_ERR_NOT_DIRECTORY;
  return bksenumerate(directory, this);
}

namespace {

// Opens a file for bksopen or, with `reopen`, again for a handle that was
// swapped out: a reopen never creates, truncates or appends, whatever the
// access code says, because the file already holds the handle's data.
NxFileHandle OpenFile(const char* path, u32 mode, int& error, bool reopen) {
  error = 0;
  int flags = 0;
  // The create bit is removed in both cases, so the locks and traces below see the mode without
  // it. On a first open, O_EXCL turns an existing file into SEC_ERR_FILE_EXISTS.
  if (mode & MODE_CREATE) {
    mode &= ~MODE_CREATE;
    if (!reopen) flags |= O_CREAT | O_EXCL;
  }
  u32 access = mode & NxACCESS_MASK;
  if (access > NX_MAX_ACCESS_CODE) {
    error = SEC_ERR_INVALID_MODE;
    return NX_NO_FILE_HANDLE;
  }
  flags |= (reopen ? ReopenFlagsOf(access) : OpenFlagsOf(access)) | O_NONBLOCK;
  if (mode & MODE_WRITE_THROUGH) flags |= O_DSYNC;
  bool protect = !sec::DisableFileSharingProtection();
  (void)sec::UseFDataSync();  // both settings are fixed by the first open

  int fd = Os()->Open(path, flags, kNewFilePermissions);
  if (fd < 0) {
    unsigned raw = 0;
    error = BsErr(&raw);
    RunTimeDebug("bksopen(open) '%s' with mode %d failed (%d --> %d)\n", path,
                 static_cast<int>(mode), static_cast<int>(raw), error);
    return NX_NO_FILE_HANDLE;
  }
  if (protect && sec::AcquireLocks(fd, path, mode) < 0) {
    // The error is translated before Close can overwrite errno. A plain Close is enough, because
    // AcquireLocks registers the descriptor only when it succeeds.
    unsigned raw = 0;
    error = BsErr(&raw);
    RunTimeDebug("bksopen(fcntl) '%s' with shmode %d failed (%d --> %d)\n", path,
                 static_cast<int>(mode & NxSHARE_MASK), static_cast<int>(raw), error);
    (void)Os()->Close(fd);
    return NX_NO_FILE_HANDLE;
  }
  // Truncating only once the locks are held: an open that another process
  // locks out must leave that process's file as it is.
  if (!reopen && access == MODE_WRITE && Os()->Ftruncate(fd, 0) < 0) {
    // From here on the descriptor may be registered with share locks, so it has to go through
    // bksclose, which gives them up.
    unsigned raw = 0;
    error = BsErr(&raw);
    RunTimeDebug("bksopen(truncate) '%s' with mode %d failed (%d --> %d)\n", path,
                 static_cast<int>(mode), static_cast<int>(raw), error);
    (void)bksclose(fd);
    return NX_NO_FILE_HANDLE;
  }
  return fd;
}

}  // namespace

NxFileHandle bksopen(const char* path, u32 mode, int& error) {
  return OpenFile(path, mode, error, false);
}

// The share locks are requested again as on a first open, so a reopen can fail when another
// process holds a conflicting lock.
NxFileHandle sec::ReopenFile(const char* path, u32 mode, int& error) {
  return OpenFile(path, mode, error, true);
}

int bksclose(NxFileHandle handle) {
  // The share locks go first, before the number can be reused.
  sec::ReleaseLocksOf(Fd(handle));
  if (Os()->Close(Fd(handle)) < 0) return BsErr(nullptr);
  return 0;
}

int bksXclose(NxFileHandle handle, const char* /*path*/) { return bksclose(handle); }

// Reads at the given position and returns the byte count, which may be less than `length` near the
// end of the file. Failure is a bare -1, not a storage code.
int bksXread(NxFileHandle handle, u32 low, const i32* high, void* buffer, u32 length) {
  ssize_t n = Os()->Pread(Fd(handle), buffer, length, Position64(low, high));
  return n < 0 ? -1 : static_cast<int>(n);
}

// A short write is not retried: the caller must compare the result with `length`.
int bksXwrite(NxFileHandle handle, u32 low, const i32* high, const void* buffer, u32 length) {
  ssize_t n = Os()->Pwrite(Fd(handle), buffer, length, Position64(low, high));
  return n < 0 ? -1 : static_cast<int>(n);
}

i64 bksXpos(NxFileHandle handle, i32 low, i32* high, int origin) {
  // Without `high`, `low` is a signed offset, so -10 with POS_END means ten bytes before the end.
  // With `high`, it is the unsigned lower half of a 64-bit offset.
  i64 offset = high != nullptr ? Position64(static_cast<u32>(low), high) : low;
  int whence = origin == POS_CUR ? SEEK_CUR : origin == POS_END ? SEEK_END : SEEK_SET;
  off_t position = Os()->Lseek(Fd(handle), offset, whence);
  if (position < 0) return -1;
  if (high == nullptr) return position;
  *high = static_cast<i32>(static_cast<u64>(position) >> 32);
  // The lower half is widened as unsigned, so 0xFFFFFFFF stays distinct from the -1 of a failure.
  // Position 4294967301 comes back as 5 with *high set to 1.
  return static_cast<u32>(position);
}

i64 bksXlen(NxFileHandle handle, i32* high) {
  // Asked on every commit: the size alone, so that no time stamp is read.
  off_t size = 0;
  if (Os()->FileSize(Fd(handle), &size) < 0) return -1;
  if (high != nullptr) *high = static_cast<i32>(static_cast<u64>(size) >> 32);
  // Only the lower 32 bits are returned, even when `high` is null; a caller that may meet files of
  // 4 GiB or more has to pass it.
  return static_cast<u32>(size);
}

namespace {

int SyncHandle(NxFileHandle handle, const char* what) {
  // Fdatasync may leave out metadata such as time stamps, but still writes what is needed to read
  // the data back, including a changed size.
  int rc = sec::UseFDataSync() ? Os()->Fdatasync(Fd(handle)) : Os()->Fsync(Fd(handle));
  if (rc == 0) return 0;
  unsigned raw = 0;
  int code = BsErr(&raw);
  // What is on the disk is unknown from here on: always worth a line.
  sec::LogError("SEC: sync of %s failed (%u --> %d)", what, raw, code);
  return code;
}

}  // namespace

int bksSyncBuf(NxFileHandle handle) {
  // The longest text is "handle " plus 20 characters for a 64-bit number, 28 bytes with the
  // terminator.
  char what[32];
  std::snprintf(what, sizeof what, "handle %lld", static_cast<long long>(handle));
  return SyncHandle(handle, what);
}

int bksSyncBufOfFile(NxFileHandle& handle, const char* path, u32 /*mode*/) {
  return SyncHandle(handle, path != nullptr ? path : "");
}

void bksStartWriteback(NxFileHandle handle) {
  // A hint: whatever went wrong, the file's sync writes and reports it.
  (void)Os()->StartWriteback(Fd(handle));
}

int bksTruncate(NxFileHandle handle, u32 low, u32 high) {
  i64 length = static_cast<i64>((static_cast<u64>(high) << 32) | low);
  struct stat info = {};
  if (Os()->Fstat(Fd(handle), &info) < 0) return BsErr(nullptr);
  // Ftruncate would lengthen a shorter file with zeros, so that case is refused; a length equal to
  // the current size passes.
  if (info.st_size < length) return SEC_ERR_TRUNCATE_BEYOND_END;
  if (Os()->Ftruncate(Fd(handle), length) < 0) return BsErr(nullptr);
  return 0;
}

int bksXchsize(NxFileHandle handle, u32 low, const i32* high, int initialise) {
  i64 length = Position64(low, high);
  off_t size = 0;
  if (Os()->FileSize(Fd(handle), &size) < 0) return -1;
  // This function only grows a file. Past this check `length` is at least 1, so `length - 1` below
  // cannot be negative.
  if (size >= length) return SEC_ERR_ALREADY_LONG_ENOUGH;
  const bool fill = initialise == BKS_GROW_WRITTEN ||
                    (initialise == BKS_GROW_WRITTEN_IF_SET && sec::InitializeFile() > 0);
  if (!fill) {
    // One byte at the end gives the file its length.
    const unsigned char zero = 0;
    // Growing from 100 to 1000 bytes writes only offset 999; the gap before it reads as zeros.
    if (Os()->Pwrite(Fd(handle), &zero, 1, length - 1) != 1) return -1;
    return 0;
  }
  std::vector<unsigned char> chunk(kGrowChunk, kGrowFill);
  // Growing from 10 to 100000 bytes writes 65536 bytes at offset 10, then the remaining 34454 at
  // offset 65546. If a write fails or falls short, what was already written stays in the file.
  for (i64 at = size; at < length;) {
    size_t n = static_cast<size_t>(length - at < kGrowChunk ? length - at : kGrowChunk);
    ssize_t written = Os()->Pwrite(Fd(handle), chunk.data(), n, at);
    if (written < 0) return -1;
    if (static_cast<size_t>(written) != n) return SEC_ERR_DISK_FULL;
    at += written;
  }
  return 0;
}

int bksModificationTime(NxFileHandle handle, long& seconds) {
  struct stat info = {};
  if (Os()->Fstat(Fd(handle), &info) < 0) return BsErr(nullptr);
  seconds = static_cast<long>(info.st_mtime);
  return 0;
}

// The changed name is not synced here; bksSyncDirectoryOf does that for a caller who needs it to
// survive a power loss.
int bksrename(const char* from, const char* to) {
  if (Os()->Rename(from, to) < 0) return BsErr(nullptr);
  return 0;
}

int bksdelet(const char* path) {
  if (Os()->Unlink(path) < 0) return Fail("bksdelet(%s) failed (%d --> %d)\n", path);
  return 0;
}

namespace {

// Syncs a file, or with `directory` a directory's entries.
int SyncPath(const char* path, bool directory) {
  int fd = Os()->Open(path, O_RDONLY | (directory ? O_DIRECTORY : 0), 0);
  if (fd < 0) return BsErr(nullptr);
  // The code is taken before Close, which could replace errno.
  int rc = Os()->Fsync(fd) < 0 ? BsErr(nullptr) : 0;
  (void)Os()->Close(fd);  // read-only: nothing left to lose
  if (rc < 0) sec::LogError("SEC: sync of '%s' failed (%d)", path, rc);
  return rc;
}

}  // namespace

int bkscopy(const char* from, const char* to) {
  int status = Os()->RunCopy(from, to);
  if (status < 0) return BsErr(nullptr);
  // A positive status is passed on unchanged, so callers must test for non-zero, not just for
  // negative results.
  if (status != 0) return status;
  // The copy is only done once it would survive a power loss: its bytes
  // and its directory entry.
  int rc = SyncPath(to, false);
  if (rc < 0) return rc;
  return bksSyncDirectoryOf(to);
}

int bksSyncDirectoryOf(const char* path) {
  if (path == nullptr) return SEC_ERR_INVALID_ARGUMENT;
  std::string directory(path);
  size_t slash = directory.rfind('/');
  // "a/b" gives "a", a bare "b" gives ".", and "/b" gives "/", where cutting at the slash would
  // leave an empty path.
  directory = slash == std::string::npos ? "." : slash == 0 ? "/" : directory.substr(0, slash);
  return SyncPath(directory.c_str(), true);
}

int bksaccess(const char* path, int mode) {
  if (Os()->Access(path, mode) < 0) {
    unsigned raw = 0;
    int code = BsErr(&raw);
    RunTimeDebug("bksaccess(%s) with mode %d failed (%d --> %d)\n", path, mode,
                 static_cast<int>(raw), code);
    return code;
  }
  return 0;
}

int bksmkdir(const char* path) {
  if (Os()->Mkdir(path, kNewDirectoryPermissions) < 0) {
    return Fail("bksmkdir(%s) failed (%d --> %d)\n", path);
  }
  return 0;
}

int bksrmdir(const char* path) {
  if (Os()->Rmdir(path) < 0) {
    // POSIX lets rmdir report a non-empty directory as EEXIST, which BsErr would translate to
    // SEC_ERR_FILE_EXISTS.
    if (errno == EEXIST || errno == ENOTEMPTY) return SEC_ERR_DIRECTORY_NOT_EMPTY;
    return Fail("bksrmdir(%s) failed (%d --> %d)\n", path);
  }
  return 0;
}

// The working directory belongs to the whole process, so this changes how relative paths resolve
// in every thread.
int bkschdir(const char* path) {
  if (Os()->Chdir(path) < 0) return Fail("bkschdir(%s) failed (%d --> %d)\n", path);
  RunTimeDebug("bkschdir(%s) --> 0\n", path);
  return 0;
}

BksPathKind bkspathkind(const char* path) {
  struct stat info = {};
  // Any failure of Stat counts as missing, including a path that may not be searched.
  if (path == nullptr || Os()->Stat(path, &info) != 0) return BksPathKind::kMissing;
  return S_ISDIR(info.st_mode) ? BksPathKind::kDirectory : BksPathKind::kOther;
}

bool bksisdir(const char* path) { return bkspathkind(path) == BksPathKind::kDirectory; }

int bksenumerate(const char* directory, NxFileEnumerator* enumerator) {
  std::string path = std::string(directory) + "/.";
  std::vector<std::string> names;
  if (Os()->ListDirectory(path.c_str(), names) < 0) return 0;
  int result = 0;
  // The names were collected beforehand, so a handler may delete files without disturbing the
  // listing. No result stops the loop; the last one is returned, with -1 turned into 0.
  for (const std::string& name : names) result = enumerator->HandleFile(name.c_str());
  return result == -1 ? 0 : result;
}

int bksGetFreeDiskSpace(const char* path, bksFreeDiskSpaceInfo* info) {
  if (info == nullptr) return SEC_ERR_INVALID_ARGUMENT;
  struct statvfs fs = {};
  if (Os()->Statvfs(path, &fs) < 0) {
    return Fail("bksGetFreeDiskSpace '%s' failed (%d --> %d)", path);
  }
  // The cast makes the product 64 bits wide: 4096 * 2000000 is 8192000000, stored as high 1 and
  // low 3897032704. f_bavail is what unprivileged users can get, while f_bfree includes reserved
  // blocks.
  u64 available = static_cast<u64>(fs.f_frsize) * fs.f_bavail;
  u64 total = static_cast<u64>(fs.f_frsize) * fs.f_blocks;
  u64 free_bytes = static_cast<u64>(fs.f_frsize) * fs.f_bfree;
  info->availableLow = static_cast<u32>(available);
  info->availableHigh = static_cast<u32>(available >> 32);
  info->totalLow = static_cast<u32>(total);
  info->totalHigh = static_cast<u32>(total >> 32);
  info->freeLow = static_cast<u32>(free_bytes);
  info->freeHigh = static_cast<u32>(free_bytes >> 32);
  return 0;
}

// The stream keeps ownership of the descriptor, so it must be closed through the stream.
int bksFileHandle(FILE* stream) { return stream != nullptr ? fileno(stream) : -1; }

// No transaction is kept at this level: all three calls succeed at once, and an abort undoes
// nothing.
int bksBeginSystemTransaction() { return 0; }
int bksCommitSystemTransaction() { return 0; }
int bksAbortSystemTransaction() { return 0; }
int bksNeedsFlush() { return 1; }
