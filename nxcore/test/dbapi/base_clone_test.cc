// Clones of a database and the first object id of a workspace, on a
// dictionary and administration that stand in for the real ones.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "inc/nxbasedirectory.h"
#include "inc/nxexcept.h"
#include "inc/tools/memfile.h"
#include "nxcore/inc/nxadmin.h"
#include "nxcore/test/dbapi/base_test_util.h"
#include "nxcore/test/kernel/fake_base.h"
#include "nxcore/test/kernel/kernel_test_util.h"

using nxtest::FakeBaseScript;
using nxtest::OpenableBase;

namespace {

// What the stand-ins were asked, in order.
std::vector<std::string>& Journal() {
  // One journal is shared by the dictionary and the bases, so creations and deletions appear in
  // one sequence. It lives as long as the process, which is why SetUp clears it.
  static std::vector<std::string> journal;
  return journal;
}

// Overriding one CreateDatabase overload would hide the inherited ones, hence the using
// declaration. The dictionary creates nothing: it records the request and gives the scripted
// answer.
class CloningDict : public NxClassDict {
 public:
  using NxClassDict::CreateDatabase;
  int CreateDatabase(const NxString& name, NxCreateLocation where,
                     const NxParameterSet*) override {
    // The entry is written before the result is returned, so a refused creation is in the journal
    // too. The place is written as its enum number: 0 for NxLOCAL, 1 for NxDICT.
    Journal().push_back("create " + std::string(name.StrGet()) + " at " + std::to_string(where));
    return createResult;
  }
  const NxString& GetServer() const override { return server; }
  int createResult = 0;
  NxString server = "dictsrv";
};

// Keeps internal record 1 (the database directory) in memory.
class DirectoryAdmin : public NxAdmin {
 public:
  int StoreBaseDirectory(MemFile* record, u16) override {
    // A scripted failure leaves the bytes stored earlier untouched, as if nothing had been
    // written.
    if (failStore != 0) return failStore;
    // The bytes are copied out because the record belongs to the caller; the copy can be loaded
    // again later by way of LoadBaseDirectory.
    stored.assign(record->GetPtr(0), record->GetPtr(0) + record->SizeGet());
    return 0;
  }
  int LoadBaseDirectory(MemFile* record, u16) override {
    // With nothing stored the record stays as the caller passed it and the load still succeeds, so
    // a database without a directory record is no error.
    if (!stored.empty()) (void)record->Put(stored.data(), 0, static_cast<int>(stored.size()));
    return 0;
  }
  std::vector<u8> stored;
  int failStore = 0;
};

class IdAdmin : public DirectoryAdmin {
 public:
  IdAdmin() { surrsLeft_ = 0; }  // ids come in blocks from FetchSurrs
  int FetchSurrs(NxObjId& first, short) override {
    first = next;
    // The id is handed out even when the scripted result is an error, so the caller has to go by
    // the result. The value of next does not advance: repeated fetches give the same id.
    return fetchResult;
  }
  NxObjId next;
  int fetchResult = 0;
};

// The administration of a clone: its directory record and the first user
// id it was given.
class CloneAdmin : public DirectoryAdmin {
 public:
  int SetFirstUserSurr(NxObjId& id) override {
    firstUserId = id;
    return 0;
  }
  NxObjId firstUserId;
};

// Whether the next clones' directory stores fail; what the last one held.
struct CloneScript {
  int failStore = 0;
  std::vector<NxDirectoryEntry> directory;
  NxObjId firstUserId;
};
CloneScript& Clones() {
  static CloneScript script;
  return script;
}

// The bases the root makes record the deletions asked of them; as clones
// they have an administration.
class ErasingBase : public nxtest::FakeOf<NxBase> {
 public:
  ErasingBase() {
    // The value is copied at construction. A test has to set it before beginClone, as a later
    // change does not reach a clone that exists already.
    cloneAdmin_.failStore = Clones().failStore;
    SetAdmin(&cloneAdmin_);
  }
  ~ErasingBase() override {
    // Clearing first makes the script hold the entries of the last clone destroyed and none of an
    // earlier one. The loop also covers a clone that has no directory.
    Clones().directory.clear();
    NxBaseDirectory* directory = GetBaseDirectory();
    for (short i = 0; directory != nullptr && i < directory->GetNum(); ++i) {
      NxDirectoryEntry entry;
      if (directory->GetByOffset(i, entry) == 0) Clones().directory.push_back(entry);
    }
    Clones().firstUserId = cloneAdmin_.firstUserId;
    // The administration is a member of this class and is destroyed before the base class
    // destructor runs. Without this line NxBase would be left with a pointer to a dead object.
    SetAdmin(nullptr);
  }
  int Delete(const NxString& name, u16, const NxParameterSet*) override {
    Journal().push_back("delete " + std::string(name.StrGet()) + " on " + server_.StrGet());
    return 0;
  }

