// The file transaction manager: the storage transaction manager of an
// in-process database. Every storage file of the database (data file, and
// the index file of a directory database) gets a change set, a
// FileTransaction, that holds changed clusters in memory per nesting level,
// so that the transaction's readers see its changes and nothing reaches the
// files before commit.
//
// With recovery enabled the manager owns the database's recovery file: a
// commit writes the transaction's after-images there, syncs it, and only
// then writes the clusters into the database files. Commits may be grouped:
// several transactions are logged one after the other and merged in memory
// (the group level), and one sync and one database write serve them all.
// External backups freeze the database files while changes pile up in
// memory and in the recovery file. At open an interrupted run is replayed.
//
// Group commit of durable commits: while other threads commit too, or
// run a transaction whose commit is coming, or wait for the database's
// locks to begin one (see NxDeferredLogSync), a
// commit is logged without a sync and queued above
// the files, beneath every change set, where every reader sees it; its
// thread waits for a shared sync that covers it only after it released
// the database's locks, so the commits logged during one sync share the
// next. Queued commits reach the files in commit order, each only after a
// sync covered its records: synced ones at the next begin, and every one
// (the holder syncing the log itself, never waiting for another thread's
// sync) before anything that needs the files whole. A lone committer syncs
// under its locks, so a failed sync still undoes its whole transaction. A
// failed shared sync drops the queued commits and makes the manager
// inconsistent: reads included, everything answers ERR_NX_NEED_RECOVERY
// until the database is reopened. The recovery file's records are those of
// single commits; replay is the same.
//
// Exported for the kernel and the index service, which run their storage
// transactions through it.
//
// Not thread-safe: one owner context at a time (a second gets
// ERR_NX_TRANSACTION_DIFFERENT); callers hold the database's locks.
#ifndef NX_STORAGE_FILE_TRANSACTION_H_
#define NX_STORAGE_FILE_TRANSACTION_H_

#include <atomic>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "inc/internal/nxtxnmgr.h"
#include "inc/nxexport.h"
#include "storage/file_block_list.h"
#include "storage/log_sync.h"
#include "storage/recovery_format.h"
#include "storage/tb_file.h"
#include "storage/tb_format.h"
#include "sys/nxplatform.h"

class FileTransactionManager;
class NxRecoveryFile;
struct NxRecoveryConfiguration;

// Transaction states of the manager.
#define FTM_NORMAL 1
#define FTM_EXTERNAL_BACKUP 2
#define FTM_GROUP_COMMIT 3

// Recovery mode bits.
#define FTM_RECOVERY_ENABLED 0x1u
#define FTM_INCONSISTENT 0x8u
#define FTM_SKIP_VERSION_CHECKS 0x10u
#define FTM_REFUSE_RECOVERY 0x20u
#define FTM_IGNORE_RECOVERY_ERRORS 0x40u
#define FTM_IGNORE_RECOVERY 0x100u
#define FTM_MODE_OPTION_BITS 0x1F0u

// The unknown-state result.
#define FTM_ERR_UNKNOWN_STATE (-99999)

// Fault-injection points (CheckServerStop).
#define FTM_STOP_WHILE_LOGGING 1
#define FTM_STOP_AFTER_LOGGING 16
#define FTM_STOP_PHYSICAL_GROUP_COMMIT_AFTER_LOGGING 256
#define FTM_STOP_GROUP_COMMIT_AFTER_N_COMMITS 4096

// The change set of one file: a base level and the levels pushed on it.
// Owned by the manager; the file's handle borrows it while attached.
class NX_EXPORT FileTransaction {
 public:
  FileTransaction(FileTransactionManager* manager, tbh_t* file, u32 flags);
  ~FileTransaction();
  FileTransaction(const FileTransaction&) = delete;
  FileTransaction& operator=(const FileTransaction&) = delete;

  // Pushes a level when `push` is set.
  [[nodiscard]] int Begin(int push);
  // Writes the top level into the level below (or the file); with `pop`
  // the level is removed.
  [[nodiscard]] int Commit(int pop);
  // Discards the top level's changes; with `pop` the level is removed.
  [[nodiscard]] int Abort(int pop);
  // `count` clusters from `first`; another context than the owner sees
  // only the committed state.
  [[nodiscard]] int Read(NxTransactionContext* context, void* buffer, u32 first, u32 count);
  [[nodiscard]] int Write(NxTransactionContext* context, const void* buffer, u32 first, u32 count);
  // Whether a read of `context` now gives the file's own bytes: 0 when a
  // change set or queued commit may lie over them, or the transaction
  // failed (Read answers such reads); kReadsFileDirect when no
  // transaction runs; kReadsFileBelowOthers for a context that sees the
  // committed state beneath another's transaction. Read leaves the file's
  // position after the clusters in the first case, at the first in the
  // second.
  static constexpr int kReadsFileDirect = 1;
  static constexpr int kReadsFileBelowOthers = 2;
  int ReadsFile(NxTransactionContext* context) const;
  // Checks a range against the transaction's view of the file size.
  [[nodiscard]] int Pos(u32 first, u32 count);
  // Grows the transaction's view (or the file, outside a transaction).
  [[nodiscard]] int Grow(u32& next, u32 count);

