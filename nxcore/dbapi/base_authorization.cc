// Switching user authorization on for a database: the administrator, its
// group and their rights, the login as administrator and the default
// group of every new individual.
#include "inc/nxbase.h"
#include "inc/nxerror.h"
#include "inc/nxright.h"
#include "inc/nxroot.h"
#include "inc/nxtransres.h"
#include "inc/nxuser.h"
#include "nxcore/inc/nxadmin.h"
#include "nxcore/inc/nxcheckers.h"

namespace {

// The transaction new objects are assigned to: the current one of the
// thread in the per-object behaviour, else the base's own.
NxTransaction* AssignTransaction(NxBase* base) {
  return pNIXO != nullptr && pNIXO->transactionBehavior == NxTransactionByObject
             ? base->CurrentTransaction()
             : nullptr;
}

// Gives back the caller's links of the objects made for a set-up: the
// stored ones stay in the database.
template <class... T>
void ForgetAll(T*... objects) {
  ((objects != nullptr ? (void)objects->Forget() : (void)0), ...);
}

// Stores the object deep in a base-level transaction of its own, so that
// the whole set-up or nothing of it is stored.
int StoreSetUp(NxBase* base, int rc, NxObject* object) {
  if (rc < 0) return rc;
  if (base->_BeginTransaction() < 0) return ERR_NX_NO_TRANSACTION_RUNNING;
  rc = object->Store(NxDEEP);
  const int ended = rc >= 0 ? base->_CommitTransaction() : base->_AbortTransaction();
  return rc < 0 ? rc : ended;
}

}  // namespace

int NxBase::EnableAuthorization(const NxString& password, u16 read, u16 write, u16 del) {
  MTXChecker mutex("NxBase::EnableAuthorization", NxMTX_EXCLUSIVE, this);
  if (admin_ == nullptr) return ERR_NX_NOT_OPENED;
  if (admin_->AuthorizationEnabled() != 0) return ERR_NX_AUTHORIZATION_ALREADY_ENABLED;
  const char* clear = password.StrGet();
  if (clear == nullptr || *clear == '\0') return ERR_NX_PASSWORD_EMPTY;
  NxTransactionResource* resource = CurrentTransactionResource();
  if (resource != nullptr && resource->IsInBatchMode() != 0) return ERR_NX_BATCH_TRANS_NOT_ALLOWED;

  NxTransaction* transaction = AssignTransaction(this);
  auto* group = new NxGroup(NxString("NIXOADMGROUP"), NxUSERID_ADMINISTRATOR_GROUP,
                            NxString("The Karvelo Administrator Group"));
  auto* administrator = new NxIndividual(NxString("NIXOADM"), NxUSERID_ADMINISTRATOR, password,
                                         NxString("The Karvelo Administrator"));
  auto* onRights = new NxClassRight(group, NxRight::ClassIdentifier.GetLocalClassId(), 1, 1, 1);
  auto* onUsers = new NxClassRight(group, NxUser::ClassIdentifier.GetLocalClassId(), 1, 1, 1);
  int rc = group->Assign(this, transaction);
  if (rc >= 0) rc = administrator->Assign(this, transaction);
  if (rc >= 0) rc = onRights->Assign(this, transaction);
  if (rc >= 0) rc = onUsers->Assign(this, transaction);
  if (rc >= 0) rc = group->rights.Append(onRights, 0);
  if (rc >= 0) rc = group->rights.Append(onUsers, 0);
  if (rc >= 0) rc = administrator->AddToGroup(group);
  rc = StoreSetUp(this, rc, administrator);
  ForgetAll(onRights, onUsers, administrator, group);
  if (rc < 0) return rc;
  NxString name("NIXOADM");
  NxString given(password);
  rc = admin_->LogIn(name, given, nullptr);
  if (rc < 0) return rc;
  return CreateApplicationDefaultRights(read, write, del);
}

int NxBase::CreateApplicationDefaultRights(u16 read, u16 write, u16 del) {
  NxTransaction* transaction = AssignTransaction(this);
  auto* group = new NxGroup(NxString("NxDefault"), NxUSERID_DEFAULT_GROUP,
                            NxString("Default Group for all Karvelo Users"));
  auto* right = new NxClassRight(group, NxClassId(0, 0), read, write, del);
  int rc = group->Assign(this, transaction);
  if (rc >= 0) rc = right->Assign(this, transaction);
  if (rc >= 0) rc = group->rights.Append(right, 0);
  rc = StoreSetUp(this, rc, group);
  ForgetAll(right, group);
  return rc;
}
