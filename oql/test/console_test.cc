// The OQL console: numbers as unsigned bit patterns, printf cut at its
// buffer, strings mapped to the console's code set, a disabled console.
#include <gtest/gtest.h>

#include <string>

#include "inc/nxlngcxt.h"
#include "inc/nxstring.h"
#include "oql/oqlconsole.h"
#include "oql/test/oql_test_util.h"

namespace {

using oqltest::Printer;

TEST(OqlConsole, WritesNumbersAsUnsignedPatterns) {
  Printer p;
  p.console << -1 << " " << 17u << " " << 18446744073709551615ull << " " << -3003;
  EXPECT_EQ(p.capture.out, "4294967295 17 18446744073709551615 4294964293");
}

TEST(OqlConsole, PrintfCutsLongOutputSafely) {
  Printer p;
  const std::string longText(300, 'x');
  p.console.printf("%s|", longText.c_str());
  EXPECT_EQ(p.capture.out, std::string(255, 'x'));
  p.capture.out.clear();
  p.console.printf("%d-%s", 7, "ok");
  EXPECT_EQ(p.capture.out, "7-ok");
}

TEST(OqlConsole, LinesFlushesAndSilence) {
  Printer p;
  p.console << "a";
  endl(p.console);
  EXPECT_EQ(p.capture.out, "a\r\n");
  EXPECT_EQ(p.capture.flushes, 1);
  p.console.enabled = false;
  p.console << "b" << 1;
  endl(p.console);
  EXPECT_EQ(p.capture.out, "a\r\n");
  p.console.enabled = true;
  oqltest::CaptureConsole other;
  EXPECT_EQ(p.console.setImplementation(&other), &p.capture);
  p.console << static_cast<const char*>(nullptr) << "c";
  EXPECT_EQ(other.out, "c");
  p.console.setImplementation(nullptr);
  p.console << "d";
  endl(p.console);
  EXPECT_EQ(other.out, "c");
}

TEST(OqlConsole, MapsStringsToTheConsoleCodeSet) {
  oqltest::StartedKernel kernel;
  ASSERT_GT(kernel.result(), 0);
  ASSERT_EQ(NxLanguageContext::GetConsoleCodeSet(), NxCODESET_ISO8859_1);
  NxString text("gr\xE4" "n");  // ISO 8859-1
  ASSERT_EQ(text.MapToCodeSet(NxCODESET_OS2), 0);
  ASSERT_NE(std::string(text.StrGet()), "gr\xE4n");  // other bytes in the other code set
  Printer p;
  p.console << text;
  EXPECT_EQ(p.capture.out, "gr\xE4n");
  p.capture.out.clear();
  // A string without code set counts as the native code set.
  NxString bare(NxCODESET_NONE, 0);
  bare = "plain";
  p.console << bare;
  EXPECT_EQ(p.capture.out, "plain");
}

}  // namespace
