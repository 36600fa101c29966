// The local bucket's client rights: the class rights the administration
// hands in for each logged-in client, the access test of an operation on
// objects of the class (class locks first, then the client's right), and
// the re-evaluation of attribute rights after an object changed.
#include <algorithm>

#include "inc/nxbase.h"
#include "inc/nxerror.h"
#include "inc/nxlockdesc.h"
#include "inc/nxobjdesc.h"
#include "inc/nxrights.h"
#include "inc/nxthreadmgr.h"
#include "inc/nxtransres.h"
#include "nxcore/inc/nxadmin.h"
#include "nxcore/inc/nxcheckers.h"
#include "nxcore/inc/nxlocaladmin.h"
#include "nxcore/inc/nxlocalbucket.h"

int NxLocalBucket::AddRight(NxClientClassRight* right) {
  if (right == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  CSChecker section("NxLocalBucket::AddRight", NxCS_LBUCKET_LISTS, database_);
  classRights_.push_back(right);
  if (right->FirstAttrRight() != nullptr) ++attrRightCount_;
  return 0;
}

int NxLocalBucket::RemoveRight(NxClient* client) {
  CSChecker section("NxLocalBucket::RemoveRight", NxCS_LBUCKET_LISTS, database_);
  auto it = std::find_if(classRights_.begin(), classRights_.end(),
                         [client](const NxClientClassRight* r) { return r->client == client; });
  if (it == classRights_.end()) return 0;
  NxClientClassRight* right = *it;
  classRights_.erase(it);
  if (right->FirstAttrRight() != nullptr && attrRightCount_ > 0) --attrRightCount_;
  delete right;
  return 0;
}

NxClientClassRight* NxLocalBucket::GetRight(NxClient* client) {
  CSChecker section("NxLocalBucket::GetRight", NxCS_LBUCKET_LISTS, database_);
  for (NxClientClassRight* r : classRights_) {
    if (r->client == client) return r;
  }
  return nullptr;
}

int NxLocalBucket::TestAccess(const NxTransactionResource* resource, u16 access,
                              NxClientAttrRight*& attribute, NxRights* rights) {
  attribute = nullptr;
  if (rights != nullptr) rights->value = static_cast<u16>(rights->value & ~NxRIGHTS_ALL);
  NxAdmin* admin = database_ != nullptr ? database_->GetAdmin() : nullptr;
  short user = static_cast<short>(NxLK_NO_CLIENT);
  if (admin != nullptr && admin->AuthorizationEnabled() != 0) {
    short current = 0;
    if (admin->GetCurrentUser(current) == 0) user = current;
  }
  const NxTransaction* t = resource != nullptr ? resource->GetOwner() : nullptr;
  // Without class locks the summary is the cleared entry, which refuses
  // only an access its mode does not leave to others: such a test needs
  // neither the section nor the lists. A lock added meanwhile by another
  // transaction is one this test came before.
  const bool noClassLock = classLockCount_.load(std::memory_order_acquire) == 0 &&
                           (access & ~NxLK_NONE & NxACCESS_MASK) == 0;
  if (!noClassLock) {
    CSChecker section("NxLocalBucket::TestAccess", NxCS_LBUCKET_LISTS, database_);
    const int r = maxClassLock_.TestAccess(access, t, user);
    if (r == -1) return ERR_NX_ACCESS_DENIED;
    if (r == 0) {
      for (auto& held : classLocks_) {
        if (held->TestAccess(access, t, user) == -1) return ERR_NX_ACCESS_DENIED;
      }
    }
  }
  return TestClientRight(resource, access, attribute, rights);
}

int NxLocalBucket::TestClientRight(const NxTransactionResource* resource, u16 access,
                                   NxClientAttrRight*& attribute, NxRights* rights) {
  attribute = nullptr;
  if (resource == nullptr || resource->IsAuthorizationEnabled() == 0) return 0;
  if (NxClassDict::IsMetaClassId(ClassNumber()) != 0) return 0;
  NxClient* client = GetClient();
  auto granted = [&](NxClientClassRight* right) {
    attribute = right->FirstAttrRight();
    if (rights != nullptr) (void)rights->AddRights(right->rights);
    return right->TestAccess(access);
  };
  {
    CSChecker section("NxLocalBucket::TestAccess", NxCS_LBUCKET_LISTS, database_);
    for (NxClientClassRight* r : classRights_) {
      if (r->client == client) return granted(r);
    }
  }
  // The administration derives the client's right for this class from the
  // class's bases and hands it in through AddRight, outside the section.
  NxMetaPersClass* cls = LinkedClass();
  if (cls == nullptr) return ERR_NX_NO_CLASSDESC;
  NxLocalAdmin* admin = LocalAdmin();
  if (admin != nullptr) (void)admin->InheritAccess4Client(cls, client);  // searched again below
  CSChecker section("NxLocalBucket::TestAccess", NxCS_LBUCKET_LISTS, database_);
  for (NxClientClassRight* r : classRights_) {
    if (r->client == client) return granted(r);
  }
  return ERR_NX_NO_PERMISSION;
}

int NxLocalBucket::ReEvalAttrRight(NxTransactionResource* resource, NxRef& ref, NxObjDesc* desc) {
  CSChecker section("NxLocalBucket::ReEvalAttrRight", NxCS_LBUCKET_LISTS, database_);
  if (classRights_.empty() || desc == nullptr) return 0;
  NxObjectDesc* root = desc->GetRoot();
  if (root == nullptr) return 0;
  const NxTransaction* t = resource != nullptr ? resource->GetOwner() : nullptr;
  for (NxClientClassRight* right : classRights_) {
    NxClientAttrRight* attributes = right->FirstAttrRight();
    if (attributes == nullptr) continue;
    NxClientInfo* info = root->FindClientInfo(t);
    if (info == nullptr) continue;
    if (info->regCount == 0) {
      info->ClearRight();
      continue;
    }
    NxRights evaluated;
    evaluated.value = static_cast<u16>(right->rights.value & ~NxRIGHTS_ALL);
    const int rc = attributes->EvaluateRight(resource, ref, evaluated);
    if (rc == WRN_NX_NO_PERMISSION) continue;
    if (rc != 0) return rc;
    info->ClearRight();
    info->SetRight(evaluated);
  }
  return 0;
}
