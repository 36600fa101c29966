// Block file life cycle: creating, opening with the reconciliation of the
// header and the real file size, closing, truncating, erasing, renaming and
// copying; the parameter records.
#include <atomic>
#include <cstring>
#include <string>

#include "inc/internal/nxbks.h"
#include "inc/internal/nxsecerr.h"
#include "inc/tools/nxhooks.h"
#include "storage/blk_handle.h"

namespace {

// Null as long as nothing is installed; BlkGetStorageProvider then falls back to the built-in
// provider, so callers don't have to handle a null.
std::atomic<BlkStorageProvider*> provider{nullptr};

const char* kDebug[] = {"debug", nullptr};
constexpr int kUnread = -1;
// Cached answer of BlkCheckFreeAreasSetting: kUnread until the first query, then 0 or 1.
std::atomic<int> checkFreeAreas{kUnread};

// Storage-layer bits of the mode word.
constexpr u32 kStorageBits = MODE_PERMANENT | MODE_TEMPORARY | MODE_INCORE;
constexpr u32 kShareBits = 0x70u;

// The default share bits of a mode that names none.
u32 WithShareBits(u32 mode) {
  // Share bits named by the caller win. Otherwise a writer gets mode_denyrw and a reader
  // mode_denywr, and MODE_NOCACHE loosens each by one step, to mode_denywr and mode_denyno.
  if ((mode & kShareBits) != 0) return mode;
  bool nocache = (mode & MODE_NOCACHE) != 0;
  if ((mode & MODE_WRITE) != 0) return mode | (nocache ? mode_denywr : mode_denyrw);
  return mode | (nocache ? mode_denyno : mode_denywr);
}

// Folds the codes -329 to -325 into one result: -327 becomes SEC_ERR_NO_RECORD, while -330 and
// non-negative values pass unchanged.
int AsNoRecord(int rc) { return rc <= -325 && rc >= -329 ? SEC_ERR_NO_RECORD : rc; }

// Version 1 size-class limit of a header unit.
u16 Version1Limit(u32 unit) { return static_cast<u16>(((unit - BLK_OFF_ROOT_V1) >> 3) - 2); }

}  // namespace

// Hands back the provider installed before, so a caller can put it back later; null returns to the
// built-in one.
BlkStorageProvider* BlkSetStorageProvider(BlkStorageProvider* next) { return provider.exchange(next); }
BlkStorageProvider* BlkGetStorageProvider() {
  BlkStorageProvider* installed = provider.load();
  return installed != nullptr ? installed : BlkTbStorageProvider();
}

bool BlkChecksumsWanted(u32 version, u8 asked) {
  // The configuration is consulted just for a file that could carry checksums, version 5 or later,
  // and it is read anew on each call.
  if (asked == 0 || version < 5) return false;
  u16 disabled = 0;
  (void)NxConfigGetU16("disableBlkChecksums", disabled, kDebug);  // absent: checksums stay on
  return disabled == 0;
}

bool BlkCheckFreeAreasSetting() {
  // Two threads may both find kUnread and both read the configuration. That does no harm: each
  // stores a complete value, and no other data hangs on it, so relaxed order is enough.
  int value = checkFreeAreas.load(std::memory_order_relaxed);
  if (value == kUnread) {
    u16 flag = 0;
    (void)NxConfigGetU16("fspCheckFreeAreas", flag, kDebug);  // absent: no check
    value = flag != 0 ? 1 : 0;
    checkFreeAreas.store(value, std::memory_order_relaxed);
  }
  return value != 0;
}

void BlkResetSettingsForTest() { checkFreeAreas.store(kUnread, std::memory_order_relaxed); }

// Parameter records.

BlkParam::~BlkParam() = default;
u32 BlkCreateParam::GetID() const { return BLK_PARAM_CREATE; }
u32 BlkOpenParam::GetID() const { return BLK_PARAM_OPEN; }
u32 BlkStateParam::GetID() const { return BLK_PARAM_STATE; }
BlkAppChecker::~BlkAppChecker() = default;

