// A transaction resource whose inner steps do nothing, for the tests of
// what guards, registries and collect lists do with a resource.
#ifndef NX_NXCORE_TEST_DBAPI_FAKE_RESOURCE_H_
#define NX_NXCORE_TEST_DBAPI_FAKE_RESOURCE_H_

#include "inc/nxtransres.h"

namespace nxtest {

class FakeResource : public NxTransactionResource {
 public:
  explicit FakeResource(NxBase* base = nullptr) : NxTransactionResource(base) {}
  int Clean() override { return 0; }
  int _Begin() override { return 0; }
  int _Prepare2Commit() override { return 0; }
  int _Commit() override { return 0; }
  int _Abort() override { return 0; }
  int _CheckPoint() override { return 0; }
};

}  // namespace nxtest

#endif  // NX_NXCORE_TEST_DBAPI_FAKE_RESOURCE_H_
