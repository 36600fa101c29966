// Base handles: a pointer to the base's item in the root's list.
#include "inc/nxbasehandle.h"

#include "inc/nxbaseimpl.h"
#include "inc/nxroot.h"

NxBaseHandle& NxBaseHandle::operator=(NxBase* base) {
  NxBaseListItem* item = nullptr;
  if (base != nullptr && base->GetState() == NxOPENED) {
    NxBaseImpl* impl = base->GetBaseImpl();
    if (impl != nullptr) item = impl->item;
    if (item == nullptr && pNIXO != nullptr) {
      NxRootSection section("NxBaseHandle::operator=");
      item = pNIXO->openBases.Find(base);
    }
  }
  item_.store(item, std::memory_order_release);
  return *this;
}

NxBase* NxBaseHandle::GetBase() const {
  NxBaseListItem* item = GetItem();
  // Read beside the close's invalidation of the item (NxBaseList::SetInvalid).
  return item != nullptr ? __atomic_load_n(&item->base, __ATOMIC_ACQUIRE) : nullptr;
}
