// Executable collections on an open base with real transactions: binding
// by the transaction behaviour, adding and deleting by reference, object
// and on-demand reference, applying an operation under the collection's
// transaction, the element codes and the iterator's filters, walkers, and
// the joint lifetime of public handles and internal objects.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "inc/nxexecoll.h"
#include "inc/nxondemand.h"
#include "nxcore/inc/nxrefcoll.h"
#include "nxcore/inc/nxshellop.h"
#include "nxcore/test/dbapi/object_fixture.h"

namespace {

using nxtest::AppItem;

// Tests executable collections on an open base, through the public classes and the underscored
// internal ones behind them. A collection binds to a transaction when it is constructed, as
// pNIXO->transactionBehavior demands; elements then join as a reference by value, an object
// pointer or an on-demand pointer, and Apply runs an operation or a walker over them. Iterators
// read the elements' codes afterwards. The behaviour and the current transaction are state of the
// root object, so they must be set before the collection is built. RefOf gives equal references
// for equal numbers.
NxRef RefOf(u32 low, u16 high = 0) {
  NxRef ref;
  ref.oid.SetNull();
  ref.oid.L = low;
  ref.oid.H = high;
  ref.clid = NxClassId(nxtest::kAppItemClass, 0);
  return ref;
}

// Records what it was run with and answers `answer`.
class RecordingOperation : public NxOperation {
 public:
  RecordingOperation() : NxOperation(NxGO_ON) {}
  // The current transaction is noted during the run, because Apply restores the previous one
  // before it returns and a later look would miss it.
  int Execute(NxExecutableCollection* collection) override {
    ++calls;
    seen = collection;
    current = pNIXO->CurrentTransaction();
    return answer;
  }
  int calls = 0;
  NxExecutableCollection* seen = nullptr;
  NxTransaction* current = nullptr;
  int answer = 0;
};

// Lets a test place an element the adding checks would refuse.
class OpenCollection : public _NxIndexedExecutableCollection {
 public:
  using _NxIndexedExecutableCollection::_NxIndexedExecutableCollection;
  int Place(_NxReference* element) { return InsertElement(element, nullptr); }
};

class ExecutableCollectionTest : public nxtest::ObjectWorld {
 protected:
  // Gives the transaction a resource of the open base, without which a collection cannot bind to
  // it by thread or by object. The assertion leaves only this helper: on failure the calling test
  // is marked as failed but runs on.
  void RegisterWithBase(NxTransaction& t) { ASSERT_EQ(t.RegisterResource(&base_, nullptr, nullptr), 0); }
};

TEST_F(ExecutableCollectionTest, ConstructionFollowsTheTransactionBehaviour) {
  NxTransaction given;
  RegisterWithBase(given);
  NxTransaction bare;  // no resource of the base
  // By base, no transaction may be passed. By thread, the current transaction is taken and none
  // may be passed. By object, one must be passed and the root must have no current one. In the
  // last two cases the chosen transaction also needs a resource of the base, which bare lacks.
  struct Case {
    NxTransactionBehavior behaviour;
    NxTransaction* passed;
    NxTransaction* current;  // the root's current transaction
    int error;
  } cases[] = {
      {NxTransactionByBase, nullptr, nullptr, 0},
      {NxTransactionByBase, &given, nullptr, ERR_NX_TRANSACTION_WRONG_BEHAVIOUR},
      {NxTransactionByThread, nullptr, &given, 0},
      {NxTransactionByThread, nullptr, nullptr, ERR_NX_TRANSACTION_WRONG_BEHAVIOUR},
      {NxTransactionByThread, &given, &given, ERR_NX_TRANSACTION_WRONG_BEHAVIOUR},
      {NxTransactionByThread, nullptr, &bare, ERR_NX_TRANSACTION_NO_RESOURCE},
      {NxTransactionByObject, &given, nullptr, 0},
      {NxTransactionByObject, nullptr, nullptr, ERR_NX_TRANSACTION_WRONG_BEHAVIOUR},
      {NxTransactionByObject, &given, &given, ERR_NX_TRANSACTION_WRONG_BEHAVIOUR},
      {NxTransactionByObject, &bare, nullptr, ERR_NX_TRANSACTION_NO_RESOURCE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "behaviour " << c.behaviour << " passed " << (c.passed != nullptr)
                                    << " current " << (c.current != nullptr));
    pNIXO->transactionBehavior = c.behaviour;
    (void)pNIXO->SetCurrentTransaction(c.current);
    // The current transaction counts while the collection is constructed; it is cleared right
    // afterwards, so the checks below do not depend on it.
    NxExecutableCollection collection(&base_, c.passed);
    (void)pNIXO->SetCurrentTransaction(nullptr);
    EXPECT_EQ(collection.GetCtrErr(), c.error);
    if (c.error == 0) continue;
    // Every operation answers the construction error, Apply included.
    RecordingOperation op;
    // The item, the on-demand reference and the other collection are not bound to the base, so the
    // construction error has to be answered before the argument is looked at.
    AppItem item;
    NxOnDemand od;
    NxExecutableCollection other(nullptr, nullptr);
    EXPECT_EQ(collection.Add(RefOf(5)), c.error);
    EXPECT_EQ(collection.Add(&item), c.error);
    EXPECT_EQ(collection.Add(&od), c.error);
    EXPECT_EQ(collection.AddElementsOf(other), c.error);
    EXPECT_EQ(collection.Delete(&item), c.error);
    EXPECT_EQ(collection.DeleteAllElements(), c.error);
    EXPECT_EQ(collection.Apply(&op), c.error);
    EXPECT_EQ(op.calls, 0);
    EXPECT_EQ(collection.GetNum(), 0u);
  }
  // A base without a resource: none to bind to.
  pNIXO->transactionBehavior = NxTransactionByBase;
  NxExecutableCollection unbound(nullptr, nullptr);
  EXPECT_EQ(unbound.GetCtrErr(), ERR_NX_TRANSACTION_NO_RESOURCE);
}

TEST_F(ExecutableCollectionTest, AddingKeepsDuplicatesAndDeletingByReferenceRemovesTheFirst) {
  _NxIndexedExecutableCollection collection(&base_, nullptr);
  ASSERT_EQ(collection.GetCtrErr(), 0);
  _NxReference* first = nullptr;
  _NxReference* second = nullptr;
  // The optional second argument returns the new element, which makes it possible to tell two
  // equal references apart by address.
  ASSERT_EQ(collection.Add(RefOf(7), &first), 0);
  ASSERT_EQ(collection.Add(RefOf(8)), 0);
  ASSERT_EQ(collection.Add(RefOf(7), &second), 0);
  ASSERT_EQ(collection.GetNum(), 3u);
  EXPECT_NE(first, second) << "a duplicate is an element of its own";
  EXPECT_EQ(collection.Delete(RefOf(7)), 0);
  ASSERT_EQ(collection.GetNum(), 2u);
  // The list closes up after a removal: 7, 8, 7 becomes 8, 7, so the later duplicate moves from
  // position 2 to 1.
  EXPECT_EQ(collection.GetElement(1), second) << "the first of the two went";
  EXPECT_EQ(collection.Delete(RefOf(99)), ERR_NX_RANGE);
  EXPECT_EQ(collection.GetNum(), 2u);
}

TEST_F(ExecutableCollectionTest, PointersAreCheckedAndAFailedAddLeavesTheListAsItWas) {
  NxExecutableCollection collection(&base_, nullptr);
  AppItem item;
  ASSERT_EQ(item.Assign(&base_), 0);
  // The cast selects the overload; a bare nullptr would fit both pointer forms.
  EXPECT_EQ(collection.Add(static_cast<NxObject*>(nullptr)), ERR_NX_ILLEGAL_PARAMETER);
  EXPECT_EQ(collection.Add(static_cast<NxOnDemand*>(nullptr)), ERR_NX_ILLEGAL_PARAMETER);
  EXPECT_EQ(collection.Delete(static_cast<NxObject*>(nullptr)), ERR_NX_ILLEGAL_PARAMETER);
  EXPECT_EQ(collection.GetNum(), 0u);
  ASSERT_EQ(collection.Add(&item), 0);
  // The same object joins twice as two elements. Each Delete removes one of them, IsElement stays
  // true until the second is gone, and a third Delete finds nothing.
  ASSERT_EQ(collection.Add(&item), 0);
  EXPECT_TRUE(collection.IsElement(&item));
  EXPECT_EQ(collection.Delete(&item), 0);
  EXPECT_EQ(collection.GetNum(), 1u);
  EXPECT_EQ(collection.Delete(&item), 0);
  EXPECT_FALSE(collection.IsElement(&item));
  EXPECT_EQ(collection.Delete(&item), ERR_NX_RANGE);
}

TEST_F(ExecutableCollectionTest, AnObjectOfAnotherResourceJoinsOnlyWhenTheBehaviourIsByBase) {
  NxTransaction mine;
  NxTransaction theirs;
  RegisterWithBase(mine);
  RegisterWithBase(theirs);
  for (NxTransactionBehavior behaviour : {NxTransactionByObject, NxTransactionByBase}) {
    SCOPED_TRACE(behaviour);
    // The foreign item is assigned with an explicit transaction, so it is bound by object in both
    // rounds. The behaviour under test is set only afterwards, just before the collection is
    // built.
    pNIXO->transactionBehavior = NxTransactionByObject;
    AppItem foreign;
    ASSERT_EQ(foreign.Assign(&base_, &theirs), 0);
    NxOnDemand foreignRef(&foreign, 0);
    pNIXO->transactionBehavior = behaviour;
    // By base a passed transaction would be a construction error, hence the null.
    NxExecutableCollection collection(&base_, behaviour == NxTransactionByObject ? &mine : nullptr);
    ASSERT_EQ(collection.GetCtrErr(), 0);
    const int expected = behaviour == NxTransactionByBase ? 0 : ERR_NX_TRANSACTION_DIFFERENT;
    EXPECT_EQ(collection.Add(&foreign), expected);
    EXPECT_EQ(collection.Add(&foreignRef), expected);
    EXPECT_EQ(collection.GetNum(), expected == 0 ? 2u : 0u) << "a refused add leaves nothing";
    // The collection and the foreign item are destroyed after this line, under the behaviour the
    // item was bound with.
    pNIXO->transactionBehavior = NxTransactionByObject;
  }
}

TEST_F(ExecutableCollectionTest, ApplyRunsOnThePublicHandleUnderTheCollectionsTransaction) {
  pNIXO->transactionBehavior = NxTransactionByObject;
  NxTransaction mine;
  NxTransaction other;
  RegisterWithBase(mine);
  RegisterWithBase(other);
  NxExecutableCollection collection(&base_, &mine);
  ASSERT_EQ(collection.GetCtrErr(), 0);
  RecordingOperation op;
  // An empty collection is reported by a warning code of its own, not by 0, so a caller cannot
  // treat a nonzero result as the operation's answer.
  EXPECT_EQ(collection.Apply(&op), WRN_NX_EMPTY_COLLECTION);
  EXPECT_EQ(op.calls, 0) << "nothing runs on an empty collection";

  ASSERT_EQ(collection.Add(RefOf(1)), 0);
  (void)pNIXO->SetCurrentTransaction(&other);
  // The root's current transaction is other when Apply is called. The operation must see mine all
  // the same, and its answer 17 must come back unchanged.
  op.answer = 17;
  EXPECT_EQ(collection.Apply(&op), 17);
  EXPECT_EQ(op.calls, 1);
  EXPECT_EQ(op.seen, &collection);
  EXPECT_EQ(op.current, &mine);
  EXPECT_EQ(pNIXO->CurrentTransaction(), &other) << "the previous current transaction is back";
  (void)pNIXO->SetCurrentTransaction(nullptr);
}

TEST_F(ExecutableCollectionTest, ApplyRefusesAnElementOfAnotherResourceBeforeRunning) {
  NxTransaction other;
  RegisterWithBase(other);
  // By thread, the transaction current at construction or assignment decides the binding.
  // Switching it in between binds the collection to mine and the foreign item to other.
  pNIXO->transactionBehavior = NxTransactionByThread;
  NxTransaction mine;
  RegisterWithBase(mine);
  (void)pNIXO->SetCurrentTransaction(&mine);
  OpenCollection collection(&base_, nullptr);
  ASSERT_EQ(collection.GetCtrErr(), 0);
  (void)pNIXO->SetCurrentTransaction(&other);
  AppItem foreign;
  ASSERT_EQ(foreign.Assign(&base_), 0);
  (void)pNIXO->SetCurrentTransaction(&mine);
  // By reference it joins; pointers are checked when the operation runs.
  ASSERT_EQ(collection.Add(RefOf(3)), 0);
  // Place goes around Add, which checks the transaction of a pointer, so the mismatch is left for
  // Apply to find. The element lands at position 1, behind the reference by value.
  ASSERT_EQ(collection.Place(new _NxExecutableReference(
                new _NxObjectPtrReference(&foreign, collection.IsByBase()))),
            0);
  // The planted 5 makes the reset visible: even a refused Apply wipes the codes of an earlier run,
  // so they have to be read before the next call.
  collection.GetExecElement(0)->SetErrCode(5);
  RecordingOperation op;
  EXPECT_EQ(collection.Apply(&op), ERR_NX_TRANSACTION_DIFFERENT);
  EXPECT_EQ(op.calls, 0);
  EXPECT_EQ(collection.GetExecElement(0)->GetErrCode(), 0) << "the elements were reset first";
  (void)pNIXO->SetCurrentTransaction(nullptr);
}

TEST(ExecutableReference, ErrorCodeRules) {
  // The first nonzero code stays, except that a negative one replaces a positive one: 5 then 7
  // stays 5, 5 then -3 becomes -3, and -3 then 7 stays -3. Setting 0 clears nothing; that takes
  // ReInit.
  struct Case {
    int before;
    int set;
    int after;
  } cases[] = {
      {0, 0, 0},       {0, 5, 5},        {0, -3, -3},  {5, 7, 5},    {5, 0, 5},
      {5, -3, -3},     {-3, -4, -3},     {-3, 7, -3},  {-3, 0, -3},  {WRN_NX_SKIP_THIS, -2, -2},
  };
  for (const Case& c : cases) {
    _NxExecutableReference element(new _NxRefReference(RefOf(1)));
    element.SetErrCode(c.before);
    element.SetErrCode(c.set);
    EXPECT_EQ(element.GetErrCode(), c.after) << c.before << " then " << c.set;
    // The pre-error code is held apart from the error code, and ReInit clears both.
    element.SetPreErrCode(-9);
    element.ReInit();
    EXPECT_EQ(element.GetErrCode(), 0);
    EXPECT_EQ(element.GetPreErrCode(), 0);
  }
}

// Data whose release is counted.
class CountedData : public _NxExecutableReferenceData {
 public:
  explicit CountedData(int* released) : released_(released) {}
  // The counter belongs to the test, since it must still be readable once the data is gone.
  ~CountedData() override { ++*released_; }
  int StreamR(NxJobAdapter&, int) override { return 0; }
  int StreamW(NxJobAdapter&, int) override { return 0; }
  u32 GetSpaceRequired() override { return 0; }