// Parameter records are allocated by BlkGen, BlkOpen and similar calls when handed a null pointer,
// and are released here. A null record is accepted, and the caller's pointer is cleared so it
// can't dangle.
int BlkFreeParam(blkh_t* /*blkh*/, BlkParam*& param) {
  delete param;
  param = nullptr;
  return 0;
}

// The I/O callback's base forms do nothing.
NxIOCallback::~NxIOCallback() = default;
void NxIOCallback::ActionStarting() {}
void NxIOCallback::ActionTerminated() {}
int NxIOCallback::ActionPending(int) { return 0; }
int NxIOCallback::Error(int) { return 0; }
int NxIOCallback::Information(int, const char*, const char*) { return 0; }
int NxIOCallback::GetTraceMode(u32) { return 0; }
void NxIOCallback::Trace(const char*) {}
void NxIOCallback::Dispatch(NxEvent*) {}

namespace {

// Writes the header inside a storage transaction of the file's manager
// (begun here when none runs), so that replaying older after-images of the
// header clusters can never undo it.
int WriteHeaderInTransaction(blkh_t* h, NxTransactionContext* ctx, bool update) {
  NxTransactionContext own;
  // The local context serves when the caller has none. It is declared before the NxAutoTxn and
  // therefore outlives it.
  NxTransactionContext* context = ctx != nullptr ? ctx : &own;
  NxAutoTxn txn(context, h->tbh->Manager());
  // The header is built from the handle's current fields, so they must hold their final values
  // before this function is called.
  BlkHead2 head = BlkHeadFromHandle(h);
  int rc = _blkhdwr(h, context, &head, update);
  rc = txn.Check(rc);
  // Cleared after the transaction's own result is in. On failure the mark stays, and BlkClose
  // tries the write again.
  if (rc >= 0) h->mode &= ~BLK_MODE_HEADER_CHANGED;
  return rc;
}

// Creation capacity of an initial size in 512-byte units.
u32 InitialCapacity(u32 units, u32 unit, u32 shift, u32 headerClusters) {
  if (units < 2) units = 2;
  // The low 23 bits of the size are below 4 GiB in bytes. With a 4096-byte unit, shift 12 and one
  // header cluster, 100 units are 51200 bytes; less one unit that leaves 47104, or 11 whole
  // clusters, and a capacity of 10.
  u64 low = static_cast<u64>(units & 0x7FFFFFu) * 512;
  u64 space = low >= 2ull * unit ? low - unit : unit;
  u64 capacity = (space >> shift) - headerClusters;
  // Each step above bit 22 stands for 4 GiB, which is 2^(32 - shift) clusters: 1048576 for
  // 4096-byte clusters.
  capacity += static_cast<u64>(units >> 23) << (32 - shift);
  // Capped so that header clusters plus capacity, the sum BlkGen passes to Grow, still fits in 32
  // bits.
  return capacity > 0xFFFFFFFFull - headerClusters ? 0xFFFFFFFFu - headerClusters
                                                   : static_cast<u32>(capacity);
}

}  // namespace

