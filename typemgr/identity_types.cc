// Type functions of NxObjId, NxClassId and NxRef.
#include "typemgr/identity_types.h"

#include <cstring>

#include "inc/tools/nxbyteorder.h"

namespace nx_typemgr {

namespace {

// Writes the fields one by one, ten bytes in total, so the padding of the 12-byte memory value
// stays out of the image. RefStore begins a reference with the same layout, and the stored
// compares and hashes rely on these offsets.
void PutObjId(u8* p, const NxObjId& id, bool big) {
  PutU32(p, id.B, big);
  PutU32(p + 4, id.L, big);
  PutU16(p + 8, id.H, big);
}

// Mirrors PutObjId offset for offset, and RefLoad reads through it too, so a layout change has to
// be made in both functions and affects two stored types.
void GetObjId(const u8* p, NxObjId& id, bool big) {
  id.B = GetU32(p, big);
  id.L = GetU32(p + 4, big);
  id.H = GetU16(p + 8, big);
}

// A memory value at a byte position; memory buffers need not be aligned.
template <class T>
T ReadValue(const u8* p) {
  T v;
  std::memcpy(static_cast<void*>(&v), p, sizeof(T));
  return v;
}

// The stored compare reads the bytes the same way whatever the format's
// byte order: from the most significant byte of the little-endian form
// down, first minus second at the first difference.
int CompareBytesDown(const u8* p1, const u8* p2, int from, int to) {
  // For little-endian 0x0100 (bytes 00 01) against 0x00FF (bytes FF 00), the run from 1 down to 0
  // meets 01 and 00 first and returns 1; going upwards, the low bytes would decide wrongly.
  for (int i = from; i >= to; --i) {
    if (p1[i] != p2[i]) return static_cast<int>(p1[i]) - static_cast<int>(p2[i]);
  }
  return 0;
}

// Fixed to little-endian, so the stored hashes depend on the bytes alone. A 5 stored big-endian
// (00 05) is read as 0x0500, so hashes are comparable within one format, not across formats.
u16 Le16(const u8* p) { return GetU16(p, false); }
u32 Le32(const u8* p) { return GetU32(p, false); }

// Successor of an object id: 2091 when the id is the highest.
int NextObjId(NxObjId& id, u8 format, u8 selector) {
  // The cases below work on the caller's NxObjId in place, which a 10-byte stored image does not
  // allow, so other formats are refused before the value is touched.
  if (format != NX_FORMAT_MEMORY) return ERR_NX_NOT_IMPL;
  switch (selector) {
    case VALUE_MIN:
      id.SetNull();
      return 0;
    case VALUE_NOW:
      return 0;
    case VALUE_NEXT:
    case VALUE_NEXT_NO_WILDCARD: {
      // Steps a copy, so the caller's id is unchanged when there is no successor.
      NxObjId next = id;
      ++next;
      // The != result is read as a signed difference, not as a truth value: a step that does not
      // lead to a greater id gives zero or less, which is how the end of the id range is noticed.
      if ((next != id) <= 0) return WRN_NX_NO_SUCH_VALUE;
      // B is left as it was; L and H, the fields the stored compare orders by, are taken over.
      id.L = next.L;
      id.H = next.H;
      return 0;
    }
    default:
      return ERR_NX_NOT_IMPL;
  }
}

}  // namespace

// ---- NxObjId

u32 ObjIdStore(void* target, const void* values, u8 format, u32 count) {
  // The target needs room for 10 bytes per id, 30 for three ids. The return value is that byte
  // count, 0 for a count of 0.
  const bool big = NxIsBigEndianIntFormat(format);
  u8* out = static_cast<u8*>(target);
  const NxObjId* ids = static_cast<const NxObjId*>(values);
  for (u32 i = 0; i < count; ++i) PutObjId(out + i * kObjIdStoredSize, ids[i], big);
  return count * kObjIdStoredSize;
}

u32 ObjIdLoad(void* values, const void* image, u8 format, u32 count) {
  const bool big = NxIsBigEndianIntFormat(format);
  const u8* in = static_cast<const u8*>(image);
  NxObjId* ids = static_cast<NxObjId*>(values);
  // Source and target advance by different widths: three ids read 30 image bytes and fill 36 bytes
  // of memory. The return value counts the image bytes.
  for (u32 i = 0; i < count; ++i) GetObjId(in + i * kObjIdStoredSize, ids[i], big);
  return count * kObjIdStoredSize;
}

u32 ObjIdNullSizeGet(u32 count) { return count * kObjIdStoredSize; }

u32 ObjIdSizeGet(const void* /*values*/, u8 /*sourceFormat*/, u8 /*targetFormat*/, u32 count) {
  return count * kObjIdStoredSize;
}

int ObjIdCompare(u8 format, u32 length1, const void* values1, u32 length2, const void* values2,
                 u16 /*option*/, u32 count, int& warning) {
  if (format == NX_FORMAT_MEMORY) {
    return CompareWalk(sizeof(NxObjId), length1, values1, length2, values2, count, warning,
                       [](const u8* p1, const u8* p2) {
                         return ReadValue<NxObjId>(p1) != ReadValue<NxObjId>(p2);
                       });
  }
  // H, then L; B takes no part.
  return CompareWalk(kObjIdStoredSize, length1, values1, length2, values2, count, warning,
                     [](const u8* p1, const u8* p2) { return CompareBytesDown(p1, p2, 9, 4); });
}

// B is left out of both branches, so stored ids that compare equal hash equal even when their B
// differs. L = 0x1234 with H = 1 gives 0x1235.
u32 ObjIdHash(u8 format, u32 length, const void* values, u32 count, int& warning) {
  if (format == NX_FORMAT_MEMORY) {
    return HashWalk(sizeof(NxObjId), length, values, count, warning, [](const u8* p) {
      const NxObjId id = ReadValue<NxObjId>(p);
      return id.L ^ id.H;
    });
  }
  return HashWalk(kObjIdStoredSize, length, values, count, warning,
                  [](const u8* p) { return Le32(p + 4) ^ Le16(p + 8); });
}

u32 ObjIdTranslate(void* target, u8 targetFormat, u32 targetLength, const void* source,
                   u8 sourceFormat, u32 sourceLength, u32 count) {
  return TranslateWith(target, targetFormat, targetLength, source, sourceFormat, sourceLength,
                       count, sizeof(NxObjId), ObjIdAssignment, &ObjIdLoad, &ObjIdStore);
}

int ObjIdIsNull(const void* value) { return static_cast<const NxObjId*>(value)->IsNull(); }

int ObjIdSetNull(void* value) {
  static_cast<NxObjId*>(value)->SetNull();
  return 0;
}

// Null ids and the ids of empty texts are alike: all fields 0.
void* ObjIdDefaultValue(u32 count, int /*asNull*/) { return ObjIdCreate(count); }

int ObjIdGetValue(void* value, u32 /*length*/, u8 format, u8 selector) {
  return NextObjId(*static_cast<NxObjId*>(value), format, selector);
}

// ---- NxClassId

u32 ClassIdStore(void* target, const void* values, u8 format, u32 count) {
  const bool big = NxIsBigEndianIntFormat(format);
  u8* out = static_cast<u8*>(target);
  const NxClassId* ids = static_cast<const NxClassId*>(values);
  for (u32 i = 0; i < count; ++i) {
    // ClassIdCompare and ClassIdHash address bytes 0 to 1 and 2 to 3 directly, so the order of
    // these two fields must not change without them.
    PutU16(out + i * kClassIdStoredSize, ids[i].classNumber, big);
    PutU16(out + i * kClassIdStoredSize + 2, ids[i].version, big);
  }
  return count * kClassIdStoredSize;
}

u32 ClassIdLoad(void* values, const void* image, u8 format, u32 count) {
  const bool big = NxIsBigEndianIntFormat(format);
  const u8* in = static_cast<const u8*>(image);
  NxClassId* ids = static_cast<NxClassId*>(values);
  for (u32 i = 0; i < count; ++i) {
    ids[i].classNumber = GetU16(in + i * kClassIdStoredSize, big);
    ids[i].version = GetU16(in + i * kClassIdStoredSize + 2, big);
  }
  return count * kClassIdStoredSize;
}

u32 ClassIdNullSizeGet(u32 count) { return count * kClassIdStoredSize; }

u32 ClassIdSizeGet(const void* /*values*/, u8 /*sourceFormat*/, u8 /*targetFormat*/,
                   u32 count) {
  return count * kClassIdStoredSize;
}

int ClassIdCompare(u8 format, u32 length1, const void* values1, u32 length2,
                   const void* values2, u16 /*option*/, u32 count, int& warning) {
  if (format == NX_FORMAT_MEMORY) {
    return CompareWalk(sizeof(NxClassId), length1, values1, length2, values2, count, warning,
                       [](const u8* p1, const u8* p2) {
                         return ReadValue<NxClassId>(p1) != ReadValue<NxClassId>(p2);
                       });
  }
  return CompareWalk(kClassIdStoredSize, length1, values1, length2, values2, count, warning,
                     [](const u8* p1, const u8* p2) {
                       // The class number decides and the version breaks ties: in little-endian
                       // form class 2 version 1 sorts after class 1 version 9, because byte 0
                       // already gives 1.
                       int r = CompareBytesDown(p1, p2, 1, 0);
                       if (r == 0) r = CompareBytesDown(p1, p2, 3, 2);
                       // Equal images, two nulls included, leave here, so at most one side can be
                       // null below.
                       if (r == 0) return 0;
                       // The null class id sorts first.
                       static const u8 kNull[4] = {0xFF, 0xFF, 0xFF, 0xFF};
                       // Without this the 0xFF bytes would put null last: against little-endian
                       // class 1 version 0 the first byte pair gives 255, which is replaced by -1.
                       // Equal bytes read alike in both byte orders, so one pattern is enough.
                       if (std::memcmp(p1, kNull, 4) == 0) return -1;
                       if (std::memcmp(p2, kNull, 4) == 0) return 1;
                       return r;
                     });
}

u32 ClassIdHash(u8 format, u32 length, const void* values, u32 count, int& warning) {
  if (format == NX_FORMAT_MEMORY) {
    return HashWalk(sizeof(NxClassId), length, values, count, warning, [](const u8* p) {
      const NxClassId id = ReadValue<NxClassId>(p);
      return static_cast<u32>(id.classNumber ^ id.version);
    });
  }
  return HashWalk(kClassIdStoredSize, length, values, count, warning,
                  [](const u8* p) { return static_cast<u32>(Le16(p) ^ Le16(p + 2)); });
}

u32 ClassIdTranslate(void* target, u8 targetFormat, u32 targetLength, const void* source,
                     u8 sourceFormat, u32 sourceLength, u32 count) {
  return TranslateWith(target, targetFormat, targetLength, source, sourceFormat, sourceLength,
                       count, sizeof(NxClassId), ClassIdAssignment, &ClassIdLoad,
                       &ClassIdStore);
}

int ClassIdIsNull(const void* value) { return static_cast<const NxClassId*>(value)->IsNull(); }

int ClassIdSetNull(void* value) {
  static_cast<NxClassId*>(value)->SetNull();
  return 0;
}

void* ClassIdDefaultValue(u32 count, int asNull) {
  void* created = ClassIdCreate(count);
  if (asNull) {
    NxClassId* ids = static_cast<NxClassId*>(created);
    // A count of 0 still stands for one element, which must be made null as well.
    const u32 n = count == 0 ? 1 : count;
    for (u32 i = 0; i < n; ++i) ids[i].SetNull();
  }
  return created;
}

// ---- NxRef

u32 RefStore(void* target, const void* values, u8 format, u32 count) {
  const bool big = NxIsBigEndianIntFormat(format);
  u8* out = static_cast<u8*>(target);
  const NxRef* refs = static_cast<const NxRef*>(values);
  for (u32 i = 0; i < count; ++i) {
    u8* p = out + i * kRefStoredSize;
    PutObjId(p, refs[i].oid, big);
    // D sits directly above H, so RefCompare can order by D, H and L in one downward run over
    // bytes 11 to 4.
    PutU16(p + 10, refs[i].D, big);
    PutU16(p + 12, refs[i].clid.classNumber, big);
  }
  return count * kRefStoredSize;
}

u32 RefLoad(void* values, const void* image, u8 format, u32 count) {
  const bool big = NxIsBigEndianIntFormat(format);
  const u8* in = static_cast<const u8*>(image);
  NxRef* refs = static_cast<NxRef*>(values);
  for (u32 i = 0; i < count; ++i) {
    const u8* p = in + i * kRefStoredSize;
    GetObjId(p, refs[i].oid, big);
    refs[i].D = GetU16(p + 10, big);
    refs[i].clid.classNumber = GetU16(p + 12, big);
    // Set explicitly because the target may hold an earlier value, whose version would otherwise
    // survive next to the new class number.
    refs[i].clid.version = 0;
  }
  return count * kRefStoredSize;
}

u32 RefNullSizeGet(u32 count) { return count * kRefStoredSize; }

u32 RefSizeGet(const void* /*values*/, u8 /*sourceFormat*/, u8 /*targetFormat*/, u32 count) {
  return count * kRefStoredSize;
}

int RefCompare(u8 format, u32 length1, const void* values1, u32 length2, const void* values2,
               u16 /*option*/, u32 count, int& warning) {
  if (format == NX_FORMAT_MEMORY) {
    return CompareWalk(sizeof(NxRef), length1, values1, length2, values2, count, warning,
                       [](const u8* p1, const u8* p2) {
                         return ReadValue<NxRef>(p1) != ReadValue<NxRef>(p2);
                       });
  }
  // Database part, then H, then L; B and the class take no part.
  return CompareWalk(kRefStoredSize, length1, values1, length2, values2, count, warning,
                     [](const u8* p1, const u8* p2) { return CompareBytesDown(p1, p2, 11, 4); });
}

// Mixes the same three fields that the stored compare reads. B and the class stay out, since
// stored references differing only there compare equal and must share a hash. L = 0x10, H = 1 and
// D = 2 give 0x13.
u32 RefHash(u8 format, u32 length, const void* values, u32 count, int& warning) {
  if (format == NX_FORMAT_MEMORY) {
    return HashWalk(sizeof(NxRef), length, values, count, warning, [](const u8* p) {
      const NxRef r = ReadValue<NxRef>(p);
      return r.oid.L ^ r.oid.H ^ r.D;
    });
  }
  return HashWalk(kRefStoredSize, length, values, count, warning,
                  [](const u8* p) { return Le32(p + 4) ^ Le16(p + 8) ^ Le16(p + 10); });
}

u32 RefTranslate(void* target, u8 targetFormat, u32 targetLength, const void* source,
                 u8 sourceFormat, u32 sourceLength, u32 count) {
  return TranslateWith(target, targetFormat, targetLength, source, sourceFormat, sourceLength,
                       count, sizeof(NxRef), RefAssignment, &RefLoad, &RefStore);
}

int RefIsNull(const void* value) { return static_cast<const NxRef*>(value)->IsNull(); }

// Because D is kept, two references nulled here still compare as different in stored form when
// their D differs.
int RefSetNull(void* value) {
  static_cast<NxRef*>(value)->oid.SetNull();
  return 0;
}

void* RefDefaultValue(u32 count, int /*asNull*/) { return RefCreate(count); }

// Steps the object id alone; D and the class id keep their values, so the successor stays in the
// same database part.
int RefGetValue(void* value, u32 /*length*/, u8 format, u8 selector) {
  return NextObjId(static_cast<NxRef*>(value)->oid, format, selector);
}

}  // namespace nx_typemgr
