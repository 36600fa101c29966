// The index services of the in-process administration: module names from
// the service name and the configuration, loading once, refusing names
// that could reach elsewhere, sessions on the data file, and the fan-out of
// session transactions, collects and flushes over the listed services.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "inc/internal/nxindexservice.h"
#include "inc/nxerror.h"
#include "nxcore/inc/nxbaselocation.h"
#include "nxcore/inc/nxlocaladmin.h"
#include "nxcore/inc/nxrepswitch.h"
#include "nxcore/test/kernel/kernel_test_util.h"
#include "nxcore/test/objlayout/memory_index_service.h"
#include "nxcore/test/storage/storage_manager_fakes.h"
#include "storage/file_transaction.h"
#include "storage/test/storage_test_util.h"

namespace {

using nxtest::FakeDb;
using nxtest::ModuleConfig;
using nxtest::StartedKernel;

// Sections that map service names to the in-memory test module.
const char* const kServices =
    "[services\\3rdParty\\indexes\\DOZ-Index-Service]\n"
    "loadModule=Fzx\n"
    "[services\\3rdParty\\indexes\\custom]\n"
    "loadModule=Fzx\n"
    "loadLibrary=KV120Fqq44x64\n"
    "[services\\3rdParty\\indexes\\libonly]\n"
    "loadLibrary=KV120Fzx44x64\n";

// Gives "" for a string without text, so the cases that expect no module name can be compared
// without touching a null pointer.
std::string Text(const NxString& s) { return s.StrGet() != nullptr ? s.StrGet() : ""; }

TEST(AdminIndexServices, ModuleNamesComeFromTheServiceNameAndTheConfiguration) {
  StartedKernel kernel(ModuleConfig(kServices));
  ASSERT_GE(kernel.result(), 0);
  FakeDb db("/nowhere/services");
  NxLocalAdmin admin(&db, NxOPEN_RW);
  struct Case {
    const char* service;
    int expected;
    const char* module;
  } cases[] = {
      {"verity", 0, "KV120Fvx44x64"},
      {"DOZ-Index-Service", 0, "KV120Fzx44x64"},
      {"custom", 0, "KV120Fzx44x64"},  // the code wins over a whole name
      {"libonly", 0, "KV120Fzx44x64"},
      {"nosuch", ERR_NX_CFG_NOT_FOUND, "KV120unknown44x64"},
      {"../x", ERR_NX_CFG_NOT_FOUND, ""},
      {"/lib/y", ERR_NX_CFG_NOT_FOUND, ""},
      {"", ERR_NX_CFG_NOT_FOUND, ""},
  };
  // A code from loadModule is placed between "KV120" and "44x64": Fzx gives KV120Fzx44x64. For
  // "custom" that beats the Fqq library name beside it, while "libonly" has no code and uses its
  // loadLibrary as it stands. "verity" has no section in kServices and still resolves.
  for (const Case& c : cases) {
    NxString module;
    EXPECT_EQ(admin.GetIndexServiceModuleName(NxString(c.service), module), c.expected) << c.service;
    // Checked for failures too. An unconfigured plain name still yields the "unknown" module name
    // along with the error, whereas names containing a path and the empty name leave the module
    // empty.
    EXPECT_EQ(Text(module), c.module) << c.service;
  }
}

TEST(AdminIndexServices, AServiceLoadsOnceAndNamesFromDataLoadNothing) {
  StartedKernel kernel(ModuleConfig(kServices));
  ASSERT_GE(kernel.result(), 0);
  FakeDb db("/nowhere/services");
  NxLocalAdmin admin(&db, NxOPEN_RW);
  NxIndexService* first = nullptr;
  ASSERT_EQ(admin.GetIndexService(NxString("DOZ-Index-Service"), first), 0);
  ASSERT_NE(first, nullptr);
  // The service is tied to the database of the administration that loaded it.
  EXPECT_EQ(first->GetBase(), &db);
  NxIndexService* again = nullptr;
  ASSERT_EQ(admin.GetIndexService(NxString("DOZ-Index-Service"), again), 0);
  // The second request must find the listed service; a new load would give another pointer and a
  // second list entry.
  EXPECT_EQ(again, first);
  EXPECT_EQ(admin.GetIndexServiceList().GetCount(), 1u);

  NxIndexService* viaLibrary = nullptr;
  ASSERT_EQ(admin.GetIndexService(NxString("libonly"), viaLibrary), 0);
  EXPECT_NE(viaLibrary, nullptr);
  for (const char* name : {"../x", "/lib/y", "nosuch"}) {
    NxIndexService* service = nullptr;
    EXPECT_EQ(admin.GetIndexService(NxString(name), service), ERR_NX_CFG_NOT_FOUND) << name;
    // On failure the caller's pointer stays null, so a refused name hands out no service.
    EXPECT_EQ(service, nullptr) << name;
  }
  // The list goes by service name: "libonly" has its own entry although it resolves to the same
  // module as the first service. The three refused names added nothing.
  EXPECT_EQ(admin.GetIndexServiceList().GetCount(), 2u);
  EXPECT_EQ(admin.CloseAllIndexSessions(), 0);
  // Closing all sessions also empties the list, unlike closing a single one, which keeps the
  // service listed.
  EXPECT_EQ(admin.GetIndexServiceList().GetCount(), 0u);
  EXPECT_EQ(admin.CloseAllIndexSessions(), 0);  // an empty list
}

// A database opened through its administration's switch, with a kernel
// that loads the in-memory service for the default service name.
class AdminSessionTest : public ::testing::Test {
 protected:
  // kernel_ is the first member, so it is started before the administration exists and is
  // destroyed after everything that may use a loaded service.
  AdminSessionTest() : kernel_(ModuleConfig(kServices)), db_(dir_.File("db")) {
    manager_.RecoveryFileNameEx((dir_.File("db") + "/objects.dat").c_str(), 1, 1, nullptr);
    db_.manager = &manager_;
    db_.dictionary = 1;  // a file without a dictionary name is a dictionary's
    admin_ = std::make_unique<NxLocalAdmin>(&db_, NxOPEN_RW);
    db_.SetAdmin(admin_.get());
  }
  ~AdminSessionTest() override {
    // The administration goes first, while db_ still points to it; only then is that pointer
    // cleared.
    admin_.reset();
    db_.SetAdmin(nullptr);
  }
  // Opens the data file that sessions depend on. It returns the result instead of asserting, so a
  // test can check what happens before the file exists.
  int Create() {
    NxBaseLocation location(&db_);
    return admin_->GetReplicatorSwitch()->Open(nullptr, 1, location);
  }

