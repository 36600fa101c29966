// The index side of transactions through the service: inside a
// shadow-form transaction a change is seen by that transaction alone, its
// abort at the outermost level takes the change back, and its commit with
// the kernel's replay at level 0 puts it into the index file for everyone.
#include <gtest/gtest.h>

#include <string>

#include "inc/nxerror.h"
#include "indexservice/test/service_fixture.h"
#include "storage/test/storage_test_util.h"

namespace service_test {
namespace {

class ServiceTransactions : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(world.CreateDataFile(), 0);
    ASSERT_EQ(world.OpenSession(1), 0);
    ASSERT_EQ(world.CreateMemberIndex("member", member), 0);
    for (i32 n = 1; n <= 10; ++n) ASSERT_EQ(Insert(n), 0);  // at level 0: into the file
    for (TestResource* r : {&a, &b}) {
      r->SetShadow(1);
      r->SetLevel(1);
    }
  }
  void TearDown() override {
    world.base.current = nullptr;
    world.Close();  // before the resources go
  }
  int Insert(i32 n) {
    Strings keys({Key(n)}), data({Datum(static_cast<u64>(n))});
    return world.service->InsertData(member, keys.get(), data.get());
  }
  int CountFor(NxTransactionResource* resource) {
    world.base.current = resource;
    return world.Count(member);
  }
  int InFile() {
    int rc = 0;
    const int n = static_cast<int>(world.Entries(member, rc).size());
    EXPECT_EQ(rc, 0);
    return n;
  }

  ConfigScope config;
  NxTempDir dir;
  ServiceWorld world{dir.path()};
  NxIndexSpec* member = nullptr;
  TestResource a{&world.base}, b{&world.base};
};

TEST_F(ServiceTransactions, AChangeInsideATransactionIsItsOwnUntilTheReplayOfItsCommit) {
  world.base.current = &a;
  ASSERT_EQ(Insert(100), 0);
  EXPECT_EQ(CountFor(&a), 11);
  EXPECT_EQ(CountFor(&b), 10);
  EXPECT_EQ(InFile(), 10);

  // The outermost abort: the resource counts its level down first.
  a.SetLevel(0);
  EXPECT_EQ(world.service->AbortTransaction(&a), 0);
  EXPECT_EQ(CountFor(&a), 10);

  a.SetLevel(1);
  world.base.current = &a;
  ASSERT_EQ(Insert(100), 0);
  a.SetLevel(0);
  EXPECT_EQ(world.service->CommitTransaction(&a), 0);
  EXPECT_EQ(CountFor(&a), 10) << "the commit empties the overlay; the replay writes the file";
  world.base.current = &a;
  ASSERT_EQ(Insert(100), 0);  // the replay at level 0
  EXPECT_EQ(CountFor(&a), 11);
  EXPECT_EQ(CountFor(&b), 11);
  EXPECT_EQ(CountFor(nullptr), 11);
  EXPECT_EQ(InFile(), 11);
}

TEST_F(ServiceTransactions, AnInnerLevelCommitsIntoItsOuterLevelAndAbortsAlone) {
  world.base.current = &a;
  a.SetLevel(2);
  ASSERT_EQ(Insert(200), 0);
  a.SetLevel(1);
  EXPECT_EQ(world.service->CommitTransaction(&a), 0);
  EXPECT_EQ(CountFor(&a), 11);
  a.SetLevel(2);
  world.base.current = &a;
  ASSERT_EQ(Insert(201), 0);
  Strings key({Key(3)});
  ASSERT_EQ(world.service->DeleteData(member, key.get(), nullptr), 0);  // an entry of the file
  EXPECT_EQ(CountFor(&a), 11);
  a.SetLevel(1);
  EXPECT_EQ(world.service->AbortTransaction(&a), 0);
  EXPECT_EQ(CountFor(&a), 11) << "the inner insert and delete are undone, the committed one stays";
  EXPECT_EQ(InFile(), 10);
  EXPECT_EQ(world.service->DeleteTransaction(&a), 0);
  EXPECT_EQ(CountFor(&a), 10);
}

TEST_F(ServiceTransactions, TransactionEndsNeedASession) {
  NxBPlusTreeIndexService closed;
  EXPECT_EQ(closed.CommitTransaction(&a), ERR_NX_INDEX_SESSION_CLOSED);
  EXPECT_EQ(closed.AbortTransaction(&a), ERR_NX_INDEX_SESSION_CLOSED);
  EXPECT_EQ(closed.DeleteTransaction(&a), ERR_NX_INDEX_SESSION_CLOSED);
}

}  // namespace
}  // namespace service_test
