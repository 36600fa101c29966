// Footprint lists.
#include "inc/nxfootprint.h"

#include <cstring>

#include "inc/tools/nxcontainer_codes.h"

NxFootPrintList::NxFootPrintList() : NxLList(sizeof(NxFootPrint), 10, nullptr) {}

NxFootPrintList::~NxFootPrintList() = default;

int NxFootPrintList::Append(NxFootPrint& fp) {
  return Insert(GetCount(), &fp) == 0 ? 0 : ERR_NXC_FULL;
}

int NxFootPrintList::Get(unsigned int pos, NxFootPrint& fp) {
  void* at = pos < GetCount() ? Element(pos) : nullptr;
  if (at == nullptr) return ERR_NXC_BAD_INDEX;
  std::memcpy(static_cast<void*>(&fp), at, sizeof fp);
  return 0;
}

int NxFootPrintList::Search(const NxRef& source, unsigned int* pos) {
  for (u32 k = 0; k < GetCount(); ++k) {
    NxFootPrint fp;
    if (Get(k, fp) == 0 && fp.source == source) {
      if (pos != nullptr) *pos = k;
      return 0;
    }
  }
  return ERR_NXC_BAD_INDEX;
}

int NxFootPrintList::Get(const NxRef& source, NxFootPrint& fp) {
  unsigned int pos = 0;
  const int rc = Search(source, &pos);
  return rc == 0 ? Get(pos, fp) : rc;
}