  StartedKernel kernel_;
  NxTempDir dir_;
  FakeDb db_;
  FileTransactionManager manager_;
  std::unique_ptr<NxLocalAdmin> admin_;
};

TEST_F(AdminSessionTest, SessionsOpenOnTheDataFileAndReopenAfterAClose) {
  const NxString name("DOZ-Index-Service");
  NxIndexService* service = nullptr;
  // Without a data file the open fails and the name does not count as open, so this has to run
  // before Create.
  EXPECT_EQ(admin_->OpenIndexSession(name, service, 0), ERR_NX_INTERNAL_ERROR);  // no data file
  EXPECT_EQ(admin_->IsIndexSessionOpen(name), 0);
  ASSERT_EQ(Create(), 0);
  ASSERT_EQ(admin_->OpenIndexSession(name, service, 0), 0);
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(admin_->IsIndexSessionOpen(name), 1);
  // Opening a session that is already open succeeds and changes nothing the caller must undo: a
  // single close below ends it.
  EXPECT_EQ(admin_->OpenIndexSession(name, service, 0), 0);  // open already
  EXPECT_EQ(admin_->CloseIndexSession(name), 0);
  EXPECT_EQ(admin_->IsIndexSessionOpen(name), 0);
  EXPECT_EQ(admin_->GetIndexServiceList().GetCount(), 1u);  // still listed
  EXPECT_EQ(admin_->OpenIndexSession(name, service, 0), 0);
  EXPECT_EQ(admin_->IsIndexSessionOpen(name), 1);
  // Closing a name that was never listed is an error, while CloseAllIndexSessions accepts an empty
  // list.
  EXPECT_EQ(admin_->CloseIndexSession(NxString("unlisted")), ERR_NX_INDEX_SERVICE_CLOSE);
  EXPECT_EQ(admin_->CloseAllIndexSessions(), 0);
  EXPECT_EQ(admin_->IsIndexSessionOpen(name), 0);
}

// A service with an open session that records the calls it gets and
// answers what the test sets.
class RecordingService : public nxtest::MemoryIndexService {
 public:
  // The call log belongs to the test and is shared by its services, so it shows the order of calls
  // across services as well as within one. It must outlive the calls made on the service.
  RecordingService(std::string name, std::vector<std::string>* calls, bool transactions,
                   bool collects)
      : name_(std::move(name)), calls_(calls), transactions_(transactions), collects_(collects) {}
  int IsSessionOpen() const override { return open ? 1 : 0; }
  // Transactions and collects are reported separately, so a service can have the first without the
  // second.
  int HasTransactions() override { return transactions_ ? 1 : 0; }
  int CanCollect() override { return collects_ ? 1 : 0; }
  int Flush() override { return Note("Flush", nullptr); }
  int BeginTransaction(NxTransactionResource* r) override { return Note("Begin", r); }
  int PrepareTransaction(NxTransactionResource* r) override { return Note("Prepare", r); }
  int CommitTransaction(NxTransactionResource* r) override { return Note("Commit", r); }
  int AbortTransaction(NxTransactionResource* r) override { return Note("Abort", r); }
  int DeleteTransaction(NxTransactionResource* r) override { return Note("Delete", r); }

