// The master dictionary's look-ups: a unique class id, class number, class
// identifier, type name or position is translated through the class
// mapping and the directory into a sub-dictionary and its local key, and
// that sub-dictionary answers.
//
// Each look-up holds the master's reader side while the sub-dictionary
// answers: adding, removing and updating hold the writer side, so a
// sub-dictionary found here stays the master's child until the answer is
// made.
#include <type_traits>

#include "inc/nxbase.h"
#include "inc/nxbasedirectory.h"
#include "inc/nxclassidentifier.h"
#include "inc/nxclassmapping.h"
#include "inc/nxerror.h"
#include "inc/nxmetatype.h"
#include "inc/nxmetatypehandle.h"
#include "nxcore/inc/nxcheckers.h"
#include "nxcore/schema/dict_run_helpers.h"


// ---------------------------------------------------------------------------
// Translation

int NxMasterDict::internalGetLocal(const NxClassId& unique, NxClassId& local, NxClassDict*& dict) {
  // The outputs are set before anything can fail: on an error dict is null, unless the final call
  // that fetches it has set it, and local still holds the unique id until a mapping entry is
  // found.
  dict = nullptr;
  local = unique;
  // An id outside the user range needs no translation. It goes unchanged to the sub-dictionary at
  // position 0, so it works even without a mapping, but fails when that position holds no
  // sub-dictionary.
  if (IsUserClassId(unique.classNumber) == 0) return GetDictionaryByOffset(0, dict);
  if (mapping_ == nullptr) return ERR_NX_MEMORY;
  NxClassMappingEntry* entry = nullptr;
  if (mapping_->GetEntryByUniqueId(unique, entry) != 0) return ERR_NX_UNKNOWN_UNIQUE_ID;
  // The entry pairs the master's unique id with the id the class has in its own sub-dictionary.
  // Only the latter may be passed on to that sub-dictionary.
  local = entry->schemaClassId;
  return NxDictionaryOfEntryHeld(this, entry, dict);
}

// Same path as the translation of a full id, but the mapping is searched by class number alone and
// only the number of the local id is handed back. Callers therefore get no version from here.
int NxMasterDict::internalGetLocalNoVers(unsigned short unique, unsigned short& local,
                                         NxClassDict*& dict) {
  dict = nullptr;
  local = unique;
  if (IsUserClassId(unique) == 0) return GetDictionaryByOffset(0, dict);
  if (mapping_ == nullptr) return ERR_NX_MEMORY;
  NxClassMappingEntry* entry = nullptr;
  if (mapping_->GetEntryByUniqueId(unique, entry) != 0) return ERR_NX_UNKNOWN_UNIQUE_ID;
  local = entry->schemaClassId.classNumber;
  return NxDictionaryOfEntryHeld(this, entry, dict);
}

// The identifier already carries a local id and the name of its sub-dictionary, so the mapping is
// not consulted. The name alone decides where a user class is looked up.
int NxMasterDict::internalGetLocal(const NxClassIdentifier& id, NxClassId& local,
                                   NxClassDict*& dict) {
  dict = nullptr;
  local = id.GetLocalClassId();
  if (IsUserClassId(local.classNumber) == 0) return GetDictionaryByOffset(0, dict);
  return GetCachedDictionaryByName(id.GetSchemaName(), dict);
}

// ---------------------------------------------------------------------------
// By unique class id and class number

namespace {

// Translates the key under the master's reader side and lets the
// sub-dictionary answer with the local key.
template <class Key, class Answer>
int Forward(NxMasterDict* master, const char* label, const Key& key, Answer answer) {
  // The guard lives until the function returns, so it covers both the translation and the call of
  // answer. Moving either out of this scope would let an update come between them.
  MTXChecker guard(label, NxMTX_SHARED, master);
  NxClassDict* sub = nullptr;
  // The key's type picks the translation at compile time: exactly unsigned int means a class
  // number, while NxClassId and NxClassIdentifier go to the matching overload of internalGetLocal.
  // A key of another integer type would not take this branch.
  if constexpr (std::is_same_v<Key, unsigned int>) {
    unsigned short local = 0;
    const int rc =
        master->internalGetLocalNoVers(static_cast<unsigned short>(key), local, sub);
    // A failed translation returns before answer runs, so the lambdas may use sub without a check.
    // A non-negative translation code is dropped and the sub-dictionary's own result is returned.
    return rc < 0 ? rc : answer(sub, static_cast<unsigned int>(local));
  } else {
    NxClassId local;
    const int rc = master->internalGetLocal(key, local, sub);
    return rc < 0 ? rc : answer(sub, local);
  }
}

}  // namespace

