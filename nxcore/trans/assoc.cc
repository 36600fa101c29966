// The process's list of factory associations.
#include "inc/nxassoc.h"

#include <atomic>
#include <mutex>

namespace {
std::mutex& ListLock() {
  static std::mutex* lock = new std::mutex;  // lives to the end of the process
  return *lock;
}
std::atomic<NxAssoc*> firstAssoc{nullptr};
NxAssoc* lastAssoc = nullptr;  // guarded by ListLock
}  // namespace

NxAssoc::NxAssoc(const std::string* /*schema*/, NxFactoryTab* factories, const char*,
                 const char*)
    : factories_(factories) {
  std::lock_guard<std::mutex> guard(ListLock());
  if (lastAssoc == nullptr) {
    firstAssoc.store(this, std::memory_order_release);
  } else {
    lastAssoc->next_ = this;
  }
  lastAssoc = this;
}

NxAssoc::~NxAssoc() = default;

NxAssoc* NxAssoc::GetFirstAssoc() { return firstAssoc.load(std::memory_order_acquire); }

NxAssoc NxRootAssocInstance(nullptr, nullptr, nullptr, nullptr);
