// The server console: the front end NxServCons through which the server
// and its tools write their console output, over a replaceable
// implementation _NxServCons (standard error by default; the server's
// implementation adds the trace file and the server view).
//
// Not thread-safe: one server thread uses a console at a time, under the
// server's own lock.
#ifndef NX_INC_TOOLS_NXSERVCONS_H_
#define NX_INC_TOOLS_NXSERVCONS_H_

#include <atomic>

#include "inc/nxexport.h"
#include "sys/nxplatform.h"

class NxString;
class NxServerCallCtx;

// Mode bits of a server console.
#define NxFSC_MODE_FILE 0x0001
#define NxFSC_MODE_CONSOLE 0x0002
#define NxFSC_MODE_SERVVIEW 0x0004
#define NxFSC_MODE_DEBUG_OUT 0x0010
#define NxFSC_MODE_APPEND 0x0020
#define NxFSC_MODE_CONSOLE_NOT_ALLOWED 0x0040
#define NxFSC_MODE_FILE_STARTED 0x0080
#define NxFSC_MODE_FILE_VIEW 0x0100
// The console writes while its mode has any of these output bits.
#define NxFSC_MODE_OUTPUT \
  (NxFSC_MODE_FILE | NxFSC_MODE_CONSOLE | NxFSC_MODE_SERVVIEW | NxFSC_MODE_DEBUG_OUT)

// The longest text of one printf; longer texts are cut.
#define NX_SERVCONS_MAX_TEXT 1023

// The implementation behind a server console.
class NX_EXPORT _NxServCons {
 public:
  virtual ~_NxServCons();
  // Puts `text` on standard error (nothing for null); `length` is not used.
  virtual void write(const char* text, int length);
  virtual void write(const NxString& text) = 0;
  // Formats at most NX_SERVCONS_MAX_TEXT characters and writes them when
  // at least one resulted.
  virtual void printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Writes "\n".
  virtual void terminateLine();
  virtual void flush();
  virtual void beginCall(NxServerCallCtx& ctx);
  virtual void endCall(NxServerCallCtx& ctx);
  virtual void communicationFailure(NxServerCallCtx& ctx);
  // Controls the trace file `name` with `action` and `option`; a negative
  // result is an error.
  virtual int controlTraceFile(NxString& name, u16 action, int option) = 0;
  // Answers 0.
  virtual u16 GetMode();
  // Does nothing.
  virtual void SetMode(u16 mode);
};

// The front end of a server console. Borrows its implementation, which
// must outlive it (or be replaced first). Output is dropped while no
// implementation is set or the console is disabled.
class NX_EXPORT NxServCons {
 public:
  NxServCons();
  explicit NxServCons(_NxServCons* implementation);

  // Answers the previous implementation.
  _NxServCons* setImplementation(_NxServCons* implementation);

  NxServCons& operator<<(const char* text);
  NxServCons& operator<<(const NxString& text);
  NxServCons& operator<<(int value);
  // Applies a manipulator such as endl.
  NxServCons& operator<<(NxServCons& (*manipulator)(NxServCons&));

  // Formats at most NX_SERVCONS_MAX_TEXT characters (an empty text when
  // formatting fails) and writes them.
  void printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void terminateLine();
  void flush();
  void BeginCall(NxServerCallCtx& ctx);
  void EndCall(NxServerCallCtx& ctx);
  void CommunicationFailure(NxServerCallCtx& ctx);

  // The implementation's mode; 0 without one.
  u16 GetMode();
  // Passes `mode` to the implementation, reads it back and enables the
  // console when that mode has an output bit (without an implementation
  // `mode` itself decides). Answers the mode in force.
  u16 SetMode(u16 mode);
  // SetMode of the current mode with NxFSC_MODE_CONSOLE set or cleared.
  void switchOutput(int on);
  // The implementation's trace-file control (0 without one); a result that
  // is not negative re-evaluates from the new mode whether the console is
  // enabled.
  int ControlTraceFile(NxString& name, u16 action, int option);

 private:
  bool Writes() const { return implementation_ != nullptr && (flags_ & kEnabled) != 0; }

  static constexpr u16 kEnabled = 0x0001;

  _NxServCons* implementation_;  // not owned
  u16 flags_;
};

// terminateLine, then flush.
NX_EXPORT NxServCons& endl(NxServCons& console);

// Whether the server log carries time stamps; read and set by the
// client/server and administration libraries. 0 at start.
NX_EXPORT extern std::atomic<u16> TimeStampInServerLog;

#endif  // NX_INC_TOOLS_NXSERVCONS_H_
