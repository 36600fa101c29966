// An application's database used through the server program on loopback
// with the same calls as a local one: the example's Item and Link stored,
// loaded and deleted in transactions of a kernel in client mode, and the
// files checked by a local kernel once the server has stopped.
//
// Every client kernel runs in a child process of its own: a process has
// one kernel, and the example's factory table binds to the stamps of the
// first dictionary the process opens.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iterator>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "clientserver/service_codes.h"
#include "clientserver/test/cutting_relay.h"
#include "clientserver/test/example_kernel.h"
#include "clientserver/test/item_records.h"
#include "clientserver/test/server_process.h"
#include "examples/local_database/classes.h"
#include "inc/nxallset.h"
#include "inc/nxbase.h"
#include "inc/nxerror.h"
#include "inc/nxlock.h"
#include "inc/nxnote.h"
#include "inc/nxondemand.h"
#include "inc/nxwatch.h"
#include "inc/nxroot.h"
#include "inc/nxtransaction.h"
#include "inc/nxtransres.h"
#include "inc/nxtxnmodel.h"
#include "nxcore/test/config/config_test_util.h"
#include "nxcore/test/kernel/kernel_test_util.h"
#include "transport/test/tls_test_files.h"

namespace {

using example::Item;
using example::Link;

using nxtest::ExampleKernel;

using nxtest::HoldsSeed;
using nxtest::StoreItem;

// Stores a new item of `seed` in base's current transaction, its reference
// noted under the seed: 0 or the failure.
int StoreNoted(NxBase* base, u32 seed, std::map<u32, NxRef>& stored) {
  int rc = 0;
  Item* item = StoreItem(base, seed, rc);
  if (item != nullptr) {
    (void)item->GetRef(stored[seed]);
    (void)item->Forget();
  }
  return rc;
}

// The references of objects, each forgotten once its reference is taken.
template <class T>
std::vector<NxRef> ForgetAll(const std::vector<T*>& objects) {
  std::vector<NxRef> refs;
  for (T* object : objects) {
    NxRef ref;
    (void)object->GetRef(ref);
    refs.push_back(ref);
    (void)object->Forget();
  }
  return refs;
}

// What the object ref reaches in base, field by field: "item N text",
// "link label -> N", or "none" when it cannot be loaded.
std::string Describe(NxBase* base, const NxRef& ref) {
  NxOnDemand handle(ref, base);
  NxObject* object = nullptr;
  if (handle.Get(object) < 0 || object == nullptr) return "none";
  std::string text = "?";
  if (auto* item = dynamic_cast<Item*>(object)) {
    text = "item " + std::to_string(item->number) + " " + item->text.StrGet();
  } else if (auto* link = dynamic_cast<Link*>(object)) {
    NxObject* target = nullptr;
    text = std::string("link ") + link->label.StrGet() + " -> ";
    if (link->item.Get(target) >= 0 && target != nullptr) {
      auto* reached = dynamic_cast<Item*>(target);
      text += reached != nullptr ? std::to_string(reached->number) : "?";
      (void)link->item.Unget(target);
    } else {
      text += "none";
    }
  }
  (void)handle.Unget(object);
  return text;
}

// The example's graph in nested transactions: four items and, in an
// inner level that commits, links to the first and the third; in an inner
// level that aborts, one more item. The references of all seven in that
// order, or none on a failure (with its step in rc).
std::vector<NxRef> StoreGraph(NxBase* base, int& rc) {
  std::vector<NxObject*> objects;
  auto keep = [&](NxObject* object) {
    if (object != nullptr) objects.push_back(object);
    return object != nullptr;
  };
  auto done = [&](int failed) {
    rc = failed;
    std::vector<NxRef> refs = ForgetAll(objects);
    if (failed < 0) refs.clear();
    return refs;
  };
  if (base->BeginTransaction(nullptr) < 0) return done(-1);
  std::vector<Item*> items;
  for (u32 seed = 31; seed <= 34; ++seed) {
    items.push_back(StoreItem(base, seed, rc));
    if (!keep(items.back())) return done(-2);
  }
  if (base->BeginTransaction(nullptr) < 0) return done(-3);
  for (u32 k = 0; k < 2; ++k) {
    auto* link = new Link();
    link->label = NxString(("to item " + std::to_string(2 * k)).c_str());
    link->item = items[2 * k];
    int stored = link->Assign(base);
    if (stored >= 0) stored = link->Store();
    if (stored < 0) {
      (void)link->Forget();
      return done(-4);
    }
    keep(link);
  }
  if (base->CommitTransaction() < 0) return done(-5);
  if (base->BeginTransaction(nullptr) < 0) return done(-6);
  if (!keep(StoreItem(base, 39, rc))) return done(-7);
  if (base->AbortTransaction() < 0) return done(-8);
  if (base->CommitTransaction() < 0) return done(-9);
  return done(0);
}

// The descriptions of refs, each by its reference and by its id alone.
std::vector<std::string> DescribeAll(NxBase* base, const std::vector<NxRef>& refs) {
  std::vector<std::string> texts;
  for (const NxRef& ref : refs) {
    NxRef byId = ref;
    byId.oid.B = 0;
    texts.push_back(Describe(base, ref));
    texts.push_back(Describe(base, byId));
  }
  return texts;
}

using nxtest::ReadLines;
using nxtest::WriteLines;

// Runs steps with the base's transaction in its batch form, where stores
// and deletes stay on the client until the commit writes them; the shadow
// form comes back after (a level left open keeps the batch form).
int InBatchForm(NxBase* base, const std::function<int(NxTransaction&)>& steps) {
  NxTransaction* txn = base->DefaultTransaction();
  if (txn == nullptr) return ERR_NX_TRANSACTION_NO_RESOURCE;
  int rc = txn->SetUseShadowIndexes(0);
  if (rc >= 0) rc = steps(*txn);
  const int back = txn->SetUseShadowIndexes(1);
  return rc < 0 ? rc : back;
}

// Runs steps in a batch level opened inside the base's running
// transaction, which the level's commit (or abort) ends. The transaction
// must allow batch levels (its model).
int InBatchLevel(NxTransaction& txn, bool commit, const std::function<int()>& steps) {
  int rc = txn.SetUseShadowIndexes(0);
  if (rc >= 0) rc = txn.Begin();
  if (rc < 0) return rc;
  rc = steps();
  const int ended = rc >= 0 && commit ? txn.Commit() : txn.Abort();
  return rc < 0 ? rc : ended;
}

// A new item of `seed` and a link labelled `label` to it, stored whole from
// the link in base's current transaction: the two references (item, link).
int StoreLinkedItem(NxBase* base, u32 seed, const char* label, std::vector<NxRef>& refs) {
  auto* item = new Item();
  item->Fill(seed);
  auto* link = new Link();
  link->label = NxString(label);
  int rc = item->Assign(base);
  link->item = item;  // the item's id, once it has one
  if (rc >= 0) rc = link->Assign(base);
  if (rc >= 0) rc = link->Store(NxDEEP);
  for (NxObject* object : {static_cast<NxObject*>(item), static_cast<NxObject*>(link)}) {
    NxRef ref;
    (void)object->GetRef(ref);
    refs.push_back(ref);
  }
  (void)link->Forget();
  (void)item->Forget();
  return rc;
}

// Deletes the object ref reaches in base's current transaction.
int DeleteObject(NxBase* base, const NxRef& ref) {
  NxOnDemand handle(ref, base);
  return handle.Delete();
}

// Changes written as collections: a batch of two items; a batch that
// deletes the first of them and stores a third; a batch of a fourth that
// aborts; and, in one transaction that allows batch levels, a batch level
// of a fifth that aborts, one of a sixth that commits, and a seventh item
// stored whole from a link to it. The references of the seven items and
// the link in that order, or none on a failure (with its step in rc).
std::vector<NxRef> StoreCollected(NxBase* base, int& rc) {
  std::vector<NxRef> refs;
  auto store = [&](u32 seed) {
    int stored = 0;
    Item* item = StoreItem(base, seed, stored);
    if (item != nullptr) refs.push_back(ForgetAll(std::vector<Item*>{item}).front());
    return stored;
  };
  auto failed = [&](int step, int answer) {
    std::fprintf(stderr, "collected changes, step %d -> %d\n", step, answer);
    rc = answer < 0 ? answer : -1;
    refs.clear();
    return refs;
  };
  int r = InBatchForm(base, [&](NxTransaction& txn) {
    int step = txn.Begin();
    if (step >= 0) step = store(41);
    if (step >= 0) step = store(42);
    return step >= 0 ? txn.Commit() : step;
  });
  if (r < 0) return failed(1, r);
  r = InBatchForm(base, [&](NxTransaction& txn) {
    int step = txn.Begin();
    if (step >= 0) step = DeleteObject(base, refs[0]);
    if (step >= 0) step = store(43);
    return step >= 0 ? txn.Commit() : step;
  });
  if (r < 0) return failed(2, r);
  r = InBatchForm(base, [&](NxTransaction& txn) {
    int step = txn.Begin();
    if (step >= 0) step = store(44);
    return step >= 0 ? txn.Abort() : step;
  });
  if (r < 0) return failed(3, r);
  NxTransaction* txn = base->DefaultTransaction();
  NxTransactionModelSpec nesting(NX_TXN_PROPS_ALLOW_BATCH_NESTING);
  r = txn->SetTransactionModel(&nesting);
  if (r >= 0) r = txn->Begin();
  if (r >= 0) r = InBatchLevel(*txn, false, [&] { return store(45); });
  if (r >= 0) r = InBatchLevel(*txn, true, [&] { return store(46); });
  if (r >= 0) r = StoreLinkedItem(base, 47, "whole", refs);
  if (r >= 0) r = txn->Commit();
  (void)txn->SetTransactionModel(nullptr);
  if (r < 0) return failed(4, r);
  rc = 0;
  return refs;
}

// The descriptions StoreCollected's objects have once it ran.
std::vector<std::string> CollectedAsStored() {
  std::vector<std::string> texts;
  for (u32 seed = 41; seed <= 47; ++seed) {
    const bool kept = seed != 41 && seed != 44 && seed != 45;
    const std::string text = kept ? "item " + std::to_string(seed) + " " + Item::TextFor(seed) : "none";
    texts.insert(texts.end(), {text, text});
  }
  texts.insert(texts.end(), {"link whole -> 47", "link whole -> 47"});
  return texts;
}

class ServedApplication : public ::testing::Test {
 protected:
  void SetUp() override {
    made_ = nxtest::MakeItemsInChild(Config("maker.cfg", ""), Path("items_db"), kMade, RefsFile());
    ASSERT_EQ(kMade, made_.size());
    StartServer();
  }
  void StartServer(const std::string& port = "", const std::string& more = "") {
    server_ = std::make_unique<nxtest::ServerProcess>(
        NX_SERVER_PROGRAM, port, "databaseDirectory=" + dir_.path() + "\n" + more,
        "defaultModulePath=" NX_CLIENTSERVER_MODULE_DIR "\n");
    ASSERT_TRUE(server_->WaitFor("Running on service " + server_->port + "."))
        << server_->Output();
  }
  // The server started again at its most verbose level, where its trace
  // lists the header of every request.
  void StartTracingServer() {
    ASSERT_EQ(0, server_->StopWith(SIGTERM));
    StartServer("", "verboseMode=16\n");
  }
  std::string Path(const std::string& name) const { return dir_.path() + "/" + name; }

