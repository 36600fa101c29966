// The fault-injecting file table of the storage tests.
#include "storage/test/fault_file_table.h"

#include "storage/test/storage_test_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

// Passes file calls on to the operating system and keeps, for each tracked file, the image a power
// loss would leave and the writes made since. Directories are tracked apart: an added or removed
// entry can be undone until its directory is synced. A simulated power loss puts both back on the
// real disk, so the code under test can simply reopen its files. Armed countdowns make a chosen
// write, read or sync fail, or end the process. One non-recursive mutex guards this state; the
// overridden file calls take it, and helpers such as StateOf and NextWrite expect it to be held.
NxFaultFileTable::NxFaultFileTable() = default;
NxFaultFileTable::~NxFaultFileTable() = default;

// Makes the key under which a file is tracked. The path is not normalized: "./a" and "a" give
// different keys, so a test must ask for a file with the spelling the code under test used.
std::string NxFaultFileTable::Absolute(const char* path) {
  if (path[0] == '/') return path;
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return path;
  return std::string(cwd) + "/" + path;
}

std::string NxFaultFileTable::Contents(const std::string& path) { return ReadWholeFile(path); }

// The first call for a path must come before the file is changed, or the changed bytes would pass
// as durable. The state is shared because the record of a removed name in changes_ goes on holding
// it after files_ has let it go.
NxFaultFileTable::FileState& NxFaultFileTable::StateOf(const std::string& path) {
  auto it = files_.find(path);
  if (it != files_.end()) return *it->second;
  // A file seen for the first time is taken as durable as it stands.
  auto state = std::make_shared<FileState>();
  state->durable = Contents(path);
  files_[path] = state;
  return *state;
}

