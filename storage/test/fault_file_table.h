// A fault-injecting operating-system file table for storage tests. Install
// it with bksSetFileTable; everything the storage library does to files
// then passes through it, on top of the real files of a temporary folder.
//
// It records reads, writes, syncs and started writebacks per file and syncs
// per directory, and
// keeps for every file the image that was last synced. It can fail the
// n-th write or sync, report a full disk, tear a write at a 512-byte
// sector boundary, "kill" the process (every later write and sync fails)
// and drop every unsynced byte (power loss). Namespace changes made through
// it (create, rename, delete, mkdir, rmdir) are durable only once their
// directory is synced: a power loss undoes the others, so a created file
// vanishes, a deleted or renamed-away one comes back with its last synced
// image.
//
// Thread-safe.
#ifndef NX_STORAGE_TEST_FAULT_FILE_TABLE_H_
#define NX_STORAGE_TEST_FAULT_FILE_TABLE_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "inc/internal/nxosfiles.h"

class NxFaultFileTable : public NxOsFileTable {
 public:
  static constexpr size_t kSector = 512;

  enum class Op { kRead, kWrite, kSync, kDirectorySync, kTruncate, kOpen, kClose, kStartWriteback };
  struct Event {
    Op op;
    std::string path;
    long long offset;
    long long length;
  };

  NxFaultFileTable();
  ~NxFaultFileTable() override;

  // Counts per path (absolute, as opened).
  int Reads(const std::string& path) const;
  int Writes(const std::string& path) const;
  int Syncs(const std::string& path) const;
  // Writebacks started (StartWriteback), which make nothing durable.
  int Writebacks(const std::string& path) const;
  // Full status queries (fstat) of an open file, which read its time stamps.
  int StatusQueries(const std::string& path) const;
  // Size queries of an open file.
  int SizeQueries(const std::string& path) const;
  int DirectorySyncs(const std::string& directory) const;
  int OpenDescriptors() const;
  std::vector<Event> Events() const;
  void ClearEvents();

  // The n-th write from now (1 is the next) fails with `error` and changes
  // nothing; only writes to `path` count when one is given.
  void FailNthWrite(int n, int error, const std::string& path = "");
  // The n-th read from now (1 is the next) fails with `error`; only reads
  // of `path` count when one is given.
  void FailNthRead(int n, int error, const std::string& path = "");
  // The n-th sync from now fails with `error`.
  void FailNthSync(int n, int error);
  // Every StartWriteback fails with EIO (and starts nothing) while set.
  void FailWritebacks(bool fail);
  // Writes that would make a file longer fail with ENOSPC.
  void SetDiskFull(bool full);
  // The n-th write from now stops at the sector boundary after `keep`
  // bytes of it: those sectors reach the disk (they survive a power loss),
  // the rest never does, and the process counts as killed.
  void TearNthWrite(int n, size_t keep);
  // After `n` more writes succeed, the process counts as killed: every
  // later write, truncation and sync fails with EIO and changes nothing.
  void KillAfterWrites(int n);
  void Kill();
  bool Killed() const;
  // Every file goes back to its last synced image; then the process lives
  // again (a fresh start on the same disk).
  void PowerLoss();
  // The writes since each file's last sync, in the order they were made.
  struct PendingWrite {
    std::string path;
    long long offset;
    size_t length;
  };
  std::vector<PendingWrite> PendingWrites() const;
  // A power loss in which the unsynced writes reach the disk in any order
  // or torn: the i-th pending write keeps keep(i) of its bytes (cut down to
  // a sector boundary; SIZE_MAX keeps all), applied over the last synced
  // image in the order written; everything else is lost. Then the process
  // lives again.
  void PowerLossKeeping(const std::function<size_t(size_t)>& keep);
  // The fates of the unsynced writes that power-loss tests go through, by
  // name, as `keep` functions: all lost, all kept, every other one torn
  // after its first sector.
  using Fates = std::vector<std::pair<const char*, std::function<size_t(size_t)>>>;
  static const Fates& PowerLossFates() {
    static const Fates fates = {
        {"unsynced writes lost", [](size_t) { return size_t{0}; }},
        {"unsynced writes kept", [](size_t) { return SIZE_MAX; }},
        {"every other write torn", [](size_t i) { return i % 2 == 0 ? kSector : SIZE_MAX; }},
    };
    return fates;
  }

