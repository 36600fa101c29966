// Query result lists: the hits of a query collected before they become an
// object set, either in a sorted list of fixed-size entries or in a
// red-black tree, ordered by sort values with the reference as tie-break,
// by reference alone, or in the order they were appended; and the merge of
// two lists for the boolean operators.
//
// Ownership: a list owns its container; the container owns its entries
// and their sort-value arrays (the entries are released when the list is
// destroyed). The sort descriptors belong to the query plan, the type
// manager to the caller. An iterator from GetIterator belongs to the
// caller and must not outlive the list.
// Not thread-safe: one thread at a time fills or reads a list.
#ifndef NX_INC_NXQLIST_H_
#define NX_INC_NXQLIST_H_

#include "inc/nxexport.h"
#include "inc/nxobjid.h"
#include "inc/nxqsortvalue.h"
#include "inc/tools/nxrbtree.h"
#include "inc/tools/nxvarray.h"
#include "sys/nxplatform.h"

class NxTypeMgr;
class NxQListResultIterator;

// A list-form insert mode with neither the append nor the sorted bit.
inline constexpr int ERR_NXQL_BAD_INSERT_MODE = -99;

// One hit, held by value in either container. The entry owns its sort
// values; whoever removes it from a list releases them (FreeSortValues).
class NX_EXPORT NxQListEntry {
 public:
  static constexpr u16 kCountMask = 0x00FF;  // number of sort values held
  static constexpr u16 kVerified = 0x0100;   // the object satisfies the condition
  static constexpr u16 kEvaluated = 0x0200;  // compared itself: sort values complete

  // Takes other's reference when this one is invalid (a fresh entry), or
  // its B part when this one lacks it; assigns the first `count` sort
  // values (an array is made when this entry has none) and, for a fresh
  // entry, other's marks. Returns 0, or ERR_NX_MEMORY when no array could
  // be made (the reference and marks are still taken).
  int Assign(const NxQListEntry& other, u16 count);
  // Clears and releases the sort values; the count becomes 0.
  void FreeSortValues();

  u16 SortValueCount() const { return flags & kCountMask; }
  bool IsVerified() const { return (flags & kVerified) != 0; }
  void SetVerified(bool on) { flags = on ? (flags | kVerified) : (flags & ~kVerified); }

  NxQSortValue* sortValues = nullptr;
  NxRef ref;
  u16 flags = 0;
};
static_assert(sizeof(NxQListEntry) == 32, "a result-list entry is 32 bytes");

// Compare kinds.
inline constexpr int NxQL_CMP_NONE = 0;  // append order
inline constexpr int NxQL_CMP_SORT = 1;  // sort values, then reference
inline constexpr int NxQL_CMP_REF = 2;   // reference alone

// The two containers behind NxQList.
class NX_EXPORT NxQListResultContainer {
 public:
  NxQListResultContainer() = default;
  NxQListResultContainer(const NxQListResultContainer&) = delete;
  NxQListResultContainer& operator=(const NxQListResultContainer&) = delete;

  virtual ~NxQListResultContainer();
  virtual int NxQL_SizeSet(u32 capacity) = 0;
  virtual u32 NxQL_GetNum() const = 0;
  virtual u32 NxQL_GetElemLen() const = 0;
  // Removes every entry without releasing sort values: callers release
  // them first.
  virtual int NxQL_Clear() = 0;
  virtual int NxQL_Sort(u16 options) = 0;
  // The stored entry equal to `entry`; null with err ERR_NX_RANGE when
  // there is none, or with the container's code.
  virtual NxQListEntry* NxQL_Search(const NxQListEntry& entry, int& err) = 0;
  // Stores a copy of the 32 bytes: the stored entry takes over the sort
  // values. A refused entry stays with the caller.
  virtual int NxQL_Insert(const NxQListEntry& entry, u16 mode) = 0;
  // Removes the stored entry equal to `entry` with its sort values.
  virtual int NxQL_Delete(const NxQListEntry& entry) = 0;
  // The caller owns the iterator (null when no memory is left).
  virtual NxQListResultIterator* NxQL_CreateIterator() = 0;
  virtual int NxQL_SetCompareFct(int kind) = 0;
  virtual int NxQL_GetCompareFct() const = 0;
  virtual int NxQL_Compare(void* a, void* b) const = 0;

