// A handle on a class description: it names the description by object id
// and description id and loads, links and prepares it on first use. So far
// it carries only the names; loading comes with the schema.
//
// Not thread-safe: a plain value.
#ifndef NX_INC_NXMETATYPEHANDLE_H_
#define NX_INC_NXMETATYPEHANDLE_H_

#include "inc/nxobjid.h"

class NxMetaTypeHandle {
 public:
  NxMetaTypeHandle() = default;
  NxMetaTypeHandle(const NxObjId& oid, const NxClassId& descId) : oid_(oid), descId_(descId) {}

  // The description's id: its class number and its class version.
  const NxClassId& GetDescId() const { return descId_; }
  const NxObjId& GetObjId() const { return oid_; }

 private:
  NxObjId oid_;
  NxClassId descId_;
};

#endif  // NX_INC_NXMETATYPEHANDLE_H_
