/*
 * Gives tests plain file access through stdio and POSIX calls, plus a forked child that keeps
 * resources held. The child runs its callback, sends one status byte up a pipe, then blocks on a
 * second pipe until Release() writes to it and reaps it.
 */
#include "storage/test/storage_test_util.h"

#include <ftw.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
int RemoveOne(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }
}  // namespace

NxTempDir::NxTempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/nxstorage.XXXXXX";
  // mkdtemp overwrites the X's in place, so it needs the string's own writable buffer.
  char* made = ::mkdtemp(pattern.data());
  path_ = made != nullptr ? made : "";
}

NxTempDir::~NxTempDir() {
  // FTW_DEPTH visits a folder after its contents, because remove() fails on a non-empty one;
  // FTW_PHYS keeps links from being followed out of the tree.
  if (!path_.empty()) ::nftw(path_.c_str(), RemoveOne, 16, FTW_DEPTH | FTW_PHYS);
}

std::string ReadWholeFile(const std::string& path) {
  std::string bytes;
  std::FILE* file = std::fopen(path.c_str(), "rb");
  // A file that can't be opened reads the same as an empty one.
  if (file == nullptr) return bytes;
  char chunk[65536];
  size_t n = 0;
  while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0) bytes.append(chunk, n);
  std::fclose(file);
  return bytes;
}

void WriteWholeFile(const std::string& path, const std::string& bytes) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return;
  std::fwrite(bytes.data(), 1, bytes.size(), file);
  std::fclose(file);
}

bool FileExists(const std::string& path) {
  struct stat info = {};
  return ::stat(path.c_str(), &info) == 0;
}

NxHolderChild::NxHolderChild(const std::function<int()>& hold) {
  int up[2];
  int down[2];
  if (::pipe(up) < 0 || ::pipe(down) < 0) return;
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(up[0]);
    ::close(down[1]);
    unsigned char status = static_cast<unsigned char>(hold());
    if (::write(up[1], &status, 1) != 1) ::_exit(2);
    char go = 0;
    ssize_t n = ::read(down[0], &go, 1);  // until the parent releases us
    (void)n;
    ::_exit(0);
  }
  ::close(up[1]);
  ::close(down[0]);
  to_child_ = down[1];
  unsigned char status = 0;
  // The signed cast restores small negative results: -3 travels as 253 and comes back as -3.
  if (::read(up[0], &status, 1) == 1) status_ = static_cast<signed char>(status);
  ::close(up[0]);
}

int NxHolderChild::Release() {
  if (pid_ <= 0) return -1;
  char go = 1;
  if (::write(to_child_, &go, 1) != 1) {
    // The child is gone already; collect it below.
  }
  ::close(to_child_);
  to_child_ = -1;
  int wstatus = 0;
  ::waitpid(pid_, &wstatus, 0);
  // Clearing the pid makes a second Release() return -1 and keeps the destructor from waiting
  // again.
  pid_ = -1;
  return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
}

NxHolderChild::~NxHolderChild() {
  if (pid_ > 0) Release();
}
