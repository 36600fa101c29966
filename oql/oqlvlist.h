// The intrusive lists of the query language: VList holds objects derived
// from VListObj through the objects' own links, so an object is in at most
// one list at a time. Syntax-tree nodes, types, errors and stacks are list
// objects. IndexedVList adds an array index for positional access.
//
// A list does not own its elements by itself: owners call Clear(1) before
// the list goes. Wrong calls (a negative offset from the front, a bad
// direction, a list whose count and ends disagree) end the process.
// Not thread-safe: a list belongs to one owner and one thread.
#ifndef NX_OQL_OQLVLIST_H_
#define NX_OQL_OQLVLIST_H_

#include "inc/nxexport.h"
#include "sys/nxplatform.h"

// Which end of a list an operation works on.
enum VListDirective : int {
  VLIST_FRONT = 0,
  VLIST_BACK = 1,
};

class NX_EXPORT VListObj {
 public:
  VListObj() = default;
  // A copy is a new object: it is in no list.
  VListObj(const VListObj&) {}
  VListObj& operator=(const VListObj&) { return *this; }

  // 0 when the two are the same object.
  virtual int operator!=(VListObj& other);
  virtual void Print();
  virtual ~VListObj();

  VListObj* next = nullptr;
  VListObj* prev = nullptr;
};

class NX_EXPORT VList {
 public:
  VList() = default;
  VList(const VList&) = delete;
  VList& operator=(const VList&) = delete;

  // The element n steps from the first (VLIST_FRONT, n >= 0) or -n steps
  // back from the last (VLIST_BACK, n <= 0); null past the ends.
  virtual VListObj* Get(int n, VListDirective d);
  // Puts obj first or last; a null obj is ignored.
  virtual void Insert(VListObj* obj, VListDirective d);
  // Puts obj directly before `before` (REQUIRES: before is in this list).
  virtual void Insert(VListObj* obj, VListObj* before);
  // Takes the first or last element out (destroys it when destroy is set)
  // and answers the new first or last element; null for an empty list.
  virtual VListObj* Delete(VListDirective d, int destroy);
  virtual void Clear(int destroy);
  // The first element whose operator!= with obj answers 0.
  virtual VListObj* Find(VListObj* obj);
  virtual void Print();
  // Unlinks obj (REQUIRES: obj is in this list) and clears its links.
  virtual void Remove(VListObj* obj);
  // Destroys no element.
  virtual ~VList();

  VListObj* first = nullptr;
  VListObj* last = nullptr;
  i32 count = 0;
};

// A list with an array of element pointers beside it, so that the element
// at a position is found without walking. The index is adjusted in place
// while the buffer has room at the end that changes, else rebuilt.
class NX_EXPORT IndexedVList : public VList {
 public:
  static constexpr i32 kSlotsPerBlock = 50;

  IndexedVList() = default;
  ~IndexedVList() override;

  VListObj* Get(int n, VListDirective d) override;
  void Insert(VListObj* obj, VListDirective d) override;
  // Inserting in the middle and removing anywhere move the positions of the
  // elements behind: the index is rebuilt.
  void Insert(VListObj* obj, VListObj* before) override;
  VListObj* Delete(VListDirective d, int destroy) override;
  void Clear(int destroy) override;
  void Remove(VListObj* obj) override;

  // Element n of the index; null for an empty list.
  VListObj* LookUpIndex(int n);
  // An empty index in the middle of the buffer.
  void ClearIndex();

  VListObj** buffer = nullptr;  // owned; blocks * 50 slots
  i32 indexFirst = 0;           // the slot of element 0
  i32 indexEnd = 0;             // the slot behind the last element
  i32 blocks = 0;

 private:
  void UpdateIndex(VListDirective d, bool inserted);
  void RebuildIndex();
};

#endif  // NX_OQL_OQLVLIST_H_
