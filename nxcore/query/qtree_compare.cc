// Evaluation of query trees: whether one object satisfies the tree, decided
// against an index key, an object in memory, a stored record (through the
// member paths) or turned into a full-text expression.
//
// Every element reports through `result`: an error always wins (and the
// truth value is then false), otherwise the first warning is kept. Each
// element works with a code of its own and merges it in at the end, so
// that operators see what each side said.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "inc/nxbuffer.h"
#include "inc/nxerror.h"
#include "inc/nxindexmp.h"
#include "inc/nxmember.h"
#include "inc/nxmetatype.h"
#include "inc/nxqsortvalue.h"
#include "inc/nxqtcmparg.h"
#include "inc/nxquery.h"
#include "inc/nxset.h"
#include "inc/nxsynch.h"
#include "inc/nxtypmgr.h"
#include "nxcore/inc/nxqtelem.h"
#include "nxcore/query/compare_codes.h"

namespace {

constexpr u8 kKeyFormat = 0x81;
constexpr u8 kKeyFormatByCodeSet = 0xC1;

using nxquery::Keep;

// The type manager's "not fully comparable" warnings become 2101 at once.
int Uncomparable(int code) {
  return code == WRN_NX_FULL_UNCOMPARABLE || code == WRN_NX_FULL_UNCOMPARABLE1
             ? WRN_NX_UNCOMPARABLE
             : code;
}

// A true answer that carries 2101 only says that the object may satisfy
// the element, one that carries 2102 that it was not compared yet:
// negating it must not turn the candidate into a reject.
int Negate(int truth, u16 negation, int code) {
  if (negation == 0) return truth;
  if (truth != 0 && (code == WRN_NX_UNCOMPARABLE || code == WRN_NX_UNCOMPARED)) return 1;
  return truth != 0 ? 0 : 1;
}

// One pass of a typed comparison: its warning kept (an error ends the
// walk), a true pass counted; false when the walk ends here: an error,
// the hit of an EXIST, the miss of a FORALL.
bool CountPass(int truth, int warning, bool exist, bool forAll, int& code, u32& hits) {
  warning = Uncomparable(warning);
  if (warning < 0) {
    code = warning;
    return false;
  }
  Keep(code, warning);
  if (truth != 0) {
    ++hits;
    return !exist;
  }
  return !forAll;
}

NxIndexMemberMP* MemberPath(NxMemberElem* e) {
  return e->GetIdxMP() != nullptr ? e->GetIdxMP()->cast2NxIndexMemberMP() : nullptr;
}

// The bytes a key component occupies in the key: its key length, never
// more than what is left.
u32 ComponentKeyLength(NxMemberElem* e, const NxQTXCmpArgs* key) {
  NxIndexMemberMP* path = MemberPath(e);
  if (path == nullptr) return 0;
  return std::min<u32>(path->KeyLength(), key->keyLength);
}

void StepKey(NxMemberElem* e, NxQTXCmpArgs* key) {
  if (!e->HasAttr(NxQTA_INCREMENT_PTR)) return;
  const u32 step = ComponentKeyLength(e, key);
  key->key += step;
  key->keyLength -= step;
}

// The key bytes a component is compared over: the rest of the key, or for
// a component of a compound key its compare length, for a variable one the
// smaller of the key bytes' own length and the component's key length.
u32 ComparedKeyLength(NxMemberElem* e, const NxQTXCmpArgs* key, char type, u16 count,
                      u8 format) {
  u32 length = key->keyLength;
  NxIndexMemberMP* path = MemberPath(e);
  if (e->GetCompPos() != -1 && path != nullptr) {
    u32 compared = path->fixedKeyLength;
    if (compared == 0) {
      const u32 own = e->GetTypeMgr()->DiskLenGet(type, key->key, format, count, kKeyFormat);
      compared = std::min<u32>(own, path->KeyLength());
    }
    length = std::min(length, compared);
  }
  return length;
}

// The member path: the element's member parameter in the argument's
// class (the cached one while the class is the same description), then
// the descent into the member.
int Descend(NxMemberElem* e, NxQTCmpArg* arg, int& code) {
  NxMetaClass* cls = nullptr;
  if (arg->GetType() == NxQTCA_BUFFER) {
    NxMetaType* desc = static_cast<NxQTBufCmpArgs*>(arg)->classDesc;
    cls = desc != nullptr ? desc->cast2NxMetaClass() : nullptr;
  } else {
    cls = static_cast<NxQTMemoryCmpArgs*>(arg)->metaClass;
  }
  NxMemberParam* param = e->GetCachedParam();
  if (param == nullptr || cls == nullptr || e->GetCachedParamClass() != cls) {
    const int rc = e->FindMemberParam(arg->base, cls, param);
    if (rc < 0 || param == nullptr) {
      Keep(code, rc < 0 ? rc : ERR_NX_NO_MEMBER);
      return 0;
    }
  }
  return param->Compare(e, arg, code);
}

// The neutral value of a full-text condition outside full-text mode: true
// under an AND (it must not exclude), false under any other operator.
int FullTextNeutral(NxQTElem* e) {
  for (NxQTElem* at = e->GetParent(); at != nullptr; at = at->GetParent()) {
    if ((at->GetQTreeType() & NxQT_BOOLOP) != 0) return at->GetQTreeType() == NxQT_AND ? 1 : 0;
  }
  return 1;
}

}  // namespace

