// Index member paths: fields, accessors, significance, clones and casts;
// the root's key operations answer ERR_NX_NOT_IMPL (the paths' own are in
// index_mp_keys.cc and, for full-text paths, index_mp_fulltext.cc).
#include "inc/nxindexmp.h"

#include <new>

#include "inc/internal/nxindexservice.h"
#include "inc/nxbase.h"
#include "inc/nxerror.h"
#include "inc/nxidxdesc.h"
#include "inc/nxmember.h"
#include "inc/nxmetatype.h"
#include "inc/nxmetatypehandle.h"
#include "inc/nxstring.h"
#include "inc/nxtypmgr.h"
#include "inc/tools/nxmemory.h"
#include "nxcore/inc/nxlocalbucket.h"
#include "nxcore/inc/nxmgr.h"

namespace {

// The process default type manager knows every type's stored size; the
// sizes do not depend on a database.
NxTypeMgr* SizeTypes() { return DefaultTypeMgr(nullptr); }

// Decides the collection property in the NxIndexMemberMP constructor. A null member counts as no
// collection, so a path can be built without a member.
bool IsCollection(NxMember* member) {
  return member != nullptr && member->cast2NxContainerMember() != nullptr;
}

// Wraps each nothrow `new` of the Clone methods. A failed allocation is reported to the memory
// handler with the size of the class that was wanted, and the null is still passed on, so callers
// must test the result before they copy fields into it.
template <class Path>
Path* Made(Path* path) {
  if (path == nullptr) NxCallMemoryHandler(sizeof(Path));
  return path;
}

}  // namespace

// --- The root of the family ---------------------------------------------------

NxIndexMP::~NxIndexMP() = default;

// The root cannot be copied. Class and compound paths take a null from a part's Clone as failure
// and give up their own copy too.
NxIndexMP* NxIndexMP::Clone(NxIndexMP*) { return nullptr; }
// Binds a path (cloned from a base class's) to the class whose records it
// reads: the member's parameter there gives the member number; a class
// path binds its sub-path to the member's value class, a compound path its
// components to the same class.
int NxIndexMP::Prepare(NxMetaClass* cls, NxIndexMP* newParent) {
  // Parent and class handle are set before the member is looked up, so they stay changed when a
  // later step fails.
  if (cls == nullptr) return ERR_NX_NO_CLASSDESC;
  parent = newParent;
  classHandle = cls->GetHandle();
  if (NxIndexCompoundMP* compound = cast2NxIndexCompoundMP()) {
    // Stops at the first component that fails; the ones before it remain bound to the new class. A
    // null component is stepped over here, whereas Clone treats it as a failure.
    for (u32 i = 0; i < compound->GetNumComponents(); ++i) {
      auto* part = static_cast<NxIndexMP*>(compound->components.nts_Element(i));
      const int rc = part != nullptr ? part->Prepare(cls, this) : 0;
      if (rc < 0) return rc;
    }
    return 0;
  }
  NxIndexMemberMP* path = cast2NxIndexMemberMP();
  // A path without a member has no member number to find; binding its class and parent is enough.
  if (path == nullptr || path->member == nullptr) return 0;
  const NxMember* member = path->member;
  NxMemberParam* param = nullptr;
  if (cls->GetMemberParam(param, member) < 0 || param == nullptr) {
    // A member of a newer class version is absent from the record.
    return (path->properties & NxIMP_PROP_NEWER_VERSION) != 0 ? 0 : ERR_NX_NO_MEMBER;
  }
  // Full-text paths hand this number to ReadMemberStart to find the member in a record, so a path
  // must be prepared for the class whose records it is given.
  memberNumber = param->GetDiskOffset();
  NxIndexClassMP* owner = cast2NxIndexClassMP();
  if (owner == nullptr || owner->subPath == nullptr) return 0;
  // The sub-path reads inside the embedded value, so its member numbers come from the value's
  // class and not from `cls`. For a member `address` of class Person, the sub-path `city` is
  // looked up in the class of `address`.
  NxMetaClass* valueClass = ValueClassOf(path->member);
  if (valueClass == nullptr) return ERR_NX_ILLEGAL_USE;
  return owner->subPath->Prepare(valueClass, this);
}

int NxIndexMP::SetSignificance(u8 s) {
  significance = s;
  return 0;
}