namespace {

// Gives the key into changes_: "/a/b" yields "/a", "/x" yields "/" and "x" yields ".". A directory
// sync clears the changes only if the directory was opened under this same spelling.
std::string DirectoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Uses the system calls directly, so restoring a file is neither counted nor refused by the
// faults. The loop is needed because write may take fewer bytes than it is given.
void WriteImage(const std::string& path, const std::string& image) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  size_t done = 0;
  while (done < image.size()) {
    ssize_t n = ::write(fd, image.data() + done, image.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

// Removes a file or a whole directory tree that never became durable.
void RemoveTree(const std::string& path) {
  struct stat info = {};
  // lstat does not follow a symbolic link, so the link itself is removed and not the tree it
  // points to.
  if (::lstat(path.c_str(), &info) < 0) return;
  if (!S_ISDIR(info.st_mode)) {
    (void)::unlink(path.c_str());
    return;
  }
  std::vector<std::string> names;
  // A plain table, because a call through the fault table would lock its mutex a second time.
  NxOsFileTable plain;
  (void)plain.ListDirectory(path.c_str(), names);
  for (const std::string& name : names) {
    if (name != "." && name != "..") RemoveTree(path + "/" + name);
  }
  (void)::rmdir(path.c_str());
}

}  // namespace

// Notes that the name is not durable until its directory is synced.
void NxFaultFileTable::Added(const std::string& path) {
  changes_[DirectoryOf(path)].added.insert(NameOf(path));
}

// Notes that a name went away, together with what a power loss must bring back. A file created and
// deleted between two directory syncs leaves no trace, since the first line cancels its addition.
// An older durable file that was replaced under the same name stays in removed, so it still
// returns.
void NxFaultFileTable::Removed(const std::string& path, bool directory) {
  DirectoryChanges& changes = changes_[DirectoryOf(path)];
  const std::string name = NameOf(path);
  if (changes.added.erase(name) > 0) return;  // never durable under this name
  if (changes.removed.count(name) > 0) return;
  Entry entry;
  entry.directory = directory;
  if (!directory) {
    (void)StateOf(path);
    // The state is shared and not copied, so writes and syncs made after a rename still reach this
    // record.
    entry.file = files_[path];
  }
  changes.removed[name] = entry;
}

// Undoes every directory change that was not synced, first the additions and then the removals. A
// name can be in both sets, when a file replaced a durable one: the new file is deleted before the
// old one is written back.
void NxFaultFileTable::RestoreNamespace() {
  // Entries that never became durable go first, deepest directories first.
  std::vector<std::string> directories;
  for (const auto& [directory, changes] : changes_) directories.push_back(directory);
  // A directory's path is longer than its parent's, so sorting by length puts children before
  // their parents.
  std::sort(directories.begin(), directories.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const std::string& directory : directories) {
    for (const std::string& name : changes_[directory].added) {
      const std::string path = directory + "/" + name;
      RemoveTree(path);
      for (auto it = files_.begin(); it != files_.end();) {
        // Drops the states of the removed path and of everything below it; the added slash keeps
        // "/a/bc" when "/a/b" goes.
        it = it->first == path || it->first.rfind(path + "/", 0) == 0 ? files_.erase(it) : ++it;
      }
    }
  }
  // Durable entries that were taken away come back, parents first.
  std::reverse(directories.begin(), directories.end());
  // A directory must exist again before the files in it can be written.
  for (const std::string& directory : directories) {
    for (const auto& [name, entry] : changes_[directory].removed) {
      const std::string path = directory + "/" + name;
      if (entry.directory) {
        (void)::mkdir(path.c_str(), 0755);
        continue;
      }
      RemoveTree(path);
      // The file returns as its last durable image, so writes that were not synced are forgotten.
      entry.file->pending.clear();
      files_[path] = entry.file;
      WriteImage(path, entry.file->durable);
    }
  }
  changes_.clear();
}

// Reads one counter, chosen by a pointer to member. A path not seen yet gives 0, as does a deleted
// one, while a renamed file takes its counters along to the new name.
int NxFaultFileTable::Count(const std::string& path, int FileState::*counter) const {
  std::lock_guard<std::mutex> guard(mutex_);
  auto it = files_.find(path);
  return it == files_.end() ? 0 : (*it->second).*counter;
}

int NxFaultFileTable::Reads(const std::string& path) const {
  return Count(path, &FileState::reads);
}

int NxFaultFileTable::StatusQueries(const std::string& path) const {
  return Count(path, &FileState::status_queries);
}

int NxFaultFileTable::SizeQueries(const std::string& path) const {
  return Count(path, &FileState::size_queries);
}

int NxFaultFileTable::Writes(const std::string& path) const {
  return Count(path, &FileState::writes);
}

int NxFaultFileTable::Syncs(const std::string& path) const {
  return Count(path, &FileState::syncs);
}

int NxFaultFileTable::Writebacks(const std::string& path) const {
  return Count(path, &FileState::writebacks);
}

// Counts directory syncs that succeeded, including those whose effect is being ignored.
int NxFaultFileTable::DirectorySyncs(const std::string& directory) const {
  std::lock_guard<std::mutex> guard(mutex_);
  auto it = directory_syncs_.find(directory);
  return it == directory_syncs_.end() ? 0 : it->second;
}

// Duplicates and open directories count too, so a test can find a descriptor that was not closed.
int NxFaultFileTable::OpenDescriptors() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return static_cast<int>(fds_.size());
}

std::vector<NxFaultFileTable::Event> NxFaultFileTable::Events() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return events_;
}

void NxFaultFileTable::ClearEvents() {
  std::lock_guard<std::mutex> guard(mutex_);
  events_.clear();
}

// Arms a single failure: the nth write from now fails with this errno and later ones go through.
// Only writes to the given path count, or all writes when the path is empty.
void NxFaultFileTable::FailNthWrite(int n, int error, const std::string& path) {
  std::lock_guard<std::mutex> guard(mutex_);
  fail_write_in_ = n;
  fail_write_errno_ = error;
  fail_write_path_ = path;
}

void NxFaultFileTable::FailNthRead(int n, int error, const std::string& path) {
  std::lock_guard<std::mutex> guard(mutex_);
  fail_read_in_ = n;
  fail_read_errno_ = error;
  fail_read_path_ = path;
}

// Counts down and tells whether this read must fail. With n = 2 the first matching read leaves 1
// and passes, the second reaches 0 and fails, and from then on the first test lets all reads pass.
bool NxFaultFileTable::FailsRead(const std::string& path) {
  if (fail_read_in_ <= 0 || (!fail_read_path_.empty() && fail_read_path_ != path)) return false;
  if (--fail_read_in_ != 0) return false;
  errno = fail_read_errno_;
  return true;
}

