// The run-length block compression of stored records.
//
// A compressed block is a sequence of records without header or
// terminator (its length comes from its container):
//   run:     count (1..255), value        -> count copies of value
//   literal: 0, n (0..255), n bytes       -> the bytes as they are
// Existing files hold this format: it must be read bit for bit.
// Plain functions without state; thread-safe.
#ifndef NX_INC_TOOLS_NXCOMPRESS_H_
#define NX_INC_TOOLS_NXCOMPRESS_H_

#include "inc/nxexport.h"
#include "sys/nxplatform.h"

// DSdecomp: the output is full or nothing was expanded (ask DSlen for the
// size needed).
#define NX_DS_OUTPUT_FULL 302
// DScomp: the compressed block does not fit.
#define NX_DS_NO_ROOM (-1)

// The expanded size of a block: the run counts and literal lengths of all
// records that start before length. 0 for length 0 or less;
// ERR_NX_OVERFLOW when the size does not fit in an int.
NX_EXPORT int DSlen(const u8* block, int length);

// Expands records in order into out; *outLength is its capacity on entry
// and the number of bytes written on return. 0, or NX_DS_OUTPUT_FULL when
// a record did not fit, when nothing was written, or when the block ends
// inside a record. Never reads beyond length nor writes beyond the
// capacity.
NX_EXPORT int DSdecomp(const u8* block, int length, u8* out, int* outLength);

// Compresses length bytes into out; *outLength is its capacity on entry and
// the compressed size on success (0). NX_DS_NO_ROOM when the block would
// not stay strictly below the capacity (*outLength then unchanged).
NX_EXPORT int DScomp(const u8* data, int length, u8* out, int* outLength);

#endif  // NX_INC_TOOLS_NXCOMPRESS_H_
