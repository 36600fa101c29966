// The sub-object queue.
#include "inc/nxsubobjqueue.h"

#include <cstring>
#include <new>

#include "inc/nxerror.h"
#include "inc/nxmember.h"
#include "inc/nxmetatype.h"
#include "inc/nxmetatypehandle.h"
#include "inc/tools/memfile.h"
#include "inc/tools/nxmemory.h"

namespace {

// An entry starts with the member pointer itself, which takes 64-bit pointers for granted and
// makes entries meaningful only while the member objects live. The reference follows at offset 8.
constexpr u32 kMemberBytes = 8;

// The reference's stored form of format 1 (little-endian): B, L, H, D and
// the class number; the class version is not stored.
void PutRef(u8* p, const NxRef& ref) {
  auto put16 = [](u8* q, u16 v) {
    q[0] = static_cast<u8>(v);
    q[1] = static_cast<u8>(v >> 8);
  };
  auto put32 = [](u8* q, u32 v) {
    for (int i = 0; i < 4; ++i) q[i] = static_cast<u8>(v >> (8 * i));
  };
  // The fields fill 14 bytes without padding, at offsets 0, 4, 8, 10 and 12. GetRef must use the
  // same offsets and byte order: 0x0102 is stored as 02 01.
  put32(p, ref.oid.B);
  put32(p + 4, ref.oid.L);
  put16(p + 8, ref.oid.H);
  put16(p + 10, ref.D);
  put16(p + 12, ref.clid.classNumber);
}

void GetRef(const u8* p, NxRef& ref) {
  auto get16 = [](const u8* q) { return static_cast<u16>(q[0] | (q[1] << 8)); };
  auto get32 = [](const u8* q) {
    u32 v = 0;
    // Going from the highest byte down rebuilds the value independently of the machine's byte
    // order.
    for (int i = 3; i >= 0; --i) v = (v << 8) | q[i];
    return v;
  };
  ref.oid.B = get32(p);
  ref.oid.L = get32(p + 4);
  ref.oid.H = get16(p + 8);
  ref.D = get16(p + 10);
  ref.clid.classNumber = get16(p + 12);
  ref.clid.version = 0;
}

// Whether NxNO_ONDEMAND stops at the entry's member.
bool StopsOnDemandWalk(NxMember* member) {
  // The order of the tests matters: a persistent container is decided by its descriptor alone and
  // never reaches the element test for other containers below.
  if (member == nullptr || member->cast2NxOnDemandMember() != nullptr) return true;
  if (NxPersContainerMember* pc = member->cast2NxPersContainerMember()) {
    return pc->GetDesc() != nullptr;
  }
  if (NxContainerMember* c = member->cast2NxContainerMember()) {
    NxMetaContainer* container = c->GetDesc();
    if (container == nullptr || container->GetElementHandle() == nullptr) return false;
    NxMetaType* element = container->GetElementHandle()->GetClassPtr();
    return element != nullptr && element->cast2NxMetaOnDemandSet() != nullptr;
  }
  return false;
}

}  // namespace

// The assignment tests and reuses entries_, so that member must already be null when this body
// runs.
NxSubObjQueue::NxSubObjQueue(const NxSubObjQueue& other) { *this = other; }

// Copies the bytes into this queue's own buffer, so the two queues can change independently. The
// class is taken over even when the entries cannot be.
NxSubObjQueue& NxSubObjQueue::operator=(const NxSubObjQueue& other) {
  if (this == &other) return *this;
  class_ = other.class_;
  if (other.IsEmpty()) {
    Clear();
    return *this;
  }
  if (entries_ == nullptr) entries_ = new (std::nothrow) MemFile();
  if (entries_ == nullptr || entries_->SizeSet(static_cast<int>(other.SizeGet())) != 0) {
    // Without memory the copy has no entries: its users re-extract them.
    Clear();
    return *this;
  }
  std::memcpy(entries_->GetPtr(0), other.entries_->GetPtr(0), other.SizeGet());
  return *this;
}

NxSubObjQueue::~NxSubObjQueue() { delete entries_; }

u32 NxSubObjQueue::SizeGet() const {
  return entries_ != nullptr ? static_cast<u32>(entries_->SizeGet()) : 0;
}

void NxSubObjQueue::Clear() {
  if (entries_ != nullptr) (void)entries_->SetLogicalSize(0);
}

int NxSubObjQueue::InitW(NxMetaPersClass* cls, NxSubObjQueuePosition* pos) {
  class_ = cls;
  Clear();
  if (pos != nullptr) pos->offset = 0;
  return 0;
}

