// A class's extent walked through NxAllSet on a local database: the local
// bucket in the base's object manager keeps the extent in the real index
// service, on a data file and an index file under one file transaction
// manager with recovery. The walk (NxSTART 0, then NxCURRENT 1 until the
// end) lists exactly the committed objects, in id order, with the count
// agreeing: as stored, after a reopen, and after a process killed once its
// last commit was logged left the rest to the replay.
#include <gtest/gtest.h>

#include <vector>

#include "inc/nxallset.h"
#include "inc/nxbase.h"
#include "inc/nxerror.h"
#include "inc/nxondemand.h"
#include "inc/nxtransreshandle.h"
#include "indexservice/test/extent_world.h"
#include "storage/test/storage_test_util.h"

namespace service_test {
namespace {

// Knows the database's one class.
class PersonDict : public NxClassDict {
 public:
  explicit PersonDict(PersonClass* cls) : cls_(cls) {}
  using NxClassDict::Get;
  int Get(NxMetaTypeHandle*& handle, const NxClassId& id) override {
    handle = id.classNumber == kClass ? cls_->GetHandle() : nullptr;
    return handle != nullptr ? 0 : ERR_NX_NO_CLASSDESC;
  }

 private:
  PersonClass* cls_;
};

// The extent of the class, as an application's extent class names it.
class PersonExtent : public NxAllSet {
 public:
  explicit PersonExtent(NxBase* base) : NxAllSet(base, nullptr), id_(1, kClass, nullptr) {}
  const NxClassIdentifier& GetDescIdentifier() const override { return id_; }

 private:
  NxClassIdentifier id_;
};

// The database open as a handle would show it: its dictionary knows the
// class, the object manager holds its bucket, and its resource is listed,
// so that what is bound to it finds it.
struct OpenDatabase {
  explicit OpenDatabase(const std::string& directory, bool create = false)
      : db(directory, create, true), dict(&db.person), item(&db.resource) {
    db.world.base.dict = &dict;
    db.world.base.opened = true;
    db.resource.SetTransResListItem(&item);
  }
  ~OpenDatabase() {
    db.resource.SetTransResListItem(nullptr);
    db.world.base.opened = false;
    db.world.base.dict = nullptr;
  }
  Database db;
  PersonDict dict;
  NxTransResListItem item;
};

// What a walk of the extent reads, in order, and the extent's count.
struct Walked {
  std::vector<NxObjId> ids;
  int end = 0;
  int count = -1;
  int countError = 1;
};

Walked WalkExtent(OpenDatabase& open) {
  Walked walked;
  PersonExtent extent(&open.db.world.base);
  NxOnDemand ref;
  int rc = extent.odGet(ref, 0, NxSTART, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
  while (rc == 0) {
    walked.ids.push_back(ref.GetRef().oid);
    rc = extent.odGet(ref, 1, NxCURRENT, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
  }
  walked.end = rc;
  walked.count = static_cast<int>(extent.GetNum(&walked.countError));
  return walked;
}

// The walk lists exactly the model's ids in its order.
void ExpectWalk(OpenDatabase& open, const IdSet& model, const char* when) {
  SCOPED_TRACE(when);
  const Walked walked = WalkExtent(open);
  EXPECT_EQ(walked.end, ERR_NX_RANGE) << "the walk ends past the last element";
  const std::vector<NxObjId> expected(model.begin(), model.end());
  ASSERT_EQ(walked.ids.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_TRUE(walked.ids[i] == expected[i]) << "element " << i;
  }
  EXPECT_EQ(walked.count, static_cast<int>(model.size()));
  EXPECT_EQ(walked.countError, 0);
}

class AllSetOverFiles : public ::testing::Test {
 protected:
  ConfigScope config;
  NxTempDir dir;
};

TEST_F(AllSetOverFiles, TheWalkListsTheCommittedObjectsAlsoAfterAReopen) {
  IdSet model;
  {
    OpenDatabase open(dir.path(), true);
    ASSERT_GE(open.db.openResult, 0);
    ASSERT_EQ(open.db.Store(RandomIds(40, 3, model)), 0);
    // An aborted transaction's objects never join the extent.
    IdSet dropped = model;
    ASSERT_GE(open.db.Store(RandomIds(15, 4, dropped), true), 0);
    ASSERT_EQ(open.db.Store(RandomIds(25, 5, model)), 0);
    ExpectWalk(open, model, "as stored");
  }
  OpenDatabase open(dir.path());
  ASSERT_GE(open.db.openResult, 0);
  ExpectWalk(open, model, "after a reopen");
}

TEST_F(AllSetOverFiles, ACommitLoggedBeforeTheProcessWasKilledIsInTheWalkAfterTheReplay) {
  IdSet model;
  {
    OpenDatabase open(dir.path(), true);
    ASSERT_GE(open.db.openResult, 0);
    ASSERT_EQ(open.db.Store(RandomIds(30, 11, model)), 0);
  }
  IdSet more = model;
  const std::vector<NxObjId> last = RandomIds(12, 12, more);
  ASSERT_TRUE(StoreInKilledChild(dir.path(), config, last));

  OpenDatabase open(dir.path());  // the replay runs here
  ASSERT_GE(open.db.openResult, 0);
  ExpectWalk(open, more, "after the replay");
}

}  // namespace
}  // namespace service_test
