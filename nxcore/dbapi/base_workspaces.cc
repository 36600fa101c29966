// Clones and workspaces of a database: a new database of the same
// dictionary, and a clone recorded as a persistent workspace.
#include <cstring>
#include <memory>
#include <vector>

#include "inc/nxbase.h"
#include "inc/nxbasedirectory.h"
#include "inc/nxerror.h"
#include "inc/nxfootprint.h"
#include "inc/nxuser.h"
#include "nxcore/inc/nxmgr.h"
#include "inc/nxexcept.h"
#include "inc/nxlock.h"
#include "inc/nxperprop.h"
#include "inc/nxroot.h"
#include "nxcore/inc/nxadmin.h"
#include "nxcore/inc/nxcheckers.h"

// The base makers of the database handle (base_handle.cc).
extern NxBaseMaker g_baseMaker;

namespace {

const char kLocal[] = "LOCAL";

// Deletes a half-made clone again through a base of its own.
void DeleteClone(const NxString& server, const NxString& name) {
  std::unique_ptr<NxBase> eraser(g_baseMaker.makeBase());
  if (eraser == nullptr) return;
  if (eraser->Connect(server) < 0) return;
  (void)eraser->Delete(name);  // the clone's own error is the one reported
  (void)eraser->Disconnect();
}

// Clears the thread's current transaction for a scope in transaction-object
// mode and puts it back afterwards.
class NoCurrentTransactionByObject {
 public:
  NoCurrentTransactionByObject()
      : active_(pNIXO != nullptr && pNIXO->transactionBehavior == NxTransactionByObject),
        previous_(active_ ? pNIXO->SetCurrentTransaction(nullptr) : nullptr) {}
  ~NoCurrentTransactionByObject() {
    if (active_ && previous_ != nullptr && pNIXO != nullptr) {
      (void)pNIXO->SetCurrentTransaction(previous_);
    }
  }
  NoCurrentTransactionByObject(const NoCurrentTransactionByObject&) = delete;
  NoCurrentTransactionByObject& operator=(const NoCurrentTransactionByObject&) = delete;

