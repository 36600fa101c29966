// The login step of an open (whether the database wants a login, and the
// loop over the application's login callback), and the security
// descriptions a base takes from the configuration: the secure channel to
// its server and the encryption of its database.
#include <new>
#include <string>

#include "inc/nxadmprops.h"
#include "inc/nxbase.h"
#include "inc/nxbasedesc.h"
#include "inc/nxbasedirectory.h"
#include "inc/nxbaseimpl.h"
#include "inc/nxbucket.h"
#include "inc/nxcomfac.h"
#include "inc/nxconfig.h"
#include "inc/nxencdesc.h"
#include "inc/nxencfactory.h"
#include "inc/nxerror.h"
#include "inc/nxlock.h"
#include "inc/nxobjid.h"
#include "inc/nxparamset.h"
#include "inc/nxposition.h"
#include "inc/nxroot.h"
#include "inc/nxsecurity.h"
#include "inc/nxset.h"
#include "nxcore/inc/nxadmin.h"
#include "nxcore/inc/nxcheckers.h"
#include "nxcore/inc/nxlocaladmin.h"
#include "nxcore/inc/nxlocalbucket.h"
#include "nxcore/inc/nxmgr.h"

namespace {

// Class numbers of the user extent and of the individuals in it, and the
// user class's stored type name.
constexpr u16 kUserClassNumber = 79;
constexpr u16 kIndividualClassNumber = 75;
constexpr const char* kUserClassName = "NxUser";

// Answers of the login callback: log in with what it gave (0, 1), ask
// again without a login (6); anything else gives up.
constexpr int kLoginTry = 1;
constexpr int kLoginAskAgain = 6;

NxConfig* Config() { return pNIXO != nullptr ? pNIXO->config : nullptr; }

}  // namespace

// ---------------------------------------------------------------------------
// The login decision and loop.

int NxBase::AuthorizationEnabled() {
  if (IsMasterDict() != 0) return 0;
  if ((runningMode_ & (NxRM_REORG | NxRM_REINDEX)) != 0) return 0;
  if (state_ != NxOPENED) return ERR_NX_NOT_OPENED;
  if ((runningMode_ & NxRM_REPAIR) != 0) return 0;
  const int rc = UserExtentHasIndividuals();
  if (rc == ERR_NX_RANGE) return 0;  // no users at all
  if (rc == ERR_NX_NO_INDEX && IsDictionary() != 0) {
    // A dictionary keeps its users only when it was made with them; one
    // whose objects can be read has none.
    const int positioned = PositionClassExtent();
    return positioned >= 0 || positioned == ERR_NX_RANGE ? 0 : ERR_NX_NO_INDEX;
  }
  return rc;
}

int NxBase::PositionClassExtent() {
  if (nxMgr_ == nullptr) return ERR_NX_NOT_OPENED;
  NxBucket* bucket = nullptr;
  int rc = nxMgr_->GetBucket(NxClassId(0, 0), bucket, 1);
  if (rc < 0) return rc;
  if (bucket == nullptr) return ERR_NX_BUCKET_NOT_FOUND;
  int error = 0;
  NxPositionSpec* spec = bucket->CreatePositionSpec(CurrentTransactionResource(), &error, -2);
  if (spec == nullptr) return error < 0 ? error : ERR_NX_MEMORY;
  NxRef ref;
  rc = bucket->SeekRd(spec->cast2NxBucketCru(), 0, NxSTART, ref, nullptr, nullptr, 0,
                      NxSORT_FORWARD);
  (void)bucket->DeletePositionSpec(spec);  // the positioning's answer stands
  return rc;
}

int NxBase::UserExtentHasIndividuals() {
  if (nxMgr_ == nullptr) return ERR_NX_NOT_OPENED;
  // An empty extent, the answer of most opens, is told by the walk's first
  // step on the stored tree alone, without loading the user class.
  if (auto* local = dynamic_cast<NxLocalAdmin*>(admin_); local != nullptr) {
    const int empty = NxLocalBucket::StoredExtentIsEmpty(local, kUserClassNumber, kUserClassName,
                                                         CurrentTransactionResource());
    if (empty == 1) return ERR_NX_RANGE;
  }
  NxBucket* bucket = nullptr;
  int rc = nxMgr_->GetBucket(NxClassId(kUserClassNumber, 0), bucket, 1);
  if (rc < 0) return rc;
  if (bucket == nullptr) return ERR_NX_BUCKET_NOT_FOUND;
  int error = 0;
  NxPositionSpec* spec = bucket->CreatePositionSpec(CurrentTransactionResource(), &error, -2);
  if (spec == nullptr) return error < 0 ? error : ERR_NX_MEMORY;
  NxBucketCru* cursor = spec->cast2NxBucketCru();
  // Until queries run over the extent, a walk looks for an individual.
  NxRef ref;
  int count = 0;
  NxSeekMode mode = NxSTART;
  int found = ERR_NX_RANGE;
  while ((rc = bucket->SeekRd(cursor, count, mode, ref, nullptr, nullptr, 0, NxSORT_FORWARD)) ==
         0) {
    if (ref.clid.classNumber == kIndividualClassNumber) {
      found = 1;
      break;
    }
    found = 0;
    count = 1;
    mode = NxCURRENT;
  }
  (void)bucket->DeletePositionSpec(spec);  // the walk's answer stands
  if (found == 1) return 1;
  if (rc != ERR_NX_RANGE) return rc;
  return found;
}

