// Member paths: element access, comparison, copies and the check against a
// dotted name resolved from a class; the resolution of dotted names and of
// scope names in a class's inheritance graph.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "inc/nxerror.h"
#include "inc/nxmember.h"
#include "inc/nxmemberpath.h"
#include "inc/nxmetatype.h"
#include "nxcore/test/schema/schema_fixture.h"

namespace {

// A class A with a basic member n and a member c of class C, which has a
// member x; A derives from B, which declares onlyInB.
class Paths : public ::testing::Test {
 protected:
  Paths() {
    // The handles are bound before anything else because the inheritance entry below takes B's
    // handle.
    handles.Bind(&b, 101);
    handles.Bind(&a, 102);
    handles.Bind(&c, 103);
    // The inheritance entry is filled by hand with both name and handle, so A can reach B without
    // a Link call.
    auto* entry = new NxInherit();
    entry->SetClassName("B");
    entry->SetHandle(b.GetHandle());
    a.AppendInherit(entry);
    b.AppendMember(nxtest::TypeMember("onlyInB", NxLONG_T));
    n = nxtest::TypeMember("n", NxLONG_T);
    a.AppendMember(n);
    member = new NxPersClassMember();
    member->SetMemberName("c");
    // The link name and the description are set separately. Element type names are checked against
    // the first, element types against the second.
    member->SetLinkName("C");
    member->SetDesc(&c);
    a.AppendMember(member);
    x = nxtest::TypeMember("x", NxLONG_T);
    c.AppendMember(x);
  }

  // For positions known to be valid: a failing look-up is reported as a test failure here, so
  // callers just compare the name.
  std::string Name(NxMemberPath& path, unsigned int k) {
    NxString name;
    EXPECT_EQ(path.GetElementName(k, name), 0);
    return name.StrGet();
  }

