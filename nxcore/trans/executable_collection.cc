// Executable collections: the elements with result codes, Apply of an
// operation under the collection's transaction, the iterator and its code
// filters, and the public handles that forward to the internal objects.
#include <new>

#include "inc/nxassert.h"
#include "inc/nxbase.h"
#include "inc/nxerror.h"
#include "inc/nxroot.h"
#include "inc/nxtransaction.h"
#include "nxcore/inc/nxrefcoll.h"

// ---------------------------------------------------------------------------
// The operation root.

NxOperation::NxOperation(NxErrorBehavior behaviour) : behaviour_(static_cast<unsigned>(behaviour)) {}
NxOperation::~NxOperation() = default;
unsigned int NxOperation::GetErrorBehavior() const { return behaviour_; }
// The default hooks do nothing. PreCall answers 0 and leaves its out pointer untouched.
int NxOperation::PreCall(NxObject*, void**) { return 0; }
void NxOperation::PostCall(NxObject*, int, void*) {}

// ---------------------------------------------------------------------------
// The executable collection.

_NxExecutableCollection::~_NxExecutableCollection() {
  // Collection and public handle each delete the other. The handle must be detached before its
  // deletion, because its destructor deletes the internal object it still points to.
  if (api_ == nullptr) return;
  api_->ClearInternalObj();
  delete api_;
}

namespace {
// Builds an element in two layers: the plain reference, and the executable reference around it
// that carries the result code. Pure is named by the caller, Target is deduced from the argument.
// Null means that one of the two allocations failed.
template <class Pure, class Target>
_NxReference* NewExecutable(Target target, unsigned short byBase) {
  auto* pure = new (std::nothrow) Pure(target, byBase);
  if (pure == nullptr) return nullptr;
  auto* element = new (std::nothrow) _NxExecutableReference(pure);
  // Without the outer layer nothing else holds the plain reference, so it is freed here.
  if (element == nullptr) delete pure;
  return element;
}
}  // namespace

_NxReference* _NxExecutableCollection::NewElement(NxObject* object) {
  return NewExecutable<_NxObjectPtrReference>(object, byBase_);
}

_NxReference* _NxExecutableCollection::NewElement(NxOnDemand* ref) {
  return NewExecutable<_NxOnDemandPtrReference>(ref, byBase_);
}

// Written out because _NxRefReference takes only the reference and no byBase_ argument, so
// NewExecutable does not fit.
_NxReference* _NxExecutableCollection::NewElement(const NxRef& ref) {
  auto* pure = new (std::nothrow) _NxRefReference(ref);
  if (pure == nullptr) return nullptr;
  auto* element = new (std::nothrow) _NxExecutableReference(pure);
  if (element == nullptr) delete pure;
  return element;
}

// The handle is made on first use and kept for later calls. The answer is null for a collection
// that is not indexed as well as when memory runs out.
NxExecutableCollection* _NxExecutableCollection::GetAPIObj() {
  if (api_ == nullptr) {
    // Only indexed collections have a public form; the handle wraps this one.
    auto* indexed = dynamic_cast<_NxIndexedExecutableCollection*>(this);
    if (indexed != nullptr) api_ = new (std::nothrow) NxExecutableCollection(indexed);
  }
  return api_;
}

