// Storage files: logical files of numbered clusters of one power-of-two
// size, made of a chain of physical pieces. Cluster 0 of every piece is its
// header (stored form in tb_format.h); when a size limit per piece is set,
// growing past it creates the next piece beside the first and chains it in
// by name. Data files, index files and dictionary files are storage files.
//
// With a file transaction manager attached, reads, writes, positioning and
// growth go through the file's change set (FileTransaction) so changes stay
// private until commit; without one they go straight to the pieces through
// virtual handles. The functions with one or two leading underscores work
// on the logical file or one piece without a transaction.
//
// A null handle gives SEC_ERR_NO_FILE (-302). Not thread-safe: callers
// serialise the use of one logical file (the block file's synchronisation
// and the file transaction manager).
#ifndef NX_STORAGE_TB_FILE_H_
#define NX_STORAGE_TB_FILE_H_

#include <atomic>
#include <string>
#include <vector>

#include "inc/internal/nxvio.h"
#include "storage/read_place.h"
#include "storage/tb_format.h"
#include "sys/nxplatform.h"

class FileTransaction;
class TransactionManager;
class TransactionCallback;
class NxTransactionContext;
class NxIOCallback;
struct tbh_t;

// One open physical piece.
struct __tbh_t {
  tbh_t* owner = nullptr;
  NxVioHandle handle = VIO_NILREF;
  u32 first = 1;                // first logical cluster held
  u32 last = TB_NO_LIMIT;       // last logical cluster it may hold
  std::string path;             // of the piece
  std::string successor;        // base name and extension of the next piece
  tb_head_t head;               // the header as last read or written
  // The piece's file id in the block cache while the cache serves its
  // reads, else 0: taken at the open and again when a backup switches the
  // handle's mode (vioBlockCacheFile).
  u32 block_file = 0;
};

// The logical file: the handle callers hold. Owns its pieces.
struct tbh_t {
  u32 cluster_size = 0;
  u32 extra_header_bytes = 0;
  u32 position = 0;             // logical cluster
  u32 total_clusters = 0;       // cached user clusters; 0 = not yet computed
  u32 access = 0;               // mode AND NxACCESS_MASK
  u8 shift = 0;                 // log2 of the cluster size
  u8 extra_clusters = 0;        // header clusters beyond cluster 0
  FileTransaction* transaction = nullptr;  // borrowed from the manager
  std::string path;             // of the first piece
  int references = 0;
  u32 mode = 0;
  u32 kind = 0;                 // kind flags of the first header
  std::vector<__tbh_t*> pieces;
  u32 closed_pieces = 0;
  u32 max_piece_mib = TB_NO_LIMIT;
  u32 clusters_per_piece = TB_NO_LIMIT;
  u32 version = 3;
  NxDateTime creation = kTbNoStamp;
  NxDateTime modification = kTbNoStamp;
  // Receives resource-failure events; set by the block-file layer. Borrowed.
  NxIOCallback* io_callback = nullptr;
  // Where a read of the first piece's clusters goes in the block cache,
  // for TbCopyReadPlace, which reads nothing else of the handle: the
  // piece's cache id, the shift and the header clusters before its first
  // cluster (read_place, 0 while the cache does not serve the piece), and
  // the piece's first and last logical cluster (read_range). Set by the
  // handle's owner whenever one of them changes (TbNoteReadPlace).
  std::atomic<u64> read_place{0};
  std::atomic<u64> read_range{0};

  tbh_t() = default;
  ~tbh_t();
  tbh_t(const tbh_t&) = delete;
  tbh_t& operator=(const tbh_t&) = delete;

  __tbh_t* Get__TBFile(size_t index) const;
  // The piece holding `cluster` and its index; null (error SEC_ERR_NO_PIECE)
  // beyond the last piece.
  __tbh_t* Get__TBFile(u32 cluster, int& index) const;
  // Recomputes and caches the user clusters over every piece.
  u32 TotalUserSize();
  // The user clusters: for a handle whose file no other opener may write,
  // the count its own growth keeps (truncation and failed growth drop it),
  // else recomputed as TotalUserSize does.
  u32 UserSize();
  // SEC_ERR_CLUSTER_ZERO, SEC_ERR_AT_END for a range starting just past the
  // end, SEC_ERR_END_OF_FILE for one reaching beyond it, else 0.
  int CheckId(u32 first, u32 count);
  void AddReference() { ++references; }
  bool RemoveReferenceAndTestIfLast() { return --references <= 0; }
};

