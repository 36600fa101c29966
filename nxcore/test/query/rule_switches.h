// Query rules switched for one test: each switch is taken back when the
// holder goes.
#ifndef NX_NXCORE_TEST_QUERY_RULE_SWITCHES_H_
#define NX_NXCORE_TEST_QUERY_RULE_SWITCHES_H_

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "nxcore/inc/nxqrules.h"

namespace nxtest {

class RuleSwitches {
 public:
  RuleSwitches() = default;
  RuleSwitches(const RuleSwitches&) = delete;
  RuleSwitches& operator=(const RuleSwitches&) = delete;
  ~RuleSwitches() { Restore(); }

  void Set(short number, bool on) {
    saved_.emplace_back(number, Q_Rule_IsEnabled(number) != 0);
    ASSERT_EQ(NxQueryRuleControl(number, on ? 0 : 1), 0);
  }
  // Back to the state before the first switch, latest first.
  void Restore() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      (void)NxQueryRuleControl(it->first, it->second ? 0 : 1);
    }
    saved_.clear();
  }

 private:
  std::vector<std::pair<short, bool>> saved_;
};

}  // namespace nxtest

#endif  // NX_NXCORE_TEST_QUERY_RULE_SWITCHES_H_
