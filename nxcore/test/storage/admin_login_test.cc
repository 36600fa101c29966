// Login and client rights of the local administration, with a fake user
// lookup and a recording stand-in for the buckets' rights: who may log
// in, which right every class ends up with, and that a failed login
// leaves no rights and no identity behind.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "inc/nxerror.h"
#include "inc/nxexcept.h"
#include "inc/nxmember.h"
#include "inc/nxmetatype.h"
#include "inc/nxrights.h"
#include "nxcore/inc/nxbucketrights.h"
#include "nxcore/inc/nxlocaladmin.h"
#include "nxcore/inc/nxpassword.h"
#include "nxcore/inc/nxuserlookup.h"
#include "nxcore/test/dbapi/fake_resource.h"
#include "nxcore/test/schema/schema_fixture.h"
#include "nxcore/test/storage/storage_manager_fakes.h"

namespace {

constexpr u32 kIterations = 1000;  // short checks; the count is in the form
constexpr short kNoRight = -1;

// Rights kept per class number and client, as the buckets keep them; a
// class's bucket exists once a right of it was asked for or added.
class RecordingRights : public NxBucketRights {
 public:
  int AddRight(NxBase*, const NxClassId& cls, NxClientClassRight* right) override {
    if (cls.classNumber == failAt) return failResult;
    buckets[cls.classNumber][right->client].reset(right);
    return 0;
  }
  int GetRight(NxBase*, const NxClassId& cls, NxClient* client,
               NxClientClassRight*& right) override {
    auto& bucket = buckets[cls.classNumber];
    auto found = bucket.find(client);
    right = found != bucket.end() ? found->second.get() : nullptr;
    return 0;
  }
  int RemoveRight(NxBase*, short position, NxClient* client) override {
    if (position < 0 || static_cast<size_t>(position) >= buckets.size()) return ERR_NX_RANGE;
    std::next(buckets.begin(), position)->second.erase(client);
    return 0;
  }
  // The rights bits the class holds for the client, kNoRight without one.
  short Of(u16 cls, NxClient* client = nullptr) const {
    auto bucket = buckets.find(cls);
    if (bucket == buckets.end()) return kNoRight;
    auto right = bucket->second.find(client);
    return right != bucket->second.end() ? static_cast<short>(right->second->rights.value) : kNoRight;
  }
  size_t Count() const {
    size_t n = 0;
    for (const auto& bucket : buckets) n += bucket.second.size();
    return n;
  }

  std::map<u16, std::map<NxClient*, std::unique_ptr<NxClientClassRight>>> buckets;
  u16 failAt = 0xFFFF;
  int failResult = 0;
};

// The dictionary's persistent classes by number.
class TreeDict : public NxClassDict {
 public:
  using NxClassDict::Get;
  int Get(NxMetaType** desc, const NxClassId& id) override {
    auto found = classes.find(id.classNumber);
    *desc = found != classes.end() ? found->second : nullptr;
    return *desc != nullptr ? 0 : ERR_NX_NO_CLASSDESC;
  }
  std::map<u16, NxMetaPersClass*> classes;
};

// The base's communication mode is the test's.
class LoginDb : public nxtest::FakeDb {
 public:
  LoginDb() : FakeDb("/nonexistent/logindb", "logindb") {}
  NxCommMode GetCommMode() const override { return mode; }
  NxCommMode mode = NxCM_LOCAL;
};

struct User {
  const char* login;
  const char* name;
  u16 number;
  const char* password;
  std::vector<std::pair<u16, u16>> rights;  // class number, rights bits
};

// Classes 0 (root) > 200 Person > 201 Employee > 202 Manager, 0 > 210 Car,
// 0 > 220 Note, and the system class 80 under the root; users found by a
// fake lookup.
class AdminLoginTest : public ::testing::Test {
 protected:
  AdminLoginTest() : resource_(&db_), receiver_(&db_), admin_(&db_, NxOPEN_RW) {
    db_.resource = &resource_;
    db_.SetExcept(&receiver_);
    db_.SetAdmin(&admin_);
    admin_.SetBucketRights(&rights_);
    admin_.SetDictionaryPtr(&dict_);
    for (u16 number : {0, 80, 200, 201, 202, 210, 220}) Class(number);
    Derive(0, 80);
    Derive(0, 200);
    Derive(200, 201);
    Derive(201, 202);
    Derive(0, 210);
    Derive(0, 220);
    previousLookup_ = NxSetUserLookup([this](NxBase*, NxUserKind kind, const NxString& login,
                                             std::vector<NxUserEntry>& found) {
      ++lookups_;
      eventsDuringLookup_ = receiver_.ActionEventsDelivered();
      loginStateDuringLookup_ = resource_.IsAuthorizationEnabled() == 0;
      if (lookupResult_ < 0) return lookupResult_;
      for (const User& u : users_) {
        if (kind == NxUSER_KIND_USER && login == NxString(u.login)) found.push_back(Entry(u));
      }
      return 0;
    });
  }
  ~AdminLoginTest() override {
    (void)NxSetUserLookup(previousLookup_);
    admin_.SetDictionaryPtr(nullptr);
    admin_.SetBucketRights(nullptr);
    db_.SetExcept(nullptr);
    db_.SetAdmin(&db_.admin);
    db_.resource = nullptr;
  }

