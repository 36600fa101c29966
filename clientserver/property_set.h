// The value sets of the Properties request, behind functions that do not
// need the set header: its seek names clash with the job layer's
// begin/end names, so the job code reaches sets only through these.
//
// Not thread-safe: one request's sets serve one thread.
#ifndef NX_CLIENTSERVER_PROPERTY_SET_H_
#define NX_CLIENTSERVER_PROPERTY_SET_H_

#include <memory>

#include "inc/nxexport.h"
#include "sys/nxplatform.h"

class NxSet;
class NxTypeMgr;

struct NX_EXPORT NxPropertySetDeleter {
  void operator()(NxSet* set) const;
};
using NxPropertySet = std::unique_ptr<NxSet, NxPropertySetDeleter>;

// A set for `count` values of base type `type`: a constant-size set below
// 64000 bytes of elements, a list set from there. ERR_NX_ILLEGAL_USE for a
// type the type manager does not know; ERR_NX_MEMORY.
NX_EXPORT int NxMakePropertySet(NxTypeMgr* types, i8 type, u32 count, NxPropertySet& set);
// Appends a copy of the value: 0 or the set's error.
NX_EXPORT int NxAppendProperty(NxSet* set, void* value);
NX_EXPORT u32 NxPropertyCount(const NxSet* set);
// The element's memory; null past the end.
NX_EXPORT const void* NxPropertyElement(const NxSet* set, u32 index);
// Whether the set is a list set.
NX_EXPORT bool NxIsListPropertySet(const NxSet* set);

#endif  // NX_CLIENTSERVER_PROPERTY_SET_H_
