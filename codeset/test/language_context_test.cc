// The language context: registry, defaults, context hook and start-up.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "inc/nxcodeset.h"
#include "inc/nxconst.h"
#include "inc/nxlngcxt.h"
#include "inc/tools/nxsyslog.h"

namespace {

// Keeps what reaches the system log.
class RecordingSink : public NxSysLogSink {
 public:
  int Open(const char*) override { return 1; }
  void Write(int priority, const char* entry) override {
    priorities.push_back(priority);
    // Stores a copy of the text, so the test can read it after the logging call has returned.
    entries.emplace_back(entry);
  }
  void Close() override {}

  // Both vectors grow by one in each Write, so the same index in each describes the same report.
  std::vector<int> priorities;
  std::vector<std::string> entries;
};

// Restores the defaults a test changes (the 16-bit default cannot be set
// back, so the test that changes it runs in a child process).
class LanguageContextTest : public ::testing::Test {
 protected:
  // Runs after each test of this fixture, also when an ASSERT has left the test early.
  void TearDown() override {
    // With an 8-bit id this call resets the 8-bit default as well, so that one needs no saved
    // copy.
    NxLanguageContext::SetDefaultCodeSet(savedDefault_);
    NxLanguageContext::SetConsoleCodeSet(savedConsole_);
  }

