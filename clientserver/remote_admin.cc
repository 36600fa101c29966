/*
 * Does a client's share of database administration by exchanging messages with a server. Each
 * request needs a registration, which is fetched on first use; a job is then started, filled,
 * sent, and its reply read and ended. Open runs Init, whose reply fills the fields the getters
 * later answer from, and then opens the dictionary; Close hands unused object ids back. Get tries
 * the local cache before it asks the server, while Store and Delete go to the transaction manager
 * when that one collects changes.
 */
#include "clientserver/remote_admin.h"

#include "clientserver/remote_shells.h"

#include <memory>
#include <vector>

#include "clientserver/class_files.h"
#include "clientserver/client_requests.h"
#include "clientserver/comm_client.h"
#include "clientserver/comm_job.h"
#include "clientserver/comm_trans_mgr.h"
#include "clientserver/nixo_com_job.h"
#include "clientserver/remote_bucket.h"
#include "clientserver/serv_admin.h"
#include "clientserver/service_codes.h"
#include "inc/nxbase.h"
#include "inc/nxbuffer.h"
#include "inc/nxbufinfo.h"
#include "inc/nxerror.h"
#include "inc/nxlock.h"
#include "inc/nxrecordheader.h"
#include "inc/nxthread.h"
#include "inc/nxtransres.h"
#include "inc/nxwatch.h"
#include "nxcore/inc/nx_lock_watch_args.h"
#include "nxcore/inc/nxbaselocation.h"
#include "nxcore/inc/nxmgr.h"

namespace {

// Buffer-information marks: the record is being stored by a batch commit,
// the record is held for a later read.
constexpr u16 kInBatchCommit = 0x10;
constexpr u16 kHeldForRead = 0x20;
// Buffer registration for reading.
constexpr u16 kRegisterToRead = 4;
// The object-manager size when the server does not say.
constexpr u32 kDefaultObjectManagerSize = 64;

}  // namespace

// The shell is allocated without throwing, so GetDatabaseShell returns null when memory ran out.
NxRemoteAdmin::NxRemoteAdmin(NxBase* base, u16 mode, NxCommClient* client)
    : NxAdmin(base, mode),
      NxComReg(base, NxSERVICE_ADMIN),
      client_(client),
      shell_(new (std::nothrow) NxRemoteDatabaseShell(base, this)) {}

NxDatabaseShell* NxRemoteAdmin::GetDatabaseShell() { return shell_.get(); }

// The buckets registered by OpenBucket belong to the object manager, so they would stay open if
// only this object were destroyed.
NxRemoteAdmin::~NxRemoteAdmin() {
  NxMgr* objects = base_ != nullptr ? base_->GetNxMgr() : nullptr;
  if (objects != nullptr) (void)objects->CloseBuckets();
}

int NxRemoteAdmin::GetName1(NxString& name) { return NxAdmin::GetName1(name); }

int NxRemoteAdmin::Registered() {
  if (client_ == nullptr) return ERR_NXC_DISCONNECT;
  // An id of 0 means not yet registered. A failed attempt leaves it at 0, so the next request
  // tries again.
  if (GetClRegId() != 0) return 0;
  u64 registered = 0;
  const int rc = GetRegistration(registered);
  if (rc < 0) return rc;
  SetClRegId(registered);
  return 0;
}

// On success the job belongs to a started message: the caller has to pass it to Exchange or, if
// filling it fails, end it with EndWriting.
int NxRemoteAdmin::StartRequest(u16 code, NxNixoComJob*& job, unsigned& id) {
  int rc = Registered();
  if (rc < 0) return rc;
  rc = client_->StartWriting(job, &id, 0, 0, 0);
  if (rc < 0) return rc;
  job->Job()->SetService(NxSERVICE_ADMIN, GetClRegId(), code);
  return 0;
}

