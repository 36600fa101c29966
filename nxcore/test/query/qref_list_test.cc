// Reference lists of sub-queries: positioning, reading and writing in
// place, appending, and the roll-back of what a failed comparison
// collected.
#include <gtest/gtest.h>

#include <vector>

#include "inc/nxerror.h"
#include "inc/nxqreflist.h"

namespace {

// The class id is fixed, so references differ only by l and d. The default d of 0 does not mark a
// list as foreign, while a non-zero one such as 3 does.
NxQRef Ref(u32 l, u16 d = 0) {
  NxQRef r;
  r.ref.oid.L = l;
  r.ref.D = d;
  r.ref.clid = NxClassId(7, 0);
  return r;
}

// The references in list order (the position moves).
std::vector<u32> Ls(NxQRefList& list) {
  // A failed Get adds nothing, so an unreadable element shows up as a shorter vector in the
  // caller's comparison.
  std::vector<u32> out;
  NxQRef r;
  for (u32 i = 0; i < list.GetCount(); ++i) {
    if (list.Get(r, static_cast<int>(i), NxSTART) == 0) out.push_back(r.ref.oid.L);
  }
  return out;
}

// A list of 10, 20, 30.
class QRefListTest : public ::testing::Test {
 protected:
  QRefListTest() {
    // A constructor cannot use ASSERT_EQ, which returns from the function on failure, so a failed
    // Append is only recorded here.
    for (u32 l : {10u, 20u, 30u}) {
      NxQRef r = Ref(l);
      EXPECT_EQ(list.Append(r), 0);
    }
  }
  NxQRefList list;
};

// NxEND counts from the last element, not from one past it: with three elements, offset -1 gives 2
// - 1 = 1, while -3 gives -1 and is refused. A refused Seek leaves the position as it was.
TEST_F(QRefListTest, SeekMovesInsideTheListAndKeepsThePositionOtherwise) {
  struct Case {
    u32 from;
    int offset;
    NxSeekMode mode;
    int rc;
    u32 to;
  } cases[] = {
      {1, 0, NxEND, 0, 2},          {1, 1, NxEND, ERR_NX_RANGE, 1},   {2, -1, NxEND, 0, 1},
      {0, -1, NxEND, 0, 1},         {0, -3, NxEND, ERR_NX_RANGE, 0},  {2, 0, NxSTART, 0, 0},
      {1, -1, NxSTART, ERR_NX_RANGE, 1}, {0, 3, NxSTART, ERR_NX_RANGE, 0}, {0, 2, NxCURRENT, 0, 2},
      {2, -2, NxCURRENT, 0, 0},     {1, 2, NxCURRENT, ERR_NX_RANGE, 1}, {0, -1, NxCURRENT, ERR_NX_RANGE, 0},
  };
  for (const Case& c : cases) {
    // Setting the field directly keeps each start independent of Seek and of the case before it.
    list.currentPosition = c.from;
    EXPECT_EQ(list.Seek(c.offset, c.mode), c.rc) << c.from << " " << c.offset << " " << c.mode;
    EXPECT_EQ(list.GetCurrentPos(), c.to) << c.from << " " << c.offset << " " << c.mode;
  }
}

// Even offset 0 is out of range here, because there is no element 0 to stand on.
TEST(QRefList, AnEmptyListRefusesEveryMode) {
  NxQRefList empty;
  NxQRef r;
  for (NxSeekMode mode : {NxSTART, NxCURRENT, NxEND}) {
    EXPECT_EQ(empty.Seek(0, mode), ERR_NX_RANGE) << mode;
    EXPECT_EQ(empty.Get(r, 0, mode), ERR_NX_RANGE) << mode;
  }
  EXPECT_EQ(empty.Put(r), ERR_NX_RANGE);
  EXPECT_EQ(empty.Delete(0), ERR_NX_RANGE);
  EXPECT_EQ(empty.GetCurrentPos(), 0u);
}

TEST_F(QRefListTest, GetAtTheCurrentPlaceDoesNotMoveAndPutWritesThere) {
  NxQRef r;
  ASSERT_EQ(list.Seek(1, NxSTART), 0);
  ASSERT_EQ(list.Get(r, 0, NxCURRENT), 0);
  EXPECT_EQ(r.ref.oid.L, 20u);
  EXPECT_EQ(list.GetCurrentPos(), 1u);
  // A non-zero offset moves the position along with the read, so the Put below replaces 30 at
  // index 2, not 20.
  ASSERT_EQ(list.Get(r, 1, NxCURRENT), 0);
  EXPECT_EQ(r.ref.oid.L, 30u);
  EXPECT_EQ(list.GetCurrentPos(), 2u);
  EXPECT_EQ(list.Get(r, 1, NxCURRENT), ERR_NX_RANGE);
  EXPECT_EQ(list.GetCurrentPos(), 2u);
  NxQRef changed = Ref(33);
  changed.state = NxQRef::kMatched;
  ASSERT_EQ(list.Put(changed), 0);
  ASSERT_EQ(list.Get(r, 0, NxEND), 0);
  EXPECT_EQ(r.ref.oid.L, 33u);
  EXPECT_EQ(r.state, NxQRef::kMatched);
  // Delete lets the next element move into the position.
  ASSERT_EQ(list.Seek(0, NxSTART), 0);
  ASSERT_EQ(list.Delete(0), 0);
  ASSERT_EQ(list.Get(r, 0, NxCURRENT), 0);
  EXPECT_EQ(r.ref.oid.L, 20u);
  EXPECT_EQ(Ls(list), (std::vector<u32>{20, 33}));
}

TEST_F(QRefListTest, AReferenceOfAnotherDatabaseMarksTheList) {
  EXPECT_EQ(list.flags & NxQRefList::kForeign, 0);
  NxQRef foreign = Ref(40, 3);
  ASSERT_EQ(list.Append(foreign), 0);
  EXPECT_NE(list.flags & NxQRefList::kForeign, 0);
  // Clear empties the list and its state but keeps the sub-query.
  auto* tree = reinterpret_cast<NxQTree*>(&list);  // only compared
  list.queryTree = tree;
  list.databaseNumber = 2;
  // The number and the mark are set beforehand so that the zero checks after Clear have something
  // to reset.
  list.SetMark();
  ASSERT_EQ(list.Clear(), 0);
  EXPECT_EQ(list.GetCount(), 0u);
  EXPECT_EQ(list.flags, 0);
  EXPECT_EQ(list.databaseNumber, 0);
  EXPECT_EQ(list.GetMark(), 0u);
  EXPECT_EQ(list.queryTree, tree);
}

// What one object's comparison appended goes when the object fails,
// wherever the position stands; what came before stays.
TEST_F(QRefListTest, RollingBackDropsWhatWasCollectedSinceTheMark) {
  // With five elements and the mark set after two, the positions lie before the collected part, on
  // its first element and on its last.
  struct Case {
    u32 position;
  } cases[] = {{0}, {2}, {4}};
  for (const Case& c : cases) {
    NxQRefList l;
    for (u32 v : {1u, 2u}) {
      NxQRef r = Ref(v);
      ASSERT_EQ(l.Append(r), 0);
    }
    l.SetMark();
    for (u32 v : {3u, 4u, 5u}) {
      NxQRef r = Ref(v);
      ASSERT_EQ(l.Append(r), 0);
    }
    l.currentPosition = c.position;
    l.Clear2LastPos();
    // The position ends one past the last remaining element, even when it started at 0. It has to
    // be checked before Ls, which moves it.
    EXPECT_EQ(l.GetCurrentPos(), 2u) << c.position;
    EXPECT_EQ(Ls(l), (std::vector<u32>{1, 2})) << c.position;
  }
}

}  // namespace
