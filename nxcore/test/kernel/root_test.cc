// The root: base names, the list of open bases with link counts and
// placeholders, back-end types, extractors, locks and the current
// transaction.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "inc/nxbaseimpl.h"
#include "inc/nxdllmgr.h"
#include "inc/nxencdesc.h"
#include "inc/nxerror.h"
#include "inc/nxindexextractor.h"
#include "inc/nxinit.h"
#include "inc/nxthreadmgr.h"
#include "nxcore/kernel/root_internal.h"
#include "nxcore/test/kernel/fake_base.h"
#include "nxcore/test/kernel/kernel_test_util.h"
#include "threads/test/capture_console.h"

using nxtest::FakeBases;
using nxtest::FakeBaseScript;
using nxtest::StartedKernel;

namespace {

TEST(CmpBaseNames, MarkerOnlyWhereItStartsTheLastComponent) {
  struct Case {
    const char* a;
    const char* b;
    unsigned short flags;
    int equal;
  } cases[] = {
      {"/data/stock", "/data/stock/objects", 0, 1},
      {"/data/stock", "/data/stock/objects.dat", 0, 1},
      {"/data/stock/objects", "/data/stock/objects.dat", 0, 1},
      // A marker inside the last name is part of the name: two databases.
      {"/data/stockobjects", "/data/stocXobjects", 0, 0},
      {"/data/stockobjects", "/data/stock", 0, 0},
      // A marker in an earlier component does not count.
      {"/data/objects/stock", "/data", 0, 0},
      {"/data/objects/stock", "/data/objects/stock", 0, 1},
      {"/data/stock/_objects", "/data/stock", 1, 1},
      {"/data/stock/objects", "/data/stock", 1, 0},
      {"/Data/Stock/OBJECTS", "/data/stock", 2, 1},
      {"/Data/Stock", "/data/stock", 0, 0},
      {"objects", "", 0, 1},
      {"stock", "stock", 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " | " + c.b);
    EXPECT_EQ(CmpBaseNames(c.a, c.b, c.flags), c.equal);
    EXPECT_EQ(CmpBaseNames(c.b, c.a, c.flags), c.equal);
  }
}

// A database or a dictionary of the name through the root: its links.
int GetBaseOrDictionary(bool dictionary, const char* name, NxBase*& base) {
  if (!dictionary) return pNIXO->GetBase("LOCAL", name, 0, base, NxOPEN_RW, nullptr);
  NxClassDict* dict = nullptr;
  const int rc = pNIXO->GetDictionary("LOCAL", name, 0, dict, NxOPEN_READ, nullptr);
  base = dict;
  return rc;
}

class RootTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(kernel_.result(), 1); }
  void TearDown() override { destroyHandleItems = 0; }

  FakeBases fakes_;
  StartedKernel kernel_{nxtest::ModuleConfig(
      "[servers\\alias]\nname=db2$prod\n[servers\\plain]\nname=LOCAL\n")};
};

TEST_F(RootTest, GetAndUngetCountLinksAndLeaveAPlaceholder) {
  NxBase* first = nullptr;
  NxBase* second = nullptr;
  EXPECT_EQ(pNIXO->GetBase("LOCAL", "/data/stock", 0, first, NxOPEN_RW, nullptr), 1);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(pNIXO->GetBase("", "/data/stock", 0, second, NxOPEN_RW, nullptr), 2);
  EXPECT_EQ(second, first);
  // The data file's name is the same base.
  NxBase* third = nullptr;
  EXPECT_EQ(pNIXO->GetBase("LOCAL", "/data/stock/objects", 0, third, NxOPEN_RW, nullptr), 3);
  EXPECT_EQ(third, first);
  EXPECT_EQ(pNIXO->openBases.GetCount(), 1);

  EXPECT_EQ(pNIXO->UngetBase(first), 2);
  EXPECT_EQ(pNIXO->UngetBase(first), 1);
  EXPECT_TRUE(FakeBaseScript::Get().destroyed.empty());
  EXPECT_EQ(pNIXO->UngetBase(first), 0);
  EXPECT_EQ(FakeBaseScript::Get().destroyed, std::vector<std::string>{"/data/stock"});
  EXPECT_EQ(pNIXO->openBases.GetCount(), 0);

  // The closed base's item stays as a placeholder for its handles.
  ASSERT_NE(pNIXO->openBases.GetFirst(), nullptr);
  EXPECT_EQ(pNIXO->openBases.GetFirst()->base, nullptr);
  EXPECT_EQ(NxLinkCountsText(pNIXO->openBases),
            "*** Linkcounts for bases: ****************\ndeleted  :  NULL \n");
}

