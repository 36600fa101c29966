// Path helpers: working directory and absolute paths.
#include "inc/tools/bkspath.h"

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int bksIsAbsolutePath(const char* path) { return path != nullptr && path[0] == '/'; }

char* bksgetcwd(char* buffer, unsigned size) {
  if (buffer == nullptr || size == 0) return nullptr;
  return getcwd(buffer, size);
}

// Returns out when the absolute path fits in size, otherwise path itself, with out holding a copy
// of it cut to size.
const char* bksabspath(char* path, char* out, int size) {
  if (path == nullptr || out == nullptr || size <= 0) return path;
  char resolved[PATH_MAX];
  int length = -1;
  if (realpath(path, resolved) != nullptr) {
    length = static_cast<int>(std::strlen(resolved));
  } else if (!bksIsAbsolutePath(path)) {
    // realpath fails for a file that does not exist yet, so the name is joined to the working
    // directory: "new.dat" in /data gives "/data/new.dat". A join that was cut short counts as
    // unresolved.
    char cwd[PATH_MAX];
    if (realpath(".", cwd) != nullptr || getcwd(cwd, sizeof cwd) != nullptr) {
      length = std::snprintf(resolved, sizeof resolved, "%s/%s", cwd, path);
      if (length >= static_cast<int>(sizeof resolved)) length = -1;
    }
  }
  if (length >= 0 && length < size) {
    std::memcpy(out, resolved, static_cast<size_t>(length) + 1);
    return out;
  }
  std::snprintf(out, static_cast<size_t>(size), "%s", path);
  return path;
}
