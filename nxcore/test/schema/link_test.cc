// Linking descriptions: bases and their inheritance bits, members, sets
// and references bound to the descriptions they name, the link error list
// of failed links and the findings of deep links.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "inc/nxerror.h"
#include "inc/nxlinkerror.h"
#include "inc/nxmember.h"
#include "inc/nxmetatype.h"
#include "inc/nxtypmgr.h"
#include "nxcore/test/schema/link_dict.h"

namespace {

using nxtest::LinkDict;

// Answers the text of the error at that position, or "" when Get answers a negative code or the
// string has no buffer. A missing entry then shows up in a test as a text mismatch instead of a
// null access.
std::string Text(NxLinkErrorMgr* errors, int position) {
  NxLinkError* error = nullptr;
  if (errors->Get(error, position) < 0) return "";
  const NxString text = error->GetErrorString();
  return text.StrGet() != nullptr ? text.StrGet() : "";
}

class Link : public ::testing::Test {
 protected:
  LinkDict dict;
};

TEST_F(Link, AShallowLinkBindsMembersAndBasesOnce) {
  NxMetaPersClass* base = dict.PersClass("B", 100);
  NxMetaPersClass* cls = dict.PersClass("A", 101);
  // Class A reaches B in two ways, as its base and through the pointer member p, so one Link call
  // has to bind both entries to the same handle.
  NxInherit* entry = dict.Base(cls, "B");
  auto* ptr = dict.Member<NxPersClassMember>(cls, "p", "B");
  ptr->SetAccMeth(NxINDIRECT);
  ASSERT_EQ(cls->Link(0), 0);
  EXPECT_EQ(cls->GetState(), NxLINKED);
  EXPECT_EQ(base->GetState(), NxLINKED);
  EXPECT_EQ(entry->GetHandle(), base->GetHandle());
  // The entry also keeps the id of the class it was bound to, here class number 100 with version
  // 0. The result of the id's != is compared with 0, which means the ids are equal.
  EXPECT_EQ((entry->GetLinkOdReg() != NxClassId(100, 0)), 0);
  EXPECT_EQ(ptr->GetHandle(), base->GetHandle());
  EXPECT_EQ(ptr->GetState(), NxLINKED);
  // Taken after the first link. The second Link must answer 0 from the state alone, so the counter
  // may not move.
  const int lookups = dict.lookups;
  EXPECT_EQ(cls->Link(0), 0) << "linked before";
  EXPECT_EQ(dict.lookups, lookups);
  EXPECT_EQ(dict.GetRunningMode() & NxRM_DICT_LINKING, 0) << "the run's mark is reset";
}

// Builds four graphs over A. B and C inherit A virtually; Two has the plain bases A and Two2; D
// derives from B and C and so meets A twice; E derives from B and Two2 and meets no base twice.
// The diamond bit must therefore appear on D but not on E.
TEST_F(Link, InheritanceBits) {
  NxMetaPersClass* a = dict.PersClass("A", 100);
  NxMetaPersClass* b = dict.PersClass("B", 101);
  dict.Base(b, "A", NxVIRTUAL_INHERITED);
  NxMetaPersClass* c = dict.PersClass("C", 102);
  dict.Base(c, "A", NxVIRTUAL_INHERITED);
  NxMetaPersClass* twoBases = dict.PersClass("Two", 103);
  dict.Base(twoBases, "A");
  // Two2 is named here before its description is added on the next line. It only has to be in the
  // dictionary by the time Link runs below.
  dict.Base(twoBases, "Two2");
  dict.PersClass("Two2", 104);
  NxMetaPersClass* diamond = dict.PersClass("D", 105);
  dict.Base(diamond, "B");
  dict.Base(diamond, "C");
  NxMetaPersClass* notDiamond = dict.PersClass("E", 106);
  dict.Base(notDiamond, "B");
  dict.Base(notDiamond, "Two2");

  ASSERT_EQ(twoBases->Link(0), 0);
  // Masking with all three bits and comparing with one checks two things at once: the multiple bit
  // is set, and the virtual and diamond bits are clear.
  EXPECT_EQ(twoBases->GetClassAttr() & (NxMULTIPLE_INHERITED | NxVIRTUAL_INHERITED |
                                        NxDIAMOND_INHERITED),
            NxMULTIPLE_INHERITED);
  ASSERT_EQ(diamond->Link(0), 0);
  EXPECT_NE(diamond->GetClassAttr() & NxDIAMOND_INHERITED, 0);
  // D names its own bases without the virtual attribute, so this bit comes from B and C, which
  // inherit A virtually.
  EXPECT_NE(diamond->GetClassAttr() & NxVIRTUAL_INHERITED, 0);
  EXPECT_NE(diamond->GetClassAttr() & NxMULTIPLE_INHERITED, 0);
  ASSERT_EQ(notDiamond->Link(0), 0);
  EXPECT_EQ(notDiamond->GetClassAttr() & NxDIAMOND_INHERITED, 0)
      << "virtual and multiple, but no base met twice";
  // Linking the derived classes leaves no diamond mark on the shared base itself.
  EXPECT_EQ(a->GetClassAttr() & NxDIAMOND_INHERITED, 0);
}

TEST_F(Link, AnUndefinedBaseIsListedAndEndsTheLink) {
  NxMetaPersClass* cls = dict.PersClass("A", 100);
  // No description named B is ever added, so the look-up for the base has to fail.
  dict.Base(cls, "B");
  EXPECT_EQ(cls->Link(0), ERR_NX_NO_CLASSDESC);
  EXPECT_EQ(cls->GetState(), NxUNDEFINED_DESC_STATE);
  ASSERT_EQ(dict.GetLinkErrorMgr()->GetNumErrors(), 1);
  EXPECT_EQ(Text(dict.GetLinkErrorMgr(), 0), "Class: A, undefined base class: B");
}

TEST_F(Link, AnUndefinedMemberTypeIsListedAndEndsTheLink) {
  NxMetaPersClass* cls = dict.PersClass("A", 100);
  auto* m = dict.Member<NxPersClassMember>(cls, "m", "B");
  // Its type A is the owning class and does exist, so this member could be bound. The null handle
  // checked below therefore shows that the link never got past m.
  auto* later = dict.Member<NxPersClassMember>(cls, "later", "A");
  EXPECT_EQ(cls->Link(0), ERR_NX_NO_CLASSDESC);
  EXPECT_EQ(m->GetState(), NxUNDEFINED_DESC_STATE);
  EXPECT_EQ(later->GetHandle(), nullptr) << "the link stopped at the first failure";
  ASSERT_EQ(dict.GetLinkErrorMgr()->GetNumErrors(), 1);
  EXPECT_EQ(Text(dict.GetLinkErrorMgr(), 0), "Class: A, member: m, undefined type: B");
}

// Covers a chain of names: the reference and the class set both name Person, while the reference
// set names the reference description PersonOnDemand. Each has to end up with the handle of what
// it names directly, so refs holds the handle of ref and not that of person.
TEST_F(Link, SetsAndReferencesBindTheirElements) {
  NxMetaPersClass* person = dict.PersClass("Person", 100);
  auto* ref = dict.Add(new NxMetaOnDemand(), "PersonOnDemand", 101);
  NxString name("Person");
  ref->SetLinkName(name);
  auto* set = dict.Add(new NxMetaPersClassSet(), "PersonSet", 102);
  set->SetLinkName(name);
  set->SetItemAccMeth(NxINDIRECT);
  auto* refs = dict.Add(new NxMetaOnDemandSet(), "PersonOnDemandCSet", 103);
  NxString refName("PersonOnDemand");
  refs->SetLinkName(refName);

  ASSERT_EQ(ref->Link(0), 0);
  EXPECT_EQ(ref->GetRefHandle(), person->GetHandle());
  ASSERT_EQ(set->Link(0), 0);
  EXPECT_EQ(set->GetElementHandle(), person->GetHandle());
  EXPECT_EQ((set->GetLinkOdReg() != NxClassId(100, 0)), 0);
  ASSERT_EQ(refs->Link(0), 0);
  EXPECT_EQ(refs->GetElementHandle(), ref->GetHandle());
  // The three pointers have different types, and a braced list in a range for needs one common
  // type, hence the casts to the base.
  for (NxMetaType* d : {static_cast<NxMetaType*>(ref), static_cast<NxMetaType*>(set),
                        static_cast<NxMetaType*>(refs)}) {
    EXPECT_EQ(d->GetState(), NxLINKED) << d->GetTypeName().StrGet();
  }
}

// For a set, the error text puts the set's own name after "Class:" and has no member part, unlike
// the text for a class member.
TEST_F(Link, ASetOfAMissingClassIsListedAndUnlinked) {
  auto* set = dict.Add(new NxMetaPersClassSet(), "GhostSet", 102);
  NxString name("Ghost");
  set->SetLinkName(name);
  EXPECT_EQ(set->Link(0), ERR_NX_NO_CLASSDESC);
  EXPECT_EQ(set->GetState(), NxUNDEFINED_DESC_STATE);
  EXPECT_EQ(Text(dict.GetLinkErrorMgr(), 0), "Class: GhostSet, undefined type: Ghost");
}

// Neither object was added to a dictionary, so there is nowhere to look names up, and both the
// description and the inheritance entry answer the same code.
TEST_F(Link, WithoutDictionaryNothingLinks) {
  NxMetaPersClass loose;
  EXPECT_EQ(loose.Link(0), ERR_NX_NOT_ASSIGNED);
  NxInherit entry;
  EXPECT_EQ(entry.Link(0), ERR_NX_NOT_ASSIGNED);
}

// Deep links check a dictionary: what they find is recorded in the link
// error words and the link goes on.
TEST_F(Link, DeepChecksRecordTheirFindingsAndAnswerZero) {
  // One row of the table: build fills an empty dictionary and answers the member or description to
  // be linked, whose error word must then equal expected.
  struct Case {
    const char* what;
    std::function<NxObject*(LinkDict&)> build;  // answers what gets the word
    int expected;
  };
  const Case cases[] = {
      {"the id and name name another description",
       [](LinkDict& d) -> NxObject* {
         // Both descriptions get the name Twin and the id 200; the second one is the one linked
         // and checked.
         d.PersClass("Twin", 200);
         return d.PersClass("Twin", 200);
       },
       ERR_NX_LINK_DESC_DOUBLE},
      {"a member bound to another description",
       [](LinkDict& d) -> NxObject* {
         NxMetaPersClass* other = d.PersClass("Other", 201);
         d.PersClass("Target", 202);
         NxMetaPersClass* cls = d.PersClass("Owner", 203);
         auto* m = d.Member<NxPersClassMember>(cls, "m", "Target");
         m->SetAccMeth(NxINDIRECT);
         // The handle points to Other (201) while the link name says Target (202), so the binding
         // already made contradicts the name.
         m->SetHandle(other->GetHandle());
         return m;
       },
       ERR_NX_LINK_DESC_ALREADY_SET},
      {"a member whose stored id names a renamed class",
       [](LinkDict& d) -> NxObject* {
         d.PersClass("NewName", 204);
         NxMetaPersClass* cls = d.PersClass("Owner", 205);
         // No description is called OldName. The tie to NewName is the stored id, which the loop
         // below sets before linking.
         auto* m = d.Member<NxPersClassMember>(cls, "m", "OldName");
         m->SetAccMeth(NxINDIRECT);
         return m;
       },
       ERR_NX_LINK_DESC_LINKNAME},
      {"a class member naming a set",
       [](LinkDict& d) -> NxObject* {
         // Numbers exists, but as a set description, whereas the member that names it is a class
         // member.
         auto* set = d.Add(new NxMetaTypeSet(), "Numbers", 206);
         (void)set;
         NxMetaPersClass* cls = d.PersClass("Owner", 207);
         auto* m = d.Member<NxPersClassMember>(cls, "m", "Numbers");
         m->SetAccMeth(NxINDIRECT);
         return m;
       },
       ERR_NX_LINK_DESC_CLASSTYPE},
      {"a container whose element has a newer version",
       [](LinkDict& d) -> NxObject* {
         NxMetaPersClass* element = d.PersClass("Element", 208);
         // Moves the element from version 0 to version 1 under the same class number 208.
         element->SetDescId(NxClassId(208, 1));
         auto* box = d.Add(new NxMetaPersContainer(), "Box", 209);
         NxString name("Element");
         box->SetLinkName(name);
         box->SetDesc(element);
         return box;
       },
       ERR_NX_LINK_DESC_NEWER_FOUND},
      {"a class set whose element was deleted",
       [](LinkDict& d) -> NxObject* {
         d.PersClass("Element", 210);
         auto* set = d.Add(new NxMetaPersClassSet(), "ElementSet", 211);
         NxString name("Element");
         set->SetLinkName(name);
         // The set is given only the stored id 210, version 0. Unlike the container above, it gets
         // no SetDesc call.
         set->SetLinkOdReg(NxClassId(210, 0));
         return set;
       },
       ERR_NX_LINK_DESC_ALREADY_DELETED},
  };
  for (const Case& c : cases) {
    // A new dictionary for each row keeps ids, names and errors of one case out of the next.
    LinkDict d;
    NxObject* checked = c.build(d);
    // A row answers either a member or a description. The casts tell which, and the assertion in
    // the else branch stops the test if it is neither.
    auto* member = dynamic_cast<NxMember*>(checked);
    auto* type = dynamic_cast<NxMetaType*>(checked);
    if (member != nullptr) {
      // The stored id of the member names the class the look-up finds.
      if (c.expected == ERR_NX_LINK_DESC_LINKNAME) {
        NxMetaType* renamed = nullptr;
        ASSERT_EQ(d.Get(&renamed, NxString("NewName")), 0);
        // Gives the member the id of NewName, 204. The downcast holds because the row expecting
        // this code builds an NxPersClassMember.
        static_cast<NxPersClassMember*>(member)->SetLinkOdReg(renamed->GetDescId());
      }
      // The argument 1 asks for the deep link; the other tests here pass 0. Since the answer is 0
      // despite the finding, the error word has to be read separately.
      EXPECT_EQ(member->Link(1), 0) << c.what;
      EXPECT_EQ(member->GetLinkError(), c.expected) << c.what;
    } else {
      ASSERT_NE(type, nullptr);
      EXPECT_EQ(type->Link(1), 0) << c.what;
      EXPECT_EQ(type->GetLinkError(), c.expected) << c.what;
    }
  }
}

}  // namespace
