// The branches of a schema modification over a description table whose
// classes answer the comparison as the test scripts it: the verdict and
// class id of an added description across branches, the branches set up
// from stored revision logs, the consolidation check after an import, and
// the consistency check before marked descriptions are deleted.
#include "nxcore/schema/dict_branches.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "inc/nxbase.h"
#include "inc/nxdatime.h"
#include "inc/nxerror.h"
#include "inc/nxlinkerror.h"
#include "inc/nxmetatype.h"
#include "inc/nxmetatypehandle.h"
#include "nxcore/inc/nxadmin.h"
#include "nxcore/inc/nxupdatelogs.h"
#include "nxcore/schema/meta_classes.h"
#include "nxcore/test/schema/table_descs.h"

namespace {

NxDateTime At(int minute) { return NxDateTime(2026, 5, 1, 12, static_cast<i8>(minute), 0); }

// A class whose comparison with an added description answers as scripted
// and records the flags it reports.
class ScriptedClass : public NxMetaPersClass {
 public:
  int SameDescription(NxMetaType*, unsigned short& changes) override {
    ++compared;
    changes = flags;
    return verdict;
  }
  int HasRefToDeletedDesc(NxDeleteDescContext& context) override {
    context.deleted = refersTo;
    return refersTo != nullptr ? 1 : 0;
  }
  int verdict = 0;
  u16 flags = 0;
  int compared = 0;
  NxMetaType* refersTo = nullptr;
};

// The dictionary's administration: stored revision logs and the
// modification time.
class LogAdmin : public NxAdmin {
 public:
  int GetRevision(u16, NxRevisionLogs& revisions, NxUpdateLogs&) override {
    for (const NxRevisionLog& e : logs) (void)revisions.Append(e);
    return 0;
  }
  int GetModifyTime(NxDateTime& time) override {
    time = modified;
    return 0;
  }
  std::vector<NxRevisionLog> logs;
  NxDateTime modified = NxDateTime::Null();
};

class LogDict : public NxClassDict {
 public:
  LogDict() { SetAdmin(&admin); }
  ~LogDict() override { SetAdmin(nullptr); }
  LogAdmin admin;
};

NxRevisionLog Log(u16 revision, u16 changes, u16 predecessor, int minute) {
  NxRevisionLog e;
  e.revision = revision;
  e.changes = changes;
  e.revision_predec = predecessor;
  e.revtime = At(minute);
  return e;
}

class BranchTest : public ::testing::Test {
 protected:
  ScriptedClass* Add(const char* name, u16 number, u16 version, int minute) {
    auto* d = descs_.Make<ScriptedClass>(name, number, version);
    d->SetTime(At(minute));
    EXPECT_EQ(0, table_.Append(d, nullptr, 0, 0));
    return d;
  }
  std::vector<std::string> LinkErrors() {
    std::vector<std::string> texts;
    NxLinkErrorMgr* errors = dict_.GetLinkErrorMgr();
    for (int i = 0; i < errors->GetNumErrors(); ++i) {
      NxLinkError* e = nullptr;
      if (errors->Get(e, i) == 0) texts.push_back(e->GetErrorString().StrGet());
    }
    return texts;
  }
  void SetUpBranchesFrom(std::vector<NxRevisionLog> logs) {
    dict_.admin.logs = std::move(logs);
    NxRevisionLogs stored;
    for (const NxRevisionLog& e : dict_.admin.logs) (void)stored.Append(e);
    ASSERT_EQ(0, table_.SetupImportBranchLogs(stored));
  }