// Stands for "no single type". NxIndexMemberMP::SetSignificance refuses a path that gives this
// answer.
u8 NxIndexMP::GetTypeId() { return NxIMP_NO_TYPE; }
NxMember* NxIndexMP::GetMember() { return nullptr; }
NxString NxIndexMP::GetMemberPath() { return NxString(); }
int NxIndexMP::OpenIndex(NxBase*, NxBucket*) { return ERR_NX_NOT_IMPL; }

int NxIndexMP::GetKey(NxTransactionResource*, short, u32&, u8*&, NxClassBuffer*, MemFile*) {
  return ERR_NX_NOT_IMPL;
}

int NxIndexMP::Extract(NxTransactionResource*, NxClassBuffer*, MemFile*) {
  return ERR_NX_NOT_IMPL;
}

int NxIndexMP::Index(NxTransactionResource*, NxClassBuffer*, MemFile*, NxSecRef*, u16) {
  return ERR_NX_NOT_IMPL;
}

int NxIndexMP::ReIndex(NxTransactionResource*, NxClassBuffer*, MemFile*, MemFile*, NxSecRef*,
                       NxObjectDesc*, u16) {
  return ERR_NX_NOT_IMPL;
}

int NxIndexMP::UnIndex(NxTransactionResource*, MemFile*, NxSecRef*, u16) {
  return ERR_NX_NOT_IMPL;
}

int NxIndexMP::IndexMemberExtractKeys(NxClassBuffer*, NxObjectDesc*, NxIndexDataStream*&,
                                      NxParameterSet*) {
  return ERR_NX_NOT_IMPL;
}

int NxIndexMP::IndexMemberExtractKeys(NxObject*, NxIndexDataStream*&, NxParameterSet*) {
  return ERR_NX_NOT_IMPL;
}

int NxIndexMP::IndexMember(NxTransactionResource*, NxIndexDataStream*, NxSecRef*) {
  return ERR_NX_NOT_IMPL;
}

int NxIndexMP::UnIndexMember(NxTransactionResource*, NxSecRef*) { return ERR_NX_NOT_IMPL; }

int NxIndexMP::DiffOfKeyRegs(NxTransactionResource*, MemFile*, MemFile*, NxSecRef*,
                             NxObjectDesc*, u16) {
  return ERR_NX_NOT_IMPL;
}

// Each cast answers null here, and a derived class overrides the one for its own kind. Prepare
// relies on this to tell compound, member and class paths apart.
NxIndexMemberMP* NxIndexMP::cast2NxIndexMemberMP() { return nullptr; }
NxIndexCompoundMP* NxIndexMP::cast2NxIndexCompoundMP() { return nullptr; }
NxIndexTypeMP* NxIndexMP::cast2NxIndexTypeMP() { return nullptr; }
NxIndexRefMP* NxIndexMP::cast2NxIndexRefMP() { return nullptr; }
NxIndexClassMP* NxIndexMP::cast2NxIndexClassMP() { return nullptr; }
NxIndexFulltextMP* NxIndexMP::cast2NxIndexFulltextMP() { return nullptr; }

// Follows the parent links, which Prepare, Clone, SetSubPath and AppendComponent set. A path
// without a parent is its own top.
const NxIndexMP* NxIndexMP::GetTopPath() const {
  const NxIndexMP* top = this;
  while (top->parent != nullptr) top = top->parent;
  return top;
}

NxMetaPersClass* NxIndexMP::GetPersClass() const {
  if (classHandle == nullptr) return nullptr;
  NxMetaType* type = classHandle->GetClassPtr();
  return type != nullptr ? type->cast2NxMetaPersClass() : nullptr;
}

// The name is read from the schema entry of the top path, so a sub-path or component gives the
// name of the whole index. The result refers to the string inside that entry and lasts no longer
// than the entry does.
const NxString& NxIndexMP::GetIndexName() const {
  const NxIndexMP* top = GetTopPath();
  return top->schemaEntry != nullptr ? top->schemaEntry->indexName : NxString::EmptyString();
}

const NxString& NxIndexMP::GetServiceName() const {
  const NxIndexMP* top = GetTopPath();
  return top->schemaEntry != nullptr ? top->schemaEntry->serviceName : NxString::EmptyString();
}

