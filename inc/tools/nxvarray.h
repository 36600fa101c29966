// Arrays of fixed-size elements. NxVArray is the abstract array with the
// sorted-list operations (binary search, sorted insert, quicksort) built on
// its storage forms:
//   NxCList   one heap block, capacity doubling, at most 32767 elements.
//   NxLList   elements in a memory file, growing one element at a time.
//   SortList  an NxLList made with a compare function.
// Element pointers stay valid until the next operation that grows or
// shrinks the array.
//
// Not thread-safe; an array belongs to one thread or to its owner's lock.
#ifndef NX_INC_TOOLS_NXVARRAY_H_
#define NX_INC_TOOLS_NXVARRAY_H_

#include "nxexport.h"
#include "sys/nxplatform.h"
#include "tools/memfile.h"
#include "tools/nxcontainer_codes.h"

class NxVArray;

// Kinds of arrays (GetType).
#define NxVA_CLIST 1
#define NxVA_LLIST 2

// Sort option that callers pass; it has no effect.
#define NxVA_OP_UNIQUE 0x8000

// The order of key relative to element: negative, 0 or positive.
using NxVArrayCompare = int (*)(NxVArray* array, const void* key, const void* element);

class NX_EXPORT NxVArray {
 public:
  NxVArray& operator=(const NxVArray&) = delete;

  virtual ~NxVArray();
  virtual int GetType() const = 0;
  virtual u32 GetMaxCount() const = 0;
  // The capacity in elements.
  virtual u32 GetCurMaxCount() const = 0;
  // Empties the array and sets element size and capacity.
  virtual int Init(u16 elementSize, u32 capacity) = 0;
  // Sets the capacity; ERR_NXC_BAD_INDEX when it is below the count.
  virtual int SizeSet(u32 capacity) = 0;
  // Frees the storage; element size kept, capacity 0.
  virtual int Clear() = 0;
  virtual int Get(u32 index, void* out) = 0;
  // The element in place, or null for a bad index.
  virtual void* Element(u32 index) = 0;
  // Inserts a blank slot before index and returns it (null on failure).
  virtual void* PrepareInsert(u32 index) = 0;
  // Inserts before index (index == count appends); null data makes a blank
  // slot.
  virtual int Insert(u32 index, const void* data) = 0;
  virtual int Update(u32 index, const void* data) = 0;
  // Removes an element; shrink non-zero lets the capacity fall.
  virtual int Delete(u32 index, int shrink) = 0;
  // Makes this array a copy of another of the same kind; the compare
  // function stays.
  virtual int Copy(const NxVArray* other) = 0;

  // Searches element's key and inserts it at its place; a found key is
  // refused (ERR_NXC_DUPLICATE) unless allowDuplicates, and then the new
  // element goes after its twin. copyData 0 inserts a blank slot. position
  // receives the index used.
  virtual int SortedInsert(const void* element, u32* position, int allowDuplicates,
                           int copyData);
  // Binary search: 0 and the index when found (out receives a copy), else
  // ERR_NXC_BAD_INDEX with the insertion point.
  virtual int Search(const void* key, u32* position, void* out);
  // The comparison of key with the element at index; out receives a copy
  // when they are equal.
  virtual int SearchAt(u32 index, const void* key, void* out);
  // Sorts in place with quicksort (not stable); options have no effect.
  virtual int Sort(u16 options);
  // Always ERR_NXC_MERGE_NOT_PROVIDED.
  virtual int Merge(const NxVArray* other, u16 options);

  u32 GetCount() const { return count_; }
  u16 GetElementSize() const { return elementSize_; }
  NxVArrayCompare GetCompare() const { return compare_; }
  void SetCompare(NxVArrayCompare compare) { compare_ = compare; }

 protected:
  NxVArray(u16 elementSize, NxVArrayCompare compare) : compare_(compare), elementSize_(elementSize) {}
  NxVArray(const NxVArray& other) = default;

  NxVArrayCompare compare_;
  u32 count_ = 0;
  u16 elementSize_;

 private:
  void QuickSort(i64 low, i64 high, void* swapBuffer);
  i64 Partition(i64 low, i64 high, void* swapBuffer);
  void Swap(u32 a, u32 b, void* swapBuffer);
};

// Elements in one heap block; the capacity doubles as it grows, up to 32767
// elements.
class NX_EXPORT NxCList : public NxVArray {
 public:
  static constexpr u32 kMaxCount = 32767;

  // result (when given) receives Init's result.
  NxCList(u16 elementSize, int capacity, int* result);
  NxCList(const NxCList& other);
  ~NxCList() override;

  int GetType() const override;
  u32 GetMaxCount() const override;
  u32 GetCurMaxCount() const override;
  // ERR_NXC_ELEMENT_SIZE for element size 0; ERR_NXC_FULL without memory.
  int Init(u16 elementSize, u32 capacity) override;
  int SizeSet(u32 capacity) override;
  int Clear() override;
  int Get(u32 index, void* out) override;
  void* Element(u32 index) override;
  void* PrepareInsert(u32 index) override;
  int Insert(u32 index, const void* data) override;
  int Update(u32 index, const void* data) override;
  int Delete(u32 index, int shrink) override;
  int Copy(const NxVArray* other) override;

 private:
  // Resizes the block to capacity elements; false when memory ran out.
  bool Reallocate(u32 capacity);

  u16 maximum_ = 0;
  u16 capacity_ = 0;
  char* block_ = nullptr;
};

// Elements back to back from offset 0 of an owned memory file; the
// capacity grows by one element at a time and the memory file's own block
// growth absorbs the cost.
class NX_EXPORT NxLList : public NxVArray {
 public:
  // result (when given) is always 0.
  NxLList(u16 elementSize, u32 capacity, int* result);
  NxLList(const NxLList& other);
  ~NxLList() override;

  int GetType() const override;
  u32 GetMaxCount() const override;
  u32 GetCurMaxCount() const override;
  int Init(u16 elementSize, u32 capacity) override;
  // The memory file's failure code (ERR_MEMF_MEMORY) as it comes.
  int SizeSet(u32 capacity) override;
  int Clear() override;
  int Get(u32 index, void* out) override;
  void* Element(u32 index) override;
  void* PrepareInsert(u32 index) override;
  int Insert(u32 index, const void* data) override;
  int Update(u32 index, const void* data) override;
  int Delete(u32 index, int shrink) override;
  int Copy(const NxVArray* other) override;

  // For lists of 8-byte pointers: the address of slot index, or null.
  void* PtrElement(u32 index);
  // Appends n elements from source at its current position (which does
  // not move); the bytes are cut to what the source holds there.
  // ERR_NXC_FULL when the list cannot grow or the source has nothing there.
  int Import(u32 n, MemFile* source);
  // A new list that takes over this list's elements, capacity and compare
  // function; this list is left empty with capacity 0. The caller owns the
  // new list; null when no memory is left.
  NxLList* CreateCopyAndClear();

 private:
  static constexpr int kGranularity = 8;
  // Resizes the memory file to capacity elements.
  int Resize(u32 capacity);

  u32 capacity_ = 0;
  MemFile file_;
};

// An NxLList kept in order by its compare function.
class NX_EXPORT SortList : public NxLList {
 public:
  SortList(u16 elementSize, NxVArrayCompare compare, u32 capacity);
  using NxLList::Init;
  int Init(u16 elementSize, NxVArrayCompare compare, u32 capacity);
};

#endif  // NX_INC_TOOLS_NXVARRAY_H_
