/*
 * Checks the text output classes and the debug mask helpers. A sink that records its input stands
 * behind an smp_io stream or a deadlock_io, so that the exact text and the number of flushes can
 * be compared. The deadlock log is written by a child process in a temporary directory, where the
 * parent then reads the file.
 */
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "inc/nxsmpio.h"
#include "threads/deadlock_io.h"
#include "threads/test/test_support.h"

namespace {

// A sink that keeps what it was given.
class CaptureSink : public _smp_io {
 public:
  using _smp_io::writeOutput;
  // A negative length means that the text ends at its NUL; otherwise exactly length bytes are
  // kept.
  void writeOutput(const char* text, int length) override {
    text_.append(text, length < 0 ? std::strlen(text) : static_cast<size_t>(length));
  }
  void flush() override { ++flushes_; }
  std::string text_;
  int flushes_ = 0;
};

TEST(smp_io, FormatsValuesAndManipulators) {
  auto* sink = new CaptureSink;
  smp_io out(sink);
  out << "x" << -5 << 7u << static_cast<short>(-3) << static_cast<unsigned short>(65535) << -9LL
      << 10ULL << 'c' << ARROW << UNKNOWN_ERROR << 1.5 << endl;
  // The values run together: -5, 7, -3, 65535, -9, 10 and c give "-57-365535-910c". ARROW brings
  // its own blanks, and the double gets six decimals.
  EXPECT_EQ(sink->text_, "x-57-365535-910c --> unknown error1.500000\n");
  EXPECT_EQ(sink->flushes_, 1);
  EXPECT_EQ(out.Print("abcdef", 3), 3);
  EXPECT_EQ(sink->text_.substr(sink->text_.size() - 3), "abc");
  sink->text_.clear();
  out << static_cast<const void*>(nullptr);
  EXPECT_EQ(sink->text_, "(nil)");
}

TEST(smp_io, LiveSinksAreCounted) {
  // Other sinks may be alive already, so only the difference counts.
  const int before = _smp_io::LiveSinks();
  {
    smp_io out;
    EXPECT_EQ(_smp_io::LiveSinks(), before + 1);
  }
  EXPECT_EQ(_smp_io::LiveSinks(), before);
}

TEST(deadlock_io, AppendsToTheFileAndForwards) {
  nxtest::TempDir dir;
  const nxtest::ChildResult child = nxtest::RunInChild(dir.path(), [] {
    for (int round = 0; round < 2; ++round) {
      CaptureSink previous;
      {
        deadlock_io report(&previous);
        report.writeOutput("piece one|", -1);
        // Length 9 cuts the text after "piece two".
        report.writeOutput("piece two and more", 9);
        report.flush();
      }
      if (previous.text_ != "piece one|piece two" || previous.flushes_ != 1) _exit(2);
    }
  });
  ASSERT_TRUE(child.ExitedWith(0));
  const std::string text = nxtest::ReadFile(dir.File(NX_DEADLOCK_FILE));
  const std::string header = "******** NIXO deadlock log ********\n";
  ASSERT_EQ(text.rfind(header, 0), 0u);
  // Searching from behind the first header finds the second round's, so the file was not
  // truncated.
  EXPECT_NE(text.find(header, header.size()), std::string::npos);  // appended twice
  EXPECT_NE(text.find("\n******** traces ********\npiece one|piece two"), std::string::npos);
}

TEST(smp_debug, EnableDisableAndEventTypes) {
  smp_debug debug(0x100);
  EXPECT_TRUE(debug.Has(0x100));
  // Disabling hides the mask without losing it: Enable brings 0x100 back.
  debug.Disable();
  EXPECT_EQ(debug.GetMask(), 0u);
  debug.Enable();
  EXPECT_EQ(debug.GetMask(), 0x100u);

  struct Case {
    u32 mask, type, category;
  };
  // The mask 0x24 has two bits set and still gives one type and one category.
  const Case cases[] = {{0x100, 0x600, 1},      {0x800000, 0x900, 8}, {0x10000000, 0xFFFFFFFF, 1},
                        {0x100000, 0x900, 1},   {0x10000, 0x800, 1},  {0x2, 0x400, 2},
                        {0x40, 0x500, 4},       {0, 0xFFFFFFFF, 0},   {0x24, 0x400, 2}};
  for (const Case& c : cases) {
    EXPECT_EQ(NxDebugEventType(c.mask), c.type) << std::hex << c.mask;
    EXPECT_EQ(NxDebugEventCategory(c.mask), c.category) << std::hex << c.mask;
  }
  ASSERT_NE(GetDebugger(), nullptr);
  EXPECT_EQ(Debugger(nullptr), GetDebugger());
}

}  // namespace