  // Directory syncs still reach the disk but make no entry durable: what
  // a power loss does to code that relies on them.
  void IgnoreDirectorySyncs(bool ignore);

  // Lives again without losing anything (the killed process's written
  // bytes stay with the OS).
  void Revive();

  // Operations.
  int Open(const char* path, int flags, mode_t permissions) override;
  int Close(int fd) override;
  ssize_t Read(int fd, void* buffer, size_t length) override;
  ssize_t Write(int fd, const void* buffer, size_t length) override;
  ssize_t Pread(int fd, void* buffer, size_t length, off_t position) override;
  ssize_t Pwrite(int fd, const void* buffer, size_t length, off_t position) override;
  int Fsync(int fd) override;
  int Fdatasync(int fd) override;
  int StartWriteback(int fd) override;
  int Fstat(int fd, struct stat* info) override;
  int FileSize(int fd, off_t* size) override;
  int Ftruncate(int fd, off_t length) override;
  int Dup(int fd) override;
  int Reopen(int fd, int flags) override;
  int Rename(const char* from, const char* to) override;
  int Unlink(const char* path) override;
  int Mkdir(const char* path, mode_t permissions) override;
  int Rmdir(const char* path) override;
  int Statvfs(const char* path, struct statvfs* info) override;

 private:
  struct Pending {
    long long sequence;
    long long offset;
    std::string bytes;
  };
  struct FileState {
    std::string durable;  // the image a power loss goes back to
    std::vector<Pending> pending;  // written since the last sync
    int reads = 0;
    int writes = 0;
    int syncs = 0;
    int writebacks = 0;
    int status_queries = 0;
    int size_queries = 0;
  };
  // A directory entry that a power loss may have to bring back.
  struct Entry {
    bool directory = false;
    std::shared_ptr<FileState> file;  // the file's state (its inode)
  };
  // The entries of one directory changed since its last sync.
  struct DirectoryChanges {
    std::set<std::string> added;
    std::map<std::string, Entry> removed;  // durable entries taken away
  };
  struct Descriptor {
    std::string path;
    bool directory = false;
  };

  static std::string Absolute(const char* path);
  static std::string Contents(const std::string& path);
  FileState& StateOf(const std::string& path);
  // One of a file's counters; 0 for a file never seen.
  int Count(const std::string& path, int FileState::*counter) const;
  // REQUIRES: mutex_. Records a namespace change of `path` in its
  // directory, before it is made.
  void Added(const std::string& path);
  void Removed(const std::string& path, bool directory);
  // REQUIRES: mutex_. Undoes every namespace change not yet synced.
  void RestoreNamespace();
  // REQUIRES: mutex_. Whether this read of `path` is the one to fail
  // (errno then set).
  bool FailsRead(const std::string& path);
  // REQUIRES: mutex_. Decides the fate of the next write to `path` of
  // `length` bytes at `offset`: 0 to do it, -1 (errno set) to fail it, or
  // a positive count of bytes to write before the tear.
  long long NextWrite(const std::string& path, long long offset, size_t length, size_t& keep,
                      bool& tear);
  ssize_t DoWrite(int fd, const void* buffer, size_t length, off_t position, bool positioned);
  int DoSync(int fd, bool data_only);

  mutable std::mutex mutex_;
  std::map<int, Descriptor> fds_;
  std::map<std::string, std::shared_ptr<FileState>> files_;
  std::map<std::string, DirectoryChanges> changes_;  // by directory
  std::map<std::string, int> directory_syncs_;
  std::vector<Event> events_;
  int fail_write_in_ = 0;
  int fail_write_errno_ = 0;
  std::string fail_write_path_;
  int fail_read_in_ = 0;
  int fail_read_errno_ = 0;
  std::string fail_read_path_;
  int fail_sync_in_ = 0;
  int fail_sync_errno_ = 0;
  int tear_in_ = 0;
  size_t tear_keep_ = 0;
  int kill_in_ = 0;
  long long sequence_ = 0;
  bool killed_ = false;
  // After a simulated kill every call fails with EIO, as on a dead process.
  bool RefusedAfterKill() const;
  bool disk_full_ = false;
  bool fail_writebacks_ = false;
  bool ignore_directory_syncs_ = false;
};

#endif  // NX_STORAGE_TEST_FAULT_FILE_TABLE_H_
