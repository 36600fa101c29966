// The file transaction manager: begin, commit (single and grouped) and
// abort over every file's change set, the recovery file, consistency
// points, external backups and stamps.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>

#include "inc/internal/nxbks.h"
#include "inc/internal/nxsec.h"
#include "inc/internal/nxblk.h"
#include "inc/internal/nxsecerr.h"
#include "inc/internal/nxsecevent.h"
#include "inc/nxerror.h"
#include "inc/tools/nxhooks.h"
#include "inc/tools/nxstatistics.h"
#include "storage/file_transaction.h"
#include "storage/recovery_file.h"
#include "storage/sec_log.h"

namespace {

const char* kGlobal[] = {nullptr};
const char* kDebug[] = {"debug", nullptr};

// [debug] transactions (default true), read once per process.
std::atomic<int> transactions_setting{-1};

std::atomic<bool> hold_synced_commits{true};

bool TransactionsEnabled() {
  int value = transactions_setting.load(std::memory_order_relaxed);
  if (value < 0) {
    u16 flag = 1;
    (void)NxConfigGetU16("transactions", flag, kDebug);  // absent: on
    value = flag != 0 ? 1 : 0;
    transactions_setting.store(value, std::memory_order_relaxed);
  }
  return value != 0;
}

// The stamp one second after `stamp`.
NxDateTime NextSecond(const NxDateTime& stamp) {
  NxDateTime next = stamp;
  next.AddSeconds(1);
  return next;
}

NxDateTime Now() {
  NxDateTime now = kTbNoStamp;
  now.Now();
  return now;
}

bool Earlier(const NxDateTime& a, const NxDateTime& b) {
  return a.Compare(b, NxCMP_IGNOREWILDCARDS) < 0;
}

void AddPartsOfDetachedFiles(const NxRecoveryFile& recovery, std::vector<NxRecoveryFilePart>& parts) {
  // Every transaction record names each file the recovery file covers. A
  // file closed before the others (a database's index file is closed ahead
  // of the data file's last root-block write) takes part with no changes,
  // so that such a commit is logged like any other; its replay changes
  // nothing in that file.
  const u32 files = recovery.FileCount();
  for (u32 i = 0; i < files && parts.size() < files; ++i) {
    const u32 kind = recovery.FileKind(i) & ~TB_VOLATILE_KIND_BITS;
    bool attached = false;
    for (const NxRecoveryFilePart& part : parts) {
      if ((part.kind & ~TB_VOLATILE_KIND_BITS) == kind) attached = true;
    }
    if (attached) continue;
    NxRecoveryFilePart empty;
    empty.kind = recovery.FileKind(i);
    empty.cluster_size = recovery.FileClusterSize(i);
    parts.push_back(std::move(empty));  // next cluster 1: the replay grows nothing
  }
}

}  // namespace

void FileTransactionManager::HoldSyncedCommits(bool hold) {
  hold_synced_commits.store(hold, std::memory_order_relaxed);
}

bool FileTransactionManager::HoldsSyncedCommits() {
  return hold_synced_commits.load(std::memory_order_relaxed);
}

FileTransactionManager::FileTransactionManager(u32 recovery_mode, bool database)
    : recovery_mode_(recovery_mode), database_(database) {}

FileTransactionManager::~FileTransactionManager() {
  (void)RetireSharedSync();  // a failure left the queued commits to the replay
  if (recovery_file_ != nullptr) {
    // Logged commits not yet in the files are replayed at the next open.
    if (pending_commits_ > 0) (void)recovery_file_->Flush();
    (void)recovery_file_->Close();
    recovery_file_.reset();
  }
  for (auto& file : files_) {
    if (file->File() != nullptr) file->File()->transaction = nullptr;
  }
  files_.clear();
}

void FileTransactionManager::ReportResourceFailure(int code, int caller, int action) const {
  const char* what = NxResourceFailureLoggable::CallerName(static_cast<unsigned short>(caller));
  const int mapped = NxSecMapErrorCodes(code);
  sec::LogError("SEC: resource failure %d (%d) while %s, action %d, level %d", mapped, code, what,
                action, level);
  tbh_t* first = files_.empty() ? nullptr : files_.front()->File();
  if (first == nullptr || first->io_callback == nullptr) return;
  // Fatal: the manager can no longer trust the files until a reopen.
  NxResourceFailureEvent event(mapped, code, IsInconsistent() ? 1 : 0,
                               static_cast<unsigned short>(caller),
                               static_cast<unsigned short>(action), level, first->kind);
  first->io_callback->Dispatch(&event);
}

void FileTransactionManager::_SetInconsistent() {
  recovery_mode_ |= FTM_INCONSISTENT;
  int code = IsRecoveryOn() ? ERR_NX_NEED_RECOVERY : ERR_NX_NEED_DATABASE_CHECK;
  for (auto& file : files_) file->Invalidate(code);
}

void FileTransactionManager::SetLevel(int new_level, NxTransactionContext* /*context*/) {
  level = new_level;
}

void FileTransactionManager::RecoveryFileNameEx(const char* path, int database, int path_is_file,
                                                const char* index_file) {
  database_ = database != 0;
  std::string p = path != nullptr ? path : "";
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (path_is_file) {
    size_t slash = p.rfind('/');
    std::string directory = slash == std::string::npos ? "" : p.substr(0, slash + 1);
    std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
    recovery_directory_ = directory + "recovery" + "/" + name;
    legacy_file_name_ = recovery_directory_;
  } else {
    recovery_directory_ = p + "/" + "recovery";
    legacy_file_name_ = recovery_directory_ + "/" + (database_ ? "objects.dat" : "_objects.dat");
  }
  index_file_name_ = index_file != nullptr ? index_file : "";
}

u32 FileTransactionManager::SetRecoveryMode(u32 mode) {
  u32 old = recovery_mode_;
  recovery_mode_ = mode | (recovery_mode_ & FTM_INCONSISTENT);
  return old;
}

int FileTransactionManager::VerifyNoOldRecoveryFile() const {
  if (legacy_file_name_.empty()) return 0;
  if (bksaccess(legacy_file_name_.c_str(), 0) == 0 && !bksisdir(legacy_file_name_.c_str())) {
    return ERR_NX_RECOVERY_WRONG_FORMAT;
  }
  return 0;
}

// Callbacks ------------------------------------------------------------------

template <typename Call>
int FileTransactionManager::EveryCallback(Call call) {
  int first = 0;
  for (auto& file : files_) {
    TransactionCallback* callback = file->GetCallback();
    if (callback == nullptr) continue;
    int rc = call(callback);
    if (rc < 0 && first == 0) first = rc;
  }
  return first;
}

// Begin, commit, abort ---------------------------------------------------------

int FileTransactionManager::PushLevels(int push) {
  for (auto& file : files_) {
    int rc = file->Begin(push);
    if (rc < 0) {
      _SetInconsistent();
      return NxSecMapErrorCodes(rc);
    }
  }
  return 0;
}

