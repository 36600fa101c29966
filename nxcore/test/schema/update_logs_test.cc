// Revision and update logs: merging, redundant entries and branch peeling.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "inc/nxerror.h"
#include "nxcore/inc/nxupdatelogs.h"

namespace {

// With the defaults a revision has no predecessor and no change flags; tests that depend on
// branches pass both.
NxRevisionLog Rev(u16 revision, u16 predecessor = NxREVLOG_NONE, u16 changes = 0) {
  NxRevisionLog r;
  r.revision = revision;
  r.revision_predec = predecessor;
  r.changes = changes;
  return r;
}

// The defaults give entries the same index, class and service, so two calls that differ only in
// revision and attr describe changes to one index.
NxUpdateLogEntry Upd(u16 revision, u16 attr, const char* index = "idx", u16 cls = 100,
                     u16 predecessor = 0, const char* service = "") {
  NxUpdateLogEntry e;
  e.revision = revision;
  e.attr = attr;
  e.classid = cls;
  e.revision_predec = predecessor;
  e.idxname = index;
  e.svname = service;
  return e;
}

// Lists the revisions in stored order, so a comparison checks the order as well as the content.
std::vector<u16> Revisions(NxRevisionLogs& logs) {
  std::vector<u16> out;
  for (u32 i = 0; i < logs.GetNum(); ++i) out.push_back(logs.Element(i)->revision);
  return out;
}

// Each entry as "revision:attr".
std::vector<std::string> Entries(NxUpdateLogs& logs) {
  // The attr is printed in decimal, so 0x10 at revision 5 reads "5:16". Index and service names
  // are left out; tests that depend on them check the elements themselves.
  std::vector<std::string> out;
  for (u32 i = 0; i < logs.GetNum(); ++i) {
    const NxUpdateLogEntry* e = logs.Element(i);
    out.push_back(std::to_string(e->revision) + ":" + std::to_string(e->attr));
  }
  return out;
}

TEST(RevisionLogs, MergeTakesTheSecondListsEntryOfAnEqualRevision) {
  NxRevisionLogs first, second, target;
  // The changes value marks the origin: 1 for the first list, 2 for the second. Revision 3 is in
  // both.
  for (u16 r : {1, 2, 3}) ASSERT_EQ(0, first.Append(Rev(r, 0, 1)));
  for (u16 r : {3, 4}) ASSERT_EQ(0, second.Append(Rev(r, 0, 2)));
  target.SetVersion(7);
  ASSERT_EQ(0, MergeRevisionLogs(first, &second, target));
  EXPECT_EQ((std::vector<u16>{1, 2, 3, 4}), Revisions(target));
  // Position 2 holds revision 3, and its value 2 shows it came from the second list. Revision 2,
  // found only in the first list, keeps its 1.
  EXPECT_EQ(2, target.Element(2)->changes);
  EXPECT_EQ(1, target.Element(1)->changes);
  // The version set on the target before the merge survives it; it is not taken from either
  // source.
  EXPECT_EQ(7u, target.GetVersion());

  NxRevisionLogs copy;
  // A null second list is allowed and makes the merge a plain copy of the first.
  ASSERT_EQ(0, MergeRevisionLogs(first, nullptr, copy));
  EXPECT_EQ((std::vector<u16>{1, 2, 3}), Revisions(copy));
  // Copies: the lists stay independent.
  copy.Element(0)->revision = 9;
  EXPECT_EQ(1, first.Element(0)->revision);
}

// The replacement goes one for one, not by whole revision. The first list has "a" and "b" at
// revision 3 and the second has only "c": "c" takes the place of "a", and "b" stays behind it.
TEST(UpdateLogs, MergeDropsAFirstEntryForEachSecondOneOfItsRevision) {
  NxUpdateLogs first, second, target;
  ASSERT_EQ(0, first.Append(Upd(3, 1, "a")));
  ASSERT_EQ(0, first.Append(Upd(3, 1, "b")));
  ASSERT_EQ(0, second.Append(Upd(3, 2, "c")));
  ASSERT_EQ(0, MergeUpdateLogs(first, &second, target));
  EXPECT_EQ((std::vector<std::string>{"3:2", "3:1"}), Entries(target));
  EXPECT_TRUE(target.Element(1)->idxname == NxString("b"));
}

TEST(UpdateLogs, DeleteDuplicateFoldsLaterChangesIntoEarlierOnes) {
  // Combined with an insert or delete bit, this marks a change to the whole extent, which folds
  // differently from a change to a single index.
  const u16 kExtent = NxUPDLOG_ALLSET;
  struct Case {
    const char* what;
    std::vector<NxUpdateLogEntry> log;
    // With 1, entries of different revisions may fold into each other; with 0, only those of the
    // same revision do. Insert at 5 and update at 6 thus give "5:1" with 1, but both entries with
    // 0.
    unsigned short ignoreRevisions;
    // In attr, 1 is an insert, 2 an update and 4 a delete. An insert absorbs later updates and
    // cancels against a later delete, while an update gives way to a later update or delete. A
    // deleted and reinserted index becomes an update at the later revision, but for an extent the
    // pair vanishes. Entries need not be neighbours: in the last case the insert at 4 and the
    // delete at 6 cancel across the unrelated 0x10 entry.
    std::vector<std::string> expected;
  } cases[] = {
      {"insert then update", {Upd(5, 1), Upd(6, 2)}, 1, {"5:1"}},
      {"insert then delete", {Upd(5, 1), Upd(6, 4)}, 1, {}},
      {"update then delete", {Upd(5, 2), Upd(6, 4)}, 1, {"6:4"}},
      {"update then update", {Upd(5, 2), Upd(6, 2)}, 1, {"6:2"}},
      {"index deleted then inserted", {Upd(5, 4), Upd(6, 1)}, 1, {"6:2"}},
      {"extent deleted then inserted",
       {Upd(5, 4 | kExtent), Upd(6, 1 | kExtent)}, 1, {}},
      {"insert twice", {Upd(5, 1), Upd(6, 1)}, 1, {"6:1"}},
      {"other index", {Upd(5, 1, "a"), Upd(6, 2, "b")}, 1, {"5:1", "6:2"}},
      {"other class", {Upd(5, 1, "a", 100), Upd(6, 2, "a", 101)}, 1, {"5:1", "6:2"}},
      {"other revisions kept", {Upd(5, 1), Upd(6, 2)}, 0, {"5:1", "6:2"}},
      {"same revision", {Upd(5, 1), Upd(5, 2)}, 0, {"5:1"}},
      {"insert, update, update", {Upd(4, 1), Upd(5, 2), Upd(6, 2)}, 1, {"4:1"}},
      {"delete passes an unrelated kind", {Upd(4, 1), Upd(5, 0x10), Upd(6, 4)}, 1, {"5:16"}},
  };
  for (const Case& c : cases) {
    // Each case needs a fresh list, because the folding removes and rewrites entries in place.
    NxUpdateLogs logs;
    for (const auto& e : c.log) ASSERT_EQ(0, logs.Append(e));
    EXPECT_EQ(0, logs.DeleteDulicate(c.ignoreRevisions)) << c.what;
    EXPECT_EQ(c.expected, Entries(logs)) << c.what;
  }
}

// The update at 6 folds into the insert at 5 although one names the service and the other leaves
// it empty. The entry for "Other" stays, so the service is part of what makes two entries
// comparable.
TEST(UpdateLogs, TheDefaultServiceNamedOrEmptyIsOneService) {
  NxUpdateLogs logs;
  ASSERT_EQ(0, logs.Append(Upd(5, 1, "idx", 100, 0, "")));
  ASSERT_EQ(0, logs.Append(Upd(6, 2, "idx", 100, 0, "DOZ-Index-Service")));
  ASSERT_EQ(0, logs.Append(Upd(7, 2, "idx", 100, 0, "Other")));
  ASSERT_EQ(0, logs.DeleteDulicate(1));
  EXPECT_EQ((std::vector<std::string>{"5:1", "7:2"}), Entries(logs));
}

// Revisions 2 and 3 both follow revision 1, and 4 follows 3. Of the five entries, those of
// revisions 1 and 2 go, and the three on the line from 3 to 4 stay in their order.
TEST(UpdateLogs, PeelBranchKeepsTheLaterBranchOfOnePredecessor) {
  NxRevisionLogs revisions;
  ASSERT_EQ(0, revisions.Append(Rev(1, 0)));
  ASSERT_EQ(0, revisions.Append(Rev(2, 1, SAME_DESCS_INDEX_CHANGED)));
  ASSERT_EQ(0, revisions.Append(Rev(3, 1, SAME_DESCS_INDEX_CHANGED)));
  ASSERT_EQ(0, revisions.Append(Rev(4, 3)));
  NxUpdateLogs logs;
  ASSERT_EQ(0, logs.Append(Upd(1, 1, "r1", 100, 0)));
  ASSERT_EQ(0, logs.Append(Upd(2, 1, "other branch", 100, 1)));
  ASSERT_EQ(0, logs.Append(Upd(3, 1, "kept", 100, 1)));
  // A second entry of the kept revision: peeling selects by revision and does not fold entries of
  // the same index.
  ASSERT_EQ(0, logs.Append(Upd(3, 2, "kept too", 100, 1)));
  ASSERT_EQ(0, logs.Append(Upd(4, 1, "later", 100, 3)));
  ASSERT_EQ(0, logs.PeelBranch(0, 0, revisions));
  ASSERT_EQ(3u, logs.GetNum());
  EXPECT_TRUE(logs.Element(0)->idxname == NxString("kept"));
  EXPECT_TRUE(logs.Element(1)->idxname == NxString("kept too"));
  // Revision 4 changed no index: its entries are not read.
  EXPECT_TRUE(logs.Element(2)->idxname == NxString("later"));
}

// Both revisions name predecessor 0, but the first carries the imported flag. Its entry is dropped
// and the one of revision 2 remains.
TEST(UpdateLogs, AnImportedRevisionDoesNotMoveTheBranch) {
  NxRevisionLogs revisions;
  ASSERT_EQ(0, revisions.Append(Rev(1, 0, NxREVLOG_BRANCH_IMPORTED)));
  ASSERT_EQ(0, revisions.Append(Rev(2, 0, SAME_DESCS_INDEX_CHANGED)));
  NxUpdateLogs logs;
  ASSERT_EQ(0, logs.Append(Upd(1, 1, "imported", 100, 0)));
  ASSERT_EQ(0, logs.Append(Upd(2, 1, "own", 100, 0)));
  ASSERT_EQ(0, logs.PeelBranch(0, 0, revisions));
  ASSERT_EQ(1u, logs.GetNum());
  EXPECT_TRUE(logs.Element(0)->idxname == NxString("own"));

  // A list of version 0 is left alone.
  NxUpdateLogs untouched;
  // The entry added next has the revision, class and predecessor of the imported one dropped
  // above, so an unwanted peel could show in the count.
  untouched.SetVersion(0);
  ASSERT_EQ(0, untouched.Append(Upd(1, 1)));
  ASSERT_EQ(0, untouched.PeelBranch(0, 0, revisions));
  EXPECT_EQ(1u, untouched.GetNum());
}

// Get and Delete report a bad position by error code, while Element answers with null, so callers
// of Element must test the pointer.
TEST(UpdateLogs, PositionsPastTheEndAreTheListsErrors) {
  NxUpdateLogs logs;
  NxUpdateLogEntry* e = nullptr;
  EXPECT_EQ(ERR_NXC_BAD_INDEX, logs.Get(0, e));
  EXPECT_EQ(nullptr, logs.Element(0));
  // Position 0 is valid for an insert even in an empty list. The second insert there pushes
  // revision 2 back, giving "1:1", "2:1".
  ASSERT_EQ(0, logs.Insert(0, Upd(2, 1)));
  ASSERT_EQ(0, logs.Insert(0, Upd(1, 1)));
  EXPECT_EQ((std::vector<std::string>{"1:1", "2:1"}), Entries(logs));
  EXPECT_EQ(0, logs.Delete(0, 0));
  EXPECT_EQ(ERR_NXC_BAD_INDEX, logs.Delete(5, 0));
}

}  // namespace
