// The update cache of a shadow resource: queuing, merging the operations
// of one object, the passes of a commit and the abort of levels, and the
// pool the record operations live in.
#include "nxcore/inc/nxupdateoplist.h"

#include <algorithm>
#include <cstddef>
#include <new>
#include <utility>

#include "inc/internal/nxblk.h"
#include "inc/internal/nxziro.h"
#include "inc/nxbase.h"
#include "inc/nxbuffer.h"
#include "inc/nxbufinfo.h"
#include "inc/nxerror.h"
#include "inc/nxerrordetails.h"
#include "inc/nxindexstream.h"
#include "inc/nxrefcontainers.h"
#include "inc/nxtransres.h"
#include "inc/nxtxnmodel.h"
#include "inc/tools/memfile.h"
#include "inc/tools/nxhooks.h"
#include "nxcore/inc/nxlocaladmin.h"
#include "nxcore/inc/nxrepswitch.h"

namespace {

constexpr size_t kAlign = alignof(std::max_align_t);
constexpr size_t kSlotSize =
    (std::max({sizeof(NxStoreOp), sizeof(NxNewOp), sizeof(NxDeleteOp)}) + kAlign - 1) / kAlign *
    kAlign;
constexpr size_t kBlockSize = kSlotSize * NxUpdateOpStorage::kSlotsPerBlock + sizeof(void*);
// The fewest slots the operation list grows by when it is full.
constexpr u32 kMinListGrowth = 64;
// The most slots an emptied operation list keeps (128 KiB).
constexpr u32 kKeptListSlots = 16384;

bool IsRecordOp(const NxUpdateOp* op) {
  const int type = op->GetType();
  return type == NxUOP_STORE || type == NxUOP_NEW || type == NxUOP_DELETE;
}

// The merge key of an operation: its object, in any database part.
NxRef Key(const NxUpdateOp* op) {
  NxRef key = op->ref;
  key.D = 0;
  return key;
}

// The object's number, the part of the merge key that tells objects
// apart: operations with different numbers never merge.
u64 ObjectNumber(const NxUpdateOp* op) {
  return (static_cast<u64>(op->ref.oid.H) << 32) | op->ref.oid.L;
}

// Follows the object numbers of a walk's record operations while they
// rise, or fall, strictly: as long as they do, each operation walked is of
// an object of its own.
class StrictOrder {
 public:
  // False once `number` breaks the order of those before.
  bool Holds(u64 number) {
    if (seen_) {
      const int step = number > last_ ? 1 : number < last_ ? -1 : 0;
      if (step == 0 || (direction_ != 0 && step != direction_)) return false;
      direction_ = step;
    }
    seen_ = true;
    last_ = number;
    return true;
  }

 private:
  bool seen_ = false;
  int direction_ = 0;  // 1 rising, -1 falling, 0 not known yet
  u64 last_ = 0;
};

bool IsOptimistic(const NxTransactionResource* resource) {
  return resource != nullptr && (resource->GetModelFlags() & NX_TXN_PROPS_NO_LOST_UPDATES) != 0;
}

void NoteFailure(NxErrorDetails* details, int code, const NxRef& ref) {
  NxErrorDetails* into = details != nullptr ? details : NxErrorDetails::GetTLSErrorDetails(nullptr, 1);
  if (into == nullptr) return;  // no memory: the failure is lost with the details
  NxErrorDetail* detail = new (std::nothrow) NxErrorDetail(code, ref);
  if (detail != nullptr) into->AddErrorDetail(detail);
}

}  // namespace

// ---- The pool -------------------------------------------------------------------------

NxUpdateOpStorage::~NxUpdateOpStorage() {
  while (chain_ != nullptr) {
    void* older = *reinterpret_cast<void**>(static_cast<char*>(chain_) + kBlockSize - sizeof(void*));
    ::operator delete(chain_);
    chain_ = older;
  }
}

void* NxUpdateOpStorage::Take() {
  if (free_ == nullptr) {
    char* block = static_cast<char*>(::operator new(kBlockSize, std::nothrow));
    if (block == nullptr) return nullptr;
    // The slots are chained in their order; the block's last word links
    // the older blocks.
    for (u32 i = 0; i < kSlotsPerBlock; ++i) {
      void* next = i + 1 < kSlotsPerBlock ? block + (i + 1) * kSlotSize : nullptr;
      *reinterpret_cast<void**>(block + i * kSlotSize) = next;
    }
    *reinterpret_cast<void**>(block + kBlockSize - sizeof(void*)) = chain_;
    chain_ = block;
    free_ = block;
    ++blocks_;
  }
  void* slot = free_;
  free_ = *static_cast<void**>(slot);
  return slot;
}

