// The new records of one commit kept together on the data file: a
// resource with storage clustering (as a server base's resources run)
// reserves one run of clusters for all of them, so they lie side by side
// past the holes that deleted records left; a resource without it fills
// the holes.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "inc/nxerror.h"
#include "inc/nxtransres.h"
#include "inc/nxtxnmodel.h"
#include "indexservice/test/local_objects_child.h"

namespace local_crash {
namespace {

using example::Item;

constexpr int kHoles = 20;
constexpr int kNew = 20;

class CommitClusters : public LocalSessionTest {
 protected:
  CommitClusters() : LocalSessionTest(ExampleSchema(), &RegisterFactoryTab) {}
};

// Stores items in one committed transaction; their block ids go to `blocks`.
bool StoreItems(Lines& out, NxBase* base, int count, u32 seed, std::vector<Item*>& items) {
  if (!out.Ok("BeginTransaction", base->BeginTransaction(nullptr))) return false;
  for (int i = 0; i < count; ++i) {
    auto* item = new Item();
    item->Fill(seed + static_cast<u32>(i));
    items.push_back(item);
    if (!out.Ok("Assign", item->Assign(base)) || !out.Ok("Store", item->Store())) {
      (void)base->AbortTransaction();  // the failure is reported
      return false;
    }
  }
  return out.Ok("CommitTransaction", base->CommitTransaction());
}

void ForgetAll(std::vector<Item*>& items) {
  for (Item* item : items) (void)item->Forget();
  items.clear();
}

TEST_F(CommitClusters, OneCommitsNewRecordsLieInOneRunOnlyWithStorageClustering) {
  for (bool clustering : {false, true}) {
    SCOPED_TRACE(clustering ? "with storage clustering" : "without");
    ChildEnd end = InSession(config_, [&](Lines& out, Session& session) {
      NxBase* base = session.base();
      // Holes: every second item of a run is deleted again.
      std::vector<Item*> old;
      if (!StoreItems(out, base, 2 * kHoles + 1, 1000, old)) return;
      if (!out.Ok("BeginTransaction", base->BeginTransaction(nullptr))) return;
      u32 highest = 0;
      for (size_t i = 0; i < old.size(); ++i) {
        if (i % 2 == 0) {
          out.Ok("Delete", old[i]->Delete());
        } else {
          highest = std::max(highest, old[i]->GetObjId().B);
        }
      }
      if (!out.Ok("CommitTransaction", base->CommitTransaction())) return;
      ForgetAll(old);

      NxTransactionResource* resource = base->CurrentTransactionResource();
      if (clustering) {
        out.Ok("ModifyModelDesc", resource->ModifyModelDesc(NX_TXN_PROPS_STORAGE_CLUSTERING, 0));
      }
      std::vector<Item*> made;
      if (!StoreItems(out, base, kNew, 5000, made)) return;
      std::vector<u32> blocks;
      for (Item* item : made) blocks.push_back(item->GetObjId().B);
      std::sort(blocks.begin(), blocks.end());
      long inHoles = 0;
      for (u32 b : blocks) inHoles += b < highest ? 1 : 0;
      out.Result("in holes", inHoles);
      out.Result("distinct", static_cast<long>(std::unique(blocks.begin(), blocks.end()) -
                                               blocks.begin()));
      // One run: the gaps between neighbours are the record lengths, all
      // alike for items of one text length.
      long widest = 0;
      for (size_t i = 1; i < blocks.size(); ++i) {
        widest = std::max(widest, static_cast<long>(blocks[i] - blocks[i - 1]));
      }
      out.Result("widest gap", widest);
      out.Result("spread", static_cast<long>(blocks.back() - blocks.front()));
      ForgetAll(made);
      // The reservation ended: later stores go on as before.
      if (clustering) {
        out.Ok("ModifyModelDesc", resource->ModifyModelDesc(0, NX_TXN_PROPS_STORAGE_CLUSTERING));
      }
      std::vector<Item*> later;
      out.Result("later", StoreItems(out, base, 3, 9000, later) ? 1 : 0);
      ForgetAll(later);
    });
    ASSERT_EQ(end.Result("distinct"), kNew) << end.text;
    EXPECT_EQ(end.Result("later"), 1);
    if (clustering) {
      EXPECT_EQ(end.Result("in holes"), 0) << end.text;
      EXPECT_LE(end.Result("spread"), (kNew - 1) * end.Result("widest gap"));
    } else {
      EXPECT_GT(end.Result("in holes"), 0) << "the holes were not reused: the case shows nothing";
    }
  }
}

}  // namespace
}  // namespace local_crash