  // Takes ownership of `callback` (the previous one is deleted).
  void SetCallback(TransactionCallback* callback);
  // Takes ownership of `callback` and hands back the previous one, which
  // is the caller's again.
  TransactionCallback* ReplaceCallback(TransactionCallback* callback) {
    TransactionCallback* previous = callback_.release();
    callback_.reset(callback);
    return previous;
  }
  TransactionCallback* GetCallback() const { return callback_.get(); }
  void AddPos(u32 count);
  void SetPos(u32 cluster);
  u32 GetPos() const;
  void SetFlushNeeded();
  // Every later operation returns `code` (the inconsistent state).
  void Invalidate(int code) {
    error_ = code;
    ViewChanged();
  }
  int Error() const { return error_; }
  // Drops every pushed level and the base's changes.
  void Close();
  // Bytes held by every level (not the queued commits).
  u64 MemoryInUse() const;
  // The top level's view of the file size in clusters.
  u32 Size2Grow();
  // Runs and run bytes of the top level.
  size_t Blocks2Write() const;
  u64 Bytes2Write() const;
  // Pushed levels (0: only the base).
  size_t Levels() const { return levels_.size() - 1; }

  FileTransactionManager* Manager() const { return manager_; }
  tbh_t* File() const { return file_; }
  void SetFile(tbh_t* file) {
    file_ = file;
    ViewChanged();
  }

  // Stays the same while the owner's view of the file holds every cluster
  // last written through this transaction: it changes when a level is
  // discarded, queued commits are dropped, a write or a level's way down
  // fails, or the transaction is closed, invalidated or given another file.
  // Unique in the process and never below 2, so that a value kept from a
  // transaction since destroyed matches no later one. 0 for a context that
  // sees another view than the owner's, and once the transaction failed
  // (its reads and writes answer the failure).
  u64 View(NxTransactionContext* context) const;

  // The runs of the top level, ascending.
  const tFileBlockList& TopRuns() const { return levels_.back().runs; }
  bool TopFlushNeeded() const { return levels_.back().flush_needed; }
  void ClearTopFlushNeeded() { levels_.back().flush_needed = false; }
  // The size view of level `index` (0 the base); sets it when `set`.
  u32 LevelSize(size_t index);
  void SetLevelSize(size_t index, u32 size) { levels_[index].size = size; }
  // Writes level `index`'s runs straight into the file and frees them.
  [[nodiscard]] int CommitLevelIntoFile(size_t index);
  // Level index of the top.
  size_t TopIndex() const { return levels_.size() - 1; }

  // Commits whose clusters have not reached the file wait here, beneath
  // the base level, oldest first; every reader reads through them. The
  // oldest may be the held commits: those whose log records are synced,
  // merged into one level (ticket 0), so that a cluster they rewrite
  // reaches the file once. Commits logged but not yet synced follow it,
  // each with its ticket.
  // Moves the top level (removed with `pop`) to the newest queued commit.
  void QueueTopLevel(int pop, u64 ticket);
  // REQUIRES: a sync covers every queued commit. Merges the top level
  // (removed with `pop`) into the held commits. A failed merge (memory)
  // loses the level's clusters from memory: the caller must make the
  // manager inconsistent (the log holds them).
  [[nodiscard]] int HoldTopLevel(int pop);
  // Merges the queued commits whose ticket is at most `synced` into the
  // held commits.
  [[nodiscard]] int HoldSyncedCommits(u64 synced);
  // Writes the queued commits whose ticket is at most `synced` into the
  // file, oldest first.
  [[nodiscard]] int WriteQueuedCommits(u64 synced);
  // Forgets the queued commits (their sync failed).
  void DropQueuedCommits() {
    queued_.clear();
    ViewChanged();
  }
  bool HasQueuedCommits() const { return !queued_.empty(); }
  // Bytes held by the queued commits.
  u64 QueuedBytes() const;

