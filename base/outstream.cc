// Output streams over standard I/O.
#include "inc/tools/nxoutstream.h"

NxOutStreamStub::~NxOutStreamStub() = default;

// A null text writes nothing, and the stream is still returned so that a chain of outputs goes on.
NxOutStreamStub& NxOutStreamFILE::operator<<(const char* text) {
  if (text != nullptr) std::fputs(text, stream_);
  return *this;
}

NxOutStreamStub& NxOutStreamFILE::operator<<(long long value) {
  // The longest value, -9223372036854775808, takes 20 characters and the terminator.
  char text[36];
  std::snprintf(text, sizeof text, "%lld", value);
  std::fputs(text, stream_);
  return *this;
}

NxOutStreamStub& NxOutStreamFILE::operator<<(unsigned long long value) {
  char text[36];
  std::snprintf(text, sizeof text, "%llu", value);
  std::fputs(text, stream_);
  return *this;
}

NxOutStreamStub& NxOutStreamFILE::operator<<(int value) {
  std::fprintf(stream_, "%d", value);
  return *this;
}

NxOutStreamStub& NxOutStreamFILE::operator<<(short value) {
  // A short is promoted to int when passed through the variable arguments, so %d fits.
  std::fprintf(stream_, "%d", value);
  return *this;
}

NxOutStreamStub& NxOutStreamFILE::operator<<(unsigned int value) {
  std::fprintf(stream_, "%u", value);
  return *this;
}

NxOutStreamStub& NxOutStreamFILE::operator<<(unsigned short value) {
  std::fprintf(stream_, "%u", value);
  return *this;
}

NxOutStreamStub& NxOutStreamFILE::operator<<(float value) {
  // %f writes six decimals: 0.5 comes out as 0.500000, and a value below 0.0000005 as 0.000000.
  std::fprintf(stream_, "%f", static_cast<double>(value));
  return *this;
}

NxOutStreamStub& NxOutStreamFILE::operator<<(double value) {
  std::fprintf(stream_, "%lf", value);
  return *this;
}

NxOutStreamStub& NxOutStreamFILE::operator<<(char value) {
  // Writes the character itself, not its number: 65 comes out as A.
  std::fputc(value, stream_);
  return *this;
}

NxOutStreamStub& NxOutStreamFILE::operator<<(const void* value) {
  // The established form of a pointer in this stream: "0x" before %p.
  std::fprintf(stream_, "0x%p", value);
  return *this;
}

NxOutStreamStub& NxOutStreamFILE::endl() {
  // Only ends the line; unlike std::endl it does not flush, so callers that need the text out at
  // once must call flush as well.
  std::fputc('\n', stream_);
  return *this;
}

NxOutStreamStub& NxOutStreamFILE::flush() {
  std::fflush(stream_);
  return *this;
}

NxOutStreamStub& endl(NxOutStreamStub& stream) { return stream.endl(); }
NxOutStreamStub& flush(NxOutStreamStub& stream) { return stream.flush(); }
