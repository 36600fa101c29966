// The query creator's lists and the association of a result handle.
#include "oql/oqlqclist.h"

NxQCListObj::~NxQCListObj() = default;

NxQCList::~NxQCList() { Clear(1); }

int NxQCList::Holds(const NxQCListObj* entry) const {
  for (const VListObj* at = first; at != nullptr; at = at->next) {
    if (at == entry) return 1;
  }
  return 0;
}

NxQueryCreatorAssociation::~NxQueryCreatorAssociation() {
  if (list == nullptr || entry == nullptr || list->Holds(entry) == 0) return;
  list->Remove(entry);
  delete entry;
}
