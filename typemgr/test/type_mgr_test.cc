// The dispatcher: table choice, id resolution, sizes, names, capabilities,
// GetValue on memory values and stored images, and the process default.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "inc/nxblob.h"
#include "inc/nxtypeconv.h"
#include "inc/nxtypmgr.h"
#include "typemgr/type_table.h"

namespace {

// Checks how NxTypeMgr turns a type id into work on values. The factory number given to a manager
// selects one of two descriptor tables and a version; each call then finds the descriptor of its
// id there, and ids without one reach a common illegal descriptor that refuses the work. Values
// are handled in memory or as stored images, which are loaded, changed and stored back. The tables
// share descriptors, and the default manager and the options are process-wide, so tests that
// change them have to put them back.
TEST(TypeMgrFactory, MapsFactoryNumbersToTableAndVersion) {
  // 0 and 3 select the old table, 4 and 10 the new one, and all four are kept as the version. 11
  // is treated as 3, while 12 and 1000 are treated as 4.
  struct Case {
    u32 factory;
    bool oldTable;
    u16 version;
  } cases[] = {
      {0, true, 0},  {3, true, 3},  {4, false, 4},     {10, false, 10},
      {11, true, 3}, {12, false, 4}, {1000, false, 4},
  };
  for (const Case& c : cases) {
    NxTypeMgr mgr(c.factory);
    EXPECT_EQ(mgr.Table(), c.oldTable ? NxOldtypetab : NxNewtypetab) << c.factory;
    EXPECT_EQ(mgr.Factory(), c.version) << c.factory;
  }
  NxTypeMgr mgr(0);
  // SetFactory also switches the table of an existing manager, here from the old one to the new.
  mgr.SetFactory(NxRECENT_TMGR_VERSION);
  EXPECT_EQ(mgr.Table(), NxNewtypetab);
  EXPECT_EQ(mgr.Factory(), 5);
}

TEST(TypeMgrTables, OldTableDiffersOnlyInTheStringDescriptor) {
  // The loop ends at the old table's own count because that table is the shorter one.
  for (u32 id = 0; id < NX_OLD_TYPE_COUNT; ++id) {
    if (id == static_cast<u32>(NxSTRING_T)) {
      EXPECT_NE(NxOldtypetab[id], NxNewtypetab[id]);
      EXPECT_STREQ(NxOldtypetab[id]->typeName, "NxString");
    } else {
      // The pointers are compared, not the contents: both tables refer to the same descriptor
      // object, so a change made through one manager shows in the other.
      EXPECT_EQ(NxOldtypetab[id], NxNewtypetab[id]) << id;
    }
  }
  NxTypeMgr old(0), current(5);
  // The separate string descriptor matters here: strings have a null value only under the new
  // table.
  EXPECT_EQ(old.SupportsNullValue(NxSTRING_T), 0);
  EXPECT_EQ(current.SupportsNullValue(NxSTRING_T), 1);
}

TEST(TypeMgrIds, SizesAndFixedFlags) {
  NxTypeMgr mgr(5);
  // Indexed by type id, in bytes for one value in memory.
  const u16 sizes[NX_TYPE_COUNT] = {1, 2, 4, 8, 4, 2, 4, 4, 4, 4, 1, 16, 4, 3, 4, 12,
                                    4, 16, 8, 8, 16, 16, 4, 6, 10, 4, 8, 1, 2, 2, 4, 4,
                                    8, 8, 8, 8, 8, 16, 12, 6, 12, 12, 8, 8, 16, 16, 0};
  for (u32 id = 0; id < NX_TYPE_COUNT; ++id) {
    EXPECT_EQ(mgr.MemLenGet(static_cast<char>(id), 1), sizes[id]) << id;
    // For these four ids the size above covers only the object in memory; their stored length
    // depends on the value, so they do not count as fixed.
    const bool variable = id == 11 || id == 18 || id == 20 || id == 21;
    EXPECT_EQ(mgr.IsFixed(static_cast<char>(id)), variable ? 0 : 1) << id;
  }
  // The count multiplies the size of one value, 3 * 16 = 48.
  EXPECT_EQ(mgr.MemLenGet(NxSTRING_T, 3), 48u);
  EXPECT_EQ(mgr.MemLenGet(NxTIME_T, 1), 3u);
  // An id without descriptor has length 0, yet it is reported as fixed.
  EXPECT_EQ(mgr.MemLenGet(100, 5), 0u);
  EXPECT_EQ(mgr.IsFixed(100), 1);
}

TEST(TypeMgrIds, DiskLengthWithoutValues) {
  // Fixed sizes are told without the values; the others need them, in the
  // current and the old table, stored or in memory.
  for (u32 factory : {5u, 0u}) {
    NxTypeMgr mgr(factory);
    for (u32 id = 0; id < NX_TYPE_COUNT; ++id) {
      const char type = static_cast<char>(id);
      if (mgr.IsFixed(type)) {
        // A null value pointer is accepted for fixed types, whose length simply grows with the
        // count.
        EXPECT_EQ(mgr.DiskLenGet(type, nullptr, NX_FORMAT_RECORD, 2),
                  2 * mgr.DiskLenGet(type, nullptr, NX_FORMAT_RECORD, 1))
            << id;
        continue;
      }
      for (u8 source : {u8{NX_FORMAT_MEMORY}, u8{NX_FORMAT_RECORD}}) {
        // The error code comes back through the unsigned length result, hence the cast. A caller
        // has to test for it before using the result as a length.
        EXPECT_EQ(mgr.DiskLenGet(type, nullptr, NX_FORMAT_RECORD, 1, source),
                  static_cast<u32>(ERR_NX_ILLEGAL_PARAMETER))
            << id << " from format " << int(source);
      }
    }
  }
}

TEST(TypeMgrIds, IdsWithoutDescriptorDispatchToTheIllegalType) {
  NxTypeMgr current(5), old(0);
  // The user type area, and ids that stored data may hold but that have no
  // descriptor: none of them may read past a table.
  const int ids[] = {100, 127, 47, 99, -1, -128};
  // Where char is signed, -1 and -128 stay negative, so the lookup must turn ids away at both ends
  // of the table.
  for (int id : ids) {
    EXPECT_EQ(current.Descriptor(static_cast<char>(id)), &NxIllegalTab) << id;
    EXPECT_EQ(old.Descriptor(static_cast<char>(id)), &NxIllegalTab) << id;
  }
  // These ids exist in the new table only. The old manager has to answer with the illegal
  // descriptor instead of indexing behind its shorter table.
  for (int id = 28; id <= 46; ++id) {
    EXPECT_EQ(old.Descriptor(static_cast<char>(id)), &NxIllegalTab) << id;
    EXPECT_EQ(current.Descriptor(static_cast<char>(id)), NxNewtypetab[id]) << id;
  }
  EXPECT_STREQ(current.NameGet(127), "illegal");
  EXPECT_STREQ(old.NameGet(40), "illegal");
  u8 image[8] = {};
  // The illegal descriptor refuses in the way each call reports failure: no bytes stored, no
  // object created, or an error code.
  EXPECT_EQ(current.Store(-5, image, image, 1, 1), 0u);
  EXPECT_EQ(current.Create(60, 1), nullptr);
  EXPECT_EQ(current.GetValue(120, image, 4, 8, VALUE_NEXT), ERR_NX_NOT_IMPL);
}

TEST(TypeMgrIds, ValidIds) {
  EXPECT_TRUE(NxTypeMgr::IsValidType(0));
  EXPECT_TRUE(NxTypeMgr::IsValidType(46));
  // A valid id need not have a descriptor: 100 to 127 are accepted as user types, although the
  // test above shows that 100 and 127 lead to the illegal descriptor.
  EXPECT_TRUE(NxTypeMgr::IsValidType(100));
  EXPECT_TRUE(NxTypeMgr::IsValidType(127));
  EXPECT_FALSE(NxTypeMgr::IsValidType(47));
  EXPECT_FALSE(NxTypeMgr::IsValidType(99));
  EXPECT_FALSE(NxTypeMgr::IsValidType(-1));
}

TEST(TypeMgrNames, NamesAndIdNames) {
  NxTypeMgr mgr(5);
  char id = 0;
  EXPECT_EQ(mgr.Name2NxTypeId("d_Time", id), 0);
  EXPECT_EQ(id, D_TIME_T);
  EXPECT_EQ(mgr.Name2NxTypeId("O_CHAR", id), 1);  // case-sensitive
  // A failed search still overwrites id, with 47, one more than the last id of the new table, so
  // the return value must be tested before id is used.
  EXPECT_EQ(id, 47);
  EXPECT_EQ(mgr.Name2NxTypeId("illegal", id), 0);
  EXPECT_EQ(id, NxRES_T);
  EXPECT_EQ(mgr.Name2NxTypeId("NxNull_u8b", id), 0);
  EXPECT_EQ(id, NxNULL_U8B_T);
  NxTypeMgr old(0);
  EXPECT_EQ(old.Name2NxTypeId("NxNull_u8b", id), 1);  // the old table has no id 45
  EXPECT_EQ(old.Name2NxTypeId("NxBoolean", id), 0);
  EXPECT_EQ(id, NxBOOLEAN_T);

  char buffer[32];
  EXPECT_EQ(mgr.NameGet(NxINT64_T, buffer), buffer);
  EXPECT_STREQ(buffer, "NxInt64");
  EXPECT_STREQ(mgr.TypeIdNameGet(Nx1B_T), "Nx1B_T");
  EXPECT_STREQ(mgr.TypeIdNameGet(NxU8B_T), "NxU8B_T");
  EXPECT_STREQ(mgr.TypeIdNameGet(NxRES_T), "NxRES_T");
  for (u32 i = 0; i < NX_TYPE_COUNT; ++i) {
    // The round trip holds only while names are unique; if two descriptors shared a name, the
    // search would give the same id for both.
    EXPECT_EQ(mgr.Name2NxTypeId(mgr.NameGet(static_cast<char>(i)), id), 0);
    EXPECT_EQ(static_cast<u32>(id), i);
  }
}

TEST(TypeMgrCapabilities, ByKindAndId) {
  NxTypeMgr mgr(5);
  const std::string nulls = "11 12 13 15 16 17 18 19 27 28 29 30 31 32 33 34 35 36 37 38 40 41 44 45";
  const std::string counters = "0 1 2 5 6 7 8 9 10 15 26 42 43";
  const std::string stamps = "12 13 19 22 23 24 40";
  auto listed = [](const std::string& list, int id) {
    // Blanks around both the list and the number make whole entries match, so 1 is not found
    // inside 11.
    return (" " + list + " ").find(" " + std::to_string(id) + " ") != std::string::npos;
  };
  for (int id = 0; id < 47; ++id) {
    const char c = static_cast<char>(id);
    EXPECT_EQ(mgr.SupportsCapability(c, Nx_HAS_NULL_VALUES), listed(nulls, id) ? 1 : 0) << id;
    EXPECT_EQ(mgr.SupportsCapability(c, Nx_HAS_INCREMENT_ON_CREATE), listed(counters, id) ? 1 : 0)
        << id;
    EXPECT_EQ(mgr.SupportsCapability(c, Nx_HAS_TIMESTAMP_ON_CREATE), listed(stamps, id) ? 1 : 0)
        << id;
    // 4 is none of the capabilities tested above, and the answer is 0 for each id instead of an
    // error.
    EXPECT_EQ(mgr.SupportsCapability(c, 4), 0);
  }
  EXPECT_EQ(mgr.SupportsCapability(120, Nx_HAS_INCREMENT_ON_CREATE), 0);
  EXPECT_EQ(mgr.SupportsNullValue(NxBLOB_T), 1);
  EXPECT_EQ(mgr.SupportsNullValue(NxINT_T), 0);
}

TEST(TypeMgrGetValue, SelectorsOnMemoryValues) {
  NxTypeMgr mgr(5);
  int v = 41;
  EXPECT_EQ(mgr.GetValue(NxINT_T, &v, 4, 8, VALUE_NEXT), 0);
  EXPECT_EQ(v, 42);
  EXPECT_EQ(mgr.GetValue(NxINT_T, &v, 4, 8, 80), ERR_NX_NOT_IMPL);
  EXPECT_EQ(mgr.GetValue(NxINT_T, &v, 4, 8, VALUE_MIN), ERR_NX_NOT_IMPL);  // never passed on
  // VALUE_NOW is accepted for an int but leaves it at 42, so a return of 0 does not prove that the
  // value changed.
  EXPECT_EQ(mgr.GetValue(NxINT_T, &v, 4, 8, VALUE_NOW), 0);
  EXPECT_EQ(v, 42);
  EXPECT_EQ(mgr.GetValue(NxENUM_T, &v, 4, 8, VALUE_NEXT), ERR_NX_NOT_IMPL);
  NxBlob blob;
  EXPECT_EQ(mgr.GetValue(NxBLOB_T, &blob, 8, 8, VALUE_NEXT), ERR_NX_NOT_IMPL);
}

TEST(TypeMgrGetValue, StoredImagesAreLoadedEditedAndStoredBack) {
  NxTypeMgr mgr(5);
  u8 max[2] = {0xFF, 0xFF};
  // 0xFFFF has no successor in two bytes. The call gives a warning and leaves the image alone
  // instead of wrapping to 0.
  EXPECT_EQ(mgr.GetValue(NxU2B_T, max, 2, 1, VALUE_NEXT_NO_WILDCARD), WRN_NX_NO_SUCH_VALUE);
  EXPECT_EQ(max[0], 0xFF);
  EXPECT_EQ(max[1], 0xFF);
  // 0x00FF becomes 0x0100.
  u8 le[2] = {0xFF, 0x00};
  EXPECT_EQ(mgr.GetValue(NxU2B_T, le, 2, 1, VALUE_NEXT), 0);
  EXPECT_EQ(le[0], 0x00);
  EXPECT_EQ(le[1], 0x01);
  // Only bits 0 and 7 of the format reach load and store: format 2 works on
  // the little-endian image.
  u8 two[2] = {0x00, 0xFF};
  // Read low byte first, 00 FF is 0xFF00 and becomes 0xFF01, so only the first byte changes. Read
  // high byte first it would be 0x00FF and end as 01 00.
  EXPECT_EQ(mgr.GetValue(NxU2B_T, two, 2, 2, VALUE_NEXT), 0);
  EXPECT_EQ(two[0], 0x01);
  EXPECT_EQ(two[1], 0xFF);
  // NxInt64: low half 0xFFFFFFFF, high 0 carries into the high half.
  u8 image[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0};
  EXPECT_EQ(mgr.GetValue(NxINT64_T, image, 8, 1, VALUE_NEXT), 0);
  const u8 expected[8] = {0, 0, 0, 0, 1, 0, 0, 0};
  EXPECT_EQ(std::memcmp(image, expected, 8), 0);
  // A date without successor leaves its image as it was.
  u8 date[4] = {};
  EXPECT_EQ(mgr.GetValue(NxDATE_T, date, 4, 1, VALUE_NEXT), WRN_NX_NO_SUCH_VALUE);
  EXPECT_EQ(std::memcmp(date, "\0\0\0\0", 4), 0);
}

TEST(TypeMgrMisc, ArrayElementsDiskNullAndTranslate) {
  NxTypeMgr mgr(5);
  int values[4];
  // The arguments after the array are the index and the count. Index 3 of 3 elements is refused,
  // while a count of 0 switches the check off and gives the address 3 * 4 = 12 bytes on.
  EXPECT_EQ(mgr.GetArrayElement(NxINT_T, values, 3, 3), nullptr);
  EXPECT_EQ(mgr.GetArrayElement(NxINT_T, values, 3, 0), reinterpret_cast<u8*>(values) + 12);
  EXPECT_EQ(mgr.GetArrayElement(NxINT_T, values, 2, 3), reinterpret_cast<u8*>(values) + 8);
  for (int id = 0; id < 47; ++id) {
    EXPECT_EQ(mgr.DiskIsNullValue(static_cast<char>(id), values), ERR_NX_NOT_IMPL);
  }
  EXPECT_EQ(mgr.ComparePtrGet(NxINT_T), nullptr);
  EXPECT_NE(mgr.CmpFuncPtrGet(NxINT_T), nullptr);
  // Null means that the type has no SetNull of its own; SetNullValue then takes another way, as
  // the null value test shows.
  EXPECT_EQ(mgr.SetNullPtrGet(NxINT_T), nullptr);
  EXPECT_NE(mgr.SetNullPtrGet(NxBLOB_T), nullptr);

  const u8 source[2] = {0x12, 0x34};
  u8 target[4] = {9, 9, 9, 9};
  // The source has 2 bytes for a target of 4. They are copied in their order and the rest is
  // filled with zeros, over the nines put there to show it; the result is the 2 bytes of the
  // source.
  EXPECT_EQ(mgr.Translate(NxINT_T, target, 1, 4, source, 1, 2, 1), 2u);
  const u8 expected[4] = {0x12, 0x34, 0, 0};
  EXPECT_EQ(std::memcmp(target, expected, 4), 0);
}

TEST(TypeMgrMisc, ExchangeChangesTheSharedDescriptor) {
  NxTypeMgr a(5), b(0);
  // Returns the former format and installs the new one for every manager whose table holds this
  // descriptor, which is why b, on the old table, sees it as well. Passing null only asks.
  const char* old = a.ExchangeFormat(NxINT_T, "%5d");
  EXPECT_STREQ(old, "%d");
  EXPECT_STREQ(b.ExchangeFormat(NxINT_T, nullptr), "%5d");
  // Puts the first format back, since the shared descriptor outlives both managers and later tests
  // would otherwise see "%5d".
  EXPECT_STREQ(a.ExchangeFormat(NxINT_T, old), "%5d");
  // As with the format, null leaves the comparison function in place and just returns it.
  const NxTypeCmpFunc cmp = a.ExchangeNxTypeCmpFunc(NxINT_T, nullptr);
  EXPECT_EQ(cmp, a.CmpFuncPtrGet(NxINT_T));
}

TEST(TypeMgrConversion, ConvertFromSetsTheRecordsManager) {
  NxTypeMgr mgr(5);
  NxTypeConvertData record;
  EXPECT_EQ(record.typeId, NxUSERTYPAREA);
  // This type cannot convert, so the result is null, but the record has been given its manager all
  // the same.
  EXPECT_EQ(mgr.ConvertFrom(NxRES_T, &record, 1), nullptr);
  EXPECT_EQ(record.typeMgr, &mgr);
  EXPECT_EQ(mgr.ConvertTo(NxRES_T, nullptr, 1), nullptr);
}

TEST(TypeMgrConversion, RecordWithAManagerOwnsItsData) {
  NxTypeMgr mgr(5);
  // The data comes from the Create of the same manager, with the same type and count as the
  // record, because the record later hands it back to that manager's Delete.
  NxTypeConvertData* owning =
      NxTypeConvertData::Make(NxBLOB_T, 2, mgr.Create(NxBLOB_T, 2), &mgr);
  EXPECT_EQ(owning->count, 2u);
  delete owning;  // freed through the manager's Delete, once (checked by ASan)
  int value = 3;
  {
    NxTypeConvertData borrowing(NxINT_T, 1, &value, nullptr);  // frees nothing
  }
  EXPECT_EQ(value, 3);
}

TEST(TypeMgrNullValues, SetNullValueThroughSetNull) {
  NxTypeMgr mgr(5);
  NxBlob blob;
  EXPECT_EQ(mgr.IsNullValue(NxBLOB_T, &blob), 0);
  EXPECT_EQ(mgr.SetNullValue(NxBLOB_T, &blob), 0);
  EXPECT_EQ(mgr.IsNullValue(NxBLOB_T, &blob), 1);
  // Without a SetNull the value comes from the type's conversion of an
  // empty text; a type that cannot convert gets nothing assigned.
  int v = 7;
  // The conversion of an empty text gives 0 for an int, so afterwards this null cannot be told
  // from an ordinary zero.
  EXPECT_EQ(mgr.SetNullValue(NxINT_T, &v), 0);
  EXPECT_EQ(v, 0);
  u8 date[4] = {1, 2, 3, 4};
  EXPECT_EQ(mgr.SetNullValue(NxRES_T, date), ERR_NX_NOT_IMPL);
}

TEST(TypeMgrTimeStamp, RefusesWithoutRecordAndForOtherTypes) {
  NxTypeMgr mgr(5);
  u8 target[16];
  const u8 stamp[16] = {};
  // The two refusals have different causes: the date is given no stamp to store, and the int is
  // refused although a stamp is there.
  EXPECT_EQ(mgr.StoreTimeStamp(NxDATE_T, target, 1, nullptr), ERR_NX_NOT_IMPL);
  EXPECT_EQ(mgr.StoreTimeStamp(NxINT_T, target, 1, stamp), ERR_NX_NOT_IMPL);
}

TEST(TypeMgrDefault, ContextHookOwnsTheDefaultManager) {
  // Null only asks for the default and changes nothing. There is none until the context hook has
  // been called with 1.
  EXPECT_EQ(DefaultTypeMgr(nullptr), nullptr);
  ___NxTypemgrContext(1);
  NxTypeMgr* first = DefaultTypeMgr(nullptr);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->Factory(), NxRECENT_TMGR_VERSION);
  // Has to come from new, because the hook deletes whatever manager is the default when it is
  // called with 0.
  NxTypeMgr* mine = new NxTypeMgr(3);
  // Installing a manager returns the former one, and ownership changes hands both ways: the caller
  // must now delete first and must no longer delete mine.
  EXPECT_EQ(DefaultTypeMgr(mine), first);
  EXPECT_EQ(DefaultTypeMgr(nullptr), mine);
  delete first;  // returned to the caller by the replacement
  ___NxTypemgrContext(0);  // deletes whatever is the default then
  // The default is null again after the deletion, so no pointer to the deleted manager is left
  // behind.
  EXPECT_EQ(DefaultTypeMgr(nullptr), nullptr);
  *___NxTypeMgrOptions() |= 1;
  EXPECT_EQ(*___NxTypeMgrOptions() & 1, 1u);
  *___NxTypeMgrOptions() = 0;
}

