// The change set of one file: levels of changed runs over the file.
#include "storage/file_transaction.h"

#include <algorithm>
#include <atomic>
#include <vector>

#include "inc/internal/nxsecerr.h"
#include "inc/nxerror.h"

namespace {

// Views are numbered across the process; 0 and 1 are left to the callers
// (no view kept; a file without transaction).
std::atomic<u64> next_view{2};

}  // namespace

// One level exists from the start and stays: Close, Commit and Abort pop a level only while
// another lies beneath it, so levels_.back() and levels_[0] can be used without a check.
FileTransaction::FileTransaction(FileTransactionManager* manager, tbh_t* file, u32 flags)
    : manager_(manager), file_(file), flags_(flags), spares_(file->cluster_size),
      view_(next_view.fetch_add(1, std::memory_order_relaxed)) {
  levels_.emplace_back(file->cluster_size, &spares_);
}

// Draws a fresh number from the process-wide counter instead of adding one to its own, so a number
// kept for one file cannot match another file's view. Relaxed order is enough, since nothing but
// uniqueness is asked of the counter.
void FileTransaction::ViewChanged() { view_ = next_view.fetch_add(1, std::memory_order_relaxed); }

u64 FileTransaction::View(NxTransactionContext* context) const {
  if (error_ < 0 || manager_->SharedSyncFailed()) return 0;
  return Direct() || IsOwner(context) ? view_ : 0;
}

FileTransaction::~FileTransaction() = default;

// Queued commits end direct access even when no transaction runs, because the file alone does not
// yet hold their data; reads then have to go through ReadQueued.
bool FileTransaction::Direct() const {
  return manager_->State() == FTM_NORMAL && manager_->level == 0 && queued_.empty();
}

// While nobody owns the manager, any context passes as owner.
bool FileTransaction::IsOwner(NxTransactionContext* context) const {
  return !manager_->HasOwner() || manager_->InTransactionOf(context);
}

void FileTransaction::SetCallback(TransactionCallback* callback) { callback_.reset(callback); }

// A size of 0 means not yet looked up. It is taken from the level beneath, recursively, and cached
// on the way: with a file of 100 clusters and levels 0 and 1 both at 0, LevelSize(1) stores 100 in
// both. ForgetUnchangedSizes sets such copies back to 0 once what lies beneath has changed.
u32 FileTransaction::LevelSize(size_t index) {
  Level& level = levels_[index];
  if (level.size == 0) {
    level.size = index == 0 ? SizeBelowLevels() : LevelSize(index - 1);
  }
  return level.size;
}

u32 FileTransaction::Size2Grow() { return LevelSize(TopIndex()); }

void FileTransaction::AddPos(u32 count) { levels_.back().position += count; }
void FileTransaction::SetPos(u32 cluster) { levels_.back().position = cluster; }
u32 FileTransaction::GetPos() const { return levels_.back().position; }
void FileTransaction::SetFlushNeeded() { levels_.back().flush_needed = true; }

size_t FileTransaction::Blocks2Write() const { return levels_.back().runs.Runs(); }
u64 FileTransaction::Bytes2Write() const { return levels_.back().runs.Bytes(); }

u64 FileTransaction::MemoryInUse() const {
  u64 bytes = 0;
  // Queued commits are committed: they weigh on no transaction's size.
  for (const Level& level : levels_) bytes += level.runs.Bytes();
  return bytes;
}

// Drops all changes without writing them, queued commits included, and takes a new view number,
// since what was read through the levels may no longer hold.
void FileTransaction::Close() {
  while (levels_.size() > 1) levels_.pop_back();
  levels_[0].runs.Clear();
  levels_[0].size = 0;
  levels_[0].flush_needed = false;
  queued_.clear();
  ViewChanged();
}

// Looking at the newest queued commit is enough: QueueTopLevel gives each entry at least the size
// beneath it, so sizes do not fall towards the back. With a file of 100 clusters and queued sizes
// 120 and 120, the answer is 120.
u32 FileTransaction::SizeBelowLevels() const {
  const u32 file = file_->UserSize();
  return queued_.empty() || queued_.back().size < file ? file : queued_.back().size;
}

// `visible` counts the queued commits to look through, from the oldest. With 2, the runs of
// queued_[1] are taken first, their gaps come from queued_[0], and what is still missing comes
// from the file, so the newest data wins.
int FileTransaction::ReadQueued(size_t visible, u32 first, u32 count, u8* buffer) {
  if (visible == 0) return _TbRead(file_, first, count, buffer);
  return queued_[visible - 1].runs.Read(first, count, buffer, [&](u32 from, u32 n, u8* out) {
    return ReadQueued(visible - 1, from, n, out);
  });
}

