// Class-id server sessions: the factory's choice between the local session
// and the schema registry's, the registry module loaded by name, and the
// numbers and class ids the local session hands out.
#include <gtest/gtest.h>

#include <new>
#include <string>

#include "inc/nxerror.h"
#include "inc/nxidserver.h"
#include "nxcore/test/schema/registry_fixture.h"

namespace {

using nxtest::RegistryWorld;

// Releases a session at the end of a scope.
struct SessionHolder {
  // The null argument releases a session that the factory allocated; one built in the caller's own
  // memory gets its address instead. A refused creation leaves the pointer null, hence the test.
  ~SessionHolder() {
    if (session != nullptr) session->CallDestructor(nullptr);
  }
  NxIdServerSessionInterface* session = nullptr;
};

class ClassIdServerTest : public RegistryWorld {
 protected:
  // The pointer goes into holder_, which releases it when the test ends. A second call would
  // overwrite the first session without releasing it, so a test calls this once.
  NxIdServerSessionInterface* Create(unsigned short forceLocal, int& rc) {
    holder_.session = NxIdServerFactory::CreateIdServerSession(&dict_, forceLocal, nullptr, rc);
    return holder_.session;
  }
  SessionHolder holder_;
};

// An id together with an address leads to the registry, neither of them to the local session, and
// one without the other is an error that names the absent part. forceLocal overrides all of this,
// even for an id without an address. Of the two failed identity reads, the unknown format counts
// as unregistered, while ERR_NX_NOT_OPENED is handed on.
TEST_F(ClassIdServerTest, TheRegistryIdentityChoosesTheSession) {
  struct Case {
    const char* id;
    const char* address;
    int idResult;
    unsigned short forceLocal;
    int rc;
    int remote;  // -1: no session
  };
  const Case cases[] = {
      {"", "", 0, 0, 0, 0},
      {"reg-9", "", 0, 0, ERR_NXSR_DICT_NO_URL, -1},
      {"", "nxsr://h", 0, 0, ERR_NXSR_DICT_NO_ID, -1},
      {"reg-9", "nxsr://h", 0, 0, 0, 1},
      {"reg-9", "nxsr://h", 0, 1, 0, 0},
      {"reg-9", "", 0, 1, 0, 0},
      // A root block of a format without identity: not registered.
      {"", "", ERR_NX_DICTIONARY_VERSION, 0, 0, 0},
      {"", "", ERR_NX_NOT_OPENED, 0, ERR_NX_NOT_OPENED, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.id) + "|" + c.address + "|" + std::to_string(c.idResult) + "|" +
                 std::to_string(c.forceLocal));
    admin_.id = c.id;
    admin_.address = c.address;
    admin_.idResult = c.idResult;
    // A holder of its own for each row releases the session at the end of the pass, which the
    // count of "~Session" after the loop relies on.
    SessionHolder holder;
    // Starts at a value no row expects, so a success has to write its 0.
    int rc = 1;
    holder.session = NxIdServerFactory::CreateIdServerSession(&dict_, c.forceLocal, nullptr, rc);
    EXPECT_EQ(c.rc, rc);
    if (c.remote < 0) {
      EXPECT_EQ(nullptr, holder.session);
    } else {
      ASSERT_NE(nullptr, holder.session);
      EXPECT_EQ(c.remote, holder.session->IsRemoteImpl());
    }
  }
  // Only the registered dictionary asked the module, with its address.
  EXPECT_EQ(1u, nxtest::ModuleCalls::Of("IdServerSessionFactory nxsr://h").size());
  // The one remote session was also released through the module's own destructor.
  EXPECT_EQ(1u, nxtest::ModuleCalls::Of("~Session").size());
}

// The module is reached but told to refuse; its code must arrive unchanged, with no session beside
// it.
TEST_F(ClassIdServerTest, TheModulesRefusalIsTheResult) {
  admin_.id = "reg-9";
  admin_.address = "nxsr://h";
  Answer("IdServerSessionFactory nxsr://h", ERR_NXSR_DICT_NOT_REGISTERED);
  int rc = 0;
  EXPECT_EQ(nullptr, Create(0, rc));
  EXPECT_EQ(ERR_NXSR_DICT_NOT_REGISTERED, rc);
}

// Works without the fixture because it needs a kernel whose module path is an empty directory.
// Both ways into the module, the session and the admin interface, must give the same loader code
// and a null pointer.
TEST(ClassIdServerModule, AMissingRegistryModuleGivesTheLoadersCode) {
  // Declared before the kernel, so the directory exists until the kernel has stopped.
  nxtest::TempDir empty;
  nxtest::StartedKernel kernel(nxtest::ModuleConfig("", empty.path()));
  ASSERT_EQ(1, kernel.result());
  nxtest::RegistryAdmin admin;
  admin.id = "reg-9";
  admin.address = "nxsr://h";
  nxtest::NamedDict dict("schemas/app");
  dict.SetAdmin(&admin);
  int rc = 0;
  EXPECT_EQ(nullptr, NxIdServerFactory::CreateIdServerSession(&dict, 0, nullptr, rc));
  EXPECT_EQ(ERR_NX_COULD_NOT_LOAD_MODULE, rc);
  NxString out;
  EXPECT_EQ(nullptr, NxIdServerFactory::CreateIdServerAdmin(NxString("nxsr://h"), nullptr, out, rc));
  EXPECT_EQ(ERR_NX_COULD_NOT_LOAD_MODULE, rc);
  dict.SetAdmin(nullptr);
}

