// Storage files of physical pieces: creating, opening the chain, reading,
// writing and growing across pieces, and the header changes on every piece.
#include "storage/tb_file.h"

#include <atomic>
#include <cstring>
#include <memory>

#include "inc/internal/nxbks.h"
#include "inc/internal/nxsecerr.h"
#include "inc/nxassert.h"
#include "inc/tools/nxhooks.h"
#include "inc/tools/nxmemory.h"
#include "storage/bks_lock.h"
#include "storage/block_cache.h"
#include "storage/file_transaction.h"
#include "storage/sec_settings.h"

namespace {

// Presents a chain of physical files as one storage file with clusters numbered from 1. Opening
// reads the first piece's header and follows the successor names; reads and writes translate a
// cluster into a piece and a place behind its header; growth fills the last piece, then creates
// and links another. Functions starting with Tb go through the handle's transaction where one
// matters, while those starting with _Tb work on the pieces directly. total_clusters caches the
// size, with 0 for unknown, and the handle repeats values of the first header that must be
// refreshed when that header changes.
const char* kGlobal[] = {nullptr};
const char* kDebug[] = {"debug", nullptr};

// [debug] readOnly and flush, read once per process (-1: not yet read).
std::atomic<int> read_only_setting{-1};
std::atomic<int> flush_setting{-1};

// No lock is taken: threads that meet an unread flag together each read the configuration and
// store what they found. A later change of the configuration is not seen.
bool CachedDebugFlag(std::atomic<int>& cache, const char* key, bool fallback) {
  int value = cache.load(std::memory_order_relaxed);
  if (value < 0) {
    u16 flag = fallback ? 1 : 0;
    (void)NxConfigGetU16(key, flag, kDebug);  // absent: the default stays
    value = flag != 0 ? 1 : 0;
    cache.store(value, std::memory_order_relaxed);
  }
  return value != 0;
}

// Unlike the debug flags, this key is read at every open. The current setting goes in as the
// default, and a negative answer leaves it in place.
void ReadOpenSettings() {
  int initialise = sec::InitializeFile();
  if (NxConfigGetInt("initializeFile", initialise, kGlobal) >= 0) sec::SetInitializeFile(initialise);
}

// Finds the smallest shift whose power of two reaches the size: 4096 gives 12. The bound of 31 is
// tested so that the shifted 1 stays within 32 bits.
u8 ShiftOf(u32 cluster_size) {
  u8 shift = 0;
  while ((1u << shift) < cluster_size && shift < 31) ++shift;
  return shift;
}

// Keeps the slash so that a name can be appended directly: "/data/a.db" gives "/data/". A bare
// name gives an empty text, which leaves the result relative to the current directory.
std::string DirectoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return std::string();
  return path.substr(0, slash + 1);
}

std::string BaseNameOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool Exists(const std::string& path) { return bksaccess(path.c_str(), 0) == 0; }

// The share bits of a mode: the given ones, else deny-all for single use,
// else deny-write.
u32 ShareBits(u32 mode) {
  u32 share = mode & NxSHARE_MASK;
  if (share != 0) return share;
  return (mode & MODE_SINGLE) ? mode_denyrw : mode_denywr;
}

u32 PieceOpenMode(u32 mode) {
  // Only the low four bits, the share bits and the sequential flag are passed on; other bits of
  // the caller's mode stop here.
  u32 open = (mode & 0x0Fu) | ShareBits(mode) | (mode & MODE_SEQUENTIAL_SCAN);
  if (CachedDebugFlag(read_only_setting, "readOnly", false)) {
    // The readOnly setting replaces the requested access with MODE_READ. The sequential flag is
    // added again in case the mask removed it.
    open = (open & 0x7Cu & ~NxACCESS_MASK) | MODE_READ | (mode & MODE_SEQUENTIAL_SCAN);
  }
  return open;
}

int SyncDirectoryOf(const std::string& path) { return bksSyncDirectoryOf(path.c_str()); }

// The user clusters a piece holds now.
u32 __TbGetUserFileSize(const __tbh_t* piece) {
  const tbh_t* owner = piece->owner;
  u32 clusters = vioCFilesize(piece->handle);
  u32 header = 1u + owner->extra_clusters;
  // A file no longer than its header counts as empty instead of wrapping below zero. With one
  // extra header cluster, 10 physical clusters hold 8 user clusters.
  return clusters > header ? clusters - header : 0;
}

// Encodes the whole header area and writes it at offset 0. Nothing is synced here: callers that
// need the header on disk call vioSyncBuf afterwards.
int __tbwrhead(__tbh_t* piece) {
  const u32 size = TbHeaderAreaSize(piece->head.cluster_size);
  // The non-throwing form lets a shortage of memory come back as an error code, after the memory
  // handler was told the size.
  std::unique_ptr<u8[]> area(new (std::nothrow) u8[size]);
  if (!area) {
    (void)NxCallMemoryHandler(size);
    return SEC_ERR_NO_MEMORY;
  }
  int rc = TbEncodeHeader(piece->head, area.get(), size);
  if (rc < 0) return rc;
  u32 low = 0, high = 0;
  rc = vioXWrite(piece->handle, low, high, area.get(), size);
  return rc < 0 ? rc : 0;
}

// Replaces piece->head with what the file holds and refreshes first, last and successor from it.
// Changes made to piece->head and not yet written are therefore lost.
int __tbrdhead(__tbh_t* piece) {
  u8 bytes[TB_HEADER_READ_BYTES] = {};
  i32 high = 0;
  i64 length = vioXFilesize(piece->handle, &high);
  if (length < 0) return static_cast<int>(length);
  // The length arrives in two 32-bit halves: high 1 and low 0x10 make 0x100000010.
  u64 size = (static_cast<u64>(static_cast<u32>(high)) << 32) | static_cast<u32>(length);
  // A file shorter than the read size is read only as far as it goes; the decoder is told how many
  // bytes are real.
  u32 want = size < TB_HEADER_READ_BYTES ? static_cast<u32>(size) : TB_HEADER_READ_BYTES;
  if (want < 2) return SEC_ERR_NOT_STORAGE_FILE;
  u32 low = 0, hi = 0;
  int rc = vioXRead(piece->handle, low, hi, bytes, want);
  if (rc < 0) return rc;
  rc = TbDecodeHeader(bytes, want, piece->head);
  if (rc < 0) return rc;
  // Headers up to version 1 are given the full range, so such a file is treated as one piece
  // without a limit.
  if (piece->head.version <= 1) {
    piece->head.first_cluster = 1;
    piece->head.last_cluster = TB_NO_LIMIT;
  }
  piece->first = piece->head.first_cluster;
  piece->last = piece->head.last_cluster;
  piece->successor = piece->head.successor_name;
  return 0;
}

// Reads a piece's header, changes it and writes it back.
template <typename Change>
int RewriteHeader(__tbh_t* piece, Change change) {
  // Starting from the stored header keeps every field the change does not touch. The read also
  // sets first, last and successor before the change is applied, so a caller that changes one of
  // these values in the header must update the piece's copy itself.
  int rc = __tbrdhead(piece);
  if (rc < 0) return rc;
  change(piece->head);
  return __tbwrhead(piece);
}

