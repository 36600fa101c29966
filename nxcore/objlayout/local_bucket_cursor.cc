// The local bucket's cursors: creating, copying and deleting them in their
// index services, positioning them, reading batches of objects at them,
// and the small index queries around them.
#include <algorithm>
#include <cstring>
#include <memory>

#include "inc/internal/nxindexservice.h"
#include "inc/nxbase.h"
#include "inc/nxerror.h"
#include "inc/nxfilterdata.h"
#include "inc/nxindexmp.h"
#include "inc/nxindexstream.h"
#include "inc/nxposition.h"
#include "inc/nxsecref.h"
#include "inc/nxsearch.h"
#include "inc/nxset.h"
#include "inc/nxtransres.h"
#include "inc/nxtypmgr.h"
#include "inc/nxwatch.h"
#include "nxcore/inc/nxlocaladmin.h"
#include "nxcore/inc/nxlocalbucket.h"
#include "nxcore/inc/nxrepswitch.h"
#include "nxcore/objlayout/local_bucket_internal.h"

namespace {

using nxbucket::kCollectRecords;
using nxbucket::kRegisterOnly;
using nxbucket::LocalCursor;
using nxbucket::Positional;

bool HasQueryFilter(const NxLocalBucketCru* cursor) {
  return cursor != nullptr && cursor->filter != nullptr &&
         cursor->filter->cast2NxFilterData() != nullptr;
}

// The reverse order inverts the step and exchanges the two ends.
void ApplyOrder(NxSortOp order, int& count, NxSeekMode& mode) {
  // Orders other than NxSORT_REVERSE change nothing. In reverse, a count of 1 from NxSTART becomes
  // -1 from NxEND, while NxCURRENT keeps its mode and just the sign flips.
  if (order != NxSORT_REVERSE) return;
  count = -count;
  if (mode == NxSTART) {
    mode = NxEND;
  } else if (mode == NxEND) {
    mode = NxSTART;
  }
}

// Room for what a service hands back: at least the caller's capacity.
constexpr u32 kScratch = 4096;

// Scratch room of at least `capacity` bytes: on the stack for the usual
// small entries (a step of a walk must not pay an allocation and a fill),
// on the heap beyond. Its bytes start undefined; the service writes them.
class ScratchRoom {
 public:
  // A capacity of 4096 stays on the stack and 4097 goes to the heap. size() answers 4096 for
  // smaller requests, so a service may write an entry longer than the caller has room for and Seek
  // can still report its true length.
  explicit ScratchRoom(u32 capacity) {
    if (capacity > kScratch) {
      heap_.reset(new u8[capacity]);
      data_ = heap_.get();
      size_ = capacity;
    }
  }
  ScratchRoom(const ScratchRoom&) = delete;
  ScratchRoom& operator=(const ScratchRoom&) = delete;
  u8* data() { return data_; }
  u32 size() const { return size_; }

 private:
  u8 stack_[kScratch];
  std::unique_ptr<u8[]> heap_;
  u8* data_ = stack_;
  u32 size_ = kScratch;
};

}  // namespace

// Yields the cursor, or null with the reason in `error` if the caller passes one. The new cursor
// is stamped with its bucket and index id before it is handed out.
NxPositionSpec* NxLocalBucket::CreatePositionSpec(NxTransactionResource* resource, int* error,
                                                  short indexId) {
  resource = Resource(resource);
  const NxBkIdxSpecEntry* entry = nullptr;
  NxIndexSpec* spec = GetIndexSpec(indexId, entry, 1);
  int rc = 0;
  NxPositionSpec* cursor = nullptr;
  if (entry == nullptr) {
    rc = ERR_NX_NO_INDEX;
  } else if (entry->MayRead(resource, rc) && (spec == nullptr || spec->IsIndexOpened() == 0)) {
    // MayRead puts its refusal into rc, and that code stands. This branch is reached when reading
    // is allowed but the index has no open tree.
    rc = ERR_NX_NO_INDEX;
  }
  if (rc >= 0) {
    NxPositionalIndexService* service = Positional(spec);
    if (service == nullptr) {
      // A cursor needs a positional service: no cursor is a failure.
      rc = ERR_NX_INDEX_SERVICE_INVALID;
    } else {
      const int made = service->CreatePositionSpec(resource, indexId, spec, cursor);
      if (made < 0 || cursor == nullptr) {
        // The caller must learn why there is no cursor.
        rc = made < 0 ? made : ERR_NX_POSITION_SPEC_INVALID;
        cursor = nullptr;
      } else if (NxLocalBucketCru* local = LocalCursor(cursor)) {
        // Deleting, assigning and seeking find the index again through logicalIndexId, so a cursor
        // without this stamp could not be led back to its tree.
        local->bucket = this;
        local->logicalIndexId = static_cast<i16>(indexId);
      }
    }
  }
  if (error != nullptr) *error = rc;
  return cursor;
}

