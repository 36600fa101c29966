// The queue format of query objects: record sizes and the little-endian
// fields (format byte 1) that the writers and the reader share. Stored in
// queues and sent to peers: changing a size or an offset breaks every
// client and server of another build.
#ifndef NX_NXCORE_QUERY_QUERY_FORMAT_H_
#define NX_NXCORE_QUERY_QUERY_FORMAT_H_

#include <cstring>

#include "inc/nxobjid.h"
#include "sys/nxplatform.h"

namespace nxquery {

// Record lengths, the length field included.
inline constexpr u32 kMemberRecord = 21;
inline constexpr u32 kSortRecord = 23;
inline constexpr u32 kOldSortRecord = 17;
inline constexpr u32 kSubQueryRecord = 24;
// The smallest stored text: its u16 length and nothing behind it.
inline constexpr u32 kTextMin = 2;
// Stored object ids and references (type manager, format 1).
inline constexpr u32 kStoredObjId = 10;
inline constexpr u32 kStoredRef = 14;
// The largest queue a peer may send.
inline constexpr u32 kMaxTransportQueue = 16u * 1024u * 1024u;

// Writes fields one after the other into a buffer the caller sized.
class FieldWriter {
 public:
  explicit FieldWriter(u8* out) : out_(out) {}
  void U8(u8 v) { out_[at_++] = v; }
  void U16(u16 v) {
    out_[at_++] = static_cast<u8>(v);
    out_[at_++] = static_cast<u8>(v >> 8);
  }
  void U32(u32 v) {
    for (int i = 0; i < 4; ++i) out_[at_++] = static_cast<u8>(v >> (8 * i));
  }
  void ClassId(const NxClassId& id) {
    U16(id.classNumber);
    U16(id.version);
  }
  void Bytes(const void* p, u32 n) {
    std::memcpy(out_ + at_, p, n);
    at_ += n;
  }
  u8* Here() { return out_ + at_; }
  void Skip(u32 n) { at_ += n; }
  u32 Size() const { return at_; }

 private:
  u8* out_;
  u32 at_ = 0;
};

// Reads fields of a payload whose size was checked against the record's.
class FieldReader {
 public:
  FieldReader(const u8* in, u32 size) : in_(in), size_(size) {}
  bool Has(u32 n) const { return n <= size_ - at_; }
  u8 U8() { return in_[at_++]; }
  u16 U16() {
    const u16 v = static_cast<u16>(in_[at_] | (in_[at_ + 1] << 8));
    at_ += 2;
    return v;
  }
  u32 U32() {
    u32 v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<u32>(in_[at_ + i]) << (8 * i);
    at_ += 4;
    return v;
  }
  NxClassId ClassId() {
    const u16 number = U16();
    const u16 version = U16();
    return NxClassId(number, version);
  }
  const u8* Here() const { return in_ + at_; }
  void Skip(u32 n) { at_ += n; }
  u32 Left() const { return size_ - at_; }

 private:
  const u8* in_;
  u32 size_;
  u32 at_ = 0;
};

inline u32 LoadU32(const u8* p) {
  return static_cast<u32>(p[0]) | static_cast<u32>(p[1]) << 8 | static_cast<u32>(p[2]) << 16 |
         static_cast<u32>(p[3]) << 24;
}

}  // namespace nxquery

#endif  // NX_NXCORE_QUERY_QUERY_FORMAT_H_
