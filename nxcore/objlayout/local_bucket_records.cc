// The local bucket's record work: auto values drawn into a record about
// to be stored, and check-out locks of objects.
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "inc/nxbase.h"
#include "inc/nxbuffer.h"
#include "inc/nxbuffercollection.h"
#include "inc/nxclassidentifier.h"
#include "inc/nxconfig.h"
#include "inc/internal/nxtxnmgr.h"
#include "inc/nxerror.h"
#include "inc/nxondemand.h"
#include "inc/nxfootprint.h"
#include "inc/nxlock.h"
#include "inc/nxlockdesc.h"
#include "inc/nxobjdesc.h"
#include "inc/nxthread.h"
#include "inc/nxmember.h"
#include "inc/nxmemberaccessor.h"
#include "inc/nxmetatype.h"
#include "inc/nxmetatypehandle.h"
#include "inc/nxrecordheader.h"
#include "inc/nxtransres.h"
#include "inc/nxtypmgr.h"
#include "inc/tools/nxhooks.h"
#include "nxcore/inc/nxautovalues.h"
#include "nxcore/inc/nxlocaladmin.h"
#include "nxcore/inc/nxlocalbucket.h"
#include "nxcore/inc/nxmgr.h"
#include "nxcore/inc/nxobjmgr.h"
#include "nxcore/objlayout/local_bucket_internal.h"

namespace {

// "useExistingSequentialId" (global, default 0), read once per process.
std::atomic<int> useExistingSequentialId{-1};

// The cached flag has three states: -1 not read yet, 0 off, 1 on. Threads that find -1 together
// each read the setting and store their own result; relaxed order is enough because the flag
// publishes no other data.
bool UseExistingSequentialId() {
  int known = useExistingSequentialId.load(std::memory_order_relaxed);
  if (known >= 0) return known != 0;
  unsigned short value = 0;
  NxConfig* config = DefaultConfig();
  if (config != nullptr) {
    (void)config->Get(std::string("useExistingSequentialId"), value,
                      static_cast<const std::string*>(nullptr));  // absent: 0
  }
  // Without a configuration the 0 is cached as well, so one that appears later goes unnoticed
  // until NxLocalBucketForgetOnceReadSettings puts back -1.
  useExistingSequentialId.store(value != 0 ? 1 : 0, std::memory_order_relaxed);
  return value != 0;
}

// Whether the stored value at `stored` is the type's zero value.
bool IsZeroValue(NxTypeMgr* types, char type, const void* stored) {
  // The zero value is converted to record format first, because `stored` points into a record and
  // the bytes can only be compared in the same format.
  void* zero = types->DefaultValue(type, 1, 0);
  // A type without a default value counts as not zero, so with the setting on such a member keeps
  // what the record holds.
  if (zero == nullptr) return false;
  std::vector<u8> image(types->DiskLenGet(type, zero, NX_FORMAT_RECORD, 1) + 8);
  const u32 length = types->Store(type, image.data(), zero, NX_FORMAT_RECORD, 1);
  (void)types->Delete(type, zero, 1);
  return std::memcmp(image.data(), stored, length) == 0;
}

// The class number counters of a member are kept under: its declaring
// class, else the record's class.
u16 CounterClass(const NxMember* member, u16 fallback) {
  const u16 declared = member->GetDeclaringClass().GetLocalClassId().classNumber;
  return declared != 0 ? declared : fallback;
}

}  // namespace

// After this the next HandleAutoValues that gets as far as the setting reads the configuration
// again.
void NxLocalBucketForgetOnceReadSettings() {
  useExistingSequentialId.store(-1, std::memory_order_relaxed);
  nxbucket::ForgetTraceMask();
}