 private:
  CloneAdmin cloneAdmin_;
};

// The parent gets its ids and directory record from admin_, and admin_ leads to the recording
// dictionary. Clones come from the replaced base maker, so the calls of a cloning end in the
// journal or in the clone script.
class BaseCloneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(kernel_.result(), 1);
    Journal().clear();
    Clones() = CloneScript();
    NxBaseMaker maker;
    maker.makeBase = []() -> NxBase* { return new ErasingBase(); };
    // The maker is not tied to the fixture, so the one it replaces is kept and put back in
    // TearDown.
    previous_ = NxSetBaseMaker(maker);
    admin_.SetDictionaryPtr(&dict_);
    // These values return in the clone tests: a first user id with L 77 can be traced to this
    // administration.
    admin_.next.H = 0x0005;
    admin_.next.L = 77;
    parent_.SetAdmin(&admin_);
    ASSERT_EQ(parent_.Connect("LOCAL"), 0);
    ASSERT_EQ(parent_.Open("/d/parent", NxOPEN_RW, nullptr, 1), 0);
  }
  void TearDown() override {
    // The parent lets go of the administration, which is a fixture member, before the destruction
    // of the members begins.
    parent_.SetAdmin(nullptr);
    (void)NxSetBaseMaker(previous_);
  }

  nxtest::FakeBases fakes_;
  nxtest::StartedKernel kernel_{nxtest::ModuleConfig()};
  NxBaseMaker previous_;
  CloningDict dict_;
  IdAdmin admin_;
  OpenableBase parent_;
};

TEST_F(BaseCloneTest, ACloneIsCreatedOpenedAndReleased) {
  EXPECT_EQ(parent_.Clone("/d/copy", NxLOCAL, nullptr), 0);
  EXPECT_EQ(Journal(), std::vector<std::string>{"create /d/copy at 0"});
  // The clone's base is already destroyed when Clone returns; the caller gets no handle to give
  // back.
  EXPECT_EQ(FakeBaseScript::Get().destroyed, std::vector<std::string>{"/d/copy"});
}

