// The handle's runs that bring a database to its dictionary: the
// conversion of its files and schema (in place, or by a reorganisation
// into a new file), the versioning of every object to its class's newest
// version, and the move of the database to another dictionary; in process
// or through the server connection.
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

#include "inc/internal/nxbks.h"
#include "inc/internal/nxdbevent.h"
#include "inc/nxbase.h"
#include "inc/nxbasedesc.h"
#include "inc/nxcomfac.h"
#include "inc/nxerror.h"
#include "inc/nxexcmgr.h"
#include "inc/nxindexstream.h"
#include "inc/nxmetatype.h"
#include "inc/nxparamset.h"
#include "inc/nxroot.h"
#include "inc/nxversioninfo.h"
#include "nxcore/dbapi/maintenance_scope.h"
#include "nxcore/inc/nxadmin.h"
#include "nxcore/inc/nxcheckers.h"
#include "nxcore/inc/nxlocaladmin.h"
#include "nxcore/inc/nxmgr.h"
#include "nxcore/storage/db_config.h"

namespace {

std::string Text(const NxString& s) { return s.StrGet() != nullptr ? s.StrGet() : ""; }

// The conversion flags a server is sent.
constexpr u8 kConvertDictionary = 0x02;
constexpr u8 kConvertTypeManager = 0x04;
constexpr u8 kConvertFreeStore = 0x08;
constexpr u8 kConvertByReorg = 0x10;
// The reorganisation action event of a conversion.
constexpr unsigned short kConversionAction = 10;
// Every phase of a defragmentation that converts: data convert, merge,
// compress and intelligent, index convert, storage-file convert.
constexpr u32 kConvertingDefragmentation = 0x11F;
// The bits a conversion sets for its run; what the open finds to do
// clears some of them.
constexpr u16 kConversionBits =
    NxRM_ADM | NxRM_REORG | NxRM_CONVERT_TYPEMGR | NxRM_CONVERT_TO_60 | NxRM_CONVERT_ROOTBLOCK;
// The log-in function's answers: below 2 try these credentials, 6 ask
// again.
constexpr int kLoginTryBelow = 2;
constexpr int kLoginAskAgain = 6;

bool ParameterFlag(const NxParameterSet* params, const char* key, u16& value) {
  const std::string* text = nullptr;
  if (params == nullptr || params->Find(key, text, nullptr) < 0 || text == nullptr) return false;
  value = static_cast<u16>(std::strtol(text->c_str(), nullptr, 10));
  return true;
}

// "convertUseReorg" from the parameters, else the database's section, else
// the global keys.
u16 ConvertsByReorg(const NxString& name, const NxParameterSet* params) {
  u16 value = 0;
  if (!ParameterFlag(params, "convertUseReorg", value)) {
    (void)nx_storage::ReadDatabaseKey(Text(name), "convertUseReorg", nx_storage::KeyScope::kDatabaseThenGlobal,
                                      value);  // absent: in place
  }
  return value;
}

}  // namespace

int NxBase::Convert(const NxString& name, NxClassDict* dict, unsigned short options,
                    const NxParameterSet* params) {
  MTXChecker guard("NxBase::Convert", NxMTX_EXCLUSIVE, this);
  if (state_ == NxINITIALIZED) return ERR_NX_NOT_CONNECTED;
  const MaintenanceScope scope(except_);
  int rc;
  if (commMode_ == NxCM_CLIENT) {
    NxString physical;
    rc = ClientPhysicalName(name, physical);
    if (rc >= 0) {
      NxString dictPhysical;
      if (dict != nullptr) dictPhysical = dict->GetPhysicalName();
      u8 flags = kConvertTypeManager | kConvertFreeStore;
      if (IsDictionary() != 0) flags |= kConvertDictionary;
      if (ConvertsByReorg(name, params) != 0) flags |= kConvertByReorg;
      rc = connection_->ConvertDatabase(physical, dictPhysical, params, flags);
    }
  } else {
    if (state_ == NxOPENED) return ERR_NX_IS_OPENED;
    rc = LocalConvert(name, dict, options, params);
  }
  return MapInitialErrorCodes(rc);
}

