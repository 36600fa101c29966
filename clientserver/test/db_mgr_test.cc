// The server's open-database table on real local databases: the booking
// of open modes against the modes in use, one physical open for many
// logical ones (read-only opens made read-write), the match of the
// encryption description, the last close that closes the database, the
// report, names that leave the database roots, a master id that names no
// master dictionary, and two clients racing for one database.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "clientserver/db_mgr.h"
#include "clientserver/main_server.h"
#include "clientserver/test/kept_console.h"
#include "inc/nxbaseimpl.h"
#include "inc/nxencdesc.h"
#include "inc/nxparamset.h"
#include "inc/nxservercontext.h"
#include "nxcore/inc/nxrootblock.h"
#include "nxcore/test/dbapi/local_db_fixture.h"

namespace {

namespace fs = std::filesystem;

constexpr u16 kModes[] = {1, 2, 4, 17, 20, 516, 2052};
constexpr short kNoId = static_cast<short>(NxDB_NO_ID);
// An encryption description as the client sends it; nothing here
// encrypts with it.
constexpr const char* kCipherModule = "KV120Ftk44x64";
constexpr const char* kCipher = "keyed";

NxEncryptionDesc Key(const char* key) {
  return NxEncryptionDesc(kCipherModule, kCipher, key, static_cast<u32>(std::strlen(key)),
                          nullptr);
}

// A second opener of a descriptor whose first opener booked `first`: the
// answer of the later open with `second`, which opens nothing physically.
int SecondOpen(u16 first, u16 second, NxDBdsc& descriptor) {
  descriptor.Init();
  if (descriptor.SetOpenModeCount(first) != 0) return 1;
  descriptor.openCount = 2;
  return descriptor.Open(NxString(), NxString("db"), 0, second, 0, nullptr, nullptr, nullptr,
                         nullptr, 0, 0, nullptr, 0);
}

TEST(DBdscModes, ALaterOpenIsBookedAgainstTheModeInUse) {
  // One row per first mode; '+' grants the second mode of kModes at that
  // position, '-' refuses it.
  struct Row {
    u16 first;
    const char* granted;
  };
  const Row rows[] = {
      {1, "++-+-+-"},  {2, "++-+---"},   {4, "-------"},    {17, "++-+-+-"},
      {20, "++-++--"}, {516, "+--+---"}, {2052, "-------"},
  };
  for (const Row& row : rows) {
    for (size_t i = 0; i < std::size(kModes); ++i) {
      NxDBdsc descriptor(NxString("db"), NxString("/db"), -1);
      const int rc = SecondOpen(row.first, kModes[i], descriptor);
      const bool granted = row.granted[i] == '+';
      SCOPED_TRACE(std::to_string(row.first) + " then " + std::to_string(kModes[i]));
      EXPECT_EQ(rc, granted ? 0 : ERR_NX_NO_ACCESS);
      // A refusal books nothing.
      EXPECT_EQ(descriptor.readCount + descriptor.writeCount, granted ? 2u : 1u);
    }
  }
}

TEST(DBdscModes, BookingOffFallsBackToTheModesThatRemain) {
  NxDBdsc descriptor(NxString("db"), NxString("/db"), -1);
  descriptor.Init();
  ASSERT_EQ(descriptor.SetOpenModeCount(1), 0);
  ASSERT_EQ(descriptor.SetOpenModeCount(2), 0);
  EXPECT_EQ(descriptor.currentMode, 2);
  ASSERT_EQ(descriptor.UnsetOpenModeCount(2), 0);
  EXPECT_EQ(descriptor.currentMode, 1);
  EXPECT_EQ(descriptor.UnsetOpenModeCount(2), ERR_NX_NO_ACCESS);  // none left to book off
  ASSERT_EQ(descriptor.UnsetOpenModeCount(17), 0);
  EXPECT_EQ(descriptor.currentMode, 0);
  EXPECT_EQ(descriptor.readCount + descriptor.writeCount, 0u);
}

// A started kernel with a database "db" in its database directory, the
// table and a console that keeps the report.
class DBMgr : public nxtest::LocalDbTest {
 protected:
  void SetUp() override {
    LocalDbTest::SetUp();
    ASSERT_EQ(Create("db"), 0);
    savedConsole_ = NxMainServer::console;
    NxMainServer::console = &console_.front;
    (void)console_.front.SetMode(NxFSC_MODE_CONSOLE);
  }
  void TearDown() override {
    manager_.reset();
    NxMainServer::console = savedConsole_;
  }

  int Open(const std::string& name, u16 mode, short& id, NxBaseOpenResult* result = nullptr,
           u8 flags = 0, const NxParameterSet* params = nullptr,
           NxEncryptionDesc* encryption = nullptr) {
    id = kNoId;
    return manager_->Open(NxString(name.c_str()), id, result, flags, mode, 0, &dict_, params,
                          encryption, nullptr, 0, 0, 0);
  }
  std::string Report() {
    const size_t before = console_.Text().size();
    manager_->Show();
    return console_.Text().substr(before);
  }

