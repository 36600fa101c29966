// The administration base: object-id blocks, unique ids, the error mapping
// of dictionary opening, the version checks and the event dispatch.
#include "nxcore/inc/nxadmin.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "inc/nxbase.h"
#include "inc/nxerror.h"
#include "inc/nxevent.h"
#include "inc/nxthreadmgr.h"
#include "nxcore/inc/nxtempsurrs.h"

namespace {

// An administration whose blocks come from a counter, recording each fetch.
class BlockAdmin : public NxAdmin {
 public:
  using NxAdmin::NxAdmin;
  // The swap hands out the start of the block and keeps its end: with 1000 stored and a count of
  // 100, first becomes 1100 and then trades places, so the caller gets 1000 and 1100 stays stored.
  // The request is noted before a failure is returned, so failed fetches count too, and a failure
  // leaves first as it was.
  int FetchSurrs(NxObjId& first, short count) override {
    fetches.push_back(count);
    if (fetchResult < 0) return fetchResult;
    first = stored;
    first += count;  // the stored id moves past the block
    std::swap(first, stored);
    return 0;
  }
  u16 GetTypeMgrVersion() override { return typeMgrVersion; }
  // An answer for the dictionary's side: the version cases set it on the dictionary's
  // administration and call CheckVersions on the database's.
  int ExamineRevLog(NxDictVersInfo&, u16) override { return examineResult; }

  std::vector<short> fetches;
  int fetchResult = 0;
  NxObjId stored;
  u16 typeMgrVersion = 5;
  int examineResult = 0;
};

NxObjId Id(u16 h, u32 l) {
  NxObjId id;
  id.H = h;
  id.L = l;
  return id;
}

class TestBase : public NxBase {};

class TestDict : public NxClassDict {};

// A listener that keeps the texts and codes of the events it is told.
class Recorder : public NxEventListener {
 public:
  explicit Recorder(std::vector<std::pair<int, std::string>>* seen) : seen_(seen) {}
  void Notify(const NxEvent* event) override {
    seen_->push_back({event->GetCode(), event->GetMessageText()});
  }

 private:
  std::vector<std::pair<int, std::string>>* seen_;
};

// Installs a process-wide dispatcher for one test and removes it after.
class GlobalDispatcher {
 public:
  // The dispatcher member comes before previous_, so it is built before its address goes
  // process-wide. The destructor's body puts the previous one back before the members are
  // destroyed, so the process is not left with a pointer to a destroyed dispatcher.
  GlobalDispatcher() : previous_(NxEventMessageDispatcher::SetDispatcher(&dispatcher)) {}
  ~GlobalDispatcher() { NxEventMessageDispatcher::SetDispatcher(previous_); }
  NxEventMessageDispatcher dispatcher;