// Gaps in a level are filled from the level beneath, and those of level 0 from the queued commits,
// which lie between the levels and the file.
int FileTransaction::ReadLevel(size_t index, u32 first, u32 count, u8* buffer) {
  const Level& level = levels_[index];
  return level.runs.Read(first, count, buffer, [&](u32 from, u32 n, u8* out) {
    if (index == 0) return ReadQueued(queued_.size(), from, n, out);
    return ReadLevel(index - 1, from, n, out);
  });
}

// Clusters count from 1, so a size is also the number of the last cluster. With size 100, clusters
// 99 to 100 pass, a start at 101 gives SEC_ERR_AT_END, and 99 to 103 gives SEC_ERR_END_OF_FILE.
int FileTransaction::PosAt(size_t index, u32 first, u32 count) {
  if (first == 0) return SEC_ERR_CLUSTER_ZERO;
  // Summed in 64 bits, so that a large `first` and `count` cannot wrap round to a small end and
  // pass the check.
  u64 end = static_cast<u64>(first) + count - 1;
  u32 size = LevelSize(index);
  if (count > 0 && end <= size) return 0;
  // The file may have grown underneath (another writer outside a
  // transaction): look again, without shrinking what this level grew.
  u32 fresh = index == 0 ? SizeBelowLevels() : LevelSize(index - 1);
  if (fresh > size) levels_[index].size = size = fresh;
  if (first == size + 1u) return SEC_ERR_AT_END;
  if (end > size) return SEC_ERR_END_OF_FILE;
  return 0;
}

int FileTransaction::Pos(u32 first, u32 count) {
  // Comes before the test of error_, so that an error this call leaves there stops the operation
  // at once.
  if (error_ == 0 && manager_->SharedSyncFailed()) manager_->ApplySharedSyncFailure();
  if (error_ < 0) return error_;
  if (Direct()) return __tbpos(file_, first, count);
  int rc = PosAt(TopIndex(), first, count);
  if (rc == 0) levels_.back().position = first;
  return rc;
}

int FileTransaction::Read(NxTransactionContext* context, void* buffer, u32 first, u32 count) {
  if (error_ == 0 && manager_->SharedSyncFailed()) manager_->ApplySharedSyncFailure();
  if (error_ < 0) return error_;
  u8* out = static_cast<u8*>(buffer);
  if (Direct()) {
    int rc = _TbRead(file_, first, count, out);
    // The position moves past the clusters after a successful read; a failed one leaves it where
    // it was.
    if (rc == 0) file_->position = first + count;
    return rc;
  }
  if (!IsOwner(context)) {
    // Others see the committed state: the file, or the lowest pushed level,
    // which holds committed changes not yet written.
    if (manager_->State() == FTM_NORMAL || levels_.size() < 2) {
      return ReadQueued(queued_.size(), first, count, out);
    }
    // Another context is checked against the size of level 1 and reads from there down, so the
    // owner's changes in higher levels stay hidden. The position is left alone, as it belongs to
    // the owner's top level.
    int rc = PosAt(1, first, count);
    if (rc < 0) return rc;
    return ReadLevel(1, first, count, out);
  }
  int rc = PosAt(TopIndex(), first, count);
  if (rc < 0) return rc;
  rc = ReadLevel(TopIndex(), first, count, out);
  if (rc == 0) levels_.back().position = first + count;
  return rc;
}

// Follows the same choice of branches as Read, so a change to the one has to be made in the other.
// A queued commit rules the file out, since a read would have to look through its runs first.
int FileTransaction::ReadsFile(NxTransactionContext* context) const {
  if (error_ < 0 || manager_->SharedSyncFailed() || !queued_.empty()) return 0;
  if (Direct()) return kReadsFileDirect;
  // As Read takes the way of another context: through no level.
  if (IsOwner(context) || (manager_->State() != FTM_NORMAL && levels_.size() >= 2)) return 0;
  return kReadsFileBelowOthers;
}