// Works in two passes over the members: the first counts them to size the arrays, the second fills
// them. Either array being non-null means the work is done, so repeated calls cost nothing and do
// not add accessors twice.
int NxLocalBucket::_PrepareAutoValueAccessors(NxMetaPersClass* cls) {
  if (seqAccessors_ != nullptr || timestampAccessors_ != nullptr || cls == nullptr) return 0;
  const u32 count = cls->GetNumMemberParams();
  if (count == 0) return 0;
  i32 sequences = 0;
  i32 stamps = 0;
  for (u32 i = 0; i < count; ++i) {
    NxMemberParam* param = cls->GetMemberParamAt(i);
    NxMember* member = param != nullptr ? param->GetMember() : nullptr;
    if (member == nullptr) continue;
    // The two modifier bits are tested independently, so a member carrying both gets an accessor
    // in each array.
    if ((member->GetModifier() & NxINCREMENTONCREATE) != 0) ++sequences;
    if ((member->GetModifier() & NxTIMESTAMPONCREATE) != 0) ++stamps;
  }
  // Both arrays are allocated even when no member qualifies, since the non-null pointers are the
  // mark of a prepared class. With three plain members each array holds one null slot and both
  // counts stay 0, so the loops over them do nothing.
  seqAccessors_ = new NxBufferMemberAccessor*[sequences > 0 ? sequences : 1]();
  timestampAccessors_ = new NxBufferMemberAccessor*[stamps > 0 ? stamps : 1]();
  for (u32 i = 0; i < count; ++i) {
    NxMemberParam* param = cls->GetMemberParamAt(i);
    NxMember* member = param != nullptr ? param->GetMember() : nullptr;
    if (member == nullptr) continue;
    if ((member->GetModifier() & NxINCREMENTONCREATE) != 0) {
      // The count doubles as the next free index, so it must be 0 when the filling starts;
      // _ClearAutoValueAccessors leaves it that way.
      seqAccessors_[seqMemberCount_++] = new NxBufferMemberAccessor(cls, i);
    }
    if ((member->GetModifier() & NxTIMESTAMPONCREATE) != 0) {
      timestampAccessors_[timestampMemberCount_++] = new NxBufferMemberAccessor(cls, i);
    }
  }
  return 0;
}

// Brings the bucket back to the unprepared state. Pointers and counts have to be reset together:
// the pointers let _PrepareAutoValueAccessors run again, and it appends at the counts.
int NxLocalBucket::_ClearAutoValueAccessors() {
  for (i32 i = 0; i < seqMemberCount_; ++i) delete seqAccessors_[i];
  for (i32 i = 0; i < timestampMemberCount_; ++i) delete timestampAccessors_[i];
  delete[] seqAccessors_;
  delete[] timestampAccessors_;
  seqAccessors_ = nullptr;
  timestampAccessors_ = nullptr;
  seqMemberCount_ = 0;
  timestampMemberCount_ = 0;
  return 0;
}