  // A configuration file; one that already says the same is left as it is,
  // for a client started before may be reading it.
  std::string Config(const std::string& name, const std::string& more) {
    const std::string text = nxtest::ModuleConfig("databaseDirectory=" + dir_.path() + "\n" + more,
                                                  NX_CLIENTSERVER_MODULE_DIR);
    if (dir_.Read(name) == text) return Path(name);
    return dir_.Write(name, text);
  }
  // The configuration of a client kernel that reaches the server as "shop"
  // (through the port `via` when one is given).
  std::string ClientConfig(const std::string& via = "") {
    return Config("client.cfg", "[servers\\shop]\nname=127.0.0.1\nservice=" +
                                    (via.empty() ? server_->port : via) + "\n" + clientSecurity_);
  }
  // The client's transport settings in its section of the server.
  std::string clientSecurity_ = "transportSecurity=plain\n";
  // Runs body with a client kernel's database in a child process: body's
  // answer (0 on success), or 200 when the database did not open.
  int AsClient(const std::function<int(ExampleKernel&)>& body) {
    const std::string config = ClientConfig();
    return nxtest::InChild([&] {
      ExampleKernel kernel(config, "shop", Path(example::SchemaName().StrGet()), Path("items_db"));
      if (kernel.rc < 0) {
        std::fprintf(stderr, "client: %s -> %d\n", kernel.stage, kernel.rc);
        return 200;
      }
      return body(kernel);
    });
  }
  // Starts body with a client kernel's database in a child process of its
  // own: the child's id, to be reaped.
  pid_t AsClientInBackground(const std::function<int(ExampleKernel&)>& body,
                             const std::string& via = "") {
    return nxtest::StartClientKernel(ClientConfig(via), "shop", Path(example::SchemaName().StrGet()),
                                     Path("items_db"), body);
  }
  // The child's exit code, or -1 when it did not end by itself.
  static int Reap(pid_t child) {
    int status = 0;
    if (child <= 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  }
  // Runs body with a local kernel on the files (the server stopped first).
  int Locally(const std::function<int(ExampleKernel&)>& body) {
    const std::string config = Config("local.cfg", "");
    return nxtest::InChild([&] {
      ExampleKernel kernel(config, "LOCAL", example::SchemaName().StrGet(), Path("items_db"));
      if (kernel.rc < 0) {
        std::fprintf(stderr, "local: %s -> %d\n", kernel.stage, kernel.rc);
        return 200;
      }
      return body(kernel);
    });
  }
  void StopServer() { ASSERT_EQ(0, server_->StopWith(SIGTERM)) << server_->Output(); }

  // Runs `make` once through the server and once by a local kernel on the
  // same files (the server stopped), then reads both sets of objects back
  // field by field, each by its reference and by its id alone: through a
  // local kernel and, started again, through the server. Every reading
  // is `expected`, one line for each reference and for each id.
  void ExpectServedAsLocal(const std::function<std::vector<NxRef>(NxBase*, int&)>& make,
                           const std::vector<std::string>& expected) {
    const std::string refs = RefsFile();
    auto run = [&](ExampleKernel& kernel) {
      int rc = 0;
      const std::vector<NxRef> made = make(kernel.base(), rc);
      STEP(1, rc);
      return WriteRefs(refs, made);
    };
    ASSERT_EQ(0, AsClient(run)) << server_->Output();
    const std::vector<NxRef> served = ReadRefs();
    ASSERT_EQ(expected.size(), 2 * served.size());
    StopServer();
    ASSERT_EQ(0, Locally(run));
    const std::vector<NxRef> local = ReadRefs();
    ASSERT_EQ(served.size(), local.size());
    const std::string servedText = Path("served.txt");
    const std::string localText = Path("local.txt");
    auto describe = [&](ExampleKernel& kernel) {
      const int failed = WriteLines(servedText, DescribeAll(kernel.base(), served));
      return failed != 0 ? failed : WriteLines(localText, DescribeAll(kernel.base(), local));
    };
    ASSERT_EQ(0, Locally(describe));
    EXPECT_EQ(expected, ReadLines(localText));
    EXPECT_EQ(ReadLines(localText), ReadLines(servedText));
    StartServer();
    ASSERT_EQ(0, AsClient(describe)) << server_->Output();
    EXPECT_EQ(expected, ReadLines(localText)) << "through the server";
    EXPECT_EQ(ReadLines(localText), ReadLines(servedText)) << "through the server";
  }

  // References handed from a child to the test.
  std::string RefsFile() const { return Path("refs.bin"); }
  static int WriteRefs(const std::string& file, const std::vector<NxRef>& refs) {
    return nxtest::WriteRefs(file, refs);
  }
  std::vector<NxRef> ReadRefs() const { return nxtest::ReadRefs(RefsFile()); }

  // The items the maker stored, of seeds 1 to kMade.
  static constexpr u32 kMade = 3;
  std::vector<NxRef> made_;
  nxtest::TempDir dir_;
  std::unique_ptr<nxtest::ServerProcess> server_;
};

// The dictionary's open makes the bucket proxy of each class through the
// server; an item is then found by its reference and by its id alone,
// before and after the database is closed and opened again.
TEST_F(ServedApplication, ItemsAreLoadedThroughTheServerByReferenceAndByIdBeforeAndAfterAReopen) {
  const std::vector<NxRef> made = made_;
  EXPECT_EQ(0, AsClient([&](ExampleKernel& kernel) {
    for (int pass = 0; pass < 2; ++pass) {
      if (pass == 1) {
        kernel.Close();
        kernel.Open("shop", Path("items_db"));
        STEP(1, kernel.rc);
      }
      for (u32 i = 0; i < made.size(); ++i) {
        NxRef byId = made[i];
        byId.oid.B = 0;
        for (const NxRef& ref : {made[i], byId}) {
          const int held = HoldsSeed(kernel.base(), ref, i + 1);
          STEP(2, held);
          if (held != 1) return 3;
        }
      }
    }
    return 0;
  })) << server_->Output();
}

// Items stored in a transaction through the server and one of the maker's
// deleted in another are in the files, and the deleted one is gone: read
// by a local kernel once the server has stopped.
TEST_F(ServedApplication, ItemsStoredAndDeletedThroughTheServerAreInTheFilesAfterItStops) {
  const std::string refs = RefsFile();
  const NxRef gone = made_[1];
  ASSERT_EQ(0, AsClient([&](ExampleKernel& kernel) {
    NxBase* base = kernel.base();
    int rc = 0;
    STEP(1, base->BeginTransaction(nullptr));
    std::vector<Item*> items;
    for (u32 seed = 11; seed <= 13; ++seed) {
      items.push_back(StoreItem(base, seed, rc));
      STEP(2, rc);
    }
    STEP(3, base->CommitTransaction());
    const std::vector<NxRef> stored = ForgetAll(items);
    STEP(4, base->BeginTransaction(nullptr));
    NxOnDemand handle(gone, base);
    NxObject* object = nullptr;
    STEP(5, handle.Get(object));
    STEP(6, object->Delete());
    STEP(7, base->CommitTransaction());
    return WriteRefs(refs, stored);
  })) << server_->Output();
  const std::vector<NxRef> stored = ReadRefs();
  ASSERT_EQ(3u, stored.size());
  StopServer();
  const std::vector<NxRef> made = made_;
  EXPECT_EQ(0, Locally([&](ExampleKernel& kernel) {
    for (u32 i = 0; i < stored.size(); ++i) {
      if (HoldsSeed(kernel.base(), stored[i], 11 + i) != 1) return 1;
    }
    if (HoldsSeed(kernel.base(), made[0], 1) != 1) return 2;
    return HoldsSeed(kernel.base(), gone, 2) < 0 ? 0 : 3;
  }));
}

// A store outside any transaction runs on the server in a storage
// transaction of its own: the item is kept, and the database opens again,
// through the server and locally, with its object count in the files
// agreeing with its extent (it was short of the item before).
TEST_F(ServedApplication, AnItemStoredOutsideATransactionIsKeptAndTheDatabaseOpensAgain) {
  const std::string refs = RefsFile();
  ASSERT_EQ(0, AsClient([&](ExampleKernel& kernel) {
    int rc = 0;
    Item* item = StoreItem(kernel.base(), 41, rc);
    STEP(1, rc);
    return WriteRefs(refs, ForgetAll(std::vector<Item*>{item}));
  })) << server_->Output();
  const std::vector<NxRef> stored = ReadRefs();
  ASSERT_EQ(1u, stored.size());
  EXPECT_EQ(0, AsClient([&](ExampleKernel& kernel) {
    return HoldsSeed(kernel.base(), stored[0], 41) == 1 ? 0 : 1;
  })) << server_->Output();
  StopServer();
  EXPECT_EQ(0, Locally([&](ExampleKernel& kernel) {
    return HoldsSeed(kernel.base(), stored[0], 41) == 1 ? 0 : 1;
  }));
}

// Nested transactions through the server: what an inner level committed
// goes with the outermost commit, what an inner level aborted does not.
TEST_F(ServedApplication, AnInnerCommitIsKeptAndAnInnerAbortDroppedByTheOutermostCommit) {
  const std::string refs = RefsFile();
  ASSERT_EQ(0, AsClient([&](ExampleKernel& kernel) {
    NxBase* base = kernel.base();
    int rc = 0;
    std::vector<Item*> items;
    STEP(1, base->BeginTransaction(nullptr));
    items.push_back(StoreItem(base, 21, rc));
    STEP(2, rc);
    STEP(3, base->BeginTransaction(nullptr));
    items.push_back(StoreItem(base, 22, rc));
    STEP(4, rc);
    STEP(5, base->CommitTransaction());
    STEP(6, base->BeginTransaction(nullptr));
    items.push_back(StoreItem(base, 23, rc));
    STEP(7, rc);
    STEP(8, base->AbortTransaction());
    STEP(9, base->CommitTransaction());
    const std::vector<NxRef> stored = ForgetAll(items);
    return WriteRefs(refs, stored);
  })) << server_->Output();
  const std::vector<NxRef> stored = ReadRefs();
  ASSERT_EQ(3u, stored.size());
  StopServer();
  EXPECT_EQ(0, Locally([&](ExampleKernel& kernel) {
    if (HoldsSeed(kernel.base(), stored[0], 21) != 1) return 1;
    if (HoldsSeed(kernel.base(), stored[1], 22) != 1) return 2;
    return HoldsSeed(kernel.base(), stored[2], 23) < 0 ? 0 : 3;
  }));
}

// The same graph stored through the server and by a local kernel reads
// back alike, field by field, by reference and by id: through a local
// kernel and, started again, through the server.
TEST_F(ServedApplication, AGraphStoredThroughTheServerReadsBackAsTheSameGraphStoredLocally) {
  // The graph as a local run has it: the links reach the first and the
  // third item, the aborted item is not there.
  std::vector<std::string> expected;
  for (u32 seed = 31; seed <= 34; ++seed) {
    const std::string text = "item " + std::to_string(seed) + " " + Item::TextFor(seed);
    expected.insert(expected.end(), {text, text});
  }
  for (const char* text : {"link to item 0 -> 31", "link to item 2 -> 33", "none"}) {
    expected.insert(expected.end(), {text, text});
  }
  ExpectServedAsLocal(StoreGraph, expected);
}

// What a committing client tells the test over its pipe: the two items a
// transaction stored before its commit was asked, then the commit's answer.
struct CommitNote {
  u32 round = 0;
  i32 answer = 1;  // 1: about to commit
  NxRef refs[2];
};

// The server killed while a client commits transaction after transaction:
// every commit the client saw answered is in the files whole, the one in
// flight is there whole or not at all, and its commit answered the lost
// connection.
TEST_F(ServedApplication, CommitsAnsweredBeforeTheServerIsKilledAreKeptWholeAndTheOneInFlightIsAllOrNothing) {
  constexpr u32 kAcknowledged = 5;
  constexpr u32 kRounds = 200;  // the client gives up after as many
  int fds[2];
  ASSERT_EQ(0, ::pipe(fds));
  const std::string config = ClientConfig();
  const std::string dictionary = Path(example::SchemaName().StrGet());
  const std::string database = Path("items_db");
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    ::close(fds[0]);
    ExampleKernel kernel(config, "shop", dictionary, database);
    if (kernel.rc < 0) _exit(100);
    NxBase* base = kernel.base();
    for (u32 round = 1; round <= kRounds; ++round) {
      CommitNote note;
      note.round = round;
      int rc = base->BeginTransaction(nullptr);
      for (u32 k = 0; rc >= 0 && k < 2; ++k) {
        Item* item = StoreItem(base, 1000 + 2 * round + k, rc);
        if (item != nullptr) {
          (void)item->GetRef(note.refs[k]);
          (void)item->Forget();
        }
      }
      if (rc >= 0 && ::write(fds[1], &note, sizeof note) != sizeof note) _exit(101);
      if (rc >= 0) rc = base->CommitTransaction();
      note.answer = rc;
      if (::write(fds[1], &note, sizeof note) != sizeof note) _exit(102);
      if (rc < 0) break;
    }
    ::close(fds[1]);
    std::fflush(nullptr);
    _exit(0);
  }
  ::close(fds[1]);
  ASSERT_GT(child, 0);
  std::vector<CommitNote> answered;
  CommitNote inFlight;
  bool killed = false;
  bool ended = false;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!ended && std::chrono::steady_clock::now() < end) {
    pollfd wait = {fds[0], POLLIN, 0};
    if (::poll(&wait, 1, 200) <= 0) continue;
    CommitNote note;
    const ssize_t got = ::read(fds[0], &note, sizeof note);
    if (got != static_cast<ssize_t>(sizeof note)) {
      ended = true;
      break;
    }
    if (note.answer == 1) {
      inFlight = note;
      continue;
    }
    if (note.answer < 0) {
      inFlight = note;
      ended = true;
      break;
    }
    answered.push_back(note);
    if (answered.size() == kAcknowledged && !killed) {
      ASSERT_EQ(-1, server_->StopWith(SIGKILL));
      ASSERT_TRUE(server_->Signalled());
      killed = true;
    }
  }
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(killed);
  ASSERT_TRUE(ended) << "the client's commit after the kill did not end";
  EXPECT_EQ(ERR_NXC_DISCONNECT, inFlight.answer);
  ASSERT_GE(answered.size(), kAcknowledged);
  // Started again, the server serves every answered commit whole.
  StartServer();
  const std::string texts = Path("kept.txt");
  ASSERT_EQ(0, AsClient([&](ExampleKernel& kernel) {
    std::vector<std::string> lines;
    for (const CommitNote& note : answered) {
      for (u32 k = 0; k < 2; ++k) {
        lines.push_back(std::to_string(HoldsSeed(kernel.base(), note.refs[k], 1000 + 2 * note.round + k)));
      }
    }
    for (u32 k = 0; k < 2; ++k) {
      lines.push_back(std::to_string(
          HoldsSeed(kernel.base(), inFlight.refs[k], 1000 + 2 * inFlight.round + k) == 1 ? 1 : 0));
    }
    return WriteLines(texts, lines);
  })) << server_->Output();
  const std::vector<std::string> lines = ReadLines(texts);
  ASSERT_EQ(2 * answered.size() + 2, lines.size());
  for (size_t i = 0; i < 2 * answered.size(); ++i) EXPECT_EQ("1", lines[i]) << "item " << i;
  EXPECT_EQ(lines[lines.size() - 2], lines.back()) << "the commit in flight was kept in part";
}

