// A bucket: the storage of one persistent class in one open database (its
// extent, indexes, class-level locks and watches, the clients' rights on
// the class and the cursors over it). NxBucket is the abstract interface;
// the in-process implementation is NxLocalBucket, the client's forwards
// every slot to the server.
//
// The virtual operations are declared in their slot order, after those of
// NxComReg. The default bodies of Lookup, StoreObject, DeleteObject,
// GetObject and SearchExtent answer ERR_NX_NOT_IMPL. Not thread-safe here;
// implementations say how they guard their lists.
#ifndef NX_INC_NXBUCKET_H_
#define NX_INC_NXBUCKET_H_

#include "inc/nxcomreg.h"
#include "inc/nxexport.h"
#include "inc/nxwatch.h"
#include "sys/nxplatform.h"

class NxBucketCru;
class NxCheckOutSpec;
class NxClassId;
class NxFootPrintList;
class NxIndexDataStream;
class NxIndexMP;
class NxLList;
class NxLockSpec;
class NxMetaPersClass;
class NxMetaTypeHandle;
class NxObject;
class NxParameterSet;
class NxPCBufCollection;
class NxPositionSpec;
class NxPtr2SurrTuple;
class NxQRefList;
class NxQTree;
class NxQuery;
class NxRef;
class NxSearchCriteria;
class NxSecRef;
class NxSrchSpec;
class NxTransactionResource;
enum NxSeekMode : i32;
class NxIndexMPCSetIndirect;
class NxMember;
class NxString;

// The order a cursor moves in: NxSORT_REVERSE inverts the step and swaps
// NxSTART and NxEND; every other value keeps the index order.
enum NxSortOp : i32 {
  NxSORT_FORWARD = 0,
  NxSORT_REVERSE = 1,
};

class NX_EXPORT NxBucket : public NxComReg {
 public:
  // The bucket of the class (its handle taken when given) in the base.
  NxBucket(NxBase* base, NxMetaPersClass* cls);
  ~NxBucket() override;

