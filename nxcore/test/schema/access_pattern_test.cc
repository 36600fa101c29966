// Access patterns read from the configuration: pattern ids, path parsing
// and its errors, name resolution, the limits and the walk of a class's
// paths along its bases.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "inc/nxaccesspattern.h"
#include "inc/nxconfig.h"
#include "inc/nxerror.h"
#include "inc/nxmember.h"
#include "inc/nxmetatype.h"
#include "nxcore/test/console_capture.h"
#include "nxcore/test/schema/link_dict.h"

namespace {

// Reads access pattern directories from a private configuration, against a small dictionary "shop"
// that holds Order, BigOrder derived from it, and a class with a dot in its name. The constructor
// installs config_ as the default configuration, because the directory's creation is not passed
// one, and the destructor puts the previous one back. A test makes its settings first, calls
// Create or OnePath, and then looks at dir_ or hands it over to the dictionary. Settings stay in
// config_ between several creations of one test, so a later Create sees the earlier keys as well.
class AccessPatternDir : public ::testing::Test {
 protected:
  AccessPatternDir() : previous_(NxInstallDefaultConfig(&config_)) {
    order_ = dict_.PersClass("Order", 200);
    // An on-demand member, the kind a path may name when names are resolved; count_ is the
    // counterexample that is refused.
    items_ = dict_.Member<NxOnDemandMember>(order_, "items", "Item");
    count_ = dict_.Basic(order_, "count", NxLONG_T);
    big_ = dict_.PersClass("BigOrder", 201);
    // BigOrder gets Order as its base and no member of its own, so "items" reaches it only by
    // inheritance.
    auto* entry = new NxInherit();
    entry->SetHandle(order_->GetHandle());
    entry->SetClassName(order_->GetTypeName());
    big_->AppendInherit(entry);
    nested_ = dict_.PersClass("Outer.Inner", 202);
    dict_.Member<NxOnDemandMember>(nested_, "items", "Item");
  }
  // Runs before config_ is destroyed, so the default configuration does not point to a dead
  // object.
  ~AccessPatternDir() override { NxInstallDefaultConfig(previous_); }

  // Without a pattern the key belongs to the whole directory, with one to that pattern's own
  // section. A closing element ends the path, since Set receives only a pointer and no count.
  void Set(const std::string& key, const std::string& value, const char* pattern = nullptr) {
    std::vector<std::string> path = {"schemata", "shop", "accessPatterns"};
    if (pattern != nullptr) path.push_back(pattern);
    path.push_back("");
    ASSERT_EQ(config_.Set(key, value, path.data()), 0);
  }
  // A directory read from the configuration; its creation's result.
  int Create() {
    dir_.reset();
    _NxAccessPatternDir* made = nullptr;
    const int rc = _NxAccessPatternDir::CreateAccessPatternDir(&dict_, made);
    // The directory is kept even when rc is an error; tests of failing settings inspect what it
    // still holds.
    dir_.reset(made);
    return rc;
  }
  // The paths stored for the class under the pattern, or null.
  const _NxAccessPathes* Paths(NxMetaPersClass* cls, u16 pattern) {
    return dir_->_GetAccessPathes(NxClassIdentifier(cls->GetDescId(), &dict_), pattern);
  }
  // One pattern "p" with one path; the creation's result.
  int OnePath(const std::string& path, const std::string& resolve = "1") {
    Set("usedPatterns", "p");
    Set("resolveNames", resolve);
    Set("pattern", path, "p");
    return Create();
  }

