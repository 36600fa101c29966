// The refresh, fail-over refresh and pre-load shell operations as the
// server and the client see them: op codes, the fields each side streams,
// the room of their buffer collections, copies, factories, their lock
// brackets around the shell's read, and the binding step's checks of
// what came back.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "inc/nxbufinfo.h"
#include "inc/nxbuffer.h"
#include "inc/nxerror.h"
#include "inc/nxpcbufcoll.h"
#include "inc/nxrecordheader.h"
#include "inc/nxstring.h"
#include "inc/nxthreadmgr.h"
#include "nxcore/inc/nxdbshell.h"
#include "nxcore/inc/nxfetchops.h"
#include "nxcore/inc/nxrefcoll.h"
#include "nxcore/test/shell/field_adapter.h"

namespace {

using nxtest::FieldAdapter;

// Records the brackets and calls in order; its reads answer `answer` and
// hand back a record for each reference listed in `records`.
class TrailShell : public NxLocalDatabaseShell {
 public:
  // The base gets null pointers, which suffices because the calls under test land in the overrides
  // below. tm_ exists for the buffer infos that Hand makes.
  TrailShell() : NxLocalDatabaseShell(nullptr, nullptr), tm_(nullptr, NxTHREADMGR_ALL_CS) {}
  ~TrailShell() override {
    // The shell owns every info that Hand made. The body of a destructor runs before the members
    // go, so tm_ still exists while the infos are deleted. An operation whose collection holds
    // such buffers has to be destroyed before the shell, hence declared after it.
    for (NxBufInfo* info : made_) delete info;
  }
  // The mask is noted in hex, so a bracket on 0x40000000 reads "begin 40000000" and its release
  // "end 40000000". The answer is always 0, which means no test here covers a bracket that is
  // refused.
  int Synchronize(u32 mask, NxBeginEnd beginEnd, const char*, const NxTransactionResource*) override {
    char text[32];
    std::snprintf(text, sizeof text, "%s %x", beginEnd == NxBEGIN ? "begin" : "end", mask);
    trail.emplace_back(text);
    return 0;
  }
  // Only the direction of the call is kept, not the collection or the watch it was made for.
  int ManageCallback(_NxExecutableCollection*, NxErrorBehavior, const NxWatchSpec*,
                     int unregister) override {
    trail.emplace_back(unregister != 0 ? "unregister" : "register");
    return 0;
  }
  // The mode goes into the trail as a decimal number, which is how the tests tell the reads apart:
  // 0 for a plain refresh, 4 for a fail-over refresh with flag 0 and 5 with flag 1.
  int GetObjectBuffer(_NxIndexedExecutableCollection*, const NxLockSpec*, const NxWatchSpec*,
                      NxErrorBehavior, NxPCBufCollection* buffers,
                      NxGetObjectBufferMode mode) override {
    trail.push_back("read " + std::to_string(static_cast<int>(mode)));
    for (const NxRef& ref : records) Hand(*buffers, ref);
    return answer;
  }
  // Keeps the pattern's address, not a copy, so a test may look at it only while its owner lives.
  // specsGiven turns true only when both specs arrived.
  int PreLoad(_NxIndexedExecutableCollection*, const NxLockSpec* lock, const NxWatchSpec* watch,
              NxErrorBehavior, NxPCBufCollection*, const NxString* pattern, u16 force) override {
    trail.push_back("preload " + std::to_string(force));
    preloadPattern = pattern;
    specsGiven = lock != nullptr && watch != nullptr;
    return answer;
  }
  // Adds one buffer whose content is nothing but a record header carrying the reference: 64 bytes
  // of room, with the data length set to the header size. The info enters made_ first, so it is
  // freed even when a later step fails. The function returns void because ASSERT_EQ needs that,
  // and a failed assertion leaves Hand alone, not the calling test.
  void Hand(NxPCBufCollection& buffers, const NxRef& ref) {
    auto* info = new NxBufInfo(&tm_, 8, 0, 64);
    made_.push_back(info);
    info->SetOID(ref.oid);
    (void)info->WriteHeader(NxRecordHeader(ref));
    info->SetDataLen(NxRECORD_HEADER_SIZE);
    NxPersClassBuffer buffer(nullptr, NxFLAT);
    buffer.Adopt(info);
    ASSERT_EQ(buffers.Add(buffer), 0);
  }

  std::vector<std::string> trail;
  std::vector<NxRef> records;
  int answer = 0;
  const NxString* preloadPattern = nullptr;
  bool specsGiven = false;