int NxMasterDict::Get(NxMetaTypeHandle*& handle, const NxClassId& id) {
  // Cleared here because a failed translation never reaches the lambda, which is the one place
  // that fills the handle.
  handle = nullptr;
  return Forward(this, "NxMasterDict::Get", id,
                 [&](NxClassDict* sub, const NxClassId& local) { return sub->Get(handle, local); });
}

int NxMasterDict::GetWithVersion(NxMetaTypeHandle*& handle, const NxClassId& id) {
  handle = nullptr;
  return Forward(this, "NxMasterDict::GetWithVersion", id,
                 [&](NxClassDict* sub, const NxClassId& local) {
                   return sub->GetWithVersion(handle, local);
                 });
}

int NxMasterDict::Get(NxMetaType** desc, const NxClassId& id) {
  // The pointer is checked before it is cleared and before the lock is taken, so a null argument
  // costs no look-up. The other overloads with a desc pointer keep the same order.
  if (desc == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  *desc = nullptr;
  return Forward(this, "NxMasterDict::Get", id,
                 [&](NxClassDict* sub, const NxClassId& local) { return sub->Get(desc, local); });
}

int NxMasterDict::GetWithVersion(NxMetaType** desc, const NxClassId& id) {
  if (desc == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  *desc = nullptr;
  return Forward(this, "NxMasterDict::GetWithVersion", id,
                 [&](NxClassDict* sub, const NxClassId& local) {
                   return sub->GetWithVersion(desc, local);
                 });
}

int NxMasterDict::Get(NxMetaTypeHandle*& handle, const NxClassIdentifier& id) {
  handle = nullptr;
  return Forward(this, "NxMasterDict::Get", id,
                 [&](NxClassDict* sub, const NxClassId& local) { return sub->Get(handle, local); });
}

int NxMasterDict::GetClassDesc(NxMetaTypeHandle*& handle, unsigned int classNumber) {
  handle = nullptr;
  return Forward(this, "NxMasterDict::GetClassDesc", classNumber,
                 [&](NxClassDict* sub, unsigned int local) {
                   return sub->GetClassDesc(handle, local);
                 });
}

int NxMasterDict::Get(NxMetaType** desc, unsigned int classNumber) {
  if (desc == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  *desc = nullptr;
  return Forward(this, "NxMasterDict::Get", classNumber,
                 [&](NxClassDict* sub, unsigned int local) { return sub->Get(desc, local); });
}

int NxMasterDict::GetNewestVersion(NxMetaTypeHandle*& handle, unsigned int classNumber) {
  handle = nullptr;
  return Forward(this, "NxMasterDict::GetNewestVersion", classNumber,
                 [&](NxClassDict* sub, unsigned int local) {
                   return sub->GetNewestVersion(handle, local);
                 });
}

int NxMasterDict::GetNewestVersion(NxMetaType** desc, unsigned int classNumber) {
  if (desc == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  *desc = nullptr;
  return Forward(this, "NxMasterDict::GetNewestVersion", classNumber,
                 [&](NxClassDict* sub, unsigned int local) {
                   return sub->GetNewestVersion(desc, local);
                 });
}

// ---------------------------------------------------------------------------
// By type name

int NxMasterDict::GetClassDesc(NxMetaTypeHandle*& handle, const NxString& name) {
  handle = nullptr;
  MTXChecker guard("NxMasterDict::GetClassDesc", NxMTX_SHARED, this);
  NxString className;
  NxString dictName;
  const int split = SplitClassName(name, className, dictName);
  NxClassDict* sub = nullptr;
  // The name carried its sub-dictionary, so the mapping is skipped and the sub-dictionary is asked
  // for the bare class name, without the qualifying part.
  if (split == 0) {
    const int rc = GetCachedDictionaryByName(dictName, sub);
    return rc < 0 ? rc : sub->GetClassDesc(handle, className);
  }
  // Only a missing qualifier leads on to the search by plain name. Any other split error goes back
  // to the caller.
  if (split != ERR_NX_UNSPECIFIED_SUBSCHEMA) return split;
  // A plain name: the sub-dictionary its mapping entry names knows it
  // under the whole name.
  NxClassMappingEntry* entry = nullptr;
  int rc;
  // The fallback to position 0 is for names without a mapping entry. If an entry exists but its
  // sub-dictionary can't be reached, that error is returned and no other sub-dictionary is tried.
  if (mapping_ != nullptr && mapping_->GetEntryByName(name, entry) == 0) {
    rc = GetDictionaryOfEntry(entry, sub);
  } else {
    rc = GetDictionaryByOffset(0, sub);
    // Running out of positions at 0 means the master lists no sub-dictionary, which is reported as
    // such and not as a range error.
    if (rc == ERR_NX_RANGE) rc = ERR_NX_NO_SUBSCHEMA;
  }
  return rc < 0 ? rc : sub->GetClassDesc(handle, name);
}

int NxMasterDict::Get(NxMetaType** desc, const NxString& name) {
  if (desc == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  *desc = nullptr;
  // GetClassDesc takes the reader side again inside this one. The outer guard is needed so that
  // the handle's sub-dictionary can't be removed between finding the handle and preparing its
  // description.
  MTXChecker guard("NxMasterDict::Get", NxMTX_SHARED, this);
  NxMetaTypeHandle* handle = nullptr;
  const int rc = GetClassDesc(handle, name);
  return rc < 0 ? rc : NxPreparedDesc(handle, desc);
}

// ---------------------------------------------------------------------------
// By position and by seek

int NxMasterDict::Get(NxMetaTypeHandle*& handle, unsigned int index, unsigned short back) {
  handle = nullptr;
  MTXChecker guard("NxMasterDict::Get", NxMTX_SHARED, this);
  // Positions run through the sub-dictionaries as if their descriptions stood in one list. With
  // counts 3 and 4, index 5 skips the first and becomes index 2 in the second. An index past the
  // total ends with the error of the first position that can't be reached.
  for (short pos = 0;; ++pos) {
    NxClassDict* sub = nullptr;
    const int rc = GetDictionaryByOffset(pos, sub);
    if (rc < 0) return rc;
    const u32 count = sub->NumTypeDescs();
    if (index < count) return sub->Get(handle, index, back);
    // Reached only when index is at least count, so the unsigned subtraction can't wrap. An empty
    // sub-dictionary subtracts 0 and is passed over.
    index -= count;
  }
}

namespace {

// The number of descriptions of the kind that a sub-dictionary's seek
// walks, counted with its own cursor from the end the seek came from.
int CountOfKind(NxClassDict* sub, const NxClassId& metaClass, bool fromEnd) {
  // The walk moves the sub-dictionary's own cursor, so a caller must not rely on its earlier
  // place. Counting stops at the first nonzero result, and a sub-dictionary without the kind gives
  // 0.
  NxMetaType* found = nullptr;
  int count = 0;
  int rc = sub->Get(&found, metaClass, fromEnd ? NxEND : NxSTART, 0);
  while (rc == 0) {
    ++count;
    rc = sub->Get(&found, metaClass, NxCURRENT, static_cast<short>(fromEnd ? -1 : 1));
  }
  return count;
}

}  // namespace

int NxMasterDict::Get(NxMetaType** desc, const NxClassId& metaClass, NxSeekMode mode,
                      short count) {
  if (desc == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  *desc = nullptr;
  MTXChecker guard("NxMasterDict::Seek", NxMTX_SHARED, this);
  // A relative seek continues in the sub-dictionary that seekPos_ names, as left by an earlier
  // seek, and goes one step at most. The sub-dictionary keeps the place within itself.
  if (mode == NxCURRENT) {
    if (count < -1 || count > 1) return ERR_NX_ILLEGAL_PARAMETER;
    NxClassDict* sub = nullptr;
    int rc = GetDictionaryByOffset(seekPos_, sub);
    if (rc < 0) return rc;
    rc = sub->Get(desc, metaClass, NxCURRENT, count);
    // Leaving one sub-dictionary enters its neighbour at the near end: its first description going
    // forward, its last going backward. The loop repeats because the neighbour may hold none of
    // this kind.
    while (rc == ERR_NX_RANGE) {
      const bool forward = count == 1;
      seekPos_ = static_cast<short>(seekPos_ + (forward ? 1 : -1));
      if (seekPos_ < 0) {
        // Stepping back before the first sub-dictionary puts the position back to 0, so the next
        // relative seek starts from a valid one.
        seekPos_ = 0;
        return ERR_NX_RANGE;
      }
      rc = GetDictionaryByOffset(seekPos_, sub);
      if (rc < 0) return rc;
      rc = sub->Get(desc, metaClass, forward ? NxSTART : NxEND, 0);
    }
    return rc;
  }
  const bool fromEnd = mode == NxEND;
  // Offsets point inward: zero or negative from the end, zero or positive from the start. Others
  // lie outside the list by definition.
  if (fromEnd ? count > 0 : count < 0) return ERR_NX_RANGE;
  // With no sub-dictionaries a seek from the end starts at -1, which the check at the top of the
  // loop turns into a range error.
  seekPos_ = fromEnd ? static_cast<short>(GetNumDictionaries() - 1) : 0;
  int n = count;
  for (;;) {
    if (seekPos_ < 0) return ERR_NX_RANGE;
    NxClassDict* sub = nullptr;
    int rc = GetDictionaryByOffset(seekPos_, sub);
    if (rc < 0) return rc;
    rc = sub->Get(desc, metaClass, mode, static_cast<short>(n));
    if (rc != ERR_NX_RANGE) return rc;
    // What this sub-dictionary holds is taken off the offset before moving on. From the start,
    // offset 5 past 3 descriptions becomes 2 in the next one. From the end, -4 past 3 becomes -1,
    // the last but one of the sub-dictionary before.
    const int here = CountOfKind(sub, metaClass, fromEnd);
    n = fromEnd ? n + here : n - here;
    seekPos_ = static_cast<short>(seekPos_ + (fromEnd ? -1 : 1));
  }
}

// ---------------------------------------------------------------------------
// Unique ids, counts

NxClassId NxMasterDict::GetUnique(const NxClassIdentifier& id) {
  const NxClassId& local = id.GetLocalClassId();
  // Ids outside the user range are the same in the master and its sub-dictionaries as far as
  // look-ups go, so they return without lock or mapping.
  if (IsUserClassId(local.classNumber) == 0) return local;
  MTXChecker guard("NxMasterDict::GetUnique", NxMTX_SHARED, this);
  const NxBaseDirectory* directory = GetBaseDirectory();
  short dictId = 0;
  NxClassMappingEntry* entry = nullptr;
  // The order matters: Search fills dictId, which the mapping needs next to the local id, since
  // two sub-dictionaries may use the same local id. Failure at any step gives the invalid id, not
  // an error code.
  if (directory == nullptr || mapping_ == nullptr ||
      directory->Search(NxString(), id.GetSchemaName(), dictId) != 0 ||
      mapping_->GetEntryByLocalId(local, static_cast<unsigned short>(dictId), entry) != 0) {
    return NxInvalidClassId();
  }
  return entry->uniqueClassId;
}

NxClassId NxMasterDict::GetUnique(const NxMetaTypeHandle* handle) {
  if (handle == nullptr) return NxInvalidClassId();
  const NxClassId local = handle->GetLocalDescId();
  if (IsUserClassId(local.classNumber) == 0) return local;
  // The handle names its sub-dictionary by pointer, so the directory id has to be found through
  // DirectoryIdOf before the mapping can be asked.
  const NxClassDict* sub = handle->GetDictionary();
  if (sub == nullptr) return NxInvalidClassId();
  MTXChecker guard("NxMasterDict::GetUnique", NxMTX_SHARED, this);
  short dictId = 0;
  NxClassMappingEntry* entry = nullptr;
  if (DirectoryIdOf(sub, dictId) != 0 || mapping_ == nullptr ||
      mapping_->GetEntryByLocalId(local, static_cast<unsigned short>(dictId), entry) != 0) {
    return NxInvalidClassId();
  }
  return entry->uniqueClassId;
}

// Finds the id by the sub-dictionary's logical name, not its position. It takes no lock itself, so
// callers hold the master's guard. Any failed search becomes the one unknown-subschema code.
int NxMasterDict::DirectoryIdOf(const NxClassDict* sub, short& id) const {
  id = 0;
  const NxBaseDirectory* directory = GetBaseDirectory();
  if (directory == nullptr || sub == nullptr) return ERR_NX_UNKNOWN_SUBSCHEMA;
  return directory->Search(NxString(), sub->GetLogicalName(), id) == 0 ? 0
                                                                        : ERR_NX_UNKNOWN_SUBSCHEMA;
}

short NxMasterDict::GetNumDictionaries() {
  MTXChecker guard("NxMasterDict::GetNumDictionaries", NxMTX_SHARED, this);
  const NxBaseDirectory* directory = GetBaseDirectory();
  return directory != nullptr ? directory->GetNum() : 0;
}

u32 NxMasterDict::NumTotalClasses() const {
  // Reaching a sub-dictionary may open it: the count itself changes
  // nothing of the master.
  auto* self = const_cast<NxMasterDict*>(this);
  MTXChecker guard("NxMasterDict::NumTotalClasses", NxMTX_SHARED, this);
  // The qualified call runs the base class's count for the master itself; the loop then adds each
  // sub-dictionary it reaches.
  u32 total = NxClassDict::NumTotalClasses();
  for (short pos = 0;; ++pos) {
    NxClassDict* sub = nullptr;
    // Any nonzero result ends the walk, be it the end of the list or a sub-dictionary that can't
    // be reached. The total then covers those before it.
    if (self->GetDictionaryByOffset(pos, sub) != 0) return total;
    total += sub->NumTotalClasses();
  }
}
