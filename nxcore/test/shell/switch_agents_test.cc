// Agents of a database over real files: made from their modules (modules
// that stand in for the agent modules are registered with the started
// kernel's module manager), the quality-of-service policy applied to their
// errors, and the switch's agent management: adding, changing, listing and
// removing agents, the directory's checks, the force-disable.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "inc/internal/nxdbevent.h"
#include "inc/internal/nxfilelog.h"
#include "inc/nxdllmgr.h"
#include "inc/nxerror.h"
#include "inc/nxroot.h"
#include "nxcore/inc/nxinlet.h"
#include "nxcore/inc/nxrbruntime.h"
#include "nxcore/inc/nxrepldir.h"
#include "nxcore/inc/nxreplagent.h"
#include "nxcore/inc/nxreplmpx.h"
#include "nxcore/inc/nxrootblock.h"
#include "nxcore/test/kernel/kernel_test_util.h"
#include "nxcore/test/shell/switch_fixture.h"
#include "storage/test/storage_test_util.h"

namespace {

using nxtest::StartedKernel;
using nxtest::SwitchDb;

// What the agents of a test did and what they are to answer. Keys are
// "agentName event" (agent name as in the directory).
struct AgentWorld {
  // Calls in the order they arrived, over all agents of the test. An entry is the agent's name,
  // the event and its numbers, for instance "replicatorAgent Reinit 0". Tests clear it to look at
  // what one step causes.
  std::vector<std::string> seen;
  // An answer stays in force for further calls of the same event until the test removes it. An
  // event without an entry succeeds with 0.
  std::map<std::string, int> answers;
  // What the backup agent's restore does with the inlet it is given.
  std::function<int(NxRestoreDesc&, NxRestoreInlet*)> restore;
  // Records the whole text but looks the answer up by its first word, so the numbers of a call do
  // not matter to the key: "Init 0 0 flags 1" is answered by "replicatorAgent Init". A text
  // without a blank, such as "Deinit", is taken whole, because find then gives npos and substr
  // accepts that as a length.
  int Note(const std::string& agent, const std::string& what) {
    seen.push_back(agent + " " + what);
    auto it = answers.find(agent + " " + what.substr(0, what.find(' ')));
    return it == answers.end() ? 0 : it->second;
  }
  // Compares the complete entry, numbers included. To ask for an event whatever its numbers are,
  // use Count with a prefix.
  bool Saw(const std::string& entry) const {
    for (const std::string& s : seen) {
      if (s == entry) return true;
    }
    return false;
  }
  // Counts the entries that begin with the prefix; rfind with position 0 can match at the start
  // alone. "replicatorAgent" therefore counts each call of that agent, and "replicatorAgent Init"
  // just its starts.
  size_t Count(const std::string& prefix) const {
    size_t n = 0;
    for (const std::string& s : seen) n += s.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }
};
// The agents are made through plain function pointers that carry no context, so they find their
// test's world through this global. It points into the running fixture, which sets it before an
// agent can be made and clears it after the database is gone.
AgentWorld* g_world = nullptr;

// An agent that tells the world every call as "name Event tid sid" and
// answers what the world holds for it.
template <class Base>
class ScriptedAgent : public nxtest::EventAgent<Base> {
 public:
  using Base::DisablePermanent;
  // The maker functions take no arguments, so the agent learns its name here, from the descriptor.
  // The name has to be set before Note is called, since Note uses it for the entry and for the
  // answer's key. A start that is told to fail is recorded all the same.
  int Init(NxReplicatorSwitch*, NxReplicatorDesc* desc, u32 tid, u32 sid, const NxDateTime&,
           const NxDateTime&, u32 flags, u32) override {
    name_ = desc != nullptr ? desc->agentName.StrGet() : "?";
    return Note("Init " + std::to_string(tid) + " " + std::to_string(sid) + " flags " +
                std::to_string(flags));
  }
  int Deinit() override { return Note("Deinit"); }
  // The quality of service goes into the entry as a decimal number, which is why tests build the
  // expected text with std::to_string(0x05000000u) and the like.
  int Reinit(NxReplicatorDesc* desc) override {
    return Note("Reinit " + std::to_string(desc != nullptr ? desc->qos : 0));
  }
  // The file number is set whatever the answer is. Tests look for this 7 in the agent's directory
  // entry, which shows that the switch carried it from the agent to the directory.
  int SwitchBackup(NxString&, NxString&, u32& fileNumber) override {
    fileNumber = 7;
    return Note("SwitchBackup");
  }
  int GetUserState(NxReplicatorDesc&, NxParameterSet*) override { return Note("GetUserState"); }
  int DisablePermanent() override { return Note("DisablePermanent"); }

 protected:
  // Turns an event of the base agent into an entry with both numbers; the result of Note goes back
  // as the agent's answer, so a test can make a single event fail.
  int Event(const char* what, u32 tid, u32 sid) override {
    return Note(std::string(what) + " " + std::to_string(tid) + " " + std::to_string(sid));
  }

 private:
  int Note(const std::string& what) { return g_world->Note(name_, what); }

  std::string name_ = "?";
};

class ScriptedBackup : public ScriptedAgent<NxBackupInterface> {
 public:
  // Hands the restore to the test's function, which plays the backup's content into the inlet. The
  // call leaves no entry in the world's list. Without a function the restore succeeds with 0 and
  // applies nothing.
  int RestoreBackup(NxRestoreDesc& desc, NxRestoreInlet* inlet) override {
    return g_world->restore ? g_world->restore(desc, inlet) : 0;
  }
};

// Both makers are free functions because the module hands them out as a bare address. The objects
// they make differ in their interface, which is what a restore depends on.
NxReplicatorInterface* MakeReplicator() { return new ScriptedAgent<NxReplicatorInterface>(); }
NxReplicatorInterface* MakeBackup() { return new ScriptedBackup(); }

// A module that stands in for an agent module: loads without a library and
// exports "CreateAgent" (when it has one).
class FakeAgentModule : public NxLoadableModule {
 public:
  // A load result of 0 lets the module load; another value is returned from Load as it is. A null
  // maker gives a module that loads but has no entry to offer.
  FakeAgentModule(const std::string& name, NxCreateAgentFunc make, int loadResult)
      : NxLoadableModule(name), make_(make), loadResult_(loadResult) {}
  int Load(int) override { return loadResult_; }
  int Unload() override { return 0; }
  // Another name than "CreateAgent" and a null maker both end with a null entry and the error, so
  // the caller has the code and the pointer telling the same story.
  int GetEntry(const char* name, void*& entry) override {
    entry = std::string(name) == "CreateAgent" ? reinterpret_cast<void*>(make_) : nullptr;
    return entry != nullptr ? 0 : ERR_NX_COULD_NOT_GET_ENTRY;
  }

