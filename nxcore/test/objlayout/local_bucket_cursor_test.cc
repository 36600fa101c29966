// Cursors of the local bucket over the in-memory index service: the walk
// in both orders, batch reads at a cursor, the copy back of keys into the
// caller's buffers, and the errors of cursors, specs and services.
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "inc/nxposition.h"
#include "inc/nxconst.h"
#include "inc/nxsecref.h"
#include "inc/nxsearch.h"
#include "nxcore/inc/nxstubindexservice.h"
#include "nxcore/test/objlayout/local_bucket_fixture.h"

namespace nxtest {
namespace {

// Checks how a local bucket makes, moves, searches, copies and deletes cursors over an in-memory
// index service. Each test starts with a newly opened bucket of one persistent class; StoreIds
// fills the extent, while a member index needs a path and OpenIndexTree before InsertIndex can add
// entries to it. Cursor lists the positions it makes so that TearDown can give them back to the
// same bucket. Failures are scripted through fields of the counting service and the
// administration, which also record what reached them.
class BucketCursors : public LocalBucketTest {
 protected:
  void SetUp() override {
    // The administration resolves "other" and "stub" to service objects of their own and gives its
    // main service for other names. A test that uses one of these indexes adds the path and opens
    // it itself.
    person_ = Class("Person", 123, NxCREATEABLE,
                    {{"byName", ""}, {"elsewhere", "other"}, {"stubbed", "stub"}});
    bucket_ = Bucket(person_);
    ASSERT_NE(bucket_, nullptr);
  }
  void TearDown() override {
    // Cursors go back before base_ is destroyed, because its destructor closes the buckets. A
    // position a test builds by hand is not listed and so not deleted here.
    for (NxPositionSpec* c : cursors_) EXPECT_EQ(bucket_->DeletePositionSpec(c), 0);
  }
  // Stores the ids 1 .. n into the extent.
  void StoreIds(u32 n) {
    // Ref gives each id the same high word, 1, so the low word alone decides the order in the
    // extent.
    for (u32 i = 1; i <= n; ++i) {
      NxRef ref = Ref(person_, i);
      ASSERT_EQ(bucket_->StoreObjRef(nullptr, ref, 0), 0);
    }
  }
  NxLocalBucketCru* Cursor(short index = -2) {
    // Starts at 1 so that the check below proves a successful call writes 0.
    int error = 1;
    NxPositionSpec* spec = bucket_->CreatePositionSpec(nullptr, &error, index);
    EXPECT_EQ(error, 0);
    if (spec == nullptr) return nullptr;
    // Listed for TearDown from here on, so the caller must not delete it.
    cursors_.push_back(spec);
    return spec->cast2NxLocalBucketCru();
  }
  // The low words of the ids a walk meets, first step by count and mode,
  // then one by one.
  std::vector<u32> Walk(NxSeekMode mode, NxSortOp order) {
    NxLocalBucketCru* cursor = Cursor();
    std::vector<u32> seen;
    NxRef ref;
    int count = 0;
    // Count 0 reads the end itself, then each seek steps by 1 from the current entry. For ids 1 to
    // 5 in reverse this gives 5, 4, 3, 2, 1, and the sixth seek fails and ends the loop. Any other
    // error ends it too and shows up as a short list.
    while (bucket_->SeekRd(cursor, count, mode, ref, nullptr, nullptr, 0, order) == 0) {
      seen.push_back(ref.oid.L);
      EXPECT_EQ(ref.D, 0);
      EXPECT_EQ((ref.clid != person_->GetDescId()), 0);
      count = 1;
      mode = NxCURRENT;
    }
    return seen;
  }

