// Query objects: the held query of a basic query, construction and copies
// of NxQuery, the chain of sub-queries and the class a query runs on.
#include "inc/nxquery.h"

#include <atomic>

#include "inc/nxbase.h"
#include "inc/nxerror.h"
#include "inc/nxmetatype.h"
#include "inc/nxmetatypehandle.h"
#include "inc/nxobject.h"
#include "inc/nxtypmgr.h"
#include "inc/nxgenqry.h"
#include "inc/nxroot.h"
#include "inc/nxthreadmgr.h"
#include "nxcore/inc/nxcheckers.h"
#include "nxcore/inc/nxqtelem.h"
#include "nxcore/inc/nxqtoptimizer.h"
#include "nxcore/query/qtree_walk.h"

// Manages query objects from construction to the finished query tree. A basic query owns the query
// it holds until GiveQuery hands it out or DestroyQuery deletes it with its chain. Chained queries
// hang on next_ and are told apart by id, so SetNext refuses duplicates. The class is looked up
// through the base's dictionary and then kept in classHandle_. BuildQTree reads the queue from its
// start, converting an infix query to a temporary prefix one first; BuildOptimizedQTree runs it
// and the optimiser inside one critical section.
const NxClassId _NxNoClassId(0xFFFF, 0xFFFF);
const NxClassIdentifier _NxNoClassIdentifier(0xFFFF, 0xFFFF, nullptr);

namespace {

// Ids of queries made without one. Sub-query records name chained queries
// by id, so two live queries must not share one; a counter also keeps
// addresses out of what peers see.
std::atomic<u32> g_nextQueryId{1};

u32 NewQueryId() {
  // Relaxed order is enough, since only the atomic increment matters. After a wrap 0 is skipped,
  // because internalCreate takes 0 as "no id given".
  u32 id = g_nextQueryId.fetch_add(1, std::memory_order_relaxed);
  while (id == 0) id = g_nextQueryId.fetch_add(1, std::memory_order_relaxed);
  return id;
}

constexpr size_t kInitialValueBuffer = 256;

}  // namespace

// ---- NxBasicQuery ---------------------------------------------------------

NxBasicQuery::~NxBasicQuery() { DestroyQuery(); }

int NxBasicQuery::SetBase(NxBase* base) {
  // A base once set can only be set again to the same one; null is refused then too.
  if (base_ != nullptr && base != base_) return ERR_NX_ALREADY_ASSIGNED;
  base_ = base;
  return 0;
}

int NxBasicQuery::GiveQuery(NxQuery*& query, NxBase* base, const NxClassId& cid) {
  query = nullptr;
  if (heldQuery_ == nullptr) {
    NxQuery* made = nullptr;
    const int rc = GetQuery(made, base, cid);
    if (rc < 0) return rc;
  }
  // The result comes from heldQuery_, not from `made`, so a GetQuery override has to leave its
  // query there. Clearing the member passes ownership to the caller, and DestroyQuery no longer
  // deletes it.
  query = heldQuery_;
  heldQuery_ = nullptr;
  return 0;
}

void NxBasicQuery::DestroyQuery() {
  NxQuery* q = heldQuery_;
  heldQuery_ = nullptr;
  while (q != nullptr) {
    // Read before the delete, since the link goes away with the object. The loop is needed because
    // deleting a query does not delete its successors.
    NxQuery* following = q->GetNext();
    delete q;
    q = following;
  }
}

// ---- NxQuery: construction ----------------------------------------------

NxQuery::NxQuery(NxQueryType type, u32 id) { internalCreate(type, id); }

NxQuery::NxQuery(NxBase* base, NxQueryType type, u32 id) : NxBasicQuery(base) {
  internalCreate(type, id);
}

// A null source gives an empty infix query with a new id. Otherwise the id is copied too, so
// CheckChain refuses to chain a copy to its source. The successors and the content of the value
// buffer are not taken over.
NxQuery::NxQuery(NxQuery* source) : NxBasicQuery(source != nullptr ? source->base_ : nullptr) {
  if (source == nullptr) {
    internalCreate(NxINFIX, 0);
    return;
  }
  queue_ = source->queue_;
  readOffset_ = source->readOffset_;
  attributes_ = source->attributes_;
  lastOperation_ = source->lastOperation_;
  currentOperation_ = source->currentOperation_;
  bracketCount_ = source->bracketCount_;
  valueBuffer_.resize(kInitialValueBuffer);
  queryId_ = source->queryId_;
  classHandle_ = source->classHandle_;
}

// Leaves next_ alone: whoever deletes the head of a chain has to call FreeSubQueries first, as
// BuildQTree does, or walk the chain as DestroyQuery does.
NxQuery::~NxQuery() = default;

