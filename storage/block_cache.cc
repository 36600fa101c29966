// The process-wide block cache of storage files.
#include "storage/block_cache.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "inc/nxsynch.h"
#include "storage/sec_settings.h"
#include "storage/vio_cache.h"

namespace sec {
namespace {

constexpr u64 kKiB = 1024;
// Reads longer than this go to the file: they are walks over much more
// than a page, and would only push recent blocks out.
constexpr u64 kLongestCachedRead = 16 * kBlockCachePage;
// What one page costs beyond its bytes: the page record and its share of
// the page table's slots (40 bytes each, a quarter to a half of them used).
constexpr u64 kPageOverhead = 120;

// A page's checked marks: one bit per 64 bytes, for a record whose stored
// bytes start there and were checked sound.
constexpr u32 kMarkUnit = 64;
static_assert(kBlockCachePage / kMarkUnit == 64, "one mark word covers a page");

struct Page {
  u64 key;
  u32 file;
  u32 valid;  // bytes of the page the file held (its slot keeps the same)
  Page* older;  // the order pages were placed or given their second chance in
  Page* newer;
  Page* nextOfFile;  // the file's pages, unordered
  Page* previousOfFile;
  u8 bytes[kBlockCachePage];
};

constexpr u64 kPageCost = sizeof(Page) + kPageOverhead;

struct FileRecord {
  std::string path;
  int handles = 0;
  u64 generation = 0;  // counts the writes and drops
  Page* pages = nullptr;
  u32 partialPages = 0;  // pages shorter than a full one (the file's end)
};

u64 KeyOf(u32 file, u64 page) { return (static_cast<u64>(file) << 40) | page; }

// A page's slot in the page table. What a hit reads of the page lies
// beside its key, so that a hit goes from the slot straight to the bytes
// it copies: reading the page's record first would be one more cache miss
// on the way.
struct PageSlot {
  u64 key = 0;
  Page* page = nullptr;
  u64 serial = 0;   // a new one each time the page's bytes came from the file or a write
  u64 checked = 0;  // the checked marks, valid for this serial's bytes
  u32 valid = 0;    // as the page's own
  u32 used = 0;     // read since the page was placed newest: a second chance
};

// The pages by key: open addressing with linear probing over a power of
// two of slots, at most half of them used, each slot holding the key
// beside its page, so that a look-up touches one slot and the page it
// finds. A removal shifts the probe run behind it back (no tombstones).
// A slot found stays where it is until the next insertion or removal.
class PageTable {
 public:
  PageSlot* Find(u64 key) {
    if (slots_.empty()) return nullptr;
    for (size_t i = Home(key);; i = (i + 1) & mask_) {
      PageSlot& slot = slots_[i];
      if (slot.page == nullptr) return nullptr;
      if (slot.key == key) return &slot;
    }
  }
  // The new page's slot, holding its key and valid bytes.
  PageSlot& Insert(Page* page) {
    if ((count_ + 1) * 2 > slots_.size()) Grow();
    PageSlot fresh;
    fresh.key = page->key;
    fresh.page = page;
    fresh.valid = page->valid;
    ++count_;
    return Place(fresh);
  }
  // The slot a look-up of `key` starts at, asked of the processor with no
  // lock held. The array's place and the shift may come from two states of
  // the table (a growth between them): the address is computed as a
  // number, never dereferenced, and a prefetch of a stale or wrong place
  // only wastes the fetch.
  void Prefetch(u64 key) const {
    const uintptr_t array = prefetchSlots_.load(std::memory_order_relaxed);
    const unsigned shift = prefetchShift_.load(std::memory_order_relaxed);
    if (array == 0 || shift >= 64) return;
    const size_t i = HomeOf(key, shift, (size_t{1} << (64 - shift)) - 1);
    __builtin_prefetch(reinterpret_cast<const void*>(array + i * sizeof(PageSlot)));
  }
  void Erase(u64 key) {
    if (slots_.empty()) return;
    size_t i = Home(key);
    while (slots_[i].page != nullptr && slots_[i].key != key) i = (i + 1) & mask_;
    if (slots_[i].page == nullptr) return;
    --count_;
    // Every later slot of the run whose home is not strictly between the
    // hole and it moves into the hole.
    for (size_t j = (i + 1) & mask_;; j = (j + 1) & mask_) {
      if (slots_[j].page == nullptr) break;
      const size_t home = Home(slots_[j].key);
      const bool staysBehind = i <= j ? (home > i && home <= j) : (home > i || home <= j);
      if (staysBehind) continue;
      slots_[i] = slots_[j];
      i = j;
    }
    slots_[i] = PageSlot{};
  }

