// The description factories: each makes its description, member, base
// entry or index from the parameters it holds.
#include <new>

#include "inc/nxbase.h"
#include "inc/nxerror.h"
#include "inc/nxidxdesc.h"
#include "inc/nxmember.h"
#include "inc/nxmetatype.h"
#include "inc/nxmetatypefactory.h"

namespace {

// The modifier bits a member factory passes on; the higher ones start
// cleared.
constexpr u32 kCopiedModifiers = 0x1 | 0x2 | 0x4 | 0x8 | 0x10 | 0x20 | 0x40 | 0x80 | 0x200;
// The class attribute bits a class factory sets or clears.
constexpr u16 kFactoryClassAttrs = 0x1 | 0x2 | 0x4;

// A null pointer becomes the empty string, because constructing a std::string from null is
// undefined. The result is a copy, so the factories do not depend on the caller's text after
// construction.
std::string Text(const char* text) { return text != nullptr ? text : ""; }

// Whether an assignment failed only because the dictionary has no object
// manager or administration to register objects with (a dictionary built
// in memory): its objects are then bound to its current resource.
bool Unregistered(int rc) { return rc == ERR_NX_NOT_IMPL || rc == ERR_NX_NOT_ASSIGNED; }

// Assigns a made object to the dictionary.
int AssignTo(NxObject* object, NxClassDict* dict) {
  // Without an object or a dictionary there is nothing to do, and that counts as success: a
  // factory called with a null dictionary still returns its object, unassigned.
  if (object == nullptr || dict == nullptr) return 0;
  int rc = object->Assign(dict);
  if (Unregistered(rc)) {
    object->SetBase(dict);
    rc = 0;
  }
  return rc;
}

// Works as AssignTo does, but when the dictionary cannot register objects it also binds the parts
// the class already holds. NewClass therefore calls it only after the bases and members are
// appended.
int AssignClass(NxMetaClass* cls, NxClassDict* dict) {
  if (dict == nullptr) return 0;
  // The class's own Assign(NxBase*), called virtually: the using-declaration
  // beside it also offers NxObject's Assign(NxBase*, NxTransaction* =
  // nullptr), which a call with one argument would match as well.
  int (NxMetaClass::*assign)(NxBase*) = &NxMetaClass::Assign;
  int rc = (cls->*assign)(dict);
  // Success and real errors both leave here; only the two codes of an in-memory dictionary go on
  // to the binding by hand.
  if (!Unregistered(rc)) return rc;
  cls->SetBase(dict);
  for (u32 k = 0; k < cls->GetNumInherit(); ++k) cls->GetInheritSet().nts_Element(k)->SetBase(dict);
  for (u32 k = 0; k < cls->GetNumMember(); ++k) cls->GetMemberSet().nts_Element(k)->SetBase(dict);
  return 0;
}

// Takes ownership of the object: when the assignment fails it is deleted and null returned. It
// accepts null, so the result of a nothrow new can be passed in directly.
template <class T>
T* Made(T* object, NxClassDict* dict) {
  if (object == nullptr) return nullptr;
  if (AssignTo(object, dict) < 0) {
    delete object;
    return nullptr;
  }
  return object;
}

}  // namespace

// Members.

NxMemberFactory::NxMemberFactory(u32 accspec, NxStorageClass storage, u32 modifier, u32 kind,
                                 const char* typeName, NxAccessMethod method, const char* name,
                                 u32 items)
    : accspec_(accspec), storage_(storage), modifier_(modifier), kind_(kind),
      typeId_(NxNO_TYPEID), typeName_(Text(typeName)), method_(method), name_(Text(name)),
      items_(items) {}

// The form for basic types: the type id alone selects the NxTypeMember branch of NewMember, so the
// type name stays empty. The cast through u8 keeps ids above 127 positive where char is signed; a
// char of -56 is stored as 200.
NxMemberFactory::NxMemberFactory(u32 accspec, NxStorageClass storage, u32 modifier, char typeId,
                                 const char* name, u32 items)
    : accspec_(accspec), storage_(storage), modifier_(modifier), kind_(0),
      typeId_(static_cast<u8>(typeId)), method_(NxDIRECT), name_(Text(name)), items_(items) {}

NxMemberFactory::~NxMemberFactory() = default;

