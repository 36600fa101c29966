// The database handle's states and connection: in-process and through the
// client factory of a test module whose connection records its calls.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "inc/nxbasehandle.h"
#include "inc/nxcomfac.h"
#include "inc/nxcrmgr.h"
#include "inc/nxdllmgr.h"
#include "inc/nxerrordetails.h"
#include "inc/nxexcept.h"
#include "nxcore/test/dbapi/base_test_util.h"
#include "nxcore/test/kernel/kernel_test_util.h"

using nxtest::ModuleCalls;
using nxtest::OpenableBase;

namespace {

// Recorded calls, the load count and the scripted answers are all looked up under this name, so it
// has to match the module that a client connect loads.
const char kClientModule[] = "KV120Fhc44x64";

// The recorded calls of the client module whose entry starts with `prefix`.
std::vector<std::string> CallsStartingWith(const std::string& prefix) {
  std::vector<std::string> out;
  for (const nxtest::ModuleCall& c : ModuleCalls::All()) {
    // Calls of other modules are left out. The arguments are part of an entry, so a prefix finds
    // the call and the whole entry shows what was passed; an entry shorter than the prefix does
    // not match.
    if (c.module == kClientModule && c.entry.compare(0, prefix.size(), prefix) == 0) {
      out.push_back(c.entry);
    }
  }
  return out;
}

u32 ClientModuleLoads() {
  NxLoadableModule* module = pNIXO->dllManager->GetLoadable(kClientModule);
  // A module that is not known to the manager counts as 0 loads, so callers can compare counts
  // without a null check.
  return module != nullptr ? module->GetLoadCount() : 0;
}

// This is a plain test without the fixture, because no kernel may be running. The base can be
// constructed all the same, and the refused connect leaves it in its first state.
TEST(BaseStates, ConnectBeforeStartUpIsRefused) {
  OpenableBase base;
  EXPECT_EQ(base.Connect("LOCAL"), ERR_NX_NOT_INITIALIZED);
  EXPECT_EQ(base.GetState(), NxINITIALIZED);
  EXPECT_EQ(base.GetCommMode(), NxCM_NONE);
  EXPECT_EQ(base.Disconnect(), ERR_NX_NOT_CONNECTED);
}

class BaseConnectTest : public ::testing::Test {
 protected:
  // Tests get a kernel with an empty configuration. Those that need settings call Start again with
  // their own text.
  void SetUp() override { Start(""); }

  // A kernel of its own for each configuration.
  void Start(const std::string& config) {
    // The old kernel has to be gone before the next one starts. Without the reset, make_unique
    // would build the new kernel first and the assignment would destroy the old one afterwards.
    kernel_.reset();
    kernel_ = std::make_unique<nxtest::StartedKernel>(nxtest::ModuleConfig(config));
    // A failed assertion here returns from Start alone and not from the test that called it.
    ASSERT_EQ(kernel_->result(), 1);
  }

