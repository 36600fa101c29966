// The one place where the storage library translates operating-system error
// numbers, and its trace output.
#include <cerrno>
#include <cstdarg>
#include <cstdio>

#include "inc/internal/nxbks.h"
#include "inc/nxerror.h"
#include "storage/sec_log.h"
#include "storage/sec_settings.h"

int BsErr(unsigned* raw) {
  int number = errno;
  if (raw != nullptr) *raw = static_cast<unsigned>(number);
  switch (number) {
    case ENOENT:
      return SEC_ERR_NO_FILE;
    case EIO:
    case EAGAIN:
    case EACCES:
    case ENOLCK:
      return SEC_ERR_ACCESS;
    case ENXIO:
    case ENODEV:
      return SEC_ERR_NO_DEVICE;
    case EBADF:
      return SEC_ERR_BAD_HANDLE;
    case EEXIST:
      return SEC_ERR_FILE_EXISTS;
    case ENOTDIR:
      return SEC_ERR_NOT_DIRECTORY;
    case EINVAL:
      return SEC_ERR_INVALID_ARGUMENT;
    case EMFILE:
      return SEC_ERR_TOO_MANY_FILES;
    case EFBIG:
    case ENOSPC:
    case EDQUOT:
      return SEC_ERR_DISK_FULL;
    case ESPIPE:
      return SEC_ERR_END_OF_FILE;
    case ENOTEMPTY:
      return SEC_ERR_DIRECTORY_NOT_EMPTY;
    case 0:
      // A failure without an error number (a short transfer, for one) must
      // not come back negated as 0, which would read as success.
      sec::LogError("SEC: unhandled error 0x%x (%d)", 0u, 0);
      return SEC_ERR_ACCESS;
    default:
      // The code cannot tell the caller what happened: the log must.
      sec::LogError("SEC: unhandled error 0x%x (%d)", static_cast<unsigned>(number), number);
      return -number;
  }
}

void RunTimeDebug(const char* format, ...) {
  if (!sec::TraceAccess()) return;
  char line[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);  // cut to the buffer, terminated
  va_end(args);
  sec::TraceOut(line);
}

int NxLoadDebugger(int) { return ERR_NX_NOT_IMPL; }