 private:
  int* released_;
};

TEST(ExecutableReference, OperationDataIsReleasedByReInitReplacementAndDestruction) {
  int released = 0;
  {
    _NxExecutableReference element(new _NxRefReference(RefOf(1)));
    // The element owns its data. ReInit releases this first one, the third replaces and releases
    // the second, and the third goes with the element at the end of the block, which gives the
    // counts 1, 2 and 3.
    element.SetData(new CountedData(&released));
    element.ReInit();
    EXPECT_EQ(released, 1);
    element.SetData(new CountedData(&released));
    element.SetData(new CountedData(&released));
    EXPECT_EQ(released, 2);
  }
  EXPECT_EQ(released, 3);
  // The pointer starts out as not null, so the null found afterwards shows that a refused GetData
  // still clears its output.
  void* out = &released;
  CountedData data(&released);
  EXPECT_EQ(data.GetData(0x111, out), ERR_NX_ILLEGAL_USE);
  EXPECT_EQ(out, nullptr);
}

class CollectionCodesTest : public ExecutableCollectionTest {
 protected:
  // Made once the base is open.
  void SetUp() override {
    ExecutableCollectionTest::SetUp();
    made_ = std::make_unique<_NxIndexedExecutableCollection>(&base_, nullptr);
    ASSERT_EQ(made_->GetCtrErr(), 0);
  }
  // The collection goes first, while the base it is bound to is still there.
  void TearDown() override {
    made_.reset();
    ExecutableCollectionTest::TearDown();
  }
  // A collection whose element i carries codes[i].
  void Fill(const std::vector<int>& codes) {
    // Element i refers to 100 + i, so position 1 holds RefOf(101). Positions are counted from the
    // front, so the codes land on the right elements only if the collection was empty before. A
    // new element has code 0 and takes whatever code is set first.
    for (size_t i = 0; i < codes.size(); ++i) {
      ASSERT_EQ(made_->Add(RefOf(static_cast<u32>(100 + i))), 0);
      made_->GetExecElement(static_cast<u32>(i))->SetErrCode(codes[i]);
    }
  }
  std::unique_ptr<_NxIndexedExecutableCollection> made_;
};

TEST_F(CollectionCodesTest, IteratorFiltersStopAtTheCodesTheyLookFor) {
  // The effective number leaves out the negative codes: the two not-executed elements, -7 and -2
  // drop out of eight.
  Fill({0, ERR_NX_NOT_EXECUTED, 3, 0, ERR_NX_NOT_EXECUTED, -7, 4102, -2});
  EXPECT_EQ(made_->GetEffectiveNum(), 4u) << "0, 3, 0 and 4102";
  // The handle belongs to made_ and must not be deleted here.
  NxExecutableCollection& api = *made_->GetAPIObj();
  NxExecutableCollectionIterator it(api);
  // With 1 the search passes over not-executed elements and finds positions 5 and 7; with 0 it
  // stops at the first of them, position 1. A search that finds nothing leaves the iterator
  // finished, and a first-form call starts it again from the front.
  ASSERT_EQ(it.SetToFirstError(1), 0);
  EXPECT_EQ(it.CurrentErrCode(), -7) << "the not-executed ones are passed";
  ASSERT_EQ(it.AdvanceError(1), 0);
  EXPECT_EQ(it.CurrentErrCode(), -2);
  EXPECT_EQ(it.AdvanceError(1), ERR_NX_RANGE);
  EXPECT_TRUE(it.IsFinished());
  ASSERT_EQ(it.SetToFirstError(0), 0);
  EXPECT_EQ(it.CurrentErrCode(), ERR_NX_NOT_EXECUTED);

  // Warnings are the positive codes, here at positions 2 and 6.
  ASSERT_EQ(it.SetToFirstWarning(), 0);
  EXPECT_EQ(it.CurrentErrCode(), 3);
  ASSERT_EQ(it.AdvanceWarning(), 0);
  EXPECT_EQ(it.CurrentErrCode(), 4102);
  EXPECT_EQ(it.AdvanceWarning(), ERR_NX_RANGE);

  // From position 2 the next nonzero code is the not-executed one at 4. The argument 1 passes over
  // it, so the iterator lands on -7 at position 5.
  ASSERT_EQ(it.SetToFirstNonZero(1), 0);
  EXPECT_EQ(it.CurrentErrCode(), 3);
  ASSERT_EQ(it.AdvanceNonZero(1), 0);
  EXPECT_EQ(it.CurrentErrCode(), -7);
  ASSERT_EQ(it.AdvanceNonZero(0), 0);
  EXPECT_EQ(it.CurrentErrCode(), 4102);

  // The first-forms include position 0; the advancing forms step first.
  made_->GetExecElement(0)->SetErrCode(9);
  // Position 0 now carries 9, so the first-form stops there at once, while the advancing form
  // leaves it behind and finds the 3 at position 2.
  ASSERT_EQ(it.SetToFirstWarning(), 0);
  EXPECT_TRUE(it.IsReset());
  ASSERT_EQ(it.AdvanceWarning(), 0);
  EXPECT_EQ(it.CurrentErrCode(), 3);
}

TEST_F(CollectionCodesTest, IteratorStepsAndHandsOutTheElementsHandles) {
  Fill({0, 5, -1});
  _NxExecutableCollectionIterator it(made_.get());
  EXPECT_EQ(it.Previous(), ERR_NX_RANGE) << "nothing before position 0";
  const NxReference* ref = nullptr;
  int code = 0;
  NxCallResult* result = reinterpret_cast<NxCallResult*>(&code);  // overwritten with null
  // Next steps before it hands out, so the first call on a new iterator gives element 1, not
  // element 0.
  ASSERT_EQ(it.Next(ref, code, result), 0);
  ASSERT_NE(ref, nullptr);
  EXPECT_EQ(code, 5);
  EXPECT_EQ(result, nullptr);
  // The reference handed out is the element's own handle and not a copy. It lives no longer than
  // the element, and the caller must not delete it.
  EXPECT_EQ(ref, made_->GetElement(1)->PeekAPIObj());
  NxRef got;
  ASSERT_EQ(ref->GetNxRef(got), 0);
  EXPECT_TRUE(got == RefOf(101));
  EXPECT_TRUE(ref->IsNxRef());
  EXPECT_FALSE(ref->IsNxObjectPtr());
  _NxExecutableCollectionIterator other(made_.get());
  // The iterator stands at position 1 and the new one at 0; the result is 1 when the first is
  // ahead and 0 when they are level.
  EXPECT_EQ(it.CmpPosition(other), 1);
  other.SetPosition(it);
  EXPECT_EQ(it.CmpPosition(other), 0);
  // From position 1 this goes back to 0, forward to 1 and 2, and then past the end of the three
  // elements. A finished iterator refuses Next as well.
  ASSERT_EQ(it.Previous(), 0);
  ASSERT_EQ(it.Advance(), 0);
  ASSERT_EQ(it.Advance(), 0);
  EXPECT_EQ(it.Advance(), ERR_NX_RANGE);
  EXPECT_TRUE(it.IsFinished());
  EXPECT_EQ(it.Next(ref, code, result), ERR_NX_RANGE);
}

// Answers the steps of its script in turn and notes the positions.
class ScriptedWalker : public _NxExecutableCollectionWalker {
 public:
  explicit ScriptedWalker(std::vector<int> steps) : steps_(std::move(steps)) {}
  // After the script is used up the walker keeps answering 1, so a walk that lasts longer than
  // expected still ends at the last element instead of going round.
  int Walk(_NxExecutableCollection&, u32 position, _NxExecutableReference&) override {
    positions.push_back(position);
    const int step = next_ < steps_.size() ? steps_[next_] : 1;
    ++next_;
    return step;
  }
  std::vector<u32> positions;

