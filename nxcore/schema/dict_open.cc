// Opening, creating and closing a class dictionary: the dictionary's base,
// its default transaction, the two description tables, the application's
// factory tables and the link of what it holds.
#include <new>
#include <string>

#include "inc/internal/nxtxnmgr.h"
#include "inc/nxassoc.h"
#include "inc/nxbase.h"
#include "inc/nxbaseimpl.h"
#include "inc/nxconfig.h"
#include "inc/nxdictversinfo.h"
#include "inc/nxerror.h"
#include "inc/nxfactorytab.h"
#include "inc/nxidserver.h"
#include "inc/nxindexmp.h"
#include "inc/nxbucket.h"
#include "inc/nxmetatype.h"
#include "inc/nxmetatypehandle.h"
#include "inc/nxmetatypefactory.h"
#include "inc/nxparamset.h"
#include "inc/nxreconnect.h"
#include "inc/nxroot.h"
#include "inc/nxtransaction.h"
#include "inc/nxtransres.h"
#include "nxcore/dbapi/base_files.h"
#include "nxcore/inc/nxadmin.h"
#include "nxcore/inc/nxcheckers.h"
#include "nxcore/inc/nxlocaladmin.h"
#include "nxcore/inc/nxmgr.h"
#include "nxcore/schema/dict_run_helpers.h"
#include "nxcore/storage/db_config.h"
#include "nxcore/schema/meta_classes.h"

namespace {

// The administration's part of linking a dictionary (nothing more in
// process).
int AdminLinkDictionary(NxAdmin* admin) {
  auto* local = dynamic_cast<NxLocalAdmin*>(admin);
  return local != nullptr ? local->LinkDictionary() : 0;
}

bool SameStamp(const NxDateTime& a, const NxDateTime& b) {
  return a.Compare(b, NxCMP_IGNOREWILDCARDS) == 0;
}

// "disableRecovery" of the dictionary's section, else the global one.
u16 RecoveryDisabled(const NxString& name) {
  u16 value = 0;
  const char* text = name.StrGet();
  (void)nx_storage::ReadDatabaseKey(text != nullptr ? text : "", "disableRecovery",
                                    nx_storage::KeyScope::kDatabaseThenGlobal, value);  // absent: 0
  return value;
}

}  // namespace

// ---------------------------------------------------------------------------
// Open.

int NxClassDict::StartDefaultTransaction(NxBaseReConnectContext* context) {
  auto* transaction = new (std::nothrow) NxTransaction();
  if (transaction == nullptr) return ERR_NX_MEMORY;
  delete SetDefaultTransaction(transaction);
  const int rc = context != nullptr ? context->RegisterUserTransactionResources()
                                    : transaction->RegisterResource(this, nullptr, nullptr);
  if (rc != 0) return rc;
  // The resource of the new default transaction keeps the records of the
  // descriptions it writes and reads.
  if (nxMgr_ != nullptr) nxMgr_->InitTxRes(CurrentTransactionResource());
  return 0;
}

int NxClassDict::Open(const NxString& name, unsigned short mode, NxMasterDict* master,
                      unsigned short useFactory) {
  MTXChecker guard("NxClassDict::Open", NxMTX_EXCLUSIVE, this);
  return _Open(name, mode, master, useFactory, nullptr, nullptr);
}