int FileTransaction::Write(NxTransactionContext* context, const void* buffer, u32 first,
                           u32 count) {
  if (error_ == 0 && manager_->SharedSyncFailed()) manager_->ApplySharedSyncFailure();
  if (error_ < 0) return error_;
  // Queued commits are older than this write. Left in the queue, they would reach the file after
  // it and overwrite it, and Direct() would stay false while they wait.
  if (int rc = WriteQueuedBeforeDirectWrite(); rc < 0) return ViewKeptUnless(rc);
  if (Direct()) {
    int rc = _TbWrite(file_, first, count, buffer);
    file_->position = rc == 0 ? first + count : 0;
    return ViewKeptUnless(rc);
  }
  if (!IsOwner(context)) return ERR_NX_TRANSACTION_DIFFERENT;
  // A write does not lengthen the level: clusters past its size are refused here, so Grow has to
  // come first.
  int rc = PosAt(TopIndex(), first, count);
  if (rc < 0) return rc;
  rc = levels_.back().runs.Write(first, count, static_cast<const u8*>(buffer));
  if (rc < 0) {
    ViewChanged();
    manager_->ReportResourceFailure(rc, FTM_CALLER_WRITING, FTM_ACTION_CACHE);
    return rc;
  }
  levels_.back().position = first + count;
  return 0;
}

// `next` must name the cluster just past the end. If it does not, it is corrected and
// SEC_ERR_SIZE_CHANGED returned, so that the caller can look again: with size 100 and `next` 99,
// it comes back as 101.
int FileTransaction::Grow(u32& next, u32 count) {
  if (error_ == 0 && manager_->SharedSyncFailed()) manager_->ApplySharedSyncFailure();
  if (error_ < 0) return error_;
  if (int rc = WriteQueuedBeforeDirectWrite(); rc < 0) return ViewKeptUnless(rc);
  if (Direct()) return _TbGrow(file_, &next, count);
  Level& top = levels_.back();
  u32 size = LevelSize(TopIndex());
  if (next != size + 1) {
    next = size + 1;
    return SEC_ERR_SIZE_CHANGED;
  }
  // Within a transaction growth is just a larger number here, with no runs for the new clusters;
  // the file itself grows in GrowFileTo when the size is committed into it.
  top.size = size + count;
  top.position = 0;
  top.flush_needed = true;
  return 0;
}

// Without `push` the nested transaction shares the current top level, so its changes cannot be
// aborted apart from those already there. A pushed level starts without runs and reads through to
// the one beneath.
int FileTransaction::Begin(int push) {
  if (error_ < 0) return error_;
  if (!push) return 0;
  Level level(file_->cluster_size, &spares_);
  const Level& top = levels_.back();
  level.size = top.size;
  level.position = top.position;
  levels_.push_back(std::move(level));
  return 0;
}

int FileTransaction::CommitLevelIntoFile(size_t index) {
  if (error_ < 0) return error_;
  if (index >= levels_.size()) return 0;
  return CommitLevel(index, true);
}

namespace {

// The size view of a level: its own, else the end of its runs.
u32 SizeOfLevel(u32 size, const tFileBlockList& runs) {
  // End() is one past the last cluster: runs that end with cluster 8 give 9, hence size 8. A level
  // with neither size nor runs gives 0, for which GrowFileTo does nothing.
  return size == 0 && runs.Runs() > 0 ? runs.End() - 1 : size;
}

// Goes through the runs twice with the same `continues` test, once to measure and once to write.
// Runs 10 to 12, 13 to 14 and 20 make two writes: five clusters at 10 from `joined`, then cluster
// 20 straight from its own buffer.
int WriteRunsIntoFile(tbh_t* file, const tFileBlockList& runs) {
  // Runs that touch go out as one write: records made one after another
  // lie side by side, and a replay applies many transactions at once.
  constexpr size_t kJoinedBytes = tFileBlockList::kJoinedBytes;
  const size_t cluster = file->cluster_size;
  // Whether a run of `length` clusters at `run_first` continues the write
  // of `count` clusters at `first` that is being gathered.
  auto continues = [&](u32 first, u32 count, u32 run_first, u32 length) {
    // A count of 0 means nothing is being gathered, so the first run begins a new write.
    return count > 0 && static_cast<u64>(first) + count == run_first &&
           static_cast<size_t>(count) * cluster + static_cast<size_t>(length) * cluster <= kJoinedBytes;
  };
  // The largest gathered write is measured first and its buffer had once:
  // grown run by run, it would be taken anew and copied at each doubling
  // (a replay's records lie side by side over a megabyte).
  size_t largest = 0;
  {
    u32 first = 0, count = 0;
    (void)runs.ForEach([&](u32 run_first, u32 length, const u8*) {
      if (continues(first, count, run_first, length)) {
        count += length;
        // Set just when a run joins another. If no runs touch, it stays 0 and no buffer is
        // reserved, as lone runs are written from where they lie.
        largest = std::max(largest, static_cast<size_t>(count) * cluster);
      } else {
        first = run_first;
        count = length;
      }
      return 0;
    });
  }
  std::vector<u8> joined;
  joined.reserve(largest);
  u32 first = 0, count = 0;
  const u8* single = nullptr;  // the one run not yet copied into `joined`
  auto write_out = [&]() {
    if (count == 0) return 0;
    const u8* bytes = single != nullptr ? single : joined.data();
    const int rc = _TbWrite(file, first, count, bytes);
    // Resetting the count makes a further call do nothing until another run is gathered.
    count = 0;
    single = nullptr;
    joined.clear();
    return rc;
  };
  int rc = runs.ForEach([&](u32 run_first, u32 length, const u8* bytes) {
    const size_t run_bytes = static_cast<size_t>(length) * cluster;
    if (!continues(first, count, run_first, length)) {
      const int written = write_out();
      if (written < 0) return written;
      first = run_first;
      count = length;
      single = bytes;
      return 0;
    }
    // The second run of a gathered write makes the copy necessary. The first run must be copied
    // before `count` grows, because `count` still gives that run's length here.
    if (single != nullptr) {
      joined.assign(single, single + static_cast<size_t>(count) * cluster);
      single = nullptr;
    }
    joined.insert(joined.end(), bytes, bytes + run_bytes);
    count += length;
    return 0;
  });
  if (rc < 0) return rc;
  // The last gathered write is still pending when the runs end, since a write goes out when a run
  // that does not continue it arrives.
  return write_out();
}

}  // namespace