 private:
  NxEventMessageDispatcher* previous_;
};

// Until a first user id is set, ids come from a plain counter. The id passed in matters only when
// it equals the next one: 2 held while 2 is next gives 3, but 9 held while 4 is next gives 4.
TEST(NxAdminIds, ANewAdministrationCountsUpWithoutFetching) {
  BlockAdmin admin;
  NxObjId id;
  ASSERT_EQ(admin.GetNextSurr(id), 0);
  EXPECT_EQ(id, Id(0, 1)) << "the null id the caller holds is skipped";
  NxObjId held = Id(0, 2);
  ASSERT_EQ(admin.GetNextSurr(held), 0);
  EXPECT_EQ(held, Id(0, 3)) << "an id equal to the next is skipped";
  NxObjId other = Id(0, 9);
  ASSERT_EQ(admin.GetNextSurr(other), 0);
  EXPECT_EQ(other, Id(0, 4));
  EXPECT_TRUE(admin.fetches.empty());
}

TEST(NxAdminIds, AfterTheFirstUserIdBlocksOfAHundredAreFetched) {
  BlockAdmin admin;
  admin.stored = Id(0, 1000);
  NxObjId first = Id(0, 5);
  first.B = 77;
  // Setting the first user id switches to fetched blocks and clears B. The id itself, 5, is not
  // what comes next: the first id handed out is the start of the fetched block, 1000.
  ASSERT_EQ(admin.SetFirstUserSurr(first), 0);
  EXPECT_EQ(first.B, 0u);
  std::vector<NxObjId> ids;
  for (int i = 0; i < 100; ++i) {
    NxObjId id;
    id.B = 3;
    ASSERT_EQ(admin.GetNextSurr(id), 0);
    EXPECT_EQ(id.B, 0u);
    ids.push_back(id);
  }
  ASSERT_EQ(admin.fetches, std::vector<short>{100});
  EXPECT_EQ(ids.front(), Id(0, 1000));
  EXPECT_EQ(ids.back(), Id(0, 1099));
  // The last id of the block, 1000 + 100 - 1. The hundredth call uses it up without a new fetch;
  // call 101 asks for the next block, 1100 to 1199.
  EXPECT_EQ(admin.GetLastFetchedObjId(), Id(0, 1099));
  NxObjId next;
  ASSERT_EQ(admin.GetNextSurr(next), 0);
  EXPECT_EQ(admin.fetches.size(), 2u);
  EXPECT_EQ(next, Id(0, 1100));
  EXPECT_EQ(admin.GetLastFetchedObjId(), Id(0, 1199));
}

TEST(NxAdminIds, AFailedFetchIsReturnedAndClearsTheNextId) {
  BlockAdmin admin;
  NxObjId first = Id(0, 5);
  ASSERT_EQ(admin.SetFirstUserSurr(first), 0);
  admin.fetchResult = ERR_NX_INTERNAL_ERROR;
  NxObjId id = Id(0, 9);
  EXPECT_EQ(admin.GetNextSurr(id), ERR_NX_INTERNAL_ERROR);
  EXPECT_EQ(id, Id(0, 9));
  EXPECT_TRUE(admin.GetLastFetchedObjId().IsNull());
}

TEST(NxAdminIds, AnIdAtTheLimitIsRefusedAndChangesNothing) {
  BlockAdmin admin;
  NxObjId id;
  ASSERT_EQ(admin.GetNextSurr(id), 0);  // the next id is now 2
  // The limit is the id just before the temporary ids begin. It and the start itself are refused;
  // one less again is the highest id that is accepted.
  NxObjId limit = StartOfTempSurrs();
  --limit;
  NxObjId below = limit;
  --below;
  for (NxObjId refused : {limit, StartOfTempSurrs()}) {
    EXPECT_EQ(admin.SetFirstUserSurr(refused), ERR_NX_OUT_OF_OBJECT_IDENTIFIERS);
  }
  EXPECT_EQ(admin.SetFirstUserSurr(below), 0);
  EXPECT_EQ(admin.GetNextSurr(id), 0);
  // The accepted id switched to fetched blocks, so the call above made the one fetch; the refused
  // calls had asked for none.
  EXPECT_EQ(admin.fetches.size(), 1u);
}

TEST(NxAdminIds, EightThreadsNeverShareAnId) {
  NxThreadMgr tm(nullptr, NxTHREADMGR_ALL_CS);
  TestBase base;
  base.SetThreadMgr(&tm);
  BlockAdmin admin(&base, NxOPEN_RW);
  // 256 ids remain before L wraps, so the third block, which covers the 201st to the 300th id,
  // carries over into H 2.
  admin.stored = Id(1, 0xFFFFFF00u);  // blocks cross a change of H
  NxObjId first = Id(0, 1);
  ASSERT_EQ(admin.SetFirstUserSurr(first), 0);
  constexpr int kThreads = 8;
  constexpr int kIds = 500;
  std::vector<std::vector<NxObjId>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&admin, &got, t] {
      for (int i = 0; i < kIds; ++i) {
        NxObjId id;
        if (admin.GetNextSurr(id) == 0) got[t].push_back(id);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::set<std::pair<u16, u32>> all;
  for (const auto& ids : got) {
    EXPECT_EQ(ids.size(), static_cast<size_t>(kIds));
    for (const NxObjId& id : ids) all.insert({id.H, id.L});
  }
  // Duplicates would collapse in the set, so 4000 entries mean that no id was given twice. Exactly
  // 40 fetches of 100 mean as well that no two threads fetched for the same need and that no block
  // was dropped.
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kIds));
  EXPECT_EQ(admin.fetches.size(), static_cast<size_t>(kThreads * kIds / 100));
}

