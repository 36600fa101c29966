// NxOqlHandle: the holder of every value the analyser, the query creator
// and the result object pass around (a persistent object, a buffer, a
// basic value, a reference or a collection), with the database it belongs
// to and whether it frees what it holds. The kinds derive from it and add
// their operations after the destructor.
//
// Not thread-safe: a handle belongs to one query object.
#ifndef NX_OQL_OQLHANDLE_H_
#define NX_OQL_OQLHANDLE_H_

#include "inc/nxexport.h"
#include "sys/nxplatform.h"

class NxBase;
class NxQueryCreatorAssociation;

class NX_EXPORT NxOqlHandle {
 public:
  NxOqlHandle(const NxOqlHandle&) = delete;
  NxOqlHandle& operator=(const NxOqlHandle&) = delete;
  virtual ~NxOqlHandle();

  u16 responsible = 0;  // the handle frees what it holds
  NxBase* base = nullptr;
  // The tie of a result set to the query creator's entry that made it;
  // owned, null while no query creator made one.
  NxQueryCreatorAssociation* association = nullptr;

 protected:
  NxOqlHandle() = default;
};

#endif  // NX_OQL_OQLHANDLE_H_
