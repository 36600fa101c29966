// The index service's object and its session: the index file opened or
// created for a database, the code mapping, file names, the spec's cursor
// cache and the operations with a fixed answer.
#include <cstdlib>
#include <new>
#include <string>

#include "inc/internal/nxbks.h"
#include "inc/internal/nxblk.h"
#include "inc/internal/nxsecerr.h"
#include "inc/internal/nxziro.h"
#include "inc/nxadmprops.h"
#include "inc/nxbase.h"
#include "inc/nxerror.h"
#include "inc/nxsynch.h"
#include "inc/nxthreadmgr.h"
#include "inc/nxtransres.h"
#include "inc/nxtypmgr.h"
#include "indexservice/doz.h"
#include "indexservice/index_codes.h"
#include "indexservice/service.h"
#include "indexservice/service_config.h"
#include "indexservice/service_section.h"
#include "indexservice/transaction_doz.h"
#include "indexservice/xobjmgr.h"
#include "nxcore/inc/nxbaselocation.h"
#include "nxcore/inc/nxlocaladmin.h"

using nx_index::DatabaseSection;
using nx_index::GlobalKeys;
using nx_index::ReadKey;

namespace {

// The size of a new index file and of each growth, in 512-byte units.
constexpr u32 kDictionaryIndexFileSize = 512;
constexpr u32 kIndexFileSize = 8192;
constexpr u32 kIndexClusterSize = 512;
// Database format versions above this one keep the current index header.
constexpr u32 kLastOldHeaderDbVersion = 1296;
constexpr u32 kIndexFormatVersion = 1536;
// Open flag that lets the reorganisation probe read a damaged file.
constexpr u32 kProbeOpenFlag = 0x400;

std::string Text(const NxString& s) { return std::string(s.StrGet()); }

u16 DatabaseProperties(NxBase* base) {
  auto* admin = dynamic_cast<NxLocalAdmin*>(base->GetAdmin());
  return admin != nullptr ? admin->GetDBProperties() : 0;
}

template <class Param>
void FreeParam(Param*& param) {
  BlkParam* plain = param;
  (void)BlkFreeParam(nullptr, plain);  // frees the record; nothing to report
  param = nullptr;
}

}  // namespace

// ---- The service object ---------------------------------------------------------

NxBPlusTreeIndexService::NxBPlusTreeIndexService()
    : ownContext_(new NxTransactionContext()) {}

NxBPlusTreeIndexService::~NxBPlusTreeIndexService() {
  if (IsSessionOpen()) (void)CloseSession(nullptr);  // the session goes with the object
  delete doz;  // a session that failed half-way leaves none; kept for safety
  delete ownContext_;
}

NxTransactionContext* NxBPlusTreeIndexService::CallContext() const {
  NxTransactionResource* resource =
      database != nullptr ? database->CurrentTransactionResource() : nullptr;
  return ContextOf(resource);
}

NxTransactionContext* NxBPlusTreeIndexService::ContextOf(NxTransactionResource* resource) const {
  if (resource != nullptr) return resource;
  return ownContext_;
}

NxTypeMgr* NxBPlusTreeIndexService::TypeMgr() const {
  NxTypeMgr* types = database != nullptr ? database->GetTypeMgr() : nullptr;
  if (types != nullptr) return types;
  // A base that keeps no type manager of its own reads and writes the
  // current stored forms.
  static NxTypeMgr current(NxRECENT_TMGR_VERSION);
  return &current;
}

int NxBPlusTreeIndexService::IsSessionOpen() const {
  return database != nullptr && doz != nullptr ? 1 : 0;
}

int NxBPlusTreeIndexService::IsIndexOpen(const NxIndexSpec* spec) const {
  const auto* own = static_cast<const NxDOZIndexSpec*>(spec);
  return own != nullptr && own->GetIM_Id() != kNoIndexPosition && own->GetGlobalCRU() != nullptr
             ? 1
             : 0;
}

int NxBPlusTreeIndexService::CheckIndexSpec(const NxIndexSpec* spec) const {
  if (spec == nullptr) return ERR_NX_INDEX_SPEC_INVALID;
  if (!IsSessionOpen()) return ERR_NX_INDEX_SESSION_CLOSED;
  if (!IsIndexOpen(spec)) return ERR_NX_INDEX_NOT_OPEN;
  return 0;
}

// ---- Sessions ---------------------------------------------------------------

int NxBPlusTreeIndexService::OpenSession(const NxIndexSessionContext* context) {
  if (context == nullptr || context->base == nullptr) return ERR_NX_INDEX_SESSION_CONTEXT_INVALID;
  // The base is set inside the section, so that a racing close cannot
  // clear it between the test and the new file manager.
  nx_index::SessionSection section(context->base, "NxBPlusTreeIndexService::OpenSession");
  database = context->base;
  if (doz != nullptr) return 0;
  const int rc = MapErrorCodes(OpenIndexFile(context));
  if (doz != nullptr) sessionBase_.store(database, std::memory_order_release);
  return rc;
}

