// The current format's root block writer and reader.
#include "nxcore/storage/root_block_format.h"

#include <cstring>

#include "inc/nxerror.h"
#include "inc/nxtypmgr.h"
#include "inc/tools/nxbyteorder.h"

namespace nx_storage {
namespace {

constexpr u32 kObjIdSize = 10;
constexpr u32 kDateTimeSize = 7;
constexpr u32 kStringOverhead = 6;  // length, code set, language, 0x00 0xFF
constexpr u8 kFormat = NX_FORMAT_RECORD;

// Built on the first call and then shared by every writer and reader here; C++ guarantees that
// concurrent first calls construct it once.
const NxTypeMgr& TypeMgr() {
  static const NxTypeMgr manager(5);
  return manager;
}

// Asks the type manager for the whole stored size, so that Typed can check room before it writes
// and compare the result afterwards.
u32 StoredLength(const NxString& s) {
  return TypeMgr().DiskLenGet(NxSTRING_T, &s, kFormat, 1);
}

// Sequential writer over the record; every write is checked against the
// record's end first.
class Writer {
 public:
  explicit Writer(u8* out) : out_(out) {}
  void At(u32 offset) { pos_ = offset; }
  u32 Position() const { return pos_; }
  bool U16(u16 v) {
    if (!Room(2)) return false;
    out_[pos_] = static_cast<u8>(v);
    out_[pos_ + 1] = static_cast<u8>(v >> 8);
    pos_ += 2;
    return true;
  }
  bool U32(u32 v) {
    if (!Room(4)) return false;
    // Lowest byte first whatever the machine's order: 0x00000510 (1296) is stored as 10 05 00 00.
    for (int i = 0; i < 4; ++i) out_[pos_ + i] = static_cast<u8>(v >> (8 * i));
    pos_ += 4;
    return true;
  }
  bool ObjId(const NxObjId& id) { return Typed(NxOBJID_T, &id, kObjIdSize); }
  bool DateTime(const NxDateTime& t) { return Typed(NxDATIME_T, &t, kDateTimeSize); }
  bool String(const NxString& s) { return Typed(NxSTRING_T, &s, StoredLength(s)); }

 private:
  bool Room(u32 n) const { return pos_ + n <= kRootBlockSize; }
  // Stores into a scratch buffer first, and copies only when the type manager wrote exactly `size`
  // bytes. On a refusal neither the record nor the position changes, so a field of unexpected size
  // cannot shift the ones behind it.
  bool Typed(char type, const void* value, u32 size) {
    if (!Room(size)) return false;
    u8 scratch[kRootBlockSize];
    const u32 written = TypeMgr().Store(type, scratch, value, kFormat, 1);
    if (written != size) return false;
    std::memcpy(out_ + pos_, scratch, size);
    pos_ += size;
    return true;
  }
  u8* out_;
  u32 pos_ = 0;
};

// Sequential reader bounded by the record's length.
class Reader {
 public:
  Reader(const u8* in, u32 length) : in_(in), length_(length) {}
  void At(u32 offset) { pos_ = offset; }
  bool U16(u16& v) {
    if (!Room(2)) return false;
    v = static_cast<u16>(in_[pos_] | (in_[pos_ + 1] << 8));
    pos_ += 2;
    return true;
  }
  bool U32(u32& v) {
    if (!Room(4)) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<u32>(in_[pos_ + i]) << (8 * i);
    pos_ += 4;
    return true;
  }
  bool ObjId(NxObjId& id) { return Typed(NxOBJID_T, &id, kObjIdSize); }
  bool DateTime(NxDateTime& t) { return Typed(NxDATIME_T, &t, kDateTimeSize); }
  // Checks the stored string's frame before the type manager sees it. The 2-byte length counts
  // what follows it: code set, language, characters and the two end bytes, hence at least 4. "ABC"
  // in a one-byte code set has length 7 and takes 9 bytes, with 0x00 0xFF at its bytes 7 and 8. A
  // refusal leaves the position where it was.
  bool String(NxString& s) {
    if (!Room(2)) return false;
    const u32 follows = static_cast<u32>(in_[pos_] | (in_[pos_ + 1] << 8));
    if (follows < 4 || !Room(2 + follows)) return false;
    const u8* end = in_ + pos_ + 2 + follows;
    if (end[-2] != 0x00 || end[-1] != 0xFF) return false;
    const u8 codeSet = in_[pos_ + 2];
    // Two-byte code sets carry whole 16-bit characters.
    if (codeSet >= 225 && (follows - 4) % 2 != 0) return false;
    return Typed(NxSTRING_T, &s, 2 + follows);
  }

