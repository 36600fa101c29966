// Login and client access rights: a user logs in by login name and
// password; its class rights go to the buckets of their classes and flow
// down the class tree, so that every class without a right of its own
// holds the right of its nearest base class that has one.
#include <memory>
#include <utility>
#include <vector>

#include "inc/nxbase.h"
#include "inc/nxerror.h"
#include "inc/nxexcept.h"
#include "inc/nxmember.h"
#include "inc/nxmetatype.h"
#include "inc/nxmetatypehandle.h"
#include "inc/nxrights.h"
#include "inc/nxtransres.h"
#include "nxcore/inc/nxbucketrights.h"
#include "nxcore/inc/nxlocaladmin.h"
#include "nxcore/inc/nxlocalbucket.h"
#include "nxcore/inc/nxmgr.h"
#include "nxcore/inc/nxpassword.h"
#include "nxcore/inc/nxuserlookup.h"

namespace {

// The number SetCurrentUser accepts besides the logged-in user's own: the
// user of a workspace.
constexpr short kWorkspaceUser = -4;

// The class's bucket through the base's object manager (made and opened
// on first use).
int LocalBucketOf(NxBase* base, const NxClassId& cls, NxLocalBucket*& bucket) {
  bucket = nullptr;
  NxMgr* manager = base != nullptr ? base->GetNxMgr() : nullptr;
  if (manager == nullptr) return ERR_NX_NOT_OPENED;
  NxBucket* found = nullptr;
  const int rc = manager->GetBucket(cls, found, 1);
  if (rc < 0) return rc;
  bucket = dynamic_cast<NxLocalBucket*>(found);
  return bucket != nullptr ? 0 : ERR_NX_BUCKET_NOT_FOUND;
}

// The persistent class a type handle stands for; null for another kind
// or a handle without description.
NxMetaPersClass* PersistentClassOf(NxMetaTypeHandle* handle) {
  NxMetaType* desc = handle != nullptr ? handle->GetClassDesc() : nullptr;
  return desc != nullptr ? desc->cast2NxMetaPersClass() : nullptr;
}

}  // namespace

NxBucketRights::~NxBucketRights() = default;

int NxBucketRights::AddRight(NxBase* base, const NxClassId& cls, NxClientClassRight* right) {
  NxLocalBucket* bucket = nullptr;
  const int rc = LocalBucketOf(base, cls, bucket);
  return rc < 0 ? rc : bucket->AddRight(right);
}

int NxBucketRights::GetRight(NxBase* base, const NxClassId& cls, NxClient* client,
                             NxClientClassRight*& right) {
  right = nullptr;
  NxLocalBucket* bucket = nullptr;
  const int rc = LocalBucketOf(base, cls, bucket);
  if (rc < 0) return rc;
  right = bucket->GetRight(client);
  return 0;
}

int NxBucketRights::RemoveRight(NxBase* base, short position, NxClient* client) {
  NxMgr* manager = base != nullptr ? base->GetNxMgr() : nullptr;
  NxBucket* bucket = nullptr;
  if (manager == nullptr || manager->GetBucket(position, bucket) < 0 || bucket == nullptr) {
    return ERR_NX_RANGE;
  }
  auto* local = dynamic_cast<NxLocalBucket*>(bucket);
  return local != nullptr ? local->RemoveRight(client) : 0;  // other buckets hold no rights
}

NxBucketRights* NxLocalAdmin::BucketRights() {
  static NxBucketRights plain;  // stateless
  return lentBucketRights_ != nullptr ? lentBucketRights_ : &plain;
}

int NxLocalAdmin::LogIn(NxString& loginName, NxString& password, NxClient* client) {
  if (base_ == nullptr) return ERR_NX_NOT_OPENED;
  const u16 remembered = flags_;
  NxTransactionResource* resource = base_->CurrentTransactionResource();
  if (resource != nullptr) resource->preLogIn();
  int rc = 0;
  {
    NxQuietActions quiet(base_->GetExcept());
    std::vector<NxUserEntry> users;
    rc = NxFindUsers(base_, NxUSER_KIND_USER, loginName, users);
    if (rc >= 0 && users.empty()) rc = ERR_NX_USERNAME_NOT_FOUND;
    if (rc >= 0 && users.size() > 1) rc = ERR_NX_USERNAME_NOT_UNIQUE;
    // Only the password itself opens the account: whoever holds the
    // stored verifier does not hold the password.
    if (rc >= 0 && NxCheckPassword(password, users.front().verifier) < 0) {
      rc = ERR_NX_WRONG_PASSWORD;
    }
    const bool local = base_->GetCommMode() == NxCM_LOCAL;
    // A client's record can take the user only through the server's
    // recorder: without one nothing is handed out.
    if (rc >= 0 && !local && !NxHasClientUserRecorder()) rc = ERR_NX_NOT_IMPL;
    if (rc >= 0) {
      NxUserEntry& user = users.front();
      // The rights of an earlier login of the client go first: a bucket
      // answers the first right it holds for a client.
      rc = CleanAccess4Client(client);
      if (rc >= 0) rc = PrepareAccess4Client(user, client);
      if (rc >= 0 && !local) rc = NxRecordClientUser(client, user.name, user.number);
      if (rc < 0) {
        // No half-given rights stay behind; the login's error is reported.
        (void)CleanAccess4Client(client);
      } else if (local) {
        SetCurrentUserData(user.name, static_cast<short>(user.number));
        loggedIn_ = true;
        loggedInName_ = user.name;
        loggedInNumber_ = static_cast<short>(user.number);
      }
    }
  }
  if (resource != nullptr) resource->postLogIn();
  flags_ = static_cast<u16>(remembered | NxADMIN_AUTHORIZATION_ENABLED);
  return rc;
}

