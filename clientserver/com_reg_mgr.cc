#include "clientserver/com_reg_mgr.h"

#include <unordered_set>
#include <utility>

#include "clientserver/comm_job.h"
#include "clientserver/client_server_comm.h"
#include "clientserver/communication.h"
#include "clientserver/nixo_com_job.h"
#include "clientserver/server_client.h"
#include "clientserver/service_codes.h"
#include "inc/nxbase.h"
#include "inc/nxbucket.h"
#include "inc/nxconfig.h"
#include "inc/nxerror.h"
#include "inc/nxfilterdata.h"
#include "inc/nxposition.h"
#include "inc/nxstring.h"
#include "inc/nxsynch.h"
#include "inc/nxtransres.h"
#include "inc/nxtypmgr.h"
#include "inc/tools/nxhooks.h"
#include "inc/tools/nxstatistics.h"
#include "nxcore/inc/nxlocaladmin.h"
#include "nxcore/inc/nxlocalbucket.h"

namespace {

constexpr size_t kMaxFreeEntries = 64;
// Partners from this version on send no second name and take a u64 id.
constexpr int kProtocolOneName = 0x608;
constexpr int kProtocolWideIds = 0x1100;

class SectionGuard {
 public:
  explicit SectionGuard(NxCritSect* section) : section_(section) { section_->Begin(); }
  ~SectionGuard() { section_->Exit(); }
  SectionGuard(const SectionGuard&) = delete;
  SectionGuard& operator=(const SectionGuard&) = delete;

 private:
  NxCritSect* section_;
};

std::string NameOf(NxComReg* service) {
  NxString name;
  if (service->GetName1(name) < 0) return std::string();
  const char* text = name.StrGet();
  return text != nullptr ? std::string(text) : std::string();
}

}  // namespace

int NxRegistrationService::GetName1(NxString& name) {
  name = NxString("");
  return 0;
}

int NxRegistrationService::Serve(NxTransaction* /*transaction*/, NxNixoComJob*& job, int& error) {
  error = 0;
  NxCommJob* request = job != nullptr ? job->Job() : nullptr;
  if (request == nullptr) {
    error = ERR_NXC_NO_SERVICE;
    return ERR_NXC_NO_SERVICE;
  }
  // Every request gets its answer: the client waits for it otherwise.
  auto refuse = [&](int code) {
    error = code;
    auto* server = dynamic_cast<NxCommServer*>(job->Communication());
    return server != nullptr ? NxAnswerRequest(server, job, code) : code;
  };
  if (request->ServiceCode() != NxSC_REGISTERING) return refuse(ERR_NXC_NO_SERVICE);
  NxCommunication* comm = job->Communication();
  const int partner = comm->GetPartnersProtocol();
  u16 kind = 0;
  NxString name;
  int rc = job->GetData(&kind, NxU2B_T, 1);
  if (rc == 0) rc = job->GetData(&name, NxSTRING_T, 1);
  if (rc == 0 && partner < kProtocolOneName) {
    NxString dropped;
    rc = job->GetData(&dropped, NxSTRING_T, 1);
  }
  if (rc < 0) return refuse(rc);
  comm->EndReading(job);
  u64 id = 0;
  auto* registry = database_ != nullptr ? dynamic_cast<NxComRegMgr*>(database_->GetNxCRMgr())
                                        : nullptr;
  const int answer = registry != nullptr ? registry->GetServiceId(kind, name, id)
                                         : ERR_NXC_DISCONNECT;
  NxNixoComJob* reply = nullptr;
  rc = comm->StartWriting(reply, nullptr, 0, 0, 0);
  if (rc == 0) {
    if (partner >= kProtocolWideIds) {
      rc = reply->PutData(&id, NxU8B_T, 1);
    } else {
      const u32 narrow = static_cast<u32>(id);
      rc = reply->PutData(&narrow, NxU4B_T, 1);
    }
    if (rc == 0) {
      rc = comm->Reply(reply, answer, nullptr);
    } else {
      comm->EndWriting(reply);
    }
  }
  error = rc;
  return rc;
}

NxComRegMgr::NxComRegMgr(NxBase* handle)
    : handle_(handle),
      section_(NxCritSect::MakeImplementation("NxComRegMgr")),
      registration_(std::make_unique<NxRegistrationService>(handle)) {
  if (handle != nullptr && handle->IsDictionary() != 0) {
    ids_.reserve(100);
    names_.reserve(100);
  }
  NxConfig* config = DefaultConfig();
  u16 value = 0;
  if (config != nullptr && config->Get("useGeneratedServiceId", value, nullptr) == 0) {
    useGeneratedServiceId_ = value;
  }
  // "smartServices" has nothing left to choose: every look-up goes through
  // the id map.
  registration_->SetClRegId(NxREGISTRATION_SERVICE_ID);
}

NxComRegMgr::~NxComRegMgr() {
  registration_->ReSetClRegId();
  registration_.reset();
  for (auto& [id, entry] : ids_) {
    (void)id;
    delete entry;
  }
  for (Entry* entry : freeEntries_) delete entry;
  delete section_;
}

