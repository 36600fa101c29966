// Class descriptions: their lists (members, base entries, derived classes,
// member parameters, index descriptions, default index paths), activation
// after loading, the derived ids written before storing, deletion marks,
// generic classes and versions; the resolution of dotted member paths and
// of scope names in a class's inheritance graph.
#include <algorithm>
#include <string>

#include "inc/nxbase.h"
#include "inc/nxerror.h"
#include "inc/nxidxdesc.h"
#include "inc/nxindexmp.h"
#include "inc/nxmember.h"
#include "inc/nxmemberpath.h"
#include "inc/nxmetatype.h"
#include "inc/nxmetatypehandle.h"
#include "inc/nxodcons.h"
#include "inc/nxschemafunctor.h"
#include "nxcore/objlayout/record_transfer.h"
#include "nxcore/schema/meta_classes.h"

namespace {

// The id counter of the innermost NxStaticMemberIds scope on this thread, or null outside such a
// scope.
thread_local NxObjId* tStaticMemberIds = nullptr;

}  // namespace

// Keeps the enclosing counter so that scopes can nest. The scope stores the address of next, so
// next must outlive it.
NxStaticMemberIds::NxStaticMemberIds(NxObjId& next) : outer_(tStaticMemberIds) {
  tStaticMemberIds = &next;
}

// Puts the enclosing counter back, so scopes must end in reverse order and on the thread that
// opened them.
NxStaticMemberIds::~NxStaticMemberIds() { tStaticMemberIds = outer_; }

NxObjId* NxStaticMemberIds::Next() { return tStaticMemberIds; }

NxMetaClass::NxMetaClass() = default;
NxMetaClass::NxMetaClass(NxBase* base, NxObjId* id, NxPtr2SurrTuple*& tuple)
    : NxMetaType(base, id, tuple), member(base), inherits(base), derivedIds(base) {}

NxMetaClass::~NxMetaClass() {
  // The members are released to the dictionary's object management; the
  // base entries belong to the class alone.
  member.Clear();
  for (u32 k = 0; k < inherits.GetNum(); ++k) delete inherits.nts_Element(k);
  DeleteMemberParams();
}

void NxMetaClass::DeleteMemberParams() {
  // The exchange takes the plan and leaves null in one atomic step, so no two callers can drop the
  // same plan.
  nxrecord::DropReadPlan(readPlan.exchange(nullptr, std::memory_order_acq_rel));
  // params owns the parameter objects. refParams points to some of the same objects, so only its
  // array is released.
  if (params != nullptr) {
    for (u32 k = 0; k < paramCount; ++k) delete params[k];
  }
  delete[] params;
  delete[] refParams;
  params = nullptr;
  refParams = nullptr;
  paramCount = 0;
  firstOwnParam = 0;
}

// Takes ownership of array and its elements, which are later freed with delete[] and delete. The
// old parameters go first, so array must not be the current params.
void NxMetaClass::SetMemberParams(NxMemberParam** array, u32 count, u32 firstOwn) {
  DeleteMemberParams();
  params = array;
  paramCount = count;
  firstOwnParam = firstOwn;
  // refParams runs parallel to params: slot k is either the same pointer or null. At least one
  // slot is allocated, so the array is not null even for a count of 0.
  refParams = new NxMemberParam*[count > 0 ? count : 1]();
  for (u32 k = 0; k < count; ++k) {
    NxMemberParam* p = array[k];
    NxMember* m = p != nullptr ? p->GetMember() : nullptr;
    // What stays are stored members of a non-basic type whose parameter is not flagged
    // NxMP_NO_REFERENCE.
    if (m != nullptr && !m->IsTransient() && !m->IsStatic() && m->cast2NxTypeMember() == nullptr &&
        (p->GetFlags() & NxMP_NO_REFERENCE) == 0) {
      refParams[k] = p;
    }
  }
}

