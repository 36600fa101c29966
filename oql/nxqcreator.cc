// The query creator: kernel queries per range variable and nesting level,
// the values and operators waiting for their member, the extents and
// result sets per class and level, and the run.
#include "oql/nxqcreator.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include "inc/nxallset.h"
#include "inc/nxbase.h"
#include "inc/nxbasiccontainer.h"
#include "inc/nxerror.h"
#include "inc/nxgenqry.h"
#include "inc/nxmember.h"
#include "inc/nxmetatype.h"
#include "inc/nxmetatypehandle.h"
#include "inc/nxobject.h"
#include "inc/nxobjset.h"
#include "inc/nxondemandset.h"
#include "inc/nxoqlerr.h"
#include "inc/nxquery.h"
#include "inc/nxtypmgr.h"
#include "oql/nxoqltyp.h"
#include "oql/nxsymtab.h"
#include "oql/oqlerror.h"
#include "oql/oqlhandle.h"
#include "oql/oqlvalue.h"

namespace {

constexpr u16 kAnyValue = NxCMP_ANY;  // a condition without value
constexpr u32 kDefaultCount = 1;
constexpr u16 kDefaultCountOp = NxCMP_GTE;  // at least one element
constexpr char kRefTypeId = 17;           // NxRef: a class member sorts as its reference

// The version takes part in the match, so two versions of one class are different classes for the
// lookups by class id and for the inheritance walk.
bool SameId(const NxClassId& a, const NxClassId& b) {
  return a.classNumber == b.classNumber && a.version == b.version;
}

NxClassId NullId() {
  NxClassId id;
  id.SetNull();
  return id;
}

NxClassId DescIdOf(NxMetaType* desc) {
  if (desc == nullptr || desc->GetHandle() == nullptr) return NullId();
  return desc->GetHandle()->GetDescId();
}

// The node that declares a symbol now: its source symbol's when it has one.
NxOqlTreeNode* DeclarationOf(const NxSymbol* symbol) {
  // The symbol must not be null. NxQueryList::FindQuery compares this node with the one stored
  // when the query was made, so a symbol that has since been declared anew does not pick up the
  // query of its earlier declaration.
  const NxSymbol* s = symbol->sourceSymbol != nullptr ? symbol->sourceSymbol : symbol;
  return s->declarationNode;
}

NxString Text(const char* a) { return NxString(a); }

// A missing type reads as no text, so the error messages can be joined without a check of their
// own.
const char* TypeName(const NxOqlType* type) { return type != nullptr ? type->name.StrGet() : ""; }

// A member name: the last step of a path.
NxString MemberName(const NxSymbol* member) {
  // For a tag `a.b.c` the last dot leaves `c`; a tag without a dot is taken whole, and a null tag
  // gives an empty name.
  const char* tag = member->tag != nullptr ? member->tag : "";
  const char* dot = std::strrchr(tag, '.');
  return NxString(dot != nullptr ? dot + 1 : tag);
}

// ---- Reading and writing the values of a condition --------------------

// A literal read as the three numbers of the conversion.
struct Numbers {
  // ReadNumbers fills the three forms from one literal and WriteNumbers picks the one that suits
  // the target, so the two functions need one switch each instead of a table of type pairs.
  i32 i = 0;
  double d = 0;
  i64 l = 0;
};

// d truncated toward zero into 32 bits; NaN gives 0 and values beyond the
// range its nearest end, where a plain cast is undefined.
i32 TruncateToI32(double d) {
  if (std::isnan(d)) return 0;
  if (d >= 2147483647.0) return std::numeric_limits<i32>::max();
  if (d <= -2147483648.0) return std::numeric_limits<i32>::min();
  return static_cast<i32>(d);
}

template <class T>
T Read(const void* value) {
  // Copying the bytes avoids reading through a cast pointer, so `value` need not be aligned for T.
  // It must point to at least sizeof(T) readable bytes.
  T v;
  std::memcpy(&v, value, sizeof v);
  return v;
}

// The integers of up to 32 bits set just `i` and break to the shared tail, which derives the other
// two forms. The floating and 64-bit types set the three forms themselves and return, because the
// tail would overwrite them. A type without a case ends in ERR_OQL_CONVERT_VALUE.
int ReadNumbers(u8 type, const void* value, Numbers& n) {
  switch (type) {
    case 0: n.i = Read<i8>(value); break;
    case 1: n.i = Read<i16>(value); break;
    case 2: case 7: n.i = Read<i32>(value); break;
    case 5: n.i = Read<u16>(value); break;
    case 6: case 8: n.i = static_cast<i32>(Read<u32>(value)); break;
    case 10: n.i = Read<u8>(value); break;
    case 3: case 4: {
      n.d = type == 3 ? Read<double>(value) : Read<float>(value);
      n.i = TruncateToI32(n.d);
      n.l = n.i;
      return 0;
    }
    case 26: case 42: case 43:
      n.l = Read<i64>(value);
      // The low 32 bits are kept as they are. ConvertCondition depends on this: a bound of
      // 4000000000 for an unsigned 32-bit member arrives here as a 64-bit integer, and its low
      // four bytes are exactly the image that member stores.
      n.i = static_cast<i32>(static_cast<u32>(static_cast<u64>(n.l)));
      n.d = n.i;
      return 0;
    default: return ERR_OQL_CONVERT_VALUE;
  }
  n.d = n.i;
  n.l = n.i;
  return 0;
}

// The value's image followed by the null flag 0.
void WithNullFlag(char* out, const void* image, u32 size) {
  std::memcpy(out, image, size);
  out[size] = 0;
}

// On success `buffer` is a new array that the caller frees with delete[], and `length` is its
// size. A type without a case returns before the allocation, so there is nothing to free then.
int WriteNumbers(u8 type, const Numbers& n, char*& buffer, u32& length) {
  // The zero fill matters for the forms with a null flag: a four-byte value has its flag in byte 4
  // but a length of 8, and bytes 5 to 7 are copied out as zeros. The size of 16 is the largest
  // length set below.
  char out[16] = {};
  // Signed and unsigned targets of one width share a case because just the low bits are stored: -1
  // becomes 0xFF in one byte, which is also the image of 255.
  const u8 low8 = static_cast<u8>(n.i);
  const u16 low16 = static_cast<u16>(n.i);
  const float f = static_cast<float>(n.d);
  switch (type) {
    case 0: case 10: length = 1; out[0] = static_cast<char>(low8); break;
    case 1: case 5: length = 2; std::memcpy(out, &low16, 2); break;
    case 2: case 6: case 7: case 8: length = 4; std::memcpy(out, &n.i, 4); break;
    case 3: length = 8; std::memcpy(out, &n.d, 8); break;
    case 4: length = 4; std::memcpy(out, &f, 4); break;
    case 26: case 42: case 43: length = 8; std::memcpy(out, &n.l, 8); break;
    case 27: length = 1; out[0] = n.i != 0 ? 1 : 0; break;
    case 28: case 29: length = 2; WithNullFlag(out, &low8, 1); break;
    case 30: case 31: length = 4; WithNullFlag(out, &low16, 2); break;
    case 32: case 33: case 34: case 35: length = 8; WithNullFlag(out, &n.i, 4); break;
    case 36: length = 8; WithNullFlag(out, &f, 4); break;
    case 37: length = 16; WithNullFlag(out, &n.d, 8); break;
    case 38: length = 12; WithNullFlag(out, &n.l, 8); break;
    case 44: case 45: length = 16; WithNullFlag(out, &n.l, 8); break;
    default: return ERR_OQL_CONVERT_VALUE;
  }
  buffer = new char[length];
  std::memcpy(buffer, out, length);
  return 0;
}

// The exact value of a literal of a number type.
bool ExactValue(u8 type, const void* value, long double& v) {
  // Unlike ReadNumbers, nothing is cut to 32 bits here, so FitBound sees how far a literal lies
  // outside the member's range. Type 43 is read as unsigned; read as signed, a value with the top
  // bit set would turn negative and fall on the wrong side of the range.
  switch (type) {
    case 0: v = Read<i8>(value); return true;
    case 1: v = Read<i16>(value); return true;
    case 2: case 7: v = Read<i32>(value); return true;
    case 5: v = Read<u16>(value); return true;
    case 6: case 8: v = Read<u32>(value); return true;
    case 10: v = Read<u8>(value); return true;
    case 3: v = Read<double>(value); return true;
    case 4: v = Read<float>(value); return true;
    case 26: case 42: v = Read<i64>(value); return true;
    case 43: v = Read<u64>(value); return true;
    default: return false;
  }
}

// The values an integral stored type (or its nullable form) can hold.
bool IntegralRange(u8 type, long double& lo, long double& hi) {
  // The plain type and its nullable form share a case since the null flag does not change the
  // value range. Floating types return false, which sends ConvertCondition to the plain conversion
  // without any fitting of the bound.
  switch (type) {
    case 0: case 28: lo = -128; hi = 127; return true;
    case 10: case 29: lo = 0; hi = 255; return true;
    case 1: case 30: lo = -32768; hi = 32767; return true;
    case 5: case 31: lo = 0; hi = 65535; return true;
    case 2: case 7: case 32: case 34:
      lo = std::numeric_limits<i32>::min(); hi = std::numeric_limits<i32>::max(); return true;
    case 6: case 8: case 33: case 35: lo = 0; hi = std::numeric_limits<u32>::max(); return true;
    case 26: case 42: case 38: case 44:
      lo = static_cast<long double>(std::numeric_limits<i64>::min());
      hi = static_cast<long double>(std::numeric_limits<i64>::max());
      return true;
    case 43: case 45: lo = 0; hi = static_cast<long double>(std::numeric_limits<u64>::max()); return true;
    default: return false;
  }
}

bool IsOrderOp(u16 op) {
  return op == NxCMP_EQ || op == NxCMP_LT || op == NxCMP_GT || op == NxCMP_LTE ||
         op == NxCMP_GTE || op == NxCMP_NEQ;
}

// `member op v` over the integral member values in [lo, hi], written as a
// comparison with a bound the member's type holds. A bound the type cannot
// hold is rounded in the direction that keeps exactly the values for which
// the comparison holds; a comparison no value meets becomes `< lo`, one
// every value meets `>= lo`.
void FitBound(u16& op, long double v, long double lo, long double hi, long double& bound) {
  // A whole number inside the range is already a bound the member can hold, so the operator stays
  // as it is. Everything past this test is a fraction, a NaN or a value outside the range.
  const bool integral = !std::isnan(v) && std::floor(v) == v;
  if (integral && v >= lo && v <= hi) {
    bound = v;
    return;
  }
  // Traced for a member range of 0 to 255: `< 300` becomes `<= 299`, which reaches past 255, so
  // each value meets it and it ends as `>= 0`. `= -5` is met by none and ends as `< 0`. `> 2.5`
  // has a bound that fits and ends as `>= 3`.
  enum { kBound, kAll, kNone } outcome = kBound;
  if (std::isnan(v)) {
    outcome = op == NxCMP_NEQ ? kAll : kNone;
  } else {
    switch (op) {
      // The strict operators turn into their inclusive forms because the bound is moved to a whole
      // number. `< 2.5` must still accept 2, so it becomes `<= 2`; keeping `<` with the rounded 2
      // would lose that value.
      case NxCMP_LT: op = NxCMP_LTE; bound = integral ? v - 1 : std::floor(v); break;
      case NxCMP_LTE: bound = std::floor(v); break;
      case NxCMP_GT: op = NxCMP_GTE; bound = std::floor(v) + 1; break;
      case NxCMP_GTE: bound = std::ceil(v); break;
      case NxCMP_EQ: outcome = kNone; break;    // no stored value equals it
      default: outcome = kAll; break;           // NxCMP_NEQ: every value differs
    }
    // The rounded bound can still lie outside the range or at its edge. `<=` with a bound at or
    // above `hi` excludes nothing, and with one below `lo` it accepts nothing; the next line is
    // the mirror image for `>=`. A bound that passes both tests lies within the range.
    if (outcome == kBound && op == NxCMP_LTE) outcome = bound >= hi ? kAll : bound < lo ? kNone : kBound;
    if (outcome == kBound && op == NxCMP_GTE) outcome = bound <= lo ? kAll : bound > hi ? kNone : kBound;
  }
  if (outcome == kAll) op = NxCMP_GTE;
  if (outcome == kNone) op = NxCMP_LT;
  // `lo` is a value the type can store, so both fixed outcomes can be written as an ordinary
  // comparison with it and need no special case in the query.
  if (outcome != kBound) bound = lo;
}

// The literal converted to the member's stored type for a comparison with
// `op`, which a bound the type cannot hold may change (see FitBound). The
// relation is op's three low bits; its options (the comparison flag among
// them) stay as they are.
int ConvertCondition(u8 srcType, u8 dstType, const void* value, u16& op, char*& buffer,
                     u32& length) {
  // Both outputs are cleared first, so a failing return leaves the caller no stale pointer.
  // Success with a null buffer means that source and target type are equal and the literal's own
  // bytes serve.
  buffer = nullptr;
  length = 0;
  if (value == nullptr) return ERR_OQL_CONVERT_VALUE;
  long double v = 0;
  long double lo = 0;
  long double hi = 0;
  u16 relation = op & (NxCMP_EQ | NxCMP_LT | NxCMP_GT);
  const u16 options = op & static_cast<u16>(~(NxCMP_EQ | NxCMP_LT | NxCMP_GT));
  // Fitting makes sense just for an order comparison between a number literal and an integral
  // member of another type. Equal types, operators without a relation, the NxCMP_WLD and NxCMP_FT
  // options, literals that are not numbers and other targets take the plain conversion and keep
  // `op` unchanged.
  if (srcType == dstType || !IsOrderOp(relation) || (options & (NxCMP_WLD | NxCMP_FT)) != 0 ||
      !ExactValue(srcType, value, v) || !IntegralRange(dstType, lo, hi)) {
    return NxQueryCreator::ConvertValue(srcType, dstType, value, buffer, length);
  }
  long double bound = 0;
  FitBound(relation, v, lo, hi, bound);
  op = relation | options;
  // The bound lies in the member's range: its bits as a 64-bit integer
  // give every integral image.
  const i64 bits = bound < 0 ? static_cast<i64>(bound)
                             : static_cast<i64>(static_cast<u64>(bound));
  // Negative bounds were cast straight to i64, the others by way of u64. The unsigned 64-bit range
  // goes beyond the largest i64, where a direct cast from the floating value would be undefined.
  return NxQueryCreator::ConvertValue(NxINT64_T, dstType, &bits, buffer, length);
}

}  // namespace

