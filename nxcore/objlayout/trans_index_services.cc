// The transaction's list of index services with transactions of their own.
#include "nxcore/inc/nxtransindexservices.h"

#include <cstring>
#include <functional>

#include "inc/internal/nxindexservice.h"

namespace {

// Keeps a sorted list, free of duplicates, of the index services that have transactions, and
// passes the steps of a transaction on to them. Register and Deregister maintain the list, ordered
// by pointer value; Commit, Abort and the other steps all run through ForEach. The list stores
// plain pointers, so a service must be deregistered before it is destroyed if further steps are to
// run.
NxIndexService* PointerAt(const void* slot) {
  NxIndexService* service = nullptr;
  std::memcpy(&service, slot, sizeof(service));
  return service;
}

}  // namespace

int NxIndexServicePointerCompare(NxVArray*, const void* key, const void* element) {
  NxIndexService* a = PointerAt(key);
  NxIndexService* b = PointerAt(element);
  if (a == b) return 0;
  // std::less orders unrelated pointers consistently, which the built-in comparison does not
  // promise; the sorted search depends on it.
  return std::less<NxIndexService*>()(a, b) ? -1 : 1;
}

NxTransIndexServiceList::NxTransIndexServiceList(u32 capacity)
    : SortList(sizeof(NxIndexService*), NxIndexServicePointerCompare, capacity) {}

int NxTransIndexServiceList::Register(NxIndexService* service) {
  if (service == nullptr || !service->HasTransactions()) return 0;
  u32 position = 0;
  // A result of 0 means already present, so registering twice succeeds without a second entry.
  // Otherwise the position goes on to SortedInsert, and the list must not change in between.
  if (Search(&service, &position, nullptr) == 0) return 0;
  return SortedInsert(&service, &position, 0, 1);
}

int NxTransIndexServiceList::Deregister(NxIndexService* service) {
  // The service must answer as it did at registration: if it now reports no transactions, its
  // entry stays in the list.
  if (service == nullptr || !service->HasTransactions()) return 0;
  u32 position = 0;
  const int rc = Search(&service, &position, nullptr);
  if (rc != 0) return rc;
  return Delete(position, 0);
}

NxIndexService* NxTransIndexServiceList::GetService(u32 index) {
  const void* slot = Element(index);
  return slot != nullptr ? PointerAt(slot) : nullptr;
}

int NxTransIndexServiceList::ForEach(int (NxIndexService::*step)(NxTransactionResource*),
                                     NxTransactionResource* resource) {
  int first = 0;
  for (u32 i = 0; i < GetCount(); ++i) {
    NxIndexService* service = GetService(i);
    if (service == nullptr) continue;
    const int rc = (service->*step)(resource);
    // A failure does not stop the loop; the first nonzero result is kept. Results 0, 5, 7 return
    // 5.
    if (first == 0) first = rc;
  }
  return first;
}

int NxTransIndexServiceList::Commit(NxTransactionResource* resource) {
  return ForEach(&NxIndexService::CommitTransaction, resource);
}

int NxTransIndexServiceList::Abort(NxTransactionResource* resource) {
  return ForEach(&NxIndexService::AbortTransaction, resource);
}

int NxTransIndexServiceList::Clean(NxTransactionResource* resource) {
  return ForEach(&NxIndexService::DeleteTransaction, resource);
}

int NxTransIndexServiceList::BeginCommitWrites(NxTransactionResource* resource) {
  return ForEach(&NxIndexService::BeginCommitWrites, resource);
}

int NxTransIndexServiceList::EndCommitWrites(NxTransactionResource* resource) {
  return ForEach(&NxIndexService::EndCommitWrites, resource);
}