// Fills the automatic members directly in the record buffer, in the order: check version, refresh
// the reference, draw sequence values, write the counters, set timestamps. A failure in one stage
// keeps the later ones from running.
int NxLocalBucket::HandleAutoValues(NxTransactionResource* resource, NxLocalAdmin* admin,
                                    NxPersClassBuffer* buffer, NxRef& ref, NxStoreDeleteOp*,
                                    u32) {
  if (buffer == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  if (admin == nullptr) admin = LocalAdmin();
  NxMetaPersClass* cls = LinkedClass();
  NxRecordHeader header;
  (void)buffer->ReadHeader(header);
  // The accessors locate members by class layout, so a record of another class version is refused
  // before any of them touches the buffer.
  if (cls == nullptr || header.classVersion != cls->GetDescId().version) {
    return ERR_NX_AUTO_VALUE_OLD_VERSION;
  }

  // The object must be known to its extent, or be new.
  int rc = 0;
  // With the extent not open, the accessors may still have to be built from the reference's class,
  // and the refresh goes through the bucket the manager gives for that class. The other branch
  // builds none and uses those already present.
  if (extentOpen_ == 0) {
    NxMetaPersClass* desc = nullptr;
    rc = GetRefClassDesc(ref, desc, 0);
    if (rc >= 0 && seqAccessors_ == nullptr && timestampAccessors_ == nullptr) {
      rc = _PrepareAutoValueAccessors(desc);
    }
    NxBucket* owner = nullptr;
    NxMgr* manager = database_ != nullptr ? database_->GetNxMgr() : nullptr;
    if (rc >= 0) {
      rc = manager != nullptr ? manager->GetBucket(ref.clid, owner, 1) : ERR_NX_NOT_OPENED;
    }
    if (rc >= 0 && owner != nullptr) rc = owner->RefreshObjRef(resource, ref);
  } else {
    rc = RefreshObjRef(resource, ref);
  }
  // An object reported as deleted is treated like a new one and goes on to receive its values.
  if (rc == ERR_NX_ALREADY_DELETED) rc = 0;
  if (rc < 0) return rc;
  // From an oid.B of 2 upward the call succeeds here with the record unchanged and no counter
  // moved.
  if (ref.oid.B > 1) return 0;

  NxTypeMgr* types = nxbucket::Types();
  NxAutoValues* values = admin != nullptr ? admin->GetAutoValues() : nullptr;
  const bool keepExisting = UseExistingSequentialId();
  // Every member is processed; the first failure is reported and then no
  // counter is written, so a record never goes out with a value its
  // counter does not account for.
  int firstError = 0;
  for (i32 i = 0; i < seqMemberCount_; ++i) {
    NxBufferMemberAccessor* accessor = seqAccessors_[i];
    // The accessors are shared by all calls on this bucket, so each is bound to the buffer only
    // for its turn. Errors are kept in `step` instead of returning, so that Off() is reached on
    // every path.
    accessor->Of(buffer);
    const char type = accessor->GetTypeId();
    void* stored = nullptr;
    int step = accessor->_GetPtr(stored, type);
    // With the setting off a new value is drawn whatever the record holds. With it on, a stored 42
    // stays and the counter is not touched, while a stored 0 is replaced by the next value.
    if (step >= 0 && !(keepExisting && !IsZeroValue(types, type, stored))) {
      unsigned int position = 0;
      NxAutoValueEntry* entry = nullptr;
      NxMember* member = accessor->GetMemberDesc();
      step = values == nullptr ? ERR_NX_NOT_OPENED
                               : values->SearchDesc(CounterClass(member, ClassNumber()), position,
                                                    entry);
      if (step >= 0 && (entry == nullptr || entry->typeId != static_cast<u8>(type))) {
        step = ERR_NX_AUTO_VALUE_OLD_VERSION;  // the counter is of another layout
      }
      if (step >= 0) {
        // The counter entry itself is advanced, in memory format; the result is then converted
        // into the record's format at the member's place.
        step = types->GetValue(type, entry->value, types->MemLenGet(type, 1), NX_FORMAT_MEMORY,
                               VALUE_NEXT);
      }
      if (step >= 0) (void)types->Store(type, stored, entry->value, NX_FORMAT_RECORD, 1);
    }
    accessor->Off();
    if (step < 0 && firstError == 0) firstError = step;
  }
  if (firstError < 0) return firstError;
  // One write covers the counters of all sequence members, and it comes before the timestamps, so
  // a timestamp failure leaves the counters already written.
  if (seqMemberCount_ > 0 && admin != nullptr) {
    rc = admin->WriteAutoValueRecord(1);
    if (rc < 0) return rc;
  }

  rc = 0;
  // Timestamps are set regardless of what the record holds; the existing-value setting applies to
  // sequences only. After a failure the remaining members are still stamped and the first error is
  // returned.
  for (i32 i = 0; i < timestampMemberCount_; ++i) {
    NxBufferMemberAccessor* accessor = timestampAccessors_[i];
    accessor->Of(buffer);
    const char type = accessor->GetTypeId();
    void* stored = nullptr;
    int step = accessor->_GetPtr(stored, type);
    if (step >= 0) {
      NxMember* member = accessor->GetMemberDesc();
      const u16 utc = (member->GetModifier() & NxTIMESTAMPISUTC) != 0 ? 1 : 0;
      step = values != nullptr ? values->SetTimestampNow(types, stored, type, utc)
                               : ERR_NX_NOT_OPENED;
    }
    accessor->Off();
    if (step < 0 && rc == 0) rc = step;
  }
  return rc < 0 ? rc : 0;
}

// ---- Check-out ---------------------------------------------------------------------

int NxLocalBucket::CheckOut(NxRef& ref, NxLockSpec& lock, NxCheckOutSpec& spec) {
  NxTransactionResource* resource = Resource(nullptr);
  NxLocalAdmin* admin = LocalAdmin();
  if (admin == nullptr) return ERR_NX_NOT_OPENED;
  // UnCheck chooses the user number by the same rule; the two must stay in step so that the
  // release describes the same user as the check-out.
  const u16 user = resource != nullptr && resource->IsAuthorizationEnabled() != 0 ? 65532 : 65533;
  NxLockDesc desc(lock, resource != nullptr ? resource->GetOwner() : nullptr, user, nullptr);
  NxBucket* self = this;
  return admin->Lock_Watch(resource, ref, &desc, nullptr, nullptr, 1, nullptr, &spec, self);
}

// Releases the objects in list order and stops at the first failure. No transaction is opened
// here, so objects handled before the failure are not taken back by this method. An empty list
// gives 0.
int NxLocalBucket::UnCheck(NxFootPrintList& list, NxLockSpec& lock, NxCheckOutSpec& spec) {
  NxTransactionResource* resource = Resource(nullptr);
  NxLocalAdmin* admin = LocalAdmin();
  NxObjMgr* registry = admin != nullptr ? admin->GetObjMgr() : nullptr;
  if (registry == nullptr) return ERR_NX_NOT_OPENED;
  const u16 user = resource != nullptr && resource->IsAuthorizationEnabled() != 0 ? 65532 : 65533;
  const NxLockDesc checkOutLock(lock, nullptr, user, nullptr);
  NxTLS* tls = NxTLS::GetThreadLocalStorage();
  int rc = 0;
  for (u32 i = 0; i < list.GetCount(); ++i) {
    NxFootPrint footprint;
    rc = list.Get(i, footprint);
    if (rc < 0) return rc;
    // An object the registry does not know is read first, which restores
    // its persistent lock onto its descriptor.
    NxPersClassBuffer read(resource, NxFLAT);
    NxObjDesc* known = nullptr;
    if (registry->SearchInfo(footprint.source, known, nullptr) != 0 || known == nullptr) {
      u16 ok = 0;
      u16 found = 0;
      if (read.Register(ok, footprint.source.oid, found, -1, NxBC_MODE_READ) < 0 || ok == 0) {
        return ERR_NX_ALREADY_DELETED;
      }
      NxBucket* slot = this;
      rc = admin->GetBuffer(resource, &read, footprint.source, nullptr, nullptr, 0, found, nullptr,
                            nullptr, 0, slot, 0, nullptr, nullptr, nullptr, nullptr);
      if (rc < 0) return rc;
    }
    // Each object gets a fresh copy of the lock description, so whatever the release does to it
    // cannot carry over to the next object.
    NxLockDesc each = checkOutLock;
    rc = registry->UnLockWatchTree(resource, tls, footprint.source, &each, nullptr, nullptr, 1,
                                   &spec);
    if (rc == ERR_NX_NOT_LOCKED) {
      // The object came into this process by a copy, which does not bring
      // its stored lock back, or was checked out under another lock mode:
      // the stored records are all there is to give up.
      if (known == nullptr) (void)registry->SearchInfo(footprint.source, known, nullptr);
      // If the registry still has no descriptor, ERR_NX_NOT_LOCKED stands and ends the loop below.
      if (known != nullptr) rc = spec.Delete(footprint.source, database_, known);
    }
    if (rc < 0) return rc;
  }
  return rc;
}

// ---- Footprints ----------------------------------------------------------------------

int NxLocalBucket::FootPrint(NxFootPrintList& list) {
  NxTransactionResource* resource = Resource(nullptr);
  TransactionManager* manager = database_ != nullptr ? database_->InternalTransaction() : nullptr;
  bool began = false;
  int rc = 0;
  // A transaction is begun only when the resource has none running. Inside a caller's transaction
  // the work joins it, and commit or abort remains the caller's decision.
  if (resource != nullptr && resource->GetLevel() < 1) {
    // The footprints are stored together or not at all.
    if (manager == nullptr) return ERR_NX_INTERNAL_ERROR;
    rc = manager->Begin(resource, 0, 1);
    if (rc < 0) return rc;
    began = true;
    rc = 0;
  }
  NxMgr* objects = database_ != nullptr ? database_->GetNxMgr() : nullptr;
  // Runs from the last entry to the first. Counting i from the size down to 1 and reading i - 1
  // keeps the unsigned index from wrapping: three entries are read as 2, 1, 0. Errors leave by
  // break, not return, so that the abort below is reached.
  for (u32 i = list.GetCount(); i > 0 && rc >= 0; --i) {
    NxFootPrint footprint;
    rc = list.Get(i - 1, footprint);
    if (rc < 0) break;
    NxLocalBucket* owner = this;
    // Without a class handle this binds to a default NxClassId, whose lifetime the const reference
    // extends to the end of the loop body.
    const NxClassId& own = classHandle_ != nullptr ? classHandle_->GetDescId() : NxClassId();
    if ((footprint.source.clid != own) != 0) {
      NxBucket* found = nullptr;
      rc = objects != nullptr ? objects->GetBucket(footprint.source.clid, found, 1)
                              : ERR_NX_NOT_OPENED;
      // The cast yields null for a bucket that is not local, which becomes ERR_NX_BUCKET_NOT_FOUND
      // unless GetBucket already failed with its own error.
      owner = dynamic_cast<NxLocalBucket*>(found);
      if (rc >= 0 && owner == nullptr) rc = ERR_NX_BUCKET_NOT_FOUND;
      if (rc < 0) break;
    }
    rc = owner->DoFootPrint(footprint);
  }
  if (!began) return rc < 0 ? rc : 0;
  if (rc < 0) {
    (void)manager->Abort(resource, 0, 1);  // the footprints' failure is the one reported
    return rc;
  }
  rc = manager->Commit(resource, 0, 1);
  return rc < 0 ? rc : 0;
}

// Replaces the source object by a persistent footprint under the same object id, with B set to 0,
// that refers to the copy. The delete comes first; FootPrint's transaction ties the two steps
// together.
int NxLocalBucket::DoFootPrint(NxFootPrint& footprint) {
  NxLocalAdmin* admin = LocalAdmin();
  NxMgr* objects = database_ != nullptr ? database_->GetNxMgr() : nullptr;
  if (admin == nullptr || objects == nullptr) return ERR_NX_NOT_OPENED;
  int rc = admin->Delete(footprint.source, NxFLAT, nullptr, nullptr, 0, nullptr);
  // A positive answer from the delete ends the work as a success, with no footprint stored.
  if (rc > 0) return 0;
  if (rc < 0) return rc;
  NxObjId id = footprint.source.oid;
  id.B = 0;
  NxPtr2SurrTuple* tuple = nullptr;
  auto* object = new NxPersistentFootPrint(database_, &id, tuple);
  object->newRef = footprint.copy;
  rc = objects->Store(Resource(nullptr), object, NxFLAT, nullptr, nullptr, 0);
  (void)object->Forget();  // stored or not, the object leaves memory
  return rc > 0 ? 0 : rc;
}
