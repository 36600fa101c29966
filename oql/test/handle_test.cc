// Value handles on the OQL test database: elements and the links they
// take and give back, counts, ownership of sets and of the query
// creator's entries, projection sets and the descriptions they register,
// printing, and the typed result view.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "inc/nxallset.h"
#include "inc/nxbase.h"
#include "inc/nxclassbyname.h"
#include "inc/nxerror.h"
#include "inc/nxinit.h"
#include "inc/nxmemberaccessor.h"
#include "inc/nxmetatype.h"
#include "inc/nxobject.h"
#include "inc/nxondemand.h"
#include "inc/nxondemandset.h"
#include "inc/nxoqlerr.h"
#include "inc/nxoqlresult.h"
#include "inc/nxset.h"
#include "inc/nxtypmgr.h"
#include "oql/oqldynreg.h"
#include "oql/oqlextract.h"
#include "oql/oqlform.h"
#include "oql/oqlhandle.h"
#include "oql/oqlqclist.h"
#include "oql/test/oql_classes.h"
#include "oql/test/oql_database.h"
#include "oql/test/oql_test_util.h"

namespace {

using oqltest::Holder;
using oqltest::OqlDatabase;
using oqltest::Pair;

// An on-demand set that counts its live instances.
class CountedSet : public NxOnDemandSet {
 public:
  // The counter belongs to the test and must outlive the set, because the destructor still writes
  // to it.
  CountedSet(NxBase* base, int* alive) : NxOnDemandSet(NxLSET, base, 0), alive_(alive) {
    ++*alive_;
  }
  ~CountedSet() override { --*alive_; }

 private:
  int* alive_;
};

// A query creator's list entry that counts its destruction.
class CountedEntry : public NxQCListObj {
 public:
  // The test gives the entry to one handle, and handedOut starts at 1 to match.
  explicit CountedEntry(int* gone) : gone_(gone) { handedOut = 1; }
  ~CountedEntry() override { ++*gone_; }

 private:
  int* gone_;
};

// The extent of Pair that refuses to hand out its second object.
class RefusingExtent : public NxAllSet {
 public:
  explicit RefusingExtent(NxBase* base) : NxAllSet(base, nullptr) {}
  const NxClassIdentifier& GetDescIdentifier() const override { return Pair::Identifier(); }
  int baseGet(NxObject** out, int pos, NxSeekMode mode, const NxLockSpec* lock,
              const NxWatchSpec* watch) override {
    // Just the absolute seek to position 1 is refused; other seek modes go to the real extent. A
    // test therefore relies on its reader addressing objects by position from the start. The out
    // pointer is cleared so that the reader holds no stale object.
    if (mode == NxSTART && pos == 1) {
      *out = nullptr;
      return ERR_NX_NO_PERMISSION;
    }
    return NxAllSet::baseGet(out, pos, mode, lock, watch);
  }
};

// A handle owning a new o_4b value.
std::unique_ptr<NxOqlBaseTypeHandle> Long(NxBase* base, i32 v, const char* name = nullptr) {
  // The last argument makes the handle responsible for this memory, so callers destroy the handle
  // and leave the value alone.
  void* value = base->GetTypeMgr()->Create(Nx4B_T, 1);
  std::memcpy(value, &v, sizeof v);
  return std::make_unique<NxOqlBaseTypeHandle>(value, Nx4B_T, base, name, 1);
}

// The lookup is made anew on each call, so asking before and after a step shows whether that step
// registered the name.
bool HasDesc(NxBase* base, const char* name) {
  return GetMetaType(base, NxString(name)) != nullptr;
}

// The lines of printed output, without their ends.
std::vector<std::string> Lines(const std::string& text) {
  // CR LF, a lone CR and a lone LF each end one line. "a\r\nb\n" gives "a" and "b": an end at the
  // very end adds no empty line, while an empty line in the middle is kept.
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find_first_of("\r\n", at);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(at, end - at));
    at = end;
    // The pair has to be tested first, or CR LF would count as two ends and add an empty line
    // between. At the end of the text neither branch applies and the loop stops.
    if (text.compare(at, 2, "\r\n") == 0) {
      at += 2;
    } else if (at < text.size()) {
      ++at;
    }
  }
  return lines;
}

// Gives each test a database of its own, so descriptions registered by one test are not there for
// the next. Several tests depend on that when they first assert that a name is missing.
class OqlHandles : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here keeps the test body from running, so the tests use base_ and the
    // descriptions without checking them again.
    ASSERT_EQ(db_.result(), 0) << db_.failed();
    base_ = db_.base();
    extent_.reset(NxAllSet::Make(base_, NxString("Pair")));
    ASSERT_NE(extent_, nullptr);
    // The class descriptions are borrowed from the base; nothing in the fixture deletes them.
    pairClass_ = GetMetaPersClass(base_, NxString("Pair"));
    holderClass_ = GetMetaPersClass(base_, NxString("Holder"));
    ASSERT_NE(pairClass_, nullptr);
    ASSERT_NE(holderClass_, nullptr);
  }

  // The objects of the extent, each held with one link of the caller.
  std::vector<NxObject*> HoldPairs() {
    std::vector<NxObject*> held;
    for (int i = 0; i < OqlDatabase::kPairs; ++i) {
      NxObject* object = nullptr;
      // This has to be EXPECT, because the fatal ASSERT forms return without a value and do not
      // compile in a function that returns one.
      EXPECT_EQ(extent_->Get(object, i, NxSTART), 0);
      held.push_back(object);
    }
    return held;
  }
  void Release(const std::vector<NxObject*>& held) {
    // Gives back the link that HoldPairs took for each object. It has to run while the extent
    // still exists.
    for (NxObject* object : held) (void)extent_->Unget(object);
  }
  // A snapshot of the counts in object order, so that two moments can be compared as whole
  // vectors.
  static std::vector<u32> Links(const std::vector<NxObject*>& objects) {
    std::vector<u32> links;
    for (NxObject* object : objects) links.push_back(object->GetLinkCount());
    return links;
  }

  // Members are destroyed in reverse order, so the extent goes before the database it reads from.
  // Keep db_ declared first.
  OqlDatabase db_;
  NxBase* base_ = nullptr;
  std::unique_ptr<NxAllSet> extent_;
  NxMetaPersClass* pairClass_ = nullptr;
  NxMetaPersClass* holderClass_ = nullptr;
};

