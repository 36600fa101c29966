// The database handle's operations as far as the root needs them. The
// handle's own work answers ERR_NX_NOT_IMPL until it is built.
#include <new>

#include "inc/nxbase.h"
#include "inc/nxbaseimpl.h"
#include "inc/nxencdesc.h"
#include "nxcore/kernel/derived_list_table.h"
#include "inc/nxerror.h"
#include "inc/nxidserver.h"
#include "inc/nxmemberconvmap.h"
#include "inc/nxparamset.h"
#include "inc/nxreconnect.h"
#include "inc/nxroot.h"

namespace {
// The name getters below return references, so they need a string that outlives the call; a local
// one would leave the caller with a dangling reference.
const std::string kEmpty;
const char kLocal[] = "LOCAL";

// With nothrow the four default makers answer null when memory runs out instead of throwing, so a
// caller has to test the result.
NxBase* MakeBase() { return new (std::nothrow) NxBase; }
NxClassDict* MakeDictionary() { return new (std::nothrow) NxClassDict; }
NxMasterDict* MakeMasterDict() { return new (std::nothrow) NxMasterDict; }
NxWorkspace* MakeWorkspace(NxBase* parent) { return new (std::nothrow) NxWorkspace(parent); }

// The object in `field`, made by `make` when there is none yet and published
// with a compare-and-exchange: of concurrent first calls one object wins and
// the others delete theirs. Null when none could be made.
template <class T, class Make>
T* MadeOnce(T*& field, Make make) {
  // The acquire load pairs with the release half of the exchange below: a thread that sees the
  // pointer also sees the finished object behind it.
  T* present = __atomic_load_n(&field, __ATOMIC_ACQUIRE);
  if (present != nullptr) return present;
  T* made = make();
  if (made == nullptr) return nullptr;
  // The strong form (false) fails only when the field no longer holds null. On failure it writes
  // the winner's pointer into present, which is why present can be returned without another load.
  if (__atomic_compare_exchange_n(&field, &present, made, false, __ATOMIC_ACQ_REL,
                                  __ATOMIC_ACQUIRE)) {
    return made;
  }
  delete made;  // another thread installed one first
  return present;
}

}  // namespace

NxBaseMaker g_baseMaker = {MakeBase, MakeDictionary, MakeMasterDict, MakeWorkspace};

// A null member selects the built-in maker, not the one installed before: a maker with just
// makeBase set puts the other three back to their defaults. The table therefore never holds a null
// function. The returned copy, taken before the change, can be passed in again to restore the
// earlier state.
NxBaseMaker NxSetBaseMaker(const NxBaseMaker& maker) {
  NxBaseMaker previous = g_baseMaker;
  g_baseMaker.makeBase = maker.makeBase ? maker.makeBase : MakeBase;
  g_baseMaker.makeDictionary = maker.makeDictionary ? maker.makeDictionary : MakeDictionary;
  g_baseMaker.makeMasterDict = maker.makeMasterDict ? maker.makeMasterDict : MakeMasterDict;
  g_baseMaker.makeWorkspace = maker.makeWorkspace ? maker.makeWorkspace : MakeWorkspace;
  return previous;
}

NxBase::NxBase() = default;
NxBase::~NxBase() = default;
int NxBase::Connect(const std::string&) { return ERR_NX_NOT_IMPL; }
int NxBase::Open(const std::string&, unsigned short, NxClassDict*, unsigned short) {
  return ERR_NX_NOT_IMPL;
}
unsigned short NxBase::IsWorkspace() const { return 0; }
unsigned short NxBase::IsDictionary() const { return 0; }
unsigned short NxBase::IsMasterDict() const { return 0; }
NxWorkspace* NxBase::cast2NxWorkspace() { return nullptr; }
NxClassDict* NxBase::cast2NxClassDict() { return nullptr; }
NxClassDict* NxBase::GetDictionary() const { return nullptr; }
int NxBase::Disconnect() { return ERR_NX_NOT_IMPL; }
NxBaseState NxBase::GetState() const { return NxINITIALIZED; }
int NxBase::GetLinkCount() const { return 0; }
int NxBase::IncrementLinkCount() { return ERR_NX_NOT_IMPL; }
int NxBase::DecrementLinkCount() { return ERR_NX_NOT_IMPL; }
const std::string& NxBase::GetLogicalName() const { return kEmpty; }
const std::string& NxBase::GetPhysicalName() const { return kEmpty; }
const std::string& NxBase::GetDbName() const { return kEmpty; }
const std::string& NxBase::GetServer() const { return kEmpty; }
NxCommMode NxBase::GetCommMode() const { return NxCM_NONE; }
// The count is set even though the call fails, so a caller that reads it finds 0 and not an old
// value.
int NxBase::DeleteUnusedChildren(short& count) {
  count = 0;
  return ERR_NX_NOT_IMPL;
}
NxBaseImpl* NxBase::GetBaseImpl() const { return nullptr; }
// Hands out the address of the root pointer, so a caller can replace the root through it as well
// as read it.
NxRoot** NxBase::NIXO() { return &pNIXO; }

