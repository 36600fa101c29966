// The index-service interface's own parts: specs and the spec list, the
// context records, and the stub service's answers in both modes with its
// traces.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "inc/internal/nxindexservice.h"
#include "inc/nxerror.h"
#include "inc/nxindexmp.h"
#include "inc/nxindexstream.h"
#include "inc/nxobjid.h"
#include "inc/nxparamset.h"
#include "inc/nxsmpio.h"
#include "inc/tools/nxvarray.h"
#include "nxcore/inc/nxstubindexservice.h"
#include "storage/test/event_capture.h"

namespace {

// A spec that counts its destructions, so that a test sees which specs a
// list deleted; ASan sees a spec deleted twice or used after deletion.
struct CountedSpec : NxIndexSpec {
  // The base gets no service and running mode 0, so a live spec reads 0 there. The counter belongs
  // to the test and must outlive the specs that point to it.
  explicit CountedSpec(int* deaths) : NxIndexSpec(nullptr, 0), deaths_(deaths) {}
  // Runs through the base pointer a list holds, since the base destructor is virtual. Specs on the
  // stack count as well when they leave scope, so a test reads the count before that.
  ~CountedSpec() override { ++*deaths_; }
  int* deaths_;
};

// A spec has no open state of its own: it asks its service. Without one it must answer 0 by
// itself, as there is nothing to call.
TEST(IndexSpec, WithoutAServiceItIsNeverOpenAndCopiesKeepServiceModeAndId) {
  NxIndexSpec spec(nullptr, 3);
  spec.indexSpecId = NxINDEX_SURROGATE_SPEC_ID;
  // Any non-null value would do. It makes the null in the copy below show that copying resets this
  // field instead of taking it over.
  spec.reserved = &spec;
  EXPECT_EQ(spec.IsIndexOpened(), 0);
  EXPECT_EQ(spec.IsValid(), 0);
  EXPECT_TRUE(spec.IsSurrogate());
  NxIndexSpec copy(spec);
  EXPECT_EQ(copy.runningMode, 3);
  EXPECT_EQ(copy.indexSpecId, NxINDEX_SURROGATE_SPEC_ID);
  EXPECT_EQ(copy.reserved, nullptr);

  // The contrast: with a stub behind it the spec reports open, because the stub answers 1 for a
  // spec that is not null.
  NxStubIndexService stub(1);
  NxStubIndexSpec open(&stub);
  EXPECT_EQ(open.IsIndexOpened(), 1);
}

// Replace deletes the spec it displaces. With the same pointer on both sides that would leave the
// list holding freed memory, so the list must notice the case and delete nothing.
TEST(IndexSpecList, ReplacingASpecByItselfKeepsItAlive) {
  int deaths = 0;
  NxIndexSpecList list;
  auto* a = new CountedSpec(&deaths);
  ASSERT_EQ(list.Replace(5, a), 0);  // past the end: appended
  ASSERT_EQ(list.GetCount(), 1u);
  ASSERT_EQ(list.Replace(0, a), 0);
  EXPECT_EQ(deaths, 0);
  EXPECT_EQ(list.GetSpec(0), a);
  EXPECT_EQ(a->runningMode, 0);  // still alive: ASan would report a use after free

  auto* b = new CountedSpec(&deaths);
  ASSERT_EQ(list.Replace(0, b), 0);  // the old spec is deleted
  EXPECT_EQ(deaths, 1);
  EXPECT_EQ(list.GetSpec(0), b);
  // Clear deletes b, the one spec left, and the count goes from 1 to 2. Leaving scope would not
  // delete it, so without this call b would leak.
  EXPECT_EQ(list.Clear(), 0);
  EXPECT_EQ(deaths, 2);
}

// The two forms of Delete differ in ownership: by pointer the spec leaves the list and stays the
// caller's, by position the list destroys it.
TEST(IndexSpecList, DeleteByPointerKeepsTheSpecAndDeleteByPositionDeletesIt) {
  int deaths = 0;
  NxIndexSpecList list;
  // On the stack, so a list that deleted it would free memory that never came from new. The
  // counter is declared earlier because this destructor still writes to it at the end of the test.
  CountedSpec kept(&deaths);
  auto* owned = new CountedSpec(&deaths);
  CountedSpec absent(&deaths);
  ASSERT_EQ(list.Replace(0, &kept), 0);
  ASSERT_EQ(list.Replace(1, owned), 0);
  // A pointer the list does not hold is refused and the list keeps both its elements.
  EXPECT_EQ(list.Delete(&absent), ERR_NXC_BAD_INDEX);
  EXPECT_EQ(list.GetCount(), 2u);
  EXPECT_EQ(list.Delete(&kept), 0);
  EXPECT_EQ(deaths, 0);
  ASSERT_EQ(list.GetCount(), 1u);
  // Taking out the first element moved the owned spec from position 1 to 0, so this is the one
  // deleted.
  EXPECT_EQ(list.Delete(0u, 0), 0);
  EXPECT_EQ(deaths, 1);
  EXPECT_EQ(list.GetCount(), 0u);
  // The list is empty now, so even position 0 is out of range.
  EXPECT_EQ(list.Delete(0u, 0), ERR_NXC_BAD_INDEX);
}

// Only Clear disposes of the specs. A list that goes out of scope leaves them alone, so whoever
// drops a list without clearing it must still own its specs.
TEST(IndexSpecList, ClearSkipsNullElementsAndDestroyingDeletesNothing) {
  int deaths = 0;
  {
    NxIndexSpecList list;
    ASSERT_EQ(list.Replace(0, new CountedSpec(&deaths)), 0);
    // Null is stored as an element of its own and takes position 1. Clear has to step over it:
    // three elements, two deaths.
    ASSERT_EQ(list.Replace(1, nullptr), 0);
    ASSERT_EQ(list.Replace(2, new CountedSpec(&deaths)), 0);
    EXPECT_EQ(list.Clear(), 0);
    EXPECT_EQ(deaths, 2);
    EXPECT_EQ(list.GetCount(), 0u);
  }
  // Outlives the inner list. Had that list's destructor deleted its element, the count checked at
  // the end would be 3 instead of 2.
  CountedSpec survivor(&deaths);
  {
    NxIndexSpecList list;
    ASSERT_EQ(list.Replace(0, &survivor), 0);
  }
  EXPECT_EQ(deaths, 2);
}

// A session context looks in its own parameters, while open and update contexts go through their
// key description to the parameters there. A link missing on the way answers like an absent name,
// with key not found.
TEST(IndexContexts, FindParameterReadsWhatEachContextCarries) {
  NxParameterSet parameters;
  ASSERT_EQ(parameters.Append("indexConvert2DupTree", "1", 1), 0);
  const std::string* value = nullptr;

  NxIndexSessionContext session;
  EXPECT_EQ(session.FindParameter("indexConvert2DupTree", value), ERR_NX_KEY_NOT_FOUND);
  session.parameters = &parameters;
  ASSERT_EQ(session.FindParameter("indexConvert2DupTree", value), 0);
  EXPECT_EQ(*value, "1");
  EXPECT_EQ(session.FindParameter("absent", value), ERR_NX_KEY_NOT_FOUND);

  NxIndexMemberMP path;
  NxIndexOpenContext open;
  NxIndexUpdateContext update;
  EXPECT_EQ(open.FindParameter("indexConvert2DupTree", value), ERR_NX_KEY_NOT_FOUND);
  // The description is attached but has no parameters yet, so the next lookup tests the second
  // missing link rather than the first.
  open.keyDescription = &path;
  update.keyDescription = &path;
  EXPECT_EQ(open.FindParameter("indexConvert2DupTree", value), ERR_NX_KEY_NOT_FOUND);
  path.parameters = &parameters;
  EXPECT_EQ(open.FindParameter("indexConvert2DupTree", value), 0);
  EXPECT_EQ(update.FindParameter("indexConvert2DupTree", value), 0);
  // The base context has no place to look, so it answers not implemented, which callers can tell
  // from a parameter that was not found.
  EXPECT_EQ(NxCoreContext().FindParameter("x", value), ERR_NX_NOT_IMPL);
}

// --- The stub service ---------------------------------------------------------

// One row of the stub's table: what an operation answers in stub and in
// fake mode.
struct StubRow {
  // Only labels the row in a failure message.
  const char* operation;
  // Expected from a service constructed with 1.
  int stub;
  // Expected from a service constructed with 0.
  int fake;
  // A plain function pointer, so the row's lambda must capture nothing. Rows for operations
  // without an index ignore the spec.
  int (*call)(NxStubIndexService& service, NxIndexSpec* spec);
};

// The rows of one mode share a service and a spec, so a row must not leave state that changes a
// later answer. The stub keeps no session state: IsSessionOpen answers 1 although CloseSession ran
// before it.
const StubRow kStubTable[] = {
    {"OpenSession", 0, ERR_NX_INDEX_SERVICE_INVALID,
     [](NxStubIndexService& s, NxIndexSpec*) { return s.OpenSession(nullptr); }},
    {"CloseSession", 0, 0, [](NxStubIndexService& s, NxIndexSpec*) { return s.CloseSession(nullptr); }},
    {"DeleteIndex by name", 0, ERR_NX_INDEX_SERVICE_INVALID,
     [](NxStubIndexService& s, NxIndexSpec*) { return s.DeleteIndex(NxString("i"), 1); }},
    {"IsSessionOpen", 1, 1, [](NxStubIndexService& s, NxIndexSpec*) { return s.IsSessionOpen(); }},
    {"IsIndexOpen", 1, 1, [](NxStubIndexService& s, NxIndexSpec* p) { return s.IsIndexOpen(p); }},
    {"IsIndexOpen null", 0, 0,
     [](NxStubIndexService& s, NxIndexSpec*) { return s.IsIndexOpen(nullptr); }},
    {"GetNum", 1, 1, [](NxStubIndexService& s, NxIndexSpec* p) { return s.GetNum(p); }},
    {"SetStatus", 0, 0, [](NxStubIndexService& s, NxIndexSpec*) { return s.SetStatus(); }},
    {"InsertData", 0, ERR_NX_INDEX_SERVICE_INVALID,
     [](NxStubIndexService& s, NxIndexSpec* p) { return s.InsertData(p, nullptr, nullptr); }},
    {"DeleteData", 0, ERR_NX_INDEX_SERVICE_INVALID,
     [](NxStubIndexService& s, NxIndexSpec* p) { return s.DeleteData(p, nullptr, nullptr); }},
    {"SearchKey", ERR_NX_KEY_NOT_FOUND, ERR_NX_INDEX_SERVICE_INVALID,
     [](NxStubIndexService& s, NxIndexSpec* p) {
       // The typed null below selects the form with a data stream as key and a single reference as
       // result. The form that fills a list has its own row.
       NxRef ref;
       return s.SearchKey(p, static_cast<const NxIndexDataStream*>(nullptr), ref);
     }},
    {"SearchData", ERR_NX_KEY_NOT_FOUND, ERR_NX_INDEX_SERVICE_INVALID,
     [](NxStubIndexService& s, NxIndexSpec* p) { return s.SearchData(p, nullptr, NxRef()); }},
    {"CompareKeys", -1, ERR_NX_INDEX_SERVICE_INVALID,
     [](NxStubIndexService& s, NxIndexSpec* p) { return s.CompareKeys(p, nullptr, nullptr); }},
    {"Flush", 0, ERR_NX_INDEX_SERVICE_INVALID,
     [](NxStubIndexService& s, NxIndexSpec*) { return s.Flush(); }},
    {"Query", 0, ERR_NX_INDEX_SERVICE_INVALID,
     [](NxStubIndexService& s, NxIndexSpec* p) { return s.Query(p, nullptr); }},
    {"FindKeys", ERR_NX_NOT_IMPL, ERR_NX_NOT_IMPL,
     [](NxStubIndexService& s, NxIndexSpec*) {
       // An empty container will do: both modes answer not implemented here, not the
       // invalid-service code that a fake gives elsewhere.
       NxIndexDataStreamContainer c;
       return s.FindKeys(c);
     }},
    {"DeleteKeys", ERR_NX_NOT_IMPL, ERR_NX_NOT_IMPL,
     [](NxStubIndexService& s, NxIndexSpec* p) {
       NxIndexDataStreamContainer c;
       return s.DeleteKeys(p, c);
     }},
    {"BeginTransaction", 0, 0,
     [](NxStubIndexService& s, NxIndexSpec*) { return s.BeginTransaction(nullptr); }},
    {"PrepareTransaction", 0, 0,
     [](NxStubIndexService& s, NxIndexSpec*) { return s.PrepareTransaction(nullptr); }},
    {"CommitTransaction", 0, 0,
     [](NxStubIndexService& s, NxIndexSpec*) { return s.CommitTransaction(nullptr); }},
    {"AbortTransaction", 0, 0,
     [](NxStubIndexService& s, NxIndexSpec*) { return s.AbortTransaction(nullptr); }},
    {"DeleteTransaction", 0, 0,
     [](NxStubIndexService& s, NxIndexSpec*) { return s.DeleteTransaction(nullptr); }},
    {"HasTransactions", 0, 0, [](NxStubIndexService& s, NxIndexSpec*) { return s.HasTransactions(); }},
    {"HasNestedTransactions", 0, 0,
     [](NxStubIndexService& s, NxIndexSpec*) { return s.HasNestedTransactions(); }},
    {"HasTransactionCommit", 0, 0,
     [](NxStubIndexService& s, NxIndexSpec*) { return s.HasTransactionCommit(); }},
    {"CanCollect", 1, 1, [](NxStubIndexService& s, NxIndexSpec*) { return s.CanCollect(); }},
    {"SearchKey into a list", ERR_NX_NOT_IMPL, ERR_NX_NOT_IMPL,
     [](NxStubIndexService& s, NxIndexSpec* p) {
       // The list is set up for elements of the size of an NxRef. Passing it as the third argument
       // selects the list form of SearchKey.
       NxLList refs(sizeof(NxRef), 0, nullptr);
       return s.SearchKey(p, nullptr, refs);
     }},
    {"InsertData from a list", ERR_NX_NOT_IMPL, ERR_NX_NOT_IMPL,
     [](NxStubIndexService& s, NxIndexSpec* p) {
       NxLList refs(sizeof(NxRef), 0, nullptr);
       return s.InsertData(p, refs);
     }},
    {"DeleteData from a list", ERR_NX_NOT_IMPL, ERR_NX_NOT_IMPL,
     [](NxStubIndexService& s, NxIndexSpec* p) {
       NxLList refs(sizeof(NxRef), 0, nullptr);
       return s.DeleteData(p, refs);
     }},
    {"CreateQueryString", ERR_NX_NOT_IMPL, ERR_NX_NOT_IMPL,
     [](NxStubIndexService& s, NxIndexSpec*) {
       NxString query;
       return s.CreateQueryString(nullptr, query);
     }},
    {"CheckIndexSpec", 0, 0, [](NxStubIndexService& s, NxIndexSpec* p) { return s.CheckIndexSpec(p); }},
    {"CheckIndexSpec null", ERR_NX_INDEX_SPEC_INVALID, ERR_NX_INDEX_SPEC_INVALID,
     [](NxStubIndexService& s, NxIndexSpec*) { return s.CheckIndexSpec(nullptr); }},
};

// Drives the whole table once per mode, 1 for stub and 0 for fake, with a new service and spec
// each time.
TEST(StubIndexService, AnswersItsTableInBothModes) {
  for (int stub : {1, 0}) {
    NxStubIndexService service(stub);
    NxStubIndexSpec spec(&service);
    for (const StubRow& row : kStubTable) {
      EXPECT_EQ(row.call(service, &spec), stub ? row.stub : row.fake)
          << row.operation << (stub ? " (stub)" : " (fake)");
    }
    // Neither mode offers the positional or the stream interface, so a caller must check these
    // casts for null before using them.
    EXPECT_EQ(service.cast2NxPositionalIndexService(), nullptr);
    EXPECT_EQ(service.cast2NxStreamIndexService(), nullptr);
    // Open and valid are separate questions: a stub's spec counts as open and still not as valid.
    EXPECT_EQ(spec.IsValid(), 0);
  }
}

// Follows one spec pointer through open, close, create and delete. A fake still opens and closes
// indexes but refuses to create them.
TEST(StubIndexService, SpecsOpenInBothModesAndAreCreatedOnlyInStubMode) {
  for (int stub : {1, 0}) {
    SCOPED_TRACE(stub);
    NxStubIndexService service(stub);
    NxIndexSpec* spec = nullptr;
    ASSERT_EQ(service.OpenIndex(NxString("00100_i"), nullptr, spec), 0);
    ASSERT_NE(spec, nullptr);
    EXPECT_EQ(spec->service, &service);
    // CloseIndex takes the pointer by reference, disposes of the spec and sets the pointer to
    // null, so the creation below starts from null.
    EXPECT_EQ(service.CloseIndex(spec), 0);
    EXPECT_EQ(spec, nullptr);

    EXPECT_EQ(service.CreateIndex(NxString("00100_i"), nullptr, spec),
              stub ? 0 : ERR_NX_INDEX_SERVICE_INVALID);
    EXPECT_EQ(spec != nullptr, stub != 0);
    // A fake created nothing, so the test supplies a spec for DeleteIndex to work on.
    if (spec == nullptr) spec = new NxStubIndexSpec(&service);
    // An error code does not mean the spec survived: the fake refuses the deletion and yet
    // disposes of the spec, so the caller must not delete it again.
    EXPECT_EQ(service.DeleteIndex(spec), stub ? 0 : ERR_NX_INDEX_SERVICE_INVALID);
    EXPECT_EQ(spec, nullptr);  // deleted in both modes

    // Starts at 7 so that the 0 below can only come from a write by the service.
    u16 changed = 7;
    EXPECT_EQ(service.IsIndexChanged(NxString("i"), nullptr, changed), 0);
    EXPECT_EQ(changed, 0);
    // Merely a non-null address, never read through. The null afterwards shows that GetStatus
    // resets its result even when it fails.
    NxIndexStatus* status = reinterpret_cast<NxIndexStatus*>(&service);
    EXPECT_EQ(service.GetStatus(nullptr, NxIndexStatus::NxIS_KEY_INFORMATION, status, nullptr),
              ERR_NX_INDEX_NOT_OPEN);
    EXPECT_EQ(status, nullptr);
    NxIndexDataStreamContainer* container = reinterpret_cast<NxIndexDataStreamContainer*>(&service);
    EXPECT_EQ(service.MakeDataContainer(nullptr, container), ERR_NX_NOT_IMPL);
    EXPECT_EQ(container, nullptr);
  }
}

// A stub whose session and index state a test sets: CheckIndexSpec asks
// them in order.
struct StateStub : NxStubIndexService {
  StateStub() : NxStubIndexService(1) {}
  int IsSessionOpen() const override { return session; }
  // Ignores its argument, so the null-spec case below must be caught by CheckIndexSpec itself and
  // not by this answer.
  int IsIndexOpen(const NxIndexSpec*) const override { return index; }
  // Both states start at 1, which lets a non-null spec pass.
  int session = 1;
  int index = 1;
};

// Several conditions fail at once in the earlier cases, and the code returned tells which was
// asked first.
TEST(StubIndexService, CheckIndexSpecAsksSpecSessionAndIndexInThatOrder) {
  StateStub stub;
  NxStubIndexSpec spec(&stub);
  struct Case {
    int session, index;
    bool withSpec;
    int result;
  };
  // In the first row all three conditions fail and the spec error wins; in the second session and
  // index fail and the session error wins. The last two rows then lift one condition at a time.
  const Case cases[] = {
      {0, 0, false, ERR_NX_INDEX_SPEC_INVALID},
      {0, 0, true, ERR_NX_INDEX_SESSION_CLOSED},
      {1, 0, true, ERR_NX_INDEX_NOT_OPEN},
      {1, 1, true, 0},
  };
  for (const Case& c : cases) {
    stub.session = c.session;
    stub.index = c.index;
    EXPECT_EQ(stub.CheckIndexSpec(c.withSpec ? &spec : nullptr), c.result)
        << c.session << c.index << c.withSpec;
  }
}

TEST(StubIndexService, EvaluateIndexCostsAlmostOneInStubMode) {
  float cost = 5.0f;
  NxStubIndexService stub(1);
  ASSERT_EQ(stub.EvaluateIndex(nullptr, nullptr, cost), 0);
  u32 bits = 0;
  // Copying the bytes allows an exact comparison without reading a float through an integer
  // pointer. The expected pattern has exponent 126 and equals 16775538 / 2^24, about 0.9999.
  std::memcpy(&bits, &cost, sizeof(bits));
  EXPECT_EQ(bits, 0x3F7FF972u);
  // Set again so that the last check can show that a refusing fake leaves the caller's cost
  // untouched.
  cost = 5.0f;
  NxStubIndexService fake(0);
  EXPECT_EQ(fake.EvaluateIndex(nullptr, nullptr, cost), ERR_NX_INDEX_SERVICE_INVALID);
  EXPECT_EQ(cost, 5.0f);
}

// Installs a debugger with the given mask for the test's scope.
class DebugMask {
 public:
  // The debugger is static and shared by all instances, so it stays usable if it remains installed
  // after the scope. Scopes must not nest, because the inner one's end would clear the outer one's
  // mask.
  explicit DebugMask(u32 mask) {
    static smp_debug own;
    own.configured.store(true);
    own.SetMask(mask);
    previous_ = GetDebugger();
    // The shared debugger may still be installed from an earlier scope that had none to restore;
    // it is then not installed a second time.
    if (previous_ != &own) Debugger(&own);
    own_ = &own;
  }
  // The mask goes to 0 first, which silences the shared debugger even when there is no previous
  // one to put back.
  ~DebugMask() {
    own_->SetMask(0);
    if (previous_ != nullptr && previous_ != own_) Debugger(previous_);
  }

