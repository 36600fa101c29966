// The stub index service and its spec.
#include "nxcore/inc/nxstubindexservice.h"

#include <cstring>
#include <new>
#include <string>

#include "inc/nxbase.h"
#include "inc/nxerror.h"
#include "inc/nxevent.h"
#include "inc/nxlngcxt.h"
#include "inc/nxsmpio.h"
#include "inc/nxstring.h"
#include "inc/tools/nxmemory.h"

// Provides an index service that keeps no index data: it hands out bare spec objects, gives fixed
// answers and traces nearly every call. The flag given at construction picks the mode: with it
// set, session, data and query calls succeed and searches find no key; with it clear, these calls
// return ERR_NX_INDEX_SERVICE_INVALID. Specs pass to the caller through CreateIndex or OpenIndex
// and are destroyed by DeleteIndex or CloseIndex. OpenSession records the database and the
// creation flag, which CloseSession uses for its trace. Transaction calls succeed in both modes
// without doing anything.
float NxStubIndexCost() {
  const u32 bits = 0x3F7FF972u;
  float cost = 0;
  std::memcpy(&cost, &bits, sizeof(cost));
  return cost;
}

// Text without a code set is taken to be in the native one. Mapping happens only when the
// console's set is known and differs, and on a copy, so the caller's string keeps its bytes and
// its code set.
NxSimpleEvent& operator<<(NxSimpleEvent& event, const NxString& text) {
  u8 codeSet = text.GetCodeSet();
  if (codeSet == NxCODESET_NONE) codeSet = NxLanguageContext::GetNativeCodeSet();
  const u8 console = NxLanguageContext::GetConsoleCodeSet();
  if (console != NxCODESET_NONE && codeSet != console) {
    NxString mapped(text);
    // Gives the copy the code set decided above; this changes something only when the text carried
    // NxCODESET_NONE.
    mapped.SetCodeSet(codeSet);
    (void)mapped.MapToCodeSet(console);  // an unmappable text is shown as it stands
    const char* chars = mapped.StrGet();
    return event << (chars != nullptr ? chars : "");
  }
  const char* chars = text.StrGet();
  return event << (chars != nullptr ? chars : "");
}

namespace {

// All three must hold: a debugger exists, its mask has the stub bit, and there is a dispatcher to
// send to. The null test has to come first because Has is called through the pointer.
bool TraceOn() {
  smp_debug* debugger = GetDebugger();
  return debugger != nullptr && debugger->Has(NxDEBUG_INDEX_STUB) &&
         NxEventMessageDispatcher::GetDispatcher() != nullptr;
}

// One trace line, dispatched when it goes out of scope; nothing is built
// while the mask bit is clear.
class Trace {
 public:
  // The decision is taken once per line and kept in on_, so a mask bit switched in the middle of a
  // line cannot produce half a line.
  explicit Trace(const char* label) : on_(TraceOn()), event_(NxDEBUG_INDEX_STUB) {
    if (on_) event_ << label;
  }
  // As an unnamed temporary, a Trace dies at the end of its full statement, so the line goes out
  // at the semicolon. The dispatcher is fetched again and tested, since the one seen by the
  // constructor may be gone by now.
  ~Trace() {
    NxEventMessageDispatcher* dispatcher = NxEventMessageDispatcher::GetDispatcher();
    if (on_ && dispatcher != nullptr) (void)dispatcher->Dispatch(&event_);
  }
  // A copy would dispatch the same line a second time from its own destructor.
  Trace(const Trace&) = delete;
  Trace& operator=(const Trace&) = delete;

  // The operators are members so that they can be called on the unnamed Trace that starts a line;
  // a free function taking a non-const reference could not bind to it.
  Trace& operator<<(const char* text) {
    if (on_) event_ << text;
    return *this;
  }
  Trace& operator<<(int value) {
    if (on_) event_ << value;
    return *this;
  }
  Trace& operator<<(const void* pointer) {
    if (on_) event_ << const_cast<void*>(pointer);
    return *this;
  }
  Trace& operator<<(const NxString& text) {
    if (on_) event_ << text;
    return *this;
  }

 private:
  bool on_;
  NxDebugEvent event_;
};

// The database's logical name, "???" without one.
NxString DatabaseName(const NxBase* base) {
  if (base == nullptr || base->GetLogicalName().IsEmpty()) return unknownName;
  return base->GetLogicalName();
}

// The spec-level answers that both modes share, with their trace.
int Traced(const char* label, const void* spec, int rc) {
  // The line is dispatched before the return, and rc comes back unchanged, so a caller can trace
  // and answer in one statement.
  Trace(label) << spec << " --> " << rc;
  return rc;
}

}  // namespace