// The flag decides first, then a make function rules generic out, and only then does the
// createable attribute count. A createable class without makeFunc therefore stays generic even
// after SetNotGeneric.
int NxMetaClass::IsGeneric() {
  if ((classFlags & NxCLASSFLAG_GENERIC) != 0) return 1;
  if (makeFunc != nullptr) return 0;
  return (classattr & NxCREATEABLE) != 0 ? 1 : 0;
}
void NxMetaClass::SetGeneric() { classFlags |= NxCLASSFLAG_GENERIC; }
void NxMetaClass::SetNotGeneric() { classFlags &= static_cast<u16>(~NxCLASSFLAG_GENERIC); }

int NxMetaClass::CallHandler(NxMetaTypeFunctor* functor) {
  return functor->HandleNxMetaClass(this);
}

// Once the base method has accepted the mark, the class is taken out of its direct bases' derived
// lists and those bases are marked modified. A result of 0 means that nothing was changed.
int NxMetaClass::MarkToDelete() {
  if (!NxMetaType::MarkToDelete()) return 0;
  for (u32 k = 0; k < inherits.GetNum(); ++k) {
    NxInherit* entry = inherits.nts_Element(k);
    NxMetaType* desc = entry != nullptr && entry->GetHandle() != nullptr
                           ? entry->GetHandle()->GetClassDesc()
                           : nullptr;
    NxMetaClass* base = desc != nullptr ? desc->cast2NxMetaClass() : nullptr;
    if (base == nullptr) continue;
    base->SetAttr(base->GetAttr() | NxSD_DESC_MODIFIED);
    // Bases that are not persistent get the modified mark only; their derived lists are left as
    // they are.
    if (base->cast2NxMetaPersClass() == nullptr) continue;
    auto& list = base->derivedHandles;
    // Number and version must both match: removing version 1 of class 1200 leaves a handle for
    // version 2 in the list.
    list.erase(std::remove_if(list.begin(), list.end(),
                              [this](NxMetaTypeHandle* h) {
                                const NxClassId& id = h->GetDescId();
                                return id.classNumber == descid.classNumber &&
                                       id.version == descid.version;
                              }),
               list.end());
  }
  return 1;
}

// Returns 1 with the first deleted description in context, 0 if there is none, or an error if a
// needed description cannot be had. Bases are checked before members.
int NxMetaClass::HasRefToDeletedDesc(NxDeleteDescContext& context) {
  for (u32 k = 0; k < inherits.GetNum(); ++k) {
    NxInherit* entry = inherits.nts_Element(k);
    NxMetaType* base = entry != nullptr && entry->GetHandle() != nullptr
                           ? entry->GetHandle()->GetClassDesc()
                           : nullptr;
    if (base == nullptr) return ERR_NX_NO_CLASSDESC;
    if (base->IsMarkedToDelete()) {
      context.deleted = base;
      return 1;
    }
  }
  for (u32 k = 0; k < member.GetNum(); ++k) {
    NxMember* m = static_cast<NxMember*>(member.nts_Element(k));
    if (m == nullptr) continue;
    NxMetaType* linked = m->GetLinkedDesc();
    if (linked == nullptr) {
      // Static, transient and basic-type members may lack a linked description; for other members
      // its absence is an error.
      if (m->IsStatic() || m->IsTransient() || m->cast2NxTypeMember() != nullptr) continue;
      return ERR_NX_NO_CLASSDESC;
    }
    if (linked->IsMarkedToDelete()) {
      context.deleted = linked;
      return 1;
    }
  }
  return 0;
}

