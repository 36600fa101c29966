// NxBlob and NxBlobData: the memory side of blobs.
#include "inc/nxblob.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "inc/tools/nxmemory.h"

namespace {

// Unlike the plain allocator, a failure first goes to the out-of-memory
// handler; a handler that returns leaves the blob empty.
u8* AllocBytes(i32 n) {
  if (n <= 0) return nullptr;
  void* p = std::malloc(static_cast<size_t>(n));
  if (p == nullptr) NxCallMemoryHandler(static_cast<unsigned long>(n));
  return static_cast<u8*>(p);
}

// The text in the bytes, cut at the blob's length.
std::string TextOf(const NxBlobData* data) {
  if (data == nullptr || data->bytes == nullptr || data->length <= 0) return std::string();
  const char* b = reinterpret_cast<const char*>(data->bytes);
  // The bytes need not end in a zero, so the scan stops at length; the copy gives strtod and
  // strtol their terminator.
  return std::string(b, strnlen(b, static_cast<size_t>(data->length)));
}

}  // namespace

NxBlobData::NxBlobData(int n) {
  bytes = AllocBytes(n);
  length = bytes ? n : 0;
  capacity_ = length;
}

NxBlobData::NxBlobData(const void* source, int n) { init(source, n); }

NxBlobData::NxBlobData(const NxBlob& blob) {
  if (blob.data != nullptr) init(blob.data->bytes, blob.data->length);
}

NxBlobData::~NxBlobData() {
  std::free(bytes);
  bytes = nullptr;
  length = 0;
  capacity_ = 0;
}

void NxBlobData::init(const void* source, int n) {
  if (n < 0) n = 0;
  // A buffer is kept when it is large enough and at most 128 bytes too large: with capacity 200, n
  // = 100 reuses it (200 <= 228), n = 50 does not (200 > 178).
  if (!(capacity_ >= n && capacity_ <= n + 128) || n == 0) {
    std::free(bytes);
    bytes = AllocBytes(n);
    capacity_ = bytes ? n : 0;
  }
  length = bytes ? n : 0;
  if (length > 0) std::memmove(bytes, source, static_cast<size_t>(length));
}

// Keeps the content up to the new length. Shrinking to a length above 0 keeps the buffer, bytes
// gained by growing are not set, and a failed allocation changes nothing, so callers that must
// know compare length afterwards.
void NxBlobData::Resize(unsigned n) {
  if (n == 0) {
    std::free(bytes);
    bytes = nullptr;
    length = capacity_ = 0;
    return;
  }
  const i32 size = static_cast<i32>(n);
  if (size < 0) return;  // beyond what a length can hold
  if (size > capacity_) {
    u8* grown = AllocBytes(size);
    if (grown == nullptr) return;
    if (length > 0) std::memcpy(grown, bytes, static_cast<size_t>(length));
    std::free(bytes);
    bytes = grown;
    capacity_ = size;
  }
  length = size;
}

NxBlob::NxBlob() : data(new NxBlobData()) {}

NxBlob::NxBlob(int n) : data(new NxBlobData(n)) {}

NxBlob::NxBlob(const void* source, int n) : data(new NxBlobData(source, n)) {}

// The terminating zero counts: the text abc makes 4 bytes. A null text makes an empty blob.
NxBlob::NxBlob(const char* text)
    : data(new NxBlobData(text, text ? static_cast<int>(std::strlen(text)) + 1 : 0)) {}

NxBlob::NxBlob(const NxBlob& other)
    : data(other.data ? new NxBlobData(other.data->bytes, other.data->length) : nullptr) {}

NxBlob::~NxBlob() { SetNullValue(); }

// A null blob has no data object at all, unlike an empty one, whose length is 0; assignment and
// comparison keep the two apart.
int NxBlob::SetNullValue() {
  delete data;
  data = nullptr;
  return 0;
}

NxBlob& NxBlob::operator=(const NxBlob& other) {
  if (this == &other || data == other.data) return *this;
  if (other.data == nullptr) {
    SetNullValue();
  } else if (data == nullptr) {
    data = new NxBlobData(other.data->bytes, other.data->length);
  } else {
    data->init(other.data->bytes, other.data->length);
  }
  return *this;
}

// A record is a length as i32 in the machine's byte order, followed by that many bytes. memcpy
// reads it since the record may lie at an unaligned address. A negative length leaves the blob
// null.
NxBlob& NxBlob::operator=(const char* record) {
  SetNullValue();
  if (record == nullptr) return *this;
  i32 n;
  std::memcpy(&n, record, sizeof n);
  if (n >= 0) data = new NxBlobData(record + sizeof n, n);
  return *this;
}

void NxBlob::SetTo(const void* source, int n) {
  if (data == nullptr) {
    data = new NxBlobData(source, n);
  } else {
    data->init(source, n);
  }
}

void NxBlob::Append(const void* source, int n) {
  if (n < 1) return;
  if (data == nullptr) {
    data = new NxBlobData(source, n);
    return;
  }
  const u8* s = static_cast<const u8*>(source);
  if (data->bytes != nullptr && s >= data->bytes && s < data->bytes + data->length) {
    // Appending the blob's own bytes: growing may move them.
    const NxBlob copy(source, n);
    Append(copy.data->bytes, copy.data->length);
    return;
  }
  const i32 old = data->length;
  data->Resize(static_cast<unsigned>(old + n));
  if (data->length != old + n) return;  // out of memory: unchanged
  std::memcpy(data->bytes + old, source, static_cast<size_t>(n));
}

