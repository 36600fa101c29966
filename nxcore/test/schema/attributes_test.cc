// Class and index attributes read from configuration files: the index
// descriptions built from index sections (entry by entry: kind, member
// names, flag word, service, parameters), the refusals that build none
// while the remaining indexes are still defined, the extent flag, null
// values and automatic values of members, the index-name check, and the
// round trip of index definitions through a written configuration.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "inc/nxbase.h"
#include "inc/nxconfig.h"
#include "inc/nxconfigtree.h"
#include "inc/nxerror.h"
#include "inc/nxidxdesc.h"
#include "inc/nxmember.h"
#include "inc/nxmetatype.h"
#include "inc/nxmetatypehandle.h"
#include "inc/tools/nxerrortext.h"
#include "inc/tools/nxhooks.h"
#include "nxcore/test/config/config_test_util.h"
#include "nxcore/test/console_capture.h"
#include "nxcore/test/schema/dict_files.h"
#include "nxcore/test/schema/schema_fixture.h"

namespace {

// The dictionary "shop": its descriptions by name.
class ShopDict : public nxtest::SchemaDict {
 public:
  // The name becomes the middle part of the configuration paths: with "shop" the attributes are
  // looked up under schemata\shop, which is why every section text in the tests for this
  // dictionary carries it.
  const NxString& GetLogicalName() const override { return name_; }
  using NxClassDict::Get;
  // An unknown name leaves *desc untouched and answers with an error code, so a caller has to look
  // at the result before it uses the pointer.
  int Get(NxMetaType** desc, const NxString& name) override {
    auto found = byName.find(name.StrGet());
    if (found == byName.end()) return ERR_NX_NO_CLASSDESC;
    *desc = found->second;
    return 0;
  }
  // Plain pointers to descriptions owned elsewhere. World's constructor enters its four fixed
  // classes; TPerson is not among them, because each test makes its own.
  std::map<std::string, NxMetaType*> byName;

 private:
  NxString name_{"shop"};
};

// Four digits with leading zeros, so that flags and significance can be read off directly: 0x4014
// is the code-set bit 4000 plus a significance of 0x14, which is 20. The buffer holds the four
// digits of the largest u16 and the terminator.
std::string Word(u16 word) {
  char text[8];
  std::snprintf(text, sizeof text, "%04x", word);
  return text;
}

// An entry tree as text: kind, member name and flag word of every entry,
// components in order, full-text parameters in order.
std::string Render(NxIdxEntry* entry, bool sortParameters = false) {
  // Also ends the recursion for a class entry whose pSubEntry was not set, so a broken path shows
  // as "none" in the comparison instead of crashing the test.
  if (entry == nullptr) return "none";
  // A path is a chain of class entries closed by the entry of the last member. The recursion
  // writes one step per level, so address.geo.lat becomes class(address ...)>class(geo
  // ...)>member(lat ...).
  if (NxIdxClassEntry* step = entry->cast2NxIdxClassEntry()) {
    return "class(" + std::string(step->membername.StrGet()) + " " + Word(step->GetFlagWord()) +
           ")>" + Render(step->pSubEntry, sortParameters);
  }
  if (NxIdxCompoundEntry* compound = entry->cast2NxIdxCompoundEntry()) {
    std::string text = "compound(" + Word(compound->GetFlagWord()) + ")[";
    // Components are fetched by position and not sorted, because their order is part of the index:
    // name, age is a different key from age, name.
    for (u32 k = 0; k < compound->GetNumEntry(); ++k) {
      NxIdxEntry* component = nullptr;
      EXPECT_EQ(compound->Get(component, static_cast<int>(k), NxSTART), 0);
      text += (k > 0 ? " | " : "") + Render(component, sortParameters);
    }
    return text + "]";
  }
  if (NxIdxFulltextEntry* fulltext = entry->cast2NxIdxFulltextEntry()) {
    std::vector<std::string> pairs;
    // A parameter name may occur several times, for example includeMembers once for each listed
    // member, so the pairs are gathered in a vector and not in a map, which would keep only one of
    // them.
    for (u32 i = 0; i < fulltext->parameters.GetNum(); ++i) {
      const std::string* name = nullptr;
      const std::string* value = nullptr;
      EXPECT_EQ(fulltext->parameters.Element(i, name, value), 0);
      pairs.push_back(*name + "=" + *value);
    }
    // Used by the round trip alone. Writing distributes the parameters over several sections, so
    // reading them back may give another order; comparing sorted pairs still notices a lost, added
    // or changed one.
    if (sortParameters) std::sort(pairs.begin(), pairs.end());
    std::string text = "fulltext(" + std::string(fulltext->membername.StrGet()) + " " +
                       Word(fulltext->GetFlagWord()) + " {";
    for (size_t i = 0; i < pairs.size(); ++i) text += (i > 0 ? " " : "") + pairs[i];
    return text + "})";
  }
  if (NxIdxMemberEntry* member = entry->cast2NxIdxMemberEntry()) {
    return "member(" + std::string(member->membername.StrGet()) + " " +
           Word(member->GetFlagWord()) + ")";
  }
  // Reached when none of the four casts accepts the entry. The text matches no expected value, so
  // an unforeseen kind fails the comparison.
  return "entry?";
}

// "index of class @service: entries".
std::string Render(NxIndexDesc* index, bool sortParameters) {
  // Checked first because everything below dereferences the definition.
  if (index->desc == nullptr) return std::string(index->indexname.StrGet()) + ": no definition";
  // The result code is dropped on purpose: root stays null when no entry is delivered, and Render
  // turns that into "none".
  NxIdxEntry* root = nullptr;
  (void)index->desc->GetIdxEntry(root);
  // The name is stored twice, in the index and in its definition. Only one of them is printed, so
  // their agreement has to be checked separately here.
  EXPECT_STREQ(index->indexname.StrGet(), index->desc->indexname.StrGet());
  return std::string(index->indexname.StrGet()) + " of " + index->desc->linkname.StrGet() + " @" +
         index->desc->serviceName.StrGet() + ": " + Render(root, sortParameters);
}

// One text per index in the order of the class's list. Comparing the whole vector therefore checks
// the number of indexes, their order and their contents at once.
std::vector<std::string> Indexes(NxMetaPersClass* cls, bool sortParameters = false) {
  std::vector<std::string> out;
  for (u32 k = 0; k < cls->GetNumIdxDescs(); ++k) {
    NxIndexDesc* index = nullptr;
    EXPECT_EQ(cls->GetIdxDesc(index, static_cast<int>(k), NxSTART), 0);
    out.push_back(Render(index, sortParameters));
  }
  return out;
}

// Builds an index the way a test needs it before any configuration is read. The name goes into
// both the index and its definition, as Render expects. The empty default service stands for an
// index that names none; nothing is prepared or checked here.
NxIndexDesc* NewIndex(const char* name, NxIdxEntry* root, const char* cls = "TPerson",
                      const char* service = "") {
  auto* definition = new NxIdxDesc();
  definition->linkname = NxString(cls);
  definition->indexname = NxString(name);
  definition->serviceName = NxString(service);
  (void)definition->AppendIdxEntry(root);
  auto* index = new NxIndexDesc();
  index->indexname = NxString(name);
  index->desc = definition;
  return index;
}

// The word replaces all flags at once. It combines the high flag bits with the significance in the
// low part, so 30 gives 001e, and NxIDX_CODESET alone gives 4000 with significance 0.
NxIdxMemberEntry* MemberEntry(const char* name, u16 word = 0) {
  auto* entry = new NxIdxMemberEntry();
  entry->membername = NxString(name);
  entry->SetFlagWord(word);
  return entry;
}

// The shop's classes. TPerson derives from the persistent TBase (member
// id) and the non-persistent TMixin; its members are name, note (texts),
// age, count (numbers), address (an embedded TAddress: city, zip and geo,
// an embedded TGeo with lat) and tags (a set of texts).
class World {
 public:
  World() {
    // The handles are bound before anything else because NewPerson copies them from the base
    // classes into its inheritance entries.
    handles.Bind(&base, 100);
    handles.Bind(&mixin, 101);
    handles.Bind(&address, 102);
    handles.Bind(&geo, 103);
    base.SetTypeName("TBase");
    mixin.SetTypeName("TMixin");
    address.SetTypeName("TAddress");
    geo.SetTypeName("TGeo");
    base.AppendMember(nxtest::TypeMember("id", NxLONG_T));
    geo.AppendMember(nxtest::TypeMember("lat", NxLONG_T));
    address.AppendMember(nxtest::TypeMember("city", NxSTRING_T));
    address.AppendMember(nxtest::TypeMember("zip", NxLONG_T));
    // Embedded copies the type's name at this moment, so geo must have received its name above;
    // otherwise the member would link to an empty name.
    address.AppendMember(Embedded("geo", &geo));
    // The pointers refer to members of this World and hold only as long as it lives. Without these
    // entries the look-up of a base class by name would end in ERR_NX_NO_CLASSDESC.
    for (NxMetaClass* cls : std::vector<NxMetaClass*>{&base, &mixin, &address, &geo}) {
      dict.byName[cls->GetTypeName().StrGet()] = cls;
    }
  }

