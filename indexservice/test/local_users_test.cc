// Users, groups and rights stored in a local database of the example's
// classes over the real index plug-in, through the public API: the store
// and delete hooks, memberships on both sides, password verifiers, the
// login over stored users and the rights it gives. Each step runs in a
// forked child with a reopen between steps, so what is checked is what
// the database holds.
#include <gtest/gtest.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <algorithm>
#include <atomic>
#include <latch>
#include <thread>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "inc/nxgenqry.h"
#include "inc/nxondemand.h"
#include "nxcore/dbapi/extent_refs_query.h"
#include "examples/local_database/classes.h"
#include "inc/nxerror.h"
#include "inc/nxexcept.h"
#include "inc/nxnote.h"
#include "inc/nxparamset.h"
#include "inc/nxrights.h"
#include "inc/nxroot.h"
#include "inc/tools/nxlinkedlist.h"
#include "inc/nxright.h"
#include "inc/nxtransaction.h"
#include "inc/nxtransres.h"
#include "inc/nxuser.h"
#include "indexservice/test/local_users_child.h"
#include "nxcore/dbapi/user_extent_query.h"
#include "nxcore/inc/nxadmin.h"
#include "nxcore/inc/nxlocaladmin.h"
#include "nxcore/inc/nxrepairresource.h"

