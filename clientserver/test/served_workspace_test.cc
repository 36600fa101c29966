// A workspace of a database served by the server program on loopback,
// used by client kernels with the application's calls: the workspace made
// on the server and recorded in its parent, items checked out of the
// parent, changed, deleted and made in the workspace, written back, and
// checked in; and a workspace refused by a database that is not its
// parent. Every step runs in a child process of its own, so that each
// result is read back through the server.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "clientserver/test/example_kernel.h"
#include "clientserver/test/item_records.h"
#include "clientserver/test/server_process.h"
#include "examples/local_database/classes.h"
#include "inc/nxallset.h"
#include "inc/nxbase.h"
#include "inc/nxerror.h"
#include "inc/nxlock.h"
#include "inc/nxondemand.h"
#include "inc/nxperprop.h"
#include "inc/nxroot.h"
#include "nxcore/test/config/config_test_util.h"
#include "nxcore/test/kernel/kernel_test_util.h"

namespace {

using example::Item;
using nxtest::ExampleKernel;

// What a check saw, as text.
std::string Shown(long value) { return std::to_string(value); }
std::string Shown(const std::string& text) { return "\"" + text + "\""; }

// Exits with code n when the condition does not hold, saying what it saw.
#define CHECK_IN_CHILD(n, condition, seen)                                               \
  do {                                                                                   \
    if (!(condition)) {                                                                  \
      std::fprintf(stderr, "check %d: %s (saw %s)\n", n, #condition, Shown(seen).c_str()); \
      return n;                                                                          \
    }                                                                                    \
  } while (0)

// The stored items of base: their numbers, sorted and joined by commas
// ("?" when the extent cannot be read), and the reference of the item of
// number `wanted` (when it is there).
std::string ItemNumbers(NxBase* base, long wanted = 0, NxRef* found = nullptr) {
  std::vector<long> numbers;
  example::ClassExtent extent(base, Item::Identifier());
  for (NxSeekMode mode = NxSTART;; mode = NxCURRENT) {
    NxObject* object = nullptr;
    const int rc =
        extent.baseGet(&object, mode == NxSTART ? 0 : 1, mode, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
    if (rc == ERR_NX_RANGE) break;
    if (rc < 0) return "?";
    auto* item = dynamic_cast<Item*>(object);
    numbers.push_back(item != nullptr && item->Matches(static_cast<u32>(item->number)) ? item->number
                                                                                        : -1);
    if (found != nullptr && numbers.back() == wanted) (void)object->GetRef(*found);
    (void)extent.Unget(object);
  }
  std::sort(numbers.begin(), numbers.end());
  std::string text;
  for (long n : numbers) text += (text.empty() ? "" : ",") + std::to_string(n);
  return text;
}

// How many of refs base has checked out.
int CheckedOut(NxBase* base, const std::vector<NxRef>& refs) {
  int count = 0;
  for (const NxRef& ref : refs) count += base->IsCheckedOut(ref);
  return count;
}

// How many of refs a transaction of base loads with a write lock (the
// transaction aborted afterwards); negative when it cannot begin.
int WriteLockable(NxBase* base, const std::vector<NxRef>& refs) {
  const int begun = base->BeginTransaction(nullptr);
  if (begun < 0) return begun;
  const NxLockSpec write(NxLK_WRITEvWRITE, NxFLAT);
  int count = 0;
  for (const NxRef& ref : refs) {
    NxOnDemand handle(ref, base);
    NxObject* object = nullptr;
    if (handle.Get(object, &write) < 0) continue;
    ++count;
    (void)handle.Unget(object, &write);
  }
  (void)base->AbortTransaction();
  return count;
}

// The stored records of a system class's extent in base; negative when
// they cannot be read.
template <class Extent>
int Records(NxBase* base) {
  Extent extent(base);
  int count = 0;
  const int rc = NxWalkExtent(extent, [&](NxObject* object) {
    ++count;
    (void)object->Forget();
    return 0;
  });
  return rc < 0 ? rc : count;
}
int WorkspaceRecords(NxBase* base) { return Records<NxPersistentWorkspaceAllSet>(base); }

// A database of the example's items served by a server program whose
// database directory is the test's own.
class ServedWorkspace : public ::testing::Test {
 protected:
  static constexpr u32 kItems = 4;

  void SetUp() override {
    const std::string config = Config("maker.cfg", "");
    std::vector<nxtest::ItemRecord> made;
    ASSERT_EQ(0, nxtest::InChild([&] {
      std::vector<nxtest::ItemRecord> items;
      if (nxtest::MakeItemsDatabase(config, Path("items_db"), kItems, items) != 0) return 1;
      FILE* out = std::fopen(Path("refs.bin").c_str(), "wb");
      if (out == nullptr) return 2;
      for (const nxtest::ItemRecord& item : items) std::fwrite(&item.ref, sizeof item.ref, 1, out);
      return std::fclose(out) == 0 ? 0 : 3;
    }));
    FILE* in = std::fopen(Path("refs.bin").c_str(), "rb");
    ASSERT_NE(nullptr, in);
    NxRef ref;
    while (std::fread(&ref, sizeof ref, 1, in) == 1) refs_.push_back(ref);
    std::fclose(in);
    ASSERT_EQ(kItems, refs_.size());
    server_ = std::make_unique<nxtest::ServerProcess>(
        NX_SERVER_PROGRAM, "", "databaseDirectory=" + dir_.path() + "\n",
        "defaultModulePath=" NX_CLIENTSERVER_MODULE_DIR "\n");
    ASSERT_TRUE(server_->WaitFor("Running on service " + server_->port + ".")) << server_->Output();
  }

  std::string Path(const std::string& name) const { return dir_.path() + "/" + name; }
  std::string Config(const std::string& name, const std::string& more) {
    return dir_.Write(name, nxtest::ModuleConfig("databaseDirectory=" + dir_.path() + "\n" + more,
                                                 NX_CLIENTSERVER_MODULE_DIR));
  }

  // Runs body with a client kernel's database (`database`, the items'
  // by default) in a child process: body's answer (0 on success), or 200
  // when the database did not open.
  int AsClient(const std::function<int(ExampleKernel&)>& body,
               const std::string& database = "items_db") {
    const std::string config = Config("client.cfg", "[servers\\shop]\nname=127.0.0.1\nservice=" +
                                                        server_->port + "\ntransportSecurity=plain\n");
    return nxtest::InChild([&] {
      ExampleKernel kernel(config, "shop", Path(example::SchemaName().StrGet()), Path(database));
      if (kernel.rc < 0) {
        std::fprintf(stderr, "client: %s -> %d\n", kernel.stage, kernel.rc);
        return 200;
      }
      return body(kernel);
    });
  }

  // Runs body with the workspace open through the server against the
  // client's parent: 201 when it did not open.
  int WithWorkspace(const std::function<int(ExampleKernel&, NxWorkspace&)>& body) {
    return AsClient([&](ExampleKernel& kernel) {
      NxWorkspace workspace(kernel.base());
      STEP(210, workspace.Connect(NxString("shop")));
      const int opened = workspace.Open(NxString(Path("ws_db").c_str()), NxOPEN_RW, kernel.dict(), 0);
      if (opened < 0) {
        std::fprintf(stderr, "workspace open -> %d\n", opened);
        (void)workspace.Disconnect();
        return 201;
      }
      const int rc = body(kernel, workspace);
      (void)workspace.Close();  // a check-in closed it already
      (void)workspace.Disconnect();
      return rc;
    });
  }

  // Makes the workspace on the server, recorded in the parent once.
  void MakeWorkspace() {
    const std::string name = Path("ws_db");
    const int made = AsClient([&](ExampleKernel& kernel) {
      NxBase* parent = kernel.base();
      STEP(1, parent->CreateWorkspace(NxString(name.c_str()), NxSAME, nullptr));
      const int again = parent->CreateWorkspace(NxString(name.c_str()), NxSAME, nullptr);
      CHECK_IN_CHILD(2, again == ERR_NX_WORKSPACE_NOT_UNIQUE, again);
      const int records = WorkspaceRecords(parent);
      CHECK_IN_CHILD(3, records == 1, records);
      return 0;
    });
    ASSERT_EQ(0, made) << server_->Output();
  }

  // Begins a check-out and checks the first `count` items out of the
  // parent into the workspace: 0, or the step that failed.
  static int CheckOut(NxBase* parent, NxWorkspace& workspace, const std::vector<NxRef>& refs,
                      size_t count) {
    STEP(101, workspace.BeginCheckOut());
    for (size_t i = 0; i < count; ++i) {
      NxOnDemand handle(refs[i], parent);
      NxObject* object = nullptr;
      STEP(102, handle.Get(object));
      const int rc = object->CheckOut(&workspace, NxDEEP, NxLK_WRITEvWRITE);
      (void)handle.Unget(object);
      STEP(103, rc);
    }
    return 0;
  }

  // Makes the workspace and checks every item out of the parent into it.
  void MakeAndCheckOut() {
    MakeWorkspace();
    const std::vector<NxRef> refs = refs_;
    const int checkedOut = WithWorkspace([&](ExampleKernel& kernel, NxWorkspace& workspace) {
      NxBase* parent = kernel.base();
      const int valid = workspace.ParentIsValid(parent);
      CHECK_IN_CHILD(1, valid == 1, valid);
      const int failed = CheckOut(parent, workspace, refs, refs.size());
      if (failed != 0) return failed;
      STEP(2, workspace.CommitCheckOut());
      const int held = CheckedOut(parent, refs);
      CHECK_IN_CHILD(3, held == static_cast<int>(kItems), held);
      const std::string inWorkspace = ItemNumbers(&workspace);
      CHECK_IN_CHILD(4, inWorkspace == "1,2,3,4", inWorkspace);
      return 0;
    });
    ASSERT_EQ(0, checkedOut) << server_->Output();
  }

  nxtest::TempDir dir_;
  std::unique_ptr<nxtest::ServerProcess> server_;
  std::vector<NxRef> refs_;
};

// Check out the four items, change one, delete one and make one in the
// workspace; write back; check in. The parent holds the changes at each
// step and lets every item go with the check-in, and the workspace is gone.
TEST_F(ServedWorkspace, ChangesGoBackToTheParentAndCheckInReleasesEverything) {
  MakeAndCheckOut();
  const std::vector<NxRef> refs = refs_;
  const int changed = WithWorkspace([&](ExampleKernel&, NxWorkspace& workspace) {
    STEP(1, workspace.BeginTransaction(nullptr));
    NxOnDemand kept(refs[0], &workspace);
    NxObject* object = nullptr;
    STEP(2, kept.Get(object));
    static_cast<Item*>(object)->Fill(77);
    STEP(3, object->Store());
    (void)kept.Unget(object);
    NxOnDemand gone(refs[3], &workspace);
    STEP(4, gone.Get(object));
    STEP(5, object->Delete());
    (void)gone.Unget(object);
    auto* made = new Item();
    made->Fill(50);
    STEP(6, made->Assign(&workspace));
    STEP(7, made->Store());
    (void)made->Forget();
    STEP(8, workspace.CommitTransaction());
    const std::string numbers = ItemNumbers(&workspace);
    CHECK_IN_CHILD(9, numbers == "2,3,50,77", numbers);
    STEP(10, workspace.UpdateSource(NxLK_WRITEvWRITE));
    return 0;
  });
  ASSERT_EQ(0, changed) << server_->Output();

  // Written back: the parent has the change, the delete and the new item,
  // and holds the three kept and the new one for the workspace. The locks
  // are tried by a client that has not read the items first: a client that
  // walked the extent before is granted a checked-out item's write lock
  // today, a fault of the server's reads left open here.
  const int stillHeld = AsClient([&](ExampleKernel& kernel) {
    const int lockable = WriteLockable(kernel.base(), {refs[0], refs[1], refs[2]});
    CHECK_IN_CHILD(1, lockable == 0, lockable);
    return 0;
  });
  ASSERT_EQ(0, stillHeld) << server_->Output();
  const int updated = AsClient([&](ExampleKernel& kernel) {
    NxBase* parent = kernel.base();
    NxRef made;
    const std::string numbers = ItemNumbers(parent, 50, &made);
    CHECK_IN_CHILD(1, numbers == "2,3,50,77", numbers);
    NxOnDemand deleted(refs[3], parent);
    NxObject* object = nullptr;
    const int loaded = deleted.Get(object);
    CHECK_IN_CHILD(2, loaded == ERR_NX_ALREADY_DELETED, loaded);
    const int held = CheckedOut(parent, {refs[0], refs[1], refs[2], made});
    CHECK_IN_CHILD(3, held == 4, held);
    return 0;
  });
  ASSERT_EQ(0, updated) << server_->Output();

  const int checkedIn = WithWorkspace([](ExampleKernel&, NxWorkspace& workspace) {
    STEP(1, workspace.CheckIn());
    return 0;
  });
  ASSERT_EQ(0, checkedIn) << server_->Output();

  const int unlocked = AsClient([&](ExampleKernel& kernel) {
    const int lockable = WriteLockable(kernel.base(), {refs[0], refs[1], refs[2]});
    CHECK_IN_CHILD(1, lockable == 3, lockable);
    return 0;
  });
  EXPECT_EQ(0, unlocked) << server_->Output();
  const int released = AsClient([&](ExampleKernel& kernel) {
    NxBase* parent = kernel.base();
    NxRef made;
    const std::string numbers = ItemNumbers(parent, 50, &made);
    CHECK_IN_CHILD(1, numbers == "2,3,50,77", numbers);
    const int held = CheckedOut(parent, {refs[0], refs[1], refs[2], made});
    CHECK_IN_CHILD(2, held == 0, held);
    const int lockable = WriteLockable(parent, {refs[0], refs[1], refs[2], made});
    CHECK_IN_CHILD(3, lockable == 4, lockable);
    const int records = WorkspaceRecords(parent);
    CHECK_IN_CHILD(4, records == 0, records);
    const int checkOuts = Records<NxCheckOutPropertyAllSet>(parent);
    CHECK_IN_CHILD(5, checkOuts == 0, checkOuts);
    return 0;
  });
  EXPECT_EQ(0, released) << server_->Output();
  // The workspace's database was deleted on the server.
  EXPECT_EQ(200, AsClient([](ExampleKernel&) { return 0; }, "ws_db"));
}

// An aborted check-out through the server gives the parent's items back:
// nothing is checked out, every item can be locked, and the workspace
// holds none of them.
TEST_F(ServedWorkspace, AnAbortedCheckOutReleasesTheParentsItems) {
  MakeWorkspace();
  const std::vector<NxRef> refs = refs_;
  const int aborted = WithWorkspace([&](ExampleKernel& kernel, NxWorkspace& workspace) {
    NxBase* parent = kernel.base();
    const int failed = CheckOut(parent, workspace, refs, 2);
    if (failed != 0) return failed;
    const int during = CheckedOut(parent, refs);
    CHECK_IN_CHILD(1, during == 2, during);
    STEP(2, workspace.AbortCheckOut());
    return 0;
  });
  ASSERT_EQ(0, aborted) << server_->Output();
  const int after = WithWorkspace([&](ExampleKernel& kernel, NxWorkspace& workspace) {
    NxBase* parent = kernel.base();
    const int held = CheckedOut(parent, refs);
    CHECK_IN_CHILD(1, held == 0, held);
    const int lockable = WriteLockable(parent, refs);
    CHECK_IN_CHILD(2, lockable == static_cast<int>(kItems), lockable);
    const std::string inWorkspace = ItemNumbers(&workspace);
    CHECK_IN_CHILD(3, inWorkspace.empty(), inWorkspace);
    return 0;
  });
  EXPECT_EQ(0, after) << server_->Output();
}

// Calls out of turn over the server are refused as in process, and leave
// the workspace open.
TEST_F(ServedWorkspace, CallsOutOfTurnAreRefused) {
  MakeWorkspace();
  const std::string results = Path("results.txt");
  const std::vector<NxRef> refs = refs_;
  const int run = WithWorkspace([&](ExampleKernel& kernel, NxWorkspace& workspace) {
    NxBase* parent = kernel.base();
    std::vector<int> seen;
    seen.push_back(workspace.CommitCheckOut());
    STEP(1, workspace.BeginCheckOut());
    seen.push_back(workspace.Close());
    seen.push_back(workspace.GetState() == NxOPENED ? 1 : 0);
    seen.push_back(workspace.CheckIn());
    STEP(2, workspace.AbortCheckOut());
    STEP(3, parent->BeginTransaction(nullptr));
    seen.push_back(workspace.UpdateSource(NxLK_WRITEvWRITE));
    seen.push_back(workspace.BeginCheckOut());
    (void)parent->AbortTransaction();
    FILE* out = std::fopen(results.c_str(), "w");
    if (out == nullptr) return 4;
    for (int rc : seen) std::fprintf(out, "%d\n", rc);
    return std::fclose(out) == 0 ? 0 : 5;
  });
  ASSERT_EQ(0, run) << server_->Output();
  std::vector<int> seen;
  FILE* in = std::fopen(results.c_str(), "r");
  ASSERT_NE(nullptr, in);
  int rc = 0;
  while (std::fscanf(in, "%d", &rc) == 1) seen.push_back(rc);
  std::fclose(in);
  const std::vector<int> expected = {
      ERR_NX_CHECKOUT_NOT_RUNNING,     // commit without a begin
      ERR_NX_CHECKOUT_RUNNING,         // close during the check-out
      1,                               // still open
      ERR_NX_CHECKOUT_RUNNING,         // check-in during the check-out
      ERR_NX_NOT_ALLOWED_IN_TRANSACT,  // update while the parent runs a transaction
      ERR_NX_NOT_ALLOWED_IN_TRANSACT,  // check-out begun then
  };
  EXPECT_EQ(expected, seen);
}

// A database that is not the workspace's parent refuses it at the open,
// and the workspace stays closed.
TEST_F(ServedWorkspace, AWorkspaceOpenedAgainstAnotherDatabaseIsRefusedAndStaysClosed) {
  MakeWorkspace();
  const std::string other = Path("other_db");
  const int made = AsClient([&](ExampleKernel& kernel) {
    STEP(1, kernel.dict()->CreateDatabase(NxString(other.c_str()), NxSAME, nullptr));
    return 0;
  });
  ASSERT_EQ(0, made) << server_->Output();
  const std::string workspaceName = Path("ws_db");
  const int refused = AsClient(
      [&](ExampleKernel& kernel) {
        NxWorkspace workspace(kernel.base());
        STEP(1, workspace.Connect(NxString("shop")));
        const int opened = workspace.Open(NxString(workspaceName.c_str()), NxOPEN_RW, kernel.dict(), 0);
        const long state = workspace.GetState();
        (void)workspace.Disconnect();
        CHECK_IN_CHILD(2, opened == ERR_NX_WRONG_PARENT, opened);
        CHECK_IN_CHILD(3, state != NxOPENED, state);
        return 0;
      },
      "other_db");
  EXPECT_EQ(0, refused) << server_->Output();
}

}  // namespace