 private:
  struct Level {
    // A level's appended writes join (records made one behind the other):
    // the level, its log record and the commits held above the file then
    // carry a few long runs instead of a run for each record.
    Level(u32 cluster_size, tFileBlockList::Spares* spares) : runs(cluster_size, spares, true) {}
    tFileBlockList runs;
    u32 size = 0;  // clusters; 0 = not yet taken
    u32 position = 0;
    bool flush_needed = false;
    u64 ticket = 0;  // queued commits only
  };

  // Reads through the `visible` oldest queued commits into the file.
  int ReadQueued(size_t visible, u32 first, u32 count, u8* buffer);
  // The file's size as the queued commits see it.
  u32 SizeBelowLevels() const;
  // Grows the file to `size` clusters when it is smaller.
  int GrowFileTo(u32 size);
  // Writes `level`'s runs into the file.
  int WriteRunsOfLevel(const Level& level);
  // A view of the size that holds no changes of its own is taken again.
  void ForgetUnchangedSizes(size_t below);
  // A write outside a transaction lands behind the queued commits.
  int WriteQueuedBeforeDirectWrite();

  // Reads from level `index` (the file below level 0).
  int ReadLevel(size_t index, u32 first, u32 count, u8* buffer);
  int PosAt(size_t index, u32 first, u32 count);
  // Writes level `index`'s runs into level index-1 or the file.
  int CommitLevel(size_t index, bool force_file);
  bool Direct() const;
  bool IsOwner(NxTransactionContext* context) const;
  void ViewChanged();
  // `rc`, the view changed first when it is an error.
  int ViewKeptUnless(int rc) {
    if (rc < 0) ViewChanged();
    return rc;
  }

  FileTransactionManager* manager_;
  tbh_t* file_;
  u32 flags_;
  std::unique_ptr<TransactionCallback> callback_;
  // The runs' spare nodes, for every level of the file; outlives them.
  tFileBlockList::Spares spares_;
  std::vector<Level> levels_;
  std::deque<Level> queued_;
  int error_ = 0;
  u64 view_;
};

// What the recovery file reports of its configuration.
struct NxRecoveryConfiguration {
  u32 initial_kib = 0;
  u32 maximum_kib = 0;
  u32 current_kib = 0;
  std::string directory;         // the directory in use
  std::string redirected_parent; // "." when not redirected
  u32 transaction_threshold = 0;
  u32 memory_threshold_kib = 0;
  u16 include_user_transactions = 0;
};

class NX_EXPORT FileTransactionManager : public TransactionManager {
 public:
  // Commits logged and synced wait above the files (FileTransaction's
  // held commits), so that the clusters many of them rewrite reach the
  // files once: before a consistency point, a close, a direct write or
  // cut, a group, a stamp change and anything else that needs the files
  // whole. A kill or a power loss meanwhile leaves them to the replay, as
  // it would their writes. Once they hold this many bytes of clusters, or
  // the log as many bytes since it was emptied, a consistency point takes
  // them to the files and empties the log: a replay stays that small.
  static constexpr u64 kHeldCommitBytes = 4u << 20;
  // For tests that fail or damage a database's files behind it at a given
  // write or read: off, every manager of the process writes a commit's
  // clusters at the commit. On by default.
  static void HoldSyncedCommits(bool hold);
  static bool HoldsSyncedCommits();

  explicit FileTransactionManager(u32 recovery_mode = 0, bool database = true);
  ~FileTransactionManager() override;

  int Begin(NxTransactionContext* context, int push, int user) override;
  int Commit(NxTransactionContext* context, int pop, int user) override;
  int Abort(NxTransactionContext* context, int pop, int user) override;
  int MemoryInUse(u16 kinds, int detail) override;
  FileTransactionManager* cast2FileTransactionManager() override { return this; }

  // Recovery names: for a database given as one file, `path` is the file;
  // for a directory database, the directory. `index_file` is kept for
  // replay (may be null).
  void RecoveryFileNameEx(const char* path, int database, int path_is_file,
                          const char* index_file);
  // Sets the mode, keeping FTM_INCONSISTENT; the old mode.
  u32 SetRecoveryMode(u32 mode);
  u32 RecoveryMode() const { return recovery_mode_; }
  [[nodiscard]] int VerifyNoOldRecoveryFile() const;

  // Attaches a file (data file first). Replays an interrupted run when the
  // first file uses recovery and its log holds records.
  [[nodiscard]] int Open(tbh_t* file, u32 flags);
  // Drops a reference; the pieces are closed with the last one. Clears
  // `file` once its reference is given back; the first failure (the
  // running group's commit, the file's sync, the close) is the answer.
  int Close(tbh_t*& file);
  // Forgets a file that is erased, copied or renamed.
  void Detach(tbh_t* file);

