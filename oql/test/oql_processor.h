// One OQL processor's parts as an entry point holds them (type system,
// error list, tree, parser), over an open database: a text parsed and
// typed, then analysed generate-only into the kernel query chain an
// extent runs, or analysed and run into a result handle. For the tests,
// the fuzz target and the benchmark. One thread at a time per object.
#ifndef NX_OQL_TEST_OQL_PROCESSOR_H_
#define NX_OQL_TEST_OQL_PROCESSOR_H_

#include <cstdio>
#include <string>

#include "inc/nxemboql.h"
#include "inc/nxobjid.h"
#include "oql/nxoqltre.h"
#include "oql/nxoqltyp.h"
#include "oql/oqlerror.h"
#include "oql/oqlparser.h"

class NxBase;
class NxOqlHandle;
class NxQuery;

namespace oqltest {

class OqlProcessor {
 public:
  explicit OqlProcessor(NxBase* base);
  ~OqlProcessor();
  OqlProcessor(const OqlProcessor&) = delete;
  OqlProcessor& operator=(const OqlProcessor&) = delete;

  // Parses and types text as a run does (the constructed types of the last
  // text go first); receiver: the class `this` denotes, or null. 0, or the
  // first recorded error's code.
  int Parse(const std::string& text, const char* receiver = nullptr);
  // Parse and the generate-only analysis: on 0 the kernel query chain the
  // text stands for is in query, the caller's (FreeQueryChain). With a
  // receiver the text is a filter condition over that class, as an extent
  // asks for its query. After the parse the analyser's result is the
  // answer, as an entry point's run gives it.
  int Generate(const std::string& text, NxQuery*& query, const char* receiver = nullptr);
  // Parse, analysis and run into a handle of the result form asked for
  // (the caller's).
  int Run(const std::string& text, NxOqlHandle*& handle,
          NxOqlResultType kind = NxOQL_ONDEMAND_SET);
  // GetOqlErrMsg of the error list.
  std::string Message() const;

  NxBase* base;
  NxOqlTypeSys types;
  NxOqlErrorMgr errors;
  NxOqlTree tree;
  NxOqlParser parser{&tree, &types, &errors};

 private:
  // The first recorded error's code when rc is not negative and one was
  // recorded; else rc.
  int FirstError(int rc) const;
  FILE* echo_;
};

// The class id of the class named in the base's dictionary; -1 when there
// is none.
int ClassIdOf(NxBase* base, const char* name, NxClassId& id);

// Destroys a query handed over with the sub-queries chained behind it.
void FreeQueryChain(NxQuery* query);

}  // namespace oqltest

#endif  // NX_OQL_TEST_OQL_PROCESSOR_H_
