// Byte order of stored values, stored sizes and the CRC-32.
#include "inc/tools/nxbyteorder.h"

#include <cstring>

#include "base/crc32.h"

namespace {

// One value of a fixed width, the common case of a member: copied or
// reversed in registers.
template <typename U>
int StoreOneValue(void* destination, const void* source, bool reverse) {
  // Going through a local lets both pointers be unaligned, and lets source and destination be the
  // same address.
  U value;
  std::memcpy(&value, source, sizeof value);
  if (reverse) value = nx_byteorder::Reversed(value);
  std::memcpy(destination, &value, sizeof value);
  return static_cast<int>(sizeof value);
}

// Copies count values of `width` bytes, reversing each value's bytes when
// `reverse` is set. Returns the number of bytes written.
int StoreValues(void* destination, const void* source, int count, int width, bool reverse) {
  // A zero or negative count writes nothing and reports 0 bytes.
  if (count <= 0) return 0;
  if (count == 1) {
    if (width == 2) return StoreOneValue<u16>(destination, source, reverse);
    if (width == 4) return StoreOneValue<u32>(destination, source, reverse);
    if (width == 8) return StoreOneValue<u64>(destination, source, reverse);
  }
  const int bytes = count * width;
  if (!reverse) {
    std::memcpy(destination, source, static_cast<size_t>(bytes));
    return bytes;
  }
  const u8* in = static_cast<const u8*>(source);
  u8* out = static_cast<u8*>(destination);
  // Each value is reversed by itself and their order is kept: with width 2, the bytes 1 2 3 4
  // become 2 1 4 3. Source and destination must not overlap, since a byte written early may still
  // have to be read.
  for (int v = 0; v < count; ++v, in += width, out += width) {
    for (int i = 0; i < width; ++i) out[i] = in[width - 1 - i];
  }
  return bytes;
}

// Reverses when the format says big-endian and copies unchanged otherwise. Reversing twice
// restores the value, so the same call serves storing and loading.
int IntValues(void* destination, const void* source, u8 format, int count, int width) {
  return StoreValues(destination, source, count, width, NxIsBigEndianIntFormat(format));
}

// The format byte is asked separately about floating-point values, so their order may differ from
// that of integers.
int FloatValues(void* destination, const void* source, u8 format, int count, int width) {
  return StoreValues(destination, source, count, width, NxIsBigEndianFloatFormat(format));
}

int Product(int count, int width) { return count * width; }

}  // namespace

// Single bytes have no order, so the format plays no part.
int CharStore(void* destination, const void* source, u8 /*format*/, int count) {
  return StoreValues(destination, source, count, 1, false);
}
int ShortStore(void* destination, const void* source, u8 format, int count) {
  return IntValues(destination, source, format, count, 2);
}
// A long is 4 bytes in stored form whatever the host's own long is; source must hold 4-byte values
// too.
int LongStore(void* destination, const void* source, u8 format, int count) {
  return IntValues(destination, source, format, count, 4);
}
int IntStore(void* destination, const void* source, u8 format, int count) {
  return IntValues(destination, source, format, count, 4);
}
// Same work as IntStore with the roles of the buffers exchanged: here the format describes the
// source.
int IntLoad(void* destination, const void* source, u8 format, int count) {
  return IntValues(destination, source, format, count, 4);
}
int UnsignedStore(void* destination, const void* source, u8 format, int count) {
  return IntValues(destination, source, format, count, 4);
}
int UnsignedLoad(void* destination, const void* source, u8 format, int count) {
  return IntValues(destination, source, format, count, 4);
}
int O_8BStore(void* destination, const void* source, u8 format, int count) {
  return IntValues(destination, source, format, count, 8);
}
int FloatStore(void* destination, const void* source, u8 format, int count) {
  return FloatValues(destination, source, format, count, 4);
}
int DoubleStore(void* destination, const void* source, u8 format, int count) {
  return FloatValues(destination, source, format, count, 8);
}

// With a count of 1 these variants take the register path of StoreValues.
int ShortStoreOne(void* destination, const void* source, u8 format) {
  return IntValues(destination, source, format, 1, 2);
}
int LongStoreOne(void* destination, const void* source, u8 format) {
  return IntValues(destination, source, format, 1, 4);
}
int O_8BStoreOne(void* destination, const void* source, u8 format) {
  return IntValues(destination, source, format, 1, 8);
}

// Stored sizes depend on the count alone, so the source pointer and the format are ignored: 3
// doubles take 24 bytes in any format.
int CharSizeGet(const void*, u8, u8, int count) { return Product(count, 1); }
int ShortSizeGet(const void*, u8, u8, int count) { return Product(count, 2); }
int IntSizeGet(const void*, u8, u8, int count) { return Product(count, 4); }
int LongSizeGet(const void*, u8, u8, int count) { return Product(count, 4); }
int O_8BSizeGet(const void*, u8, u8, int count) { return Product(count, 8); }
int FloatSizeGet(const void*, u8, u8, int count) { return Product(count, 4); }
int DoubleSizeGet(const void*, u8, u8, int count) { return Product(count, 8); }
// These give the same sizes as the functions above for callers with no source or format at hand.
int CharNullSizeGet(int count) { return Product(count, 1); }
int ShortNullSizeGet(int count) { return Product(count, 2); }
int IntNullSizeGet(int count) { return Product(count, 4); }
int LongNullSizeGet(int count) { return Product(count, 4); }
int O_8BNullSizeGet(int count) { return Product(count, 8); }
int FloatNullSizeGet(int count) { return Product(count, 4); }
int DoubleNullSizeGet(int count) { return Product(count, 8); }

// Reverses without asking for a format, so on a little-endian host out receives big-endian bytes:
// 1.0 is stored as 3F F0 followed by six zero bytes. lddbl undoes it by reversing again.
int stdbl(double value, char* out) {
  memreverse(&value, out, sizeof(value));
  return 8;
}

double lddbl(const char* in) {
  double value;
  memreverse(in, &value, sizeof(value));
  return value;
}

// The 4-byte counterpart of stdbl; ldfloat reads it back.
int stfloat(float value, char* out) {
  memreverse(&value, out, sizeof(value));
  return 4;
}

float ldfloat(const char* in) {
  float value;
  memreverse(in, &value, sizeof(value));
  return value;
}

// Fills exactly width characters and writes no terminator: "ab" in width 4 becomes "ab" and two
// blanks, and a longer text is cut.
void stchar(const char* text, char* field, int width) {
  int i = 0;
  for (; i < width && text[i] != '\0'; ++i) field[i] = text[i];
  for (; i < width; ++i) field[i] = ' ';
}

// Stops at the first blank, so "a b" comes back as "a". A terminator is written only when the
// field has a blank; with a full field the caller must end the text itself.
void ldchar(const char* field, int width, char* text) {
  int i = 0;
  for (; i < width && field[i] != ' '; ++i) text[i] = field[i];
  if (i < width) text[i] = '\0';
}

// The two buffers must not overlap, because out is written from the front while in is read from
// the back.
void memreverse(const void* source, void* destination, u16 length) {
  const u8* in = static_cast<const u8*>(source);
  u8* out = static_cast<u8*>(destination);
  for (u16 i = 0; i < length; ++i) out[i] = in[length - 1 - i];
}

// A previous checksum becomes the start value, 0 without one. Empty or null data returns that
// start value unchanged.
u32 CalcCheckSum(const u8* data, u32 length, const u32* previous) {
  const u32 start = previous != nullptr ? *previous : 0;
  if (data == nullptr || length == 0) return start;
  return nxbase::Crc32(start, data, length);
}
