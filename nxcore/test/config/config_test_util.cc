/*
 * Gives tests a throwaway directory, scoped environment variables, a tree printed as lines and a
 * console capture. TempDir, ScopedEnv and ConsoleText set things up in the constructor and clean
 * up in the destructor, so an object must outlive the code that relies on it. Flatten passes one
 * output vector down a recursion over first-child and next-sibling links, so each section's keys
 * come before its subsections.
 */
#include "nxcore/test/config/config_test_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "inc/nxthread.h"
#include "threads/test/capture_console.h"

namespace nxtest {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "nxcfgXXXXXX").string();
  // mkdtemp replaces the trailing X characters in place, so it needs a writable, null-terminated
  // copy.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  path_ = ::mkdtemp(buffer.data());
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::Write(const std::string& name, const std::string& text) const {
  std::string file = path_ + "/" + name;
  std::ofstream out(file, std::ios::binary);
  out << text;
  return file;
}

std::string TempDir::Read(const std::string& name) const {
  std::ifstream in(path_ + "/" + name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  const char* old = std::getenv(name);
  // Tells an unset variable from one set to empty text, so the destructor knows whether to restore
  // or unset.
  hadOld_ = old != nullptr;
  if (hadOld_) old_ = old;
  if (value != nullptr) {
    ::setenv(name, value, 1);
  } else {
    ::unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  if (hadOld_) {
    ::setenv(name_.c_str(), old_.c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

namespace {
void FlattenInto(const NxConfigTreeNode& node, const std::string& path,
                 std::vector<std::string>& out) {
  for (unsigned int i = 0; i < node.GetKeys().GetNum(); ++i) {
    const std::string* key = nullptr;
    const std::string* value = nullptr;
    node.GetKeys().Element(i, key, value);
    out.push_back(path + "|" + *key + "|" + *value);
  }
  for (NxConfigTreeNode* c = node.GetFirstChild(); c != nullptr; c = c->GetNextSibling()) {
    // A top-level section "a" gets no leading backslash because the root's path is empty; its
    // child "b" becomes "a\b".
    std::string child = path.empty() ? c->GetName() : path + "\\" + c->GetName();
    out.push_back("[" + child + "]");
    FlattenInto(*c, child, out);
  }
}
}  // namespace

std::vector<std::string> Flatten(const NxConfigTreeNode& root) {
  std::vector<std::string> out;
  FlattenInto(root, "", out);
  return out;
}

void TouchLater(const std::string& file, int seconds) {
  struct stat st;
  ::stat(file.c_str(), &st);
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  // Counts from the file's own modification time, not from the clock, so repeated calls add up.
  // The access time is written back as it was read.
  times[1].tv_sec += seconds;
  ::utimensat(AT_FDCWD, file.c_str(), times, 0);
}

}  // namespace nxtest

namespace nxtest {

ConsoleText::ConsoleText() {
  ___NxExtendedContext(1);
  capture_ = new CaptureConsole;
}

// Deleting through void* would not run the destructor, hence the cast.
ConsoleText::~ConsoleText() { delete static_cast<CaptureConsole*>(capture_); }

std::string ConsoleText::Text() const { return static_cast<CaptureConsole*>(capture_)->Text(); }

}  // namespace nxtest
