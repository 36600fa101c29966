// Message texts of result codes: NxError for every code, NxLoginError for
// the results of a login, and the registry through which an application
// adds texts for its own code range.
#ifndef NX_INC_TOOLS_NXERRORTEXT_H_
#define NX_INC_TOOLS_NXERRORTEXT_H_

#include "inc/nxexport.h"
#include "sys/nxplatform.h"

// The size of the buffer that NxError and NxLoginError use when the caller
// gives none; longer results are cut.
#define NX_ERROR_TEXT_BUFFER 256

// The text of `code` ("ok" for 0, "count" for unlisted codes 1 to 999,
// "unknown error" for other unlisted codes).
// - textOnly non-zero: answers the text itself; `buffer` is not touched.
// - otherwise writes into `buffer` (when null, into a buffer of the calling
//   thread that the next call overwrites) and answers it: with a prefix
//   "<prefix> : <code> -> <text>" ("<prefix> : ok" for 0), without one the
//   text alone ("0" for code 0).
// REQUIRES: a caller's buffer holds the prefix, " : ", the code, " -> "
// and the text (the longest text has 189 characters).
// Thread-safe.
NX_EXPORT const char* NxError(char* buffer, const char* prefix, int code, int textOnly);

// The same for the results of a login: fixed texts for 0, 1, -2301,
// -2307, -2302 and -2017, "Login failed, Error was: <code>" for any other
// code. That text is built in the result buffer (the caller's, or the
// thread's own when null), also when textOnly is set. Thread-safe.
NX_EXPORT const char* NxLoginError(char* buffer, const char* prefix, int code, int textOnly);

// Answers the text of a code of the application's range, or null to let
// the message table answer.
using NxModuleErrorCallback = char* (*)(int code);

// The process-wide registry of one application code range. A code c is
// handed to the callback when lower < c < upper (both bounds excluded).
// Set during start-up, before other threads run, and only read afterwards.
class NX_EXPORT NxModuleErrorCallbackList {
 public:
  static NxModuleErrorCallbackList& GetInstance();

  // With a callback: registers it for (lower, upper); ERR_NX_ILLEGAL_PARAMETER
  // when upper < lower or when a range is registered already (there is
  // room for one). With null: removes the registration when the bounds
  // equal the registered ones, else ERR_NX_ILLEGAL_PARAMETER.
  int SetModuleErrorCallback(NxModuleErrorCallback callback, int upper, int lower);

  // The callback's text for a code inside the range, else null.
  char* GetError(int code) const;

 private:
  NxModuleErrorCallback callback_ = nullptr;
  i32 upper_ = 0;
  i32 lower_ = 0;
};

#endif  // NX_INC_TOOLS_NXERRORTEXT_H_