TEST_F(OqlHandles, AnObjectHandleIsItsOnlyElementAndItsCopyTakesNoLink) {
  const std::vector<NxObject*> held = HoldPairs();
  NxObject* object = held[1];
  const u32 before = object->GetLinkCount();
  {
    // The final 0 makes the handle not responsible: it relies on the link taken by HoldPairs.
    NxOqlObjectHandle handle(object, base_, 0);
    EXPECT_EQ(handle.GetDesc(), pairClass_);
    // Starts non-null so that the null check after the failed Get proves that Get cleared it.
    NxOqlHandle* element = &handle;
    EXPECT_EQ(handle.Get(element, 1), ERR_NX_RANGE);
    EXPECT_EQ(element, nullptr);
    // A single object acts as a collection of one. The element is a second handle on the same
    // object, not responsible, so the link count stays as it was.
    ASSERT_EQ(handle.Get(element, 0), 0);
    ASSERT_NE(element, nullptr);
    EXPECT_EQ(element->responsible, 0);
    EXPECT_EQ(element->cast2NxObject(), object);
    EXPECT_EQ(handle.Unget(element), 0);
    EXPECT_EQ(object->GetLinkCount(), before);
    // Starts at -1, so the later 0 shows that GetNum wrote it.
    int error = -1;
    EXPECT_EQ(handle.GetNum(&error), 1);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(static_cast<Pair*>(handle.GetVoidPtr())->a, 1);
  }
  EXPECT_EQ(object->GetLinkCount(), before);
  // A responsible handle holds a link of its own while it lives.
  auto* owner = new NxOqlObjectHandle(object, base_, 1);
  EXPECT_EQ(object->GetLinkCount(), before + 1);
  delete owner;
  EXPECT_EQ(object->GetLinkCount(), before);
  Release(held);
}

TEST_F(OqlHandles, RememberAndForgetMoveOneLinkOfTheHeldObject) {
  const std::vector<NxObject*> held = HoldPairs();
  NxObject* object = held[0];
  const u32 before = object->GetLinkCount();
  NxOqlObjectHandle handle(object, base_, 0);
  handle.Remember();
  // Remember takes a link even though the handle was made without responsibility for the object.
  EXPECT_EQ(object->GetLinkCount(), before + 1);
  // Other links remain: the object is forgotten, the handle stays.
  handle.Forget();
  EXPECT_EQ(object->GetLinkCount(), before);
  // Handles without a persistent object are not changed.
  auto value = Long(base_, 1);
  value->Remember();
  value->Forget();
  // Reading the value after Forget shows that it was not freed with the call.
  EXPECT_EQ(*static_cast<i32*>(value->GetVoidPtr()), 1);
  Release(held);
}

TEST_F(OqlHandles, CollectionElementsGiveBackEveryLinkTheyTook) {
  const std::vector<NxObject*> held = HoldPairs();
  const std::vector<u32> before = Links(held);

  // The set is on the heap because refHandle is made responsible for it and deletes it at the end
  // of the test.
  NxOnDemandSet* refs = NxOnDemandSet::Make(base_, NxString("Pair"), NxLSET);
  ASSERT_NE(refs, nullptr);
  for (NxObject* object : held) ASSERT_EQ(refs->Append(object, 1), 0);
  // Taken after the appends, so that links held by the set itself are part of the baseline. The
  // loop below compares with this snapshot.
  const std::vector<u32> inSet = Links(held);
  NxOqlOnDemandSetHandle refHandle(refs, GetMetaOnDemandSet(base_, NxString("Pair"), NxLSET),
                                   base_, 1, nullptr);
  // Not responsible, since extent_ stays with the fixture; a 1 here would delete it twice.
  NxOqlAllSetHandle extentHandle(extent_.get(), base_, 0, nullptr);

  // Both kinds of collection must pass the same checks. The casts give the list one element type.
  for (NxOqlHandle* collection : {static_cast<NxOqlHandle*>(&refHandle),
                                  static_cast<NxOqlHandle*>(&extentHandle)}) {
    int error = -1;
    EXPECT_EQ(collection->GetNum(&error), OqlDatabase::kPairs);
    EXPECT_EQ(error, 0);
    // Every element got and given back, one at a time and all at once.
    std::vector<NxOqlHandle*> elements;
    // All elements are held at the same time before the first is given back, so an implementation
    // that reuses one element handle would fail here.
    for (int i = 0; i < OqlDatabase::kPairs; ++i) {
      NxOqlHandle* element = nullptr;
      ASSERT_EQ(collection->Get(element, i), 0);
      ASSERT_NE(element, nullptr);
      EXPECT_EQ(element->responsible, 1);
      // The value also proves the order: position 2 must give 20.
      EXPECT_EQ(static_cast<Pair*>(element->GetVoidPtr())->bb, 10 * i);
      elements.push_back(element);
    }
    for (NxOqlHandle* element : elements) EXPECT_EQ(collection->Unget(element), 0);
    // Each element was responsible and held a link of its own. A count above the baseline means
    // that an Unget kept a link, one below it that a link was dropped twice.
    EXPECT_EQ(Links(held), inSet);
    NxOqlHandle* element = &extentHandle;
    // The number of pairs is the first position past the end. The pointer starts non-null, so the
    // failed call has to clear it.
    EXPECT_EQ(collection->Get(element, OqlDatabase::kPairs), ERR_NX_RANGE);
    EXPECT_EQ(element, nullptr);
    // On a collection that has its set, giving back null is accepted; a handle without a set
    // answers an error instead.
    EXPECT_EQ(collection->Unget(nullptr), 0);
  }
  Release(held);
  (void)before;
}

