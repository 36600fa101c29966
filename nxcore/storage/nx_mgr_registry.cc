// The object manager's registries: identities of new objects, watch
// registrations, lock and watch forwarding, the buckets of the open
// classes, temporary ids and the class-number list.
#include <new>
#include <optional>

#include "inc/nxbase.h"
#include "inc/nxbucket.h"
#include "inc/nxcallbackmgr.h"
#include "inc/nxerror.h"
#include "inc/nxinit.h"
#include "inc/nxlock.h"
#include "inc/nxmetatype.h"
#include "inc/nxobject.h"
#include "inc/nxobjspace.h"
#include "inc/nxthreadmgr.h"
#include "inc/nxtransres.h"
#include "nxcore/inc/nxadmin.h"
#include "nxcore/inc/nxcheckers.h"
#include "nxcore/inc/nxmgr.h"
#include "nxcore/inc/nxtempsurrs.h"
#include "nxcore/schema/meta_classes.h"
#include "nxcore/storage/nx_mgr_section.h"

namespace {

u64 RunningNumber(const NxObjId& id) { return (static_cast<u64>(id.H) << 32) | id.L; }

NxObjId FromRunningNumber(u64 n) {
  NxObjId id;
  id.L = static_cast<u32>(n);
  id.H = static_cast<u16>(n >> 32);
  return id;
}

// A failure of opening a bucket that the caller must see as it is.
bool PassesThrough(int rc) {
  return rc == ERR_NX_SUBSCHEMA_OPEN || rc == ERR_NX_FACTORYTAB_MISMATCH ||
         rc == ERR_NX_INDEX_SERVICE_LOAD || rc == ERR_NXC_DISCONNECT;
}

}  // namespace

void NxMgr::Init(unsigned int second, unsigned short third) {
  secondBufferSetting_ = static_cast<u16>(second);
  thirdBufferSetting_ = third;
  if (base_ != nullptr) InitTxRes(base_->CurrentTransactionResource());
}

void NxMgr::InitTxRes(NxTransactionResource* resource) {
  if (resource == nullptr) return;
  (void)resource->InitBuffers(firstBufferSetting_, secondBufferSetting_, thirdBufferSetting_, 0);
}

// ---- Identity ---------------------------------------------------------------

int NxMgr::Register(NxTransactionResource* resource, NxObject* object, NxPtr2SurrTuple*& entry) {
  entry = nullptr;
  if (object == nullptr) return ERR_NX_ILLEGAL_USE;
  if (resource == nullptr || resource->GetObjectSpace() == nullptr) {
    return ERR_NX_TRANSACTION_NO_RESOURCE;
  }
  // An object a load makes registers inside the sections the load holds.
  std::optional<CSChecker> section;
  if (!NxMgrHeldSections::HoldsManagerSection(base_ != nullptr ? base_->GetThreadMgr() : nullptr)) {
    section.emplace("NxMgr::CS", NxCS_NX_MGR, base_);
  }
  NxObjId id = object->GetObjId();
  if (id.IsNull()) {
    if (admin_ == nullptr) return ERR_NX_NO_DATABASE;
    const int rc = admin_->GetNextSurr(id);
    if (rc < 0) return rc;
    // A null id would register the object as no object at all.
    if (id.IsNull()) return ERR_NX_OUT_OF_OBJECT_IDENTIFIERS;
  }
  NxObjectSpace* space = resource->GetObjectSpace();
  if (NxMgrHeldSections::HoldsSpace(space)) {
    space->nts_Register(id, object, entry);
  } else {
    space->Register(id, object, entry);
  }
  return 0;
}

// ---- Watches and locks ------------------------------------------------------

int NxMgr::RegisterWatch(const NxWatchSpec* watch, const NxTransactionResource* resource) {
  if (pWatchs == nullptr) return ERR_NX_NO_TARGET;
  CSChecker section("NxMgr::CS", NxCS_NX_MGR, base_);
  return pWatchs->Register(watch, resource) < 0 ? ERR_NX_NO_TARGET : 0;
}

int NxMgr::UnregisterWatch(const NxWatchSpec* watch, const NxTransactionResource* resource) {
  if (pWatchs == nullptr) return ERR_NX_NOT_WATCHED;
  CSChecker section("NxMgr::CS", NxCS_NX_MGR, base_);
  return pWatchs->Unregister(watch, resource);
}

int NxMgr::GetRegisteredWatches(const NxRef& origin, NxWatchSpecList* list) {
  if (pWatchs == nullptr) return 0;
  return pWatchs->GetRegisteredWatches(origin, list);
}