int NxBase::LoginAndLoadDirectory(bool serverAsksLogin) {
  int result = 0;
  bool login = serverAsksLogin;
  if (!serverAsksLogin) {
    const int enabled = AuthorizationEnabled();
    if (enabled < 0) return enabled;
    login = enabled > 0;
    if (login && admin_ != nullptr) {
      const u16 properties = admin_->GetDBProperties();
      if ((properties & NxADM_DBPROPS_SUPPRESS_LOGIN) != 0) {
        // One open without a login, asked for by whoever set the bit.
        admin_->SetDBProperties(static_cast<u16>(properties & ~NxADM_DBPROPS_SUPPRESS_LOGIN));
        login = false;
      } else {
        admin_->SetDBProperties(static_cast<u16>(properties | NxADM_DBAUTHORISATION_ENABLED));
        if (commMode_ == NxCM_SERVER) {
          // The client logs in through its own open.
          login = false;
          result = WRN_NX_LOGIN_REQUIRED;
        }
      }
    }
  }
  if (login) {
    result = LoginLoop();
    if (result < 0) return result;  // closed again by the loop
  }
  if (baseDirectory_ == nullptr) return ERR_NX_MEMORY;
  const int rc = baseDirectory_->LoadFromBase(this, NxLK_NONE);
  if (rc != 0) return rc;
  return result;
}

int NxBase::LoginLoop() {
  NxString user, password;
  NxBaseDescImpl desc(this);
  int last = 0;
  // An answer "ask again" before any login keeps the loop going.
  int result = ERR_NX_NOT_LOGGED_IN;
  for (;;) {
    std::string userText = user.StrGet();
    std::string passwordText = password.StrGet();
    const int answer = pNIXO->CallLoginFunc(userText, passwordText, last, &desc);
    user = userText.c_str();
    password = passwordText.c_str();
    if (answer == 0 || answer == kLoginTry) {
      result = admin_ != nullptr ? admin_->LogIn(user, password, nullptr) : ERR_NX_NOT_OPENED;
      last = result;
    } else if (answer != kLoginAskAgain) {
      result = ERR_NX_LOGIN_FAILED;
      (void)Close();  // the login's failure is the result
      break;
    }
    if (result == 0) break;
    if (result == ERR_NX_LOGIN_FAILED || result == ERR_NXC_DISCONNECT) {
      (void)Close();
      break;
    }
  }
  return result;
}

// ---------------------------------------------------------------------------
// Security descriptions.

int NxBase::HandleEncryptionDescsInConfig(const NxString& name) {
  int rc = 0;
  // The channel to the server: a client base that is no dictionary and has
  // no secure channel yet takes the description its server names.
  if (commMode_ == NxCM_CLIENT && IsDictionary() == 0 && connection_ != nullptr &&
      connection_->IsSecureCommunicationStarted() == 0) {
    NxString module, type;
    NxParameterSet* params = nullptr;
    u16 mandatory = 0;
    u16 endAfterOpen = 0;
    if (GetEncryptionDesc(Config(), "servers", server_, "securities", "useSecurity",
                          NxENCDESC_READ_DESCRIPTION | NxENCDESC_READ_END_SECURE, module, type,
                          params, mandatory, endAfterOpen) != 0) {
      if (NxBaseImpl* impl = GetBaseImpl()) {
        if (endAfterOpen != 0) {
          impl->flags |= kEndSecureAfterOpen;
        } else {
          impl->flags &= ~kEndSecureAfterOpen;
        }
      }
      rc = StartSecureCommunication(module, type, params);
    }
    delete params;
  }
  if (rc < 0 || IsDictionary() != 0) return rc;
  NxBaseImpl* impl = GetBaseImpl();
  if (impl != nullptr && impl->encryptionDesc == nullptr && impl->recodingDesc == nullptr) {
    return AddEncryptionDescFromConfig(name, 1);
  }
  return rc;
}

