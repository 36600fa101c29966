// Collect lists: the requests of one resource and thread, sent together at
// the end of the outermost bracket.
#include <mutex>
#include <new>

#include "inc/nxbase.h"
#include "inc/nxcollectlist.h"
#include "inc/nxconfig.h"
#include "inc/nxerror.h"
#include "inc/nxroot.h"
#include "inc/nxthread.h"
#include "inc/nxtransres.h"
#include "nxcore/inc/nxadmin.h"

namespace {

constexpr int kDefaultExpectedNum = 500;
constexpr int kDefaultShrinkThreshold = 10649;
constexpr u32 kOccupied = 0xFFFFFFFFu;

struct CollectSizes {
  u32 expected = kDefaultExpectedNum;
  u32 shrinkThreshold = kDefaultShrinkThreshold;
};

int ReadKey(const char* key, int fallback) {
  int value = fallback;
  if (pNIXO != nullptr && pNIXO->config != nullptr) {
    (void)pNIXO->config->Get(key, value, nullptr);  // absent: the default
  }
  return value < 0 ? 0 : value;
}

// Read once, at the first construction in the process.
const CollectSizes& Sizes() {
  static std::once_flag once;
  static CollectSizes sizes;
  std::call_once(once, [] {
    sizes.expected = static_cast<u32>(ReadKey("collectedServerRequestExpectedNum",
                                              kDefaultExpectedNum));
    sizes.shrinkThreshold = static_cast<u32>(ReadKey("collectedServerRequestShrinkThresholdNum",
                                                     kDefaultShrinkThreshold));
  });
  return sizes;
}

}  // namespace

u32 NxCollectList::ExpectedNum() { return Sizes().expected; }
u32 NxCollectList::ShrinkThreshold() { return Sizes().shrinkThreshold; }

NxCollectList::NxCollectList(NxTransactionResource* resource, NxTLS* thread, u16 releaseAfterUse)
    : NxLList(sizeof(CLEnt), ExpectedNum(), nullptr),
      resource_(resource),
      owner_(thread),
      releaseAfterUse_(releaseAfterUse) {}

u16 NxCollectList::StartCollect() { return ++depth_ > 1; }

int NxCollectList::EndCollect(u16 release) {
  if (depth_ > 0) --depth_;
  if (depth_ > 0) return 0;
  int rc = 0;
  NxBase* base = resource_ != nullptr ? resource_->GetBase() : nullptr;
  if (base != nullptr && base->GetAdmin() != nullptr) rc = base->GetAdmin()->Sync(this);
  depth_ = 0;
  if (release != 0) Forget();  // may destroy this list
  return rc;
}

int NxCollectList::AppendEntry(CLEnt& entry) { return Insert(GetCount(), &entry); }

int NxCollectList::InsertEntry(int index, CLEnt& entry) {
  return Insert(static_cast<u32>(index), &entry);
}

int NxCollectList::GetEntry(int index, CLEnt& entry) { return Get(static_cast<u32>(index), &entry); }

int NxCollectList::Clear() {
  const u32 keep = GetCurMaxCount() < ShrinkThreshold() ? GetCurMaxCount() : ShrinkThreshold();
  return Init(sizeof(CLEnt), keep);
}

u32 NxCollectList::TryToOccupy(NxTLS* thread) {
  if (thread == nullptr) return 0;
  NxTLS* none = nullptr;
  return owner_.compare_exchange_strong(none, thread, std::memory_order_acq_rel) ? 0 : kOccupied;
}

void NxCollectList::Forget() {
  if (resource_ != nullptr) resource_->UngetCollectList(this);
}

// --- NxCollectListTable ---

NxCollectListTable::~NxCollectListTable() {
  // The destroying thread's slot may still hold a list of this resource (a
  // bracket never ended); left there, the thread's next look-up would read
  // the freed list, or take it for another resource's once this address is
  // reused. The slot is emptied (a private list goes with it).
  if (NxTLS* own = NxTLS::GetThreadLocalStorage()) {
    auto* cached = static_cast<NxCollectList*>(own->collectList);
    if (cached != nullptr && cached->GetResource() == resource_) UngetCollectList(cached);
  }
  delete shared_.load(std::memory_order_acquire);
}

NxCollectList* NxCollectListTable::GetCollectList(NxTLS* tls, unsigned short create) {
  if (tls == nullptr) tls = NxTLS::GetThreadLocalStorage();
  NxCollectList* shared = shared_.load(std::memory_order_acquire);
  if (shared == nullptr) {
    if (create == 0) return nullptr;
    NxCollectList* made = new (std::nothrow) NxCollectList(resource_, nullptr, 0);
    if (made == nullptr) return nullptr;
    if (shared_.compare_exchange_strong(shared, made, std::memory_order_acq_rel)) {
      shared = made;
    } else {
      delete made;  // another thread installed the shared list first
    }
  }
  NxCollectList* cached = static_cast<NxCollectList*>(tls->collectList);
  if (cached != nullptr && cached->GetResource() == resource_) return cached;
  if (shared->GetOwner() == tls || create == 0 || cached != nullptr) return nullptr;
  NxCollectList* chosen = shared;
  if (shared->TryToOccupy(tls) != 0) {
    chosen = new (std::nothrow) NxCollectList(resource_, tls, 1);
    if (chosen == nullptr) return nullptr;
  }
  tls->collectList = chosen;
  return chosen;
}

void NxCollectListTable::UngetCollectList(NxCollectList* list) {
  if (list == nullptr) return;
  NxTLS* owner = list->GetOwner();
  if (owner != nullptr && owner->collectList == list) owner->collectList = nullptr;
  list->ClearTLS();
  if (list->ReleaseAfterUse() != 0) delete list;
}
