// The server administration's object requests: forgetting, locks and
// watches (one object, a list, all of them, the synchronisation batch),
// object state information, reading objects with the objects they bring,
// storing and deleting one object, and the transmission of a client
// transaction's collected changes.
//
// Every count a request carries is held against the rest of its body
// before anything is sized for it; a request that does not read in full
// is answered with the reading's failure.
#include <cstring>
#include <memory>
#include <vector>

#include "clientserver/client_server_comm.h"
#include "clientserver/comm_job.h"
#include "clientserver/main_server.h"
#include "clientserver/serv_admin.h"
#include "clientserver/serv_profile.h"
#include "clientserver/server_client.h"
#include "clientserver/service_codes.h"
#include "inc/internal/nxtxnmgr.h"
#include "inc/nxbase.h"
#include "inc/nxbuffer.h"
#include "inc/nxbufinfo.h"
#include "inc/nxerror.h"
#include "inc/nxerrordetails.h"
#include "inc/nxlock.h"
#include "inc/nxobjstate.h"
#include "inc/nxpcbufcoll.h"
#include "inc/nxthread.h"
#include "inc/nxtransaction.h"
#include "inc/nxtransres.h"
#include "inc/nxtxnmodel.h"
#include "inc/nxwatch.h"
#include "inc/tools/nxhooks.h"
#include "inc/tools/nxstatistics.h"
#include "inc/tools/nxvarray.h"
#include "nxcore/inc/nxcheckers.h"
#include "nxcore/inc/nxmgr.h"

namespace {

// A lower bound of the stored size of one reference and of one object id:
// counts are held against the body with it.
constexpr u32 kSmallestRef = 8;
constexpr u32 kSmallestObjId = 6;
// The smallest synchronisation entry: a reference and its operation.
constexpr u32 kSmallestSyncEntry = kSmallestRef + 1;

// Transaction model bits the transmission reads and sets.
constexpr u32 kModelAtCurrentLevel = 0x10;
constexpr u32 kModelGoOnPastErrors = 0x10000;
constexpr u32 kModelBeginLevel = 0x80000;
constexpr u32 kModelTransmitting = 0x100000 | 0x20;

// Registration modes and the depth of the buffers of a request.
constexpr u16 kRegisterToRead = 4;
constexpr u16 kRegisterToStore = 2;
constexpr NxDepthMode kBufferDepth = NxDEEP;

u32 BodyLeft(NxNixoComJob* job) { return job->Job() != nullptr ? job->Job()->BodyLength() : 0; }

// A count of `smallest`-byte entries that the rest of the body can hold.
int CheckCount(i64 count, u32 smallest, NxNixoComJob* job) {
  if (count < 0) return ERR_NXC_DATA_LOST;
  return static_cast<u64>(count) * smallest > BodyLeft(job) ? ERR_NXC_DATA_LOST : 0;
}

// Both specifications behind their presence mask; an absent one is null.
struct LockAndWatch {
  NxLockSpec lockValue;
  NxWatchSpec watchValue;
  NxLockSpec* lock = &lockValue;
  NxWatchSpec* watch = &watchValue;
  void Read(NxFieldReader& io) {
    if (io.rc == 0) io.rc = io.Job()->GetData(lock, watch);
  }
};

void ReadLock(NxFieldReader& io, NxLockSpec& lock) {
  if (io.rc == 0) io.rc = io.Job()->GetData(&lock);
}

void ReadDepth(NxFieldReader& io, NxDepthMode& depth) {
  if (io.rc == 0) io.rc = io.Job()->GetData(depth);
}

// A watch's origin: a number before 0x605 (an origin reference of
// database 0xFFFF), a reference from then on.
void ReadOrigin(NxFieldReader& io, u16 v, NxRef& origin, u16 numberedBefore) {
  if (v < numberedBefore) {
    u32 number = 0;
    io.U32(number);
    origin = NxRef();
    origin.oid.B = 0;
    origin.oid.L = number;
    origin.oid.H = 0;
    origin.D = 0xFFFF;
  } else {
    io.Ref(origin);
  }
}

// A lock or watch is taken only for a transaction the request names:
// without one, the kernel would hold it for the server's own default
// transaction, which every client shares, and two clients would both
// hold a write lock of one object. Releases are served as asked.
//
// The job's transaction is the calling thread's current one while a
// kernel operation that works on the current resource runs (locks,
// watches, forgetting, object state). The thread's slot is set whatever
// the root's transaction behaviour: the server's clients each have their
// own transactions on one base. Single stores and deletes and
// transmissions of collected changes run with it too: the extents of a new
// object are entered in the transaction's shadow indexes only then, a
// change at level 0 is written and committed in its context, and the
// commit and abort of the client's transaction run with it as well, in the
// same context.
class CurrentTransaction {
 public:
  explicit CurrentTransaction(NxTransaction* transaction) : record_(NxTLS::GetThreadLocalStorage()) {
    if (record_ == nullptr) return;
    previous_ = record_->currentTransaction;
    record_->currentTransaction = transaction;
  }
  ~CurrentTransaction() {
    if (record_ != nullptr) record_->currentTransaction = previous_;
  }
  CurrentTransaction(const CurrentTransaction&) = delete;
  CurrentTransaction& operator=(const CurrentTransaction&) = delete;

