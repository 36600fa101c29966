// The record header's memory form and its stored 12 bytes.
#include "inc/nxrecordheader.h"

#include <cstring>

#include "inc/tools/nxbyteorder.h"

namespace {

// Every record read and written passes here, several times a load: the
// fields are turned in registers, in the byte order the format byte names
// (the same orders as the byte-order functions').
u16 Swapped(u16 v) { return __builtin_bswap16(v); }
u32 Swapped(u32 v) { return __builtin_bswap32(v); }

template <typename U>
U Decode(const u8* p, bool big) {
  U v;
  std::memcpy(&v, p, sizeof v);
  return big ? Swapped(v) : v;
}

template <typename U>
void Encode(u8* p, U v, bool big) {
  if (big) v = Swapped(v);
  std::memcpy(p, &v, sizeof v);
}

}  // namespace

NxRecordHeader::NxRecordHeader()
    : lval(0), hval(0), classNumber(0), classVersion(0), flags(0), blkid(0), dbid(0) {}

NxRecordHeader::NxRecordHeader(const NxRef& ref) : NxRecordHeader() { *this = ref; }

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

NxRef NxRecordHeader::GetRef() const {
  NxRef ref;
  ref.oid.B = blkid;
  ref.oid.L = lval;
  ref.oid.H = hval;
  ref.D = dbid;
  ref.clid = NxClassId(classNumber, classVersion);
  return ref;
}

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

NxRecordHeader NxRecordHeader::operator+=(const NxProperties& props) {
  flags = props.flags;
  return *this;
}

NxRecordHeader NxRecordHeader::operator+=(unsigned blockId) {
  blkid = blockId;
  return *this;
}

u32 NxRecordHeader::Store(void* dst, const NxRecordHeader* src, u8 format, unsigned /*count*/) {
  u8* p = static_cast<u8*>(dst);
  const bool big = NxIsBigEndianIntFormat(format);
  Encode(p, src->lval, big);
  Encode(p + 4, src->hval, big);
  Encode(p + 6, src->classNumber, big);
  Encode(p + 8, src->classVersion, big);
  Encode(p + 10, src->flags, big);
  return NxRECORD_HEADER_SIZE;
}

u32 NxRecordHeader::Load(NxRecordHeader* dst, const void* src, u8 format, unsigned /*count*/) {
  const u8* p = static_cast<const u8*>(src);
  const bool big = NxIsBigEndianIntFormat(format);
  dst->lval = Decode<u32>(p, big);
  dst->hval = Decode<u16>(p + 4, big);
  dst->classNumber = Decode<u16>(p + 6, big);
  dst->classVersion = Decode<u16>(p + 8, big);
  dst->flags = Decode<u16>(p + 10, big);
  dst->blkid = 0;
  dst->dbid = 0;
  return NxRECORD_HEADER_SIZE;
}

u32 NxRecordHeader::SizeGet(const void* /*value*/, u8 /*format*/, u8 /*second*/,
                            unsigned /*count*/) {
  return NxRECORD_HEADER_SIZE;
}
