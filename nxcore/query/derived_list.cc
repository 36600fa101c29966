// The derived-class list: a hash table keyed by the class number itself,
// its entries from a block allocator, the answer in the entry's value.
#include "inc/nxderivedlist.h"

#include <cstdint>
#include <cstring>

#include "inc/nxbase.h"
#include "inc/nxerror.h"
#include "inc/nxmetatype.h"
#include "inc/nxmetatypehandle.h"
#include "inc/nxobjid.h"
#include "inc/nxsynch.h"

namespace {

constexpr u32 kEntriesPerBlock = 11;
constexpr u16 kEntryAlignment = 8;
// An entry and its one-word key.
constexpr u32 kEntrySize = sizeof(NxHashEntry) + sizeof(u64);

const char* KeyOf(u16 number) { return reinterpret_cast<const char*>(static_cast<uintptr_t>(number)); }
void* ValueOf(u16 answer) { return reinterpret_cast<void*>(static_cast<uintptr_t>(answer)); }
u16 AnswerOf(void* value) { return static_cast<u16>(reinterpret_cast<uintptr_t>(value)); }

// The class number of a class; the invalid class's without a handle.
u16 NumberOf(NxMetaClass* cls) {
  NxMetaTypeHandle* handle = cls->GetHandle();
  if (handle == nullptr) {
    NxClassId none;
    none.SetNull();
    return none.classNumber;
  }
  return handle->GetDescId().classNumber;
}

NxClassId IdOf(NxMetaClass* cls) {
  NxClassId id;
  id.SetNull();
  if (cls != nullptr && cls->GetHandle() != nullptr) id = cls->GetHandle()->GetDescId();
  return id;
}

}  // namespace

NxDerivedList::NxDerivedList()
    : NxHashTable(NxHASH_POINTER, OneNxPtrFind),
      entryCache(kEntrySize, kEntriesPerBlock, kEntryAlignment),
      section(NxCritSect::Make("NxDerivedList")) {}

NxDerivedList::~NxDerivedList() {
  // The entries belong to the cache, not to the table's allocator.
  EraseBuckets();
  entryCache.Clear();
  delete section;
}

NxHashEntry* NxDerivedList::CreateHashEntryX(const char* key, void* value, unsigned int /*hash*/) {
  NxHashEntry* e = static_cast<NxHashEntry*>(entryCache.GetEntry());
  if (e == nullptr) return nullptr;
  e->next = nullptr;
  e->value = value;
  const u64 k = static_cast<u64>(reinterpret_cast<uintptr_t>(key));
  std::memcpy(e->KeyArea(), &k, sizeof k);
  return e;
}

void NxDerivedList::DestroyHashEntry(NxHashEntry* entry) {
  if (entry != nullptr) entryCache.PutEntry(entry);
}

void NxDerivedList::Clear() {
  NxCritSectGuard guard(section);
  dictionary = nullptr;
  baseClass = nullptr;
  ++generation;
  EraseBuckets();
  entryCache.UngetAllEntries();
}

void NxDerivedList::BindTo(NxMetaClass* cls) {
  if (baseClass != nullptr) return;
  baseClass = cls;
  NxBase* base = cls->GetBase();
  dictionary = base != nullptr ? base->GetDictionary() : nullptr;
}

bool NxDerivedList::Find(u16 number, u16& answer) const {
  NxHashEntry* e = LookUp(KeyOf(number));
  if (e == nullptr) return false;
  answer = AnswerOf(e->value);
  return true;
}

int NxDerivedList::Enter(u16 number, u16 answer, bool replace) {
  return ChangeValue(KeyOf(number), ValueOf(answer), 1, replace ? 1 : 0, nullptr);
}

int NxDerivedList::BuildDerivedClassesFrom(NxMetaClass* cls) {
  if (cls == nullptr) return ERR_NX_INTERNAL_ERROR;
  NxCritSectGuard guard(section);
  BindTo(cls);
  return Enter(NumberOf(cls), 1, true) == 0 ? 0 : ERR_NX_INTERNAL_ERROR;
}

int NxDerivedList::BuildCompleteDerivedClassesFrom(NxMetaClass* cls) {
  if (cls == nullptr) return ERR_NX_INTERNAL_ERROR;
  {
    NxCritSectGuard guard(section);
    BindTo(cls);
  }
  return BuildComplete(cls);
}

int NxDerivedList::BuildComplete(NxMetaClass* cls) {
  const u16 number = NumberOf(cls);
  {
    NxCritSectGuard guard(section);
    const int rc = Enter(number, number, false);
    if (rc < 0 && rc != ERR_NX_RANGE) return rc;  // present already: kept
  }
  for (int pos = 0;; ++pos) {
    NxMetaTypeHandle* handle = nullptr;
    if (cls->GetDerived(handle, pos) < 0) break;  // the walk's end
    if (handle == nullptr) continue;
    u16 known = 0;
    bool present = false;
    {
      NxCritSectGuard guard(section);
      present = Find(handle->GetDescId().classNumber, known);
    }
    if (present) continue;
    // A description in memory serves as it is; only the entries and the
    // subclass handles are read.
    NxMetaType* desc = handle->GetLoaded();
    if (desc == nullptr) desc = handle->GetClassDesc();
    NxMetaClass* derived = desc != nullptr ? desc->cast2NxMetaClass() : nullptr;
    if (derived == nullptr) return ERR_NX_NO_CLASSDESC;
    const int rc = BuildComplete(derived);
    if (rc < 0) return rc;
  }
  return 0;
}

unsigned short NxDerivedList::IsDerivedFrom(const NxClassId& cid, unsigned short mode) {
  NxClassDict* dict = nullptr;
  NxMetaClass* base = nullptr;
  u32 asked = 0;
  {
    NxCritSectGuard guard(section);
    u16 answer = 0;
    if (Find(cid.classNumber, answer)) return answer;
    dict = dictionary;
    base = baseClass;
    asked = generation;
  }
  if (dict == nullptr) return 0;
  // The dictionary is asked outside the section: it may load the class.
  NxMetaType* desc = nullptr;
  if (dict->Get(&desc, cid) < 0 || desc == nullptr) return 0;
  NxMetaClass* cls = desc->cast2NxMetaClass();
  const u16 answer = cls != nullptr && cls->IsDerivedFrom(IdOf(base), mode) != 0 ? 1 : 0;
  NxCritSectGuard guard(section);
  if (generation != asked) return answer;  // cleared meanwhile: bound to another class
  // A build or another test may have entered it meanwhile; its answer holds.
  u16 stored = 0;
  if (Find(cid.classNumber, stored)) return stored;
  (void)Enter(cid.classNumber, answer, false);  // unstored: asked again next time
  return answer;
}