TEST(NxAdminIds, UniqueIdsAndStartStampsComeFromTheIds) {
  BlockAdmin admin;
  admin.stored = Id(2, 7);
  NxInt64 unique;
  ASSERT_EQ(admin.GenerateUniqueId(unique), 0);
  // H forms the upper 32 bits and L the lower: 2 and 7 give 8589934599. The id comes from a fetch
  // of one, without a first user id having been set.
  EXPECT_EQ(unique.GetU8b(), (u64{2} << 32) | 7u);
  EXPECT_EQ(admin.fetches, std::vector<short>{1});
  admin.fetchResult = ERR_NX_INTERNAL_ERROR;
  EXPECT_EQ(admin.GenerateUniqueId(unique), ERR_NX_INTERNAL_ERROR);

  BlockAdmin counting;
  NxObjId first;
  ASSERT_EQ(counting.GetNextSurr(first), 0);
  // The start stamp is the next id to be given: 1 went to the call above, so 2 is reported.
  EXPECT_EQ(counting.GetTransactionStartStamp().GetU8b(), 2u);
  EXPECT_GT(counting.GetTransactionTimeStamp().GetU8b(), 0u);
}

// The two overloads differ. Asked for the id alone, an administration without user data succeeds
// with -3; asked for the name too, a user id of 0 is an error, yet the name is filled in all the
// same.
TEST(NxAdminUser, NobodyLoggedInIsReportedWithTheName) {
  BlockAdmin admin;
  short id = 0;
  NxString name;
  EXPECT_EQ(admin.GetCurrentUser(id), 0);
  EXPECT_EQ(id, -3);
  admin.SetCurrentUserData(NxString("anna"), 0);
  EXPECT_EQ(admin.GetCurrentUser(name, id), ERR_NX_NOT_LOGGED_IN);
  EXPECT_EQ(std::string(name.StrGet()), "anna");
  admin.SetCurrentUserData(NxString("anna"), 4);
  EXPECT_EQ(admin.GetCurrentUser(name, id), 0);
  EXPECT_EQ(id, 4);
}

TEST(NxAdminSmall, BaseBodies) {
  BlockAdmin admin;
  NxObjId id = Id(1, 1);
  EXPECT_EQ(admin.FetchLocalSurrs(id, 3), ERR_NX_ILLEGAL_USE);
  EXPECT_TRUE(id.IsNull());
  EXPECT_EQ(admin.AllocateSurrogatesVia(nullptr), ERR_NX_ILLEGAL_USE);
  NxSurrogateFactoryImplDisallow disallow;
  id = Id(1, 1);
  EXPECT_EQ(disallow.FetchSurrogates(id, 10), ERR_NX_OUT_OF_OBJECT_IDENTIFIERS);
  EXPECT_TRUE(id.IsNull());

  NxString name;
  EXPECT_EQ(admin.GenIXFileName(NxClassId(7, 0), name), 0);
  // The class number is padded to five digits; the second part of the class id does not appear. On
  // a dictionary base an underscore comes in front, so 1234 gives _01234.idx.
  EXPECT_EQ(std::string(name.StrGet()), "00007.idx");
  TestDict dict;
  BlockAdmin dictAdmin(&dict, NxOPEN_READ);
  EXPECT_EQ(dictAdmin.GenIXFileName(NxClassId(1234, 2), name), 0);
  EXPECT_EQ(std::string(name.StrGet()), "_01234.idx");

  struct {
    u32 scenario;
    const char* name;
  } const scenarios[] = {{0, "StrictDataSafety"},
                         {0x100000, "LazyDataSafety"},
                         {0x5000000, "HighAvailability"},
                         {0xD000000, "BufferedHighAvailability"},
                         {0x5100000, "DeferredAvailability"},
                         {0x5200000, "ConfirmedDeferredAvailability"},
                         {0xD200000, "BufferedConfirmedDeferredAvailability"},
                         {0x10FFFF, "ReaderScalability"},
                         {1, "Unknown"}};
  for (const auto& s : scenarios) EXPECT_STREQ(scenario2string(s.scenario), s.name);
  EXPECT_STREQ(NxAdminLogName().StrGet(), "eventlog");
  EXPECT_EQ(GetHighSurrMismatchBehaviour(), 4);
}