// Builds the description from a static record: common part, then the one base entry if it is
// named, then the members in record order. After an error, what was already appended stays in the
// class.
int NxMetaClass::ReadStaticDesc(const NxStaticSystemClass* record) {
  int rc = NxMetaType::ReadStaticDesc(record);
  if (rc < 0) return rc;
  classtype = record->classType;
  classattr = record->classAttr;
  NxBase* dict = GetBase();
  NxObjId* tempIds = NxStaticMemberIds::Next();
  if (record->inherit.className != nullptr) {
    NxInherit* entry = new (std::nothrow) NxInherit();
    if (entry == nullptr) return ERR_NX_MEMORY;
    // Inside an NxStaticMemberIds scope the entry takes the current temporary id and the counter
    // moves down by one; otherwise the dictionary assigns it. Without a dictionary the entry stays
    // unassigned.
    if (dict != nullptr && tempIds != nullptr) {
      rc = entry->AssignWithObjectId(*tempIds, dict, nullptr);
      --*tempIds;
    } else if (dict != nullptr) {
      rc = entry->Assign(dict);
    }
    if (rc >= 0) rc = entry->ReadStaticDesc(&record->inherit);
    if (rc >= 0) rc = AppendInherit(entry);
    // The entry has not joined the set when a step fails, so it must be freed here; after
    // AppendInherit succeeds, the class's destructor frees it.
    if (rc < 0) {
      delete entry;
      return rc;
    }
  }
  for (u32 k = 0; k < record->numMembers; ++k) {
    const NxStaticMember* rm = record->members[k];
    NxPtr2SurrTuple* tuple = nullptr;
    NxMember* m = static_cast<NxMember*>(rm->make(dict, tempIds, tuple, nullptr));
    // The counter moves only after make has used it, so the next member gets a different id.
    if (tempIds != nullptr) --*tempIds;
    if (m == nullptr) return ERR_NX_MEMORY;
    rc = m->ReadStaticDesc(rm);
    if (rc >= 0) rc = AppendMember(m);
    if (rc < 0) {
      delete m;
      return rc;
    }
  }
  return 0;
}

// Rebuilds in memory what PreStore wrote: each stored id is turned back into a handle by the
// class's own dictionary, then the parent dictionary may extend the list. Without a dictionary it
// fails at once.
int NxMetaClass::Activate() {
  // Old handles are dropped first, so a repeated activation does not keep derived classes that the
  // stored ids no longer name.
  derivedHandles.clear();
  NxClassDict* dict = GetClassDict();
  if (dict == nullptr) return ERR_NX_NOT_ASSIGNED;
  int rc = 0;
  for (u32 k = 0; k < derivedIds.GetNum() && rc >= 0; ++k) {
    const NxClassId id = *static_cast<const NxClassId*>(derivedIds.Element(k));
    NxMetaTypeHandle* h = nullptr;
    rc = dict->Get(h, id);
    if (rc >= 0 && h != nullptr) rc = AppendDerived(h);
  }
  if (rc >= 0) {
    NxMasterDict* parent = dict->GetParentDict();
    if (parent != nullptr) rc = parent->ExtendTransDerivedList(this);
  }
  // The convert bit is worked out anew from the inheritance attribute, whatever value it was
  // loaded with, and even if an earlier step failed.
  if ((classattr & NxOLD_INHERITANCE) != 0) {
    classattr |= NxDO_CONVERT_BUFFER;
  } else {
    classattr &= static_cast<u16>(~NxDO_CONVERT_BUFFER);
  }
  return rc < 0 ? rc : 0;
}

int NxMetaClass::PreStore(NxDepthMode, const NxLockSpec*, const NxWatchSpec*, void**) {
  derivedIds.Clear();
  NxClassDict* own = GetClassDict();
  for (NxMetaTypeHandle* h : derivedHandles) {
    const NxClassId& id = h->GetDescId();
    // Activate looks the ids up in the class's own dictionary, so handles of other dictionaries,
    // and those without a class number, are not written.
    if (id.classNumber == 0 || h->GetDictionary() != own) continue;
    const int rc = derivedIds.Append(id);
    if (rc < 0) return rc;
  }
  return 0;
}

