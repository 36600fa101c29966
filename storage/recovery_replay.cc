// Replay of the recovery file into the database files after a crash.
//
// A transaction is applied only when its records are complete and their
// CRCs match. Damage is told apart by where it lies:
// - in a log that starts with a start mark (every log this code empties),
//   damage counts as a torn tail of unsynced records unless an intact sync
//   mark follows it: a sync mark is written only after everything before
//   it was synced, so damage in front of one is damage in synced records
//   and the replay is refused (ERR_NX_CHECKSUM_ERROR). Transactions behind
//   a torn tail are never applied, so the files hold a prefix of the log.
//   In group commit the pages of several unsynced transactions may reach
//   the disk out of order; none of them was acknowledged.
// - in a log without a start mark (written by older code, which synced
//   every transaction before writing the next), damage followed by the
//   next transaction in the numbering is refused.
#include "inc/internal/nxsecerr.h"
#include "inc/nxerror.h"
#include "storage/file_transaction.h"
#include "storage/recovery_file.h"
#include "storage/sec_log.h"

namespace {

u32 Successor(u32 number) { return number == 0xFFFFFFFFu ? 1 : number + 1; }

}  // namespace

class NxRecoveryHandler : public NxRecoveryFileHandler {
 public:
  NxRecoveryHandler(FileTransactionManager* manager, u32 files, tbh_t* data, tbh_t* index)
      : manager_(manager), number_of_files_(files) {
    files_[0] = data;
    files_[1] = index;
  }

  int TransactionStart(u32 number, u32 files) override {
    first_record_ = false;
    if (files != number_of_files_) return ERR_NX_RECOVERY_DATABASE_NO_ACCESS;
    if (open_) {
      // The open transaction's records end without its commit record: a
      // write of it was torn, and what follows is left from before the log
      // was last emptied. It is damage like a failed CRC. Begun on top of
      // it, the next transaction would leave a level open beneath the
      // applied ones, and none of them would reach the files.
      AbortOpen();
      (void)Damage(current_);
    }
    if (state_ == ERR_NX_CHECKSUM_ERROR) {
      bool successor = seen_ && number == Successor(last_);
      if (!successor) return ERR_NX_RECOVERY_EOF;  // a gap: the usable records end
      if (!marked_) return ERR_NX_CHECKSUM_ERROR;  // a valid transaction follows damage
      // Behind a torn tail: not applied; an intact sync mark later proves
      // the damage lies in synced records.
      skipping_ = true;
      last_ = current_ = number;
      return 0;
    }
    if (seen_ && number != Successor(last_)) state_ = ERR_NX_RECOVERY_EOF;
    last_ = current_ = number;
    seen_ = true;
    redo_error_ = 0;
    // Each transaction is a level of its own above the transactions
    // applied so far, which reach the files together (FlushApplied).
    if (!applying_) {
      int rc = manager_->Begin(nullptr, 0, 1);
      if (rc < 0) return rc;
      applying_ = true;
    }
    int rc = manager_->Begin(nullptr, 1, 1);
    if (rc < 0) return rc;
    open_ = true;
    return 0;
  }

  int FileTransaction(u32 kind, u32 runs, u32 next_cluster) override {
    (void)runs;
    if (skipping_) return 0;
    tbh_t* file = Match(kind);
    if (file == nullptr) return ERR_NX_RECOVERY_DATABASE_NO_ACCESS;
    ::FileTransaction* transaction = file->transaction;
    u32 size = transaction->Size2Grow();
    if (size + 1 < next_cluster) {
      u32 next = size + 1;
      int rc = transaction->Grow(next, next_cluster - 1 - size);
      if (rc < 0) return rc;
    }
    return 0;
  }

  int TransactionStartCheckSums(u32 computed, u32 stored) override {
    if (skipping_) return 0;
    if (state_ == ERR_NX_CHECKSUM_ERROR) return ERR_NX_CHECKSUM_ERROR;
    if (state_ == ERR_NX_RECOVERY_EOF) {
      AbortOpen();
      return computed == stored ? ERR_NX_RECOVERY_EOF : ERR_NX_CHECKSUM_ERROR;
    }
    if (computed == stored) return 0;
    AbortOpen();
    return Damage(current_);
  }

  int RedoData(u32 kind, u32 first, u32 length, const u8* bytes) override {
    if (skipping_ || !open_ || redo_error_ < 0) return 0;
    // The run lists and their data are checked only by the commit record's
    // CRC: a torn tail can hand over garbage (cluster 0, a cluster past the
    // file). A write that fails is judged at the commit record, where a
    // CRC mismatch makes it part of the torn tail.
    tbh_t* file = Match(kind);
    const int rc = file != nullptr ? TbWrite(file, first, length, bytes, nullptr)
                                   : ERR_NX_RECOVERY_DATABASE_NO_ACCESS;
    if (rc < 0) redo_error_ = rc;
    return 0;
  }

