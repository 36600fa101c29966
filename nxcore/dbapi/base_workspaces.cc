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
#include "inc/nxtransaction.h"
#include "inc/nxtransres.h"
#include "nxcore/inc/nxadmin.h"
#include "nxcore/inc/nxcheckers.h"

// The base makers of the database handle (base_handle.cc).
extern NxBaseMaker g_baseMaker;

namespace {

const char kLocal[] = "LOCAL";

// The server a clone made at `where` lives on.
NxString CloneServer(const NxBase* base, NxCreateLocation where) {
  if (where == NxSAME) return base->GetServer();
  if (where == NxDICT && base->GetDictionary() != nullptr) return base->GetDictionary()->GetServer();
  return NxString(kLocal);
}

// Deletes a database through a base of its own (it must not be open).
int DeleteDatabase(const NxString& server, const NxString& name) {
  std::unique_ptr<NxBase> eraser(g_baseMaker.makeBase());
  if (eraser == nullptr) return ERR_NX_MEMORY;
  int rc = eraser->Connect(server);
  if (rc < 0) return rc;
  rc = eraser->Delete(name);
  (void)eraser->Disconnect();
  return rc < 0 ? rc : 0;
}

// Deletes a half-made clone again; the clone's own error is the one
// reported.
void DeleteClone(const NxString& server, const NxString& name) {
  (void)DeleteDatabase(server, name);
}

// The stored workspace records of that name, with a link each.
int FindWorkspaces(NxBase* base, const NxString& name, std::vector<NxPersistentWorkspace*>& found) {
  NxPersistentWorkspaceAllSet extent(base);
  return NxWalkExtent(extent, [&](NxObject* object) {
    auto* record = dynamic_cast<NxPersistentWorkspace*>(object);
    if (record != nullptr && record->workspaceName == name) {
      found.push_back(record);  // the extent's link goes with it
    } else if (object != nullptr) {
      (void)object->Forget();
    }
    return 0;
  });
}

void ReleaseWorkspaces(std::vector<NxPersistentWorkspace*>& found) {
  for (NxPersistentWorkspace* record : found) (void)record->Forget();
  found.clear();
}

// The extent of a base's workspace records locked for one writer while it
// lives; rc is the lock's answer (ERR_NX_CLASS_LOCKED: another holds it).
struct WorkspaceListLock {
  explicit WorkspaceListLock(NxBase* base) : extent(base) {
    const NxLockSpec lock(NxLK_WRITEvWRITE, NxFLAT);
    rc = extent.Lock(&lock, nullptr);
  }
  ~WorkspaceListLock() {
    if (rc < 0) return;
    const NxLockSpec lock(NxLK_WRITEvWRITE, NxFLAT);
    (void)extent.Unlock(&lock, nullptr);
  }
  WorkspaceListLock(const WorkspaceListLock&) = delete;
  WorkspaceListLock& operator=(const WorkspaceListLock&) = delete;
  NxPersistentWorkspaceAllSet extent;
  int rc = 0;
};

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

// In the per-object behaviour, a transaction of its own over both
// databases, current while it lives; outside it, nothing. Its resources
// are deregistered and it is deleted at the end, the thread's transaction
// before it current again.
class TransactionOverBoth {
 public:
  TransactionOverBoth(NxBase* one, NxBase* other) {
    if (pNIXO == nullptr || pNIXO->transactionBehavior != NxTransactionByObject) return;
    transaction_ = new (std::nothrow) NxTransaction();
    if (transaction_ == nullptr) {
      rc = ERR_NX_MEMORY;
      return;
    }
    rc = transaction_->RegisterResource(one, nullptr, nullptr);
    if (rc >= 0) rc = transaction_->RegisterResource(other, nullptr, nullptr);
    previous_ = pNIXO->SetCurrentTransaction(transaction_);
  }
  ~TransactionOverBoth() {
    if (transaction_ == nullptr) return;
    (void)pNIXO->SetCurrentTransaction(previous_);
    const NxTransactionResourceList& resources = transaction_->GetResources();
    while (resources.GetNumTransactions() > 0) {
      NxTransactionResource* resource = nullptr;
      if (resources.GetTransaction(0, resource) != 0 || resource == nullptr ||
          transaction_->DeregisterResource(resource, 1, 0) < 0) {
        break;  // the deletion below takes what is left
      }
    }
    delete transaction_;
  }
  TransactionOverBoth(const TransactionOverBoth&) = delete;
  TransactionOverBoth& operator=(const TransactionOverBoth&) = delete;

  int rc = 0;