 private:
  NxTLS* record_;
  void* previous_ = nullptr;
};

// A change names an object of the served database only: a reference of
// another database part would change this database's object of that id.
int ChangeTarget(const NxRef& ref) { return ref.D != 0 ? ERR_NX_FOREIGN_REFERENCE : 0; }

void ResetErrorDetails() {
  if (NxErrorDetails* details = NxErrorDetails::GetTLSErrorDetails(nullptr, 0)) details->Clear();
}

// The references each request keeps per worker thread; they grow and are
// never shrunk, so a thread that reads many allocates once.
std::vector<NxRef>& ThreadRefs() {
  thread_local std::vector<NxRef> refs;
  return refs;
}

}  // namespace

NxTransactionResource* NxServAdmin::ResourceOf(NxTransaction* transaction) const {
  return transaction != nullptr && base_ != nullptr ? transaction->GetResource(base_) : nullptr;
}

int NxServAdmin::PutTrailer(NxNixoComJob* reply, u16 v) {
  NxFieldWriter io(reply);
  if (v > 0x8FF) {
    // Another client's commit may write the pair meanwhile: read under
    // the stamp lock.
    NxDateTime time{0, 0, 0, 0, 0, 0};
    u32 counter = 0;
    if (GetAdminStampDataPtr() != nullptr) GetCurrentStamps(time, counter);
    io.DateTime(time);
    io.U32(counter);
  }
  if (v > 0x94F) io.ErrorDetails();
  return io.rc;
}

// ---- Forgetting, locks and watches ----------------------------------------

int NxServAdmin::Forget(NxClient* client, NxTransaction* transaction, NxNixoComJob*& job,
                        int& result) {
  const u16 v = client->ProtocolVersion();
  const u16 code = job->Job()->ServiceCode();
  NxFieldReader io(job);
  NxRef ref;
  io.Ref(ref);
  LockAndWatch both;
  if (code == NxSC_FORGET) both.Read(io);
  if (io.rc < 0) return AnswerWith(client, job, io.rc, result);
  int rc = EndRequest(client, job);
  if (rc < 0) return rc;
  if (NxMainServer::Verbose() > 2) ShowRef(ref);
  NxTransactionResource* resource = ResourceOf(transaction);
  {
    MTXCheckerT scope("NxServAdmin::ForgetObject", 0, base_, transaction, resource);
    if (resource != nullptr) {
      CurrentTransaction current(transaction);
      NxMgr* objects = base_->GetNxMgr();
      if (objects != nullptr) objects->BeginCriticalSection();
      // Forgetting has no answer the client waits for.
      (void)ReallyForget(resource, ref, code == NxSC_FORGET ? both.lock : nullptr,
                         code == NxSC_FORGET ? both.watch : nullptr, nullptr);
      if (objects != nullptr) objects->EndCriticalSection();
    }
  }
  // Clients before protocol 7 send forgetting one-way.
  if (v < 7) return 0;
  NxNixoComJob* out = nullptr;
  rc = StartReply(client, code, out);
  return FinishReply(client, out, rc, 0, result);
}

int NxServAdmin::LockOrWatch(NxClient* client, NxTransaction* transaction, NxNixoComJob*& job,
                             int& result) {
  const u16 v = client->ProtocolVersion();
  const u16 code = job->Job()->ServiceCode();
  const bool watching = code == NxSC_ADMIN_WATCH || code == NxSC_ADMIN_UNSET_WATCH;
  const bool releasing = code == NxSC_ADMIN_UNLOCK || code == NxSC_ADMIN_UNSET_WATCH;
  NxFieldReader io(job);
  NxRef ref;
  io.Ref(ref);
  NxLockSpec lock;
  NxWatchSpec watch;
  if (watching) {
    // The origin comes before the mode and the depth here.
    ReadOrigin(io, v, watch.originid, 0x605);
    u16 mode = 0;
    io.U16(mode);
    watch.mode = mode;
    ReadDepth(io, watch.depth);
  } else {
    ReadLock(io, lock);
  }
  if (io.rc < 0) return AnswerWith(client, job, io.rc, result);
  int rc = EndRequest(client, job);
  if (rc < 0) return rc;
  if (NxMainServer::Verbose() > 2) ShowRef(ref);
  int answer = 0;
  if (!releasing && transaction == nullptr) {
    answer = ERR_NX_TRANSACTION_NO_RESOURCE;
  } else {
    MTXCheckerT scope(watching ? (releasing ? "NxServAdmin::UnsetWatchObject"
                                            : "NxServAdmin::WatchObject")
                               : (releasing ? "NxServAdmin::UnlockObject" : "NxServAdmin::LockObject"),
                      0, base_, transaction, ResourceOf(transaction));
    CurrentTransaction current(transaction);
    const NxLockSpec* l = watching ? nullptr : &lock;
    const NxWatchSpec* w = watching ? &watch : nullptr;
    answer = releasing ? UnlockWatch(ref, l, w, nullptr) : LockWatch(ref, l, w);
  }
  NxNixoComJob* out = nullptr;
  rc = StartReply(client, code, out);
  return FinishReply(client, out, rc, answer, result);
}

