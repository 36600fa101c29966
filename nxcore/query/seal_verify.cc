// Seal verification: whether the copies a client worked on are still the
// stored versions. Each object is read (and locked as its flags ask), its
// stored seal compared with the expected one through the ordinary
// evaluation of a seal-check element, and a differing seal recorded on the
// object's client record.
#include "inc/nxbase.h"
#include "inc/nxbucket.h"
#include "inc/nxbuffer.h"
#include "inc/nxbuffercollection.h"
#include "inc/nxbufinfo.h"
#include "inc/nxerror.h"
#include "inc/nxfootprint.h"
#include "inc/nxlock.h"
#include "inc/nxlockdesc.h"
#include "inc/nxobject.h"
#include "inc/nxmetatype.h"
#include "inc/nxobjdesc.h"
#include "inc/nxqtcmparg.h"
#include "inc/nxrecordheader.h"
#include "inc/nxtransres.h"
#include "inc/tools/nxsyslog.h"
#include "nxcore/inc/nxlocaladmin.h"
#include "nxcore/inc/nxlocalbucket.h"
#include "nxcore/inc/nxobjmgr.h"
#include "nxcore/inc/nxqtelem.h"
#include "nxcore/inc/nxsealverifydata.h"

namespace {

// The flags of an entry.
constexpr u16 kLockSecond = 0x0001;
constexpr u16 kLockFirst = 0x0002;
constexpr u16 kReadOptionZero = 0x0004;
constexpr u16 kReadOnly = 0x0008;

bool IsFootPrint(const NxClassId& id) {
  const NxClassId footprint = NxPersistentFootPrint::ClassIdentifier.GetLocalClassId();
  return id.classNumber == footprint.classNumber;
}

// The stored seal of the record against the expected one: 1 equal, 0
// different, or a negative code when the comparison could not run.
int CompareSeal(NxBase* base, const NxRef& ref, NxMetaPersClass* cls, NxPersClassBuffer* record,
                const NxSeal& expected) {
  NxClassBuffer part(record, cls->GetNumVarParams(), cls->GetFixedParamSize(), 1);
  NxQTBufCmpArgs arg(base, ref);
  arg.classDesc = cls;
  arg.classBuffer = &part;
  NxQTSealCheckElem check(base->GetTypeMgr(), cls->GetSealParam());
  int rc = check.AttachValue(expected);
  if (rc < 0) return rc;
  int err = 0;
  const int truth = check.Compare(&arg, err);
  if (err < 0) return err;
  // A stored seal the comparison could not decide is not the expected one.
  if (err == WRN_NX_UNCOMPARABLE) return 0;
  return truth != 0 ? 1 : 0;
}

}  // namespace

int NxLocalAdmin::VerifySeal(NxTransactionResource* resource, NxSealVerifyDataList* list,
                             const NxLockSpec* first, const NxLockSpec* second,
                             NxIntList* results) {
  if (list == nullptr || results == nullptr || resource == nullptr || base_ == nullptr) {
    return ERR_NX_ILLEGAL_PARAMETER;
  }
  short user = -3;
  (void)base_->GetCurrentUser(user);  // without a login the lock names no user
  const NxTransaction* owner = resource->GetOwner();
  const NxLockSpec none;
  NxLockDesc firstLock(first != nullptr && first != NxNIL_LOCKSPEC ? *first : none, owner,
                       static_cast<u16>(user), nullptr);
  NxLockDesc secondLock(second != nullptr && second != NxNIL_LOCKSPEC ? *second : none, owner,
                        static_cast<u16>(user), nullptr);
  NxBucket* bucket = nullptr;
  int overall = 0;
  for (u32 i = 0; i < list->GetCount(); ++i) {
    NxSealVerifyData entry;
    if (list->Get(i, &entry) < 0) break;
    const int result = RegisterAndVerify(resource, &entry, &firstLock, &secondLock, bucket);
    if (results->Insert(results->GetCount(), &result) < 0) return ERR_NX_MEMORY;
    if (result != 0) overall = WRN_NX_APPLY;
  }
  return overall;
}