 private:
  NxTransaction* transaction_ = nullptr;
  NxTransaction* previous_ = nullptr;
};

// Copies every user of `from` into the clone under its own id; the
// footprints make each user, and each group a user reaches, one copy.
int CopyUsers(NxBase* from, NxBase* clone) {
  constexpr u16 kCloneCopy = 577;  // own ids, no database part
  TransactionOverBoth transaction(from, clone);
  if (transaction.rc < 0) return transaction.rc;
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
  const NxString server = CloneServer(this, where);
  if (rc >= 0) {
    rc = pNIXO->GetBase(server, name, 0, clone, NxOPEN_RW, dict);  // none when it fails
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

int NxBase::CreateWorkspace(const NxString& name, NxCreateLocation where,
                            const NxParameterSet* params) {
  MTXChecker guard("NxBase::CreateWorkspace", NxMTX_EXCLUSIVE, this);
  if (admin_ == nullptr) return ERR_NX_NOT_OPENED;
  // The workspace list stays locked until the new record is in.
  WorkspaceListLock list(this);
  if (list.rc == ERR_NX_CLASS_LOCKED) return ERR_NX_WSLIST_LOCKED;
  std::vector<NxPersistentWorkspace*> same;
  int rc = FindWorkspaces(this, name, same);
  const bool taken = !same.empty();
  ReleaseWorkspaces(same);
  if (rc < 0) return rc;
  if (taken) return ERR_NX_WORKSPACE_NOT_UNIQUE;

  NxBase* clone = nullptr;
  rc = beginClone(name, where, clone, params);
  if (rc < 0) return rc;
  // The workspace's own objects get ids of a range of their own, past
  // every id of this database.
  NxObjId next;
  rc = admin_->GetNextSurr(next);
  NxObjId first = WorkspaceFirstUserId(next);
  if (rc >= 0) rc = clone->GetAdmin() != nullptr ? clone->GetAdmin()->SetFirstUserSurr(first) : ERR_NX_NOT_OPENED;
  // The workspace knows its parent by name and creation time.
  NxDateTime created;
  if (rc >= 0) rc = GetCreationTime(created);
  if (rc >= 0) {
    NxAdmin* cloneAdmin = clone->GetAdmin();
    rc = cloneAdmin != nullptr ? cloneAdmin->SetParentBase(GetLogicalName(), created) : ERR_NX_NOT_OPENED;
  }
  NxDateTime workspaceId;
  if (rc >= 0) rc = clone->GetCreationTime(workspaceId);
  if (rc >= 0) {
    NxString creator;
    short creatorId = 0;
    (void)GetCurrentUser(creator, creatorId);  // nobody logged in: no name
    auto* record = new (std::nothrow)
        NxPersistentWorkspace(workspaceId, name, CloneServer(this, where), creator);
    rc = record != nullptr ? record->Assign(this) : ERR_NX_MEMORY;
    if (rc >= 0) rc = record->Store(NxDEEP);
    if (record != nullptr) (void)record->Forget();
  }
  const NxString server = CloneServer(this, where);
  const int ended = endClone(clone);
  if (rc < 0) {
    DeleteClone(server, name);  // no workspace without its record
    return rc;
  }
  return ended;
}

int NxBase::DiscardWorkspace(const NxString& name) {
  MTXChecker guard("NxBase::DiscardWorkspace", NxMTX_EXCLUSIVE, this);
  if (admin_ == nullptr) return ERR_NX_NOT_OPENED;
  WorkspaceListLock list(this);
  std::vector<NxPersistentWorkspace*> found;
  int rc = FindWorkspaces(this, name, found);
  if (rc >= 0 && found.empty()) rc = ERR_NX_WORKSPACE_NOT_FOUND;
  if (rc >= 0 && found.size() > 1) rc = ERR_NX_WORKSPACE_NOT_UNIQUE;
  if (rc < 0) {
    ReleaseWorkspaces(found);
    return rc;
  }
  NxPersistentWorkspace* record = found[0];
  // Every object checked out into the workspace is released in one go.
  NxFootPrintList checkedOut;
  std::vector<NxCheckOutProperty*> orphans;
  {
    NxCheckOutPropertyAllSet properties(this);
    rc = NxWalkExtent(properties, [&](NxObject* object) {
      auto* property = dynamic_cast<NxCheckOutProperty*>(object);
      int answer = 0;
      if (property != nullptr && property->workspaceId == record->workspaceId) {
        NxRef ref = property->obj;
        ref.D = 0;
        const int stored = admin_->IsStored(nullptr, ref);
        if (stored == 0) {
          orphans.push_back(property);  // keeps the extent's link
          return 0;
        }
        NxFootPrint print(ref, ref);
        answer = stored > 0 ? checkedOut.Append(print) : stored;
      }
      (void)object->Forget();
      return answer;
    });
  }
  // An object deleted through the workspace leaves its record of the
  // check-out behind: it goes with its lock.
  for (NxCheckOutProperty* orphan : orphans) {
    if (rc >= 0) rc = orphan->Delete(NxDEEP);
    (void)orphan->Forget();
  }
  if (rc >= 0 && checkedOut.GetCount() != 0) {
    NxCheckOutSpec spec(record->workspaceId, GetClientName(), NxString());
    rc = nxMgr_ != nullptr ? nxMgr_->UnCheck(checkedOut, NxFLAT, NxLK_WRITEvWRITE, spec)
                           : ERR_NX_INTERNAL_ERROR;
  }
  if (rc >= 0) rc = record->Delete(NxFLAT);
  if (rc >= 0) rc = DeleteDatabase(record->workspaceServer, name);
  ReleaseWorkspaces(found);
  return rc < 0 ? rc : 0;
}

u16 NxBase::IsCheckedOut(const NxRef& ref) {
  if (admin_ == nullptr) return 0;
  NxRef local = ref;
  local.D = 0;  // the records name the object as this database sees it
  std::vector<NxPersistentProperty*> found;
  int rc = 0;
  {
    NxCheckOutPropertyAllSet extent(this);
    rc = NxQueryProperties(extent, local, false, found);
  }
  const bool any = rc >= 0 && !found.empty();
  NxReleaseProperties(found);
  return any ? 1 : 0;
}
