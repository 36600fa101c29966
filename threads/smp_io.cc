// The console stream, its default sink and the debug switch.
#include "inc/nxsmpio.h"

#include <cstdio>
#include <cstring>

#include "inc/nxevent.h"
#include "threads/events_internal.h"
#include "threads/report.h"
#include "threads/threads_state.h"

namespace {

std::atomic<int> g_liveSinks{0};

// "NIXOConsole" has not been read yet.
constexpr int kConsoleUnread = 0xF000;
const char* const kDebugSection[] = {"debug", nullptr};

}  // namespace

_smp_io::_smp_io() : enabled_(kConsoleUnread) { g_liveSinks.fetch_add(1); }

_smp_io::~_smp_io() { g_liveSinks.fetch_sub(1); }

int _smp_io::LiveSinks() { return g_liveSinks.load(); }

bool _smp_io::Enabled() {
  int value = enabled_.load(std::memory_order_relaxed);
  if (value == kConsoleUnread) {
    // Output is on by default: ConfigGetInt leaves value alone when there is no such key. The
    // outcome is stored, so later writes do not read the configuration again.
    value = 1;
    nxthreads::ConfigGetInt("NIXOConsole", value, const_cast<const char**>(kDebugSection));
    enabled_.store(value, std::memory_order_relaxed);
  }
  return value != 0;
}

void _smp_io::writeOutput(const char* text, int length) {
  if (text == nullptr || !Enabled()) return;
  // A negative length stands for null-terminated text.
  const size_t n = length < 0 ? std::strlen(text) : static_cast<size_t>(length);
  std::fwrite(text, 1, n, stderr);
}

void _smp_io::writeOutput(const NxString& text) {
  (void)text;
  writeOutput("ERROR: writeOutput(NxString) not implemented", -1);
}

void _smp_io::flush() {
  if (Enabled()) std::fflush(stderr);
}

smp_io::smp_io() : sink_(new _smp_io) {}

// The stream takes over the sink: its destructor deletes it.
smp_io::smp_io(_smp_io* sink) : sink_(sink) {}

smp_io::~smp_io() { delete sink_; }

// The caller gets the previous sink back and has to delete it; a null sink silences the stream.
_smp_io* smp_io::SetSink(_smp_io* sink) {
  _smp_io* previous = sink_;
  sink_ = sink;
  return previous;
}

int smp_io::Print(const char* text, int length) {
  if (sink_ != nullptr) sink_->writeOutput(text, length);
  return length;
}

smp_io& smp_io::operator<<(const char* text) {
  Print(text, -1);
  return *this;
}

smp_io& smp_io::operator<<(const NxString& text) {
  if (sink_ != nullptr) sink_->writeOutput(text);
  return *this;
}

namespace {
template <typename T>
smp_io& Formatted(smp_io& stream, const char* format, T value) {
  // Longer results are cut to 63 characters, which %f can reach: 1e100 alone has 101 digits before
  // the point.
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return stream << static_cast<const char*>(text);
}
}  // namespace

smp_io& smp_io::operator<<(int value) { return Formatted(*this, "%d", value); }
smp_io& smp_io::operator<<(unsigned int value) { return Formatted(*this, "%u", value); }
smp_io& smp_io::operator<<(short value) { return Formatted(*this, "%d", static_cast<int>(value)); }
smp_io& smp_io::operator<<(unsigned short value) {
  return Formatted(*this, "%u", static_cast<unsigned>(value));
}
smp_io& smp_io::operator<<(long long value) { return Formatted(*this, "%lld", value); }
smp_io& smp_io::operator<<(unsigned long long value) { return Formatted(*this, "%llu", value); }
smp_io& smp_io::operator<<(float value) {
  return Formatted(*this, "%f", static_cast<double>(value));
}
smp_io& smp_io::operator<<(double value) { return Formatted(*this, "%lf", value); }
smp_io& smp_io::operator<<(char value) {
  // Length 1 is needed, as a lone character has no terminating null.
  Print(&value, 1);
  return *this;
}
smp_io& smp_io::operator<<(const void* value) { return Formatted(*this, "%p", value); }

smp_io& smp_io::flush() {
  if (sink_ != nullptr) sink_->flush();
  return *this;
}

smp_io& endl(smp_io& stream) {
  stream.Print("\n", 1);
  return stream.flush();
}

smp_io& ARROW(smp_io& stream) { return stream << " --> "; }

smp_io& UNKNOWN_ERROR(smp_io& stream) { return stream << "unknown error"; }

smp_io& flush(smp_io& stream) { return stream.flush(); }

// The debug switch.

smp_debug::~smp_debug() = default;

void smp_debug::Enable() {
  mask.store(savedMask.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

void smp_debug::Disable() {
  // Calls have to alternate with Enable: a second Disable in a row would save the 0, and Enable
  // would restore that.
  savedMask.store(mask.load(std::memory_order_relaxed), std::memory_order_relaxed);
  mask.store(0, std::memory_order_relaxed);
}

smp_debug* GetDebugger() {
  smp_debug* debugger = nxthreads::State().debugger.load(std::memory_order_acquire);
  if (debugger == nullptr || debugger->configured.load(std::memory_order_acquire)) return debugger;
  if (!nxthreads::HasConfig()) return debugger;  // the next call tries again
  bool expected = false;
  // One thread wins and does the setup; the others return at once, perhaps before the mask is set.
  // Because the flag is already up, a call to GetDebugger from within the steps below returns too.
  if (!debugger->configured.compare_exchange_strong(expected, true)) return debugger;
  int mode = 0;
  if (nxthreads::ConfigGetInt("mode", mode, const_cast<const char**>(kDebugSection)) != 0) mode = 0;
  debugger->SetMask(static_cast<u32>(mode));
  if (mode != 0) {
    smp_io* console = nxthreads::GetConsoleStream();
    if (console != nullptr) {
      char text[16];
      std::snprintf(text, sizeof text, "0x%X", static_cast<unsigned>(mode));
      *console << "DEBUG LEVEL" << ARROW << static_cast<const char*>(text) << endl;
    }
  }
  nxthreads::RegisterConsoleListener(NxEventMessageDispatcher::GetDispatcher());
  return debugger;
}

// Null only asks for the current switch, as GetDebugger does; otherwise d is installed and the one
// it replaced is returned, not deleted.
smp_debug* Debugger(smp_debug* d) {
  if (d == nullptr) return GetDebugger();
  return nxthreads::State().debugger.exchange(d, std::memory_order_acq_rel);
}

// The mask is read as groups of 4 bits, and the lowest group that is not 0 decides: in 0x140 that
// is group 1, giving 0x500. The top group, bits 28 to 31, is not looked at, so 0x80000000 gives
// 0xFFFFFFFF.
u32 NxDebugEventType(u32 mask) {
  for (u32 i = 0; i < 7; ++i) {
    if (((mask >> (4 * i)) & 0xFu) != 0) return 0x400u + 0x100u * i;
  }
  return 0xFFFFFFFFu;
}

// Takes the position of a bit within its group, over all eight groups, the lowest position first:
// 0x18 has bit 3 in group 0 and bit 0 in group 1 and gives 1, although NxDebugEventType goes by
// group 0.
u32 NxDebugEventCategory(u32 mask) {
  if (mask & 0x11111111u) return 1;
  if (mask & 0x22222222u) return 2;
  if (mask & 0x44444444u) return 4;
  if (mask & 0x88888888u) return 8;
  return 0;
}
