// The process's registry of share locks.
#include "storage/bks_lock.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <utility>

#include "inc/internal/nxbks.h"
#include "inc/internal/nxosfiles.h"

namespace sec {

bool OpensForWriting(u32 mode) {
  // An append open writes although its access code lacks the write bit.
  return (mode & MODE_WRITE) != 0 || (mode & NxACCESS_MASK) == MODE_APPEND;
}

LockNeed LockNeedOf(u32 mode) {
  bool writes = OpensForWriting(mode);
  switch (mode & NxSHARE_MASK) {
    case mode_denywr:
      // A deny-write writer holds byte 0, which every other writer needs;
      // readers share byte 1 with it.
      return writes ? LockNeed{F_WRLCK, F_UNLCK} : LockNeed{F_RDLCK, F_RDLCK};
    case mode_denyno:
      return LockNeed{F_UNLCK, F_RDLCK};
    default:
      return writes ? LockNeed{F_WRLCK, F_WRLCK} : LockNeed{F_RDLCK, F_RDLCK};
  }
}

namespace {

constexpr int kLockedBytes = 2;

struct FileKey {
  dev_t dev;
  ino_t ino;
  bool operator<(const FileKey& other) const {
    return dev != other.dev ? dev < other.dev : ino < other.ino;
  }
};

// The locks of one file. `lock_fd` is the registry's own descriptor of one
// open file description, which carries every lock of the process on the
// file and stays open while any open needs a lock.
struct FileLocks {
  int lock_fd = -1;
  bool readable = false;
  bool writable = false;
  int readers[kLockedBytes] = {0, 0};
  int writers[kLockedBytes] = {0, 0};
  short applied[kLockedBytes] = {F_UNLCK, F_UNLCK};

  short Desired(int byte) const {
    if (writers[byte] > 0) return F_WRLCK;
    return readers[byte] > 0 ? F_RDLCK : F_UNLCK;
  }
  bool Unused() const {
    for (int b = 0; b < kLockedBytes; ++b) {
      if (readers[b] != 0 || writers[b] != 0) return false;
    }
    return true;
  }
  void Count(const LockNeed& need, int delta) {
    short types[kLockedBytes] = {need.byte0, need.byte1};
    for (int b = 0; b < kLockedBytes; ++b) {
      if (types[b] == F_WRLCK) writers[b] += delta;
      if (types[b] == F_RDLCK) readers[b] += delta;
    }
  }
  // Brings the description's locks to what the counts want; on failure
  // the bytes already changed are set back and errno tells why.
  int Apply() {
    NxOsFileTable* os = bksFileTable();
    const short want0 = Desired(0);
    if (want0 == Desired(1) && (want0 != applied[0] || want0 != applied[1])) {
      // Both bytes to one type in one call: the kernel takes the range
      // whole or, on a conflict, leaves it as it was.
      if (os->SetLock(lock_fd, want0, 0, kLockedBytes) < 0) return -1;
      for (int b = 0; b < kLockedBytes; ++b) applied[b] = want0;
      return 0;
    }
    for (int b = 0; b < kLockedBytes; ++b) {
      short want = Desired(b);
      if (want == applied[b]) continue;
      if (os->SetLock(lock_fd, want, b, 1) < 0) {
        int saved = errno;
        for (int undo = 0; undo < b; ++undo) (void)os->SetLock(lock_fd, applied[undo], undo, 1);
        errno = saved;
        return -1;
      }
    }
    for (int b = 0; b < kLockedBytes; ++b) applied[b] = Desired(b);
    return 0;
  }
};

struct Holder {
  FileKey key;
  LockNeed need;
};

struct Registry {
  std::mutex mutex;
  std::map<FileKey, FileLocks> files;
  std::map<int, Holder> by_fd;
  std::map<LockToken, Holder> tokens;
  LockToken next_token = 1;

