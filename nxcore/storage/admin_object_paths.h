// Steps that the object store and delete paths of the local administration
// share: the descriptor's section held for one call, the bucket and class
// of a reference, a scratch record of the descriptor's object, the
// block-id repair of a raw record call and sub-object extraction.
//
// Not thread-safe: each value lives for one call of one thread.
#ifndef NX_NXCORE_STORAGE_ADMIN_OBJECT_PATHS_H_
#define NX_NXCORE_STORAGE_ADMIN_OBJECT_PATHS_H_

#include <functional>
#include <memory>

#include "inc/nxerror.h"
#include "inc/nxobjid.h"
#include "sys/nxplatform.h"

class NxBase;
class NxBucket;
class NxClientInfo;
class NxLocalAdmin;
class NxBufInfo;
class NxLocalBucket;
class NxMetaPersClass;
class NxObjDesc;
class NxObjMgr;
class NxPersClassBuffer;
class NxSubObjQueue;
class NxTransactionResource;

namespace nxpaths {

// The descriptor's critical section from registration or entry to Leave.
class DescSection {
 public:
  DescSection() = default;
  DescSection(const DescSection&) = delete;
  DescSection& operator=(const DescSection&) = delete;
  ~DescSection() { Leave(); }

  // Registers the resource's transaction as a client of ref's descriptor
  // (made when missing), which enters its section: RegisterClient's answer.
  int Register(NxObjMgr* registry, NxTransactionResource* resource, NxRef& ref, u16 access,
               NxLocalBucket* bucket, NxObjDesc*& desc, NxClientInfo*& client);
  // Enters the section of desc's root and finds the transaction's client
  // record (null when it has none): 0 or the entry's error.
  int Enter(NxTransactionResource* resource, NxObjDesc* desc, NxClientInfo*& client);
  // Enter for the descriptor the shared record names, taken through the
  // registry (NxObjMgr::EnterRecordDesc): ERR_NX_NO_OBJDESC when it names
  // none that lives.
  int EnterRecord(NxObjMgr* registry, NxTransactionResource* resource, const NxRef& ref,
                  NxBufInfo* record, NxObjDesc*& desc, NxClientInfo*& client);
  // Leaves the section if this value entered it; again: nothing.
  void Leave();
  // Takes one registration of the transaction back; a descriptor left
  // unused goes. REQUIRES: Leave was called.
  static void Unregister(NxObjMgr* registry, NxTransactionResource* resource, NxRef& ref);
  bool Held() const { return held_; }

 private:
  NxObjMgr* registry_ = nullptr;
  NxObjDesc* desc_ = nullptr;
  int csState_ = -1;
  int entered_ = 1;
  bool held_ = false;
};

// The slot's bucket, else the object manager's of ref's class, as a local
// bucket (ERR_NX_BUCKET_NOT_FOUND for another kind).
int TakeBucket(NxBase* base, const NxRef& ref, NxBucket*& slot, NxLocalBucket*& bucket);
// The class description of ref in the bucket: its error when a description
// was found, else ERR_NX_NO_CLASSDESC.
int ClassOf(NxLocalBucket* bucket, NxRef& ref, u16 withVersion, NxMetaPersClass*& cls);

// A record buffer registered for the descriptor's object at its level (at
// resource level 0 the level below, -2).
class ScratchBuffer {
 public:
  ScratchBuffer(NxTransactionResource* resource, NxObjDesc* desc, int level);
  ~ScratchBuffer();
  bool Registered() const { return registered_; }
  NxPersClassBuffer* Get() const { return buffer_.get(); }

 private:
  std::unique_ptr<NxPersClassBuffer> buffer_;
  bool registered_ = false;
};

// id with the block id.
NxObjId WithBlock(const NxObjId& id, u32 blockId);
// After a raw record call found no record of the object at blockId: the
// descriptor's block id when it differs, else the one the extent of class
// 0 holds (stored into the descriptor); 0 when there is no other.
u32 RepairedBlockId(NxLocalAdmin* admin, NxTransactionResource* resource, const NxRef& ref,
                    NxObjDesc* desc, u32 blockId);
// Deletes the object's record at blockId, repairing a stale block id as
// above: 0, ERR_NX_ALREADY_DELETED when no record of the object is found
// (the descriptor then has no block id), or the mapped error.
int DeleteRecord(NxLocalAdmin* admin, NxTransactionResource* resource, NxRef& ref,
                 NxObjDesc* desc, u32& blockId);
// The references of the record in queue order: a counting pass, then the
// filling one with the clearing bits (NxCLEAR_INVALID_REFS,
// NxCLEAR_FOREIGN_REFS).
int ExtractSubObjects(NxMetaPersClass* cls, NxPersClassBuffer* buffer, NxSubObjQueue& queue,
                      u16 clearing);

// The version of cls that a record's keys are taken with: cls when it is
// its newest (or has no other), else the newest; null when cls or the
// record is missing.
NxMetaPersClass* KeysVersionOf(NxMetaPersClass* cls, NxPersClassBuffer* record);

// Runs keys with the record converted from cls into a scratch record of
// the newer version `newest`; keys' result, or the conversion's error.
int WithConvertedRecord(NxLocalAdmin* admin, NxMetaPersClass* cls, NxMetaPersClass* newest,
                        NxPersClassBuffer* record,
                        const std::function<int(NxMetaPersClass*, NxPersClassBuffer*)>& keys);

// Runs keys (a bucket's key extraction or indexing) with the newest
// version of cls and the record converted into a scratch record when it is
// of an older version; keys' result, or the conversion's error. A record
// of the newest version (every store of an unchanged class) is handed to
// keys as it is, without wrapping keys for the conversion.
template <class Keys>
int WithNewestVersion(NxLocalAdmin* admin, NxMetaPersClass* cls, NxPersClassBuffer* record,
                      Keys&& keys) {
  NxMetaPersClass* newest = KeysVersionOf(cls, record);
  if (newest == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  if (newest == cls) return keys(cls, record);
  return WithConvertedRecord(admin, cls, newest, record, keys);
}

}  // namespace nxpaths

#endif  // NX_NXCORE_STORAGE_ADMIN_OBJECT_PATHS_H_
