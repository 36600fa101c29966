// The virtual file handle table.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "inc/internal/nxvio.h"
#include "inc/internal/nxosfiles.h"
#include "inc/nxsynch.h"
#include "inc/tools/nxmemory.h"
#include "storage/bks_internal.h"
#include "storage/block_cache.h"
#include "storage/bks_lock.h"
#include "storage/sec_settings.h"
#include "storage/vio_cache.h"

namespace {

constexpr i64 kGrowStep = 16;
constexpr u32 kNoSavedPosition = 0xFFFFFFFFu;

// One handle. The handle is its index in the table.
struct VioEntry {
  char* name;       // the path it was opened with; owned
  u64 name_hash;    // of `name`: the handles of one path are found by it
  u16 state;        // VIO_STATE_* bits
  u16 shift;        // log2 of the cluster size
  NxFileHandle fd;  // -1 while swapped out
  u32 mode;         // used for every reopen
  u32 savedMode;    // in force before vioBackup switched it
  u32 savedPosition;
  sec::NxFileCache cache;
  u32 blockFile;     // the file's id in the block cache, 0 when not in it
  i64 older, newer;  // links of the open list or of the free list
  // The ring of the open handles of the same path (the entry alone: its
  // own index both ways), kept through open and close, so that a sync
  // visits only the handles of its file.
  i64 path_prev, path_next;
  u64 serial;  // of the open that made the handle: unique in the process
  // Calls using the descriptor right now: never a victim. Counted up under
  // the table lock; counted down without it (BusyCount), so that a call
  // takes the lock once.
  int busy;
  sec::LockToken token;  // keeps the share locks while swapped out
  // The file's size in bytes, kept from the handle's own writes and size
  // changes; -1 when it must be asked. Kept only by the one writer of the
  // file (a handle that writes and lets no one else write), whose calls
  // alone change the size.
  i64 size;
  bool sole_writer;
  // Changes made through the handle (writes and size changes), and how
  // many of them the last sync covered; equal when the file holds nothing
  // of this handle's that a sync would have to bring to the disk. Counted
  // without the table lock by the handle's user; read with it by a sync of
  // another handle of the same file.
  u64 changes;
  u64 synced_changes;
};

std::atomic_ref<int> BusyCount(VioEntry* entry) { return std::atomic_ref<int>(entry->busy); }

// Paths closed with changes no sync covered: a later handle of the same
// file starts with them. Guarded by the table lock.
std::set<std::string>* closed_unsynced = nullptr;

// The process's table; every field is guarded by vioCritSect.
VioEntry** table = nullptr;  // _vioDim slots, each entry allocated once
i64 _viocnt = 0;
i64 _vioDim = 0;
i64 _emptycount = 0;
i64 _vioopencnt = 0;
u32 _viomaxopencnt = 32000;
u32 _vioInitDim = 20;
i64 firstfree = -1;   // most recently opened
i64 lastopen = -1;    // opened longest ago
i64 firstempty = -1;  // freed last
i64 lastempty = -1;   // freed first
u64 last_serial = 0;  // of the latest open
// The table's section: the one the kernel installs, else the table's own,
// so that the table is guarded whether a section is installed or not.
std::atomic<NxCritSect*> vioCritSect{nullptr};

NxCritSect* OwnSection() {
  // Made once and kept for the life of the process: a handle may be
  // closed from a static destructor.
  static NxCritSect* own = NxCritSect::MakeImplementation("vioTable");
  return own;
}

NxCritSect* CurrentSection() {
  NxCritSect* installed = vioCritSect.load(std::memory_order_acquire);
  return installed != nullptr ? installed : OwnSection();
}

// Enters the current section. A section swapped while we waited for it is
// left again for its successor, so two threads never hold different
// sections at once.
class TableLock {
 public:
  TableLock() {
    for (;;) {
      section_ = CurrentSection();
      section_->Begin();
      if (section_ == CurrentSection()) return;
      section_->Exit();
    }
  }
  ~TableLock() { section_->Exit(); }
  TableLock(const TableLock&) = delete;
  TableLock& operator=(const TableLock&) = delete;