  std::unique_ptr<nxtest::StartedKernel> kernel_;
};

TEST_F(BaseConnectTest, ANewBase) {
  OpenableBase base;
  EXPECT_EQ(base.GetState(), NxINITIALIZED);
  EXPECT_EQ(base.GetCommMode(), NxCM_NONE);
  EXPECT_EQ(base.GetLinkCount(), 1);
  EXPECT_EQ(base.GetDBid(), 0xFFFFFFFFu);
  EXPECT_EQ(base.OpenDictWithFactory(), 1);
  EXPECT_NE(base.GetBaseImpl(), nullptr);
  // The exception manager is the implementation object itself, so the two getters must give the
  // same pointer.
  EXPECT_EQ(base.GetThisExcMgr(), base.GetBaseImpl());
  EXPECT_NE(base.GetTypeMgr(), nullptr);
  EXPECT_NE(base.ThreadMgr(), nullptr);
  // The event receiver comes with a connection: a new base has none, and Disconnect takes it away
  // again.
  EXPECT_EQ(base.GetExcept(), nullptr);
  EXPECT_EQ(base.Disconnect(), ERR_NX_NOT_CONNECTED);
  NxString type;
  base.GetStorageType(type);
  EXPECT_STREQ(type.StrGet(), "NIXO");
}

TEST_F(BaseConnectTest, LocalConnectTwiceChangesNothing) {
  OpenableBase base;
  // An empty server name means an in-process connection and is reported as LOCAL. Such a base has
  // an event receiver but neither a connection object nor a factory.
  ASSERT_EQ(base.Connect(""), 0);
  EXPECT_EQ(base.GetState(), NxCONNECTED);
  EXPECT_EQ(base.GetCommMode(), NxCM_LOCAL);
  EXPECT_STREQ(base.GetPhysicalServer().StrGet(), "LOCAL");
  EXPECT_STREQ(base.GetQualifiedPhysicalServer().StrGet(), "LOCAL");
  EXPECT_STREQ(base.GetClientName().StrGet(), "client");
  NxExcept* receiver = base.GetExcept();
  ASSERT_NE(receiver, nullptr);
  EXPECT_EQ(base.GetBaseConnection(), nullptr);

  // The refused connect names another server, so a change made before the state is checked would
  // show in the mode, the receiver or the server name compared below.
  EXPECT_EQ(base.Connect("srv"), ERR_NX_IS_CONNECTED);
  EXPECT_EQ(base.GetCommMode(), NxCM_LOCAL);
  EXPECT_EQ(base.GetExcept(), receiver);
  EXPECT_STREQ(base.GetQualifiedPhysicalServer().StrGet(), "LOCAL");
  EXPECT_EQ(base.GetConnectionFactory(), nullptr);
}

TEST_F(BaseConnectTest, DisconnectOfAnOpenBaseClosesItFirst) {
  OpenableBase base;
  ASSERT_EQ(base.Connect("LOCAL"), 0);
  ASSERT_EQ(base.Open("/d/stock", NxOPEN_RW, nullptr, 1), 0);
  // An open base is refused with its own error, not with the one for a base that is merely
  // connected.
  EXPECT_EQ(base.Connect("LOCAL"), ERR_NX_IS_OPENED);
  // The handle follows the base without keeping it open: once the base is disconnected it gives
  // null instead of the old pointer.
  NxBaseHandle handle(&base);
  EXPECT_EQ(handle.GetBase(), &base);

  EXPECT_EQ(base.Disconnect(), 0);
  // Disconnect closes the open base itself, and exactly once, so a caller need not call Close
  // before it.
  EXPECT_EQ(base.closes, 1);
  EXPECT_EQ(base.GetState(), NxINITIALIZED);
  EXPECT_EQ(base.GetCommMode(), NxCM_NONE);
  EXPECT_EQ(base.GetExcept(), nullptr);
  EXPECT_TRUE(base.GetPhysicalServer().IsEmpty());
  EXPECT_EQ(handle.GetBase(), nullptr);
  EXPECT_EQ(base.Disconnect(), ERR_NX_NOT_CONNECTED);

  // A disconnected base connects again.
  ASSERT_EQ(base.Connect("LOCAL"), 0);
  EXPECT_EQ(base.GetState(), NxCONNECTED);
  EXPECT_EQ(base.GetCommMode(), NxCM_LOCAL);
}

TEST_F(BaseConnectTest, DestroyingAnOpenBaseClosesAndDisconnectsIt) {
  // The base is on the heap so that the test decides when it is destroyed, with the handle still
  // alive to show what became of it.
  auto* base = new OpenableBase;
  ASSERT_EQ(base->Connect("LOCAL"), 0);
  ASSERT_EQ(base->Open("/d/stock", NxOPEN_RW, nullptr, 1), 0);
  NxBaseHandle handle(base);
  delete base;
  EXPECT_EQ(handle.GetBase(), nullptr);
  NxBase* found = nullptr;
  // The root must have dropped the base from its open ones, or a later look-up would find a
  // destroyed object.
  EXPECT_EQ(pNIXO->IsOpen("LOCAL", "/d/stock", &found), 0);
}

TEST_F(BaseConnectTest, AClientBaseConnectsThroughTheModulesFactory) {
  OpenableBase base;
  // The name is split at the colon: srv is the server and 7000 the port. The qualified name keeps
  // both, and both go to ConnectTo as separate fields.
  ASSERT_EQ(base.Connect("srv:7000"), 0);
  EXPECT_EQ(base.GetState(), NxCONNECTED);
  EXPECT_EQ(base.GetCommMode(), NxCM_CLIENT);
  EXPECT_STREQ(base.GetServer().StrGet(), "srv");
  EXPECT_STREQ(base.GetPhysicalServer().StrGet(), "srv");
  EXPECT_STREQ(base.GetQualifiedPhysicalServer().StrGet(), "srv:7000");
  ASSERT_NE(base.GetConnectionFactory(), nullptr);
  ASSERT_NE(base.GetBaseConnection(), nullptr);
  EXPECT_NE(base.GetExcept(), nullptr);
  // The factory is asked for by the storage type NIXO, the same name that GetStorageType gives.
  EXPECT_EQ(CallsStartingWith("GetClientCommFactory "),
            std::vector<std::string>{"GetClientCommFactory NIXO"});
  // The fields are client name, host, port and protocol. With an empty configuration the name is
  // client and the protocol tcp.
  EXPECT_EQ(CallsStartingWith("ConnectTo"),
            std::vector<std::string>{"ConnectTo client|srv|7000|tcp"});
  const std::vector<nxtest::ModuleCall> connects = ModuleCalls::Of("Connect");
  ASSERT_EQ(connects.size(), 1u);
  EXPECT_EQ(connects[0].a, -9999);  // time-out
  EXPECT_EQ(connects[0].b, 0);      // checksums
  EXPECT_EQ(ModuleCalls::Of("MakeExcept").size(), 1u);

  EXPECT_EQ(base.Disconnect(), 0);
  // The base owns both objects. Disconnect destroys each once, and the getters give null
  // afterwards.
  EXPECT_EQ(ModuleCalls::Of("~Connection").size(), 1u);
  EXPECT_EQ(ModuleCalls::Of("~Factory").size(), 1u);
  EXPECT_EQ(base.GetCommMode(), NxCM_NONE);
  EXPECT_EQ(base.GetConnectionFactory(), nullptr);
  EXPECT_EQ(base.GetBaseConnection(), nullptr);
}

TEST_F(BaseConnectTest, ASecondClientBaseReusesTheModuleWithANewFactory) {
  OpenableBase first, second;
  ASSERT_EQ(first.Connect("srv"), 0);
  // The count is taken after the first connect, so the comparison below shows what the second one
  // adds: one more load of the same module, but no second initialisation.
  const u32 loads = ClientModuleLoads();
  ASSERT_EQ(second.Connect("other"), 0);
  EXPECT_NE(first.GetConnectionFactory(), second.GetConnectionFactory());
  EXPECT_EQ(ClientModuleLoads(), loads + 1);
  EXPECT_EQ(ModuleCalls::Of("NxInitDll").size(), 1u);  // initialised once
}

TEST_F(BaseConnectTest, ConnectionSettingsComeFromTheServersSections) {
  struct Case {
    const char* config;
    const char* server;
    const char* clientName;  // set on the base before Connect, or null
    const char* connectTo;
    long timeOut;
    long checkSums;
  } cases[] = {
      {"", "srv", nullptr, "ConnectTo client|srv|nixo|tcp", -9999, 0},
      {"protocol=udp\ntimeOut=5\nuseCheckSums=1\n", "srv", nullptr, "ConnectTo client|srv|nixo|udp",
       5, 1},
      // The server's section before the physical server's before the global key.
      {"timeOut=5\n[servers\\host2]\ntimeOut=6\n[servers\\srv]\nname=host2\ntimeOut=7\n", "srv",
       nullptr, "ConnectTo client|host2|nixo|tcp", 7, 0},
      {"timeOut=5\n[servers\\host2]\ntimeOut=6\n[servers\\srv]\nname=host2\n", "srv", nullptr,
       "ConnectTo client|host2|nixo|tcp", 6, 0},
      {"clientName=app\n", "srv", nullptr, "ConnectTo app|srv|nixo|tcp", -9999, 0},
      // A name the application chose stays.
      {"clientName=app\n", "srv", "mine", "ConnectTo mine|srv|nixo|tcp", -9999, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    // Each row gets a kernel that reads its configuration. The base is declared after the start
    // and dies at the end of the round, before the next Start takes its kernel away.
    Start(c.config);
    OpenableBase base;
    // The name has to be set before Connect, which hands it to the module. In the last row it wins
    // over the configured app.
    if (c.clientName != nullptr) base.SetClientName(c.clientName);
    ASSERT_EQ(base.Connect(c.server), 0);
    // None of these servers has a port, so nixo stands in that field. In the rows with name=host2
    // the section of srv gives the physical server, which is the host connected to.
    EXPECT_EQ(CallsStartingWith("ConnectTo"), std::vector<std::string>{c.connectTo});
    const std::vector<nxtest::ModuleCall> connects = ModuleCalls::Of("Connect");
    ASSERT_EQ(connects.size(), 1u);
    // With 5 as global key, 6 for host2 and 7 for srv the time-out is 7. Without the line in the
    // section of srv it is 6, and the global 5 counts when neither section sets it.
    EXPECT_EQ(connects[0].a, c.timeOut);
    EXPECT_EQ(connects[0].b, c.checkSums);
  }
}

TEST_F(BaseConnectTest, AMissingGatewayModuleLeavesTheBaseUnconnected) {
  OpenableBase base;
  // The details belong to the thread and not to the base, so entries of earlier work could still
  // be there. Clearing them makes the count of 1 below exact.
  if (NxErrorDetails* d = NxErrorDetails::GetTLSErrorDetails(nullptr, 0)) d->Clear();
  // This server name leads to a gateway module that cannot be loaded. The detail entry carries the
  // same code as the return value, and the module's name as the specific part.
  const int rc = base.Connect("X$h");
  EXPECT_EQ(rc, ERR_NX_COULD_NOT_LOAD_MODULE);
  EXPECT_EQ(base.GetState(), NxINITIALIZED);
  EXPECT_EQ(base.GetCommMode(), NxCM_NONE);
  EXPECT_EQ(base.GetConnectionFactory(), nullptr);
  NxErrorDetails* details = NxErrorDetails::GetTLSErrorDetails(nullptr, 0);
  ASSERT_NE(details, nullptr);
  ASSERT_EQ(details->GetCount(), 1u);
  EXPECT_EQ(details->GetFirst()->_errorcode, rc);
  EXPECT_STREQ(details->GetFirst()->_detail.StrGet(), "Karvelo SQL Object Factory");
  EXPECT_STREQ(details->GetFirst()->_specific.StrGet(), "KV120Gwy44x64");
  // A later connect starts with no details of the earlier one.
  ASSERT_EQ(base.Connect("LOCAL"), 0);
  EXPECT_EQ(details->GetCount(), 0u);
}

TEST_F(BaseConnectTest, FailedClientConnectsLeaveNothingBehind) {
  struct Case {
    const char* entry;  // scripted to answer
    int answer;
    int expected;
    const char* destroyed;  // the objects given back, in order
    int secureStart;        // the connection's StartSecureCommunication
  } cases[] = {
      // The module's entry makes no factory.
      {"GetClientCommFactory", 1, ERR_NX_COULD_NOT_GET_ENTRY, "", 0},
      {"Connect", ERR_NXC_NOCONNECTION, ERR_NXC_NOCONNECTION, "~Connection ~Factory ", 0},
      // Secure communication that does not start disconnects the base again.
      {"SecureAtConnect", 1, ERR_NX_NO_ACCESS, "~Connection ~Factory ", ERR_NX_NO_ACCESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    Start("");
    // Without this base the failing connect would be the first to load the module, and its loads
    // could not be told from a module that was given back.
    OpenableBase warm;  // the module stays loaded for the first base
    ASSERT_EQ(warm.Connect("srv"), 0);
    // The count includes the load held by the warm base and is the mark that the check at the end
    // of the round is measured against.
    const u32 loads = ClientModuleLoads();
    // The warm base has recorded calls of its own. They are cleared here so that the connects and
    // destructions found later belong to the failing base.
    ModuleCalls::Clear();
    ModuleCalls::Answer(kClientModule, c.entry, c.answer);
    // The rows without secure communication pass 0 here, which replaces the refusal that another
    // row may have scripted.
    ModuleCalls::Answer(kClientModule, "StartSecureCommunication", c.secureStart);
    OpenableBase base;
    EXPECT_EQ(base.Connect("srv"), c.expected);
    EXPECT_EQ(base.GetState(), NxINITIALIZED);
    EXPECT_EQ(base.GetCommMode(), NxCM_NONE);
    EXPECT_EQ(base.GetConnectionFactory(), nullptr);
    EXPECT_EQ(base.GetBaseConnection(), nullptr);
    EXPECT_EQ(base.GetExcept(), nullptr);
    // The entries are joined in the order in which they were recorded, so the comparison also
    // proves that the connection is destroyed before the factory that made it.
    std::string destroyed;
    for (const std::string& e : CallsStartingWith("~")) destroyed += e + " ";
    EXPECT_EQ(destroyed, c.destroyed);
    // Without a factory the module is given back at once and the count returns to the mark. Once a
    // factory was made, the base still holds its load after the failed connect: with a mark of 1
    // the count is then 2.
    EXPECT_EQ(ClientModuleLoads(), c.answer == 1 && std::string(c.entry) == "GetClientCommFactory"
                                       ? loads
                                       : loads + 1);
  }
}

TEST_F(BaseConnectTest, OnlyAnOpenClientBaseChangesItsOpenModeAtTheServer) {
  OpenableBase local;
  ASSERT_EQ(local.Connect("LOCAL"), 0);
  ASSERT_EQ(local.Open("/d/local", NxOPEN_RW, nullptr, 1), 0);
  // A local base has no server to ask, so the change is refused and the mode stays as it was, even
  // though the base is open.
  EXPECT_EQ(local.ChangeOpenMode(NxOPEN_EXCLUSIVE), ERR_NX_NO_ACCESS);
  EXPECT_EQ(local.GetOpenMode(), NxOPEN_RW);

  OpenableBase client;
  ASSERT_EQ(client.Connect("srv"), 0);
  // Clearing the calls makes the next checks exact: none while the base is merely connected, then
  // one for the change on the open base.
  ModuleCalls::Clear();
  EXPECT_EQ(client.ChangeOpenMode(NxOPEN_EXCLUSIVE), ERR_NX_NO_ACCESS) << "connected, not open";
  EXPECT_TRUE(ModuleCalls::Of("ChangeOpenMode").empty());

  ASSERT_EQ(client.Open("/d/remote", NxOPEN_RW, nullptr, 1), 0);
  EXPECT_EQ(client.ChangeOpenMode(static_cast<u16>(NxOPEN_EXCLUSIVE | 0x0400)), 0);
  const std::vector<nxtest::ModuleCall> asked = ModuleCalls::Of("ChangeOpenMode");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].a, NxOPEN_EXCLUSIVE | 0x0400) << "the server gets the whole mode";
  EXPECT_EQ(client.GetOpenMode(), NxOPEN_EXCLUSIVE) << "kept without bit 0x0400";

  // The refusal now comes from the server. The mode may be changed just after the server has
  // agreed, or the handle and the server would disagree about it.
  ModuleCalls::Answer(kClientModule, "ChangeOpenMode", ERR_NX_NO_ACCESS);
  EXPECT_EQ(client.ChangeOpenMode(NxOPEN_RW), ERR_NX_NO_ACCESS);
  EXPECT_EQ(client.GetOpenMode(), NxOPEN_EXCLUSIVE) << "a refused change keeps the mode";
  ModuleCalls::Answer(kClientModule, "ChangeOpenMode", 0);
}

}  // namespace