int NxServAdmin::LockWatchList(NxClient* client, NxTransaction* transaction, NxNixoComJob*& job,
                               int& result) {
  const u16 code = job->Job()->ServiceCode();
  const bool releasing = code == NxSC_UNLOCK_WATCH;
  NxFieldReader io(job);
  LockAndWatch both;
  both.Read(io);
  u32 count = 0;
  io.U32(count);
  if (io.rc == 0) io.rc = CheckCount(count, kSmallestRef, job);
  int answer = 0;
  std::vector<NxRef>& refs = ThreadRefs();
  if (io.rc == 0 && refs.size() < count) refs.resize(count);
  for (u32 i = 0; io.rc == 0 && i < count; ++i) {
    refs[i] = NxRef();
    io.Ref(refs[i]);
    // A list names objects of this database only; one object is not tested.
    if (io.rc == 0 && count > 1 && refs[i].D != 0) answer = ERR_NX_FOREIGN_REFERENCE;
  }
  if (io.rc < 0) return AnswerWith(client, job, io.rc, result);
  int rc = EndRequest(client, job);
  if (rc < 0) return rc;
  if (answer == 0 && count != 0 && !releasing && transaction == nullptr) {
    answer = ERR_NX_TRANSACTION_NO_RESOURCE;
  } else if (answer == 0 && count != 0) {
    MTXCheckerT scope(releasing ? "NxServAdmin::UnlockWatch" : "NxServAdmin::LockWatch", 0, base_,
                      transaction, ResourceOf(transaction));
    CurrentTransaction current(transaction);
    if (count == 1) {
      answer = releasing ? UnlockWatch(refs[0], both.lock, both.watch, nullptr)
                         : LockWatch(refs[0], both.lock, both.watch);
    } else {
      int made = 0;
      NxLList list(static_cast<u16>(sizeof(NxRef)), count, &made);
      for (u32 i = 0; made >= 0 && i < count; ++i) made = list.Insert(i, &refs[i]);
      answer = made < 0 ? made
               : releasing ? UnlockWatch(&list, 3, both.lock, both.watch, nullptr)
                           : LockWatch(&list, 3, both.lock, both.watch);
    }
  }
  NxNixoComJob* out = nullptr;
  rc = StartReply(client, code, out);
  return FinishReply(client, out, rc, answer, result);
}

int NxServAdmin::LockAllObjects(NxClient* client, NxTransaction* transaction,
                                NxNixoComJob*& job, int& result) {
  const u16 code = job->Job()->ServiceCode();
  NxFieldReader io(job);
  NxLockSpec lock;
  ReadLock(io, lock);
  if (io.rc < 0) return AnswerWith(client, job, io.rc, result);
  int rc = EndRequest(client, job);
  if (rc < 0) return rc;
  int answer = 0;
  if (code == NxSC_LOCK_ALL && transaction == nullptr) {
    answer = ERR_NX_TRANSACTION_NO_RESOURCE;
  } else {
    CurrentTransaction current(transaction);
    answer = code == NxSC_LOCK_ALL ? LockAll(&lock) : UnlockAll(&lock);
  }
  NxNixoComJob* out = nullptr;
  rc = StartReply(client, code, out);
  return FinishReply(client, out, rc, answer, result);
}

