// The list form and the tree form of a result list's container, and their
// iterators.
#include <cstring>
#include <new>

#include "inc/nxerror.h"
#include "inc/nxqlist.h"

namespace {

// Keeps a result list's entries in a list or in a tree, both answering the same NxQL_ calls. The
// installed compare function decides order and lookup: the small callbacks here carry the base
// containers' compare calls to CompareSort or CompareRef. The list form starts without a compare
// function, the tree form with the reference order. NxQListIterator forwards to the iterator its
// list's container creates. Deleting one entry also releases its sort values, and codes for a
// missing entry or a walk past either end become ERR_NX_RANGE.
constexpr u32 kEntrySize = sizeof(NxQListEntry);
constexpr u32 kTreeEntriesPerBlock = 64;

// Insert-mode bits of the containers.
constexpr u16 kInsertSorted = 0x0001;
// Only the list form reads this bit, and there it wins over kInsertSorted when both are given.
constexpr u16 kInsertAppend = 0x0002;
constexpr u16 kInsertEqual = 0x0004;
constexpr u16 kInsertCopy = 0x0008;

// The casts are unchecked, so the callback using this may be installed only on an
// NxQListLListContainer.
NxQListLListContainer* ListOf(NxVArray* array) {
  return static_cast<NxQListLListContainer*>(static_cast<NxLList*>(array));
}

// The container is needed because the sort positions are its own: CompareSort reads sortCount and
// sortDescs from it.
int NxQListLListCmpSort(NxVArray* array, const void* key, const void* element) {
  return ListOf(array)->CompareSort(static_cast<const NxQListEntry*>(key),
                                    static_cast<const NxQListEntry*>(element));
}

int NxQListLListCmpRef(NxVArray* /*array*/, const void* key, const void* element) {
  return NxQListResultContainer::CompareRef(static_cast<const NxQListEntry*>(key),
                                            static_cast<const NxQListEntry*>(element));
}

NxQListRBTreeContainer* TreeOf(NxVContainer* container) {
  return static_cast<NxQListRBTreeContainer*>(static_cast<NxRBTree*>(container));
}

// The order goes back through the args; the return value is a status and stays 0 whatever the
// order is.
int NxQListRBTreeCmpSort(NxVCompareArgs& args) {
  const int r = TreeOf(args.container)
                    ->CompareSort(static_cast<const NxQListEntry*>(args.key1),
                                  static_cast<const NxQListEntry*>(args.key2));
  args.result1 = r;
  args.result2 = r;
  return 0;
}

int NxQListRBTreeCmpRef(NxVCompareArgs& args) {
  const int r = NxQListResultContainer::CompareRef(static_cast<const NxQListEntry*>(args.key1),
                                                   static_cast<const NxQListEntry*>(args.key2));
  args.result1 = r;
  args.result2 = r;
  return 0;
}

// Folds the two codes for leaving the tree at either end into ERR_NX_RANGE; other codes, 0
// included, pass unchanged.
int RangeOf(int rc) { return rc == NxVIT_BEFORE_FIRST || rc == NxVIT_AFTER_LAST ? ERR_NX_RANGE : rc; }

}  // namespace

// ---- The list form --------------------------------------------------------------

NxQListLListContainer::NxQListLListContainer(u32 capacity) : NxLList(kEntrySize, capacity, nullptr) {
  SetCompare(nullptr);
}

// The sort values hang off the entries by pointer, so they must go before Clear drops the entries
// that lead to them.
NxQListLListContainer::~NxQListLListContainer() {
  // Every entry, also those behind one without sort values.
  for (u32 i = 0; i < GetCount(); ++i) static_cast<NxQListEntry*>(Element(i))->FreeSortValues();
  (void)NxLList::Clear();  // the memory file goes with the list in any case
}

// A capacity below the present count is ignored and reported as success, so no entry is cut off:
// with 10 entries a request for 4 changes nothing.
int NxQListLListContainer::NxQL_SizeSet(u32 capacity) {
  return capacity < GetCount() ? 0 : SizeSet(capacity);
}
u32 NxQListLListContainer::NxQL_GetNum() const { return GetCount(); }
u32 NxQListLListContainer::NxQL_GetElemLen() const { return kEntrySize; }
int NxQListLListContainer::NxQL_Clear() { return NxLList::Clear(); }
int NxQListLListContainer::NxQL_Sort(u16 options) { return Sort(options); }

