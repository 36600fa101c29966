// Value sets and their iterator.
#include <cstdlib>
#include <cstring>
#include <new>

#include "inc/nxbase.h"
#include "inc/nxerror.h"
#include "inc/nxmetatype.h"
#include "inc/nxmetatypehandle.h"
#include "inc/nxquery.h"
#include "inc/nxset.h"
#include "inc/nxstring.h"
#include "inc/tools/nxmemory.h"
#include "inc/tools/nxvarray.h"
#include "nxcore/dbapi/object_scope.h"

namespace {

// Keeps elements of one fixed size in a list and lets the set's functions decide how they are
// constructed, copied, assigned, destroyed and compared. A null copy or assignment function means
// plain bytes; a canonic marker is never called but sends the work to process-wide hooks, together
// with the description linked to the meta type. baseInsert and baseAppend meet in InsertAt, while
// position_ is the cursor shared by Seek, baseGet, basePut, baseInsert and Delete. The functions
// must be set before elements go in, and Search and SortedInsert rely on ascending order under the
// comparison they use.
template <class F>
bool IsCanonic(F f) {
  return f == NxSetCanonicMarker<F>();
}

// The element description linked to a set's meta type; canonic operations
// are skipped for a set without one.
const void* LinkedDescription(NxSet* set) {
  NxMetaSet* type = set->GetMetaType();
  return type != nullptr ? type->GetLinkedDesc() : nullptr;
}

}  // namespace

// Returned by reference so that hooks filled in once reach every set in the process. A canonic
// operation whose hook is null does nothing.
NxSetCanonicHooks& NxGetSetCanonicHooks() {
  static NxSetCanonicHooks hooks;
  return hooks;
}

// --- NxSet ---

NxSet::NxSet(u32 accessMethod, NxBase* base) : accessMethod_(accessMethod), base_(base) {}

NxSet::NxSet(u16 elementSize, u32 accessMethod, NxBase* base, int expected)
    : accessMethod_(accessMethod), base_(base) {
  // A negative expectation would turn into a huge unsigned capacity, so it counts as 0.
  const u32 capacity = expected > 0 ? static_cast<u32>(expected) : 0;
  expectedNum_ = capacity;
  list_ = new (std::nothrow) NxLList(elementSize, capacity, nullptr);
  // The set stays usable without a list: later calls test list_ and answer an error, null or 0.
  if (list_ == nullptr) NxCallMemoryHandler(sizeof(NxLList));
}

// Takes over the list: the destructor deletes it, so it must come from new and have no other
// owner.
NxSet::NxSet(NxLList* list, u32 accessMethod, NxBase* base, int expected)
    : accessMethod_(accessMethod), base_(base), list_(list) {
  expectedNum_ = expected > 0 ? static_cast<u32>(expected) : 0;
}

NxSet::NxSet(const NxSet& other) : NxMTObj() {
  // The functions have to be in place before the loop below, because baseAppend copies each
  // element with this set's copyFunc.
  CopyFields(other);
  accessMethod_ = other.accessMethod_;
  base_ = other.base_;
  if (other.list_ != nullptr) {
    list_ = new (std::nothrow) NxLList(other.list_->GetElementSize(), other.count_, nullptr);
    if (list_ == nullptr) {
      NxCallMemoryHandler(sizeof(NxLList));
      return;
    }
    for (u32 i = 0; i < other.count_; ++i) {
      if (baseAppend(other.list_->Element(i)) != 0) break;  // a full list keeps what it took
    }
  }
}

NxSet::~NxSet() {
  if (list_ != nullptr) {
    (void)Clear();
    // The list goes only after Clear, which still needs the element memory to run the destructors
    // on.
    delete list_;
  }
}

NxSet& NxSet::operator=(const NxSet& other) {
  (void)AssignFrom(other);  // a refused assignment leaves this set as it was
  return *this;
}