  // The order of two entries by the sort descriptors (step by step, then
  // by reference) and by reference alone.
  int CompareSort(const NxQListEntry* a, const NxQListEntry* b) const;
  static int CompareRef(const NxQListEntry* a, const NxQListEntry* b);

  // The plan's descriptors (not owned) and their count.
  NxQSortValueDesc* sortDescs = nullptr;
  u16 sortCount = 0;
  u16 activeSortCount = 0;  // positions the entries really carry
  NxTypeMgr* typeMgr = nullptr;
};

// Entries in one memory file, kept in order by binary insertion.
class NX_EXPORT NxQListLListContainer : public NxQListResultContainer, public NxLList {
 public:
  explicit NxQListLListContainer(u32 capacity);
  // Releases the sort values of every entry.
  ~NxQListLListContainer() override;

  int NxQL_SizeSet(u32 capacity) override;
  u32 NxQL_GetNum() const override;
  u32 NxQL_GetElemLen() const override;
  int NxQL_Clear() override;
  // ERR_NX_UNCOMPARABLE without a compare function.
  int NxQL_Sort(u16 options) override;
  NxQListEntry* NxQL_Search(const NxQListEntry& entry, int& err) override;
  // Bit 1 appends; else bit 0 inserts sorted, bit 2 admitting equal
  // entries (behind them), bit 3 copying the entry; otherwise
  // ERR_NXQL_BAD_INSERT_MODE. A refused duplicate: ERR_NXC_DUPLICATE.
  int NxQL_Insert(const NxQListEntry& entry, u16 mode) override;
  int NxQL_Delete(const NxQListEntry& entry) override;
  NxQListResultIterator* NxQL_CreateIterator() override;
  int NxQL_SetCompareFct(int kind) override;
  int NxQL_GetCompareFct() const override;
  int NxQL_Compare(void* a, void* b) const override;

  // Releases the sort values of the entry at index, then removes it.
  int Delete(u32 index, int shrink) override;
};

// Entries in a red-black tree, always ordered (by reference unless the
// compare kind is 1).
class NX_EXPORT NxQListRBTreeContainer : public NxQListResultContainer, public NxRBTree {
 public:
  NxQListRBTreeContainer();
  // Releases the sort values of every entry.
  ~NxQListRBTreeContainer() override;

  int NxQL_SizeSet(u32 capacity) override;
  u32 NxQL_GetNum() const override;
  u32 NxQL_GetElemLen() const override;
  int NxQL_Clear() override;
  int NxQL_Sort(u16 options) override;
  NxQListEntry* NxQL_Search(const NxQListEntry& entry, int& err) override;
  // Bit 2 admits equal entries from then on; a refused duplicate:
  // ERR_NXC_EQUAL_KEY.
  int NxQL_Insert(const NxQListEntry& entry, u16 mode) override;
  int NxQL_Delete(const NxQListEntry& entry) override;
  NxQListResultIterator* NxQL_CreateIterator() override;
  int NxQL_SetCompareFct(int kind) override;
  int NxQL_GetCompareFct() const override;
  int NxQL_Compare(void* a, void* b) const override;
};

// The element destructor of a result tree: releases an entry's sort values.
NX_EXPORT void NxQListEntryDestructorElement(NxVContainer* container, void* entry, void* ctx);

class NX_EXPORT NxQList {
 public:
  static constexpr u16 kUnique = 0x8000;  // flags: equal entries are refused

  // Merge modes of AddFrom.
  static constexpr u16 kMergeOnlyPairs = 0x0001;
  static constexpr u16 kMergeVerifiedByEither = 0x0002;
  static constexpr u16 kMergeDropPairs = 0x0004;
  static constexpr u16 kMergeRefused = 0x0010;
  static constexpr u16 kMerge = 0x8000;
  static constexpr u16 kAnd = 0x8001;
  static constexpr u16 kOr = 0x8002;
  static constexpr u16 kXor = 0x8004;
  static constexpr u16 kNXor = 0x8014;

