// Opening, creating and closing a database through its handle: the name
// mapping, the keys and parameters read on the way, the storage
// transaction manager of a local database with its recovery mode, the
// administration object, the root's lists, and the close.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <new>
#include <string>

#include "inc/internal/nxbks.h"
#include "inc/internal/nxvio.h"
#include "inc/nxadmprops.h"
#include "inc/nxbase.h"
#include "inc/nxbasedirectory.h"
#include "inc/nxbaseimpl.h"
#include "inc/nxbucket.h"
#include "inc/nxcomfac.h"
#include "inc/nxconfig.h"
#include "inc/nxerror.h"
#include "inc/nxerrordetails.h"
#include "inc/nxexcept.h"
#include "inc/nxfactorytab.h"
#include "inc/nxlock.h"
#include "inc/nxmemberconvmap.h"
#include "inc/nxobjid.h"
#include "inc/nxparamset.h"
#include "inc/nxreconnect.h"
#include "inc/nxroot.h"
#include "inc/nxtransaction.h"
#include "inc/nxtransres.h"
#include "nxcore/dbapi/base_files.h"
#include "nxcore/dbapi/object_scope.h"
#include "nxcore/inc/nxadmin.h"
#include "nxcore/inc/nxbaselocation.h"
#include "nxcore/inc/nxcheckers.h"
#include "nxcore/inc/nxlocaladmin.h"
#include "nxcore/inc/nxmgr.h"
#include "nxcore/inc/nxscheduler.h"
#include "storage/file_transaction.h"

