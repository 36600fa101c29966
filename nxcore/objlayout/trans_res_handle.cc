// Transaction-resource handles and the root's list of their items.
#include "inc/nxtransreshandle.h"

#include "inc/nxerror.h"
#include "inc/nxroot.h"
#include "inc/nxtransres.h"
#include "inc/tools/nxcontainer_codes.h"

// Lets handles follow a transaction resource through a shared list item instead of pointing at the
// resource itself. A handle stores the item and asks it for resource, transaction and base, so
// updating or invalidating the item shows through every handle on it. The list finds items by
// scanning for their resource pointer.
NxTransResListItem::NxTransResListItem(NxTransactionResource* resource) { Update(resource); }

NxTransResListItem::~NxTransResListItem() = default;

void NxTransResListItem::Update(NxTransactionResource* resource) {
  // The base handle and the transaction first: a reader that sees the new
  // resource sees its transaction and base with it.
  base_ = resource != nullptr ? resource->GetBase() : nullptr;
  transaction_.store(resource != nullptr ? resource->GetOwner() : nullptr,
                     std::memory_order_release);
  resource_.store(resource, std::memory_order_release);
}

void NxTransResListItem::SetInvalid() {
  // The resource goes first, the reverse of Update, which stores it last.
  resource_.store(nullptr, std::memory_order_release);
  transaction_.store(nullptr, std::memory_order_release);
  base_.Clear();
}

// ---------------------------------------------------------------------------

NxTransResList::~NxTransResList() = default;

NxTransResListItem* NxTransResList::Find(const NxTransactionResource* resource) const {
  // Invalidated items stay in the list with a null resource, so a search for null would otherwise
  // match one of them.
  if (resource == nullptr) return nullptr;
  for (NxTransResListItem* i = GetFirst(); i != nullptr; i = GetNext(i)) {
    if (i->GetResource() == resource) return i;
  }
  return nullptr;
}

int NxTransResList::Insert(NxTransResListItem* item) {
  if (item == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  if (Find(item->GetResource()) != nullptr) return ERR_NX_DUPLICATE_ENTRY;
  list_.Append(item);
  ++count_;
  return 0;
}

int NxTransResList::Delete(NxTransactionResource* resource) {
  NxTransResListItem* item = Find(resource);
  if (item == nullptr) return ERR_NXC_BAD_INDEX;
  (void)list_.DeleteItem(item);  // found above: always in the list
  if (count_ > 0) --count_;
  return 0;
}

int NxTransResList::SetInvalid(NxTransactionResource* resource) {
  NxTransResListItem* item = Find(resource);
  if (item == nullptr) return ERR_NXC_BAD_INDEX;
  item->SetInvalid();
  // The item stays in the list, only the count drops: of three items with one invalidated, the
  // count is 2 while a walk still visits 3. A second call for the same resource finds nothing, so
  // it is not counted down twice.
  if (count_ > 0) --count_;
  return 0;
}

int NxTransResList::Update(NxTransactionResource* oldResource,
                           NxTransactionResource* newResource) {
  NxTransResListItem* item = Find(oldResource);
  if (item == nullptr) return ERR_NXC_BAD_INDEX;
  // The item itself stays, so handles holding it now reach the new resource.
  item->Update(newResource);
  return 0;
}

unsigned short NxTransResList::Contains(const NxTransaction* transaction) const {
  if (transaction == nullptr) return 0;
  for (NxTransResListItem* i = GetFirst(); i != nullptr; i = GetNext(i)) {
    // Invalidated items hold a null transaction and cannot match, as null was refused above.
    if (i->GetTransaction() == transaction) return 1;
  }
  return 0;
}

// ---------------------------------------------------------------------------

NxTransactionResourceHandle& NxTransactionResourceHandle::operator=(
    NxTransactionResource* resource) {
  NxTransResListItem* item = nullptr;
  if (resource != nullptr) {
    item = resource->GetTransResListItem();
    // The root is asked only when the resource has no item of its own; without a root the handle
    // ends up empty even for a non-null resource.
    if (item == nullptr && pNIXO != nullptr) item = pNIXO->GetTransResListItem(resource);
  }
  item_.store(item, std::memory_order_release);
  return *this;
}

NxTransactionResource* NxTransactionResourceHandle::GetTransactionResource() const {
  // The item is fetched once, so the null test and the call use the same pointer even if the
  // handle is reassigned meanwhile.
  NxTransResListItem* item = GetItem();
  return item != nullptr ? item->GetResource() : nullptr;
}

NxTransaction* NxTransactionResourceHandle::GetTransaction() const {
  NxTransResListItem* item = GetItem();
  return item != nullptr ? item->GetTransaction() : nullptr;
}

NxBase* NxTransactionResourceHandle::GetBase() const {
  NxTransResListItem* item = GetItem();
  return item != nullptr ? item->GetBase() : nullptr;
}

void NxTransactionResourceHandle::UpdateItem(NxTransactionResource* resource) {
  NxTransResListItem* item = GetItem();
  // This changes the shared item and so every handle on it, whereas assignment redirects only the
  // one handle.
  if (item != nullptr) item->Update(resource);
}
