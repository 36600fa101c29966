// The refresh, fail-over refresh and pre-load shell operations: their
// buffer collections, field tables, copies, lock brackets, the binding of
// the records read to the objects in memory, and their factories.
#include <algorithm>
#include <new>
#include <unordered_set>

#include "inc/nxbase.h"
#include "inc/nxerror.h"
#include "inc/nxobject.h"
#include "inc/nxobjspace.h"
#include "inc/nxpcbufcoll.h"
#include "inc/nxstring.h"
#include "inc/nxtransres.h"
#include "nxcore/inc/nxdbshell.h"
#include "nxcore/inc/nxfetchops.h"
#include "nxcore/inc/nxmgr.h"
#include "nxcore/inc/nxrefcoll.h"
#include "nxcore/shell/collection_elements.h"
#include "nxcore/shell/collection_factory.h"
#include "nxcore/storage/nx_mgr_section.h"

using nx_shell::BehaviourOf;
using nx_shell::CollectionArgs;
using nx_shell::CollectionFactory;
using nx_shell::FieldOffset;
using nx_shell::RefOf;
using nx_shell::Skipped;

namespace {

// Field type codes.
constexpr u16 kReferences = NxSTREAM_POINTER2 | NxSTREAM_REFCOLLECTION;
constexpr u16 kResults = NxSTREAM_POINTER2 | NxSTREAM_COLLECTION_RESULT;
constexpr u16 kLockPointer = NxSTREAM_POINTER | NxSTREAM_LOCKSPEC;
constexpr u16 kWatchPointer = NxSTREAM_POINTER | NxSTREAM_WATCHSPEC;
constexpr u16 kBuffersRead = NxSTREAM_POINTER | NxSTREAM_PCBUFS_READ;
constexpr u16 kStringPointer = 0x200b;
constexpr u16 kBoolean = 0x1b;

// Masks of the shell's lock bracket.
constexpr u32 kReader = 0x40000000u;
// Begun after kReader and ended before it in both refreshes; a new path has to keep that nesting.
// Pre-load takes kReader alone.
constexpr u32 kSection11 = 0x2u;

// The name both refreshes synchronise under.
constexpr const char* kRefresh = "Refresh";

NxPCBufCollection* BuffersFor(const _NxExecutableCollection* collection, u32 most) {
  const u32 size = collection != nullptr ? collection->GetNum() : 0;
  // A null collection gives size 0, and `most` caps larger ones. A failed allocation leaves null,
  // which the constructors accept and Execute later reports as ERR_NX_MEMORY.
  return new (std::nothrow) NxPCBufCollection(std::min(size, most));
}

NxObject* InMemoryObject(const _NxExecutableReference& element) {
  // Null for an element that names its object by id only: PreBindingCall refuses such an element,
  // and PostBindingCall binds nothing for it.
  const _NxPureReference* target = element.GetPureReference();
  return target != nullptr && target->IsNxObjectPtr() != 0 ? target->GetNxObjectPtr() : nullptr;
}

// The request's first three fields, which every operation here shares.
struct SharedFields {
  NxStreamDesc* refs;
  NxStreamDesc* lock;
  NxStreamDesc* watch;
};

// Those fields and the reply of every operation here.
template <class Op>
SharedFields SharedDescs(Op& op, NxStreamDesc**& reply) {
  // These are statics of a template, so each operation class has its own set, built once from the
  // first instance that asks. They hold offsets rather than addresses, which is why they serve
  // later instances of the same class too.
  static NxStreamDesc refsField{kReferences, FieldOffset(op, &Op::collection), "refs"};
  static NxStreamDesc lockField{kLockPointer, FieldOffset(op, &Op::lockSpec), "ls"};
  static NxStreamDesc watchField{kWatchPointer, FieldOffset(op, &Op::watchSpec), "ws"};
  // Same member as in refsField: the reply's results belong to the collection the request was made
  // from.
  static NxStreamDesc results{kResults, FieldOffset(op, &Op::collection), "res_col"};
  static NxStreamDesc buffers{kBuffersRead, FieldOffset(op, &Op::buffers), "buffers"};
  static NxStreamDesc* replyTable[] = {&results, &buffers, nullptr};
  reply = replyTable;
  return SharedFields{&refsField, &lockField, &watchField};
}

// Gives the records back to the resource; without one nobody registered
// them.
void GiveBack(NxPCBufCollection* buffers, NxTransactionResource* resource) {
  if (buffers == nullptr) return;
  if (resource != nullptr) {
    buffers->Clear(resource);
  } else {
    buffers->FastClear();
  }
}

// PreCall of both refreshes once the reader side is held: the binding
// check and the watch registrations.
int BindingPreCall(NxShellGetOperation& op, NxDatabaseShell* shell) {
  // A refused check returns before any watch is registered, so there is nothing to withdraw. A
  // warning from the check survives a successful registration, while a failed registration takes
  // precedence over it.
  const int checked = op.PreBindingCall(shell);
  if (checked < 0) return checked;
  const int registered = shell->ManageCallback(op.collection, op.errorBehaviour, op.watchSpec, 0);
  return registered >= 0 && checked != 0 ? checked : registered;
}

}  // namespace

