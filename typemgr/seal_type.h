// Type functions of NxSeal (id 39): 6 bytes per element in memory and in
// stored form, the stored form big-endian whatever the format byte. Plain
// functions; thread-safe.
#ifndef NX_TYPEMGR_SEAL_TYPE_H_
#define NX_TYPEMGR_SEAL_TYPE_H_

#include "inc/nxseal.h"
#include "typemgr/type_funcs.h"

namespace nx_typemgr {

// The layout of every stored seal; changing it breaks every existing
// database.
constexpr u32 kSealStoredSize = 6;

NX_DECLARE_STORED_FORM_FUNCS(Seal)
// Seals of empty texts: 0.
void* SealDefaultValue(u32 count, int asNull);

// The seal's decimal text: printing appends it, the format and count are
// not used.
NxString& SealPrintToString(NxString& out, const void* values, const char* format, u32 count);
void* SealScanFromString(void* values, NxString& in, const char* format, u32 count);
NxTypeConvertData* SealConvertToNxString(const void* values, u32 count);
void* SealConvertFromNxString(NxTypeConvertData* record, u32 count);

NX_DECLARE_PLAIN_VALUE_FUNCS(Seal, NxSeal)

}  // namespace nx_typemgr

#endif  // NX_TYPEMGR_SEAL_TYPE_H_