TEST(TypeMgrModule, Info) {
  const char *compiler = nullptr, *version = nullptr, *date = nullptr, *name = nullptr;
  u32 number = 0;
  GetNxTypeMgrInfo(&compiler, &number, &version, &date, &name);
  EXPECT_NE(compiler, nullptr);
  EXPECT_EQ(number, 440u);
  EXPECT_STREQ(version, "Karvelo Typemanager 12.0.2.229.0 ");
  // 11 characters is the length of the compiler's __DATE__ text, "Mmm dd yyyy".
  EXPECT_EQ(std::strlen(date), 11u);
  EXPECT_STREQ(name, "KV120Ftms44x64");
  // Each output may be null when the caller does not want it.
  GetNxTypeMgrInfo(nullptr, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace

// A stored side whose length is given holds only the values that fit in it
// whole: a translation never reads past a stored source of that length nor
// writes past a stored target (each buffer here is exactly its length, so
// ASan sees any access behind it). The memory values beyond keep theirs.
TEST(TypeMgrTranslate, StoredLengthsBoundTheValuesTranslated) {
  NxTypeMgr tm(NxRECENT_TMGR_VERSION);
  // Sets bits 0 and 7, the two format bits that reach load and store. Store, Load and Translate
  // must be given the same key, or the bytes would be read in another layout.
  const u8 key = 0x81;
  const i32 seven = 7;
  std::vector<u8> one(4);
  ASSERT_EQ(tm.Store(NxLONG_T, one.data(), &seven, key, 1), 4u);
  struct Case {
    u32 count;
    u32 read;
  } cases[] = {{1, 4}, {4, 4}, {252, 4}};
  // The source holds one value of 4 bytes, so 4 bytes are read whatever count is asked for, even
  // 252.
  for (const Case& c : cases) {
    // Filled with -1 so that a value written beyond the first one shows up.
    std::vector<i32> values(c.count, -1);
    EXPECT_EQ(tm.Translate(NxLONG_T, values.data(), NX_FORMAT_MEMORY, 4 * c.count, one.data(), key, 4, c.count),
              c.read)
        << c.count;
    EXPECT_EQ(values[0], 7) << c.count;
    for (u32 i = 1; i < c.count; ++i) EXPECT_EQ(values[i], -1) << c.count;
  }
  const std::vector<i32> four = {1, 2, 3, 4};
  std::vector<u8> eight(8);
  // Four values would need 16 bytes. The target takes two whole ones, and the result is the 8
  // bytes written. The length 0 for the values in memory sets no limit; only the stored side is
  // bounded.
  EXPECT_EQ(tm.Translate(NxLONG_T, eight.data(), key, 8, four.data(), NX_FORMAT_MEMORY, 0, 4), 8u);
  i32 back[2] = {};
  ASSERT_EQ(tm.Load(NxLONG_T, back, eight.data(), key, 2), 8u);
  EXPECT_EQ(back[0], 1);
  EXPECT_EQ(back[1], 2);
  // Too short for one value: nothing is read.
  i32 untouched = -1;
  // 3 bytes are less than one value of 4, so the result is 0 and the target keeps its -1.
  EXPECT_EQ(tm.Translate(NxLONG_T, &untouched, NX_FORMAT_MEMORY, 4, one.data(), key, 3, 1), 0u);
  EXPECT_EQ(untouched, -1);
  // A stored blob is loaded only when its whole image is inside the source.
  std::vector<u8> blob = {0xFF, 0x00, 0x00, 0x00};
  NxBlob loaded;
  // An incomplete image is refused as a whole, with 0 bytes read, and not loaded in part.
  EXPECT_EQ(tm.Translate(NxBLOB_T, &loaded, NX_FORMAT_MEMORY, sizeof loaded, blob.data(), 1, 4, 1), 0u);
}
