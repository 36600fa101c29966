// The in-process bucket of one persistent class. So far only what the
// object descriptors call is here: the per-class count of object locks and
// the delivery of an object's watch notes. The class-level locks and
// watches, the extent, the indexes and the cursors come with the
// local-bucket work; until then their slots answer ERR_NX_NOT_IMPL, no
// class lock refuses an object lock and the class has no watches of its
// own.
//
// Not thread-safe here: the descriptor calls hold its critical section.
#ifndef NX_NXCORE_INC_NXLOCALBUCKET_H_
#define NX_NXCORE_INC_NXLOCALBUCKET_H_

#include "inc/nxbucket.h"
#include "inc/nxexport.h"
#include "sys/nxplatform.h"

class NxLockEntry;
class NxObjDesc;
class NxPersClassBuffer;
class NxTransaction;

class NX_EXPORT NxLocalBucket : public NxBucket {
 public:
  NxLocalBucket(NxBase* base, NxMetaPersClass* cls) : NxBucket(base, cls) {}
  ~NxLocalBucket() override;

  int GetName1(NxString& name) override;
  NxPositionSpec* CreatePositionSpec(NxTransactionResource* resource, int* error,
                                     short indexId) override;
  int DeletePositionSpec(NxPositionSpec* spec) override;
  int AssignPositionSpec(NxTransactionResource* resource, NxPositionSpec* target,
                         NxPositionSpec* source) override;
  int GetNum(NxTransactionResource* resource, int* error, short indexId) override;
  int NumberOfTrees() override;
  int SeekRd(NxBucketCru* cursor, int count, NxSeekMode mode, NxRef& out, u32* keyLength,
             void* key, u16 flag, NxSortOp order) override;
  int SeekGet(NxTransactionResource* resource, NxBucketCru* cursor, int count, NxSeekMode mode,
              NxSortOp order, short& number, NxRef* refs, const NxLockSpec* lock,
              const NxWatchSpec* watch, NxPCBufCollection* buffers,
              const NxLockSpec* preloadLock, const NxWatchSpec* preloadWatch) override;
  int SearchGet(NxTransactionResource* resource, NxBucketCru* cursor, short indexId,
                NxSrchSpec* spec, short n, short& number, u8 direction, u16 flags, NxRef* refs,
                const NxLockSpec* lock, const NxWatchSpec* watch) override;
  int SelectRange(NxBucketCru* cursor, const NxClassId& cls, NxSrchSpec* from, NxSrchSpec* to,
                  u16 a, u16 b, short indexId, u8 mode, const NxClassId& target,
                  u16 c) override;
  int OpenIndexTree(const NxString& indexName, const NxString& serviceName, NxIndexMP* param,
                    short& indexId, u16 create) override;
  int SearchIndex(NxBucketCru* cursor, short indexId, u32 length, void* key,
                  NxRef& out) override;
  int Query(NxBucketCru* cursor, const NxClassId& cls, NxQuery* query, const NxClassId& target,
            const NxLockSpec* lock, const NxWatchSpec* watch, NxLList* out) override;
  int SubQuery(NxLList* in, const NxClassId& cls, NxQuery* query, const NxClassId& target,
               const NxLockSpec* lock, const NxWatchSpec* watch, NxLList* out) override;
  int QRefQuery(NxQRefList* refs, const NxClassId& cls, NxQuery* query, NxQTree* tree,
                const NxLockSpec* lock, const NxWatchSpec* watch, u16 flags, short a,
                short b) override;
  int SetFilter(NxBucketCru* cursor, const NxClassId& cls, NxQuery* query,
                const NxClassId& target, u16& state, u16 flags) override;
  int OpenOld() override;
  int OpenNew() override;
  int Close() override;
  int SetLockWatch(NxLockSpec* lock, NxWatchSpec* watch) override;
  int UnsetLockWatch(NxLockSpec* lock, NxWatchSpec* watch) override;
  int Convert(NxBucket* oldBucket) override;
  int FootPrint(NxFootPrintList& list) override;
  int CheckOut(NxRef& ref, NxLockSpec& lock, NxCheckOutSpec& spec) override;
  int UnCheck(NxFootPrintList& list, NxLockSpec& lock, NxCheckOutSpec& spec) override;
  virtual int OpenIndexFile(u16 create);
  virtual int CloseIndexFile();
  virtual int CloseIndexTree();

  // The object locks of the class seen from the class: 0 (no class lock
  // exists yet to refuse one).
  int AddObjLock(NxLockEntry* request);
  int DelObjLock(NxLockEntry* request);
  // Whether the class has watches of its own: none yet.
  bool HasWatches() const { return false; }
  // The watch notes of an event on an object of the class: the object's
  // own watches through its descriptor; the result of the last delivery.
  int NotifyClients(NxTransactionResource* resource, const NxRef& ref, u16 action,
                    NxPersClassBuffer* buffer, const NxTransaction* only, NxObjDesc* desc,
                    const NxTransaction* except, u16 insert, NxDepthMode depth, u16 lockMode);
};

#endif  // NX_NXCORE_INC_NXLOCALBUCKET_H_
