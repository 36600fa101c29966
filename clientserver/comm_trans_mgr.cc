/*
 * Gathers the writes of a nested client transaction and turns them into requests to the server's
 * administration. Begin and Commit or Abort move the inherited level, while the collect calls fill
 * stores_, deletes_ and consistent_, with flags_ noting stores and deletes. Leaving level 1
 * through Commit hands everything to Transmit; a store collected at level 1 goes through DoSend
 * instead. Both senders follow one course: Start an addressed job, write the fields, send, read
 * the reply, end the reading. What a request carried is discarded whether it succeeds or fails, so
 * a retry must collect again.
 */
#include "clientserver/comm_trans_mgr.h"

#include "clientserver/client_requests.h"
#include "clientserver/comm_client.h"
#include "clientserver/comm_job.h"
#include "clientserver/nixo_com_job.h"
#include "clientserver/remote_admin.h"
#include "clientserver/service_codes.h"
#include "inc/nxbase.h"
#include "inc/nxbuffer.h"
#include "inc/nxbufinfo.h"
#include "inc/nxcollectlist.h"
#include "inc/nxcomreg.h"
#include "inc/nxerror.h"
#include "inc/nxrecordheader.h"
#include "inc/nxrefcontainers.h"
#include "inc/nxtransres.h"
#include "nxcore/inc/nxadmin.h"

namespace {

// Bits of flags_. A delete followed by a store gives 2 | 1 = 3; the reverse order is refused by
// CollectDelete. Either bit makes SendsAtOnce false.
constexpr u32 kStoresCollected = 1;
constexpr u32 kDeletesCollected = 2;
// Partners that know transmissions and consistent ids.
constexpr int kTransmitProtocol = 71;
// 0x94F is 2383 and still counts as too old: Transmit tests with > and <=, so 2384 is the first
// version that gets the id section.
constexpr int kConsistentProtocol = 0x94F;
// The buffer's mark of a record a batch commit stores.
constexpr u16 kInBatchCommit = 0x10;

}  // namespace

NxCommTransMgr::NxCommTransMgr(NxBase* base, NxCommClient* client)
    : base_(base), client_(client) {}

NxCommTransMgr::~NxCommTransMgr() { Drop(nullptr); }

// The context's own resource wins; without a context, or with one that is no resource, the base's
// current one is taken. The result may still be null, which Drop and EndCollecting accept.
NxTransactionResource* NxCommTransMgr::ResourceOf(NxTransactionContext* context) const {
  NxTransactionResource* resource = context != nullptr ? context->cast2NxTransactionResource() : nullptr;
  if (resource == nullptr && base_ != nullptr) resource = base_->CurrentTransactionResource();
  return resource;
}

// A missing resource or collect list does not stop the level from rising, so each Begin still
// needs its Commit or Abort.
int NxCommTransMgr::Begin(NxTransactionContext* context, int, int) {
  if (level == 0) {
    NxTransactionResource* resource = ResourceOf(context);
    NxCollectList* list = resource != nullptr ? resource->GetCollectList(nullptr, 1) : nullptr;
    if (list != nullptr) (void)list->StartCollect();  // whether one was open does not matter
  }
  return ++level;
}

// After three Begins the commits return 2, then 1, then Transmit's result. The level is already 0
// while Transmit runs and stays 0 if it fails, so a failed outermost commit cannot be repeated:
// the next call answers -1.
int NxCommTransMgr::Commit(NxTransactionContext* context, int, int) {
  if (level == 0) return -1;
  if (--level > 0) return level;
  const int rc = Transmit(context);
  // Runs after a failed transmission too, so that the collecting started by Begin is ended either
  // way.
  EndCollecting(ResourceOf(context));
  return rc;
}

// Sends nothing to the server. An inner abort only lowers the level: what was collected inside it
// stays and goes out if the outer levels commit.
int NxCommTransMgr::Abort(NxTransactionContext* context, int, int) {
  if (level == 0) return 0;
  if (--level > 0) return 0;
  NxTransactionResource* resource = ResourceOf(context);
  Drop(resource);
  EndCollecting(resource);
  return 0;
}

int NxCommTransMgr::MemoryInUse(u16, int) { return 0; }

void NxCommTransMgr::EndCollecting(NxTransactionResource* resource) {
  NxCollectList* list = resource != nullptr ? resource->GetCollectList(nullptr, 0) : nullptr;
  if (list != nullptr) (void)list->EndCollect(1);  // the transaction's result is reported
}