// Resetting the handle makes a second call harmless: it closes nothing and returns 0. The piece
// object itself is left for the caller to delete.
int __TbClose(__tbh_t* piece) {
  int rc = 0;
  if (piece->handle != VIO_NILREF) rc = vioClose(piece->handle);
  piece->handle = VIO_NILREF;
  piece->block_file = 0;
  return rc;
}

// Opens one piece with `mode` (already the piece's open mode).
int __TbOpen(tbh_t* owner, const std::string& path, u32 open_mode, __tbh_t*& out) {
  auto piece = std::make_unique<__tbh_t>();
  piece->owner = owner;
  piece->path = path;
  NxVioHandle handle = vioOpen(path.c_str(), open_mode);
  // A negative handle is the error code itself. Nothing was opened, so there is nothing to close.
  if (handle < 0) return static_cast<int>(handle);
  piece->handle = handle;
  (void)vioUseBlockCache(handle);  // the handle is valid: cannot fail
  piece->block_file = vioBlockCacheFile(handle);
  int rc = __tbrdhead(piece.get());
  // No value of a header is used before the header is known to be sound.
  if (rc == 0) rc = TbCheckHeaderGeometry(piece->head);
  if (rc == 0 && piece->head.cluster_size != 0) {
    (void)vioSetClusterSize(handle, piece->head.cluster_size);  // answers the size it set
  }
  // The smart pointer frees only the object, so the file handle has to be closed explicitly.
  if (rc < 0) {
    (void)__TbClose(piece.get());
    return rc;
  }
  // From here the caller owns the piece and must either add it to a handle or close and delete it.
  out = piece.release();
  return 0;
}

// Copies the first header's values, and those derived from them, into the handle. It has to run
// again after a header change that affects them, or cluster arithmetic would use old values.
void TakeHeaderValues(tbh_t* handle, const tb_head_t& head) {
  handle->cluster_size = head.cluster_size;
  handle->shift = ShiftOf(head.cluster_size);
  handle->extra_clusters = static_cast<u8>(TbExtraHeaderClusters(head.cluster_size));
  handle->extra_header_bytes = TbHeaderAreaSize(head.cluster_size) - head.cluster_size;
  handle->kind = head.kind;
  handle->version = head.version;
  handle->creation = head.creation;
  handle->modification = head.modification;
  // Both ends of the range count: clusters 1 to 1000 make 1000 per piece. An unlimited piece keeps
  // the marker instead of a difference.
  handle->clusters_per_piece =
      head.last_cluster == TB_NO_LIMIT ? TB_NO_LIMIT : head.last_cluster - head.first_cluster + 1;
  handle->max_piece_mib =
      __TbCalculateMaximumFileSize(head.first_cluster, head.last_cluster, head.cluster_size);
}

// For handles that are about to be destroyed: the vector still holds the deleted pointers
// afterwards. Setting closed_pieces satisfies the check in the destructor.
void CloseAllPieces(tbh_t* handle) {
  for (__tbh_t* piece : handle->pieces) {
    (void)__TbClose(piece);  // closing a read or synced handle loses nothing
    delete piece;
  }
  handle->closed_pieces = static_cast<u32>(handle->pieces.size());
}

int CheckAccess(u32 mode) {
  u32 access = mode & NxACCESS_MASK;
  return (access & MODE_RW) == 0 ? SEC_ERR_INVALID_MODE : 0;
}

// Creates a piece of `handle` at `path` holding clusters first .. last.
int __TbGen(tbh_t* handle, const std::string& path, u32 mode, const tb_head_t& model,
            __tbh_t*& out) {
  int rc = CheckAccess(mode);
  if (rc < 0) return rc;
  u32 open_mode = MODE_CREATE | (mode & 0x0Fu) | ShareBits(mode) | (mode & MODE_SEQUENTIAL_SCAN);
  NxVioHandle vio = vioOpen(path.c_str(), open_mode);
  if (vio < 0) {
    int error = static_cast<int>(vio);
    // While creating, a missing file can only mean a missing directory on the way to it, and
    // refused access is reported as a locked file.
    if (error == SEC_ERR_ACCESS) return SEC_ERR_FILE_LOCKED;
    if (error == SEC_ERR_NO_FILE) return SEC_ERR_NOT_DIRECTORY;
    return error;
  }
  (void)vioUseBlockCache(vio);  // the handle is valid: cannot fail
  auto piece = std::make_unique<__tbh_t>();
  piece->owner = handle;
  piece->handle = vio;
  piece->block_file = vioBlockCacheFile(vio);
  piece->path = path;
  piece->head = model;
  // The model may be a copy of the previous piece's header, so the name has to be set anew from
  // this path.
  piece->head.own_name = BaseNameOf(path);
  piece->first = model.first_cluster;
  piece->last = model.last_cluster;
  (void)vioSetClusterSize(vio, model.cluster_size);  // answers the size it set
  rc = __tbwrhead(piece.get());
  if (rc == 0) rc = vioSyncBuf(vio);
  // The new entry must survive a power loss before anything names it.
  if (rc == 0) rc = SyncDirectoryOf(path);
  // A piece that could not be finished is closed and deleted, so that no file with a partial
  // header stays behind.
  if (rc < 0) {
    (void)__TbClose(piece.get());
    (void)bksdelet(path.c_str());
    return rc;
  }
  out = piece.release();
  return 0;
}

// Creates the piece after the last one, starting at cluster `first`, and
// names it in the previous piece's header.
int GenNext__TBFile(tbh_t* handle, u32 first) {
  // The new piece is complete and synced before the previous header names it. A crash in between
  // leaves an extra file that nothing refers to, rather than a chain pointing at a missing piece.
  __tbh_t* previous = handle->pieces.back();
  int error = 0;
  std::string path = _TbGenerate__TBFileName(previous->path, error, Exists);
  if (error < 0) return error;
  tb_head_t model = previous->head;
  // The first-file and recovery marks belong to the first piece only; _TbEnableRecovery likewise
  // changes just that header.
  model.kind = (handle->kind & ~TRBBLK_FIRST_FILE & ~TRBBLK_USE_RECOVERY) | TRBBLK_SEQUENCE_FILE;
  model.first_cluster = first;
  // With 1000 clusters per piece, a piece starting at 1001 ends at 2000. Without a limit the new
  // piece has none either.
  model.last_cluster = handle->max_piece_mib == TB_NO_LIMIT || handle->clusters_per_piece == TB_NO_LIMIT
                           ? TB_NO_LIMIT
                           : first + handle->clusters_per_piece - 1;
  // The new piece is the end of the chain, whatever the copied header said.
  model.successor_name.clear();
  __tbh_t* piece = nullptr;
  int rc = __TbGen(handle, path, handle->mode, model, piece);
  if (rc < 0) return rc;
  std::string name = BaseNameOf(path);
  rc = RewriteHeader(previous, [&](tb_head_t& head) { head.successor_name = name; });
  if (rc == 0) rc = vioSyncBuf(previous->handle);
  if (rc < 0) {
    (void)__TbClose(piece);
    delete piece;
    (void)bksdelet(path.c_str());
    (void)SyncDirectoryOf(path);  // the entry was durable; its removal best effort
    return rc;
  }
  // RewriteHeader loaded the old successor before changing the header, so the copy in memory is
  // set here.
  previous->successor = name;
  handle->pieces.push_back(piece);
  return 0;
}