// Sets err only on failure; on success it keeps what the caller put there. The list's
// ERR_NXC_BAD_INDEX is its way to say not found.
NxQListEntry* NxQListLListContainer::NxQL_Search(const NxQListEntry& entry, int& err) {
  u32 position = 0;
  const int rc = Search(&entry, &position, nullptr);
  if (rc != 0) {
    err = rc == ERR_NXC_BAD_INDEX ? ERR_NX_RANGE : rc;
    return nullptr;
  }
  return static_cast<NxQListEntry*>(Element(position));
}

// Mode 0x0003 appends, since the append bit is tested first. Mode 0x0005 goes to SortedInsert with
// equal 1 and copy 0, and mode 0x0004 alone is refused because it names no place for the entry.
int NxQListLListContainer::NxQL_Insert(const NxQListEntry& entry, u16 mode) {
  if ((mode & kInsertAppend) != 0) return Insert(GetCount(), &entry);
  if ((mode & kInsertSorted) == 0) return ERR_NXQL_BAD_INSERT_MODE;
  return SortedInsert(&entry, nullptr, (mode & kInsertEqual) != 0 ? 1 : 0, (mode & kInsertCopy) != 0 ? 1 : 0);
}

int NxQListLListContainer::NxQL_Delete(const NxQListEntry& entry) {
  u32 position = 0;
  const int rc = Search(&entry, &position, nullptr);
  if (rc != 0) return rc == ERR_NXC_BAD_INDEX ? ERR_NX_RANGE : rc;
  // This is the Delete of this class, not NxLList's, so the sort values are released too.
  return Delete(position, 0);
}

// The sort values are released while the entry can still be reached; after the base has removed
// it, the pointer no longer stands for this entry.
int NxQListLListContainer::Delete(u32 index, int shrink) {
  auto* entry = static_cast<NxQListEntry*>(Element(index));
  if (entry == nullptr) return ERR_NXC_BAD_INDEX;
  entry->FreeSortValues();
  return NxLList::Delete(index, shrink);
}

// The caller owns the iterator, as NxQListIterator does, and gets null when memory runs out.
NxQListResultIterator* NxQListLListContainer::NxQL_CreateIterator() {
  return new (std::nothrow) NxQListLListIterator(this);
}

// A kind other than sort or reference takes the compare function away. Nothing is sorted here;
// that takes a call of NxQL_Sort.
int NxQListLListContainer::NxQL_SetCompareFct(int kind) {
  SetCompare(kind == NxQL_CMP_SORT ? NxQListLListCmpSort
                                   : (kind == NxQL_CMP_REF ? NxQListLListCmpRef : nullptr));
  return 0;
}

// The kind is not stored but read back from the installed function, so a new compare function
// needs a case here as well.
int NxQListLListContainer::NxQL_GetCompareFct() const {
  if (GetCompare() == NxQListLListCmpSort) return NxQL_CMP_SORT;
  if (GetCompare() == NxQListLListCmpRef) return NxQL_CMP_REF;
  return NxQL_CMP_NONE;
}

// Without a compare function two entries count as equal. The const_cast is there because the
// callback takes a changeable array.
int NxQListLListContainer::NxQL_Compare(void* a, void* b) const {
  if (GetCompare() == nullptr) return 0;
  return GetCompare()(const_cast<NxQListLListContainer*>(this), a, b);
}

// ---- The tree form --------------------------------------------------------------

NxQListRBTreeContainer::NxQListRBTreeContainer() : NxRBTree(kEntrySize, 0, kTreeEntriesPerBlock) {
  // A tree needs an order before its first insert, so the reference order is set at once.
  NxQL_SetCompareFct(NxQL_CMP_REF);
}

// The element destructor is installed only now, just before the base destructor runs. While the
// tree lives, NxQL_Delete and the iterator release the sort values themselves.
NxQListRBTreeContainer::~NxQListRBTreeContainer() {
  // Whatever the compare kind and sort counts, an entry may hold sort
  // values: the tree's destruction releases them all.
  SetCallbacks(NxVContainer::DefaultConstruct, NxQListEntryDestructorElement, GetCompareFn(),
               NxVContainer::DefaultKey, nullptr, NxVContainer::DefaultFlags);
}

int NxQListRBTreeContainer::NxQL_SizeSet(u32 /*capacity*/) { return 0; }
u32 NxQListRBTreeContainer::NxQL_GetNum() const { return GetCount(); }
u32 NxQListRBTreeContainer::NxQL_GetElemLen() const { return kEntrySize; }
int NxQListRBTreeContainer::NxQL_Clear() { return Clear(nullptr, nullptr, nullptr); }
// Entries take their place by the compare function when they are inserted, so there is nothing
// left to sort.
int NxQListRBTreeContainer::NxQL_Sort(u16 /*options*/) { return 0; }

