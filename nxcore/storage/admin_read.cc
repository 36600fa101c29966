// The object read path of the local administration: a reference becomes a
// record registered in the transaction resource, with the transaction
// registered as a client of the object's descriptor, the requested lock
// and watch applied, rights checked, the record converted to the wanted
// class version and the descriptor's keys and sub-objects extracted.
//
// Every failure gives back what the call registered: no lock, watch or
// client registration and no owner wait on the shared record is left.
#include <memory>
#include <optional>

#include "inc/internal/nxdbevent.h"
#include "inc/internal/nxsecerr.h"
#include "inc/internal/nxziro.h"
#include "inc/nxaccesspattern.h"
#include "inc/nxbase.h"
#include "inc/nxbufinfo.h"
#include "inc/nxbuffer.h"
#include "inc/nxbuffercollection.h"
#include "inc/nxerror.h"
#include "inc/nxmember.h"
#include "inc/nxmetatype.h"
#include "inc/nxobject.h"
#include "inc/nxmetatypehandle.h"
#include "inc/nxobjdesc.h"
#include "inc/nxpcbufcoll.h"
#include "inc/nxrefcontainers.h"
#include "inc/nxrecordheader.h"
#include "inc/nxrights.h"
#include "inc/nxsubobjqueue.h"
#include "inc/nxthread.h"
#include "inc/nxtransaction.h"
#include "inc/nxtransres.h"
#include "inc/nxtxnmodel.h"
#include "inc/tools/nxsyslog.h"
#include "nxcore/inc/nxbaseclasseswalker.h"
#include "nxcore/inc/nxcheckers.h"
#include "nxcore/inc/nxlocaladmin.h"
#include "nxcore/inc/nxlocalbucket.h"
#include "nxcore/inc/nxmgr.h"
#include "nxcore/inc/nxobjmgr.h"
#include "nxcore/inc/nxrepswitch.h"
#include "nxcore/inc/nxzirochecker.h"
#include "nxcore/storage/admin_object_paths.h"
#include "nxcore/storage/admin_read.h"
#include "nxcore/storage/db_config.h"
#include "storage/read_place.h"

namespace {

// The base's event category and type of a damaged object record.
constexpr int kErrorCategory = 1;
constexpr unsigned kCorruptedRecordType = 0x10005u;
// The block file's answer for a cluster that starts no record of the
// object asked for.
constexpr int kNoRecordAtBlock = SEC_ERR_NO_RECORD;

// Whether a read's failure is one the record's own bytes answer (its
// length, its clusters, its checksum) rather than the medium: for another
// object's record, the block file's check of the object id answers first.
bool AnsweredByRecordBytes(int rc) {
  return rc == SEC_ERR_HEADER_CHECKSUM || rc == SEC_ERR_NO_RECORD ||
         rc == SEC_ERR_BUFFER_CORRUPTED || rc == SEC_ERR_NO_MEMORY;
}

// Stops the walk at the class whose number is looked for.
class DerivationWalker : public _NxBaseClassesWalker {
 public:
  explicit DerivationWalker(u16 wanted) : wanted_(wanted) {}
  int Handle(NxMetaClass* cls) override {
    return cls != nullptr && cls->GetDescId().classNumber == wanted_ ? -1 : 0;
  }

 private:
  u16 wanted_;
};

}  // namespace

namespace nx_read {

bool DerivesFrom(NxMetaClass* cls, u16 baseNumber) {
  if (cls == nullptr) return false;
  if (cls->GetDescId().classNumber == baseNumber || baseNumber == 0) return true;
  DerivationWalker walker(baseNumber);
  return walker.Walk(cls) < 0;
}

bool Descriptors::AsksLock(const NxLockSpec* lock) {
  return lock != nullptr && lock != NxNIL_LOCKSPEC && lock->mode != NxLK_NONE;
}

Descriptors::Descriptors(const NxLockSpec* lock, const NxWatchSpec* watch,
                         const NxTransaction* owner, u16 client, const NxRef& watched) {
  if (AsksLock(lock)) {
    lock_.emplace(*lock, owner, client, nullptr);
  }
  if (watch != nullptr && watch != NxNIL_WATCHSPEC && watch->mode != NxWATCH_NONE) {
    watch_.emplace(*watch, owner, watched);
  }
}

int ExtractBehavior() {
  static const int value = [] {
    int v = 0;
    (void)nx_storage::ReadDatabaseKey("", "extractBehavior", nx_storage::KeyScope::kGlobalOnly, v);
    return v;  // missing: 0
  }();
  return value;
}

bool GoesOn(NxDepthMode depth, u32 entryFlags) {
  if (depth == NxFLAT) return false;
  if ((entryFlags & NxDEPENDQUALIFIER) != 0) return true;
  if (depth == NxSHALLOW) return false;
  if (depth == NxNO_ONDEMAND) return (entryFlags & NxSubObjQueue::kOnDemandFlag) == 0;
  return true;
}

int RegisterRecord(NxPersClassBuffer* buffer, const NxRef& ref, u16& filled, bool plain) {
  if (buffer->GetBufInfo() != nullptr) return 0;
  u16 registered = 0;
  u16 found = 0;
  NxObjId id = ref.oid;
  const u16 mode = plain && buffer->ReadsAlone() ? NxBC_MODE_READ_ALONE : NxBC_MODE_READ;
  const int rc = buffer->Register(registered, id, found, -1, mode);
  if (rc < 0 || registered == 0 || buffer->GetBufInfo() == nullptr) return ERR_NX_ALREADY_DELETED;
  if (found != 0) filled = 1;
  return 0;
}

void ReleaseOwnerWait(NxPersClassBuffer* buffer, u16 filled, NxTLS* tls) {
  if (filled != 0 || buffer == nullptr || buffer->GetBufInfo() == nullptr) return;
  buffer->GetBufInfo()->ClrWaitForOtherThreads(tls);
}

int StoreObjectRights(NxTransactionResource* resource, const NxRef& ref, NxClientInfo* client,
                      const NxRights& bucketRights, NxClientAttrRight* attribute) {
  if (client == nullptr || (client->rights.value & NxRIGHTS_DETERMINED) != 0) return 0;
  if (attribute == nullptr) {
    client->SetRight(bucketRights);
    return 0;
  }
  // The conditions read the object: read is granted while they run.
  client->SetRight(NxRights(1, 0, 0));
  NxRights granted;
  granted.value = static_cast<u16>(bucketRights.value & NxRIGHTS_ALL);
  const int rc = attribute->EvaluateRight(resource, ref, granted);
  client->ClearRight();
  if (rc < 0) return rc;
  client->SetRight(granted);
  return 0;
}

}  // namespace nx_read

