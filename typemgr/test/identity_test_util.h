// Helpers of the identity-type tests: values built from their fields.
#ifndef NX_TYPEMGR_TEST_IDENTITY_TEST_UTIL_H_
#define NX_TYPEMGR_TEST_IDENTITY_TEST_UTIL_H_

#include "inc/nxobjid.h"

namespace nx_typemgr_test {

inline NxObjId Id(u32 b, u32 l, u16 h) {
  NxObjId id;
  id.B = b;
  id.L = l;
  id.H = h;
  return id;
}

inline NxRef Ref(u32 b, u32 l, u16 h, u16 d, u16 cls, u16 ver) {
  NxRef r;
  r.oid = Id(b, l, h);
  r.D = d;
  r.clid = NxClassId(cls, ver);
  return r;
}

}  // namespace nx_typemgr_test

#endif  // NX_TYPEMGR_TEST_IDENTITY_TEST_UTIL_H_
