// The in-process database shell's buffer reads of a collection on a real
// data file: each distinct reference read once, the fail-over modes'
// treatment of an object deleted meanwhile, the undo under all-or-nothing,
// and the pre-load under an access pattern.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "inc/nxerror.h"
#include "inc/nxlock.h"
#include "inc/nxpcbufcoll.h"
#include "inc/nxstring.h"
#include "nxcore/inc/nxrefcoll.h"
#include "nxcore/test/storage/object_read_fixture.h"
#include "nxcore/test/storage/shell_fetch_driver.h"

namespace {

// The modes of the buffer read.
constexpr int kLock = 0;
constexpr int kPreloadCheck = 4;
constexpr int kRefresh = 5;

class ShellFetchTest : public nxtest::TreeNodeTest {
 protected:
  ShellFetchTest() : shell_(&db_, admin_.get()) {
    EXPECT_EQ(a_->txn.RegisterResource(&a_->resource), 0);
    refs_ = std::make_unique<_NxIndexedExecutableCollection>(&db_, nullptr);
    EXPECT_EQ(refs_->GetCtrErr(), 0);
    EXPECT_EQ(refs_->GetTransactionResource(), &a_->resource);
  }
  ~ShellFetchTest() override {
    into_.Clear(&a_->resource);
    refs_.reset();
    (void)a_->txn.DeregisterResource(&a_->resource, 0, 0);
  }

  void Fill(const std::vector<NxRef>& refs) {
    for (const NxRef& ref : refs) ASSERT_EQ(refs_->Add(ref), 0);
  }
  std::vector<int> Codes() {
    std::vector<int> codes;
    for (u32 i = 0; i < refs_->GetNum(); ++i) codes.push_back(refs_->GetExecElement(i)->GetErrCode());
    return codes;
  }
  int Get(int mode, NxErrorBehavior behaviour = NxGO_ON, const NxLockSpec* lock = nullptr,
          const NxWatchSpec* watch = nullptr) {
    return shell_.GetObjectBuffer(refs_.get(), lock, watch, behaviour, &into_, mode);
  }
  int PreLoad(const char* pattern, u16 force) {
    NxString name(pattern);
    return shell_.PreLoad(refs_.get(), &into_, &name, force);
  }
  // An object id no record carries.
  static NxRef Missing(u32 low) {
    NxRef ref;
    ref.oid.L = low;
    ref.oid.H = 1;
    ref.clid = NxClassId(kItem, 0);
    return ref;
  }