int NxBPlusTreeIndexService::OpenIndexFile(const NxIndexSessionContext* context) {
  NxBase* base = database;
  u16 create = context->forCreation;
  NxBaseLocation location = context->location != nullptr ? *context->location : NxBaseLocation(base);
  u32 physicalMode = 0;
  (void)location.ComputePhysicalOpenMode(base->GetOpenMode(), physicalMode, 0);  // always 0
  const u16 running = base->GetRunningMode();
  const bool rebuilding = (running & (NxRM_REORG | NxRM_CONVERT)) != 0;
  const bool oneFile = (DatabaseProperties(base) & NxADM_DBPROPS_ONE_FILE) != 0;
  std::string name;
  BlkStateParam* oldStatus = nullptr;
  int rc = 0;
  if (oneFile) {
    // The trees live in the data file.
    if (rebuilding) create = 1;
    if (context->sharedDataFile == nullptr) rc = ERR_NX_INTERNAL_ERROR;
  } else {
    NxString full;
    (void)location.ConstructIndexFileName(base, full);  // a directory database has one
    name = Text(full);
    if (rebuilding) {
      // A file the rebuild cannot open goes; one it can open lends its
      // sizes to the new file.
      u32 probeMode = 0;
      (void)location.ComputePhysicalOpenMode(base->GetOpenMode(), probeMode, 1);  // always 0
      DOZ probe(base->GetThreadMgr());
      BlkOpenParam* param = nullptr;
      int probed = probe.Open(name.c_str(), param, nullptr, TypeMgr(), nullptr, nullptr, nullptr);
      if (param != nullptr) {
        param->mode = probeMode | kProbeOpenFlag;
        param->recordOptions = 1;
        param->encryption = context->fileEncryption;
        probed = probe.Open(name.c_str(), param, nullptr, TypeMgr(), nullptr, nullptr, nullptr);
        FreeParam(param);
      }
      if (probed >= 0 && probe.GetDataFile() != nullptr) {
        // The first call makes the record, the second fills it.
        probed = probe.GetDataFile()->Status(nullptr, oldStatus);
        if (probed >= 0) probed = probe.GetDataFile()->Status(nullptr, oldStatus);
      }
      probe.Close();
      if (probed < 0) {
        if (oldStatus != nullptr) FreeParam(oldStatus);
        if (BlkErase(name.c_str()) == SEC_ERR_NOT_STORAGE_FILE) (void)bksdelet(name.c_str());
      }
    }
    if (bksaccess(name.c_str(), 0) < 0) {
      if ((running & NxRM_REORG) != 0) {
        create = 1;
      } else if (create == 0) {
        rc = ERR_NX_INDEX_FILE_NOT_FOUND;
      }
    }
  }

  TransactionManager* manager = base->InternalTransaction();
  ZIRO* shared = context->sharedDataFile;
  if (rc >= 0) {
    doz = new (std::nothrow) TransactionDOZ(base, this);
    if (doz == nullptr) rc = ERR_IDX_NO_MEMORY;
  }
  if (rc >= 0 && create == 0) {
    BlkOpenParam* param = nullptr;
    rc = doz->Open(name.c_str(), param, nullptr, TypeMgr(), manager, nullptr);
    if (param != nullptr) {
      param->mode = physicalMode;
      param->recordOptions = 1;
      param->encryption = context->fileEncryption;
      u16 indexes = 0;
      rc = doz->Open(name.c_str(), param, &indexes, TypeMgr(), manager, shared);
      FreeParam(param);
    } else if (rc >= 0) {
      rc = ERR_NX_INTERNAL_ERROR;
    }
  } else if (rc >= 0) {
    BlkCreateParam* param = nullptr;
    rc = doz->Create(name.c_str(), param, TypeMgr(), manager, nullptr);
    if (param != nullptr) {
      rc = FillCreateParam(context, oldStatus, physicalMode, *param);
      if (rc >= 0) rc = doz->Create(name.c_str(), param, TypeMgr(), manager, shared);
      FreeParam(param);
    } else if (rc >= 0) {
      rc = ERR_NX_INTERNAL_ERROR;
    }
  }
  if (rc >= 0) {
    const std::string* convert = nullptr;
    if (context->FindParameter("indexConvert2DupTree", convert) == 0 && convert != nullptr) {
      NxCritSectGuard file(doz->FileSection());
      doz->GetDOZ()->SetConvert2DupTree(static_cast<u16>(std::strtoul(convert->c_str(), nullptr, 10)));
    }
    // The file's node changes follow the storage transactions; no further
    // callback is chained behind the index file's own.
    int callback = doz->SetCallback(nullptr);
    if (callback < 0) rc = callback;
  }
  if (rc >= 0) {
    NxTransactionResource* resource = base->CurrentTransactionResource();
    if (resource != nullptr) {
      int registered = resource->RegisterIndexService(this);
      if (registered < 0) rc = registered;
    }
    if (rc >= 0 && shared == nullptr) {
      NxCritSectGuard file(doz->FileSection());
      (void)doz->GetDOZ()->SetIOCallback(context->ioCallback);  // the old one
    }
  }
  if (oldStatus != nullptr) FreeParam(oldStatus);
  if (rc < 0 && doz != nullptr) {
    doz->Close();
    delete doz;
    doz = nullptr;
  }
  return rc;
}