int NxLocalBucket::DeletePositionSpec(NxPositionSpec* spec) {
  NxLocalBucketCru* cursor = LocalCursor(spec);
  if (cursor == nullptr) return ERR_NX_POSITION_SPEC_INVALID;
  const NxBkIdxSpecEntry* entry = nullptr;
  NxIndexSpec* index = GetIndexSpec(cursor->logicalIndexId, entry, 1);
  NxPositionalIndexService* service = Positional(index);
  if (service == nullptr) return ERR_NX_INDEX_SPEC_INVALID;
  if (service->IsIndexOpen(index) == 0) return ERR_NX_INDEX_NOT_OPEN;
  // The link is cleared before the service's delete, since the cursor must not be touched after
  // it. The earlier returns leave the cursor as it was.
  cursor->bucket = nullptr;
  return service->DeletePositionSpec(spec);
}

int NxLocalBucket::AssignPositionSpec(NxTransactionResource*, NxPositionSpec* target,
                                      NxPositionSpec* source) {
  NxLocalBucketCru* to = LocalCursor(target);
  NxLocalBucketCru* from = LocalCursor(source);
  if (to == nullptr || from == nullptr) return ERR_NX_POSITION_SPEC_INVALID;
  const NxBkIdxSpecEntry* entry = nullptr;
  NxIndexSpec* toSpec = GetIndexSpec(to->logicalIndexId, entry, 1);
  // A source without a bucket is looked up in this one. Otherwise its index id is resolved in its
  // own bucket, because the same id may mean another index elsewhere.
  NxLocalBucket* fromBucket = from->bucket != nullptr ? from->bucket : this;
  NxIndexSpec* fromSpec = fromBucket->GetIndexSpec(from->logicalIndexId, entry, 1);
  NxPositionalIndexService* service = Positional(toSpec);
  NxPositionalIndexService* other = Positional(fromSpec);
  if (service == nullptr || other == nullptr) return ERR_NX_INDEX_SPEC_INVALID;
  if (service != other) return ERR_NX_INTERNAL_ERROR;
  if (service->IsIndexOpen(toSpec) == 0) return ERR_NX_INDEX_NOT_OPEN;
  NxPositionSpec* assigned = target;
  const int rc = service->AssignPositionSpec(assigned, source);
  NxLocalBucketCru* result = LocalCursor(assigned);
  if (rc >= 0 && result != nullptr) result->bucket = from->bucket;
  return rc;
}