// Filled by TbStatus.
struct tbstat_t {
  u32 cluster_size = 0;
  u32 header_bytes = 512;
  u32 total_clusters = 0;
  u16 access = 0;
  u8 shift = 0;
  u32 max_piece_mib = 0;
  u32 clusters_per_piece = 0;
  u32 pieces = 0;
  u32 version = 0;
  u32 kind = 0;
  NxDateTime creation = kTbNoStamp;      // only for version 3 and later
  NxDateTime modification = kTbNoStamp;
};

// Public operations. Results are 0 (or a warning) or a negative storage
// code. Clusters count from 1.

// Creates a file; with a manager, attaches it. `limit_mib` -1: no limit.
[[nodiscard]] int TbGen(tbh_t*& handle, const char* path, u32 mode, u32 cluster_size, u32 kind,
                        TransactionManager* manager, int limit_mib, u32 version,
                        const NxDateTime& creation);
// The same with a modification stamp of its own (version 3 and above).
[[nodiscard]] int TbGen(tbh_t*& handle, const char* path, u32 mode, u32 cluster_size, u32 kind,
                        TransactionManager* manager, int limit_mib, u32 version,
                        const NxDateTime& creation, const NxDateTime& modification);
// Opens a file and every successor; with a manager, attaches it. `kind`
// is returned without the TRBBLK_MASK bits.
[[nodiscard]] int TbOpen(tbh_t*& handle, const char* path, u32 mode, u32& cluster_size, u32& kind,
                         TransactionManager* manager);
// Closes (through the manager when one is attached); null on success.
int TbClose(tbh_t*& handle);
// Closes and deletes every piece.
int TbErase(tbh_t*& handle);
// Copies or renames every piece to `path` (further pieces named after it);
// the handle is closed.
[[nodiscard]] int TbCopy(tbh_t*& handle, const char* path);
[[nodiscard]] int TbRename(tbh_t*& handle, const char* path);
// `count` clusters from `first`, through the attached transaction when one
// exists. 0 or a negative code.
[[nodiscard]] int TbRead(tbh_t* handle, u32 first, u32 count, void* buffer,
                         NxTransactionContext* context);
// The same read when the block cache holds every byte of it in one page,
// or in two neighbouring ones, of one piece and the context reads the
// file's own bytes (no change set, queued commit or failure of the
// transaction lies over them): true, the clusters in `buffer` and the
// handle's position as TbRead leaves it. False, with nothing done, when it
// does not; TbRead then serves the read.
bool TbReadHeld(tbh_t* handle, u32 first, u32 count, void* buffer, NxTransactionContext* context);
// The handle's read place into `out` (its place and range; see
// BlkReadPlace), from the copies kept for this alone: no lock, nothing
// else of the handle read. Callable beside any use of the handle until it
// is closed.
void TbCopyReadPlace(const tbh_t* handle, BlkReadPlace& out);
// The block cache's file id and position of cluster `first` as the
// handle's read place names them (BlkReadPlace::Locate): false when it
// names none (the cache does not serve the first piece, or the cluster
// lies outside it).
bool TbReadPlace(const tbh_t* handle, u32 first, u32& file, u64& position);
// Copies the first piece's read place for TbCopyReadPlace (see read_place).
void TbNoteReadPlace(tbh_t* handle);
[[nodiscard]] int TbWrite(tbh_t* handle, u32 first, u32 count, const void* buffer,
                          NxTransactionContext* context);
