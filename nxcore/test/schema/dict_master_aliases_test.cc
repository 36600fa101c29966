// The master dictionary's aliases: a lookup by alias asks the
// sub-dictionaries in directory order and names the one that answered, a
// lookup by class name goes to the sub-dictionary its name is qualified
// with, and aliases are changed only in the sub-dictionaries.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "inc/nxbase.h"
#include "inc/nxbasedirectory.h"
#include "inc/nxerror.h"
#include "inc/nxlock.h"
#include "inc/tools/memfile.h"
#include "nxcore/inc/nxadmin.h"

namespace {

// Keeps the master's directory record in memory.
class DirectoryAdmin : public NxAdmin {
 public:
  int StoreBaseDirectory(MemFile* record, u16) override {
    stored.assign(static_cast<const u8*>(record->GetPtr(0)),
                  static_cast<const u8*>(record->GetPtr(0)) + record->SizeGet());
    return 0;
  }
  int LoadBaseDirectory(MemFile* record, u16) override {
    if (!stored.empty()) (void)record->Put(stored.data(), 0, static_cast<int>(stored.size()));
    return 0;
  }
  int LockBaseDirectory(u16) override { return 0; }
  std::vector<u8> stored;
};

// A sub-dictionary that knows its aliases by (alias, key) and by
// (class, key), or answers every lookup with `fail`.
class SubDict : public NxClassDict {
 public:
  explicit SubDict(const char* name) : name_(name) {}
  const NxString& GetLogicalName() const override { return name_; }
  int GetNIXOClassName(const NxString& alias, const NxString& key, NxString& cls) override {
    ++asked;
    if (fail != 0) return fail;
    auto found = byAlias.find({Text(alias), Text(key)});
    if (found == byAlias.end()) return ERR_NX_KEY_NOT_FOUND;
    cls = NxString(found->second.c_str());
    return 0;
  }
  int GetAliasClassName(const NxString& cls, const NxString& key, NxString& alias) override {
    for (const auto& [k, v] : byAlias) {
      if (v == Text(cls) && k.second == Text(key)) {
        alias = NxString(k.first.c_str());
        return 0;
      }
    }
    return ERR_NX_KEY_NOT_FOUND;
  }
  static std::string Text(const NxString& s) { return s.StrGet() != nullptr ? s.StrGet() : ""; }

  std::map<std::pair<std::string, std::string>, std::string> byAlias;
  int fail = 0;
  int asked = 0;

 private:
  NxString name_;
};

// A master whose child bases are the test's sub-dictionaries, by
// directory id.
class TestMaster : public NxMasterDict {
 public:
  TestMaster() { SetAdmin(&admin); }
  ~TestMaster() override { SetAdmin(nullptr); }
  using NxBase::GetBase;
  NxBase* GetBase(short id, int& rc) override {
    auto found = children.find(id);
    rc = found != children.end() ? 0 : ERR_NX_SUBSCHEMA_OPEN;
    return found != children.end() ? found->second : nullptr;
  }
  // Lists the sub-dictionary in the directory; an unopened one is listed
  // without a child base.
  void Attach(SubDict* sub, bool open = true) {
    short id = 0;
    ASSERT_EQ(GetBaseDirectory()->GetId(NxString(), sub->GetLogicalName(), id, this, 1), 0);
    if (open) children[id] = sub;
  }

  DirectoryAdmin admin;
  std::map<short, NxBase*> children;
};

class MasterAliasTest : public ::testing::Test {
 protected:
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
  EXPECT_EQ(first.asked, 1);

  // Both know it: the first in directory order answers.
  first.byAlias[{"Person", "java"}] = "TMensch";
  EXPECT_EQ(Find("Person", rc), "TMensch@first");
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
    b.byAlias[{"Other", "java"}] = "TOther";
    if (c.subs > 0) m.Attach(&a);
    if (c.subs > 1) m.Attach(&b);
    a.fail = c.firstFails;
    NxString cls("untouched");
    EXPECT_EQ(m.GetNIXOClassName(NxString("Person"), NxString("java"), cls), c.result);
    EXPECT_EQ(SubDict::Text(cls), "untouched");
    EXPECT_EQ(b.asked, c.subs > 1 && c.firstFails == 0 ? 1 : 0);
  }
}

TEST_F(MasterAliasTest, ASubDictionaryThatCannotBeOpenedStopsTheSearch) {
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
      // Plain names need the class mapping.
      {"TPerson", ERR_NX_NOT_IMPL, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NxString alias;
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
  ASSERT_EQ(master.GetBaseDirectory()->Search(NxString(), NxString("second"), id), 0);
  EXPECT_EQ(master.GetDictionaryById(id, dict), 0);
  EXPECT_EQ(dict, &second);
  EXPECT_EQ(master.GetDictionaryById(99, dict), ERR_NX_SUBSCHEMA_OPEN);
  EXPECT_EQ(dict, nullptr);
  EXPECT_EQ(master.GetDictionaryByOffset(1, dict), 0);
  EXPECT_EQ(dict, &second);
  EXPECT_EQ(master.GetDictionaryByOffset(2, dict), ERR_NX_RANGE);
  EXPECT_EQ(master.GetDictionaryByName(NxString("first"), dict), 0);
  EXPECT_EQ(dict, &first);
  EXPECT_EQ(master.GetDictionaryByName(NxString("third"), dict), ERR_NX_UNKNOWN_SUBSCHEMA);
}

}  // namespace