// ---- Stacks and list entries -------------------------------------------

Stack::~Stack() { Clear(1); }

// Takes the last entry out of the list and passes its ownership to the caller; an empty stack
// gives null. The condition methods put the result straight into a unique_ptr, so each of their
// early returns frees it.
StackObj* Stack::Pop() {
  auto* top = static_cast<StackObj*>(last);
  if (top != nullptr) Remove(top);
  return top;
}

NxAllSetListObj::~NxAllSetListObj() {
  // handedOut set to 1 means that a handle or the caller destroys the set, and the entry just
  // refers to it. With any other value the entry is the owner. The three entry types below keep
  // the same rule, and breaking it means a leak or a double delete.
  if (handedOut != 1) delete Get();
}

NxClassId NxAllSetListObj::GetDescId() const {
  return Get() != nullptr ? Get()->GetDescId() : NullId();
}

NxObjectSetListObj::~NxObjectSetListObj() {
  if (handedOut != 1) delete Get();
}

NxClassId NxObjectSetListObj::GetDescId() const {
  return Get() != nullptr ? Get()->GetDescId() : NullId();
}

NxOnDemandSetListObj::~NxOnDemandSetListObj() {
  if (handedOut != 1) delete Get();
}

NxClassId NxOnDemandSetListObj::GetDescId() const {
  // The set's type leads to a reference type, and that one to the class referred to. The result is
  // therefore the id of the class itself, so a set of references is found under the same id as the
  // extent. A missing step on the way gives the null id.
  NxMetaSet* setType = Get() != nullptr ? Get()->GetMetaType() : nullptr;
  NxMetaOnDemandSet* refs = setType != nullptr ? setType->cast2NxMetaOnDemandSet() : nullptr;
  NxMetaType* ref = refs != nullptr ? refs->GetLinkedDesc() : nullptr;
  NxMetaOnDemand* onDemand = ref != nullptr ? ref->cast2NxMetaOnDemand() : nullptr;
  NxMetaType* target = onDemand != nullptr ? onDemand->GetLinkedDesc() : nullptr;
  return target != nullptr ? DescIdOf(target) : NullId();
}