// Looks at this path's own entry and does not climb to the top path; without an entry the general
// maximum applies. SetSignificance uses the result as its upper bound.
u16 NxIndexMP::GetMaxKeyLength() const {
  return schemaEntry != nullptr ? schemaEntry->GetMaxKeyLength() : NxINDEX_MAX_KEYLEN;
}

NxLocalBucket* NxIndexMP::GetBucket(const NxBase* base, int& error, u16 open) {
  error = 0;
  // Prepare rebinds classHandle to the class whose records are read, which for a sub-path is the
  // class of the embedded value. The bucket belongs to the class that owns the index, so that
  // handle goes first when it is set.
  NxMetaTypeHandle* owner = owningClassHandle != nullptr ? owningClassHandle : classHandle;
  NxMgr* manager = base != nullptr ? base->GetNxMgr() : nullptr;
  if (owner == nullptr || manager == nullptr) {
    error = owner == nullptr ? ERR_NX_NO_CLASSDESC : ERR_NX_NOT_OPENED;
    return nullptr;
  }
  NxBucket* found = nullptr;
  error = manager->GetBucket(owner->GetDescId(), found, 1);
  auto* bucket = error >= 0 ? AsLocalBucket(found) : nullptr;
  if (bucket == nullptr) {
    // A successful lookup can still leave no local bucket; it is turned into an error so that a
    // null result comes with a negative code.
    if (error >= 0) error = ERR_NX_BUCKET_NOT_FOUND;
    return nullptr;
  }
  // Opens the index on first use. When OpenIndex fails the bucket is returned all the same, so a
  // caller that asks for opening must check `error` as well as the pointer.
  if (open != 0 && bucket->IsIndexOpened(logicalIndexId) == 0) {
    error = OpenIndex(const_cast<NxBase*>(base), bucket);
  }
  return bucket;
}

// A scalar member reports 0 array items but still holds one value, so 0 becomes 1. That lets
// callers multiply by the result without a special case.
u32 NxIndexMP::GetNumArrayItems() {
  NxMember* member = GetMember();
  if (member == nullptr || member->GetNumArrItems() == 0) return 1;
  return member->GetNumArrItems();
}

// Copies the state shared by all kinds of path, except that the parent is the new one. Schema
// entry, class handles and key extractor are copied as pointers, so original and copy refer to the
// same objects. A field added to the root must be added here, or clones lose it.
void NxIndexMP::CopyFieldsTo(NxIndexMP& copy, NxIndexMP* newParent) const {
  copy.classHandle = classHandle;
  copy.owningClassHandle = owningClassHandle;
  copy.parent = newParent;
  copy.schemaEntry = schemaEntry;
  copy.memberNumber = memberNumber;
  copy.logicalIndexId = logicalIndexId;
  copy.flags = flags;
  copy.order = order;
  copy.significance = significance;
  copy.pathFlags = pathFlags;
  copy.keyExtractor = keyExtractor;
  copy.parameters = parameters;
  copy.memberPath = memberPath;
}

// --- Member paths -------------------------------------------------------------

NxIndexMemberMP::NxIndexMemberMP(NxMember* m) : member(m) {
  if (IsCollection(m)) properties |= NxIMP_PROP_COLLECTION_MEMBER;
}

NxIndexMemberMP::~NxIndexMemberMP() = default;

// Runs after the copy's constructor and overwrites the lengths, flags and properties it worked
// out. A significance set on the original therefore survives cloning.
void NxIndexMemberMP::CopyMemberFieldsTo(NxIndexMemberMP& copy, NxIndexMP* newParent) const {
  CopyFieldsTo(copy, newParent);
  copy.fixedKeyLength = fixedKeyLength;
  copy.properties = properties;
}

NxIndexMP* NxIndexMemberMP::Clone(NxIndexMP* newParent) {
  auto* copy = Made(new (std::nothrow) NxIndexMemberMP(member));
  if (copy != nullptr) CopyMemberFieldsTo(*copy, newParent);
  return copy;
}

u8 NxIndexMemberMP::GetTypeId() {
  NxTypeMember* typed = member != nullptr ? member->cast2NxTypeMember() : nullptr;
  return typed != nullptr ? typed->GetTypeId() : NxIMP_NO_TYPE;
}

