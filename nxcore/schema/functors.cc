// Functor dispatch defaults: each handler forwards to the handler of the
// next more general kind.
#include "inc/nxidxdesc.h"
#include "inc/nxmember.h"
#include "inc/nxmetatype.h"
#include "inc/nxschemafunctor.h"

// Dispatch takes two steps: operator() asks the object for its CallHandler, which calls back the
// handler for its own kind. Unless overridden, that handler passes the object to the next more
// general one, up to a root that returns 0. A functor thus overrides only the level it cares
// about.
NxMetaTypeFunctor::~NxMetaTypeFunctor() = default;
int NxMetaTypeFunctor::operator()(NxMetaType* type) { return type->CallHandler(this); }
int NxMetaTypeFunctor::HandleNxMetaType(NxMetaType*) { return 0; }
int NxMetaTypeFunctor::HandleNxMetaClass(NxMetaClass* t) { return HandleNxMetaType(t); }
int NxMetaTypeFunctor::HandleNxMetaPersClass(NxMetaPersClass* t) { return HandleNxMetaClass(t); }
int NxMetaTypeFunctor::HandleNxMetaNonPersClass(NxMetaNonPersClass* t) {
  return HandleNxMetaClass(t);
}
// A container passes through the persistent class, class and type handlers in turn, so an override
// at any of these levels sees it.
int NxMetaTypeFunctor::HandleNxMetaPersContainer(NxMetaPersContainer* t) {
  return HandleNxMetaPersClass(t);
}
int NxMetaTypeFunctor::HandleNxMetaOnDemand(NxMetaOnDemand* t) { return HandleNxMetaType(t); }
int NxMetaTypeFunctor::HandleNxMetaContainer(NxMetaContainer* t) { return HandleNxMetaType(t); }
int NxMetaTypeFunctor::HandleNxMetaSet(NxMetaSet* t) { return HandleNxMetaContainer(t); }
int NxMetaTypeFunctor::HandleNxMetaClassSet(NxMetaClassSet* t) { return HandleNxMetaSet(t); }
int NxMetaTypeFunctor::HandleNxMetaPersClassSet(NxMetaPersClassSet* t) {
  return HandleNxMetaClassSet(t);
}
int NxMetaTypeFunctor::HandleNxMetaNonPersClassSet(NxMetaNonPersClassSet* t) {
  return HandleNxMetaClassSet(t);
}
int NxMetaTypeFunctor::HandleNxMetaTypeSet(NxMetaTypeSet* t) { return HandleNxMetaSet(t); }
int NxMetaTypeFunctor::HandleNxMetaOnDemandSet(NxMetaOnDemandSet* t) { return HandleNxMetaSet(t); }
int NxMetaTypeFunctor::HandleNxMetaContainerSet(NxMetaContainerSet* t) {
  return HandleNxMetaSet(t);
}
int NxMetaTypeFunctor::HandleNxMetaBasicType(NxMetaBasicType* t) { return HandleNxMetaType(t); }

NxMemberFunctor::~NxMemberFunctor() = default;
int NxMemberFunctor::operator()(NxMember* member) { return member->CallHandler(this); }
int NxMemberFunctor::HandleNxMember(NxMember*) { return 0; }
int NxMemberFunctor::HandleNxClassMember(NxClassMember* m) { return HandleNxMember(m); }
int NxMemberFunctor::HandleNxPersClassMember(NxPersClassMember* m) {
  return HandleNxClassMember(m);
}
int NxMemberFunctor::HandleNxNonPersClassMember(NxNonPersClassMember* m) {
  return HandleNxClassMember(m);
}
// On-demand members go straight to the root, so an override of HandleNxClassMember does not see
// them.
int NxMemberFunctor::HandleNxOnDemandMember(NxOnDemandMember* m) { return HandleNxMember(m); }
int NxMemberFunctor::HandleNxTypeMember(NxTypeMember* m) { return HandleNxMember(m); }
int NxMemberFunctor::HandleNxContainerMember(NxContainerMember* m) { return HandleNxMember(m); }
int NxMemberFunctor::HandleNxPersContainerMember(NxPersContainerMember* m) {
  return HandleNxContainerMember(m);
}

NxIdxEntryFunctor::~NxIdxEntryFunctor() = default;
// The entry must not be null, as the call goes through it.
int NxIdxEntryFunctor::operator()(NxIdxEntry* entry) { return entry->CallHandler(this); }
int NxIdxEntryFunctor::HandleNxIdxEntry(NxIdxEntry*) { return 0; }
int NxIdxEntryFunctor::HandleNxIdxMemberEntry(NxIdxMemberEntry* e) { return HandleNxIdxEntry(e); }
// Does not descend into pSubEntry; a functor that needs the inner entries must follow it in its
// own override.
int NxIdxEntryFunctor::HandleNxIdxClassEntry(NxIdxClassEntry* e) { return HandleNxIdxEntry(e); }
int NxIdxEntryFunctor::HandleNxIdxFulltextEntry(NxIdxFulltextEntry* e) {
  return HandleNxIdxEntry(e);
}
// Unlike the other defaults, this one visits the components in order and does not call
// HandleNxIdxEntry for the compound itself. An override replaces the walk.
int NxIdxEntryFunctor::HandleNxIdxCompoundEntry(NxIdxCompoundEntry* e) {
  NxIdxEntry* component = nullptr;
  for (int pos = 0;; ++pos) {
    const int rc = e->Get(component, pos, NxSTART);
    if (rc < 0) return rc;
    // Goes through operator() again so that each component reaches the handler of its own kind; a
    // nested compound is walked the same way.
    const int r = (*this)(component);
    // A nonzero result, positive or negative, stops the walk and is returned, so a handler must
    // return 0 to see the next component.
    if (r != 0) return r;
  }
}