NxBasicContainerListObj::~NxBasicContainerListObj() {
  if (handedOut != 1) delete Get();
}

// The entry owns its query, so clearing the list destroys the queries. SetQuery2Null is the way to
// let the entries go without them.
NxQueryListObj::~NxQueryListObj() { delete query; }

NxQueryList::~NxQueryList() { Clear(1); }

// A null result has two meanings that callers must tell apart by `err`: 0 means there is no such
// query, and an error code means that it exists but was already taken, as a sub-query or for a
// run.
NxQueryListObj* NxQueryList::FindQuery(const NxSymbol* symbol, i16 level, int& err) {
  err = 0;
  if (symbol == nullptr) return nullptr;
  NxOqlTreeNode* declaration = DeclarationOf(symbol);
  for (VListObj* at = first; at != nullptr; at = at->next) {
    auto* entry = static_cast<NxQueryListObj*>(at);
    // The three parts together identify a range variable: the same symbol on another nesting
    // level, or with another declaration, has a query of its own.
    if (entry->level != level || entry->symbol != symbol || entry->declaration != declaration) {
      continue;
    }
    if (entry->taken != 0) {
      err = ERR_OQL_ILLEGAL_SUBQUERY_CONSTRUCT;
      return nullptr;
    }
    return entry;
  }
  return nullptr;
}

NxQueryListObj* NxQueryList::GetQuery(int i) {
  return i < 0 ? nullptr : static_cast<NxQueryListObj*>(Get(i, VLIST_FRONT));
}

// Gives up ownership without destroying anything. The entries stay in the list with a null query,
// which the creator's FindQuery and FindRunQuery treat as no query.
void NxQueryList::SetQuery2Null() {
  for (VListObj* at = first; at != nullptr; at = at->next) {
    static_cast<NxQueryListObj*>(at)->query = nullptr;
  }
}

// ---- The creator ---------------------------------------------------------

NxQueryCreator::NxQueryCreator(NxBase* db, NxOqlTypeSys* types, NxOqlErrorMgr* errorMgr)
    : base(db),
      typeSys(types),
      errors(errorMgr),
      reg(db != nullptr ? db->GetDictionary() : nullptr) {
  receiverClass.SetNull();
}

NxQueryCreator::~NxQueryCreator() {
  Reset();
  // Reset removes just the containers that were handed out, so the ones the list still owns
  // survive from statement to statement and are destroyed here.
  containers.Clear(1);
}

int NxQueryCreator::Fail(int code, const char* text) {
  // The code comes back unchanged, so callers can record and return an error in one statement.
  // Without an error manager the code is the whole report.
  if (errors != nullptr) {
    if (text != nullptr) {
      errors->AddError(code, NxString(text));
    } else {
      errors->AddError(code);
    }
  }
  return code;
}

int NxQueryCreator::Fail(int code, const NxString& text) {
  if (errors != nullptr) errors->AddError(code, text);
  return code;
}

void NxQueryCreator::DropPendingHandles() {
  // A pending handle owns its set; its association takes the list entry.
  for (NxOqlHandle* h : pendingHandles_) {
    // resultHandle may be one of the pending handles. It is cleared before the delete so that it
    // does not point to a destroyed object.
    if (h == resultHandle) resultHandle = nullptr;
    delete h;
  }
  pendingHandles_.clear();
}

void NxQueryCreator::ForgetPending(NxOqlHandle* handle) {
  // After this, Reset no longer destroys the handle, so someone else must own it. A handle that is
  // not in the list, null included, changes nothing.
  pendingHandles_.erase(std::remove(pendingHandles_.begin(), pendingHandles_.end(), handle),
                        pendingHandles_.end());
}

void NxQueryCreator::ClearSubSelect() {
  // A borrowed set is just forgotten; the flags tell which of the two sets the creator has to
  // destroy. Clearing pointers and flags together lets this run again without a second delete.
  if (subSelectObjectOwned_) delete subSelectObjectSet;
  if (subSelectOnDemandOwned_) delete subSelectOnDemandSet;
  subSelectObjectSet = nullptr;
  subSelectOnDemandSet = nullptr;
  subSelectObjectOwned_ = false;
  subSelectOnDemandOwned_ = false;
}

void NxQueryCreator::Reset() {
  values.Clear(1);
  cmpOps.Clear(1);
  boolOps.Clear(1);
  // This must come before the lists are cleared. Each handle's association points to an entry in
  // one of them, and it would refer to a destroyed entry if the list went first.
  DropPendingHandles();
  queries.Clear(1);
  extents.Clear(1);
  objectSets.Clear(1);
  onDemandSets.Clear(1);
  // A container handed out belongs to the caller, who may destroy it after
  // the statement: a later statement must not find it.
  VListObj* at = containers.first;
  while (at != nullptr) {
    auto* entry = static_cast<NxQCListObj*>(at);
    // The next entry is fetched before this one may be deleted.
    at = at->next;
    if (entry->handedOut == 1) {
      containers.Remove(entry);
      delete entry;
    }
  }
  ClearSubSelect();
  resultHandle = nullptr;
  level = 0;
  // The default count condition is `>= 1`. The result type, the result container and the receivers
  // are not touched by a reset.
  count = kDefaultCount;
  countOp = kDefaultCountOp;
}

void NxQueryCreator::SetReceiver(NxAllSet* extent) {
  // The receiver is entered on level 0 and marked as handed out, so it is found like an extent the
  // creator made but is not destroyed with the list. Reset clears the extents, so this call has to
  // follow it. RunQuery compares with receiverExtent to avoid giving a handle ownership of it.
  receiverExtent = extent;
  if (extent == nullptr) return;
  auto* entry = new NxAllSetListObj(0, extent);
  entry->handedOut = 1;
  extents.Insert(entry, VLIST_BACK);
}

void NxQueryCreator::SetReceiver(NxBasicContainer* container, const NxClassId& classId) {
  // No list entry is made for a container receiver. RunQuery queries it directly with this class
  // id and then accepts just a container as the result.
  receiverContainer = container;
  receiverClass = classId;
}

// ---- Lookups -------------------------------------------------------------

namespace {

template <class Entry>
Entry* FindIn(NxQCList& list, const NxClassId& id, i16 level) {
  // The entries are cast without a check, so the list must hold nothing but Entry objects. The
  // first entry that matches both level and class id wins; an outer level's set of the same class
  // is passed over.
  for (VListObj* at = list.first; at != nullptr; at = at->next) {
    auto* entry = static_cast<Entry*>(at);
    if (entry->level == level && SameId(entry->GetDescId(), id)) return entry;
  }
  return nullptr;
}

template <class Entry>
void MarkIn(NxQCList& list, const NxClassId& id, i16 level, i16 flag) {
  if (Entry* entry = FindIn<Entry>(list, id, level)) entry->handedOut = flag;
}

}  // namespace

NxAllSet* NxQueryCreator::FindAllSet(const NxClassId& id) {
  NxAllSetListObj* e = FindIn<NxAllSetListObj>(extents, id, level);
  return e != nullptr ? e->Get() : nullptr;
}

NxObjectSet* NxQueryCreator::FindObjectSet(const NxClassId& id) {
  NxObjectSetListObj* e = FindIn<NxObjectSetListObj>(objectSets, id, level);
  return e != nullptr ? e->Get() : nullptr;
}

NxOnDemandSet* NxQueryCreator::FindOnDemandSet(const NxClassId& id) {
  NxOnDemandSetListObj* e = FindIn<NxOnDemandSetListObj>(onDemandSets, id, level);
  return e != nullptr ? e->Get() : nullptr;
}

NxBasicContainer* NxQueryCreator::FindContainer(const NxClassId& id) {
  NxBasicContainerListObj* e = FindIn<NxBasicContainerListObj>(containers, id, level);
  return e != nullptr ? e->Get() : nullptr;
}

