// Generic queries: the class of the query, member selection by name with
// the type and usage checks, and the conditions written for the selected
// member.
#include "inc/nxgenqry.h"

#include <new>

#include "inc/nxbase.h"
#include "inc/nxerror.h"
#include "inc/nxmember.h"
#include "inc/nxmetatype.h"
#include "inc/nxmetatypehandle.h"
#include "inc/nxobject.h"

// With deep set, the rest of the source's chain is copied too. Each further element is copied with
// deep 0, so no copy starts a walk of its own.
NxGenericQuery::NxGenericQuery(NxQuery* source, u16 deep) : NxQuery(source) {
  if (source == nullptr) return;
  if (GetMetaTypeHandle() == &_NxNoMetaTypeHandle) {
    // Resolved through the source's base when the source has a class.
    NxMetaTypeHandle* handle = source->GetMetaTypeHandle();
    (void)SetMetaTypeHandle(handle);  // answers 0
  }
  if (deep == 0) return;
  for (NxQuery* q = source->GetNext(); q != nullptr; q = q->GetNext()) {
    NxGenericQuery* copy = new (std::nothrow) NxGenericQuery(q, 0);
    if (copy == nullptr) return;
    // The source's chain holds distinct ids, and so does the copy's.
    (void)SetNext(copy);
  }
}

// A constructor has no return value, so a failed class lookup is kept in classResult_. SetMember
// and GetQuery return it later, which is where the caller learns of it.
NxGenericQuery::NxGenericQuery(NxBase* base, const NxClassId& cid, NxQueryType type, u32 id)
    : NxQuery(base, type, id) {
  classResult_ = SetClassDesc(base, cid);
}

NxGenericQuery::NxGenericQuery(NxBase* base, const NxString& className, NxQueryType type, u32 id)
    : NxQuery(base, type, id) {
  classResult_ = SetClassDesc(base, className);
}

NxGenericQuery::NxGenericQuery(NxBase* base, NxMetaTypeHandle* handle, NxQueryType type, u32 id)
    : NxQuery(base, type, id) {
  (void)SetClassDesc(handle);  // answers 0
}

NxGenericQuery::NxGenericQuery(NxMetaTypeHandle* handle, NxQueryType type, u32 id)
    : NxQuery(type, id) {
  (void)SetClassDesc(handle);  // answers 0
}

NxGenericQuery::NxGenericQuery(NxMetaType* desc, NxQueryType type, u32 id) : NxQuery(type, id) {
  (void)SetClassDesc(desc != nullptr ? desc->GetHandle() : nullptr);  // answers 0
}

NxGenericQuery::~NxGenericQuery() = default;

// A base already known is kept; the argument only fills a gap. The query pointer is set even when
// a negative class result is returned, so callers must test the result and not the pointer.
int NxGenericQuery::GetQuery(NxQuery*& query, NxBase* base, const NxClassId& /*cid*/) {
  if (base_ == nullptr) base_ = base;
  query = this;
  // A query whose class was not found holds none of its conditions: run,
  // it would match every object.
  return classResult_ < 0 ? classResult_ : 0;
}

// ---- Class ----------------------------------------------------------------

int NxGenericQuery::SetClassDesc(NxMetaTypeHandle* handle) {
  // Setting a handle clears an earlier lookup failure, so a query whose class was not found can
  // take conditions again.
  classResult_ = 0;
  return SetMetaTypeHandle(handle);
}

// Without a base there is no dictionary to ask: the call answers 0 and leaves the handle and
// classResult_ as they were. A missing dictionary, an unknown name and a class without a handle
// all record the same error.
int NxGenericQuery::SetClassDesc(NxBase* base, const NxString& name) {
  if (base == nullptr) return 0;
  NxClassDict* dict = base->GetDictionary();
  NxMetaType* desc = nullptr;
  if (dict == nullptr || dict->Get(&desc, name) < 0 || desc == nullptr ||
      desc->GetHandle() == nullptr) {
    return classResult_ = ERR_NX_NO_CLASSDESC;
  }
  return SetClassDesc(desc->GetHandle());
}

int NxGenericQuery::SetClassDesc(NxBase* base, const NxClassId& cid) {
  if (base == nullptr) return 0;
  NxClassDict* dict = base->GetDictionary();
  NxMetaType* desc = nullptr;
  if (dict == nullptr || cid.IsNull() || dict->Get(&desc, cid) < 0 || desc == nullptr ||
      desc->GetHandle() == nullptr) {
    return classResult_ = ERR_NX_NO_CLASSDESC;
  }
  return SetClassDesc(desc->GetHandle());
}