int NxLocalAdmin::RegisterAndVerify(NxTransactionResource* resource, const NxSealVerifyData* data,
                                    NxLockDesc* first, NxLockDesc* second, NxBucket*& bucket) {
  if (resource == nullptr || data == nullptr || base_ == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  NxObjMgr* registry = GetObjMgr();
  if (registry == nullptr) return ERR_NX_NOT_OPENED;
  // 1.
  NxRef ref = data->ref;
  const NxSeal expected = data->seal;
  NxLockDesc* lock = nullptr;
  if ((data->flags & kLockFirst) != 0) {
    lock = first;
  } else if ((data->flags & kLockSecond) != 0) {
    lock = second;
  }
  if (lock != nullptr && lock->mode == NxLK_NONE) lock = nullptr;
  const u16 clientRead = (data->flags & kReadOptionZero) != 0 ? 0 : 1;
  // 2.
  u16 ok = 0;
  u16 found = 0;
  NxObjId id = ref.oid;
  NxPersClassBuffer record(ok, resource, id, found, NxBC_MODE_READ, NxDEEP);
  if (ok == 0 || record.GetBufInfo() == nullptr) return ERR_NX_ALREADY_DELETED;
  // 3. A failed read leaves no registration of its own behind.
  // The read takes the record's descriptor itself, inside its section.
  const int read = GetBuffer(resource, &record, ref, lock, nullptr, clientRead, found, nullptr,
                             nullptr, 0, bucket, 0, nullptr, nullptr, nullptr, nullptr);
  if (read < 0) {
    // A record of another class at the id: a footprint when the object
    // moved, else the object the client worked on is gone.
    if (read == ERR_NX_DIFFERENT_CLID) {
      return IsFootPrint(ref.clid) ? ERR_NX_OBJECT_MOVED : ERR_NX_ALREADY_DELETED;
    }
    return read;
  }
  auto unregister = [&](int code) {
    (void)registry->UnregisterClient(resource, nullptr, nullptr, ref, clientRead, 1);
    return code;
  };
  // 4.
  NxRecordHeader header;
  if (record.ReadHeader(header) <= 0) return unregister(ERR_NX_ALREADY_DELETED);
  const NxRef stored = header.GetRef();
  if (IsFootPrint(stored.clid)) return unregister(ERR_NX_OBJECT_MOVED);
  if (stored.oid.L != data->ref.oid.L || stored.oid.H != data->ref.oid.H ||
      stored.clid.classNumber != data->ref.clid.classNumber) {
    return unregister(ERR_NX_ALREADY_DELETED);
  }
  ref.clid.version = stored.clid.version;
  // 5.
  if ((data->flags & kReadOnly) != 0) return 0;
  // 6.
  NxClassDict* dict = base_->GetDictionary();
  if (dict == nullptr) return unregister(ERR_NX_NOT_OPENED);
  NxMetaType* own = nullptr;
  int rc = dict->GetWithVersion(&own, stored.clid);
  if (rc >= 0 && own == nullptr) rc = ERR_NX_NO_CLASSDESC;
  if (rc < 0) return unregister(rc);
  NxMetaType* newest = nullptr;
  rc = dict->GetNewestVersion(&newest, stored.clid.classNumber);
  // A look-up that answers success without a description must not let the
  // object pass as unchanged.
  if (rc >= 0 && newest == nullptr) rc = ERR_NX_NO_CLASSDESC;
  if (rc < 0) return unregister(rc);
  NxMetaPersClass* newestClass = newest->cast2NxMetaPersClass();
  if (newestClass == nullptr || newestClass->GetSealParam() == nullptr) return 0;
  NxMetaPersClass* cls = own->cast2NxMetaPersClass();
  int same = 0;
  if (cls == nullptr || cls->GetSealParam() == nullptr) {
    // A version without seal member: the stored seal counts as zero.
    same = expected == NxSeal() ? 1 : 0;
  } else {
    // 7.
    same = CompareSeal(base_, ref, cls, &record, expected);
    if (same == ERR_NX_MEMBER_TYPE_MISMATCH || same == ERR_NX_NO_MEMBER) {
      // The description's own seal member does not fit its record: that is
      // an inconsistency, and the object cannot be taken as unchanged.
      NxSystemLog()->LogPermanent(NX_SYSLOG_ERROR, "SealComparison wrong.");
      same = ERR_NX_INTERNAL_ERROR;
    }
  }
  if (same == 1) return 0;
  // 9. A failed comparison gives back what the read took.
  auto giveBack = [&](int code) {
    if (lock != nullptr) {
      (void)registry->Unmode4Client(resource, ref, lock, nullptr, nullptr, 0);
      return code;
    }
    return unregister(code);
  };
  if (same < 0) return giveBack(same);
  // 8.
  NxObjDesc* desc = nullptr;
  NxClientInfo* client = nullptr;
  rc = registry->RegisterClient(resource, nullptr, nullptr, ref, desc, nullptr, nullptr, 0, 1, 0,
                                0, 0, dynamic_cast<NxLocalBucket*>(bucket), &client);
  if (rc < 0) return giveBack(rc);
  if (client != nullptr) {
    if (client->accessCount != 0) --client->accessCount;
    client->level = 0;  // the seal mark: the next write finds the copy stale
  }
  return ERR_NX_OBJECT_MODIFIED;
}
