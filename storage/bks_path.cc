// Paths of the operating-system file layer.
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "inc/internal/nxbks.h"
#include "inc/internal/nxosfiles.h"

namespace {

// Longest part that bkssplitpath writes (the extension one byte less).
constexpr size_t kMaxPart = NX_MAX_PATH - 1;
constexpr size_t kMaxExtension = NX_MAX_PATH - 2;

constexpr int kTmpDigits = 6;
constexpr u32 kTmpCandidates = 0x1000000;  // six hexadecimal digits

// Only the starting point for the next search. Each candidate is checked with Access anyway, so
// relaxed ordering is enough.
std::atomic<u32> tmp_counter{0};

// A null out means the caller does not want this part. The limit leaves out the terminator, so out
// must hold limit + 1 bytes.
void CopyPart(char* out, const char* begin, size_t length, size_t limit) {
  if (out == nullptr) return;
  if (length > limit) length = limit;
  std::memcpy(out, begin, length);
  out[length] = '\0';
}

// Appends text to out (of NX_MAX_PATH bytes), cutting what does not fit.
void Append(std::string& out, const char* text) {
  out += text;
  if (out.size() > kMaxPart) out.resize(kMaxPart);
}

}  // namespace

// The directory keeps its final slash and the extension its dot, so bksmkpath can join the parts
// again: "/a.b/c.tar.gz" gives "/a.b/", "c.tar" and ".gz". A null path gives empty parts.
void bkssplitpath(const char* path, char* drive, char* directory, char* baseName,
                  char* extension) {
  if (drive != nullptr) drive[0] = '\0';  // no drives on this platform
  if (path == nullptr) path = "";
  const char* slash = std::strrchr(path, '/');
  const char* name = slash != nullptr ? slash + 1 : path;
  // Searched from the name on, so that a dot in a directory is not taken for the start of an
  // extension.
  const char* dot = std::strrchr(name, '.');
  const char* end = path + std::strlen(path);
  // A dot that ends the path belongs to the base name.
  if (dot != nullptr && dot + 1 == end) dot = nullptr;
  const char* base_end = dot != nullptr ? dot : end;
  CopyPart(directory, path, static_cast<size_t>(name - path), kMaxPart);
  CopyPart(baseName, name, static_cast<size_t>(base_end - name), kMaxPart);
  CopyPart(extension, base_end, static_cast<size_t>(end - base_end), kMaxExtension);
}

// Builds the path in a string and copies it at the end, so out may be one of the input buffers. It
// must have room for NX_MAX_PATH bytes.
char* bksmkpath(char* out, const char* drive, const char* directory, const char* baseName,
                const char* extension) {
  std::string path;
  if (drive != nullptr && *drive != '\0') {
    Append(path, drive);
    Append(path, ":");
  }
  if (directory != nullptr && *directory != '\0') {
    Append(path, directory);
    if (path.back() != '/') Append(path, "/");
  }
  if (baseName != nullptr) Append(path, baseName);
  if (extension != nullptr && *extension != '\0') {
    if (*extension != '.') Append(path, ".");
    Append(path, extension);
  }
  std::memcpy(out, path.c_str(), path.size() + 1);
  return out;
}

char* bksCalculateBaseFileName(const char* path, char* out) {
  char base[NX_MAX_PATH];
  char extension[NX_MAX_PATH];
  bkssplitpath(path, nullptr, nullptr, base, extension);
  return bksmkpath(out, nullptr, nullptr, base, extension);
}

// Joins the file name of name to the directory of reference: "/a/f.dat" with "/b/g.dat" gives
// "/b/f.dat". A reference without a slash gives the bare file name.
char* bksCalculatePhysicalFileName(const char* name, const char* reference, char* out) {
  char base[NX_MAX_PATH];
  char extension[NX_MAX_PATH];
  char directory[NX_MAX_PATH];
  bkssplitpath(name, nullptr, nullptr, base, extension);
  bkssplitpath(reference, nullptr, directory, nullptr, nullptr);
  return bksmkpath(out, nullptr, directory, base, extension);
}

// Replaces the last six characters of the template, which must all be X, in place. Without a
// template the result is a buffer of the calling thread, which its next such call overwrites.
char* bkstmpname(char* pathTemplate) {
  static thread_local char own_name[3 + kTmpDigits] = "TF";
  char* name = pathTemplate != nullptr ? pathTemplate : own_name;
  char* digits = nullptr;
  if (pathTemplate != nullptr) {
    size_t length = std::strlen(pathTemplate);
    size_t run = 0;
    while (run < length && pathTemplate[length - 1 - run] == 'X') ++run;
    if (run < static_cast<size_t>(kTmpDigits)) return nullptr;  // no room for the digits
    digits = pathTemplate + length - kTmpDigits;
  } else {
    digits = own_name + 2;
  }
  // After candidate ffffff the counter holds 0x1000000; the remainder brings the search back to
  // 000000.
  u32 start = tmp_counter.load(std::memory_order_relaxed) % kTmpCandidates;
  for (u32 step = 0; step < kTmpCandidates; ++step) {
    u32 candidate = (start + step) % kTmpCandidates;
    char text[kTmpDigits + 1];
    std::snprintf(text, sizeof text, "%06x", candidate);
    std::memcpy(digits, text, kTmpDigits);
    if (bksFileTable()->Access(name, F_OK) < 0) {
      tmp_counter.store(candidate + 1, std::memory_order_relaxed);
      return name;
    }
  }
  return nullptr;
}
