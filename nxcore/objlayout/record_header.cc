// The record header's memory form and its stored 12 bytes.
#include "inc/nxrecordheader.h"

#include "inc/tools/nxbyteorder.h"

NxRecordHeader::NxRecordHeader()
    : lval(0), hval(0), classNumber(0), classVersion(0), flags(0), blkid(0), dbid(0) {}

NxRecordHeader::NxRecordHeader(const NxRef& ref) : NxRecordHeader() { *this = ref; }

// The flags must be set after the delegated constructor, since assigning a reference clears them.
NxRecordHeader::NxRecordHeader(const NxRef& ref, const NxProperties& props) : NxRecordHeader(ref) {
  flags = props.flags;
}

NxRecordHeader::~NxRecordHeader() {
  lval = 0;
  hval = 0;
  classNumber = 0;
  classVersion = 0;
  flags = 0;
  blkid = 0;
  dbid = 0;
}

// Rebuilds the reference from the header; the flags have no place in it and are dropped.
NxRef NxRecordHeader::GetRef() const {
  NxRef ref;
  ref.oid.B = blkid;
  ref.oid.L = lval;
  ref.oid.H = hval;
  ref.D = dbid;
  ref.clid = NxClassId(classNumber, classVersion);
  return ref;
}

// Resets the flags as well, so properties have to be applied after the reference.
NxRecordHeader NxRecordHeader::operator=(const NxRef& ref) {
  blkid = ref.oid.B;
  lval = ref.oid.L;
  hval = ref.oid.H;
  dbid = ref.D;
  classNumber = ref.clid.classNumber;
  classVersion = ref.clid.version;
  flags = 0;
  return *this;
}

// Replaces the flags rather than combining them with the old ones.
NxRecordHeader NxRecordHeader::operator+=(const NxProperties& props) {
  flags = props.flags;
  return *this;
}

// Sets the block id, which Load leaves at 0.
NxRecordHeader NxRecordHeader::operator+=(unsigned blockId) {
  blkid = blockId;
  return *this;
}

// The fields lie without gaps at offsets 0, 4, 6, 8 and 10: four bytes for lval and two for each
// of the others, 12 in all. blkid and dbid are not stored.
u32 NxRecordHeader::Store(void* dst, const NxRecordHeader* src, u8 format, unsigned /*count*/) {
  u8* p = static_cast<u8*>(dst);
  NxStoreOne(p, src->lval, format);
  NxStoreOne(p + 4, src->hval, format);
  NxStoreOne(p + 6, src->classNumber, format);
  NxStoreOne(p + 8, src->classVersion, format);
  NxStoreOne(p + 10, src->flags, format);
  return NxRECORD_HEADER_SIZE;
}

// Offsets and widths must match Store.
u32 NxRecordHeader::Load(NxRecordHeader* dst, const void* src, u8 format, unsigned /*count*/) {
  const u8* p = static_cast<const u8*>(src);
  dst->lval = NxLoadOne<u32>(p, format);
  dst->hval = NxLoadOne<u16>(p + 4, format);
  dst->classNumber = NxLoadOne<u16>(p + 6, format);
  dst->classVersion = NxLoadOne<u16>(p + 8, format);
  dst->flags = NxLoadOne<u16>(p + 10, format);
  // The stored form lacks these two, so they are cleared and a caller needing a full reference
  // must supply them.
  dst->blkid = 0;
  dst->dbid = 0;
  return NxRECORD_HEADER_SIZE;
}

// The size is the same for any value or format.
u32 NxRecordHeader::SizeGet(const void* /*value*/, u8 /*format*/, u8 /*second*/,
                            unsigned /*count*/) {
  return NxRECORD_HEADER_SIZE;
}
