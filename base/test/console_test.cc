/*
 * Tests what reaches the outside through the server console, the console holder, the message box
 * and the FILE based stream. Most console tests put a RecordingConsole behind an NxServCons: what
 * is streamed or printed into the wrapper goes on to the implementation only while the wrapper is
 * enabled, and the test compares what was recorded. The enabled state is decided anew when the
 * mode is set or the trace file control succeeds, so the tests change the mode and watch which
 * texts still arrive. The message box tests override the platform step in the same way, to see
 * whether it ran.
 */
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "inc/nxerror.h"
#include "inc/tools/nxconsole.h"
#include "inc/tools/nxmsgbox.h"
#include "inc/tools/nxoutstream.h"
#include "inc/tools/nxservcons.h"

namespace {

// An implementation that records its output and keeps the mode it is given.
class RecordingConsole : public _NxServCons {
 public:
  using _NxServCons::write;
  void write(const char* text, int length) override {
    // The length is recorded but not used for the copy, so the text must be null terminated even
    // when a length is given.
    output += text;
    lengths.push_back(length);
  }
  void write(const NxString& /*text*/) override { output += "<string>"; }
  void flush() override { ++flushes; }
  // Switches to `trace_mode` and answers `trace_result`.
  int controlTraceFile(NxString& /*name*/, u16 /*action*/, int /*option*/) override {
    // The mode changes even when the result is a failure, so a test can tell the wrapper's
    // reaction to the result from its reaction to the mode.
    mode = trace_mode;
    return trace_result;
  }
  u16 GetMode() override { return mode; }
  void SetMode(u16 new_mode) override { mode = new_mode; }

