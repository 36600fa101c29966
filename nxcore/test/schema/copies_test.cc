// Description copies and offsets functions.
#include <gtest/gtest.h>

#include <cstddef>
#include <memory>

#include "inc/nxidxdesc.h"
#include "inc/nxmember.h"
#include "inc/nxmetatype.h"
#include "nxcore/test/schema/schema_fixture.h"

namespace {

using nxtest::Handles;

// A persistent class with two members, one base and one index
// description with a compound entry of two components.
class CloneSource : public ::testing::Test {
 protected:
  // Every value the tests expect a clone to drop is set to something other than its default here:
  // the flags, time stamp, state, derived ids, LinkOdReg and null_len. Without that, a zero in the
  // clone would say nothing about whether the field was left out.
  CloneSource() {
    handles.Bind(&base, 110);
    handles.Bind(&target, 111);
    handles.Bind(&source, 120, 3);
    source.SetTypeName("Person");
    source.SetClassAttr(NxCREATEABLE | NxVFKT);
    source.SetAttr(NxSD_DESC_MODIFIED);
    source.SetTime(NxDateTime(2001, 2, 3, 4, 5, 6));
    source.SetState(NxREADYFORWORK);
    source.GetDerivedIds().Append(NxClassId(130, 0));
    source.AppendMember(nxtest::TypeMember("age", NxLONG_T));
    auto* ref = new NxOnDemandMember();
    ref->SetMemberName("friend");
    ref->SetLinkName("PersonOnDemand");
    // The reference member points at target through the handle bound above. The tests compare this
    // handle in the source and the clone, and follow it again after a clone is deleted.
    ref->SetHandle(target.GetHandle());
    source.AppendMember(ref);
    auto* entry = new NxInherit();
    entry->SetClassName("Base");
    entry->SetAttr(NxTRANSIENTINHERITED);
    entry->SetHandle(base.GetHandle());
    entry->SetLinkOdReg(NxClassId(110, 0));
    source.AppendInherit(entry);
    auto* link = new NxIndexDesc();
    link->indexname = "byAge";
    link->desc = new NxIdxDesc();
    link->desc->linkname = "Person";
    link->desc->indexname = "byAge";
    link->desc->serviceName = "svc";
    auto* compound = new NxIdxCompoundEntry();
    auto* first = new NxIdxMemberEntry();
    first->membername = "age";
    first->SetUnique();
    first->SetSignificance(4);
    // Six is a marker value. The clone must show 0 here, while the unique flag and the
    // significance of 4 set just above must come across.
    first->null_len = 6;
    compound->Append(first);
    auto* second = new NxIdxMemberEntry();
    second->membername = "friend";
    compound->Append(second);
    link->desc->AppendIdxEntry(compound);
    source.AppendIdxDesc(link);
  }

