/*
 * Checks how codes become texts, through NxError, NxLoginError, the registry of module callbacks
 * and the message table. NxError tries its sources in a fixed order: the OQL codes have one text
 * of their own, then a registered callback is asked, then the table, and "unknown error" remains
 * when none has an answer. The registry is a single object shared by the tests, so a range that
 * stays registered would change the lookups of later tests. The table and the code names are
 * compared with a golden file in both directions, so an entry missing on either side is noticed.
 */
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "base/message_table.h"
#include "inc/nxerror.h"
#include "inc/tools/nxerrortext.h"

namespace {

// Expected for codes from -3099 to -3001 and for 3002 and 3003; the neighbours -3000 and 3004 do
// not get it.
constexpr const char kOqlText[] =
    "To get the OQL-Errors, use GetOqlErrMsg(...) at one of the OQL-Interface-Classes";

// Application code range used by the registry tests.
constexpr int kUpper = -10000;
// The upper bound is the larger number. Neither bound belongs to the range, so it covers -10099 to
// -10001.
constexpr int kLower = -10100;

// A writable array, because the callback returns a plain char pointer, and static, because the
// text must outlive the call.
char g_app_text[] = "application text";
char* AppText(int /*code*/) { return g_app_text; }
// Covers a range but has no text for any code in it.
char* NoText(int /*code*/) { return nullptr; }

// Registers a callback for the test's lifetime.
class RegisteredRange {
 public:
  RegisteredRange(NxModuleErrorCallback callback, int upper, int lower)
      : upper_(upper), lower_(lower) {
    rc_ = NxModuleErrorCallbackList::GetInstance().SetModuleErrorCallback(callback, upper, lower);
  }
  ~RegisteredRange() {
    // Registering null with the same bounds removes the range. After a refused registration there
    // is nothing to undo, and removing anyway could hit a range that another object registered
    // with these bounds.
    if (rc_ == 0) {
      NxModuleErrorCallbackList::GetInstance().SetModuleErrorCallback(nullptr, upper_, lower_);
    }
  }
  int rc() const { return rc_; }