// Works in two calls: with a null param it allocates a record for the caller to fill in, and the
// second call creates the file. The handle reaches blkh at the very end, so blkh stays null on any
// failure.
int BlkGen(blkh_t*& blkh, const char* name, BlkCreateParam*& param, TransactionManager* manager) {
  blkh = nullptr;
  if (param == nullptr) {
    param = new BlkCreateParam();
    return BLK_WRN_PARAM_ALLOCATED;
  }
  BlkStorageProvider* files = BlkGetStorageProvider();
  u32 mode = param->mode;
  if ((mode & MODE_RW) == 0 || (mode & MODE_APPEND) != 0) return SEC_ERR_INVALID_MODE;
  if ((mode & kStorageBits) == 0) mode |= MODE_PERMANENT;
  std::string path = name != nullptr ? name : "";
  if ((mode & MODE_TEMPORARY) != 0) {
    if (path.empty()) path = "BFXXXXXX";
    // An eight-character name ending in six X is a template that bkstmpname fills in place; any
    // other temporary name is used as given.
    if (path.size() == 8 && path.compare(2, 6, "XXXXXX") == 0) {
      if (bkstmpname(path.data()) == nullptr) return SEC_ERR_NO_FILE;
    }
  }
  if ((mode & MODE_INCORE) != 0) {
    return param->format != STOR_FMT_NONE || param->compression != 0 ? SEC_ERR_SIZE_CHANGED
                                                                      : SEC_ERR_NO_MEMORY;
  }
  mode = WithShareBits(mode);
  if ((mode & MODE_SINGLE) != 0) mode |= MODE_EXCLUSIVE;
  mode &= 0xFFFFu | MODE_SEQUENTIAL_SCAN;

  u32 version = param->version;
  if (version == 0) version = 1;
  // After this the version is 1 or at least 3: 0 was raised to 1, and 2 or anything too high
  // becomes the newest. The choice of free store format below relies on it.
  if (version == 2 || version > BLK_VERSION_MAX) version = BLK_VERSION_MAX;

  auto h = std::make_unique<blkh_t>(nullptr, param->encryption, param->recordOptions);
  h->mode = mode;
  h->format = param->format;
  h->compress = param->compression <= 1 ? param->compression : 0;
  h->clusterSize = param->clusterSize;
  h->version = version;
  // Kept within 2 to 32768 so that the cast to u16 loses nothing: 0 becomes 2, 40000 becomes
  // 32768.
  u32 growth = param->growthStep < 2 ? 2 : (param->growthStep > 32768 ? 32768 : param->growthStep);
  h->growth = static_cast<u16>(growth);
  int rc = _blkhdlgen(h.get(), false);
  if (rc < 0) return rc;
  const u32 unit = h->unit();
  if (version == 1) {
    h->fspFormat = BLK_FSP_FORMAT_V1;
    h->classLimit = Version1Limit(unit);
  } else {
    h->fspFormat = version == 3 ? BLK_FSP_FORMAT_103 : BLK_FSP_FORMAT_104;
    h->classLimit = BLK_SIZE_CLASS_LIMIT;
  }
  h->checksums = param->checksums != 0 && version >= 5 ? 1 : 0;
  if (version == 7 && param->encryption != nullptr) h->flags |= BLK_FLAG_ENCRYPTED;
  h->capacity = InitialCapacity(param->initialSize, unit, h->shift, h->headerClusters);
  h->head.assign(unit, 0);
  if ((mode & MODE_WRITE) != 0 || (mode & MODE_EXCLUSIVE) != 0) h->refresh |= 1;

  std::unique_ptr<BlkStorage> file;
  u32 fileMode = mode & ~kStorageBits;
  rc = files->Create(file, path.c_str(), fileMode, h->clusterSize, param->kindFlags | ADAMFILE,
                     manager, param->maximumFileSize, param->storageHeaderVersion,
                     param->creationStamp,
                     TbSameStamp(param->modificationStamp, kTbNoStamp) ? param->creationStamp
                                                                       : param->modificationStamp);
  if (rc < 0) return rc;
  h->tbh = std::move(file);
  {
    NxTransactionContext own;
    NxAutoTxn txn(&own, manager);
    if (param->fullInitialisation != 0) rc = h->tbh->SetFullInit(0);
    u32 expected = 1;
    if (rc >= 0) rc = h->tbh->Grow(expected, h->headerClusters + h->capacity, &own);
    if (param->fullInitialisation != 0) {
      // Switched back even when Grow failed; an error from this call counts if nothing went wrong
      // earlier.
      int again = h->tbh->SetFullInit(1);
      if (rc >= 0 && again < 0) rc = again;
    }
    if (rc >= 0) {
      BlkHead2 head = BlkHeadFromHandle(h.get());
      rc = _blkhdwr(h.get(), &own, &head, false);
    }
    // Growth and first header share one transaction. The block ends here so that the transaction
    // object is gone before the failure path closes and drops the storage.
    rc = txn.Check(rc);
  }
  if (rc < 0) {
    (void)h->tbh->Close(true);  // the failure is the result; the half-made file goes
    h->tbh.reset();
    return AsNoRecord(rc);
  }
  h->mode &= ~BLK_MODE_HEADER_CHANGED;
  blkh = h.release();
  return 0;
}