int FileTransactionManager::LogicalBegin(int push) {
  int rc = PushLevels(push);
  if (rc < 0) return rc;
  if (push) (void)EveryCallback([&](TransactionCallback* c) { return c->Started(owner_context_); });
  return 0;
}

int FileTransactionManager::Begin(NxTransactionContext* context, int push, int user) {
  if (!TransactionsEnabled()) return 0;
  if (has_owner_ && owner_context_ != context) return ERR_NX_TRANSACTION_DIFFERENT;
  owner_context_ = context;
  has_owner_ = true;
  if (level > 0) {
    int rc = LogicalBegin(push);
    if (rc < 0) return rc;
    SetLevel(level + 1, context);
    return level;
  }
  Statistics()->IncInternalTransactions();
  if (recovery_file_ != nullptr && user == 1) user = recovery_file_->IncludeUserTransactions() ? 0 : 1;
  if (HasQueuedCommits() || SharedSyncFailed()) {
    // A group of the recovery settings starts only over whole files;
    // otherwise the queued commits a sync covered join the held ones.
    const bool group = user == 0 && recovery_file_ != nullptr && recovery_file_->TransactionThreshold() != 0;
    const int written = group || state_ != FTM_NORMAL ? WriteQueuedCommits(true)
                        : HoldsSyncedCommits()             ? HoldSyncedCommits()
                                                           : WriteQueuedCommits(false);
    if (written < 0) {
      has_owner_ = false;
      owner_context_ = nullptr;
      return written;
    }
  }
  int rc = 0;
  switch (state_) {
    case FTM_EXTERNAL_BACKUP:
    case FTM_GROUP_COMMIT:
      rc = LogicalBegin(1);
      break;
    case FTM_NORMAL:
      if (user == 0 && IsRecoveryOnAndConsistent() && recovery_file_ != nullptr &&
          recovery_file_->TransactionThreshold() != 0) {
        rc = PushLevels(1);  // the group level
        if (rc < 0) break;
        state_ = FTM_GROUP_COMMIT;
        rc = LogicalBegin(1);
      } else {
        rc = LogicalBegin(push);
        if (rc == 0 && !push) {
          (void)EveryCallback([&](TransactionCallback* c) { return c->Started(context); });
        }
      }
      break;
    default:
      rc = FTM_ERR_UNKNOWN_STATE;
  }
  if (rc < 0) {
    has_owner_ = false;
    owner_context_ = nullptr;
    return rc;
  }
  SetLevel(1, context);
  return level;
}

int FileTransactionManager::FinishTransaction(int result) {
  has_owner_ = false;
  owner_context_ = nullptr;
  return result < 0 ? NxSecMapErrorCodes(result) : level;
}

int FileTransactionManager::Commit(NxTransactionContext* context, int pop, int user) {
  if (!TransactionsEnabled()) return 0;
  if (has_owner_ && owner_context_ != context) return ERR_NX_TRANSACTION_DIFFERENT;
  if (level == 0) return 0;
  if (level > 1) {
    if (!pop) {
      SetLevel(level - 1, context);
      return level;
    }
    int decision = EveryCallback([&](TransactionCallback* c) { return c->StartCommitting(context, 0); });
    SetLevel(level - 1, context);
    int first = 0;
    for (auto& file : files_) {
      int rc = decision < 0 ? file->Abort(1) : file->Commit(1);
      if (rc < 0) {
        if (first == 0) first = rc;
        _SetInconsistent();
      }
    }
    TellOutcome(decision >= 0, context);
    if (first < 0) return NxSecMapErrorCodes(first);
    return decision < 0 ? NxSecMapErrorCodes(decision) : level;
  }
  if (recovery_file_ != nullptr && user == 1) user = recovery_file_->IncludeUserTransactions() ? 0 : 1;
  if (SharedSyncFailed()) ApplySharedSyncFailure();
  int rc = 0;
  switch (state_) {
    case FTM_NORMAL:
      rc = UserPhysicalCommit(user);
      break;
    case FTM_GROUP_COMMIT: {
      rc = GroupLogicalCommit();
      CheckServerStop(FTM_STOP_GROUP_COMMIT_AFTER_N_COMMITS, static_cast<int>(pending_commits_));
      u32 memory_kib = recovery_file_ != nullptr ? recovery_file_->MemoryThresholdKib() : 0;
      u32 threshold = recovery_file_ != nullptr ? recovery_file_->TransactionThreshold() : 0;
      bool memory_full = memory_kib != 0 && static_cast<u32>(MemoryInUse(0, 0)) / 1024u >= memory_kib;
      if (user == 1 || pending_commits_ >= threshold || memory_full || rc < 0) {
        int physical = _CommitGroupCommitPhysical();
        if (rc >= 0) rc = physical;
      }
      break;
    }
    case FTM_EXTERNAL_BACKUP:
      rc = BackupLogicalCommit(user);
      break;
    default:
      rc = FTM_ERR_UNKNOWN_STATE;
  }
  return FinishTransaction(rc);
}

void FileTransactionManager::AbortTopLevels(int pop) {
  for (auto& file : files_) {
    int rc = file->Abort(pop);
    if (rc < 0 && !IsInconsistent()) {
      _SetInconsistent();
      ReportResourceFailure(rc, FTM_CALLER_USER_PHYSICAL, FTM_ACTION_FT_ABORT);
    }
  }
}