int NxLocalBucket::Seek(NxBucketCru* cursor, int count, NxSeekMode mode, u32* keyLength,
                        void* key, u32* dataLength, void* data, u16 flag, bool tryKept) {
  // The entry travels one of two ways: StepKept may write it straight into the caller's buffers,
  // or the service's Seek fills scratch streams from which it is copied. A null length pointer
  // means that half is not wanted.
  NxLocalBucketCru* local = LocalCursor(cursor);
  if (local == nullptr) return ERR_NX_INTERNAL_ERROR;
  NxIndexSpec* spec = CursorIndexSpec(local);
  if (spec == nullptr) return ERR_NX_INDEX_SPEC_INVALID;
  NxPositionalIndexService* service = Positional(spec);
  if (service == nullptr) return ERR_NX_INDEX_SERVICE_INVALID;

  // The caller's buffers get the entry only when it fits their capacity.
  const u32 keyCapacity = keyLength != nullptr ? *keyLength : 0;
  const u32 dataCapacity = dataLength != nullptr ? *dataLength : 0;
  // On overflow the caller learns the size it needs: with room for 8 bytes and a key of 12,
  // *keyLength becomes 12 and the result is ERR_NX_OVERFLOW. The service has already done the seek
  // by then, so the cursor may stand on the new entry.
  auto tell = [&](u32 keyFound, u32 dataFound) {
    const bool fits = (keyLength == nullptr || keyFound <= keyCapacity) &&
                      (dataLength == nullptr || dataFound <= dataCapacity);
    if (keyLength != nullptr) *keyLength = keyFound;
    if (dataLength != nullptr) *dataLength = dataFound;
    return fits ? 0 : ERR_NX_OVERFLOW;
  };
  // A step of one of a walk: the service may answer it straight into the
  // caller's buffers.
  if (tryKept && flag == 0 && mode == NxCURRENT && (count == 1 || count == -1)) {
    // These go in as the room and come back as the entry's lengths. A non-zero answer from
    // StepKept is no error here; it sends the step on to the full seek below.
    u32 keyFound = keyCapacity;
    u32 dataFound = dataCapacity;
    if (service->StepKept(spec, cursor, count, keyLength != nullptr ? key : nullptr, keyFound,
                          dataLength != nullptr ? data : nullptr, dataFound) == 0) {
      return tell(keyFound, dataFound);
    }
  }

  // Otherwise the service writes into scratch buffers.
  ScratchRoom keyRoom(keyCapacity);
  ScratchRoom dataRoom(dataCapacity);
  // The streams get the scratch size rather than the caller's capacity. With a capacity of 10 and
  // an entry of 30 bytes the service has room to write it, and `tell` reports 30. A length of 0
  // stands for a half that is not wanted.
  NxSimpleIndexDataStream keys(0, keyRoom.data(), keyLength != nullptr ? keyRoom.size() : 0);
  NxSimpleIndexDataStream values(0, dataRoom.data(), dataLength != nullptr ? dataRoom.size() : 0);
  const int rc = service->Seek(spec, cursor, count, mode, &keys, &values, flag);
  if (rc != 0) return rc;

  void* foundKey = nullptr;
  void* foundData = nullptr;
  u32 keyFound = 0;
  u32 dataFound = 0;
  (void)keys.Get(foundKey, keyFound, 0);
  (void)values.Get(foundData, dataFound, 0);
  const int fits = tell(keyFound, dataFound);
  if (fits != 0) return fits;
  if (keyLength != nullptr && keyFound != 0 && key != nullptr && foundKey != nullptr) {
    std::memmove(key, foundKey, keyFound);
  }
  if (dataLength != nullptr && dataFound != 0 && data != nullptr && foundData != nullptr) {
    std::memmove(data, foundData, dataFound);
  }
  return 0;
}

namespace {

// An extent entry's key is the object id, its datum the class id, in their
// stored forms; fixed by the record format: asked of the type manager once.
struct ExtentEntry {
  // Both arrays start zeroed, so an id stored shorter than its full form is read with zeros behind
  // it.
  u8 objectId[16] = {};
  u8 classId[8] = {};
  static u32 IdLength() {
    static const u32 length = nxbucket::StoredSize(NxOBJID_T);
    return length;
  }
  static u32 ClassLength() {
    static const u32 length = nxbucket::StoredSize(NxCLID_T);
    return length;
  }
  void LoadInto(NxRef& ref) const { Load(objectId, classId, ref); }
  // The type manager's loads of both ids (those its Load calls), for a
  // caller that loads many entries.
  struct Loads {
    NxTypeLoadFunc id;
    NxTypeLoadFunc cls;
    static Loads Of(const NxTypeMgr* types) { return {types->LoadPtrGet(NxOBJID_T), types->LoadPtrGet(NxCLID_T)}; }
  };
  // Both ids from their full stored forms.
  static void Load(const u8* id, const u8* cls, NxRef& ref, const Loads& loads) {
    (void)loads.id(&ref.oid, id, NX_FORMAT_RECORD, 1);
    (void)loads.cls(&ref.clid, cls, NX_FORMAT_RECORD, 1);
    ref.D = 0;
  }
  static void Load(const u8* id, const u8* cls, NxRef& ref) { Load(id, cls, ref, Loads::Of(nxbucket::Types())); }
};

}  // namespace