int NxMgr::LockWatch(NxRef& ref, const NxLockSpec* lock, const NxWatchSpec* watch,
                     const NxTransactionResource* resource, int registerWatch) {
  return LockWatchWith(lock, watch, resource, registerWatch,
                       [&] { return admin_->LockWatch(ref, lock, watch); });
}

int NxMgr::LockWatch(NxVArray* refs, unsigned int count, const NxLockSpec* lock,
                     const NxWatchSpec* watch, const NxTransactionResource* resource,
                     int registerWatch) {
  return LockWatchWith(lock, watch, resource, registerWatch,
                       [&] { return admin_->LockWatch(refs, count, lock, watch); });
}

template <typename Request>
int NxMgr::LockWatchWith(const NxLockSpec* lock, const NxWatchSpec* watch,
                         const NxTransactionResource* resource, int registerWatch,
                         Request request) {
  bool registered = false;
  if (registerWatch != 0 && watch != nullptr) {
    const int rc = RegisterWatch(watch, resource);
    if (rc < 0) return rc;
    registered = true;
  }
  if (lock == nullptr && watch == nullptr) return 0;
  if (admin_ == nullptr) {
    if (registered) (void)UnregisterWatch(watch, resource);
    return ERR_NX_NO_DATABASE;
  }
  const int rc = request();
  // Only a failed request takes back the registration, and only the one
  // made here: a warning keeps the watch, and a watch registered earlier
  // stays with its owner.
  if (rc < 0 && registered) (void)UnregisterWatch(watch, resource);
  return rc;
}

int NxMgr::UnLockWatch(NxRef& ref, const NxLockSpec* lock, const NxWatchSpec* watch,
                       const NxTransactionResource* resource, int unregisterWatch) {
  if (lock != nullptr && (lock->type & 0x8) != 0) return ERR_NX_ILLEGAL_LOCKMODE;
  int unregistered = 0;
  if (unregisterWatch != 0 && watch != nullptr) {
    unregistered = UnregisterWatch(watch, resource);
    if (unregistered != 0) {
      watch = nullptr;
      if (lock == nullptr) return unregistered;
    }
  } else if (lock == nullptr && watch == nullptr) {
    return 0;
  }
  if (admin_ == nullptr) return ERR_NX_NO_DATABASE;
  const int rc = admin_->UnlockWatch(ref, lock, watch, nullptr);
  if (rc == 0) return unregistered;
  if (rc > 0 && unregistered < 0) return unregistered;
  return rc;
}

int NxMgr::UnLockWatch(NxVArray* refs, unsigned int count, const NxLockSpec* lock,
                       const NxWatchSpec* watch, const NxTransactionResource* resource,
                       int unregisterWatch) {
  if (lock != nullptr && (lock->type & 0x8) != 0) return ERR_NX_ILLEGAL_LOCKMODE;
  if (unregisterWatch != 0 && watch != nullptr) {
    if (UnregisterWatch(watch, resource) != 0) {
      watch = nullptr;
      if (lock == nullptr) return 0;
    }
  } else if (lock == nullptr && watch == nullptr) {
    return 0;
  }
  if (admin_ == nullptr) return ERR_NX_NO_DATABASE;
  return admin_->UnlockWatch(refs, count, lock, watch, nullptr);
}

int NxMgr::GoodBye(NxClassDict* dictionary) {
  NxTransactionResource* resource = base_ != nullptr ? base_->CurrentTransactionResource() : nullptr;
  NxObjectSpace* space = resource != nullptr ? resource->GetObjectSpace() : nullptr;
  if (space == nullptr) return 0;
  space->BeginCriticalSection();
  space->nts_ResetDesc(dictionary);
  space->EndCriticalSection();
  return 0;
}

// ---- Buckets ------------------------------------------------------------------

NxBucket* NxMgr::FoundBucket(u16 classNumber) const {
  const u32 before = foundCount_.BeginRead();
  NxBucket* found = nullptr;
  for (const FoundSlot& slot : found_) {
    if (NxSeqCount::Read(slot.classNumber) != classNumber) continue;
    found = NxSeqCount::Read(slot.bucket);
    if (found != nullptr) break;
  }
  return foundCount_.Unchanged(before) ? found : nullptr;
}

void NxMgr::RememberFound(u16 classNumber, NxBucket* bucket) {
  foundCount_.BeginWrite();
  if (bucket == nullptr) {
    for (FoundSlot& slot : found_) NxSeqCount::Write(slot.bucket, static_cast<NxBucket*>(nullptr));
  } else {
    FoundSlot& slot = found_[nextFound_];
    nextFound_ = (nextFound_ + 1) % kFoundSlots;
    NxSeqCount::Write(slot.classNumber, classNumber);
    NxSeqCount::Write(slot.bucket, bucket);
  }
  foundCount_.EndWrite();
}