// The id ties the reply to the message written. A result that is not negative only says that a
// reply came; the server's own code is in the reply, which the caller must finish with EndReading.
int NxRemoteAdmin::Exchange(NxNixoComJob*& job, unsigned id, NxNixoComJob*& reply) {
  const int rc = client_->WriteMessage(job, 0, &id);
  if (rc < 0) return rc;
  return client_->ReadMessage(reply, &id, 0);
}

// Null without a base, a current resource or a transaction, and also when the transaction manager
// is of another kind. Store and Delete then send their request directly.
NxCommTransMgr* NxRemoteAdmin::Manager() const {
  NxTransactionResource* resource = base_ != nullptr ? base_->CurrentTransactionResource() : nullptr;
  TransactionManager* manager = resource != nullptr ? resource->InternalTransaction() : nullptr;
  return dynamic_cast<NxCommTransMgr*>(manager);
}

int NxRemoteAdmin::ReadTrailer(NxNixoComJob* reply) {
  return NxReadChangeTrailer(reply, client_->GetPartnersProtocol(), this);
}

int NxReadFollowingRecords(NxFieldReader& io, NxNixoComJob* reply,
                           NxTransactionResource* resource, NxTLS* tls) {
  // No count precedes the records: each is an object id, a 16-bit word and the record data, and
  // the loop runs until the body is used up. A resource is required only if a record does follow.
  while (io.rc == 0 && reply->Job()->BodyLength() > 0) {
    if (resource == nullptr) return ERR_NX_TRANSACTION_NO_RESOURCE;
    NxObjId id;
    i16 state = 0;  // the object's database or state: not kept
    io.ObjId(id);
    io.I16(state);
    if (io.rc < 0) break;
    NxPersClassBuffer record(resource, NxDEEP);
    u16 registered = 0;
    u16 found = 0;
    // The data needs a registered buffer to be read into, so registration comes first.
    io.rc = record.Register(registered, id, found, -1, kRegisterToRead);
    if (io.rc == ERR_NX_ALREADY_DELETED) io.rc = 0;  // the record comes now
    if (io.rc == 0) io.rc = reply->GetDataBuf(&record);
    if (NxBufInfo* held = record.GetBufInfo()) {
      // The local buffer ends with this pass, so a record that arrived is held for a later read.
      // The wait mark is cleared whether or not it arrived.
      if (io.rc == 0) (void)held->Hold();
      held->ClrWaitForOtherThreads(tls);
    }
  }
  return io.rc;
}

int NxReadChangeTrailer(NxNixoComJob* reply, int partner, NxAdmin* admin) {
  NxFieldReader io(reply);
  // The trailer grows with the partner's version: none up to 0x8FF, stamp and number from 0x900,
  // error details as well from 0x950. The stamp is read even without an admin, because the details
  // lie behind it.
  if (partner > 0x8FF) {
    NxDateTime stamp{0, 0, 0, 0, 0, 0};
    u32 number = 0;
    io.DateTime(stamp);
    io.U32(number);
    if (io.rc == 0 && admin != nullptr) admin->SetCurrentStamps(stamp, number);
  }
  if (partner > 0x94F) io.ErrorDetails();
  return io.rc;
}

// ---- Life cycle ---------------------------------------------------------------