int _OpenNext__TBFile(tbh_t* handle) {
  __tbh_t* previous = handle->pieces.back();
  // The name comes from a header: a piece is only ever chained in beside
  // the previous one, never from a path the header names.
  if (!TbIsPieceName(previous->path, previous->successor)) return TB_ERR_NOT_STORAGE_FILE;
  std::string path = DirectoryOf(previous->path) + previous->successor;
  __tbh_t* piece = nullptr;
  int rc = __TbOpen(handle, path, PieceOpenMode(handle->mode), piece);
  if (rc < 0) return rc;
  // The new header is checked against both the first piece and the previous one before the piece
  // joins the chain.
  rc = TbCheckSuccessor(handle->pieces.front()->head, previous->head, piece->head);
  // The piece is not in the handle's list yet, so the caller's clean-up would not reach it.
  if (rc < 0) {
    (void)__TbClose(piece);
    delete piece;
    return rc;
  }
  handle->pieces.push_back(piece);
  return 0;
}

// Follows successor names until one is empty. After an error the pieces opened so far stay in the
// handle, and the caller closes them.
int OpenAll__TBFiles(tbh_t* handle) {
  while (!handle->pieces.back()->successor.empty()) {
    if (handle->pieces.size() >= 1000) return SEC_ERR_FILE_TOO_LARGE;  // a cycle of names
    int rc = _OpenNext__TBFile(handle);
    if (rc < 0) return rc;
  }
  return 0;
}

// Grows one piece by `count` clusters from `next`.
int __TbGrow(__tbh_t* piece, u32 next, u32 count) {
  u32 user = __TbGetUserFileSize(piece);
  // Growth must start right behind the present end: a piece starting at 1001 with 50 user clusters
  // accepts only 1051. Any other value means the size is not what the caller believed.
  if (piece->first + user != next) return SEC_ERR_SIZE_CHANGED;
  // The sum is formed in 64 bits so that a large count cannot wrap past the limit check.
  if (piece->last != TB_NO_LIMIT && static_cast<u64>(next) + count - 1 > piece->last) {
    return SEC_ERR_FILE_TOO_LARGE;
  }
  // The new size is absolute and includes the header: one header cluster, one extra, 50 present
  // and 10 new make 62.
  u32 clusters = 1u + piece->owner->extra_clusters + user + count;
  int rc = vioCChSize(piece->handle, clusters);
  // A file that is already long enough counts as grown. For other failures the code from BsErr is
  // preferred, with a full disk as the fallback.
  if (rc < 0 && rc != SEC_ERR_ALREADY_LONG_ENOUGH) {
    int code = BsErr(nullptr);
    return code < 0 ? code : SEC_ERR_DISK_FULL;
  }
  return 0;
}

}  // namespace

// tbh_t ------------------------------------------------------------------------

tbh_t::~tbh_t() {
  // The destructor closes nothing; it only checks that the pieces were closed before. Temporary
  // owners pass because their list is empty.
  if (pieces.size() != closed_pieces) {
    NIXO_assert("numberOfPhysicalFiles == numberOfClosedFiles", __FILE__, __LINE__);
  }
}

__tbh_t* tbh_t::Get__TBFile(size_t index) const {
  return index < pieces.size() ? pieces[index] : nullptr;
}

__tbh_t* tbh_t::Get__TBFile(u32 cluster, int& index) const {
  // Division works because the pieces before the last hold equally many clusters: with 1000 each,
  // cluster 1000 lies in piece 0 and 1001 in piece 1. Cluster 0 and unlimited files go to piece 0.
  size_t i = clusters_per_piece == TB_NO_LIMIT || cluster == 0 ? 0 : (cluster - 1) / clusters_per_piece;
  if (i >= pieces.size()) {
    // On failure the index carries the error code, which Transfer returns as its own result.
    index = SEC_ERR_NO_PIECE;
    return nullptr;
  }
  index = static_cast<int>(i);
  return pieces[i];
}

u32 tbh_t::TotalUserSize() {
  u64 total = 0;
  for (const __tbh_t* piece : pieces) total += __TbGetUserFileSize(piece);
  // Capping at 0xFFFFFFFE keeps total + 1, the next cluster to grow from, within 32 bits.
  total_clusters = total > 0xFFFFFFFEu ? 0xFFFFFFFEu : static_cast<u32>(total);
  return total_clusters;
}

u32 tbh_t::UserSize() {
  // The pieces' sizes then change only through this handle (the virtual
  // handles keep them for such an opener too).
  const u32 open = PieceOpenMode(mode);
  const u32 share = open & NxSHARE_MASK;
  const bool sole_writer = sec::OpensForWriting(open) && (share == mode_denywr || share == mode_denyrw);
  // A cached 0 means unknown, so an empty file is counted again at each call.
  return total_clusters != 0 && sole_writer ? total_clusters : TotalUserSize();
}

// Checks a cluster range and tells two failures apart. With 7 clusters, 5 to 7 is valid, a start
// at 8 gives SEC_ERR_AT_END whatever the count, and 6 to 8 gives SEC_ERR_END_OF_FILE.
int tbh_t::CheckId(u32 first, u32 count) {
  if (first == 0) return SEC_ERR_CLUSTER_ZERO;
  u64 end = static_cast<u64>(first) + count - 1;
  // The cached size can only confirm a range. If it does not, the pieces are measured again, so
  // space added through another handle is found.
  if (count > 0 && total_clusters != 0 && end <= total_clusters) return 0;
  u32 total = TotalUserSize();
  if (first == total + 1u) return SEC_ERR_AT_END;
  if (end > total) return SEC_ERR_END_OF_FILE;
  return 0;
}

// Inner functions -------------------------------------------------------------

