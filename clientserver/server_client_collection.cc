// A client's collection stores: "BkCStore" (stores) and "BkTransmit
// Collection" (deletes, then stores), each element addressed to a bucket
// of the client's database and read by that bucket. The elements run in
// one bracket: all of them are kept, or none.
//
// Counts are held against the body before the loop; a request that does
// not read in full is taken back whole and answered with the reading's
// failure.
#include <mutex>

#include "clientserver/client_server_comm.h"
#include "clientserver/com_reg_mgr.h"
#include "clientserver/comm_job.h"
#include "clientserver/main_server.h"
#include "clientserver/nixo_com_job.h"
#include "clientserver/serv_bucket_frame.h"
#include "clientserver/server_client.h"
#include "clientserver/service_codes.h"
#include "inc/internal/nxtxnmgr.h"
#include "inc/nxbase.h"
#include "inc/nxerror.h"
#include "inc/nxservbucket.h"
#include "inc/nxtransaction.h"
#include "inc/nxtransres.h"
#include "inc/nxtypmgr.h"
#include "inc/tools/nxhooks.h"
#include "nxcore/inc/nxcheckers.h"
#include "nxcore/inc/nxlocaladmin.h"
#include "nxcore/inc/nxlocalbucket.h"

namespace {

// The smallest element: a bucket id and a stored reference.
constexpr u32 kSmallestElement = 4 + 8;
// Clients from this version on get a nested level for the request.
constexpr u16 kNestedFrom = 0x40;
constexpr u32 kModelAtCurrentLevel = 0x10;

// The bracket of one request: a nested level, the internal transaction
// with the session collection, or the transaction as it is.
class Bracket {
 public:
  Bracket(NxTransaction* transaction, NxTransactionResource* resource, NxLocalAdmin* admin,
          u16 version)
      : transaction_(transaction), resource_(resource), admin_(admin) {
    if (transaction_->GetLevel() == 0) {
      internal_ = resource_->InternalTransaction();
      if (internal_ == nullptr) {
        began_ = ERR_NX_INTERNAL_TXN_MGR_NULL;
        return;
      }
      began_ = internal_->Begin(resource_, 0, 0);
      if (began_ >= 0) {
        began_ = admin_->BeginSessionCollect();
        if (began_ < 0) (void)internal_->Abort(resource_, 0, 0);  // nothing changed yet
      }
      if (began_ < 0) internal_ = nullptr;
    } else if (version >= kNestedFrom && (resource_->GetModelFlags() & kModelAtCurrentLevel) == 0) {
      began_ = transaction_->Begin();
      nested_ = began_ >= 0;
    }
    if (began_ > 0) began_ = 0;
  }
  int Began() const { return began_; }
  // Keeps the changes: 0 or the commit's failure (mapped for the internal
  // transaction).
  int Commit() {
    if (nested_) {
      const int rc = transaction_->Commit();
      return rc < 0 ? rc : 0;
    }
    if (internal_ == nullptr) return 0;
    const int rc = internal_->Commit(resource_, 0, 0);
    if (rc < 0) {
      (void)admin_->CancelSessionCollect();
      return resource_->GetBase() != nullptr ? resource_->GetBase()->MapOperationalErrorCodes(rc)
                                             : rc;
    }
    const int ended = admin_->EndSessionCollect();
    return ended < 0 ? ended : 0;
  }
  // Takes back everything the request changed.
  void Abort() {
    if (nested_) {
      (void)transaction_->Abort();  // the element's failure is the answer
    } else if (internal_ != nullptr) {
      (void)internal_->Abort(resource_, 0, 0);
      (void)admin_->CancelSessionCollect();
    }
  }

 private:
  NxTransaction* transaction_;
  NxTransactionResource* resource_;
  NxLocalAdmin* admin_;
  TransactionManager* internal_ = nullptr;
  bool nested_ = false;
  int began_ = 0;
};

// The bucket front of a registered id of the base.
int FrontOf(NxBase* base, u32 id, NxServBucket*& front) {
  front = nullptr;
  auto* registry = dynamic_cast<NxComRegMgr*>(base->GetNxCRMgr());
  if (registry == nullptr) return ERR_NXC_DISCONNECT;
  NxComReg* found = nullptr;
  const int rc = registry->GetService(id, found, 1, 0, nullptr);
  if (rc < 0) return rc;
  if (found == nullptr || found->GetServiceKind() != NxSERVICE_BUCKET) return ERR_NXC_NO_SERVICE;
  auto* bucket = dynamic_cast<NxLocalBucket*>(found);
  front = bucket != nullptr ? dynamic_cast<NxServBucket*>(bucket->GetServerHandler()) : nullptr;
  return front != nullptr ? 0 : ERR_NX_ILLEGAL_USE;
}

}  // namespace