int NxBase::LocalConvert(const NxString& name, NxClassDict* dict, unsigned short options,
                         const NxParameterSet* params) {
  u16 byReorg = ConvertsByReorg(name, params);
  ResetRunningMode(NxRM_FAILED);
  int rc = 0;
  if (byReorg == 0) {
    SetRunningMode(static_cast<u16>(kConversionBits | NxRM_REINDEX));
    rc = Open(name, NxOPEN_EXCLUSIVE, dict, 1);
    if (rc == ERR_NX_REINDEX_NOT_ALLOWED) {
      // A database that cannot be reindexed is converted into a new file.
      if (state_ == NxOPENED) (void)Close();  // the open is repeated
      ResetRunningMode(static_cast<u16>(kConversionBits | NxRM_REINDEX | NxRM_FAILED));
      byReorg = 1;
    }
  }
  // A conversion into a new file runs with recovery suppressed, as a
  // reorganisation does; its close switches recovery on again.
  u16 suppressed = 0;
  NxIndexDataStreamContainer* container = nullptr;
  if (byReorg != 0) {
    const u16 saved = runningMode_;
    runningMode_ = NxRM_ADM | NxRM_REPAIR;
    suppressed = 1;
    rc = Open(name, NxOPEN_EXCLUSIVE, dict, 1);
    if (rc >= 0) {
      NxParameterSet checks;
      if (params != nullptr) checks = *params;
      (void)checks.Set("disableScan", "1", nullptr);  // the copy walks past damage itself
      rc = FirstPass("NxBase::Convert", kConversionBits, &checks, suppressed, container);
      const int closed = Close();
      if (rc >= 0) rc = closed;
    } else {
      suppressed = 0;
    }
    runningMode_ = saved;
    if (rc >= 0) {
      SetRunningMode(kConversionBits);
      rc = Open(name, NxOPEN_EXCLUSIVE, dict, 1);
    }
  }
  if (rc < 0) {
    if (state_ == NxOPENED) (void)Close();  // the open's error is the answer
    if (suppressed != 0) {
      // Recovery goes back on; the open's error stays the answer.
      const u16 saved = runningMode_;
      runningMode_ = NxRM_ADM | NxRM_REPAIR;
      if (Open(name, NxOPEN_EXCLUSIVE, dict, 1) >= 0) (void)AdminClose(name, NxRM_REINDEX, params, suppressed, container);
      runningMode_ = saved;
    }
    delete container;
    ResetRunningMode(static_cast<u16>(kConversionBits | NxRM_REINDEX | NxRM_FAILED));
    return rc;
  }
  auto* local = dynamic_cast<NxLocalAdmin*>(admin_);
  u16 keepStamps = 0;
  if (local != nullptr && ParameterFlag(params, "PreventTidSidModChange", keepStamps) && keepStamps != 0) {
    (void)local->PreventTidSidModChange(1);  // kept by the switch, never refused
  }
  // What the open left set says what the run has to do: a database of the
  // current type manager needs no rebuild.
  bool ranCopy = false;
  if ((runningMode_ & NxRM_CONVERT_TYPEMGR) != 0) {
    rc = local != nullptr ? local->ReIndex(params, nullptr) : ERR_NX_NOT_IMPL;
    ranCopy = rc >= 0 && byReorg != 0;
    if (rc >= 0) {
      ResetRunningMode(NxRM_REORG | NxRM_REINDEX);
    } else {
      SetRunningMode(NxRM_FAILED);
    }
  }
  if (admin_ != nullptr) {
    NxReorgActionEvent converted(kConversionAction);
    (void)admin_->Dispatch(&converted);  // a report
  }
  if (rc >= 0 && byReorg == 0 && local != nullptr) {
    rc = local->Defragment(kConvertingDefragmentation);
    if (rc < 0) SetRunningMode(NxRM_FAILED);
  }
  // A reorganisation's copy takes the old file's place once the close
  // committed it, and recovery is switched on again; a run in place just
  // closes.
  // A copy that holds nothing (the database needed no rebuild) never
  // takes the database's place.
  const bool madeCopy = byReorg != 0 && local != nullptr && local->GetReorgRootBlock() != nullptr;
  const bool copied = madeCopy && ranCopy;
  if (madeCopy && !ranCopy) SetRunningMode(NxRM_FAILED);
  int closed;
  if (byReorg != 0) {
    const u16 frame = madeCopy ? kConversionBits : static_cast<u16>(kConversionBits | NxRM_REINDEX);
    closed = AdminClose(name, frame, params, suppressed, container);
  } else {
    closed = Close();
  }
  ResetRunningMode(static_cast<u16>(kConversionBits | NxRM_REINDEX | NxRM_FAILED | NxRM_REPAIR));
  if (rc >= 0) rc = closed;
  // The copy holds the records only: storing every object again builds its
  // extents and indexes.
  if (rc >= 0 && copied) rc = RestoreAdoptedCopy(name, options, "NxBase::Convert", params);
  return rc;
}

