// Member paths of query evaluation: how an element's comparison descends
// from the argument's object to the values it tests. The member parameter
// positions the argument on the member; the member's kind and its type's
// description decide how many values there are and where they lie; the
// sub-class walk evaluates a sub-tree on embedded and referenced objects
// and counts the hits.
#include <cstring>
#include <memory>
#include <new>

#include "inc/nxbase.h"
#include "inc/nxbuffer.h"
#include "inc/nxerror.h"
#include "inc/nxmember.h"
#include "inc/nxmetatype.h"
#include "inc/nxmetatypehandle.h"
#include "inc/nxobject.h"
#include "inc/nxobjset.h"
#include "inc/nxondemand.h"
#include "inc/nxqsortvalue.h"
#include "inc/nxqtcmparg.h"
#include "inc/nxtransres.h"
#include "inc/nxtypmgr.h"
#include "nxcore/inc/nxmgr.h"
#include "nxcore/inc/nxqtelem.h"
#include "nxcore/query/compare_codes.h"

using nxquery::Keep;
using nxquery::Refuse;

namespace {

// Both kinds are cast to NxQTMemoryCmpArgs by the code that tests for them here, so a kind added
// to this test must be carried by that type.
bool IsMemory(u16 kind) { return kind == NxQTCA_MEMORY || kind == NxQTCA_MERGE; }
bool IsEvaluable(u16 kind) { return kind == NxQTCA_BUFFER || IsMemory(kind); }

NxQTElem* ElementOf(NxQTree* tree) { return tree != nullptr ? tree->cast2NxQTElem() : nullptr; }

// Null for a null tree as well as for other elements, so callers can use the result alone to
// choose between the walk over sub-objects and the typed compare.
NxSubClassElem* SubClassOf(NxQTree* tree) {
  NxQTElem* e = ElementOf(tree);
  return e != nullptr ? e->cast2NxSubClassElem() : nullptr;
}

// The element's typed compare over the values at the argument's position:
// false for elements without one and for other argument kinds.
int TypedCompare(NxQTree* tree, NxQTCmpArg* arg, u16 fromSet, u32 count, int& result) {
  NxQTElem* e = ElementOf(tree);
  NxTypeElem* typed = e != nullptr ? e->cast2NxTypeElem() : nullptr;
  // Returns 0 without touching result: an element that cannot be compared this way counts as no
  // match, not as an error.
  if (typed == nullptr || !IsEvaluable(arg->GetType())) return 0;
  return typed->Compare(arg, fromSet, count, result);
}

// The stored object of a class member: an embedded instance or, through a
// pointer, the class itself.
NxMetaClass* ClassOfDesc(NxMetaType* desc) {
  return desc != nullptr ? desc->cast2NxMetaClass() : nullptr;
}

NxMetaType* LinkedOf(NxMetaTypeHandle* handle) {
  return handle != nullptr ? handle->GetClassDesc() : nullptr;
}

// The NxOnDemand value in memory as a reference (all zero without one),
// compared in place of the member: the current address points at the copy
// for the call.
int CompareRefCopy(NxQTree* tree, NxQTMemoryCmpArgs* mem, const NxRef* ref, int& result) {
  NxRef copy;
  if (ref != nullptr) copy = *ref;
  // The position has to be put back before returning, because copy lives on this stack frame and
  // the caller goes on using the same argument.
  u8* saved = mem->currentPosition;
  mem->currentPosition = reinterpret_cast<u8*>(&copy);
  // Exactly one value is compared, since copy holds a single reference whatever the member's own
  // item count is.
  const int truth = TypedCompare(tree, mem, 0, 1, result);
  mem->currentPosition = saved;
  return truth;
}

// The number of elements of the set or container at a record buffer's
// position, read as one u32.
int ReadCount(NxQTBufCmpArgs* buffer, u32& count) {
  count = 0;
  if (buffer->classBuffer == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  // Get must deliver all 4 bytes of the count; a shorter or failed read is reported as an
  // overflow. The read also moves the buffer on, so the elements are read from right behind the
  // count.
  return buffer->classBuffer->Get(&count, NxU4B_T, 1) == 4 ? 0 : ERR_NX_OVERFLOW;
}

// The set in memory at the argument's current member address.
NxSet* SetAt(NxQTMemoryCmpArgs* mem) { return reinterpret_cast<NxSet*>(mem->currentPosition); }

}  // namespace

// ---- Member parameters -------------------------------------------------------

int NxMemberParam::Compare(NxQTree* tree, NxQTCmpArg* arg, int& result) {
  // Entry point for one member: it moves the argument to where the member lies, then lets the
  // member's kind decide how to compare. The member code below uses arg without a null check and
  // relies on this one.
  if (member == nullptr || tree == nullptr || arg == nullptr) {
    return Refuse(result, ERR_NX_ILLEGAL_PARAMETER);
  }
  const u16 kind = arg->GetType();
  if (kind == NxQTCA_BUFFER) {
    auto* buffer = static_cast<NxQTBufCmpArgs*>(arg);
    if (buffer->classBuffer == nullptr) return Refuse(result, ERR_NX_ILLEGAL_PARAMETER);
    // A record is positioned by the member's disk offset, an object in memory by its memory
    // offset. Any nonzero return stops the comparison here, not just a negative one.
    const int rc = buffer->classBuffer->ReadMemberStart(diskOffset);
    if (rc != 0) return Refuse(result, rc);
  } else if (IsMemory(kind)) {
    auto* mem = static_cast<NxQTMemoryCmpArgs*>(arg);
    if (mem->image == nullptr) return Refuse(result, ERR_NX_ILLEGAL_PARAMETER);
    // Computed from the start of the image, not from the last position, so members can be tested
    // in any order. With memOffset 24 the position is image + 24, wherever the previous member
    // left it.
    mem->currentPosition = mem->image + memOffset;
  }
  // Argument kinds other than buffer and memory arrive here unpositioned; the member has to turn
  // them away or do without a position.
  return member->Compare(tree, arg, result);
}

// ---- Member kinds ----------------------------------------------------------------

int NxMember::Compare(NxQTree*, NxQTCmpArg*, int& result) {
  // Fallback for member kinds that bring no comparison of their own: the query gets an error code
  // instead of a silent mismatch.
  return Refuse(result, ERR_NX_NOT_IMPL);
}

int NxTypeMember::Compare(NxQTree* tree, NxQTCmpArg* arg, int& result) {
  if (accmeth != NxDIRECT) return Refuse(result, ERR_NX_NOT_IMPL);
  NxQTElem* e = ElementOf(tree);
  if (e == nullptr) {
    // Not a query element: only the seal check compares a member itself.
    NxQTSpecialElem* special = tree != nullptr ? tree->cast2NxQTSpecialElem() : nullptr;
    NxQTSealCheckElem* seal = special != nullptr ? special->cast2NxQTSealCheckElem() : nullptr;
    if (seal == nullptr) return 0;
    // The seal element gets the argument already positioned on the member, which is how
    // NxQTSealCheckElem's shorter Compare reaches its longer one.
    return seal->Compare(arg, 0, NumArrItems, result);
  }
  // A sub-class element needs objects with a class description to descend into, and the values of
  // a plain typed member have none.
  if (e->cast2NxSubClassElem() != nullptr) return Refuse(result, ERR_NX_NOT_IMPL);
  return TypedCompare(tree, arg, 0, NumArrItems, result);
}

int NxContainerMember::Compare(NxQTree* tree, NxQTCmpArg* arg, int& result) {
  if (accmeth != NxDIRECT) return Refuse(result, ERR_NX_NOT_IMPL);
  NxMetaContainer* desc = GetDesc();
  if (desc == nullptr) return Refuse(result, ERR_NX_NO_CLASSDESC);
  // NumArrItems is not passed on: the description finds the number of elements from the data
  // itself.
  return desc->Compare(tree, arg, result);
}

int NxPersContainerMember::Compare(NxQTree* tree, NxQTCmpArg* arg, int& result) {
  NxMetaPersContainer* desc = GetDesc();
  if (desc == nullptr) return Refuse(result, ERR_NX_NO_CLASSDESC);
  return desc->Compare(tree, arg, result);
}

int NxOnDemandMember::Compare(NxQTree* tree, NxQTCmpArg* arg, int& result) {
  if (accmeth != NxDIRECT) return Refuse(result, ERR_NX_NOT_IMPL);
  const u16 kind = arg->GetType();
  // A sub-class element tests the object behind the reference and so goes to the walk; any other
  // element tests the reference itself, in the record directly or in memory through a copy.
  if (NxSubClassElem* sub = SubClassOf(tree)) {
    if (!IsEvaluable(kind)) return 0;
    NxMetaOnDemand* desc = GetDesc();
    if (desc == nullptr) return Refuse(result, ERR_NX_NO_CLASSDESC);
    return sub->Compare(arg, desc, NxDIRECT, 0, NumArrItems, result);
  }
  if (kind == NxQTCA_BUFFER) return TypedCompare(tree, arg, 0, NumArrItems, result);
  if (!IsMemory(kind)) return 0;
  auto* mem = static_cast<NxQTMemoryCmpArgs*>(arg);
  NxOnDemand* od = mem->DeRefCurAsNxOnDemandPtr(GetDesc());
  // A missing NxOnDemand is still compared, as the all-zero reference, so a condition on a null
  // reference can match.
  return CompareRefCopy(tree, mem, od != nullptr ? &od->GetRef() : nullptr, result);
}

// The object is embedded and has no reference to compare, so only a sub-class element makes sense
// here; everything else is refused with a code.
int NxNonPersClassMember::Compare(NxQTree* tree, NxQTCmpArg* arg, int& result) {
  NxSubClassElem* sub = SubClassOf(tree);
  if (accmeth != NxDIRECT || sub == nullptr || !IsEvaluable(arg->GetType())) {
    return Refuse(result, ERR_NX_NOT_IMPL);
  }
  NxMetaType* desc = GetLinkedDesc();
  if (ClassOfDesc(desc) == nullptr) return Refuse(result, ERR_NX_NO_CLASSDESC);
  return sub->Compare(arg, desc, NxDIRECT, 0, NumArrItems, result);
}

// Splits by access method, then by argument kind. Embedded objects and stored references go to the
// walk or the typed compare; a pointer in memory is followed here, without the walk.
int NxPersClassMember::Compare(NxQTree* tree, NxQTCmpArg* arg, int& result) {
  const u16 kind = arg->GetType();
  if (!IsEvaluable(kind)) return 0;
  NxSubClassElem* sub = SubClassOf(tree);
  NxMetaType* linked = GetLinkedDesc();
  NxMetaPersClass* cls = linked != nullptr ? linked->cast2NxMetaPersClass() : nullptr;
  if (accmeth == NxDIRECT) {
    if (sub == nullptr) return Refuse(result, ERR_NX_NOT_IMPL);
    if (cls == nullptr) return Refuse(result, ERR_NX_NO_CLASSDESC);
    return sub->Compare(arg, cls, NxDIRECT, 0, NumArrItems, result);
  }
  if (kind == NxQTCA_BUFFER) {
    // In a record a pointer member is stored as a reference, so an element that is no sub-class
    // element compares the reference in place.
    if (sub == nullptr) return TypedCompare(tree, arg, 0, NumArrItems, result);
    if (cls == nullptr) return Refuse(result, ERR_NX_NO_CLASSDESC);
    return sub->Compare(arg, cls, accmeth, 0, NumArrItems, result);
  }
  auto* mem = static_cast<NxQTMemoryCmpArgs*>(arg);
  NxObject* object = mem->DeRefCurAsNxObjectPtr(cls);
  if (sub == nullptr) {
    NxRef ref;
    if (object != nullptr) object->GetRef(ref);
    // In memory the member holds a pointer, not a reference, so the reference is taken from the
    // object and compared through a temporary. A null pointer compares as the zero reference.
    return CompareRefCopy(tree, mem, object != nullptr ? &ref : nullptr, result);
  }
  if (cls == nullptr) return Refuse(result, ERR_NX_NO_CLASSDESC);
  NxQTElem* subTree = sub->GetSubTree();
  // With no object to test, the member counts as a match only when the sub-tree carries the sort
  // attribute; an ordinary condition fails on a null pointer.
  if (object == nullptr) return subTree != nullptr && subTree->HasAttr(NxQTA_SORT_SUBTREE) ? 1 : 0;
  // The copy is set up for the pointed object, while mem has to stay on the outer object for the
  // elements still to be evaluated.
  NxQTMemoryCmpArgs copy(mem);
  const int prepared = copy._InitCompare(object, 0xFFFFFFFF);
  NxRef ref;
  object->GetRef(ref);
  if (prepared < 0 || subTree == nullptr || sub->IsScope(ref) == 0) return 0;
  NxMgr* mgr = mem->base != nullptr ? mem->base->GetNxMgr() : nullptr;
  if (mgr == nullptr) return Refuse(result, ERR_NX_NOT_ASSIGNED);
  int code = 0;
  const int truth = mgr->CompareObject(nullptr, subTree, &copy, nullptr, nullptr, code, nullptr);
  Keep(result, code);
  // A negative code overrides whatever truth the manager returned; a warning leaves it standing.
  return code < 0 ? 0 : truth;
}

// ---- Type descriptions ---------------------------------------------------------

int NxMetaType::Compare(NxQTree*, NxQTCmpArg*, int& result) {
  return Refuse(result, ERR_NX_NOT_IMPL);
}

int NxMetaBasicType::Compare(NxQTree* tree, NxQTCmpArg* arg, int& result) {
  // A basic type is one value with nothing beneath it, hence the refusal of sub-class elements and
  // the fixed count of 1.
  if (SubClassOf(tree) != nullptr) return Refuse(result, ERR_NX_NOT_IMPL);
  return TypedCompare(tree, arg, 0, 1, result);
}

int NxMetaContainerSet::Compare(NxQTree*, NxQTCmpArg*, int& result) {
  return Refuse(result, ERR_NX_NOT_IMPL);
}

// Evaluates the tree on one embedded object. In a record it opens a view on the object's part of
// the buffer; in memory it sets up a new argument at the object's address. Either way the tree
// sees a copy, so the outer argument keeps its own class description.
int NxMetaClass::Compare(NxQTree* tree, NxQTCmpArg* arg, int& result) {
  if (tree == nullptr) return 0;
  const u16 kind = arg->GetType();
  if (kind == NxQTCA_BUFFER) {
    auto* buffer = static_cast<NxQTBufCmpArgs*>(arg);
    if (buffer->classBuffer == nullptr) return Refuse(result, ERR_NX_ILLEGAL_PARAMETER);
    // The embedded object's own class part, read-only; the outer part
    // moves past it when the view ends.
    NxClassBuffer part(buffer->classBuffer, varParams, fixedParamSize, 1);
    NxQTBufCmpArgs copy(buffer);
    copy.classDesc = this;
    // The copy points at part, a local, so it must not be used beyond this block. The tree has to
    // be evaluated before Pos2End closes the view and lets the outer buffer move on.
    copy.classBuffer = &part;
    const int truth = tree->Compare(&copy, result);
    (void)part.Pos2End();  // a damaged end shows in the next member's read
    return truth;
  }
  if (!IsMemory(kind)) return 0;
  auto* mem = static_cast<NxQTMemoryCmpArgs*>(arg);
  NxQTMemoryCmpArgs copy(mem);
  // There is no object pointer for an embedded instance, so the copy is set up from its address
  // and this class. Member parameters in the tree add their offsets to the image of the argument
  // they are given.
  const int rc = copy._InitCompare(nullptr, 0xFFFFFFFF, mem->currentPosition, this);
  if (rc < 0) return Refuse(result, rc);
  return tree->Compare(&copy, result);
}

// Handles record buffers only; for references in memory the result is 0 with no code. The object
// is compared through the manager, under the transaction resource of the buffer being read.
int NxMetaOnDemand::Compare(NxQTree* tree, NxQTCmpArg* arg, int& result) {
  if (arg->GetType() != NxQTCA_BUFFER) return 0;
  NxMetaType* target = LinkedOf(refHandle);
  if (ClassOfDesc(target) == nullptr) return Refuse(result, ERR_NX_NO_CLASSDESC);
  auto* buffer = static_cast<NxQTBufCmpArgs*>(arg);
  NxBase* base = buffer->base;
  NxMgr* mgr = base != nullptr ? base->GetNxMgr() : nullptr;
  if (mgr == nullptr || buffer->classBuffer == nullptr) return Refuse(result, ERR_NX_NOT_ASSIGNED);
  NxQTBufCmpArgs copy(buffer);
  int code = 0;
  const int truth = mgr->CompareObject(buffer->classBuffer->GetTransactionResource(), tree, &copy,
                                       nullptr, nullptr, code, nullptr);
  Keep(result, code);
  return code < 0 ? 0 : truth;
}

// The elements of a set or container: how many there are, then the walk or
// the typed compare over them.
namespace {

// The 1 passed as fromSet marks the values as elements of a set. The walk then replaces the set's
// type by its element type and, in memory, fetches elements by index.
int CompareElements(NxMetaType* type, NxAccessMethod access, NxQTree* tree, NxQTCmpArg* arg,
                    u32 count, int& result) {
  if (NxSubClassElem* sub = SubClassOf(tree)) {
    return sub->Compare(arg, type, access, 1, count, result);
  }
  return TypedCompare(tree, arg, 1, count, result);
}

u32 SetCountInMemory(NxMetaType* type, NxQTMemoryCmpArgs* mem) {
  if (mem->currentPosition == nullptr) return 0;
  // These two set types are read as NxObjectSet, all others as NxSet. The walk makes the same
  // choice when it fetches elements, so a new set type has to be handled in both places. A null
  // position counts as an empty set.
  if (type->cast2NxMetaOnDemandSet() != nullptr || type->cast2NxMetaPersClassSet() != nullptr) {
    return reinterpret_cast<NxObjectSet*>(mem->currentPosition)->GetNum();
  }
  return SetAt(mem)->GetNum();
}

}  // namespace

int NxMetaSet::Compare(NxQTree* tree, NxQTCmpArg* arg, int& result) {
  const u16 kind = arg->GetType();
  u32 count = 0;
  if (kind == NxQTCA_BUFFER) {
    const int rc = ReadCount(static_cast<NxQTBufCmpArgs*>(arg), count);
    if (rc < 0) return Refuse(result, rc);
  } else if (IsMemory(kind)) {
    count = SetCountInMemory(this, static_cast<NxQTMemoryCmpArgs*>(arg));
  } else {
    return 0;
  }
  // itemaccmeth tells the walk whether the elements are stored in place or reached through
  // pointers.
  return CompareElements(this, itemaccmeth, tree, arg, count, result);
}

int NxMetaPersContainer::Compare(NxQTree* tree, NxQTCmpArg* arg, int& result) {
  const u16 kind = arg->GetType();
  if (kind != NxQTCA_BUFFER) {
    // The containers' element counts in memory come with their classes.
    return IsMemory(kind) ? Refuse(result, ERR_NX_NOT_IMPL) : 0;
  }
  auto* buffer = static_cast<NxQTBufCmpArgs*>(arg);
  if (buffer->classBuffer == nullptr) return Refuse(result, ERR_NX_ILLEGAL_PARAMETER);
  // The container's own members come first: read past them into scratch.
  std::unique_ptr<u8[]> scratch(new (std::nothrow) u8[memSize > 0 ? memSize : 1]());
  if (scratch == nullptr) return Refuse(result, ERR_NX_MEMORY);
  // The values read into scratch are thrown away; the calls matter because they move the buffer
  // forward. They must come before ReadCount, which reads the count at the current position.
  for (u32 k = 0; k < paramCount && params[k] != nullptr; ++k) {
    if (params[k]->GetBuffer(scratch.get(), buffer->classBuffer, 0) < 0) break;
  }
  u32 count = 0;
  const int rc = ReadCount(buffer, count);
  if (rc < 0) return Refuse(result, rc);
  return CompareElements(this, NxDIRECT, tree, arg, count, result);
}

// ---- The sub-class walk ----------------------------------------------------------

namespace {

// The walk's tally: hits, the kept code, and whether the loop must stop.
struct Tally {
  u32 hits = 0;
  int code = 0;
  // Set when a single hit settles the outcome; forAll is its counterpart, where a single miss
  // does. With neither set, every value is looked at, because the exact number of hits is needed.
  bool exist = false;
  bool forAll = false;

