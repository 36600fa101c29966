// A persistent object for the tests of the resource's lists: its id is
// set at construction, and its Forget and refresh hooks can be told to
// fail or skip, counting their calls.
#ifndef NX_NXCORE_TEST_TRANS_PROBE_OBJECT_H_
#define NX_NXCORE_TEST_TRANS_PROBE_OBJECT_H_

#include "inc/nxobject.h"

namespace nxtest {

class ProbeObject : public NxObject {
 public:
  ProbeObject(u32 l, u16 h = 0, u32 b = 0) {
    oid.L = l;
    oid.H = h;
    oid.B = b;
  }

  int PreForget(const NxLockSpec*, const NxWatchSpec*) override {
    ++forgetCalls;
    return forgetResult;
  }
  int PreRefreshOnAbort(void** user) override {
    ++preRefreshCalls;
    *user = this;
    return preRefreshResult;
  }
  void PostRefreshOnAbort(int result, void* user) override {
    ++postRefreshCalls;
    postRefreshResult = result;
    postRefreshUser = user;
  }

  int forgetResult = 0;
  int forgetCalls = 0;
  int preRefreshResult = 0;
  int preRefreshCalls = 0;
  int postRefreshCalls = 0;
  int postRefreshResult = 0;
  void* postRefreshUser = nullptr;
};

}  // namespace nxtest

#endif  // NX_NXCORE_TEST_TRANS_PROBE_OBJECT_H_