 private:
  int rc_;
  int upper_;
  int lower_;
};

struct ErrorCase {
  const char* prefix;
  int code;
  int text_only;
  const char* expected;
};

TEST(NxError, FormsOfTheResult) {
  // With text_only 0 a prefix gives prefix, code and text, and without a prefix only the text is
  // left. Code 0 differs: it gives "0" alone, and with a prefix the number is dropped. Positive
  // codes are counts up to 999, while 1000 is unknown.
  const ErrorCase cases[] = {
      {nullptr, 0, 1, "ok"},
      {nullptr, 0, 0, "0"},
      {"P", 0, 0, "P : ok"},
      {"P", ERR_NX_NO_DATABASE, 0,
       "P : -2031 -> Unable to find the database files to open the database."},
      {nullptr, ERR_NX_NO_DATABASE, 0, "Unable to find the database files to open the database."},
      {nullptr, ERR_NX_NO_DATABASE, 1, "Unable to find the database files to open the database."},
      {nullptr, 5, 1, "count"},
      {nullptr, 999, 1, "count"},
      {nullptr, 1000, 1, "unknown error"},
      {nullptr, -1, 1, "unknown error"},
      {nullptr, -12001, 1, "unknown error"},
      {"P", -1, 0, "P : -1 -> unknown error"},
      {nullptr, WRN_NX_UNCOMPARABLE, 1, "An object cannot be compared."},
      {nullptr, -3099, 1, kOqlText},
      {nullptr, -3050, 1, kOqlText},
      {nullptr, -3001, 1, kOqlText},
      {nullptr, 3002, 1, kOqlText},
      {nullptr, 3003, 1, kOqlText},
      {nullptr, 3004, 1, "unknown error"},
      {nullptr, -3000, 1, "unknown error"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.code);
    char buffer[512];
    // The filling shows whether the call wrote to the buffer. The last byte ends the string, so
    // reading it stays inside the array.
    std::memset(buffer, 'x', sizeof buffer);
    buffer[sizeof buffer - 1] = '\0';
    const char* result = NxError(buffer, c.prefix, c.code, c.text_only);
    EXPECT_STREQ(result, c.expected);
    if (c.text_only) {
      EXPECT_NE(result, buffer);
      EXPECT_EQ(buffer[0], 'x') << "textOnly must leave the buffer alone";
    } else {
      EXPECT_EQ(result, buffer);
    }
    // Without a buffer, the same result comes from the thread's own.
    EXPECT_STREQ(NxError(nullptr, c.prefix, c.code, c.text_only), c.expected);
  }
}

TEST(NxError, OwnBufferCutsLongResultsTo255Characters) {
  std::string prefix(400, 'p');
  const char* result = NxError(nullptr, prefix.c_str(), ERR_NX_NO_DATABASE, 0);
  // One byte of the buffer is needed for the terminator. The prefix of 400 characters fills all
  // the rest, so neither code nor text appears.
  EXPECT_EQ(std::strlen(result), static_cast<size_t>(NX_ERROR_TEXT_BUFFER - 1));
  EXPECT_EQ(std::string(result), prefix.substr(0, NX_ERROR_TEXT_BUFFER - 1));
}

TEST(NxError, EachThreadHasItsOwnBuffer) {
  // Keeps the pointer and not a copy: with a shared buffer the other thread's call would change
  // the text checked after the join.
  const char* mine = NxError(nullptr, "main", ERR_NX_NO_DATABASE, 0);
  std::string other;
  // Copied into a string within the thread, because the thread's buffer does not outlive it.
  std::thread t([&other] { other = NxError(nullptr, "other", ERR_NX_ILLEGAL_PARAMETER, 0); });
  t.join();
  EXPECT_STREQ(mine, "main : -2031 -> Unable to find the database files to open the database.");
  EXPECT_EQ(other,
            "other : -2002 -> One of the parameters passed to this function is not valid.");
}

TEST(ModuleErrorCallback, CodesStrictlyInsideTheBoundsGoToTheCallback) {
  RegisteredRange range(AppText, kUpper, kLower);
  ASSERT_EQ(range.rc(), 0);
  EXPECT_STREQ(NxError(nullptr, nullptr, -10050, 1), "application text");
  // -10099 and -10001 are the outermost codes that still reach the callback.
  EXPECT_STREQ(NxError(nullptr, nullptr, kLower + 1, 1), "application text");
  EXPECT_STREQ(NxError(nullptr, nullptr, kUpper - 1, 1), "application text");
  EXPECT_STREQ(NxError(nullptr, nullptr, kUpper, 1), "unknown error");
  EXPECT_STREQ(NxError(nullptr, nullptr, kLower, 1), "unknown error");
  EXPECT_STREQ(NxError(nullptr, "App", -10050, 0), "App : -10050 -> application text");
  // Asks the registry directly, which shows that it leaves out the bound itself and not NxError.
  EXPECT_EQ(NxModuleErrorCallbackList::GetInstance().GetError(kUpper), nullptr);
}

TEST(ModuleErrorCallback, OqlCodesKeepTheirTextInsideARegisteredRange) {
  // Wide enough to hold the OQL codes as well as table codes. The OQL text comes before the
  // callback, and the callback before the table.
  RegisteredRange range(AppText, 4000, -4000);
  ASSERT_EQ(range.rc(), 0);
  EXPECT_STREQ(NxError(nullptr, nullptr, -3050, 1), kOqlText);
  EXPECT_STREQ(NxError(nullptr, nullptr, 3002, 1), kOqlText);
  EXPECT_STREQ(NxError(nullptr, nullptr, ERR_NX_NO_DATABASE, 1), "application text");
}

TEST(ModuleErrorCallback, NullAnswerFallsThroughToTheTable) {
  // The range includes -2031, which has a table entry, and -2500, which has none, so the null
  // answer leads once to the table text and once to the fallback.
  RegisteredRange range(NoText, -2000, -3000);
  ASSERT_EQ(range.rc(), 0);
  EXPECT_STREQ(NxError(nullptr, nullptr, ERR_NX_NO_DATABASE, 1),
               "Unable to find the database files to open the database.");
  EXPECT_STREQ(NxError(nullptr, nullptr, -2500, 1), "unknown error");
}

TEST(ModuleErrorCallback, RegistrationErrors) {
  NxModuleErrorCallbackList& registry = NxModuleErrorCallbackList::GetInstance();
  EXPECT_EQ(registry.GetError(0), nullptr) << "nothing registered: bounds 0 and 0";
  // The bounds are swapped: -10100 as the upper one lies below -10000.
  EXPECT_EQ(registry.SetModuleErrorCallback(AppText, kLower, kUpper), ERR_NX_ILLEGAL_PARAMETER)
      << "upper below lower";

  RegisteredRange range(AppText, kUpper, kLower);
  ASSERT_EQ(range.rc(), 0);
  // Removal needs both bounds to match exactly. One that is off by 1 is refused and leaves the
  // registration in place.
  EXPECT_EQ(registry.SetModuleErrorCallback(nullptr, kUpper, kLower - 1), ERR_NX_ILLEGAL_PARAMETER);
  EXPECT_EQ(registry.SetModuleErrorCallback(nullptr, kUpper + 1, kLower), ERR_NX_ILLEGAL_PARAMETER);
  EXPECT_STREQ(registry.GetError(-10050), "application text") << "registration kept";
  // Room for one range: a second one is refused and the first stays.
  EXPECT_EQ(registry.SetModuleErrorCallback(NoText, -20000, -20100), ERR_NX_ILLEGAL_PARAMETER);
  EXPECT_EQ(registry.GetError(-20050), nullptr);
  EXPECT_STREQ(registry.GetError(-10050), "application text");
}

TEST(ModuleErrorCallback, RemovalWithTheSameBounds) {
  NxModuleErrorCallbackList& registry = NxModuleErrorCallbackList::GetInstance();
  // Registers without the guard class, since the removal is what is tested here.
  ASSERT_EQ(registry.SetModuleErrorCallback(AppText, kUpper, kLower), 0);
  EXPECT_EQ(registry.SetModuleErrorCallback(nullptr, kUpper, kLower), 0);
  EXPECT_EQ(registry.GetError(-10050), nullptr);
  EXPECT_STREQ(NxError(nullptr, nullptr, -10050, 1), "unknown error");
}

TEST(NxLoginError, FixedTextsAndTheFallback) {
  // 0 and 1 name the two logins here and are not success or a count. Without a prefix the text is
  // the same for both values of text_only. A code without its own text gets the fallback, which
  // already contains the number, so with a prefix it appears twice.
  const ErrorCase cases[] = {
      {nullptr, 0, 1, "Login to Database"},
      {nullptr, 0, 0, "Login to Database"},
      {"P", 0, 0, "P : 0 -> Login to Database"},
      {nullptr, 1, 1, "Login to Dictionary"},
      {nullptr, ERR_NX_WRONG_PASSWORD, 1, "Password is invalid"},
      {nullptr, ERR_NX_USERNAME_NOT_FOUND, 1, "Login name is invalid"},
      {nullptr, ERR_NX_USERNAME_NOT_UNIQUE, 1, "Login name is not unique, please contact Admin"},
      {nullptr, ERR_NX_ALREADY_DELETED, 1, "Login data inconsistent, please contact Admin"},
      {"P", ERR_NX_WRONG_PASSWORD, 0, "P : -2301 -> Password is invalid"},
      {nullptr, ERR_NX_NOT_IMPL, 1, "Login failed, Error was: -2999"},
      {nullptr, ERR_NX_NOT_IMPL, 0, "Login failed, Error was: -2999"},
      {"P", 2, 0, "P : 2 -> Login failed, Error was: 2"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.code);
    char buffer[256] = "untouched";
    EXPECT_STREQ(NxLoginError(buffer, c.prefix, c.code, c.text_only), c.expected);
    EXPECT_STREQ(NxLoginError(nullptr, c.prefix, c.code, c.text_only), c.expected);
  }
  // The fallback text lives in the result buffer, also with textOnly.
  char buffer[256];
  EXPECT_EQ(NxLoginError(buffer, nullptr, ERR_NX_NOT_IMPL, 1), buffer);
}

// One line of the golden file: code, name ("-" for none) and text.
struct GoldenEntry {
  int code;
  std::string name;
  std::string text;
};

// Reads lines of code, tab, name, tab and text, closed by a bar so that blanks at the end of a
// text stay visible. A file that cannot be opened gives an empty list, which the callers notice in
// their comparisons.
std::vector<GoldenEntry> ReadGolden() {
  std::vector<GoldenEntry> entries;
  std::ifstream in(NX_TEST_DATA_DIR "/message_table.golden");
  std::string line;
  while (std::getline(in, line)) {
    size_t tab1 = line.find('\t');
    size_t tab2 = line.find('\t', tab1 + 1);
    // An empty line has no tab, so the test ends before back() is called, which needs at least one
    // character.
    if (tab1 == std::string::npos || tab2 == std::string::npos || line.back() != '|') {
      ADD_FAILURE() << "bad golden line: " << line;
      // The bad line is reported as a failure, but the rest is still read, so one run shows them
      // all.
      continue;
    }
    // The text runs from behind the second tab up to the bar. In a line of 7 characters with tabs
    // at 1 and 3, the name has 3 - 1 - 1 = 1 character and the text 7 - 3 - 2 = 2.
    entries.push_back({std::stoi(line.substr(0, tab1)), line.substr(tab1 + 1, tab2 - tab1 - 1),
                       line.substr(tab2 + 1, line.size() - tab2 - 2)});
  }
  return entries;
}

TEST(MessageTable, EveryEntryMatchesTheGoldenFile) {
  std::vector<GoldenEntry> golden = ReadGolden();
  ASSERT_FALSE(golden.empty());
  std::set<int> codes;
  for (const GoldenEntry& e : golden) {
    codes.insert(e.code);
    const char* text = NxFindMessageText(e.code);
    ASSERT_NE(text, nullptr) << e.code;
    EXPECT_EQ(std::string(text), e.text) << e.code;
    // The same text must come through NxError, which holds only while no callback is registered
    // for the code.
    EXPECT_EQ(std::string(NxError(nullptr, nullptr, e.code, 1)), e.text) << e.code;
  }
  // Nothing in the table that the golden file does not list.
  EXPECT_EQ(kNxMessageTableSize, codes.size());
  // Equal sizes together with every table code being found mean that both hold the same codes. The
  // strictly rising order also rules out a code listed twice.
  for (size_t i = 0; i < kNxMessageTableSize; ++i) {
    EXPECT_TRUE(codes.count(kNxMessageTable[i].code)) << kNxMessageTable[i].code;
    if (i > 0) {
      EXPECT_LT(kNxMessageTable[i - 1].code, kNxMessageTable[i].code);
    }
  }
}

TEST(MessageTable, EveryCodeNameHasTheGoldenValue) {
  // Pairs and not a map, so a name listed with two different values would show up as two elements.
  std::set<std::pair<std::string, int>> golden;
  for (const GoldenEntry& e : ReadGolden()) {
    if (e.name != "-") golden.insert({e.name, e.code});
  }
  // Each line of the included list becomes a pair of the name as text and the value the constant
  // has in the header. Comparing whole sets finds names missing on either side as well as wrong
  // values.
  std::set<std::pair<std::string, int>> header = {
#define NX_ERROR_NAME(name) {#name, name},
#include "base/test/error_names.inc"
#undef NX_ERROR_NAME
  };
  EXPECT_EQ(header, golden);
}

TEST(MessageTable, LongestTextFitsTheDocumentedRoom) {
  size_t longest = 0;
  for (size_t i = 0; i < kNxMessageTableSize; ++i) {
    longest = std::max(longest, std::strlen(kNxMessageTable[i].text));
  }
  // An exact value and not a limit, so a longer text fails here and the documented room gets
  // looked at. The terminator is not counted.
  EXPECT_EQ(longest, 189u);
}

}  // namespace