TEST(NxAdminDictionary, OpenErrorsAreMappedAndOnlyMappingsAreReported) {
  GlobalDispatcher global;
  std::vector<std::pair<int, std::string>> seen;
  ASSERT_EQ(global.dispatcher.RegisterListener(NxDICT_ERROR_EVENT_CATEGORY, NxDICT_ERROR_EVENT_TYPE,
                                               new Recorder(&seen)),
            0);
  BlockAdmin admin;
  struct {
    int code;
    int result;
  } const mapped[] = {{ERR_NX_NO_ACCESS, ERR_NX_NO_DICTIONARY_ACCESS},
                      {ERR_NX_DATABASE_VERSION, ERR_NX_DICTIONARY_VERSION},
                      {ERR_NX_DATABASE_DIRTY, ERR_NX_DICTIONARY_DIRTY},
                      {WRN_NX_NO_FACTORY, 0},
                      {-2000, ERR_NX_NO_DICTIONARY_FOUND},
                      {0, ERR_NX_NO_DICTIONARY_FOUND},
                      {1, ERR_NX_NO_DICTIONARY_FOUND}};
  // Each mapping raises exactly one event, whose text carries both codes. Codes without an entry
  // of their own, even 0 and 1, become the error for a dictionary that was not found, so a success
  // does not pass through unchanged.
  for (const auto& m : mapped) {
    seen.clear();
    EXPECT_EQ(admin.MapOpenDictionaryErrorCodes(m.code), m.result) << m.code;
    ASSERT_EQ(seen.size(), 1u) << m.code;
    EXPECT_EQ(seen[0].second, "NxAdmin::MapOpenDictionaryErrorCodes mapped " + std::to_string(m.code) +
                                  " to " + std::to_string(m.result));
  }
  const int unchanged[] = {-2073, -2074, -2004, -2705, -5109, -7002, -7003, -7011, -7028, 7000,
                           2074,  -4104, -4105, -4106, -2999, -2801, -2807, -2814, -2506};
  seen.clear();
  for (int code : unchanged) EXPECT_EQ(admin.MapOpenDictionaryErrorCodes(code), code);
  EXPECT_TRUE(seen.empty());
}

TEST(NxAdminDispatch, OwnAndProcessListenersBothHear) {
  BlockAdmin admin;
  std::vector<std::pair<int, std::string>> own;
  EXPECT_EQ(admin.InterestedListener(NxEVENT_ERROR, 0x10006), 0);
  ASSERT_EQ(admin.GetOwnDispatcher()->RegisterListener(NxEVENT_ERROR, 0x10006, new Recorder(&own)), 0);
  EXPECT_EQ(admin.InterestedListener(NxEVENT_ERROR, 0x10006), 1);
  // The severity picks the category: -5 asks for error listeners, 5 for warning listeners, and
  // there are none of the latter for this type yet.
  EXPECT_EQ(admin.InterestedListenerBySeverity(-5, 0x10006), 1);
  EXPECT_EQ(admin.InterestedListenerBySeverity(5, 0x10006), 0);

  GlobalDispatcher global;
  std::vector<std::pair<int, std::string>> process;
  ASSERT_EQ(global.dispatcher.RegisterListener(NxEVENT_WARNING, 0x10007, new Recorder(&process)), 0);
  EXPECT_EQ(admin.InterestedListenerBySeverity(1, 0x10007), 1);
  NxSimpleEvent error(-2611, NxEVENT_ERROR, 0x10006);
  NxSimpleEvent warning(5, NxEVENT_WARNING, 0x10007);
  // Each event reaches the one listener registered for its category and type, the error through
  // the administration's own dispatcher and the warning through the process's.
  EXPECT_EQ(admin.Dispatch(&error), 0);
  EXPECT_EQ(admin.Dispatch(&warning), 0);
  EXPECT_EQ(own.size(), 1u);
  EXPECT_EQ(process.size(), 1u);
}