// There is no path filter: syncs of files and of directories share one countdown.
void NxFaultFileTable::FailNthSync(int n, int error) {
  std::lock_guard<std::mutex> guard(mutex_);
  fail_sync_in_ = n;
  fail_sync_errno_ = error;
}

void NxFaultFileTable::SetDiskFull(bool full) {
  std::lock_guard<std::mutex> guard(mutex_);
  disk_full_ = full;
}

// The nth write from now keeps at most its first keep bytes, cut back to a sector boundary, and
// the process then counts as dead.
void NxFaultFileTable::TearNthWrite(int n, size_t keep) {
  std::lock_guard<std::mutex> guard(mutex_);
  tear_in_ = n;
  tear_keep_ = keep;
}

// With n = 2 two more writes get through and everything refused after a kill fails from then on;
// with 0 that holds at once.
void NxFaultFileTable::KillAfterWrites(int n) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (n <= 0) killed_ = true;
  else kill_in_ = n;
}

void NxFaultFileTable::Kill() {
  std::lock_guard<std::mutex> guard(mutex_);
  killed_ = true;
}

bool NxFaultFileTable::Killed() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return killed_;
}

// Leaves the disk as a loss of power would: names first, then the contents of each file that is
// still there. The countdowns and the kill end with it, but a full disk, failing writebacks and
// ignored directory syncs stay set, and so do the counters and events.
void NxFaultFileTable::PowerLoss() {
  std::lock_guard<std::mutex> guard(mutex_);
  RestoreNamespace();
  for (auto& [path, shared] : files_) {
    FileState& state = *shared;
    struct stat info = {};
    if (::stat(path.c_str(), &info) < 0 || S_ISDIR(info.st_mode)) continue;
    state.pending.clear();
    // There is no O_CREAT here: bringing names back is the work of RestoreNamespace alone.
    int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) continue;
    size_t done = 0;
    while (done < state.durable.size()) {
      ssize_t n = ::write(fd, state.durable.data() + done, state.durable.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::close(fd);
  }
  killed_ = false;
  kill_in_ = tear_in_ = fail_write_in_ = fail_sync_in_ = fail_read_in_ = 0;
}

// Lists the unsynced writes of all files in the order they were made. A write's place in this list
// is the index that PowerLossKeeping passes to its callback.
std::vector<NxFaultFileTable::PendingWrite> NxFaultFileTable::PendingWrites() const {
  std::lock_guard<std::mutex> guard(mutex_);
  std::vector<std::pair<long long, PendingWrite>> all;
  for (const auto& [path, state] : files_) {
    for (const Pending& p : state->pending) {
      all.push_back({p.sequence, PendingWrite{path, p.offset, p.bytes.size()}});
    }
  }
  std::sort(all.begin(), all.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<PendingWrite> out;
  for (auto& [sequence, write] : all) out.push_back(write);
  return out;
}

// A power loss in which some unsynced writes did reach the disk. For each one keep gets its index
// and returns how many of its bytes survive. It is asked file by file, so across files the indexes
// need not come in rising order.
void NxFaultFileTable::PowerLossKeeping(const std::function<size_t(size_t)>& keep) {
  std::lock_guard<std::mutex> guard(mutex_);
  // The global order of the pending writes.
  std::vector<long long> order;
  for (const auto& [path, state] : files_) {
    for (const Pending& p : state->pending) order.push_back(p.sequence);
  }
  std::sort(order.begin(), order.end());
  // Which writes survive is decided over the live files; the namespace then
  // goes back to what its directories synced.
  for (auto& [path, shared] : files_) {
    FileState& state = *shared;
    struct stat info = {};
    if (::stat(path.c_str(), &info) < 0 || S_ISDIR(info.st_mode)) continue;
    std::string image = state.durable;
    for (const Pending& p : state.pending) {
      // Sequence numbers have gaps once syncs have dropped writes, so the place in the sorted list
      // is used: of the pending numbers 5, 9 and 12, the write 9 has index 1.
      size_t index = static_cast<size_t>(
          std::lower_bound(order.begin(), order.end(), p.sequence) - order.begin());
      size_t kept = std::min(keep(index), p.bytes.size());
      // A write that survives whole is left alone; a partial one is cut back to a sector boundary
      // of the file. If sectors had 512 bytes, 700 bytes kept at offset 1024 would end at 1724,
      // which rounds down to 1536 and leaves 512.
      if (kept < p.bytes.size()) {
        long long cut = ((p.offset + static_cast<long long>(kept)) / static_cast<long long>(kSector)) *
                            static_cast<long long>(kSector) - p.offset;
        kept = cut < 0 ? 0 : static_cast<size_t>(cut);
      }
      if (kept == 0) continue;
      size_t at = static_cast<size_t>(p.offset);
      // When an earlier write that extended the file is lost and a later one survives, the gap
      // between them reads as zeros.
      if (image.size() < at + kept) image.resize(at + kept, '\0');
      std::memcpy(&image[at], p.bytes.data(), kept);
    }
    // What survived is the new durable image. It must be stored before RestoreNamespace runs,
    // which writes renamed files back from it.
    state.durable = image;
    state.pending.clear();
    int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) continue;
    size_t done = 0;
    while (done < image.size()) {
      ssize_t n = ::write(fd, image.data() + done, image.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::close(fd);
  }
  RestoreNamespace();
  killed_ = false;
  kill_in_ = tear_in_ = fail_write_in_ = fail_sync_in_ = fail_read_in_ = 0;
}

void NxFaultFileTable::IgnoreDirectorySyncs(bool ignore) {
  std::lock_guard<std::mutex> guard(mutex_);
  ignore_directory_syncs_ = ignore;
}

// Starts over after a kill without losing power: the files keep all that was written, and unsynced
// writes stay pending.
void NxFaultFileTable::Revive() {
  std::lock_guard<std::mutex> guard(mutex_);
  killed_ = false;
  kill_in_ = tear_in_ = fail_write_in_ = fail_sync_in_ = fail_read_in_ = 0;
}

// Tracks the descriptor by its absolute path, so that later calls, which have only the number,
// find the file. A directory gets no FileState here but is marked, which lets DoSync tell the two
// kinds of sync apart.
int NxFaultFileTable::Open(const char* path, int flags, mode_t permissions) {
  std::string absolute = Absolute(path);
  std::lock_guard<std::mutex> guard(mutex_);
  struct stat before = {};
  bool existed = ::stat(absolute.c_str(), &before) == 0;
  bool directory = existed && S_ISDIR(before.st_mode);
  if (!directory) {
    // After a kill, opening an existing file without truncation still works; only what would
    // change the disk is refused.
    if (killed_ && (flags & (O_CREAT | O_TRUNC))) {
      errno = EIO;
      return -1;
    }
    (void)StateOf(absolute);  // the image before any truncation
  }
  int fd = NxOsFileTable::Open(path, flags, permissions);
  if (fd < 0) return fd;
  // Whether the file existed had to be asked before the open, which may just have created it.
  if (!existed && (flags & O_CREAT)) Added(absolute);
  fds_[fd] = Descriptor{absolute, directory};
  events_.push_back(Event{Op::kOpen, absolute, 0, 0});
  return fd;
}

int NxFaultFileTable::Close(int fd) {
  std::lock_guard<std::mutex> guard(mutex_);
  auto it = fds_.find(fd);
  if (it != fds_.end()) {
    events_.push_back(Event{Op::kClose, it->second.path, 0, 0});
    // Erased before the number is given back to the system, which may hand it out again for
    // another file.
    fds_.erase(it);
  }
  return NxOsFileTable::Close(fd);
}

int NxFaultFileTable::Dup(int fd) {
  std::lock_guard<std::mutex> guard(mutex_);
  int copy = NxOsFileTable::Dup(fd);
  auto it = fds_.find(fd);
  // The copy is tracked as the same file, so writes and syncs through either descriptor reach one
  // state.
  if (copy >= 0 && it != fds_.end()) fds_[copy] = it->second;
  return copy;
}

int NxFaultFileTable::Reopen(int fd, int flags) {
  std::lock_guard<std::mutex> guard(mutex_);
  int copy = NxOsFileTable::Reopen(fd, flags);
  auto it = fds_.find(fd);
  if (copy >= 0 && it != fds_.end()) fds_[copy] = it->second;
  return copy;
}

ssize_t NxFaultFileTable::Read(int fd, void* buffer, size_t length) {
  std::lock_guard<std::mutex> guard(mutex_);
  auto it = fds_.find(fd);
  if (it != fds_.end()) {
    ++StateOf(it->second.path).reads;
    // A plain read starts at the descriptor's own position, which is asked before the read moves
    // it.
    off_t at = ::lseek(fd, 0, SEEK_CUR);
    events_.push_back(Event{Op::kRead, it->second.path, at, static_cast<long long>(length)});
    // The read is already counted and listed here, so a failed one shows up as well.
    if (FailsRead(it->second.path)) return -1;
  }
  return NxOsFileTable::Read(fd, buffer, length);
}

ssize_t NxFaultFileTable::Pread(int fd, void* buffer, size_t length, off_t position) {
  std::lock_guard<std::mutex> guard(mutex_);
  auto it = fds_.find(fd);
  if (it != fds_.end()) {
    ++StateOf(it->second.path).reads;
    events_.push_back(Event{Op::kRead, it->second.path, position, static_cast<long long>(length)});
    if (FailsRead(it->second.path)) return -1;
  }
  return NxOsFileTable::Pread(fd, buffer, length, position);
}

// Decides the fate of one write. It returns -1 with errno set when the write must fail, else 0,
// with tear set and keep filled in when only a part may land. A write refused by an earlier check
// does not count towards the later countdowns.
long long NxFaultFileTable::NextWrite(const std::string& path, long long offset, size_t length,
                                      size_t& keep, bool& tear) {
  tear = false;
  if (RefusedAfterKill()) return -1;
  // The path is compared before the decrement, so writes to other files leave the countdown alone.
  if (fail_write_in_ > 0 && (fail_write_path_.empty() || fail_write_path_ == path) &&
      --fail_write_in_ == 0) {
    errno = fail_write_errno_;
    return -1;
  }
  if (disk_full_) {
    // Only growth needs space: in a file of 1024 bytes, 512 bytes at 512 still fit, while 512
    // bytes at 1024 fail.
    struct stat info = {};
    if (::stat(path.c_str(), &info) == 0 && offset + static_cast<long long>(length) > info.st_size) {
      errno = ENOSPC;
      return -1;
    }
  }
  if (tear_in_ > 0 && --tear_in_ == 0) {
    // Only whole sectors before the cut reach the disk.
    long long cut = static_cast<long long>(((offset + static_cast<long long>(tear_keep_)) /
                                            static_cast<long long>(kSector)) * kSector) - offset;
    // The boundary can lie before the write. With sectors of 512 bytes, 200 bytes kept at offset
    // 100 end at 300, which rounds down to 0 and gives -100, so nothing lands.
    if (cut < 0) cut = 0;
    if (cut > static_cast<long long>(length)) cut = static_cast<long long>(length);
    keep = static_cast<size_t>(cut);
    tear = true;
  }
  if (kill_in_ > 0 && --kill_in_ == 0) killed_ = true;  // this one still gets through
  return 0;
}

// Common path of Write and Pwrite. A tracked write is counted and listed before its fate is
// decided, so refused writes appear among the events too.
ssize_t NxFaultFileTable::DoWrite(int fd, const void* buffer, size_t length, off_t position,
                                  bool positioned) {
  std::lock_guard<std::mutex> guard(mutex_);
  auto it = fds_.find(fd);
  // A descriptor that was not opened through this table goes straight to the system and meets no
  // faults.
  if (it == fds_.end()) {
    return positioned ? NxOsFileTable::Pwrite(fd, buffer, length, position)
                      : NxOsFileTable::Write(fd, buffer, length);
  }
  const std::string& path = it->second.path;
  FileState& state = StateOf(path);
  ++state.writes;
  if (!positioned) {
    // A plain write goes to the end of the file with O_APPEND and else to the current position;
    // the pending record needs that offset.
    int flags = ::fcntl(fd, F_GETFL);
    struct stat info = {};
    position = (flags & O_APPEND) && ::fstat(fd, &info) == 0 ? info.st_size
                                                              : ::lseek(fd, 0, SEEK_CUR);
  }
  events_.push_back(Event{Op::kWrite, path, position, static_cast<long long>(length)});
  size_t keep = 0;
  bool tear = false;
  if (NextWrite(path, position, length, keep, tear) < 0) return -1;
  if (!tear) {
    ssize_t done = positioned ? NxOsFileTable::Pwrite(fd, buffer, length, position)
                              : NxOsFileTable::Write(fd, buffer, length);
    if (done > 0) {
      // Only the bytes the system took are recorded, which may be fewer than asked for. The
      // sequence is shared by all files, so their writes can be put in one order.
      state.pending.push_back(Pending{++sequence_, static_cast<long long>(position),
                                      std::string(static_cast<const char*>(buffer),
                                                  static_cast<size_t>(done))});
    }
    return done;
  }
  // The torn part reaches the file and survives a power loss; the process
  // is gone.
  if (keep > 0) {
    (void)NxOsFileTable::Pwrite(fd, buffer, keep, position);
    // The torn part is laid over the durable image alone, so earlier unsynced writes to the file
    // stay pending and can still be lost.
    if (state.durable.size() < static_cast<size_t>(position) + keep) {
      state.durable.resize(static_cast<size_t>(position) + keep, '\0');
    }
    std::memcpy(&state.durable[static_cast<size_t>(position)], buffer, keep);
  }
  killed_ = true;
  errno = EIO;
  return -1;
}

ssize_t NxFaultFileTable::Write(int fd, const void* buffer, size_t length) {
  return DoWrite(fd, buffer, length, 0, false);
}

ssize_t NxFaultFileTable::Pwrite(int fd, const void* buffer, size_t length, off_t position) {
  return DoWrite(fd, buffer, length, position, true);
}

// A sync refused by a kill or the countdown, or failed by the system, changes neither the durable
// image nor the pending writes.
int NxFaultFileTable::DoSync(int fd, bool data_only) {
  std::lock_guard<std::mutex> guard(mutex_);
  auto it = fds_.find(fd);
  if (RefusedAfterKill()) return -1;
  if (fail_sync_in_ > 0 && --fail_sync_in_ == 0) {
    errno = fail_sync_errno_;
    return -1;
  }
  int rc = data_only ? NxOsFileTable::Fdatasync(fd) : NxOsFileTable::Fsync(fd);
  if (rc < 0 || it == fds_.end()) return rc;
  const std::string& path = it->second.path;
  if (it->second.directory) {
    ++directory_syncs_[path];
    // This covers the names directly in this directory, not the contents of its files, which need
    // syncs of their own. When ignored, the sync still reports success and is counted.
    if (!ignore_directory_syncs_) changes_.erase(path);  // its entries are durable now
    events_.push_back(Event{Op::kDirectorySync, path, 0, 0});
  } else {
    FileState& state = StateOf(path);
    ++state.syncs;
    // The file is read back whole, so a sync through one descriptor also covers writes made
    // through others and any change of length.
    state.durable = Contents(path);
    state.pending.clear();
    events_.push_back(Event{Op::kSync, path, 0, static_cast<long long>(state.durable.size())});
  }
  return rc;
}

int NxFaultFileTable::Fsync(int fd) { return DoSync(fd, false); }

void NxFaultFileTable::FailWritebacks(bool fail) {
  std::lock_guard<std::mutex> guard(mutex_);
  // A lasting switch, not a countdown: starting a writeback fails until it is turned off.
  fail_writebacks_ = fail;
}

int NxFaultFileTable::StartWriteback(int fd) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (RefusedAfterKill()) return -1;
  if (fail_writebacks_) {
    errno = EIO;
    return -1;
  }
  const int rc = NxOsFileTable::StartWriteback(fd);
  auto it = fds_.find(fd);
  if (rc < 0 || it == fds_.end() || it->second.directory) return rc;
  // The written bytes stay pending: only a sync makes them survive a
  // power loss.
  ++StateOf(it->second.path).writebacks;
  events_.push_back(Event{Op::kStartWriteback, it->second.path, 0, 0});
  return rc;
}

int NxFaultFileTable::Fdatasync(int fd) { return DoSync(fd, true); }

int NxFaultFileTable::Fstat(int fd, struct stat* info) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = fds_.find(fd);
    if (it != fds_.end()) {
      auto file = files_.find(it->second.path);
      // Only files already tracked are counted; find, unlike StateOf, makes no state for a
      // directory.
      if (file != files_.end()) ++file->second->status_queries;
    }
  }
  return NxOsFileTable::Fstat(fd, info);
}

