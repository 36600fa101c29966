// The stored string record: golden bytes in both byte orders, the old
// form, sizes, round trips and the value functions of the descriptors.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "inc/nxstring.h"
#include "inc/nxtypmgr.h"
#include "inc/tools/memfile.h"
#include "typemgr/string_type.h"
#include "typemgr/test/string_test_util.h"

namespace {

using nx_typemgr_test::Bytes;
using nx_typemgr_test::Make8;

// The tests write strings as stored records, read them back and compare the bytes and sizes on the
// way. A current record is a two-byte length, code set, language, text and the trailer 0x00 0xFF;
// the old form has one length followed by zero-ended texts. NxTypeMgr(5) stores the current form
// and NxTypeMgr(0) the old one. DiskLenGet sizes the buffer before Store fills it, and stored
// bytes are measured before Load reads them, so sizes, written bytes and consumed bytes have to
// agree.
NxString Make16(std::initializer_list<unsigned short> units, u8 cs, u8 language) {
  std::vector<unsigned short> text(units);
  // MakeString gets no length, only the request to measure, so the text must end in a zero unit.
  text.push_back(0);
  NxString s(cs, language);
  s.MakeString(reinterpret_cast<const char*>(text.data()), cs,
               static_cast<short>(NxSTRING_MEASURE), 1);
  return s;
}

Bytes Store(const NxTypeMgr& mgr, const NxString* values, u8 format, u32 n = 1) {
  // The 16 spare bytes take up a write that runs past the computed size, and the 0xEE filler shows
  // any byte that Store counted but did not write.
  Bytes out(mgr.DiskLenGet(NxSTRING_T, values, format, n) + 16, 0xEE);
  const u32 written = mgr.Store(NxSTRING_T, out.data(), values, format, n);
  out.resize(written);
  return out;
}

std::u16string Units(const NxString& s) {
  return std::u16string(reinterpret_cast<const char16_t*>(s.StrGet()), s.Len());
}

// The length counts everything behind itself: for "ab" that is code set, language, two letters and
// two trailer bytes, 6 in all. Format 2 turns round the length and each 16-bit unit but leaves
// single bytes in place. A null differs from an empty string by the language byte 0xFE.
TEST(StringRecord, GoldenBytes) {
  NxTypeMgr mgr(5);
  const NxString ab = Make8("ab", 1, 2);
  const NxString wide = Make16({0x0041, 0x00E4}, NxCODESET_UNICODE, 3);
  NxString empty = Make8("", 7, 4);
  NxString null;
  null.SetNullValue();
  struct Case {
    const NxString* value;
    u8 format;
    Bytes expected;
  } cases[] = {
      {&ab, 1, {0x06, 0x00, 0x01, 0x02, 0x61, 0x62, 0x00, 0xFF}},
      {&ab, 2, {0x00, 0x06, 0x01, 0x02, 0x61, 0x62, 0x00, 0xFF}},
      {&ab, 0x12, {0x00, 0x06, 0x01, 0x02, 0x61, 0x62, 0x00, 0xFF}},
      {&wide, 1, {0x08, 0x00, 0xFD, 0x03, 0x41, 0x00, 0xE4, 0x00, 0x00, 0xFF}},
      {&wide, 2, {0x00, 0x08, 0xFD, 0x03, 0x00, 0x41, 0x00, 0xE4, 0x00, 0xFF}},
      {&empty, 1, {0x04, 0x00, 0x07, 0x04, 0x00, 0xFF}},
      {&null, 1, {0x04, 0x00, 0x00, 0xFE, 0x00, 0xFF}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Store(mgr, c.value, c.format), c.expected) << int(c.format);
    EXPECT_EQ(mgr.DiskLenGet(NxSTRING_T, c.value, c.format, 1), c.expected.size());
  }
  // A null record takes 6 bytes, 2 for the length and 4 behind it, so three take 18.
  EXPECT_EQ(mgr.Descriptor(NxSTRING_T)->nullSizeGet(3), 18u);
}

// A buffer larger than its text (left by CopyMapped) stores only the text.
TEST(StringRecord, StoresTheTextNotTheBuffer) {
  NxTypeMgr mgr(5);
  NxString s = Make8("abcdefgh", 1, 1);
  ASSERT_EQ(s.CopyMapped(Make8("xy", 1, 1), 1, -1), 2);
  // If the buffer had shrunk to fit "xy", the checks below would prove nothing, so the test stops
  // here in that case.
  ASSERT_GT(s.GetAllocSize(), 3);
  EXPECT_EQ(Store(mgr, &s, 1), (Bytes{0x06, 0x00, 0x01, 0x01, 'x', 'y', 0x00, 0xFF}));
  EXPECT_EQ(mgr.DiskLenGet(NxSTRING_T, &s, 1, 1), 8u);
}

TEST(StringRecord, LoadsTheOldFormAndReportsWhatItConsumed) {
  NxTypeMgr mgr(5);
  const u8 image[] = {0x03, 0x00, 'a', 'b', 0x00};
  // Starting with code set and language 9 shows that Load replaces both with the defaults, since
  // the old form carries neither.
  NxString s = Make8("zz", 9, 9);
  // The length 3 covers two letters and their zero. With its own two bytes that makes 5 consumed.
  EXPECT_EQ(mgr.Load(NxSTRING_T, &s, image, 1, 1), 5u);
  EXPECT_EQ(std::string(s.StrGet()), "ab");
  EXPECT_EQ(s.GetCodeSet(), NxString::GetDefault8CodeSet());
  EXPECT_EQ(s.GetLanguage(), NxString::GetDefaultLanguage());

  // Two strings in one old record.
  const u8 pair[] = {0x00, 0x05, 'a', 0x00, 'b', 'c', 0x00};
  NxString two[2];
  EXPECT_EQ(mgr.Load(NxSTRING_T, two, pair, 2, 2), 7u);
  EXPECT_EQ(std::string(two[0].StrGet()), "a");
  EXPECT_EQ(std::string(two[1].StrGet()), "bc");
}

TEST(StringRecord, OldDescriptorStoresTheOldForm) {
  NxTypeMgr old(0);
  NxString values[2] = {Make8("ab", 1, 2), Make8("", 1, 2)};
  Bytes out(32, 0xEE);
  // The first text takes 3 bytes with its zero and the empty one takes 1, so the length is 4 and
  // the whole record 6. Code set and language are not stored.
  EXPECT_EQ(old.Store(NxSTRING_T, out.data(), values, 1, 2), 6u);
  out.resize(6);
  EXPECT_EQ(out, (Bytes{0x04, 0x00, 'a', 'b', 0x00, 0x00}));
  EXPECT_EQ(old.DiskLenGet(NxSTRING_T, values, 1, 2), 6u);
  // This overload measures the stored bytes, the line above the strings in memory; both must give
  // the same size.
  EXPECT_EQ(old.DiskLenGet(NxSTRING_T, out.data(), 1, 2, 1), 6u);
  NxString back[2];
  EXPECT_EQ(old.Load(NxSTRING_T, back, out.data(), 1, 2), 6u);
  EXPECT_EQ(std::string(back[0].StrGet()), "ab");
  EXPECT_TRUE(back[1].IsEmpty());
}

TEST(StringRecord, RoundTripsOverCodeSetsAndFormats) {
  NxTypeMgr mgr(5);
  NxString null;
  null.SetNullValue();
  // The values mix empty, null, 8-bit and 16-bit strings in one image, so a wrong size for one
  // record would shift all those behind it.
  const NxString values[] = {
      Make8("hello", 1, 1), Make8("", 1, 0), Make8("\xe4\xf6\xfc", 9, 2),
      Make8("x", 25, 14), null,
      Make16({0x0041, 0x20AC, 0x00E4}, NxCODESET_UNICODE, 1),
      Make16({0x4000, 0x7000}, NxCODESET_ORDERING, 1),
  };
  const u32 n = sizeof values / sizeof values[0];
  for (u8 format : {u8{1}, u8{2}, u8{0}, u8{0x12}}) {
    const Bytes image = Store(mgr, values, format, n);
    EXPECT_EQ(mgr.DiskLenGet(NxSTRING_T, image.data(), format, n, format), image.size());
    NxString back[n];
    EXPECT_EQ(mgr.Load(NxSTRING_T, back, image.data(), format, n), image.size());
    for (u32 i = 0; i < n; ++i) {
      EXPECT_EQ(back[i].GetCodeSet(), values[i].GetCodeSet()) << i;
      EXPECT_EQ(back[i].GetLanguage(), values[i].GetLanguage()) << i;
      // A null and an empty string both have no text, so only this check tells them apart.
      EXPECT_EQ(back[i].IsNullValue(), values[i].IsNullValue()) << i;
      // Units such as 0x0041 contain a zero byte, which would end a char text too early. Two-byte
      // code sets are therefore compared by units and length.
      if (GetCSSize(values[i].GetCodeSet()) == 2) {
        EXPECT_EQ(Units(back[i]), Units(values[i])) << i << " format " << int(format);
      } else {
        EXPECT_EQ(std::string(back[i].StrGet()), std::string(values[i].StrGet())) << i;
      }
    }
  }
}

TEST(StringRecord, SizeFromMemFileMarksRecordsPastTheData) {
  NxTypeMgr mgr(5);
  const NxString values[2] = {Make8("abc", 1, 1), Make8("de", 1, 1)};
  const Bytes image = Store(mgr, values, 1, 2);
  MemFile whole;
  whole.Put(image.data(), 0, static_cast<int>(image.size()));
  // "abc" takes 2 + 2 + 3 + 2 = 9 bytes and "de" takes 8, together 17. Measuring must leave the
  // position of the file where it was.
  EXPECT_EQ(mgr.DiskLenGetFromMemFile(NxSTRING_T, &whole, 1, 2), 17u);
  EXPECT_EQ(whole.Position(), 0u);
  MemFile cut;
  // Twelve bytes hold the first record and only 3 bytes of the second. The part that runs past the
  // end adds 65535, so the total shows the caller that data is lacking.
  cut.Put(image.data(), 0, 12);
  EXPECT_EQ(mgr.DiskLenGetFromMemFile(NxSTRING_T, &cut, 1, 2), 9u + 65535u);
  MemFile empty;
  EXPECT_EQ(mgr.DiskLenGetFromMemFile(NxSTRING_T, &empty, 1, 2), 0u);
}

// Shared records are measured from their bytes, without a memory file's
// position: the answer must be the memory-file measure's from every start
// and for every cut of the bytes, damaged lengths included.
TEST(StringRecord, TheByteMeasureAnswersAsTheMemFileMeasureFromEveryStartAndCut) {
  NxTypeMgr mgr(5);
  const NxString values[3] = {Make8("abc", 1, 1), Make8("", 1, 1), Make8("defgh", 1, 1)};
  std::vector<std::pair<Bytes, u8>> images;
  for (u8 format : {u8{1}, u8{2}}) images.emplace_back(Store(mgr, values, format, 3), format);
  // The old form, and a record whose length runs far past its bytes.
  images.push_back({{0x07, 0x00, 'a', 'b', 0x00, 'c', 'd', 0x00, 0x00}, 1});
  // Its length is 0xFFF0, or 65520, with only 5 bytes behind it.
  images.push_back({{0xF0, 0xFF, 0x01, 0x02, 'a', 0x00, 0xFF}, 1});
  const NxTypeDescriptor* type = mgr.Table()[static_cast<int>(NxSTRING_T)];
  for (const auto& [image, format] : images) {
    for (u32 cut = 0; cut <= image.size(); ++cut) {
      // Most starts fall inside a record, so text and trailer bytes get read as lengths. Both
      // measures must agree on such input too.
      for (u32 start = 0; start < cut; ++start) {
        // A count of 4 asks for more records than the three that were stored, which covers walks
        // that run out of data.
        for (u32 count : {1u, 2u, 3u, 4u}) {
          MemFile file;
          file.Put(image.data(), 0, static_cast<int>(cut));
          u32 window = 1;
          ASSERT_NE(file.Seek(static_cast<int>(start), NxMF_START, &window), nullptr);
          const u32 expected = mgr.DiskLenGetFromMemFile(NxSTRING_T, &file, format, count);
          u32 measured = 7;
          ASSERT_TRUE(NxTypeMgr::MeasureStored(type, image.data() + start, cut - start, format,
                                               count, measured));
          EXPECT_EQ(measured, expected) << "format " << int(format) << " cut " << cut
                                        << " start " << start << " count " << count;
        }
      }
    }
  }
  // Other types measure through a memory file.
  u32 unused = 0;
  const NxTypeDescriptor* fixed = mgr.Table()[static_cast<int>(NxDOUBLE_T)];
  // False means that no measure was made, for a type of another kind or for a null descriptor, and
  // the caller has to take the memory-file way.
  EXPECT_FALSE(NxTypeMgr::MeasureStored(fixed, images[0].first.data(), 8, 1, 1, unused));
  EXPECT_FALSE(NxTypeMgr::MeasureStored(nullptr, images[0].first.data(), 8, 1, 1, unused));
}

TEST(StringRecord, TheLoaderReadsNoFurtherThanTheSizeMeasured) {
  // The bytes a reader of received data measures are all it holds: each
  // image is copied into a buffer of exactly the measured size, so a load
  // that reads behind it is caught by the address checks.
  NxTypeMgr mgr(5);
  struct Case {
    const char* what;
    Bytes image;  // what was received; more may follow the measured part
    u32 count;
    // The first case gives 2 + 1 = 3 bytes. The second adds a record of length 0, which is just
    // its own 2 bytes, for 5. In the third, two records of 8 bytes give 16 and the last 8 bytes
    // are not counted.
    u32 measured;
    std::vector<std::string> texts;
  };
  const Case cases[] = {
      // Code set and language lie behind records of length 1 and 0.
      {"length 1", {0x01, 0x00, 0x05}, 1, 3, {""}},
      {"length 1 of two", {0x01, 0x00, 0x05, 0x00, 0x00}, 2, 5, {"", ""}},
      // The second record ends in 0x00, which ends the measure; a third
      // follows in the received bytes.
      {"walk ended by a zero trailer",
       {0x06, 0x00, 0x01, 0x02, 'a', 'b', 0x00, 0xFF, 0x06, 0x00, 0x01, 0x02, 'c', 'd', 0x00,
        0x00, 0x06, 0x00, 0x01, 0x02, 'e', 'f', 0x00, 0xFF},
       3, 16, {"ab", "cd", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemFile file;
    file.Put(c.image.data(), 0, static_cast<int>(c.image.size()));
    const u32 size = mgr.DiskLenGetFromMemFile(NxSTRING_T, &file, 1, c.count);
    // The size decides how much is allocated and copied next, so a wrong one must stop the test
    // here.
    ASSERT_EQ(size, c.measured);
    std::unique_ptr<u8[]> exact(new u8[size]);
    std::memcpy(exact.get(), c.image.data(), size);
    std::vector<NxString> values(c.count);
    // The count may exceed the records in the buffer: the third case asks for 3 with 2 present,
    // and the last string comes back empty.
    EXPECT_EQ(mgr.Load(NxSTRING_T, values.data(), exact.get(), 1, c.count), size);
    for (u32 i = 0; i < c.count; ++i) {
      // StrGet is asked only when there is text, so the check does not depend on what it returns
      // for an empty string.
      EXPECT_EQ(std::string(values[i].Len() != 0 ? values[i].StrGet() : ""), c.texts[i]) << i;
    }
  }
}

TEST(StringRecord, OrderFormSizesLeaveRoomForTwoOrdersPerCharacter) {
  NxTypeMgr mgr(5);
  const NxString s = Make8("ab", 1, 1);
  // The size is an upper limit of 20 bytes, since a character may expand to two orders. A caller
  // must not take it for the length of the finished key.
  EXPECT_EQ(mgr.DiskLenGet(NxSTRING_T, &s, 0x81, 1), 4u + 4u * 4u);
  // Code set 0 has no order form unless 0x40 takes it as the native set.
  const NxString plain = Make8("ab", 0, 1);
  // Without an order form the plain record is measured: 4 bytes in front, two letters and the
  // trailer make 8.
  EXPECT_EQ(mgr.DiskLenGet(NxSTRING_T, &plain, 0x81, 1), 8u);
  EXPECT_EQ(mgr.DiskLenGet(NxSTRING_T, &plain, 0xC1, 1), 20u);
  // 0x20 clears the code set byte.
  EXPECT_EQ(mgr.DiskLenGet(NxSTRING_T, &s, 0xA1, 1), 8u);
}

TEST(StringValues, CreateDefaultsAndNulls) {
  NxTypeMgr mgr(5);
  NxString* one = static_cast<NxString*>(mgr.Create(NxSTRING_T, 1));
  NxString* three = static_cast<NxString*>(mgr.Create(NxSTRING_T, 3));
  // Writing to the last element shows that all three were constructed and not just the first.
  three[2] = "x";
  // Delete gets the same count that Create got, 1 for a single string and 3 for the array.
  EXPECT_EQ(mgr.Delete(NxSTRING_T, one, 1), 0);
  EXPECT_EQ(mgr.Delete(NxSTRING_T, three, 3), 0);

  // A last argument of 1 asks for nulls, and 0 for empty strings with the default code set.
  NxString* nulls = static_cast<NxString*>(mgr.DefaultValue(NxSTRING_T, 2, 1));
  EXPECT_TRUE(nulls[0].IsNullValue() && nulls[1].IsNullValue());
  mgr.Delete(NxSTRING_T, nulls, 2);
  NxString* blanks = static_cast<NxString*>(mgr.DefaultValue(NxSTRING_T, 2, 0));
  EXPECT_FALSE(blanks[1].IsNullValue());
  EXPECT_TRUE(blanks[1].IsEmpty());
  EXPECT_EQ(blanks[1].GetCodeSet(), NxString::GetDefaultCodeSet());
  mgr.Delete(NxSTRING_T, blanks, 2);

  NxString s("abc");
  EXPECT_EQ(mgr.IsNullValue(NxSTRING_T, &s), 0);
  EXPECT_EQ(mgr.SetNullValue(NxSTRING_T, &s), 0);
  EXPECT_EQ(mgr.IsNullValue(NxSTRING_T, &s), 1);
  NxTypeMgr old(0);
  EXPECT_EQ(old.IsNullValue(NxSTRING_T, &s), 0);  // the old form has no null
}

TEST(StringValues, AssignAndCopyWithBroadcast) {
  NxTypeMgr mgr(5);
  NxString source[2] = {NxString("a"), NxString("b")};
  NxString target[2];
  mgr.AssignmentPtrGet(NxSTRING_T)(target, source, 2, 0);
  EXPECT_EQ(std::string(target[1].StrGet()), "b");
  // With the last argument 1 the first source value goes to every target, so target[1] changes
  // from "b" to "a".
  mgr.AssignmentPtrGet(NxSTRING_T)(target, source, 2, 1);
  EXPECT_EQ(std::string(target[1].StrGet()), "a");
  // The copy function constructs its targets and so can take raw memory, unlike assignment above,
  // which works on strings that already exist. The buffer must be aligned for NxString.
  alignas(NxString) unsigned char raw[2 * sizeof(NxString)];
  mgr.CopyPtrGet(NxSTRING_T)(raw, source, 2, 0);
  NxString* copies = reinterpret_cast<NxString*>(raw);
  EXPECT_EQ(std::string(copies[1].StrGet()), "b");
  // Constructors and destructors have to alternate on this memory: the copies are destroyed before
  // new strings are built in their place, and those are destroyed again because the raw array does
  // not do it by itself.
  mgr.DestructorPtrGet(NxSTRING_T)(raw, 2, 0);
  mgr.ConstructorPtrGet(NxSTRING_T)(raw, 2, 0);
  EXPECT_TRUE(copies[0].IsEmpty());
  mgr.DestructorPtrGet(NxSTRING_T)(raw, 2, 0);
  mgr.ConstructorPtrGet(NxSTRING_T)(nullptr, 2, 0);  // skipped
}

}  // namespace
