// The configuration's file doors over the storage library's file layer,
// and its console and log.
#include "nxcore/inc/config_platform.h"

#include <cstdio>

#include <sys/stat.h>

#include "inc/internal/nxbks.h"
#include "inc/internal/nxosfiles.h"
#include "inc/nxerror.h"
#include "inc/tools/bkspath.h"
#include "inc/tools/nxsyslog.h"
#include "inc/nxsmpio.h"
#include "inc/nxsynch.h"
#include "inc/tools/nxconsole.h"

namespace nxcfgio {

namespace {

// Open modes: a reader keeps writers out, a writer everybody.
constexpr u32 kReadMode = MODE_READ | mode_denywr | MODE_SEQUENTIAL_SCAN;
constexpr u32 kWriteMode = MODE_WRITE | mode_denyrw | MODE_SEQUENTIAL_SCAN;
constexpr u32 kCreateMode = kWriteMode | MODE_CREATE;
// bksaccess: may the file be read.
constexpr int kAccessRead = 4;

u32 Low(u64 position) { return static_cast<u32>(position); }
i32 High(u64 position) { return static_cast<i32>(position >> 32); }

}  // namespace

int Open(const char* name, bool forWrite, i64& handle) {
  int error = 0;
  NxFileHandle h = bksopen(name, forWrite ? kWriteMode : kReadMode, error);
  if (h == NX_NO_FILE_HANDLE && forWrite) h = bksopen(name, kCreateMode, error);
  if (h == NX_NO_FILE_HANDLE) return error < 0 ? error : BsErr(nullptr);
  handle = h;
  return 0;
}

int Close(i64 handle) { return bksclose(handle); }

int Read(i64 handle, u64 position, void* data, u32 n, u32& got) {
  i32 high = High(position);
  int r = bksXread(handle, Low(position), &high, data, n);
  if (r < 0) {
    got = 0;
    return BsErr(nullptr);
  }
  got = static_cast<u32>(r);
  return 0;
}

int Write(i64 handle, u64 position, const void* data, u32 n) {
  i32 high = High(position);
  int r = bksXwrite(handle, Low(position), &high, data, n);
  if (r < 0) return BsErr(nullptr);
  return static_cast<u32>(r) == n ? 0 : ERR_NX_CFG_CANT_OPEN;
}

int Truncate(i64 handle, u64 length) {
  return bksTruncate(handle, Low(length), static_cast<u32>(High(length)));
}

int Sync(i64 handle) { return bksSyncBuf(handle); }

int ModificationTime(i64 handle, u64& time) {
  long seconds = 0;
  int rc = bksModificationTime(handle, seconds);
  if (rc < 0) return rc;
  time = static_cast<u64>(seconds);
  return 0;
}

int ModificationTimeOf(const char* name, u64& time) {
  struct stat info = {};
  if (bksFileTable()->Stat(name, &info) < 0) return BsErr(nullptr);
  time = static_cast<u64>(info.st_mtime);
  return 0;
}

bool CanRead(const char* name) { return bksaccess(name, kAccessRead) == 0; }

bool IsDirectory(const char* name) { return bksisdir(name); }

int AbsolutePath(const char* name, std::string& out) {
  char buffer[NX_MAX_PATH];
  std::string copy(name);
  if (bksabspath(copy.data(), buffer, sizeof buffer) == nullptr) return ERR_NX_CFG_NOT_FOUND;
  out = buffer;
  return 0;
}

int Rename(const char* from, const char* to) {
  int rc = bksrename(from, to);
  if (rc < 0) return rc;
  // The directory entry must reach the disk too, else a crash may bring
  // back the old file.
  std::string dir(to);
  size_t slash = dir.find_last_of('/');
  dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : dir.substr(0, slash));
  int error = 0;
  NxFileHandle h = bksopen(dir.c_str(), MODE_READ | mode_denyno, error);
  if (h == NX_NO_FILE_HANDLE) return error < 0 ? error : BsErr(nullptr);
  rc = bksSyncBuf(h);
  int closed = bksclose(h);
  return rc < 0 ? rc : closed;
}

int Remove(const char* name) { return bksdelet(name); }

namespace {
// The configuration writes its console lines only while the threads
// context runs (once it stopped, the holder answers the lasting console
// that keeps late writers safe); the context's detection lock, which it
// clears at the same time, tells whether it runs.
smp_io* RunningConsole() {
  return *NxGetCritSectCritSect() != nullptr ? GetConsole() : nullptr;
}
}  // namespace

bool HasConsole() { return RunningConsole() != nullptr; }

void ConsoleLine(const std::string& text) {
  smp_io* console = RunningConsole();
  if (console != nullptr) *console << text.c_str() << endl;
}

void LogError(const char* format, int error) {
  NxSystemLog()->LogPermanent(NX_SYSLOG_ERROR, format, error);
}

}  // namespace nxcfgio
