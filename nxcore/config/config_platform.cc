// POSIX form of the configuration's file, console and log doors.
#include "nxcore/inc/config_platform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "inc/tools/nxsyslog.h"

namespace nxcfgio {

namespace {
int LastError() { return errno != 0 ? -errno : -EIO; }
}  // namespace

int Open(const char* name, bool forWrite, i64& handle) {
  int fd = forWrite ? ::open(name, O_WRONLY | O_CREAT | O_CLOEXEC, 0644)
                    : ::open(name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return LastError();
  handle = fd;
  return 0;
}

int Close(i64 handle) { return ::close(static_cast<int>(handle)) == 0 ? 0 : LastError(); }

int Read(i64 handle, u64 position, void* data, u32 n, u32& got) {
  got = 0;
  while (got < n) {
    ssize_t r = ::pread(static_cast<int>(handle), static_cast<char*>(data) + got, n - got,
                        static_cast<off_t>(position + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return LastError();
    }
    if (r == 0) break;
    got += static_cast<u32>(r);
  }
  return 0;
}

int Write(i64 handle, u64 position, const void* data, u32 n) {
  u32 done = 0;
  while (done < n) {
    ssize_t r = ::pwrite(static_cast<int>(handle), static_cast<const char*>(data) + done,
                         n - done, static_cast<off_t>(position + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return LastError();
    }
    if (r == 0) return -ENOSPC;
    done += static_cast<u32>(r);
  }
  return 0;
}

int Truncate(i64 handle, u64 length) {
  return ::ftruncate(static_cast<int>(handle), static_cast<off_t>(length)) == 0 ? 0 : LastError();
}

int Sync(i64 handle) { return ::fsync(static_cast<int>(handle)) == 0 ? 0 : LastError(); }

int ModificationTime(i64 handle, u64& time) {
  struct stat st;
  if (::fstat(static_cast<int>(handle), &st) != 0) return LastError();
  time = static_cast<u64>(st.st_mtim.tv_sec) * 1000000000ull + static_cast<u64>(st.st_mtim.tv_nsec);
  return 0;
}

bool CanRead(const char* name) { return ::access(name, R_OK) == 0; }

bool IsDirectory(const char* name) {
  struct stat st;
  return ::stat(name, &st) == 0 && S_ISDIR(st.st_mode);
}

int AbsolutePath(const char* name, std::string& out) {
  char buffer[PATH_MAX];
  if (::realpath(name, buffer) == nullptr) return LastError();
  out = buffer;
  return 0;
}

int Rename(const char* from, const char* to) {
  if (::rename(from, to) != 0) return LastError();
  // The directory entry must reach the disk too, else a crash may bring
  // back the old file.
  std::string dir(to);
  size_t slash = dir.find_last_of('/');
  dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : dir.substr(0, slash));
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return LastError();
  int rc = ::fsync(fd) == 0 ? 0 : LastError();
  ::close(fd);
  return rc;
}

int Remove(const char* name) { return ::unlink(name) == 0 ? 0 : LastError(); }

bool HasConsole() { return true; }

void ConsoleLine(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void LogError(const char* format, int error) {
  NxSystemLog()->LogPermanent(NX_SYSLOG_ERROR, format, error);
}

}  // namespace nxcfgio
