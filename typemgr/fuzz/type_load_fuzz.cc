// Fuzz target: stored values of every base type loaded from arbitrary
// bytes. Input: type id, format byte, count, then the stored image. The
// image is measured as a reader of received bytes measures it, copied into
// a buffer of exactly that size, loaded, and the values are printed,
// converted to strings and stored again.
#include <cstring>
#include <memory>
#include <string>

#include "inc/internal/nxfuzz.h"
#include "inc/nxstring.h"
#include "inc/nxtypeconv.h"
#include "inc/nxtypmgr.h"
#include "inc/tools/memfile.h"
#include "typemgr/fuzz/fuzz_types.h"

namespace {

// The stored format bytes: byte order in the low bits, the flags above;
// never the in-memory flag, and never the index-key flag (key images are
// compared and bounded, never loaded).
constexpr u8 kFormatMask = 0x77;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  NxTypeMgr& types = NxFuzzTypes();
  char id = 0;
  if (!NxFuzzTypeOf(data[0], id)) return 0;
  const u8 format = data[1] & kFormatMask;
  const u32 count = 1 + data[2] % 4u;
  MemFile file;
  if (size > 3) (void)file.Put(data + 3, 0, static_cast<int>(size - 3));
  const u32 measured = types.DiskLenGetFromMemFile(id, &file, format, count);
  if (measured == 0 || measured > size - 3) return 0;
  std::unique_ptr<u8[]> exact(new u8[measured]);
  std::memcpy(exact.get(), data + 3, measured);
  void* values = types.Create(id, count);
  if (values == nullptr) return 0;
  (void)types.Load(id, values, exact.get(), format, count);
  NxString text;
  (void)types.PrintToNxString(id, text, values, nullptr, count);
  NxTypeConvertData* strings = types.ConvertTo(id, values, count);
  delete strings;
  const u32 length = types.DiskLenGet(id, values, format & 0x0F, count);
  if (length != 0 && length < (1u << 20)) {
    std::unique_ptr<u8[]> stored(new u8[length]);
    (void)types.Store(id, stored.get(), values, format & 0x0F, count);
  }
  (void)types.Delete(id, values, count);
  return 0;
}

// Seeds: the default and the null value of every type, stored by the type
// manager in both byte orders, and a few strings.
extern "C" int NxFuzzWriteSeeds(const char* folder) {
  NxTypeMgr& types = NxFuzzTypes();
  int rc = 0;
  for (int id = 0; id < kNxFuzzTypes; ++id) {
    if (!NxTypeMgr::IsValidType(static_cast<char>(id))) continue;
    for (int as_null = 0; as_null < 2; ++as_null) {
      for (u8 format : {1, 2}) {
        if (as_null && format != 1) continue;
        void* values = types.DefaultValue(static_cast<char>(id), 2, as_null);
        if (values == nullptr) continue;
        const u32 length = types.DiskLenGet(static_cast<char>(id), values, format, 2);
        nx_fuzz::Bytes seed = {static_cast<u8>(id), format, 1};
        seed.resize(3 + length);
        const u32 stored = types.Store(static_cast<char>(id), seed.data() + 3, values, format, 2);
        seed.resize(3 + stored);
        (void)types.Delete(static_cast<char>(id), values, 2);
        if (stored == 0) continue;
        rc |= nx_fuzz::WriteSeed(folder,
                                 "type" + std::to_string(id) + (as_null ? "-null" : "") + "-f" +
                                     std::to_string(format),
                                 seed);
      }
    }
  }
  NxString strings[3];
  strings[0] = "ab";
  strings[1] = "";
  strings[2] = "text of a record";
  for (u8 format : {1, 2}) {
    const u32 length = types.DiskLenGet(NxSTRING_T, strings, format, 3);
    nx_fuzz::Bytes seed = {static_cast<u8>(NxSTRING_T), format, 2};
    seed.resize(3 + length);
    seed.resize(3 + types.Store(NxSTRING_T, seed.data() + 3, strings, format, 3));
    rc |= nx_fuzz::WriteSeed(folder, "strings-f" + std::to_string(format), seed);
  }
  return rc;
}
