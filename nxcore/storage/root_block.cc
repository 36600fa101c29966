// The root block: create and open of the data file, reading with its
// checks, writing, the storage transaction events and the setters.
#include "nxcore/inc/nxrootblock.h"

#include <cstring>
#include <string>
#include <vector>

#include "inc/internal/nxdbevent.h"
#include "inc/internal/nxsecevent.h"
#include "inc/internal/nxtxnmgr.h"
#include "inc/internal/nxziro.h"
#include "inc/nxbase.h"
#include "inc/nxbaseimpl.h"
#include "inc/nxerror.h"
#include "inc/nxparamset.h"
#include "inc/nxsynch.h"
#include "inc/nxtransres.h"
#include "nxcore/inc/nxadmin.h"
#include "nxcore/inc/nxlocaladmin.h"
#include "nxcore/inc/nxrecoding.h"
#include "nxcore/inc/nxrepswitch.h"
#include "nxcore/inc/nxtempsurrs.h"
#include "nxcore/storage/db_config.h"
#include "nxcore/storage/root_block_format.h"

namespace {

using nx_storage::KeyScope;
using nx_storage::ReadDatabaseKey;

// The marker file that blocks opening a database's files.
constexpr const char kStatusFileName[] = "nixo.sts";
// The internal record of the auto values is saved by its own owner.
constexpr u32 kAutoValueBit = 1u << NxIR_AUTO_VALUE;
constexpr unsigned int kCorruptedInternalRecordEvent = 0x10006;
constexpr const char kOpenedWithChecksumError[] = "opened with checksum error";
// Sizes of a new file's block file, in 512-byte units.
constexpr u32 kDictionarySize = 512;
constexpr u32 kDatabaseSize = 8192;
constexpr u32 kMinClusterSize = 64;
// The block format the reorganisation of old files produces.
constexpr u32 kConvertTo60Format = 7;
constexpr u32 kConvertTo60HeaderVersion = 3;

std::string Text(const NxString& s) { return std::string(s.StrGet()); }

std::string Logical(const NxBase* base) { return base != nullptr ? base->GetLogicalName().StrGet() : ""; }

u16 RunningMode(const NxBase* base) { return base != nullptr ? base->GetRunningMode() : 0; }

bool OnlyReads(const NxBase* base) {
  const u16 mode = base != nullptr ? base->GetOpenMode() : 0;
  return (mode & NxOPEN_READ) != 0 && (mode & NxOPEN_WRITER_MASK) == 0;
}

// The block-file open mode of a new file.
u32 CreateMode(u16 openMode) {
  u32 mode = MODE_SINGLE | MODE_EXCLUSIVE | MODE_RW;
  if ((openMode & NxOPEN_READ) != 0) {
    mode = (openMode & NxOPEN_SHARED_READ) == NxOPEN_SHARED_READ
               ? (MODE_NOCACHE | MODE_READ)
               : (MODE_SINGLE | MODE_EXCLUSIVE | MODE_READ);
  }
  // Tested last, so that shared writing wins over whatever the read bit chose above; the whole
  // mask has to be set, one bit of it is not enough.
  if ((openMode & NxOPEN_SHARED_RW) == NxOPEN_SHARED_RW) mode = MODE_RW;
  return mode;
}

// "ignoreCorruptedRootBlock" of the base's parameters.
u16 IgnoreCorruptedRootBlock(const NxBase* base) {
  NxBaseImpl* impl = base != nullptr ? base->GetBaseImpl() : nullptr;
  if (impl == nullptr) return 0;
  u16 value = 0;
  // The base's own parameters go before those of the open, and the first set that holds the key
  // decides, even with 0.
  const NxParameterSet* sets[] = {impl->baseParams, impl->openParams};
  for (const NxParameterSet* params : sets) {
    if (params != nullptr && params->Find("ignoreCorruptedRootBlock", value) >= 0) return value;
  }
  return 0;
}

void Dispatch(NxBase* base, const NxEvent& event) {
  NxAdmin* admin = base != nullptr ? base->GetAdmin() : nullptr;
  if (admin != nullptr) (void)admin->Dispatch(&event);  // events are advisory
}

void FreeParam(BlkParam* param) {
  BlkParam* owned = param;
  (void)BlkFreeParam(nullptr, owned);  // frees a record the caller made
}


// Whether the record at the start of the file reads as a current root
// block with this encryption.
bool RootBlockReadsWith(ZIRO* file, NxTransactionContext* context, NxEncryption* encryption) {
  // The probe swaps the encryption of the open file, so from here on there is no early return: the
  // former one must be back before anything else reads.
  NxEncryption* before = file->GetEncryption();
  file->SetEncryption(encryption);
  u32 position = 0;
  u32 length = 0;
  int rc = file->First(context, position, 0, nullptr, length);
  bool reads = false;
  if (rc >= 0 || (rc == SEC_ERR_HEADER_CHECKSUM && position != 0)) {
    MemFile memfile;
    rc = file->Read(context, position, length, &memfile, nullptr);
    const u32 header = BlkRecHdSize(file->GetHandle());
    if (rc >= 0 && length > header) {
      // Padded with zeros, so the fields missing from a short record decode as 0.
      std::vector<u8> record(nx_storage::kRootBlockReadSize, 0);
      const u32 data = length - header;
      std::memcpy(record.data(), memfile.GetPtr(static_cast<int>(header)),
                  data < record.size() ? data : record.size());
      NxRootBlockFields fields;
      nx_storage::DecodeResult info;
      const int decoded = nx_storage::DecodeRootBlock(record.data(), data, fields, info);
      // A read that succeeds does not prove the key, so the record's own checksum decides. Older
      // formats are turned down because they carry none.
      reads = decoded >= 0 && info.versionAt0 > nx_storage::kLastOlderFormat &&
              info.storedChecksum == info.computedChecksum;
    }
  }
  file->SetEncryption(before);
  return reads;
}

// Whether a data file opened for a re-encryption is already wholly on the
// target: the run's final commit clears the resume point, sets the file's
// encrypted flag to the target's and rewrites the first record with the
// target alone. Before the run's first commit the resume point is clear too,
// but the flag (or the first record) still tells the old encryption.
bool AtRecodingTarget(ZIRO* file, NxTransactionContext* context, NxRecoding* recoding) {
  if (file->GetLastRecodedSecId() != 0) return false;
  NxEncryption* old = recoding->GetFirst();
  NxEncryption* target = recoding->GetSecond();
  const bool encrypted = file->IsEncrypted() != 0;
  // Without an old encryption the run encrypts a plain file, so the flag being set already means
  // done; without a target it decrypts, and the cleared flag does.
  if (old == nullptr) return encrypted;
  if (target == nullptr) return !encrypted;
  // Between two keys the flag is set before and after, so only the first record tells. It must
  // read with the target and must not read with the old one.
  return encrypted && RootBlockReadsWith(file, context, target) &&
         !RootBlockReadsWith(file, context, old);
}

}  // namespace