// `s` counts array items for a fixed-size type and bytes for a variable one; what is stored is a
// byte length in both cases.
int NxIndexMemberMP::SetSignificance(u8 s) {
  if (s != 0 && s == significance) return 0;
  const char type = static_cast<char>(GetTypeId());
  // `char` may be signed, so the value is turned back into u8 before it is compared with
  // NxIMP_NO_TYPE.
  if (static_cast<u8>(type) == NxIMP_NO_TYPE || !NxTypeMgr::IsValidType(type)) {
    return ERR_NX_ILLEGAL_USE;
  }
  NxTypeMgr* types = SizeTypes();
  const bool fixed = types != nullptr && types->IsFixed(type) != 0;
  const u32 maxKey = GetMaxKeyLength();
  u32 bytes = s;
  if (fixed) {
    const u32 items = GetNumArrayItems();
    // Zero, or more items than the array has, means the whole array. With 10 items of 4 bytes, s =
    // 3 gives 12 bytes, while s = 0 and s = 200 both give 40.
    const u32 count = s == 0 || s > items ? items : s;
    bytes = count * types->DiskLenGet(type, nullptr, NX_FORMAT_RECORD, 1);
  }
  // For a variable type, zero asks for the longest key; a length beyond the limit is cut to it for
  // either kind.
  if (bytes == 0 || bytes > maxKey) bytes = maxKey;
  significance = static_cast<u8>(bytes);
  // Keeps the key length of a fixed-size type in step with the shortened significance.
  if (fixed) fixedKeyLength = significance;
  return 0;
}

NxString NxIndexMemberMP::GetMemberPath() {
  return member != nullptr ? member->GetMemberName() : NxString();
}

// --- Type paths ---------------------------------------------------------------

NxIndexTypeMP::NxIndexTypeMP(NxMember* m, u8 typeId) : NxIndexMemberMP(m), typeId_(typeId) {
  NxTypeMember* typed = m != nullptr ? m->cast2NxTypeMember() : nullptr;
  // The member's own type wins; the `typeId` passed in counts only when the member is not a typed
  // one.
  if (typed != nullptr) typeId_ = typed->GetTypeId();
  NxTypeMgr* types = SizeTypes();
  const char type = static_cast<char>(typeId_);
  if (types == nullptr || !NxTypeMgr::IsValidType(type)) return;
  if (types->IsFixed(type) != 0) {
    // Covers the whole array: 3 items of 4 bytes give a key length of 12. SetSignificance may
    // shorten it later.
    fixedKeyLength = static_cast<u16>(
        types->DiskLenGet(type, nullptr, NX_FORMAT_RECORD, GetNumArrayItems()));
  } else {
    flags |= NxIMP_VARIABLE;
  }
}

NxIndexTypeMP::~NxIndexTypeMP() = default;

NxIndexMP* NxIndexTypeMP::Clone(NxIndexMP* newParent) {
  // CopyMemberFieldsTo does not carry typeId_, so it has to go through the constructor.
  auto* copy = Made(new (std::nothrow) NxIndexTypeMP(member, typeId_));
  if (copy != nullptr) CopyMemberFieldsTo(*copy, newParent);
  return copy;
}

// --- Reference paths ----------------------------------------------------------

NxIndexRefMP::NxIndexRefMP(NxMember* m) : NxIndexMemberMP(m) {
  NxTypeMgr* types = SizeTypes();
  if (types != nullptr) {
    fixedKeyLength = static_cast<u16>(types->DiskLenGet(NxREF_T, nullptr, NX_FORMAT_RECORD, 1));
  }
}

NxIndexRefMP::~NxIndexRefMP() = default;

NxIndexMP* NxIndexRefMP::Clone(NxIndexMP* newParent) {
  auto* copy = Made(new (std::nothrow) NxIndexRefMP(member));
  if (copy != nullptr) CopyMemberFieldsTo(*copy, newParent);
  return copy;
}

// Fixed for every reference path, whatever the member says. The inherited SetSignificance calls
// this and so sizes the key as a reference.
u8 NxIndexRefMP::GetTypeId() { return NxREF_T; }

// --- Class paths --------------------------------------------------------------

NxIndexClassMP::NxIndexClassMP(NxMember* m) : NxIndexMemberMP(m) {}

// The class path owns its sub-path, which must not be deleted elsewhere or shared with a second
// path.
NxIndexClassMP::~NxIndexClassMP() { delete subPath; }

