// Test helpers for queries that report to the event receiver and fill
// containers of references: a receiver that records the percentages and
// cancels where told, and an array of references that destroys them.
#ifndef NX_NXCORE_TEST_QUERY_QUERY_EVENTS_H_
#define NX_NXCORE_TEST_QUERY_QUERY_EVENTS_H_

#include <memory>
#include <vector>

#include "inc/nxbasiccontainer.h"
#include "inc/nxexcept.h"
#include "inc/nxondemand.h"

namespace nxtest {

class ProgressReceiver : public NxExcept {
 public:
  explicit ProgressReceiver(NxBase* base) : NxExcept(base) {}
  int ActionStarting() override { return startAnswer; }
  int ActionPending(short progress) override {
    seen.push_back(progress);
    return progress == cancelAt ? 1 : 0;
  }
  int ActionTerminated() override { return ++terminated, 0; }
  int Watch(const NxTransaction*, NxObjectNote*, NxWatchSpec*, NxPersClassBuffer*) override { return 0; }
  int Information(NxInformation&) override { return 0; }
  int Broadcast(NxDBBroadcast&) override { return 0; }
  std::vector<short> seen;
  short cancelAt = -1;
  int startAnswer = 0;
  int terminated = 0;
};

// Room for `room` references from the start (none: the first request for
// room decides).
struct RefArray : NxBasicArray {
  explicit RefArray(NxBase* base = nullptr, unsigned int room = 16) : NxBasicArray(sizeof(NxOnDemand), 0) {
    Assign(base);
    if (room != 0) (void)SetExpectedSize(room);
  }
  ~RefArray() override {
    for (std::unique_ptr<NxBasicIterator> it(Begin()); it->NotDone() != 0; (void)it->Next()) {
      static_cast<NxOnDemand*>(Get(it.get()))->~NxOnDemand();
    }
  }
  void Add(const NxRef& ref) {
    void* data = nullptr;
    NxBasicNode* node = nullptr;
    if (PrepareInsert(data, node, nullptr) < 0 || data == nullptr) return;
    new (data) NxOnDemand(ref, GetBase());
    (void)PostInsert(node);
    IncrLength(1);
  }
  std::vector<u32> Lows() {
    std::vector<u32> v;
    for (std::unique_ptr<NxBasicIterator> it(Begin()); it->NotDone() != 0; (void)it->Next()) {
      v.push_back(static_cast<NxOnDemand*>(Get(it.get()))->GetRef().oid.L);
    }
    return v;
  }
};

}  // namespace nxtest

#endif  // NX_NXCORE_TEST_QUERY_QUERY_EVENTS_H_
