// The bucket of one class in a database opened through a server: every
// bucket operation is one request to the server's bucket of the class,
// and a cursor is the client's handle of a server-side cursor. Batches
// bring their records along, which go straight into the transaction's
// buffer cache.
//
// The proxy asks the server for its bucket's id on its first request (and
// again after ReSetClRegId). Answers are held against what was asked: a
// reply that announces more bytes or references than the caller's buffer
// or array was offered for is refused (ERR_NXC_DATA_LOST) and nothing is
// written past what was offered.
//
// Thread-safety: the registered id is read and set atomically; requests
// of several threads go through the connection, which keeps one current
// job per thread. Callers hold the handle's locks as for a local bucket.
#ifndef NX_CLIENTSERVER_REMOTE_BUCKET_H_
#define NX_CLIENTSERVER_REMOTE_BUCKET_H_

#include "inc/nxbucket.h"
#include "inc/nxexport.h"
#include "inc/nxposition.h"
#include "inc/nxstring.h"
#include "sys/nxplatform.h"

class NxCommClient;
class NxFieldWriter;

// The client's handle of a server cursor: its registered id is the
// server's cursor id (0 while it has none).
class NX_EXPORT NxRemoteBucketCru : public NxBucketCru {
 public:
  explicit NxRemoteBucketCru(NxBase* base) : NxBucketCru(base) {}
  // Nothing is sent: the server frees the cursor with its transaction.
  ~NxRemoteBucketCru() override = default;

  NxRemoteBucketCru* cast2NxRemoteBucketCru() const override {
    return const_cast<NxRemoteBucketCru*>(this);
  }
  int IsFilter() const override { return filter_; }
  void SetFilter(u16 on) { filter_ = on; }

 private:
  u16 filter_ = 0;
};

class NX_EXPORT NxRemoteBucket : public NxBucket {
 public:
  // The bucket of cls (borrowed; may be null in tests) in base, sending
  // through communication (borrowed; taken anew from the administration
  // each time the proxy registers).
  NxRemoteBucket(NxMetaPersClass* cls, NxBase* base, NxCommClient* communication);
  ~NxRemoteBucket() override = default;

  int GetName1(NxString& name) override;
  // The next request asks the server for the bucket's id again.
  void ReSetClRegId() override;

  NxPositionSpec* CreatePositionSpec(NxTransactionResource* resource, int* error,
                                     short indexId) override;
  int DeletePositionSpec(NxPositionSpec* spec) override;
  // Not available through a server: ERR_NX_NOT_IMPL, nothing sent.
  int AssignPositionSpec(NxTransactionResource* resource, NxPositionSpec* target,
                         NxPositionSpec* source) override;
  int GetNum(NxTransactionResource* resource, int* error, short indexId) override;
  int NumberOfTrees() override { return 0; }
  int SeekRd(NxBucketCru* cursor, int count, NxSeekMode mode, NxRef& out, u32* keyLength,
             void* key, u16 flag, NxSortOp order) override;
  int SeekGet(NxTransactionResource* resource, NxBucketCru* cursor, int count, NxSeekMode mode,
              NxSortOp order, short& number, NxRef* refs, const NxLockSpec* lock,
              const NxWatchSpec* watch, NxPCBufCollection* buffers,
              const NxLockSpec* preloadLock, const NxWatchSpec* preloadWatch) override;
  int SearchGet(NxTransactionResource* resource, NxBucketCru* cursor, short indexId,
                NxSrchSpec* spec, short n, short& number, u8 direction, u16 flags, NxRef* refs,
                const NxLockSpec* lock, const NxWatchSpec* watch,
                NxPCBufCollection* buffers) override;
  int Lookup(NxBucketCru* cursor, short indexId, NxSearchCriteria* criteria, u32 n, u8 mode,
             NxRef* refs) override;
  int SelectRange(NxBucketCru* cursor, const NxClassId& cls, NxSrchSpec* from, NxSrchSpec* to,
                  u16 a, u16 b, short n, u8 mode, const NxClassId& target, u16 c) override;
  int RefreshObjRef(NxTransactionResource* resource, NxRef& ref) override;
  int OpenIndexTree(const NxString& indexName, const NxString& serviceName, NxIndexMP* param,
                    short& indexId, u16 create) override;
  int InsertIndex(NxTransactionResource* resource, short indexId, NxIndexDataStream& key,
                  NxSecRef& ref) override;
  int DeleteIndex(NxTransactionResource* resource, short indexId, NxIndexDataStream* key,
                  NxSecRef& ref) override;
  int SearchIndex(NxBucketCru* cursor, short indexId, u32 length, void* key,
                  NxRef& out) override;
  // Queries run on the server and come back whole: the query and its
  // chain travel, the results are appended to out (a cursor without a
  // server id runs nothing and answers 0). A reference query without a
  // query sends the tree written into a query of its own.
  int Query(NxBucketCru* cursor, const NxClassId& cls, NxQuery* query, const NxClassId& target,
            const NxLockSpec* lock, const NxWatchSpec* watch, NxLList* out) override;
  int SubQuery(NxLList* in, const NxClassId& cls, NxQuery* query, const NxClassId& target,
               const NxLockSpec* lock, const NxWatchSpec* watch, NxLList* out) override;
  int QRefQuery(NxQRefList* refs, const NxClassId& cls, NxQuery* query, NxQTree* tree,
                const NxLockSpec* lock, const NxWatchSpec* watch, u16 flags, short a,
                short b) override;
  int SetFilter(NxBucketCru* cursor, const NxClassId& cls, NxQuery* query,
                const NxClassId& target, u16& state, u16 flags) override;
  int OpenOld() override { return OpenIndexFile(0); }
  int OpenNew() override { return OpenIndexFile(1); }
  int Close() override { return 0; }
  int SetLockWatch(NxLockSpec* lock, NxWatchSpec* watch) override;
  int UnsetLockWatch(NxLockSpec* lock, NxWatchSpec* watch) override;
  int Convert(NxBucket* oldBucket) override;
  int FootPrint(NxFootPrintList& list) override;
  int CheckOut(NxRef& ref, NxLockSpec& lock, NxCheckOutSpec& spec) override;
  int UnCheck(NxFootPrintList& list, NxLockSpec& lock, NxCheckOutSpec& spec) override;
  virtual int OpenIndexFile(u16 flag);

  // The communication of the next request: the server's bucket id is
  // asked for first when the proxy has none (a failed registration leaves
  // it 0, and the request is then refused by the server).
  NxCommClient* GetCommunication();

 private:
  // One request to the server's bucket: put writes the fields, get reads
  // the reply's. The first local failure, else the server's answer.
  template <class Put, class Get>
  int Ask(u16 code, Put put, Get get);
  int ChangeIndex(u16 code, short indexId, NxIndexDataStream* key, NxSecRef& ref);
  // The database's pending rate, 0 without one.
  u32 PendingRate() const;
  // Both class ids, the pending rate and the lock and watch pair.
  void PutQueryHead(NxFieldWriter& io, const NxClassId& cls, const NxClassId& target,
                    const NxLockSpec* lock, const NxWatchSpec* watch) const;

  NxString name_;
  NxCommClient* communication_;  // not owned
};

#endif  // NX_CLIENTSERVER_REMOTE_BUCKET_H_
