// Look-ups through the service: by a ready key, by key and reference, by
// member values with a compare operator (with the scan that finds the
// first entry the operator accepts), keys built from values, and the
// comparison of keys in an index's order.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "inc/nxerror.h"
#include "inc/nxfilterdata.h"
#include "inc/nxidxsearchkey.h"
#include "inc/internal/nxindexservice.h"
#include "inc/nxindexmp.h"
#include "inc/nxstring.h"
#include "indexservice/index_key.h"
#include "indexservice/test/lookup_fixture.h"

namespace service_test {
namespace {

// Fixture whose searches by value are reduced to a result code and one number. The number comes
// from the reference found, not from the key, so it equals the key only where each key n is stored
// with object n, as the tests here rely on after Fill. With an entry such as key 5, object 50, it
// would be 50.
class ServiceSearch : public LookupTest {
 protected:
  // SearchKey by one integer value; the key of the entry found in found.
  int ByValue(i32 value, u16 op, i32& found, NxPositionSpec* position = nullptr) {
    // A caller that wants to step on from the hit, or to look at the position afterwards, passes
    // its own; for the others a new one on the member index serves for this search alone.
    if (position == nullptr) position = NewPosition(member);
    ValueSearch search(NxLONG_T, &value, op);
    // 77 is only a recognisable mark: the operator test looks for it in the position to see that
    // the search handed its count over.
    search->entryCount = 77;
    NxRef ref;
    const int rc = world.service->SearchKey(member, position, search.get(), ref);
    // -1 stands for no hit. It cannot be mistaken for one, since the tests that use this helper
    // store positive numbers only.
    found = rc == 0 ? static_cast<i32>(RefNumber(ref)) : -1;
    return rc;
  }
};

// In this index the key holds the object id and the data holds only the class id, so the service
// has to put the reference together from both halves of the entry.
TEST_F(ServiceSearch, TheSurrogateIndexAnswersObjectAndClassIds) {
  for (u32 n = 1; n <= 3; ++n) {
    // Object n gets class 200 + n, so the class number alone shows which entry answered: 202 can
    // only come from object 2.
    Strings k({StoredOid(n)}), d({StoredClid(static_cast<u16>(200 + n))});
    ASSERT_EQ(world.service->InsertData(surrogate, k.get(), d.get()), 0);
  }
  Strings two({StoredOid(2)}), absent({StoredOid(9)});
  NxRef ref;
  ASSERT_EQ(world.service->SearchKey(surrogate, two.get(), ref), 0);
  EXPECT_EQ(ref.oid.L, 2u);
  EXPECT_EQ(ref.clid.classNumber, 202);
  EXPECT_EQ(world.service->SearchKey(surrogate, absent.get(), ref), ERR_NX_KEY_NOT_FOUND);
  // The object id alone names the entry: any reference of the object
  // finds it.
  EXPECT_EQ(world.service->SearchData(surrogate, two.get(), Ref(99, 7)), 0);
  // The reference given here has the number looked for, 9, yet it does not help: without an entry
  // under the key the search fails.
  EXPECT_EQ(world.service->SearchData(surrogate, absent.get(), Ref(9)), ERR_NX_KEY_NOT_FOUND);

  // The same look-up with a position must give the same reference and also leave the cursor on the
  // entry, which the step below proves by arriving at object 3.
  NxPositionSpec* position = NewPosition(surrogate, 0);
  NxRef placed;
  ASSERT_EQ(world.service->SearchKey(surrogate, position, two.get(), placed), 0);
  EXPECT_EQ(placed.oid.L, 2u);
  EXPECT_EQ(placed.clid.classNumber, 202);
  SeekOut out;
  ASSERT_EQ(Seek(position, 1, NxCURRENT, out, surrogate), 0);
  EXPECT_EQ(out.Key(), StoredOid(3));
  EXPECT_EQ(out.Data(), StoredClid(203));
}

// Key 5 is stored twice, with objects 50 and 51, so a search by key alone and one by key and
// reference can give different answers.
TEST_F(ServiceSearch, AMemberIndexMatchesKeyAndReferenceTogether) {
  ASSERT_EQ(Insert(5, 50), 0);
  ASSERT_EQ(Insert(5, 51), 0);
  ASSERT_EQ(Insert(6, 60), 0);
  Strings five({Key(5)}), seven({Key(7)});
  NxRef ref;
  ASSERT_EQ(world.service->SearchKey(member, five.get(), ref), 0);
  EXPECT_EQ(RefNumber(ref), 50u);  // the key's first entry
  EXPECT_EQ(world.service->SearchKey(member, seven.get(), ref), ERR_NX_KEY_NOT_FOUND);
  struct Case {
    i32 key;
    u32 object;
    int expected;
  };
  // In the row 5/60 both halves exist, but in different entries (5/50, 5/51 and 6/60), so the pair
  // must not be found. The same holds for 6/50.
  const Case cases[] = {{5, 50, 0}, {5, 51, 0}, {6, 60, 0}, {5, 60, ERR_NX_KEY_NOT_FOUND},
                        {6, 50, ERR_NX_KEY_NOT_FOUND}, {7, 50, ERR_NX_KEY_NOT_FOUND}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.key << "/" << c.object);
    Strings k({Key(c.key)});
    EXPECT_EQ(world.service->SearchData(member, k.get(), Ref(c.object)), c.expected);
    // Each row gets a new position, so no place left by an earlier row can influence the result.
    // The form with a position must agree with the one without.
    NxPositionSpec* position = NewPosition(member);
    EXPECT_EQ(world.service->SearchData(member, position, k.get(), Ref(c.object)), c.expected);
  }
  // With a position the cursor stays on the entry, ready to step on.
  NxPositionSpec* position = NewPosition(member);
  Strings k({Key(5)});
  // Object 51 is the second and last entry of key 5, so one step must reach key 6. Had the search
  // stopped at the key's first entry, 50, the step would land on key 5 again.
  ASSERT_EQ(world.service->SearchData(member, position, k.get(), Ref(51)), 0);
  SeekOut out;
  ASSERT_EQ(Seek(position, 1, NxCURRENT, out), 0);
  EXPECT_EQ(KeyOf(out.Key()), 6);
}

// Each call has one bad argument beside otherwise usable ones, so the code returned tells which
// check refused it.
TEST_F(ServiceSearch, LookUpsRefuseMissingStreamsAndForeignPositions) {
  ForeignCursor foreign;
  Strings k({Key(1)});
  NxRef ref;
  // The value's address is a mere filler: both calls that use this search are to be refused for
  // their position.
  ValueSearch search(NxLONG_T, &ref, NxCMP_EQ);
  NxPositionSpec* position = NewPosition(member);
  // Without a position a missing stream is reported with the code for an invalid index
  // specification; the form with a position, below, has a code of its own for the stream.
  EXPECT_EQ(world.service->SearchKey(member, nullptr, ref), ERR_NX_INDEX_SPEC_INVALID);
  EXPECT_EQ(world.service->SearchData(member, nullptr, ref), ERR_NX_INDEX_SPEC_INVALID);
  // The cast picks the overload. A bare nullptr would fit the data stream and the search
  // specification alike and would not compile.
  EXPECT_EQ(world.service->SearchKey(member, position, static_cast<const NxIndexDataStream*>(nullptr), ref),
            ERR_NX_INDEX_DATASTREAM_INVALID);
  EXPECT_EQ(world.service->SearchKey(member, &foreign, k.get(), ref), ERR_NX_POSITION_SPEC_INVALID);
  EXPECT_EQ(world.service->SearchData(member, &foreign, k.get(), ref), ERR_NX_POSITION_SPEC_INVALID);
  EXPECT_EQ(world.service->SearchKey(member, position, static_cast<const NxIndexSearchSpec*>(nullptr), ref),
            ERR_NX_INDEX_SEARCHSPEC_INVALID);
  EXPECT_EQ(world.service->SearchKey(member, &foreign, search.get(), ref), ERR_NX_POSITION_SPEC_INVALID);
  // For a search by values a missing position is refused with the same code as a foreign one.
  EXPECT_EQ(world.service->SearchKey(member, nullptr, search.get(), ref), ERR_NX_POSITION_SPEC_INVALID);
}

// Keys 5 to 25 without 15; the table pins what each operator answers,
// the scan beyond the bound included.
TEST_F(ServiceSearch, AnOperatorFindsTheFirstEntryItAccepts) {
  std::vector<i32> keys;
  for (i32 n = 5; n <= 25; ++n) {
    // The gap at 15 lets one set of keys cover a bound that is stored (10), one that is missing
    // between two neighbours (15), and both ends (5 and 25).
    if (n != 15) keys.push_back(n);
  }
  Fill(keys);
  struct Case {
    const char* name;
    i32 value;
    u16 op;
    int expected;
    i32 found;
  };
  // Two codes tell the failures apart. An equality without a match gives ERR_NX_KEY_NOT_FOUND,
  // while an ordering operator with no entry on its side gives ERR_NX_RANGE, as "> 25" and "< 5"
  // do. For the missing 15, ">" and ">=" both answer 16, "<" and "<=" both 14.
  const Case cases[] = {
      {"= present", 10, NxCMP_EQ, 0, 10},
      {"= missing", 15, NxCMP_EQ, ERR_NX_KEY_NOT_FOUND, -1},
      {"= below the first", 1, NxCMP_EQ, ERR_NX_KEY_NOT_FOUND, -1},
      {"> present", 10, NxCMP_GT, 0, 11},
      {"> missing", 15, NxCMP_GT, 0, 16},
      {"> the last", 25, NxCMP_GT, ERR_NX_RANGE, -1},
      {">= present", 10, NxCMP_GTE, 0, 10},
      {">= missing", 15, NxCMP_GTE, 0, 16},
      {"< present", 10, NxCMP_LT, 0, 9},
      {"< missing", 15, NxCMP_LT, 0, 14},
      {"< the first", 5, NxCMP_LT, ERR_NX_RANGE, -1},
      {"<= present", 10, NxCMP_LTE, 0, 10},
      {"<= missing", 15, NxCMP_LTE, 0, 14},
      // With a modifier the scan compares under it and stops at the bound:
      // "=" finds nothing beyond it, ">=" answers the step that passed it.
      {"= ignoring case, present", 10, NxCMP_EQ | NxCMP_IGNORECASE, 0, 10},
      {"= ignoring case, missing", 15, NxCMP_EQ | NxCMP_IGNORECASE, ERR_NX_KEY_NOT_FOUND, -1},
      {">= ignoring case, missing", 15, NxCMP_GTE | NxCMP_IGNORECASE, 0, 16},
      {"> ignoring case, present", 10, NxCMP_GT | NxCMP_IGNORECASE, 0, 11},
      {"<= ignoring case, missing", 15, NxCMP_LTE | NxCMP_IGNORECASE, 0, 14},
      {"< ignoring case, present", 10, NxCMP_LT | NxCMP_IGNORECASE, 0, 9},
      {"higher and wildcard", 10, NxCMP_EQ | NxCMP_SEARCH_MC_HIGHER | NxCMP_SEARCH_MC_WILDCARD,
       ERR_NX_ILLEGAL_PARAMETER, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    i32 found = -1;
    NxPositionSpec* position = NewPosition(member);
    EXPECT_EQ(ByValue(c.value, c.op, found, position), c.expected);
    EXPECT_EQ(found, c.found);
    if (c.expected == 0) {
      // A search marks the position: number 0, on an entry, the count the
      // search gave; a following step reaches the next entry.
      EXPECT_EQ(Local(position)->positionNumber, 0u);
      EXPECT_EQ(Local(position)->positioned, 1);
      EXPECT_EQ(Local(position)->entryCount, 77u);
      SeekOut out;
      const int next = Seek(position, 1, NxCURRENT, out);
      if (c.found == 25) {
        EXPECT_EQ(next, ERR_NX_RANGE);
      } else {
        ASSERT_EQ(next, 0);
        // The entry after 14 is 16, because 15 was never stored; everywhere else the next key is
        // one higher.
        EXPECT_EQ(KeyOf(out.Key()), c.found == 14 ? 16 : c.found + 1);
      }
    }
  }
}

// The type check and the size check must hold for the search itself and for the building of a key,
// so each bad value goes through both calls.
TEST_F(ServiceSearch, ValuesOfAnotherTypeOrBeyondTheScratchAreRefusedUnread) {
  Fill({1, 2, 3});
  i16 shortValue = 2;
  NxPositionSpec* position = NewPosition(member);
  // The member index holds NxLONG_T values. A short is refused even though its value, 2, is among
  // the stored keys; nothing converts it.
  ValueSearch wrong(NxSHORT_T, &shortValue, NxCMP_EQ);
  NxRef ref;
  EXPECT_EQ(world.service->SearchKey(member, position, wrong.get(), ref), ERR_NX_TYPE_MISMATCH);
  u8 bytes[255] = {};
  NxDozIdxSearchKey key;
  key.key = bytes;
  // On input the length is the room in the caller's buffer; a successful call replaces it by the
  // length of the key built.
  key.length = sizeof(bytes);
  EXPECT_EQ(world.service->MapSearchSpec2Key(member, wrong.get(), key), ERR_NX_TYPE_MISMATCH);

  // A string index: a 70,000-byte value does not fit the scratch.
  auto path = std::make_unique<NxIndexTypeMP>(nullptr, NxSTRING_T);
  NxIndexOpenContext context;
  context.keyDescription = path.get();
  context.dataLength = 14;
  context.expectedSize = 11;
  NxIndexSpec* strings = nullptr;
  ASSERT_EQ(world.service->CreateIndex(NxString("00101_name"), &context, strings), 0);
  world.specs.push_back(strings);
  // The context was given the raw address of this description. Moving the unique_ptr hands over
  // ownership without moving the object, so the address stays valid for as long as the world keeps
  // it.
  world.paths.push_back(std::move(path));
  const std::string huge(70000, 'x');
  NxString value(huge.c_str());
  ValueSearch big(NxSTRING_T, &value, NxCMP_EQ);
  NxPositionSpec* onStrings = NewPosition(strings);
  EXPECT_EQ(world.service->SearchKey(strings, onStrings, big.get(), ref), ERR_NX_ILLEGAL_PARAMETER);
  EXPECT_EQ(world.service->MapSearchSpec2Key(strings, big.get(), key), ERR_NX_ILLEGAL_PARAMETER);
  // The modifier sends this search through the scan rather than the direct look-up, and the value
  // has to be refused on that way too.
  ValueSearch rangeOfHuge(NxSTRING_T, &value, NxCMP_GTE | NxCMP_IGNORECASE);
  EXPECT_EQ(world.service->SearchKey(strings, onStrings, rangeOfHuge.get(), ref), ERR_NX_ILLEGAL_PARAMETER);
}

TEST_F(ServiceSearch, KeysBuiltFromValuesEqualTheStoredKeys) {
  Fill({3});
  i32 three = 3;
  ValueSearch search(NxLONG_T, &three, NxCMP_EQ);
  u8 bytes[255];
  // The fill makes bytes that were never written stand out, should the key come out longer than
  // what was stored into it.
  std::fill(std::begin(bytes), std::end(bytes), 0xAB);
  NxDozIdxSearchKey key;
  key.key = bytes;
  key.length = sizeof(bytes);
  ASSERT_EQ(world.service->MapSearchSpec2Key(member, search.get(), key), 0);
  // This checks the length as well as the bytes: if it stayed at the 255 passed in, the string
  // would be longer than Key(3) and the comparison would fail.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), key.length), Key(3));

  // Refused: a ready key, no values, no buffer.
  NxIndexSearchSpec ready;
  const std::string raw = Key(3);
  // The specification only points into raw, so raw has to outlive the last search made with it, at
  // the end of this test.
  ready.rawKey = raw.data();
  ready.rawLength = static_cast<u32>(raw.size());
  EXPECT_EQ(world.service->MapSearchSpec2Key(member, &ready, key), ERR_NX_INDEX_SEARCHSPEC_INVALID);
  NxIndexSearchSpec empty;
  EXPECT_EQ(world.service->MapSearchSpec2Key(member, &empty, key), ERR_NX_INDEX_SEARCHSPEC_INVALID);
  // It claims room for 255 bytes but names no buffer, so the length alone must not be enough to
  // pass.
  NxDozIdxSearchKey noBuffer;
  noBuffer.length = 255;
  EXPECT_EQ(world.service->MapSearchSpec2Key(member, search.get(), noBuffer), ERR_NX_ILLEGAL_PARAMETER);

  // A ready key searches as it stands.
  NxPositionSpec* position = NewPosition(member);
  NxRef ref;
  ASSERT_EQ(world.service->SearchKey(member, position, &ready, ref), 0);
  EXPECT_EQ(RefNumber(ref), 3u);
}

// The first search through a position with a filter records the key length there; later searches
// have to leave a recorded length alone.
TEST_F(ServiceSearch, AQueryFilterLearnsTheKeyLengthOnce) {
  Fill({1, 2});
  NxPositionSpec* position = NewPosition(member);
  auto* filter = new NxFilterData(Local(position));
  filter->indexStatus = new NxIndexFilterData();
  Local(position)->filter = filter;
  i32 found = 0;
  ASSERT_EQ(ByValue(2, NxCMP_EQ, found, position), 0);
  EXPECT_EQ(filter->indexStatus->keyLength, 4);
  // No integer key here is 9 bytes long, so a second recording would show at once by turning the
  // value back to 4.
  filter->indexStatus->keyLength = 9;
  ASSERT_EQ(ByValue(1, NxCMP_EQ, found, position), 0);
  EXPECT_EQ(filter->indexStatus->keyLength, 9);
}

TEST_F(ServiceSearch, KeysCompareInTheIndexOrderAndReferencesByObjectIdAlone) {
  struct Case {
    i32 a, b;
    int sign;
  };
  // The pair -5 and 3 checks that the order is the numeric one: compared as unsigned two's
  // complement bytes, -5 would come after 3.
  const Case cases[] = {{1, 2, -1}, {2, 1, 1}, {-5, 3, -1}, {7, 7, 0}};
  for (const Case& c : cases) {
    Strings a({Key(c.a)}), b({Key(c.b)});
    const int rc = world.service->CompareKeys(member, a.get(), b.get());
    // Only the sign of the result is fixed, not its size, so it is reduced to -1, 0 or 1 before
    // the comparison.
    EXPECT_EQ((rc > 0) - (rc < 0), c.sign) << c.a << " " << c.b;
  }
  Strings one({Key(1)});
  // A refusal comes back through the same int as the order, so a caller has to rule out missing
  // arguments before reading the sign.
  EXPECT_EQ(world.service->CompareKeys(member, one.get(), nullptr), ERR_NX_INDEX_DATASTREAM_INVALID);
  EXPECT_EQ(world.service->CompareKeys(nullptr, one.get(), one.get()), ERR_NX_INDEX_SPEC_INVALID);

  auto path = std::make_unique<NxIndexTypeMP>(nullptr, NxREF_T);
  NxIndexOpenContext context;
  context.keyDescription = path.get();
  context.dataLength = 14;
  context.expectedSize = 11;
  NxIndexSpec* refs = nullptr;
  ASSERT_EQ(world.service->CreateIndex(NxString("00102_friend"), &context, refs), 0);
  world.specs.push_back(refs);
  world.paths.push_back(std::move(path));
  // The first two name object 4 under the classes 100 and 300 and must compare equal; the third
  // has the class of the first but object 5, and must sort after it.
  Strings ofA({StoredRef(Ref(4, 100))}), ofB({StoredRef(Ref(4, 300))}), other({StoredRef(Ref(5, 100))});
  EXPECT_EQ(world.service->CompareKeys(refs, ofA.get(), ofB.get()), 0);
  EXPECT_LT(world.service->CompareKeys(refs, ofA.get(), other.get()), 0);
}

// Stored keys of one or two integer members, the second descending.
TEST(ServiceCompare, DescendingMembersCompareNegated) {
  NxTypeMgr& types = LookupTypes();
  // Each value takes four bytes and the members follow one another without a gap: {1, 9} becomes
  // an eight-byte key, {1} a four-byte one.
  auto stored = [&](std::vector<i32> values) {
    std::string key;
    for (i32 v : values) {
      std::string part(4, '\0');
      (void)types.Store(NxLONG_T, part.data(), &v, static_cast<u8>(1 | 0x80), 1);
      key += part;
    }
    return key;
  };
  membdsc_t single[1];
  single[0].length = 4;
  single[0].typeId = NxLONG_T;
  single[0].flags = IDX_MEMB_DESCENDING;
  // A key of several members is described by a header first and then one descriptor for each
  // member. The header's length, 8, is the sum of the two members' lengths, and the count passed
  // with it, 3, includes the header.
  membdsc_t pair[3];
  pair[0].length = 8;
  pair[0].typeId = kIdxGroupHeader;
  pair[0].flags = 3;
  pair[1].length = 4;
  pair[1].typeId = NxLONG_T;
  pair[2] = single[0];
  struct Case {
    const char* name;
    membdsc_t* descriptors;
    u16 count;
    std::vector<i32> a, b;
    int sign;
  };
  // For {1, 9} against {1, 3} the first members tie; 9 is above 3, and the descending flag turns
  // that into -1. In the last row {1} ends after the tie, so the remaining member of the longer
  // key is not counted and the result is 0.
  const Case cases[] = {
      {"descending single", single, 1, {1}, {2}, 1},
      {"descending single, equal", single, 1, {2}, {2}, 0},
      {"first member decides", pair, 3, {1, 9}, {2, 0}, -1},
      {"descending second member", pair, 3, {1, 9}, {1, 3}, -1},
      {"descending second member, other way", pair, 3, {1, 3}, {1, 9}, 1},
      {"shorter key equal so far", pair, 3, {1}, {1, 3}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string a = stored(c.a), b = stored(c.b);
    const int rc = NxBPlusTreeIndexService::_Compare(&types, c.count, c.descriptors, static_cast<u32>(a.size()),
                                                     reinterpret_cast<u8*>(a.data()), static_cast<u32>(b.size()),
                                                     reinterpret_cast<u8*>(b.data()), 129, 16);
    EXPECT_EQ((rc > 0) - (rc < 0), c.sign);
  }
  std::string a = stored({1});
  EXPECT_EQ(NxBPlusTreeIndexService::_Compare(&types, 1, single, 0, nullptr, 4, reinterpret_cast<u8*>(a.data()),
                                              129, 16),
            0);  // an empty key compares equal
}

// String values pass through the type's bounds before they become keys.
TEST_F(ServiceSearch, StringValuesFindTheirKeys) {
  auto path = std::make_unique<NxIndexTypeMP>(nullptr, NxSTRING_T);
  NxIndexOpenContext context;
  context.keyDescription = path.get();
  context.dataLength = 14;
  context.expectedSize = 11;
  NxIndexSpec* strings = nullptr;
  ASSERT_EQ(world.service->CreateIndex(NxString("00101_name"), &context, strings), 0);
  world.specs.push_back(strings);
  world.paths.push_back(std::move(path));
  for (const char* text : {"apple", "banana", "cherry"}) {
    NxString value(text);
    u8 key[254] = {};
    // The key is built by the type manager from the same kind of value the searches take. The
    // return value is the number of bytes used, and only those go into the index, not the whole
    // buffer.
    const u32 n = LookupTypes().Translate(NxSTRING_T, key, 161, sizeof(key), &value, NX_FORMAT_MEMORY, 0, 1);
    // The object number is the text's first letter, so a hit can be read back from the reference
    // as a character: 'b' for banana.
    Strings k({std::string(reinterpret_cast<char*>(key), n)}), d({StoredRef(Ref(static_cast<u32>(text[0])))});
    ASSERT_EQ(world.service->InsertData(strings, k.get(), d.get()), 0);
  }
  struct Case {
    const char* value;
    u16 op;
    int expected;
    char found;
  };
  // "blue" is not stored and sorts between banana and cherry, so equality fails while ">=" moves
  // on to cherry. Nothing follows cherry, hence the range error.
  const Case cases[] = {{"banana", NxCMP_EQ, 0, 'b'},  {"banana", NxCMP_GT, 0, 'c'},
                        {"banana", NxCMP_LT, 0, 'a'},  {"blue", NxCMP_EQ, ERR_NX_KEY_NOT_FOUND, 0},
                        {"blue", NxCMP_GTE, 0, 'c'},   {"cherry", NxCMP_GT, ERR_NX_RANGE, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.value << " " << c.op);
    NxString value(c.value);
    ValueSearch search(NxSTRING_T, &value, c.op);
    NxRef ref;
    NxPositionSpec* p = NewPosition(strings);
    ASSERT_EQ(world.service->SearchKey(strings, p, search.get(), ref), c.expected);
    if (c.expected == 0) {
      EXPECT_EQ(static_cast<char>(RefNumber(ref)), c.found);
    }
  }
}

// One position taking searches and steps in turn: each search moves the
// position to the entry it found, a step refused at either end keeps the
// place, and a search that found nothing is followed by one that starts
// afresh.
TEST_F(ServiceSearch, SearchesAndStepsOnOnePositionEachStartWhereTheLastLeftIt) {
  Fill({10, 20, 30, 40});
  // All rows share this position, so their order matters: each one starts from the place the row
  // before it left.
  NxPositionSpec* p = NewPosition(member);
  struct Case {
    const char* what;
    u16 op;  // 0: a step by count from the current entry
    i32 value;
    int count;
    int expected;
    i32 at;  // the entry the position stands on afterwards; -1: not checked
  };
  // The place moves 20, 30, 10, stays at 10 when the step back is refused, then goes to 40 and
  // stays there through both refused steps. A step of 7 is refused as a whole, not cut short at
  // the last entry. After the failed search "> 25" finds 30, and two steps back lead to 10.
  const Case cases[] = {
      {"found by the scan", NxCMP_GTE | NxCMP_IGNORECASE, 15, 0, 0, 20},
      {"the next entry", 0, 0, 1, 0, 30},
      {"found behind", NxCMP_EQ, 10, 0, 0, 10},
      {"refused before the first", 0, 0, -1, ERR_NX_RANGE, 10},
      {"found by the scan, ahead", NxCMP_LTE | NxCMP_IGNORECASE, 45, 0, 0, 40},
      {"refused past the last", 0, 0, 1, ERR_NX_RANGE, 40},
      {"refused far past the last", 0, 0, 7, ERR_NX_RANGE, 40},
      {"nothing found", NxCMP_EQ | NxCMP_IGNORECASE, 25, 0, ERR_NX_KEY_NOT_FOUND, -1},
      {"found after nothing", NxCMP_GT, 25, 0, 0, 30},
      {"back from there", 0, 0, -2, 0, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.op != 0) {
      i32 found = -1;
      EXPECT_EQ(ByValue(c.value, c.op, found, p), c.expected);
      if (c.expected == 0) {
        EXPECT_EQ(found, c.at);
      }
    } else {
      SeekOut out;
      EXPECT_EQ(Seek(p, c.count, NxCURRENT, out), c.expected);
    }
    // After a search without a hit no place is promised, so nothing is read here; the next row has
    // to search before it may step.
    if (c.at < 0) continue;
    SeekOut here;
    // A step of 0 reads the current entry without moving, so this check does not disturb the row
    // that follows.
    ASSERT_EQ(Seek(p, 0, NxCURRENT, here), 0);
    EXPECT_EQ(KeyOf(here.Key()), c.at);
  }
}

}  // namespace
}  // namespace service_test
