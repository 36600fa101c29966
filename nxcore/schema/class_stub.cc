// The class directory stub: internal record 3 of a dictionary, which lists
// every stored description version (class id, object id, and the type name
// on the newest version of each class), so that a dictionary can open
// without loading its descriptions.
//
// Stored form (little-endian, the type manager's record format): the
// administration's record header, a u32 count, the entries, then 0x30
// bytes to the end of the body. Changing it breaks every dictionary.
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "inc/nxbase.h"
#include "inc/nxerror.h"
#include "inc/nxmetatype.h"
#include "inc/nxmetatypehandle.h"
#include "inc/nxtypmgr.h"
#include "inc/tools/memfile.h"
#include "nxcore/inc/nxadmin.h"
#include "nxcore/schema/meta_classes.h"

namespace {

constexpr u16 kStubSlot = 3;
// Bytes of body per class: 14 of class id and object id, and 34 more.
constexpr u32 kBytesPerClass = 48;
constexpr u8 kPadding = 0x30;
constexpr u32 kClassIdSize = 4;
constexpr u32 kObjIdSize = 10;
// The shortest stored string: length, code set, language, 0x00, 0xFF.
constexpr u32 kEmptyStringSize = 6;

const NxTypeMgr& TypeMgr() {
  static const NxTypeMgr manager(5);
  return manager;
}

void PutStored(std::vector<u8>& out, char type, const void* value) {
  const u32 size = TypeMgr().DiskLenGet(type, value, NX_FORMAT_RECORD, 1);
  const size_t at = out.size();
  out.resize(at + size);
  (void)TypeMgr().Store(type, out.data() + at, value, NX_FORMAT_RECORD, 1);
}

// One stub entry as read, before anything is registered.
struct ReadEntry {
  NxClassId classId;
  NxObjId oid;
  NxString name;
};

// Reads bounded by the body: every field is checked against the bytes
// left before it is taken.
class StubReader {
 public:
  StubReader(const u8* data, u32 length) : data_(data), length_(length) {}
  bool U32(u32& v) {
    if (Left() < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<u32>(data_[pos_ + i]) << (8 * i);
    pos_ += 4;
    return true;
  }
  bool Fixed(char type, void* value, u32 size) {
    if (Left() < size) return false;
    pos_ += TypeMgr().Load(type, value, data_ + pos_, NX_FORMAT_RECORD, 1);
    return true;
  }
  bool String(NxString& s) {
    if (Left() < 2) return false;
    const u32 follows = static_cast<u32>(data_[pos_] | (data_[pos_ + 1] << 8));
    if (follows < 4 || follows > Left() - 2) return false;
    const u8* end = data_ + pos_ + 2 + follows;
    if (end[-2] != 0x00 || end[-1] != 0xFF) return false;
    if (data_[pos_ + 2] >= 225 && (follows - 4) % 2 != 0) return false;
    const u32 read = TypeMgr().Load(NxSTRING_T, &s, data_ + pos_, NX_FORMAT_RECORD, 1);
    if (read != 2 + follows) return false;
    pos_ += read;
    return true;
  }
  u32 Left() const { return length_ - pos_; }

 private:
  const u8* data_;
  u32 length_;
  u32 pos_ = 0;
};

// The entries of a stub body; false for a damaged one.
bool ReadStub(const u8* body, u32 length, std::vector<ReadEntry>& entries) {
  StubReader r(body, length);
  u32 n = 0;
  if (!r.U32(n)) return false;
  const u32 smallest = kClassIdSize + kObjIdSize + kEmptyStringSize;
  if (n > r.Left() / smallest) return false;
  entries.resize(n);
  for (ReadEntry& e : entries) {
    if (!r.Fixed(NxCLID_T, &e.classId, kClassIdSize) || !r.Fixed(NxOBJID_T, &e.oid, kObjIdSize) ||
        !r.String(e.name)) {
      return false;
    }
  }
  return true;
}

u32 HeaderLength(const NxAdmin* admin) { return admin->GetInternalRecordPayloadOffset(); }

}  // namespace

int NxMetaClasses::StoreStub(NxClassDict* dict) {
  NxAdmin* admin = dict != nullptr ? dict->GetAdmin() : nullptr;
  if (admin == nullptr) return ERR_NX_NOT_OPENED;
  MemFile existing;
  int rc = admin->LoadInternalRecord(&existing, kStubSlot);
  if (rc < 0) return rc;
  const u32 h = HeaderLength(admin);
  const u32 existingBody =
      static_cast<u32>(existing.SizeGet()) > h ? static_cast<u32>(existing.SizeGet()) - h : 0;
  // The body never shrinks, so the record keeps its place in the file.
  u32 bodySize = kBytesPerClass * (dict->NumTotalClasses() + 1);
  if (existingBody > bodySize) bodySize = existingBody;

  std::vector<u8> body(4, 0);
  u32 count = 0;
  {
    Reader r(lock_);
    for (u32 i = 0;; ++i) {
      NxMetaClEntry* e = nullptr;
      u16 isTemporary = 0;
      if (entries_.Get(&e, i, &isTemporary) != 0) break;
      if (isTemporary != 0) continue;  // temporary classes are never stored
      for (NxMetaTypeHandle* v = e->newest; v != nullptr; v = v->GetOlderVersion()) {
        NxStubEntry entry;
        entry = *v;
        PutStored(body, NxCLID_T, &entry.classId);
        PutStored(body, NxOBJID_T, &entry.oid);
        const NxString empty;
        PutStored(body, NxSTRING_T, v == e->newest ? &e->typeName : &empty);
        ++count;
      }
    }
  }
  for (int i = 0; i < 4; ++i) body[i] = static_cast<u8>(count >> (8 * i));
  if (body.size() > bodySize) bodySize = static_cast<u32>(body.size());
  body.resize(bodySize, kPadding);

  MemFile record;
  rc = record.SizeSet(static_cast<int>(h + bodySize));
  if (rc < 0) return rc;
  // The administration fills the header space.
  std::memset(record.GetPtr(0), 0, h);
  std::memcpy(record.GetPtr(static_cast<int>(h)), body.data(), bodySize);
  return admin->StoreInternalRecord(&record, kStubSlot);
}

int NxMetaClasses::LoadStub(NxClassDict* dict) {
  NxAdmin* admin = dict != nullptr ? dict->GetAdmin() : nullptr;
  if (admin == nullptr) return ERR_NX_NOT_OPENED;
  MemFile record;
  int rc = admin->LoadInternalRecord(&record, kStubSlot);
  if (rc < 0) return rc;
  const u32 size = static_cast<u32>(record.SizeGet());
  if (size == 0) return ERR_NX_INTERNAL_ERROR;
  const u32 h = HeaderLength(admin);
  std::vector<ReadEntry> read;
  if (size <= h || !ReadStub(record.GetPtr(static_cast<int>(h)), size - h, read)) {
    return ERR_NX_BUFFER_CORRUPTED;
  }
  const bool wasEmpty = NumGet() == 0;
  rc = 0;
  for (const ReadEntry& e : read) {
    auto* handle = new (std::nothrow) NxMetaTypeHandle(e.oid, e.classId);
    if (handle == nullptr) {
      rc = ERR_NX_MEMORY;
      break;
    }
    handle->SetDictionary(dict);
    NxString* name = nullptr;
    rc = RegisterHandle(handle, name, &e.name);
    if (rc != 0) delete handle;  // a duplicate's data went to the present handle
    if (rc == WRN_NX_DUPLICATE_ENTRY) rc = 0;
    if (rc < 0) break;
  }
  if (rc < 0 && rc != ERR_NXC_BAD_INDEX) {
    // No half-read stub stays behind: the open then loads in full.
    if (wasEmpty) CloseAll();
    return rc;
  }
  return UpdateAllEntriesAppClasses(dict);
}

int NxMetaClasses::UpdateStub() {
  for (u32 i = 0;; ++i) {
    NxMetaClEntry* e = EntryAt(i);
    if (e == nullptr) return 0;
    for (NxMetaTypeHandle* h = e->newest; h != nullptr; h = h->GetOlderVersion()) {
      // Read again from the dictionary, so that the handle learns the
      // object id the description is stored under now.
      (void)h->UnloadClassDesc(NxFLAT);  // always 0
      int error = 0;
      NxMetaType* desc = h->GetClassPtr(error, 1);
      if (error < 0) return error;
      if (desc != nullptr) h->SetObjId(desc->GetObjId());
    }
  }
}
