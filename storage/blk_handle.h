// The handle of an open block file and the steps that the block file's
// header, free store and life cycle share.
//
// The handle mirrors the header (capacity, used, free clusters, free
// entries) and keeps the header unit in a buffer where the free store
// changes its root table directly; the header reaches the disk at the start
// of a commit (or at close, creation and truncation). Owns its storage file
// and its buffers. Not thread-safe; callers hold the file's
// synchronisation.
#ifndef NX_STORAGE_BLK_HANDLE_H_
#define NX_STORAGE_BLK_HANDLE_H_

#include <memory>
#include <unordered_set>
#include <vector>

#include "inc/internal/nxbks.h"
#include "inc/internal/nxblk.h"
#include "inc/internal/nxblkrec.h"
#include "inc/nxsynch.h"
#include "storage/blk_format.h"
#include "storage/blk_storage.h"

// A free-store node in memory: its number and its S bytes.
struct BlkNode {
  u32 number = 0;
  std::vector<u8> bytes;
};

// Node numbers met on a walk, to find cycles in node chains.
class NxBlockIdTable {
 public:
  // Nonzero when `node` was present already.
  int Add(u32 node) { return seen_.insert(node).second ? 0 : 1; }

 private:
  std::unordered_set<u32> seen_;
};

// The allocation state at the start of a transaction level.
struct BlkSnapshot {
  u32 capacity = 0;
  u32 used = 0;
  u32 freeClusters = 0;
  u32 freeEntries = 0;
  u32 lastReencoded = 0;
  u32 flags = 0;
  bool changed = false;  // the header was changed in memory already
  std::vector<u8> head;
};

// The head of a record as this handle last wrote it, while the storage
// file's written view is still `view`.
struct BlkKeptHead {
  u64 view = 0;
  rechead head;
};

struct blkh_t {
  blkh_t(std::unique_ptr<BlkStorage> file, NxEncryption* encryption, u32 options);
  ~blkh_t();
  blkh_t(const blkh_t&) = delete;
  blkh_t& operator=(const blkh_t&) = delete;

  // Decreases the open count under the handle's section; whether it was 1.
  bool DecOpenCountAndTestIsLast();

  std::unique_ptr<BlkStorage> tbh;
  u32 mode = 0;
  u8 format = STOR_FMT_INTEL;
  u8 compress = 0;
  u32 clusterSize = 0;
  u32 nodePayload = 0;
  u32 capacity = 0;
  u32 used = 0;
  u32 freeClusters = 0;
  u32 freeEntries = 0;
  // Transaction snapshot of capacity, used and free clusters.
  u32 snapCapacity = 0;
  u32 snapUsed = 0;
  u32 snapFree = 0;
  u16 growth = 10;
  // Bit 0: this handle writes or holds the file exclusively; its header
  // buffer is authoritative and never re-read from disk.
  u16 refresh = 0;
  std::vector<u8> head;  // the header unit, S bytes
  // The header unit as the file holds it after this handle's last header
  // write, valid while the storage file's written view is still
  // `headOnFileView` (0: none kept). Kept only by a handle that writes the
  // file while every other opener is kept from writing it.
  std::vector<u8> headOnFile;
  u64 headOnFileView = 0;
  // The heads of the records this handle wrote last (the same rule): an
  // update in place checks the head it finds here instead of reading it
  // back. Every write of clusters drops the heads it covers. The record
  // ids apart (0: an empty slot), so that a write's test is a few
  // instructions.
  static constexpr int kKeptHeads = 8;
  u32 keptIds[kKeptHeads] = {};
  BlkKeptHead keptHeads[kKeptHeads];
  u8 nextKeptHead = 0;
  // Counts the frees, moves and resizes of clusters and the other
  // rewrites of record heads: a head held with a buffer stands only while
  // it stays (BlkHeldHead).
  u64 clusterMoves = 0;
  i8 keepsWritten = -1;  // whether the two are kept; -1 not yet decided
  // Two-entry node cache; number 0 is an empty slot. `recent` names the
  // slot loaded last.
  BlkNode cache[2];
  int recent = 0;
  std::vector<u8> compBuf;
  std::vector<u8> recordBuf;  // one cluster
  std::vector<u8> tagBuf;     // one cluster of BLK_TAG_FILL
  u32 seqPos = 0;
  // The clusters a record's first read takes (0: not known yet, the most):
  // as many as the longest of the records read lately filled, so that the
  // bytes read past a record stay few (see FirstReadClusters).
  u8 firstReadClusters = 0;
  u8 readsShorter = 0;  // records read since one filled them all
  u16 classLimit = BLK_SIZE_CLASS_LIMIT;
  u16 nodeClusters = 0;
  i16 lastError = 0;
  u8 shift = 0;
  u8 headerClusters = 0;
  u8 recordHeader = BLK_RH_SIZE;
  u32 version = BLK_VERSION_MAX;
  u32 recordOptions = 0;
  u8 openCount = 1;
  NxMTObj section;
  u32 fspFormat = BLK_FSP_FORMAT_104;
  u8 checksums = 0;
  u32 lastReencoded = 0;
  u32 flags = 0;
  NxEncryption* encryption = nullptr;
  u32 scNext = 0;  // storage cluster: next cluster, clusters left
  u32 scLeft = 0;
  bool scActive = false;
  // One snapshot per running transaction level, innermost last: the first
  // `snapshotLevels` entries; those behind them are kept for their buffers.
  std::vector<BlkSnapshot> snapshots;
  size_t snapshotLevels = 0;