 private:
  NxCritSect* section_;
};

NxOsFileTable* Os() { return bksFileTable(); }

VioEntry* At(i64 index) { return table[index]; }

u64 NameHash(const char* name) { return std::hash<std::string_view>{}(name); }

// Whether `entry` is an open handle of the path `name`, whose hash is
// `hash`. Most handles of a database share a long folder: the hash sorts
// them out before their names are compared.
bool IsHandleOf(const VioEntry* entry, u64 hash, const char* name) {
  return (entry->state & VIO_STATE_IN_USE) && entry->name_hash == hash &&
         std::strcmp(entry->name, name) == 0;
}

VioEntry* Find(NxVioHandle handle) {
  if (table == nullptr || handle < 0 || handle >= _viocnt) return nullptr;
  VioEntry* entry = At(handle);
  return (entry->state & VIO_STATE_IN_USE) ? entry : nullptr;
}

void LinkNewestOpen(i64 index) {
  VioEntry* entry = At(index);
  entry->older = firstfree;
  entry->newer = -1;
  if (firstfree >= 0) At(firstfree)->newer = index;
  firstfree = index;
  if (lastopen < 0) lastopen = index;
}

void UnlinkOpen(i64 index) {
  VioEntry* entry = At(index);
  if (entry->newer >= 0) At(entry->newer)->older = entry->older;
  else firstfree = entry->older;
  if (entry->older >= 0) At(entry->older)->newer = entry->newer;
  else lastopen = entry->newer;
  entry->older = entry->newer = -1;
}

void PushFree(i64 index) {
  VioEntry* entry = At(index);
  entry->older = firstempty;
  entry->newer = -1;
  if (firstempty >= 0) At(firstempty)->newer = index;
  firstempty = index;
  if (lastempty < 0) lastempty = index;
}

i64 TakeFree() {
  i64 index = lastempty;
  VioEntry* entry = At(index);
  lastempty = entry->newer;
  if (lastempty >= 0) At(lastempty)->older = -1;
  else firstempty = -1;
  return index;
}

// REQUIRES: the table lock. Closes the descriptor, keeping its position.
int SwapOut(i64 index) {
  VioEntry* entry = At(index);
  if (!(entry->state & VIO_STATE_OPEN)) return -1;
  i64 position = bksXpos(entry->fd, 0, nullptr, POS_CUR);
  entry->savedPosition = position < 0 ? 0 : static_cast<u32>(position);
  // The handle's share locks stay with its token, so a close failure
  // loses nothing another process could take.
  (void)bksclose(entry->fd);
  entry->fd = NX_NO_FILE_HANDLE;
  --_vioopencnt;
  UnlinkOpen(index);
  sec::ClearCache(entry->cache);
  entry->state &= static_cast<u16>(~VIO_STATE_OPEN);
  return 0;
}

// REQUIRES: the table lock. Swaps out the entry opened longest ago that no
// call is using; -1 when there is none.
int SwapOutOldest() {
  for (i64 index = lastopen; index >= 0; index = At(index)->newer) {
    // Acquires what a call counted down did with the handle before it.
    if (BusyCount(At(index)).load(std::memory_order_acquire) == 0) return SwapOut(index);
  }
  return -1;
}

// REQUIRES: the table lock. Reopens a swapped-out entry; an open one stays
// where it is in the open list.
int SwapIn(i64 index) {
  VioEntry* entry = At(index);
  if (entry->state & VIO_STATE_OPEN) return 0;
  NxFileHandle fd = NX_NO_FILE_HANDLE;
  for (;;) {
    if (_vioopencnt >= static_cast<i64>(_viomaxopencnt)) {
      if (SwapOutOldest() < 0) return SEC_ERR_TOO_MANY_FILES;
      continue;
    }
    int error = 0;
    fd = sec::ReopenFile(entry->name, entry->mode, error);
    if (fd >= 0) break;
    if (error == SEC_ERR_TOO_MANY_FILES && SwapOutOldest() == 0) continue;
    return error;
  }
  if (entry->savedPosition != 0 && entry->savedPosition != kNoSavedPosition) {
    i32 high = 0;
    (void)bksXpos(fd, static_cast<i32>(entry->savedPosition), &high, POS_BEG);
  }
  entry->fd = fd;
  ++_vioopencnt;
  entry->state |= VIO_STATE_OPEN;
  LinkNewestOpen(index);
  return 0;
}

void ReleaseTable() {
  for (i64 i = 0; i < _viocnt; ++i) std::free(table[i]);
  std::free(table);
  table = nullptr;
  _viocnt = _vioDim = _emptycount = _vioopencnt = 0;
  firstfree = lastopen = firstempty = lastempty = -1;
}

// Share bits of one side against the access of the other.
bool ShareForbids(u32 share_mode, u32 access_mode) {
  if (sec::OpensForWriting(access_mode)) access_mode |= MODE_WRITE;
  switch (share_mode & NxSHARE_MASK) {
    case mode_denyrw:
      return (access_mode & MODE_RW) != 0;
    case mode_denywr:
      return (access_mode & MODE_WRITE) != 0;
    case mode_denyrd:
      return (access_mode & MODE_READ) != 0;
    default:
      return false;
  }
}

// REQUIRES: the table lock. Sets `of_path` to an open handle of `path`, or
// -1 when it has none.
bool SharingConflicts(const char* path, u32 mode, i64& of_path) {
  const u64 hash = NameHash(path);
  of_path = -1;
  for (i64 i = 0; i < _viocnt; ++i) {
    VioEntry* entry = At(i);
    if (!IsHandleOf(entry, hash, path)) continue;
    if (ShareForbids(entry->mode, mode) || ShareForbids(mode, entry->mode)) return true;
    of_path = i;
  }
  return false;
}

// REQUIRES: the table lock. Joins the entry `index` to the ring of the
// handle `of_path`.
void LinkToPath(i64 index, i64 of_path) {
  VioEntry* entry = At(index);
  VioEntry* next = At(of_path);
  entry->path_prev = next->path_prev;
  entry->path_next = of_path;
  At(next->path_prev)->path_next = index;
  next->path_prev = index;
}

// REQUIRES: the table lock.
void UnlinkFromPath(i64 index) {
  VioEntry* entry = At(index);
  At(entry->path_prev)->path_next = entry->path_next;
  At(entry->path_next)->path_prev = entry->path_prev;
  entry->path_prev = entry->path_next = index;
}

// REQUIRES: the table lock. A zeroed entry for a new handle, or -1.
i64 NewEntry() {
  if (table == nullptr) {
    _vioDim = _vioInitDim;
    table = static_cast<VioEntry**>(std::calloc(_vioDim > 0 ? _vioDim : 1, sizeof(VioEntry*)));
    if (table == nullptr) {
      _vioDim = 0;
      return -1;
    }
  }
  i64 index = -1;
  if (lastempty >= 0) {
    index = TakeFree();
    --_emptycount;
  } else {
    if (_viocnt == _vioDim) {
      auto grown = static_cast<VioEntry**>(
          std::realloc(table, static_cast<size_t>(_vioDim + kGrowStep) * sizeof(VioEntry*)));
      if (grown == nullptr) return -1;
      table = grown;
      _vioDim += kGrowStep;
    }
    table[_viocnt] = static_cast<VioEntry*>(std::calloc(1, sizeof(VioEntry)));
    if (table[_viocnt] == nullptr) return -1;
    index = _viocnt++;
  }
  std::memset(At(index), 0, sizeof(VioEntry));
  At(index)->older = At(index)->newer = -1;
  At(index)->path_prev = At(index)->path_next = index;
  sec::ClearCache(At(index)->cache);
  return index;
}

// The mode used for every reopen: without share bits and create bit; an
// empty remainder reads and writes.
u32 StoredMode(u32 mode) {
  u32 stored = mode & ~NxSHARE_MASK & ~MODE_CREATE;
  if (stored == 0) stored = MODE_RW;
  return stored | (mode & NxSHARE_MASK);
}

// One call's use of a handle: finds it, swaps it in and keeps it from
// being swapped out by other threads until the call is done.
class Use {
 public:
  explicit Use(NxVioHandle handle, bool swap_in = true) {
    TableLock lock;
    entry_ = Find(handle);
    if (entry_ == nullptr) return;
    if (swap_in) {
      result_ = SwapIn(handle);
      if (result_ < 0) {
        entry_ = nullptr;
        return;
      }
    }
    BusyCount(entry_).fetch_add(1, std::memory_order_relaxed);
  }
  // An entry is allocated once and never freed while the process runs, and
  // a victim is chosen only under the table lock at a count of 0: counting
  // down without the lock releases the handle's use to that choice.
  ~Use() {
    if (entry_ != nullptr) BusyCount(entry_).fetch_sub(1, std::memory_order_release);
  }
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;