int NxClassDict::_Open(const NxString& name, u16 mode, NxClassDict* parent, u16 useFactory,
                       NxBaseReConnectContext* context, const NxParameterSet* params) {
  if (pNIXO == nullptr) return ERR_NX_NOT_INITIALIZED;
  // 1.-2.
  if (commMode_ == NxCM_SERVER && useFactory == 0 &&
      pNIXO->FindSchemaWithLoadedFactory(name.StrGet() != nullptr ? name.StrGet() : "") != 0) {
    useFactory = 1;
  }
  if (mode == NxOPEN_RW) mode = NxOPEN_EXCLUSIVE;

  // 3.-4.
  int rc = 0;
  if (parent != nullptr) {
    NxMasterDict* master = parent->cast2NxMasterDict();
    if (master == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
    parentDict_ = master;
    NxParameterSet withMaster = params != nullptr ? *params : NxParameterSet();
    (void)withMaster.Append("MasterId", std::to_string(master->GetDBid()), 1);  // never refused
    rc = baseOpen(name, mode, 0, this, &withMaster);
  } else {
    rc = baseOpen(name, mode, 0, this, params);
  }
  usesFactory_ = useFactory;
  if (rc < 0) return rc;
  const bool serverAsksLogin = rc == WRN_NX_LOGIN_REQUIRED;
  // Another warning of the open (a replay of the recovery file) is the
  // answer unless a later step has one of its own.
  const int opened = serverAsksLogin ? 0 : rc;

  // 5. A new default transaction, with this base or the saved resources.
  rc = StartDefaultTransaction(context);
  if (rc != 0) return rc;

  // 6. The tables and the factories.
  if (IsMasterDict() == 0) {
    if (context == nullptr) {
      rc = OpenDescs(nullptr, 0);
      if (rc != 0) return rc;
    }
    InternalSetAssocName();
    const NxFactoryTab* tab = nullptr;
    if (usesFactory_ != 0) {
      rc = FindAndCheckAssoc(tab);
      if (rc < 0) return rc;
    }
    rc = OpenApplicationClasses(nullptr, const_cast<NxFactoryTab*>(tab), 0);
    if (rc != 0) return rc;
  }

  // 7.-9. The login.
  if (!serverAsksLogin) {
    rc = AuthorizationEnabled();
    if (rc < 0) return rc;
    if (rc == 0) return opened;
    if (commMode_ == NxCM_SERVER) return WRN_NX_LOGIN_REQUIRED;
  }
  rc = LoginLoop();
  return rc != 0 ? rc : opened;
}

// ---------------------------------------------------------------------------
// Create.

int NxClassDict::Create(const NxString& name, u16, u16 useFactory, const NxParameterSet* params) {
  MTXChecker guard("NxClassDict::Create", NxMTX_EXCLUSIVE, this);
  // Only files that this creation makes are deleted again when it fails.
  const bool madeFiles = commMode_ != NxCM_CLIENT && HasNoDataFile(name, 1);
  int rc = baseOpen(name, NxOPEN_EXCLUSIVE, NxOM_CREATE, this, params);
  if (rc != 0) {
    nxdbapi::DeleteFailedCreation(*this, name, 1, rc, madeFiles);
    return rc;
  }

  rc = StartDefaultTransaction(nullptr);
  if (rc >= 0) rc = OpenDescs(nullptr, 1);
  const NxFactoryTab* tab = nullptr;
  if (rc >= 0) {
    InternalSetAssocName();
    usesFactory_ = useFactory;
    if (usesFactory_ != 0) rc = FindAndCheckAssoc(tab);
  }
  if (rc >= 0) rc = OpenApplicationClasses(nullptr, const_cast<NxFactoryTab*>(tab), 1);
  if (rc >= 0 && commMode_ != NxCM_CLIENT) {
    rc = appTable_->Store(NxFLAT, 1);
    if (rc >= 0) rc = appTable_->StoreStub(this);
    // The recovery file covers the data file and the index file that the
    // descriptions made, so that a modification's end is replayed whole.
    if (rc >= 0 && RecoveryDisabled(logicalName_) == 0) rc = EnableRecovery();
  }
  if (rc < 0) {
    (void)_Close(0);  // nothing half-made stays open; the first error stands
    nxdbapi::DeleteFailedCreation(*this, name, 1, rc, madeFiles);
  }
  return rc;
}

// ---------------------------------------------------------------------------
// Close.

int NxClassDict::Close() { return _Close(0); }

int NxClassDict::_Close(u16 keep) {
  MTXChecker guard("NxClassDict::_Close", NxMTX_EXCLUSIVE, this);
  if (state_ != NxOPENED) return ERR_NX_NOT_OPENED;
  (void)DeleteAliasAllSets();  // always 0
  DeleteDescExtents();
  if (keep != 0) return baseClose(keep);

  // A modification left open is rolled back with the resources.
  for (int i = GetNumTransactionResources() - 1; i >= 0; --i) {
    NxTransactionResource* resource = nullptr;
    if (GetTransactionResource(resource, i) != 0 || resource == nullptr) continue;
    while (resource->GetLevel() > 0) {
      if (resource->Abort() < 0) break;
    }
  }
  if (NxBaseImpl* impl = GetBaseImpl()) {
    if (impl->idServerSession != nullptr) {
      (void)impl->idServerSession->AbortModify();  // the close's result stands
      impl->idServerSession->CallDestructor(nullptr);
      impl->idServerSession = nullptr;
    }
  }
  ClearDictFlags(kModifying);
  const int descs = CloseDescs();
  totalClasses_ = 0;
  loadedClasses_.store(0, std::memory_order_relaxed);
  const int closed = baseClose(0);
  if (descs == 0 || (descs > 0 && closed < 0)) return closed;
  return descs;
}

// ---------------------------------------------------------------------------
// The tables.

int NxClassDict::OpenDescs(NxFactoryTab*, u16 create) {
  int rc = systemTable_->OpenDictionaryHandles(this);
  if (rc != 0) return rc;
  int createIndexes = create;
  if ((runningMode_ & NxRM_CONVERT) != 0 && GetCfgCreateAllIndexes(logicalName_) != 0) {
    createIndexes = 1;
  }
  // A plain open of an existing local dictionary builds each system class
  // on its first use; creation, conversion, the tools' running modes,
  // served, client and sub-dictionaries build them all at once.
  const bool deferred = create == 0 && createIndexes == 0 && commMode_ == NxCM_LOCAL &&
                        parentDict_ == nullptr &&
                        (runningMode_ & static_cast<u16>(~NxRM_DICT_LINKING)) == 0;
  {
    NxDictLinkingMode linking(this);
    rc = deferred ? systemTable_->DeferDictionaryClasses(this)
                  : systemTable_->OpenDictionaryClasses(this, createIndexes);
  }
  if (rc >= 0 && create != 0 && commMode_ != NxCM_CLIENT) rc = RegisterToolClasses();
  if (rc < 0) (void)CloseDescs();  // always 0
  return rc;
}

int NxClassDict::CloseDescs() {
  appTable_->CloseAll();
  systemTable_->CloseAll();
  ClearDictFlags(kApplicationClassesOpen);
  if (nxMgr_ != nullptr) (void)nxMgr_->GoodBye(this);  // only forgets what it holds
  return 0;
}

int NxClassDict::OpenApplicationClasses(NxBase*, NxFactoryTab* tab, u16 loadAll) {
  if ((GetDictFlags() & kApplicationClassesOpen) != 0) return 0;
  factoryTab_ = tab;
  u16 deferred = 0;
  if (loadAll == 0) {
    deferred = (runningMode_ & NxRM_REPAIR) != 0 ? 1 : NxDictSchemaKey(this, "deferredOpen", 1);
  }
  if (deferred != 0) {
    int rc = 0;
    if (appTable_->NumGet() == 0) rc = appTable_->LoadStub(this);
    if (rc == 0) {
      appTable_->SynchronizeNames();
      SetDictFlags(kApplicationClassesOpen);
      return 0;
    }
  }
  const int rc = OldLoadApplicationClasses();
  if (rc == 0) appTable_->SynchronizeNames();
  SetDictFlags(kApplicationClassesOpen);
  return rc;
}

int NxClassDict::UpdateApplicationClasses(NxBase* base, NxFactoryTab* tab) {
  if (tab == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  MTXChecker guard("NxClassDict::UpdateApplicationClasses", NxMTX_EXCLUSIVE, this);
  factoryTab_ = tab;
  int rc = OldLoadApplicationClasses();
  if (rc < 0 || base == nullptr) return rc;
  auto* admin = dynamic_cast<NxLocalAdmin*>(base->GetAdmin());
  NxMgr* objects = base->GetNxMgr();
  if (admin == nullptr || objects == nullptr) return ERR_NX_NOT_OPENED;
  // The buckets follow the reloaded classes; a class kept without extent
  // (persistent-class flag 0x4) only when it has indexes.
  for (short i = 0;; ++i) {
    NxMetaPersClass* cls = nullptr;
    rc = Get(&cls, NxSTART, i);
    if (rc == ERR_NX_RANGE) break;
    if (rc < 0) return rc;
    if (cls == nullptr) return ERR_NX_NO_CLASSDESC;
    if ((cls->GetPersClassFlags() & 0x0004) != 0 && cls->GetNumIdxDescs() == 0) continue;
    rc = admin->UpdateBucket(cls);
    if (rc < 0) return rc;
  }
  // Then every index of those buckets opens.
  for (short i = 0;; ++i) {
    NxMetaPersClass* cls = nullptr;
    rc = Get(&cls, NxSTART, i);
    if (rc == ERR_NX_RANGE) return 0;
    if (rc < 0) return rc;
    if (cls == nullptr) return ERR_NX_NO_CLASSDESC;
    NxBucket* bucket = nullptr;
    if (objects->GetBucket(cls->GetDescId(), bucket, 0) < 0 || bucket == nullptr) continue;  // none to open
    for (int position = 0;; ++position) {
      NxIndexMP* path = nullptr;
      rc = NxBucket::GetIdxParm(cls, path, position, NxSTART);
      if (rc == ERR_NX_RANGE) break;
      if (rc < 0) return rc;
      if (path == nullptr) continue;
      rc = path->OpenIndex(base, nullptr);
      if (rc < 0) return rc;
    }
  }
}

int NxClassDict::OldLoadApplicationClasses() {
  NxDictLinkingMode linking(this);
  if (appTable_->NumGet() != 0) return appTable_->Setup(factoryTab_);
  // Until the dictionary's extent of descriptions can be walked, the stub
  // names every stored description; each is loaded through its handle.
  int rc = appTable_->LoadStub(this);
  if (rc == ERR_NX_INTERNAL_ERROR) return appTable_->Setup(factoryTab_);  // nothing stored yet
  if (rc < 0) return rc;
  for (u32 i = 0;; ++i) {
    NxMetaClEntry* entry = nullptr;
    if (appTable_->Get(entry, i, nullptr) != 0 || entry == nullptr) break;
    for (NxMetaTypeHandle* h = entry->newest; h != nullptr; h = h->GetOlderVersion()) {
      int error = 0;
      if (h->GetClassPtr(error, 1) == nullptr) return error < 0 ? error : ERR_NX_NO_CLASSDESC;
    }
  }
  rc = appTable_->Setup(factoryTab_);
  if (rc == 0) rc = appTable_->Link();
  if (rc == 0) rc = appTable_->Prepare();
  return rc;
}

int NxClassDict::MakeTypeDescs(NxMetaTypeFactory** factories) {
  if (factories == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  MTXChecker guard("NxClassDict::MakeTypeDescs", NxMTX_EXCLUSIVE, this);
  // The factory table first: a dictionary without one gets no
  // descriptions that it could not lay out.
  const NxFactoryTab* tab = nullptr;
  int rc = FindAndCheckAssoc(tab);
  if (rc < 0) return rc;
  for (NxMetaTypeFactory** f = factories; *f != nullptr; ++f) {
    NxMetaType* desc = (*f)->NewType(this);
    if (desc == nullptr) continue;  // a factory that makes nothing
    rc = appTable_->Append(desc, nullptr, 0, 0);
    if (rc < 0) return rc;
  }
  NxDictLinkingMode linking(this);
  rc = appTable_->Setup(tab);
  if (rc == 0) rc = appTable_->Link();
  if (rc == 0) rc = appTable_->Prepare();
  return rc;
}

// ---------------------------------------------------------------------------
// Link.

int NxClassDict::Link() {
  int rc = appTable_->PurgeDeleted(NxDEEP);
  if (rc < 0) return rc;
  {
    NxDictLinkingMode linking(this);
    rc = appTable_->Link();
    if (rc == 0) rc = appTable_->Prepare();
  }
  if (rc != 0) return rc;
  NxTransactionResource* resource = CurrentTransactionResource();
  if (resource == nullptr || resource->GetLevel() > 0 || (openMode_ & NxOPEN_WRITER_MASK) == 0) {
    return 0;
  }
  // Outside a modification: store what linking changed, with the numbers
  // the revision log of the dictionary's own branch asks for, in one
  // storage transaction.
  TransactionManager* storage = resource->InternalTransaction();
  if (storage == nullptr || admin_ == nullptr) return ERR_NX_NOT_OPENED;
  rc = storage->Begin(resource, 0, 1);
  if (rc < 0) return rc;
  rc = appTable_->Store(NxDEEP, 1);
  if (rc >= 0) rc = appTable_->StoreStub(this);
  if (rc >= 0) rc = StoreBranchZeroVersions();
  if (rc == 0) {
    rc = storage->Commit(resource, 0, 1);
    if (rc >= 0) rc = AdminLinkDictionary(admin_);
    return rc;
  }
  (void)storage->Abort(resource, 0, 1);  // the first error stands
  return rc;
}

int NxClassDict::LinkDictionary() {
  NxLockSpec* noLock = nullptr;
  NxWatchSpec* noWatch = nullptr;
  if (appTable_->NumGet() != 0) {
    for (u32 i = 0;; ++i) {
      NxMetaTypeHandle* h = nullptr;
      if (Get(h, i, 0) != 0) break;
      for (; h != nullptr; h = h->GetOlderVersion()) {
        NxMetaType* desc = h->GetLoaded();
        NxMetaClass* cls = desc != nullptr ? desc->cast2NxMetaClass() : nullptr;
        if (cls == nullptr) continue;
        int rc = cls->Refresh(noLock, noWatch);
        if (rc >= 0) rc = cls->Activate();
        if (rc < 0) return rc;
      }
    }
  }
  // Descriptions stored by other handles since: the stub names them.
  int rc = appTable_->UpdateStub();
  if (rc < 0) return rc;
  NxDictLinkingMode linking(this);
  rc = appTable_->Link();
  if (rc == 0) rc = appTable_->Prepare();
  return rc;
}

// ---------------------------------------------------------------------------
// Factory association.

namespace {

// The factory tables registered under the name, copied in list order into
// copy (ended by an entry without class identifier): 1 with a table (an
// empty copy for the kernel's own), 0 without; errors in result.
int NxAssocFindName(NxAssoc* first, const NxString& name, NxClassDict* dict,
                    std::vector<NxFactoryTab>& copy, int* result) {
  copy.clear();
  *result = 0;
  if (first == nullptr) return 1;  // the built-in table
  if (name.StrGet() == nullptr || name.StrGet()[0] == '\0') {
    *result = ERR_NX_ILLEGAL_PARAMETER;
    return 0;
  }
  NxDictVersInfo info;
  NxAdmin* admin = dict->GetAdmin();
  if (admin != nullptr) (void)admin->GetDictVersInfo(info);  // none: the empty record
  for (NxAssoc* a = first; a != nullptr; a = a->GetNext()) {
    if (a->GetName() == nullptr || !(*a->GetName() == name)) continue;
    if (!SameStamp(a->GetTime1(), info.creationTime)) {
      *result = ERR_NX_FACTORYTAB_MISMATCH;
      copy.clear();
      return 0;
    }
    if (!SameStamp(a->GetTime2(), info.modificationTime) && admin != nullptr) {
      NxDictVersInfo factory;
      factory.creationTime = a->GetTime1();
      factory.modificationTime = a->GetTime2();
      factory.revision = factory.layoutVersion = factory.indexVersion = 0xFFFF;
      const int rc = admin->ExamineRevLog(factory, 1);
      if (rc != 0 && rc != ERR_NX_DATABASE_MISMATCH) {
        *result = rc == ERR_NX_DICTIONARY_NEWER_THAN_FACTORY ? rc : ERR_NX_FACTORY_BRANCH_MISMATCH;
        copy.clear();
        return 0;
      }
    }
    // The application's table is read, never written: its entries are
    // copied in list order behind those of earlier matches.
    for (const NxFactoryTab* entry : NxFactoryEntries(a->GetFactoryTab())) {
      copy.push_back(*entry);
      copy.back().next = nullptr;
    }
  }
  if (copy.empty()) return 0;
  NxFactoryTab end{};
  end.classIdentifier = nullptr;
  copy.push_back(end);
  return 1;
}

}  // namespace

int NxClassDict::FindAndCheckAssoc(const NxFactoryTab*& tab) {
  tab = nullptr;
  NxAssoc* first = nullptr;
  if (commMode_ == NxCM_SERVER) {
    const char* name = logicalName_.StrGet();
    if (pNIXO == nullptr || pNIXO->FindSchemaWithLoadedFactory(name != nullptr ? name : "") == 0) {
      return ERR_NX_DICTIONARY_USE_FACTORY_MISMATCH;
    }
    first = NxAssoc::GetFirstAssoc();
  } else {
    first = pNIXO != nullptr ? pNIXO->GetAssoc() : nullptr;
  }
  if (first == nullptr) return ERR_NX_DICTIONARY_USE_FACTORY_MISMATCH;
  std::vector<NxFactoryTab> copy;
  int result = 0;
  const NxString name = assocName_ != nullptr ? *assocName_ : NxString();
  const int found = NxAssocFindName(first, name, this, copy, &result);
  if (result < 0) return result;
  if (found == 0) return ERR_NX_FACTORY_NOT_FOUND;
  if (copy.empty()) {
    tab = DefaultFactoryTab();
    return 0;
  }
  factoryCopy_ = std::move(copy);
  tab = factoryCopy_.data();
  return 0;
}
