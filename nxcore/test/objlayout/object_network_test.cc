// Walks over objects in memory: the object walker's on-demand references,
// sets of them and persistent containers; NxObject::ForgetCycle over
// graphs of objects that point at each other (LeakSanitizer sees every
// object a case leaves behind); and the member accessors of on-demand and
// pointer members that release what they replaced.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "inc/nxbasiccontainer.h"
#include "inc/nxerror.h"
#include "inc/nxmember.h"
#include "inc/nxmemberaccessor.h"
#include "inc/nxmetatype.h"
#include "inc/nxobjspace.h"
#include "inc/nxondemand.h"
#include "inc/nxondemandset.h"
#include "inc/nxschemafunctor.h"
#include "inc/tools/nxmempool.h"
#include "nxcore/inc/nxrefcoll.h"
#include "nxcore/test/dbapi/object_fixture.h"
#include "nxcore/test/schema/schema_fixture.h"

namespace {

constexpr u16 kVertexClass = 231;
constexpr u16 kVertexRef = 232;
constexpr u16 kVertexRefSet = 233;
constexpr u16 kDerivedVertexClass = 234;
constexpr u16 kStrangerClass = 235;
constexpr u16 kVertexSet = 236;

// An object of the graph: two pointers, an on-demand reference and a
// value. Every vertex alive is counted.
class GraphVertex : public NxObject {
 public:
  GraphVertex(int* live, u16 classNumber) : id_(0, classNumber, nullptr), live_(live) {
    ++*live_;
  }
  ~GraphVertex() override { --*live_; }
  const NxClassIdentifier& GetClassIdentifier() const override { return id_; }
  int DeActivate() override {
    ++deactivations;
    return 0;
  }

  GraphVertex* next = nullptr;
  GraphVertex* other = nullptr;
  NxOnDemand owned;
  i32 value = 0;
  NxObjectSet items{NxINDIRECT, NxCSET, nullptr, 4, nullptr};
  int deactivations = 0;