int NxRemoteAdmin::Init() {
  // Ids left from an earlier opening are dropped before the server is asked.
  surrsLeft_ = 0;
  NxNixoComJob* job = nullptr;
  unsigned id = 0;
  int rc = StartRequest(NxSC_ADMIN_INIT, job, id);
  if (rc < 0) return rc;
  NxNixoComJob* reply = nullptr;
  rc = Exchange(job, id, reply);
  if (rc < 0) return rc;
  NxAdminInitReply fields;
  // A failure here does not return at once: the object manager is still set up below, and only
  // then is the error reported.
  rc = NxGetPayload(reply, fields, static_cast<u16>(client_->GetPartnersProtocol()));
  // The reply goes before the object manager is set up: that may make the
  // database's default transaction, whose registration is a request too.
  const int server = client_->EndReading(reply);
  SetDBVersion(fields.formatVersion, fields.formatVersion2);
  flags_ = fields.flags;
  dictLogical_ = fields.dictLogical;
  dictPhysical_ = fields.dictPhysical;
  dictTime_ = fields.dictTime;
  modifyTime_ = fields.modifyTime;
  // A zero means that the reply named no type manager version, and the format version decides: 11
  // gives 3, 12 gives 4.
  typeMgrVersion_ = fields.typeMgrVersion != 0 ? fields.typeMgrVersion
                                               : static_cast<u16>(fields.formatVersion < 12 ? 3 : 4);
  recordHeaderSize_ = fields.recordHeaderSize;
  // Internal records keep their payload behind the data file's record
  // header, which the server's file writes over.
  SetInternalRecordPayloadOffset(recordHeaderSize_);
  // The shared stamps are taken only from a reply that was read completely; otherwise they keep
  // their former values.
  if (rc == 0 && stampData_ != nullptr) {
    NxDictVersInfo& info = stampData_->dictVersInfo;
    info.creationTime = fields.dictTime;
    info.modificationTime = fields.modifyTime;
    info.indexVersion = fields.indexVersion;
    info.layoutVersion = fields.layoutVersion;
    info.revision = fields.revision;
    stampData_->diskSurrogate = fields.firstUser;
    stampData_->creationStamp = fields.creationStamp;
    stampData_->openModifyStamp = fields.modifyStamp;
    stampData_->openTid = fields.transactionCounter;
    SetCurrentStamps(fields.modifyStamp, fields.transactionCounter);
    reconnectServer_ = fields.reconnectServer;
  }
  NxMgr* objects = base_ != nullptr ? base_->GetNxMgr() : nullptr;
  if (objects != nullptr) objects->Init(rc == 0 ? fields.clusterSize : kDefaultObjectManagerSize, 0);
  if (base_ != nullptr) (void)base_->UpdateTypeMgrVersion(typeMgrVersion_);  // the open reports the dictionary's checks
  if (rc < 0) return rc;
  // Only a server code of 0 reaches the initialised state; any other code is returned with the
  // state unchanged.
  if (server == 0) state_ = NxRA_INITIALISED;
  return server;
}

// With nothing to hand back no request is made, so a Close without leftover ids saves the round
// trip.
int NxRemoteAdmin::Deinit(NxObjId& first, short count) {
  if (count < 1) return 0;
  NxAdminDeinit request;
  request.first = first;
  request.count = count;
  const u16 v = static_cast<u16>(client_->GetPartnersProtocol());
  return Call(
      NxSC_ADMIN_DEINIT, [&](NxNixoComJob* job) { return NxPutPayload(job, request, v); },
      [](NxNixoComJob*) { return 0; });
}

int NxRemoteAdmin::Open(NxClassDict* dict, u16, NxBaseLocation) {
  int rc = Init();
  if (rc == 0 && base_ != nullptr) {
    // The handle must be of the kind the server's database is.
    const bool master = (flags_ & NxADMIN_IS_MASTER_DICTIONARY) != 0;
    // The master flag wins when both flags are set, so a plain dictionary handle on such a
    // database gets ERR_NX_IS_MASTERDICT.
    const bool dictionary = !master && (flags_ & NxADMIN_IS_DICTIONARY) != 0;
    // Each error names what the server's database is, not what the handle is: a master handle on
    // an ordinary database gets ERR_NX_IS_BASE.
    if (base_->IsMasterDict() != 0) {
      if (!master) rc = dictionary ? ERR_NX_IS_DICTIONARY : ERR_NX_IS_BASE;
    } else if (base_->IsDictionary() != 0) {
      if (!dictionary) rc = master ? ERR_NX_IS_MASTERDICT : ERR_NX_IS_BASE;
    } else if (master) {
      rc = ERR_NX_IS_MASTERDICT;
    } else if (dictionary) {
      rc = ERR_NX_IS_DICTIONARY;
    }
  }
  if (rc >= 0) {
    NxClassDict* opened = dict;
    const int dictRc = OpenDictionary(opened);
    if (dictRc >= 0) {
      state_ = NxRA_OPEN;
      // Returned as it came, so a positive code from the dictionary reaches the caller although
      // the open succeeded.
      return dictRc;
    }
    rc = dictRc;
  }
  state_ = NxRA_CLOSED;
  (void)Close();  // the open's failure is reported
  // Set again because Close leaves the state at NxRA_ENDED.
  state_ = NxRA_CLOSED;
  return rc;
}

