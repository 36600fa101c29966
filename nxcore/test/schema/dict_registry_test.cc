// A dictionary's schema-registry identity: registering the dictionary, its
// classes and revisions at the test registry module, refusals and failures
// that must leave the stored identity alone, and the registry's sessions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "inc/nxerror.h"
#include "inc/nxidserver.h"
#include "nxcore/test/schema/registry_fixture.h"

namespace {

using Calls = std::vector<std::string>;

// Puts a dictionary with two classes and two logged revisions before a test registry module. The
// module records the calls it receives, and its entries can be told to fail. The tests compare
// those calls with the identity, an id and an address, that the dictionary stores.
class DictRegistryTest : public nxtest::RegistryWorld {
 protected:
  void SetUp() override {
    RegistryWorld::SetUp();
    AddClass("TPerson", 100);
    AddClass("TCar", 101);
    // The second log names revision 1 as its predecessor, while the first has none.
    admin_.logs = {Log(1, SAME_DESCS_CLASSES_ADDED, NxREVLOG_NONE),
                   Log(2, SAME_DESCS_INDEX_CHANGED, 1)};
  }
  static NxRevisionLog Log(u16 revision, u16 changes, u16 predecessor) {
    NxRevisionLog log;
    log.revision = revision;
    log.changes = changes;
    log.revision_predec = predecessor;
    log.revtime = NxDateTime(2026, 3, 4, 5, 6, 7);
    return log;
  }
  std::string Id() {
    NxString id, address;
    EXPECT_EQ(0, dict_.GetDictId(id, address));
    // An unregistered dictionary may return a null string, which std::string cannot be built from;
    // the tests see it as empty.
    return id.StrGet() != nullptr ? id.StrGet() : "";
  }
  std::string Address() {
    NxString id, address;
    EXPECT_EQ(0, dict_.GetDictId(id, address));
    return address.StrGet() != nullptr ? address.StrGet() : "";
  }
};

TEST_F(DictRegistryTest, RegisteringSendsTheDictionaryItsClassesAndRevisionsAndStoresTheIdentity) {
  ASSERT_EQ(0, dict_.RegisterToSchemaRegistry(NxString("h:7000")));
  EXPECT_FALSE(Id().empty());
  EXPECT_EQ("nxsr://h:7000", Address());
  EXPECT_EQ(1, admin_.idWrites);
  // The order is part of the check: the dictionary comes first, then its classes, then its
  // revisions, and the interface is released after the registration has ended. The text after the
  // blank in RegisterDictionary is the id, still empty on a first registration.
  const Calls expected = {"IdServerAdminFactory h:7000",
                          "RegisterDictionary schemas/app ",
                          "RegisterClass TPerson",
                          "RegisterClass TCar",
                          "RegisterRevision",
                          "RegisterRevision",
                          "EndRegistration",
                          "~Admin"};
  EXPECT_EQ(expected, RegistryCalls());
  // The dictionary's revision, then each log's revision and changes.
  EXPECT_EQ(7, nxtest::ModuleCalls::Of("RegisterDictionary schemas/app ")[0].a);
  EXPECT_EQ(100, nxtest::ModuleCalls::Of("RegisterClass TPerson")[0].a);
  const auto revisions = nxtest::ModuleCalls::Of("RegisterRevision");
  EXPECT_EQ(2, revisions[1].a);
  // The second call carries the second log, so the revisions are sent in the order in which they
  // were logged.
  EXPECT_EQ(SAME_DESCS_INDEX_CHANGED, revisions[1].b);
}

TEST_F(DictRegistryTest, ASecondRegistrationIsRefusedAndChangesNothing) {
  ASSERT_EQ(0, dict_.RegisterToSchemaRegistry(NxString("nxsr://h")));
  const std::string id = Id();
  // Drops the calls of the first registration, so the empty list below speaks for the second
  // attempt alone.
  nxtest::ModuleCalls::Clear();
  EXPECT_EQ(ERR_NXSR_DICT_ALREADY_REGISTERED, dict_.RegisterToSchemaRegistry(NxString("nxsr://k")));
  EXPECT_EQ(id, Id());
  EXPECT_EQ("nxsr://h", Address());
  // The refusal comes before the factory is asked, so the registry hears nothing of the attempt.
  EXPECT_TRUE(RegistryCalls().empty());
}

TEST_F(DictRegistryTest, AFailedRegistrationStoresNoIdentity) {
  struct Case {
    const char* failing;  // the module entry that fails; empty: another cause
    int unloaded;         // 1: TCar's description is not loaded
    int revisionsResult;
    int rc;
    bool cancelled;
  };
  // A cancel is expected when a failure comes after RegisterDictionary has succeeded and before
  // EndRegistration is called: a class, a missing description or the revisions. If the factory,
  // RegisterDictionary or EndRegistration itself fails, there is none.
  const Case cases[] = {
      {"IdServerAdminFactory nxsr://h", 0, 0, ERR_NX_COULD_NOT_GET_ENTRY, false},
      {"RegisterDictionary schemas/app ", 0, 0, ERR_NXSR_DICTIONARY_MISMATCH, false},
      {"RegisterClass TCar", 0, 0, ERR_NXSR_CLASSID_NOT_FOUND, true},
      {"RegisterRevision", 0, 0, ERR_NXSR_REVISION_MISMATCH, true},
      {"EndRegistration", 0, 0, ERR_NXSR_DICT_ID_MISMATCH, false},
      {"", 1, 0, ERR_NX_NO_CLASSDESC, true},
      {"", 0, ERR_NX_BUFFER_CORRUPTED, ERR_NX_BUFFER_CORRUPTED, true},
  };
  NxMetaType* car = nullptr;
  // The test keeps this pointer, so it can empty the handle for one case and fill it again for the
  // next.
  ASSERT_EQ(0, dict_.Get(&car, NxString("TCar")));
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.failing) + "|" + std::to_string(c.rc));
    // Without this the cancel and release checks would also count the calls of earlier cases.
    nxtest::ModuleCalls::Clear();
    if (c.failing[0] != 0) Answer(c.failing, c.rc);
    car->GetHandle()->SetClassDesc(c.unloaded != 0 ? nullptr : car);
    admin_.revisionsResult = c.revisionsResult;
    EXPECT_EQ(c.rc, dict_.RegisterToSchemaRegistry(NxString("nxsr://h")));
    EXPECT_EQ("", Id());
    // The identity is written last: no failing case may have written it even for a moment.
    EXPECT_EQ(0, admin_.idWrites);
    EXPECT_EQ(c.cancelled, !nxtest::ModuleCalls::Of("CancelRegistration").empty());
    // Whatever failed after the interface was made, it was released.
    const bool made = std::string(c.failing).rfind("IdServerAdminFactory", 0) != 0;
    // Only the first case fails in the factory, so it expects no release; every other case expects
    // exactly one.
    EXPECT_EQ(made ? 1u : 0u, nxtest::ModuleCalls::Of("~Admin").size());
  }
  car->GetHandle()->SetClassDesc(car);
}

