// A kernel of the test's own process with the example's dictionary and one
// of its databases open, through a server or locally, for tests that run
// an application's calls in a child process (a process has one kernel,
// and the example's factory table binds to the stamps of the first
// dictionary it opens).
#ifndef NX_CLIENTSERVER_TEST_EXAMPLE_KERNEL_H_
#define NX_CLIENTSERVER_TEST_EXAMPLE_KERNEL_H_

#include <sys/types.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "inc/nxobjid.h"
#include "sys/nxplatform.h"

class NxBase;
class NxClassDict;
class NxRoot;

namespace example {
class Item;
}  // namespace example

namespace nxtest {

// Lines of text handed between a child and the test: written (0, or 1
// when the file could not be written) and read back (none when missing).
int WriteLines(const std::string& file, const std::vector<std::string>& lines);
std::vector<std::string> ReadLines(const std::string& file);

// Binds the example's factory table to an opened dictionary, as a program
// does whose classes were generated for it.
int BindFactories(NxClassDict* dict);

// A new item of `seed` stored in base's current transaction, null when
// the store failed (the failure in rc); the caller forgets it.
example::Item* StoreItem(NxBase* base, u32 seed, int& rc);

// 1 when the object ref reaches in base is the item of `seed`, 0 when it
// is another, or the load's failure.
int HoldsSeed(NxBase* base, const NxRef& ref, u32 seed);

// References handed between a child and the test in a file: written (0,
// or 1 when the file could not be written) and read back (none when
// missing).
int WriteRefs(const std::string& file, const std::vector<NxRef>& refs);
std::vector<NxRef> ReadRefs(const std::string& file);

// Makes the example's dictionary, the database `database` of it and
// `count` items (MakeItemsDatabase) in a child process with the kernel of
// `configFile`: the items' references, handed over through `refsFile`
// (none when the making failed).
std::vector<NxRef> MakeItemsInChild(const std::string& configFile, const std::string& database,
                                    u32 count, const std::string& refsFile);

// The kernel started with `configFile`, the dictionary opened on `server`
// and the database opened there; rc and stage tell the first failure.
// Every call on base() is the application's own.
class ExampleKernel {
 public:
  ExampleKernel(const std::string& configFile, const std::string& server,
                const std::string& dictionary, const std::string& database);
  ~ExampleKernel();
  ExampleKernel(const ExampleKernel&) = delete;
  ExampleKernel& operator=(const ExampleKernel&) = delete;

  void Open(const std::string& server, const std::string& database);
  void Close();
  NxBase* base() const { return base_; }
  NxClassDict* dict() const { return dict_; }

  int rc = 0;
  const char* stage = "the kernel's start";

 private:
  NxRoot* root_ = nullptr;
  NxClassDict* dict_ = nullptr;
  NxBase* base_ = nullptr;
};

// Runs body with an ExampleKernel of these arguments in a child process
// of its own: the child's id. Its exit code is body's answer, or 200 when
// the database did not open (the stage and code on standard error).
pid_t StartClientKernel(const std::string& configFile, const std::string& server,
                        const std::string& dictionary, const std::string& database,
                        const std::function<int(ExampleKernel&)>& body);

}  // namespace nxtest

// In a child's body: exits with the distinct code n when the call fails,
// saying which call and its answer.
#define STEP(n, call)                                                \
  do {                                                               \
    const int stepRc = (call);                                       \
    if (stepRc < 0) {                                                \
      std::fprintf(stderr, "step %d: %s -> %d\n", n, #call, stepRc); \
      return n;                                                      \
    }                                                                \
  } while (0)

#endif  // NX_CLIENTSERVER_TEST_EXAMPLE_KERNEL_H_
