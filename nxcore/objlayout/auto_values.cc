// The auto values list: counters per class, the creation stamps of one
// storage transaction, and the stored form of internal record 10.
#include "nxcore/inc/nxautovalues.h"

#include <memory>
#include <new>
#include <vector>

#include "inc/nxbase.h"
#include "inc/nxerror.h"
#include "inc/nxmember.h"
#include "inc/nxmetatype.h"
#include "inc/nxmetatypehandle.h"
#include "inc/nxtypmgr.h"
#include "inc/tools/memfile.h"
#include "inc/tools/nxcontainer_codes.h"
#include "nxcore/inc/nxadmin.h"
#include "nxcore/objlayout/internal_record_io.h"

namespace {

using nxrecord::kFormat;

// Class number and type id in front of every stored value.
constexpr u32 kEntryHead = 3;
// The smallest stored entry: the head and a one-byte value.
constexpr u32 kMinStoredEntry = kEntryHead + 1;
// The room reserved for an entry before its exact length is known.
constexpr u32 kEntryEstimate = 11;
// The format versions from which the list is stored.
constexpr u32 kFirstSaveableFormat = 2327;

// A type a counter can have; a stored entry of any other type is damage.
// Counter types are all of fixed stored size.
bool IsCounterType(const NxTypeMgr* types, u8 id) {
  const char type = static_cast<char>(id);
  return NxTypeMgr::IsValidType(type) &&
         types->SupportsCapability(type, Nx_HAS_INCREMENT_ON_CREATE) != 0 &&
         types->IsFixed(type) != 0;
}

}  // namespace

int CmpAutoValueEntry(NxVArray* /*array*/, const void* key, const void* element) {
  const NxAutoValueEntry* a = *static_cast<NxAutoValueEntry* const*>(key);
  const NxAutoValueEntry* b = *static_cast<NxAutoValueEntry* const*>(element);
  if (a->classNumber == b->classNumber) return 0;
  return a->classNumber < b->classNumber ? -1 : 1;
}

NxAutoValues::NxAutoValues(u32 capacity)
    : list_(sizeof(NxAutoValueEntry*), &CmpAutoValueEntry, capacity) {}

NxAutoValues::~NxAutoValues() {
  (void)Clear(nullptr);
  version_ = 0xFFFFFFFFu;
}

int NxAutoValues::Clear(NxTypeMgr* tm) {
  std::unique_ptr<NxTypeMgr> own;
  if (tm == nullptr && GetCount() != 0) {
    own = std::make_unique<NxTypeMgr>(5);
    tm = own.get();
  }
  for (u32 i = GetCount(); i > 0; --i) {
    NxAutoValueEntry* e = Element(i - 1);
    if (e->value != nullptr) (void)tm->Delete(static_cast<char>(e->typeId), e->value, 1);
    delete e;
  }
  (void)list_.Clear();
  return 0;
}

int NxAutoValues::Append(const NxAutoValueEntry& e) {
  auto* copy = new (std::nothrow) NxAutoValueEntry(e);
  if (copy == nullptr) return ERR_NX_MEMORY;
  const int rc = AppendPtr(copy);
  if (rc < 0) delete copy;
  return rc;
}

int NxAutoValues::AppendPtr(NxAutoValueEntry* e) {
  u32 at = 0;
  return list_.SortedInsert(&e, &at, 0, 1);
}

int NxAutoValues::Insert(u32 pos, const NxAutoValueEntry& e) {
  auto* copy = new (std::nothrow) NxAutoValueEntry(e);
  if (copy == nullptr) return ERR_NX_MEMORY;
  const int rc = list_.Insert(pos, &copy);
  if (rc < 0) delete copy;
  return rc;
}

int NxAutoValues::Delete(u32 pos, int shrink) {
  if (pos >= GetCount()) return ERR_NXC_BAD_INDEX;
  delete Element(pos);
  return list_.Delete(pos, shrink);
}

NxAutoValueEntry* NxAutoValues::Element(u32 pos) {
  void* slot = pos < GetCount() ? list_.Element(pos) : nullptr;
  return slot != nullptr ? *static_cast<NxAutoValueEntry**>(slot) : nullptr;
}

int NxAutoValues::Get(u32 pos, NxAutoValueEntry*& e) {
  e = nullptr;
  return list_.Get(pos, &e);
}

int NxAutoValues::SearchDesc(unsigned int classNumber, unsigned int& pos,
                             NxAutoValueEntry*& e) const {
  NxAutoValueEntry key;
  key.classNumber = static_cast<u16>(classNumber);
  NxAutoValueEntry* keyPtr = &key;
  NxAutoValueEntry* found = nullptr;
  u32 at = 0;
  const int rc = list_.Search(&keyPtr, &at, &found);
  pos = at;
  e = rc == 0 ? found : nullptr;
  return rc;
}

