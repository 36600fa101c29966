// The writers of the revision-log and update-log records.
#include "nxcore/shell/rev_log_format.h"

#include <utility>

#include "inc/nxerror.h"
#include "inc/nxtypmgr.h"

namespace nx_shell {
namespace {

constexpr u32 kDateTimeSize = 7;
// The room the first sizing of an update log allows each entry's strings.
constexpr u32 kUpdateEntryAllowance = 50;

const NxTypeMgr& TypeMgr() {
  static const NxTypeMgr manager(5);
  return manager;
}

// Low byte first whatever the host's byte order: 0x1234 becomes 34 12.
void PutU16(std::vector<u8>& out, u16 v) {
  out.push_back(static_cast<u8>(v));
  out.push_back(static_cast<u8>(v >> 8));
}

void PutU32(std::vector<u8>& out, u32 v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<u8>(v >> (8 * i)));
}

// A value in the type manager's stored form (format byte 1).
void PutTyped(std::vector<u8>& out, char type, const void* value) {
  // The size is asked for first because Store writes straight into the vector, which must already
  // have the room.
  const u32 size = TypeMgr().DiskLenGet(type, value, NX_FORMAT_RECORD, 1);
  const size_t at = out.size();
  out.resize(at + size);
  (void)TypeMgr().Store(type, out.data() + at, value, NX_FORMAT_RECORD, 1);  // sized above
}

// A bounded reader of a stored record.
class Reader {
 public:
  // The start offset may lie beyond the end: Has then refuses each read. A read that fails leaves
  // the position where it was.
  Reader(const u8* data, u32 length, u32 at) : data_(data), length_(length), at_(at) {}
  bool U16(u16& v) {
    if (!Has(2)) return false;
    v = static_cast<u16>(data_[at_] | (data_[at_ + 1] << 8));
    at_ += 2;
    return true;
  }
  bool U32(u32& v) {
    if (!Has(4)) return false;
    v = 0;
    // Goes from the highest byte down, so the bytes AA FF 00 00 give 0xFFAA.
    for (int i = 3; i >= 0; --i) v = (v << 8) | data_[at_ + static_cast<u32>(i)];
    at_ += 4;
    return true;
  }
  bool DateTime(NxDateTime& v) {
    if (!Has(kDateTimeSize)) return false;
    (void)TypeMgr().Load(NxDATIME_T, &v, data_ + at_, NX_FORMAT_RECORD, 1);  // 7 bytes checked
    at_ += kDateTimeSize;
    return true;
  }
  // A stored string: u16 length of what follows, then that many bytes.
  bool String(NxString& v) {
    u16 rest = 0;
    if (!Has(2)) return false;
    // The length is only peeked at, without moving on, because Load expects the string with its
    // two length bytes in front.
    rest = static_cast<u16>(data_[at_] | (data_[at_ + 1] << 8));
    if (!Has(2u + rest)) return false;
    const u32 used = TypeMgr().Load(NxSTRING_T, &v, data_ + at_, NX_FORMAT_RECORD, 1);
    if (used == 0 || used > 2u + rest) return false;
    // Moves by the stored length even if Load used fewer bytes, so the next field is found where
    // the record says it starts.
    at_ += 2u + rest;
    return true;
  }
  // Room for count entries of at least `each` bytes.
  bool Holds(u32 count, u32 each) const {
    // The product is formed in 64 bits because count comes from the record: 429496730 entries of
    // 10 bytes would wrap to 4 in 32 bits and seem to fit. A read must have succeeded before, so
    // that at_ is not beyond length_.
    return static_cast<u64>(count) * each <= static_cast<u64>(length_ - at_);
  }

 private:
  // Testing at_ first keeps the subtraction from wrapping, and comparing with the remainder avoids
  // an overflow in at_ + n.
  bool Has(u32 n) const { return at_ <= length_ && n <= length_ - at_; }
  const u8* data_;
  u32 length_;
  u32 at_;
};

}  // namespace

int DecodeRevisionLogs(const u8* record, u32 length, u32 headerLength, u32& version,
                       std::vector<RevisionLogImage>& entries) {
  if (record == nullptr || length < headerLength) return ERR_NX_BUFFER_CORRUPTED;
  Reader in(record, length, headerLength);
  u32 first = 0;
  u32 count = 0;
  if (!in.U32(first)) return ERR_NX_BUFFER_CORRUPTED;
  version = 0;
  // The first integer decides the layout: with 0xFFAA the version and count follow, while a value
  // such as 3 is itself the count.
  if (first == kLogMarker) {
    if (!in.U32(version) || !in.U32(count)) return ERR_NX_BUFFER_CORRUPTED;
    if (version > 1) return ERR_NX_DATABASE_NEWER_VERSION;
  } else {
    count = first;  // the oldest layout starts with the count
  }
  // Gives 13 bytes for version 1 and 11 for version 0. The check comes before the vector is made,
  // so a damaged count cannot ask for more entries than the record could hold.
  const u32 each = (version == 1 ? 6 : 4) + kDateTimeSize;
  if (!in.Holds(count, each)) return ERR_NX_BUFFER_CORRUPTED;
  std::vector<RevisionLogImage> read(count);
  for (RevisionLogImage& e : read) {
    if (!in.U16(e.revision) || !in.U16(e.changes)) return ERR_NX_BUFFER_CORRUPTED;
    if (version == 1) {
      if (!in.U16(e.revisionPredec)) return ERR_NX_BUFFER_CORRUPTED;
    } else {
      e.revisionPredec = static_cast<u16>(e.revision - 1);
    }
    if (!in.DateTime(e.revtime)) return ERR_NX_BUFFER_CORRUPTED;
  }
  // Handed over only when each entry was read, so a failure leaves the caller's list untouched;
  // version may have been set by then.
  entries = std::move(read);
  return 0;
}