namespace local_crash {
namespace {

// One user of the database as the extent delivers it.
struct StoredUser {
  std::string kind;  // "individual", "group" or "user"
  std::string login;
  std::string real;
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
    s.real = user->realName.StrGet() != nullptr ? user->realName.StrGet() : "";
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
    for (const std::string& g : u.groups) out.Result(u.login + " in " + g, 1);
    for (const std::string& m : u.members) out.Result(u.login + " has " + m, 1);
    out.Result(u.login + " real=" + u.real, 1);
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
  ChildEnd batch = InSession(config_, [&](Lines& out, Session& session) {
    NxTransactionResource* resource = session.base()->CurrentTransactionResource();
    if (!out.Ok("EnableBatchMode", resource->EnableBatchMode()) ||
        !out.Ok("Begin", session.Begin())) {
      return;
    }
    out.Result("batch", session.base()->EnableAuthorization(Text(kAdminPassword), 1, 1, 1));
    (void)session.Abort();  // nothing was to be stored
  });
  EXPECT_EQ(batch.Result("batch"), ERR_NX_BATCH_TRANS_NOT_ALLOWED) << batch.text;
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

// Whether a login is wanted follows the user extent as this process sees
// it at each moment: empty at the open, an individual stored in the
// running transaction, none after its abort, the administrators after
// enabling; and the next process then logs in.
TEST_F(LocalUsers, TheLoginCheckFollowsTheUserExtentInTheSameProcess) {
  ChildEnd steps = InSession(config_, [&](Lines& out, Session& session) {
    NxBase* base = session.base();
    out.Result("at open", base->AuthorizationEnabled());
    if (!out.Ok("Begin", session.Begin())) return;
    auto* group = new NxGroup(Text("NIXOADMGROUP"), -2, Text("group"));
    auto* admin = new NxIndividual(Text("NIXOADM"), -1, Text(kAdminPassword), Text("admin"));
    if (out.Ok("Assign group", group->Assign(base)) && out.Ok("Assign admin", admin->Assign(base)) &&
        out.Ok("AddToGroup", admin->AddToGroup(group))) {
      out.Result("store", admin->Store(NxDEEP));
    }
    out.Result("in the transaction", base->AuthorizationEnabled());
    (void)session.Abort();
    (void)admin->Forget();
    (void)group->Forget();
    out.Result("after the abort", base->AuthorizationEnabled());
    out.Result("enable", base->EnableAuthorization(Text(kAdminPassword), 1, 1, 1));
    out.Result("after enabling", base->AuthorizationEnabled());
  });
  EXPECT_EQ(steps.Result("at open"), 0) << steps.text;
  EXPECT_EQ(steps.Result("store"), 0) << steps.text;
  EXPECT_EQ(steps.Result("in the transaction"), 1) << steps.text;
  EXPECT_EQ(steps.Result("after the abort"), 0) << steps.text;
  EXPECT_EQ(steps.Result("enable"), 0) << steps.text;
  EXPECT_EQ(steps.Result("after enabling"), 1) << steps.text;

  ChildEnd wrong = AsUser("NIXOADM", "not it", [](Lines&, Session&) {});
  EXPECT_EQ(wrong.Result("open"), ERR_NX_LOGIN_FAILED) << wrong.text;
  ChildEnd right = AsUser("NIXOADM", kAdminPassword, [&](Lines& out, Session& session) {
    out.Result("enabled", session.base()->AuthorizationEnabled());
  });
  EXPECT_EQ(right.Result("open"), 0) << right.text;
  EXPECT_EQ(right.Result("enabled"), 1) << right.text;
}

// A new individual stored in its own transaction: the store's result;
// its id after the store in `id`.
int StoreIndividual(Session& session, const char* login, short wanted, const char* password,
                    short* id = nullptr, NxGroup* group = nullptr) {
  auto* person = new NxIndividual(Text(login), wanted, Text(password), Text(login));
  const int rc = InTransaction(session, [&](NxBase* base) {
    int r = person->Assign(base);
    if (r >= 0 && group != nullptr) r = person->AddToGroup(group);
    if (r >= 0) r = person->Store(group != nullptr ? NxDEEP : NxFLAT);
    return r;
  });
  if (id != nullptr) *id = person->userId;
  (void)person->Forget();
  return rc;
}

// A new group stored in its own transaction: the store's result; its
// reference in `ref`.
int StoreGroup(Session& session, const char* name, NxRef& ref) {
  auto* group = new NxGroup(Text(name), 0, Text(name));
  const int rc = InTransaction(session, [&](NxBase* base) {
    const int r = group->Assign(base);
    return r >= 0 ? group->Store() : r;
  });
  (void)group->GetRef(ref);
  (void)group->Forget();
  return rc;
}

// The stored user with the login name, loaded with a link the caller
// gives back (Forget); null when there is none.
template <class T>
T* Find(NxBase* base, const char* login) {
  NxUserAllSet extent(base);
  for (NxSeekMode mode = NxSTART;; mode = NxCURRENT) {
    NxUser* user = nullptr;
    if (extent.Get(user, mode == NxSTART ? 0 : 1, mode, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC) < 0) {
      return nullptr;
    }
    if (LoginOf(user) == login) {
      if (auto* typed = dynamic_cast<T*>(user)) return typed;
    }
    (void)extent.Unget(user);
  }
}

TEST_F(LocalUsersEnabled, NewUsersGetTheNextIdsAndJoinTheDefaultGroup) {
  ChildEnd made = AsAdmin([&](Lines& out, Session& session) {
    short id = -99;
    out.Result("ann", StoreIndividual(session, "ann", 0, "pw-ann", &id));
    out.Result("ann id", id);
    out.Result("bob", StoreIndividual(session, "bob", 0, "pw-bob", &id));
    out.Result("bob id", id);
    out.Result("same name", StoreIndividual(session, "ann", 0, "other", &id));
    out.Result("same name id", id);
    out.Result("same id", StoreIndividual(session, "carl", 2, "pw-carl", &id));
    out.Result("no password", StoreIndividual(session, "dan", 0, "", &id));
    out.Result("no password id", id);
    // A stored user renamed onto another's name is refused.
    if (auto* bob = Find<NxIndividual>(session.base(), "bob")) {
      out.Result("rename", InTransaction(session, [&](NxBase*) {
        bob->loginName = Text("ann");
        return bob->Store();
      }));
      (void)bob->Forget();
    }
  });
  EXPECT_EQ(made.Result("ann"), 0) << made.text;
  EXPECT_EQ(made.Result("ann id"), 2);
  EXPECT_EQ(made.Result("bob"), 0);
  EXPECT_EQ(made.Result("bob id"), 3);
  EXPECT_EQ(made.Result("same name"), ERR_NX_USERNAME_NOT_UNIQUE);
  EXPECT_EQ(made.Result("same name id"), 0);
  EXPECT_EQ(made.Result("same id"), ERR_NX_USERNAME_NOT_UNIQUE);
  EXPECT_EQ(made.Result("no password"), ERR_NX_PASSWORD_EMPTY);
  EXPECT_EQ(made.Result("no password id"), 0);
  EXPECT_EQ(made.Result("rename"), ERR_NX_USERNAME_NOT_UNIQUE);

  ChildEnd read = AsAdmin([&](Lines& out, Session& session) { ReportUsers(out, session.base()); });
  EXPECT_EQ(read.Result("users"), 5) << read.text;
  EXPECT_EQ(read.Result("NIXOADM real=The Karvelo Administrator"), 1) << read.text;
  EXPECT_EQ(read.Result("NIXOADMGROUP real=The Karvelo Administrator Group"), 1);
  EXPECT_EQ(read.Result("NxDefault real=Default Group for all Karvelo Users"), 1);
  EXPECT_EQ(read.Result("bob id"), 3) << "the refused rename left the record as it was";
  EXPECT_EQ(read.Result("ann in NxDefault"), 1);
  EXPECT_EQ(read.Result("bob in NxDefault"), 1);
  EXPECT_EQ(read.Result("NxDefault has ann"), 1);
  EXPECT_EQ(read.Result("NxDefault has bob"), 1);
  EXPECT_EQ(read.Result("NIXOADM groups"), 1) << "the administrator is in its own group only";
  EXPECT_EQ(read.Result("ann verifier"), 1);
}

TEST_F(LocalUsersEnabled, MembershipsAreKeptOnBothSidesAndLeftOnDelete) {
  ChildEnd made = AsAdmin([&](Lines& out, Session& session) {
    NxBase* base = session.base();
    std::vector<NxGroup*> groups;
    for (const char* name : {"g1", "g2", "g3"}) groups.push_back(new NxGroup(Text(name), 0, Text(name)));
    auto* eve = new NxIndividual(Text("eve"), 0, Text("pw-eve"), Text("Eve"));
    out.Result("store", InTransaction(session, [&](NxBase*) {
      int rc = eve->Assign(base);
      for (NxGroup* g : groups) {
        if (rc >= 0) rc = g->Assign(base);
        if (rc >= 0) rc = g->Store();
      }
      for (NxGroup* g : groups) {
        if (rc >= 0) rc = eve->AddToGroup(g);
      }
      if (rc >= 0) out.Result("add again", eve->AddToGroup(groups[0]));
      if (rc >= 0) out.Result("member again", groups[0]->AddMember(eve));
      if (rc >= 0) out.Result("members of g1", static_cast<long>(groups[0]->members.GetNum()));
      if (rc >= 0) rc = eve->Store(NxDEEP);
      return rc;
    }));
    (void)eve->Forget();
    for (NxGroup* g : groups) (void)g->Forget();
  });
  EXPECT_EQ(made.Result("store"), 0) << made.text;
  EXPECT_EQ(made.Result("add again"), 0);
  EXPECT_EQ(made.Result("member again"), ERR_NX_ALREADY_IN_GROUP);
  EXPECT_EQ(made.Result("members of g1"), 1);

  ChildEnd deleted = AsAdmin([&](Lines& out, Session& session) {
    ReportUsers(out, session.base());
    if (auto* eve = Find<NxIndividual>(session.base(), "eve")) {
      out.Result("delete", InTransaction(session, [&](NxBase*) { return eve->Delete(); }));
      (void)eve->Forget();
    }
  });
  EXPECT_EQ(deleted.Result("eve groups"), 3) << deleted.text
                                             << "(a user with groups joins no default group)";
  for (const char* g : {"g1", "g2", "g3"}) {
    EXPECT_EQ(deleted.Result(std::string(g) + " has eve"), 1) << g;
  }
  EXPECT_EQ(deleted.Result("delete"), 0);

  ChildEnd after = AsAdmin([&](Lines& out, Session& session) { ReportUsers(out, session.base()); });
  EXPECT_EQ(after.Result("eve id", -1000), -1000) << after.text;
  for (const char* g : {"g1", "g2", "g3"}) {
    EXPECT_EQ(after.Result(std::string(g) + " members"), 0) << g << "\n" << after.text;
  }
}

TEST_F(LocalUsersEnabled, DeletingTheLastIndividualDeletesEveryGroup) {
  ChildEnd gone = AsAdmin([&](Lines& out, Session& session) {
    NxRef extra;
    out.Result("group", StoreGroup(session, "extra", extra));
    if (auto* admin = Find<NxIndividual>(session.base(), "NIXOADM")) {
      out.Result("delete", InTransaction(session, [&](NxBase*) { return admin->Delete(); }));
      (void)admin->Forget();
    }
  });
  EXPECT_EQ(gone.Result("group"), 0) << gone.text;
  EXPECT_EQ(gone.Result("delete"), 0) << gone.text;

  // Without individuals the database asks for no login.
  ChildEnd after = InSession(config_, [&](Lines& out, Session& session) {
    ReportUsers(out, session.base());
    out.Result("enabled", session.base()->AuthorizationEnabled());
  });
  EXPECT_EQ(after.Result("users"), 0) << after.text;
  EXPECT_EQ(after.Result("enabled"), 0);
}

TEST_F(LocalUsersEnabled, AGroupHeldByAnotherTransactionKeepsTheLastIndividualAndEveryGroup) {
  // How the other transaction holds the group: a write lock already
  // refuses the lock on the users' extent that the delete takes; a read
  // lock that refuses deletes lets it pass, and the teardown fails at
  // this group after it deleted the groups before it.
  const struct {
    const char* name;
    NxLockMode mode;
  } holds[] = {{"write", NxLK_WRITEvWRITE}, {"read", NxLK_READvDELETE}};
  ChildEnd held = AsAdmin([&](Lines& out, Session& session) {
    NxRef extraRef;
    out.Result("group", StoreGroup(session, "extra", extraRef));
    NxIndividual* admin = Find<NxIndividual>(session.base(), "NIXOADM");
    if (admin == nullptr) return out.Fail("no NIXOADM");
    for (const auto& hold : holds) {
      const std::string name = hold.name;
      OtherTransaction other(out, session.base());
      if (!other.ok()) break;
      out.Result(name + " hold", other.Lock(extraRef, false, hold.mode));
      // The caller's transaction goes on and commits after the refused
      // delete: nothing the teardown deleted may reach the commit.
      if (out.Ok("BeginTransaction", session.Begin())) {
        out.Result(name + " delete", admin->Delete());
        out.Result(name + " commit", session.Commit());
      }
      std::vector<StoredUser> users;
      out.Result(name + " read", ReadUsers(session.base(), users));
      out.Result(name + " users", static_cast<long>(users.size()));
    }  // each other transaction ends and gives the group back
    (void)admin->Forget();
    ReportUsers(out, session.base());
    out.Result("enabled", session.base()->AuthorizationEnabled());
  });
  EXPECT_EQ(held.Result("group"), 0) << held.text;
  for (const auto& hold : holds) {
    const std::string name = hold.name;
    EXPECT_EQ(held.Result(name + " hold"), 0) << held.text;
    EXPECT_EQ(held.Result(name + " delete"), ERR_NX_ACCESS_DENIED) << name << ": " << held.text;
    EXPECT_EQ(held.Result(name + " commit"), 0) << held.text;
    EXPECT_EQ(held.Result(name + " read"), 0) << held.text;
    EXPECT_EQ(held.Result(name + " users"), 4) << name << ": the individual and every group stay";
  }
  EXPECT_EQ(held.Result("NIXOADM groups"), 1) << held.text;
  EXPECT_EQ(held.Result("NxDefault id"), 1) << held.text;
  EXPECT_EQ(held.Result("enabled"), 1) << held.text;

  // The next process finds the same users and still logs in.
  ChildEnd after = AsAdmin([&](Lines& out, Session& session) { ReportUsers(out, session.base()); });
  EXPECT_EQ(after.Result("open"), 0) << after.text;
  EXPECT_EQ(after.Result("users"), 4) << after.text;
  EXPECT_EQ(after.Result("NIXOADMGROUP members"), 1) << after.text;
  EXPECT_EQ(after.Result("extra id"), held.Result("extra id")) << after.text;
}

// The bytes of every file under the folder.
std::string AllBytes(const std::string& folder) {
  std::string bytes;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    bytes.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return bytes;
}

TEST_F(LocalUsersEnabled, PasswordsAreKeptAsVerifiersOnly) {
  const std::string longest(NxPASSWORD_MAX_CLEAR_BYTES, 'p');
  ChildEnd changed = AsAdmin([&](Lines& out, Session& session) {
    out.Result("longest", StoreIndividual(session, "long", 0, longest.c_str()));
    out.Result("too long",
               StoreIndividual(session, "longer", 0, (longest + "p").c_str()));
    NxIndividual* admin = Find<NxIndividual>(session.base(), "NIXOADM");
    if (admin == nullptr) return out.Fail("no administrator");
    const NxString stored = admin->password;
    out.Result("clear", admin->IsPassword(Text(kAdminPassword)));
    out.Result("stored form", admin->IsPassword(stored));
    std::string text = stored.StrGet();
    const std::string cut = text.substr(0, text.size() - 2);
    std::string altered = text;
    altered.back() = altered.back() == '0' ? '1' : '0';
    admin->password = NxString(cut.c_str());
    out.Result("cut", admin->IsPassword(Text(kAdminPassword)));
    admin->password = NxString(altered.c_str());
    out.Result("altered", admin->IsPassword(Text(kAdminPassword)));
    admin->password = stored;
    out.Result("wrong old", admin->SetPassword(Text("guess"), Text("new one")));
    out.Result("unchanged", admin->password.StrGet() == text ? 1 : 0);
    out.Result("too long new", admin->SetPassword(Text(kAdminPassword), Text((longest + "p").c_str())));
    out.Result("right old", admin->SetPassword(Text(kAdminPassword), Text("new one")));
    out.Result("store", InTransaction(session, [&](NxBase*) { return admin->Store(); }));
    (void)admin->Forget();
  });
  EXPECT_EQ(changed.Result("longest"), 0) << changed.text;
  EXPECT_EQ(changed.Result("too long"), ERR_NX_ILLEGAL_PARAMETER);
  EXPECT_NE(changed.Result("clear"), 0);
  EXPECT_EQ(changed.Result("stored form"), 0);
  EXPECT_EQ(changed.Result("cut"), 0);
  EXPECT_EQ(changed.Result("altered"), 0);
  EXPECT_EQ(changed.Result("wrong old"), ERR_NX_WRONG_PASSWORD);
  EXPECT_EQ(changed.Result("unchanged"), 1);
  EXPECT_EQ(changed.Result("too long new"), ERR_NX_ILLEGAL_PARAMETER);
  EXPECT_EQ(changed.Result("right old"), 0);
  EXPECT_EQ(changed.Result("store"), 0);

  EXPECT_EQ(AsUser("NIXOADM", kAdminPassword, [](Lines&, Session&) {}).Result("login"),
            ERR_NX_WRONG_PASSWORD);
  EXPECT_EQ(AsUser("NIXOADM", "new one", [](Lines&, Session&) {}).Result("open"), 0);
  EXPECT_EQ(AsUser("long", longest, [](Lines&, Session&) {}).Result("open"), 0);
  const std::string files = AllBytes(dir_.File("data"));
  EXPECT_EQ(files.find(kAdminPassword), std::string::npos);
  EXPECT_EQ(files.find("new one"), std::string::npos);
  EXPECT_NE(files.find("pbkdf2-sha256$"), std::string::npos);
}

TEST_F(LocalUsersEnabled, ALoginMatchesTheExactNameAndTheRepairResourceWantsTheAdministrators) {
  ChildEnd made = AsAdmin([&](Lines& out, Session& session) {
    out.Result("a*", StoreIndividual(session, "a*", 0, "pw-star"));
    out.Result("abc", StoreIndividual(session, "abc", 0, "pw-abc"));
    NxGroup* admins = Find<NxGroup>(session.base(), "NIXOADMGROUP");
    if (admins == nullptr) return out.Fail("no administrator group");
    out.Result("ops", StoreIndividual(session, "ops", 0, "pw-ops", nullptr, admins));
    (void)admins->Forget();
  });
  EXPECT_EQ(made.Result("a*"), 0) << made.text;
  EXPECT_EQ(made.Result("abc"), 0);
  EXPECT_EQ(made.Result("ops"), 0);

  const struct {
    const char* user;
    const char* password;
    int login;
  } cases[] = {
      {"a*", "pw-star", 0},
      {"a*", "pw-abc", ERR_NX_WRONG_PASSWORD},
      {"a?c", "pw-abc", ERR_NX_USERNAME_NOT_FOUND},
      {"ABC", "pw-abc", ERR_NX_USERNAME_NOT_FOUND},
      {"nobody", "x", ERR_NX_USERNAME_NOT_FOUND},
  };
  for (const auto& c : cases) {
    ChildEnd end = AsUser(c.user, c.password, [](Lines&, Session&) {});
    EXPECT_EQ(c.login == 0 ? end.Result("open") : end.Result("login"), c.login) << c.user;
  }

  auto repair = [&](const char* user, const char* password) {
    return AsUser(user, password, [&](Lines& out, Session& session) {
      NxTransactionResource* resource = nullptr;
      NxBase* base = session.base();
      out.Result("repair", base->GetAdmin()->MakeRepairResource(resource, base, nullptr));
      delete resource;
    });
  };
  EXPECT_EQ(repair("ops", "pw-ops").Result("repair"), 0);
  EXPECT_EQ(repair("abc", "pw-abc").Result("repair"), ERR_NX_NO_PERMISSION);
}

// Opens the database through the root, keeping only what the caller
// learns: the code and whether a base came back.
[[gnu::noinline]] void OpenOnce(Lines& out, NxClassDict* dict) {
  NxBase* base = reinterpret_cast<NxBase*>(&base);  // anything but null
  out.Result("open", pNIXO->GetBase(NxString("LOCAL"), NxString(kDatabaseName), base, NxOPEN_RW,
                                    dict));
  out.Result("handed back", base != nullptr);
  base = nullptr;  // a leak check finds nothing of it on the stack
}

// A refused login ends the open through the root with no base handed
// back: the base made for it is closed and freed, so a caller that only
// looks at the code leaks nothing, and the database opens again at once.
TEST_F(LocalUsersEnabled, ARefusedLoginThroughTheRootLeavesNoBaseBehind) {
  const struct {
    const char* user;
    const char* password;
    int login;
  } cases[] = {
      {"NIXOADM", "not it", ERR_NX_WRONG_PASSWORD},
      {"nobody", "x", ERR_NX_USERNAME_NOT_FOUND},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    ChildEnd end = RunChild([&](int fd) {
      Lines out(fd);
      registerFactories_(stamps_);
      Session session(schema_);
      gLoginUser = c.user;
      gLoginPassword = c.password;
      if (!out.Ok("Start", session.Start(config_))) return;
      (void)pNIXO->SetUserNameFunction(&GiveLogin);
      if (!out.Ok("OpenDictionary", session.OpenDictionary())) return;
      OpenOnce(out, session.dict());
      out.Result("login", gLoginResult);
      out.Result("listed", pNIXO->IsOpen(NxString("LOCAL"), NxString(kDatabaseName),
                                         static_cast<NxBase**>(nullptr)));
      // The right login opens the database again.
      gLoginUser = "NIXOADM";
      gLoginPassword = kAdminPassword;
      out.Result("reopen", session.OpenDatabase());
      (void)session.Stop();
#if defined(__SANITIZE_ADDRESS__)
      out.Result("leaks", __lsan_do_recoverable_leak_check());
#else
      out.Result("leaks", 0);
#endif
    });
    EXPECT_EQ(end.Result("login"), c.login) << end.text;
    EXPECT_EQ(end.Result("open"), ERR_NX_LOGIN_FAILED) << end.text;
    EXPECT_EQ(end.Result("handed back"), 0) << end.text;
    EXPECT_EQ(end.Result("listed"), 0) << end.text;
    EXPECT_EQ(end.Result("reopen"), 0) << end.text;
    EXPECT_EQ(end.Result("leaks"), 0) << end.text;
  }
}

// The login names of the users a typed query finds over the extent, in
// the order found, as "a,b,"; "error <code>" when the query fails.
std::string Found(NxBase* base, NxUserQuery& query) {
  NxUserAllSet extent(base);
  std::vector<NxRef> refs;
  const int rc = NxQueryUsers(extent, query, refs);
  if (rc != 0) return "error " + std::to_string(rc);
  std::string names;
  for (const NxRef& ref : refs) {
    NxOnDemand reference(ref, base);
    NxObject* object = nullptr;
    auto* user = reference.Get(object, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC, 1) >= 0
                     ? dynamic_cast<NxUser*>(object)
                     : nullptr;
    if (user == nullptr) return "unreadable";
    names += LoginOf(user) + ",";
    (void)reference.Unget(object);
  }
  return names;
}

TEST_F(LocalUsersEnabled, TypedQueriesFindUsersByNameIdAndMemberInTheirSortOrder) {
  ChildEnd made = AsAdmin([&](Lines& out, Session& session) {
    NxBase* base = session.base();
    out.Result("ann", StoreIndividual(session, "ann", 0, "pw-ann"));
    out.Result("bob", StoreIndividual(session, "bob", 0, "pw-bob"));
    out.Result("a*", StoreIndividual(session, "a*", 0, "pw-star"));
    NxRef crewRef;
    out.Result("crew", StoreGroup(session, "crew", crewRef));
    NxGroup* crew = Find<NxGroup>(base, "crew");
    NxIndividual* ann = Find<NxIndividual>(base, "ann");
    if (crew == nullptr || ann == nullptr) return out.Fail("crew or ann not found");
    out.Result("join", InTransaction(session, [&](NxBase*) {
      const int r = ann->AddToGroup(crew);
      return r >= 0 ? ann->Store(NxDEEP) : r;
    }));
    NxRef annRef;
    (void)ann->GetRef(annRef);
    (void)ann->Forget();
    (void)crew->Forget();

    auto run = [&](auto make, auto set) {
      auto query = make(base);
      const int rc = set(*query);
      return rc < 0 ? "set " + std::to_string(rc) : Found(base, *query);
    };
    auto individuals = [](NxBase* b) { return std::make_unique<NxIndividualQuery>(b); };
    auto groups = [](NxBase* b) { return std::make_unique<NxGroupQuery>(b); };
    auto users = [](NxBase* b) { return std::make_unique<NxUserQuery>(b); };
    const u16 exact = NxCMP_EQ | NxCMP_IGNOREWILDCARDS;
    out.Text("by name: " + run(individuals, [](NxUserQuery& q) {
               return q.SetloginName(Text("bob"));
             }) + "\n");
    out.Text("star exact: " + run(individuals, [&](NxUserQuery& q) {
               return q.SetloginName(Text("a*"), exact);
             }) + "\n");
    out.Text("group by name: " + run(groups, [&](NxUserQuery& q) {
               return q.SetloginName(Text("NIXOADMGROUP"), exact);
             }) + "\n");
    out.Text("individual named as group: " + run(individuals, [&](NxUserQuery& q) {
               return q.SetloginName(Text("NIXOADMGROUP"), exact);
             }) + "\n");
    out.Text("by id: " + run(users, [](NxUserQuery& q) { return q.SetuserId(1); }) + "\n");
    out.Text("individuals backward: " + run(individuals, [](NxUserQuery& q) {
               return q.SortByloginName(NxSORT_REVERSE);
             }) + "\n");
    out.Text("users by id: " + run(users, [](NxUserQuery& q) { return q.SortByuserId(); }) + "\n");
    out.Text("clear password: " + run(individuals, [](NxUserQuery& q) {
               return static_cast<NxIndividualQuery&>(q).Setpassword(Text("pw-ann"));
             }) + "\n");
    NxUserOnDemand annLink(base);
    (void)annLink.SetReference(NxOnDemand(annRef, base), 0);
    out.Text("groups of ann: " + run(groups, [&](NxUserQuery& q) {
               auto& g = static_cast<NxGroupQuery&>(q);
               const int r = g.Setmembers(1, NxCMP_GTE, &annLink);
               return r < 0 ? r : g.SortByloginName();
             }) + "\n");
    // A sub-query on the members: the groups holding at least one user
    // the sub-query finds.
    for (const char* name : {"ann", "bob", "nobody"}) {
      NxUserQuery named(base);
      (void)named.SetloginName(Text(name));
      out.Text(std::string("groups holding ") + name + ": " + run(groups, [&](NxUserQuery& q) {
                 auto& g = static_cast<NxGroupQuery&>(q);
                 const int r = g.Setmembers(1, NxCMP_GTE, &named);
                 return r < 0 ? r : g.SortByloginName();
               }) + "\n");
    }
    out.Result("null sub-query", NxGroupQuery(base).Setmembers(1, NxCMP_GTE,
                                                               static_cast<NxUserQuery*>(nullptr)));
    out.Result("null member", NxGroupQuery(base).Setmembers(1, NxCMP_GTE,
                                                            static_cast<NxUserOnDemand*>(nullptr)));
  });
  EXPECT_EQ(made.Result("join"), 0) << made.text;
  const char* want[] = {
      "by name: bob,\n",
      "star exact: a*,\n",
      "group by name: NIXOADMGROUP,\n",
      "individual named as group: \n",
      "by id: NxDefault,\n",
      "individuals backward: bob,ann,a*,NIXOADM,\n",
      "users by id: NIXOADMGROUP,NIXOADM,NxDefault,ann,bob,a*,crew,\n",
      "clear password: \n",
      "groups of ann: NxDefault,crew,\n",
      "groups holding ann: NxDefault,crew,\n",
      "groups holding bob: NxDefault,\n",
      "groups holding nobody: \n",
  };
  for (const char* line : want) EXPECT_NE(made.text.find(line), std::string::npos) << line << made.text;
  EXPECT_EQ(made.Result("null sub-query"), ERR_NX_ILLEGAL_PARAMETER);
  EXPECT_EQ(made.Result("null member"), ERR_NX_ILLEGAL_PARAMETER);
}

// The items of a login's list as "number.version:bits" in list order.
std::string ListText(NxLinkedList& list) {
  std::string text;
  for (NxLinkedListItem* item = list.GetHead(); item != nullptr; item = item->GetNext()) {
    auto* right = static_cast<NxClientClassRight*>(item);
    text += std::to_string(right->classId.classNumber) + "." +
            std::to_string(right->classId.version) + ":" + std::to_string(right->rights.value) +
            " ";
  }
  return text;
}

TEST(RightsList, ClassRightsMergeByClassAndVersionAndAPlainRightIsRefused) {
  NxLinkedList list;
  NxClassRight readA(nullptr, NxClassId(100, 0), 1, 0, 0);
  NxClassRight writeA(nullptr, NxClassId(100, 0), 0, 1, 0);
  NxClassRight otherVersion(nullptr, NxClassId(100, 1), 0, 0, 1);
  NxRight plain(nullptr, NxClassId(100, 0), 1, 1, 1);
  EXPECT_EQ(readA.AddToList(&list), 0);
  EXPECT_EQ(writeA.AddToList(&list), 0);
  EXPECT_EQ(otherVersion.AddToList(&list), 0);
  EXPECT_EQ(plain.AddToList(&list), ERR_NX_ILLEGAL_USE);
  // A new class goes to the head of the list.
  EXPECT_EQ(ListText(list), "100.1:4 100.0:3 ");
  EXPECT_EQ(readA.Match(NxClassId(100, 5)), 1);
  EXPECT_EQ(plain.Match(NxClassId(100, 0)), 0);
}

// Item as the rights name it.
NxClassId ItemClass() { return example::Item::Identifier().GetLocalClassId(); }

// Authorization with a read-only default for every class (unless a
// derived fixture gives another default).
class LocalRights : public LocalUsersEnabled {
 protected:
  explicit LocalRights(u16 read = 1, u16 write = 0, u16 del = 0)
      : LocalUsersEnabled(read, write, del) {}

