// Index descriptions of the schema: entries, definitions and the links of
// a class to them. Preparing them into member paths comes with the index
// framework; until then a definition prepares as 0 and builds no path.
#include "inc/nxerror.h"
#include "inc/nxidxdesc.h"
#include "inc/nxschemafunctor.h"

NxIdxEntry::~NxIdxEntry() = default;
int NxIdxEntry::Prepare(NxMetaPersClass*, NxMetaClass*, NxIndexMP*) { return 0; }
int NxIdxEntry::CalcSignificance(u16& sum) {
  sum = static_cast<u16>(sum + GetSignificance());
  return 0;
}
int NxIdxEntry::CallHandler(NxIdxEntryFunctor* functor) { return functor->HandleNxIdxEntry(this); }

int NxIdxMemberEntry::CallHandler(NxIdxEntryFunctor* functor) {
  return functor->HandleNxIdxMemberEntry(this);
}

NxIdxClassEntry::~NxIdxClassEntry() { delete pSubEntry; }
int NxIdxClassEntry::CallHandler(NxIdxEntryFunctor* functor) {
  return functor->HandleNxIdxClassEntry(this);
}

NxIdxCompoundEntry::~NxIdxCompoundEntry() = default;
int NxIdxCompoundEntry::CallHandler(NxIdxEntryFunctor* functor) {
  return functor->HandleNxIdxCompoundEntry(this);
}

int NxIdxFulltextEntry::CallHandler(NxIdxEntryFunctor* functor) {
  return functor->HandleNxIdxFulltextEntry(this);
}

NxIdxDesc::~NxIdxDesc() = default;
int NxIdxDesc::Prepare(NxMetaPersClass*) { return 0; }
int NxIdxDesc::GetIdxEntry(NxIdxEntry*& out) {
  out = static_cast<NxIdxEntry*>(entries.nts_Element(0));
  return out != nullptr ? 0 : ERR_NX_RANGE;
}

NxIndexDesc::~NxIndexDesc() { delete desc; }
int NxIndexDesc::Prepare(NxMetaPersClass* persClass) {
  if (desc == nullptr) return ERR_NX_LINK_DESC_ALREADY_DELETED;
  const int rc = desc->Prepare(persClass);
  if (rc >= 0) state = 2;
  return rc;
}