  [[nodiscard]] int EnableRecovery(u32 initial_kib, u32 maximum_kib, const char* path,
                                   u32 transaction_threshold, u32 memory_threshold_kib,
                                   u16 include_user, u32 database_format_version);
  [[nodiscard]] int DisableRecovery(int force);
  [[nodiscard]] int ConfigureRecovery(u32 initial_kib, u32 maximum_kib, const char* path,
                                      u32 transaction_threshold, u32 memory_threshold_kib,
                                      u16 include_user);
  [[nodiscard]] int RecoveryState(NxRecoveryConfiguration& configuration) const;
  [[nodiscard]] int ConsistencyPoint(int clean);
  [[nodiscard]] int ExternalBackup(int start);
  bool IsExternalBackupRunning() const { return state_ == FTM_EXTERNAL_BACKUP; }
  [[nodiscard]] int IncreaseModificationStamp();
  // Gives every file the stamp another manager's files took, synced: a
  // file made to replace a database's own takes the stamp of the files
  // that stay beside it. Refused while a recovery file names the stamp.
  [[nodiscard]] int TakeModificationStamp(const NxDateTime& stamp);
  [[nodiscard]] int ConvertFileFormat(const NxDateTime& stamp);
  u32 CalculateNumberOfTBChunks(u32 chunk_bytes) const;
  [[nodiscard]] int WriteToTB(u32 file_index, u32 cluster, const void* bytes, u32 length);
  [[nodiscard]] int ReadFromTB(u32 file_index, u32& cluster, void* bytes, u32 length);
  [[nodiscard]] int ControlCompleteMarker(int flag);

  // Replays the recovery file into `data_file` (and the index file).
  [[nodiscard]] int _Recover(tbh_t* data_file);
  // Attaches or detaches a file for replay (reference counted).
  [[nodiscard]] int _OpenForRecovery(tbh_t* file);
  int _CloseForRecovery(tbh_t* file);
  // Syncs every file that this process changed since its last sync (a
  // real sync), the raised stamp's headers written first.
  [[nodiscard]] int _FlushFiles();

  int State() const { return state_; }
  bool IsRecoveryOn() const { return (recovery_mode_ & ~FTM_MODE_OPTION_BITS) != 0; }
  bool IsRecoveryOnAndConsistent() const {
    return (recovery_mode_ & ~FTM_MODE_OPTION_BITS) == FTM_RECOVERY_ENABLED;
  }
  bool IsInconsistent() const { return (recovery_mode_ & FTM_INCONSISTENT) != 0; }
  u32 TransactionCounter() const { return transaction_counter_; }
  void SetTransactionCounter(u32 counter) { transaction_counter_ = counter; }
  u32 PendingCommits() const { return pending_commits_; }
  NxRecoveryFile* RecoveryFile() const { return recovery_file_.get(); }
  const std::string& RecoveryDirectory() const { return recovery_directory_; }
  size_t Files() const { return files_.size(); }
  FileTransaction* FileAt(size_t index) const {
    return index < files_.size() ? files_[index].get() : nullptr;
  }
  bool InTransactionOf(NxTransactionContext* context) const {
    return has_owner_ && owner_context_ == context;
  }
  bool HasOwner() const { return has_owner_; }

  // Reports a failure of a resource (memory, disk) to the system log with
  // the mapped code, the caller and the action, and as an
  // NxResourceFailureEvent to the first file's I/O callback.
  void ReportResourceFailure(int code, int caller, int action) const;

  // The fault-injection hook: at the active point, counts down and runs
  // the configured command. The point "after logging" also fires after
  // each shared sync, on the syncing thread.
  void CheckServerStop(int point, int count);

  // Writes the queued commits that a sync covers (the held ones among
  // them) into the files; with `sync` the holder first syncs the log
  // itself, so that every queued commit goes.
  [[nodiscard]] int WriteQueuedCommits(bool sync);
  bool HasQueuedCommits() const { return queued_ticket_ != 0 || holding_; }
  // A shared sync failed (any thread may ask).
  bool SharedSyncFailed() const { return shared_sync_ != nullptr && shared_sync_->Failure() < 0; }
  // Drops the queued commits and makes the manager inconsistent after a
  // failed shared sync.
  void ApplySharedSyncFailure();

