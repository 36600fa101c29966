// The update-log entries for a base class that a new description of a
// class inserted into or removed from its base classes: the base's extent
// and each of its indexes (and, recursively, those of its own bases) must
// be rebuilt, unless the class derives from the base anyway.
//
// Not thread-safe: called by the comparison of a schema modification,
// under the dictionary's writer lock.
#ifndef NX_NXCORE_SCHEMA_DESC_COMPARE_H_
#define NX_NXCORE_SCHEMA_DESC_COMPARE_H_

#include "inc/nxexport.h"

class NxClassDict;
class NxMetaClass;

// Both write the entries into the dictionary's current update log and add
// the index change bit to `flags` for each; both answer 0.
NX_EXPORT int CalcIndexUpdateForInsertedBaseClasses(NxClassDict* dict, NxMetaClass* cls,
                                                    NxMetaClass* base, unsigned short& flags);
NX_EXPORT int CalcIndexUpdateForRemovedBaseClasses(NxClassDict* dict, NxMetaClass* cls,
                                                   NxMetaClass* base, unsigned short& flags);

#endif  // NX_NXCORE_SCHEMA_DESC_COMPARE_H_