int NxServAdmin::Syncing(NxClient* client, NxTransaction* transaction, NxNixoComJob*& job,
                         int& result) {
  const u16 v = client->ProtocolVersion();
  NxFieldReader io(job);
  i32 count = 0;
  io.I32(count);
  if (io.rc == 0) io.rc = CheckCount(count, kSmallestSyncEntry, job);
  if (io.rc < 0) return AnswerWith(client, job, io.rc, result);
  NxTransactionResource* resource = ResourceOf(transaction);
  const bool tracing = NxMainServer::Verbose() > 3;
  int answer = 0;
  {
    MTXCheckerT scope("NxServAdmin::sync", 0, base_, transaction, resource);
    CurrentTransaction current(transaction);
    NxRef previous;
    const char* separator = "";
    for (i32 i = 0; io.rc == 0 && i < count; ++i) {
      NxRef ref;
      u8 operation = 0;
      io.Ref(ref);
      io.U8(operation);
      if (io.rc < 0) break;
      if (operation < 1 || operation > 5) {
        io.rc = ERR_NXC_ILLEGAL_OPCODE;
        break;
      }
      int entry = 0;
      if (operation == 1) {
        if (resource != nullptr) (void)ReallyForget(resource, ref, nullptr, nullptr, nullptr);  // no answer
      } else {
        u8 depth = 0;
        u16 mode = 0;
        io.U8(depth);
        io.U16(mode);
        NxLockSpec lock(static_cast<NxLockMode>(mode), static_cast<NxDepthMode>(depth));
        NxWatchSpec watch(static_cast<NxWatchMode>(mode), static_cast<NxDepthMode>(depth));
        if (operation <= 3) {
          if (v > 0x32) io.U8(lock.type);
        } else {
          ReadOrigin(io, v, watch.originid, 0x60C);
        }
        if (io.rc < 0) break;
        if (resource != nullptr) {
          switch (operation) {
            case 2: entry = LockWatch(ref, &lock, nullptr); break;
            case 3: entry = UnlockWatch(ref, &lock, nullptr, nullptr); break;
            case 4: entry = LockWatch(ref, nullptr, &watch); break;
            default: entry = UnlockWatch(ref, nullptr, &watch, nullptr); break;
          }
          if (answer == 0) answer = entry;
        }
      }
      if (tracing) {
        static const char* const kTags[] = {"", "F", "Lk", "ULk", "Wtch", "UWtch"};
        const char* tag = resource == nullptr || entry < 0 ? "?" : kTags[operation];
        if (i == 0 || !(ref == previous)) {
          NxMainServer::Line("%s", separator);
          ShowRef(ref);
          separator = "; ";
        } else {
          NxMainServer::Line(",");
        }
        if (NxMainServer::Verbose() > 4) NxMainServer::Line("%s", tag);
      }
      previous = ref;
    }
  }
  if (io.rc < 0) return AnswerWith(client, job, io.rc, result);
  int rc = EndRequest(client, job);
  if (rc < 0) return rc;
  NxNixoComJob* out = nullptr;
  rc = StartReply(client, NxSC_ADMIN_SYNC, out);
  return FinishReply(client, out, rc, answer, result);
}

// ---- Object state information -----------------------------------------------

int NxServAdmin::GetObjInfo(NxClient* client, NxTransaction* transaction, NxNixoComJob*& job,
                            int& result) {
  constexpr u32 kByPosition = 0x10000;
  NxFieldReader io(job);
  NxRef ref;
  i32 kind = 0;
  io.Ref(ref);
  io.I32(kind);
  std::unique_ptr<NxObjectState> state;
  switch (kind & 0xFFFF) {
    case NxOBJSTAT_OBJECTINFO: {
      auto made = std::make_unique<NxObjStateObjectInfo>();
      made->object = ref;
      state = std::move(made);
      break;
    }
    case NxOBJSTAT_MAXLOCK: state = std::make_unique<NxObjStateMaxLock>(); break;
    case NxOBJSTAT_LOCKLIST: state = std::make_unique<NxObjStateLockList>(); break;
    case NxOBJSTAT_WATCHLIST: state = std::make_unique<NxObjStateWatchList>(); break;
    default:
      if (io.rc == 0) io.rc = ERR_NX_NOT_IMPL;
      break;
  }
  i32 position = 0;
  NxClientId clientId;
  const bool byPosition = (static_cast<u32>(kind) & kByPosition) != 0;
  if (byPosition) {
    io.I32(position);
    io.ClientId(clientId);
  }
  if (io.rc < 0) return AnswerWith(client, job, io.rc, result);
  int rc = EndRequest(client, job);
  if (rc < 0) return rc;
  if (!byPosition && NxMainServer::Verbose() > 2) ShowRef(ref);
  int answer = 0;
  {
    MTXCheckerT scope("NxServAdmin::GetObjInfo", 0, base_, transaction, ResourceOf(transaction));
    answer = byPosition ? GetObjectInfo(state.get(), position, &clientId)
                        : GetObjectInfo(ref, *state);
  }
  NxNixoComJob* out = nullptr;
  rc = StartReply(client, NxSC_GET_OBJECT_INFO, out);
  if (rc == 0) rc = out->PutDataOStat(state.get());
  return FinishReply(client, out, rc, answer, result);
}