int NxFaultFileTable::FileSize(int fd, off_t* size) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = fds_.find(fd);
    if (it != fds_.end()) {
      auto file = files_.find(it->second.path);
      if (file != files_.end()) ++file->second->size_queries;
    }
  }
  return NxOsFileTable::FileSize(fd, size);
}

// A new length is no pending write: until a sync, a power loss goes back to the durable image and
// its length.
int NxFaultFileTable::Ftruncate(int fd, off_t length) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (RefusedAfterKill()) return -1;
  auto it = fds_.find(fd);
  if (it != fds_.end()) {
    if (disk_full_) {
      struct stat info = {};
      // With a full disk a file can still be cut shorter or keep its size, but not grow.
      if (::fstat(fd, &info) == 0 && length > info.st_size) {
        errno = ENOSPC;
        return -1;
      }
    }
    events_.push_back(Event{Op::kTruncate, it->second.path, length, 0});
  }
  return NxOsFileTable::Ftruncate(fd, length);
}

// A rename counts as a removed source and an added target, each undone until its own directory is
// synced. After a power loss without those syncs the old name is back and the new one gone.
int NxFaultFileTable::Rename(const char* from, const char* to) {
  std::string source = Absolute(from);
  std::string target = Absolute(to);
  std::lock_guard<std::mutex> guard(mutex_);
  if (RefusedAfterKill()) return -1;
  (void)StateOf(source);
  struct stat info = {};
  // Asked before the rename, after which the target's name belongs to the moved file.
  const bool replaces = ::lstat(target.c_str(), &info) == 0;
  const bool replaces_directory = replaces && S_ISDIR(info.st_mode);
  const bool moves_directory = ::lstat(source.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
  int rc = NxOsFileTable::Rename(from, to);
  if (rc == 0) {
    // The target's removal is noted before its addition. The other way round, Removed would cancel
    // the addition and the replaced file could not come back.
    if (replaces) Removed(target, replaces_directory);
    Removed(source, moves_directory);
    Added(target);
    // Moved only after Removed(source), which takes the state from files_ under the old name.
    std::shared_ptr<FileState> moved = files_[source];
    files_.erase(source);
    files_[target] = moved;
  }
  return rc;
}

// Reads killed_ without locking, since its callers hold the mutex; calling Killed() there would
// lock it twice.
bool NxFaultFileTable::RefusedAfterKill() const {
  if (killed_) errno = EIO;
  return killed_;
}

int NxFaultFileTable::Unlink(const char* path) {
  std::string absolute = Absolute(path);
  std::lock_guard<std::mutex> guard(mutex_);
  if (RefusedAfterKill()) return -1;
  (void)StateOf(absolute);  // what a power loss brings back
  // Must come before files_ forgets the path, because the record takes its state from there.
  Removed(absolute, false);
  int rc = NxOsFileTable::Unlink(path);
  if (rc == 0) {
    files_.erase(absolute);
  } else {
    changes_[DirectoryOf(absolute)].removed.erase(NameOf(absolute));
  }
  return rc;
}

int NxFaultFileTable::Mkdir(const char* path, mode_t permissions) {
  std::string absolute = Absolute(path);
  std::lock_guard<std::mutex> guard(mutex_);
  if (RefusedAfterKill()) return -1;
  int rc = NxOsFileTable::Mkdir(path, permissions);
  // Until the parent directory is synced, a power loss takes the new directory away with all that
  // is in it.
  if (rc == 0) Added(absolute);
  return rc;
}

int NxFaultFileTable::Rmdir(const char* path) {
  std::string absolute = Absolute(path);
  std::lock_guard<std::mutex> guard(mutex_);
  if (RefusedAfterKill()) return -1;
  int rc = NxOsFileTable::Rmdir(path);
  // Noted only after success; on a power loss the directory comes back empty, and removed files in
  // it follow.
  if (rc == 0) Removed(absolute, true);
  return rc;
}

int NxFaultFileTable::Statvfs(const char* path, struct statvfs* info) {
  int rc = NxOsFileTable::Statvfs(path, info);
  std::lock_guard<std::mutex> guard(mutex_);
  // A full disk also reports no free blocks, so code that asks for space first sees the same state
  // as code that writes.
  if (rc == 0 && disk_full_) info->f_bavail = info->f_bfree = 0;
  return rc;
}
