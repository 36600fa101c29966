// A console sink that keeps what is written, installed on the process-wide
// console stream for the lifetime of the object.
#ifndef NX_THREADS_TEST_CAPTURE_CONSOLE_H_
#define NX_THREADS_TEST_CAPTURE_CONSOLE_H_

#include <cstring>
#include <string>

#include "inc/nxsmpio.h"
#include "inc/tools/nxconsole.h"

namespace nxtest {

class CapturingSink : public _smp_io {
 public:
  using _smp_io::writeOutput;
  void writeOutput(const char* text, int length) override {
    if (text != nullptr) text_.append(text, length < 0 ? std::strlen(text) : size_t(length));
  }
  void flush() override {}
  std::string text_;
};

class CaptureConsole {
 public:
  CaptureConsole() : sink_(new CapturingSink), previous_(GetConsole()->SetSink(sink_)) {}
  ~CaptureConsole() { delete GetConsole()->SetSink(previous_); }
  const std::string& Text() const { return sink_->text_; }
  void Clear() { sink_->text_.clear(); }
  CaptureConsole(const CaptureConsole&) = delete;
  CaptureConsole& operator=(const CaptureConsole&) = delete;

 private:
  CapturingSink* sink_;  // owned by the console stream while installed
  _smp_io* previous_;
};

}  // namespace nxtest

#endif  // NX_THREADS_TEST_CAPTURE_CONSOLE_H_
