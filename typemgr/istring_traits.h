// The two dictionary-order string types side by side: what their type
// functions and index bounds do differently.
#ifndef NX_TYPEMGR_ISTRING_TRAITS_H_
#define NX_TYPEMGR_ISTRING_TRAITS_H_

#include "inc/nxcistr.h"
#include "inc/nxistr.h"
#include "typemgr/istring_internal.h"

namespace nx_typemgr {

// NxIString.
struct ITraits {
  using Value = NxIString;
  static constexpr bool kCaseInsensitive = false;
  static void MapByte(u8 b, u8& p, u8& s) { _NxIMapByte(b, p, s); }
  static u32 MapLength(const void* data, u8 format, u32 n) {
    return _NxIMapLength(data, format, n);
  }
  static int Cmp(const char* a, const char* b, u16 n, u8 s1, u8 s2) {
    return nxistrcmp(a, b, n, s1, s2);
  }
  static u16 MapString(u8* dst, const u8* src, u16 limit) { return _NxIMapString(dst, src, limit); }
  static int Wc(const char* t, u8 flags) { return istrwc(t, flags); }
  static int Wild(const char* p, const char* t, u8 ps, u8 ts) { return istrwild(p, t, ps, ts); }
  static u8 StoreMarker(u8 format) { return (format & 0x80) != 0 ? 1 : NxISTR_DISKFORMAT; }
};

// NxCaseIString.
struct CaseITraits {
  using Value = NxCaseIString;
  static constexpr bool kCaseInsensitive = true;
  static void MapByte(u8 b, u8& p, u8& s) { _NxCaseIMapByte(b, p, s); }
  static u32 MapLength(const void* data, u8 format, u32 n) {
    return _NxCaseIMapLength(data, format, n);
  }
  static int Cmp(const char* a, const char* b, u16 n, u8 s1, u8 s2) {
    return nxcaseistrcmp(a, b, n, s1, s2);
  }
  static u16 MapString(u8* dst, const u8* src, u16 limit) {
    return _NxCaseIMapString(dst, src, limit);
  }
  static int Wc(const char* t, u8 flags) { return caseistrwc(t, flags); }
  static int Wild(const char* p, const char* t, u8 ps, u8 ts) { return caseistrwild(p, t, ps, ts); }
  static u8 StoreMarker(u8 format) { return (format & 0xF0) != 0 ? 1 : NxISTR_DISKFORMAT; }
};

// Sort bytes of n text bytes (translated into disk format first when
// `encode`), written while fewer than `capacity` are written; a second
// byte that no longer fits is left out. Returns the number of all sort
// bytes, written or not.
template <class Traits>
inline u32 MapBytes(const u8* text, u32 n, bool encode, u8* dst, u32 capacity) {
  u32 total = 0;
  u32 written = 0;
  for (u32 i = 0; i < n; ++i) {
    u8 p = 0;
    u8 s = 0;
    Traits::MapByte(encode ? _NxConvertToDiskFormat(text[i]) : text[i], p, s);
    ++total;
    if (written < capacity) dst[written++] = p;
    if (s > nx_istring::kLastAccentClass) {
      ++total;
      if (written < capacity) dst[written++] = s;
    }
  }
  return total;
}

}  // namespace nx_typemgr

#endif  // NX_TYPEMGR_ISTRING_TRAITS_H_
