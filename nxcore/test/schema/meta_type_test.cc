// Description kinds: the cast protocol, functor dispatch, element binding,
// deletion marks, generic classes, and making and destroying instances.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "inc/nxerror.h"
#include "inc/nxmember.h"
#include "inc/nxmetatype.h"
#include "inc/nxschemafunctor.h"
#include "nxcore/test/schema/schema_fixture.h"

namespace {

using nxtest::Handles;

// The fourteen casts as a bit string, in slot order.
std::string Casts(NxMetaType* t) {
  // The order of this list fixes the meaning of each bit, so a change here means changing the
  // strings in the cases as well.
  const void* results[] = {t->cast2NxMetaClass(),        t->cast2NxMetaPersClass(),
                           t->cast2NxMetaNonPersClass(), t->cast2NxMetaPersContainer(),
                           t->cast2NxMetaOnDemand(),     t->cast2NxMetaContainer(),
                           t->cast2NxMetaSet(),          t->cast2NxMetaClassSet(),
                           t->cast2NxMetaPersClassSet(), t->cast2NxMetaNonPersClassSet(),
                           t->cast2NxMetaOnDemandSet(),  t->cast2NxMetaTypeSet(),
                           t->cast2NxMetaContainerSet(), t->cast2NxMetaBasicType()};
  std::string bits;
  for (const void* r : results) {
    if (r != nullptr) {
      // Both sides are compared as bare addresses, so a cast that moved the pointer to a base part
      // at some offset would fail.
      EXPECT_EQ(r, static_cast<const void*>(t)) << "a cast answers the object";
    }
    bits += r != nullptr ? '1' : '0';
  }
  return bits;
}

TEST(CastProtocol, EachDescriptionAnswersItsOwnKindAndItsBases) {
  struct Case {
    std::unique_ptr<NxMetaType> desc;
    const char* casts;  // Class PersClass NonPers PersCont OnDemand Container Set ClassSet
                        // PersClassSet NonPersClassSet OnDemandSet TypeSet ContainerSet Basic
  };
  // Read the strings from the left: a NxMetaPersContainer, 1101..., is a class, a persistent class
  // and a persistent container but not a non-persistent class. The set kinds all answer container
  // and set, and none of them answers a class cast.
  Case cases[] = {
      {std::make_unique<NxMetaPersClass>(), "11000000000000"},
      {std::make_unique<NxMetaPersContainer>(), "11010000000000"},
      {std::make_unique<NxMetaNonPersClass>(), "10100000000000"},
      {std::make_unique<NxMetaOnDemand>(), "00001000000000"},
      {std::make_unique<NxMetaPersClassSet>(), "00000111100000"},
      {std::make_unique<NxMetaNonPersClassSet>(), "00000111010000"},
      {std::make_unique<NxMetaOnDemandSet>(), "00000110001000"},
      {std::make_unique<NxMetaTypeSet>(), "00000110000100"},
      {std::make_unique<NxMetaContainerSet>(), "00000110000010"},
      {std::make_unique<NxMetaBasicType>(), "00000000000001"},
  };
  for (Case& c : cases) {
    // On a mismatch the class number of the description tells which row failed.
    EXPECT_EQ(Casts(c.desc.get()), c.casts)
        << c.desc->GetClassIdentifier().GetLocalClassId().classNumber;
  }
}

TEST(CastProtocol, MemberKindsAgainstTheSevenCasts) {
  auto casts = [](NxMember* m) {
    const void* r[] = {m->cast2NxClassMember(),         m->cast2NxPersClassMember(),
                       m->cast2NxPersContainerMember(), m->cast2NxNonPersClassMember(),
                       m->cast2NxOnDemandMember(),      m->cast2NxTypeMember(),
                       m->cast2NxContainerMember()};
    std::string bits;
    for (const void* p : r) bits += p != nullptr ? '1' : '0';
    return bits;
  };
  struct Case {
    std::unique_ptr<NxMember> member;
    const char* casts;  // Class PersClass PersContainer NonPers OnDemand Type Container
  };
  // A persistent container member answers PersContainer and Container but neither class cast. This
  // differs from the description NxMetaPersContainer, which does answer as a class.
  Case cases[] = {
      {std::make_unique<NxTypeMember>(), "0000010"},
      {std::make_unique<NxPersClassMember>(), "1100000"},
      {std::make_unique<NxNonPersClassMember>(), "1001000"},
      {std::make_unique<NxOnDemandMember>(), "0000100"},
      {std::make_unique<NxContainerMember>(), "0000001"},
      {std::make_unique<NxPersContainerMember>(), "0010001"},
  };
  for (Case& c : cases) EXPECT_EQ(casts(c.member.get()), c.casts);
}

// Overrides only the class handler.
class ClassCounter : public NxMetaTypeFunctor {
 public:
  // Returns 0 for success, which the functor call passes on as its own result.
  int HandleNxMetaClass(NxMetaClass*) override {
    ++classes;
    return 0;
  }
  int classes = 0;
};

// A kind whose own handler is not overridden falls back to the handler of its base kind. The
// persistent container thus reaches the class handler, and exactly once. Sets, on-demand types and
// basic types have no class among their bases and count 0.
TEST(Functors, AClassHandlerServesEveryClassKindButNoSet) {
  struct Case {
    std::unique_ptr<NxMetaType> desc;
    int classes;
  };
  Case cases[] = {
      {std::make_unique<NxMetaPersClass>(), 1},     {std::make_unique<NxMetaNonPersClass>(), 1},
      {std::make_unique<NxMetaPersContainer>(), 1}, {std::make_unique<NxMetaPersClassSet>(), 0},
      {std::make_unique<NxMetaOnDemand>(), 0},      {std::make_unique<NxMetaBasicType>(), 0},
  };
  for (Case& c : cases) {
    ClassCounter counter;
    EXPECT_EQ(counter(c.desc.get()), 0);
    EXPECT_EQ(counter.classes, c.classes);
  }
}

// The accepted description comes first in most groups, so that the null handle after a refusal
// shows that the old one was cleared and not that it was never set.
TEST(SetDesc, WrongOrHandlelessElementsAreRefusedAndClearTheHandle) {
  Handles handles;
  NxMetaBasicType basic;
  NxMetaNonPersClass nonPers;
  NxMetaPersClass pers;
  handles.Bind(&basic, 49);
  handles.Bind(&nonPers, 120);
  handles.Bind(&pers, 121);
  // Left without a Bind call on purpose: its kind would suit a type set, and only the missing
  // handle makes it fail.
  NxMetaBasicType handleless;

  NxMetaTypeSet typeSet;
  EXPECT_EQ(typeSet.SetDesc(&basic), 0);
  EXPECT_EQ(typeSet.GetElementHandle(), basic.GetHandle());
  EXPECT_EQ(typeSet.SetDesc(&handleless), ERR_NX_LINK_DESC_CLASSTYPE);
  EXPECT_EQ(typeSet.GetElementHandle(), nullptr);

  NxMetaPersClassSet persSet;
  EXPECT_EQ(persSet.SetDesc(&pers), 0);
  EXPECT_EQ(persSet.SetDesc(&nonPers), ERR_NX_LINK_DESC_CLASSTYPE);
  EXPECT_EQ(persSet.GetElementHandle(), nullptr);

  // Here the refusal comes first, which shows that it does not keep a later, fitting description
  // from being accepted.
  NxMetaNonPersClassSet nonPersSet;
  EXPECT_EQ(nonPersSet.SetDesc(&pers), ERR_NX_LINK_DESC_CLASSTYPE);
  EXPECT_EQ(nonPersSet.SetDesc(&nonPers), 0);

  NxMetaPersContainer container;
  EXPECT_EQ(container.SetDesc(&basic), 0) << "any kind with a handle";
  EXPECT_EQ(container.SetDesc(&handleless), ERR_NX_LINK_DESC_CLASSTYPE);
  EXPECT_EQ(container.GetElementHandle(), nullptr);

  // Members follow the same rule as sets: the kind must fit, a handle must exist, and a refusal
  // leaves the member without a handle.
  NxPersClassMember member;
  EXPECT_EQ(member.SetDesc(&pers), 0);
  EXPECT_EQ(member.GetHandle(), pers.GetHandle());
  EXPECT_EQ(member.SetDesc(&nonPers), ERR_NX_LINK_DESC_CLASSTYPE);
  EXPECT_EQ(member.GetHandle(), nullptr);
  NxTypeMember typed;
  EXPECT_EQ(typed.SetDesc(&handleless), ERR_NX_LINK_DESC_CLASSTYPE);
  EXPECT_EQ(typed.SetDesc(&basic), 0);
}

// A base class B with a derived class A that has a member of class C.
class Hierarchy : public ::testing::Test {
 protected:
  // The inheritance is entered on both sides: a holds an entry with b's handle, and b lists a's
  // handle as derived. The Bind calls come first because both sides need the handles. Member c
  // ends up at position 0 of a, and n at position 1.
  Hierarchy() {
    handles.Bind(&b, 101);
    handles.Bind(&a, 102);
    handles.Bind(&c, 103);
    auto* entry = new NxInherit();
    entry->SetClassName("B");
    entry->SetHandle(b.GetHandle());
    a.AppendInherit(entry);
    b.AppendDerived(a.GetHandle());
    member = new NxPersClassMember();
    member->SetMemberName("c");
    member->SetDesc(&c);
    a.AppendMember(member);
    a.AppendMember(nxtest::TypeMember("n", NxLONG_T));
  }