  bool open = true;
  // Returned by every recorded call, whichever it is; a test sets it to make a service fail.
  int answer = 0;

 private:
  // Logs the service name, the call, and whether a resource came along: "a Begin r" for a session
  // transaction, "collects Begin -" for a collect, which passes null. The call is logged before
  // the answer is returned, so failing calls appear too.
  int Note(const char* call, NxTransactionResource* r) {
    calls_->push_back(name_ + " " + call + (r == nullptr ? " -" : " r"));
    return answer;
  }
  std::string name_;
  std::vector<std::string>* calls_;
  bool transactions_;
  bool collects_;
};

class AdminFanOut : public ::testing::Test {
 protected:
  AdminFanOut() : db_("/nowhere/fanout"), admin_(&db_, NxOPEN_RW) {}
  ~AdminFanOut() override {
    // The services are the test's: unlist them before the administration
    // would hand them to a module.
    while (admin_.GetIndexServiceList().GetCount() > 0) {
      (void)admin_.GetIndexServiceList().DeleteIndexService(0u);
    }
  }
  // The reference stays valid when more services are added, because the vector holds pointers and
  // only those move. The list gets the raw pointer while services_ keeps ownership.
  RecordingService& Add(const std::string& name, bool transactions, bool collects) {
    services_.push_back(std::make_unique<RecordingService>(name, &calls_, transactions, collects));
    EXPECT_EQ(admin_.GetIndexServiceList().AppendIndexService(NxString(name.c_str()),
                                                             services_.back().get()),
              0);
    return *services_.back();
  }