 private:
  static size_t HomeOf(u64 key, unsigned shift, size_t mask) {
    return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> shift) & mask;
  }
  size_t Home(u64 key) const { return HomeOf(key, shift_, mask_); }
  PageSlot& Place(const PageSlot& slot) {
    size_t i = Home(slot.key);
    while (slots_[i].page != nullptr) i = (i + 1) & mask_;
    slots_[i] = slot;
    return slots_[i];
  }
  void Grow() {
    const size_t size = slots_.empty() ? 64 : slots_.size() * 2;
    std::vector<PageSlot> old(size);
    old.swap(slots_);
    mask_ = size - 1;
    shift_ = 64 - static_cast<unsigned>(__builtin_ctzll(size));
    for (const PageSlot& slot : old) {
      if (slot.page != nullptr) (void)Place(slot);
    }
    prefetchSlots_.store(reinterpret_cast<uintptr_t>(slots_.data()), std::memory_order_relaxed);
    prefetchShift_.store(shift_, std::memory_order_relaxed);
  }

  std::vector<PageSlot> slots_;
  size_t count_ = 0;
  size_t mask_ = 0;
  unsigned shift_ = 64;
  // Copies of the array's place and of the shift for Prefetch, set after
  // every growth under the cache's lock (the array is never shrunk).
  std::atomic<uintptr_t> prefetchSlots_{0};
  std::atomic<unsigned> prefetchShift_{64};
};

class Cache {
 public:
  u32 Open(const char* path, u64 bound) {
    NxCritSectGuard lock(section_);
    bound_ = bound;
    Trim();
    if (bound == 0) return 0;
    auto named = byPath_.find(path);
    if (named != byPath_.end()) {
      ++files_[named->second].handles;
      return named->second;
    }
    u32 id = NextId();
    if (id == 0) return 0;
    FileRecord& record = files_[id];
    record.path = path;
    record.handles = 1;
    byPath_.emplace(record.path, id);
    return id;
  }

  void Close(u32 file) {
    NxCritSectGuard lock(section_);
    auto it = files_.find(file);
    if (it == files_.end()) return;
    DropPagesOf(it->second, 0);
    if (--it->second.handles > 0) return;
    byPath_.erase(it->second.path);
    files_.erase(it);
  }

  // A page present: its valid bytes from `offset` go to `out` (at most
  // `length`); `copied` tells how many. False on a miss, with the file's
  // generation in `generation`.
  bool Lookup(u32 file, u64 page, u32 offset, u8* out, u64 length, u64& copied,
              u64& generation, BlockCacheCheckNote* note) {
    NxCritSectGuard lock(section_);
    PageSlot* slot = pages_.Find(KeyOf(file, page));
    if (slot == nullptr) {
      ++misses_;
      auto record = files_.find(file);
      generation = record != files_.end() ? record->second.generation : ~u64{0};
      return false;
    }
    ++hits_;
    slot->used = 1;
    copied = 0;
    if (offset < slot->valid) {
      copied = std::min<u64>(slot->valid - offset, length);
      std::memcpy(out, slot->page->bytes + offset, copied);
    }
    NoteHit(note, file, page, offset, copied, *slot);
    return true;
  }

  // The whole of `length` bytes at `offset` of `page` to `out`, those past
  // the page's end from the start of the next one (at most two pages),
  // each page's look-up noted as Lookup notes it; false, with nothing
  // copied or counted, when a page is missing or holds fewer bytes.
  bool Serve(u32 file, u64 page, u32 offset, u8* out, u64 length, BlockCacheCheckNote* note) {
    NxCritSectGuard lock(section_);
    PageSlot* first = pages_.Find(KeyOf(file, page));
    if (first == nullptr) return false;
    if (offset + length <= kBlockCachePage) {
      if (offset + length > first->valid) return false;
      ServeSlot(*first, file, page, offset, out, length, note);
      return true;
    }
    const u64 inFirst = kBlockCachePage - offset;
    PageSlot* second = pages_.Find(KeyOf(file, page + 1));
    if (first->valid < kBlockCachePage || second == nullptr || length - inFirst > second->valid) {
      return false;
    }
    ServeSlot(*first, file, page, offset, out, inFirst, note);
    ServeSlot(*second, file, page + 1, 0, out + inFirst, length - inFirst, note);
    return true;
  }

  void Prefetch(u32 file, u64 page) const { pages_.Prefetch(KeyOf(file, page)); }

