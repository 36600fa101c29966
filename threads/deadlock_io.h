// The sink of a deadlock report: appends everything to "deadlock.txt" in
// the working directory and forwards it unchanged to the sink it wraps.
#ifndef NX_THREADS_DEADLOCK_IO_H_
#define NX_THREADS_DEADLOCK_IO_H_

#include <cstdio>

#include "inc/nxsmpio.h"

// The report file, in the working directory.
#define NX_DEADLOCK_FILE "deadlock.txt"

class deadlock_io : public _smp_io {
 public:
  // Opens the file and writes its header; on failure tells the previous
  // sink. `previous` is borrowed and must outlive this sink.
  explicit deadlock_io(_smp_io* previous);
  ~deadlock_io() override;  // closes the file
  void writeOutput(const char* text, int length) override;
  void writeOutput(const NxString& text) override;
  void flush() override;

 private:
  _smp_io* previous_;
  FILE* file_;
};

#endif  // NX_THREADS_DEADLOCK_IO_H_
