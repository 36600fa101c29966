// NxBlob memory operations and stored images; NxBoolean and its type
// functions.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "inc/nxblob.h"
#include "inc/nxboolean.h"
#include "inc/nxtypmgr.h"
#include "inc/tools/memfile.h"

namespace {

using Bytes = std::vector<u8>;

// Null is tested first because Length gives 0 for a null blob and an empty one alike; the marker
// text keeps the two apart in a failed expectation. The bytes carry no terminator, so the string
// is built by length.
std::string Text(const NxBlob& b) {
  if (b.IsNullValue()) return "<null>";
  return std::string(reinterpret_cast<const char*>(b.data->bytes), b.Length());
}

// strlen leaves out the terminating zero, so Of("ab") holds 2 bytes where NxBlob("ab") holds 3.
NxBlob Of(const char* s) { return NxBlob(s, static_cast<int>(std::strlen(s))); }

NxBlob Null() {
  NxBlob b;
  b.SetNullValue();
  return b;
}

TEST(NxBlobMemory, EmptyIsNotNull) {
  NxBlob b;
  EXPECT_EQ(b.IsNullValue(), 0);
  EXPECT_EQ(b.Length(), 0);
  // The result is a status, 0 for done, and not the new null state, which IsNullValue reports.
  EXPECT_EQ(b.SetNullValue(), 0);
  EXPECT_EQ(b.IsNullValue(), 1);
  EXPECT_EQ(b.Length(), 0);
  EXPECT_EQ(NxBlob("ab").Length(), 3);  // with its terminating zero
  const NxBlob copy(b);
  EXPECT_EQ(copy.IsNullValue(), 1);
}

TEST(NxBlobMemory, AssignmentAndRecordAssignment) {
  NxBlob a = Of("abc");
  NxBlob n = Null();
  n = a;
  EXPECT_EQ(Text(n), "abc");
  a = Null();
  EXPECT_EQ(a.IsNullValue(), 1);
  a = a;
  EXPECT_EQ(a.IsNullValue(), 1);
  // A record is an i32 length in the machine's own byte order with the bytes right behind it, here
  // 4 + 3 of the 8 bytes.
  char record[8];
  const i32 len = 3;
  std::memcpy(record, &len, 4);
  std::memcpy(record + 4, "xyz", 3);
  a = record;
  EXPECT_EQ(Text(a), "xyz");
  // Only the length is overwritten. Being negative, it makes the blob null, and the "xyz" still in
  // the record is ignored.
  const i32 negative = -1;
  std::memcpy(record, &negative, 4);
  a = record;
  EXPECT_EQ(a.IsNullValue(), 1);
}

TEST(NxBlobMemory, EditingOperations) {
  NxBlob b = Of("abcd");
  // Cut takes a start and a count, and clips the count to what is there: from 1, only 3 of the 100
  // bytes exist, which leaves "a".
  b.Cut(1, 100);
  EXPECT_EQ(Text(b), "a");
  b = Of("abcd");
  b.Cut(1, 2);
  EXPECT_EQ(Text(b), "ad");
  b.Cut(0, 2);
  EXPECT_EQ(Text(b), "");
  EXPECT_EQ(b.IsNullValue(), 0);
  b = Of("abcd");
  b.Cut(4, 1);  // beyond the length: nothing
  b.Cut(0, 0);
  EXPECT_EQ(Text(b), "abcd");

  // Search gives the offset of the first match and 65535 for no match. An empty pattern matches at
  // 0, while a null on either side never matches.
  EXPECT_EQ(b.Search(Of("cd")), 2);
  EXPECT_EQ(b.Search(NxBlob()), 0);
  EXPECT_EQ(b.Search(Of("x")), 65535);
  EXPECT_EQ(b.Search(Of("abcde")), 65535);
  EXPECT_EQ(Null().Search(Of("a")), 65535);
  EXPECT_EQ(b.Search(Null()), 65535);

  b.Append(Of("ef"));
  EXPECT_EQ(Text(b), "abcdef");
  // Source and target are the same blob here, so the old 6 bytes must stay readable until both
  // halves of the new 12 are written.
  b += b;
  EXPECT_EQ(Text(b), "abcdefabcdef");
  NxBlob n = Null();
  n.Append("xy", 2);
  EXPECT_EQ(Text(n), "xy");
  n.Append("z", 0);
  EXPECT_EQ(Text(n), "xy");

  EXPECT_EQ(Text(b.CopyFrom(Of("hello"), 1, 3)), "ell");
  // The count is clipped to the source: from offset 3 of 5 bytes only 2 remain. A start beyond the
  // end, as with 9 below, gives length 0.
  EXPECT_EQ(Text(b.CopyFrom(Of("hello"), 3, 100)), "lo");
  EXPECT_EQ(Text(b.CopyFrom(Of("hello"), 0, 5)), "hello");
  EXPECT_EQ(b.CopyFrom(Null(), 0, 5).Length(), 0);
  EXPECT_EQ(b.CopyFrom(Of("hello"), 9, 1).Length(), 0);

  NxBlob s = Of("hello");
  // Seek hands out a pointer only if the whole range lies inside the blob: 1 + 4 reaches exactly
  // 5, 1 + 5 does not fit. A range of 0 bytes also gives nullptr.
  EXPECT_EQ(s.Seek(1, 4), s.data->bytes + 1);
  EXPECT_EQ(s.Seek(1, 5), nullptr);
  EXPECT_EQ(s.Seek(1, 0), nullptr);
  EXPECT_EQ(Null().Seek(0, 1), nullptr);

  // Expand sets the length and so can shorten too, here from 5 to 3.
  s.Expand(3);
  EXPECT_EQ(Text(s), "hel");
  s.Resize(2);
  EXPECT_EQ(Text(s), "he");
  s.Resize(4);
  EXPECT_EQ(s.Length(), 4);
  // Only the 2 old bytes are compared; the test demands nothing of the 2 added ones.
  EXPECT_EQ(std::memcmp(s.data->bytes, "he", 2), 0);
  s.Resize(0);
  EXPECT_EQ(s.Length(), 0);
  NxBlob r = Null();
  // The size is one more than an i32 can hold. The blob ends up empty, but it is no longer null.
  r.Resize(0x80000000u);
  EXPECT_EQ(r.IsNullValue(), 0);
  EXPECT_EQ(r.Length(), 0);
}

TEST(NxBlobMemory, CopyToHonoursTheSourceLength) {
  NxBlob target = Of("0123456789");
  // The count is cut to the source's 2 bytes, so only offsets 3 and 4 change. CopyTo never grows
  // the target: at offset 8 of 10, just "XY" of "XYZ" fits.
  target.CopyTo(Of("ab"), 3, 6);  // asks for 6, the source has 2
  EXPECT_EQ(Text(target), "012ab56789");
  target.CopyTo(Of("XYZ"), 8, 3);  // clipped at this blob's end
  EXPECT_EQ(Text(target), "012ab567XY");
  target.CopyTo(Null(), 0, 3);
  EXPECT_EQ(Text(target), "012ab567XY");
  NxBlob n = Null();
  n.CopyTo(Of("abc"), 0, 3);
  EXPECT_EQ(n.IsNullValue(), 1);
}

TEST(NxBlobMemory, DestroyMovesTheData) {
  NxBlob a = Of("abc");
  NxBlob b = Of("x");
  // Destroy drops b's own bytes and takes over those of a, which is left empty and not null. A
  // null source makes the target null and stays null itself.
  b.Destroy(a);
  EXPECT_EQ(Text(b), "abc");
  EXPECT_EQ(a.IsNullValue(), 0);
  EXPECT_EQ(a.Length(), 0);
  NxBlob n = Null();
  b.Destroy(n);
  EXPECT_EQ(b.IsNullValue(), 1);
  EXPECT_EQ(n.IsNullValue(), 1);
  // The length is one more than asked for. No blob owns this data, so the test deletes it itself.
  NxBlobData* data = NxBlob::AllocData(4);
  EXPECT_EQ(data->length, 5);
  delete data;
}

TEST(NxBlobMemory, EqualityAndThreeWayOrder) {
  // The order is the result of !=, which is three-way and not a truth value: 0 for equal, 1 or -1
  // by content, 2 or -2 when just one side is null. The pair 0x80 and 0x01 needs unsigned bytes;
  // as signed ones, -128 would sort below 1.
  struct Case {
    NxBlob a, b;
    int order;
  } cases[] = {
      {Null(), Null(), 0},   {Null(), NxBlob(), -2}, {NxBlob(), Null(), 2},
      {Of("abc"), Of("ab"), 1}, {Of("abc"), Of("abd"), -1}, {Of("ab"), Of("ab"), 0},
      {Of("\x80"), Of("\x01"), 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.a != c.b, c.order) << Text(c.a) << " " << Text(c.b);
    EXPECT_EQ(c.a == c.b, c.order == 0 ? 1 : 0);
  }
}

TEST(NxBlobMemory, NumbersSpelledByTheBytes) {
  EXPECT_EQ(static_cast<int>(Of("42")), 42);
  // Reading stops at the first byte that cannot belong to the number, so the x does no harm.
  EXPECT_EQ(static_cast<short>(Of("-7x")), -7);
  EXPECT_EQ(static_cast<double>(Of("2.5")), 2.5);
  EXPECT_EQ(static_cast<int>(Null()), 0);
  // No terminator in the bytes: nothing beyond the length is read.
  NxBlob b(3);
  std::memcpy(b.data->bytes, "123", 3);
  EXPECT_EQ(static_cast<int>(b), 123);
}

// Gives the stored image of the blobs for the tests below. The buffer is sized by DiskLenGet
// before Store fills it, so the two must agree to the byte; a larger Store would write past the
// end.
Bytes Stored(const std::vector<NxBlob>& blobs, u8 format) {
  NxTypeMgr mgr(5);
  const u32 size = mgr.DiskLenGet(NxBLOB_T, blobs.data(), format, static_cast<u32>(blobs.size()));
  Bytes image(size);
  EXPECT_EQ(mgr.Store(NxBLOB_T, image.data(), blobs.data(), format,
                      static_cast<u32>(blobs.size())),
            size);
  return image;
}

TEST(NxBlobType, StoredImages) {
  // An image is an i32 total of the bytes after it, then for each blob an i32 length and its
  // bytes. Length -1 marks null and has no bytes. For "a", null, "bc" the total is 5 + 4 + 6 = 15.
  // Formats 1 and 2 differ in the byte order of these numbers.
  struct Case {
    std::vector<NxBlob> blobs;
    u8 format;
    Bytes expected;
  } cases[] = {
      {{Of("abc")}, 1, {7, 0, 0, 0, 3, 0, 0, 0, 'a', 'b', 'c'}},
      {{Of("abc")}, 2, {0, 0, 0, 7, 0, 0, 0, 3, 'a', 'b', 'c'}},
      {{Null()}, 1, {4, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}},
      {{NxBlob()}, 1, {4, 0, 0, 0, 0, 0, 0, 0}},
      {{Of("a"), Null(), Of("bc")}, 1,
       {15, 0, 0, 0, 1, 0, 0, 0, 'a', 0xFF, 0xFF, 0xFF, 0xFF, 2, 0, 0, 0, 'b', 'c'}},
  };
  NxTypeMgr mgr(5);
  for (const Case& c : cases) {
    const Bytes image = Stored(c.blobs, c.format);
    EXPECT_EQ(image, c.expected);
    // The last argument is the format the image is stored in; a wrong one would misread the total.
    EXPECT_EQ(mgr.DiskLenGet(NxBLOB_T, image.data(), 1, 1, c.format), image.size());
    std::vector<NxBlob> back(c.blobs.size());
    EXPECT_EQ(mgr.Load(NxBLOB_T, back.data(), image.data(), c.format,
                       static_cast<u32>(back.size())),
              image.size());
    for (size_t i = 0; i < back.size(); ++i) EXPECT_EQ(back[i] != c.blobs[i], 0);
  }
  EXPECT_EQ(mgr.Descriptor(NxBLOB_T)->nullSizeGet(3), 12u);
  // A total of -1 has no elements behind it, so the size is that of the total alone, 4 bytes.
  const u8 nullTotal[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(mgr.DiskLenGet(NxBLOB_T, nullTotal, 1, 1, 1), 4u);
}

TEST(NxBlobType, SizeFromAMemoryFile) {
  NxTypeMgr mgr(5);
  const Bytes image = Stored({Of("abc"), Of("de")}, 2);
  MemFile file;
  // Two foreign bytes come first, so the right size is found only if measuring starts at the
  // file's position, which must still be 2 afterwards.
  ASSERT_EQ(file.Put(reinterpret_cast<const u8*>("xy"), 0, 2), 2);
  ASSERT_EQ(file.Put(image.data(), 2, static_cast<int>(image.size())), static_cast<int>(image.size()));
  u32 length = 0;
  file.Seek(2, NxMF_START, &length);
  EXPECT_EQ(mgr.DiskLenGetFromMemFile(NxBLOB_T, &file, 2, 2), image.size());
  EXPECT_EQ(file.Position(), 2u);
  // The fixed types do not read the file.
  EXPECT_EQ(mgr.DiskLenGetFromMemFile(NxDOUBLE_T, &file, 1, 3), 24u);
  // A file that ends inside the total holds no image.
  file.Seek(static_cast<int>(file.SizeGet()) - 2, NxMF_START, &length);
  EXPECT_EQ(mgr.DiskLenGetFromMemFile(NxBLOB_T, &file, 2, 1), 0u);
}

TEST(NxBlobType, LoadRejectsLengthsThatDoNotAddUp) {
  NxTypeMgr mgr(5);
  NxBlob b;
  // Element length 9 beyond the total 7.
  const u8 tooLong[] = {7, 0, 0, 0, 9, 0, 0, 0, 'a', 'b', 'c'};
  EXPECT_EQ(mgr.Load(NxBLOB_T, &b, tooLong, 1, 1), 0u);
  // Negative total.
  const u8 negative[] = {0, 0, 0, 0x80};
  EXPECT_EQ(mgr.Load(NxBLOB_T, &b, negative, 1, 1), 0u);
  // Negative element length (not the null marker).
  const u8 badElement[] = {8, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0};
  EXPECT_EQ(mgr.Load(NxBLOB_T, &b, badElement, 1, 1), 0u);
  // A second element the total does not hold: the first keeps its bytes.
  NxBlob two[2];
  // The total 5 covers exactly the first element, 4 + 1. The second one is present in the array
  // but lies outside the total, so Load returns 0 with two[0] already set.
  const u8 shortTotal[] = {5, 0, 0, 0, 1, 0, 0, 0, 'z', 1, 0, 0, 0, 'y'};
  EXPECT_EQ(mgr.Load(NxBLOB_T, two, shortTotal, 1, 2), 0u);
  EXPECT_EQ(Text(two[0]), "z");
  // Count 0 reads the total only.
  EXPECT_EQ(mgr.Load(NxBLOB_T, nullptr, tooLong, 1, 0), 11u);
}

TEST(NxBlobType, StoredCompareResults) {
  NxTypeMgr mgr(5);
  struct Case {
    NxBlob a, b;
    int expected;
  } cases[] = {
      {Of("abc"), Of("ab"), 1},  {Of("abc"), Of("abd"), -1}, {Null(), NxBlob(), -2},
      {NxBlob(), Null(), 2},     {Null(), Null(), 0},        {Of("ab"), Of("ab"), 0},
      {Of("ab"), Of("abc"), -1}, {Of("\xF0"), Of("\x10"), 1},
  };
  for (const Case& c : cases) {
    for (u8 format : {u8(1), u8(2)}) {
      const Bytes a = Stored({c.a}, format);
      const Bytes b = Stored({c.b}, format);
      // Starting at -1 shows that Cmp itself sets the code to 0 when the comparison is complete.
      int warning = -1;
      EXPECT_EQ(mgr.Cmp(NxBLOB_T, 0, a.data(), 0, b.data(), 0, 1, format, warning), c.expected)
          << Text(c.a) << " " << Text(c.b);
      EXPECT_EQ(warning, 0);
    }
    // Format 8 passes the blobs as they are in memory instead of stored images, and the results
    // must be the same.
    EXPECT_EQ(mgr.Cmp(NxBLOB_T, &c.a, &c.b, 0, 1, 8), c.expected);
  }
  // Several elements: the first difference decides.
  const Bytes a = Stored({Of("x"), Null(), Of("m")}, 1);
  const Bytes b = Stored({Of("x"), Null(), Of("n")}, 1);
  EXPECT_EQ(mgr.Cmp(NxBLOB_T, a.data(), b.data(), 0, 3, 1), -1);
  // Nothing is read past a given length: the element does not fit.
  int warning = 0;
  // Six bytes hold the total and only half of the first element's length. The 0 therefore does not
  // mean equal; the warning has to be checked first.
  EXPECT_EQ(mgr.Cmp(NxBLOB_T, 6, a.data(), 0, b.data(), 0, 1, 1, warning), 0);
  EXPECT_EQ(warning, WRN_NX_UNCOMPARABLE);
}

TEST(NxBlobType, HashOfLengthsNotContents) {
  NxTypeMgr mgr(5);
  int warning = -1;
  NxBlob two[2] = {Of("abc"), Of("z")};
  // In memory the lengths are combined by exclusive or, 3 ^ 1 = 2, before the multiplication. A
  // stored image is hashed by its total instead, 7 for "abc", so hashes of the two forms must not
  // be mixed.
  EXPECT_EQ(mgr.Hash(NxBLOB_T, 0, two, 2, 8, warning), (3u ^ 1u) * 1103515245u);
  EXPECT_EQ(warning, 0);
  const Bytes image = Stored({Of("abc")}, 1);
  EXPECT_EQ(mgr.Hash(NxBLOB_T, 0, image.data(), 1, 1, warning), 7u * 1103515245u);
  const Bytes other = Stored({Of("xyz")}, 1);
  EXPECT_EQ(mgr.Hash(NxBLOB_T, 0, other.data(), 1, 1, warning), 7u * 1103515245u);
  const Bytes null = Stored({Null()}, 1);
  EXPECT_EQ(mgr.Hash(NxBLOB_T, 0, null.data(), 1, 1, warning), 4u * 1103515245u);
}

TEST(NxBlobType, ValuesFromTheTypeFunctions) {
  NxTypeMgr mgr(5);
  NxBlob* empty = static_cast<NxBlob*>(mgr.Create(NxBLOB_T, 3));
  EXPECT_EQ(empty[2].IsNullValue(), 0);
  mgr.Delete(NxBLOB_T, empty, 3);
  NxBlob* nulls = static_cast<NxBlob*>(mgr.DefaultValue(NxBLOB_T, 2, 1));
  EXPECT_EQ(nulls[0].IsNullValue(), 1);
  EXPECT_EQ(nulls[1].IsNullValue(), 1);
  const NxBlob source = Of("q");
  // The last argument 1 broadcasts: the single source goes to both targets, and source[1], which
  // does not exist, is not read.
  mgr.AssignmentPtrGet(NxBLOB_T)(nulls, &source, 2, 1);
  EXPECT_EQ(Text(nulls[1]), "q");
  mgr.Delete(NxBLOB_T, nulls, 2);
  NxBlob* one = static_cast<NxBlob*>(mgr.DefaultValue(NxBLOB_T, 1, 0));
  EXPECT_EQ(one->IsNullValue(), 0);
  mgr.Delete(NxBLOB_T, one, 1);

  // Copy constructs blobs in raw memory, where assignment would need living ones. They are ended
  // by the destructor function and not by Delete, since the array is on the stack.
  alignas(NxBlob) u8 raw[2 * sizeof(NxBlob)];
  mgr.CopyPtrGet(NxBLOB_T)(raw, &source, 2, 1);
  EXPECT_EQ(Text(reinterpret_cast<NxBlob*>(raw)[1]), "q");
  mgr.DestructorPtrGet(NxBLOB_T)(raw, 2, 0);

  NxBlob target;
  const Bytes image = Stored({Of("hey")}, 2);
  // Translating to format 8 loads the image into a blob. The result counts the image bytes used, 4
  // + 4 + 3 = 11.
  EXPECT_EQ(mgr.Translate(NxBLOB_T, &target, 8, 8, image.data(), 2,
                          static_cast<u32>(image.size()), 1),
            image.size());
  EXPECT_EQ(Text(target), "hey");
}

TEST(NxBooleanValue, AssignmentOrderAndNull) {
  // Construction turns a nonzero number into 1.
  NxBoolean b(7);
  EXPECT_EQ(b.value, 1);
  b = 0;
  EXPECT_EQ(b.value, 0);
  NxBoolean n;
  EXPECT_EQ(n.SetNullValue(), 0);
  EXPECT_EQ(n.IsNullValue(), 1);
  // Null is stored as 255 yet sorts before false, so the order cannot come from comparing the raw
  // bytes.
  EXPECT_TRUE(n < NxBoolean(0));
  EXPECT_TRUE(NxBoolean(0) < NxBoolean(1));
  EXPECT_TRUE(NxBoolean(1) > 0);
  EXPECT_TRUE(n == n);
  NxBoolean two;
  // Writing the field directly goes around the constructor, which would have made it 1.
  two.value = 2;  // any byte but 0 and 255 is true
  EXPECT_TRUE(two == 1);
}

TEST(NxBooleanType, StoreCompareHashSuccessor) {
  NxTypeMgr mgr(5);
  const u8 values[3] = {255, 0, 1};
  u8 image[3];
  EXPECT_EQ(mgr.Store(NxBOOLEAN_T, image, values, 2, 3), 3u);
  EXPECT_EQ(std::memcmp(image, values, 3), 0);
  // Bytes 1 and 2 compare equal because both are true, while 255 is null and the lowest value.
  struct Case {
    u8 a, b;
    int expected;
  } cases[] = {{255, 255, 0}, {255, 0, -1}, {0, 255, 1}, {0, 1, -1}, {1, 0, 1}, {1, 2, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(mgr.Cmp(NxBOOLEAN_T, &c.a, &c.b, 0, 1, 1), c.expected) << int(c.a) << int(c.b);
  }
  int warning = -1;
  const u8 null = 255;
  // Null enters the hash as -1 widened to 32 bits, not as the byte value 255.
  EXPECT_EQ(mgr.Hash(NxBOOLEAN_T, 0, &null, 1, 1, warning), 0xFFFFFFFFu * 1103515245u);
  NxBoolean v(1);
  // True is the last value, so it has no successor and the call answers with a warning. Both null
  // and false step to 1.
  EXPECT_EQ(mgr.GetValue(NxBOOLEAN_T, &v, 1, 8, VALUE_NEXT), WRN_NX_NO_SUCH_VALUE);
  NxBoolean nv;
  nv.SetNullValue();
  EXPECT_EQ(mgr.GetValue(NxBOOLEAN_T, &nv, 1, 8, VALUE_NEXT), 0);
  EXPECT_EQ(nv.value, 1);
  NxBoolean f(0);
  EXPECT_EQ(mgr.GetValue(NxBOOLEAN_T, &f, 1, 8, VALUE_NEXT_NO_WILDCARD), 0);
  EXPECT_EQ(f.value, 1);
  NxBoolean* defaults = static_cast<NxBoolean*>(mgr.DefaultValue(NxBOOLEAN_T, 2, 1));
  EXPECT_EQ(defaults[1].IsNullValue(), 1);
  mgr.Delete(NxBOOLEAN_T, defaults, 2);
  EXPECT_EQ(mgr.SetNullValue(NxBOOLEAN_T, &f), 0);
  EXPECT_EQ(f.IsNullValue(), 1);
}

}  // namespace
