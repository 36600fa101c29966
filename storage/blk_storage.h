// The storage file under a block file, as the block file layer sees it: a
// logical file of numbered clusters (from 1) that reads, writes and grows
// inside the storage transaction of a context when a transaction manager
// is attached. The block file owns its storage file.
//
// `BlkStorageProvider` creates, opens, erases, renames and copies storage
// files by name; the block file layer uses the installed provider (the
// storage files over virtual handles unless another one is installed), so
// that tests can run block files over memory.
//
// Not thread-safe; callers hold the block file's synchronisation.
#ifndef NX_STORAGE_BLK_STORAGE_H_
#define NX_STORAGE_BLK_STORAGE_H_

#include <memory>

#include "inc/internal/nxtxnmgr.h"
#include "storage/tb_format.h"
#include "sys/nxplatform.h"

struct BlkReadPlace;
class NxIOCallback;
class NxTransactionContext;

class BlkStorage {
 public:
  virtual ~BlkStorage() = default;

  // Clusters first to first + count - 1. -325 for cluster 0, -326 beyond
  // the end.
  virtual int Read(u32 first, u32 count, void* buffer, NxTransactionContext* context) = 0;
  // The same read served from memory that holds the clusters as Read
  // would give them (a cache of the file's bytes): true when it did, false
  // with nothing done, and Read serves it. None by default.
  virtual bool ReadHeld(u32 /*first*/, u32 /*count*/, void* /*buffer*/,
                        NxTransactionContext* /*context*/) {
    return false;
  }
  // Where such memory keeps the clusters (see TbCopyReadPlace): true with
  // the place and range of `out` set. Unlike the rest, callable without
  // the block file's synchronisation while the file is open. None (false)
  // by default.
  virtual bool CopyReadPlace(BlkReadPlace& /*out*/) const { return false; }
  virtual int Write(u32 first, u32 count, const void* buffer, NxTransactionContext* context) = 0;
  // Grows by `count` clusters. `expectedNext` must be the cluster after the
  // last; otherwise it is set to that cluster and -331 returned. -313 when
  // the file could grow only in part or not at all.
  virtual int Grow(u32& expectedNext, u32 count, NxTransactionContext* context) = 0;
  // Clusters the file holds now.
  virtual u32 Clusters(NxTransactionContext* context) = 0;
  // Cuts the file to `clusters`.
  virtual int Truncate(u32 clusters) = 0;
  virtual int Flush() = 0;
  // Makes every written cluster durable.
  virtual int Sync() = 0;
  // Erases the file when closing it.
  virtual int Close(bool erase) = 0;

  virtual u32 ClusterSize() const = 0;
  virtual u32 KindFlags() const = 0;
  virtual u32 HeaderVersion() const = 0;
  virtual NxDateTime CreationStamp() const = 0;
  virtual NxDateTime ModificationStamp() const = 0;
  virtual int EnableRecovery(int on) = 0;
  virtual int SetFileSizeLimit(i32 limit) = 0;
  // Switches the writing of new space on growth (full initialisation).
  virtual int SetFullInit(int on) = 0;

  // The attached transaction manager (null without one) and its level.
  virtual TransactionManager* Manager() const = 0;
  virtual int TransactionLevel() const = 0;
  // Whether the manager is a file transaction manager, and its recovery
  // mode bits.
  virtual bool RecoveryModeBits(u32& bits) const = 0;
  // Installs the transaction callback (owned by the storage file from then
  // on); returns the previous one, which is the caller's again.
  virtual TransactionCallback* SetCallback(TransactionCallback* callback) = 0;
  virtual TransactionCallback* GetCallback() const = 0;
  // The I/O callback (not owned); Set returns the previous one.
  virtual NxIOCallback* SetIOCallback(NxIOCallback* callback) = 0;
  virtual NxIOCallback* GetIOCallback() const = 0;
  // While it answers the same nonzero value, clusters written through
  // this file read back in `context` as they were written (nothing
  // discarded them since). 0: no such promise (the default).
  virtual u64 WrittenView(NxTransactionContext* /*context*/) const { return 0; }
};

class BlkStorageProvider {
 public:
  virtual ~BlkStorageProvider() = default;
  // `mode` holds the open bits with their share bits. The new file gets
  // both stamps before it joins the manager's files.
  virtual int Create(std::unique_ptr<BlkStorage>& out, const char* name, u32 mode,
                     u32 clusterSize, u32 kindFlags, TransactionManager* manager,
                     i32 maximumFileSize, u32 headerVersion, const NxDateTime& creation,
                     const NxDateTime& modification) = 0;
  virtual int Open(std::unique_ptr<BlkStorage>& out, const char* name, u32 mode,
                   TransactionManager* manager) = 0;
  // The kind flags of a named storage file (-317 when it is none).
  virtual int KindOf(const char* name, u32 mode, u32& kind) = 0;
  virtual int Erase(const char* name) = 0;
  virtual int Rename(const char* name, const char* newName) = 0;
  virtual int Copy(const char* name, const char* newName) = 0;
};

// The provider the block file layer uses (not owned; null restores the
// storage files). Set returns the previously installed one (null for the
// storage files).
BlkStorageProvider* BlkSetStorageProvider(BlkStorageProvider* provider);
BlkStorageProvider* BlkGetStorageProvider();
// Block files in storage files (Tb*), with the storage file's change set
// when a file transaction manager is attached.
BlkStorageProvider* BlkTbStorageProvider();

#endif  // NX_STORAGE_BLK_STORAGE_H_
