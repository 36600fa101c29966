// A system-log sink for tests: records what the log opened and wrote.
#ifndef NX_BASE_TEST_SYSLOG_TEST_H_
#define NX_BASE_TEST_SYSLOG_TEST_H_

#include <string>
#include <utility>
#include <vector>

#include "inc/tools/nxsyslog.h"

// Installs itself as the log's sink when built and puts back the one it replaced when destroyed,
// so nested sinks must end in reverse order. In between it keeps what the log opens, writes and
// closes.
class RecordingSink : public NxSysLogSink {
 public:
  RecordingSink() { previous_ = NxSetSysLogSink(this); }
  ~RecordingSink() override { NxSetSysLogSink(previous_); }

  int Open(const char* identity) override {
    opened.push_back(identity);
    return 1;
  }
  void Write(int priority, const char* entry) override { entries.emplace_back(priority, entry); }
  void Close() override { ++closed; }

  std::vector<std::string> opened;
  std::vector<std::pair<int, std::string>> entries;
  int closed = 0;

 private:
  NxSysLogSink* previous_;
};

#endif  // NX_BASE_TEST_SYSLOG_TEST_H_
