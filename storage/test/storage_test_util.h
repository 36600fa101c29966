// Helpers shared by the storage tests: a temporary folder, whole-file
// reads and writes outside the library, and a forked child that holds
// files open while the parent probes them.
#ifndef NX_STORAGE_TEST_STORAGE_TEST_UTIL_H_
#define NX_STORAGE_TEST_STORAGE_TEST_UTIL_H_

#include <sys/types.h>

#include <functional>
#include <string>

// A fresh folder below TMPDIR, removed with everything in it.
class NxTempDir {
 public:
  NxTempDir();
  ~NxTempDir();
  NxTempDir(const NxTempDir&) = delete;
  NxTempDir& operator=(const NxTempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string ReadWholeFile(const std::string& path);
void WriteWholeFile(const std::string& path, const std::string& bytes);
bool FileExists(const std::string& path);

// A child process that runs `hold` (which opens what it wants and returns
// a status byte), reports that byte, and then waits until the parent
// releases it. No sleeps: pipes carry both steps.
class NxHolderChild {
 public:
  explicit NxHolderChild(const std::function<int()>& hold);
  ~NxHolderChild();
  NxHolderChild(const NxHolderChild&) = delete;
  NxHolderChild& operator=(const NxHolderChild&) = delete;
  // What `hold` returned (-1 when the child died first).
  int status() const { return status_; }
  // Lets the child end and waits for it; its exit code.
  int Release();

 private:
  pid_t pid_ = -1;
  int to_child_ = -1;
  int status_ = -1;
};

#endif  // NX_STORAGE_TEST_STORAGE_TEST_UTIL_H_