// ---- Plain operations ------------------------------------------------------

u16 NxMemberElem::ValEval(u32 hits) const {
  return ((countCmpOp & NxCMP_EQ) != 0 && hits == count) ||
                 ((countCmpOp & NxCMP_LT) != 0 && hits < count) ||
                 ((countCmpOp & NxCMP_GT) != 0 && hits > count)
             ? 1
             : 0;
}

u16 NxTypeElem::Eval(int c) const {
  return ((relation & NxCMP_EQ) != 0 && c == 0) || ((relation & NxCMP_GT) != 0 && c > 0) ||
                 ((relation & NxCMP_LT) != 0 && c < 0)
             ? 1
             : 0;
}

const u8* NxTypeElem::MakeKeyValue() {
  if (keyValue != nullptr || storedValue == nullptr || typeMgr == nullptr) return keyValue;
  const u32 stored = typeMgr->DiskLenGet(baseTypeId, storedValue, NX_FORMAT_RECORD, numElements,
                                         NX_FORMAT_RECORD);
  const u32 length = typeMgr->DiskLenGet(baseTypeId, storedValue, kKeyFormat, numElements,
                                         NX_FORMAT_RECORD);
  if (static_cast<i32>(stored) <= 0 || static_cast<i32>(length) <= 0) return nullptr;
  u8* made = static_cast<u8*>(std::malloc(length));
  if (made == nullptr) return nullptr;
  const u32 written = typeMgr->Translate(baseTypeId, made, kKeyFormat, length, storedValue,
                                         NX_FORMAT_RECORD, stored, numElements);
  if (static_cast<i32>(written) <= 0) {
    std::free(made);
    return nullptr;
  }
  keyValue = made;
  keyValueLength = written;
  return keyValue;
}

// ---- Constants -------------------------------------------------------------------

int NxTrueElem::Compare(NxQTCmpArg* /*arg*/, int& /*result*/) { return 1; }
int NxFalseElem::Compare(NxQTCmpArg* /*arg*/, int& /*result*/) { return 0; }

// ---- Member conditions -------------------------------------------------------