// ---- Reading objects -----------------------------------------------------------

int NxServAdmin::GetObjects(NxClient* client, NxTransaction* transaction, NxNixoComJob*& job,
                            int& result) {
  constexpr u32 kRefresh = 1;
  const u16 v = client->ProtocolVersion();
  NxFieldReader io(job);
  u32 flags = 0;
  if (v > 0x94F) io.U32(flags);
  const bool refresh = (flags & kRefresh) != 0;
  if (refresh && NxMainServer::Verbose() > 1) NxMainServer::Line("- Refresh ");
  NxRef ref;
  io.Ref(ref);
  LockAndWatch own, extra;
  own.Read(io);
  extra.Read(io);
  i16 count = 0;
  io.I16(count);
  // A negative count names no list the reply could answer.
  if (io.rc == 0) io.rc = CheckCount(count, kSmallestRef, job);
  u32 preload = 0;
  if (extra.watch != nullptr && extra.watch->mode != 0) io.U32(preload);
  std::vector<NxRef>& refs = ThreadRefs();
  if (io.rc == 0 && refs.size() < static_cast<size_t>(count)) refs.resize(static_cast<size_t>(count));
  for (i16 i = 0; io.rc == 0 && i < count; ++i) {
    refs[static_cast<size_t>(i)] = NxRef();
    io.Ref(refs[static_cast<size_t>(i)]);
  }
  if (io.rc < 0) return AnswerWith(client, job, io.rc, result);
  int rc = EndRequest(client, job);
  if (rc < 0) return rc;
  if (NxMainServer::Verbose() > 2) ShowRef(ref);
  if (NxMainServer::Verbose() > 3) {
    for (i16 i = 0; i < count; ++i) ShowRef(refs[static_cast<size_t>(i)]);
  }
  NxTransactionResource* resource = ResourceOf(transaction);
  NxNixoComJob* out = nullptr;
  if (resource == nullptr) {
    rc = StartReply(client, NxSC_GET, out);
    if (rc == 0) {
      NxFieldWriter w(out);
      w.Ref(ref);
      rc = w.rc;
    }
    return FinishReply(client, out, rc, ERR_NX_TRANSACTION_NO_RESOURCE, result);
  }
  MTXCheckerT scope("NxServAdmin::Get", 0, base_, transaction, resource);
  CurrentTransaction current(transaction);
  const bool dictionary = base_->cast2NxClassDict() != nullptr;
  std::unique_ptr<CSChecker> objects, admin;
  if (dictionary) {
    objects = std::make_unique<CSChecker>("NxServAdmin::Get", 11, base_);
    admin = std::make_unique<CSChecker>("NxServAdmin::Get", 1, base_);
  }
  u16 usable = 0;
  u16 found = 0;
  NxObjId id = ref.oid;
  NxPersClassBuffer buffer(usable, resource, id, found, kRegisterToRead, kBufferDepth);
  NxPCBufCollection collection(4);
  std::vector<int> results(static_cast<size_t>(count), 0);
  int answer = ERR_NX_ALREADY_DELETED;
  if (usable != 0) {
    const u16 mode = static_cast<u16>((v > 0x94F ? 0x400 : 0x600) + (refresh ? 8 : 0));
    NxBucket* bucket = nullptr;
    answer = GetBuf(resource, &buffer, ref, own.lock, own.watch, 1, found, &collection, count,
                    count > 0 ? refs.data() : nullptr, count > 0 ? results.data() : nullptr,
                    extra.lock, extra.watch, preload, mode, bucket, nullptr);
  }
  rc = StartReply(client, NxSC_GET, out);
  NxFieldWriter w(out);
  if (rc == 0) {
    w.Ref(ref);
    for (i16 i = 0; i < count; ++i) w.Ref(refs[static_cast<size_t>(i)]);
    for (i16 i = 0; i < count; ++i) w.I32(results[static_cast<size_t>(i)]);
    if (answer >= 0) {
      i16 database = 0;  // the records are of the database the client addressed
      w.I16(database);
      if (w.rc == 0) w.rc = out->PutDataBuf(&buffer);
    }
    rc = w.rc;
  }
  if (rc == 0) {
    const int delivered = static_cast<int>(collection.GetCount());
    if (refresh) {
      Statistics()->AddRefreshedObjects(delivered);
    } else {
      Statistics()->AddDeliveredObjects(delivered);
    }
  }
  int walked = ERR_NX_RANGE;
  if (rc == 0 && answer == 0) {
    NxPersClassBuffer first(resource, kBufferDepth);
    walked = collection.Get_Del(0, first);
    for (unsigned i = 1; walked >= 0; ++i) {
      NxPersClassBuffer further(resource, kBufferDepth);
      walked = collection.Get_Del(i, further);
      if (walked < 0 || further.GetBufInfo() == nullptr) continue;
      NxObjId furtherId = further.GetBufInfo()->GetOID();
      i16 database = 0;
      w.ObjId(furtherId);
      w.I16(database);
      if (w.rc == 0) w.rc = out->PutDataBuf(&further);
      if (w.rc != 0) walked = w.rc;
    }
    if (walked == ERR_NX_RANGE) walked = 0;
    rc = walked;
  }
  if (rc == 0) {
    collection.FastClear();
  } else {
    collection.Clear(resource);
  }
  return FinishReply(client, out, rc, answer, result);
}