 private:
  smp_debug* own_ = nullptr;
  smp_debug* previous_ = nullptr;
};

TEST(StubIndexService, TracesEachOperationOnlyUnderItsDebugBit) {
  NxEventCapture capture;
  capture.Listen(NxEVENT_ALL, 0);
  {
    // Declared before the service and so destroyed after it: the service's destructor still runs
    // under this mask and may trace.
    DebugMask mask(NxDEBUG_INDEX_STUB);
    NxStubIndexService service(1);
    // Drops whatever the constructor traced, so that the comparison sees only the call that
    // follows.
    capture.Clear();
    EXPECT_EQ(service.IsSessionOpen(), 1);
    EXPECT_EQ(capture.Texts(), std::vector<std::string>{"IndexStub::IsSessionOpen --> 1"});
    capture.Clear();
    EXPECT_EQ(service.HasNestedTransactions(), 0);
    EXPECT_EQ(service.OpenSession(nullptr), 0);
    // Whole texts are compared, in call order. The trace spells HasNestedTransaction without the
    // method's final s, so renaming either one must not assume they match.
    EXPECT_EQ(capture.Texts(), (std::vector<std::string>{"IndexStub::HasNestedTransaction --> 0",
                                                         "IndexStub::OpenSession ??? for open --> 0"}));
    // Guards the element access in the next check.
    ASSERT_FALSE(capture.events().empty());
    EXPECT_EQ(capture.events()[0].category, NxEVENT_DEBUG);
    capture.Clear();
  }
  ASSERT_TRUE(capture.events().size() <= 1u);  // the destructor's line, at most
  capture.Clear();
  {
    DebugMask mask(0x4000000u);  // another bit: nothing
    NxStubIndexService service(1);
    EXPECT_EQ(service.IsSessionOpen(), 1);
  }
  // Covers the whole scope above: construction, the call and destruction all stayed silent under
  // the other bit.
  EXPECT_TRUE(capture.events().empty());
}

}  // namespace
