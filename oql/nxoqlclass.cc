// OQL classes built from the descriptions of the class dictionary, and
// their members.
#include <cstring>

#include "inc/nxbase.h"
#include "inc/nxobjid.h"
#include "inc/nxmember.h"
#include "inc/nxmetatype.h"
#include "inc/nxmetatypehandle.h"
#include "inc/nxset.h"
#include "oql/nxoqltyp.h"
#include "oql/nxsymtab.h"
#include "oql/oqlconsole.h"

namespace {

// How many on-demand descriptions a reference may pass before its class.
constexpr int kMaxLinkSteps = 4;

// The class a description stands for: the class itself, or the class an
// on-demand type refers to.
NxMetaClass* ClassBehind(NxMetaType* desc) {
  // A description that is neither a class nor on-demand ends the search with null, as does a
  // missing link. The step limit ends a chain of on-demand types that leads back to itself.
  for (int step = 0; desc != nullptr && step < kMaxLinkSteps; ++step) {
    if (NxMetaClass* cls = desc->cast2NxMetaClass()) return cls;
    if (desc->cast2NxMetaOnDemand() == nullptr) return nullptr;
    desc = desc->GetLinkedDesc();
  }
  return nullptr;
}

const NxClassId& IdOf(const NxMetaClass* desc) {
  // GetClassId hands out the address of this result, so both returns must stay references to
  // objects that outlive the call, not local copies. A class without a description or handle gets
  // the invalid id, which spares callers a null test.
  if (desc == nullptr || desc->GetHandle() == nullptr) return NxInvalidClassId();
  return desc->GetHandle()->GetDescId();
}

// The root class of persistent objects, left out of member ids.
constexpr char kPersistentRoot[] = "NxObject(";

}  // namespace

// ---------------------------------------------------------------------------
// Members.

NxOqlMember::NxOqlMember(NxOqlType* type, NxMember* desc, int index)
    : NxOqlTuple(desc != nullptr ? desc->GetMemberName() : NxString(), type),
      memberIndex(index),
      memberDesc(desc) {}

void NxOqlMember::PrintOn(NxOqlConsole& console) const {
  console << "identity member ";
  NxOqlType::PrintOn(console);
  console << "   memberIndex: " << memberIndex << "\n";
}

int NxOqlMember::TypeOk() const {
  const NxOqlType* typeError = NxOqlTypeSys::staticTypes != nullptr
                                   ? NxOqlTypeSys::staticTypes->Get(OQL_T_TYPEERROR)
                                   : nullptr;
  for (const NxOqlType* t : baseTypes) {
    if (t != nullptr && t->isEquivalent(typeError)) return 0;
  }
  return 1;
}

// ---------------------------------------------------------------------------
// Classes.

NxOqlClass* NxOqlTypeSys::FindClass(const NxMetaClass* desc) const {
  if (desc == nullptr) return nullptr;
  for (const NxOqlTypeListElem* e = registry.head; e != nullptr; e = e->next) {
    NxOqlClass* cls = e->type != nullptr ? e->type->cast2NxOqlClass() : nullptr;
    if (cls == nullptr || cls->classDesc == nullptr) continue;
    if (cls->classDesc == desc) return cls;
    // The same description loaded again.
    if (!(cls->classDesc->GetDescId() != desc->GetDescId()) &&
        cls->classDesc->GetTypeName() == desc->GetTypeName()) {
      return cls;
    }
  }
  return nullptr;
}

// The object starts as an anonymous struct with no description. Create must run before lookups
// give results, because the member and superclass methods work from what it stores.
NxOqlClass::NxOqlClass(NxSymTab* table)
    : NxOqlStruct(NxString("struct()"), NxString("struct")), symbolTable(table) {}

NxOqlTypeSys* NxOqlClass::TypeSystem() const {
  return symbolTable != nullptr ? symbolTable->typeSystem : nullptr;
}