// The class is assigned first, then its two sets, then their elements. On success the caller gets
// the result of the class's own assignment, not that of the last element.
int NxMetaClass::Assign(NxBase* base) {
  int own = NxObject::Assign(base, nullptr);
  if (own < 0) return own;
  int rc = member.Assign(base, nullptr);
  if (rc >= 0) rc = inherits.Assign(base, nullptr);
  for (u32 k = 0; k < inherits.GetNum() && rc >= 0; ++k) {
    NxInherit* entry = inherits.nts_Element(k);
    // Only entries without a base or an object id are assigned; the others keep the identity they
    // have.
    if (entry->GetBase() == nullptr || entry->GetObjId().IsNull()) rc = entry->Assign(base);
  }
  for (u32 k = 0; k < member.GetNum() && rc >= 0; ++k) {
    NxObject* m = member.nts_Element(k);
    if (m->GetBase() == nullptr || m->GetObjId().IsNull()) rc = m->Assign(base);
  }
  return rc < 0 ? rc : own;
}


// Returns how many members were visited or a negative error. A positive functor result stops the
// walk but is not passed on: stopping at the third member returns 3.
int NxMetaClass::CallHandlerForMembers(NxMemberFunctor* functor) {
  // NxPREPARING is accepted as well, so a walk made during preparation does not start Prepare
  // again.
  if (state != NxPREPARING && state != NxREADYFORWORK) {
    const int rc = Prepare();
    if (rc < 0) return rc;
  }
  int visited = 0;
  for (u32 k = 0; k < paramCount && params[k] != nullptr; ++k) {
    // Set before the call, so that the functor can reach the parameter as well as the member.
    functor->param = params[k];
    const int rc = (*functor)(params[k]->GetMember());
    ++visited;
    if (rc < 0) return rc;
    if (rc != 0) break;
  }
  return visited;
}

int NxMetaClass::ClearAccessPatterns() { return ERR_NX_NOT_IMPL; }

int NxMetaClass::GetMember(NxMember*& out, int pos, NxSeekMode mode) {
  return member.Get(out, pos, mode);
}
int NxMetaClass::GetInherit(NxInherit*& out, int pos, NxSeekMode mode) {
  return inherits.Get(out, pos, mode);
}

int NxMetaClass::AppendMember(NxMember* m) {
  const u32 s = m->GetState();
  // A member in another state makes this class and its loaded derived classes undefined, even if
  // the append below then fails.
  if (s != NxLINKED && s != NxREADYFORWORK && s != NxREADYFORLINK) SetStateUndefined();
  return member.xAppend(m);
}

int NxMetaClass::AppendInherit(NxInherit* entry) { return inherits.xAppend(entry); }

int NxMetaClass::RemoveMember(NxMember* m) {
  // Find has to come first: Delete(0) names no element and works at the set's current position.
  // The member object itself is not freed.
  int rc = member.Find(m);
  if (rc < 0) return rc;
  return member.NxDictSet::Delete(0);
}

// Unlike RemoveMember this also frees the object, because base entries belong to the class. After
// success the caller's pointer is dead; after an error it is still valid.
int NxMetaClass::RemoveInherit(NxInherit* entry) {
  int rc = inherits.Find(entry);
  if (rc < 0) return rc;
  rc = inherits.NxDictSet::Delete(0);
  if (rc < 0) return rc;
  delete entry;
  return 0;
}

// Handles are compared by pointer, and adding one twice leaves the list unchanged and still
// returns 0.
int NxMetaClass::AppendDerived(NxMetaTypeHandle* derived) {
  if (std::find(derivedHandles.begin(), derivedHandles.end(), derived) == derivedHandles.end()) {
    derivedHandles.push_back(derived);
  }
  return 0;
}

int NxMetaClass::GetDerived(NxMetaTypeHandle*& out, int pos) {
  out = nullptr;
  // The sign is tested before the cast, since a negative position would turn into a large unsigned
  // number.
  if (pos < 0 || static_cast<u32>(pos) >= derivedHandles.size()) return ERR_NX_RANGE;
  out = derivedHandles[static_cast<u32>(pos)];
  return 0;
}