  // A container of the configured kind ("queryResultListImpl", read once),
  // without sort descriptors.
  NxQList(NxTypeMgr* typeMgr, u32 capacity);
  // The same with the container of `kind` as CreateImpl chooses it.
  NxQList(NxTypeMgr* typeMgr, u32 capacity, int kind);
  // An empty list of other's shape: flags, unverified count, type manager,
  // descriptors and sort counts; capacity other's entry count. Neither
  // the entries nor the compare kind are copied.
  NxQList(const NxQList& other);
  NxQList& operator=(const NxQList&) = delete;
  virtual ~NxQList();

  // Kind 1 the list, 2 the tree, any other the configured default. Null
  // when no memory is left.
  static NxQListResultContainer* CreateImpl(u32 capacity, int kind);
  // The configured default kind (1 list, 2 tree).
  static int DefaultImpl();

  // The caller owns the iterator.
  NxQListResultIterator* GetIterator() const;
  // Stores the entry (see the compare-kind switch in qlist.cc): 0 or the
  // container's code; a refused entry stays with the caller.
  int Add(const NxQListEntry& entry);
  // The stored entry with that reference, or null with err set.
  NxQListEntry* Find(const NxRef& ref, int& err);
  // Fills this empty list with the merge of a and b under `mode`.
  int AddFrom(const NxQList* a, const NxQList* b, u16 mode);

  NxQListResultContainer* GetContainer() const { return container; }
  // Replaces the container, with its entries, by `other`, which the list
  // owns from then on (a test's container that refuses inserts, say).
  void ReplaceContainer(NxQListResultContainer* other) {
    delete container;
    container = other;
  }
  u32 GetNum() const { return container != nullptr ? container->NxQL_GetNum() : 0; }

  u16 flags = 0;
  u32 unverifiedCount = 0;

 private:
  NxQListResultContainer* container;  // owned; null only when no memory was left
};

class NX_EXPORT NxQListResultIterator {
 public:
  NxQListResultIterator() = default;
  NxQListResultIterator(const NxQListResultIterator&) = delete;
  NxQListResultIterator& operator=(const NxQListResultIterator&) = delete;
  virtual ~NxQListResultIterator();
  // 0, or ERR_NX_RANGE past either end.
  virtual int First() = 0;
  virtual int Next() = 0;
  virtual int Prior() = 0;
  virtual int Last() = 0;
  // The current entry; null with err ERR_NX_RANGE when there is none.
  virtual NxQListEntry* GetElement(int& err) const = 0;
  // Removes the current entry with its sort values; the iterator then
  // designates the entry that followed.
  virtual int DeleteElement() = 0;
};

// Walks a list form by position (-1 before the first entry).
class NX_EXPORT NxQListLListIterator : public NxQListResultIterator {
 public:
  explicit NxQListLListIterator(NxQListLListContainer* list) : list_(list) {}
  int First() override;
  int Next() override;
  int Prior() override;
  int Last() override;
  NxQListEntry* GetElement(int& err) const override;
  int DeleteElement() override;

 private:
  NxQListLListContainer* list_;  // borrowed
  i64 position_ = -1;
};

// Walks a tree form with a tree iterator of its own.
class NX_EXPORT NxQListRBTreeIterator : public NxQListResultIterator {
 public:
  explicit NxQListRBTreeIterator(NxQListRBTreeContainer* tree) : it_(nullptr, tree) {}
  int First() override;
  int Next() override;
  int Prior() override;
  int Last() override;
  NxQListEntry* GetElement(int& err) const override;
  int DeleteElement() override;

 private:
  mutable NxRBTreeIterator it_;
};

// The iterator of a list's container, destroyed with this one.
class NX_EXPORT NxQListIterator : public NxQListResultIterator {
 public:
  explicit NxQListIterator(const NxQList* list);
  ~NxQListIterator() override;
  int First() override;
  int Next() override;
  int Prior() override;
  int Last() override;
  NxQListEntry* GetElement(int& err) const override;
  int DeleteElement() override;

 private:
  NxQListResultIterator* it_;  // owned; null when no memory was left
};

#endif  // NX_INC_NXQLIST_H_