 private:
  bool active_;
  NxTransaction* previous_;
};

// Copies every user of `from` into the clone under its own id; the
// footprints make each user, and each group a user reaches, one copy.
int CopyUsers(NxBase* from, NxBase* clone) {
  constexpr u16 kCloneCopy = 577;  // own ids, no database part
  NxFootPrintList prints;
  NxUserAllSet users(from);
  for (NxSeekMode mode = NxSTART;; mode = NxCURRENT) {
    NxObject* user = nullptr;
    int rc = users.baseGet(&user, mode == NxSTART ? 0 : 1, mode, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
    if (rc == ERR_NX_RANGE || rc == ERR_NX_NO_INDEX) return 0;  // no users, or none left
    if (rc < 0) return rc;
    NxMgr* manager = clone->GetNxMgr();
    rc = manager != nullptr ? manager->Copy(user, NxDEEP, prints, kCloneCopy, nullptr, nullptr)
                            : ERR_NX_INTERNAL_ERROR;
    (void)users.Unget(user);
    if (rc < 0) return rc;
  }
}

}  // namespace

NxObjId NxBase::WorkspaceFirstUserId(const NxObjId& next) {
  NxObjId first = next;
  first.L = 0;
  first.H = static_cast<u16>(((next.H & 0x7F00) + 0x0100) | 0x8000);
  return first;
}

int NxBase::beginClone(const NxString& name, NxCreateLocation where, NxBase*& clone,
                       const NxParameterSet* params) {
  clone = nullptr;
  if (pNIXO == nullptr) return ERR_NX_NOT_INITIALIZED;
  NxClassDict* dict = GetDictionary();
  // Progress of the creation and the copy reaches the application.
  if (except_ != nullptr) (void)except_->EnableFurtherEvents();
  if (dict == nullptr || admin_ == nullptr) return ERR_NX_NOT_OPENED;
  const NxCreateLocation location =
      (where == NxDICT || commMode_ != NxCM_LOCAL) ? NxSAME : NxLOCAL;
  int rc = dict->CreateDatabase(name, location, params);
  if (rc == ERR_NX_DATABASE_EXISTS) return rc;  // someone else's database stays
  NxString server = kLocal;
  if (where == NxSAME) server = server_;
  if (where == NxDICT) server = dict->GetServer();
  if (rc >= 0) {
    rc = pNIXO->GetBase(server, name, 0, clone, NxOPEN_RW, dict);
    if (rc < 0) {
      if (clone != nullptr) (void)pNIXO->UngetBase(clone);
      clone = nullptr;
    }
  }
  int idResult = 0;
  if (clone != nullptr) idResult = CopyDirectoryInto(clone);
  if (clone != nullptr && idResult >= 0) {
    // The clone's own objects get ids past every id of this database.
    NxObjId next;
    idResult = admin_->GetNextSurr(next);
    if (idResult >= 0 && clone->GetAdmin() != nullptr) {
      idResult = clone->GetAdmin()->SetFirstUserSurr(next);
    }
  }
  // The clone holds the same users, so that the same logins work on it
  // (a base without individuals asks for no login and has none to copy).
  if (clone != nullptr && idResult >= 0 && AuthorizationEnabled() > 0) {
    const int copied = CopyUsers(this, clone);
    if (copied < 0) idResult = copied;
  }
  if (rc < 0 || idResult < 0) {
    if (clone != nullptr) (void)pNIXO->UngetBase(clone);
    clone = nullptr;
    DeleteClone(server, name);
    return rc < 0 ? rc : idResult;
  }
  return idResult;
}

int NxBase::CopyDirectoryInto(NxBase* clone) {
  NxBaseDirectory* own = GetBaseDirectory();
  NxBaseDirectory* theirs = clone->GetBaseDirectory();
  if (own == nullptr || theirs == nullptr) return ERR_NX_MEMORY;
  // This database's record first, so that both hold the same entries; the
  // clone's directory then reads what its own record holds.
  int rc = own->SaveToBase(this, NxLK_NONE);
  if (rc >= 0) rc = own->SaveToBase(clone, NxLK_NONE);
  if (rc >= 0) rc = theirs->LoadFromBase(clone, NxLK_NONE);
  return rc;
}

int NxBase::endClone(NxBase*& clone) {
  int rc = 0;
  if (clone != nullptr && pNIXO != nullptr) rc = pNIXO->UngetBase(clone);
  clone = nullptr;
  return rc < 0 ? rc : 0;
}

int NxBase::Clone(const NxString& name, NxCreateLocation where, const NxParameterSet* params) {
  MTXChecker guard("NxBase::Clone", NxMTX_EXCLUSIVE, this);
  NoCurrentTransactionByObject noCurrent;
  NxBase* clone = nullptr;
  const int rc = beginClone(name, where, clone, params);
  if (rc < 0) return rc;
  return endClone(clone);
}

int NxBase::CreateWorkspace(const NxString&, NxCreateLocation, const NxParameterSet*) {
  MTXChecker guard("NxBase::CreateWorkspace", NxMTX_EXCLUSIVE, this);
  if (admin_ == nullptr) return ERR_NX_NOT_OPENED;
  // The workspace list lives in the extent of persistent workspaces.
  return ERR_NX_NOT_IMPL;
}

int NxBase::DiscardWorkspace(const NxString&) {
  MTXChecker guard("NxBase::DiscardWorkspace", NxMTX_EXCLUSIVE, this);
  if (admin_ == nullptr) return ERR_NX_NOT_OPENED;
  return ERR_NX_NOT_IMPL;
}

u16 NxBase::IsCheckedOut(const NxRef& ref) {
  if (admin_ == nullptr) return 0;
  NxRef local = ref;
  local.D = 0;  // the records name the object as this database sees it
  std::vector<NxPersistentProperty*> found;
  int rc = 0;
  {
    NxCheckOutPropertyAllSet extent(this);
    rc = NxFindProperties(extent, local, false, found);
  }
  const bool any = rc >= 0 && !found.empty();
  NxReleaseProperties(found);
  return any ? 1 : 0;
}