int NxAutoValues::InitFromClassDict(NxClassDict* dict, NxTypeMgr* tm, unsigned short& found) {
  found = 0;
  if (dict == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  std::unique_ptr<NxTypeMgr> own;
  if (tm == nullptr) {
    own = std::make_unique<NxTypeMgr>(5);
    tm = own.get();
  }
  bool first = true;
  u32 lastNumber = 0;
  for (u32 pos = 0;; ++pos) {
    NxMetaTypeHandle* handle = nullptr;
    const int rc = dict->Get(handle, pos, 0);
    if (rc == ERR_NX_RANGE) return 0;
    if (rc < 0) return rc;
    if (handle == nullptr) continue;
    // Loaded is enough: the class attribute and the members with their
    // types and modifiers are stored with the description.
    int error = 0;
    NxMetaType* desc = handle->GetClassPtr(error, 1);
    if (error < 0) return error;
    if (desc == nullptr) continue;
    // The versions of one class follow each other; the class counts once.
    const u32 number = desc->GetDescId().classNumber;
    if (!first && number == lastNumber) continue;
    first = false;
    lastNumber = number;
    NxMetaClass* cls = desc->cast2NxMetaClass();
    if (cls == nullptr || (cls->GetClassAttr() & NxAUTOVALUE_MEMBER) == 0) continue;
    found = 1;
    NxMemberCSetIndirect& members = cls->GetMemberSet();
    for (u32 k = 0; k < members.GetNum(); ++k) {
      auto* member = static_cast<NxMember*>(members.nts_Element(k));
      NxTypeMember* typed = member != nullptr ? member->cast2NxTypeMember() : nullptr;
      if (typed == nullptr || (member->GetModifier() & NxINCREMENTONCREATE) == 0) continue;
      NxAutoValueEntry e;
      e.classNumber = static_cast<u16>(number);
      e.typeId = typed->GetTypeId();
      e.value = tm->DefaultValue(static_cast<char>(e.typeId), 1, 0);
      if (e.value == nullptr) return ERR_NX_MEMORY;
      // The class's first counter makes its entry; a listed class keeps
      // the counter it has.
      if (Append(e) < 0) (void)tm->Delete(static_cast<char>(e.typeId), e.value, 1);
    }
  }
}

int NxAutoValues::SetTimestampNow(NxTypeMgr* tm, void* field, char type, unsigned short utc) {
  if (tm == nullptr || field == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  if (utcStamp_.IsNullValue() != 0) {
    // One reading of the clock for both stamps: they are the same instant.
    // Without zone information the local stamp stays the UTC one.
    utcStamp_.NowUTC();
    localStamp_ = utcStamp_;
    (void)localStamp_.ToLocalTime();
  }
  return tm->StoreTimeStamp(type, field, kFormat, utc != 0 ? &utcStamp_ : &localStamp_);
}

void NxAutoValues::ResetTimestamps() {
  utcStamp_ = NxDateTimeN();
  localStamp_ = NxDateTimeN();
}

int NxAutoValues::CheckSaveable(NxAdmin* admin) const {
  return nxrecord::CheckSaveableFrom(admin, kFirstSaveableFormat);
}

int NxAutoValues::StoreToMemFile(NxAdmin* admin, MemFile& mf, unsigned short atPosition) {
  const bool asRecord = admin != nullptr && atPosition == 0;
  int start = 0;
  if (atPosition != 0) {
    start = static_cast<int>(mf.Position());
  } else if (admin != nullptr) {
    const int rc = CheckSaveable(admin);
    if (rc != 0) return rc;
    start = static_cast<int>(admin->GetInternalRecordPayloadOffset());
  }
  const u32 count = GetCount();
  for (u32 i = 0; i < count; ++i) {
    if (Element(i)->value == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  }
  nxrecord::RecordTypes types(admin);
  int wanted = start + 8 + static_cast<int>(kEntryEstimate * count);
  if (asRecord && wanted < NxAUTOVALUES_RECORD_MIN_SIZE) wanted = NxAUTOVALUES_RECORD_MIN_SIZE;
  const int sizeBefore = mf.SizeGet();
  if (mf.SizeGet() < wanted && mf.SizeSet(wanted) != 0) return ERR_MEMF_MEMORY;

  u8 header[8];
  const u32 version = NxAUTOVALUES_VERSION;
  (void)types->Store(NxDWORD_T, header, &version, kFormat, 1);
  (void)types->Store(NxDWORD_T, header + 4, &count, kFormat, 1);
  if (mf.Put(header, start, 8) != 8) return ERR_MEMF_MEMORY;
  int at = start + 8;
  std::vector<u8> image;
  for (u32 i = 0; i < count; ++i) {
    const NxAutoValueEntry* e = Element(i);
    const char type = static_cast<char>(e->typeId);
    const u32 length = types->DiskLenGet(type, e->value, kFormat, 1);
    image.assign(kEntryHead + length, 0);
    (void)types->Store(NxWORD_T, image.data(), &e->classNumber, kFormat, 1);
    (void)types->Store(NxBYTE_T, image.data() + 2, &e->typeId, kFormat, 1);
    if (types->Store(type, image.data() + kEntryHead, e->value, kFormat, 1) != length) {
      return ERR_NX_INTERNAL_ERROR;
    }
    const int size = static_cast<int>(image.size());
    // Put grows the file when the estimate was short.
    if (mf.Put(image.data(), at, size) != size) return ERR_MEMF_MEMORY;
    at += size;
  }
  nxrecord::EndList(mf, asRecord, sizeBefore, at);
  return 0;
}

int NxAutoValues::LoadFromMemFile(NxAdmin* admin, MemFile& mf, unsigned short atPosition) {
  nxrecord::RecordTypes types(admin);
  u32 start = 0;
  if (atPosition != 0) {
    start = mf.Position();
  } else if (admin != nullptr) {
    start = admin->GetInternalRecordPayloadOffset();
  }
  nxrecord::RecordReader in(types.Get(), mf, start);
  u32 version = 0;
  u32 count = 0;
  if (!in.Fixed(NxDWORD_T, &version, 4) || !in.Fixed(NxDWORD_T, &count, 4)) {
    return ERR_NX_BUFFER_CORRUPTED;
  }
  if (version >= 2 || version == 0) {
    version_ = version;
    return version == 0 ? ERR_NX_DATABASE_VERSION : ERR_NX_DATABASE_NEWER_VERSION;
  }
  // A count the bytes cannot hold is damage, found before anything is read.
  if (count > in.Left() / kMinStoredEntry) return ERR_NX_BUFFER_CORRUPTED;

  // The entries are read into a list of their own and join this one only
  // when all of them were read: the administration rereads the record after
  // an aborted transaction and saves the list with the next commit, so a
  // half-read list would lose counters.
  NxAutoValues read(count + 1);
  for (u32 i = 0; i < count; ++i) {
    u16 classNumber = 0;
    u8 typeId = 0;
    if (!in.Fixed(NxWORD_T, &classNumber, 2) || !in.Fixed(NxBYTE_T, &typeId, 1) ||
        !IsCounterType(types.Get(), typeId)) {
      (void)read.Clear(types.Get());
      return ERR_NX_BUFFER_CORRUPTED;
    }
    const char type = static_cast<char>(typeId);
    const u32 length = types->DiskLenGet(type, nullptr, kFormat, 1);
    NxAutoValueEntry e;
    e.classNumber = classNumber;
    e.typeId = typeId;
    e.value = types->Create(type, 1);
    if (e.value == nullptr) {
      (void)read.Clear(types.Get());
      return ERR_NX_MEMORY;
    }
    int rc = in.Fixed(type, e.value, length) ? 0 : ERR_NX_BUFFER_CORRUPTED;
    unsigned int pos = 0;
    NxAutoValueEntry* present = nullptr;
    if (rc == 0 && SearchDesc(classNumber, pos, present) == 0) rc = ERR_NXC_DUPLICATE;
    if (rc == 0) rc = read.Append(e);
    if (rc < 0) {
      (void)types->Delete(type, e.value, 1);
      (void)read.Clear(types.Get());
      return rc;
    }
  }
  // Hand the entries over; none is present here, so only a failure to grow
  // can refuse one, and then the ones handed over go back.
  u32 moved = 0;
  for (; moved < read.GetCount(); ++moved) {
    if (AppendPtr(read.Element(moved)) < 0) break;
  }
  if (moved < read.GetCount()) {
    for (u32 k = 0; k < moved; ++k) {
      unsigned int pos = 0;
      NxAutoValueEntry* e = nullptr;
      if (SearchDesc(read.Element(k)->classNumber, pos, e) == 0) (void)list_.Delete(pos, 0);
    }
    (void)read.Clear(types.Get());
    return ERR_NX_MEMORY;
  }
  (void)read.list_.Clear();
  version_ = version;
  return 0;
}
