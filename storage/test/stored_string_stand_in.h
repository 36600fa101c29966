// Until the type manager stores strings, tests that write string fields
// install a stand-in stored form in the process's string descriptor (u16
// length, little-endian, then the bytes) for their lifetime. With the type
// manager's own stored form present it does nothing.
#ifndef NX_STORAGE_TEST_STORED_STRING_STAND_IN_H_
#define NX_STORAGE_TEST_STORED_STRING_STAND_IN_H_

#include <cstring>

#include "inc/nxstring.h"
#include "inc/nxtypmgr.h"

class NxStoredStringStandIn {
 public:
  NxStoredStringStandIn() {
    NxTypeMgr types(NxRECENT_TMGR_VERSION);
    NxString probe("x");
    if (types.DiskLenGet(kString, &probe, 1, 1) != 0) return;
    descriptor_ = types.Table()[static_cast<u8>(kString)];
    saved_ = *descriptor_;
    descriptor_->store = &Store;
    descriptor_->load = &Load;
    descriptor_->sizeGet = &Size;
  }
  ~NxStoredStringStandIn() {
    if (descriptor_ != nullptr) *descriptor_ = saved_;
  }
  NxStoredStringStandIn(const NxStoredStringStandIn&) = delete;
  NxStoredStringStandIn& operator=(const NxStoredStringStandIn&) = delete;

 private:
  static constexpr char kString = 11;

  static u32 Store(void* target, const void* values, u8 /*format*/, u32 count) {
    u8* out = static_cast<u8*>(target);
    const NxString* strings = static_cast<const NxString*>(values);
    u32 written = 0;
    for (u32 i = 0; i < count; ++i) {
      u16 n = static_cast<u16>(std::strlen(strings[i].StrGet()));
      out[written] = static_cast<u8>(n);
      out[written + 1] = static_cast<u8>(n >> 8);
      std::memcpy(out + written + 2, strings[i].StrGet(), n);
      written += 2u + n;
    }
    return written;
  }
  static u32 Load(void* values, const void* image, u8 /*format*/, u32 count) {
    const u8* in = static_cast<const u8*>(image);
    NxString* strings = static_cast<NxString*>(values);
    u32 read = 0;
    for (u32 i = 0; i < count; ++i) {
      u16 n = static_cast<u16>(in[read] | in[read + 1] << 8);
      strings[i] = NxString(reinterpret_cast<const char*>(in + read + 2), n);
      read += 2u + n;
    }
    return read;
  }
  static u32 Size(const void* values, u8 /*source*/, u8 /*target*/, u32 count) {
    const NxString* strings = static_cast<const NxString*>(values);
    u32 size = 0;
    for (u32 i = 0; i < count; ++i) size += 2u + static_cast<u32>(std::strlen(strings[i].StrGet()));
    return size;
  }

  NxTypeDescriptor* descriptor_ = nullptr;
  NxTypeDescriptor saved_{};
};

#endif  // NX_STORAGE_TEST_STORED_STRING_STAND_IN_H_