  NxMetaPersClass* person_ = nullptr;
  NxLocalBucket* bucket_ = nullptr;
  std::vector<NxPositionSpec*> cursors_;
};

TEST_F(BucketCursors, TheExtentWalksBothWaysAndTheReverseOrderSwapsTheEnds) {
  StoreIds(5);
  EXPECT_EQ(Walk(NxSTART, NxSORT_FORWARD), (std::vector<u32>{1, 2, 3, 4, 5}));
  EXPECT_EQ(Walk(NxSTART, NxSORT_REVERSE), (std::vector<u32>{5, 4, 3, 2, 1}));

  // Count 1 from the start in reverse is count -1 from the end.
  NxLocalBucketCru* reverse = Cursor();
  // A second cursor, so that neither seek depends on where the other stands. One step on from 5 in
  // reverse and one step back from the end both land on 4.
  NxLocalBucketCru* forward = Cursor();
  NxRef a, b;
  ASSERT_EQ(bucket_->SeekRd(reverse, 1, NxSTART, a, nullptr, nullptr, 0, NxSORT_REVERSE), 0);
  ASSERT_EQ(bucket_->SeekRd(forward, -1, NxEND, b, nullptr, nullptr, 0, NxSORT_FORWARD), 0);
  EXPECT_EQ(a.oid.L, 4u);
  EXPECT_EQ(b.oid.L, 4u);
  ASSERT_EQ(bucket_->SeekRd(forward, 0, NxEND, b, nullptr, nullptr, 0, NxSORT_FORWARD), 0);
  EXPECT_EQ(b.oid.L, 5u);
}

TEST_F(BucketCursors, ABatchReadStopsAtTheEndAndReportsWhatItRead) {
  StoreIds(5);
  NxLocalBucketCru* cursor = Cursor();
  NxRef refs[10];
  // The room in the array on the way in, the number of objects read on the way out. Starting 2
  // past the first id leaves 3, 4 and 5, so 10 comes back as 3.
  short number = 10;
  NxWatchSpec watch(NxWATCH_UPDATE, NxFLAT);
  ASSERT_EQ(bucket_->SeekGet(nullptr, cursor, 2, NxSTART, NxSORT_FORWARD, number, refs, nullptr,
                             nullptr, nullptr, nullptr, &watch),
            0);
  ASSERT_EQ(number, 3);
  EXPECT_EQ(refs[0].oid.L, 3u);
  EXPECT_EQ(refs[2].oid.L, 5u);
  EXPECT_TRUE(refs[3].IsNull()) << "the rest of the array is cleared";
  ASSERT_EQ(base_.admin.read.size(), 3u);
  EXPECT_EQ(base_.admin.watched, (std::vector<bool>{false, true, true}))
      << "the following objects are read with the next watch";

  // The batch left the cursor on id 5, so one more step is out of range. The room is set again
  // because the call before lowered it to 3.
  number = 10;
  EXPECT_EQ(bucket_->SeekGet(nullptr, cursor, 1, NxCURRENT, NxSORT_FORWARD, number, refs, nullptr,
                             nullptr, nullptr, nullptr, nullptr),
            ERR_NX_RANGE);
  EXPECT_EQ(number, 0);

  // A read that fails ends the batch with its code.
  base_.admin.readResult = ERR_NX_OBJECT_LOCKED;
  // In reverse the start is id 5; its read gets the scripted code, so the batch ends before an
  // object is counted.
  number = 2;
  EXPECT_EQ(bucket_->SeekGet(nullptr, cursor, 0, NxSTART, NxSORT_REVERSE, number, refs, nullptr,
                             nullptr, nullptr, nullptr, nullptr),
            ERR_NX_OBJECT_LOCKED);
  EXPECT_EQ(number, 0);
}

TEST_F(BucketCursors, AKeyLongerThanTheCallersBufferIsNotCopied) {
  NxIndexMP* path = Path(person_, 1, "byName");
  short id = 1;
  ASSERT_EQ(bucket_->OpenIndexTree("byName", "", path, id, 1), 0);
  std::string key(30, 'k');
  NxSecRef sec;
  // Object 77 is never stored in the extent, so a 77 read later can only come from this index's
  // entry.
  ASSERT_EQ(sec.Init(types_, Ref(person_, 77)), 0);
  ASSERT_EQ(bucket_->InsertIndex(nullptr, 1, static_cast<u32>(key.size()), key.data(), sec), 0);
  NxLocalBucketCru* cursor = Cursor(1);
  ASSERT_NE(cursor, nullptr);

  // The array has 40 bytes but length claims 20: a wrong copy of the 30-byte key would stay inside
  // the array and show as a change in the 0x5A fill.
  char buffer[40];
  std::memset(buffer, 0x5A, sizeof buffer);
  u32 length = 20;
  NxRef ref;
  EXPECT_EQ(bucket_->SeekRd(cursor, 0, NxSTART, ref, &length, buffer, 0, NxSORT_FORWARD),
            ERR_NX_OVERFLOW);
  EXPECT_EQ(length, 30u) << "the length the key needs";
  EXPECT_EQ(std::string(buffer, sizeof buffer), std::string(sizeof buffer, '\x5A'));

  length = sizeof buffer;
  ASSERT_EQ(bucket_->SeekRd(cursor, 0, NxSTART, ref, &length, buffer, 0, NxSORT_FORWARD), 0);
  EXPECT_EQ(length, 30u);
  EXPECT_EQ(std::string(buffer, 30), key);
  EXPECT_EQ(ref.oid.L, 77u) << "the reference comes from the entry's data";

  // This was the only entry, so once it is gone even the start is out of range.
  ASSERT_EQ(bucket_->DeleteIndex(nullptr, 1, static_cast<u32>(key.size()), key.data(), sec), 0);
  EXPECT_EQ(bucket_->SeekRd(cursor, 0, NxSTART, ref, &length, buffer, 0, NxSORT_FORWARD),
            ERR_NX_RANGE);
}

TEST_F(BucketCursors, ASearchFindsTheNearestIdAndLeavesTheCursorThere) {
  NxLocalBucketCru* cursor = Cursor();
  NxObjId probe;
  probe.L = 5;
  // Must equal the high word Ref uses, or the probe would not lie among the stored ids.
  probe.H = 1;
  NxSrchSpec key;
  key.typeId = NxOBJID_T;
  // The key points at probe, so the later changes of probe.L change the search without touching
  // the key.
  key.value = &probe;
  NxRef found;
  short number = 1;
  EXPECT_EQ(bucket_->SearchGet(nullptr, cursor, -2, &key, 1, number, 0, NxCMP_GTE, &found,
                               nullptr, nullptr, nullptr),
            ERR_NX_RANGE)
      << "an empty extent";
  for (u32 id : {2u, 4u, 6u}) {
    NxRef ref = Ref(person_, id);
    ASSERT_EQ(bucket_->StoreObjRef(nullptr, ref, 0), 0);
  }
  struct Case {
    u32 probe;
    NxCmpOp op;
    int rc;
    u32 found;
  };
  // Among the stored 2, 4 and 6, a probe of 5 goes down to 4 or up to 6, 4 finds itself under each
  // operator, and 1 and 7 have no neighbour on the side asked for.
  const Case cases[] = {
      {5, NxCMP_LTE, 0, 4}, {5, NxCMP_GTE, 0, 6}, {4, NxCMP_LTE, 0, 4}, {4, NxCMP_GTE, 0, 4},
      {4, NxCMP_EQ, 0, 4},  {1, NxCMP_LTE, ERR_NX_KEY_NOT_FOUND, 0},
      {7, NxCMP_GTE, ERR_NX_KEY_NOT_FOUND, 0},
  };
  for (const Case& c : cases) {
    probe.L = c.probe;
    number = 1;
    // Preset to id 99 so that a miss passes only if the call clears the reference.
    found = Ref(person_, 99);
    EXPECT_EQ(bucket_->SearchGet(nullptr, cursor, -2, &key, 1, number, 0, c.op, &found, nullptr,
                                 nullptr, nullptr),
              c.rc == 0 ? 0 : base_.MapOperationalErrorCodes(c.rc))
        << c.probe << " op " << c.op;
    EXPECT_EQ(number, c.rc == 0 ? 1 : 0);
    EXPECT_EQ(found.oid.L, c.found);
  }
  // Probe 3 lands on 4, and one step from there gives 6; a cursor standing on 2 would give 4.
  probe.L = 3;
  number = 1;
  ASSERT_EQ(bucket_->SearchGet(nullptr, cursor, -2, &key, 1, number, 0, NxCMP_GTE, &found,
                               nullptr, nullptr, nullptr),
            0);
  NxRef next;
  ASSERT_EQ(bucket_->SeekRd(cursor, 1, NxCURRENT, next, nullptr, nullptr, 0, NxSORT_FORWARD), 0);
  EXPECT_EQ(next.oid.L, 6u) << "the walk goes on from the entry found";
}

// Only the service's "nothing there" answers are a missing key: a read
// that failed or a damaged index keeps its code, so a caller that inserts
// on "not found" does not write a duplicate. No failure moves the cursor.
TEST_F(BucketCursors, ASearchReportsTheServicesFailureAndOnlyAMissingKeyAsNotFound) {
  StoreIds(3);
  NxLocalBucketCru* cursor = Cursor();
  NxRef here;
  // Parks the cursor on id 3 while the searches ask for id 1, so a search that moved it would show
  // in the read at the end of the loop.
  ASSERT_EQ(bucket_->SeekRd(cursor, 2, NxSTART, here, nullptr, nullptr, 0, NxSORT_FORWARD), 0);
  NxObjId probe;
  probe.L = 1;
  NxSrchSpec key;
  key.typeId = NxOBJID_T;
  key.value = &probe;
  const u16 equal = NxCMP_EQ;
  NxSearchCriteria criteria[2] = {{&key, 1, equal}, {&key, 1, equal}};
  u8 raw[8] = {};
  // The service returns answer, and the bucket must report rc, passed through the base's mapping.
  // Only ERR_NX_RANGE changes on the way, to ERR_NX_KEY_NOT_FOUND.
  struct Case {
    int answer;
    int rc;
  };
  const Case cases[] = {
      {ERR_NX_KEY_NOT_FOUND, ERR_NX_KEY_NOT_FOUND},
      {ERR_NX_RANGE, ERR_NX_KEY_NOT_FOUND},
      {ERR_NX_INDEX_FILE_CORRUPTED, ERR_NX_INDEX_FILE_CORRUPTED},
      {ERR_NX_CHECKSUM_ERROR, ERR_NX_CHECKSUM_ERROR},
      {ERR_NX_BREAK, ERR_NX_BREAK},
      {ERR_NX_MEMORY, ERR_NX_MEMORY},
  };
  CountingIndexService& service = base_.admin.service;
  for (const Case& c : cases) {
    // While this is not 0, SearchKey returns it without asking the memory service.
    service.searchResult = c.answer;
    const int expected = base_.MapOperationalErrorCodes(c.rc);
    short number = 1;
    NxRef found;
    EXPECT_EQ(bucket_->SearchGet(nullptr, cursor, -2, &key, 1, number, 0, NxCMP_EQ, &found,
                                 nullptr, nullptr, nullptr),
              expected)
        << "answer " << c.answer;
    EXPECT_EQ(number, 0);
    EXPECT_EQ(bucket_->SearchIndex(cursor, -2, sizeof raw, raw, found), expected)
        << "raw key, answer " << c.answer;
    NxRef refs[2];
    EXPECT_EQ(bucket_->Lookup(cursor, -2, criteria, 2, 0, refs), expected)
        << "look-up, answer " << c.answer;
    service.searchResult = 0;
    NxRef now;
    // Count 0 from the current entry reads the place where the cursor stands without moving it.
    ASSERT_EQ(bucket_->SeekRd(cursor, 0, NxCURRENT, now, nullptr, nullptr, 0, NxSORT_FORWARD), 0);
    EXPECT_EQ(now.oid.L, here.oid.L) << "answer " << c.answer << " moved the cursor";
  }
}

// A key the index cannot hold is refused before the service sees it: cut
// down to fit, it would find another key.
TEST_F(BucketCursors, AKeyTooLongOrWithTooManyValuesIsRefusedBeforeTheSearch) {
  StoreIds(2);
  CountingIndexService& service = base_.admin.service;
  // The service reports this limit through GetStatus, so the raw key of 17 bytes below is one byte
  // too long.
  service.maxKeyLength = 16;
  NxLocalBucketCru* cursor = Cursor();
  std::vector<u8> raw(17, 0xFF);
  NxRef found;
  // SearchKey counts a call before it answers, so an unchanged count proves that the bucket itself
  // refused the key.
  const int before = service.searches;
  EXPECT_EQ(bucket_->SearchIndex(cursor, -2, 17, raw.data(), found),
            base_.MapOperationalErrorCodes(ERR_NX_ILLEGAL_PARAMETER));
  NxObjId ids[2];
  for (u32 i = 0; i < 2; ++i) ids[i] = Ref(person_, i + 1).oid;
  NxSrchSpec values[2];
  for (int i = 0; i < 2; ++i) {
    values[i].typeId = NxOBJID_T;
    // The specs hold pointers into ids, so that array must outlive the searches.
    values[i].value = &ids[i];
  }
  short number = 1;
  EXPECT_EQ(bucket_->SearchGet(nullptr, cursor, -2, values, 2, number, 0, NxCMP_EQ, &found,
                               nullptr, nullptr, nullptr),
            base_.MapOperationalErrorCodes(ERR_NX_ILLEGAL_PARAMETER))
      << "two values for a key of one";
  EXPECT_EQ(service.searches, before) << "the service saw a key it cannot hold";

  // At the limit the search runs.
  EXPECT_EQ(bucket_->SearchIndex(cursor, -2, 16, raw.data(), found),
            base_.MapOperationalErrorCodes(ERR_NX_KEY_NOT_FOUND));
  number = 1;
  EXPECT_EQ(bucket_->SearchGet(nullptr, cursor, -2, values, 1, number, 0, NxCMP_EQ, &found,
                               nullptr, nullptr, nullptr),
            0);
  EXPECT_EQ(found.oid.L, 1u);
  EXPECT_EQ(service.searches, before + 2);
}

TEST_F(BucketCursors, CursorAndSpecErrors) {
  EXPECT_EQ(bucket_->DeletePositionSpec(nullptr), ERR_NX_POSITION_SPEC_INVALID);
  // A local variable the bucket did not make, set to an index that was never opened. The delete
  // must refuse it without freeing it, since the Seek below still uses it.
  NxLocalBucketCru loose(&base_, nullptr);
  loose.logicalIndexId = 5;
  EXPECT_EQ(bucket_->DeletePositionSpec(&loose), ERR_NX_INDEX_SPEC_INVALID);
  u32 length = 0;
  EXPECT_EQ(bucket_->Seek(nullptr, 0, NxSTART, &length, nullptr, nullptr, nullptr, 0),
            ERR_NX_INTERNAL_ERROR);
  EXPECT_EQ(bucket_->Seek(&loose, 0, NxSTART, &length, nullptr, nullptr, nullptr, 0),
            ERR_NX_INDEX_SPEC_INVALID);
  // Starts at 0, so the failing call has to write the code itself.
  int error = 0;
  EXPECT_EQ(bucket_->CreatePositionSpec(nullptr, &error, 9), nullptr);
  EXPECT_EQ(error, ERR_NX_NO_INDEX);

  // Two cursors whose indexes live in two services cannot share a position.
  NxIndexMP* path = Path(person_, 1, "elsewhere", "other");
  short id = 1;
  ASSERT_EQ(bucket_->OpenIndexTree("elsewhere", "other", path, id, 1), 0);
  NxLocalBucketCru* extent = Cursor();
  NxLocalBucketCru* member = Cursor(1);
  ASSERT_NE(member, nullptr);
  EXPECT_EQ(bucket_->AssignPositionSpec(nullptr, extent, member), ERR_NX_INTERNAL_ERROR);
  EXPECT_EQ(bucket_->AssignPositionSpec(nullptr, extent, nullptr), ERR_NX_POSITION_SPEC_INVALID);
  // Made while the extent is still empty: a cursor needs no entry to be created.
  NxLocalBucketCru* second = Cursor();
  StoreIds(2);
  NxRef ref;
  // Puts the source on id 2; the read with count 0 through the second cursor then has to return
  // the same entry.
  ASSERT_EQ(bucket_->SeekRd(extent, 1, NxSTART, ref, nullptr, nullptr, 0, NxSORT_FORWARD), 0);
  ASSERT_EQ(bucket_->AssignPositionSpec(nullptr, second, extent), 0);
  ASSERT_EQ(bucket_->SeekRd(second, 0, NxCURRENT, ref, nullptr, nullptr, 0, NxSORT_FORWARD), 0);
  EXPECT_EQ(ref.oid.L, 2u) << "the copy stands where the source stood";
  EXPECT_EQ(second->bucket, bucket_);
}

// A walk takes its index's spec from the bucket at every step unless the
// bucket's specs stayed as they were: a spec closed under the cursor, or an
// index dropped and made anew, is never used again (ASan sees a freed one).
TEST_F(BucketCursors, AWalkGoesOnInTheIndexItsBucketHoldsAfterItsSpecWasClosedOrRemade) {
  NxIndexMP* path = Path(person_, 1, "byName");
  // The ids used here have one digit, so key order equals id order and k8 and k9 sort after k1.
  auto key = [](u32 id) { return "k" + std::to_string(id); };
  // A failed ASSERT_EQ in here leaves only the lambda; the test itself runs on.
  auto entry = [&](u32 id, bool add) {
    NxSecRef sec;
    ASSERT_EQ(sec.Init(types_, Ref(person_, id)), 0);
    std::string k = key(id);
    const u32 length = static_cast<u32>(k.size());
    if (add) {
      ASSERT_EQ(bucket_->InsertIndex(nullptr, 1, length, k.data(), sec), 0);
    } else {
      (void)bucket_->DeleteIndex(nullptr, 1, length, k.data(), sec);  // absent in some cases
    }
  };
  enum Change { kCloseMember, kRemakeMember, kCloseExtent };
  struct Case {
    const char* what;
    short index;
    Change change;
    std::vector<u32> rest;  // the ids the walk meets after the change
  };
  // The cursor stands on id 1 when the change comes. Closing keeps the entries, so 2 and 3 follow;
  // remaking the index leaves only the new 8 and 9.
  const Case cases[] = {
      {"the member index closed", 1, kCloseMember, {2, 3}},
      {"the member index dropped and made anew with other entries", 1, kRemakeMember, {8, 9}},
      {"the extent closed with its index file", -2, kCloseExtent, {2, 3}},
  };
  short id = 1;
  ASSERT_EQ(bucket_->OpenIndexTree("byName", "", path, id, 1), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (u32 i : {1u, 2u, 3u}) {
      NxRef ref = Ref(person_, i);
      ASSERT_EQ(bucket_->StoreObjRef(nullptr, ref, 0), 0);
      entry(i, true);
    }
    // The cursor stays listed after its case, so TearDown may delete it after a later case has
    // closed or remade its index.
    NxLocalBucketCru* cursor = Cursor(c.index);
    ASSERT_NE(cursor, nullptr);
    NxRef ref;
    ASSERT_EQ(bucket_->SeekRd(cursor, 0, NxSTART, ref, nullptr, nullptr, 0, NxSORT_FORWARD), 0);
    ASSERT_EQ(ref.oid.L, 1u);
    switch (c.change) {
      case kCloseMember:
        // Nothing here opens the index again, so the next step of the walk has to get at it
        // through the bucket.
        ASSERT_EQ(bucket_->CloseIndexTree(), 0);
        break;
      case kRemakeMember: {
        // The bucket gives up its spec before the index is dropped. DeleteIndex takes a spec, so
        // the index is opened directly in the service, under a name made of the class number in
        // five digits and the index name.
        ASSERT_EQ(bucket_->CloseIndexTree(), 0);
        NxIndexService& service = base_.admin.service;
        NxIndexSpec* spec = nullptr;
        NxIndexOpenContext context;
        context.keyDescription = path;
        ASSERT_EQ(service.OpenIndex(NxString("00123_byName"), &context, spec), 0);
        ASSERT_EQ(service.DeleteIndex(spec), 0);
        // The same logical id as before, so the older cursor now walks the new index.
        ASSERT_EQ(bucket_->OpenIndexTree("byName", "", path, id, 1), 0);
        for (u32 i : {8u, 9u}) entry(i, true);
        break;
      }
      case kCloseExtent:
        ASSERT_EQ(bucket_->CloseIndexFile(), 0);
        break;
    }
    std::vector<u32> rest;
    while (bucket_->SeekRd(cursor, 1, NxCURRENT, ref, nullptr, nullptr, 0, NxSORT_FORWARD) == 0) {
      rest.push_back(ref.oid.L);
    }
    EXPECT_EQ(rest, c.rest);
    // The next case starts from an empty class.
    for (u32 i : {1u, 2u, 3u, 8u, 9u}) {
      NxRef gone = Ref(person_, i);
      (void)bucket_->DeleteObjRef(nullptr, gone);  // absent in some cases
      entry(i, false);
    }
  }
}

TEST_F(BucketCursors, AnIndexUnderConstructionGivesNoCursor) {
  // Must come first: list_ is null until then, and Listed appends to it.
  UseList();
  Listed(124, "");
  Listed(124, "byName", NxDBIDXDESC_STATE_CONSTRUCTING);
  NxMetaPersClass* cls = Class("Building", 124);
  NxIndexMP* path = Path(cls, 1, "byName");
  NxLocalBucket* bucket = Bucket(cls);
  short id = 1;
  // Opening succeeds while the index is under construction; the refusal comes when a cursor or a
  // count is asked for.
  ASSERT_EQ(bucket->OpenIndexTree("byName", "", path, id, 1), 0);
  int error = 0;
  EXPECT_EQ(bucket->CreatePositionSpec(nullptr, &error, 1), nullptr);
  EXPECT_EQ(error, ERR_NX_INDEX_INCOMPLETE);
  int count = bucket->GetNum(nullptr, &error, 1);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(error, ERR_NX_INDEX_INCOMPLETE);
}

TEST_F(BucketCursors, KeyLengthsOpenIndexesAndTheServicesCursorsNeed) {
  CountingIndexService& service = base_.admin.service;
  // GetStatus now fails and gives no limit, so the bucket falls back to NxINDEX_MAX_KEYLEN.
  service.answersStatus = false;
  EXPECT_EQ(bucket_->GetMaxKeyLength(-2), NxINDEX_MAX_KEYLEN);
  service.answersStatus = true;
  service.maxKeyLength = 100;
  EXPECT_EQ(bucket_->GetMaxKeyLength(-2), 100);

  // The test has opened nothing so far: the extent is open once the bucket is.
  EXPECT_EQ(bucket_->IsIndexOpened(-2), 1);
  EXPECT_EQ(bucket_->IsIndexOpened(3), 0) << "an index that is not there";

  NxIndexMP* path = Path(person_, 1, "stubbed", "stub");
  short id = 1;
  // Opening answers 0 even with the stub service; the load error shows only in the availability
  // check.
  ASSERT_EQ(bucket_->OpenIndexTree("stubbed", "stub", path, id, 1), 0);
  EXPECT_EQ(bucket_->CheckIndexAvailability(path), ERR_NX_INDEX_SERVICE_LOAD);
  NxIndexMP* extentPath = Path(person_, 0, "");
  EXPECT_EQ(bucket_->CheckIndexAvailability(extentPath), 0) << "the extent's positional service";
  // The class has no index description of this name and the index was never opened, so the check
  // reports an invalid service and not a failed load.
  NxIndexMP* missing = Path(person_, 7, "missing");
  EXPECT_EQ(bucket_->CheckIndexAvailability(missing), ERR_NX_INDEX_SERVICE_INVALID);
}

}  // namespace
}  // namespace nxtest