  // A new TPerson; the caller owns it.
  NxMetaPersClass* NewPerson() {
    // Each call builds a fresh class because reading attributes changes it: indexes are appended,
    // and class attributes and member modifiers are set. Sharing one between the rows of a table
    // would let an earlier row influence a later one.
    auto* person = new NxMetaPersClass();
    person->SetTypeName("TPerson");
    person->SetClassAttr(NxCREATEABLE);
    // Both bases are entered in the same way, by name and handle. Whether a base may carry an
    // index is thus left to the code under test, which accepts TBase and refuses TMixin.
    for (NxMetaClass* parent : std::vector<NxMetaClass*>{&base, &mixin}) {
      auto* entry = new NxInherit();
      entry->SetClassName(parent->GetTypeName());
      entry->SetHandle(parent->GetHandle());
      person->AppendInherit(entry);
    }
    person->AppendMember(nxtest::TypeMember("name", NxSTRING_T));
    person->AppendMember(nxtest::TypeMember("age", NxLONG_T));
    person->AppendMember(nxtest::TypeMember("note", NxSTRING_T));
    person->AppendMember(nxtest::TypeMember("count", NxLONG_T));
    person->AppendMember(Embedded("address", &address));
    // The set exists for the refusal of a container member inside a compound index.
    auto* tags = new NxContainerMember();
    tags->SetMemberName("tags");
    tags->SetLinkName("NxStringCSet");
    person->AppendMember(tags);
    return person;
  }

  // Declared ahead of the descriptions bound to it, so it is constructed before them and destroyed
  // after them.
  nxtest::Handles handles;
  ShopDict dict;
  NxMetaPersClass base;
  NxMetaNonPersClass mixin;
  NxMetaNonPersClass address;
  NxMetaNonPersClass geo;

 private:
  // The member gets the type's name and also a direct pointer to its description. The pointer
  // refers to a member of World, so a person made by NewPerson must not outlive the World it came
  // from.
  static NxMember* Embedded(const char* name, NxMetaClass* type) {
    auto* member = new NxNonPersClassMember();
    member->SetMemberName(name);
    member->SetLinkName(type->GetTypeName());
    (void)member->SetDesc(type);
    return member;
  }
};

// Configuration files in a temporary folder, read through the
// configuration model.
class AttributesTest : public ::testing::Test {
 protected:
  // The counter gives each text its own file, attributes1.cfg, attributes2.cfg and so on, so a
  // test may load several texts without overwriting an earlier one.
  std::unique_ptr<NxConfig> Load(const std::string& text) {
    return std::make_unique<NxConfig>(dir.Write("attributes" + std::to_string(++files) + ".cfg",
                                                text));
  }
  // Reads TPerson's attributes from the text; the console lines in
  // `console`.
  int Read(NxMetaPersClass* cls, const std::string& text) {
    // The configuration lives only until this call returns. Whatever a test examines afterwards
    // has to be held by the class itself.
    std::unique_ptr<NxConfig> config = Load(text);
    // Begun after the file is loaded, so that only the output of ReadAttributes is captured. Each
    // call replaces the console text of the one before.
    nxtest::ConsoleCapture capture;
    const int rc = cls->ReadAttributes(config.get(), &world.dict);
    console = capture.text;
    return rc;
  }
  // The indexes TPerson builds from the text.
  std::vector<std::string> Built(const std::string& text, int expected = 0) {
    // The class is thrown away on return and only the texts survive, so every call starts from an
    // unindexed TPerson.
    std::unique_ptr<NxMetaPersClass> person(world.NewPerson());
    EXPECT_EQ(Read(person.get(), text), expected) << text;
    return Indexes(person.get());
  }
  // Looks through the members by position and compares names. The pointer still belongs to the
  // class. A name that is not found gives null, and the tests use the result without checking, so
  // they must ask for names that NewPerson creates.
  NxMember* MemberOf(NxMetaPersClass* cls, const char* name) {
    for (u32 k = 0; k < cls->GetNumMember(); ++k) {
      NxMember* m = nullptr;
      if (cls->GetMember(m, static_cast<int>(k), NxSTART) == 0 && m->GetMemberName() == name) {
        return m;
      }
    }
    return nullptr;
  }

