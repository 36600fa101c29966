// Loading a stored description for its handle: the record is read through
// the dictionary's object manager in the dictionary's default transaction
// and made into a description object by the make function of the stored
// class's own description.
#include "nxcore/schema/dict_reader.h"

#include "inc/nxbase.h"
#include "inc/nxerror.h"
#include "inc/nxmetatype.h"
#include "inc/nxmetatypehandle.h"
#include "inc/nxobject.h"
#include "inc/nxobjid.h"
#include "inc/nxtransres.h"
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

void NxInstallDictionaryReaders() {
  NxDescriptionReaders ours;
  ours.byObjId = &NxReadDescriptionByObjId;
  const NxDescriptionReaders before = NxSetDescriptionReaders(ours);
  // Readers a test put in place stay.
  if (before.byObjId != nullptr || before.byClassId != nullptr) (void)NxSetDescriptionReaders(before);
}

void NxRemoveDictionaryReaders() {
  const NxDescriptionReaders before = NxSetDescriptionReaders(NxDescriptionReaders());
  if (before.byObjId != &NxReadDescriptionByObjId) (void)NxSetDescriptionReaders(before);
}