 private:
  // Pushes a level on every file (no callbacks).
  int PushLevels(int push);
  // Pushes and tells the callbacks.
  int LogicalBegin(int push);
  int UserPhysicalCommit(int user);
  int GroupLogicalCommit();
  int BackupLogicalCommit(int user);
  // The shared tail of the logical commits (group and backup): every
  // file's transaction level merges into the level below, or is dropped
  // after `error`; a failed merge makes the manager inconsistent. Then the
  // callbacks hear the outcome. The first error.
  int MergeTransactionLevels(int error, NxTransactionContext* context);
  // Committed or Aborted, then Terminated, on every callback.
  void TellOutcome(bool committed, NxTransactionContext* context);
  int _CommitGroupCommitPhysical();
  int _CommitExternalBackupPhysical();
  // Writes the headers a raised stamp left waiting, after the log's sync
  // of its record.
  [[nodiscard]] int WriteRaisedStampHeaders();
  int _GrowFiles();
  int _WriteRecoveryFile(int may_grow);
  int _WriteChangesToDatabase(int pop);
  // Calls `call` on every file's callback chain; the first negative result.
  template <typename Call>
  int EveryCallback(Call call);
  void AbortTopLevels(int pop);
  void _SetInconsistent();
  int OpenRecoveryFile(tbh_t* first);
  int FinishTransaction(int result);
  // May this commit leave its log sync to the thread's commit scope?
  bool MayDeferSync();
  // Every queued commit written, no sync runs or will run on the
  // recovery file: it is about to change.
  int RetireSharedSync();
  // The newest ticket a shared sync covers (0 without shared syncs).
  u64 SyncedTicket();
  // The queued commits a sync covers join the held ones.
  int HoldSyncedCommits();
  // The commit just logged and synced joins the held ones, with every
  // queued commit (the sync covered them).
  int HoldLoggedCommit();
  // After a merge into the held commits (its result `merged`): writes them
  // into the files once they fill their room.
  int HeldCommitsWritten(int merged);
  void SetLevel(int new_level, NxTransactionContext* context);

  std::vector<std::unique_ptr<FileTransaction>> files_;
  // The record parts of the transaction being logged; kept between
  // commits for their room. The runs borrow the top levels' bytes.
  std::vector<NxRecoveryFilePart> recovery_parts_;
  int state_ = FTM_NORMAL;
  u32 recovery_mode_;
  std::unique_ptr<NxRecoveryFile> recovery_file_;
  // The files' headers wait for a raised stamp (IncreaseModificationStamp).
  bool stamp_headers_pending_ = false;
  u32 transaction_counter_ = 0;
  u32 pending_commits_ = 0;
  bool database_;
  std::string legacy_file_name_;
  std::string recovery_directory_;
  std::string index_file_name_;
  u32 first_version_ = 0;
  int flush_buffer_ = -1;  // [flushBuffer]: 0 absent, 1 true, 2 false; -1 not read
  NxTransactionContext* owner_context_ = nullptr;
  bool has_owner_ = false;
  int stop_point_ = -1;  // -1: keys not read yet; 0: none
  // Counted down by the shared syncs too, outside the locks.
  std::atomic<int> stop_countdown_{1};
  int stop_after_commits_ = 0;
  std::string kill_program_;
  // Syncs shared by the committing threads; made at the first deferred
  // commit.
  std::shared_ptr<NxSharedLogSync> shared_sync_;
  u64 queued_ticket_ = 0;  // the newest queued commit's; 0: none queued
  // Some commits logged and synced may be held (see kHeldCommitBytes).
  bool holding_ = false;
};

// Resource-failure callers and actions.
#define FTM_CALLER_READING 1
#define FTM_CALLER_WRITING 2
#define FTM_CALLER_COMMITING_FT 3
#define FTM_CALLER_USER_LOGICAL 4
#define FTM_CALLER_USER_PHYSICAL 5
#define FTM_CALLER_BACKUP_LOGICAL 6
#define FTM_CALLER_BACKUP_PHYSICAL 7
#define FTM_CALLER_GROUP_LOGICAL 8
#define FTM_CALLER_GROUP_PHYSICAL 9
#define FTM_CALLER_CONSISTENCY_POINT 10
#define FTM_ACTION_FT_ABORT 6
#define FTM_ACTION_CB_COMMITTED 7
#define FTM_ACTION_CB_ABORTED 8
#define FTM_ACTION_CACHE 4097
#define FTM_ACTION_GROW 4098
#define FTM_ACTION_WRITE_DB 4099
#define FTM_ACTION_WRITE_PREVIOUS_LEVEL 4100
#define FTM_ACTION_WRITE_RECOVERY 4101

#endif  // NX_STORAGE_FILE_TRANSACTION_H_
