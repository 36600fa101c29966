// Index member paths: the keys of one object. A path reads its member
// from the record's class part, translates it into key form and keeps it
// in the object's key registry, whose parts (one per path, in the class's
// path order) are the keys last indexed; indexing compares the new keys
// with the registered ones and changes the index only where they differ.
// Opening a path's index also lives here.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "inc/nxbase.h"
#include "inc/nxbuffer.h"
#include "inc/nxerror.h"
#include "inc/nxidxdesc.h"
#include "inc/nxindexmp.h"
#include "inc/nxmetatype.h"
#include "inc/nxmetatypehandle.h"
#include "inc/nxobjdesc.h"
#include "inc/nxsecref.h"
#include "inc/nxthreadmgr.h"
#include "inc/nxtransres.h"
#include "inc/nxtypmgr.h"
#include "inc/tools/memfile.h"
#include "inc/tools/nxcontainer.h"
#include "inc/tools/nxmemfilecontainer.h"
#include "nxcore/inc/nxcheckers.h"
#include "nxcore/inc/nxhashdifflist.h"
#include "nxcore/inc/nxlocalbucket.h"
#include "nxcore/objlayout/index_mp_internal.h"
#include "nxcore/objlayout/record_transfer.h"

using nxindexmp::OwningBucket;
using nxindexmp::ReserveAt;
using nxindexmp::TakeAt;