  nxtest::TempDir dir;
  int files = 0;
  World world;
  std::string console;
};

// Ends with a line break so that keys can follow directly. The doubled backslashes are single ones
// in the written file.
constexpr char kClass[] = "[schemata\\shop\\classes\\TPerson]\n";

// The keys must bring their own final line break, because another section header is often appended
// straight after them.
std::string IndexSection(const std::string& name, const std::string& keys) {
  return "[schemata\\shop\\indexes\\" + name + "]\n" + keys;
}

// Each row defines the index "idx" of TPerson.
TEST_F(AttributesTest, IndexSectionsBuildTheirDescriptions) {
  // The expected texts show where each flag lands. Unique (8000) goes to the outermost entry.
  // Descending (2000) goes to the first entry of its component, so for address.city it marks
  // address and not city. The code-set bit (4000) and the significance go to the last member:
  // significance 12 appears as 000c. Full-text entries carry 000a, a significance of 10, though no
  // row asks for it.
  const struct {
    const char* what;
    std::string sections;
    std::string expected;
  } cases[] = {
      {"two member paths make a compound of two components",
       IndexSection("idx", "members = name, age\n"),
       "idx of TPerson @: compound(0000)[member(name 0000) | member(age 0000)]"},
      {"a trailing comma is no compound", IndexSection("idx", "members = name,\n"),
       "idx of TPerson @: member(name 0000)"},
      {"a path of three members: two class entries and the member with its significance",
       IndexSection("idx", "members = address.geo.lat\n") +
           "[schemata\\shop\\indexes\\idx\\members\\address.geo.lat]\nsignificance = 12\n",
       "idx of TPerson @: class(address 0000)>class(geo 0000)>member(lat 000c)"},
      {"descending on the first component is not used, on the second it is",
       IndexSection("idx", "members = name,address.city\n") +
           "[schemata\\shop\\indexes\\idx\\members\\name]\ndescending = true\n"
           "[schemata\\shop\\indexes\\idx\\members\\address.city]\ndescending = true\n",
       "idx of TPerson @: compound(0000)[member(name 0000) | "
       "class(address 2000)>member(city 0000)]"},
      {"lexical order sets the code-set bit of the member entry; false leaves it clear",
       IndexSection("idx", "members = name,note\n") +
           "[schemata\\shop\\indexes\\idx\\members\\name]\nlexicalOrder = true\n"
           "[schemata\\shop\\indexes\\idx\\members\\note]\nlexicalOrder = false\n",
       "idx of TPerson @: compound(0000)[member(name 4000) | member(note 0000)]"},
      {"unique marks the root entry", IndexSection("idx", "members = name,age\nunique = true\n"),
       "idx of TPerson @: compound(8000)[member(name 0000) | member(age 0000)]"},
      {"a unique path marks its first class entry",
       IndexSection("idx", "members = address.zip\nunique = true\n"),
       "idx of TPerson @: class(address 8000)>member(zip 0000)"},
      {"a full-text index without a service belongs to verity",
       IndexSection("idx", "fulltext = true\nmembers = note\n"),
       "idx of TPerson @verity: fulltext(note 000a {explicit=false extractor=generic})"},
      {"a full-text index keeps its service and every parameter",
       IndexSection("idx",
                    "fulltext = true\nservice = words\nmembers = note\nexplicit = true\n"
                    "defaultValue = true\n") +
           "[schemata\\shop\\indexes\\idx\\extractors\\generic]\n"
           "includeMembers = a, b\nexcludeMembers = c\nparameters = lang, missing\nlang = en\n"
           "[schemata\\shop\\indexes\\idx\\services\\words]\nparameters = depth\ndepth = 3\n",
       "idx of TPerson @words: fulltext(note 000a {explicit=true defaultValue=true "
       "extractor=generic includeMembers=a includeMembers=b excludeMembers=c lang=en "
       "depth=3})"},
      {"another extractor reads no include lists",
       IndexSection("idx", "fulltext = true\nmembers = note\nextractor = words\n") +
           "[schemata\\shop\\indexes\\idx\\extractors\\words]\nincludeType = x\n"
           "parameters = stem\nstem = on\n",
       "idx of TPerson @verity: fulltext(note 000a {explicit=false extractor=words stem=on})"},
      {"an ordinary index ignores its service key",
       IndexSection("idx", "members = age\nservice = elsewhere\n"),
       "idx of TPerson @: member(age 0000)"},
      {"an index of a persistent base class", IndexSection("idx", "class = TBase\nmembers = id\n"),
       "idx of TBase @: member(id 0000)"},
  };
  for (const auto& c : cases) {
    // The index is built only because useIndexes names it; its own section merely describes it.
    // The keys of the row follow in the sections after the class section.
    EXPECT_EQ(Built(kClass + std::string("useIndexes = idx\n") + c.sections),
              std::vector<std::string>{c.expected})
        << c.what;
  }
}

// Each row's index "bad" fails; "good" after it is still defined, and the
// member attributes are left alone.
TEST_F(AttributesTest, AFailedIndexIsNotAddedAndStopsTheMemberAttributes) {
  // The rows separate the two stages of a failure. An unknown class prints a line of its own
  // before the general error message, whereas a wrong member or specification shows in the error
  // message alone.
  const struct {
    const char* what;
    std::string keys;
    int code;
    const char* line;  // shown whether or not debugging is on
  } cases[] = {
      {"a class that is not the class or a base", "class = TNowhere\nmembers = id\n",
       ERR_NX_NO_CLASSDESC, "        Error: class TNowhere is not defined\n"},
      {"a non-persistent base", "class = TMixin\nmembers = id\n", ERR_NX_NO_CLASSDESC,
       "        Error: class TMixin is not defined\n"},
      {"an unresolved member", "members = name, nowhere\n", ERR_NX_NO_MEMBER, nullptr},
      {"no members", "unique = true\n", ERR_NX_INDEX_SPEC_INVALID, nullptr},
      {"a compound full-text index", "fulltext = true\nmembers = note, name\n",
       ERR_NX_INDEX_SPEC_INVALID, nullptr},
      {"a complex full-text member", "fulltext = true\nmembers = address.city\n",
       ERR_NX_INDEX_SPEC_INVALID, nullptr},
      {"an unresolved full-text member", "fulltext = true\nmembers = nowhere\n",
       ERR_NX_NO_MEMBER, nullptr},
      {"a set member in a compound", "members = tags, name\n", ERR_NX_INDEX_SPEC_INVALID, nullptr},
      {"a full-text index that must be explicit",
       "fulltext = true\nmembers = count\nexplicit = false\n", ERR_NX_INDEX_SPEC_INVALID,
       nullptr},
  };
  for (const auto& c : cases) {
    std::unique_ptr<NxMetaPersClass> person(world.NewPerson());
    // The order matters: "good" stands after "bad", so its presence proves that the loop went on.
    // The class-wide null-value key is there to be ignored; had the member attributes been read,
    // it would have marked age.
    const std::string text = kClass + std::string("useIndexes = bad,good\n") +
                             "initializeWithNullValues = true\n" + IndexSection("bad", c.keys) +
                             IndexSection("good", "members = age\n");
    EXPECT_EQ(Read(person.get(), text), c.code) << c.what;
    EXPECT_EQ(Indexes(person.get()),
              std::vector<std::string>{"good of TPerson @: member(age 0000)"})
        << c.what;
    // The message text is fetched from the error table by code, so the test follows a change of
    // the wording there but still fixes the indentation and the closing line.
    const std::string error = "      Error " + std::to_string(c.code) + " occured : " +
                              NxError(nullptr, nullptr, c.code, 1) + "\n      ...continuing\n";
    EXPECT_EQ(console, (c.line != nullptr ? c.line : "") + error) << c.what;
    // With the same key and no failing index the flag is set, as the test on null values shows. A
    // clear bit here therefore means that the step was skipped, not that the key has no effect.
    EXPECT_EQ(MemberOf(person.get(), "age")->GetModifier() & NxINITWITHNULLVALUE, 0u) << c.what;
  }
}

// Index a fails on an unresolved member, b succeeds, and c fails because it has no members. A
// success or a different error after the first one must not replace the first code.
TEST_F(AttributesTest, TheFirstOfSeveralIndexErrorsIsTheResult) {
  std::unique_ptr<NxMetaPersClass> person(world.NewPerson());
  EXPECT_EQ(Read(person.get(), kClass + std::string("useIndexes = a, b, c\n") +
                                   IndexSection("a", "members = nowhere\n") +
                                   IndexSection("b", "members = name\n")),
            ERR_NX_NO_MEMBER)
      << "c has no section, so no members";
  EXPECT_EQ(Indexes(person.get()), std::vector<std::string>{"b of TPerson @: member(name 0000)"});
}

TEST_F(AttributesTest, AnIndexTheClassHasAddsNothingAndSaysNothing) {
  std::unique_ptr<NxMetaPersClass> person(world.NewPerson());
  // The class's own index lies on name while the configuration describes one of the same name on
  // age, so a replacement would be visible in the entry as well as in the pointer.
  NxIndexDesc* own = NewIndex("byName", MemberEntry("name"));
  ASSERT_EQ(person->AppendIdxDesc(own), 0);
  EXPECT_EQ(Read(person.get(), "[debug]\nattributes = true\n" + std::string(kClass) +
                                   "useIndexes = byName\n" +
                                   IndexSection("byName", "members = age\n")),
            0);
  ASSERT_EQ(person->GetNumIdxDescs(), 1u);
  NxIndexDesc* kept = nullptr;
  ASSERT_EQ(person->GetIdxDesc(kept, 0, NxSTART), 0);
  // Comparing the pointer, not just the text, shows that the existing object was kept and not
  // rebuilt.
  EXPECT_EQ(kept, own);
  // Debugging is on, yet no "Index definition for byName" line appears: an index that the class
  // already has is passed over before its section is reported.
  EXPECT_EQ(console, "Reading attributes for shop\\TPerson\n  useIndexes=byName\n");
}

TEST_F(AttributesTest, WithoutConfigurationOrDictionaryNothingChanges) {
  std::unique_ptr<NxMetaPersClass> person(world.NewPerson());
  const u16 attr = person->GetClassAttr();
  EXPECT_EQ(person->ReadAttributes(nullptr, &world.dict), 0);
  // Both keys would change the class if they were read: the index would be added and hasExtent =
  // false would set NxNOALLSET. This makes the unchanged counts below meaningful for the call
  // without a dictionary.
  std::unique_ptr<NxConfig> config =
      Load(kClass + std::string("useIndexes = idx\nhasExtent = false\n") +
           IndexSection("idx", "members = age\n"));
  EXPECT_EQ(person->ReadAttributes(config.get(), nullptr), 0);
  EXPECT_EQ(person->GetNumIdxDescs(), 0u);
  EXPECT_EQ(person->GetClassAttr(), attr);
  // Writing without a tree is likewise answered with success and not with an error.
  EXPECT_EQ(person->WriteAttributes(nullptr, &world.dict), 0);
}

TEST_F(AttributesTest, DebuggingShowsEveryStepWithItsIndent) {
  // The text mixes valid settings with ones that are only reported: descending on a first
  // component, a parameter "gone" that is listed but has no value, and the automatic value
  // "sometimes". None of them counts as an error, so the result must still be 0.
  const std::string text = "[debug]\nattributes = true\n" + std::string(kClass) +
                           "useIndexes = both, words\nhasExtent = false\n" +
                           IndexSection("both",
                                        "members = name,address.zip\nunique = true\n") +
                           "[schemata\\shop\\indexes\\both\\members\\name]\n"
                           "descending = true\nlexicalOrder = true\nsignificance = 20\n"
                           "[schemata\\shop\\indexes\\both\\members\\address.zip]\n"
                           "descending = false\n" +
                           IndexSection("words", "fulltext = true\nmembers = note\n") +
                           "[schemata\\shop\\indexes\\words\\extractors\\generic]\n"
                           "parameters = lang, gone\nlang = en\n"
                           "[schemata\\shop\\indexes\\words\\services\\verity]\n"
                           "parameters = depth\ndepth = 3\n"
                           "[schemata\\shop\\classes\\TPerson\\members\\age]\n"
                           "initializeWithNullValues = true\nautoValue = incrementOnCreate\n"
                           "[schemata\\shop\\classes\\TPerson\\members\\count]\n"
                           "autoValue = sometimes\n";
  std::unique_ptr<NxMetaPersClass> person(world.NewPerson());
  ASSERT_EQ(Read(person.get(), text), 0);
  // The lines follow the order in which the code reads the keys, not their order in the file: the
  // section for name gives descending first, but significance and lexicalOrder are reported before
  // it. Each deeper level is indented by two more blanks, and the member lines come last, after
  // hasExtent.
  EXPECT_EQ(console,
            "Reading attributes for shop\\TPerson\n"
            "  useIndexes=both, words\n"
            "    Index definition for both\n"
            "      Compound index\n"
            "        name\n"
            "          significance=20\n"
            "          lexicalOrder=true\n"
            "          Info: Descending not allowed on first component of an index\n"
            "        address.zip\n"
            "          descending=false\n"
            "      unique=true\n"
            "    Index definition for words\n"
            "      fulltext=true\n"
            "        members=note\n"
            "        explicit=false\n"
            "          lang = en\n"
            "          Parameter gone not found\n"
            "          Index service parameter depth\n"
            "          depth = 3\n"
            "  hasExtent=false\n"
            "    age initializing with null value\n"
            "    age incrementOnCreate\n"
            "    count unknown attribute sometimes ignored\n");
  EXPECT_EQ(Indexes(person.get()),
            (std::vector<std::string>{
                "both of TPerson @: compound(8000)[member(name 4014) | "
                "class(address 0000)>member(zip 0000)]",
                "words of TPerson @verity: fulltext(note 000a {explicit=false extractor=generic "
                "lang=en depth=3})"}));
}

TEST_F(AttributesTest, HasExtentClearsOrSetsTheNoExtentFlag) {
  // The flag has the opposite sense of the key: hasExtent = true clears NxNOALLSET and false sets
  // it. The last row starts with the flag set and has no key, so it shows that a missing key is
  // not taken for true. NxCREATEABLE must survive in all three.
  const struct {
    const char* keys;
    u16 before;
    u16 after;
  } cases[] = {
      {"hasExtent = true\n", NxCREATEABLE | NxNOALLSET, NxCREATEABLE},
      {"hasExtent = false\n", NxCREATEABLE, NxCREATEABLE | NxNOALLSET},
      {"", NxCREATEABLE | NxNOALLSET, NxCREATEABLE | NxNOALLSET},
  };
  for (const auto& c : cases) {
    std::unique_ptr<NxMetaPersClass> person(world.NewPerson());
    person->SetClassAttr(c.before);
    EXPECT_EQ(Read(person.get(), kClass + std::string(c.keys)), 0);
    EXPECT_EQ(person->GetClassAttr(), c.after) << c.keys;
  }
}

TEST_F(AttributesTest, NullValuesComeFromTheClassElseTheMemberElseTheDictionaryOrGlobally) {
  // The first two rows give class and member opposite values, so the result tells which one was
  // used. The member section is consulted only when the class section has no value; after it come
  // the dictionary section and finally the key in front of all sections. A configured false ends
  // the search just as true does.
  const struct {
    const char* what;
    std::string text;
    bool initialised;
  } cases[] = {
      {"the class section holds for its members",
       kClass + std::string("initializeWithNullValues = true\n") +
           "[schemata\\shop\\classes\\TPerson\\members\\age]\ninitializeWithNullValues = false\n",
       true},
      {"a false class value holds too",
       kClass + std::string("initializeWithNullValues = false\n") +
           "[schemata\\shop\\classes\\TPerson\\members\\age]\ninitializeWithNullValues = true\n",
       false},
      {"without a class value the member section decides",
       "[schemata\\shop]\ninitializeWithNullValues = true\n"
       "[schemata\\shop\\classes\\TPerson\\members\\age]\ninitializeWithNullValues = false\n",
       false},
      {"the dictionary value is the default",
       "[schemata\\shop]\ninitializeWithNullValues = true\n" + std::string(kClass), true},
      {"the global value is the last default", "initializeWithNullValues = true\n", true},
      {"nothing configured", std::string(kClass), false},
  };
  for (const auto& c : cases) {
    std::unique_ptr<NxMetaPersClass> person(world.NewPerson());
    EXPECT_EQ(Read(person.get(), c.text), 0) << c.what;
    // Only the one bit is compared, turned into a bool, because the expected value is a bool and
    // the modifier may hold other flags.
    EXPECT_EQ((MemberOf(person.get(), "age")->GetModifier() & NxINITWITHNULLVALUE) != 0,
              c.initialised)
        << c.what;
  }
}

TEST_F(AttributesTest, AutoValuesSetTheirQualifiers) {
  // The local timestamp row starts with the UTC flag set and expects it gone, so the setting has
  // to clear as well as set bits. The last row differs from a known value only in its first
  // letter: values are case-sensitive, and an unknown one changes nothing and still returns 0.
  const struct {
    const char* value;
    u32 before;
    u32 after;
  } cases[] = {
      {"incrementOnCreate", 0, NxINCREMENTONCREATE},
      {"UTCTimestampOnCreate", 0, NxTIMESTAMPONCREATE | NxTIMESTAMPISUTC},
      {"localTimestampOnCreate", NxTIMESTAMPISUTC, NxTIMESTAMPONCREATE},
      {"IncrementOnCreate", 0, 0},
  };
  for (const auto& c : cases) {
    std::unique_ptr<NxMetaPersClass> person(world.NewPerson());
    NxMember* age = MemberOf(person.get(), "age");
    // Set before reading, so that the row shows what happens to flags the member already had.
    age->SetModifier(c.before);
    EXPECT_EQ(Read(person.get(), "[schemata\\shop\\classes\\TPerson\\members\\age]\nautoValue = " +
                                     std::string(c.value) + "\n"),
              0);
    EXPECT_EQ(age->GetModifier(), c.after) << c.value;
    EXPECT_EQ(console, "") << "said only when debugging";
  }
  // The same valid value on an embedded object: it is passed over without an error, and the
  // modifier remains 0.
  std::unique_ptr<NxMetaPersClass> person(world.NewPerson());
  EXPECT_EQ(Read(person.get(),
                 "[schemata\\shop\\classes\\TPerson\\members\\address]\nautoValue = "
                 "incrementOnCreate\n"),
            0);
  EXPECT_EQ(MemberOf(person.get(), "address")->GetModifier(), 0u)
      << "only basic members get automatic values";
}

TEST_F(AttributesTest, APlainTimestampIsRefusedAndTheLaterMembersStillGetTheirAttributes) {
  std::unique_ptr<NxMetaPersClass> person(world.NewPerson());
  EXPECT_EQ(Read(person.get(),
                 "[schemata\\shop\\classes\\TPerson\\members\\age]\nautoValue = timestampOnCreate\n"
                 "[schemata\\shop\\classes\\TPerson\\members\\note]\nautoValue = timestampOnCreate\n"
                 "[schemata\\shop\\classes\\TPerson\\members\\count]\n"
                 "autoValue = incrementOnCreate\ninitializeWithNullValues = true\n"),
            ERR_NX_AUTO_VALUE_INVALID);
  // Expected although debugging is off, unlike the notes on unknown values, because this is a
  // refusal and also decides the result.
  const std::string refusal = " auto value attribute timestampOnCreate not supported\n"
                              "      use either UTCTimestampOnCreate or localTimestampOnCreate\n";
  // Both age and note are reported, in member order, so the first refusal does not end the loop
  // even though its code becomes the result.
  EXPECT_EQ(console, "    age" + refusal + "    note" + refusal);
  EXPECT_EQ(MemberOf(person.get(), "age")->GetModifier(), 0u);
  // count comes after the two refused members and still receives both of its attributes, the
  // automatic value and the null initialisation.
  EXPECT_EQ(MemberOf(person.get(), "count")->GetModifier(),
            NxINCREMENTONCREATE | NxINITWITHNULLVALUE);
}

TEST_F(AttributesTest, OnlyLongDefaultServiceNamesAgreeingInTwentyThreeCharactersClash) {
  // The letters a to v, so one more letter makes exactly 23 characters, the length at which names
  // begin to be compared.
  const std::string prefix22 = "abcdefghijklmnopqrstuv";
  // In the first row "...w1" and "...w" share all 23 characters of the shorter name. In the second
  // the clashing pair is separated by another long name, so comparing neighbours alone would miss
  // it. The 22-character name agrees with its partner as far as it goes, but it is too short to
  // take part.
  const struct {
    const char* what;
    std::vector<std::pair<std::string, const char*>> indexes;  // name, service
    int expected;
  } cases[] = {
      {"two long names with 23 characters in common",
       {{prefix22 + "w1", ""}, {prefix22 + "w", ""}},
       ERR_NX_LINK_INDEX},
      {"the clash is found among others",
       {{"short", ""}, {prefix22 + "x-one", ""}, {prefix22 + "y", ""}, {prefix22 + "x-two", ""}},
       ERR_NX_LINK_INDEX},
      {"a 22-character name is never compared", {{prefix22, ""}, {prefix22 + "wz", ""}}, 0},
      {"long names that differ in the 23rd character",
       {{prefix22 + "w-one", ""}, {prefix22 + "x-one", ""}},
       0},
      {"another service is left out",
       {{prefix22 + "w-one", ""}, {prefix22 + "w-two", "verity"}},
       0},
      {"one long name", {{prefix22 + "w-one", ""}}, 0},
  };
  for (const auto& c : cases) {
    std::unique_ptr<NxMetaPersClass> person(world.NewPerson());
    for (const auto& [name, service] : c.indexes) {
      ASSERT_EQ(person->AppendIdxDesc(
                    NewIndex(name.c_str(), MemberEntry("name"), "TPerson", service)),
                0);
    }
    // Called directly on a class that was never prepared, so an empty service name has to count as
    // the default service here.
    EXPECT_EQ(person->CheckIndexDescNames(), c.expected) << c.what;
  }
}

// Index definitions written into a tree and read back from it.
class RoundTripTest : public AttributesTest {
 protected:
  // The written text of the class's definitions.
  std::string Written(NxMetaPersClass* cls) {
    // The tree is built over an empty configuration, so the dumped text contains nothing but what
    // WriteAttributes put there. Using the same dictionary for writing and reading keeps the
    // section paths alike.
    NxConfig config;
    NxConfigMemoryTree tree(&config, nullptr);
    EXPECT_EQ(cls->WriteAttributes(&tree, &world.dict), 0);
    nxtest::StringStream out;
    tree.Dump(out);
    return out.text;
  }
};

// The indexes of the round trip by letter: a member index with a
// significance, a unique class path, a compound with descending
// components, an index of the base class, and two full-text indexes.
NxIndexDesc* SampleIndex(char kind) {
  // Every call builds new objects for the class they are appended to. The settings are limited to
  // what reading can reproduce, since the round trip compares the rebuilt entries with these.
  switch (kind) {
    case 'm': {
      NxIdxMemberEntry* entry = MemberEntry("note", 30);
      // Render does not print null_len, so the comparison covers the significance of 30, shown as
      // 001e, but not this value.
      entry->null_len = 6;  // as preparing a text member leaves it
      return NewIndex("m", entry);
    }
    case 'p': {
      auto* outer = new NxIdxClassEntry();
      outer->membername = NxString("address");
      // Set on the outer entry because reading a unique path marks its first class entry; on geo
      // or lat the copy would look different.
      outer->SetUnique();
      auto* inner = new NxIdxClassEntry();
      inner->membername = NxString("geo");
      inner->pSubEntry = MemberEntry("lat");
      outer->pSubEntry = inner;
      return NewIndex("p", outer);
    }
    case 'c': {
      // The first component is deliberately not descending: reading drops that setting on a first
      // component, and the copy would no longer equal the original.
      auto* root = new NxIdxCompoundEntry();
      root->SetUnique();
      (void)root->Append(MemberEntry("name", NxIDX_CODESET));
      auto* city = new NxIdxClassEntry();
      city->membername = NxString("address");
      // On the class entry, not on the member city below it, because that is where reading puts
      // the flag for a path.
      city->SetDescending();
      city->pSubEntry = MemberEntry("city");
      (void)root->Append(city);
      (void)root->Append(MemberEntry("age", NxIDX_DESCENDING));
      return NewIndex("c", root);
    }
    case 'b':
      // The definition names TBase while the index is appended to TPerson. The class has to be
      // written along with it, or reading would look for id in the wrong class.
      return NewIndex("b", MemberEntry("id"), "TBase");
    case 'f':
    case 'g': {
      // The two letters share their code but differ in service and extractor. Only the generic one
      // gets defaultValue and an include list, because reading takes no include lists for another
      // extractor and they would be lost on the way back.
      const bool generic = kind == 'f';
      auto* entry = new NxIdxFulltextEntry();
      entry->membername = NxString("note");
      // Matches the 000a that reading gives every full-text entry in these tests; any other value
      // would make the copy differ.
      entry->SetSignificance(10);
      (void)entry->parameters.Append("explicit", "true", 1);
      if (generic) (void)entry->parameters.Append("defaultValue", "true", 1);
      (void)entry->parameters.Append("extractor", generic ? "generic" : "words", 1);
      if (generic) {
        (void)entry->parameters.Append("includeMembers", "a", 1);
        (void)entry->parameters.Append("includeMembers", "b", 1);
      }
      (void)entry->parameters.Append("lang", "en", 1);
      return NewIndex(generic ? "f" : "g", entry, "TPerson", generic ? "verity" : "words");
    }
    default:
      // An unknown letter gives null, so the letters in the test table must be among the cases
      // above.
      return nullptr;
  }
}

TEST_F(RoundTripTest, WrittenDefinitionsReadBackEqual) {
  const struct {
    const char* what;
    const char* kinds;
  } cases[] = {
      {"a member index with a significance", "m"},
      {"a unique class path", "p"},
      {"a compound with descending components", "c"},
      {"full-text indexes of two services and extractors", "fg"},
      {"all of them, one of the base class", "mpcbf"},
  };
  for (const auto& c : cases) {
    std::unique_ptr<NxMetaPersClass> original(world.NewPerson());
    // Each letter adds one index, in the order of the string. That order is compared too, so
    // useIndexes must be written in the order of the class's list.
    for (const char* kind = c.kinds; *kind != 0; ++kind) {
      ASSERT_EQ(original->AppendIdxDesc(SampleIndex(*kind)), 0);
    }
    const std::string text = Written(original.get());
    std::unique_ptr<NxMetaPersClass> copy(world.NewPerson());
    // The written text itself serves as the input file. It is added to the failure message, since
    // without it a difference could lie in the writing or in the reading.
    EXPECT_EQ(Read(copy.get(), text), 0) << c.what << "\n" << text;
    // Parameters are a set: their order is not kept.
    EXPECT_EQ(Indexes(copy.get(), true), Indexes(original.get(), true)) << c.what << "\n" << text;
  }
}

TEST_F(RoundTripTest, TheWrittenTreeIsTheConfigurationText) {
  std::unique_ptr<NxMetaPersClass> person(world.NewPerson());
  auto* root = new NxIdxCompoundEntry();
  root->SetUnique();
  (void)root->Append(MemberEntry("name", NxIDX_CODESET));
  auto* city = new NxIdxClassEntry();
  city->membername = NxString("address");
  // Here the descending flag sits on the member inside the path, not on its class entry, and is
  // still written as descending = true for the whole path address.city.
  city->pSubEntry = MemberEntry("city", NxIDX_DESCENDING);
  (void)root->Append(city);
  ASSERT_EQ(person->AppendIdxDesc(NewIndex("byNameCity", root)), 0);
  // The significance is left at zero, and the expected text has no such key for this index.
  auto* words = new NxIdxFulltextEntry();
  words->membername = NxString("note");
  (void)words->parameters.Append("explicit", "false", 1);
  (void)words->parameters.Append("extractor", "generic", 1);
  (void)words->parameters.Append("includeType", "t", 1);
  (void)words->parameters.Append("lang", "en", 1);
  (void)words->parameters.Append("stem", "on", 1);
  ASSERT_EQ(person->AppendIdxDesc(NewIndex("words", words, "TPerson", "verity")), 0);
  // The full-text parameters are split up: explicit and extractor go to the index section, the
  // others to the section of the extractor. lang and stem are also listed under "parameters",
  // which is how reading learns of free names; includeType is a known key and is not listed. Each
  // section ends with an empty line, the last one included.
  EXPECT_EQ(Written(person.get()),
            "[schemata\\shop\\classes\\TPerson]\n"
            "useIndexes = byNameCity,words\n"
            "\n"
            "[schemata\\shop\\indexes\\byNameCity]\n"
            "class = TPerson\n"
            "unique = true\n"
            "members = name,address.city\n"
            "\n"
            "[schemata\\shop\\indexes\\byNameCity\\members\\name]\n"
            "lexicalOrder = true\n"
            "\n"
            "[schemata\\shop\\indexes\\byNameCity\\members\\address.city]\n"
            "descending = true\n"
            "\n"
            "[schemata\\shop\\indexes\\words]\n"
            "class = TPerson\n"
            "fulltext = true\n"
            "service = verity\n"
            "explicit = false\n"
            "extractor = generic\n"
            "members = note\n"
            "\n"
            "[schemata\\shop\\indexes\\words\\extractors\\generic]\n"
            "includeType = t\n"
            "lang = en\n"
            "stem = on\n"
            "parameters = lang, stem\n"
            "\n");
}


// A dictionary on files adds classes under a configuration.
class DictAttributesTest : public nxtest::DictFilesFixture {
 protected:
  // TPerson with name and age.
  static NxMetaPersClass* Person() {
    // A new object on each call. A successful AddDesc takes it over, which is why only the refused
    // case below holds it in a unique_ptr.
    NxMetaPersClass* cls = NewClass("TPerson");
    cls->AppendMember(nxtest::TypeMember("name", NxSTRING_T));
    cls->AppendMember(nxtest::TypeMember("age", NxLONG_T));
    return cls;
  }
  // Adds the descriptions in a modification of a new dictionary, with the
  // configuration of `text`: the first result that is not
  // WRN_NX_DIFFERENT_DESCS. A refused description stays the caller's.
  int AddUnder(const std::vector<NxMetaType*>& descs, const std::string& text) {
    EXPECT_EQ(Create(), 0);
    EXPECT_EQ(dict_->BeginModify(), 0);
    NxConfig config(dir_.Write("add.cfg", text));
    // Starting with the expected code means that an empty list counts as success and that the loop
    // goes on as long as each description reports itself as new.
    int rc = WRN_NX_DIFFERENT_DESCS;
    for (NxMetaType* desc : descs) {
      // AddDesc needs somewhere to report its changes; the tests judge by the return code alone.
      u16 changes = 0;
      rc = dict_->AddDesc(desc, changes, 0, &config);
      if (rc != WRN_NX_DIFFERENT_DESCS) break;
    }
    // Warnings are not negative and errors are, so the expected WRN_NX_DIFFERENT_DESCS commits the
    // modification and an error discards it. One of the two must follow BeginModify on every path.
    if (rc >= 0) {
      EXPECT_EQ(dict_->EndModify(), 0);
    } else {
      EXPECT_EQ(dict_->AbortModify(), 0);
    }
    return rc;
  }
  // Null when the name is unknown and also when the description is not a persistent class, so a
  // test has to check the pointer before using it.
  NxMetaPersClass* Stored(const char* name) {
    NxMetaType* desc = nullptr;
    if (dict_->Get(&desc, NxString(name)) != 0 || desc == nullptr) return nullptr;
    return desc->cast2NxMetaPersClass();
  }
};

TEST_F(DictAttributesTest, AClassIsStoredWithTheIndexesOfTheConfiguration) {
  // The paths contain "dict", the logical name of the file dictionary, in place of the "shop" used
  // by the tests above.
  ASSERT_EQ(AddUnder({Person()},
                     "[schemata\\dict\\classes\\TPerson]\nuseIndexes = byName, byAge\n"
                     "[schemata\\dict\\indexes\\byName]\nmembers = name\n"
                     "[schemata\\dict\\indexes\\byAge]\nmembers = age\nunique = true\n"),
            WRN_NX_DIFFERENT_DESCS);
  // Closing and opening again makes the description come from the files, so the check covers what
  // was stored and not the object passed in by the test.
  ASSERT_EQ(dict_->Close(), 0);
  ASSERT_EQ(Reopen(), 0);
  // In the texts below, 8004 for age is the unique bit 8000 plus a length of 4, and 000a for name
  // is a length of 10. Neither section sets a significance.
  NxMetaPersClass* stored = Stored("TPerson");
  ASSERT_NE(stored, nullptr);
  // Prepared: the default service is named, the significances are the
  // keys' lengths.
  EXPECT_EQ(Indexes(stored),
            (std::vector<std::string>{"byName of TPerson @DOZ-Index-Service: member(name 000a)",
                                      "byAge of TPerson @DOZ-Index-Service: member(age 8004)"}));
}

TEST_F(DictAttributesTest, ClashingIndexNamesRefuseTheClass) {
  const std::string first = "customerNameAndBirthdayIndex";
  const std::string second = "customerNameAndBirthdayOther";
  // Guards the test data: "customerNameAndBirthday" is exactly 23 characters long, and a later
  // change to either name could otherwise remove the clash unnoticed.
  ASSERT_EQ(first.substr(0, 23), second.substr(0, 23));
  // AddDesc does not take over a class it refuses, so the test has to delete it.
  std::unique_ptr<NxMetaPersClass> refused(Person());
  EXPECT_EQ(AddUnder({refused.get()},
                     "[schemata\\dict\\classes\\TPerson]\nuseIndexes = " + first + "," +
                         second + "\n[schemata\\dict\\indexes\\" + first +
                         "]\nmembers = name\n[schemata\\dict\\indexes\\" + second +
                         "]\nmembers = age\n"),
            ERR_NX_LINK_INDEX);
  // The code matches that of CheckIndexDescNames. AddUnder has then aborted the modification, and
  // nothing of the class may remain in the dictionary.
  EXPECT_EQ(Stored("TPerson"), nullptr);
}

TEST_F(DictAttributesTest, DescriptionsOtherThanPersistentClassesReadNoAttributes) {
  // A reference to TPerson, not a class with members. Its section names an index that would be
  // valid for TPerson, so only the kind of the description keeps it from being read.
  auto* reference = new NxMetaOnDemand();
  reference->SetTypeName(NxString("TPersonOnDemand"));
  NxString target("TPerson");
  reference->SetLinkName(target);
  // TPerson is added first because the reference names it as its target. Both calls must give the
  // code for a new description; any other would end the loop and be returned.
  EXPECT_EQ(AddUnder({Person(), reference},
                     "[schemata\\dict\\classes\\TPersonOnDemand]\nuseIndexes = byName\n"
                     "[schemata\\dict\\indexes\\byName]\nmembers = name\n"),
            WRN_NX_DIFFERENT_DESCS);
}

}  // namespace