int NxRemoteAdmin::OpenBucket(NxMetaPersClass* cls, u16 create) {
  NxMgr* manager = base_ != nullptr ? base_->GetNxMgr() : nullptr;
  if (manager == nullptr) return ERR_NX_NOT_OPENED;
  // The bucket is owned here until its registration succeeds, so each earlier return destroys it,
  // also when another bucket of the class was first.
  auto bucket = std::make_unique<NxRemoteBucket>(cls, base_, client_);
  if (create != 0 && NxClassHasBucketFiles(cls)) {
    const int rc = bucket->OpenNew();
    if (rc != 0) return rc;
  }
  const int rc = manager->RegisterBucket(NxBucketClassId(bucket->GetClassHandle()), bucket.get());
  // Another thread's bucket of the class, registered first, serves.
  if (rc < 0) return rc == ERR_NX_DUPLICATE_ENTRY ? 0 : rc;
  (void)bucket.release();  // the object manager owns it now
  return 0;
}

int NxRemoteAdmin::Close() {
  state_ = NxRA_CLOSING;
  NxObjId first = nextSurr_;
  // Hands back the unused run of ids, which starts at the next one to be given out. With three
  // left, the request names that id and the count 3.
  const int handedBack = Deinit(first, surrsLeft_ > 0 ? surrsLeft_ : 0);
  // The count is kept after a failure, so another Close can try to hand the ids back again.
  if (handedBack >= 0) surrsLeft_ = 0;
  const int closed = CloseDictionary();
  state_ = NxRA_ENDED;
  // The dictionary is closed even if handing back failed, but the result of handing back takes
  // precedence.
  return handedBack != 0 ? handedBack : closed;
}

// Answers from what the last Init stored, without a request; a later change on the server does not
// show here.
int NxRemoteAdmin::GetDBDictionary(NxString& logical, NxString& physical, NxDateTime& stamp) {
  logical = dictLogical_;
  physical = dictPhysical_;
  stamp = dictTime_;
  return 0;
}

int NxRemoteAdmin::GetModifyTime(NxDateTime& time) {
  time = modifyTime_;
  return 0;
}

u16 NxRemoteAdmin::GetTypeMgrVersion() { return typeMgrVersion_; }

// ---- Objects ------------------------------------------------------------------

