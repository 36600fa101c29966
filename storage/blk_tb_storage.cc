// Block files over storage files: the block file layer's storage interface
// onto the Tb* functions, and the provider that creates, opens, erases,
// renames and copies them by name. This provider serves whenever no other
// one is installed.
#include <memory>

#include "inc/internal/nxsecerr.h"
#include "storage/blk_storage.h"
#include "storage/file_transaction.h"
#include "storage/tb_file.h"

namespace {

// One open storage file. Owns its handle; reads, writes and growth go
// through the file's change set when a file transaction manager is
// attached.
class TbBlkStorage : public BlkStorage {
 public:
  explicit TbBlkStorage(tbh_t* file) : tb_(file) {}
  ~TbBlkStorage() override {
    // Only reached without Close when the owner gives up the file (a
    // process that ends abruptly); the handle goes with whatever it holds.
    if (tb_ != nullptr) (void)TbClose(tb_);
    if (tb_ != nullptr) (void)_TbClose(tb_);
  }
  TbBlkStorage(const TbBlkStorage&) = delete;
  TbBlkStorage& operator=(const TbBlkStorage&) = delete;

  int Read(u32 first, u32 count, void* buffer, NxTransactionContext* context) override {
    return TbRead(tb_, first, count, buffer, context);
  }
  bool ReadHeld(u32 first, u32 count, void* buffer, NxTransactionContext* context) override {
    return TbReadHeld(tb_, first, count, buffer, context);
  }
  bool CopyReadPlace(BlkReadPlace& out) const override {
    TbCopyReadPlace(tb_, out);
    return true;
  }
  int Write(u32 first, u32 count, const void* buffer, NxTransactionContext* context) override {
    return TbWrite(tb_, first, count, buffer, context);
  }
  int Grow(u32& expectedNext, u32 count, NxTransactionContext* /*context*/) override {
    u32 next = expectedNext;
    int rc = TbGrow(tb_, &next, count);
    if (rc == SEC_ERR_SIZE_CHANGED) expectedNext = next;
    return rc;
  }
  u32 Clusters(NxTransactionContext* context) override {
    // Inside its own transaction a context sees the size that transaction
    // grew to; everyone else sees the file's.
    FileTransaction* transaction = tb_->transaction;
    if (transaction != nullptr && transaction->Manager()->level > 0 &&
        transaction->Manager()->InTransactionOf(context)) {
      return transaction->Size2Grow();
    }
    tbstat_t status;
    return TbStatus(tb_, &status) < 0 ? 0 : status.total_clusters;
  }
  int Truncate(u32 clusters) override { return TbTruncate(tb_, clusters); }
  int Flush() override { return _TbFlush(tb_); }
  int Sync() override { return _TbSyncBuf(tb_); }
  int Close(bool erase) override {
    int rc = erase ? TbErase(tb_) : TbClose(tb_);
    if (erase) tb_ = nullptr;  // erased even when a piece could not be deleted
    held_.reset();
    return rc;
  }

  u32 ClusterSize() const override { return tb_->cluster_size; }
  u32 KindFlags() const override { return tb_->kind & ~TRBBLK_MASK; }
  u32 HeaderVersion() const override { return tb_->version; }
  NxDateTime CreationStamp() const override {
    NxDateTime stamp;
    (void)TbGetCreationStamp(tb_, stamp);  // the handle is open: cannot fail
    return stamp;
  }
  NxDateTime ModificationStamp() const override {
    NxDateTime stamp;
    (void)TbGetModificationStamp(tb_, stamp);  // the handle is open: cannot fail
    return stamp;
  }
  int EnableRecovery(int on) override { return TbEnableRecovery(tb_, on); }
  int SetFileSizeLimit(i32 limit) override {
    return TbSetFileSizeLimit(tb_, limit < 0 ? TB_NO_LIMIT : static_cast<u32>(limit));
  }
  int SetFullInit(int on) override { return TbSetFullInit(tb_, on); }

