// The message box and its stand-in of this platform.
#include "inc/tools/nxmsgbox.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace {
std::atomic<int> g_allow_boxes{0};
}  // namespace

NxMsg::~NxMsg() = default;

int NxMsg::AllowMessageBoxes(int allow) {
  return g_allow_boxes.exchange(allow != 0 ? 1 : 0, std::memory_order_relaxed);
}

u32 NxMsg::Box(const char* title, u32 flags, const char* format, ...) {
  if (g_allow_boxes.load(std::memory_order_relaxed) == 0 && (flags & NX_MSGBOX_FORCE) == 0) {
    return NX_MSGBOX_NOT_SHOWN;
  }
  char text[NX_MSGBOX_MAX_TEXT + 1] = {};
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return _Box(title, flags, text);
}

int NxMsgDummyImpl::AllowMessageBoxes(int /*allow*/) { return -1; }

u32 NxMsgDummyImpl::Box(const char* /*title*/, u32 /*flags*/, const char* /*format*/, ...) {
  return NX_MSGBOX_CANCEL;
}

u32 NxMsgDummyImpl::_Box(const char* /*title*/, u32 /*flags*/, const char* /*text*/) {
  return NX_MSGBOX_CANCEL;
}

NxMsg* NxMessage() {
  // Never destroyed: reports from exit-time destructors may still ask.
  static NxMsgDummyImpl* box = new NxMsgDummyImpl;
  return box;
}
