// The output channel of the query language (error reports, debug dumps,
// printed results): NxOqlConsole is a thin front that forwards to a
// replaceable implementation _NxOqlConsole, whose default writes to the
// standard error stream.
//
// A console does not own its implementation. Not thread-safe: a console
// belongs to one query object.
#ifndef NX_OQL_OQLCONSOLE_H_
#define NX_OQL_OQLCONSOLE_H_

#include "inc/nxexport.h"
#include "sys/nxplatform.h"

class NxString;

class NX_EXPORT _NxOqlConsole {
 public:
  _NxOqlConsole() = default;
  // Writes the text unchanged to standard error.
  virtual void write(const char* text);
  // Writes "\r\n".
  virtual void terminateLine();
  virtual void flush();
  virtual ~_NxOqlConsole();
};

class NX_EXPORT NxOqlConsole {
 public:
  // The largest text printf writes, zero byte included; longer output is
  // cut.
  static constexpr int kPrintfBuffer = 256;

  NxOqlConsole() = default;
  explicit NxOqlConsole(_NxOqlConsole* impl) : implementation(impl) {}
  virtual ~NxOqlConsole();

  // Answers the previous implementation.
  _NxOqlConsole* setImplementation(_NxOqlConsole* impl);

  // Without implementation, or while not enabled, nothing is written.
  NxOqlConsole& operator<<(const char* text);
  // Both write the 32-bit pattern as an unsigned decimal (-1 is 4294967295).
  NxOqlConsole& operator<<(int value);
  NxOqlConsole& operator<<(unsigned value);
  NxOqlConsole& operator<<(unsigned long long value);
  NxOqlConsole& printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
  NxOqlConsole& terminateLine();
  NxOqlConsole& flush();

  _NxOqlConsole* implementation = nullptr;  // not owned
  bool enabled = true;

 private:
  bool Active() const { return implementation != nullptr && enabled; }
};

// terminateLine, then flush.
NX_EXPORT NxOqlConsole& endl(NxOqlConsole& console);
// Writes a string in the console's code set: a string without code set
// counts as the native code set and is mapped when that differs.
NX_EXPORT NxOqlConsole& operator<<(NxOqlConsole& console, const NxString& text);

#endif  // NX_OQL_OQLCONSOLE_H_