NxBasicContainer* NxQueryCreator::GetContainer(const NxClassId& id) {
  // A container set as resultContainer takes precedence over the list, whatever class id is asked
  // for.
  return resultContainer != nullptr ? resultContainer : FindContainer(id);
}

NxObjectSet* NxQueryCreator::GetSet(const NxClassId& id) {
  // The order decides when a class has several sets on this level: the extent first, then the set
  // of references, then the object set.
  if (NxAllSet* extent = FindAllSet(id)) return extent;
  if (NxOnDemandSet* refs = FindOnDemandSet(id)) return refs;
  return FindObjectSet(id);
}

void NxQueryCreator::MarkAllSet(const NxClassId& id, i16 flag) {
  MarkIn<NxAllSetListObj>(extents, id, level, flag);
}
void NxQueryCreator::MarkObjectSet(const NxClassId& id, i16 flag) {
  MarkIn<NxObjectSetListObj>(objectSets, id, level, flag);
}
void NxQueryCreator::MarkOnDemandSet(const NxClassId& id, i16 flag) {
  MarkIn<NxOnDemandSetListObj>(onDemandSets, id, level, flag);
}
void NxQueryCreator::MarkContainer(const NxClassId& id, i16 flag) {
  MarkIn<NxBasicContainerListObj>(containers, id, level, flag);
}

NxOqlType* NxQueryCreator::ClassTypeOf(const NxSymbol* symbol) {
  if (symbol == nullptr) return nullptr;
  // savedType goes before the current type where a symbol has one. The result is null unless the
  // type leads to a class, so callers need a single null test to reject symbols that cannot be
  // queried.
  NxOqlType* t = symbol->savedType != nullptr ? symbol->savedType : symbol->type;
  if (t == nullptr) return nullptr;
  t = t->GetPossBaseClassType();
  return t != nullptr && t->isClass() != 0 ? t : nullptr;
}

// ---- Queries -------------------------------------------------------------

NxQuery* NxQueryCreator::FindQuery(NxSymbol* symbol, int& err) {
  // The database is set on each successful lookup, so a caller gets a query that is ready to use.
  // A null result with `err` at 0 means not found or released; a failed SetBase or a taken query
  // leaves its code in `err`.
  NxQueryListObj* entry = queries.FindQuery(symbol, level, err);
  if (entry == nullptr || entry->query == nullptr) return nullptr;
  const int rc = entry->query->SetBase(base);
  if (rc < 0) {
    err = rc;
    return nullptr;
  }
  return entry->query;
}

NxQuery* NxQueryCreator::FindAndMarkQuery(NxSymbol* symbol, int& err) {
  NxQuery* q = FindQuery(symbol, err);
  // The second lookup fetches the entry in order to mark it. From then on a lookup for the same
  // symbol on this level reports ERR_OQL_ILLEGAL_SUBQUERY_CONSTRUCT, so one query cannot be built
  // into two places.
  if (q != nullptr) queries.FindQuery(symbol, level, err)->taken = 1;
  return q;
}

int NxQueryCreator::CreateQuery(NxSymbol* symbol) {
  if (symbol == nullptr) return Fail(ERR_OQL_ILLEGAL_SYMBOL);
  int err = 0;
  // A second call for the same symbol is harmless and keeps the query with its conditions. If the
  // query was already taken, the call fails instead of making another one beside it.
  if (FindQuery(symbol, err) != nullptr || err != 0) return err != 0 ? Fail(err) : 0;
  NxOqlType* cls = ClassTypeOf(symbol);
  NxMetaClass* desc = cls != nullptr ? cls->cast2NxOqlClass()->GetClassDesc() : nullptr;
  if (desc == nullptr) {
    const NxOqlType* t = symbol->savedType != nullptr ? symbol->savedType : symbol->type;
    return Fail(ERR_OQL_ILLEGAL_TYPE, Text("trying to create query object for symbol '") +
                                          Text(symbol->tag) + Text("' of type '") +
                                          Text(TypeName(t)) + Text("'"));
  }
  auto* query = new NxGenericQuery(desc, NxPREFIX);
  // The list owns the query from here on. The level and the declaration node are stored as they
  // are now, and later lookups must match both.
  queries.Insert(new NxQueryListObj(level, query, symbol, DeclarationOf(symbol)), VLIST_BACK);
  return 0;
}

// The query is chosen by what is left over, not by the symbol: it is the one query on this level
// that has not been taken. PutSubQuery marks the inner queries, so after a complete analysis the
// outermost one remains. The symbol just supplies the class to check against. None left gives null
// with `err` at 0, which RunQuery reads as a select without conditions.
NxQuery* NxQueryCreator::FindRunQuery(NxSymbol* symbol, int& err, i16 markTaken) {
  err = 0;
  NxOqlType* cls = ClassTypeOf(symbol);
  if (cls == nullptr) {
    err = ERR_OQL_ILLEGAL_TYPE;
    return nullptr;
  }
  NxQueryListObj* found = nullptr;
  for (VListObj* at = queries.first; at != nullptr; at = at->next) {
    auto* entry = static_cast<NxQueryListObj*>(at);
    if (entry->level != level || entry->taken != 0) continue;
    // Two free queries on one level mean that two range variables were not tied together by a
    // sub-query, so there is no single query to run.
    if (found != nullptr) {
      err = ERR_OQL_AMBIGUOUS_COND;
      (void)Fail(err, Text("a query ambiguity has been detected between the identifiers '") +
                          Text(found->symbol->tag) + Text("' of type '") +
                          Text(TypeName(found->symbol->type)) + Text("' and '") +
                          Text(entry->symbol->tag) + Text("' of type '") +
                          Text(TypeName(entry->symbol->type)) +
                          Text("'. Please try to formulate the OQL query in a different way."));
      return nullptr;
    }
    found = entry;
  }
  if (found == nullptr || found->query == nullptr) return nullptr;
  const int rc = found->query->SetBase(base);
  if (rc < 0) {
    err = rc;
    return nullptr;
  }
  // A caller that passes 0 for markTaken can look at the query and leave it available for the run.
  found->taken = markTaken;
  NxMetaType* queried = found->query->GetMetaType();
  NxMetaClass* a = queried != nullptr ? queried->cast2NxMetaClass() : nullptr;
  NxMetaClass* b = cls->cast2NxOqlClass()->GetClassDesc();
  // The test goes both ways, so the query's class may be derived from the class being run or be
  // one of its bases; unrelated classes are refused.
  if (QueryTypeIsCompatibleToExtentType(a, b) == 0 &&
      QueryTypeIsCompatibleToExtentType(b, a) == 0) {
    err = ERR_OQL_ILLEGAL_TYPE;
    return nullptr;
  }
  return found->query;
}

// Answers whether `a` is `b` or inherits from it, directly or through several steps, by a
// depth-first walk over the bases. The direction matters: a derived class is compatible with its
// base, but not the other way round. A base that cannot be read or resolved is skipped rather than
// reported.
int NxQueryCreator::QueryTypeIsCompatibleToExtentType(NxMetaClass* a, NxMetaClass* b) {
  if (a == nullptr || b == nullptr) return 0;
  if (SameId(DescIdOf(a), DescIdOf(b))) return 1;
  const u32 inherits = a->GetNumInherit();
  for (u32 i = 0; i < inherits; ++i) {
    NxInherit* entry = nullptr;
    if (a->GetInherit(entry, static_cast<int>(i), NxSTART) < 0 || entry == nullptr) continue;
    NxMetaType* super = entry->GetHandle() != nullptr ? entry->GetHandle()->GetClassDesc() : nullptr;
    // A base whose handle leads to no class description is looked up by name in the dictionary of
    // the derived class.
    if (super == nullptr && a->GetClassDict() != nullptr) {
      (void)a->GetClassDict()->Get(&super, entry->GetClassName());
    }
    NxMetaClass* superClass = super != nullptr ? super->cast2NxMetaClass() : nullptr;
    // An entry that leads back to the class itself is passed over, since following it would
    // recurse without end.
    if (superClass != nullptr && superClass != a &&
        QueryTypeIsCompatibleToExtentType(superClass, b) != 0) {
      return 1;
    }
  }
  return 0;
}