void NxUpdateOpStorage::Give(void* slot) {
  if (slot == nullptr) return;
  *static_cast<void**>(slot) = free_;
  free_ = slot;
}

// ---- Queuing ----------------------------------------------------------------------------

NxUpdateOpList::NxUpdateOpList(u32 growth)
    : NxLList(static_cast<u16>(sizeof(NxUpdateOp*)), growth, nullptr),
      refMap_(new (std::nothrow) NxNxRefMap(0)) {}

NxUpdateOpList::~NxUpdateOpList() = default;

template <class T, class... Args>
T* NxUpdateOpList::MakePooled(Args&&... args) {
  static_assert(sizeof(T) <= kSlotSize, "a record operation fits a pool slot");
  void* slot = pool_.Take();
  return slot != nullptr ? new (slot) T(std::forward<Args>(args)...) : nullptr;
}

void NxUpdateOpList::DestroyOp(NxUpdateOp* op, u16 level) {
  if (op->Destroy(level) == -1) {
    op->~NxUpdateOp();
    pool_.Give(op);
  }
}

void NxUpdateOpList::RemoveAt(u32 index) { (void)Delete(index, 0); }  // the index is in the list

void NxUpdateOpList::ClearMergeTables() {
  if (refMap_ != nullptr) refMap_->Clear();
}

int NxUpdateOpList::QueueRecordOp(NxStoreDeleteOp* op, int level, NxPersClassBuffer* buffer,
                                  bool deleted) {
  if (op == nullptr) return ERR_NX_MEMORY;
  const int rc = Append(op);
  if (rc < 0) {
    DestroyOp(op, static_cast<u16>(level));
    return rc;
  }
  // The record information tells readers whether the object is deleted
  // at this level.
  NxBufInfo* info = buffer != nullptr ? buffer->GetBufInfo() : nullptr;
  if (info != nullptr && deleted) info->SetFlags(NxBI_DELETED);
  if (info != nullptr && !deleted) info->ClrFlags(NxBI_DELETED);
  return rc;
}

int NxUpdateOpList::StoreObject(int level, NxLocalBucket* bucket, NxPersClassBuffer* buffer,
                                NxRef& ref, NxObjDesc* desc, u16 isNew) {
  NxRef at = ref;
  if (isNew != 0) at.oid.B = 0;
  // A record whose buffer ends with the store goes to the operation with
  // the buffer's own link, once the operation is queued.
  const bool take = buffer != nullptr && buffer->LinkOffered();
  NxPersClassBuffer* shared = take ? nullptr : buffer;
  NxStoreOp* op = isNew != 0 ? MakePooled<NxNewOp>(at, level, bucket, shared, desc)
                             : MakePooled<NxStoreOp>(at, level, bucket, shared, desc);
  const int rc = QueueRecordOp(op, level, buffer, false);
  if (rc >= 0 && take) op->TakeRecordOf(*buffer);
  return rc;
}

int NxUpdateOpList::DeleteObject(int level, NxLocalBucket* bucket, NxPersClassBuffer* buffer,
                                 NxRef& ref, NxObjDesc* desc) {
  return QueueRecordOp(MakePooled<NxDeleteOp>(ref, level, bucket, buffer, desc), level, buffer,
                       true);
}

int NxUpdateOpList::IndexMember(const NxRef& ref, int level, const NxString& indexName,
                                NxIndexDataStream* newKeys, NxIndexDataStream* oldKeys) {
  NxIndexDataStream* newCopy = newKeys != nullptr ? newKeys->Copy() : nullptr;
  NxIndexDataStream* oldCopy = oldKeys != nullptr ? oldKeys->Copy() : nullptr;
  auto* op = new (std::nothrow) NxIndexMemberOp(ref, level, indexName, newCopy, oldCopy);
  if (op == nullptr || (newKeys != nullptr && newCopy == nullptr) ||
      (oldKeys != nullptr && oldCopy == nullptr)) {
    if (op != nullptr) {
      delete op;
    } else {
      delete newCopy;
      delete oldCopy;
    }
    return ERR_NX_MEMORY;
  }
  const int rc = Append(op);
  if (rc < 0) delete op;
  return rc;
}

