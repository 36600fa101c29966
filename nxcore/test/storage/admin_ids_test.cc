// Object ids of the in-process administration on real files: blocks for
// other parties come from the top of the id space, never reach the ids of
// the upward region, and no id goes out twice, across reopens and a killed
// process.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "inc/nxerror.h"
#include "nxcore/inc/nxtempsurrs.h"
#include "nxcore/test/shell/switch_fixture.h"
#include "storage/test/storage_test_util.h"

namespace {

using nxtest::SwitchDb;

// Joins the two halves of an id into one number so that the tests can calculate with ids: H = 1
// and L = 2 give 0x100000002.
u64 Value(const NxObjId& id) { return (static_cast<u64>(id.H) << 32) | id.L; }

// The inverse of Value for numbers of up to 48 bits; higher bits are cut off by the cast to 16
// bits.
NxObjId IdOf(u64 value) {
  NxObjId id;
  id.L = static_cast<u32>(value);
  id.H = static_cast<u16>(value >> 32);
  return id;
}

// Downward fetches begin directly below this id, so the first ten ids fetched start at kTempStart
// - 10.
const u64 kTempStart = Value(StartOfTempSurrs());

// A database whose administration takes its ids from the switch.
struct IdDb : SwitchDb {
  explicit IdDb(const std::string& physical) : SwitchDb(physical) {}
  // Hands the result through unchanged. A warning counts as success, so a database that was
  // recovered while opening gets its switch too; after an error nothing is attached.
  int Attach(int rc) {
    if (rc >= 0) admin.SetReplicatorSwitch(sw.get());
    return rc;
  }
  int CreateAttached() { return Attach(Create()); }
  int OpenAttached() { return Attach(Open()); }
  // One committed fetch from the top.
  int Fetch(NxObjId& first, short count) {
    int rc = Begin();
    if (rc < 0) return rc;
    rc = admin.FetchLocalSurrs(first, count);
    // If the fetch failed, its error is returned and the result of the abort is dropped; otherwise
    // the commit decides.
    const int end = rc < 0 ? Abort() : Commit();
    return rc < 0 ? rc : end;
  }
  // The upper end of the free window, which downward fetches lower. NextReserve reads the lower
  // end from the same call.
  u64 LastFetchable() {
    NxObjId first, last;
    EXPECT_EQ(admin.GetCurrentObjectIdSettings(first, last), 0);
    return Value(last);
  }
  // Shrinks the free window to first .. last in a committed transaction.
  int Window(u64 first, u64 last) {
    int rc = Begin();
    if (rc < 0) return rc;
    rc = admin.InitializeObjectIdSettings(IdOf(first), IdOf(last));
    const int end = rc < 0 ? Abort() : Commit();
    return rc < 0 ? rc : end;
  }
  u64 NextReserve() {
    NxObjId first, last;
    EXPECT_EQ(admin.GetCurrentObjectIdSettings(first, last), 0);
    return Value(first);
  }
};

// The directory is declared before the path because the constructor derives the path from it.
class AdminIdsTest : public ::testing::Test {
 protected:
  AdminIdsTest() : physical_(dir_.File("db")) {}
  NxTempDir dir_;
  std::string physical_;
};

// A fetch answers the lowest id of its block: ten ids are kTempStart - 10 to kTempStart - 1. After
// two such blocks the next free id is kTempStart - 21, and the reopened database must go on
// exactly there.
TEST_F(AdminIdsTest, FetchesComeFromBelowTheTemporaryRegionDownwardAndPersist) {
  {
    IdDb db(physical_);
    ASSERT_EQ(db.CreateAttached(), 0);
    NxObjId first;
    ASSERT_EQ(db.Fetch(first, 10), 0);
    EXPECT_EQ(Value(first), kTempStart - 10);
    ASSERT_EQ(db.Fetch(first, 10), 0);
    EXPECT_EQ(Value(first), kTempStart - 20);
    EXPECT_EQ(db.LastFetchable(), kTempStart - 21);
    ASSERT_EQ(db.Close(), 0);
  }
  IdDb db(physical_);
  ASSERT_EQ(db.OpenAttached(), 0);
  EXPECT_EQ(db.LastFetchable(), kTempStart - 21);
  NxObjId first;
  ASSERT_EQ(db.Fetch(first, 1), 0);
  EXPECT_EQ(Value(first), kTempStart - 21);
  ASSERT_EQ(db.Close(), 0);
}

TEST_F(AdminIdsTest, BadCountsAndFetchesReachingTheUpwardRegionChangeNothing) {
  IdDb db(physical_);
  ASSERT_EQ(db.CreateAttached(), 0);
  // The window is made small, 151 ids, so that a few fetches are enough to reach its lower end.
  const u64 low = db.NextReserve() + 1000;
  ASSERT_EQ(db.Window(low, low + 150), 0);

  // Another party's ids from the switch's reserve raise the stored first
  // user id to low + 100, while this administration's block is still empty.
  NxObjId taken;
  ASSERT_EQ(db.Ids(taken, 3), 0);
  ASSERT_EQ(Value(taken), low);

  struct Case {
    short count;
    int rc;
  };
  // The cases build on each other. From last = low + 150, a block of 60 would start at low + 91
  // and one of 51 at low + 100, the first user id itself; both are refused. A block of 50 starts
  // at low + 101 and is granted, which leaves low + 100 as the last id, so that even one more is
  // refused.
  const Case cases[] = {
      {0, ERR_NX_ILLEGAL_USE},
      {-4, ERR_NX_ILLEGAL_USE},
      {60, ERR_NX_OUT_OF_OBJECT_IDENTIFIERS},  // into the reserved ids
      {51, ERR_NX_OUT_OF_OBJECT_IDENTIFIERS},  // up to the first user id
      {50, 0},                                 // just above it
      {1, ERR_NX_OUT_OF_OBJECT_IDENTIFIERS},
  };
  u64 last = low + 150;
  for (const Case& c : cases) {
    // Preset to an id that is not null, so the check below proves that a refusal clears the
    // output.
    NxObjId first = IdOf(7);
    EXPECT_EQ(db.Fetch(first, c.count), c.rc) << c.count;
    if (c.rc == 0) {
      EXPECT_EQ(Value(first), last - static_cast<u64>(c.count) + 1);
      last -= static_cast<u64>(c.count);
    } else {
      EXPECT_TRUE(first.IsNull()) << c.count;
    }
    // Checked after the refusals as well: a failed fetch must not move the upper end.
    EXPECT_EQ(db.LastFetchable(), last) << c.count;
  }
  ASSERT_EQ(db.Close(), 0);
}

TEST_F(AdminIdsTest, TheWindowOnlyShrinks) {
  IdDb db(physical_);
  ASSERT_EQ(db.CreateAttached(), 0);
  const u64 next = db.NextReserve();
  const u64 last = db.LastFetchable();
  // Passing the current first id again is refused, whereas the accepted call further down shows
  // that the last id may stay the same.
  EXPECT_EQ(db.Window(next, last), ERR_NX_ILLEGAL_PARAMETER) << "first must move up";
  EXPECT_EQ(db.Window(next + 5, last + 1), ERR_NX_ILLEGAL_PARAMETER) << "last must not grow";
  EXPECT_EQ(db.NextReserve(), next);
  EXPECT_EQ(db.Window(next + 5, last), 0);
  EXPECT_EQ(db.NextReserve(), next + 5);
  NxObjId id;
  ASSERT_GE(db.Begin(), 0);
  ASSERT_EQ(db.admin.GetNextSurr(id), 0);
  ASSERT_GE(db.Commit(), 0);
  EXPECT_EQ(Value(id), next + 5) << "the administration's block follows the new first id";
  ASSERT_EQ(db.Close(), 0);
}

TEST_F(AdminIdsTest, AReconnectingClientsIdsMoveTheFirstIdUnlessThisServerHandedOutIds) {
  {
    IdDb db(physical_);
    ASSERT_EQ(db.CreateAttached(), 0);
    NxObjId taken;
    ASSERT_EQ(db.Ids(taken, 1), 0);
    ASSERT_EQ(db.Close(), 0);
  }
  IdDb reopened(physical_);
  ASSERT_EQ(reopened.OpenAttached(), 0);
  // This server has handed out nothing since the reopen, although an id went out in the earlier
  // session. Only in this state may a client's id move the mark.
  const u64 mark = reopened.NextReserve();
  NxObjId none;
  EXPECT_EQ(reopened.admin.CompareSurrOfClientWithServer(none), 0);
  NxObjId below = IdOf(mark - 1);
  EXPECT_EQ(reopened.admin.CompareSurrOfClientWithServer(below), 0);
  EXPECT_EQ(reopened.NextReserve(), mark) << "a client behind the mark changes nothing";

  ASSERT_GE(reopened.Begin(), 0);
  NxObjId client = IdOf(mark + 500);
  ASSERT_EQ(reopened.admin.CompareSurrOfClientWithServer(client), 0);
  ASSERT_GE(reopened.Commit(), 0);
  // The client may still hold ids of the block its last id came from, so a whole block is skipped:
  // the next id is the client's id plus the block size plus one.
  const u64 moved = mark + 500 + NxADMIN_SURR_BLOCK_SIZE + 1;
  EXPECT_EQ(reopened.NextReserve(), moved);
  ASSERT_GE(reopened.Begin(), 0);
  NxObjId id;
  ASSERT_EQ(reopened.admin.GetNextSurr(id), 0);
  ASSERT_GE(reopened.Commit(), 0);
  EXPECT_EQ(Value(id), moved) << "the next id lies past the client's block";

  // This server has handed out ids now: a second client may collide.
  reopened.resource.SetOpenAccessMode(NxOPEN_RW);
  NxObjId late = IdOf(moved + 10);
  EXPECT_EQ(reopened.admin.CompareSurrOfClientWithServer(late),
            ERR_NX_FAILOVER_SURROGATE_MISMATCH);
  // The mismatch costs the resource its write access, so the test sets the mode again before it
  // closes the database.
  EXPECT_EQ(reopened.resource.MayModify(), 0) << "the resource loses write access";
  EXPECT_EQ(reopened.admin.PreventTidSidModChange(1), 0);
  EXPECT_EQ(reopened.admin.PreventTidSidModChange(0), 0);
  reopened.resource.SetOpenAccessMode(NxOPEN_RW);
  ASSERT_EQ(reopened.Close(), 0);
  NxLocalAdmin unattached;
  // An administration made without a database cannot carry out the request and answers an error,
  // unlike the attached one above.
  EXPECT_EQ(unattached.PreventTidSidModChange(1), ERR_NX_INTERNAL_ERROR);
}

// A count of zero is refused before any transaction is begun, and the output id is cleared. A
// valid fetch takes the same path as the administration's own and so starts at kTempStart - 4.
TEST(AdminIdFactories, LocalFactoryFetchesThroughTheBaseAndDisallowRefuses) {
  NxTempDir dir;
  IdDb db(dir.File("db"));
  ASSERT_EQ(db.CreateAttached(), 0);
  NxSurrogateFactoryImplLocal local(&db.db);
  NxObjId first = IdOf(3);
  EXPECT_EQ(local.FetchSurrogates(first, 0), ERR_NX_ILLEGAL_USE);
  EXPECT_TRUE(first.IsNull());
  ASSERT_GE(db.Begin(), 0);
  EXPECT_EQ(local.FetchSurrogates(first, 4), 0);
  EXPECT_EQ(Value(first), kTempStart - 4);

  // With a factory installed, the administration's blocks come from it.
  NxSurrogateFactoryImplDisallow disallow;
  ASSERT_EQ(db.admin.AllocateSurrogatesVia(&disallow), 0);
  NxObjId id;
  EXPECT_EQ(db.admin.GetNextSurr(id), ERR_NX_OUT_OF_OBJECT_IDENTIFIERS);
  // A null factory brings back the normal source; the refusal just before must not have spoiled
  // the administration for the next id.
  ASSERT_EQ(db.admin.AllocateSurrogatesVia(nullptr), 0);
  EXPECT_EQ(db.admin.GetNextSurr(id), 0);
  EXPECT_FALSE(id.IsNull());
  ASSERT_GE(db.Commit(), 0);
  ASSERT_EQ(db.Close(), 0);
}

// Hands out ids the three ways in committed transactions, noting each; a
// repeated id fails the test (in a child: exit code 5).
class IdModel {
 public:
  // With a descriptor the ids are written to it and the set is not touched, so the set may be null
  // only in that case.
  explicit IdModel(std::set<u64>* seen, int fd = -1) : seen_(seen), fd_(fd) {}
  bool Step(IdDb& db, std::mt19937& random) {
    if (db.Begin() < 0) return false;
    NxObjId first;
    short count = 1;
    int rc = 0;
    // The three sources are mixed at random because they share one id space: single ids from the
    // administration, blocks from the switch, and blocks fetched from the top.
    switch (random() % 3) {
      case 0:
        rc = db.admin.GetNextSurr(first);
        break;
      case 1:
        count = static_cast<short>(1 + random() % 150);
        rc = db.sw->GetSurrs(first, count);
        break;
      default:
        count = static_cast<short>(1 + random() % 40);
        rc = db.admin.FetchLocalSurrs(first, count);
        break;
    }
    // Ids are noted only after the commit. An id from a transaction that never committed may
    // rightly go out again.
    if (rc < 0 || db.Commit() < 0) return false;
    for (short i = 0; i < count; ++i) Note(Value(first) + static_cast<u64>(i));
    return true;
  }