void NxComRegMgr::SetIdCounter(u32 value) {
  SectionGuard guard(section_);
  counter_ = value;
}

bool NxComRegMgr::IsCursor(const NxComReg* service) {
  return service->GetServiceKind() == NxSERVICE_BUCKET_CURSOR;
}

NxComRegMgr::Entry* NxComRegMgr::NewEntry() {
  if (freeEntries_.empty()) return new Entry();
  Entry* entry = freeEntries_.back();
  freeEntries_.pop_back();
  *entry = Entry();
  return entry;
}

void NxComRegMgr::FreeEntry(Entry* entry) {
  if (freeEntries_.size() < kMaxFreeEntries) {
    freeEntries_.push_back(entry);
  } else {
    delete entry;
  }
}

int NxComRegMgr::RegisterService(NxComReg* service, NxTransaction* transaction) {
  if (service == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  SectionGuard guard(section_);
  return RegisterLocked(service, transaction);
}

int NxComRegMgr::RegisterLocked(NxComReg* service, NxTransaction* transaction) {
  const u64 held = service->GetClRegId();
  if (held != 0) {
    auto found = ids_.find(held);
    if (found != ids_.end() && found->second->service == service) return 0;  // already entered
  }
  // Counted ids only: an address handed to clients would let a stale id
  // reach a new object made at the same place. After a wrap the ids still
  // held are skipped; with every 32-bit id held there is none to give.
  u64 id = 0;
  for (u64 tries = 0; tries <= ids_.size(); ++tries) {
    ++counter_;
    if (counter_ < 2) counter_ = 2;
    if (ids_.find(counter_) == ids_.end()) {
      id = counter_;
      break;
    }
  }
  if (id == 0) return ERR_NX_OVERFLOW;
  Entry* entry = NewEntry();
  entry->service = service;
  entry->transaction = transaction;
  if (transaction != nullptr) {
    Entry*& head = transactions_[transaction];
    if (head == nullptr) {
      entry->previous = entry->next = entry;
      head = entry;
    } else {
      entry->next = head;
      entry->previous = head->previous;
      head->previous->next = entry;
      head->previous = entry;
    }
  }
  ids_.emplace(id, entry);
  service->SetClRegId(id);
  switch (service->GetServiceKind()) {
    case NxSERVICE_ADMIN: adminId_ = id; break;
    case NxSERVICE_REGISTRATION: registrationId_ = id; break;
    case NxSERVICE_BUCKET_CURSOR: break;
    default: {
      const std::string name = NameOf(service);
      if (!name.empty()) names_[name] = id;
      break;
    }
  }
  return 0;
}

void NxComRegMgr::RemoveLocked(u64 id, Entry* entry) {
  if (entry->transaction != nullptr) {
    auto ring = transactions_.find(entry->transaction);
    if (entry->next == entry) {
      // The last one: the ring stays, empty, until Clean removes it.
      if (ring != transactions_.end()) ring->second = nullptr;
    } else {
      entry->previous->next = entry->next;
      entry->next->previous = entry->previous;
      if (ring != transactions_.end() && ring->second == entry) ring->second = entry->next;
    }
  }
  NxComReg* service = entry->service;
  switch (service->GetServiceKind()) {
    case NxSERVICE_ADMIN:
      if (adminId_ == id) adminId_ = 0;
      break;
    case NxSERVICE_REGISTRATION:
      if (registrationId_ == id) registrationId_ = 0;
      break;
    case NxSERVICE_BUCKET_CURSOR: break;
    default: {
      auto named = names_.find(NameOf(service));
      if (named != names_.end() && named->second == id) names_.erase(named);
      break;
    }
  }
  ids_.erase(id);
  FreeEntry(entry);
  service->ReSetClRegId();
}

int NxComRegMgr::UnRegisterService(NxComReg* service, NxTransaction* transaction) {
  if (service == nullptr) return ERR_NXC_NO_SERVICE;
  SectionGuard guard(section_);
  const u64 id = service->GetClRegId();
  auto found = ids_.find(id);
  if (id == 0 || found == ids_.end() || found->second->service != service) {
    return ERR_NXC_NO_SERVICE;
  }
  if (transaction != nullptr && found->second->transaction != transaction) {
    return ERR_NXC_NO_SERVICE;
  }
  RemoveLocked(id, found->second);
  return 0;
}

int NxComRegMgr::GetService(u64 id, NxComReg*& service, u16 /*lookUp*/, u16 take,
                            NxTransaction* transaction) {
  service = nullptr;
  if (id == 0) return ERR_NXC_NO_SERVICE;
  if (id == NxREGISTRATION_SERVICE_ID) {
    service = registration_.get();
    return 0;
  }
  SectionGuard guard(section_);
  auto found = ids_.find(id);
  if (found == ids_.end()) return ERR_NXC_NO_SERVICE;
  Entry* entry = found->second;
  // A cursor is reached only from its own transaction: ids are easy to
  // guess, and another client must not drive it.
  if (IsCursor(entry->service) && entry->transaction != transaction) return ERR_NXC_NO_SERVICE;
  if (take != 0) {
    if (transaction != nullptr && entry->transaction != transaction) return ERR_NXC_NO_SERVICE;
    service = entry->service;
    RemoveLocked(id, entry);
    return 0;
  }
  service = entry->service;
  return 0;
}

int NxComRegMgr::GetServiceId(u16 classRegistrationId, const NxString& name, u64& id) {
  id = 0;
  switch (classRegistrationId) {
    case NxSERVICE_ADMIN: {
      SectionGuard guard(section_);
      id = adminId_;
      break;
    }
    case NxSERVICE_REGISTRATION: {
      SectionGuard guard(section_);
      id = registrationId_;
      break;
    }
    case NxSERVICE_BUCKET_CURSOR: return ERR_NXC_NO_SERVICE;
    case NxSERVICE_BUCKET: break;  // below
    default: {
      const char* text = name.StrGet();
      const std::string key = text != nullptr ? text : "";
      SectionGuard guard(section_);
      auto found = key.empty() ? names_.end() : names_.find(key);
      if (found != names_.end()) id = found->second;
      break;
    }
  }
  if (classRegistrationId == NxSERVICE_BUCKET) {
    // A bucket's id comes from the bucket the manager holds for the class,
    // never from the name entered here: two threads opening one class's
    // bucket at once each make one, and each enters itself under the name
    // as it is made; the one the manager refuses is destroyed at once, and
    // a client given its id would be served by a bucket being destroyed.
    auto* admin = handle_ != nullptr ? dynamic_cast<NxLocalAdmin*>(handle_->GetAdmin()) : nullptr;
    u64 opened = 0;
    if (admin == nullptr || admin->DemandBucket(name, opened) < 0 || opened == 0) {
      return ERR_NXC_NO_SERVICE;
    }
    id = opened;
    NxComReg* service = nullptr;
    if (GetService(id, service, 1, 0, nullptr) == 0) {
      if (auto* bucket = dynamic_cast<NxLocalBucket*>(service); bucket != nullptr) {
        (void)bucket->RegisterIndexService(nullptr);  // the bucket's answer is its own
      }
    }
  }
  return id != 0 ? 0 : ERR_NXC_NO_SERVICE;
}

void NxComRegMgr::Dispose(const Removed& removed) {
  if (removed.isCursor) {
    Statistics()->DecExtents();
    NxLocalBucketCru* cursor = static_cast<NxBucketCru*>(removed.service)->cast2NxLocalBucketCru();
    if (cursor != nullptr && cursor->bucket != nullptr) {
      if (cursor->bucket->DeletePositionSpec(cursor) != 0) cursor->CallDestructor(nullptr);
      return;
    }
  }
  removed.service->CallDestructor(nullptr);
}

int NxComRegMgr::Clean(u16 classRegistrationId, NxTransactionResource* resource) {
  NxTransaction* transaction = resource != nullptr ? resource->GetOwner() : nullptr;
  if (transaction == nullptr) return 0;
  std::vector<Removed> filters;
  std::vector<Removed> others;
  {
    SectionGuard guard(section_);
    auto ring = transactions_.find(transaction);
    if (ring == transactions_.end()) return 0;
    // The entries of the transaction, in ring order, that match.
    std::vector<Entry*> matching;
    if (Entry* head = ring->second; head != nullptr) {
      Entry* entry = head;
      do {
        if (classRegistrationId == 0 ||
            entry->service->GetServiceKind() == classRegistrationId) {
          matching.push_back(entry);
        }
        entry = entry->next;
      } while (entry != head);
    }
    // Filter cursors go first: their buckets drop the filters' state
    // before anything else of the transaction goes. A filter owns the inner
    // cursor it walks with, registered in the transaction as well: that
    // cursor goes with its filter and is not disposed of a second time.
    std::unordered_set<const NxComReg*> owned;
    for (Entry* entry : matching) {
      if (!IsCursor(entry->service)) continue;
      NxLocalBucketCru* cursor = static_cast<NxBucketCru*>(entry->service)->cast2NxLocalBucketCru();
      if (cursor == nullptr || cursor->filter == nullptr) continue;
      NxLocalBucketCru* inner = cursor->filter->inner;
      if (inner != nullptr && inner != cursor) owned.insert(static_cast<const NxComReg*>(inner));
    }
    for (Entry* entry : matching) {
      NxComReg* service = entry->service;
      bool filter = false;
      if (IsCursor(service)) {
        NxLocalBucketCru* cursor = static_cast<NxBucketCru*>(service)->cast2NxLocalBucketCru();
        filter = cursor != nullptr && cursor->bucket != nullptr && cursor->IsFilter() != 0;
      }
      if (owned.count(service) == 0) (filter ? filters : others).push_back(Removed{service, IsCursor(service)});
      RemoveLocked(service->GetClRegId(), entry);
    }
    // The ring goes only when nothing of the transaction is left in it.
    ring = transactions_.find(transaction);
    if (ring != transactions_.end() && ring->second == nullptr) transactions_.erase(ring);
  }
  for (const Removed& removed : filters) Dispose(removed);
  for (const Removed& removed : others) Dispose(removed);
  return static_cast<int>(filters.size() + others.size());
}