 private:
  NxCreateAgentFunc make_;
  int loadResult_;
};

// Asks the factory itself for the name, so the fake modules are registered under exactly the name
// that is looked up later. A refused agent name gives "-".
std::string ModuleOf(const char* agent) {
  std::string module;
  return NxReplicatorAgentFactory::ModuleName(NxString(agent), module) ? module : "-";
}

// Two descriptors made with the default location and server describe the same replica, and the
// directory refuses the second one. A test that wants two replicators side by side has to pass
// another location, such as "replica2".
NxReplicatorDesc Desc(const char* agent, u32 qos, const char* location = "replica",
                      const char* server = "server1") {
  NxReplicatorDesc desc(0u);
  desc.agentName = agent;
  desc.qos = qos;
  desc.location = location;
  desc.serverName = server;
  return desc;
}

// Every test gets a started kernel, a temporary directory, its own world and a newly created
// database. Tests work on the switch directly and compare three places: what the agents were told,
// what the directory stores, and what the administration recorded.
class SwitchAgentsTest : public ::testing::Test {
 protected:
  // The modules are registered before the database object exists, so that an agent can be made
  // from its first use on. "brokenAgent" fails when it is loaded, "emptyAgent" loads and then
  // lacks the entry: the two ways in which making an agent can fail.
  SwitchAgentsTest() : physical_(dir_.File("db")) {
    g_world = &world_;
    Register("replicatorAgent", MakeReplicator, 0);
    Register("backupAgent", MakeBackup, 0);
    Register("secondReplicator", MakeReplicator, 0);
    Register("brokenAgent", MakeReplicator, ERR_NX_COULD_NOT_LOAD_MODULE);
    Register("emptyAgent", nullptr, 0);
    db_.reset(new SwitchDb(physical_));
  }
  // The database goes first: agents that are still running may report calls while it is taken
  // down, and Note would then go through a null g_world.
  ~SwitchAgentsTest() override {
    db_.reset();
    g_world = nullptr;
  }
  // The fatal checks stand here and not in the constructor because gtest's ASSERT macros return
  // from the function, which a constructor does not allow. A failure here keeps the test body from
  // running.
  void SetUp() override {
    ASSERT_EQ(kernel_.result(), 1);
    ASSERT_EQ(db_->Create(), 0);
  }
  // The module is registered under its mapped name, not under the agent's. Tests call this again
  // for "backupAgent" to put another maker in front of the first one.
  static void Register(const char* agent, NxCreateAgentFunc make, int loadResult) {
    if (pNIXO == nullptr || pNIXO->dllManager == nullptr) return;  // SetUp reports it
    pNIXO->dllManager->RegisterDll(new FakeAgentModule(ModuleOf(agent), make, loadResult));
  }
  // Needs a transaction that the caller has begun. The switch's code is returned unchanged, so a
  // test can see the error of an agent that refused the store.
  int Store(NxRef& ref) {
    NxBucket* bucket = nullptr;
    return db_->sw->StoreBuffer(&db_->resource, nullptr, ref, nullptr, nullptr, nullptr, 0, bucket);
  }
  // One committed transaction that stores one object.
  int StoreOne() {
    NxRef ref;
    // Begin answers 1 on success in these tests, so just negative codes count as failures. Callers
    // check the result of StoreOne with ">= 0" for the same reason.
    int rc = db_->Begin();
    if (rc < 0) return rc;
    rc = Store(ref);
    if (rc < 0) {
      (void)db_->Abort();  // the store's error is the answer
      return rc;
    }
    return db_->Commit();
  }
  // Mode 4 stores the agent and starts it at once, switching replication on if it was off. The
  // descriptor is taken by value: the directory's new id is written into the copy and returned
  // from there, and the caller's descriptor keeps its old id.
  u32 AddStarted(NxReplicatorDesc desc) {
    EXPECT_GE(db_->sw->AddReplicationAgent(desc, 4), 0);
    return desc.agentId;
  }
  // Reads the entry from the directory, not from the running agent, so it shows what a later open
  // would find. The id is first turned into an index, since entries are read by index. If the
  // lookup fails the test is marked failed and goes on with a blank descriptor.
  NxReplicatorDesc Stored(u32 agentId) {
    NxReplicatorDesc out(0u);
    u32 index = 0;
    EXPECT_EQ(db_->sw->GetDirectory()->FindAgent(agentId, index), 0);
    EXPECT_EQ(db_->sw->GetDirectory()->GetAgent(index, out), 0);
    return out;
  }
  // Counts from the creation of the current SwitchDb, whose administration holds the list. After
  // Reopen the count belongs to a new object.
  size_t ReplicationEvents() const {
    size_t n = 0;
    for (unsigned type : db_->admin.events) n += type == NX_EVENT_TYPE_REPLICATION ? 1 : 0;
    return n;
  }
  // Closes the database and makes a new object over the same files, but leaves opening it and
  // starting its agents to the test. The world with its answers survives. A failed ASSERT leaves
  // this method alone, not the calling test.
  void Reopen() {
    ASSERT_EQ(db_->Close(), 0);
    db_.reset(new SwitchDb(physical_));
  }

