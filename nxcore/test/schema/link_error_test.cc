// Link errors: their texts from the format texts of the moment, the
// manager's list, and the checks that record into link error words.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "inc/nxerror.h"
#include "inc/nxidxdesc.h"
#include "inc/nxlinkerror.h"
#include "inc/nxmember.h"
#include "inc/nxmetatype.h"
#include "nxcore/test/schema/schema_fixture.h"

namespace {

// Copies the characters into a std::string, so that EXPECT_EQ compares contents rather than
// pointers.
std::string Text(NxLinkError* error) { return error->GetErrorString().StrGet(); }

// The class belongs to no dictionary and has only a name, which is all the error texts take from
// it. The caller owns it, and the tests pass it on with get().
std::unique_ptr<NxMetaPersClass> Class(const char* name) {
  auto cls = std::make_unique<NxMetaPersClass>();
  cls->SetTypeName(name);
  return cls;
}

// Restores the default format texts a test replaced.
struct DefaultFormats {
  // The format texts are static and so shared by all tests of the process. Restoring them in a
  // destructor also covers a test that an ASSERT leaves early. TextsOfEveryKind expects exactly
  // these texts.
  ~DefaultFormats() {
    NxLinkError::SetBaseErrorString("Class: %s");
    NxLinkErrorInherit::SetErrorString(", undefined base class: %s");
    NxLinkErrorReferent::SetErrorString(", undefined type: %s");
    NxLinkErrorReferent::SetErrorMemberString(", member: %s");
    NxLinkErrorIndex::SetErrorString(", undefined index: %s");
    NxLinkErrorRefToDelDesc::SetErrorString("Class <%s> has a reference to deleted class <%s>");
  }
};

TEST(LinkErrors, TextsOfEveryKind) {
  auto a = Class("A");
  NxPersClassMember member;
  member.SetMemberName("m");
  member.SetLinkName("B");
  NxInherit inherit;
  inherit.SetClassName("B");
  NxIndexDesc index;
  index.indexname = "byName";

  NxLinkErrorMgr mgr;
  // The code selects the part that is used: the member, the base class entry or the index, in the
  // order of the arguments. Parts a code does not need are passed as null.
  EXPECT_EQ(mgr.Append(ERR_NX_LINK_REFERENT, a.get(), &member, nullptr, nullptr), 0);
  EXPECT_EQ(mgr.Append(ERR_NX_LINK_INHERIT, a.get(), nullptr, &inherit, nullptr), 0);
  EXPECT_EQ(mgr.Append(ERR_NX_LINK_INDEX, a.get(), nullptr, nullptr, &index), 0);
  EXPECT_EQ(mgr.Append(ERR_NX_LINK_REFERENT, a.get(), nullptr, nullptr, nullptr), 0);
  // This overload takes names instead of descriptions: first the referring class, then the deleted
  // one.
  mgr.Append(ERR_NX_ALREADY_DELETED, NxString("A"), NxString("B"));
  mgr.AppendGeneral(ERR_NX_NO_CLASSDESC, NxString("no such class"));

  const struct {
    int code;
    const char* text;
  } expected[] = {
      {ERR_NX_LINK_REFERENT, "Class: A, member: m, undefined type: B"},
      {ERR_NX_LINK_INHERIT, "Class: A, undefined base class: B"},
      {ERR_NX_LINK_INDEX, "Class: A, undefined index: byName"},
      {ERR_NX_LINK_REFERENT, "Class: A"},  // a class without member: the base text
      {ERR_NX_ALREADY_DELETED, "Class <A> has a reference to deleted class <B>"},
      {ERR_NX_NO_CLASSDESC, "no such class"},
  };
  // The loop below relies on the count and on errors being kept in the order they were appended.
  ASSERT_EQ(mgr.GetNumErrors(), 6);
  for (int k = 0; k < 6; ++k) {
    NxLinkError* error = nullptr;
    ASSERT_EQ(mgr.Get(error, k), 0);
    EXPECT_EQ(error->GetErrorCode(), expected[k].code) << k;
    EXPECT_EQ(Text(error), expected[k].text) << k;
  }
  NxLinkError* error = nullptr;
  // Six errors have the positions 0 to 5, so 6 is the first position out of range.
  EXPECT_EQ(mgr.Get(error, 6), ERR_NX_RANGE);
  EXPECT_EQ(error, nullptr);
  EXPECT_EQ(mgr.Get(error, -1), ERR_NX_RANGE);
}

TEST(LinkErrors, ReferenceTypesAndSetsWithoutMemberNameTheirLinkName) {
  NxMetaOnDemand onDemand;
  onDemand.SetTypeName("BOnDemand");
  NxString target("B");
  onDemand.SetLinkName(target);
  NxMetaPersClassSet set;
  set.SetTypeName("BSet");
  set.SetLinkName(target);
  // With no member given, "B" can only come from the description's own link name. A persistent
  // class in the same position yields just "Class: A".
  NxLinkErrorReferent first(&onDemand, nullptr);
  NxLinkErrorReferent second(&set, nullptr);
  EXPECT_EQ(Text(&first), "Class: BOnDemand, undefined type: B");
  EXPECT_EQ(Text(&second), "Class: BSet, undefined type: B");
}

TEST(LinkErrors, ErrorsKeepCopiesThatOutliveTheDescriptions) {
  // The manager is declared outside the block, so it is still there when the class and the base
  // class entry have been destroyed. Everything read below must therefore come from what the error
  // holds itself.
  NxLinkErrorMgr mgr;
  {
    auto a = Class("A");
    NxInherit inherit;
    inherit.SetClassName("B");
    mgr.Append(ERR_NX_LINK_INHERIT, a.get(), nullptr, &inherit, nullptr);
  }
  NxLinkError* error = nullptr;
  ASSERT_EQ(mgr.Get(error, 0), 0);
  ASSERT_NE(error->GetFailedTypeDesc(), nullptr);
  EXPECT_STREQ(error->GetFailedTypeDesc()->GetTypeName().StrGet(), "A");
  ASSERT_NE(error->GetFailedInheritDesc(), nullptr);
  EXPECT_EQ(error->GetFailedMemberDesc(), nullptr);
  EXPECT_EQ(error->GetFailedIndexDesc(), nullptr);
  EXPECT_EQ(Text(error), "Class: A, undefined base class: B");
}

TEST(LinkErrors, UnknownCodesAndMissingPartsAppendNothing) {
  auto a = Class("A");
  NxInherit inherit;
  NxLinkErrorMgr mgr;
  // This code is one that the checks record in a description's link error word. Append refuses it
  // even though a class and a base class entry are given.
  EXPECT_EQ(mgr.Append(ERR_NX_LINK_DESC_DOUBLE, a.get(), nullptr, &inherit, nullptr),
            ERR_NX_ILLEGAL_PARAMETER);
  // A known code whose part is missing still returns 0, so a return of 0 does not prove that an
  // error was added. The count at the end does.
  EXPECT_EQ(mgr.Append(ERR_NX_LINK_INHERIT, a.get(), nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(mgr.Append(ERR_NX_LINK_INDEX, a.get(), nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(mgr.Append(ERR_NX_LINK_REFERENT, nullptr, nullptr, nullptr, nullptr), 0);
  mgr.Append(static_cast<NxLinkError*>(nullptr));
  EXPECT_EQ(mgr.GetNumErrors(), 0);
}

TEST(LinkErrors, ReplacedFormatsApplyToErrorsAppendedEarlierAndAreNeverPrintfFormats) {
  DefaultFormats restore;
  auto a = Class("A");
  NxInherit inherit;
  inherit.SetClassName("B");
  // The error is built before the formats change, so the new wording below shows that the text is
  // composed when it is asked for.
  NxLinkErrorInherit error(a.get(), &inherit);
  NxLinkError::SetBaseErrorString("Klasse %s");
  // Only the %s is replaced, here by "B"; "%d %n" stays as plain text. Given to printf, those two
  // would read arguments nobody passed, and %n would write through one.
  NxLinkErrorInherit::SetErrorString(" ohne Basis %s (%d %n)");
  EXPECT_EQ(Text(&error), "Klasse A ohne Basis B (%d %n)");
}

TEST(LinkErrorChecks, RecordTheFirstFindingOnly) {
  NxLinkErrorMgr mgr;
  auto type = Class("A");
  auto other = Class("B");

  // The calls up to the first Double with another class must leave the word at 0. Since the first
  // code stays, a code recorded too early would hide the ones expected later.
  mgr.Double(type.get(), type.get());
  EXPECT_EQ(type->GetLinkError(), 0) << "finding itself is no double";
  mgr.DescAlreadySet(type.get(), nullptr, other.get());
  EXPECT_EQ(type->GetLinkError(), 0) << "nothing linked yet";
  // Linking the same description a second time is accepted; only a different one counts as already
  // set.
  mgr.DescAlreadySet(type.get(), type.get(), type.get());
  EXPECT_EQ(type->GetLinkError(), 0);
  mgr.Linkname(type.get(), other.get(), NxString("B"));
  EXPECT_EQ(type->GetLinkError(), 0);

  mgr.Double(type.get(), other.get());
  EXPECT_EQ(type->GetLinkError(), ERR_NX_LINK_DESC_DOUBLE);
  // The found class is named "B", so "C" is a mismatch. On a fresh member below, the same mismatch
  // records ERR_NX_LINK_DESC_LINKNAME.
  mgr.Linkname(type.get(), other.get(), NxString("C"));
  EXPECT_EQ(type->GetLinkError(), ERR_NX_LINK_DESC_DOUBLE) << "the first code stays";

  NxPersClassMember member;
  mgr.DescAlreadySet(&member, type.get(), other.get());
  EXPECT_EQ(member.GetLinkError(), ERR_NX_LINK_DESC_ALREADY_SET);
  NxPersClassMember named;
  mgr.Linkname(&named, other.get(), NxString("C"));
  EXPECT_EQ(named.GetLinkError(), ERR_NX_LINK_DESC_LINKNAME);

  // A new class is needed because the word of the first one is already taken.
  auto stored = Class("A");
  stored->SetDescId(NxClassId(200, 1));
  mgr.NewerFound(stored.get(), stored.get(), NxClassId(200, 1));
  EXPECT_EQ(stored->GetLinkError(), 0);
  // The stored class has version 1: compared with id version 1 nothing is recorded, with version 0
  // it counts as newer.
  mgr.NewerFound(stored.get(), stored.get(), NxClassId(200, 0));
  EXPECT_EQ(stored->GetLinkError(), ERR_NX_LINK_DESC_NEWER_FOUND);
}

TEST(LinkErrorChecks, ClasstypeByExpectedKind) {
  NxMetaPersClass pers;
  NxMetaNonPersClass nonPers;
  NxMetaPersClassSet persSet;
  NxMetaTypeSet typeSet;
  NxMetaOnDemand onDemand;
  // The expected kind may be a base class: persistent and embedded classes both pass as
  // NxMetaClass, and both sets pass as NxMetaContainer.
  const struct {
    NxMetaType* found;
    const NxClassIdentifier* expected;
    int code;
  } cases[] = {
      {&pers, &NxMetaClass::ClassIdentifier, 0},
      {&nonPers, &NxMetaClass::ClassIdentifier, 0},
      {&persSet, &NxMetaClass::ClassIdentifier, ERR_NX_LINK_DESC_CLASSTYPE},
      {&persSet, &NxMetaContainer::ClassIdentifier, 0},
      {&typeSet, &NxMetaContainer::ClassIdentifier, 0},
      {&pers, &NxMetaContainer::ClassIdentifier, ERR_NX_LINK_DESC_CLASSTYPE},
      {&onDemand, &NxMetaOnDemand::ClassIdentifier, 0},
      {&pers, &NxMetaOnDemand::ClassIdentifier, ERR_NX_LINK_DESC_CLASSTYPE},
  };
  NxLinkErrorMgr mgr;
  int k = 0;
  for (const auto& c : cases) {
    // Type and member are created anew for each row, because a code left by an earlier row would
    // stay. Both overloads must give the same result.
    NxMetaPersClass type;
    NxPersClassMember member;
    mgr.Classtype(&type, c.found, *c.expected);
    mgr.Classtype(&member, c.found, *c.expected);
    EXPECT_EQ(type.GetLinkError(), c.code) << k;
    EXPECT_EQ(member.GetLinkError(), c.code) << k;
    ++k;
  }
}

TEST(LinkErrorChecks, AlreadyDeletedSets) {
  NxLinkErrorMgr mgr;
  // For a set of basic values the link name decides: without one nothing is recorded, with one the
  // set counts as already deleted.
  NxMetaTypeSet unnamed;
  mgr.AlreadyDeleted(&unnamed);
  EXPECT_EQ(unnamed.GetLinkError(), 0);
  NxMetaTypeSet named;
  NxString name("o_4b");
  named.SetLinkName(name);
  mgr.AlreadyDeleted(&named);
  EXPECT_EQ(named.GetLinkError(), ERR_NX_LINK_DESC_ALREADY_DELETED);

  NxMetaPersClassSet unbound;
  mgr.AlreadyDeleted(&unbound);
  EXPECT_EQ(unbound.GetLinkError(), 0);
  NxMetaPersClassSet bound;
  // For a set of persistent classes the linked class id is enough; no link name is set here.
  bound.SetLinkOdReg(NxClassId(300, 0));
  mgr.AlreadyDeleted(&bound);
  EXPECT_EQ(bound.GetLinkError(), ERR_NX_LINK_DESC_ALREADY_DELETED);
}

}  // namespace
