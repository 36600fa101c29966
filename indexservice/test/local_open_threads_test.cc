// One local database and its dictionary opened and closed through the
// root by several threads at once: a look-up that finds the base open
// links it, the last unget closes it, and the next look-up opens it anew.
// The open runs outside the root's section, so the root's section never
// waits for a base's or dictionary's lock.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "examples/local_database/classes.h"
#include "inc/nxbase.h"
#include "inc/nxroot.h"
#include "indexservice/test/local_objects_child.h"

namespace local_crash {
namespace {

constexpr int kThreads = 4;
constexpr int kRounds = 12;

// The base the threads hold at one moment: every hold that overlaps
// another must have been given the same base.
class Holds {
 public:
  // False when base differs from the one the other holders were given.
  bool Take(NxBase* base) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (holders_++ == 0) current_ = base;
    return current_ == base;
  }
  void Give() {
    std::lock_guard<std::mutex> hold(mutex_);
    --holders_;
  }

 private:
  std::mutex mutex_;
  int holders_ = 0;
  NxBase* current_ = nullptr;
};

// One thread's rounds: the dictionary and the database through the root,
// a look at the base, both given back. The first failure, or 0.
int OpenAndClose(Holds& holds, std::string& failure) {
  NxRoot* root = *NxBase::NIXO();
  for (int round = 0; round < kRounds; ++round) {
    NxClassDict* dict = nullptr;
    int rc = root->GetDictionary(NxString("LOCAL"), example::SchemaName(), 1, dict, NxOPEN_RW,
                                 nullptr);
    if (rc < 0) {
      failure = "GetDictionary";
      return rc;
    }
    NxBase* base = nullptr;
    rc = root->GetBase(NxString("LOCAL"), NxString(kDatabaseName), 1, base, NxOPEN_RW, dict);
    if (rc < 0) {
      failure = "GetBase";
    } else if (base->GetState() != NxOPENED) {
      failure = "a base handed out unopened";
      rc = -1;
    } else if (!holds.Take(base)) {
      failure = "two bases open at once for one database";
      rc = -1;
    } else {
      holds.Give();
    }
    if (base != nullptr) {
      const int unget = root->UngetBase(base);
      if (rc >= 0 && unget < 0) {
        failure = "UngetBase";
        rc = unget;
      }
    }
    const int ungetDict = root->UngetDictionary(dict);
    if (rc >= 0 && ungetDict < 0) {
      failure = "UngetDictionary";
      rc = ungetDict;
    }
    if (rc < 0) return rc;
  }
  return 0;
}

class LocalOpenThreads : public LocalSessionTest {
 protected:
  LocalOpenThreads() : LocalSessionTest(ExampleSchema(), &RegisterFactoryTab) {}
};

TEST_F(LocalOpenThreads, OpensAndClosesOfOneDatabaseRaceOnSeveralThreads) {
  ChildEnd end = RunChild([&](int fd) {
    Lines out(fd);
    registerFactories_(stamps_);
    Session session(schema_);
    if (!out.Ok("Start", session.Start(config_))) return;
    Holds holds;
    std::vector<int> results(kThreads, 0);
    std::vector<std::string> failures(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] { results[t] = OpenAndClose(holds, failures[t]); });
    }
    for (std::thread& t : threads) t.join();
    for (int t = 0; t < kThreads; ++t) {
      out.Check(results[t] >= 0, "thread " + std::to_string(t) + ": " + failures[t] +
                                     " returned " + std::to_string(results[t]));
    }
    NxRoot* root = *NxBase::NIXO();
    out.Result("database open", root->IsOpen(NxString("LOCAL"), NxString(kDatabaseName),
                                             static_cast<NxBase**>(nullptr)));
    // The database opens again alone, with what the threads left.
    out.Ok("Open", session.Open());
    NoteSession(out, session);
    out.Ok("Stop", session.Stop());
    out.Result("done", 1);
  });
  // A race or lock-order report of the sanitizer ends the child early.
  EXPECT_EQ(end.exitCode, 0) << end.text;
  EXPECT_EQ(end.Result("done"), 1) << end.text;
  EXPECT_EQ(end.Result("database open"), 0) << end.text;
}

}  // namespace
}  // namespace local_crash