  // Stores the individual with the rights right(user) makes for it and,
  // when groupRight is given, a new group `groupName` holding that right
  // which the individual joins.
  int StoreWithRights(Session& session, const char* login,
                      const std::function<NxRight*(NxUser*)>& own,
                      const char* groupName = nullptr,
                      const std::function<NxRight*(NxUser*)>& groupRight = nullptr) {
    auto* person = new NxIndividual(Text(login), 0, Text("pw"), Text(login));
    NxGroup* group = groupName != nullptr ? new NxGroup(Text(groupName), 0, Text(groupName)) : nullptr;
    std::vector<NxRight*> made;
    const int rc = InTransaction(session, [&](NxBase* base) {
      int r = person->Assign(base);
      auto give = [&](NxUser* holder, NxRight* right) {
        if (r < 0 || right == nullptr) return;
        made.push_back(right);
        r = right->Assign(base);
        if (r >= 0) r = holder->rights.Append(right, 0);
      };
      if (own) give(person, own(person));
      if (group != nullptr) {
        if (r >= 0) r = group->Assign(base);
        if (groupRight) give(group, groupRight(group));
        if (r >= 0) r = group->Store(NxDEEP);
        if (r >= 0) r = person->AddToGroup(group);
      }
      if (r >= 0) r = person->Store(NxDEEP);
      return r;
    });
    for (NxRight* right : made) (void)right->Forget();
    (void)person->Forget();
    if (group != nullptr) (void)group->Forget();
    return rc;
  }