void NxQuery::internalCreate(NxQueryType type, u32 id) {
  attributes_ = type == NxPREFIX ? (NxQATTR_PREFIX | NxQATTR_FIXED_TYPE) : 0;
  lastOperation_ = 0;
  currentOperation_ = NxQOP_NONE;
  bracketCount_ = 0;
  valueBuffer_.resize(kInitialValueBuffer);
  queryId_ = id != 0 ? id : NewQueryId();
}

int NxQuery::GetQuery(NxQuery*& query, NxBase* /*base*/, const NxClassId& /*cid*/) {
  query = this;
  return 0;
}

const NxClassIdentifier& NxQuery::GetClassIdentifier() const { return _NxNoClassIdentifier; }

// The base's type manager comes first, then the default one, then a static fallback, so the result
// is not null.
NxTypeMgr* NxQuery::Types() const {
  NxTypeMgr* types = base_ != nullptr ? base_->GetTypeMgr() : nullptr;
  if (types == nullptr) types = DefaultTypeMgr(nullptr);
  if (types == nullptr) {
    // Outside the kernel's start-up: the stored forms of format 1 are the
    // current table's.
    static NxTypeMgr fallback(NxRECENT_TMGR_VERSION);
    types = &fallback;
  }
  return types;
}

int NxQuery::SetQueueContent(const u8* bytes, u32 length) {
  // Filled apart from queue_ and exchanged only on success, so a failed Put leaves the old content
  // in place. Length 0 empties the queue.
  MemQueue fresh(0);
  if (length != 0) {
    const int rc = fresh.Put(const_cast<u8*>(bytes), length);
    if (rc == ERR_MEMQ_CANNOT_GROW) return ERR_NX_QUEUE_FULL;
    if (rc < 0) return ERR_NX_QUEUE;
  }
  queue_.Exchange(&fresh);
  Rewind();
  return 0;
}

// ---- Chain ----------------------------------------------------------------

int NxQuery::CheckChain(const NxQuery* q) const {
  // Returns a negative error, 1 if q is already in the chain, or 0 if it may be joined.
  if (q == this) return ERR_NX_ILLEGAL_USE;
  for (const NxQuery* present = next_; present != nullptr; present = present->next_) {
    if (present == q) return 1;  // chained already: nothing changes
  }
  // Each joining query is compared with each present one. A shared object would lead to a double
  // delete, and with a shared id Find would reach only the first: joining 5->2 to 1->2 is refused.
  for (const NxQuery* joining = q; joining != nullptr; joining = joining->next_) {
    for (const NxQuery* present = this; present != nullptr; present = present->next_) {
      if (present == joining || present->queryId_ == joining->queryId_) return ERR_NX_ILLEGAL_USE;
    }
  }
  return 0;
}

int NxQuery::SetNext(const NxQuery* q) {
  if (q == nullptr) {
    // Cuts the chain off without deleting it.
    next_ = nullptr;
    return 0;
  }
  const int rc = CheckChain(q);
  if (rc != 0) return rc < 0 ? rc : 0;
  // q goes behind the last query and replaces nothing: A->B with C added becomes A->B->C. The
  // joined queries are deleted by whoever frees the chain, so they must come from new.
  NxQuery* last = this;
  while (last->next_ != nullptr) last = last->next_;
  last->next_ = const_cast<NxQuery*>(q);
  return 0;
}

NxQuery* NxQuery::Find(u32 id) {
  // The search starts with this query itself.
  for (NxQuery* q = this; q != nullptr; q = q->next_) {
    if (q->queryId_ == id) return q;
  }
  return nullptr;
}

void NxQuery::FreeSubQueries() {
  // This query stays and only its successors go. With next_ cleared first, a second call finds
  // nothing to delete.
  NxQuery* q = next_;
  next_ = nullptr;
  while (q != nullptr) {
    NxQuery* following = q->next_;
    delete q;
    q = following;
  }
}

// ---- Class ----------------------------------------------------------------

NxMetaTypeHandle* NxQuery::GetMetaTypeHandle() {
  // A failed lookup is kept as well, as &_NxNoMetaTypeHandle, so callers compare with that address
  // and not with null. SetMetaTypeHandle(nullptr) makes the next call look again.
  if (classHandle_ != nullptr) return classHandle_;
  const NxClassIdentifier& id = GetClassIdentifier();
  NxClassDict* dict = base_ != nullptr ? base_->GetDictionary() : nullptr;
  NxMetaTypeHandle* handle = nullptr;
  if (dict == nullptr || id.GetLocalClassId().IsNull() || dict->Get(handle, id) < 0 ||
      handle == nullptr) {
    handle = &_NxNoMetaTypeHandle;
  }
  return classHandle_ = handle;
}