  void PrefetchHeld(u32 file, u64 page, u32 offset, u64 length) {
    NxCritSectGuard lock(section_);
    const PageSlot* slot = pages_.Find(KeyOf(file, page));
    if (slot == nullptr || offset >= slot->valid) return;
    const u8* from = slot->page->bytes + offset;
    const u8* to = slot->page->bytes + std::min<u64>(slot->valid, offset + length);
    for (const u8* at = from; at < to; at += 64) __builtin_prefetch(at);
    __builtin_prefetch(to - 1);
  }

  // Marks the page's bytes at `offset` checked, while they are those of
  // the look-up that gave `serial`.
  void MarkChecked(u32 file, u64 page, u32 offset, u64 serial) {
    if (offset % kMarkUnit != 0 || offset >= kBlockCachePage) return;
    NxCritSectGuard lock(section_);
    PageSlot* slot = pages_.Find(KeyOf(file, page));
    if (slot != nullptr && slot->serial == serial) slot->checked |= u64{1} << (offset / kMarkUnit);
  }

  // Keeps a page read from the file when nothing changed the file since
  // `generation`; otherwise (or without room) the page goes back to the
  // caller, who frees it. Returns whether the cache took it.
  bool Insert(Page* page, u64 generation) {
    NxCritSectGuard lock(section_);
    auto record = files_.find(page->file);
    if (record == files_.end() || record->second.generation != generation ||
        kPageCost > bound_ || pages_.Find(page->key) != nullptr) {
      return false;
    }
    pages_.Insert(page).serial = ++serials_;
    LinkNewest(page);
    LinkToFile(record->second, page);
    if (page->valid < kBlockCachePage) ++record->second.partialPages;
    bytes_ += kPageCost;
    Trim();
    return true;
  }

  void NoteWrite(u32 file, u64 position, const u8* bytes, u64 length) {
    NxCritSectGuard lock(section_);
    auto record = files_.find(file);
    if (record == files_.end()) return;
    ++record->second.generation;
    if (length == 0) return;
    const u64 first = position / kBlockCachePage;
    const u64 last = (position + length - 1) / kBlockCachePage;
    // A write beyond a short page lengthens the file past it: the bytes
    // after its end are the file's zeros now, which the page does not
    // hold. It goes.
    if (record->second.partialPages > 0) {
      for (Page* p = record->second.pages; p != nullptr;) {
        Page* next = p->nextOfFile;
        if (p->valid < kBlockCachePage && PageOf(p) < first) Remove(p);
        p = next;
      }
    }
    for (u64 page = first; page <= last; ++page) {
      PageSlot* slot = pages_.Find(KeyOf(file, page));
      if (slot == nullptr) continue;
      Page* p = slot->page;
      const u64 start = page * kBlockCachePage;
      const u64 from = std::max(position, start);
      const u64 to = std::min(position + length, start + kBlockCachePage);
      const u32 offset = static_cast<u32>(from - start);
      const u32 stop = static_cast<u32>(to - start);
      // New bytes: no check holds for them.
      slot->serial = ++serials_;
      slot->checked = 0;
      // Bytes between the old end and the write are the file's zeros now.
      if (offset > p->valid) std::memset(p->bytes + p->valid, 0, offset - p->valid);
      std::memcpy(p->bytes + offset, bytes + (from - position), stop - offset);
      if (stop > p->valid) {
        if (p->valid < kBlockCachePage && stop == kBlockCachePage) --record->second.partialPages;
        p->valid = stop;
        slot->valid = stop;
      }
    }
  }

  void ForgetFrom(u32 file, u64 position) {
    NxCritSectGuard lock(section_);
    auto record = files_.find(file);
    if (record != files_.end()) DropPagesOf(record->second, position);
  }

  void ForgetPath(const char* path) {
    NxCritSectGuard lock(section_);
    auto named = byPath_.find(path);
    if (named == byPath_.end()) return;
    auto record = files_.find(named->second);
    if (record != files_.end()) DropPagesOf(record->second, 0);
  }

  BlockCacheFigures Figures() {
    NxCritSectGuard lock(section_);
    BlockCacheFigures figures;
    figures.bytes = bytes_;
    figures.bound = bound_;
    figures.hits = hits_;
    figures.misses = misses_;
    return figures;
  }

 private:
  u32 NextId() {
    // Ids are 24 bits wide in a key; one in use is skipped.
    for (u32 tries = 0; tries < (1u << 24); ++tries) {
      next_ = (next_ + 1) & 0xFFFFFFu;
      if (next_ != 0 && files_.count(next_) == 0) return next_;
    }
    return 0;
  }