// Grows by `count` clusters. `*next` must be the file's size plus 1; when
// it is not, it becomes that value and SEC_ERR_SIZE_CHANGED is returned.
// It is left as it was on success.
[[nodiscard]] int TbGrow(tbh_t* handle, u32* next, u32 count);
// Only for a file of one piece (SEC_ERR_FILE_SPLITTED otherwise).
[[nodiscard]] int TbTruncate(tbh_t* handle, u32 clusters);
[[nodiscard]] int TbSetModificationStamp(tbh_t* handle, const NxDateTime& stamp);
// The same headers written and left to the file's next sync: only for a
// stamp that a synced log record can bring to the files again.
[[nodiscard]] int TbWriteModificationStamp(tbh_t* handle, const NxDateTime& stamp);
int TbGetModificationStamp(tbh_t* handle, NxDateTime& stamp);
int TbGetCreationStamp(tbh_t* handle, NxDateTime& stamp);
// Rewrites every header in version 3; 388 for a file already in it.
[[nodiscard]] int TbConvertHeader(tbh_t* handle, const NxDateTime& stamp);
// flag 0 sets TRBBLK_USE_RECOVERY in the first header, 1 clears it; the
// header is synced before the call returns.
[[nodiscard]] int TbEnableRecovery(tbh_t* handle, int flag);
[[nodiscard]] int TbSetFileSizeLimit(tbh_t* handle, u32 limit_mib);
// flag set clears NIXO_INCOMPLETE in every header, clear sets it.
[[nodiscard]] int TbSetComplete(tbh_t* handle, int flag);
// Whether `path` is a storage file of this system; its kind flags.
[[nodiscard]] int TbIsNIXOFile(const char* path, u32& kind);
int TbStatus(tbh_t* handle, tbstat_t* status);
int TbSetFullInit(tbh_t* handle, int flag);
// The attached transaction's callback (owned by the transaction).
int TbSetCallback(tbh_t* handle, TransactionCallback* callback);
TransactionCallback* TbGetCallback(tbh_t* handle);
int TbTransactionLevel(tbh_t* handle);
TransactionManager* TbGetTransactionManager(tbh_t* handle);
TransactionManager* TbTransactionManager(tbh_t* handle);
// Positions through the transaction or directly.
int _tbpos(tbh_t* handle, u32 cluster, u32 count);

// The logical file without a transaction.
#define TB_WRN_ALREADY_CONVERTED 388
[[nodiscard]] int _TbGen(tbh_t*& handle, const char* path, u32 mode, u32 cluster_size, u32 kind,
                         int limit_mib, u32 version, const NxDateTime& creation,
                         const NxDateTime& modification);
[[nodiscard]] int _TbOpen(tbh_t*& handle, const char* path, u32 mode);
int _TbClose(tbh_t*& handle);
int _TbErase(tbh_t*& handle);
[[nodiscard]] int _TbCopy(tbh_t*& handle, const char* path);
[[nodiscard]] int _TbRename(tbh_t*& handle, const char* path);
[[nodiscard]] int _TbRead(tbh_t* handle, u32 first, u32 count, void* buffer);
[[nodiscard]] int _TbWrite(tbh_t* handle, u32 first, u32 count, const void* buffer);
[[nodiscard]] int _TbGrow(tbh_t* handle, u32* next, u32 count);
[[nodiscard]] int _TbTruncate(tbh_t* handle, u32 clusters);
// Syncs every piece (a real sync), stopping at the first error.
[[nodiscard]] int _TbSyncBuf(tbh_t* handle);
// Syncs every piece that this process changed since its last sync.
[[nodiscard]] int _TbSyncChanges(tbh_t* handle);
// Starts the writeback of those pieces without waiting (not a sync).
void _TbStartWritebackOfChanges(tbh_t* handle);
// Hands every piece's written bytes to the operating system; not a sync.
int _TbFlush(tbh_t* handle);
[[nodiscard]] int _TbBackup(tbh_t* handle, int switchMode, u32 mode);
int __tbpos(tbh_t* handle, u32 cluster, u32 count);
[[nodiscard]] int _TbSetModificationStamp(tbh_t* handle, const NxDateTime& stamp, bool sync);
[[nodiscard]] int _TbSetComplete(tbh_t* handle, int flag);
[[nodiscard]] int _TbConvertHeader(tbh_t* handle, const NxDateTime& stamp);
[[nodiscard]] int _TbEnableRecovery(tbh_t* handle, int flag);
[[nodiscard]] int _TbSetFileSizeLimit(tbh_t* handle, u32 limit_mib);

#endif  // NX_STORAGE_TB_FILE_H_