// ---- Selection and checks ---------------------------------------------------

int NxGenericQuery::SetMember(const NxString& name) {
  // The old selection goes first, so a failed call leaves no member behind: CheckType and
  // CheckUsage then answer false, and SetValue cannot write to the member chosen before.
  member_ = nullptr;
  memberClassHandle_ = nullptr;
  memberIndex_ = 0;
  memberClassId_ = _NxNoClassId;
  if (classResult_ < 0) return classResult_;
  NxMetaTypeHandle* handle = GetMetaTypeHandle();
  NxMetaType* desc = handle != &_NxNoMetaTypeHandle ? handle->GetClassDesc() : nullptr;
  NxMetaClass* cls = desc != nullptr ? desc->cast2NxMetaClass() : nullptr;
  if (cls == nullptr) return ERR_NX_GENQRY_NO_CLASSDESC;
  NxClassDict* dict = handle->GetDictionary();
  if (dict == nullptr && base_ != nullptr) dict = base_->GetDictionary();
  NxMetaClass* owner = nullptr;
  int position = 0;
  NxMember* found = FindMember(name, cls, dict, owner, position);
  if (found == nullptr || owner == nullptr) return ERR_NX_GENQRY_NO_MEMBER;
  member_ = found;
  memberIndex_ = static_cast<u16>(position);
  memberClassHandle_ = owner->GetHandle();
  // The id and the position belong together: both come from the same FindMember call, the id from
  // the owner it reports and not from cls. The Put calls below pass them as a pair.
  memberClassId_ =
      memberClassHandle_ != nullptr ? memberClassHandle_->GetDescId() : owner->GetDescId();
  return 0;
}

bool NxGenericQuery::CheckType(char type, u16 elements) {
  return CheckMemberType(member_, type, elements);
}

// The element count is tested only above 1. With 4, the member must be an array of exactly 4
// items; with 1, an array of any length passes and only the type decides.
bool NxGenericQuery::CheckMemberType(NxMember* member, char type, u16 elements) {
  if (member == nullptr) return false;
  if (elements > 1 && (!member->IsArray() || member->GetNumArrItems() != elements)) return false;
  NxMetaType* linked = member->GetLinkedDesc();
  // This case is for NxOBJID_T alone: a sub-query may be put on a member linked to a class or to a
  // set of non-persistent objects, while the Set calls that ask for NxREF_T must pass the
  // reference test below.
  if (type == NxOBJID_T && linked != nullptr &&
      (linked->cast2NxMetaPersClass() != nullptr || linked->cast2NxMetaNonPersClass() != nullptr ||
       linked->cast2NxMetaNonPersClassSet() != nullptr)) {
    return true;
  }
  if (type == NxOBJID_T || type == NxREF_T) {
    if (member->cast2NxPersClassMember() != nullptr && member->GetAccMeth() == NxINDIRECT) {
      return true;
    }
    // A member that holds a reference value itself.
    NxTypeMember* held = member->cast2NxTypeMember();
    if (held != nullptr && held->GetTypeId() == static_cast<u8>(type)) return true;
    return linked != nullptr &&
           (linked->cast2NxMetaOnDemand() != nullptr ||
            linked->cast2NxMetaPersClassSet() != nullptr ||
            linked->cast2NxMetaOnDemandSet() != nullptr);
  }
  NxTypeMember* plain = member->cast2NxTypeMember();
  // Plain members need the exact type id; nothing is converted. The cast matters where char is
  // signed: a code above 127 could otherwise turn negative and fail to match.
  if (plain != nullptr) return plain->GetTypeId() == static_cast<u8>(type);
  NxMetaTypeSet* values = linked != nullptr ? linked->cast2NxMetaTypeSet() : nullptr;
  return values != nullptr && values->GetTypeId() == static_cast<u8>(type);
}

bool NxGenericQuery::CheckUsage(NxOpId op, u16 cmpOp, u16 countCmpOp) {
  if (member_ == nullptr) return false;
  const bool container = member_->cast2NxContainerMember() != nullptr;
  switch (op) {
    case NxQOP_SORT: return true;
    // A count operator needs something to count, so it is refused on a single object; without one,
    // a sub-query passes this check on whatever member is selected.
    case NxQOP_SUBQUERY: return member_->IsArray() || container || countCmpOp == 0;
    case NxQOP_MEMBER:
      if (cmpOp == 0 && countCmpOp == 0) return false;
      // A container is not compared as one value; its condition must say how many elements have to
      // match.
      if (container) return countCmpOp != 0;
      if (member_->cast2NxClassMember() != nullptr && member_->GetAccMeth() == NxDIRECT) {
        return false;
      }
      if (member_->IsArray()) return true;
      return countCmpOp == 0;
    default: return false;
  }
}

