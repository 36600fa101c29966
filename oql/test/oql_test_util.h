// Helpers of the OQL library's tests: a console that records what it is
// given, a started kernel over a temporary configuration, forked children.
#ifndef NX_OQL_TEST_OQL_TEST_UTIL_H_
#define NX_OQL_TEST_OQL_TEST_UTIL_H_

#include <functional>
#include <string>
#include <vector>

#include "inc/nxroot.h"
#include "oql/oqlconsole.h"
#include "sys/nxplatform.h"

class NxQuery;

namespace oqltest {

// Records the console's output; a line end is written as "\r\n".
class CaptureConsole : public _NxOqlConsole {
 public:
  void write(const char* text) override { out += text; }
  void terminateLine() override { out += "\r\n"; }
  void flush() override { ++flushes; }
  std::string out;
  int flushes = 0;
};

// A console over a capture, for the tests that print.
struct Printer {
  CaptureConsole capture;
  NxOqlConsole console{&capture};
};

// How a test starts the kernel.
struct KernelStart {
  NxTransactionBehavior behaviour = NxTransactionByThread;
  unsigned short useAssociations = 0;
  // The databases are made in the temporary directory.
  bool databasesHere = false;
};

// Starts the kernel with a configuration file of `text` in a temporary
// directory; stops it and removes the directory at the end of the scope.
class StartedKernel {
 public:
  explicit StartedKernel(const std::string& text = "", const KernelStart& how = KernelStart());
  ~StartedKernel();
  StartedKernel(const StartedKernel&) = delete;
  StartedKernel& operator=(const StartedKernel&) = delete;
  int result() const { return result_; }

 private:
  std::string dir_;
  int result_ = 0;
};

// The whole operation queue of a query; empty for none.
std::vector<u8> QueueOf(const NxQuery* q);
// The compare operator of a query's first member condition; 0 when none.
u16 FirstOperator(NxQuery* q);
// A query's operations in order, sub-queries in brackets, members by the
// names given ("?" past them): "and", "or", "not", "true",
// "false", "<member> <operator>", "<member> sort <direction>", "<member>
// count <count> <operator> [...]". Sub-queries deeper than maxDepth are
// cut ("...").
std::string DescribeQuery(NxQuery* q, const std::vector<std::string>& members, int maxDepth = 4);

// Runs body in a forked child; its result, or -1 when the child did not end
// normally.
int InChild(const std::function<int()>& body);

}  // namespace oqltest

#endif  // NX_OQL_TEST_OQL_TEST_UTIL_H_