using nxtest::AwaitSignal;
using nxtest::Signal;

// Two clients of the server on one item: A's write lock refuses B's until
// A has committed its change and let the item go with the lock (a lock
// outlasts the commit that changed the object); B then reads A's values,
// and the server takes B's watch of the item.
TEST_F(ServedApplication, AWriteLockOfOneClientHoldsOffAnothersUntilItCommitsAndLetsGoAndTheOtherReadsTheNewValues) {
  int locked[2], committed[2], tried[2];
  ASSERT_EQ(0, ::pipe(locked));
  ASSERT_EQ(0, ::pipe(committed));
  ASSERT_EQ(0, ::pipe(tried));
  const NxRef item = made_[0];
  const NxLockSpec write(NxLK_WRITEvWRITE, NxFLAT);
  const int a = AsClientInBackground([&](ExampleKernel& kernel) {
    NxBase* base = kernel.base();
    STEP(1, base->BeginTransaction(nullptr));
    NxOnDemand handle(item, base);
    NxObject* object = nullptr;
    STEP(2, handle.Get(object, &write));
    auto* mine = static_cast<Item*>(object);
    mine->Fill(77);
    STEP(3, mine->Store());
    if (!Signal(locked[1]) || !AwaitSignal(tried[0])) return 4;
    STEP(5, base->CommitTransaction());
    STEP(6, handle.Unget(object, &write));
    return Signal(committed[1]) ? 0 : 7;
  });
  const int b = AsClientInBackground([&](ExampleKernel& kernel) {
    NxBase* base = kernel.base();
    if (!AwaitSignal(locked[0])) return 1;
    STEP(2, base->BeginTransaction(nullptr));
    NxOnDemand handle(item, base);
    NxObject* object = nullptr;
    const int refused = handle.Get(object, &write);
    if (refused != ERR_NX_OBJECT_LOCKED) {
      std::fprintf(stderr, "B's lock while A holds it: %d\n", refused);
      return 3;
    }
    if (!Signal(tried[1]) || !AwaitSignal(committed[0])) return 4;
    STEP(5, handle.Get(object, &write));
    auto* seen = static_cast<Item*>(object);
    STEP(6, seen->Refresh());
    if (!seen->Matches(77)) return 7;
    const NxWatchSpec watch(NxWATCH_STORE, NxFLAT);
    STEP(8, seen->Watch(&watch));
    STEP(9, base->CommitTransaction());
    (void)handle.Unget(object);
    return 0;
  });
  EXPECT_EQ(0, Reap(a)) << server_->Output();
  EXPECT_EQ(0, Reap(b)) << server_->Output();
  for (int* fds : {locked, committed, tried}) {
    ::close(fds[0]);
    ::close(fds[1]);
  }
}