int DecodeUpdateLogs(const u8* record, u32 length, u32 headerLength, u32& version,
                     std::vector<UpdateLogImage>& entries) {
  if (record == nullptr || length < headerLength) return ERR_NX_BUFFER_CORRUPTED;
  Reader in(record, length, headerLength);
  u32 count = 0;
  if (!in.U32(version) || !in.U32(count)) return ERR_NX_BUFFER_CORRUPTED;
  if (version > 1) return ERR_NX_DATABASE_NEWER_VERSION;
  // Each entry holds its integers and two strings of at least 2 bytes.
  const u32 each = (version == 1 ? 8 : 6) + 4;
  // Only a lower bound, 12 or 10 bytes per entry, since the strings vary in length; String checks
  // each one against the end again.
  if (!in.Holds(count, each)) return ERR_NX_BUFFER_CORRUPTED;
  std::vector<UpdateLogImage> read(count);
  for (UpdateLogImage& e : read) {
    if (!in.U16(e.revision) || !in.U16(e.attr) || !in.U16(e.classid)) return ERR_NX_BUFFER_CORRUPTED;
    if (version == 1) {
      if (!in.U16(e.revisionPredec)) return ERR_NX_BUFFER_CORRUPTED;
    } else {
      // The subtraction wraps in 16 bits, so revision 0 yields 0xFFFF.
      e.revisionPredec = static_cast<u16>(e.revision - 1);
    }
    if (!in.String(e.svname) || !in.String(e.idxname)) return ERR_NX_BUFFER_CORRUPTED;
  }
  entries = std::move(read);
  return 0;
}

std::vector<u8> EncodeRevisionLogs(const std::vector<RevisionLogImage>& entries, u32 dbVersion,
                                   u32 headerLength) {
  std::vector<u8> out(headerLength, 0);
  const bool current = dbVersion >= kLogNewFormat;
  if (current) {
    PutU32(out, kLogMarker);
    PutU32(out, 1);
  }
  PutU32(out, static_cast<u32>(entries.size()));
  for (const RevisionLogImage& e : entries) {
    PutU16(out, e.revision);
    PutU16(out, e.changes);
    if (current) {
      // An unset predecessor of revision 5 is written as 4, the same value the decoder derives for
      // the old layout.
      PutU16(out, e.revisionPredec == kUnsetRevision ? static_cast<u16>(e.revision - 1)
                                                     : e.revisionPredec);
    }
    const size_t at = out.size();
    PutTyped(out, NxDATIME_T, &e.revtime);
    // Brings the date to exactly 7 bytes, the fixed step by which the decoder moves on.
    out.resize(at + kDateTimeSize, 0);
  }
  if (out.size() < kLogMinimumRecord) out.resize(kLogMinimumRecord, 0);
  return out;
}

std::vector<u8> EncodeUpdateLogs(const std::vector<UpdateLogImage>& entries, u32 revision,
                                 u32 dbVersion, u32 headerLength) {
  std::vector<u8> out(headerLength, 0);
  const bool current = dbVersion >= kLogNewFormat;
  PutU32(out, current ? 1u : 0u);
  PutU32(out, static_cast<u32>(entries.size()));
  for (const UpdateLogImage& e : entries) {
    // The log's revision is cut to its low 16 bits to fit the field.
    PutU16(out, e.revision == kUnsetRevision ? static_cast<u16>(revision) : e.revision);
    PutU16(out, e.attr);
    PutU16(out, e.classid);
    if (current) PutU16(out, e.revisionPredec);
    PutTyped(out, NxSTRING_T, &e.svname);
    PutTyped(out, NxSTRING_T, &e.idxname);
  }
  const u32 integers = current ? 8 : 6;
  // With a 10-byte header and ten current entries this is 10 + 8 + 10 * 58 = 598; with three it is
  // 192, which the minimum raises to 512.
  size_t sized = headerLength + 8 + entries.size() * (integers + kUpdateEntryAllowance);
  if (sized < kLogMinimumRecord) sized = kLogMinimumRecord;
  // Entries that do not fit the first sizing make the record exactly as
  // long as they need.
  if (out.size() <= sized) out.resize(sized, 0);
  return out;
}

}  // namespace nx_shell