int _TbGen(tbh_t*& handle, const char* path, u32 mode, u32 cluster_size, u32 kind, int limit_mib,
           u32 version, const NxDateTime& creation, const NxDateTime& modification) {
  handle = nullptr;
  if (path == nullptr) return SEC_ERR_INVALID_ARGUMENT;
  // -1 asks for no limit; smaller values have no meaning.
  if (limit_mib < -1) return SEC_ERR_SIZE_CHANGED;
  // Only powers of two pass: 4096 & 4095 is 0, while 4097 & 4096 is not. Offsets are computed by
  // shifting, which needs this.
  if (cluster_size < 2 || (cluster_size & (cluster_size - 1)) != 0) return SEC_ERR_INVALID_ARGUMENT;
  u32 per_piece = limit_mib == -1 ? TB_NO_LIMIT
                                  : __TbCalculateMaximumNumberOfUserClusters(
                                        static_cast<u32>(limit_mib), cluster_size);
  // A count of 0 would leave the piece no room for a single user cluster.
  if (per_piece == 0) return SEC_ERR_FILE_TOO_LARGE;
  tb_head_t head;
  head.version = version;
  head.kind = kind | TRBBLKFILE;
  // The marks and stamps depend on the version: the first-file and v2 marks start with version 2,
  // the two stamps with version 3.
  if (version > 1) head.kind |= TRBBLK_FIRST_FILE | TRBBLKFILEv2;
  if (version > 2) {
    head.creation = creation;
    head.modification = modification;
  }
  head.cluster_size = cluster_size;
  head.extra_header_bytes = TbHeaderAreaSize(cluster_size) - cluster_size;
  head.marker = (head.kind & NIXOFILE) ? TB_NIXO_MARKER : 0;
  head.first_cluster = 1;
  head.last_cluster = per_piece;
  auto logical = std::make_unique<tbh_t>();
  logical->path = path;
  logical->mode = mode;
  logical->access = mode & NxACCESS_MASK;
  TakeHeaderValues(logical.get(), head);
  __tbh_t* piece = nullptr;
  int rc = __TbGen(logical.get(), path, mode, head, piece);
  // No piece was added, so the logical handle can be freed here without closing anything.
  if (rc < 0) return rc;
  logical->pieces.push_back(piece);
  TbNoteReadPlace(logical.get());
  handle = logical.release();
  return 0;
}

int _TbOpen(tbh_t*& handle, const char* path, u32 mode) {
  handle = nullptr;
  if (path == nullptr) return SEC_ERR_INVALID_ARGUMENT;
  int rc = CheckAccess(mode);
  if (rc < 0) return rc;
  ReadOpenSettings();
  auto logical = std::make_unique<tbh_t>();
  logical->path = path;
  logical->mode = mode;
  logical->access = mode & NxACCESS_MASK;
  __tbh_t* first = nullptr;
  rc = __TbOpen(logical.get(), path, PieceOpenMode(mode), first);
  if (rc < 0) return rc;
  logical->pieces.push_back(first);
  rc = TbCheckFirstPiece(first->head);
  if (rc == 0) {
    TakeHeaderValues(logical.get(), first->head);
    rc = OpenAll__TBFiles(logical.get());
  }
  if (rc < 0) {
    // The pieces opened so far must be closed before the logical handle goes, as its destructor
    // expects.
    CloseAllPieces(logical.get());
    return rc;
  }
  TbNoteReadPlace(logical.get());
  handle = logical.release();
  return 0;
}

// Goes on after an error so that every piece is closed, and reports the first error. The handle is
// freed and set to null even then, so a failed close cannot be repeated.
int _TbClose(tbh_t*& handle) {
  if (handle == nullptr) return SEC_ERR_NO_FILE;
  int first_error = 0;
  for (__tbh_t* piece : handle->pieces) {
    int rc = __TbClose(piece);
    if (rc < 0 && first_error == 0) first_error = rc;
    delete piece;
  }
  handle->closed_pieces = static_cast<u32>(handle->pieces.size());
  delete handle;
  handle = nullptr;
  return first_error;
}

int _TbErase(tbh_t*& handle) {
  if (handle == nullptr) return SEC_ERR_NO_FILE;
  std::vector<std::string> paths;
  // The paths are copied first because _TbClose frees the pieces that hold them.
  for (const __tbh_t* piece : handle->pieces) paths.push_back(piece->path);
  // A close error does not stop the deletion; it is kept as the result.
  int first_error = _TbClose(handle);
  // Successors first, so that a failure leaves a chain that still opens.
  for (auto it = paths.rbegin(); it != paths.rend(); ++it) {
    int rc = bksdelet(it->c_str());
    if (rc == 0) rc = SyncDirectoryOf(*it);
    if (rc < 0 && first_error == 0) first_error = rc;
  }
  return first_error;
}

namespace {

// Copies (or renames) every piece to targets named after `path`.
int CopyOrRename(tbh_t*& handle, const char* path, bool rename) {
  // Wrong arguments and naming errors leave the handle open. Past _TbClose it is null, on success
  // as well, and the caller has to open the file again to use it.
  if (handle == nullptr) return SEC_ERR_NO_FILE;
  if (path == nullptr) return SEC_ERR_INVALID_ARGUMENT;
  std::vector<std::string> targets;
  for (size_t i = 0; i < handle->pieces.size(); ++i) {
    if (i == 0) {
      targets.push_back(path);
    } else {
      int error = 0;
      // Each target name is derived from the one before it, without a test against existing files,
      // so the whole chain of names is known before anything is copied.
      targets.push_back(_TbGenerate__TBFileName(targets.back(), error, nullptr));
      if (error < 0) return error;
    }
  }
  std::vector<std::string> sources;
  for (const __tbh_t* piece : handle->pieces) sources.push_back(piece->path);
  // Saved because the handle no longer exists when the targets are opened.
  const u32 mode = handle->mode;
  int rc = _TbClose(handle);
  if (rc < 0) return rc;
  std::vector<size_t> done;
  for (size_t i = 0; i < sources.size() && rc == 0; ++i) {
    rc = rename ? bksrename(sources[i].c_str(), targets[i].c_str())
                : bkscopy(sources[i].c_str(), targets[i].c_str());
    if (rc > 0) rc = SEC_ERR_ACCESS;  // the copy program failed
    if (rc == 0 && rename) {
      rc = SyncDirectoryOf(targets[i]);
      // A rename between directories changes two of them, and both entries have to be durable.
      if (rc == 0 && DirectoryOf(targets[i]) != DirectoryOf(sources[i])) {
        rc = SyncDirectoryOf(sources[i]);
      }
    }
    if (rc < 0) break;
    // Recorded before the header is touched, so that the undo also covers a piece whose header
    // update fails.
    done.push_back(i);
    // The copy's header names itself and its successor.
    __tbh_t* piece = nullptr;
    // This owner only serves the header functions. The piece is never put in its list and is
    // closed and deleted by hand below.
    tbh_t owner;
    rc = __TbOpen(&owner, targets[i], (mode & 0x0Fu) | MODE_RW | ShareBits(mode), piece);
    if (rc < 0) break;
    std::string own = BaseNameOf(targets[i]);
    std::string successor = i + 1 < targets.size() ? BaseNameOf(targets[i + 1]) : std::string();
    // Headers below version 2 are left alone, and so are headers whose two names already fit.
    if (piece->head.version >= 2 &&
        (piece->head.own_name != own || piece->head.successor_name != successor)) {
      piece->head.own_name = own;
      piece->head.successor_name = successor;
      rc = __tbwrhead(piece);
      if (rc == 0) rc = vioSyncBuf(piece->handle);
    }
    int close_rc = __TbClose(piece);
    delete piece;
    if (rc == 0) rc = close_rc;
  }
  if (rc < 0) {
    // Undo: delete the copies, or move renamed pieces back.
    for (auto it = done.rbegin(); it != done.rend(); ++it) {
      if (rename) {
        (void)bksrename(targets[*it].c_str(), sources[*it].c_str());
      } else {
        (void)bksdelet(targets[*it].c_str());
      }
    }
  }
  return rc;
}

}  // namespace

