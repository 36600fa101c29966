// The in-process administration's own members: the switch it creates and
// opens the data file through, the router the data file reports to, the
// configured flags, and the small accessors around the root block.
#include <gtest/gtest.h>

#include <string>

#include "inc/internal/nxblk.h"
#include "inc/internal/nxziro.h"
#include "inc/nxencdesc.h"
#include "inc/nxerror.h"
#include "nxcore/inc/nxbaselocation.h"
#include "nxcore/inc/nxlocaladmin.h"
#include "nxcore/inc/nxrepswitch.h"
#include "nxcore/inc/nxrootblock.h"
#include "nxcore/test/storage/storage_manager_fakes.h"
#include "storage/file_transaction.h"
#include "storage/test/storage_test_util.h"

namespace {

using nxtest::ConfigScope;
using nxtest::FakeDb;

// A value in the database's own section decides even when it is zero: with "0" under flagsdb and
// "1" under the empty section the flag stays clear. The global key counts only when the section
// has no value.
TEST(AdminMembersTest, ForceDeleteOnErrorReadsTheDatabaseSectionBeforeTheGlobalKey) {
  struct Case {
    const char* what;
    const char* databaseValue;  // null: not set
    const char* globalValue;
    bool expected;
  } cases[] = {
      {"unset", nullptr, nullptr, false},
      {"in the database's section", "1", nullptr, true},
      {"any non-zero value", "7", nullptr, true},
      {"only globally", nullptr, "2", true},
      {"the database's 0 wins", "0", "1", false},
  };
  for (const Case& c : cases) {
    ConfigScope config;
    if (c.databaseValue != nullptr) config.Set("flagsdb", "forceDeleteOnError", c.databaseValue);
    if (c.globalValue != nullptr) config.Set("", "forceDeleteOnError", c.globalValue);
    // The database bears the same name as the section set above, which ties that value to it. The
    // settings are in place before the administration is constructed.
    FakeDb db("/nowhere/flagsdb", "flagsdb");
    NxLocalAdmin admin(&db, NxOPEN_RW);
    EXPECT_EQ((admin.GetLocalFlags() & NxLADMIN_FORCE_DELETE_ON_ERROR) != 0, c.expected) << c.what;
  }
}

TEST(AdminMembersTest, WithoutAnOpenDataFileTheAccessorsDoNothing) {
  FakeDb db("/nowhere/closed");
  NxLocalAdmin admin(&db, NxOPEN_RW);
  ASSERT_NE(admin.GetReplicatorSwitch(), nullptr);
  EXPECT_EQ(admin.GetRootBlock(), nullptr);
  admin.TouchModificationTime();  // no root block: nothing happens
  EXPECT_NE(admin.GetIOCallback(), nullptr);
  EXPECT_NE(admin.GetObjMgr(), nullptr);
  EXPECT_EQ(admin.GetEncryption(), nullptr);
  // Both start at 1 so that the zeros below prove GetDiskParms writes its outputs even with no
  // file open.
  u32 cluster = 1;
  u16 header = 1;
  admin.GetDiskParms(cluster, header);
  EXPECT_EQ(cluster, 0u);
  EXPECT_EQ(header, 0u);
  EXPECT_EQ(admin.ReadDiskParms(), ERR_NX_NOT_OPENED);
  EXPECT_EQ(admin.DictionaryLink(), ERR_NX_ILLEGAL_USE);

  // An administration without a base must answer too. GetCommitedIds fails here but still clears
  // tid, which starts at 1 for that reason.
  NxLocalAdmin bare;
  EXPECT_EQ(bare.GetRootBlock(), nullptr);
  u32 tid = 1, sid = 1;
  EXPECT_EQ(bare.GetCommitedIds(tid, sid), ERR_NX_NOT_OPENED);
  EXPECT_EQ(tid, 0u);
}

// A null description is no error: it returns 0 and leaves no encryption. Both bad module names
// must give a negative code, whichever it is, and since one administration serves all the cases, a
// leftover from one would show in the next.
TEST(AdminMembersTest, CreateEncryptionKeepsNothingWhenTheFactoryFails) {
  FakeDb db("/nowhere/enc");
  NxLocalAdmin admin(&db, NxOPEN_RW);
  EXPECT_EQ(admin.CreateEncryption(nullptr), 0);
  EXPECT_EQ(admin.GetEncryption(), nullptr);
  struct Case {
    const char* what;
    const char* module;
  } cases[] = {
      {"a module that is not there", "KV120Fqq44x64"},
      {"a module name that is a path", "../lib/evil"},
  };
  for (const Case& c : cases) {
    NxEncryptionDesc description(NxString(c.module), NxString("Blowfish"), "key", 3, nullptr);
    EXPECT_LT(admin.CreateEncryption(&description), 0) << c.what;
    EXPECT_EQ(admin.GetEncryption(), nullptr) << c.what;
  }
}

// A database opened through the switch its administration made.
class OwnSwitchTest : public ::testing::Test {
 protected:
  // The manager gets its file names and is attached to the base before the administration is made,
  // and the base learns of the administration last. Opening through the switch relies on this
  // wiring.
  OwnSwitchTest() : db_(dir_.File("db")) {
    manager_.RecoveryFileNameEx((dir_.File("db") + "/objects.dat").c_str(), 1, 1, nullptr);
    db_.manager = &manager_;
    admin_ = std::make_unique<NxLocalAdmin>(&db_, NxOPEN_RW);
    db_.SetAdmin(admin_.get());
  }
  // The administration goes first, while the base it was given still exists; then the base drops
  // its pointer so that it doesn't dangle. Both steps also work after a test has already reset
  // admin_.
  ~OwnSwitchTest() override {
    admin_.reset();
    db_.SetAdmin(nullptr);
  }
  int Create() {
    NxBaseLocation location(&db_);
    db_.dictionary = 1;  // a file without a dictionary name is a dictionary's
    return admin_->GetReplicatorSwitch()->Open(nullptr, 1, location);
  }

