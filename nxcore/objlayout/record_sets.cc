// Sets in records: StoreBuffer and GetBuffer of sets of persistent objects,
// of references loaded on demand, of basic values and of embedded objects,
// and of the members that hold sets.
//
// A set read from a record is filled behind its old contents; only when
// every stored element has been read are the old elements dropped, so a
// damaged record leaves the set as it was.
#include <vector>

#include "inc/nxbase.h"
#include "inc/nxerror.h"
#include "inc/nxmember.h"
#include "inc/nxmetatype.h"
#include "inc/nxobjset.h"
#include "inc/nxondemand.h"
#include "inc/nxondemandset.h"
#include "inc/nxset.h"
#include "inc/nxtransres.h"
#include "inc/nxtypeaccess.h"
#include "inc/nxtypmgr.h"
#include "nxcore/inc/nxmgr.h"
#include "nxcore/objlayout/record_transfer.h"

using nxrecord::Outcome;

namespace {

// Removes `n` elements from the front of a value set.
void DropFront(NxSet* rep, u32 n) {
  for (u32 k = 0; k < n; ++k) {
    if (rep->Seek(0, NxSTART) < 0 || rep->Delete(0) < 0) return;
  }
}

// Removes the elements from position `keep` on.
void DropFrom(NxSet* rep, u32 keep) {
  while (rep->GetNum() > keep) {
    if (rep->Seek(static_cast<int>(rep->GetNum() - 1), NxSTART) < 0 || rep->Delete(0) < 0) return;
  }
}

NxObject* ObjectAt(NxSet* rep, u32 index) {
  void* slot = rep->Element(index);
  return slot != nullptr ? *static_cast<NxObject**>(slot) : nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// Sets kept by a language binding.

namespace nxrecord {

int StoreThroughInterface(NxTypeAccessInterface* access, NxMetaType* type, void* set,
                          NxBuffer* buffer, const std::function<int(void*)>& put) {
  const u32 count = access->GetCount(type, set);
  int rc = access->Bind(type, set, buffer->GetBase());
  if (rc < 0) return rc;
  rc = PutCount(buffer, count);
  if (rc < 0) return rc;
  Outcome out;
  u32 written = 0;
  for (u32 i = 0;; ++i) {
    void* element = nullptr;
    const int got = access->GetElement(type, set, i, &element);
    if (got == ERR_NX_RANGE) break;  // the end of the set
    if (!out.Add(got)) break;
    if (element == nullptr) {
      out.Add(ERR_NX_ILLEGAL_PARAMETER);
      break;
    }
    if (!out.Add(put(element))) break;
    // More elements than announced: the record is wrong already, and a
    // set that never ends must not keep the walk going.
    if (++written > count) break;
  }
  if (out.Result() < 0) return out.Result();
  return written == count ? out.Result() : ERR_NX_INTERNAL_ERROR;
}

int LoadThroughInterface(NxTypeAccessInterface* access, NxMetaType* type, void* set,
                         NxBuffer* buffer, int mode, u32 itemSize,
                         const std::function<int(void*)>& get) {
  int rc = access->Bind(type, set, buffer->GetBase());
  if (rc < 0) return rc;
  if ((mode & 1) != 0) {
    rc = access->Clear(type, set);
    if (rc < 0) return rc;
  }
  u32 count = 0;
  if (GetCount(buffer, count, itemSize) < 0) {
    (void)access->FinishCount(type, set, 0);  // the damage is the result
    return ERR_NX_BUFFER_CORRUPTED;
  }
  Outcome out;
  if (!out.Add(access->FinishCount(type, set, count))) return out.Result();
  for (u32 i = 0; i < count; ++i) {
    void* element = nullptr;
    if (!out.Add(access->NewElement(type, set, &element))) break;
    if (element == nullptr) {
      out.Add(ERR_NX_MEMORY);
      break;
    }
    if (!out.Add(get(element))) break;
    if (!out.Add(access->FinishElement(type, set, element))) break;
  }
  return out.Result();
}

}  // namespace nxrecord

// ---------------------------------------------------------------------------
// Sets of persistent objects.

int NxMetaPersClassSet::StoreBuffer(void* object, NxBuffer* buffer, unsigned int flags) {
  if (buffer == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  NxObjectSet* set = Cast2NxObjectSet(object);
  if (set == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  const int rc = nxrecord::BindSetForStore(set, buffer);
  if (rc < 0) return rc;
  return nxrecord::PutRefSet(set, buffer, nxrecord::ObjectsOf(set), [&](NxObject* element) {
    const int stored = nxrecord::StoreReferenced(element, buffer, flags);
    (void)set->Unget(element);  // the link Get counted for this walk
    return stored;
  });
}

int NxMetaPersClassSet::GetBuffer(void* object, NxBuffer* buffer, unsigned int, int mode) {
  if (buffer == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  NxObjectSet* set = Cast2NxObjectSet(object);
  if (set == nullptr || set->GetRep() == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  u32 count = 0;
  // A count the record's bytes cannot hold is damage: nothing is sized
  // from it.
  int rc = nxrecord::GetCount(buffer, count, nxrecord::kRefSize);
  if (rc < 0) return rc;
  NxSet* rep = set->GetRep();
  if (NxTransactionResource* resource = buffer->GetTransactionResource()) {
    (void)set->_Assign(resource);  // refused only for none
  }
  if (count == 0 && rep->GetNum() == 0) return 0;
  NxBase* base = buffer->GetBase();
  NxMgr* mgr = base != nullptr ? base->GetNxMgr() : nullptr;
  NxObjectSet::Section section(set);
  const u32 old = rep->GetNum();
  if (rep->SetMemorySize(old + count) < 0) return ERR_NX_MEMORY;
  Outcome out;
  for (u32 i = 0; i < count; ++i) {
    NxRef ref;
    rc = nxrecord::GetRef(buffer, ref);
    if (rc < 0) {
      out.Add(rc);
      break;
    }
    if (!ref.IsValid()) continue;
    NxObject* loaded = nullptr;
    rc = mgr != nullptr ? mgr->Get(&loaded, ref, base, nullptr, nullptr, nullptr,
                                   buffer->GetTransactionResource(), mode & ~1)
                        : ERR_NX_NOT_IMPL;
    if (rc == ERR_NX_NO_REFERENCE || rc == ERR_NX_ALREADY_DELETED) continue;
    if (rc == ERR_NX_BUFFER_CORRUPTED || rc == ERR_NX_CHECKSUM_ERROR) {
      rc = ERR_NX_SUBOBJECT_CORRUPTED;
    }
    if (!out.Add(rc)) break;
    if (loaded == nullptr) continue;
    // The set keeps the link the object manager counted.
    rc = set->nts_Append(loaded, 0);
    if (rc < 0) {
      (void)loaded->Forget();
      out.Add(rc);
      break;
    }
  }
  if (out.Result() < 0) {
    // The appended elements go again; the set keeps its old contents.
    for (u32 k = rep->GetNum(); k > old; --k) {
      if (NxObject* appended = ObjectAt(rep, k - 1)) (void)appended->Forget();
    }
    DropFrom(rep, old);
    return out.Result();
  }
  for (u32 k = 0; k < old; ++k) {
    if (NxObject* before = ObjectAt(rep, k)) (void)before->Forget();
  }
  DropFront(rep, old);
  return out.Result();
}

// ---------------------------------------------------------------------------
// Sets of references loaded on demand.

NxOnDemandSet* NxMetaOnDemandSet::Cast2NxOnDemandSet(void* data) {
  NxObjectSet* set = Cast2NxObjectSet(data);
  NxSet* rep = set != nullptr ? set->GetRep() : nullptr;
  // Only a set of whole references can be read as one.
  if (rep == nullptr || rep->GetAccMethod() != NxDIRECT ||
      rep->GetElemSize() != sizeof(NxOnDemand)) {
    return nullptr;
  }
  return static_cast<NxOnDemandSet*>(set);
}

int NxMetaOnDemandSet::StoreBuffer(void* object, NxBuffer* buffer, unsigned int flags) {
  if (buffer == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  NxOnDemandSet* set = Cast2NxOnDemandSet(object);
  if (set == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  const int rc = nxrecord::BindSetForStore(set, buffer);
  if (rc < 0) return rc;
  NxMetaType* element = GetLinkedDesc();
  if (element == nullptr) {
    (void)nxrecord::PutCount(buffer, 0);
    return ERR_NX_NO_CLASSDESC;
  }
  return nxrecord::PutRefSet(set, buffer, nxrecord::ReferencesOf(set), [&](NxOnDemand* ref) {
    return element->StoreBuffer(ref, buffer, flags);
  });
}

int NxMetaOnDemandSet::GetBuffer(void* object, NxBuffer* buffer, unsigned int x, int mode) {
  if (buffer == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  NxOnDemandSet* set = Cast2NxOnDemandSet(object);
  if (set == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  NxMetaType* element = GetLinkedDesc();
  if (element == nullptr) return ERR_NX_NO_CLASSDESC;
  NxTransactionResource* resource = buffer->GetTransactionResource();
  const bool refresh = (mode & 1) != 0;
  if (!refresh && resource != nullptr) (void)set->_Assign(resource);  // refused only for none
  u32 count = 0;
  // A count the record's bytes cannot hold is damage: nothing is sized
  // from it.
  int rc = nxrecord::GetCount(buffer, count, nxrecord::kRefSize);
  if (rc < 0) return rc;
  NxSet* rep = set->GetRep();
  NxObjectSet::Section section(set);
  const u32 old = rep->GetNum();
  if (count != 0 && rep->SetMemorySize(old + count) < 0) return ERR_NX_MEMORY;
  // Each stored reference is read into one reference bound to the
  // record's resource, and a copy of it joins the set behind the old
  // contents.
  NxOnDemand read(resource);
  Outcome out;
  for (u32 i = 0; i < count; ++i) {
    if (!out.Add(element->GetBuffer(&read, buffer, x, mode & ~1))) break;
    if (!out.Add(set->nts_Append(read))) break;
  }
  if (out.Result() < 0) {
    DropFrom(rep, old);  // the set keeps its old contents
    return out.Result();
  }
  // A refresh replaces the contents; a first load adds to them.
  if (refresh) DropFront(rep, old);
  return out.Result();
}

// ---------------------------------------------------------------------------
// Sets of basic values.

namespace {

// The element of a value set kept by a binding: as its described basic
// type writes it, else one value of the set's type id.
int PutValue(NxMetaTypeSet* desc, void* element, NxBuffer* buffer, unsigned int flags) {
  NxMetaType* described = desc->GetLinkedDesc();
  if (described != nullptr) return described->StoreBuffer(element, buffer, flags);
  return buffer->Put(element, static_cast<char>(desc->GetTypeId()), 1) > 0 ? 0 : ERR_NX_MEMORY;
}

int GetValue(NxMetaTypeSet* desc, void* element, NxBuffer* buffer, unsigned int x, int mode) {
  NxMetaType* described = desc->GetLinkedDesc();
  if (described != nullptr) return described->GetBuffer(element, buffer, x, mode);
  return buffer->Get(element, static_cast<char>(desc->GetTypeId()), 1) > 0
             ? 0
             : ERR_NX_BUFFER_CORRUPTED;
}

}  // namespace

int NxMetaTypeSet::StoreBuffer(void* object, NxBuffer* buffer, unsigned int flags) {
  if (buffer == nullptr || object == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  if (NxTypeAccessInterface* access = NxGetAccessInterface(this)) {
    return nxrecord::StoreThroughInterface(access, this, object, buffer, [&](void* element) {
      return PutValue(this, element, buffer, flags);
    });
  }
  NxSet* set = static_cast<NxSet*>(object);
  const char type = static_cast<char>(typeId);
  const u32 count = set->GetNum();
  int rc = nxrecord::PutCount(buffer, count);
  if (rc < 0) return rc;
  NxTypeMgr* types = buffer->GetTypeMgr();
  NxPersClassBuffer* record = buffer->GetPCBuf();
  if (types != nullptr && record != nullptr && types->IsFixed(type) != 0) {
    (void)record->ResizeBIData(record->GetPos() + count * types->DiskLenGet(type, nullptr,
                                                                             NX_FORMAT_RECORD, 1) +
                               4);
  }
  const bool direct = set->GetAccMethod() == NxDIRECT;
  u32 written = 0;
  for (u32 i = 0; i < count; ++i) {
    void* element = set->Element(i);
    if (!direct && element != nullptr) element = *static_cast<void**>(element);
    if (element == nullptr || buffer->Put(element, type, 1) <= 0) break;
    ++written;
  }
  return written == count ? 0 : ERR_NX_INTERNAL_ERROR;
}

int NxMetaTypeSet::GetBuffer(void* object, NxBuffer* buffer, unsigned int x, int mode) {
  if (buffer == nullptr || object == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  if (NxTypeAccessInterface* access = NxGetAccessInterface(this)) {
    return nxrecord::LoadThroughInterface(access, this, object, buffer, mode, 1, [&](void* element) {
      return GetValue(this, element, buffer, x, mode);
    });
  }
  NxSet* set = static_cast<NxSet*>(object);
  NxTypeMgr* types = buffer->GetTypeMgr();
  const char type = static_cast<char>(typeId);
  if (types == nullptr || !NxTypeMgr::IsValidType(type)) return ERR_NX_CLASSDESC_NOT_LINKED;
  (void)set->Assign(buffer->GetBase());
  u32 count = 0;
  int rc = nxrecord::GetCount(buffer, count, 1);
  if (rc < 0) return rc;
  const u32 old = set->GetNum();
  if (count != 0 && set->SetMemorySize(old + count) < 0) return ERR_NX_MEMORY;
  const bool direct = set->GetAccMethod() == NxDIRECT;
  void* value = direct ? types->Create(type, 1) : nullptr;
  if (direct && value == nullptr) return ERR_NX_MEMORY;
  for (u32 i = 0; rc == 0 && i < count; ++i) {
    if (!direct) value = types->Create(type, 1);
    if (value == nullptr) {
      rc = ERR_NX_MEMORY;
    } else if (buffer->Get(value, type, 1) <= 0) {
      rc = ERR_NX_BUFFER_CORRUPTED;
    } else {
      rc = set->baseAppend(direct ? value : &value);
      if (rc < 0) rc = ERR_NX_MEMORY;
    }
    if (!direct && rc < 0 && value != nullptr) (void)types->Delete(type, value, 1);
  }
  if (direct) (void)types->Delete(type, value, 1);
  if (rc < 0) {
    if (!direct) {
      for (u32 k = set->GetNum(); k > old; --k) {
        void* slot = set->Element(k - 1);
        if (slot != nullptr) (void)types->Delete(type, *static_cast<void**>(slot), 1);
      }
    }
    DropFrom(set, old);
    return rc;
  }
  DropFront(set, old);
  return 0;
}

// ---------------------------------------------------------------------------
// Sets of embedded objects.

int NxMetaNonPersClassSet::StoreBuffer(void* object, NxBuffer* buffer, unsigned int flags) {
  if (buffer == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  NxMetaClass* cls = nxrecord::ClassOf(GetLinkedDesc());
  if (cls == nullptr) {
    (void)nxrecord::PutCount(buffer, 0);
    return ERR_NX_NO_CLASSDESC;
  }
  NxTypeAccessInterface* access = NxGetAccessInterface(this);
  if (access != nullptr && object != nullptr) {
    return nxrecord::StoreThroughInterface(access, this, object, buffer, [&](void* element) {
      return cls->StoreBuffer(element, buffer, flags);
    });
  }
  NxSet* set = Cast2NxSet(object);
  if (set == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  const u32 count = set->GetNum();
  int rc = nxrecord::PutCount(buffer, count);
  if (rc < 0) return rc;
  const int wasVarSize = buffer->IsVarSize();
  buffer->ClrVarSize();
  const bool direct = set->GetAccMethod() == NxDIRECT;
  NxPersClassBuffer* record = buffer->GetPCBuf();
  Outcome out;
  u32 written = 0;
  for (u32 i = 0; i < count; ++i) {
    void* element = set->Element(i);
    if (!direct && element != nullptr) element = *static_cast<void**>(element);
    if (element == nullptr) break;
    const u32 start = record != nullptr ? record->GetPos() : 0;
    const bool ok = out.Add(cls->StoreBuffer(element, buffer, flags));
    ++written;
    if (!ok) break;
    if (i == 0 && count > 1 && record != nullptr && buffer->IsVarSize() == 0) {
      // Parts of one fixed size: room for the others once.
      const u32 size = record->GetPos() - start;
      (void)record->ResizeBIData(record->GetPos() + (count - 1) * size);
    }
  }
  if (wasVarSize != 0) buffer->SetVarSize();
  if (out.Result() < 0) return out.Result();
  return written == count ? out.Result() : ERR_NX_INTERNAL_ERROR;
}

int NxMetaNonPersClassSet::GetBuffer(void* object, NxBuffer* buffer, unsigned int, int mode) {
  if (buffer == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  NxMetaClass* cls = nxrecord::ClassOf(GetLinkedDesc());
  NxTypeAccessInterface* access = NxGetAccessInterface(this);
  if (access != nullptr && object != nullptr) {
    if (cls == nullptr) return ERR_NX_NO_CLASSDESC;
    // Every class part takes at least its end offset.
    return nxrecord::LoadThroughInterface(access, this, object, buffer, mode, 4, [&](void* element) {
      return cls->GetBuffer(element, buffer, 0, mode);
    });
  }
  NxSet* set = Cast2NxSet(object);
  if (set == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  NxMetaNonPersClass* maker = cls != nullptr ? cls->cast2NxMetaNonPersClass() : nullptr;
  if (maker == nullptr) return ERR_NX_NO_CLASSDESC;
  NxBase* base = buffer->GetBase();
  (void)set->Assign(base);
  u32 count = 0;
  // Every class part takes at least its end offset.
  int rc = nxrecord::GetCount(buffer, count, 4);
  if (rc < 0) return rc;
  const u32 old = set->GetNum();
  if (count != 0 && set->SetMemorySize(old + count) < 0) return ERR_NX_MEMORY;
  const bool direct = set->GetAccMethod() == NxDIRECT;
  std::vector<void*> made;  // the separately made elements, for a failure
  Outcome out;
  for (u32 i = 0; i < count; ++i) {
    NxPtr2SurrTuple* tuple = nullptr;
    void* slot = set->AppendElement();
    void* element = nullptr;
    if (slot != nullptr) {
      element = maker->_Make(base, nullptr, tuple, direct ? slot : nullptr, mode & 4);
      if (!direct && element != nullptr) {
        *static_cast<void**>(slot) = element;
        made.push_back(element);
      }
    }
    if (element == nullptr) {
      out.Add(ERR_NX_MEMORY);
      break;
    }
    if (!out.Add(cls->GetBuffer(element, buffer, 0, mode))) break;
  }
  if (out.Result() < 0) {
    for (void* element : made) maker->DestroyObject(element);
    for (u32 k = set->GetNum(); k > old; --k) {
      if (!direct) *static_cast<void**>(set->Element(k - 1)) = nullptr;
    }
    DropFrom(set, old);
    return out.Result();
  }
  DropFront(set, old);
  return out.Result();
}

// ---------------------------------------------------------------------------
// Members holding sets.

int NxContainerMember::StoreBuffer(void* data, NxBuffer* buffer) {
  return nxrecord::EachLinkedItem(this, data, buffer, [&](NxMetaType* desc, void* item) {
    return desc->StoreBuffer(item, buffer, modifier);
  });
}

int NxContainerMember::GetBuffer(void* data, NxBuffer* buffer, unsigned int x, int mode) {
  return nxrecord::EachLinkedItem(this, data, buffer, [&](NxMetaType* desc, void* item) {
    return desc->GetBuffer(item, buffer, x, mode);
  });
}

// ---------------------------------------------------------------------------
// Sets of containers: their elements are reached only through a language
// binding's access interface.

int NxMetaContainerSet::StoreBuffer(void* object, NxBuffer* buffer, unsigned int flags) {
  NxTypeAccessInterface* access = NxGetAccessInterface(this);
  if (access == nullptr) return ERR_NX_NOT_IMPL;
  if (buffer == nullptr || object == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  NxMetaType* element = GetLinkedDesc();
  if (element == nullptr) {
    (void)nxrecord::PutCount(buffer, 0);
    return ERR_NX_NO_CLASSDESC;
  }
  return nxrecord::StoreThroughInterface(access, this, object, buffer, [&](void* item) {
    return element->StoreBuffer(item, buffer, flags);
  });
}

int NxMetaContainerSet::GetBuffer(void* object, NxBuffer* buffer, unsigned int x, int mode) {
  NxTypeAccessInterface* access = NxGetAccessInterface(this);
  if (access == nullptr) return ERR_NX_NOT_IMPL;
  if (buffer == nullptr || object == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  NxMetaType* element = GetLinkedDesc();
  if (element == nullptr) return ERR_NX_NO_CLASSDESC;
  // A container's class part takes at least its end offset.
  return nxrecord::LoadThroughInterface(access, this, object, buffer, mode, 4, [&](void* item) {
    return element->GetBuffer(item, buffer, x, mode);
  });
}
