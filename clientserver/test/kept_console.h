// A server console implementation that keeps every text, for the tests
// of what the database server writes on its console.
#ifndef NX_CLIENTSERVER_TEST_KEPT_CONSOLE_H_
#define NX_CLIENTSERVER_TEST_KEPT_CONSOLE_H_

#include <mutex>
#include <string>

#include "inc/nxstring.h"
#include "inc/tools/nxservcons.h"

namespace nxtest {

class KeptServerConsole : public _NxServCons {
 public:
  KeptServerConsole() { front.setImplementation(this); }
  ~KeptServerConsole() override { front.setImplementation(nullptr); }
  using _NxServCons::write;
  void write(const char* text, int) override {
    std::lock_guard<std::mutex> hold(lock_);
    if (text != nullptr) text_ += text;
  }
  void write(const NxString& text) override { write(text.StrGet(), -1); }
  int controlTraceFile(NxString&, u16, int) override { return 0; }
  void terminateLine() override { write("\n", 1); }
  u16 GetMode() override { return NxFSC_MODE_CONSOLE; }
  std::string Text() {
    std::lock_guard<std::mutex> hold(lock_);
    return text_;
  }
  bool Has(const std::string& piece) { return Text().find(piece) != std::string::npos; }

  NxServCons front;

 private:
  std::mutex lock_;
  std::string text_;
};

}  // namespace nxtest

#endif  // NX_CLIENTSERVER_TEST_KEPT_CONSOLE_H_