// The last link's base is destroyed after the root's section, which its
// close's locks come before on other paths; meanwhile no search hands the
// base out. Another thread's look-up that would open the same files, by
// its name or by another name for its physical name, waits until the
// destruction ended and then opens a fresh base; a look-up of another
// name goes on at once.
TEST_F(RootTest, ALookUpDuringTheLastUngetWaitsForTheDestruction) {
  struct Case {
    const char* label;
    bool dictionary;
    const char* first;
    const char* second;
    const char* physical;  // all opens' physical name, or empty for their own
    bool otherIsDictionary;
    const char* other;
  } cases[] = {
      {"database by name", false, "/d/a", "/d/a", "", false, "/d/b"},
      {"database by physical name", false, "alias1", "alias2", "/real/stock", true, "/d/dict"},
      {"dictionary by name", true, "/d/dict", "/d/dict", "", true, "/d/dict2"},
  };
  auto destroyed = [] {
    std::lock_guard<std::mutex> lock(FakeBaseScript::DestroyedMutex());
    return FakeBaseScript::Get().destroyed;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FakeBaseScript::Get().physicalName = c.physical;
    FakeBaseScript::Get().destroyed.clear();
    NxBase* first = nullptr;
    ASSERT_EQ(GetBaseOrDictionary(c.dictionary, c.first, first), 1);
    struct Later {
      int links = 0;
      NxBase* base = nullptr;
      std::vector<std::string> destroyedBefore;  // the journal when the look-up ended
    };
    std::future<Later> later;
    bool pendingDuringDestruction = false;
    NxBase* other = nullptr;
    int otherLinks = 0;
    FakeBaseScript::Get().atDisconnect = [&] {
      later = std::async(std::launch::async, [&] {
        Later l;
        l.links = GetBaseOrDictionary(c.dictionary, c.second, l.base);
        l.destroyedBefore = destroyed();
        return l;
      });
      std::thread([&] {
        otherLinks = GetBaseOrDictionary(c.otherIsDictionary, c.other, other);
      }).join();
      // The look-up cannot end while this destruction is held here; a
      // look-up that does not wait ends well within the bound.
      pendingDuringDestruction =
          later.wait_for(std::chrono::milliseconds(200)) == std::future_status::timeout;
    };
    EXPECT_EQ(pNIXO->UngetBase(first), 0);
    Later l = later.get();
    EXPECT_TRUE(pendingDuringDestruction);
    EXPECT_EQ(otherLinks, 1);
    EXPECT_EQ(l.links, 1);
    ASSERT_NE(l.base, nullptr);
    EXPECT_NE(l.base, first);
    EXPECT_NE(std::find(l.destroyedBefore.begin(), l.destroyedBefore.end(), c.first),
              l.destroyedBefore.end());
    EXPECT_EQ(pNIXO->UngetBase(l.base), 0);
    EXPECT_EQ(pNIXO->UngetBase(other), 0);
    EXPECT_EQ(pNIXO->openBases.GetCount(), 0);
  }
}

