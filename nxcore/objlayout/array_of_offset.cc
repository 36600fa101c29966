// Member index arrays of one, two or four bytes per entry.
#include <cstring>
#include <new>

#include "inc/nxmemberconvmap.h"

// Keeps member indexes in entries as narrow as their values allow. Create chooses the width and
// places the array in the caller's buffer or on the heap; Free needs that same buffer to tell the
// two apart.
template <class T>
u32 NxArrayOfOffSetOf<T>::Get(u32 index) const {
  T v;
  std::memcpy(&v, Entries() + static_cast<size_t>(index) * sizeof(T), sizeof(T));
  return v;
}

template <class T>
void NxArrayOfOffSetOf<T>::Set(u32 index, u32 value) {
  // The value is cut to the entry width: 0xFFFFFFFF in a one-byte array reads back as 255.
  const T v = static_cast<T>(value);
  std::memcpy(Entries() + static_cast<size_t>(index) * sizeof(T), &v, sizeof(T));
}

template class NxArrayOfOffSetOf<u8>;
template class NxArrayOfOffSetOf<u16>;
template class NxArrayOfOffSetOf<u32>;

NxArrayOfOffSet* NxArrayOfOffSet::Create(void* buffer, u32 bufferSize, u32 n, u32 m) {
  if (n == 0) return nullptr;
  u32 width = 4;
  // Both limits must hold: m = 253 with n = 254 takes one byte per entry, m = 254 already takes
  // two.
  if (m < 254 && n < 255) {
    width = 1;
  } else if (m < 65534 && n < 65535) {
    width = 2;
  }
  // The 16 bytes include the first entry. Ten two-byte entries need 16 + 2 * 9 = 34 bytes, of
  // which the last 26 are filled below.
  const u64 bytes = 16 + static_cast<u64>(width) * (n - 1);
  if (bytes > 0xFFFFFFFFu) return nullptr;
  void* room = buffer;
  if (buffer == nullptr || bytes > bufferSize) {
    room = ::operator new(static_cast<size_t>(bytes), std::nothrow);
    if (room == nullptr) return nullptr;
  }
  NxArrayOfOffSet* array = nullptr;
  switch (width) {
    case 1: array = new (room) NxArrayOfOffSet1(); break;
    case 2: array = new (room) NxArrayOfOffSet2(); break;
    default: array = new (room) NxArrayOfOffSet4(); break;
  }
  // Every entry starts as the default marker (all bits set at any width).
  std::memset(array->Entries(), 0xFF, static_cast<size_t>(bytes - 8));
  return array;
}

void NxArrayOfOffSet::Free(NxArrayOfOffSet* array, void* buffer) {
  if (array == nullptr || array == buffer) return;
  ::operator delete(static_cast<void*>(array));
}