// The walker steers: 1 goes to the next element, -1 to the one before, 0 cancels with
// ERR_NX_WALKER_CANCEL. Running off either end finishes the walk with 0.
int _NxExecutableCollection::Apply(_NxExecutableCollectionWalker* walker) {
  if (ctrErr_ != 0) return ctrErr_;
  if (GetCount() == 0) return WRN_NX_EMPTY_COLLECTION;
  if (walker == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  // Signed and wider than u32, so that a step back from element 0 gives -1 and ends the loop
  // instead of wrapping round.
  i64 position = 0;
  // The count is read again in each round, so the bound follows a walker that adds or removes
  // elements.
  while (position >= 0 && position < static_cast<i64>(GetCount())) {
    const u32 at = static_cast<u32>(position);
    const int step = walker->Walk(*this, at, *GetExecElement(at));
    if (step == 0) return ERR_NX_WALKER_CANCEL;
    if (step != 1 && step != -1) NIXO_assert("Invalid state.", __FILE__, __LINE__);
    position += step;
  }
  return 0;
}

void _NxExecutableCollection::ReInitReferences() {
  const u32 n = GetCount();
  for (u32 i = 0; i < n; ++i) {
    if (_NxExecutableReference* e = GetExecElement(i)) e->ReInit();
  }
}

// Counts elements whose code is neither an error nor WRN_NX_SKIP_THIS. With the codes 0, a
// negative error, another warning and WRN_NX_SKIP_THIS the answer is 2.
u32 _NxExecutableCollection::GetEffectiveNum() const {
  u32 effective = 0;
  const u32 n = GetCount();
  for (u32 i = 0; i < n; ++i) {
    const _NxExecutableReference* e = GetExecElement(i);
    if (e != nullptr && e->GetErrCode() >= 0 && e->GetErrCode() != WRN_NX_SKIP_THIS) ++effective;
  }
  return effective;
}

// Runs the operation once on the whole collection, through its public handle. The result codes are
// set back before the resources are checked, so codes of an earlier run are gone even if that
// check fails.
int _NxExecutableCollection::Apply(NxOperation* operation) {
  if (ctrErr_ != 0) return ctrErr_;
  if (GetCount() == 0) return WRN_NX_EMPTY_COLLECTION;
  if (operation == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  ReInitReferences();
  int rc = CheckTransResources();
  if (rc != 0) return rc;
  NxExecutableCollection* api = GetAPIObj();
  if (api == nullptr) return ERR_NX_MEMORY;
  NxTransaction* own = resource_.GetTransaction();
  NxTransaction* current = base_ != nullptr ? base_->CurrentTransaction() : nullptr;
  NxTransaction* previous = nullptr;
  // No switch is needed if the collection has no transaction of its own or if that one is already
  // current.
  const bool switched = own != nullptr && own != current;
  if (switched) {
    rc = own->tryMakeMeCurrent(previous);
    // Nothing has been switched yet from this method's view, so it leaves without the restore
    // below.
    if (rc < 0) return rc;
  }
  rc = operation->Execute(api);
  // The caller's transaction is restored whether or not Execute succeeded, and rc keeps the
  // operation's answer.
  if (switched) (void)pNIXO->SetCurrentTransaction(previous);  // answers the one replaced
  return rc;
}

// ---------------------------------------------------------------------------
// The iterator.

_NxExecutableCollectionIterator::~_NxExecutableCollectionIterator() {
  // Same mutual ownership as between the collection and its handle: detach first, then delete.
  if (api_ == nullptr) return;
  api_->ClearInternalObj();
  delete api_;
}

// Asks the collection each time and keeps no copy, so the end moves when elements are added or
// removed. A missing collection counts as empty.
u32 _NxExecutableCollectionIterator::Count() const {
  return collection_ != nullptr ? collection_->GetCount() : 0;
}

_NxExecutableReference* _NxExecutableCollectionIterator::Current() const {
  return collection_ != nullptr ? collection_->GetExecElement(position_) : nullptr;
}

// A position equal to Count() means finished. With 3 elements, a step from 2 moves to 3 and
// answers ERR_NX_RANGE; further calls stay at 3.
int _NxExecutableCollectionIterator::Advance() {
  if (position_ < Count()) ++position_;
  return position_ < Count() ? 0 : ERR_NX_RANGE;
}

// Also works from the finished position: with 3 elements it goes from 3 back to 2. At 0 the
// position stays and ERR_NX_RANGE is returned.
int _NxExecutableCollectionIterator::Previous() {
  if (position_ == 0) return ERR_NX_RANGE;
  --position_;
  return 0;
}

const NxReference* _NxExecutableCollectionIterator::CurrentReference() const {
  _NxExecutableReference* e = Current();
  return e != nullptr ? e->GetAPIObj() : nullptr;
}

int _NxExecutableCollectionIterator::CurrentErrCode() const {
  _NxExecutableReference* e = Current();
  return e != nullptr ? e->GetErrCode() : ERR_NX_RANGE;
}

// Moves first and reads afterwards, so a call at position 0 delivers element 1. Element 0 is read
// with CurrentReference and CurrentErrCode. At the end ref is null and code is 0.
int _NxExecutableCollectionIterator::Next(const NxReference*& ref, int& code,
                                          NxCallResult*& result) {
  ref = nullptr;
  code = 0;
  result = nullptr;
  const int rc = Advance();
  if (rc < 0) return rc;
  ref = CurrentReference();
  code = CurrentErrCode();
  return 0;
}

// Looks for the first element at or after from whose code passes the filter. With the codes 0, 7,
// -2, 0, a search for warnings from 0 stops at 1; one from 2 finds nothing, sets the position to 4
// and returns ERR_NX_RANGE. It is a template because each filter lambda has its own type.
template <class Pass>
int _NxExecutableCollectionIterator::SeekCode(u32 from, Pass pass) {
  const u32 n = Count();
  // Without a collection n is 0, so the body, which uses collection_ unchecked, is not entered.
  for (u32 p = from; p < n; ++p) {
    const _NxExecutableReference* e = collection_->GetExecElement(p);
    if (e != nullptr && pass(e->GetErrCode())) {
      position_ = p;
      return 0;
    }
  }
  // A failed search leaves the iterator finished, not at its old place.
  position_ = n;
  return ERR_NX_RANGE;
}

namespace {
// The sign of a code sorts it: above 0 is a warning, below 0 an error, 0 plain success.
auto Warning() {
  return [](int code) { return code > 0; };
}
auto Error(unsigned short skip) {
  // A nonzero skip passes over elements marked ERR_NX_NOT_EXECUTED. It is captured by value
  // because the lambda is used after this function has returned.
  return [skip](int code) { return code < 0 && !(skip != 0 && code == ERR_NX_NOT_EXECUTED); };
}
auto NonZero(unsigned short skip) {
  return [skip](int code) { return code != 0 && !(skip != 0 && code == ERR_NX_NOT_EXECUTED); };
}
}  // namespace

// The Advance searches start one past the current element so as not to find it again, while the
// SetToFirst ones start at 0 wherever the iterator stands.
int _NxExecutableCollectionIterator::AdvanceWarning() { return SeekCode(position_ + 1, Warning()); }
int _NxExecutableCollectionIterator::SetToFirstWarning() { return SeekCode(0, Warning()); }
int _NxExecutableCollectionIterator::AdvanceError(unsigned short skip) {
  return SeekCode(position_ + 1, Error(skip));
}
int _NxExecutableCollectionIterator::SetToFirstError(unsigned short skip) {
  return SeekCode(0, Error(skip));
}
int _NxExecutableCollectionIterator::AdvanceNonZero(unsigned short skip) {
  return SeekCode(position_ + 1, NonZero(skip));
}
int _NxExecutableCollectionIterator::SetToFirstNonZero(unsigned short skip) {
  return SeekCode(0, NonZero(skip));
}

NxExecutableCollectionIterator* _NxExecutableCollectionIterator::GetAPIObj() {
  // The constructor used here also registers the new handle with this iterator.
  if (api_ == nullptr) api_ = new (std::nothrow) NxExecutableCollectionIterator(this);
  return api_;
}

// ---------------------------------------------------------------------------
// The public collection.

NxExecutableCollection::NxExecutableCollection(NxBase* base, NxTransaction* transaction)
    : internal_(new (std::nothrow) _NxIndexedExecutableCollection(base, transaction)) {
  // Registering the handle makes GetAPIObj on the internal collection return this object, so an
  // operation run by Apply sees the handle the application holds.
  if (internal_ != nullptr) internal_->SetAPIObj(this);
}

NxExecutableCollection::NxExecutableCollection(_NxIndexedExecutableCollection* internal)
    : internal_(internal) {
  // Used when the internal collection came first and GetAPIObj wraps it. From here on, deleting
  // the handle deletes that collection too.
  if (internal_ != nullptr) internal_->SetAPIObj(this);
}

NxExecutableCollection::~NxExecutableCollection() {
  if (internal_ == nullptr) return;
  // The internal destructor deletes the handle it knows, which would be this object again, so the
  // link is cut first.
  internal_->ClearAPIObj();
  delete internal_;
}

unsigned int NxExecutableCollection::GetNum() const {
  // Without an internal object the collection looks empty; GetCtrErr tells this case apart with
  // ERR_NX_MEMORY.
  return internal_ != nullptr ? internal_->GetCount() : 0;
}
int NxExecutableCollection::GetCtrErr() const {
  return internal_ != nullptr ? internal_->GetCtrErr() : ERR_NX_MEMORY;
}
unsigned short NxExecutableCollection::IsEmpty() const { return GetNum() == 0 ? 1 : 0; }
unsigned short NxExecutableCollection::IsElement(NxOnDemand* ref) const {
  u32 position = 0;
  // Seek answers 0 when it finds the pointer. The position it fills in is not needed here.
  return internal_ != nullptr && internal_->Seek(static_cast<const void*>(ref), position) == 0;
}
unsigned short NxExecutableCollection::IsElement(NxObject* object) const {
  u32 position = 0;
  return internal_ != nullptr && internal_->Seek(static_cast<const void*>(object), position) == 0;
}

int NxExecutableCollection::Add(const NxRef& ref) {
  return internal_ != nullptr ? internal_->Add(ref) : ERR_NX_MEMORY;
}
int NxExecutableCollection::Add(NxOnDemand* ref) {
  return internal_ != nullptr ? internal_->Add(ref) : ERR_NX_MEMORY;
}
int NxExecutableCollection::Add(NxObject* object) {
  return internal_ != nullptr ? internal_->Add(object) : ERR_NX_MEMORY;
}
int NxExecutableCollection::AddElementsOf(const NxExecutableCollection& other) {
  // Both handles need their internal object; if either lacks one, nothing is added.
  if (internal_ == nullptr || other.internal_ == nullptr) return ERR_NX_MEMORY;
  return internal_->AddElementsOf(*other.internal_);
}
int NxExecutableCollection::AddElementsOf(NxObjectSet& set) {
  return internal_ != nullptr ? internal_->AddElementsOf(set) : ERR_NX_MEMORY;
}
int NxExecutableCollection::Delete(NxOnDemand* ref) {
  return internal_ != nullptr ? internal_->Delete(ref) : ERR_NX_MEMORY;
}
int NxExecutableCollection::Delete(NxObject* object) {
  return internal_ != nullptr ? internal_->Delete(object) : ERR_NX_MEMORY;
}
int NxExecutableCollection::DeleteAllElements() {
  return internal_ != nullptr ? internal_->DeleteAllElements() : ERR_NX_MEMORY;
}
int NxExecutableCollection::DeleteElementsOf(const NxExecutableCollection& other) {
  if (internal_ == nullptr || other.internal_ == nullptr) return ERR_NX_MEMORY;
  return internal_->DeleteElementsOf(*other.internal_);
}
int NxExecutableCollection::DeleteElementsOf(NxObjectSet& set) {
  return internal_ != nullptr ? internal_->DeleteElementsOf(set) : ERR_NX_MEMORY;
}
int NxExecutableCollection::Apply(NxOperation* operation) {
  return internal_ != nullptr ? internal_->Apply(operation) : ERR_NX_MEMORY;
}

// ---------------------------------------------------------------------------
// The public iterator.

NxExecutableCollectionIterator::NxExecutableCollectionIterator(
    const NxExecutableCollection& collection)
    : internal_(new (std::nothrow) _NxExecutableCollectionIterator(collection.GetInternalObj())) {
  // The iterator works on the internal collection itself, not on a copy, so that collection must
  // live as long as the iterator is used.
  if (internal_ != nullptr) internal_->SetAPIObj(this);
}

NxExecutableCollectionIterator::NxExecutableCollectionIterator(
    _NxExecutableCollectionIterator* internal)
    : internal_(internal) {
  if (internal_ != nullptr) internal_->SetAPIObj(this);
}

NxExecutableCollectionIterator::~NxExecutableCollectionIterator() {
  if (internal_ == nullptr) return;
  // Cuts the link first, as in the collection's destructor, to keep the internal iterator from
  // deleting this handle again.
  internal_->ClearAPIObj();
  delete internal_;
}

void NxExecutableCollectionIterator::Reset() {
  if (internal_ != nullptr) internal_->Reset();
}
void NxExecutableCollectionIterator::Finish() {
  if (internal_ != nullptr) internal_->Finish();
}
unsigned short NxExecutableCollectionIterator::IsReset() const {
  return internal_ != nullptr ? internal_->IsReset() : 1;
}
unsigned short NxExecutableCollectionIterator::IsFinished() const {
  // Without an internal iterator both IsReset and IsFinished answer 1, so a loop that runs until
  // finished ends at once.
  return internal_ != nullptr ? internal_->IsFinished() : 1;
}
int NxExecutableCollectionIterator::Advance() {
  return internal_ != nullptr ? internal_->Advance() : ERR_NX_RANGE;
}
int NxExecutableCollectionIterator::Next(const NxReference*& ref, int& code,
                                         NxCallResult*& result) {
  // The pointers are cleared here too, so that the caller is not left with those of an earlier
  // call.
  if (internal_ == nullptr) {
    ref = nullptr;
    result = nullptr;
    return ERR_NX_RANGE;
  }
  return internal_->Next(ref, code, result);
}
const NxReference* NxExecutableCollectionIterator::CurrentReference() const {
  return internal_ != nullptr ? internal_->CurrentReference() : nullptr;
}
int NxExecutableCollectionIterator::CurrentErrCode() const {
  return internal_ != nullptr ? internal_->CurrentErrCode() : ERR_NX_RANGE;
}
int NxExecutableCollectionIterator::AdvanceWarning() {
  // This and the searches below report a missing internal iterator as ERR_NX_RANGE, the same
  // answer as for no match.
  return internal_ != nullptr ? internal_->AdvanceWarning() : ERR_NX_RANGE;
}
int NxExecutableCollectionIterator::SetToFirstWarning() {
  return internal_ != nullptr ? internal_->SetToFirstWarning() : ERR_NX_RANGE;
}
int NxExecutableCollectionIterator::AdvanceError(unsigned short skip) {
  return internal_ != nullptr ? internal_->AdvanceError(skip) : ERR_NX_RANGE;
}
int NxExecutableCollectionIterator::SetToFirstError(unsigned short skip) {
  return internal_ != nullptr ? internal_->SetToFirstError(skip) : ERR_NX_RANGE;
}
int NxExecutableCollectionIterator::AdvanceNonZero(unsigned short skip) {
  return internal_ != nullptr ? internal_->AdvanceNonZero(skip) : ERR_NX_RANGE;
}
int NxExecutableCollectionIterator::SetToFirstNonZero(unsigned short skip) {
  return internal_ != nullptr ? internal_->SetToFirstNonZero(skip) : ERR_NX_RANGE;
}