 private:
  void Note(u64 id) {
    if (fd_ >= 0) {
      // Used in the forked child, so it leaves with _exit, which skips the exit handlers inherited
      // from the test process.
      if (write(fd_, &id, sizeof id) != static_cast<ssize_t>(sizeof id)) _exit(4);
      return;
    }
    EXPECT_TRUE(seen_->insert(id).second) << "id " << id << " went out twice";
  }
  std::set<u64>* seen_;
  int fd_;
};

TEST_F(AdminIdsTest, NoIdGoesOutTwiceAcrossReopensAndAKilledProcess) {
  std::set<u64> seen;
  // Fixed seeds repeat the same sequence in every run, so a failure can be reproduced.
  std::mt19937 random(49);
  {
    IdDb db(physical_);
    ASSERT_EQ(db.CreateAttached(), 0);
    IdModel model(&seen);
    for (int i = 0; i < 60; ++i) ASSERT_TRUE(model.Step(db, random));
    ASSERT_EQ(db.Close(), 0);
  }
  {
    IdDb db(physical_);
    ASSERT_EQ(db.OpenAttached(), 0);
    IdModel model(&seen);
    for (int i = 0; i < 60; ++i) ASSERT_TRUE(model.Step(db, random));
    ASSERT_EQ(db.Close(), 0);
  }

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The fork happens while no database is open here; the child opens its own and shares no handle
  // with the parent.
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    IdDb db(physical_);
    if (db.OpenAttached() < 0) _exit(2);
    std::mt19937 childRandom(7);
    IdModel model(nullptr, fds[1]);
    for (int i = 0; i < 60; ++i) {
      if (!model.Step(db, childRandom)) _exit(2);
    }
    // The process dies without closing the database or running a destructor. What it wrote to the
    // pipe stays readable for the parent. The exit below is reached only if the signal could not
    // be sent.
    kill(getpid(), SIGKILL);
    _exit(3);
  }
  // While the parent held this end open, its read loop would never see the end of the data.
  close(fds[1]);
  u64 id = 0;
  // The pipe is emptied before waiting for the child. At up to 60 steps of 150 ids of 8 bytes,
  // 72000 bytes in all, the child could fill the pipe and block, and waiting first would then hang
  // both.
  while (read(fds[0], &id, sizeof id) == static_cast<ssize_t>(sizeof id)) {
    EXPECT_TRUE(seen.insert(id).second) << "the child repeated id " << id;
  }
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // Any other ending means the child failed or left early, and the reopen would not be testing a
  // killed process.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;

  IdDb db(physical_);
  // The exact warning is demanded: a plain success would mean that there was nothing to recover.
  ASSERT_EQ(db.OpenAttached(), WRN_NX_RECOVERY_EXECUTED) << "the reopen replays the child's commits";
  // The set holds the ids of both earlier sessions and of the child, so the last 60 steps are
  // checked against all of them.
  IdModel model(&seen);
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(model.Step(db, random));
  ASSERT_EQ(db.Close(), 0);
}

}  // namespace
