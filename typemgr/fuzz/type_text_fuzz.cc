// Fuzz target: texts scanned into values of every base type, and values
// printed with formats from outside. Input: type id, then a format and a
// text separated by a zero byte (an empty format is the type's default).
// The text is scanned and converted into values; the values are printed
// with the format.
#include <cstring>
#include <string>

#include "inc/internal/nxfuzz.h"
#include "inc/nxstring.h"
#include "inc/nxtypeconv.h"
#include "inc/nxtypmgr.h"
#include "typemgr/fuzz/fuzz_types.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  NxTypeMgr& types = NxFuzzTypes();
  char id = 0;
  if (!NxFuzzTypeOf(data[0], id)) return 0;
  const char* rest = reinterpret_cast<const char*>(data + 1);
  const size_t length = size - 1;
  const void* zero = std::memchr(rest, 0, length);
  const size_t format_length = zero != nullptr ? static_cast<const char*>(zero) - rest : 0;
  const std::string format(rest, format_length);
  const std::string text = zero != nullptr ? std::string(rest + format_length + 1, length - format_length - 1)
                                           : std::string(rest, length);
  const char* print_format = format.empty() ? nullptr : format.c_str();

  void* value = types.Create(id, 1);
  if (value == nullptr) return 0;
  NxString in(text.c_str());
  (void)types.ScanFromNxString(id, value, in, print_format, 1);
  NxString out;
  (void)types.PrintToNxString(id, out, value, print_format, 1);
  (void)types.Delete(id, value, 1);

  NxString* strings = static_cast<NxString*>(types.Create(NxSTRING_T, 1));
  *strings = text.c_str();
  NxTypeConvertData* record = NxTypeConvertData::Make(NxSTRING_T, 1, strings, nullptr);
  void* converted = types.ConvertFrom(id, record, 1);
  if (converted != nullptr) {
    (void)types.PrintToNxString(id, out, converted, print_format, 1);
    (void)types.Delete(id, converted, 1);
  }
  delete record;
  return 0;
}

// Seeds: the printed default value of every type with its default format,
// and a few texts with formats.
extern "C" int NxFuzzWriteSeeds(const char* folder) {
  NxTypeMgr& types = NxFuzzTypes();
  int rc = 0;
  for (int id = 0; id < kNxFuzzTypes; ++id) {
    if (!NxTypeMgr::IsValidType(static_cast<char>(id))) continue;
    void* value = types.DefaultValue(static_cast<char>(id), 1, 0);
    if (value == nullptr) continue;
    NxString out;
    types.PrintToNxString(static_cast<char>(id), out, value, nullptr, 1);
    (void)types.Delete(static_cast<char>(id), value, 1);
    nx_fuzz::Bytes seed = {static_cast<u8>(id), 0};
    if (out.Len() != 0 && GetCSSize(out.GetCodeSet()) == 1) {
      seed.insert(seed.end(), out.StrGet(), out.StrGet() + out.Len());
    }
    rc |= nx_fuzz::WriteSeed(folder, "type" + std::to_string(id), seed);
  }
  struct Text {
    int id;
    const char* format;
    const char* text;
  };
  const Text texts[] = {{NxLONG_T, "%d", "-12345"},
                        {NxDOUBLE_T, "%.3f", "2.5e3"},
                        {NxSTRING_T, "%s", "some text"},
                        {NxISTRING_T, "[%s]", "dictionary order"},
                        {NxDATE_T, "%Y-%m-%d", "2026-12-15"},
                        {NxDATIME_T, "%Y-%m-%dT%H:%M:%S", "2026-12-15T16:10:00"},
                        {NxTIMESPAN_T, "", "90.5"},
                        {D_INTERVAL_T, "", "86400"}};
  for (const Text& t : texts) {
    nx_fuzz::Bytes seed = {static_cast<u8>(t.id)};
    seed.insert(seed.end(), t.format, t.format + std::strlen(t.format));
    seed.push_back(0);
    seed.insert(seed.end(), t.text, t.text + std::strlen(t.text));
    rc |= nx_fuzz::WriteSeed(folder, "text" + std::to_string(t.id), seed);
  }
  return rc;
}
