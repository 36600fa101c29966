// The rule switches: defaults, the range checks, the configuration's items
// with the printed table, the use trace and the names. The switches belong
// to the process and are initialised once, so every case starts from a
// fresh run of the test program (the thread-safe death-test style).
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <set>
#include <string>

#include "inc/nxconfig.h"
#include "nxcore/inc/nxqrules.h"
#include "nxcore/test/console_capture.h"
#include "nxcore/test/fresh_process.h"

namespace {

using nxtest::InFreshProcess;

// The rules switched off when nothing is configured.
const std::set<short> kOffByDefault = {8, 9, 10, 11, 13, 128, 129, 136, 137};

// 0 when every rule from 1 to 137 is on except `off`; else the first rule
// that differs.
int DiffersFrom(const std::set<short>& off) {
  for (short n = 1; n <= 137; ++n) {
    // An enabled rule answers its own number and a disabled one 0, so comparing with n also
    // catches a rule that answers another rule's number.
    const short want = off.count(n) != 0 ? 0 : n;
    if (Q_Rule_IsEnabled(n) != want) {
      std::fprintf(stderr, "rule %d answers %d\n", n, Q_Rule_IsEnabled(n));
      return n;
    }
  }
  return 0;
}

// Runs body with "controlQueryRules" set to items, as a global key or in
// the section "debug".
int WithRules(const std::string& items, bool inDebug, const std::function<int()>& body) {
  return InFreshProcess([&] {
    NxConfig config;
    const std::string debug[] = {"debug", ""};
    if (config.Set(std::string("controlQueryRules"), items, inDebug ? debug : nullptr) != 0) {
      return 100;
    }
    (void)NxInstallDefaultConfig(&config);
    // The answer is kept so that the default configuration can be removed before config, a local
    // of this lambda, is destroyed.
    const int rc = body();
    (void)NxInstallDefaultConfig(nullptr);
    return rc;
  });
}

TEST(QueryRules, WithoutConfigurationOnlyTheDefaultOffRulesAreOff) {
  // No call of Q_Rule_Init is needed here: the first question finds the defaults already in place.
  EXPECT_EQ(InFreshProcess([] { return DiffersFrom(kOffByDefault); }), 0);
}

TEST(QueryRules, NumbersOutOfRangeAreRefusedAndEnabledRulesAnswerTheirNumber) {
  EXPECT_EQ(InFreshProcess([] {
              // 0 and 138 lie just outside the range 1 to 137. The number returned by each line
              // tells which step failed.
              if (Q_Rule_IsEnabled(0) != 0 || Q_Rule_IsEnabled(138) != 0) return 1;
              if (Q_Rule_IsEnabled(-1) != 0) return 2;
              if (Q_Rule_IsEnabled(101) != 101) return 3;
              // Refused numbers give -1. The second argument is a disable switch: 1 turns a rule
              // off and 0 turns it on.
              if (NxQueryRuleControl(138, 0) != -1 || NxQueryRuleControl(0, 1) != -1) return 4;
              // This change holds because the questions above have already initialised the
              // switches, unlike in the next test.
              if (NxQueryRuleControl(101, 1) != 0 || Q_Rule_IsEnabled(101) != 0) return 5;
              if (NxQueryRuleControl(101, 0) != 0 || Q_Rule_IsEnabled(101) != 101) return 6;
              // After rule 101 is off and on again the whole table must match the defaults, so the
              // refused calls touched no other rule.
              return DiffersFrom(kOffByDefault) != 0 ? 7 : 0;
            }),
            0);
}

TEST(QueryRules, ASwitchMadeBeforeTheFirstInitialisationIsLost) {
  // Both calls report success, one turning a rule off and one turning a default-off rule on, so a
  // loss in either direction would show.
  EXPECT_EQ(InFreshProcess([] {
              if (NxQueryRuleControl(101, 1) != 0 || NxQueryRuleControl(8, 0) != 0) return 1;
              // Initialisation writes the defaults over both switches. Code that wants its
              // switches to last has to initialise first.
              Q_Rule_Init();
              return DiffersFrom(kOffByDefault);
            }),
            0);
}

TEST(QueryRules, ConfiguredNumbersSwitchRulesOnAndOff) {
  struct Case {
    const char* items;
    bool inDebug;
    std::set<short> off;
  };
  std::set<short> without12 = kOffByDefault;
  without12.insert(12);
  // Items work from left to right, so the last one for a rule wins: "-12,+12" and "-12,12" both
  // leave rule 12 on. Words that are not understood and numbers out of range, such as 200 and -0,
  // are passed over without stopping the list, and a space after a comma does no harm.
  const Case cases[] = {
      {"-12", false, without12},          {"-12,+12", false, kOffByDefault},
      {"-12,12", true, kOffByDefault},    {"-12,x", true, without12},
      {"x", false, kOffByDefault},        {"-12, 200, -0", false, without12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.items);
    // The configuration is read at the first question inside the body, by which time WithRules has
    // installed it.
    EXPECT_EQ(WithRules(c.items, c.inDebug, [&c] { return DiffersFrom(c.off); }), 0);
  }
}

// The table as "list" prints it for the given switched-off rules.
std::string RuleTable(const std::set<short>& off) {
  const std::string stars(76, '*');
  std::string text = stars + "\n" +
                     "Query rules (control using number[,number]* format, number can be negative)\n";
  for (short n = 1; n <= 137; ++n) {
    const std::string name = Q_Rule_Name(n);
    // Rules without a name are left out of the table, so the state of rule 128, off by default,
    // cannot be seen there.
    if (name.empty()) continue;
    // Both words are padded to nine characters, which lines the names up. The comparison is exact,
    // so the second space after "enabled" matters.
    text += (off.count(n) != 0 ? "disabled " : "enabled  ") + name + "\n";
  }
  return text + stars + "\n";
}

TEST(QueryRules, ListPrintsTheStateReachedByTheItemsBeforeIt) {
  // The first "list" prints the defaults. Then 7 and 101 go off, 14 stays on as it was, and
  // "access" turns on rule 8 before the second "list" prints.
  EXPECT_EQ(WithRules("list,-7,-101,14,access,list", false,
                      [] {
                        // The capture must exist before Q_Rule_Init, because the tables are
                        // printed while the items are being worked through.
                        nxtest::ConsoleCapture capture;
                        Q_Rule_Init();
                        std::set<short> after = kOffByDefault;
                        after.insert({7, 101});
                        // The item "access" has the effect of switching on rule 8, which is off by
                        // default.
                        after.erase(8);
                        // RuleTable asks for names and not for states, so building the expected
                        // text adds no trace lines to the capture.
                        const std::string want = RuleTable(kOffByDefault) + RuleTable(after);
                        if (capture.text != want) {
                          std::fprintf(stderr, "printed:\n%s", capture.text.c_str());
                          return 1;
                        }
                        // Rule 8 now traces every question but those for rule 9.
                        capture.text.clear();
                        (void)Q_Rule_IsEnabled(101);
                        (void)Q_Rule_IsEnabled(9);
                        (void)Q_Rule_IsEnabled(14);
                        // Rule 101 was switched off and is reported as ignored, rule 14 is on and
                        // reported as used, and the question for rule 9 in between leaves no line.
                        if (capture.text != "Query rule 101 ignored.\nQuery rule 14 used.\n") {
                          std::fprintf(stderr, "traced:\n%s", capture.text.c_str());
                          return 2;
                        }
                        return 0;
                      }),
            0);
}

// Runs in the test program itself, since it asks for names and changes no switch.
TEST(QueryRules, NamesAreVerbatimAndUnnamedNumbersAreEmpty) {
  struct Case {
    short number;
    const char* name;
  };
  const Case cases[] = {
      {1, "0001:CurrentEstimateHigherThanPrevious/AvoidIndex"},
      {2, "0002:DisableSortWhenSubtaskWithHigherEstimate"},
      {3, "0003:DisableSortWhenCombinedWithOtherExpressionsViaBool"},
      {4, "0004:DisableANDedIndexedPathExpression/AvoidIndex"},
      {5, "0005:DisablePathExpressionIfOtherANDedIndexedExpressionAvailable/AvoidIndex"},
      {7, "0007:TreeShapeIndexEvaluation"},
      {8, "0008:PrintRuleAccess"},
      {9, "0009:PrintEstimate"},
      {10, "0010:ChooseMostSignificantIndexForType"},
      {11, "0011:OrderByCompleteResultSet"},
      {12, "0012:ShareResultsOfEqualExpressions"},
      {13, "0013:HandleIgnoreSymbolAndWhitespace"},
      {14, "0014:UseMostSelectiveCompoundIndex"},
      {101, "0101:(x AND FALSE) -> (FALSE)"},
      {102, "0102:(x OR FALSE) / (x XOR FALSE) -> (x)"},
      {103, "0103:(x NXOR FALSE) -> (NOT x)"},
      {104, "0104:(x AND TRUE) / (x NXOR TRUE) -> (x)"},
      {105, "0105:(x OR TRUE) -> (TRUE)"},
      {106, "0106:(x XOR TRUE) -> (NOT x)"},
      {110, "0110:(x >= a AND x <= a) -> (x == a)"},
      {111, "0111:(x == a AND x >= a) -> (x == a)"},
      {112, "0112:(x > a AND x >= a) -> (x > a)"},
      {113, "0113:(x > a AND x < a) -> (FALSE) [NO WILDCARD TYPE]"},
      {120, "0120:(x == a AND x == b) -> (FALSE)"},
      {121, "0121:(x <,<= a AND x >,>= b) -> (FALSE)"},
      {122, "0122:(x <,<= a AND x <,<= b) -> (x <,<= a)"},
      {123, "0123:(x >,>= a AND x >,>= b) -> (x >,>= b)"},
      {124, "0124:TYPE(x >,>= a AND x <,<= b) -> reset bounds"},
      {125, "0125:MoveSubelemAsHighAsPossibleForNotEmbeddedSubelem"},
      {126, "0126:(x OP a) OR (x OP a) -> (x OP a)"},
      {127, "0127:(x == a) OR (x != a) -> TRUE"},
      {129, "0129:(x == a) OR (x == b) -> (x IN {a,b}) [NOT IMPL]"},
      {130, "0130:(x >,>= a) OR (x <,<= b) -> TRUE"},
      {131, "0131:(x <,<= a) OR (x <,<= b) -> (x <,<=b)"},
      {132, "0132:COMPOUND(x >,>= a AND x <,<= b) -> reset bounds"},
      {133, "0133:AllowORTransformations"},
      {134, "0134:AllowANDTransformations"},
      {135, "0135:TypeWithSorting"},
      {136, "0136:TYPE(x <> a) -> NOT(x == a) [DONT USE]"},
      {137, "0137:TYPE(x != a) -> (x < a) OR (x > a) [NOT IMPL]"},
      {6, ""},
      {15, ""},
      {100, ""},
      {128, ""},
      {0, "UNKNOWN RULE"},
      {138, "UNKNOWN RULE"},
      {200, "UNKNOWN RULE"},
      {-5, "UNKNOWN RULE"},
  };
  // Collects the numbers of the table above, so that the loop below can hold the remaining ones to
  // an empty name.
  std::set<short> listed;
  for (const Case& c : cases) {
    EXPECT_STREQ(Q_Rule_Name(c.number), c.name) << c.number;
    listed.insert(c.number);
  }
  // A rule that gains a name without a row in the table fails here. Numbers outside 1 to 137
  // answer a fixed text instead of an empty one, which is why they have rows of their own.
  for (short n = 1; n <= 137; ++n) {
    if (listed.count(n) == 0) {
      EXPECT_STREQ(Q_Rule_Name(n), "") << n;
    }
  }
}

}  // namespace