TEST_F(OqlHandles, HandlesWithoutWhatTheyNeedAnswerTheirCodes) {
  NxOqlObjectSetHandle noSet(nullptr, nullptr, base_, 0, nullptr);
  NxOqlHandle* element = nullptr;
  EXPECT_EQ(noSet.Get(element, 0), ERR_OQL_HANDLE_EMPTY);
  // The missing set is reported even for a null element, so the handle checks itself first.
  EXPECT_EQ(noSet.Unget(nullptr), ERR_OQL_HANDLE_EMPTY);
  EXPECT_EQ(noSet.Print(nullptr), ERR_OQL_HANDLE_EMPTY);
  NxOqlObjectHandle noObject(nullptr, pairClass_, base_, 0);
  EXPECT_EQ(noObject.Print(nullptr), ERR_OQL_HANDLE_EMPTY);
  NxOqlBaseTypeHandle noValue(nullptr, Nx4B_T, base_, nullptr, 0);
  EXPECT_EQ(noValue.Print(nullptr), ERR_OQL_HANDLE_EMPTY);
  // The size comes from the type id, so it is known without a value. A null name is replaced by a
  // fixed text.
  EXPECT_EQ(noValue.GetSizeOfType(), 4u);
  EXPECT_STREQ(noValue.name.StrGet(), "no_name");
  NxOqlBasicContainerHandle container(nullptr, nullptr, base_, 0, nullptr);
  EXPECT_EQ(container.Get(element, 0), ERR_OQL_HANDLE_EMPTY);
  // With both container and description missing, Get names the container and Print the
  // description, because Print looks for the description first.
  EXPECT_EQ(container.Print(nullptr), ERR_OQL_HANDLE_NO_DESC);

  NxOqlAllSetHandle extent(extent_.get(), base_, 0, nullptr);
  NxExtractionSet* set = nullptr;
  // An extent is refused as an element of a projection, and the out pointer stays null, so the
  // caller has nothing to delete.
  EXPECT_EQ(extent.CreateExtractSet(set, 0), ERR_OQL_ILL_EXTR_SET_TYPE);
  EXPECT_EQ(set, nullptr);
  // The cast names the pointer type, which a bare nullptr would leave open between constructors.
  NxOqlObjectHandle noDesc(nullptr, static_cast<NxMetaPersClass*>(nullptr), base_, 0);
  EXPECT_EQ(noDesc.CreateExtractSet(set, 0), ERR_OQL_HANDLE_NO_DESC);
  EXPECT_EQ(set, nullptr);
}

TEST_F(OqlHandles, AResponsibleSetHandleDeletesItsSetAndItsCreatorEntry) {
  struct Case {
    const char* what;
    bool unsetFirst;
  };
  // Both ways must end alike: set deleted once, entry removed and destroyed once.
  for (const Case& c : {Case{"destroyed with the association", false},
                        Case{"association unset first", true}}) {
    int sets = 0;
    int entriesGone = 0;
    NxQCList list;
    auto* entry = new CountedEntry(&entriesGone);
    list.Insert(entry, VLIST_BACK);
    // The handle takes the set and the association. The entry stays in the list until the
    // association ends, so the list must outlive the handle.
    auto* handle = new NxOqlObjectSetHandle(new CountedSet(base_, &sets), nullptr, base_, 1,
                                            new NxQueryCreatorAssociation(&list, entry));
    // A copy shares the association and owns nothing.
    delete handle->Clone();
    // Deleting the copy must leave set and entry to the original handle.
    EXPECT_EQ(sets, 1) << c.what;
    EXPECT_EQ(list.count, 1) << c.what;
    if (c.unsetFirst) {
      handle->UnsetAssociation();
      // Ending the association removes and destroys the entry at once, while the set lives on with
      // the handle.
      EXPECT_EQ(list.count, 0) << c.what;
      EXPECT_EQ(entriesGone, 1) << c.what;
      EXPECT_EQ(sets, 1) << c.what;
    }
    delete handle;
    EXPECT_EQ(sets, 0) << c.what;
    EXPECT_EQ(list.count, 0) << c.what;
    // Still 1 when the association was unset before: the destructor must not release the entry a
    // second time.
    EXPECT_EQ(entriesGone, 1) << c.what;
  }
}