  u32 unit() const { return clusterSize > BLK_HEAD_UNIT_MIN ? clusterSize : BLK_HEAD_UNIT_MIN; }
  bool Writable() const { return (mode & MODE_WRITE) != 0; }
  bool Permanent() const { return (mode & MODE_PERMANENT) != 0; }
  void MarkHeaderChanged() { mode |= BLK_MODE_HEADER_CHANGED; }
};

// Raw cluster I/O in block-file numbering (k is storage cluster k + H).
int BlkReadClusters(blkh_t* h, NxTransactionContext* ctx, u32 cluster, u32 count, void* buffer);
int BlkWriteClusters(blkh_t* h, NxTransactionContext* ctx, u32 cluster, u32 count,
                     const void* buffer);

// Header (whole form with update false, else update form).
int _blkhdwr(blkh_t* h, NxTransactionContext* ctx, const BlkHead2* head, bool update);
int _blkhdrd(blkh_t* h, NxTransactionContext* ctx, BlkHead2* head, bool update);
int BlkHdAkt(blkh_t* h, NxTransactionContext* ctx);
int _blkhdupd(blkh_t* h, NxTransactionContext* ctx, bool write, bool raw);
// The header record of the handle's state.
BlkHead2 BlkHeadFromHandle(const blkh_t* h);
int _blkhdlgen(blkh_t* h, bool keep);

// Record headers and tags.
void _stor_dshd(const blkh_t* h, const rechead& head, u8* buffer);
void _load_dshd(const blkh_t* h, rechead& head, const u8* buffer);
int _blkrhdwr(blkh_t* h, NxTransactionContext* ctx, const rechead& head);
int _blkrhdrd(blkh_t* h, NxTransactionContext* ctx, u32 cluster, u8* buffer, rechead& head);
// Keeps the head stored at the start of `image`, just written as the first
// cluster of its record through `ctx`; finds a kept head of record `id` as
// `ctx` would read it back (false: read it).
void BlkKeepWrittenHead(blkh_t* h, NxTransactionContext* ctx, const u8* image);
bool BlkFindKeptHead(blkh_t* h, NxTransactionContext* ctx, u32 id, rechead& head);
// Forgets every kept head (the file was cut).
void BlkForgetKeptHeads(blkh_t* h);
// A head held now with a buffer of a record (BlkHeldHead): the storage
// file's written view as `ctx` sees it while only this handle writes the
// file (else view 0: nothing may be held) and the handle's count of moves.
BlkHeldHead BlkHoldHead(blkh_t* h, NxTransactionContext* ctx);
// Whether a held head still stands.
bool BlkHeldHeadStands(blkh_t* h, NxTransactionContext* ctx, const BlkHeldHead& held);
// Every held head falls: clusters were freed, moved or resized, or a
// record's head was rewritten otherwise than from its holder's buffer.
inline void BlkDropHeldHeads(blkh_t* h) { ++h->clusterMoves; }
void _copy_ds_checksum(const u8* source, u8* target);
int _blkTagInvalid(blkh_t* h, NxTransactionContext* ctx, u32 cluster, u32 clusters, u8 reason);
int _blkTagFree(blkh_t* h, NxTransactionContext* ctx, u32 cluster, u32 link, u32 clusters,
                u8 kind);