int NxRemoteAdmin::Get(NxPersClassBuffer* buffer, NxRef& ref, const NxLockSpec* lock,
                       const NxWatchSpec* watch, u16 cached, u16 hint, NxPCBufCollection*,
                       short refCount, NxRef* refs, int* results, const NxLockSpec* preloadLock,
                       const NxWatchSpec* preloadWatch, u32 preloadOption, NxBucket*) {
  NxTLS* tls = NxTLS::GetThreadLocalStorage();
  NxTransactionResource* resource = base_ != nullptr ? base_->CurrentTransactionResource() : nullptr;
  if (resource == nullptr) return ERR_NX_TRANSACTION_NO_RESOURCE;
  // Without a caller's buffer this one serves for the call and goes when it returns; the caller
  // then gets only the reference and the results.
  std::unique_ptr<NxPersClassBuffer> own;
  if (buffer == nullptr) {
    own = std::make_unique<NxPersClassBuffer>(resource, NxDEEP);
    buffer = own.get();
  }
  // The hint becomes what the registration found: a record already in the
  // resource's cache (one that came with a batch or a preload) is taken
  // from there.
  if (buffer->GetBufInfo() == nullptr) {
    u16 registered = 0;
    // A copy is registered, so ref stays as the caller gave it for the comparison and the request
    // below.
    NxObjId oid = ref.oid;
    (void)buffer->Register(registered, oid, hint, -1, kRegisterToRead);  // a missing record is fetched
  }
  NxBufInfo* info = buffer->GetBufInfo();
  const u16 infoFlags = info != nullptr ? info->GetFlags() : 0;
  // The object manager's "none" specifications are no specifications.
  if (!nxspec::Given(lock) && !nxspec::Given(watch) && hint != 0 &&
      (cached != 0 || (infoFlags & (kInBatchCommit | kHeldForRead)) != 0)) {
    NxRecordHeader header;
    // The cache may answer only without a lock or watch, since those must reach the server. A held
    // record or one in a batch commit is used even when the caller asked for a fresh one. An
    // unreadable header or another object's id leads on to the request.
    if (buffer->ReadHeader(header) >= 0) {
      const NxRef held = header.GetRef();
      if (held.oid == ref.oid) {
        if (ref.oid.B == 0) ref = held;
        return 0;
      }
    }
  } else if ((infoFlags & kInBatchCommit) != 0) {
    // Reached when a lock or watch is given or the hint is zero: during a batch commit such a call
    // is refused, not sent.
    return ERR_NX_OBJECT_IN_BATCH_TRANSACTION_COMMIT;
  }
  NxNixoComJob* job = nullptr;
  unsigned id = 0;
  int rc = StartRequest(NxSC_GET, job, id);
  if (rc < 0) return rc;
  {
    NxFieldWriter io(job);
    // The wire carries the opposite of cached: cached 0 sends 1, any other value sends 0.
    u32 refresh = cached == 0 ? 1 : 0;
    io.U32(refresh);
    io.Ref(ref);
    // Direct puts keep their result in io.rc as well, so after the first failure no further
    // specification is written and one check at the end is enough.
    if (io.rc == 0) io.rc = job->PutData(lock, watch);
    if (io.rc == 0) io.rc = job->PutData(preloadLock, preloadWatch);
    i16 count = refCount;
    io.I16(count);
    // The object manager's "none" (NxNIL_WATCHSPEC) went as the empty
    // specification: no option follows it, and it is never read through.
    if (nxspec::Given(preloadWatch) && preloadWatch->mode != 0) io.U32(preloadOption);
    for (short i = 0; io.rc == 0 && i < refCount; ++i) io.Ref(refs[i]);
    rc = io.rc;
  }
  if (rc < 0) {
    // The message was started but not sent, so it must be ended here.
    client_->EndWriting(job);
    return rc;
  }
  // The reply carries one result per reference even if the caller wants none, and they must be
  // read to reach the record behind them. The vector stands at this level because results points
  // into it until then.
  std::vector<int> ownResults;
  if (refCount > 0 && results == nullptr) {
    ownResults.assign(static_cast<size_t>(refCount), 0);
    results = ownResults.data();
  }
  NxNixoComJob* reply = nullptr;
  rc = Exchange(job, id, reply);
  if (rc < 0) return rc;
  // Taken before the body is read, because it decides the layout: references and results are read
  // in either case, the record only when the code is 0.
  const int server = reply->Job()->ReturnCode();
  NxFieldReader io(reply);
  io.Ref(ref);
  for (short i = 0; i < refCount; ++i) io.Ref(refs[i]);
  for (short i = 0; i < refCount; ++i) io.I32(results[i]);
  if (server == 0) {
    // Read only to get past it; the value is not used.
    i16 database = 0;
    io.I16(database);
    if (io.rc == 0) {
      u16 registered = 0;
      u16 found = 0;
      // The id is taken from ref again, because the reply may have changed it since the first
      // registration.
      NxObjId oid = ref.oid;
      io.rc = buffer->Register(registered, oid, found, -1, kRegisterToRead);
      if (io.rc == ERR_NX_ALREADY_DELETED) io.rc = 0;  // the record comes now
    }
    if (io.rc == 0) io.rc = reply->GetDataBuf(buffer);
  }
  if (NxBufInfo* held = buffer->GetBufInfo()) held->ClrWaitForOtherThreads(tls);
  // Preloaded objects follow while the reply has bytes left.
  if (io.rc == 0) io.rc = NxReadFollowingRecords(io, reply, resource, tls);
  // The reply is ended before any error is returned. A read error is then reported first, next one
  // from ending the reply, and last the server's code.
  const int ended = client_->EndReading(reply);
  if (io.rc < 0) return io.rc;
  if (ended < 0) return ended;
  if (server != 0) return server;
  NxRecordHeader header;
  if (buffer->ReadHeader(header) >= 0) {
    const NxRef held = header.GetRef();
    // The record received must be the object that the reply's reference names; a different id is
    // an error even though the exchange succeeded.
    if (!(held.oid == ref.oid)) return base_->MapOperationalErrorCodes(ERR_NX_DIFFERENT_SURR);
    if (ref.oid.B == 0) ref = held;
  }
  return 0;
}

