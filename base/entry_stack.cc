#include "tools/nxentrystack.h"

NxEntryStack::NxEntryStack(void* ctx, char* buffer, u16 entrySize, u16 entryCount,
                           NxEntryStackFn fill, NxEntryStackFn destroy)
    : ctx_(ctx),
      first_(buffer),
      last_(buffer + static_cast<size_t>(entryCount - 1) * entrySize),
      low_(buffer),
      current_(buffer),
      high_(buffer),
      entrySize_(entrySize),
      fill_(fill),
      destroy_(destroy) {
  if (fill_ != nullptr) fill_(ctx_, first_);
}

NxEntryStack::~NxEntryStack() { DestroyAllEntries(); }

char* NxEntryStack::GetNextEntry() {
  if (low_ == nullptr) return nullptr;
  char* next = Following(current_);
  if (next == low_) return nullptr;
  if (current_ == high_) {
    high_ = next;
    if (fill_ != nullptr) fill_(ctx_, next);
  }
  return next;
}

char* NxEntryStack::GetPrevEntry() {
  if (low_ == nullptr) return nullptr;
  char* prev = Preceding(current_);
  if (prev == high_) return nullptr;
  if (current_ == low_) {
    low_ = prev;
    if (fill_ != nullptr) fill_(ctx_, prev);
  }
  return prev;
}

bool NxEntryStack::InFilledRange(const char* entry) const {
  if (low_ == nullptr || entry < first_ || entry > last_) return false;
  // Only entry boundaries are entries: a pointer inside one would throw
  // the ring arithmetic off.
  if ((entry - first_) % entrySize_ != 0) return false;
  if (low_ <= high_) return entry >= low_ && entry <= high_;
  return entry >= low_ || entry <= high_;  // wrapped
}

char* NxEntryStack::SetCurrentEntryWithTest(char* entry) {
  if (!InFilledRange(entry)) return nullptr;
  current_ = entry;
  return entry;
}

void NxEntryStack::DestroyAllEntries() {
  if (low_ == nullptr) return;
  if (destroy_ != nullptr) {
    // Only the filled entries, in buffer order: a wrapped range is the
    // run from the buffer's start to the high end, then the one from the
    // low end to the buffer's end.
    auto destroy = [this](char* from, char* to) {
      for (char* e = from; e <= to; e += entrySize_) destroy_(ctx_, e);
    };
    if (low_ <= high_) {
      destroy(low_, high_);
    } else {
      destroy(first_, high_);
      destroy(low_, last_);
    }
  }
  low_ = nullptr;
  high_ = nullptr;
  current_ = nullptr;
}