int NxBPlusTreeIndexService::FillCreateParam(const NxIndexSessionContext* context,
                                             const BlkStateParam* oldStatus, u32 physicalMode,
                                             BlkCreateParam& param) const {
  NxBase* base = context->base;
  const bool dictionary = base->IsDictionary() != 0;
  const std::string logical = base->GetLogicalName().StrGet();
  param.clusterSize = kIndexClusterSize;
  param.initialSize = param.growthStep = dictionary ? kDictionaryIndexFileSize : kIndexFileSize;
  if (oldStatus != nullptr) {
    int rc = BlkComputeParamFromStatus(*oldStatus, param, 1);
    if (rc < 0) return rc;
  }
  const std::vector<nx_index::Section> sectionThenGlobal = {DatabaseSection(logical), GlobalKeys()};
  const std::vector<nx_index::Section> sectionOnly = {DatabaseSection(logical)};
  // A dictionary's sizes come from its own section only.
  const std::vector<nx_index::Section>& sizes = dictionary ? sectionOnly : sectionThenGlobal;
  int value = 0;
  if (ReadKey(sectionThenGlobal, "indexClusterSize", value) == 0) param.clusterSize = static_cast<u32>(value);
  if (ReadKey(sizes, "indexInitSize", value) == 0) param.initialSize = static_cast<u32>(value);
  if (ReadKey(sizes, "indexGrowSize", value) == 0) param.growthStep = static_cast<u32>(value);
  param.maximumFileSize = -1;
  bool limited = false;
  if (ReadKey(sectionOnly, "maximumIndexFileSize", value) == 0 ||
      ReadKey(sectionThenGlobal, "maximumFileSize", value) == 0) {
    param.maximumFileSize = value;
    limited = true;
  }
  value = 0;
  (void)ReadKey(sectionOnly, "suppressFullInit", value);  // default 0
  param.fullInitialisation = static_cast<u32>(value);
  if (const BlkStateParam* data = context->dataFileStatus; data != nullptr) {
    param.version = data->version;
    param.storageHeaderVersion = data->storageHeaderVersion;
    if (data->storageHeaderVersion < 2) {
      if (limited) param.storageHeaderVersion = 2;
    } else if (data->storageHeaderVersion > 2) {
      // The file transaction manager takes the new file among the data
      // file's only when both its stamps agree with the data file's: the
      // modification stamp has moved on since every read-write open.
      param.creationStamp = data->creationStamp;
      param.modificationStamp = data->modificationStamp;
    }
  }
  param.format = 1;
  param.mode = physicalMode;
  param.recordOptions = 1;
  param.kindFlags = NIXOFILE;
  u32 dbVersion = 0, second = 0;
  (void)base->GetDBVersion(dbVersion, second);  // 0 without an administration
  param.indexFormatVersion = dbVersion > kLastOldHeaderDbVersion ? kIndexFormatVersion : 0;
  param.encryption = context->fileEncryption;
  return 0;
}

int NxBPlusTreeIndexService::CloseSession(const NxIndexSessionContext*) {
  // The session's fields are read only inside the section, which a racing
  // open holds while it sets them.
  NxBase* base = sessionBase_.load(std::memory_order_acquire);
  if (base == nullptr) return ERR_NX_INDEX_SESSION_CLOSED;
  {
    nx_index::SessionSection section(base, "NxBPlusTreeIndexService::CloseSession");
    if (!IsSessionOpen()) return ERR_NX_INDEX_SESSION_CLOSED;
    NxTransactionResource* resource = database->CurrentTransactionResource();
    if (resource != nullptr) (void)resource->DeregisterIndexService(this);  // 0 or not registered
    doz->Close();
    delete doz;
    doz = nullptr;
    IdxNoteChange();  // no run over the session's indexes stands any longer
    // Cleared inside the section, so that a racing open finds either the
    // whole session or none.
    database = nullptr;
    sessionBase_.store(nullptr, std::memory_order_release);
  }
  return 0;
}

// ---- Codes and names -----------------------------------------------------

