// The process list of a server administration client.
#include <new>

#include "inc/nxerror.h"
#include "inc/nxprocinfo.h"

namespace {

// Keeps a list of process descriptions in which each list element is only a pointer and the items
// themselves live on the heap. The lookups return pointers that still belong to the list, the
// search by pid going slot by slot through the lookup by position. Append takes ownership even
// when it fails, and Clear, which the destructor also runs, ends every item.
constexpr u16 kPointerSize = sizeof(NxProcessInfoItem*);

}  // namespace

NxProcessInfoItem::~NxProcessInfoItem() = default;

NxProcessInfoList::NxProcessInfoList() : NxLList(kPointerSize, 0, nullptr) {}

NxProcessInfoList::~NxProcessInfoList() { NxProcessInfoList::Clear(); }

int NxProcessInfoList::ElementByPos(unsigned pos, NxProcessInfoItem*& item) const {
  item = nullptr;
  if (pos >= GetCount()) return ERR_NX_RANGE;
  auto* slot = static_cast<NxProcessInfoItem**>(const_cast<NxProcessInfoList*>(this)->Element(pos));
  if (slot == nullptr) return ERR_NX_RANGE;
  item = *slot;
  return 0;
}

int NxProcessInfoList::ElementByPid(unsigned pid, NxProcessInfoItem*& item) const {
  item = nullptr;
  for (u32 i = 0; i < GetCount(); ++i) {
    NxProcessInfoItem* candidate = nullptr;
    if (ElementByPos(i, candidate) == 0 && candidate != nullptr && candidate->pid == pid) {
      item = candidate;
      return 0;
    }
  }
  return ERR_NX_CLIENT_NOT_FOUND;
}

int NxProcessInfoList::Append(const NxProcessInfoItem* item) {
  if (item == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  const int rc = Insert(GetCount(), &item);
  // The list owns the item from here on: one it could not keep is freed.
  if (rc != 0) delete item;
  return rc;
}

int NxProcessInfoList::Clear() {
  // The items must go before the base class clears the slots, which hold the list's pointers to
  // them.
  for (u32 i = 0; i < GetCount(); ++i) {
    NxProcessInfoItem* item = nullptr;
    if (ElementByPos(i, item) == 0) delete item;
  }
  return NxLList::Clear();
}