 private:
  bool Room(u32 n) const { return pos_ + n <= length_; }
  bool Typed(char type, void* value, u32 size) {
    if (!Room(size)) return false;
    const u32 read = TypeMgr().Load(type, value, in_ + pos_, kFormat, 1);
    // The loaded size must be the framed size, or the next field would be read from the wrong
    // place. `value` may already have been changed when this refuses, so callers must not use
    // fields after a failure.
    if (read != size) return false;
    pos_ += size;
    return true;
  }
  const u8* in_;
  u32 length_;
  u32 pos_ = 0;
};

u32 Get32(const u8* p) {
  return static_cast<u32>(p[0]) | static_cast<u32>(p[1]) << 8 | static_cast<u32>(p[2]) << 16 |
         static_cast<u32>(p[3]) << 24;
}

// The body that the current format and the older ones (but 9 and 10)
// share: slots 1 to 3, the three times, the properties, the three version
// numbers and the three strings. One sequence serves the writer (with
// const fields) and the reader.
template <class Io, class Fields>
bool Body(Io& io, Fields& f) {
  return io.U32(f.internalRecordIds[NxIR_BASEDIR]) && io.U32(f.internalRecordIds[NxIR_REVLOG]) &&
         io.U32(f.internalRecordIds[NxIR_DICTSTUB]) && io.DateTime(f.creationTime) &&
         io.DateTime(f.dictVersInfo.creationTime) && io.DateTime(f.parentBaseTime) &&
         io.U16(f.dbProperties) && io.U16(f.dictVersInfo.revision) &&
         io.U16(f.dictVersInfo.indexVersion) && io.U16(f.dictVersInfo.layoutVersion) &&
         io.String(f.dictLogicalName) && io.String(f.dictPhysicalName) &&
         io.String(f.parentBaseName);
}

}  // namespace

// Reads up to byte 497 whatever the record's length, so the buffer must hold 498 bytes. Bytes 0 to
// 7 stay outside: the checksum cannot cover itself, and the format at offset 0 is not covered,
// while its copy at 18 is.
u32 RootBlockChecksum(const u8* record) {
  return CalcCheckSum(record + kChecksumFrom, kChecksumLength, nullptr);
}

namespace {

// The current layout, written with the given format, compatibility version
// and needed build; `full` adds the fields after the needed build.
bool EncodeCurrent(const NxRootBlockFields& f, u8* out, u32 format, u32 compatibility,
                   u32 neededBuild, bool full) {
  NxObjId firstUser = f.firstUserSurr;
  // The B part is written as zero, through a copy because the fields are const here; both decoders
  // clear it again after reading.
  firstUser.B = 0;
  NxObjId lastFetchable = f.lastFetchableSurr;
  lastFetchable.B = 0;
  const u16 typeMgr = f.typeMgrVersion != 0 ? f.typeMgrVersion : 5;
  Writer w(out);
  bool ok = w.U32(format);
  // Skips offsets 4 to 7, which stay zero until EncodeRootBlock puts the checksum there.
  w.At(kOffFirstUserSurr);
  ok = ok && w.ObjId(firstUser) && w.U32(format) && w.U32(compatibility) &&
       Body(w, f) && w.U16(typeMgr) &&
       w.DateTime(f.dictVersInfo.modificationTime) &&
       w.U32(f.internalRecordIds[NxIR_REVCHGLOG]) &&
       w.U32(f.internalRecordIds[NxIR_CLID_MAP_TABLE]) && w.U32(neededBuild);
  if (!full) return ok;
  // The optional groups must stay in ascending order of format: DecodeRootBlock has no offsets for
  // them and finds each one only by having read those before it. Testing `ok` first keeps an
  // earlier failure from being overwritten.
  if (ok && format >= kFormatWithRuntime) {
    ok = w.U32(f.internalRecordIds[NxIR_RUNTIME]) &&
         w.U32(f.internalRecordIds[NxIR_REPLICATION_REG]) && w.DateTime(f.modificationTime);
  }
  if (ok && format >= kFormatWithDupTree) ok = w.U16(f.convert2DupTree);
  if (ok && format >= kFormatWithIndexDesc) {
    ok = w.U32(f.internalRecordIds[NxIR_INDEX_DESC]) &&
         w.U32(f.internalRecordIds[NxIR_SCHEDULER_DESC]) && w.ObjId(lastFetchable);
  }
  if (ok && format >= kFormatWithAutoValue) ok = w.U32(f.internalRecordIds[NxIR_AUTO_VALUE]);
  return ok;
}

// An older format (13 to 1294) in its own layout, without a checksum.
bool EncodeOlder(const NxRootBlockFields& f, u8* out) {
  NxObjId firstUser = f.firstUserSurr;
  firstUser.B = 0;
  const u32 compatibility = f.compatibilityVersion != 0 ? f.compatibilityVersion : f.version;
  Writer w(out);
  bool ok = w.U32(f.version) && w.ObjId(firstUser) && w.U32(f.version) && w.U32(compatibility) &&
            Body(w, f);
  if (ok && f.version >= kOlderFormatWithTypeMgr) {
    ok = w.U16(f.typeMgrVersion != 0 ? f.typeMgrVersion : 5) &&
         w.DateTime(f.dictVersInfo.modificationTime);
  }
  return ok;
}

}  // namespace

int EncodeRootBlock(NxRootBlockFields& f, u8* out) {
  std::memset(out, 0, kRootBlockSize);
  // The limit files were always written under, then the true size of
  // every field: a long parent base name or a two-byte code set must not
  // run past the record either.
  if (kOffStrings + kReservedAfterNames + f.dictLogicalName.Len() + f.dictPhysicalName.Len() >
      kRootBlockSize) {
    return ERR_NX_DICTIONARY_NAME_TOO_LONG;
  }
  bool ok = false;
  bool sealed = true;
  // Picks the layout by the fields' format. 1296 and later keep their number, 1295 becomes 1296,
  // 12 and below become NxDBVERSION, and 13 to 1294 stay as they are. f.version is not changed by
  // this, so after a move it still differs from the format in the record.
  if (f.version >= kFirstCurrentFormat) {
    const u32 compatibility = f.compatibilityVersion != 0 ? f.compatibilityVersion : NxDBVERSION;
    ok = EncodeCurrent(f, out, f.version, compatibility, f.neededBuild, true);
  } else if (f.version == kLastOlderFormat) {
    // The last older format moves into the current layout, without the
    // fields that came after it.
    ok = EncodeCurrent(f, out, kFirstCurrentFormat, kFirstCurrentFormat, kOlderWriterBuild, false);
  } else if (f.version <= kOldestRewrittenFormat) {
    ok = EncodeCurrent(f, out, NxDBVERSION, NxDBVERSION, f.neededBuild, false);
  } else {
    ok = EncodeOlder(f, out);
    sealed = false;
  }
  // Clears what was written before the field that failed. Any failed field gives this same error,
  // not only a long name.
  if (!ok) {
    std::memset(out, 0, kRootBlockSize);
    return ERR_NX_DICTIONARY_NAME_TOO_LONG;
  }
  if (sealed) {
    // Computed last, once every covered byte is final. Storing it at offsets 4 to 7 does not alter
    // the sum, which starts at 8. Records in an older layout get none, and f.checksum then keeps
    // its former value.
    f.checksum = RootBlockChecksum(out);
    for (int i = 0; i < 4; ++i) out[kOffChecksum + i] = static_cast<u8>(f.checksum >> (8 * i));
  }
  return 0;
}

// Reads strictly in sequence, since the older layouts differ by format. On failure the fields read
// so far stay in `f`; the checksum members of `info` are not touched.
int DecodeOlderRootBlock(const u8* in, u32 length, NxRootBlockFields& f, DecodeResult& info) {
  if (length > kRootBlockReadSize) length = kRootBlockReadSize;
  Reader r(in, length);
  u32 format = 0, again = 0;
  bool ok = r.U32(format) && r.ObjId(f.firstUserSurr) && r.U32(again);
  info.versionAt0 = format;
  info.versionAt18 = again;
  f.version = format;
  if (ok && format >= kOlderFormatWithCompatibility) {
    u32 compatibility = 0;
    ok = r.U32(compatibility);
    // Taken over only when both format numbers agree; otherwise the caller's value stays.
    if (format == again) f.compatibilityVersion = compatibility;
  } else if (ok) {
    // Formats below 11 have two numbers here that are read only to move past them, so their next
    // field starts at offset 26 instead of 22.
    u32 ignored = 0, date = 0;
    ok = r.U32(ignored) && r.U32(date);
  }
  // These two formats store one slot only and put the two names before the properties and times,
  // so Body cannot read them; slots 2 and 3 keep the caller's values.
  if (ok && (format == 9 || format == 10)) {
    ok = r.U32(f.internalRecordIds[NxIR_BASEDIR]) && r.String(f.dictLogicalName) &&
         r.String(f.dictPhysicalName) && r.U16(f.dbProperties) &&
         r.U16(f.dictVersInfo.revision) && r.U16(f.dictVersInfo.indexVersion) &&
         r.U16(f.dictVersInfo.layoutVersion) && r.DateTime(f.creationTime) &&
         r.DateTime(f.dictVersInfo.creationTime) && r.DateTime(f.parentBaseTime) &&
         r.String(f.parentBaseName);
  } else if (ok) {
    ok = Body(r, f);
  }
  // Formats up to 13 do not store the type manager's version, so it follows from the format: 3 up
  // to 11, 4 for 12 and 13.
  if (format <= 11) {
    f.typeMgrVersion = 3;
  } else if (format <= 13) {
    f.typeMgrVersion = 4;
  } else if (ok) {
    ok = r.U16(f.typeMgrVersion) && r.DateTime(f.dictVersInfo.modificationTime);
  }
  if (ok && format >= kLastOlderFormat) {
    ok = r.U32(f.internalRecordIds[NxIR_REVCHGLOG]) &&
         r.U32(f.internalRecordIds[NxIR_CLID_MAP_TABLE]);
  }
  f.firstUserSurr.B = 0;
  return ok ? 0 : ERR_NX_ROOTBLOCK_CHECKSUM;
}

int DecodeRootBlock(const u8* in, u32 length, NxRootBlockFields& f, DecodeResult& info) {
  if (length > kRootBlockReadSize) length = kRootBlockReadSize;
  // Get32 below reads without the Reader's bounds, so a record that ends before the strings is
  // refused first.
  if (length < kOffStrings) return ERR_NX_ROOTBLOCK_CHECKSUM;
  info.versionAt0 = Get32(in + kOffVersion);
  info.versionAt18 = Get32(in + kOffVersionAgain);
  info.storedChecksum = Get32(in + kOffChecksum);
  // Only reported: a mismatch is not refused here, nor are differing format numbers. The caller
  // has to compare the values in `info`.
  info.computedChecksum = RootBlockChecksum(in);
  // The copy at offset 18, which the checksum covers, decides which optional groups are read.
  const u32 optional = info.versionAt18;
  Reader r(in, length);
  f.version = info.versionAt0;
  f.checksum = info.storedChecksum;
  r.At(kOffFirstUserSurr);
  u32 again = 0;
  bool ok = r.ObjId(f.firstUserSurr) && r.U32(again) && r.U32(f.compatibilityVersion) &&
            Body(r, f) && r.U16(f.typeMgrVersion) &&
            r.DateTime(f.dictVersInfo.modificationTime) &&
            r.U32(f.internalRecordIds[NxIR_REVCHGLOG]) &&
            r.U32(f.internalRecordIds[NxIR_CLID_MAP_TABLE]) && r.U32(f.neededBuild);
  if (ok && optional >= kFormatWithRuntime) {
    ok = r.U32(f.internalRecordIds[NxIR_RUNTIME]) &&
         r.U32(f.internalRecordIds[NxIR_REPLICATION_REG]) && r.DateTime(f.modificationTime);
  }
  if (ok && optional >= kFormatWithDupTree) ok = r.U16(f.convert2DupTree);
  if (ok && optional >= kFormatWithIndexDesc) {
    u32 index = 0, scheduler = 0;
    NxObjId lastFetchable;
    // The id is read even if it is then dropped, because slot 10 lies behind it. With 2324 at
    // offset 18 but 1298 at offset 0, slots 8 and 9 are set and the last fetchable id is not.
    ok = r.U32(index) && r.U32(scheduler) && r.ObjId(lastFetchable);
    f.internalRecordIds[NxIR_INDEX_DESC] = index;
    f.internalRecordIds[NxIR_SCHEDULER_DESC] = scheduler;
    // The last fetchable id follows the format at offset 0.
    if (ok && info.versionAt0 >= kFormatWithIndexDesc) f.lastFetchableSurr = lastFetchable;
  }
  if (ok && optional >= kFormatWithAutoValue) ok = r.U32(f.internalRecordIds[NxIR_AUTO_VALUE]);
  f.firstUserSurr.B = 0;
  f.lastFetchableSurr.B = 0;
  return ok ? 0 : ERR_NX_ROOTBLOCK_CHECKSUM;
}

}  // namespace nx_storage
