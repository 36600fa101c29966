/*
 * Tests NxConfig in memory, from the order in which trees are asked to the reading forms built on
 * that search. Most tests set texts in the transient tree or in added source trees and read them
 * back as strings, flags or integers, with or without section paths. From there they go on to
 * variable substitution, tree ids and ownership, enumeration, walking and tracing. The last groups
 * read through the installed default configuration, through NxString, and from several threads
 * during writes.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "inc/nxconfig.h"
#include "inc/nxconfigtree.h"
#include "inc/tools/nxhooks.h"
#include "inc/nxerror.h"
#include "nxcore/test/config/config_test_util.h"

namespace {

// The empty string ends a path, so both arrays name one section below the root.
const std::string kVariables[] = {"variables", ""};
const std::string kDebug[] = {"debug", ""};

// A configuration with two source trees in memory: `older` added first,
// `newest` after it (so asked before it).
struct Layers {
  NxConfig config;
  NxConfigMemoryTree* older;
  NxConfigMemoryTree* newest;
  Layers() {
    // AddConfigTree hands back the base type, and the cast restores the type that was just
    // created.
    older = static_cast<NxConfigMemoryTree*>(config.AddConfigTree(new NxConfigMemoryTree(&config, nullptr)));
    newest = static_cast<NxConfigMemoryTree*>(config.AddConfigTree(new NxConfigMemoryTree(&config, nullptr)));
  }
};

// The first tree that has the key decides, even when its text does not fit: "abc" in the newest
// tree gives a type error although the older tree holds a usable "1". "TRUE", "on" and "yes" are
// no flags.
TEST(ConfigLookup, TransientThenNewestThenOlderAndAPresentKeyEndsTheSearch) {
  struct Case {
    const char* transient;
    const char* newest;
    const char* older;
    int rc;
    unsigned short value;
  } cases[] = {
      {"1", "abc", nullptr, 0, 1},
      {nullptr, "abc", "1", ERR_NX_CFG_WRONG_TYPE, 7},
      {nullptr, nullptr, "1", 0, 1},
      {nullptr, "0", "1", 0, 0},
      {"true", "0", "0", 0, 1},
      {"TRUE", nullptr, "1", ERR_NX_CFG_WRONG_TYPE, 7},
      {"on", nullptr, nullptr, ERR_NX_CFG_WRONG_TYPE, 7},
      {"yes", nullptr, nullptr, ERR_NX_CFG_WRONG_TYPE, 7},
      {nullptr, nullptr, nullptr, ERR_NX_CFG_NOT_FOUND, 7},
  };
  for (const Case& c : cases) {
    Layers l;
    if (c.transient) l.config.Set("flag", std::string(c.transient), nullptr);
    if (c.newest) l.newest->Set("flag", c.newest, nullptr);
    if (c.older) l.older->Set("flag", c.older, nullptr);
    // 7 is neither flag value, so finding it afterwards proves that a failed read left the
    // variable alone.
    unsigned short value = 7;
    EXPECT_EQ(l.config.Get(std::string("flag"), value, nullptr), c.rc)
        << (c.transient ? c.transient : "-") << "/" << (c.newest ? c.newest : "-");
    EXPECT_EQ(value, c.value);
  }
}

// Each new value is set in a tree that is asked earlier, so it hides the previous one without
// changing it.
TEST(ConfigLookup, RunTimeValueWinsOverEveryFileAndNewestFileOverOlder) {
  Layers l;
  l.older->Set("k", "old", nullptr);
  std::string value;
  ASSERT_EQ(l.config.Get(std::string("k"), value, nullptr), 0);
  EXPECT_EQ(value, "old");
  l.newest->Set("k", "new", nullptr);
  ASSERT_EQ(l.config.Get(std::string("k"), value, nullptr), 0);
  EXPECT_EQ(value, "new");
  l.config.Set("k", std::string("run"), nullptr);
  ASSERT_EQ(l.config.Get(std::string("k"), value, nullptr), 0);
  EXPECT_EQ(value, "run");
}

TEST(ConfigConversion, FlagsAndIntegers) {
  NxConfig config;
  struct IntCase {
    const char* text;
    int rc;
    int value;
  } ints[] = {{"0x10", 0, 16}, {"010", 0, 8}, {"-0", 0, 0}, {"-12", 0, -12},
              {"", ERR_NX_CFG_WRONG_TYPE, 5}, {"abc", ERR_NX_CFG_WRONG_TYPE, 5},
              {"true", ERR_NX_CFG_WRONG_TYPE, 5}, {" 3", ERR_NX_CFG_WRONG_TYPE, 5}};
  for (const IntCase& c : ints) {
    config.Set("n", std::string(c.text), nullptr);
    int value = 5;
    EXPECT_EQ(config.Get(std::string("n"), value, nullptr), c.rc) << c.text;
    EXPECT_EQ(value, c.value) << c.text;
  }
  struct FlagCase {
    const char* text;
    int rc;
    unsigned short value;
  } flags[] = {{"0", 0, 0}, {"false", 0, 0}, {"1", 0, 1}, {"true", 0, 1},
               {"TRUE", ERR_NX_CFG_WRONG_TYPE, 9}, {"on", ERR_NX_CFG_WRONG_TYPE, 9},
               {"2", ERR_NX_CFG_WRONG_TYPE, 9}, {"", ERR_NX_CFG_WRONG_TYPE, 9}};
  for (const FlagCase& c : flags) {
    config.Set("f", std::string(c.text), nullptr);
    unsigned short value = 9;
    EXPECT_EQ(config.Get(std::string("f"), value, nullptr), c.rc) << c.text;
    EXPECT_EQ(value, c.value) << c.text;
  }
  // Typed sets write the texts the typed reads accept.
  config.Set("f", static_cast<unsigned short>(1), nullptr);
  config.Set("n", -42, nullptr);
  EXPECT_EQ(config.GetString("f"), "true");
  EXPECT_EQ(config.GetString("n"), "-42");

  config.Set("big", 70000, nullptr);
  // 70000 does not fit a short: 70000 - 65536 = 4464 is what remains of it.
  EXPECT_EQ(config.GetShort("big", 1), 4464);
  EXPECT_EQ(config.GetLong("big", 1), 70000);
  EXPECT_EQ(config.GetLong("missing", 17), 17);
  config.Set("word", std::string("abc"), nullptr);
  // The default also answers for a text of the wrong type, not just for a missing key.
  EXPECT_EQ(config.GetShort("word", 3), 3);
}

// An undefined variable becomes empty text, while an opening without its closing bracket stays as
// written. In "$$(a)" the first $ is plain text and the rest is replaced. Values are expanded in
// turn: chain is "$(a)!", which gives "b!".
TEST(ConfigVariables, Substitution) {
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {"$(a)x", "bx"},     {"$(undefined)x", "x"}, {"$(a", "$(a"},       {"a$b", "a$b"},
      {"$$(a)", "$b"},     {"$(a)$(a)", "bb"},     {"x$(a)y$(a)z", "xbybz"}, {"$(chain)", "b!"},
      {"$", "$"},          {"$(a)$(", "b$("},      {"no vars", "no vars"},
  };
  for (const Case& c : cases) {
    NxConfig config;
    // Variables are looked up in the section named variables, not beside the key that uses them.
    config.Set("a", std::string("b"), kVariables);
    config.Set("chain", std::string("$(a)!"), kVariables);
    config.Set("v", std::string(c.text), nullptr);
    std::string value;
    ASSERT_EQ(config.Get(std::string("v"), value, nullptr), 0);
    EXPECT_EQ(value, c.expected) << c.text;
  }
}

// References in a circle must come to an end with result 0. What the circle leaves behind is not
// fixed, except that the x after $(self) is still the last character.
TEST(ConfigVariables, SelfReferenceTerminatesAndTypedReadsDoNotSubstitute) {
  NxConfig config;
  config.Set("self", std::string("$(self)x"), kVariables);
  config.Set("ping", std::string("$(pong)"), kVariables);
  config.Set("pong", std::string("$(ping)"), kVariables);
  config.Set("one", std::string("1"), kVariables);
  config.Set("v", std::string("$(self)"), nullptr);
  config.Set("w", std::string("$(ping)"), nullptr);
  config.Set("flag", std::string("$(one)"), nullptr);
  std::string value;
  ASSERT_EQ(config.Get(std::string("v"), value, nullptr), 0);
  EXPECT_EQ(value.back(), 'x');
  ASSERT_EQ(config.Get(std::string("w"), value, nullptr), 0);
  unsigned short flag = 0;
  // With substitution this would read as 1. The error shows that a flag is read from the raw text
  // "$(one)".
  EXPECT_EQ(config.Get(std::string("flag"), flag, nullptr), ERR_NX_CFG_WRONG_TYPE);
}

TEST(ConfigVariables, AnExpansionBeyondItsBoundsIsRefusedAndKeepsTheDefault) {
  // Four references to itself made the first read do 4^16 look-ups.
  NxConfig config;
  // Every level multiplies the look-ups by four, so a limit on depth alone would not keep their
  // number small.
  config.Set("root", std::string("$(root)$(root)$(root)$(root)"), kVariables);
  // One copy of 40,000 characters is accepted, while "a" and two copies, 80,001 characters, are
  // refused.
  config.Set("big", std::string(40000, 'x'), kVariables);
  config.Set("pair", std::string("$(leaf)$(leaf)"), kVariables);
  config.Set("leaf", std::string("z"), kVariables);
  struct Case {
    const char* text;
    int result;
    const char* expected;
  } cases[] = {
      {"$(root)", ERR_NX_CFG_SYNTAX, "default"},
      {"a$(big)$(big)", ERR_NX_CFG_SYNTAX, "default"},
      {"$(pair)$(pair)", 0, "zzzz"},
      {"$(big)", 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    config.Set("v", std::string(c.text), nullptr);
    std::string value = "default";
    EXPECT_EQ(config.Get(std::string("v"), value, nullptr), c.result);
    if (c.expected != nullptr) {
      EXPECT_EQ(value, c.expected);
    }
  }
  // The character-string form answers the same and keeps the caller's text.
  config.Set("v", std::string("$(root)"), nullptr);
  char buffer[1025] = "before";
  // The pointer is to const, but the call writes the value through it, so it must point to a
  // writable buffer. 1,025 bytes hold the longest text of this form and its end.
  const char* text = buffer;
  EXPECT_EQ(config.Get("v", text, nullptr), ERR_NX_CFG_SYNTAX);
  EXPECT_STREQ(buffer, "before");
  // The bounds hold per read: the next read starts afresh.
  config.Set("v", std::string("$(pair)"), nullptr);
  std::string value;
  ASSERT_EQ(config.Get(std::string("v"), value, nullptr), 0);
  EXPECT_EQ(value, "zz");
}

// With scope resolution on, a key missing from databases\db1 is looked for further out, up to the
// global keys. With it off just the named section counts, but the SectionOrGlobal calls still fall
// back to the global key by themselves.
TEST(ConfigSections, ScopeResolutionAndSectionOrGlobalKeys) {
  const std::string db1[] = {"databases", "db1", ""};
  NxConfig resolving;  // scope resolution on
  resolving.Set("k", std::string("global"), nullptr);
  std::string value;
  ASSERT_EQ(resolving.Get(std::string("k"), value, db1), 0);
  EXPECT_EQ(value, "global");

  NxConfig exact;
  exact.DeActivateConfigFlags(NxConfigScopeResolution);
  exact.Set("k", std::string("global"), nullptr);
  value = "untouched";
  EXPECT_EQ(exact.Get(std::string("k"), value, db1), ERR_NX_CFG_NOT_FOUND);
  EXPECT_EQ(value, "untouched");
  ASSERT_EQ(exact.GetDatabasesOrGlobalKey("db1", "k", value), 0);
  EXPECT_EQ(value, "global");
  // The section's own key now comes before the global one.
  exact.Set("k", std::string("local"), db1);
  ASSERT_EQ(exact.GetDatabasesOrGlobalKey("db1", "k", value), 0);
  EXPECT_EQ(value, "local");
  int number = 3;
  // The global text "global" is found for the missing schema section but is no integer, so the
  // result is a type error and not "not found".
  EXPECT_EQ(exact.GetSchemataOrGlobalKey("s1", "k", number), ERR_NX_CFG_WRONG_TYPE);
}

// The key wins over the environment variable. With neither of them the call still returns 0 and
// leaves the text alone, so the result does not tell whether a directory was found.
TEST(ConfigSections, DatabaseDirectoryFromKeyOrEnvironment) {
  NxConfig config;
  std::string dir = "unchanged";
  {
    nxtest::ScopedEnv env("KARVELO_DATABASEDIRECTORY", nullptr);
    EXPECT_EQ(config.GetDatabaseDirectory(dir), 0);
    EXPECT_EQ(dir, "unchanged");
  }
  {
    nxtest::ScopedEnv env("KARVELO_DATABASEDIRECTORY", "/from/env");
    EXPECT_EQ(config.GetDatabaseDirectory(dir), 0);
    EXPECT_EQ(dir, "/from/env");
    config.Set("databaseDirectory", std::string("/from/key"), nullptr);
    EXPECT_EQ(config.GetDatabaseDirectory(dir), 0);
    EXPECT_EQ(dir, "/from/key");
  }
}

TEST(ConfigCharForms, PathsDefaultsAndTheValueCut) {
  NxConfig config;
  const std::string dbg[] = {"debug", ""};
  config.Set("long", std::string(2000, 'v'), nullptr);
  config.Set("mode", 3, dbg);
  config.Set("loadModule", std::string("true"), dbg);

  char buffer[1100];
  // Zeroed so that strlen stops inside the buffer whatever the call writes after the value.
  std::memset(buffer, 0, sizeof buffer);
  const char* value = buffer;
  ASSERT_EQ(config.Get("long", value, nullptr), 0);
  // The character form cuts the 2,000 characters to 1,024; the string form further down returns
  // them whole.
  EXPECT_EQ(std::strlen(buffer), 1024u);

  std::strcpy(buffer, "default");
  // A path of character pointers ends with a null pointer, where a path of strings ends with an
  // empty string.
  const char* debugPath[] = {"debug", nullptr};
  EXPECT_EQ(config.Get("absent", value, debugPath), ERR_NX_CFG_NOT_FOUND);
  EXPECT_STREQ(buffer, "default");

  int mode = 0;
  EXPECT_EQ(config.Get("mode", mode, debugPath), 0);
  EXPECT_EQ(mode, 3);
  unsigned short load = 0;
  EXPECT_EQ(config.Get("loadModule", load, debugPath), 0);
  EXPECT_EQ(load, 1);
  // A path with nothing but its end names the root section.
  const char* globals[] = {nullptr};
  std::string text;
  EXPECT_EQ(config.Get("long", text, globals), 0);
  EXPECT_EQ(text.size(), 2000u);

  // A char path reads at most 31 section names; longer ones are cut there.
  std::vector<std::string> deep(31, "s");
  deep.push_back("");
  config.Set("deep", 7, deep.data());
  std::vector<const char*> longer(40, "s");
  longer.push_back(nullptr);
  int got = 0;
  // Of the 40 names the first 31 are used, which is exactly the section that holds the key.
  EXPECT_EQ(config.Get("deep", got, longer.data()), 0);
  EXPECT_EQ(got, 7);
  std::vector<const char*> shorter(30, "s");
  shorter.push_back(nullptr);
  // The search goes outwards from level 30 and so does not reach a key one level further in.
  EXPECT_EQ(config.Get("deep", got, shorter.data()), ERR_NX_CFG_NOT_FOUND);
}

TEST(ConfigTrees, IdsRemovalAndDeletion) {
  NxConfig config;
  EXPECT_EQ(config.GetTreeNumber(), 0);
  // Without a source tree there is no file state to report, and the answer is a failed load.
  EXPECT_EQ(config.GetState(), NxConfigSourceLoadFailed);
  NxConfigTree* first = config.AddConfigTree(new NxConfigMemoryTree(&config, nullptr));
  auto* source = new NxConfigSource("named.cfg", "/some/dir");
  NxConfigTree* second = config.AddConfigTree(new NxConfigMemoryTree(&config, source));
  // Source trees are numbered from 1; the transient tree has id 0 and is not counted by
  // GetTreeNumber.
  EXPECT_EQ(first->GetTreeId(), 1);
  EXPECT_EQ(second->GetTreeId(), 2);
  // A null source asks for the newest tree. It is not matched against the first tree, whose source
  // is null as well.
  EXPECT_EQ(config.GetConfigTree(nullptr), second);
  EXPECT_EQ(config.GetConfigTree(source), second);
  EXPECT_EQ(config.GetConfigTree(1), first);
  EXPECT_EQ(config.GetConfigTree(0), static_cast<NxConfigTree*>(config.GetTransientTree()));
  // Name, path and state of the configuration are those of the newest source.
  EXPECT_EQ(config.GetFileName(), "named.cfg");
  EXPECT_EQ(config.GetPath(), "/some/dir");
  EXPECT_EQ(config.GetState(), NxConfigSourceReadable);

  EXPECT_EQ(config.RemoveConfigTree(first), 0);
  // The id -1 marks a tree that belongs to no configuration, which is why removing it again fails.
  EXPECT_EQ(first->GetTreeId(), -1);
  EXPECT_EQ(config.RemoveConfigTree(first), -1);
  // Removal does not destroy the tree, so from here on the caller owns it.
  delete first;
  EXPECT_EQ(config.DeleteConfigTree(source), 0);
  // No source tree is left at this point, so there is nothing to delete.
  EXPECT_EQ(config.DeleteConfigTree(nullptr), -1);
  EXPECT_EQ(config.GetTreeNumber(), 0);
}

TEST(ConfigTrees, EnumerationOfSectionsAndKeys) {
  NxConfig config;
  NxConfigMemoryTree* tree = config.GetTransientTree();
  const std::string a[] = {"a", ""};
  tree->Set("k1", "v1", a);
  tree->Set("k2", "v2", a);
  const std::string ab[] = {"a", "b", ""};
  const std::string ac[] = {"a", "c", ""};
  tree->Set("x", "1", ab);
  tree->Set("y", "2", ac);
  int n = 0;
  ASSERT_EQ(tree->GetTupleNumber(a, n), 0);
  EXPECT_EQ(n, 2);
  std::string key = "keep";
  std::string value = "keep";
  // Index 2 is one past the last of two keys. The error leaves both output strings as they were.
  EXPECT_EQ(tree->GetTuple(a, 2, key, value), ERR_NX_RANGE);
  EXPECT_EQ(key, "keep");
  ASSERT_EQ(tree->GetTuple(a, 1, key, value), 0);
  EXPECT_EQ(key + "=" + value, "k2=v2");
  ASSERT_EQ(tree->GetChildNumber(a, n), 0);
  EXPECT_EQ(n, 2);
  std::string name;
  // A negative index is taken as the first child, where one past the end is reported as not found.
  ASSERT_EQ(tree->GetChildName(a, -5, name), 0);
  EXPECT_EQ(name, "b");
  ASSERT_EQ(tree->GetChildName(a, 1, name), 0);
  EXPECT_EQ(name, "c");
  EXPECT_EQ(tree->GetChildName(a, 2, name), ERR_NX_CFG_NOT_FOUND);
  EXPECT_EQ(tree->GetChildName(ab, 0, name), ERR_NX_CFG_NOT_FOUND);
  EXPECT_EQ(tree->DeleteTuple("k1", a), 0);
  EXPECT_EQ(tree->DeleteTuple("k1", a), ERR_NX_KEY_NOT_FOUND);

  // Without this the missing section could be answered by an enclosing one, and the delete could
  // reach a key further out.
  config.DeActivateConfigFlags(NxConfigScopeResolution);
  const std::string missing[] = {"nope", ""};
  EXPECT_EQ(tree->GetTupleNumber(missing, n), ERR_NX_CFG_NOT_FOUND);
  EXPECT_EQ(tree->DeleteTuple("x", missing), ERR_NX_CFG_NOT_FOUND);
}

TEST(ConfigParameters, SetFromTheSectionsParametersKey) {
  NxConfig config;
  const std::string enc[] = {"databases", "sales", ""};
  // The names are split at commas, outer blanks are dropped and the second module is ignored. A
  // name without a key of its own, like absent, is kept with an empty value.
  config.Set("parameters", std::string(" module , type,absent, module"), enc);
  config.Set("module", std::string("Fen"), enc);
  config.Set("type", std::string("$(t)"), enc);
  // The value of type is read with substitution, so $(t) arrives as XOR.
  config.Set("t", std::string("XOR"), kVariables);
  NxParameterSet* set = nullptr;
  ASSERT_EQ(GetParameterSet(&config, enc, set), 0);
  ASSERT_NE(set, nullptr);
  NxParameterSet expected;
  expected.Append("module", "Fen", 0);
  expected.Append("type", "XOR", 0);
  expected.Append("absent", "", 0);
  EXPECT_TRUE(*set == expected);
  // The caller owns the set it was given.
  delete set;

  const std::string none[] = {"databases", "other", ""};
  config.DeActivateConfigFlags(NxConfigScopeResolution);
  EXPECT_EQ(GetParameterSet(&config, none, set), ERR_NX_CFG_NOT_FOUND);
  // `set` still held the deleted address before the call, so null here shows that a failed call
  // clears it.
  EXPECT_EQ(set, nullptr);
}

// Records every visit as a line.
class Recorder : public NxConfigWalker {
 public:
  std::vector<std::string> lines;
  // Compared with the number of lines recorded, which starts at 1, so -1 does not stop the walk.
  int stopAt = -1;
  int WalkTree(const std::string& name) override { return Add("tree " + name); }
  int WalkSection(std::string* path, const std::string&) override {
    return Add("section " + Join(path));
  }
  int WalkTuple(std::string* path, const std::string& key, const std::string& value,
                const std::string& file) override {
    return Add("key " + Join(path) + " " + key + "=" + value + " @" + file);
  }

 private:
  static std::string Join(std::string* path) {
    std::string text;
    // Runs up to the empty string that ends the path, so the root gives an empty text and the line
    // "section " ends in a blank.
    for (; !path->empty(); ++path) text += "\\" + *path;
    return text;
  }
  int Add(const std::string& line) {
    lines.push_back(line);
    // Any non-zero answer ends the walk, and Walk passes it on; -5 is picked just to be
    // recognised.
    return static_cast<int>(lines.size()) == stopAt ? -5 : 0;
  }
};

TEST(ConfigWalker, VisitsTheTransientTreeAndEverySourceTree) {
  NxConfig config;
  config.Set("t", std::string("1"), nullptr);
  NxConfigTree* older = config.AddConfigTree(new NxConfigMemoryTree(&config, new NxConfigSource("old.cfg", ".")));
  NxConfigTree* newer = config.AddConfigTree(new NxConfigMemoryTree(&config, new NxConfigSource("new.cfg", ".")));
  const std::string s[] = {"s", ""};
  older->Set("o", "2", s);
  newer->Set("n", "3", nullptr);
  Recorder walker;
  EXPECT_EQ(walker.Walk(&config), 0);
  // The transient tree comes first with an empty file name, then the source trees from newest to
  // oldest. The root counts as a section even in old.cfg, where it has no keys.
  const std::vector<std::string> expected = {
      "tree InMemoryConfig", "section ", "key  t=1 @",
      "tree new.cfg",        "section ", "key  n=3 @new.cfg",
      "tree old.cfg",        "section ", "section \\s", "key \\s o=2 @old.cfg",
  };
  EXPECT_EQ(walker.lines, expected);

  Recorder stopping;
  // The fourth line would be the visit of new.cfg itself, and nothing may be recorded after it.
  stopping.stopAt = 4;
  EXPECT_EQ(stopping.Walk(&config), -5);
  EXPECT_EQ(stopping.lines.size(), 4u);
}

// Twenty nested sections are more than the walk follows, and it ends with -666 instead of leaving
// the deeper keys out silently.
TEST(ConfigWalker, StopsBelowSixteenLevels) {
  NxConfig config;
  std::vector<std::string> deep(20, "d");
  deep.push_back("");
  config.Set("k", std::string("v"), deep.data());
  Recorder walker;
  EXPECT_EQ(walker.Walk(&config), -666);
}

TEST(ConfigTrace, PrintsLookupsButNotSecrets) {
  NxConfig config;
  config.Set("config", std::string("1"), kDebug);
  config.Set("password", std::string("hunter2"), nullptr);
  config.Set("name", std::string("plain"), nullptr);
  // Created before Update, since that call switches the trace on.
  auto console = std::make_unique<nxtest::ConsoleText>();
  config.Update();  // re-reads the trace switches
  std::string value;
  config.Get(std::string("name"), value, nullptr);
  config.Get(std::string("password"), value, nullptr);
  // A failed look-up is traced with the value the caller came with, so 12 shows up as the default.
  int missing = 12;
  const std::string db[] = {"databases", "x", ""};
  config.DeActivateConfigFlags(NxConfigScopeResolution);
  config.Get(std::string("count"), missing, db);
  config.Set("config", std::string("0"), kDebug);
  // Ends the trace again before the output is checked.
  config.Update();
  std::string out = console->Text();
  EXPECT_NE(out.find("[] name --> plain\n"), std::string::npos) << out;
  EXPECT_NE(out.find("[databases\\x] count (default) 12\n"), std::string::npos) << out;
  // The look-up of the password is still reported; just its value must not appear.
  EXPECT_NE(out.find("[] password --> "), std::string::npos) << out;
  EXPECT_EQ(out.find("hunter2"), std::string::npos) << out;
}

}  // namespace

namespace {

TEST(ConfigHook, LowerLibrariesReadTheInstalledConfiguration) {
  NxConfig config;
  const std::string dbg[] = {"debug", ""};
  config.Set("csSleepTime", 25, dbg);
  config.Set("loadModule", std::string("1"), dbg);
  config.Set("defaultModulePath", std::string("/opt/modules"), nullptr);
  // Returns the configuration installed before, which is none at this point.
  EXPECT_EQ(NxInstallDefaultConfig(&config), nullptr);
  EXPECT_EQ(DefaultConfig(), &config);

  const char* debug[] = {"debug", nullptr};
  const char* globals[] = {nullptr};
  int sleep = 0;
  u16 load = 0;
  char path[16] = "default";
  EXPECT_EQ(NxConfigGetInt("csSleepTime", sleep, debug), 0);
  EXPECT_EQ(sleep, 25);
  EXPECT_EQ(NxConfigGetU16("loadModule", load, debug), 0);
  EXPECT_EQ(load, 1);
  EXPECT_EQ(NxConfigGetText("defaultModulePath", path, 8, globals), 0);
  // The size 8 includes the end of the text, so seven characters of the path fit.
  EXPECT_STREQ(path, "/opt/mo");
  EXPECT_EQ(NxConfigGetText("absent", path, 8, globals), ERR_NX_CFG_NOT_FOUND);
  EXPECT_STREQ(path, "/opt/mo");

  // The configuration is a local object and must be uninstalled before it is destroyed, or the
  // hooks would read through a dead pointer.
  EXPECT_EQ(NxInstallDefaultConfig(nullptr), &config);
  // The assignment yields `sleep` itself, so this resets the variable and passes it by reference
  // in one go.
  EXPECT_EQ(NxConfigGetInt("csSleepTime", sleep = 3, debug), ERR_NX_CFG_NOT_FOUND);
  EXPECT_EQ(sleep, 3);
}

}  // namespace

namespace {

TEST(ConfigStringForms, ReadAndWriteTheSameKeysAsTheTextForms) {
  NxConfig config;
  // Turned off so that the read of dir without its section fails and the default can be seen to
  // stay.
  config.DeActivateConfigFlags(NxConfigScopeResolution);
  const NxString path[] = {"databases", "stock", ""};
  EXPECT_EQ(config.Set(NxString("dir"), NxString("/data"), path), 0);
  EXPECT_EQ(config.Set(NxString("count"), NxString("12"), path), 0);
  EXPECT_EQ(config.Set(NxString("on"), NxString("true"), nullptr), 0);

  const std::string textPath[] = {"databases", "stock", ""};
  EXPECT_EQ(config.GetString("on"), "true");
  std::string dir;
  EXPECT_EQ(config.Get(std::string("dir"), dir, textPath), 0);
  EXPECT_EQ(dir, "/data");

  NxString value("default");
  EXPECT_EQ(config.Get(NxString("dir"), value, path), 0);
  EXPECT_STREQ(value.StrGet(), "/data");
  value = "default";
  EXPECT_EQ(config.Get(NxString("dir"), value, nullptr), ERR_NX_CFG_NOT_FOUND);
  EXPECT_STREQ(value.StrGet(), "default");  // the caller's default stays
  int count = 0;
  EXPECT_EQ(config.Get(NxString("count"), count, path), 0);
  EXPECT_EQ(count, 12);
  unsigned short on = 0;
  EXPECT_EQ(config.Get(NxString("on"), on, nullptr), 0);
  EXPECT_EQ(on, 1);
  // The same section as a character path, which ends with null and not with an empty string.
  const char* charPath[] = {"databases", "stock", nullptr};
  NxString viaChars;
  EXPECT_EQ(config.Get("dir", viaChars, charPath), 0);
  EXPECT_STREQ(viaChars.StrGet(), "/data");

  NxString fromSection;
  EXPECT_EQ(config.GetDatabasesOrGlobalKey(NxString("stock"), NxString("dir"), fromSection), 0);
  EXPECT_STREQ(fromSection.StrGet(), "/data");
  NxString global("kept");
  // dir exists just under databases\stock, so neither the schema section nor the global keys have
  // it.
  EXPECT_EQ(config.GetSchemataOrGlobalKey(NxString("none"), NxString("dir"), global),
            ERR_NX_CFG_NOT_FOUND);
  EXPECT_STREQ(global.StrGet(), "kept");
}

}  // namespace

namespace {

TEST(ConfigLock, ReadersSeeWholeValuesWhileAWriterChangesThem) {
  NxConfig config;
  // The lengths differ as well as the letters, so a mixture of the two values matches neither.
  const std::string a(300, 'a'), b(500, 'b');
  config.Set("k", a, nullptr);
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        std::string value;
        if (config.Get(std::string("k"), value, nullptr) != 0 || (value != a && value != b)) {
          // Failures are counted here and checked after the join, so the reader threads make no
          // test assertions of their own.
          torn.fetch_add(1);
        }
      }
    });
  }
  // The value changes in each round, and the first 50 rounds also add the keys n0 to n49, so the
  // section grows while it is being read.
  for (int i = 0; i < 2000; ++i) {
    config.Set("k", i % 2 ? a : b, nullptr);
    config.Set(std::string("n") + std::to_string(i % 50), i, nullptr);  // grows the section
  }
  // The readers loop until this is set, so it must come before the join.
  stop.store(true);
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace
