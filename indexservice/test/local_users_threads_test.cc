// Users stored with their member sets on one thread while another walks
// the user extent and the sets of every user it meets, in one local
// database: the store holds the object manager's sections and then each
// set's, and so must every other path that takes both.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "inc/nxerror.h"
#include "inc/nxuser.h"
#include "indexservice/test/local_users_child.h"

namespace local_crash {
namespace {

constexpr int kStoredUsers = 6;

// Walks every user and the groups and members of each: the number of
// users, or the first error.
int WalkUsersAndSets(NxBase* base) {
  NxUserAllSet extent(base);
  int users = 0;
  for (NxSeekMode mode = NxSTART;; mode = NxCURRENT) {
    NxUser* user = nullptr;
    int rc = extent.Get(user, mode == NxSTART ? 0 : 1, mode, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
    if (rc == ERR_NX_RANGE) return users;
    if (rc < 0) return rc;
    ++users;
    for (int pos = 0; rc >= 0; ++pos) {
      NxGroup* group = nullptr;
      rc = user->memberOf.Get(group, pos, NxSTART, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
      if (rc >= 0) (void)user->memberOf.Unget(group);
    }
    if (auto* g = dynamic_cast<NxGroup*>(user)) {
      rc = 0;
      for (int pos = 0; rc >= 0; ++pos) {
        NxUser* member = nullptr;
        rc = g->members.Get(member, pos, NxSTART, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
        if (rc >= 0) (void)g->members.Unget(member);
      }
    }
    (void)extent.Unget(user);
    if (rc < 0 && rc != ERR_NX_RANGE) return rc;
  }
}

class LocalUsersThreads : public LocalUsersEnabled {};

TEST_F(LocalUsersThreads, AReaderWalksUserSetsWhileAWriterStoresUsersInGroups) {
  ChildEnd end = AsAdmin([&](Lines& out, Session& session) {
    NxBase* base = session.base();
    std::mutex m;
    std::condition_variable changed;
    bool walked = false;
    std::atomic<bool> writing{true};
    int firstWalk = 0;
    int walkError = 0;
    std::thread reader([&] {
      // At least one walk before the writer starts and one after it ended.
      bool last = false;
      while (!last) {
        last = !writing.load();
        const int rc = WalkUsersAndSets(base);
        if (rc < 0 && walkError == 0) walkError = rc;
        std::lock_guard<std::mutex> hold(m);
        if (!walked) firstWalk = rc;
        walked = true;
        changed.notify_all();
      }
    });
    {
      std::unique_lock<std::mutex> hold(m);
      out.Check(changed.wait_for(hold, std::chrono::seconds(60), [&] { return walked; }),
                "the reader never walked the users");
    }
    for (int i = 0; i < kStoredUsers; ++i) {
      const std::string name = "user" + std::to_string(i);
      auto* group = new NxGroup(Text(("group" + std::to_string(i)).c_str()), 0, Text("g"));
      auto* person = new NxIndividual(Text(name.c_str()), 0, Text("pw"), Text(name.c_str()));
      const int rc = InTransaction(session, [&](NxBase* b) {
        int r = group->Assign(b);
        if (r >= 0) r = group->Store();
        if (r >= 0) r = person->Assign(b);
        if (r >= 0) r = person->AddToGroup(group);
        if (r >= 0) r = person->Store(NxDEEP);
        return r;
      });
      out.Ok(("store " + name).c_str(), rc);
      (void)person->Forget();
      (void)group->Forget();
    }
    writing.store(false);
    reader.join();
    out.Result("first walk", firstWalk);
    out.Result("walk error", walkError);
    out.Result("users", WalkUsersAndSets(base));
  });
  EXPECT_EQ(end.Result("open"), 0) << end.text;
  EXPECT_EQ(end.Result("first walk"), 3) << end.text;
  EXPECT_EQ(end.Result("walk error"), 0);
  EXPECT_EQ(end.Result("users"), 3 + 2 * kStoredUsers);
}

}  // namespace
}  // namespace local_crash
