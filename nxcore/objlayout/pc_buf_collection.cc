// Record batches: a list of links on shared records.
#include "inc/nxpcbufcoll.h"

#include "inc/nxbufinfo.h"
#include "inc/nxbuffer.h"
#include "inc/nxerror.h"
#include "inc/nxthreadmgr.h"
#include "inc/nxtransres.h"
#include "inc/tools/nxcontainer_codes.h"
#include "nxcore/inc/nxcheckers.h"

namespace {

// Keeps a batch of shared records as a list of pointers, each standing for one counted link on its
// record. Add and Get count a new link, while Get_Del moves the list's own link into the buffer
// and leaves a null slot, so the other indexes stay put. Clear gives the remaining links back to a
// transaction resource; FastClear empties the list without releasing them.
constexpr u16 kElementSize = sizeof(NxBufInfo*);
static_assert(sizeof(NxBufInfo*) == 8, "a batch element is one 8-byte pointer");

}  // namespace

NxPCBufCollection::NxPCBufCollection(unsigned capacity) : NxLList(kElementSize, capacity, nullptr) {}

NxPCBufCollection::~NxPCBufCollection() = default;

NxBufInfo* NxPCBufCollection::At(u32 index) {
  NxBufInfo* info = nullptr;
  return NxLList::Get(index, &info) == 0 ? info : nullptr;
}

int NxPCBufCollection::Add(NxPersClassBuffer& buffer) {
  NxBufInfo* info = buffer.GetBufInfo();
  if (info == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  // The link is counted only once the element is there.
  const int rc = Insert(NxLList::GetCount(), &info);
  if (rc != 0) return rc;
  (void)info->IncrementLinkCount();
  (void)buffer.SetPos(buffer.GetKnownDataLen() - buffer.GetOrigin());
  return 0;
}

int NxPCBufCollection::Get(int index, NxPersClassBuffer& buffer) {
  buffer.Init();
  if (index < 0 || static_cast<u32>(index) >= NxLList::GetCount()) return ERR_NX_RANGE;
  NxBufInfo* info = At(static_cast<u32>(index));
  if (info == nullptr) return ERR_NX_RANGE;  // taken out: no link to count
  (void)info->IncrementLinkCount();
  // Adopt counts nothing itself: the link counted just above becomes the buffer's own.
  buffer.Adopt(info);
  return 0;
}

int NxPCBufCollection::Get_Del(unsigned index, NxPersClassBuffer& buffer) {
  buffer.Init();
  if (index >= NxLList::GetCount()) return ERR_NX_RANGE;
  NxBufInfo* info = At(index);
  // A slot already emptied gives 0 and an empty buffer here, where Get answers ERR_NX_RANGE.
  if (info == nullptr) return 0;
  NxBufInfo* empty = nullptr;
  (void)Update(index, &empty);  // inside the list
  buffer.Adopt(info);
  return 0;
}

int NxPCBufCollection::GetSurrogate(int index, NxObjId& id) {
  if (index < 0 || static_cast<u32>(index) >= NxLList::GetCount()) return ERR_NX_RANGE;
  NxBufInfo* info = At(static_cast<u32>(index));
  if (info == nullptr) return ERR_NX_RANGE;
  id = info->GetOID();
  return 0;
}

void NxPCBufCollection::Clear(NxTransactionResource* resource) {
  if (resource == nullptr) return;  // nobody to give the links to
  for (u32 i = NxLList::GetCount(); i-- > 0;) {
    NxBufInfo* info = At(i);
    if (info == nullptr) continue;
    {
      CSChecker lock("NxPCBufCollection::Clear", NxCS_BUFFER_COLL, info->GetThreadMgr());
      // Done while the list's link still holds the record; after ReleaseBuffer the record is not
      // touched again.
      info->ClrFlags(NxBI_REGISTERED_2);
    }
    resource->ReleaseBuffer(info);
  }
  (void)NxLList::Clear();
}

void NxPCBufCollection::FastClear() { (void)NxLList::Clear(); }

int NxPCBufCollection::SizeSet(unsigned n) { return NxLList::SizeSet(n); }

unsigned NxPCBufCollection::CalculateSpace(unsigned overhead) {
  unsigned total = 0;
  for (u32 i = 0; i < NxLList::GetCount(); ++i) {
    const NxBufInfo* info = At(i);
    // Records of 100 and 60 bytes with an overhead of 8 give 176; an emptied slot adds nothing,
    // not even the overhead.
    if (info != nullptr) total += info->GetDataLen() + overhead;
  }
  return total;
}