int NxBase::AddEncryptionDescFromConfig(const NxString& name, u16 kind) {
  const bool encryption = (kind & 0x1) != 0;
  NxString module, type;
  NxParameterSet* params = nullptr;
  u16 mandatory = 0;
  u16 endAfterOpen = 0;
  const char* key = encryption ? "useEncryptionDescManager" : "useRecodingDescManager";
  if (GetEncryptionDesc(Config(), "databases", name, "encryptionDescManager", key,
                        NxENCDESC_READ_DESCRIPTION, module, type, params, mandatory,
                        endAfterOpen) == 0) {
    return 0;
  }
  int rc = 0;
  NxEncryptionDescManager* manager =
      NxEncryptionFactory::CreateEncryptionDescManager(module, type, server_, name, params, rc);
  delete params;
  if (manager == nullptr) return rc < 0 ? rc : ERR_NX_INTERNAL_ERROR;
  NxString descName, algorithm;
  void* keyData = nullptr;
  u32 keyLength = 0;
  NxParameterSet* descParams = nullptr;
  rc = manager->GetEncryptionDesc(descName, algorithm, keyData, keyLength, descParams);
  if (rc >= 0) {
    rc = encryption ? AddEncryptionDesc(descName, algorithm, keyData, keyLength, descParams)
                    : AddRecodingDesc(descName, algorithm, keyData, keyLength, descParams);
  }
  if (keyData != nullptr) (void)manager->UngetEncryptionKey(keyData, keyLength);
  delete descParams;
  manager->CallDestructor(nullptr);  // made by the encryption module: released inside it
  return rc;
}

int NxBase::AddDescription(NxEncryptionDesc*& slot, const NxString& name,
                           const NxString& algorithm, const void* keyData, u32 keyLength,
                           const NxParameterSet* params) {
  if (IsDictionary() != 0) return ERR_NX_ENCRYPTION_IS_DICTIONARY;
  if (slot != nullptr) return ERR_NX_ENCRYPTION_DESC_IS_ALREADY_SET;
  if (params != nullptr && params->HasDuplicates() != 0) {
    return ERR_NX_ENCRYPTION_PARAMSET_HAS_DUPLICATE_ENTRY;
  }
  slot = new (std::nothrow) NxEncryptionDesc(name, algorithm, keyData, keyLength, params);
  return slot != nullptr ? 0 : ERR_NX_MEMORY;
}

int NxBase::AddEncryptionDesc(const NxString& name, const NxString& algorithm,
                              const void* keyData, u32 keyLength, const NxParameterSet* params) {
  NxBaseImpl* impl = GetBaseImpl();
  if (impl == nullptr) return ERR_NX_MEMORY;
  return AddDescription(impl->encryptionDesc, name, algorithm, keyData, keyLength, params);
}

int NxBase::AddRecodingDesc(const NxString& name, const NxString& algorithm, const void* keyData,
                            u32 keyLength, const NxParameterSet* params) {
  NxBaseImpl* impl = GetBaseImpl();
  if (impl == nullptr) return ERR_NX_MEMORY;
  return AddDescription(impl->recodingDesc, name, algorithm, keyData, keyLength, params);
}

void NxBase::ClearEncryptionDesc() {
  if (NxBaseImpl* impl = GetBaseImpl()) impl->ClearEncryptionDesc();
}

void NxBase::ClearRecodingDesc() {
  if (NxBaseImpl* impl = GetBaseImpl()) impl->ClearRecodingDesc();
}

int NxBase::StartSecureCommunication(const NxString& module, const NxString& type,
                                     const NxParameterSet* params) {
  MTXChecker guard("NxBase::StartSecureCommunication", NxMTX_EXCLUSIVE, this);
  if (state_ != NxCONNECTED && state_ != NxOPENED) return ERR_NX_NOT_CONNECTED;
  if (commMode_ != NxCM_CLIENT || connection_ == nullptr) return 0;
  return connection_->StartSecureCommunication(module, type, params);
}

int NxBase::EndSecureCommunication() {
  MTXChecker guard("NxBase::EndSecureCommunication", NxMTX_EXCLUSIVE, this);
  if (state_ != NxCONNECTED && state_ != NxOPENED) return ERR_NX_NOT_CONNECTED;
  if (commMode_ != NxCM_CLIENT || connection_ == nullptr) return 0;
  return connection_->EndSecureCommunication();
}