  nxtest::KeptServerConsole console_;
  NxServCons* savedConsole_ = nullptr;
  NxString serverName_;
  std::unique_ptr<NxDBMgr> manager_ = std::make_unique<NxDBMgr>(serverName_);
};

TEST_F(DBMgr, AReaderOpensPhysicallyReadWriteAndAWriterSharesThatOpen) {
  short reader = 0;
  NxBaseOpenResult first;
  ASSERT_EQ(Open("db", 1, reader, &first), 0);
  EXPECT_EQ(reader, 0);
  ASSERT_EQ(first.Kind(), NxBOR_OPEN);
  NxBase* base = first.Base();
  EXPECT_EQ(base->GetOpenMode(), 2);
  EXPECT_EQ(base->GetCommMode(), NxCM_SERVER);

  short writer = 0;
  NxBaseOpenResult second;
  ASSERT_EQ(Open("db", 2, writer, &second), 0);
  EXPECT_EQ(writer, reader);
  EXPECT_EQ(second.Base(), base);  // no second physical open
  EXPECT_EQ(manager_->GetOpenCount(reader), 2u);
  EXPECT_NE(Report().find("[0] BASE OPENED=2x (RD=1, WR=1) MODE=RDWR PROPS=-"), std::string::npos);

  // The exclusive mode is refused while others have the database open.
  short exclusive = 0;
  EXPECT_EQ(Open("db", 4, exclusive), ERR_NX_NO_ACCESS);
  EXPECT_EQ(exclusive, kNoId);
  EXPECT_EQ(manager_->GetOpenCount(reader), 2u);

  // The last close closes the database: a plain handle opens it
  // exclusively again.
  EXPECT_EQ(manager_->Close(writer, 2), 0);
  EXPECT_EQ(manager_->GetOpenCount(reader), 1u);
  EXPECT_NE(Report().find("OPENED=1x (RD=1, WR=0) MODE=RD"), std::string::npos);
  EXPECT_EQ(manager_->Close(reader, 1), 0);
  EXPECT_EQ(manager_->GetOpenCount(reader), 0u);
  EXPECT_EQ(Report(), "OPENED DATABASES:\n");
  EXPECT_EQ(OpenAndClose("db", NxOPEN_EXCLUSIVE), 0);
}

TEST_F(DBMgr, TwoReadersAreReportedWithTheirCounts) {
  short a = 0;
  short b = 0;
  ASSERT_EQ(Open("db", 1, a), 0);
  ASSERT_EQ(Open("db", 1, b), 0);
  const std::string report = Report();
  EXPECT_NE(report.find("OPENED=2x (RD=2, WR=0) MODE=RD"), std::string::npos) << report;
  EXPECT_NE(report.find("    NAME=db\n"), std::string::npos) << report;
  EXPECT_NE(report.find("    PATH=" + Path("db")), std::string::npos) << report;
}

TEST_F(DBMgr, ClosesThatHoldNothingChangeNothing) {
  short id = 0;
  ASSERT_EQ(Open("db", 1, id), 0);
  EXPECT_EQ(manager_->Close(7, 1), 0);  // an empty slot
  EXPECT_EQ(manager_->Close(id, 1), 0);
  // The descriptor went with its last close; closing again finds nothing
  // and a new open gets the slot back.
  EXPECT_EQ(manager_->Close(id, 1), 0);
  short again = kNoId;
  ASSERT_EQ(Open("db", 1, again), 0);
  EXPECT_EQ(again, 0);
  EXPECT_EQ(manager_->GetOpenCount(again), 1u);
}

TEST_F(DBMgr, AFailedFirstOpenLeavesNoDescriptorAndHandsBackItsObject) {
  short id = 0;
  NxBaseOpenResult result;
  EXPECT_LT(Open("missing", 1, id, &result), 0);
  EXPECT_EQ(id, kNoId);
  EXPECT_EQ(result.Kind(), NxBOR_FAILED_BASE);
  EXPECT_NE(result.Base(), nullptr);
  result.Clear();
  EXPECT_EQ(Report(), "OPENED DATABASES:\n");
  EXPECT_FALSE(Exists("missing"));
  ASSERT_EQ(Open("db", 1, id), 0);
  EXPECT_EQ(id, 0);
}

TEST_F(DBMgr, ALaterOpenMustBringTheEncryptionDescriptionInUse) {
  // A database opened with no description refuses a later open with one.
  NxEncryptionDesc key = Key("first key");
  short plain = 0;
  ASSERT_EQ(Open("db", 1, plain), 0);
  short later = 0;
  EXPECT_EQ(Open("db", 1, later, nullptr, 0, nullptr, &key), ERR_NX_INVALID_ENCRYPT_DESC);
  EXPECT_EQ(later, kNoId);
  EXPECT_EQ(manager_->GetOpenCount(plain), 1u);

  // A descriptor that keeps the first opener's description: a later open
  // needs an equal one, and nothing is booked otherwise.
  NxDBdsc descriptor(NxString("secret"), NxString("/secret"), -1);
  descriptor.Init();
  ASSERT_EQ(descriptor.SetOpenModeCount(2), 0);
  descriptor.properties |= NxDBdsc::kEncrypted;
  descriptor.encryption = new NxEncryptionDesc(key);
  descriptor.openCount = 2;
  NxEncryptionDesc other = Key("other key");
  NxEncryptionDesc same = Key("first key");
  struct Case {
    NxEncryptionDesc* given;
    int rc;
  };
  for (const Case& c : {Case{nullptr, ERR_NX_INVALID_ENCRYPT_DESC},
                        Case{&other, ERR_NX_INVALID_ENCRYPT_DESC}, Case{&same, 0}}) {
    const u32 booked = descriptor.readCount + descriptor.writeCount;
    EXPECT_EQ(descriptor.Open(NxString(), NxString("secret"), 0, 1, 0, nullptr, nullptr, c.given,
                              nullptr, 0, 0, nullptr, 0),
              c.rc);
    EXPECT_EQ(descriptor.readCount + descriptor.writeCount, booked + (c.rc == 0 ? 1 : 0));
  }
}

TEST_F(DBMgr, NamesOutsideTheDatabaseRootsAreRefusedBeforeAnythingIsMade) {
  nxtest::TempDir elsewhere;
  fs::create_directory_symlink(elsewhere.path(), Path("link"));
  struct Case {
    std::string name;
    std::string mustNotExist;
  };
  const Case cases[] = {
      {elsewhere.path() + "/abs", elsewhere.path() + "/abs"},
      {"../" + fs::path(elsewhere.path()).filename().string() + "/up",
       elsewhere.path() + "/up"},
      {"inside/../db2", Path("db2")},
      {"link/through", elsewhere.path() + "/through"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    short id = 0;
    NxBaseOpenResult result;
    EXPECT_EQ(Open(c.name, 2, id, &result, NxDBMGR_CREATE), ERR_NX_NO_ACCESS);
    EXPECT_EQ(id, kNoId);
    EXPECT_EQ(result.Kind(), NxBOR_NAMES);
    EXPECT_FALSE(fs::exists(c.mustNotExist));
    EXPECT_EQ(Open(c.name, 1, id), ERR_NX_NO_ACCESS);
  }
  EXPECT_EQ(Report(), "OPENED DATABASES:\n");
  // A name inside the roots, absolute or relative, is served.
  short id = 0;
  EXPECT_EQ(Open(Path("db"), 1, id), 0);
  EXPECT_EQ(Open("db", 1, id), 0);
  EXPECT_EQ(manager_->GetOpenCount(id), 2u);
}

TEST_F(DBMgr, AMasterIdThatNamesNoMasterDictionaryIsAnError) {
  short id = 0;
  ASSERT_EQ(Open("db", 1, id), 0);
  for (const char* master : {"0", "57", "-7"}) {
    SCOPED_TRACE(master);
    NxParameterSet params;
    ASSERT_EQ(params.Set(std::string("MasterId"), std::string(master), nullptr), 0);
    short dictionary = 0;
    EXPECT_EQ(Open("schema", 1, dictionary, nullptr, NxDBMGR_DICTIONARY, &params),
              ERR_NX_ILLEGAL_PARAMETER);
    EXPECT_EQ(dictionary, kNoId);
  }
  EXPECT_EQ(manager_->GetOpenCount(id), 1u);
}

TEST_F(DBMgr, ADictionaryThatCannotOpenLeavesNothingBehind) {
  NxClassDict* dict = &dict_;
  EXPECT_LT(manager_->GetDictionary(NxString("nodict"), dict), 0);
  EXPECT_EQ(dict, nullptr);
  EXPECT_EQ(Report(), "OPENED DATABASES:\n");
}

// The lock file of a database as written by hand: one other application
// that shares the database for reading.
std::string OtherApplicationsLockFile() {
  return "# database lock file\n0xfade\n# number of apps\n1\n# names and openmode\n"
         "other,/elsewhere/other,17\n# number of protocols\n1\n# protocol\n"
         "none,otherhost,,,\n# end of database lock file\n";
}

// The protocols of a server as its protocol hook gives them.
void TwoProtocols(std::vector<NxServerProtocol>& protocols) {
  protocols.push_back({"tcp", "serverhost", "", "_7001", ""});
  protocols.push_back({"tcp", "serverhost", "", "7001", ""});
}

TEST_F(DBMgr, TheLockFileOfAServedDatabaseListsTheServersProtocolsUntilItsClose) {
  // The file is rewritten without being shortened: what follows its end
  // line is left over.
  auto Listed = [this] {
    const std::string text = dir_.Read("db/objects._at");
    return text.substr(0, text.find("# end of database lock file"));
  };
  const std::string global[] = {""};
  ASSERT_EQ(pNIXO->config->Set(std::string("createLockFile"), std::string("1"), global), 0);
  const NxServerProtocolsHook previous = NxSetServerProtocolsHook(&TwoProtocols);
  {
    std::FILE* file = std::fopen(Path("db/objects._at").c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fputs(OtherApplicationsLockFile().c_str(), file);
    std::fclose(file);
  }

  // Shared read-write keeps the other application's entry.
  short id = 0;
  ASSERT_EQ(Open("db", 20, id), 0);
  std::string listed = Listed();
  EXPECT_NE(listed.find("# number of apps\n2\n# names and openmode\nother,/elsewhere/other,17\n"),
            std::string::npos)
      << listed;
  EXPECT_NE(listed.find("db," + Path("db") +
                        ",20\n# number of protocols\n2\n# protocol\ntcp,serverhost,,_7001,\n"
                        "# protocol\ntcp,serverhost,,7001,\n"),
            std::string::npos)
      << listed;

  // The close removes the server's entry only.
  ASSERT_EQ(manager_->Close(id, 20), 0);
  listed = Listed();
  EXPECT_NE(listed.find("# number of apps\n1\n# names and openmode\nother,"), std::string::npos)
      << listed;
  EXPECT_EQ(listed.find("db," + Path("db")), std::string::npos) << listed;
  (void)NxSetServerProtocolsHook(previous);
  (void)pNIXO->config->Set(std::string("createLockFile"), std::string("0"), global);
}

class DBMgrConcurrent : public DBMgr {};

TEST_F(DBMgrConcurrent, OfTwoExclusiveOpenersExactlyOneWins) {
  for (int round = 0; round < 3; ++round) {
    std::atomic<int> ready{0};
    int answers[2] = {1, 1};
    short ids[2] = {kNoId, kNoId};
    std::vector<std::thread> openers;
    for (int i = 0; i < 2; ++i) {
      openers.emplace_back([&, i] {
        ready.fetch_add(1);
        while (ready.load() < 2) std::this_thread::yield();
        answers[i] = Open("db", 4, ids[i]);
      });
    }
    for (std::thread& opener : openers) opener.join();
    const int winner = answers[0] == 0 ? 0 : 1;
    EXPECT_EQ(answers[winner], 0);
    EXPECT_EQ(answers[1 - winner], ERR_NX_NO_ACCESS);
    EXPECT_EQ(ids[1 - winner], kNoId);
    EXPECT_EQ(manager_->GetOpenCount(ids[winner]), 1u);
    EXPECT_EQ(manager_->Close(ids[winner], 4), 0);
    EXPECT_EQ(manager_->GetOpenCount(ids[winner]), 0u);
  }
}

// A descriptor is a dictionary's from the moment it is made: a second
// opener that searches while the first still opens finds it and shares
// the one physical open.
TEST_F(DBMgrConcurrent, TwoOpenersOfOneDictionaryAtOnceShareOneOpen) {
  {
    auto* dict = new NxClassDict();
    ASSERT_GE(dict->Connect(NxString("LOCAL")), 0);
    ASSERT_GE(dict->Create(NxString(Path("schema").c_str()), NxOPEN_EXCLUSIVE, 0, nullptr), 0);
    ASSERT_GE((*NxBase::NIXO())->UngetDictionary(dict), 0);
  }
  for (int round = 0; round < 5; ++round) {
    std::atomic<int> ready{0};
    NxClassDict* dicts[2] = {nullptr, nullptr};
    int answers[2] = {1, 1};
    std::vector<std::thread> openers;
    for (int i = 0; i < 2; ++i) {
      openers.emplace_back([&, i] {
        ready.fetch_add(1);
        while (ready.load() < 2) std::this_thread::yield();
        answers[i] = manager_->GetDictionary(NxString("schema"), dicts[i]);
      });
    }
    for (std::thread& opener : openers) opener.join();
    ASSERT_GE(answers[0], 0);
    ASSERT_GE(answers[1], 0);
    ASSERT_NE(dicts[0], nullptr);
    EXPECT_EQ(dicts[0], dicts[1]);
    const short id = static_cast<short>(dicts[0]->GetDBid());
    EXPECT_EQ(manager_->GetOpenCount(id), 2u);
    EXPECT_EQ(manager_->UngetDictionary(dicts[1]), 0);
    EXPECT_EQ(manager_->UngetDictionary(dicts[0]), 0);
  }
}

}  // namespace
