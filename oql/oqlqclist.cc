// The query creator's lists and the association of a result handle.
#include "oql/oqlqclist.h"

// Keeps an entry and its association from pointing at each other once either is gone: each
// destructor first clears the other's pointer, so deleting an entry cannot reach back into the
// dying association.
NxQCListObj::~NxQCListObj() {
  if (tie == nullptr) return;
  tie->entry = nullptr;
  tie->list = nullptr;
}

NxQCList::~NxQCList() { Clear(1); }

int NxQCList::Holds(const NxQCListObj* entry) const {
  for (const VListObj* at = first; at != nullptr; at = at->next) {
    if (at == entry) return 1;
  }
  return 0;
}

NxQueryCreatorAssociation::~NxQueryCreatorAssociation() {
  if (entry == nullptr) return;
  entry->tie = nullptr;
  if (list == nullptr || list->Holds(entry) == 0) return;
  list->Remove(entry);
  delete entry;
}