int NxClient::CollectionStore(NxTransaction* transaction, NxNixoComJob*& job, int& err) {
  const u16 code = job->Job()->ServiceCode();
  const bool transmitting = code == NxSC_BK_TRANSMIT_COLLECTION;
  NxBase* base = nullptr;
  {
    std::lock_guard<std::mutex> hold(entryLock);
    NxClientDBEntry* entry = currentEntry.load(std::memory_order_acquire);
    base = entry != nullptr ? entry->base : nullptr;
  }
  auto* admin = base != nullptr ? dynamic_cast<NxLocalAdmin*>(base->GetAdmin()) : nullptr;
  NxTransactionResource* resource =
      transaction != nullptr && base != nullptr ? transaction->GetResource(base) : nullptr;
  if (resource == nullptr) return Answer(job, ERR_NX_TRANSACTION_NO_RESOURCE, err);
  if (admin == nullptr) return Answer(job, ERR_NX_NOT_OPENED, err);

  MTXChecker scope(transmitting ? "NxClient::Transmit" : "NxClient::CStore", NxMTX_EXCLUSIVE,
                   base);
  // Deletes reach the extent through the thread's current transaction.
  nxservbucket::CurrentTransaction current(transaction);
  Bracket bracket(transaction, resource, admin, ProtocolVersion());
  if (bracket.Began() < 0) return Answer(job, bracket.Began(), err);
  // The first failure of reading (failed) and of an element (element).
  int failed = 0;
  int element = 0;
  NxRef ref;
  const auto readCount = [&](u32& count) {
    failed = job->GetData(&count, NxU4B_T, 1);
    if (failed == 0 && static_cast<u64>(count) * kSmallestElement > job->Job()->BodyLength()) {
      failed = ERR_NXC_DATA_LOST;
    }
  };
  const auto run = [&](bool deleting, u32 count) {
    for (u32 i = 0; failed == 0 && element == 0 && i < count; ++i) {
      u32 id = 0;
      failed = job->GetData(&id, NxU4B_T, 1);
      NxServBucket* front = nullptr;
      if (failed == 0) failed = FrontOf(base, id, front);
      if (failed == 0) {
        failed = deleting ? front->CDelete(resource, job, element)
                             : front->CStore(resource, job, ref, element);
      }
      // A delete of an object already gone fails the request.
      if (deleting && element == WRN_NX_ALREADY_DELETED) element = ERR_NX_ALREADY_DELETED;
      if (NIXO_Service_hasStopped() != 0 && failed >= 0) failed = ERR_NX_BREAK;
    }
  };
  u32 deletes = 0;
  u32 stores = 0;
  if (transmitting) {
    readCount(deletes);
    if (failed == 0 && NxMainServer::Verbose() > 2) {
      NxMainServer::Line("Delete[%u] ", deletes);
    }
    run(true, deletes);
  }
  if (failed == 0 && element == 0) {
    readCount(stores);
    if (failed == 0 && transmitting && NxMainServer::Verbose() > 2) {
      NxMainServer::Line("Store[%u] ", stores);
    }
    run(false, stores);
  }
  if (failed != 0 || element < 0) {
    bracket.Abort();
  } else {
    element = bracket.Commit();
  }
  // The client waits for an answer: a request that could not be read gets
  // the reason.
  if (failed != 0) return Answer(job, failed < 0 ? failed : ERR_NXC_PROTOCOL, err);
  u16 kind = 0;
  u64 object = 0;
  job->Job()->GetComRegId(kind, object);
  int rc = messaging->EndReading(job);
  if (rc < 0) return rc;
  NxNixoComJob* reply = nullptr;
  rc = messaging->StartWriting(reply, nullptr, 0, 0, 0);
  if (rc < 0) return rc;
  reply->Job()->SetService(kind, object, code);
  if (!transmitting) rc = reply->PutData(&ref, NxREF_T, 1);
  return FinishReply(reply, rc, element, err);
}
