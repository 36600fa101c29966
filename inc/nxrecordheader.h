// The record header: the 12 bytes in front of every object record, in the
// data file and in every record buffer the kernel builds. Stored form,
// little-endian with format byte 1:
//
//   offset 0  u32  lval           low 32 bits of the object's running number
//   offset 4  u16  hval           high 16 bits of the running number
//   offset 6  u16  class number
//   offset 8  u16  class version  of the description the record was written under
//   offset 10 u16  property flags (NxProperties)
//
// The object id's blkid and the reference's database part are kept in
// memory only. This layout is stored in every database: changing it breaks
// every existing database.
//
// Not thread-safe: a plain value.
#ifndef NX_INC_NXRECORDHEADER_H_
#define NX_INC_NXRECORDHEADER_H_

#include "inc/nxexport.h"
#include "inc/nxobjid.h"
#include "inc/nxproperties.h"
#include "sys/nxplatform.h"

// Stored size of the record header.
#define NxRECORD_HEADER_SIZE 12u

class NX_EXPORT NxRecordHeader {
 public:
  // All zero.
  NxRecordHeader();
  // Id, database part and class id of the reference; property flags 0.
  explicit NxRecordHeader(const NxRef& ref);
  NxRecordHeader(const NxRef& ref, const NxProperties& props);
  NxRecordHeader(const NxRecordHeader&) = default;
  NxRecordHeader& operator=(const NxRecordHeader&) = default;
  // Zeroes the header.
  ~NxRecordHeader();

  NxRef GetRef() const;
  NxProperties GetProps() const { return NxProperties(flags); }

  // Takes id, database part and class id and clears the property flags.
  NxRecordHeader operator=(const NxRef& ref);
  // Replace the property flags, or the blkid; both answer a copy.
  NxRecordHeader operator+=(const NxProperties& props);
  NxRecordHeader operator+=(unsigned blockId);

  // The type-manager style functions of the header: the stored form in the
  // byte order of `format`. Store and Load answer 12; Load sets blkid and
  // dbid to 0. `count` is not used; SizeGet is 12 whatever it is given.
  static u32 Store(void* dst, const NxRecordHeader* src, u8 format, unsigned count);
  static u32 Load(NxRecordHeader* dst, const void* src, u8 format, unsigned count);
  static u32 SizeGet(const void* value, u8 format, u8 second, unsigned count);

  u32 lval;
  u16 hval;
  u16 classNumber;
  u16 classVersion;
  u16 flags;
  u32 blkid;  // memory only
  u16 dbid;   // memory only
};

static_assert(sizeof(u32) + 4 * sizeof(u16) == NxRECORD_HEADER_SIZE,
              "a stored record header is 12 bytes: lval, hval, class number, version, flags");

#endif  // NX_INC_NXRECORDHEADER_H_
