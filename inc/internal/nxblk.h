// Block files: the record stores of data and index files, kept inside a
// storage file in clusters of a power-of-two size with a header, a record
// header in front of every record and a free-store tree of free areas.
//
// Every function works on the handle `blkh_t` of an open file. Callers hold
// the file's synchronisation around every call (the block-file object of
// the kernel does); only `blkh_t::DecOpenCountAndTestIsLast` locks by
// itself. Results are 0 or a positive warning or count, or a negative
// storage code (inc/internal/nxsecerr.h).
#ifndef NX_INC_INTERNAL_NXBLK_H_
#define NX_INC_INTERNAL_NXBLK_H_

#include "inc/internal/nxtxnmgr.h"
#include "inc/nxexport.h"
#include "inc/nxint64.h"
#include "storage/tb_format.h"
#include "sys/nxplatform.h"

class NxEvent;
class NxEncryption;
class NxTransactionContext;
struct blkh_t;

// A parameter record was allocated with its defaults (the caller fills it
// in and calls again, and frees it with BlkFreeParam).
#define BLK_WRN_PARAM_ALLOCATED 331

// Mode word bits of the handle beyond the open mode (inc/internal/nxbks.h).
#define BLK_MODE_HEADER_CHANGED 0x1000u
#define BLK_MODE_REBUILD 0x2000u

// Record option bits.
#define BLK_OPT_NO_MERGE 0x1u
#define BLK_OPT_SEPARATE_CONTINUATION 0x2u

// Progress, stop, information, trace and event callback of a storage file;
// the kernel's router implements it. Operations in slot order.
class NX_EXPORT NxIOCallback {
 public:
  virtual ~NxIOCallback();
  virtual void ActionStarting();
  virtual void ActionTerminated();
  // Nonzero asks the running action to stop.
  virtual int ActionPending(int percent);
  virtual int Error(int code);
  // An answer: block-file walks end on 2 to 5 and take the reported problem
  // back on 6.
  virtual int Information(int code, const char* text, const char* detail);
  virtual int GetTraceMode(u32 mask);
  virtual void Trace(const char* text);
  // Receives text-message events; the event stays the caller's.
  virtual void Dispatch(NxEvent* event);
};

// Answers of NxIOCallback::Information.
#define BLK_INFO_END_FIRST 2
#define BLK_INFO_END_LAST 5
#define BLK_INFO_IGNORE 6

// Record checker handed to record reads, updates and deletes.
class NX_EXPORT BlkAppChecker {
 public:
  virtual ~BlkAppChecker();
  // How many data bytes the checker needs.
  virtual u32 GetReqLength() = 0;
  // A negative result refuses the record.
  virtual int Check(const void* buffer, u32 length) = 0;
};

// Base of the parameter and state records. A caller passes a pointer by
// reference; a null pointer makes the call allocate a record with the
// defaults and answer BLK_WRN_PARAM_ALLOCATED.
class NX_EXPORT BlkParam {
 public:
  virtual ~BlkParam();
  virtual u32 GetID() const = 0;
  u32 reserved = 0;
  NxEncryption* encryption = nullptr;  // not owned
};

#define BLK_PARAM_CREATE 1u
#define BLK_PARAM_OPEN 2u
#define BLK_PARAM_STATE 16u
#define BLK_PARAM_STATE_EXT 17u

class NX_EXPORT BlkCreateParam : public BlkParam {
 public:
  u32 GetID() const override;
  u32 version = 7;            // 0 becomes 1; 2 and above 7 become 7
  u32 clusterSize = 64;
  u32 initialSize = 10;       // 512-byte units, at least 2
  u32 growthStep = 10;        // 512-byte units, 2 to 32768
  u8 format = 1;
  u8 compression = 0;
  u32 mode = 1;
  u32 recordOptions = 0;
  u32 kindFlags = 0;          // ADAMFILE is always added
  i32 maximumFileSize = -1;   // MiB per piece, -1 none
  u32 reserved1 = 104;
  u8 checksums = 1;
  u32 storageHeaderVersion = 3;
  // Not used by the block file: the index file manager reads it when it
  // creates an index file (1536: the current header layout, 0: the old).
  u32 indexFormatVersion = 0;
  NxDateTime creationStamp = kTbNoStamp;
  u32 fullInitialisation = 0;  // nonzero: reserve without writing
  // The new file's modification stamp; no stamp: the creation stamp. A
  // file that joins the files of a file transaction manager must carry
  // their modification stamp, or the manager refuses it.
  NxDateTime modificationStamp = kTbNoStamp;
};