 private:
  NxThreadMgr tm_;
  std::vector<NxBufInfo*> made_;
};

// References differ in oid.L alone. The other parts are fixed, so a record made from RefOf(101)
// matches the element made from RefOf(101) and no other.
NxRef RefOf(u32 low) {
  NxRef ref;
  ref.oid.L = low;
  ref.oid.H = 1;
  ref.clid = NxClassId(200, 0);
  return ref;
}

// A collection without a base, filled as the server's request fills one.
class RequestCollection : public _NxIndexedExecutableCollection {
 public:
  RequestCollection() : _NxIndexedExecutableCollection(nullptr, nullptr) {}
  // Makes the element from the reference alone, without an object, and hands back the result of
  // the insertion.
  int Append(const NxRef& ref) { return InsertElement(NewElement(ref), nullptr); }
};

// A collection of references by id (no object in memory).
struct Refs {
  // The ids run upwards from 100, so Refs(3) holds 100, 101 and 102. The case tables below name
  // records by these numbers. EXPECT is used because ASSERT cannot return from a constructor.
  explicit Refs(u32 n) {
    for (u32 i = 0; i < n; ++i) EXPECT_EQ(collection.Append(RefOf(100 + i)), 0);
  }
  // One code for each element in collection order, so a case can state exactly which element was
  // marked.
  std::vector<int> Codes() {
    std::vector<int> codes;
    for (u32 i = 0; i < collection.GetNum(); ++i) {
      codes.push_back(collection.GetExecElement(i)->GetErrCode());
    }
    return codes;
  }
  // Puts the elements into the state a read leaves when it has already marked them.
  void SetCodes(int code) {
    for (u32 i = 0; i < collection.GetNum(); ++i) collection.GetExecElement(i)->SetErrCode(code);
  }
  RequestCollection collection;
};

// The collection is null here: op codes, names and the order of fields have to work without one,
// and the adapter never looks at the data behind a field.
TEST(FetchShellOperations, OpCodesNamesAndTheFieldsEachSideStreams) {
  NxLockSpec lock;
  NxWatchSpec watch;
  NxString pattern("tree");
  NxShellRefreshOperation refresh(NxGO_ON, nullptr, &lock, &watch);
  NxShellRefreshOperation refreshAll(NxALL_OR_NOTHING, nullptr, &lock, &watch);
  NxShellFailoverRefreshOperation failover(NxGO_ON, nullptr, &lock, &watch, 1);
  NxShellPreLoadOperation preload(NxALL_OR_NOTHING, nullptr, &lock, &watch, &pattern, 1);
  // The behaviour shows in the top digit of the code: NxGO_ON gives 0x4 and NxALL_OR_NOTHING 0x5,
  // while the low digits name the operation. The first three request fields are common. The
  // fail-over refresh adds one for its flag, the pre-load two for its pattern and its force value.
  const struct {
    NxShellOperation* op;
    u32 code;
    const char* name;
    std::vector<std::string> request;
  } cases[] = {
      {&refresh, 0x40000007u, "Refresh", {"4111", "2102", "210e"}},
      {&refreshAll, 0x50000007u, "Refresh", {"4111", "2102", "210e"}},
      {&failover, 0x4000002Cu, "NxShellFailoverRefreshOperation", {"4111", "2102", "210e", "001b"}},
      {&preload, 0x50000008u, "PreLoad", {"4111", "2102", "210e", "200b", "001b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.op->OpCode(), c.code);
    EXPECT_STREQ(c.op->OpName(), c.name);
    FieldAdapter client;
    EXPECT_EQ(c.op->StreamW(client, 0), 0);
    EXPECT_EQ(c.op->StreamR(client, 0), 0);
    std::vector<std::string> expected;
    // The client writes the request and reads the reply, so "4111" in the table becomes "W4111".
    // The reply is the same pair of fields for each operation. One adapter takes both calls, so
    // the order of request before reply is checked too.
    for (const std::string& f : c.request) expected.push_back("W" + f);
    expected.push_back("R4112");
    expected.push_back("R2113");
    EXPECT_EQ(client.fields, expected);
  }
}

// The capacity of a refresh is the element count up to a ceiling of 8000: 10000 elements give 8000
// and 3 give 3. The pre-load has no such ceiling at this size and gets 10000.
TEST(FetchShellOperations, ARefreshMakesRoomForAtMost8000BuffersAPreloadForTheWholeCollection) {
  Refs refs(10000);
  NxString pattern;
  NxShellRefreshOperation refresh(NxGO_ON, &refs.collection, nullptr, nullptr);
  NxShellFailoverRefreshOperation failover(NxGO_ON, &refs.collection, nullptr, nullptr, 0);
  NxShellPreLoadOperation preload(NxGO_ON, &refs.collection, nullptr, nullptr, &pattern, 0);
  ASSERT_NE(refresh.buffers, nullptr);
  EXPECT_EQ(refresh.buffers->GetCapacity(), 8000u);
  EXPECT_EQ(failover.buffers->GetCapacity(), 8000u);
  EXPECT_EQ(preload.buffers->GetCapacity(), 10000u);
  Refs few(3);
  NxShellRefreshOperation small(NxGO_ON, &few.collection, nullptr, nullptr);
  EXPECT_EQ(small.buffers->GetCapacity(), 3u);
}

TEST(FetchShellOperations, ACopySharesTheArgumentsAndMakesItsOwnBuffers) {
  Refs refs(2);
  NxLockSpec lock;
  NxString pattern("tree");
  NxShellRefreshOperation refresh(NxGO_ON, &refs.collection, &lock, nullptr);
  NxShellFailoverRefreshOperation failover(NxGO_ON, &refs.collection, &lock, nullptr, 1);
  NxShellPreLoadOperation preload(NxGO_ON, &refs.collection, &lock, nullptr, &pattern, 1);
  // An argument of 1 yields no copy from any of the three operations, and only 0 makes one.
  // Callers therefore have to expect null.
  for (NxShellOperation* op : std::vector<NxShellOperation*>{&refresh, &failover, &preload}) {
    EXPECT_EQ(op->Clone(1), nullptr) << op->OpName();
  }
  // Clone answers the base type, so the cast has to name the class that was cloned. The copy
  // belongs to the caller. It points at the same collection and lock spec as the original, which
  // must outlive both, but has a buffer collection of its own, so the results of one run do not
  // end up in the other.
  auto* refreshCopy = static_cast<NxShellRefreshOperation*>(refresh.Clone(0));
  ASSERT_NE(refreshCopy, nullptr);
  EXPECT_EQ(refreshCopy->collection, &refs.collection);
  EXPECT_EQ(refreshCopy->lockSpec, &lock);
  ASSERT_NE(refreshCopy->buffers, nullptr);
  EXPECT_NE(refreshCopy->buffers, refresh.buffers);
  delete refreshCopy;
  auto* failoverCopy = static_cast<NxShellFailoverRefreshOperation*>(failover.Clone(0));
  ASSERT_NE(failoverCopy, nullptr);
  EXPECT_EQ(failoverCopy->refresh, 1);
  EXPECT_NE(failoverCopy->buffers, failover.buffers);
  delete failoverCopy;
  auto* preloadCopy = static_cast<NxShellPreLoadOperation*>(preload.Clone(0));
  ASSERT_NE(preloadCopy, nullptr);
  EXPECT_EQ(preloadCopy->pattern, &pattern);
  EXPECT_EQ(preloadCopy->force, 1);
  EXPECT_NE(preloadCopy->buffers, preload.buffers);
  delete preloadCopy;
}

// A factory does three jobs, chosen by its last argument: a pointer to a null operation makes one,
// a pointer to an existing operation destroys it and sets it to null, and a null argument reads
// the request, runs it and writes the reply in one go.
TEST(FetchShellOperations, TheFactoriesMakeRunAndDestroyWithTheBehaviourOfTheOpCode) {
  const struct {
    u32 opCode;
    NxErrorBehavior behaviour;
    std::vector<std::string> trail;
    std::vector<std::string> request;  // what the direct run reads
  } cases[] = {
      {0x40000007u, NxGO_ON,
       {"begin 40000000", "begin 2", "register", "read 0", "end 2", "end 40000000"},
       {"R4111", "R2102", "R210e"}},
      {0x50000007u, NxALL_OR_NOTHING,
       {"begin 40000000", "begin 2", "register", "read 0", "end 2", "end 40000000"},
       {"R4111", "R2102", "R210e"}},
      {0x4000002Cu, NxGO_ON,
       {"begin 40000000", "begin 2", "register", "read 4", "end 2", "end 40000000"},
       {"R4111", "R2102", "R210e", "R001b"}},
      {0x40000008u, NxGO_ON, {"begin 40000000", "register", "preload 0", "end 40000000"},
       {"R4111", "R2102", "R210e", "R200b", "R001b"}},
      {0x50000008u, NxALL_OR_NOTHING,
       {"begin 40000000", "register", "preload 0", "end 40000000"},
       {"R4111", "R2102", "R210e", "R200b", "R001b"}},
  };
  NxLocalServerAdminShell server;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.opCode));
    NxShellOperationFactory factory = NxFindShellOperationFactory(c.opCode);
    ASSERT_NE(factory, nullptr);
    TrailShell shell;
    // The adapter fills in no data, so what the factory made stays as it was: the collection is
    // empty, the fail-over flag gives "read 4" and the force value gives "preload 0".
    FieldAdapter in;
    FieldAdapter out;
    NxShellOperation* op = nullptr;
    ASSERT_EQ(factory(c.opCode, &server, &shell, in, out, &op), 0);
    ASSERT_NE(op, nullptr);
    auto* made = static_cast<NxShellCollectionOperation*>(op);
    EXPECT_EQ(made->errorBehaviour, c.behaviour);
    EXPECT_NE(dynamic_cast<_NxIndexedExecutableCollection*>(made->collection), nullptr);
    EXPECT_NE(made->lockSpec, nullptr);
    EXPECT_NE(made->watchSpec, nullptr);
    // Run through Execute, the operation gets the client's full sequence of brackets and
    // registration. The direct run further down shows the contrast.
    EXPECT_EQ(shell.Execute(op), 0);
    EXPECT_EQ(shell.trail, c.trail);
    // The mask drops the top digit, which carries the behaviour, so 0x40000008 and 0x50000008 both
    // take this branch. The pattern is looked at now because the next factory call destroys the
    // operation.
    if ((c.opCode & 0x0FFFFFFFu) == 0x8u) {
      ASSERT_NE(shell.preloadPattern, nullptr) << "an empty pattern of its own";
      EXPECT_EQ(shell.preloadPattern->IsEmpty(), 1);
      EXPECT_TRUE(shell.specsGiven);
    }
    ASSERT_EQ(factory(c.opCode, &server, &shell, in, out, &op), 0);
    EXPECT_EQ(op, nullptr);
    // The direct run reads the request, runs and writes the reply.
    TrailShell direct;
    // The read fails on purpose: the error has to come back from the factory, and both reply
    // fields still have to be written so that the client hears of it.
    direct.answer = ERR_NX_DISK_FULL;
    FieldAdapter request;
    FieldAdapter reply;
    EXPECT_EQ(factory(c.opCode, &server, &direct, request, reply, nullptr), ERR_NX_DISK_FULL);
    EXPECT_EQ(request.fields, c.request);
    EXPECT_EQ(reply.fields, (std::vector<std::string>{"W4112", "W2113"}));
    EXPECT_EQ(direct.trail.size(), 1u) << "the server's run is the read alone";
  }
}