int FileTransactionManager::UserPhysicalCommit(int /*user*/) {
  NxTransactionContext* context = owner_context_;
  int error = EveryCallback([&](TransactionCallback* c) { return c->StartCommitting(context, 0); });
  SetLevel(0, context);
  bool aborted = error < 0;
  if (!aborted) {
    error = _GrowFiles();
    if (error < 0) {
      ReportResourceFailure(error, FTM_CALLER_USER_PHYSICAL, FTM_ACTION_GROW);
      aborted = true;
    }
  }
  u64 deferred = 0;  // the ticket of a commit whose sync is left to its thread's scope
  bool hold = false;  // the commit, logged, waits above the files
  if (!aborted) {
    int rc = _WriteRecoveryFile(0);
    hold = rc >= 0 && rc != RCY_NOTHING_TO_WRITE && HoldsSyncedCommits();
    if (rc < 0) {
      ReportResourceFailure(rc, FTM_CALLER_USER_PHYSICAL, FTM_ACTION_WRITE_RECOVERY);
      error = rc;
      aborted = true;
    } else if (rc != RCY_NOTHING_TO_WRITE && MayDeferSync()) {
      deferred = shared_sync_->Logged();
    } else if (rc != RCY_NOTHING_TO_WRITE) {
      rc = recovery_file_->Flush();
      // A sync after a failed one proves nothing: the shared failure holds.
      if (rc >= 0 && SharedSyncFailed()) rc = shared_sync_->Failure();
      if (rc < 0) {
        ReportResourceFailure(rc, FTM_CALLER_USER_PHYSICAL, FTM_ACTION_WRITE_RECOVERY);
        error = rc;
        aborted = true;
        // Queued commits of other threads share the failed sync.
        if (queued_ticket_ != 0) {
          shared_sync_->FailedByHolder(rc);
          ApplySharedSyncFailure();
        }
      } else if (shared_sync_ != nullptr) {
        shared_sync_->SyncedByHolder();
      }
    }
  }
  if (!aborted && deferred != 0) {
    for (auto& file : files_) file->QueueTopLevel(1, deferred);
    queued_ticket_ = deferred;
    NxDeferredLogSync::Defer(shared_sync_, deferred);
  } else if (!aborted) {
    CheckServerStop(FTM_STOP_AFTER_LOGGING, 0);
    // The sync above covered every queued commit. A logged commit joins
    // them above the files; otherwise they go first.
    int rc = 0;
    if (hold) {
      rc = HoldLoggedCommit();
    } else {
      // A transaction without changes leaves the queued commits where
      // they are.
      const bool changed = std::any_of(files_.begin(), files_.end(),
                                       [](const auto& file) { return file->TopRuns().Runs() > 0; });
      if (changed) rc = WriteQueuedCommits(false);
      if (rc >= 0) rc = _WriteChangesToDatabase(1);
    }
    if (rc < 0) {
      // The changes are safe in the recovery file: no abort, but the
      // manager is inconsistent until the database is reopened.
      ReportResourceFailure(rc, FTM_CALLER_USER_PHYSICAL, FTM_ACTION_WRITE_DB);
      error = rc;
    }
    if (rc >= 0 && recovery_file_ == nullptr && flush_buffer_ < 0) {
      u16 flag = 0;
      flush_buffer_ = NxConfigGetU16("flushBuffer", flag, kGlobal) < 0 ? 0 : flag ? 1 : 2;
    }
    if (rc >= 0 && recovery_file_ == nullptr && flush_buffer_ == 1) {
      rc = _FlushFiles();
      if (rc < 0) {
        ReportResourceFailure(rc, FTM_CALLER_USER_PHYSICAL, FTM_ACTION_WRITE_DB);
        error = rc;
      }
    }
  }
  if (aborted) AbortTopLevels(1);
  TellOutcome(error >= 0, context);
  return error;
}

bool FileTransactionManager::MayDeferSync() {
  if (!NxDeferredLogSync::MayDefer() || state_ != FTM_NORMAL || !IsRecoveryOnAndConsistent() ||
      recovery_file_ == nullptr) {
    return false;
  }
  if (shared_sync_ == nullptr) {
    // The injection settings are read here, under the locks; the shared
    // syncs only count down.
    CheckServerStop(0, 0);
    const NxRecoveryFile* log = recovery_file_.get();
    shared_sync_ = std::make_shared<NxSharedLogSync>(
        [log] { return log->SyncOnly(); }, [this] { CheckServerStop(FTM_STOP_AFTER_LOGGING, 0); });
  }
  return true;
}

int FileTransactionManager::WriteQueuedCommits(bool sync) {
  if (SharedSyncFailed()) {
    ApplySharedSyncFailure();
    return ERR_NX_NEED_RECOVERY;
  }
  if (!HasQueuedCommits()) return 0;
  u64 synced = SyncedTicket();
  if (sync && synced < queued_ticket_) {
    // The holder of the locks syncs the log itself.
    int rc = recovery_file_->Flush();
    if (rc >= 0 && SharedSyncFailed()) rc = shared_sync_->Failure();
    if (rc < 0) {
      shared_sync_->FailedByHolder(rc);
      ApplySharedSyncFailure();
      return NxSecMapErrorCodes(rc);
    }
    shared_sync_->SyncedByHolder();
    synced = queued_ticket_;
  }
  int first = 0;
  for (auto& file : files_) {
    const int rc = file->WriteQueuedCommits(synced);
    if (rc < 0 && first == 0) first = rc;
  }
  if (first < 0) {
    // The commits are safe in the log; the files are not whole.
    _SetInconsistent();
    ReportResourceFailure(first, FTM_CALLER_USER_PHYSICAL, FTM_ACTION_WRITE_DB);
    return NxSecMapErrorCodes(first);
  }
  if (synced >= queued_ticket_) {
    queued_ticket_ = 0;
    holding_ = false;
  }
  return 0;
}

u64 FileTransactionManager::SyncedTicket() {
  if (shared_sync_ == nullptr) return 0;  // held commits only: ticket 0
  const u64 synced = shared_sync_->LastSynced();
  if (synced >= shared_sync_->LastLogged()) recovery_file_->NoteSharedSync(0);
  return synced;
}

int FileTransactionManager::HoldSyncedCommits() {
  if (SharedSyncFailed()) {
    ApplySharedSyncFailure();
    return ERR_NX_NEED_RECOVERY;
  }
  if (queued_ticket_ == 0) return 0;
  const u64 synced = SyncedTicket();
  int first = 0;
  for (auto& file : files_) {
    const int rc = file->HoldSyncedCommits(synced);
    if (rc < 0 && first == 0) first = rc;
  }
  if (synced >= queued_ticket_) queued_ticket_ = 0;
  holding_ = true;
  return HeldCommitsWritten(first);
}

int FileTransactionManager::HoldLoggedCommit() {
  int first = 0;
  // Without queued commits of other threads the held ones are all there
  // is beneath the level: nothing to merge first.
  const bool queued = queued_ticket_ != 0;
  for (auto& file : files_) {
    int rc = queued ? file->HoldSyncedCommits(~u64{0}) : 0;
    if (rc >= 0) rc = file->HoldTopLevel(1);
    if (rc < 0 && first == 0) first = rc;
  }
  queued_ticket_ = 0;
  holding_ = true;
  return HeldCommitsWritten(first);
}

int FileTransactionManager::HeldCommitsWritten(int merged) {
  if (merged < 0) {
    // A merge lost clusters of committed transactions from memory; the
    // log holds them, and the replay brings them back.
    _SetInconsistent();
    return merged;
  }
  // Held commits reach the files once they fill their room, by a
  // consistency point, which also empties the log once it holds as much:
  // what a replay after a crash reads and writes stays within that room.
  u64 bytes = 0;
  for (auto& file : files_) bytes += file->QueuedBytes();
  const u64 logged = recovery_file_ != nullptr ? recovery_file_->LoggedBytes() : 0;
  if (bytes < kHeldCommitBytes && logged < kHeldCommitBytes) return 0;
  const int rc = ConsistencyPoint(0);
  // The commits are safe in the log, the files not whole: until a reopen
  // replays the log, nothing may go on as if the write-back had been made.
  if (rc < 0 && !IsInconsistent()) _SetInconsistent();
  return rc;
}