  // A hit of `length` bytes at `offset` of the page in `slot`, copied to `out`.
  void ServeSlot(PageSlot& slot, u32 file, u64 page, u32 offset, u8* out, u64 length,
                 BlockCacheCheckNote* note) {
    ++hits_;
    slot.used = 1;
    std::memcpy(out, slot.page->bytes + offset, length);
    NoteHit(note, file, page, offset, length, slot);
  }

  // Tells an armed note of a hit of `copied` bytes at `offset` and whether
  // the page's mark there says they were checked.
  static void NoteHit(BlockCacheCheckNote* note, u32 file, u64 page, u32 offset, u64 copied,
                      const PageSlot& slot) {
    if (note == nullptr) return;
    const bool marked = offset % kMarkUnit == 0 && ((slot.checked >> (offset / kMarkUnit)) & 1) != 0;
    note->NoteLookup(file, page, offset, copied, slot.serial, marked);
  }

  void LinkNewest(Page* p) {
    p->newer = nullptr;
    p->older = newest_;
    if (newest_ != nullptr) newest_->newer = p;
    newest_ = p;
    if (oldest_ == nullptr) oldest_ = p;
  }
  void Unlink(Page* p) {
    if (p->newer != nullptr) p->newer->older = p->older;
    else newest_ = p->older;
    if (p->older != nullptr) p->older->newer = p->newer;
    else oldest_ = p->newer;
  }
  static void LinkToFile(FileRecord& record, Page* p) {
    p->previousOfFile = nullptr;
    p->nextOfFile = record.pages;
    if (record.pages != nullptr) record.pages->previousOfFile = p;
    record.pages = p;
  }
  static u64 PageOf(const Page* p) { return p->key & ((u64{1} << 40) - 1); }
  void Remove(Page* p) {
    Unlink(p);
    auto record = files_.find(p->file);
    if (record != files_.end() && p->valid < kBlockCachePage) --record->second.partialPages;
    if (p->previousOfFile != nullptr) p->previousOfFile->nextOfFile = p->nextOfFile;
    else if (record != files_.end()) record->second.pages = p->nextOfFile;
    if (p->nextOfFile != nullptr) p->nextOfFile->previousOfFile = p->previousOfFile;
    pages_.Erase(p->key);
    bytes_ -= kPageCost;
    std::free(p);
  }
  void DropPagesOf(FileRecord& record, u64 position) {
    ++record.generation;
    const u64 firstDropped = position / kBlockCachePage;
    for (Page* p = record.pages; p != nullptr;) {
      Page* next = p->nextOfFile;
      if (PageOf(p) >= firstDropped || p->valid < kBlockCachePage) Remove(p);
      p = next;
    }
  }
  // A hit only marks the page's slot: moving the page in the list on every
  // read would write to two more pages' records. The mark spares it once
  // when it comes up oldest (second chance); each marked page loses its
  // mark once on the way, so this ends.
  void Trim() {
    while (bytes_ > bound_ && oldest_ != nullptr) {
      Page* p = oldest_;
      PageSlot* slot = pages_.Find(p->key);
      if (slot != nullptr && slot->used != 0) {
        slot->used = 0;
        Unlink(p);
        LinkNewest(p);
        continue;
      }
      Remove(p);
    }
  }

  // Guards everything below. A plain section of the threads library: its
  // uncontended entry and leave are one atomic step each, where a process
  // mutex costs two calls into the C library on every look-up.
  NxCritSect* const section_ = NxCritSect::MakeImplementation("blockCache");
  PageTable pages_;
  std::unordered_map<u32, FileRecord> files_;
  std::unordered_map<std::string, u32> byPath_;
  Page* newest_ = nullptr;
  Page* oldest_ = nullptr;
  u64 bytes_ = 0;
  u64 bound_ = 0;
  u64 hits_ = 0;
  u64 misses_ = 0;
  u64 serials_ = 0;  // the last page content serial handed out
  u32 next_ = 0;
};

// The thread's innermost armed note, or null.
thread_local BlockCacheCheckNote* tNote __attribute__((tls_model("initial-exec"))) = nullptr;
// The reads the thread asked for (BlockCacheThreadReads).
thread_local u64 tReads __attribute__((tls_model("initial-exec"))) = 0;

Cache& TheCache() {
  // Kept for the life of the process: a handle may be closed from a static
  // destructor.
  static Cache* cache = new Cache();
  return *cache;
}

int ReadDirect(NxFileHandle fd, u64 position, u8* out, u64 length, u64& got) {
  int rc = ReadFileAt(fd, position, out, length, got);
  if (rc < 0) return rc;
  return got < length ? SEC_ERR_END_OF_FILE : 0;
}

}  // namespace

