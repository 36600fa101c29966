// The class mapping: unique class ids handed out per sub-dictionary, the
// five look-ups and their first-wins or later-wins keys, deletes, the
// printed form, and the stored record (its bytes, older records, damaged
// and truncated records, failed stores).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "inc/nxbase.h"
#include "inc/nxclassmapping.h"
#include "inc/nxerror.h"
#include "inc/nxodcons.h"
#include "inc/tools/memfile.h"
#include "nxcore/inc/nxadmin.h"
#include "nxcore/test/config/config_test_util.h"

namespace {

NxClassId Id(u16 number, u16 version) { return NxClassId(number, version); }

// A std::string must not be built from a null pointer, so a string without text becomes the empty
// one.
std::string Text(const NxString& s) { return s.StrGet() != nullptr ? s.StrGet() : ""; }

// Makes the entry and, as the master's update does, moves the next free
// unique number past it.
NxClassMappingEntry* Make(NxClassMapping& m, NxClassId local, u16 dictId, const char* name,
                          int flags = 0) {
  // On failure the entry stays null and the test goes on, because a function that returns a value
  // cannot use ASSERT. Kept local ids do not move the next free number, since they are not drawn
  // from it. Callers may repeat UpdateHighestId, as the number never goes back.
  NxClassMappingEntry* e = nullptr;
  EXPECT_EQ(m.MakeNewEntry(local, dictId, NxString(name), flags, e), 0)
      << local.classNumber << "v" << local.version << " of " << dictId;
  if (e != nullptr && (flags & NxClassMapping::kKeepLocalId) == 0) {
    m.UpdateHighestId(e->uniqueClassId);
  }
  return e;
}

// Three rules decide the number: a class already mapped in its sub-dictionary keeps the one it
// has, a new class gets the next free one, and kKeepLocalId takes over the local id. The version
// is carried over from the local id each time.
TEST(ClassMappingIds, UniqueIdsFollowTheSubDictionaryAndTheNextFreeNumber) {
  NxClassMapping m;
  NxClassId unique;
  // A fresh mapping starts at the master's first class number.
  ASSERT_EQ(m.GenerateUniqueId(unique, Id(100, 1), 3, 0), 0);
  EXPECT_EQ(unique.classNumber, NxMASTERDICTMINCLASSID);
  EXPECT_EQ(unique.version, 1);
  NxClassMappingEntry* first = Make(m, Id(100, 1), 3, "A");
  ASSERT_NE(first, nullptr);
  m.UpdateHighestId(first->uniqueClassId);
  EXPECT_EQ(m.NextFreeUniqueId(), NxMASTERDICTMINCLASSID + 1);

  // The class's second version in the same sub-dictionary keeps its number;
  // the same class number of another sub-dictionary is another class.
  NxClassMappingEntry* second = Make(m, Id(100, 2), 3, "A");
  EXPECT_EQ(second->uniqueClassId.classNumber, NxMASTERDICTMINCLASSID);
  EXPECT_EQ(second->uniqueClassId.version, 2);
  // Local id 100v1 is known from sub-dictionary 3, yet in sub-dictionary 4 it gets the next
  // number, 10001.
  NxClassMappingEntry* other = Make(m, Id(100, 1), 4, "B");
  EXPECT_EQ(other->uniqueClassId.classNumber, NxMASTERDICTMINCLASSID + 1);

  // Kept local ids are the unique ids; a taken one cannot be kept.
  NxClassMappingEntry* kept = Make(m, Id(120, 1), 5, "C", NxClassMapping::kKeepLocalId);
  EXPECT_EQ(kept->uniqueClassId.classNumber, 120);
  NxClassMappingEntry* clash = nullptr;
  // Unlike a generated number, a kept id cannot move aside: 120v1 already belongs to
  // sub-dictionary 5, so the entry is refused and the pointer stays null.
  EXPECT_EQ(m.MakeNewEntry(Id(120, 1), 6, NxString("D"), NxClassMapping::kKeepLocalId, clash),
            ERR_NX_CLASSID_NOT_UNIQUE);
  EXPECT_EQ(clash, nullptr);

  // The same local id of the same sub-dictionary is there already.
  NxClassMappingEntry* again = nullptr;
  EXPECT_EQ(m.MakeNewEntry(Id(100, 2), 3, NxString("A"), 0, again), ERR_NX_DUPLICATE_ENTRY);
  // A duplicate is an error, but the caller still receives the entry that is already there, where
  // a clash of kept ids hands out none.
  EXPECT_EQ(again, second);
  // The four are the two versions of A, then B and C; the refused clash and the duplicate added
  // nothing.
  EXPECT_EQ(m.GetNumEntries(), 4u);
}

// Moves the counter to the end of the user range at once instead of making thousands of entries.
// With the last but one number marked as used, exactly one remains.
TEST(ClassMappingIds, TheNumbersEndAtTheLastUserClassId) {
  NxClassMapping m;
  m.UpdateHighestId(Id(NxMAX_USER_CLASSID - 1, 1));
  NxClassMappingEntry* last = Make(m, Id(100, 1), 1, "Last");
  EXPECT_EQ(last->uniqueClassId.classNumber, NxMAX_USER_CLASSID);
  m.UpdateHighestId(last->uniqueClassId);
  // The first ODBC class id serves as the mark for no number left, so it is not handed out itself.
  EXPECT_EQ(m.NextFreeUniqueId(), NxSMALLEST_ODBC_CLASSID);
  NxClassMappingEntry* none = nullptr;
  EXPECT_EQ(m.MakeNewEntry(Id(101, 1), 1, NxString("More"), 0, none), ERR_NX_OUT_OF_CLASS_IDS);
  EXPECT_EQ(none, nullptr);
  // Never past the first ODBC class id, and never backwards.
  m.UpdateHighestId(Id(65500, 1));
  EXPECT_EQ(m.NextFreeUniqueId(), NxSMALLEST_ODBC_CLASSID);
  m.UpdateHighestId(Id(10, 1));
  EXPECT_EQ(m.NextFreeUniqueId(), NxSMALLEST_ODBC_CLASSID);
  // Versions of a class already mapped still get their number.
  NxClassMappingEntry* newer = Make(m, Id(100, 2), 1, "Last");
  // The number comes from the version already mapped and not from the counter, so it works
  // although the range is used up.
  EXPECT_EQ(newer->uniqueClassId.classNumber, NxMAX_USER_CLASSID);
}

// 1023 characters are the longest name that is kept. One more drops the name as a whole instead of
// cutting it short, and the entry is still made without an error.
TEST(ClassMappingIds, NamesLongerThan1023CharactersAreKeptEmpty) {
  NxClassMapping m;
  const std::string longest(1023, 'n');
  const std::string tooLong(1024, 'n');
  NxClassMappingEntry* kept = Make(m, Id(100, 1), 1, longest.c_str());
  NxClassMappingEntry* dropped = Make(m, Id(101, 1), 1, tooLong.c_str());
  EXPECT_EQ(Text(kept->typeName), longest);
  EXPECT_EQ(Text(dropped->typeName), "");
  // Creation flag bit 1 marks the entry.
  NxClassMappingEntry* marked = Make(m, Id(102, 1), 1, "M", NxClassMapping::kCreateFlagged);
  EXPECT_EQ(marked->transFlags, NxClassMappingTransEntry::kCreatedFlagged);
  EXPECT_EQ(kept->transFlags, 0);
}

// Two versions of one class in sub-dictionary 1 (local 100), and a class
// of sub-dictionary 2 with the same type name (local 100 as well).
class ClassMappingLookups : public ::testing::Test {
 protected:
  // Gives v1 the unique id 10000v1, v2 10000v2 and other 10001v1, at positions 0, 1 and 2. The
  // shared type name and the shared local number are there to show which entry a partial key
  // returns.
  void SetUp() override {
    v1 = Make(m, Id(100, 1), 1, "Person");
    m.UpdateHighestId(v1->uniqueClassId);
    v2 = Make(m, Id(100, 2), 1, "Person");
    other = Make(m, Id(100, 1), 2, "Person");
    m.UpdateHighestId(other->uniqueClassId);
  }
  NxClassMapping m;
  NxClassMappingEntry* v1 = nullptr;
  NxClassMappingEntry* v2 = nullptr;
  NxClassMappingEntry* other = nullptr;
};

// A full id with its version leads to exactly one entry. A key without a version can fit several,
// and then the entry made first wins: the bare number and the name both give v1 although v2
// matches as well.
TEST_F(ClassMappingLookups, EachKeyFindsItsEntry) {
  const u16 unique1 = v1->uniqueClassId.classNumber;
  const u16 unique2 = other->uniqueClassId.classNumber;
  NxClassMappingEntry* found = nullptr;
  EXPECT_EQ(m.GetEntryByUniqueId(Id(unique1, 2), found), 0);
  EXPECT_EQ(found, v2);
  EXPECT_EQ(m.GetEntryByUniqueId(unique1, found), 0);
  EXPECT_EQ(found, v1);
  EXPECT_EQ(m.GetEntryByUniqueId(unique2, found), 0);
  EXPECT_EQ(found, other);
  EXPECT_EQ(m.GetEntryByLocalId(Id(100, 1), 2, found), 0);
  EXPECT_EQ(found, other);
  EXPECT_EQ(m.GetEntryByLocalId(Id(100, 2), 1, found), 0);
  EXPECT_EQ(found, v2);
  // The explicit u16 types choose the look-up by class number and sub-dictionary, which takes no
  // version.
  EXPECT_EQ(m.GetEntryByLocalId(u16{100}, u16{1}, found), 0);
  EXPECT_EQ(found, v1);
  EXPECT_EQ(m.GetEntryByName(NxString("Person"), found), 0);
  EXPECT_EQ(found, v1);
  EXPECT_EQ(m.GetEntryByOffset(2, found), 0);
  EXPECT_EQ(found, other);
}

// Every look-up has the same signature, so the rows can hold plain function pointers; lambdas
// without captures convert to them. The unique number is passed in because it is known only once
// the set-up has run.
TEST_F(ClassMappingLookups, AbsentKeysAnswerKeyNotFoundAndNoEntry) {
  const u16 unique1 = v1->uniqueClassId.classNumber;
  struct Case {
    const char* what;
    int (*lookup)(NxClassMapping&, u16, NxClassMappingEntry*&);
    int rc;
  } cases[] = {
      {"unique version 3",
       [](NxClassMapping& map, u16 u, NxClassMappingEntry*& e) {
         return map.GetEntryByUniqueId(Id(u, 3), e);
       },
       ERR_NX_KEY_NOT_FOUND},
      {"unique number 9999",
       [](NxClassMapping& map, u16, NxClassMappingEntry*& e) {
         const unsigned short n = 9999;
         return map.GetEntryByUniqueId(n, e);
       },
       ERR_NX_KEY_NOT_FOUND},
      {"local id of dict 3",
       [](NxClassMapping& map, u16, NxClassMappingEntry*& e) {
         return map.GetEntryByLocalId(Id(100, 1), 3, e);
       },
       ERR_NX_KEY_NOT_FOUND},
      {"local number 101",
       [](NxClassMapping& map, u16, NxClassMappingEntry*& e) {
         return map.GetEntryByLocalId(u16{101}, u16{1}, e);
       },
       ERR_NX_KEY_NOT_FOUND},
      {"name",
       [](NxClassMapping& map, u16, NxClassMappingEntry*& e) {
         return map.GetEntryByName(NxString("Nobody"), e);
       },
       ERR_NX_KEY_NOT_FOUND},
      {"position 3",
       [](NxClassMapping& map, u16, NxClassMappingEntry*& e) { return map.GetEntryByOffset(3, e); },
       ERR_NX_RANGE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts at a real entry, so the null check proves that a failed look-up clears the caller's
    // pointer.
    NxClassMappingEntry* e = v1;
    EXPECT_EQ(c.lookup(m, unique1, e), c.rc);
    EXPECT_EQ(e, nullptr);
  }
}

// Full ids vanish with their entry, while shared keys pass to the next entry that has them. After
// v1 goes, v2 answers for the number, the local number and the name.
TEST_F(ClassMappingLookups, ADeletedEntryIsFoundNoMoreAndItsSharedKeysPassOn) {
  // The number is copied before the entry is deleted, so the later look-ups need nothing from the
  // entry itself.
  const u16 unique1 = v1->uniqueClassId.classNumber;
  ASSERT_EQ(m.DeleteEntry(v1), 0);
  NxClassMappingEntry* e = nullptr;
  EXPECT_EQ(m.GetEntryByUniqueId(Id(unique1, 1), e), ERR_NX_KEY_NOT_FOUND);
  EXPECT_EQ(m.GetEntryByLocalId(Id(100, 1), 1, e), ERR_NX_KEY_NOT_FOUND);
  // The keys it held first go to the entries that share them.
  EXPECT_EQ(m.GetEntryByUniqueId(unique1, e), 0);
  EXPECT_EQ(e, v2);
  EXPECT_EQ(m.GetEntryByLocalId(u16{100}, u16{1}, e), 0);
  EXPECT_EQ(e, v2);
  EXPECT_EQ(m.GetEntryByName(NxString("Person"), e), 0);
  EXPECT_EQ(e, v2);
  EXPECT_EQ(m.GetNumEntries(), 2u);
  // The positions close up after a delete: v2 moves from 1 to 0.
  EXPECT_EQ(m.GetEntryByOffset(0, e), 0);
  EXPECT_EQ(e, v2);

  ASSERT_EQ(m.DeleteEntry(v2), 0);
  EXPECT_EQ(m.GetEntryByName(NxString("Person"), e), 0);
  // The name is shared across sub-dictionaries, so it now passes to the class of sub-dictionary 2.
  // The numbers do not: other has the unique number 10001 and belongs to another sub-dictionary,
  // so both number look-ups find nothing.
  EXPECT_EQ(e, other);
  EXPECT_EQ(m.GetEntryByUniqueId(unique1, e), ERR_NX_KEY_NOT_FOUND);
  EXPECT_EQ(m.GetEntryByLocalId(u16{100}, u16{1}, e), ERR_NX_KEY_NOT_FOUND);

  m.Clear();
  EXPECT_EQ(m.GetNumEntries(), 0u);
  EXPECT_EQ(m.GetEntryByName(NxString("Person"), e), ERR_NX_KEY_NOT_FOUND);
}

// Positions of derived ids count from 0, so with two of them position 2 is already out of range,
// for reading and for deleting. The text is compared whole, which fixes the spaces and tabs as
// well.
TEST(ClassMappingEntry, DerivedIdsAndThePrintedForm) {
  NxClassMapping m;
  NxClassMappingEntry* e = Make(m, Id(100, 2), 7, "Person", NxClassMapping::kCreateFlagged);
  ASSERT_EQ(e->AppendPersDerived(Id(10001, 1)), 0);
  ASSERT_EQ(e->AppendPersDerived(Id(10002, 3)), 0);
  NxClassId d;
  EXPECT_EQ(e->GetPersDerived(1, d), 0);
  EXPECT_EQ(d.classNumber, 10002);
  EXPECT_EQ(e->GetPersDerived(2, d), ERR_NX_RANGE);
  EXPECT_EQ(e->DeletePersDerived(2), ERR_NX_RANGE);

  nxtest::StringStream out;
  out << *e;
  EXPECT_EQ(out.text,
            "\ttypeName=      Person\n"
            "\tschemaClassId= 100v2\n"
            "\tdictId=        7\n"
            "\tuniqueClassId= 10000v2\n"
            "\tnumDerivedIds= 2\n"
            "\t\t10001v1\n"
            "\t\t10002v3\n"
            "\tflags(trans.)= 2\n");
  // Only flag 2 is printed.
  e->transFlags = NxClassMappingTransEntry::kMet;
  ASSERT_EQ(e->DeletePersDerived(0), 0);
  // One derived id is left after position 0 was removed; the call without a position takes it, and
  // the list prints as empty.
  ASSERT_EQ(e->DeletePersDerived(), 0);
  nxtest::StringStream again;
  again << *e;
  EXPECT_NE(again.text.find("\tnumDerivedIds= 0\n\tflags(trans.)= 0\n"), std::string::npos);
}

// ---------------------------------------------------------------------------
// The stored record

constexpr u32 kHeader = 12;

// Keeps internal records in memory; a store can be made to fail.
class RecordAdmin : public NxAdmin {
 public:
  // Sets where the payload of a record begins, so the first 12 bytes are left to the header and
  // the mapping's own data follow them.
  RecordAdmin() { SetInternalRecordPayloadOffset(kHeader); }
  int StoreInternalRecord(MemFile* record, u16 slot) override {
    // Returns before anything is changed, so a failed store leaves the earlier record in place.
    if (storeFails != 0) return storeFails;
    slot_ = slot;
    stored.assign(record->GetPtr(0), record->GetPtr(0) + record->SizeGet());
    return 0;
  }
  int LoadInternalRecord(MemFile* record, u16 slot) override {
    if (loadFails != 0) return loadFails;
    // An absent record is not an error: the call succeeds and leaves the memory file as it was,
    // which LoadFromBase has to take for an empty mapping.
    if (slot != slot_ || stored.empty()) return 0;
    // A short write is turned into an error, so a test cannot go on with half a record.
    return record->Put(stored.data(), 0, static_cast<int>(stored.size())) ==
                   static_cast<int>(stored.size())
               ? 0
               : ERR_NX_MEMORY;
  }
  std::vector<u8> stored;
  int storeFails = 0;
  int loadFails = 0;

 private:
  // Starts at the slot of the mapping, so a test may fill stored by hand and load it without a
  // store before.
  u16 slot_ = NxClassMapping::kRecordSlot;
};

class MappingBase : public NxBase {
 public:
  MappingBase() { SetAdmin(&admin); }
  // The administration is destroyed before the base class destructor runs, so the base must let go
  // of it first.
  ~MappingBase() override { SetAdmin(nullptr); }
  // The mode is what SaveToBase is tested against: the default 0x0004 lets it write, and 0x0001
  // makes it refuse.
  unsigned short GetOpenMode() const override { return mode; }
  RecordAdmin admin;
  unsigned short mode = 0x0004;
};

// The record must be at least as long as the header, or the start would lie behind the end.
std::vector<u8> Body(const std::vector<u8>& record) {
  return std::vector<u8>(record.begin() + kHeader, record.end());
}

// Makes three entries: A as 10000v1 with one derived id, and B as 10001v1 and 10001v2, so the next
// free number is 10002. The record thus holds a list with an id, empty lists and a class with two
// versions. It returns nothing because ASSERT needs a void function.
void FillSample(NxClassMapping& m) {
  NxClassMappingEntry* a = Make(m, Id(100, 1), 1, "A");
  m.UpdateHighestId(a->uniqueClassId);
  ASSERT_EQ(a->AppendPersDerived(Id(10001, 1)), 0);
  NxClassMappingEntry* b = Make(m, Id(101, 1), 2, "B");
  m.UpdateHighestId(b->uniqueClassId);
  Make(m, Id(101, 2), 2, "B");
}

// The entries as text, in stored order.
std::string Dump(NxClassMapping& m) {
  std::string text;
  NxClassMappingEntry* e = nullptr;
  // Runs until the position behind the last entry is refused, so no count is needed.
  for (unsigned int i = 0; m.GetEntryByOffset(i, e) == 0; ++i) {
    nxtest::StringStream out;
    // The cast chooses the output of the stored part, so two mappings are compared by what a
    // record keeps and not by their transient flags.
    out << static_cast<const NxClassMappingPersEntry&>(*e);
    text += out.text;
  }
  return text;
}

// Compares every byte of the payload. Numbers stand with the low byte first: 0x0164 is stored as
// 0x64, 0x01, which a value below 256 would not show. The 46 bytes are 10 for the head, 16 for the
// ids and the dictionary, 10 for the name and 10 for the derived ids.
TEST(ClassMappingRecord, SavedInVersionOneWithItsLengthWords) {
  MappingBase base;
  NxClassMapping m;
  NxClassMappingEntry* e = Make(m, Id(0x0164, 2), 3, "AB");
  ASSERT_EQ(e->AppendPersDerived(Id(0x2711, 1)), 0);
  ASSERT_EQ(m.SaveToBase(&base), 0);
  ASSERT_EQ(base.admin.stored.size(), kHeader + 46);
  const std::vector<u8> body = Body(base.admin.stored);
  std::vector<u8> expected = {
      1, 0, 0, 0,  // version
      0x11, 0x27,  // next free unique number: 10001
      1, 0, 0, 0,  // one entry
      4, 0, 0x64, 0x01, 2, 0,  // local id with its length word
      3, 0,                    // dictionary id
      4, 0, 4, 0, 0x10, 0x27, 2, 0,  // unique id with its two length words
  };
  // The name: its stored length, then its stored form (length of what
  // follows, code set, language, the characters, 0x00, 0xFF).
  ASSERT_GE(body.size(), expected.size() + 2);
  // Put together from two bytes, low one first. For "AB" it is 8: two for the inner length, two
  // for code set and language, two characters and two end marks. The inner length leaves out
  // itself and is 6.
  const u16 nameSize = static_cast<u16>(body[expected.size()] | (body[expected.size() + 1] << 8));
  EXPECT_EQ(nameSize, 8);
  expected.push_back(8);
  expected.push_back(0);
  expected.push_back(6);
  expected.push_back(0);
  // Taken from the record itself, so code set and language are not checked. The size of expected
  // is the index of the byte about to be added, which keeps both sequences in step.
  expected.push_back(body[expected.size()]);      // code set
  expected.push_back(body[expected.size()]);      // language
  for (u8 c : {u8{'A'}, u8{'B'}, u8{0x00}, u8{0xFF}}) expected.push_back(c);
  // The count of derived ids takes four bytes, then comes 10001v1. A derived id has one length
  // word, like the local id, where the unique id has two.
  for (u8 c : {u8{1}, u8{0}, u8{0}, u8{0}, u8{4}, u8{0}, u8{0x11}, u8{0x27}, u8{1}, u8{0}}) {
    expected.push_back(c);
  }
  EXPECT_EQ(body, expected);
}

// Compares the entries in their order as well as the next free number; if that number were lost,
// new classes could get unique ids already in use.
TEST(ClassMappingRecord, ALoadedMappingIsTheSavedOne) {
  MappingBase base;
  NxClassMapping saved;
  FillSample(saved);
  ASSERT_EQ(saved.SaveToBase(&base), 0);

  NxClassMapping loaded;
  ASSERT_EQ(loaded.LoadFromBase(&base), 0);
  EXPECT_EQ(Dump(loaded), Dump(saved));
  EXPECT_EQ(loaded.NextFreeUniqueId(), saved.NextFreeUniqueId());
  // Loaded entries are registered in every index.
  NxClassMappingEntry* e = nullptr;
  EXPECT_EQ(loaded.GetEntryByLocalId(Id(101, 2), 2, e), 0);
  EXPECT_EQ(loaded.GetEntryByName(NxString("B"), e), 0);
  // Both versions of B share the name, and version 1 is found, so the first entry wins after
  // loading just as it did before saving.
  EXPECT_EQ(e->schemaClassId.version, 1);
  // A mapping with entries does not load over them.
  EXPECT_NE(loaded.LoadFromBase(&base), 0);
  EXPECT_EQ(loaded.GetNumEntries(), 3u);
}

// This form is shorter: the local id and the unique id take four bytes each instead of six and
// eight, and the name begins directly with its inner length. That is 5 for "B": code set,
// language, one character and two end marks.
TEST(ClassMappingRecord, AVersionTwoRecordWithoutLengthWordsLoads) {
  MappingBase base;
  std::vector<u8> record(kHeader, 0);
  const u8 body[] = {
      2, 0, 0, 0, 0x12, 0x27, 1, 0, 0, 0,            // version 2, next 10002, one entry
      0x65, 0, 1, 0,                                 // local 101v1
      2, 0,                                          // dictionary 2
      0x11, 0x27, 1, 0,                              // unique 10001v1
      5, 0, 0, 0, 'B', 0x00, 0xFF,                   // "B" (code set 0, language 0)
      1, 0, 0, 0, 0x12, 0x27, 1, 0,                  // one derived: 10002v1
  };
  record.insert(record.end(), body, body + sizeof body);
  base.admin.stored = record;
  NxClassMapping m;
  ASSERT_EQ(m.LoadFromBase(&base), 0);
  EXPECT_EQ(m.NextFreeUniqueId(), 10002);
  NxClassMappingEntry* e = nullptr;
  ASSERT_EQ(m.GetEntryByUniqueId(Id(10001, 1), e), 0);
  EXPECT_EQ(Text(e->typeName), "B");
  EXPECT_EQ(e->dictId, 2);
  NxClassId d;
  EXPECT_EQ(e->GetPersDerived(0, d), 0);
  EXPECT_EQ(d.classNumber, 10002);
  // Saved again, it is version 1.
  ASSERT_EQ(m.SaveToBase(&base), 0);
  // The first byte behind the header is the low byte of the version.
  EXPECT_EQ(base.admin.stored[kHeader], 1);
}

// There are two forms of nothing: no stored bytes at all, and a record that ends with its header.
// Both load with success and leave the next free number at its start.
TEST(ClassMappingRecord, NoRecordIsAnEmptyMapping) {
  MappingBase base;
  NxClassMapping m;
  EXPECT_EQ(m.LoadFromBase(&base), 0);
  EXPECT_EQ(m.GetNumEntries(), 0u);
  EXPECT_EQ(m.NextFreeUniqueId(), NxMASTERDICTMINCLASSID);
  base.admin.stored.assign(kHeader, 0);  // the header alone
  EXPECT_EQ(m.LoadFromBase(&base), 0);
  EXPECT_EQ(m.GetNumEntries(), 0u);
}

// Every cut of a stored record and every single damaged byte either loads
// whole or gives a clear error with an empty mapping, never a crash.
TEST(ClassMappingRecord, ATruncatedOrDamagedRecordLoadsNothing) {
  MappingBase base;
  NxClassMapping saved;
  FillSample(saved);
  ASSERT_EQ(saved.SaveToBase(&base), 0);
  const std::vector<u8> whole = base.admin.stored;
  // Begins one byte behind the header, since a record of the header alone counts as empty and
  // loads. Every longer cut must be refused, even one that ends exactly between two entries,
  // because the entry count then promises more than is there.
  for (size_t cut = kHeader + 1; cut < whole.size(); ++cut) {
    SCOPED_TRACE(cut);
    base.admin.stored.assign(whole.begin(), whole.begin() + static_cast<long>(cut));
    NxClassMapping m;
    EXPECT_EQ(m.LoadFromBase(&base), ERR_NX_MAPPING_TABLE_CORRUPT);
    EXPECT_EQ(m.GetNumEntries(), 0u);
    EXPECT_EQ(m.NextFreeUniqueId(), NxMASTERDICTMINCLASSID);
  }
  // Damage to the header is left out. A changed byte may still give a valid record, for example
  // with another dictionary id, or may equal the old value, so success is accepted. What is fixed
  // is the failure: one error code and no entries left from the part read before it.
  for (size_t at = kHeader; at < whole.size(); ++at) {
    for (u8 value : {u8{0x00}, u8{0x7F}, u8{0xFF}}) {
      base.admin.stored = whole;
      base.admin.stored[at] = value;
      NxClassMapping m;
      const int rc = m.LoadFromBase(&base);
      if (rc != 0) {
        EXPECT_EQ(rc, ERR_NX_MAPPING_TABLE_CORRUPT) << at;
        EXPECT_EQ(m.GetNumEntries(), 0u) << at;
      }
    }
  }
}

// Each record breaks one rule. The huge entry count has no bytes behind it. The two entries with
// local id 101v1 in dictionary 2 differ in their unique ids, 10001 and 10002, so only the local id
// clashes. The last name has the right length, but 'x' and 'y' stand where 0x00 and 0xFF belong.
TEST(ClassMappingRecord, RecordsThatCannotBeAMappingAreRefused) {
  struct Case {
    const char* what;
    std::vector<u8> body;
  } cases[] = {
      {"version 3", {3, 0, 0, 0, 0x10, 0x27, 0, 0, 0, 0}},
      {"version 0", {0, 0, 0, 0, 0x10, 0x27, 0, 0, 0, 0}},
      {"more entries than bytes", {2, 0, 0, 0, 0x10, 0x27, 0xFF, 0xFF, 0xFF, 0x7F}},
      {"one local id twice",
       {2, 0, 0, 0, 0x12, 0x27, 2, 0, 0, 0,                                      //
        0x65, 0, 1, 0, 2, 0, 0x11, 0x27, 1, 0, 4, 0, 0, 0, 0x00, 0xFF, 0, 0, 0, 0,  //
        0x65, 0, 1, 0, 2, 0, 0x12, 0x27, 1, 0, 4, 0, 0, 0, 0x00, 0xFF, 0, 0, 0, 0}},
      {"a name without its end marks",
       {2, 0, 0, 0, 0x12, 0x27, 1, 0, 0, 0,  //
        0x65, 0, 1, 0, 2, 0, 0x11, 0x27, 1, 0, 4, 0, 0, 0, 'x', 'y', 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MappingBase base;
    // Each body follows an empty header, so the refusal comes from the body and not from a record
    // that is too short.
    base.admin.stored.assign(kHeader, 0);
    base.admin.stored.insert(base.admin.stored.end(), c.body.begin(), c.body.end());
    NxClassMapping m;
    EXPECT_EQ(m.LoadFromBase(&base), ERR_NX_MAPPING_TABLE_CORRUPT);
    EXPECT_EQ(m.GetNumEntries(), 0u);
  }
}

// Errors from the administration are passed on unchanged, while a base in the wrong state is
// refused with a code of the mapping's own.
TEST(ClassMappingRecord, FailedStoresAndLoadsChangeNothing) {
  MappingBase base;
  NxClassMapping m;
  FillSample(m);
  ASSERT_EQ(m.SaveToBase(&base), 0);
  const std::vector<u8> before = base.admin.stored;
  // The mapping now differs from the stored record, so a store that got through in spite of its
  // error would show in the comparison.
  Make(m, Id(102, 1), 1, "C");

  base.admin.storeFails = ERR_NX_DISK_FULL;
  EXPECT_EQ(m.SaveToBase(&base), ERR_NX_DISK_FULL);
  EXPECT_EQ(base.admin.stored, before);
  base.admin.storeFails = 0;

  // A base not opened for writing, and one that is not open.
  base.mode = 0x0001;
  EXPECT_EQ(m.SaveToBase(&base), ERR_NX_NO_EXCLUSIVE_ACCESS);
  EXPECT_EQ(base.admin.stored, before);
  base.mode = 0x0004;
  NxBase closed;
  // A base that is not open fails the check for writing, so saving gives the same code as the
  // wrong mode, where loading from it reports ERR_NX_NOT_OPENED.
  EXPECT_EQ(m.SaveToBase(&closed), ERR_NX_NO_EXCLUSIVE_ACCESS);
  // Loading needs a mapping without entries; with the filled one the call would fail for that
  // reason alone.
  NxClassMapping empty;
  EXPECT_EQ(empty.LoadFromBase(&closed), ERR_NX_NOT_OPENED);

  base.admin.loadFails = ERR_NX_DISK_FULL;
  EXPECT_EQ(empty.LoadFromBase(&base), ERR_NX_DISK_FULL);
  EXPECT_EQ(empty.GetNumEntries(), 0u);
}

}  // namespace
