// Derived-class lists over a dictionary that counts its look-ups: the
// eager builds, the lazy test with what it stores, the binding to the
// first base class, concurrent tests beside a build, and the base's lists
// after a modification re-parents a class.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include "inc/nxbaseimpl.h"
#include "inc/nxderivedlist.h"
#include "inc/nxmetatype.h"
#include "inc/nxset.h"
#include "nxcore/test/schema/link_dict.h"

namespace {

// A dictionary whose class look-ups by number are counted (atomically:
// concurrent tests ask it from many threads).
class CountingDict : public nxtest::LinkDict {
 public:
  using nxtest::LinkDict::Get;
  int Get(NxMetaType** desc, u32 number) override {
    asked.fetch_add(1, std::memory_order_relaxed);
    auto it = byNumber.find(number);
    *desc = it != byNumber.end() ? it->second : nullptr;
    return *desc != nullptr ? 0 : ERR_NX_NO_CLASSDESC;
  }
  NxMetaPersClass* Class(const char* name, u16 number) {
    NxMetaPersClass* cls = PersClass(name, number);
    byNumber[number] = cls;
    return cls;
  }
  int Asked() const { return asked.load(std::memory_order_relaxed); }

  std::map<u32, NxMetaType*> byNumber;
  std::atomic<int> asked{0};
};

NxClassId Id(NxMetaClass* cls) { return cls->GetDescId(); }

// B with C and D below it and E below both (a diamond); A beside them.
class DerivedListTest : public ::testing::Test {
 protected:
  DerivedListTest() {
    b_ = dict_.Class("B", 500);
    c_ = dict_.Class("C", 501);
    d_ = dict_.Class("D", 502);
    e_ = dict_.Class("E", 503);
    a_ = dict_.Class("A", 504);
    EXPECT_EQ(dict_.Derive(c_, b_), 0);
    EXPECT_EQ(dict_.Derive(d_, b_), 0);
    EXPECT_EQ(dict_.Derive(e_, c_), 0);
    EXPECT_EQ(dict_.Derive(e_, d_), 0);
  }

  CountingDict dict_;
  NxMetaPersClass* a_;
  NxMetaPersClass* b_;
  NxMetaPersClass* c_;
  NxMetaPersClass* d_;
  NxMetaPersClass* e_;
  NxDerivedList list_;
};

TEST_F(DerivedListTest, TheBuiltClassAnswersWithoutAskingTheDictionary) {
  NxDerivedList never;
  EXPECT_EQ(never.IsDerivedFrom(Id(b_), 0), 0);
  EXPECT_EQ(dict_.Asked(), 0);

  ASSERT_EQ(list_.BuildDerivedClassesFrom(b_), 0);
  EXPECT_EQ(list_.IsDerivedFrom(Id(b_), 0), 1);
  EXPECT_EQ(dict_.Asked(), 0);
}

TEST_F(DerivedListTest, TheCompleteBuildEntersEveryClassBelowOnce) {
  ASSERT_EQ(list_.BuildCompleteDerivedClassesFrom(b_), 0);
  for (NxMetaPersClass* cls : {b_, c_, d_, e_}) {
    // The complete build stores each class's own number as its answer.
    EXPECT_EQ(list_.IsDerivedFrom(Id(cls), 0), Id(cls).classNumber);
  }
  EXPECT_EQ(dict_.Asked(), 0);
  EXPECT_EQ(list_.IsDerivedFrom(Id(a_), 0), 0);
  EXPECT_EQ(dict_.Asked(), 1);
}

TEST_F(DerivedListTest, LazyAnswersAreStoredButUnknownClassesAreAskedAgain) {
  ASSERT_EQ(list_.BuildDerivedClassesFrom(b_), 0);
  struct Case {
    NxClassId id;
    unsigned short answer;
    int askedTwice;  // look-ups of the second question
  };
  const Case cases[] = {
      {Id(e_), 1, 0},              // derived through two paths: stored
      {Id(a_), 0, 0},              // unrelated: stored
      {NxClassId(999, 0), 0, 1},   // unknown to the dictionary: not stored
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id.classNumber);
    const int before = dict_.Asked();
    EXPECT_EQ(list_.IsDerivedFrom(c.id, 0), c.answer);
    EXPECT_EQ(dict_.Asked(), before + 1);
    EXPECT_EQ(list_.IsDerivedFrom(c.id, 0), c.answer);
    EXPECT_EQ(dict_.Asked(), before + 1 + c.askedTwice);
  }
}