  // Drops one need; closes the file's description when nothing is left.
  void Drop(const Holder& holder) {
    auto it = files.find(holder.key);
    if (it == files.end()) return;
    FileLocks& file = it->second;
    file.Count(holder.need, -1);
    if (file.Unused()) {
      (void)bksFileTable()->Close(file.lock_fd);  // releases every lock of it
      files.erase(it);
      return;
    }
    // Giving up a lock or weakening it cannot conflict with anybody.
    (void)file.Apply();
  }
};

Registry* MakeRegistry();

Registry& TheRegistry() {
  static Registry* registry = MakeRegistry();  // lives as long as the process
  return *registry;
}

// A forked child starts without the parent's locks: the descriptions it
// inherited are the parent's, and the child's own opens must take locks
// of their own, which then count against the parent's like any other
// process's. The registry's lock is held across the fork so the child
// never inherits it taken.
void BeforeFork() { TheRegistry().mutex.lock(); }
void AfterForkInParent() { TheRegistry().mutex.unlock(); }
void AfterForkInChild() {
  Registry& registry = TheRegistry();
  for (auto& entry : registry.files) (void)::close(entry.second.lock_fd);
  registry.files.clear();
  registry.by_fd.clear();
  registry.tokens.clear();
  registry.mutex.unlock();
}

Registry* MakeRegistry() {
  auto registry = new Registry;
  (void)::pthread_atfork(BeforeFork, AfterForkInParent, AfterForkInChild);
  return registry;
}

// The description that carries a file's locks, and the kinds of lock it
// can hold: a read lock needs read access, a write lock write access.
struct LockDescription {
  int fd;
  bool readable;
  bool writable;
};

// A description of its own, opened for reading and writing, holds both
// kinds whatever the access of the opens: a write-only open may need a
// read lock, and a reader and a writer of the file may need both at once.
// It is opened by the path the open used when that still names the same
// file (the cheaper call), else through the descriptor's entry in /proc,
// which names the very file even one renamed or unlinked meanwhile. Where
// the file grants no such open, a copy of this open's descriptor carries
// what its access allows.
LockDescription OpenLockDescription(int fd, const char* path, const struct stat& opened,
                                    bool readable, bool writable) {
  NxOsFileTable* os = bksFileTable();
  if (path != nullptr) {
    int own = os->Open(path, O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
    if (own >= 0) {
      struct stat info = {};
      if (os->Fstat(own, &info) == 0 && info.st_dev == opened.st_dev && info.st_ino == opened.st_ino) {
        return LockDescription{own, true, true};
      }
      (void)os->Close(own);  // another file took the name: not this one's locks
    }
  }
  int own = os->Reopen(fd, O_RDWR | O_NONBLOCK);
  if (own >= 0) return LockDescription{own, true, true};
  return LockDescription{os->Dup(fd), readable, writable};
}

bool Needs(const FileLocks& file, short type) {
  for (int b = 0; b < kLockedBytes; ++b) {
    if (file.Desired(b) == type) return true;
  }
  return false;
}

}  // namespace

int AcquireLocks(int fd, const char* path, u32 mode) {
  LockNeed need = LockNeedOf(mode);
  NxOsFileTable* os = bksFileTable();
  struct stat info = {};
  if (os->Fstat(fd, &info) < 0) return -1;
  u32 access = mode & NxACCESS_MASK;
  bool readable = access == 0 || access == MODE_READ || access == MODE_RW;
  bool writable = access != MODE_READ;

  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> guard(registry.mutex);
  FileKey key{info.st_dev, info.st_ino};
  FileLocks& file = registry.files[key];
  file.Count(need, +1);

  if (file.lock_fd < 0) {
    LockDescription description = OpenLockDescription(fd, path, info, readable, writable);
    file.lock_fd = description.fd;
    file.readable = description.readable;
    file.writable = description.writable;
    if (file.lock_fd < 0 || file.Apply() < 0) {
      int saved = errno;
      if (file.lock_fd >= 0) (void)os->Close(file.lock_fd);
      registry.files.erase(key);
      errno = saved;
      return -1;
    }
  } else if ((Needs(file, F_WRLCK) && !file.writable && writable) ||
             (Needs(file, F_RDLCK) && !file.readable && readable)) {
    // The kept description cannot carry the stronger lock: move every lock
    // to a description of this open. Locks of two descriptions of one
    // process conflict, so the old ones go first.
    int old_fd = file.lock_fd;
    short old_applied[kLockedBytes] = {file.applied[0], file.applied[1]};
    LockDescription description = OpenLockDescription(fd, path, info, readable, writable);
    if (description.fd < 0) {
      file.Count(need, -1);
      return -1;
    }
    for (int b = 0; b < kLockedBytes; ++b) (void)os->SetLock(old_fd, F_UNLCK, b, 1);
    file.lock_fd = description.fd;
    file.applied[0] = file.applied[1] = F_UNLCK;
    if (file.Apply() < 0) {
      int saved = errno;
      (void)os->Close(description.fd);
      file.Count(need, -1);
      file.lock_fd = old_fd;
      for (int b = 0; b < kLockedBytes; ++b) {
        if (os->SetLock(old_fd, old_applied[b], b, 1) == 0) file.applied[b] = old_applied[b];
      }
      errno = saved;
      return -1;
    }
    (void)os->Close(old_fd);
    file.readable = description.readable || file.readable;
    file.writable = description.writable || file.writable;
  } else if (file.Apply() < 0) {
    file.Count(need, -1);
    return -1;
  }
  registry.by_fd[fd] = Holder{key, need};
  return 0;
}

void ReleaseLocksOf(int fd) {
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> guard(registry.mutex);
  auto it = registry.by_fd.find(fd);
  if (it == registry.by_fd.end()) return;
  Holder holder = it->second;
  registry.by_fd.erase(it);
  registry.Drop(holder);
}

LockToken RetainLocksOf(int fd) {
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> guard(registry.mutex);
  auto it = registry.by_fd.find(fd);
  if (it == registry.by_fd.end()) return 0;
  // The same need once more: the locks stay as they are.
  registry.files[it->second.key].Count(it->second.need, +1);
  LockToken token = registry.next_token++;
  registry.tokens.emplace(token, it->second);
  return token;
}

void ReleaseToken(LockToken token) {
  if (token == 0) return;
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> guard(registry.mutex);
  auto it = registry.tokens.find(token);
  if (it == registry.tokens.end()) return;
  Holder holder = it->second;
  registry.tokens.erase(it);
  registry.Drop(holder);
}

}  // namespace sec