int BlkOpen(blkh_t*& blkh, const char* name, BlkOpenParam*& param, TransactionManager* manager) {
  blkh = nullptr;
  if (param == nullptr) {
    param = new BlkOpenParam();
    return BLK_WRN_PARAM_ALLOCATED;
  }
  BlkStorageProvider* files = BlkGetStorageProvider();
  u32 mode = param->mode;
  if ((mode & MODE_RW) == 0 || (mode & (MODE_APPEND | MODE_CREATE | MODE_INCORE)) != 0) {
    return SEC_ERR_INVALID_MODE;
  }
  u32 fileMode = WithShareBits(mode) & (0xFFFFu | MODE_SEQUENTIAL_SCAN) & ~kStorageBits;
  mode = (WithShareBits(mode) & 0xFFFFu) | MODE_PERMANENT;
  if ((mode & MODE_SINGLE) != 0) mode |= MODE_EXCLUSIVE;

  std::unique_ptr<BlkStorage> file;
  int opened = files->Open(file, name, fileMode, manager);
  // An access error from the provider gets its own code, apart from the header failures reported
  // as SEC_ERR_ACCESS_321.
  if (opened < 0) return opened == SEC_ERR_ACCESS ? SEC_ERR_ACCESS_316 : opened;
  auto h = std::make_unique<blkh_t>(std::move(file), param->encryption, param->recordOptions);
  // Every failure after this point leaves through here: the storage is closed but the existing
  // file is kept, and the unique_ptr frees the handle.
  auto fail = [&h](int code) {
    (void)h->tbh->Close(false);  // the open failed: that failure is the result
    return code;
  };
  h->mode = mode;
  h->clusterSize = h->tbh->ClusterSize();
  const u32 kind = h->tbh->KindFlags();
  // A storage file without the block-file kind has no block-file header.
  if ((kind & ADAMFILE) == 0) return fail(SEC_ERR_NOT_STORAGE_FILE);
  // The file's own format is unknown until its header is read, so a fixed format gives the header
  // size for now; the geometry is computed again from the stored format below.
  BlkGeometry g = BlkComputeGeometry(h->clusterSize, STOR_FMT_INTEL);
  if (!g.valid) return fail(SEC_ERR_BUFFER_CORRUPTED);
  h->headerClusters = static_cast<u8>(g.headerClusters);
  h->head.assign(g.unit, 0);
  BlkHead2 head;
  int rc = _blkhdrd(h.get(), nullptr, &head, false);
  if (rc < 0) return fail(rc == SEC_ERR_ACCESS_316 ? rc : SEC_ERR_ACCESS_321);
  // A smaller magic or version 0 counts as too old, a larger magic or version as too new, so the
  // caller can tell the two apart.
  if (head.magic < BLK_MAGIC || head.version == 0) return fail(SEC_ERR_VERSION_TOO_OLD);
  if (head.magic != BLK_MAGIC || head.version > BLK_VERSION_MAX) return fail(SEC_ERR_NEWER_VERSION);
  // A header marked for rebuild needs an exclusive open. The mode bit then makes BlkReorg run
  // BlkCheck even if the sizes agree.
  if (head.rebuild != 0) {
    if ((mode & MODE_EXCLUSIVE) == 0) return fail(SEC_ERR_ACCESS_332);
    h->mode |= BLK_MODE_REBUILD;
  }
  h->format = head.format;
  h->compress = param->compression <= 1 ? param->compression : 0;
  h->nodePayload = head.nodePayload;
  h->capacity = head.capacity;
  h->used = head.used;
  h->freeClusters = head.freeClusters;
  h->growth = head.growth;
  h->version = head.version;
  h->lastReencoded = head.lastReencoded;
  h->flags = head.flags;
  h->seqPos = 0;
  h->checksums = BlkChecksumsWanted(head.version, param->checksums) ? 1 : 0;
  if (head.version == 1) {
    h->fspFormat = BLK_FSP_FORMAT_V1;
    h->classLimit = Version1Limit(g.unit);
  } else {
    h->classLimit = BLK_SIZE_CLASS_LIMIT;
    h->freeEntries = head.freeEntries;
    // Versions below 4 imply the 103 format; from 4 on the header names it, and the check below
    // refuses unknown values.
    h->fspFormat = head.version < 4 ? BLK_FSP_FORMAT_103 : head.fspFormat;
  }
  if ((mode & (MODE_WRITE | MODE_EXCLUSIVE)) != 0) h->refresh |= 1;
  rc = _blkhdlgen(h.get(), true);
  if (rc < 0) return fail(rc);
  // The stored fields that size buffers and walks are checked before they
  // are trusted: a damaged header is refused, not followed.
  BlkGeometry stored = BlkComputeGeometry(h->clusterSize, h->format);
  // The payload matters beyond this file: the compress run derives the entry capacity of a node
  // from it, so a wrong value would let a bad entry count pass.
  if (!stored.valid || h->nodePayload != stored.payload || h->used > h->capacity ||
      (h->fspFormat != BLK_FSP_FORMAT_V1 && h->fspFormat != BLK_FSP_FORMAT_103 &&
       h->fspFormat != BLK_FSP_FORMAT_104)) {
    return fail(SEC_ERR_ACCESS_321);
  }
  param->kindFlags = kind;
  param->format = h->format;
  rc = BlkReorg(h.get(), h->tbh->GetIOCallback(), nullptr);
  if (rc < 0) return fail(rc);
  blkh = h.release();
  // Passes on the provider's own non-negative result; the number of corrections made by BlkReorg
  // is not reported.
  return opened;
}