// Elements by id have no object in memory: a refresh marks them, the
// fail-over refresh without binding reads them plainly.
TEST(FetchShellOperations, ARefreshNeedsAnObjectInMemoryForEachElement) {
  const int p = ERR_NX_POINTER_REQUIRED;
  const struct {
    const char* what;
    NxErrorBehavior behaviour;
    // 0 and 1 are passed on as the flag of the fail-over refresh. 2 serves only to pick the other
    // operation.
    u16 refresh;  // 2: a plain refresh
    int result;
    std::vector<int> codes;
    std::vector<std::string> trail;
  } cases[] = {
      {"refresh, going on", NxGO_ON, 2, WRN_NX_APPLY, {p, p},
       {"begin 40000000", "begin 2", "register", "read 0", "end 2", "end 40000000"}},
      {"refresh, all or nothing", NxALL_OR_NOTHING, 2, ERR_NX_APPLY, {p, p},
       {"begin 40000000", "begin 2", "end 2", "end 40000000"}},
      {"fail-over refresh binding again", NxGO_ON, 1, WRN_NX_APPLY, {p, p},
       {"begin 40000000", "begin 2", "register", "read 5", "end 2", "end 40000000"}},
      {"fail-over refresh reading only", NxGO_ON, 0, 0, {0, 0},
       {"begin 40000000", "begin 2", "register", "read 4", "end 2", "end 40000000"}},
  };
  // Going on, the marked elements do not stop the call: watches are registered, the read takes
  // place and the result is a warning. All or nothing stops before both and answers an error, yet
  // still closes the two brackets it opened, in reverse order.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Refs refs(2);
    TrailShell shell;
    NxShellRefreshOperation refresh(c.behaviour, &refs.collection, nullptr, nullptr);
    NxShellFailoverRefreshOperation failover(c.behaviour, &refs.collection, nullptr, nullptr,
                                             c.refresh);
    // Both operations are built in each round and one is run. The cast gives the two arms of the
    // conditional a common type.
    NxShellOperation* op = c.refresh == 2 ? static_cast<NxShellOperation*>(&refresh) : &failover;
    EXPECT_EQ(shell.Execute(op), c.result);
    EXPECT_EQ(refs.Codes(), c.codes);
    EXPECT_EQ(shell.trail, c.trail);
  }
}