  int OnePhaseCommit(u32 stored, u32 computed) override {
    if (skipping_) {
      skipping_ = false;
      return 0;
    }
    if (!open_) return 0;
    if (stored != computed) {
      AbortOpen();
      int rc = Damage(current_);
      return rc == ERR_NX_CHECKSUM_ERROR && !marked_ ? 0 : rc;
    }
    if (redo_error_ < 0) {
      AbortOpen();
      return redo_error_;  // a whole transaction that cannot be applied
    }
    open_ = false;
    int rc = manager_->Commit(nullptr, 1, 1);
    if (rc < 0) return rc;
    // Clusters that later transactions write again go out once; the
    // memory the applied ones hold stays bounded.
    if (static_cast<u32>(manager_->MemoryInUse(0, 0)) >= kAppliedBytes) rc = FlushApplied();
    return rc < 0 ? rc : 0;
  }

  int Prepare(u32 stored, u32 computed, u32, const u8*) override {
    return stored == computed ? 0 : ERR_NX_CHECKSUM_ERROR;
  }

  int Commit(u32 number, u32 stored, u32 computed) override {
    (void)number;
    return OnePhaseCommit(stored, computed);
  }

  int Abort(u32, u32 stored, u32 computed) override {
    AbortOpen();
    return stored == computed ? 0 : ERR_NX_CHECKSUM_ERROR;
  }

  int ConsistencyPoint(u32 number, u32 stored, u32 computed) override {
    const bool first = first_record_;
    first_record_ = false;
    if (stored != computed) return marked_ ? Damage(Successor(last_)) : ERR_NX_CHECKSUM_ERROR;
    if (first) {
      // The start mark: every log this code empties begins with one.
      marked_ = true;
      seen_ = true;
      last_ = current_ = number;
      return 0;
    }
    if (marked_ && state_ == ERR_NX_CHECKSUM_ERROR && number >= damaged_number_) {
      // Everything in front of this mark was synced: the damage is real.
      return ERR_NX_CHECKSUM_ERROR;
    }
    return 0;
  }

  int IncreasingStamp(const NxDateTime& old_stamp, const NxDateTime& new_stamp, u32 stored,
                      u32 computed) override {
    first_record_ = false;
    if (stored != computed) return ERR_NX_CHECKSUM_ERROR;
    bool all_new = true;
    for (u32 i = 0; i < 2; ++i) {
      if (files_[i] == nullptr) continue;
      const NxDateTime& stamp = files_[i]->modification;
      if (!TbSameStamp(stamp, old_stamp) && !TbSameStamp(stamp, new_stamp)) return ERR_NX_FILE_INCONSISTENT_TIMESTAMPS;
      if (TbSameStamp(stamp, old_stamp)) all_new = false;
    }
    if (all_new) return 0;
    // The record was synced before any header took the new stamp, and
    // the headers reach the disk only with the files' next sync: files
    // that all kept the old stamp may hold commits made after the raise.
    // The raise is finished, never undone. The stamp goes to the files
    // behind what was applied before it.
    int flushed = FlushApplied();
    if (flushed < 0) return flushed;
    for (u32 i = 0; i < 2; ++i) {
      if (files_[i] == nullptr || !TbSameStamp(files_[i]->modification, old_stamp)) continue;
      int rc = TbSetModificationStamp(files_[i], new_stamp);
      if (rc < 0) return rc;
    }
    return 0;
  }

  int IncreasingStampBit(u32 stored, u32 computed) override {
    first_record_ = false;
    return stored == computed ? 0 : ERR_NX_CHECKSUM_ERROR;
  }

  int OrderlyEndOfFile(u32&, u32&) override {
    AbortOpen();
    return 0;
  }

  int UnexpectedEndOfFile(int error, u32&, u32&) override {
    AbortOpen();
    return error;
  }

  // Writes the transactions applied so far into the files (their clusters,
  // each once). Whatever the scan answered, every complete transaction in
  // front of where it stopped reaches the files, as when each was written
  // at its commit record.
  int FlushApplied() {
    AbortOpen();
    if (!applying_) return 0;
    applying_ = false;
    int rc = manager_->Commit(nullptr, 0, 1);
    return rc < 0 ? rc : 0;
  }

  u32 Current() const { return current_; }

 private:
  tbh_t* Match(u32 kind) const {
    for (u32 i = 0; i < 2; ++i) {
      if (files_[i] == nullptr) continue;
      if ((files_[i]->kind & ~TB_VOLATILE_KIND_BITS) == (kind & ~TB_VOLATILE_KIND_BITS)) {
        return files_[i];
      }
    }
    return nullptr;
  }

  void AbortOpen() {
    if (!open_) return;
    open_ = false;
    (void)manager_->Abort(nullptr, 1, 1);  // nothing of it reached the files
  }

  // A record of transaction `number` failed its CRC.
  int Damage(u32 number) {
    if (state_ != ERR_NX_CHECKSUM_ERROR) damaged_number_ = number;
    state_ = ERR_NX_CHECKSUM_ERROR;
    if (!marked_) return ERR_NX_CHECKSUM_ERROR;
    return 0;  // pending: a later sync mark decides
  }