// Two entry layouts meet here. A positive index id has a stored reference as its datum and gives
// its key to the caller; the extent has the object id as key and the class id as datum, so
// `keyLength` and `key` stay unused there.
int NxLocalBucket::SeekRef(NxBucketCru* cursor, int count, NxSeekMode mode, NxRef& ref,
                           u32* keyLength, void* key, u16 flag, bool tryKept) {
  NxLocalBucketCru* local = LocalCursor(cursor);
  if (local == nullptr) return ERR_NX_INTERNAL_ERROR;
  if (local->logicalIndexId > 0) {
    u8 data[NxSecRef::kStoredSize + 2] = {};
    // The capacity is exactly one stored reference, so a longer datum comes back as
    // ERR_NX_OVERFLOW and is not cut off.
    u32 dataLength = NxSecRef::kStoredSize;
    const int rc = Seek(cursor, count, mode, keyLength, key, &dataLength, data, flag, tryKept);
    if (rc >= 0) (void)nxbucket::Types()->Load(NxREF_T, &ref, data, NX_FORMAT_RECORD, 1);
    return rc;
  }
  ExtentEntry entry;
  u32 idLength = ExtentEntry::IdLength();
  u32 classLength = ExtentEntry::ClassLength();
  const int rc =
      Seek(cursor, count, mode, &idLength, entry.objectId, &classLength, entry.classId, flag, tryKept);
  if (rc == 0) entry.LoadInto(ref);
  return rc;
}

int NxLocalBucket::SeekRd(NxBucketCru* cursor, int count, NxSeekMode mode, NxRef& out,
                          u32* keyLength, void* key, u16 flag, NxSortOp order) {
  ApplyOrder(order, count, mode);
  out = NxRef();
  NxLocalBucketCru* local = LocalCursor(cursor);
  // FilteredSeek has no way to return a key, so a caller that passes `keyLength` gets the
  // unfiltered seek even when the cursor has a filter.
  if (HasQueryFilter(local) && keyLength == nullptr) {
    return FilteredSeek(Resource(nullptr), cursor, count, mode, out);
  }
  return SeekRef(cursor, count, mode, out, keyLength, key, flag);
}

namespace {

// The service and index spec of a cursor that a run may serve: none for a
// filtered cursor.
NxPositionalIndexService* RunService(NxLocalBucket* bucket, NxLocalBucketCru* local, NxIndexSpec*& spec) {
  spec = nullptr;
  // Runs hand out index entries without consulting the filter, so a filtered cursor is refused and
  // has to step entry by entry.
  if (local == nullptr || HasQueryFilter(local)) return nullptr;
  spec = bucket->CursorIndexSpec(local);
  return spec != nullptr ? Positional(spec) : nullptr;
}

}  // namespace

static_assert(NxLocalBucket::kRunStride >= NxSecRef::kStoredSize, "a run's slot takes a stored reference");

// Has the service fill `run` with stored entries, one per kRunStride bytes, for RefsOfRun to
// decode. The result 0 covers a refused cursor and an error of the service alike; the caller then
// has to step normally.
int NxLocalBucket::RunAhead(NxBucketCru* cursor, int count, NxSortOp order, u8* run, u16 room) {
  NxSeekMode mode = NxCURRENT;
  ApplyOrder(order, count, mode);
  NxIndexSpec* spec = nullptr;
  NxPositionalIndexService* service = RunService(this, LocalCursor(cursor), spec);
  if (service == nullptr) return 0;
  if (run == nullptr) room = 0;
  // Bytes the service leaves unwritten read as zero, so a reference shorter than its slot loads
  // with zeros behind it.
  if (room != 0) std::memset(run, 0, static_cast<size_t>(room) * kRunStride);
  return std::max(0, service->KeptRun(spec, cursor, count, run, kRunStride, room));
}

const ZIRO* NxLocalBucket::RecordFile() const {
  NxLocalAdmin* admin = LocalAdmin();
  NxReplicatorSwitch* records = admin != nullptr ? admin->GetReplicatorSwitch() : nullptr;
  return records != nullptr ? records->GetDataFile() : nullptr;
}

