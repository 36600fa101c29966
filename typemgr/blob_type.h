// Type functions of NxBlob (id 18). Plain functions; thread-safe.
#ifndef NX_TYPEMGR_BLOB_TYPE_H_
#define NX_TYPEMGR_BLOB_TYPE_H_

#include "inc/nxblob.h"
#include "typemgr/type_funcs.h"

namespace nx_typemgr {

// Length of a null blob in the stored image.
constexpr u32 kNullBlobLength = 0xFFFFFFFFu;

// The target needs room for a 4-byte total plus, for each blob, a 4-byte length and its bytes. The
// stored total leaves out its own 4 bytes, the result counts them: a 3-byte blob and a null one
// give a total of 7 + 4 = 11 and a result of 15.
u32 BlobStore(void* target, const void* blobs, u8 format, u32 count);
// Returns 0 when an element would pass the image's total; blobs loaded before that one keep their
// new contents.
u32 BlobLoad(void* blobs, const void* image, u8 format, u32 count);
u32 BlobSizeGet(const void* values, u8 sourceFormat, u8 targetFormat, u32 count);
u32 BlobNullSizeGet(u32 count);
u32 BlobSizeGetFromMemFile(MemFile* file, u8 format, u32 count);
// A null blob sorts before a non-null one in a stored image, giving -2 or 2 instead of -1 or 1.
int BlobCompare(u8 format, u32 length1, const void* values1, u32 length2, const void* values2,
                u16 option, u32 count, int& warning);
u32 BlobHash(u8 format, u32 length, const void* values, u32 count, int& warning);
u32 NxBlobTranslate(void* target, u8 targetFormat, u32 targetLength, const void* source,
                    u8 sourceFormat, u32 sourceLength, u32 count);
void NxBlobConstructor(void* values, u32 count, u32 reserved);
void NxBlobDestructor(void* values, u32 count, u32 reserved);
void NxBlobAssignment(void* target, const void* source, u32 count, int broadcast);
// Constructs into raw memory, whereas NxBlobAssignment needs targets that are already constructed.
void NxBlobCopy(void* target, const void* source, u32 count, int broadcast);
int NxBlobIsNull(const void* value);
int NxBlobSetNull(void* value);
void* NxBlobDefaultValue(u32 count, int asNull);

inline constexpr NxTypeCreateFunc BlobCreate = &ClassCreate<NxBlob>;
inline constexpr NxTypeDeleteFunc BlobDelete = &ClassDelete<NxBlob>;

}  // namespace nx_typemgr

#endif  // NX_TYPEMGR_BLOB_TYPE_H_