  // One value's outcome; false when the loop ends here.
  bool Value(int truth, int valueCode) {
    // The code is kept before the truth is looked at, so a warning survives even on a value that
    // ends the loop. A negative code stops the loop without counting a hit.
    Keep(code, valueCode);
    if (valueCode < 0) return false;
    if (truth != 0) {
      ++hits;
      return !exist;
    }
    return !forAll;
  }
};

}  // namespace

// Counts how many of the values satisfy the sub-tree, then compares that number with the element's
// count condition. The branches differ in where the values lie: embedded objects, stored
// references, pointers, or references whose evaluation is deferred to a merge pass. Each reports
// its values to the tally, except the merge pass, which adds the hits itself.
int NxSubClassElem::Compare(NxQTCmpArg* arg, NxMetaType* type, NxAccessMethod access, u16 fromSet,
                            u32 values, int& result) {
  const u16 kind = arg->GetType();
  // For a set the caller passes the set's own description; the elements are described by the type
  // linked to it. A null link is caught below as not implemented.
  if (fromSet != 0 && type != nullptr) type = type->GetLinkedDesc();
  Tally tally;
  // "At least one" can stop at the first hit, since further hits cannot change the answer.
  tally.exist = count == 1 && countCmpOp == (NxCMP_EQ | NxCMP_GT);
  // A count of 0xFFFFFFFF with equality means "all values", so the first miss decides.
  tally.forAll = count == 0xFFFFFFFF && countCmpOp == NxCMP_EQ;
  if (subTree == nullptr) {
    // Without a sub-tree there is no condition on the values, so all of them count and none is
    // read. A set of 3 elements gives 3 hits, which makes a pure test on the set's size possible.
    tally.hits = values;
  } else if (kind == NxQTCA_KEY || !IsEvaluable(kind) || type == nullptr) {
    tally.code = kind == NxQTCA_KEY ? ERR_NX_ILLEGAL_PARAMETER : ERR_NX_NOT_IMPL;
  } else {
    const bool sortSub = subTree->HasAttr(NxQTA_SORT_SUBTREE);
    NxMetaClass* cls = ClassOfDesc(type);
    const bool embedded = access == NxDIRECT && cls != nullptr &&
                          (cls->cast2NxMetaPersClass() != nullptr ||
                           cls->cast2NxMetaNonPersClass() != nullptr);
    NxMetaOnDemand* od = type->cast2NxMetaOnDemand();
    NxMetaPersClass* pointed = access == NxINDIRECT ? type->cast2NxMetaPersClass() : nullptr;
    if (kind == NxQTCA_BUFFER) {
      auto* buffer = static_cast<NxQTBufCmpArgs*>(arg);
      if (embedded) {
        for (u32 i = 0; i < values; ++i) {
          int c = 0;
          // Each call opens a view on one embedded object and moves the shared buffer past it, so
          // the loop needs no offset. That is why arg itself is passed, not a copy.
          const int t = type->Compare(subTree, arg, c);
          if (!tally.Value(t, c)) break;
        }
      } else if ((access == NxDIRECT && od != nullptr) || pointed != nullptr) {
        NxMgr* mgr = buffer->base != nullptr ? buffer->base->GetNxMgr() : nullptr;
        if (mgr == nullptr || buffer->classBuffer == nullptr) {
          tally.code = ERR_NX_NOT_ASSIGNED;
        } else {
          NxTransactionResource* resource = buffer->classBuffer->GetTransactionResource();
          // Stays true for an empty set too, so the sort value is also cleared when there was no
          // reference at all.
          bool allNull = true;
          for (u32 i = 0; i < values; ++i) {
            NxRef ref;
            // References lie one after another in the record, and each read moves to the next. It
            // has to happen for every value, even those skipped afterwards.
            if (buffer->classBuffer->Get(&ref, NxREF_T, 1) <= 0) {
              Keep(tally.code, ERR_NX_OVERFLOW);
              break;
            }
            if (!ref.IsValid()) {
              // A null reference has no object to test; it counts as a hit only for a sort
              // sub-tree, so that objects without a target are not dropped from a sorted result.
              if (!tally.Value(sortSub ? 1 : 0, 0)) break;
              continue;
            }
            allNull = false;
            // An object outside the element's scope is a miss without being compared, and so ends
            // an "all values" walk.
            if (IsScope(ref) == 0) {
              if (!tally.Value(0, 0)) break;
              continue;
            }
            NxQTBufCmpArgs copy(buffer);
            // The copy must describe the referenced object, not the record being read: its
            // reference is set, and the outer class description and buffer are removed. The outer
            // buffer stays on the next reference.
            copy.ref = ref;
            copy.classDesc = nullptr;
            copy.classBuffer = nullptr;
            int c = 0;
            const int t = mgr->CompareObject(resource, subTree, &copy, nullptr, nullptr, c, nullptr);
            if (!tally.Value(t, c)) break;
          }
          if (allNull && sortSub && tally.code >= 0) {
            // No referenced object was there to supply a sort value, so the one held by the
            // argument is cleared; otherwise a value from earlier could be taken for this
            // object's.
            const int cleared = ClearSortValue(arg->sortValues);
            if (cleared != 0) tally.code = cleared;
          }
        }
      } else {
        tally.code = ERR_NX_NOT_IMPL;
      }
    } else {
      auto* mem = static_cast<NxQTMemoryCmpArgs*>(arg);
      NxQTMemoryCmpArgs copy(mem);
      NxQRefList* list = copy.GetList(refListIndex);
      // The first element to use the list puts itself there as its query tree; an entry already
      // present is left alone.
      if (list != nullptr && list->queryTree == nullptr) list->queryTree = this;
      if (embedded) {
        const u32 size = cls->GetMemSize();
        NxSet* set = fromSet != 0 ? SetAt(mem) : nullptr;
        std::unique_ptr<u8[]> scratch;
        // Set elements are copied out one at a time into this buffer, which is reused for each. A
        // failed allocation is reported inside the loop, so an empty set causes no error.
        if (set != nullptr) scratch.reset(new (std::nothrow) u8[size > 0 ? size : 1]());
        u8* at = mem->currentPosition;
        for (u32 i = 0; i < values; ++i) {
          if (set != nullptr) {
            if (scratch == nullptr) {
              Keep(tally.code, ERR_NX_MEMORY);
              break;
            }
            if (set->Seek(static_cast<int>(i), NxSTART) < 0 || set->baseGet(scratch.get()) < 0) break;
            copy.currentPosition = scratch.get();
          } else {
            // Array items lie side by side: with a size of 40 the items are tested at offsets 0,
            // 40 and 80 from the member's position.
            copy.currentPosition = at;
            at += size;
          }
          int c = 0;
          const int t = type->Compare(subTree, &copy, c);
          if (!tally.Value(t, c)) break;
        }
      } else if (pointed != nullptr) {
        auto* set = fromSet != 0 ? reinterpret_cast<NxObjectSet*>(mem->currentPosition) : nullptr;
        NxMgr* mgr = mem->base != nullptr ? mem->base->GetNxMgr() : nullptr;
        u8* at = mem->currentPosition;
        for (u32 i = 0; i < values; ++i) {
          NxObject* object = nullptr;
          if (set != nullptr) {
            if (set->Get(object, static_cast<int>(i), NxSTART) < 0) break;
          } else {
            copy.currentPosition = at;
            object = copy.DeRefCurAsNxObjectPtr(pointed);
            // The array holds pointers, so the step is the size of a pointer and not that of the
            // class.
            at += sizeof(void*);
          }
          // A missing object is no hit, and the walk goes on.
          if (object == nullptr) {
            if (!tally.Value(0, 0)) break;
            continue;
          }
          // Makes the copy describe this object. On failure the comparison is skipped, but control
          // still reaches Unget below, so the object taken from the set is given back.
          int c = copy._InitCompare(object, 0xFFFFFFFF);
          int t = 0;
          NxRef ref;
          object->GetRef(ref);
          if (c >= 0) {
            // A non-negative return from the set-up is not an outcome of the comparison and must
            // not end up in the tally.
            c = 0;
            if (!ref.IsValid()) {
              t = sortSub ? 1 : 0;
            } else if (IsScope(ref) != 0) {
              if (mgr == nullptr) {
                c = ERR_NX_NOT_ASSIGNED;
              } else {
                t = mgr->CompareObject(nullptr, subTree, &copy, nullptr, nullptr, c, nullptr);
              }
            }
          }
          if (set != nullptr) (void)set->Unget(object);  // the set keeps its own link
          if (!tally.Value(t, c)) break;
        }
      } else if (access == NxDIRECT && od != nullptr && kind == NxQTCA_MEMORY) {
        auto* set = fromSet != 0 ? reinterpret_cast<NxObjectSet*>(mem->currentPosition) : nullptr;
        u8* at = mem->currentPosition;
        for (u32 i = 0; i < values; ++i) {
          // The objects behind these references are not compared here. Each valid reference in
          // scope is put on the list for a deferred query, and its answer is counted in the merge
          // pass.
          NxOnDemand fetched;
          NxRef ref;
          if (set != nullptr) {
            if (set->Get(fetched, static_cast<int>(i), NxSTART) < 0) break;
            ref = fetched.GetRef();
          } else {
            copy.currentPosition = at;
            NxOnDemand* member = copy.DeRefCurAsNxOnDemandPtr(od);
            if (member != nullptr) ref = member->GetRef();
            // Steps by the described size of the member, falling back to the size of NxOnDemand if
            // the description gives none, so that the loop still moves forward.
            at += od->GetMemSize() > 0 ? od->GetMemSize() : sizeof(NxOnDemand);
          }
          int t = 0;
          int c = 0;
          if (!ref.IsValid()) {
            t = sortSub ? 1 : 0;
          } else if (IsScope(ref) != 0) {
            if (list == nullptr) {
              c = ERR_NX_ILLEGAL_PARAMETER;
            } else {
              NxQRef collected;
              collected.ref = ref;
              // Ties the reference to the object it came from; the merge pass finds its answers by
              // this number.
              collected.position = mem->objectIndex;
              c = list->Append(collected);
              // Marks the outcome as open. The warning reaches the end of the function through the
              // tally and makes it return 1 there.
              if (c >= 0) c = WRN_NX_UNCOMPARED;
            }
          }
          if (set != nullptr) (void)set->Unget(fetched);
          if (!tally.Value(t, c)) break;
        }
      } else if (access == NxDIRECT && od != nullptr) {
        // The merge pass: the answers the deferred query gave for the
        // references this object collected, taken from the list's end.
        // The pass runs from the last object to the first; answers of a
        // later object whose comparison was decided without this element
        // are left over and go first.
        if (list == nullptr) {
          tally.code = ERR_NX_ILLEGAL_PARAMETER;
        } else {
          while (list->GetCount() > 0) {
            NxQRef last;
            if (list->Get(last, 0, NxEND) < 0) break;
            // Say objectIndex is 5 and the list ends in positions 4, 5, 5, 7. The 7 is dropped,
            // both 5s are removed and counted if matched, and the 4 ends the loop.
            if (last.position > mem->objectIndex) {
              (void)list->Delete(0);
              continue;
            }
            // This answer belongs to an earlier object and must stay on the list until the pass
            // gets to that object.
            if (last.position != mem->objectIndex) break;
            (void)list->Delete(0);  // the position is on the element just read
            if ((last.state & NxQRef::kMatched) != 0) ++tally.hits;
          }
        }
      } else {
        tally.code = ERR_NX_NOT_IMPL;
      }
    }
  }
  u32 hits = tally.hits;
  Keep(result, tally.code);
  // The object has to stay in the running while its references are unanswered, so it passes for
  // now. This test must come before the count condition, as the hits are not complete yet.
  if (tally.code == WRN_NX_UNCOMPARED) return 1;
  if (tally.code < 0) return 0;
  // With no count condition, one hit is enough.
  if (countCmpOp == 0) return hits != 0 ? 1 : 0;
  // The condition compares with 0xFFFFFFFF, so a full count is turned into that number: 3 hits of
  // 3 become 0xFFFFFFFF, while 2 of 3 stay 2 and fail. An empty set has 0 hits of 0 values and
  // therefore satisfies "all".
  if (tally.forAll && hits == values) hits = 0xFFFFFFFF;
  return ValEval(hits);
}

// ---- The seal check --------------------------------------------------------------

int NxQTSealCheckElem::Compare(NxQTCmpArg* arg, int& result) {
  const u16 kind = arg->GetType();
  // These kinds offer no stored seal to check, so the element passes and leaves the decision to
  // the rest of the query.
  if (kind == NxQTCA_MERGE || kind == NxQTCA_FULLTEXT || kind == NxQTCA_KEY) return 1;
  if (sealMember == nullptr) return Refuse(result, ERR_NX_ILLEGAL_PARAMETER);
  int code = 0;
  // Goes through the member so that the argument is positioned on the seal first;
  // NxTypeMember::Compare then recognises this element and calls the overload below.
  const int truth = sealMember->Compare(this, arg, code);
  Keep(result, code);
  return code < 0 ? 0 : truth;
}

// The stored seal at the buffer's position against the expected one; one
// value whatever the count. Objects in memory carry no stored seal and
// count as equal.
int NxQTSealCheckElem::Compare(NxQTCmpArg* arg, u16 /*fromSet*/, u32 /*count*/, int& result) {
  const u16 kind = arg->GetType();
  if (kind == NxQTCA_KEY) return Refuse(result, ERR_NX_ILLEGAL_PARAMETER);
  // Comes before the test for memory, so without an expected seal or a type manager even an object
  // in memory does not match.
  if (sealImage == nullptr || types == nullptr) return 0;
  if (IsMemory(kind)) return 1;
  if (kind != NxQTCA_BUFFER) return 0;
  auto* buffer = static_cast<NxQTBufCmpArgs*>(arg);
  if (buffer->classBuffer == nullptr) return Refuse(result, ERR_NX_ILLEGAL_PARAMETER);
  void* at = nullptr;
  const int length = buffer->classBuffer->GetPtr(NxSEAL_T, 1, at);
  // A length of zero is refused like a failed read, so a missing seal gives an error code and not
  // a plain mismatch.
  if (length <= 0 || at == nullptr) return Refuse(result, ERR_NX_OVERFLOW);
  int warning = 0;
  const int c = types->Cmp(NxSEAL_T, static_cast<u32>(length), at, sealImageLength, sealImage, 0, 1,
                           NX_FORMAT_RECORD, warning);
  // Both "full" variants are reported as the one general warning, so callers need to know only
  // that code.
  if (warning == WRN_NX_FULL_UNCOMPARABLE || warning == WRN_NX_FULL_UNCOMPARABLE1) {
    warning = WRN_NX_UNCOMPARABLE;
  }
  // Cmp returns the order of the two values, so failures come through warning. It must be checked
  // first, as c means nothing after an error.
  if (warning < 0) return Refuse(result, warning);
  Keep(result, warning);
  return c == 0 ? 1 : 0;
}