// Moves a level one step down: into the file, or onto the level beneath, where its newer data
// replaces what it overlaps. Level 0 has no level beneath it and so goes into the file.
int FileTransaction::CommitLevel(size_t index, bool force_file) {
  Level& level = levels_[index];
  const bool into_file = force_file || index == 0 || Direct();
  int rc = 0;
  const u32 size = SizeOfLevel(level.size, level.runs);
  if (into_file) {
    // The file grows before the runs are written, because they may lie past its present end. If
    // growing fails, the level keeps its runs and size.
    rc = GrowFileTo(size);
    if (rc < 0) return ViewKeptUnless(rc);
    rc = WriteRunsOfLevel(level);
  } else {
    Level& below = levels_[index - 1];
    // Looked up through LevelSize rather than read from the field, whose 0 would mean unknown and
    // not empty.
    u32 below_size = LevelSize(index - 1);
    if (size > below_size) below.size = size;
    if (level.flush_needed) below.flush_needed = true;
    rc = below.runs.Absorb(level.runs);
    if (rc < 0) {
      manager_->ReportResourceFailure(rc, FTM_CALLER_COMMITING_FT,
                                            FTM_ACTION_WRITE_PREVIOUS_LEVEL);
    }
  }
  level.runs.Clear();
  level.flush_needed = false;
  if (into_file) {
    // The file now holds this level's size.
    level.size = 0;
    ForgetUnchangedSizes(index);
  }
  return ViewKeptUnless(rc);
}

// Does not shrink the file. With 100 clusters present and size 120, it asks for 20 more beginning
// at cluster 101.
int FileTransaction::GrowFileTo(u32 size) {
  u32 total = file_->TotalUserSize();
  if (size <= total) return 0;
  u32 next = total + 1;
  int rc = _TbGrow(file_, &next, size - total);
  if (rc < 0) {
    manager_->ReportResourceFailure(rc, FTM_CALLER_COMMITING_FT, FTM_ACTION_GROW);
    (void)_TbSyncBuf(file_);  // what reached the file stays consistent with itself
  }
  return rc;
}

int FileTransaction::WriteRunsOfLevel(const Level& level) {
  if (level.flush_needed) (void)_TbFlush(file_);  // hands the growth to the OS
  int rc = WriteRunsIntoFile(file_, level.runs);
  if (rc < 0) manager_->ReportResourceFailure(rc, FTM_CALLER_COMMITING_FT, FTM_ACTION_WRITE_DB);
  return rc;
}

// `below` is exclusive. A level with runs or with flush_needed set keeps its size, because that
// may include growth of its own that the levels beneath do not know of.
void FileTransaction::ForgetUnchangedSizes(size_t below) {
  // Views of the size below that hold no changes of their own are taken
  // from what lies beneath them again.
  for (size_t i = 0; i < below && i < levels_.size(); ++i) {
    if (levels_[i].runs.Runs() == 0 && !levels_[i].flush_needed) levels_[i].size = 0;
  }
}

