#include "nxcore/inc/nxzirochecker.h"

#include "inc/nxerror.h"
#include "inc/nxrecordheader.h"

u32 NxZIROChecker::GetReqLength() { return NxRECORD_HEADER_SIZE; }

int NxZIROChecker::Check(const void* buffer, u32 length) {
  if (buffer == nullptr || length < NxRECORD_HEADER_SIZE) return ERR_NX_BUFFER_CORRUPTED;
  NxRecordHeader header;
  (void)NxRecordHeader::Load(&header, buffer, 1, 1);  // always the 12 bytes checked above
  if (header.lval != ref_.oid.L || header.hval != ref_.oid.H) return ERR_NX_DIFFERENT_SURR;
  // A reference of class 0 takes any class: the extent of class 0 names it.
  if (ref_.clid.classNumber != 0 && header.classNumber != ref_.clid.classNumber) {
    return ERR_NX_DIFFERENT_SURR;
  }
  return 0;
}