TEST_F(BaseCloneTest, WhereTheCloneIsMade) {
  struct Case {
    NxCreateLocation where;
    const char* created;
  } cases[] = {
      {NxLOCAL, "create /d/copy at 0"},
      {NxSAME, "create /d/copy at 0"},  // this base is local
      {NxDICT, "create /d/copy at 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.created);
    Journal().clear();
    NxBase* clone = nullptr;
    ASSERT_EQ(parent_.beginClone("/d/copy", c.where, clone, nullptr), 0);
    ASSERT_NE(clone, nullptr);
    // A clone made at the dictionary takes its server from the dictionary's GetServer, the others
    // stay on LOCAL. NxSAME is resolved before the dictionary is asked, so the journal shows 0 for
    // it.
    EXPECT_STREQ(clone->GetServer().StrGet(), c.where == NxDICT ? "dictsrv" : "LOCAL");
    EXPECT_EQ(Journal(), std::vector<std::string>{c.created});
    // endClone takes the pointer by reference and sets it to null, so the caller keeps no pointer
    // to the released clone.
    EXPECT_EQ(parent_.endClone(clone), 0);
    EXPECT_EQ(clone, nullptr);
  }
}

TEST_F(BaseCloneTest, AFailedCloneIsDeletedAgain) {
  struct Case {
    int createResult;
    int openResult;
    int fetchResult;
    int expected;
    bool deleted;
  } cases[] = {
      // A database of that name is someone else's: it stays.
      {ERR_NX_DATABASE_EXISTS, 0, 0, ERR_NX_DATABASE_EXISTS, false},
      {ERR_NX_NO_ACCESS, 0, 0, ERR_NX_NO_ACCESS, true},
      {0, ERR_NX_NO_DATABASE, 0, ERR_NX_NO_DATABASE, true},
      {0, 0, ERR_NX_OUT_OF_OBJECT_IDENTIFIERS, ERR_NX_OUT_OF_OBJECT_IDENTIFIERS, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    Journal().clear();
    // All three results are set in every round, so no failure carries over from the row before.
    // The rows fail at creating, opening and fetching ids in turn, and the error of the failing
    // step is the one returned.
    dict_.createResult = c.createResult;
    FakeBaseScript::Get().openResult = c.openResult;
    admin_.fetchResult = c.fetchResult;
    NxBase* clone = nullptr;
    EXPECT_EQ(parent_.beginClone("/d/copy", NxLOCAL, clone, nullptr), c.expected);
    EXPECT_EQ(clone, nullptr);
    std::vector<std::string> expected = {"create /d/copy at 0"};
    if (c.deleted) expected.push_back("delete /d/copy on LOCAL");
    EXPECT_EQ(Journal(), expected);
    NxBase* found = nullptr;
    // The answer 0 means that the root knows no open base of that name: a failed clone must not
    // stay registered.
    EXPECT_EQ(pNIXO->IsOpen("LOCAL", "/d/copy", &found), 0);
  }
}

TEST_F(BaseCloneTest, TheCloneRefersToTheDatabasesThisOneRefersTo) {
  NxBaseDirectory* own = parent_.GetBaseDirectory();
  ASSERT_NE(own, nullptr);
  short first = 0, second = 0;
  // These calls enter two databases in the parent's own directory. The ids they give are compared
  // with the clone's below.
  ASSERT_EQ(own->GetId("srv", "/d/orders", first, &parent_, 1), 0);
  ASSERT_EQ(own->GetId("LOCAL", "/d/stock", second, &parent_, 1), 0);
  // Emptying the stored bytes after the entries were made lets the later check prove that the
  // cloning itself saved the record.
  admin_.stored.clear();  // this database's record is written again

  EXPECT_EQ(parent_.Clone("/d/copy", NxLOCAL, nullptr), 0);
  // The script is filled by the clone's destructor, so it can be read now that Clone has released
  // the clone. Entries keep their ids in the copy.
  ASSERT_EQ(Clones().directory.size(), 2u) << "the clone's directory, read from its record";
  EXPECT_EQ(Clones().directory[0].id, first);
  EXPECT_STREQ(Clones().directory[0].name.StrGet(), "/d/orders");
  EXPECT_STREQ(Clones().directory[1].server.StrGet(), "LOCAL");
  EXPECT_FALSE(admin_.stored.empty()) << "this database's record saved";
  short found = 0;
  EXPECT_EQ(own->Search("srv", "/d/orders", found), 0) << "this database keeps its entries";
  EXPECT_EQ(found, first);
  EXPECT_EQ(Clones().firstUserId.L, 77u) << "the clone's ids start past this database's";
}

TEST_F(BaseCloneTest, ACloneWhoseDirectoryCannotBeWrittenIsDeletedAgain) {
  // The first half fails the clone's record, the second the parent's own. In both the database
  // exists already when the store fails, so a delete must follow the create.
  Clones().failStore = ERR_NX_DISK_FULL;
  NxBase* clone = nullptr;
  EXPECT_EQ(parent_.beginClone("/d/copy", NxLOCAL, clone, nullptr), ERR_NX_DISK_FULL);
  EXPECT_EQ(clone, nullptr);
  EXPECT_EQ(Journal(), (std::vector<std::string>{"create /d/copy at 0", "delete /d/copy on LOCAL"}));
  Clones().failStore = 0;
  admin_.failStore = ERR_NX_DISK_FULL;
  Journal().clear();
  EXPECT_EQ(parent_.beginClone("/d/copy", NxLOCAL, clone, nullptr), ERR_NX_DISK_FULL)
      << "this database's own record";
  EXPECT_EQ(Journal(), (std::vector<std::string>{"create /d/copy at 0", "delete /d/copy on LOCAL"}));
}

// Counts how often the event receiver is let to deliver events again.
class CountingSource : public NxEventSource {
 public:
  // The counter belongs to the test and is held by reference, as the receiver owns the source and
  // decides when it is destroyed.
  explicit CountingSource(int& enabled) : enabled_(enabled) {}
  int DisableFurtherEvents(int) override { return 0; }
  // The comma expression counts the call and then returns 0, whatever the count is.
  int EnableFurtherEvents() override { return ++enabled_, 0; }

 private:
  int& enabled_;
};

TEST_F(BaseCloneTest, ACloneLetsTheEventReceiverDeliverItsProgress) {
  int enabled = 0;
  ASSERT_NE(parent_.GetExcept(), nullptr);
  parent_.GetExcept()->SetEventSource(new CountingSource(enabled));  // the receiver owns it
  NxBase* clone = nullptr;
  ASSERT_EQ(parent_.beginClone("/d/copy", NxLOCAL, clone, nullptr), 0);
  // The call has been made once by the time beginClone returns, before the clone is ended.
  EXPECT_EQ(enabled, 1);
  EXPECT_EQ(parent_.endClone(clone), 0);
  // The source is dropped while the counter it refers to is still alive.
  parent_.GetExcept()->SetEventSource(nullptr);
}

TEST_F(BaseCloneTest, WorkspacesNeedAnOpenDatabase) {
  // SetUp opened the parent, yet without an administration it counts as not open. The empty
  // journal shows that the refusal comes before the dictionary is asked.
  parent_.SetAdmin(nullptr);
  EXPECT_EQ(parent_.CreateWorkspace("ws", NxLOCAL, nullptr), ERR_NX_NOT_OPENED);
  EXPECT_EQ(parent_.DiscardWorkspace("ws"), ERR_NX_NOT_OPENED);
  NxBase* clone = nullptr;
  EXPECT_EQ(parent_.beginClone("/d/copy", NxLOCAL, clone, nullptr), ERR_NX_NOT_OPENED);
  EXPECT_TRUE(Journal().empty());
}

// In these cases the high byte of H goes up by one within its low seven bits and gets the top bit
// set, while the low byte is cleared. 0x0005 gives 0x01 and so 0x8100; 0x7F05 goes from 0x7F to 0
// and so gives 0x8000.
TEST(WorkspaceIds, TheFirstIdStartsTheNextMarkedBlock) {
  struct Case {
    u16 h;
    u16 expected;
  } cases[] = {
      {0x0005, 0x8100},
      {0x8105, 0x8200},
      {0x7F05, 0x8000},  // the block number wraps inside the marked range
  };
  for (const Case& c : cases) {
    NxObjId next;
    next.H = c.h;
    next.L = 1234;
    next.B = 42;
    // The function is static and works on the id alone, so this test needs no kernel and no base.
    // L restarts at 0 while B is carried over.
    const NxObjId first = NxBase::WorkspaceFirstUserId(next);
    EXPECT_EQ(first.H, c.expected) << std::hex << c.h;
    EXPECT_EQ(first.L, 0u);
    EXPECT_EQ(first.B, 42u);
  }
}

}  // namespace
