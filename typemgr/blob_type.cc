// Type functions of NxBlob: the stored image (a total, then a length and the
// bytes of each blob), its sizes, comparison and hash.
#include "typemgr/blob_type.h"

#include <cstring>
#include <new>

#include "inc/tools/memfile.h"
#include "inc/tools/nxbyteorder.h"

namespace nx_typemgr {

namespace {

u32 ReadU32(const u8* p, u8 format) {
  u32 v;
  LongStoreOne(&v, p, format);
  return v;
}

void WriteU32(u8* p, u32 v, u8 format) { LongStoreOne(p, &v, format); }

const NxBlob* Blobs(const void* values) { return static_cast<const NxBlob*>(values); }

// Reads the elements of a stored image without passing its end: the length
// given by the caller (when not 0) and the image's own total bound it.
class StoredBlobReader {
 public:
  StoredBlobReader(const void* image, u32 length, u8 format)
      : p_(static_cast<const u8*>(image)), format_(format) {
    u64 limit = length != 0 ? length : ~0ull;
    if (limit < 4) {
      left_ = 0;
      return;
    }
    const u32 total = ReadU32(p_, format_);
    const u64 own = total == kNullBlobLength ? 0 : total;
    left_ = (own < limit - 4) ? own : limit - 4;
    p_ += 4;
  }
  // Reads the next element's length and bytes; false when the image is used
  // up or the element does not fit in it.
  bool Next(u32& elementLength, const u8*& bytes) {
    if (left_ < 4) return false;
    elementLength = ReadU32(p_, format_);
    const u64 need = elementLength == kNullBlobLength ? 4 : 4ull + elementLength;
    if (need > left_) return false;
    bytes = p_ + 4;
    p_ += need;
    left_ -= need;
    return true;
  }