  std::string output;
  std::vector<int> lengths;
  int flushes = 0;
  u16 mode = NxFSC_MODE_CONSOLE;
  u16 trace_mode = 0;
  int trace_result = 0;
};

// The console never reads a name it passes on; a stand-in reference does.
NxString& SomeName() {
  static char storage[16];
  return *reinterpret_cast<NxString*>(storage);
}

TEST(NxServCons, WritesTextsIntsAndLines) {
  RecordingConsole impl;
  NxServCons console(&impl);
  console << "value " << ERR_NX_NO_DATABASE << " " << 0 << endl;
  console.printf("%s=%d", "n", 5);
  EXPECT_EQ(impl.output, "value -2031 0\nn=5");
  // One flush for the whole sequence: the single insertions do not flush on their own.
  EXPECT_EQ(impl.flushes, 1);
  EXPECT_EQ(impl.lengths.front(), -1) << "texts are written with length -1";
  EXPECT_EQ(impl.lengths.back(), 3) << "printf passes the formatted length";
}

TEST(NxServCons, DisabledWhileTheModeHasNoOutputBit) {
  RecordingConsole impl;
  NxServCons console(&impl);
  // Append alone is not an output bit, so the four calls below, the flush included, must stop in
  // the wrapper.
  EXPECT_EQ(console.SetMode(NxFSC_MODE_APPEND), NxFSC_MODE_APPEND);
  console << "dropped" << 1;
  console.printf("dropped");
  console.terminateLine();
  console.flush();
  EXPECT_EQ(impl.output, "");
  EXPECT_EQ(impl.flushes, 0);

  // Adds the console bit beside the append bit; switching off takes only that bit away again.
  console.switchOutput(1);
  EXPECT_EQ(console.GetMode(), NxFSC_MODE_APPEND | NxFSC_MODE_CONSOLE);
  console << "kept";
  EXPECT_EQ(impl.output, "kept");
  console.switchOutput(0);
  EXPECT_EQ(console.GetMode(), NxFSC_MODE_APPEND);
  console << "dropped";
  EXPECT_EQ(impl.output, "kept");
}

TEST(NxServCons, EveryOutputBitEnables) {
  for (u16 bit : {NxFSC_MODE_FILE, NxFSC_MODE_CONSOLE, NxFSC_MODE_SERVVIEW, NxFSC_MODE_DEBUG_OUT}) {
    RecordingConsole impl;
    NxServCons console(&impl);
    // A new wrapper is enabled, so it is silenced first. The x can then arrive only because the
    // bit under test enabled it again.
    console.SetMode(0);
    console.SetMode(bit);
    console << "x";
    EXPECT_EQ(impl.output, "x") << "mode " << bit;
  }
}

TEST(NxServCons, TraceFileControlReevaluatesTheMode) {
  RecordingConsole impl;
  NxServCons console(&impl);
  // A failing control leaves the console enabled, whatever the mode became.
  impl.trace_mode = NxFSC_MODE_FILE_VIEW;
  impl.trace_result = ERR_NX_ILLEGAL_PARAMETER;
  EXPECT_EQ(console.ControlTraceFile(SomeName(), 1, 0), ERR_NX_ILLEGAL_PARAMETER);
  console << "a";
  // Same mode as before, but a result of 0 makes the wrapper look at it, and the view bit alone
  // gives no output.
  impl.trace_result = 0;
  EXPECT_EQ(console.ControlTraceFile(SomeName(), 1, 0), 0);
  console << "dropped";
  impl.trace_mode = NxFSC_MODE_FILE;
  // A positive result counts as success too, so the file bit enables the output again.
  impl.trace_result = 1;
  EXPECT_EQ(console.ControlTraceFile(SomeName(), 1, 0), 1);
  console << "b";
  EXPECT_EQ(impl.output, "ab");
}

TEST(NxServCons, WithoutImplementationNothingIsWritten) {
  NxServCons console;
  console << "x" << 1 << endl;
  console.printf("x");
  EXPECT_EQ(console.GetMode(), 0);
  EXPECT_EQ(console.SetMode(NxFSC_MODE_APPEND), NxFSC_MODE_APPEND);
  EXPECT_EQ(console.ControlTraceFile(SomeName(), 1, 1), 0);
  RecordingConsole impl;
  // Installing does not read the implementation's mode: the recorder already has the console bit,
  // yet output stays off until the next SetMode.
  EXPECT_EQ(console.setImplementation(&impl), nullptr);
  console << "dropped";  // the given mode had no output bit
  console.SetMode(NxFSC_MODE_CONSOLE);
  console << "kept";
  EXPECT_EQ(impl.output, "kept");
  EXPECT_EQ(console.setImplementation(nullptr), &impl);
}

TEST(NxServCons, LongPrintfIsCutTo1023Characters) {
  RecordingConsole impl;
  NxServCons console(&impl);
  std::string text(2000, 'c');
  console.printf("%s", text.c_str());
  impl.printf("%s", text.c_str());
  // The wrapper's printf and the implementation's own printf each cut their text, which gives two
  // full pieces.
  EXPECT_EQ(impl.output, std::string(2 * NX_SERVCONS_MAX_TEXT, 'c'));
}

TEST(DefaultServerConsole, WritesToStandardError) {
  // Only the abstract parts are filled in; the defaults are under test.
  struct Console : _NxServCons {
    using _NxServCons::write;
    void write(const NxString&) override {}
    int controlTraceFile(NxString&, u16, int) override { return 0; }
  } impl;
  NxServCons console(&impl);
  testing::internal::CaptureStderr();
  // The null text adds nothing, so the number follows the "a" directly.
  console << "a" << static_cast<const char*>(nullptr) << -2031 << endl;
  impl.printf("%s", "");  // nothing to write
  impl.printf("b%d", 2);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "a-2031\nb2");
  // The default mode is 0, and still the new wrapper above has written.
  EXPECT_EQ(impl.GetMode(), 0);
}

TEST(ConsoleHolder, InstallsAndAnswersThePrevious) {
  // The two bytes only provide distinct addresses for the holder to store; no smp_io object exists
  // behind them.
  static char first_storage, second_storage;
  smp_io* first = reinterpret_cast<smp_io*>(&first_storage);
  smp_io* second = reinterpret_cast<smp_io*>(&second_storage);
  smp_io* before = GetConsole();
  EXPECT_EQ(Console(first), before);
  EXPECT_EQ(Console(nullptr), first) << "null only asks";
  EXPECT_EQ(GetConsole(), first);
  EXPECT_EQ(Console(second), first);
  EXPECT_EQ(GetConsole(), second);
  // Null cannot be installed because it only asks, so without an earlier console the second one
  // stays.
  Console(before != nullptr ? before : second);
}