 private:
  std::vector<int> steps_;
  size_t next_ = 0;
};

TEST_F(CollectionCodesTest, WalkersGoBothWaysAndCancel) {
  ScriptedWalker none({});
  EXPECT_EQ(made_->Apply(&none), WRN_NX_EMPTY_COLLECTION);
  EXPECT_TRUE(none.positions.empty());
  Fill({0, 0, 0});
  // A step of 1 goes forward, -1 goes back and 0 cancels. Leaving the list at either end is
  // success: 1, -1, -1 visits 0, 1, 0 and then steps off the front with result 0. Only the
  // cancelling 0 gives an error.
  struct Case {
    std::vector<int> steps;
    int result;
    std::vector<u32> positions;
  } cases[] = {
      {{1, 1, 1}, 0, {0, 1, 2}},
      {{1, -1, -1}, 0, {0, 1, 0}},
      {{1, 1, 0}, ERR_NX_WALKER_CANCEL, {0, 1, 2}},
  };
  for (const Case& c : cases) {
    ScriptedWalker walker(c.steps);
    EXPECT_EQ(made_->Apply(&walker), c.result);
    EXPECT_EQ(walker.positions, c.positions);
  }
}

TEST_F(CollectionCodesTest, AddAndDeleteElementsOfAnotherCollectionKeepEachForm) {
  AppItem item;
  ASSERT_EQ(item.Assign(&base_), 0);
  NxOnDemand od(&item, 0);
  _NxIndexedExecutableCollection source(&base_, nullptr);
  // An empty source is answered with a warning, for adding and for deleting alike.
  EXPECT_EQ(made_->AddElementsOf(source), WRN_NX_EMPTY_COLLECTION);
  EXPECT_EQ(made_->DeleteElementsOf(source), WRN_NX_EMPTY_COLLECTION);
  ASSERT_EQ(source.Add(RefOf(9)), 0);
  ASSERT_EQ(source.Add(&item), 0);
  ASSERT_EQ(source.Add(&od), 0);
  ASSERT_EQ(made_->Add(RefOf(1)), 0);
  ASSERT_EQ(made_->AddElementsOf(source), 0);
  ASSERT_EQ(made_->GetNum(), 4u);
  // The source's elements follow the one already there, at positions 1 to 3. Each keeps its form,
  // and the pointers are still those of the same item and on-demand reference.
  EXPECT_TRUE(made_->GetElement(1)->GetPureReference()->IsNxRef());
  EXPECT_EQ(made_->GetElement(2)->GetPureReference()->GetNxObjectPtr(), &item);
  EXPECT_EQ(made_->GetElement(3)->GetPureReference()->GetNxOnDemandPtr(), &od);
  ASSERT_EQ(made_->DeleteElementsOf(source), 0);
  ASSERT_EQ(made_->GetNum(), 1u);
  NxRef left;
  ASSERT_EQ(made_->GetElement(0)->GetPureReference()->GetNxRef(left), 0);
  EXPECT_TRUE(left == RefOf(1));
  // A removal that finds nothing is reported, and the list is compacted.
  ASSERT_EQ(made_->Add(RefOf(9)), 0);
  // The list holds 1 and 9 while the source asks for 9, the item and the on-demand reference. The
  // 9 is removed before the item is missed and is not put back, so a failed call can leave the
  // list changed.
  EXPECT_EQ(made_->DeleteElementsOf(source), ERR_NX_RANGE);
  EXPECT_EQ(made_->GetNum(), 1u) << "the reference by value went before the object was missed";
  // A failed removal must leave no empty places behind, as callers use every position below
  // GetNum.
  for (u32 i = 0; i < made_->GetNum(); ++i) EXPECT_NE(made_->GetElement(i), nullptr);
}

TEST(CollectionHandles, EitherSideOfAPairDestroysTheOther) {
  // Through the public handle: the internal reference goes with it (the
  // leak checker sees the rest).
  auto* internal = new _NxExecutableReference(new _NxRefReference(RefOf(3)));
  NxReference* handle = internal->GetAPIObj();
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(internal->GetAPIObj(), handle) << "made once";
  // This destroys the internal reference too, so the variable internal dangles until it is
  // assigned again. Only one side of a pair may be deleted.
  delete handle;
  // Through the internal reference: its handle goes with it.
  internal = new _NxExecutableReference(new _NxRefReference(RefOf(3)));
  (void)internal->GetAPIObj();
  delete internal;
  // A cleared handle leaves its internal reference alive.
  internal = new _NxExecutableReference(nullptr);
  handle = internal->GetAPIObj();
  // To destroy the two separately, the link is cut from both sides: the handle forgets its
  // internal reference before it is deleted, and the internal one forgets the handle so that its
  // destructor does not delete it a second time.
  handle->ClearInternalObj();
  delete handle;
  internal->ClearAPIObj();
  delete internal;
  // A handle without a target.
  _NxReference empty(nullptr);
  // The internal reference is on the stack and takes its handle with it at the end of the test.
  // Deleting this handle would try to free a stack object.
  NxReference* bare = empty.GetAPIObj();
  NxRef ref;
  EXPECT_FALSE(bare->IsNxRef());
  EXPECT_FALSE(bare->IsNxObjectPtr());
  EXPECT_FALSE(bare->IsNxOnDemandPtr());
  EXPECT_EQ(bare->GetNxObjectPtr(), nullptr);
  EXPECT_EQ(bare->GetNxOnDemandPtr(), nullptr);
  // The questions and pointer getters answer false or null without a target, but GetNxRef has a
  // result to fill and reports the absence as an error.
  EXPECT_EQ(bare->GetNxRef(ref), ERR_NX_MEMORY);
}

TEST_F(ExecutableCollectionTest, CollectionAndIteratorHandlesDieWithTheirInternalObjects) {
  auto* internal = new _NxIndexedExecutableCollection(&base_, nullptr);
  ASSERT_EQ(internal->Add(RefOf(1)), 0);
  NxExecutableCollection* api = internal->GetAPIObj();
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->GetNum(), 1u);
  auto* it = new _NxExecutableCollectionIterator(internal);
  ASSERT_NE(it->GetAPIObj(), nullptr);
  // The iterator was built on the collection, so it is deleted first, here and in the public form
  // below.
  delete it;  // and its handle
  delete internal;  // and its handle
  auto* handle = new NxExecutableCollection(&base_, nullptr);
  ASSERT_EQ(handle->Add(RefOf(2)), 0);
  NxExecutableCollectionIterator* iterator = new NxExecutableCollectionIterator(*handle);
  delete iterator;
  delete handle;  // the internal collection and its element go too
}

}  // namespace