// Decodes slots until one does not load and returns how many did. With a count of 5 and a bad
// third slot the result is 2, and just refs[0] and refs[1] may be used.
u16 NxLocalBucket::RefsOfRun(const NxBucketCru* cursor, const u8* stored, u16 count, NxRef* refs) {
  const NxLocalBucketCru* local = cursor != nullptr ? cursor->cast2NxLocalBucketCru() : nullptr;
  if (local == nullptr) return 0;
  // The type manager's loads, looked up once for the run: the same
  // functions its Load calls for each value.
  NxTypeMgr* types = nxbucket::Types();
  u16 loaded = 0;
  if (local->logicalIndexId > 0) {
    const NxTypeLoadFunc loadRef = types->LoadPtrGet(NxREF_T);
    for (; loaded < count; ++loaded, stored += kRunStride) {
      // A failure comes back as a negative code in the unsigned result.
      if (static_cast<int>(loadRef(&refs[loaded], stored, NX_FORMAT_RECORD, 1)) < 0) break;
    }
    return loaded;
  }
  const ExtentEntry::Loads loads = ExtentEntry::Loads::Of(types);
  const u32 fullId = ExtentEntry::IdLength();
  const u32 fullClass = ExtentEntry::ClassLength();
  for (; loaded < count; ++loaded, stored += kRunStride) {
    // The service's entry: the key's and the datum's lengths, key, datum. A
    // step that would not fit SeekRef's buffers overflows as there.
    const u8 idLength = stored[0];
    const u8 classLength = stored[1];
    // The lengths come from the slot itself, so they are checked before the copies below, which
    // could otherwise run past ExtentEntry's arrays.
    if (idLength > fullId || classLength > fullClass) break;
    if (idLength == fullId && classLength == fullClass) {
      ExtentEntry::Load(stored + 2, stored + 2 + idLength, refs[loaded], loads);
      continue;
    }
    // Shorter ids read as SeekRef reads them: zero behind.
    ExtentEntry entry;
    std::memcpy(entry.objectId, stored + 2, idLength);
    std::memcpy(entry.classId, stored + 2 + idLength, classLength);
    entry.LoadInto(refs[loaded]);
  }
  return loaded;
}

const std::atomic<u64>* NxLocalBucket::RunGuard(NxBucketCru* cursor, u64& value) {
  value = 0;
  NxIndexSpec* spec = nullptr;
  NxPositionalIndexService* service = RunService(this, LocalCursor(cursor), spec);
  return service != nullptr ? service->RunGuard(spec, cursor, value) : nullptr;
}

int NxLocalBucket::StepPastRun(NxBucketCru* cursor, int count, NxRef& out, NxSortOp order) {
  NxSeekMode mode = NxCURRENT;
  ApplyOrder(order, count, mode);
  out = NxRef();
  // A filtered cursor has no runs (RunService); it steps as SeekRd does.
  if (HasQueryFilter(LocalCursor(cursor))) return FilteredSeek(Resource(nullptr), cursor, count, mode, out);
  // The last argument turns tryKept off, so Seek skips StepKept and goes to the service's full
  // seek.
  return SeekRef(cursor, count, mode, out, nullptr, nullptr, 0, false);
}

// Moves the cursor in one call by as many entries as were taken from a run. In reverse order, a
// count of 1 and 3 steps reach the service as -3.
int NxLocalBucket::StepAlongRun(NxBucketCru* cursor, int count, NxSortOp order, int steps) {
  if (steps < 0) return ERR_NX_POSITION_SPEC_INVALID;
  if (steps == 0) return 0;
  NxSeekMode mode = NxCURRENT;
  ApplyOrder(order, count, mode);
  NxIndexSpec* spec = nullptr;
  NxPositionalIndexService* service = RunService(this, LocalCursor(cursor), spec);
  if (service == nullptr) return ERR_NX_POSITION_SPEC_INVALID;
  return service->StepAlongRun(spec, cursor, count * steps);
}

