// A transaction resource: one database's part of a transaction, and the
// identity of that transaction in the database. So far it carries what the
// guards, the transaction-aware mutex, the error recording and the collect
// lists use; its nesting, buffers and object lists come with the
// transactions, and until then those operations answer ERR_NX_NOT_IMPL.
//
// Thread-safe where stated: the writer flag and the reader count are
// changed by the transaction-aware mutex under its own lock; the collect
// list table installs its shared list atomically.
#ifndef NX_INC_NXTRANSRES_H_
#define NX_INC_NXTRANSRES_H_

#include <atomic>

#include "inc/nxexport.h"
#include "inc/nxsynch.h"
#include "sys/nxplatform.h"

class NxBase;
class NxBufInfo;
class NxBufferCollection;
class NxCollectList;
class NxObjId;
class NxExcMgr;
class NxIndexService;
class NxObject;
class NxRef;
class NxTLS;
class NxTransaction;
class NxTransactionResource;
class NxTransResListItem;

// Bit of NxTransactionResource::rwFlags: a transaction writer holds the
// resource.
#define NxTR_TRANSACTION_WRITER 0x0001u

// The resource's shared collect list and the per-thread protocol around it
// (client connections only).
class NX_EXPORT NxCollectListTable {
 public:
  explicit NxCollectListTable(NxTransactionResource* resource) : resource_(resource) {}
  ~NxCollectListTable();
  NxCollectListTable(const NxCollectListTable&) = delete;
  NxCollectListTable& operator=(const NxCollectListTable&) = delete;

  // The thread's list (null tls: the caller's): the one its slot holds
  // for this resource, else the shared list (made on first need with
  // create), else, while another thread occupies the shared list, a
  // private list. Null without create, or when the slot holds a list of
  // another resource, or when the thread occupies the shared list already.
  NxCollectList* GetCollectList(NxTLS* tls, unsigned short create);
  // Clears the thread's slot when it still holds the list, frees the
  // list's thread binding, and destroys a private list.
  void UngetCollectList(NxCollectList* list);
  NxCollectList* Shared() const { return shared_.load(std::memory_order_acquire); }

 private:
  NxTransactionResource* resource_;
  std::atomic<NxCollectList*> shared_{nullptr};  // owned
};

class NX_EXPORT NxTransactionResource : public NxTransactionContext {
 public:
  // A resource of the base; the base is not owned.
  explicit NxTransactionResource(NxBase* base = nullptr);
  ~NxTransactionResource() override;
  NxTransactionResource(const NxTransactionResource&) = delete;
  NxTransactionResource& operator=(const NxTransactionResource&) = delete;

  NxTransactionResource* cast2NxTransactionResource() override;
  virtual int StoreObject(NxObject* object);
  virtual int DeleteObject(NxObject* object, int depth);
  virtual int DeleteObject(const NxRef& ref, int depth);
  virtual int DeleteODMGObject(NxObject* object, unsigned short flag);
  virtual int IncrementObjectCount();
  virtual int Clean() = 0;
  virtual void* GetUpdateCache();
  virtual void* GetTransIndexServices();
  virtual int RegisterIndexService(NxIndexService* service);
  virtual int DeregisterIndexService(NxIndexService* service);
  virtual int _Begin() = 0;
  virtual int _Prepare2Commit() = 0;
  virtual int _Commit() = 0;
  virtual int _Abort() = 0;
  virtual int _CheckPoint() = 0;

  NxBase* GetBase() const { return base_; }
  NxTransaction* GetOwner() const { return owner_; }
  void SetOwner(NxTransaction* owner) { owner_ = owner; }
  // The resource's own exception manager (null when none was made).
  NxExcMgr* GetExcMgr() const { return excMgr_; }
  // Takes ownership of the resource's exception manager.
  void SetExcMgr(NxExcMgr* manager);
  // The resource's item in the root's list of live resources, which its
  // handles share; null until the resource is registered there.
  NxTransResListItem* GetTransResListItem() const {
    return transResItem_.load(std::memory_order_acquire);
  }
  void SetTransResListItem(NxTransResListItem* item) {
    transResItem_.store(item, std::memory_order_release);
  }
  int GetLastBaseError() const { return lastBaseError_; }
  void SetLastBaseError(int code) { lastBaseError_ = code; }

  // Collect lists (client connections only; null without a table).
  NxCollectList* GetCollectList(NxTLS* tls, unsigned short create);
  void UngetCollectList(NxCollectList* list);
  // Gives the resource a collect-list table (client mode); 0 or
  // ERR_NX_MEMORY.
  int MakeCollectListTable();

  // The nesting level of this database (0 idle).
  i32 GetLevel() const { return level_; }
  // The level a buffer registration at `level` means: -1 the current
  // level, -2 the one below it (passed on unchanged at level 0).
  int BufferLevel(int level) const;
  // The shared record of the object at the level, through the buffer
  // collection, with one more link; null without a collection or when
  // refused.
  NxBufInfo* RegisterBuffer(NxObjId& id, unsigned short& found, unsigned size,
                            unsigned short mode, int level);
  // Takes the caller's link off the record (null ignored).
  void ReleaseBuffer(NxBufInfo* info);

  // The access-pattern buffer cache: a size of -2 (the default asked for)
  // or at least 0 is kept, another keeps the stored one; with a stored size
  // above 0 the swap-out count becomes size * percentage / 100, at least 1.
  void SetAccessPatternBufferCache(int size, int percentage);
  // -1 unset, -2 the default asked for.
  i32 GetAccessPatternBufferCacheSize() const { return apCacheSize_; }
  // How many cached records one caching may swap out; -1 unset.
  i32 GetAccessPatternSwapOutCount() const { return apSwapOutCount_; }

  // Bit 0 (NxTR_TRANSACTION_WRITER) while a transaction writer holds the
  // resource; guarded by the base mutex's exclusive section.
  std::atomic<u16> rwFlags{0};
  // Readers of the resource inside the base mutex.
  std::atomic<u32> readerCount{0};

 protected:
  NxBase* base_;
  NxTransaction* owner_ = nullptr;
  NxExcMgr* excMgr_ = nullptr;  // owned
  i32 lastBaseError_ = 0;
  NxCollectListTable* collectLists_ = nullptr;  // owned
  std::atomic<NxTransResListItem*> transResItem_{nullptr};  // the root's
  i32 level_ = 0;
  NxBufferCollection* buffers_ = nullptr;  // owned
  i32 apCacheSize_ = -1;
  i32 apSwapOutCount_ = -1;
};

#endif  // NX_INC_NXTRANSRES_H_
