// NxBlob: a byte string of any length that may be null. A base type of the
// type table (id 18). A default-constructed blob is empty, not null; it is
// null only after SetNullValue or assignment from a null blob.
//
// Stored image of count blobs: a 4-byte total T, then per blob a 4-byte
// length L and L bytes; a null blob is the length 0xFFFFFFFF without bytes;
// T = the sum of (4 + L), L counted 0 for null. Lengths in the format's byte
// order. Changing this breaks every existing database.
#ifndef NX_INC_NXBLOB_H_
#define NX_INC_NXBLOB_H_

#include "inc/nxexport.h"
#include "sys/nxplatform.h"

class NxBlob;

// The bytes of a blob: a heap buffer (malloc) and its length. Owned by one
// blob. Not thread-safe.
class NX_EXPORT NxBlobData {
 public:
  NxBlobData() = default;
  explicit NxBlobData(int n);  // n unset bytes
  NxBlobData(const void* source, int n);
  explicit NxBlobData(const NxBlob& blob);
  ~NxBlobData();
  NxBlobData(const NxBlobData&) = delete;
  NxBlobData& operator=(const NxBlobData&) = delete;

  // Copies n bytes in, reusing the buffer when it holds at least n and at
  // most n + 128 bytes.
  void init(const void* source, int n);
  // 0 frees the buffer; growing keeps the old bytes at the front; shrinking
  // keeps the buffer and sets the length.
  void Resize(unsigned n);

  u8* bytes = nullptr;
  i32 length = 0;

 private:
  i32 capacity_ = 0;  // bytes allocated in `bytes`
};

// Owns its NxBlobData (null: the blob is null). Copying copies the bytes,
// Destroy moves them. Not thread-safe.
class NX_EXPORT NxBlob {
 public:
  NxBlob();
  explicit NxBlob(int n);
  NxBlob(const void* source, int n);
  NxBlob(const char* text);  // the text with its terminating zero
  NxBlob(const NxBlob& other);
  ~NxBlob();

  NxBlob& operator=(const NxBlob& other);
  // A native i32 length n followed by n bytes; n below 0 leaves the blob null.
  NxBlob& operator=(const char* record);

  int SetNullValue();
  int IsNullValue() const { return data == nullptr; }
  int Length() const { return data ? data->length : 0; }

  void SetTo(const void* source, int n);
  void Append(const void* source, int n);
  void Append(const NxBlob& other);
  NxBlob& operator+=(const NxBlob& other);
  void Cut(int offset, int count);
  NxBlob CopyFrom(const NxBlob& source, int offset, int count) const;
  void CopyTo(const NxBlob& source, int offset, int count);
  u8* Seek(int offset, int count) const;
  // First position of the pattern's bytes; 0 for an empty pattern; 65535
  // when they do not occur or either blob is null.
  int Search(const NxBlob& pattern) const;
  void Expand(int size);
  void Resize(unsigned size);
  void Destroy(NxBlob& other);
  static NxBlobData* AllocData(int n);

  // 1 when equal (both null counts as equal).
  int operator==(const NxBlob& other) const;
  // Three-way: 0 equal, -2 only this null, 2 only the other null, otherwise
  // -1 or 1 by the first differing byte, the shorter blob smaller on a
  // common prefix.
  int operator!=(const NxBlob& other) const;

  // The number the bytes spell as text; 0 for a null blob.
  operator double() const;
  operator int() const;
  operator short() const;

  NxBlobData* data;
};

// Memory image of the type table: one pointer.
static_assert(sizeof(NxBlob) == 8, "NxBlob memory size is 8 bytes");

#endif  // NX_INC_NXBLOB_H_
