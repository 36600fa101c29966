// The compare arguments of query evaluation and the full-text expressions
// that a tree builds for a full-text index service.
#include <new>

#include "inc/nxbase.h"
#include "inc/nxerror.h"
#include "inc/nxmetatype.h"
#include "inc/nxobject.h"
#include "inc/nxqreflist.h"
#include "inc/nxqtcmparg.h"

// Holds the state of one comparison and composes full-text expressions from the parts of a
// condition. For comparisons in memory, _InitCompare settles the class description and the start
// address and marks the reference lists; UndoLastCompare then cuts those lists back to the marks
// if the comparison fails. For full text, an argument is either a constant, true or false, or an
// expression in text form, and SetNot and SetBoolOp fold constants where they can.
NxQTCmpArg::~NxQTCmpArg() = default;
NxQTBufCmpArgs::~NxQTBufCmpArgs() = default;
NxQTXCmpArgs::~NxQTXCmpArgs() = default;
NxQTMemMergeArgs::~NxQTMemMergeArgs() = default;
NxQTFTCmpArgs::~NxQTFTCmpArgs() = default;

// ---- NxQTMemoryCmpArgs ---------------------------------------------------------

NxQTMemoryCmpArgs::NxQTMemoryCmpArgs(NxQTMemoryCmpArgs* other)
    : NxQTCmpArg(*other),
      metaClass(other->metaClass),
      object(other->object),
      image(other->image),
      currentPosition(other->currentPosition),
      objectIndex(other->objectIndex),
      refLists(other->refLists),
      numRefLists(other->numRefLists) {}

NxQTMemoryCmpArgs::~NxQTMemoryCmpArgs() {
  if (ownsLists) delete[] refLists;
}

int NxQTMemoryCmpArgs::MakeLists(u16 count) {
  // Only the argument that made the lists frees them; a copy forgets its
  // shared pointer.
  if (ownsLists) delete[] refLists;
  // The fields are reset before the allocation, so a count of 0 or a failed allocation leaves no
  // lists, and the loops over numRefLists do nothing.
  refLists = nullptr;
  numRefLists = 0;
  ownsLists = false;
  if (count == 0) return 0;
  refLists = new (std::nothrow) NxQRefList[count];
  if (refLists == nullptr) return ERR_NX_MEMORY;
  numRefLists = count;
  ownsLists = true;
  return 0;
}

