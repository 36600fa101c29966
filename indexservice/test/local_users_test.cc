// Users, groups and rights stored in a local database of the example's
// classes over the real index plug-in, through the public API: the store
// and delete hooks, memberships on both sides, password verifiers, the
// login over stored users and the rights it gives. Each step runs in a
// forked child with a reopen between steps, so what is checked is what
// the database holds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "inc/nxerror.h"
#include "inc/nxroot.h"
#include "inc/nxright.h"
#include "inc/nxuser.h"
#include "indexservice/test/local_objects_child.h"

namespace local_crash {
namespace {

NxString Text(const char* text) { return NxString(text); }

// One user of the database as the extent delivers it.
struct StoredUser {
  std::string kind;  // "individual", "group" or "user"
  std::string login;
  short id = 0;
  std::vector<std::string> groups;   // login names of memberOf
  std::vector<std::string> members;  // login names of a group's members
  std::string password;              // an individual's stored member
};

std::string LoginOf(NxUser* user) {
  const char* text = user->loginName.StrGet();
  return text != nullptr ? text : "";
}

// The login names a set of references to users leads to.
template <class Set>
std::vector<std::string> NamesIn(Set& set) {
  std::vector<std::string> names;
  for (int pos = 0;; ++pos) {
    NxUser* user = nullptr;
    const int rc = set.Get(user, pos, NxSTART, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
    if (rc < 0) break;
    names.push_back(LoginOf(user));
    (void)set.Unget(user);
  }
  return names;
}

// Every user of the base: ERR_NX_RANGE at the end is no error.
int ReadUsers(NxBase* base, std::vector<StoredUser>& users) {
  NxUserAllSet extent(base);
  int rc = 0;
  for (NxSeekMode mode = NxSTART;; mode = NxCURRENT) {
    NxUser* user = nullptr;
    rc = extent.Get(user, mode == NxSTART ? 0 : 1, mode, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
    if (rc < 0) break;
    StoredUser s;
    s.login = LoginOf(user);
    s.id = user->userId;
    s.groups = NamesIn(user->memberOf);
    if (auto* group = dynamic_cast<NxGroup*>(user)) {
      s.kind = "group";
      s.members = NamesIn(group->members);
    } else if (auto* individual = dynamic_cast<NxIndividual*>(user)) {
      s.kind = "individual";
      s.password = individual->password.StrGet() != nullptr ? individual->password.StrGet() : "";
    } else {
      s.kind = "user";
    }
    users.push_back(s);
    (void)extent.Unget(user);
  }
  return rc == ERR_NX_RANGE ? 0 : rc;
}

// The login the opens of a child give: a name and password, once; a
// failed login is not tried again.
std::string gLoginUser;
std::string gLoginPassword;
int gLoginResult = 0;

int GiveLogin(std::string& user, std::string& password, int error) {
  gLoginResult = error;
  if (error != 0) return 2;  // cancel: the open reports the login's failure
  user = gLoginUser;
  password = gLoginPassword;
  return 1;
}

class LocalUsers : public LocalSessionTest {
 protected:
  LocalUsers() : LocalSessionTest(ExampleSchema(), &RegisterFactoryTab) {}

  // As InSession, logging in with the name and password when the database
  // asks for a login; the open's result is "open".
  ChildEnd AsUser(const std::string& user, const std::string& password,
                  const std::function<void(Lines&, Session&)>& body) {
    return RunChild([&](int fd) {
      Lines out(fd);
      registerFactories_(stamps_);
      Session session(schema_);
      gLoginUser = user;
      gLoginPassword = password;
      if (session.Start(config_) < 0) {
        NoteSession(out, session);
        return;
      }
      (void)pNIXO->SetUserNameFunction(&GiveLogin);
      int rc = session.OpenDictionary();
      if (rc >= 0) rc = session.OpenDatabase();
      out.Result("open", rc);
      out.Result("login", gLoginResult);
      if (rc >= 0) body(out, session);
      (void)session.Stop();  // the steps are what counts
    });
  }
};

constexpr char kAdminPassword[] = "adm1n pass";

// One line per user: "kind login id groups=a,b members=c".
std::string Describe(const std::vector<StoredUser>& users) {
  std::string text;
  for (const StoredUser& u : users) {
    text += u.kind + " " + u.login + " " + std::to_string(u.id) + " groups=";
    for (const std::string& g : u.groups) text += g + ",";
    text += " members=";
    for (const std::string& m : u.members) text += m + ",";
    text += "\n";
  }
  return text;
}

// The users of the database, as lines "U <description>" of the child.
void ReportUsers(Lines& out, NxBase* base) {
  std::vector<StoredUser> users;
  if (!out.Ok("ReadUsers", ReadUsers(base, users))) return;
  out.Result("users", static_cast<long>(users.size()));
  for (const StoredUser& u : users) {
    out.Result(u.login + " id", u.id);
    out.Result(u.login + " groups", static_cast<long>(u.groups.size()));
    out.Result(u.login + " members", static_cast<long>(u.members.size()));
    out.Result(u.login + " verifier", u.password.rfind("pbkdf2-sha256$", 0) == 0 ? 1 : 0);
  }
  out.Text(Describe(users));
}

TEST_F(LocalUsers, WithoutAuthorizationOnlyTheAdministratorIdsAreStored) {
  ChildEnd first = InSession(config_, [&](Lines& out, Session& session) {
    NxBase* base = session.base();
    if (!out.Ok("Begin", session.Begin())) return;
    auto* someone = new NxUser(Text("someone"), 5, Text("Someone"));
    if (out.Ok("Assign", someone->Assign(base))) out.Result("id 5", someone->Store());
    auto* group = new NxGroup(Text("NIXOADMGROUP"), -2, Text("group"));
    auto* admin = new NxIndividual(Text("NIXOADM"), -1, Text(kAdminPassword), Text("admin"));
    if (out.Ok("Assign group", group->Assign(base)) && out.Ok("Assign admin", admin->Assign(base)) &&
        out.Ok("AddToGroup", admin->AddToGroup(group))) {
      out.Result("admin", admin->Store(NxDEEP));
    }
    out.Ok("Commit", session.Commit());
    (void)someone->Forget();
    (void)admin->Forget();
    (void)group->Forget();
  });
  EXPECT_EQ(first.Result("id 5"), ERR_NX_AUTHORIZATION_NOT_ENABLED) << first.text;
  EXPECT_EQ(first.Result("admin"), 0) << first.text;

  // Without rights on the user class the administrator reads no user.
  ChildEnd second = AsUser("NIXOADM", kAdminPassword, [&](Lines& out, Session& session) {
    std::vector<StoredUser> users;
    out.Result("read", ReadUsers(session.base(), users));
  });
  EXPECT_EQ(second.Result("open"), 0) << second.text;
  EXPECT_EQ(second.Result("read"), ERR_NX_NO_PERMISSION) << second.text;
}

TEST_F(LocalUsers, EnablingAuthorizationStoresTheAdministratorsAndTheDefaultGroup) {
  ChildEnd first = InSession(config_, [&](Lines& out, Session& session) {
    NxBase* base = session.base();
    out.Result("empty", base->EnableAuthorization(Text(""), 1, 1, 1));
    std::vector<StoredUser> users;
    out.Result("after empty", ReadUsers(base, users) == 0 ? static_cast<long>(users.size()) : -1);
    out.Result("enable", base->EnableAuthorization(Text(kAdminPassword), 1, 1, 1));
    out.Result("again", base->EnableAuthorization(Text(kAdminPassword), 1, 1, 1));
  });
  EXPECT_EQ(first.Result("empty"), ERR_NX_PASSWORD_EMPTY) << first.text;
  EXPECT_EQ(first.Result("after empty"), 0) << first.text;
  EXPECT_EQ(first.Result("enable"), 0) << first.text;
  EXPECT_EQ(first.Result("again"), ERR_NX_AUTHORIZATION_ALREADY_ENABLED) << first.text;

  ChildEnd wrong = AsUser("NIXOADM", "not it", [](Lines&, Session&) {});
  EXPECT_EQ(wrong.Result("login"), ERR_NX_WRONG_PASSWORD) << wrong.text;
  EXPECT_EQ(wrong.Result("open"), ERR_NX_LOGIN_FAILED) << wrong.text;

  ChildEnd second = AsUser("NIXOADM", kAdminPassword, [&](Lines& out, Session& session) {
    ReportUsers(out, session.base());
  });
  EXPECT_EQ(second.Result("open"), 0) << second.text;
  EXPECT_EQ(second.Result("users"), 3) << second.text;
  EXPECT_EQ(second.Result("NIXOADM id"), -1) << second.text;
  EXPECT_EQ(second.Result("NIXOADM groups"), 1) << second.text;
  EXPECT_EQ(second.Result("NIXOADM verifier"), 1) << second.text;
  EXPECT_EQ(second.Result("NIXOADMGROUP id"), -2) << second.text;
  EXPECT_EQ(second.Result("NIXOADMGROUP members"), 1) << second.text;
  EXPECT_EQ(second.Result("NxDefault id"), 1) << second.text;
}

}  // namespace
}  // namespace local_crash
