// The bases a handle opens itself for references into other databases.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "inc/nxobject.h"
#include "inc/nxobjspace.h"
#include "inc/nxroot.h"
#include "inc/nxtransres.h"
#include "nxcore/test/dbapi/base_test_util.h"
#include "nxcore/test/dbapi/fake_resource.h"
#include "nxcore/test/kernel/fake_base.h"
#include "nxcore/test/kernel/kernel_test_util.h"

using nxtest::FakeBaseScript;
using nxtest::OpenableBase;

namespace {

// Each test starts with a running kernel and a parent handle that is connected in-process and open
// on /d/parent, with no child looked up yet. The tests then drive the parent's look-ups and read
// the effects from the link counts, the parent's child list and the names that FakeBaseScript
// records as destroyed.
class BaseChildrenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(kernel_.result(), 1);
    ASSERT_EQ(parent_.Connect("LOCAL"), 0);
    ASSERT_EQ(parent_.Open("/d/parent", NxOPEN_RW, nullptr, 1), 0);
  }
  // The repair link function is set on the global pNIXO, not on the parent. Passing null here
  // keeps the lambda of one test from outlasting it, and TearDown runs before the members are
  // destroyed, so the kernel is still there to take the call.
  void TearDown() override { (void)pNIXO->SetRepairLink(nullptr); }

  // Members are destroyed in reverse order: the parent goes first, then the kernel, then the
  // fakes. Keep this order, so that the parent never outlives the kernel it is connected to.
  nxtest::FakeBases fakes_;
  nxtest::StartedKernel kernel_{nxtest::ModuleConfig()};
  OpenableBase parent_;
};

TEST_F(BaseChildrenTest, AChildIsOpenedOnceAndHoldsOneLink) {
  int answer = -1;
  NxBase* child = parent_.GetBase("LOCAL", "/d/other", answer);
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(answer, 0);
  EXPECT_EQ(child->GetLinkCount(), 1);
  // An empty server name finds the child that was opened under LOCAL, and the repeated look-up
  // adds no link: the count stays at 1.
  EXPECT_EQ(parent_.GetBase("", "/d/other", answer), child);
  EXPECT_EQ(child->GetLinkCount(), 1);
  EXPECT_EQ(parent_.AddChild(child), ERR_NX_DUPLICATE_ENTRY);

  short freed = -1;
  // A child that holds nothing but the list's one link counts as unused. The call sets the number
  // freed anew each time, so the second call gives 0 and not a running total.
  EXPECT_EQ(parent_.DeleteUnusedChildren(freed), 0);
  EXPECT_EQ(freed, 1);
  EXPECT_EQ(FakeBaseScript::Get().destroyed, std::vector<std::string>{"/d/other"});
  EXPECT_EQ(parent_.DeleteUnusedChildren(freed), 0);
  EXPECT_EQ(freed, 0);
}

TEST_F(BaseChildrenTest, AChildWhoseObjectSpacesHoldObjectsIsKept) {
  int answer = -1;
  NxBase* busy = parent_.GetBase("LOCAL", "/d/busy", answer);
  ASSERT_NE(busy, nullptr);
  ASSERT_NE(parent_.GetBase("LOCAL", "/d/idle", answer), nullptr);
  // The resource ties an object space to the busy child. The idle child gets none, so the two
  // children differ just in what they hold when the unused ones are deleted.
  nxtest::FakeResource resource(busy);
  ASSERT_EQ(busy->AddTransactionResource(&resource), 0);
  NxObjectSpace* space = resource.GetObjectSpace();
  ASSERT_NE(space, nullptr);
  NxObject held;
  NxObjId oid;
  oid.L = 5;
  NxPtr2SurrTuple* tuple = nullptr;
  // The registered object is what keeps the child alive. The tuple that Register hands back shows
  // that the entry was really made.
  space->Register(oid, &held, tuple);
  ASSERT_NE(tuple, nullptr);

  short freed = -1;
  EXPECT_EQ(parent_.DeleteUnusedChildren(freed), 0);
  EXPECT_EQ(freed, 1);
  EXPECT_EQ(FakeBaseScript::Get().destroyed, std::vector<std::string>{"/d/idle"});
  NxBase* found = nullptr;
  EXPECT_EQ(parent_.GetBaseSearch("LOCAL", "/d/busy", found), 0) << "still a child";
  EXPECT_EQ(found, busy);

  // The object leaves its space before the resource leaves the base. With both gone the child
  // holds nothing more, so the next call frees it and its name follows /d/idle in the record.
  EXPECT_EQ(space->UnRegister(oid, &held), 0);
  EXPECT_EQ(busy->RemoveTransactionResource(&resource), 0);
  EXPECT_EQ(parent_.DeleteUnusedChildren(freed), 0);
  EXPECT_EQ(freed, 1);
  EXPECT_EQ(FakeBaseScript::Get().destroyed, (std::vector<std::string>{"/d/idle", "/d/busy"}));
}