// flags_ has to fall together with the collections: a leftover store bit would make CollectDelete
// refuse, and a leftover delete bit would make DoSend hold stores back.
void NxCommTransMgr::Drop(NxTransactionResource* resource) {
  if (stores_.GetCount() != 0) {
    if (resource != nullptr) {
      stores_.Clear(resource);
    } else {
      stores_.FastClear();
    }
  }
  deletes_.clear();
  consistent_ = nullptr;
  flags_ = 0;
}

int NxCommTransMgr::CollectStore(NxPersClassBuffer* buffer, u32, NxRef& ref) {
  if (buffer == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  const int rc = stores_.Add(*buffer);
  if (rc < 0) return rc;
  flags_ |= kStoresCollected;
  // Only level 1 sends here. Stores kept from level 2 go along once the level is back at 1 and
  // another store is collected; with a delete pending, DoSend returns 0 and everything waits for
  // Transmit.
  if (level != 1) return 0;
  return DoSend(ref);
}

int NxCommTransMgr::CollectDelete(const NxRef& ref, NxDepthMode depth, u32) {
  // Transmit writes deletes ahead of stores, so a delete collected after a store would reach the
  // server in the wrong order.
  if ((flags_ & kStoresCollected) != 0) return ERR_NX_ILLEGAL_USE;
  deletes_.emplace_back(ref, depth);
  flags_ |= kDeletesCollected;
  return 0;
}

// Only the pointer is kept and the entries are read during Transmit, so the set must live until
// then. A later call replaces it and null withdraws it. flags_ stays as it is, so a set alone does
// not keep stores and deletes from going at once.
int NxCommTransMgr::CollectConsistent(const NxUniqueRefs* set) {
  consistent_ = set;
  return 0;
}

int NxCommTransMgr::ReadTrailer(NxNixoComJob* reply) {
  NxAdmin* admin = base_ != nullptr ? base_->GetAdmin() : nullptr;
  return NxReadChangeTrailer(reply, client_->GetPartnersProtocol(), admin);
}

namespace {

// The administration's address on the server.
int Address(NxBase* base, NxNixoComJob* job, u16 code) {
  NxAdmin* admin = base != nullptr ? base->GetAdmin() : nullptr;
  auto* reg = dynamic_cast<NxComReg*>(admin);
  if (reg == nullptr) return ERR_NX_INTERNAL_ERROR;
  // Id 0 means it has not been fetched yet; it is then stored in the registration object, so later
  // requests skip this step.
  if (reg->GetClRegId() == 0) {
    u64 id = 0;
    const int rc = reg->GetRegistration(id);
    if (rc < 0) return rc;
    reg->SetClRegId(id);
  }
  job->Job()->SetService(NxSERVICE_ADMIN, reg->GetClRegId(), code);
  return 0;
}

// Writes the collected buffer's reference and record; the record leaves
// the collection when take is set.
int PutStore(NxNixoComJob* job, NxPersClassBuffer& record) {
  NxRecordHeader header;
  int rc = record.ReadHeader(header);
  if (rc < 0) return rc;
  NxRef ref = header.GetRef();
  rc = job->PutData(&ref, NxREF_T, 1);
  if (rc == 0) rc = job->PutDataBuf(&record);
  return rc;
}

}  // namespace

// After a failed addressing the job is already ended, so callers just return the error. After
// success the caller must pass it to WriteMessage or EndWriting.
int NxCommTransMgr::Start(u16 code, NxNixoComJob*& job, unsigned& id) {
  const int rc = client_->StartWriting(job, &id, 0, 0, 0);
  if (rc < 0) return rc;
  const int addressed = Address(base_, job, code);
  if (addressed < 0) client_->EndWriting(job);
  return addressed;
}

int NxCommTransMgr::Transmit(NxTransactionContext* context) {
  const u32 consistent = consistent_ != nullptr ? consistent_->GetNum() : 0;
  const NxUniqueRefs* set = consistent_;
  consistent_ = nullptr;  // dropped in every case
  if (stores_.GetCount() == 0 && deletes_.empty() && consistent == 0) return 0;
  NxTransactionResource* resource = ResourceOf(context);
  const int partner = client_->GetPartnersProtocol();
  // Partners from 71 to 2383 still take stores and deletes; they are refused only when a nonempty
  // consistency set would have to be left unchecked.
  if (partner < kTransmitProtocol || (partner <= kConsistentProtocol && consistent != 0)) {
    Drop(resource);
    return partner < kTransmitProtocol ? ERR_NXC_NO_SERVICE : ERR_NXC_PROTOCOL_VERSION;
  }
  NxNixoComJob* job = nullptr;
  unsigned id = 0;
  int rc = Start(NxSC_TRANSMIT_COLLECTION, job, id);
  if (rc < 0) {
    Drop(resource);
    return rc;
  }
  NxFieldWriter io(job);
  // An older partner gets the delete count as its first field, so the id section must be left out
  // entirely for it, not sent as a zero count.
  if (partner > kConsistentProtocol) {
    // The ids first, so that the number sent is the number that follows.
    std::vector<NxObjId> ids;
    ids.reserve(consistent);
    NxHashIterator it;
    for (NxHashEntry* e = set != nullptr ? set->FirstUREntry(it) : nullptr; e != nullptr;
         e = set->NextUREntry(it)) {
      NxRef ref;
      if (NxUniqueRefs::GetRef(e, ref) == 0) ids.push_back(ref.oid);
    }
    u32 count = static_cast<u32>(ids.size());
    io.U32(count);
    for (size_t i = 0; io.rc == 0 && i < ids.size(); ++i) io.ObjId(ids[i]);
  }
  u32 deletes = static_cast<u32>(deletes_.size());
  io.U32(deletes);
  for (auto& [ref, depth] : deletes_) {
    NxRef sent = ref;
    io.Ref(sent);
    if (io.rc == 0) io.rc = job->PutData(depth);
  }
  u32 stores = stores_.GetCount();
  io.U32(stores);
  for (u32 i = 0; io.rc == 0 && i < stores; ++i) {
    NxPersClassBuffer record(resource, NxDEEP);
    io.rc = stores_.Get(static_cast<int>(i), record);
    if (io.rc == 0) io.rc = PutStore(job, record);
  }
  rc = io.rc;
  if (rc < 0) {
    client_->EndWriting(job);
    Drop(resource);
    return rc;
  }
  rc = client_->WriteMessage(job, 0, &id);
  // Dropped before the reply is read: a negative answer from the server finds nothing left to send
  // again.
  Drop(resource);
  if (rc < 0) return rc;
  NxNixoComJob* reply = nullptr;
  rc = client_->ReadMessage(reply, &id, 0);
  // EndReading must run even after a failed read, to release the reply. A local read error
  // outranks the server's return code.
  if (rc == 0) rc = ReadTrailer(reply);
  const int server = client_->EndReading(reply);
  return rc < 0 ? rc : server;
}

// Unlike Transmit, works with the base's current resource and expects one reference back, even
// when several stores were waiting.
int NxCommTransMgr::DoSend(NxRef& ref) {
  if (stores_.GetCount() == 0 || (flags_ & kDeletesCollected) != 0) return 0;
  NxTransactionResource* resource = base_ != nullptr ? base_->CurrentTransactionResource() : nullptr;
  NxNixoComJob* job = nullptr;
  unsigned id = 0;
  int rc = Start(NxSC_CSTORE, job, id);
  if (rc < 0) {
    Drop(resource);
    return rc;
  }
  NxFieldWriter io(job);
  u32 none = 0;
  u32 stores = stores_.GetCount();
  io.U32(none);
  io.U32(stores);
  for (u32 i = 0; io.rc == 0 && i < stores; ++i) {
    NxPersClassBuffer record(resource, NxDEEP);
    io.rc = stores_.Get_Del(i, record);
    if (io.rc == 0) io.rc = PutStore(job, record);
    // Done even when writing the record failed, so the mark does not outlast this attempt.
    if (NxBufInfo* info = record.GetBufInfo()) info->ClrFlags(kInBatchCommit);
  }
  rc = io.rc;
  if (rc < 0) {
    client_->EndWriting(job);
    Drop(resource);
    return rc;
  }
  rc = client_->WriteMessage(job, 0, &id);
  // consistent_ is left alone here, unlike in Drop, so the outermost commit can still send it.
  stores_.FastClear();
  flags_ = 0;
  if (rc < 0) return rc;
  NxNixoComJob* reply = nullptr;
  rc = client_->ReadMessage(reply, &id, 0);
  NxRef answered;
  if (rc == 0) {
    NxFieldReader r(reply);
    r.Ref(answered);
    rc = r.rc;
  }
  if (rc == 0) rc = ReadTrailer(reply);
  const int server = client_->EndReading(reply);
  if (rc < 0) return rc;
  // A reply for another object must not be taken for this store's.
  if (server == 0 && !(answered == ref)) return ERR_NXC_PROTOCOL;
  // A positive result also replaces ref, without the comparison above; a negative one leaves the
  // caller's reference as it was.
  if (server >= 0) ref = answered;
  return server;
}