// What a watch callback saw, kept for the test's checks.
class WatchCallback : public NxCallback {
 public:
  int Seen(NxObjectNote* note) {
    kind.store(note->kind);
    object = note->object;
    onEventThread.store(std::this_thread::get_id() != mainThread);
    notes.fetch_add(1);
    return 0;
  }
  // Waits, at most ten seconds, for the first note.
  bool AwaitNote() const {
    for (int i = 0; i < 1000 && notes.load() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return notes.load() != 0;
  }

  const std::thread::id mainThread = std::this_thread::get_id();
  std::atomic<int> notes{0};
  std::atomic<u16> kind{0};
  std::atomic<bool> onEventThread{false};
  NxRef object;
};

// One client watches an item through the server and another changes it
// and commits: the watcher's callback runs on its event reader, with the
// item's reference and the kind of change its watch asked for (an update
// watch of another client's store is an update whose record refreshes
// the watcher's copy), and the server's trace names the notification.
TEST_F(ServedApplication, AWatchingClientIsToldOfAnotherClientsChangeOnItsEventThread) {
  ASSERT_EQ(0, server_->StopWith(SIGTERM));
  StartServer("", "verboseMode=5\n");
  const NxRef item = made_[0];
  for (const u16 mode : {static_cast<u16>(NxWATCH_STORE), static_cast<u16>(NxWATCH_UPDATE)}) {
    SCOPED_TRACE(mode);
    int watching[2], changed[2];
    ASSERT_EQ(0, ::pipe(watching));
    ASSERT_EQ(0, ::pipe(changed));
    const int b = AsClientInBackground([&](ExampleKernel& kernel) {
      NxBase* base = kernel.base();
      STEP(1, base->BeginTransaction(nullptr));
      NxOnDemand handle(item, base);
      NxObject* object = nullptr;
      const NxLockSpec none(NxLK_NONE, NxFLAT);
      STEP(2, handle.Get(object, &none));
      WatchCallback callback;
      const NxWatchSpec watch(mode, NxFLAT,
                              NxMethodRef(&callback, static_cast<NxFuncCallback>(&WatchCallback::Seen)));
      STEP(3, object->Watch(&watch));
      if (!Signal(watching[1]) || !AwaitSignal(changed[0])) return 4;
      if (!callback.AwaitNote()) return 5;
      if (!callback.onEventThread.load()) return 6;
      if (!(callback.object.oid == item.oid)) return 7;
      const u16 expected = mode == NxWATCH_UPDATE ? NxWATCH_UPDATE : NxWATCH_STORE;
      if (callback.kind.load() != expected) {
        std::fprintf(stderr, "kind %u\n", callback.kind.load());
        return 8;
      }
      // An update's record refreshed the object the watcher holds.
      if (mode == NxWATCH_UPDATE && !static_cast<Item*>(object)->Matches(90 + mode)) return 9;
      STEP(10, base->CommitTransaction());
      (void)handle.Unget(object);
      return 0;
    });
    // One open at a time: the second starts once the first watches.
    ASSERT_TRUE(AwaitSignal(watching[0])) << server_->Output();
    const int a = AsClientInBackground([&](ExampleKernel& kernel) {
      NxBase* base = kernel.base();
      STEP(2, base->BeginTransaction(nullptr));
      NxOnDemand handle(item, base);
      NxObject* object = nullptr;
      STEP(3, handle.Get(object));
      auto* mine = static_cast<Item*>(object);
      mine->Fill(90 + mode);
      STEP(4, mine->Store());
      STEP(5, base->CommitTransaction());
      (void)handle.Unget(object);
      return Signal(changed[1]) ? 0 : 6;
    });
    EXPECT_EQ(0, Reap(a)) << server_->Output();
    EXPECT_EQ(0, Reap(b)) << server_->Output();
    EXPECT_TRUE(server_->Has("\tNotify of ")) << server_->Output();
    for (int* fds : {watching, changed}) {
      ::close(fds[0]);
      ::close(fds[1]);
    }
  }
}

// While the operator's external backup runs, a client's commits leave the
// data file as it was (they wait in the recovery file); the backup's end
// brings them into it, and they are there for a local kernel afterwards.
TEST_F(ServedApplication, CommitsDuringAnExternalBackupReachTheDataFileOnlyWhenItEnds) {
  const std::string database = Path("items_db");
  const std::string dataFile = "items_db/objects.dat";
  ASSERT_TRUE(server_->Say("BeginExternalBackup=" + database));
  ASSERT_TRUE(server_->WaitFor("External backup is enabled on database " + database, 10))
      << server_->Output();
  const std::string before = dir_.Read(dataFile);
  ASSERT_FALSE(before.empty());
  const std::string refs = RefsFile();
  ASSERT_EQ(0, AsClient([&](ExampleKernel& kernel) {
    NxBase* base = kernel.base();
    int rc = 0;
    std::vector<Item*> items;
    for (u32 seed = 71; seed <= 73; ++seed) {
      STEP(1, base->BeginTransaction(nullptr));
      items.push_back(StoreItem(base, seed, rc));
      STEP(2, rc);
      STEP(3, base->CommitTransaction());
    }
    return WriteRefs(refs, ForgetAll(items));
  })) << server_->Output();
  const std::vector<NxRef> stored = ReadRefs();
  ASSERT_EQ(3u, stored.size());
  EXPECT_TRUE(dir_.Read(dataFile) == before) << "the data file changed during the backup";
  ASSERT_TRUE(server_->Say("EndExternalBackup=" + database));
  ASSERT_TRUE(server_->WaitFor("External backup is disabled on database " + database, 10))
      << server_->Output();
  EXPECT_FALSE(dir_.Read(dataFile) == before) << "the commits did not reach the data file";
  StopServer();
  EXPECT_EQ(0, Locally([&](ExampleKernel& kernel) {
    for (u32 i = 0; i < stored.size(); ++i) {
      if (HoldsSeed(kernel.base(), stored[i], 71 + i) != 1) return static_cast<int>(i + 1);
    }
    return 0;
  }));
}

// The same with the backup begun, queried and ended by the client itself
// through its open database: its own commits meanwhile leave the data file
// as it was, and reach it when it ends.
TEST_F(ServedApplication, AClientsExternalBackupHoldsItsCommitsOutOfTheDataFileUntilItEnds) {
  const std::string dataFile = "items_db/objects.dat";
  const std::string refs = RefsFile();
  ASSERT_EQ(0, AsClient([&](ExampleKernel& kernel) {
    NxBase* base = kernel.base();
    int rc = 0;
    STEP(1, base->IsExternalBackupRunning() == 0 ? 0 : -1);
    STEP(2, base->BeginExternalBackup());
    STEP(3, base->IsExternalBackupRunning() > 0 ? 0 : -1);
    STEP(4, base->BeginExternalBackup() == ERR_NX_BACKUP_RUNNING ? 0 : -1);
    const std::string before = dir_.Read(dataFile);
    STEP(5, before.empty() ? -1 : 0);
    std::vector<Item*> items;
    for (u32 seed = 81; seed <= 83; ++seed) {
      STEP(6, base->BeginTransaction(nullptr));
      items.push_back(StoreItem(base, seed, rc));
      STEP(7, rc);
      STEP(8, base->CommitTransaction());
    }
    STEP(9, dir_.Read(dataFile) == before ? 0 : -1);  // the data file stayed still
    STEP(10, base->EndExternalBackup());
    STEP(11, base->IsExternalBackupRunning() == 0 ? 0 : -1);
    STEP(12, dir_.Read(dataFile) != before ? 0 : -1);  // the commits reached it
    return WriteRefs(refs, ForgetAll(items));
  })) << server_->Output();
  const std::vector<NxRef> stored = ReadRefs();
  ASSERT_EQ(3u, stored.size());
  StopServer();
  EXPECT_EQ(0, Locally([&](ExampleKernel& kernel) {
    for (u32 i = 0; i < stored.size(); ++i) {
      if (HoldsSeed(kernel.base(), stored[i], 81 + i) != 1) return static_cast<int>(i + 1);
    }
    return 0;
  }));
}

// Over TLS (the server's certificate checked against the test CA), the
// client stores, commits and reads its items as over plain loopback.
TEST_F(ServedApplication, ItemsAreStoredAndReadThroughTheServerOverTls) {
  nxtest::TempDir tlsDir;
  const sectest::TlsFiles files(tlsDir.path());
  ASSERT_EQ(0, server_->StopWith(SIGTERM));
  StartServer("", "transportSecurity=tls\ncertificateFile=" + files.server.certificate +
                      "\nprivateKeyFile=" + files.server.privateKey + "\n");
  clientSecurity_ = "transportSecurity=tls\ncaFile=" + files.caFile + "\n";
  const std::vector<NxRef> made = made_;
  EXPECT_EQ(0, AsClient([&](ExampleKernel& kernel) {
    NxBase* base = kernel.base();
    int rc = 0;
    STEP(1, base->BeginTransaction(nullptr));
    Item* item = StoreItem(base, 51, rc);
    STEP(2, rc);
    STEP(3, base->CommitTransaction());
    NxRef ref;
    (void)item->GetRef(ref);
    (void)item->Forget();
    if (HoldsSeed(base, ref, 51) != 1) return 4;
    return HoldsSeed(base, made[0], 1) == 1 ? 0 : 5;
  })) << server_->Output();
  // A client that speaks plain to the TLS server does not get in.
  clientSecurity_ = "transportSecurity=plain\n";
  EXPECT_EQ(200, AsClient([](ExampleKernel&) { return 0; }));
}

using nxtest::TracedRequests;

// What an application's transactions send, read from the server's trace:
// every level is a transaction of the server, begun, committed or aborted
// by one request; a commit that stored nothing sends nothing else; each
// store goes at once, at any level, and once: no commit sends it again,
// not even an aborted level's.
TEST_F(ServedApplication, TheServersTraceShowsWhatEachTransactionSent) {
  ASSERT_NO_FATAL_FAILURE(StartTracingServer());
  using Steps = std::function<int(NxBase*)>;
  // The items stored, by seed, to be read back once all cases ran.
  std::map<u32, NxRef> stored;
  auto store = [&stored](NxBase* base, u32 seed) { return StoreNoted(base, seed, stored); };
  struct Case {
    const char* name;
    Steps steps;
    size_t begins, commits, aborts;
    size_t stores;  // single stores, sent at once
  };
  const Case cases[] = {
      {"nothing collected",
       [](NxBase* base) {
         int rc = base->BeginTransaction(nullptr);
         if (rc >= 0) rc = base->BeginTransaction(nullptr);
         if (rc >= 0) rc = base->CommitTransaction();
         if (rc >= 0) rc = base->CommitTransaction();
         return rc;
       },
       2, 2, 0, 0},
      {"a store at the first level",
       [&](NxBase* base) {
         int rc = base->BeginTransaction(nullptr);
         if (rc >= 0) rc = store(base, 61);
         if (rc >= 0) rc = base->CommitTransaction();
         return rc;
       },
       1, 1, 0, 1},
      {"two stores inside",
       [&](NxBase* base) {
         int rc = base->BeginTransaction(nullptr);
         if (rc >= 0) rc = base->BeginTransaction(nullptr);
         if (rc >= 0) rc = store(base, 62);
         if (rc >= 0) rc = store(base, 63);
         if (rc >= 0) rc = base->CommitTransaction();
         if (rc >= 0) rc = base->CommitTransaction();
         return rc;
       },
       2, 2, 0, 2},
      {"an aborted inner level and a committed one",
       [&](NxBase* base) {
         int rc = base->BeginTransaction(nullptr);
         if (rc >= 0) rc = base->BeginTransaction(nullptr);
         if (rc >= 0) rc = store(base, 64);
         if (rc >= 0) rc = base->AbortTransaction();
         if (rc >= 0) rc = base->BeginTransaction(nullptr);
         if (rc >= 0) rc = store(base, 65);
         if (rc >= 0) rc = base->CommitTransaction();
         if (rc >= 0) rc = base->CommitTransaction();
         return rc;
       },
       3, 2, 1, 2},
  };
  const nxtest::ServerProcess* server = server_.get();
  EXPECT_EQ(0, AsClient([&](ExampleKernel& kernel) {
    int failed = 0;
    for (const Case& c : cases) {
      const std::string before = server->Output();
      const int rc = c.steps(kernel.base());
      const std::string after = server->Output().substr(before.size());
      const size_t begins = TracedRequests(after, NxSC_BEGIN_TRANSACTION);
      const size_t commits = TracedRequests(after, NxSC_COMMIT_TRANSACTION);
      const size_t aborts = TracedRequests(after, NxSC_ABORT_TRANSACTION);
      const size_t stores = TracedRequests(after, NxSC_STORE);
      const size_t resent =
          TracedRequests(after, NxSC_CSTORE) + TracedRequests(after, NxSC_TRANSMIT_COLLECTION);
      const size_t all = TracedRequests(after, 0);
      const bool nothingElse = c.stores != 0 || all == c.begins + c.commits + c.aborts;
      if (rc < 0 || begins != c.begins || commits != c.commits || aborts != c.aborts ||
          stores != c.stores || resent != 0 || !nothingElse) {
        std::fprintf(stderr,
                     "%s: rc %d, %zu begins, %zu commits, %zu aborts, %zu stores, %zu resent, "
                     "%zu requests\n%s\n",
                     c.name, rc, begins, commits, aborts, stores, resent, all, after.c_str());
        failed = 1;
      }
    }
    // What was sent is what was kept: the aborted level's item is gone.
    for (const auto& [seed, ref] : stored) {
      const int held = HoldsSeed(kernel.base(), ref, seed);
      if (seed == 64 ? held >= 0 : held != 1) {
        std::fprintf(stderr, "item %u: %d\n", seed, held);
        failed = 1;
      }
    }
    return stored.size() == 5 ? failed : 1;
  }));
}

// An extent walked through the server with a read-ahead window: every
// window is one batch whose records fill the client's cache, so loading
// the window's objects asks the server nothing more; the walk gives every
// item with its own values.
TEST_F(ServedApplication, AnExtentWalkedWithReadAheadAsksTheServerOncePerWindow) {
  constexpr u32 kMore = 37;  // with the maker's three, forty items
  ASSERT_EQ(0, AsClient([&](ExampleKernel& kernel) {
    NxBase* base = kernel.base();
    STEP(1, base->BeginTransaction(nullptr));
    std::vector<Item*> items;
    for (u32 seed = 101; seed < 101 + kMore; ++seed) {
      int rc = 0;
      Item* item = StoreItem(base, seed, rc);
      STEP(2, rc);
      items.push_back(item);
    }
    STEP(3, base->CommitTransaction());
    (void)ForgetAll(items);
    return 0;
  }));
  ASSERT_EQ(0, server_->StopWith(SIGTERM));
  StartServer("", "verboseMode=16\n");
  const nxtest::ServerProcess* server = server_.get();
  EXPECT_EQ(0, AsClient([&](ExampleKernel& kernel) {
    NxBase* base = kernel.base();
    STEP(1, base->BeginTransaction(nullptr));
    std::unique_ptr<NxAllSet> extent(NxAllSet::Make(base, NxString("Item")));
    if (extent == nullptr) return 2;
    STEP(3, extent->SetReadAhead(10));
    const std::string before = server->Output();
    u32 seen = 0;
    NxObject* object = nullptr;
    int rc = extent->Get(object, 0, NxSTART);
    for (int guard = 0; rc >= 0 && object != nullptr && guard < 100; ++guard) {
      auto* item = dynamic_cast<Item*>(object);
      if (item == nullptr || !item->Matches(static_cast<u32>(item->number))) return 4;
      ++seen;
      (void)extent->Unget(object);
      object = nullptr;
      rc = extent->Get(object, 1, NxCURRENT);
    }
    const std::string after = server->Output().substr(before.size());
    const size_t batches = TracedRequests(after, NxSC_SEEK_GET);
    const size_t loads = TracedRequests(after, NxSC_GET) + TracedRequests(after, NxSC_BK_GET);
    extent.reset();
    (void)base->CommitTransaction();
    // A window is the read-ahead and the element asked for; the last
    // batch finds the end.
    const size_t windows = (kMade + kMore + 10) / 11;
    if (rc != ERR_NX_RANGE || seen != kMade + kMore || batches != windows + 1 || loads != 0) {
      std::fprintf(stderr, "end %d, %u items, %zu batches, %zu loads\n%s\n", rc, seen, batches,
                   loads, after.c_str());
      return 5;
    }
    return 0;
  }));
}

}  // namespace