class NX_EXPORT BlkOpenParam : public BlkParam {
 public:
  u32 GetID() const override;
  u8 compression = 0;
  u32 mode = 1;
  u32 recordOptions = 0;
  u32 kindFlags = 0;  // filled by the open
  u8 format = 0;      // filled by the open
  u8 checksums = 1;
};

class NX_EXPORT BlkStateParam : public BlkParam {
 public:
  u32 GetID() const override;
  u32 version = 0;
  i16 mode = 0;
  u8 format = 0;
  u8 compression = 0;
  u16 clusterSize = 0;
  NxInt64 fileSize{0};  // ((H + capacity) << shift) + 512
  u32 used = 0;
  u16 growthStep = 0;
  u8 recordHeaderSize = 0;
  u32 freeClusters = 0;
  u32 capacity = 0;
  u32 fspFormat = 0;
  u8 checksums = 0;
  u32 lastReencoded = 0;
  u32 flags = 0;
  u32 storageHeaderVersion = 0;
  NxDateTime creationStamp = kTbNoStamp;
  NxDateTime modificationStamp = kTbNoStamp;
  u32 kindFlags = 0;
};

class NX_EXPORT BlkStateExtParam : public BlkParam {
 public:
  u32 GetID() const override;
  u32 options = 0;  // in; bit 0: look every free area up in the free store
  u32 nodes = 0;
  u32 nodeClusters = 0;
  u32 records = 0;
  u32 splitRecords = 0;  // records with a separate continuation
  u32 lateFreeRuns = 0;  // free runs after such a record, at least its size
  u32 recordClusters = 0;
  u32 freeAreas = 0;
  u32 adjacentFreeAreas = 0;
  u32 freeClusters = 0;
  u32 misplacedFreeTags = 0;  // whose link names another node than the listing one
};

// Visitor over the whole free-store tree. A nonzero result of a handler
// ends the walk with it. Operations in slot order.
class NX_EXPORT FreeStoreWalker {
 public:
  FreeStoreWalker(blkh_t* blkh, NxTransactionContext* context);
  virtual ~FreeStoreWalker();
  // A node could not be loaded; the base sets next to node + 1 and returns
  // the error.
  virtual int HandleReadError(u32 node, int error, u32& next);
  virtual int HandleFreeNodeCycle(u32 node, int spare, u32 low, u32 high);
  virtual int HandleInternalNode(u32 node, int spare, u32 next, u32 previous, u32 count, u32 low,
                                 u32 high);
  virtual int HandleFreeNode(u32 cluster, u32 size, int sizeList, u32 node, int outOfRange);
  // Walks the tree with this walker.
  virtual int HandleFSM();

  blkh_t* blkh;
  NxTransactionContext* context;
};

// Ties a block file's header to the storage transactions of its storage
// file: a snapshot at start, the header write at the start of a commit,
// the restore on abort. Operations in slot order.
class NX_EXPORT BlkTransactionCallback : public TransactionCallback {
 public:
  // `blkh` is borrowed until RemoveReferenceTo(blkh).
  explicit BlkTransactionCallback(blkh_t* blkh);
  ~BlkTransactionCallback() override;
  int Started(NxTransactionContext* context) override;
  int Committed(NxTransactionContext* context) override;
  int Aborted(NxTransactionContext* context) override;
  int StartCommitting(NxTransactionContext* context, int resultSoFar) override;
  void RemoveReferenceTo(void* object) override;

  // The second callback (owned), called after the base's chain.
  TransactionCallback* second = nullptr;
  blkh_t* blkh;
};

// Life cycle. `name` is a path; the manager may be null.
NX_EXPORT int BlkGen(blkh_t*& blkh, const char* name, BlkCreateParam*& param,
                     TransactionManager* manager);
NX_EXPORT int BlkOpen(blkh_t*& blkh, const char* name, BlkOpenParam*& param,
                      TransactionManager* manager);