NxClassDict::~NxClassDict() = default;
unsigned short NxClassDict::IsDictionary() const { return 1; }
NxClassDict* NxClassDict::cast2NxClassDict() { return this; }
int NxClassDict::Open(const std::string&, unsigned short, NxMasterDict*, unsigned short) {
  return ERR_NX_NOT_IMPL;
}
unsigned short NxClassDict::UsesFactory() const { return 0; }
NxMasterDict* NxClassDict::GetMasterDict() const { return nullptr; }

NxMasterDict::~NxMasterDict() = default;
unsigned short NxMasterDict::IsMasterDict() const { return 1; }

NxWorkspace::NxWorkspace(NxBase* parent) : parent_(parent) {}
NxWorkspace::~NxWorkspace() = default;
unsigned short NxWorkspace::IsWorkspace() const { return 1; }
NxWorkspace* NxWorkspace::cast2NxWorkspace() { return this; }
// Compares addresses only; the parent is not dereferenced.
unsigned short NxWorkspace::ParentIsValid(NxBase* parent) const { return parent == parent_; }

// Answers 1 or 0, not the matching bit. With a mask of NxKindDatabase | NxKindDictionary, a
// dictionary gives 1 and a workspace 0; a null base gives 0 for every mask. The order of the tests
// matters: a base that answers yes to both IsMasterDict and IsDictionary counts as a master
// dictionary only.
int CheckKind(const NxBase* base, int mask) {
  if (base == nullptr) return 0;
  int kind;
  if (base->IsWorkspace()) {
    kind = NxKindWorkspace;
  } else if (base->IsMasterDict()) {
    kind = NxKindMasterDict;
  } else if (base->IsDictionary()) {
    kind = NxKindDictionary;
  } else {
    kind = NxKindDatabase;
  }
  return (kind & mask) != 0;
}

int _NxBaseMapServerToPhysical(const std::string& server, NxCommMode& mode, std::string& type,
                               std::string& host, std::string& mapped, std::string& rest,
                               std::string& service, std::string& full) {
  type.clear();
  service.clear();
  // The comparison is exact, so "local" in small letters is taken as a server name. An empty name
  // and "LOCAL" give the same results: host and full empty, mapped and rest "LOCAL".
  if (server.empty() || server == kLocal) {
    mode = NxCM_LOCAL;
    host.clear();
    mapped = kLocal;
    rest = kLocal;
    full.clear();
  } else {
    // The name is not split: for "alpha", host, mapped, rest and full all become "alpha", while
    // type and service stay empty.
    mode = NxCM_CLIENT;
    host = server;
    mapped = server;
    rest = server;
    full = server;
  }
  return 0;
}

// The physical name is the logical name unchanged; mode and the last two arguments have no
// influence.
int _NxBaseMapLogicalToPhysical(const std::string& name, std::string& physical,
                                std::string& service, NxCommMode, int, const std::string&) {
  physical = name;
  service.clear();
  return 0;
}

NxIdServerSessionInterface::~NxIdServerSessionInterface() = default;

NxExcMgr::~NxExcMgr() = default;

NxBaseImpl::NxBaseImpl(NxBase* base) : NxExcMgr(base) {}

