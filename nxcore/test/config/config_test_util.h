// Helpers of the configuration tests: a temporary directory, files in it,
// environment variables restored at the end of a test, and the contents of
// a tree as readable lines.
#ifndef NX_NXCORE_TEST_CONFIG_CONFIG_TEST_UTIL_H_
#define NX_NXCORE_TEST_CONFIG_CONFIG_TEST_UTIL_H_

#include <cstdlib>
#include <string>
#include <vector>

#include "inc/nxconfigtree.h"

namespace nxtest {

// An output stream that collects its text.
class StringStream : public NxOutStreamStub {
 public:
  std::string text;
  using NxOutStreamStub::operator<<;
  NxOutStreamStub& operator<<(const char* t) override { text += t; return *this; }
  NxOutStreamStub& operator<<(long long v) override { return Add(std::to_string(v)); }
  NxOutStreamStub& operator<<(int v) override { return Add(std::to_string(v)); }
  NxOutStreamStub& operator<<(short v) override { return Add(std::to_string(v)); }
  NxOutStreamStub& operator<<(unsigned long long v) override { return Add(std::to_string(v)); }
  NxOutStreamStub& operator<<(unsigned int v) override { return Add(std::to_string(v)); }
  NxOutStreamStub& operator<<(unsigned short v) override { return Add(std::to_string(v)); }
  NxOutStreamStub& operator<<(float v) override { return Add(std::to_string(v)); }
  NxOutStreamStub& operator<<(double v) override { return Add(std::to_string(v)); }
  NxOutStreamStub& operator<<(char v) override { return Add(std::string(1, v)); }
  NxOutStreamStub& operator<<(const void*) override { return Add("pointer"); }
  NxOutStreamStub& endl() override { return Add("\n"); }
  NxOutStreamStub& flush() override { return *this; }

 private:
  NxOutStreamStub& Add(const std::string& t) {
    text += t;
    return *this;
  }
};

class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  // Writes `text` into the file `name` of the directory; returns its path.
  std::string Write(const std::string& name, const std::string& text) const;
  std::string Read(const std::string& name) const;

 private:
  std::string path_;
};

// Sets (or with null unsets) an environment variable for the scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();

 private:
  std::string name_;
  std::string old_;
  bool hadOld_;
};

// The tree as lines: "[section\path]" for each section and
// "section\path|key|value" for each key ("" path for globals), in order.
std::vector<std::string> Flatten(const NxConfigTreeNode& root);

// Starts the threads context, which owns the console stream, and collects
// what is written to the console while it lives.
class ConsoleText {
 public:
  ConsoleText();
  ~ConsoleText();
  std::string Text() const;
  ConsoleText(const ConsoleText&) = delete;
  ConsoleText& operator=(const ConsoleText&) = delete;

 private:
  void* capture_;  // a CaptureConsole
};

// Moves the file's modification time `seconds` into the future.
void TouchLater(const std::string& file, int seconds);

}  // namespace nxtest

#endif  // NX_NXCORE_TEST_CONFIG_CONFIG_TEST_UTIL_H_
