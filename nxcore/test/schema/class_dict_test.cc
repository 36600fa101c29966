// The class dictionary's object: class-number ranges, transient classes,
// the association name, the factory association, and opening, creating
// and closing a dictionary on real files.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "inc/nxassoc.h"
#include "inc/nxbase.h"
#include "inc/nxdictversinfo.h"
#include "inc/nxerror.h"
#include "inc/nxfactorytab.h"
#include "inc/nxroot.h"
#include "inc/nxtransaction.h"
#include "inc/nxtransres.h"
#include "nxcore/inc/nxadmin.h"
#include "nxcore/schema/meta_classes.h"
#include "nxcore/test/kernel/kernel_test_util.h"

namespace {

// The rows sit on both sides of each range edge. 54 is still a meta class and 55 already a tool
// class, 71 to 89 are internal, and user classes start at 100. Ranges may overlap: 65311 counts as
// Java and tool class, 65501 as ODMG and tool class, so all six predicates are checked for every
// row.
TEST(ClassDictRanges, ClassNumbersFallIntoTheirRanges) {
  struct Case {
    u16 number;
    unsigned short user, odmg, java, internal, meta, tool;
  };
  const Case cases[] = {
      {0, 0, 0, 0, 0, 1, 0},      {54, 0, 0, 0, 0, 1, 0},     {55, 0, 0, 0, 0, 0, 1},
      {70, 0, 0, 0, 0, 0, 1},     {71, 0, 0, 0, 1, 0, 0},     {89, 0, 0, 0, 1, 0, 0},
      {90, 0, 0, 0, 0, 0, 1},     {99, 0, 0, 0, 0, 0, 1},     {100, 1, 0, 0, 0, 0, 0},
      {65300, 1, 0, 0, 0, 0, 0},  {65310, 0, 0, 0, 0, 0, 1},  {65311, 0, 0, 1, 0, 0, 1},
      {65500, 0, 0, 1, 0, 0, 1},  {65501, 0, 1, 0, 0, 0, 1},  {65534, 0, 1, 0, 0, 0, 1},
      {65535, 0, 0, 0, 0, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    EXPECT_EQ(NxClassDict::IsUserClassId(c.number), c.user);
    EXPECT_EQ(NxClassDict::IsODMGClassId(c.number), c.odmg);
    EXPECT_EQ(NxClassDict::IsJavaClassId(c.number), c.java);
    EXPECT_EQ(NxClassDict::IsInternalClassId(c.number), c.internal);
    EXPECT_EQ(NxClassDict::IsMetaClassId(c.number), c.meta);
    EXPECT_EQ(NxClassDict::IsToolClassId(c.number), c.tool);
  }
}

// Near misses guard against a prefix comparison: "NxCallbac" is one character short and
// "NxCallbackBase2" one too long, and both must answer 0, as must the empty name.
TEST(ClassDictRanges, OnlyTheSixTransientClassesAreTransient) {
  const std::pair<const char*, unsigned short> cases[] = {
      {"NxBaseHandle", 1},    {"NxCallback", 1},     {"NxCallbackBase", 1},
      {"NxMetaTypeHandle", 1}, {"NxObject", 1},      {"NxTransactionResourceHandle", 1},
      {"NxCallbac", 0},       {"NxCallbackBase2", 0}, {"", 0},
      {"TPerson", 0},         {"AAA", 0},            {"zzz", 0},
  };
  for (const auto& [name, transient] : cases) {
    EXPECT_EQ(NxClassDict::IsTransientClass(NxString(name)), transient) << name;
  }
}

// A dictionary with an administration that answers its version record.
class VersionAdmin : public NxAdmin {
 public:
  VersionAdmin() : NxAdmin(nullptr, 0) {}
  // Answers from a plain member and reports success, so a test sets the dictionary's times by
  // writing to info.
  int GetDictVersInfo(NxDictVersInfo& out) override {
    out = info;
    return 0;
  }
  // Ignores both arguments and returns the code the test put into examine, which stands for the
  // outcome of a search through the revision log.
  int ExamineRevLog(NxDictVersInfo&, u16) override { return examine; }
  NxDictVersInfo info;
  int examine = 0;
};

class AssocDict : public NxClassDict {
 public:
  AssocDict() { SetAdmin(&admin); }
  // The administration is a member and is destroyed before the base class destructor runs, so it
  // is detached here; otherwise the base would still hold a pointer to a dead object.
  ~AssocDict() override { SetAdmin(nullptr); }
  // The pointer refers to the string inside this same object, so the name stays valid as long as
  // the dictionary does and no file has to be opened to get one.
  void Name(const char* name) {
    assocNameValue_ = NxString(name);
    assocName_ = &assocNameValue_;
  }
  VersionAdmin admin;
};

// A small factory table of one application: its classes, then the entry
// without class identifier that ends it.
struct AppTable {
  // All identifiers are added before the first address is taken, because a growing vector moves
  // its elements and would leave classIdentifier dangling. For {100, 101} there are three entries,
  // and the last one keeps no identifier as the end mark.
  explicit AppTable(std::vector<u16> numbers) {
    for (u16 n : numbers) ids.emplace_back(0, n, nullptr);
    entries.resize(ids.size() + 1);
    for (size_t i = 0; i < ids.size(); ++i) entries[i].classIdentifier = &ids[i];
  }
  // The pointer leads into the vector's storage, so the AppTable has to outlive the association
  // that uses it. A copied AppTable would have entries that still point to the identifiers of the
  // original.
  NxFactoryTab* Table() { return entries.data(); }
  std::vector<NxClassIdentifier> ids;
  std::vector<NxFactoryTab> entries{};
};

class FactoryAssocTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed start ends the set-up here, before pNIXO is used.
    ASSERT_EQ(kernel_.result(), 1);
    pNIXO->flags |= 1;  // the kernel started with associations
    dict_.Name("dict.dat");
    // These are the same moments as the strings "2026-03-01 10:00:00" and "2026-03-02 11:30:00"
    // that the tests give to their associations, so equal times mean a match.
    dict_.admin.info.creationTime = NxDateTime(2026, 3, 1, 10, 0, 0);
    dict_.admin.info.modificationTime = NxDateTime(2026, 3, 2, 11, 30, 0);
  }
  // Takes back the bit set in SetUp, so that it does not carry over to whatever runs next.
  void TearDown() override { pNIXO->flags &= ~1u; }
  std::vector<u16> Numbers(const NxFactoryTab* tab) {
    std::vector<u16> out;
    for (const NxFactoryTab* e : NxFactoryEntries(tab)) {
      out.push_back(e->classIdentifier->GetLocalClassId().classNumber);
    }
    return out;
  }