// Takes over how elements are handled, not the elements themselves: list, count, position, base
// and access method stay with the caller.
void NxSet::CopyFields(const NxSet& other) {
  expectedNum_ = other.expectedNum_;
  constructorFunc = other.constructorFunc;
  destructorFunc = other.destructorFunc;
  assignmentFunc = other.assignmentFunc;
  copyFunc = other.copyFunc;
  compareFunc = other.compareFunc;
  typeCompare_ = other.typeCompare_;
  typeSize_ = other.typeSize_;
}

int NxSet::AssignFrom(const NxSet& other) {
  // Without this test the Clear below would empty the very set that is to be copied.
  if (this == &other) return 0;
  // Elements of another size would be read past their end.
  if (list_ == nullptr || other.list_ == nullptr ||
      list_->GetElementSize() != other.list_->GetElementSize()) {
    return ERR_NX_ILLEGAL_PARAMETER;
  }
  NxMTObjGuard lock(this);
  (void)Clear();
  // Comes after Clear, so the old elements are destroyed by the functions they were made with, and
  // before the appends, so the new ones are copied by the source's functions.
  CopyFields(other);
  accessMethod_ = other.accessMethod_;
  base_ = other.base_;
  NxMTObjGuard otherLock(&other);
  for (u32 i = 0; i < other.count_; ++i) {
    const int rc = baseAppend(other.list_->Element(i));
    // A failure here leaves the elements appended so far in the set.
    if (rc != 0) return rc;
  }
  return 0;
}

void NxSet::DestroyElement(void* element) {
  if (destructorFunc == nullptr || element == nullptr) return;
  if (IsCanonic(destructorFunc)) {
    const void* description = LinkedDescription(this);
    if (description != nullptr && NxGetSetCanonicHooks().destruct != nullptr) {
      NxGetSetCanonicHooks().destruct(base_, description, element);
    }
    // Returns even when no hook ran, since the marker only stands for a function and must not be
    // called.
    return;
  }
  destructorFunc(element, 1, 0);
}

// Needs a copyFunc that is not null; InsertAt calls it only in that case. The target is a fresh
// slot, whereas AssignElement writes over an element that is already there.
void NxSet::CopyElement(void* to, const void* from) {
  if (IsCanonic(copyFunc)) {
    const void* description = LinkedDescription(this);
    if (description != nullptr && NxGetSetCanonicHooks().copy != nullptr) {
      NxGetSetCanonicHooks().copy(base_, description, to, from);
    }
    return;
  }
  copyFunc(to, from, 1, 1);
}

// Callers test assignmentFunc for null first and otherwise move plain bytes through the list.
void NxSet::AssignElement(void* to, const void* from) {
  if (IsCanonic(assignmentFunc)) {
    const void* description = LinkedDescription(this);
    if (description != nullptr && NxGetSetCanonicHooks().assign != nullptr) {
      NxGetSetCanonicHooks().assign(base_, description, to, from);
    }
    return;
  }
  assignmentFunc(to, from, 1, 1);
}

// Works out the new position and moves only if it is in range; on failure position reports the old
// one. With 3 elements and the cursor at 1, NxCURRENT with -1 gives 0, and the end mode gives 2
// for offset 0 and 1 for offset -1. In an empty set every mode fails.
int NxSet::NumericSeek(int offset, NxSeekMode mode, u32& position) {
  position = position_;
  u32 wanted;
  switch (mode) {
    case NxSTART: wanted = static_cast<u32>(offset); break;
    case NxCURRENT: wanted = position_ + static_cast<u32>(offset); break;
    default: wanted = static_cast<u32>(offset) + GetNum() - 1; break;
  }
  // A negative result wraps to a large one: both are out of range, and so
  // is the count itself (there is no element there).
  if (wanted >= GetNum()) return ERR_NX_RANGE;
  position_ = wanted;
  position = wanted;
  return 0;
}

int NxSet::Seek(int offset, NxSeekMode mode) {
  NxMTObjGuard lock(this);
  u32 position;
  return NumericSeek(offset, mode, position);
}

