// A handle on an open base: one pointer to the base's item in the root's
// list of open bases. When a local or client base closes, the root keeps
// its item as a placeholder and only clears the base, so every handle on
// it then reads no base instead of a freed one.
//
// Thread-safe to copy and read: the item pointer is atomic. The item's
// base is changed by the root under its section 0.
#ifndef NX_INC_NXBASEHANDLE_H_
#define NX_INC_NXBASEHANDLE_H_

#include <atomic>

#include "inc/nxexport.h"

class NxBase;
class NxBaseListItem;

class NX_EXPORT NxBaseHandle {
 public:
  NxBaseHandle() = default;
  NxBaseHandle(const NxBaseHandle& other) : item_(other.GetItem()) {}
  NxBaseHandle& operator=(const NxBaseHandle& other) {
    item_.store(other.GetItem(), std::memory_order_release);
    return *this;
  }
  explicit NxBaseHandle(NxBase* base) { *this = base; }
  // Null for a null base or one that is not open; else the item the base
  // keeps in its implementation record, or the root's item of the base.
  NxBaseHandle& operator=(NxBase* base);

  // The base of the item, or null (null handle, or the base closed).
  NxBase* GetBase() const;
  NxBaseListItem* GetItem() const { return item_.load(std::memory_order_acquire); }
  void Clear() { item_.store(nullptr, std::memory_order_release); }
  bool IsNull() const { return GetItem() == nullptr; }

 private:
  std::atomic<NxBaseListItem*> item_{nullptr};  // not owned: the root's
};

static_assert(sizeof(NxBaseHandle) == sizeof(void*), "a base handle is one pointer");

#endif  // NX_INC_NXBASEHANDLE_H_
