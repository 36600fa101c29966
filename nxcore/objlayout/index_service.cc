// The index-service interface's own bodies: specs and their list, the
// context and status records, the base service.
#include "inc/internal/nxindexservice.h"

#include <atomic>
#include <new>

#include "inc/nxbase.h"
#include "inc/nxerror.h"
#include "inc/nxindexmp.h"
#include "inc/nxparamset.h"
#include "inc/nxstring.h"
#include "inc/nxtransres.h"
#include "nxcore/inc/nxadmin.h"

// Gives the index-service interface its default behaviour and the helpers around it. What a
// service can do is found out through the cast2 methods: the base answers null, and a positional
// service answers with itself. The spec list stores pointers and destroys specs when they are
// replaced, deleted by position or cleared, while the contexts share one lookup for their
// parameters. The store-entries marks form a stack for each thread: constructing one puts it on
// top, destroying it uncovers the one before, and the static queries look at the top alone.
const NxString unknownName("???");
const NxString _C_VERITY("verity");

bool NxHoldsIndexes(const NxIndexService* service) {
  return service != nullptr && (service->cast2NxPositionalIndexService() != nullptr ||
                                service->cast2NxStreamIndexService() != nullptr);
}

// Falls back to NxINDEX_MAX_KEYLEN when there is no service, no status record, or a record of
// another type. The record that GetStatus hands out belongs to this function, which deletes it
// whatever its type.
u16 NxMaxKeyLengthOf(const NxIndexService* service) {
  if (service == nullptr) return NxINDEX_MAX_KEYLEN;
  NxIndexStatus* status = nullptr;
  (void)service->GetStatus(nullptr, NxIndexStatus::NxIS_KEY_INFORMATION, status, nullptr);
  if (status == nullptr) return NxINDEX_MAX_KEYLEN;  // whatever the code: no answer
  u16 length = NxINDEX_MAX_KEYLEN;
  if (const auto* info = dynamic_cast<const NxIndexInformation*>(status)) {
    length = info->maxKeyLength;
  }
  delete status;
  return length;
}

// --- Specs --------------------------------------------------------------------

NxIndexSpec::~NxIndexSpec() = default;
int NxIndexSpec::IsValid() const { return 0; }

// A spec that has no service yet counts as not open.
int NxIndexSpec::IsIndexOpened() const {
  return service != nullptr ? service->IsIndexOpen(this) : 0;
}

NxIndexSpecList::~NxIndexSpecList() = default;

// A negative result of Get becomes null, so the deleting methods can pass the result straight to
// delete.
NxIndexSpec* NxIndexSpecList::GetSpec(u32 pos) const {
  NxIndexSpec* spec = nullptr;
  if (const_cast<NxIndexSpecList*>(this)->Get(pos, &spec) < 0) return nullptr;
  return spec;
}

// A position at or past the end appends instead of leaving a gap: with three entries, Replace(7,
// spec) stores the spec at position 3. The list holds pointers, hence the address of the
// parameter.
int NxIndexSpecList::Replace(unsigned int pos, const NxIndexSpec* spec) {
  if (pos >= GetCount()) return Insert(GetCount(), &spec);
  NxIndexSpec* old = GetSpec(pos);
  // Storing the spec that is already there must not delete it.
  if (old == spec) return 0;
  delete old;
  return Update(pos, &spec);
}

// Removes the first entry holding this very pointer and leaves the spec alive, so its disposal
// stays with the caller. The base method is named explicitly because the overload taking a
// position would destroy the spec.
int NxIndexSpecList::Delete(const NxIndexSpec* spec) {
  for (u32 i = 0; i < GetCount(); ++i) {
    if (GetSpec(i) == spec) return NxCList::Delete(i, 0);
  }
  return ERR_NXC_BAD_INDEX;
}

int NxIndexSpecList::Delete(u32 pos, int shrink) {
  if (pos >= GetCount()) return ERR_NXC_BAD_INDEX;
  // The spec has to go before its slot, since the list is where its pointer is found.
  delete GetSpec(pos);
  return NxCList::Delete(pos, shrink);
}

int NxIndexSpecList::Clear() {
  // Counting from the end with i - 1 keeps the unsigned index from wrapping, also for an empty
  // list.
  for (u32 i = GetCount(); i > 0; --i) delete GetSpec(i - 1);
  return NxCList::Clear();
}

// --- Contexts -----------------------------------------------------------------

NxIndexContext::~NxIndexContext() = default;

namespace {

// Folds every failure, including a successful Find that yields no value, into
// ERR_NX_KEY_NOT_FOUND. A caller that gets 0 can therefore dereference value.
int FindIn(const NxParameterSet* set, const std::string& name, const std::string*& value) {
  value = nullptr;
  if (set == nullptr) return ERR_NX_KEY_NOT_FOUND;
  const int rc = set->Find(name, value, nullptr);
  return rc < 0 || value == nullptr ? ERR_NX_KEY_NOT_FOUND : 0;
}

// Makes a context without a key description behave like one without parameters.
const NxParameterSet* ParametersOf(const NxIndexMP* path) {
  return path != nullptr ? path->parameters : nullptr;
}

}  // namespace