void FileTransactionManager::ApplySharedSyncFailure() {
  if (!SharedSyncFailed()) return;
  // The held commits are in the log too: the replay brings them back.
  for (auto& file : files_) file->DropQueuedCommits();
  queued_ticket_ = 0;
  holding_ = false;
  if (IsInconsistent()) return;
  const int code = shared_sync_->Failure();
  if (recovery_file_ != nullptr) recovery_file_->NoteSharedSync(code);
  _SetInconsistent();
  ReportResourceFailure(code, FTM_CALLER_USER_PHYSICAL, FTM_ACTION_WRITE_RECOVERY);
}

int FileTransactionManager::RetireSharedSync() {
  const int rc = WriteQueuedCommits(true);
  if (shared_sync_ == nullptr) return rc;
  shared_sync_->Retire();
  shared_sync_.reset();
  return rc;
}

void FileTransactionManager::TellOutcome(bool committed, NxTransactionContext* context) {
  if (!committed) {
    (void)EveryCallback([&](TransactionCallback* c) { return c->Aborted(context); });
  } else {
    (void)EveryCallback([&](TransactionCallback* c) { return c->Committed(context); });
  }
  (void)EveryCallback([&](TransactionCallback* c) { return c->Terminated(context); });
}

int FileTransactionManager::MergeTransactionLevels(int error, NxTransactionContext* context) {
  for (auto& file : files_) {
    int rc = error < 0 ? file->Abort(1) : file->Commit(1);
    if (rc < 0 && error >= 0) {
      // Part of the transaction may be in the level below: nothing there
      // can be trusted any more.
      error = rc;
      _SetInconsistent();
    }
  }
  TellOutcome(error >= 0, context);
  return error;
}

int FileTransactionManager::GroupLogicalCommit() {
  NxTransactionContext* context = owner_context_;
  int error = EveryCallback([&](TransactionCallback* c) { return c->StartCommitting(context, 0); });
  SetLevel(0, context);
  if (error >= 0) {
    error = _GrowFiles();
    if (error < 0) ReportResourceFailure(error, FTM_CALLER_GROUP_LOGICAL, FTM_ACTION_GROW);
  }
  if (error >= 0) {
    int rc = _WriteRecoveryFile(1);
    if (rc < 0) {
      ReportResourceFailure(rc, FTM_CALLER_GROUP_LOGICAL, FTM_ACTION_WRITE_RECOVERY);
      error = rc;
    }
  }
  error = MergeTransactionLevels(error, context);
  if (error >= 0) ++pending_commits_;
  return error;
}

int FileTransactionManager::BackupLogicalCommit(int user) {
  NxTransactionContext* context = owner_context_;
  int error = EveryCallback([&](TransactionCallback* c) { return c->StartCommitting(context, 0); });
  SetLevel(0, context);
  if (error >= 0) {
    int rc = _WriteRecoveryFile(1);
    if (rc < 0) {
      ReportResourceFailure(rc, FTM_CALLER_BACKUP_LOGICAL, FTM_ACTION_WRITE_RECOVERY);
      error = rc;
    } else if (rc != RCY_NOTHING_TO_WRITE) {
      ++pending_commits_;
      u32 threshold = recovery_file_->TransactionThreshold();
      if (user == 1 || pending_commits_ >= threshold) {
        rc = recovery_file_->Flush();
        pending_commits_ = 0;
        if (rc < 0) {
          ReportResourceFailure(rc, FTM_CALLER_BACKUP_LOGICAL, FTM_ACTION_WRITE_RECOVERY);
          error = rc;
          _SetInconsistent();
        }
      }
    }
  }
  return MergeTransactionLevels(error, context);
}

int FileTransactionManager::Abort(NxTransactionContext* context, int pop, int /*user*/) {
  if (!TransactionsEnabled()) return 0;
  if (level == 0 || (has_owner_ && owner_context_ != context)) return 0;
  if (level > 1) {
    AbortTopLevels(pop);
    SetLevel(level - 1, context);
    if (pop) (void)EveryCallback([&](TransactionCallback* c) { return c->Aborted(context); });
    (void)EveryCallback([&](TransactionCallback* c) { return c->Terminated(context); });
    return level;
  }
  AbortTopLevels(state_ == FTM_NORMAL ? pop : 1);
  SetLevel(0, context);
  TellOutcome(false, context);
  has_owner_ = false;
  owner_context_ = nullptr;
  return 0;
}

int FileTransactionManager::MemoryInUse(u16 /*kinds*/, int /*detail*/) {
  u64 bytes = 0;
  for (auto& file : files_) bytes += file->MemoryInUse();
  return bytes > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int>(bytes);
}

// Commit steps ---------------------------------------------------------------

int FileTransactionManager::_GrowFiles() {
  for (auto& file : files_) {
    if (!file->TopFlushNeeded()) continue;
    tbh_t* tb = file->File();
    u32 real = tb->TotalUserSize();
    u32 wanted = file->Size2Grow();
    size_t top = file->TopIndex();
    if (wanted < real) {
      file->SetLevelSize(top, real);
    } else if (wanted > real) {
      u32 next = real + 1;
      int rc = _TbGrow(tb, &next, wanted - real);
      if (rc < 0) return rc;
    }
    // The level below learns the grown size.
    if (top > 0 && file->LevelSize(top - 1) < file->LevelSize(top)) {
      file->SetLevelSize(top - 1, file->LevelSize(top));
    }
    file->ClearTopFlushNeeded();
  }
  return TestHandler(NX_TEST_KIND_FILE_GROW, nullptr, nullptr);
}

int FileTransactionManager::_WriteRecoveryFile(int may_grow) {
  if (recovery_file_ == nullptr || !IsRecoveryOn()) return RCY_NOTHING_TO_WRITE;
  // The parts of the last transaction are filled again, so that their run
  // lists keep their room.
  std::vector<NxRecoveryFilePart>& parts = recovery_parts_;
  parts.resize(files_.size());
  u64 changed = 0;
  u64 runs = 0;
  for (size_t i = 0; i < files_.size(); ++i) {
    FileTransaction& file = *files_[i];
    NxRecoveryFilePart& part = parts[i];
    part.kind = file.File()->kind;
    part.cluster_size = file.File()->cluster_size;
    part.next_cluster = file.Size2Grow() + 1;
    part.runs.clear();
    file.TopRuns().VisitRuns([&part](u32 first, const tFileBlockList::Run& run) {
      if (run.length != 0) part.runs.push_back(NxRecoveryRun{first, run.length, run.bytes.get()});
    });
    changed += file.TopRuns().Bytes();
    runs += part.runs.size();
  }
  AddPartsOfDetachedFiles(*recovery_file_, parts);  // with no runs
  int rc = recovery_file_->VerifySpaceOnePhase(parts.size(), changed, runs, may_grow);
  if (rc == ERR_NX_RECOVERY_NO_SPACE) {
    rc = ConsistencyPoint(0);
    if (rc >= 0) rc = recovery_file_->VerifySpaceOnePhase(parts.size(), changed, runs, 0);
  }
  if (rc < 0 || rc == RCY_NOTHING_TO_WRITE) return rc;
  transaction_counter_ = transaction_counter_ == 0xFFFFFFFFu ? 1 : transaction_counter_ + 1;
  rc = recovery_file_->OnePhaseTransaction(transaction_counter_, parts,
                                           state_ == FTM_EXTERNAL_BACKUP ? 1 : 0);
  if (rc < 0) {
    if (ConsistencyPoint(0) < 0) _SetInconsistent();
  }
  return rc;
}

