// The type manager's one door to the system log.
#ifndef NX_TYPEMGR_SYSTEM_LOG_H_
#define NX_TYPEMGR_SYSTEM_LOG_H_

namespace nx_typemgr {

// Writes text to the system log at error level.
void LogError(const char* text);

// Writes the assertion report of a refused call at error level and goes
// on: the caller returns its refusal instead of ending the process.
void LogAssertion(const char* expression, const char* file, int line);

}  // namespace nx_typemgr

#endif  // NX_TYPEMGR_SYSTEM_LOG_H_