  VioEntry* entry() const { return entry_; }
  // -1 for an invalid handle, else the swap-in's error.
  int result() const { return result_; }

 private:
  VioEntry* entry_ = nullptr;
  int result_ = -1;
};

u64 Join(u32 low, u32 high) { return (static_cast<u64>(high) << 32) | low; }

// Whether the block cache serves the entry's reads: only while its share
// mode keeps every other opener from writing, since their writes are not
// seen here.
bool BlockCacheServes(const VioEntry* entry) {
  if (entry->blockFile == 0 || sec::DisableFileSharingProtection()) return false;
  const u32 share = entry->mode & NxSHARE_MASK;
  return share == mode_denyrw || share == mode_denywr;
}

// Reads through the handle's cache: the block cache where it serves, else
// the sequential cache (which reads directly when the handle has none).
int ReadThrough(VioEntry* entry, u64 position, u8* out, u64 length, u64& got) {
  if (BlockCacheServes(entry)) {
    return sec::BlockCacheRead(entry->blockFile, entry->fd, position, out, length, got);
  }
  return sec::CachedRead(entry->cache, entry->fd, position, out, length, got);
}

// Forgets what the caches hold of the entry's file from `position` on.
void ForgetFrom(VioEntry* entry, u64 position) {
  sec::ClearCache(entry->cache);
  sec::BlockCacheForgetFrom(entry->blockFile, position);
}

// True for a handle that writes the file and denies writing to every other
// opener: the file's size changes only through it.
bool IsSoleWriter(u32 mode) {
  const u32 share = mode & NxSHARE_MASK;
  return sec::OpensForWriting(mode) && (share == mode_denywr || share == mode_denyrw);
}

// The file's size in bytes, or -1 when it cannot be had.
i64 SizeOf(VioEntry* entry) {
  if (entry->size >= 0) return entry->size;
  i32 high = 0;
  i64 low = bksXlen(entry->fd, &high);
  if (low < 0) return -1;
  const i64 size = static_cast<i64>(Join(static_cast<u32>(low), static_cast<u32>(high)));
  if (entry->sole_writer) entry->size = size;
  return size;
}

// A change through the handle that a sync must cover.
void NoteChange(VioEntry* entry) { __atomic_fetch_add(&entry->changes, 1, __ATOMIC_RELAXED); }

// What a write of `written` bytes at `position` did to a kept size.
void NoteWritten(VioEntry* entry, u64 position, u64 written) {
  if (entry->size < 0 || written == 0) return;
  const i64 end = static_cast<i64>(position + written);
  if (end > entry->size) entry->size = end;
}

int WriteThrough(VioEntry* entry, u64 position, const void* buffer, u64 length, u64& written) {
  written = 0;
  NoteChange(entry);
  auto bytes = static_cast<const u8*>(buffer);
  while (written < length) {
    u64 at = position + written;
    u32 low = static_cast<u32>(at);
    i32 high = static_cast<i32>(at >> 32);
    u64 rest = length - written;
    u32 part = rest > 0x40000000u ? 0x40000000u : static_cast<u32>(rest);
    int n = bksXwrite(entry->fd, low, &high, bytes + written, part);
    if (n <= 0) {
      // What part of the write reached the file is unknown.
      int rc = n < 0 ? BsErr(nullptr) : SEC_ERR_DISK_FULL;
      ForgetFrom(entry, position);
      entry->size = -1;  // what a failed write left is the file's to say
      return rc;
    }
    written += static_cast<u64>(n);
    NoteWritten(entry, position + written - static_cast<u64>(n), static_cast<u64>(n));
  }
  // Only bytes the file really holds go into the caches.
  sec::CacheNoteWrite(entry->cache, position, bytes, length);
  sec::BlockCacheNoteWrite(entry->blockFile, position, bytes, length);
  return 0;
}

int FlushLocked(NxVioHandle handle) {
  SwapOut(handle);
  return SwapIn(handle);
}

}  // namespace