int NxBase::VersAll(const NxString& name, unsigned short options, const NxParameterSet* params) {
  (void)options;  // the dictionary flag travels with the server's names
  MTXChecker guard("NxBase::VersAll", NxMTX_EXCLUSIVE, this);
  if (state_ == NxINITIALIZED) return ERR_NX_NOT_CONNECTED;
  const MaintenanceScope scope(except_);
  // The application decides whether objects are versioned through its own
  // conversion handler, which only runs in this process.
  NxVersionInfo decision;
  NxExcMgr* decider = GetExcMgr(1);
  int rc = decider != nullptr ? decider->DetermineObjectConversion(decision) : 0;
  if (rc < 0) return MapInitialErrorCodes(rc);
  const u16 mode = decision.handler != nullptr ? 1 : 0;
  if (commMode_ != NxCM_CLIENT) {
    if (state_ == NxOPENED) return ERR_NX_IS_OPENED;
    return MapInitialErrorCodes(LocalVersAll(name, mode));
  }
  if (mode != 0) return ERR_NX_REMOTE_NOT_ALLOWED;
  NxString physical;
  rc = ClientPhysicalName(name, physical);
  if (rc >= 0) rc = connection_->VersAllDatabase(physical, params);
  if (rc != ERR_NX_LOGIN_FAILED) return MapInitialErrorCodes(rc);
  // The server could not log in: the application's log-in function gives
  // the credentials, each try told the server's last answer.
  NxParameterSet credentials;
  if (params != nullptr) credentials = *params;
  NxBaseDescImpl desc(this);
  int last = 0;
  std::string user, password;
  for (;;) {
    const int answer = pNIXO != nullptr ? pNIXO->CallLoginFunc(user, password, last, &desc) : -1;
    if (answer == kLoginAskAgain) continue;
    if (answer >= kLoginTryBelow || answer < 0) {
      rc = ERR_NX_LOGIN_FAILED;
      break;
    }
    (void)credentials.Set("userName", user, nullptr);
    (void)credentials.Set("passWord", password, nullptr);
    rc = connection_->VersAllDatabase(physical, &credentials);
    if (rc == 0 || rc == ERR_NX_LOGIN_FAILED) break;
    last = rc;
  }
  return MapInitialErrorCodes(rc);
}

