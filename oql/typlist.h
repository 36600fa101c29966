// TypeList: a list of the query language that never destroys its
// elements; it holds what other owners own (the base types of a type).
// Not thread-safe.
#ifndef NX_OQL_TYPLIST_H_
#define NX_OQL_TYPLIST_H_

#include "oql/oqlvlist.h"

// A list that never destroys its elements, whatever the flag says.
class NX_EXPORT TypeList : public VList {
 public:
  TypeList() = default;
  VListObj* Delete(VListDirective d, int flag) override;
  void Clear(int flag) override;
};

#endif  // NX_OQL_TYPLIST_H_