// Rewinds the position even if the class is refused, and leaves the entries alone, unlike InitW.
int NxSubObjQueue::InitR(NxMetaPersClass* cls, NxSubObjQueuePosition* pos) const {
  if (pos != nullptr) pos->offset = 0;
  return Check(cls);
}

int NxSubObjQueue::Check(NxMetaPersClass* cls) const {
  // A null class on either side matches anything; only two different known classes are refused.
  if (cls != nullptr && class_ != nullptr && cls != class_) return ERR_NX_ILLEGAL_PARAMETER;
  return 0;
}

// Reserves room for n entries beyond those present: with 2 entries and n of 3 the buffer holds 5,
// but the queue still reports 2.
int NxSubObjQueue::ExpectedEntries(u32 n) {
  if (entries_ == nullptr) entries_ = new (std::nothrow) MemFile();
  if (entries_ == nullptr) return ERR_NX_MEMORY;
  // Computed in 64 bits so that a large n cannot wrap around before the limit is tested; MemFile
  // takes its sizes as int.
  const u64 wanted = static_cast<u64>(SizeGet()) + static_cast<u64>(kEntrySize) * n;
  if (wanted > 0x7FFFFFFFu) return ERR_NX_MEMORY;
  if (entries_->AllocatedBytes() >= wanted) return 0;
  // Growing also moves the logical end, which must be put back or readers would take the reserved
  // bytes for entries.
  const int size = entries_->SizeGet();
  if (entries_->SizeSet(static_cast<int>(wanted)) != 0) return ERR_NX_MEMORY;
  (void)entries_->SetLogicalSize(size);  // within the allocation just made
  return 0;
}

int NxSubObjQueue::SetNextEntry(NxSubObjQueuePosition& pos, NxMember* member, const NxRef& ref) {
  if (entries_ == nullptr) entries_ = new (std::nothrow) MemFile();
  if (entries_ == nullptr) return ERR_NX_RANGE;
  const u64 end = static_cast<u64>(pos.offset) + kEntrySize;
  if (end > 0x7FFFFFFFu) return ERR_NX_RANGE;
  // Grows only when writing past the end, so overwriting an entry in the middle keeps those after
  // it.
  if (end > SizeGet() && entries_->SizeSetDontShrink(static_cast<int>(end)) != 0) {
    return ERR_NX_RANGE;
  }
  // Fetched after the growth, so that it points into the buffer as it is now.
  u8* p = entries_->GetPtr(static_cast<int>(pos.offset));
  std::memcpy(p, &member, kMemberBytes);
  PutRef(p + kMemberBytes, ref);
  pos.offset += kEntrySize;
  return 0;
}

int NxSubObjQueue::GetNext(NxSubObjQueuePosition& pos, NxMember*& member, NxRef& ref) const {
  member = nullptr;
  ref = NxRef();
  // ERR_NX_RANGE is also the normal end of a walk: the outputs are already reset and the position
  // stays. A queue without a buffer has size 0 and stops here, before entries_ is used.
  if (static_cast<u64>(pos.offset) + kEntrySize > SizeGet()) return ERR_NX_RANGE;
  const u8* p = entries_->GetPtr(static_cast<int>(pos.offset));
  std::memcpy(&member, p, kMemberBytes);
  GetRef(p + kMemberBytes, ref);
  pos.offset += kEntrySize;
  return 0;
}

int NxSubObjQueue::GetNextEntry(NxSubObjQueuePosition& pos, NxMember*& member, NxRef& ref,
                                u32& flags) const {
  flags = 0;
  const int rc = GetNext(pos, member, ref);
  if (rc != 0) return rc;
  // The flags are not stored but worked out from the member at each read. A null member yields
  // just kOnDemandFlag.
  if (member != nullptr) flags = member->GetModifier() & NxDEPENDQUALIFIER;
  if (StopsOnDemandWalk(member)) flags |= kOnDemandFlag;
  return 0;
}

// Accepts the two positions in either order and removes what lies between them. With a after 4
// entries and b after 1, three entries go and both positions end after 1, where the former fifth
// entry now stands.
void NxSubObjQueue::Delete(NxSubObjQueuePosition& a, NxSubObjQueuePosition& b) {
  NxSubObjQueuePosition& first = a.offset <= b.offset ? a : b;
  NxSubObjQueuePosition& later = a.offset <= b.offset ? b : a;
  const u32 size = SizeGet();
  const u32 from = first.offset < size ? first.offset : size;
  const u32 to = later.offset < size ? later.offset : size;
  // Both ends were cut to the size, so a non-empty range also proves that entries_ exists.
  if (to > from) (void)entries_->Delete(from, to - from);
  later.offset = first.offset;
}
