#include "threads/debug_out.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

#include "inc/nxsmpio.h"

namespace nxthreads {
namespace {
// The threads context installs the dispatcher's receiver here.
std::atomic<DebugReceiver> g_receiver{nullptr};
}  // namespace

bool DebugWanted(u32 bit) {
  smp_debug* debugger = GetDebugger();
  return debugger != nullptr && debugger->Has(bit);
}

void DebugText(u32 mask, const char* format, ...) {
  DebugReceiver receiver = g_receiver.load(std::memory_order_acquire);
  if (receiver == nullptr) return;
  char text[256];  // a debug event holds at most 255 characters
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  receiver(mask, text);
}

DebugReceiver SetDebugReceiver(DebugReceiver receiver) {
  return g_receiver.exchange(receiver, std::memory_order_acq_rel);
}

}  // namespace nxthreads