u32 BlockCacheOpen(const char* path) {
  int kb = BlockCacheSizeKB();
  const u64 bound = kb > 0 ? static_cast<u64>(kb) * kKiB : 0;
  return TheCache().Open(path, bound);
}

void BlockCacheClose(u32 file) {
  if (file != 0) TheCache().Close(file);
}

BlockCacheCheckNote::BlockCacheCheckNote() : outer_(tNote) { tNote = this; }

BlockCacheCheckNote::~BlockCacheCheckNote() { tNote = outer_; }

bool BlockCacheCheckNote::Checked(u64 bytes) const {
  return lookups_ == 1 && length_ == bytes && marked_;
}

void BlockCacheCheckNote::MarkChecked(u64 bytes) const {
  if (lookups_ != 1 || length_ != bytes || serial_ == 0 || marked_) return;
  TheCache().MarkChecked(file_, page_, offset_, serial_);
}

int BlockCacheRead(u32 file, NxFileHandle fd, u64 position, u8* out, u64 length, u64& got) {
  got = 0;
  ++tReads;
  BlockCacheCheckNote* note = tNote;
  if (file == 0 || length > kLongestCachedRead) {
    // Bytes from the file itself carry no mark.
    if (note != nullptr) note->NoteLookup(0, 0, 0, 0, 0, false);
    return ReadDirect(fd, position, out, length, got);
  }
  Cache& cache = TheCache();
  while (got < length) {
    const u64 at = position + got;
    const u64 page = at / kBlockCachePage;
    const u32 offset = static_cast<u32>(at % kBlockCachePage);
    const u64 want = std::min<u64>(length - got, kBlockCachePage - offset);
    u64 copied = 0;
    u64 generation = 0;
    if (!cache.Lookup(file, page, offset, out + got, want, copied, generation, note)) {
      // A page fetched now is checked by its first reader.
      if (note != nullptr) note->NoteLookup(0, 0, 0, 0, 0, false);
      auto* fresh = static_cast<Page*>(std::malloc(sizeof(Page)));
      if (fresh == nullptr) {
        u64 direct = 0;
        int rc = ReadDirect(fd, at, out + got, length - got, direct);
        got += direct;
        return rc;
      }
      u64 read = 0;
      int rc = ReadFileAt(fd, page * kBlockCachePage, fresh->bytes, kBlockCachePage, read);
      if (rc < 0) {
        std::free(fresh);
        return rc;
      }
      fresh->key = KeyOf(file, page);
      fresh->file = file;
      fresh->valid = static_cast<u32>(read);
      copied = offset < read ? std::min<u64>(read - offset, want) : 0;
      std::memcpy(out + got, fresh->bytes + offset, copied);
      // An empty page past the end is not worth keeping.
      if (read == 0 || !cache.Insert(fresh, generation)) std::free(fresh);
    }
    got += copied;
    if (copied < want) return SEC_ERR_END_OF_FILE;
  }
  return 0;
}

bool BlockCacheReadHeld(u32 file, u64 position, u8* out, u64 length) {
  ++tReads;
  const u64 page = position / kBlockCachePage;
  const u32 offset = static_cast<u32>(position % kBlockCachePage);
  if (file == 0 || length == 0 || offset + length > 2 * kBlockCachePage) return false;
  return TheCache().Serve(file, page, offset, out, length, tNote);
}

void BlockCachePrefetch(u32 file, u64 position) {
  if (file != 0) TheCache().Prefetch(file, position / kBlockCachePage);
}

void BlockCachePrefetchHeld(u32 file, u64 position, u64 length) {
  if (file == 0 || length == 0) return;
  TheCache().PrefetchHeld(file, position / kBlockCachePage,
                          static_cast<u32>(position % kBlockCachePage), length);
}

u64 BlockCacheThreadReads() { return tReads; }

void BlockCacheNoteWrite(u32 file, u64 position, const u8* bytes, u64 length) {
  if (file != 0) TheCache().NoteWrite(file, position, bytes, length);
}

void BlockCacheForgetFrom(u32 file, u64 position) {
  if (file != 0) TheCache().ForgetFrom(file, position);
}

void BlockCacheForgetPath(const char* path) { TheCache().ForgetPath(path); }

BlockCacheFigures BlockCacheCurrentFigures() { return TheCache().Figures(); }

}  // namespace sec
