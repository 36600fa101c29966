// Object to record and back: StoreBuffer, GetBuffer and DefaultValue of
// class parts, member parameters, basic values, embedded objects and
// pointers to persistent objects.
#include "nxcore/objlayout/record_transfer.h"

#include <algorithm>
#include <atomic>
#include <new>
#include <typeinfo>

#include "inc/nxbase.h"
#include "inc/nxerror.h"
#include "inc/nxmember.h"
#include "inc/nxmetatype.h"
#include "inc/nxmetatypehandle.h"
#include "inc/nxobjset.h"
#include "inc/nxondemandset.h"
#include "inc/nxroot.h"
#include "inc/nxstreambuffer.h"
#include "inc/nxtransres.h"
#include "inc/nxtypeaccess.h"
#include "inc/nxtypmgr.h"
#include "nxcore/inc/nxmgr.h"
#include "nxcore/inc/nxrepairbuf.h"

namespace nxrecord {

int PutRef(NxBuffer* buffer, NxRef& ref) {
  return buffer->Put(&ref, NxREF_T, 1) > 0 ? 0 : ERR_NX_MEMORY;
}

int GetRef(NxBuffer* buffer, NxRef& ref) {
  return buffer->Get(&ref, NxREF_T, 1) > 0 ? 0 : ERR_NX_BUFFER_CORRUPTED;
}

int PutCount(NxBuffer* buffer, u32 n) {
  return buffer->Put(&n, NxU4B_T, 1) > 0 ? 0 : ERR_NX_MEMORY;
}

u32 BytesLeft(NxBuffer* buffer) {
  NxPersClassBuffer* record = buffer->GetPCBuf();
  if (record == nullptr) {
    // A record read for a check: what its readable limit leaves.
    NxRepairPCBuf* raw = buffer->GetRepairPCBuf();
    if (raw == nullptr) return 0;
    const u64 at = static_cast<u64>(NxRepairPCBuf::kImageOffset) + raw->GetPos();
    return at < raw->GetLimit() ? static_cast<u32>(raw->GetLimit() - at) : 0;
  }
  const u32 known = record->GetKnownDataLen();
  return record->GetPos() < known ? known - record->GetPos() : 0;
}

int GetCount(NxBuffer* buffer, u32& n, u32 itemSize) {
  u32 count = 0;
  if (buffer->Get(&count, NxU4B_T, 1) <= 0) return ERR_NX_BUFFER_CORRUPTED;
  if (itemSize != 0 && static_cast<u64>(count) * itemSize > BytesLeft(buffer)) {
    return ERR_NX_BUFFER_CORRUPTED;
  }
  n = count;
  return 0;
}

int PutRefSetStart(NxBuffer* buffer, u32 count, u32 expected) {
  const int rc = PutCount(buffer, count);
  if (rc < 0) return rc;
  if (NxPersClassBuffer* record = buffer->GetPCBuf()) {
    // Room once for every reference; a failure shows in the writes.
    (void)record->ResizeBIData(record->GetPos() + std::max(expected, count) * kRefSize);
  }
  return 0;
}

int PutRefSetEnd(NxBuffer* buffer, u32 count, u32 expected, u32 written, int result) {
  if (result < 0) return result;
  if (written != count) return ERR_NX_INTERNAL_ERROR;
  if (expected > count) {
    const u32 blanks = (expected - count) * kRefSize;
    if (buffer->AddBlanks(blanks) != static_cast<int>(blanks)) return ERR_NX_MEMORY;
  }
  return result;
}

std::function<NxObject*(u32, int&)> ObjectsOf(NxObjectSet* set) {
  return [set](u32 index, int& rc) -> NxObject* {
    NxObject* element = nullptr;
    const int got = set->Get(element, static_cast<int>(index), NxSTART);
    rc = got == ERR_NX_RANGE ? 0 : got;
    return got < 0 ? nullptr : element;
  };
}

std::function<NxOnDemand*(u32, int&)> ReferencesOf(NxOnDemandSet* set) {
  return [set](u32 index, int&) { return set->ElementAt(index); };
}

int BindSetForStore(NxObjectSet* set, NxBuffer* buffer) {
  NxTransactionResource* resource = buffer->GetTransactionResource();
  if (set->GetTransactionResource() == nullptr) {
    if (resource != nullptr) (void)set->_Assign(resource);  // refused only for none
    return 0;
  }
  NxTransaction* transaction = resource != nullptr ? resource->GetOwner() : nullptr;
  if (MultiTransactionMode() && set->GetTransaction() != transaction) {
    return ERR_NX_TRANSACTION_DIFFERENT;
  }
  return 0;
}

bool ReachesAlong(NxDepthMode depth, u32 modifier) {
  switch (depth) {
    case NxDEEP:
    case NxNO_ONDEMAND: return true;
    case NxSHALLOW: return (modifier & NxDEPENDQUALIFIER) != 0;
    default: return false;
  }
}

bool MultiTransactionMode() {
  return pNIXO != nullptr && pNIXO->transactionBehavior != NxTransactionByBase;
}

u32 ItemSize(const NxMember* member) {
  const u32 n = member->GetNumArrItems();
  return n != 0 ? member->GetMemSize() / n : 0;
}

NxMetaClass* ClassOf(NxMetaType* desc) {
  return desc != nullptr ? desc->cast2NxMetaClass() : nullptr;
}

void DropReadPlan(const NxClassReadPlan* plan) { delete plan; }

int StoreReferenced(NxObject* object, NxBuffer* buffer, u32 modifier) {
  NxBase* base = buffer->GetBase();
  NxTransactionResource* resource = buffer->GetTransactionResource();
  NxTransaction* transaction = resource != nullptr ? resource->GetOwner() : nullptr;
  if (object->GetBase() == nullptr || object->GetObjId().IsNull()) {
    // An object without identity gets one from the buffer's base; without
    // it there would be nothing to refer to.
    const int rc = object->_Assign(base, transaction);
    if (rc < 0) return rc;
  }
  Outcome out;
  if (ReachesAlong(buffer->GetDepthMode(), modifier)) {
    if (object->GetBase() != base) {
      out.Add(ERR_NX_FOREIGN_REFERENCE);
    } else if (object->IsVisited() == 0) {
      if (MultiTransactionMode() && object->GetTransaction() != transaction) {
        out.Add(ERR_NX_TRANSACTION_DIFFERENT);
      } else {
        out.Add(object->Store(buffer->GetDepthMode()));
      }
    }
  }
  NxRef ref;
  (void)object->GetRef(ref);
  const int put = PutRef(buffer, ref);
  if (put < 0) out.Add(put);
  return out.Result();
}

}  // namespace nxrecord