TEST_F(DerivedListTest, ALaterBuildKeepsTheFirstBaseClassUntilClear) {
  NxMetaPersClass* f = dict_.Class("F", 505);
  EXPECT_EQ(dict_.Derive(f, a_), 0);
  ASSERT_EQ(list_.BuildDerivedClassesFrom(b_), 0);
  ASSERT_EQ(list_.BuildDerivedClassesFrom(a_), 0);
  EXPECT_EQ(list_.IsDerivedFrom(Id(a_), 0), 1);  // entered by the build
  EXPECT_EQ(list_.IsDerivedFrom(Id(f), 0), 0);   // but tested against B
  EXPECT_EQ(list_.IsDerivedFrom(Id(c_), 0), 1);

  list_.Clear();
  EXPECT_EQ(list_.IsDerivedFrom(Id(b_), 0), 0);  // unbound again
  ASSERT_EQ(list_.BuildDerivedClassesFrom(a_), 0);
  EXPECT_EQ(list_.IsDerivedFrom(Id(f), 0), 1);
  EXPECT_EQ(list_.IsDerivedFrom(Id(c_), 0), 0);
}

TEST_F(DerivedListTest, TheBasesListsAnswerByTheNewHierarchyAfterAModification) {
  NxBaseImpl impl(nullptr);
  NxDerivedList* list = impl.GetDerivedList(b_);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->IsDerivedFrom(Id(c_), 0), 1);
  // C is moved below A.
  NxInherit* old = nullptr;
  ASSERT_EQ(c_->GetInherit(old, 0, NxSTART), 0);
  ASSERT_EQ(c_->RemoveInherit(old), 0);
  auto* entry = new NxInherit();
  entry->SetHandle(a_->GetHandle());
  entry->SetClassName(a_->GetTypeName());
  ASSERT_EQ(c_->AppendInherit(entry), 0);
  EXPECT_EQ(impl.GetDerivedList(b_), list);  // unchanged dictionary: as it was
  EXPECT_EQ(list->IsDerivedFrom(Id(c_), 0), 1);
  ++dict_.dbVersion;
  EXPECT_EQ(impl.GetDerivedList(b_), list);  // the same list, answering anew
  EXPECT_EQ(list->IsDerivedFrom(Id(c_), 0), 0);
  EXPECT_EQ(list->IsDerivedFrom(Id(b_), 0), 1);
}

TEST(DerivedListThreads, TestsRunBesideABuildOfTheSameList) {
  CountingDict dict;
  NxMetaPersClass* root = dict.Class("Root", 600);
  constexpr int kThreads = 8;
  constexpr int kPerThread = 24;
  std::vector<NxMetaPersClass*> classes;
  for (int i = 0; i < kThreads * kPerThread; ++i) {
    const std::string name = "Sub" + std::to_string(i);
    NxMetaPersClass* cls = dict.Class(name.c_str(), static_cast<u16>(601 + i));
    if (i % 2 == 0) {
      ASSERT_EQ(dict.Derive(cls, root), 0);  // odd ones are unrelated
    }
    classes.push_back(cls);
  }
  NxDerivedList list;
  ASSERT_EQ(list.BuildDerivedClassesFrom(root), 0);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    if (list.BuildCompleteDerivedClassesFrom(root) != 0) wrong.fetch_add(1);
  });
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 2; ++round) {
        for (int k = 0; k < kPerThread; ++k) {
          const int i = t * kPerThread + k;
          const bool derived = list.IsDerivedFrom(classes[static_cast<size_t>(i)]->GetDescId(), 0) != 0;
          if (derived != (i % 2 == 0)) wrong.fetch_add(1);
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