  // The applied transactions held before they are written together.
  static constexpr u32 kAppliedBytes = 8u << 20;

  FileTransactionManager* manager_;
  u32 number_of_files_;
  bool applying_ = false;  // a level holds applied transactions
  tbh_t* files_[2] = {nullptr, nullptr};
  bool seen_ = false;
  bool open_ = false;
  bool first_record_ = true;
  bool marked_ = false;
  bool skipping_ = false;
  u32 last_ = 0;
  u32 current_ = 0;
  u32 damaged_number_ = 0;
  // The first failed write of the open transaction.
  int redo_error_ = 0;
  int state_ = 0;
};

namespace {

// Every file the recovery header names must be one of the database files,
// with the cluster size that file has.
int CheckClusterSizes(u32 files, const u32* kinds, const u32* sizes, const tbh_t* data,
                      const tbh_t* index) {
  if (files < 1 || files > RCY_MAX_FILES) return ERR_NX_RECOVERY_INVALID_FILE;
  for (u32 i = 0; i < files; ++i) {
    const tbh_t* file = nullptr;
    for (const tbh_t* candidate : {data, index}) {
      if (candidate != nullptr &&
          (candidate->kind & ~TB_VOLATILE_KIND_BITS) == (kinds[i] & ~TB_VOLATILE_KIND_BITS)) {
        file = candidate;
        break;
      }
    }
    if (file != nullptr && file->cluster_size != sizes[i]) return ERR_NX_RECOVERY_INVALID_FILE;
  }
  return 0;
}

}  // namespace

int FileTransactionManager::_Recover(tbh_t* data_file) {
  if (recovery_file_ == nullptr || data_file == nullptr) return ERR_NX_ILLEGAL_USE;
  tbh_t* index_file = nullptr;
  if (!index_file_name_.empty() && recovery_file_ != nullptr) {
    u32 version = 0, files = 0;
    NxDateTime creation = kTbNoStamp, modification = kTbNoStamp;
    u32 kinds[RCY_MAX_FILES], sizes[RCY_MAX_FILES];
    (void)recovery_file_->GetHeaderInfo(version, creation, modification, files, kinds, sizes,
                                        RCY_MAX_FILES);
    if (files > 1) {
      if (_TbOpen(index_file, index_file_name_.c_str(), data_file->mode) < 0) {
        return ERR_NX_RECOVERY_DATABASE_NO_ACCESS;
      }
      // Differing modification stamps are judged after the scan: a stamp
      // change cut short between the two headers leaves the new stamp on
      // the data file only, and its increasing-stamp record brings the
      // index file up to it.
      int rc = 0;
      if (!TbSameStamp(index_file->creation, data_file->creation)) {
        rc = ERR_NX_FILE_INCONSISTENT_CREATIONSTAMPS;
      }
      if (rc < 0) {
        (void)_TbClose(index_file);
        return rc;
      }
    }
  }
  u32 number_of_files = 1;
  int rc = 0;
  {
    u32 version = 0;
    NxDateTime creation = kTbNoStamp, modification = kTbNoStamp;
    u32 kinds[RCY_MAX_FILES] = {}, sizes[RCY_MAX_FILES] = {};
    (void)recovery_file_->GetHeaderInfo(version, creation, modification, number_of_files, kinds,
                                        sizes, RCY_MAX_FILES);
    // The run bytes are laid out by the header's cluster sizes and written
    // by the files': a header that differs from its file is damage, and
    // nothing of it is replayed.
    rc = CheckClusterSizes(number_of_files, kinds, sizes, data_file, index_file);
  }
  if (rc < 0) {
    if (index_file != nullptr) (void)_TbClose(index_file);
    return rc;
  }
  {
    FileTransactionManager replay(0, database_);
    rc = replay._OpenForRecovery(data_file);
    if (rc == 0 && index_file != nullptr) rc = replay._OpenForRecovery(index_file);
    if (rc == 0) {
      NxRecoveryHandler handler(&replay, number_of_files, data_file, index_file);
      rc = recovery_file_->Scan(handler);
      const int flushed = handler.FlushApplied();
      if (rc >= 0 && flushed < 0) rc = flushed;
      if (rc >= 0) {
        if (index_file != nullptr &&
            !TbSameStamp(index_file->modification, data_file->modification)) {
          rc = ERR_NX_FILE_INCONSISTENT_TIMESTAMPS;
        }
      }
      if (rc >= 0) {
        u32 counter = handler.Current() + 2;
        transaction_counter_ = counter == 0 ? 1 : counter;
        // The replayed clusters must be on disk before the log is emptied.
        rc = replay._FlushFiles();
        if (rc == 0) rc = recovery_file_->ConsistencyPoint(transaction_counter_, 1);
      }
    }
    (void)replay._CloseForRecovery(data_file);
    if (index_file != nullptr) (void)replay._CloseForRecovery(index_file);
  }
  if (index_file != nullptr) (void)_TbClose(index_file);
  return rc;
}