namespace {

// Positions `found` on the stored entry equal to `entry` and returns it;
// null with err ERR_NX_RANGE when there is none, or the tree's code.
NxQListEntry* FindStored(NxRBTree* tree, const NxQListEntry& entry, NxRBTreeIterator& found, int& err) {
  // The search takes its key as a container with one changeable element, so the const entry is
  // copied and the copy wrapped.
  NxQListEntry probe = entry;
  NxOneEntryContainer one(&probe, nullptr, 0, kEntrySize);
  NxOneEntryIterator what(nullptr, &one);
  const int rc = tree->SearchElement(&what, &found, 0, nullptr);
  if (rc != 0) {
    err = rc == ERR_NXC_NOT_FOUND ? ERR_NX_RANGE : RangeOf(rc);
    return nullptr;
  }
  int status = 0;
  auto* stored = static_cast<NxQListEntry*>(found.GetElement(status, nullptr));
  // A null element with a negative status carries the tree's own code; with status 0 or more it
  // just means that nothing is there.
  if (stored == nullptr) err = status < 0 ? RangeOf(status) : ERR_NX_RANGE;
  return stored;
}

}  // namespace

// The pointer leads to the entry in the tree, not to a copy. A caller must not change what the
// compare function reads, or the entry would stand in the wrong place.
NxQListEntry* NxQListRBTreeContainer::NxQL_Search(const NxQListEntry& entry, int& err) {
  NxRBTreeIterator found(nullptr, this);
  return FindStored(this, entry, found, err);
}

int NxQListRBTreeContainer::NxQL_Insert(const NxQListEntry& entry, u16 mode) {
  // Equal entries are allowed by a flag of the tree, not by an argument of InsertEntry, so it has
  // to be set before the node is linked.
  if ((mode & kInsertEqual) != 0) flags_ |= NxRBT_DUPLICATES;
  int status = 0;
  void* node = CreateEntry(status);
  if (node == nullptr) return status;
  // Copies the sortValues pointer, not the values: after a successful insert the tree's entry and
  // the caller's share one array, which must be freed once only.
  std::memcpy(GetElementOfEntry(node), &entry, kEntrySize);
  // A refused node goes back to the tree without its element being
  // released: the element destructor is unset while the tree lives.
  return InsertEntry(node, 0, nullptr);
}

int NxQListRBTreeContainer::NxQL_Delete(const NxQListEntry& entry) {
  NxRBTreeIterator found(nullptr, this);
  int err = 0;
  NxQListEntry* stored = FindStored(this, entry, found, err);
  if (stored == nullptr) return err;
  // The sort values go only once the entry is out of the tree.
  NxQListEntry removed = *stored;
  const int rc = found.DeleteElement(0, nullptr);
  // Only a negative code is a failure. The entry then keeps its sort values, and a positive code
  // ends as 0.
  if (rc < 0) return rc;
  removed.FreeSortValues();
  return 0;
}

NxQListResultIterator* NxQListRBTreeContainer::NxQL_CreateIterator() {
  return new (std::nothrow) NxQListRBTreeIterator(this);
}

int NxQListRBTreeContainer::NxQL_SetCompareFct(int kind) {
  // The null stands where the element destructor would go; NxQL_Insert counts on that when a node
  // is refused. Kinds other than sort, NxQL_CMP_NONE included, get the reference order.
  SetCallbacks(NxVContainer::DefaultConstruct, nullptr,
               kind == NxQL_CMP_SORT ? NxQListRBTreeCmpSort : NxQListRBTreeCmpRef,
               NxVContainer::DefaultKey, nullptr, NxVContainer::DefaultFlags);
  return 0;
}

int NxQListRBTreeContainer::NxQL_GetCompareFct() const {
  if (GetCompareFn() == NxQListRBTreeCmpSort) return NxQL_CMP_SORT;
  if (GetCompareFn() == NxQListRBTreeCmpRef) return NxQL_CMP_REF;
  return NxQL_CMP_NONE;
}

// Calls the installed callback directly, with the args filled as the tree would fill them, and
// takes the order from result2.
int NxQListRBTreeContainer::NxQL_Compare(void* a, void* b) const {
  NxVCompareArgs args{};
  args.container = const_cast<NxRBTree*>(static_cast<const NxRBTree*>(this));
  args.key1 = a;
  args.key2 = b;
  if (GetCompareFn() == nullptr) return 0;
  (void)GetCompareFn()(args);  // both orderings always answer 0
  return args.result2;
}

