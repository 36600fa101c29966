// What the client needs of a class description that its other sources
// cannot include (the kernel's class descriptions and the job layer's
// shell operations name their enumerators alike).
#ifndef NX_CLIENTSERVER_CLASS_FILES_H_
#define NX_CLIENTSERVER_CLASS_FILES_H_

class NxClassId;
class NxMetaPersClass;
class NxMetaTypeHandle;

// False for a class kept without an extent and without indexes: its
// bucket has no file to make. True for a null class.
bool NxClassHasBucketFiles(const NxMetaPersClass* cls);

// The id a class's bucket is registered under: its handle's, or the
// invalid class id without a handle.
const NxClassId& NxBucketClassId(const NxMetaTypeHandle* handle);

#endif  // NX_CLIENTSERVER_CLASS_FILES_H_