// The type id decides between the two constructor forms: NxNO_TYPEID means the kind picks the
// member class and the type name becomes its link name, any other id makes a basic type member.
// The settings common to both follow, and the assignment comes last, when the member is complete.
NxMember* NxMemberFactory::NewMember(NxClassDict* dict) {
  NxMember* m = nullptr;
  if (typeId_ == NxNO_TYPEID) {
    switch (kind_) {
      case NxFACTORY_ONDEMAND: m = new (std::nothrow) NxOnDemandMember(); break;
      case NxFACTORY_NONPERSCLASS: m = new (std::nothrow) NxNonPersClassMember(); break;
      case NxFACTORY_PERSCLASS: m = new (std::nothrow) NxPersClassMember(); break;
      case NxFACTORY_CONTAINER: m = new (std::nothrow) NxContainerMember(); break;
      default: return nullptr;
    }
    if (m == nullptr) return nullptr;
    m->SetLinkName(NxString(typeName_.c_str()));
  } else {
    NxTypeMember* typed = new (std::nothrow) NxTypeMember();
    if (typed == nullptr) return nullptr;
    typed->SetTypeId(typeId_);
    m = typed;
  }
  m->SetMemberName(NxString(name_.c_str()));
  m->SetAccMeth(method_);
  m->SetAccSpec(accspec_);
  m->SetStorageClass(storage_);
  // The mask is 0x2FF, so bit 0x100 is dropped along with those from 0x400 up: 0x3A1 becomes
  // 0x2A1. The array bit is decided separately below.
  u32 modifier = modifier_ & kCopiedModifiers;
  // Either sign makes an array. An item count of 5 without the array bit sets the bit and stores
  // 5; the bit with a count of 0 stores 0; with neither, the member counts as one item.
  if ((modifier_ & NxARRAYMODIFIER) != 0 || items_ != 0) {
    modifier |= NxARRAYMODIFIER;
    m->SetNumArrItems(items_);
  } else {
    m->SetNumArrItems(1);
  }
  m->SetModifier(modifier);
  return Made(m, dict);
}

// Base entries.

NxInheritFactory::NxInheritFactory(u32 attr, const char* baseName)
    : attr_(attr), baseName_(Text(baseName)) {}
NxInheritFactory::~NxInheritFactory() = default;

NxInherit* NxInheritFactory::NewInherit(NxClassDict* dict) {
  NxInherit* entry = new (std::nothrow) NxInherit();
  if (entry == nullptr) return nullptr;
  entry->SetClassName(NxString(baseName_.c_str()));
  // Only the transient bit of the given attributes reaches the entry; other bits are ignored.
  entry->SetAttr(attr_ & NxTRANSIENTINHERITED);
  return Made(entry, dict);
}

// Index entries and descriptions.

NxIndexMemberFactory::NxIndexMemberFactory(u16 count, const char* const* names, u16 significance)
    : significance_(significance) {
  // The names run from the outermost member to the innermost. A null array gives an empty path
  // whatever the count, and for that NewIndexMember returns null.
  for (u16 k = 0; k < count && names != nullptr; ++k) names_.push_back(Text(names[k]));
}
NxIndexMemberFactory::~NxIndexMemberFactory() = default;

// Builds the chain from the inside out. For the names a, b, c it makes a member entry for c, then
// a class entry for b holding c, then one for a holding b, and returns the entry for a. A single
// name gives just the member entry.
NxIdxEntry* NxIndexMemberFactory::NewIndexMember(NxClassDict* dict) {
  if (names_.empty()) return nullptr;
  NxIdxMemberEntry* last = Made(new (std::nothrow) NxIdxMemberEntry(), dict);
  if (last == nullptr) return nullptr;
  last->membername = names_.back().c_str();
  // Only the innermost entry gets the significance. If it is 0, NxIdxMemberEntry::Prepare chooses
  // one: the stored length for a fixed-size type, 10 for a variable-size one.
  last->SetSignificance(static_cast<short>(significance_));
  // A longer path: class entries for the elements before, outermost first.
  NxIdxEntry* inner = last;
  for (size_t k = names_.size() - 1; k > 0; --k) {
    NxIdxClassEntry* outer = Made(new (std::nothrow) NxIdxClassEntry(), dict);
    if (outer == nullptr) {
      // Deleting the outermost entry made so far frees the whole chain, because a class entry
      // deletes its pSubEntry.
      delete inner;
      return nullptr;
    }
    outer->membername = names_[k - 1].c_str();
    outer->pSubEntry = inner;
    inner = outer;
  }
  return inner;
}

NxIndexFactory::NxIndexFactory(const char* indexName, const char* className, u32 count,
                               NxIndexMemberFactory** members)
    : indexName_(Text(indexName)), className_(Text(className)) {
  // Only the pointers are copied. The defaulted destructor does not delete the member factories,
  // so they must stay valid for as long as NewIndex may be called.
  for (u32 k = 0; k < count && members != nullptr; ++k) members_.push_back(members[k]);
}
NxIndexFactory::~NxIndexFactory() = default;