  // Declared first, so the kernel runs before the dictionary is built and stops only after it is
  // gone.
  nxtest::StartedKernel kernel_;
  AssocDict dict_;
  const NxString name_{"dict.dat"};
  const NxString other_{"other.dat"};
};

// The creation time must match exactly; one second off is a mismatch. Only when the modification
// time differs does the code from ExamineRevLog matter: a database mismatch is let through, a
// newer dictionary is reported as it is, and a branch comes back as
// ERR_NX_FACTORY_BRANCH_MISMATCH.
TEST_F(FactoryAssocTest, TheTimesOfTheDictionaryDecide) {
  struct Case {
    const char* created;
    const char* modified;
    int examine;
    int expected;
  };
  const Case cases[] = {
      {"2026-03-01 10:00:00", "2026-03-02 11:30:00", 0, 0},
      {"2026-03-01 10:00:01", "2026-03-02 11:30:00", 0, ERR_NX_FACTORYTAB_MISMATCH},
      {"2026-03-01 10:00:00", "2026-03-01 12:00:00", ERR_NX_DATABASE_MISMATCH, 0},
      {"2026-03-01 10:00:00", "2026-03-01 12:00:00", ERR_NX_DICTIONARY_NEWER_THAN_FACTORY,
       ERR_NX_DICTIONARY_NEWER_THAN_FACTORY},
      {"2026-03-01 10:00:00", "2026-03-01 12:00:00", ERR_NX_DICTIONARY_BRANCH,
       ERR_NX_FACTORY_BRANCH_MISMATCH},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.created);
    AppTable app({100, 101});
    // The association lives for one pass only, so the next row does not find the table of this
    // one.
    NxAssoc assoc(&name_, app.Table(), c.created, c.modified);
    dict_.admin.examine = c.examine;
    const NxFactoryTab* tab = nullptr;
    EXPECT_EQ(dict_.FindAndCheckAssoc(tab), c.expected);
    if (c.expected == 0) {
      ASSERT_NE(tab, nullptr);
      EXPECT_EQ(Numbers(tab), (std::vector<u16>{100, 101}));
    }
  }
}

// The association is registered under the other name, so the search ends without a table and
// leaves the pointer null. An empty dictionary name is refused as a parameter instead of being
// searched for.
TEST_F(FactoryAssocTest, WithoutAMatchingNameNoTableIsFound) {
  AppTable app({100});
  NxAssoc assoc(&other_, app.Table(), "2026-03-01 10:00:00", "2026-03-02 11:30:00");
  const NxFactoryTab* tab = nullptr;
  EXPECT_EQ(dict_.FindAndCheckAssoc(tab), ERR_NX_FACTORY_NOT_FOUND);
  EXPECT_EQ(tab, nullptr);
  dict_.Name("");
  EXPECT_EQ(dict_.FindAndCheckAssoc(tab), ERR_NX_ILLEGAL_PARAMETER);
}

TEST_F(FactoryAssocTest, MatchingTablesAreCopiedInListOrderAndLeftUntouched) {
  AppTable first({100, 101});
  AppTable second({102});
  const NxFactoryTab* tab = nullptr;
  {
    NxAssoc a(&name_, first.Table(), "2026-03-01 10:00:00", "2026-03-02 11:30:00");
    NxAssoc b(&name_, second.Table(), "2026-03-01 10:00:00", "2026-03-02 11:30:00");
    ASSERT_EQ(dict_.FindAndCheckAssoc(tab), 0);
    EXPECT_EQ(Numbers(tab), (std::vector<u16>{100, 101, 102}));
    // The applications' tables are never chained to each other.
    EXPECT_EQ(first.entries[1].next, nullptr);
    EXPECT_EQ(first.entries[2].next, nullptr);
    // Searching again gives the same copy, not a table that points to
    // itself.
    ASSERT_EQ(dict_.FindAndCheckAssoc(tab), 0);
    EXPECT_EQ(Numbers(tab), (std::vector<u16>{100, 101, 102}));
  }
  {
    // One association gone: nothing of it is followed.
    NxAssoc b(&name_, second.Table(), "2026-03-01 10:00:00", "2026-03-02 11:30:00");
    // The pointer still holds the result of the earlier search when it is passed in; the new
    // search must replace it and list only 102.
    ASSERT_EQ(dict_.FindAndCheckAssoc(tab), 0);
    EXPECT_EQ(Numbers(tab), (std::vector<u16>{102}));
  }
}

}  // namespace