  FakeDb db_;
  NxLocalAdmin admin_;
  // Declared after admin_ and therefore destroyed before it, which is why the destructor body has
  // to empty the list first.
  std::vector<std::unique_ptr<RecordingService>> services_;
  std::vector<std::string> calls_;
};

TEST_F(AdminFanOut, SessionTransactionsSkipServicesWithoutThemAndStopAtAFailure) {
  Add("a", true, false);
  Add("plain", false, false);
  Add("closed", true, false).open = false;
  // ERR_NX_NOT_IMPL is not treated as a failure: the fan-out goes on to the next service and the
  // overall answer stays 0.
  Add("unsupported", true, false).answer = ERR_NX_NOT_IMPL;
  RecordingService& failing = Add("failing", true, false);
  Add("last", true, false);
  // Only a non-null marker. The recording services compare it with null and never look behind it.
  NxTransactionResource* resource = reinterpret_cast<NxTransactionResource*>(&calls_);
  EXPECT_EQ(admin_.BeginSessionTransaction(resource), 0);
  // "plain" is missing because it has no transactions and "closed" because its session is not
  // open; the others follow in the order they were listed.
  EXPECT_EQ(calls_, (std::vector<std::string>{"a Begin r", "unsupported Begin r", "failing Begin r",
                                              "last Begin r"}));
  calls_.clear();
  failing.answer = ERR_NX_INDEX_SERVICE_LOAD;
  EXPECT_EQ(admin_.CommitSessionTransaction(resource), ERR_NX_INDEX_SERVICE_LOAD);
  // The failure ends the round, so "last" gets no commit although it had its begin.
  EXPECT_EQ(calls_, (std::vector<std::string>{"a Commit r", "unsupported Commit r",
                                              "failing Commit r"}));
  // A name can be listed only once, even with the same service behind it.
  EXPECT_EQ(admin_.GetIndexServiceList().AppendIndexService(NxString("a"), services_[0].get()),
            ERR_NX_INDEX_SERVICE_ALREADY_IN_LIST);
}

TEST_F(AdminFanOut, CollectsPairUpAndReachOnlyCollectingServices) {
  Add("collects", true, true);
  Add("not", true, false);
  // Ending or cancelling needs a begun collect. The refused calls do not reach the service either,
  // as the log at the end shows.
  EXPECT_EQ(admin_.EndSessionCollect(), ERR_NX_SEQUENCE);
  EXPECT_EQ(admin_.CancelSessionCollect(), ERR_NX_SEQUENCE);
  EXPECT_EQ(admin_.BeginSessionCollect(), 0);
  EXPECT_EQ(admin_.BeginSessionCollect(), ERR_NX_SEQUENCE);
  EXPECT_EQ(admin_.EndSessionCollect(), 0);
  EXPECT_EQ(admin_.EndSessionCollect(), ERR_NX_SEQUENCE);
  EXPECT_EQ(admin_.BeginSessionCollect(), 0);
  EXPECT_EQ(admin_.CancelSessionCollect(), 0);
  // A collect is passed on as a transaction without a resource: begin, end and cancel become
  // Begin, Commit and Abort. The service "not" has transactions but cannot collect, so it is left
  // out.
  EXPECT_EQ(calls_, (std::vector<std::string>{"collects Begin -", "collects Commit -",
                                              "collects Begin -", "collects Abort -"}));
}

TEST_F(AdminFanOut, CollectIndexOffMakesTheCollectCallsDoNothing) {
  // The setting comes from the running kernel's configuration, so the kernel must live through the
  // calls below.
  StartedKernel kernel(ModuleConfig("collectIndex=0\n"));
  ASSERT_GE(kernel.result(), 0);
  Add("collects", true, true);
  // With collecting off even the order is not checked: an end without a begin and two begins in a
  // row answer 0.
  EXPECT_EQ(admin_.EndSessionCollect(), 0);
  EXPECT_EQ(admin_.BeginSessionCollect(), 0);
  EXPECT_EQ(admin_.BeginSessionCollect(), 0);
  EXPECT_EQ(admin_.CancelSessionCollect(), 0);
  EXPECT_TRUE(calls_.empty());
}

TEST_F(AdminFanOut, FlushReachesEveryOpenSessionAndAnswersTheFirstFailure) {
  Add("first", true, false).answer = ERR_NX_INDEX_SERVICE_LOAD;
  Add("closed", true, false).open = false;
  // Has no transactions and is flushed all the same; only the open session counts. Its different
  // error code shows which failure is returned.
  Add("second", false, false).answer = ERR_NX_INDEX_SERVICE_UNLOAD;
  Add("third", false, false);
  // Unlike a commit, a flush does not stop at a failure. The first error is kept and the remaining
  // open services are still called.
  EXPECT_EQ(admin_.FlushAllIndexSessions(), ERR_NX_INDEX_SERVICE_LOAD);
  EXPECT_EQ(calls_, (std::vector<std::string>{"first Flush -", "second Flush -", "third Flush -"}));
}

}  // namespace
