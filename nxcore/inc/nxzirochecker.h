// The record checker the storage manager hands to the block file on every
// record read, update and delete of an object: the record must carry the
// expected object's id (and class) in its header.
//
// Built on the caller's stack for one record call; not shared between
// threads.
#ifndef NX_NXCORE_INC_NXZIROCHECKER_H_
#define NX_NXCORE_INC_NXZIROCHECKER_H_

#include "inc/internal/nxblk.h"
#include "inc/nxexport.h"
#include "inc/nxobjid.h"
#include "sys/nxplatform.h"

class NX_EXPORT NxZIROChecker : public BlkAppChecker {
 public:
  // The reference is copied.
  explicit NxZIROChecker(const NxRef& ref) : expected_(ref) {}
  ~NxZIROChecker() override;
  // The record-header size.
  u32 GetReqLength() override;
  // 0 when the record belongs to the expected object: ERR_NX_BUFFER_CORRUPTED
  // for fewer bytes than a header, ERR_NX_DIFFERENT_SURR for another
  // object id, ERR_NX_DIFFERENT_CLID for another class number, unless the
  // expected class number is below 2 or either class is the persistent
  // footprint class.
  int Check(const void* buffer, u32 length) override;

 private:
  NxRef expected_;
};

#endif  // NX_NXCORE_INC_NXZIROCHECKER_H_