NxIndexDesc* NxIndexFactory::NewIndex(NxClassDict* dict) {
  if (made_ == nullptr) {
    NxIdxDesc* desc = new (std::nothrow) NxIdxDesc();
    if (desc == nullptr) return nullptr;
    desc->indexname = indexName_.c_str();
    // The class in which the member paths start: NxIdxDesc::Prepare looks it up by this name among
    // the prepared class and its bases.
    desc->linkname = className_.c_str();
    NxIdxEntry* entry = nullptr;
    // One member is used directly as the key; two or more become components of a compound entry,
    // in the order given, so the first one leads the key.
    if (members_.size() < 2) {
      entry = members_.empty() ? nullptr : members_[0]->NewIndexMember(dict);
    } else {
      NxIdxCompoundEntry* compound = Made(new (std::nothrow) NxIdxCompoundEntry(), dict);
      for (NxIndexMemberFactory* f : members_) {
        // Without a compound entry no part is made, since nothing would own it.
        NxIdxEntry* part = compound != nullptr ? f->NewIndexMember(dict) : nullptr;
        if (part != nullptr) compound->Append(part);
      }
      entry = compound;
    }
    // A description without an entry is still valid here; NxIdxDesc::Prepare then builds no path
    // and reports success.
    if (entry != nullptr) desc->AppendIdxEntry(entry);
    if (AssignTo(desc, dict) < 0) {
      // made_ is still null at this point, so a later call tries again from the start.
      delete desc;
      return nullptr;
    }
    made_ = desc;
  }
  NxIndexDesc* index = new (std::nothrow) NxIndexDesc();
  if (index == nullptr) return nullptr;
  // The link must carry the same name as the description: GetIdxPos numbers a path by finding the
  // class's link whose name equals that of the entry.
  index->indexname = indexName_.c_str();
  index->desc = made_;
  return Made(index, dict);
}

// Descriptions.

NxMetaTypeFactory::NxMetaTypeFactory(const NxClassId& id, const char* typeName)
    : classId_(id), typeName_(Text(typeName)) {}
NxMetaTypeFactory::~NxMetaTypeFactory() = default;

// Adds the class id and type name after the description has been made and assigned. NewClass,
// NewMetaSet and NewMetaOnDemand do not do this themselves; only NewType passes their result
// through here. Null passes through as the sign of failure.
NxMetaType* NxMetaTypeFactory::Named(NxMetaType* desc) const {
  if (desc == nullptr) return nullptr;
  desc->SetDescId(classId_);
  desc->SetTypeName(NxString(typeName_.c_str()));
  return desc;
}

NxClassFactory::NxClassFactory(const NxClassId& id, u32 kindFlags, u32 classType,
                               const char* typeName, u32 classAttr, u32 numInherits,
                               NxInheritFactory** inherits, u32 numMembers,
                               NxMemberFactory** members, u32 numIndexes,
                               NxIndexFactory** indexes)
    : NxMetaTypeFactory(id, typeName), kindFlags_(kindFlags), classType_(classType),
      classAttr_(classAttr) {
  // As with the index factories, the three lists hold borrowed pointers, and a null array counts
  // as empty whatever its count says.
  for (u32 k = 0; k < numInherits && inherits != nullptr; ++k) inherits_.push_back(inherits[k]);
  for (u32 k = 0; k < numMembers && members != nullptr; ++k) members_.push_back(members[k]);
  for (u32 k = 0; k < numIndexes && indexes != nullptr; ++k) indexes_.push_back(indexes[k]);
}
NxClassFactory::~NxClassFactory() = default;

NxMetaType* NxClassFactory::NewType(NxClassDict* dict) { return Named(NewClass(dict)); }

