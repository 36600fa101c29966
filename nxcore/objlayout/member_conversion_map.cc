// The member conversion map: member index arrays per (new class
// description, old class version), and the matching of members by name
// that builds them.
#include "inc/nxmemberconvmap.h"

#include <cstdlib>
#include <new>

#include "inc/nxerror.h"
#include "inc/nxmember.h"
#include "inc/nxmetatype.h"

namespace {

struct ConversionEntry : NxHashEntry {
  NxMemberConversionKey key;
};

u32 KeyHash(const NxMemberConversionKey& key) {
  const u64 p = reinterpret_cast<uintptr_t>(key.newClass);
  return static_cast<u32>((p >> 4) ^ (p >> 32)) * 31u + key.oldVersion;
}

// A member that takes part in records: it has a parameter whose flags do
// not exclude it, and it is neither static nor transient.
bool IsStored(const NxMemberParam* param) {
  if (param == nullptr || param->GetMember() == nullptr) return false;
  if ((param->GetFlags() & NxMP_NO_REFERENCE) != 0) return false;
  const NxMember* m = param->GetMember();
  return !m->IsStatic() && !m->IsTransient();
}

// The number of parameters up to the first empty entry.
u32 ParamCount(const NxMetaClass* cls) {
  u32 n = 0;
  while (n < cls->GetNumMemberParams() && cls->GetMemberParamAt(n) != nullptr) ++n;
  return n;
}

}  // namespace

NxHashEntry* NxMemberConversionMapEntry_Find(const NxHashTable* table, const char* key, u32& hash,
                                             NxHashEntry* entry, NxHashEntry*& previous) {
  previous = nullptr;
  if (entry != nullptr) {
    hash = KeyHash(static_cast<ConversionEntry*>(entry)->key);
    return entry;
  }
  const auto* wanted = reinterpret_cast<const NxMemberConversionKey*>(key);
  hash = KeyHash(*wanted);
  for (NxHashEntry* e = table->Buckets()[hash & table->Mask()]; e != nullptr; e = e->next) {
    const NxMemberConversionKey& k = static_cast<ConversionEntry*>(e)->key;
    if (k.newClass == wanted->newClass && k.oldVersion == wanted->oldVersion) return e;
    previous = e;
  }
  return nullptr;
}

NxMemberConversionMap::NxMemberConversionMap(unsigned short /*x*/, int withLock)
    : NxHashTable(NxHASH_SUBCLASS_KEY, NxMemberConversionMapEntry_Find),
      withLock_(withLock != 0) {}

NxMemberConversionMap::~NxMemberConversionMap() {
  Clear();
  std::free(scratch_);
}

NxHashEntry* NxMemberConversionMap::CreateHashEntry(const char* key, void* value) {
  auto* e = new (std::nothrow) ConversionEntry();
  if (e == nullptr) return nullptr;
  e->next = nullptr;
  e->value = value;
  e->key = *reinterpret_cast<const NxMemberConversionKey*>(key);
  return e;
}

void NxMemberConversionMap::DestroyHashEntry(NxHashEntry* entry) {
  NxArrayOfOffSet::Free(static_cast<NxArrayOfOffSet*>(entry->value), nullptr);
  delete static_cast<ConversionEntry*>(entry);
}

void NxMemberConversionMap::Clear() {
  std::unique_lock<std::mutex> guard(lock_, std::defer_lock);
  if (withLock_) guard.lock();
  (void)EmptyTable(nullptr);
}

NxArrayOfOffSet* NxMemberConversionMap::GetOrCreateMap(NxMetaClass* newClass,
                                                       NxMetaClass* oldClass, int& error) {
  error = 0;
  if (newClass == nullptr || oldClass == nullptr) {
    error = ERR_NX_ILLEGAL_PARAMETER;
    return nullptr;
  }
  std::unique_lock<std::mutex> guard(lock_, std::defer_lock);
  if (withLock_) guard.lock();
  const NxMemberConversionKey key{newClass, oldClass->GetDescId().version};
  const char* k = reinterpret_cast<const char*>(&key);
  if (NxHashEntry* found = LookUp(k)) return static_cast<NxArrayOfOffSet*>(found->value);
  NxArrayOfOffSet* array = CreateConversionMapMapEntry(newClass, oldClass, error);
  if (array == nullptr) {
    if (error == 0) error = ERR_NX_MEMORY;
    return nullptr;
  }
  if (InsertValue(k, array) == nullptr) {
    NxArrayOfOffSet::Free(array, nullptr);
    error = ERR_NX_MEMORY;
    return nullptr;
  }
  return array;
}

NxArrayOfOffSet* NxMemberConversionMap::CreateConversionMapMapEntry(NxMetaClass* newClass,
                                                                    NxMetaClass* oldClass,
                                                                    int& error) {
  error = 0;
  const u32 n = ParamCount(newClass);
  const u32 m = ParamCount(oldClass);
  if (n == 0) {
    // A class without members has no array: nothing to match.
    error = ERR_NX_RANGE;
    return nullptr;
  }
  // The old stored members, as candidates; a taken one is set to m.
  if (m > scratchCapacity_) {
    u32* grown = static_cast<u32*>(std::realloc(scratch_, sizeof(u32) * m));
    if (grown == nullptr) {
      error = ERR_NX_MEMORY;
      return nullptr;
    }
    scratch_ = grown;
    scratchCapacity_ = m;
  }
  u32 first = m;
  u32 last = 0;
  for (u32 j = 0; j < m; ++j) {
    const bool stored = IsStored(oldClass->GetMemberParamAt(j));
    scratch_[j] = stored ? j : m;
    if (stored) {
      if (first == m) first = j;
      last = j + 1;
    }
  }
  NxArrayOfOffSet* array = NxArrayOfOffSet::Create(nullptr, 0, n, m == 0 ? 0 : m - 1);
  if (array == nullptr) {
    error = ERR_NX_MEMORY;
    return nullptr;
  }
  const u32 skip = array->GetInvalid1();
  const u32 none = array->GetInvalid2();
  // First pass: the same name declared by the same class.
  for (u32 k = 0; k < n; ++k) {
    const NxMemberParam* param = newClass->GetMemberParamAt(k);
    if (!IsStored(param)) {
      array->Set(k, skip);
      continue;
    }
    const NxMember* member = param->GetMember();
    for (u32 j = first; j < last; ++j) {
      if (scratch_[j] == m) continue;
      const NxMember* old = oldClass->GetMemberParamAt(j)->GetMember();
      if (old->GetMemberName() == member->GetMemberName() &&
          old->GetDeclaringClass().EqualWithoutVersion(member->GetDeclaringClass())) {
        array->Set(k, j);
        scratch_[j] = m;
        break;
      }
    }
  }
  // Second pass: the name alone, so that a member moved between a base
  // and a derived class keeps its value.
  for (u32 k = 0; k < n; ++k) {
    if (array->Get(k) != none) continue;
    const NxMember* member = newClass->GetMemberParamAt(k)->GetMember();
    for (u32 j = first; j < last; ++j) {
      if (scratch_[j] == m) continue;
      if (oldClass->GetMemberParamAt(j)->GetMember()->GetMemberName() == member->GetMemberName()) {
        array->Set(k, j);
        scratch_[j] = m;
        break;
      }
    }
  }
  return array;
}
