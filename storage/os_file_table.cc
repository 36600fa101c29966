// The POSIX operating-system file table.
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "inc/internal/nxosfiles.h"

// Forwards file operations to the POSIX and Linux calls, leaving result and errno as the call set
// them; a few methods add flags, join calls or turn an error into errno. Callers reach a table
// through bksFileTable(), which returns the pointer now installed: the built-in table at first, or
// one that bksSetFileTable() put there. The swap is atomic and hands back the previous pointer, so
// a replacement can be undone. An installed table is not owned here and must outlive its use.
extern char** environ;

NxOsFileTable::~NxOsFileTable() = default;

int NxOsFileTable::Open(const char* path, int flags, mode_t permissions) {
  // Close-on-exec keeps the descriptor out of programs started later, such as the one RunCopy
  // spawns.
  return ::open(path, flags | O_CLOEXEC, permissions);
}

int NxOsFileTable::Close(int fd) { return ::close(fd); }

ssize_t NxOsFileTable::Read(int fd, void* buffer, size_t length) {
  return ::read(fd, buffer, length);
}

ssize_t NxOsFileTable::Write(int fd, const void* buffer, size_t length) {
  return ::write(fd, buffer, length);
}

ssize_t NxOsFileTable::Pread(int fd, void* buffer, size_t length, off_t position) {
  return ::pread(fd, buffer, length, position);
}

ssize_t NxOsFileTable::Pwrite(int fd, const void* buffer, size_t length, off_t position) {
  return ::pwrite(fd, buffer, length, position);
}

off_t NxOsFileTable::Lseek(int fd, off_t offset, int whence) { return ::lseek(fd, offset, whence); }

int NxOsFileTable::Fstat(int fd, struct stat* info) { return ::fstat(fd, info); }

int NxOsFileTable::Stat(const char* path, struct stat* info) { return ::stat(path, info); }

int NxOsFileTable::FileSize(int fd, off_t* size) {
  struct statx info = {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_SIZE, &info) == 0 && (info.stx_mask & STATX_SIZE) != 0) {
    *size = static_cast<off_t>(info.stx_size);
    return 0;
  }
  // Other errors, a bad descriptor for one, are real failures and go to the caller with errno
  // intact.
  if (errno != ENOSYS && errno != EINVAL) return -1;
  // A kernel without statx: the full query.
  struct stat full = {};
  if (::fstat(fd, &full) < 0) return -1;
  *size = full.st_size;
  return 0;
}

int NxOsFileTable::Fsync(int fd) { return ::fsync(fd); }

int NxOsFileTable::Fdatasync(int fd) { return ::fdatasync(fd); }

// Starts the writing but gives no durability: that still takes Fsync or Fdatasync.
int NxOsFileTable::StartWriteback(int fd) {
  // Offset and length 0: the whole file.
  return ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
}

int NxOsFileTable::Ftruncate(int fd, off_t length) { return ::ftruncate(fd, length); }

// The lock belongs to the open file description, so two opens in one process conflict like two
// processes do. The call does not wait: a conflict returns -1 at once. Length 0 reaches to the end
// of the file, however far it grows.
int NxOsFileTable::SetLock(int fd, short type, off_t start, off_t length) {
  struct flock lock = {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = start;
  lock.l_len = length;
  lock.l_pid = 0;  // open file description locks require 0
  return ::fcntl(fd, F_OFD_SETLK, &lock);
}

// The duplicate shares file offset and locks with fd; Reopen gives a description with its own.
int NxOsFileTable::Dup(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); }

int NxOsFileTable::Reopen(int fd, int flags) {
  // The descriptor's entry in /proc names the very file, even one renamed
  // or unlinked since it was opened.
  char link[32];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  return ::open(link, flags | O_CLOEXEC | O_NOCTTY);
}

int NxOsFileTable::Rename(const char* from, const char* to) { return ::rename(from, to); }

int NxOsFileTable::Unlink(const char* path) { return ::unlink(path); }

int NxOsFileTable::Access(const char* path, int mode) { return ::access(path, mode); }

int NxOsFileTable::Mkdir(const char* path, mode_t permissions) { return ::mkdir(path, permissions); }

int NxOsFileTable::Rmdir(const char* path) { return ::rmdir(path); }

int NxOsFileTable::Chdir(const char* path) { return ::chdir(path); }

char* NxOsFileTable::Getcwd(char* buffer, size_t size) { return ::getcwd(buffer, size); }

char* NxOsFileTable::Realpath(const char* path, char* resolved) { return ::realpath(path, resolved); }

// Appends to names without clearing it, and "." and ".." come along with the other entries.
int NxOsFileTable::ListDirectory(const char* path, std::vector<std::string>& names) {
  DIR* dir = ::opendir(path);
  if (dir == nullptr) return -1;
  while (struct dirent* entry = ::readdir(dir)) names.emplace_back(entry->d_name);
  ::closedir(dir);
  return 0;
}

int NxOsFileTable::Statvfs(const char* path, struct statvfs* info) { return ::statvfs(path, info); }

// Returns the exit status of the program, so a failed copy is usually a positive number; -1 with
// errno means it could not be run or waited for.
int NxOsFileTable::RunCopy(const char* from, const char* to) {
  // The paths go to the program as plain arguments behind "--", so no path
  // can be taken for an option and no shell ever sees them.
  char program[] = "cp";
  char end_of_options[] = "--";
  char* argv[] = {program, end_of_options, const_cast<char*>(from), const_cast<char*>(to),
                  nullptr};
  pid_t child = 0;
  int rc = ::posix_spawnp(&child, program, nullptr, nullptr, argv, environ);
  if (rc != 0) {
    // posix_spawnp returns its error instead of setting errno.
    errno = rc;
    return -1;
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    // A signal may interrupt the wait; giving up then would leave the child unreaped.
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child ended by a signal has no exit status to return.
  errno = EIO;
  return -1;
}

namespace {
NxOsFileTable posix_table;
std::atomic<NxOsFileTable*> installed{&posix_table};
}  // namespace

NxOsFileTable* bksFileTable() { return installed.load(std::memory_order_acquire); }

NxOsFileTable* bksSetFileTable(NxOsFileTable* table) {
  return installed.exchange(table != nullptr ? table : &posix_table, std::memory_order_acq_rel);
}
