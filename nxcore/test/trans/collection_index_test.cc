// The hash index of an indexed collection against a model: many
// references, many of them sharing a hash (H XOR L), entered, found and
// re-indexed by their codes; entries recycled through the free list.
#include <gtest/gtest.h>

#include <set>
#include <utility>
#include <algorithm>
#include <memory>
#include <random>
#include <vector>

#include "nxcore/inc/nxrefcoll.h"
#include "nxcore/test/dbapi/object_fixture.h"

namespace {

// SetNull comes first so that no part of the id is left unset before the two halves that make up
// the hash are filled in.
NxRef RefOf(u32 low, u16 high) {
  NxRef ref;
  ref.oid.SetNull();
  ref.oid.L = low;
  ref.oid.H = high;
  return ref;
}

class CollectionIndexTest : public nxtest::ObjectWorld {
 protected:
  // Made once the base is open.
  void SetUp() override {
    // The base must be open before the collection is constructed on it, and TearDown goes the
    // other way round: the collection is released while its base still exists.
    ObjectWorld::SetUp();
    made_ = std::make_unique<_NxIndexedExecutableCollection>(&base_, nullptr);
    ASSERT_EQ(made_->GetCtrErr(), 0);
  }
  void TearDown() override {
    made_.reset();
    ObjectWorld::TearDown();
  }
  std::unique_ptr<_NxIndexedExecutableCollection> made_;
};

// Adding an element and entering it in the index are separate steps here. AddToIndex answers 1 for
// a new entry and 0 for one it found, and in both cases points slot at the value stored with the
// entry.
TEST_F(CollectionIndexTest, FindsEveryEnteredReferenceAmongCollidingHashes) {
  constexpr u32 kRefs = 20000;
  // A fixed seed keeps the shuffled order the same from run to run, so a failure can be repeated.
  std::mt19937 random(42);
  // Pairs (L, H) chosen so that groups of 8 share L ^ H.
  std::vector<NxRef> refs;
  for (u32 i = 0; i < kRefs; ++i) {
    const u16 high = static_cast<u16>(i % 8);
    // For i = 13, high is 5 and low is (1 * 16) ^ 5 = 21, so the hash is 21 ^ 5 = 16, as for i = 8
    // to 15. The 20000 references thus share 2500 hashes.
    const u32 low = ((i / 8) * 16u) ^ high;
    refs.push_back(RefOf(low, high));
  }
  std::shuffle(refs.begin(), refs.end(), random);
  ASSERT_EQ(made_->SetExpectedSize(kRefs), 0);
  std::multiset<std::pair<u32, int>> model;  // (hash, slot value), one per reference
  for (u32 i = 0; i < kRefs; ++i) {
    ASSERT_EQ(made_->Add(refs[i]), 0);
  }
  for (u32 i = 0; i < kRefs; ++i) {
    int* slot = nullptr;
    ASSERT_EQ(made_->AddToIndex(refs[i], made_->GetExecElement(i), slot), 1) << i;
    ASSERT_NE(slot, nullptr);
    *slot = static_cast<int>(i);
    model.emplace(refs[i].oid.L ^ refs[i].oid.H, static_cast<int>(i));
  }
  EXPECT_EQ(made_->GetNumEntries(), kRefs);
  // Entering a reference again finds its entry and its value.
  for (u32 i = 0; i < kRefs; i += 97) {
    int* slot = nullptr;
    // The slot must still hold the number written through it in the first pass; an entry made anew
    // would have answered 1.
    ASSERT_EQ(made_->AddToIndex(refs[i], made_->GetExecElement(i), slot), 0);
    EXPECT_EQ(*slot, static_cast<int>(i));
  }
  for (u32 i = 0; i < kRefs; ++i) {
    int* slot = nullptr;
    const _NxExecutableReference* found = made_->Find(refs[i], slot);
    ASSERT_EQ(found, made_->GetExecElement(i)) << i;
    ASSERT_EQ(*slot, static_cast<int>(i));
    // The overload that takes an element has to reach the same entry as the one that takes a
    // reference.
    const _NxExecutableReference* byElement = made_->Find(*made_->GetExecElement(i), slot);
    ASSERT_EQ(byElement, found);
  }
  // The walk sees every entry once, and each bucket of the model in full.
  std::multiset<std::pair<u32, int>> walked;
  int* slot = nullptr;
  for (const _NxExecutableReference* e = made_->FirstEntry(slot); e != nullptr;
       e = made_->NextEntry(slot)) {
    NxRef ref;
    ASSERT_EQ(e->GetPureReference()->GetNxRef(ref), 0);
    walked.emplace(ref.oid.L ^ ref.oid.H, *slot);
  }
  // Multisets ignore the order of the walk, yet an entry that was missed or visited twice makes
  // them differ.
  EXPECT_EQ(walked, model);
  int dummy = 0;
  // The pointer starts out non-null so that the check below proves a failed Find resets it. L = 3
  // with H = 0 cannot occur above, where H = 0 goes with multiples of 16.
  int* none = &dummy;
  EXPECT_EQ(made_->Find(RefOf(3, 0), none), nullptr) << "never entered";
  EXPECT_EQ(none, nullptr);
}

TEST_F(CollectionIndexTest, ReIndexEntersOnlyElementsWithoutErrorUnlessAllAreAsked) {
  struct Case {
    int pre;
    int code;
  } elements[] = {{0, 0}, {0, -3}, {-2, 0}, {0, 4}, {0, WRN_NX_SKIP_THIS}};
  for (u32 i = 0; i < std::size(elements); ++i) {
    ASSERT_EQ(made_->Add(RefOf(10 + i, 0)), 0);
    _NxExecutableReference* e = made_->GetExecElement(i);
    e->SetPreErrCode(elements[i].pre);
    e->SetErrCode(elements[i].code);
  }
  // The answer says whether something was entered and is no error code. Elements 0, 3 and 4
  // qualify: a positive code, including the skip warning, does not keep an element out.
  EXPECT_EQ(made_->ReIndex(0), 1);
  EXPECT_EQ(made_->GetNumEntries(), 3u);
  int* slot = nullptr;
  EXPECT_NE(made_->Find(RefOf(10, 0), slot), nullptr);
  EXPECT_EQ(made_->Find(RefOf(11, 0), slot), nullptr) << "a negative code";
  EXPECT_EQ(made_->Find(RefOf(12, 0), slot), nullptr) << "a negative pre-call code";
  EXPECT_NE(made_->Find(RefOf(13, 0), slot), nullptr);
  // The index is rebuilt and not added to: the count becomes 5, not 3 + 5.
  EXPECT_EQ(made_->ReIndex(1), 1);
  EXPECT_EQ(made_->GetNumEntries(), 5u);
  EXPECT_EQ(made_->ClearIndex(), 0);
  EXPECT_EQ(made_->GetNumEntries(), 0u);
  // With a negative code on each element, nothing qualifies and the answer turns to 0.
  for (u32 i = 0; i < std::size(elements); ++i) made_->GetExecElement(i)->SetErrCode(-1);
  EXPECT_EQ(made_->ReIndex(0), 0) << "none entered";
}

TEST_F(CollectionIndexTest, FreedEntriesAreReusedBeforeNewBlocks) {
  constexpr u32 kRefs = 300;  // beyond the first two blocks
  for (u32 i = 0; i < kRefs; ++i) ASSERT_EQ(made_->Add(RefOf(i + 1, 0)), 0);
  EXPECT_EQ(made_->ReIndex(1), 1);
  NxCollectionHashTable* index = made_->GetIndex();
  ASSERT_NE(index, nullptr);
  // The table itself holds the first 128 entries, which leaves 300 - 128 = 172 for further blocks.
  EXPECT_EQ(index->GetCarvedEntries(), kRefs);
  EXPECT_EQ(index->GetExtraBlocks(), 2u) << "128 in the table, two more blocks";
  // Each round empties the index and enters the 300 references again. Without recycling, the four
  // runs together would have carved 1200 entries.
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(made_->ReIndex(1), 1);
    EXPECT_EQ(made_->GetNumEntries(), kRefs);
  }
  EXPECT_EQ(index->GetCarvedEntries(), kRefs) << "every entry came from the free list";
  EXPECT_EQ(index->GetExtraBlocks(), 2u);
}

}  // namespace