// ---- Iterators ------------------------------------------------------------------

NxQListResultIterator::~NxQListResultIterator() = default;

int NxQListLListIterator::First() {
  if (list_->GetCount() == 0) {
    position_ = -1;
    return ERR_NX_RANGE;
  }
  position_ = 0;
  return 0;
}

int NxQListLListIterator::Last() {
  // Widening before the subtraction makes an empty list give -1 instead of a huge unsigned number.
  position_ = static_cast<i64>(list_->GetCount()) - 1;
  return position_ < 0 ? ERR_NX_RANGE : 0;
}

// Starts from -1 and stops at the count. With 3 entries, Next at 2 moves to 3 and answers
// ERR_NX_RANGE, further calls stay at 3, and Prior then returns to entry 2.
int NxQListLListIterator::Next() {
  const i64 count = list_->GetCount();
  if (position_ < count) ++position_;
  return position_ < count ? 0 : ERR_NX_RANGE;
}

int NxQListLListIterator::Prior() {
  // Below the first entry the walk ends there, before the first.
  if (position_ <= 0) {
    position_ = -1;
    return ERR_NX_RANGE;
  }
  --position_;
  return 0;
}

NxQListEntry* NxQListLListIterator::GetElement(int& err) const {
  // The position is checked against the present count, since the list may have shrunk after the
  // last move.
  if (position_ < 0 || position_ >= static_cast<i64>(list_->GetCount())) {
    err = ERR_NX_RANGE;
    return nullptr;
  }
  return static_cast<NxQListEntry*>(list_->Element(static_cast<u32>(position_)));
}

// The position stays as it is, so after a delete it stands on the entry that moved up. A loop that
// calls Next right away would skip that one.
int NxQListLListIterator::DeleteElement() {
  if (position_ < 0 || position_ >= static_cast<i64>(list_->GetCount())) return ERR_NX_RANGE;
  return list_->Delete(static_cast<u32>(position_), 0);
}

int NxQListRBTreeIterator::First() { return RangeOf(it_.First()); }
int NxQListRBTreeIterator::Next() { return RangeOf(it_.Next()); }
int NxQListRBTreeIterator::Prior() { return RangeOf(it_.Prior()); }
int NxQListRBTreeIterator::Last() { return RangeOf(it_.Last()); }

NxQListEntry* NxQListRBTreeIterator::GetElement(int& err) const {
  int status = 0;
  auto* entry = static_cast<NxQListEntry*>(it_.GetElement(status, nullptr));
  if (entry == nullptr) err = status < 0 ? RangeOf(status) : ERR_NX_RANGE;
  return entry;
}

int NxQListRBTreeIterator::DeleteElement() {
  int status = 0;
  auto* entry = static_cast<NxQListEntry*>(it_.GetElement(status, nullptr));
  if (entry == nullptr) return status < 0 ? RangeOf(status) : ERR_NX_RANGE;
  // The sort values go only once the entry is out of the tree.
  NxQListEntry removed = *entry;
  const int rc = it_.DeleteElement(0, nullptr);
  if (rc < 0) return rc;
  removed.FreeSortValues();
  // The tree's code is handed on as it is, a positive one included, whereas NxQL_Delete answers 0.
  return rc;
}

// A null list, a list without container and a failed allocation all leave it_ null, and the walk
// then behaves as over an empty list. The container must outlive the iterator, which works on it
// directly.
NxQListIterator::NxQListIterator(const NxQList* list)
    : it_(list != nullptr && list->GetContainer() != nullptr ? list->GetContainer()->NxQL_CreateIterator()
                                                             : nullptr) {}
NxQListIterator::~NxQListIterator() { delete it_; }
int NxQListIterator::First() { return it_ != nullptr ? it_->First() : ERR_NX_RANGE; }
int NxQListIterator::Next() { return it_ != nullptr ? it_->Next() : ERR_NX_RANGE; }
int NxQListIterator::Prior() { return it_ != nullptr ? it_->Prior() : ERR_NX_RANGE; }
int NxQListIterator::Last() { return it_ != nullptr ? it_->Last() : ERR_NX_RANGE; }
NxQListEntry* NxQListIterator::GetElement(int& err) const {
  if (it_ == nullptr) {
    err = ERR_NX_RANGE;
    return nullptr;
  }
  return it_->GetElement(err);
}
int NxQListIterator::DeleteElement() { return it_ != nullptr ? it_->DeleteElement() : ERR_NX_RANGE; }
