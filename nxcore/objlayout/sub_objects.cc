// Sub-object extraction: the references a stored object record holds,
// read member by member along the class's stored layout and appended with
// the member they came from to a sub-object queue. In count-only mode the
// walk reserves room in the queue for the reference slots instead.
//
// While a reorganisation stores its objects again (its reference bucket is
// set), each local reference is refreshed to its object's current identity
// and written back into the record; the clearing bits of the mode set
// references to objects that are gone (NxCLEAR_INVALID_REFS) or into other
// databases (NxCLEAR_FOREIGN_REFS) to null instead of queuing them.
#include <algorithm>

#include "inc/nxbuffer.h"
#include "inc/nxbufinfo.h"
#include "inc/nxerror.h"
#include "inc/nxmember.h"
#include "inc/nxmetatype.h"
#include "inc/nxsubobjqueue.h"
#include "nxcore/objlayout/record_transfer.h"
#include "nxcore/storage/reorg_ref_ids.h"

namespace {

// The most entries one reference container reserves room for.
constexpr u32 kMaxReservedEntries = 65535;

bool CountOnly(unsigned short mode) { return (mode & NxEXTRACT_COUNT_ONLY) != 0; }

// The results of repeated extractions (array items, set elements): an
// error ends the loop and wins; otherwise the last warning is kept.
class Repeated {
 public:
  // False when the loop must stop.
  bool Add(int rc) {
    if (rc < 0) {
      rc_ = rc;
      return false;
    }
    if (rc > 0) rc_ = rc;
    return true;
  }
  int Result() const { return rc_; }