// ---- Storing and deleting -----------------------------------------------------

int NxRunClientChange(NxTransaction* transaction, NxTransactionResource* resource,
                      NxLocalAdmin* admin, const std::function<int()>& operation) {
  if (admin == nullptr || admin->GetBase() == nullptr) return ERR_NX_NOT_OPENED;
  const bool atCurrentLevel = (resource->GetModelFlags() & kModelAtCurrentLevel) != 0;
  if (transaction->GetLevel() > 0) {
    // The kernel's own writes inside the change (a deletion's marker, a
    // check-out's records) join the change's level: a level of their own
    // would take the base's writer side, which this thread holds shared.
    NxJoinedLevel joined(resource);
    if (atCurrentLevel) return operation();
    int rc = transaction->Begin();
    if (rc < 0) return rc;
    const int answer = operation();
    if (answer < 0) {
      (void)transaction->Abort();  // the operation's failure is the answer
      return answer;
    }
    rc = transaction->Commit();
    return rc < 0 ? rc : 0;
  }
  // The commit reads the extents through the current transaction, into
  // whose shadow indexes the change entered a new object: without it the
  // count of objects the commit records would miss the object, and the
  // database would not open again.
  CurrentTransaction current(transaction);
  TransactionManager* internal = resource->InternalTransaction();
  if (internal == nullptr) return ERR_NX_INTERNAL_TXN_MGR_NULL;
  int rc = internal->Begin(resource, 0, 0);
  if (rc < 0) return rc;
  rc = admin->BeginSessionCollect();
  if (rc < 0) {
    (void)internal->Abort(resource, 0, 0);  // nothing was changed
    return rc;
  }
  const int answer = operation();
  if (answer < 0) {
    (void)internal->Abort(resource, 0, 0);  // the operation's failure is the answer
    (void)admin->CancelSessionCollect();
    return answer;
  }
  rc = internal->Commit(resource, 0, 0);
  if (rc < 0) {
    (void)admin->CancelSessionCollect();
    return admin->GetBase()->MapOperationalErrorCodes(rc);
  }
  rc = admin->EndSessionCollect();
  return rc < 0 ? rc : 0;
}

int NxServAdmin::StoreOrDelete(NxClient* client, NxTransaction* transaction,
                               NxNixoComJob*& job, int& result) {
  const u16 v = client->ProtocolVersion();
  const u16 code = job->Job()->ServiceCode();
  const bool storing = code == NxSC_STORE;
  NxFieldReader io(job);
  NxRef ref;
  io.Ref(ref);
  NxDepthMode depth = NxFLAT;
  if (!storing) ReadDepth(io, depth);
  LockAndWatch both;
  both.Read(io);
  u16 option = 0;
  if (!storing) io.U16(option);
  if (io.rc < 0) return AnswerWith(client, job, io.rc, result);
  if (NxMainServer::Verbose() > 2) ShowRef(ref, depth);
  ResetErrorDetails();
  NxTransactionResource* resource = ResourceOf(transaction);
  int answer = ERR_NX_TRANSACTION_NO_RESOURCE;
  int rc = 0;
  if (resource == nullptr) {
    // The rest of the request is not read.
    rc = EndRequest(client, job);
    if (rc < 0) return rc;
  } else {
    const bool nested = transaction->GetLevel() > 0;
    ShareExclusiveChecker scope(storing ? "NxServAdmin::Store" : "NxServAdmin::Delete", base_,
                                resource, 0, nested ? 1 : 0);
    std::unique_ptr<NxPersClassBuffer> buffer;
    if (storing) {
      u16 usable = 0;
      u16 found = 0;
      NxObjId id = ref.oid;
      buffer = std::make_unique<NxPersClassBuffer>(usable, resource, id, found, kRegisterToStore,
                                                   kBufferDepth);
      rc = buffer->GetBufInfo() != nullptr ? job->GetDataBuf(buffer.get()) : ERR_NX_MEMORY;
    }
    if (rc < 0) return AnswerWith(client, job, rc, result);
    rc = EndRequest(client, job);
    if (rc < 0) return rc;
    int warning = 0;
    answer = ChangeTarget(ref);
    if (answer == 0) answer = NxRunClientChange(transaction, resource, this, [&] {
      CurrentTransaction current(transaction);
      NxBucket* bucket = nullptr;
      const int r = storing
                        ? StoreBuffer(resource, buffer.get(), ref, both.lock, both.watch, nullptr, 0,
                                      bucket)
                        : DeleteBuffer(resource, ref, depth, both.lock, both.watch, nullptr, option,
                                       bucket);
      if (r > 0) warning = r;
      return r;
    });
    if (answer >= 0 && warning != 0) answer = warning;
  }
  NxNixoComJob* out = nullptr;
  rc = StartReply(client, code, out);
  if (rc == 0 && storing) {
    NxFieldWriter w(out);
    w.Ref(ref);
    rc = w.rc;
  }
  if (rc == 0) rc = PutTrailer(out, v);
  return FinishReply(client, out, rc, answer, result);
}

