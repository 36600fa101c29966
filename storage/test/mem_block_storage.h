// Block-file storage over memory, for tests: named files of clusters, an
// optional transaction manager whose changes stay private until commit,
// counted writes, injected failures and a "crash" that drops every
// uncommitted change.
#ifndef NX_STORAGE_TEST_MEM_BLOCK_STORAGE_H_
#define NX_STORAGE_TEST_MEM_BLOCK_STORAGE_H_

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "storage/blk_storage.h"

class MemBlockStorage;

// The stored state of one file.
struct MemFileImage {
  u32 clusterSize = 0;
  u32 kind = 0;
  std::vector<u8> bytes;  // clusters 1 to n, cluster 1 at offset 0
  u32 Clusters() const { return clusterSize == 0 ? 0 : static_cast<u32>(bytes.size() / clusterSize); }
};

// A transaction manager over memory files: one level, changes kept per
// file until commit. Commit calls StartCommitting, applies the changes,
// then Committed; abort drops them and calls Aborted.
class MemTransactionManager : public TransactionManager {
 public:
  int Begin(NxTransactionContext* context, int push, int user) override;
  int Commit(NxTransactionContext* context, int pop, int user) override;
  int Abort(NxTransactionContext* context, int pop, int user) override;
  int MemoryInUse(u16 kinds, int detail) override;

  // Drops every uncommitted change without telling the files (a crash).
  void Crash();
  void Attach(MemBlockStorage* file);
  void Detach(MemBlockStorage* file);
  // Recovery mode bits the files report.
  u32 recoveryBits = 0;
  // What MemoryInUse answers, so that tests can make sliced work commit.
  int memoryInUse = 0;
  int commits = 0;

 private:
  std::vector<MemBlockStorage*> files_;
};

class MemBlockFiles : public BlkStorageProvider {
 public:
  // Installs itself as the block files' provider when `install` is set.
  explicit MemBlockFiles(bool install = true);
  ~MemBlockFiles() override;
  int Create(std::unique_ptr<BlkStorage>& out, const char* name, u32 mode, u32 clusterSize,
             u32 kindFlags, TransactionManager* manager, i32 maximumFileSize, u32 headerVersion,
             const NxDateTime& creation, const NxDateTime& modification) override;
  int Open(std::unique_ptr<BlkStorage>& out, const char* name, u32 mode,
           TransactionManager* manager) override;
  int KindOf(const char* name, u32 mode, u32& kind) override;
  int Erase(const char* name) override;
  int Rename(const char* name, const char* newName) override;
  int Copy(const char* name, const char* newName) override;

  bool Exists(const std::string& name) const { return images_.count(name) != 0; }
  MemFileImage& Image(const std::string& name) { return *images_.at(name); }

  // Counters and faults shared by every file of this provider.
  int writes = 0;            // cluster writes that reached an image
  int headerWrites = 0;      // of them, writes of storage clusters 1..H
  int headerClusters = 0;    // the clusters those writes covered
  int headerWritesOutside = 0;  // header writes with a manager but no transaction
  int failWriteAt = 0;       // the n-th write from now fails with -313 (0: none)
  bool growFails = false;    // growth answers -313
  u32 growLimit = 0;         // a file never grows past this many clusters (0: none)

 private:
  friend class MemBlockStorage;
  std::map<std::string, std::shared_ptr<MemFileImage>> images_;
  bool installed_;
  BlkStorageProvider* previous_;
};

class MemBlockStorage : public BlkStorage {
 public:
  MemBlockStorage(MemBlockFiles* files, std::string name, std::shared_ptr<MemFileImage> image,
                  u32 mode, TransactionManager* manager);
  ~MemBlockStorage() override;
  int Read(u32 first, u32 count, void* buffer, NxTransactionContext* context) override;
  int Write(u32 first, u32 count, const void* buffer, NxTransactionContext* context) override;
  int Grow(u32& expectedNext, u32 count, NxTransactionContext* context) override;
  u32 Clusters(NxTransactionContext* context) override;
  int Truncate(u32 clusters) override;
  int Flush() override { return 0; }
  int Sync() override {
    ++syncs;
    return 0;
  }
  int Close(bool erase) override;
  u32 ClusterSize() const override { return image_->clusterSize; }
  u32 KindFlags() const override { return image_->kind; }
  u32 HeaderVersion() const override { return 3; }
  NxDateTime CreationStamp() const override { return kTbNoStamp; }
  NxDateTime ModificationStamp() const override { return kTbNoStamp; }
  int EnableRecovery(int) override { return 0; }
  int SetFileSizeLimit(i32) override { return 0; }
  int SetFullInit(int) override { return 0; }
  TransactionManager* Manager() const override { return manager_; }
  int TransactionLevel() const override { return manager_ != nullptr ? manager_->level : 0; }
  bool RecoveryModeBits(u32& bits) const override;
  TransactionCallback* SetCallback(TransactionCallback* callback) override;
  TransactionCallback* GetCallback() const override { return callback_; }
  NxIOCallback* SetIOCallback(NxIOCallback* callback) override;
  NxIOCallback* GetIOCallback() const override { return ioCallback_; }

  int syncs = 0;

 private:
  friend class MemTransactionManager;
  bool InTransaction() const { return manager_ != nullptr && manager_->level > 0; }
  std::vector<u8>& View() { return InTransaction() ? pending_ : image_->bytes; }
  int Store(std::vector<u8>& target, u32 first, u32 count, const void* buffer);
  void BeginLevel() { pending_ = image_->bytes; }
  int ApplyLevel();
  void DropLevel() { pending_.clear(); }

  MemBlockFiles* files_;
  std::string name_;
  std::shared_ptr<MemFileImage> image_;
  TransactionManager* manager_;
  MemTransactionManager* memManager_;
  std::vector<u8> pending_;
  TransactionCallback* callback_ = nullptr;
  NxIOCallback* ioCallback_ = nullptr;
};

#endif  // NX_STORAGE_TEST_MEM_BLOCK_STORAGE_H_