 private:
  NxClassIdentifier id_;
  int* live_;
};

// Where a vertex's fields lie.
template <class Field>
u32 VertexOffset(Field GraphVertex::*field) {
  int live = 0;
  GraphVertex sample(&live, kVertexClass);
  return static_cast<u32>(reinterpret_cast<const char*>(&(sample.*field)) -
                          reinterpret_cast<const char*>(&sample));
}

// A base whose dictionary knows the test's classes.
class GraphBase : public nxtest::OpenableBase {
 public:
  NxClassDict* GetDictionary() const override { return const_cast<nxtest::SchemaDict*>(&dict); }
  nxtest::SchemaDict dict;
};

// The world: an open base whose object manager serves objects in memory,
// the vertex class (and a class derived from it, and an unrelated one)
// with their descriptions, and vertices made and assigned to the base.
class ObjectGraph
    : public nxtest::OpenBaseWorld<GraphBase, nxtest::IdHandingAdmin, nxtest::RecordingMgr> {
 protected:
  ObjectGraph() : OpenBaseWorld("/d/graph") {}
  void SetUp() override {
    OpenBaseWorld::SetUp();
    NxSetOnDemandMode(0);
    handles_.Bind(&vertexClass_, kVertexClass);
    handles_.Bind(&refType_, kVertexRef);
    refType_.SetRefHandle(vertexClass_.GetHandle());
    auto* next = new NxPersClassMember();
    next->SetAccMeth(NxINDIRECT);
    ASSERT_EQ(next->SetDesc(&vertexClass_), 0);
    auto* other = new NxPersClassMember();
    other->SetAccMeth(NxINDIRECT);
    ASSERT_EQ(other->SetDesc(&vertexClass_), 0);
    ownedMember_ = new NxOnDemandMember();
    ownedMember_->SetHandle(refType_.GetHandle());
    NxTypeMember* value = nxtest::TypeMember("value", NxLONG_T);
    handles_.Bind(&setType_, kVertexSet);
    ASSERT_EQ(setType_.SetDesc(&vertexClass_), 0);
    auto* items = new NxContainerMember();
    items->SetHandle(setType_.GetHandle());
    items->SetMemSize(sizeof(NxObjectSet));
    for (NxMember* m : {static_cast<NxMember*>(next), static_cast<NxMember*>(other),
                        static_cast<NxMember*>(ownedMember_), static_cast<NxMember*>(value),
                        static_cast<NxMember*>(items)}) {
      vertexClass_.AppendMember(m);
    }
    nxtest::SetParams(&vertexClass_, {{next, VertexOffset(&GraphVertex::next)},
                                      {other, VertexOffset(&GraphVertex::other)},
                                      {ownedMember_, VertexOffset(&GraphVertex::owned)},
                                      {value, VertexOffset(&GraphVertex::value)},
                                      {items, VertexOffset(&GraphVertex::items)}});
    // The derived class inherits from the vertex class; the stranger has
    // nothing to do with it.
    handles_.Bind(&derivedClass_, kDerivedVertexClass);
    auto* inherit = new NxInherit();
    inherit->SetHandle(vertexClass_.GetHandle());
    ASSERT_EQ(derivedClass_.AppendInherit(inherit), 0);
    nxtest::SetParams(&derivedClass_, {});
    handles_.Bind(&strangerClass_, kStrangerClass);
    nxtest::SetParams(&strangerClass_, {});
    for (NxMetaPersClass* cls : {&vertexClass_, &derivedClass_, &strangerClass_}) {
      base_.dict.table.push_back(cls->GetHandle());
    }
  }
  void TearDown() override {
    EXPECT_EQ(live_, 0) << "a case left vertices behind";
    NxSetOnDemandMode(-1);
    OpenBaseWorld::TearDown();
  }
  NxTransactionResource* Resource() { return base_.CurrentTransactionResource(); }

  NxMetaPersClass* ClassFor(u16 number) {
    if (number == kDerivedVertexClass) return &derivedClass_;
    if (number == kStrangerClass) return &strangerClass_;
    return &vertexClass_;
  }
  // A new vertex with one link (the caller's), assigned to the base.
  GraphVertex* Make(u16 classNumber = kVertexClass) {
    auto* v = new GraphVertex(&live_, classNumber);
    (void)v->SetMetaTypeHandle(ClassFor(classNumber)->GetHandle());
    EXPECT_EQ(v->Assign(&base_), 0);
    return v;
  }
  // Points `from` at `to` through its first pointer (holding a link).
  static void Link(GraphVertex* from, GraphVertex* to) {
    from->next = to;
    (void)to->Remember();
  }
  // Gives the vertex's last link back (its destruction, at 0).
  static void Drop(GraphVertex* v) { (void)v->Forget(NxNIL_LOCKSPEC, NxNIL_WATCHSPEC); }

  nxtest::Handles handles_;
  NxMetaPersClass vertexClass_;
  NxMetaPersClass derivedClass_;
  NxMetaPersClass strangerClass_;
  NxMetaOnDemand refType_;
  NxMetaPersClassSet setType_;
  NxOnDemandMember* ownedMember_ = nullptr;
  int live_ = 0;

  // An accessor of the vertex's member `index`.
  NxMemberAccessor AccessorOf(GraphVertex* v, u32 index) {
    NxMemberParam* param = nullptr;
    NxMember* member = nullptr;
    EXPECT_EQ(vertexClass_.GetMember(member, static_cast<int>(index), NxSTART), 0);
    const NxMember* key = member;
    EXPECT_EQ(vertexClass_.GetMemberParam(param, key), 0);
    return NxMemberAccessor(static_cast<void*>(v), param, &vertexClass_, 0);
  }
};

// ---- The object walker ------------------------------------------------------

// Counts the objects it reaches and the values it sees, going no further
// than one object.
class ReachCounter : public NxObjectWalker {
 public:
  int HandleNxObjectPtr(NxObject** ref, NxMetaPersClass*) override {
    if (*ref != nullptr) reached.push_back(*ref);
    return 0;
  }
  int HandleBaseType(void* data, char, unsigned int) override {
    values.push_back(*static_cast<i32*>(data));
    return 0;
  }
  std::vector<NxObject*> reached;
  std::vector<i32> values;
};

TEST_F(ObjectGraph, AnOnDemandReferenceIsLoadedForItsVisitAndGivenBack) {
  ReachCounter walker;
  NxOnDemand unset;
  EXPECT_EQ(walker.HandleOnDemand(&unset, &refType_), 0);
  EXPECT_TRUE(walker.reached.empty());

  GraphVertex* target = Make();
  NxOnDemand ref;
  ASSERT_EQ(ref.SetReference(target, 0), 0);
  const u32 before = target->GetLinkCount();
  EXPECT_EQ(walker.HandleOnDemand(&ref, &refType_), 0) << "a release count is no stop";
  EXPECT_EQ(walker.reached, (std::vector<NxObject*>{target}));
  EXPECT_EQ(target->GetLinkCount(), before);

  // A reference type whose target is no persistent class.
  NxMetaOnDemand broken;
  handles_.Bind(&broken, 240);
  NxMetaNonPersClass plain;
  handles_.Bind(&plain, 241);
  broken.SetRefHandle(plain.GetHandle());
  EXPECT_EQ(walker.HandleOnDemand(&ref, &broken), ERR_NX_CLASSDESC_NOT_LINKED);
  Drop(target);
}

TEST_F(ObjectGraph, EachReferenceOfAnOnDemandSetIsVisitedOnce) {
  NxMetaOnDemandSet setType;
  handles_.Bind(&setType, kVertexRefSet);
  setType.SetElementHandle(refType_.GetHandle());
  std::vector<GraphVertex*> targets{Make(), Make(), Make()};
  {
    NxOnDemandSet set(NxCSET, &base_, 3);
    for (GraphVertex* t : targets) {
      NxOnDemand ref;
      ASSERT_EQ(ref.SetReference(t, 0), 0);
      ASSERT_EQ(set.Append(ref), 0);
    }
    ReachCounter walker;
    EXPECT_EQ(walker.HandleOnDemandSet(&set, &setType), 0);
    EXPECT_EQ(walker.reached, (std::vector<NxObject*>(targets.begin(), targets.end())));
    for (GraphVertex* t : targets) EXPECT_EQ(t->GetLinkCount(), 1u);
  }
  for (GraphVertex* t : targets) Drop(t);
}

// A generic container instance: one member, then a list of elements of a
// class of one number.
struct NumberBox {
  NumberBox() : list(&pool) {}
  i32 label = 7;
  i32 padding = 0;
  NxMemPool pool{NxBASIC_LIST_NODE_HEADER + 8};
  NxBasicList list;
};

// A compiled container object: a member, and a list of elements that the
// object itself answers as its container part.
class NumberCrate : public NxObject {
 public:
  void* GetRepAddress() override { return &list; }
  i32 label = 9;
  NxMemPool pool{NxBASIC_LIST_NODE_HEADER + 8};
  NxBasicList list{&pool};
};

void* MakeNumberCrate(NxBase*, NxObjId*, NxPtr2SurrTuple*& tuple, void* datum) {
  tuple = nullptr;
  return datum != nullptr ? new (datum) NumberCrate() : new NumberCrate();
}

void AppendNumbers(NxBasicContainer& items, const std::vector<i32>& values) {
  for (i32 v : values) {
    void* data = nullptr;
    NxBasicNode* node = nullptr;
    ASSERT_EQ(items.PrepareInsert(data, node, nullptr), 0);
    *static_cast<i32*>(data) = v;
    (void)items.PostInsert(node);
  }
}

TEST(ObjectWalks, AContainersElementsAreWalkedInOrderByTheElementClass) {
  nxtest::Handles handles;
  NxMetaNonPersClass element;
  handles.Bind(&element, 250);
  NxTypeMember* number = nxtest::TypeMember("n", NxLONG_T);
  element.AppendMember(number);
  nxtest::SetParams(&element, {{number, 0}});

  NumberBox box;
  const u32 listOffset = static_cast<u32>(reinterpret_cast<char*>(&box.list) -
                                          reinterpret_cast<char*>(&box));
  NxMetaPersContainer container;
  handles.Bind(&container, 251);
  ASSERT_EQ(container.SetDesc(&element), 0);
  container.SetContainerOffset(listOffset);
  ASSERT_EQ(container.GetContainerAddress(&box), &box.list);
  NxTypeMember* label = nxtest::TypeMember("label", NxLONG_T);
  container.AppendMember(label);
  nxtest::SetParams(&container, {{label, 0}});
  AppendNumbers(box.list, {30, 10, 20});
  ReachCounter walker;
  EXPECT_EQ(walker(&container, static_cast<void*>(&box)), 0);
  EXPECT_EQ(walker.values, (std::vector<i32>{7, 30, 10, 20}));

  // A compiled container object is walked through the container part it
  // answers, from the object as from its class data.
  NxMetaPersContainer compiled;
  handles.Bind(&compiled, 252);
  ASSERT_EQ(compiled.SetDesc(&element), 0);
  compiled.makeFunc = &MakeNumberCrate;
  NumberCrate crate;
  NxTypeMember* crateLabel = nxtest::TypeMember("label", NxLONG_T);
  compiled.AppendMember(crateLabel);
  nxtest::SetParams(&compiled, {{crateLabel, static_cast<u32>(reinterpret_cast<char*>(&crate.label) -
                                                              reinterpret_cast<char*>(&crate))}});
  AppendNumbers(crate.list, {5, -6, 4});
  ReachCounter objectWalker;
  EXPECT_EQ(objectWalker(&compiled, static_cast<NxObject*>(&crate)), 0);
  EXPECT_EQ(objectWalker.values, (std::vector<i32>{9, 5, -6, 4}));
  ReachCounter dataWalker;
  EXPECT_EQ(dataWalker(&compiled, compiled.Cast2Base(&crate)), 0);
  EXPECT_EQ(dataWalker.values, objectWalker.values);
  // A handler's stop ends the element walk and is passed back.
  struct StopAtSecond : ReachCounter {
    int HandleBaseType(void* data, char code, unsigned int n) override {
      (void)ReachCounter::HandleBaseType(data, code, n);
      return values.size() == 3 ? ERR_NX_WALKER_CANCEL : 0;
    }
  } stopping;
  EXPECT_EQ(stopping(&compiled, static_cast<NxObject*>(&crate)), ERR_NX_WALKER_CANCEL);
  EXPECT_EQ(stopping.values, (std::vector<i32>{9, 5, -6}));

  NxMetaPersContainer unlinked;
  EXPECT_EQ(walker.HandlePersContainer(reinterpret_cast<NxObject*>(&box), &unlinked),
            ERR_NX_CLASSDESC_NOT_LINKED);
}

// ---- ForgetCycle ------------------------------------------------------------

TEST_F(ObjectGraph, ForgetCycleFreesWhatOnlyTheGraphHolds) {
  // Each row builds a, b with a -> b -> a (pointers, or b's owning
  // on-demand reference back to a) and an optional outside holder of b.
  struct Row {
    const char* name;
    NxDepthMode depth;
    bool backByOnDemand;
    bool heldFromOutside;
    int result;
    int liveAfter;
  };
  const Row rows[] = {
      {"pointer pair, deep", NxDEEP, false, false, 0, 0},
      {"pointer pair, without on-demand", NxNO_ONDEMAND, false, false, 0, 0},
      {"pointer pair held from outside", NxDEEP, false, true, 1, 3},
      {"owning reference followed at deep", NxDEEP, true, false, 0, 0},
      {"owning reference not followed", NxNO_ONDEMAND, true, false, 1, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    GraphVertex* a = Make();
    GraphVertex* b = Make();
    Link(a, b);
    if (row.backByOnDemand) {
      ASSERT_EQ(b->owned.SetReference(a, 1), 0);
      ASSERT_EQ(b->owned.IsResponsible(), 1);
    } else {
      Link(b, a);
    }
    // a: the caller's link and b's; b: its own and a's.
    Drop(b);
    GraphVertex* holder = nullptr;
    if (row.heldFromOutside) {
      holder = Make();
      Link(holder, b);
    }
    const u32 bBefore = b->GetLinkCount();
    EXPECT_EQ(a->ForgetCycle(row.depth), row.result);
    EXPECT_EQ(live_, row.liveAfter);
    if (row.liveAfter > 0) {
      EXPECT_EQ(a->IsVisited(), 0) << "the walks leave no marks";
      EXPECT_EQ(b->IsVisited(), 0);
      EXPECT_EQ(b->GetLinkCount(), bBefore);
      EXPECT_EQ(a->deactivations, 0);
    }
    // What is left goes with its last holder.
    if (holder != nullptr) {
      EXPECT_EQ(holder->ForgetCycle(NxDEEP), 0);
    } else if (row.liveAfter > 0) {
      // Only b's owning reference holds the pair now.
      EXPECT_EQ(b->owned.IsResponsible(), 1);
      (void)a->Remember();
      EXPECT_EQ(a->ForgetCycle(NxDEEP), 0);
    }
    EXPECT_EQ(live_, 0);
  }
}

TEST_F(ObjectGraph, ForgetCycleOfARingOfAThousandFreesItWhole) {
  std::vector<GraphVertex*> ring;
  for (int i = 0; i < 1000; ++i) ring.push_back(Make());
  for (size_t i = 0; i < ring.size(); ++i) {
    Link(ring[i], ring[(i + 1) % ring.size()]);
    // Every second one also points at the one after next.
    if (i % 2 == 0) {
      ring[i]->other = ring[(i + 2) % ring.size()];
      (void)ring[i]->other->Remember();
    }
  }
  for (size_t i = 1; i < ring.size(); ++i) Drop(ring[i]);
  EXPECT_EQ(ring[0]->ForgetCycle(NxNO_ONDEMAND), 0);
  EXPECT_EQ(live_, 0);
}

TEST_F(ObjectGraph, TheElementsOfASetGoWithTheHolderTheyPointBackTo) {
  // The set holds a link on each element and each element points back at
  // the holder; elements are deleted before their holder, whose set must
  // then let go of nothing.
  GraphVertex* holder = Make();
  for (int i = 0; i < 200; ++i) {
    GraphVertex* element = Make();
    ASSERT_EQ(holder->items.Append(element, 1), 0);
    Link(element, holder);
    Drop(element);
  }
  ASSERT_EQ(holder->GetLinkCount(), 201u);
  EXPECT_EQ(holder->ForgetCycle(NxNO_ONDEMAND), 0);
  EXPECT_EQ(live_, 0);
}

TEST_F(ObjectGraph, ForgetCycleModesAndRefusals) {
  GraphVertex* a = Make();
  (void)a->Remember();
  EXPECT_EQ(a->ForgetCycle(NxFLAT), 1) << "as Forget: the remaining count";
  EXPECT_EQ(a->ForgetCycle(NxSHALLOW), ERR_NX_ILLEGAL_PARAMETER);
  EXPECT_EQ(a->GetLinkCount(), 1u);

  // A count that would fall below 0: the walk stops, nothing is deleted
  // and no marks stay behind.
  GraphVertex* b = Make();
  Link(a, b);
  b->SetLinkCount(0);
  EXPECT_EQ(a->ForgetCycle(NxDEEP), ERR_NX_LINKCOUNT_TOO_LOW);
  EXPECT_EQ(live_, 2);
  EXPECT_EQ(a->IsVisited(), 0);
  EXPECT_EQ(b->IsVisited(), 0);
  b->SetLinkCount(1);
  a->SetLinkCount(1);
  EXPECT_EQ(a->ForgetCycle(NxDEEP), 0);
  EXPECT_EQ(live_, 0);

  // Without a base, and without a class description.
  int live = 0;
  GraphVertex loose(&live, kVertexClass);
  (void)loose.SetMetaTypeHandle(vertexClass_.GetHandle());
  EXPECT_EQ(loose.ForgetCycle(NxDEEP), ERR_NX_NOT_ASSIGNED);
  GraphVertex unknown(&live, 299);
  EXPECT_EQ(unknown.ForgetCycle(NxDEEP), ERR_NX_CLASSDESC_NOT_LINKED);
}

// ---- Member accessors -------------------------------------------------------

TEST_F(ObjectGraph, AnOnDemandMemberTakesReferencesToItsClassAndItsSubclasses) {
  GraphVertex* holder = Make();
  GraphVertex* derived = Make(kDerivedVertexClass);
  GraphVertex* stranger = Make(kStrangerClass);
  NxMemberAccessor access = AccessorOf(holder, 2);
  ASSERT_EQ(access.GetMemberDesc(), ownedMember_);

  NxOnDemand toDerived;
  ASSERT_EQ(toDerived.SetReference(derived, 0), 0);
  EXPECT_EQ(access.Set(toDerived), 0);
  NxOnDemand read;
  EXPECT_EQ(access.Get(read), 0);
  EXPECT_TRUE(read == toDerived);
  NxRef ref;
  EXPECT_EQ(access.GetReference(ref), 0);
  EXPECT_EQ(ref.oid, derived->GetObjId());

  NxOnDemand toStranger;
  ASSERT_EQ(toStranger.SetReference(stranger, 0), 0);
  EXPECT_EQ(access.Set(toStranger), ERR_NX_MBACC_TYPE_MISMATCH);
  EXPECT_TRUE(holder->owned == toDerived) << "a refused reference changes nothing";
  NxOnDemand empty;
  EXPECT_EQ(access.Set(empty), 0) << "an empty reference fits any member";

  // A member that is no on-demand member.
  access = AccessorOf(holder, 0);
  EXPECT_EQ(access.Set(toDerived), ERR_NX_MBACC_TYPE_MISMATCH);
  EXPECT_EQ(access.Get(read), ERR_NX_MBACC_TYPE_MISMATCH);
  EXPECT_FALSE(read.GetRef().IsValid());
  for (GraphVertex* v : {holder, derived, stranger}) Drop(v);
}

TEST_F(ObjectGraph, ReplacingAPointerReleasesThePreviousGraphAtTheGivenDepth) {
  GraphVertex* holder = Make();
  GraphVertex* a = Make();
  GraphVertex* b = Make();
  Link(a, b);
  Link(b, a);
  Drop(b);
  NxMemberAccessor access = AccessorOf(holder, 0);
  ASSERT_EQ(access.Set(static_cast<NxObject*>(a), NxFLAT), 0);
  Drop(a);  // the member holds the pair now
  EXPECT_EQ(a->GetLinkCount(), 2u);
  EXPECT_EQ(access.Set(static_cast<NxObject*>(nullptr), NxSHALLOW), ERR_NX_ILLEGAL_PARAMETER);
  EXPECT_EQ(holder->next, a) << "a refused release leaves the member";
  EXPECT_EQ(access.Set(static_cast<NxObject*>(nullptr), NxDEEP), 0);
  EXPECT_EQ(holder->next, nullptr);
  EXPECT_EQ(live_, 1) << "the cyclic pair went with the member";
  Drop(holder);
}

// ---- The object space -------------------------------------------------------

TEST_F(ObjectGraph, AddAllCollectsEveryObjectOfTheSpace) {
  std::vector<GraphVertex*> made{Make(), Make(), Make()};
  _NxReferenceCollection collection(&base_, nullptr);
  NxObjectSpace* space = Resource()->GetObjectSpace();
  ASSERT_NE(space, nullptr);
  EXPECT_EQ(space->AddAll(&collection), 0);
  EXPECT_EQ(collection.GetNum(), 3u);
  EXPECT_EQ(space->AddAll(nullptr), ERR_NX_ILLEGAL_PARAMETER);
  for (GraphVertex* v : made) Drop(v);
}

}  // namespace