// Turns the empty object into the class of desc: names first, then the symbol, then the members. A
// description named Person gives the kindName "Person" and the name "Person()". With a null desc
// no symbol or member is added, and the result is still 0.
int NxOqlClass::Create(NxMetaClass* desc) {
  classDesc = desc;
  if (desc != nullptr) {
    kindName = desc->GetTypeName();
    name = kindName;
    name += "()";
  }
  // Installed before the members are built: a member that leads back to
  // this class finds it under construction.
  if (symbolTable != nullptr && desc != nullptr) {
    // A symbol of that name that holds no class is left as it is.
    NxSymbol* known = symbolTable->FindSymbol(kindName.StrGet(), 0);
    const u16 alwaysNew = known != nullptr && (known->type == nullptr || !known->type->isClass());
    NxSymbol* s = symbolTable->InstallSymbol(kindName.StrGet(), this, 0, alwaysNew);
    if (s != nullptr) s->SetType(this);
  }
  // This can recurse: a member that refers to a class not met before makes GetOqlClass create that
  // class too, with its own members. One call may thus build a whole web of classes that refer to
  // each other. Superclasses are not built here; GetSuperClass fetches them on request.
  BuildOqlTypeFromOd();
  // The members leave the name as it was: the class name and "()".
  if (desc != nullptr) {
    name = kindName;
    name += "()";
  }
  // Set last: while members that form a cycle are resolved, other classes may already point to
  // this one although its member list is incomplete.
  readyToUse = 1;
  return 0;
}

// For a container the result is the element type, and isContainer tells the caller to wrap it in a
// set. Null means the member has no OQL type; isContainer may be true even then, so the type must
// be tested first.
NxOqlType* NxOqlClass::MemberType(NxMember* member, bool& isContainer) const {
  isContainer = false;
  if (member == nullptr) return nullptr;
  if (member->cast2NxPersClassMember() != nullptr ||
      member->cast2NxNonPersClassMember() != nullptr) {
    NxMetaType* linked = member->GetLinkedDesc();
    return GetOqlClass(linked != nullptr ? linked->cast2NxMetaClass() : nullptr);
  }
  if (NxTypeMember* typed = member->cast2NxTypeMember()) {
    NxOqlType* type = nullptr;
    (void)NxOqlStaticTypes::ConvertNxType2Oql(typed->GetTypeId(), type);
    return type;
  }
  if (member->cast2NxOnDemandMember() != nullptr) {
    return GetOqlClass(ClassBehind(member->GetLinkedDesc()));
  }
  if (member->cast2NxContainerMember() != nullptr) {
    isContainer = true;
    NxMetaType* linked = member->GetLinkedDesc();
    if (linked == nullptr) return nullptr;
    if (NxMetaPersContainer* pers = linked->cast2NxMetaPersContainer()) {
      return GetOqlClass(ClassBehind(pers->GetLinkedDesc()));
    }
    return GetOqlClass(linked->cast2NxMetaContainer());
  }
  return nullptr;
}

void NxOqlClass::BuildOqlTypeFromOd() {
  if (classDesc == nullptr) return;
  // The position i is stored with the member, not a running count of accepted members. If member 1
  // of three has no OQL type, the other two keep 0 and 2, which GetMemberInfo reports and
  // GetAbsoluteMemberId adds up.
  for (int i = 0;; ++i) {
    NxMember* member = nullptr;
    if (classDesc->GetMember(member, i, NxSTART) < 0 || member == nullptr) break;
    bool isContainer = false;
    NxOqlType* type = MemberType(member, isContainer);
    // A member without an OQL type is left out; it keeps its position.
    if (type == nullptr) continue;
    if (isContainer) {
      AddSetMember(type, member, i);
    } else {
      AddMember(type, member, i);
    }
  }
}

// Looks in the symbol table by name, then in the registry by description, and creates the class
// last. Create enters the symbol before it builds members, so the first lookup is what ends the
// recursion between classes that refer to each other.
NxOqlClass* NxOqlClass::GetOqlClass(NxMetaClass* desc) const {
  NxOqlTypeSys* ts = TypeSystem();
  if (desc == nullptr || ts == nullptr) return nullptr;
  // A class is found again only through a symbol that holds a class.
  NxSymbol* s = symbolTable->FindSymbol(desc->GetTypeName().StrGet(), 0);
  if (s != nullptr && s->type != nullptr && s->type->isClass()) return s->type->cast2NxOqlClass();
  if (NxOqlClass* known = ts->FindClass(desc)) return known;
  NxOqlClass* cls = ts->Make(static_cast<NxOqlClass*>(nullptr), symbolTable);
  if (cls == nullptr || cls->Create(desc) != 0) return nullptr;
  return cls;
}

