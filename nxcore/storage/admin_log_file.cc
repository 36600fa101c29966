/*
 * Reads the log path from the configuration and opens it as a C stream; an unset key gives an
 * empty path, and that gives null.
 */
#include "nxcore/storage/admin_log_file.h"

#include <fcntl.h>
#include <unistd.h>

#include "inc/tools/nxhooks.h"

namespace nx_storage {

std::string ConfiguredAdminLogFile() {
  char path[1024] = {};
  const char* global[] = {nullptr};
  if (NxConfigGetText("adminLogFile", path, static_cast<int>(sizeof path), global) < 0) return "";
  return path;
}

std::FILE* CreateAdminLogFile(const std::string& path) {
  if (path.empty()) return nullptr;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  // On success the stream owns fd, and fclose closes both.
  std::FILE* file = ::fdopen(fd, "w");
  if (file == nullptr) (void)::close(fd);  // nothing was written to it
  return file;
}

}  // namespace nx_storage