  // Declared before the classes and so destroyed after them, which keeps the handles alive as long
  // as the classes that refer to them.
  Handles handles;
  NxMetaPersClass b, a, c;
  NxPersClassMember* member;
};

TEST_F(Hierarchy, MarkToDeleteOnceMarksBasesModifiedAndLeavesTheirDerivedList) {
  // Answers 1 when this call set the mark and 0 when the class was marked already, so the work on
  // the bases is done once.
  EXPECT_EQ(a.MarkToDelete(), 1);
  EXPECT_TRUE(a.IsMarkedToDelete());
  EXPECT_NE(b.GetAttr() & NxSD_DESC_MODIFIED, 0);
  // The constructor had put a on this list; marking a takes it off again.
  EXPECT_EQ(b.GetNumDerived(), 0u);
  EXPECT_EQ(a.MarkToDelete(), 0);
}

TEST_F(Hierarchy, HasRefToDeletedDescFindsBasesAndMemberTypes) {
  NxDeleteDescContext context;
  EXPECT_EQ(a.HasRefToDeletedDesc(context), 0);
  // c is reached only as the type of a's first member. With b still unmarked, the search goes
  // through the bases, finds nothing, and goes on to the members.
  c.MarkToDelete();
  EXPECT_EQ(a.HasRefToDeletedDesc(context), 1);
  EXPECT_EQ(context.deleted, &c);
  b.MarkToDelete();
  EXPECT_EQ(a.HasRefToDeletedDesc(context), 1);
  EXPECT_EQ(context.deleted, &b) << "bases are checked first";
  NxInherit* entry = nullptr;
  ASSERT_EQ(a.GetInherit(entry, 0, NxSTART), 0);
  // A base without a handle cannot be judged, so the answer is an error code and neither 0 nor 1.
  // Callers must tell 1 from other non-zero results.
  entry->SetHandle(nullptr);
  EXPECT_EQ(a.HasRefToDeletedDesc(context), ERR_NX_NO_CLASSDESC);
}

TEST_F(Hierarchy, SetStateUndefinedReachesLoadedDerivedClasses) {
  a.SetState(NxREADYFORWORK);
  b.SetState(NxREADYFORWORK);
  // Called on the base only; a loses its state because b lists it as derived.
  b.SetStateUndefined();
  EXPECT_EQ(a.GetState(), NxUNDEFINED_DESC_STATE);
  // The constructor has already listed this handle. Both calls answer 0 and leave the list at one
  // entry, so a repeated append is no error.
  EXPECT_EQ(b.AppendDerived(a.GetHandle()), 0);
  EXPECT_EQ(b.AppendDerived(a.GetHandle()), 0);
  EXPECT_EQ(b.GetNumDerived(), 1u) << "a handle is listed once";
  NxMetaClass* derived = nullptr;
  EXPECT_EQ(b.GetDerived(derived, 0), 0);
  EXPECT_EQ(derived, &a);
  // The list holds one entry, so position 1 is the first one out of range.
  EXPECT_EQ(b.GetDerived(derived, 1), ERR_NX_RANGE);
}

TEST_F(Hierarchy, ActivationNeedsADictionaryAndMemberIdsAnswerEmptyPastTheEnd) {
  // The call fails for want of a dictionary, yet the list of derived handles is already empty
  // afterwards. After a failed activation the old list can no longer be relied on.
  EXPECT_EQ(b.Activate(), ERR_NX_NOT_ASSIGNED);
  EXPECT_EQ(b.GetNumDerived(), 0u) << "the derived handles are made again from the ids";
  EXPECT_TRUE(a.GetMemberId(0)->IsNull()) << "members not stored yet";
  // The class has two members, so 2 is the first position past the end. The pointers are compared,
  // not the contents: both positions give the same object.
  EXPECT_EQ(a.GetMemberId(2), a.GetMemberId(7)) << "one shared empty id";
}

TEST_F(Hierarchy, PreStoreWritesTheDerivedIdsOfTheSameDictionary) {
  // Class number 0 stands for no usable id, so this handle must not reach the stored list.
  NxMetaTypeHandle unknown(NxObjId(), NxClassId(0, 0));
  b.AppendDerived(&unknown);
  // b belongs to no dictionary; so does the handle of its derived class.
  a.GetHandle()->SetDictionary(nullptr);
  EXPECT_EQ(b.PreStore(NxFLAT, nullptr, nullptr, nullptr), 0);
  // Two handles are on the list, the one of a with number 102 and the one with number 0; one id is
  // written.
  ASSERT_EQ(b.GetDerivedIds().GetNum(), 1u) << "class number 0 is skipped";
  EXPECT_EQ(static_cast<NxClassId*>(b.GetDerivedIds().Element(0))->classNumber, 102);
}

TEST(GenericClasses, MemoryFlagAndStoredAttributeStayApart) {
  // The first three fields are the input: the flags in memory, whether a make function is set, and
  // the stored attribute. The last is the expected answer of IsGeneric.
  struct Case {
    u16 classFlags;
    bool bound;
    u16 classattr;
    int generic;
  } cases[] = {
      {NxCLASSFLAG_GENERIC, true, 0, 1}, {0, true, NxCREATEABLE, 0},
      {0, false, NxCREATEABLE, 1},       {0, false, 0, 0},
      {0, false, NxGENERIC, 0},
  };
  for (const Case& c : cases) {
    NxMetaPersClass cls;
    cls.SetClassFlags(c.classFlags);
    cls.SetClassAttr(c.classattr);
    // The function is not called here; it only has to be non-null.
    if (c.bound) cls.makeFunc = MakeNxMetaPersClass;
    EXPECT_EQ(cls.IsGeneric(), c.generic);
  }
  NxMetaPersClass cls;
  // This class has no attribute and no make function, which alone would give 0 as in the fourth
  // row. The 1 therefore comes from the flag that SetGeneric sets.
  cls.SetGeneric();
  EXPECT_EQ(cls.IsGeneric(), 1);
  EXPECT_EQ(cls.GetClassAttr() & NxGENERIC, 0) << "SetGeneric leaves the stored attribute";
  cls.SetNotGeneric();
  EXPECT_EQ(cls.GetClassFlags(), 0);
  NxMetaOnDemand onDemand;
  // An on-demand description does not become generic; the call has no effect on the answer.
  onDemand.SetGeneric();
  EXPECT_EQ(onDemand.IsGeneric(), 0);
}

// A compiled persistent class whose member owns memory.
class Compiled : public NxObject {
 public:
  Compiled(NxBase* base, NxObjId* id, NxPtr2SurrTuple*& tuple) : NxObject(base, id, tuple) {}
  const NxClassIdentifier& GetClassIdentifier() const override { return kId; }
  // The class number 150 is the one the test binds its description to.
  static inline const NxClassIdentifier kId{0, 150, nullptr};
  NxString name{"a name long enough to live on the heap"};
};

// Has the signature makeFunc expects. The last argument is not needed here, because the object is
// always newly allocated.
void* MakeCompiled(NxBase* base, NxObjId* id, NxPtr2SurrTuple*& tuple, void*) {
  return new Compiled(base, id, tuple);
}

TEST(Instances, MakeBindsTheHandleOfAPreparedClassAndDestroyRunsTheDestructor) {
  Handles handles;
  NxMetaPersClass cls;
  handles.Bind(&cls, 150);
  cls.makeFunc = MakeCompiled;
  NxPtr2SurrTuple* tuple = nullptr;
  // The description is not marked ready yet. Make still builds the object but leaves its type
  // handle empty.
  auto* unprepared = static_cast<Compiled*>(cls.Make(nullptr, nullptr, tuple, nullptr));
  ASSERT_NE(unprepared, nullptr);
  EXPECT_EQ(unprepared->_GetMetaTypeHandle(), nullptr);
  cls.DestroyObject(unprepared);  // ASan: the string is freed

  // Only the state changes between the two calls, so the handle on the second object comes from
  // the class being ready for work.
  cls.SetState(NxREADYFORWORK);
  auto* prepared = static_cast<Compiled*>(cls.Make(nullptr, nullptr, tuple, nullptr));
  ASSERT_NE(prepared, nullptr);
  EXPECT_EQ(prepared->_GetMetaTypeHandle(), cls.GetHandle());
  cls.DestroyObject(prepared);
  // Destroying null is allowed and does nothing.
  cls.DestroyObject(nullptr);
}

TEST(Instances, GenericClassesMakeNoneAndBasicTypesHandBackTheDatum) {
  NxMetaPersClass cls;
  NxPtr2SurrTuple* tuple = nullptr;
  // No make function is set, so there is no compiled class to build; the answer is null and not a
  // crash.
  EXPECT_EQ(cls.Make(nullptr, nullptr, tuple, nullptr), nullptr);
  NxMetaBasicType basic;
  int datum = 0;
  // A basic type allocates nothing: the pointer passed last comes back unchanged, so the caller
  // still owns the datum.
  EXPECT_EQ(basic.Make(nullptr, nullptr, tuple, &datum), &datum);
  EXPECT_EQ(basic.GetTypeId(), NxNO_TYPEID);
  // With NxNOALLSET the class keeps no extent, so there is none to make.
  cls.SetClassAttr(NxNOALLSET);
  EXPECT_EQ(cls.MakeExtent(nullptr), nullptr);
}

TEST(Instances, PointerConversionsFollowTheInheritanceFlags) {
  NxMetaPersClass cls;
  NxObject object;
  // Without the multiple inheritance flag both conversions return the pointer as it is.
  EXPECT_EQ(cls.Cast2Base(&object), &object);
  EXPECT_EQ(cls.Cast2NxObject(&object), &object);
  cls.SetClassAttr(NxMULTIPLE_INHERITED);
  // From here on Cast2Base adds 16 bytes and Cast2NxObject subtracts them. The shifted pointer is
  // only compared and never read through.
  cls.SetObjectOffset(16);
  char* data = static_cast<char*>(cls.Cast2Base(&object));
  EXPECT_EQ(data, reinterpret_cast<char*>(&object) + 16);
  EXPECT_EQ(cls.Cast2NxObject(data), &object);
  // Null has to stay null in both directions; adding the offset blindly would give address 16,
  // which later null checks would not catch.
  EXPECT_EQ(cls.Cast2Base(nullptr), nullptr);
  EXPECT_EQ(cls.Cast2NxObject(nullptr), nullptr);
}

TEST(Lists, ClassificationOfDescriptionIds) {
  struct Case {
    u16 number;
    int user, meta, internal, tool;
  } cases[] = {{100, 1, 0, 0, 0}, {65300, 1, 0, 0, 0}, {54, 0, 1, 0, 0},   {71, 0, 0, 1, 0},
               {89, 0, 0, 1, 0},  {60, 0, 0, 0, 1},    {65501, 0, 0, 0, 1}};
  for (const Case& c : cases) {
    NxMetaPersClass cls;
    cls.SetDescId(NxClassId(c.number, 0));
    EXPECT_EQ(cls.UserClassDesc(), c.user) << c.number;
    EXPECT_EQ(cls.MetaClassDesc(), c.meta) << c.number;
    EXPECT_EQ(cls.InternalClassDesc(), c.internal) << c.number;
    EXPECT_EQ(cls.ToolClassDesc(), c.tool) << c.number;
  }
}

TEST(Lists, DescriptionsRefuseDeletionThroughTheObjectInterface) {
  NxMetaPersClass cls;
  void* user = nullptr;
  // A description cannot be deleted like an ordinary object; the refusal comes before anything is
  // changed, even for a flat delete.
  EXPECT_EQ(cls.PreDelete(NxFLAT, nullptr, nullptr, &user), ERR_NX_ILLEGAL_USE);
}

}  // namespace