NxVioHandle vioOpen(const char* path, u32 mode) {
  if (path == nullptr) return SEC_ERR_INVALID_ARGUMENT;
  // The sharing check, the open and the registration are one step, so two
  // concurrent opens of one path cannot both pass the check.
  TableLock lock;
  i64 of_path = -1;
  if (SharingConflicts(path, mode, of_path)) return SEC_ERR_SHARING_VIOLATION;
  if (_vioopencnt >= static_cast<i64>(_viomaxopencnt)) (void)SwapOutOldest();
  int error = 0;
  NxFileHandle fd = bksopen(path, mode, error);
  if (fd < 0 && error == SEC_ERR_TOO_MANY_FILES && SwapOutOldest() == 0) {
    fd = bksopen(path, mode, error);
  }
  if (fd < 0) return error;

  size_t length = std::strlen(path) + 1;
  auto name = static_cast<char*>(std::malloc(length));
  i64 index = name != nullptr ? NewEntry() : -1;
  sec::NxFileCache cache{};
  sec::ClearCache(cache);
  int cache_rc = index >= 0 && (mode & MODE_SEQUENTIAL_SCAN) ? sec::SetUpCache(cache) : 0;
  if (name == nullptr || index < 0 || cache_rc < 0) {
    (void)NxCallMemoryHandler(length);
    std::free(name);
    if (index >= 0) {
      PushFree(index);
      ++_emptycount;
    }
    (void)bksclose(fd);
    if (table != nullptr && _emptycount == _viocnt) ReleaseTable();
    return SEC_ERR_NO_MEMORY;
  }
  std::memcpy(name, path, length);
  VioEntry* entry = At(index);
  entry->name = name;
  entry->name_hash = NameHash(name);
  entry->fd = fd;
  entry->mode = StoredMode(mode);
  entry->state = VIO_STATE_IN_USE | VIO_STATE_OPEN;
  entry->shift = 0;
  entry->cache = cache;
  entry->size = -1;
  entry->sole_writer = IsSoleWriter(mode);
  // A new file, or one closed in this process with changes no sync
  // covered, starts with a change to sync. Another file is taken as the
  // disk holds it: whoever wrote it synced it before its recovery log was
  // emptied (a log with records is replayed, and the replay writes).
  entry->changes = (mode & MODE_CREATE) != 0 ? 1 : 0;
  if (closed_unsynced != nullptr && closed_unsynced->erase(name) > 0) entry->changes = 1;
  entry->synced_changes = 0;
  entry->token = sec::RetainLocksOf(static_cast<int>(fd));
  entry->serial = ++last_serial;
  if (of_path >= 0) LinkToPath(index, of_path);
  LinkNewestOpen(index);
  ++_vioopencnt;
  return index;
}

