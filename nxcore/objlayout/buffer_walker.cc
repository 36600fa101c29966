// Record walks: the ApplyBuffer operations of descriptions and members,
// which dispatch to the record walker, and the walker's base handlers,
// which read past each value.
#include "inc/nxbufwalker.h"

#include "inc/nxbuffer.h"
#include "inc/nxerror.h"
#include "inc/nxmember.h"
#include "inc/nxmetatype.h"
#include "inc/nxrecordheader.h"
#include "inc/nxtypmgr.h"
#include "nxcore/objlayout/record_transfer.h"

using nxrecord::Outcome;

// ---------------------------------------------------------------------------
// Descriptions.

int NxMetaClass::ApplyBuffer(NxBuffer* buffer, NxBufferWalker* walker, unsigned int) {
  auto* part = dynamic_cast<NxClassBuffer*>(buffer);
  if (part == nullptr || walker == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  Outcome out;
  for (u32 k = walker->GetFirst(); k < walker->GetEnd() && k < paramCount && params[k] != nullptr;
       ++k) {
    const int rc = params[k]->ApplyBuffer(part, walker);
    if (rc == ERR_NX_RANGE) break;
    if (!out.Add(rc)) break;
  }
  return out.Result();
}

int NxMetaPersContainer::ApplyBuffer(NxBuffer* buffer, NxBufferWalker* walker,
                                     unsigned int count) {
  if (walker == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  return walker->HandlePersContainer(buffer, this, count);
}

int NxMetaBasicType::ApplyBuffer(NxBuffer* buffer, NxBufferWalker* walker, unsigned int count) {
  if (walker == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  return walker->HandleBaseType(buffer, static_cast<char>(typeId), count);
}

int NxMetaOnDemand::ApplyBuffer(NxBuffer* buffer, NxBufferWalker* walker, unsigned int count) {
  if (walker == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  return walker->HandleOnDemand(buffer, this, count);
}

int NxMetaTypeSet::ApplyBuffer(NxBuffer* buffer, NxBufferWalker* walker, unsigned int count) {
  if (walker == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  return walker->HandleTypeSet(buffer, this, count);
}

int NxMetaNonPersClassSet::ApplyBuffer(NxBuffer* buffer, NxBufferWalker* walker,
                                       unsigned int count) {
  if (walker == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  return walker->HandleNonPersClassSet(buffer, this, count);
}

int NxMetaPersClassSet::ApplyBuffer(NxBuffer* buffer, NxBufferWalker* walker,
                                    unsigned int count) {
  if (walker == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  return walker->HandlePersClassSet(buffer, this, count);
}

int NxMetaOnDemandSet::ApplyBuffer(NxBuffer* buffer, NxBufferWalker* walker,
                                   unsigned int count) {
  if (walker == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  return walker->HandleOnDemandSet(buffer, this, count);
}

int NxMetaContainerSet::ApplyBuffer(NxBuffer* buffer, NxBufferWalker* walker,
                                    unsigned int count) {
  if (walker == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  return walker->HandleContainerSet(buffer, this, count);
}

int NxMetaPersClass::ApplyPersClassBuffer(NxPersClassBuffer* buffer, NxBufferWalker* walker) {
  if (buffer == nullptr || walker == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  NxRecordHeader header;
  if (buffer->ReadHeader(header) != static_cast<int>(NxRECORD_HEADER_SIZE)) {
    return ERR_NX_BUFFER_CORRUPTED;
  }
  if (header.classNumber != descid.classNumber || header.classVersion != descid.version) {
    return ERR_NX_ILLEGAL_PARAMETER;
  }
  return walker->HandleEmbeddedObject(buffer, this, 1);
}

// ---------------------------------------------------------------------------
// Members.

int NxMemberParam::ApplyBuffer(NxClassBuffer* buffer, NxBufferWalker* walker) {
  if (buffer == nullptr || walker == nullptr || member == nullptr) {
    return ERR_NX_ILLEGAL_PARAMETER;
  }
  // A member that is not stored has no bytes to walk.
  if (!IsStored()) return 0;
  const int rc = buffer->ReadMemberStart(diskOffset);
  return walker->HandleMember(buffer, member, rc);
}

int NxMember::ApplyBuffer(NxBuffer* buffer, NxBufferWalker* walker) {
  NxMetaType* desc = GetLinkedDesc();
  if (desc == nullptr) return ERR_NX_CLASSDESC_NOT_LINKED;
  return desc->ApplyBuffer(buffer, walker, NumArrItems);
}

int NxTypeMember::ApplyBuffer(NxBuffer* buffer, NxBufferWalker* walker) {
  if (walker == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  return walker->HandleBaseType(buffer, static_cast<char>(typeId), NumArrItems);
}

int NxPersClassMember::ApplyBuffer(NxBuffer* buffer, NxBufferWalker* walker) {
  if (walker == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  NxMetaType* desc = GetLinkedDesc();
  NxMetaPersClass* cls = desc != nullptr ? desc->cast2NxMetaPersClass() : nullptr;
  if (cls == nullptr) return ERR_NX_CLASSDESC_NOT_LINKED;
  if (accmeth == NxINDIRECT) return walker->HandleNxObjectPtr(buffer, cls, NumArrItems);
  return walker->HandleEmbeddedObject(buffer, cls, NumArrItems);
}

int NxNonPersClassMember::ApplyBuffer(NxBuffer* buffer, NxBufferWalker* walker) {
  if (walker == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  NxMetaClass* cls = nxrecord::ClassOf(GetLinkedDesc());
  if (cls == nullptr) return ERR_NX_CLASSDESC_NOT_LINKED;
  return walker->HandleEmbeddedObject(buffer, cls, NumArrItems);
}

int NxOnDemandMember::ApplyBuffer(NxBuffer* buffer, NxBufferWalker* walker) {
  return NxMember::ApplyBuffer(buffer, walker);
}

int NxContainerMember::ApplyBuffer(NxBuffer* buffer, NxBufferWalker* walker) {
  return NxMember::ApplyBuffer(buffer, walker);
}

int NxPersContainerMember::ApplyBuffer(NxBuffer* buffer, NxBufferWalker* walker) {
  return NxMember::ApplyBuffer(buffer, walker);
}

// ---------------------------------------------------------------------------
// The walker's base handlers.

namespace {

// Walks count class parts, each through its own view.
int WalkParts(NxBufferWalker* walker, NxBuffer* buffer, NxMetaClass* cls, unsigned int count) {
  for (unsigned int i = 0; i < count; ++i) {
    NxClassBuffer part(buffer, cls->GetNumVarParams(), cls->GetFixedParamSize(), 1);
    int rc = cls->ApplyBuffer(&part, walker, 1);
    if (rc < 0) return rc;
    rc = part.Pos2End();
    if (rc < 0) return rc;
  }
  return 0;
}

}  // namespace

NxBufferWalker::~NxBufferWalker() = default;

void NxBufferWalker::SetRange(unsigned short from, unsigned short to) {
  first = from;
  end = to;
}

int NxBufferWalker::operator()(NxMetaPersClass* cls, NxPersClassBuffer* buffer) {
  if (cls == nullptr || buffer == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  return cls->ApplyPersClassBuffer(buffer, this);
}

int NxBufferWalker::HandleMember(NxBuffer* buffer, NxMember* member, int index) {
  if (buffer == nullptr || member == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  if (index < 0) return index;
  return member->ApplyBuffer(buffer, this);
}

int NxBufferWalker::HandleArrayElement(NxBuffer* buffer, NxMember* member, unsigned int) {
  if (buffer == nullptr || member == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  return member->ApplyBuffer(buffer, this);
}

int NxBufferWalker::HandleBaseType(NxBuffer* buffer, char type, unsigned int count) {
  if (buffer == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  if (count == 0) return 0;
  NxTypeMgr* types = typeMgr != nullptr ? typeMgr : buffer->GetTypeMgr();
  if (types == nullptr || !NxTypeMgr::IsValidType(type)) return 0;
  void* values = types->Create(type, count);
  if (values == nullptr) return ERR_NX_MEMORY;
  const int got = buffer->Get(values, type, static_cast<int>(count));
  (void)types->Delete(type, values, count);
  return got > 0 ? 0 : ERR_NX_BUFFER_CORRUPTED;
}

int NxBufferWalker::HandleNxObjectPtr(NxBuffer* buffer, NxMetaPersClass* cls,
                                      unsigned int count) {
  if (buffer == nullptr || cls == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  for (unsigned int i = 0; i < count; ++i) {
    NxRef ref;
    const int rc = nxrecord::GetRef(buffer, ref);
    if (rc < 0) return rc;
  }
  return 0;
}

int NxBufferWalker::HandleEmbeddedObject(NxBuffer* buffer, NxMetaClass* cls, unsigned int count) {
  if (buffer == nullptr || cls == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  return WalkParts(this, buffer, cls, count);
}

int NxBufferWalker::HandleOnDemand(NxBuffer* buffer, NxMetaOnDemand* desc, unsigned int count) {
  if (buffer == nullptr || desc == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  NxMetaType* target = desc->GetLinkedDesc();
  NxMetaPersClass* cls = target != nullptr ? target->cast2NxMetaPersClass() : nullptr;
  if (cls == nullptr) return ERR_NX_CLASSDESC_NOT_LINKED;
  for (unsigned int i = 0; i < count; ++i) {
    const int rc = HandleNxObjectPtr(buffer, cls, 1);
    if (rc < 0) return rc;
  }
  return 0;
}

int NxBufferWalker::HandleTypeSet(NxBuffer* buffer, NxMetaTypeSet* desc, unsigned int count) {
  if (buffer == nullptr || desc == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  if (typeMgr == nullptr) return 0;
  for (unsigned int i = 0; i < count; ++i) {
    unsigned int n = 0;
    int rc = nxrecord::GetCount(buffer, n, 1);
    if (rc < 0) return rc;
    if (desc->GetSetType() == NxCSET && n > 32767) return ERR_NX_BUFFER_CORRUPTED;
    for (unsigned int e = 0; e < n; ++e) {
      rc = HandleBaseType(buffer, static_cast<char>(desc->GetTypeId()), 1);
      if (rc < 0) return rc;
    }
  }
  return 0;
}

int NxBufferWalker::HandleNonPersClassSet(NxBuffer* buffer, NxMetaNonPersClassSet* desc,
                                          unsigned int count) {
  if (buffer == nullptr || desc == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  NxMetaClass* cls = nxrecord::ClassOf(desc->GetLinkedDesc());
  if (cls == nullptr) return ERR_NX_CLASSDESC_NOT_LINKED;
  for (unsigned int i = 0; i < count; ++i) {
    unsigned int n = 0;
    int rc = nxrecord::GetCount(buffer, n, 4);
    if (rc < 0) return rc;
    rc = HandleEmbeddedObject(buffer, cls, n);
    if (rc < 0) return rc;
  }
  return 0;
}

int NxBufferWalker::HandlePersClassSet(NxBuffer* buffer, NxMetaPersClassSet* desc,
                                       unsigned int count) {
  if (buffer == nullptr || desc == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  NxMetaType* element = desc->GetLinkedDesc();
  NxMetaPersClass* cls = element != nullptr ? element->cast2NxMetaPersClass() : nullptr;
  if (cls == nullptr) return ERR_NX_CLASSDESC_NOT_LINKED;
  for (unsigned int i = 0; i < count; ++i) {
    unsigned int n = 0;
    int rc = nxrecord::GetCount(buffer, n, nxrecord::kRefSize);
    if (rc < 0) return rc;
    rc = HandleNxObjectPtr(buffer, cls, n);
    if (rc < 0) return rc;
  }
  return 0;
}

int NxBufferWalker::HandleOnDemandSet(NxBuffer* buffer, NxMetaOnDemandSet* desc,
                                      unsigned int count) {
  if (buffer == nullptr || desc == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  NxMetaType* element = desc->GetLinkedDesc();
  NxMetaOnDemand* od = element != nullptr ? element->cast2NxMetaOnDemand() : nullptr;
  if (od == nullptr) return ERR_NX_CLASSDESC_NOT_LINKED;
  for (unsigned int i = 0; i < count; ++i) {
    unsigned int n = 0;
    int rc = nxrecord::GetCount(buffer, n, nxrecord::kRefSize);
    if (rc < 0) return rc;
    rc = HandleOnDemand(buffer, od, n);
    if (rc < 0) return rc;
  }
  return 0;
}

int NxBufferWalker::HandleContainerSet(NxBuffer* buffer, NxMetaContainerSet* desc,
                                       unsigned int) {
  if (buffer == nullptr || desc == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  return 0;
}

int NxBufferWalker::HandlePersContainer(NxBuffer* buffer, NxMetaPersContainer* desc,
                                        unsigned int count) {
  if (buffer == nullptr || desc == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  if (desc->GetLinkedDesc() == nullptr) return ERR_NX_CLASSDESC_NOT_LINKED;
  for (unsigned int i = 0; i < count; ++i) {
    int rc = 0;
    {
      NxClassBuffer part(buffer, desc->GetNumVarParams(), desc->GetFixedParamSize(), 1);
      rc = desc->NxMetaClass::ApplyBuffer(&part, this, 1);
      if (rc >= 0) rc = part.Pos2End();
    }
    if (rc < 0) return rc;
    rc = HandleBasicContainer(buffer, desc);
    if (rc < 0) return rc;
  }
  return 0;
}

int NxBufferWalker::HandleBasicContainer(NxBuffer* buffer, NxMetaPersContainer* desc) {
  if (buffer == nullptr || desc == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  NxMetaType* element = desc->GetLinkedDesc();
  if (element == nullptr) return ERR_NX_CLASSDESC_NOT_LINKED;
  unsigned int n = 0;
  int rc = HandleSetNum(buffer, n);
  if (rc < 0) return rc;
  for (unsigned int e = 0; e < n; ++e) {
    rc = element->ApplyBuffer(buffer, this, 1);
    if (rc < 0) return rc;
  }
  return 0;
}

int NxBufferWalker::HandleSetNum(NxBuffer* buffer, unsigned int& n) {
  if (buffer == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  // A count the record's bytes cannot back is damage, not a loop bound.
  return nxrecord::GetCount(buffer, n, 1);
}