 private:
  const u8* p_;
  u8 format_;
  u64 left_;
};

}  // namespace

u32 BlobStore(void* target, const void* blobs, u8 format, u32 count) {
  u8* t = static_cast<u8*>(target);
  u32 total = 0;
  u8* p = t + 4;
  for (u32 i = 0; i < count; ++i) {
    const NxBlob& b = Blobs(blobs)[i];
    if (b.IsNullValue()) {
      WriteU32(p, kNullBlobLength, format);
      p += 4;
      total += 4;
    } else {
      const u32 n = static_cast<u32>(b.Length());
      WriteU32(p, n, format);
      if (n > 0) std::memcpy(p + 4, b.data->bytes, n);
      p += 4 + n;
      total += 4 + n;
    }
  }
  WriteU32(t, total, format);
  return 4 + total;
}

u32 BlobLoad(void* blobs, const void* image, u8 format, u32 count) {
  const u8* p = static_cast<const u8*>(image);
  const u32 total = ReadU32(p, format);
  if (static_cast<i32>(total) < 0) return 0;
  p += 4;
  u64 used = 0;
  NxBlob* b = static_cast<NxBlob*>(blobs);
  for (u32 i = 0; i < count; ++i) {
    if (used + 4 > total) return 0;
    const u32 n = ReadU32(p, format);
    if (n == kNullBlobLength) {
      b[i].SetNullValue();
      used += 4;
      p += 4;
      continue;
    }
    if (static_cast<i32>(n) < 0 || used + 4 + n > total) return 0;
    b[i].SetTo(p + 4, static_cast<int>(n));
    used += 4 + n;
    p += 4 + n;
  }
  return 4 + total;
}

u32 BlobSizeGet(const void* values, u8 sourceFormat, u8 /*targetFormat*/, u32 count) {
  if (IsMemoryFormat(sourceFormat)) {
    u32 size = 4;
    for (u32 i = 0; i < count; ++i) size += 4 + static_cast<u32>(Blobs(values)[i].Length());
    return size;
  }
  const u32 total = ReadU32(static_cast<const u8*>(values), sourceFormat);
  // A stored total near 4 GiB must not wrap to a small size: a reader of
  // received bytes would then take the few bytes it measured as the image.
  const u64 size = 4ull + (total == kNullBlobLength ? 0 : total);
  return size > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<u32>(size);
}

u32 BlobNullSizeGet(u32 count) { return 4 * count; }

u32 BlobSizeGetFromMemFile(MemFile* file, u8 format, u32 /*count*/) {
  u32 available = 4;
  const u8* total = file->GetPtr(static_cast<int>(file->Position()), &available);
  // A file that ends before the total holds no image.
  if (total == nullptr || available < 4) return 0;
  return BlobSizeGet(total, format, format, 1);
}

int BlobCompare(u8 format, u32 length1, const void* values1, u32 length2, const void* values2,
                u16 /*option*/, u32 count, int& warning) {
  warning = 0;
  if (format == NX_FORMAT_MEMORY) {
    for (u32 i = 0; i < count; ++i) {
      const int r = Blobs(values1)[i] != Blobs(values2)[i];
      if (r != 0) return r;
    }
    return 0;
  }
  StoredBlobReader r1(values1, length1, format);
  StoredBlobReader r2(values2, length2, format);
  for (u32 i = 0; i < count; ++i) {
    u32 l1 = 0, l2 = 0;
    const u8* b1 = nullptr;
    const u8* b2 = nullptr;
    if (!r1.Next(l1, b1) || !r2.Next(l2, b2)) {
      warning = WRN_NX_UNCOMPARABLE;
      return 0;
    }
    const bool null1 = l1 == kNullBlobLength;
    const bool null2 = l2 == kNullBlobLength;
    if (null1 && null2) continue;
    if (null1) return -2;
    if (null2) return 2;
    const u32 common = l1 < l2 ? l1 : l2;
    if (common > 0) {
      const int c = std::memcmp(b1, b2, common);
      if (c != 0) return c < 0 ? -1 : 1;
    }
    if (l1 != l2) return l1 < l2 ? -1 : 1;
  }
  return 0;
}

u32 BlobHash(u8 format, u32 length, const void* values, u32 count, int& warning) {
  warning = 0;
  u32 h = 0;
  if (format == NX_FORMAT_MEMORY) {
    for (u32 i = 0; i < count; ++i) h ^= static_cast<u32>(Blobs(values)[i].Length());
  } else if (length != 0 && length < 4) {
    warning = WRN_NX_UNCOMPARABLE;
    return 0;
  } else {
    // The contents never enter the hash: the image's total stands for it.
    h = ReadU32(static_cast<const u8*>(values), format);
  }
  return h * kHashMultiplier;
}

u32 NxBlobTranslate(void* target, u8 targetFormat, u32 targetLength, const void* source,
                    u8 sourceFormat, u32 sourceLength, u32 count) {
  // A stored image of a given length (0: unknown) is loaded only when the
  // whole image lies inside it.
  if (IsMemoryFormat(targetFormat) && !IsMemoryFormat(sourceFormat) && sourceLength != 0 &&
      (sourceLength < 4 || BlobSizeGet(source, sourceFormat, sourceFormat, count) > sourceLength)) {
    return 0;
  }
  return TranslateWith(target, targetFormat, targetLength, source, sourceFormat, sourceLength,
                       count, sizeof(NxBlob), &NxBlobAssignment, &BlobLoad, &BlobStore);
}

void NxBlobConstructor(void* values, u32 count, u32 /*reserved*/) {
  NxBlob* b = static_cast<NxBlob*>(values);
  for (u32 i = 0; i < count; ++i) new (&b[i]) NxBlob();
}

void NxBlobDestructor(void* values, u32 count, u32 /*reserved*/) {
  NxBlob* b = static_cast<NxBlob*>(values);
  for (u32 i = 0; i < count; ++i) b[i].~NxBlob();
}

void NxBlobAssignment(void* target, const void* source, u32 count, int broadcast) {
  NxBlob* t = static_cast<NxBlob*>(target);
  for (u32 i = 0; i < count; ++i) t[i] = Blobs(source)[broadcast ? 0 : i];
}

void NxBlobCopy(void* target, const void* source, u32 count, int broadcast) {
  NxBlob* t = static_cast<NxBlob*>(target);
  for (u32 i = 0; i < count; ++i) new (&t[i]) NxBlob(Blobs(source)[broadcast ? 0 : i]);
}

int NxBlobIsNull(const void* value) { return Blobs(value)->IsNullValue(); }

int NxBlobSetNull(void* value) { return static_cast<NxBlob*>(value)->SetNullValue(); }

void* NxBlobDefaultValue(u32 count, int asNull) {
  void* values = BlobCreate(count);
  if (asNull) {
    NxBlob* b = static_cast<NxBlob*>(values);
    for (u32 i = 0; i < (count == 0 ? 1 : count); ++i) b[i].SetNullValue();
  }
  return values;
}

}  // namespace nx_typemgr
