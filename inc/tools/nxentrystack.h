// A window of fixed-size entries over a caller's ring buffer. The filled
// range runs from a low to a high end in ring order (it may wrap past the
// last entry to the first); stepping beyond an end fills the next entry
// through the fill callback, and the destroy callback releases entries.
//
// Not thread-safe; the window belongs to its owner. The buffer stays the
// caller's and must outlive the window.
#ifndef NX_INC_TOOLS_NXENTRYSTACK_H_
#define NX_INC_TOOLS_NXENTRYSTACK_H_

#include "nxexport.h"
#include "sys/nxplatform.h"

using NxEntryStackFn = void (*)(void* ctx, char* entry);

class NX_EXPORT NxEntryStack {
 public:
  // The window starts with the first entry filled (through fill) and
  // current. REQUIRES: entryCount >= 1, entrySize >= 1.
  NxEntryStack(void* ctx, char* buffer, u16 entrySize, u16 entryCount, NxEntryStackFn fill,
               NxEntryStackFn destroy);
  NxEntryStack(const NxEntryStack&) = delete;
  NxEntryStack& operator=(const NxEntryStack&) = delete;
  // Destroys the filled entries.
  ~NxEntryStack();

  // The entry after the current one in ring order, filling it when the
  // current entry is the high end; null when the ring is full. The current
  // entry does not move.
  char* GetNextEntry();
  // The mirror image of GetNextEntry.
  char* GetPrevEntry();
  // Makes entry current and returns it when it is an entry of the filled
  // range; null otherwise.
  char* SetCurrentEntryWithTest(char* entry);
  // Calls the destroy callback for every filled entry in buffer order; the
  // window is then empty.
  void DestroyAllEntries();

  char* GetCurrentEntry() const { return current_; }

 private:
  char* Following(char* entry) const { return entry == last_ ? first_ : entry + entrySize_; }
  char* Preceding(char* entry) const { return entry == first_ ? last_ : entry - entrySize_; }
  bool InFilledRange(const char* entry) const;

  void* ctx_;
  char* first_;
  char* last_;
  char* low_;  // null once the window was emptied
  char* current_;
  char* high_;
  u16 entrySize_;
  NxEntryStackFn fill_;
  NxEntryStackFn destroy_;
};

#endif  // NX_INC_TOOLS_NXENTRYSTACK_H_