// Server mode: what the server library's makers give a served base.
namespace served {

// Constructors count up and destructors count down, so 0 means that what serving made has been
// destroyed. The counters are global because the makers are plain functions without a place for
// state.
int registries = 0;  // alive
int receivers = 0;   // alive

class CountedRegistry : public NxCRMgr {
 public:
  CountedRegistry() { ++registries; }
  ~CountedRegistry() override { --registries; }
};

// Deriving from the local receiver keeps its behaviour and adds a type of its own, by which the
// test can tell that the receiver came from the factory.
class CountedReceiver : public NxLocalExcept {
 public:
  explicit CountedReceiver(NxBase* base) : NxLocalExcept(base) { ++receivers; }
  ~CountedReceiver() override { --receivers; }
};

// A served base is given its event receiver and storage type by this factory. It needs no
// connection to a server and no administration client, so both of those makers answer null.
class ServerFactory : public NxConnectionFactory {
 public:
  NxBaseConnection* MakeBaseConnection(NxBase*) const override { return nullptr; }
  NxExcept* MakeExcept(NxBase* base) const override { return new CountedReceiver(base); }
  _NxServerAdminClient* MakeServerAdminClient(NxBase*) const override { return nullptr; }
  void GetStorageType(NxString& type) const override { type = NxString("NIXO"); }
};

// The new object passes to the base, which destroys it when serving ends; the test never deletes
// it.
NxConnectionFactory* MakeFactory() { return new ServerFactory(); }
NxCRMgr* MakeRegistry(NxBase*) { return new CountedRegistry(); }

}  // namespace served

