// The record checker of the kernel's raw record calls: a record is taken
// for an object only when its stored header carries the object's id and,
// for a reference that names a class, its class number. The block file
// hands it the first bytes of the record's data (the record header).
//
// Borrows the reference, which outlives the call it is passed to. Not
// thread-safe: one checker per call.
#ifndef NX_NXCORE_INC_NXZIROCHECKER_H_
#define NX_NXCORE_INC_NXZIROCHECKER_H_

#include "inc/internal/nxblk.h"
#include "inc/nxexport.h"
#include "inc/nxobjid.h"
#include "sys/nxplatform.h"

class NX_EXPORT NxZIROChecker : public BlkAppChecker {
 public:
  explicit NxZIROChecker(const NxRef& ref) : ref_(ref) {}
  // The stored record header.
  u32 GetReqLength() override;
  // 0 for the object's record; ERR_NX_DIFFERENT_SURR for another object's
  // or a class number that differs; ERR_NX_BUFFER_CORRUPTED when fewer
  // bytes than a header are there.
  int Check(const void* buffer, u32 length) override;

 private:
  const NxRef& ref_;
};

#endif  // NX_NXCORE_INC_NXZIROCHECKER_H_
