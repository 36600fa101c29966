// A test's event callback of an index file: it records the corrupted-record
// events it is sent and its own end into a record that outlives it (the
// file manager deletes the callback).
#ifndef NX_INDEXSERVICE_TEST_RECORDING_EVENTS_H_
#define NX_INDEXSERVICE_TEST_RECORDING_EVENTS_H_

#include <vector>

#include "inc/internal/nxdbevent.h"
#include "indexservice/event_callback.h"

// What a recording callback saw.
struct Seen {
  std::vector<int> codes;
  std::vector<u32> blocks;
  std::vector<u16> recordTypes;
  std::vector<u32> types;
  int destroyed = 0;
};

// Records the corrupted-record events it is sent and its own end.
class RecordingEvents : public NxEventCallback {
 public:
  RecordingEvents(bool interested, Seen* seen) : interested_(interested), seen_(seen) {}
  ~RecordingEvents() override { ++seen_->destroyed; }
  int Dispatch(const NxEvent* event) override {
    auto* corrupted = dynamic_cast<const NxCorruptedRecordEvent*>(event);
    if (corrupted != nullptr) {
      seen_->codes.push_back(corrupted->GetRecord()->code);
      seen_->blocks.push_back(corrupted->GetRecord()->block);
      seen_->recordTypes.push_back(corrupted->GetRecord()->recordType);
      seen_->types.push_back(event->GetType());
    }
    return 0;
  }
  int InterestedListener(u32 category, u32 type) override {
    return interested_ && category == 1 && type == NX_EVENT_TYPE_CORRUPTED_INDEX_RECORD ? 1 : 0;
  }
  int InterestedListener(int, u32) override { return 0; }

 private:
  bool interested_;
  Seen* seen_;
};

#endif  // NX_INDEXSERVICE_TEST_RECORDING_EVENTS_H_
