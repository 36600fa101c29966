// Helpers of the string tests.
#ifndef NX_TYPEMGR_TEST_STRING_TEST_UTIL_H_
#define NX_TYPEMGR_TEST_STRING_TEST_UTIL_H_

#include <vector>

#include "inc/nxstring.h"

namespace nx_typemgr_test {

using Bytes = std::vector<u8>;

// A string of 8-bit text in the given code set and language.
inline NxString Make8(const char* text, u8 cs, u8 language) {
  NxString s(cs, language);
  s.MakeString(text, cs, static_cast<short>(NxSTRING_MEASURE), 1);
  return s;
}

}  // namespace nx_typemgr_test

#endif  // NX_TYPEMGR_TEST_STRING_TEST_UTIL_H_