// ---- Values and operators ------------------------------------------------

int NxQueryCreator::StackValue(NxSymbol* symbol) {
  if (symbol == nullptr) return Fail(ERR_OQL_ILLEGAL_SYMBOL, "putting value for query condition on value stack");
  char id = 0;
  if (NxOqlStaticTypes::ConvertOql2NxType(symbol->type, id) != 0) {
    return Fail(ERR_OQL_ILLEGAL_TYPE, "putting value for query condition on value stack");
  }
  // A symbol without a value is stacked with null bytes. That is not an error yet: the method that
  // later takes the value from the stack refuses it with ERR_OQL_CONVERT_VALUE.
  void* bytes = symbol->value != nullptr ? symbol->value->GetValue() : nullptr;
  values.Push(new NxQCondValue(static_cast<u8>(id), bytes, symbol, level));
  return 0;
}

int NxQueryCreator::StackCmpOp(u16 op) {
  // The level is stored with the operator, so that a condition on one nesting level cannot use up
  // an operator meant for another.
  cmpOps.Push(new NxQCondCmpOp(op, level));
  return 0;
}

int NxQueryCreator::StackBoolOp(u8 op, NxSymbol* symbol) {
  // Unlike values and comparison operators, these form a queue: they are added at the back, and
  // PutBoolOp walks from the front, so a query receives them in the order they were stacked.
  boolOps.Insert(new NxQCondBoolOp(op, level, symbol), VLIST_BACK);
  return 0;
}

int NxQueryCreator::PutBoolOp(NxSymbol* symbol) {
  if (symbol == nullptr) return Fail(ERR_OQL_ILLEGAL_SYMBOL);
  NxQuery* query = nullptr;
  VListObj* at = boolOps.first;
  while (at != nullptr) {
    auto* pending = static_cast<NxQCondBoolOp*>(at);
    at = at->next;
    // An operator whose symbol lies on a lower level than the given one stays in the queue for a
    // later call. One without a symbol goes to whichever query asks first.
    if (pending->symbol != nullptr && pending->symbol->level < symbol->level) continue;
    // The query is looked up when the first operator is due, so a call with nothing to hand over
    // succeeds even where the symbol has no query.
    if (query == nullptr) {
      int err = 0;
      query = FindQuery(symbol, err);
      if (query == nullptr) return Fail(err != 0 ? err : ERR_OQL_QUERY_NOT_FOUND);
    }
    // The operator is copied and its entry removed before the call. If SetBoolOp fails, this
    // operator is gone, while the ones behind it are still queued.
    const u8 op = pending->op;
    boolOps.Remove(pending);
    delete pending;
    const int rc = query->SetBoolOp(op);
    if (rc < 0) return Fail(rc);
  }
  return 0;
}

int NxQueryCreator::SetConditionFromStack() {
  // The tops are inspected before anything is popped, so a value or operator that belongs to
  // another level is still on its stack after the error.
  const NxQCondValue* topValue = values.Top();
  const NxQCondCmpOp* topOp = cmpOps.Top();
  if ((topValue != nullptr && topValue->level != level) ||
      (topOp != nullptr && topOp->level != level)) {
    return Fail(ERR_OQL_WRONG_VALUE);
  }
  std::unique_ptr<NxQCondValue> value(values.Pop());
  std::unique_ptr<NxQCondCmpOp> op(cmpOps.Pop());
  // If one of the two is missing, the other has been popped and is dropped, and the count
  // condition stays as it was.
  if (value == nullptr || op == nullptr) return 0;
  if (value->symbol == nullptr) return Fail(ERR_OQL_WRONG_VALUE);
  u16 cmp = op->op;
  u32 bound = 0;
  // Type 6 is the type of the count itself, so its bytes are copied directly. ConvertCondition
  // would return a null buffer for equal types, and the copy below would then read from null.
  if (value->typeId == 6) {
    if (value->value == nullptr) return Fail(ERR_OQL_CONVERT_VALUE);
    std::memcpy(&bound, value->value, sizeof bound);
  } else {
    char* converted = nullptr;
    u32 length = 0;
    // The conversion can change the operator along with the number. `> 2.5` is stored as `>= 3`,
    // and `> -1`, which the unsigned count cannot express, becomes `>= 0`.
    const int rc = ConvertCondition(value->typeId, 6, value->value, cmp, converted, length);
    if (rc < 0) return Fail(rc);
    std::memcpy(&bound, converted, sizeof bound);
    delete[] converted;
  }
  // The pair is kept for the next condition or sub-query on a collection member, which uses it
  // once and then restores the default.
  count = bound;
  countOp = cmp;
  return 0;
}

int NxQueryCreator::ConvertValue(u8 srcType, u8 dstType, const void* value, char*& buffer,
                                 u32& length) {
  buffer = nullptr;
  length = 0;
  if (value == nullptr) return ERR_OQL_CONVERT_VALUE;
  // Equal types succeed with a null buffer and length 0: no copy is made, and the caller goes on
  // with the original bytes. In the other cases a successful call leaves an array that the caller
  // must delete.
  if (srcType == dstType) return 0;
  Numbers n;
  const int rc = ReadNumbers(srcType, value, n);
  if (rc < 0) return rc;
  return WriteNumbers(dstType, n, buffer, length);
}

// ---- Conditions, sub-queries and sort members ---------------------------

int NxQueryCreator::MemberOf(NxSymbol* owner, NxSymbol* member, NxClassId& cid, int& index,
                             NxOqlType*& type) {
  NxOqlType* cls = ClassTypeOf(owner);
  if (cls == nullptr) return ERR_OQL_ILLEGAL_TYPE;
  const NxString name = MemberName(member);
  NxClassId queried;
  index = -1;
  // `cid` and `index` are how the query calls address the member. A negative index counts as not
  // found even when the call itself reports success.
  if (cls->GetMemberData(name, queried, cid, index) < 0 || index < 0) return ERR_OQL_MEMBERID;
  type = cls->FindMemberType(name);
  // When the class gives no type for the member, the type on the member's symbol is used.
  if (type == nullptr) type = member->type;
  return 0;
}