// ---------------------------------------------------------------------------
// The binding steps.

NxShellGetOperation::NxShellGetOperation(NxErrorBehavior behaviour, _NxExecutableCollection* refs,
                                         const NxLockSpec* lock, const NxWatchSpec* watch)
    : NxShellCollectionOperation(behaviour, refs, lock, watch),
      buffers(BuffersFor(refs, NxREFRESH_MAX_BUFFERS)) {}

// The copy gets a record collection of its own, sized from the other's elements, because each
// destructor deletes the one it holds. Records already read are not carried over.
NxShellGetOperation::NxShellGetOperation(const NxShellGetOperation& other)
    : NxShellCollectionOperation(other), buffers(BuffersFor(other.collection, NxREFRESH_MAX_BUFFERS)) {}

NxShellGetOperation::~NxShellGetOperation() {
  ReleaseBuffers();
  delete buffers;
}

void NxShellGetOperation::ReleaseBuffers() { GiveBack(buffers, Resource()); }

_NxIndexedExecutableCollection* NxShellGetOperation::Indexed() const {
  // Null both for a missing collection and for one without an index. Execute turns that into
  // ERR_NX_ILLEGAL_PARAMETER, while the binding step just hands its code back.
  return dynamic_cast<_NxIndexedExecutableCollection*>(collection);
}

int NxShellGetOperation::StreamDescs(NxStreamDesc**& reply, NxStreamDesc**& request) {
  const SharedFields shared = SharedDescs(*this, reply);
  static NxStreamDesc* requestTable[] = {shared.refs, shared.lock, shared.watch, nullptr};
  request = requestTable;
  return 0;
}

// Begins the kSection11 bracket and returns with it still held, whatever the answer;
// RefreshPostCall ends it after the binding.
int NxShellGetOperation::PreBindingCall(NxDatabaseShell* shell) {
  if (shell == nullptr) return ERR_NX_ILLEGAL_USE;
  (void)shell->Synchronize(kSection11, NxBEGIN, OpName(), nullptr);
  int rc = 0;
  const u32 count = collection != nullptr ? collection->GetNum() : 0;
  for (u32 i = 0; i < count; ++i) {
    _NxExecutableReference* element = collection->GetExecElement(i);
    // An element that failed earlier keeps its error and does not influence the answer given here.
    if (element == nullptr || element->GetErrCode() < 0) continue;
    if (InMemoryObject(*element) != nullptr) {
      element->SetErrCode(0);
      continue;
    }
    element->SetErrCode(ERR_NX_POINTER_REQUIRED);
    // The loop does not stop at the first element without an object, so each one gets its own
    // code. With one such element among three, the answer is WRN_NX_APPLY, or ERR_NX_APPLY under
    // all-or-nothing.
    if (rc == 0) rc = errorBehaviour == NxALL_OR_NOTHING ? ERR_NX_APPLY : WRN_NX_APPLY;
  }
  return rc;
}