TEST_F(OqlHandles, ProjectingABasicValueRegistersItsSetDescriptionOnce) {
  // The names must be missing at the start, or the count of new descriptions below would prove
  // nothing.
  for (const char* name : {"o_4bLSet", "o_4bHSet", "o_4bCSet"}) {
    ASSERT_FALSE(HasDesc(base_, name)) << name;
  }
  const u32 before = db_.dict()->NumTypeDescs();
  auto first = Long(base_, 7, "a");
  NxExtractionSet* made = nullptr;
  // The handle serves as a pattern for the type and its value is not added: the three Adds below
  // give three elements, not four.
  ASSERT_EQ(first->CreateExtractSet(made, 0), 0);
  std::unique_ptr<NxExtractionSet> set(made);
  EXPECT_TRUE(HasDesc(base_, "o_4bLSet"));
  EXPECT_EQ(db_.dict()->NumTypeDescs(), before + 1);
  // Each handle is a temporary that frees its value at the end of the statement, so Add has to
  // copy the value.
  for (i32 v : {7, 8, 9}) EXPECT_EQ(set->Add(Long(base_, v).get()), 0);
  std::unique_ptr<NxOqlHandle> result(set->Convert2Printable());
  ASSERT_NE(result, nullptr);
  // Conversion hands the set over to the returned handle. It works once, and the second call gives
  // null instead of a second owner.
  EXPECT_EQ(set->Convert2Printable(), nullptr);
  EXPECT_EQ(result->GetNum(nullptr), 3);
  EXPECT_EQ(result->GetDesc(), GetMetaType(base_, NxString("o_4bLSet")));
  NxOqlHandle* element = nullptr;
  ASSERT_EQ(result->Get(element, 2), 0);
  EXPECT_EQ(*static_cast<i32*>(element->GetVoidPtr()), 9);
  EXPECT_EQ(result->Unget(element), 0);

  // A second projection of the kind finds the description; a projection of
  // the set adds its elements one by one.
  NxExtractionSet* again = nullptr;
  ASSERT_EQ(result->CreateExtractSet(again, 0), 0);
  std::unique_ptr<NxExtractionSet> second(again);
  // Adding a collection handle adds its contents: the copy ends with 3 elements, not with one
  // element that is a set.
  EXPECT_EQ(second->Add(result.get()), 0);
  EXPECT_EQ(db_.dict()->NumTypeDescs(), before + 1);
  std::unique_ptr<NxOqlHandle> copy(second->Convert2Printable());
  EXPECT_EQ(copy->GetNum(nullptr), 3);
}

TEST_F(OqlHandles, ExtractionSetsRefuseWhatTheyCannotHold) {
  auto value = Long(base_, 1);
  NxExtractTypeSet notCreated(base_, nullptr);
  // Constructing an extraction set is not enough. Create or CreateFromDesc has to run before Add,
  // since the inner set does not exist until then.
  EXPECT_EQ(notCreated.Add(value.get()), ERR_OQL_EXTR_SET_NOT_CREATED);
  EXPECT_EQ(notCreated.Convert2Printable(), nullptr);
  NxExtractObjectSet objects(base_);
  EXPECT_EQ(objects.Add(value.get()), ERR_OQL_EXTR_SET_NOT_CREATED);
  // A basic value cannot be the pattern for an object set; Create rejects the wrong kind of
  // handle.
  EXPECT_EQ(objects.Create(value.get()), ERR_OQL_EXTRACT_SET);
  NxExtractPersSet embedded(base_, nullptr);
  EXPECT_EQ(embedded.Add(value.get()), ERR_NX_NOT_IMPL);
  NxExtractTypeSet types(base_, nullptr);
  NxOqlObjectHandle object(nullptr, pairClass_, base_, 0);
  EXPECT_EQ(types.Create(&object), ERR_OQL_EXTRACT_SET);
}

TEST_F(OqlHandles, ProjectingObjectsCollectsThemIntoAReferenceSet) {
  const std::vector<NxObject*> held = HoldPairs();
  NxOqlAllSetHandle extent(extent_.get(), base_, 0, nullptr);
  NxOqlObjectHandle first(held[0], base_, 0);
  NxExtractionSet* made = nullptr;
  ASSERT_EQ(first.CreateExtractSet(made, 0), 0);
  std::unique_ptr<NxExtractionSet> set(made);
  // The handles live for one round each, so the set must keep the objects and not the handles
  // passed to Add.
  for (NxObject* object : held) {
    NxOqlObjectHandle handle(object, base_, 0);
    EXPECT_EQ(set->Add(&handle), 0);
  }
  std::unique_ptr<NxOqlHandle> result(set->Convert2Printable());
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->isNxObjectSet(), 1);
  EXPECT_EQ(result->GetNum(nullptr), OqlDatabase::kPairs);
  // The reference set is destroyed while the caller's links still hold the objects, and only then
  // are those links given back.
  result.reset();
  Release(held);
}