  // The order of these members matters, because they are built from top to bottom and destroyed in
  // reverse. The kernel must be up before the constructor registers modules with it, and dir_ must
  // exist before physical_ is derived from it. The world outlives the database whose agents write
  // to it.
  StartedKernel kernel_;
  NxTempDir dir_;
  std::string physical_;
  AgentWorld world_;
  std::unique_ptr<SwitchDb> db_;
};

// Three agent names have module names of their own. Another plain name is wrapped: "myAgent_2"
// becomes "KV" + "myAgent_2" + "44x64". An empty name, or one with a slash, a dot or a blank, is
// refused, so that a name from a directory entry cannot become a path.
TEST(AgentFactoryTest, AgentNamesMapToModuleNamesAndOnlyPlainNamesLoad) {
  struct Case {
    const char* agent;
    const char* module;
  } cases[] = {
      {"replicatorAgent", "KV120Frp44x64"}, {"backupAgent", "KV120Fib44x64"},
      {"traceAgent", "KV120Fta44x64"},      {"myAgent_2", "KVmyAgent_244x64"},
      {"", "-"},                            {"../lib/evil", "-"},
      {"a/b", "-"},                         {"two words", "-"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ModuleOf(c.agent), c.module) << c.agent;
    // The module brokers map names the same way.
    DllNameClass mapped;
    // The "-" in the table stands for a refused name. For such a name the broker has to answer
    // with the load error and leave the mapped name empty.
    const bool plain = std::string(c.module) != "-";
    EXPECT_EQ(MapAgentName(NxString(c.agent), mapped), plain ? 0 : ERR_NX_COULD_NOT_LOAD_MODULE)
        << c.agent;
    EXPECT_EQ(std::string(mapped.GetDllName()), plain ? c.module : "") << c.agent;
  }
  // Starts as 0 so that the check below proves that CreateAgent filled it in.
  int error = 0;
  EXPECT_EQ(NxReplicatorAgentFactory::CreateAgent(NxString("../evil"), error), nullptr);
  EXPECT_EQ(error, ERR_NX_COULD_NOT_LOAD_MODULE);
}

// The policy as the multiplexer applies it: tolerated, else disabled,
// else the error stands.
struct Judgement {
  // 0 when the error was tolerated or led to the agent being disabled or buffered; otherwise the
  // code that still stands.
  int result;
  // The quality-of-service bits that decided the case, or 0 when none did.
  u32 outFlags;
  // Becomes 1 when the agent is to be switched off for this run. The field after it becomes 1 when
  // it is to be switched off for good.
  u16 temporary;
  u16 permanent;
};
// Example: an access error with qos 0x05000000 and mask 0 is not tolerated by handleErrQos, so it
// reaches handleDisableQos, which turns it into 0, reports 0x01000000 and sets temporary to 1.
Judgement Judge(int error, u32 qos, u32 mask) {
  Judgement j{0, 0, 0, 0};
  j.result = NxReplicatorInterface::handleErrQos(error, qos, mask, j.outFlags);
  if (j.result != 0) {
    // Gets the result of the first step, not the original error. Skipping this call after a
    // tolerated error keeps the flags of the first step and leaves both disable marks at 0.
    j.result = NxReplicatorInterface::handleDisableQos(j.result, qos, mask, j.outFlags, j.temporary,
                                                       j.permanent);
  }
  return j;
}

// The rows show the order of precedence. 0x0D000000 asks for buffering and for high availability,
// and buffering wins. A log manager error cannot be buffered away, so the same setting then
// disables the agent; with 0x08000000 alone nothing is left to fall back on and the error stands.
// Buffering that is already on falls back in the same way.
TEST(QualityOfServiceTest, EachScenarioToleratesDisablesOrLetsTheErrorStand) {
  const int other = ERR_NX_ACCESS_DENIED;
  struct Case {
    const char* what;
    int error;
    u32 qos;
    // 1 in the rows that judge an agent's start, 0 in the others. High availability covers a start
    // when 0x04000000 is set too: 0x01000000 lets the error stand there, 0x05000000 disables the
    // agent. Permanent disabling does not apply to a start.
    u32 mask;
    // Order of the values: result, outFlags, temporary, permanent.
    Judgement expected;
  } cases[] = {
      {"success passes", 5, 0, 0, {5, 0, 0, 0}},
      {"strict", other, 0x00000000u, 0, {other, 0, 0, 0}},
      {"lazy", other, 0x00100000u, 0, {other, 0, 0, 0}},
      {"reader: any error", other, 0x0010FFFFu, 0, {0, 0x8, 0, 0}},
      {"sequence", ERR_NX_REPLICATION_SEQUENCE, 0x00000002u, 0, {0, 0x2, 0, 0}},
      {"disk full", ERR_NX_DISK_FULL, 0x00000004u, 0, {0, 0x4, 0, 0}},
      {"resource", ERR_NX_REPLICATION_RESOURCE, 0x00000004u, 0, {0, 0x4, 0, 0}},
      {"only the sequence tolerated", other, 0x00000002u, 0, {other, 0, 0, 0}},
      {"init tolerated", other, 0x00000001u, 1, {0, 0x1, 0, 0}},
      {"init not tolerated", other, 0x00000002u, 1, {other, 0, 0, 0}},
      {"high availability", other, 0x05000000u, 0, {0, 0x01000000u, 1, 0}},
      {"high availability, init", other, 0x01000000u, 1, {other, 0, 0, 0}},
      {"disabled also in init", other, 0x05000000u, 1, {0, 0x05000000u, 1, 0}},
      {"permanent", other, 0x02000000u, 0, {0, 0x02000000u, 0, 1}},
      {"permanent never in init", other, 0x02000000u, 1, {other, 0, 0, 0}},
      {"buffered", other, 0x0D000000u, 0, {0, 0x08000000u, 0, 0}},
      {"buffered, log manager", ERR_NX_LOGMGR_WRITE, 0x0D000000u, 0, {0, 0x01000000u, 1, 0}},
      {"buffered, log file size", ERR_NX_LOGMGR_FILESIZE, 0x08000000u, 0, {ERR_NX_LOGMGR_FILESIZE, 0, 0, 0}},
      {"buffering already on", other, 0x0D020000u, 0, {0, 0x01000000u, 1, 0}},
  };
  for (const Case& c : cases) {
    const Judgement j = Judge(c.error, c.qos, c.mask);
    EXPECT_EQ(j.result, c.expected.result) << c.what;
    EXPECT_EQ(j.outFlags, c.expected.outFlags) << c.what;
    EXPECT_EQ(j.temporary, c.expected.temporary) << c.what;
    EXPECT_EQ(j.permanent, c.expected.permanent) << c.what;
  }
}

// Covers both stages, loading the module and finding its entry, and expects each stage's own error
// to come through the factory and through the switch unchanged.
TEST_F(SwitchAgentsTest, AModuleThatDoesNotLoadOrHasNoEntryMakesNoAgent) {
  struct Case {
    const char* agent;
    int error;
  } cases[] = {
      {"brokenAgent", ERR_NX_COULD_NOT_LOAD_MODULE},
      {"emptyAgent", ERR_NX_COULD_NOT_GET_ENTRY},
  };
  for (const Case& c : cases) {
    int error = 0;
    EXPECT_EQ(NxReplicatorAgentFactory::CreateAgent(NxString(c.agent), error), nullptr) << c.agent;
    EXPECT_EQ(error, c.error) << c.agent;
    // Nothing is stored for an agent whose module fails.
    NxReplicatorDesc desc = Desc(c.agent, 0);
    // Mode 0, which just stores an agent, fails like mode 4: the module is tried before an entry
    // is written, so the directory does not gain an agent that could not be made.
    for (u32 mode : {0u, 4u}) EXPECT_EQ(db_->sw->AddReplicationAgent(desc, mode), c.error) << c.agent;
    EXPECT_EQ(db_->sw->GetDirectory()->Count(), 0u);
  }
  EXPECT_EQ(db_->sw->GetDBProperties() & NxADM_REPLICATION_ENABLED, 0) << "not enabled by a failed add";
  EXPECT_EQ(db_->Close(), 0);
}

// Follows one agent through its stages: stored in mode 0, started by EnableReplication, and
// started again by InitAgents after the database was closed and opened.
TEST_F(SwitchAgentsTest, AnAgentAddedWhileReplicationIsOffStartsAtTheNextEnable) {
  NxReplicatorDesc desc = Desc("replicatorAgent", 0);
  ASSERT_EQ(db_->sw->AddReplicationAgent(desc, 0), 0);
  EXPECT_EQ(desc.agentId, 1u);
  // A new entry begins at file 0; backup switches and restores move this number on.
  EXPECT_EQ(Stored(1).fileNumber, 0u);
  EXPECT_FALSE(world_.Saw("replicatorAgent Init 0 0 flags 0")) << "not started";
  EXPECT_EQ(db_->sw->IsReplicationEnabled(), 0);
  // Enabling makes the stored agents and starts them. This start carries flags 1.
  ASSERT_EQ(db_->sw->EnableReplication(), 0);
  EXPECT_TRUE(db_->sw->HasReplicationAgents());
  EXPECT_EQ(world_.Count("replicatorAgent Init"), 1u);
  EXPECT_NE(world_.seen.back().find("flags 1"), std::string::npos) << world_.seen.back();
  NxReplicatorDesc late = Desc("secondReplicator", 0);
  // With replication on, mode 0 is refused and nothing is written; the directory still holds one
  // agent afterwards.
  EXPECT_EQ(db_->sw->AddReplicationAgent(late, 0), ERR_NX_REPLICATION_ENABLED);
  EXPECT_EQ(db_->sw->GetDirectory()->Count(), 1u);
  // Stored: the next open starts it again.
  Reopen();
  ASSERT_EQ(db_->Open(), 0);
  // Cleared after Open, so that the single entry expected below can come from InitAgents alone.
  world_.seen.clear();
  ASSERT_EQ(db_->sw->InitAgents(0), 0);
  EXPECT_EQ(world_.seen.size(), 1u);
  EXPECT_EQ(world_.seen.front().rfind("replicatorAgent Init", 0), 0u);
  EXPECT_EQ(db_->Close(), 0);
}

// The agent added last has the higher row and hears of each event first. Anyone changing the
// direction of the multiplexer's loop will see the two index checks fail.
TEST_F(SwitchAgentsTest, EventsReachTheAgentOfTheHigherRowFirst) {
  AddStarted(Desc("replicatorAgent", 0));
  AddStarted(Desc("secondReplicator", 0, "replica2"));
  EXPECT_EQ(db_->sw->IsReplicationEnabled(), 1);
  EXPECT_NE(db_->sw->GetDBProperties() & NxADM_REPLICATION_ENABLED, 0);
  // Drops the entries of the two starts, so that index 0 is the first event of the transaction.
  world_.seen.clear();
  ASSERT_GE(StoreOne(), 0);
  // Stops the test before the two indexed reads if fewer entries arrived.
  ASSERT_GE(world_.seen.size(), 2u);
  EXPECT_EQ(world_.seen[0].rfind("secondReplicator Started", 0), 0u);
  EXPECT_EQ(world_.seen[1].rfind("replicatorAgent Started", 0), 0u);
  EXPECT_EQ(world_.Count("replicatorAgent StoreBuffer"), 1u);
  EXPECT_EQ(world_.Count("secondReplicator Committed"), 1u);
  EXPECT_EQ(db_->Close(), 0);
}

// With qos 0 no error is tolerated. The steps are made one by one instead of with StoreOne,
// because that would abort after the failed store, and here the commit after it is the point.
TEST_F(SwitchAgentsTest, AStrictAgentWhoseEventFailsHaltsTheNextCommit) {
  AddStarted(Desc("replicatorAgent", 0));
  world_.answers["replicatorAgent StoreBuffer"] = ERR_NX_REPLICATION_RESOURCE;
  NxRef ref;
  ASSERT_EQ(db_->Begin(), 1);
  EXPECT_EQ(Store(ref), ERR_NX_REPLICATION_RESOURCE);
  // The agents are asked before the store is carried out, so a refusal leaves the base untouched.
  EXPECT_TRUE(db_->admin.performed.empty()) << "the agents refused it";
  // The commit does not repeat the store's error; it reports that replication is halted.
  EXPECT_EQ(db_->Commit(), ERR_NX_REPLICATION_HALTED);
  EXPECT_EQ(ReplicationEvents(), 1u);
  EXPECT_EQ(db_->Close(), 0);
}

// qos 0x05000000 turns the agent's error into its removal from the running set. The store
// succeeds, the strict agent beside it stays active, and one event is reported.
TEST_F(SwitchAgentsTest, AHighAvailabilityAgentIsDisabledAndTheChangeGoesOn) {
  const u32 ha = AddStarted(Desc("replicatorAgent", 0x05000000u));
  const u32 strict = AddStarted(Desc("secondReplicator", 0, "replica2"));
  world_.answers["replicatorAgent StoreBuffer"] = ERR_NX_ACCESS_DENIED;
  ASSERT_GE(StoreOne(), 0);
  EXPECT_EQ(db_->admin.performed, std::vector<std::string>{"store"});
  int row = -1;
  // The row is looked up by id after the failure, since a row number is not a lasting name for an
  // agent.
  ASSERT_EQ(db_->sw->GetMultiplexer()->FindAgent(strict, row), 0);
  EXPECT_TRUE(db_->sw->GetMultiplexer()->IsAgentActive(row));
  EXPECT_EQ(db_->sw->GetMultiplexer()->FindAgent(ha, row), ERR_NX_ILLEGAL_PARAMETER)
      << "released with its descriptor";
  // The directory entry is not marked, so a later open may start the agent again. This is the
  // difference from permanent disabling.
  EXPECT_EQ(Stored(ha).qos & NxQOS_PERMANENTLY_DISABLED, 0u) << "only for this run";
  EXPECT_EQ(ReplicationEvents(), 1u);
  world_.seen.clear();
  ASSERT_GE(StoreOne(), 0);
  // The failing answer is still set, yet the second store succeeds, because the disabled agent is
  // no longer called. The prefix without an event covers all its calls.
  EXPECT_EQ(world_.Count("replicatorAgent"), 0u);
  EXPECT_EQ(db_->Close(), 0);
}

// qos 0x02000000 disables for good: the agent is told through DisablePermanent, its entry is
// marked, and InitAgents passes it over after the next open while the other agent starts as usual.
TEST_F(SwitchAgentsTest, APermanentlyDisabledAgentIsMarkedInTheDirectoryAndSkippedAtOpen) {
  const u32 id = AddStarted(Desc("replicatorAgent", 0x02000000u));
  AddStarted(Desc("secondReplicator", 0, "replica2"));
  world_.answers["replicatorAgent StoreBuffer"] = ERR_NX_ACCESS_DENIED;
  ASSERT_GE(StoreOne(), 0);
  EXPECT_TRUE(world_.Saw("replicatorAgent DisablePermanent"));
  EXPECT_NE(Stored(id).qos & NxQOS_PERMANENTLY_DISABLED, 0u);
  Reopen();
  ASSERT_EQ(db_->Open(), 0);
  // Removes the calls of the first run; the zero below then speaks for the new run alone.
  world_.seen.clear();
  ASSERT_EQ(db_->sw->InitAgents(0), 0);
  EXPECT_EQ(world_.Count("replicatorAgent"), 0u);
  EXPECT_EQ(world_.Count("secondReplicator Init"), 1u);
  EXPECT_EQ(db_->Close(), 0);
}

// Three stores fail at the agent and all three are performed, but one event is written. Without
// that limit a tolerant agent in trouble would fill the event log.
TEST_F(SwitchAgentsTest, ATolerantAgentsErrorIsReportedOnce) {
  AddStarted(Desc("replicatorAgent", 0x0010FFFFu));
  world_.answers["replicatorAgent StoreBuffer"] = ERR_NX_ACCESS_DENIED;
  for (int i = 0; i < 3; ++i) ASSERT_GE(StoreOne(), 0);
  EXPECT_EQ(db_->admin.performed.size(), 3u);
  EXPECT_EQ(ReplicationEvents(), 1u);
  EXPECT_EQ(db_->Close(), 0);
}

// Two steps are needed to buffer. The error sends the agent a Reinit with qos 0x0D000000 plus the
// request bit 0x00080000, and the end of the transaction sets NxQOS_BUFFERING_ON in the stored
// entry.
TEST_F(SwitchAgentsTest, ABufferedAgentSwitchesBufferingOnWhenTheTransactionEnds) {
  const u32 id = AddStarted(Desc("replicatorAgent", 0x0D000000u));
  world_.answers["replicatorAgent StoreBuffer"] = ERR_NX_ACCESS_DENIED;
  world_.seen.clear();
  ASSERT_GE(StoreOne(), 0);
  EXPECT_TRUE(world_.Saw("replicatorAgent Reinit " + std::to_string(0x0D080000u)))
      << "buffering requested with the error";
  EXPECT_NE(Stored(id).qos & NxQOS_BUFFERING_ON, 0u) << "and switched on when the transaction ended";
  EXPECT_EQ(db_->admin.performed.size(), 1u);
  // A later error is handled as high availability: the agent is disabled.
  ASSERT_GE(StoreOne(), 0);
  int row = -1;
  // The second error meets buffering that is already on, so it takes the high availability path
  // and the agent loses its row. Both stores were still performed.
  EXPECT_EQ(db_->sw->GetMultiplexer()->FindAgent(id, row), ERR_NX_ILLEGAL_PARAMETER);
  EXPECT_EQ(db_->admin.performed.size(), 2u);
  EXPECT_EQ(db_->Close(), 0);
}

// Each case creates its own database, adds the agent while its start still succeeds, reopens the
// files and lets the start fail then. Replication is inactive in both cases; what differs is
// whether InitAgents reports the error.
TEST_F(SwitchAgentsTest, AnAgentThatFailsToStartIsToleratedOnlyByItsQualityOfService) {
  struct Case {
    u32 qos;
    int open;
    bool replicating;
  } cases[] = {
      {0x00000001u, 0, false},  // tolerated: the row stays inactive, nothing replicates
      {0x00000000u, ERR_NX_ACCESS_DENIED, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.qos);
    // Takes the previous database down before the next one is made. The qos in the file name gives
    // each case files of its own.
    db_.reset();
    std::string physical = dir_.File("db" + std::to_string(c.qos));
    db_.reset(new SwitchDb(physical));
    ASSERT_EQ(db_->Create(), 0);
    AddStarted(Desc("replicatorAgent", c.qos));
    ASSERT_EQ(db_->Close(), 0);
    db_.reset(new SwitchDb(physical));
    ASSERT_EQ(db_->Open(), 0);
    // Set after the agent was added, because adding in mode 4 starts it too and would fail already
    // there.
    world_.answers["replicatorAgent Init"] = ERR_NX_ACCESS_DENIED;
    EXPECT_EQ(db_->sw->InitAgents(0), c.open);
    EXPECT_EQ(db_->sw->IsReplicationActive(), c.replicating);
    // Without this the next case could not add its agent, since its start would get the same
    // error.
    world_.answers.clear();
    EXPECT_EQ(db_->Close(), 0);
  }
}

// Two rules are checked: one backup agent per database, even when the second writes elsewhere, and
// one replica per pair of server and location, even when another agent module would serve it.
TEST_F(SwitchAgentsTest, TheDirectoryRefusesASecondBackupAndAReplicaDescribedTwice) {
  AddStarted(Desc("backupAgent", 0, "/backups", ""));
  AddStarted(Desc("replicatorAgent", 0));
  // Taken as 2 here; both refused adds have to leave it so.
  const u32 before = db_->sw->GetDirectory()->Count();
  NxReplicatorDesc backup = Desc("backupAgent", 0, "/other", "");
  EXPECT_EQ(db_->sw->AddReplicationAgent(backup, 4), ERR_NX_REPLICATION_AGENT_NOT_ACCEPTED);
  NxReplicatorDesc twice = Desc("secondReplicator", 0);  // same server and location
  // The agent's own name does not make it a different replica; server and location equal those of
  // the first one.
  EXPECT_EQ(db_->sw->AddReplicationAgent(twice, 4), ERR_NX_REPLICATION_AGENT_NOT_ACCEPTED);
  EXPECT_EQ(db_->sw->GetDirectory()->Count(), before);
  int row = -1;
  EXPECT_EQ(db_->sw->GetMultiplexer()->FindAgent(twice.agentId, row), ERR_NX_ILLEGAL_PARAMETER)
      << "the refused agent left no row";
  // The same server with another database is another replica.
  NxReplicatorDesc other = Desc("secondReplicator", 0, "replica2");
  EXPECT_EQ(db_->sw->AddReplicationAgent(other, 4), 0);
  EXPECT_EQ(db_->Close(), 0);
}

// A location equal to the database's name, "switchdb", marks the agent as a standby. The warning
// code tells the caller that the default standby has changed, so callers must not treat a nonzero
// answer as a failed add.
TEST_F(SwitchAgentsTest, AReplicaOfTheDatabasesOwnNameBecomesTheDefaultStandby) {
  NxReplicatorDesc first = Desc("replicatorAgent", 0, "switchdb", "standby1");
  EXPECT_EQ(db_->sw->AddReplicationAgent(first, 4), WRN_NX_DEFAULT_STANDBY_CHANGED);
  EXPECT_NE(Stored(first.agentId).qos & NxQOS_DEFAULT_STANDBY, 0u);
  // A second one of the same name is not: there is a default standby.
  NxReplicatorDesc second = Desc("secondReplicator", 0, "switchdb", "standby2");
  EXPECT_EQ(db_->sw->AddReplicationAgent(second, 4), 0);
  EXPECT_EQ(Stored(second.agentId).qos & NxQOS_DEFAULT_STANDBY, 0u);
  // Asking for it moves it.
  second.qos |= NxQOS_DEFAULT_STANDBY;
  // second carries the id from its add, which is how the change finds its entry. Setting the flag
  // on one entry also clears it on the other, so there is a single default standby.
  EXPECT_EQ(db_->sw->ModReplicationAgent(second, 4), WRN_NX_DEFAULT_STANDBY_CHANGED);
  EXPECT_EQ(Stored(first.agentId).qos & NxQOS_DEFAULT_STANDBY, 0u);
  EXPECT_NE(Stored(second.agentId).qos & NxQOS_DEFAULT_STANDBY, 0u);
  // Removing the default standby is a change of it and answers with the warning. The first agent
  // lost the flag in the change above, so its removal answers 0.
  EXPECT_EQ(db_->sw->DelReplicationAgent(second.agentId, 4), WRN_NX_DEFAULT_STANDBY_CHANGED);
  EXPECT_EQ(db_->sw->DelReplicationAgent(first.agentId, 4), 0);
  EXPECT_EQ(db_->Close(), 0);
}

// While replication is on, modes 0, 1 and 3 are refused for changes and removals alike, and mode 4
// acts on the running agent and the directory together.
TEST_F(SwitchAgentsTest, ChangesAndRemovalsFollowTheirMode) {
  const u32 id = AddStarted(Desc("replicatorAgent", 0));
  NxReplicatorDesc changed = Stored(id);
  changed.qos = 0x05000000u;
  struct Case {
    u32 mode;
    int mod;
  } refused[] = {{0, ERR_NX_REPLICATION_ENABLED}, {1, ERR_NX_REPLICATION_ENABLED},
                 {3, ERR_NX_REPLICATION_ENABLED}};
  for (const Case& c : refused) {
    EXPECT_EQ(db_->sw->ModReplicationAgent(changed, c.mode), c.mod) << c.mode;
    EXPECT_EQ(db_->sw->DelReplicationAgent(id, c.mode), c.mod) << c.mode;
  }
  // The refused calls carried the new qos; the stored 0 shows that they wrote nothing.
  EXPECT_EQ(Stored(id).qos, 0u);
  EXPECT_EQ(db_->sw->ModReplicationAgent(changed, 4), 0);
  // The running agent takes the new qos through Reinit and is not started anew.
  EXPECT_TRUE(world_.Saw("replicatorAgent Reinit " + std::to_string(0x05000000u)));
  EXPECT_EQ(Stored(id).qos, 0x05000000u);
  NxReplicatorDesc unknown = changed;
  unknown.agentId = 99;
  // An id without an entry is an illegal parameter in mode 4 too, for the change and for the
  // removal.
  EXPECT_EQ(db_->sw->ModReplicationAgent(unknown, 4), ERR_NX_ILLEGAL_PARAMETER);
  EXPECT_EQ(db_->sw->DelReplicationAgent(99, 4), ERR_NX_ILLEGAL_PARAMETER);
  // Removing the active agent lets it clean up once.
  EXPECT_EQ(db_->sw->DelReplicationAgent(id, 4), 0);
  EXPECT_EQ(world_.Count("replicatorAgent DisablePermanent"), 1u);
  EXPECT_EQ(db_->sw->GetDirectory()->Count(), 0u);
  // When no agent is left the switch sets this flag, and transactions go on being numbered without
  // agents: the check below expects the tid to rise by exactly 1.
  EXPECT_NE(db_->sw->GetFlags() & NxRS_TRACK_MODIFY, 0u) << "the last agent went";
  const u32 tid = db_->sw->GetRuntime()->tid;
  ASSERT_GE(StoreOne(), 0);
  EXPECT_EQ(db_->sw->GetRuntime()->tid, tid + 1) << "numbered without agents";
  EXPECT_EQ(db_->Close(), 0);
}

// No agent is running here that could clean up. The switch makes one, starts it with both numbers
// 0 and flags 1073741824 (0x40000000), and calls DisablePermanent on it. The exact comparison
// rules out further calls.
TEST_F(SwitchAgentsTest, AnAgentRemovedWhileReplicationIsOffCleansUpThroughAFreshAgent) {
  NxReplicatorDesc desc = Desc("replicatorAgent", 0);
  ASSERT_EQ(db_->sw->AddReplicationAgent(desc, 0), 0);
  world_.seen.clear();
  EXPECT_EQ(db_->sw->DelReplicationAgent(desc.agentId, 0), 0);
  EXPECT_EQ(world_.seen, (std::vector<std::string>{"replicatorAgent Init 0 0 flags 1073741824",
                                                   "replicatorAgent DisablePermanent"}));
  EXPECT_EQ(db_->sw->GetDirectory()->Count(), 0u);
  EXPECT_EQ(db_->Close(), 0);
}

// The listing works in two ways: with an index, which the call moves on, or with 0xFFFFFFFF, which
// looks the agent up by the id in the descriptor.
TEST_F(SwitchAgentsTest, AgentsAreListedByIndexAndStatusComesFromTheAgent) {
  const u32 first = AddStarted(Desc("replicatorAgent", 0));
  NxReplicatorDesc off = Desc("secondReplicator", 0, "replica2");
  // Mode 2 is refused as well while replication is on, so the agent is added in mode 4 afterwards.
  ASSERT_EQ(db_->sw->AddReplicationAgent(off, 2), ERR_NX_REPLICATION_ENABLED);
  const u32 second = AddStarted(Desc("secondReplicator", 0, "replica2"));
  std::vector<u32> ids;
  // Starts at 0 and is advanced by each successful call. Two agents leave it at 2, and the third
  // call ends the loop with its nonzero answer.
  u32 index = 0;
  NxReplicatorDesc desc(0u);
  while (db_->sw->GetReplicationAgent(index, desc) == 0) ids.push_back(desc.agentId);
  EXPECT_EQ(ids, (std::vector<u32>{first, second}));
  EXPECT_EQ(index, 2u);
  index = 0xFFFFFFFFu;
  desc.agentId = 42;
  EXPECT_EQ(db_->sw->GetReplicationAgent(index, desc), ERR_NX_ILLEGAL_PARAMETER);
  // A status: from the active agent; an agent that is not active is
  // reported so.
  world_.seen.clear();
  NxReplicatorStatus status;
  status.agentId = first;
  index = 0xFFFFFFFFu;
  // With a status object the directory entry is not enough: the running agent is asked through
  // GetUserState.
  EXPECT_EQ(db_->sw->GetReplicationAgent(index, status), 0);
  EXPECT_EQ(world_.seen, std::vector<std::string>{"replicatorAgent GetUserState"});
  EXPECT_EQ(status.qos & NxQOS_REPORTED_INACTIVE, 0u);
  int row = -1;
  ASSERT_EQ(db_->sw->GetMultiplexer()->FindAgent(second, row), 0);
  ASSERT_GE(db_->sw->GetMultiplexer()->DisableAgentTemporary(row, 0), 0);
  NxReplicatorStatus inactive;
  inactive.agentId = second;
  index = 0xFFFFFFFFu;
  // Still answers 0, because the agent exists in the directory; that it is not running is told by
  // the flag in qos.
  EXPECT_EQ(db_->sw->GetReplicationAgent(index, inactive), 0);
  EXPECT_NE(inactive.qos & NxQOS_REPORTED_INACTIVE, 0u);
  EXPECT_EQ(db_->Close(), 0);
}

// The three checks come in order: replication has to be on, the base has to be open exclusively,
// and then all agents are switched off at once.
TEST_F(SwitchAgentsTest, ForceDisablingNeedsAnExclusiveBaseAndMarksEveryAgent) {
  EXPECT_EQ(db_->sw->ForceDisableAllAgents(), ERR_NX_REPLICATION_NOT_ENABLED);
  const u32 a = AddStarted(Desc("replicatorAgent", 0));
  const u32 b = AddStarted(Desc("backupAgent", 0, "/backups", ""));
  EXPECT_EQ(db_->sw->ForceDisableAllAgents(), ERR_NX_ILLEGAL_USAGE);
  // The refusal for a shared base leaves the agents in place.
  EXPECT_TRUE(db_->sw->HasReplicationAgents());
  db_->db.SetOpenMode(NxOPEN_EXCLUSIVE);
  EXPECT_EQ(db_->sw->ForceDisableAllAgents(), 0);
  EXPECT_EQ(db_->sw->IsReplicationEnabled(), 0);
  // The multiplexer is gone afterwards, so code that asks for it has to expect null once
  // replication is off.
  EXPECT_EQ(db_->sw->GetMultiplexer(), nullptr);
  // The entries stay in the directory and carry the permanent mark, which keeps them from being
  // started later.
  for (u32 id : {a, b}) EXPECT_NE(Stored(id).qos & NxQOS_PERMANENTLY_DISABLED, 0u) << id;
  EXPECT_FALSE(db_->sw->GetDirectory()->HasEnabledAgent());
  NxString first("a"), second("b");
  EXPECT_EQ(db_->sw->SwitchBackup(first, second), ERR_NX_REPLICATION_NOT_ENABLED);
  EXPECT_EQ(db_->Close(), 0);
}

TEST_F(SwitchAgentsTest, TheBackupAgentSwitchesFilesAndItsEntryKeepsTheNumber) {
  const u32 id = AddStarted(Desc("backupAgent", 0, "/backups", ""));
  AddStarted(Desc("replicatorAgent", 0));
  NxString first("a"), second("b");
  // The call goes to the backup agent alone, though a replicator runs beside it. The file number
  // it returns is written to its entry.
  EXPECT_EQ(db_->sw->SwitchBackup(first, second), 0);
  EXPECT_EQ(world_.Count("backupAgent SwitchBackup"), 1u);
  EXPECT_EQ(world_.Count("replicatorAgent SwitchBackup"), 0u);
  EXPECT_EQ(Stored(id).fileNumber, 7u);
  EXPECT_EQ(db_->Close(), 0);
}

// A restore whose backup files hold one transaction after the database's
// last one: the inlet applies it, the files read are counted.
int PlayOneTransaction(NxRestoreDesc& desc, NxRestoreInlet* inlet, u32 files) {
  // Using the number after the inlet's last one makes the transaction the next in sequence for the
  // database.
  const u32 tid = inlet->GetLastTid() + 1;
  MemFile record(64);
  NxRef ref;
  ref.oid.L = 90;
  // The four events carry ascending sequence numbers 1 to 4. The first nonzero answer ends the
  // playing and is returned.
  int rc = inlet->StartedTransaction(tid, 1);
  if (rc == 0) rc = inlet->StoreBuffer(tid, 2, ref, record, 40);
  if (rc == 0) rc = inlet->StartCommittingTransaction(tid, 3);
  if (rc == 0) rc = inlet->CommittedTransaction(tid, 4);
  // The files count as read even when an event failed or was skipped, since the switch reports and
  // stores how far the reading got.
  desc.fileNumber += files;
  return rc;
}

// The same backup is played twice into one database, through the replicator inlet when the base is
// shared and through another one when it is exclusive. The outcome has to be the same in both.
TEST_F(SwitchAgentsTest, ARestoreAppliesTheBackupThroughTheInletOfTheOpenMode) {
  struct Case {
    const char* what;
    NxOpenMode mode;
    bool replicatorInlet;
  } const cases[] = {{"shared", NxOPEN_RW, true}, {"exclusive", NxOPEN_EXCLUSIVE, false}};
  ASSERT_EQ(db_->resource.InitBuffers(4, 64, 0, 0), 0);
  for (const Case& c : cases) {
    db_->db.SetOpenMode(c.mode);
    // The records of the first case would otherwise be compared with the second case's
    // expectations.
    db_->admin.traces.clear();
    db_->admin.performed.clear();
    // Read anew for each case, because the first restore moves the number on by one.
    const u32 tidBefore = db_->sw->GetRuntime()->tid;
    bool replicatorInlet = false;
    u32 startFile = 0;
    world_.restore = [&](NxRestoreDesc& desc, NxRestoreInlet* inlet) {
      // The type of the inlet shows which path the switch chose for the open mode.
      replicatorInlet = dynamic_cast<NxReplicatorInlet*>(inlet) != nullptr;
      startFile = desc.fileNumber;
      return PlayOneTransaction(desc, inlet, 2);
    };
    NxRestoreDesc restore;  // no backup entry, no file number: from file 0
    restore.location = "/backups";
    EXPECT_EQ(db_->sw->RestoreBackup(restore), 0) << c.what;
    EXPECT_EQ(replicatorInlet, c.replicatorInlet) << c.what;
    EXPECT_EQ(startFile, 0u) << c.what;
    EXPECT_EQ(db_->admin.performed, std::vector<std::string>{"store"}) << c.what;
    EXPECT_EQ(db_->sw->GetRuntime()->committedTid, tidBefore + 1) << c.what;
    EXPECT_EQ(db_->admin.traces,
              (std::vector<std::string>{"Number of scanned Logfiles      : 2 | 0",
                                        "Number of restored Transactions : 1 | 0"}))
        << c.what;
    // A restore leaves replication switched off, as it was before.
    EXPECT_EQ(db_->sw->IsReplicationEnabled(), 0) << c.what;
    EXPECT_EQ(db_->sw->GetFlags() & NxRS_STAMP_FROZEN, 0u) << "the stamp thaws again";
  }
  EXPECT_EQ(db_->Close(), 0);
}

// The entry's file number is where a restore starts and where it is written back: 0 from the entry
// plus 3 files read gives 3 in both the caller's descriptor and the entry.
TEST_F(SwitchAgentsTest, TheBackupEntryGoesOnFromTheFileTheRestoreReached) {
  NxReplicatorDesc backup = Desc("backupAgent", 0, "/backups", "");
  ASSERT_EQ(db_->sw->AddReplicationAgent(backup, 0), 0);
  ASSERT_EQ(db_->resource.InitBuffers(4, 64, 0, 0), 0);
  int restores = 0;
  world_.restore = [&](NxRestoreDesc& desc, NxRestoreInlet* inlet) {
    ++restores;
    return PlayOneTransaction(desc, inlet, 3);
  };
  // Not from the directory the backup is written to.
  NxRestoreDesc own;
  own.location = "/backups";
  // Refused before the backup agent is asked, as the counter below shows. The entry's location is
  // the place where the backup writes its own files.
  EXPECT_EQ(db_->sw->RestoreBackup(own), ERR_NX_ILLEGAL_PARAMETER);
  EXPECT_EQ(restores, 0);
  NxRestoreDesc restore;
  restore.location = "/old-backups";
  EXPECT_EQ(db_->sw->RestoreBackup(restore), 0);
  EXPECT_EQ(restores, 1);
  EXPECT_EQ(restore.fileNumber, 3u) << "from the entry's file 0";
  EXPECT_EQ(Stored(backup.agentId).fileNumber, 3u);
  EXPECT_EQ(db_->Close(), 0);
}

// The inlet compares stamps and skips events until it meets the database's own. If that does not
// happen, the restore ends with a warning, even though the backup agent itself returns 0.
TEST_F(SwitchAgentsTest, ARestoreThatNeverMeetsTheDatabasesStampEndsWithTheWarning) {
  NxReplicatorDesc backup = Desc("backupAgent", 0, "/backups", "");
  ASSERT_EQ(db_->sw->AddReplicationAgent(backup, 0), 0);
  // A copy, moved 60 seconds back, so that the database's own stamp stays as it is.
  NxDateTime older = *db_->sw->GetModificationTime();
  older.AddSeconds(-60);
  world_.restore = [&](NxRestoreDesc& desc, NxRestoreInlet* inlet) {
    // Every file is older than the database: all of it is skipped.
    (void)inlet->CheckModificationStamp(older);  // 0: nothing failed
    (void)PlayOneTransaction(desc, inlet, 1);  // skipped event by event
    return 0;
  };
  NxRestoreDesc restore;
  restore.location = "/old-backups";
  EXPECT_EQ(db_->sw->RestoreBackup(restore), WRN_NX_REPLICATION_ALR_RESTORED);
  EXPECT_TRUE(db_->admin.performed.empty());
  EXPECT_EQ(db_->admin.traces,
            (std::vector<std::string>{"Warning: no matching time stamp found | 2650",
                                      "Number of scanned Logfiles      : 1 | 2650",
                                      "Number of restored Transactions : 0 | 2650"}));
  // One file was read, but the entry keeps 0: the position moves on with a restore that applied
  // something.
  EXPECT_EQ(Stored(backup.agentId).fileNumber, 0u) << "the entry stays where it was";
  EXPECT_EQ(db_->Close(), 0);
}

// The module loads and makes an agent, yet one without the backup interface. The switch has to
// notice that before it uses the agent: the test's function is not called, no summary is traced,
// and the stamp is not left frozen.
TEST_F(SwitchAgentsTest, ARestoreWhoseBackupModuleMakesNoBackupAgentIsRefused) {
  Register("backupAgent", MakeReplicator, 0);  // found before the backup module
  bool restored = false;
  world_.restore = [&](NxRestoreDesc&, NxRestoreInlet*) {
    restored = true;
    return 0;
  };
  NxRestoreDesc restore;
  restore.location = "/old-backups";
  EXPECT_EQ(db_->sw->RestoreBackup(restore), ERR_NX_ILLEGAL_USAGE);
  EXPECT_FALSE(restored);
  EXPECT_TRUE(db_->admin.traces.empty());
  EXPECT_EQ(db_->sw->GetFlags() & NxRS_STAMP_FROZEN, 0u);
  EXPECT_EQ(db_->Close(), 0);
}

// Removes the log of an agent id that has no row and leaves three others alone: the log of another
// id, one still open, and one whose agent exists.
TEST_F(SwitchAgentsTest, AReplicationLogLeftByAnAbortedAddIsRemoved) {
  ASSERT_NE(pNIXO->fileLogMgr, nullptr);
  NxFileLogMgr& logs = *pNIXO->fileLogMgr;
  const NxString base(physical_.c_str());
  auto Log = [&](const char* name) { return physical_ + "/" + name; };
  // Creates the log file or opens it. Each log obtained here has to be given back with
  // UngetFileLog, and until then it counts as in use.
  auto Make = [&](const char* name, NxLogDestination*& log) {
    return logs.GetFileLog(NxString(Log(name).c_str()), NxString("switchdb"), base, 0,
                           NxBinaryLogFileReadWriteCreate, log, 0, 4096);
  };
  NxLogDestination* left = nullptr;
  NxLogDestination* other = nullptr;
  NxLogDestination* inUse = nullptr;
  ASSERT_GE(Make("replication_srv_7", left), 0);
  // 17 ends in 7, so a comparison of just the last digit would remove this file along with that of
  // agent 7.
  ASSERT_GE(Make("replication_srv_17", other), 0);
  ASSERT_GE(Make("replication_srv_8", inUse), 0);
  ASSERT_EQ(logs.UngetFileLog(left), 0);
  ASSERT_EQ(logs.UngetFileLog(other), 0);
  EXPECT_EQ(db_->sw->RemovePossiblyAbortedAddAgent(7), 0);
  EXPECT_FALSE(std::filesystem::exists(Log("replication_srv_7")));
  EXPECT_TRUE(std::filesystem::exists(Log("replication_srv_17"))) << "another agent's log";
  // A log still open stays.
  EXPECT_EQ(db_->sw->RemovePossiblyAbortedAddAgent(8), 0);
  EXPECT_TRUE(std::filesystem::exists(Log("replication_srv_8")));
  ASSERT_EQ(logs.UngetFileLog(inUse), 0);
  // The log of an agent that has its row is its agent's.
  const u32 id = AddStarted(Desc("replicatorAgent", 0));
  const std::string own = "replication_srv_" + std::to_string(id);
  NxLogDestination* running = nullptr;
  ASSERT_GE(Make(own.c_str(), running), 0);
  // Given back on purpose, so that the file is closed and the agent's row is the one reason left
  // for keeping it.
  ASSERT_EQ(logs.UngetFileLog(running), 0);
  EXPECT_EQ(db_->sw->RemovePossiblyAbortedAddAgent(id), 0);
  EXPECT_TRUE(std::filesystem::exists(Log(own.c_str())));
  EXPECT_EQ(db_->Close(), 0);
}

// The administration's replication operations: the switch's work, each
// action an event, the reconnect server moved with the default standby.
class AdminReplicationTest : public SwitchAgentsTest {
 protected:
  // The base has to run first, because it creates the database. Then the administration is given
  // the fixture's switch, so that calls through either one act on the same agents and directory.
  void SetUp() override {
    SwitchAgentsTest::SetUp();
    db_->admin.SetReplicatorSwitch(db_->sw.get());
  }
  // The same count as ReplicationEvents, for an event type of the caller's choice.
  size_t Events(unsigned type) const {
    size_t n = 0;
    for (unsigned t : db_->admin.events) n += t == type ? 1 : 0;
    return n;
  }
  // Looks at the start of the newest text, because the rest holds the reason and may vary. With no
  // text at all it answers false.
  bool LastTextStartsWith(const std::string& start) const {
    return !db_->admin.texts.empty() && db_->admin.texts.back().rfind(start, 0) == 0;
  }
};

// The type under which a failure text is recorded; counting it shows whether a call logged one.
constexpr unsigned kTextMessageEvent = 0x10011;

// Success is recorded as a reorganisation event and failure as a text, with one exception:
// enabling replication twice returns its error without a text.
TEST_F(AdminReplicationTest, EnablingAndDisablingAreReportedAsEvents) {
  NxLocalAdmin& admin = db_->admin;
  // Disabling is a restore's business only.
  EXPECT_EQ(admin.DisableReplication(), ERR_NX_DISCONTINUED);
  EXPECT_TRUE(LastTextStartsWith("Disable replication failed because"));
  // In this mode disabling is permitted and takes the forced way, so the error and the text differ
  // from those above although replication is still off.
  db_->db.SetRunningMode(NxRM_RESTORE);
  EXPECT_EQ(admin.DisableReplication(), ERR_NX_REPLICATION_NOT_ENABLED);
  EXPECT_TRUE(LastTextStartsWith("Force disable replication failed because"));
  const size_t texts = Events(kTextMessageEvent);
  EXPECT_EQ(admin.EnableReplication(), 0);
  EXPECT_EQ(Events(NX_EVENT_TYPE_REORG_ACTION), 1u);
  EXPECT_EQ(admin.EnableReplication(), ERR_NX_REPLICATION_ENABLED);
  EXPECT_EQ(Events(kTextMessageEvent), texts) << "already on is no failure to log";
  EXPECT_EQ(admin.DisableReplication(), 0);
  EXPECT_EQ(Events(NX_EVENT_TYPE_REORG_ACTION), 2u);
  EXPECT_EQ(db_->Close(), 0);
}

// The administration handles the change of the standby itself and returns 0 where the switch alone
// would give the warning. Adding sets the reconnect server to the standby's server; removing
// empties it and, with no agent left, ends replication.
TEST_F(AdminReplicationTest, TheReconnectServerFollowsTheDefaultStandby) {
  NxLocalAdmin& admin = db_->admin;
  EXPECT_EQ(admin.IsReplicationEnabled(), 0);
  // A replica of the database's own name becomes the default standby.
  NxReplicatorDesc standby = Desc("replicatorAgent", 0, "switchdb", "server1");
  EXPECT_EQ(admin.AddReplicationAgent(standby, 4), 0) << "the standby's change is handled here";
  EXPECT_EQ(std::string(admin.GetReconnectServer().StrGet()), "server1");
  EXPECT_EQ(admin.IsReplicationEnabled(), 1);
  EXPECT_EQ(ReplicationEvents(), 1u);
  NxReplicatorStatus status;
  status.agentId = standby.agentId;
  u32 index = 0xFFFFFFFFu;
  EXPECT_EQ(admin.GetReplicationAgent(index, status), 0);
  // The status is asked for by id, and the administration's answer includes the server's name.
  EXPECT_EQ(std::string(status.physicalServerName.StrGet()), "server1");
  EXPECT_EQ(admin.DelReplicationAgent(standby.agentId, 4), 0);
  EXPECT_TRUE(admin.GetReconnectServer().IsEmpty());
  EXPECT_EQ(ReplicationEvents(), 2u);
  EXPECT_EQ(admin.IsReplicationEnabled(), 0);
  EXPECT_EQ(db_->Close(), 0);
}

// A successful restore writes one event. A failed one writes a text and leaves the event count at
// 1.
TEST_F(AdminReplicationTest, ARestoreIsReportedAndAFailedOneLogged) {
  NxLocalAdmin& admin = db_->admin;
  NxRestoreDesc restore;
  restore.location = "/old-backups";
  // No restore function is set, so the backup agent answers 0 without playing anything.
  EXPECT_EQ(admin.RestoreBackup(restore), 0);
  EXPECT_EQ(Events(NX_EVENT_TYPE_RESTORE_ACTION), 1u);
  Register("backupAgent", MakeReplicator, 0);  // no backup agent any more
  EXPECT_EQ(admin.RestoreBackup(restore), ERR_NX_ILLEGAL_USAGE);
  EXPECT_TRUE(LastTextStartsWith("Restore backup failed because"));
  EXPECT_EQ(Events(NX_EVENT_TYPE_RESTORE_ACTION), 1u);
  EXPECT_EQ(db_->Close(), 0);
}

// The administration does not translate the switch's errors. Each add, change and removal is
// reported as one event, whether it succeeded or not.
TEST_F(AdminReplicationTest, AgentCallsPassTheSwitchsCodesThroughAndEachChangeIsReported) {
  NxLocalAdmin& admin = db_->admin;
  const auto count = [&] { return db_->sw->GetDirectory()->Count(); };
  NxReplicatorDesc broken = Desc("brokenAgent", 0);
  EXPECT_EQ(admin.AddReplicationAgent(broken, 4), ERR_NX_COULD_NOT_LOAD_MODULE);
  EXPECT_EQ(count(), 0u);
  EXPECT_EQ(ReplicationEvents(), 1u) << "a refused add is reported too";
  NxReplicatorDesc replicator = Desc("replicatorAgent", 0);
  ASSERT_EQ(admin.AddReplicationAgent(replicator, 4), 0);
  NxReplicatorDesc backup = Desc("backupAgent", 0, "/backups", "");
  ASSERT_EQ(admin.AddReplicationAgent(backup, 4), 0);
  NxReplicatorDesc secondBackup = Desc("backupAgent", 0, "/other", "");
  EXPECT_EQ(admin.AddReplicationAgent(secondBackup, 4), ERR_NX_REPLICATION_AGENT_NOT_ACCEPTED);
  EXPECT_EQ(count(), 2u);
  EXPECT_EQ(admin.IsReplicationEnabled(), 1);

  // Starts from the stored entry, so that the change differs from it in the qos alone.
  NxReplicatorDesc changed = Stored(replicator.agentId);
  changed.qos = 0x05000000u;
  NxReplicatorDesc unknown = changed;
  unknown.agentId = 99;
  struct Case {
    const char* what;
    std::function<int()> call;
    int rc;
    u32 qos;  // the stored agent's afterwards
  };
  // The successful change stands last: the refused cases before it expect the stored qos to be 0
  // still.
  const Case cases[] = {
      {"a change refused while replicating", [&] { return admin.ModReplicationAgent(changed, 0); },
       ERR_NX_REPLICATION_ENABLED, 0},
      {"a change of an unknown agent", [&] { return admin.ModReplicationAgent(unknown, 4); },
       ERR_NX_ILLEGAL_PARAMETER, 0},
      {"a removal refused while replicating",
       [&] { return admin.DelReplicationAgent(replicator.agentId, 1); },
       ERR_NX_REPLICATION_ENABLED, 0},
      {"a removal of an unknown agent", [&] { return admin.DelReplicationAgent(99, 4); },
       ERR_NX_ILLEGAL_PARAMETER, 0},
      {"a change", [&] { return admin.ModReplicationAgent(changed, 4); }, 0, 0x05000000u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Taken before each call, so that a case is held to exactly one new event whatever the earlier
    // ones wrote.
    const size_t events = ReplicationEvents();
    EXPECT_EQ(c.call(), c.rc);
    EXPECT_EQ(ReplicationEvents(), events + 1);
    EXPECT_EQ(count(), 2u);
    EXPECT_EQ(Stored(replicator.agentId).qos, c.qos);
  }

  // The list through the administration, and its end.
  std::vector<u32> ids;
  u32 index = 0;
  NxReplicatorDesc listed(0u);
  while (admin.GetReplicationAgent(index, listed) == 0) ids.push_back(listed.agentId);
  EXPECT_EQ(ids, (std::vector<u32>{replicator.agentId, backup.agentId}));
  // From here on the lookup goes by id, and 42 belongs to no agent.
  index = 0xFFFFFFFFu;
  listed.agentId = 42;
  EXPECT_EQ(admin.GetReplicationAgent(index, listed), ERR_NX_ILLEGAL_PARAMETER);

  // The backup agent switches its files; the number is kept in its entry.
  NxString first("a"), second("b");
  EXPECT_EQ(admin.SwitchBackup(first, second, 0), 0);
  EXPECT_EQ(world_.Count("backupAgent SwitchBackup"), 1u);
  EXPECT_EQ(Stored(backup.agentId).fileNumber, 7u);

  EXPECT_EQ(admin.DelReplicationAgent(replicator.agentId, 4), 0);
  EXPECT_EQ(count(), 1u);
  EXPECT_EQ(admin.DelReplicationAgent(backup.agentId, 4), 0);
  EXPECT_EQ(count(), 0u);
  // Removing the last agent switches replication off.
  EXPECT_EQ(admin.IsReplicationEnabled(), 0);
  EXPECT_EQ(db_->Close(), 0);
}

// The warning that nothing matched is returned to the caller and also logged with the failure
// text, and no restore event is written. A caller cannot tell from the text alone whether the
// restore failed or had nothing to do.
TEST_F(AdminReplicationTest, ARestoreFoundDoneIsLoggedAndItsWarningReturned) {
  NxLocalAdmin& admin = db_->admin;
  NxReplicatorDesc backup = Desc("backupAgent", 0, "/backups", "");
  ASSERT_EQ(admin.AddReplicationAgent(backup, 0), 0);
  NxDateTime older = *db_->sw->GetModificationTime();
  // Older than the database's stamp, so the inlet skips the transaction played after it.
  older.AddSeconds(-60);
  world_.restore = [&](NxRestoreDesc& desc, NxRestoreInlet* inlet) {
    (void)inlet->CheckModificationStamp(older);  // 0: nothing failed
    return PlayOneTransaction(desc, inlet, 1);    // skipped event by event
  };
  NxRestoreDesc restore;
  restore.location = "/old-backups";
  EXPECT_EQ(admin.RestoreBackup(restore), WRN_NX_REPLICATION_ALR_RESTORED);
  EXPECT_TRUE(LastTextStartsWith("Restore backup failed because"));
  EXPECT_EQ(Events(NX_EVENT_TYPE_RESTORE_ACTION), 0u);
  EXPECT_TRUE(db_->admin.performed.empty()) << "nothing was applied";
  NxRestoreDesc own;
  own.location = "/backups";
  EXPECT_EQ(admin.RestoreBackup(own), ERR_NX_ILLEGAL_PARAMETER)
      << "not from the directory the backup writes to";
  EXPECT_TRUE(LastTextStartsWith("Restore backup failed because"));
  EXPECT_EQ(db_->Close(), 0);
}

// Works without the fixture: no database is created and g_world is null, so no scripted agent may
// be made here. Each operation is made through the administration and then on its switch, and both
// have to give the same negative code.
TEST(AdminReplicationClosedTest, AnAdministrationWhoseDatabaseIsNotOpenPassesTheSwitchsRefusals) {
  nxtest::FakeDb db("closed");
  nxtest::RecordingAdmin admin(&db);
  NxReplicatorSwitch* sw = admin.GetReplicatorSwitch();
  ASSERT_NE(sw, nullptr);
  NxReplicatorDesc desc = Desc("replicatorAgent", 0);
  NxRestoreDesc restore;
  NxString first("a"), second("b");
  u32 index = 0;
  struct Case {
    const char* what;
    std::function<int()> throughAdmin;
    std::function<int()> ofSwitch;
  };
  const Case cases[] = {
      {"add", [&] { return admin.AddReplicationAgent(desc, 4); },
       [&] { return sw->AddReplicationAgent(desc, 4); }},
      {"change", [&] { return admin.ModReplicationAgent(desc, 4); },
       [&] { return sw->ModReplicationAgent(desc, 4); }},
      {"remove", [&] { return admin.DelReplicationAgent(1, 4); },
       [&] { return sw->DelReplicationAgent(1, 4); }},
      {"list", [&] { return admin.GetReplicationAgent(index, desc); },
       [&] { return sw->GetReplicationAgent(index, desc); }},
      {"restore", [&] { return admin.RestoreBackup(restore); },
       [&] { return sw->RestoreBackup(restore); }},
      {"switch", [&] { return admin.SwitchBackup(first, second, 0); },
       [&] { return sw->SwitchBackup(first, second); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int rc = c.throughAdmin();
    EXPECT_LT(rc, 0);
    // The second call comes after the first was refused, so equal codes also show that the refusal
    // left nothing behind that changes the next answer.
    EXPECT_EQ(rc, c.ofSwitch());
  }
  EXPECT_EQ(admin.IsReplicationEnabled(), 0);
  size_t replication = 0;
  for (unsigned type : admin.events) replication += type == NX_EVENT_TYPE_REPLICATION ? 1 : 0;
  // Add, change and remove make the three. Listing, restoring and switching do not write this
  // event, nor do the calls made directly on the switch.
  EXPECT_EQ(replication, 3u) << "each refused agent change is reported";
  size_t restoreFailures = 0;
  for (const std::string& text : admin.texts) {
    restoreFailures += text.rfind("Restore backup failed because", 0) == 0 ? 1 : 0;
  }
  // One text for the restore made through the administration; the direct call on the switch logs
  // none.
  EXPECT_EQ(restoreFailures, 1u);
}

}  // namespace