// Gives the element type: a built-in type for a set of values, a class for a set of class or
// on-demand references, null for other containers.
NxOqlType* NxOqlClass::GetOqlClass(NxMetaContainer* desc) const {
  if (desc == nullptr) return nullptr;
  if (NxMetaTypeSet* values = desc->cast2NxMetaTypeSet()) {
    NxOqlType* type = nullptr;
    (void)NxOqlStaticTypes::ConvertNxType2Oql(values->GetTypeId(), type);
    return type;
  }
  if (desc->cast2NxMetaClassSet() != nullptr || desc->cast2NxMetaOnDemandSet() != nullptr) {
    return GetOqlClass(ClassBehind(desc->GetLinkedDesc()));
  }
  return nullptr;
}

void NxOqlClass::AddMember(NxOqlType* type, NxMember* memberDesc, int index) {
  NxOqlTypeSys* ts = TypeSystem();
  if (ts == nullptr) return;
  NxOqlMember* m = ts->Make(static_cast<NxOqlMember*>(nullptr), type, memberDesc, index);
  if (m != nullptr) AddBaseType(m, VLIST_BACK);
}

void NxOqlClass::AddSetMember(NxOqlType* type, NxMember* memberDesc, int index) {
  NxOqlTypeSys* ts = TypeSystem();
  if (ts == nullptr) return;
  AddMember(ts->Make(static_cast<NxOqlSet*>(nullptr), type), memberDesc, index);
}

// Own members come first, then the superclasses depth first in inheritance order, so a member
// declared here hides an inherited one of the same name. A superclass entry that is the class
// itself is skipped, as it would recurse without end.
NxOqlType* NxOqlClass::FindMemberType(const NxString& memberName) {
  if (NxOqlTuple* own = FindMember(memberName)) return own->GetBaseType(0);
  for (int i = 0; i < GetNumberOfSuperClasses(); ++i) {
    NxOqlClass* super = GetSuperClass(i);
    if (super == nullptr || super == this) continue;
    if (NxOqlType* t = super->FindMemberType(memberName)) return t;
  }
  return nullptr;
}

// Returns 0 when the member is found here or above, -1 otherwise. declaringClass is written only
// on success, and memberIndex stays -1 if the entry found is not an NxOqlMember.
int NxOqlClass::GetMemberInfo(const NxString& memberName, NxClassId& declaringClass,
                              int& memberIndex) {
  memberIndex = -1;
  if (NxOqlTuple* own = FindMember(memberName)) {
    declaringClass = *GetClassId();
    if (const NxOqlMember* m = own->cast2NxOqlMember()) memberIndex = m->GetMemberIndex();
    return 0;
  }
  for (int i = 0; i < GetNumberOfSuperClasses(); ++i) {
    NxOqlClass* super = GetSuperClass(i);
    if (super == nullptr || super == this) continue;
    if (super->GetMemberInfo(memberName, declaringClass, memberIndex) >= 0) return 0;
  }
  return -1;
}

int NxOqlClass::GetMemberData(const NxString& memberName, NxClassId& queriedClass,
                              NxClassId& declaringClass, int& memberIndex) {
  memberIndex = -1;
  queriedClass = *GetClassId();
  return GetMemberInfo(memberName, declaringClass, memberIndex);
}