// Buffers.
u8* GetBlkBuf(blkh_t* h);
u8* GetTagBuf(blkh_t* h);
u8* GetCompBuf(blkh_t* h, u32 size);
void ShrinkMemory(blkh_t* h);

// Sends a text message to the I/O callback's Dispatch (when one is set).
void BlkDispatchText(blkh_t* h, int code, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Root table of versions 2 and later, in the header buffer.
u32 _fspGetRootItemN(const blkh_t* h, u32 entry);
void _fspPutRootItemN(blkh_t* h, u32 entry, u32 value);
// Forgets cached nodes from `first` on (0: all of them).
void BlkForgetNodes(blkh_t* h, u32 first);

// Node cache and node I/O.
int _fspload(blkh_t* h, NxTransactionContext* ctx, u32 number, BlkNode& node);
int _fspstore(blkh_t* h, NxTransactionContext* ctx, BlkNode& node);
u32 BlkNodeCount(const blkh_t* h, const BlkNode& node);
u32 BlkNodeNext(const blkh_t* h, const BlkNode& node);
void BlkNodeSetCount(const blkh_t* h, BlkNode& node, u32 count);
void BlkNodeSetNext(const blkh_t* h, BlkNode& node, u32 next);
u32 BlkNodeWord(const blkh_t* h, const BlkNode& node, u32 index);
void BlkNodeSetWord(const blkh_t* h, BlkNode& node, u32 index, u32 value);
// A fresh node at `number`: its header, count 0, next 0, entries cleared.
void BlkNodeInit(const blkh_t* h, BlkNode& node, u32 number);

// Free store (blk_free_store.cc).
// The head of the list of `position` in an interval (0 when the interval
// has no index node), and setting it: the index node keeps its count of
// nonempty positions, is made when the first list appears and goes back to
// the spare chain when its last list goes.
int _fspGetIndItem(blkh_t* h, NxTransactionContext* ctx, u32 interval, u32 position, u32& head);
int _fspPutIndItem(blkh_t* h, NxTransactionContext* ctx, u32 interval, u32 position, u32 head);
int _fspPopNode(blkh_t* h, NxTransactionContext* ctx, BlkNode& node);
int _fspPushNode(blkh_t* h, NxTransactionContext* ctx, BlkNode& node, bool filling);
int _fspFree(blkh_t* h, NxTransactionContext* ctx, u32 cluster, u32 size, u32& listNode);
int _fspFindNode(blkh_t* h, NxTransactionContext* ctx, u32 cluster, u32 size, u32 hint,
                 u32& found);
int _fspFindAndPop(blkh_t* h, NxTransactionContext* ctx, u32 cluster, u32 size, u32 node,
                   bool& found);
int _fspGetBlockN(blkh_t* h, NxTransactionContext* ctx, u32 count, u32& cluster, bool& changed,
                  int flag);
int _fspFixPop(blkh_t* h, NxTransactionContext* ctx, u32& listHead, u32& cluster, bool& changed);
void _fspEntryInc(blkh_t* h, u32 size);
void _fspEntryDec(blkh_t* h, u32 size);

// Allocation (blk_alloc.cc).
int _blkgetblk(blkh_t* h, NxTransactionContext* ctx, u32 count, u32& cluster, int kind, int flag);
int _blkchgblk(blkh_t* h, NxTransactionContext* ctx, u32 start, u32 oldCount, int flag,
               u32 newCount, u32& newStart, int flag2);
int _blkputblk(blkh_t* h, NxTransactionContext* ctx, u32 start, u32 count, int flag, int flag2);
int _blkgrow(blkh_t* h, NxTransactionContext* ctx, u32 count);
int _blkgetblkFromCluster(blkh_t* h, NxTransactionContext* ctx, u32 count, u32& cluster);

// Walking (blk_walk.cc).
int Apply(blkh_t* h, NxTransactionContext* ctx, FreeStoreWalker& walker);

// The checksum switch from a parameter and the configuration ([debug]
// "disableBlkChecksums", read at every open).
bool BlkChecksumsWanted(u32 version, u8 asked);
// [debug] "fspCheckFreeAreas", read once per process.
bool BlkCheckFreeAreasSetting();
// Forgets the value read once, for tests.
void BlkResetSettingsForTest();

#endif  // NX_STORAGE_BLK_HANDLE_H_
