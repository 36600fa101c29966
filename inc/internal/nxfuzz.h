// Helpers of the fuzz targets in the libraries' fuzz/ folders: a scratch
// folder per process for readers that take files, and the writing and
// cutting of inputs. Header only, so that a target needs no library of its
// own. Not thread-safe; a fuzz target runs one input at a time.
#ifndef NX_INC_INTERNAL_NXFUZZ_H_
#define NX_INC_INTERNAL_NXFUZZ_H_

#include <stdlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace nx_fuzz {

using Bytes = std::vector<uint8_t>;

// A folder of this process below the temporary folder, removed at exit.
inline const std::string& ScratchFolder() {
  static const std::string folder = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "nxfuzzXXXXXX").string();
    const char* made = mkdtemp(pattern.data());
    std::string path = made != nullptr ? std::string(made) : std::string("/tmp");
    static const std::string removed = path;
    std::atexit([] {
      std::error_code ignored;
      if (removed != "/tmp") std::filesystem::remove_all(removed, ignored);
    });
    return path;
  }();
  return folder;
}

inline std::string ScratchPath(const std::string& name) { return ScratchFolder() + "/" + name; }

inline bool WriteFile(const std::string& path, const uint8_t* data, size_t size) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool written = size == 0 || std::fwrite(data, 1, size, f) == size;
  return std::fclose(f) == 0 && written;
}

inline bool WriteFile(const std::string& path, const Bytes& bytes) {
  return WriteFile(path, bytes.data(), bytes.size());
}

inline Bytes ReadFile(const std::string& path) {
  Bytes out;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return out;
  uint8_t buffer[4096];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) out.insert(out.end(), buffer, buffer + n);
  std::fclose(f);
  return out;
}

// Writes a seed input `name` into `folder`; 0 or -1.
inline int WriteSeed(const char* folder, const std::string& name, const Bytes& bytes) {
  return WriteFile(std::string(folder) + "/" + name, bytes) ? 0 : -1;
}

// The input cut at every occurrence of `separator` (which is not kept):
// a reader of several files takes one part per file.
inline std::vector<Bytes> Split(const uint8_t* data, size_t size, const std::string& separator) {
  std::vector<Bytes> parts(1);
  for (size_t i = 0; i < size;) {
    if (i + separator.size() <= size &&
        std::equal(separator.begin(), separator.end(), data + i,
                   [](char a, uint8_t b) { return static_cast<uint8_t>(a) == b; })) {
      parts.emplace_back();
      i += separator.size();
    } else {
      parts.back().push_back(data[i++]);
    }
  }
  return parts;
}

// The parts joined by `separator`: the inverse of Split, for seeds.
inline Bytes Join(const std::vector<Bytes>& parts, const std::string& separator) {
  Bytes out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i != 0) out.insert(out.end(), separator.begin(), separator.end());
    out.insert(out.end(), parts[i].begin(), parts[i].end());
  }
  return out;
}

}  // namespace nx_fuzz

#endif  // NX_INC_INTERNAL_NXFUZZ_H_
