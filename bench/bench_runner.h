// What every benchmark program shares: its options ("--name value" pairs
// over a table of targets), the folder its files go to, and the runner that
// times the rows of a workload table and hands each row's figures to the
// program's printer.
#ifndef NX_BENCH_BENCH_RUNNER_H_
#define NX_BENCH_BENCH_RUNNER_H_

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <system_error>

#include "bench/process_io.h"

namespace bench {

// The first failure of a workload, in words for its row: the failed call
// and its code. Fail answers the code (-1 for a non-negative one) so that
// a workload can return it at once.
struct Failure {
  std::string error;
  int Fail(const char* what, int rc) {
    error = std::string(what) + " failed: " + std::to_string(rc);
    return rc < 0 ? rc : -1;
  }
};

// One option: its flag and where its value goes.
struct Arg {
  enum Kind { kCount, kNumber, kText };
  const char* flag;
  Kind kind;
  void* target;  // unsigned (kCount), int (kNumber) or std::string (kText)
};

inline Arg Count(const char* flag, unsigned* target) { return {flag, Arg::kCount, target}; }
inline Arg Number(const char* flag, int* target) { return {flag, Arg::kNumber, target}; }
inline Arg Text(const char* flag, std::string* target) { return {flag, Arg::kText, target}; }

// Reads "--flag value" pairs into the table's targets; false for a flag the
// table does not know or one without its value.
inline bool ParseArgs(int argc, char** argv, std::initializer_list<Arg> args) {
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) return false;
    const char* value = argv[++i];
    const Arg* found = nullptr;
    for (const Arg& a : args) {
      if (flag == a.flag) found = &a;
    }
    if (found == nullptr) return false;
    switch (found->kind) {
      case Arg::kCount:
        *static_cast<unsigned*>(found->target) = static_cast<unsigned>(std::strtoul(value, nullptr, 10));
        break;
      case Arg::kNumber:
        *static_cast<int*>(found->target) = std::atoi(value);
        break;
      case Arg::kText:
        *static_cast<std::string*>(found->target) = value;
        break;
    }
  }
  return true;
}

// The folder of a run: the one given (made when missing, kept), or a fresh
// one below TMPDIR that goes when the folder object does.
class Folder {
 public:
  Folder() = default;
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  ~Folder() {
    if (own_) {
      std::error_code ignored;  // a leftover temporary folder is no failure of the run
      std::filesystem::remove_all(path_, ignored);
    }
  }

  // False, with the reason on stderr under the program's name, when the
  // folder can be neither made nor found.
  bool Make(const std::string& given, const char* program) {
    if (given.empty()) {
      const char* tmp = std::getenv("TMPDIR");
      std::string pattern =
          std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/" + program + ".XXXXXX";
      if (mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        return false;
      }
      path_ = pattern;
      own_ = true;
      return true;
    }
    std::error_code failure;
    path_ = std::filesystem::absolute(given, failure).string();
    if (!failure) std::filesystem::create_directories(path_, failure);
    if (failure) {
      std::fprintf(stderr, "%s: cannot make the folder %s: %s\n", program, given.c_str(), failure.message().c_str());
      return false;
    }
    return true;
  }

  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  bool own_ = false;
};

// A row of a workload table: its name and the function that runs it on the
// program's context, filling the program's result.
template <class Context, class Result>
struct Workload {
  const char* name;
  int (*run)(Context&, Result&);
};

// Runs the rows in order, each on what the ones before it left, and calls
// print(name, result, seconds, bytes) for each: its wall time and the bytes
// the process wrote meanwhile. Stops at the first failing row (its result)
// and after the row named `only` (empty: all rows).
template <class Context, class Result, size_t N, class Print>
int RunWorkloads(Context& context, const Workload<Context, Result> (&rows)[N], const std::string& only,
                 Print print) {
  for (const auto& row : rows) {
    Result result;
    const unsigned long long bytes = BytesWritten();
    const auto start = std::chrono::steady_clock::now();
    const int rc = row.run(context, result);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (rc < 0) return rc;
    print(row.name, result, seconds, BytesWritten() - bytes);
    std::fflush(stdout);
    if (only == row.name) break;
  }
  return 0;
}

// Operations per second, 0 for a row too short to time.
inline double PerSecond(double operations, double seconds) { return seconds > 0 ? operations / seconds : 0; }

}  // namespace bench

#endif  // NX_BENCH_BENCH_RUNNER_H_
