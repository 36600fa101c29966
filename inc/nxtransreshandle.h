// Handles on transaction resources. Objects, sets and references refer to
// their transaction resource through an NxTransactionResourceHandle without
// owning it. All handles of one resource share one NxTransResListItem that
// the kernel root keeps in its NxTransResList; when the resource goes, the
// root invalidates the item (resource, transaction and base read null from
// then on) and keeps it until the root itself is destroyed, unless the
// start-up switch destroyHandleItems asks it to free the item at once.
//
// Thread-safety: the list is changed and searched under the root's section
// 24 only. An item's resource, transaction and base handle are atomic, so
// a handle read on one thread while another invalidates the item sees the
// resource or null, never a torn value. A handle itself is a value owned by
// its holder.
#ifndef NX_INC_NXTRANSRESHANDLE_H_
#define NX_INC_NXTRANSRESHANDLE_H_

#include <atomic>

#include "inc/nxbasehandle.h"
#include "inc/nxexport.h"
#include "inc/tools/nxlinkedlist.h"
#include "sys/nxplatform.h"

class NxBase;
class NxTransaction;
class NxTransactionResource;

class NX_EXPORT NxTransResListItem : public NxLinkedListItem {
 public:
  // The item of the resource, with the resource's transaction and base.
  explicit NxTransResListItem(NxTransactionResource* resource);
  ~NxTransResListItem() override;

  NxTransactionResource* GetResource() const {
    return resource_.load(std::memory_order_acquire);
  }
  NxTransaction* GetTransaction() const { return transaction_.load(std::memory_order_acquire); }
  NxBase* GetBase() const { return base_.GetBase(); }
  const NxBaseHandle& GetBaseHandle() const { return base_; }
  // Points the item at another resource; transaction and base follow.
  void Update(NxTransactionResource* resource);
  // Resource, transaction and base become null; the item stays.
  void SetInvalid();
  bool IsValid() const { return GetResource() != nullptr; }

 private:
  std::atomic<NxTransactionResource*> resource_{nullptr};  // not owned
  std::atomic<NxTransaction*> transaction_{nullptr};       // not owned
  NxBaseHandle base_;
};

// The root's list of the items of all live transaction resources. Owns its
// items. Not thread-safe: the root guards it with its section 24.
class NX_EXPORT NxTransResList {
 public:
  NxTransResList() = default;
  NxTransResList(const NxTransResList&) = delete;
  NxTransResList& operator=(const NxTransResList&) = delete;
  virtual ~NxTransResList();

  // Appends and counts the item; ERR_NX_DUPLICATE_ENTRY (nothing listed)
  // when an item of the same resource is listed already.
  int Insert(NxTransResListItem* item);
  // Unlinks and destroys the resource's item; -502 for a null resource or
  // one not listed.
  int Delete(NxTransactionResource* resource);
  // Invalidates the resource's item and keeps it; -502 as Delete.
  int SetInvalid(NxTransactionResource* resource);
  // Moves the old resource's item to the new resource; -502 when the old
  // one is not listed.
  int Update(NxTransactionResource* oldResource, NxTransactionResource* newResource);
  // 1 when a valid item belongs to the transaction.
  unsigned short Contains(const NxTransaction* transaction) const;
  // The valid item of the resource, or null.
  NxTransResListItem* Find(const NxTransactionResource* resource) const;
  void IncrementNumTransactions() { ++numTransactions_; }

  // Items of live resources.
  u32 GetCount() const { return count_; }
  // Transactions counted by IncrementNumTransactions.
  u32 GetNumTransactions() const { return numTransactions_; }
  NxTransResListItem* GetFirst() const {
    return static_cast<NxTransResListItem*>(list_.GetHead());
  }
  static NxTransResListItem* GetNext(const NxTransResListItem* item) {
    return static_cast<NxTransResListItem*>(item->GetNext());
  }

 private:
  NxLinkedList list_;
  u32 count_ = 0;
  u32 numTransactions_ = 0;
};

class NX_EXPORT NxTransactionResourceHandle {
 public:
  NxTransactionResourceHandle() = default;
  NxTransactionResourceHandle(const NxTransactionResourceHandle& other) : item_(other.GetItem()) {}
  NxTransactionResourceHandle& operator=(const NxTransactionResourceHandle& other) {
    item_.store(other.GetItem(), std::memory_order_release);
    return *this;
  }
  explicit NxTransactionResourceHandle(NxTransactionResource* resource) { *this = resource; }
  // Null gives the null handle; else the resource's own item or, when it
  // has none yet, the item the root finds for it.
  NxTransactionResourceHandle& operator=(NxTransactionResource* resource);

  // Null for the null handle or an invalidated item.
  NxTransactionResource* GetTransactionResource() const;
  NxTransaction* GetTransaction() const;
  NxBase* GetBase() const;
  // Both designate the same resource; two null (or invalidated) handles
  // are equal.
  bool operator==(const NxTransactionResourceHandle& other) const {
    return GetTransactionResource() == other.GetTransactionResource();
  }
  bool operator!=(const NxTransactionResourceHandle& other) const { return !(*this == other); }
  // Points the shared item at another resource; nothing for the null
  // handle.
  void UpdateItem(NxTransactionResource* resource);
  NxTransResListItem* GetItem() const { return item_.load(std::memory_order_acquire); }
  bool IsNull() const { return GetItem() == nullptr; }

 private:
  // Set with release and read with acquire: a thread that finds an object
  // through a shared list while another binds it sees either no binding or
  // the whole binding, with whatever was written before it (the id).
  std::atomic<NxTransResListItem*> item_{nullptr};  // not owned: the root's
};

#endif  // NX_INC_NXTRANSRESHANDLE_H_
