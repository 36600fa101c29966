// The default type manager of code that runs without a started kernel
// (tests, fuzz targets), without the test framework.
#ifndef NX_NXCORE_TEST_KERNEL_DEFAULT_TYPES_H_
#define NX_NXCORE_TEST_KERNEL_DEFAULT_TYPES_H_

#include "inc/nxtypmgr.h"

namespace nxtest {

// A default type manager for tests that run without a started kernel. It
// is made on the heap like the kernel's own, because a later test's kernel
// shut-down deletes whatever default it finds.
inline NxTypeMgr* EnsureDefaultTypeMgr() {
  if (DefaultTypeMgr(nullptr) == nullptr) (void)DefaultTypeMgr(new NxTypeMgr(NxRECENT_TMGR_VERSION));
  return DefaultTypeMgr(nullptr);
}

}  // namespace nxtest

#endif  // NX_NXCORE_TEST_KERNEL_DEFAULT_TYPES_H_