// ---- Transmitting collected changes -----------------------------------------

int NxServAdmin::Transmit(NxClient* client, NxTransaction* transaction, NxNixoComJob*& job,
                          int& result) {
  const u16 v = client->ProtocolVersion();
  const u16 code = job->Job()->ServiceCode();
  const bool collection = code == NxSC_TRANSMIT_COLLECTION;
  const bool tracing = NxMainServer::Verbose() > 2;
  ResetErrorDetails();
  NxTransactionResource* resource = ResourceOf(transaction);
  NxNixoComJob* out = nullptr;
  if (resource == nullptr) {
    const int ended = EndRequest(client, job);
    if (ended < 0) return ended;
    int rc = StartReply(client, code, out);
    if (rc == 0 && !collection) {
      NxFieldWriter w(out);
      NxRef none;
      w.Ref(none);
      rc = w.rc;
    }
    if (rc == 0) rc = PutTrailer(out, v);
    return FinishReply(client, out, rc, ERR_NX_TRANSACTION_NO_RESOURCE, result);
  }
  // The changes are written, and at level 0 committed, in the client's
  // transaction: the storage transaction begun for its resource takes
  // writes of that context only. As for single stores, the new objects'
  // extents go into the transaction's shadow indexes, and its levels begin
  // and end in the context they were opened in.
  CurrentTransaction current(transaction);
  NxJoinedLevel joined(resource);  // as for a single change
  NxFieldReader io(job);
  NxRef last;
  int answer = 0;
  int warning = 0;
  NxTransactionModelDesc* model = resource->GetTransactionModel();
  const u32 modelFlags = resource->GetModelFlags();
  const bool goOn = (modelFlags & kModelGoOnPastErrors) != 0;
  const i32 level = transaction->GetLevel();
  bool flagged = false;
  bool beganLevel = false;
  bool internal = false;
  TransactionManager* storage = nullptr;
  {
    ShareExclusiveChecker scope("NxServAdmin::Transmit", base_, resource, 0, 1);
    NxThreadMgr* threads = base_->GetThreadMgr();
    int begun = 0;
    if (level == 0) {
      if ((modelFlags & kModelBeginLevel) != 0 ||
          (threads != nullptr && threads->HasLessExclusiveCommit())) {
        // The flags need a model to live in; without one the level runs
        // unflagged.
        if (model != nullptr) {
          model->flags |= kModelTransmitting;
          flagged = true;
        }
        begun = transaction->Begin();
        beganLevel = begun >= 0;
        if (tracing) NxMainServer::Line("Begin ");
      } else {
        storage = resource->InternalTransaction();
        begun = storage != nullptr ? storage->Begin(resource, 0, 0) : ERR_NX_INTERNAL_TXN_MGR_NULL;
        if (begun >= 0) {
          internal = true;
          begun = BeginSessionCollect();
          if (begun < 0) {
            (void)storage->Abort(resource, 0, 0);  // nothing was changed
            internal = false;
          }
        }
      }
    } else if ((modelFlags & kModelAtCurrentLevel) == 0) {
      begun = transaction->Begin();
      beganLevel = begun >= 0;
      if (tracing) NxMainServer::Line("Begin ");
    }
    if (begun < 0) answer = begun;
    // Objects read in the transaction whose state is to be verified.
    if (answer >= 0 && collection && v > 0x94F) {
      u32 consistent = 0;
      io.U32(consistent);
      if (io.rc == 0) io.rc = CheckCount(consistent, kSmallestObjId, job);
      if (io.rc == 0 && consistent != 0) {
        if (tracing) NxMainServer::Line("Consistent[%ld] ", static_cast<long>(consistent));
        for (u32 i = 0; io.rc == 0 && i < consistent; ++i) {
          NxObjId id;
          io.ObjId(id);
          if (io.rc == 0) (void)resource->nts_AddReadConsistentObject(id);  // a duplicate is kept once
        }
        if (io.rc == 0) answer = VerifyReadConsistency(resource, resource->GetReadConsistentObjects());
      }
    }
    if (answer > 0) warning = answer;
    auto stopped = [&] { return answer < 0 && !goOn; };
    auto account = [&](int entry) {
      if (entry > 0 && warning == 0) warning = entry;
      if (NIXO_Service_hasStopped() != 0) entry = ERR_NX_BREAK;
      if (entry < 0 && answer >= 0) answer = entry;
      return entry == ERR_NX_BREAK || (entry < 0 && !goOn);
    };
    if (io.rc == 0 && !stopped()) {
      u32 deletes = 0;
      io.U32(deletes);
      if (io.rc == 0) io.rc = CheckCount(deletes, kSmallestRef, job);
      if (io.rc == 0 && deletes != 0 && tracing) {
        NxMainServer::Line("Delete[%ld] ", static_cast<long>(deletes));
      }
      bool ended = false;
      for (u32 i = 0; io.rc == 0 && !ended && i < deletes; ++i) {
        NxRef ref;
        NxDepthMode depth = NxFLAT;
        io.Ref(ref);
        ReadDepth(io, depth);
        if (io.rc < 0) break;
        if (tracing) ShowRef(ref, depth);
        NxBucket* bucket = nullptr;
        const int target = ChangeTarget(ref);
        ended = account(target < 0 ? target
                                   : DeleteBuffer(resource, ref, depth, nullptr, nullptr, nullptr, 0,
                                                  bucket));
      }
      if (io.rc == 0 && !ended && !stopped()) {
        u32 stores = 0;
        io.U32(stores);
        if (io.rc == 0) io.rc = CheckCount(stores, kSmallestRef, job);
        if (io.rc == 0 && stores != 0 && collection && tracing) {
          NxMainServer::Line("Store[%ld] ", static_cast<long>(stores));
        }
        for (u32 i = 0; io.rc == 0 && !ended && i < stores; ++i) {
          NxRef ref;
          io.Ref(ref);
          if (io.rc < 0) break;
          u16 usable = 0;
          u16 found = 0;
          NxObjId id = ref.oid;
          NxPersClassBuffer buffer(usable, resource, id, found, kRegisterToStore, kBufferDepth);
          io.rc = buffer.GetBufInfo() != nullptr ? job->GetDataBuf(&buffer) : ERR_NX_MEMORY;
          if (io.rc < 0) break;
          if (tracing) ShowRef(ref);
          NxBucket* bucket = nullptr;
          const int target = ChangeTarget(ref);
          ended = account(target < 0 ? target
                                     : StoreBuffer(resource, &buffer, ref, nullptr, nullptr, nullptr,
                                                   0, bucket));
          last = ref;
        }
      }
    }
    int rc = io.rc;
    if (rc == 0) rc = EndRequest(client, job);
    if (rc < 0 && answer >= 0) answer = rc;
    if (answer >= 0 && internal) {
      const int committed = storage->Commit(resource, 0, 0);
      if (committed < 0) {
        (void)CancelSessionCollect();
        answer = base_->MapOperationalErrorCodes(committed);
      } else {
        const int collected = EndSessionCollect();
        answer = collected < 0 ? collected : 0;
      }
      internal = false;
    } else if (answer >= 0 && beganLevel) {
      const int committed = transaction->Commit();
      if (tracing) NxMainServer::Line("Commit:%d ", committed);
      answer = committed < 0 ? committed : 0;
      beganLevel = false;
    }
    // A failure takes back whatever this transmission began.
    if (internal) {
      (void)storage->Abort(resource, 0, 0);  // the failure is the answer
      (void)CancelSessionCollect();
    }
    if (beganLevel) {
      (void)transaction->Abort();  // the failure is the answer
      if (tracing) NxMainServer::Line("Abort ");
    }
    if (flagged) model->flags &= ~kModelTransmitting;
    if (rc < 0) {
      // A request that did not read in full is answered with the reason.
      if (io.rc < 0) return AnswerWith(client, job, io.rc, result);
      return rc;
    }
  }
  if (collection && answer >= 0) Statistics()->IncCommits();
  int rc = StartReply(client, code, out);
  if (rc == 0 && !collection) {
    NxFieldWriter w(out);
    w.Ref(last);
    rc = w.rc;
  }
  if (rc == 0) rc = PutTrailer(out, v);
  if (answer >= 0 && warning != 0) answer = warning;
  return FinishReply(client, out, rc, answer, result);
}