void FileTransaction::QueueTopLevel(int pop, u64 ticket) {
  const size_t top = TopIndex();
  Level& level = levels_[top];
  const u32 size = SizeOfLevel(level.size, level.runs);
  // A commit that changed nothing and grew nothing gets no entry in the queue.
  if (level.runs.Runs() > 0 || size > SizeBelowLevels()) {
    Level queued(file_->cluster_size, &spares_);
    queued.runs = std::move(level.runs);
    queued.size = size > SizeBelowLevels() ? size : SizeBelowLevels();
    queued.flush_needed = level.flush_needed;
    queued.ticket = ticket;
    queued_.push_back(std::move(queued));
  }
  level.runs.Clear();
  level.size = 0;
  level.flush_needed = false;
  if (pop && top > 0) levels_.pop_back();
  ForgetUnchangedSizes(levels_.size());
}

int FileTransaction::HoldTopLevel(int pop) {
  // Ticket 0 marks a held commit. Merging is allowed just when it is the newest entry; behind it a
  // commit with a ticket would be newer, and joining past that one would break the order in which
  // data overwrites data.
  if (queued_.empty() || queued_.back().ticket != 0) {
    QueueTopLevel(pop, 0);
    return 0;
  }
  const size_t top = TopIndex();
  Level& level = levels_[top];
  Level& held = queued_.back();
  const u32 size = SizeOfLevel(level.size, level.runs);
  if (size > held.size) held.size = size;
  if (level.flush_needed) held.flush_needed = true;
  // Held commits join runs that touch: the records of one commit after
  // another make one run, which reaches the file in one write.
  const int rc = held.runs.Absorb(level.runs, true);
  level.size = 0;
  level.flush_needed = false;
  if (pop && top > 0) levels_.pop_back();
  ForgetUnchangedSizes(levels_.size());
  return ViewKeptUnless(rc);
}

// Merges the synced commits at the front of the queue into one held entry, oldest first, so that
// newer data wins. With tickets 3, 4 and 7 and `synced` 4, the first becomes 0 and takes in the
// second, while 7 stays queued.
int FileTransaction::HoldSyncedCommits(u64 synced) {
  if (queued_.empty() || queued_.front().ticket > synced) return 0;
  queued_.front().ticket = 0;
  int rc = 0;
  while (rc >= 0 && queued_.size() > 1 && queued_[1].ticket <= synced) {
    Level newer = std::move(queued_[1]);
    queued_.erase(queued_.begin() + 1);  // may move the held level
    Level& held = queued_.front();
    if (newer.size > held.size) held.size = newer.size;
    if (newer.flush_needed) held.flush_needed = true;
    rc = held.runs.Absorb(newer.runs, true);
  }
  return ViewKeptUnless(rc);
}

u64 FileTransaction::QueuedBytes() const {
  u64 bytes = 0;
  for (const Level& level : queued_) bytes += level.runs.Bytes();
  return bytes;
}

// Writes from the oldest on, so that where commits overlap the newest data ends up in the file.
// Held commits, with ticket 0, qualify for any `synced`. An entry leaves the queue after its write
// succeeded; a failed one stays at the front.
int FileTransaction::WriteQueuedCommits(u64 synced) {
  if (error_ < 0) return error_;
  while (!queued_.empty() && queued_.front().ticket <= synced) {
    Level& oldest = queued_.front();
    int rc = GrowFileTo(oldest.size);
    if (rc >= 0) rc = WriteRunsOfLevel(oldest);
    if (rc < 0) return ViewKeptUnless(rc);
    queued_.pop_front();
  }
  if (queued_.empty()) ForgetUnchangedSizes(levels_.size());
  return 0;
}

int FileTransaction::WriteQueuedBeforeDirectWrite() {
  // These are the conditions of Direct() without the empty queue: direct access would be possible
  // but for the commits still waiting.
  if (queued_.empty() || manager_->State() != FTM_NORMAL || manager_->level != 0) return 0;
  return manager_->WriteQueuedCommits(true);
}

// With `pop` the level goes even when the commit failed, so the nesting depth stays in step with
// the caller's; level 0 is kept.
int FileTransaction::Commit(int pop) {
  if (error_ < 0) return error_;
  size_t top = TopIndex();
  int rc = CommitLevel(top, false);
  if (pop && top > 0) levels_.pop_back();
  return rc;
}

// Changes of the level live in its runs and size, so dropping these undoes them without touching
// the file. The cleanup runs before error_ is looked at, so a failed transaction can still be
// unwound.
int FileTransaction::Abort(int pop) {
  ViewChanged();
  size_t top = TopIndex();
  levels_[top].runs.Clear();
  levels_[top].size = 0;
  levels_[top].flush_needed = false;
  if (pop && top > 0) levels_.pop_back();
  return error_ < 0 ? error_ : 0;
}