int FileTransactionManager::_WriteChangesToDatabase(int pop) {
  int first = 0;
  for (auto& file : files_) {
    int rc = file->Commit(pop);
    if (rc < 0 && first == 0) {
      first = rc;
      _SetInconsistent();
    }
  }
  if (first < 0 && !IsInconsistent()) _SetInconsistent();
  return first;
}

int FileTransactionManager::_FlushFiles() {
  if (const int written = WriteQueuedCommits(true); written < 0) return written;
  if (const int stamped = WriteRaisedStampHeaders(); stamped < 0) return stamped;
  // A file this process did not change since its last sync has nothing to
  // bring to the disk (what an earlier run left was synced before its log
  // was emptied, or is replayed from the log). The device writes the later
  // files while the first one's sync waits, so that their syncs find
  // their bytes written; each file's own sync still makes them durable.
  for (size_t i = 1; i < files_.size(); ++i) _TbStartWritebackOfChanges(files_[i]->File());
  for (auto& file : files_) {
    int rc = _TbSyncChanges(file->File());
    if (rc < 0) return rc;
  }
  return 0;
}

int FileTransactionManager::_CommitGroupCommitPhysical() {
  if (state_ != FTM_GROUP_COMMIT) {
    sec::LogError("SEC: assertion transaction_state == GROUP_COMMIT failed");
    return ERR_NX_ILLEGAL_USE;
  }
  int rc = recovery_file_ != nullptr ? recovery_file_->Flush() : 0;
  if (rc < 0) {
    state_ = FTM_NORMAL;
    _SetInconsistent();
    ReportResourceFailure(rc, FTM_CALLER_GROUP_PHYSICAL, FTM_ACTION_WRITE_RECOVERY);
    return NxSecMapErrorCodes(rc);
  }
  pending_commits_ = 0;
  CheckServerStop(FTM_STOP_PHYSICAL_GROUP_COMMIT_AFTER_LOGGING, 0);
  state_ = FTM_NORMAL;
  rc = _WriteChangesToDatabase(1);
  if (rc < 0) {
    ReportResourceFailure(rc, FTM_CALLER_GROUP_PHYSICAL, FTM_ACTION_WRITE_DB);
    _SetInconsistent();
    return NxSecMapErrorCodes(rc);
  }
  if (recovery_file_ != nullptr && recovery_file_->IsAlmostFull()) {
    rc = ConsistencyPoint(0);
    if (rc < 0) return rc;
  }
  return 0;
}

int FileTransactionManager::_CommitExternalBackupPhysical() {
  int rc = recovery_file_ != nullptr ? recovery_file_->Flush() : 0;
  state_ = FTM_NORMAL;
  pending_commits_ = 0;
  if (rc == 0) rc = _GrowFiles();
  if (rc == 0) rc = _WriteChangesToDatabase(1);
  if (rc < 0) {
    ReportResourceFailure(rc, FTM_CALLER_BACKUP_PHYSICAL, FTM_ACTION_WRITE_DB);
    _SetInconsistent();
  }
  return rc;
}

int FileTransactionManager::ConsistencyPoint(int clean) {
  if (const int written = WriteQueuedCommits(true); written < 0) return written;
  if (state_ == FTM_EXTERNAL_BACKUP) return 0;
  int first = 0;
  if (state_ == FTM_GROUP_COMMIT && pending_commits_ > 0) {
    int rc = recovery_file_ != nullptr ? recovery_file_->Flush() : 0;
    for (auto& file : files_) {
      if (rc < 0) break;
      if (file->Levels() >= 1) rc = file->CommitLevelIntoFile(1);
    }
    if (rc < 0) {
      _SetInconsistent();
      ReportResourceFailure(rc, FTM_CALLER_CONSISTENCY_POINT, FTM_ACTION_WRITE_RECOVERY);
      first = rc;
    } else {
      pending_commits_ = 0;
    }
  }
  // The database files must hold everything the log holds before the log
  // is emptied: a real sync.
  int rc = _FlushFiles();
  if (rc < 0 && first == 0) first = rc;
  if (first == 0 && !IsInconsistent() && recovery_file_ != nullptr) {
    first = recovery_file_->ConsistencyPoint(transaction_counter_, clean);
  }
  return first < 0 ? NxSecMapErrorCodes(first) : 0;
}

// Files ------------------------------------------------------------------------

int FileTransactionManager::OpenRecoveryFile(tbh_t* first) {
  if (recovery_mode_ & FTM_REFUSE_RECOVERY) return ERR_NX_RECOVERY_ILLEGAL_USAGE;
  recovery_mode_ |= FTM_RECOVERY_ENABLED;
  u32 files = (first->kind & NIXO_ONEFILE) ? 1 : 2;
  u32 kinds[RCY_MAX_FILES] = {first->kind, 0};
  u32 sizes[RCY_MAX_FILES] = {first->cluster_size, 0};
  recovery_file_ = std::make_unique<NxRecoveryFile>(recovery_directory_, !database_, files, kinds,
                                                    sizes, first->creation, first->modification);
  recovery_file_->SetLoggingHook([this] { CheckServerStop(FTM_STOP_WHILE_LOGGING, 0); });
  const bool read_only = (first->access & MODE_WRITE) == 0;
  int rc = recovery_file_->Open(first->creation, first->modification, read_only ? 1 : 0);
  if (rc >= 0 || rc == ERR_NX_NEED_RECOVERY) {
    transaction_counter_ = recovery_file_->LastTransactionNumber();
  }
  if (recovery_mode_ & FTM_IGNORE_RECOVERY_ERRORS) {
    if (rc < 0) recovery_file_.reset();
    return 0;
  }
  if (rc == RCY_STAMP_CHANGE_PENDING && read_only) rc = ERR_NX_FILE_INCONSISTENT_TIMESTAMPS;
  if (!read_only && (rc == ERR_NX_NEED_RECOVERY || rc == RCY_STAMP_CHANGE_PENDING)) {
    // A pending stamp change is finished by the replay of its record.
    rc = _Recover(first);
    if (rc >= 0) return WRN_NX_RECOVERY_EXECUTED;
  }
  if (rc < 0) {
    recovery_file_.reset();
    recovery_mode_ |= FTM_INCONSISTENT;
    if (rc == ERR_NX_CHECKSUM_ERROR) {
      sec::LogError("SEC: checksum error in recovery file %s", recovery_directory_.c_str());
      rc = ERR_NX_RECOVERY_CHECKSUM_ERROR;
    } else {
      sec::LogError("SEC: recovery failed for database %s (%d)", first->path.c_str(), rc);
    }
  }
  return rc;
}

