// What the benchmark process itself has written, for the bytes-per-record
// figures of the benchmark programs.
#ifndef NX_BENCH_PROCESS_IO_H_
#define NX_BENCH_PROCESS_IO_H_

#include <fstream>
#include <string>

// Bytes this process has handed to write calls so far (0 where the
// system does not say).
inline unsigned long long BytesWritten() {
  std::ifstream io("/proc/self/io");
  std::string key;
  unsigned long long value = 0;
  while (io >> key >> value) {
    if (key == "wchar:") return value;
  }
  return 0;
}

#endif  // NX_BENCH_PROCESS_IO_H_