  // Must stay declared before previous_, whose initializer installs the address of config_.
  NxConfig config_;
  NxConfig* previous_;
  nxtest::NamedLinkDict dict_{"shop"};
  // Owns the directory until a test releases it to the dictionary. Declared after dict_, so it is
  // destroyed first.
  std::unique_ptr<_NxAccessPatternDir> dir_;
  NxMetaPersClass* order_ = nullptr;
  NxMetaPersClass* big_ = nullptr;
  NxMetaPersClass* nested_ = nullptr;
  NxOnDemandMember* items_ = nullptr;
  NxTypeMember* count_ = nullptr;
};

TEST_F(AccessPatternDir, PatternIdsFollowTheUsedListAndUnknownNamesAreRefused) {
  Set("usedPatterns", "first, second");
  Set("defaultPattern", "second");
  ASSERT_EQ(Create(), 0);
  u16 id = 0;
  EXPECT_EQ(dir_->AccessPatternId(id, "first"), 0);
  // Ids are given in list order starting at 10, so "first" is 10 and "second" is 11. The blank
  // after the comma is not part of the name.
  EXPECT_EQ(id, 10);
  EXPECT_EQ(dir_->AccessPatternId(id, "second"), 0);
  EXPECT_EQ(id, 11);
  EXPECT_EQ(dir_->GetDefaultPatternId(), 11);
  EXPECT_EQ(dir_->AccessPatternId(id, "third"), ERR_NX_ACCESS_PATTERN_UNKNOWN);
  NxString name;
  EXPECT_EQ(dir_->PatternName(name, 11), 0);
  EXPECT_TRUE(name == NxString("second"));
  // 9 and 12 are the neighbours just outside the two ids in use.
  for (u16 bad : {0, 9, 12}) EXPECT_EQ(dir_->PatternName(name, bad), ERR_NX_ACCESS_PATTERN_UNKNOWN);
}

TEST_F(AccessPatternDir, WithoutPatternsEveryNameIsUnknownAndTheLimitsAreTheDefaults) {
  ASSERT_EQ(Create(), 0);
  u16 id = 3;
  EXPECT_EQ(dir_->AccessPatternId(id, "p"), ERR_NX_ACCESS_PATTERN_UNKNOWN);
  EXPECT_EQ(dir_->GetNumPatterns(), 0u);
  EXPECT_EQ(dir_->GetDefaultPreloadDepth(), 5u);
  EXPECT_EQ(dir_->GetMaxPreloadDepth(), 5u);
  EXPECT_EQ(dir_->GetMaxPreloadObjects(), 1000000u);
  // The limits are read only at creation, so new values need a second Create.
  Set("maxPreloadDepth", "2");
  Set("maxPreloadObjects", "30");
  ASSERT_EQ(Create(), 0);
  EXPECT_EQ(dir_->GetMaxPreloadDepth(), 2u);
  EXPECT_EQ(dir_->GetMaxPreloadObjects(), 30u);
}

TEST_F(AccessPatternDir, BadSettingsMakeTheCreationFail) {
  // A negative number gets the same code as a word that is no number.
  struct Case {
    const char* key;
    const char* value;
    int rc;
  } cases[] = {
      {"defaultPattern", "missing", ERR_NX_ACCESS_PATTERN_UNKNOWN},
      {"maxPreloadObjects", "many", ERR_NX_CFG_WRONG_TYPE},
      {"maxPreloadDepth", "-1", ERR_NX_CFG_WRONG_TYPE},
  };
  for (const Case& c : cases) {
    // A configuration of its own for each case keeps one bad setting from failing the next case.
    NxConfig fresh;
    NxInstallDefaultConfig(&fresh);
    std::vector<std::string> path = {"schemata", "shop", "accessPatterns", ""};
    ASSERT_EQ(fresh.Set("usedPatterns", std::string("p"), path.data()), 0);
    ASSERT_EQ(fresh.Set(c.key, std::string(c.value), path.data()), 0);
    EXPECT_EQ(Create(), c.rc) << c.key;
    // fresh ends with this pass of the loop, so the default is pointed back at config_ first.
    NxInstallDefaultConfig(&config_);
  }
}

TEST_F(AccessPatternDir, PathsAreParsedIntoDepthAndRange) {
  // Without a range, from and to are 1 and 0; without a depth, the default of 5 applies. "$" as
  // the upper end becomes 65535, and the range stands before the depth: "[2-7]:4" gives 2, 7 and
  // depth 4. The escaped dot keeps "Outer.Inner" one class name instead of a class and a member.
  struct Case {
    const char* path;
    NxMetaPersClass* cls;
    u32 depth;
    u32 from;
    u32 to;
  } cases[] = {
      {"*.Order.items", order_, 5, 1, 0},
      {"*.Order.items:3", order_, 3, 1, 0},
      {"*.Order.items[1-$]", order_, 5, 1, 65535},
      {"*.Order.items[2-7]:4", order_, 4, 2, 7},
      {"*.Outer\\.Inner.items", nested_, 5, 1, 0},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(OnePath(c.path), 0) << c.path;
    const _NxAccessPathes* paths = Paths(c.cls, 10);
    ASSERT_NE(paths, nullptr) << c.path;
    ASSERT_EQ(paths->GetNumPaths(), 1u);
    const NxAccessPath& path = *paths->GetPath(0);
    // The star and the class name are not items of the path; only the member is.
    ASSERT_EQ(path.size(), 1u);
    EXPECT_TRUE(path[0].name == NxString("items"));
    EXPECT_EQ(path[0].depth, c.depth) << c.path;
    EXPECT_EQ(path[0].from, c.from) << c.path;
    EXPECT_EQ(path[0].to, c.to) << c.path;
  }
}

TEST_F(AccessPatternDir, BadPathsGiveTheirCodeAndLeaveNoPatterns) {
  // The shape of a path is judged without the dictionary, so those cases run with resolving off.
  // The last three are well formed and fail only because their names are looked up.
  struct Case {
    const char* path;
    const char* resolve;
    int rc;
  } cases[] = {
      {"Order.items", "0", ERR_NX_NOT_IMPL},           // not transitive
      {"*.Order.items.more", "0", ERR_NX_NOT_IMPL},    // two members
      {"*.Order", "0", ERR_NX_ACCESS_PATH_SYNTAX},     // ends after the class
      {"*.Order:3", "0", ERR_NX_ACCESS_PATH_SYNTAX},   // no member
      {"*.Order.items:0", "0", ERR_NX_ACCESS_PATH_SYNTAX},
      {"*.Order.items:", "0", ERR_NX_ACCESS_PATH_SYNTAX},
      {"*Order.items", "0", ERR_NX_ACCESS_PATH_SYNTAX},
      {"*.Order.items[1-]", "0", ERR_NX_ACCESS_PATH_SYNTAX},
      {"*.Order.items[1-2", "0", ERR_NX_ACCESS_PATH_SYNTAX},
      {"*.Order.items[1234567-2]", "0", ERR_NX_ACCESS_PATH_SYNTAX},
      {"*.Order.items:1234567", "0", ERR_NX_ACCESS_PATH_SYNTAX},
      {"*.Order.items x", "0", ERR_NX_ACCESS_PATH_SYNTAX},
      {"*.Ord\xC3\xA9r.items", "0", ERR_NX_ACCESS_PATH_SYNTAX},  // a byte above 127 ends the name
      {"*.9Order.items", "0", ERR_NX_ACCESS_PATH_SYNTAX},
      {"*.Order@.items", "0", ERR_NX_ACCESS_PATH_SYNTAX},
      {"*.Nowhere.items", "1", ERR_NX_ACCESS_NO_CLASSDESC},
      {"*.Order.nothing", "1", ERR_NX_ACCESS_NO_MEMBER},
      {"*.Order.count", "1", ERR_NX_ACCESS_NO_ONDEMAND_MEMBER},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OnePath(c.path, c.resolve), c.rc) << c.path;
    // The failed creation still leaves a directory to ask, but even the name "p" from the used
    // list is gone from it.
    EXPECT_EQ(dir_->GetNumPatterns(), 0u) << c.path;
    EXPECT_EQ(dir_->GetNumAccessPathes(), 0u) << c.path;
  }
}