int NxLocalAdmin::SetCurrentUser(NxString& name, short number) {
  NxTransactionResource* resource = base_ != nullptr ? base_->CurrentTransactionResource() : nullptr;
  if (resource == nullptr || resource->IsAuthorizationEnabled() == 0) {
    return ERR_NX_AUTHORIZATION_NOT_ENABLED;
  }
  // Only the identity this administration's login established may be
  // taken, so that no caller makes itself another user.
  if (!loggedIn_ || !(name == loggedInName_) ||
      (number != loggedInNumber_ && number != kWorkspaceUser)) {
    return ERR_NX_NO_PERMISSION;
  }
  SetCurrentUserData(name, number);
  return 0;
}

int NxLocalAdmin::PrepareAccess4Client(NxUserEntry& user, NxClient* client) {
  NxBucketRights* rights = BucketRights();
  for (std::unique_ptr<NxClientClassRight>& entry : user.rights) {
    if (entry == nullptr) continue;
    NxClientClassRight* right = entry.release();
    right->client = client;
    const int rc = rights->AddRight(base_, right->classId, right);
    if (rc < 0) {
      delete right;  // the bucket did not take it
      return rc;
    }
  }
  if (dictionary_ == nullptr) return ERR_NX_NO_DICTIONARY;
  NxMetaType* desc = nullptr;
  const int rc = dictionary_->Get(&desc, NxClassId(0, 0));
  if (rc < 0) return rc;
  NxMetaPersClass* root = desc != nullptr ? desc->cast2NxMetaPersClass() : nullptr;
  if (root == nullptr) return ERR_NX_NO_CLASSDESC;
  return DeriveAccess4Client(nullptr, root, client);
}

int NxLocalAdmin::DeriveAccess4Client(NxClientClassRight* inherited, NxMetaPersClass* cls,
                                      NxClient* client) {
  if (cls == nullptr) return ERR_NX_NO_CLASSDESC;
  NxBucketRights* rights = BucketRights();
  NxClientClassRight* right = nullptr;
  int rc = rights->GetRight(base_, cls->GetDescId(), client, right);
  if (rc < 0) return rc;
  if (right == nullptr && inherited != nullptr) {
    auto* copy = new NxClientClassRight(*inherited);
    copy->client = client;
    copy->classId = cls->GetDescId();
    rc = rights->AddRight(base_, copy->classId, copy);
    if (rc < 0) {
      delete copy;  // the bucket did not take it
      return rc;
    }
    right = copy;
  }
  // System classes below class 0 keep their own rights only.
  const bool rootClass = cls->GetDescId().classNumber == 0;
  for (u32 i = 0; i < cls->GetNumDerived(); ++i) {
    NxMetaTypeHandle* handle = nullptr;
    if (cls->GetDerived(handle, static_cast<int>(i)) < 0) continue;
    NxMetaPersClass* derived = PersistentClassOf(handle);
    if (derived == nullptr) continue;
    NxClientClassRight* passed = rootClass && derived->InternalClassDesc() != 0 ? nullptr : right;
    rc = DeriveAccess4Client(passed, derived, client);
    if (rc != 0) return rc;
  }
  return 0;
}

int NxLocalAdmin::InheritAccess4Client(NxMetaPersClass* cls, NxClient* client) {
  if (cls == nullptr) return ERR_NX_NO_CLASSDESC;
  NxClientClassRight* right = nullptr;
  int rc = BucketRights()->GetRight(base_, cls->GetDescId(), client, right);
  if (rc == ERR_NX_RANGE) return 0;
  if (rc < 0) return rc;
  if (right != nullptr) return DeriveAccess4Client(right, cls, client);
  for (u32 i = 0; i < cls->GetNumInherit(); ++i) {
    NxInherit* entry = cls->GetInheritSet().nts_Element(i);
    NxMetaPersClass* base = PersistentClassOf(entry != nullptr ? entry->GetHandle() : nullptr);
    if (base == nullptr) continue;
    rc = InheritAccess4Client(base, client);
    if (rc != 0) return rc;
  }
  return 0;
}

int NxLocalAdmin::CleanAccess4Client(NxClient* client) {
  NxBucketRights* rights = BucketRights();
  int first = 0;
  // Every bucket is visited, so that a failing one keeps no other right
  // alive.
  for (int position = 0; position <= 0x7FFF; ++position) {
    const int rc = rights->RemoveRight(base_, static_cast<short>(position), client);
    if (rc == ERR_NX_RANGE) break;
    if (rc < 0 && first == 0) first = rc;
  }
  return first;
}