using nx_read::ReleaseOwnerWait;

int NxLocalAdmin::FindBucket(NxRef& ref, NxBucket*& bucket) {
  if (bucket != nullptr && bucket->GetClassHandle() != nullptr &&
      bucket->GetClassHandle()->GetDescId().classNumber == ref.clid.classNumber) {
    return 0;
  }
  NxMgr* manager = base_ != nullptr ? base_->GetNxMgr() : nullptr;
  if (manager == nullptr) return ERR_NX_NOT_OPENED;
  NxBucket* found = nullptr;
  const int rc = manager->GetBucket(ref.clid, found, 1);
  if (rc < 0) return rc;
  if (found == nullptr) return ERR_NX_BUCKET_NOT_FOUND;
  bucket = found;
  return 0;
}

int NxLocalAdmin::Get(NxPersClassBuffer* buffer, NxRef& ref, const NxLockSpec* lock,
                      const NxWatchSpec* watch, unsigned short clientRead, unsigned short filled,
                      NxPCBufCollection* collection, short count, NxRef* refs, int* results,
                      const NxLockSpec* listLock, const NxWatchSpec* listWatch,
                      unsigned originCounter, NxBucket* bucket) {
  // The record is registered in the buffer's resource: a buffer made for
  // one of this database's resources reads in that one, so the record and
  // the client registration never fall apart, and the current
  // transaction is not looked up again on every load.
  NxTransactionResource* resource = buffer != nullptr ? buffer->GetTransactionResource() : nullptr;
  if (resource == nullptr || resource->GetBase() != base_) {
    resource = base_ != nullptr ? base_->CurrentTransactionResource() : nullptr;
  }
  if (resource == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  NxBucket* slot = bucket;
  const u16 flags = clientRead != 0 ? 0x0400 : 0x0408;
  return GetBuf(resource, buffer, ref, lock, watch, clientRead, filled, collection, count, refs,
                results, listLock, listWatch, originCounter, flags, slot, nullptr);
}

int NxLocalAdmin::GetBuf(NxTransactionResource* resource, NxPersClassBuffer* buffer, NxRef& ref,
                         const NxLockSpec* lock, const NxWatchSpec* watch, u16 clientRead,
                         u16 filled, NxPCBufCollection* collection, u16 flags,
                         NxBucket*& bucket) {
  return GetBuf(resource, buffer, ref, lock, watch, clientRead, filled, collection, 0, nullptr,
                nullptr, nullptr, nullptr, 0, flags, bucket, nullptr);
}

int NxLocalAdmin::GetBuf(NxTransactionResource* resource, NxPersClassBuffer* buffer, NxRef& ref,
                         const NxLockSpec* lock, const NxWatchSpec* watch, u16 clientRead,
                         u16 filled, NxPCBufCollection* collection, short count, NxRef* refs,
                         int* results, const NxLockSpec* listLock, const NxWatchSpec* listWatch,
                         u32 originCounter, u16 flags, NxBucket*& bucket,
                         NxMetaPersClass* target) {
  if (resource == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  // A read the caller gives no buffer reads into one of its own.
  if (buffer == nullptr) {
    NxPersClassBuffer own(resource, NxDEEP);
    return GetBuf(resource, &own, ref, lock, watch, clientRead, filled, collection, count, refs,
                  results, listLock, listWatch, originCounter, flags, bucket, target);
  }
  // 1.
  NxTLS* tls = NxTLS::GetThreadLocalStorage();
  const NxTransaction* t = resource->GetOwner();
  // The client number names a lock's holder: asked only for a read that
  // locks.
  const bool locks =
      nx_read::Descriptors::AsksLock(lock) || nx_read::Descriptors::AsksLock(listLock);
  const u16 client = locks ? resource->GetCurrentClientNumber() : NxLK_NO_CLIENT;
  nx_read::Descriptors main(lock, watch, t, client, ref);
  nx_read::Descriptors list(listLock, listWatch, t, client, ref);
  // 2.
  if (ref.clid.classNumber == 0) {
    if (ref.oid.IsNull()) return ERR_NX_NO_REFERENCE;
    const int rc = RefreshObjRef(resource, ref, nullptr, 0);
    if (rc < 0) return rc;
    if (rc == 0 && ref.clid.classNumber == 0) return ERR_NX_NO_CLASSDESC;
  }
  // 3.
  int rc = FindBucket(ref, bucket);
  if (rc < 0) return rc;
  // A read of one object by id meets its record's page and its descriptor
  // some thousand instructions from here, each a chain of cache misses in
  // a database of many objects: the page's slot in the block cache is
  // asked for now, the record's bytes and the descriptor once the record
  // is registered, so that the fetches overlap the rights test and the
  // registration (hints only: nothing is read or locked for them beyond
  // the cache's and the registry's sections). A walk that asked ahead for
  // this very row did all of it already.
  const ZIRO* records = switch_ != nullptr && objMgr_ != nullptr && ref.oid.B > 1 &&
                                (count <= 0 || refs == nullptr) && !NxObjMgr::AskedAhead(ref)
                            ? switch_->GetDataFile()
                            : nullptr;
  // Where the data file's records lie in the block cache, taken once for
  // both askings (a copy gone stale only asks for wrong places).
  BlkReadPlace place;
  if (records != nullptr && records->RecordReadPlace(place)) place.PrefetchSlot(ref.oid.B);
  // 4.
  NxLocalBucket* local = AsLocalBucket(bucket);
  if (local == nullptr) return ERR_NX_BUCKET_NOT_FOUND;
  NxClientAttrRight* attribute = nullptr;
  NxRights rights;
  rc = local->TestAccess(resource, clientRead != 0 ? NxACC_READ : 0, attribute, &rights);
  if (rc != 0 && !(rc == ERR_NX_NO_PERMISSION && attribute != nullptr)) return rc;
  // 5.
  NxPersClassBuffer* buf = buffer;
  u16 isFilled = filled;
  // Nothing of a plain read outlives it: no lock or watch names the
  // record, no collection or list keeps it.
  const bool plain = main.Lock() == nullptr && main.Watch() == nullptr && collection == nullptr &&
                     (count <= 0 || refs == nullptr) && target == nullptr;
  rc = nx_read::RegisterRecord(buf, ref, isFilled, plain);
  if (rc < 0) return rc;
  // A record found registered already is not read.
  if (records != nullptr && isFilled == 0) {
    place.PrefetchBytes(ref.oid.B);  // names nothing when the copy was not taken
    objMgr_->PrefetchDescriptorLinesOfRead(ref);
  }
  // 6.
  NxLockDesc* mainLock = main.Lock();
  NxWatchDesc* mainWatch = main.Watch();
  if (main.HasDepth()) {
    NxBucket* slot = bucket;
    rc = Lock_Watch(resource, ref, mainLock, mainWatch, buf, isFilled, nullptr, nullptr, slot);
    mainLock = nullptr;
    mainWatch = nullptr;
    if (rc < 0) {
      ReleaseOwnerWait(buf, isFilled, tls);
      return rc;
    }
  }
  // 7. Without a lock or watch applied in between, the read takes the
  // answer of step 4.
  NxBucket* copy = bucket;
  const nx_read::TestedAccess tested{attribute, &rights, local, ref.clid.classNumber};
  const int result = GetBuffer(resource, buf, ref, mainLock, mainWatch, clientRead, isFilled,
                               nullptr, collection, static_cast<u16>(flags & ~0x0400u), copy, 0,
                               nullptr, nullptr, nullptr, target,
                               main.HasDepth() ? nullptr : &tested);
  // 8.
  if (count <= 0 || refs == nullptr) return result;
  u16 listFlags = flags;
  if ((flags & 0x0400) != 0) listFlags = static_cast<u16>((flags & ~0x0400u) | 0x0004);
  const bool ownOrigins = list.Watch() != nullptr && list.Watch()->originid.IsInvalidOriginId();
  u32 counter = originCounter;
  for (short i = 0; i < count; ++i) {
    NxRef& element = refs[i];
    NxWatchDesc* elementWatch = list.Watch();
    if (ownOrigins) {
      NxRef origin = element;
      if (counter != 0) {
        origin = NxRef();
        origin.oid.L = counter++;
        origin.D = NxRef::kOriginPart;
      }
      elementWatch->originid = origin;
      elementWatch->target = element;
    }
    NxLockDesc* elementLock = list.Lock();
    if (elementLock != nullptr) elementLock->origin = nullptr;
    // 9.
    NxPersClassBuffer elementBuffer(resource, NxDEEP);
    u16 elementFilled = 0;
    int elementResult = element.oid.IsNull()
                            ? ERR_NX_ALREADY_DELETED
                            : nx_read::RegisterRecord(&elementBuffer, element, elementFilled);
    NxBucket* elementBucket = nullptr;
    if (elementResult == 0 && list.HasDepth()) {
      elementResult = Lock_Watch(resource, element, elementLock, elementWatch, &elementBuffer,
                                 elementFilled, nullptr, nullptr, elementBucket);
      elementLock = nullptr;
      elementWatch = nullptr;
      if (elementResult < 0) ReleaseOwnerWait(&elementBuffer, elementFilled, tls);
    }
    if (elementResult >= 0) {
      elementResult = GetBuffer(resource, &elementBuffer, element, elementLock, elementWatch,
                                clientRead, elementFilled, nullptr, collection, listFlags,
                                elementBucket, 0, nullptr, nullptr, nullptr, nullptr);
    }
    if (results != nullptr) results[i] = elementResult;
  }
  return result;
}

int NxLocalAdmin::GetBuffer(NxTransactionResource* resource, NxPersClassBuffer* buffer,
                            NxRef& ref, NxLockDesc* lock, NxWatchDesc* watch, u16 clientRead,
                            u16 filled, NxObjDesc* desc, NxPCBufCollection* collection, u16 flags,
                            NxBucket*& bucket, u32 depth, u32* counter, NxRef* origin,
                            NxUniqueRefs* visited, NxMetaPersClass* target,
                            const nx_read::TestedAccess* tested) {
  if (resource == nullptr || base_ == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  // A read the caller gives no buffer reads into one of its own.
  if (buffer == nullptr) {
    NxPersClassBuffer own(resource, NxDEEP);
    return GetBuffer(resource, &own, ref, lock, watch, clientRead, filled, desc, collection, flags,
                     bucket, depth, counter, origin, visited, target, tested);
  }
  // 1.
  NxTLS* tls = NxTLS::GetThreadLocalStorage();
  NxObjMgr* registry = objMgr_.get();
  if (registry == nullptr) return ERR_NX_NOT_OPENED;
  const u16 mode = base_->GetRunningMode();
  const bool noDescMaintenance = (mode & NxRM_UPD_INDEX) != 0;
  // Preload limits: a dictionary without access-pattern directory gives
  // none. The counter of objects left is the caller's (down the
  // recursion) or this read's own. Only a read with a collection collects
  // or preloads (step 14), so any other does not look for the limits.
  NxClassDict* dictionary = collection != nullptr ? base_->GetDictionary() : nullptr;
  _NxAccessPatternDir* patterns =
      dictionary != nullptr ? dictionary->GetAccessPatternDir() : nullptr;
  u32 ownCounter = patterns != nullptr ? patterns->GetMaxPreloadObjects() : 0;
  u32* remaining = counter != nullptr ? counter : &ownCounter;
  const u32 maxDepth = patterns != nullptr ? patterns->GetMaxPreloadDepth() : 0;
  // A read the caller asked to preload along an active pattern: it is read
  // and collected even when its own references are no longer preloaded.
  const bool preloadRead = (flags & 0x0008) != 0 && patterns != nullptr &&
                           resource->GetActiveAccessPatternId() != 0;
  if (resource->GetActiveAccessPatternId() == 0 || collection == nullptr || depth > maxDepth ||
      *remaining == 0) {
    flags = static_cast<u16>(flags & ~0x0008u);
  }
  // 2.
  if (ref.D != 0) {
    ReleaseOwnerWait(buffer, filled, tls);
    return ERR_NX_FOREIGN_REFERENCE;
  }
  if (ref.oid.IsNull()) {
    ReleaseOwnerWait(buffer, filled, tls);
    return ERR_NX_ALREADY_DELETED;
  }
  if (ref.clid.classNumber == 0) (void)RefreshObjRef(resource, ref, nullptr, 0);  // a miss fails below
  NxBucket* const handed = bucket;  // the bucket a caller's access test used
  // The caller's bucket was found for this very class: it is not looked
  // for again.
  const bool found = tested != nullptr && handed == tested->bucket && handed != nullptr &&
                     ref.clid.classNumber == tested->classNumber;
  int rc = found ? 0 : FindBucket(ref, bucket);
  const bool sameBucket = tested != nullptr && bucket == handed;
  NxLocalBucket* local = nullptr;
  if (rc >= 0) local = sameBucket ? tested->bucket : AsLocalBucket(bucket);
  if (rc >= 0 && local == nullptr) rc = ERR_NX_BUCKET_NOT_FOUND;
  // 3.
  NxClientAttrRight* attribute = nullptr;
  NxRights rights;
  u16 access = 0;
  if (rc >= 0 && (mode & NxRM_ADM) == 0) {
    access = clientRead != 0 ? NxACC_READ : 0;
    if (sameBucket) {
      attribute = tested->attribute;
      rights = *tested->rights;
    } else {
      const int answer = local->TestAccess(resource, access, attribute, &rights);
      if (answer < 0 && !(answer == ERR_NX_NO_PERMISSION && attribute != nullptr)) rc = answer;
    }
  }
  NxMetaPersClass* cls = nullptr;
  if (rc >= 0) rc = local->GetRefClassDesc(ref, cls, 0);
  if (rc < 0) {
    ReleaseOwnerWait(buffer, filled, tls);
    return rc;
  }
  // 4.
  NxPersClassBuffer* buf = buffer;
  rc = nx_read::RegisterRecord(buf, ref, filled);
  if (rc < 0) return rc;
  // 5.
  if (lock != nullptr && lock->mode >= NxLK_WRITEvWRITE) flags |= 0x0010;
  if (collection != nullptr || (lock != nullptr && (lock->depth != NxFLAT || lock->mode > 0x2003)) ||
      (watch != nullptr && watch->depth != NxFLAT)) {
    flags |= 0x0020;
  }
  const bool registerOnly = collection != nullptr && clientRead != 0 && (flags & 0x0004) != 0 &&
                            base_->IsDictionary() == 0;
  // A descriptor the shared record names is taken inside its section,
  // through the registry: another transaction may free it meanwhile.
  // A lock or an implicit one may deliver a watch note: "NxMgr::CS" is
  // taken before the descriptor's section, as the registration takes it.
  std::optional<CSCheckerCond> notifying;
  notifying.emplace("NxMgr::CS", NxCS_NX_MGR, base_ != nullptr ? base_->GetThreadMgr() : nullptr,
                    (lock != nullptr && lock->mode != NxLK_NONE) ||
                            resource->GetImplicitLock() != nullptr
                        ? 1
                        : 0);
  int recordEntered = -1;
  // A record that names no descriptor (one just registered for this read)
  // is not looked up through.
  const bool fromRecord =
      desc == nullptr && buf->GetBufInfo()->GetObjDesc() != nullptr &&
      registry->EnterRecordDesc(tls, ref, buf->GetBufInfo(), desc, recordEntered) >= 0;
  NxLockDesc* withheld = nullptr;
  if (desc == nullptr && lock != nullptr && resource->IsAuthorizationEnabled() != 0) {
    withheld = lock;
    lock = nullptr;
  }
  NxLockDesc* grantedLock = lock;
  NxWatchDesc* grantedWatch = watch;
  int csState = -1;
  NxClientInfo* clientInfo = nullptr;
  bool created = false;
  const u16 keep = (flags & 0x0004) != 0 ? 1 : 0;
  if (desc != nullptr) {
    // A descriptor the caller holds already is registered again only for
    // a client's read: a refresh or a lock's read must not add one.
    rc = registry->RegisterClient(desc, resource, tls, &csState, grantedLock, grantedWatch, access,
                                  clientRead, clientRead != 0 ? 1 : 0, keep, nullptr, &clientInfo);
    if (fromRecord) csState = recordEntered;
  } else {
    rc = registry->RegisterClient(resource, tls, &csState, ref, desc, grantedLock, grantedWatch,
                                  access, clientRead, 1, (flags & 0x0008) != 0 ? 1 : 0, keep, local,
                                  &clientInfo);
    created = rc == WRN_NX_NEW_OBJDESC;
  }
  notifying.reset();
  // Leaves the descriptor's section if this call entered it; one taken
  // from the record goes when nobody uses it any more.
  auto leaveSection = [&] {
    if (csState != 0) return;
    csState = -1;
    if (fromRecord) {
      (void)registry->ExitCSAndUnregisterClient(tls, desc, nullptr, 0);
    } else {
      (void)registry->ExitCS(tls, desc, nullptr, 0);
    }
  };
  if (rc < 0) {
    ReleaseOwnerWait(buf, filled, tls);
    leaveSection();
    return rc;
  }
  const bool linked = buf->GetBufInfo()->GetObjDesc() == nullptr;
  if (linked) buf->GetBufInfo()->SetObjDesc(desc);
  const int registration = rc;
  NxObjectDesc* root = desc->GetRoot();
  // The descriptor's section is held from here to the end of the read
  // (csState 0: this call leaves it).
  if (csState < 0) {
    const int entered = root->BeginCritical(tls, -1, 0);
    if (entered < 0) {
      ReleaseOwnerWait(buf, filled, tls);
      if (created) {
        if (linked) buf->GetBufInfo()->SetObjDesc(nullptr);
        NxRef gone = ref;
        (void)registry->UnregisterClient(resource, tls, nullptr, gone, clientRead, 1);
      }
      return entered;
    }
    csState = entered;
  }
  int result = 0;
  // 6.
  const bool unvisitedPreload = preloadRead && (visited == nullptr || visited->Contains(ref) == 0);
  const bool shortPath = registerOnly && (created || (flags & 0x0040) != 0) && !unvisitedPreload;
  if (shortPath) {
    if ((flags & 0x0040) != 0) {
      u32 block = ref.oid.B;
      NxObjDesc* d = desc;
      result = CheckBlockId(block, d, base_, ref);
    }
    if (result >= 0 && withheld != nullptr) {
      result = desc->TestClientAccess(resource->GetOwner(),
                                      static_cast<u16>(NxLockMode2Access(withheld->mode) | access),
                                      clientInfo);
      if (result >= 0) {
        NxLockDesc* l = withheld;
        NxWatchDesc* w = nullptr;
        int inner = -1;
        result = registry->RegisterClient(desc, resource, tls, &inner, l, w, access, 0, 0, 1,
                                          nullptr, nullptr);
        if (result > 0) result = 0;
        if (result >= 0) grantedLock = withheld;
      }
    }
    if (result < 0 && grantedWatch != nullptr) {
      (void)registry->UnsetWatch(desc, resource, tls, grantedWatch, nullptr, 0);  // undo only
    }
    ReleaseOwnerWait(buf, filled, tls);
    leaveSection();
    return result;
  }
  // 7. The header read here (or by the record's check) serves step 10.
  if (desc->flags & NxOD_ABORTED) flags |= 0x0001;
  NxRecordHeader header;
  bool hasHeader = false;
  if (filled != 0) {
    buf->ResetPosition();
    hasHeader = buf->ReadHeader(header) != 0;
    const NxRef stored = header.GetRef();
    if (!(stored.oid == ref.oid)) {
      // Another object's record in the shared data: refused, the process
      // goes on.
      NxSystemLog()->LogPermanent(NX_SYSLOG_ERROR,
                                  "NxLocalAdmin::GetBuffer: buffer has wrong surrogate "
                                  "(%u-%u expected, %u-%u found)",
                                  ref.oid.H, ref.oid.L, stored.oid.H, stored.oid.L);
      result = ERR_NX_ALREADY_DELETED;
    } else {
      desc->ref.clid.version = header.classVersion;
      ref.clid.version = header.classVersion;
      if (header.classNumber != ref.clid.classNumber) {
        result = SwitchToStoredClass(ref, desc, stored.clid, cls, local, bucket);
      }
      if (result >= 0) {
        if (ref.oid.B < 2) ref.oid.B = desc->ref.oid.B;
        if (desc->ref.oid.B < 2) desc->ref.oid.B = ref.oid.B;
      }
    }
  } else {
    if (ref.oid.B < 2 && desc->ref.oid.B >= 2) ref.oid.B = desc->ref.oid.B;
    if (ref.oid.B < 2) {
      const int refreshed = RefreshObjRef(resource, ref, desc, 0);
      if (refreshed < 0) result = refreshed;
    }
    NxLocalBucket* readBucket = local;
    if (result >= 0) result = ReadRecord(resource, buf, ref, desc, cls, readBucket, tls, header);
    hasHeader = result == 0;  // the check's header is that of the record read
    if (result >= 0 && readBucket != nullptr && readBucket != local) {
      local = readBucket;
      bucket = readBucket;
    }
  }
  // 8.
  if (result == ERR_NX_CHECKSUM_ERROR) ReportCorruptedRecord(ref, buf);
  if (result >= 0 && (flags & 0x0100) != 0) {
    result = ConvertToTarget(resource, buf, ref, desc, cls, target);
    hasHeader = false;  // a converted record is a new one: its header is read again
  }
  // 9. An attribute-dependent right decides per object: the read needs
  // what its conditions grant on this one.
  if (result >= 0 && (mode & NxRM_ADM) == 0 && clientInfo != nullptr) {
    result = nx_read::StoreObjectRights(resource, ref, clientInfo, rights, attribute);
    if (result >= 0 && (withheld != nullptr || attribute != nullptr)) {
      const u16 wanted =
          withheld != nullptr ? static_cast<u16>(NxLockMode2Access(withheld->mode) | access)
                              : access;
      result = desc->TestClientAccess(resource->GetOwner(), wanted, clientInfo);
    }
  }
  // 10. The descriptor keeps the record's property word; one read of the
  // header serves it, the persistent lock's test and the caller, whom the
  // buffer hands it (a record without a header has none of them).
  if (result >= 0) {
    if (!hasHeader) {
      buf->ResetPosition();
      hasHeader = buf->ReadHeader(header) != 0;
    }
    if (hasHeader) {
      desc->storageValue = header.flags;
      buf->KeepHeader(header);
    }
    buf->ResetPosition();
  }
  if (result >= 0 && created && (mode & NxRM_REORG) == 0) {
    if (header.GetProps().GetPersistentLock() != 0) {
      u16 restored = 0;
      result = local->RestorePersistentLock(resource, ref, buf, root, grantedLock, restored);
      if (result >= 0 && restored == 0) result = ERR_NX_OBJECT_LOCKED;
    }
  }
  // 11.
  if (result >= 0 && withheld != nullptr) {
    NxLockDesc* l = withheld;
    NxWatchDesc* w = nullptr;
    int inner = -1;
    result = registry->RegisterClient(desc, resource, tls, &inner, l, w, access, 0, 0, 1, nullptr,
                                      nullptr);
    if (result > 0) result = 0;
    if (result >= 0) grantedLock = withheld;
  }
  // 12.
  if (result >= 0 && cls == nullptr) result = ERR_NX_NO_CLASSDESC;
  if (result >= 0 && (flags & 0x0002) == 0 && !noDescMaintenance && (mode & NxRM_REORG) == 0) {
    u16 f = filled;
    result = ExtractObjDesc(resource, buf, ref, f, desc, cls, flags, local);
  }
  // 13.
  if (result == ERR_NX_ALREADY_DELETED && (flags & 0x0001) != 0) {
    desc->ref.oid.B = 0;
    ref.oid.B = 0;
    desc->keyRegs.Clear();
    desc->subObjects.Clear();
    desc->flags = static_cast<u16>((desc->flags & ~NxOD_ABORTED) | NxOD_DELETED);
    desc->SetStamp(0);
  }
  if (filled == 0 && result == ERR_NX_ALREADY_DELETED) buf->GetBufInfo()->SetFlags(NxBI_DELETED);
  ReleaseOwnerWait(buf, filled, tls);
  // 14. A client's read with a collection collects the record and walks
  // its references, after this descriptor's section is left: a copy of
  // the sub-objects, as the referenced objects' reads may refresh it.
  const bool collect = result >= 0 && collection != nullptr && clientRead != 0;
  std::optional<NxSubObjQueue> entries;
  if (collect && (flags & 0x0080) == 0 && desc->subObjects.GetObjReg() != nullptr) {
    entries.emplace(*desc->subObjects.GetObjReg());
  }
  if (result < 0) {
    // Undo what this call registered, inside the descriptor's section.
    if (grantedLock != nullptr && grantedLock->mode != NxLK_NONE) {
      (void)root->_Unlock(resource, grantedLock, nullptr, 0);  // the read's error is reported
    }
    if (grantedWatch != nullptr) (void)root->_UnsetWatch(resource, grantedWatch, nullptr, 0);
    if (created) {
      // The descriptor goes with the registration: the shared record must
      // not keep pointing at it.
      if (linked) buf->GetBufInfo()->SetObjDesc(nullptr);
      if (csState == 0) {
        (void)registry->ExitCSAndUnregisterClient(tls, desc, nullptr, 0);
        csState = 1;
      }
      NxRef gone = ref;
      (void)registry->UnregisterClient(resource, tls, nullptr, gone, clientRead, 1);
      return result;
    }
  } else if (registration > 1 && clientInfo != nullptr && clientInfo->regCount > 1 &&
             (flags & 0x0208) != 0) {
    clientInfo->UnRegister(1);
  }
  leaveSection();
  if (!collect) return result;
  const int preloaded =
      CollectAndPreload(resource, buf, ref, entries ? &*entries : nullptr, collection, flags,
                        !registerOnly || preloadRead, clientRead, depth, remaining,
                        origin != nullptr ? origin : &ref, visited, cls);
  if (preloaded >= 0) return preloaded == 0 ? result : preloaded;
  // Undo what this call registered; the preload's error is reported.
  if (grantedLock != nullptr && grantedLock->mode != NxLK_NONE) {
    (void)registry->Unlock(desc, resource, tls, grantedLock, nullptr, 0);
  }
  if (grantedWatch != nullptr) (void)registry->UnsetWatch(desc, resource, tls, grantedWatch, nullptr, 0);
  if (created) {
    if (linked && buf->GetBufInfo() != nullptr) buf->GetBufInfo()->SetObjDesc(nullptr);
    NxRef gone = ref;
    (void)registry->UnregisterClient(resource, tls, nullptr, gone, clientRead, 1);
  }
  return preloaded;
}

int NxLocalAdmin::SwitchToStoredClass(NxRef& ref, NxObjDesc* desc, const NxClassId& stored,
                                      NxMetaPersClass*& cls, NxLocalBucket*& local,
                                      NxBucket*& bucket) {
  NxClassDict* dictionary = base_ != nullptr ? base_->GetDictionary() : nullptr;
  NxMetaType* found = nullptr;
  if (dictionary == nullptr || dictionary->Get(&found, stored) < 0 || found == nullptr) {
    ref.clid = stored;
    return ERR_NX_DIFFERENT_CLID;
  }
  NxMetaPersClass* storedClass = found->cast2NxMetaPersClass();
  if (storedClass == nullptr || !nx_read::DerivesFrom(storedClass, ref.clid.classNumber)) {
    ref.clid = stored;
    return ERR_NX_DIFFERENT_CLID;
  }
  NxRef switched = ref;
  switched.clid = stored;
  NxBucket* storedBucket = nullptr;
  int rc = FindBucket(switched, storedBucket);
  auto* storedLocal = rc >= 0 ? dynamic_cast<NxLocalBucket*>(storedBucket) : nullptr;
  if (rc >= 0 && storedLocal == nullptr) rc = ERR_NX_BUCKET_NOT_FOUND;
  if (rc < 0) return rc;
  ref.clid = stored;
  cls = nullptr;
  rc = storedLocal->GetRefClassDesc(ref, cls, 1);
  if (rc < 0) return rc;
  if (desc != nullptr) {
    desc->ref.clid = stored;
    desc->GetRoot()->ref.clid = stored;
    desc->GetRoot()->bucket = storedLocal;
  }
  local = storedLocal;
  bucket = storedLocal;
  return 0;
}

void NxLocalAdmin::ReportCorruptedRecord(const NxRef& ref, NxPersClassBuffer* buffer) {
  if (InterestedListener(kErrorCategory, kCorruptedRecordType) == 0) return;
  NxCorruptedRecordEventO event(base_, ERR_NX_CHECKSUM_ERROR, ref.oid.B, ref,
                                buffer != nullptr ? buffer->GetBIData() : nullptr);
  (void)Dispatch(&event);  // a report; the read's result stands
}

int NxLocalAdmin::ConvertToTarget(NxTransactionResource* resource, NxPersClassBuffer* buffer,
                                  NxRef& ref, NxObjDesc* desc, NxMetaPersClass*& cls,
                                  NxMetaPersClass* target) {
  NxMetaPersClass* wanted = target;
  if (wanted == nullptr && cls != nullptr) {
    u16 converts = 0;
    wanted = cls->GetNewestVersion(converts);
  }
  if (wanted == nullptr || cls == nullptr) return 0;
  if (wanted->GetDescId().version == ref.clid.version) return 0;
  (void)resource;
  // The converted record is built apart and then copied over the shared
  // one; the scratch record belongs to no collection.
  NxBufInfo scratchInfo(nullptr, 64, buffer->GetBufInfo()->GetPrefixSize(), 64);
  NxPersClassBuffer converted(nullptr, NxDEEP);
  converted.Adopt(&scratchInfo);
  int rc = ConvertBuffer(cls, buffer, wanted, &converted);
  if (rc >= 0) {
    const u32 length = scratchInfo.GetDataLen() + scratchInfo.GetPrefixSize();
    buffer->GetBIData()->Exchange(converted.GetBIData());
    buffer->SetDataLen(length);
    buffer->ResetPosition();
    ref.clid.version = wanted->GetDescId().version;
    if (desc != nullptr) desc->ref.clid.version = ref.clid.version;
    cls = wanted;
  }
  converted.Adopt(nullptr);
  return rc;
}

int NxLocalAdmin::ReadRecord(NxTransactionResource* resource, NxPersClassBuffer* buffer,
                             NxRef& ref, NxObjDesc* desc, NxMetaPersClass*& cls,
                             NxLocalBucket*& bucket, NxTLS*, NxRecordHeader& header) {
  if (switch_ == nullptr) return ERR_NX_NOT_OPENED;
  if (buffer == nullptr || buffer->GetBufInfo() == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  // The record comes into the buffer's memory file; the switch is asked
  // for the bytes alone, the buffer being checked once here.
  auto readAt = [&](u32 at, BlkAppChecker* checker) {
    u32 length = 0;
    const int read = switch_->RecordRead(resource, at, length, buffer->GetBufInfo()->GetData(),
                                         checker);
    if (read == 0) buffer->SetDataLen(length);
    return read;
  };
  // 1.
  u32 block = ref.oid.B;
  int repairs = 0;
  for (;;) {
    // 2. A record is read without a checker in the block file: its
    // header's object id is compared below (CheckBufferRef) as the
    // checker would compare it, and the class is checked against the
    // class tree there, so that a subclass's record passes. A read that
    // the record's bytes fail is made again with the block file checking
    // the object id first: another object's record at the block answers
    // so before its damage or its missing clusters would, and that answer
    // decides the repair below. A failure of the medium is answered as it
    // came (a second read could hide it).
    int rc = readAt(block, nullptr);
    if (AnsweredByRecordBytes(rc)) {
      NxRef expected = ref;
      expected.clid.classNumber = 0;
      NxZIROChecker checker(expected);
      rc = readAt(block, &checker);
    }
    int mismatch = 0;
    if (rc == 0) {
      // 3. The check leaves the position behind the header.
      rc = CheckBufferRef(buffer, ref, desc, cls, mismatch, bucket, header);
      if (rc >= 0) {
        buffer->GetBufInfo()->SetBlock(block);
        if (rc == 0) return 0;
      }
    }
    // 4.
    if (rc == ERR_NX_DIFFERENT_CLID) return rc;
    if (rc == 0) rc = ERR_NX_INTERNAL_ERROR;  // a positive check that found nothing to repair
    // 5. One repair by lookup: a record at the block that belongs to
    // another object, or none there at all.
    if (repairs++ > 0) return base_ != nullptr ? base_->MapOperationalErrorCodes(rc) : rc;
    const NxClassId classId = ref.clid;
    ref.oid.B = 0;
    const int refreshed = RefreshObjRef(resource, ref, desc, 1);
    if (refreshed != 0 || ref.oid.B < 2 || ref.oid.B == block) {
      if (desc != nullptr) desc->ref.oid.B = 0;
      ref.oid.B = block;
      // No record of the object at the block and none found elsewhere:
      // the object is gone.
      if (refreshed == WRN_NX_UNLINKED_SURROGATE &&
          (rc == ERR_NX_DIFFERENT_SURR || rc == kNoRecordAtBlock)) {
        rc = ERR_NX_ALREADY_DELETED;
      }
      return base_ != nullptr && rc < -300 && rc > -400 ? base_->MapOperationalErrorCodes(rc) : rc;
    }
    block = ref.oid.B;
    if (desc != nullptr) desc->ref.oid.B = block;
    buffer->GetBufInfo()->SetBlock(block);
    ref.clid = classId;
  }
}

int NxLocalAdmin::CheckBufferRef(NxPersClassBuffer* buffer, NxRef& ref, NxObjDesc* desc,
                                 NxMetaPersClass*& cls, int& mismatch, NxLocalBucket*& bucket,
                                 NxRecordHeader& header) {
  mismatch = 0;
  // The header's read leaves the position behind it, where members start.
  if (buffer->ReadHeader(header) != static_cast<int>(NxRECORD_HEADER_SIZE)) {
    return ERR_NX_BUFFER_CORRUPTED;
  }
  const NxRef stored = header.GetRef();
  if (!(stored.oid == ref.oid)) return ERR_NX_DIFFERENT_SURR;
  if (desc != nullptr) desc->ref.clid.version = header.classVersion;
  int rc = 0;
  if (header.classNumber == ref.clid.classNumber) {
    if (bucket == nullptr) return ERR_NX_BUCKET_NOT_FOUND;
    // The class the caller found is looked for again only when the record
    // was stored with another version of it.
    if (cls == nullptr ||
        (cls->GetDescId() != NxClassId(header.classNumber, header.classVersion)) != 0) {
      NxRef withVersion = ref;
      withVersion.clid.version = header.classVersion;
      rc = bucket->GetRefClassDesc(withVersion, cls, 1);
      if (rc < 0) return rc;
    }
    ref.clid.version = header.classVersion;
  } else {
    NxBucket* slot = bucket;
    NxLocalBucket* local = bucket;
    rc = SwitchToStoredClass(ref, desc, stored.clid, cls, local, slot);
    if (rc < 0) {
      if (rc == ERR_NX_DIFFERENT_CLID) mismatch = 1;
      return rc;
    }
    bucket = local;
  }
  // The class part's offset table must lie inside the record before
  // anything reads a member through it.
  // The table is read at fixed offsets: the position is not moved.
  if (cls != nullptr) {
    rc = buffer->CheckVarTab(cls);
    if (rc < 0) return rc;
  }
  return 0;
}

int NxLocalAdmin::CheckBlockId(u32& block, NxObjDesc*& desc, NxBase* base, NxRef& ref) {
  if (block > 1) return 0;
  if (desc != nullptr) block = desc->ref.oid.B;
  if (block > 1) {
    ref.oid = desc->ref.oid;
    return 0;
  }
  NxTransactionResource* resource = base != nullptr ? base->CurrentTransactionResource() : nullptr;
  const int rc = RefreshObjRef(resource, ref, desc, 0);
  if (rc >= 0) block = ref.oid.B;
  return rc;
}

int NxLocalAdmin::ConvertBuffer(NxMetaPersClass* fromClass, NxPersClassBuffer* from,
                                NxMetaPersClass* toClass, NxPersClassBuffer* to) {
  if (fromClass == nullptr || toClass == nullptr || from == nullptr || to == nullptr) {
    return ERR_NX_ILLEGAL_PARAMETER;
  }
  from->ResetPosition();
  to->ResetPosition();
  NxRecordHeader header;
  (void)from->SetPos(0);
  if (from->ReadHeader(header) != static_cast<int>(NxRECORD_HEADER_SIZE)) {
    return ERR_NX_BUFFER_CORRUPTED;
  }
  const u32 needed = from->GetKnownDataLen() + 64;
  if (to->Resize(needed) < 0) return ERR_NX_MEMORY;
  (void)to->SetPos(NxRECORD_HEADER_SIZE);
  int rc = toClass->ConvertBuffer(from, to, fromClass);
  if (rc < 0) return rc;
  const u32 end = to->GetPos();
  header.classVersion = toClass->GetDescId().version;
  header.classNumber = toClass->GetDescId().classNumber;
  (void)to->SetPos(0);
  (void)to->WriteHeader(header);
  to->SetDataLen(end + to->GetBufInfo()->GetPrefixSize());
  to->ResetPosition();
  return rc;
}

int NxLocalAdmin::ExtractObjDesc(NxTransactionResource* resource, NxPersClassBuffer* buffer,
                                 NxRef& ref, u16& filled, NxObjDesc* desc, NxMetaPersClass* cls,
                                 u16 flags, NxLocalBucket*& bucket) {
  if (desc == nullptr || cls == nullptr || buffer == nullptr) return 0;
  // 1.
  const bool force = nx_read::ExtractBehavior() != 0;
  const u16 state = desc->flags;
  const bool stale = (state & NxOD_ABORTED) != 0;
  const bool keys = force || ((flags & 0x0010) != 0 && (state & NxOD_HAS_KEYS) == 0) ||
                    ((state & NxOD_STATE_2000) != 0 && stale);
  const bool subs = force || ((flags & 0x0020) != 0 && (state & NxOD_HAS_SUBOBJECTS) == 0) ||
                    ((state & NxOD_STATE_1000) != 0 && stale);
  if (!keys && !subs) return 0;
  // 2.
  NxTLS* tls = NxTLS::GetThreadLocalStorage();
  bool taken = false;
  if (filled != 0 && buffer->GetBufInfo() != nullptr) {
    if (buffer->GetBufInfo()->SetWaitForOtherThreadsIfAvailable(tls) == nullptr) {
      taken = true;
    } else {
      const int waited = buffer->GetBufInfo()->WaitForOtherThreads(tls);
      if (waited < 0) return waited;
    }
  }
  int rc = 0;
  // 3. Without indexes there is nothing to extract.
  if (keys && NxBucket::GetNumIdxParms(cls) == 0) {
    desc->flags = static_cast<u16>((desc->flags | NxOD_HAS_KEYS) & ~NxOD_STATE_2000);
  } else if (keys) {
    NxLocalBucket* keyBucket = bucket;
    if (keyBucket == nullptr) {
      NxBucket* slot = nullptr;
      rc = nxpaths::TakeBucket(base_, ref, slot, keyBucket);
    }
    if (rc >= 0) {
      rc = nxpaths::WithNewestVersion(
          this, cls, buffer, [&](NxMetaPersClass* newest, NxPersClassBuffer* record) {
            return keyBucket->Extract(resource, newest, record, desc);
          });
    }
    if (rc < 0) {
      desc->keyRegs.Clear();
      desc->flags = static_cast<u16>(desc->flags & ~NxOD_HAS_KEYS);
    }
  }
  // 4.
  if (subs && rc >= 0) {
    NxObjRegs fresh;
    NxSubObjQueue* queue = fresh.GetObjReg(1);
    if (queue == nullptr) {
      rc = ERR_NX_MEMORY;
    } else {
      // A count-only pass and the filling one.
      rc = nxpaths::ExtractSubObjects(cls, buffer, *queue, 0);
      // A class without references to extract has none.
      if (rc == ERR_NX_NOT_IMPL) rc = 0;
    }
    if (rc >= 0) {
      // A stale descriptor whose object holds locks or watches passes them
      // on to the sub-objects the record references now.
      NxObjectDesc* root = desc->GetRoot();
      const bool reapply = (flags & 0x0001) != 0 && (state & NxOD_HAS_SUBOBJECTS) != 0 &&
                           (root->HasLocks() || root->HasWatches()) && bucket != nullptr;
      NxObjRegs old;
      old.Take(desc->subObjects);
      desc->subObjects.Take(fresh);
      desc->flags = static_cast<u16>((desc->flags | NxOD_HAS_SUBOBJECTS) & ~NxOD_STATE_1000);
      NxSubObjQueue* now = desc->subObjects.GetObjReg(1);
      NxSubObjQueue* before = old.GetObjReg(1);
      if (reapply && now != nullptr && before != nullptr) {
        rc = bucket->ReMode(resource, desc, *now, *before, nullptr);
      }
    }
    if (rc < 0) {
      desc->subObjects.Clear();
      desc->flags = static_cast<u16>(desc->flags & ~NxOD_HAS_SUBOBJECTS);
    }
  }
  if (taken) buffer->GetBufInfo()->ClrWaitForOtherThreads(tls);
  if (rc < 0) return rc;
  // 5.
  desc->flags = static_cast<u16>(desc->flags & ~(NxOD_ABORTED | NxOD_DELETED));
  desc->SetStamp(0);
  return 0;
}

int NxLocalAdmin::VerifyReadConsistency(NxTransactionResource* resource,
                                        const NxUniqueRefs* objects) {
  if (resource == nullptr || objects == nullptr) return 0;
  NxMgr* manager = base_ != nullptr ? base_->GetNxMgr() : nullptr;
  NxObjMgr* registry = objMgr_.get();
  if (manager == nullptr || registry == nullptr) return ERR_NX_NOT_OPENED;
  NxBucket* found = nullptr;
  int rc = manager->GetBucket(NxClassId(0, 0), found, 1);
  if (rc < 0) return rc;
  auto* bucket = dynamic_cast<NxLocalBucket*>(found);
  if (bucket == nullptr) return ERR_NX_BUCKET_NOT_FOUND;
  const bool allOfThem = (resource->GetModelFlags() & NX_TXN_PROPS_NO_LOST_UPDATES) != 0;
  NxTLS* tls = NxTLS::GetThreadLocalStorage();
  int first = 0;
  NxHashIterator it;
  for (NxHashEntry* e = objects->FirstUREntry(it); e != nullptr; e = objects->NextUREntry(it)) {
    NxRef ref;
    if (NxUniqueRefs::GetRef(e, ref) < 0) continue;
    NxObjDesc* desc = nullptr;
    int csState = -1;
    rc = registry->RegisterClient(resource, tls, &csState, ref, desc, nullptr, nullptr,
                                  NxACC_VERIFY, 1, 1, 0, 0, bucket, nullptr);
    if (rc >= 0) {
      if (csState == 0) (void)registry->ExitCS(tls, desc, nullptr, 0);
      // The verification counted an access, not a registration: only the
      // access goes again.
      (void)registry->UnregisterClient(resource, tls, nullptr, ref, 1, 0);
      continue;
    }
    if (first == 0) first = rc;
    if (!allOfThem) break;
  }
  return first;
}