int NxShellGetOperation::PostBindingCall(int rc, NxDatabaseShell* shell,
                                         _NxExecutableReference* entry) {
  if (rc < 0) return rc;
  NxObject* object = entry != nullptr ? InMemoryObject(*entry) : nullptr;
  NxTransactionResource* resource = Resource();
  NxObjectSpace* space = resource != nullptr ? resource->GetObjectSpace() : nullptr;
  NxBase* base = shell != nullptr ? shell->base : nullptr;
  NxMgr* manager = base != nullptr ? base->GetNxMgr() : nullptr;
  // An element by id has no object of its own to be bound to.
  if (object == nullptr || space == nullptr || manager == nullptr) return rc;
  // The manager's section is taken before the space's, and both are held until return, because
  // `slot` points into the space's list and is used through the load and the check after it.
  NxMgrSection section(manager);
  NxMgrObjectSection spaceSection(space);
  NxPtr2SurrTuple* slot = nullptr;
  int position = -1;
  (void)space->nts_IsInList(object->GetObjId(), slot, position, nullptr);
  // An object the space does not list is left alone, and the code passed in stands.
  if (slot == nullptr || slot->object == nullptr) return rc;
  // The record names an object the space holds apart from the element's:
  // nothing is bound to either.
  if (slot->object != object) return ERR_NXC_PROTOCOL;
  NxRef ref;
  (void)object->GetRef(ref);
  NxObject* bound = object;
  // The load gets the element's own object and slot, so the record refreshes that object in place.
  // The check that follows treats any other object turning up in either as a protocol error.
  const int loaded = manager->GetObject(resource, bound, slot, nullptr, ref, base, nullptr, nullptr,
                                        NxMGR_LOAD_REFRESH, 0, nullptr, nullptr, nullptr, nullptr, 0);
  if (bound != object || (slot != nullptr && slot->object != object)) return ERR_NXC_PROTOCOL;
  return loaded;
}

// Works in two passes. The first goes by record: it looks up the id in the index, binds the
// element found and leaves the code in its index slot. The second goes by element, copies that
// code over, and marks those no record reached.
int NxShellGetOperation::PostBindingCall(int rc, NxDatabaseShell* shell) {
  if (rc < 0) return rc;
  _NxIndexedExecutableCollection* indexed = Indexed();
  if (indexed == nullptr || buffers == nullptr) return rc;
  // The lookups below depend on the index, so it is rebuilt first. If that fails, the records are
  // given back and nothing is bound.
  const int indexedRc = indexed->ReIndex(0);
  if (indexedRc < 0) {
    ReleaseBuffers();
    return indexedRc;
  }
  bool marked = false;
  std::unordered_set<const _NxExecutableReference*> bound;
  for (unsigned k = 0; k < buffers->GetCount(); ++k) {
    NxObjId id;
    if (buffers->GetSurrogate(static_cast<int>(k), id) != 0) continue;
    NxRef key;
    key.oid = id;
    int* slot = nullptr;
    const _NxExecutableReference* entry = indexed->Find(key, slot);
    // A record of no element (one read ahead along its references) stays
    // registered in the transaction until the collection is cleared.
    if (entry == nullptr || bound.count(entry) != 0) continue;
    // Entered before the binding, so a second record for the same entry is passed over and its
    // object is not loaded twice.
    bound.insert(entry);
    *slot = PostBindingCall(entry->GetErrCode(), shell, const_cast<_NxExecutableReference*>(entry));
    if (*slot != 0) marked = true;
  }
  // The records are needed up to here, as the loop above reads their ids from the collection. The
  // second pass uses only the index and `bound`.
  ReleaseBuffers();
  // Every element that was read must have its record back; one that has
  // none (the reply lacks it) gets nothing bound.
  const u32 count = indexed->GetNum();
  for (u32 i = 0; i < count; ++i) {
    _NxExecutableReference* element = indexed->GetExecElement(i);
    if (element == nullptr || Skipped(*element)) continue;
    int* slot = nullptr;
    const _NxExecutableReference* entry = indexed->Find(*element, slot);
    // Two elements may share one index entry, for instance when both name the same object. The
    // single record was bound once, and each of them takes the code from the shared slot.
    if (entry != nullptr && bound.count(entry) != 0) {
      if (*slot != 0) element->SetErrCode(*slot);
      continue;
    }
    element->SetErrCode(ERR_NXC_PROTOCOL);
    marked = true;
  }
  if (!marked) return rc;
  if (errorBehaviour == NxALL_OR_NOTHING) return ERR_NX_APPLY;
  // A warning that came in as `rc` is kept, and WRN_NX_APPLY is set only where the read itself was
  // without remark. Failures came back at the top of the method.
  return rc == 0 ? WRN_NX_APPLY : rc;
}

