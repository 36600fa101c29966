// Helpers of the plan tests: references and result lists of them.
#ifndef NX_NXCORE_TEST_QUERY_PLAN_SUPPORT_H_
#define NX_NXCORE_TEST_QUERY_PLAN_SUPPORT_H_

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "inc/nxconfig.h"
#include "inc/nxobjid.h"
#include "inc/nxqlist.h"
#include "nxcore/inc/nxqplanelem.h"

namespace nxtest {

inline NxRef RefOf(const NxClassId& cls, u32 low) {
  NxRef r;
  r.oid.H = 1;
  r.oid.L = low;
  r.D = 1;
  r.clid = cls;
  return r;
}

// A list of verified references of class 7 in the list (1) or tree (2)
// form with the given compare kind; the caller owns it.
inline NxQList* ListOf(const std::vector<u32>& lows, int form = 1, int compare = NxQL_CMP_REF) {
  auto* list = new NxQList(nullptr, 8, form);
  (void)list->GetContainer()->NxQL_SetCompareFct(compare);
  for (u32 l : lows) {
    NxQListEntry e;
    e.ref = RefOf(NxClassId(7, 0), l);
    e.SetVerified(true);
    EXPECT_EQ(list->Add(e), 0);
  }
  return list;
}

// Runs body with the configuration keys given as (section, key, value);
// section "" is the global keys. The trace level is read again on either
// side, so that it follows the configuration.
inline int WithConfig(const std::vector<std::tuple<std::string, std::string, int>>& keys,
                      const std::function<int()>& body) {
  NxConfig config;
  for (const auto& [section, key, value] : keys) {
    const std::string path[] = {section, ""};
    if (config.Set(key, value, section.empty() ? nullptr : path) != 0) return 100;
  }
  NxConfig* previous = NxInstallDefaultConfig(&config);
  (void)NxQueryTraceLevel();
  const int rc = body();
  (void)NxInstallDefaultConfig(previous);
  (void)NxQueryTraceLevel();
  return rc;
}

inline int WithTrace(int level, const std::function<int()>& body) {
  return WithConfig({{"debug", "query", level}}, body);
}

}  // namespace nxtest

#endif  // NX_NXCORE_TEST_QUERY_PLAN_SUPPORT_H_
