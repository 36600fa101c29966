// Loading a stored description for its handle: by object id, the record
// is read through the dictionary's object manager in the dictionary's
// default transaction and made into a description object by the make
// function of the stored class's own description; by class id, it is
// searched in the dictionary's extent of descriptions sorted by
// description id.
#include "nxcore/schema/dict_reader.h"

#include "inc/nxbase.h"
#include "inc/nxerror.h"
#include "inc/nxmetatype.h"
#include "inc/nxmetatypeallset.h"
#include "inc/nxmetatypehandle.h"
#include "inc/nxobject.h"
#include "inc/nxobjid.h"
#include "inc/nxroot.h"
#include "inc/nxsearch.h"
#include "inc/nxtypmgr.h"
#include "inc/nxtransres.h"
#include "inc/tools/nxmemory.h"
#include "nxcore/inc/nxmgr.h"

int NxReadDescriptionByObjId(NxClassDict* dict, const NxObjId& id, NxMetaType*& out) {
  out = nullptr;
  if (dict == nullptr) return ERR_NX_NO_DICTIONARY;
  NxMgr* manager = dict->GetNxMgr();
  if (manager == nullptr) return ERR_NX_NOT_OPENED;
  // The dictionary's own transaction, whatever the calling thread's is:
  // descriptions belong to the dictionary, not to an application's work.
  NxTransactionResource* resource = dict->CurrentTransactionResource();
  if (resource == nullptr) return ERR_NX_TRANSACTION_NO_RESOURCE;
  NxRef ref;
  ref.oid = id;
  ref.clid = NxMetaType::ClassIdentifier.GetLocalClassId();
  if (ref.oid.IsNull()) return ERR_NX_NO_REFERENCE;
  NxObject* object = nullptr;
  // Descriptions are read without locks or watches: a dictionary changes
  // only inside its own modification, under its writer lock.
  const int rc = manager->Get(&object, ref, dict, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC, nullptr,
                              resource, 0);
  if (rc < 0) return rc;
  auto* desc = dynamic_cast<NxMetaType*>(object);
  if (desc == nullptr) {
    if (object != nullptr) (void)object->Forget(NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);  // not ours
    return ERR_NX_NO_CLASSDESC;
  }
  out = desc;
  return rc;
}

int NxReadDescriptionByClassId(NxClassDict* dict, const NxClassId& id, NxMetaType*& out) {
  out = nullptr;
  if (dict == nullptr) return ERR_NX_NO_DICTIONARY;
  NxMetaTypeAllSet* all = nullptr;
  int rc = dict->GetAllCD_Id(all);
  if (rc < 0) return rc;
  NxClassId key = id;
  NxSrchSpec part;
  part.typeId = static_cast<i8>(NxCLID_T);
  part.value = &key;
  NxObject* object = nullptr;
  // The search loads the description found; its link is the caller's.
  rc = all->baseSearch(&object, &part, NxCMP_EQ, 1, nullptr, nullptr);
  if (rc < 0) return rc == ERR_NXC_DISCONNECT ? rc : ERR_NX_NO_CLASSDESC;
  auto* desc = dynamic_cast<NxMetaType*>(object);
  if (desc == nullptr) {
    if (object != nullptr) (void)object->Forget(NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);  // not ours
    return ERR_NX_NO_CLASSDESC;
  }
  out = desc;
  return 0;
}

int NxClassDict::GetAllCD_Id(NxMetaTypeAllSet*& set) {
  // Callers may hold the dictionary's reader lock (a handle loading its
  // description): the extent is made outside any lock and published once;
  // a thread that lost the race drops its own.
  set = __atomic_load_n(&allById_, __ATOMIC_ACQUIRE);
  if (set != nullptr) return 0;
  auto* made = new (std::nothrow) NxMetaTypeAllSet(this);
  if (made == nullptr) {
    NxCallMemoryHandler(sizeof(NxMetaTypeAllSet));
    return ERR_NX_MEMORY;
  }
  // The extent belongs to the dictionary's own transaction, not to the
  // calling thread's.
  NxTransaction* saved = pNIXO != nullptr ? pNIXO->SetCurrentTransaction(nullptr) : nullptr;
  const int rc = made->SortByIndex(NxString("MetaTypeDescidIdx"), NxSORT_FORWARD);
  int counted = 0;
  const u32 total = rc >= 0 ? made->GetNum(&counted) : 0;
  if (pNIXO != nullptr) (void)pNIXO->SetCurrentTransaction(saved);
  SetNumTotalClasses(rc >= 0 && counted >= 0 && total != static_cast<u32>(-1) ? total : 0);
  if (rc < 0) {
    delete made;
    return rc;
  }
  NxMetaTypeAllSet* expected = nullptr;
  if (!__atomic_compare_exchange_n(&allById_, &expected, made, false, __ATOMIC_ACQ_REL,
                                   __ATOMIC_ACQUIRE)) {
    delete made;
    set = expected;
    return 0;
  }
  set = made;
  return rc;
}

NxMetaTypeAllSet* NxClassDict::GetAllCD_Name() { return allByName_; }

void NxClassDict::DeleteDescExtents() {
  delete allById_;
  delete allByName_;
  allById_ = nullptr;
  allByName_ = nullptr;
}

void NxInstallDictionaryReaders() {
  NxDescriptionReaders ours;
  ours.byClassId = &NxReadDescriptionByClassId;
  ours.byObjId = &NxReadDescriptionByObjId;
  const NxDescriptionReaders before = NxSetDescriptionReaders(ours);
  // Readers a test put in place stay.
  if (before.byObjId != nullptr || before.byClassId != nullptr) (void)NxSetDescriptionReaders(before);
}

void NxRemoveDictionaryReaders() {
  const NxDescriptionReaders before = NxSetDescriptionReaders(NxDescriptionReaders());
  if (before.byObjId != &NxReadDescriptionByObjId || before.byClassId != &NxReadDescriptionByClassId) {
    (void)NxSetDescriptionReaders(before);
  }
}