// Prepares the next comparison, either for an object or, when obj is null, for raw memory, which
// then needs a description from the caller. On a failed return only base can have changed; the
// image, the position and the marks still belong to the previous comparison.
int NxQTMemoryCmpArgs::_InitCompare(NxObject* obj, u32 position, void* memory,
                                    NxMetaClass* desc) {
  if (obj != nullptr) {
    if (obj->GetBase() != nullptr) base = obj->GetBase();
    const NxClassId id = obj->GetClassId();
    // A description passed in is used only if its id equals the object's class id. Otherwise the
    // right one is looked up in the dictionary of the object's own base.
    if (desc == nullptr || desc->GetDescId() != id) {
      NxBase* owner = obj->GetBase();
      if (owner == nullptr || owner->GetDictionary() == nullptr) return ERR_NX_NOT_ASSIGNED;
      NxMetaType* found = nullptr;
      const int rc = owner->GetDictionary()->GetWithVersion(&found, id);
      if (rc < 0) return rc;
      desc = found != nullptr ? found->cast2NxMetaClass() : nullptr;
      if (desc == nullptr) return ERR_NX_NO_CLASSDESC;
    }
    NxMetaPersClass* pers = desc->cast2NxMetaPersClass();
    image = static_cast<u8*>(pers != nullptr ? pers->Cast2Base(obj) : static_cast<void*>(obj));
    object = obj;
    // The value 0xFFFFFFFF means that the caller has no position to give, so the earlier index
    // stays.
    if (position != 0xFFFFFFFF) objectIndex = position;
  } else {
    if (desc == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
    image = static_cast<u8*>(memory);
    object = nullptr;
  }
  metaClass = desc;
  currentPosition = image;
  // Marking comes last, after every error return, because the marks decide what UndoLastCompare
  // removes.
  for (u16 i = 0; i < numRefLists; ++i) refLists[i].SetMark();
  return 0;
}

// Drops what each list collected since its mark: with a mark of 3 and five entries, entries 4 and
// 3 go and the first three stay.
void NxQTMemoryCmpArgs::UndoLastCompare() {
  for (u16 i = numRefLists; i > 0; --i) refLists[i - 1].Clear2LastPos();
}

// The current position holds a pointer to the object, so it is read once before the cast.
// DeRefCurAsNxOnDemandPtr differs: there the value lies at the position itself, and the address is
// cast directly.
NxObject* NxQTMemoryCmpArgs::DeRefCurAsNxObjectPtr(NxMetaPersClass* desc) {
  if (desc == nullptr || currentPosition == nullptr) return nullptr;
  void* stored = *reinterpret_cast<void**>(currentPosition);
  if (stored == nullptr) return nullptr;
  return desc->Cast2NxObject(stored);
}

NxOnDemand* NxQTMemoryCmpArgs::DeRefCurAsNxOnDemandPtr(NxMetaOnDemand* desc) {
  if (desc == nullptr || currentPosition == nullptr) return nullptr;
  return desc->Cast2NxOnDemand(currentPosition);
}

// ---- NxQTFTCmpArgs -----------------------------------------------------------

int NxQTFTCmpArgs::AddArg(const NxString& arg, const NxParameterSet* /*parameters*/) {
  text += arg;
  return 0;
}

// A constant is simply flipped and leaves the text empty, so value has to be looked at before
// text. An expression such as a becomes NOT(a).
void NxQTFTCmpArgs::SetNot(NxQTFTCmpArgs* other) {
  // Taken before the text is emptied: other may be this argument.
  const FtVal v = other->value;
  const NxString inner = other->text;
  text = "";
  if (v == kFalse) {
    value = kTrue;
  } else if (v == kTrue) {
    value = kFalse;
  } else {
    text = NxString("NOT(") + inner + NxString(")");
    value = kExpression;
  }
}

namespace {

// This becomes `expr` itself (negated when `negate`): XOR and NXOR of an
// expression with a constant.
void TakeSide(NxQTFTCmpArgs* target, NxQTFTCmpArgs* expr, bool negate) {
  if (negate) {
    target->SetNot(expr);
  } else {
    const NxString copy = expr->text;
    target->text = copy;
    target->value = NxQTFTCmpArgs::kExpression;
  }
}

}  // namespace

// Any other operator code also returns 0 but leaves this argument as it was.
int NxQTFTCmpArgs::SetBoolOp(u16 op, NxQTFTCmpArgs* a, NxQTFTCmpArgs* b) {
  if (op != 0x101 && op != 0x102 && op != 0x104 && op != 0x108) return 0;
  // The sides may be this argument: work on copies.
  NxQTFTCmpArgs left(a->text, a->value);
  NxQTFTCmpArgs right(b->text, b->value);
  text = "";
  const NxString sep(", ");
  const bool le = left.value == kExpression;
  const bool re = right.value == kExpression;
  switch (op) {
    case 0x101:  // AND
      if (left.value == kFalse || right.value == kFalse) {
        value = kFalse;
      } else if (left.value == kTrue && right.value == kTrue) {
        value = kTrue;
      } else {
        text = NxString("AND(") + left.text + sep + right.text + NxString(")");
        value = kExpression;
      }
      break;
    case 0x102:  // OR
      if (left.value == kTrue || right.value == kTrue) {
        value = kTrue;
      } else if (left.value == kFalse && right.value == kFalse) {
        value = kFalse;
      } else {
        text = NxString("OR(") + left.text + sep + right.text + NxString(")");
        value = kExpression;
      }
      break;
    case 0x104:  // XOR: with a constant side, that side or its negation
      if (!le && !re) {
        value = left.value != right.value ? kTrue : kFalse;
      } else if (!le) {
        // True XOR x is NOT x, and false XOR x is x, so only a true constant negates the other
        // side.
        TakeSide(this, &right, left.value == kTrue);
      } else if (!re) {
        TakeSide(this, &left, right.value == kTrue);
      } else {
        // XOR is spelled out with AND, OR and NOT. For a and b the text is OR( AND(a, NOT(b)),
        // AND(NOT(a), b) ), which is why each side appears twice.
        text = NxString("OR( AND(") + left.text + NxString(", NOT(") + right.text +
               NxString(")), AND(NOT(") + left.text + NxString("), ") + right.text +
               NxString(") )");
        value = kExpression;
      }
      break;
    default:  // NXOR
      if (!le && !re) {
        value = left.value == right.value ? kTrue : kFalse;
      } else if (!le) {
        // The mirror of XOR: false NXOR x is NOT x, and true NXOR x is x.
        TakeSide(this, &right, left.value == kFalse);
      } else if (!re) {
        TakeSide(this, &left, right.value == kFalse);
      } else {
        // For a and b this gives OR( AND(a, b), AND(NOT(a), NOT(b)) ).
        text = NxString("OR( AND(") + left.text + sep + right.text +
               NxString("), AND(NOT(") + left.text + NxString("), NOT(") + right.text +
               NxString(")) )");
        value = kExpression;
      }
      break;
  }
  return 0;
}
