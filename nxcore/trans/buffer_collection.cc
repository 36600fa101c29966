// The buffer collection: record chains by level, the free list and the
// access-pattern ring.
#include "inc/nxbuffercollection.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "inc/nxbufinfo.h"
#include "inc/nxrefcontainers.h"
#include "inc/nxthreadmgr.h"
#include "inc/nxtransres.h"
#include "nxcore/inc/nxcheckers.h"

namespace {

// The bytes the storage reads at once when it reads a record: its first
// cluster and those after it up to this many.
constexpr unsigned kFirstReadBytes = NxBufferCollection::kRoomBytes;

void DestroyChain(NxBufInfo* info) {
  while (info != nullptr) {
    NxBufInfo* next = info->GetNext();
    delete info;
    info = next;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// NxBufInfoMap

NxBufInfoMap::~NxBufInfoMap() { Clear(); }

// The key is the identity alone: the owner of a record sets its block
// number while other threads search the collection.
NxObjId NxBufInfoMap::GetOID(void* value) const {
  const NxObjId& id = static_cast<NxBufInfo*>(value)->GetOID();
  NxObjId key;
  key.L = id.L;
  key.H = id.H;
  return key;
}

void NxBufInfoMap::Cleanup(void* value) { DestroyChain(static_cast<NxBufInfo*>(value)); }

NxBufInfo* NxBufInfoMap::GetNewest(const NxObjId& id) const {
  return static_cast<NxBufInfo*>(_Search(id));
}

void NxBufInfoMap::AddFirst(NxBufInfo* info) {
  // One search of the bucket: the insertion's own.
  const NxObjId& id = info->GetOID();
  (void)InsertValue(reinterpret_cast<const char*>(&id), info);
}

NxHashEntry* NxBufInfoMap::GetNewestEntry(const NxObjId& id, NxHashPosition& place) const {
  return LookUp(reinterpret_cast<const char*>(&id), place);
}

void NxBufInfoMap::ReplaceOrAdd(NxBufInfo* info) { (void)_ReplaceOrCreate(info->GetOID(), info); }

void NxBufInfoMap::ReplaceOrDelete(NxBufInfo* info) {
  (void)_ReplaceOrRemove(info->GetOID(), info->GetNext());
}

NxBufInfo* NxBufInfoMap::GetFirst(NxHashIterator& it) const {
  NxHashEntry* entry = FirstEntry(it);
  return entry != nullptr ? static_cast<NxBufInfo*>(entry->value) : nullptr;
}

NxBufInfo* NxBufInfoMap::GetNext(NxHashIterator& it) const {
  NxHashEntry* entry = NextEntry(it);
  return entry != nullptr ? static_cast<NxBufInfo*>(entry->value) : nullptr;
}

void NxBufInfoMap::Clear() { (void)_Clean(); }

// ---------------------------------------------------------------------------
// NxBufferCollection

NxBufferCollection::NxBufferCollection(NxThreadMgr* threadMgr, NxTransactionResource* resource,
                                       unsigned short freeListLimit, unsigned maxCachedBufSize)
    : threadMgr_(threadMgr),
      resource_(resource),
      freeListLimit_(freeListLimit),
      maxCachedBufSize_(maxCachedBufSize) {}

NxBufferCollection::~NxBufferCollection() {
  map_.Clear();
  delete parked_.load(std::memory_order_acquire);
  DestroyChain(freeList_);
  DestroyChain(roomList_);
  // Records in the ring are members of chains and went with the map.
  delete[] cache_;
}

void NxBufferCollection::Init(unsigned size, unsigned short prefixSize, unsigned /*unused*/,
                              int cacheSize) {
  CSChecker lock("NxBufferCollection::Init", NxCS_BUFFER_COLL, threadMgr_);
  bufferSize_ = size < 64 ? 32 : size;
  prefixSize_ = prefixSize;
  if (cacheSize > 0 && cache_ == nullptr) {
    cache_ = new (std::nothrow) NxBufInfo*[static_cast<u32>(cacheSize)]();
    cacheCapacity_ = cache_ != nullptr ? static_cast<u32>(cacheSize) : 0;
    cacheCount_ = 0;
    cacheCursor_ = 0;
  }
}

NxBufInfo* NxBufferCollection::Register(NxObjId& id, int level, unsigned short& found,
                                        unsigned dataSize, unsigned short mode) {
  const bool fresh = mode == NxBC_MODE_WRITE_FRESH;
  if (fresh) mode = NxBC_MODE_WRITE;
  const bool copies = mode == NxBC_MODE_COPY || mode == NxBC_MODE_WRITE;
  u16 marks = 0;
  if (mode == NxBC_MODE_WRITE) marks = NxBI_REGISTERED_2;
  if (mode == NxBC_MODE_PRELOADED) {
    marks = NxBI_REGISTERED_16;
    mode = NxBC_MODE_READ;
  }
  const bool alone = mode == NxBC_MODE_READ_ALONE;
  if (alone) mode = NxBC_MODE_READ;
  found = 0;
  NxBufInfo* handed = nullptr;
  {
    CSChecker lock("NxBufferCollection::Register", NxCS_BUFFER_COLL, threadMgr_);
    nts_RecycleParked();
    // The head's entry serves the new record's linking below as well.
    NxHashEntry* head = map_.GetNewestEntry(id);
    NxBufInfo* newest = head != nullptr ? static_cast<NxBufInfo*>(head->value) : nullptr;
    if (fresh && newest != nullptr) return nullptr;
    NxBufInfo* anchor = nullptr;  // the last record above the level
    NxBufInfo* below = newest;    // the newest at or below the level
    while (below != nullptr && below->GetTransactionLevel() > level) {
      anchor = below;
      below = below->GetNext();
    }
    if (below != nullptr && below->IsDeleted()) {
      if (mode != NxBC_MODE_DELETE && mode != NxBC_MODE_WRITE) return nullptr;
      if (mode == NxBC_MODE_WRITE && below->GetTransactionLevel() == level) {
        below->ClrFlags(NxBI_DELETED);
      }
    }
    if (below != nullptr && (below->GetTransactionLevel() == level || !copies)) {
      below->nts_IncrementLinkCount();
      below->SetDependOID(NxObjId());
      found = 1;
      handed = below;
    } else {
      NxBufInfo* made = nts_TakeKept();
      if (made == nullptr) {
        // A record to be read gets room for the storage's first read of it
        // at once: growing it by that read would copy it.
        const unsigned room = mode == NxBC_MODE_READ && dataSize + prefixSize_ < kFirstReadBytes
                                  ? kFirstReadBytes - prefixSize_
                                  : dataSize;
        made = new (std::nothrow) NxBufInfo(threadMgr_, bufferSize_, prefixSize_, room);
        if (made == nullptr) return nullptr;
      }
      made->SetOID(id);
      made->SetTransactionLevel(static_cast<i16>(level));
      made->nts_IncrementLinkCount();
      if (copies && below != nullptr) {
        made->SetCopiedWord(below->GetCopiedWord());
        if (mode == NxBC_MODE_COPY) {
          // The new level starts from the lower level's record.
          const u32 bytes = below->GetDataLen() + below->GetPrefixSize();
          if (made->ResizeData(below->GetDataLen()) == 0 &&
              static_cast<u32>(made->GetData()->SizeGet()) >= bytes && bytes != 0) {
            std::memcpy(made->GetData()->GetPtr(0), below->GetData()->GetPtr(0), bytes);
          }
          made->SetDataLen(bytes);
          found = 1;
        }
      }
      if (alone && newest == nullptr) {
        // No level holds a record of the object: this reader's record
        // stays out of the map, so no other reader shares it or waits for
        // its filling (one reading meanwhile reads a record of its own),
        // and its release needs no look-up.
        made->SetFlags(NxBI_ALONE);
      } else {
        if (anchor != nullptr) {
          // Higher levels keep their records above the new one.
          made->SetNext(anchor->GetNext());
          anchor->SetNext(made);
        } else {
          made->SetNext(below);
          if (head != nullptr) {
            head->value = made;
          } else {
            map_.AddFirst(made);
          }
        }
        made->SetChainOwner(this);
        // The registering thread fills the new record; others wait for it.
        if (found == 0) (void)made->SetWaitForOtherThreads(nullptr);
      }
      handed = made;
    }
  }
  if (found == 1 && handed->HasOwner() && !handed->IamResponsible(nullptr)) {
    (void)handed->WaitForOtherThreads(nullptr);
  }
  if (found == 1 && handed->GetDataLen() == 0) found = 0;
  handed->SetFlags(marks);
  return handed;
}

void NxBufferCollection::Release(NxBufInfo* info) {
  if (info == nullptr) return;
  if ((info->GetFlags() & NxBI_ALONE) != 0) {
    // A reader's own record is never in the map or the ring, and its links
    // are that reader's buffers: its count needs no section. Without links
    // it is parked for the next registration, which recycles it inside the
    // section it takes anyway; only while another one is parked does this
    // release take the section to recycle it.
    if (info->nts_DecrementLinkCount() != 0) return;
    NxBufInfo* none = nullptr;
    if (parked_.compare_exchange_strong(none, info, std::memory_order_release,
                                        std::memory_order_relaxed)) {
      return;
    }
    CSChecker lock("NxBufferCollection::Release", NxCS_BUFFER_COLL, threadMgr_);
    nts_Recycle(info);
    return;
  }
  CSChecker lock("NxBufferCollection::Release", NxCS_BUFFER_COLL, threadMgr_);
  nts_Release(info);
}

void NxBufferCollection::nts_RecycleParked() {
  if (parked_.load(std::memory_order_relaxed) == nullptr) return;
  NxBufInfo* parked = parked_.exchange(nullptr, std::memory_order_acquire);
  if (parked != nullptr) nts_Recycle(parked);
}

void NxBufferCollection::nts_Release(NxBufInfo* info) {
  if ((info->GetFlags() & NxBI_ALONE) != 0) {
    // Never in the map or the ring; its links are the reader's buffers.
    if (info->nts_DecrementLinkCount() == 0) nts_Recycle(info);
    return;
  }
  // A record outside this collection's chains is none of its records.
  if (info->GetChainOwner() != this) return;
  info->ClrWaitForOtherThreads(nullptr);
  if (info->nts_DecrementLinkCount() != 0) return;
  // The last link: the record leaves its chain.
  NxBufInfo* previous = nullptr;
  NxHashPosition place;
  NxHashEntry* head = map_.GetNewestEntry(info->GetOID(), place);
  NxBufInfo* found = head != nullptr ? static_cast<NxBufInfo*>(head->value) : nullptr;
  while (found != nullptr && found != info) {
    previous = found;
    found = found->GetNext();
  }
  if (found == nullptr) return;
  if ((info->GetFlags() & NxBI_CACHED) != 0) nts_RemoveFromRing(info);
  if (previous != nullptr) {
    previous->SetNext(info->GetNext());
  } else if (info->GetNext() != nullptr) {
    head->value = info->GetNext();
  } else {
    map_.DeleteEntry(place);
  }
  nts_Recycle(info);
}

NxBufInfo* NxBufferCollection::nts_TakeKept() {
  NxBufInfo** list = freeList_ != nullptr ? &freeList_ : &roomList_;
  NxBufInfo* kept = *list;
  if (kept == nullptr) return nullptr;
  *list = kept->GetNext();
  if (list == &roomList_) --roomCount_;
  // Cleared when it was recycled; on the lists only its link and, on the
  // free list, the list's length in its level changed since: the caller
  // sets the level, and the link goes here.
  kept->SetNext(nullptr);
  return kept;
}

void NxBufferCollection::nts_Recycle(NxBufInfo* info) {
  if (freeListLimit_ == 0) {
    delete info;
    return;
  }
  const u64 length = static_cast<u64>(info->GetDataLen()) + info->GetPrefixSize();
  if (length <= maxCachedBufSize_) {
    const u32 newLength =
        freeList_ != nullptr ? static_cast<u32>(freeList_->GetTransactionLevel()) + 1 : 1;
    if (newLength <= freeListLimit_) {
      info->Init();
      // On the free list the level counts the list's length.
      info->SetTransactionLevel(static_cast<i16>(newLength));
      info->SetNext(freeList_);
      freeList_ = info;
      return;
    }
  }
  // A record whose bytes grew past a fresh read record's room is freed:
  // the list keeps a bounded amount of memory.
  const size_t roomBytes = std::max<size_t>(kRoomBytes, bufferSize_);
  if (roomCount_ < kRoomListLimit && info->GetData()->AllocatedBytes() <= roomBytes) {
    info->Init();
    info->SetNext(roomList_);
    roomList_ = info;
    ++roomCount_;
    return;
  }
  delete info;
}

void NxBufferCollection::nts_RemoveFromRing(NxBufInfo* info) {
  for (u32 slot = cacheCapacity_; slot-- > 0;) {
    if (cache_[slot] != info) continue;
    cache_[slot] = nullptr;
    --cacheCount_;
    break;
  }
  info->ClrFlags(NxBI_CACHED);
}

void NxBufferCollection::nts_SwapOut(u32 slot, NxObjIdSLList* list) {
  NxBufInfo* info = cache_[slot];
  cache_[slot] = nullptr;
  --cacheCount_;
  info->ClrFlags(NxBI_CACHED);
  if (list != nullptr) (void)list->Add(info->GetOID());
  nts_Release(info);
}

int NxBufferCollection::DownLevel(NxBufInfo* info, int level) {
  if (info == nullptr) return 0;
  CSChecker lock("NxBufferCollection::DownLevel", NxCS_BUFFER_COLL, threadMgr_);
  NxBufInfo* newest = map_.GetNewest(info->GetOID());
  return newest != nullptr ? CommitThisSurrogate(newest, level) : 0;
}

int NxBufferCollection::CommitThisSurrogate(NxBufInfo* info, int level) {
  info->SetTransactionLevel(static_cast<i16>(level));
  return 0;
}

int NxBufferCollection::CommitOnClient(int level) {
  CSChecker lock("NxBufferCollection::CommitOnClient", NxCS_BUFFER_COLL, threadMgr_);
  NxHashIterator it;
  for (NxBufInfo* info = map_.GetFirst(it); info != nullptr; info = map_.GetNext(it)) {
    if (info->GetTransactionLevel() > level) info->SetTransactionLevel(static_cast<i16>(level));
  }
  return 0;
}

int NxBufferCollection::AbortOnClient(int level) {
  CSChecker lock("NxBufferCollection::AbortOnClient", NxCS_BUFFER_COLL, threadMgr_);
  // The map changes as records leave it: pick them first.
  std::vector<NxBufInfo*> aborted;
  NxHashIterator it;
  for (NxBufInfo* info = map_.GetFirst(it); info != nullptr; info = map_.GetNext(it)) {
    if (info->GetTransactionLevel() > level) aborted.push_back(info);
  }
  for (NxBufInfo* info : aborted) {
    if (info->nts_DecrementLinkCount() != 0) continue;
    if ((info->GetFlags() & NxBI_CACHED) != 0) nts_RemoveFromRing(info);
    map_.ReplaceOrDelete(info);
    nts_Recycle(info);
  }
  return 0;
}

int NxBufferCollection::ReleaseDependBuffers(const NxObjId& id, NxObjIdSLList* list) {
  int units = resource_ != nullptr ? resource_->GetAccessPatternSwapOutCount() : 0;
  CSChecker lock("NxBufferCollection::ReleaseDependBuffers", NxCS_BUFFER_COLL, threadMgr_);
  // The dependent records as they are now; releasing and swapping out
  // change the map, and a record in the ring is no longer dependent.
  std::vector<NxBufInfo*> dependent;
  NxHashIterator it;
  for (NxBufInfo* info = map_.GetFirst(it); info != nullptr; info = map_.GetNext(it)) {
    if ((info->GetFlags() & NxBI_CACHED) != 0) continue;
    if (!info->GetDependOID().IsNull() && info->GetDependOID() == id) dependent.push_back(info);
  }
  for (NxBufInfo* info : dependent) {
    if (cache_ == nullptr || cacheCapacity_ == 0) {
      if (list != nullptr) (void)list->Add(info->GetOID());
      nts_Release(info);
      continue;
    }
    --units;  // this caching's unit
    if (cache_[cacheCursor_] != nullptr) {
      nts_SwapOut(cacheCursor_, list);
      u32 next = (cacheCursor_ + 1) % cacheCapacity_;
      while (units > 0 && next != cacheCursor_ && cache_[next] != nullptr) {
        nts_SwapOut(next, list);
        --units;
        next = (next + 1) % cacheCapacity_;
      }
      units = 1;
    }
    info->SetDependOID(NxObjId());
    info->SetFlags(NxBI_CACHED);
    cache_[cacheCursor_] = info;
    ++cacheCount_;
    cacheCursor_ = (cacheCursor_ + 1) % cacheCapacity_;
  }
  return 0;
}

int NxBufferCollection::ClearCache(NxObjIdSLList* list) {
  CSChecker lock("NxBufferCollection::ClearCache", NxCS_BUFFER_COLL, threadMgr_);
  if (cacheCount_ == 0) return 0;
  for (u32 slot = cacheCapacity_; slot-- > 0;) {
    if (cache_[slot] != nullptr) nts_SwapOut(slot, list);
  }
  cacheCount_ = 0;
  cacheCursor_ = 0;
  return 0;
}

int NxBufferCollection::IsSurrInBufferCollection(const NxObjId& id, unsigned& count) {
  CSChecker lock("NxBufferCollection::IsSurrInBufferCollection", NxCS_BUFFER_COLL, threadMgr_);
  count = map_.GetNum();
  return map_.GetNewest(id) != nullptr ? 1 : 0;
}

u32 NxBufferCollection::GetCachedCount() {
  CSChecker lock("NxBufferCollection::GetCachedCount", NxCS_BUFFER_COLL, threadMgr_);
  return cacheCount_;
}

u32 NxBufferCollection::GetRoomCount() {
  CSChecker lock("NxBufferCollection::GetRoomCount", NxCS_BUFFER_COLL, threadMgr_);
  nts_RecycleParked();
  return roomCount_;
}

u32 NxBufferCollection::GetFreeCount() {
  CSChecker lock("NxBufferCollection::GetFreeCount", NxCS_BUFFER_COLL, threadMgr_);
  nts_RecycleParked();
  return freeList_ != nullptr ? static_cast<u32>(freeList_->GetTransactionLevel()) : 0;
}
