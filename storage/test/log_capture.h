// Captures what the system log writes while it is alive.
#ifndef NX_STORAGE_TEST_LOG_CAPTURE_H_
#define NX_STORAGE_TEST_LOG_CAPTURE_H_

#include <mutex>
#include <string>
#include <vector>

#include "inc/tools/nxsyslog.h"

// Installs itself as the system log sink when built, keeps a copy of what is written to it, and on
// destruction restores the sink it displaced, so nested captures must end in reverse order. One
// mutex covers the entries, as Count may overlap a Write.
class NxLogCapture : public NxSysLogSink {
 public:
  NxLogCapture() { previous_ = NxSetSysLogSink(this); }
  ~NxLogCapture() override { NxSetSysLogSink(previous_); }
  int Open(const char*) override { return 1; }
  void Write(int, const char* entry) override {
    std::lock_guard<std::mutex> guard(mutex_);
    entries_.emplace_back(entry);
  }
  void Close() override {}
  // How many entries contain `text`.
  int Count(const std::string& text) const {
    std::lock_guard<std::mutex> guard(mutex_);
    int n = 0;
    // An entry holding the text twice still counts once.
    for (const std::string& e : entries_) n += e.find(text) != std::string::npos ? 1 : 0;
    return n;
  }

 private:
  NxSysLogSink* previous_;
  mutable std::mutex mutex_;
  std::vector<std::string> entries_;
};

#endif  // NX_STORAGE_TEST_LOG_CAPTURE_H_