// The watches are registered before the read, so a failing read leaves them behind unless they are
// withdrawn, and that happens while the outer bracket is still held. The pre-load takes no "begin
// 2" bracket.
TEST(FetchShellOperations, AFailedReadWithdrawsTheWatchesAndGivesEveryBracketBack) {
  Refs refs(1);
  TrailShell shell;
  shell.answer = ERR_NX_DISK_FULL;
  NxString pattern;
  NxShellPreLoadOperation preload(NxGO_ON, &refs.collection, nullptr, nullptr, &pattern, 1);
  EXPECT_EQ(shell.Execute(&preload), ERR_NX_DISK_FULL);
  EXPECT_EQ(shell.trail, (std::vector<std::string>{"begin 40000000", "register", "preload 1",
                                                   "unregister", "end 40000000"}));
}

// On a client the records come from the server: an element whose record
// is missing gets nothing bound and says so.
TEST(FetchShellOperations, AnElementWhoseRecordDidNotComeBackIsAProtocolError) {
  const int e = ERR_NXC_PROTOCOL;
  // With records 100 and 102 back, the middle element gets the protocol error and the result 0
  // becomes a warning. All or nothing turns it into an error, but the check still runs to the end:
  // with only 102 back, both 100 and 101 are marked. A failed call keeps its own error and marks
  // no element.
  const struct {
    const char* what;
    NxErrorBehavior behaviour;
    int incoming;
    std::vector<u32> returned;  // the records in the reply
    int result;
    std::vector<int> codes;
  } cases[] = {
      {"all back", NxGO_ON, 0, {100, 101, 102}, 0, {0, 0, 0}},
      {"one missing", NxGO_ON, 0, {100, 102}, WRN_NX_APPLY, {0, e, 0}},
      {"one missing, all or nothing", NxALL_OR_NOTHING, 0, {102}, ERR_NX_APPLY, {e, e, 0}},
      {"a warning stays", NxGO_ON, WRN_NX_APPLY, {100}, WRN_NX_APPLY, {0, e, e}},
      {"a record of no element", NxGO_ON, 0, {100, 101, 102, 555}, 0, {0, 0, 0}},
      {"a failed call binds nothing", NxGO_ON, ERR_NX_DISK_FULL, {}, ERR_NX_DISK_FULL, {0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Refs refs(3);
    TrailShell shell;
    NxShellRefreshOperation op(c.behaviour, &refs.collection, nullptr, nullptr);
    // Hand plays the server's part and places the records straight into the operation's buffers,
    // so the binding step can be called by itself.
    for (u32 low : c.returned) shell.Hand(*op.buffers, RefOf(low));
    EXPECT_EQ(shell.GetOpPostBindingCall(&refs.collection, c.incoming, &op), c.result);
    EXPECT_EQ(refs.Codes(), c.codes);
    EXPECT_EQ(op.buffers->GetCount(), 0u) << "the buffers are taken out";
  }
  // Elements the read marked are not expected back.
  Refs refs(2);
  // No records are handed over here. A code that an element already carries must survive:
  // overwriting it with a protocol error would hide why the record is absent.
  refs.SetCodes(ERR_NX_ALREADY_DELETED);
  TrailShell shell;
  NxShellRefreshOperation op(NxGO_ON, &refs.collection, nullptr, nullptr);
  EXPECT_EQ(shell.GetOpPostBindingCall(&refs.collection, WRN_NX_APPLY, &op), WRN_NX_APPLY);
  EXPECT_EQ(refs.Codes(), (std::vector<int>{ERR_NX_ALREADY_DELETED, ERR_NX_ALREADY_DELETED}));
}

}  // namespace
