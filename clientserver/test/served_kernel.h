// A started kernel with a database directory, for the tests that speak
// the job layer: the kernel's database fixture cannot share a source with
// the job headers (their begin/end names clash), so it lives behind this
// small class.
#ifndef NX_CLIENTSERVER_TEST_SERVED_KERNEL_H_
#define NX_CLIENTSERVER_TEST_SERVED_KERNEL_H_

#include <memory>
#include <string>

namespace nxtest {

class ServedKernel {
 public:
  // Starts the kernel with the kernel tests' modules and the in-memory
  // index service; its database directory is a fresh temporary one.
  ServedKernel();
  ~ServedKernel();
  ServedKernel(const ServedKernel&) = delete;
  ServedKernel& operator=(const ServedKernel&) = delete;

  // 1 when the kernel started.
  int result() const;
  std::string Path(const std::string& relative) const;
  bool Exists(const std::string& relative) const;
  // Creates a local database of that name in the directory: 0 or the error.
  int Create(const std::string& name);
  // Creates a dictionary file of that name in the directory and a local
  // database of it, then closes the dictionary: 0 or the first error.
  int CreateWithDictionary(const std::string& database, const std::string& dictionary);
  // Opens the dictionary file alone (exclusively) and closes it again: the
  // open's result (a warning when it replayed what a run left).
  int OpenDictionaryExclusively(const std::string& dictionary);

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

}  // namespace nxtest

#endif  // NX_CLIENTSERVER_TEST_SERVED_KERNEL_H_