int NxRemoteAdmin::Store(NxPersClassBuffer* buffer, NxRef& ref, const NxLockSpec* lock,
                         const NxWatchSpec* watch, NxBucket*) {
  if (buffer == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  NxCommTransMgr* manager = Manager();
  // A collecting transaction takes the store over, and no request is sent from here.
  if (manager != nullptr && !manager->SendsAtOnce()) return manager->CollectStore(buffer, 0, ref);
  // Takes the batch commit mark off on every way out of the direct store, failures included; left
  // on, it would make Get refuse locked reads of this record. A collected store has returned
  // before this and keeps its mark.
  struct ClearMark {
    NxPersClassBuffer* buffer;
    ~ClearMark() {
      if (NxBufInfo* info = buffer->GetBufInfo()) info->ClrFlags(kInBatchCommit);
    }
  } mark{buffer};
  return Call(
      NxSC_STORE,
      [&](NxNixoComJob* job) {
        NxFieldWriter io(job);
        io.Ref(ref);
        if (io.rc == 0) io.rc = job->PutData(lock, watch);
        if (io.rc == 0) io.rc = job->PutDataBuf(buffer);
        return io.rc;
      },
      [&](NxNixoComJob* reply) {
        NxFieldReader io(reply);
        // The server's reference replaces the caller's. It lies before the trailer, so it has to
        // be read first.
        io.Ref(ref);
        return io.rc < 0 ? io.rc : ReadTrailer(reply);
      });
}

// Has no direct request to fall back on as Store and Delete do: without a communication
// transaction manager in the given resource it fails.
int NxRemoteAdmin::MakeReadConsistent(NxTransactionResource* resource,
                                      const NxUniqueRefs* objects) {
  if (resource == nullptr) return ERR_NX_TRANSACTION_NO_RESOURCE;
  auto* manager = dynamic_cast<NxCommTransMgr*>(resource->InternalTransaction());
  if (manager == nullptr) return ERR_NX_INTERNAL_TXN_MGR_NULL;
  return manager->CollectConsistent(objects);
}

int NxRemoteAdmin::Delete(NxRef& ref, NxDepthMode depth, const NxLockSpec* lock,
                          const NxWatchSpec* watch, u16 flags, NxBucket*) {
  NxCommTransMgr* manager = Manager();
  // As in Store, a collecting transaction takes the deletion over and nothing is sent from here.
  if (manager != nullptr && !manager->SendsAtOnce()) return manager->CollectDelete(ref, depth, 0);
  return Call(
      NxSC_DELETE,
      [&](NxNixoComJob* job) {
        // The order of the fields is the wire format: reference, depth, lock and watch, flags. The
        // reply brings no reference, only the trailer.
        NxFieldWriter io(job);
        io.Ref(ref);
        if (io.rc == 0) io.rc = job->PutData(depth);
        if (io.rc == 0) io.rc = job->PutData(lock, watch);
        io.U16(flags);
        return io.rc;
      },
      [&](NxNixoComJob* reply) { return ReadTrailer(reply); });
}