// The block keeps a context of its own for work outside a transaction of the base. The fetch limit
// starts one below StartOfTempSurrs().
NxRootBlock::NxRootBlock(NxBase* baseIn) : base(baseIn), ownContext(new NxTransactionContext) {
  if (base != nullptr) dataFileName = base->GetPhysicalName();
  creationTime.Now();
  typeMgrVersion = 5;
  lastFetchableSurr = StartOfTempSurrs();
  --lastFetchableSurr;
}

NxRootBlock::~NxRootBlock() {
  if (dataFile != nullptr) {
    // Deregistered before closing, so the file cannot call back into an object that is being
    // destroyed.
    dataFile->RemoveCallbackReferenceTo(this);
    (void)dataFile->Close();  // the owner closes first; this is the last resort
    delete dataFile;
  }
  delete ownContext;
}

// Work joins the base's current transaction when there is one; otherwise the block's own context
// stands in.
NxTransactionContext* NxRootBlock::Context() {
  NxTransactionResource* resource = base != nullptr ? base->CurrentTransactionResource() : nullptr;
  return resource != nullptr ? static_cast<NxTransactionContext*>(resource) : ownContext;
}

// The block's own manager goes first, then the base's internal transaction, then the one the open
// file already has. The result is null when none of the three is there.
TransactionManager* NxRootBlock::Manager() {
  if (ownManager != nullptr) return ownManager;
  TransactionManager* manager = base != nullptr ? base->InternalTransaction() : nullptr;
  if (manager == nullptr && dataFile != nullptr) manager = dataFile->GetTransactionManager();
  return manager;
}