  // Code set 0 is registered by the first look-up, so it can be restored.
  u8 savedDefault_ = NxLanguageContext::QueryCodeSet(NxCODESET_NONE)
                         ? NxLanguageContext::GetDefaultCodeSet()
                         : NxCODESET_NONE;
  // Initialised after savedDefault_, whose look-up has registered code set 0 by then; otherwise
  // SetConsoleCodeSet would ignore a saved id of 0.
  u8 savedConsole_ = NxLanguageContext::GetConsoleCodeSet();
};

TEST(LanguageContextStart, DefaultsBeforeAnyChange) {
  // Defined first, so that it runs before the tests that change defaults.
  EXPECT_EQ(NxLanguageContext::GetDefaultCodeSet(), NxCODESET_NONE);
  EXPECT_EQ(NxLanguageContext::GetDefault8CodeSet(), NxCODESET_NONE);
  EXPECT_EQ(NxLanguageContext::GetDefault16CodeSet(), NxCODESET_UNICODE);
  EXPECT_EQ(NxLanguageContext::GetDefaultLanguage(), NxLANG_NONE);
  EXPECT_EQ(NxLanguageContext::GetDefaultCmpOp(), NxCMP_IGNOREWILDCARDS);
  // The native set is not the default set: the default starts as None, while the native set is the
  // fallback for unknown ids.
  EXPECT_EQ(NxLanguageContext::GetNativeCodeSet(), NxCODESET_ISO8859_1);
  EXPECT_EQ(NxLanguageContext::GetSystemCodeSet(), NxCODESET_ISO8859_1);
  EXPECT_EQ(NxLanguageContext::OpenBase(), 0);
  EXPECT_EQ(NxLanguageContext::CloseBase(), 0);
}

// Since an unknown id yields the native set rather than null, a non-null result proves little.
// Only the comparison of GetId with the requested id tells a real hit from the fallback.
TEST_F(LanguageContextTest, CodeSetLookups) {
  const u8 installed[] = {1, 2, 4, 5, 6, 7, 8, 9, 10, 12, 13, 14, 15, 16, 17,
                          18, 19, 20, 21, 23, 24, 25, 26, 253};
  for (u8 id : installed) {
    NxCodeSet* cs = NxLanguageContext::QueryCodeSet(id);
    ASSERT_NE(cs, nullptr);
    EXPECT_EQ(cs->GetId(), id);
  }
  // Free ids, and Roman8, which is not installed, give the native code set.
  for (u8 id : {3, 11, 22, 27, 224, 252, 255}) {
    // The cast to int makes the message show a number; a u8 would be printed as a character.
    EXPECT_EQ(NxLanguageContext::QueryCodeSet(id)->GetId(), NxCODESET_ISO8859_1) << int(id);
  }
  // These two are created inside QueryCodeSet itself and must be found under their own ids, not
  // replaced by the native set.
  EXPECT_EQ(NxLanguageContext::QueryCodeSet(NxCODESET_NONE)->GetId(), NxCODESET_NONE);
  EXPECT_EQ(NxLanguageContext::QueryCodeSet(NxCODESET_ORDERING)->GetId(), NxCODESET_ORDERING);
}

TEST_F(LanguageContextTest, LanguageAndScriptLookups) {
  // Unlike code sets, languages have no fallback, so 0 and 15 give null.
  EXPECT_EQ(NxLanguageContext::QueryLanguage(0), nullptr);
  EXPECT_EQ(NxLanguageContext::QueryLanguage(15), nullptr);
  const struct {
    u8 id;
    u16 first;
  } languages[] = {{1, 1}, {2, 1}, {5, 1}, {6, 0}, {9, 0}, {10, 0}, {13, 1}, {14, 0}};
  for (const auto& l : languages) {
    NxLanguage* language = NxLanguageContext::QueryLanguage(l.id);
    ASSERT_NE(language, nullptr);
    EXPECT_EQ(language->id, l.id);
    EXPECT_EQ(language->firstParam, l.first);
    EXPECT_EQ(language->secondParam, 0);
    EXPECT_EQ(language->thirdParam, 0);
    EXPECT_EQ(language->variantSwitch, 0);
  }
  // The built-in scripts exist but are not registered.
  EXPECT_EQ(NxLanguageContext::QueryScript(NxSCRIPT_LATIN), nullptr);
  // With no entry in the registry, the script can only be reached through a code set that uses it.
  const NxScript* latin = NxLanguageContext::QueryCodeSet(NxCODESET_ISO8859_2)->GetScriptObject();
  ASSERT_NE(latin, nullptr);
  // Compares addresses: the script must point to the registered language object itself, not to an
  // equal one.
  EXPECT_EQ(latin->defaultLanguage, NxLanguageContext::QueryLanguage(NxLANG_ENGLISH));
  // Static, because the registry keeps the bare pointer after this test has returned.
  static NxScript custom("Custom", 42, nullptr);
  NxLanguageContext::InstallScript(&custom);
  EXPECT_EQ(NxLanguageContext::QueryScript(42), &custom);
}

TEST_F(LanguageContextTest, SetDefaultCodeSetAcceptsInstalledEightBitIds) {
  NxLanguageContext::SetDefaultCodeSet(NxCODESET_ISO8859_2);
  EXPECT_EQ(NxLanguageContext::GetDefaultCodeSet(), NxCODESET_ISO8859_2);
  EXPECT_EQ(NxLanguageContext::GetDefault8CodeSet(), NxCODESET_ISO8859_2);
  // An 8-bit id must leave the 16-bit default untouched.
  EXPECT_EQ(NxLanguageContext::GetDefault16CodeSet(), NxCODESET_UNICODE);
  // Id 11 has no code set: nothing changes.
  NxLanguageContext::SetDefaultCodeSet(11);
  // QueryCodeSet(11) would return the native set, so a setter that went through it would wrongly
  // accept the id. The earlier ISO8859_2 has to survive.
  EXPECT_EQ(NxLanguageContext::GetDefaultCodeSet(), NxCODESET_ISO8859_2);
  EXPECT_EQ(NxLanguageContext::GetDefault8CodeSet(), NxCODESET_ISO8859_2);
}

TEST_F(LanguageContextTest, SetDefaultCodeSetRefusesUnicodeAndOrderingWithAReport) {
  // Starts from a value that differs from the initial None, so that a refused call can be told
  // from one that resets the default.
  NxLanguageContext::SetDefaultCodeSet(NxCODESET_CP_1252);
  RecordingSink sink;
  NxSysLogSink* previous = NxSetSysLogSink(&sink);
  NxLanguageContext::SetDefaultCodeSet(NxCODESET_UNICODE);
  NxLanguageContext::SetDefaultCodeSet(NxCODESET_ORDERING);
  // The recording sink lives on this stack frame, so the old one goes back before the first
  // ASSERT, which could leave the function early.
  NxSetSysLogSink(previous);
  EXPECT_EQ(NxLanguageContext::GetDefaultCodeSet(), NxCODESET_CP_1252);
  EXPECT_EQ(NxLanguageContext::GetDefault8CodeSet(), NxCODESET_CP_1252);
  EXPECT_EQ(NxLanguageContext::GetDefault16CodeSet(), NxCODESET_UNICODE);
  // One report for each of the two refused ids.
  ASSERT_EQ(sink.entries.size(), 2u);
  EXPECT_EQ(sink.priorities[0], NxSysLogPosix::PriorityOf(NX_SYSLOG_ERROR));
  // Searches instead of comparing the whole entry, so that text the log puts around the message
  // does not matter.
  EXPECT_NE(sink.entries[0].find("Assertion 'SetDefaultCodeSet with NxCODESET_UNICODE or "
                                 "NxCODESET_ORDERING not allowed' failed.\nFile 'nxlngcxt' "
                                 "\nLine 332 \n"),
            std::string::npos)
      << sink.entries[0];
}

// The statement runs in a child process, so neither the registration of id 240 nor the changed
// 16-bit default reaches the other tests. CP_1252 is set first so that the 8-bit default has
// something to lose: choosing 240 must take it back to ISO8859_1. The child reports its verdict
// through the exit code, 0 for success.
TEST(LanguageContextChild, SixteenBitDefaultCodeSet) {
  // An application's own 16-bit code set becomes the 16-bit default.
  EXPECT_EXIT(
      {
        static NxCodeSet wide("Wide", 240, nullptr, nullptr, nullptr, nullptr);
        NxLanguageContext::SetDefaultCodeSet(NxCODESET_CP_1252);
        NxLanguageContext::SetDefaultCodeSet(240);
        const bool ok = NxLanguageContext::GetDefaultCodeSet() == 240 &&
                        NxLanguageContext::GetDefault16CodeSet() == 240 &&
                        NxLanguageContext::GetDefault8CodeSet() == NxCODESET_ISO8859_1 &&
                        NxLanguageContext::QueryCodeSet(240) == &wide;
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(LanguageContextTest, ConsoleCodeSetAndContextHook) {
  NxLanguageContext::SetConsoleCodeSet(NxCODESET_CP_1250);
  EXPECT_EQ(NxLanguageContext::GetConsoleCodeSet(), NxCODESET_CP_1250);
  // ROMAN8 is not installed, so the setter ignores it and CP_1250 stays.
  NxLanguageContext::SetConsoleCodeSet(NxCODESET_ROMAN8);
  EXPECT_EQ(NxLanguageContext::GetConsoleCodeSet(), NxCODESET_CP_1250);
  ___NxI18NContext(0);
  EXPECT_EQ(NxLanguageContext::GetConsoleCodeSet(), NxCODESET_CP_1250);
  // Any flag other than 0 selects ISO8859_1, whatever was set before.
  ___NxI18NContext(1);
  EXPECT_EQ(NxLanguageContext::GetConsoleCodeSet(), NxCODESET_ISO8859_1);
}

TEST_F(LanguageContextTest, DefaultLanguageAndCompareOperationAreStoredUnchecked) {
  // No language 200 is needed: the setter stores the number without consulting the registry, in
  // contrast to SetDefaultCodeSet.
  NxLanguageContext::SetDefaultLanguage(200);
  EXPECT_EQ(NxLanguageContext::GetDefaultLanguage(), 200);
  // TearDown restores only the code sets, so this test puts back the language here and the compare
  // operation at its end.
  NxLanguageContext::SetDefaultLanguage(NxLANG_NONE);
  NxLanguageContext::SetDefaultCmpOp(NxCMP_IGNORECASE | NxCMP_EQ);
  EXPECT_EQ(NxLanguageContext::GetDefaultCmpOp(), NxCMP_IGNORECASE | NxCMP_EQ);
  NxLanguageContext::SetDefaultCmpOp(NxCMP_IGNOREWILDCARDS);
}

TEST_F(LanguageContextTest, SecondInitialisationKeepsTheRegistry) {
  NxCodeSet* latin2 = NxLanguageContext::QueryCodeSet(NxCODESET_ISO8859_2);
  NxLanguage* german = NxLanguageContext::QueryLanguage(NxLANG_GERMAN);
  // Constructing this object requests the start-up once more. A second build would put new objects
  // into the registry, and the pointers saved above would no longer match.
  NxLangContextInit again;
  EXPECT_EQ(NxLanguageContext::QueryCodeSet(NxCODESET_ISO8859_2), latin2);
  // Reads through the pointer too, so the object behind it must still be intact.
  EXPECT_EQ(NxLanguageContext::QueryCodeSet(NxCODESET_ISO8859_2)->GetId(), NxCODESET_ISO8859_2);
  EXPECT_EQ(NxLanguageContext::QueryLanguage(NxLANG_GERMAN), german);
  EXPECT_EQ(NxLanguageContext::QueryCodeSet(NxCODESET_NONE)->GetId(), NxCODESET_NONE);
}

TEST(CompareOperators, BasicAndOptionPartsSplitEveryOperator) {
  // The three values are the pairs of the bits 1, 2 and 4: 5 = 4 + 1, 3 = 2 + 1 and 6 = 4 + 2.
  EXPECT_EQ(NxCMP_GTE, 5);
  EXPECT_EQ(NxCMP_LTE, 3);
  EXPECT_EQ(NxCMP_NEQ, 6);
  EXPECT_EQ(NxCMP_STREQ, 9);
  // The two masks complement each other: 0x800F and 0x7FF0 share no bit and together give 0xFFFF.
  EXPECT_EQ(NxCMP_BASIC, 0x800F);
  EXPECT_EQ(NxCMP_EXTENDED, 0x7FF0);
  EXPECT_EQ(NxCMP_DEFAULT & NxCMP_IGNOREWILDCARDS, NxCMP_IGNOREWILDCARDS);
  // The counter is a u32 because a u16 could never exceed 0xFFFF and the loop would not end. Steps
  // of 0x0111 change several hex digits at once; the last value tested is 0xFFF0.
  for (u32 op = 0; op <= 0xFFFF; op += 0x0111) {
    const u16 basic = static_cast<u16>(op & NxCMP_BASIC);
    const u16 options = static_cast<u16>(op & NxCMP_EXTENDED);
    // Nothing may be lost: the two parts joined give the operator again.
    EXPECT_EQ(basic | options, op);
    EXPECT_EQ(basic & options, 0);
  }
}

}  // namespace