int vioClose(NxVioHandle handle) {
  TableLock lock;
  VioEntry* entry = Find(handle);
  if (entry == nullptr) return -1;
  SwapOut(handle);
  sec::BlockCacheClose(entry->blockFile);
  entry->blockFile = 0;
  sec::ReleaseToken(entry->token);
  // Changes no sync covered stay the file's: another open handle of it
  // takes them, else the path keeps them for the next one.
  if (entry->changes != entry->synced_changes) {
    if (entry->path_next != handle) {
      NoteChange(At(entry->path_next));
    } else {
      if (closed_unsynced == nullptr) closed_unsynced = new std::set<std::string>();
      closed_unsynced->insert(entry->name);
    }
  }
  UnlinkFromPath(handle);
  std::free(entry->name);
  sec::FreeCache(entry->cache);
  entry->name = nullptr;
  entry->state = 0;
  entry->token = 0;
  PushFree(handle);
  ++_emptycount;
  if (_emptycount == _viocnt) ReleaseTable();
  return 0;
}

int vioRead(NxVioHandle handle, void* buffer, u32 length) {
  if (sec::NeedFlush()) (void)vioFlush(handle);
  Use use(handle);
  if (use.entry() == nullptr) return use.result();
  ssize_t n = Os()->Read(static_cast<int>(use.entry()->fd), buffer, length);
  return n < 0 ? -1 : static_cast<int>(n);
}