TEST_F(BaseConnectTest, AServedBaseOwnsItsFactoryAndRegistryUntilServingEnds) {
  NxString server("host:7001");
  {
    // Without the server library's makers nothing changes.
    OpenableBase base;
    // Without makers the call fails before the base changes: it stays initialized and has no
    // registry.
    EXPECT_EQ(base.PrepareServe(server), ERR_NX_NOT_IMPL);
    EXPECT_EQ(base.GetState(), NxINITIALIZED);
    EXPECT_EQ(base.GetNxCRMgr(), nullptr);
  }
  NxServeMaker maker;
  maker.makeFactory = &served::MakeFactory;
  maker.makeRegistry = &served::MakeRegistry;
  // The makers are set for the process and not for one base, so the earlier ones are kept and put
  // back at the end.
  const NxServeMaker previous = NxSetServeMaker(maker);
  {
    OpenableBase base;
    ASSERT_EQ(base.PrepareServe(server), 0);
    EXPECT_EQ(base.GetState(), NxCONNECTED);
    EXPECT_EQ(base.GetCommMode(), NxCM_SERVER);
    EXPECT_STREQ(base.GetServer().StrGet(), "host:7001");
    EXPECT_NE(base.GetConnectionFactory(), nullptr);
    EXPECT_NE(base.GetNxCRMgr(), nullptr);
    EXPECT_EQ(served::registries, 1);
    // The factory's receiver turns the base's events into the clients'.
    EXPECT_NE(dynamic_cast<served::CountedReceiver*>(base.GetExcept()), nullptr);
    // The refused calls must not make a second registry. The count of 1 checked after both of
    // them, on the connected and on the open base, shows that.
    EXPECT_EQ(base.PrepareServe(server), ERR_NX_IS_CONNECTED);
    ASSERT_EQ(base.Open(NxString("db"), NxOPEN_RW, nullptr, 0), 0);
    EXPECT_EQ(base.PrepareServe(server), ERR_NX_IS_OPENED);
    EXPECT_EQ(served::registries, 1);

    // The end of serving closes the open base and drops what serving made.
    EXPECT_EQ(base.TerminateServe(), 0);
    EXPECT_EQ(base.GetState(), NxINITIALIZED);
    EXPECT_EQ(base.opens, 1);
    EXPECT_EQ(base.GetNxCRMgr(), nullptr);
    EXPECT_EQ(base.GetConnectionFactory(), nullptr);
    EXPECT_EQ(served::registries, 0);
    EXPECT_EQ(base.GetExcept(), nullptr);
    EXPECT_EQ(served::receivers, 0);
    EXPECT_EQ(base.TerminateServe(), ERR_NX_NOT_CONNECTED);

    // A base destroyed while served leaves nothing behind.
    OpenableBase other;
    ASSERT_EQ(other.PrepareServe(server), 0);
    EXPECT_EQ(served::registries, 1);
  }
  EXPECT_EQ(served::registries, 0);
  EXPECT_EQ(served::receivers, 0);
  (void)NxSetServeMaker(previous);
}