int NxTypeElem::Compare(NxQTCmpArg* arg, int& result) {
  if (HasAttr(NxQTA_HIDDEN)) return 1;
  switch (arg->GetType()) {
    case NxQTCA_KEY: {
      auto* key = static_cast<NxQTXCmpArgs*>(arg);
      if (key->key == nullptr) return HasAttr(NxQTA_SHADOWED) ? 1 : 0;
      int code = 0;
      int truth = 1;
      if ((!HasAttr(NxQTA_INDEXED) && compPos == -1) || MakeKeyValue() == nullptr ||
          typeMgr == nullptr) {
        code = WRN_NX_UNCOMPARABLE;
      } else {
        const u32 length = ComparedKeyLength(this, key, baseTypeId, numElements, kKeyFormat);
        int warning = 0;
        const int c = typeMgr->Cmp(baseTypeId, length, key->key, keyValueLength, keyValue,
                                   modifiers, numElements, kKeyFormat, warning);
        warning = Uncomparable(warning);
        if (warning == WRN_NX_UNCOMPARABLE) {
          code = WRN_NX_UNCOMPARABLE;
        } else if (warning < 0) {
          code = warning;
          truth = 0;
        } else {
          truth = Eval(c);
          // A truncated key that equals the value cannot decide a strict
          // operator.
          if (truth == 0 && warning != 0 && (relation & NxCMP_EQ) == 0 && c == 0) truth = 1;
          if (warning != 0) code = warning;
        }
        if (truth != 0 && HasAttr(NxQTA_CODESET_OR_CANDIDATES) && code >= 0) {
          code = WRN_NX_UNCOMPARABLE;
        }
      }
      StepKey(this, key);
      if (code < 0) {
        Keep(result, code);
        return 0;
      }
      truth = Negate(truth, negation, code);
      Keep(result, code);
      return truth;
    }
    case NxQTCA_BUFFER:
    case NxQTCA_MEMORY:
    case NxQTCA_MERGE: {
      // The second pass of a query in memory compares the condition
      // again: true there would decide an OR, NOT or XOR whose
      // sub-query found nothing.
      if (arg->GetType() == NxQTCA_BUFFER && HasAttr(NxQTA_SHADOWED)) return 1;
      int code = 0;
      const int truth = Descend(this, arg, code);
      Keep(result, code);
      if (code < 0) return 0;
      return Negate(truth, negation, code);
    }
    default:  // full-text arguments
      return 1;
  }
}

