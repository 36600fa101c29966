// The readers through which meta type handles load stored descriptions:
// by object id, through the object manager of the handle's dictionary in
// the dictionary's default transaction, and by class id, through the
// dictionary's extent of descriptions sorted by description id. The kernel installs them at its
// first start and removes them when it stops.
#ifndef NX_NXCORE_SCHEMA_DICT_READER_H_
#define NX_NXCORE_SCHEMA_DICT_READER_H_

#include "inc/nxexport.h"

class NxClassDict;
class NxMetaType;
class NxClassId;
class NxObjId;

// Reads the description stored under the object id from the dictionary's
// database: 0 and the description (one link counted for its handle), or
// the load's error (ERR_NX_NO_CLASSDESC when the object read is not a
// description).
NX_EXPORT int NxReadDescriptionByObjId(NxClassDict* dict, const NxObjId& id, NxMetaType*& out);

// Finds the description with the class id in the dictionary's extent by
// description id: 0 and the description (one link counted for the
// caller), ERR_NX_NO_CLASSDESC when the search finds none, or the error
// of making the extent.
NX_EXPORT int NxReadDescriptionByClassId(NxClassDict* dict, const NxClassId& id,
                                         NxMetaType*& out);

// Installs the dictionary readers unless other readers (a test's) are in
// place; RemoveDictionaryReaders takes back only its own.
NX_EXPORT void NxInstallDictionaryReaders();
NX_EXPORT void NxRemoveDictionaryReaders();

#endif  // NX_NXCORE_SCHEMA_DICT_READER_H_