int FileTransactionManager::Open(tbh_t* file, u32 flags) {
  if (file == nullptr) return SEC_ERR_NO_FILE;
  int result = 0;
  if (files_.empty()) {
    first_version_ = file->version;
    if (!(recovery_mode_ & FTM_IGNORE_RECOVERY) && (file->kind & TRBBLK_USE_RECOVERY)) {
      result = OpenRecoveryFile(file);
    }
  }
  if (!(recovery_mode_ & FTM_SKIP_VERSION_CHECKS)) {
    if (result < 0) return NxSecMapErrorCodes(result);
    if (!files_.empty()) {
      tbh_t* first = files_.front()->File();
      if (file->version < first_version_) return ERR_NX_CONVERT_CANCELED_CALL_CONVERT;
      if (file->version >= 3 && !(recovery_mode_ & FTM_IGNORE_RECOVERY_ERRORS)) {
        if (!TbSameStamp(file->creation, first->creation)) return ERR_NX_FILE_INCONSISTENT_CREATIONSTAMPS;
        if (!TbSameStamp(file->modification, first->modification)) return ERR_NX_FILE_INCONSISTENT_TIMESTAMPS;
      }
    }
  }
  // A file whose open fails is closed by its caller: it must not stay
  // registered here, also when the version checks are skipped.
  if (result < 0) return NxSecMapErrorCodes(result);
  auto transaction = std::make_unique<FileTransaction>(this, file, flags);
  if (IsInconsistent()) transaction->Invalidate(IsRecoveryOn() ? ERR_NX_NEED_RECOVERY : ERR_NX_NEED_DATABASE_CHECK);
  file->transaction = transaction.get();
  file->AddReference();
  files_.push_back(std::move(transaction));
  return result;
}

int FileTransactionManager::Close(tbh_t*& file) {
  for (auto it = files_.begin(); it != files_.end(); ++it) {
    if ((*it)->File() != file) continue;
    if (!file->RemoveReferenceAndTestIfLast()) {
      file = nullptr;  // the caller's reference is given back; others keep the file
      return 0;
    }
    // Queued commits reach every file before one of them goes.
    int first = WriteQueuedCommits(true);
    // The running group's commits were acknowledged, and its level goes
    // with the file's levels: the group reaches the database files first
    // (its log synced, then every file's group level written), or a
    // consistency point after the close would empty the log they are in.
    // A failure leaves the manager inconsistent (the physical commit sets
    // it itself): the log then keeps its records for the next open.
    if (state_ == FTM_GROUP_COMMIT && pending_commits_ > 0 && level == 0) {
      const int rc = _CommitGroupCommitPhysical();
      if (rc < 0) first = rc;
    }
    // The log may still hold changes whose writes to this file are not
    // synced; the next consistency point no longer sees the file, and
    // must not empty the log before they are on the disk. A raised
    // stamp's headers go first, while every file is still open. A file
    // this process did not change since its last sync has nothing to
    // bring to the disk (see _FlushFiles).
    if (recovery_file_ != nullptr && (file->access & MODE_WRITE) != 0) {
      int rc = WriteRaisedStampHeaders();
      if (rc == 0) rc = _TbSyncChanges(file);
      if (rc < 0) {
        _SetInconsistent();
        if (first == 0) first = NxSecMapErrorCodes(rc);
      }
    }
    (*it)->Close();
    file->transaction = nullptr;
    files_.erase(it);
    // The handle is freed whatever happened above, so the caller's pointer
    // goes with it; the first failure is the answer.
    tbh_t* handle = file;
    file = nullptr;
    const int rc = _TbClose(handle);
    return first < 0 ? first : rc;
  }
  return -1;
}

void FileTransactionManager::Detach(tbh_t* file) {
  (void)WriteQueuedCommits(true);  // a failure makes the manager inconsistent
  for (auto it = files_.begin(); it != files_.end(); ++it) {
    if ((*it)->File() != file) continue;
    file->transaction = nullptr;
    files_.erase(it);
    return;
  }
}

int FileTransactionManager::_OpenForRecovery(tbh_t* file) {
  if (file == nullptr) return SEC_ERR_NO_FILE;
  auto transaction = std::make_unique<FileTransaction>(this, file, 100);
  file->transaction = transaction.get();
  file->AddReference();
  files_.push_back(std::move(transaction));
  return 0;
}

int FileTransactionManager::_CloseForRecovery(tbh_t* file) {
  for (auto it = files_.begin(); it != files_.end(); ++it) {
    if ((*it)->File() != file) continue;
    (void)file->RemoveReferenceAndTestIfLast();
    file->transaction = nullptr;
    files_.erase(it);
    return 0;
  }
  return -1;
}

// Recovery control -------------------------------------------------------------

int FileTransactionManager::EnableRecovery(u32 initial_kib, u32 maximum_kib, const char* path,
                                           u32 transaction_threshold, u32 memory_threshold_kib,
                                           u16 include_user, u32 database_format_version) {
  if (const int retired = RetireSharedSync(); retired < 0) return retired;
  if (IsRecoveryOn() || recovery_file_ != nullptr) return ERR_NX_RECOVERY_ALREADY_ENABLED;
  if (files_.empty()) return ERR_NX_ILLEGAL_USE;
  if (level > 0) return ERR_NX_ILLEGAL_USE;
  tbh_t* first = files_.front()->File();
  u32 kinds[RCY_MAX_FILES] = {0, 0};
  u32 sizes[RCY_MAX_FILES] = {0, 0};
  u32 count = static_cast<u32>(std::min<size_t>(files_.size(), RCY_MAX_FILES));
  for (u32 i = 0; i < count; ++i) {
    kinds[i] = files_[i]->File()->kind | (i == 0 ? TRBBLK_USE_RECOVERY : 0);
    sizes[i] = files_[i]->File()->cluster_size;
  }
  // What earlier commits wrote must be on disk before the log starts.
  int rc = _FlushFiles();
  if (rc < 0) return NxSecMapErrorCodes(rc);
  recovery_file_ = std::make_unique<NxRecoveryFile>(recovery_directory_, !database_, count, kinds,
                                                    sizes, first->creation, first->modification,
                                                    database_format_version);
  recovery_file_->SetLoggingHook([this] { CheckServerStop(FTM_STOP_WHILE_LOGGING, 0); });
  const char* place = path != nullptr && *path != '\0' ? path : recovery_directory_.c_str();
  rc = recovery_file_->Create(initial_kib, maximum_kib, place, transaction_threshold,
                              memory_threshold_kib, include_user);
  if (rc == ERR_NX_RECOVERY_FILE_EXISTS && !(first->kind & TRBBLK_USE_RECOVERY)) {
    // Left by an enable or disable that was cut short: with the flag off no
    // commit relies on it, and keeping it would lock recovery out for good.
    std::string stale = recovery_directory_ + "/" + (database_ ? "data0000.rcy" : "dict0000.rcy");
    if (bksdelet(stale.c_str()) == 0 && bksSyncDirectoryOf(stale.c_str()) == 0) {
      recovery_file_ = std::make_unique<NxRecoveryFile>(recovery_directory_, !database_, count,
                                                        kinds, sizes, first->creation,
                                                        first->modification,
                                                        database_format_version);
      recovery_file_->SetLoggingHook([this] { CheckServerStop(FTM_STOP_WHILE_LOGGING, 0); });
      rc = recovery_file_->Create(initial_kib, maximum_kib, place, transaction_threshold,
                                  memory_threshold_kib, include_user);
    }
  }
  // The log and its directory entry are synced by Create; only then may the
  // header say that the log is to be read.
  if (rc >= 0) rc = TbEnableRecovery(first, 0);
  if (rc < 0) {
    if (rc != ERR_NX_RECOVERY_FILE_EXISTS) (void)recovery_file_->Delete(1);
    recovery_file_.reset();
    return NxSecMapErrorCodes(rc);
  }
  transaction_counter_ = 0;
  recovery_mode_ = (recovery_mode_ & ~0x7u) | FTM_RECOVERY_ENABLED;
  return 0;
}