// A new base opens outside the root's section: while its open goes on,
// another thread takes the root's section at once (a close or a schema
// change takes it under the locks the open waits for), and a look-up of
// another name goes on. A look-up that would reach the base in the middle
// of its open, by its name or by another name for its physical name, waits
// until the open ended and then shares the one base.
TEST_F(RootTest, AnOpenRunsOutsideTheRootsSectionAndALookUpOfItsNamesWaitsForIt) {
  struct Case {
    const char* label;
    bool dictionary;
    const char* first;
    const char* second;
    const char* physical;  // all opens' physical name, or empty for their own
  } cases[] = {
      {"database by name", false, "/d/a", "/d/a", ""},
      {"database by physical name", false, "alias1", "alias2", "/real/stock"},
      {"dictionary by name", true, "/d/dict", "/d/dict", ""},
      {"dictionary by physical name", true, "dalias1", "dalias2", "/real/dict"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FakeBaseScript::Get().physicalName = c.physical;
    struct Later {
      int links = 0;
      NxBase* base = nullptr;
    };
    std::future<Later> later;
    bool sectionFree = false;
    bool pendingDuringOpen = false;
    NxBase* other = nullptr;
    int otherLinks = 0;
    FakeBaseScript::Get().atOpen = [&] {
      sectionFree = std::async(std::launch::async, [] { return pNIXO->IsBaseLocked(nullptr); })
                        .wait_for(std::chrono::seconds(20)) == std::future_status::ready;
      later = std::async(std::launch::async, [&] {
        Later l;
        l.links = GetBaseOrDictionary(c.dictionary, c.second, l.base);
        return l;
      });
      // Of the other kind: its physical name is the same one.
      std::thread([&] { otherLinks = GetBaseOrDictionary(!c.dictionary, "/d/other", other); })
          .join();
      // The look-up cannot end while this open is held here.
      pendingDuringOpen =
          later.wait_for(std::chrono::milliseconds(200)) == std::future_status::timeout;
    };
    NxBase* first = nullptr;
    ASSERT_EQ(GetBaseOrDictionary(c.dictionary, c.first, first), 1);
    Later l = later.get();
    EXPECT_TRUE(sectionFree);
    EXPECT_TRUE(pendingDuringOpen);
    EXPECT_EQ(otherLinks, 1);
    EXPECT_EQ(l.base, first);
    EXPECT_EQ(l.links, 2);
    EXPECT_EQ(pNIXO->UngetBase(l.base), 1);
    EXPECT_EQ(pNIXO->UngetBase(first), 0);
    EXPECT_EQ(pNIXO->UngetBase(other), 0);
    EXPECT_EQ(pNIXO->openBases.GetCount(), 0);
  }
  FakeBaseScript::Get().physicalName = "";
}

// With one section for all, the last unget destroys the base inside the
// root's section: a look-up made by a thread that holds a section (here the
// object manager's, the one lock as well) waits for that lock, while the
// destruction, which takes sections as a real close does, goes on.
// Destroyed outside, the look-up would wait for the destruction while it
// holds the lock the destruction needs.
TEST_F(RootTest, WithOneSectionTheLastUngetDestroysTheBaseInsideIt) {
  NxThreadMgr one(nullptr, NxTHREADMGR_ONE_CS);
  NxThreadMgr* saved = globalThreadMgr;
  globalThreadMgr = &one;
  FakeBaseScript::Get().destroyed.clear();
  NxBase* first = nullptr;
  ASSERT_EQ(pNIXO->GetBase("LOCAL", "/d/a", 0, first, NxOPEN_RW, nullptr), 1);
  std::future<std::pair<int, NxBase*>> later;
  bool pendingDuringDestruction = false;
  FakeBaseScript::Get().atDisconnect = [&] {
    later = std::async(std::launch::async, [&] {
      (void)one.BeginCriticalSection(NxCS_NX_MGR, "test");
      NxBase* base = nullptr;
      const int links = pNIXO->GetBase("LOCAL", "/d/a", 0, base, NxOPEN_RW, nullptr);
      (void)one.EndCriticalSection(NxCS_NX_MGR, "test");
      return std::make_pair(links, base);
    });
    pendingDuringDestruction =
        later.wait_for(std::chrono::milliseconds(200)) == std::future_status::timeout;
    // The close's own sections.
    (void)one.BeginCriticalSection(NxCS_NX_MGR, "close");
    (void)one.EndCriticalSection(NxCS_NX_MGR, "close");
  };
  EXPECT_EQ(pNIXO->UngetBase(first), 0);
  FakeBaseScript::Get().atDisconnect = nullptr;
  const std::pair<int, NxBase*> got = later.get();
  EXPECT_TRUE(pendingDuringDestruction);
  EXPECT_EQ(got.first, 1);
  ASSERT_NE(got.second, nullptr);
  EXPECT_EQ(pNIXO->UngetBase(got.second), 0);
  globalThreadMgr = saved;
}

TEST_F(RootTest, LinkCountLines) {
  NxBase* base = nullptr;
  ASSERT_EQ(pNIXO->GetBase("LOCAL", "/d/a", 0, base, NxOPEN_RW, nullptr), 1);
  NxClassDict* dict = nullptr;
  ASSERT_EQ(pNIXO->GetDictionary("LOCAL", "/d/dict", 0, dict, NxOPEN_READ, nullptr), 1);
  EXPECT_EQ(NxLinkCountsText(pNIXO->openBases),
            "*** Linkcounts for bases: ****************\n"
            "opened   :  opened=1 logical= /d/a physical= /d/a B  server= LOCAL \n"
            "opened   :  opened=1 logical= /d/dict physical= /d/dict D  server= LOCAL \n");
  // The lines go to the console.
  nxtest::CaptureConsole console;
  EXPECT_EQ(pNIXO->ShowLinkCounts(), 0);
  EXPECT_EQ(console.Text(), NxLinkCountsText(pNIXO->openBases));
}

TEST_F(RootTest, DestroyHandleItemsRemovesTheItem) {
  destroyHandleItems = 1;
  NxBase* base = nullptr;
  ASSERT_EQ(pNIXO->GetBase("LOCAL", "/d/a", 0, base, NxOPEN_RW, nullptr), 1);
  EXPECT_EQ(pNIXO->UngetBase(base), 0);
  EXPECT_EQ(pNIXO->openBases.GetFirst(), nullptr);
}

// A failed connect or open through the root (a refused login, say) hands
// back no base: the one made for it is closed and freed at once, with
// nothing listed.
TEST_F(RootTest, AFailedOpenFreesItsBaseAndHandsBackNone) {
  struct Case {
    const char* label;
    bool dictionary;
    int connectResult;
    int openResult;
  } cases[] = {
      {"database open", false, 0, ERR_NX_LOGIN_FAILED},
      {"database connect", false, ERR_NX_CFG_CANT_OPEN, 0},
      {"dictionary open", true, 0, ERR_NX_CFG_CANT_OPEN},
      {"dictionary connect", true, ERR_NX_CFG_CANT_OPEN, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FakeBaseScript::Get().destroyed.clear();
    FakeBaseScript::Get().connectResult = c.connectResult;
    FakeBaseScript::Get().openResult = c.openResult;
    const int expected = c.connectResult < 0 ? c.connectResult : c.openResult;
    NxBase* base = reinterpret_cast<NxBase*>(&base);  // anything but null
    if (c.dictionary) {
      NxClassDict* dict = nullptr;
      EXPECT_EQ(pNIXO->GetDictionary("LOCAL", "/d/missing", 0, dict, NxOPEN_READ, nullptr),
                expected);
      base = dict;
    } else {
      EXPECT_EQ(pNIXO->GetBase("LOCAL", "/d/missing", 0, base, NxOPEN_RW, nullptr), expected);
    }
    EXPECT_EQ(base, nullptr);
    EXPECT_EQ(FakeBaseScript::Get().destroyed.size(), 1u);
    EXPECT_EQ(pNIXO->openBases.GetCount(), 0);
  }
  FakeBaseScript::Get().connectResult = 0;
  FakeBaseScript::Get().openResult = 0;
}

TEST_F(RootTest, BaseOpenedUnderAnotherNameIsShared) {
  NxBase* first = nullptr;
  FakeBaseScript::Get().physicalName = "/real/stock";
  ASSERT_EQ(pNIXO->GetBase("LOCAL", "alias1", 0, first, NxOPEN_RW, nullptr), 1);
  NxBase* second = nullptr;
  EXPECT_EQ(pNIXO->GetBase("LOCAL", "alias2", 0, second, NxOPEN_RW, nullptr), 2);
  EXPECT_EQ(second, first);
  EXPECT_EQ(FakeBaseScript::Get().destroyed, std::vector<std::string>{"alias2"});
}

TEST_F(RootTest, SearchesByKindAndServer) {
  NxBase* base = nullptr;
  ASSERT_EQ(pNIXO->GetBase("LOCAL", "/d/x", 0, base, NxOPEN_RW, nullptr), 1);
  // A dictionary of the same name is another base.
  NxClassDict* dict = nullptr;
  ASSERT_EQ(pNIXO->GetDictionary("LOCAL", "/d/x", 0, dict, NxOPEN_READ, nullptr), 1);
  EXPECT_NE(static_cast<NxBase*>(dict), base);
  // So is a base of that name through a server.
  NxBase* remote = nullptr;
  ASSERT_EQ(pNIXO->GetBase("host1", "/d/x", 0, remote, NxOPEN_RW, nullptr), 1);
  EXPECT_NE(remote, base);
  NxBase* found = nullptr;
  EXPECT_EQ(pNIXO->IsOpen("host1", "/d/x", &found), 1);
  EXPECT_EQ(found, remote);
  EXPECT_EQ(pNIXO->IsOpen("/d/x", NxKindDictionary, &found), 1);
  EXPECT_EQ(found, dict);
  EXPECT_EQ(pNIXO->IsOpen("/d/none", &found), 0);
  EXPECT_EQ(found, nullptr);
  // Local names compare without case, logical names exactly.
  NxBase* upper = nullptr;
  EXPECT_EQ(pNIXO->GetBase("LOCAL", "/D/X", 0, upper, NxOPEN_RW, nullptr), 2);
  EXPECT_EQ(upper, base);
}

TEST_F(RootTest, SearchComparesQualifiedServers) {
  NxBase* local = nullptr;
  ASSERT_EQ(pNIXO->GetBase("LOCAL", "/d/q", 0, local, NxOPEN_RW, nullptr), 1);
  struct Case {
    const char* server;
    bool sameAsLocal;
  } cases[] = {
      {"", true},
      {"LOCAL", true},
      {"plain", true},  // servers\plain maps to LOCAL
      {"NIXO@LOCAL", true},
      {"srv", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server);
    NxBase* found = nullptr;
    EXPECT_EQ(pNIXO->IsOpen(c.server, "/d/q", &found), c.sameAsLocal ? 1 : 0);
    EXPECT_EQ(found, c.sameAsLocal ? local : nullptr);
  }
  // A base through an underscore service is a server of its own.
  NxBase* port = nullptr;
  ASSERT_EQ(pNIXO->GetBase("srv:_5", "/d/q", 0, port, NxOPEN_RW, nullptr), 1);
  NxBase* found = nullptr;
  EXPECT_EQ(pNIXO->IsOpen("srv", "/d/q", &found), 0);
  EXPECT_EQ(pNIXO->IsOpen("srv:_5", "/d/q", &found), 1);
  EXPECT_EQ(found, port);
  EXPECT_STREQ(port->GetBaseImpl()->serverString.StrGet(), "srv:_5");
  EXPECT_STREQ(local->GetBaseImpl()->serverString.StrGet(), "LOCAL");
}

TEST_F(RootTest, DictionaryWithoutFactories) {
  FakeBaseScript::Get().usesFactory = 0;
  NxClassDict* dict = nullptr;
  ASSERT_EQ(pNIXO->GetDictionary("LOCAL", "/d/dict", 0, dict, NxOPEN_READ, nullptr), 1);
  NxClassDict* again = nullptr;
  EXPECT_EQ(pNIXO->GetDictionary("LOCAL", "/d/dict", 1, again, NxOPEN_READ, nullptr),
            ERR_NX_DICTIONARY_NO_FACTORIES);
  EXPECT_EQ(dict->GetLinkCount(), 2);  // the link stays raised
  EXPECT_EQ(pNIXO->GetDictionary(nullptr), ERR_NX_ILLEGAL_PARAMETER);
  EXPECT_EQ(pNIXO->GetDictionary(dict), 3);
  // An open dictionary of the schema keeps its factory module.
  EXPECT_EQ(_ControlFactoryModule("KV120Fzk44x64", "/d/dict", 0), ERR_NX_IS_OPENED);
  EXPECT_FALSE(nxtest::IsModuleOpen("KV120Fzk44x64"));
}

TEST_F(RootTest, WorkspaceOfAnotherParent) {
  NxBase parentA, parentB;
  NxWorkspace* ws = nullptr;
  ASSERT_EQ(pNIXO->GetWorkspace(&parentA, "LOCAL", "/d/ws", ws), 1);
  NxWorkspace* again = nullptr;
  EXPECT_EQ(pNIXO->GetWorkspace(&parentB, "LOCAL", "/d/ws", again), ERR_NX_WRONG_PARENT);
  EXPECT_EQ(again, nullptr);
  EXPECT_EQ(pNIXO->GetWorkspace(&parentA, "LOCAL", "/d/ws", again), 2);
  EXPECT_EQ(pNIXO->UngetWorkspace(ws), 1);
  EXPECT_EQ(pNIXO->UngetWorkspace(ws), 0);
}

TEST_F(RootTest, AddBaseRefusesADuplicate) {
  NxBase base;
  NxBaseListItem* item = nullptr;
  ASSERT_EQ(pNIXO->AddBase(&base, item), 0);
  ASSERT_NE(item, nullptr);
  NxBaseListItem* again = item;
  EXPECT_EQ(pNIXO->AddBase(&base, again), ERR_NX_DUPLICATE_ENTRY);
  EXPECT_EQ(again, nullptr);
  destroyHandleItems = 1;
  EXPECT_EQ(pNIXO->RemoveBase(&base), 0);
  EXPECT_EQ(pNIXO->RemoveBase(&base), -502);
  EXPECT_EQ(pNIXO->RemoveBase(nullptr), -502);
}

TEST_F(RootTest, BackendTypes) {
  struct Case {
    const char* server;
    NxBackend type;
  } cases[] = {
      {"", NxBackend_NIXO},
      {"LOCAL", NxBackend_NIXO},
      {"NIXO$LOCAL", NxBackend_NIXO},
      {"NIXO@LOCAL", NxBackend_NIXO},
      {"NIXO$host", NxBackend_NIXO | NxBackend_Server},
      {"host", NxBackend_NIXO | NxBackend_Server},
      {"db2$prod", NxBackend_SQL | NxBackend_DB2},
      {"mssql@x", NxBackend_SQL | NxBackend_MSSQL},
      {"Oracle$x", NxBackend_SQL | NxBackend_ORACLE},
      {"nixo$LOCAL", 0},  // the NIXO prefix is compared exactly
      {"other$x", 0},
      {"alias", NxBackend_SQL | NxBackend_DB2},  // [servers\alias] name
      {"plain", NxBackend_NIXO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server);
    EXPECT_EQ(pNIXO->GetBackendType(c.server), c.type);
  }
}

// An extractor known only by its name.
struct NamedExtractor : NxIndexKeyExtractor {
  using NxIndexKeyExtractor::NxIndexKeyExtractor;
  bool FillsFromBuffer() const override { return false; }
  bool FillsFromObject() const override { return false; }
};

TEST_F(RootTest, IndexExtractorsByName) {
  // The start-up's built-in extractor.
  ASSERT_NE(pNIXO->GetIndexExtractor("generic"), nullptr);
  NamedExtractor a("keys"), b("keys"), c("other");
  EXPECT_EQ(pNIXO->AppendIndexExtractor(a), 0);
  EXPECT_EQ(pNIXO->AppendIndexExtractor(b), ERR_NX_DUPLICATE_ENTRY);
  EXPECT_EQ(pNIXO->AppendIndexExtractor(c), 0);
  EXPECT_EQ(pNIXO->GetIndexExtractor("keys"), &a);
  EXPECT_EQ(pNIXO->RemoveIndexExtractor(b), ERR_NX_RANGE);
  EXPECT_EQ(pNIXO->RemoveIndexExtractor(a), 0);
  EXPECT_EQ(pNIXO->GetIndexExtractor("keys"), nullptr);
  EXPECT_EQ(pNIXO->RemoveIndexExtractor(c), 0);
}

TEST_F(RootTest, LockedBases) {
  NxBase base;
  EXPECT_EQ(pNIXO->IsBaseLocked(&base), 0);
  EXPECT_EQ(pNIXO->LockBase(&base), 0);
  EXPECT_EQ(pNIXO->LockBase(&base), ERR_NX_NO_ACCESS);
  EXPECT_EQ(pNIXO->IsBaseLocked(&base), 1);
  EXPECT_EQ(pNIXO->UnlockBase(&base), 0);
  EXPECT_EQ(pNIXO->UnlockBase(&base), ERR_NX_RANGE);
}

TEST_F(RootTest, CurrentTransactionOfTheThread) {
  const NxTransaction* t1 = reinterpret_cast<const NxTransaction*>(&pNIXO->flags);
  const NxTransaction* t2 = reinterpret_cast<const NxTransaction*>(&pNIXO->initCount);
  EXPECT_EQ(pNIXO->SetCurrentTransaction(t1), nullptr);
  {
    NxChangeCurrentTransaction outer(nullptr, const_cast<NxTransaction*>(t2));
    EXPECT_EQ(pNIXO->CurrentTransaction(), t2);
    {
      NxChangeCurrentTransaction inner(nullptr, nullptr);
      EXPECT_EQ(pNIXO->CurrentTransaction(), nullptr);
    }
    EXPECT_EQ(pNIXO->CurrentTransaction(), t2);
  }
  EXPECT_EQ(pNIXO->CurrentTransaction(), t1);
  // With the behaviour by base nothing changes.
  pNIXO->transactionBehavior = NxTransactionByBase;
  EXPECT_EQ(pNIXO->SetCurrentTransaction(t2), nullptr);
  EXPECT_EQ(pNIXO->CurrentTransaction(), t1);
  pNIXO->transactionBehavior = NxTransactionByThread;
  EXPECT_EQ(pNIXO->SetCurrentTransaction(nullptr), t1);
}

TEST_F(RootTest, HooksAnswerTheirPrevious) {
  NxString server, name;
  EXPECT_EQ(NxRoot::RepairLink(server, name, 0), 6);
  std::string a, b;
  EXPECT_EQ(NxRoot::MapName(a, b, a), ERR_NX_DISCONTINUED);
  auto hook = [](NxString&, NxString&, int) { return 1; };
  EXPECT_EQ(pNIXO->SetRepairLink(hook), &NxRoot::RepairLink);
  EXPECT_EQ(pNIXO->SetRepairLink(nullptr), +hook);
  std::string schema = "s";
  EXPECT_EQ(pNIXO->FindSchemaWithLoadedFactory("s"), 0);
  EXPECT_EQ(pNIXO->AddSchemaWithLoadedFactory(schema), 0);
  EXPECT_EQ(pNIXO->AddSchemaWithLoadedFactory(schema), 0);
  EXPECT_EQ(pNIXO->FindSchemaWithLoadedFactory("s"), 1);
  EXPECT_EQ(pNIXO->schemasWithLoadedFactories.size(), 1u);
}

TEST_F(RootTest, ShutdownClosesDatabasesBeforeDictionaries) {
  NxClassDict* dict = nullptr;
  ASSERT_EQ(pNIXO->GetDictionary("LOCAL", "/d/dict", 0, dict, NxOPEN_READ, nullptr), 1);
  NxBase* base = nullptr;
  ASSERT_EQ(pNIXO->GetBase("LOCAL", "/d/db", 0, base, NxOPEN_RW, nullptr), 1);
  EXPECT_EQ(DeinitNIXO(), 0);
  EXPECT_EQ(FakeBaseScript::Get().destroyed, (std::vector<std::string>{"/d/db", "/d/dict"}));
}

}  // namespace

namespace {

TEST(BaseImpl, RecodingFlagLivesInTheRecodingDescriptionFirst) {
  NxBaseImpl impl(nullptr);
  EXPECT_EQ(impl.IsRecoding(), 0);
  EXPECT_EQ(impl.SetRecoding(), ERR_NX_ENCRYPTION_DESC_IS_NOT_SET);
  impl.ClearRecoding();  // nothing to clear
  EXPECT_EQ(impl.IsRecoding(), 0);

  impl.encryptionDesc = new NxEncryptionDesc;
  EXPECT_EQ(impl.SetRecoding(), 0);
  EXPECT_EQ(impl.IsRecoding(), 1);
  EXPECT_EQ(impl.encryptionDesc->flags, NxENCDESC_RECODING);

  // With both, only the recoding description counts.
  impl.recodingDesc = new NxEncryptionDesc;
  EXPECT_EQ(impl.IsRecoding(), 0);
  EXPECT_EQ(impl.SetRecoding(), 0);
  impl.encryptionDesc->flags = NxENCDESC_END_SECURE_CHANNEL;
  EXPECT_EQ(impl.IsRecoding(), 1);
  impl.ClearRecoding();
  EXPECT_EQ(impl.IsRecoding(), 0);
  EXPECT_EQ(impl.encryptionDesc->flags, NxENCDESC_END_SECURE_CHANNEL);

  impl.ClearRecodingDesc();
  EXPECT_EQ(impl.recodingDesc, nullptr);
  EXPECT_EQ(impl.IsRecoding(), 0);
  impl.recodingDesc = new NxEncryptionDesc;  // the destructor releases both
  impl.recodingDesc->next = new NxEncryptionDesc;
}

}  // namespace