// A database and its dictionary, each with an administration whose answers
// the cases set.
struct VersionWorld {
  // Both sides start with equal versions and a creation time, so that CheckVersions returns 0; a
  // case then disturbs only what it is about. The bases are declared before the administrations
  // built on them.
  VersionWorld() : admin(&db, NxOPEN_RW), dictAdmin(&dict, NxOPEN_READ) {
    dict.SetAdmin(&dictAdmin);
    db.SetAdmin(&admin);
    NxDictVersInfo info;
    info.creationTime = NxDateTime(2020, 1, 2, 3, 4, 5);
    info.indexVersion = 3;
    admin.SetDictVersInfo(info);
    dictAdmin.SetDictVersInfo(info);
    admin.SetDBVersion(2328, 0);
    dictAdmin.SetDBVersion(2328, 0);
  }
  TestBase db;
  TestDict dict;
  BlockAdmin admin;
  BlockAdmin dictAdmin;
};

// When versions differ the older side is named: type manager 4 against 5 blames the database, 6
// against 5 the dictionary. These errors set NxRM_FAILED; an examination error, a mismatch or
// differing index versions do not.
TEST(NxAdminVersions, Table) {
  struct Case {
    const char* what;
    int examine;
    u16 runningMode;
    u16 openMode;
    u16 ownTm, dictTm;
    u32 ownFormat, dictFormat;
    u16 dictIndexVersion;
    int result;
    bool failed;  // NxRM_FAILED added
  } const cases[] = {
      {"all equal", 0, 0, NxOPEN_RW, 5, 5, 2328, 2328, 3, 0, false},
      {"examination error", ERR_NX_NO_ACCESS, 0, NxOPEN_RW, 5, 5, 2328, 2328, 3, ERR_NX_NO_ACCESS, false},
      {"mismatch, administration", ERR_NX_DATABASE_MISMATCH, NxRM_ADM, NxOPEN_RW, 5, 5, 2328, 2328, 3, 0, false},
      {"mismatch, read only", ERR_NX_DATABASE_MISMATCH, 0, NxOPEN_READ, 5, 5, 2328, 2328, 3,
       WRN_NX_DATABASE_MISMATCH, false},
      {"mismatch, restore", ERR_NX_DATABASE_MISMATCH, NxRM_RESTORE, NxOPEN_RW, 5, 5, 2328, 2328, 3, 0, false},
      {"mismatch, write", ERR_NX_DATABASE_MISMATCH, 0, NxOPEN_RW, 5, 5, 2328, 2328, 3,
       ERR_NX_DATABASE_MISMATCH, false},
      {"older type manager", 0, 0, NxOPEN_RW, 4, 5, 2328, 2328, 3, ERR_NX_DATABASE_VERSION, true},
      {"older type manager, converting", 0, NxRM_CONVERT_TYPEMGR, NxOPEN_RW, 4, 5, 2328, 2328, 3, 0, false},
      {"newer type manager", 0, 0, NxOPEN_RW, 6, 5, 2328, 2328, 3, ERR_NX_DICTIONARY_VERSION, true},
      {"old dictionary format", 0, 0, NxOPEN_RW, 5, 5, 2328, 11, 3, ERR_NX_DICTIONARY_VERSION, true},
      {"old database format", 0, 0, NxOPEN_RW, 5, 5, 11, 2328, 3, ERR_NX_DATABASE_VERSION, true},
      {"2327 database, 2328 dictionary", 0, 0, NxOPEN_RW, 5, 5, 2327, 2328, 3, ERR_NX_DATABASE_VERSION, true},
      {"converting, old dictionary", 0, NxRM_CONVERT_TYPEMGR, NxOPEN_RW, 5, 5, 2328, 11, 3,
       ERR_NX_DICTIONARY_VERSION, true},
      {"index versions differ", 0, 0, NxOPEN_RW, 5, 5, 2328, 2328, 4, ERR_NX_INDEX_VERSION, false},
      {"index versions differ, reindex", 0, NxRM_REINDEX, NxOPEN_RW, 5, 5, 2328, 2328, 4, 0, false},
      {"index versions differ, converting an old file", 0, NxRM_CONVERT, NxOPEN_RW, 5, 5, 8, 8, 4, 0, false},
  };
  for (const Case& c : cases) {
    // A new world for each case, because a failure adds a flag to the running mode that would
    // carry over to the next.
    VersionWorld w;
    w.dictAdmin.examineResult = c.examine;
    w.db.SetRunningMode(c.runningMode);
    w.db.SetOpenMode(c.openMode);
    w.admin.typeMgrVersion = c.ownTm;
    w.dictAdmin.typeMgrVersion = c.dictTm;
    w.admin.SetDBVersion(c.ownFormat, 0);
    w.dictAdmin.SetDBVersion(c.dictFormat, 0);
    NxDictVersInfo theirs;
    w.dictAdmin.GetDictVersInfo(theirs);
    theirs.indexVersion = c.dictIndexVersion;
    w.dictAdmin.SetDictVersInfo(theirs);
    EXPECT_EQ(w.admin.CheckVersions(&w.dict), c.result) << c.what;
    EXPECT_EQ((w.db.GetRunningMode() & NxRM_FAILED) != 0, c.failed) << c.what;
    // The flag is kept for administration mode and read-only opening. Restoring also gets past the
    // mismatch with 0, but leaves the flag unset.
    const bool mismatchAccepted = c.examine == ERR_NX_DATABASE_MISMATCH &&
                                  (c.runningMode == NxRM_ADM || c.openMode == NxOPEN_READ);
    EXPECT_EQ((w.admin.GetFlags() & NxADMIN_DICT_MISMATCH_ACCEPTED) != 0, mismatchAccepted) << c.what;
  }
}

