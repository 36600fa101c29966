/*
 * Holds a descriptor's critical section for one call, resolves a reference to its bucket and
 * class, and deletes or reads the record behind it. A DescSection records on entry which way it
 * came in, and Leave picks the matching exit from that. DeleteRecord loops over RepairedBlockId,
 * passing each corrected block id back through its reference arguments. Key extraction goes
 * through KeysVersionOf first and needs WithConvertedRecord only when that yields a class other
 * than the record's own.
 */
#include "nxcore/storage/admin_object_paths.h"

#include "inc/internal/nxsecerr.h"
#include "inc/nxbase.h"
#include "inc/nxbucket.h"
#include "inc/nxbufinfo.h"
#include "inc/nxbuffer.h"
#include "inc/nxbuffercollection.h"
#include "inc/nxerror.h"
#include "inc/nxlockdesc.h"
#include "inc/nxmetatype.h"
#include "inc/nxobjdesc.h"
#include "inc/nxsubobjqueue.h"
#include "inc/nxtransres.h"
#include "nxcore/inc/nxlocaladmin.h"
#include "nxcore/inc/nxlocalbucket.h"
#include "nxcore/inc/nxmgr.h"
#include "nxcore/inc/nxobjmgr.h"
#include "nxcore/inc/nxrepswitch.h"
#include "nxcore/inc/nxzirochecker.h"

namespace nxpaths {

// Only a successful call sets registry_, and that is what later sends Leave through ExitCS with
// csState_ instead of through the root's ExitCritical.
int DescSection::Register(NxObjMgr* registry, NxTransactionResource* resource, NxRef& ref,
                          u16 access, NxLocalBucket* bucket, NxObjDesc*& desc,
                          NxClientInfo*& client) {
  if (registry == nullptr) return ERR_NX_NOT_OPENED;
  csState_ = -1;
  const int rc = registry->RegisterClient(resource, nullptr, &csState_, ref, desc, nullptr,
                                          nullptr, access, 0, 1, 0, 0, bucket, &client);
  if (rc < 0) {
    // The call was given the address of csState_, so it is put back to -1; held_ stays false and
    // Leave then does nothing.
    csState_ = -1;
    return rc;
  }
  registry_ = registry;
  desc_ = desc;
  held_ = true;
  return rc;
}

int DescSection::Enter(NxTransactionResource* resource, NxObjDesc* desc, NxClientInfo*& client) {
  NxObjectDesc* root = desc->GetRoot();
  entered_ = root->BeginCritical(nullptr, -1, 0);
  // Any non-negative answer counts as entered, but Leave exits the root only for exactly 0: after
  // a 1 the section is held here and ExitCritical is not called.
  if (entered_ < 0) return entered_;
  desc_ = desc;
  held_ = true;
  client = root->FindClientInfo(resource != nullptr ? resource->GetOwner() : nullptr);
  return 0;
}

int DescSection::EnterRecord(NxObjMgr* registry, NxTransactionResource* resource,
                             const NxRef& ref, NxBufInfo* record, NxObjDesc*& desc,
                             NxClientInfo*& client) {
  if (registry == nullptr) return ERR_NX_NOT_OPENED;
  // A local takes the answer so that a failed entry leaves this value's own state as it was.
  int entered = -1;
  const int rc = registry->EnterRecordDesc(nullptr, ref, record, desc, entered);
  if (rc < 0) return rc;
  entered_ = entered;
  desc_ = desc;
  held_ = true;
  client = desc->GetRoot()->FindClientInfo(resource != nullptr ? resource->GetOwner() : nullptr);
  return 0;
}

void DescSection::Leave() {
  if (!held_) return;
  // Cleared before the exit, so the destructor's Leave after an explicit one does nothing.
  held_ = false;
  if (registry_ != nullptr) {
    (void)registry_->ExitCS(nullptr, desc_, &csState_, 0);  // an owned section always exits
  } else if (entered_ == 0) {
    (void)desc_->GetRoot()->ExitCritical(nullptr, 0);
  }
}

void DescSection::Unregister(NxObjMgr* registry, NxTransactionResource* resource, NxRef& ref) {
  // Nothing is left to take back when the registration is gone already.
  if (registry != nullptr) (void)registry->UnregisterClient(resource, nullptr, nullptr, ref, 0, 1);
}

int TakeBucket(NxBase* base, const NxRef& ref, NxBucket*& slot, NxLocalBucket*& bucket) {
  // A filled slot is used as it is, and base may then be null; an empty one is filled by GetBucket
  // and keeps that bucket for the caller's next call.
  if (slot == nullptr) {
    NxMgr* manager = base != nullptr ? base->GetNxMgr() : nullptr;
    if (manager == nullptr) return ERR_NX_BUCKET_NOT_FOUND;
    const int rc = manager->GetBucket(ref.clid, slot, 1);
    if (rc < 0) return rc;
  }
  bucket = AsLocalBucket(slot);
  return bucket != nullptr ? 0 : ERR_NX_BUCKET_NOT_FOUND;
}

int ClassOf(NxLocalBucket* bucket, NxRef& ref, u16 withVersion, NxMetaPersClass*& cls) {
  // Cleared first so that a null afterwards means no description was found, whatever the call
  // returned.
  cls = nullptr;
  const int rc = bucket->GetRefClassDesc(ref, cls, withVersion);
  if (rc < 0) return cls != nullptr ? rc : ERR_NX_NO_CLASSDESC;
  return cls != nullptr ? 0 : ERR_NX_NO_CLASSDESC;
}

ScratchBuffer::ScratchBuffer(NxTransactionResource* resource, NxObjDesc* desc, int level)
    : buffer_(std::make_unique<NxPersClassBuffer>(resource, NxFLAT)) {
  u16 ok = 0;
  u16 found = 0;
  NxObjId id = desc->ref.oid;
  const short at = static_cast<short>(level == 0 ? -2 : desc->Level());
  // A constructor has no result to return, so all three conditions end up in Registered(), which
  // callers check before they use Get().
  registered_ = buffer_->Register(ok, id, found, at, NxBC_MODE_WRITE) >= 0 && ok != 0 &&
                buffer_->GetBufInfo() != nullptr;
}

// Defined here because the header only forward-declares NxPersClassBuffer, and unique_ptr needs
// the complete type to delete it.
ScratchBuffer::~ScratchBuffer() = default;

NxObjId WithBlock(const NxObjId& id, u32 blockId) {
  NxObjId out = id;
  out.B = blockId;
  return out;
}

u32 RepairedBlockId(NxLocalAdmin* admin, NxTransactionResource* resource, const NxRef& ref,
                    NxObjDesc* desc, u32 blockId) {
  // Block ids 0 and 1 never count as a find. With blockId 7 and a descriptor at 9 the answer is 9
  // without a lookup; with both at 7 the lookup decides.
  if (desc != nullptr && desc->ref.oid.B > 1 && desc->ref.oid.B != blockId) {
    return desc->ref.oid.B;
  }
  NxRef look = ref;
  look.oid.B = 0;
  if (admin->RefreshObjRef(resource, look, nullptr, 1) != 0) return 0;
  // Returning the id that just failed would only repeat the same call.
  if (look.oid.B <= 1 || look.oid.B == blockId) return 0;
  if (desc != nullptr) desc->ref.oid.B = look.oid.B;
  return look.oid.B;
}

int DeleteRecord(NxLocalAdmin* admin, NxTransactionResource* resource, NxRef& ref,
                 NxObjDesc* desc, u32& blockId) {
  NxReplicatorSwitch* sw = admin->GetReplicatorSwitch();
  NxBase* base = admin->GetBase();
  NxZIROChecker checker(ref);
  // Each repair moves to another block id; three tries cover the
  // descriptor's id and one found by lookup.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const int rc = sw->nrp_RecordDelete(resource, blockId, &checker, nullptr);
    if (rc >= 0) return 0;
    // Only these two errors can mean a stale block id; any other ends the loop at once.
    if (rc != SEC_ERR_NO_RECORD && rc != ERR_NX_DIFFERENT_SURR) {
      return base != nullptr ? base->MapOperationalErrorCodes(rc) : rc;
    }
    const u32 found = RepairedBlockId(admin, resource, ref, desc, blockId);
    if (found > 1) {
      // Both are the caller's variables, so they name the new place after the return. Starting at
      // 7 with the descriptor at 9 and a lookup that finds 12, the tries are 7, 9 and 12.
      blockId = found;
      ref.oid.B = found;
      continue;
    }
    if (desc != nullptr) desc->ref.oid.B = 0;
    // Returned unmapped and before the free-space check, which therefore applies to
    // SEC_ERR_NO_RECORD alone.
    if (rc == ERR_NX_DIFFERENT_SURR) return rc;
    // The cluster is free space: the record was freed already.
    const i16 status = sw->ZIRO_ErrStat();
    if (status == SEC_ERR_IS_FREE_AREA || status == SEC_ERR_IS_FREE_AREA_END) {
      return ERR_NX_ALREADY_DELETED;
    }
    return base != nullptr ? base->MapOperationalErrorCodes(rc) : rc;
  }
  // Reached only when the third repair named yet another id, so blockId and ref then hold one that
  // was not tried.
  return ERR_NX_DIFFERENT_SURR;
}