using nxrecord::Outcome;

namespace {

// A missing class: ERR_NX_NO_CLASSDESC, or the lost connection that made it
// missing.
int MissingClass(NxBuffer* buffer) {
  NxBase* base = buffer->GetBase();
  if (base != nullptr && base->GetLastBaseError() == ERR_NXC_DISCONNECT) return ERR_NXC_DISCONNECT;
  return ERR_NX_NO_CLASSDESC;
}

// The described basic type of a basic member, or null.
NxMetaBasicType* DescribedType(const NxMember* member) {
  NxMetaTypeHandle* h = member->GetHandle();
  NxMetaType* desc = h != nullptr ? h->GetLoaded() : nullptr;
  return desc != nullptr ? desc->cast2NxMetaBasicType() : nullptr;
}

// Load results of referenced objects that only mean the object is gone.
bool ObjectIsGone(int rc) {
  return rc == ERR_NX_DIFFERENT_SURR || rc == ERR_NX_ALREADY_DELETED ||
         rc == ERR_NX_NO_REFERENCE || rc == ERR_NX_NO_CLASSDESC;
}

// The reference of an object, as stored.
NxRef RefOf(const NxObject* object) {
  NxRef ref;
  if (object != nullptr) (void)object->GetRef(ref);
  return ref;
}

// One pointer item: writes the referenced object's reference, storing the
// object along when the depth asks for it.
int StorePointer(void* slot, NxBuffer* buffer, NxMetaPersClass* cls, u32 modifier) {
  void* start = *static_cast<void**>(slot);
  if (start == nullptr) {
    NxRef zero;
    return nxrecord::PutRef(buffer, zero);
  }
  return nxrecord::StoreReferenced(cls->Cast2NxObject(start), buffer, modifier);
}

// One pointer item read back: the referenced object through the object
// manager. `stop` is set when the member must end.
int GetPointer(void* slot, NxBuffer* buffer, NxMetaPersClass* cls, int flags, bool& stop) {
  void*& start = *static_cast<void**>(slot);
  NxRef ref;
  int rc = nxrecord::GetRef(buffer, ref);
  if (rc < 0) {
    stop = true;
    return rc;
  }
  if ((flags & 1) != 0 && start != nullptr) {
    NxObject* old = cls->Cast2NxObject(start);
    if (RefOf(old) == ref && ref.IsValid()) return 0;
    (void)old->Forget();  // the member lets go of the object it held
  }
  start = nullptr;
  if (!ref.IsValid()) return 0;
  NxBase* base = buffer->GetBase();
  NxMgr* mgr = base != nullptr ? base->GetNxMgr() : nullptr;
  NxObject* loaded = nullptr;
  rc = mgr != nullptr ? mgr->Get(&loaded, ref, base, nullptr, nullptr, nullptr,
                                 buffer->GetTransactionResource(), flags & ~1)
                      : ERR_NX_NOT_IMPL;
  if (ObjectIsGone(rc)) return 0;
  if (rc == ERR_NX_CHECKSUM_ERROR || rc == ERR_NX_BUFFER_CORRUPTED) {
    stop = true;
    return ERR_NX_SUBOBJECT_CORRUPTED;
  }
  if (rc >= 0 && loaded != nullptr) start = cls->Cast2Base(loaded);
  if (rc < 0) stop = true;
  return rc;
}

// Every load reads each member of each class part through the member
// parameter's GetBuffer, the member's GetBuffer and the part's Get, all
// virtual. A plain basic member (the parameter and the member of exactly
// those classes, a direct value without a described type) is read by the
// same steps without them: its parameter's member, or null where the
// member goes the general way.
const NxTypeMember* PlainBasicMember(const NxMemberParam* param) {
  if (typeid(*param) != typeid(NxMemberParam)) return nullptr;
  const NxMember* member = param->GetMember();
  if (member == nullptr || typeid(*member) != typeid(NxTypeMember)) return nullptr;
  if (member->GetAccMeth() == NxINDIRECT || DescribedType(member) != nullptr) return nullptr;
  return static_cast<const NxTypeMember*>(member);
}

// NxMemberParam::GetBuffer and NxTypeMember::GetBuffer of a plain basic
// member, with the same answers: `read(slot, value, type, count)` reads the
// values at the member's slot, or with a null value positions on the
// member's start alone.
template <class Read>
int GetPlainBasic(const NxMemberParam& param, const NxTypeMember& member, void* object,
                  Read read) {
  if (!param.IsStored()) return 0;
  const u32 count = member.GetNumArrItems();
  const char type = static_cast<char>(member.GetTypeId());
  // No value to read (or a type the type manager does not know, which is
  // passed over): the member's start alone.
  const u32 slot = param.GetDiskOffset();
  if (count == 0 || !NxTypeMgr::IsValidType(type)) return read(slot, nullptr, type, 0);
  void* value = static_cast<char*>(object) + param.GetMemOffset();
  return read(slot, value, type, static_cast<int>(count));
}

// The members of a class part that are looked at before the part is read
// on the record itself (see NxMetaClass::GetBuffer); a class of more goes
// the general way.
constexpr u32 kMaxDirectMembers = 32;

// The record's own buffer when a class part over it would start on the
// record itself (no enclosing part has moved its origin), else null.
NxPersClassBuffer* DirectRecord(NxBuffer* buffer) {
  if (typeid(*buffer) != typeid(NxPersClassBuffer) || buffer->GetOrigin() != 0) return nullptr;
  return static_cast<NxPersClassBuffer*>(buffer);
}

// The read plan of a class's member parameters, kept in `slot` (the first
// plan made wins; a plan made meanwhile by another load goes). Null when
// none could be made: the load looks at the members itself.
const NxClassReadPlan* MakeReadPlan(NxMemberParam* const* params, u32 count, u32 tableSize,
                                    std::atomic<const NxClassReadPlan*>& slot) {
  // The manager every record buffer reads with (see NxBuffer); a record
  // of another one is read the general way.
  const NxTypeMgr* types = DefaultTypeMgr(nullptr);
  auto* plan = new (std::nothrow) NxClassReadPlan();
  if (plan == nullptr) return nullptr;
  plan->mode = NxClassReadPlan::kPlanned;
  for (u32 k = 0; k < count && params[k] != nullptr; ++k) {
    const NxMemberParam* p = params[k];
    const NxTypeMember* basic = PlainBasicMember(p);
    if (basic == nullptr) {
      plan->mode = NxClassReadPlan::kGeneral;
      break;
    }
    if (basic->GetHandle() != nullptr) plan->mode = NxClassReadPlan::kEachLoad;
    // The steps of GetPlainBasic, decided once.
    NxClassReadPlan::Member m{p->GetDiskOffset(), p->GetMemOffset(), 0,
                              static_cast<char>(basic->GetTypeId()), NxClassReadPlan::kSkip};
    if (p->IsStored()) {
      const u32 items = basic->GetNumArrItems();
      if (items == 0 || !NxTypeMgr::IsValidType(m.type)) {
        m.action = NxClassReadPlan::kStart;
      } else {
        m.action = NxClassReadPlan::kValue;
        m.count = static_cast<int>(items);
        const NxTypeDescriptor* type = types != nullptr ? types->Descriptor(m.type) : nullptr;
        if (m.slot >= tableSize && type != nullptr && type->fixed != 0) {
          const u32 length = type->sizeGet(nullptr, NX_FORMAT_MEMORY, NX_FORMAT_RECORD, items);
          // A size function answers a negative code as a huge length.
          if (length != 0 && length <= 0x7FFFFFFFu) {
            m.fixedType = type;
            m.storedLength = length;
          }
        }
      }
    }
    plan->members.push_back(m);
  }
  if (plan->mode != NxClassReadPlan::kPlanned) plan->members.clear();
  const NxClassReadPlan* expected = nullptr;
  if (!slot.compare_exchange_strong(expected, plan, std::memory_order_acq_rel)) {
    delete plan;
    return expected;
  }
  return plan;
}

}  // namespace

