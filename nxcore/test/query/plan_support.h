// Helpers of the plan tests: references and result lists of them.
#ifndef NX_NXCORE_TEST_QUERY_PLAN_SUPPORT_H_
#define NX_NXCORE_TEST_QUERY_PLAN_SUPPORT_H_

#include <gtest/gtest.h>

#include <vector>

#include "inc/nxobjid.h"
#include "inc/nxqlist.h"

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

}  // namespace nxtest

#endif  // NX_NXCORE_TEST_QUERY_PLAN_SUPPORT_H_