// Works through the handle overload. A description that cannot be had, or that is no class, gives
// ERR_NX_NO_CLASSDESC and a null out.
int NxMetaClass::GetDerived(NxMetaClass*& out, int pos) {
  out = nullptr;
  NxMetaTypeHandle* h = nullptr;
  const int rc = GetDerived(h, pos);
  if (rc < 0) return rc;
  NxMetaType* desc = h->GetClassDesc();
  out = desc != nullptr ? desc->cast2NxMetaClass() : nullptr;
  return out != nullptr ? 0 : ERR_NX_NO_CLASSDESC;
}

const NxObjId* NxMetaClass::GetMemberId(unsigned short pos) {
  // Stands in for a missing member, so the result is never null. It is shared by all callers and
  // lives until the program ends.
  static const NxObjId kNoMember;
  NxObject* m = member.nts_Element(pos);
  return m != nullptr ? &m->GetObjId() : &kNoMember;
}

int NxMetaClass::GetMemberParam(NxMemberParam*& out, const NxMember*& m) {
  out = nullptr;
  // Searches the parameters as they are, without preparing the class; before any are set, the
  // result is ERR_NX_RANGE.
  for (u32 k = 0; k < paramCount && params[k] != nullptr; ++k) {
    if (params[k]->SameMemberDesc(m)) {
      out = params[k];
      return 0;
    }
  }
  return ERR_NX_RANGE;
}

int NxMetaClass::GetOffsetOf(int pos, unsigned int& offset) {
  if (state != NxREADYFORWORK) return 0;
  if (pos < 0) return ERR_NX_RANGE;
  // pos counts only the class's own members, which follow the earlier parameters: with
  // firstOwnParam 3, position 1 is params[4].
  const u32 k = firstOwnParam + static_cast<u32>(pos);
  if (k >= paramCount || params[k] == nullptr) return ERR_NX_RANGE;
  offset = params[k]->GetMemOffset();
  return 0;
}

// Carries the state down to derived classes, since their layout builds on this one. Only loaded
// descriptions are reached, and nothing is loaded for the purpose.
void NxMetaClass::SetStateUndefined() {
  state = NxUNDEFINED_DESC_STATE;
  for (auto it = derivedHandles.rbegin(); it != derivedHandles.rend(); ++it) {
    NxMetaType* desc = (*it)->GetLoaded();
    NxMetaClass* cls = desc != nullptr ? desc->cast2NxMetaClass() : nullptr;
    if (cls != nullptr && cls != this) cls->SetStateUndefined();
  }
}

int NxMetaClass::UserClassDesc() const {
  return descid.classNumber >= NxMINUSERCLASSID && descid.classNumber <= NxMAX_USER_CLASSID;
}
int NxMetaClass::MetaClassDesc() const { return NxClassDict::IsMetaClassId(descid.classNumber); }
// Internal classes run from NxGroupOnDemandCSet (71) to NxRight (89).
int NxMetaClass::InternalClassDesc() const {
  return descid.classNumber >= 71 && descid.classNumber <= 89;
}
int NxMetaClass::ToolClassDesc() const {
  // The remainder: whatever falls in none of the three other groups counts as a tool class.
  return !UserClassDesc() && !MetaClassDesc() && !InternalClassDesc();
}

// NxMetaPersClass lists and versions.

int NxMetaPersClass::CallHandlerForIndices(NxIdxEntryFunctor* functor) {
  if (state != NxPREPARING && state != NxREADYFORWORK) {
    const int rc = Prepare();
    if (rc < 0) return rc;
  }
  NxIndexMP* path = nullptr;
  int rc = 0;
  // Walks the default index paths until Get returns something other than 0, and that closing code
  // is the result of a full walk. A nonzero functor result ends the walk early and is returned as
  // it is.
  for (int pos = 0; (rc = defIdxParms.Get(path, pos, NxSTART)) == 0; ++pos) {
    functor->path = path;
    const int r = (*functor)(path->schemaEntry);
    if (r != 0) return r;
  }
  return rc;
}

