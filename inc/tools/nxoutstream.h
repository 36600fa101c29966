// Small output streams: NxOutStreamStub is the interface, NxOutStreamFILE
// writes to a standard I/O stream.
#ifndef NX_INC_TOOLS_NXOUTSTREAM_H_
#define NX_INC_TOOLS_NXOUTSTREAM_H_

#include <cstdio>

#include "inc/nxexport.h"

class NX_EXPORT NxOutStreamStub {
 public:
  virtual ~NxOutStreamStub();
  virtual NxOutStreamStub& operator<<(const char* text) = 0;
  virtual NxOutStreamStub& operator<<(long long value) = 0;
  virtual NxOutStreamStub& operator<<(int value) = 0;
  virtual NxOutStreamStub& operator<<(short value) = 0;
  virtual NxOutStreamStub& operator<<(unsigned long long value) = 0;
  virtual NxOutStreamStub& operator<<(unsigned int value) = 0;
  virtual NxOutStreamStub& operator<<(unsigned short value) = 0;
  virtual NxOutStreamStub& operator<<(float value) = 0;
  virtual NxOutStreamStub& operator<<(double value) = 0;
  virtual NxOutStreamStub& operator<<(char value) = 0;
  virtual NxOutStreamStub& operator<<(const void* value) = 0;
  virtual NxOutStreamStub& endl() = 0;
  virtual NxOutStreamStub& flush() = 0;

  // Applies a manipulator such as endl or flush.
  NxOutStreamStub& operator<<(NxOutStreamStub& (*manipulator)(NxOutStreamStub&)) {
    return manipulator(*this);
  }
};

// Writes to a standard I/O stream, which it borrows: the stream must stay
// open while this object writes to it.
class NX_EXPORT NxOutStreamFILE : public NxOutStreamStub {
 public:
  explicit NxOutStreamFILE(FILE* stream) : stream_(stream) {}

  using NxOutStreamStub::operator<<;
  NxOutStreamStub& operator<<(const char* text) override;
  NxOutStreamStub& operator<<(long long value) override;
  NxOutStreamStub& operator<<(int value) override;
  NxOutStreamStub& operator<<(short value) override;
  NxOutStreamStub& operator<<(unsigned long long value) override;
  NxOutStreamStub& operator<<(unsigned int value) override;
  NxOutStreamStub& operator<<(unsigned short value) override;
  NxOutStreamStub& operator<<(float value) override;
  NxOutStreamStub& operator<<(double value) override;
  NxOutStreamStub& operator<<(char value) override;
  NxOutStreamStub& operator<<(const void* value) override;
  // Writes "\n".
  NxOutStreamStub& endl() override;
  NxOutStreamStub& flush() override;

 private:
  FILE* stream_;  // not owned
};

// The stream's endl and flush, as manipulators.
NX_EXPORT NxOutStreamStub& endl(NxOutStreamStub& stream);
NX_EXPORT NxOutStreamStub& flush(NxOutStreamStub& stream);

#endif  // NX_INC_TOOLS_NXOUTSTREAM_H_
