// The process-wide table of access interfaces attached to descriptions.
#include "inc/nxtypeaccess.h"

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

namespace {

struct AccessTable {
  std::shared_mutex mutex;
  std::unordered_map<const NxMetaType*, NxTypeAccessInterface*> attached;  // guarded by mutex
  // The number of attachments, read without the mutex so that record
  // transfer pays nothing while no binding attached anything.
  std::atomic<size_t> count{0};
};

AccessTable& Table() {
  static AccessTable* table = new AccessTable();  // outlives every description
  return *table;
}

}  // namespace

NxTypeAccessInterface::~NxTypeAccessInterface() = default;

void NxSetAccessInterface(const NxMetaType* type, NxTypeAccessInterface* access) {
  if (type == nullptr) return;
  AccessTable& table = Table();
  if (access == nullptr && table.count.load(std::memory_order_acquire) == 0) return;
  std::unique_lock<std::shared_mutex> hold(table.mutex);
  if (access == nullptr) {
    table.attached.erase(type);
  } else {
    table.attached[type] = access;
  }
  table.count.store(table.attached.size(), std::memory_order_release);
}

NxTypeAccessInterface* NxGetAccessInterface(const NxMetaType* type) {
  AccessTable& table = Table();
  if (type == nullptr || table.count.load(std::memory_order_acquire) == 0) return nullptr;
  std::shared_lock<std::shared_mutex> hold(table.mutex);
  auto found = table.attached.find(type);
  return found != table.attached.end() ? found->second : nullptr;
}