TEST_F(BaseChildrenTest, ABaseOpenElsewhereIsNoChild) {
  NxBase* elsewhere = nullptr;
  // The root opens the base first, and here 1 is the answer for success, unlike the 0 of the
  // parent's calls. The parent's later look-up finds that same base and neither lists it as a
  // child nor adds a link.
  ASSERT_EQ(pNIXO->GetBase("LOCAL", "/d/other", 0, elsewhere, NxOPEN_RW, nullptr), 1);
  int answer = -1;
  EXPECT_EQ(parent_.GetBase("LOCAL", "/d/other", answer), elsewhere);
  EXPECT_EQ(answer, 0);
  EXPECT_EQ(elsewhere->GetLinkCount(), 1);
  NxBase* found = nullptr;
  EXPECT_NE(parent_.GetBaseSearch("LOCAL", "/d/other", found), 0);
  EXPECT_EQ(found, nullptr);
  short freed = -1;
  EXPECT_EQ(parent_.DeleteUnusedChildren(freed), 0);
  EXPECT_EQ(freed, 0);
  // The single link came from the root's GetBase, so it is given back to the root and not through
  // the parent.
  EXPECT_EQ(pNIXO->UngetBase(elsewhere), 0);
}

TEST_F(BaseChildrenTest, AMissingDatabaseGoesToTheRepairLinkFunction) {
  // The scripted result makes the open fail after the base object was made. That object must be
  // destroyed again, which the recorded name below proves.
  FakeBaseScript::Get().openResult = ERR_NX_NO_DATABASE;
  int answer = -1;
  EXPECT_EQ(parent_.GetBase("LOCAL", "/d/missing", answer), nullptr);
  EXPECT_EQ(answer, 6);  // the default function's answer
  EXPECT_EQ(FakeBaseScript::Get().destroyed, std::vector<std::string>{"/d/missing"});

  // A function that renames the database has the directory entry moved
  // and hears of the move's result, until it answers other than 1.
  static std::vector<int> errors;
  // The vector is static so that the lambda can reach it without a capture. Being static it also
  // outlives a run of the test, hence the clearing when the test is repeated in one process.
  errors.clear();
  (void)pNIXO->SetRepairLink([](NxString&, NxString& name, int error) {
    // The error is stored before the size is compared. The first call therefore sees size 1 and
    // answers 1, which asks for another try under the new name; the second sees size 2 and answers
    // 7, which ends the tries and becomes the caller's answer.
    errors.push_back(error);
    name = "/d/found";
    return errors.size() == 1 ? 1 : 7;
  });
  EXPECT_EQ(parent_.GetBase("LOCAL", "/d/missing", answer), nullptr);
  EXPECT_EQ(answer, 7);
  // This handle has no administration, so its directory cannot record
  // the move.
  EXPECT_EQ(errors, (std::vector<int>{ERR_NX_NO_DATABASE, ERR_NX_NOT_OPENED}));
}

