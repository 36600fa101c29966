// NxOqlConsole and its default implementation.
#include "oql/oqlconsole.h"

#include <cstdarg>
#include <cstdio>

#include "inc/nxlngcxt.h"
#include "inc/nxstring.h"

// Passes text to an exchangeable implementation, with standard error as the default target. Output
// reaches the implementation only past Active(), so a console that is disabled or has none drops
// it silently. Numbers are formatted by printf into a fixed buffer, and an NxString is first
// mapped to the console code set and then takes the plain text path.
void _NxOqlConsole::write(const char* text) { std::fputs(text, stderr); }

void _NxOqlConsole::terminateLine() { std::fputs("\r\n", stderr); }

void _NxOqlConsole::flush() {}

_NxOqlConsole::~_NxOqlConsole() = default;

NxOqlConsole::~NxOqlConsole() = default;

// Neither implementation is deleted, so the caller can put the previous one back later.
_NxOqlConsole* NxOqlConsole::setImplementation(_NxOqlConsole* impl) {
  _NxOqlConsole* previous = implementation;
  implementation = impl;
  return previous;
}

NxOqlConsole& NxOqlConsole::operator<<(const char* text) {
  if (Active() && text != nullptr) implementation->write(text);
  return *this;
}

NxOqlConsole& NxOqlConsole::operator<<(int value) { return *this << static_cast<unsigned>(value); }

NxOqlConsole& NxOqlConsole::operator<<(unsigned value) {
  return printf("%u", value);
}

NxOqlConsole& NxOqlConsole::operator<<(unsigned long long value) {
  return printf("%llu", value);
}

NxOqlConsole& NxOqlConsole::printf(const char* format, ...) {
  if (!Active() || format == nullptr) return *this;
  // A text of 300 characters is written as its first 255.
  char text[kPrintfBuffer];
  va_list args;
  va_start(args, format);
  // vsnprintf cuts what does not fit and always ends the text.
  std::vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  implementation->write(text);
  return *this;
}

NxOqlConsole& NxOqlConsole::terminateLine() {
  if (Active()) implementation->terminateLine();
  return *this;
}

NxOqlConsole& NxOqlConsole::flush() {
  if (Active()) implementation->flush();
  return *this;
}

NxOqlConsole& endl(NxOqlConsole& console) { return console.terminateLine().flush(); }

NxOqlConsole& operator<<(NxOqlConsole& console, const NxString& text) {
  const u8 target = NxLanguageContext::GetConsoleCodeSet();
  // Mapping changes the string, so it is done on a copy.
  NxString mapped(text);
  if (mapped.GetCodeSet() == NxCODESET_NONE) {
    mapped.SetCodeSetCode(NxLanguageContext::GetNativeCodeSet());
  }
  if (mapped.GetCodeSet() != target) mapped.MapToCodeSet(target);
  if (GetCSSize(mapped.GetCodeSet()) == 1) return console << mapped.StrGet();
  // A 16-bit console code set is written in its multibyte form.
  char* bytes = nullptr;
  int size = 0;
  if (NxString2MultiByteString(mapped, bytes, size) >= 0 && bytes != nullptr) {
    console << bytes;
  }
  // Also runs when the conversion failed; deleting a null pointer does nothing.
  delete[] bytes;
  return console;
}
