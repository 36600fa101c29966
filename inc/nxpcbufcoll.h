// A batch of object records on their way between the places that produce
// and consume several at once (preloading reads, client/server replies and
// store requests, the shell's batch fetches): a list of shared records,
// each element holding one link. Elements may be empty once their record
// was taken out.
//
// The collection never frees records: every link it holds is given back by
// Clear, passed on by Get_Del, or given back by whoever took the records
// before FastClear.
//
// Not thread-safe: the collection takes no lock; link counts change under
// the records' section.
#ifndef NX_INC_NXPCBUFCOLL_H_
#define NX_INC_NXPCBUFCOLL_H_

#include "inc/nxexport.h"
#include "inc/tools/nxvarray.h"
#include "sys/nxplatform.h"

class NxBufInfo;
class NxObjId;
class NxPersClassBuffer;
class NxTransactionResource;

class NX_EXPORT NxPCBufCollection : private NxLList {
 public:
  explicit NxPCBufCollection(unsigned capacity);
  // Destroys the list without giving records back (callers clear it first).
  ~NxPCBufCollection() override;
  NxPCBufCollection(const NxPCBufCollection&) = delete;
  NxPCBufCollection& operator=(const NxPCBufCollection&) = delete;

  // Appends the buffer's record with a link of its own and positions the
  // buffer at its known length. 0, the list's error when it cannot grow, or
  // ERR_NX_ILLEGAL_PARAMETER for a buffer without record.
  int Add(NxPersClassBuffer& buffer);
  // The buffer gives up its record and takes the one at index (which stays
  // in the collection) with a link of its own; its known length is the
  // record's data length. ERR_NX_RANGE beyond the list or for an emptied
  // element.
  int Get(int index, NxPersClassBuffer& buffer);
  // As Get, but the record leaves the collection and its link passes to
  // the buffer. An empty element leaves the buffer without record. 0 inside
  // the list, ERR_NX_RANGE beyond it.
  int Get_Del(unsigned index, NxPersClassBuffer& buffer);
  // The object id of the record at index; ERR_NX_RANGE for no such element
  // or an empty one.
  int GetSurrogate(int index, NxObjId& id);
  // Gives every record back to the resource, last first, clearing its
  // registration mark; then empties the list.
  void Clear(NxTransactionResource* resource);
  // Empties the list without giving anything back.
  void FastClear();
  // The list's capacity; ERR_NXC_BAD_INDEX below the count.
  int SizeSet(unsigned n) override;
  // The data lengths of the records plus overhead for each, to size a
  // message before the batch is written into it.
  unsigned CalculateSpace(unsigned overhead);
  unsigned GetCount() const { return NxLList::GetCount(); }
  // The records the list has room for before it grows.
  unsigned GetCapacity() const { return NxLList::GetCurMaxCount(); }

 private:
  // The list's own forms stay for the collection itself.
  using NxLList::Clear;
  using NxLList::Get;
  NxBufInfo* At(u32 index);
};

#endif  // NX_INC_NXPCBUFCOLL_H_