// Returns 0 if header and file agree and no rebuild is due, otherwise 1 for a size difference plus
// the corrections of BlkCheck. A difference with three corrections gives 4.
int BlkReorg(blkh_t* blkh, NxIOCallback* callback, NxTransactionContext* context) {
  u32 clusters = blkh->tbh->Clusters(context);
  // Clamped to 0, since the unsigned subtraction would wrap for a file shorter than its header.
  u32 physical = clusters > blkh->headerClusters ? clusters - blkh->headerClusters : 0;
  int result = 0;
  bool rebuild = (blkh->mode & BLK_MODE_REBUILD) != 0;
  if (physical != blkh->capacity) {
    result = 1;
    u32 bits = 0;
    bool recovering = blkh->tbh->RecoveryModeBits(bits) && (bits & 0x1u) != 0;
    if (!recovering) rebuild = true;
    if (physical < blkh->capacity) {
      bool readOnlyAllowed =
          (bits & 0x20u) != 0 || ((bits & 0x10u) != 0 && !blkh->Writable());
      // A file shorter than its header claims is refused unless the bits allow it: 0x20 for any
      // handle, 0x10 for one that isn't writable, and 0x80 overrules both.
      if ((bits & 0x80u) != 0 || !readOnlyAllowed) return SEC_ERR_INCONSISTENT;
      blkh->capacity = physical;
      blkh->used = physical;
      // The shortened view must not reach the disk, so the handle loses write mode, and the header
      // write further down is skipped.
      blkh->mode &= ~MODE_WRITE;
      blkh->refresh &= ~1;
      blkh->keepsWritten = 0;
    }
  }
  // A longer file met while recovering ends here with result 1 and the header's capacity
  // untouched, unless a rebuild was already marked.
  if (!rebuild) return result;
  blkh->capacity = physical;
  blkh->used = physical;
  u32 entries = 0;
  u32 freeClusters = 0;
  u32 corrections = 0;
  int rc = BlkCheck(blkh, entries, freeClusters, corrections, callback, context);
  if (rc < 0) return rc;
  result += static_cast<int>(corrections);
  if (blkh->Permanent() && blkh->Writable()) {
    rc = WriteHeaderInTransaction(blkh, context, true);
    if (rc < 0) return rc;
    // Dropped once the header is written; a handle that can't write keeps the mark.
    blkh->mode &= ~BLK_MODE_REBUILD;
  }
  return result;
}