int NxBPlusTreeIndexService::MapErrorCodes(int code) const {
  if (code == 0) return 0;
  SetLastErrorOnBase(code);
  switch (code) {
    case ERR_IDX_NO_MEMORY: return ERR_NX_MEMORY;
    case ERR_IDX_NOT_FOUND: return ERR_NX_KEY_NOT_FOUND;
    case ERR_IDX_KEY_EXISTS: return ERR_NX_DUPLICATE_KEY;
    case -1506:
    case -1507: return ERR_NX_INDEX_LOGICAL_CORRUPTED;
    case ERR_IDX_NO_DICT_ENTRY: return ERR_NX_INTERNAL_ERROR;
    case -1512: return ERR_NX_DUPLICATE_KEY;
    case ERR_IDX_CHECKSUM: return ERR_NX_CHECKSUM_ERROR;
    case ERR_IDX_DAMAGED: return ERR_NX_INDEX_FILE_CORRUPTED;
    case ERR_IDX_KEY_TOO_LONG:
    case ERR_IDX_DATUM_TOO_LONG: return ERR_NX_OVERFLOW;
    case ERR_IDX_CHECK_SHARED: return ERR_NX_NO_ACCESS;
    case ERR_IDX_NO_SUCH_INDEX: return ERR_NX_NO_INDEX;
    case ERR_IDX_NAME_EXISTS: return ERR_NX_INDEX_EXISTS;
    case ERR_IDX_FILE_NOT_FOUND: return ERR_NX_NO_DATABASE;
    case ERR_IDX_FILE_EXISTS: return ERR_NX_DATABASE_EXISTS;
    case ERR_IDX_DISK_FULL: return ERR_NX_DISK_FULL;
    case ERR_IDX_FILE_STATE:
    case ERR_IDX_NO_ACCESS: return ERR_NX_NO_ACCESS;
    case ERR_IDX_FILE_IN_USE: return ERR_NX_NO_SHARE;
    case ERR_IDX_FILE_UNUSABLE: return ERR_NX_NO_ACCESS;
    case IDX_CURSOR_OFF_DATA_BEFORE:
    case IDX_CURSOR_OFF_DATA_BEHIND:
    case IDX_CURSOR_BEFORE_FIRST:
    case IDX_CURSOR_BEHIND_LAST: return ERR_NX_RANGE;
    case WRN_IDX_DISK_NEARLY_FULL: return WRN_NX_DISK_NEARLY_FULL;
    default: return code;
  }
}

int NxBPlusTreeIndexService::GenIndexFileNames(u16 flags, NxString& directory,
                                               NxString& fileName) const {
  return NxBaseLocation::SplitIndexFileName(
      database, (flags & 1) != 0 ? NxBaseLocation::kIndexFileNameConfigured : 0, directory,
      fileName);
}

// ---- Cursors ------------------------------------------------------------------

NxDOZCursor* NxBPlusTreeIndexService::GetPrivateCRU(NxTransactionResource* resource,
                                                    const NxIndexSpec* spec, int& result) {
  result = 0;
  auto* own = const_cast<NxDOZIndexSpec*>(static_cast<const NxDOZIndexSpec*>(spec));
  NxDOZCursor* cursor = own->TakeCachedCRU();
  if (cursor != nullptr) {
    cursor->transaction = resource;
    return cursor;
  }
  result = doz->CruCreate(resource, &cursor, static_cast<i16>(own->GetIM_Id()));
  return cursor;
}

DOZ* NxBPlusTreeIndexService::GetDOZ() const { return doz != nullptr ? doz->GetDOZ() : nullptr; }

void NxBPlusTreeIndexService::UngetPrivateCRU(const NxIndexSpec* spec, NxDOZCursor* cursor) {
  if (cursor == nullptr) return;
  auto* own = const_cast<NxDOZIndexSpec*>(static_cast<const NxDOZIndexSpec*>(spec));
  NxDOZCursor* other = own->CacheCRU(cursor);
  if (other != nullptr) (void)doz->CruDelete(&other);  // deleting a cursor does not fail
}

// ---- Operations with a fixed answer --------------------------------------------

int NxBPlusTreeIndexService::SetStatus() { return ERR_NX_NOT_IMPL; }
int NxBPlusTreeIndexService::BeginTransaction(NxTransactionResource*) { return ERR_NX_NOT_IMPL; }
int NxBPlusTreeIndexService::PrepareTransaction(NxTransactionResource*) { return ERR_NX_NOT_IMPL; }
int NxBPlusTreeIndexService::HasTransactions() { return 1; }
int NxBPlusTreeIndexService::HasNestedTransactions() { return 1; }
int NxBPlusTreeIndexService::HasTransactionCommit() { return 0; }
int NxBPlusTreeIndexService::CanCollect() { return 0; }
