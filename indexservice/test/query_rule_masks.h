// The query rules a differential query test switches: each switched from
// its default changes how an answer is found, never the answer.
#ifndef NX_INDEXSERVICE_TEST_QUERY_RULE_MASKS_H_
#define NX_INDEXSERVICE_TEST_QUERY_RULE_MASKS_H_

#include <cstddef>
#include <utility>
#include <vector>

#include "nxcore/inc/nxqrules.h"
#include "sys/nxplatform.h"

namespace local_crash {

// The optimizer's and the plan's rules that a query may take or leave:
// each switched from its default changes how an answer is found, never the
// answer. (8 and 9 only trace; 129, 136 and 137 are marked not to be used.)
constexpr short kRules[] = {1,   2,   3,   4,   5,   7,   10,  11,  12,  13,  14,  101, 102, 103, 104, 105, 106,
                            110, 111, 112, 113, 120, 121, 122, 123, 124, 125, 126, 127, 128, 130, 131, 132, 133,
                            134, 135};
constexpr size_t kRuleCount = sizeof kRules / sizeof kRules[0];
using RuleMask = u64;  // bit i: kRules[i] switched from its default

// Switches the rules of the mask while it lives; each comes back to the
// state it had.
class RulesSwitched {
 public:
  explicit RulesSwitched(RuleMask mask) {
    for (size_t i = 0; i < kRuleCount; ++i) {
      if ((mask >> i & 1) == 0) continue;
      const bool on = Q_Rule_IsEnabled(kRules[i]) != 0;
      saved_.emplace_back(kRules[i], on);
      (void)NxQueryRuleControl(kRules[i], on ? 1 : 0);
    }
  }
  ~RulesSwitched() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) (void)NxQueryRuleControl(it->first, it->second ? 0 : 1);
  }
  RulesSwitched(const RulesSwitched&) = delete;
  RulesSwitched& operator=(const RulesSwitched&) = delete;

 private:
  std::vector<std::pair<short, bool>> saved_;
};

}  // namespace local_crash

#endif  // NX_INDEXSERVICE_TEST_QUERY_RULE_MASKS_H_