int ExtractSubObjects(NxMetaPersClass* cls, NxPersClassBuffer* buffer, NxSubObjQueue& queue,
                      u16 clearing) {
  NxSubObjQueuePosition pos;
  int rc = queue.InitW(cls, &pos);
  buffer->ResetPosition();
  if (rc >= 0) rc = cls->ExtractSubObjs(buffer, queue, pos, 0, NxEXTRACT_COUNT_ONLY);
  // The counting pass has moved pos and the buffer, so both start over before the filling pass.
  if (rc >= 0) rc = queue.InitW(cls, &pos);
  buffer->ResetPosition();
  if (rc >= 0) rc = cls->ExtractSubObjs(buffer, queue, pos, 0, clearing);
  buffer->ResetPosition();
  return rc < 0 ? rc : 0;
}

NxMetaPersClass* KeysVersionOf(NxMetaPersClass* cls, NxPersClassBuffer* record) {
  if (cls == nullptr || record == nullptr || record->GetBufInfo() == nullptr) return nullptr;
  unsigned short converts = 0;
  NxMetaPersClass* newest = cls->GetNewestVersion(converts);
  return newest != nullptr ? newest : cls;
}

int WithConvertedRecord(NxLocalAdmin* admin, NxMetaPersClass* cls, NxMetaPersClass* newest,
                        NxPersClassBuffer* record,
                        const std::function<int(NxMetaPersClass*, NxPersClassBuffer*)>& keys) {
  // The shared record stays as stored; the keys come from a converted copy
  // that belongs to no collection.
  NxBufInfo scratchInfo(nullptr, 64, record->GetBufInfo()->GetPrefixSize(), 64);
  NxPersClassBuffer converted(nullptr, NxDEEP);
  converted.Adopt(&scratchInfo);
  const int rc = admin->ConvertBuffer(cls, record, newest, &converted);
  // Done before the error check, so the caller gets its record back at the start on either
  // outcome.
  record->ResetPosition();
  if (rc < 0) return rc;
  converted.ResetPosition();
  // The copy and its buffer info are locals, so keys must not keep a pointer to them past its
  // return.
  return keys(newest, &converted);
}

}  // namespace nxpaths
