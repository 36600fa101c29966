// The identifier of one corrupted record, as a consistency check reports
// it, and the list of them (fixed-size entries held by value).
//
// Not thread-safe: a list belongs to the caller that fills it.
#ifndef NX_NXCORE_INC_NXRECORDIDENT_H_
#define NX_NXCORE_INC_NXRECORDIDENT_H_

#include "inc/nxexport.h"
#include "inc/nxobjid.h"
#include "inc/tools/nxvarray.h"
#include "sys/nxplatform.h"

class NxRecordIdentifier {
 public:
  u32 block = 0;       // where the record starts
  u32 recordType = 0;  // the stored record's kind
  NxRef ref;           // the object the record belongs to
  u32 stamp = 0;       // the recovery stamp of the record's last change
};
static_assert(sizeof(NxRecordIdentifier) == 28, "an identifier is 28 bytes in memory");

class NX_EXPORT NxRecordIdentifierList : public NxLList {
 public:
  explicit NxRecordIdentifierList(u32 capacity = 0)
      : NxLList(static_cast<u16>(sizeof(NxRecordIdentifier)), capacity, nullptr) {}
};

#endif  // NX_NXCORE_INC_NXRECORDIDENT_H_