namespace {

const char kNixoStorage[] = "NIXO";
// The class number of NxUser, whose bucket a new database gets.
constexpr u16 kUserClassNumber = 79;
// The longest part of a name searched for the "?" that ends the name
// mapped to the database's files.
constexpr size_t kQuestionMarkSearch = 256;
// The longest absolute database name.
constexpr size_t kMaxPath = 4096;
// Flags of the name mapping.
constexpr int kMapDictionary = 2;
constexpr int kMapNoDirectory = 16;

// The file-creation parameters copied into the database's section.
const char* const kFileParameters[] = {"dataClusterSize", "indexClusterSize", "dataInitSize",
                                       "indexInitSize",   "suppressFullInit", "dataFileKind"};

NxConfig* Config() { return pNIXO != nullptr ? pNIXO->config : nullptr; }

template <class T>
bool SectionKey(const char* section, const std::string& name, const char* key, T& value) {
  NxConfig* config = Config();
  if (config == nullptr || name.empty()) return false;
  const std::string path[] = {section, name, ""};
  return config->Get(std::string(key), value, path) == 0;
}

template <class T>
bool GlobalKey(const char* key, T& value) {
  NxConfig* config = Config();
  return config != nullptr &&
         config->Get(std::string(key), value, static_cast<const std::string*>(nullptr)) == 0;
}

// The key in the database's section, else globally.
template <class T>
bool DatabaseKey(const std::string& name, const char* key, T& value) {
  return SectionKey("databases", name, key, value) || GlobalKey(key, value);
}

std::string Text(const NxString& s) { return s.StrGet(); }

// The open parameter, when the set has it.
bool Parameter(const NxParameterSet* params, const char* name, std::string& value) {
  const std::string* found = nullptr;
  if (params == nullptr || params->Find(name, found, nullptr) != 0 || found == nullptr) {
    return false;
  }
  value = *found;
  return true;
}

u16 FlagParameter(const NxParameterSet* params, const char* name) {
  u16 value = 0;
  if (params == nullptr || params->Find(name, value) != 0) return 0;
  return value;
}

// The absolute form of a path; the process's working directory only
// prefixes a relative name, it is never changed.
std::string AbsolutePath(const std::string& path) {
  if (path.empty() || path[0] == '/') return path.substr(0, kMaxPath);
  char cwd[kMaxPath];
  if (getcwd(cwd, sizeof(cwd)) == nullptr) return path.substr(0, kMaxPath);
  std::string joined = std::string(cwd) + "/" + path;
  return joined.substr(0, kMaxPath);
}

bool IsDirectory(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The open-mode change of the "readOnly" key: 1 makes writers readers,
// 0 readers writers; other modes stay.
u16 ApplyReadOnly(u16 mode, u16 readOnly) {
  const u16 low = static_cast<u16>(mode & 0xFF);
  if (readOnly != 0) {
    if (low == NxOPEN_RW) return static_cast<u16>((mode & ~0xFF) | NxOPEN_READ);
    if (low == NxOPEN_SHARED_RW) return static_cast<u16>((mode & ~0xFF) | NxOPEN_SHARED_READ);
  } else {
    if (low == NxOPEN_READ) return static_cast<u16>((mode & ~0xFF) | NxOPEN_RW);
    if (low == NxOPEN_SHARED_READ) return static_cast<u16>((mode & ~0xFF) | NxOPEN_SHARED_RW);
  }
  return mode;
}

}  // namespace

u32 NxBaseRecoveryMode(u16 runningMode, u16 ignoreCorruptedRootBlock) {
  u32 mode = 0;
  if ((runningMode & NxRM_ADM) != 0) {
    if (((runningMode & NxRM_REORG) == 0 || (runningMode & NxRM_CONVERT_TO_60) != 0) &&
        runningMode != kRunningModeConvertAll) {
      mode = 16;
    } else if ((runningMode & NxRM_REINDEX) != 0) {
      mode = 176;
    } else {
      mode = ignoreCorruptedRootBlock != 0 ? 304 : 48;
    }
  }
  if (runningMode == NxRM_FORCE_NO_RECOVERY) mode = 64;
  return mode;
}

// ---------------------------------------------------------------------------
// Name mapping and configuration.

int _NxBaseMapLogicalToPhysical(const NxString& logical, NxString& mapped, NxString& result,
                                NxCommMode mode, int flags, const NxString& storageType) {
  const std::string name = Text(logical);
  std::string target = name;
  const bool client = mode == NxCM_CLIENT;
  const bool dictionary = (flags & kMapDictionary) != 0;
  bool mapping = true;
  if (client) {
    // The server maps the names of its own storage type itself.
    if (std::strcmp(storageType.StrGet(), kNixoStorage) == 0) mapping = false;
    u16 enable = 0;
    bool found = dictionary && SectionKey("schemata", name, "enableClientMapping", enable);
    if (!found) found = DatabaseKey(name, "enableClientMapping", enable);
    if (found) mapping = enable != 0;
  }
  if (!client || mapping) {
    std::string configured;
    bool found = dictionary && SectionKey("schemata", name, "name", configured);
    if (!found) found = SectionKey("databases", name, "name", configured);
    if (found) target = configured;
  }
  if (!client && (flags & kMapNoDirectory) == 0 && !target.empty() && target[0] != '/') {
    std::string directory;
    NxConfig* config = Config();
    if (config != nullptr) (void)config->GetDatabaseDirectory(directory);  // always 0
    if (!directory.empty()) target = directory + "/" + target;
  }
  const NxString text(target.c_str());
  mapped = text;
  result = text;
  return 0;
}

int NxBase::LocateDatabaseFiles(const NxString& name, u16 dictionary, NxString& physical,
                                NxString& dataFile, NxBaseLocation& location, u16 locationFlags) {
  // The files are those of the name's part before a "?", as the open maps
  // them.
  const std::string whole = Text(name);
  const NxString cut(whole.substr(0, whole.substr(0, kQuestionMarkSearch).find('?')).c_str());
  NxString mapped;
  (void)_NxBaseMapLogicalToPhysical(cut, mapped, mapped, commMode_,
                                    dictionary != 0 ? kMapDictionary : 0,
                                    NxString(kNixoStorage));  // always 0
  const NxString absolute(AbsolutePath(Text(mapped)).c_str());
  location = NxBaseLocation();
  if (dictionary != 0) location.flags |= NxBaseLocation::NxDICTIONARY;
  location.flags |= locationFlags;
  physical = NxString();
  dataFile = NxString();
  const int rc = location.ConstructPhysicalName(name, absolute, physical);
  if (rc != 0) return rc;
  return location.ConstructDataFileName(dataFile, name, physical);
}

bool NxBase::HasNoDataFile(const NxString& name, u16 dictionary) {
  NxString physical;
  NxString dataFile;
  NxBaseLocation location;
  const int located = LocateDatabaseFiles(name, dictionary, physical, dataFile, location);
  return located == ERR_NX_NO_DATABASE ||
         (located == 0 && bksaccess(dataFile.StrGet(), 0) != 0);
}

u16 NxBase::GetCfgCreateAllIndexes(const NxString& name) {
  u16 value = 1;
  (void)DatabaseKey(Text(name), "createAllIndexes", value);
  return value;
}

int NxBase::useParamSettings(const NxParameterSet* params, const NxString& name) {
  NxConfig* config = Config();
  if (params == nullptr || config == nullptr || commMode_ == NxCM_CLIENT) return 0;
  const std::string path[] = {"databases", Text(name), ""};
  for (const char* key : kFileParameters) {
    std::string value;
    if (Parameter(params, key, value)) (void)config->Set(std::string(key), value, path);
  }
  return 0;
}

int NxBase::cleanParamSettings(const NxParameterSet* params, const NxString& name) {
  NxConfig* config = Config();
  if (params == nullptr || config == nullptr || commMode_ == NxCM_CLIENT) return 0;
  const std::string path[] = {"databases", Text(name), ""};
  // What useParamSettings set lives in the transient tree.
  NxConfigTree* tree = config->GetConfigTree(0);
  if (tree == nullptr) return 0;
  for (const char* key : kFileParameters) {
    std::string value;
    if (Parameter(params, key, value)) (void)tree->DeleteTuple(std::string(key), path);
  }
  return 0;
}

NxAdmin* NxBase::MakeLocalAdmin(u16 bufferCacheCount) {
  return new (std::nothrow) NxLocalAdmin(this, bufferCacheCount);
}

TransactionManager* NxBase::InternalTransaction() const { return internalTransaction_; }

int NxBase::TouchModificationStamp() {
  TransactionManager* manager = InternalTransaction();
  FileTransactionManager* files =
      manager != nullptr ? manager->cast2FileTransactionManager() : nullptr;
  return files != nullptr ? files->IncreaseModificationStamp() : ERR_NX_INTERNAL_ERROR;
}

void NxBase::DeleteInternalTransaction() {
  delete internalTransaction_;
  internalTransaction_ = nullptr;
}

// ---------------------------------------------------------------------------
// The common core of opening and creating.

int NxBase::baseOpen(const NxString& name, u16 mode, u16 openOptions, NxClassDict* dict,
                     const NxParameterSet* params) {
  if (state_ == NxINITIALIZED) return ERR_NX_NOT_CONNECTED;
  if (state_ == NxOPENED) return ERR_NX_IS_OPENED;
  const bool creating = (openOptions & NxOM_CREATE) != 0;
  const bool dictionary = IsDictionary() != 0;
  if (creating && dictionary && commMode_ == NxCM_CLIENT) return ERR_NX_REMOTE_NOT_ALLOWED;

  // 3. Names: the logical name and its section keep the whole name; the
  // files are those of the part before a "?".
  const u16 hide = FlagParameter(params, "hideBase");
  logicalName_ = name;
  const std::string whole = Text(name);
  const size_t question = whole.substr(0, kQuestionMarkSearch).find('?');
  const NxString cut(whole.substr(0, question).c_str());

  // 4. Keys.
  u16 reload = 1;
  (void)GlobalKey("reloadConfigFile", reload);
  if (reload != 0 && Config() != nullptr) (void)Config()->Update();  // a bad file keeps the old
  u16 flag = 0;
  if (DatabaseKey(whole, "beTypeSafe", flag)) beTypeSafe_ = flag;
  flag = 0;
  if (DatabaseKey(whole, "clearWrongTypeRefsDuringVersioning", flag)) clearWrongTypeRefs_ = flag;
  u16 readOnly = 0;
  if (DatabaseKey(whole, "readOnly", readOnly)) mode = ApplyReadOnly(mode, readOnly);
  int maxOpenFiles = 0;
  if (GlobalKey("maxOpenFiles", maxOpenFiles)) {
    (void)vioSetMaxOpenFiles(static_cast<u32>(maxOpenFiles));  // the old limit
  }

  // 5.-6.
  if (!creating) {
    const int rc = HandleEncryptionDescsInConfig(logicalName_);
    if (rc < 0) return rc;
  }
  openMode_ = static_cast<u16>(mode & ~NxOPEN_IMPLICIT_DICTIONARY);
  const int mapFlags = (dictionary ? kMapDictionary : 0) |
                       ((mode & NxOPEN_IMPLICIT_DICTIONARY) != 0 ? kMapNoDirectory : 0);

  bool loginRequired = false;
  NxBaseLocation location(this);
  if (commMode_ == NxCM_CLIENT) {
    // 7. The server opens the database.
    NxString storageType;
    GetStorageType(storageType);
    (void)_NxBaseMapLogicalToPhysical(cut, dbName_, physicalName_, NxCM_CLIENT, mapFlags,
                                      storageType);
    NxString dictName;
    NxString* sentDict = nullptr;
    if (dict != nullptr && !dictionary) {
      u16 enable = 0;
      const std::string dictLogical = Text(dict->GetLogicalName());
      const bool mapped = (SectionKey("schemata", dictLogical, "enableClientMapping", enable) ||
                           DatabaseKey(dictLogical, "enableClientMapping", enable)) &&
                          enable != 0;
      dictName = mapped ? dict->GetPhysicalName() : dict->GetLogicalName();
      sentDict = &dictName;
    }
    const u16 running = FlagParameter(params, "transmitRunningMode") != 0 ? GetRunningMode() : 0;
    const u8 options = static_cast<u8>((dictionary ? NxOM_DICTIONARY : 0) |
                                       (creating ? NxOM_CREATE : 0));
    const int rc = connection_->OpenDatabase(dbName_, dbId_, mode, physicalName_, options, running,
                                             sentDict, params);
    if (rc < 0) return rc;
    loginRequired = rc == WRN_NX_LOGIN_REQUIRED;
  } else {
    // 8. The files and the storage transaction manager of the database.
    NxString mapped;
    (void)_NxBaseMapLogicalToPhysical(cut, mapped, mapped, commMode_, mapFlags, NxString(kNixoStorage));
    dbName_ = AbsolutePath(Text(mapped)).c_str();
    std::string oneFileParameter;
    if (Parameter(params, "OneFileDatabase", oneFileParameter) && oneFileParameter == "1") {
      (void)location.ExpBaseIsAFile();
    }
    int rc = location.ConstructPhysicalName(logicalName_, dbName_, physicalName_);
    if (rc != 0) return rc;
    auto* manager = new (std::nothrow) FileTransactionManager();
    if (manager == nullptr) return ERR_NX_MEMORY;
    const bool dataBase = !dictionary && IsMasterDict() == 0;
    const bool oneFile = creating ? (location.flags & NxBaseLocation::NxFILE) != 0
                                  : !IsDirectory(Text(physicalName_));
    NxString indexFile;
    if (!oneFile) (void)location.ConstructIndexFileName(this, indexFile);  // -1: none
    manager->RecoveryFileNameEx(physicalName_.StrGet(), dataBase ? 1 : 0, oneFile ? 1 : 0,
                                oneFile ? nullptr : indexFile.StrGet());
    const u32 recoveryMode =
        NxBaseRecoveryMode(runningMode_, FlagParameter(params, "ignoreCorruptedRootBlock"));
    if (recoveryMode != 0) (void)manager->SetRecoveryMode(recoveryMode);  // the old mode
    // The manager serves one context at a time; the base's writer guard
    // serialises its users.
    DeleteInternalTransaction();
    internalTransaction_ = manager;
    rc = manager->VerifyNoOldRecoveryFile();
    u16 recoveryFile = 0;
    if (rc == 0 && DatabaseKey(whole, "recoveryFile", recoveryFile) && recoveryFile != 0) {
      rc = ERR_NX_RECOVERY_NOT_ENABLED;
    }
    if (rc != 0) {
      DeleteInternalTransaction();
      return rc;
    }
  }

  // 9.-10.
  int bufferCacheCount = 2;
  (void)DatabaseKey(whole, "bufferCacheCount", bufferCacheCount);
  if (except_ != nullptr) {
    int pending = 2000;
    (void)DatabaseKey(whole, "pendingMaxObjects", pending);
    except_->pendingLimit = static_cast<u32>(pending);
  }
  (void)useParamSettings(params, name);  // always 0

  // 11. The administration object and the object manager.
  const u16 cacheCount = static_cast<u16>(bufferCacheCount);
  switch (commMode_) {
    case NxCM_SERVER:
      admin_ = connectionFactory_ != nullptr ? connectionFactory_->MakeServAdmin(this, cacheCount)
                                             : nullptr;
      break;
    case NxCM_CLIENT:
      admin_ = connection_->MakeAdmin(this, cacheCount);
      break;
    default:
      admin_ = MakeLocalAdmin(cacheCount);
      break;
  }
  if (admin_ == nullptr) {
    const int rc = commMode_ == NxCM_SERVER || commMode_ == NxCM_CLIENT ? ERR_NX_INTERNAL_ERROR
                                                                         : ERR_NX_MEMORY;
    return OpenFailed(rc, false);
  }
  // The administration of a database whose files this process opens owns
  // the registry of the objects in use; the base hands it to its
  // transaction resources, which clean their locks and watches from it when
  // they end. A registry set by the caller stays.
  if (objMgr_ == nullptr) {
    if (auto* local = dynamic_cast<NxLocalAdmin*>(admin_)) objMgr_ = local->GetObjMgr();
  }
  if (nxMgr_ == nullptr) {
    ownNxMgr_ = new (std::nothrow) NxMgr(admin_, cacheCount, this);
    if (ownNxMgr_ == nullptr) return OpenFailed(ERR_NX_MEMORY, false);
    nxMgr_ = ownNxMgr_;
  }

  // 12.-13.
  state_ = NxOPENED;
  NxBaseImpl* impl = GetBaseImpl();
  if (impl != nullptr) impl->openParams = params;
  if (pNIXO->IsBaseLocked(this)) return OpenFailed(ERR_NX_DATABASE_INCONSISTENT, false);
  if (creating && !dictionary) {
    const int rc = pNIXO->LockBase(this);
    if (rc < 0) return OpenFailed(rc, false);
    lockedInRoot_ = true;
  }

  // 14.
  int rc = admin_->Open(dict, openOptions, location);
  if (impl != nullptr) impl->openParams = nullptr;
  if (rc < 0) return OpenFailed(rc, false);
  const int warning = rc;
  if (hide != 0) state_ = NxOPENED_HIDDEN;
  NxBaseListItem* item = nullptr;
  rc = pNIXO->AddBase(this, item);
  state_ = NxOPENED;
  if (rc < 0) return OpenFailed(rc, true);
  if (impl != nullptr) impl->item = item;
  if (loginRequired) return WRN_NX_LOGIN_REQUIRED;
  return warning;
}

void NxBase::DeleteAdmin() {
  // The registry the open took from the administration goes with it.
  if (auto* local = dynamic_cast<NxLocalAdmin*>(admin_)) {
    if (objMgr_ == local->GetObjMgr()) objMgr_ = nullptr;
  }
  delete admin_;
  admin_ = nullptr;
  // The administration's buckets are gone: so goes the manager that the
  // open made.
  if (ownNxMgr_ != nullptr) {
    if (nxMgr_ == ownNxMgr_) nxMgr_ = nullptr;
    delete ownNxMgr_;
    ownNxMgr_ = nullptr;
  }
}

int NxBase::OpenFailed(int rc, bool adminOpen) {
  if (adminOpen) (void)admin_->Close();  // the first error is the one reported
  DeleteAdmin();
  if (commMode_ == NxCM_CLIENT && connection_ != nullptr) (void)connection_->CloseDatabase(dbId_);
  DeleteInternalTransaction();
  if (NxBaseImpl* impl = GetBaseImpl()) impl->openParams = nullptr;
  state_ = NxCONNECTED;
  UnlockInRoot();
  return rc;
}

void NxBase::UnlockInRoot() {
  if (!lockedInRoot_) return;
  lockedInRoot_ = false;
  // ERR_NX_RANGE: the dictionary's database creation unlocked it already.
  if (pNIXO != nullptr) (void)pNIXO->UnlockBase(this);
}

// ---------------------------------------------------------------------------
// Open, Create, OpenDescs.

int NxBase::Open(const NxString& name, unsigned short mode, NxClassDict* dict,
                 unsigned short openDictWithFactory) {
  MTXChecker guard("NxBase::Open", NxMTX_EXCLUSIVE, this);
  return _Open(name, mode, dict, openDictWithFactory, nullptr, nullptr);
}

int NxBase::_Open(const NxString& name, u16 mode, NxClassDict* dict, u16 openDictWithFactory,
                  NxBaseReConnectContext* context, const NxParameterSet* params) {
  if (pNIXO == nullptr) return ERR_NX_NOT_INITIALIZED;
  ResetRunningMode(NxRM_FAILED);
  openDictWithFactory_ = openDictWithFactory;
  NxTransaction* saved = pNIXO->SetCurrentTransaction(nullptr);

  int first = baseOpen(name, mode, 0, dict, params);
  bool serverAsksLogin = false;
  int rc = 0;
  if (first >= 0) {
    if (first == WRN_NX_LOGIN_REQUIRED) {
      serverAsksLogin = true;
      first = 0;
    }
    rc = OpenSteps(context, serverAsksLogin);
    if (rc < 0 && state_ == NxOPENED) {
      // A reconnect keeps its saved resources for the next try: they leave
      // the base before its close would destroy them.
      if (context != nullptr) (void)context->CollectUserTransactionResources(0);
      // A failed open leaves the base connected and out of the root's list.
      (void)CloseOpenBase();
    }
  }
  (void)pNIXO->SetCurrentTransaction(saved);
  NxBaseImpl* impl = GetBaseImpl();
  if (impl != nullptr && (impl->flags & kEndSecureAfterOpen) != 0) {
    (void)EndSecureCommunication();  // the open's result stands
  }
  if (first < 0) return first;
  return rc != 0 ? rc : first;
}

int NxBase::OpenSteps(NxBaseReConnectContext* context, bool serverAsksLogin) {
  // 5.-6. A new default transaction with this base registered.
  auto* transaction = new (std::nothrow) NxTransaction();
  if (transaction == nullptr) return ERR_NX_MEMORY;
  delete SetDefaultTransaction(transaction);
  int rc = context != nullptr ? context->RegisterUserTransactionResources()
                              : transaction->RegisterResource(this, nullptr, nullptr);
  if (rc == 0) {
    rc = OpenDescs(nullptr, 0);
    if (rc >= 0) rc = TouchAfterOpen();
    if (rc >= 0) rc = LoginAndLoadDirectory(serverAsksLogin);
    // 12. Tolerated errors of a base opened with recovery forced off.
    if (rc < 0 && runningMode_ == NxRM_FORCE_NO_RECOVERY &&
        (rc == ERR_NX_BUCKET_NOT_FOUND || rc == ERR_NX_INDEX_FILE_CORRUPTED ||
         rc == ERR_NX_NUMBER_OF_OBJECTS_DOES_NOT_MATCH ||
         (rc == ERR_NX_CHECKSUM_ERROR && lastBaseError_ == -1513))) {
      rc = 0;
    }
  }
  // 13.
  if (except_ != nullptr) (void)except_->EnableFurtherEvents();
  if (rc >= 0 && state_ == NxOPENED && admin_ != nullptr) {
    if (NxScheduler* scheduler = admin_->GetScheduler()) (void)scheduler->Start();
  }
  return rc;
}

int NxBase::TouchAfterOpen() {
  if (commMode_ == NxCM_CLIENT) return 0;
  if ((openMode_ & NxOPEN_READ) != 0 || (runningMode_ & NxRM_ADM) != 0 ||
      runningMode_ == NxRM_FORCE_NO_RECOVERY) {
    return 0;
  }
  int rc = TouchModificationStamp();
  if (rc < 0) return rc;
  if (auto* local = dynamic_cast<NxLocalAdmin*>(admin_)) {
    rc = local->CheckAndRepairHighestSurrogate();
    if (rc != 0) return rc;
  }
  return 0;
}

int NxBase::Create(const NxString& name, u16 mode, u16, const NxParameterSet* params) {
  MTXChecker guard("NxBase::Create", NxMTX_EXCLUSIVE, this);
  const u16 dictionary = IsDictionary() != 0 ? 1 : 0;
  const bool madeFiles = commMode_ != NxCM_CLIENT && HasNoDataFile(name, dictionary);
  int rc = baseOpen(name, mode, NxOM_CREATE, nullptr, params);
  if (rc == 0) {
    rc = OpenDescs(const_cast<NxFactoryTab*>(DefaultFactoryTab()), 1);
    if (rc == 0) rc = baseDirectory_ != nullptr ? baseDirectory_->LoadFromBase(this, NxLK_NONE)
                                                : ERR_NX_MEMORY;
    if (rc < 0) (void)CloseOpenBase();  // nothing half-made stays open
  }
  nxdbapi::DeleteFailedCreation(*this, name, dictionary, rc, madeFiles);
  return rc;
}

int NxBase::OpenDescs(NxFactoryTab*, u16 create) {
  const bool reorg = (runningMode_ & NxRM_REORG) != 0;
  if ((create != 0 || reorg) && GetCfgCreateAllIndexes(logicalName_) != 0) {
    NxClassDict* dictionary = GetDictionary();
    if (dictionary == nullptr) return ERR_NX_NO_DICTIONARY_FOUND;
    return dictionary->OpenApplicationBuckets(this, 1);
  }
  if (reorg && (runningMode_ & NxRM_REPAIR) == 0) return 0;
  if (nxMgr_ == nullptr) return ERR_NX_NOT_OPENED;
  NxBucket* bucket = nullptr;
  int rc = nxMgr_->GetBucket(NxClassId(0, 0), bucket, 1);
  if (create == 0) {
    if (rc < 0 || bucket == nullptr) return rc < 0 ? rc : ERR_NX_BUCKET_NOT_FOUND;
    rc = bucket->OpenOld();
    return rc == ERR_NX_NO_INDEX ? bucket->OpenNew() : rc;
  }
  if (rc >= 0 && bucket != nullptr) {
    rc = bucket->OpenNew();
    if (rc < 0) return rc;
  }
  bucket = nullptr;
  rc = nxMgr_->GetBucket(NxClassId(kUserClassNumber, 0), bucket, 1);
  if (rc < 0) return rc;
  if (bucket == nullptr) return ERR_NX_BUCKET_NOT_FOUND;
  return bucket->OpenNew();
}

// ---------------------------------------------------------------------------
// Close.

int NxBase::Close() {
  if (except_ != nullptr) (void)except_->DisableFurtherEvents();
  if (admin_ != nullptr) {
    if (NxScheduler* scheduler = admin_->GetScheduler()) (void)scheduler->Stop();
  }
  // Releases of this base's objects on other threads end before the
  // close takes the lock, or wait for the close instead of reading what it
  // frees.
  nxdbapi::ClosingMark closing(this);
  MTXChecker guard("NxBase::Close", NxMTX_EXCLUSIVE, this);
  {
    // The resource list's section is left before the close calls out: its
    // resources deregister under their transactions' sections, which come
    // before it (a registration adds to the list under them). Each change
    // of the list takes the section itself, and the writer keeps
    // registrations, which take the reader side first, out meanwhile.
    CSChecker lists("NxBase::Close", NxCS_NX_BASE_LISTS, this);
    if (state_ != NxOPENED) {
      if (except_ != nullptr) (void)except_->EnableFurtherEvents();
      return ERR_NX_NOT_OPENED;
    }
  }
  NxTransaction* saved = pNIXO != nullptr ? pNIXO->SetCurrentTransaction(nullptr) : nullptr;
  const int rc = CloseOpenBase();
  (void)CloseAllChildren();  // the close's result stands
  if (NxBaseImpl* impl = GetBaseImpl()) impl->flags &= ~kEndSecureAfterOpen;
  if (pNIXO != nullptr) (void)pNIXO->SetCurrentTransaction(saved);
  if (except_ != nullptr) (void)except_->EnableFurtherEvents();
  return rc;
}

int NxBase::CloseOpenBase() {
  const bool local = commMode_ == NxCM_LOCAL || commMode_ == NxCM_SERVER;
  if (!local || (openMode_ & NxOPEN_READ) != 0 ||
      (runningMode_ & (NxRM_REORG | NxRM_REINDEX | NxRM_CONVERT_ROOTBLOCK)) == 0) {
    return baseClose(0);
  }
  const int stamp = TouchModificationStamp();
  const int closed = baseClose(0);
  if (stamp < 0) return stamp;
  if (stamp > 0) return closed < 0 ? closed : stamp;
  return closed;
}

int NxBase::baseClose(u16 forced) {
  int rc = 0;
  if (admin_ != nullptr) {
    rc = admin_->Close();
    if (forced != 0 && rc == ERR_NXC_DISCONNECT) rc = 0;
  }
  DeleteAdmin();
  if (forced == 0) {
    for (int i = GetNumTransactionResources() - 1; i >= 0; --i) {
      NxTransactionResource* resource = nullptr;
      if (GetTransactionResource(resource, i) != 0 || resource == nullptr) continue;
      if (NxTransaction* owner = resource->GetOwner()) {
        (void)owner->DeregisterResource(resource, 1, 0);
      }
    }
  }
  state_ = NxCONNECTED;
  if (commMode_ == NxCM_CLIENT && connection_ != nullptr) {
    int closed = connection_->CloseDatabase(dbId_);
    if (forced != 0 && closed == ERR_NXC_DISCONNECT) closed = 0;
    if (rc == 0 || (rc > 0 && closed < 0)) rc = closed;
    *clientId_ = NxClientId();
  }
  DeleteInternalTransaction();
  NxBaseImpl* impl = GetBaseImpl();
  if (impl != nullptr) impl->item = nullptr;
  if (pNIXO != nullptr) (void)pNIXO->RemoveBase(this);
  if (impl != nullptr) impl->ClearMemberConversionMap();
  UnlockInRoot();
  return rc;
}
