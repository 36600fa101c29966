// Forked children over a local database with users: a login given to the
// opens of a child, and a database whose authorization its first child
// switches on.
#ifndef NX_INDEXSERVICE_TEST_LOCAL_USERS_CHILD_H_
#define NX_INDEXSERVICE_TEST_LOCAL_USERS_CHILD_H_

#include <functional>
#include <string>

#include "inc/nxbase.h"
#include "inc/nxroot.h"
#include "inc/nxstring.h"
#include "inc/nxuser.h"
#include "indexservice/test/local_objects_child.h"

namespace local_crash {

inline NxString Text(const char* text) { return NxString(text); }

inline constexpr char kAdminPassword[] = "adm1n pass";

// The login the opens of a child give: a name and password, once; a
// failed login is not tried again.
inline std::string gLoginUser;
inline std::string gLoginPassword;
inline int gLoginResult = 0;

inline int GiveLogin(std::string& user, std::string& password, int error) {
  gLoginResult = error;
  if (error != 0) return 2;  // cancel: the open reports the login's failure
  user = gLoginUser;
  password = gLoginPassword;
  return 1;
}

// Runs step(base) in a transaction of its own, committed when step
// answers no error and aborted otherwise: step's answer.
template <class Step>
int InTransaction(Session& session, Step step) {
  int rc = session.Begin();
  if (rc < 0) return rc;
  rc = step(session.base());
  if (rc < 0) {
    (void)session.Abort();  // the step's error is the answer
    return rc;
  }
  const int committed = session.Commit();
  return committed < 0 ? committed : rc;
}

class LocalUsers : public LocalSessionTest {
 protected:
  LocalUsers() : LocalSessionTest(ExampleSchema(), &RegisterFactoryTab) {}

  // As InSession, logging in with the name and password when the database
  // asks for a login; the open's result is "open".
  ChildEnd AsUser(const std::string& user, const std::string& password,
                  const std::function<void(Lines&, Session&)>& body,
                  const char* database = kDatabaseName) {
    return RunChild([&](int fd) {
      Lines out(fd);
      registerFactories_(stamps_);
      Session session(schema_);
      session.SetBehaviour(behaviour_);
      gLoginUser = user;
      gLoginPassword = password;
      if (session.Start(config_) < 0) {
        NoteSession(out, session);
        return;
      }
      (void)pNIXO->SetUserNameFunction(&GiveLogin);
      int rc = session.OpenDictionary();
      if (rc >= 0) rc = session.OpenDatabase(database);
      out.Result("open", rc);
      out.Result("login", gLoginResult);
      if (rc >= 0) body(out, session);
      (void)session.Stop();  // the steps are what counts
    });
  }
};

// A database with authorization switched on by its first child.
class LocalUsersEnabled : public LocalUsers {
 protected:
  explicit LocalUsersEnabled(u16 read = 1, u16 write = 1, u16 del = 1)
      : read_(read), write_(write), del_(del) {}
  void SetUp() override {
    LocalUsers::SetUp();
    enabled_ = InSession(config_, [&](Lines& out, Session& session) {
      if (beforeEnabling_) beforeEnabling_(out, session);
      out.Result("enable",
                 session.base()->EnableAuthorization(Text(kAdminPassword), read_, write_, del_));
    });
    ASSERT_EQ(enabled_.Result("enable"), 0) << enabled_.text;
  }
  ChildEnd AsAdmin(const std::function<void(Lines&, Session&)>& body) {
    return AsUser("NIXOADM", kAdminPassword, body);
  }

  u16 read_, write_, del_;
  // Run in the enabling child before authorization is switched on.
  std::function<void(Lines&, Session&)> beforeEnabling_;
  // What the enabling child wrote.
  ChildEnd enabled_;
};

}  // namespace local_crash

#endif  // NX_INDEXSERVICE_TEST_LOCAL_USERS_CHILD_H_