int NxMetaPersClass::GetIdxDesc(NxIndexDesc*& out, int pos, NxSeekMode mode) {
  return idxdescs.Get(out, pos, mode);
}
int NxMetaPersClass::GetDefIdxParm(NxIndexMP*& out, int pos, NxSeekMode mode) {
  return defIdxParms.Get(out, pos, mode);
}
int NxMetaPersClass::GetDefIdxParm(NxIndexMP*& out, const NxMember*& m, NxString& service) {
  return defIdxParms.Get(out, m, service);
}
int NxMetaPersClass::AppendIdxDesc(NxIndexDesc* desc) { return idxdescs.xAppend(desc); }
// Removes the description at the set's current position, so the caller has to position the set
// first.
int NxMetaPersClass::RemoveIdxDesc() { return idxdescs.NxDictSet::Delete(0); }

namespace {

// Only a loaded owner is seen; a path without a handle and one whose class is not loaded both give
// null and so compare as equal owners.
const NxMetaType* PathOwner(const NxIndexMP* path) {
  return path->classHandle != nullptr ? path->classHandle->GetLoaded() : nullptr;
}

}  // namespace

// Keeps the last run of paths with the same owner sorted by logicalIndexId. With ids 1, 3, 5 in
// that run, id 4 moves past 5, stops at 3 and is inserted at position 2. Equal ids keep their
// order of arrival.
int NxMetaPersClass::AppendDefIdxParm(NxIndexMP* path) {
  const u32 n = defIdxParms.GetNum();
  u32 k = n;
  while (k > 0) {
    const NxIndexMP* before = static_cast<const NxIndexMP*>(defIdxParms.nts_Element(k - 1));
    if (before == nullptr || PathOwner(before) != PathOwner(path) ||
        before->logicalIndexId <= path->logicalIndexId) {
      break;
    }
    --k;
  }
  if (k == n) return defIdxParms.xAppend(path);
  // Insert takes no position; Seek has to set the place first.
  const int rc = defIdxParms.Seek(static_cast<int>(k), NxSTART);
  if (rc < 0) return rc;
  return defIdxParms.NxDictSet::Insert(path, 0);
}

// Follows the handles to the newest version that can be loaded and returns this class if there is
// none. converts becomes 1 if a version left behind carries the convert bit; the bit of the
// returned version itself is not considered.
NxMetaPersClass* NxMetaPersClass::GetNewestVersion(unsigned short& converts) {
  converts = 0;
  NxMetaPersClass* current = this;
  while (current->handle != nullptr && current->handle->GetNewerVersion() != nullptr) {
    NxMetaType* newer = current->handle->GetNewerVersion()->GetClassDesc();
    NxMetaPersClass* next = newer != nullptr ? newer->cast2NxMetaPersClass() : nullptr;
    // A newer version that cannot be loaded ends the walk at the last one
    // that could.
    if (next == nullptr || next == current) break;
    if ((current->classattr & NxDO_CONVERT_BUFFER) != 0) converts = 1;
    current = next;
  }
  return current;
}

// Derivation.

