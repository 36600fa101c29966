// The OQL test schema: a class dictionary created on real files in a
// temporary folder, holding
//   Person   (name string, age long, rank short, a seal, birthday NxDate,
//             spouse a reference to Person, children a set of references
//             to Person, address an embedded Address, scores a set of long),
//   Address  (city string; embedded, not persistent),
//   Employee (derived from Person: salary double, employer a reference to
//             Company),
//   Company  (name string, boss a reference to Person),
//   Odd      (one member of a type the query language has no type for),
// and "Staff", the alias of Employee under "NxExtentKey". The kernel runs
// while the schema lives; one schema at a time per process.
#ifndef NX_OQL_TEST_OQL_SCHEMA_H_
#define NX_OQL_TEST_OQL_SCHEMA_H_

#include <string>

#include "oql/test/oql_test_util.h"

class NxClassDict;

namespace oqltest {

class OqlSchema {
 public:
  // make, when given, makes the dictionary object (once the kernel runs):
  // a test's stand-in that answers some calls itself.
  explicit OqlSchema(NxClassDict* (*make)() = nullptr);
  ~OqlSchema();
  OqlSchema(const OqlSchema&) = delete;
  OqlSchema& operator=(const OqlSchema&) = delete;

  // 0 when the dictionary is open with every class, else the first
  // failing call's code (named by failed()).
  int result() const { return result_; }
  const char* failed() const { return failed_; }
  NxClassDict* dict() const { return dict_; }

 private:
  int Step(const char* call, int rc);

  // Declared first: the kernel stops after the dictionary has gone.
  StartedKernel kernel_;
  NxClassDict* dict_ = nullptr;  // owned
  int result_ = 0;
  const char* failed_ = "";
};

}  // namespace oqltest

#endif  // NX_OQL_TEST_OQL_SCHEMA_H_