TEST_F(DictRegistryTest, RegisteringAgainUsesTheStoredIdentityAndKeepsIt) {
  EXPECT_EQ(ERR_NXSR_DICT_NO_ID, dict_.ReRegisterToSchemaRegistry());
  ASSERT_EQ(0, dict_.RegisterToSchemaRegistry(NxString("nxsr://h")));
  const std::string id = Id();
  nxtest::ModuleCalls::Clear();
  ASSERT_EQ(0, dict_.ReRegisterToSchemaRegistry());
  // This time the stored id follows the path, where the first registration sent an empty one, so
  // the registry can recognise the dictionary.
  EXPECT_EQ(1u, nxtest::ModuleCalls::Of("RegisterDictionary schemas/app " + id).size());
  EXPECT_EQ(1u, nxtest::ModuleCalls::Of("EndRegistration").size());
  // Still the single write of the first registration; registering again does not rewrite the
  // identity.
  EXPECT_EQ(1, admin_.idWrites);
  EXPECT_EQ(id, Id());
}

TEST_F(DictRegistryTest, RemovingAndRenamingTheRegistry) {
  // Without a stored identity there is nothing to rename, so the call is refused.
  EXPECT_EQ(ERR_NXSR_DICT_NO_ID, dict_.RenameRegistry(NxString("nxsr://k")));
  ASSERT_EQ(0, dict_.RegisterToSchemaRegistry(NxString("nxsr://h")));
  const std::string id = Id();

  // The new address in the module's form; the id stays.
  ASSERT_EQ(0, dict_.RenameRegistry(NxString("k:9")));
  EXPECT_EQ(id, Id());
  EXPECT_EQ("nxsr://k:9", Address());
  // An address the factory refuses changes nothing.
  EXPECT_EQ(ERR_NX_NOT_IMPL, dict_.RenameRegistry(NxString("http://k")));
  EXPECT_EQ("nxsr://k:9", Address());

  ASSERT_EQ(0, dict_.RemoveRegistry());
  EXPECT_EQ("", Id());
  EXPECT_EQ("", Address());
  // Unregistered again: the local session serves the next modification.
  int rc = 1;
  NxIdServerSessionInterface* session =
      NxIdServerFactory::CreateIdServerSession(&dict_, 0, nullptr, rc);
  ASSERT_NE(nullptr, session);
  // Zero marks the local session; the registered dictionary in the next test gets 1 from the same
  // call.
  EXPECT_EQ(0, session->IsRemoteImpl());
  // The session is released through its own CallDestructor and not with delete.
  session->CallDestructor(nullptr);
}

TEST_F(DictRegistryTest, TheRegistrysSessionNumbersClassesAcrossItsDictionaries) {
  ASSERT_EQ(0, dict_.RegisterToSchemaRegistry(NxString("nxsr://h")));
  int rc = 1;
  NxIdServerSessionInterface* session =
      NxIdServerFactory::CreateIdServerSession(&dict_, 0, nullptr, rc);
  ASSERT_NE(nullptr, session);
  ASSERT_EQ(0, rc);
  EXPECT_EQ(1, session->IsRemoteImpl());
  ASSERT_EQ(0, session->BeginModify(NxString(Id().c_str()), 7, 5, 3));
  // A class the registry knows keeps its id; a new one gets a number past
  // every number the registry has handed out.
  NxClassId id;
  // TCar was registered under 101, and the registry finds it again by name.
  ASSERT_EQ(0, session->AddDesc(NxString("TCar"), id));
  EXPECT_EQ(101, id.classNumber);
  ASSERT_EQ(0, session->AddDesc(NxString("TBoat"), id));
  // The registered classes hold 100 and 101, so a new number has to be above 101. The exact value
  // is left open, as the registry may have given out more.
  EXPECT_GT(id.classNumber, 101);
  session->CallDestructor(nullptr);
}

}  // namespace