  // Must stay ahead of db_: members are initialised in declaration order, and db_ takes its path
  // from this directory. It is also destroyed after the others.
  NxTempDir dir_;
  FakeDb db_;
  FileTransactionManager manager_;
  std::unique_ptr<NxLocalAdmin> admin_;
};

TEST_F(OwnSwitchTest, TheDataFileReportsToTheRouterAndItsParametersAreRead) {
  ASSERT_EQ(Create(), 0);
  NxRootBlock* root = admin_->GetRootBlock();
  ASSERT_NE(root, nullptr);
  ASSERT_NE(root->GetDataFile(), nullptr);
  EXPECT_EQ(BlkGetCallback(root->GetDataFile()->GetHandle()), admin_->GetIOCallback());

  ASSERT_EQ(admin_->ReadDiskParms(), 0);
  u32 cluster = 0;
  u16 header = 0;
  admin_->GetDiskParms(cluster, header);
  EXPECT_GT(cluster, 0u);
  EXPECT_GT(header, 0u);
  // The header size is also where the payload of an internal record begins, so code that stores
  // such records can copy its bytes in at this offset.
  EXPECT_EQ(admin_->GetInternalRecordPayloadOffset(), header);
}

TEST_F(OwnSwitchTest, TouchingTheModificationTimeMarksTheRootBlock) {
  ASSERT_EQ(Create(), 0);
  NxRootBlock* root = admin_->GetRootBlock();
  ASSERT_NE(root, nullptr);
  // Flushing clears the dirty mark left by creation. Without it the check after the touch would
  // prove nothing.
  ASSERT_EQ(admin_->GetReplicatorSwitch()->nrp_FlushRootBlock(), 0);
  const NxDateTime old{2001, 1, 1, 0, 0, 0};
  // Assigning the field directly does not mark the block, as the next check confirms, so a later
  // mark can come only from TouchModificationTime.
  root->modificationTime = old;
  ASSERT_EQ(root->IsDirty(), 0);
  admin_->TouchModificationTime();
  EXPECT_NE(root->IsDirty(), 0);
  EXPECT_GT(root->modificationTime.Compare(old, NxCMP_IGNOREWILDCARDS), 0);
}

TEST_F(OwnSwitchTest, DestroyingAnOpenAdministrationClosesTheFile) {
  ASSERT_EQ(Create(), 0);
  // Copied out now because the root block can't be asked once the administration is gone.
  // HasLockFile needs only the name.
  const std::string file = admin_->GetRootBlock()->GetDataFileName().StrGet();
  admin_.reset();  // no close first: the destructor releases everything
  db_.SetAdmin(nullptr);
  EXPECT_EQ(NxRootBlock::HasLockFile(NxString(file.c_str())), 0);
}

}  // namespace