// id is a running sum that the caller must initialise. 0 means found, 1 means not found with id
// moved past the members of this class, and -1 is an error. With 3 members in the superclass and
// index 1 in this class, a start of 0 gives 0 + 3 + 1 = 4. The path follows the first superclass.
int NxOqlClass::GetAbsoluteMemberId(const NxString& memberName, int& id) {
  NxOqlClass* super = GetSuperClass(0);
  if (super != nullptr && super != this &&
      std::strncmp(super->name.StrGet(), kPersistentRoot, sizeof(kPersistentRoot) - 1) != 0) {
    const int rc = super->GetAbsoluteMemberId(memberName, id);
    if (rc < 1) return rc;
  }
  if (NxOqlTuple* own = FindMember(memberName)) {
    const NxOqlMember* m = own->cast2NxOqlMember();
    if (m == nullptr) return -1;
    id += m->GetMemberIndex();
    return 0;
  }
  if (classDesc != nullptr) id += static_cast<int>(classDesc->GetNumMember());
  return 1;
}

int NxOqlClass::GetNumberOfSuperClasses() const {
  return classDesc != nullptr ? static_cast<int>(classDesc->GetNumInherit()) : 0;
}

NxOqlClass* NxOqlClass::GetSuperClass(int i) const {
  if (classDesc == nullptr || i < 0) return nullptr;
  NxInherit* entry = nullptr;
  if (classDesc->GetInherit(entry, i, NxSTART) < 0 || entry == nullptr) return nullptr;
  NxMetaType* desc = nullptr;
  // The handle may hold no loaded description; the class dictionary is then asked by name.
  if (entry->GetHandle() != nullptr) desc = entry->GetHandle()->GetClassDesc();
  if (desc == nullptr) {
    NxClassDict* dict = classDesc->GetClassDict();
    if (dict == nullptr || dict->Get(&desc, entry->GetClassName()) < 0) return nullptr;
  }
  return GetOqlClass(desc != nullptr ? desc->cast2NxMetaClass() : nullptr);
}

int NxOqlClass::GetNumberOfDerivedClasses() const {
  return classDesc != nullptr ? static_cast<int>(classDesc->GetNumDerived()) : 0;
}

NxOqlClass* NxOqlClass::GetDerivedClass(int i) const {
  if (classDesc == nullptr) return nullptr;
  NxMetaClass* derived = nullptr;
  if (classDesc->GetDerived(derived, i) < 0) return nullptr;
  return GetOqlClass(derived);
}

// Whether `lower` is `upper` or derives from it through any number of
// steps, asked through the superclasses of the OQL classes. `depth`
// bounds a malformed inheritance cycle.
static int DerivesFrom(const NxOqlClass* lower, const NxOqlClass* upper, int depth) {
  if (lower == nullptr || upper == nullptr || depth > 64) return 0;
  if (lower == upper) return 1;
  // Two OQL classes over the same description count as one. The null test keeps two classes
  // without a description from matching each other.
  if (lower->classDesc != nullptr && lower->classDesc == upper->classDesc) return 1;
  for (int i = 0; i < lower->GetNumberOfSuperClasses(); ++i) {
    if (DerivesFrom(lower->GetSuperClass(i), upper, depth + 1)) return 1;
  }
  return 0;
}

// A class counts as its own superclass and subclass here, because DerivesFrom answers 1 for equal
// arguments. isSubClassOf asks the same question with the arguments swapped.
int NxOqlClass::isSuperClassOf(const NxOqlType* other) const {
  if (other == nullptr || !other->isClass()) return 0;
  return DerivesFrom(other->cast2NxOqlClass(), this, 0);
}

int NxOqlClass::isSubClassOf(const NxOqlType* other) const {
  if (other == nullptr || !other->isClass()) return 0;
  return DerivesFrom(this, other->cast2NxOqlClass(), 0);
}

const NxClassId* NxOqlClass::GetClassId() const { return &IdOf(classDesc); }

int NxOqlClass::TypeOk() const {
  for (const NxOqlType* t : baseTypes) {
    const NxOqlMember* m = t != nullptr ? t->cast2NxOqlMember() : nullptr;
    if (m != nullptr && m->TypeOk() == 0) return 0;
  }
  return 1;
}

void NxOqlClass::PrintOn(NxOqlConsole& console) const {
  console << "class type  ";
  NxOqlType::PrintOn(console);
  console << "   classDesc: " << "\n";
}