int NxUpdateOpList::UnIndexMember(const NxRef& ref, int level, const NxString& indexName,
                                  NxIndexDataStream* keys) {
  NxIndexDataStream* copy = keys != nullptr ? keys->Copy() : nullptr;
  auto* op = new (std::nothrow) NxUnIndexMemberOp(ref, level, indexName, copy);
  if (op == nullptr || (keys != nullptr && copy == nullptr)) {
    if (op != nullptr) {
      delete op;
    } else {
      delete copy;
    }
    return ERR_NX_MEMORY;
  }
  const int rc = Append(op);
  if (rc < 0) delete op;
  return rc;
}

int NxUpdateOpList::StoreIntRec(int level, MemFile* data, u32 value, u16 recordNumber) {
  auto* op = new (std::nothrow) NxStoreIntRecOp(level, data, value, recordNumber);
  if (op == nullptr || op->record == nullptr) {
    if (op != nullptr && data != nullptr) op->record->Exchange(data);  // the caller keeps its bytes
    delete op;
    return ERR_NX_MEMORY;
  }
  const int rc = Append(op);
  if (rc < 0) {
    if (data != nullptr) op->record->Exchange(data);
    delete op;
  }
  return rc;
}

int NxUpdateOpList::Append(NxUpdateOp* op) {
  // A large transaction queues an operation per store: the list grows by
  // half its size at a time, not by the one slot an insert adds, which
  // would resize it at every store. Without memory for the step the
  // insert tries its one slot.
  const u32 count = GetCount();
  if (count == GetCurMaxCount() && count < 0x7FFFFFFFu) {
    (void)SizeSet(count + std::max<u32>(count / 2, kMinListGrowth));
  }
  return Insert(count, &op);
}

void NxUpdateOpList::DropSince(u32 mark, u16 level) {
  for (u32 i = GetCount(); i-- > mark;) {
    DestroyOp(GetOp(i), level);
    RemoveAt(i);
  }
}

int NxUpdateOpList::Clear() {
  // The slots serve the next transaction of the resource, unless a very
  // large one grew the list: that gives its memory back.
  if (GetCurMaxCount() > kKeptListSlots) return NxLList::Clear();
  count_ = 0;
  return 0;
}

NxUpdateOp* NxUpdateOpList::GetOp(u32 index) const {
  void* slot = const_cast<NxUpdateOpList*>(this)->Element(index);
  return slot != nullptr ? *static_cast<NxUpdateOp**>(slot) : nullptr;
}

// ---- Verification ----------------------------------------------------------------------

bool NxUpdateOpList::QueuesNew(const NxObjId& id) const {
  for (u32 i = GetCount(); i-- > 0;) {
    const NxUpdateOp* op = GetOp(i);
    if (!IsRecordOp(op) || op->ref.oid.L != id.L || op->ref.oid.H != id.H) continue;
    if (op->GetType() == NxUOP_DELETE) return false;
    if (op->GetType() == NxUOP_NEW) return true;
  }
  return false;
}

int NxUpdateOpList::Verify(NxTransactionResource* resource, int level, NxErrorDetails* details) {
  if (level > 0) return 0;
  const bool optimistic = IsOptimistic(resource);
  int kept = 0;
  for (u32 i = 0; i < GetCount(); ++i) {
    const int r = NIXO_Service_hasStopped() != 0 ? ERR_NX_BREAK
                                                 : GetOp(i)->Verify(resource, nullptr, level, details);
    if (r != 0 && (kept == 0 || (r < 0 && kept > 0))) kept = r;
    if (r != 0 && !optimistic) break;
  }
  return kept;
}

// ---- Commit ------------------------------------------------------------------------------