  NxMetaPersClass* Class(u16 number) {
    classes_.push_back(std::make_unique<NxMetaPersClass>());
    NxMetaPersClass* cls = handles_.Bind(classes_.back().get(), number);
    dict_.classes[number] = cls;
    return cls;
  }
  void Derive(u16 base, u16 derived) {
    NxMetaPersClass* b = dict_.classes[base];
    NxMetaPersClass* d = dict_.classes[derived];
    ASSERT_EQ(b->AppendDerived(d->GetHandle()), 0);
    auto* entry = new NxInherit();
    entry->SetHandle(b->GetHandle());
    ASSERT_GE(d->AppendInherit(entry), 0);
  }
  static NxUserEntry Entry(const User& u) {
    NxUserEntry e;
    e.loginName = u.login;
    e.name = u.name;
    e.number = u.number;
    EXPECT_EQ(NxMakePasswordVerifier(NxString(u.password), e.verifier, kIterations), 0);
    for (const auto& r : u.rights) {
      e.rights.push_back(std::make_unique<NxClientClassRight>(
          r.second & NxRIGHTREADABLE, r.second & NxRIGHTWRITABLE, r.second & NxRIGHTDELETABLE,
          nullptr, NxClassId(r.first, 0)));
    }
    return e;
  }
  int LogIn(const char* login, const char* password, NxClient* client = nullptr) {
    NxString l(login), p(password);
    return admin_.LogIn(l, p, client);
  }
  std::pair<std::string, short> CurrentUser() {
    NxString name;
    short number = 0;
    (void)admin_.GetCurrentUser(name, number);  // nobody logged in answers an error
    return {name.StrGet(), number};
  }
  // The bits a class got, for every class of the tree.
  std::map<u16, short> RightsOf(NxClient* client = nullptr) const {
    std::map<u16, short> out;
    for (const auto& c : dict_.classes) out[c.first] = rights_.Of(c.first, client);
    return out;
  }