  LogDict dict_;
  NxMetaClasses table_{&dict_, 1};
  nxtest::TableDescs descs_{&table_};
  ScriptedClass added_;
};

TEST_F(BranchTest, TheNewestVersionDecidesTheVerdictAndTheClassId) {
  struct Case {
    int verdict;
    u16 flags;
    int result;
    u16 changes;
  } cases[] = {
      // A layout change needs a version after the newest.
      {WRN_NX_SAME_DESCS_NEW_VERSION, SAME_DESCS_DISK_LAYOUT_CHANGED, WRN_NX_SAME_DESCS_NEW_VERSION,
       SAME_DESCS_DISK_LAYOUT_CHANGED},
      // Index changes and no changes need none: the newest version fits.
      {WRN_NX_SAME_DESCS_NEW_VERSION, SAME_DESCS_INDEX_CHANGED, WRN_NX_SAME_DESCS_OLD_VERSION,
       SAME_DESCS_INDEX_CHANGED},
      {WRN_NX_SAME_DESCS_NEW_VERSION, 0, WRN_NX_SAME_DESCS_OLD_VERSION, 0},
      {WRN_NX_SAME_DESCS_OLD_VERSION, 0, WRN_NX_SAME_DESCS_OLD_VERSION, 0},
      // Another kind of description under the same name.
      {WRN_NX_DIFFERENT_DESCS, 0, ERR_NX_LINK_DESC_CLASSTYPE, SAME_DESCS_CLASSES_ADDED},
  };
  Add("Person", 100, 1, 1);
  ScriptedClass* newest = Add("Person", 100, 2, 2);
  added_.SetTypeName(NxString("Person"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.verdict * 100 + c.flags);
    table_.DeleteBranches();
    newest->verdict = c.verdict;
    newest->flags = c.flags;
    NxClassId found(0, 0);
    u16 changes = 0xFFFF;
    EXPECT_EQ(c.result, table_.SameDescription(&added_, found, changes));
    EXPECT_EQ(c.changes, changes);
    if (c.result > 0) {
      EXPECT_EQ(100, found.classNumber);
      EXPECT_EQ(2, found.version);
    }
    // The first comparison made the dictionary's own branch.
    ASSERT_EQ(1, table_.GetNumBranches());
    EXPECT_EQ(c.changes, table_.GetRevLog(0, 0)->changes);
    EXPECT_EQ(-1, table_.GetCurrentBranch());
  }
}

TEST_F(BranchTest, ANewClassIsRecordedAsAnAdditionInEveryBranch) {
  added_.SetTypeName(NxString("Fresh"));
  SetUpBranchesFrom({Log(0, 0, NxREVLOG_NONE, 1), Log(1, NxREVLOG_BRANCH_IMPORTED, 0, 3)});
  ASSERT_EQ(2, table_.GetNumBranches());
  NxClassId found(0, 0);
  u16 changes = 0;
  EXPECT_EQ(WRN_NX_DIFFERENT_DESCS, table_.SameDescription(&added_, found, changes));
  EXPECT_EQ(0, changes);
  for (int b = 0; b < 2; ++b) {
    EXPECT_EQ(NxREVLOG_BRANCHES_CONSOLIDATED | SAME_DESCS_CLASSES_ADDED,
              table_.GetRevLog(b, 0)->changes);
  }
}

TEST_F(BranchTest, AnImportedBranchSeesTheVersionOfItsTimeAndOnlyRecordsItsFlags) {
  ScriptedClass* old = Add("Person", 100, 1, 1);
  ScriptedClass* newest = Add("Person", 100, 2, 5);
  old->verdict = WRN_NX_SAME_DESCS_NEW_VERSION;
  old->flags = SAME_DESCS_STRUCTURE_CHANGED;
  newest->verdict = WRN_NX_SAME_DESCS_OLD_VERSION;
  // The local line's view is the time of its last revision (minute 6),
  // the imported one's its base revision at minute 2.
  dict_.admin.modified = At(6);
  SetUpBranchesFrom(
      {Log(0, 0, NxREVLOG_NONE, 2), Log(1, 0, 0, 6), Log(2, NxREVLOG_BRANCH_IMPORTED, 0, 8)});
  ASSERT_EQ(2, table_.GetNumBranches());
  EXPECT_TRUE(table_.GetBranches()->Element(1)->viewTime == At(2));

  added_.SetTypeName(NxString("Person"));
  NxClassId found(0, 0);
  u16 changes = 0;
  EXPECT_EQ(WRN_NX_SAME_DESCS_OLD_VERSION, table_.SameDescription(&added_, found, changes));
  EXPECT_EQ(100, found.classNumber);
  EXPECT_EQ(2, found.version);
  EXPECT_EQ(1, newest->compared);
  EXPECT_EQ(1, old->compared);
  // The old version's flags count for its branch, not for the verdict.
  EXPECT_EQ(0, changes);
  EXPECT_EQ(NxREVLOG_BRANCHES_CONSOLIDATED | SAME_DESCS_STRUCTURE_CHANGED,
            table_.GetRevLog(1, 0)->changes);
}

TEST_F(BranchTest, BranchesFromStoredLogs) {
  struct Case {
    const char* what;
    std::vector<NxRevisionLog> logs;
    NxDateTime modified;
    int result;
    std::vector<u16> revisions;  // of the branches' entries
  } cases[] = {
      {"no revision", {}, NxDateTime::Null(), 0, {}},
      {"no import: the own line",
       {Log(0, 8, NxREVLOG_NONE, 1), Log(1, 2, 0, 2)},
       NxDateTime::Null(),
       0,
       {1}},
      {"an import on the own line",
       {Log(0, 8, NxREVLOG_NONE, 1), Log(1, 2, 0, 2), Log(2, NxREVLOG_BRANCH_IMPORTED, 0, 3)},
       At(2),
       0,
       {1, 0}},
      {"the modification time no revision has",
       {Log(0, 8, NxREVLOG_NONE, 1), Log(1, 2, 0, 2), Log(2, NxREVLOG_BRANCH_IMPORTED, 0, 3)},
       At(4),
       ERR_NX_RANGE,
       {}},
      {"no modification time: the line before the first revision",
       {Log(0, 8, NxREVLOG_NONE, 1), Log(1, NxREVLOG_BRANCH_IMPORTED, 0, 3)},
       NxDateTime::Null(),
       0,
       {0, 0}},
      // Revision 2 deleted what the import of revision 1 superseded: only
      // the later import is a branch.
      {"an import whose superseded descriptions were deleted since",
       {Log(0, 8, NxREVLOG_NONE, 1), Log(1, NxREVLOG_BRANCH_IMPORTED, 0, 2), Log(2, 0x8000, 0, 3),
        Log(3, NxREVLOG_BRANCH_IMPORTED, 2, 4)},
       NxDateTime::Null(),
       0,
       {0, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    table_.DeleteBranches();
    dict_.admin.modified = c.modified;
    NxRevisionLogs stored;
    for (const NxRevisionLog& e : c.logs) (void)stored.Append(e);
    EXPECT_EQ(c.result, table_.SetupImportBranchLogs(stored));
    if (c.result != 0) continue;
    if (c.revisions.empty()) {
      EXPECT_EQ(0u, table_.GetBranches() != nullptr ? table_.GetBranches()->GetNum() : 0u);
      continue;
    }
    std::vector<u16> revisions;
    for (u32 b = 0; b < table_.GetBranches()->GetNum(); ++b) {
      const NxDictBranchEntry* branch = table_.GetBranches()->Element(b);
      revisions.push_back(branch->revLog->revision);
      EXPECT_TRUE(branch->revLog->revtime.IsClear());
      // Branches after an import must be consolidated.
      EXPECT_EQ(table_.GetNumBranches() > 1 ? NxREVLOG_BRANCHES_CONSOLIDATED : 0,
                branch->revLog->changes);
    }
    EXPECT_EQ(c.revisions, revisions);
  }
}

TEST_F(BranchTest, TheLocalBranchWithoutModificationTimeStartsBeforeTheFirstRevision) {
  SetUpBranchesFrom({Log(0, 8, NxREVLOG_NONE, 1), Log(1, NxREVLOG_BRANCH_IMPORTED, 0, 3)});
  NxDateTime before = At(1);
  before.AddSeconds(-1);
  EXPECT_TRUE(table_.GetBranches()->Element(0)->viewTime == before);
  EXPECT_TRUE(table_.GetBranches()->Element(0)->baseTime.IsClear());
  EXPECT_TRUE(table_.GetBranches()->Element(1)->baseTime == At(1));
}

TEST_F(BranchTest, ConsolidationNeedsEveryClassChangedSinceTheSplitTakenUpAgain) {
  // Revision 1 changed the local line at minute 2; revision 2 imported a
  // line based on revision 0 at minute 5.
  const std::vector<NxRevisionLog> logs = {Log(0, 8, NxREVLOG_NONE, 1), Log(1, 2, 0, 2),
                                           Log(2, NxREVLOG_BRANCH_IMPORTED, 0, 5)};
  struct Case {
    const char* what;
    int minute;    // of the class's newest description
    bool readded;  // changed in this modification
    int result;
    u16 version = 0;  // of the class's newest description
  } cases[] = {
      {"changed before the split", 1, false, 0},
      {"changed on a branch and not taken up", 2, false, ERR_NX_DESC_NOT_CONSOLIDATED},
      // The report names the class alone, whatever its version.
      {"a later version changed on a branch", 2, false, ERR_NX_DESC_NOT_CONSOLIDATED, 3},
      {"changed on a branch and added again", 2, true, 0},
      {"taken up by the import", 5, false, 0},
  };
  int number = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    table_.DeleteBranches();
    dict_.GetLinkErrorMgr()->Clear();
    dict_.admin.modified = At(2);
    SetUpBranchesFrom(logs);
    ScriptedClass* cls =
        Add(("C" + std::to_string(number)).c_str(), static_cast<u16>(number), c.version, c.minute);
    if (c.readded) cls->SetAttr(static_cast<u16>(cls->GetAttr() | NxSD_DESC_MODIFIED));
    EXPECT_EQ(c.result, table_.CheckConsolidation());
    const std::vector<std::string> expected =
        c.result < 0
            ? std::vector<std::string>{"unconsolidated class: `C" + std::to_string(number) + "'"}
            : std::vector<std::string>{};
    EXPECT_EQ(expected, LinkErrors());
    // Only this case's class is under test.
    cls->SetTime(At(0));
    ++number;
  }
}

TEST_F(BranchTest, OneBranchOrAnUnflaggedLocalBranchChecksNothing) {
  ScriptedClass* cls = Add("Changed", 100, 0, 2);
  (void)cls;
  EXPECT_EQ(0, table_.CheckConsolidation());  // no branches
  (void)table_.GetRevLog(0, 1);
  EXPECT_EQ(0, table_.CheckConsolidation());  // one branch
  (void)table_.GetRevLog(1, 1);
  // Two branches whose first lacks the consolidation flag.
  EXPECT_EQ(0, table_.CheckConsolidation());
  EXPECT_TRUE(LinkErrors().empty());
}

TEST_F(BranchTest, AReferenceToAMarkedClassIsReportedWithItsVersions) {
  ScriptedClass* referred = Add("Address", 100, 0, 1);
  ScriptedClass* referring = Add("Person", 101, 3, 1);
  Add("Other", 102, 0, 1);
  EXPECT_EQ(1, table_.IsConsistent());  // nothing marked
  referred->SetAttr(static_cast<u16>(referred->GetAttr() | NxSD_DESC_DELETED));
  referring->refersTo = referred;
  table_.SetModificationFlags(NxMetaClasses::kDeletionsPending);
  EXPECT_EQ(0, table_.IsConsistent());
  EXPECT_EQ(
      (std::vector<std::string>{"Class <Person(3)> has a reference to deleted class <Address>"}),
      LinkErrors());
  referring->refersTo = nullptr;
  dict_.GetLinkErrorMgr()->Clear();
  EXPECT_EQ(1, table_.IsConsistent());
}

TEST_F(BranchTest, AClassNotInMemoryStopsTheConsistencyCheck) {
  NxMetaTypeHandle* bare = new NxMetaTypeHandle(NxObjId(), NxClassId(100, 0));
  NxString* name = nullptr;
  ASSERT_EQ(0, table_.RegisterHandle(bare, name));
  table_.SetModificationFlags(NxMetaClasses::kDeletionsPending);
  EXPECT_EQ(ERR_NX_NO_CLASSDESC, table_.IsConsistent());
}

TEST_F(BranchTest, TheDeletionIsFlaggedInTheOwnBranchEvenWithoutBranches) {
  Add("Kept", 100, 0, 1);
  ASSERT_EQ(0, table_.GetNumBranches());
  EXPECT_EQ(0, table_.DeleteMarkedDesc());
  ASSERT_EQ(1, table_.GetNumBranches());
  EXPECT_EQ(0x8000, table_.GetRevLog(0, 0)->changes);
  NxMetaTypeHandle* h = nullptr;
  EXPECT_EQ(0, table_.GetNewestVersion(h, 100));  // unmarked: still there
}

TEST_F(BranchTest, TheDeletionNeedsEveryVersionInMemory) {
  Add("Kept", 100, 0, 1);
  NxString* name = nullptr;
  ASSERT_EQ(0, table_.RegisterHandle(new NxMetaTypeHandle(NxObjId(), NxClassId(101, 0)), name));
  EXPECT_EQ(ERR_NX_NO_CLASSDESC, table_.DeleteMarkedDesc());
}

TEST_F(BranchTest, UpdateEntriesGoToTheBranchBeingCompared) {
  NxUpdateLogEntry entry;
  entry.classid = 100;
  // Outside a comparison a new branch takes it.
  EXPECT_EQ(0, table_.AddUpdEntry(-2, entry));
  EXPECT_EQ(1, table_.GetNumBranches());
  EXPECT_EQ(1u, table_.GetUpdateLogs(0, 0)->GetNum());
  EXPECT_EQ(nullptr, table_.GetRevLog(5, 0));
  EXPECT_EQ(ERR_NX_RANGE, table_.AddUpdEntry(5, entry));
}

}  // namespace