TEST_F(BaseChildrenTest, CloseAllChildrenEmptiesTheList) {
  int answer = 0;
  ASSERT_NE(parent_.GetBase("LOCAL", "/d/a", answer), nullptr);
  ASSERT_NE(parent_.GetBase("LOCAL", "/d/b", answer), nullptr);
  // The second call further down runs on a list that is already empty and still answers 0, so
  // closing the children twice is allowed.
  EXPECT_EQ(parent_.CloseAllChildren(), 0);
  NxBase* found = nullptr;
  EXPECT_NE(parent_.GetBaseSearch("LOCAL", "/d/a", found), 0);
  EXPECT_EQ(parent_.CloseAllChildren(), 0);
}

// Threads whose first look-ups of child bases race, each over the same
// children in its own order, all get one base per name, and the list holds
// each child once with one link.
TEST_F(BaseChildrenTest, RacingFirstLookUpsListEachChildOnce) {
  const std::vector<std::string> names{"/d/a", "/d/b", "/d/c", "/d/d", "/d/e"};
  constexpr int kThreads = 8;
  // The parent's default transaction, whose lock and watch each new child
  // gets, is made here: its own first making is not what this test races.
  ASSERT_NE(parent_.DefaultTransaction(), nullptr);
  // The rows are sized before the threads start, and a thread writes to its own row alone, so the
  // results need no lock.
  std::vector<std::vector<NxBase*>> seen(kThreads, std::vector<NxBase*>(names.size(), nullptr));
  // The counter is a starting gate: the workers spin until all 8 have arrived, so that their first
  // look-ups overlap instead of running one after another.
  std::atomic<int> ready{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      ++ready;
      while (ready.load() < kThreads) std::this_thread::yield();
      // Even threads walk the names from index 0. Odd ones start further on and wrap round: thread
      // 3 takes 3, 4, 0, 1, 2, and thread 7 starts at 7 % 5 = 2.
      for (size_t i = 0; i < names.size(); ++i) {
        // Half the threads start on the same child, the others each on
        // another one.
        const size_t n = t % 2 == 0 ? i : (i + static_cast<size_t>(t)) % names.size();
        int answer = -1;
        seen[t][n] = parent_.GetBase("LOCAL", names[n].c_str(), answer);
      }
    });
  }
  // The results and the child list are read without a lock from here on, which is sound just
  // because every worker has been joined.
  for (std::thread& worker : workers) worker.join();

  // Counting by pointer shows a double entry as 2. A child that is missing from the list shows as
  // 0, because the look-up by index adds an absent key with that value.
  std::map<NxBase*, int> listed;
  for (const NxBaseListItem* item = parent_.GetChildren()->GetFirst(); item != nullptr;
       item = NxBaseList::GetNext(item)) {
    ++listed[item->base];
  }
  EXPECT_EQ(listed.size(), names.size());
  for (size_t n = 0; n < names.size(); ++n) {
    NxBase* child = seen[0][n];
    ASSERT_NE(child, nullptr) << names[n];
    for (int t = 1; t < kThreads; ++t) EXPECT_EQ(seen[t][n], child) << names[n] << " thread " << t;
    EXPECT_EQ(listed[child], 1) << names[n];
    EXPECT_EQ(child->GetLinkCount(), 1) << names[n];
  }
  short freed = -1;
  EXPECT_EQ(parent_.DeleteUnusedChildren(freed), 0);
  EXPECT_EQ(freed, static_cast<short>(names.size()));
}

TEST_F(BaseChildrenTest, DatabaseIds) {
  short id = -1;
  // A null base and the handle itself both give id 0, the first with 0 as the last argument and
  // the second with 1.
  EXPECT_EQ(parent_.GetDatabaseId(nullptr, id, 0), 0);
  EXPECT_EQ(id, 0);
  EXPECT_EQ(parent_.GetDatabaseId(&parent_, id, 1), 0);
  EXPECT_EQ(id, 0);
}

}  // namespace