int NxQueryCreator::PutQueryCondition(NxSymbol* owner, NxSymbol* member, int fullText) {
  // The method resolves the member, settles the type its value is stored in, takes value and
  // operator from the stacks, converts the value to that type and adds the condition to the
  // owner's query. Value and operator must therefore be stacked before this call, on the same
  // level.
  if (owner == nullptr || member == nullptr) return Fail(ERR_OQL_ILLEGAL_SYMBOL);
  NxClassId cid;
  int index = -1;
  NxOqlType* memberType = nullptr;
  int rc = MemberOf(owner, member, cid, index, memberType);
  if (rc < 0) return Fail(rc);
  // A reference member compared with a reference or with nil was typed as
  // the reference by the type check: the condition is on the reference
  // itself, not on the object it leads to.
  if (memberType != nullptr && memberType->isBasic() == 0 && memberType->isCollection() == 0 &&
      member->type != nullptr && member->type->isIdentity() != 0 && member->type->isBasic() != 0) {
    memberType = member->type;
  }
  NxOqlType* valueType = memberType;
  // The count condition also applies when just savedType is a collection, so a member symbol whose
  // current type is something else is still compared element by element.
  bool collection = member->savedType != nullptr && member->savedType->isCollection() != 0;
  if (memberType != nullptr && memberType->isCollection() != 0) {
    NxOqlType* element = memberType->GetBaseType(0);
    if (element != nullptr && element->isBasic() != 0) {
      valueType = element;
      collection = true;
    } else {
      // Elements that are not basic have no value to compare with, which leaves full-text search
      // as the one condition allowed here.
      valueType = nullptr;
    }
  } else if (memberType == nullptr || memberType->isBasic() == 0) {
    valueType = nullptr;
  }
  if (valueType == nullptr && fullText == 0) return Fail(ERR_OQL_ILLEGAL_TYPE);

  const NxQCondValue* topValue = values.Top();
  const NxQCondCmpOp* topOp = cmpOps.Top();
  if ((topValue != nullptr && topValue->level != level) ||
      (topOp != nullptr && topOp->level != level)) {
    return Fail(ERR_OQL_WRONG_VALUE);
  }
  char typeId = NxOqlHandle::kNoTypeId;
  // A full-text search compares with text whatever the member's own type is, so its literal is
  // converted to the string type instead.
  const NxOqlType* stored = fullText != 0 && typeSys != nullptr ? typeSys->Builtin(OQL_T_STRING)
                                                                : valueType;
  if (stored == nullptr || NxOqlStaticTypes::ConvertOql2NxType(stored, typeId) != 0) {
    typeId = NxOqlHandle::kNoTypeId;
  }

  // The converted value belongs to this condition alone: the symbol keeps
  // its literal, which further conditions may read as its own type.
  std::unique_ptr<NxQCondValue> value(values.Pop());
  std::unique_ptr<NxQCondCmpOp> cmp(cmpOps.Pop());
  // Without both a value and an operator the condition keeps this operator and null bytes, and
  // goes to the query as one without a value.
  u16 op = kAnyValue;
  const void* bytes = nullptr;
  std::unique_ptr<char[]> converted;
  if (value != nullptr && cmp != nullptr) {
    if (value->symbol == nullptr) return Fail(ERR_OQL_WRONG_VALUE);
    op = cmp->op;
    char* out = nullptr;
    u32 length = 0;
    rc = ConvertCondition(value->typeId, static_cast<u8>(typeId), value->value, op, out, length);
    if (rc < 0) return Fail(rc);
    converted.reset(out);
    // A null `out` means that no conversion was needed and the literal's own bytes are used.
    // `bytes` points into `converted` or `value`, so both must live until the query call below has
    // returned.
    bytes = out != nullptr ? out : value->value;
  }

  int err = 0;
  NxQuery* query = FindQuery(owner, err);
  if (query == nullptr) return Fail(err != 0 ? err : ERR_OQL_QUERY_NOT_FOUND);
  const u16 memberIndex = static_cast<u16>(index);
  // The bytes are treated as a string object just when the literal itself was of the string type;
  // anything else would be read through the wrong type.
  const NxString text = fullText != 0 && bytes != nullptr && value->typeId == NxSTRING_T
                            ? *static_cast<const NxString*>(bytes)
                            : NxString();
  if (collection) {
    // The count condition is copied and reset before it is used, so it applies to this member
    // alone, even when the call fails and returns early.
    const u32 c = count;
    const u16 co = countOp;
    count = kDefaultCount;
    countOp = kDefaultCountOp;
    if (fullText != 0) {
      const bool none = (co == NxCMP_LTE || co == NxCMP_NEQ) && c == 0;
      const bool some = co == NxCMP_GTE && c == 1;
      // PutArgument takes no count, so a count condition outside the accepted forms is refused
      // rather than dropped. The default of `>= 1` passes.
      if (!none && !some) return Fail(ERR_OQL_FULLTEXT_WITH_COUNTCOND_USED);
      rc = query->PutArgument(cid, memberIndex, text, nullptr);
    } else {
      rc = query->PutMember(cid, memberIndex, typeId, 1, bytes, op, c, co);
    }
  } else if (fullText != 0) {
    rc = query->PutArgument(cid, memberIndex, text, nullptr);
  } else {
    rc = query->PutMember(cid, memberIndex, typeId, 1, bytes, op, 1, 0);
  }
  return rc < 0 ? Fail(rc) : rc;
}

int NxQueryCreator::PutSubQuery(NxSymbol* owner, NxSymbol* member, NxSymbol* inner) {
  if (owner == nullptr || member == nullptr || inner == nullptr) {
    return Fail(ERR_OQL_ILLEGAL_SYMBOL);
  }
  NxClassId cid;
  int index = -1;
  NxOqlType* memberType = nullptr;
  int rc = MemberOf(owner, member, cid, index, memberType);
  if (rc < 0) return Fail(rc);
  int err = 0;
  // The outer query is looked up before the inner one is marked. If both symbols name the same
  // query, it is found here first and the comparison below catches it; the other order would
  // report it as already taken.
  NxQuery* outer = FindQuery(owner, err);
  if (outer == nullptr) return Fail(err != 0 ? err : ERR_OQL_QUERY_NOT_FOUND);
  // Marking the inner query is what keeps it out of FindRunQuery, which later expects just the
  // outermost query to be free.
  NxQuery* sub = FindAndMarkQuery(inner, err);
  if (sub == nullptr || sub == outer) return Fail(err != 0 ? err : ERR_OQL_QUERY_NOT_FOUND);
  const bool collection = (memberType != nullptr && memberType->isCollection() != 0) ||
                          (member->savedType != nullptr && member->savedType->isCollection() != 0);
  const u16 memberIndex = static_cast<u16>(index);
  if (collection) {
    // For a collection member the pending count condition says how many elements must satisfy the
    // inner query. It is used once and then set back to `>= 1`, so that it does not leak into the
    // next condition.
    rc = outer->PutSubQuery(cid, memberIndex, sub, count, countOp, nullptr);
    count = kDefaultCount;
    countOp = kDefaultCountOp;
  } else {
    rc = outer->PutSubQuery(cid, memberIndex, sub, 1, 0, nullptr);
  }
  return rc < 0 ? Fail(rc) : rc;
}

int NxQueryCreator::PutSortQuery(NxSymbol* owner, NxSymbol* member, NxSortOp direction) {
  if (owner == nullptr || member == nullptr) return Fail(ERR_OQL_ILLEGAL_SYMBOL);
  int err = 0;
  NxQuery* query = FindQuery(owner, err);
  if (query == nullptr) return Fail(err != 0 ? err : ERR_OQL_QUERY_NOT_FOUND);
  NxClassId cid;
  int index = -1;
  NxOqlType* memberType = nullptr;
  int rc = MemberOf(owner, member, cid, index, memberType);
  if (rc < 0) return Fail(ERR_OQL_MEMBERID);
  char typeId = 0;
  if (memberType != nullptr && memberType->isClass() != 0) {
    typeId = kRefTypeId;
  } else if (memberType == nullptr || memberType->isBasic() == 0 ||
             NxOqlStaticTypes::ConvertOql2NxType(memberType, typeId) != 0) {
    return Fail(ERR_OQL_ILLEGAL_TYPE);
  }
  rc = query->PutSortMember(cid, static_cast<u16>(index), typeId, 1, direction, -1, -1, 0);
  return rc < 0 ? Fail(rc) : rc;
}

// ---- Extents and result sets ---------------------------------------------

namespace {

NxOqlClass* OqlClassOf(NxOqlType* type) {
  return type != nullptr ? type->cast2NxOqlClass() : nullptr;
}

}  // namespace

int NxQueryCreator::CreateAllSet(NxOqlType* type) {
  NxOqlClass* cls = OqlClassOf(type);
  NxMetaClass* desc = cls != nullptr ? cls->GetClassDesc() : nullptr;
  NxMetaPersClass* pers = desc != nullptr ? desc->cast2NxMetaPersClass() : nullptr;
  if (pers == nullptr) return Fail(ERR_OQL_ILLEGAL_TYPE);
  // The dereference relies on the test above: a description was found, so `cls` is not null.
  const NxClassId id = *cls->GetClassId();
  if (FindAllSet(id) != nullptr) return 0;
  auto* extent = static_cast<NxAllSet*>(pers->MakeExtent(base));
  if (extent == nullptr) {
    return Fail(ERR_OQL_NO_ALLSET_CREATED, Text("cannot create AllSet for class ") +
                                               Text(cls->kindName.StrGet()) +
                                               Text(", perhaps declared as _persistent ?"));
  }
  // The entry is not marked as handed out, so the list destroys the extent unless RunQuery gives
  // it to a result handle.
  extents.Insert(new NxAllSetListObj(level, extent), VLIST_BACK);
  return 0;
}

int NxQueryCreator::CreateResultSet(NxOqlType* type) {
  switch (resultType) {
    case NxOQL_ONDEMAND_SET: return CreateOnDemandSet(type);
    case NxOQL_OBJECT_SET: return CreateObjectSet(type);
    case NxOQL_BASIC_CONTAINER: return CreateBasicContainer(type);
    case NxOQL_NO_RESULT: return 0;
    default: return Fail(ERR_OQL_ILLEGAL_TYPE);
  }
}

