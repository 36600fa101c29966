// The system log and its platform sink.
#include "inc/tools/nxsyslog.h"

#include <syslog.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "inc/nxversion.h"

namespace {

// The platform log. openlog keeps the identity pointer, so the sink keeps
// its own copy for as long as the log is open.
class PlatformSink : public NxSysLogSink {
 public:
  int Open(const char* identity) override {
    std::snprintf(identity_, sizeof identity_, "%s", identity);
    openlog(identity_, LOG_PID, LOG_USER);
    return 1;
  }
  void Write(int priority, const char* entry) override { syslog(priority, "%s", entry); }
  void Close() override { closelog(); }

 private:
  char identity_[256] = {};
};

// Never destroyed, like the log itself.
PlatformSink& ThePlatformSink() {
  static PlatformSink* sink = new PlatformSink;
  return *sink;
}

std::atomic<NxSysLogSink*> g_sink{nullptr};
std::atomic<int> g_allow_logging{1};

NxSysLogSink* CurrentSink() {
  NxSysLogSink* sink = g_sink.load(std::memory_order_acquire);
  return sink != nullptr ? sink : &ThePlatformSink();
}

}  // namespace

NxSysLogSink::~NxSysLogSink() = default;

NxSysLogSink* NxSetSysLogSink(NxSysLogSink* sink) {
  NxSysLogSink* previous = g_sink.exchange(sink, std::memory_order_acq_rel);
  return previous != nullptr ? previous : &ThePlatformSink();
}

NxSysLog::~NxSysLog() = default;

int NxSysLog::InitForApplication(const char* /*name*/) { return 0; }

int NxSysLog::AllowLogging(int allow) {
  return g_allow_logging.exchange(allow, std::memory_order_relaxed);
}

void NxSysLog::LogPermanent(int level, const char* format, ...) {
  if (g_allow_logging.load(std::memory_order_relaxed) == 0) return;
  char text[NX_SYSLOG_MAX_TEXT + 1] = {};
  va_list args;
  va_start(args, format);
  int length = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  // A failed format leaves whatever was written; a long one is cut.
  text[NX_SYSLOG_MAX_TEXT] = '\0';
  if (length < 0 || length > NX_SYSLOG_MAX_TEXT) length = static_cast<int>(std::strlen(text));
  _LogPermanent(level, length, text);
}

namespace {
// Guards every instance's `opened`: threads that report at the same time
// open the platform log once.
std::mutex g_open_mutex;
}  // namespace

NxSysLogPosix::~NxSysLogPosix() {
  std::lock_guard<std::mutex> lock(g_open_mutex);
  if (opened) CurrentSink()->Close();
}

int NxSysLogPosix::PriorityOf(int level) {
  switch (level) {
    case NX_SYSLOG_INFO: return LOG_USER | LOG_INFO;
    case NX_SYSLOG_NOTICE: return LOG_USER | LOG_NOTICE;
    case NX_SYSLOG_WARNING: return LOG_USER | LOG_WARNING;
    case NX_SYSLOG_ERROR: return LOG_USER | LOG_ERR;
    default: return LOG_USER | LOG_NOTICE;
  }
}

void NxSysLogPosix::SetApplicationName(const char* name) {
  if (g_allow_logging.load(std::memory_order_relaxed) == 0) return;
  std::lock_guard<std::mutex> lock(g_open_mutex);
  if (opened) return;
  opened = CurrentSink()->Open(name != nullptr ? name : NX_SYSLOG_DEFAULT_IDENTITY) ? 1 : 0;
}

void NxSysLogPosix::_LogPermanent(int level, int length, const char* text) {
  NxSysLogSink* sink = CurrentSink();
  {
    std::lock_guard<std::mutex> lock(g_open_mutex);
    if (!opened) opened = sink->Open(NX_SYSLOG_DEFAULT_IDENTITY) ? 1 : 0;
    if (!opened) return;
  }
  char entry[NX_SYSLOG_MAX_TEXT + 64];
  std::snprintf(entry, sizeof entry, "(Karvelo %d.%d.%d.%d.%d): %.*s\n", NX_VERSION_MAJOR,
                NX_VERSION_MINOR, NX_VERSION_IFC, NX_VERSION_BUILD, NX_VERSION_HOTFIX, length,
                text);
  sink->Write(PriorityOf(level), entry);
}

NxSysLog* NxSystemLog() {
  // Made on first use and never destroyed: libraries may still report
  // from their own exit-time destructors, and the platform closes the log
  // with the process.
  static NxSysLogPosix* log = new NxSysLogPosix;
  return log;
}