int vioWrite(NxVioHandle handle, const void* buffer, u32 length) {
  Use use(handle);
  if (use.entry() == nullptr) return use.result();
  // The caches do not follow the descriptor's position: forget them.
  use.entry()->size = -1;
  NoteChange(use.entry());
  ssize_t n = Os()->Write(static_cast<int>(use.entry()->fd), buffer, length);
  ForgetFrom(use.entry(), 0);
  return n < 0 ? -1 : static_cast<int>(n);
}

i64 vioTell(NxVioHandle handle) {
  Use use(handle, false);
  VioEntry* entry = use.entry();
  if (entry == nullptr) return -1;
  TableLock lock;
  if (!(entry->state & VIO_STATE_OPEN)) return entry->savedPosition;
  return bksXpos(entry->fd, 0, nullptr, POS_CUR);
}

int vioXRead(NxVioHandle handle, u32& low, u32& high, void* buffer, u32 length) {
  Use use(handle);
  if (use.entry() == nullptr) return use.result();
  u64 position = Join(low, high);
  u64 got = 0;
  int rc = ReadThrough(use.entry(), position, static_cast<u8*>(buffer), length, got);
  if (rc < 0) return rc;
  position += length;
  low = static_cast<u32>(position);
  high = static_cast<u32>(position >> 32);
  return 0;
}

int vioXWrite(NxVioHandle handle, u32& low, u32& high, const void* buffer, u32 length) {
  Use use(handle);
  if (use.entry() == nullptr) return use.result();
  u64 position = Join(low, high);
  u64 written = 0;
  int rc = WriteThrough(use.entry(), position, buffer, length, written);
  if (rc < 0) return rc;
  position += length;
  low = static_cast<u32>(position);
  high = static_cast<u32>(position >> 32);
  return 0;
}

i64 vioXLseek(NxVioHandle handle, i32 low, i32* high, int origin) {
  Use use(handle);
  if (use.entry() == nullptr) return use.result();
  return bksXpos(use.entry()->fd, low, high, origin);
}

i64 vioXFilesize(NxVioHandle handle, i32* high) {
  Use use(handle);
  if (use.entry() == nullptr) return use.result();
  const i64 size = SizeOf(use.entry());
  if (size < 0) return -1;
  if (high != nullptr) *high = static_cast<i32>(static_cast<u64>(size) >> 32);
  return static_cast<u32>(size);
}

namespace {

int ChangeSize(NxVioHandle handle, u32 low, const i32* high, bool written) {
  Use use(handle);
  VioEntry* entry = use.entry();
  if (entry == nullptr) return use.result();
  entry->size = -1;
  NoteChange(entry);
  int initialise = written                                 ? BKS_GROW_WRITTEN
                   : (entry->state & VIO_STATE_NO_INIT) != 0 ? BKS_GROW_EXTEND
                                                           : BKS_GROW_WRITTEN_IF_SET;
  const int rc = bksXchsize(entry->fd, low, high, initialise);
  ForgetFrom(entry, Join(low, high != nullptr ? static_cast<u32>(*high) : 0));
  // A grown file has the asked size; otherwise it is asked again.
  if (rc == 0 && entry->sole_writer) {
    entry->size = static_cast<i64>(Join(low, high != nullptr ? static_cast<u32>(*high) : 0u));
  }
  return rc;
}

}  // namespace

int vioXChsize(NxVioHandle handle, u32 low, const i32* high) {
  return ChangeSize(handle, low, high, false);
}

int vioXChsizeWritten(NxVioHandle handle, u32 low, const i32* high) {
  return ChangeSize(handle, low, high, true);
}

int vioSetClusterSize(NxVioHandle handle, u32 size) {
  Use use(handle, false);
  VioEntry* entry = use.entry();
  if (entry == nullptr) return 0;
  if (size == 0) return entry->shift;
  entry->shift = static_cast<u16>(__builtin_ctz(size));
  return 1 << entry->shift;
}

u32 vioCPos(NxVioHandle handle, u32 cluster) {
  Use use(handle);
  VioEntry* entry = use.entry();
  if (entry == nullptr) return 0;
  u64 offset = static_cast<u64>(cluster) << entry->shift;
  i32 high = static_cast<i32>(offset >> 32);
  if (bksXpos(entry->fd, static_cast<i32>(static_cast<u32>(offset)), &high, POS_BEG) < 0) return 0;
  return cluster;
}