int NxQueryCreator::MakeResultSet(bool exists, const NxString& name, const char* failure) {
  if (exists) return 0;
  const int rc = CreateResultSet(name, nullptr);
  // CreateResultSet has already recorded the cause; this adds an entry that tells what was being
  // created.
  if (rc < 0 && errors != nullptr) errors->AddError(rc, NxString(failure));
  return rc;
}

int NxQueryCreator::CreateOnDemandSet(NxOqlType* type) {
  NxOqlClass* cls = OqlClassOf(type);
  if (cls == nullptr) return Fail(ERR_OQL_ILLEGAL_TYPE);
  return MakeResultSet(FindOnDemandSet(*cls->GetClassId()) != nullptr, cls->kindName,
                       "creating ondemand set as result set");
}

int NxQueryCreator::CreateObjectSet(NxOqlType* type) {
  NxOqlClass* cls = OqlClassOf(type);
  if (cls == nullptr) return Fail(ERR_OQL_ILLEGAL_TYPE);
  return MakeResultSet(FindObjectSet(*cls->GetClassId()) != nullptr, cls->kindName,
                       "creating object set as result set");
}

int NxQueryCreator::CreateBasicContainer(NxOqlType* type) {
  NxOqlClass* cls = OqlClassOf(type);
  if (cls == nullptr) return Fail(ERR_OQL_ILLEGAL_TYPE);
  // A container supplied as resultContainer serves any class, so none is made when it is present.
  return MakeResultSet(resultContainer != nullptr || FindContainer(*cls->GetClassId()) != nullptr,
                       cls->kindName, "creating container as result set");
}

void NxQueryCreator::SetResultHandle(NxOqlHandle* handle, bool pending) {
  resultHandle = handle;
  // A pending handle is destroyed by the next Reset unless RunQuery or SubSelectFrom takes it off
  // the list first. This cleans up after a statement that fails between creating its target and
  // running.
  if (pending) pendingHandles_.push_back(handle);
}

int NxQueryCreator::ContainerDesc(const NxString& className, NxBasicContainer* container,
                                 NxMetaPersContainer*& out) {
  // The container given by the caller determines its own description, whereas for a new one the
  // description of the reference type is made first and its type name is used as the element type.
  if (container != nullptr) return reg.CreateDesc(out, className, container);
  // A container the creator makes holds references to the class.
  NxMetaOnDemand* ref = nullptr;
  const int rc = reg.CreateDesc(ref, className);
  if (rc < 0 || ref == nullptr) return rc < 0 ? rc : ERR_OQL_DESC_NOT_CREATED;
  return reg.CreateDesc(out, ref->GetTypeName(), nullptr);
}

int NxQueryCreator::CreateResultSet(const NxString& name, NxBasicContainer* container) {
  // The caller's container only serves a container result.
  if (resultType != NxOQL_BASIC_CONTAINER) container = nullptr;
  NxMetaType* desc = nullptr;
  int rc = ERR_OQL_DESC_NOT_CREATED;
  NxMetaPersClassSet* objects = nullptr;
  NxMetaPersContainer* items = nullptr;
  NxMetaOnDemandSet* refs = nullptr;
  switch (resultType) {
    case NxOQL_OBJECT_SET: rc = reg.CreateDesc(objects, name); desc = objects; break;
    case NxOQL_BASIC_CONTAINER: rc = ContainerDesc(name, container, items); desc = items; break;
    case NxOQL_ONDEMAND_SET: rc = reg.CreateDesc(refs, name); desc = refs; break;
    default: break;
  }
  // A lost connection keeps its own code so that callers can recognise it; other failures are
  // folded into ERR_OQL_DESC_NOT_CREATED.
  if (rc == ERR_NXC_DISCONNECT) return Fail(rc);
  if (rc < 0 || desc == nullptr) return Fail(ERR_OQL_DESC_NOT_CREATED);

  switch (resultType) {
    case NxOQL_OBJECT_SET: {
      NxObjectSet* set = NxObjectSet::Make(base, name, objects->GetSetType());
      if (set == nullptr) return Fail(ERR_NX_CANNOT_CREATE_OBJECT);
      auto* entry = new NxObjectSetListObj(level, set);
      entry->handedOut = 1;  // the handle owns the set
      objectSets.Insert(entry, VLIST_BACK);
      // The association ties the handle to its list entry. When the handle goes, the entry goes
      // with it, and no lookup can return a destroyed set.
      SetResultHandle(new NxOqlObjectSetHandle(set, objects, base, 1,
                                               new NxQueryCreatorAssociation(&objectSets, entry)),
                      true);
      return 0;
    }
    case NxOQL_BASIC_CONTAINER: {
      NxMetaType* element = items->GetLinkedDesc();
      // A container of references is found by the class they name.
      if (element != nullptr && element->cast2NxMetaOnDemand() != nullptr) {
        element = element->GetLinkedDesc();
      }
      NxClassId id = NullId();
      if (element != nullptr) {
        // An element type that is not a class gets the invalid id, while a container without a
        // linked type keeps the null id. Either way it is not filed under a queried class.
        id = element->cast2NxMetaClass() != nullptr ? DescIdOf(element) : NxInvalidClassId();
      }
      if (container != nullptr) {
        // The handle gets no association here, so the entry stays in the list until the next Reset
        // removes it as one that was handed out.
        auto* entry = new NxBasicContainerListObj(level, container, id);
        entry->handedOut = 1;  // the caller's
        containers.Insert(entry, VLIST_BACK);
        // The caller's container stays the caller's: the handle does not
        // destroy it.
        SetResultHandle(new NxOqlBasicContainerHandle(container, items, base, 0, nullptr), true);
        return 0;
      }
      // A canonic container object made from the description; its handle
      // destroys it.
      NxPtr2SurrTuple* tuple = nullptr;
      void* instance = items->_Make(base, nullptr, tuple, nullptr, 1);
      // Two addresses belong to one object: `instance` is what must be destroyed, and `made` is
      // the container inside it that queries fill.
      NxObject* object = instance != nullptr ? items->Cast2NxObject(instance) : nullptr;
      auto* made = object != nullptr ? static_cast<NxBasicContainer*>(object->GetRepAddress())
                                     : nullptr;
      if (made == nullptr) {
        // No handle exists yet that would destroy the instance, so it has to happen before the
        // return.
        items->DestroyObject(instance);
        return Fail(ERR_NX_CANNOT_CREATE_OBJECT);
      }
      auto* entry = new NxBasicContainerListObj(level, made, id);
      entry->handedOut = 1;  // the handle owns the container
      containers.Insert(entry, VLIST_BACK);
      auto* handle = new NxOqlBasicContainerHandle(
          made, items, base, 1, new NxQueryCreatorAssociation(&containers, entry));
      // The handle needs the address of the whole instance to destroy it, since `made` may be a
      // different one.
      handle->instance = instance;
      SetResultHandle(handle, true);
      return 0;
    }
    default: {
      // Just the on-demand form gets this far: other result types have left `desc` null and
      // returned above, so `refs` is set.
      NxOnDemandSet* set = NxOnDemandSet::Make(base, name, refs->GetSetType());
      if (set == nullptr) return Fail(ERR_NX_CANNOT_CREATE_OBJECT);
      auto* entry = new NxOnDemandSetListObj(level, set);
      entry->handedOut = 1;  // the handle owns the set
      onDemandSets.Insert(entry, VLIST_BACK);
      SetResultHandle(
          new NxOqlOnDemandSetHandle(set, refs, base, 1,
                                     new NxQueryCreatorAssociation(&onDemandSets, entry)),
          true);
      return 0;
    }
  }
}