int NxUpdateOpList::MergeOps(NxTransactionResource* resource, int level, NxErrorDetails* details,
                          NxDownLevelAction action, u32& clusters) {
  (void)action;
  clusters = 0;
  ClearMergeTables();
  int threshold = level;
  bool lowered = false;
  int kept = 0;
  // A lone operation has nothing to merge with: the list's only one, or
  // the only one above the level (each store of a large transaction
  // commits its own nested level). That one enters the table only when
  // its commit reaches an older operation of the object below.
  const bool table = refMap_ != nullptr && GetCount() > 1;
  bool merging = table && GetOp(GetCount() - 2)->level > threshold;
  // The outermost commit's walk only merges (no operation commits in it).
  // A transaction's new objects come with rising numbers: while the
  // numbers walked keep one strict order, no operation has met another of
  // its object and the table stays empty. The operation that breaks the
  // order may be of an object walked already: the table then takes those
  // walked, all of objects of their own, and the walk goes on with it.
  bool ordered = merging && level == 0;
  StrictOrder order;
  for (u32 i = GetCount(); i-- > 0;) {
    NxUpdateOp* op = GetOp(i);
    if (op->level <= threshold) break;
    if (IsRecordOp(op) && ordered) {
      if (order.Holds(ObjectNumber(op))) continue;
      ordered = false;
      for (u32 k = i + 1; k < GetCount(); ++k) {
        NxUpdateOp* walked = GetOp(k);
        if (!IsRecordOp(walked)) continue;
        void* entry = walked;
        const int added = refMap_->Add(Key(walked), entry);
        if (added < 0) {
          ClearMergeTables();
          return added;
        }
      }
    }
    if (IsRecordOp(op) && merging) {
      void* newer = op;
      const int added = refMap_->Add(Key(op), newer);
      if (added == ERR_NX_RANGE) {
        // A newer operation of the object replaces this one. A store
        // after the object's creation must still insert the record.
        auto* replacing = static_cast<NxUpdateOp*>(newer);
        if (op->GetType() == NxUOP_NEW && replacing->GetType() == NxUOP_STORE) {
          auto* store = static_cast<NxStoreOp*>(replacing);
          NxNewOp* made = MakePooled<NxNewOp>(store->ref, store->level, nullptr, nullptr, nullptr);
          if (made == nullptr) {
            ClearMergeTables();
            return ERR_NX_MEMORY;
          }
          made->TakeFieldsOf(*store);
          made->ref.oid.B = 0;
          for (u32 k = i + 1; k < GetCount(); ++k) {
            if (GetOp(k) == replacing) {
              *static_cast<NxUpdateOp**>(Element(k)) = made;
              break;
            }
          }
          void* previous = nullptr;
          (void)refMap_->Remove(Key(made), previous);
          void* entry = made;
          (void)refMap_->Add(Key(made), entry);
          DestroyOp(replacing, static_cast<u16>(level));
        }
        DestroyOp(op, static_cast<u16>(level));
        RemoveAt(i);
        continue;
      }
      if (added < 0) {
        ClearMergeTables();
        return added;
      }
    }
    // Index-member and internal-record operations are never merged: an
    // object's index changes run in queue order.
    if (level > 0 && level < op->level) {
      int r = op->Commit(resource, nullptr, level, details, NxDLA_COMMIT_NESTED);
      if (r == WRN_NX_DUPLICATE_ENTRY) {
        // The object has an older operation at the target level: it is
        // reached (and merged) too.
        if (!lowered) {
          --threshold;
          lowered = true;
        }
        if (table && !merging) {
          // The lone operation walked so far: the older one merges with it.
          merging = true;
          void* newer = op;
          const int added = IsRecordOp(op) ? refMap_->Add(Key(op), newer) : 0;
          if (added < 0) {
            ClearMergeTables();
            return added;
          }
        }
        r = 0;
      }
      if (r != 0 && kept >= 0) kept = r;
    }
  }
  if (kept < 0) ClearMergeTables();
  return kept;
}

int NxUpdateOpList::Execute(NxTransactionResource* resource, NxErrorDetails* details,
                            NxDownLevelAction action) {
  const bool optimistic = IsOptimistic(resource);
  int result = 0;
  int warning = 0;
  for (u32 i = 0; i < GetCount(); ++i) {
    NxUpdateOp* op = GetOp(i);
    bool skip = result == ERR_NX_BREAK || (result < 0 && !optimistic);
    if (!skip && NIXO_Service_hasStopped() != 0) {
      result = ERR_NX_BREAK;
      skip = true;
    }
    if (skip) {
      if (action == NxDLA_COMMIT) break;  // the abort that follows undoes the rest
      (void)op->Abort(resource, nullptr, 0);  // the first error is reported
      DestroyOp(op, 0);
      continue;
    }
    const int r = op->Commit(resource, nullptr, 0, details, action);
    if (r > 0 && warning == 0) warning = r;
    if (r != 0 && result >= 0) result = r;
    if (action != NxDLA_COMMIT) DestroyOp(op, 0);
  }
  if (result >= 0) result = warning;
  if (action != NxDLA_COMMIT) (void)Clear();  // every operation was ended above
  return result;
}