// ---- Conditions -------------------------------------------------------------

int NxGenericQuery::SetValue(char type, u16 elements, const void* value, u16 cmpOp, u32 count,
                             u16 countCmpOp) {
  // SetValue relies on an earlier successful SetMember. With no member selected the type check
  // fails, so the caller gets the type error and nothing is written.
  if (!CheckType(type, elements)) return ERR_NX_GENQRY_TYPE_MISMATCH;
  if (!CheckUsage(NxQOP_MEMBER, cmpOp, countCmpOp)) return ERR_NX_GENQRY_WRONG_USAGE;
  return PutMember(memberClassId_, memberIndex_, type, elements, value, cmpOp, count, countCmpOp);
}

int NxGenericQuery::Set(const NxString& name, NxQuery* sub, u32 count, u16 countCmpOp) {
  const int rc = SetMember(name);
  if (rc < 0) return rc;
  if (!CheckType(NxOBJID_T, 1)) return ERR_NX_GENQRY_TYPE_MISMATCH;
  if (!CheckUsage(NxQOP_SUBQUERY, 0, countCmpOp)) return ERR_NX_GENQRY_WRONG_USAGE;
  return PutSubQuery(memberClassId_, memberIndex_, sub, count, countCmpOp, nullptr);
}

int NxGenericQuery::Set(const NxString& name, const NxObject* object, u32 count, u16 countCmpOp) {
  const int rc = SetMember(name);
  if (rc < 0) return rc;
  if (!CheckType(NxREF_T, 1)) return ERR_NX_GENQRY_TYPE_MISMATCH;
  // The comparison is fixed to equality, so a single reference passes without a count operator,
  // but a container still needs one.
  if (!CheckUsage(NxQOP_MEMBER, NxCMP_EQ, countCmpOp)) return ERR_NX_GENQRY_WRONG_USAGE;
  return PutObjId(memberClassId_, memberIndex_, 1, object, count, countCmpOp);
}

int NxGenericQuery::Set(const NxString& name, const NxOnDemand& ref, u32 count, u16 countCmpOp) {
  const int rc = SetMember(name);
  if (rc < 0) return rc;
  if (!CheckType(NxREF_T, 1)) return ERR_NX_GENQRY_TYPE_MISMATCH;
  if (!CheckUsage(NxQOP_MEMBER, NxCMP_EQ, countCmpOp)) return ERR_NX_GENQRY_WRONG_USAGE;
  return PutObjId(memberClassId_, memberIndex_, 1, ref, count, countCmpOp);
}

int NxGenericQuery::Count(const NxString& name, u32 count, u16 countCmpOp) {
  const int rc = SetMember(name);
  if (rc < 0) return rc;
  NxMetaType* linked = member_->GetLinkedDesc();
  if (linked == nullptr) return ERR_NX_GENQRY_WRONG_USAGE;
  NxMetaTypeSet* values = linked->cast2NxMetaTypeSet();
  if (values != nullptr) {
    // NxCMP_ANY with a null value leaves the values out of the test, so only the number of
    // elements matters. The null sub-query below does the same for containers.
    return PutMember(memberClassId_, memberIndex_, static_cast<char>(values->GetTypeId()), 1,
                     nullptr, NxCMP_ANY, count, countCmpOp);
  }
  if (linked->cast2NxMetaContainer() != nullptr) {
    return PutSubQuery(memberClassId_, memberIndex_, nullptr, count, countCmpOp, nullptr);
  }
  return ERR_NX_GENQRY_WRONG_USAGE;
}

int NxGenericQuery::SortBy(const NxString& name, NxSortOp op, i16 firstLength, i16 secondLength,
                           u16 flags) {
  const int rc = SetMember(name);
  if (rc < 0) return rc;
  NxTypeMember* plain = member_->cast2NxTypeMember();
  // Only plain members give a sort type; others are refused. The type and the item count passed on
  // come from the member, not from the caller.
  if (plain == nullptr) return ERR_NX_GENQRY_WRONG_USAGE;
  return PutSortMember(memberClassId_, memberIndex_, static_cast<char>(plain->GetTypeId()),
                       static_cast<u16>(member_->GetNumArrItems()), op, firstLength, secondLength,
                       flags);
}

int NxGenericQuery::SetArgument(const NxString& name, const NxString& argument,
                                const NxParameterSet* params) {
  const int rc = SetMember(name);
  if (rc < 0) return rc;
  return PutArgument(memberClassId_, memberIndex_, argument, params);
}