TEST_F(OqlHandles, AReferenceHandleLoadsPrintsAndProjectsItsObject) {
  NxOnDemand ref(db_.pair(2), base_);
  NxMetaOnDemand* desc = GetMetaOnDemand(base_, NxString("Pair"));
  ASSERT_NE(desc, nullptr);
  NxOqlOnDemandHandle handle(&ref, desc, base_, 1);
  // Asking for the pointer loads the referenced object, which the checks below then read.
  ASSERT_NE(handle.GetVoidPtr(), nullptr);
  EXPECT_EQ(static_cast<Pair*>(handle.GetVoidPtr())->bb, 20);
  oqltest::Printer out;
  ASSERT_EQ(handle.Print(&out.console), 0);
  // The last line is the data line, after the headline. A single object is numbered 0, while
  // elements of a set count from 1.
  EXPECT_EQ(Lines(out.capture.out).back(), "|0| 2    | 20   | ");

  NxExtractionSet* made = nullptr;
  ASSERT_EQ(handle.CreateExtractSet(made, 0), 0);
  std::unique_ptr<NxExtractionSet> set(made);
  EXPECT_EQ(set->Add(&handle), 0);
  std::unique_ptr<NxOqlHandle> refs(set->Convert2Printable());
  ASSERT_NE(refs, nullptr);
  // Projecting a reference collects references, so the result is an on-demand set and not an
  // object set.
  EXPECT_EQ(refs->isNxOnDemandSet(), 1);
  EXPECT_EQ(refs->GetNum(nullptr), 1);

  NxOqlOnDemandHandle noDesc(&ref, nullptr, base_, 0);
  // The reference itself is good here; printing and projecting still fail because both need its
  // description.
  EXPECT_EQ(noDesc.Print(&out.console), ERR_OQL_HANDLE_NO_DESC);
  EXPECT_EQ(noDesc.CreateExtractSet(made, 0), ERR_OQL_HANDLE_NO_DESC);
}

TEST_F(OqlHandles, AReferenceSetOfAClassWithoutReferenceTypeRegistersBoth) {
  ASSERT_FALSE(HasDesc(base_, "HolderOnDemand"));
  ASSERT_FALSE(HasDesc(base_, "HolderOnDemandLSet"));
  NxDynamicReg reg(db_.dict());
  NxMetaOnDemandSet* desc = nullptr;
  // Two descriptions are missing, the reference type and the set of it. The one call registers
  // both and returns the set's.
  ASSERT_EQ(reg.CreateDesc(desc, NxString("Holder")), 0);
  ASSERT_NE(desc, nullptr);
  EXPECT_TRUE(HasDesc(base_, "HolderOnDemand"));
  EXPECT_EQ(GetMetaType(base_, NxString("HolderOnDemandLSet")), desc);
  NxMetaOnDemandSet* again = nullptr;
  const u32 count = db_.dict()->NumTypeDescs();
  // A repeated call returns the registered description itself, not an equal copy, and adds nothing
  // to the dictionary.
  ASSERT_EQ(reg.CreateDesc(again, NxString("Holder")), 0);
  EXPECT_EQ(again, desc);
  EXPECT_EQ(db_.dict()->NumTypeDescs(), count);
  // The set made by it holds references to the class.
  std::unique_ptr<NxExtractOnDemandSet> set(new NxExtractOnDemandSet(base_));
  EXPECT_EQ(set->CreateFromDesc(holderClass_), 0);
}

TEST_F(OqlHandles, AContainerDescriptionIsRegisteredOnceByItsElement) {
  NxDynamicReg reg(db_.dict());
  NxMetaPersContainer* desc = nullptr;
  ASSERT_EQ(reg.CreateDesc(desc, NxString("Pair"), nullptr), 0);
  ASSERT_NE(desc, nullptr);
  // The blanks around the angle brackets are part of the name; the lookup by which a repeated call
  // finds the description depends on this exact spelling.
  EXPECT_EQ(GetMetaType(base_, NxString("d_Collection < Pair >")), desc);
  const u32 count = db_.dict()->NumTypeDescs();
  NxMetaPersContainer* again = nullptr;
  ASSERT_EQ(reg.CreateDesc(again, NxString("Pair"), nullptr), 0);
  EXPECT_EQ(again, desc);
  EXPECT_EQ(db_.dict()->NumTypeDescs(), count);
}

TEST_F(OqlHandles, AFailedRegistrationLeavesNoDescriptionBehind) {
  NxDynamicReg none(nullptr);
  NxMetaTypeSet* types = nullptr;
  // Without a dictionary there is nothing to register in, and the call answers -1.
  EXPECT_EQ(none.CreateDesc(types, Nx4B_T), -1);
  const u32 before = db_.dict()->NumTypeDescs();
  NxDynamicReg reg(db_.dict());
  // No class Nobody: linking the new description fails.
  NxMetaPersClassSet* objects = nullptr;
  // The description is already being registered when linking fails, so it has to be taken back.
  // The null pointer, the missing names and the unchanged count below check that together.
  EXPECT_LT(reg.CreateDesc(objects, NxString("Nobody")), 0);
  EXPECT_EQ(objects, nullptr);
  NxMetaNonPersClassSet* embedded = nullptr;
  EXPECT_LT(reg.CreateDesc(embedded, NxString("Nobody")), 0);
  EXPECT_EQ(embedded, nullptr);
  EXPECT_FALSE(HasDesc(base_, "NobodyIndirectLSet"));
  EXPECT_FALSE(HasDesc(base_, "NobodyLSet"));
  EXPECT_EQ(db_.dict()->NumTypeDescs(), before);
}