int _TbCopy(tbh_t*& handle, const char* path) { return CopyOrRename(handle, path, false); }
int _TbRename(tbh_t*& handle, const char* path) { return CopyOrRename(handle, path, true); }

namespace {

// Reads or writes `count` clusters from `first`, split at piece boundaries.
int Transfer(tbh_t* handle, u32 first, u32 count, u8* buffer, bool write) {
  // The whole range is checked before the first byte moves, so a request running past the end
  // transfers nothing.
  int rc = handle->CheckId(first, count);
  if (rc < 0) return rc;
  u32 cluster = first;
  u32 left = count;
  while (left > 0) {
    int index = 0;
    __tbh_t* piece = handle->Get__TBFile(cluster, index);
    if (piece == nullptr) return index;
    if (cluster < piece->first || cluster > piece->last) return -1;
    // With pieces of 1000 clusters, 5 clusters from 999 are split into 2 from the first piece and
    // 3 from cluster 1001 in the second.
    u32 room = piece->last == TB_NO_LIMIT ? left : piece->last - cluster + 1;
    u32 part = left < room ? left : room;
    // Physical cluster 0 is the start of the header. With one extra header cluster, the first user
    // cluster of a piece is physical cluster 2.
    u32 physical = cluster - piece->first + 1 + handle->extra_clusters;
    int done = write ? vioCWrite(piece->handle, physical, buffer, part)
                     : vioCRead(piece->handle, physical, buffer, part);
    // A short transfer is an error. Parts handled by earlier rounds stay read or written.
    if (done != static_cast<int>(part)) {
      int code = BsErr(nullptr);
      return code < 0 ? code : -1;
    }
    // Widened before the shift, since a part may span more than 4 GiB.
    buffer += static_cast<u64>(part) << handle->shift;
    cluster += part;
    left -= part;
  }
  // Left at the start of the range; TbRead and TbWrite add the count for files without a
  // transaction.
  handle->position = first;
  return 0;
}

}  // namespace

int _TbRead(tbh_t* handle, u32 first, u32 count, void* buffer) {
  if (handle == nullptr) return SEC_ERR_NO_FILE;
  return Transfer(handle, first, count, static_cast<u8*>(buffer), false);
}

int _TbWrite(tbh_t* handle, u32 first, u32 count, const void* buffer) {
  if (handle == nullptr) return SEC_ERR_NO_FILE;
  // The buffer is only read on this path.
  return Transfer(handle, first, count, const_cast<u8*>(static_cast<const u8*>(buffer)), true);
}

int _TbGrow(tbh_t* handle, u32* next, u32 count) {
  if (handle == nullptr) return SEC_ERR_NO_FILE;
  if (next == nullptr) return SEC_ERR_INVALID_ARGUMENT;
  u32 total = handle->TotalUserSize();
  // A wrong start is corrected in *next, so the caller can look at the real end and try again.
  if (*next != total + 1) {
    *next = total + 1;
    return SEC_ERR_SIZE_CHANGED;
  }
  u32 at = *next;
  u32 left = count;
  while (left > 0) {
    // Growth always goes to the last piece. With a limit of 1000 per piece, 950 clusters present
    // and 100 wanted, 50 fill the old piece and 50 go to a new one starting at 1001.
    __tbh_t* piece = handle->pieces.back();
    u32 part = left;
    if (piece->last != TB_NO_LIMIT) {
      // A full piece has no room: at is then last + 1, the grow step is skipped and the next piece
      // is created at once.
      u32 room = at <= piece->last ? piece->last - at + 1 : 0;
      part = left < room ? left : room;
    }
    if (part > 0) {
      int rc = __TbGrow(piece, at, part);
      if (rc < 0) {
        // Earlier rounds may have added space already, so the size is marked unknown and measured
        // at the next need.
        handle->total_clusters = 0;
        return rc;
      }
      (void)_TbFlush(handle);  // hands the size to the OS; syncs come at commit
      at += part;
      left -= part;
    }
    if (left > 0) {
      // The new piece holds only its header; the next round finds it at the back of the list and
      // grows it.
      int rc = GenNext__TBFile(handle, at);
      if (rc < 0) {
        handle->total_clusters = 0;
        return rc;
      }
    }
  }
  // at is the next free cluster, so the size is one less.
  handle->total_clusters = at - 1;
  return 0;
}

int _TbTruncate(tbh_t* handle, u32 clusters) {
  if (handle == nullptr) return SEC_ERR_NO_FILE;
  // Cutting across pieces is not supported; the chain must consist of one file.
  if (handle->pieces.size() != 1) return SEC_ERR_FILE_SPLITTED;
  __tbh_t* piece = handle->pieces.front();
  int rc = vioCTruncate(piece->handle, 1u + handle->extra_clusters + clusters);
  // Cleared before the result is looked at, because the size may have changed even on failure.
  handle->total_clusters = 0;
  if (rc < 0) return rc;
  return _TbFlush(handle);
}

// Stops at the first failure, so the pieces after it are not synced by this call.
int _TbSyncBuf(tbh_t* handle) {
  if (handle == nullptr) return SEC_ERR_NO_FILE;
  for (__tbh_t* piece : handle->pieces) {
    int rc = vioSyncBuf(piece->handle);
    if (rc < 0) return rc;
  }
  return 0;
}

int _TbSyncChanges(tbh_t* handle) {
  if (handle == nullptr) return SEC_ERR_NO_FILE;
  for (__tbh_t* piece : handle->pieces) {
    int rc = vioSyncBufIfChanged(piece->handle);
    if (rc < 0) return rc;
  }
  return 0;
}

void _TbStartWritebackOfChanges(tbh_t* handle) {
  if (handle == nullptr) return;
  for (__tbh_t* piece : handle->pieces) vioStartWritebackIfChanged(piece->handle);
}

int _TbFlush(tbh_t* handle) {
  if (handle == nullptr) return SEC_ERR_NO_FILE;
  // With the debug setting "flush" off, this does nothing and reports success.
  if (!CachedDebugFlag(flush_setting, "flush", true)) return 0;
  for (__tbh_t* piece : handle->pieces) {
    int rc = vioFlush(piece->handle);
    if (rc < 0) return rc;
  }
  return 0;
}

int _TbBackup(tbh_t* handle, int switchMode, u32 mode) {
  if (handle == nullptr) return SEC_ERR_NO_FILE;
  for (__tbh_t* piece : handle->pieces) {
    int rc = vioBackup(piece->handle, switchMode, mode);
    // Under the switched mode the cache may no longer serve the piece.
    piece->block_file = vioBlockCacheFile(piece->handle);
    // Repeated in each round and ahead of the error check, so the published read place matches
    // block_file even if a later piece fails.
    TbNoteReadPlace(handle);
    if (rc < 0) return rc;
  }
  return 0;
}