// Works out path, kind and sizes, makes the block file, then writes the first root block into it.
// Settings are layered: defaults, then the template's values, then configuration keys, so a later
// step overrides an earlier one and their order matters. A failure after the file was made removes
// it again.
int NxRootBlock::Create(u32 dictionaryId, u32 typeMgrVersionIn, NxBaseLocation location,
                        NxRootBlock* templateBlock, NxEncryption* encryption) {
  if (dictionaryId >= 1 && dictionaryId <= 10) return ERR_NX_ILLEGAL_USE;
  if (base == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  if (dataFile != nullptr) return base->MapInitialErrorCodes(SEC_ERR_FILE_EXISTS);
  const u16 runningMode = RunningMode(base);
  const bool reorg = (location.flags & NxBaseLocation::NxREORG) != 0;
  NxString target(base->GetPhysicalName());
  if (reorg) {
    auto* admin = dynamic_cast<NxLocalAdmin*>(base->GetAdmin());
    if (admin != nullptr) target = admin->GetDatabasePath();
  }
  int rc = location.MakePath(target, nullptr);
  if (rc < 0) return base->MapInitialErrorCodes(rc);
  location.flags |= NxBaseLocation::NxCREATEBASE;
  NxString name;
  rc = location.ConstructDataFileName(name, NxString(Logical(base).c_str()), target);
  if (rc < 0) return base->MapInitialErrorCodes(rc);
  dataFileName = name;

  u32 kind = ZIRO_DATAFILE | ZIRO_NIXOFILE;
  // In one-file mode the same file is data file and index file at once. The choices here go both
  // into the kind flags of the block file and into dbProperties, which is a field of the root
  // block.
  if ((location.flags & NxBaseLocation::NxFILE) != 0) {
    kind = ZIRO_DATAFILE | ZIRO_IDXFILE | ZIRO_NIXOFILE | NIXO_ONEFILE;
    dbProperties |= NxADM_DBPROPS_ONE_FILE;
  }
  // Asked before IsDictionary, so a master dictionary gets its own kind even if it counts as a
  // dictionary too.
  if (base->IsMasterDict()) {
    kind |= NIXO_MASTERDICT;
    dbProperties |= NxADM_DBPROPS_MASTERDICT;
  } else if (base->IsDictionary()) {
    kind |= NIXO_DICTIONARY;
    dbProperties |= NxADM_DBPROPS_DICTIONARY;
  } else {
    kind |= NIXO_DATABASE;
  }
  if (!parentBaseName.IsEmpty()) {
    kind |= NIXO_WORKSPACE;
    dbProperties |= NxADM_DBPROPS_WORKSPACE;
  }
  dbProperties |= NxADM_DBPROPS_MERGE_IXFILES;

  auto* param = new BlkCreateParam();
  const bool dictionary = base->IsDictionary() != 0;
  param->clusterSize = kMinClusterSize;
  param->initialSize = dictionary ? kDictionarySize : kDatabaseSize;
  param->growthStep = dictionary ? kDictionarySize : kDatabaseSize;
  param->compression = 0;
  param->mode = CreateMode(base->GetOpenMode());
  param->recordOptions = 0;
  param->kindFlags = kind;
  // Kept before the template and the keys change version, since the raising of old formats below
  // compares with it.
  const u32 defaultFormat = param->version;
  if (templateBlock != nullptr && templateBlock->dataFile != nullptr) {
    // The first call makes the status record, the second fills it.
    BlkStateParam* status = nullptr;
    if (templateBlock->dataFile->Status(templateBlock->Context(), status) >= 0 &&
        status != nullptr && templateBlock->dataFile->Status(templateBlock->Context(), status) >= 0) {
      param->version = status->version;
      param->compression = status->compression;
      (void)BlkComputeParamFromStatus(*status, *param, 0);  // always 0
      if (status->storageHeaderVersion > 1) param->storageHeaderVersion = status->storageHeaderVersion;
    }
    if (status != nullptr) FreeParam(status);
    dbProperties |= templateBlock->dbProperties & NxADM_RECOVERY_SUPRESSED;
    convert2DupTree = templateBlock->convert2DupTree;
  }

  const std::string logical = Logical(base);
  std::string dictionaryName = Text(dictLogicalName);
  int value = 0;
  // 0 keeps the default; anything else below 64, negative values included, becomes 64.
  if (ReadDatabaseKey(logical, "dataClusterSize", KeyScope::kDatabaseThenGlobal, value) == 0 &&
      value != 0) {
    param->clusterSize = value < static_cast<int>(kMinClusterSize) ? kMinClusterSize
                                                                   : static_cast<u32>(value);
  }
  u16 fixedSize = 0;
  if (ReadDatabaseKey(logical, "enableFixedSizeOptimization", KeyScope::kDatabaseThenGlobal,
                      fixedSize) == 0 &&
      fixedSize != 0) {
    param->recordOptions |= BLK_OPT_NO_MERGE;
  }
  // Sizes: the database's section, then its dictionary's, then (not for
  // a dictionary) the global keys.
  auto sized = [&](const char* key, u32& field) {
    // The first place that has the key wins, and a 0 found there is taken as it is.
    int v = 0;
    if (ReadDatabaseKey(logical, key, KeyScope::kDatabaseOnly, v) == 0 ||
        (!dictionaryName.empty() &&
         ReadDatabaseKey(dictionaryName, key, KeyScope::kDatabaseOnly, v) == 0) ||
        (!dictionary && ReadDatabaseKey(logical, key, KeyScope::kGlobalOnly, v) == 0)) {
      field = static_cast<u32>(v);
    }
  };
  sized("dataInitSize", param->initialSize);
  sized("dataGrowSize", param->growthStep);
  param->maximumFileSize = -1;
  // A one-file database keeps -1 here. Otherwise the key for data files, looked up for this
  // database only, goes before the general one.
  if ((location.flags & NxBaseLocation::NxFILE) == 0) {
    if (ReadDatabaseKey(logical, "maximumDataFileSize", KeyScope::kDatabaseOnly, value) == 0 ||
        ReadDatabaseKey(logical, "maximumFileSize", KeyScope::kDatabaseThenGlobal, value) == 0) {
      param->maximumFileSize = value;
    }
  }
  value = 0;
  (void)ReadDatabaseKey(logical, "suppressFullInit", KeyScope::kDatabaseOnly, value);
  param->fullInitialisation = static_cast<u32>(value);
  value = 0;
  // Replaces all the kind flags gathered above, not just some of them.
  if (ReadDatabaseKey(logical, "dataFileKind", KeyScope::kDatabaseOnly, value) == 0 && value != 0) {
    param->kindFlags = static_cast<u32>(value);
  }
  if ((runningMode & NxRM_CONVERT_TO_60) != 0) {
    param->version = kConvertTo60Format;
    param->storageHeaderVersion = kConvertTo60HeaderVersion;
  } else {
    value = 0;
    if (ReadDatabaseKey(logical, "fileFormat", KeyScope::kDatabaseOnly, value) == 0 ||
        (!dictionaryName.empty() &&
         ReadDatabaseKey(dictionaryName, "fileFormat", KeyScope::kDatabaseOnly, value) == 0) ||
        ReadDatabaseKey(logical, "fileFormat", KeyScope::kGlobalOnly, value) == 0) {
      param->version = static_cast<u32>(value);
    }
    // With a template, a format of 4 or less is not used when the default is higher: 3 becomes 5.
    // This comes after the keys, so it holds against them too.
    if (templateBlock != nullptr && param->version < defaultFormat && param->version <= 4) {
      param->version = 5;
    }
    // Formats up to 3 get header version 0 and lose the ZIRO_NIXOFILE kind, but only while the
    // maximum file size is still -1.
    if (param->version <= 3 && param->maximumFileSize == -1) {
      param->storageHeaderVersion = 0;
      param->kindFlags &= ~ZIRO_NIXOFILE;
    }
  }
  if (param->storageHeaderVersion >= 3) param->creationStamp = creationTime;
  if (base->GetOpenMode() == NxOPEN_EXCLUSIVE_SEQUENTIAL) param->mode |= MODE_SEQUENTIAL_SCAN;
  param->encryption = encryption;

  dataFile = new ZIRO(ZIRO_DATAFILE);
  const std::string file = Text(dataFileName);
  BlkCreateParam* given = param;
  rc = dataFile->Create(file.c_str(), given, Manager());
  // The existing file is replaced only in a reorganisation whose template is marked as started; in
  // other cases it is left alone and the creation fails.
  if (rc == SEC_ERR_FILE_EXISTS && templateBlock != nullptr &&
      (templateBlock->dbProperties & NxADM_REORG_STARTED) != 0 && reorg) {
    // A copy left by an earlier reorganisation that never finished.
    rc = BlkErase(file.c_str());
    if (rc >= 0) rc = dataFile->Create(file.c_str(), given, Manager());
  }
  FreeParam(given);
  // Noted before rc is used for the root block write: only a file this call made may be erased
  // below, never one that was already there and made the creation fail.
  const bool created = rc >= 0;
  if (rc >= 0) {
    // The first user id moves up by one from its initial value and its B part is cleared, as
    // SetFirstUserSurr does.
    ++firstUserSurr;
    firstUserSurr.B = 0;
    if (templateBlock != nullptr && (runningMode & NxRM_CONVERT_TO_60) == 0) {
      version = templateBlock->version;
      neededBuild = templateBlock->neededBuild;
    } else {
      version = NxDBVERSION;
      neededBuild = NxCREATED_NEEDED_BUILD;
    }
    typeMgrVersion = static_cast<u16>(typeMgrVersionIn);
    modificationTime = creationTime;
    rc = WriteRootBlock(firstUserSurr);
  }
  if (rc < 0) {
    (void)dataFile->Close();  // the creation already failed
    delete dataFile;
    dataFile = nullptr;
    // A file made here without its root block is no database: it goes, so
    // that it neither opens nor blocks the next creation.
    if (created) (void)BlkErase(file.c_str());
    return base->MapInitialErrorCodes(rc);
  }
  return rc;
}

// The checks that need no open file come first, then the lock file, then the block file, then the
// encryption state. The root block's fields are not loaded here; ReadRootBlock does that.
int NxRootBlock::Open(NxBaseLocation location, NxEncryption* encryption) {
  if (base == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  NxString name;
  int rc = location.ConstructDataFileName(name, NxString(Logical(base).c_str()),
                                          base->GetPhysicalName());
  if (rc < 0) return rc;
  dataFileName = name;
  if ((location.flags & NxBaseLocation::NxFILE) != 0) dbProperties |= NxADM_DBPROPS_ONE_FILE;
  const std::string file = Text(dataFileName);
  if (!file.empty() && file.back() == '_') return ERR_NX_IS_DICTIONARY;
  if (dataFile != nullptr) return 0;
  {
    std::string directory = file;
    const size_t slash = directory.find_last_of('/');
    // For /data/x.dat the marker looked for is /data/nixo.sts; a name without a slash leaves the
    // directory empty and the marker relative to the working directory.
    directory = slash == std::string::npos ? std::string() : directory.substr(0, slash + 1);
    if (bksaccess((directory + kStatusFileName).c_str(), 0) == 0) return ERR_NX_STATUS_FILE_EXISTS;
  }
  u32 physicalMode = 0;
  (void)location.ComputePhysicalOpenMode(base->GetOpenMode(), physicalMode, 0);  // always 0
  u16 fixedSize = 0;
  (void)ReadDatabaseKey(Logical(base), "enableFixedSizeOptimization",
                        KeyScope::kDatabaseThenGlobal, fixedSize);
  rc = CreateLockFile();
  if (rc < 0) return rc;

  dataFile = new ZIRO(ZIRO_DATAFILE);
  // A conversion opens the file for reading whatever the base's mode: the low two bits are cleared
  // and MODE_READ is put in.
  if ((RunningMode(base) & NxRM_CONVERT) != 0) physicalMode = (physicalMode & ~3u) | MODE_READ;
  auto* param = new BlkOpenParam();
  param->mode = physicalMode;
  if (base->GetOpenMode() == NxOPEN_EXCLUSIVE_SEQUENTIAL) param->mode |= MODE_SEQUENTIAL_SCAN;
  param->recordOptions = fixedSize != 0 ? BLK_OPT_NO_MERGE : 0;
  param->encryption = encryption;
  BlkOpenParam* given = param;
  rc = dataFile->Open(file.c_str(), given, Manager());
  FreeParam(given);
  if (rc >= 0) {
    NxBaseImpl* impl = base->GetBaseImpl();
    if (impl != nullptr && impl->IsRecoding()) {
      if (BlkGetVersion(dataFile->GetHandle()) < 7) {
        rc = ERR_NX_DATABASE_VERSION;
      } else if (encryption != nullptr &&
                 (encryption->properties & NX_ENC_PROPS_RECODING) != 0 &&
                 AtRecodingTarget(dataFile, Context(), static_cast<NxRecoding*>(encryption))) {
        // Walking it again would read the new records with the old key.
        dataFile->SetEncryption(static_cast<NxRecoding*>(encryption)->GetSecond());
        recodingDone = 1;
      }
    } else if (dataFile->GetLastRecodedSecId() != 0) {
      // A resume point outside a re-encryption means a run stopped midway: some records have the
      // new encryption and some the old, so one key cannot read the file.
      rc = ERR_NX_RECODING_CANCELED_CALL_RECODING;
    }
  } else if (rc == SEC_ERR_INCONSISTENT) {
    rc = ERR_NX_DATABASE_INCONSISTENT;
  }
  if (rc == SEC_ERR_FILE_EXISTS) return rc;
  if (rc < 0) {
    if (dataFile->GetHandle() != nullptr) (void)dataFile->Close();  // already failing
    delete dataFile;
    dataFile = nullptr;
    rc = base->MapInitialErrorCodes(rc);
    // Only this opener's entry goes: others listed stay protected.
    (void)UnlinkLockFile();
    return rc;
  }
  return rc;
}

// Three things can speak for the record: the agreement of key and encrypted flag, the block
// layer's own check, and the checksum inside the root block. Apart from the own address, stored
// changes only when the checks are passed, but the base's running mode may already have been
// altered when a failure is returned.
int NxRootBlock::ReadStored(NxRootBlockFields& stored) {
  if (dataFile == nullptr) return SEC_ERR_NO_FILE;
  NxTransactionContext* context = Context();
  const u16 runningMode = RunningMode(base);
  const bool reorg = (runningMode & NxRM_REORG) != 0;
  const u16 ignore = reorg ? IgnoreCorruptedRootBlock(base) : 0;
  const bool tolerant = reorg && ignore != 0;
  // While the records are re-encrypted the file's flag still tells the
  // old encryption.
  NxEncryption* considered = dataFile->GetEncryption();
  // The property bit is what tells that the object is an NxRecoding, so the cast depends on it.
  // Its first encryption may be null, which then counts as no encryption given.
  if (considered != nullptr && (considered->properties & NX_ENC_PROPS_RECODING) != 0) {
    considered = static_cast<NxRecoding*>(considered)->GetFirst();
  }
  const bool encryptionGiven = considered != nullptr;
  const bool encrypted = dataFile->IsEncrypted() != 0;
  // Key and flag have to agree: a key for a plain file and a missing key for an encrypted one get
  // different codes. A tolerant reorganisation goes on to the read either way.
  if (!tolerant) {
    if (encryptionGiven && !encrypted) return ERR_NX_BASE_NOT_ENCRYPTED;
    if (!encryptionGiven && encrypted) return ERR_NX_INVALID_ENCRYPT_DESC;
  }
  // With no known address the first record of the file is taken as the root block; its address is
  // then remembered in the caller's copy.
  if (stored.internalRecordIds[NxIR_OWN_ADDR] == 0) {
    u32 position = 0, length = 0;
    int rc = dataFile->First(context, position, 0, nullptr, length);
    // A damaged first record is still found: the read below decides.
    if (rc < 0 && !(rc == SEC_ERR_HEADER_CHECKSUM && position != 0)) return rc;
    stored.internalRecordIds[NxIR_OWN_ADDR] = position;
  }
  const u32 header = BlkRecHdSize(dataFile->GetHandle());
  MemFile memfile;
  u32 length = 0;
  int rc = dataFile->Read(context, stored.internalRecordIds[NxIR_OWN_ADDR], length, &memfile,
                          nullptr);
  // The record's bytes behind its header, zero after what was read.
  std::vector<u8> record(nx_storage::kRootBlockReadSize, 0);
  bool verify = true;
  if (rc >= 0) {
    const u32 data = length > header ? length - header : 0;
    std::memcpy(record.data(), memfile.GetPtr(static_cast<int>(header)),
                data < record.size() ? data : record.size());
    length = data;
  } else if (rc == SEC_ERR_HEADER_CHECKSUM && (tolerant || (!encryptionGiven && !encrypted))) {
    // The block layer's own check failed. Only a reorganisation told to
    // ignore it reads the record unchecked; a plain file still has the
    // root block's checksum to decide.
    const int size = memfile.SizeGet();
    const u32 data = size > static_cast<int>(header) ? static_cast<u32>(size) - header : 0;
    std::memcpy(record.data(), memfile.GetPtr(static_cast<int>(header)),
                data < record.size() ? data : record.size());
    length = data < record.size() ? data : static_cast<u32>(record.size());
    verify = !tolerant;
  } else if (rc == SEC_ERR_HEADER_CHECKSUM) {
    NxAdmin* admin = base != nullptr ? base->GetAdmin() : nullptr;
    if (admin != nullptr && admin->InterestedListener(1, kCorruptedInternalRecordEvent)) {
      NxCorruptedRecordEventInt event(base, ERR_NX_CHECKSUM_ERROR,
                                      stored.internalRecordIds[NxIR_OWN_ADDR], 0, &memfile);
      (void)admin->Dispatch(&event);  // advisory
    }
    return ERR_NX_ROOTBLOCK_CHECKSUM;
  } else {
    return rc;
  }

  // The first four bytes, low byte first, are the format: 0A 00 00 00 gives 10. Fewer than four
  // bytes give 0, which goes the way of the older formats and is judged there.
  const u32 format = length >= 4 ? (record[0] | record[1] << 8 | record[2] << 16 |
                                    static_cast<u32>(record[3]) << 24)
                                 : 0;
  if (format <= nx_storage::kLastOlderFormat) {
    // Older records carry no checksum of their own: one whose block check
    // failed is trusted only by a reorganisation told to ignore that.
    if (rc == SEC_ERR_HEADER_CHECKSUM && !tolerant) return ERR_NX_ROOTBLOCK_CHECKSUM;
    return ReadOlder(record.data(), length, stored);
  }
  NxRootBlockFields decoded = stored;
  nx_storage::DecodeResult info;
  // The result is held back: with damage or a wrong key the fields may be nonsense, and the
  // version and checksum tests below give the more telling code.
  const int decodeRc = nx_storage::DecodeRootBlock(record.data(), length, decoded, info);
  if (info.versionAt0 == NxDBVERSION && info.versionAt18 == NxDBVERSION &&
      (runningMode & NxRM_CONVERT) != 0 && base != nullptr) {
    base->ResetRunningMode(NxRM_CONVERT | NxRM_REORG);  // nothing to convert
  }
  // A higher format alone is accepted as long as the file declares itself compatible with this
  // one; only both being higher is refused.
  if (info.versionAt0 > NxDBVERSION && decoded.compatibilityVersion > NxDBVERSION) {
    return ERR_NX_DATABASE_NEWER_VERSION;
  }
  if (verify && info.storedChecksum != info.computedChecksum) {
    // On an encrypted file a wrong checksum is taken as a sign of the wrong key, on a plain one as
    // damage. A reorganisation not told to ignore it reports the key in both cases.
    if (!reorg) return encrypted ? ERR_NX_INVALID_ENCRYPT_DESC : ERR_NX_ROOTBLOCK_CHECKSUM;
    if (!ignore) return ERR_NX_INVALID_ENCRYPT_DESC;
    Dispatch(base, NxTextMessageEvent(NxString(kOpenedWithChecksumError), ERR_NX_ROOTBLOCK_CHECKSUM));
  } else if (verify && tolerant && encryptionGiven && encrypted) {
    // An encrypted file whose checksum is right gave nothing to ignore, so asking for tolerance is
    // answered as a wrong parameter.
    return ERR_NX_ILLEGAL_PARAMETER;
  } else if (!verify) {
    Dispatch(base, NxTextMessageEvent(NxString(kOpenedWithChecksumError), SEC_ERR_HEADER_CHECKSUM));
  }
  // Past the checks a field that runs past the record is damage too.
  if (decodeRc < 0) return decodeRc;
  if (decoded.neededBuild > NxKERNEL_BUILD) return ERR_NX_DATABASE_NEWER_VERSION;
  // Read again, because the reset above may have changed it.
  const u16 mode = RunningMode(base);
  if (base != nullptr && (mode & NxRM_CONVERT_TYPEMGR) != 0 && decoded.typeMgrVersion == 5 &&
      ((mode & NxRM_REINDEX) != 0 ||
       (info.versionAt0 == NxDBVERSION && info.versionAt18 == NxDBVERSION))) {
    // The type manager version is already 5, so the modes that would convert it are dropped; with
    // reindexing asked for, the two format stamps do not matter.
    base->ResetRunningMode(NxRM_REINDEX | NxRM_REORG | NxRM_CONVERT_TYPEMGR);
  }
  stored = decoded;
  return 0;
}

int NxRootBlock::ReadOlder(const u8* record, u32 length, NxRootBlockFields& stored) {
  NxRootBlockFields decoded = stored;
  nx_storage::DecodeResult info;
  const int rc = nx_storage::DecodeOlderRootBlock(record, length, decoded, info);
  if (rc < 0) return rc;
  const u16 mode = RunningMode(base);
  const u32 format = info.versionAt0;
  if (format <= 10 && (mode & NxRM_CONVERT_TYPEMGR) != 0 && base != nullptr &&
      base->IsDictionary()) {
    // Besides the code, the failed mode is set, which keeps Flush4Close from rewriting an
    // unchanged root block for the conversion's sake.
    base->SetRunningMode(NxRM_FAILED);
    return ERR_NX_ILLEGAL_USE;
  }
  if (format <= nx_storage::kLastOldReadOnlyFormat && (mode & NxRM_CONVERT_ROOTBLOCK) == 0) {
    u16 allowed = 0;
    (void)ReadDatabaseKey(Logical(base), "allowNIXO40DatabaseFormat",
                          KeyScope::kDatabaseThenGlobal, allowed);
    // Both are needed: a mode that only reads and the key that allows it. A conversion of the root
    // block skips the test.
    if (!(OnlyReads(base) && allowed != 0)) {
      if (base != nullptr) base->SetRunningMode(NxRM_FAILED);
      return ERR_NX_DATABASE_VERSION;
    }
  }
  // The format is stored twice; differing copies mean the record cannot be relied on.
  if (info.versionAt0 != info.versionAt18) return ERR_NX_DATABASE_VERSION;
  stored = decoded;
  return 0;
}

int NxRootBlock::ReadRootBlock(NxObjId& firstUserId) {
  // Worked on as a copy, so the fields of a failed read do not reach this object.
  NxRootBlockFields stored = *this;
  int rc = ReadStored(stored);
  const u16 mode = RunningMode(base);
  if (rc >= 0) {
    if (stored.typeMgrVersion <= 4 && (mode & NxRM_CONVERT_TYPEMGR) != 0 &&
        (mode & (NxRM_REORG | NxRM_REINDEX)) != 0) {
      stored.typeMgrVersion = 5;
    }
    if (base != nullptr) (void)base->UpdateTypeMgrVersion(stored.typeMgrVersion);  // advisory
    // The workspace bit follows the parent name whatever the file says. The dictionary bit below
    // is only added, for a base that names no dictionary, and not taken away.
    if (stored.parentBaseName.IsEmpty()) {
      stored.dbProperties &= static_cast<u16>(~NxADM_DBPROPS_WORKSPACE);
    } else {
      stored.dbProperties |= NxADM_DBPROPS_WORKSPACE;
    }
    if (stored.dictLogicalName.IsEmpty()) stored.dbProperties |= NxADM_DBPROPS_DICTIONARY;
    static_cast<NxRootBlockFields&>(*this) = stored;
    firstUserId = firstUserSurr;
  }
  if ((mode & NxRM_CONVERT) != 0) dbProperties |= NxADM_DBPROPS_MERGE_IXFILES;
  return base != nullptr ? base->MapOperationalErrorCodes(rc) : rc;
}

// Here null means the usual context; WriteRootBlockAs takes a null context literally, which
// StartCommittingTransaction needs.
int NxRootBlock::WriteRootBlock(NxObjId& firstUserId, NxTransactionContext* given) {
  return WriteRootBlockAs(firstUserId, given != nullptr ? given : Context());
}

int NxRootBlock::WriteRootBlockAs(NxObjId& firstUserId, NxTransactionContext* context) {
  // A base that only reads reports success without writing, so closing and committing need no test
  // of their own.
  if (OnlyReads(base)) return 0;
  if (dataFile == nullptr) return SEC_ERR_NO_FILE;
  NxAutoTxn txn(context, Manager());
  // Encoding puts the new checksum into the image; the member takes it over only after the write
  // has succeeded. firstUserId goes into the image alone, not into this object.
  NxRootBlockFields image = *this;
  image.firstUserSurr = firstUserId;
  std::vector<u8> record(nx_storage::kRootBlockSize);
  int rc = nx_storage::EncodeRootBlock(image, record.data());
  if (rc >= 0) {
    const u32 header = BlkRecHdSize(dataFile->GetHandle());
    MemFile memfile;
    memfile.SizeSet(static_cast<int>(header + nx_storage::kRootBlockSize));
    std::memcpy(memfile.GetPtr(static_cast<int>(header)), record.data(), record.size());
    const u32 total = header + nx_storage::kRootBlockSize;
    dataFile->BeginSync();
    u32& own = internalRecordIds[NxIR_OWN_ADDR];
    // The first write creates the record and notes its id if that worked; later ones update the
    // same record.
    if (own != 0) {
      rc = dataFile->Update(context, own, total, &memfile, nullptr);
    } else {
      u32 id = 0;
      rc = dataFile->New(context, id, total, &memfile);
      if (rc >= 0) own = id;
    }
    dataFile->EndSync();
    if (rc >= 0) checksum = image.checksum;
  }
  rc = txn.Check(rc);
  return base != nullptr ? base->MapOperationalErrorCodes(rc) : rc;
}

int NxRootBlock::Flush(NxTransactionContext* context) { return WriteRootBlock(firstUserSurr, context); }

// Writes the root block at closing if it is dirty, or once more after a reorganisation or
// conversion that did not fail. A conversion first lifts both version fields to the current
// format.
int NxRootBlock::Flush4Close(NxReplicatorSwitch* sw) {
  if (dataFile == nullptr) return 0;
  const u16 mode = RunningMode(base);
  if (!dirty) {
    const bool rewrite = (mode & (NxRM_REORG | NxRM_CONVERT | NxRM_CONVERT_ROOTBLOCK)) != 0 &&
                         (mode & NxRM_FAILED) == 0;
    if (!rewrite) return 0;
  }
  if ((mode & (NxRM_CONVERT | NxRM_CONVERT_TYPEMGR | NxRM_CONVERT_TO_60 |
               NxRM_CONVERT_ROOTBLOCK)) != 0) {
    int dup = 0;
    // The key decides if there is one. The fallback looks at the old version, so this has to run
    // before version is overwritten below.
    if (ReadDatabaseKey(Logical(base), "indexConvert2DupTree", KeyScope::kDatabaseThenGlobal,
                        dup) == 0) {
      convert2DupTree = static_cast<u16>(dup);
    } else if (version <= nx_storage::kFormatWithRuntime) {
      convert2DupTree = 1;
    }
    version = NxDBVERSION;
    compatibilityVersion = NxDBVERSION;
    if (sw == nullptr || !sw->IsTidSidModChangePrevented()) modificationTime.Now();
    neededBuild = NxCREATED_NEEDED_BUILD;
  }
  return Flush();  // mapped by the write
}

int NxRootBlock::Close() {
  if (dataFile == nullptr) return 0;
  dataFile->RemoveCallbackReferenceTo(this);
  int rc = dataFile->Close();
  delete dataFile;
  dataFile = nullptr;
  // The lock entry goes even if closing failed, and the first error is the one returned.
  const int unlinked = UnlinkLockFile();
  if (rc >= 0 && unlinked < 0) rc = unlinked;
  return base != nullptr ? base->MapOperationalErrorCodes(rc) : rc;
}

int NxRootBlock::StartedTransaction() { return 0; }

int NxRootBlock::StartCommittingTransaction(NxTransactionContext* committing) {
  // Internal records are saved before dirty is looked at, so a root block change made by the
  // saving still goes out with this commit.
  if (internalRecordMask != 0) {
    auto* admin = base != nullptr ? dynamic_cast<NxLocalAdmin*>(base->GetAdmin()) : nullptr;
    if (admin != nullptr) {
      // A record that could not be saved must not commit silently.
      const int rc = admin->SaveInternalRecords(internalRecordMask & ~kAutoValueBit);
      if (rc < 0) return rc;
    }
  }
  // The committing transaction may be one the block file began for itself
  // (an index file made inside a storage transaction of its own): only its
  // context may write while it commits, even a null one.
  return dirty ? WriteRootBlockAs(firstUserSurr, committing) : 0;
}

// The marks go only now, since a write before the commit can still be rolled back.
int NxRootBlock::CommittedTransaction() {
  internalRecordMask = 0;
  dirty = 0;
  return 0;
}

int NxRootBlock::AbortedTransaction() {
  if (!dirty) return 0;
  // ReadRootBlock below overwrites the fields with the file's state, so what must outlive the
  // abort is set aside first.
  const NxString logical = dictLogicalName;
  const NxString physical = dictPhysicalName;
  const NxObjId firstUser = firstUserSurr;
  const NxObjId lastFetchable = lastFetchableSurr;
  NxObjId stored;
  const int rc = ReadRootBlock(stored);
  if (rc < 0) return rc;
  const NxObjId fileFirstUser = firstUserSurr;
  const NxObjId fileLastFetchable = lastFetchableSurr;
  dictLogicalName = logical;
  dictPhysicalName = physical;
  // Ids once handed out are never handed out again: the higher first user
  // id and the lower fetch limit stay, and the root block stays dirty
  // until they are written.
  if ((firstUser != fileFirstUser) > 0) firstUserSurr = firstUser;
  // Comparing ids with != gives a signed result here, below 0 when the left one is lower. A first
  // user id of 120 against 100 in the file stays 120 and leaves the block dirty.
  if ((lastFetchable != fileLastFetchable) < 0) lastFetchableSurr = lastFetchable;
  dirty = (firstUserSurr == fileFirstUser && lastFetchableSurr == fileLastFetchable) ? 0 : 1;
  return 0;
}

int NxRootBlock::SetCallback(TransactionCallback* callback) {
  return dataFile != nullptr ? dataFile->SetCallback(callback) : SEC_ERR_NO_FILE;
}

// Without a file there is nothing to flush, and that is success; the same holds for Sync and
// ShrinkMemory.
int NxRootBlock::FlushFile() { return dataFile != nullptr ? BlkFlush(dataFile->GetHandle()) : 0; }

int NxRootBlock::Sync() {
  if (dataFile == nullptr) return 0;
  dataFile->BeginSync();
  const int rc = BlkSync(dataFile->GetHandle());
  dataFile->EndSync();
  return rc;
}

int NxRootBlock::ShrinkMemory(int level) {
  if (dataFile == nullptr) return 0;
  dataFile->BeginSync();
  const int rc = BlkShrinkMemory(dataFile->GetHandle(), level);
  dataFile->EndSync();
  return rc;
}

int NxRootBlock::GetDBStatus(NxDBStat& status) const {
  if (dataFile == nullptr) return ERR_NX_NOT_OPENED;
  BlkStateParam state;
  // Status is given a record to fill and needs one call; in Create it starts from null, is called
  // twice, and the record must be freed.
  BlkStateParam* filled = &state;
  dataFile->BeginSync();
  const int rc = dataFile->Status(nullptr, filled);
  dataFile->EndSync();
  if (rc < 0) return rc;
  status.clusterSize = state.clusterSize;
  status.recordHeaderSize = static_cast<u16>(state.recordHeaderSize);
  return 0;
}

int NxRootBlock::IsInternalRecord(u32 recordId) const {
  for (u32 id : internalRecordIds) {
    if (id == recordId) return 1;
  }
  return 0;
}

u32 NxRootBlock::GetInternalRecordId(u32 slot) const {
  return slot < NxIR_DIM ? internalRecordIds[slot] : 0;
}

// An index out of range is ignored. Unlike the setters below this leaves dirty alone.
void NxRootBlock::SetInternalRecordId(u32 slot, u32 recordId) {
  if (slot < NxIR_DIM) internalRecordIds[slot] = recordId;
}

int NxRootBlock::GetLastFetchableSurr(NxObjId& id) const {
  id = lastFetchableSurr;
  return 0;
}

int NxRootBlock::SetLastFetchableSurr(const NxObjId& id) {
  lastFetchableSurr = id;
  // The limit is kept without its B part, like the first user id, and dirty sends it out with the
  // next commit.
  lastFetchableSurr.B = 0;
  dirty = 1;
  return 0;
}

int NxRootBlock::SetFirstUserSurr(const NxObjId& id) {
  firstUserSurr = id;
  firstUserSurr.B = 0;
  dirty = 1;
  return 0;
}

void NxRootBlock::SetDBDictionary(const NxString& logical, const NxString& physical) {
  dictLogicalName = logical;
  dictPhysicalName = physical;
  dirty = 1;
}

void NxRootBlock::GetDBDictionary(NxString& logical, NxString& physical) const {
  logical = dictLogicalName;
  physical = dictPhysicalName;
}

int NxRootBlock::SetDictId(const NxString& first, const NxString& second) {
  // Older formats refuse both setting and reading the id, which is kept in the dictionary name
  // fields.
  if (version < nx_storage::kFormatWithDictId) return ERR_NX_DICTIONARY_VERSION;
  SetDBDictionary(first, second);
  return 0;
}

int NxRootBlock::GetDictId(NxString& first, NxString& second) const {
  if (version < nx_storage::kFormatWithDictId) return ERR_NX_DICTIONARY_VERSION;
  GetDBDictionary(first, second);
  return 0;
}

int NxRootBlock::SetConvert2DupTree(u16 on) {
  // Switching off what is off succeeds in every format; any other request first has to pass the
  // version test, even one that changes nothing.
  if (on == 0 && convert2DupTree == 0) return 0;
  if (version < nx_storage::kFormatWithDupTree &&
      (RunningMode(base) & NxRM_CONVERT_ROOTBLOCK) == 0) {
    return ERR_NX_DATABASE_VERSION;
  }
  if (convert2DupTree == on) return 0;
  convert2DupTree = on;
  dirty = 1;
  return 0;
}
