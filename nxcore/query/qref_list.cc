// NxQRefList: the references collected for a sub-query during comparisons.
#include "inc/nxerror.h"
#include "inc/nxqreflist.h"

NxQRefList::NxQRefList() : NxQRefList(0) {}

NxQRefList::NxQRefList(int capacity)
    : NxLList(sizeof(NxQRef), capacity > 0 ? static_cast<u32>(capacity) : 0, nullptr) {}

int NxQRefList::Seek(int offset, NxSeekMode mode) {
  i64 to;
  switch (mode) {
    case NxSTART: to = offset; break;
    case NxCURRENT: to = static_cast<i64>(currentPosition) + offset; break;
    case NxEND: to = static_cast<i64>(GetCount()) + offset - 1; break;
    default: return ERR_NX_RANGE;
  }
  // Any place inside the list, backwards as well as forwards.
  if (to < 0 || to >= static_cast<i64>(GetCount())) return ERR_NX_RANGE;
  currentPosition = static_cast<u32>(to);
  return 0;
}

int NxQRefList::Get(NxQRef& out, int offset, NxSeekMode mode) {
  if (!(mode == NxCURRENT && offset == 0) && Seek(offset, mode) != 0) return ERR_NX_RANGE;
  return NxLList::Get(currentPosition, &out) == 0 ? 0 : ERR_NX_RANGE;
}

int NxQRefList::Put(NxQRef& in) {
  return Update(currentPosition, &in) == 0 ? 0 : ERR_NX_RANGE;
}

int NxQRefList::Delete(int shrink) {
  return NxLList::Delete(currentPosition, shrink) == 0 ? 0 : ERR_NX_RANGE;
}

int NxQRefList::Append(NxQRef& in) {
  if (Insert(GetCount(), &in) != 0) return ERR_NX_OVERFLOW;
  if (in.ref.D != 0) flags |= kForeign;
  return 0;
}

void NxQRefList::Clear2LastPos() {
  // Appends leave the position where it is, so what a failed comparison
  // collected lies behind the mark wherever the position stands.
  while (GetCount() > mark) {
    if (NxLList::Delete(GetCount() - 1, 0) != 0) break;
  }
  currentPosition = mark;
}

int NxQRefList::Clear() {
  currentPosition = 0;
  mark = 0;
  databaseNumber = 0;
  flags = 0;
  return NxLList::Clear();
}