TEST(MessageBox, PlatformBoxAnswersCancelWhateverTheFlags) {
  NxMsg* box = NxMessage();
  for (u32 flags : {0u, 0x10000001u, NX_MSGBOX_FORCE, 0xFFFFFFFFu}) {
    EXPECT_EQ(box->Box("title", flags, "text %d", 1), NX_MSGBOX_CANCEL);
    EXPECT_EQ(box->Box(nullptr, flags, "%s", "x"), NX_MSGBOX_CANCEL);
  }
  // Both settings answer -1, where the general box answers the previous switch value.
  EXPECT_EQ(box->AllowMessageBoxes(1), -1);
  EXPECT_EQ(box->AllowMessageBoxes(0), -1);
}

// The general box: the switch and the forcing flag decide whether the
// platform step runs.
class ShowingBox : public NxMsg {
 public:
  std::string shown;

 protected:
  // Hands the flags back as the answer, so the result shows that this step ran.
  u32 _Box(const char* /*title*/, u32 flags, const char* text) override {
    shown = text;
    return flags;
  }
};

TEST(MessageBox, GeneralBoxShowsOnlyWhenAllowedOrForced) {
  ShowingBox box;
  EXPECT_EQ(box.Box("t", 1, "hidden"), NX_MSGBOX_NOT_SHOWN);
  EXPECT_EQ(box.shown, "");
  EXPECT_EQ(box.Box("t", NX_MSGBOX_FORCE, "forced %d", 1), NX_MSGBOX_FORCE);
  EXPECT_EQ(box.shown, "forced 1");
  // The 5 is stored as 1, which the last call gets back.
  EXPECT_EQ(box.AllowMessageBoxes(5), 0);
  EXPECT_EQ(box.Box("t", 7, "shown"), 7u);
  EXPECT_EQ(box.shown, "shown");
  EXPECT_EQ(box.AllowMessageBoxes(0), 1) << "the switch holds 0 or 1";
}

// Collects what an NxOutStreamFILE writes.
class MemoryStream {
 public:
  MemoryStream() : file_(open_memstream(&data_, &size_)) {}
  // The stream must be closed before the buffer is freed, since closing may still write to it.
  // Freeing the buffer is left to the caller of open_memstream.
  ~MemoryStream() {
    if (file_ != nullptr) std::fclose(file_);
    std::free(data_);
  }
  FILE* file() { return file_; }
  std::string Text() {
    // The pointer and size are only up to date after a flush or close.
    std::fflush(file_);
    return std::string(data_, size_);
  }

 private:
  char* data_ = nullptr;
  size_t size_ = 0;
  // Declared last, because open_memstream fills the two members above, and their initializers
  // would otherwise run afterwards and reset them.
  FILE* file_;
};

TEST(NxOutStreamFILE, FormatsOfEveryValue) {
  MemoryStream memory;
  ASSERT_NE(memory.file(), nullptr);
  NxOutStreamFILE out(memory.file());
  // The smallest 64-bit value is built by a subtraction, as its digits without the sign do not fit
  // a long long.
  out << "t " << -9223372036854775807LL - 1 << " " << 18446744073709551615ULL << " " << -5 << " "
      << static_cast<short>(-7) << " " << 4000000000u << " " << static_cast<unsigned short>(65535)
      << " " << 1.5f << " " << 2.25 << " " << 'c' << endl;
  out << static_cast<const void*>(reinterpret_cast<void*>(0x1234)) << flush;
  EXPECT_EQ(memory.Text(),
            "t -9223372036854775808 18446744073709551615 -5 -7 4000000000 65535 1.500000 "
            "2.250000 c\n0x0x1234");
}

}  // namespace