 private:
  int rc_ = 0;
};

// Writes ref over the slot that starts at `at` (relative to the buffer's
// origin) and marks the record changed; the position stays where it was.
int WriteBack(NxBuffer* buffer, unsigned at, NxRef& ref) {
  const unsigned behind = buffer->GetPos() - buffer->GetOrigin();
  int rc = buffer->SetPos(at);
  if (rc >= 0) rc = nxrecord::PutRef(buffer, ref);
  const int back = buffer->SetPos(behind);
  if (rc >= 0) rc = back;
  if (rc < 0) return rc;
  NxPersClassBuffer* record = buffer->GetPCBuf();
  if (record != nullptr && record->GetBufInfo() != nullptr) record->GetBufInfo()->SetModified(1);
  return 0;
}

// The reorganisation's care of the reference read from the slot at `at`:
// 1 when it is queued (refreshed to its object's record where the file
// holds it), 0 when it was cleared in the record.
int Maintain(NxBuffer* buffer, unsigned at, NxRef& ref, unsigned short mode, const nx_reorg::ObjectIds& ids) {
  if (ref.D != 0 && ref.D != NxRef::kOriginPart) {
    if ((mode & NxCLEAR_FOREIGN_REFS) == 0) return 1;
    NxRef none;
    const int rc = WriteBack(buffer, at, none);
    return rc < 0 ? rc : 0;
  }
  u32 block = 0;
  if (ids.Find(ref.oid, block)) {
    if (block > 1 && block != ref.oid.B) {
      NxRef fresh = ref;
      fresh.oid.B = block;
      const int rc = WriteBack(buffer, at, fresh);
      if (rc < 0) return rc;
      ref = fresh;
    }
    return 1;
  }
  if ((mode & NxCLEAR_INVALID_REFS) == 0) return 1;
  NxRef none;
  const int rc = WriteBack(buffer, at, none);
  return rc < 0 ? rc : 0;
}

// Reads n reference slots; with `queue`, every non-null reference is
// appended with the member (which may be null). A slot that cannot be read
// is damage; references queued before it stay queued.
int RefSlots(NxBuffer* buffer, NxSubObjQueue& queue, NxSubObjQueuePosition& pos, NxMember* member,
             u32 n, bool enqueue, unsigned short mode) {
  // Only the walk that refills the queue of a stored record asks for the
  // clearing; other walks read the record as it is.
  const bool clearing = (mode & (NxCLEAR_INVALID_REFS | NxCLEAR_FOREIGN_REFS)) != 0;
  const nx_reorg::ObjectIds* ids = enqueue && clearing ? nx_reorg::RefIds() : nullptr;
  for (u32 i = 0; i < n; ++i) {
    const unsigned at = buffer->GetPos() - buffer->GetOrigin();
    NxRef ref;
    int rc = nxrecord::GetRef(buffer, ref);
    if (rc < 0) return rc;
    if (!enqueue || ref.IsNull()) continue;
    if (ids != nullptr) {
      rc = Maintain(buffer, at, ref, mode, *ids);
      if (rc < 0) return rc;
      if (rc == 0) continue;
    }
    rc = queue.SetNextEntry(pos, member, ref);
    if (rc < 0) return rc;
  }
  return 0;
}

// A stored set of references: a count, then that many reference slots.
// Room for the count (capped) is reserved; count-only mode reads past the
// slots without queuing them.
int RefSet(NxBuffer* buffer, NxSubObjQueue& queue, NxSubObjQueuePosition& pos, NxMember* member,
           unsigned short mode) {
  u32 n = 0;
  int rc = nxrecord::GetCount(buffer, n, nxrecord::kRefSize);
  if (rc < 0) return rc;
  rc = queue.ExpectedEntries(std::min(n, kMaxReservedEntries));
  if (rc < 0) return rc;
  return RefSlots(buffer, queue, pos, member, n, !CountOnly(mode), mode);
}

// The item slots of a member held by reference: count-only mode reserves
// one entry per item without reading the record.
int ItemRefs(NxBuffer* buffer, NxSubObjQueue& queue, NxSubObjQueuePosition& pos, NxMember* member,
             unsigned short mode) {
  if (CountOnly(mode)) return queue.ExpectedEntries(member->GetNumArrItems());
  return RefSlots(buffer, queue, pos, member, member->GetNumArrItems(), true, mode);
}

// Each item of an array member extracted by the description.
int EachItem(NxMetaType* desc, NxMember* member, NxBuffer* buffer, NxSubObjQueue& queue,
             NxSubObjQueuePosition& pos, unsigned short mode) {
  Repeated out;
  for (u32 i = 0; i < member->GetNumArrItems(); ++i) {
    if (!out.Add(desc->ExtractSubObjs(buffer, queue, pos, 0, mode))) break;
  }
  return out.Result();
}

// The items of a member that holds its embedded objects by value, walked
// by its linked class, which must be of the kind `cast` answers
// (ERR_NX_NO_CLASSDESC otherwise).
template <class Class>
int EmbeddedItems(NxMember* member, Class* (NxMetaType::*cast)(), NxBuffer* buffer,
                  NxSubObjQueue& queue, NxSubObjQueuePosition& pos, unsigned short mode) {
  NxMetaType* desc = member->GetLinkedDesc();
  Class* cls = desc != nullptr ? (desc->*cast)() : nullptr;
  if (cls == nullptr) return ERR_NX_NO_CLASSDESC;
  return EachItem(cls, member, buffer, queue, pos, mode);
}

// Whether the record's position lies beyond its known bytes.
bool BeyondRecord(NxBuffer* buffer) {
  NxPersClassBuffer* record = buffer->GetPCBuf();
  return record == nullptr || record->GetPos() > record->GetKnownDataLen();
}

}  // namespace

// ---------------------------------------------------------------------------
// Descriptions.

