// NxOql: the query facade. Query runs one OQL text on the database and
// hands the result out as an NxOqlResult, which the caller owns; the
// result's set or object goes with it unless AutoDeleteResultValue(0) was
// called. Owns its type system, error list, tree, parser and analyser; the
// base is the caller's. Not thread-safe: one thread at a time uses a
// facade.
#ifndef NX_INC_NXOQL_H_
#define NX_INC_NXOQL_H_

#include "inc/nxexport.h"
#include "inc/nxstring.h"

class NxBase;
class NxClassDict;
class NxOqlAnalyser;
class NxOqlErrorMgr;
class NxOqlParser;
class NxOqlResult;
class NxOqlTree;
class NxOqlTypeSys;

class NX_EXPORT NxOql {
 public:
  // base must not be null.
  explicit NxOql(const NxBase* base);
  NxOql(const NxOql&) = delete;
  NxOql& operator=(const NxOql&) = delete;
  ~NxOql();

  // 0 or a warning with result set; ERR_OQL_NO_BASE_OPENED on a closed
  // database; the first error the run recorded; ERR_OQL_SYNTAX_ERROR ("Illegal query.")
  // when the text yields no result (a lone define).
  int Query(const NxString& text, NxOqlResult*& result);

  // Appends the composed message of the last run's errors.
  NxString& GetOqlErrMsg(NxString& out) const;
  NxString& GetOqlErrMsg(NxString& out, const NxString& where) const;

  NxBase* base;
  NxClassDict* dictionary;
  NxOqlTypeSys* typeSystem;
  NxOqlTree* tree;
  NxOqlParser* parser;
  NxOqlAnalyser* analyser;
  NxOqlErrorMgr* errors;
};

#endif  // NX_INC_NXOQL_H_