int NxMgr::GetBucket(const NxClassId& classId, NxBucket*& bucket, unsigned short open) {
  bucket = nullptr;
  if (&classId == &NxInvalidClassId()) return ERR_NX_NO_CLASSDESC;
  // The registry matches class numbers alone, and so does the pair.
  if (NxBucket* known = FoundBucket(classId.classNumber)) {
    bucket = known;
    return 0;
  }
  int found = 0;
  {
    CSChecker lock("NxMgr::GetBucket", NxCS_BUCKET_MAP, base_);
    found = buckets_.Get(bucket, classId, nullptr);
    if (found == 0 && bucket != nullptr) RememberFound(classId.classNumber, bucket);
  }
  if (found == 0 || open == 0) return found;
  // The bucket is opened outside the registry's section: its opening takes
  // the bucket's index section and the index service's, which are taken
  // before the registry's on every other path. A bucket another thread
  // registered meanwhile is kept and this one dropped (OpenBucket).
  NxClassDict* dictionary = admin_ != nullptr ? admin_->GetDictionaryPtr() : nullptr;
  if (dictionary == nullptr) return found;
  if (dictionary == base_) {
    // A dictionary that builds its system classes on first use opens their
    // buckets on first look-up, from the system class of the number as the
    // whole build opens them at the dictionary's open.
    const int opened = dictionary->GetSystemTable()->OpenBucketOnFirstUse(classId.classNumber);
    if (opened < 0) return PassesThrough(opened) ? opened : found;
    if (opened == 0) {
      CSChecker lock("NxMgr::GetBucket", NxCS_BUCKET_MAP, base_);
      return buckets_.Get(bucket, classId, nullptr);
    }
  }
  NxMetaType* desc = nullptr;
  int rc = dictionary->Get(&desc, classId);
  NxMetaPersClass* cls = rc >= 0 && desc != nullptr ? desc->cast2NxMetaPersClass() : nullptr;
  if (rc >= 0 && cls == nullptr) return found;
  if (rc >= 0) rc = admin_->OpenBucket(cls, 0);
  if (rc < 0) return PassesThrough(rc) ? rc : found;
  CSChecker lock("NxMgr::GetBucket", NxCS_BUCKET_MAP, base_);
  return buckets_.Get(bucket, classId, nullptr);
}

int NxMgr::GetBucket(short position, NxBucket*& bucket) {
  CSChecker lock("NxMgr::GetBucket", NxCS_BUCKET_MAP, base_);
  return buckets_.Get(bucket, position);
}

int NxMgr::GetAllBuckets(NxBucketMap& out) {
  CSChecker lock("NxMgr::GetAllBuckets", NxCS_BUCKET_MAP, base_);
  int result = 0;
  for (u32 i = 0; i < buckets_.GetCount(); ++i) {
    NxClassIdSortedMap::Entry entry;
    if (buckets_.NxClassIdSortedMap::Get(static_cast<short>(i), &entry) != 0) break;
    const int rc = out.Insert(entry.classId, static_cast<NxBucket*>(entry.value), nullptr);
    if (rc < 0) return rc;
    if (rc > 0) result = rc;
  }
  return result;
}

namespace {

// Closes and destroys every bucket of the map: the last non-zero close
// result.
int CloseAll(NxBucketMap& map) {
  int result = 0;
  for (u32 i = 0; i < map.GetCount(); ++i) {
    NxClassIdSortedMap::Entry entry;
    if (map.NxClassIdSortedMap::Get(static_cast<short>(i), &entry) != 0) break;
    auto* bucket = static_cast<NxBucket*>(entry.value);
    if (bucket == nullptr) continue;
    const int rc = bucket->Close();
    if (rc != 0) result = rc;
    delete bucket;
  }
  map.Clear();
  return result;
}

// Moves every bucket of from into into and empties from; on a failed
// insert nothing has left from.
int MoveAll(NxBucketMap& from, NxBucketMap& into) {
  for (u32 i = 0; i < from.GetCount(); ++i) {
    NxClassIdSortedMap::Entry entry;
    if (from.NxClassIdSortedMap::Get(static_cast<short>(i), &entry) != 0) break;
    const int rc = into.Insert(entry.classId, static_cast<NxBucket*>(entry.value), nullptr);
    if (rc < 0) {
      into.Clear();
      return rc;
    }
  }
  from.Clear();
  return 0;
}

}  // namespace