TEST_F(AccessPatternDir, AnUnknownClassIsAcceptedButNotStoredWithoutResolving) {
  Set("usedPatterns", "p");
  Set("resolveNames", "0");
  Set("pattern", "*.Nowhere.items, *.Order.items:2", "p");
  ASSERT_EQ(Create(), 0);
  // Nowhere is not in the dictionary, so its path is passed over and only Order's is counted. With
  // resolving on, the same class gives ERR_NX_ACCESS_NO_CLASSDESC.
  EXPECT_EQ(dir_->GetNumAccessPathes(), 1u);
  ASSERT_NE(Paths(order_, 10), nullptr);
  EXPECT_EQ(Paths(order_, 10)->GetPath(0)->front().depth, 2u);
}

TEST_F(AccessPatternDir, AFailingPatternEmptiesTheDirectoryEvenWhenParsingGoesOn) {
  Set("usedPatterns", "good, bad");
  // This one value turns on both go-on flags, for the remaining patterns and for the remaining
  // paths.
  Set("parsingBehaviorOnError", "4");
  Set("pattern", "*.Order.items", "good");
  Set("pattern", "*.Order, *.Order.items:3", "bad");
  // The error outlives the valid path that follows it, and the sound pattern "good" is emptied
  // along with "bad".
  EXPECT_EQ(Create(), ERR_NX_ACCESS_PATH_SYNTAX);
  EXPECT_EQ(dir_->GetFlags() & (NxAP_GO_ON_WITH_PATTERNS | NxAP_GO_ON_WITH_PATHS),
            NxAP_GO_ON_WITH_PATTERNS | NxAP_GO_ON_WITH_PATHS);
  EXPECT_EQ(dir_->GetNumPatterns(), 0u);
  EXPECT_EQ(dir_->GetNumAccessPathes(), 0u);
}

