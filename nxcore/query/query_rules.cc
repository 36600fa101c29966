// The rule switches: nine 16-bit words, rule n at bit n % 16 of word n / 16.
#include "nxcore/inc/nxqrules.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "inc/nxconfig.h"
#include "inc/nxsmpio.h"
#include "inc/nxstring.h"
#include "inc/tools/nxconsole.h"
#include "inc/tools/nxhooks.h"
#include "sys/nxplatform.h"

namespace {

// Keeps process-wide on/off switches for numbered query rules as bits in atomic words.
// Initialisation turns every bit on, clears the default exclusions and then applies the
// "controlQueryRules" setting, so each step overrides the one before. Q_Rule_IsEnabled triggers
// this by itself, but NxQueryRuleControl does not: Q_Rule_Init has to run first, or the
// initialisation overwrites the switch just made.
constexpr short kFirstRule = 1;
constexpr short kLastRule = 137;
// Nine words give bits 0 to 143, enough for the last rule: 137 is bit 9 of word 8. Raising
// kLastRule above 143 needs another word.
constexpr int kWords = 9;
constexpr short kPrintRuleAccess = 8;
constexpr short kPrintEstimate = 9;

std::atomic<u16> gRuleWords[kWords];
std::atomic<u16> gRulesInitialised{0};
std::once_flag gRulesOnce;

struct RuleName {
  short number;
  const char* text;
};

// The named rules; every other number from 1 to 137 has the empty name.
constexpr RuleName kRuleNames[] = {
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
};

// Disabled by default, in the order the initialisation switches them off.
constexpr short kDisabledByDefault[] = {128, 136, 137, 8, 9, 10, 129, 11, 13};

// One comparison covers both ends, because 0 and negative numbers wrap to large unsigned values: 0
// becomes 65535 and is refused, 1 becomes 0 and 137 becomes 136, which pass, and 138 becomes 137,
// which is refused.
bool OutOfRange(short number) {
  return static_cast<u16>(static_cast<u16>(number) - 1) > kLastRule - 1;
}

// Does no range check, so the number must have passed OutOfRange or come from a constant;
// otherwise the word index could leave the array.
bool IsSet(short number) {
  const u16 word = gRuleWords[number / 16].load(std::memory_order_relaxed);
  return (word & (1u << (number % 16))) != 0;
}

// The atomic or/and changes one bit in a single step, so threads switching different rules of the
// same word do not undo each other's change.
void Switch(short number, bool enable) {
  const u16 bit = static_cast<u16>(1u << (number % 16));
  if (enable) {
    gRuleWords[number / 16].fetch_or(bit, std::memory_order_relaxed);
  } else {
    gRuleWords[number / 16].fetch_and(static_cast<u16>(~bit), std::memory_order_relaxed);
  }
}

// Reads the bits with IsSet rather than Q_Rule_IsEnabled, so that listing the rules is not itself
// reported as rule access. Called from within the configuration, it shows the state left by the
// items before "list".
void PrintRules() {
  smp_io* console = GetConsole();
  if (console == nullptr) return;
  const std::string stars(76, '*');
  *console << stars.c_str() << "\n";
  *console << "Query rules (control using number[,number]* format, number can be negative)\n";
  for (short n = kFirstRule; n <= kLastRule; ++n) {
    const char* name = Q_Rule_Name(n);
    // Rules without a name, such as 6, are left out of the listing.
    if (*name == '\0') continue;
    *console << (IsSet(n) ? "enabled  " : "disabled ") << name << "\n";
  }
  *console << stars.c_str() << "\n";
}

// One "controlQueryRules" item.
void ApplyItem(const std::string& item) {
  if (item == "list") {
    PrintRules();
    return;
  }
  // Has the same effect as the item "8".
  if (item == "access") {
    Switch(kPrintRuleAccess, true);
    return;
  }
  const char* digits = item.c_str();
  if (*digits == '+') ++digits;
  // An unreadable item reads as 0, which is out of range and ignored.
  const long value = std::strtol(digits, nullptr, 10);
  const long magnitude = value < 0 ? -value : value;
  // The bound is checked before the cast to short, which could otherwise turn a large number into
  // a valid rule: 65544 would become 8. An item "-12" gets here as magnitude 12 and disables rule
  // 12.
  if (magnitude > kLastRule) return;
  (void)NxQueryRuleControl(static_cast<short>(magnitude), value < 0 ? 1 : 0);  // out of range: ignored
}

void ApplyConfiguration() {
  NxConfig* config = DefaultConfig();
  if (config == nullptr) return;
  std::string text;
  const std::string debug[] = {"debug", ""};
  // The second lookup runs only if the first answers nonzero; when both do, the defaults stand.
  if (config->Get(std::string("controlQueryRules"), text, nullptr) != 0 &&
      config->Get(std::string("controlQueryRules"), text, debug) != 0) {
    return;
  }
  NxString list(text.c_str());
  NxString item;
  const NxString comma(",");
  u16 position = 0;
  // position carries the place in the list from call to call. Items apply from left to right, so
  // the last one for a rule wins: "12,-12" leaves rule 12 off.
  while (NxSplitList(list, item, comma, position) == 0) {
    const char* got = item.StrGet();
    ApplyItem(got != nullptr ? got : "");
  }
}

void InitialiseRules() {
  // This also sets bit 0 and the bits above 137, which no rule number that passes OutOfRange can
  // reach.
  for (auto& word : gRuleWords) word.store(0xFFFF, std::memory_order_relaxed);
  for (short n : kDisabledByDefault) Switch(n, false);
  // Set ahead of the configuration, so that a Q_Rule_Init reached from inside it returns at once
  // instead of entering the same call_once again.
  gRulesInitialised.store(1, std::memory_order_relaxed);
  ApplyConfiguration();
}

}  // namespace

// The answer is a string constant and never null: 6 gives the empty name, 0 and 138 give "UNKNOWN
// RULE".
const char* Q_Rule_Name(short number) {
  if (OutOfRange(number)) return "UNKNOWN RULE";
  for (const RuleName& r : kRuleNames) {
    if (r.number == number) return r.text;
  }
  return "";
}

int NxQueryRuleControl(short number, int disable) {
  if (OutOfRange(number)) return -1;
  Switch(number, disable == 0);
  return 0;
}

void Q_Rule_Init() {
  if (gRulesInitialised.load(std::memory_order_relaxed) != 0) return;
  std::call_once(gRulesOnce, InitialiseRules);
}

// Answers the rule number itself as the true value, which works because no rule is numbered 0.
short Q_Rule_IsEnabled(short number) {
  if (OutOfRange(number)) return 0;
  Q_Rule_Init();
  const bool enabled = IsSet(number);
  // Queries of rule 9 are never reported, even with access printing on.
  if (number != kPrintEstimate && IsSet(kPrintRuleAccess)) {
    smp_io* console = GetConsole();
    if (console != nullptr) {
      *console << "Query rule " << static_cast<int>(number) << (enabled ? " used.\n" : " ignored.\n");
    }
  }
  return enabled ? number : 0;
}
