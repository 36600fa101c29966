/*
 * Answers from a class's kernel description or type handle how its bucket is stored and
 * identified, with fixed answers for null.
 */
#include "clientserver/class_files.h"

#include "inc/nxmetatype.h"
#include "inc/nxmetatypehandle.h"

bool NxClassHasBucketFiles(const NxMetaPersClass* cls) {
  return cls == nullptr || (cls->GetClassAttr() & NxNOALLSET) == 0 || cls->GetNumIdxDescs() != 0;
}

const NxClassId& NxBucketClassId(const NxMetaTypeHandle* handle) {
  return handle != nullptr ? handle->GetDescId() : NxInvalidClassId();
}
