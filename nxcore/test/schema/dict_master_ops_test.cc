// The master dictionary's class-dictionary operations: linking, database
// creation and application classes forwarded to the sub-dictionaries, the
// close of its children, and what it refuses or answers itself.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "inc/nxbase.h"
#include "inc/nxerror.h"
#include "inc/nxlinkerror.h"
#include "inc/nxmetatype.h"
#include "nxcore/inc/nxupdatelogs.h"
#include "nxcore/test/schema/master_dict_fixture.h"

namespace {

using nxtest::SubDict;
using nxtest::TestMaster;

// No sub-dictionary is attached and all cases share one master, so a refusal cannot come from a
// child, and no case may change the master in a way that alters a later answer.
TEST(MasterOps, DescriptionsAreReadAndChangedOnlyInTheSubDictionaries) {
  TestMaster master;
  NxClassId id(100, 1);
  NxUpdateLogEntry update;
  struct Case {
    const char* what;
    std::function<int()> call;
  } cases[] = {
      {"ConvertDatabase", [&] { return master.ConvertDatabase(NxString("db"), nullptr); }},
      {"DeleteDesc by id", [&] { return master.DeleteDesc(id); }},
      {"DeleteDesc by name", [&] { return master.DeleteDesc(NxString("A")); }},
      {"PurgeDesc", [&] { return master.PurgeDesc(NxString("A")); }},
      {"BeginModify", [&] { return master.BeginModify(); }},
      {"EndModify", [&] { return master.EndModify(); }},
      {"AbortModify", [&] { return master.AbortModify(); }},
      {"MakeTypeDescs", [&] { return master.MakeTypeDescs(nullptr); }},
      {"UpdateEntry", [&] { return master.UpdateEntry(nullptr); }},
      {"LinkDictionary", [&] { return master.LinkDictionary(); }},
      {"AddUpdEntry", [&] { return master.AddUpdEntry(update); }},
      {"GetCD",
       [&] {
         // The pointer starts non-null, borrowing the master's address only as a marker, so the
         // case can tell that GetCD resets it. If it stayed set, the lambda would return 0 instead
         // of the error code and the comparison in the loop would fail.
         NxMetaType* desc = reinterpret_cast<NxMetaType*>(&master);
         const int rc = master.GetCD(&desc, id, NxString("A"), 0);
         return desc == nullptr ? rc : 0;
       }},
      {"GetAllCD_Id",
       [&] {
         NxMetaTypeAllSet* set = nullptr;
         return master.GetAllCD_Id(set);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.call(), ERR_NX_UNAVAILABLE_AT_MASTERDICT);
  }
  // These calls are not refused: the master answers them itself with null, zero or success, so a
  // caller sees a dictionary that has no descriptions of its own.
  EXPECT_EQ(master.GetAllCD_Name(), nullptr);
  EXPECT_EQ(master.FactoryTab(), nullptr);
  EXPECT_EQ(master.OpenDescs(nullptr, 1), 0);
  EXPECT_EQ(master.CloseDescs(), 0);
  EXPECT_EQ(master.NumTypeDescs(), 0u);
  EXPECT_EQ(master.IsMasterDict(), 1);
}

TEST(MasterOps, ADatabaseNeedsASubDictionary) {
  TestMaster master;
  // The arguments name a database and a master, but with nothing attached there is no child to
  // pass the creation on to.
  EXPECT_EQ(master.CreateDatabase(NxString("db"), NxString("master"), NxString(""), NxLOCAL,
                                  nullptr),
            ERR_NX_NO_SUBSCHEMA);
}

TEST(MasterOps, ApplicationClassesComeFromTheSubDictionaries) {
  TestMaster master;
  SubDict first("first");
  SubDict second("second");
  NxBase database;
  // Nothing to do without a base or without the flag; no sub-dictionary
  // for a base that needs one.
  EXPECT_EQ(master.OpenApplicationClasses(&database, nullptr, 0), 0);
  // A null base gives success even with the flag set; the missing sub-dictionary becomes an error
  // only when both a base and the flag are given.
  EXPECT_EQ(master.OpenApplicationClasses(nullptr, nullptr, 1), 0);
  EXPECT_EQ(master.OpenApplicationClasses(&database, nullptr, 1), ERR_NX_NO_SUBSCHEMA);
  // Updating differs from opening here: with no children there is nobody to ask, and that counts
  // as success.
  EXPECT_EQ(master.UpdateApplicationClasses(&database, nullptr), 0);

  master.Attach(&first);
  master.Attach(&second);
  // This one answer serves both opening and updating, so the two calls can be compared by how far
  // they get past a failing first child.
  first.classesAnswer = ERR_NX_DISK_FULL;
  // Opening is the first sub-dictionary's; updating asks all until one fails.
  EXPECT_EQ(master.OpenApplicationClasses(&database, nullptr, 1), ERR_NX_DISK_FULL);
  EXPECT_EQ(second.calls, 0);
  EXPECT_EQ(master.UpdateApplicationClasses(&database, nullptr), ERR_NX_DISK_FULL);
  EXPECT_EQ(second.calls, 0);
  first.classesAnswer = 0;
  EXPECT_EQ(master.UpdateApplicationClasses(&database, nullptr), 0);
  // The count covers the whole test, so 1 also shows that neither the opening nor the failed
  // update reached the second child.
  EXPECT_EQ(second.calls, 1);
}

TEST(MasterOps, AFailingSubDictionaryHandsItsLinkErrorsToTheMaster) {
  TestMaster master;
  SubDict first("first");
  SubDict second("second");
  SubDict third("third");
  master.Attach(&first);
  master.Attach(&second);
  master.Attach(&third);
  // Errors of an earlier link are cleared before the sub-dictionary links.
  first.GetLinkErrorMgr()->AppendGeneral(ERR_NX_LINK_INDEX, NxString("old"));
  // The second child is set to report two errors and fail. Linking follows the order of
  // attachment, so the first child has already linked by then and the third is not reached.
  second.linkErrors = 2;
  second.linkAnswer = ERR_NX_LINK_INDEX;
  EXPECT_EQ(master.Link(), ERR_NX_LINK_INDEX);
  // The old error is gone and was not handed on: the master ends with 2 errors, not 3. The second
  // child's own list is empty, so its errors were moved, not copied.
  EXPECT_EQ(first.GetLinkErrorMgr()->GetNumErrors(), 0);
  EXPECT_EQ(second.GetLinkErrorMgr()->GetNumErrors(), 0);
  EXPECT_EQ(master.GetLinkErrorMgr()->GetNumErrors(), 2);
  EXPECT_EQ(third.calls, 0);

  second.linkAnswer = 0;
  second.linkErrors = 0;
  EXPECT_EQ(master.Link(), 0);
  // Still 1 after two links of the master: the third child was reached only by the one in which
  // the second succeeded.
  EXPECT_EQ(third.calls, 1);
}

TEST(MasterOps, ClosingTheChildrenLetsGoOfEveryOne) {
  TestMaster master;
  SubDict first("first");
  SubDict second("second");
  master.Attach(&first);
  master.Attach(&second);
  NxClassDict* dict = nullptr;
  // The lookups are what open the children; attaching alone only lists them. The count of 2 below
  // depends on both calls.
  ASSERT_EQ(master.GetDictionaryByOffset(0, dict), 0);
  ASSERT_EQ(master.GetDictionaryByOffset(1, dict), 0);
  // Both parents are set explicitly, so that the null checks after the close show a change and not
  // a value that was there from the start.
  first.SetParentDict(&master);
  second.SetParentDict(&master);
  ASSERT_NE(master.GetChildren(), nullptr);
  ASSERT_EQ(master.GetChildren()->GetCount(), 2);

  EXPECT_EQ(master.CloseAllChildren(), 0);
  EXPECT_EQ(master.GetChildren()->GetCount(), 0);
  EXPECT_EQ(first.GetParentDict(), nullptr);
  EXPECT_EQ(second.GetParentDict(), nullptr);
  // Nothing cached survives: the next lookup opens the child again.
  const int requests = master.Requests();
  ASSERT_EQ(master.GetDictionaryByOffset(0, dict), 0);
  EXPECT_EQ(master.Requests(), requests + 1);
  // Locals are destroyed in reverse order, so both sub-dictionaries go before the master. This
  // close takes the reopened child out of the master first.
  EXPECT_EQ(master.CloseAllChildren(), 0);
}

}  // namespace