int vioCRead(NxVioHandle handle, u32 cluster, void* buffer, u32 count) {
  if (sec::NeedFlush()) (void)vioFlush(handle);
  Use use(handle);
  VioEntry* entry = use.entry();
  if (entry == nullptr) return -1;
  u64 got = 0;
  int rc = ReadThrough(entry, static_cast<u64>(cluster) << entry->shift, static_cast<u8*>(buffer),
                       static_cast<u64>(count) << entry->shift, got);
  if (rc == 0) return static_cast<int>(count);
  if (rc == SEC_ERR_END_OF_FILE) return static_cast<int>(got >> entry->shift);
  return -1;
}

int vioCWrite(NxVioHandle handle, u32 cluster, const void* buffer, u32 count) {
  Use use(handle);
  VioEntry* entry = use.entry();
  if (entry == nullptr) return -1;
  u64 written = 0;
  int rc = WriteThrough(entry, static_cast<u64>(cluster) << entry->shift, buffer,
                        static_cast<u64>(count) << entry->shift, written);
  if (rc == 0) return static_cast<int>(count);
  return static_cast<int>(written >> entry->shift);
}

u32 vioCFilesize(NxVioHandle handle) {
  Use use(handle);
  VioEntry* entry = use.entry();
  if (entry == nullptr) return 0;
  const i64 size = SizeOf(entry);
  if (size < 0) return 0;
  return static_cast<u32>(static_cast<u64>(size) >> entry->shift);
}

int vioCTruncate(NxVioHandle handle, u32 count) {
  Use use(handle);
  VioEntry* entry = use.entry();
  if (entry == nullptr) return use.result();
  entry->size = -1;
  NoteChange(entry);
  u64 length = static_cast<u64>(count) << entry->shift;
  int rc = bksTruncate(entry->fd, static_cast<u32>(length), static_cast<u32>(length >> 32));
  ForgetFrom(entry, length);
  return rc;
}

int vioCChSize(NxVioHandle handle, u32 count) {
  Use use(handle);
  VioEntry* entry = use.entry();
  if (entry == nullptr) return use.result();
  entry->size = -1;
  NoteChange(entry);
  u64 length = static_cast<u64>(count) << entry->shift;
  i32 high = static_cast<i32>(length >> 32);
  const int rc = bksXchsize(entry->fd, static_cast<u32>(length), &high,
                            !(entry->state & VIO_STATE_NO_INIT));
  ForgetFrom(entry, length);
  // A grown file has the asked size; otherwise it is asked again.
  if (rc == 0 && entry->sole_writer) entry->size = static_cast<i64>(length);
  return rc;
}

namespace {

// The change counts of the handles of one path, by handle. A file has one
// or a few handles: they are kept without an allocation at every sync.
class HandleChanges {
 public:
  struct Change {
    i64 index;
    u64 serial;  // the handle's, telling it from a later one in its entry
    u64 count;
  };
  void Add(const Change& change) {
    if (size_ < kKept) {
      kept_[size_++] = change;
    } else {
      more_.push_back(change);
    }
  }
  template <typename Visit>
  void ForEach(Visit&& visit) const {
    for (size_t i = 0; i < size_; ++i) visit(kept_[i]);
    for (const Change& change : more_) visit(change);
  }