NX_EXPORT int BlkClose(blkh_t*& blkh);
NX_EXPORT int BlkFlush(blkh_t* blkh);
// Makes the file's written clusters durable.
NX_EXPORT int BlkSync(blkh_t* blkh);
NX_EXPORT int BlkReorg(blkh_t* blkh, NxIOCallback* callback, NxTransactionContext* context);
NX_EXPORT int BlkTruncatePhysical(blkh_t* blkh, NxTransactionContext* context);
NX_EXPORT int BlkTruncateLogical(blkh_t* blkh, NxTransactionContext* context);
NX_EXPORT int BlkEnableRecovery(blkh_t* blkh, int on);
NX_EXPORT int BlkSetFileSizeLimit(blkh_t* blkh, i32 limit);
NX_EXPORT NxDateTime BlkGetModificationStamp(blkh_t* blkh);
NX_EXPORT TransactionManager* BlkTransactionManager(blkh_t* blkh);
NX_EXPORT int BlkTransactionLevel(blkh_t* blkh);
NX_EXPORT NxIOCallback* BlkGetCallback(blkh_t* blkh);
NX_EXPORT int BlkErase(const char* name);
NX_EXPORT int BlkRename(const char* name, const char* newName);
NX_EXPORT int BlkCopy(const char* name, const char* newName);
NX_EXPORT int BlkIsNIXOFile(const char* name, u32& kind);
NX_EXPORT int BlkFreeParam(blkh_t* blkh, BlkParam*& param);

// Status.
NX_EXPORT int BlkStatus(blkh_t* blkh, BlkStateParam*& param, NxTransactionContext* context);
// Walks every cluster of the used range; -2000 when stopped through the
// callback or the service.
NX_EXPORT int BlkStatusExtended(blkh_t* blkh, BlkStateExtParam*& param,
                                NxTransactionContext* context);
NX_EXPORT int BlkComputeParamFromStatus(const BlkStateParam& state, BlkCreateParam& create,
                                        u32 flags);

// Transaction hooks. BlkSetCallback makes the callback object when
// `existing` is null (installing it in the storage file) and otherwise
// makes `callback` its second callback; it returns the object, which the
// storage file owns.
NX_EXPORT BlkTransactionCallback* BlkSetCallback(blkh_t* blkh, TransactionCallback* callback,
                                                 BlkTransactionCallback* existing);
NX_EXPORT int BlkStartedTransaction(blkh_t* blkh, NxTransactionContext* context);
NX_EXPORT int BlkStartCommittingTransaction(blkh_t* blkh, NxTransactionContext* context);
NX_EXPORT int BlkCommittedTransaction(blkh_t* blkh, NxTransactionContext* context);
NX_EXPORT int BlkAbortedTransaction(blkh_t* blkh, NxTransactionContext* context);
// Installs the I/O callback in the storage file; returns the previous one.
NX_EXPORT NxIOCallback* BlkSetIOCallback(blkh_t* blkh, NxIOCallback* callback);
NX_EXPORT int BlkShrinkMemory(blkh_t* blkh, int level);

// Getters of the handle.
NX_EXPORT u32 BlkRecHdSize(blkh_t* blkh);
NX_EXPORT u32 BlkGetVersion(blkh_t* blkh);
NX_EXPORT u32 BlkGetMode(blkh_t* blkh);
NX_EXPORT u8 BlkStorFmt(blkh_t* blkh);
NX_EXPORT u8 BlkGetCompress(blkh_t* blkh);
NX_EXPORT void BlkSetCompress(blkh_t* blkh, u8 on);
NX_EXPORT u32 BlkGetSeqPos(blkh_t* blkh);
NX_EXPORT void BlkSetSeqPos(blkh_t* blkh, u32 position);
NX_EXPORT u16 BlkErr(blkh_t* blkh);
NX_EXPORT u8 BlkGetRecordCheckSum(const void* buffer);

// Free store.
NX_EXPORT int BlkBeginStorageCluster(blkh_t* blkh, NxTransactionContext* context, u32 count);
NX_EXPORT int BlkEndStorageCluster(blkh_t* blkh, NxTransactionContext* context);
// Gives up a running storage cluster, used up or not, so that later
// records are placed as usual: for a commit that failed (its storage
// transaction takes the reserved clusters back) or whose records did not
// fill the run.
NX_EXPORT void BlkCancelStorageCluster(blkh_t* blkh);
NX_EXPORT int BlkGetFreeBlk(blkh_t* blkh, NxTransactionContext* context, u32& freeClusters,
                            u32& freeEntries);
// Recounts the free store and repairs the free-cluster counter.
NX_EXPORT int BlkCheck(blkh_t* blkh, u32& entries, u32& freeClusters, u32& corrections,
                       NxIOCallback* callback, NxTransactionContext* context);

#endif  // NX_INC_INTERNAL_NXBLK_H_
