// The master dictionary's aliases: a lookup by alias asks the
// sub-dictionaries in directory order and names the one that answered, a
// lookup by class name goes to the sub-dictionary its name is qualified
// with, and aliases are changed only in the sub-dictionaries.
#include <gtest/gtest.h>

#include <string>

#include "inc/nxbase.h"
#include "inc/nxclassmapping.h"
#include "inc/nxerror.h"
#include "nxcore/test/schema/master_dict_fixture.h"

namespace {

using nxtest::SubDict;
using nxtest::TestMaster;

// Checks how a master dictionary routes alias and dictionary lookups to the sub-dictionaries
// attached to it. A test fills the byAlias maps of its SubDicts, attaches them to the TestMaster
// and then compares return code, output value and the asked counters. The order of the Attach
// calls is the directory order that alias searches follow. The master holds pointers to the
// attached SubDicts, so it is declared last and is destroyed before them.
class MasterAliasTest : public ::testing::Test {
 protected:
  // Looks up with the language fixed to "java" and starts from an empty string, so a failed lookup
  // that writes nothing yields "". A hit comes back qualified with its sub-dictionary, as in
  // "TPerson@second".
  std::string Find(const char* alias, int& rc) {
    NxString cls;
    rc = master.GetNIXOClassName(NxString(alias), NxString("java"), cls);
    return SubDict::Text(cls);
  }
  SubDict first{"first"};
  SubDict second{"second"};
  TestMaster master;
};

TEST_F(MasterAliasTest, AnAliasIsFoundInTheFirstSubDictionaryThatKnowsIt) {
  master.Attach(&first);
  master.Attach(&second);
  second.byAlias[{"Person", "java"}] = "TPerson";
  int rc = 0;
  EXPECT_EQ(Find("Person", rc), "TPerson@second");
  EXPECT_EQ(rc, 0);
  // The first was asked and did not know the alias before the second answered.
  EXPECT_EQ(first.asked, 1);

  // Both know it: the first in directory order answers.
  first.byAlias[{"Person", "java"}] = "TMensch";
  EXPECT_EQ(Find("Person", rc), "TMensch@first");
  // Still 1 from the first lookup: this time the search ended in the first sub-dictionary.
  EXPECT_EQ(second.asked, 1);
}

TEST_F(MasterAliasTest, AnAliasNoSubDictionaryKnowsIsNotFound) {
  struct Case {
    const char* what;
    int subs;
    int firstFails;
    int result;
  } cases[] = {
      {"no sub-dictionary", 0, 0, ERR_NX_KEY_NOT_FOUND},
      {"none knows it", 2, 0, ERR_NX_KEY_NOT_FOUND},
      // Another error stops the search: the second is not asked.
      {"the first fails", 2, ERR_NX_DISK_FULL, ERR_NX_DISK_FULL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestMaster m;
    SubDict a("a");
    SubDict b("b");
    // This one knows a different alias, so when it is asked it too answers not found.
    b.byAlias[{"Other", "java"}] = "TOther";
    if (c.subs > 0) m.Attach(&a);
    if (c.subs > 1) m.Attach(&b);
    a.fail = c.firstFails;
    // A preset value shows that a failed lookup leaves the output string as it was.
    NxString cls("untouched");
    EXPECT_EQ(m.GetNIXOClassName(NxString("Person"), NxString("java"), cls), c.result);
    EXPECT_EQ(SubDict::Text(cls), "untouched");
    // Only the middle row reaches b: in the first row it is not attached, in the last a's error
    // ends the search.
    EXPECT_EQ(b.asked, c.subs > 1 && c.firstFails == 0 ? 1 : 0);
  }
}

TEST_F(MasterAliasTest, ASubDictionaryThatCannotBeOpenedStopsTheSearch) {
  // With false the first is listed but cannot be opened. Its error wins although the second knows
  // the alias.
  master.Attach(&first, false);
  master.Attach(&second);
  second.byAlias[{"Person", "java"}] = "TPerson";
  int rc = 0;
  EXPECT_EQ(Find("Person", rc), "");
  EXPECT_EQ(rc, ERR_NX_SUBSCHEMA_OPEN);
}

TEST_F(MasterAliasTest, AClassNameGoesToTheSubDictionaryItIsQualifiedWith) {
  master.Attach(&first);
  master.Attach(&second);
  second.byAlias[{"Person", "java"}] = "TPerson";
  struct Case {
    const char* name;
    int result;
    const char* alias;
  } cases[] = {
      {"TPerson@second", 0, "Person"},
      {"TPerson@first", ERR_NX_KEY_NOT_FOUND, ""},
      {"TPerson@nowhere", ERR_NX_UNKNOWN_SUBSCHEMA, ""},
      {"@second", ERR_NX_KEY_NOT_FOUND, ""},
      {"TPerson@", ERR_NX_KEY_NOT_FOUND, ""},
      // A plain name without a class-mapping entry.
      {"TPerson", ERR_NX_UNSPECIFIED_SUBSCHEMA, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NxString alias;
    // The reverse lookup: second holds Person for TPerson, so "TPerson@second" yields "Person",
    // while first holds nothing and reports not found. An empty part on either side of the @ also
    // gives not found, not an unknown sub-schema.
    EXPECT_EQ(master.GetAliasClassName(NxString(c.name), NxString("java"), alias), c.result);
    EXPECT_EQ(SubDict::Text(alias), c.alias);
  }
}

TEST_F(MasterAliasTest, AliasesChangeOnlyInTheSubDictionaries) {
  master.Attach(&first);
  EXPECT_EQ(master.RegisterAliasClassName(NxString("TPerson"), NxString("java"), NxString("Person")),
            ERR_NX_UNAVAILABLE_AT_MASTERDICT);
  EXPECT_EQ(master.RemoveAliasClassName(NxString("Person"), NxString("java")),
            ERR_NX_UNAVAILABLE_AT_MASTERDICT);
}

TEST_F(MasterAliasTest, SubDictionariesByIdPositionAndName) {
  master.Attach(&first);
  master.Attach(&second);
  NxClassDict* dict = nullptr;
  EXPECT_EQ(master.GetDictionaryById(0, dict), 0);
  EXPECT_EQ(dict, &first);
  short id = 0;
  // The directory turns a name into an id; the empty first argument leaves the second, the logical
  // name, to decide.
  ASSERT_EQ(master.GetBaseDirectory()->Search(NxString(), NxString("second"), id), 0);
  EXPECT_EQ(master.GetDictionaryById(id, dict), 0);
  EXPECT_EQ(dict, &second);
  EXPECT_EQ(master.GetDictionaryById(99, dict), ERR_NX_SUBSCHEMA_OPEN);
  // The failed lookup cleared the pointer, which still held &second from the call before.
  EXPECT_EQ(dict, nullptr);
  EXPECT_EQ(master.GetDictionaryByOffset(1, dict), 0);
  EXPECT_EQ(dict, &second);
  // Positions count from 0, so with two attached 2 is the first one out of range.
  EXPECT_EQ(master.GetDictionaryByOffset(2, dict), ERR_NX_RANGE);
  EXPECT_EQ(master.GetDictionaryByName(NxString("first"), dict), 0);
  EXPECT_EQ(dict, &first);
  EXPECT_EQ(master.GetDictionaryByName(NxString("third"), dict), ERR_NX_UNKNOWN_SUBSCHEMA);
}

TEST_F(MasterAliasTest, APlainClassNameGoesToTheSubDictionaryOfItsMappingEntry) {
  master.Attach(&first);
  // Attach returns the directory id, which the mapping entry and CloseChild below need.
  const short secondId = master.Attach(&second);
  second.byAlias[{"Person", "java"}] = "TPerson";
  // The first knows the same class under another alias, so getting "Person" and not "Mensch"
  // proves that the mapping entry chose the sub-dictionary, not the directory order.
  first.byAlias[{"Mensch", "java"}] = "TPerson";
  NxClassMappingEntry* entry = nullptr;
  ASSERT_EQ(master.GetClassMapping()->MakeNewEntry(NxClassId(100, 1), secondId,
                                                   NxString("TPerson"), 0, entry),
            0);
  NxString alias;
  EXPECT_EQ(master.GetAliasClassName(NxString("TPerson"), NxString("java"), alias), 0);
  EXPECT_EQ(SubDict::Text(alias), "Person");
  // The entry keeps its sub-dictionary: the next lookup asks for no child.
  const int requests = master.Requests();
  EXPECT_EQ(master.GetAliasClassName(NxString("TPerson"), NxString("java"), alias), 0);
  EXPECT_EQ(master.Requests(), requests);

  // Once that sub-dictionary is closed the entry's is not handed out.
  master.CloseChild(secondId);
  alias = NxString("untouched");
  EXPECT_EQ(master.GetAliasClassName(NxString("TPerson"), NxString("java"), alias),
            ERR_NX_SUBSCHEMA_OPEN);
  EXPECT_EQ(SubDict::Text(alias), "untouched");
}

}  // namespace