void NxBlob::Append(const NxBlob& other) {
  if (other.data == nullptr || other.data->length == 0) return;
  Append(other.data->bytes, other.data->length);
}

NxBlob& NxBlob::operator+=(const NxBlob& other) {
  Append(other);
  return *this;
}

// With length 10, offset 3 and count 4, the 3 bytes from 7 on move to 3 and the length becomes 6.
// A count past the end is clipped; cutting everything leaves an empty blob, not a null one.
void NxBlob::Cut(int offset, int count) {
  if (data == nullptr || count <= 0 || offset < 0 || offset >= data->length) return;
  if (count > data->length - offset) count = data->length - offset;
  const int tail = data->length - offset - count;
  if (tail > 0) std::memmove(data->bytes + offset, data->bytes + offset + count, tail);
  data->Resize(static_cast<unsigned>(data->length - count));
}

NxBlob NxBlob::CopyFrom(const NxBlob& source, int offset, int count) const {
  // Copies nothing: an empty blob.
  if (source.data == nullptr || count <= 0 || offset < 0 || offset >= source.data->length) {
    return NxBlob();
  }
  if (count > source.data->length - offset) count = source.data->length - offset;
  return NxBlob(source.data->bytes + offset, count);
}

// Overwrites in place and does not grow the blob; offset counts in this blob, and source is read
// from its start. With length 10, offset 8 and count 5, at most 2 bytes are copied.
void NxBlob::CopyTo(const NxBlob& source, int offset, int count) {
  if (data == nullptr || offset < 0 || offset >= data->length) return;
  if (count > data->length - offset) count = data->length - offset;
  // Never more than the source holds.
  if (count > source.Length()) count = source.Length();
  if (count < 1) return;
  std::memmove(data->bytes + offset, source.data->bytes, static_cast<size_t>(count));
}

u8* NxBlob::Seek(int offset, int count) const {
  if (data == nullptr || count == 0 || offset < 0) return nullptr;
  // Summed in 64 bits so that a large offset and count cannot overflow. A negative count reaches
  // back from offset: with length 10, 5 and -3 pass, 5 and -6 give null.
  if (static_cast<i64>(offset) + count > data->length || static_cast<i64>(offset) + count < 0) {
    return nullptr;
  }
  return data->bytes + offset;
}

int NxBlob::Search(const NxBlob& pattern) const {
  constexpr int kNotFound = 65535;
  if (data == nullptr || pattern.data == nullptr) return kNotFound;
  const i32 n = pattern.data->length;
  if (n == 0) return 0;
  for (i32 i = 0; i + n <= data->length; ++i) {
    if (std::memcmp(data->bytes + i, pattern.data->bytes, static_cast<size_t>(n)) == 0) return i;
  }
  return kNotFound;
}

// Sets the length to size, smaller ones included, and takes a new buffer even when the old one
// would do.
void NxBlob::Expand(int size) {
  if (size < 0) size = 0;
  if (data == nullptr) {
    data = new NxBlobData(size);
    return;
  }
  NxBlobData* grown = new NxBlobData(size);
  const int keep = size < data->length ? size : data->length;
  if (keep > 0 && grown->bytes != nullptr) std::memcpy(grown->bytes, data->bytes, keep);
  delete data;
  data = grown;
}

void NxBlob::Resize(unsigned size) {
  if (data == nullptr) {
    const int n = static_cast<int>(size);
    data = new NxBlobData(n < 0 ? 0 : n);
  } else {
    data->Resize(size);
  }
}

// Moves the data over without copying the bytes. other ends up empty, or null if it was null
// before.
void NxBlob::Destroy(NxBlob& other) {
  if (&other == this) return;
  SetNullValue();
  data = other.data;
  other.data = data ? new NxBlobData() : nullptr;
}

// One byte more than asked, and length counts it: 10 gives 11. The caller owns the result.
NxBlobData* NxBlob::AllocData(int n) { return new NxBlobData(n + 1); }

int NxBlob::operator==(const NxBlob& other) const { return (*this != other) == 0 ? 1 : 0; }

// More than a yes or no: 0 is equal, -1 and 1 give the order by unsigned bytes and then by length
// (ab before abc), -2 says that just this blob is null and 2 that just the other is.
int NxBlob::operator!=(const NxBlob& other) const {
  if (data == nullptr || other.data == nullptr) {
    if (data == other.data) return 0;
    return data == nullptr ? -2 : 2;
  }
  const i32 l1 = data->length;
  const i32 l2 = other.data->length;
  const i32 common = l1 < l2 ? l1 : l2;
  if (common > 0) {
    const int c = std::memcmp(data->bytes, other.data->bytes, static_cast<size_t>(common));
    if (c != 0) return c < 0 ? -1 : 1;
  }
  return l1 < l2 ? -1 : (l1 > l2 ? 1 : 0);
}

NxBlob::operator double() const {
  if (data == nullptr) return 0;
  return std::strtod(TextOf(data).c_str(), nullptr);
}

NxBlob::operator int() const {
  if (data == nullptr) return 0;
  // Leading digits count: 12abc gives 12, and text without a number gives 0.
  return static_cast<int>(std::strtol(TextOf(data).c_str(), nullptr, 10));
}

NxBlob::operator short() const {
  if (data == nullptr) return 0;
  return static_cast<short>(std::strtol(TextOf(data).c_str(), nullptr, 10));
}