// The mismatch and type manager 1 against 5 would each be an error with a creation time present;
// without one the check returns 0 before either counts.
TEST(NxAdminVersions, ADatabaseWithoutCreationTimeIsNotExamined) {
  VersionWorld w;
  w.admin.SetDictVersInfo(NxDictVersInfo());
  w.dictAdmin.examineResult = ERR_NX_DATABASE_MISMATCH;
  w.admin.typeMgrVersion = 1;
  EXPECT_EQ(w.admin.CheckVersions(&w.dict), 0);
  EXPECT_EQ(w.admin.CheckVersionsEx(nullptr), 0);
}

// A dictionary that is open and counts its links.
class OpenDict : public TestDict {
 public:
  NxBaseState GetState() const override { return state; }
  int IncrementLinkCount() override { return ++links; }
  NxBaseState state = NxOPENED;
  int links = 0;
};

// A base with server names.
class ServerBase : public TestBase {
 public:
  const NxString& GetServer() const override { return server; }
  const NxString& GetPhysicalServer() const override { return physical; }
  NxCommMode GetCommMode() const override { return mode; }
  NxString server;
  NxString physical;
  NxCommMode mode = NxCM_LOCAL;
};

TEST(NxAdminDictionary, AGivenDictionaryIsLinkedCheckedAndKept) {
  VersionWorld w;
  OpenDict dict;
  dict.SetAdmin(&w.dictAdmin);
  NxClassDict* given = &dict;
  EXPECT_EQ(w.admin.OpenDictionary(given), 0);
  EXPECT_EQ(dict.links, 1);
  EXPECT_EQ(w.admin.GetDictionaryPtr(), &dict);
  EXPECT_EQ(w.admin.CloseDictionary(), 0);
  EXPECT_EQ(w.admin.GetDictionaryPtr(), nullptr);
}