// Makes the class first, then appends its bases and members, and assigns it last. A base or index
// that cannot be made is left out like a member.
NxMetaClass* NxClassFactory::NewClass(NxClassDict* dict) {
  NxMetaClass* cls = nullptr;
  if ((kindFlags_ & NxFACTORY_NONPERSISTENT) != 0) {
    cls = new (std::nothrow) NxMetaNonPersClass();
  } else {
    NxMetaPersClass* pers = new (std::nothrow) NxMetaPersClass();
    // Indexes are appended through the NxMetaPersClass pointer before it is narrowed to the base
    // type; a non-persistent class ignores its index factories.
    for (NxIndexFactory* f : indexes_) {
      NxIndexDesc* index = pers != nullptr ? f->NewIndex(dict) : nullptr;
      if (index != nullptr) pers->AppendIdxDesc(index);
    }
    cls = pers;
  }
  if (cls == nullptr) return nullptr;
  cls->SetClassType(classType_);
  // Replaces the low three bits and keeps the others the new class came with: attributes 0x0B with
  // a factory value of 0x14 give 0x08 | 0x04 = 0x0C.
  cls->SetClassAttr(static_cast<u16>((cls->GetClassAttr() & ~kFactoryClassAttrs) |
                                     (classAttr_ & kFactoryClassAttrs)));
  for (NxInheritFactory* f : inherits_) {
    NxInherit* entry = f->NewInherit(dict);
    if (entry != nullptr) cls->AppendInherit(entry);
  }
  // A member factory that makes nothing leaves its member out.
  for (NxMemberFactory* f : members_) {
    NxMember* m = f->NewMember(dict);
    if (m != nullptr) cls->AppendMember(m);
  }
  if (AssignClass(cls, dict) < 0) {
    delete cls;
    return nullptr;
  }
  return cls;
}

NxMetaSetFactory::NxMetaSetFactory(const NxClassId& id, NxSetType type, NxAccessMethod method,
                                   u32 kind, const char* elementName, const char* setName)
    : NxMetaTypeFactory(id, setName), setType_(type), method_(method), kind_(kind),
      typeId_(NxNO_TYPEID), elementName_(Text(elementName)) {}

// The form for sets of a basic type. The element name is not needed, since the type id identifies
// the element, so that parameter is ignored.
NxMetaSetFactory::NxMetaSetFactory(const NxClassId& id, NxSetType type, char typeId,
                                   const char* /*name*/, const char* setName)
    : NxMetaTypeFactory(id, setName), setType_(type), method_(NxDIRECT), kind_(0),
      typeId_(static_cast<u8>(typeId)) {}

NxMetaSetFactory::~NxMetaSetFactory() = default;

NxMetaType* NxMetaSetFactory::NewType(NxClassDict* dict) { return Named(NewMetaSet(dict)); }

// Chooses the set class as NewMember chooses the member class. The kind also fixes the item
// access: indirect for persistent objects, direct for the others and for basic types.
NxMetaSet* NxMetaSetFactory::NewMetaSet(NxClassDict* dict) {
  NxMetaSet* set = nullptr;
  NxString link(elementName_.c_str());
  if (typeId_ == NxNO_TYPEID) {
    switch (kind_) {
      case NxFACTORY_NONPERSCLASS:
        set = new (std::nothrow) NxMetaNonPersClassSet();
        if (set != nullptr) set->SetItemAccMeth(NxDIRECT);
        break;
      case NxFACTORY_PERSCLASS:
        set = new (std::nothrow) NxMetaPersClassSet();
        if (set != nullptr) set->SetItemAccMeth(NxINDIRECT);
        break;
      case NxFACTORY_ONDEMAND:
        set = new (std::nothrow) NxMetaOnDemandSet();
        if (set != nullptr) set->SetItemAccMeth(NxDIRECT);
        // The elements are on-demand types, whose type name carries this suffix (see
        // NxMetaOnDemandFactory), so the link for Person must read PersonOnDemand.
        link = (elementName_ + "OnDemand").c_str();
        break;
      default: return nullptr;
    }
    if (set == nullptr) return nullptr;
    set->SetLinkName(link);
  } else {
    NxMetaTypeSet* typed = new (std::nothrow) NxMetaTypeSet();
    if (typed == nullptr) return nullptr;
    typed->SetItemAccMeth(NxDIRECT);
    typed->SetTypeId(typeId_);
    set = typed;
  }
  set->SetSetType(setType_);
  return Made(set, dict);
}

// The type name gets the suffix while className_ keeps the plain name for the link: Person gives
// the type PersonOnDemand linked to Person. The temporary string lives until the base constructor
// has copied it.
NxMetaOnDemandFactory::NxMetaOnDemandFactory(const NxClassId& id, const char* className)
    : NxMetaTypeFactory(id, (Text(className) + "OnDemand").c_str()), className_(Text(className)) {}
NxMetaOnDemandFactory::~NxMetaOnDemandFactory() = default;

NxMetaType* NxMetaOnDemandFactory::NewType(NxClassDict* dict) {
  return Named(NewMetaOnDemand(dict));
}

NxMetaOnDemand* NxMetaOnDemandFactory::NewMetaOnDemand(NxClassDict* dict) {
  NxMetaOnDemand* ref = new (std::nothrow) NxMetaOnDemand();
  if (ref == nullptr) return nullptr;
  NxString link(className_.c_str());
  ref->SetLinkName(link);
  return Made(ref, dict);
}
