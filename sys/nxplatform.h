// Platform definitions: integer widths, byte order and path rules of the
// one platform the system runs on (x86-64 Linux).
#ifndef NX_SYS_NXPLATFORM_H_
#define NX_SYS_NXPLATFORM_H_

#include <cstddef>
#include <cstdint>

using i8 = std::int8_t;
using u8 = std::uint8_t;
using i16 = std::int16_t;
using u16 = std::uint16_t;
using i32 = std::int32_t;
using u32 = std::uint32_t;
using i64 = std::int64_t;
using u64 = std::uint64_t;

// The machine's own byte order; stored formats name theirs explicitly.
#define NX_LITTLE_ENDIAN 1

// Path rules.
#define NX_PATH_SEPARATOR '/'
#define NX_PATH_SEPARATOR_STRING "/"
#define NX_MAX_PATH 4096

static_assert(sizeof(void*) == 8, "the system is built for 64-bit platforms only");
static_assert(sizeof(int) == 4 && sizeof(long) == 8, "LP64 data model expected");

#endif  // NX_SYS_NXPLATFORM_H_