namespace {

// Bases deeper than this are taken as a cycle of damaged descriptions.
constexpr int kMaxBaseDepth = 64;

// The base an entry names, loaded but neither linked nor prepared.
NxMetaClass* LoadedBase(NxInherit* entry) {
  NxMetaTypeHandle* handle = entry->GetHandle();
  if (handle == nullptr) return nullptr;
  NxMetaType* desc = handle->GetLoaded();
  int error = 0;
  // Loading is tried only if the handle has no description yet. The error is not passed on, so a
  // null result is all the caller learns.
  if (desc == nullptr) desc = handle->GetClassPtr(error, 1);
  return desc != nullptr ? desc->cast2NxMetaClass() : nullptr;
}

// Searches depth first in the order of the base entries. cls itself is not compared, only its
// bases.
unsigned short DerivesFrom(NxMetaClass* cls, const NxClassId& id, unsigned short withVersion,
                           int depth) {
  if (depth > kMaxBaseDepth) return 0;
  for (u32 k = 0; k < cls->GetNumInherit(); ++k) {
    NxInherit* entry = cls->GetInheritSet().nts_Element(k);
    if (entry == nullptr) continue;
    NxMetaClass* base = LoadedBase(entry);
    if (base == nullptr) {
      // An entry that is not assigned yet is given the class's dictionary before it is linked; the
      // base is then asked for a second time.
      if (entry->GetBase() == nullptr || entry->GetObjId().IsNull()) {
        (void)entry->Assign(cls->GetBase(), nullptr);  // the link below tells
      }
      (void)entry->Link(0);  // an entry that cannot be linked is passed over
      base = LoadedBase(entry);
      if (base == nullptr) continue;
    }
    const NxClassId& found =
        base->GetHandle() != nullptr ? base->GetHandle()->GetDescId() : NxInvalidClassId();
    // The first base with the right class number settles the question. If id is version 2 and the
    // base is version 1, the answer is 1 without version check and 0 with it, and no further base
    // is tried.
    if (found.classNumber == id.classNumber) {
      return withVersion == 0 || found.version == id.version ? 1 : 0;
    }
    if (DerivesFrom(base, id, withVersion, depth + 1) != 0) return 1;
  }
  return 0;
}

}  // namespace

// A class does not count as derived from itself, because the search starts at its bases.
unsigned short NxMetaClass::IsDerivedFrom(const NxClassId& id, unsigned short withVersion) {
  return DerivesFrom(this, id, withVersion, 0);
}

// Resolution of member paths and scopes.

namespace {

constexpr char kSeparator = '.';
constexpr const char* kScope = "::";

bool IsContainer(NxMetaType* type) {
  return type->cast2NxMetaContainer() != nullptr || type->cast2NxMetaPersContainer() != nullptr;
}

// The description of the member's type: looked up by its type name in
// dict; without a dictionary the description the member is linked to.
int TypeOf(NxMember* member, NxClassDict* dict, NxMetaType*& type) {
  type = nullptr;
  // A null type can come with result 0 here, when the member is not linked, so the caller must
  // test both.
  if (dict == nullptr) {
    type = member->GetLinkedDesc();
    return 0;
  }
  return dict->Get(&type, member->GetLinkName());
}

// The base an entry names: through its handle, else looked up by name.
NxMetaClass* ScopeBase(NxInherit* entry, NxClassDict* dict) {
  NxMetaTypeHandle* handle = entry->GetHandle();
  // The lookup result is dropped on purpose: a failed lookup shows as a null handle on the next
  // line.
  if (handle == nullptr && dict != nullptr) (void)dict->GetClassDesc(handle, entry->GetClassName());
  if (handle == nullptr) return nullptr;
  int error = 0;
  NxMetaType* desc = handle->GetClassPtr(error, 3);
  return desc != nullptr ? desc->cast2NxMetaClass() : nullptr;
}

// Looks through the bases first, depth first, then at the type the member is linked to, and last
// at type itself.
NxMetaType* ScopeIn(const NxString& name, NxMetaType* type, NxMember* member, NxClassDict* dict,
                    int depth) {
  if (depth > kMaxBaseDepth) return nullptr;
  NxMetaClass* cls = type != nullptr ? type->cast2NxMetaClass() : nullptr;
  for (u32 k = 0; cls != nullptr && k < cls->GetNumInherit(); ++k) {
    NxInherit* entry = cls->GetInheritSet().nts_Element(k);
    if (entry == nullptr || entry->GetClassName() == "NxObject") continue;
    NxMetaClass* base = ScopeBase(entry, dict);
    if (base == nullptr) return nullptr;  // a base that cannot be had ends the search
    if (entry->GetClassName() == name) return base;
    // The member is not handed down, so its linked type is considered only once, after all bases
    // of the starting type.
    NxMetaType* found = ScopeIn(name, base, nullptr, dict, depth + 1);
    if (found != nullptr) return found;
  }
  NxMetaType* linked = member != nullptr ? member->GetLinkedDesc() : nullptr;
  if (linked != nullptr && linked->GetTypeName() == name) return linked;
  if (type != nullptr && type->GetTypeName() == name) return type;
  return nullptr;
}

}  // namespace