TEST(NxAdminDictionary, AClosedOrFailingDictionaryIsNotKept) {
  VersionWorld w;
  OpenDict dict;
  dict.SetAdmin(&w.dictAdmin);
  dict.state = NxCONNECTED;
  NxClassDict* given = &dict;
  EXPECT_EQ(w.admin.OpenDictionary(given), ERR_NX_NOT_OPENED);
  // The state is checked before the link is taken: a refused dictionary keeps a count of 0.
  EXPECT_EQ(dict.links, 0);
  dict.state = NxOPENED;
  NxDictVersInfo theirs;
  w.dictAdmin.GetDictVersInfo(theirs);
  theirs.indexVersion = 9;
  w.dictAdmin.SetDictVersInfo(theirs);
  EXPECT_EQ(w.admin.OpenDictionary(given), ERR_NX_INDEX_VERSION);
  EXPECT_EQ(w.admin.GetDictionaryPtr(), nullptr);
  // Without recovery the database opens with the dictionary all the same.
  GlobalDispatcher global;
  std::vector<std::pair<int, std::string>> seen;
  ASSERT_EQ(global.dispatcher.RegisterListener(NxEVENT_INFORMATION, 0x10011, new Recorder(&seen)), 0);
  w.db.SetRunningMode(NxRM_FORCE_NO_RECOVERY);
  EXPECT_EQ(w.admin.OpenDictionary(given), 0);
  EXPECT_EQ(w.admin.GetDictionaryPtr(), &dict);
  bool told = false;
  // Other events may reach the same listener, so the text is looked for among them rather than
  // expected as the only one.
  for (const auto& e : seen) told = told || e.second.find("Force no recovery ignored dictionary error code") != std::string::npos;
  EXPECT_TRUE(told);
}

TEST(NxAdminDictionary, ADatabaseWithoutADictionaryNameHasNoneToOpen) {
  VersionWorld w;
  NxClassDict* none = nullptr;
  EXPECT_EQ(w.admin.OpenDictionary(none), ERR_NX_NO_DICTIONARY_NAME);
  EXPECT_EQ(none, nullptr);
}

TEST(NxAdminDictionary, OnlyAMasterDictionaryOpensASubSchema) {
  VersionWorld w;
  NxClassDict* sub = nullptr;
  EXPECT_EQ(w.admin.OpenSubSchema(sub, NxString("part")), ERR_NX_SUBSCHEMA_OPEN);
  NxMasterDict master;
  BlockAdmin masterAdmin(&master, NxOPEN_RW);
  master.SetAdmin(&masterAdmin);
  OpenDict given;
  // The pointer has to be null on entry; a dictionary already in it is refused.
  sub = &given;
  EXPECT_EQ(masterAdmin.OpenSubSchema(sub, NxString("part")), ERR_NX_ILLEGAL_PARAMETER);
  sub = nullptr;
  EXPECT_EQ(masterAdmin.OpenSubSchema(sub, NxString("")), ERR_NX_NO_DICTIONARY_NAME);
  // The master was declared first and is destroyed last, so its pointer to the administration is
  // taken back before that one goes.
  master.SetAdmin(nullptr);
}

TEST(NxAdminDictionary, TheDictionaryServerAndTheReconnectServer) {
  ServerBase base;
  BlockAdmin admin(&base, NxOPEN_RW);
  struct {
    const char* server;
    const char* physical;
    const char* result;
  } const cases[] = {
      {"LOCAL", "", "LOCAL"},
      {"srv", "tcp:host:4000", "srv:host:4000"},
      {"srv", ":leading", "srv"},
      {"srv", "plain", "srv"},
  };
  // What follows the first colon of the physical server, colon included, is added to the server
  // name: tcp:host:4000 turns srv into srv:host:4000. A colon in first place or none at all adds
  // nothing.
  for (const auto& c : cases) {
    base.server = c.server;
    base.physical = c.physical;
    NxString name;
    EXPECT_EQ(admin.GetDictionaryServer(name), 0);
    EXPECT_STREQ(name.StrGet(), c.result) << c.physical;
  }
  base.server = "remote";
  // The empty answer is not kept: after the change to client mode the name is taken then, and only
  // that one stays.
  EXPECT_TRUE(admin.GetReconnectServer().IsEmpty()) << "an in-process base has none";
  base.mode = NxCM_CLIENT;
  EXPECT_STREQ(admin.GetReconnectServer().StrGet(), "remote");
  base.server = "other";
  EXPECT_STREQ(admin.GetReconnectServer().StrGet(), "remote") << "kept once taken";
  NxRef null;
  EXPECT_EQ(admin.IsStored(nullptr, null), 0);
}

}  // namespace