int NxMetaClass::ExtractSubObjs(NxBuffer* buffer, NxSubObjQueue& queue, NxSubObjQueuePosition& pos,
                                unsigned int, unsigned short mode) {
  if (buffer == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  NxClassBuffer part(buffer, varParams, fixedParamSize, 1);
  for (u32 k = 0; k < paramCount; ++k) {
    if (params[k] == nullptr) continue;
    const int rc = params[k]->ExtractSubObjs(&part, queue, pos, mode);
    if (rc != 0) return rc;
  }
  // Whatever follows the class part (a container's elements) starts at
  // its end.
  const int rc = part.Pos2End();
  return rc < 0 ? rc : 0;
}

int NxMetaPersContainer::ExtractSubObjs(NxBuffer* buffer, NxSubObjQueue& queue,
                                        NxSubObjQueuePosition& pos, unsigned int classPos,
                                        unsigned short mode) {
  const int own = NxMetaClass::ExtractSubObjs(buffer, queue, pos, classPos, mode);
  if (own < 0) return own;
  NxMetaType* element = GetLinkedDesc();
  if (element == nullptr) return ERR_NX_NO_CLASSDESC;
  if (element->cast2NxMetaBasicType() != nullptr || element->cast2NxMetaTypeSet() != nullptr) {
    return own;
  }
  if (element->cast2NxMetaOnDemand() != nullptr) {
    const int rc = RefSet(buffer, queue, pos, nullptr, mode);
    return rc < 0 ? rc : own;
  }
  u32 n = 0;
  int rc = nxrecord::GetCount(buffer, n, 1);
  if (rc < 0) return rc;
  for (u32 e = 0; e < n; ++e) {
    rc = element->ExtractSubObjs(buffer, queue, pos, 0, mode);
    if (rc < 0) return rc;
  }
  return own;
}

int NxMetaNonPersClassSet::ExtractSubObjs(NxBuffer* buffer, NxSubObjQueue& queue,
                                          NxSubObjQueuePosition& pos, unsigned int,
                                          unsigned short mode) {
  if (buffer == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  NxMetaClass* cls = nxrecord::ClassOf(GetLinkedDesc());
  NxMetaNonPersClass* element = cls != nullptr ? cls->cast2NxMetaNonPersClass() : nullptr;
  if (element == nullptr) return ERR_NX_NO_CLASSDESC;
  if (BeyondRecord(buffer)) return ERR_NX_BUFFER_CORRUPTED;
  u32 n = 0;
  const int got = nxrecord::GetCount(buffer, n, 4);
  if (got < 0) return got;
  Repeated out;
  for (u32 e = 0; e < n; ++e) {
    if (BeyondRecord(buffer)) return ERR_NX_BUFFER_CORRUPTED;
    if (!out.Add(element->ExtractSubObjs(buffer, queue, pos, 0, mode))) break;
  }
  return out.Result();
}

// Basic values and sets of them hold no references.
int NxMetaBasicType::ExtractSubObjs(NxBuffer*, NxSubObjQueue&, NxSubObjQueuePosition&, unsigned int,
                                    unsigned short) {
  return 0;
}
int NxMetaTypeSet::ExtractSubObjs(NxBuffer*, NxSubObjQueue&, NxSubObjQueuePosition&, unsigned int,
                                  unsigned short) {
  return 0;
}
int NxMetaContainerSet::ExtractSubObjs(NxBuffer*, NxSubObjQueue&, NxSubObjQueuePosition&,
                                       unsigned int, unsigned short) {
  return 0;
}

// References on demand and sets of references are read by the member or
// container that holds them, which knows the member to queue them with.
int NxMetaOnDemand::ExtractSubObjs(NxBuffer*, NxSubObjQueue&, NxSubObjQueuePosition&, unsigned int,
                                   unsigned short) {
  return ERR_NX_ILLEGAL_USE;
}
int NxMetaPersClassSet::ExtractSubObjs(NxBuffer*, NxSubObjQueue&, NxSubObjQueuePosition&,
                                       unsigned int, unsigned short) {
  return ERR_NX_ILLEGAL_USE;
}
int NxMetaOnDemandSet::ExtractSubObjs(NxBuffer*, NxSubObjQueue&, NxSubObjQueuePosition&,
                                      unsigned int, unsigned short) {
  return ERR_NX_ILLEGAL_USE;
}

// ---------------------------------------------------------------------------
// Members.

int NxMemberParam::ExtractSubObjs(NxClassBuffer* buffer, NxSubObjQueue& queue,
                                  NxSubObjQueuePosition& pos, unsigned short mode) {
  if (buffer == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  // Members outside the record are never read.
  if (!IsStored()) return 0;
  const int rc = buffer->ReadMemberStart(diskOffset);
  if (rc < 0) return rc;
  return member->ExtractSubObjs(buffer, queue, pos, mode);
}

int NxTypeMember::ExtractSubObjs(NxBuffer*, NxSubObjQueue&, NxSubObjQueuePosition&,
                                 unsigned short) {
  return 0;
}

int NxOnDemandMember::ExtractSubObjs(NxBuffer* buffer, NxSubObjQueue& queue,
                                     NxSubObjQueuePosition& pos, unsigned short mode) {
  return ItemRefs(buffer, queue, pos, this, mode);
}

int NxPersClassMember::ExtractSubObjs(NxBuffer* buffer, NxSubObjQueue& queue,
                                      NxSubObjQueuePosition& pos, unsigned short mode) {
  if (accmeth == NxINDIRECT) return ItemRefs(buffer, queue, pos, this, mode);
  if (accmeth != NxDIRECT) return 0;
  return EmbeddedItems(this, &NxMetaType::cast2NxMetaPersClass, buffer, queue, pos, mode);
}

int NxNonPersClassMember::ExtractSubObjs(NxBuffer* buffer, NxSubObjQueue& queue,
                                         NxSubObjQueuePosition& pos, unsigned short mode) {
  if (accmeth != NxDIRECT) return 0;
  return EmbeddedItems(this, &NxMetaType::cast2NxMetaNonPersClass, buffer, queue, pos, mode);
}

int NxContainerMember::ExtractSubObjs(NxBuffer* buffer, NxSubObjQueue& queue,
                                      NxSubObjQueuePosition& pos, unsigned short mode) {
  NxMetaContainer* desc = GetDesc();
  if (desc == nullptr) return ERR_NX_NO_CLASSDESC;
  const bool refs =
      desc->cast2NxMetaOnDemandSet() != nullptr ||
      (desc->cast2NxMetaPersClassSet() != nullptr && desc->GetItemAccMeth() == NxINDIRECT);
  if (!refs) {
    if (desc->cast2NxMetaTypeSet() != nullptr) return 0;
    return EachItem(desc, this, buffer, queue, pos, mode);
  }
  // Each item of the member is a stored set of references.
  for (u32 i = 0; i < NumArrItems; ++i) {
    const int rc = RefSet(buffer, queue, pos, this, mode);
    if (rc < 0) return rc;
  }
  return 0;
}

int NxPersContainerMember::ExtractSubObjs(NxBuffer* buffer, NxSubObjQueue& queue,
                                          NxSubObjQueuePosition& pos, unsigned short mode) {
  NxMetaPersContainer* desc = GetDesc();
  if (desc == nullptr) return ERR_NX_NO_CLASSDESC;
  NxMetaType* element = desc->GetLinkedDesc();
  if (element == nullptr) return ERR_NX_NO_CLASSDESC;
  if (element->cast2NxMetaOnDemand() == nullptr) {
    return EachItem(desc, this, buffer, queue, pos, mode);
  }
  // A container of references: its class part, then the references,
  // which are queued with this member.
  Repeated out;
  for (u32 i = 0; i < NumArrItems; ++i) {
    int rc = desc->NxMetaClass::ExtractSubObjs(buffer, queue, pos, 0, mode);
    if (rc < 0) return rc;
    (void)out.Add(rc);
    rc = RefSet(buffer, queue, pos, this, mode);
    if (rc < 0) return rc;
  }
  return out.Result();
}