// --- The spec -----------------------------------------------------------------

NxStubIndexSpec::NxStubIndexSpec(NxStubIndexService* owner) : NxIndexSpec(owner, 0) {
  Trace("IndexStubSpec::IndexStubSpec --> ") << static_cast<const void*>(this);
}

NxStubIndexSpec::~NxStubIndexSpec() {
  Trace("IndexStubSpec::~IndexStubSpec <-- ") << static_cast<const void*>(this);
}

// The answer is 0 in both modes; CheckIndexSpec does not ask for it.
int NxStubIndexSpec::IsValid() const {
  Trace("IndexStubSpec::IsValid ") << static_cast<const void*>(this) << " --> " << 0;
  return 0;
}

// --- The service --------------------------------------------------------------

NxStubIndexService::NxStubIndexService(int stub) : stub_(stub) {
  // Any nonzero flag counts as stub mode, zero is traced as "fake".
  Trace("IndexStub::IndexStub ") << (stub_ ? "stub" : "fake") << " --> "
                                  << static_cast<const void*>(this);
}

NxStubIndexService::~NxStubIndexService() {
  Trace("IndexStub::~IndexStub <-- ") << static_cast<const void*>(this);
}

// The shared verdict of the calls that depend on the mode. For example, a service built with 0
// answers ERR_NX_INDEX_SERVICE_INVALID to Flush, one built with 1 answers 0.
int NxStubIndexService::ModeResult() const { return stub_ ? 0 : ERR_NX_INDEX_SERVICE_INVALID; }

int NxStubIndexService::OpenSession(const NxIndexSessionContext* context) {
  // The state is stored before the mode is looked at, so it is kept even when the call then
  // reports an error. A null context changes nothing; a context without a base keeps the earlier
  // database but still replaces the creation flag.
  if (context != nullptr) {
    if (context->base != nullptr) database = context->base;
    sessionForCreation_ = context->forCreation;
  }
  const int rc = ModeResult();
  Trace("IndexStub::OpenSession ") << DatabaseName(context ? context->base : nullptr)
                                    << (sessionForCreation_ ? " for creation" : " for open")
                                    << " --> " << rc;
  return rc;
}

int NxStubIndexService::CloseSession(const NxIndexSessionContext* context) {
  // Falls back to the base stored by OpenSession when the context names none. Neither that base
  // nor the creation flag is reset here, and closing succeeds in both modes.
  const NxBase* base = context != nullptr && context->base != nullptr ? context->base : database;
  Trace("IndexStub::CloseSession ") << DatabaseName(base)
                                     << (sessionForCreation_ ? " from creation" : " from open")
                                     << " <-- 0";
  return 0;
}

int NxStubIndexService::CreateIndex(const NxString& name, const NxIndexOpenContext*,
                                    NxIndexSpec*& spec) {
  int rc = 0;
  // Cleared first, so the caller holds null after either failure below.
  spec = nullptr;
  if (!stub_) {
    rc = ERR_NX_INDEX_SERVICE_INVALID;
  } else {
    // The non-throwing form turns exhausted memory into a null pointer, which is reported to the
    // memory handler and returned as ERR_NX_MEMORY. On success the caller holds the spec until
    // DeleteIndex or CloseIndex destroys it.
    spec = new (std::nothrow) NxStubIndexSpec(this);
    if (spec == nullptr) {
      NxCallMemoryHandler(sizeof(NxStubIndexSpec));
      rc = ERR_NX_MEMORY;
    }
  }
  Trace("IndexStub::CreateIndex ") << name << " --> " << static_cast<const void*>(spec) << " / "
                                    << rc;
  return rc;
}

int NxStubIndexService::DeleteIndex(NxIndexSpec*& spec) {
  const int rc = ModeResult();
  // Traced before the delete, because the pointer's value must not be used afterwards.
  Trace("IndexStub::DeleteIndex ") << static_cast<const void*>(spec) << " <-- " << rc;
  // The spec is destroyed even when rc is an error, and the caller's pointer is cleared with it. A
  // caller must therefore not retry with a saved copy of the pointer; a null spec is harmless.
  delete spec;
  spec = nullptr;
  return rc;
}

