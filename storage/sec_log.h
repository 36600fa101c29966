// The storage library's two report paths: the system log for failures that
// must always be seen, and the trace device of RunTimeDebug.
#ifndef NX_STORAGE_SEC_LOG_H_
#define NX_STORAGE_SEC_LOG_H_

namespace sec {

// Writes one permanent entry at error level to the system log.
void LogError(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Hands one finished trace line to the message box stand-in and writes it
// to the console stream.
void TraceOut(const char* text);

}  // namespace sec

#endif  // NX_STORAGE_SEC_LOG_H_