int FileTransactionManager::DisableRecovery(int force) {
  // Forced, recovery goes even after a failed shared sync.
  if (const int retired = RetireSharedSync(); retired < 0 && !force) return retired;
  if (state_ == FTM_EXTERNAL_BACKUP) return ERR_NX_BACKUP_RUNNING;
  if (!IsRecoveryOnAndConsistent() && !force) return ERR_NX_RECOVERY_NOT_ENABLED;
  int result = 0;
  if (state_ == FTM_GROUP_COMMIT) {
    int rc = _CommitGroupCommitPhysical();
    if (rc < 0 && !force) return rc;
    if (rc < 0) result = rc;
  }
  // Every logged change must be in the database files before the flag that
  // makes the next open read the log is cleared.
  int rc = _FlushFiles();
  if (rc < 0 && !force) return NxSecMapErrorCodes(rc);
  if (!files_.empty()) {
    rc = TbEnableRecovery(files_.front()->File(), 1);
    if (rc < 0 && !force) return NxSecMapErrorCodes(rc);
    if (rc < 0 && result == 0) result = rc;
  }
  if (recovery_file_ != nullptr) {
    rc = recovery_file_->Delete(force);
    if (rc != 0 && result == 0) result = WRN_NX_RECOVERY_ERROR;
    recovery_file_.reset();
  }
  state_ = FTM_NORMAL;
  recovery_mode_ = 0;
  for (auto& file : files_) file->Invalidate(0);
  return result < 0 ? NxSecMapErrorCodes(result) : result;
}

int FileTransactionManager::ConfigureRecovery(u32 initial_kib, u32 maximum_kib, const char* path,
                                              u32 transaction_threshold, u32 memory_threshold_kib,
                                              u16 include_user) {
  if (const int retired = RetireSharedSync(); retired < 0) return retired;
  if (state_ == FTM_EXTERNAL_BACKUP) return ERR_NX_BACKUP_RUNNING;
  if (!IsRecoveryOnAndConsistent() || recovery_file_ == nullptr) return ERR_NX_RECOVERY_NOT_ENABLED;
  if (state_ == FTM_GROUP_COMMIT) {
    int rc = _CommitGroupCommitPhysical();
    if (rc < 0) return rc;
  }
  int rc = ConsistencyPoint(1);
  if (rc < 0) return rc;
  return NxSecMapErrorCodes(recovery_file_->Configure(initial_kib, maximum_kib, path,
                                                      transaction_threshold, memory_threshold_kib,
                                                      include_user));
}

int FileTransactionManager::RecoveryState(NxRecoveryConfiguration& configuration) const {
  if (!IsRecoveryOnAndConsistent() || recovery_file_ == nullptr) return ERR_NX_RECOVERY_NOT_ENABLED;
  return recovery_file_->GetConfiguration(configuration);
}

int FileTransactionManager::ExternalBackup(int start) {
  if (const int written = WriteQueuedCommits(true); written < 0) return written;
  if (start) {
    if (state_ == FTM_EXTERNAL_BACKUP) return ERR_NX_BACKUP_RUNNING;
    if (!IsRecoveryOnAndConsistent() || recovery_file_ == nullptr) return ERR_NX_RECOVERY_NOT_ENABLED;
    if (level > 0) return ERR_NX_ILLEGAL_USE;
    int rc = 0;
    if (state_ == FTM_GROUP_COMMIT) rc = _CommitGroupCommitPhysical();
    if (rc >= 0) rc = ConsistencyPoint(1);
    for (size_t i = 0; rc >= 0 && i < files_.size(); ++i) {
      rc = _TbBackup(files_[i]->File(), 1, MODE_READ | mode_denywr);
    }
    for (size_t i = 0; rc >= 0 && i < files_.size(); ++i) rc = files_[i]->Begin(1);
    if (rc < 0) return ERR_NX_BACKUP_ERROR;
    state_ = FTM_EXTERNAL_BACKUP;
    return 0;
  }
  if (state_ != FTM_EXTERNAL_BACKUP) return ERR_NX_NO_BACKUP_RUNNING;
  if (level > 0) return ERR_NX_ILLEGAL_USE;
  for (size_t i = 0; i < files_.size(); ++i) {
    int rc = _TbBackup(files_[i]->File(), 0, files_[i]->File()->mode);
    if (rc < 0) {
      for (size_t j = 0; j < i; ++j) (void)_TbBackup(files_[j]->File(), 1, MODE_READ | mode_denywr);
      return NxSecMapErrorCodes(rc);
    }
  }
  int rc = _CommitExternalBackupPhysical();
  if (recovery_file_ != nullptr) recovery_file_->ReleaseSavePoint();
  if (rc < 0) return NxSecMapErrorCodes(rc);
  return ConsistencyPoint(1);
}

int FileTransactionManager::IncreaseModificationStamp() {
  if (const int written = WriteQueuedCommits(true); written < 0) return written;
  if (state_ == FTM_EXTERNAL_BACKUP) return ERR_NX_INTERNAL_ERROR;
  if (files_.empty()) return ERR_NX_ILLEGAL_USE;
  tbh_t* first = files_.front()->File();
  NxDateTime stamp = Now();
  if (!Earlier(first->modification, stamp)) stamp = NextSecond(first->modification);
  int rc = 0;
  if (recovery_file_ != nullptr) {
    if (!recovery_file_->IsClean()) rc = ConsistencyPoint(0);
    if (rc >= 0) rc = recovery_file_->WriteStampRecord(stamp);
    if (rc < 0) return NxSecMapErrorCodes(rc);
  }
  // Without a log each header is written and synced before the next.
  if (recovery_file_ == nullptr) {
    for (auto& file : files_) {
      rc = TbSetModificationStamp(file->File(), stamp);
      if (rc < 0) return NxSecMapErrorCodes(rc);
    }
    return 0;
  }
  // With one, the stamp record is written and the files take the stamp in
  // memory; the record is synced by the log's next sync (a commit's), and
  // the headers are written only at the files' next sync, which comes
  // before the log is emptied (a consistency point, a close), behind a
  // sync of the record. A crash before the record is synced leaves the
  // database as it was before the open, old stamp and all, since nothing
  // synced after the open can be without the record; after it, a replay
  // reads the record first and gives the new stamp to every file that
  // kept the old one, whatever commits follow it in the log.
  for (auto& file : files_) file->File()->modification = stamp;
  stamp_headers_pending_ = true;
  return 0;
}

