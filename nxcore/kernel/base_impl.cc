// The base implementation record: the private state of a database handle
// and its lazily made tables.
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

// The object in `field`, made by `make` when there is none yet and published
// with a compare-and-exchange: of concurrent first calls one object wins and
// the others delete theirs. Null when none could be made.
template <class T, class Make>
T* MadeOnce(T*& field, Make make) {
  T* present = __atomic_load_n(&field, __ATOMIC_ACQUIRE);
  if (present != nullptr) return present;
  T* made = make();
  if (made == nullptr) return nullptr;
  if (__atomic_compare_exchange_n(&field, &present, made, false, __ATOMIC_ACQ_REL,
                                  __ATOMIC_ACQUIRE)) {
    return made;
  }
  delete made;  // another thread installed one first
  return present;
}

}  // namespace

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
  item = nullptr;
  delete memberConversionMap;
  memberConversionMap = nullptr;
  delete derivedLists;
  derivedLists = nullptr;
}

void NxBaseImpl::SetBaseParams(NxParameterSet* params) {
  delete baseParams;
  baseParams = params;
}

unsigned short NxBaseImpl::IsRecoding() const {
  const NxEncryptionDesc* desc = recodingDesc != nullptr ? recodingDesc : encryptionDesc;
  return desc != nullptr && (desc->flags & NxENCDESC_RECODING) != 0;
}

int NxBaseImpl::SetRecoding() {
  NxEncryptionDesc* desc = recodingDesc != nullptr ? recodingDesc : encryptionDesc;
  if (desc == nullptr) return ERR_NX_ENCRYPTION_DESC_IS_NOT_SET;
  desc->flags |= NxENCDESC_RECODING;
  return 0;
}

void NxBaseImpl::ClearRecoding() {
  NxEncryptionDesc* desc = recodingDesc != nullptr ? recodingDesc : encryptionDesc;
  if (desc != nullptr) desc->flags &= static_cast<u16>(~NxENCDESC_RECODING);
}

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

NxMemberConversionMap* NxBaseImpl::GetMemberConversionMap(unsigned short x) {
  // A dictionary's map serves every base that uses the dictionary.
  const int shared = base_ != nullptr && base_->IsDictionary() != 0 ? 1 : 0;
  return MadeOnce(memberConversionMap,
                  [x, shared] { return new (std::nothrow) NxMemberConversionMap(x, shared); });
}

void NxBaseImpl::ClearMemberConversionMap() {
  NxMemberConversionMap* map = __atomic_load_n(&memberConversionMap, __ATOMIC_ACQUIRE);
  if (map != nullptr) map->Clear();
}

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

NxChangeCurrentTransaction::NxChangeCurrentTransaction(NxBase* base, NxTransaction* t)
    : base_(base), previous_(pNIXO ? pNIXO->SetCurrentTransaction(t) : nullptr) {}

NxChangeCurrentTransaction::~NxChangeCurrentTransaction() {
  if (pNIXO != nullptr) (void)pNIXO->SetCurrentTransaction(previous_);
}
