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

const NxTypeMgr& TypeMgr() {
  static const NxTypeMgr manager(5);
  return manager;
}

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
    for (int i = 0; i < 4; ++i) out_[pos_ + i] = static_cast<u8>(v >> (8 * i));
    pos_ += 4;
    return true;
  }
  bool ObjId(const NxObjId& id) { return Typed(NxOBJID_T, &id, kObjIdSize); }
  bool DateTime(const NxDateTime& t) { return Typed(NxDATIME_T, &t, kDateTimeSize); }
  bool String(const NxString& s) { return Typed(NxSTRING_T, &s, StoredLength(s)); }

 private:
  bool Room(u32 n) const { return pos_ + n <= kRootBlockSize; }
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

}  // namespace

u32 RootBlockChecksum(const u8* record) {
  return CalcCheckSum(record + kChecksumFrom, kChecksumLength, nullptr);
}

int EncodeRootBlock(NxRootBlockFields& f, u8* out) {
  std::memset(out, 0, kRootBlockSize);
  // The limit files were always written under, then the true size of
  // every field: a long parent base name or a two-byte code set must not
  // run past the record either.
  if (kOffStrings + kReservedAfterNames + f.dictLogicalName.Len() + f.dictPhysicalName.Len() >
      kRootBlockSize) {
    return ERR_NX_DICTIONARY_NAME_TOO_LONG;
  }
  NxObjId firstUser = f.firstUserSurr;
  firstUser.B = 0;
  NxObjId lastFetchable = f.lastFetchableSurr;
  lastFetchable.B = 0;
  const u32 compatibility = f.compatibilityVersion != 0 ? f.compatibilityVersion : NxDBVERSION;
  const u16 typeMgr = f.typeMgrVersion != 0 ? f.typeMgrVersion : 5;

  Writer w(out);
  bool ok = w.U32(f.version);
  w.At(kOffFirstUserSurr);
  ok = ok && w.ObjId(firstUser) && w.U32(f.version) && w.U32(compatibility) &&
       w.U32(f.internalRecordIds[NxIR_BASEDIR]) && w.U32(f.internalRecordIds[NxIR_REVLOG]) &&
       w.U32(f.internalRecordIds[NxIR_DICTSTUB]) && w.DateTime(f.creationTime) &&
       w.DateTime(f.dictVersInfo.creationTime) && w.DateTime(f.parentBaseTime) &&
       w.U16(f.dbProperties) && w.U16(f.dictVersInfo.revision) &&
       w.U16(f.dictVersInfo.indexVersion) && w.U16(f.dictVersInfo.layoutVersion) &&
       w.String(f.dictLogicalName) && w.String(f.dictPhysicalName) &&
       w.String(f.parentBaseName) && w.U16(typeMgr) &&
       w.DateTime(f.dictVersInfo.modificationTime) &&
       w.U32(f.internalRecordIds[NxIR_REVCHGLOG]) &&
       w.U32(f.internalRecordIds[NxIR_CLID_MAP_TABLE]) && w.U32(f.neededBuild);
  if (ok && f.version >= kFormatWithRuntime) {
    ok = w.U32(f.internalRecordIds[NxIR_RUNTIME]) &&
         w.U32(f.internalRecordIds[NxIR_REPLICATION_REG]) && w.DateTime(f.modificationTime);
  }
  if (ok && f.version >= kFormatWithDupTree) ok = w.U16(f.convert2DupTree);
  if (ok && f.version >= kFormatWithIndexDesc) {
    ok = w.U32(f.internalRecordIds[NxIR_INDEX_DESC]) &&
         w.U32(f.internalRecordIds[NxIR_SCHEDULER_DESC]) && w.ObjId(lastFetchable);
  }
  if (ok && f.version >= kFormatWithAutoValue) ok = w.U32(f.internalRecordIds[NxIR_AUTO_VALUE]);
  if (!ok) {
    std::memset(out, 0, kRootBlockSize);
    return ERR_NX_DICTIONARY_NAME_TOO_LONG;
  }
  f.checksum = RootBlockChecksum(out);
  for (int i = 0; i < 4; ++i) out[kOffChecksum + i] = static_cast<u8>(f.checksum >> (8 * i));
  return 0;
}

int DecodeRootBlock(const u8* in, u32 length, NxRootBlockFields& f, DecodeResult& info) {
  if (length > kRootBlockReadSize) length = kRootBlockReadSize;
  if (length < kOffStrings) return ERR_NX_ROOTBLOCK_CHECKSUM;
  info.versionAt0 = Get32(in + kOffVersion);
  info.versionAt18 = Get32(in + kOffVersionAgain);
  info.storedChecksum = Get32(in + kOffChecksum);
  info.computedChecksum = RootBlockChecksum(in);
  const u32 optional = info.versionAt18;
  Reader r(in, length);
  f.version = info.versionAt0;
  f.checksum = info.storedChecksum;
  r.At(kOffFirstUserSurr);
  u32 again = 0;
  bool ok = r.ObjId(f.firstUserSurr) && r.U32(again) && r.U32(f.compatibilityVersion) &&
            r.U32(f.internalRecordIds[NxIR_BASEDIR]) && r.U32(f.internalRecordIds[NxIR_REVLOG]) &&
            r.U32(f.internalRecordIds[NxIR_DICTSTUB]) && r.DateTime(f.creationTime) &&
            r.DateTime(f.dictVersInfo.creationTime) && r.DateTime(f.parentBaseTime) &&
            r.U16(f.dbProperties) && r.U16(f.dictVersInfo.revision) &&
            r.U16(f.dictVersInfo.indexVersion) && r.U16(f.dictVersInfo.layoutVersion) &&
            r.String(f.dictLogicalName) && r.String(f.dictPhysicalName) &&
            r.String(f.parentBaseName) && r.U16(f.typeMgrVersion) &&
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
