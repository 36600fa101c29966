// The typed stream through which records travel in client/server jobs:
// each value is written and read as the type manager's stored form of a
// base type, named by its type id. The connection's job implements it; the
// peer version is the protocol version of the connection.
//
// Not thread-safe: a stream belongs to the job being built or read.
#ifndef NX_INC_NXTYPEDSTREAM_H_
#define NX_INC_NXTYPEDSTREAM_H_

#include "inc/nxexport.h"
#include "sys/nxplatform.h"

class NxBase;

// Base type ids used by the kernel's stream layouts.
constexpr char NxST_CHAR = 0;     // char
constexpr char NxST_SHORT = 1;    // short
constexpr char NxST_INT4 = 2;     // 4-byte int
constexpr char NxST_U16 = 5;      // unsigned short
constexpr char NxST_U32 = 6;      // unsigned 32-bit
constexpr char NxST_INT = 7;      // int
constexpr char NxST_ENUM = 9;     // enum
constexpr char NxST_STRING = 11;  // NxString
constexpr char NxST_REF = 17;     // NxRef
constexpr char NxST_U64 = 43;     // unsigned 64-bit

class NX_EXPORT NxTypedStream {
 public:
  virtual ~NxTypedStream();
  // Writes the value (in memory as its type's native image): 0 or a
  // negative code.
  virtual int Put(char type, const void* value) = 0;
  // Reads one value of the type into memory: 0, or a negative code when
  // the stream holds no such value.
  virtual int Get(char type, void* value) = 0;
  // Bytes left to read: every value takes at least one, so a count above
  // it cannot be true.
  virtual u32 Remaining() const = 0;
  virtual u16 PeerVersion() const = 0;
  // The base a received reference belongs to, or null.
  virtual NxBase* GetBase() const;
};

#endif  // NX_INC_NXTYPEDSTREAM_H_