// Reads at the cursor without moving it. An empty set or a cursor past the last element answers
// ERR_NX_RANGE.
int NxSet::baseGet(void* element) {
  if (element == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  if (list_ == nullptr) return ERR_NX_RANGE;
  NxMTObjGuard lock(this);
  if (assignmentFunc != nullptr) {
    void* current = list_->Element(position_);
    if (current == nullptr) return ERR_NX_RANGE;
    AssignElement(element, current);
    return 0;
  }
  return list_->Get(position_, element) == 0 ? 0 : ERR_NX_RANGE;
}

int NxSet::basePut(void* element) {
  if (element == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  if (list_ == nullptr) return ERR_NX_RANGE;
  NxMTObjGuard lock(this);
  if (assignmentFunc != nullptr) {
    void* current = list_->Element(position_);
    if (current == nullptr) return ERR_NX_RANGE;
    AssignElement(current, element);
    return 0;
  }
  return list_->Update(position_, element) == 0 ? 0 : ERR_NX_RANGE;
}

int NxSet::baseInsert(void* element) {
  if (element == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  if (list_ == nullptr) return ERR_NX_OVERFLOW;
  NxMTObjGuard lock(this);
  return InsertAt(position_, element);
}

// Unlike baseInsert it lets a null element through, which asks InsertAt for a constructed element
// instead of a copy.
int NxSet::baseAppend(void* element) {
  if (list_ == nullptr) return ERR_NX_OVERFLOW;
  NxMTObjGuard lock(this);
  return InsertAt(list_->GetCount(), element);
}

int NxSet::InsertAt(u32 at, void* element) {
  // With no copyFunc the list takes the element's bytes itself; otherwise it only opens a slot,
  // which is filled here.
  if (copyFunc == nullptr) {
    if (list_->Insert(at, element) != 0) return ERR_NX_OVERFLOW;
  } else {
    void* slot = list_->PrepareInsert(at);
    if (slot == nullptr) return ERR_NX_OVERFLOW;
    if (element != nullptr) {
      CopyElement(slot, element);
    } else if (constructorFunc != nullptr && !IsCanonic(constructorFunc)) {
      constructorFunc(slot, 1, 1);
    } else if (constructorFunc != nullptr && NxGetSetCanonicHooks().construct != nullptr &&
               LinkedDescription(this) != nullptr) {
      NxGetSetCanonicHooks().construct(base_, LinkedDescription(this), slot);
    }
  }
  // Counted only after the list took the element, so a refused insertion leaves count_ unchanged.
  ++count_;
  return 0;
}

// Gives out a zeroed slot that no constructor or copy function has touched. The lock ends on
// return, so the caller fills the slot outside it.
void* NxSet::AppendElement() {
  if (list_ == nullptr) return nullptr;
  NxMTObjGuard lock(this);
  void* slot = list_->PrepareInsert(list_->GetCount());
  if (slot == nullptr) return nullptr;
  std::memset(slot, 0, list_->GetElementSize());
  ++count_;
  return slot;
}

int NxSet::Delete(int shrink) {
  if (list_ == nullptr) return ERR_NX_RANGE;
  NxMTObjGuard lock(this);
  // Runs before the list drops the slot, while the element can still be reached. Past the end
  // Element gives null, which DestroyElement ignores, and the list's Delete then reports the range
  // error.
  DestroyElement(list_->Element(position_));
  if (list_->Delete(position_, shrink) != 0) return ERR_NX_RANGE;
  --count_;
  return 0;
}

int NxSet::baseUnget(void*) { return 0; }

int NxSet::Clear() {
  // Both must be zero: a set with elements has work to do, and an empty one may still have a
  // cursor to bring back to 0.
  if (position_ == 0 && count_ == 0) return 0;
  NxMTObjGuard lock(this);
  if (list_ != nullptr) {
    for (u32 i = 0; i < list_->GetCount(); ++i) DestroyElement(list_->Element(i));
    (void)list_->Clear();
  }
  position_ = 0;
  count_ = 0;
  return 0;
}

u32 NxSet::GetNum() const { return list_ != nullptr ? list_->GetCount() : 0; }
u32 NxSet::GetElemSize() const { return list_ != nullptr ? list_->GetElementSize() : 0; }
u32 NxSet::GetCurrentPos() const { return position_; }
void NxSet::SetExpectedNum(u32 n) { expectedNum_ = n; }
u32 NxSet::GetExpectedNum() const { return expectedNum_; }
void* NxSet::Element(u32 index) const {
  return list_ != nullptr && index < list_->GetCount() ? list_->Element(index) : nullptr;
}

bool NxSet::HasCompare(NxSetCompare given) const {
  return given != nullptr || compareFunc != nullptr || typeCompare_ != nullptr;
}

// The comparison passed in wins over the set's own, and that over the type's. HasCompare must have
// been true, for the last call does not test typeCompare_.
int NxSet::CompareElements(NxSetCompare given, const void* a, const void* b) const {
  if (given != nullptr) return given(a, b);
  if (compareFunc != nullptr) return compareFunc(a, b);
  int warning = 0;
  return typeCompare_(NX_FORMAT_MEMORY, typeSize_, a, typeSize_, b, NxCMP_DEFAULT, 1, warning);
}

// Selection sort from the back: each round finds the greatest element up to last and swaps it
// there. From 3, 1, 2 the first round gives 2, 1, 3 and the second 1, 2, 3. Elements move as raw
// bytes, without their copy functions. Equal elements may change order, because the earlier of two
// equals counts as the greatest and goes behind the other.
int NxSet::Sort(NxSetCompare compare) {
  if (!HasCompare(compare)) return ERR_NX_UNCOMPARABLE;
  NxMTObjGuard lock(this);
  const u32 n = GetNum();
  // Also keeps n - 1 from wrapping to a huge value in an empty set.
  if (n < 2) return 0;
  const u32 size = GetElemSize();
  void* buffer = std::malloc(size);
  if (buffer == nullptr) {
    NxCallMemoryHandler(size);
    return ERR_NX_MEMORY;
  }
  for (u32 last = n - 1; last >= 1; --last) {
    u32 greatest = 0;
    for (u32 i = 1; i <= last; ++i) {
      if (CompareElements(compare, list_->Element(i), list_->Element(greatest)) > 0) greatest = i;
    }
    if (greatest != last) {
      std::memcpy(buffer, list_->Element(greatest), size);
      std::memcpy(list_->Element(greatest), list_->Element(last), size);
      std::memcpy(list_->Element(last), buffer, size);
    }
  }
  std::free(buffer);
  return 0;
}

// Binary search that also tells where a missing key belongs. In 10, 20, 30 the key 25 is compared
// with 20, then 30, and position becomes 2; the key 35 gives 3, which is the count and means
// append. Among equal elements it stops at whichever it meets first.
int NxSet::Search(void* key, u32& position, NxSetCompare compare) {
  if (key == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  if (!HasCompare(compare)) return ERR_NX_UNCOMPARABLE;
  NxMTObjGuard lock(this);
  position = 0;
  const u32 n = GetNum();
  if (n == 0) return ERR_NX_KEY_NOT_FOUND;
  i64 lo = 0;
  // Signed and wider than u32, because hi becomes -1 when the key is smaller than the first
  // element.
  i64 hi = static_cast<i64>(n) - 1;
  i64 mid = 0;
  int answer = 0;
  while (lo <= hi) {
    mid = (lo + hi) >> 1;
    answer = CompareElements(compare, key, list_->Element(static_cast<u32>(mid)));
    if (answer == 0) break;
    if (answer < 0) {
      hi = mid - 1;
    } else {
      lo = mid + 1;
    }
  }
  if (answer == 0) {
    position = static_cast<u32>(mid);
    return 0;
  }
  // mid is the last element compared, so the key goes behind it if greater and in its place if
  // smaller.
  position = static_cast<u32>(answer > 0 ? mid + 1 : mid);
  return ERR_NX_KEY_NOT_FOUND;
}

int NxSet::SortedInsert(void* element, int duplicates, NxSetCompare compare) {
  if (element == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  if (!HasCompare(compare)) return ERR_NX_UNCOMPARABLE;
  NxMTObjGuard lock(this);
  u32 at = 0;
  int rc = Search(element, at, compare);
  // A nonzero duplicates lets an equal element in, at the index where Search met its equal.
  if (rc == 0 && duplicates == 0) return ERR_NX_DUPLICATE_KEY;
  if (rc != 0 && rc != ERR_NX_KEY_NOT_FOUND) return rc;
  const u32 saved = position_;
  if (at == GetNum()) {
    rc = baseAppend(element);
  } else {
    // baseInsert works at the cursor, so the cursor is lent to it and put back below. It is
    // restored as a number: an insertion at or before it leaves it on another element.
    position_ = at;
    rc = baseInsert(element);
  }
  position_ = saved;
  return rc;
}

NxSetIterator NxSet::Begin() { return NxSetIterator(this, 0); }
NxSetIterator NxSet::End() { return NxSetIterator(this, GetNum()); }

int NxSet::Assign(NxBase* base) {
  base_ = base;
  return 0;
}

u32 NxSet::GetAccMethod() const { return accessMethod_; }
NxSetType NxSet::GetSetType() const { return NxSET; }
NxBase* NxSet::GetBase() const { return base_; }
const NxClassIdentifier& NxSet::GetClassIdentifier() const { return _NxNoClassIdentifier; }
const NxClassIdentifier& NxSet::GetDescIdentifier() const { return _NxNoClassIdentifier; }

// The placeholder identifier is recognised by its address, not its content. Without a class of its
// own, a base or a dictionary entry the set has no meta type, and canonic operations are skipped.
NxMetaSet* NxSet::GetMetaType() {
  const NxClassIdentifier& id = GetClassIdentifier();
  NxClassDict* dict = base_ != nullptr ? base_->GetDictionary() : nullptr;
  if (&id == &_NxNoClassIdentifier || dict == nullptr) return nullptr;
  NxMetaTypeHandle* handle = nullptr;
  if (dict->Get(handle, id) < 0) return nullptr;
  NxMetaType* type = nxdbapi::MetaTypeOf(handle);
  return type != nullptr ? type->cast2NxMetaSet() : nullptr;
}

int NxSet::SetupForType(NxMetaType* type) {
  if (type == nullptr) return 1;
  // Meta types carry no function record yet: every element function is the
  // canonic one.
  constructorFunc = NxSetCanonicMarker<NxSetConstructor>();
  destructorFunc = NxSetCanonicMarker<NxSetDestructor>();
  assignmentFunc = NxSetCanonicMarker<NxSetAssignment>();
  copyFunc = NxSetCanonicMarker<NxSetCopy>();
  // There is no canonic comparison, so unless a type comparison is set, Sort and Search need one
  // from the caller.
  compareFunc = nullptr;
  return 0;
}

int NxSet::SetupForType(char typeId) {
  // The element functions are the process-wide descriptors' own, the same
  // through every manager; before start-up there is no default manager.
  static NxTypeMgr recent(NxRECENT_TMGR_VERSION);
  const NxTypeMgr* types = DefaultTypeMgr(nullptr);
  if (types == nullptr) types = &recent;
  // Ids the table has no descriptor for dispatch to the illegal type.
  if (!NxTypeMgr::IsValidType(typeId) || types->Descriptor(typeId) == types->Descriptor(NxRES_T)) {
    return 1;
  }
  // These two types count as accepted, but the set's functions stay as they were.
  if (typeId == NxOBJID_T || typeId == NxCLID_T) return 0;
  constructorFunc = types->ConstructorPtrGet(typeId);
  destructorFunc = types->DestructorPtrGet(typeId);
  assignmentFunc = types->AssignmentPtrGet(typeId);
  copyFunc = types->CopyPtrGet(typeId);
  // Goes to typeCompare_ and not to compareFunc, because it takes formats and lengths as well;
  // typeSize_ supplies those lengths.
  typeCompare_ = types->CmpFuncPtrGet(typeId);
  typeSize_ = static_cast<u16>(types->MemLenGet(typeId, 1));
  return 0;
}

int NxSet::SetMemorySize(u32 capacity) {
  if (list_ == nullptr) return ERR_NX_RANGE;
  NxMTObjGuard lock(this);
  return list_->SizeSet(capacity) == 0 ? 0 : ERR_NX_MEMORY;
}

u32 NxSet::GetMemorySize() const { return list_ != nullptr ? list_->GetCurMaxCount() : 0; }

// --- Kinds ---

NxCSet::~NxCSet() = default;
NxSetType NxCSet::GetSetType() const { return NxCSET; }
NxLSet::~NxLSet() = default;
NxSetType NxLSet::GetSetType() const { return NxLSET; }
// Empties the set already here; the base destructor's own Clear then finds position and count at 0
// and returns.
NxHSet::~NxHSet() { (void)Clear(); }
NxSetType NxHSet::GetSetType() const { return NxHSET; }

namespace {
// Looks at the elements one after another, so the set need not be sorted and the cursor stays
// where it is. The elements must really be NxString objects, as the cast is unchecked.
template <class Set>
bool FindStringIn(const Set& set, const NxString& s) {
  for (u32 i = 0; i < set.GetNum(); ++i) {
    const NxString* element = static_cast<const NxString*>(set.Element(i));
    if (element->Compare(s, -1, 0xFFFF) == 0) return true;
  }
  return false;
}
}  // namespace

NxStringCSet::NxStringCSet(NxBase* base) : NxCSet(sizeof(NxString), NxDIRECT, base, 0) {
  (void)SetupForType(NxSTRING_T);
}
NxStringCSet::~NxStringCSet() = default;
bool NxStringCSet::FindString(const NxString& s) const { return FindStringIn(*this, s); }
// The pointer must have been made from an NxStringCSet pointer; from a void pointer the cast
// cannot correct a base class address.
int NxStringCSet::DestroyObject(void* object) {
  delete static_cast<NxStringCSet*>(object);
  return 0;
}

NxStringLSet::NxStringLSet(NxBase* base) : NxLSet(sizeof(NxString), NxDIRECT, base, 0) {
  (void)SetupForType(NxSTRING_T);
}
NxStringLSet::~NxStringLSet() = default;
bool NxStringLSet::FindString(const NxString& s) const { return FindStringIn(*this, s); }
int NxStringLSet::DestroyObject(void* object) {
  delete static_cast<NxStringLSet*>(object);
  return 0;
}

// --- NxSetIterator ---

NxSetIterator::~NxSetIterator() = default;

int NxSetIterator::Next() { return Advance(1); }
int NxSetIterator::Prev() { return Advance(-1); }
int NxSetIterator::Reset() {
  index_ = 0;
  return 0;
}
// The index moves even when the answer is ERR_NX_RANGE. Prev from 0 wraps to the largest value,
// where Current gives null, and the following Next comes back to 0.
int NxSetIterator::Advance(int n) {
  index_ += static_cast<u32>(n);
  return index_ < _pSet->GetNum() ? 0 : ERR_NX_RANGE;
}
void* NxSetIterator::Current() const { return _pSet->Element(index_); }
int NxSetIterator::NotDone() const { return _pSet->GetNum() < index_; }
int NxSetIterator::Difference(NxBasicIterator* a, NxBasicIterator* b) {
  // Subtracted as signed 64-bit values, since unsigned indexes would wrap: 2 and 5 give 3 in
  // either order. Both arguments must be set iterators.
  const i64 d = static_cast<i64>(static_cast<NxSetIterator*>(a)->index_) -
                static_cast<i64>(static_cast<NxSetIterator*>(b)->index_);
  return static_cast<int>(d < 0 ? -d : d);
}
// The caller owns the copy, which is null when memory runs out and works on the same set.
NxBasicIterator* NxSetIterator::Clone() const { return new (std::nothrow) NxSetIterator(*this); }
NxBasicNode* NxSetIterator::CurrentNode() const {
  // As the basic array: the node is the element itself.
  return reinterpret_cast<NxBasicNode*>(Current());
}
NxBasicContainer* NxSetIterator::AssociatedContainer() const { return nullptr; }
void NxSetIterator::BeginCriticalSection(const char*) const { _pSet->BeginCriticalSection(); }
void NxSetIterator::EndCriticalSection() const { _pSet->EndCriticalSection(); }
