// The server console, its default implementation and the console holder.
#include "inc/tools/nxservcons.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

#include "inc/tools/nxconsole.h"

// Console output goes through a holder, NxServCons, which forwards to a replaceable _NxServCons
// when Writes() allows it; the default implementation prints to stderr and ignores call events.
// The holder's enabled flag follows the mode that the implementation reports. Independently of
// both, an atomic pointer keeps the process-wide smp_io stream.
std::atomic<u16> TimeStampInServerLog{0};

namespace {

std::atomic<smp_io*> g_console{nullptr};

// Formats into `text` (NX_SERVCONS_MAX_TEXT characters at most); answers
// the length written, 0 with an empty text when formatting fails.
int FormatText(char (&text)[NX_SERVCONS_MAX_TEXT + 1], const char* format, va_list args) {
  int length = std::vsnprintf(text, sizeof text, format, args);
  if (length < 0) {
    text[0] = '\0';
    return 0;
  }
  // vsnprintf returns the length the whole text would have had, so a cut text is reported at the
  // limit instead.
  return length > NX_SERVCONS_MAX_TEXT ? NX_SERVCONS_MAX_TEXT : length;
}

}  // namespace

// The acquire pairs with the exchange in Console: a thread that sees a new stream also sees its
// set-up.
smp_io* GetConsole() { return g_console.load(std::memory_order_acquire); }

// Null only queries the current stream, so it cannot be used to remove one. Otherwise the previous
// stream is returned.
smp_io* Console(smp_io* stream) {
  if (stream == nullptr) return GetConsole();
  return g_console.exchange(stream, std::memory_order_acq_rel);
}

_NxServCons::~_NxServCons() = default;

void _NxServCons::write(const char* text, int /*length*/) {
  if (text != nullptr) std::fputs(text, stderr);
}

void _NxServCons::printf(const char* format, ...) {
  char text[NX_SERVCONS_MAX_TEXT + 1];
  va_list args;
  va_start(args, format);
  int length = FormatText(text, format, args);
  va_end(args);
  if (length > 0) write(text, length);
}

void _NxServCons::terminateLine() { write("\n", 1); }
void _NxServCons::flush() {}
void _NxServCons::beginCall(NxServerCallCtx& /*ctx*/) {}
void _NxServCons::endCall(NxServerCallCtx& /*ctx*/) {}
void _NxServCons::communicationFailure(NxServerCallCtx& /*ctx*/) {}
u16 _NxServCons::GetMode() { return 0; }
void _NxServCons::SetMode(u16 /*mode*/) {}

NxServCons::NxServCons() : implementation_(nullptr), flags_(kEnabled) {}

NxServCons::NxServCons(_NxServCons* implementation)
    : implementation_(implementation), flags_(kEnabled) {}

// The previous implementation is returned, not deleted, and the enabled flag stays as it was until
// the next SetMode.
_NxServCons* NxServCons::setImplementation(_NxServCons* implementation) {
  _NxServCons* previous = implementation_;
  implementation_ = implementation;
  return previous;
}

NxServCons& NxServCons::operator<<(const char* text) {
  // The -1 stands in for a length that was not measured; the default write ignores it and prints
  // up to the terminator.
  if (text != nullptr && Writes()) implementation_->write(text, -1);
  return *this;
}

NxServCons& NxServCons::operator<<(const NxString& text) {
  if (Writes()) implementation_->write(text);
  return *this;
}

NxServCons& NxServCons::operator<<(int value) {
  // Widened, so that the long conversion reads a long.
  printf("%ld", static_cast<long>(value));
  return *this;
}

NxServCons& NxServCons::operator<<(NxServCons& (*manipulator)(NxServCons&)) {
  return manipulator(*this);
}

void NxServCons::printf(const char* format, ...) {
  if (!Writes()) return;
  char text[NX_SERVCONS_MAX_TEXT + 1];
  va_list args;
  va_start(args, format);
  int length = FormatText(text, format, args);
  va_end(args);
  implementation_->write(text, length);
}

void NxServCons::terminateLine() {
  if (Writes()) implementation_->terminateLine();
}

void NxServCons::flush() {
  if (Writes()) implementation_->flush();
}

void NxServCons::BeginCall(NxServerCallCtx& ctx) {
  if (Writes()) implementation_->beginCall(ctx);
}

void NxServCons::EndCall(NxServerCallCtx& ctx) {
  if (Writes()) implementation_->endCall(ctx);
}

void NxServCons::CommunicationFailure(NxServerCallCtx& ctx) {
  if (Writes()) implementation_->communicationFailure(ctx);
}

u16 NxServCons::GetMode() { return implementation_ != nullptr ? implementation_->GetMode() : 0; }

// The mode is read back because the implementation has the last word. The default one ignores the
// request and reports 0, which clears kEnabled. With no implementation, the requested mode itself
// decides.
u16 NxServCons::SetMode(u16 mode) {
  if (implementation_ != nullptr) {
    implementation_->SetMode(mode);
    mode = implementation_->GetMode();
  }
  if (mode & NxFSC_MODE_OUTPUT) {
    flags_ |= kEnabled;
  } else {
    flags_ &= static_cast<u16>(~kEnabled);
  }
  return mode;
}

void NxServCons::switchOutput(int on) {
  u16 mode = GetMode();
  SetMode(on ? static_cast<u16>(mode | NxFSC_MODE_CONSOLE)
             : static_cast<u16>(mode & ~NxFSC_MODE_CONSOLE));
}

int NxServCons::ControlTraceFile(NxString& name, u16 action, int option) {
  if (implementation_ == nullptr) return 0;
  int rc = implementation_->controlTraceFile(name, action, option);
  // The action may have changed the implementation's mode, so the enabled flag is brought into
  // line. A negative result leaves it alone.
  if (rc >= 0) SetMode(implementation_->GetMode());
  return rc;
}

// Works as a manipulator, console << endl; the line is ended first so that the flush covers it.
NxServCons& endl(NxServCons& console) {
  console.terminateLine();
  console.flush();
  return console;
}
