// Member paths: element access, comparison, copies and the check against a
// dotted name resolved from a class.
#include <gtest/gtest.h>

#include <string>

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
    handles.Bind(&b, 101);
    handles.Bind(&a, 102);
    handles.Bind(&c, 103);
    auto* entry = new NxInherit();
    entry->SetClassName("B");
    entry->SetHandle(b.GetHandle());
    a.AppendInherit(entry);
    b.AppendMember(nxtest::TypeMember("onlyInB", NxLONG_T));
    n = nxtest::TypeMember("n", NxLONG_T);
    a.AppendMember(n);
    member = new NxPersClassMember();
    member->SetMemberName("c");
    member->SetLinkName("C");
    member->SetDesc(&c);
    a.AppendMember(member);
    x = nxtest::TypeMember("x", NxLONG_T);
    c.AppendMember(x);
  }

  std::string Name(NxMemberPath& path, unsigned int k) {
    NxString name;
    EXPECT_EQ(path.GetElementName(k, name), 0);
    return name.StrGet();
  }

  nxtest::Handles handles;
  NxMetaPersClass b, a, c;
  NxTypeMember* n;
  NxTypeMember* x;
  NxPersClassMember* member;
};

TEST_F(Paths, ElementsAnswerNamesTypesAndRangeErrors) {
  NxMemberPath path;
  path.SetRootClass(&a);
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
  EXPECT_EQ(path.GetElementType(1), nullptr);
  char id = 0;
  EXPECT_FALSE(path.ElementIsBasicType(0, id));
  EXPECT_TRUE(path.ElementIsBasicType(1, id));
  EXPECT_EQ(id, static_cast<char>(NxLONG_T));
  ASSERT_EQ(path.GetElementTypeName(1, text), 0);
  EXPECT_STRNE(text.StrGet(), "");

  EXPECT_EQ(path.GetElement(2), nullptr);
  EXPECT_EQ(path.GetElementName(2, text), ERR_NX_RANGE);
  EXPECT_EQ(path.GetElementTypeName(2, text), ERR_NX_RANGE);
  EXPECT_EQ(path.GetElementType(2), nullptr);
  EXPECT_FALSE(path.ElementIsBasicType(2, id));
}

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
  EXPECT_FALSE(path.IsSameAs("A::c.x", &a));
  EXPECT_FALSE(path.IsSameAs("c.x", &c)) << "not the path's root";
  EXPECT_FALSE(path.IsSameAs("c.x", nullptr));
  EXPECT_FALSE(path.IsSameAs("", &a));

  NxMember* inherited = nullptr;
  ASSERT_EQ(b.GetMember(inherited, 0, NxSTART), 0);
  NxMemberPath fromBase;
  fromBase.SetRootClass(&b);
  ASSERT_EQ(fromBase.AppendElement(inherited), 0);
  EXPECT_TRUE(fromBase.IsSameAs("onlyInB", &b));
  EXPECT_FALSE(fromBase.IsSameAs("onlyInB", &a)) << "the start class is the declaring base";
}

}  // namespace