 private:
  static constexpr size_t kKept = 8;
  Change kept_[kKept];  // the first size_ are set
  size_t size_ = 0;
  std::vector<Change> more_;
};

// REQUIRES: the table lock. Takes the changes of every handle of the path
// of the handle `of` now into `changes`; answers whether one of them holds
// changes that no sync covered.
bool ChangesOf(i64 of, HandleChanges& changes) {
  bool unsynced = false;
  i64 i = of;
  do {
    VioEntry* entry = At(i);
    const u64 count = __atomic_load_n(&entry->changes, __ATOMIC_RELAXED);
    changes.Add({i, entry->serial, count});
    if (count != entry->synced_changes) unsynced = true;
    i = entry->path_next;
  } while (i != of);
  return unsynced;
}

// With `start_only` the file's writeback only starts (no sync, nothing
// counted as synced).
int SyncFile(NxVioHandle handle, bool only_changes, bool start_only = false) {
  Use use(handle);
  VioEntry* entry = use.entry();
  if (entry == nullptr) return use.result();
  // A sync covers the file, whichever handle made the changes.
  HandleChanges changes;
  bool unsynced = false;
  {
    TableLock lock;
    unsynced = ChangesOf(handle, changes);
  }
  if (only_changes && !unsynced) return 0;
  if (start_only) {
    bksStartWriteback(entry->fd);
    return 0;
  }
  const int rc = bksSyncBufOfFile(entry->fd, entry->name, entry->mode);
  if (rc < 0) return rc;
  TableLock lock;
  // A handle closed meanwhile is gone; its entry may hold a later one.
  changes.ForEach([&](const HandleChanges::Change& change) {
    if (change.index >= _viocnt) return;
    VioEntry* other = At(change.index);
    if ((other->state & VIO_STATE_IN_USE) && other->serial == change.serial &&
        change.count > other->synced_changes) {
      other->synced_changes = change.count;
    }
  });
  return 0;
}

}  // namespace

int vioSyncBuf(NxVioHandle handle) { return SyncFile(handle, false); }

int vioSyncBufIfChanged(NxVioHandle handle) { return SyncFile(handle, true); }

void vioStartWritebackIfChanged(NxVioHandle handle) { (void)SyncFile(handle, true, true); }

int vioFlush(NxVioHandle handle) {
  TableLock lock;
  if (Find(handle) == nullptr) return -1;
  // A flush closes and reopens the descriptor (bksNeedsFlush).
  return FlushLocked(handle);
}

int vioBackup(NxVioHandle handle, int switchMode, u32 mode) {
  TableLock lock;
  VioEntry* entry = Find(handle);
  if (entry == nullptr) return -1;
  u32 previous = entry->mode;
  if (switchMode) {
    entry->savedMode = entry->mode;
    entry->mode = mode;
  } else {
    entry->mode = entry->savedMode;
  }
  // Under the other mode other openers may write: nothing cached stays.
  sec::BlockCacheForgetFrom(entry->blockFile, 0);
  int rc = FlushLocked(handle);
  if (rc < 0) {
    entry->mode = previous;
    return rc;
  }
  // The new mode's locks replace the old ones; the old token held the
  // file until the new locks were taken.
  sec::LockToken old_token = entry->token;
  entry->token = sec::RetainLocksOf(static_cast<int>(entry->fd));
  sec::ReleaseToken(old_token);
  return 0;
}

int vioUseBlockCache(NxVioHandle handle) {
  TableLock lock;
  VioEntry* entry = Find(handle);
  if (entry == nullptr) return -1;
  if (entry->blockFile == 0) entry->blockFile = sec::BlockCacheOpen(entry->name);
  return 0;
}

u32 vioBlockCacheFile(NxVioHandle handle) {
  TableLock lock;
  VioEntry* entry = Find(handle);
  return entry != nullptr && BlockCacheServes(entry) ? entry->blockFile : 0;
}

int vioSetFullInit(NxVioHandle handle, int flag) {
  TableLock lock;
  VioEntry* entry = Find(handle);
  if (entry == nullptr) return -1;
  if (flag) entry->state &= static_cast<u16>(~VIO_STATE_NO_INIT);
  else entry->state |= VIO_STATE_NO_INIT;
  return 0;
}

const char* vioGetFilename(NxVioHandle handle) {
  TableLock lock;
  VioEntry* entry = Find(handle);
  return entry != nullptr ? entry->name : nullptr;
}

int vioRelease(int count) {
  TableLock lock;
  for (int i = 0; i < count && table != nullptr; ++i) {
    if (SwapOutOldest() < 0) break;
  }
  return 0;
}

u32 vioSetMaxOpenFiles(u32 limit) {
  TableLock lock;
  u32 previous = _viomaxopencnt;
  _viomaxopencnt = limit;
  return previous;
}

u32 vioSetInitialFilesDimension(u32 entries) {
  TableLock lock;
  u32 previous = _vioInitDim;
  _vioInitDim = entries;
  return previous;
}

NxCritSect* vioSetCritSect(NxCritSect* section) {
  // Swapped while the current section is held: no table operation runs
  // across the change.
  TableLock lock;
  return vioCritSect.exchange(section, std::memory_order_acq_rel);
}