NxMetaType* FindScope(const NxString& name, NxMetaType* type, NxMember* member,
                      NxClassDict* dict) {
  return ScopeIn(name, type, member, dict, 0);
}

// Takes the path name by name: each name is searched in the current scope and appended to mp, and
// the member's type becomes the next scope. In "address.city", city is searched in the type of
// address. mp is not cleared, so a root already set stays and new elements follow the old ones.
int NxMetaClass::ResolveMember(const NxString& path, NxMemberPath& mp, int followContainers,
                               NxClassDict* dict) {
  const char* raw = path.StrGet();
  std::string text = raw != nullptr ? raw : "";
  // One leading separator is dropped, so ".a.b" resolves like "a.b"; a path of a single dot counts
  // as empty.
  if (!text.empty() && text[0] == kSeparator) text.erase(0, 1);
  if (text.empty()) {
    if (mp.GetRootClass() == nullptr) mp.SetRootClass(this);
    return ERR_NX_ILLEGAL_PARAMETER;
  }
  // Without a dictionary argument the class's own is used; if that is null too, TypeOf falls back
  // on the linked descriptions.
  if (dict == nullptr) dict = GetClassDict();
  NxMetaType* scope = this;
  int result = 0;
  size_t start = 0;
  bool textLeft = true;
  while (textLeft && result == 0) {
    const size_t dot = text.find(kSeparator, start);
    const size_t qualified = text.find(kScope, start);
    // npos is the largest size_t, so the minimum picks whichever separator exists and comes first.
    // In "a.b::c" the first split is the dot at 1; from position 2 the next is the scope mark at
    // 3, which ends the resolution. The element for a stays in mp.
    const size_t split = std::min(dot, qualified);
    const bool last = split == std::string::npos;
    // Scope qualification names no member.
    if (!last && split == qualified) {
      result = ERR_NX_NO_MEMBER;
      break;
    }
    const std::string name = text.substr(start, last ? std::string::npos : split - start);
    NxMetaClass* declaring = nullptr;
    int position = 0;
    NxMember* found = FindMember(NxString(name.c_str()), scope, dict, declaring, position);
    if (found == nullptr) {
      result = ERR_NX_NO_MEMBER;
      break;
    }
    if (last) {
      // Lets the root of a one-name path become the class FindMember reported as declaring, set at
      // the end of the loop body.
      scope = declaring;
      result = mp.AppendElement(found);
      textLeft = false;
    } else {
      // The root has to be set before TypeOf replaces scope with the member's type; later names
      // find it already set.
      if (mp.GetRootClass() == nullptr) mp.SetRootClass(declaring);
      result = mp.AppendElement(found);
      if (result == 0) result = TypeOf(found, dict, scope);
      // On-demand types are always replaced by the type they are linked to, containers only if the
      // caller asked for it. This happens once per name, so a nested container is not unwrapped
      // further.
      if (result == 0 && scope != nullptr &&
          ((followContainers != 0 && IsContainer(scope)) || scope->cast2NxMetaOnDemand() != nullptr)) {
        scope = scope->GetLinkedDesc();
      }
      start = split + 1;
    }
    if (mp.GetRootClass() == nullptr && scope != nullptr) mp.SetRootClass(scope->cast2NxMetaClass());
  }
  // Covers paths that failed before a root was found, so mp has a root even when an error is
  // returned.
  if (mp.GetRootClass() == nullptr) mp.SetRootClass(this);
  return result;
}