  TransactionManager* Manager() const override { return TbGetTransactionManager(tb_); }
  int TransactionLevel() const override { return TbTransactionLevel(tb_); }
  bool RecoveryModeBits(u32& bits) const override {
    TransactionManager* manager = TbGetTransactionManager(tb_);
    FileTransactionManager* files = manager != nullptr ? manager->cast2FileTransactionManager() : nullptr;
    bits = files != nullptr ? files->RecoveryMode() : 0;
    return files != nullptr;
  }
  TransactionCallback* SetCallback(TransactionCallback* callback) override {
    // The change set owns the callback of a file with a manager; a file
    // without one has no change set, so the callback stays here.
    if (tb_->transaction != nullptr) return tb_->transaction->ReplaceCallback(callback);
    TransactionCallback* previous = held_.release();
    held_.reset(callback);
    return previous;
  }
  TransactionCallback* GetCallback() const override {
    return tb_->transaction != nullptr ? tb_->transaction->GetCallback() : held_.get();
  }
  NxIOCallback* SetIOCallback(NxIOCallback* callback) override {
    NxIOCallback* previous = tb_->io_callback;
    tb_->io_callback = callback;
    return previous;
  }
  NxIOCallback* GetIOCallback() const override { return tb_->io_callback; }
  // A file without a change set reads back what it wrote until a write fails.
  u64 WrittenView(NxTransactionContext* context) const override {
    return tb_->transaction != nullptr ? tb_->transaction->View(context) : 1;
  }

 private:
  tbh_t* tb_;
  std::unique_ptr<TransactionCallback> held_;
};

// Opens `name` without a manager for a by-name operation.
int OpenPlain(tbh_t*& file, const char* name, u32 mode) {
  if (name == nullptr) return SEC_ERR_NO_FILE;
  return _TbOpen(file, name, mode);
}

class TbBlkStorageProvider : public BlkStorageProvider {
 public:
  int Create(std::unique_ptr<BlkStorage>& out, const char* name, u32 mode, u32 clusterSize,
             u32 kindFlags, TransactionManager* manager, i32 maximumFileSize, u32 headerVersion,
             const NxDateTime& creation, const NxDateTime& modification) override {
    tbh_t* file = nullptr;
    int rc = TbGen(file, name, mode, clusterSize, kindFlags, manager, maximumFileSize,
                   headerVersion, creation, modification);
    if (rc < 0) return rc;
    out = std::make_unique<TbBlkStorage>(file);
    return rc;
  }
  int Open(std::unique_ptr<BlkStorage>& out, const char* name, u32 mode,
           TransactionManager* manager) override {
    if (name == nullptr) return SEC_ERR_NO_FILE;
    tbh_t* file = nullptr;
    u32 clusterSize = 0, kind = 0;
    int rc = TbOpen(file, name, mode, clusterSize, kind, manager);
    if (rc < 0) return rc;
    out = std::make_unique<TbBlkStorage>(file);
    return rc;  // a warning of the open (a replay that ran) stays the caller's
  }
  int KindOf(const char* name, u32 mode, u32& kind) override {
    tbh_t* file = nullptr;
    int rc = OpenPlain(file, name, mode);
    if (rc < 0) return rc;
    kind = file->kind & ~TRBBLK_MASK;
    return _TbClose(file);
  }
  int Erase(const char* name) override {
    tbh_t* file = nullptr;
    int rc = OpenPlain(file, name, MODE_RW);
    return rc < 0 ? rc : _TbErase(file);
  }
  int Rename(const char* name, const char* newName) override {
    tbh_t* file = nullptr;
    int rc = OpenPlain(file, name, MODE_RW);
    return rc < 0 ? rc : _TbRename(file, newName);
  }
  int Copy(const char* name, const char* newName) override {
    tbh_t* file = nullptr;
    int rc = OpenPlain(file, name, MODE_READ);
    return rc < 0 ? rc : _TbCopy(file, newName);
  }
};

}  // namespace

BlkStorageProvider* BlkTbStorageProvider() {
  static TbBlkStorageProvider provider;
  return &provider;
}