// Moves no data: it checks the range and records the position. A start right behind the end raises
// the assertion and then still returns the error.
int __tbpos(tbh_t* handle, u32 cluster, u32 count) {
  if (handle == nullptr) return SEC_ERR_NO_FILE;
  int rc = handle->CheckId(cluster, count);
  if (rc == SEC_ERR_AT_END) {
    // Callers grow the file before they write past its end.
    NIXO_assert("__tbpos to end of file no longer supported. Use _TbGrow before writing.",
                "src/_trbblk", 867);
  }
  if (rc < 0) return rc;
  handle->position = cluster;
  return 0;
}

namespace {

// Changes every piece's header and, with `sync`, syncs it.
template <typename Change>
int ChangeEveryHeader(tbh_t* handle, Change change, bool sync = true) {
  for (__tbh_t* piece : handle->pieces) {
    // An error stops the loop with the earlier pieces already changed, so the headers of a chain
    // can differ after a failure.
    int rc = RewriteHeader(piece, change);
    if (rc == 0 && sync) rc = vioSyncBuf(piece->handle);
    if (rc < 0) return rc;
  }
  return 0;
}

}  // namespace

int _TbSetModificationStamp(tbh_t* handle, const NxDateTime& stamp, bool sync) {
  if (handle == nullptr) return SEC_ERR_NO_FILE;
  // The handle takes the stamp even for files below version 3, where it is not written to any
  // header and lasts only as long as the handle.
  handle->modification = stamp;
  if (handle->version < 3) return 0;
  return ChangeEveryHeader(handle, [&](tb_head_t& head) { head.modification = stamp; }, sync);
}

// A nonzero flag removes the incomplete mark and 0 sets it, in every piece. Files below version 3
// are left as they are and report success.
int _TbSetComplete(tbh_t* handle, int flag) {
  if (handle == nullptr) return SEC_ERR_NO_FILE;
  if (handle->version < 3) return 0;
  int rc = ChangeEveryHeader(handle, [&](tb_head_t& head) {
    if (flag) head.kind &= ~NIXO_INCOMPLETE;
    else head.kind |= NIXO_INCOMPLETE;
  });
  if (rc == 0) handle->kind = handle->pieces.front()->head.kind;
  return rc;
}

int _TbConvertHeader(tbh_t* handle, const NxDateTime& stamp) {
  if (handle == nullptr) return SEC_ERR_NO_FILE;
  if (handle->version >= 3) return TB_WRN_ALREADY_CONVERTED;
  // Stamps the handle already has are kept; the given one fills in only if both are unset.
  if (!TbStampIsSet(handle->creation) && !TbStampIsSet(handle->modification)) {
    handle->creation = handle->modification = stamp;
  }
  int rc = ChangeEveryHeader(handle, [&](tb_head_t& head) {
    if ((head.kind & TRBBLKFILEv2) == 0) {
      head.kind |= TRBBLKFILEv2;
      if ((head.kind & 0xFFu) == 0x59u) head.kind |= NIXO_ONEFILE;
      // The place in the chain is read from the range: the piece that begins at cluster 1 is the
      // first, the others are sequence files.
      head.kind |= head.first_cluster == 1 ? TRBBLK_FIRST_FILE : TRBBLK_SEQUENCE_FILE;
    }
    if (head.version < 3) {
      head.creation = handle->creation;
      head.modification = handle->modification;
    }
    head.version = 3;
  });
  for (__tbh_t* piece : handle->pieces) piece->head.own_name = BaseNameOf(piece->path);
  if (rc == 0) {
    rc = ChangeEveryHeader(handle, [&](tb_head_t&) {});
  }
  if (rc == 0) {
    // Version, kind and stamps have changed in the header, so the handle's copies are taken again.
    TakeHeaderValues(handle, handle->pieces.front()->head);
    TbNoteReadPlace(handle);
  }
  return rc;
}

int _TbEnableRecovery(tbh_t* handle, int flag) {
  if (handle == nullptr) return SEC_ERR_NO_FILE;
  if (handle->version < 3) return SEC_ERR_VERSION_TOO_OLD;
  // The recovery mark is kept in the first piece only, so one header write is enough even for a
  // long chain.
  __tbh_t* first = handle->pieces.front();
  int rc = RewriteHeader(first, [&](tb_head_t& head) {
    if (flag) head.kind &= ~TRBBLK_USE_RECOVERY;
    else head.kind |= TRBBLK_USE_RECOVERY;
  });
  // The flag decides whether the next open reads the log: it must be on
  // disk before a commit relies on the log (or after the log is gone).
  if (rc == 0) rc = vioSyncBuf(first->handle);
  if (rc == 0) handle->kind = first->head.kind;
  return rc;
}

int _TbSetFileSizeLimit(tbh_t* handle, u32 limit_mib) {
  if (handle == nullptr) return SEC_ERR_NO_FILE;
  __tbh_t* piece = handle->pieces.front();
  // Only a file of a single piece qualifies: a new limit would break the even division by which
  // clusters are found in a chain.
  if (handle->pieces.size() != 1 || !piece->successor.empty()) return SEC_ERR_FILE_SPLITTED;
  if (handle->version < 2) return SEC_ERR_VERSION_TOO_OLD;
  u32 per_piece = __TbCalculateMaximumNumberOfUserClusters(limit_mib, handle->cluster_size);
  // The present content must fit the new limit, and the limit must leave room for at least one
  // user cluster.
  if (handle->TotalUserSize() > per_piece || per_piece == 0) return SEC_ERR_FILE_TOO_LARGE;
  int rc = RewriteHeader(piece, [&](tb_head_t& head) {
    head.version = 3;
    head.kind |= head.first_cluster == 1 ? TRBBLK_FIRST_FILE : TRBBLK_SEQUENCE_FILE;
    head.own_name = BaseNameOf(piece->path);
    // A piece starting at 1 with 1000 clusters allowed now ends at 1000.
    head.last_cluster = head.first_cluster + per_piece - 1;
  });
  if (rc == 0) rc = vioSyncBuf(piece->handle);
  if (rc == 0) {
    TakeHeaderValues(handle, piece->head);
    // RewriteHeader set last from the old header, so it is corrected here, before TbNoteReadPlace
    // publishes the range.
    piece->last = piece->head.last_cluster;
    TbNoteReadPlace(handle);
  }
  return rc;
}

// Public operations -----------------------------------------------------------

int TbGen(tbh_t*& handle, const char* path, u32 mode, u32 cluster_size, u32 kind,
          TransactionManager* manager, int limit_mib, u32 version, const NxDateTime& creation) {
  // One stamp serves as both creation and modification time.
  return TbGen(handle, path, mode, cluster_size, kind, manager, limit_mib, version, creation,
               creation);
}