// ---------------------------------------------------------------------------
// Refresh and fail-over refresh.

NxShellOperation* NxShellRefreshOperation::Clone(u16 deep) {
  // Only a shallow clone is offered: a non-zero `deep` gives null, and so does a failed
  // allocation, so callers have to test the pointer.
  return deep != 0 ? nullptr : new (std::nothrow) NxShellRefreshOperation(*this);
}

int NxShellRefreshOperation::PreCall(NxDatabaseShell* shell) {
  if (shell == nullptr) return ERR_NX_ILLEGAL_USE;
  (void)shell->EvalLockWatch(lockSpec, watchSpec);
  (void)shell->Synchronize(kReader, NxBEGIN, kRefresh, Resource());
  // The specs are evaluated and the reader side is held before this point, because the binding
  // check looks at objects in memory and the registration uses the watch.
  return BindingPreCall(*this, shell);
}

int NxShellRefreshOperation::Execute(NxServerAdminShell*, NxDatabaseShell* dbShell) {
  if (dbShell == nullptr) return ERR_NX_ILLEGAL_USE;
  if (Indexed() == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  if (buffers == nullptr) return ERR_NX_MEMORY;
  return dbShell->GetObjectBuffer(Indexed(), lockSpec, watchSpec, errorBehaviour, buffers,
                                  NxGOB_LOCK);
}

namespace {

// PostCall of both refreshes: the watches withdrawn after a failed run,
// the binding, then the section and the reader side given back. The
// binding's result becomes the operation's.
int RefreshPostCall(NxShellGetOperation& op, NxDatabaseShell* shell) {
  if (shell == nullptr) return op.result;
  // Withdraws only if PreCall had succeeded. When the registration itself fails under
  // all-or-nothing, ManageCallback has already withdrawn its watches.
  if (op.result < 0 && op.preCallResult >= 0) {
    (void)shell->ManageCallback(op.collection, NxGO_ON, op.watchSpec, 1);
  }
  const int rc = shell->GetOpPostBindingCall(op.collection, op.result, &op);
  // Needed although the binding releases the records as well: PostBindingCall returns early on a
  // failed result without doing so. It comes before both brackets end, so the records go back
  // while they are held.
  op.ReleaseBuffers();
  (void)shell->Synchronize(kSection11, NxEND, kRefresh, nullptr);
  (void)shell->Synchronize(kReader, NxEND, kRefresh, op.Resource());
  op.result = rc;
  return rc;
}

}  // namespace

int NxShellRefreshOperation::PostCall(NxDatabaseShell* shell) { return RefreshPostCall(*this, shell); }

NxShellOperation* NxShellFailoverRefreshOperation::Clone(u16 deep) {
  return deep != 0 ? nullptr : new (std::nothrow) NxShellFailoverRefreshOperation(*this);
}

int NxShellFailoverRefreshOperation::StreamDescs(NxStreamDesc**& reply, NxStreamDesc**& request) {
  using Op = NxShellFailoverRefreshOperation;
  const SharedFields shared = SharedDescs(*this, reply);
  static NxStreamDesc bindAgain{kBoolean, FieldOffset(*this, &Op::refresh), "refresh"};
  static NxStreamDesc* requestTable[] = {shared.refs, shared.lock, shared.watch, &bindAgain,
                                         nullptr};
  request = requestTable;
  return 0;
}

int NxShellFailoverRefreshOperation::PreCall(NxDatabaseShell* shell) {
  if (shell == nullptr) return ERR_NX_ILLEGAL_USE;
  (void)shell->EvalLockWatch(lockSpec, watchSpec);
  (void)shell->Synchronize(kReader, NxBEGIN, kRefresh, Resource());
  // With `refresh` set, each element must have its object in memory, as in a plain refresh.
  // Without it that check is left out, and the kSection11 bracket PreBindingCall would have begun
  // is begun here, so that RefreshPostCall finds it in both cases.
  if (refresh != 0) return BindingPreCall(*this, shell);
  (void)shell->Synchronize(kSection11, NxBEGIN, OpName(), nullptr);
  return shell->ManageCallback(collection, errorBehaviour, watchSpec, 0);
}

int NxShellFailoverRefreshOperation::Execute(NxServerAdminShell*, NxDatabaseShell* dbShell) {
  if (dbShell == nullptr) return ERR_NX_ILLEGAL_USE;
  if (Indexed() == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  if (buffers == nullptr) return ERR_NX_MEMORY;
  // The flag picks the read mode here just as it decides in PreCall and PostBindingCall whether
  // objects are bound; the three have to agree.
  return dbShell->GetObjectBuffer(Indexed(), lockSpec, watchSpec, errorBehaviour, buffers,
                                  refresh != 0 ? NxGOB_REFRESH : NxGOB_PRELOAD_CHECK);
}

int NxShellFailoverRefreshOperation::PostBindingCall(int rc, NxDatabaseShell* shell) {
  if (refresh != 0) return NxShellGetOperation::PostBindingCall(rc, shell);
  // Without `refresh` the records are only given back; no object in memory changes and the result
  // stands.
  ReleaseBuffers();
  return rc;
}

int NxShellFailoverRefreshOperation::PostCall(NxDatabaseShell* shell) {
  return RefreshPostCall(*this, shell);
}

// ---------------------------------------------------------------------------
// Pre-load.

NxShellPreLoadOperation::NxShellPreLoadOperation(NxErrorBehavior behaviour,
                                                 _NxExecutableCollection* refs,
                                                 const NxLockSpec* lock, const NxWatchSpec* watch,
                                                 const NxString* accessPattern, u16 forced)
    : NxShellCollectionOperation(behaviour, refs, lock, watch),
      buffers(BuffersFor(refs, 0xFFFFFFFFu)),
      force(forced),
      pattern(accessPattern) {}

// The clone gets its own record collection but shares the pattern by pointer. The destructor does
// not delete the pattern, so its owner has to outlive both operations.
NxShellPreLoadOperation::NxShellPreLoadOperation(const NxShellPreLoadOperation& other)
    : NxShellCollectionOperation(other),
      buffers(BuffersFor(other.collection, 0xFFFFFFFFu)),
      force(other.force),
      pattern(other.pattern) {}

NxShellPreLoadOperation::~NxShellPreLoadOperation() {
  GiveBack(buffers, Resource());
  delete buffers;
}

NxShellOperation* NxShellPreLoadOperation::Clone(u16 deep) {
  return deep != 0 ? nullptr : new (std::nothrow) NxShellPreLoadOperation(*this);
}

int NxShellPreLoadOperation::StreamDescs(NxStreamDesc**& reply, NxStreamDesc**& request) {
  using Op = NxShellPreLoadOperation;
  const SharedFields shared = SharedDescs(*this, reply);
  static NxStreamDesc name{kStringPointer, FieldOffset(*this, &Op::pattern), "pattern"};
  static NxStreamDesc forced{kBoolean, FieldOffset(*this, &Op::force), "force"};
  static NxStreamDesc* requestTable[] = {shared.refs, shared.lock, shared.watch, &name, &forced,
                                         nullptr};
  request = requestTable;
  return 0;
}

int NxShellPreLoadOperation::PreCall(NxDatabaseShell* shell) {
  if (shell == nullptr) return ERR_NX_ILLEGAL_USE;
  (void)shell->EvalLockWatch(lockSpec, watchSpec);
  (void)shell->Synchronize(kReader, NxBEGIN, "PreLoad", Resource());
  return shell->ManageCallback(collection, errorBehaviour, watchSpec, 0);
}

int NxShellPreLoadOperation::Execute(NxServerAdminShell*, NxDatabaseShell* dbShell) {
  if (dbShell == nullptr) return ERR_NX_ILLEGAL_USE;
  auto* indexed = dynamic_cast<_NxIndexedExecutableCollection*>(collection);
  if (indexed == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  if (buffers == nullptr) return ERR_NX_MEMORY;
  // PreLoad is handed real specs in each case: a null or NIL pointer becomes a default-built one.
  // Both are locals, valid only for the length of this call.
  const NxLockSpec lock = lockSpec != nullptr && lockSpec != NxNIL_LOCKSPEC ? *lockSpec : NxLockSpec();
  const NxWatchSpec watch =
      watchSpec != nullptr && watchSpec != NxNIL_WATCHSPEC ? *watchSpec : NxWatchSpec();
  return dbShell->PreLoad(indexed, &lock, &watch, errorBehaviour, buffers, pattern, force);
}

int NxShellPreLoadOperation::PostCall(NxDatabaseShell* shell) {
  if (shell == nullptr) return result;
  if (result < 0 && preCallResult >= 0) {
    (void)shell->ManageCallback(collection, NxGO_ON, watchSpec, 1);
  }
  (void)shell->Synchronize(kReader, NxEND, "PreLoad", Resource());
  // Unlike a refresh, nothing is bound and the result stays as Execute left it. The records remain
  // in `buffers` until the destructor gives them back.
  return result;
}

// ---------------------------------------------------------------------------
// Factories.

int Factory_NxRefreshOperation(u32 opCode, NxServerAdminShell* serverShell,
                               NxDatabaseShell* dbShell, NxJobAdapter& in, NxJobAdapter& out,
                               NxShellOperation** pp) {
  using Op = NxShellRefreshOperation;
  // The operation keeps pointers to the members of `a`, not copies, so `a` has to live as long as
  // the operation does. The error behaviour is taken from the op code.
  return CollectionFactory<Op>(serverShell, dbShell, in, out, pp, [opCode](CollectionArgs& a) {
    return Op(BehaviourOf(opCode), &a.collection, &a.lock, &a.watch);
  });
}

int Factory_NxFailoverRefreshOperation(u32 opCode, NxServerAdminShell* serverShell,
                                       NxDatabaseShell* dbShell, NxJobAdapter& in,
                                       NxJobAdapter& out, NxShellOperation** pp) {
  using Op = NxShellFailoverRefreshOperation;
  return CollectionFactory<Op>(serverShell, dbShell, in, out, pp, [opCode](CollectionArgs& a) {
    // The flag starts at 0, which means no binding. It is a field of this operation's request
    // table, while the error behaviour comes from the op code.
    return Op(BehaviourOf(opCode), &a.collection, &a.lock, &a.watch, 0);
  });
}

int Factory_NxPreLoadOperation(u32 opCode, NxServerAdminShell* serverShell,
                               NxDatabaseShell* dbShell, NxJobAdapter& in, NxJobAdapter& out,
                               NxShellOperation** pp) {
  using Op = NxShellPreLoadOperation;
  return CollectionFactory<Op>(serverShell, dbShell, in, out, pp, [opCode](CollectionArgs& a) {
    return Op(BehaviourOf(opCode), &a.collection, &a.lock, &a.watch, &a.pattern, 0);
  });
}