namespace {

TEST_F(Hierarchy, FindMemberPrefersOwnMembersAndSkipsNxObject) {
  b.SetTypeName("B");
  // b now has n at position 0 and onlyInB at position 1, while a has its own n at position 1.
  b.AppendMember(nxtest::TypeMember("n", NxLONG_T));
  b.AppendMember(nxtest::TypeMember("onlyInB", NxLONG_T));
  auto* root = new NxInherit();
  root->SetClassName("NxObject");
  root->SetHandle(a.GetHandle());  // would loop back if it were searched
  b.AppendInherit(root);
  NxMetaClass* found = nullptr;
  int position = -1;
  NxMember* own = FindMember("n", &a, nullptr, found, position);
  ASSERT_NE(own, nullptr);
  // Both classes have an n. The class found tells which one was taken, and the search starts with
  // the class itself.
  EXPECT_EQ(found, &a);
  EXPECT_EQ(position, 1);
  NxMember* inherited = FindMember("onlyInB", &a, nullptr, found, position);
  ASSERT_NE(inherited, nullptr);
  EXPECT_EQ(found, &b);
  // The position counts within the class that owns the member: onlyInB is the second member of b,
  // whatever a has before it.
  EXPECT_EQ(position, 1);
  // An unknown name forces the search through all bases, so this is the call that would not end if
  // the NxObject entry were followed.
  EXPECT_EQ(FindMember("missing", &a, nullptr, found, position), nullptr);
  NxMetaBasicType basic;
  // A basic type has no members, so the search answers null at once.
  EXPECT_EQ(FindMember("n", &basic, nullptr, found, position), nullptr);
  EXPECT_EQ(_FindBaseClass(&a, "B"), &b);
}

TEST(Versions, GetNewestVersionFollowsNewerLoadableVersions) {
  nxtest::Handles handles;
  NxMetaPersClass v0, v1, v2;
  handles.Bind(&v0, 300, 0);
  handles.Bind(&v1, 300, 1);
  handles.Bind(&v2, 300, 2);
  v0.GetHandle()->SetNewerVersion(v1.GetHandle());
  v1.GetHandle()->SetNewerVersion(v2.GetHandle());
  // Only the version in the middle asks for conversion, so the answer depends on whether the walk
  // passes v1.
  v1.SetClassAttr(NxDO_CONVERT_BUFFER);
  // Starts at 9 so that the 0 below must have been written by the call.
  unsigned short converts = 9;
  EXPECT_EQ(v2.GetNewestVersion(converts), &v2);
  EXPECT_EQ(converts, 0);
  // The walk goes from v0 over v1 to v2 and sets converts to 1 on the way, while starting at v2
  // passes no further version and gives 0.
  EXPECT_EQ(v0.GetNewestVersion(converts), &v2);
  EXPECT_EQ(converts, 1);
  // A newer version that cannot be loaded: the last loadable one.
  NxMetaTypeHandle unloadable(NxObjId(), NxClassId(300, 3));
  v2.GetHandle()->SetNewerVersion(&unloadable);
  EXPECT_EQ(v0.GetNewestVersion(converts), &v2);
}

// Counts the entries it reaches through a compound entry.
class EntryCounter : public NxIdxEntryFunctor {
 public:
  // Returning 0 lets the visit go on to the next component.
  int HandleNxIdxMemberEntry(NxIdxMemberEntry*) override {
    ++members;
    return 0;
  }
  int members = 0;
};

TEST(Functors, ACompoundEntryVisitsItsComponentsUntilTheEnd) {
  NxIdxCompoundEntry compound;
  compound.Append(new NxIdxMemberEntry());
  compound.Append(new NxIdxMemberEntry());
  EntryCounter counter;
  // A complete visit therefore does not answer 0. A caller has to take ERR_NX_RANGE as the normal
  // end and other codes as failures.
  EXPECT_EQ(counter(&compound), ERR_NX_RANGE) << "the end of the components ends the visit";
  EXPECT_EQ(counter.members, 2);
}

TEST(Instances, DestroyObjectOfSetsAndPlainMemory) {
  NxMetaPersClassSet persSet;
  // The set is handed over to DestroyObject, which deletes it; the test must not touch it
  // afterwards.
  persSet.DestroyObject(new NxObjectSet(NxINDIRECT, NxCSET, nullptr, 0, nullptr));
  NxMetaNonPersClass plain;
  // The 32 bytes are raw memory in which no object was built, so they are simply given back and no
  // destructor is involved.
  plain.DestroyObject(::operator new(32));  // ASan: released
}

}  // namespace