namespace {

// The entries the server's trace says its transmissions carried: the sum
// of N over "what[N]" (what is "Store" or "Delete").
size_t Carried(const std::string& trace, const std::string& what) {
  const std::string piece = what + "[";
  size_t n = 0;
  for (size_t at = trace.find(piece); at != std::string::npos; at = trace.find(piece, at + 1)) {
    n += std::strtoul(trace.c_str() + at + piece.size(), nullptr, 10);
  }
  return n;
}

// What collected changes send, read from the server's trace: a batch
// writes its deletes and stores in one Transmit Collection at its commit,
// and an aborted batch sends nothing, so the next one carries only its
// own; a batch level inside a transaction does the same into the
// enclosing level at the server; a graph stored whole at the first level
// goes as one CStore; no collected change goes as a single Store.
TEST_F(ServedApplication, TheServersTraceShowsWhatCollectedChangesSent) {
  ASSERT_NO_FATAL_FAILURE(StartTracingServer());
  using Steps = std::function<int(NxBase*)>;
  std::map<u32, NxRef> stored;
  auto store = [&stored](NxBase* base, u32 seed) { return StoreNoted(base, seed, stored); };
  std::vector<NxRef> graph;  // item 78 and its link
  const NxRef deleted = made_[2];
  constexpr size_t kAny = ~size_t{0};
  struct Case {
    const char* name;
    Steps steps;
    size_t begins, commits, transmits, cstores, deletes, stores;  // deletes and stores carried
    // Every request but the releases of forgotten objects, kAny when
    // loads of class descriptions may come too.
    size_t all;
  };
  const Case cases[] = {
      {"a batch that changes nothing",
       [](NxBase* base) {
         return InBatchForm(base, [](NxTransaction& txn) {
           const int rc = txn.Begin();
           return rc < 0 ? rc : txn.Commit();
         });
       },
       0, 0, 0, 0, 0, 0, 0},
      {"a batch of two stores",
       [&](NxBase* base) {
         return InBatchForm(base, [&](NxTransaction& txn) {
           int rc = txn.Begin();
           if (rc >= 0) rc = store(base, 71);
           if (rc >= 0) rc = store(base, 72);
           return rc < 0 ? rc : txn.Commit();
         });
       },
       0, 0, 1, 0, 0, 2, kAny},
      {"a batch that deletes one of the maker's items and stores one",
       [&](NxBase* base) {
         return InBatchForm(base, [&](NxTransaction& txn) {
           int rc = txn.Begin();
           if (rc >= 0) rc = DeleteObject(base, deleted);
           if (rc >= 0) rc = store(base, 73);
           return rc < 0 ? rc : txn.Commit();
         });
       },
       0, 0, 1, 0, 1, 1, kAny},
      {"an aborted batch, then one that commits",
       [&](NxBase* base) {
         int rc = InBatchForm(base, [&](NxTransaction& txn) {
           int step = txn.Begin();
           if (step >= 0) step = store(base, 74);
           return step < 0 ? step : txn.Abort();
         });
         if (rc < 0) return rc;
         return InBatchForm(base, [&](NxTransaction& txn) {
           int step = txn.Begin();
           if (step >= 0) step = store(base, 75);
           return step < 0 ? step : txn.Commit();
         });
       },
       0, 0, 1, 0, 0, 1, 1},
      {"batch levels inside a transaction, the first aborted",
       [&](NxBase* base) {
         NxTransaction* txn = base->DefaultTransaction();
         NxTransactionModelSpec nesting(NX_TXN_PROPS_ALLOW_BATCH_NESTING);
         int rc = txn->SetTransactionModel(&nesting);
         if (rc >= 0) rc = txn->Begin();
         if (rc >= 0) rc = InBatchLevel(*txn, false, [&] { return store(base, 76); });
         if (rc >= 0) rc = InBatchLevel(*txn, true, [&] { return store(base, 77); });
         if (rc >= 0) rc = txn->Commit();
         (void)txn->SetTransactionModel(nullptr);
         return rc;
       },
       1, 1, 1, 0, 0, 1, 3},
      {"a graph stored whole at the first level",
       [&](NxBase* base) {
         int rc = base->BeginTransaction(nullptr);
         if (rc >= 0) rc = StoreLinkedItem(base, 78, "whole", graph);
         return rc < 0 ? rc : base->CommitTransaction();
       },
       1, 1, 0, 1, 0, 0, kAny},
  };
  const nxtest::ServerProcess* server = server_.get();
  EXPECT_EQ(0, AsClient([&](ExampleKernel& kernel) {
    int failed = 0;
    for (const Case& c : cases) {
      const std::string before = server->Output();
      const int rc = c.steps(kernel.base());
      const std::string after = server->Output().substr(before.size());
      const size_t got[] = {TracedRequests(after, NxSC_BEGIN_TRANSACTION),
                            TracedRequests(after, NxSC_COMMIT_TRANSACTION),
                            TracedRequests(after, NxSC_TRANSMIT_COLLECTION),
                            TracedRequests(after, NxSC_CSTORE),
                            Carried(after, "Delete"),
                            Carried(after, "Store")};
      const size_t want[] = {c.begins, c.commits, c.transmits, c.cstores, c.deletes, c.stores};
      const size_t all = TracedRequests(after, 0) - TracedRequests(after, NxSC_ADMIN_SYNC);
      const bool same = std::equal(std::begin(got), std::end(got), std::begin(want));
      if (rc < 0 || !same || TracedRequests(after, NxSC_STORE) != 0 ||
          TracedRequests(after, NxSC_DELETE) != 0 || (c.all != kAny && all != c.all)) {
        std::fprintf(stderr,
                     "%s: rc %d; begins %zu, commits %zu, transmits %zu, cstores %zu, carried "
                     "deletes %zu and stores %zu; %zu requests\n%s\n",
                     c.name, rc, got[0], got[1], got[2], got[3], got[4], got[5], all, after.c_str());
        failed = 1;
      }
    }
    // What was sent is what was kept: the aborted items are not there,
    // nor the deleted one, and the link reaches its item.
    for (const auto& [seed, ref] : stored) {
      const int held = HoldsSeed(kernel.base(), ref, seed);
      if (seed == 74 || seed == 76 ? held >= 0 : held != 1) {
        std::fprintf(stderr, "item %u: %d\n", seed, held);
        failed = 1;
      }
    }
    if (HoldsSeed(kernel.base(), deleted, 3) >= 0) failed = 1;
    if (graph.size() != 2 || Describe(kernel.base(), graph[1]) != "link whole -> 78" ||
        HoldsSeed(kernel.base(), graph[0], 78) != 1) {
      failed = 1;
    }
    return stored.size() == 7 ? failed : 1;
  })) << server_->Output();
}

// The collected changes through the server and by a local kernel read
// back alike, field by field, by reference and by id: through a local
// kernel and, started again, through the server.
TEST_F(ServedApplication, CollectedChangesThroughTheServerReadBackAsTheSameChangesMadeLocally) {
  ExpectServedAsLocal(StoreCollected, CollectedAsStored());
}

// A collection the server refuses is kept in none of its parts: B holds a
// write lock on one of the maker's items while A's batch deletes another,
// stores a new item and changes the locked one. A's commit answers the
// refusal; its next batch carries only its own store; the files after the
// server stopped have the deleted item, the locked one unchanged, and not
// the refused batch's new item.
TEST_F(ServedApplication, ARefusedCollectionLeavesNothingOfItAtTheServer) {
  ASSERT_NO_FATAL_FAILURE(StartTracingServer());
  int locked[2], done[2];
  ASSERT_EQ(0, ::pipe(locked));
  ASSERT_EQ(0, ::pipe(done));
  const std::vector<NxRef> made = made_;
  const NxLockSpec write(NxLK_WRITEvWRITE, NxFLAT);
  const int b = AsClientInBackground([&](ExampleKernel& kernel) {
    NxBase* base = kernel.base();
    STEP(1, base->BeginTransaction(nullptr));
    NxOnDemand handle(made[1], base);
    NxObject* object = nullptr;
    STEP(2, handle.Get(object, &write));
    if (!Signal(locked[1]) || !AwaitSignal(done[0])) return 3;
    STEP(4, base->CommitTransaction());
    (void)handle.Unget(object, &write);
    return 0;
  });
  const std::string refs = RefsFile();
  const nxtest::ServerProcess* server = server_.get();
  const int a = AsClient([&](ExampleKernel& kernel) {
    NxBase* base = kernel.base();
    if (!AwaitSignal(locked[0])) return 1;
    std::vector<Item*> items;
    const int refused = InBatchForm(base, [&](NxTransaction& txn) {
      int rc = txn.Begin();
      if (rc >= 0) rc = DeleteObject(base, made[0]);
      if (rc >= 0) items.push_back(StoreItem(base, 95, rc));
      NxOnDemand other(made[1], base);
      NxObject* object = nullptr;
      if (rc >= 0) rc = other.Get(object);
      if (rc >= 0) {
        static_cast<Item*>(object)->Fill(96);
        rc = object->Store();
        (void)other.Unget(object);
      }
      return rc < 0 ? rc : txn.Commit();
    });
    const std::vector<NxRef> kept = ForgetAll(items);
    if (!Signal(done[1])) return 2;
    if (refused != ERR_NX_ACCESS_DENIED) {
      std::fprintf(stderr, "the refused batch's commit: %d\n", refused);
      return 3;
    }
    // The refusal left nothing collected behind.
    items.clear();
    const std::string before = server->Output();
    STEP(4, InBatchForm(base, [&](NxTransaction& txn) {
      int rc = txn.Begin();
      if (rc >= 0) items.push_back(StoreItem(base, 97, rc));
      return rc < 0 ? rc : txn.Commit();
    }));
    const std::string after = server->Output().substr(before.size());
    if (Carried(after, "Store") != 1 || Carried(after, "Delete") != 0) {
      std::fprintf(stderr, "the next batch sent:\n%s\n", after.c_str());
      return 5;
    }
    std::vector<NxRef> all = kept;
    for (const NxRef& ref : ForgetAll(items)) all.push_back(ref);
    return WriteRefs(refs, all);
  });
  EXPECT_EQ(0, a) << server_->Output();
  EXPECT_EQ(0, Reap(b)) << server_->Output();
  for (int* fds : {locked, done}) {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  const std::vector<NxRef> stored = ReadRefs();
  ASSERT_EQ(2u, stored.size());
  StopServer();
  EXPECT_EQ(0, Locally([&](ExampleKernel& kernel) {
    NxBase* base = kernel.base();
    if (HoldsSeed(base, made[0], 1) != 1) return 1;  // its delete was taken back
    if (HoldsSeed(base, made[1], 2) != 1) return 2;  // the refused change
    if (HoldsSeed(base, stored[0], 95) >= 0) return 3;
    return HoldsSeed(base, stored[1], 97) == 1 ? 0 : 4;
  }));
}

// The connection broken around the outermost commit of a transaction, in
// the batch form (its one Transmit Collection) and in the shadow form (its
// Commit Transaction, the stores having gone at once): before the request
// leaves, inside it, and after it reached the server but before the reply
// came back. The client's commit answers the lost connection each time;
// the server keeps the transaction's two items both or neither: neither
// while the request did not arrive whole, both once it did.
TEST_F(ServedApplication, ATransactionCutOffAroundItsCommitIsKeptWholeOrNotAtAll) {
  using Cut = nxtest::CuttingRelay::Cut;
  const struct {
    const char* name;
    bool batch;
    Cut cut;
    bool kept;
  } cases[] = {
      {"batch, cut before the commit", true, Cut::kAtTrigger, false},
      {"batch, cut inside the commit's request", true, Cut::kInsideRequest, false},
      {"batch, cut before the commit's reply", true, Cut::kBeforeReply, true},
      {"shadow, cut before the commit", false, Cut::kAtTrigger, false},
      {"shadow, cut inside the commit's request", false, Cut::kInsideRequest, false},
      {"shadow, cut before the commit's reply", false, Cut::kBeforeReply, true},
  };
  const std::string refs = RefsFile();
  u32 seed = 200;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seed += 10;
    int trigger[2];
    ASSERT_EQ(0, ::pipe(trigger));
    nxtest::CuttingRelay relay(server_->port, c.cut, trigger[0]);
    ASSERT_FALSE(relay.port.empty());
    const int writeEnd = trigger[1];
    const pid_t child = AsClientInBackground(
        [&](ExampleKernel& kernel) {
          NxBase* base = kernel.base();
          auto twoItems = [&](NxTransaction& txn, u32 first) {
            int step = txn.Begin();
            std::vector<Item*> items;
            for (u32 k = 0; step >= 0 && k < 2; ++k) {
              Item* item = StoreItem(base, first + k, step);
              if (item != nullptr) items.push_back(item);
            }
            const std::vector<NxRef> stored = ForgetAll(items);
            if (step >= 0 && first == seed) step = WriteRefs(refs, stored) == 0 ? 0 : -1;
            return step;
          };
          auto inForm = [&](const std::function<int(NxTransaction&)>& steps) {
            return c.batch ? InBatchForm(base, steps) : steps(*base->DefaultTransaction());
          };
          // A first transaction loads what the class's stores need, so
          // that the commit below sends its one request alone.
          STEP(1, inForm([&](NxTransaction& txn) {
            const int step = twoItems(txn, seed + 5);
            return step < 0 ? step : txn.Commit();
          }));
          int answer = 0;
          STEP(2, inForm([&](NxTransaction& txn) {
            const int step = twoItems(txn, seed);
            if (step < 0 || !Signal(writeEnd)) return step < 0 ? step : -1;
            answer = txn.Commit();
            return 0;
          }));
          if (answer != ERR_NXC_DISCONNECT) {
            std::fprintf(stderr, "%s: the commit answered %d\n", c.name, answer);
            return 3;
          }
          return 0;
        },
        relay.port);
    EXPECT_EQ(0, relay.Serve(child, 60)) << server_->Output();
    EXPECT_TRUE(relay.cut());
    ::close(trigger[0]);
    ::close(trigger[1]);
    const std::vector<NxRef> batch = ReadRefs();
    ASSERT_EQ(2u, batch.size());
    const std::string texts = Path("kept.txt");
    ASSERT_EQ(0, AsClient([&](ExampleKernel& kernel) {
      std::vector<std::string> lines;
      for (u32 k = 0; k < 2; ++k) {
        lines.push_back(HoldsSeed(kernel.base(), batch[k], seed + k) == 1 ? "kept" : "not kept");
      }
      return WriteLines(texts, lines);
    })) << server_->Output();
    const std::string expected = c.kept ? "kept" : "not kept";
    EXPECT_EQ(std::vector<std::string>(2, expected), ReadLines(texts));
  }
}

// A batch that keeps one of the maker's items read consistent sends its id
// with its writes, and the server checks it: left alone by the others,
// the batch's new item is kept; changed by another client after the read,
// the commit answers the change and keeps nothing.
TEST_F(ServedApplication, ABatchsReadConsistentObjectsAreCheckedByTheServerWithItsWrites) {
  ASSERT_NO_FATAL_FAILURE(StartTracingServer());
  const struct {
    const char* name;
    bool changedMeanwhile;
    int answer;
  } cases[] = {
      {"left alone", false, 0},
      {"changed by another client after the read", true, ERR_NX_OBJECT_MODIFIED},
  };
  const std::vector<NxRef> made = made_;
  const nxtest::ServerProcess* server = server_.get();
  u32 seed = 300;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++seed;
    int read[2], changed[2];
    ASSERT_EQ(0, ::pipe(read));
    ASSERT_EQ(0, ::pipe(changed));
    const pid_t other = AsClientInBackground([&](ExampleKernel& kernel) {
      NxBase* base = kernel.base();
      if (!AwaitSignal(read[0])) return 1;
      if (c.changedMeanwhile) {
        STEP(2, base->BeginTransaction(nullptr));
        NxOnDemand handle(made[0], base);
        NxObject* object = nullptr;
        STEP(3, handle.Get(object));
        static_cast<Item*>(object)->Fill(seed + 50);
        STEP(4, object->Store());
        (void)handle.Unget(object);
        STEP(5, base->CommitTransaction());
      }
      return Signal(changed[1]) ? 0 : 6;
    });
    EXPECT_EQ(0, AsClient([&](ExampleKernel& kernel) {
      NxBase* base = kernel.base();
      const std::string before = server->Output();
      std::vector<Item*> items;
      const int answer = InBatchForm(base, [&](NxTransaction& txn) {
        int step = txn.Begin();
        NxOnDemand handle(made[0], base);
        NxObject* object = nullptr;
        if (step >= 0) step = handle.Get(object);
        if (step >= 0) step = object->MakeReadConsistent();
        if (object != nullptr) (void)handle.Unget(object);
        if (step < 0) return step;
        if (!Signal(read[1]) || !AwaitSignal(changed[0])) return -1;
        items.push_back(StoreItem(base, seed, step));
        return step < 0 ? step : txn.Commit();
      });
      const std::string after = server->Output().substr(before.size());
      const std::vector<NxRef> stored = ForgetAll(items);
      if (answer != c.answer || after.find("Consistent[1] ") == std::string::npos) {
        std::fprintf(stderr, "%s: the commit answered %d\n%s\n", c.name, answer, after.c_str());
        return 1;
      }
      const int held = stored.empty() ? ERR_NX_NOT_ASSIGNED : HoldsSeed(base, stored[0], seed);
      return (c.answer == 0 ? held == 1 : held < 0) ? 0 : 2;
    })) << server_->Output();
    EXPECT_EQ(0, Reap(other));
    for (int* fds : {read, changed}) {
      ::close(fds[0]);
      ::close(fds[1]);
    }
  }
}

}  // namespace