void NxIndexClassMP::SetSubPath(NxIndexMP* path) {
  // Setting the same path again must do nothing, since the delete below would free the object that
  // is about to be kept.
  if (path == subPath) return;
  delete subPath;
  subPath = path;
  if (path != nullptr) path->parent = this;
}

NxIndexMP* NxIndexClassMP::Clone(NxIndexMP* newParent) {
  auto* copy = Made(new (std::nothrow) NxIndexClassMP(member));
  if (copy == nullptr) return nullptr;
  CopyMemberFieldsTo(*copy, newParent);
  if (subPath != nullptr) {
    // Passing `copy` as the parent lets the sub-path's Clone set the link, so the direct
    // assignment below needs no SetSubPath.
    NxIndexMP* sub = subPath->Clone(copy);
    if (sub == nullptr) {
      delete copy;
      return nullptr;
    }
    copy->subPath = sub;
  }
  return copy;
}

int NxIndexClassMP::SetSignificance(u8 s) {
  if (subPath != nullptr) significance = s;
  return 0;
}

// Passes the question down through nested class paths to the innermost one, whose type is the type
// of the key.
u8 NxIndexClassMP::GetTypeId() {
  return subPath != nullptr ? subPath->GetTypeId() : NxIMP_NO_TYPE;
}

// Joins the names from the outside in: member `address` with sub-path `city` gives "address.city".
// Nested class paths add one part per level.
NxString NxIndexClassMP::GetMemberPath() {
  NxString path = NxIndexMemberMP::GetMemberPath();
  if (subPath != nullptr) {
    path << ".";
    path << subPath->GetMemberPath();
  }
  return path;
}

// --- Full-text paths ----------------------------------------------------------

NxIndexFulltextMP::NxIndexFulltextMP(NxMember* m) : NxIndexMemberMP(m) {}
NxIndexFulltextMP::~NxIndexFulltextMP() = default;

NxIndexMP* NxIndexFulltextMP::Clone(NxIndexMP* newParent) {
  auto* copy = Made(new (std::nothrow) NxIndexFulltextMP(member));
  if (copy != nullptr) CopyMemberFieldsTo(*copy, newParent);
  return copy;
}

// An explicit path reports no type even on a string member, so the inherited SetSignificance
// answers ERR_NX_ILLEGAL_USE for it.
u8 NxIndexFulltextMP::GetTypeId() {
  return IsExplicit() ? NxIMP_NO_TYPE : NxIndexMemberMP::GetTypeId();
}

// --- Compound paths -----------------------------------------------------------

NxIndexCompoundMP::~NxIndexCompoundMP() = default;

int NxIndexCompoundMP::AppendComponent(NxIndexMP* component) {
  if (component == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  const int rc = components.xAppend(component);
  // The parent is set only once the array has taken the component. On failure the component still
  // belongs to the caller, which is why Clone deletes its `partCopy`.
  if (rc == 0) component->parent = this;
  return rc;
}

int NxIndexCompoundMP::GetComponent(NxIndexMP*& component, int position, NxSeekMode mode) {
  return components.Get(component, position, mode);
}

u32 NxIndexCompoundMP::GetNumComponents() const { return components.GetNum(); }

NxIndexMP* NxIndexCompoundMP::Clone(NxIndexMP* newParent) {
  auto* copy = Made(new (std::nothrow) NxIndexCompoundMP());
  if (copy == nullptr) return nullptr;
  CopyFieldsTo(*copy, newParent);
  for (u32 i = 0; i < GetNumComponents(); ++i) {
    // Components are cloned in order, so the copy keeps the sequence of the key parts. One that is
    // null or cannot be cloned abandons the whole copy, as a shorter compound would describe a
    // different key.
    NxIndexMP* part = static_cast<NxIndexMP*>(components.nts_Element(i));
    NxIndexMP* partCopy = part != nullptr ? part->Clone(copy) : nullptr;
    if (partCopy == nullptr || copy->AppendComponent(partCopy) != 0) {
      delete partCopy;
      delete copy;
      return nullptr;
    }
  }
  return copy;
}

// Names the first component only, not a list of all of them, so two compound paths that start with
// the same member give the same text.
NxString NxIndexCompoundMP::GetMemberPath() {
  NxIndexMP* first = static_cast<NxIndexMP*>(components.nts_Element(0));
  return first != nullptr ? first->GetMemberPath() : NxString();
}
