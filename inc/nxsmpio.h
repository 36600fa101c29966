// The console stream, its output sinks, and the debug switch.
//
// smp_io is the process-wide console stream: it writes through a
// replaceable sink (_smp_io), by default standard error. smp_debug holds
// the debug mask that decides which debug events are produced at all.
// Neither has a lock of its own; the debug masks are atomics read anywhere.
#ifndef NX_INC_NXSMPIO_H_
#define NX_INC_NXSMPIO_H_

#include <atomic>

#include "inc/nxexport.h"
#include "sys/nxplatform.h"

class NxString;

// An output sink. The default writes to standard error, unless the key
// "NIXOConsole" of section "debug" is 0 (read on first use).
class NX_EXPORT _smp_io {
 public:
  _smp_io();
  virtual ~_smp_io();
  // A length of -1 means up to the terminating zero.
  virtual void writeOutput(const char* text, int length);
  virtual void writeOutput(const NxString& text);
  virtual void flush();

  // Number of live sinks in the process.
  static int LiveSinks();

  _smp_io(const _smp_io&) = delete;
  _smp_io& operator=(const _smp_io&) = delete;

 private:
  bool Enabled();
  std::atomic<int> enabled_;
};

// The console stream. Owns its sink.
class NX_EXPORT smp_io {
 public:
  smp_io();  // with the default sink
  explicit smp_io(_smp_io* sink);
  ~smp_io();

  // Replaces the sink and returns the previous one, which the caller then
  // owns.
  _smp_io* SetSink(_smp_io* sink);
  _smp_io* GetSink() const { return sink_; }

  smp_io& operator<<(const char* text);
  smp_io& operator<<(const NxString& text);
  smp_io& operator<<(int value);
  smp_io& operator<<(unsigned int value);
  smp_io& operator<<(short value);
  smp_io& operator<<(unsigned short value);
  smp_io& operator<<(long long value);
  smp_io& operator<<(unsigned long long value);
  smp_io& operator<<(float value);
  smp_io& operator<<(double value);
  smp_io& operator<<(char value);
  smp_io& operator<<(const void* value);
  smp_io& operator<<(smp_io& (*manipulator)(smp_io&)) { return manipulator(*this); }
  int Print(const char* text, int length);
  smp_io& flush();

  smp_io(const smp_io&) = delete;
  smp_io& operator=(const smp_io&) = delete;

 private:
  _smp_io* sink_;  // owned
};

NX_EXPORT smp_io& endl(smp_io& stream);  // "\n" and a flush of the sink
NX_EXPORT smp_io& ARROW(smp_io& stream);
NX_EXPORT smp_io& UNKNOWN_ERROR(smp_io& stream);
NX_EXPORT smp_io& flush(smp_io& stream);

// The debug switch.
class NX_EXPORT smp_debug {
 public:
  explicit smp_debug(u32 initialMask = 0) : mask(initialMask), savedMask(initialMask) {}
  virtual ~smp_debug();
  virtual void Enable();   // current := saved
  virtual void Disable();  // saved := current, current := 0

  u32 GetMask() const { return mask.load(std::memory_order_relaxed); }
  void SetMask(u32 value) {
    mask.store(value, std::memory_order_relaxed);
    savedMask.store(value, std::memory_order_relaxed);
  }
  bool Has(u32 bit) const { return (GetMask() & bit) != 0; }
  // Set once the configuration's "mode" was read.
  std::atomic<bool> configured{false};

 private:
  std::atomic<u32> mask;
  std::atomic<u32> savedMask;
};

// The process-wide debugger, configured from "mode" of section "debug" on
// the first call that finds a configuration. Null while the threads
// context is stopped.
NX_EXPORT smp_debug* GetDebugger();
// With null: GetDebugger(); otherwise installs d and returns the previous.
NX_EXPORT smp_debug* Debugger(smp_debug* d);

// Debug mask bits used by the threads library.
#define NxDEBUG_THREAD_TRAMPOLINE 0x100u
#define NxDEBUG_RW_LOWERING 0x10000u
#define NxDEBUG_THREAD_CANCEL 0x100000u
#define NxDEBUG_THREAD_LIFE 0x800000u

// The type and category of a debug event built from a mask: type 0x400 +
// 0x100 * i for the lowest non-zero 4-bit group i (0 to 6) of the mask,
// 0xFFFFFFFF when all seven are zero; category 1, 2, 4 or 8 after the
// first of 0x11111111, 0x22222222, 0x44444444, 0x88888888 that shares a
// bit with the mask, else 0.
NX_EXPORT u32 NxDebugEventType(u32 mask);
NX_EXPORT u32 NxDebugEventCategory(u32 mask);

#endif  // NX_INC_NXSMPIO_H_