// Makes the result of an inner select the source of the outer one; RunQuery then queries this set
// instead of an extent. An extent handle is refused, and so is one without a description or one
// that holds neither of the two set kinds.
int NxQueryCreator::SubSelectFrom(NxOqlHandle* handle) {
  if (handle == nullptr) return Fail(ERR_OQL_ILLEGAL_TYPE);
  if (handle->isNxAllSet() != 0) return Fail(ERR_NX_NOT_IMPL);
  if (handle->GetDesc() == nullptr) return Fail(ERR_OQL_ILLEGAL_TYPE);
  NxOqlOnDemandSetHandle* refs = handle->cast2NxOqlOnDemandSetHandle();
  NxOqlObjectSetHandle* objects = handle->cast2NxOqlObjectSetHandle();
  if (refs == nullptr && objects == nullptr) return Fail(ERR_OQL_SUBSEL_ILLEGAL_TYPE);
  // A responsible handle gives its set to the creator: the analyser
  // destroys the handle once it is handed over.
  const bool owns = handle->responsible != 0;
  // The handle leaves the pending list in either case, because Reset would otherwise delete it a
  // second time.
  ForgetPending(handle);
  if (owns) {
    // Deleting the association removes the set from the list of its level, so a lookup for the
    // outer select's target does not find its own source. The pointer is then cleared so that the
    // handle does not delete it again.
    delete handle->association;  // takes the list entry, not the set
    handle->association = nullptr;
    handle->responsible = 0;
  }
  if (refs != nullptr) {
    // An earlier set that the creator owns is replaced and destroyed, unless it is the same set
    // coming in again.
    if (subSelectOnDemandOwned_ && subSelectOnDemandSet != refs->set) delete subSelectOnDemandSet;
    subSelectOnDemandSet = refs->set;
    // A set taken from a handle that does not own it is borrowed, and its owner must keep it alive
    // until the run is over.
    subSelectOnDemandOwned_ = owns;
  } else {
    if (subSelectObjectOwned_ && subSelectObjectSet != objects->set) delete subSelectObjectSet;
    subSelectObjectSet = objects->set;
    subSelectObjectOwned_ = owns;
  }
  return 0;
}

// ---- Running -------------------------------------------------------------

int NxQueryCreator::RunQuery(NxSymbol* symbol) {
  // 1. Something to run on.
  const bool anyContainer = containers.count > 0 || resultContainer != nullptr;
  if (receiverContainer != nullptr) {
    // A container receiver can only fill another container, so any other result type is refused
    // here.
    if (!anyContainer || resultType != NxOQL_BASIC_CONTAINER) return Fail(ERR_OQL_RUN_QUERY);
  } else if (extents.count == 0 && onDemandSets.count == 0 && objectSets.count == 0 &&
             !anyContainer && subSelectOnDemandSet == nullptr && subSelectObjectSet == nullptr) {
    return Fail(ERR_OQL_RUN_QUERY);
  }
  // 2. The class.
  NxOqlType* cls = ClassTypeOf(symbol);
  if (cls == nullptr) return Fail(ERR_OQL_ILLEGAL_TYPE);
  const NxClassId id = *cls->cast2NxOqlClass()->GetClassId();

  // 3. Source and target.
  NxObjectSet* subSelect =
      subSelectOnDemandSet != nullptr ? subSelectOnDemandSet : subSelectObjectSet;
  NxAllSet* extent = nullptr;
  NxObjectSet* targetSet = nullptr;
  NxBasicContainer* targetContainer = nullptr;
  // `kind` records which list the target really came from. It differs from resultType when a
  // sub-select falls back to a set of references, and step 6 must mark that list.
  int kind = resultType;
  if (subSelect != nullptr) {
    // A set is queried into a set: an object set where the caller asks for
    // one, else the class's set of references (none in the container form:
    // a set does not fill a container).
    if (resultType == NxOQL_OBJECT_SET) {
      targetSet = FindObjectSet(id);
      if (targetSet == nullptr) return Fail(ERR_OQL_OBJECTSET_NOT_FOUND);
    } else {
      targetSet = FindOnDemandSet(id);
      if (targetSet == nullptr) return Fail(ERR_OQL_ONDEMANDSET_NOT_FOUND);
      kind = NxOQL_ONDEMAND_SET;
    }
  } else {
    extent = FindAllSet(id);
    // The extent may be missing if a container is the receiver. Step 5 therefore tests for the
    // receiver before it uses `extent`.
    if (extent == nullptr && receiverContainer == nullptr) return Fail(ERR_OQL_ALLSET_NOT_FOUND);
    switch (resultType) {
      case NxOQL_OBJECT_SET: targetSet = FindObjectSet(id); break;
      case NxOQL_BASIC_CONTAINER: targetContainer = GetContainer(id); break;
      case NxOQL_ONDEMAND_SET: targetSet = FindOnDemandSet(id); break;
      default: return Fail(ERR_OQL_ILLEGAL_TYPE);
    }
    if (targetSet == nullptr && targetContainer == nullptr) {
      return Fail(resultType == NxOQL_ONDEMAND_SET ? ERR_OQL_ONDEMANDSET_NOT_FOUND
                                                   : ERR_OQL_OBJECTSET_NOT_FOUND);
    }
  }

  // 4. The query; without one the source is the result.
  int err = 0;
  // The query is marked as taken even if the run fails later, so it is not run twice.
  NxQuery* query = FindRunQuery(symbol, err, 1);
  if (err != 0) return Fail(err);
  // The target made beforehand is not needed on this path. Its handle stays pending and goes with
  // the next Reset, while the new result handle is not pending and belongs to whoever picks it up.
  if (query == nullptr) {
    if (extent != nullptr && subSelect == nullptr) {
      // Only the first handle over an extent the creator made owns it.
      NxAllSetListObj* entry = FindIn<NxAllSetListObj>(extents, id, level);
      // Ownership is worked out before MarkAllSet changes the flag. A second handle over the same
      // extent sees the mark and gets 0, as does one over the receiver's extent.
      const u16 owns = entry != nullptr && entry->handedOut != 1 && extent != receiverExtent;
      MarkAllSet(id, 1);
      SetResultHandle(new NxOqlAllSetHandle(extent, base, owns, nullptr), false);
      return 0;
    }
    if (subSelectOnDemandSet != nullptr) {
      NxMetaSet* setType = subSelectOnDemandSet->GetMetaType();
      SetResultHandle(new NxOqlOnDemandSetHandle(
                          subSelectOnDemandSet,
                          setType != nullptr ? setType->cast2NxMetaOnDemandSet() : nullptr, base,
                          subSelectOnDemandOwned_ ? 1 : 0, nullptr),
                      false);
      // With the flag cleared, ClearSubSelect drops the pointer without destroying the set the
      // handle now owns.
      subSelectOnDemandOwned_ = false;  // the handle's now
      return 0;
    }
    if (subSelectObjectSet != nullptr) {
      NxMetaSet* setType = subSelectObjectSet->GetMetaType();
      SetResultHandle(new NxOqlObjectSetHandle(
                          subSelectObjectSet,
                          setType != nullptr ? setType->cast2NxMetaPersClassSet() : nullptr, base,
                          subSelectObjectOwned_ ? 1 : 0, nullptr),
                      false);
      subSelectObjectOwned_ = false;
      return 0;
    }
    return Fail(ERR_OQL_QUERY_NOT_FOUND);
  }

  // 5. The run.
  int rc = 0;
  // The order of the tests matters: a sub-select has no extent, and a container receiver may have
  // none, so both must be ruled out before `extent` is used.
  if (subSelect != nullptr) {
    rc = subSelect->Query(query, targetSet, nullptr, nullptr, nullptr);
  } else if (receiverContainer != nullptr) {
    rc = receiverContainer->Query(base, query, targetContainer, receiverClass);
  } else if (targetContainer != nullptr) {
    rc = extent->Query(query, targetContainer, nullptr, nullptr, nullptr);
  } else {
    rc = extent->Query(query, targetSet, nullptr, nullptr, nullptr);
  }
  // On failure the target's handle is still pending, so the next Reset destroys it together with a
  // partly filled result.
  if (rc < 0) return Fail(rc);

  // 6. The target is handed out with the result handle.
  switch (kind) {
    case NxOQL_OBJECT_SET: MarkObjectSet(id, 1); break;
    // A resultContainer that has no entry in the list leaves nothing to mark, and the call then
    // does nothing.
    case NxOQL_BASIC_CONTAINER: MarkContainer(id, 1); break;
    case NxOQL_ONDEMAND_SET: MarkOnDemandSet(id, 1); break;
    default: return Fail(ERR_OQL_ILLEGAL_TYPE);
  }
  // From here on Reset leaves the result handle alone and its taker is responsible for it. This
  // comes last so that each error return above still leaves the handle to be cleaned up.
  ForgetPending(resultHandle);
  return rc;
}