int NxUpdateOpList::Finish(NxTransactionResource* resource, NxErrorDetails* details) {
  // The storage transaction is on disk: nothing can be taken back. Every
  // operation notifies and releases its descriptor; a failure is kept in
  // the details and the next operation goes on.
  int warning = 0;
  for (u32 i = 0; i < GetCount(); ++i) {
    NxUpdateOp* op = GetOp(i);
    int r = 0;
    auto* record = IsRecordOp(op) ? static_cast<NxStoreDeleteOp*>(op) : nullptr;
    if (record != nullptr && NIXO_Service_hasStopped() != 0) {
      r = record->Finish(resource, nullptr, details, false);
    } else {
      r = op->Commit(resource, nullptr, 0, details, NxDLA_FINISH);
    }
    if (r < 0) NoteFailure(details, r, op->ref);
    if (r > 0 && warning == 0) warning = r;
    DestroyOp(op, 0);
  }
  (void)Clear();  // every operation was ended above
  return warning;
}

int NxUpdateOpList::Commit(NxTransactionResource* resource, int level, NxErrorDetails* details,
                           NxDownLevelAction action) {
  if (action == NxDLA_FINISH) return level == 0 ? Finish(resource, details) : 0;
  u32 clusters = 0;
  int result = MergeOps(resource, level, details, action, clusters);
  if (result < 0) return result;
  if (level == 0) {
    // A server base keeps the new records of one commit together: their
    // clusters are reserved in one run before they are written.
    ZIRO* file = nullptr;
    if ((resource->GetModelFlags() & NX_TXN_PROPS_STORAGE_CLUSTERING) != 0) {
      const int reserved = ReserveStorageClusters(resource, file);
      if (reserved < 0) {
        ClearMergeTables();
        return reserved;
      }
    }
    const int executed = Execute(resource, details, action);
    if (executed != 0) result = executed;
    if (file != nullptr) {
      // A failed commit, or records that did not fill the run, must not
      // leave the run open: every later record of the file would be taken
      // from it.
      file->BeginSync();
      const int ended = result >= 0 ? BlkEndStorageCluster(file->GetHandle(), resource) : 0;
      if (result < 0 || ended < 0) BlkCancelStorageCluster(file->GetHandle());
      file->EndSync();
      if (ended < 0) result = ended;
    }
  }
  ClearMergeTables();
  return result;
}

int NxUpdateOpList::ReserveStorageClusters(NxTransactionResource* resource, ZIRO*& file) {
  file = nullptr;
  NxBase* base = resource->GetBase();
  auto* admin = base != nullptr ? dynamic_cast<NxLocalAdmin*>(base->GetAdmin()) : nullptr;
  NxReplicatorSwitch* sw = admin != nullptr ? admin->GetReplicatorSwitch() : nullptr;
  ZIRO* data = sw != nullptr ? sw->GetDataFile() : nullptr;
  if (data == nullptr) return 0;
  u32 clusterSize = 0;
  u16 headerSize = 0;
  admin->GetDiskParms(clusterSize, headerSize);
  u32 count = 0;
  for (u32 i = 0; i < GetCount(); ++i) {
    NxUpdateOp* op = GetOp(i);
    if (op->GetType() != NxUOP_NEW) continue;
    const int n = op->GetNumberOfNewClusters(resource, nullptr, 0, nullptr,
                                             static_cast<int>(clusterSize));
    if (n > 0) count += static_cast<u32>(n);
  }
  if (count == 0) return 0;
  data->BeginSync();
  const int rc = BlkBeginStorageCluster(data->GetHandle(), resource, count);
  data->EndSync();
  if (rc < 0) return rc;
  file = data;
  return 0;
}

// ---- Abort ---------------------------------------------------------------------------------

int NxUpdateOpList::Abort(NxTransactionResource* resource, int level) {
  ClearMergeTables();
  const bool merging = refMap_ != nullptr && GetCount() > 1;
  for (u32 i = GetCount(); i-- > 0;) {
    NxUpdateOp* op = GetOp(i);
    // At the outermost level everything pending goes, also operations
    // whose level the first pass of a failed commit lowered already.
    if (level > 0 && op->HaveToAbort(static_cast<u16>(level)) == 0) break;
    bool abort = true;
    if (IsRecordOp(op) && merging) {
      void* value = op;
      abort = refMap_->Add(Key(op), value) != ERR_NX_RANGE;  // a newer one of the object was
    }
    if (abort) (void)op->Abort(resource, nullptr, level);  // each operation is undone
    DestroyOp(op, static_cast<u16>(level));
    if (level > 0) RemoveAt(i);
  }
  if (level == 0) (void)Clear();
  ClearMergeTables();
  return 0;
}
