// The OQL test database: a dictionary with the compiled classes of
// oql_classes.h and their factory table, and a database of it on real
// files in a temporary folder holding kPairs stored Pair objects (a = i,
// bb = 10 * i for i from 0) and one Holder (a = {1, 2, 3}, pair the first
// Pair). The kernel runs while the database lives; one at a time per
// process (and not beside an OqlSchema).
#ifndef NX_OQL_TEST_OQL_DATABASE_H_
#define NX_OQL_TEST_OQL_DATABASE_H_

#include <memory>
#include <string>

#include "inc/nxobjid.h"
#include "oql/test/oql_test_util.h"

class NxAssoc;
class NxBase;
class NxClassDict;

namespace oqltest {

class OqlDatabase {
 public:
  static constexpr int kPairs = 3;

  OqlDatabase();
  ~OqlDatabase();
  OqlDatabase(const OqlDatabase&) = delete;
  OqlDatabase& operator=(const OqlDatabase&) = delete;

  // 0 when the database is open with its objects, else the first failing
  // call's code (named by failed()).
  int result() const { return result_; }
  const char* failed() const { return failed_; }
  NxClassDict* dict() const { return dict_; }
  NxBase* base() const { return base_; }
  // The reference of the Pair stored i-th.
  const NxRef& pair(int i) const { return pairs_[i]; }

 private:
  int Step(const char* call, int rc);
  int CreateDictionary();
  int StoreObjects();

  // Declared first: the kernel stops after everything else has gone.
  StartedKernel kernel_;
  std::unique_ptr<NxAssoc> association_;
  NxClassDict* dict_ = nullptr;  // the root's; given back at the end
  NxBase* base_ = nullptr;       // the root's; given back at the end
  NxRef pairs_[kPairs];
  int result_ = 0;
  const char* failed_ = "";
};

}  // namespace oqltest

#endif  // NX_OQL_TEST_OQL_DATABASE_H_