  // Declared before the classes bound to it, so it is destroyed after them.
  nxtest::Handles handles;
  NxMetaPersClass b, a, c;
  // These point to the very objects appended to A and C, which lets the tests compare path
  // elements by address.
  NxTypeMember* n;
  NxTypeMember* x;
  NxPersClassMember* member;
};

TEST_F(Paths, ElementsAnswerNamesTypesAndRangeErrors) {
  NxMemberPath path;
  path.SetRootClass(&a);
  // A refused null adds nothing: after the two valid appends the path counts 2 elements, not 3.
  EXPECT_EQ(path.AppendElement(nullptr), ERR_NX_ILLEGAL_PARAMETER);
  ASSERT_EQ(path.AppendElement(member), 0);
  ASSERT_EQ(path.AppendElement(x), 0);
  ASSERT_EQ(path.GetNumElements(), 2u);
  EXPECT_EQ(Name(path, 0), "c");
  EXPECT_EQ(Name(path, 1), "x");
  NxString text;
  ASSERT_EQ(path.GetElementTypeName(0, text), 0);
  EXPECT_STREQ(text.StrGet(), "C") << "a class member names its link name";
  EXPECT_EQ(path.GetElementType(0), &c);
  // The member x has a basic type and thus no class description. An out-of-range position also
  // answers null, so null alone does not tell the two apart.
  EXPECT_EQ(path.GetElementType(1), nullptr);
  char id = 0;
  EXPECT_FALSE(path.ElementIsBasicType(0, id));
  EXPECT_TRUE(path.ElementIsBasicType(1, id));
  EXPECT_EQ(id, static_cast<char>(NxLONG_T));
  ASSERT_EQ(path.GetElementTypeName(1, text), 0);
  EXPECT_STRNE(text.StrGet(), "");

  // With two elements the valid positions are 0 and 1, so 2 is the first one out of range. The
  // calls that answer a code give ERR_NX_RANGE; the others give null or false.
  EXPECT_EQ(path.GetElement(2), nullptr);
  EXPECT_EQ(path.GetElementName(2, text), ERR_NX_RANGE);
  EXPECT_EQ(path.GetElementTypeName(2, text), ERR_NX_RANGE);
  EXPECT_EQ(path.GetElementType(2), nullptr);
  EXPECT_FALSE(path.ElementIsBasicType(2, id));
}

// Two paths are equal when root class, length and members all agree. Each unequal pair below
// differs from path in one of these: copy in length, otherRoot in its root, otherMember in its
// single element.
TEST_F(Paths, EqualityCopiesAndAssignment) {
  NxMemberPath path;
  path.SetRootClass(&a);
  ASSERT_EQ(path.AppendElement(member), 0);
  NxMemberPath copy(path);
  EXPECT_TRUE(copy == path);
  EXPECT_EQ(copy.GetRootClass(), &a);
  NxMemberPath assigned;
  assigned = path;
  EXPECT_TRUE(assigned == path);
  ASSERT_EQ(copy.AppendElement(x), 0);
  EXPECT_FALSE(copy == path) << "another length";
  EXPECT_EQ(path.GetNumElements(), 1u) << "the copy has its own list";
  NxMemberPath otherRoot(path);
  otherRoot.SetRootClass(&c);
  EXPECT_FALSE(otherRoot == path);
  NxMemberPath otherMember;
  otherMember.SetRootClass(&a);
  ASSERT_EQ(otherMember.AppendElement(n), 0);
  EXPECT_FALSE(otherMember == path);
}

TEST_F(Paths, IsSameAsResolvesTheNameFromTheRoot) {
  NxMemberPath path;
  path.SetRootClass(&a);
  ASSERT_EQ(path.AppendElement(member), 0);
  ASSERT_EQ(path.AppendElement(x), 0);
  EXPECT_TRUE(path.IsSameAs("c.x", &a));
  EXPECT_TRUE(path.IsSameAs(".c.x", &a)) << "one leading dot is dropped";
  EXPECT_FALSE(path.IsSameAs("c", &a));
  EXPECT_FALSE(path.IsSameAs("c.missing", &a));
  // A scope is refused even though c.x alone resolves from A.
  EXPECT_FALSE(path.IsSameAs("A::c.x", &a));
  EXPECT_FALSE(path.IsSameAs("c.x", &c)) << "not the path's root";
  EXPECT_FALSE(path.IsSameAs("c.x", nullptr));
  EXPECT_FALSE(path.IsSameAs("", &a));

  NxMember* inherited = nullptr;
  // Fetches the first member of B, which is onlyInB, the only one it declares.
  ASSERT_EQ(b.GetMember(inherited, 0, NxSTART), 0);
  NxMemberPath fromBase;
  fromBase.SetRootClass(&b);
  ASSERT_EQ(fromBase.AppendElement(inherited), 0);
  EXPECT_TRUE(fromBase.IsSameAs("onlyInB", &b));
  EXPECT_FALSE(fromBase.IsSameAs("onlyInB", &a)) << "the start class is the declaring base";
}

// A dictionary that answers look-ups by type name from a table.
class NamedDict : public NxClassDict {
 public:
  using NxClassDict::Get;
  // Clears the result first, so a miss leaves null along with ERR_NX_NO_CLASSDESC. A name without
  // a buffer is looked up as "". The using declaration above keeps the base's other Get overloads
  // visible, which this override would otherwise hide.
  int Get(NxMetaType** desc, const NxString& name) override {
    *desc = nullptr;
    auto it = types.find(name.StrGet() != nullptr ? name.StrGet() : "");
    if (it == types.end()) return ERR_NX_NO_CLASSDESC;
    *desc = it->second;
    return 0;
  }
  // Holds plain pointers to descriptions that belong to the fixture; the table does not delete
  // them.
  std::map<std::string, NxMetaType*> types;
};

// The classes of Paths, named, with a set member s of class A whose
// elements are of class C, found by type name in a dictionary.
class Resolution : public Paths {
 protected:
  // The Paths constructor has already run, so the classes have their members and handles, and only
  // the names and the set are added here.
  Resolution() {
    a.SetTypeName("A");
    b.SetTypeName("B");
    c.SetTypeName("C");
    set.SetTypeName("SetOfC");
    handles.Bind(&set, 104);
    // Ties the set to C as its element class, which is what lets "s.x" go on from the set to the
    // member x.
    EXPECT_EQ(set.SetDesc(&c), 0);
    s = new NxContainerMember();
    s->SetMemberName("s");
    s->SetLinkName("SetOfC");
    a.AppendMember(s);
    // A and B are left out of the table on purpose of the look-ups: A is the start class and B is
    // reached through the handle of A's inheritance entry.
    dict.types = {{"C", &c}, {"SetOfC", &set}};
  }

  // The names of the path's members, joined by ".".
  static std::string Names(const NxMemberPath& path) {
    // A path of c and x gives "c.x" and an empty path gives "", the form the table of cases below
    // uses.
    std::string names;
    for (unsigned int k = 0; k < path.GetNumElements(); ++k) {
      if (k > 0) names += ".";
      names += path.GetElement(k)->GetMemberName().StrGet();
    }
    return names;
  }