  LoginDb db_;
  nxtest::FakeResource resource_;
  NxLocalExcept receiver_;
  NxLocalAdmin admin_;
  RecordingRights rights_;
  nxtest::Handles handles_;
  TreeDict dict_;
  std::vector<std::unique_ptr<NxMetaPersClass>> classes_;
  std::vector<User> users_ = {
      {"ann", "Ann Example", 7, "ann-pass", {{0, 7}, {200, 1}, {210, 3}}},
      {"bob", "Bob Example", 8, "bob-pass", {{200, 1}, {201, 3}, {202, 7}}},
      {"twin", "First Twin", 9, "x", {}},
      {"twin", "Second Twin", 10, "x", {}},
  };
  int lookupResult_ = 0;
  int lookups_ = 0;
  bool eventsDuringLookup_ = true;
  bool loginStateDuringLookup_ = false;
  NxUserLookup previousLookup_;
};

TEST_F(AdminLoginTest, RightsFlowDownToClassesWithoutTheirOwn) {
  ASSERT_EQ(LogIn("ann", "ann-pass"), 0);
  // The root's right reaches every class below it except the system class
  // and those with a right of their own (and their descendants).
  const std::map<u16, short> expected = {{0, 7},   {80, kNoRight}, {200, 1}, {201, 1},
                                         {202, 1}, {210, 3},       {220, 7}};
  EXPECT_EQ(RightsOf(), expected);
  EXPECT_EQ(CurrentUser(), std::make_pair(std::string("Ann Example"), short{7}));
  EXPECT_NE(admin_.AuthorizationEnabled(), 0);
  // The callbacks were off and the resource in its login state meanwhile;
  // both are back, and the application's flags were never touched.
  EXPECT_FALSE(eventsDuringLookup_);
  EXPECT_TRUE(loginStateDuringLookup_);
  EXPECT_EQ(receiver_.GetFlags() & NxEXCEPT_ACTION_EVENTS, NxEXCEPT_ACTION_EVENTS);
  EXPECT_NE(resource_.IsAuthorizationEnabled(), 0);
}

TEST_F(AdminLoginTest, FailedLoginsChangeNoIdentityAndGiveNoRights) {
  std::string stored;
  {
    const NxUserEntry ann = Entry(users_[0]);
    stored = ann.verifier;
  }
  struct Case {
    const char* what;
    const char* login;
    std::string password;
    int lookupResult;
    int expected;
  } cases[] = {
      {"unknown user", "nobody", "x", 0, ERR_NX_USERNAME_NOT_FOUND},
      // Ambiguous before any password test: the password fits neither.
      {"two users", "twin", "wrong", 0, ERR_NX_USERNAME_NOT_UNIQUE},
      {"wrong password", "ann", "bob-pass", 0, ERR_NX_WRONG_PASSWORD},
      {"the stored verifier as password", "ann", stored, 0, ERR_NX_WRONG_PASSWORD},
      {"the lookup fails", "ann", "ann-pass", ERR_NX_NOT_IMPL, ERR_NX_NOT_IMPL},
  };
  for (const Case& c : cases) {
    lookupResult_ = c.lookupResult;
    // Properties without the bit before each attempt: it is added every time.
    admin_.SetCurrentUserData(NxString("before"), 3);
    EXPECT_EQ(LogIn(c.login, c.password.c_str()), c.expected) << c.what;
    EXPECT_EQ(CurrentUser(), std::make_pair(std::string("before"), short{3})) << c.what;
    EXPECT_EQ(rights_.Count(), 0u) << c.what;
    EXPECT_NE(admin_.AuthorizationEnabled(), 0) << c.what;
    EXPECT_EQ(receiver_.GetFlags() & NxEXCEPT_ACTION_EVENTS, NxEXCEPT_ACTION_EVENTS) << c.what;
    EXPECT_NE(resource_.IsAuthorizationEnabled(), 0) << c.what;
  }
}

TEST_F(AdminLoginTest, RightsFailingAtTheThirdClassAreAllTakenBack) {
  rights_.failAt = 202;  // bob's third right
  rights_.failResult = ERR_NX_MEMORY;
  admin_.SetCurrentUserData(NxString("before"), 3);
  EXPECT_EQ(LogIn("bob", "bob-pass"), ERR_NX_MEMORY);
  EXPECT_EQ(rights_.Count(), 0u);
  EXPECT_EQ(CurrentUser(), std::make_pair(std::string("before"), short{3}));
  // SetCurrentUser knows of no login either.
  NxString name("Bob Example");
  EXPECT_EQ(admin_.SetCurrentUser(name, 8), ERR_NX_NO_PERMISSION);
}

TEST_F(AdminLoginTest, ASecondLoginKeepsNoneOfTheFirstUsersRights) {
  ASSERT_EQ(LogIn("ann", "ann-pass"), 0);
  ASSERT_EQ(LogIn("bob", "bob-pass"), 0);
  const std::map<u16, short> expected = {{0, kNoRight}, {80, kNoRight}, {200, 1}, {201, 3},
                                         {202, 7},      {210, kNoRight}, {220, kNoRight}};
  EXPECT_EQ(RightsOf(), expected);
  EXPECT_EQ(CurrentUser(), std::make_pair(std::string("Bob Example"), short{8}));
}

TEST_F(AdminLoginTest, WithoutBucketsNoLoginSucceeds) {
  admin_.SetBucketRights(nullptr);  // the buckets of the base: it has no object manager
  admin_.SetCurrentUserData(NxString("before"), 3);
  EXPECT_EQ(LogIn("ann", "ann-pass"), ERR_NX_NOT_OPENED);
  EXPECT_EQ(CurrentUser(), std::make_pair(std::string("before"), short{3}));
  EXPECT_EQ(admin_.CleanAccess4Client(nullptr), 0);
}

TEST_F(AdminLoginTest, SetCurrentUserTakesOnlyTheLoggedInUser) {
  NxString ann("Ann Example");
  // No authorization yet: refused, unchanged.
  admin_.SetCurrentUserData(NxString("before"), 3);
  EXPECT_EQ(admin_.SetCurrentUser(ann, 7), ERR_NX_AUTHORIZATION_NOT_ENABLED);
  EXPECT_EQ(CurrentUser(), std::make_pair(std::string("before"), short{3}));

  ASSERT_EQ(LogIn("ann", "ann-pass"), 0);
  struct Case {
    const char* name;
    short number;
    int expected;
  } cases[] = {
      {"Bob Example", 8, ERR_NX_NO_PERMISSION},  // another user
      {"Ann Example", 8, ERR_NX_NO_PERMISSION},  // the user under another number
      {"ann", 7, ERR_NX_NO_PERMISSION},          // the login name is not the user's name
      {"Ann Example", -4, 0},                    // in a workspace
      {"Ann Example", 7, 0},
  };
  for (const Case& c : cases) {
    admin_.SetCurrentUserData(NxString("before"), 3);
    NxString name(c.name);
    EXPECT_EQ(admin_.SetCurrentUser(name, c.number), c.expected) << c.name << " " << c.number;
    const auto expected = c.expected == 0 ? std::make_pair(std::string(c.name), c.number)
                                          : std::make_pair(std::string("before"), short{3});
    EXPECT_EQ(CurrentUser(), expected) << c.name << " " << c.number;
  }
}

TEST_F(AdminLoginTest, AClassMadeAfterTheLoginInheritsItsNearestBasesRight) {
  ASSERT_EQ(LogIn("bob", "bob-pass"), 0);
  NxMetaPersClass* late = Class(203);  // below Employee, which has its own right
  Derive(201, 203);
  NxMetaPersClass* lateRoot = Class(230);  // below the root, which has none
  Derive(0, 230);
  EXPECT_EQ(rights_.Of(203), kNoRight);
  EXPECT_EQ(admin_.InheritAccess4Client(late, nullptr), 0);
  EXPECT_EQ(admin_.InheritAccess4Client(lateRoot, nullptr), 0);
  EXPECT_EQ(rights_.Of(203), 3);
  EXPECT_EQ(rights_.Of(230), kNoRight);
  // Classes that had their rights keep them.
  EXPECT_EQ(rights_.Of(202), 7);
  EXPECT_EQ(rights_.Of(201), 3);
}

TEST_F(AdminLoginTest, AClientsLoginGoesToItsRecordAndCleansOnlyItsRights) {
  int a = 0, b = 0;
  auto* first = reinterpret_cast<NxClient*>(&a);  // only compared, never used
  auto* second = reinterpret_cast<NxClient*>(&b);
  db_.mode = NxCM_SERVER;
  admin_.SetCurrentUserData(NxString("before"), 3);

  // Without the server's recorder no right is handed out.
  EXPECT_EQ(LogIn("ann", "ann-pass", first), ERR_NX_NOT_IMPL);
  EXPECT_EQ(rights_.Count(), 0u);

  std::vector<std::string> recorded;
  const NxClientUserRecorder previous =
      NxSetClientUserRecorder([&](NxClient* client, const NxString& name, u16 number) {
        recorded.push_back(std::string(client == first ? "first " : "second ") + name.StrGet() +
                           " " + std::to_string(number));
        return 0;
      });
  EXPECT_EQ(LogIn("ann", "ann-pass", first), 0);
  EXPECT_EQ(LogIn("bob", "bob-pass", second), 0);
  (void)NxSetClientUserRecorder(previous);
  EXPECT_EQ(recorded, (std::vector<std::string>{"first Ann Example 7", "second Bob Example 8"}));
  EXPECT_EQ(CurrentUser(), std::make_pair(std::string("before"), short{3}));
  EXPECT_EQ(rights_.Of(220, first), 7);
  EXPECT_EQ(rights_.Of(202, second), 7);

  EXPECT_EQ(admin_.CleanAccess4Client(first), 0);
  for (const auto& r : RightsOf(first)) EXPECT_EQ(r.second, kNoRight) << r.first;
  EXPECT_EQ(rights_.Of(201, second), 3);
  EXPECT_EQ(rights_.Of(202, second), 7);
}

}  // namespace