TEST_F(AccessPatternDir, PathItemsOfABaseClassApplyToADerivedClassWithoutItsOwn) {
  Set("usedPatterns", "p, q");
  Set("resolveNames", "0");  // BigOrder's member is its base's
  Set("pattern", "*.Order.items:2, *.Order.items[3-4]:6", "p");
  Set("pattern", "*.BigOrder.items:1", "q");
  ASSERT_EQ(Create(), 0);
  // Null means that no directory was installed before. dir_ is empty from here on, so the lookups
  // below go through the dictionary.
  ASSERT_EQ(dict_.SetAccessPatternDir(dir_.release()), nullptr);
  // Each pair is depth and range start: ":2" without a range gives {2, 1}, and "[3-4]:6" gives {6,
  // 3}. Items come in the order of the paths. Inheritance goes one way only: Order gets nothing
  // from BigOrder's path under pattern 11.
  struct Case {
    NxMetaPersClass* cls;
    u16 pattern;
    std::vector<std::pair<u32, u32>> depthAndFrom;
  } cases[] = {
      {order_, 10, {{2, 1}, {6, 3}}},
      {big_, 10, {{2, 1}, {6, 3}}},  // from the base
      {big_, 11, {{1, 1}}},           // its own
      {order_, 11, {}},
  };
  for (const Case& c : cases) {
    std::vector<NxAccessPathItem> items;
    // Finding no items is not an error; the result is 0 and the list stays empty.
    EXPECT_EQ(dict_.GetAccessPathItems(c.cls, c.pattern, items_, items), 0);
    std::vector<std::pair<u32, u32>> seen;
    for (const NxAccessPathItem& item : items) seen.emplace_back(item.maxDepth, item.from);
    EXPECT_EQ(seen, c.depthAndFrom) << c.cls->GetTypeName().StrGet() << " " << c.pattern;
  }
  std::vector<NxAccessPathItem> none;
  EXPECT_EQ(dict_.GetAccessPathItems(order_, 10, count_, none), 0);
  EXPECT_TRUE(none.empty()) << "no path starts with the member";
}

TEST_F(AccessPatternDir, TheDebugSwitchTracesEachPathWithItsVerdict) {
  // The switch lies outside the schema's section, so it cannot be made with the fixture's Set.
  ASSERT_EQ(config_.Set(std::string("accessPatterns"), std::string("1"),
                        std::vector<std::string>{"debug", ""}.data()),
            0);
  std::string text;
  {
    nxtest::ConsoleCapture console;
    EXPECT_EQ(OnePath("*.Order.items:2, *.Order"), ERR_NX_ACCESS_PATH_SYNTAX);
    // The text is copied out while the capture is still alive; the checks run after it has ended.
    text = console.text;
  }
  EXPECT_NE(text.find("***** Reading pattern 'p'. *****"), std::string::npos) << text;
  EXPECT_NE(text.find("Path '*.Order.items:2' accepted."), std::string::npos) << text;
  // The match stops behind the code, so the wording that follows it may change.
  EXPECT_NE(text.find("Path '*.Order' rejected (-4104: "), std::string::npos) << text;
}

TEST_F(AccessPatternDir, OnlyTheFirstDirectoryIsInstalled) {
  ASSERT_EQ(Create(), 0);
  // Released before the next Create, whose reset of dir_ would otherwise destroy the directory the
  // dictionary is using.
  _NxAccessPatternDir* first = dir_.release();
  EXPECT_EQ(dict_.SetAccessPatternDir(first), nullptr);
  ASSERT_EQ(Create(), 0);
  // A result other than null is the directory already in place, and it tells the caller that the
  // new one was not taken.
  EXPECT_EQ(dict_.SetAccessPatternDir(dir_.release()), first) << "the second is destroyed";
  EXPECT_EQ(dict_.GetAccessPatternDir(), first);
}

}  // namespace
