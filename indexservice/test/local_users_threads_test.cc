// Users stored with their member sets on one thread, and the user extent
// and the sets of every user walked on another, in one local database:
// the store holds the object manager's sections and then each set's, and
// so must every other path that takes both. And two threads loading and
// letting go of the same users at once.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "inc/nxerror.h"
#include "inc/nxroot.h"
#include "inc/nxuser.h"
#include "indexservice/test/local_users_child.h"
#include "inc/tools/nxlinkedlist.h"
#include "nxcore/dbapi/user_extent_query.h"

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

// Begins, runs step and commits, or aborts when step fails: its answer.
template <class Step>
int InBaseTransaction(NxBase& base, Step step) {
  int rc = base.BeginTransaction(nullptr);
  if (rc < 0) return rc;
  rc = step(&base);
  if (rc < 0) {
    (void)base.AbortTransaction();  // the step's error is the answer
    return rc;
  }
  return base.CommitTransaction();
}

// Stores user i ("user<i>") in a new group ("group<i>") in one transaction
// of its own and lets both go.
void StoreUserInGroup(Lines& out, NxBase& handle, int i) {
  const std::string name = "user" + std::to_string(i);
  auto* group = new NxGroup(Text(("group" + std::to_string(i)).c_str()), 0, Text("g"));
  auto* person = new NxIndividual(Text(name.c_str()), 0, Text("pw"), Text(name.c_str()));
  const int rc = InBaseTransaction(handle, [&](NxBase* b) {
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

class LocalUsersThreads : public LocalUsers {
 protected:
  // Runs body in a child over the database opened through a handle of
  // its own (not through the root's list of bases), with authorization
  // switched on and the administrator logged in.
  ChildEnd AsAdministrator(const std::function<void(Lines&, NxBase&)>& body) {
    return RunChild([&](int fd) {
      Lines out(fd);
      registerFactories_(stamps_);
      Session session(schema_);
      if (session.Start(config_) >= 0 && session.OpenDictionary() >= 0) {
        NxBase base;
        int rc = base.Connect("LOCAL");
        if (rc >= 0) rc = base.Open(NxString(kDatabaseName), NxOPEN_RW, session.dict(), 1);
        out.Result("open", rc);
        if (rc >= 0) rc = base.EnableAuthorization(Text(kAdminPassword), 1, 1, 1);
        out.Result("enable", rc);
        if (rc >= 0) body(out, base);
        (void)base.Close();  // the steps are what counts
      }
      NoteSession(out, session);
      (void)session.Stop();
    });
  }
};

TEST_F(LocalUsersThreads, AReaderWalksUserSetsWhileAWriterStoresUsersInGroups) {
  ChildEnd end = AsAdministrator([&](Lines& out, NxBase& handle) {
    NxBase* base = &handle;
    // The two threads take turns: each walk of the reader follows one
    // store of the writer, so both orders of taking the sections happen
    // on two threads while no object is let go by both at once.
    std::mutex m;
    std::condition_variable changed;
    enum { kWriter, kReader, kDone } turn = kReader;
    int firstWalk = 0;
    int walks = 0;
    int walkError = 0;
    std::thread reader([&] {
      std::unique_lock<std::mutex> hold(m);
      for (;;) {
        if (!changed.wait_for(hold, std::chrono::seconds(60), [&] { return turn != kWriter; })) {
          walkError = ERR_NX_CS_TIMEOUT;  // the writer never handed over
          return;
        }
        if (turn == kDone) return;
        const int rc = WalkUsersAndSets(base);
        if (walks++ == 0) firstWalk = rc;
        if (rc < 0 && walkError == 0) walkError = rc;
        turn = kWriter;
        changed.notify_all();
      }
    });
    auto readerWalked = [&] {
      std::unique_lock<std::mutex> hold(m);
      return changed.wait_for(hold, std::chrono::seconds(60), [&] { return turn == kWriter; });
    };
    out.Check(readerWalked(), "the reader never walked the users");
    for (int i = 0; i < kStoredUsers; ++i) {
      StoreUserInGroup(out, handle, i);
      {
        std::lock_guard<std::mutex> hold(m);
        turn = kReader;
        changed.notify_all();
      }
      out.Check(readerWalked(), "the reader did not walk after user" + std::to_string(i));
    }
    {
      std::lock_guard<std::mutex> hold(m);
      turn = kDone;
      changed.notify_all();
    }
    reader.join();
    out.Result("walks", walks);
    out.Result("first walk", firstWalk);
    out.Result("walk error", walkError);
    out.Result("users", WalkUsersAndSets(base));
  });
  EXPECT_EQ(end.Result("open"), 0) << end.text;
  EXPECT_EQ(end.Result("enable"), 0) << end.text;
  EXPECT_EQ(end.Result("first walk"), 3) << end.text;
  EXPECT_EQ(end.Result("walk error"), 0);
  EXPECT_EQ(end.Result("walks"), 1 + kStoredUsers);
  EXPECT_EQ(end.Result("users"), 3 + 2 * kStoredUsers);
}

// One thread walks the users and their sets while another loads each user
// by its reference as the login does and walks its rights through its
// groups: both take and give back links on the same objects at once, and
// an object that one thread's last Forget destroys is never handed to the
// other, which loads it anew.
TEST_F(LocalUsersThreads, TwoThreadsLoadAndLetGoOfTheSameUsersAtOnce) {
  ChildEnd end = AsAdministrator([&](Lines& out, NxBase& handle) {
    NxBase* base = &handle;
    for (int i = 0; i < kStoredUsers; ++i) {
      StoreUserInGroup(out, handle, i);
    }
    constexpr int kWalks = 8;
    int results[2] = {0, 0};
    auto walk = [&](int t) {
      for (int w = 0; w < kWalks && results[t] >= 0; ++w) {
        const int rc = WalkUsersAndSets(base);
        if (rc < 0 || rc != 3 + 2 * kStoredUsers) results[t] = rc < 0 ? rc : -1;
      }
    };
    std::thread other(walk, 1);
    // Meanwhile this thread loads each user as the login does.
    std::vector<NxRef> refs;
    {
      NxUserAllSet extent(base);
      for (NxSeekMode mode = NxSTART;; mode = NxCURRENT) {
        NxUser* user = nullptr;
        if (extent.Get(user, mode == NxSTART ? 0 : 1, mode, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC) < 0) {
          break;
        }
        NxRef ref;
        (void)user->GetRef(ref);
        refs.push_back(ref);
        (void)extent.Unget(user);
      }
    }
    for (int round = 0; round < kWalks; ++round) {
      for (const NxRef& ref : refs) {
        NxUser* user = nullptr;
        if (!out.Ok("NxLoadUser", NxLoadUser(base, ref, user))) break;
        NxLinkedList rights;
        out.Ok("AccumulateRights", user->AccumulateRights(&rights));
        while (NxLinkedListItem* item = rights.RemoveFirst()) delete item;
        (void)user->Forget();
      }
    }
    walk(0);
    other.join();
    out.Result("walker 0", results[0]);
    out.Result("walker 1", results[1]);
    out.Result("done", 1);
  });
  EXPECT_EQ(end.exitCode, 0) << end.text;
  EXPECT_EQ(end.Result("done"), 1) << end.text;
  EXPECT_EQ(end.Result("walker 0"), 0) << end.text;
  EXPECT_EQ(end.Result("walker 1"), 0) << end.text;
}

}  // namespace
}  // namespace local_crash
