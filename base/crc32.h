// The CRC-32 of stored records and file headers (reflected polynomial
// 0xEDB88320, as zlib computes it), fast for the short inputs a record
// read checks: blocks of 16 bytes are folded by carry-less multiplication
// where the processor has it, the rest goes through tables eight bytes at
// a time. Thread-safe.
#ifndef NX_BASE_CRC32_H_
#define NX_BASE_CRC32_H_

#include <cstddef>

#include "sys/nxplatform.h"

namespace nxbase {

// The CRC of `length` bytes continued from `previous`, the finished CRC of
// the bytes before them (0 to start). The same value as zlib's crc32.
u32 Crc32(u32 previous, const u8* data, size_t length);

}  // namespace nxbase

#endif  // NX_BASE_CRC32_H_
