// Sets of references loaded on demand: references kept whole (reference
// and binding), copied out, deleted and cleared, and references of another
// transaction refused while the root runs with one per thread.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "inc/nxerror.h"
#include "inc/nxondemand.h"
#include "inc/nxondemandset.h"
#include "inc/nxroot.h"
#include "inc/nxtransaction.h"
#include "inc/nxtransreshandle.h"
#include "nxcore/test/dbapi/fake_resource.h"
#include "nxcore/test/kernel/kernel_test_util.h"

namespace {

NxRef Ref(u32 l) {
  NxRef r;
  r.oid.L = l;
  r.clid = NxClassId(300, 0);
  return r;
}

std::vector<u32> Ids(NxOnDemandSet& set) {
  std::vector<u32> ids;
  for (u32 k = 0; k < set.GetNum(); ++k) ids.push_back(set.ElementAt(k)->GetRef().oid.L);
  return ids;
}

// A resource of the (stand-in) transaction that its handles resolve to.
class ListedResource : public nxtest::FakeResource {
 public:
  explicit ListedResource(NxTransaction* owner = nullptr) {
    SetOwner(owner);  // the item takes the transaction when it is made
    item_ = std::make_unique<NxTransResListItem>(this);
    SetTransResListItem(item_.get());
  }
  ~ListedResource() override {
    SetTransResListItem(nullptr);
    SetOwner(nullptr);  // the transaction does not list the resource
  }

 private:
  std::unique_ptr<NxTransResListItem> item_;
};

TEST(NxOnDemandSet, ReferencesAreKeptWholeCopiedOutAndRemoved) {
  ListedResource resource;
  NxOnDemandSet set(NxCSET, nullptr, 0);
  for (u32 l : {50u, 51u, 52u}) {
    NxOnDemand ref(&resource, Ref(l));
    ASSERT_EQ(set.Append(ref), 0);
  }
  EXPECT_EQ(Ids(set), (std::vector<u32>{50, 51, 52}));
  NxOnDemand out;
  ASSERT_EQ(set.odGet(out, 1, NxSTART, nullptr, nullptr), 0);
  EXPECT_EQ(out.GetRef().oid.L, 51u);
  EXPECT_EQ(out.GetTargetResource(), &resource) << "the binding travels with the element";
  EXPECT_EQ(set.odGet(out, 3, NxSTART, nullptr, nullptr), ERR_NX_RANGE);
  EXPECT_EQ(out.GetRef().oid.L, 51u) << "a failed get leaves the reference";
  ASSERT_EQ(set.Seek(1, NxSTART), 0);
  ASSERT_EQ(set.Delete(0), 0);  // the element at the current position
  EXPECT_EQ(Ids(set), (std::vector<u32>{50, 52}));
  ASSERT_EQ(set.Clear(), 0);
  EXPECT_EQ(set.GetNum(), 0u);
}

TEST(NxOnDemandSet, ASetWithoutElementsTakesNothing) {
  ListedResource resource;
  NxOnDemandSet set(NxSET, nullptr, 0);
  NxOnDemand ref(&resource, Ref(50));
  EXPECT_EQ(set.Append(ref), 0);
  EXPECT_EQ(set.GetNum(), 0u);
  EXPECT_EQ(set.Delete(0), 0);
  EXPECT_EQ(set.Clear(), 0);
}

TEST(NxOnDemandSet, AReferenceOfAnotherTransactionIsRefusedWithOneTransactionPerThread) {
  const int status = nxtest::InChild([] {
    nxtest::StartedKernel kernel;
    if (kernel.result() < 0) return 10;
    NxTransaction first, second;
    ListedResource mine(&first);
    ListedResource theirs(&second);
    int failures = 0;
    const struct {
      NxTransactionBehavior behavior;
      int result;
    } cases[] = {{NxTransactionByThread, ERR_NX_TRANSACTION_DIFFERENT}, {NxTransactionByBase, 0}};
    for (const auto& c : cases) {
      pNIXO->transactionBehavior = c.behavior;
      NxOnDemandSet set(NxCSET, nullptr, 0);
      if (set._Assign(&mine) != 0) failures |= 1;
      NxOnDemand ref(&theirs, Ref(50));
      if (set.Append(ref) != c.result) failures |= 2;
      if (set.GetNum() != (c.result == 0 ? 1u : 0u)) failures |= 4;
    }
    return failures;
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