// The elements of the set in memory at the argument's position, one pass
// each, under the set's section; the code of the walk.
int NxTypeElem::CompareSetValues(NxQTCmpArg* arg, bool counted, bool exist, bool forAll, u32 n,
                                 u32& hits, int& truth) {
  auto* mem = static_cast<NxQTMemoryCmpArgs*>(arg);
  if (mem->currentPosition == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  // References in sets in memory are the object sets' own.
  if (baseTypeId == NxREF_T || baseTypeId == NxOBJID_T) return ERR_NX_NOT_IMPL;
  auto* set = reinterpret_cast<NxSet*>(mem->currentPosition);
  const void* value = GetMemoryValue();
  const bool pointers = set->GetAccMethod() == NxINDIRECT;
  int code = 0;
  NxMTObjGuard section(set);
  const u32 passes = std::min<u32>(n, set->GetNum());
  for (u32 i = 0; i < passes; ++i) {
    void* element = set->Element(i);
    if (element != nullptr && pointers) element = *static_cast<void**>(element);
    if (element == nullptr) break;
    int warning = 0;
    const int c = typeMgr->Cmp(baseTypeId, 0, element, 0, value, modifiers, 1, NX_FORMAT_MEMORY,
                               warning);
    truth = Eval(c);
    if (!CountPass(truth, warning, exist, forAll, code, hits) || !counted) break;
  }
  return code;
}

// The values of a member at the argument's position: one pass over all of
// them, or, with a count condition, one pass per value, counting hits.
int NxTypeElem::Compare(NxQTCmpArg* arg, u16 fromSet, u32 n, int& result) {
  const u16 kind = arg->GetType();
  if (kind == NxQTCA_KEY) {
    // Keys are compared by the element itself, never value by value.
    Keep(result, ERR_NX_ILLEGAL_PARAMETER);
    return 0;
  }
  const bool memory = kind == NxQTCA_MEMORY || kind == NxQTCA_MERGE;
  if (kind != NxQTCA_BUFFER && !memory) return 0;
  const bool counted = countCmpOp != 0;
  const bool forAll = count == 0xFFFFFFFF && countCmpOp == NxCMP_EQ;
  const bool exist = count == 1 && countCmpOp == (NxCMP_EQ | NxCMP_GT);
  const u8* value = memory ? static_cast<const u8*>(GetMemoryValue()) : storedValue;
  u32 hits = 0;
  int truth = 0;
  int code = 0;
  if (value == nullptr || typeMgr == nullptr) {
    // Nothing to compare with: the count condition alone decides.
    hits = n;
  } else if (memory && fromSet != 0) {
    code = CompareSetValues(arg, counted, exist, forAll, n, hits, truth);
  } else {
    const u32 passes = counted ? n : 1;
    const u32 perPass = counted ? 1 : n;
    const bool isRef = baseTypeId == NxREF_T || baseTypeId == NxOBJID_T;
    u32 valueLength = 0;
    u32 valueStep = 0;
    if (!memory) {
      valueLength = typeMgr->DiskLenGet(baseTypeId, value, NX_FORMAT_RECORD, numElements,
                                        NX_FORMAT_RECORD);
      if (static_cast<i32>(valueLength) < 0) valueLength = 0;
      if (isRef && numElements > 1 && counted) valueStep = valueLength / numElements;
    }
    for (u32 i = 0; i < passes; ++i) {
      int warning = 0;
      int c = 0;
      if (!memory) {
        auto* buffer = static_cast<NxQTBufCmpArgs*>(arg);
        if (buffer->classBuffer == nullptr) {
          code = ERR_NX_ILLEGAL_PARAMETER;
          break;
        }
        // The buffer measures the stored value inside the record: a value
        // that reaches past it gives no pointer.
        void* at = nullptr;
        const int length = buffer->classBuffer->GetPtr(baseTypeId, static_cast<int>(perPass), at);
        if (length <= 0 || at == nullptr) {
          code = ERR_NX_OVERFLOW;
          break;
        }
        c = typeMgr->Cmp(baseTypeId, static_cast<u32>(length), at,
                         valueStep != 0 ? valueStep : valueLength, value, modifiers, perPass,
                         NX_FORMAT_RECORD, warning);
        if (valueStep != 0 && i + 1 < numElements) value += valueStep;
      } else {
        auto* mem = static_cast<NxQTMemoryCmpArgs*>(arg);
        if (mem->currentPosition == nullptr) {
          code = ERR_NX_ILLEGAL_PARAMETER;
          break;
        }
        c = typeMgr->Cmp(baseTypeId, 0, mem->currentPosition, 0, value, modifiers, perPass,
                         NX_FORMAT_MEMORY, warning);
        mem->currentPosition += typeMgr->MemLenGet(baseTypeId, perPass);
      }
      truth = Eval(c);
      if (!CountPass(truth, warning, exist, forAll, code, hits)) break;
    }
  }
  if (code < 0) {
    Keep(result, code);
    return 0;
  }
  Keep(result, code);
  if (!counted) return value != nullptr ? truth : 0;
  if (forAll && hits == n) hits = 0xFFFFFFFF;
  return ValEval(hits);
}

namespace {

// A slot's block of the value's length, filled with 0x60 when it is made
// anew; false without memory.
bool SizeSortSlot(NxQSortValue& slot, u32 length) {
  if (slot.length == length && slot.data != nullptr) return true;
  u8* block = static_cast<u8*>(std::malloc(length > 0 ? length : 1));
  if (block == nullptr) return false;
  std::memset(block, 0x60, length);
  std::free(slot.data);
  slot.data = block;
  slot.length = static_cast<u16>(length);
  return true;
}

}  // namespace

// The descriptor of the element's sort position, filled on first use.
void NxSortElem::FillSortDesc(NxQTCmpArg* arg) {
  if (arg->sortDescs == nullptr || arg->sortDescs[sortPos].compare != nullptr) return;
  NxQSortValueDesc& desc = arg->sortDescs[sortPos];
  desc.compare = typeMgr->CmpFuncPtrGet(baseTypeId);
  desc.numberOfValueElements = numElements;
  desc.order = sortOp;
  desc.maximumLength = firstLength;
  desc.flags = HasAttr(NxQTA_CODESET_OR_CANDIDATES) ? NxQSortValueDesc::kFormatC1 : 0;
}

// The value at the argument's position becomes the sort value: translated
// whole into the slot's key form, the slot then complete.
int NxSortElem::Compare(NxQTCmpArg* arg, u16 /*fromSet*/, u32 n, int& result) {
  const u16 kind = arg->GetType();
  if (arg->sortValues == nullptr || typeMgr == nullptr ||
      sortPos >= NxQSortValue::ArrayCount(arg->sortValues) || (numElements <= 1 && n == 0)) {
    return 1;
  }
  const void* at = nullptr;
  u32 length = 0;
  u8 from = NX_FORMAT_RECORD;
  if (kind == NxQTCA_BUFFER) {
    auto* buffer = static_cast<NxQTBufCmpArgs*>(arg);
    void* ptr = nullptr;
    const int got = buffer->classBuffer != nullptr
                        ? buffer->classBuffer->GetPtr(baseTypeId, numElements, ptr)
                        : -1;
    if (got <= 0 || ptr == nullptr) {
      Keep(result, ERR_NX_OVERFLOW);
      return 1;
    }
    at = ptr;
    length = static_cast<u32>(got);
  } else if (kind == NxQTCA_MEMORY || kind == NxQTCA_MERGE) {
    at = static_cast<NxQTMemoryCmpArgs*>(arg)->currentPosition;
    from = NX_FORMAT_MEMORY;
    if (at == nullptr) {
      Keep(result, ERR_NX_ILLEGAL_PARAMETER);
      return 1;
    }
  } else {
    return 1;
  }
  const u8 format = HasAttr(NxQTA_CODESET_OR_CANDIDATES) ? kKeyFormatByCodeSet : kKeyFormat;
  FillSortDesc(arg);
  const u32 full = typeMgr->DiskLenGet(baseTypeId, at, format, numElements, from);
  if (static_cast<i32>(full) <= 0 || full > 0xFFFF) {
    Keep(result, ERR_NX_OVERFLOW);
    return 1;
  }
  NxQSortValue& slot = arg->sortValues[sortPos];
  if (!SizeSortSlot(slot, full)) {
    Keep(result, ERR_NX_MEMORY);
    return 1;
  }
  typeMgr->Translate(baseTypeId, slot.data, format, full, at, from, length, numElements);
  slot.flags = static_cast<u16>(slot.flags | NxQSortValue::kFixed);
  return 1;
}

// Sort members never filter: they fill the sort values of the entry.
int NxSortElem::Compare(NxQTCmpArg* arg, int& result) {
  if (HasAttr(NxQTA_HIDDEN)) return 1;
  switch (arg->GetType()) {
    case NxQTCA_KEY: {
      auto* key = static_cast<NxQTXCmpArgs*>(arg);
      if (key->key == nullptr) return HasAttr(NxQTA_SHADOWED) ? 1 : 0;
      if (!HasAttr(NxQTA_INDEXED)) {
        Keep(result, WRN_NX_UNCOMPARABLE);
        return 1;
      }
      if (arg->sortValues == nullptr || typeMgr == nullptr ||
          sortPos >= NxQSortValue::ArrayCount(arg->sortValues)) {
        StepKey(this, key);
        return 1;
      }
      const u8 format = HasAttr(NxQTA_CODESET_OR_CANDIDATES) ? kKeyFormatByCodeSet : kKeyFormat;
      FillSortDesc(arg);
      u32 length = ComparedKeyLength(this, key, baseTypeId, numElements, format);
      // The length the key bytes claim for the whole value.
      u32 full = typeMgr->DiskLenGet(baseTypeId, key->key, format, numElements, kKeyFormat);
      if (static_cast<i32>(full) <= 0) full = length;
      if (secondLength > 0) length = std::min<u32>(length, static_cast<u32>(secondLength));
      length = std::min<u32>(length, 0xFFFF);
      NxQSortValue& slot = arg->sortValues[sortPos];
      const bool incomplete =
          length < full && (firstLength < 0 || static_cast<u32>(firstLength) > length);
      if (!SizeSortSlot(slot, length)) {
        Keep(result, ERR_NX_MEMORY);
        return 1;
      }
      typeMgr->Translate(baseTypeId, slot.data, format, length, key->key, kKeyFormat, length,
                         numElements);
      if (incomplete) {
        slot.flags = static_cast<u16>(slot.flags & ~NxQSortValue::kFixed);
        Keep(result, WRN_NX_UNCOMPARABLE);
      } else {
        slot.flags = static_cast<u16>(slot.flags | NxQSortValue::kFixed);
      }
      StepKey(this, key);
      return 1;
    }
    case NxQTCA_BUFFER:
    case NxQTCA_MEMORY: {
      // Without a sort-value array there is nothing to fill: the element
      // then adds no code, so a comparison that does not sort is not
      // failed by it.
      if (arg->sortValues == nullptr) return 1;
      if (sortPos >= NxQSortValue::ArrayCount(arg->sortValues) ||
          (arg->sortValues[sortPos].flags & NxQSortValue::kFixed) != 0) {
        return 1;
      }
      int code = 0;
      (void)Descend(this, arg, code);  // a sort element never filters
      Keep(result, code);
      return 1;
    }
    default:
      return 1;
  }
}

int NxFullTextElem::Compare(NxQTCmpArg* arg, int& /*result*/) {
  if (HasAttr(NxQTA_HIDDEN)) return 1;
  switch (arg->GetType()) {
    case NxQTCA_FULLTEXT: {
      auto* ft = static_cast<NxQTFTCmpArgs*>(arg);
      if (negation == 0) {
        ft->text = argument;
        ft->value = NxQTFTCmpArgs::kExpression;
      } else {
        NxQTFTCmpArgs expression(argument, NxQTFTCmpArgs::kExpression);
        ft->SetNot(&expression);
      }
      return negation != 0 ? 1 : 0;
    }
    case NxQTCA_BUFFER:
      if (HasAttr(NxQTA_SHADOWED)) return 1;
      // A full-text result searched as a plan node answers with the
      // plans; without one the condition stays neutral.
      return Negate(FullTextNeutral(this), negation, 0);
    case NxQTCA_KEY:
      if (static_cast<NxQTXCmpArgs*>(arg)->key == nullptr) return negation != 0 ? 1 : 0;
      return Negate(FullTextNeutral(this), negation, 0);
    case NxQTCA_MEMORY:
      return Negate(FullTextNeutral(this), negation, 0);
    case NxQTCA_MERGE:
      return 1;
    default:
      return negation != 0 ? 1 : 0;
  }
}

int NxSubClassElem::Compare(NxQTCmpArg* arg, int& result) {
  if (HasAttr(NxQTA_HIDDEN)) return 1;
  switch (arg->GetType()) {
    case NxQTCA_KEY: {
      auto* key = static_cast<NxQTXCmpArgs*>(arg);
      if (key->key == nullptr && HasAttr(NxQTA_SHADOWED)) return 1;
      if (subTree == nullptr || (!HasAttr(NxQTA_EMBEDDED) && planElem == nullptr)) return 0;
      int code = 0;
      int truth = subTree->Compare(arg, code);
      if (code < 0) {
        Keep(result, code);
        return 0;
      }
      if (countCmpOp != 0) {
        if (HasAttr(NxQTA_EMBEDDED) && subTree->cast2NxBoolOpElem() != nullptr) {
          Keep(code, WRN_NX_FULL_COMPARE_NEEDED);
        }
        const bool exist = count == 1 && countCmpOp == (NxCMP_EQ | NxCMP_GT);
        if (truth != 0 && !(exist && subTree->HasAttr(NxQTA_INDEXED))) truth = 0;
      }
      if (truth != 0 && HasAttr(NxQTA_NARROWER_SCOPE | NxQTA_SCOPE_NEGATED) &&
          key->key == nullptr) {
        truth = 0;
        Keep(code, WRN_NX_ADD_SCOPING);
      }
      truth = Negate(truth, negation, code);
      Keep(result, code);
      return truth;
    }
    case NxQTCA_BUFFER:
    case NxQTCA_MEMORY:
    case NxQTCA_MERGE: {
      if (arg->GetType() == NxQTCA_BUFFER && HasAttr(NxQTA_SHADOWED)) return 1;
      int code = 0;
      int truth = 0;
      if (arg->GetType() == NxQTCA_MERGE && refListIndex < 0) {
        // Decided in the first pass, without references left for the
        // database: compared again as there. True here would decide an OR,
        // NOT, XOR or NXOR beside a sub-query whose references are answered.
        NxQTMemoryCmpArgs first(static_cast<NxQTMemoryCmpArgs*>(arg));
        truth = Descend(this, &first, code);
      } else {
        truth = Descend(this, arg, code);
      }
      Keep(result, code);
      if (code < 0) return 0;
      return Negate(truth, negation, code);
    }
    default:
      return 1;
  }
}

int NxCompoundElem::Compare(NxQTCmpArg* arg, int& result) {
  if (HasAttr(NxQTA_HIDDEN)) return 1;
  switch (arg->GetType()) {
    case NxQTCA_BUFFER:
    case NxQTCA_KEY: {
      NxQTXCmpArgs* key = arg->GetType() == NxQTCA_KEY ? static_cast<NxQTXCmpArgs*>(arg) : nullptr;
      if (HasAttr(NxQTA_SHADOWED) && (key == nullptr || key->key == nullptr)) return 1;
      const u8* keyAt = key != nullptr ? key->key : nullptr;
      const u32 keyLeft = key != nullptr ? key->keyLength : 0;
      int truth = 1;
      for (u32 i = 0; i < GetNumComponents() && truth != 0; ++i) {
        NxQTElem* component = nullptr;
        const int rc = Get(component, static_cast<int>(i));
        if (rc < 0 || component == nullptr) {
          Keep(result, rc < 0 ? rc : ERR_NX_RANGE);
          truth = 0;
          break;
        }
        truth = component->Compare(arg, result);
        if (result < 0) truth = 0;
      }
      // The compound as a whole does not move the key.
      if (key != nullptr) {
        key->key = keyAt;
        key->keyLength = keyLeft;
      }
      return truth;
    }
    case NxQTCA_MEMORY:
      Keep(result, ERR_NX_NOT_IMPL);
      return 0;
    case NxQTCA_MERGE:
      return 0;
    default:
      return 1;
  }
}

int NxLeakElem::Compare(NxQTCmpArg* arg, int& result) {
  if (HasAttr(NxQTA_HIDDEN)) return 1;
  switch (arg->GetType()) {
    case NxQTCA_KEY: {
      auto* key = static_cast<NxQTXCmpArgs*>(arg);
      if (key->key == nullptr) return HasAttr(NxQTA_SHADOWED) ? 1 : 0;
      if (indexMP != nullptr) StepKey(this, key);
      return 1;
    }
    case NxQTCA_MEMORY:
      Keep(result, ERR_NX_NOT_IMPL);
      return 0;
    default:
      return 1;
  }
}

// ---- Boolean operators -------------------------------------------------------

int NxBoolOpElem::Compare(NxQTCmpArg* arg, int& result) {
  if (HasAttr(NxQTA_HIDDEN)) return 1;
  const u16 kind = arg->GetType();
  if (kind == NxQTCA_FULLTEXT) {
    NxQTFTCmpArgs a;
    NxQTFTCmpArgs b;
    int code = 0;
    if (left != nullptr) left->Compare(&a, code);
    if (code == 0 && right != nullptr) right->Compare(&b, code);
    // A side without full-text condition leaves its expression empty: it
    // restricts nothing the service can search. Under AND the other side
    // alone restricts; under the other operators nothing does. Spelling it
    // as an empty operand would hand the service a malformed expression.
    const bool aNone = a.value == NxQTFTCmpArgs::kExpression && a.text.IsEmpty();
    const bool bNone = b.value == NxQTFTCmpArgs::kExpression && b.text.IsEmpty();
    auto* out = static_cast<NxQTFTCmpArgs*>(arg);
    if (code == 0 && aNone != bNone) {
      const NxQTFTCmpArgs& other = aNone ? b : a;
      if (treeType == NxQT_AND) {
        out->text = other.text;
        out->value = other.value;
      } else {
        out->text = "";
        out->value = NxQTFTCmpArgs::kTrue;
      }
    } else if (code == 0 && !aNone) {
      code = out->SetBoolOp(treeType, &a, &b);
    }
    Keep(result, code);
    return code == 0 ? 1 : 0;
  }
  if (kind == NxQTCA_BUFFER && HasAttr(NxQTA_SHADOWED)) return 1;
  const bool isXor = treeType == NxQT_XOR || treeType == NxQT_NXOR;
  if (kind == NxQTCA_KEY && isXor && static_cast<NxQTXCmpArgs*>(arg)->key == nullptr) return 0;
  if (left == nullptr || right == nullptr) {
    Keep(result, ERR_NX_ILLEGAL_PARAMETER);
    return 0;
  }
  int leftCode = 0;
  const int l = left->Compare(arg, leftCode);
  if (leftCode < 0) {
    Keep(result, leftCode);
    return 0;
  }
  int rightCode = 0;
  int truth = 0;
  switch (treeType) {
    case NxQT_AND:
      if (l == 0) {
        Keep(result, leftCode);
        return 0;
      }
      truth = right->Compare(arg, rightCode);
      break;
    case NxQT_OR: {
      if (l != 0 && leftCode != WRN_NX_UNCOMPARED) {
        Keep(result, leftCode);
        return 1;
      }
      const int r = right->Compare(arg, rightCode);
      // A deferred side keeps the object as a candidate.
      truth = r != 0 || leftCode == WRN_NX_UNCOMPARED || rightCode == WRN_NX_UNCOMPARED ? 1 : 0;
      break;
    }
    default: {
      const int r = right->Compare(arg, rightCode);
      // A side that may only be true, or whose references are answered in
      // the second pass, decides nothing: the object stays a candidate.
      if (leftCode == WRN_NX_UNCOMPARABLE || rightCode == WRN_NX_UNCOMPARABLE ||
          leftCode == WRN_NX_UNCOMPARED || rightCode == WRN_NX_UNCOMPARED) {
        truth = 1;
      } else {
        const bool differ = (l != 0) != (r != 0);
        truth = (treeType == NxQT_XOR) == differ ? 1 : 0;
      }
      break;
    }
  }
  Keep(result, leftCode);
  Keep(result, rightCode);
  return rightCode < 0 ? 0 : truth;
}
