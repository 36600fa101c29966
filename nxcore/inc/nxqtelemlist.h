// A list of query-tree elements the optimizer has taken out of a tree; it
// keeps them alive, so pointers to them stay valid, and deletes them with
// itself. Not thread-safe.
#ifndef NX_NXCORE_INC_NXQTELEMLIST_H_
#define NX_NXCORE_INC_NXQTELEMLIST_H_

#include "inc/nxexport.h"
#include "inc/tools/nxvarray.h"

class NxQTElem;

class NX_EXPORT NxQTElemList : public NxCList {
 public:
  NxQTElemList();
  // Deletes every element held.
  ~NxQTElemList() override;
  NxQTElemList(const NxQTElemList&) = delete;
  NxQTElemList& operator=(const NxQTElemList&) = delete;

  // Takes the element over: 0, or ERR_NXC_FULL without memory.
  int Add(NxQTElem* element);
};

#endif  // NX_NXCORE_INC_NXQTELEMLIST_H_