// Reads up to `number` objects and returns in it how many were read. The first object uses the
// caller's move, lock and watch; the following ones move one entry in the sort direction and use
// the preload lock and watch.
int NxLocalBucket::SeekGet(NxTransactionResource* resource, NxBucketCru* cursor, int count,
                           NxSeekMode mode, NxSortOp order, short& number, NxRef* refs,
                           const NxLockSpec* lock, const NxWatchSpec* watch,
                           NxPCBufCollection* buffers, const NxLockSpec* preloadLock,
                           const NxWatchSpec* preloadWatch) {
  ApplyOrder(order, count, mode);
  const int step = order == NxSORT_REVERSE ? -1 : 1;
  resource = Resource(resource);
  const short wanted = number;
  if (refs != nullptr) {
    // Slots beyond the last object read stay empty references.
    for (short i = 0; i < wanted; ++i) refs[i] = NxRef();
  }
  number = 0;
  NxLocalAdmin* admin = LocalAdmin();
  NxLocalBucketCru* local = LocalCursor(cursor);
  const bool filtered = HasQueryFilter(local);
  int rc = 0;
  for (short i = 0; i < wanted; ++i) {
    NxRef ref;
    const int moveBy = i == 0 ? count : step;
    const NxSeekMode from = i == 0 ? mode : NxCURRENT;
    rc = filtered ? FilteredSeek(resource, cursor, moveBy, from, ref)
                  : SeekRef(cursor, moveBy, from, ref, nullptr, nullptr, 0);
    if (rc < 0) break;
    const NxLockSpec* lockNow = i == 0 ? lock : preloadLock;
    const NxWatchSpec* watchNow = i == 0 ? watch : preloadWatch;
    NxWatchSpec watchCopy;
    if (watchNow != nullptr) {
      watchCopy = *watchNow;
      // An invalid origin is replaced by the object just found, in a fresh copy per turn. Writing
      // it into a shared copy would give later objects the first one's origin.
      if (watchCopy.originid.IsInvalid()) watchCopy.originid = ref;
    }
    NxBucket* self = this;
    const NxWatchSpec* watchRead = watchNow != nullptr ? &watchCopy : nullptr;
    rc = admin != nullptr ? admin->GetBuf(resource, nullptr, ref, lockNow, watchRead, 1, 0, buffers,
                                          buffers != nullptr ? kCollectRecords : kRegisterOnly,
                                          self)
                          : ERR_NX_NOT_OPENED;
    if (rc != 0) break;
    // A reference is stored and counted after GetBuf has succeeded, so refs[0] to refs[number - 1]
    // match the objects read.
    if (refs != nullptr) refs[i] = ref;
    ++number;
  }
  // Running out of entries is success once something was read: asked for 3 with 2 left, `number`
  // is 2 and the result 0. With nothing read, ERR_NX_RANGE goes back to the caller. Asking for no
  // objects also returns 0.
  if (rc == 0 || (rc == ERR_NX_RANGE && number > 0)) return 0;
  return rc;
}

int NxLocalBucket::IsIndexOpened(short indexId) {
  const NxBkIdxSpecEntry* entry = nullptr;
  NxIndexSpec* spec = GetIndexSpec(indexId, entry, 0);
  if (spec != nullptr && spec->service != nullptr) return spec->service->IsIndexOpen(spec) != 0;
  // An index that is not open is an answer rather than an error, so the last error is set to 0.
  if (database_ != nullptr) database_->RecordLastError(0);
  return 0;
}

u16 NxLocalBucket::GetMaxKeyLength(short indexId) {
  const NxBkIdxSpecEntry* entry = nullptr;
  NxIndexSpec* spec = GetIndexSpec(indexId, entry, 1);
  return NxMaxKeyLengthOf(spec != nullptr ? spec->service : nullptr);
}

int NxLocalBucket::CheckIndexAvailability(NxIndexMP* path) {
  if (path == nullptr) return ERR_NX_INDEX_SERVICE_INVALID;
  const NxBkIdxSpecEntry* entry = nullptr;
  NxIndexSpec* spec = GetIndexSpec(path->logicalIndexId, entry, 1);
  if (spec == nullptr || spec->service == nullptr) return ERR_NX_INDEX_SERVICE_INVALID;
  return NxHoldsIndexes(spec->service) ? 0 : ERR_NX_INDEX_SERVICE_LOAD;
}