namespace {

TEST(AdminSurrogateFactories, TheServerNameChoosesTheFactory) {
  FakeDb db("/nowhere/factories");
  struct Case {
    const char* server;
    bool withBase;
    int rc;
    int fetch;  // FetchSurrogates of 0 ids from the factory made
  } cases[] = {
      {"", true, 0, ERR_NX_OUT_OF_OBJECT_IDENTIFIERS},
      {"-", false, 0, ERR_NX_OUT_OF_OBJECT_IDENTIFIERS},
      {"LOCAL", true, 0, ERR_NX_ILLEGAL_USE},
      {"LOCAL", false, ERR_NX_ILLEGAL_USAGE, 0},
      {"server1", true, ERR_NX_NOT_IMPL, 0},
  };
  for (const Case& c : cases) {
    // Starts at 1, a value no row expects, so a factory call that left rc unwritten would fail.
    int rc = 1;
    std::unique_ptr<NxSurrogateFactory> factory(NxLocalAdmin::MakeSurrogateFactory(
        rc, NxString(c.server), NxString("db"), c.withBase ? &db : nullptr));
    EXPECT_EQ(rc, c.rc) << c.server;
    EXPECT_EQ(factory == nullptr, c.rc < 0) << c.server;
    // Rows that expect no factory stop here, so their fetch value of 0 is never compared.
    if (factory == nullptr) continue;
    NxObjId first;
    // Seeded with 5 to show that a failing fetch still resets the first id to 0.
    first.L = 5;
    EXPECT_EQ(factory->FetchSurrogates(first, 0), c.fetch) << c.server;
    EXPECT_EQ(first.L, 0u) << c.server;
  }
}

TEST(AdminSurrogateFactories, ObjectsAreNotCountedWithoutAnObjectManager) {
  FakeDb db("/nowhere/count");
  NxLocalAdmin admin(&db, NxOPEN_RW);
  // A count of 0 could also mean an empty database; only the error tells the two apart.
  int error = 0;
  EXPECT_EQ(admin.GetNumberOfNxObjects(nullptr, error), 0u);
  EXPECT_EQ(error, ERR_NX_NOT_OPENED);
}

}  // namespace

namespace {

// Leaving means more than starting from the exclusive writer mode: going from it to itself or to
// 0x0001 keeps the stamps frozen, while going to NxOPEN_RW or NxOPEN_EXCLUSIVE releases them.
TEST(AdminOpenModes, OnlyLeavingTheExclusiveWriterModeUnfreezesTheNumbers) {
  struct Case {
    u16 oldMode;
    u16 newMode;
    bool frozen;
  } cases[] = {
      {NxOPEN_EXCLUSIVE_WRITER, NxOPEN_RW, false},
      {NxOPEN_EXCLUSIVE_WRITER, NxOPEN_EXCLUSIVE, false},
      {NxOPEN_EXCLUSIVE_WRITER, NxOPEN_EXCLUSIVE_WRITER, true},
      {NxOPEN_EXCLUSIVE_WRITER, 0x0001, true},
      {NxOPEN_RW, NxOPEN_EXCLUSIVE, true},
  };
  FakeDb db("/nowhere/modes");
  NxLocalAdmin admin(&db, NxOPEN_RW);
  for (const Case& c : cases) {
    // Frozen again for each row because the administration is shared, and the first row has
    // already released the stamps.
    admin.GetReplicatorSwitch()->_PreventTidSidModChange();
    EXPECT_EQ(admin.DegradeOpenMode(c.oldMode, c.newMode), 0);
    EXPECT_EQ((admin.GetReplicatorSwitch()->GetFlags() & NxRS_STAMP_FROZEN) != 0, c.frozen)
        << c.oldMode << " -> " << c.newMode;
  }
}

TEST(AdminOpenModes, AServerSideBaseLeavingTheExclusiveWriterModeTellsItsAdministration) {
  struct Case {
    NxCommMode comm;
    u16 newMode;
    bool frozen;
  } cases[] = {
      {NxCM_SERVER, NxOPEN_RW, false},
      {NxCM_SERVER, NxOPEN_EXCLUSIVE_WRITER, true},  // no change
      {NxCM_LOCAL, NxOPEN_RW, true},                 // only a server's base
  };
  for (const Case& c : cases) {
    FakeDb db("/nowhere/modes");
    NxLocalAdmin admin(&db, NxOPEN_RW);
    db.SetAdmin(&admin);
    db.SetCommMode(c.comm);
    // Set before the freeze, so that only the second mode change can be what releases the stamps.
    db.SetOpenMode(NxOPEN_EXCLUSIVE_WRITER);
    admin.GetReplicatorSwitch()->_PreventTidSidModChange();
    db.SetOpenMode(c.newMode);
    // The base takes the new mode in every row, including the local one where the stamps stay
    // frozen.
    EXPECT_EQ(db.GetOpenMode(), c.newMode);
    EXPECT_EQ((admin.GetReplicatorSwitch()->GetFlags() & NxRS_STAMP_FROZEN) != 0, c.frozen)
        << c.comm << ": exclusive writer -> " << c.newMode;
    // The administration is declared after the base and so is destroyed first; the base must let
    // go of it before that.
    db.SetAdmin(nullptr);
  }
}

}  // namespace