// No index names are kept, so there is nothing to remove; forUpdate only alters the trace text.
int NxStubIndexService::DeleteIndex(const NxString& name, int forUpdate) {
  const int rc = ModeResult();
  Trace("IndexStub::DeleteIndex ") << name << (forUpdate ? " for update" : "") << " <-- " << rc;
  return rc;
}

int NxStubIndexService::OpenIndex(const NxString& name, const NxIndexOpenContext*,
                                  NxIndexSpec*& spec) {
  // The mode is not asked here, unlike in CreateIndex: without the stub flag an index still opens,
  // and the data calls on it then fail. The name is not checked either, and each successful call
  // makes a new spec.
  spec = new (std::nothrow) NxStubIndexSpec(this);
  const int rc = spec != nullptr ? 0 : ERR_NX_MEMORY;
  if (spec == nullptr) NxCallMemoryHandler(sizeof(NxStubIndexSpec));
  Trace("IndexStub::OpenIndex ") << name << " --> " << static_cast<const void*>(spec) << " / "
                                  << rc;
  return rc;
}

int NxStubIndexService::CloseIndex(NxIndexSpec*& spec) {
  Trace("IndexStub::CloseIndex <-- ") << static_cast<const void*>(spec) << " / 0";
  delete spec;
  spec = nullptr;
  return 0;
}

int NxStubIndexService::IsIndexChanged(const NxString& name, const NxIndexUpdateContext*,
                                       u16& changed) {
  changed = 0;
  Trace("IndexStub::IsIndexChanged ") << name << " --> false";
  return 0;
}

int NxStubIndexService::IsSessionOpen() const {
  Trace("IndexStub::IsSessionOpen --> 1");
  return 1;
}

// Any non-null pointer counts as open; the spec itself is not examined.
int NxStubIndexService::IsIndexOpen(const NxIndexSpec* spec) const {
  return Traced("IndexStub::IsIndexOpen ", spec, spec != nullptr ? 1 : 0);
}

int NxStubIndexService::GetNum(const NxIndexSpec* spec) const {
  Trace("IndexStub::GetNum ") << static_cast<const void*>(spec) << " --> 1";
  return 1;
}

int NxStubIndexService::SetStatus() {
  Trace("IndexStub::SetStatus --> 0");
  return 0;
}

int NxStubIndexService::GetStatus(const NxIndexSpec* spec, NxIndexStatus::Type,
                                  NxIndexStatus*& status, NxIndexStatusRequest*) const {
  // The caller gets no status object, whatever type it asks for.
  status = nullptr;
  Trace("IndexStub::GetStatus ") << static_cast<const void*>(spec) << " --> not impl";
  return ERR_NX_INDEX_NOT_OPEN;
}

// The streams are ignored, so data inserted with result 0 is still not found by a later SearchKey.
int NxStubIndexService::InsertData(NxIndexSpec* spec, NxIndexDataStream*, NxIndexDataStream*) {
  return Traced("IndexStub::InsertData ", spec, ModeResult());
}

int NxStubIndexService::DeleteData(NxIndexSpec* spec, NxIndexDataStream*, NxIndexDataStream*) {
  return Traced("IndexStub::DeleteData ", spec, ModeResult());
}

// The reference argument is left as the caller passed it, in both modes.
int NxStubIndexService::SearchKey(const NxIndexSpec* spec, const NxIndexDataStream*, NxRef&) {
  return Traced("IndexStub::SearchKey ", spec,
                stub_ ? ERR_NX_KEY_NOT_FOUND : ERR_NX_INDEX_SERVICE_INVALID);
}

int NxStubIndexService::SearchData(const NxIndexSpec* spec, const NxIndexDataStream*,
                                   const NxRef&) {
  return Traced("IndexStub::SearchData ", spec,
                stub_ ? ERR_NX_KEY_NOT_FOUND : ERR_NX_INDEX_SERVICE_INVALID);
}

int NxStubIndexService::CompareKeys(const NxIndexSpec* spec, const NxIndexDataStream*,
                                    const NxIndexDataStream*) {
  return Traced("IndexStub::CompareKeys ", spec, stub_ ? -1 : ERR_NX_INDEX_SERVICE_INVALID);
}

int NxStubIndexService::EvaluateIndex(const NxIndexSpec* spec, NxEvalIndexSpec*, float& cost) {
  const int rc = ModeResult();
  // The cost is written only on success; otherwise the caller's variable keeps its old value.
  if (rc == 0) cost = NxStubIndexCost();
  return Traced("IndexStub::EvaluateIndex ", spec, rc);
}

int NxStubIndexService::Flush() {
  const int rc = ModeResult();
  Trace("IndexStub::Flush --> ") << rc;
  return rc;
}