  virtual u32 isVisited() const { return visited_; }
  virtual void setVisitedFlag() { visited_ = 1; }
  virtual void clearVisitedFlag() { visited_ = 0; }
  virtual int IsIndexOpened(short indexId);
  virtual NxPositionSpec* CreatePositionSpec(NxTransactionResource* resource, int* error,
                                             short indexId) = 0;
  virtual int DeletePositionSpec(NxPositionSpec* spec) = 0;
  virtual int AssignPositionSpec(NxTransactionResource* resource, NxPositionSpec* target,
                                 NxPositionSpec* source) = 0;
  virtual int GetNum(NxTransactionResource* resource, int* error, short indexId) = 0;
  virtual int NumberOfTrees() = 0;
  virtual int SeekRd(NxBucketCru* cursor, int count, NxSeekMode mode, NxRef& out,
                     u32* keyLength, void* key, u16 flag, NxSortOp order) = 0;
  virtual int SeekGet(NxTransactionResource* resource, NxBucketCru* cursor, int count,
                      NxSeekMode mode, NxSortOp order, short& number, NxRef* refs,
                      const NxLockSpec* lock, const NxWatchSpec* watch,
                      NxPCBufCollection* buffers, const NxLockSpec* preloadLock,
                      const NxWatchSpec* preloadWatch) = 0;
  virtual int SearchGet(NxTransactionResource* resource, NxBucketCru* cursor, short indexId,
                        NxSrchSpec* spec, short n, short& number, u8 direction, u16 flags,
                        NxRef* refs, const NxLockSpec* lock, const NxWatchSpec* watch,
                        NxPCBufCollection* buffers) = 0;
  virtual int Lookup(NxBucketCru* cursor, short indexId, NxSearchCriteria* criteria, u32 n,
                     u8 mode, NxRef* refs);
  virtual int SelectRange(NxBucketCru* cursor, const NxClassId& cls, NxSrchSpec* from,
                          NxSrchSpec* to, u16 a, u16 b, short indexId, u8 mode,
                          const NxClassId& target, u16 c) = 0;
  virtual int RefreshObjRef(NxTransactionResource* resource, NxRef& ref);
  virtual int OpenIndexTree(const NxString& indexName, const NxString& serviceName,
                            NxIndexMP* param, short& indexId, u16 create) = 0;
  virtual int InsertIndex(NxTransactionResource* resource, short indexId, NxIndexDataStream& key,
                          NxSecRef& ref);
  virtual int DeleteIndex(NxTransactionResource* resource, short indexId, NxIndexDataStream* key,
                          NxSecRef& ref);
  virtual int SearchIndex(NxBucketCru* cursor, short indexId, u32 length, void* key,
                          NxRef& out) = 0;
  virtual int Query(NxBucketCru* cursor, const NxClassId& cls, NxQuery* query,
                    const NxClassId& target, const NxLockSpec* lock, const NxWatchSpec* watch,
                    NxLList* out) = 0;
  virtual int SubQuery(NxLList* in, const NxClassId& cls, NxQuery* query,
                       const NxClassId& target, const NxLockSpec* lock, const NxWatchSpec* watch,
                       NxLList* out) = 0;
  virtual int QRefQuery(NxQRefList* refs, const NxClassId& cls, NxQuery* query, NxQTree* tree,
                        const NxLockSpec* lock, const NxWatchSpec* watch, u16 flags, short a,
                        short b) = 0;
  virtual int SetFilter(NxBucketCru* cursor, const NxClassId& cls, NxQuery* query,
                        const NxClassId& target, u16& state, u16 flags) = 0;
  virtual int OpenOld() = 0;
  virtual int OpenNew() = 0;
  virtual int Close() = 0;
  virtual int SetLockWatch(NxLockSpec* lock, NxWatchSpec* watch) = 0;
  virtual int UnsetLockWatch(NxLockSpec* lock, NxWatchSpec* watch) = 0;
  virtual int Convert(NxBucket* oldBucket) = 0;
  virtual int FootPrint(NxFootPrintList& list) = 0;
  virtual int CheckOut(NxRef& ref, NxLockSpec& lock, NxCheckOutSpec& spec) = 0;
  virtual int UnCheck(NxFootPrintList& list, NxLockSpec& lock, NxCheckOutSpec& spec) = 0;
  virtual int GetClassDesc(const NxClassId& cls, NxMetaPersClass*& out, u16 withVersion);
  virtual int StoreObject(NxObject* object, NxPtr2SurrTuple* tuple, NxDepthMode depth,
                          NxTransactionResource* resource);
  virtual int DeleteObject(NxRef& ref, NxDepthMode depth, NxTransactionResource* resource);
  virtual int GetObject(NxObject*& object, NxPtr2SurrTuple*& tuple, NxMetaPersClass* cls,
                        NxRef& ref, short n, NxRef* refs, const NxLockSpec* lock,
                        const NxLockSpec* preloadLock, int* error,
                        NxTransactionResource* resource);
  virtual int SearchExtent(NxPositionSpec* spec, short n, NxSrchSpec* search, short m,
                           NxRef& out);

  // Explicit member indexing of a live object of the bucket's class: the
  // text is resolved in the class (ERR_NX_BUCKET_NO_CLASSDESC for an object
  // of another class), and every explicit path of the class over that member
  // path takes the keys its extractor makes from the object (extracted
  // once per index name) or loses the object's keys. No matching path: 0,
  // nothing changed. ERR_NX_INTERNAL_ERROR for an object without
  // transaction resource; ERR_NX_NO_INDEX when a path's index is missing;
  // resolution errors as ResolveMember gives them.
  int IndexMember(const NxString& memberPath, NxParameterSet* parameters, NxObject* object);
  int UnIndexMember(const NxString& memberPath, NxParameterSet* parameters, NxObject* object);
  // The keys of the first matching explicit path (a new stream the caller
  // deletes; none when nothing matches); ERR_NX_INDEX_AMBIGUOUS when
  // another index also matches.
  int IndexMemberExtractKeys(const NxString& memberPath, NxParameterSet* parameters,
                             NxIndexDataStream*& stream, NxObject* object);

  // The class's index member paths and their look-ups (the class's
  // default index parameters).
  static NxIndexMPCSetIndirect* GetIdxParms(NxMetaPersClass* cls);
  static int GetIdxParm(NxMetaPersClass* cls, NxIndexMP*& out, int position, NxSeekMode mode);
  static int GetIdxParm(NxMetaPersClass* cls, NxIndexMP*& out, const NxMember*& member,
                        NxString& indexName);
  static u32 GetNumIdxParms(NxMetaPersClass* cls);

  // The handle of the bucket's persistent class; null when none was given.
  NxMetaTypeHandle* GetClassHandle() const { return classHandle_; }

 protected:
  u32 visited_ = 0;
  NxMetaTypeHandle* classHandle_ = nullptr;  // not owned
};

#endif  // NX_INC_NXBUCKET_H_
