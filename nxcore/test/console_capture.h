// A test's capture of the console output.
#ifndef NX_NXCORE_TEST_CONSOLE_CAPTURE_H_
#define NX_NXCORE_TEST_CONSOLE_CAPTURE_H_

#include <string>

#include "inc/nxsmpio.h"
#include "inc/tools/nxconsole.h"
#include "inc/tools/nxhooks.h"

namespace nxtest {

// Captures the console while it lives.
class ConsoleCapture : public _smp_io {
 public:
  ConsoleCapture() {
    if (GetConsole() == nullptr) {
      // Kept for the rest of the process: an installed console stays valid,
      // also for the captures that follow.
      static smp_io* const installed = new smp_io(new _smp_io());
      (void)Console(installed);
    }
    previous_ = GetConsole()->SetSink(this);
  }
  ~ConsoleCapture() override {
    (void)GetConsole()->SetSink(previous_);  // gives this sink back to the test
  }
  using _smp_io::writeOutput;
  void writeOutput(const char* s, int length) override {
    text += length < 0 ? std::string(s) : std::string(s, static_cast<size_t>(length));
  }
  std::string text;

 private:
  _smp_io* previous_ = nullptr;
};

}  // namespace nxtest

#endif  // NX_NXCORE_TEST_CONSOLE_CAPTURE_H_
