// The system log: the process-wide channel for reports that must outlive
// the process (assertions, deadlocks, out of memory). Entries go to the
// platform log through a replaceable sink, so that tests and machines
// without a log daemon can see them.
//
// Not locked: the platform log serialises single entries. The switch that
// allows logging and the installed sink are process-wide atomics.
#ifndef NX_INC_TOOLS_NXSYSLOG_H_
#define NX_INC_TOOLS_NXSYSLOG_H_

#include "inc/nxexport.h"
#include "sys/nxplatform.h"

// Levels of LogPermanent. Any other level is written as a notice.
#define NX_SYSLOG_INFO 1
#define NX_SYSLOG_NOTICE 2
#define NX_SYSLOG_WARNING 3
#define NX_SYSLOG_ERROR 4

// The longest text of one entry; longer texts are cut.
#define NX_SYSLOG_MAX_TEXT 1023

// The identity of the log when the application names none.
#define NX_SYSLOG_DEFAULT_IDENTITY "Karvelo Runtime System"

// The system log. One process-wide instance, reached through NxSystemLog().
class NX_EXPORT NxSysLog {
 public:
  // Does nothing; answers 0.
  virtual int InitForApplication(const char* name);
  // Sets the process-wide switch (0 stops all logging); answers the
  // previous value. Logging is allowed at start.
  virtual int AllowLogging(int allow);
  // Opens the platform log once, with `name` as its identity (the default
  // identity when null), when logging is allowed. Later calls do nothing.
  virtual void SetApplicationName(const char* name) = 0;
  // Formats the text (at most NX_SYSLOG_MAX_TEXT characters) and writes it
  // at `level` when logging is allowed. Never fails.
  virtual void LogPermanent(int level, const char* format, ...)
      __attribute__((format(printf, 3, 4)));
  virtual ~NxSysLog();

 protected:
  // The platform step: writes `length` characters of `text`.
  virtual void _LogPermanent(int level, int length, const char* text) = 0;
};

// The system log of this platform.
class NX_EXPORT NxSysLogPosix : public NxSysLog {
 public:
  NxSysLogPosix() = default;
  NxSysLogPosix(const NxSysLogPosix&) = delete;
  NxSysLogPosix& operator=(const NxSysLogPosix&) = delete;
  // Closes the platform log when this instance opened it.
  ~NxSysLogPosix() override;

  void SetApplicationName(const char* name) override;

  // The platform priority of a level, the user facility included:
  // 1 -> 14, 2 -> 13, 3 -> 12, 4 -> 11, any other -> 13.
  static int PriorityOf(int level);

 protected:
  // Opens the log with the default identity when it is not open (gives up
  // silently when it cannot), then writes "(Karvelo 12.0.2.229.0): text\n".
  void _LogPermanent(int level, int length, const char* text) override;

 private:
  int opened = 0;  // 1 once the platform log was opened by this instance
};

// The process-wide system log.
NX_EXPORT NxSysLog* NxSystemLog();

// Where the system log's entries go. The default sink is the platform log
// (openlog/syslog/closelog with the user facility and the process id).
class NX_EXPORT NxSysLogSink {
 public:
  virtual ~NxSysLogSink();
  // Opens the log under `identity` (which stays valid until Close);
  // answers non-zero on success.
  virtual int Open(const char* identity) = 0;
  // Writes one complete entry at `priority` (facility included).
  virtual void Write(int priority, const char* entry) = 0;
  virtual void Close() = 0;
};

// Installs `sink` (null: the platform log again) and answers the previous
// one. REQUIRES: the sink stays alive while installed.
NX_EXPORT NxSysLogSink* NxSetSysLogSink(NxSysLogSink* sink);

#endif  // NX_INC_TOOLS_NXSYSLOG_H_
