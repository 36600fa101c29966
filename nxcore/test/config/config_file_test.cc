/*
 * Exercises configuration files from the text on disk to the tree in memory and back. The fixture
 * writes a text into a temporary directory, loads it through NxConfigFileSource and compares the
 * tree as flattened lines. Later tests change the tree or the file and then call Commit, Update or
 * NeedUpdate to see what is saved, refused or read again. Others cover how a file is located, the
 * NxFile and stream helpers, and a save interrupted by injected faults.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "inc/nxconfig.h"
#include "inc/nxconfigtree.h"
#include "inc/internal/nxosfiles.h"
#include "inc/internal/nxsec.h"
#include "nxcore/inc/config_scanner.h"
#include "storage/test/fault_file_table.h"
#include "inc/nxerror.h"
#include "nxcore/test/config/config_test_util.h"

namespace {

using Lines = std::vector<std::string>;

// The three variables are cleared for the length of a test, so that settings of the machine
// running it can neither redirect a file name nor add console output.
class ConfigFile : public testing::Test {
 protected:
  nxtest::TempDir dir;
  nxtest::ScopedEnv noIniFile{"NXINIFILE", nullptr};
  nxtest::ScopedEnv noUserPath{"NXPATH", nullptr};
  nxtest::ScopedEnv quiet{"VEZIZARAD", nullptr};

  // Reads `text` as the file `name` into a tree of `config`.
  NxConfigMemoryTree* Load(NxConfig& config, const std::string& text,
                           const std::string& name = "t.cfg") {
    std::string file = dir.Write(name, text);
    // The last argument 1 keeps the file name as given. With 0 the environment may replace it, as
    // LocationByNameEnvironmentAndPaths shows.
    return static_cast<NxConfigMemoryTree*>(
        config.MakeConfigTree(new NxConfigFileSource(file, "", 1)));
  }
  Lines Scan(const std::string& text) {
    NxConfig config;
    // The tree is flattened into copies before `config` goes out of scope at the return.
    return nxtest::Flatten(Load(config, text)->GetRoot());
  }
};

TEST_F(ConfigFile, ScannerRules) {
  // This holds the eighteen names a1 to a18; the case that uses it appends a19 itself.
  const std::string nineteen = "a1\\a2\\a3\\a4\\a5\\a6\\a7\\a8\\a9\\a10\\a11\\a12\\a13\\a14\\a15\\a16\\a17\\a18";
  Lines deep;
  std::string path;
  // Builds the expected lines: one for each level from [a1] down to the eighteenth, then the key
  // at that level, because the nineteenth name is dropped.
  for (int i = 1; i <= 18; ++i) {
    path += (i > 1 ? "\\a" : "a") + std::to_string(i);
    deep.push_back("[" + path + "]");
  }
  deep.push_back(path + "|k|v");

  // A section appears as its path in brackets and a key as path|key|value, so a global key starts
  // with a bar. A section's keys come before its subsections.
  struct Case {
    const char* what;
    std::string text;
    Lines expected;
  } cases[] = {
      {"empty file", "", {}},
      {"comments, globals and a section",
       "; comment\ndatabaseDirectory = /data   # note\n[databases\\sales]\n  createAllIndexes = 0\n",
       {"|databaseDirectory|/data", "[databases]", "[databases\\sales]",
        "databases\\sales|createAllIndexes|0"}},
      {"comment after a value and an indented comment line",
       "k = v ; comment\n  # k2 = v\n", {"|k|v"}},
      {"a mark inside a key belongs to it", "k#1 = v\n", {"|k#1|v"}},
      {"k= at the line end sets nothing", "k=\n", {}},
      {"k= and a blank sets an empty value", "k= \n", {"|k|"}},
      {"value holding = [ and ]", "k = a = b [x]\n", {"|k|a = b [x]"}},
      {"later value replaces", "k = 1\nk = 2\n", {"|k|2"}},
      {"key line without =, then =", "name\n= value\n", {"|name|value"}},
      {"quoted name with separators", "[\"x/y\"\\z]\nk = v\n", {"[x/y]", "[x/y\\z]", "x/y\\z|k|v"}},
      {"leading separator skipped", "[/a]\nk = v\n", {"[a]", "a|k|v"}},
      {"blanks belong to section names", "[ a ]\nk = v\n", {"[ a ]", " a |k|v"}},
      {"19 names keep 18 levels", "[" + nineteen + "\\a19]\nk = v\n", deep},
      {"existing section gets more keys", "[a\\b]\nk = v\n[a]\nk2 = w\n",
       {"[a]", "a|k2|w", "[a\\b]", "a\\b|k|v"}},
      {"[] makes the next keys global", "[a]\nk = v\n[]\nk2 = w\n", {"|k2|w", "[a]", "a|k|v"}},
      {"[] with a trailing blank selects nothing", "[a]\nk = v\n[] \nk2 = w\n",
       {"[a]", "a|k|v", "a|k2|w"}},
      {"text after ] ignored", "[a] trailing = x\nk = v\n", {"[a]", "a|k|v"}},
      {"header without ] takes the next line as a section",
       "[a\nk = v\n", {"[a]", "[k = v]"}},
      {"CRLF lines read as LF lines", "[a]\r\nk = v\r\n\r\nm = w\r\n", {"[a]", "a|k|v", "a|m|w"}},
      {"lone CR stays in the value", "k = v\rw\n", {"|k|v\rw"}},
      {"[] right after = selects the root and stays in the value state",
       "[a]\nk =[]\nnext = 1\n", {"|k|next = 1", "[a]"}},
      {"no line end at the end", "k = v", {"|k|v"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Scan(c.text), c.expected) << c.what;
}

// The two scans use separate configurations, so the remembered text lives in the scanner and not
// in NxConfig. "remember" has no = in the first file and becomes the key of the second file's "=
// v".
TEST_F(ConfigFile, KeyTextCarriesOverToTheNextRead) {
  Scan("a = 1\nremember\n");
  EXPECT_EQ(Scan("= v\n"), (Lines{"|remember|v"}));
}

TEST_F(ConfigFile, TokensLongerThanTheInputBuffer) {
  // The value must be joined over several fills of the input buffer without losing a character.
  std::string big(40000, 'x');
  EXPECT_EQ(Scan("k = " + big + "\n"), (Lines{"|k|" + big}));
}

// Has the shape of realloc and answers as if memory had run out.
void* FailingRealloc(void*, size_t) { return nullptr; }

TEST_F(ConfigFile, ScannerBufferFailureIsAnErrorNotAnExit) {
  nxcfgSetBufferAllocatorForTest(FailingRealloc);
  NxConfig config;
  NxConfigTree* tree = Load(config, "k = v\n");
  // The allocator is set for the whole scanner, so it is put back before anything else is loaded.
  nxcfgSetBufferAllocatorForTest(nullptr);
  EXPECT_EQ(tree->GetConfigSource()->GetState(), NxConfigSourceLoadFailed);
  // A source whose load failed refuses to load again, although the allocator works by now.
  EXPECT_EQ(tree->GetConfigSource()->Load(tree), ERR_NX_CFG_CANT_OPEN);  // state 4 now
  NxConfigFileSource source(dir.Write("u.cfg", "k = v\n"), "", 1);
  NxConfigFileTree fresh(&config, nullptr);
  nxcfgSetBufferAllocatorForTest(FailingRealloc);
  // Called directly on a source, Load reports the memory error itself and does not mark the source
  // as failed, which is why the same source loads two lines further down.
  EXPECT_EQ(source.Load(&fresh), ERR_NX_MEMORY);
  nxcfgSetBufferAllocatorForTest(nullptr);
  EXPECT_EQ(source.Load(&fresh), 0);
}

TEST_F(ConfigFile, SaveAndReloadRoundTripWithGlobalKeys) {
  NxConfig config;
  NxConfigMemoryTree* tree = Load(config, "");
  const std::string sales[] = {"databases", "sales", ""};
  const std::string quoted[] = {"a/b", "c", ""};
  tree->Set("databaseDirectory", "/data", nullptr);
  // An empty value has to be saved as "empty = " with the blank at the end, since "k=" at the end
  // of a line sets nothing.
  tree->Set("empty", "", nullptr);
  tree->Set("createAllIndexes", "1", sales);
  tree->Set("k", "v = [w]", quoted);
  ASSERT_EQ(config.Commit(), 0);
  // Global keys come first under []. The section databases holds no key of its own and gets no
  // header, and a name containing a separator is quoted so that it reads back as one name.
  EXPECT_EQ(dir.Read("t.cfg"),
            "[]\ndatabaseDirectory = /data\nempty = \n\n"
            "[databases\\sales]\ncreateAllIndexes = 1\n\n"
            "[\"a/b\"\\c]\nk = v = [w]\n\n");
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/t.cfg.tmp"));
  EXPECT_EQ(tree->NeedUpdate(), 0);  // the save is no outside change

  NxConfig reread;
  // A second file is used so that the comparison goes through the scanner again and not through
  // the tree that was saved.
  NxConfigMemoryTree* copy = Load(reread, dir.Read("t.cfg"), "copy.cfg");
  EXPECT_EQ(nxtest::Flatten(copy->GetRoot()), nxtest::Flatten(tree->GetRoot()));
}

// Each text would change its meaning on the way back: ; and # start a comment, a line end cuts the
// value, outer blanks are dropped, and a CR at the end joins the line end. A key must not hold =
// or start like a comment or a header, and ] or a quote would break a section name. The save is
// refused as a whole and the old file stays.
TEST_F(ConfigFile, SaveRefusesTextsThatWouldNotReadBack) {
  struct Case {
    const char* key;
    const char* value;
    const char* section;
  } cases[] = {
      {"k", "a;b", nullptr},   {"k", "a#b", nullptr}, {"k", "a\nb", nullptr},
      {"k", " lead", nullptr}, {"k", "trail ", nullptr}, {"k", "cr\r", nullptr},
      {" k", "v", nullptr},    {"k=", "v", nullptr},  {"#k", "v", nullptr},
      {"[k", "v", nullptr},    {"k", "v", "a]b"},     {"k", "v", "q\"q"},
  };
  for (const Case& c : cases) {
    NxConfig config;
    NxConfigMemoryTree* tree = Load(config, "old = 1\n");
    // Without a section a null path is passed and this array is not used.
    const std::string section[] = {c.section ? c.section : "", ""};
    tree->Set(c.key, c.value, c.section ? section : nullptr);
    EXPECT_EQ(config.Commit(), ERR_NX_CFG_SYNTAX) << c.key << "=" << c.value;
    EXPECT_EQ(dir.Read("t.cfg"), "old = 1\n");  // untouched
  }
  NxConfig config;
  NxConfigMemoryTree* tree = Load(config, "");
  // Nineteen levels are one more than the scanner keeps, so the key would come back in the wrong
  // section.
  std::vector<std::string> deep(19, "d");
  deep.push_back("");
  tree->Set("k", "v", deep.data());
  EXPECT_EQ(config.Commit(), ERR_NX_CFG_SYNTAX);
}

TEST_F(ConfigFile, UpdateAfterTheFileChangesRaisesTheVersionOnce) {
  NxConfig config;
  NxConfigMemoryTree* tree = Load(config, "k = 1\n");
  EXPECT_EQ(config.Update(), 0);
  // Taken after a first Update, so that the comparison covers just the calls that follow.
  u32 version = GetConfigVersion();
  EXPECT_EQ(config.Update(), 0);
  EXPECT_EQ(GetConfigVersion(), version);  // nothing changed

  std::string file = dir.Write("t.cfg", "k = 2\nnew = x\n");
  // The later time makes the change visible even when the rewrite falls into the same clock tick
  // as the load.
  nxtest::TouchLater(file, 10);
  EXPECT_EQ(tree->NeedUpdate(), 1);
  EXPECT_EQ(config.Update(), 0);
  // One key changed and one was added, but the update counts as a single change.
  EXPECT_EQ(GetConfigVersion(), version + 1);
  EXPECT_EQ(GetSecConfigVersion(), version + 1);  // the storage library learns it
  int k = 0;
  EXPECT_EQ(config.Get(std::string("k"), k, nullptr), 0);
  EXPECT_EQ(k, 2);
  EXPECT_EQ(config.Update(), 0);
  EXPECT_EQ(GetConfigVersion(), version + 1);
}

// An unchanged file is told from its directory entry; every other state
// of the file must still get the answer its contents call for.
TEST_F(ConfigFile, UpdateFollowsTheFileThroughReplacementAndRemoval) {
  struct Case {
    const char* what;
    // The lambdas capture nothing, so they convert to plain function pointers and get the
    // directory and file as arguments.
    void (*change)(nxtest::TempDir& folder, const std::string& file);
    int need;
    int k;  // the value after the update
  } cases[] = {
      {"unchanged", [](nxtest::TempDir&, const std::string&) {}, 0, 1},
      {"a newer file renamed over it",
       [](nxtest::TempDir& folder, const std::string& file) {
         const std::string next = folder.Write("next.cfg", "k = 2\n");
         // The time is set before the rename, because a renamed file brings its own modification
         // time along.
         nxtest::TouchLater(next, 10);
         ASSERT_EQ(std::rename(next.c_str(), file.c_str()), 0);
       },
       1, 2},
      {"rewritten in place, newer",
       [](nxtest::TempDir& folder, const std::string& file) {
         (void)folder.Write("t.cfg", "k = 3\n");
         nxtest::TouchLater(file, 10);
       },
       1, 3},
      {"removed",
       [](nxtest::TempDir&, const std::string& file) {
         // An ASSERT in a lambda leaves the lambda and not the test.
         ASSERT_EQ(std::remove(file.c_str()), 0);
       },
       ERR_NX_CFG_CANT_OPEN, 1},
  };
  for (const Case& c : cases) {
    NxConfig config;
    // Load writes t.cfg afresh, so a case does not depend on what the one before did to the file.
    NxConfigMemoryTree* tree = Load(config, "k = 1\n");
    const std::string file = dir.path() + "/t.cfg";
    c.change(dir, file);
    EXPECT_EQ(tree->NeedUpdate(), c.need) << c.what;
    (void)config.Update();
    int k = 0;
    // After a removal the update cannot read anything and the values loaded earlier stay, so k is
    // still 1.
    EXPECT_EQ(config.Get(std::string("k"), k, nullptr), 0) << c.what;
    EXPECT_EQ(k, c.k) << c.what;
  }
}

TEST_F(ConfigFile, FileConstructorReadsTheFileAndTheTraceSwitch) {
  std::string file = dir.Write("nixo.cfg", "[debug]\nconfig = 1\n[]\nk = v\n");
  // The capture starts before the configuration exists and is read after it has gone, so it also
  // covers output from construction and destruction.
  auto console = std::make_unique<nxtest::ConsoleText>();
  {
    NxConfig config(file);
    EXPECT_EQ(config.GetState(), NxConfigSourceReadable);
    EXPECT_EQ(config.GetConfigFlags(), 0u);
    EXPECT_EQ(config.GetString("k"), "v");
    config.Set("config", std::string("0"), nullptr);
    const std::string dbg[] = {"debug", ""};
    // The switch read from the file is in [debug]. Turning it off there and calling Update ends
    // the trace before the configuration is destroyed.
    config.Set("config", std::string("0"), dbg);
    config.Update();
  }
  std::string out = console->Text();
  // The empty brackets are the path of the root section.
  EXPECT_NE(out.find("[] k --> v\n"), std::string::npos) << out;
}

TEST_F(ConfigFile, LocationByNameEnvironmentAndPaths) {
  std::string real = dir.Write("real.cfg", "from = real\n");
  // A located file is reported under its canonical name, which can differ from the path written
  // here when the temporary directory is reached through a link.
  std::string canonical = std::filesystem::canonical(real).string();
  {
    // With the last argument 0 this variable replaces the requested name altogether; with 1 the
    // name stays and is not found.
    nxtest::ScopedEnv ini("NXINIFILE", real.c_str());
    NxConfigFileSource overridden("x.cfg", "", 0);
    EXPECT_EQ(overridden.GetState(), NxConfigSourceReadable);
    EXPECT_EQ(overridden.GetFileName(), canonical);
    NxConfigFileSource kept("x.cfg", "", 1);
    EXPECT_EQ(kept.GetState(), NxConfigSourceNotFound);
    EXPECT_EQ(kept.GetFileName(), "x.cfg");
  }
  {
    // The list is separated by colons, and an element that does not exist is passed over.
    std::string list = "/nonexistent/dir:" + dir.path();
    nxtest::ScopedEnv userPath("NXPATH", list.c_str());
    NxConfigFileSource found("real.cfg", "", 0);
    EXPECT_EQ(found.GetState(), NxConfigSourceReadable);
    EXPECT_EQ(found.GetFileName(), canonical);
  }
  // Both variables are unset again here, so the file is found through the path argument alone. The
  // slash at the end of the element does no harm.
  NxConfigFileSource byPath("real.cfg", "/nonexistent:" + dir.path() + "/", 0);
  EXPECT_EQ(byPath.GetFileName(), canonical);

  // Hides the fixture's setting until the end of the test and turns on the messages checked below.
  nxtest::ScopedEnv verbose("VEZIZARAD", "1");
  auto console = std::make_unique<nxtest::ConsoleText>();
  NxConfig config("missing.cfg");
  NxConfigFileSource reads("real.cfg", dir.path(), 0);
  std::string out = console->Text();
  EXPECT_EQ(config.GetState(), NxConfigSourceNotFound);
  EXPECT_EQ(config.GetFileName(), "missing.cfg");
  EXPECT_NE(out.find("NxConfig: unable to find missing.cfg\n"), std::string::npos) << out;
  EXPECT_NE(out.find("NxConfig: reads " + canonical + "\n"), std::string::npos) << out;
  // A tree exists even though its file was not found, but checking, loading and saving it then
  // report that the file cannot be opened.
  NxConfigTree* tree = config.GetConfigTree(nullptr);
  EXPECT_EQ(tree->NeedUpdate(), ERR_NX_CFG_CANT_OPEN);
  EXPECT_EQ(tree->GetConfigSource()->Load(tree), ERR_NX_CFG_CANT_OPEN);
  EXPECT_EQ(config.Commit(), ERR_NX_CFG_CANT_OPEN);
}

TEST_F(ConfigFile, CandidateNamesOfPathElements) {
  // The file has to exist, since a candidate name is returned for an existing file and otherwise
  // the result is empty.
  dir.Write("f.cfg", "");
  const std::string d = dir.path();
  struct Case {
    std::string element;
    std::string found;
  } cases[] = {
      {d, d + "/f.cfg"},
      {d + "/", d + "/f.cfg"},
      {d + "/nofile", d + "/f.cfg"},  // not a directory: its directory is used
      {"/nonexistent/dir", ""},
      {"nodir", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NxConfigFileSource::construct_filename(c.element, "f.cfg"), c.found) << c.element;
  }
  EXPECT_EQ(NxConfigFileSource::construct_filename(d, ""), "");
  EXPECT_EQ(NxConfigFileSource::find_file_in_path("", "f.cfg"), "");
  // The second of three elements matches, so the search goes on after a miss.
  EXPECT_EQ(NxConfigFileSource::find_file_in_path("/a:" + d + ":/b", "f.cfg"), d + "/f.cfg");
}

TEST_F(ConfigFile, DumpOfTheWholeConfiguration) {
  NxConfig config;
  config.Set("t", std::string("1"), nullptr);
  Load(config, "k = v\n");
  nxtest::StringStream out;
  config.Dump(out);
  // The transient tree comes first. The file's full name follows the ".\" prefix as it is.
  EXPECT_EQ(out.text, "# Transient Configuration Options\n[]\nt = 1\n\n\n# Tree for: .\\" +
                     std::filesystem::canonical(dir.path() + "/t.cfg").string() +
                     "\n[]\nk = v\n\n");
}

TEST_F(ConfigFile, ReadTJoinsCrLfAndReadReportsTheEnd) {
  // Holds CR LF pairs, a lone CR, a CR before a pair and a CR at the very end. ReadT turns just
  // the pairs into LF, so "\r\r\n" becomes "\r\n".
  std::string file = dir.Write("crlf", "a\r\nb\rc\r\r\nd\r");
  NxFile f;
  ASSERT_EQ(f.Open(file, 0), 0);
  std::string text;
  char c = 0;
  while (f.ReadT(&c) == 0) text += c;
  EXPECT_EQ(text, "a\nb\rc\r\nd\r");
  f.Close();

  ASSERT_EQ(f.Open(file, 0), 0);
  char buffer[64];
  unsigned int n = sizeof buffer;
  // Asking for 64 bytes of an 11-byte file delivers the bytes and reports the end in the same
  // call; `n` comes back as the number read.
  EXPECT_EQ(f.Read(buffer, n), NxFile::kNxFileEndOfData);
  EXPECT_EQ(n, 11u);
  n = 1;
  EXPECT_EQ(f.Read(buffer, n), NxFile::kNxFileEndOfData);
  EXPECT_EQ(n, 0u);
  // Reaching the end is not recorded as an error.
  EXPECT_EQ(f.GetFirstError(), 0);
}

TEST_F(ConfigFile, OutputStreamWritesLongValuesWhole) {
  const std::string file = dir.path() + "/out";
  NxFile f;
  ASSERT_EQ(f.Open(file, 1), 0);
  NxOutStreamNxFile out(&f);
  out << 1e300 << " " << -7 << " " << 18446744073709551615ull;
  out.endl();
  ASSERT_EQ(f.Close(), 0);
  char expected[400];
  std::snprintf(expected, sizeof expected, "%lf -7 18446744073709551615\n", 1e300);
  // The number takes 301 + 1 + 6 = 308 characters, " -7 " takes 4, the largest 64-bit value 20 and
  // the line end 1, which makes 333.
  EXPECT_EQ(std::string(expected).size(), 333u);  // 301 digits, the point and six
  EXPECT_EQ(dir.Read("out"), expected);
}

// At most four names are kept with the size 6 passed here, and a fifth gives -1 even when it is
// empty, as after the separator at the end of the last case. A leading separator is skipped, but a
// doubled one yields an empty name.
TEST_F(ConfigFile, SplitPath) {
  struct Case {
    const char* text;
    int rc;
    Lines names;
  } cases[] = {
      {"", 1, {}},
      {"a", 1, {"a"}},
      {"\\a/b", 1, {"a", "b"}},
      {"a\\\\b", 1, {"a", "", "b"}},
      {"\"x/y\"\\z", 1, {"x/y", "z"}},
      {"\"open/end", 1, {"open/end"}},
      {"a\\b\\c\\d", 1, {"a", "b", "c", "d"}},
      {"a\\b\\c\\d\\e", -1, {"a", "b", "c", "d"}},
      {"a\\b\\c\\d\\", -1, {"a", "b", "c", "d"}},
  };
  for (const Case& c : cases) {
    std::string out[8];
    // Old contents show that SplitPath writes the closing empty string itself.
    for (auto& s : out) s = "stale";
    EXPECT_EQ(NxConfig::SplitPath(c.text, out, 6), c.rc) << c.text;
    Lines names(out, out + c.names.size());
    EXPECT_EQ(names, c.names) << c.text;
    EXPECT_EQ(out[c.names.size()], "") << c.text;  // the end of the path
  }
}

}  // namespace

namespace {

// Installs the fault-injecting file table for the scope.
struct FaultTable {
  // Declared before `previous`, because members are built in this order and the table must exist
  // when its address is installed.
  NxFaultFileTable table;
  NxOsFileTable* previous;
  FaultTable() : previous(bksSetFileTable(&table)) {}
  // The old table is back before the member table is destroyed.
  ~FaultTable() { bksSetFileTable(previous); }
};

TEST_F(ConfigFile, SaveNeverLeavesAPartlyWrittenFile) {
  const std::string old = "old = 1\n";
  const std::string saved = "[]\nold = 1\nnew = 2\n\n";
  struct Case {
    const char* what;
    int failWrite;  // n-th write fails, 0 none
    int failSync;   // n-th sync fails, 0 none
    int rc;
    const std::string* after;  // the file after a power loss
  } cases[] = {
      {"write fails", 1, 0, ERR_NX_CFG_CANT_OPEN, &old},
      {"sync fails", 0, 1, ERR_NX_CFG_CANT_OPEN, &old},
      {"saved", 0, 0, 0, &saved},
  };
  for (const Case& c : cases) {
    NxConfig config;
    NxConfigMemoryTree* tree = Load(config, old);
    tree->Set("new", "2", nullptr);
    // Installed after the load, so the n-th write or sync counts from the start of Commit. It is
    // also destroyed before `config`, which then goes away under the normal table.
    FaultTable faults;
    if (c.failWrite) faults.table.FailNthWrite(c.failWrite, EIO);
    if (c.failSync) faults.table.FailNthSync(c.failSync, EIO);
    EXPECT_EQ(config.Commit(), c.rc) << c.what;
    // Checked after a simulated power loss, so a save that reported success must already have
    // reached the disk.
    faults.table.PowerLoss();
    EXPECT_EQ(dir.Read("t.cfg"), *c.after) << c.what;
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/t.cfg.tmp")) << c.what;
  }
}

}  // namespace