// ---------------------------------------------------------------------------
// Class parts.

int NxMetaClass::StoreBuffer(void* object, NxBuffer* buffer, unsigned int) {
  if (buffer == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  Outcome out;
  NxClassBuffer part(buffer, varParams, fixedParamSize, 0);
  for (u32 k = 0; k < paramCount && params[k] != nullptr; ++k) {
    if (!out.Add(params[k]->StoreBuffer(object, &part))) break;
  }
  // The end offset is written also after an error.
  const int end = part.SaveEnd();
  if (end < 0) out.Add(end);
  return out.Result();
}

int NxMetaClass::GetBuffer(void* object, NxBuffer* buffer, unsigned int, int mode) {
  if (buffer == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  // The outermost part of a load whose members are all plain basic ones
  // (the common record) is read on the record itself, by the steps a class
  // part over it would take: the same positions, checks and answers, with
  // no part standing in between.
  if (NxPersClassBuffer* record = DirectRecord(buffer); record != nullptr) {
    // As NxClassBuffer's table size, a 16-bit count of bytes.
    const u32 table = static_cast<u16>(4u * (varParams + 1u));
    const NxClassReadPlan* plan = readPlan.load(std::memory_order_acquire);
    if (plan == nullptr) plan = MakeReadPlan(params, paramCount, table, readPlan);
    if (plan != nullptr && plan->mode == NxClassReadPlan::kPlanned) {
      const u32 origin = record->GetPos();
      const NxTypeMgr* types = record->GetTypeMgr();
      nxrecord::RecordMemberRead at;
      for (const NxClassReadPlan::Member& m : plan->members) {
        if (m.action == NxClassReadPlan::kSkip) continue;
        const bool value = m.action == NxClassReadPlan::kValue;
        void* target = value ? static_cast<char*>(object) + m.memOffset : nullptr;
        const int rc =
            m.fixedType != nullptr && types != nullptr && types->Descriptor(m.type) == m.fixedType
                ? nxrecord::ReadRecordFixed(record, origin + m.slot, target, m.fixedType,
                                            m.storedLength, m.count)
                : nxrecord::ReadRecordMember(record, origin, table, m.slot, value, target, m.type,
                                             m.count, at);
        if (rc < 0) return rc;
      }
      return nxrecord::RecordPartEnd(record, origin, table);
    }
    if ((plan == nullptr || plan->mode == NxClassReadPlan::kEachLoad) &&
        paramCount <= kMaxDirectMembers) {
      // The members are looked at for this load.
      const NxTypeMember* basics[kMaxDirectMembers];
      u32 n = 0;
      while (n < paramCount && params[n] != nullptr &&
             (basics[n] = PlainBasicMember(params[n])) != nullptr) {
        ++n;
      }
      if (n == paramCount || params[n] == nullptr) {
        const u32 origin = record->GetPos();
        auto read = [&](u32 slot, void* value, char type, int count) {
          nxrecord::RecordMemberRead at;
          return nxrecord::ReadRecordMember(record, origin, table, slot, value != nullptr, value,
                                            type, count, at);
        };
        for (u32 k = 0; k < n; ++k) {
          const int rc = GetPlainBasic(*params[k], *basics[k], object, read);
          if (rc < 0) return rc;
        }
        return nxrecord::RecordPartEnd(record, origin, table);
      }
    }
  }
  Outcome out;
  // Read-only: reading never grows the record; the outer buffer is put at
  // the part's end explicitly.
  NxClassBuffer part(buffer, varParams, fixedParamSize, 1);
  auto read = [&part](u32 slot, void* value, char type, int count) {
    return value != nullptr ? part.ReadMemberValue(slot, value, type, count)
                            : part.ReadMemberStart(slot);
  };
  for (u32 k = 0; k < paramCount && params[k] != nullptr; ++k) {
    NxMemberParam* p = params[k];
    const NxTypeMember* basic = PlainBasicMember(p);
    const int rc = basic != nullptr ? GetPlainBasic(*p, *basic, object, read)
                                    : p->GetBuffer(object, &part, mode);
    if (!out.Add(rc)) break;
  }
  if (out.Result() >= 0) {
    const int end = part.Pos2End();
    if (end < 0) out.Add(end);
  }
  return out.Result();
}

int NxMetaClass::DefaultValue(NxBuffer* buffer) {
  if (buffer == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  Outcome out;
  NxClassBuffer part(buffer, varParams, fixedParamSize, 0);
  for (u32 k = 0; k < paramCount && params[k] != nullptr; ++k) {
    NxMemberParam* p = params[k];
    if (!p->IsStored()) continue;
    int rc = part.WriteMemberStart(p->GetDiskOffset());
    if (rc >= 0) rc = p->GetMember()->DefaultValue(&part);
    if (rc == ERR_NX_RANGE) break;
    if (!out.Add(rc)) break;
  }
  const int end = part.SaveEnd();
  if (end < 0) out.Add(end);
  return out.Result();
}

// ---------------------------------------------------------------------------
// Member parameters.

bool NxMemberParam::IsStored() const {
  if (member == nullptr || (flags & NxMP_NO_REFERENCE) != 0) return false;
  return !member->IsStatic() && !member->IsTransient();
}

int NxMemberParam::StoreBuffer(void* object, NxClassBuffer* buffer) {
  if (buffer == nullptr || member == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  if (!IsStored()) return 0;
  const int rc = buffer->WriteMemberStart(diskOffset);
  if (rc < 0) return rc;
  return member->StoreBuffer(static_cast<char*>(object) + memOffset, buffer);
}

int NxMemberParam::GetBuffer(void* object, NxClassBuffer* buffer, int mode) {
  if (buffer == nullptr || member == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  if (!IsStored()) return 0;
  const int rc = buffer->ReadMemberStart(diskOffset);
  if (rc != 0) return rc;
  return member->GetBuffer(static_cast<char*>(object) + memOffset, buffer, 0, mode);
}

// ---------------------------------------------------------------------------
// Basic values.

int NxTypeMember::StoreBuffer(void* data, NxBuffer* buffer) {
  if (buffer == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  if (accmeth == NxINDIRECT) return ERR_NX_NOT_IMPL;
  if (NumArrItems == 0) return 0;
  if (NxMetaBasicType* type = DescribedType(this)) {
    Outcome out;
    for (u32 i = 0; i < NumArrItems; ++i) {
      if (!out.Add(type->StoreBuffer(static_cast<char*>(data) + i * type->GetMemSize(), buffer,
                                     modifier))) {
        break;
      }
    }
    return out.Result();
  }
  const char type = static_cast<char>(typeId);
  if (buffer->Put(data, type, static_cast<int>(NumArrItems)) > 0) return 0;
  return NxTypeMgr::IsValidType(type) ? ERR_NX_MEMORY : 0;
}

int NxTypeMember::GetBuffer(void* data, NxBuffer* buffer, unsigned int x, int mode) {
  if (buffer == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  if (accmeth == NxINDIRECT) return ERR_NX_NOT_IMPL;
  if (NumArrItems == 0) return 0;
  if (NxMetaBasicType* type = DescribedType(this)) {
    Outcome out;
    for (u32 i = 0; i < NumArrItems; ++i) {
      if (!out.Add(type->GetBuffer(static_cast<char*>(data) + i * type->GetMemSize(), buffer, x,
                                   mode))) {
        break;
      }
    }
    return out.Result();
  }
  const char type = static_cast<char>(typeId);
  // A type the base's type manager does not know is passed over.
  if (!NxTypeMgr::IsValidType(type)) return 0;
  return buffer->Get(data, type, static_cast<int>(NumArrItems)) > 0 ? 0 : ERR_NX_BUFFER_CORRUPTED;
}

int NxTypeMember::DefaultValue(NxBuffer* buffer) {
  if (buffer == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  if (NumArrItems == 0) return 0;
  if (NxMetaBasicType* type = DescribedType(this)) {
    Outcome out;
    for (u32 i = 0; i < NumArrItems; ++i) {
      if (!out.Add(type->DefaultValue(buffer))) break;
    }
    return out.Result();
  }
  NxTypeMgr* types = buffer->GetTypeMgr();
  const char type = static_cast<char>(typeId);
  if (types == nullptr || !NxTypeMgr::IsValidType(type)) return 0;
  void* values = types->DefaultValue(type, NumArrItems, (modifier & NxINITWITHNULLVALUE) != 0);
  if (values == nullptr) return 0;  // the type has no default: nothing is written
  const int put = buffer->Put(values, type, static_cast<int>(NumArrItems));
  (void)types->Delete(type, values, NumArrItems);
  return put > 0 ? 0 : ERR_NX_MEMORY;
}

int NxMetaBasicType::StoreBuffer(void* object, NxBuffer* buffer, unsigned int) {
  if (buffer == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  if (NxTypeAccessInterface* access = NxGetAccessInterface(this)) {
    NxStreamBuffer stream(buffer, this);
    return access->StoreValue(this, object, &stream);
  }
  const char type = static_cast<char>(typeId);
  if (buffer->Put(object, type, 1) > 0) return 0;
  return NxTypeMgr::IsValidType(type) ? ERR_NX_MEMORY : 0;
}

int NxMetaBasicType::GetBuffer(void* object, NxBuffer* buffer, unsigned int, int) {
  if (buffer == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  if (NxTypeAccessInterface* access = NxGetAccessInterface(this)) {
    NxStreamBuffer stream(buffer, this);
    return access->LoadValue(this, object, &stream);
  }
  return buffer->Get(object, static_cast<char>(typeId), 1) > 0 ? 0 : ERR_NX_BUFFER_CORRUPTED;
}

int NxMetaBasicType::DefaultValue(NxBuffer* buffer) {
  if (buffer == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  return nxrecord::PutCount(buffer, 0);
}

// ---------------------------------------------------------------------------
// Embedded objects.

using nxrecord::EachItem;

int NxNonPersClassMember::StoreBuffer(void* data, NxBuffer* buffer) {
  if (buffer == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  NxMetaClass* cls = nxrecord::ClassOf(GetLinkedDesc());
  if (cls == nullptr) return NumArrItems == 0 ? 0 : ERR_NX_NO_CLASSDESC;
  return EachItem(this, data, [&](void* item) { return cls->StoreBuffer(item, buffer, modifier); });
}

int NxNonPersClassMember::GetBuffer(void* data, NxBuffer* buffer, unsigned int x, int mode) {
  if (buffer == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  NxMetaClass* cls = nxrecord::ClassOf(GetLinkedDesc());
  if (cls == nullptr) return NumArrItems == 0 ? 0 : ERR_NX_NO_CLASSDESC;
  return EachItem(this, data, [&](void* item) { return cls->GetBuffer(item, buffer, x, mode); });
}

int NxNonPersClassMember::DefaultValue(NxBuffer* buffer) {
  if (buffer == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  NxMetaClass* cls = nxrecord::ClassOf(GetLinkedDesc());
  if (cls == nullptr) return NumArrItems == 0 ? 0 : ERR_NX_NO_CLASSDESC;
  return EachItem(this, nullptr, [&](void*) { return cls->DefaultValue(buffer); });
}

int NxPersClassMember::StoreBuffer(void* data, NxBuffer* buffer) {
  if (buffer == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  NxMetaType* desc = GetLinkedDesc();
  NxMetaPersClass* cls = desc != nullptr ? desc->cast2NxMetaPersClass() : nullptr;
  if (cls == nullptr) return NumArrItems == 0 ? 0 : ERR_NX_NO_CLASSDESC;
  if (accmeth != NxINDIRECT) {
    return EachItem(this, data,
                    [&](void* item) { return cls->StoreBuffer(item, buffer, modifier); });
  }
  return EachItem(this, data,
                  [&](void* item) { return StorePointer(item, buffer, cls, modifier); });
}

int NxPersClassMember::GetBuffer(void* data, NxBuffer* buffer, unsigned int x, int mode) {
  if (buffer == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  NxMetaType* desc = GetLinkedDesc();
  NxMetaPersClass* cls = desc != nullptr ? desc->cast2NxMetaPersClass() : nullptr;
  if (cls == nullptr) return NumArrItems == 0 ? 0 : MissingClass(buffer);
  if (accmeth != NxINDIRECT) {
    return EachItem(this, data, [&](void* item) { return cls->GetBuffer(item, buffer, x, mode); });
  }
  bool stop = false;
  Outcome out;
  const u32 size = nxrecord::ItemSize(this);
  for (u32 i = 0; i < NumArrItems && !stop; ++i) {
    if (!out.Add(GetPointer(static_cast<char*>(data) + i * size, buffer, cls, mode, stop))) break;
  }
  return out.Result();
}

int NxPersClassMember::DefaultValue(NxBuffer* buffer) {
  if (buffer == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  if (accmeth == NxINDIRECT) {
    return EachItem(this, nullptr, [&](void*) {
      NxRef zero;
      return nxrecord::PutRef(buffer, zero);
    });
  }
  NxMetaClass* cls = nxrecord::ClassOf(GetLinkedDesc());
  if (cls == nullptr) return NumArrItems == 0 ? 0 : ERR_NX_NO_CLASSDESC;
  return EachItem(this, nullptr, [&](void*) { return cls->DefaultValue(buffer); });
}
