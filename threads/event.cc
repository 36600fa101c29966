// Event classes: the base event, the simple event with its stream
// operators, the debug event, the file transaction log event and the
// loggable event; listener reference counts; the QA hook.
#include <atomic>
#include <cstdio>
#include <cstring>

#include "inc/nxevent.h"
#include "inc/nxsmpio.h"

NxEvent::NxEvent(int eventCode, unsigned int eventCategory, unsigned int eventType)
    : code(eventCode), category(eventCategory), type(eventType) {}

NxEvent::~NxEvent() = default;

const char* NxEvent::GetMessageText() const { return ""; }

int NxEvent::Dump(NxLogDestination*) const { return 0; }

NxSimpleEvent::NxSimpleEvent(int eventCode, unsigned int eventCategory, unsigned int eventType)
    : NxEvent(eventCode, eventCategory, eventType) {
  // Terminates the text at once, so GetMessageText yields a valid string before the first Print.
  text[0] = '\0';
}

NxSimpleEvent::~NxSimpleEvent() = default;

const char* NxSimpleEvent::GetMessageText() const { return text; }

int NxSimpleEvent::Dump(NxLogDestination*) const { return 0; }

// Appends a piece whole or not at all. A negative length means a terminated string, a null piece
// counts as success, and -1 leaves the earlier text as it was.
int NxSimpleEvent::Print(const char* piece, int pieceLength) {
  if (piece == nullptr) return 0;
  const size_t n = pieceLength < 0 ? std::strlen(piece) : static_cast<size_t>(pieceLength);
  // The text may reach exactly the limit, so the terminator can land at index
  // NxSIMPLE_EVENT_MAX_TEXT and the array must hold one byte more.
  if (length + n > NxSIMPLE_EVENT_MAX_TEXT) return -1;
  std::memcpy(text + length, piece, n);
  length += static_cast<u32>(n);
  text[length] = '\0';
  return 0;
}

namespace {
template <typename T>
NxSimpleEvent& Formatted(NxSimpleEvent& event, const char* format, T value) {
  char piece[64];
  const int n = std::snprintf(piece, sizeof piece, format, value);
  // A piece that does not fit is dropped, as Print does.
  if (n > 0) (void)event.Print(piece, n);
  return event;
}
}  // namespace

// The chain carries on after a dropped piece, so a shorter one behind it may still be appended and
// the text can have a gap.
NxSimpleEvent& NxSimpleEvent::operator<<(const char* piece) {
  (void)Print(piece, -1);  // a piece that does not fit is dropped whole
  return *this;
}
NxSimpleEvent& NxSimpleEvent::operator<<(int value) { return Formatted(*this, "%d", value); }
NxSimpleEvent& NxSimpleEvent::operator<<(unsigned int value) {
  return Formatted(*this, "%u", value);
}
NxSimpleEvent& NxSimpleEvent::operator<<(short value) {
  return Formatted(*this, "%d", static_cast<int>(value));
}
NxSimpleEvent& NxSimpleEvent::operator<<(unsigned short value) {
  return Formatted(*this, "%u", static_cast<unsigned>(value));
}
NxSimpleEvent& NxSimpleEvent::operator<<(long long value) {
  return Formatted(*this, "%lld", value);
}
NxSimpleEvent& NxSimpleEvent::operator<<(unsigned long long value) {
  return Formatted(*this, "%llu", value);
}
NxSimpleEvent& NxSimpleEvent::operator<<(float value) {
  return Formatted(*this, "%f", static_cast<double>(value));
}
NxSimpleEvent& NxSimpleEvent::operator<<(double value) { return Formatted(*this, "%lf", value); }
// Passes the length 1 because a lone char has no terminator for strlen to find.
NxSimpleEvent& NxSimpleEvent::operator<<(char value) {
  (void)Print(&value, 1);
  return *this;
}
NxSimpleEvent& NxSimpleEvent::operator<<(void* value) { return Formatted(*this, "%p", value); }
// Lets a function stand in the chain: event << 7 << endl calls endl(event), which appends the
// newline and hands the same event back.
NxSimpleEvent& NxSimpleEvent::operator<<(Manipulator manipulator) { return manipulator(*this); }

NxSimpleEvent& endl(NxSimpleEvent& event) { return event << "\n"; }
NxSimpleEvent& ARROW(NxSimpleEvent& event) { return event << " --> "; }
NxSimpleEvent& UNKNOWN_ERROR(NxSimpleEvent& event) { return event << "unknown error"; }

NxDebugEvent::NxDebugEvent(unsigned int mask)
    : NxSimpleEvent(0, NxDebugEventCategory(mask), NxDebugEventType(mask)) {}

NxFtransLogEvent::NxFtransLogEvent() : NxSimpleEvent(0, NxEVENT_ERROR, NxEVENT_TYPE_FTRANS_LOG) {}

// Destruction is what sends the event: the text is streamed in while it lives and dispatched here,
// where the base parts still exist. A listener must not keep the pointer, and without a dispatcher
// the text is lost.
NxFtransLogEvent::~NxFtransLogEvent() {
  NxEventMessageDispatcher* dispatcher = NxEventMessageDispatcher::GetDispatcher();
  if (dispatcher != nullptr) dispatcher->Dispatch(this);
}

NxLoggableEvent::NxLoggableEvent(int eventCode, unsigned int eventCategory, unsigned int eventType)
    : NxEvent(eventCode, eventCategory, eventType) {}

NxLoggableEvent::~NxLoggableEvent() { delete[] cachedText; }

NxStampedBinaryLoggable* NxLoggableEvent::GetLoggable() const { return nullptr; }

// Takes ownership of the text, which must come from new[]. Setting the pointer already held does
// nothing, since deleting it first would leave the cache dangling.
void NxLoggableEvent::SetCachedText(char* text) const {
  if (text == cachedText) return;
  delete[] cachedText;
  cachedText = text;
}

NxEventListener::NxEventListener() = default;

NxEventListener::~NxEventListener() = default;

// The release that brings the count to 0 deletes the listener, so it must live on the heap and not
// be touched afterwards. A listener whose count is still 0 goes at its first release.
void NxEventListener::ReleaseReference() {
  if (referenceCount > 0) --referenceCount;
  if (referenceCount == 0) delete this;
}

int NxGenericListener::RegisterForEvent(unsigned int, unsigned int) { return 0; }

namespace {
std::atomic<NxQaSemaphore*> g_qaSemaphore{nullptr};
}  // namespace

NxQaSemaphore::~NxQaSemaphore() = default;

// The acquire load pairs with the exchange in SetSemaphore, so a thread that sees the pointer also
// sees the object's earlier set-up.
NxQaSemaphore* NxQaSemaphore::GetSemaphore() {
  return g_qaSemaphore.load(std::memory_order_acquire);
}

// Returns the previous hook, which is not deleted here, so the caller can put it back.
NxQaSemaphore* NxQaSemaphore::SetSemaphore(NxQaSemaphore* semaphore) {
  return g_qaSemaphore.exchange(semaphore, std::memory_order_acq_rel);
}
