// The readers through which meta type handles load stored descriptions:
// by object id, through the object manager of the handle's dictionary in
// the dictionary's default transaction. The kernel installs them at its
// first start and removes them when it stops.
#ifndef NX_NXCORE_SCHEMA_DICT_READER_H_
#define NX_NXCORE_SCHEMA_DICT_READER_H_

#include "inc/nxexport.h"

class NxClassDict;
class NxMetaType;
class NxObjId;

// Reads the description stored under the object id from the dictionary's
// database: 0 and the description (one link counted for its handle), or
// the load's error (ERR_NX_NO_CLASSDESC when the object read is not a
// description).
NX_EXPORT int NxReadDescriptionByObjId(NxClassDict* dict, const NxObjId& id, NxMetaType*& out);

// Installs the dictionary readers unless other readers (a test's) are in
// place; RemoveDictionaryReaders takes back only its own.
NX_EXPORT void NxInstallDictionaryReaders();
NX_EXPORT void NxRemoveDictionaryReaders();

#endif  // NX_NXCORE_SCHEMA_DICT_READER_H_