TEST_F(ClassIdServerTest, OnlyTheRegistrySchemeOrNoneReachesTheModule) {
  struct Case {
    const char* address;
    int rc;
    const char* out;  // null: no interface
  };
  const Case cases[] = {
      {"http://h", ERR_NX_NOT_IMPL, nullptr},
      {"file://h", ERR_NX_NOT_IMPL, nullptr},
      {"nxsr://h", 0, "nxsr://h"},
      {"h:7000", 0, "nxsr://h:7000"},
      {"nxsr://", ERR_NX_ILLEGAL_PARAMETER, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    // Forgets the calls of earlier rows, so that the check at the end of the pass speaks of this
    // address only.
    nxtest::ModuleCalls::Clear();
    NxString out;
    int rc = 1;
    NxIdServerAdminInterface* admin =
        NxIdServerFactory::CreateIdServerAdmin(NxString(c.address), nullptr, out, rc);
    EXPECT_EQ(c.rc, rc);
    if (c.out == nullptr) {
      EXPECT_EQ(nullptr, admin);
    } else {
      ASSERT_NE(nullptr, admin);
      EXPECT_STREQ(c.out, out.StrGet());
      admin->CallDestructor(nullptr);
    }
    // Another scheme never loads or asks the module.
    const bool asked = !nxtest::ModuleCalls::Of(std::string("IdServerAdminFactory ") + c.address)
                            .empty();
    EXPECT_EQ(c.rc != ERR_NX_NOT_IMPL, asked);
  }
}

// The dictionary stands at revision 7, and two added classes make it 8, not 9: one session is one
// revision however many classes it adds. The other two numbers stay at 5 and 3.
TEST_F(ClassIdServerTest, TwoNewClassesRaiseTheRevisionOnce) {
  int rc = 0;
  NxIdServerSessionInterface* session = Create(0, rc);
  ASSERT_NE(nullptr, session);
  NxClassId first;
  ASSERT_EQ(0, session->AddDesc(NxString("TPerson"), first));
  EXPECT_EQ(100, first.classNumber);
  // Enters the new class into the dictionary's table before the next number is asked for, so the
  // second class must get 101 beside a table that already holds 100.
  AddClass("TPerson", first.classNumber, first.version);
  NxClassId second;
  ASSERT_EQ(0, session->AddDesc(NxString("TCar"), second));
  EXPECT_EQ(101, second.classNumber);

  // The session keeps one time stamp: asking twice gives the same moment, and it is not the
  // all-zero time.
  NxDateTime stamp;
  ASSERT_EQ(0, session->GetModificationTime(stamp));
  NxDateTime again;
  ASSERT_EQ(0, session->GetModificationTime(again));
  EXPECT_EQ(0, stamp.Compare(again, NxCMP_IGNOREWILDCARDS));
  EXPECT_NE(0, stamp.Compare(NxDateTime(0, 0, 0, 0, 0, 0), NxCMP_IGNOREWILDCARDS));

  unsigned int revision = 0, indexVersion = 0, layoutVersion = 0;
  // The flags are 0, so the step from 7 to 8 comes from the added classes alone.
  ASSERT_EQ(0, session->GetRevisions(0, revision, indexVersion, layoutVersion));
  EXPECT_EQ(8u, revision);
  EXPECT_EQ(5u, indexVersion);
  EXPECT_EQ(3u, layoutVersion);
  // The numbers were read from the dictionary once and then kept, although several calls needed
  // them.
  EXPECT_EQ(1, admin_.versionReads);
  // For a local session both calls simply succeed.
  EXPECT_EQ(0, session->CreateRevision(SAME_DESCS_CLASSES_ADDED, 7));
  EXPECT_EQ(0, session->EndModify());
}

// Any of these flags raises the revision by one, and combined flags still raise it only once. The
// index flag also raises the second number, the disk layout flag the first, and the structure
// flags both: 7, 5, 3 becomes 8, 6, 4.
TEST_F(ClassIdServerTest, ChangeFlagsRaiseTheNumbersTheyConcern) {
  struct Case {
    unsigned short flags;
    unsigned int revision, second, first;
  };
  // The dictionary stands at revision 7, second 5, first 3.
  const Case cases[] = {
      {0, 7, 5, 3},
      {SAME_DESCS_INDEX_CHANGED, 8, 6, 3},
      {SAME_DESCS_DISK_LAYOUT_CHANGED, 8, 5, 4},
      {SAME_DESCS_MIN_STRUCT_CHANGED, 8, 6, 4},
      {SAME_DESCS_STRUCTURE_CHANGED, 8, 6, 4},
      {SAME_DESCS_CLASSES_ADDED, 8, 5, 3},
      {SAME_DESCS_MEM_LAYOUT_CHANGED, 8, 5, 3},
      {SAME_DESCS_INDEX_CHANGED | SAME_DESCS_DISK_LAYOUT_CHANGED, 8, 6, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    // A raised revision stays with its session, so each row starts a new one at 7, 5, 3.
    NxIdServerSessionLocalImpl session(&dict_);
    unsigned int revision = 0, second = 0, first = 0;
    ASSERT_EQ(0, session.GetRevisions(c.flags, revision, second, first));
    EXPECT_EQ(c.revision, revision);
    EXPECT_EQ(c.second, second);
    EXPECT_EQ(c.first, first);
  }
}

// The given numbers take the place of those in the dictionary, which is why the count of reads
// stays 0. With the index flag, 20 becomes 21 and 11 becomes 12, while the first number keeps its
// 12.
TEST_F(ClassIdServerTest, BeginModifyHandsTheNumbersOverWithoutReadingThem) {
  NxIdServerSessionLocalImpl session(&dict_);
  ASSERT_EQ(0, session.BeginModify(NxString(""), 20, 11, 12));
  unsigned int revision = 0, second = 0, first = 0;
  ASSERT_EQ(0, session.GetRevisions(SAME_DESCS_INDEX_CHANGED, revision, second, first));
  EXPECT_EQ(21u, revision);
  EXPECT_EQ(12u, second);
  EXPECT_EQ(12u, first);
  EXPECT_EQ(0, admin_.versionReads);
}

// The new version is one above the highest in the table, not one above the version passed in: for
// 120v3 with 3 and 5 stored it is 6, as 4 would fall below an existing version. A class the table
// does not hold counts on from the given version, so 130v2 gives 3.
TEST_F(ClassIdServerTest, ANewVersionFollowsTheNewestTheTableHolds) {
  AddClass("TPerson", 120, 3);
  AddClass("TPerson", 120, 5);
  NxIdServerSessionLocalImpl session(&dict_);
  NxClassId id;
  ASSERT_EQ(0, session.ModifyDesc(NxString("TPerson"), NxClassId(120, 3), id));
  EXPECT_EQ(120, id.classNumber);
  EXPECT_EQ(6, id.version);
  ASSERT_EQ(0, session.ModifyDesc(NxString("TOther"), NxClassId(130, 2), id));
  EXPECT_EQ(130, id.classNumber);
  EXPECT_EQ(3, id.version);
  unsigned int revision = 0, second = 0, first = 0;
  ASSERT_EQ(0, session.GetRevisions(0, revision, second, first));
  EXPECT_EQ(8u, revision);
}

// The failure is not remembered: each call reads again, and once the read works the session goes
// on. The revision is still 7, so the failed AddDesc left no pending change behind.
TEST_F(ClassIdServerTest, AFailedReadRaisesNothingAndIsTriedAgain) {
  admin_.versionsResult = ERR_NX_NOT_IMPL;
  NxIdServerSessionLocalImpl session(&dict_);
  NxClassId id;
  EXPECT_EQ(ERR_NX_NOT_IMPL, session.AddDesc(NxString("TPerson"), id));
  NxDateTime stamp;
  EXPECT_EQ(ERR_NX_NOT_IMPL, session.GetModificationTime(stamp));
  admin_.versionsResult = 0;
  unsigned int revision = 0, second = 0, first = 0;
  ASSERT_EQ(0, session.GetRevisions(0, revision, second, first));
  EXPECT_EQ(7u, revision);

  // This dictionary was given no administration, so there is nothing to read the numbers from.
  nxtest::NamedDict closed("schemas/closed");
  NxIdServerSessionLocalImpl unopened(&closed);
  EXPECT_EQ(ERR_NX_NOT_OPENED, unopened.GetRevisions(0, revision, second, first));
}

// CallDestructor with the session's own address ends the object but must not free it, since the
// memory here is a buffer on the stack. The buffer needs the alignment of the class for placement
// new.
TEST_F(ClassIdServerTest, ASessionReleasedInPlaceKeepsItsMemory) {
  alignas(NxIdServerSessionLocalImpl) unsigned char place[sizeof(NxIdServerSessionLocalImpl)];
  auto* session = new (place) NxIdServerSessionLocalImpl(&dict_);
  session->CallDestructor(place);
  // The memory is the caller's again: a second session fits into it.
  session = new (place) NxIdServerSessionLocalImpl(&dict_);
  EXPECT_EQ(0, session->IsRemoteImpl());
  session->CallDestructor(place);
}

}  // namespace