// Nobody else reaches a manager being destroyed, and the base's thread
// manager may be gone already: the registry is closed without its section.
NxMgr::~NxMgr() {
  RememberFound(0, nullptr);
  if ((flags_ & NxMGR_RECONNECTING) == 0) (void)CloseAll(buckets_);
  buckets_.Clear();
}

int NxMgr::DeleteAllBuckets(NxBucketMap& map) {
  // The buckets leave the map under the registry's section and are closed
  // after it, as CloseBuckets closes them.
  NxBucketMap closing(base_ != nullptr ? base_->GetThreadMgr() : nullptr);
  {
    CSChecker lock("NxMgr::DeleteAllBuckets", NxCS_BUCKET_MAP, base_);
    if (&map == &buckets_) RememberFound(0, nullptr);
    const int rc = MoveAll(map, closing);
    if (rc < 0) return rc;  // nothing left the map yet
  }
  return CloseAll(closing);
}

int NxMgr::CloseBuckets() {
  // The buckets leave the registry under its section and are closed after
  // it: a bucket's close takes its index section, which is taken before
  // the registry's on the opening paths.
  NxBucketMap closing(base_ != nullptr ? base_->GetThreadMgr() : nullptr);
  {
    CSChecker lock("NxMgr::CloseBuckets", NxCS_BUCKET_MAP, base_);
    RememberFound(0, nullptr);
    // While reconnecting the buckets live on to be registered again.
    if ((flags_ & NxMGR_RECONNECTING) != 0) {
      buckets_.Clear();
      return 0;
    }
    const int rc = MoveAll(buckets_, closing);
    if (rc < 0) return rc;  // nothing left the registry yet
  }
  return CloseAll(closing);
}

int NxMgr::RegisterAllBuckets(NxBucketMap& map) {
  (void)CloseBuckets();
  // A duplicate is closed after the registry's section, as every bucket's
  // close is; the map's class ids are unique, so are the duplicates'.
  NxBucketMap duplicates(base_ != nullptr ? base_->GetThreadMgr() : nullptr);
  int result = 0;
  {
    CSChecker lock("NxMgr::RegisterAllBuckets", NxCS_BUCKET_MAP, base_);
    RememberFound(0, nullptr);
    for (u32 i = 0; i < map.GetCount(); ++i) {
      NxClassIdSortedMap::Entry entry;
      if (map.NxClassIdSortedMap::Get(static_cast<short>(i), &entry) != 0) break;
      auto* bucket = static_cast<NxBucket*>(entry.value);
      if (bucket == nullptr) continue;
      bucket->ReSetClRegId();
      int rc = buckets_.Insert(entry.classId, bucket, nullptr);
      if (rc == ERR_NX_DUPLICATE_ENTRY) {
        rc = duplicates.Insert(entry.classId, bucket, nullptr);
        if (rc >= 0) continue;
      }
      if (rc < 0) {
        result = rc;
        break;
      }
      if (rc > 0) result = rc;
    }
  }
  for (u32 i = 0; i < duplicates.GetCount(); ++i) {
    NxClassIdSortedMap::Entry entry;
    if (duplicates.NxClassIdSortedMap::Get(static_cast<short>(i), &entry) != 0) break;
    (void)static_cast<NxBucket*>(entry.value)->Close();  // a duplicate's close is not reported
  }
  duplicates.Clear();
  return result;
}

// ---- Temporary ids -----------------------------------------------------------

NxObjId NxMgr::NextTempSurr() { return FromRunningNumber(tempSurr_.fetch_add(1)); }

NxObjId NxMgr::GetTempSurr() const { return FromRunningNumber(tempSurr_.load()); }

void NxMgr::SetTempSurr(const NxObjId& id) { tempSurr_.store(RunningNumber(id)); }

// ---- Class-number list -------------------------------------------------------

NxClidList::~NxClidList() { delete[] numbers_; }

bool NxClidList::IsIn(const NxClassId& classId) const {
  for (i32 i = 0; i < count_; ++i) {
    if (numbers_[i] == classId.classNumber) return true;
  }
  return false;
}

int NxClidList::Insert(const NxClassId& classId) {
  if (IsIn(classId)) return -1;
  if (count_ == capacity_) {
    const i32 grown = capacity_ + 32;
    u16* numbers = new (std::nothrow) u16[static_cast<size_t>(grown)];
    if (numbers == nullptr) return ERR_NX_MEMORY;
    for (i32 i = 0; i < count_; ++i) numbers[i] = numbers_[i];
    delete[] numbers_;
    numbers_ = numbers;
    capacity_ = grown;
  }
  numbers_[count_++] = classId.classNumber;
  return 0;
}