int NxBase::LocalVersAll(const NxString& name, unsigned short mode) {
  SetRunningMode(NxRM_VERSIONING);
  int rc = Open(name, NxOPEN_EXCLUSIVE, nullptr, 1);
  if (rc >= 0) {
    NxClassDict* dictionary = GetDictionary();
    NxAdmin* dictAdmin = dictionary != nullptr ? dictionary->GetAdmin() : nullptr;
    u16 mine[3] = {0, 0, 0};
    u16 its[3] = {0, 0, 0};
    rc = admin_ != nullptr && dictAdmin != nullptr ? admin_->GetVersions(mine[0], mine[1], mine[2])
                                                    : ERR_NX_NO_DICTIONARY;
    if (rc >= 0) rc = dictAdmin->GetVersions(its[0], its[1], its[2]);
    NxMetaType* root = nullptr;
    if (rc >= 0) rc = dictionary->Get(&root, NxString("NxObject"));
    NxMetaPersClass* objects = root != nullptr ? root->cast2NxMetaPersClass() : nullptr;
    if (rc >= 0 && objects == nullptr) rc = ERR_NX_NO_CLASSDESC;
    if (rc >= 0) rc = nxMgr_ != nullptr ? nxMgr_->Convert(objects, objects, mode) : ERR_NX_NOT_OPENED;
    // The database now holds its dictionary's layout.
    if (rc >= 0 && (mine[0] != its[0] || mine[1] != its[1])) {
      rc = admin_->SetVersions(its[0], its[1], its[2], nullptr, nullptr);
    }
    const int closed = Close();
    if (rc >= 0) rc = closed;
  }
  ResetRunningMode(NxRM_VERSIONING);
  return rc;
}

NxClassDict* NxBase::MakeMoveDictionary() { return new (std::nothrow) NxClassDict(); }

int NxBase::MoveDictionary(const NxString& name, const NxString& dictName, const NxString& dictServer) {
  MTXChecker guard("NxBase::MoveDictionary", NxMTX_EXCLUSIVE, this);
  if (state_ == NxINITIALIZED) return ERR_NX_NOT_CONNECTED;
  if (state_ == NxOPENED) return ERR_NX_IS_OPENED;
  const NxString target = dictName.IsEmpty() ? NxString("./") : dictName;
  // The new dictionary, when it opens; without it the database records the
  // name alone.
  std::unique_ptr<NxClassDict> dictionary(MakeMoveDictionary());
  if (dictionary != nullptr &&
      (dictionary->Connect(dictServer) < 0 ||
       dictionary->Open(target, NxOPEN_READ, static_cast<NxMasterDict*>(nullptr), 1) < 0)) {
    if (dictionary->GetState() == NxOPENED) (void)dictionary->Close();  // dropped
    if (dictionary->GetState() != NxINITIALIZED) (void)dictionary->Disconnect();
    dictionary.reset();
  }
  const u16 before = runningMode_;
  SetRunningMode(NxRM_ADM);
  int rc = Open(name, NxOPEN_EXCLUSIVE, nullptr, 1);
  if (rc < 0 && dictionary != nullptr) {
    if (state_ == NxOPENED) (void)Close();  // retried with the new one
    rc = Open(name, NxOPEN_EXCLUSIVE, dictionary.get(), 1);
  }
  if (rc >= 0 && dictionary != nullptr) rc = admin_->CheckVersions(dictionary.get());
  NxString logical = target;
  NxString physical = target;
  if (dictionary != nullptr) {
    logical = dictionary->GetLogicalName();
    physical = dictionary->GetPhysicalName();
  }
  if (rc >= 0) {
    NxString oldLogical, oldPhysical;
    NxDateTime stamp;
    rc = admin_->GetDBDictionary(oldLogical, oldPhysical, stamp);
    if (rc >= 0) rc = admin_->SetDBDictionary(logical, physical, stamp);
  }
  if (state_ == NxOPENED) {
    const int closed = Close();
    if (rc >= 0) rc = closed;
  }
  runningMode_ = before;
  if (rc >= 0) SetDictNameAll(target, logical, physical);
  if (dictionary != nullptr) {
    (void)dictionary->Close();  // read only: nothing to lose
    (void)dictionary->Disconnect();
  }
  return MapInitialErrorCodes(rc);
}