NxBaseImpl::~NxBaseImpl() {
  DeleteReConnectContext();
  ClearEncryptionDesc();
  ClearRecodingDesc();
  if (idServerSession != nullptr) {
    idServerSession->CallDestructor(nullptr);  // made by its own module
    idServerSession = nullptr;
  }
  delete baseParams;
  baseParams = nullptr;
  // Only forgotten here, not deleted, unlike the members around it.
  item = nullptr;
  delete memberConversionMap;
  memberConversionMap = nullptr;
  delete derivedLists;
  derivedLists = nullptr;
}

// Takes ownership of params. The set held before is deleted first, so params must be a different
// one, or null to hold none.
void NxBaseImpl::SetBaseParams(NxParameterSet* params) {
  delete baseParams;
  baseParams = params;
}

// The recoding descriptor takes precedence over the encryption descriptor. SetRecoding and
// ClearRecoding choose the same way, and the three must stay in step; a flag set on the encryption
// descriptor is not seen while a recoding descriptor exists.
unsigned short NxBaseImpl::IsRecoding() const {
  const NxEncryptionDesc* desc = recodingDesc != nullptr ? recodingDesc : encryptionDesc;
  return desc != nullptr && (desc->flags & NxENCDESC_RECODING) != 0;
}

int NxBaseImpl::SetRecoding() {
  NxEncryptionDesc* desc = recodingDesc != nullptr ? recodingDesc : encryptionDesc;
  // The flag lives in a descriptor, so without one there is nowhere to record it.
  if (desc == nullptr) return ERR_NX_ENCRYPTION_DESC_IS_NOT_SET;
  desc->flags |= NxENCDESC_RECODING;
  return 0;
}

void NxBaseImpl::ClearRecoding() {
  NxEncryptionDesc* desc = recodingDesc != nullptr ? recodingDesc : encryptionDesc;
  // The complement is computed as an int and cast back to u16; the other flags keep their values.
  if (desc != nullptr) desc->flags &= static_cast<u16>(~NxENCDESC_RECODING);
}

// Resetting the pointer lets this run again harmlessly, as the destructor does, and makes
// IsRecoding fall back to the encryption descriptor.
void NxBaseImpl::ClearRecodingDesc() {
  delete recodingDesc;
  recodingDesc = nullptr;
}

void NxBaseImpl::ClearEncryptionDesc() {
  delete encryptionDesc;
  encryptionDesc = nullptr;
}

void NxBaseImpl::DeleteReConnectContext() {
  // Cleared before the delete: the context's destructor also clears it,
  // but only for a context it knows to be kept here.
  NxBaseReConnectContext* context = reConnectContext;
  reConnectContext = nullptr;
  delete context;
}

// x counts only in the call that makes the map; later calls get the existing map whatever they
// pass.
NxMemberConversionMap* NxBaseImpl::GetMemberConversionMap(unsigned short x) {
  return MadeOnce(memberConversionMap,
                  [x] { return new (std::nothrow) NxMemberConversionMap(x, 0); });
}

// The table is made on first use. A class's list is built by the call for which Find reports it
// new; later calls return it without building again. Null when the table could not be made.
NxDerivedList* NxBaseImpl::GetDerivedList(NxMetaClass* cls) {
  NxDerivedListTable* table =
      MadeOnce(derivedLists, [] { return new (std::nothrow) NxDerivedListTable; });
  if (table == nullptr) return nullptr;
  bool isNew = false;
  NxDerivedList* list = table->Find(cls, isNew);
  // Filled outside the table's section: building it reads the dictionary.
  if (isNew) (void)list->BuildDerivedClassesFrom(cls);  // an unfilled list finds nothing
  return list;
}

// Switches the current transaction for the lifetime of this object and keeps the one it replaced.
// Nested objects must end in reverse order, as scopes do: with A current, switching to B and then
// C goes back to B, then to A.
NxChangeCurrentTransaction::NxChangeCurrentTransaction(NxBase* base, NxTransaction* t)
    : base_(base), previous_(pNIXO ? pNIXO->SetCurrentTransaction(t) : nullptr) {}

NxChangeCurrentTransaction::~NxChangeCurrentTransaction() {
  // The root is tested again because it may have changed since construction. If there was none
  // then, previous_ is null and null becomes the current transaction.
  if (pNIXO != nullptr) (void)pNIXO->SetCurrentTransaction(previous_);
}
