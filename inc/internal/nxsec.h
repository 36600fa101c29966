// Small services of the storage library: the translation of its codes into
// the kernel's, the record checksum of the block files, the library's
// low-level description and the configuration format version.
#ifndef NX_INC_INTERNAL_NXSEC_H_
#define NX_INC_INTERNAL_NXSEC_H_

#include "inc/nxexport.h"
#include "sys/nxplatform.h"

class MemFile;

// The kernel's code for a storage code; codes without a mapping (the
// kernel's own among them) come back unchanged.
NX_EXPORT int NxSecMapErrorCodes(int code);

// The 8-bit checksum of a block-file record: the top byte of the CRC-32 of
// the bytes.
NX_EXPORT u8 NxChecksum(const void* bytes, u32 length);
NX_EXPORT u8 NxChecksum(const MemFile* file, u32 length, u32 offset);

// Each out pointer may be null.
NX_EXPORT void GetNxLowLevelInfo(const char** compiler, int* compilerNumber,
                                 const char** version, const char** buildDate,
                                 const char** moduleName);

// The configuration format version the kernel works with (1 until set);
// kept for reference only.
NX_EXPORT void SetSecConfigVersion(u32 version);
NX_EXPORT u32 GetSecConfigVersion();

#endif  // NX_INC_INTERNAL_NXSEC_H_