  nxtest::ShellFetchDriver shell_;
  std::unique_ptr<_NxIndexedExecutableCollection> refs_;
  NxPCBufCollection into_{4};
};

TEST_F(ShellFetchTest, ADuplicatedReferenceIsReadOnceAndBothElementsCarryItsResult) {
  NxRef one = Store(10, kItem, 1);
  NxRef two = Store(11, kItem, 2);
  Fill({one, two, one});
  NxLockSpec lock(NxLK_READvWRITE, NxFLAT);
  EXPECT_EQ(Get(kLock, NxGO_ON, &lock), 0);
  EXPECT_EQ(into_.GetCount(), 2u) << "one record for each object";
  EXPECT_EQ(Codes(), (std::vector<int>{0, 0, 0}));
  EXPECT_EQ(Locks(one), 1);
  EXPECT_EQ(Locks(two), 1);
}

// The collection may come from a client: a repeated lock that answers
// otherwise than the first read is the duplicate's own result, not the
// end of the process.
TEST_F(ShellFetchTest, ADuplicateWhoseRepeatedLockAnswersOtherwiseCarriesItsOwnCode) {
  NxRef one = Store(20, kItem, 1);
  NxRef two = Store(21, kItem, 2);
  NxLockSpec lock(NxLK_READvWRITE, NxFLAT);
  const struct {
    int again;  // what the repeated lock answers
    int result;
    int duplicate;
  } cases[] = {
      {0, 0, 0},
      {ERR_NX_OBJECT_ALREADY_LOCKED, WRN_NX_APPLY, ERR_NX_OBJECT_ALREADY_LOCKED},
      {WRN_NX_TWICE_LOCKED_WATCHED, WRN_NX_APPLY, WRN_NX_TWICE_LOCKED_WATCHED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.again);
    ASSERT_EQ(refs_->DeleteAllElements(), 0);
    Fill({one, two, one});
    admin_->lockWatchSeam = [&c](NxRef&) { return c.again; };
    EXPECT_EQ(Get(kLock, NxGO_ON, &lock), c.result);
    admin_->lockWatchSeam = nullptr;
    EXPECT_EQ(Codes(), (std::vector<int>{0, 0, c.duplicate}));
    EXPECT_EQ(into_.GetCount(), 2u);
    into_.Clear(&a_->resource);
  }
}

TEST_F(ShellFetchTest, AnObjectDeletedMeanwhileIsSkippedOnlyByTheFailoverRefresh) {
  NxRef stored = Store(12, kItem, 1);
  const struct {
    int mode;
    int result;
    int code;       // of the missing object
    u32 collected;  // a check only registers the record it read
  } cases[] = {
      {kRefresh, 0, WRN_NX_SKIP_THIS, 1},
      {kPreloadCheck, WRN_NX_APPLY, ERR_NX_ALREADY_DELETED, 0},
      {kLock, WRN_NX_APPLY, ERR_NX_ALREADY_DELETED, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    ASSERT_EQ(refs_->DeleteAllElements(), 0);
    into_.Clear(&a_->resource);
    NxRef gone = Missing(900);
    gone.oid.SetNull();
    Fill({stored, gone});
    EXPECT_EQ(Get(c.mode), c.result);
    EXPECT_EQ(Codes(), (std::vector<int>{0, c.code}));
    EXPECT_EQ(into_.GetCount(), c.collected);
    EXPECT_EQ(Clients(stored), 1);
  }
}

TEST_F(ShellFetchTest, AllOrNothingGivesBackEveryLockTakenBeforeTheFailure) {
  NxRef one = Store(13, kItem, 1);
  NxRef two = Store(14, kItem, 2);
  NxRef four = Store(16, kItem, 4);
  NxRef gone = Missing(15);
  gone.oid.SetNull();
  Fill({one, two, gone, four});
  NxLockSpec lock(NxLK_READvWRITE, NxFLAT);
  const int n = ERR_NX_NOT_EXECUTED;
  EXPECT_EQ(Get(kPreloadCheck, NxALL_OR_NOTHING, &lock), ERR_NX_APPLY);
  EXPECT_EQ(Codes(), (std::vector<int>{n, n, ERR_NX_ALREADY_DELETED, n}));
  EXPECT_EQ(into_.GetCount(), 0u);
  EXPECT_EQ(Locks(one), 0);
  EXPECT_EQ(Locks(two), 0);
  EXPECT_EQ(Locks(four), 0) << "never read";
  // Going on leaves the others locked.
  ASSERT_EQ(refs_->DeleteAllElements(), 0);
  Fill({one, two, gone, four});
  EXPECT_EQ(Get(kPreloadCheck, NxGO_ON, &lock), WRN_NX_APPLY);
  EXPECT_EQ(Codes(), (std::vector<int>{0, 0, ERR_NX_ALREADY_DELETED, 0}));
  EXPECT_EQ(Locks(one), 1);
  EXPECT_EQ(Locks(four), 1);
}

// Indexing a member needs the keys an index-member request carries with
// each element; without them every element is refused, and all-or-nothing
// stops at the first.
TEST_F(ShellFetchTest, IndexingAMemberWithoutKeysRefusesEachElement) {
  NxRef one = Store(30, kItem, 1);
  NxRef two = Store(31, kItem, 2);
  const int u = ERR_NX_ILLEGAL_USE;
  const int n = ERR_NX_NOT_EXECUTED;
  const struct {
    NxErrorBehavior behaviour;
    int result;
    std::vector<int> codes;
  } cases[] = {
      {NxGO_ON, WRN_NX_APPLY, {u, u}},
      {NxALL_OR_NOTHING, ERR_NX_APPLY, {u, n}},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(refs_->DeleteAllElements(), 0);
    Fill({one, two});
    EXPECT_EQ(shell_.IndexMember(refs_.get(), c.behaviour, NxString("number")), c.result);
    EXPECT_EQ(Codes(), c.codes);
    EXPECT_EQ(a_->resource.GetLevel(), 0) << "the bracket is closed";
  }
}

// A client's request answered by the factory's direct run on a second
// shell gives every element the code the in-process run gives it.
TEST_F(ShellFetchTest, AServerAnswersAClientsRequestWithTheCodesOfTheInProcessRun) {
  NxRef one = Store(40, kItem, 1);
  NxRef two = Store(41, kItem, 2);
  NxRef gone = Missing(42);
  gone.oid.SetNull();
  const std::vector<std::string> preload = {"0111", "0102", "010e", "000b", "001b"};
  const std::vector<std::string> failover = {"0111", "0102", "010e", "001b"};
  const std::vector<std::string> refresh = {"0111", "0102", "010e"};
  const std::vector<std::string> unsent;
  const int n = ERR_NX_NOT_EXECUTED;
  const int d = ERR_NX_ALREADY_DELETED;
  const int p = ERR_NX_POINTER_REQUIRED;
  const struct {
    u32 opCode;
    u16 flag;
    int result;
    std::vector<int> codes;
    std::vector<std::string> request;
    bool sent;  // the client's pre-call marked no element
  } cases[] = {
      {0x40000008u, 0, WRN_NX_APPLY, {0, d, 0}, preload, true},
      {0x40000008u, 1, WRN_NX_APPLY, {0, d, 0}, preload, true},
      {0x50000008u, 0, ERR_NX_APPLY, {n, d, n}, preload, true},
      {0x4000002Cu, 0, WRN_NX_APPLY, {0, d, 0}, failover, true},
      {0x5000002Cu, 0, ERR_NX_APPLY, {n, d, n}, failover, true},
      // Binding: elements by id have no object to bind to. The client's
      // pre-call marks them, they do not travel, and the marks survive
      // the reply; under all-or-nothing nothing is sent at all.
      {0x40000007u, 0, WRN_NX_APPLY, {p, p, p}, refresh, false},
      {0x50000007u, 0, ERR_NX_APPLY, {p, p, p}, unsent, false},
      {0x4000002Cu, 1, WRN_NX_APPLY, {p, p, p}, failover, false},
      {0x5000002Cu, 1, ERR_NX_APPLY, {p, p, p}, unsent, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.opCode) + " " + std::to_string(c.flag));
    ASSERT_EQ(refs_->DeleteAllElements(), 0);
    Fill({one, gone, two});
    const nxtest::ServerRun run = shell_.ThroughServer(c.opCode, c.flag, refs_.get(), &a_->resource);
    EXPECT_EQ(run.inProcess, c.result);
    EXPECT_EQ(run.inProcessCodes, c.codes);
    EXPECT_EQ(run.request, c.request);
    if (c.sent) {
      EXPECT_EQ(run.server, run.inProcess);
    }
    EXPECT_EQ(run.clientRead, 0);
    EXPECT_EQ(run.client, run.inProcess);
    EXPECT_EQ(run.clientCodes, run.inProcessCodes);
    if (!c.sent) {
      EXPECT_EQ(run.recordsBack, 0u) << "the server read none of them";
    }
  }
}

// Pre-loading along the access pattern "tree", whose path follows the
// on-demand member "next" of the class Node.
TEST_F(ShellFetchTest, APreloadsPatternIsActiveOnlyForTheCallAndAnUnknownOneChangesNothing) {
  NxRef leaf = Node(2, {});
  NxRef root = Node(1, {2});
  Fill({root});
  // Without a directory the name is not looked at; a pre-load without
  // force registers the record in the transaction and hands nothing on.
  EXPECT_EQ(PreLoad("nope", 0), 0);
  EXPECT_EQ(into_.GetCount(), 0u);
  EXPECT_EQ(Clients(root), 1) << "the record is read ahead";
  EXPECT_EQ(Clients(leaf), 0);

  InstallPatterns("5", "10");
  a_->resource.SetActiveAccessPatternId(7);
  EXPECT_LT(PreLoad("nope", 1), 0);
  EXPECT_EQ(a_->resource.GetActiveAccessPatternId(), 7) << "the previous id is back";
  EXPECT_EQ(into_.GetCount(), 0u) << "nothing read";

  a_->resource.SetActiveAccessPatternId(0);
  EXPECT_EQ(PreLoad("tree", 1), 0);
  EXPECT_EQ(into_.GetCount(), 2u) << "the root and the node its pattern reaches";
  EXPECT_EQ(Clients(leaf), 1);
  EXPECT_EQ(a_->resource.GetActiveAccessPatternId(), 0);
}

}  // namespace
