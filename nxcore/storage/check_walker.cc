// The check walker: one record of the data file, read raw into a repair
// buffer, is walked member by member. Each class part's variable-length
// table is checked before its members are read, each member is walked on
// its own so that one damaged member does not hide the others, and every
// reference must name a class the dictionary knows.
#include "inc/nxbase.h"
#include "inc/nxbufinfo.h"
#include "inc/nxbucket.h"
#include "inc/nxerror.h"
#include "inc/nxmember.h"
#include "inc/nxmetatype.h"
#include "inc/nxrecordheader.h"
#include "inc/nxtypmgr.h"
#include "inc/tools/memfile.h"
#include "nxcore/inc/nxmgr.h"
#include "nxcore/inc/nxrepairbuf.h"
#include "nxcore/objlayout/record_transfer.h"

namespace {

// Both parts must be zero: a null object id that still carries a class number is checked like a
// real reference.
bool IsNullRef(const NxRef& ref) { return ref.oid.IsNull() && ref.clid.classNumber == 0; }

}  // namespace

NxCheckWalker::NxCheckWalker(NxBase* base)
    : NxBufferWalker(base != nullptr ? base->GetTypeMgr() : nullptr), base_(base) {}

NxCheckWalker::~NxCheckWalker() = default;

// Checks one record and keeps the outcome in lastResult_ once a walk has run. The reference is
// compared with the header before the walk, because the header's class decides the layout in which
// everything after it is read. The early returns leave lastResult_ as it was.
int NxCheckWalker::operator()(NxRepairPCBuf* buffer) {
  if (buffer == nullptr || base_ == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  NxClassDict* dict = base_->GetDictionary();
  if (dict == nullptr) return ERR_NX_NOT_OPENED;
  NxRef ref = buffer->GetNominalRef();
  int rc = 0;
  // The nominal reference is completed from the extent of its class,
  // except while reindexing for a repair, when the extents are rebuilt.
  const bool refresh = !((base_->GetRunningMode() & NxRM_REINDEX) != 0 && buffer->GetDatabaseRepair() != nullptr);
  if (refresh) {
    NxMgr* manager = base_->GetNxMgr();
    NxBucket* bucket = nullptr;
    rc = manager != nullptr ? manager->GetBucket(ref.clid, bucket, 1) : ERR_NX_NOT_OPENED;
    if (rc >= 0 && bucket != nullptr) rc = bucket->RefreshObjRef(buffer->GetTransactionResource(), ref);
    // A successful call that yields no bucket is turned into an error, so it takes the same path
    // as a failed lookup.
    if (rc >= 0 && bucket == nullptr) rc = ERR_NX_NOT_OPENED;
  }
  NxRecordHeader header;
  if (buffer->ReadHeader(header) == 0) return ERR_NX_BUFFER_CORRUPTED;
  const NxRef named = header.GetRef();
  if (ref.IsValid() && (ref.oid != named.oid || ref.clid != named.clid)) return ERR_NX_DIFFERENT_SURR;
  // A reference that could not be completed does not end the check; the header's own reference
  // takes its place and the walk goes on.
  if (rc != 0) {
    ref = named;
    rc = 0;
  }
  // The record is walked in the layout its header names: a record of an
  // older class version is not one of the newest version.
  NxMetaType* desc = nullptr;
  rc = dict->GetWithVersion(&desc, named.clid);
  NxMetaPersClass* cls = rc >= 0 && desc != nullptr ? desc->cast2NxMetaPersClass() : nullptr;
  // Either the lookup failed, and its code is passed on, or the description found is not that of a
  // persistent class.
  if (cls == nullptr) return rc < 0 ? rc : ERR_NX_ILLEGAL_PARAMETER;
  if (NxMetaPersContainer* container = desc->cast2NxMetaPersContainer()) {
    lastResult_ = HandlePersContainer(buffer, container, 1);
  } else {
    lastResult_ = HandleEmbeddedObject(buffer, cls, 1);
  }
  return lastResult_;
}

// The callers of these callbacks read the answer by its sign: a negative one ends the walk, 0
// drops the finding, and a positive one is kept as the result while the walk continues. Handing
// the code back unchanged therefore leaves the decision to the code's own sign.
int NxCheckWalker::VartabCorruptedCallback(int result, NxMetaClass*, u32) { return result; }
int NxCheckWalker::SubObjectCorruptedCallback(int result, NxMetaClass*, u32) { return result; }

int NxCheckWalker::ClassIdCorruptedCallback(int result, NxMetaClass*, NxRef, u32) {
  // A class the dictionary does not know means here that the stored reference is damaged; other
  // codes, such as a dictionary that is not open, keep their meaning.
  return result == ERR_NX_NO_CLASSDESC ? ERR_NX_REFERENCE_CORRUPTED : result;
}

int NxCheckWalker::HandleMember(NxBuffer* buffer, NxMember* member, int index) {
  // A member whose start cannot be trusted is skipped with the warning.
  if (index > 0) return index;
  return NxBufferWalker::HandleMember(buffer, member, index);
}

// Reads the values into a scratch array merely to learn whether they can be read, which also moves
// the buffer past them. The array is released before the outcome is judged, so good and bad reads
// both free it.
int NxCheckWalker::HandleBaseType(NxBuffer* buffer, char type, unsigned int count) {
  if (buffer == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  // Has to return early, because the test at the end takes a read of 0 values for damage.
  if (count == 0) return 0;
  NxTypeMgr* types = typeMgr != nullptr ? typeMgr : buffer->GetTypeMgr();
  if (types == nullptr || !NxTypeMgr::IsValidType(type)) return ERR_NX_INTERNAL_ERROR;
  void* values = types->Create(type, count);
  if (values == nullptr) return ERR_NX_INTERNAL_ERROR;
  const int got = buffer->Get(values, type, static_cast<int>(count));
  (void)types->Delete(type, values, count);
  return got > 0 ? 0 : ERR_NX_BASE_TYPE_CORRUPTED;
}

// Checks that each reference names a persistent class in the dictionary. The object referred to is
// not read, so a reference to a missing object of a known class passes here.
int NxCheckWalker::HandleNxObjectPtr(NxBuffer* buffer, NxMetaPersClass* cls, unsigned int count) {
  if (buffer == nullptr || cls == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  NxClassDict* dict = base_ != nullptr ? base_->GetDictionary() : nullptr;
  int result = 0;
  for (unsigned int i = 0; i < count; ++i) {
    NxRef ref;
    // A failed read ends the run at once, since the position of the references after it is no
    // longer known.
    if (nxrecord::GetRef(buffer, ref) < 0) return ERR_NX_BUFFER_CORRUPTED;
    if (IsNullRef(ref)) continue;
    NxMetaType* desc = nullptr;
    int rc = dict != nullptr ? dict->Get(&desc, ref.clid) : ERR_NX_NOT_OPENED;
    // A description that exists but is not a persistent class is treated like an unknown class.
    if (rc >= 0 && (desc == nullptr || desc->cast2NxMetaPersClass() == nullptr)) rc = ERR_NX_NO_CLASSDESC;
    if (rc >= 0) continue;
    const int answer = ClassIdCorruptedCallback(rc, cls, ref, i);
    if (answer < 0) return answer;
    // Among several positive answers the last one is returned.
    if (answer != 0) result = answer;
  }
  return result;
}

// Walks count objects stored one after the other, each through a class buffer of its own laid over
// the enclosing one. Nested objects come back here through HandleEmbeddedObject, so the member
// range, which belongs to the walker as a whole, is saved on entry.
int NxCheckWalker::WalkObjects(NxBuffer* buffer, NxMetaClass* cls, unsigned int count) {
  int result = 0;
  const unsigned short from = GetFirst();
  const unsigned short to = GetEnd();
  for (unsigned int i = 0; i < count; ++i) {
    NxRepairClassBuffer part(buffer, cls->GetNumVarParams(), cls->GetFixedParamSize());
    int rc = part.CheckVarTab(cls);
    if (rc != 0) {
      // An answer of 0 or above lets the member walk go ahead despite the damaged table.
      rc = VartabCorruptedCallback(rc, cls, i);
      if (rc < 0) return rc;
      if (rc != 0) result = rc;
    }
    NxRepairMemberParamSortList order;
    rc = order.Fill(cls);
    if (rc < 0) {
      rc = SubObjectCorruptedCallback(rc, cls, i);
      if (rc < 0) return rc;
      continue;
    }
    // Each member alone, whatever range an enclosing part walks: the
    // first damage is kept, a later error too.
    int found = 0;
    for (u32 at = 0; at < order.GetCount(); ++at) {
      NxRepairMemberParamEntry entry{};
      if (order.Get(at, &entry) < 0) break;
      // The end is exclusive, so an entry with index 3 sets the range 3 to 4 and ApplyBuffer is
      // confined to that one member.
      SetRange(static_cast<unsigned short>(entry.index), static_cast<unsigned short>(entry.index + 1));
      const int walked = cls->ApplyBuffer(&part, this, 1);
      // Put back before the result is looked at, so the enclosing range holds again whichever way
      // the loop goes on.
      SetRange(from, to);
      // Results of 5, 7 and -2 leave found at 5, 5 and then -2: a positive result never replaces
      // an earlier one, while a negative result always does.
      if (walked < 0 || (walked != 0 && found == 0)) found = walked;
    }
    if (found != 0) {
      rc = SubObjectCorruptedCallback(found, cls, i);
      if (rc < 0) return rc;
      if (rc != 0) result = rc;
    }
    // The next object, or what follows in the enclosing part, starts at
    // this part's end.
    rc = part.Pos2End();
    if (rc < 0) return rc;
  }
  return result;
}

int NxCheckWalker::HandleEmbeddedObject(NxBuffer* buffer, NxMetaClass* cls, unsigned int count) {
  if (buffer == nullptr || cls == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  return WalkObjects(buffer, cls, count);
}

int NxCheckWalker::HandleOnDemand(NxBuffer* buffer, NxMetaOnDemand* desc, unsigned int count) {
  if (buffer == nullptr || desc == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  NxMetaType* target = desc->GetLinkedDesc();
  NxMetaPersClass* cls = target != nullptr ? target->cast2NxMetaPersClass() : nullptr;
  if (cls == nullptr) return ERR_NX_CLASSDESC_NOT_LINKED;
  // An on-demand member is stored as a reference, so it is checked as one and its target is not
  // loaded.
  return HandleNxObjectPtr(buffer, cls, count);
}

int NxCheckWalker::HandleNonPersClassSet(NxBuffer* buffer, NxMetaNonPersClassSet* desc, unsigned int count) {
  if (buffer == nullptr || desc == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  NxMetaClass* cls = nxrecord::ClassOf(desc->GetLinkedDesc());
  if (cls == nullptr) return ERR_NX_CLASSDESC_NOT_LINKED;
  int result = 0;
  // count is the number of sets and n the number of objects in the current one. Two sets of 3 and
  // 0 objects walk three objects in all, and the empty set adds nothing to the result.
  for (unsigned int i = 0; i < count; ++i) {
    u32 n = 0;
    int rc = nxrecord::GetCount(buffer, n, 4);
    if (rc < 0) return rc;
    rc = WalkObjects(buffer, cls, n);
    if (rc < 0) return rc;
    if (rc != 0) result = rc;
  }
  return result;
}

int NxCheckWalker::HandlePersClassSet(NxBuffer* buffer, NxMetaPersClassSet* desc, unsigned int count) {
  if (buffer == nullptr || desc == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  NxMetaType* element = desc->GetLinkedDesc();
  NxMetaPersClass* cls = element != nullptr ? element->cast2NxMetaPersClass() : nullptr;
  if (cls == nullptr) return ERR_NX_CLASSDESC_NOT_LINKED;
  int result = 0;
  for (unsigned int i = 0; i < count; ++i) {
    u32 n = 0;
    int rc = nxrecord::GetCount(buffer, n, nxrecord::kRefSize);
    if (rc < 0) return rc;
    // The set holds references and not the objects themselves, so its elements go to the reference
    // check instead of WalkObjects.
    rc = HandleNxObjectPtr(buffer, cls, n);
    if (rc < 0) return rc;
    if (rc != 0) result = rc;
  }
  return result;
}

int NxCheckWalker::HandleOnDemandSet(NxBuffer* buffer, NxMetaOnDemandSet* desc, unsigned int count) {
  if (buffer == nullptr || desc == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  NxMetaType* element = desc->GetLinkedDesc();
  NxMetaOnDemand* od = element != nullptr ? element->cast2NxMetaOnDemand() : nullptr;
  if (od == nullptr) return ERR_NX_CLASSDESC_NOT_LINKED;
  int result = 0;
  for (unsigned int i = 0; i < count; ++i) {
    u32 n = 0;
    int rc = nxrecord::GetCount(buffer, n, nxrecord::kRefSize);
    if (rc < 0) return rc;
    // HandleOnDemand finds the target class behind the description and ends in the same reference
    // check as the other sets.
    rc = HandleOnDemand(buffer, od, n);
    if (rc < 0) return rc;
    if (rc != 0) result = rc;
  }
  return result;
}

// Each container is walked in two steps: first its class part with the ordinary members, then its
// elements through HandleBasicContainer. The elements begin where the class part ends, so the
// second step depends on the positioning done by the first.
int NxCheckWalker::HandlePersContainer(NxBuffer* buffer, NxMetaPersContainer* desc, unsigned int count) {
  if (buffer == nullptr || desc == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  if (desc->GetLinkedDesc() == nullptr) return ERR_NX_CLASSDESC_NOT_LINKED;
  int result = 0;
  for (unsigned int i = 0; i < count; ++i) {
    int rc = 0;
    {
      // Lives only in this inner block, so it is destroyed before the elements are read from the
      // same underlying buffer.
      NxRepairClassBuffer part(buffer, desc->GetNumVarParams(), desc->GetFixedParamSize());
      rc = part.CheckVarTab(desc);
      if (rc != 0) rc = VartabCorruptedCallback(rc, desc, i);
      if (rc >= 0) {
        // The qualified call bypasses an override in the container's description, which keeps this
        // step to the members of the class part.
        const int walked = desc->NxMetaClass::ApplyBuffer(&part, this, 1);
        // A clean walk must not wipe out a positive answer already given for the variable-length
        // table.
        if (walked != 0) rc = walked;
      }
      if (rc >= 0) {
        const int ended = part.Pos2End();
        if (ended < 0) rc = ended;
      }
    }
    if (rc < 0) return rc;
    if (rc != 0) result = rc;
    rc = HandleBasicContainer(buffer, desc);
    if (rc < 0) return rc;
    if (rc != 0) result = rc;
  }
  return result;
}

int NxCheckWalker::HandleBasicContainer(NxBuffer* buffer, NxMetaPersContainer* desc) {
  if (buffer == nullptr || desc == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  if (desc->GetLinkedDesc() == nullptr) return ERR_NX_CLASSDESC_NOT_LINKED;
  return NxBufferWalker::HandleBasicContainer(buffer, desc);
}

// Copies the record without its prefix into a buffer of its own, placed at the image offset the
// repair buffer expects, and runs one walker over the copy.
int NxCheckWalkRecord(NxBase* base, NxTransactionResource* resource, NxPersClassBuffer& buffer, const NxRef& ref) {
  NxBufInfo* info = buffer.GetBufInfo();
  MemFile* data = buffer.GetBIData();
  if (info == nullptr || data == nullptr) return ERR_NX_BUFFER_CORRUPTED;
  const int prefix = info->GetPrefixSize();
  const u64 end = static_cast<u64>(prefix) + info->GetDataLen();
  // The stored length is compared with what was really read before it is used for the copy. The
  // sum is formed in 64 bits so that a huge length cannot wrap around and pass.
  if (end > static_cast<u64>(data->SizeGet())) return ERR_NX_BUFFER_CORRUPTED;
  const int length = static_cast<int>(info->GetDataLen());
  MemFile record;
  if (record.SizeSet(NxRepairPCBuf::kImageOffset + length) < 0) return ERR_NX_MEMORY;
  // An empty record skips the copy; otherwise a short copy is reported as a lack of memory.
  if (length > 0 && record.Put(data->GetPtr(prefix), NxRepairPCBuf::kImageOffset, length) != length) {
    return ERR_NX_MEMORY;
  }
  NxRepairPCBuf raw(resource, nullptr, ref, record);
  NxCheckWalker walker(base);
  return walker(&raw);
}