int TbGen(tbh_t*& handle, const char* path, u32 mode, u32 cluster_size, u32 kind,
          TransactionManager* manager, int limit_mib, u32 version, const NxDateTime& creation,
          const NxDateTime& modification) {
  int rc = _TbGen(handle, path, mode, cluster_size, kind, limit_mib, version, creation,
                  modification);
  // Without a manager, or with one that is no file manager, the file simply works without a
  // transaction.
  if (rc < 0 || manager == nullptr) return rc;
  FileTransactionManager* files = manager->cast2FileTransactionManager();
  if (files == nullptr) return rc;
  rc = files->Open(handle, 100);
  // A file the manager refused is deleted again, so a failed creation leaves none behind.
  if (rc < 0) (void)_TbErase(handle);
  return rc;
}

int TbOpen(tbh_t*& handle, const char* path, u32 mode, u32& cluster_size, u32& kind,
           TransactionManager* manager) {
  int rc = _TbOpen(handle, path, mode);
  if (rc < 0) return rc;
  cluster_size = handle->cluster_size;
  // The caller gets the kind without the bits of TRBBLK_MASK; handle->kind keeps them.
  kind = handle->kind & ~TRBBLK_MASK;
  if (manager == nullptr) return rc;
  FileTransactionManager* files = manager->cast2FileTransactionManager();
  if (files == nullptr) return rc;
  rc = files->Open(handle, 100);
  if (rc < 0) {
    (void)_TbClose(handle);  // the open's error is the one to report
  }
  return rc;
}

int TbClose(tbh_t*& handle) {
  if (handle == nullptr) return SEC_ERR_NO_FILE;
  if (handle->transaction != nullptr) {
    FileTransactionManager* manager = handle->transaction->Manager();
    // The manager clears the handle once it is given back or freed.
    return manager->Close(handle);
  }
  return _TbClose(handle);
}

int TbErase(tbh_t*& handle) {
  if (handle == nullptr) return SEC_ERR_NO_FILE;
  // The manager has to let go of the handle first, because _TbErase frees it.
  if (handle->transaction != nullptr) {
    handle->transaction->Manager()->Detach(handle);
  }
  return _TbErase(handle);
}

int TbCopy(tbh_t*& handle, const char* path) {
  if (handle == nullptr) return SEC_ERR_NO_FILE;
  if (handle->transaction != nullptr) handle->transaction->Manager()->Detach(handle);
  return _TbCopy(handle, path);
}

int TbRename(tbh_t*& handle, const char* path) {
  if (handle == nullptr) return SEC_ERR_NO_FILE;
  if (handle->transaction != nullptr) handle->transaction->Manager()->Detach(handle);
  return _TbRename(handle, path);
}

int TbRead(tbh_t* handle, u32 first, u32 count, void* buffer, NxTransactionContext* context) {
  if (handle == nullptr) return SEC_ERR_NO_FILE;
  if ((handle->access & MODE_RW) == 0) return SEC_ERR_SHARING_VIOLATION;
  if (handle->transaction != nullptr) {
    int rc = handle->transaction->Read(context, buffer, first, count);
    // The special code for a start right behind the end is internal; callers of reads and writes
    // see only SEC_ERR_END_OF_FILE.
    if (rc == SEC_ERR_AT_END) rc = SEC_ERR_END_OF_FILE;
    return rc;
  }
  int rc = _TbRead(handle, first, count, buffer);
  if (rc == SEC_ERR_AT_END) return SEC_ERR_END_OF_FILE;
  // _TbRead left the position at the first cluster, so reading 3 clusters from 10 ends at 13. With
  // a transaction, the position is not touched here.
  if (rc == 0) handle->position += count;
  return rc;
}

// Tries to serve a read from the block cache alone. False is no error: it means that the caller
// has to use the ordinary read, which also finds the proper error code.
bool TbReadHeld(tbh_t* handle, u32 first, u32 count, void* buffer, NxTransactionContext* context) {
  if (handle == nullptr || (handle->access & MODE_RW) == 0 || count == 0) return false;
  // Reads that flush first, or that another opener's writes may meet, go
  // the whole way.
  if (sec::NeedFlush() || sec::DisableFileSharingProtection()) return false;
  FileTransaction* transaction = handle->transaction;
  // The transaction says whether this context may read the file's own content; 0 rules the
  // shortcut out. Without a transaction the file is read directly.
  const int reads = transaction != nullptr ? transaction->ReadsFile(context)
                                           : FileTransaction::kReadsFileDirect;
  if (reads == 0) return false;
  if (handle->CheckId(first, count) != 0) return false;
  int index = 0;
  const __tbh_t* piece = handle->Get__TBFile(first, index);
  if (piece == nullptr || piece->block_file == 0 || first < piece->first) return false;
  // Only ranges within one piece are served, as the cache is asked for a single stretch of one
  // file.
  if (piece->last != TB_NO_LIMIT && first + (count - 1) > piece->last) return false;
  // Cluster 5 of a piece starting at 1 with one extra header cluster is physical cluster 6; at
  // shift 12 that is byte 24576.
  const u64 physical = first - piece->first + 1 + handle->extra_clusters;
  if (!sec::BlockCacheReadHeld(piece->block_file, physical << handle->shift,
                               static_cast<u8*>(buffer), static_cast<u64>(count) << handle->shift)) {
    return false;
  }
  // Where the read through the transaction or the file leaves it.
  handle->position = reads == FileTransaction::kReadsFileBelowOthers ? first : first + count;
  return true;
}

// Publishes the first piece's place in two words that other threads can read without a lock. It
// must be called whenever that piece's cache file, range, shift or header size changes.
void TbNoteReadPlace(tbh_t* handle) {
  const __tbh_t* piece = handle->pieces.empty() ? nullptr : handle->pieces.front();
  if (piece == nullptr || piece->block_file == 0) {
    // A place of 0 stands for no cached file.
    handle->read_place.store(0, std::memory_order_relaxed);
    return;
  }
  handle->read_range.store((static_cast<u64>(piece->first) << 32) | piece->last, std::memory_order_relaxed);
  // Cache file number in the upper half, shift from bit 8 and extra header clusters in the low
  // byte: file 3, shift 12 and 1 extra give 0x300000C01.
  handle->read_place.store((static_cast<u64>(piece->block_file) << 32) | (static_cast<u64>(handle->shift) << 8) |
                               handle->extra_clusters,
                           std::memory_order_relaxed);
}

void TbCopyReadPlace(const tbh_t* handle, BlkReadPlace& out) {
  // The two words may come from two states of the handle: the place is
  // only computed, and a wrong one is a wasted fetch.
  out.place = handle->read_place.load(std::memory_order_relaxed);
  out.range = handle->read_range.load(std::memory_order_relaxed);
}

bool TbReadPlace(const tbh_t* handle, u32 first, u32& file, u64& position) {
  // Both words are copied once and the place is computed from the copy, so a change in the
  // meantime cannot disturb the calculation.
  BlkReadPlace copy;
  TbCopyReadPlace(handle, copy);
  return copy.Locate(first, file, position);
}

