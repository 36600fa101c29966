// Record conversion between class versions: ConvertBuffer of class parts,
// members and value types reads a value under the old description and
// writes it under the new one; members are matched by the base's member
// index arrays, kinds of member change by fixed rules, and what has no
// match gets its default value.
#include <algorithm>
#include <memory>
#include <vector>

#include "inc/nxbase.h"
#include "inc/nxbaseimpl.h"
#include "inc/nxerror.h"
#include "inc/nxmember.h"
#include "inc/nxmemberconvmap.h"
#include "inc/nxmetatype.h"
#include "inc/nxmetatypehandle.h"
#include "inc/nxtypeconv.h"
#include "inc/nxtypmgr.h"
#include "nxcore/objlayout/record_transfer.h"

using nxrecord::Outcome;

namespace {

// The map of member index arrays for records of the buffer's base: the
// base's own in versioning mode, else its dictionary's.
NxMemberConversionMap* ConversionMap(NxBuffer* buffer) {
  // Null comes back when the buffer belongs to no base, or when the owner or its implementation is
  // missing. NxMetaClass::ConvertBuffer then gives up before it writes a member.
  NxBase* base = buffer->GetBase();
  if (base == nullptr) return nullptr;
  NxBase* owner = base;
  if ((base->GetRunningMode() & NxRM_VERSIONING) == 0) owner = base->GetDictionary();
  NxBaseImpl* impl = owner != nullptr ? owner->GetBaseImpl() : nullptr;
  return impl != nullptr ? impl->GetMemberConversionMap(0) : nullptr;
}

// Whether cls is target or derives from it, through the loaded derived
// classes of target.
bool DerivesFrom(NxMetaClass* target, u16 classNumber, int depth = 0) {
  // The depth bound ends the walk in a very deep or circular class tree; a class found only below
  // level 64 counts as not derived.
  if (target == nullptr || depth > 64) return false;
  if (target->GetDescId().classNumber == classNumber) return true;
  for (u32 i = 0; i < target->GetNumDerived(); ++i) {
    NxMetaClass* derived = nullptr;
    // A derived class that cannot be loaded is passed over, and the search goes on with the next
    // one.
    if (target->GetDerived(derived, static_cast<int>(i)) == 0 &&
        DerivesFrom(derived, classNumber, depth + 1)) {
      return true;
    }
  }
  return false;
}

// With the base's setting, a reference to an object of a class the member
// cannot point to loses its object id (its class id stays).
void CheckRefType(NxBuffer* buffer, NxRef& ref, NxMetaType* targetDesc) {
  // CopyRef passes the target buffer, so it is the target's base that decides; a scratch target
  // without a base keeps its references unchecked.
  NxBase* base = buffer->GetBase();
  if (base == nullptr || base->ClearWrongTypeRefsDuringVersioning() == 0) return;
  if (ref.IsInvalid()) return;
  NxMetaClass* target = nxrecord::ClassOf(targetDesc);
  if (target == nullptr) return;
  // The plain comparison comes before DerivesFrom, which may have to load a whole tree of classes.
  if (ref.clid.classNumber == target->GetDescId().classNumber) return;
  // A target class whose UserClassDesc() is 0 accepts references of every class number.
  if (target->UserClassDesc() == 0) return;
  if (DerivesFrom(target, ref.clid.classNumber)) return;
  ref.oid.SetNull();
  ref.D = 0;
}

// Reads a reference from the old record, checks it, writes it.
int CopyRef(NxBuffer* source, NxBuffer* target, NxMetaType* targetClass) {
  NxRef ref;
  int rc = nxrecord::GetRef(source, ref);
  if (rc < 0) return rc;
  // The check comes between reading and writing, so only the new record gets the cleared
  // reference; the old one is not changed.
  CheckRefType(target, ref, targetClass);
  return nxrecord::PutRef(target, ref);
}

int PutZeroRef(NxBuffer* target) {
  NxRef zero;
  return nxrecord::PutRef(target, zero);
}

bool IsPointer(NxMember* m) {
  // A persistent member with another access method is embedded, with its bytes in the record, and
  // so does not count as a reference.
  NxPersClassMember* p = m->cast2NxPersClassMember();
  return p != nullptr && p->GetAccMeth() == NxINDIRECT;
}
bool IsOnDemand(NxMember* m) { return m->cast2NxOnDemandMember() != nullptr; }
bool IsReference(NxMember* m) { return IsPointer(m) || IsOnDemand(m); }

// The set type of a container member, or null.
NxMetaSet* SetOf(NxMember* m) {
  // Members holding persistent containers are left out, so the rules for sets in ConvertKind do
  // not take hold of them.
  if (m->cast2NxContainerMember() == nullptr || m->cast2NxPersContainerMember() != nullptr) {
    return nullptr;
  }
  NxMetaType* desc = m->GetLinkedDesc();
  return desc != nullptr ? desc->cast2NxMetaSet() : nullptr;
}
bool IsRefSet(NxMember* m) {
  NxMetaSet* s = SetOf(m);
  // Both kinds are stored alike, a count followed by references, so one test serves for both.
  return s != nullptr && (s->cast2NxMetaOnDemandSet() != nullptr ||
                          s->cast2NxMetaPersClassSet() != nullptr);
}
bool IsBasicSet(NxMember* m) {
  NxMetaSet* s = SetOf(m);
  return s != nullptr && s->cast2NxMetaTypeSet() != nullptr;
}

// The class a reference member points to.
NxMetaType* RefTarget(NxMember* m) {
  NxMetaType* desc = m->GetLinkedDesc();
  if (desc == nullptr) return nullptr;
  // An on-demand description stands between the member and the class and is unwrapped here; a
  // pointer member is linked to the class directly.
  if (NxMetaOnDemand* od = desc->cast2NxMetaOnDemand()) return od->GetLinkedDesc();
  return desc;
}
// The class the elements of a set of references point to.
NxMetaType* SetTarget(NxMetaSet* set) {
  NxMetaType* element = set->GetLinkedDesc();
  if (element == nullptr) return nullptr;
  if (NxMetaOnDemand* od = element->cast2NxMetaOnDemand()) return od->GetLinkedDesc();
  return element;
}

// The element type id of a value type: of a basic type, of a set of basic
// values, otherwise a reference.
char ElementType(NxMetaType* type) {
  if (NxMetaBasicType* b = type->cast2NxMetaBasicType()) return static_cast<char>(b->GetTypeId());
  if (NxMetaTypeSet* s = type->cast2NxMetaTypeSet()) return static_cast<char>(s->GetTypeId());
  // Whatever is neither a basic type nor a set of basic values is read as a reference, so callers
  // must turn away classes and sets of class instances first.
  return NxREF_T;
}

// Reads `oldCount` values of oldType and writes `newCount` values of
// newType: the first min(old, new) converted (copied when the types
// agree), the rest default values.
int ConvertValues(NxBuffer* source, NxBuffer* target, char oldType, u32 oldCount, char newType,
                  u32 newCount, bool asNull) {
  NxTypeMgr* types = target->GetTypeMgr();
  if (types == nullptr) return ERR_NX_CONVERSION_FAILED;
  // Nothing to read and nothing to write succeeds before the types are tested, so an empty member
  // converts even with an unknown type id.
  if (oldCount == 0) {
    if (newCount == 0) return 0;
  }
  if (!NxTypeMgr::IsValidType(oldType) || !NxTypeMgr::IsValidType(newType)) {
    return ERR_NX_CONVERSION_FAILED;
  }
  void* old = nullptr;
  if (oldCount != 0) {
    old = types->Create(oldType, oldCount);
    if (old == nullptr) return ERR_NX_MEMORY;
    // All old values are read, also those that will not be kept, so the source ends behind them.
    // With 5 old and 3 new values, 5 are read and 3 written.
    if (source->Get(old, oldType, static_cast<int>(oldCount)) <= 0) {
      (void)types->Delete(oldType, old, oldCount);
      return ERR_NX_BUFFER_CORRUPTED;
    }
  }
  const u32 kept = std::min(oldCount, newCount);
  int rc = 0;
  if (kept != 0) {
    // Values of one type are written as read only when all of them are kept. A shortened array
    // takes the way through the neutral form below, also when its type is the same.
    if (oldType == newType && kept == oldCount) {
      rc = target->Put(old, newType, static_cast<int>(kept)) > 0 ? 0 : ERR_NX_MEMORY;
    } else {
      // The neutral form is made from all old values, but only the kept ones are turned into the
      // new type; each Delete must name the count its array was made with.
      std::unique_ptr<NxTypeConvertData> neutral(types->ConvertTo(oldType, old, oldCount));
      void* converted =
          neutral != nullptr ? types->ConvertFrom(newType, neutral.get(), kept) : nullptr;
      if (converted == nullptr) {
        rc = ERR_NX_CONVERSION_FAILED;
      } else {
        rc = target->Put(converted, newType, static_cast<int>(kept)) > 0 ? 0 : ERR_NX_MEMORY;
        (void)types->Delete(newType, converted, kept);
      }
    }
  }
  if (old != nullptr) (void)types->Delete(oldType, old, oldCount);
  // Growing from 2 to 5 values writes the 2 converted ones and then 3 defaults, null values when
  // asNull is set.
  if (rc == 0 && newCount > kept) {
    void* defaults = types->DefaultValue(newType, newCount - kept, asNull ? 1 : 0);
    if (defaults != nullptr) {
      rc = target->Put(defaults, newType, static_cast<int>(newCount - kept)) > 0 ? 0
                                                                                 : ERR_NX_MEMORY;
      (void)types->Delete(newType, defaults, newCount - kept);
    }
  }
  return rc;
}

// Kind changes between references, sets of references and basic values.
// 1 when a rule applies (its result in rc), 0 when none does.
int ConvertKind(NxMember* now, NxMember* old, NxBuffer* source, NxBuffer* target, int& rc) {
  const u32 n = now->GetNumArrItems();
  const u32 oldN = old->GetNumArrItems();
  if (IsReference(now) && IsReference(old)) {
    // Pointer and on-demand reference: the same stored reference.
    NxMetaType* cls = RefTarget(now);
    Outcome out;
    for (u32 i = 0; i < n; ++i) {
      // Changing 2 pointers into 3 on-demand references copies two and adds one zero reference.
      if (!out.Add(i < oldN ? CopyRef(source, target, cls) : PutZeroRef(target))) break;
    }
    rc = out.Result();
    return 1;
  }
  if (IsRefSet(now) && IsReference(old)) {
    NxMetaType* cls = SetTarget(SetOf(now));
    Outcome out;
    for (u32 i = 0; i < n; ++i) {
      // Each old reference becomes a set of its own with one element. An item beyond the old count
      // gets a set holding one zero reference, not an empty set.
      int r = nxrecord::PutCount(target, 1);
      if (r == 0) r = i < oldN ? CopyRef(source, target, cls) : PutZeroRef(target);
      if (!out.Add(r)) break;
    }
    rc = out.Result();
    return 1;
  }
  if (IsReference(now) && IsRefSet(old)) {
    u32 count = 0;
    rc = nxrecord::GetCount(source, count, nxrecord::kRefSize);
    // Only the first reference of the old set is carried over, and an empty set gives a zero
    // reference. The unread rest does no harm, as the next member is found by its own offset.
    if (rc == 0) rc = count != 0 ? CopyRef(source, target, RefTarget(now)) : PutZeroRef(target);
    return 1;
  }
  NxTypeMember* nowBasic = now->cast2NxTypeMember();
  NxTypeMember* oldBasic = old->cast2NxTypeMember();
  if (IsBasicSet(now) && oldBasic != nullptr) {
    auto* set = SetOf(now)->cast2NxMetaTypeSet();
    // The whole old array becomes one set: 4 basic values are written as the count 4 and then the
    // 4 converted values.
    rc = nxrecord::PutCount(target, oldN);
    if (rc == 0) {
      rc = ConvertValues(source, target, static_cast<char>(oldBasic->GetTypeId()), oldN,
                         static_cast<char>(set->GetTypeId()), oldN, false);
    }
    return 1;
  }
  if (nowBasic != nullptr && IsBasicSet(old)) {
    auto* set = SetOf(old)->cast2NxMetaTypeSet();
    u32 count = 0;
    rc = nxrecord::GetCount(source, count, 1);
    if (rc < 0) return 1;
    // An empty set leaves nothing to convert, so the member's own default is written.
    if (count == 0) {
      rc = now->DefaultValue(target);
      return 1;
    }
    // The set is cut to the array: 5 stored values for 3 items convert the first 3. With 2 stored
    // values both are converted and the third item gets a default, null if the member is marked
    // for null values.
    const u32 take = std::min(count, n);
    rc = ConvertValues(source, target, static_cast<char>(set->GetTypeId()), take,
                       static_cast<char>(nowBasic->GetTypeId()), n,
                       (now->GetModifier() & NxINITWITHNULLVALUE) != 0);
    return 1;
  }
  // No rule fits; the caller writes the default value of the new member.
  return 0;
}

// Same kind of member: the member descriptions are of one class.
bool SameKind(NxMember* a, NxMember* b) {
  // Comparing addresses settles the usual case of one shared identifier; the second comparison
  // finds equal identifiers kept at different places.
  return &a->GetClassIdentifier() == &b->GetClassIdentifier() ||
         a->GetClassIdentifier() == b->GetClassIdentifier();
}

// Items 0 .. min-1 converted by `step`, the rest of the new items by
// `fill`.
template <class Step, class Fill>
int ConvertItems(u32 n, u32 oldN, Step step, Fill fill) {
  Outcome out;
  for (u32 i = 0; i < n; ++i) {
    // When the new member has fewer items, the old ones beyond n stay unread. An old count of 0
    // makes every item come from fill, which the DefaultValue methods use.
    if (!out.Add(i < oldN ? step() : fill())) break;
  }
  return out.Result();
}

// The items of a member whose linked description converts them (references
// loaded on demand, sets): the old member's items through the linked
// descriptions, new items as the default value.
int ConvertLinkedItems(NxMember* now, NxBuffer* source, NxBuffer* target, NxMember* oldMember) {
  NxMetaType* desc = now->GetLinkedDesc();
  NxMetaType* old = oldMember->GetLinkedDesc();
  // Both descriptions are needed even if all items would be defaults, since the old one says how
  // the stored bytes are to be read.
  if (desc == nullptr || old == nullptr) return ERR_NX_NO_CLASSDESC;
  return ConvertItems(
      now->GetNumArrItems(), oldMember->GetNumArrItems(),
      [&] { return desc->ConvertBuffer(source, target, old); },
      [&] { return desc->DefaultValue(target); });
}

// The default value of every set: an empty one.
int PutEmptySet(NxBuffer* buffer) {
  // Tested here so that the sets' DefaultValue methods can pass their buffer on as it is.
  if (buffer == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  return nxrecord::PutCount(buffer, 0);
}

}  // namespace

// ---------------------------------------------------------------------------
// Class parts.

int NxMetaClass::ConvertBuffer(NxBuffer* source, NxBuffer* target, NxMetaType* sourceDesc) {
  if (source == nullptr || target == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  NxMetaClass* old = nxrecord::ClassOf(sourceDesc);
  if (old == nullptr) return ERR_NX_NO_CLASSDESC;
  // Each side is laid out by its own description: the old class's counts say where its parts lie
  // in the source, this class's counts where they go in the target.
  NxClassBuffer oldPart(source, old->varParams, old->fixedParamSize, 1);
  NxClassBuffer newPart(target, varParams, fixedParamSize, 0);
  NxArrayOfOffSet* array = nullptr;
  // A class without members needs no map; array stays null, the loop is skipped and only the end
  // offset is written.
  if (paramCount != 0 && params[0] != nullptr) {
    // A scratch record built apart belongs to no base: the record read is
    // the one that knows it.
    NxMemberConversionMap* map = ConversionMap(target->GetBase() != nullptr ? target : source);
    if (map == nullptr) return ERR_NX_MEMORY;
    int error = 0;
    // The array has an entry for each new member: the index of the old member, or one of two
    // invalid marks. A null array without a negative error is reported as lack of memory.
    array = map->GetOrCreateMap(this, old, error);
    if (array == nullptr) return error < 0 ? error : ERR_NX_MEMORY;
  }
  Outcome out;
  // The walk follows the new class's order. Old members are reached by their offsets, so they may
  // have been reordered between the versions.
  for (u32 k = 0; array != nullptr && k < paramCount && params[k] != nullptr; ++k) {
    // With the entries 1, second mark, 0, the first new member is read from old member 1, the
    // second gets its default and the third is read from old member 0.
    const u32 entry = array->Get(k);
    // This mark passes the member over altogether: neither a start nor a value is written. The
    // other mark, tested below, gives it a default value.
    if (entry == array->GetInvalid1()) continue;
    NxMemberParam* p = params[k];
    NxMember* now = p->GetMember();
    // The start must be noted before the value is written, also for a default value, so that the
    // new record's offsets lead to it.
    int rc = newPart.WriteMemberStart(p->GetDiskOffset());
    if (rc >= 0) {
      NxMemberParam* oldParam = entry != array->GetInvalid2() ? old->GetMemberParamAt(entry)
                                                               : nullptr;
      NxMember* was = oldParam != nullptr ? oldParam->GetMember() : nullptr;
      if (was == nullptr) {
        rc = now->DefaultValue(&newPart);
      } else {
        // The source is placed anew for each member, so one that left part of its old value unread
        // does not disturb the next.
        rc = oldPart.ReadMemberStart(oldParam->GetDiskOffset());
        if (rc >= 0) {
          if (SameKind(now, was)) {
            rc = now->ConvertBuffer(&oldPart, &newPart, was);
          } else if (ConvertKind(now, was, &oldPart, &newPart, rc) == 0) {
            rc = now->DefaultValue(&newPart);
          }
        }
      }
    }
    if (!out.Add(rc)) break;
  }
  // The end offset is written also after an error.
  const int end = newPart.SaveEnd();
  if (end < 0) out.Add(end);
  // ERR_NX_RANGE is not passed on: a part that ends with it counts as converted.
  return out.Result() == ERR_NX_RANGE ? 0 : out.Result();
}

// ---------------------------------------------------------------------------
// Members.

int NxTypeMember::ConvertBuffer(NxBuffer* source, NxBuffer* target, NxMember* oldMember) {
  if (source == nullptr || target == nullptr || oldMember == nullptr) {
    return ERR_NX_ILLEGAL_PARAMETER;
  }
  NxTypeMember* old = oldMember->cast2NxTypeMember();
  // Only basic values can be converted here; for any other old member the new one starts with its
  // default.
  if (old == nullptr) return DefaultValue(target);
  const char oldType = static_cast<char>(old->GetTypeId());
  const char newType = static_cast<char>(typeId);
  const u32 oldN = old->GetNumArrItems();
  if (oldType == newType && oldN == NumArrItems) {
    // With no items or an unknown type nothing is read or written, and that counts as success.
    if (NumArrItems == 0 || !NxTypeMgr::IsValidType(newType)) return 0;
    // Unchanged values are copied as their stored bytes.
    void* bytes = nullptr;
    const int len = source->GetPtr(oldType, static_cast<int>(oldN), bytes);
    if (len <= 0 || bytes == nullptr) return ERR_NX_BUFFER_CORRUPTED;
    // The length in bytes comes from GetPtr, so the values go over as plain bytes without
    // conversion; a shorter write is an error.
    return target->Put(bytes, NxBYTE_T, len) == len ? 0 : ERR_NX_MEMORY;
  }
  // Here the type, the count or both differ: 3 old values for 5 new items are converted, and 2
  // defaults follow, null ones if the modifier asks for them.
  return ConvertValues(source, target, oldType, oldN, newType, NumArrItems,
                       (modifier & NxINITWITHNULLVALUE) != 0);
}

int NxNonPersClassMember::ConvertBuffer(NxBuffer* source, NxBuffer* target,
                                        NxMember* oldMember) {
  if (source == nullptr || target == nullptr || oldMember == nullptr) {
    return ERR_NX_ILLEGAL_PARAMETER;
  }
  NxMetaClass* cls = nxrecord::ClassOf(GetLinkedDesc());
  NxMetaClass* old = nxrecord::ClassOf(oldMember->GetLinkedDesc());
  // Without either class description the embedded parts can be neither read nor laid out, so
  // nothing is written.
  if (cls == nullptr || old == nullptr) return ERR_NX_NO_CLASSDESC;
  // Each embedded part is converted by its class as a part of its own, with its own offsets; items
  // the old member did not have become default parts.
  return ConvertItems(
      NumArrItems, oldMember->GetNumArrItems(),
      [&] { return cls->ConvertBuffer(source, target, old); },
      [&] { return cls->DefaultValue(target); });
}

int NxPersClassMember::ConvertBuffer(NxBuffer* source, NxBuffer* target,
                                     NxMember* oldMember) {
  if (source == nullptr || target == nullptr || oldMember == nullptr) {
    return ERR_NX_ILLEGAL_PARAMETER;
  }
  // An embedded object and a pointer are stored in different forms, so a change between them gives
  // the default value, not a conversion.
  if (oldMember->GetAccMeth() != accmeth) return DefaultValue(target);
  NxMetaType* desc = GetLinkedDesc();
  // A pointer is stored as a reference only, so the object it points to is not converted here;
  // added items get zero references.
  if (accmeth == NxINDIRECT) {
    return ConvertItems(
        NumArrItems, oldMember->GetNumArrItems(),
        [&] { return CopyRef(source, target, desc); }, [&] { return PutZeroRef(target); });
  }
  NxMetaClass* cls = nxrecord::ClassOf(desc);
  NxMetaClass* old = nxrecord::ClassOf(oldMember->GetLinkedDesc());
  if (cls == nullptr || old == nullptr) return ERR_NX_NO_CLASSDESC;
  return ConvertItems(
      NumArrItems, oldMember->GetNumArrItems(),
      [&] { return cls->ConvertBuffer(source, target, old); },
      [&] { return cls->DefaultValue(target); });
}

int NxOnDemandMember::ConvertBuffer(NxBuffer* source, NxBuffer* target, NxMember* oldMember) {
  if (source == nullptr || target == nullptr || oldMember == nullptr) {
    return ERR_NX_ILLEGAL_PARAMETER;
  }
  // Each item goes through NxMetaOnDemand::ConvertBuffer, which copies the stored reference and
  // checks its class.
  return ConvertLinkedItems(this, source, target, oldMember);
}

int NxOnDemandMember::DefaultValue(NxBuffer* buffer) {
  if (buffer == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  // With an old count of 0 the first function never runs, and each item is written as a zero
  // reference.
  return ConvertItems(NumArrItems, 0, [] { return 0; }, [&] { return PutZeroRef(buffer); });
}

int NxContainerMember::ConvertBuffer(NxBuffer* source, NxBuffer* target,
                                     NxMember* oldMember) {
  if (source == nullptr || target == nullptr || oldMember == nullptr) {
    return ERR_NX_ILLEGAL_PARAMETER;
  }
  return ConvertLinkedItems(this, source, target, oldMember);
}

int NxContainerMember::DefaultValue(NxBuffer* buffer) {
  if (buffer == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  NxMetaType* desc = GetLinkedDesc();
  // With no items there is nothing to write, so a missing description matters only when there are
  // some.
  if (desc == nullptr) return NumArrItems == 0 ? 0 : ERR_NX_NO_CLASSDESC;
  return ConvertItems(NumArrItems, 0, [] { return 0; }, [&] { return desc->DefaultValue(buffer); });
}

int NxPersContainerMember::ConvertBuffer(NxBuffer* source, NxBuffer* target,
                                         NxMember* oldMember) {
  return NxContainerMember::ConvertBuffer(source, target, oldMember);
}

int NxPersContainerMember::DefaultValue(NxBuffer* buffer) {
  return NxContainerMember::DefaultValue(buffer);
}

// ---------------------------------------------------------------------------
// Value types.

int NxMetaBasicType::ConvertBuffer(NxBuffer* source, NxBuffer* target, NxMetaType* sourceDesc) {
  if (source == nullptr || target == nullptr || sourceDesc == nullptr) {
    return ERR_NX_ILLEGAL_PARAMETER;
  }
  // A class instance or a set of them has no single value to convert, and this has to be ruled out
  // before ElementType would take it for a reference.
  if (sourceDesc->cast2NxMetaClass() != nullptr || sourceDesc->cast2NxMetaNonPersClassSet()) {
    return DefaultValue(target);
  }
  if (sourceDesc->cast2NxMetaSet() != nullptr) {
    // A set gives its first element; its count is passed over.
    u32 count = 0;
    const int rc = nxrecord::GetCount(source, count, 1);
    if (rc < 0) return rc;
    if (count == 0) return DefaultValue(target);
  }
  // After a set's count the source stands at its first element, so one value is read either way.
  // The set's other elements stay unread.
  return ConvertValues(source, target, ElementType(sourceDesc), 1, static_cast<char>(typeId), 1,
                       false);
}

int NxMetaOnDemand::ConvertBuffer(NxBuffer* source, NxBuffer* target, NxMetaType*) {
  if (source == nullptr || target == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  // The old description is not needed: CopyRef reads the stored reference and checks it against
  // the class linked here.
  return CopyRef(source, target, GetLinkedDesc());
}

int NxMetaOnDemand::DefaultValue(NxBuffer* buffer) {
  if (buffer == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  return PutZeroRef(buffer);
}

int NxMetaPersClassSet::ConvertBuffer(NxBuffer* source, NxBuffer* target, NxMetaType*) {
  if (source == nullptr || target == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  u32 count = 0;
  int rc = nxrecord::GetCount(source, count, nxrecord::kRefSize);
  if (rc == 0) rc = nxrecord::PutCount(target, count);
  // A reference that CheckRefType clears still takes its place, so the count already written stays
  // true.
  for (u32 i = 0; rc == 0 && i < count; ++i) rc = CopyRef(source, target, GetLinkedDesc());
  return rc;
}

int NxMetaPersClassSet::DefaultValue(NxBuffer* buffer) { return PutEmptySet(buffer); }

int NxMetaOnDemandSet::ConvertBuffer(NxBuffer* source, NxBuffer* target, NxMetaType* sourceDesc) {
  if (source == nullptr || target == nullptr || sourceDesc == nullptr) {
    return ERR_NX_ILLEGAL_PARAMETER;
  }
  // A source that is neither a set nor a persistent container holds a single reference without a
  // count, and becomes a set of one element.
  u32 count = 1;
  int rc = 0;
  if (sourceDesc->cast2NxMetaSet() != nullptr || sourceDesc->cast2NxMetaPersContainer()) {
    rc = nxrecord::GetCount(source, count, nxrecord::kRefSize);
  }
  if (rc == 0) rc = nxrecord::PutCount(target, count);
  // The elements may be described through an on-demand type; the check needs the class behind it.
  NxMetaType* cls = SetTarget(this);
  for (u32 i = 0; rc == 0 && i < count; ++i) rc = CopyRef(source, target, cls);
  return rc;
}

int NxMetaOnDemandSet::DefaultValue(NxBuffer* buffer) { return PutEmptySet(buffer); }

int NxMetaTypeSet::ConvertBuffer(NxBuffer* source, NxBuffer* target, NxMetaType* sourceDesc) {
  if (source == nullptr || target == nullptr || sourceDesc == nullptr) {
    return ERR_NX_ILLEGAL_PARAMETER;
  }
  if (sourceDesc->cast2NxMetaClass() != nullptr || sourceDesc->cast2NxMetaNonPersClassSet()) {
    return DefaultValue(target);
  }
  // A single basic value has no stored count and becomes a set of one.
  u32 count = 1;
  if (sourceDesc->cast2NxMetaSet() != nullptr) {
    const int rc = nxrecord::GetCount(source, count, 1);
    if (rc < 0) return rc;
  }
  int rc = nxrecord::PutCount(target, count);
  const char oldType = ElementType(sourceDesc);
  for (u32 i = 0; rc == 0 && i < count; ++i) {
    // Elements are converted one at a time, so the first that fails ends the walk with its error.
    // Three old values give the count 3 and three separate conversions.
    rc = ConvertValues(source, target, oldType, 1, static_cast<char>(typeId), 1, false);
  }
  return rc;
}

int NxMetaTypeSet::DefaultValue(NxBuffer* buffer) { return PutEmptySet(buffer); }

int NxMetaNonPersClassSet::ConvertBuffer(NxBuffer* source, NxBuffer* target,
                                         NxMetaType* sourceDesc) {
  if (source == nullptr || target == nullptr || sourceDesc == nullptr) {
    return ERR_NX_ILLEGAL_PARAMETER;
  }
  NxMetaClass* cls = nxrecord::ClassOf(GetLinkedDesc());
  NxMetaClass* old = nxrecord::ClassOf(sourceDesc->GetLinkedDesc());
  if (cls == nullptr || old == nullptr) return ERR_NX_NO_CLASSDESC;
  u32 count = 0;
  // Each element is a class part and takes at least the 4 bytes of its end offset, which bounds
  // the count the remaining record can hold.
  int rc = nxrecord::GetCount(source, count, 4);
  // Asked before anything is written, so a refused count leaves the target untouched.
  if (rc == 0) rc = CheckNumElem(count);
  if (rc == 0) rc = nxrecord::PutCount(target, count);
  for (u32 i = 0; rc == 0 && i < count; ++i) rc = cls->ConvertBuffer(source, target, old);
  return rc;
}

int NxMetaNonPersClassSet::DefaultValue(NxBuffer* buffer) { return PutEmptySet(buffer); }

int NxMetaContainerSet::ConvertBuffer(NxBuffer* source, NxBuffer* target, NxMetaType* sourceDesc) {
  if (source == nullptr || target == nullptr || sourceDesc == nullptr) {
    return ERR_NX_ILLEGAL_PARAMETER;
  }
  NxMetaType* element = GetLinkedDesc();
  NxMetaType* old = sourceDesc->GetLinkedDesc();
  // The old element description is handed to each element's conversion, so both are required even
  // for a set that turns out to be empty.
  if (element == nullptr || old == nullptr) return ERR_NX_NO_CLASSDESC;
  u32 count = 0;
  int rc = nxrecord::GetCount(source, count, 4);
  if (rc == 0) rc = nxrecord::PutCount(target, count);
  for (u32 i = 0; rc == 0 && i < count; ++i) rc = element->ConvertBuffer(source, target, old);
  return rc;
}

int NxMetaContainerSet::DefaultValue(NxBuffer* buffer) { return PutEmptySet(buffer); }

int NxMetaPersContainer::ConvertBuffer(NxBuffer* source, NxBuffer* target,
                                       NxMetaType* sourceDesc) {
  NxMetaPersContainer* old = sourceDesc != nullptr ? sourceDesc->cast2NxMetaPersContainer()
                                                   : nullptr;
  if (old == nullptr) return ERR_NX_NO_CLASSDESC;
  NxMetaType* element = GetLinkedDesc();
  NxMetaType* oldElement = old->GetLinkedDesc();
  if (element == nullptr || oldElement == nullptr) return ERR_NX_NO_CLASSDESC;
  // The class part must come first, as the element count is stored right behind it in both
  // records. It also refuses null buffers, which this method does not test itself.
  int rc = NxMetaClass::ConvertBuffer(source, target, old);
  if (rc < 0) return rc;
  u32 count = 0;
  rc = nxrecord::GetCount(source, count, 4);
  if (rc == 0) rc = nxrecord::PutCount(target, count);
  // Elements keep their order; each is read under the old element description and written under
  // the new one, and the first error ends the walk.
  for (u32 i = 0; rc == 0 && i < count; ++i) rc = element->ConvertBuffer(source, target, oldElement);
  return rc;
}

int NxMetaPersContainer::DefaultValue(NxBuffer* buffer) {
  const int rc = NxMetaClass::DefaultValue(buffer);
  if (rc < 0) return rc;
  // The default is an empty container: the class part with default members, then a count of 0.
  return nxrecord::PutCount(buffer, 0);
}

// Any number of elements is accepted unless a derived set type sets a limit of its own.
int NxMetaSet::CheckNumElem(unsigned int) { return 0; }