  NxMetaPersClassSet set;
  NxContainerMember* s;
  NamedDict dict;
};

TEST_F(Resolution, DottedNamesResolveToTheirMembersOrToTheirCodes) {
  // Besides the code, a row fixes what the path holds afterwards, since a failed resolution keeps
  // the members found before the failing part.
  struct Case {
    const char* text;
    int follow;
    int expected;
    const char* members;  // the members appended, also on failure
    bool startsInBase;  // else in A
  };
  // Some rows traced: "s.x" crosses from the set to its element class only with follow 1; with 0
  // it stops after s. "c..x" appends c and then fails on the empty part. "n.x" finds n, but a
  // basic member leads to no class, so the code is ERR_NX_NO_CLASSDESC instead of
  // ERR_NX_NO_MEMBER.
  const Case cases[] = {
      {"n", 0, 0, "n", false},
      {".n", 0, 0, "n", false},
      {"onlyInB", 0, 0, "onlyInB", true},
      {"c.x", 0, 0, "c.x", false},
      {".c.x", 0, 0, "c.x", false},
      {"s.x", 1, 0, "s.x", false},
      {"s.x", 0, ERR_NX_NO_MEMBER, "s", false},
      {"", 0, ERR_NX_ILLEGAL_PARAMETER, "", false},
      {".", 0, ERR_NX_ILLEGAL_PARAMETER, "", false},
      {"missing", 0, ERR_NX_NO_MEMBER, "", false},
      {"c.missing", 0, ERR_NX_NO_MEMBER, "c", false},
      {"A::n", 0, ERR_NX_NO_MEMBER, "", false},
      {"c::x", 0, ERR_NX_NO_MEMBER, "", false},
      {"c.x::y", 0, ERR_NX_NO_MEMBER, "c", false},
      {"c..x", 0, ERR_NX_NO_MEMBER, "c", false},
      {"c.", 0, ERR_NX_NO_MEMBER, "c", false},
      {"n.x", 0, ERR_NX_NO_CLASSDESC, "n", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.text) + " following " + std::to_string(k.follow));
    NxMemberPath path;
    EXPECT_EQ(a.ResolveMember(k.text, path, k.follow, &dict), k.expected);
    EXPECT_EQ(Names(path), k.members);
    // The root is the class that declares the first member, so it is B just for onlyInB. Where
    // nothing resolves, as with "missing" or "", it stays A.
    EXPECT_EQ(path.GetRootClass(), k.startsInBase ? static_cast<NxMetaClass*>(&b) : &a)
        << "a start class is always set";
  }
}

TEST_F(Resolution, AResolvedPathIsTheOneIsSameAsAccepts) {
  NxMemberPath path;
  ASSERT_EQ(a.ResolveMember("c.x", path, 0, &dict), 0);
  ASSERT_EQ(path.GetNumElements(), 2u);
  // Compared by address: the path refers to the class's own members, not to copies of them.
  EXPECT_EQ(path.GetElement(0), member);
  EXPECT_EQ(path.GetElement(1), x);
  NxMemberPath again;
  ASSERT_EQ(a.ResolveMember("c.x", again, 0, &dict), 0);
  EXPECT_TRUE(again == path);

  NxMemberPath inherited;
  ASSERT_EQ(a.ResolveMember("onlyInB", inherited, 0, &dict), 0);
  EXPECT_TRUE(inherited.IsSameAs("onlyInB", &b));
  // The member n is declared in A, and a search starting at B does not look into derived classes.
  EXPECT_FALSE(inherited.IsSameAs("n", &b));
}

// Checks the places a scope name may come from: the start class itself, its bases, and the class
// of the member passed along.
TEST_F(Resolution, ScopesAreFoundInTheInheritanceGraphTheMemberOrTheClass) {
  auto* root = new NxInherit();
  root->SetClassName("NxObject");
  c.AppendInherit(root);  // never searched: it has no handle to load
  EXPECT_EQ(FindScope("B", &a, nullptr, &dict), &b);
  EXPECT_EQ(FindScope("A", &a, nullptr, &dict), &a);
  EXPECT_EQ(FindScope("C", &a, member, &dict), &c) << "the member's linked description";
  // The dictionary does hold C by name, yet the answer is null: without the member, being in the
  // dictionary is not enough to make a class a scope.
  EXPECT_EQ(FindScope("C", &a, nullptr, &dict), nullptr);
  EXPECT_EQ(FindScope("C", &c, nullptr, &dict), &c) << "past the skipped NxObject entry";
  EXPECT_EQ(FindScope("Z", &a, member, &dict), nullptr);
  // A null start class gives null as the answer, even for a name that is found from A.
  EXPECT_EQ(FindScope("B", nullptr, nullptr, &dict), nullptr);
}

}  // namespace