int TbWrite(tbh_t* handle, u32 first, u32 count, const void* buffer,
            NxTransactionContext* context) {
  if (handle == nullptr) return SEC_ERR_NO_FILE;
  if ((handle->access & MODE_RW) == 0) return SEC_ERR_SHARING_VIOLATION;
  if (handle->transaction != nullptr) {
    int rc = handle->transaction->Write(context, buffer, first, count);
    if (rc == SEC_ERR_AT_END) rc = SEC_ERR_END_OF_FILE;
    return rc;
  }
  int rc = _TbWrite(handle, first, count, buffer);
  if (rc == 0) {
    handle->position += count;
  } else {
    // After a failed write part of the range may have been written. Position 0 names no user
    // cluster.
    handle->position = 0;
    if (rc == SEC_ERR_AT_END) rc = SEC_ERR_END_OF_FILE;
  }
  return rc;
}

int TbGrow(tbh_t* handle, u32* next, u32 count) {
  if (handle == nullptr) return SEC_ERR_NO_FILE;
  if (next == nullptr) return SEC_ERR_INVALID_ARGUMENT;
  if (handle->transaction != nullptr) return handle->transaction->Grow(*next, count);
  return _TbGrow(handle, next, count);
}

int TbTruncate(tbh_t* handle, u32 clusters) {
  if (handle == nullptr) return SEC_ERR_NO_FILE;
  // Queued commits reach the file before it is cut.
  if (handle->transaction != nullptr) {
    const int rc = handle->transaction->Manager()->WriteQueuedCommits(true);
    // If the queued commits cannot be written, the file is not cut.
    if (rc < 0) return rc;
  }
  return _TbTruncate(handle, clusters);
}

int TbSetModificationStamp(tbh_t* handle, const NxDateTime& stamp) {
  return _TbSetModificationStamp(handle, stamp, true);
}

// Writes the stamp without syncing; a caller that needs it to survive a power loss has to sync the
// file afterwards.
int TbWriteModificationStamp(tbh_t* handle, const NxDateTime& stamp) {
  return _TbSetModificationStamp(handle, stamp, false);
}

int TbGetModificationStamp(tbh_t* handle, NxDateTime& stamp) {
  if (handle == nullptr) return SEC_ERR_NO_FILE;
  // Answers from the handle without reading a header, so it shows the stamp last set through this
  // handle.
  stamp = handle->modification;
  return 0;
}

int TbGetCreationStamp(tbh_t* handle, NxDateTime& stamp) {
  if (handle == nullptr) return SEC_ERR_NO_FILE;
  stamp = handle->creation;
  return 0;
}

int TbConvertHeader(tbh_t* handle, const NxDateTime& stamp) { return _TbConvertHeader(handle, stamp); }

int TbEnableRecovery(tbh_t* handle, int flag) { return _TbEnableRecovery(handle, flag); }

int TbSetFileSizeLimit(tbh_t* handle, u32 limit_mib) {
  return _TbSetFileSizeLimit(handle, limit_mib);
}

int TbSetComplete(tbh_t* handle, int flag) { return _TbSetComplete(handle, flag); }

// Looks at the header without opening the chain. kind is set only on success and, unlike the one
// from TbOpen, keeps its internal bits.
int TbIsNIXOFile(const char* path, u32& kind) {
  if (path == nullptr) return SEC_ERR_NO_FILE;
  NxVioHandle vio = vioOpen(path, MODE_READ | mode_denyno);
  // Any failure to open is reported as a missing file, whatever the cause.
  if (vio < 0) return SEC_ERR_NO_FILE;
  tbh_t owner;
  __tbh_t piece;
  // A bare owner and piece are enough to read a header. The piece is not listed in the owner, and
  // the file is closed below.
  piece.owner = &owner;
  piece.handle = vio;
  int rc = __tbrdhead(&piece);
  (void)vioClose(vio);  // opened for reading only
  if (rc == 0) rc = TbCheckNIXOHeader(piece.head);
  if (rc < 0) return SEC_ERR_NOT_STORAGE_FILE;
  kind = piece.head.kind;
  return 0;
}

int TbStatus(tbh_t* handle, tbstat_t* status) {
  if (handle == nullptr) return SEC_ERR_NO_FILE;
  if (status == nullptr) return SEC_ERR_INVALID_ARGUMENT;
  *status = tbstat_t{};
  status->cluster_size = handle->cluster_size;
  // Measures the pieces again instead of using the cached size, and refreshes that cache on the
  // way.
  status->total_clusters = handle->TotalUserSize();
  status->access = static_cast<u16>(handle->access);
  status->shift = handle->shift;
  status->max_piece_mib = handle->max_piece_mib;
  status->clusters_per_piece = handle->clusters_per_piece;
  status->pieces = static_cast<u32>(handle->pieces.size());
  status->version = handle->version;
  status->kind = handle->kind;
  // Below version 3 the stamps stay at their default, even if the handle holds some.
  if (handle->version >= 3) {
    status->creation = handle->creation;
    status->modification = handle->modification;
  }
  return 0;
}

int TbSetFullInit(tbh_t* handle, int flag) {
  if (handle == nullptr) return SEC_ERR_NO_FILE;
  // Reaches only the pieces present now.
  for (__tbh_t* piece : handle->pieces) {
    int rc = vioSetFullInit(piece->handle, flag);
    if (rc < 0) return rc;
  }
  return 0;
}

int TbSetCallback(tbh_t* handle, TransactionCallback* callback) {
  if (handle == nullptr) return SEC_ERR_NO_FILE;
  // Callbacks belong to the transaction, so a file without one cannot take any.
  if (handle->transaction == nullptr) return SEC_ERR_INVALID_ARGUMENT;
  handle->transaction->SetCallback(callback);
  return 0;
}

TransactionCallback* TbGetCallback(tbh_t* handle) {
  if (handle == nullptr || handle->transaction == nullptr) return nullptr;
  return handle->transaction->GetCallback();
}

int TbTransactionLevel(tbh_t* handle) {
  if (handle == nullptr) return SEC_ERR_NO_FILE;
  TransactionManager* manager = TbGetTransactionManager(handle);
  // 0 can mean a manager at level 0 or no manager at all; TbGetTransactionManager tells them
  // apart.
  return manager == nullptr ? 0 : manager->level;
}

TransactionManager* TbGetTransactionManager(tbh_t* handle) {
  if (handle == nullptr || handle->transaction == nullptr) return nullptr;
  return handle->transaction->Manager();
}

TransactionManager* TbTransactionManager(tbh_t* handle) { return TbGetTransactionManager(handle); }

int _tbpos(tbh_t* handle, u32 cluster, u32 count) {
  if (handle == nullptr) return SEC_ERR_NO_FILE;
  // With a transaction the range is judged by the transaction, not by the size of the physical
  // pieces.
  if (handle->transaction != nullptr) return handle->transaction->Pos(cluster, count);
  return __tbpos(handle, cluster, count);
}