int NxStubIndexService::Query(const NxIndexSpec* spec, NxQSpec*) {
  return Traced("IndexStub::Query ", spec, ModeResult());
}

int NxStubIndexService::DeleteKeys(NxIndexSpec*, NxIndexDataStreamContainer&) {
  return ERR_NX_NOT_IMPL;
}

int NxStubIndexService::FindKeys(NxIndexDataStreamContainer&) { return ERR_NX_NOT_IMPL; }

int NxStubIndexService::MakeDataContainer(const NxIndexSpec*,
                                          NxIndexDataStreamContainer*& container) {
  // Cleared so that the caller does not go on with a stale container after the error.
  container = nullptr;
  return ERR_NX_NOT_IMPL;
}

int NxStubIndexService::BeginTransaction(NxTransactionResource*) {
  Trace("IndexStub::BeginTransaction --> 0");
  return 0;
}

int NxStubIndexService::PrepareTransaction(NxTransactionResource*) {
  Trace("IndexStub::PrepareTransaction --> 0");
  return 0;
}

int NxStubIndexService::CommitTransaction(NxTransactionResource*) {
  Trace("IndexStub::CommitTransaction --> 0");
  return 0;
}

int NxStubIndexService::AbortTransaction(NxTransactionResource*) {
  Trace("IndexStub::AbortTransaction --> 0");
  return 0;
}

int NxStubIndexService::DeleteTransaction(NxTransactionResource*) {
  Trace("IndexStub::DeleteTransaction --> 0");
  return 0;
}

// With the answer 0, NxTransIndexServiceList::Register leaves this service out of its list, so
// that list does not pass commit or abort on to it.
int NxStubIndexService::HasTransactions() {
  Trace("IndexStub::HasTransactions --> 0");
  return 0;
}

int NxStubIndexService::HasNestedTransactions() {
  Trace("IndexStub::HasNestedTransaction --> 0");
  return 0;
}

int NxStubIndexService::HasTransactionCommit() {
  Trace("IndexStub::HasTransactionCommit --> 0");
  return 0;
}

int NxStubIndexService::CanCollect() {
  Trace("IndexStub::CanCollect --> 1");
  return 1;
}

NxPositionalIndexService* NxStubIndexService::cast2NxPositionalIndexService() const {
  Trace("IndexStub::cast2NxPositionalIndexService --> 0");
  return nullptr;
}

void* NxStubIndexService::cast2NxStreamIndexService() const {
  Trace("IndexStub::cast2NxStreamIndexService --> 0");
  return nullptr;
}

int NxStubIndexService::SearchKey(const NxIndexSpec* spec, const NxIndexDataStream*, NxLList&) {
  Trace("IndexStub::SearchKey ") << static_cast<const void*>(spec) << " --> not impl";
  return ERR_NX_NOT_IMPL;
}

// The first failing test decides the result. As IsSessionOpen answers 1 and IsIndexOpen accepts
// any non-null spec, only a null spec is refused with these definitions. Both helpers trace as
// well, so checking a non-null spec gives three lines.
int NxStubIndexService::CheckIndexSpec(const NxIndexSpec* spec) const {
  int rc = 0;
  if (spec == nullptr) {
    rc = ERR_NX_INDEX_SPEC_INVALID;
  } else if (!IsSessionOpen()) {
    rc = ERR_NX_INDEX_SESSION_CLOSED;
  } else if (!IsIndexOpen(spec)) {
    rc = ERR_NX_INDEX_NOT_OPEN;
  }
  return Traced("IndexStub::CheckIndexSpec ", spec, rc);
}

// The list forms of insert and delete answer ERR_NX_NOT_IMPL in both modes, while the stream forms
// follow the mode.
int NxStubIndexService::InsertData(NxIndexSpec* spec, const NxLList&) {
  Trace("IndexStub::InsertData/List ") << static_cast<const void*>(spec) << " --> not impl";
  return ERR_NX_NOT_IMPL;
}

int NxStubIndexService::DeleteData(NxIndexSpec* spec, const NxLList&) {
  Trace("IndexStub::DeleteData/List ") << static_cast<const void*>(spec) << " --> not impl";
  return ERR_NX_NOT_IMPL;
}

int NxStubIndexService::CreateQueryString(const NxIndexDataStream* stream, NxString&) const {
  Trace("IndexStub::CreateQueryString ") << static_cast<const void*>(stream) << " --> not impl";
  return ERR_NX_NOT_IMPL;
}