int FileTransactionManager::WriteRaisedStampHeaders() {
  if (!stamp_headers_pending_) return 0;
  int rc = 0;
  if (recovery_file_ != nullptr && recovery_file_->StampRecordUnsynced()) rc = recovery_file_->Flush();
  for (size_t i = 0; rc >= 0 && i < files_.size(); ++i) {
    tbh_t* file = files_[i]->File();
    rc = TbWriteModificationStamp(file, file->modification);
  }
  if (rc < 0) return rc;
  stamp_headers_pending_ = false;
  return 0;
}

int FileTransactionManager::TakeModificationStamp(const NxDateTime& stamp) {
  if (const int written = WriteQueuedCommits(true); written < 0) return written;
  if (recovery_file_ != nullptr) return ERR_NX_ILLEGAL_USE;
  for (auto& file : files_) {
    const int rc = TbSetModificationStamp(file->File(), stamp);
    if (rc < 0) return NxSecMapErrorCodes(rc);
  }
  return 0;
}

int FileTransactionManager::ConvertFileFormat(const NxDateTime& stamp) {
  if (const int written = WriteQueuedCommits(true); written < 0) return written;
  // The log is converted empty: what it holds (at least the stamp record
  // of the open) goes to the files first.
  if (recovery_file_ != nullptr && IsRecoveryOn() && !recovery_file_->IsClean()) {
    const int rc = ConsistencyPoint(0);
    if (rc < 0) return rc;
  }
  for (auto& file : files_) {
    int rc = TbConvertHeader(file->File(), stamp);
    if (rc < 0) return NxSecMapErrorCodes(rc);
  }
  if (recovery_file_ != nullptr && IsRecoveryOn()) return NxSecMapErrorCodes(recovery_file_->Convert());
  return 0;
}

u32 FileTransactionManager::CalculateNumberOfTBChunks(u32 chunk_bytes) const {
  u64 chunks = 0;
  for (const auto& file : files_) {
    u32 per_chunk = file->File()->cluster_size == 0 ? 1 : chunk_bytes / file->File()->cluster_size;
    if (per_chunk == 0) per_chunk = 1;
    chunks += 1 + file->File()->total_clusters / per_chunk;
  }
  return static_cast<u32>(chunks);
}

int FileTransactionManager::WriteToTB(u32 file_index, u32 cluster, const void* bytes, u32 length) {
  if (const int written = WriteQueuedCommits(true); written < 0) return written;
  if (file_index >= files_.size()) return SEC_ERR_SIZE_CHANGED;
  FileTransaction* file = files_[file_index].get();
  u32 size = file->File()->cluster_size;
  u32 count = size == 0 ? 0 : length / size;
  u32 end = cluster + count - 1;
  u32 current = file->Size2Grow();
  if (count > 0 && end > current) {
    u32 next = current + 1;
    int rc = file->Grow(next, end - current);
    if (rc < 0) return NxSecMapErrorCodes(rc);
  }
  return NxSecMapErrorCodes(file->Write(owner_context_, bytes, cluster, count));
}

int FileTransactionManager::ReadFromTB(u32 file_index, u32& cluster, void* bytes, u32 length) {
  if (const int written = WriteQueuedCommits(true); written < 0) return written;
  if (file_index >= files_.size()) return SEC_ERR_SIZE_CHANGED;
  tbh_t* tb = files_[file_index]->File();
  u32 total = tb->TotalUserSize();
  if (cluster == 0 || cluster > total || tb->cluster_size == 0) return 0;
  u32 count = length / tb->cluster_size;
  if (cluster + count - 1 > total) count = total - cluster + 1;
  if (count == 0) return 0;
  int rc = _TbRead(tb, cluster, count, bytes);
  if (rc < 0) return NxSecMapErrorCodes(rc);
  cluster += count;
  return static_cast<int>(count * tb->cluster_size);
}

int FileTransactionManager::ControlCompleteMarker(int flag) {
  if (const int written = WriteQueuedCommits(true); written < 0) return written;
  if (files_.empty()) return ERR_NX_ILLEGAL_USE;
  return NxSecMapErrorCodes(TbSetComplete(files_.front()->File(), flag));
}

// Fault injection ----------------------------------------------------------------

void FileTransactionManager::CheckServerStop(int point, int count) {
  if (stop_point_ < 0) {
    stop_point_ = 0;
    u16 check = 0;
    (void)NxConfigGetU16("CheckStopFlags", check, kDebug);
    if (check) {
      struct Key {
        const char* name;
        int point;
      };
      static const Key kKeys[] = {
          {"StopWhileLogging", FTM_STOP_WHILE_LOGGING},
          {"StopAfterLogging", FTM_STOP_AFTER_LOGGING},
          {"StopPhysicalGroupCommitAfterLogging", FTM_STOP_PHYSICAL_GROUP_COMMIT_AFTER_LOGGING},
          {"StopGroupCommitAfterNCommits", FTM_STOP_GROUP_COMMIT_AFTER_N_COMMITS}};
      for (const Key& key : kKeys) {
        u16 flag = 0;
        (void)NxConfigGetU16(key.name, flag, kDebug);
        if (flag) stop_point_ = key.point;  // the last true key wins
      }
      (void)NxConfigGetInt("StopGroupCommitAfterNCommitsNumber", stop_after_commits_, kDebug);
      int countdown = stop_countdown_.load();
      (void)NxConfigGetInt("StopCountDown", countdown, kDebug);
      stop_countdown_.store(countdown);
      char command[1024] = {};
      if (NxConfigGetText("KillProgram", command, sizeof command, kDebug) >= 0) {
        kill_program_ = command;
      }
    }
  }
  if (stop_point_ == 0 || point != stop_point_) return;
  if (point == FTM_STOP_GROUP_COMMIT_AFTER_N_COMMITS && count < stop_after_commits_) return;
  if (stop_countdown_.fetch_sub(1) != 1) return;
  // A test hook configured by the operator: running the command is its job.
  int status = std::system(kill_program_.c_str());
  if (status != 0) std::fprintf(stderr, "WARNING: system call: KillServer, err = %d\n", status);
}
