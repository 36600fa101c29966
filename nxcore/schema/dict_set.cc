// Dictionary sets and the class-id set.
#include <vector>

#include "inc/internal/nxbks.h"
#include "inc/nxdictset.h"
#include "inc/nxerror.h"
#include "inc/nxidxdesc.h"
#include "inc/nxindexmp.h"
#include "inc/nxmember.h"
#include "inc/nxmetatype.h"
#include "inc/nxmetatypehandle.h"


// NxINDIRECT means that a slot holds a pointer to the object, which is why slots are read as
// NxObject** throughout.
NxDictSet::NxDictSet(NxSetType type, NxBase* base, int expectedNum)
    : NxObjectSet(NxINDIRECT, type, base, expectedNum, nullptr) {}

NxDictSet::~NxDictSet() {
  // The elements are left to their owners: only the element set goes.
  delete Rep;
  // The base class destructor runs after this one and must not find the deleted element set.
  Rep = nullptr;
}

// Moves the set's cursor and hands out the pointer found there. No link is counted for the caller,
// and the lock and watch specifications are ignored. On any error the result is null.
int NxDictSet::baseGet(NxObject** out, int offset, NxSeekMode mode, const NxLockSpec*,
                       const NxWatchSpec*) {
  *out = nullptr;
  if (Rep == nullptr) return ERR_NX_ILLEGAL_USE;
  if (Rep->GetNum() == 0) return ERR_NX_RANGE;
  Section section(this);
  if (mode == NxCURRENT) {
    RunTimeDebug("NxDictSet::baseGet(NxCURRENT) %s %d\n", "src/nxdicset", 128);
  }
  // NxCURRENT with offset 0 reads the element under the cursor without moving it. Everything else
  // seeks first: offset 2 with NxSTART goes to position 2, offset 1 with NxCURRENT goes one
  // further.
  if (!(mode == NxCURRENT && offset == 0)) {
    const int rc = Rep->Seek(offset, mode);
    if (rc < 0) return rc;
  }
  void* slot = Rep->Element(Rep->GetCurrentPos());
  if (slot == nullptr) return ERR_NX_RANGE;
  *out = *static_cast<NxObject**>(slot);
  return 0;
}

// There is nothing to give back, since baseGet counts no link.
int NxDictSet::Unget(NxObject*, const NxLockSpec*, const NxWatchSpec*) { return 0; }

// The element stored is the pointer itself, so its address is passed on. The second argument has
// no effect.
int NxDictSet::Insert(NxObject* object, int) {
  if (Rep == nullptr) return ERR_NX_ILLEGAL_USE;
  Section section(this);
  return Rep->baseInsert(&object);
}

int NxDictSet::Append(NxObject* object, int) {
  if (Rep == nullptr) return ERR_NX_ILLEGAL_USE;
  // The element set's append takes the set's section, which is this set's.
  return Rep->baseAppend(&object);
}

int NxDictSet::Put(NxObject* object, int) {
  if (Rep == nullptr) return ERR_NX_ILLEGAL_USE;
  // Held over both steps so that no other thread using the section sees the set between removal
  // and insertion. Delete and Insert enter the same section again, so it has to allow re-entry by
  // its holder.
  Section section(this);
  const int rc = Delete(1);
  if (rc < 0) return rc;
  return Insert(object, 1);
}

int NxDictSet::Unget(NxOnDemand&, const NxLockSpec*, const NxWatchSpec*) {
  return ERR_NX_ILLEGAL_USE;
}
int NxDictSet::Insert(NxOnDemand&) { return ERR_NX_ILLEGAL_USE; }
int NxDictSet::Append(NxOnDemand&) { return ERR_NX_ILLEGAL_USE; }
int NxDictSet::Put(NxOnDemand&) { return ERR_NX_ILLEGAL_USE; }

// Takes the current slot out of the set but does not release the object, unlike Clear.
int NxDictSet::Delete(int shrink) {
  if (Rep == nullptr) return ERR_NX_ILLEGAL_USE;
  Section section(this);
  return Rep->Delete(shrink);
}

