// Result sets of plan elements and the iterator that walks them.
#include <cstdio>
#include <new>

#include "inc/nxerror.h"
#include "inc/nxqlist.h"
#include "inc/nxstring.h"
#include "nxcore/inc/nxqpresult.h"

// ---- NxQPResultSet ------------------------------------------------------------

NxQPResultSet::NxQPResultSet(NxQPlanElem* owner, NxQList* l, int notOwnedList)
    : NxQPResult(owner), list(l), notOwned(notOwnedList != 0 ? 1 : 0) {}

// The set frees its list only when it was constructed as the owner. A list passed in with
// notOwnedList set stays with whoever lent it and must outlive the set.
NxQPResultSet::~NxQPResultSet() {
  if (notOwned == 0) delete list;
  list = nullptr;
}

NxQPResultIter* NxQPResultSet::MakeResultIter() { return new (std::nothrow) NxQPResultIterSet(this); }

u32 NxQPResultSet::GetNum() const { return list != nullptr ? list->GetNum() : 0; }

int NxQPResultSet::AddFrom(NxQPResultIter* a, NxQPResultIter* b, u16 mode) {
  NxQPResultIterSet* sa = a != nullptr ? a->cast2NxQPResultIterSet() : nullptr;
  NxQPResultIterSet* sb = b != nullptr ? b->cast2NxQPResultIterSet() : nullptr;
  if (sa == nullptr || sb == nullptr) return ERR_NX_NOT_IMPL;
  if (list == nullptr) return ERR_NX_ILLEGAL_USE;
  return list->AddFrom(sa->GetResultList(), sb->GetResultList(), mode);
}

// ---- NxQPResultIterSet --------------------------------------------------------

namespace {

// An iterator knows its result only by the base type. A result of another kind gives null here,
// and the methods below treat that like having no set at all: zero found, no list.
NxQPResultSet* SetOf(NxQPResult* r) { return r != nullptr ? r->cast2NxQPResultSet() : nullptr; }

// The end of the list is no error.
NxQListEntry* Current(NxQListResultIterator* it, int& err) {
  NxQListEntry* e = it->GetElement(err);
  if (err == ERR_NX_RANGE) err = 0;
  return e;
}

}  // namespace

NxQPResultIterSet::~NxQPResultIterSet() { delete listIter; }

u32 NxQPResultIterSet::GetMaxRange() { return GetNumFound(); }

u32 NxQPResultIterSet::GetNumFound() {
  NxQPResultSet* set = SetOf(result);
  return set != nullptr ? set->GetNum() : 0;
}

NxQList* NxQPResultIterSet::GetResultList() const {
  NxQPResultSet* set = SetOf(result);
  return set != nullptr ? set->GetResultList() : nullptr;
}

u32 NxQPResultIterSet::GetNumIncomplete() const {
  const NxQList* list = GetResultList();
  return list != nullptr ? list->unverifiedCount : 0;
}

NxQListEntry* NxQPResultIterSet::Find(const NxRef& ref) {
  NxQList* list = GetResultList();
  if (list == nullptr) return nullptr;
  int err = 0;
  return list->Find(ref, err);
}

// A null return with err 0 means there is nothing to walk, as for an empty list; a null return
// with another err is a failure. The entry parameter is not filled, so callers must use the
// returned pointer.
NxQListEntry* NxQPResultIterSet::GetFirst(NxQProgress* /*progress*/, NxQListEntry& /*entry*/,
                                          int& err, int backwards) {
  err = 0;
  NxQList* list = GetResultList();
  if (list == nullptr) {
    err = ERR_NX_ILLEGAL_USE;
    return nullptr;
  }
  restart = false;
  if (backwards != 0) {
    direction = -1;
    // A backward walk starts at the last index, 4 for five entries, and at -1 for an empty list.
    position = static_cast<i32>(list->GetNum()) - 1;
  } else {
    direction = 1;
    position = 0;
  }
  // The list iterator is made on the first walk, reused by later ones and freed in the destructor.
  if (listIter == nullptr) listIter = list->GetIterator();
  if (listIter == nullptr) {
    err = ERR_NX_MEMORY;
    return nullptr;
  }
  const int rc = backwards != 0 ? listIter->Last() : listIter->First();
  if (rc < 0) {
    err = rc == ERR_NX_RANGE ? 0 : rc;
    return nullptr;
  }
  return Current(listIter, err);
}

NxQListEntry* NxQPResultIterSet::GetNext(NxQListEntry& /*entry*/, int& err) {
  err = 0;
  if (listIter == nullptr) {
    err = GetResultList() == nullptr ? ERR_NX_ILLEGAL_USE : 0;
    return nullptr;
  }
  position += direction;
  int rc = 0;
  // DeleteCurrent sets restart when nothing precedes the removed entry. The follower is then the
  // first entry, and a plain Next would skip it.
  if (restart) {
    restart = false;
    rc = listIter->First();
  } else {
    rc = direction < 0 ? listIter->Prior() : listIter->Next();
  }
  if (rc < 0) {
    err = rc == ERR_NX_RANGE ? 0 : rc;
    return nullptr;
  }
  return Current(listIter, err);
}

int NxQPResultIterSet::DeleteCurrent() {
  if (GetResultList() == nullptr || listIter == nullptr) return ERR_NX_ILLEGAL_USE;
  const int rc = listIter->DeleteElement();
  if (rc < 0) return rc;
  // The list iterator now designates the entry behind the removed one.
  // Walking backwards, the next step (Prior) reaches the one before it;
  // walking forwards, one step back keeps the next step from passing the
  // follower over.
  if (direction > 0 && position >= 0) {
    // Walking A, B, C forwards and deleting B at position 1 leaves the position at 0 and the list
    // iterator on A, so GetNext returns C at position 1. Deleting A instead gives position -1 and
    // no prior entry, so restart makes GetNext return B at position 0.
    --position;
    if (listIter->Prior() < 0) restart = true;
  }
  return rc;
}

void NxQPResultIterSet::Print(NxString& out, u32 /*level*/) {
  char text[48];
  std::snprintf(text, sizeof text, "has %u results", GetNumFound());
  out += NxString(text);
}