int NxIndexSessionContext::FindParameter(const std::string& name,
                                         const std::string*& value) const {
  return FindIn(parameters, name, value);
}

int NxIndexOpenContext::FindParameter(const std::string& name, const std::string*& value) const {
  return FindIn(ParametersOf(keyDescription), name, value);
}

int NxIndexUpdateContext::FindParameter(const std::string& name,
                                        const std::string*& value) const {
  return FindIn(ParametersOf(keyDescription), name, value);
}

int NxCoreContext::FindParameter(const std::string&, const std::string*& value) const {
  // Cleared although nothing is looked up, so that the caller is not left with an old pointer.
  value = nullptr;
  return ERR_NX_NOT_IMPL;
}

// --- Status records -----------------------------------------------------------

NxIndexStatus::~NxIndexStatus() = default;
// The array is owned by the record and must come from new[].
NxIndexInformation::~NxIndexInformation() { delete[] memberLengths; }
NxIndexServiceInformation::~NxIndexServiceInformation() = default;
NxIndexFileInformation::~NxIndexFileInformation() { file = nullptr; }
NxIndexCheckResult::~NxIndexCheckResult() { result = 0; }

// --- The service --------------------------------------------------------------

NxIndexService::NxIndexService() = default;
NxIndexService::~NxIndexService() = default;

NxPositionalIndexService* NxIndexService::cast2NxPositionalIndexService() const {
  return nullptr;
}

int NxIndexService::BeginCommitWrites(NxTransactionResource*) { return 0; }
int NxIndexService::EndCommitWrites(NxTransactionResource*) { return 0; }
int NxIndexService::CompleteNewEntries(NxTransactionResource*, const NxRef&) { return 0; }
int NxIndexService::NotesStoreEntries() const { return 0; }
int NxIndexService::TakeBackStoreEntries(NxTransactionResource*) { return 0; }
// Drops the object id and inserts as usual; a service that needs the id has to override this.
int NxIndexService::InsertNewObjectData(NxIndexSpec* spec, NxIndexDataStream* keys,
                                        NxIndexDataStream* data, const NxObjId&) {
  return InsertData(spec, keys, data);
}

namespace {
// The kernel library is loaded with the process: its slot is read
// directly, with no call to find it.
thread_local NxStoreEntriesMark* standingMark __attribute__((tls_model("initial-exec"))) = nullptr;
// Shared by all threads. Marks take the incremented value, so the first is number 1 and 0 stays
// free to mean that no mark matches.
std::atomic<u64> lastMark{0};
}  // namespace

// Relaxed order is enough because the counter only has to give distinct numbers and publishes no
// other data. Marks must be destroyed on their own thread in reverse order of construction, or the
// wrong one ends up on top.
NxStoreEntriesMark::NxStoreEntriesMark(NxTransactionResource* resource)
    : resource_(resource),
      number_(lastMark.fetch_add(1, std::memory_order_relaxed) + 1),
      previous_(standingMark) {
  standingMark = this;
}

NxStoreEntriesMark::~NxStoreEntriesMark() { standingMark = previous_; }

// A covered mark does not count: with a mark for A and then one for B, asking for A gives 0 until
// B's mark is destroyed.
u64 NxStoreEntriesMark::Of(const NxTransactionResource* resource) {
  const NxStoreEntriesMark* mark = standingMark;
  return mark != nullptr && mark->resource_ == resource ? mark->number_ : 0;
}

NxTransactionResource* NxStoreEntriesMark::StandingIn(const NxBase* base) {
  const NxStoreEntriesMark* mark = standingMark;
  // The test of base keeps a null argument from matching a resource whose GetBase is null.
  if (mark == nullptr || mark->resource_ == nullptr || base == nullptr) return nullptr;
  return mark->resource_->GetBase() == base ? mark->resource_ : nullptr;
}

void* NxIndexService::cast2NxStreamIndexService() const { return nullptr; }

// Without a database the code is dropped, as there is nowhere to record it.
void NxIndexService::SetLastErrorOnBase(int code) const {
  if (database != nullptr) database->RecordLastError(code);
}

NxPositionalIndexService* NxPositionalIndexService::cast2NxPositionalIndexService() const {
  return const_cast<NxPositionalIndexService*>(this);
}

int NxPositionalIndexService::StepKept(const NxIndexSpec*, NxPositionSpec*, int, void*, u32&, void*, u32&) {
  return 1;
}

int NxPositionalIndexService::KeptRun(const NxIndexSpec*, NxPositionSpec*, int, void*, u32, u32) { return 0; }

int NxPositionalIndexService::StepAlongRun(const NxIndexSpec*, NxPositionSpec*, int) {
  return ERR_NX_POSITION_SPEC_INVALID;
}

const std::atomic<u64>* NxPositionalIndexService::RunGuard(const NxIndexSpec*, NxPositionSpec*, u64& value) {
  // Set even though no guard is returned, so the caller never reads an uninitialised number.
  value = 0;
  return nullptr;
}