namespace {

// Index keys are compared and hashed in this form; by code set when the
// schema entry asks for it.
constexpr u8 kKeyFormat = 0xA1;
constexpr u8 kCodesetKeyFormat = 0xC1;

NxTypeMgr* TypesOf(NxClassBuffer* record) {
  NxTypeMgr* types = record != nullptr ? record->GetTypeMgr() : nullptr;
  return types != nullptr ? types : DefaultTypeMgr(nullptr);
}

// Inserts or deletes one key of the path's index for the object.
int ChangeKey(NxIndexMP* path, NxTransactionResource* resource, u32 length, const u8* key,
              NxSecRef* secondary, bool insert) {
  if (secondary == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  NxIndexMP* top = const_cast<NxIndexMP*>(path->GetTopPath());
  int error = 0;
  NxLocalBucket* bucket = OwningBucket(top, resource, error);
  if (bucket == nullptr) return error < 0 ? error : ERR_NX_BUCKET_NOT_FOUND;
  void* bytes = const_cast<u8*>(key);
  return insert ? bucket->InsertIndex(resource, top->logicalIndexId, length, bytes, *secondary)
                : bucket->DeleteIndex(resource, top->logicalIndexId, length, bytes, *secondary);
}

void MarkIndexesTouched(NxObjectDesc* descriptor) {
  if (descriptor == nullptr) return;
  descriptor->flags = static_cast<u16>(descriptor->flags | NxOD_STATE_2000);
}

// The element count of a collection member's part at the registry's
// position, advanced past; false when fewer than its 4 bytes remain.
bool TakeCount(MemFile* registry, u32& count) {
  const u8* at = TakeAt(registry, 4);
  if (at == nullptr) return false;
  std::memcpy(&count, at, 4);
  return true;
}

// The bytes of count keys of the length; false when they cannot be
// counted in 32 bits (no registry holds them).
bool KeyBytes(u32 count, u32 length, u32& bytes) {
  const u64 total = static_cast<u64>(count) * length;
  if (length == 0 || total > 0x7FFFFFFFu) return false;
  bytes = static_cast<u32>(total);
  return true;
}

// The target of a collection's key difference: a key only in the new set
// (the differ's second side) goes into the path's index, one only in the
// old set out of it; with registerOnly the index is left alone.
class KeyChanges : public NxVContainer {
 public:
  KeyChanges(NxIndexMP* path, NxTransactionResource* resource, u32 keyLength,
             NxSecRef* secondary, bool registerOnly)
      : NxVContainer(keyLength, 0), path_(path), resource_(resource), keyLength_(keyLength),
        secondary_(secondary), registerOnly_(registerOnly) {}
  int InsertElement(NxVIterator* source, NxVIterator*, u16, NxVParameter* side) override {
    if (registerOnly_) return 0;
    int status = 0;
    const u8* key = static_cast<const u8*>(source->GetElement(status, nullptr));
    if (key == nullptr) return status < 0 ? status : ERR_NX_INTERNAL_ERROR;
    const bool insert = side != nullptr && (side->GetWord() & 1) != 0;
    return ChangeKey(path_, resource_, keyLength_, key, secondary_, insert);
  }

 private:
  NxIndexMP* path_;
  NxTransactionResource* resource_;
  u32 keyLength_;
  NxSecRef* secondary_;
  bool registerOnly_;
};

}  // namespace

// --- Opening ------------------------------------------------------------------

int NxIndexMP::OpenIndexTree(NxBase* base, u16 create, NxBucket* bucket) {
  if (parent != nullptr) {
    logicalIndexId = GetTopPath()->logicalIndexId;
    return 0;
  }
  NxMetaType* cls = classHandle != nullptr ? classHandle->GetLoaded() : nullptr;
  if (cls == nullptr && classHandle != nullptr) cls = classHandle->GetClassPtr();
  if (cls == nullptr) return ERR_NX_NO_CLASSDESC;
  if (logicalIndexId < 0) return ERR_NX_NO_INDEX;
  auto* local = dynamic_cast<NxLocalBucket*>(bucket);
  // A path a base class declared keeps its index in the base's bucket: the
  // bucket of a subclass that inherits the path holds no such index.
  const NxMetaTypeHandle* holder = local != nullptr ? local->GetClassHandle() : nullptr;
  if (holder != nullptr && owningClassHandle != nullptr &&
      holder->GetDescId().classNumber != owningClassHandle->GetDescId().classNumber) {
    local = nullptr;
  }
  if (local == nullptr) {
    int error = 0;
    local = GetBucket(base, error, 0);
    if (local == nullptr) return error < 0 ? error : ERR_NX_BUCKET_NOT_FOUND;
  }
  if (local->IsIndexOpened(logicalIndexId) != 0) return 0;
  CSChecker section("NxIndexMP::OpenIndexTree", NxCS_LBUCKET_INDEX, base);
  if (local->IsIndexOpened(logicalIndexId) != 0) return 0;
  short id = logicalIndexId;
  int rc = local->OpenIndexTree(GetIndexName(), GetServiceName(), this, id, 0);
  if (rc == ERR_NX_NO_INDEX && create != 0) {
    id = logicalIndexId;
    rc = local->OpenIndexTree(GetIndexName(), GetServiceName(), this, id, 1);
  }
  return rc;
}

int NxIndexMemberMP::OpenIndex(NxBase* base, NxBucket* bucket) {
  return OpenIndexTree(base, 1, bucket);
}

int NxIndexClassMP::OpenIndex(NxBase* base, NxBucket* bucket) {
  const int rc = OpenIndexTree(base, 1, bucket);
  if (rc < 0 || subPath == nullptr) return rc;
  return subPath->OpenIndex(base, bucket);
}

int NxIndexCompoundMP::OpenIndex(NxBase* base, NxBucket* bucket) {
  int rc = OpenIndexTree(base, 1, bucket);
  for (u32 i = 0; rc >= 0 && i < GetNumComponents(); ++i) {
    auto* part = static_cast<NxIndexMP*>(components.nts_Element(i));
    if (part != nullptr) rc = part->OpenIndex(base, bucket);
  }
  return rc;
}

// --- Member paths ---------------------------------------------------------------

u32 NxIndexMemberMP::KeyLength() const {
  return fixedKeyLength != 0 ? fixedKeyLength : significance;
}

u8 NxIndexMemberMP::KeyFormat() const {
  const NxIndexMP* top = GetTopPath();
  return top->schemaEntry != nullptr && top->schemaEntry->UseCodeset() ? kCodesetKeyFormat
                                                                        : kKeyFormat;
}

int NxIndexMemberMP::CopyKey(NxClassBuffer* record, MemFile* registry, u8*& out) {
  out = nullptr;
  const u32 length = KeyLength();
  const char type = static_cast<char>(GetTypeId());
  if (length == 0 || !NxTypeMgr::IsValidType(type)) return ERR_NX_ILLEGAL_USE;
  u8* key = ReserveAt(registry, length);
  if (key == nullptr) return ERR_NX_OVERFLOW;
  std::memset(key, 0, length);
  NxTypeMgr* types = TypesOf(record);
  const u32 count = GetNumArrayItems();
  if (record == nullptr || LacksMember()) {
    // The member's default value gives the key a record without it has.
    void* value = types->DefaultValue(type, count, 0);
    if (value == nullptr) return ERR_NX_MEMORY;
    (void)types->Translate(type, key, KeyFormat(), length, value, NX_FORMAT_MEMORY, 0, count);
    (void)types->Delete(type, value, count);
  } else {
    void* stored = nullptr;
    const int storedLength = record->GetPtr(type, static_cast<int>(count), stored);
    if (storedLength <= 0 || stored == nullptr) return ERR_NX_OVERFLOW;
    (void)types->Translate(type, key, KeyFormat(), length, stored, NX_FORMAT_RECORD,
                           static_cast<u32>(storedLength), count);
  }
  out = key;
  return 0;
}

u8* NxIndexMemberMP::TakeKey(MemFile* registry) { return TakeAt(registry, KeyLength()); }

int NxIndexMemberMP::ChangeIndex(NxTransactionResource* resource, const u8* key,
                                 NxSecRef* secondary, bool insert) {
  return ChangeKey(this, resource, KeyLength(), key, secondary, insert);
}

bool NxIndexMemberMP::InCompound() const {
  for (const NxIndexMP* up = parent; up != nullptr; up = up->parent) {
    if (const_cast<NxIndexMP*>(up)->cast2NxIndexCompoundMP() != nullptr) return true;
  }
  return false;
}

int NxIndexMemberMP::Extract(NxTransactionResource*, NxClassBuffer* record, MemFile* registry) {
  // A compound key is one key per object: it holds no collection.
  if (IsCollectionMember() && InCompound()) return ERR_NX_INDEX_SPEC_INVALID;
  if (registry == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  if (record != nullptr && !LacksMember()) {
    const int rc = record->ReadMemberStart(memberNumber);
    if (rc < 0) return rc;
  }
  u8* key = nullptr;
  if (!IsCollectionMember()) return CopyKey(record, registry, key);
  // A collection: its element count as the record holds it, then one key
  // per element. A record without the member has an empty collection.
  u32 count = 0;
  if (record != nullptr && !LacksMember() && record->Get(&count, NxU4B_T, 1) != 4) {
    return ERR_NX_OVERFLOW;
  }
  u8* place = ReserveAt(registry, 4);
  if (place == nullptr) return ERR_NX_OVERFLOW;
  std::memcpy(place, &count, 4);
  // Each key reads its element from the record: a count the record cannot
  // back ends at its end.
  for (u32 i = 0; i < count; ++i) {
    const int rc = CopyKey(record, registry, key);
    if (rc < 0) return rc;
  }
  return 0;
}

int NxIndexMemberMP::Index(NxTransactionResource* resource, NxClassBuffer* record,
                           MemFile* newRegistry, NxSecRef* secondary, u16 registerOnly) {
  const u32 at = newRegistry != nullptr ? newRegistry->Position() : 0;
  int rc = Extract(resource, record, newRegistry);
  if (rc < 0 || registerOnly != 0) return rc;
  if (!IsCollectionMember()) {
    return ChangeIndex(resource, newRegistry->GetPtr(static_cast<int>(at)), secondary, true);
  }
  const u32 end = newRegistry->Position();
  (void)newRegistry->Seek(static_cast<int>(at), NxMF_START, nullptr);  // written just now
  u32 count = 0;
  if (!TakeCount(newRegistry, count)) return ERR_NX_OVERFLOW;
  for (u32 i = 0; rc >= 0 && i < count; ++i) {
    const u8* key = TakeKey(newRegistry);
    rc = key != nullptr ? ChangeIndex(resource, key, secondary, true) : ERR_NX_OVERFLOW;
  }
  (void)newRegistry->Seek(static_cast<int>(end), NxMF_START, nullptr);
  return rc < 0 ? rc : 0;
}

int NxIndexMemberMP::ReIndex(NxTransactionResource* resource, NxClassBuffer* record,
                             MemFile* oldRegistry, MemFile* newRegistry, NxSecRef* secondary,
                             NxObjectDesc* descriptor, u16 registerOnly) {
  if (oldRegistry == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  const u32 at = newRegistry != nullptr ? newRegistry->Position() : 0;
  int rc = Extract(resource, record, newRegistry);
  if (rc < 0) return rc;
  if (IsCollectionMember()) {
    (void)newRegistry->Seek(static_cast<int>(at), NxMF_START, nullptr);  // written just now
    return DiffOfKeyRegs(resource, oldRegistry, newRegistry, secondary, descriptor,
                         registerOnly);
  }
  const u8* fresh = newRegistry->GetPtr(static_cast<int>(at));
  const u8* old = TakeKey(oldRegistry);
  if (old == nullptr) return ERR_NX_OVERFLOW;
  NxTypeMgr* types = TypesOf(record);
  const u32 length = KeyLength();
  int warning = 0;
  const u16 option = types->Factory() < 5 ? 256 : 16;
  const int compared = types->Cmp(static_cast<char>(GetTypeId()), length, old, length, fresh,
                                  option, GetNumArrayItems(), KeyFormat(), warning);
  if (compared == 0) return 0;
  if (registerOnly != 0) return kKeyChanged;
  rc = ChangeIndex(resource, old, secondary, false);
  if (rc >= 0) rc = ChangeIndex(resource, fresh, secondary, true);
  MarkIndexesTouched(descriptor);
  return rc;
}

int NxIndexMemberMP::UnIndex(NxTransactionResource* resource, MemFile* registry,
                             NxSecRef* secondary, u16 registerOnly) {
  if (IsCollectionMember() && InCompound()) return ERR_NX_INDEX_SPEC_INVALID;
  if (registry == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  u32 count = 1;
  if (IsCollectionMember() && !TakeCount(registry, count)) return ERR_NX_OVERFLOW;
  int rc = 0;
  for (u32 i = 0; i < count; ++i) {
    const u8* key = TakeKey(registry);
    if (key == nullptr) return ERR_NX_OVERFLOW;
    if (registerOnly == 0 && rc >= 0) rc = ChangeIndex(resource, key, secondary, false);
  }
  return rc;
}

int NxIndexMemberMP::DiffOfKeyRegs(NxTransactionResource* resource, MemFile* oldRegistry,
                                   MemFile* newRegistry, NxSecRef* secondary,
                                   NxObjectDesc* descriptor, u16 registerOnly) {
  // The parts are an element count and one key per element: this path's
  // own collection, or that of a class path above it.
  if (InCompound()) return ERR_NX_INDEX_SPEC_INVALID;
  if (oldRegistry == nullptr || newRegistry == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  const u32 length = KeyLength();
  u32 oldCount = 0;
  u32 newCount = 0;
  if (!TakeCount(oldRegistry, oldCount) || !TakeCount(newRegistry, newCount)) {
    return ERR_NX_OVERFLOW;
  }
  const u32 oldAt = oldRegistry->Position();
  const u32 newAt = newRegistry->Position();
  // Both key sets must be whole in their registries; afterwards both stand
  // behind this path's part.
  u32 oldBytes = 0;
  u32 newBytes = 0;
  if (!KeyBytes(oldCount, length, oldBytes) || !KeyBytes(newCount, length, newBytes)) {
    return ERR_NX_OVERFLOW;
  }
  const u8* oldKeys = TakeAt(oldRegistry, oldBytes);
  const u8* newKeys = TakeAt(newRegistry, newBytes);
  if ((oldCount != 0 && oldKeys == nullptr) || (newCount != 0 && newKeys == nullptr)) {
    return ERR_NX_OVERFLOW;
  }
  if (oldCount == newCount &&
      (oldCount == 0 || std::memcmp(oldKeys, newKeys, oldBytes) == 0)) {
    return 0;
  }
  const u32 oldEnd = oldRegistry->Position();
  const u32 newEnd = newRegistry->Position();
  (void)oldRegistry->Seek(static_cast<int>(oldAt), NxMF_START, nullptr);  // inside the part
  (void)newRegistry->Seek(static_cast<int>(newAt), NxMF_START, nullptr);
  NxMemFileContainer before(oldRegistry, length, oldCount);
  NxMemFileContainer after(newRegistry, length, newCount);
  NxMemFileIterator beforeKeys(nullptr, &before);
  NxMemFileIterator afterKeys(nullptr, &after);
  KeyChanges target(this, resource, length, secondary, registerOnly != 0);
  NxVContainerHashDiffer differ(DefaultTypeMgr(nullptr), static_cast<char>(GetTypeId()), length,
                                GetNumArrayItems());
  const int rc = differ.Diff(&beforeKeys, &afterKeys, &target, &target, 0.1);
  (void)oldRegistry->Seek(static_cast<int>(oldEnd), NxMF_START, nullptr);
  (void)newRegistry->Seek(static_cast<int>(newEnd), NxMF_START, nullptr);
  if (rc < 0) return rc;
  if (rc == 0) return 0;
  if (registerOnly != 0) return kKeyChanged;
  MarkIndexesTouched(descriptor);
  return 0;
}

int NxIndexMemberMP::GetKey(NxTransactionResource* resource, short wanted, u32& remaining,
                            u8*& key, NxClassBuffer* record, MemFile* registry) {
  if (IsCollectionMember() && InCompound()) return ERR_NX_INDEX_SPEC_INVALID;
  const u32 length = KeyLength();
  // A collection answers with its first element's key; an empty one has
  // no key.
  const u32 countBytes = IsCollectionMember() ? 4 : 0;
  if (record != nullptr) {
    if (wanted == -1) return 0;  // a record holds no parts to step over
    MemFile scratch;
    int rc = Extract(resource, record, &scratch);
    if (rc < 0) return rc;
    u32 count = 1;
    if (countBytes != 0) std::memcpy(&count, scratch.GetPtr(0), 4);
    if (count == 0) return 0;
    if (remaining < length) return ERR_NX_OVERFLOW;
    std::memcpy(key, scratch.GetPtr(static_cast<int>(countBytes)), length);
  } else if (registry != nullptr) {
    u32 count = 1;
    if (countBytes != 0 && !TakeCount(registry, count)) return ERR_NX_OVERFLOW;
    const u8* stored = count != 0 ? TakeKey(registry) : nullptr;
    if (count != 0 && stored == nullptr) return ERR_NX_OVERFLOW;
    // The other elements' keys are stepped over.
    u32 rest = 0;
    if (count > 1 && (!KeyBytes(count - 1, length, rest) || TakeAt(registry, rest) == nullptr)) {
      return ERR_NX_OVERFLOW;
    }
    if (wanted == -1 || count == 0) return 0;
    if (remaining < length) return ERR_NX_OVERFLOW;
    std::memcpy(key, stored, length);
  } else {
    return ERR_NX_ILLEGAL_USE;
  }
  key += length;
  remaining -= length;
  return 0;
}

// --- Class paths ------------------------------------------------------------------
// A class path reaches into an embedded part: its sub-path works on a view
// of the embedded class's part of the record at the member. A collection
// of embedded parts has its element count in the image, then each
// element's part of the sub-path.

namespace {

// The class of the embedded part, which the sub-path was prepared with.
NxMetaClass* EmbeddedClassOf(const NxIndexMP* sub) {
  NxMetaTypeHandle* handle = sub != nullptr ? sub->classHandle : nullptr;
  if (handle == nullptr) return nullptr;
  NxMetaType* type = handle->GetLoaded();
  if (type == nullptr) type = handle->GetClassPtr();
  return dynamic_cast<NxMetaClass*>(type);
}

bool LacksPart(NxIndexClassMP* path, NxClassBuffer* record) {
  return record == nullptr || (path->properties & NxIMP_PROP_NEWER_VERSION) != 0;
}

// The embedded parts at the member: onCount gets the element count first
// (1 for a single part; a collection the record lacks, or lacking the
// member, has 0), then onPart runs on each part's view in order. A single
// part the record lacks runs onPart once on no record, so that the
// sub-path keys its default value. A count the record's bytes cannot back
// (every part holds at least its offset table and fixed members) gives
// ERR_NX_OVERFLOW before anything runs; a part whose end lies before its
// fixed members gives ERR_NX_BUFFER_CORRUPTED.
template <typename OnCount, typename OnPart>
int EachPart(NxIndexClassMP* path, NxClassBuffer* record, OnCount onCount, OnPart onPart) {
  const bool collection = path->IsCollectionMember();
  if (LacksPart(path, record)) {
    if (collection) return onCount(0u);
    const int rc = onCount(1u);
    return rc < 0 ? rc : onPart(static_cast<NxClassBuffer*>(nullptr), 0u);
  }
  NxMetaClass* embedded = EmbeddedClassOf(path->subPath);
  if (embedded == nullptr) return ERR_NX_NO_CLASSDESC;
  int rc = record->ReadMemberStart(path->memberNumber);
  if (rc < 0) return rc;
  const u32 vars = embedded->GetNumVarParams();
  const u32 fixed = embedded->GetFixedParamSize();
  const u32 least = 4 * (vars + 1) + fixed;
  u32 count = 1;
  if (collection && nxrecord::GetCount(record, count, least) < 0) return ERR_NX_OVERFLOW;
  rc = onCount(count);
  for (u32 i = 0; rc >= 0 && i < count; ++i) {
    const u32 start = record->GetPos();
    NxClassBuffer view(record, vars, fixed, 1);
    rc = onPart(&view, i);
    // The next element starts at this one's end.
    if (rc >= 0 && collection) rc = view.Pos2End();
    if (rc >= 0 && collection && record->GetPos() < start + least) rc = ERR_NX_BUFFER_CORRUPTED;
  }
  return rc < 0 ? rc : 0;
}

// Writes a collection's element count into the image; nothing for a
// single part, whose image part is the sub-path's alone.
int PutCountOf(NxIndexClassMP* path, MemFile* registry, u32 count) {
  if (!path->IsCollectionMember()) return 0;
  if (registry == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  u8* place = ReserveAt(registry, 4);
  if (place == nullptr) return ERR_NX_OVERFLOW;
  std::memcpy(place, &count, 4);
  return 0;
}

// The number of collection members on the path from this one down: the
// image part of a path with exactly one is an element count and one key
// per element, which a key difference works on.
u32 CollectionsBelow(NxIndexMP* path) {
  u32 n = 0;
  while (path != nullptr) {
    if (NxIndexCompoundMP* compound = path->cast2NxIndexCompoundMP()) {
      for (u32 i = 0; i < compound->GetNumComponents(); ++i) {
        n += CollectionsBelow(static_cast<NxIndexMP*>(compound->components.nts_Element(i)));
      }
      return n;
    }
    NxIndexMemberMP* member = path->cast2NxIndexMemberMP();
    if (member != nullptr && member->IsCollectionMember()) ++n;
    NxIndexClassMP* cls = path->cast2NxIndexClassMP();
    path = cls != nullptr ? cls->subPath : nullptr;
  }
  return n;
}

}  // namespace

int NxIndexClassMP::GetKey(NxTransactionResource* resource, short wanted, u32& remaining,
                           u8*& key, NxClassBuffer* record, MemFile* registry) {
  if (subPath == nullptr) return ERR_NX_ILLEGAL_USE;
  if (record == nullptr) {
    if (registry == nullptr) return ERR_NX_ILLEGAL_USE;
    if (!IsCollectionMember()) {
      return subPath->GetKey(resource, wanted, remaining, key, nullptr, registry);
    }
    // A collection answers with its first element's key; stepping passes
    // over every element's part.
    u32 count = 0;
    if (!TakeCount(registry, count)) return ERR_NX_OVERFLOW;
    if (wanted != -1) {
      return count == 0 ? 0 : subPath->GetKey(resource, wanted, remaining, key, nullptr, registry);
    }
    for (u32 i = 0; i < count; ++i) {
      const u32 at = registry->Position();
      const int rc = subPath->GetKey(resource, -1, remaining, key, nullptr, registry);
      if (rc != 0) return rc;
      if (registry->Position() == at) return ERR_NX_OVERFLOW;  // no part: a count past the image
    }
    return 0;
  }
  if (wanted == -1) return 0;  // a record holds no parts to step over
  // The sub-path keys the first embedded part; a part the record lacks has
  // the default value's key.
  MemFile scratch;
  return EachPart(
      this, record, [](u32) { return 0; },
      [&](NxClassBuffer* view, u32 i) {
        if (i != 0) return 0;
        if (view != nullptr) {
          return subPath->GetKey(resource, wanted, remaining, key, view, nullptr);
        }
        const int rc = subPath->Extract(resource, nullptr, &scratch);
        if (rc < 0) return rc;
        (void)scratch.Seek(0, NxMF_START, nullptr);  // written just now
        return subPath->GetKey(resource, wanted, remaining, key, nullptr, &scratch);
      });
}

int NxIndexClassMP::Extract(NxTransactionResource* resource, NxClassBuffer* record,
                            MemFile* registry) {
  if (subPath == nullptr) return 0;
  return EachPart(
      this, record, [&](u32 count) { return PutCountOf(this, registry, count); },
      [&](NxClassBuffer* view, u32) { return subPath->Extract(resource, view, registry); });
}

int NxIndexClassMP::Index(NxTransactionResource* resource, NxClassBuffer* record,
                          MemFile* newRegistry, NxSecRef* secondary, u16 registerOnly) {
  if (subPath == nullptr) return 0;
  return EachPart(
      this, record, [&](u32 count) { return PutCountOf(this, newRegistry, count); },
      [&](NxClassBuffer* view, u32) {
        return subPath->Index(resource, view, newRegistry, secondary, registerOnly);
      });
}

int NxIndexClassMP::ReIndex(NxTransactionResource* resource, NxClassBuffer* record,
                            MemFile* oldRegistry, MemFile* newRegistry, NxSecRef* secondary,
                            NxObjectDesc* descriptor, u16 registerOnly) {
  if (subPath == nullptr) return 0;
  if (oldRegistry == nullptr || newRegistry == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  if (!IsCollectionMember()) {
    return EachPart(
        this, record, [](u32) { return 0; },
        [&](NxClassBuffer* view, u32) {
          return subPath->ReIndex(resource, view, oldRegistry, newRegistry, secondary,
                                  descriptor, registerOnly);
        });
  }
  if (CollectionsBelow(this) == 1) {
    // One collection on the path: the elements' keys as two sets.
    const u32 at = newRegistry->Position();
    const int rc = Extract(resource, record, newRegistry);
    if (rc < 0) return rc;
    (void)newRegistry->Seek(static_cast<int>(at), NxMF_START, nullptr);  // written just now
    return DiffOfKeyRegs(resource, oldRegistry, newRegistry, secondary, descriptor,
                         registerOnly);
  }
  // Collections inside the elements: element by element, the surplus new
  // ones indexed, the surplus old ones unindexed.
  u32 oldCount = 0;
  if (!TakeCount(oldRegistry, oldCount)) return ERR_NX_OVERFLOW;
  u32 newCount = 0;
  int rc = EachPart(
      this, record,
      [&](u32 count) {
        newCount = count;
        return PutCountOf(this, newRegistry, count);
      },
      [&](NxClassBuffer* view, u32 i) {
        if (i < oldCount) {
          return subPath->ReIndex(resource, view, oldRegistry, newRegistry, secondary,
                                  descriptor, registerOnly);
        }
        MarkIndexesTouched(descriptor);
        return subPath->Index(resource, view, newRegistry, secondary, registerOnly);
      });
  for (u32 i = newCount; rc >= 0 && i < oldCount; ++i) {
    MarkIndexesTouched(descriptor);
    rc = subPath->UnIndex(resource, oldRegistry, secondary, registerOnly);
  }
  return rc < 0 ? rc : 0;
}

int NxIndexClassMP::UnIndex(NxTransactionResource* resource, MemFile* registry,
                            NxSecRef* secondary, u16 registerOnly) {
  if (subPath == nullptr) return 0;
  if (registry == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  u32 count = 1;
  if (IsCollectionMember() && !TakeCount(registry, count)) return ERR_NX_OVERFLOW;
  int rc = 0;
  for (u32 i = 0; i < count; ++i) {
    const u32 at = registry->Position();
    const int unindexed = subPath->UnIndex(resource, registry, secondary, registerOnly);
    if (unindexed < 0) return unindexed;
    if (registry->Position() == at) return ERR_NX_OVERFLOW;  // no part: a count past the image
    if (rc == 0) rc = unindexed;
  }
  return rc;
}

int NxIndexClassMP::DiffOfKeyRegs(NxTransactionResource* resource, MemFile* oldRegistry,
                                  MemFile* newRegistry, NxSecRef* secondary,
                                  NxObjectDesc* descriptor, u16 registerOnly) {
  if (subPath == nullptr) return 0;
  return subPath->DiffOfKeyRegs(resource, oldRegistry, newRegistry, secondary, descriptor,
                                registerOnly);
}

// --- Compound paths ---------------------------------------------------------------
// The components write their parts one after the other: together they are
// the compound key, inserted or deleted as one. A compound key is one key
// per object, so a component over a collection or text is refused before
// anything is written.

bool NxIndexCompoundMP::GivesNoKey() {
  if (CollectionsBelow(this) != 0) return true;
  for (u32 i = 0; i < GetNumComponents(); ++i) {
    NxIndexMP* part = static_cast<NxIndexMP*>(components.nts_Element(i));
    while (part != nullptr && part->cast2NxIndexClassMP() != nullptr) {
      part = part->cast2NxIndexClassMP()->subPath;
    }
    if (part != nullptr && part->cast2NxIndexFulltextMP() != nullptr) return true;
  }
  return false;
}

int NxIndexCompoundMP::Extract(NxTransactionResource* resource, NxClassBuffer* record,
                               MemFile* registry) {
  if (GivesNoKey()) return ERR_NX_INDEX_SPEC_INVALID;
  for (u32 i = 0; i < GetNumComponents(); ++i) {
    auto* part = static_cast<NxIndexMP*>(components.nts_Element(i));
    if (part == nullptr) continue;
    const int rc = part->Extract(resource, record, registry);
    if (rc < 0) return rc;
  }
  return 0;
}

int NxIndexCompoundMP::Index(NxTransactionResource* resource, NxClassBuffer* record,
                             MemFile* newRegistry, NxSecRef* secondary, u16 registerOnly) {
  if (GivesNoKey()) return ERR_NX_INDEX_SPEC_INVALID;
  if (newRegistry == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  const u32 at = newRegistry->Position();
  for (u32 i = 0; i < GetNumComponents(); ++i) {
    auto* part = static_cast<NxIndexMP*>(components.nts_Element(i));
    if (part == nullptr) continue;
    const int rc = part->Index(resource, record, newRegistry, secondary, 1);
    if (rc < 0) return rc;
  }
  if (registerOnly != 0) return 0;
  return ChangeKey(this, resource, newRegistry->Position() - at,
                   newRegistry->GetPtr(static_cast<int>(at)), secondary, true);
}

int NxIndexCompoundMP::ReIndex(NxTransactionResource* resource, NxClassBuffer* record,
                               MemFile* oldRegistry, MemFile* newRegistry, NxSecRef* secondary,
                               NxObjectDesc* descriptor, u16 registerOnly) {
  if (GivesNoKey()) return ERR_NX_INDEX_SPEC_INVALID;
  if (oldRegistry == nullptr || newRegistry == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  const u32 oldAt = oldRegistry->Position();
  const u32 newAt = newRegistry->Position();
  bool changed = false;
  for (u32 i = 0; i < GetNumComponents(); ++i) {
    auto* part = static_cast<NxIndexMP*>(components.nts_Element(i));
    if (part == nullptr) continue;
    const int rc =
        part->ReIndex(resource, record, oldRegistry, newRegistry, secondary, descriptor, 1);
    if (rc < 0) return rc;
    if (rc > 0) changed = true;
  }
  if (!changed) return 0;
  if (registerOnly != 0) return NxIndexMemberMP::kKeyChanged;
  int rc = ChangeKey(this, resource, oldRegistry->Position() - oldAt,
                     oldRegistry->GetPtr(static_cast<int>(oldAt)), secondary, false);
  if (rc >= 0) {
    rc = ChangeKey(this, resource, newRegistry->Position() - newAt,
                   newRegistry->GetPtr(static_cast<int>(newAt)), secondary, true);
  }
  MarkIndexesTouched(descriptor);
  return rc;
}

int NxIndexCompoundMP::UnIndex(NxTransactionResource* resource, MemFile* registry,
                               NxSecRef* secondary, u16 registerOnly) {
  if (GivesNoKey()) return ERR_NX_INDEX_SPEC_INVALID;
  if (registry == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  const u32 at = registry->Position();
  for (u32 i = 0; i < GetNumComponents(); ++i) {
    auto* part = static_cast<NxIndexMP*>(components.nts_Element(i));
    if (part == nullptr) continue;
    const int rc = part->UnIndex(resource, registry, secondary, 1);
    if (rc < 0) return rc;
  }
  if (registerOnly != 0) return 0;
  return ChangeKey(this, resource, registry->Position() - at,
                   registry->GetPtr(static_cast<int>(at)), secondary, false);
}

int NxIndexCompoundMP::GetKey(NxTransactionResource* resource, short wanted, u32& remaining,
                              u8*& key, NxClassBuffer* record, MemFile* registry) {
  if (GivesNoKey()) return ERR_NX_INDEX_SPEC_INVALID;
  for (u32 i = 0; i < GetNumComponents(); ++i) {
    auto* part = static_cast<NxIndexMP*>(components.nts_Element(i));
    if (part == nullptr) continue;
    const int rc = part->GetKey(resource, wanted, remaining, key, record, registry);
    if (rc != 0) return rc;
  }
  return 0;
}

// --- The paths of a class -------------------------------------------------------------

namespace {

bool IsExplicit(NxIndexMP* path) {
  NxIndexFulltextMP* text = path->cast2NxIndexFulltextMP();
  return text != nullptr && text->IsExplicit();
}

}  // namespace

int NxIndexMPCSetIndirect::Index(NxTransactionResource* resource, NxClassBuffer* record,
                                 MemFile* oldRegistry, MemFile* newRegistry, NxSecRef* secondary,
                                 NxObjectDesc* descriptor, u16 registerOnly, u16 explicitOnly) {
  for (u32 i = 0; i < GetNum(); ++i) {
    auto* path = static_cast<NxIndexMP*>(nts_Element(i));
    if (path == nullptr || IsExplicit(path) != (explicitOnly != 0)) continue;
    int rc = 0;
    if (oldRegistry != nullptr) {
      rc = path->ReIndex(resource, record, oldRegistry, newRegistry, secondary, descriptor,
                         registerOnly);
    } else {
      rc = path->Index(resource, record, newRegistry, secondary, registerOnly);
      MarkIndexesTouched(descriptor);
    }
    // A changed component reported under registerOnly is no failure.
    if (rc != 0 && !(registerOnly != 0 && rc == NxIndexMemberMP::kKeyChanged)) return rc;
  }
  return 0;
}

int NxIndexMPCSetIndirect::UnIndex(NxTransactionResource* resource, MemFile* registry,
                                   NxSecRef* secondary, NxObjectDesc* descriptor,
                                   u16 registerOnly, u16 explicitOnly) {
  int rc = 0;
  for (u32 i = 0; rc == 0 && i < GetNum(); ++i) {
    auto* path = static_cast<NxIndexMP*>(nts_Element(i));
    if (path == nullptr || IsExplicit(path) != (explicitOnly != 0)) continue;
    rc = path->UnIndex(resource, registry, secondary, registerOnly);
  }
  MarkIndexesTouched(descriptor);
  return rc;
}

int NxIndexMPCSetIndirect::Extract(NxTransactionResource* resource, NxClassBuffer* record,
                                   MemFile* registry) {
  for (u32 i = 0; i < GetNum(); ++i) {
    auto* path = static_cast<NxIndexMP*>(nts_Element(i));
    if (path == nullptr || IsExplicit(path)) continue;
    const int rc = path->Extract(resource, record, registry);
    if (rc != 0) return rc;
  }
  return 0;
}

u32 NxIndexMPCSetIndirect::Find(u16 classNumber, short logicalIndexId) {
  // From the last path backwards.
  for (u32 i = GetNum(); i > 0; --i) {
    auto* path = static_cast<NxIndexMP*>(nts_Element(i - 1));
    if (path == nullptr || path->logicalIndexId != logicalIndexId) continue;
    const NxMetaTypeHandle* owner = path->owningClassHandle;
    const u16 number = owner != nullptr ? owner->GetDescId().classNumber : 0xFFFF;
    if (number == classNumber) return i - 1;
  }
  return GetNum();
}

int NxIndexMPCSetIndirect::GetKey(NxTransactionResource* resource, u16 classNumber,
                                  short logicalIndexId, u32& remaining, u8*& key,
                                  NxClassBuffer* record, MemFile* registry) {
  const u32 room = remaining;
  auto done = [&](int rc) {
    remaining = room - remaining;
    return rc;
  };
  const u32 found = Find(classNumber, logicalIndexId);
  if (found == GetNum()) return done(0);
  auto* target = static_cast<NxIndexMP*>(nts_Element(found));
  if (IsExplicit(target)) return done(0);
  if (record != nullptr) {
    return done(target->GetKey(resource, logicalIndexId, remaining, key, record, nullptr));
  }
  // Through the registry: the parts of the paths before it are stepped over.
  for (u32 i = 0; i < found; ++i) {
    auto* path = static_cast<NxIndexMP*>(nts_Element(i));
    if (path == nullptr || IsExplicit(path)) continue;
    const int rc = path->GetKey(resource, -1, remaining, key, nullptr, registry);
    if (rc != 0) return done(rc);
  }
  return done(target->GetKey(resource, logicalIndexId, remaining, key, nullptr, registry));
}

namespace {

// Appends the keys of the path's part at the registry's position: a
// member's key, or one per element of a collection, and through a class
// path those of each embedded part.
int TakeKeys(NxIndexMP* path, MemFile* registry, std::vector<std::string>& keys) {
  NxIndexClassMP* cls = path->cast2NxIndexClassMP();
  NxIndexMemberMP* member = path->cast2NxIndexMemberMP();
  if (member == nullptr || path->cast2NxIndexFulltextMP() != nullptr) return ERR_NX_INDEX_SPEC_INVALID;
  if (cls != nullptr && cls->subPath == nullptr) return 0;
  u32 count = 1;
  if (member->IsCollectionMember() && !TakeCount(registry, count)) return ERR_NX_OVERFLOW;
  for (u32 i = 0; i < count; ++i) {
    if (cls != nullptr) {
      const int rc = TakeKeys(cls->subPath, registry, keys);
      if (rc < 0) return rc;
      continue;
    }
    const u8* key = TakeAt(registry, member->KeyLength());
    if (key == nullptr) return ERR_NX_OVERFLOW;
    keys.emplace_back(reinterpret_cast<const char*>(key), member->KeyLength());
  }
  return 0;
}

}  // namespace

bool NxIndexMPCSetIndirect::OverCollection(u16 classNumber, short logicalIndexId) {
  const u32 found = Find(classNumber, logicalIndexId);
  if (found == GetNum()) return false;
  auto* target = static_cast<NxIndexMP*>(nts_Element(found));
  return target != nullptr && target->cast2NxIndexCompoundMP() == nullptr && CollectionsBelow(target) != 0;
}

int NxIndexMPCSetIndirect::GetKeys(NxTransactionResource* resource, u16 classNumber, short logicalIndexId,
                                   NxClassBuffer* record, MemFile* registry, std::vector<std::string>& keys) {
  keys.clear();
  if (record == nullptr && registry == nullptr) return ERR_NX_ILLEGAL_USE;
  const u32 found = Find(classNumber, logicalIndexId);
  if (found == GetNum()) return 0;
  auto* target = static_cast<NxIndexMP*>(nts_Element(found));
  if (target == nullptr || IsExplicit(target)) return 0;
  if (!OverCollection(classNumber, logicalIndexId)) {
    // One key: the path's own answer.
    std::string key(std::max<u32>(target->GetMaxKeyLength(), 256u) + 16u, '\0');
    u32 remaining = static_cast<u32>(key.size());
    u8* at = reinterpret_cast<u8*>(key.data());
    const int rc = GetKey(resource, classNumber, logicalIndexId, remaining, at, record, registry);
    if (rc < 0) return rc;
    key.resize(remaining);
    if (!key.empty()) keys.push_back(std::move(key));
    return 0;
  }
  MemFile scratch;
  int rc = 0;
  if (record != nullptr) {
    rc = target->Extract(resource, record, &scratch);
    (void)scratch.Seek(0, NxMF_START, nullptr);  // written just now
    registry = &scratch;
  } else {
    // The parts of the paths before it are stepped over.
    u32 room = 0;
    u8* none = nullptr;
    for (u32 i = 0; rc >= 0 && i < found; ++i) {
      auto* path = static_cast<NxIndexMP*>(nts_Element(i));
      if (path != nullptr && !IsExplicit(path)) rc = path->GetKey(resource, -1, room, none, nullptr, registry);
    }
  }
  if (rc >= 0) rc = TakeKeys(target, registry, keys);
  if (rc < 0) keys.clear();
  return rc < 0 ? rc : 0;
}