int NxQuery::SetMetaTypeHandle(const NxMetaTypeHandle* handle) {
  classHandle_ = const_cast<NxMetaTypeHandle*>(handle);
  return 0;
}

NxMetaType* NxQuery::GetMetaType() {
  NxMetaTypeHandle* handle = GetMetaTypeHandle();
  if (handle == &_NxNoMetaTypeHandle) return nullptr;
  return handle->GetClassDesc();
}

NxClassId NxQuery::GetClassId() {
  // With neither handle nor base there is nothing to look up; the identifier's own local id is
  // returned and no failure gets stored.
  if (classHandle_ != nullptr || base_ != nullptr) {
    NxMetaTypeHandle* handle = GetMetaTypeHandle();
    if (handle == &_NxNoMetaTypeHandle) return _NxNoClassId;
    return handle->GetDescId();
  }
  return GetClassIdentifier().GetLocalClassId();
}

int NxQuery::ResolveClass(const NxClassIdentifier& cls, NxClassId& cid) const {
  NxClassDict* dict = base_ != nullptr ? base_->GetDictionary() : nullptr;
  // Without a dictionary the local id is taken unchecked. With one, cid is written only when the
  // class was found.
  if (dict == nullptr) {
    cid = cls.GetLocalClassId();
    return 0;
  }
  NxMetaTypeHandle* handle = nullptr;
  const int rc = dict->Get(handle, cls);
  if (rc < 0) return rc;
  if (handle == nullptr) return ERR_NX_NO_CLASSDESC;
  cid = handle->GetDescId();
  return 0;
}

// ---- Trees ----------------------------------------------------------------

int NxQuery::BuildQTree(NxBase* base, NxMetaPersClass* cls, u16& count, NxQTree*& tree) {
  count = 0;
  tree = nullptr;
  NxClassDict* dict = base != nullptr ? base->GetDictionary() : nullptr;
  // Only under a master dictionary must the query belong to the very base the tree is built for.
  if (dict != nullptr && dict->IsMasterDict() != 0) {
    if (base_ == nullptr) return ERR_NX_QUERY_NOT_ASSOCIATED;
    if (base_ != base) return ERR_NX_QUERY_BASE_MISMATCH;
  }
  Rewind();
  NxQTElem* root = nullptr;
  int rc;
  if (IsPrefix()) {
    rc = TreeBuild(cls, this, 0, count, root, nullptr);
  } else {
    // The conversion keeps its work stack in itself; what it made is the
    // prefix query with its chain, deleted here.
    auto* prefix = new NxGenericQuery(base_, GetClassId(), NxPREFIX, 0);
    rc = Convert2Prefix(prefix);
    if (rc < 0) {
      // Syntax and queue-full errors pass through; other conversion errors are reported as
      // ERR_NX_QUEUE.
      if (rc != ERR_NX_SYNTAX && rc != ERR_NX_QUEUE_FULL) rc = ERR_NX_QUEUE;
    } else {
      rc = TreeBuild(cls, prefix, 0, count, root, nullptr);
    }
    // The chain goes first, while next_ can still be reached through prefix.
    prefix->FreeSubQueries();
    delete prefix;
  }
  if (rc < 0) {
    // A failed build may leave a partial tree in root.
    NxQTreeBuilder::DeleteTree(root);
    return rc;
  }
  tree = root;
  // May be above 0, which is a warning; the tree is valid then.
  return rc;
}

int NxQuery::BuildOptimizedQTree(NxBase* base, NxMetaPersClass* cls, u16& count,
                                 NxQTree*& tree) {
  // Building and optimising trees is one at a time in the process: the
  // prefix conversion's work stack is shared.
  CSChecker section("NxQuery::BuildOptimizedQTree", NxCS_BUILD_QTREE, NxRoot::ThreadMgr());
  count = 0;
  tree = nullptr;
  NxQTree* built = nullptr;
  const int rc = BuildQTree(base, cls, count, built);
  if (rc < 0) {
    count = 0;
    return rc;  // nothing left of the build
  }
  NxQTElem* root = built != nullptr ? built->cast2NxQTElem() : nullptr;
  NxQTreeOptimizer optimizer(base, base != nullptr ? base->GetTypeMgr() : nullptr, nullptr);
  const int optimized = optimizer.Run_NoIndex(root);
  if (optimized < 0) {
    // The tree has not been handed out yet, so it is deleted here and the caller's tree stays
    // null.
    NxQTreeBuilder::DeleteTree(root);
    count = 0;
    return optimized;
  }
  tree = root;
  // A warning of the build (sort members left to merge) is still the
  // caller's to see.
  return rc != 0 ? rc : optimized;
}
