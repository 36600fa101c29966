// A test's own event dispatcher with a listener that records what it is
// told, installed for the lifetime of the capture. Header-only, so the
// storage and kernel tests share it.
#ifndef NX_STORAGE_TEST_EVENT_CAPTURE_H_
#define NX_STORAGE_TEST_EVENT_CAPTURE_H_

#include <string>
#include <vector>

#include "inc/nxevent.h"

struct NxCapturedEvent {
  int code;
  unsigned category;
  unsigned type;
  std::string text;
};

class NxEventCapture {
 public:
  NxEventCapture() : own_(new NxEventMessageDispatcher) {
    previous_ = NxEventMessageDispatcher::SetDispatcher(own_);
  }
  ~NxEventCapture() {
    NxEventMessageDispatcher::SetDispatcher(previous_);
    own_->CallDestructor(nullptr);
  }
  NxEventCapture(const NxEventCapture&) = delete;
  NxEventCapture& operator=(const NxEventCapture&) = delete;

  // Records events of these categories and type (0: every type).
  void Listen(unsigned categoryMask, unsigned type) {
    (void)own_->RegisterListener(categoryMask, type, new Recorder(&events_));
  }
  NxEventMessageDispatcher* dispatcher() { return own_; }
  const std::vector<NxCapturedEvent>& events() const { return events_; }
  std::vector<std::string> Texts() const {
    std::vector<std::string> out;
    for (const NxCapturedEvent& e : events_) out.push_back(e.text);
    return out;
  }
  void Clear() { events_.clear(); }

 private:
  class Recorder : public NxEventListener {
   public:
    explicit Recorder(std::vector<NxCapturedEvent>* out) : out_(out) {}
    void Notify(const NxEvent* event) override {
      const char* text = event->GetMessageText();
      out_->push_back({event->GetCode(), event->GetCategory(), event->GetType(),
                       text != nullptr ? text : ""});
    }

   private:
    std::vector<NxCapturedEvent>* out_;
  };

  NxEventMessageDispatcher* own_;
  NxEventMessageDispatcher* previous_ = nullptr;
  std::vector<NxCapturedEvent> events_;
};

#endif  // NX_STORAGE_TEST_EVENT_CAPTURE_H_