// The handle is deleted and the pointer cleared even if the header write or the close fails, so a
// failed close can't be repeated.
int BlkClose(blkh_t*& blkh) {
  if (blkh == nullptr) return SEC_ERR_NO_FILE;
  int rc = 0;
  if ((blkh->mode & BLK_MODE_HEADER_CHANGED) != 0 && blkh->Permanent() && blkh->Writable()) {
    rc = WriteHeaderInTransaction(blkh, nullptr, true);
  }
  // Must come before the delete, or the callback would keep a pointer to freed memory.
  if (TransactionCallback* callback = blkh->tbh->GetCallback()) callback->RemoveReferenceTo(blkh);
  int closed = blkh->tbh->Close((blkh->mode & MODE_TEMPORARY) != 0);
  if (rc == 0 && closed < 0) rc = closed;
  delete blkh;
  blkh = nullptr;
  return rc;
}

int BlkFlush(blkh_t* blkh) { return blkh->tbh->Flush(); }

int BlkSync(blkh_t* blkh) { return blkh->tbh->Sync(); }

int BlkTruncatePhysical(blkh_t* blkh, NxTransactionContext* /*context*/) {
  BlkForgetKeptHeads(blkh);
  // Storage counts header clusters too: with one header cluster and a capacity of 300, the file is
  // cut to 301.
  return blkh->tbh->Truncate(blkh->headerClusters + blkh->capacity);
}

int BlkTruncateLogical(blkh_t* blkh, NxTransactionContext* context) {
  // Gives up the unused tail in the header alone. BlkTruncatePhysical has to follow to shorten the
  // file; otherwise the next open finds more clusters than the capacity and BlkReorg treats it as
  // a size difference.
  blkh->capacity = blkh->used;
  blkh->MarkHeaderChanged();
  return WriteHeaderInTransaction(blkh, context, true);
}

int BlkEnableRecovery(blkh_t* blkh, int on) { return blkh->tbh->EnableRecovery(on); }
int BlkSetFileSizeLimit(blkh_t* blkh, i32 limit) { return blkh->tbh->SetFileSizeLimit(limit); }
NxDateTime BlkGetModificationStamp(blkh_t* blkh) { return blkh->tbh->ModificationStamp(); }
TransactionManager* BlkTransactionManager(blkh_t* blkh) { return blkh->tbh->Manager(); }
int BlkTransactionLevel(blkh_t* blkh) { return blkh->tbh->TransactionLevel(); }
NxIOCallback* BlkGetCallback(blkh_t* blkh) { return blkh->tbh->GetIOCallback(); }
NxIOCallback* BlkSetIOCallback(blkh_t* blkh, NxIOCallback* callback) {
  return blkh->tbh->SetIOCallback(callback);
}

namespace {

// Opens `name` to check that it is a block file.
int CheckBlockFile(BlkStorageProvider* files, const char* name, u32 mode) {
  u32 kind = 0;
  int rc = files->KindOf(name, mode, kind);
  if (rc < 0) return rc;
  return (kind & ADAMFILE) != 0 ? 0 : SEC_ERR_NOT_STORAGE_FILE;
}

}  // namespace

int BlkErase(const char* name) {
  BlkStorageProvider* files = BlkGetStorageProvider();
  // The kind is tested first, so a storage file of another kind is refused rather than erased.
  int rc = CheckBlockFile(files, name, MODE_RW);
  return rc < 0 ? rc : files->Erase(name);
}

int BlkRename(const char* name, const char* newName) {
  BlkStorageProvider* files = BlkGetStorageProvider();
  int rc = CheckBlockFile(files, name, MODE_RW);
  return rc < 0 ? rc : files->Rename(name, newName);
}

int BlkCopy(const char* name, const char* newName) {
  BlkStorageProvider* files = BlkGetStorageProvider();
  // Copying needs no write access to the source, hence MODE_READ. The target name goes to the
  // provider unchecked.
  int rc = CheckBlockFile(files, name, MODE_READ);
  return rc < 0 ? rc : files->Copy(name, newName);
}

int BlkIsNIXOFile(const char* name, u32& kind) {
  BlkStorageProvider* files = BlkGetStorageProvider();
  // A non-negative result doesn't yet mean a block file; the caller has to test kind for ADAMFILE,
  // as CheckBlockFile does.
  return files->KindOf(name, MODE_READ | mode_denyno, kind);
}
