// The list of the classes derived from one class, as query processing
// builds it from the class dictionary. Not thread-safe: one thread builds
// a list before others read it.
//
// Building the list belongs to query processing: until it is here,
// BuildDerivedClassesFrom answers ERR_NX_NOT_IMPL and the list stays empty.
#ifndef NX_INC_NXDERIVEDLIST_H_
#define NX_INC_NXDERIVEDLIST_H_

#include "inc/nxexport.h"
#include "sys/nxplatform.h"

class NxClassId;
class NxMetaClass;

class NX_EXPORT NxDerivedList {
 public:
  NxDerivedList();
  ~NxDerivedList();
  NxDerivedList(const NxDerivedList&) = delete;
  NxDerivedList& operator=(const NxDerivedList&) = delete;

  int BuildDerivedClassesFrom(NxMetaClass* cls);
  // 1 when the class is in the list.
  unsigned short IsDerivedFrom(const NxClassId& id, unsigned short flags);
  void Clear();
};

#endif  // NX_INC_NXDERIVEDLIST_H_