int NxDictSet::Clear() {
  if (Rep == nullptr) return ERR_NX_ILLEGAL_USE;
  if (Rep->GetNum() == 0) return 0;
  // The elements leave the set under its section and are released after
  // it: a release takes the object space's section, which the store path
  // holds while it takes a set's.
  std::vector<NxObject*> released;
  int rc = 0;
  {
    Section section(this);
    rc = Rep->Seek(0, NxSTART);
    // Remembers that the cursor could be placed at all; if not, the set is left untouched and the
    // error is returned.
    const bool started = rc == 0;
    while (rc == 0) {
      void* slot = Rep->Element(Rep->GetCurrentPos());
      if (slot == nullptr) {
        rc = ERR_NX_RANGE;
        break;
      }
      NxObject* object = *static_cast<NxObject**>(slot);
      // An object that stands in the set twice is collected twice and so gets two Forget calls,
      // one for each slot.
      if (object != nullptr) released.push_back(object);
      rc = Rep->Seek(1, NxCURRENT);
    }
    if (started) Rep->Clear();
  }
  for (NxObject* object : released) object->Forget(NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
  // Running off the end is the normal way out of the loop. With three elements the seeks reach
  // positions 0, 1 and 2, the next one gives ERR_NX_RANGE, and that becomes 0 here.
  return rc == ERR_NX_RANGE ? 0 : rc;
}

// Takes no section itself; Find calls it with the section already held.
NxObject* NxDictSet::nts_Element(unsigned int k) const {
  if (Rep == nullptr) return nullptr;
  void* slot = Rep->Element(k);
  return slot != nullptr ? *static_cast<NxObject**>(slot) : nullptr;
}

int NxDictSet::Find(NxObject* object) {
  if (object == nullptr || Rep == nullptr) return ERR_NX_ILLEGAL_USE;
  Section section(this);
  // Searches from the last position down, so of several equal entries the highest is found. With
  // three elements k takes 2, 1, 0; with none the body does not run. A hit leaves the cursor on
  // the element, ready for Delete or Put, while a miss does not move it.
  for (u32 k = Rep->GetNum(); k-- > 0;) {
    if (nts_Element(k) == object) return Rep->Seek(static_cast<int>(k), NxSTART);
  }
  return ERR_NX_KEY_NOT_FOUND;
}

// Typed sets: Get reads without lock or watch; xAppend is the dictionary's
// own append, without the checks of the general one.
#define NX_TYPED_DICT_SET(SET, T)                                 \
  int SET::Get(T*& out, int pos, NxSeekMode mode) {               \
    NxObject* object = nullptr;                                   \
    const int rc = baseGet(&object, pos, mode, nullptr, nullptr); \
    out = static_cast<T*>(object);                                \
    return rc;                                                    \
  }                                                               \
  int SET::xAppend(T* element) { return NxDictSet::Append(element, 0); }

// The qualified NxDictSet::Append in xAppend bypasses the overrides below, so it also fills the
// sets whose general Append is refused. The cast in Get is unchecked: a set must hold only objects
// of its own type.
NX_TYPED_DICT_SET(NxMetaClassCSetIndirect, NxMetaClass)
NX_TYPED_DICT_SET(NxInheritCSetIndirect, NxInherit)
NX_TYPED_DICT_SET(NxMemberCSetIndirect, NxMember)
NX_TYPED_DICT_SET(NxIdxEntryCSetIndirect, NxIdxEntry)
NX_TYPED_DICT_SET(NxIndexDescCSetIndirect, NxIndexDesc)
NX_TYPED_DICT_SET(NxIndexMPCSetIndirect, NxIndexMP)
#undef NX_TYPED_DICT_SET

int NxMetaClassCSetIndirect::Append(NxObject*, int) { return ERR_NX_ILLEGAL_USE; }
int NxIndexMPCSetIndirect::Append(NxObject*, int) { return ERR_NX_ILLEGAL_USE; }
// This and the three overrides below go straight to NxObjectSet, past the plain append of
// NxDictSet.
int NxInheritCSetIndirect::Append(NxObject* object, int remember) {
  return NxObjectSet::Append(object, remember);
}
int NxMemberCSetIndirect::Append(NxObject* object, int remember) {
  return NxObjectSet::Append(object, remember);
}
int NxIdxEntryCSetIndirect::Append(NxObject* object, int remember) {
  return NxObjectSet::Append(object, remember);
}
int NxIndexDescCSetIndirect::Append(NxObject* object, int remember) {
  return NxObjectSet::Append(object, remember);
}

NxInherit* NxInheritCSetIndirect::nts_Element(unsigned int k) const {
  void* slot = ptrGet(k);
  // The slot was written as an NxObject*, so it must be read as one before the cast down to
  // NxInherit.
  return slot != nullptr ? static_cast<NxInherit*>(*static_cast<NxObject**>(slot)) : nullptr;
}

NxIdxEntryCSetIndirect::~NxIdxEntryCSetIndirect() {
  // Must happen here, because the NxDictSet destructor that follows deletes the element set
  // without touching the elements.
  if (Rep != nullptr) NxObjectSet::Clear();
}

NxIndexDescCSetIndirect::~NxIndexDescCSetIndirect() {
  if (Rep != nullptr) NxObjectSet::Clear();
}

// This set owns its paths and deletes them. The loop ends at the first position baseGet cannot
// deliver, which also covers an empty set.
NxIndexMPCSetIndirect::~NxIndexMPCSetIndirect() {
  NxObject* object = nullptr;
  for (int pos = 0; baseGet(&object, pos, NxSTART, nullptr, nullptr) == 0; ++pos) {
    delete object;
  }
}

namespace {

// Null when the path has no class handle, no description or a description of another kind; two
// such paths compare as the same class in Get.
NxMetaPersClass* PathClass(const NxIndexMP* path) {
  NxMetaTypeHandle* handle = path->classHandle;
  if (handle == nullptr) return nullptr;
  NxMetaType* desc = handle->GetLoaded();
  return desc != nullptr ? desc->cast2NxMetaPersClass() : nullptr;
}

// The key length of a path; a code-set ordered key counts its characters
// once (halving rounded toward minus infinity).
int KeyLength(const NxIndexMP* path) {
  int length = path->significance;
  if (path->schemaEntry != nullptr && path->schemaEntry->UseCodeset()) {
    // A significance of 26 gives over = 20 and a length of 10 + 6 = 16. A significance of 3 gives
    // over = -3, halved to -2, and a length of 4, where plain division would give 5.
    const int over = length - 6;
    length = (over >= 0 ? over / 2 : -((1 - over) / 2)) + 6;
  }
  return length;
}

bool IsDescending(const NxIndexMP* path) {
  return path->schemaEntry != nullptr && path->schemaEntry->IsDescending();
}

}  // namespace

// Chooses one index path for the member and service name. An empty service name is replaced by the
// default in the caller's string too. Among matching paths of one class a unique one wins, then
// key length and direction decide.
int NxIndexMPCSetIndirect::Get(NxIndexMP*& out, const NxMember*& member, NxString& service) {
  out = nullptr;
  if (service.IsEmpty()) service = DEFINDEXNAME;
  NxIndexMP* taken = nullptr;
  for (u32 pos = GetNum(); pos-- > 0;) {
    NxIndexMP* candidate = static_cast<NxIndexMP*>(nts_Element(pos));
    if (candidate == nullptr) break;
    NxMember* m = candidate->GetMember();
    if (m == nullptr || m != member || !(candidate->GetServiceName() == service)) continue;
    if (taken == nullptr) {
      taken = candidate;
      continue;
    }
    // The match nearest the end of the set fixes the class; matches for other classes are passed
    // over.
    if (PathClass(candidate) != PathClass(taken)) continue;
    if (taken->IsUnique()) continue;
    if (candidate->IsUnique()) {
      taken = candidate;
      continue;
    }
    // On equal lengths the path already taken stays, which is the one at the higher position.
    NxIndexMP* chosen = KeyLength(candidate) > KeyLength(taken) ? candidate : taken;
    // A descending path already taken gives way to an ascending candidate even if that one is
    // shorter, say 10 against 20.
    if (IsDescending(chosen) && !IsDescending(candidate)) chosen = candidate;
    taken = chosen;
  }
  if (taken == nullptr) return ERR_NX_RANGE;
  out = taken;
  return 0;
}

// NxDIRECT with the size of NxClassId keeps the ids themselves in the slots, not pointers to them.
NxClassIdCSet::NxClassIdCSet(NxBase* base)
    : NxCSet(static_cast<u16>(sizeof(NxClassId)), NxDIRECT, base, 0) {}
NxClassIdCSet::~NxClassIdCSet() = default;