TEST_F(OqlHandles, TwoThreadsProjectingIntoOneMissingDescriptionRegisterItOnce) {
  ASSERT_FALSE(HasDesc(base_, "o_2bLSet"));
  const u32 before = db_.dict()->NumTypeDescs();
  NxMetaTypeSet* found[2] = {nullptr, nullptr};
  int codes[2] = {-1, -1};
  std::vector<std::thread> threads;
  // Each thread writes its own slot in both arrays, so the results need no lock. They are read
  // after the joins.
  for (int t = 0; t < 2; ++t) {
    // The index is captured by value because the loop variable changes while the threads run.
    threads.emplace_back([this, t, &found, &codes] {
      (void)InitNIXOThread();
      // Each thread has its own registrar on one shared dictionary, so whatever keeps the two
      // apart cannot live in the registrar object.
      NxDynamicReg reg(db_.dict());
      codes[t] = reg.CreateDesc(found[t], Nx2B_T);
      (void)DeinitNIXOThread();
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(codes[0], 0);
  EXPECT_EQ(codes[1], 0);
  EXPECT_NE(found[0], nullptr);
  // Whichever thread comes second must get the description registered by the first.
  EXPECT_EQ(found[0], found[1]);
  EXPECT_EQ(db_.dict()->NumTypeDescs(), before + 1);
}

// ---------------------------------------------------------------------------
// Printing.

TEST_F(OqlHandles, AFormHasAColumnPerMemberAndAThreeLineHeadline) {
  NxObjectForm form(base_);
  ASSERT_EQ(form.Create(pairClass_, 0, 0), 0);
  ASSERT_EQ(form.count, 2);
  // The width is the longer of name and type plus a blank on each side: "o_4b" has 4 characters,
  // which gives 6.
  EXPECT_EQ(form.GetColWidth(0), 6);
  EXPECT_EQ(form.GetColWidth(1), 6);
  // Builds the text from the columns present, so it comes after Create.
  form.BuildHeadline();
  EXPECT_EQ(Lines(form.headline.StrGet()),
            (std::vector<std::string>{"|    | a    | bb   | ", "|    | o_4b | o_4b | ",
                                      "|----|------|------|"}));

  struct Case {
    const char* what;
    u16 arrays;
    std::vector<std::string> names;
    std::vector<std::string> types;
  };
  // The third argument of each case decides how the array member is shown: with 0 it is one column
  // typed o_4b[3], with 1 it becomes three columns, so Holder has 2 or 4 columns.
  for (const Case& c : {Case{"array as one column", 0, {"a", "pair"}, {"o_4b[3]", "Pair*"}},
                        Case{"array expanded", 1, {"a[0]", "a[1]", "a[2]", "pair"},
                             {"o_4b", "o_4b", "o_4b", "Pair*"}}}) {
    NxObjectForm holder(base_);
    ASSERT_EQ(holder.Create(holderClass_, c.arrays, 0), 0) << c.what;
    std::vector<std::string> names;
    std::vector<std::string> types;
    for (int i = 0; i < holder.count; ++i) {
      names.push_back(holder.columns[i].name.StrGet());
      types.push_back(holder.columns[i].type.StrGet());
    }
    EXPECT_EQ(names, c.names) << c.what;
    EXPECT_EQ(types, c.types) << c.what;
  }

  NxObjectForm full(nullptr);
  // Without a base Create fails and leaves the form empty, which lets the loop below count from
  // zero.
  EXPECT_EQ(full.Create(pairClass_, 0, 0), ERR_OQL_FATAL);
  for (int i = 0; i < 99; ++i) ASSERT_EQ(full.AddCol(NxString("c"), NxString("t")), 0) << i;
  // A form takes 99 columns. The hundredth is refused with -1 and the count does not move.
  EXPECT_EQ(full.AddCol(NxString("c"), NxString("t")), -1);
  EXPECT_EQ(full.count, 99);
}

TEST_F(OqlHandles, ObjectsPrintAsLinesOfTheirForm) {
  oqltest::Printer out;
  NxOqlAllSetHandle extent(extent_.get(), base_, 0, nullptr);
  ASSERT_EQ(extent.Print(&out.console), 0);
  EXPECT_EQ(Lines(out.capture.out),
            (std::vector<std::string>{"|    | a    | bb   | ", "|    | o_4b | o_4b | ",
                                      "|----|------|------|", "|1| 0    | 0    | ",
                                      "|2| 1    | 10   | ", "|3| 2    | 20   | "}));

  // A reference member prints the referenced object's id; a null one zeros.
  Holder detached;
  NxOqlObjectHandle holder(&detached, holderClass_, base_, 0);
  oqltest::Printer zero;
  ASSERT_EQ(holder.Print(&zero.console), 0);
  // Texts are cut to their column.
  EXPECT_EQ(Lines(zero.capture.out).back(), "|0| array   | (0/0#0| ");
  NxObjectForm wide(base_);
  ASSERT_EQ(wide.Create(holderClass_, 0, 0), 0);
  // At width 10 the 7 characters of the id fit, with one blank before and two after.
  wide.SetColWidth(1, 10);
  // The capture keeps adding to its text, so it is emptied before the next print.
  zero.capture.out.clear();
  ASSERT_EQ(holder.Print(&zero.console, &wide), 0);
  EXPECT_EQ(Lines(zero.capture.out).back(), "|0| array   | (0/0#0)  | ");
  NxFlatPrt printer(base_, &zero.console);
  NxObject* none = nullptr;
  NxObjectForm form(base_);
  ASSERT_EQ(form.AddCol(NxString("pointer"), NxString("Pair*")), 0);
  // The printer takes its column widths from the form, so this is set before the member is
  // handled. "pointer" gives a width of 9, to which "empty" is filled up.
  printer.form = &form;
  zero.capture.out.clear();
  // The call gets the address of the pointer, as it would the address of a member, and a null
  // pointer prints as a word.
  EXPECT_EQ(printer.HandleNxObjectPtr(&none, pairClass_), 0);
  EXPECT_EQ(zero.capture.out, "| empty   | ");
}

TEST_F(OqlHandles, AnObjectThatMayNotBeReadIsAnErrorLineAndPrintingGoesOn) {
  RefusingExtent refusing(base_);
  NxOqlAllSetHandle extent(&refusing, base_, 0, nullptr);
  oqltest::Printer out;
  // A refused object does not make Print fail, so a caller cannot learn of it from the result.
  EXPECT_EQ(extent.Print(&out.console), 0);
  const std::vector<std::string> lines = Lines(out.capture.out);
  // Three headline lines and one line for each of the three objects, the refused one included.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[3], "|1| 0    | 0    | ");
  // The line keeps its number, so the later objects are still numbered by position. The message
  // follows without a column, with the code returned by the extent.
  EXPECT_EQ(lines[4], "|2could not get object, err=-2310| ");
  EXPECT_EQ(lines[5], "|3| 2    | 20   | ");
}

TEST_F(OqlHandles, AValueSetPrintsALinePerElement) {
  NxExtractTypeSet set(base_, nullptr);
  // The name of the pattern handle becomes the column head; the handles added below have no name.
  auto first = Long(base_, 5, "n");
  ASSERT_EQ(set.Create(first.get()), 0);
  for (i32 v : {5, 6, 7}) ASSERT_EQ(set.Add(Long(base_, v).get()), 0);
  std::unique_ptr<NxOqlHandle> values(set.Convert2Printable());
  oqltest::Printer out;
  ASSERT_EQ(values->Print(&out.console), 0);
  EXPECT_EQ(Lines(out.capture.out),
            (std::vector<std::string>{"|    | n    | ", "|    | o_4b | ", "|----|------|",
                                      "|1| 5    | ", "|2| 6    | ", "|3| 7    | "}));
  oqltest::Printer one;
  ASSERT_EQ(first->Print(&one.console), 0);
  EXPECT_EQ(Lines(one.capture.out).back(), "|0| 5    | ");
}

TEST_F(OqlHandles, ASetOfClassObjectsHandsOutCopiesAndPrintsALinePerElement) {
  NxMetaNonPersClass* point = GetMetaNonPersClass(base_, NxString("Point"));
  ASSERT_NE(point, nullptr);
  ASSERT_FALSE(HasDesc(base_, "PointLSet"));
  NxExtractNonPersSet set(base_, nullptr);
  // Created from the class description alone, so no sample object is needed.
  ASSERT_EQ(set.CreateFromDesc(point), 0);
  EXPECT_TRUE(HasDesc(base_, "PointLSet"));
  for (i32 i = 1; i <= 3; ++i) {
    // The handle is responsible for its buffer and frees it at the end of the round, so Add has to
    // copy the object.
    NxOqlNPObjectHandle value(NxOqlNPObjectHandle::MakeBuffer(point, base_, 0), 0, point, base_,
                              1);
    // The buffer is raw memory to the test, so members are written by name through the class
    // description.
    NxMemberAccessor x(value.data, point, NxString("x"));
    ASSERT_EQ(x.Set(i), 0);
    NxMemberAccessor y(value.data, point, NxString("y"));
    ASSERT_EQ(y.Set(-i), 0);
    ASSERT_EQ(set.Add(&value), 0);
  }
  std::unique_ptr<NxOqlHandle> points(set.Convert2Printable());
  ASSERT_NE(points, nullptr);
  EXPECT_EQ(points->GetNum(nullptr), 3);
  NxOqlHandle* element = nullptr;
  ASSERT_EQ(points->Get(element, 1), 0);
  ASSERT_NE(element->cast2NxOqlNPObjectHandle(), nullptr);
  // The element is not responsible, but it still has to be given back with Unget.
  EXPECT_EQ(element->responsible, 0);
  EXPECT_EQ(element->GetDesc(), point);
  i32 x = 0;
  ASSERT_EQ(NxMemberAccessor(element->GetVoidPtr(), point, NxString("x")).Get(x), 0);
  // Position 1 holds the object made with i = 2.
  EXPECT_EQ(x, 2);
  EXPECT_EQ(points->Unget(element), 0);
  EXPECT_EQ(points->Get(element, 3), ERR_NX_RANGE);
  EXPECT_EQ(element, nullptr);

  // Projecting the set again copies every element into a set of the kind.
  NxExtractionSet* made = nullptr;
  ASSERT_EQ(points->CreateExtractSet(made, 0), 0);
  std::unique_ptr<NxExtractionSet> again(made);
  // The set is added object by object, so the copy has 3 elements.
  ASSERT_EQ(again->Add(points.get()), 0);
  std::unique_ptr<NxOqlHandle> copies(again->Convert2Printable());
  EXPECT_EQ(copies->GetNum(nullptr), 3);

  oqltest::Printer out;
  ASSERT_EQ(points->Print(&out.console), 0);
  EXPECT_EQ(Lines(out.capture.out),
            (std::vector<std::string>{"|    | x    | y    | ", "|    | o_4b | o_4b | ",
                                      "|----|------|------|", "|1| 1    | -1   | ",
                                      "|2| 2    | -2   | ", "|3| 3    | -3   | "}));
}

// ---------------------------------------------------------------------------
// Results.

TEST_F(OqlHandles, AResultWithoutHandleAnswersNothing) {
  NxOqlResult empty(nullptr);
  EXPECT_EQ(empty.cast2NxObject(), nullptr);
  EXPECT_EQ(empty.cast2NxSet(), nullptr);
  EXPECT_EQ(empty.GetVoidPtr(), nullptr);
  EXPECT_EQ(empty.GetDesc(), nullptr);
  EXPECT_EQ(empty.isCollection(), 0);
  EXPECT_EQ(empty.isBaseType(), 0);
  EXPECT_EQ(empty.Print(nullptr), -1);
  // 100 is also the answer for handles that hold something other than a basic value, as the table
  // in the next test shows.
  EXPECT_EQ(empty.GetTypeId(), 100);
}

TEST_F(OqlHandles, AResultAnswersAsItsHandleKind) {
  const std::vector<NxObject*> held = HoldPairs();
  int alive = 0;
  // The reference and the value set live on the stack, so their handles in the table are not
  // responsible for them.
  NxOnDemand ref(held[0], 0);
  NxSet values(NxDIRECT, base_);
  // Both set kinds built from CountedSet hold the same class of set. They must still answer
  // differently, because the kind of the handle decides and not the class of the set.
  const struct {
    const char* what;
    NxOqlHandle* handle;
    const char* is;  // the one question answered 1, of object, ondemand,
                     // objectset, allset, set, ondemandset, base, np
    int collection;
    int typeId;
  } cases[] = {
      {"object", new NxOqlObjectHandle(held[0], base_, 0), "object", 0, 100},
      {"reference", new NxOqlOnDemandHandle(&ref, nullptr, base_, 0), "ondemand", 0, 100},
      {"object set", new NxOqlObjectSetHandle(new CountedSet(base_, &alive), nullptr, base_, 1,
                                              nullptr),
       "objectset", 1, 100},
      {"extent", new NxOqlAllSetHandle(extent_.get(), base_, 0, nullptr), "allset", 1, 100},
      {"value set", new NxOqlSetHandle(&values, nullptr, base_, nullptr, 0), "set", 1, 100},
      {"reference set", new NxOqlOnDemandSetHandle(new CountedSet(base_, &alive), nullptr, base_,
                                                   1, nullptr),
       "ondemandset", 1, 100},
      {"basic value", Long(base_, 3).release(), "base", 0, Nx4B_T},
      {"buffer", new NxOqlNPObjectHandle(nullptr, 0, nullptr, base_, 0), "np", 0, 100},
  };
  for (const auto& c : cases) {
    // The result takes the handle over and deletes it at the end of the round, which is why the
    // table's handles are not deleted elsewhere.
    NxOqlResult result(c.handle);
    const std::string is = c.is;
    // The answers are compared with true and false as numbers, so they have to be exactly 1 or 0.
    EXPECT_EQ(result.isNxObject(), is == "object") << c.what;
    EXPECT_EQ(result.isNxOnDemand(), is == "ondemand") << c.what;
    EXPECT_EQ(result.isNxObjectSet(), is == "objectset") << c.what;
    EXPECT_EQ(result.isNxAllSet(), is == "allset") << c.what;
    EXPECT_EQ(result.isNxSet(), is == "set") << c.what;
    EXPECT_EQ(result.isNxOnDemandSet(), is == "ondemandset") << c.what;
    EXPECT_EQ(result.isBaseType(), is == "base") << c.what;
    EXPECT_EQ(result.isNonPersistentObject(), is == "np") << c.what;
    EXPECT_EQ(result.isCollection(), c.collection) << c.what;
    EXPECT_EQ(static_cast<u8>(result.GetTypeId()), c.typeId) << c.what;
    // A cast gives a pointer just for its own kind and null otherwise, so a caller may use it as
    // the test.
    EXPECT_EQ(result.cast2NxObject() != nullptr, is == "object") << c.what;
    EXPECT_EQ(result.cast2NxOnDemand() != nullptr, is == "ondemand") << c.what;
    EXPECT_EQ(result.cast2NxAllSet() != nullptr, is == "allset") << c.what;
    EXPECT_EQ(result.cast2NxSet() != nullptr, is == "set") << c.what;
    EXPECT_EQ(result.cast2NxOnDemandSet() != nullptr, is == "ondemandset") << c.what;
    EXPECT_EQ(result.cast2NxObjectSet() != nullptr, is == "objectset") << c.what;
  }
  // Both counted sets are gone: deleting the result deleted the handle, and the responsible handle
  // its set.
  EXPECT_EQ(alive, 0);

  // A result told to keep its value leaves the set alive.
  auto* kept = new CountedSet(base_, &alive);
  {
    NxOqlResult result(new NxOqlObjectSetHandle(kept, nullptr, base_, 1, nullptr));
    // Overrides the responsibility given to the handle: the result still goes away, but the set
    // stays and the test has to delete it.
    result.AutoDeleteResultValue(0);
  }
  EXPECT_EQ(alive, 1);
  delete kept;
  Release(held);
}

}  // namespace