  Handles handles;
  // Members are destroyed in reverse order, so source goes first, then target and base, and
  // handles last. Moving handles below the descriptions would destroy it while they still exist.
  NxMetaPersClass base, target, source;
};

TEST_F(CloneSource, NewPartsInOrderAndNothingOfTheIdentity) {
  // Clone returns a new object that the caller owns, typed as the general NxMetaType, so the test
  // holds it in a unique_ptr and casts down to reach the class-level getters.
  std::unique_ptr<NxMetaType> made(source.Clone());
  NxMetaPersClass* clone = made->cast2NxMetaPersClass();
  ASSERT_NE(clone, nullptr);
  EXPECT_STREQ(clone->GetTypeName().StrGet(), "Person");
  EXPECT_EQ(clone->GetClassAttr(), NxCREATEABLE | NxVFKT);
  EXPECT_EQ(clone->GetDescId().classNumber, 0) << "the description id is not copied";
  EXPECT_EQ(clone->GetAttr(), 0) << "nor the description flags";
  EXPECT_FALSE(clone->GetTime() == source.GetTime()) << "nor the time stamp";
  EXPECT_EQ(clone->GetDerivedIds().GetNum(), 0u) << "nor the derived ids";
  EXPECT_EQ(clone->GetState(), NxUNDEFINED_DESC_STATE);
  EXPECT_EQ(clone->GetHandle(), nullptr);

  ASSERT_EQ(clone->GetNumMember(), 2u);
  const char* names[] = {"age", "friend"};
  // Both halves matter: different pointers show that the member object itself was duplicated, and
  // equal names show that the order was kept, with age at 0 and friend at 1.
  for (int k = 0; k < 2; ++k) {
    NxMember *from = nullptr, *to = nullptr;
    source.GetMember(from, k, NxSTART);
    clone->GetMember(to, k, NxSTART);
    EXPECT_NE(from, to);
    EXPECT_STREQ(to->GetMemberName().StrGet(), names[k]);
  }
  NxMember* ref = nullptr;
  clone->GetMember(ref, 1, NxSTART);
  ASSERT_NE(ref->cast2NxOnDemandMember(), nullptr);
  EXPECT_EQ(ref->GetHandle(), target.GetHandle()) << "handles are shared";

  ASSERT_EQ(clone->GetNumInherit(), 1u);
  NxInherit *fromBase = nullptr, *toBase = nullptr;
  source.GetInherit(fromBase, 0, NxSTART);
  clone->GetInherit(toBase, 0, NxSTART);
  EXPECT_NE(fromBase, toBase);
  EXPECT_STREQ(toBase->GetClassName().StrGet(), "Base");
  EXPECT_EQ(toBase->GetAttr(), NxTRANSIENTINHERITED);
  EXPECT_EQ(toBase->GetLinkOdReg().classNumber, 0) << "LinkOdReg is set again by linking";

  ASSERT_EQ(clone->GetNumIdxDescs(), 1u);
  NxIndexDesc *fromLink = nullptr, *toLink = nullptr;
  source.GetIdxDesc(fromLink, 0, NxSTART);
  clone->GetIdxDesc(toLink, 0, NxSTART);
  // The index is checked level by level, first the wrapper, then its definition, then the root
  // entry. A copy that shared any of these three would leave two owners for one object.
  ASSERT_NE(toLink, fromLink);
  ASSERT_NE(toLink->desc, nullptr);
  EXPECT_NE(toLink->desc, fromLink->desc);
  EXPECT_STREQ(toLink->desc->serviceName.StrGet(), "svc");
  NxIdxEntry *fromRoot = nullptr, *toRoot = nullptr;
  fromLink->desc->GetIdxEntry(fromRoot);
  // A return of 0 means that an entry was found. The assertion stops the test before toRoot is
  // used as a pointer.
  ASSERT_EQ(toLink->desc->GetIdxEntry(toRoot), 0);
  EXPECT_NE(toRoot, fromRoot);
  NxIdxCompoundEntry* compound = toRoot->cast2NxIdxCompoundEntry();
  ASSERT_NE(compound, nullptr);
  ASSERT_EQ(compound->GetNumEntry(), 2u);
  NxIdxEntry* firstEntry = nullptr;
  compound->Get(firstEntry, 0, NxSTART);
  NxIdxMemberEntry* first = firstEntry->cast2NxIdxMemberEntry();
  ASSERT_NE(first, nullptr);
  EXPECT_STREQ(first->membername.StrGet(), "age");
  EXPECT_TRUE(first->IsUnique());
  EXPECT_EQ(first->GetSignificance(), 4);
  EXPECT_EQ(first->null_len, 0) << "null_len is computed again";
}

// Source and clone refer to target through the same handle, so deleting the clone must leave that
// handle usable. The second check follows it to the description, which a comparison of handle
// pointers alone would not do.
TEST_F(CloneSource, SharedHandlesOutliveTheClone) {
  NxMetaType* clone = source.Clone();
  delete clone;
  NxMember* ref = nullptr;
  source.GetMember(ref, 1, NxSTART);
  EXPECT_EQ(ref->GetHandle(), target.GetHandle());
  EXPECT_EQ(ref->GetLinkedDesc(), &target);
}

// Clone is called on three families, a type, a member and an index entry, and the result is held
// by its base type. The casts succeed only if the copy has the concrete class of its source.
TEST(Clones, EachKindKeepsItsClassAndItsOwnFields) {
  Handles handles;
  NxMetaBasicType element;
  handles.Bind(&element, 49);
  NxMetaTypeSet typeSet;
  typeSet.SetTypeName("IntSet");
  NxString linkName("int");
  typeSet.SetLinkName(linkName);
  typeSet.SetSetType(NxLSET);
  typeSet.SetTypeId(NxLONG_T);
  // element is declared before typeSet and the copy, so it is destroyed after both. Keep that
  // order, because the set refers to it without owning a heap object.
  typeSet.SetDesc(&element);
  std::unique_ptr<NxMetaType> copy(typeSet.Clone());
  ASSERT_NE(copy->cast2NxMetaTypeSet(), nullptr);
  EXPECT_EQ(copy->cast2NxMetaTypeSet()->GetTypeId(), static_cast<u8>(NxLONG_T));
  EXPECT_EQ(copy->cast2NxMetaSet()->GetSetType(), NxLSET);
  EXPECT_STREQ(copy->GetLinkName().StrGet(), "int");

  NxPersContainerMember member;
  member.SetMemberName("items");
  std::unique_ptr<NxMember> memberCopy(member.Clone());
  EXPECT_NE(memberCopy->cast2NxPersContainerMember(), nullptr)
      << "a persistent-container member stays one";

  NxIdxFulltextEntry fulltext;
  fulltext.membername = "text";
  fulltext.parameters.Set("explicit", "true", nullptr);
  fulltext.parameters.Set("extractor", "words", nullptr);
  std::unique_ptr<NxIdxEntry> textCopy(fulltext.Clone());
  NxIdxFulltextEntry* t = textCopy->cast2NxIdxFulltextEntry();
  ASSERT_NE(t, nullptr);
  std::string* name = nullptr;
  std::string* value = nullptr;
  // Positions count from 0, so element 1 is the second parameter set. Reading it shows that the
  // copy took more than the first pair and kept the order.
  ASSERT_EQ(t->parameters._Element(1, name, value), 0);
  EXPECT_EQ(*name, "extractor");
  EXPECT_EQ(*value, "words");
}

// Copy writes into an existing object and returns the target it was given, so null gives null
// back. With a basic type as target, the type name arrives although the class attributes have no
// place there.
TEST(Copies, ANullTargetOrAnotherKindCopiesOnlyWhatFits) {
  NxMetaPersClass cls;
  cls.SetTypeName("A");
  cls.SetClassAttr(NxCREATEABLE);
  EXPECT_EQ(cls.Copy(static_cast<NxMetaType*>(nullptr)), nullptr);
  NxMetaBasicType other;
  EXPECT_EQ(cls.Copy(&other), &other);
  EXPECT_STREQ(other.GetTypeName().StrGet(), "A") << "the level both share is copied";
}

// The calls show three kinds of result: an offset for a known identifier and a valid index,
// 0xFFFFFFFF for an index out of bounds, and 0 for a null or unrelated identifier.
TEST(Offsets, ByIdentifierIndexAndBounds) {
  NxClassIdentifier member = NxMember::ClassIdentifier;
  NxClassIdentifier classMember = NxClassMember::ClassIdentifier;
  NxClassIdentifier unrelated = NxMetaBasicType::ClassIdentifier;
  NxClassIdentifier metaClassV0 = NxMetaClass::ClassIdentifierV0;
  NxClassIdentifier metaClass = NxMetaClass::ClassIdentifier;
  NxTypeMember probe;
  // The expected offset is measured on a live object, as the layout depends on the compiler. The
  // probe is an NxTypeMember while the function belongs to NxPersClassMember, so the check relies
  // on the member name lying equally deep in both.
  const auto offsetOf = [&probe](const void* field) {
    return static_cast<u32>(static_cast<const char*>(field) -
                            reinterpret_cast<const char*>(&probe));
  };
  EXPECT_EQ(NxPersClassMember::NxOffsets(&member, 0, 0, nullptr), offsetOf(&probe.GetMemberName()));
  EXPECT_EQ(NxPersClassMember::NxOffsets(&member, 0, 7, nullptr), 0xFFFFFFFFu);
  EXPECT_EQ(NxPersClassMember::NxOffsets(&member, 0, -1, nullptr), 0xFFFFFFFFu);
  EXPECT_NE(NxPersClassMember::NxOffsets(&classMember, 0, 0, nullptr), 0u);
  EXPECT_EQ(NxPersClassMember::NxOffsets(&classMember, 0, 1, nullptr), 0xFFFFFFFFu);
  EXPECT_EQ(NxPersClassMember::NxOffsets(&unrelated, 0, 0, nullptr), 0u);
  EXPECT_EQ(NxPersClassMember::NxOffsets(nullptr, 0, 0, nullptr), 0u);
  EXPECT_NE(NxMetaPersClass::NxOffsets(&metaClass, 0, 4, nullptr), 0xFFFFFFFFu);
  // With four members the valid indexes are 0 to 3, so 4 is out of bounds here, whereas the
  // current identifier still accepts it in the check before.
  EXPECT_EQ(NxMetaPersClass::NxOffsets(&metaClassV0, 0, 4, nullptr), 0xFFFFFFFFu)
      << "the older class layout stores four members";
}

TEST(MakeFunctions, MakeInstancesOfTheirOwnClass) {
  NxPtr2SurrTuple* tuple = nullptr;
  NxObjId id;
  id.L = 5;
  struct Case {
    NxMakeFunc make;
    const NxClassIdentifier* id;
  } cases[] = {
      {MakeNxMetaPersClass, &NxMetaPersClass::ClassIdentifier},
      {MakeNxMetaPersContainer, &NxMetaPersContainer::ClassIdentifier},
      {MakeNxMetaNonPersClass, &NxMetaNonPersClass::ClassIdentifier},
      {MakeNxMetaOnDemand, &NxMetaOnDemand::ClassIdentifier},
      {MakeNxMetaBasicType, &NxMetaBasicType::ClassIdentifier},
      {MakeNxMetaTypeSet, &NxMetaTypeSet::ClassIdentifier},
      {MakeNxInherit, &NxInherit::ClassIdentifier},
      {MakeNxTypeMember, &NxTypeMember::ClassIdentifier},
      {MakeNxPersContainerMember, &NxPersContainerMember::ClassIdentifier},
      {MakeNxIdxDesc, &NxIdxDesc::ClassIdentifier},
      {MakeNxIndexDesc, &NxIndexDesc::ClassIdentifier},
      {MakeNxIdxCompoundEntry, &NxIdxCompoundEntry::ClassIdentifier},
  };
  // Each make function gets the object id and a null tuple. The new object must report the
  // identifier of its own class, which catches a function paired with the wrong class, and must
  // carry id 5.
  for (const Case& c : cases) {
    auto* object = static_cast<NxObject*>(c.make(nullptr, &id, tuple, nullptr));
    ASSERT_NE(object, nullptr);
    EXPECT_TRUE(object->GetClassIdentifier() == *c.id);
    EXPECT_EQ(object->GetObjId().L, 5u);
    // The object belongs to the caller and is deleted through NxObject, which is correct only as
    // long as that base has a virtual destructor.
    delete object;
  }
}

}  // namespace