  // The rights a login of the individual collects, read by the
  // administrator (who may read users and rights): "accumulate", "items"
  // and the bits of each class as "class <number>".
  ChildEnd RightsOf(const char* login) {
    return AsAdmin([&](Lines& out, Session& session) {
      NxIndividual* self = Find<NxIndividual>(session.base(), login);
      if (self == nullptr) return out.Fail(std::string("no ") + login);
      NxLinkedList rights;
      out.Result("accumulate", self->AccumulateRights(&rights));
      long items = 0;
      for (NxLinkedListItem* item = rights.GetHead(); item != nullptr; item = item->GetNext()) {
        auto* right = static_cast<NxClientClassRight*>(item);
        ++items;
        out.Result("class " + std::to_string(right->classId.classNumber), right->rights.value);
      }
      out.Result("items", items);
      out.Text(ListText(rights));
      (void)self->Forget();
    });
  }
};

// Stores a new object of the class in its own transaction, then deletes
// it: "store" and "delete" results under the prefix.
template <class T>
void StoreAndDelete(Lines& out, Session& session, const std::string& prefix) {
  auto* object = new T();
  out.Result(prefix + " store", InTransaction(session, [&](NxBase* base) {
    const int rc = object->Assign(base);
    return rc < 0 ? rc : object->Store();
  }));
  out.Result(prefix + " delete", InTransaction(session, [&](NxBase*) { return object->Delete(); }));
  (void)object->Forget();
}

TEST_F(LocalRights, AClassRightCoversItsClassAndTheDefaultEveryOther) {
  ChildEnd made = AsAdmin([&](Lines& out, Session& session) {
    out.Result("dee", StoreWithRights(session, "dee", [](NxUser* u) {
      return new NxClassRight(u, ItemClass(), 1, 1, 1);
    }));
    out.Result("fay", StoreWithRights(
                          session, "fay", [](NxUser* u) { return new NxClassRight(u, ItemClass(), 1, 0, 0); },
                          "writers", [](NxUser* g) { return new NxClassRight(g, ItemClass(), 0, 1, 0); }));
    out.Result("gus", StoreWithRights(session, "gus", [](NxUser* u) {
      return new NxRight(u, ItemClass(), 1, 1, 1);
    }));
    StoreAndDelete<example::Item>(out, session, "admin item");
  });
  EXPECT_EQ(made.Result("dee"), 0) << made.text;
  EXPECT_EQ(made.Result("fay"), 0);
  EXPECT_EQ(made.Result("gus"), 0);
  EXPECT_EQ(made.Result("admin item store"), ERR_NX_NO_PERMISSION) << "the default is read-only";

  ChildEnd dee = AsUser("dee", "pw", [&](Lines& out, Session& session) {
    StoreAndDelete<example::Item>(out, session, "item");
    StoreAndDelete<example::Link>(out, session, "link");
  });
  EXPECT_EQ(dee.Result("open"), 0) << dee.text;
  EXPECT_EQ(dee.Result("item store"), 0);
  EXPECT_EQ(dee.Result("item delete"), 0);
  EXPECT_EQ(dee.Result("link store"), ERR_NX_NO_PERMISSION);

  // Read from the user, write from its group: one item with both.
  ChildEnd fay = AsUser("fay", "pw", [&](Lines& out, Session& session) {
    StoreAndDelete<example::Item>(out, session, "item");
  });
  // The administrator reads users and rights; fay, in a group of her own,
  // has no right on users.
  ChildEnd list = RightsOf("fay");
  EXPECT_EQ(fay.Result("open"), 0) << fay.text;
  EXPECT_EQ(fay.Result("item store"), 0);
  EXPECT_EQ(fay.Result("item delete"), ERR_NX_NO_PERMISSION);
  EXPECT_EQ(list.Result("accumulate"), 0) << list.text;
  EXPECT_EQ(list.Result("class 100"), NxRIGHTREADABLE | NxRIGHTWRITABLE) << list.text;
  EXPECT_EQ(list.Result("class 0", -1), -1) << "fay is in no default group";

  EXPECT_EQ(AsUser("gus", "pw", [](Lines&, Session&) {}).Result("login"), ERR_NX_ILLEGAL_USE);
}

TEST_F(LocalRights, GroupsThatContainEachOtherAreWalkedOnce) {
  ChildEnd made = AsAdmin([&](Lines& out, Session& session) {
    auto* a = new NxGroup(Text("ga"), 0, Text("ga"));
    auto* b = new NxGroup(Text("gb"), 0, Text("gb"));
    auto* hal = new NxIndividual(Text("hal"), 0, Text("pw"), Text("hal"));
    auto* readA = new NxClassRight(a, ItemClass(), 1, 0, 0);
    auto* writeB = new NxClassRight(b, ItemClass(), 0, 1, 0);
    out.Result("store", InTransaction(session, [&](NxBase* base) {
      int rc = 0;
      for (NxObject* o : std::initializer_list<NxObject*>{a, b, hal, readA, writeB}) {
        if (rc >= 0) rc = o->Assign(base);
      }
      if (rc >= 0) rc = a->rights.Append(readA, 0);
      if (rc >= 0) rc = b->rights.Append(writeB, 0);
      if (rc >= 0) rc = a->Store(NxDEEP);
      if (rc >= 0) rc = b->Store(NxDEEP);
      if (rc >= 0) rc = a->AddToGroup(b);
      if (rc >= 0) rc = b->AddToGroup(a);
      if (rc >= 0) rc = hal->AddToGroup(a);
      if (rc >= 0) rc = hal->Store(NxDEEP);
      return rc;
    }));
    for (NxObject* o : std::initializer_list<NxObject*>{readA, writeB, hal, a, b}) (void)o->Forget();
  });
  EXPECT_EQ(made.Result("store"), 0) << made.text;

  ChildEnd hal = AsUser("hal", "pw", [&](Lines& out, Session& session) {
    StoreAndDelete<example::Item>(out, session, "item");
  });
  ChildEnd list = RightsOf("hal");
  EXPECT_EQ(hal.Result("open"), 0) << hal.text;
  EXPECT_EQ(hal.Result("item store"), 0);
  EXPECT_EQ(list.Result("accumulate"), 0) << list.text;
  EXPECT_EQ(list.Result("items"), 1) << list.text << "(one item for Item; hal is in no default group)";
  EXPECT_EQ(list.Result("class 100"), NxRIGHTREADABLE | NxRIGHTWRITABLE);
}

TEST_F(LocalRights, AGroupAddedLaterGivesItsRightsAtTheNextLogin) {
  ChildEnd made = AsAdmin([&](Lines& out, Session& session) {
    out.Result("ivy", StoreIndividual(session, "ivy", 0, "pw"));
  });
  ChildEnd before = AsUser("ivy", "pw", [&](Lines& out, Session& session) {
    StoreAndDelete<example::Item>(out, session, "item");
  });
  EXPECT_EQ(before.Result("item store"), ERR_NX_NO_PERMISSION) << before.text;
  ChildEnd joined = AsAdmin([&](Lines& out, Session& session) {
    auto* group = new NxGroup(Text("makers"), 0, Text("makers"));
    auto* right = new NxClassRight(group, ItemClass(), 1, 1, 1);
    NxIndividual* ivy = Find<NxIndividual>(session.base(), "ivy");
    if (ivy == nullptr) return out.Fail("no ivy");
    out.Result("join", InTransaction(session, [&](NxBase* base) {
      int rc = group->Assign(base);
      if (rc >= 0) rc = right->Assign(base);
      if (rc >= 0) rc = group->rights.Append(right, 0);
      if (rc >= 0) rc = ivy->AddToGroup(group);
      if (rc >= 0) rc = ivy->Store(NxDEEP);
      return rc;
    }));
    (void)right->Forget();
    (void)ivy->Forget();
    (void)group->Forget();
  });
  EXPECT_EQ(joined.Result("join"), 0) << joined.text;
  ChildEnd after = AsUser("ivy", "pw", [&](Lines& out, Session& session) {
    StoreAndDelete<example::Item>(out, session, "item");
  });
  EXPECT_EQ(after.Result("item store"), 0) << after.text;
  EXPECT_EQ(after.Result("item delete"), 0);
}


// The base's receiver during a check: every traced text with its code,
// one a line.
class CheckTrace : public NxExcept {
 public:
  CheckTrace() : NxExcept(nullptr) {}
  int ActionStarting() override { return 0; }
  int ActionPending(short) override { return 0; }
  int ActionTerminated() override { return 0; }
  int Watch(const NxTransaction*, NxObjectNote*, NxWatchSpec*, NxPersClassBuffer*) override { return 0; }
  int Information(NxInformation& info) override {
    text += std::string(info.message.StrGet() != nullptr ? info.message.StrGet() : "") + " [" +
            std::to_string(info.code) + "]\n";
    return 0;
  }
  int Broadcast(NxDBBroadcast&) override { return 0; }

