// The stream buffer through which an application's stream function writes
// or reads the stored value of a member whose basic type converts its
// values itself: typed puts and gets of the three stored types it supports
// (string, boolean, blob) on the record buffer's current member, each
// checked against the basic type's type id.
//
// Borrows the record buffer and the basic type; both outlive the stream.
// Not thread-safe: used by one stream function call at a time.
#ifndef NX_INC_NXSTREAMBUFFER_H_
#define NX_INC_NXSTREAMBUFFER_H_

#include "inc/nxboolean.h"
#include "inc/nxexport.h"
#include "inc/nxstring.h"

class NxBuffer;
class NxMetaBasicType;

class NX_EXPORT NxStreamBuffer {
 public:
  NxStreamBuffer(NxBuffer* buffer, NxMetaBasicType* type) : buffer_(buffer), type_(type) {}
  NxStreamBuffer(const NxStreamBuffer&) = default;
  NxStreamBuffer& operator=(const NxStreamBuffer&) = default;
  virtual ~NxStreamBuffer();

  // ERR_NX_TYPE_MISMATCH unless the basic type stores strings; nothing is
  // written then.
  int Put(const NxString& value);
  int Get(NxString& value);
  // ERR_NX_TYPE_MISMATCH unless the basic type stores booleans.
  int Put(NxBoolean value);
  int Get(NxBoolean& value);
  int FlushedPut(const NxString& value);
  int FlushedPut(NxBoolean value);
  // The bytes as a blob; ERR_NX_TYPE_MISMATCH unless the type stores blobs.
  int FlushedPut(const unsigned char* bytes, unsigned int length);
  // length holds the room at bytes on entry and the blob's length on
  // return. A blob longer than the room copies nothing and answers
  // ERR_NX_OVERFLOW.
  int Get(unsigned char* bytes, unsigned int& length);
  // The length of the blob at the member's position (the buffer's position
  // stays); for other types nothing is handed out.
  int GetLen(unsigned int& length);
  int Flush();
  // Not supported: ERR_NX_NOT_IMPL.
  int Put(const wchar_t* text);
  int FlushedPut(const wchar_t* text);
  int Put(const unsigned char* bytes, unsigned int length);

 private:
  // Whether the basic type stores values of the type id.
  bool Stores(char typeId) const;

  NxBuffer* buffer_;
  NxMetaBasicType* type_;
};

#endif  // NX_INC_NXSTREAMBUFFER_H_
