// The sub-object queue: the (member, reference) pairs of an object's
// sub-objects, in the order in which sub-object extraction found them. An
// entry is 22 bytes: the member's in-memory address (8 bytes; the queue
// lives only in memory), then the reference in its stored form of format 1
// (14 bytes). A position is a byte offset into the entries.
//
// Owns its entries; the class is borrowed. Not thread-safe: the object
// descriptor that owns a queue is guarded by its critical section.
#ifndef NX_INC_NXSUBOBJQUEUE_H_
#define NX_INC_NXSUBOBJQUEUE_H_

#include "inc/nxexport.h"
#include "inc/nxobjid.h"
#include "sys/nxplatform.h"

class MemFile;
class NxMember;
class NxMetaPersClass;

// Modes of sub-object extraction (ExtractSubObjs of the descriptions):
// count the reference slots only; during a reorganisation set references
// to objects that no longer exist, or into other databases, to null.
#define NxEXTRACT_COUNT_ONLY 0x0001u
#define NxCLEAR_INVALID_REFS 0x0002u
#define NxCLEAR_FOREIGN_REFS 0x0004u

class NxSubObjQueuePosition {
 public:
  NxSubObjQueuePosition() = default;
  explicit NxSubObjQueuePosition(u32 at) : offset(at) {}
  u32 offset = 0;
};

class NX_EXPORT NxSubObjQueue {
 public:
  static constexpr u32 kEntrySize = 22;
  // Flag of GetNextEntry: the entry is not followed by NxNO_ONDEMAND.
  static constexpr u32 kOnDemandFlag = 0x200;

  NxSubObjQueue() = default;
  // Take over the class and give this queue its own copy of the entries;
  // a source without entries leaves this queue without entries.
  NxSubObjQueue(const NxSubObjQueue& other);
  NxSubObjQueue& operator=(const NxSubObjQueue& other);
  ~NxSubObjQueue();

  // Starts writing for a class: empties the entries, position 0; 0.
  int InitW(NxMetaPersClass* cls, NxSubObjQueuePosition* pos);
  // Starts reading at 0; ERR_NX_ILLEGAL_PARAMETER when both name a class
  // and they differ.
  int InitR(NxMetaPersClass* cls, NxSubObjQueuePosition* pos) const;
  int Check(NxMetaPersClass* cls) const;
  // Room for n more entries without changing them; 0 or ERR_NX_MEMORY.
  int ExpectedEntries(u32 n);
  // Writes at the position (growing past the end) and advances it;
  // ERR_NX_RANGE when there is no room.
  int SetNextEntry(NxSubObjQueuePosition& pos, NxMember* member, const NxRef& ref);
  // Reads at the position and advances; ERR_NX_RANGE at the end (member
  // and reference cleared).
  int GetNext(NxSubObjQueuePosition& pos, NxMember*& member, NxRef& ref) const;
  // As GetNext, with the member's NxDEPENDQUALIFIER bit and kOnDemandFlag
  // for entries without member, on-demand members, persistent-container
  // members with an element description and container members whose
  // element is an on-demand set.
  int GetNextEntry(NxSubObjQueuePosition& pos, NxMember*& member, NxRef& ref,
                   u32& flags) const;
  // Removes the bytes between the two positions (either order); the later
  // one becomes the earlier.
  void Delete(NxSubObjQueuePosition& a, NxSubObjQueuePosition& b);
  void Clear();
  bool IsEmpty() const { return SizeGet() == 0; }
  u32 SizeGet() const;
  u32 GetNumEntries() const { return SizeGet() / kEntrySize; }
  NxMetaPersClass* GetClass() const { return class_; }

 private:
  NxMetaPersClass* class_ = nullptr;
  MemFile* entries_ = nullptr;  // owned, made on first use
};

#endif  // NX_INC_NXSUBOBJQUEUE_H_