  std::string text;
};

// The records the check's trace names as not checked, by class name: a
// report line "(<ref>), class : <name> (v<n>)" followed by one that ends
// in "is not checked --> <code>".
std::map<std::string, int> NotChecked(const std::string& trace) {
  std::map<std::string, int> counts;
  std::istringstream lines(trace);
  std::string line;
  std::string name;
  while (std::getline(lines, line)) {
    const size_t cls = line.find("class : ");
    if (cls != std::string::npos) {
      const size_t from = cls + std::strlen("class : ");
      name = line.substr(from, line.find(" (v", from) - from);
    } else if (line.find("is not checked -->") != std::string::npos && !name.empty()) {
      ++counts[name];
      name.clear();
    }
  }
  return counts;
}

// Stores the individual with the password "pw" and a right from each of
// the makers: the store's result.
int StoreWithClassRights(Session& session, const char* login,
                         const std::vector<std::function<NxRight*(NxUser*)>>& makers) {
  auto* person = new NxIndividual(Text(login), 0, Text("pw"), Text(login));
  std::vector<NxRight*> made;
  const int rc = InTransaction(session, [&](NxBase* base) {
    int r = person->Assign(base);
    for (const auto& make : makers) {
      if (r < 0) break;
      made.push_back(make(person));
      r = made.back()->Assign(base);
      if (r >= 0) r = person->rights.Append(made.back(), 0);
    }
    if (r >= 0) r = person->Store(NxDEEP);
    return r;
  });
  for (NxRight* right : made) (void)right->Forget();
  (void)person->Forget();
  return rc;
}

// Every class readable, writable and deletable by default.
class LocalCheckRights : public LocalUsersEnabled {
 protected:
  // A check down to the objects' members by the login: "rc", and the
  // trace as the child's text.
  ChildEnd CheckAs(const char* login, const char* password) {
    return AsUser(login, password, [&](Lines& out, Session& session) {
      auto* trace = new CheckTrace();  // the base's from now on
      session.base()->SetExcept(trace);
      NxParameterSet set;
      (void)set.Append("objectLevel", "objectScan", 0);
      auto* admin = dynamic_cast<NxLocalAdmin*>(session.base()->GetAdmin());
      if (admin == nullptr) return out.Fail("no local admin");
      out.Result("rc", admin->DatabaseCheck(&set));
      out.Text(trace->text);
    });
  }
};

TEST_F(LocalCheckRights, ObjectsTheUserMayNotReadAreCountedAsNotCheckedAndGiveNoVerdict) {
  // maker, who may do anything with items and links, and kim, who may
  // read every class by default but links.
  ChildEnd users = AsAdmin([&](Lines& out, Session& session) {
    const NxClassId item = example::Item::Identifier().GetLocalClassId();
    const NxClassId link = example::Link::Identifier().GetLocalClassId();
    out.Result("maker", StoreWithClassRights(session, "maker",
                                        {[&](NxUser* u) { return new NxClassRight(u, item, 1, 1, 1); },
                                         [&](NxUser* u) { return new NxClassRight(u, link, 1, 1, 1); }}));
    out.Result("kim", StoreWithClassRights(session, "kim",
                                      {[&](NxUser* u) { return new NxClassRight(u, link, 0, 0, 0); }}));
  });
  ASSERT_EQ(users.Result("maker"), 0) << users.text;
  ASSERT_EQ(users.Result("kim"), 0) << users.text;
  ChildEnd made = AsUser("maker", "pw", [&](Lines& out, Session& session) {
    auto* first = new example::Item();
    auto* second = new example::Item();
    auto* link = new example::Link();
    out.Result("objects", InTransaction(session, [&](NxBase* base) {
      int rc = 0;
      for (NxObject* o : std::initializer_list<NxObject*>{first, second, link}) {
        if (rc >= 0) rc = o->Assign(base);
        if (rc >= 0) rc = o->Store();
      }
      return rc;
    }));
    for (NxObject* o : std::initializer_list<NxObject*>{first, second, link}) (void)o->Forget();
  });
  ASSERT_EQ(made.Result("objects"), 0) << made.text;

  // maker reads items and links but no users or rights: those are left
  // unchecked, counted, and no verdict calls the database sound.
  ChildEnd maker = CheckAs("maker", "pw");
  EXPECT_EQ(maker.Result("open"), 0) << maker.text;
  EXPECT_EQ(maker.Result("rc"), WRN_NX_NO_PERMISSION) << maker.text;
  const std::map<std::string, int> byMaker = NotChecked(maker.text);
  EXPECT_EQ(byMaker.count("Item"), 0u) << maker.text;
  EXPECT_EQ(byMaker.count("Link"), 0u) << maker.text;
  ASSERT_FALSE(byMaker.empty()) << maker.text;

  // kim, who may not read links, leaves the link unchecked as well: it is
  // counted with the rest, and taken for neither sound nor corrupt.
  ChildEnd kim = CheckAs("kim", "pw");
  EXPECT_EQ(kim.Result("open"), 0) << kim.text;
  EXPECT_EQ(kim.Result("rc"), WRN_NX_NO_PERMISSION) << kim.text;
  std::map<std::string, int> byKim = NotChecked(kim.text);
  EXPECT_EQ(byKim["Link"], 1) << kim.text;
  EXPECT_EQ(byKim.count("Item"), 0u) << kim.text;
  byKim.erase("Link");
  EXPECT_EQ(byKim, byMaker) << kim.text;
  for (const ChildEnd* end : {&maker, &kim}) {
    long total = 0;
    for (const auto& [name, count] : NotChecked(end->text)) total += count;
    EXPECT_NE(end->text.find("... objects not checked           : " + std::to_string(total) + " "),
              std::string::npos)
        << end->text;
    for (const char* verdict : {"has no corruptions", "corrupt objects", "needs to be"}) {
      EXPECT_EQ(end->text.find(verdict), std::string::npos) << verdict << "\n" << end->text;
    }
  }
}

// Two items, numbers 15 and 25, stored before authorization is switched
// on ("oid 15" and "oid 25" of the enabling child); the users of these
// tests are in groups of their own, outside the default group.
class LocalAttributeRights : public LocalRights {
 protected:
  LocalAttributeRights() {
    beforeEnabling_ = [](Lines& out, Session& session) {
      for (u32 number : {15u, 25u}) {
        auto* item = new example::Item();
        item->Fill(number);
        out.Result("item " + std::to_string(number), InTransaction(session, [&](NxBase* base) {
          const int rc = item->Assign(base);
          return rc < 0 ? rc : item->Store();
        }));
        NxRef ref;
        out.Result("oid " + std::to_string(number), static_cast<long>(item->GetRef(ref).oid.L));
        (void)item->Forget();
      }
    };
  }
};

// Read on Item while its number lies in 10..20, or, negated, outside it.
NxRight* NumberBetween10And20(NxUser* holder, u16 negate) {
  i32 low = 10;
  i32 high = 20;
  return new NxAttributeRight(holder, ItemClass(), ItemClass(), 0, Nx4B_T, &low, &high, negate, 1,
                              0, 0);
}

TEST_F(LocalAttributeRights, ARangeOnAMemberDecidesEachReadAndTheNegateBitSwapsIt) {
  ChildEnd made = AsAdmin([&](Lines& out, Session& session) {
    out.Result("inside", StoreWithRights(session, "inside", nullptr, "inside readers",
                                         [](NxUser* g) { return NumberBetween10And20(g, 0); }));
    out.Result("outside", StoreWithRights(session, "outside", nullptr, "outside readers",
                                          [](NxUser* g) { return NumberBetween10And20(g, 1); }));
  });
  for (const char* step : {"item 15", "item 25"}) {
    EXPECT_EQ(enabled_.Result(step), 0) << step << "\n" << enabled_.text;
  }
  for (const char* step : {"inside", "outside"}) {
    EXPECT_EQ(made.Result(step), 0) << step << "\n" << made.text;
  }
  // Each login reads both items by reference: "read <oid>".
  auto reads = [&](const char* login) {
    return AsUser(login, "pw", [&](Lines& out, Session& session) {
      std::vector<NxRef> refs;
      example::ClassExtent extent(session.base(), example::Item::Identifier());
      for (NxSeekMode mode = NxSTART;; mode = NxCURRENT) {
        NxOnDemand ref;
        const int walked =
            extent.odGet(ref, mode == NxSTART ? 0 : 1, mode, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
        if (walked < 0) {
          out.Result("walk", walked);
          break;
        }
        refs.push_back(ref.GetRef());
      }
      out.Result("refs", static_cast<long>(refs.size()));
      for (const NxRef& r : refs) {
        NxOnDemand od(r, session.base());
        NxObject* object = nullptr;
        const int rc = od.Get(object, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
        out.Result("read " + std::to_string(r.oid.L), rc < 0 ? rc : 0);
        if (rc >= 0 && object != nullptr) (void)object->Forget();
      }
    });
  };
  const std::string in15 = "read " + std::to_string(enabled_.Result("oid 15"));
  const std::string in25 = "read " + std::to_string(enabled_.Result("oid 25"));
  struct Case {
    const char* login;
    int read15;
    int read25;
  };
  for (const Case& c : {Case{"inside", 0, ERR_NX_NO_PERMISSION},
                        Case{"outside", ERR_NX_NO_PERMISSION, 0}}) {
    SCOPED_TRACE(c.login);
    ChildEnd user = reads(c.login);
    EXPECT_EQ(user.Result("open"), 0) << user.text;
    EXPECT_EQ(user.Result("refs"), 2) << user.text;
    EXPECT_EQ(user.Result(in15), c.read15) << user.text;
    EXPECT_EQ(user.Result(in25), c.read25) << user.text;
  }
}

// Queries by a login whose reading of items an attribute right decides
// (number in 10..20), on two threads beside a writer of the same login
// that stores and deletes items outside the queries' range, each on a
// transaction of its own: the right's condition is evaluated inside each
// read while the base's lock is held, and the queries build their trees
// under the query section, so both orders of taking them meet (the race
// detector's lock-order check runs this). Each query delivers exactly the
// readable matches present throughout. Besides 15 and 25, the items 5 to
// 24 are stored before authorization is switched on.
class LocalAttributeRightsThreads : public LocalAttributeRights {
 protected:
  LocalAttributeRightsThreads() {
    beforeEnabling_ = [first = beforeEnabling_](Lines& out, Session& session) {
      first(out, session);
      out.Result("items", InTransaction(session, [&](NxBase* base) {
        for (u32 number = 5; number < 25; ++number) {
          auto* item = new example::Item();
          item->Fill(number);
          int rc = item->Assign(base);
          if (rc >= 0) rc = item->Store();
          (void)item->Forget();
          if (rc < 0) return rc;
        }
        return 0;
      }));
    };
  }
};

TEST_F(LocalAttributeRightsThreads, QueriesUnderAnAttributeRightBesideAWriterFindTheReadableMatches) {
  constexpr int kReaders = 2;
  constexpr int kRounds = 6;
  constexpr i32 kWriterNumbers = 1000;
  ASSERT_EQ(enabled_.Result("items"), 0) << enabled_.text;
  // inside reads items by the right of its group and writes and deletes
  // them by a right of its own.
  ChildEnd made = AsAdmin([&](Lines& out, Session& session) {
    out.Result("inside", StoreWithRights(
                             session, "inside",
                             [](NxUser* u) { return new NxClassRight(u, ItemClass(), 0, 1, 1); },
                             "inside readers", [](NxUser* g) { return NumberBetween10And20(g, 0); }));
  });
  ASSERT_EQ(made.Result("inside"), 0) << made.text;

  ChildEnd end = AsUser("inside", "pw", [&](Lines& out, Session& session) {
    NxBase* base = session.base();
    // The numbers of the items below the writer's that the query finds,
    // each read by its reference: its answer, or the first failed read.
    auto query = [&](std::vector<i32>& numbers) {
      NxGenericQuery below(base, ItemClass());
      int rc = below.SetMember(NxString("number"));
      i32 limit = kWriterNumbers;
      if (rc >= 0) rc = below.SetValue(Nx4B_T, 1, &limit, NxCMP_LT, 1, 0);
      std::vector<NxRef> found;
      example::ClassExtent extent(base, example::Item::Identifier());
      if (rc >= 0) rc = NxQueryExtentRefs(extent, below, found);
      numbers.clear();
      for (const NxRef& ref : found) {
        NxOnDemand od(ref, base);
        NxObject* object = nullptr;
        const int read = od.Get(object, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
        if (read < 0) return read;
        numbers.push_back(static_cast<example::Item*>(object)->number);
        (void)od.Unget(object);
      }
      std::sort(numbers.begin(), numbers.end());
      return rc;
    };
    std::vector<i32> alone;
    {
      ThreadTransaction mine(base);
      out.Result("alone", query(alone));
    }
    std::string text;
    for (i32 n : alone) text += std::to_string(n) + ",";
    out.Text("alone: " + text + "\n");

    std::atomic<int> wrong{0}, errors{0};
    std::latch start(kReaders + 1), done(kReaders + 1);
    std::thread writer([&] {
      StoreAndDeleteRounds(base, kRounds, static_cast<u32>(kWriterNumbers), start, done, errors);
    });
    std::vector<std::thread> readers;
    for (int t = 0; t < kReaders; ++t) {
      readers.emplace_back([&] {
        ThreadTransaction mine(base);
        start.arrive_and_wait();
        for (int round = 0; round < kRounds; ++round) {
          std::vector<i32> got;
          // Items the right refuses, and the writer's items met deleted or
          // still held, are skipped with a warning.
          const int rc = query(got);
          if (rc < 0) {
            errors.store(rc);
          } else if (got != alone) {
            ++wrong;
          }
        }
        done.arrive_and_wait();
      });
    }
    writer.join();
    for (std::thread& reader : readers) reader.join();
    out.Result("errors", errors.load());
    out.Result("wrong", wrong.load());
  });
  ASSERT_EQ(end.exitCode, 0) << end.text;
  EXPECT_EQ(end.Result("open"), 0) << end.text;
  EXPECT_GE(end.Result("alone", -99), 0) << end.text;
  EXPECT_NE(end.text.find("alone: 10,11,12,13,14,15,15,16,17,18,19,20,\n"), std::string::npos)
      << end.text;
  EXPECT_EQ(end.Result("errors", -99), 0) << end.text;
  EXPECT_EQ(end.Result("wrong", -1), 0) << end.text;
}

// A clone holds the users of its database: ids, names, groups, members
// and verifiers alike, so that the same logins work on it and a wrong
// password is refused there as well. In the per-object behaviour the copy
// runs in a transaction of its own over both databases, not in the
// application's current one (which knows only the source), and that
// transaction is gone again afterwards: the thread's current transaction
// and the source's resources are as before.
TEST_F(LocalUsersEnabled, ACloneHoldsTheSameUsersAndTakesTheSameLogins) {
  ChildEnd ann = AsAdmin([&](Lines& out, Session& session) {
    out.Ok("ann", StoreIndividual(session, "ann", 0, "pw-ann"));
  });
  ASSERT_EQ(ann.exitCode, 0) << ann.text;
  const struct {
    NxTransactionBehavior behaviour;
    const char* clone;
  } behaviours[] = {{NxTransactionByBase, "clone_by_base"}, {NxTransactionByObject, "clone_by_object"}};
  for (const auto& b : behaviours) {
    SCOPED_TRACE(b.clone);
    behaviour_ = b.behaviour;
    ChildEnd cloned = AsAdmin([&](Lines& out, Session& session) {
      std::vector<StoredUser> own, theirs;
      NxBase* clone = nullptr;
      if (!out.Ok("ReadUsers", ReadUsers(session.base(), own))) return;
      // Per object, the application's transaction (which knows only the
      // source) is current around the clone.
      NxTransaction application;
      NxTransaction* before = nullptr;
      if (b.behaviour == NxTransactionByObject) {
        if (!out.Ok("RegisterResource",
                    application.RegisterResource(session.base(), nullptr, nullptr))) {
          return;
        }
        before = pNIXO->SetCurrentTransaction(&application);
      }
      NxTransaction* current = pNIXO->CurrentTransaction();
      const int resources = session.base()->GetNumTransactionResources();
      const int begun = session.base()->beginClone(Text(b.clone), NxLOCAL, clone, nullptr);
      out.Check(pNIXO->CurrentTransaction() == current, "the current transaction changed");
      out.Result("resources added", session.base()->GetNumTransactionResources() - resources);
      if (b.behaviour == NxTransactionByObject) (void)pNIXO->SetCurrentTransaction(before);
      if (!out.Ok("beginClone", begun)) return;
      out.Ok("ReadUsers (clone)", ReadUsers(clone, theirs));
      out.Result("users", static_cast<long>(own.size()));
      out.Check(Describe(own) == Describe(theirs),
                "the clone's users differ:\n" + Describe(own) + "--\n" + Describe(theirs));
      bool verifiers = own.size() == theirs.size();
      for (size_t i = 0; verifiers && i < own.size(); ++i) {
        verifiers = own[i].password == theirs[i].password;
      }
      out.Check(verifiers, "the clone's verifiers differ");
      out.Ok("endClone", session.base()->endClone(clone));
    });
    EXPECT_EQ(cloned.exitCode, 0) << cloned.text;
    EXPECT_EQ(cloned.Result("users"), 4) << cloned.text;
    EXPECT_EQ(cloned.Result("resources added"), 0) << cloned.text;
    behaviour_ = NxTransactionByBase;
    const struct {
      const char* user;
      const char* password;
      bool opens;
    } logins[] = {{"ann", "pw-ann", true}, {"NIXOADM", kAdminPassword, true}, {"ann", "wrong", false}};
    for (const auto& login : logins) {
      SCOPED_TRACE(std::string(login.user) + "/" + login.password);
      ChildEnd opened = AsUser(login.user, login.password, [](Lines&, Session&) {}, b.clone);
      if (login.opens) {
        EXPECT_EQ(opened.Result("open"), 0) << opened.text;
      } else {
        EXPECT_LT(opened.Result("open"), 0) << opened.text;
      }
    }
  }
}

// Clone in the per-object behaviour clears the thread's transaction for
// the copy and gives it back afterwards; the clone holds the users.
TEST_F(LocalUsersEnabled, CloneByObjectGivesTheCurrentTransactionBack) {
  behaviour_ = NxTransactionByObject;
  ChildEnd cloned = AsAdmin([&](Lines& out, Session& session) {
    NxTransaction own;
    NxTransaction* before = pNIXO->SetCurrentTransaction(&own);
    out.Ok("Clone", session.base()->Clone(Text("clone_db"), NxLOCAL, nullptr));
    out.Check(pNIXO->CurrentTransaction() == &own, "the application's transaction is not current");
    (void)pNIXO->SetCurrentTransaction(before);
  });
  EXPECT_EQ(cloned.exitCode, 0) << cloned.text;
  behaviour_ = NxTransactionByBase;
  ChildEnd opened = AsUser("NIXOADM", kAdminPassword, [](Lines& out, Session& session) {
    std::vector<StoredUser> users;
    out.Ok("ReadUsers", ReadUsers(session.base(), users));
    out.Result("users", static_cast<long>(users.size()));
  }, "clone_db");
  EXPECT_EQ(opened.Result("open"), 0) << opened.text;
  EXPECT_EQ(opened.Result("users"), 3) << opened.text;
}

}  // namespace
}  // namespace local_crash
