// The class extent's searches, ranges, index choice, filters, whole-extent
// locks and watches, and the client's reconnect of the cursor.
#include <cstring>
#include <memory>
#include <new>

#include "inc/nxallset.h"
#include "inc/nxbasiccontainer.h"
#include "inc/nxbase.h"
#include "inc/nxerror.h"
#include "inc/nxexcept.h"
#include "inc/nxgenqry.h"
#include "inc/nxindexmp.h"
#include "inc/nxlock.h"
#include "inc/nxmetatype.h"
#include "inc/nxmetatypehandle.h"
#include "inc/nxobject.h"
#include "inc/nxondemand.h"
#include "inc/nxondemandset.h"
#include "inc/nxposition.h"
#include "inc/nxquery.h"
#include "inc/nxsearch.h"
#include "inc/nxstring.h"
#include "inc/nxthreadmgr.h"
#include "inc/nxtransres.h"
#include "inc/nxtypmgr.h"
#include "inc/tools/nxhooks.h"
#include "inc/tools/nxvarray.h"
#include "nxcore/dbapi/all_set_frame.h"
#include "nxcore/inc/nxcheckers.h"
#include "nxcore/inc/nxmgr.h"

using nxdbapi::AllSetFrame;
using nxdbapi::CurrentTransactionScope;

namespace {

// The type ids of an object id and of a reference.
constexpr char kObjIdType = 15;
constexpr char kRefType = 17;
// The format of the key values handed to the bucket's searches and
// ranges: memory values.
constexpr u8 kKeyFormat = NX_FORMAT_MEMORY;
// Search flags: only position; the bits that ask for the object as well.
constexpr u16 kPositionOnly = 16;
// kPositionOnly (16, or 0x10) shares no bit with 0x800F, so a search with that flag alone never
// goes on to load the object.
constexpr u16 kLoadBits = 0x800F;
// What a set filter's flag asks of the bucket.
constexpr u16 kFilterFlagBits = 8;
// Reconnect record flags.
constexpr u32 kRangeLowFlag = 0x1;
constexpr u32 kRangeHighFlag = 0x2;
// A bit of the reconnect record, not of the bucket call: RememberFilter sets it for a nonzero
// flag, and ReConnectBucketCru turns it back into kFilterFlagBits. The two constants are equal in
// value but independent.
constexpr u32 kFilterFlag = 0x8;
// The reconnect bit of a resource that asks for state kept for a
// reconnect.
constexpr u32 kSaveForReconnect = 0x100;

// Copies n search values: each value is made by the type manager and
// assigned from the source's bytes.
std::vector<NxSrchSpec> CopySrchSpec(const NxSrchSpec* source, short n, const NxTypeMgr* types) {
  // A null source or a count of zero gives an empty vector, which ReConnectBucketCru reads as "no
  // range kept". The values in the copy belong to the caller, who must hand them to FreeSrchSpec
  // with the same type manager.
  std::vector<NxSrchSpec> copy;
  for (short i = 0; source != nullptr && i < n; ++i) {
    NxSrchSpec entry = source[i];
    // The pointer copied from the source is cleared first. If no new value can be made, the entry
    // stays null and FreeSrchSpec will not delete memory that belongs to the source.
    entry.value = nullptr;
    if (types != nullptr && source[i].value != nullptr) {
      const u32 size = types->MemLenGet(static_cast<char>(entry.typeId), entry.count);
      entry.value = types->Create(static_cast<char>(entry.typeId), entry.count);
      if (entry.value != nullptr) std::memcpy(entry.value, source[i].value, size);
    }
    copy.push_back(entry);
  }
  return copy;
}

// The values are raw pointers, so clearing or overwriting the vector alone would leak them. Each
// goes back to the type manager with the type id and count it was created with.
void FreeSrchSpec(std::vector<NxSrchSpec>& specs, const NxTypeMgr* types) {
  for (NxSrchSpec& entry : specs) {
    if (entry.value != nullptr && types != nullptr) {
      (void)types->Delete(static_cast<char>(entry.typeId), entry.value, entry.count);
    }
    entry.value = nullptr;
  }
  specs.clear();
}

// Calls `each` with every lock (or watch) of a summary word, lowest byte
// first.
template <class Spec, class Each>
void ForEachInMask(u32 mask, Each each) {
  // Decode picks one spec out of the word and Encode, started from zero, tells which bits that
  // spec takes up; those bits are then cleared. The mask is a copy, so `each` may run while the
  // set's own mask stays unchanged.
  while (mask != 0) {
    Spec spec;
    spec.Decode(mask);
    u32 bits = 0;
    // Each round has to clear at least one bit of the mask. A spec that encodes to nothing, or
    // only to bits outside the mask, would make the loop endless, so the rest is given up.
    if (spec.Encode(bits) < 0 || bits == 0 || (bits & mask) == 0) break;
    each(spec);
    mask &= ~bits;
  }
}

}  // namespace

// The vectors do not free what their entries point to, so the record keeps the type manager that
// made the values; it must still be alive here.
NxAllSet::ReconnectRecord::~ReconnectRecord() {
  FreeSrchSpec(low, types);
  FreeSrchSpec(high, types);
}

// ---- Searches -----------------------------------------------------------------

int NxAllSet::Search(NxObject** out, NxSrchSpec* spec, u16 flags, short count,
                     const NxLockSpec* lock, const NxWatchSpec* watch) {
  // Cleared before anything can fail, so the caller sees null on every path that does not load an
  // object.
  if (out != nullptr) *out = nullptr;
  AllSetFrame frame(this, "NxAllSet::baseSearch");
  if (frame.rc < 0) return frame.rc;
  int rc = 0;
  NxRef found;
  {
    // This scope ends before the load below: the section and the manager's critical section are
    // released by the time Get is called, while the frame still holds the base's mutex as reader.
    Section section(this);
    CacheInvalidate();
    rc = SettleRun();
    if (rc < 0) return rc;
    CSChecker managerSection("NxMgr::CS", NxCS_NX_MGR, GetBase());
    short number = 1;
    rc = bucket_->SearchGet(GetTransactionResource(), cursor_, index_, spec, count, number,
                            kKeyFormat, flags, &found, lock, nullptr, nullptr);
    // Reset only when the bucket succeeded; current_ is overwritten even on failure, so the former
    // position is not kept after a failed search.
    if (rc >= 0) cursorAhead_ = 0;
    current_ = found;
  }
  // A search that reports success but yields no valid reference is treated as running out of
  // range, and the last line turns that into ERR_NX_KEY_NOT_FOUND. A positive code is left as it
  // is.
  if (rc == 0 && !found.IsValid()) rc = ERR_NX_RANGE;
  // The watch is passed on only by this load. A search that merely positions, or one without
  // `out`, therefore hands the watch to nobody.
  if (rc >= 0 && found.IsValid() && (flags & kLoadBits) != 0 && out != nullptr) {
    NxMgr* manager = Manager();
    // On a client the server took the lock with the search.
    const NxLockSpec* loadLock = IsClient() ? nullptr : lock;
    rc = manager != nullptr ? manager->Get(out, found, GetBase(), loadLock, watch, nullptr,
                                           GetTransactionResource(), 0)
                            : ERR_NX_NOT_ASSIGNED;
  }
  return rc == ERR_NX_RANGE ? ERR_NX_KEY_NOT_FOUND : rc;
}

int NxAllSet::baseSearch(NxObject** out, NxSrchSpec* spec, u16 flags, short count,
                         const NxLockSpec* lock, const NxWatchSpec* watch) {
  // Search uses the lock and watch exactly as given, so they are evaluated here; FindKey goes to
  // Search directly with null for both.
  return Search(out, spec, flags, count, EvalLock(lock), EvalWatch(watch));
}

int NxAllSet::FindKey(char type, void* value, u32 length) {
  // Builds a one-value key around the caller's pointer, which has to stay valid for the length of
  // the call. `length` becomes the spec's count.
  NxSrchSpec key;
  key.typeId = static_cast<i8>(type);
  key.value = value;
  key.count = length;
  return Search(nullptr, &key, kPositionOnly, 1, nullptr, nullptr);
}

int NxAllSet::_baseFind(NxRef& ref, u16 associate) {
  // ReConnectBucketCru passes 0: it has just made the cursor itself and must not associate again.
  // It also holds the Section already, so the Section taken below must allow a second entry by the
  // same thread.
  std::optional<AllSetFrame> frame;
  if (associate != 0) {
    frame.emplace(this, "NxAllSet::baseFind");
    if (frame->rc < 0) return frame->rc;
  }
  if (bucket_ == nullptr || cursor_ == nullptr) return ERR_NX_NOT_ASSIGNED;
  NxTypeMgr* types = GetBase()->GetTypeMgr();
  // The id in record format is the key for SearchIndex, used only if SearchExtent is not
  // implemented; SearchExtent takes the reference itself. A missing type manager gives length 0
  // and ends as an illegal parameter.
  u8 stored[32] = {};
  const u32 length =
      types != nullptr ? types->Store(kObjIdType, stored, &ref.oid, NX_FORMAT_RECORD, 1) : 0;
  if (length == 0 || length > sizeof(stored)) return ERR_NX_ILLEGAL_PARAMETER;
  Section section(this);
  CacheInvalidate();
  const int settled = SettleRun();
  if (settled < 0) return settled;
  NxSrchSpec search;
  search.typeId = kRefType;
  search.value = &ref;
  search.count = 1;
  NxRef found;
  // Searches with index number -2, the one SortByIndex picks for an empty name, whatever index_
  // holds at the moment.
  int rc = bucket_->SearchExtent(cursor_, -2, &search, 1, found);
  if (rc == ERR_NX_NOT_IMPL) rc = bucket_->SearchIndex(cursor_, -2, length, stored, found);
  if (rc >= 0) cursorAhead_ = 0;
  current_ = found;
  return rc;
}

int NxAllSet::baseFind(NxRef& ref) {
  const int rc = _baseFind(ref, 1);
  // The translation sits here and not in _baseFind, whose other caller, ReConnectBucketCru,
  // handles ERR_NX_RANGE itself.
  return rc == ERR_NX_RANGE ? ERR_NX_KEY_NOT_FOUND : rc;
}

int NxAllSet::Lookup(u32 n, NxSearchCriteria* criteria, NxOnDemandSet* result) {
  AllSetFrame frame(this, "NxLookup");
  if (frame.rc < 0) return frame.rc;
  // The bucket fills a local array, so `result` is touched only after the lookup has succeeded. It
  // then gets exactly n elements in array order, including references the bucket left unset. If an
  // append fails, the elements added before it remain.
  std::vector<NxRef> refs(n);
  int rc = 0;
  {
    Section section(this);
    rc = SettleRun();
    if (rc >= 0) rc = bucket_->Lookup(cursor_, index_, criteria, n, kKeyFormat, refs.data());
  }
  if (rc < 0 || result == nullptr) return rc;
  (void)result->Clear();  // the set is refilled whatever it held
  for (u32 i = 0; i < n; ++i) {
    NxOnDemand element(refs[i], GetBase());
    const int appended = result->Append(element);
    if (appended < 0) return appended;
  }
  return rc;
}

int NxAllSet::SelectRange(NxSrchSpec* low, NxSrchSpec* high, u16 lowFlag, u16 highFlag,
                          short count) {
  AllSetFrame frame(this, "NxAllSet::SelectRange");
  if (frame.rc < 0) return frame.rc;
  Section section(this);
  const int settled = SettleRun();
  if (settled < 0) return settled;
  const NxClassId cls = GetDescId();
  const int rc = bucket_->SelectRange(cursor_, cls, low, high, lowFlag, highFlag, count, kKeyFormat,
                                      cls, 0);
  // Invalidated whether or not the bucket took the range, while the record for a reconnect is
  // updated only on success and so holds the last range that was accepted.
  CacheInvalidate();
  if (rc >= 0) RememberRange(low, high, lowFlag, highFlag, count);
  return rc;
}

void NxAllSet::RememberRange(NxSrchSpec* low, NxSrchSpec* high, u16 lowFlag, u16 highFlag,
                             short count) {
  NxTransactionResource* resource = GetTransactionResource();
  // Only a remote cursor whose resource has the reconnect bit needs a record; for others nothing
  // is stored.
  if (cursor_ == nullptr || cursor_->cast2NxRemoteBucketCru() == nullptr || resource == nullptr ||
      (resource->GetSave4Recconnect() & kSaveForReconnect) == 0) {
    return;
  }
  const NxTypeMgr* types = GetBase()->GetTypeMgr();
  if (reconnect_ == nullptr) reconnect_ = new ReconnectRecord();
  reconnect_->types = types;
  // The old values must be freed before the assignments below replace the vectors, or they would
  // be lost.
  FreeSrchSpec(reconnect_->low, types);
  FreeSrchSpec(reconnect_->high, types);
  // Only the two range bits are rewritten, so a filter's bit survives. With flags 0xB, a low flag
  // of 1 and a high flag of 0, the word becomes 0x8 and then 0x9.
  reconnect_->flags &= ~(kRangeLowFlag | kRangeHighFlag);
  if (lowFlag != 0) reconnect_->flags |= kRangeLowFlag;
  if (highFlag != 0) reconnect_->flags |= kRangeHighFlag;
  reconnect_->count = count;
  reconnect_->low = CopySrchSpec(low, count, types);
  reconnect_->high = CopySrchSpec(high, count, types);
}

// ---- Index and order ------------------------------------------------------------

int NxAllSet::UseIndex(short index, NxSortOp op, u16 associate) {
  // ReConnectBucketCru passes 0 because it runs in the middle of rebuilding the cursor; the sort
  // methods pass 1 and get the full frame.
  std::optional<AllSetFrame> frame;
  if (associate != 0) {
    frame.emplace(this, "NxAllSet::UseIndex");
    if (frame->rc < 0) return frame->rc;
  }
  Section section(this);
  // With the index unchanged the cursor is kept and at most the order changes. A new order still
  // needs the cache dropped and the run settled first, and sortOp_ keeps its old value if settling
  // fails.
  if (index == index_) {
    if (op != sortOp_) {
      CacheInvalidate();
      const int settled = SettleRun();
      if (settled < 0) return settled;
      sortOp_ = op;
    }
    return 0;
  }
  if (bucket_ == nullptr) return ERR_NX_NOT_ASSIGNED;
  // A new index means a new cursor, which would not carry the filter, so the change is refused
  // while one is set.
  if (cursor_ != nullptr && cursor_->IsFilter() != 0) return ERR_NX_ILLEGAL_USE;
  int error = 0;
  // The new cursor is made before the old one is dropped. If this fails, the set keeps its cursor,
  // index, order and position.
  NxPositionSpec* spec = bucket_->CreatePositionSpec(GetTransactionResource(), &error, index);
  NxBucketCru* cursor = spec != nullptr ? spec->cast2NxBucketCru() : nullptr;
  if (cursor != nullptr && error >= 0) {
    CacheInvalidate();
    DropCursor();
    cursor_ = cursor;
    cursorAhead_ = 0;
    // The new cursor has no position yet, so the old current object must not be taken for its own.
    current_ = NxRef();
    index_ = index;
    sortOp_ = op;
    return 0;
  }
  // Reached with a spec that is no bucket cursor or that came with an error; it goes back to the
  // bucket that made it.
  if (spec != nullptr) (void)bucket_->DeletePositionSpec(spec);
  int rc = error;
  if (spec == nullptr && rc >= 0) rc = ERR_NX_DATABASE_DIRTY;
  // Three codes reach the caller unchanged, and anything else becomes ERR_NX_NO_INDEX. For
  // example, no spec with error 0 is reported as ERR_NX_DATABASE_DIRTY, but a spec of the wrong
  // kind with error 0 as ERR_NX_NO_INDEX.
  if (rc != ERR_NX_INDEX_INCOMPLETE && rc != ERR_NX_DATABASE_DIRTY && rc != ERR_NXC_DISCONNECT) {
    rc = ERR_NX_NO_INDEX;
  }
  return rc;
}

int NxAllSet::FindIndexNumber(const NxString& text, bool byName, short& number) {
  NxMetaType* type = GetDescClass();
  NxMetaPersClass* cls = type != nullptr ? type->cast2NxMetaPersClass() : nullptr;
  if (cls == nullptr) return ERR_NX_NO_CLASSDESC;
  const NxClassId own = GetDescId();
  // The loop has no bound of its own: it ends when GetIdxParm has no further path. A failure at
  // the very first path means ERR_NX_INVALID_PATH, a later one that no path matched.
  for (int i = 0;; ++i) {
    NxIndexMP* path = nullptr;
    const int rc = NxBucket::GetIdxParm(cls, path, i, NxSTART);
    if (rc < 0 || path == nullptr) return i == 0 && rc < 0 ? ERR_NX_INVALID_PATH : ERR_NX_NO_INDEX;
    const bool matches =
        (byName ? path->GetIndexName() == text : path->GetMemberPath() == text) != 0;
    if (!matches) continue;
    NxMetaPersClass* owner = path->GetPersClass();
    // A path of the same name or text that belongs to another class is passed over; a path without
    // an owner is accepted.
    if (owner != nullptr && owner->GetDescId().classNumber != own.classNumber) continue;
    number = path->logicalIndexId;
    return 0;
  }
}

int NxAllSet::SortByIndex(const NxString& indexName, NxSortOp op) {
  // Only an empty index name selects -2 directly; SortBy sends even an empty member path through
  // the lookup.
  if (indexName.IsEmpty() != 0) return UseIndex(-2, op, 1);
  return SortByPath(indexName, op, true);
}

int NxAllSet::SortBy(const NxString& member, NxSortOp op) { return SortByPath(member, op, false); }

int NxAllSet::SortByPath(const NxString& text, NxSortOp op, bool byName) {
  bool associated = false;
  if (bucket_ == nullptr) {
    CurrentTransactionScope current(GetBase(), GetTransaction());
    if (current.rc < 0) return current.rc;
    // Associates without making a cursor, so that the index can be chosen first and no cursor is
    // made for an index about to be replaced.
    const int rc = Associate(0);
    if (rc < 0) return rc;
    // Still no bucket means there are no index paths to look through here, so the set falls back
    // to -2 and the text is not checked.
    if (bucket_ == nullptr) {
      index_ = -2;
      return UseIndex(-2, op, 1);
    }
    associated = true;
  }
  short number = -2;
  const int rc = FindIndexNumber(text, byName, number);
  if (rc < 0) return rc;
  // A cursor made by this association is made for the index at once.
  if (associated && cursor_ == nullptr) index_ = number;
  // If index_ was set just above, the frame in UseIndex makes the cursor for that index, and
  // UseIndex then finds the number unchanged and only settles the order.
  return UseIndex(number, op, 1);
}

// ---- Filters and queries ---------------------------------------------------------

int NxAllSet::Query(NxBasicQuery* query, NxBasicContainer* container, const NxLockSpec*,
                    const NxWatchSpec*, const NxParameterSet*) {
  if (query == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  if (container == nullptr) return ERR_NX_NO_RESULT_COLLECTION;
  if (GetTransactionResource() == nullptr) return ERR_NX_NOT_ASSIGNED;
  // No mutex name is given, so the base's mutex is not held throughout; the short guards below
  // take it around each call of the hook.
  AllSetFrame frame(this, nullptr);
  if (frame.rc < 0) return frame.rc;
  NxBase* base = GetBase();
  NxExcept* except = base->GetExcept();
  auto cancelled = [](int answer) { return answer != 0 || NIXO_Service_hasStopped() != 0; };
  {
    MTXChecker guard("NxAllSet::Query", NxMTX_SHARED, base);
    if (cancelled(except != nullptr ? except->ActionStarting() : 0)) return ERR_NX_BREAK;
  }
  const NxClassId cls = GetDescId();
  NxQuery* run = nullptr;
  int rc = query->GetQuery(run, base, cls);
  NxLList found(static_cast<u16>(sizeof(NxRef)), 20, nullptr);
  int warning = 0;
  if (rc >= 0 && run == nullptr) rc = ERR_NX_ILLEGAL_PARAMETER;
  if (rc >= 0) {
    {
      Section section(this);
      rc = SettleRun();
    }
    // The bucket takes the base's lock per object itself.
    if (rc >= 0) rc = bucket_->Query(cursor_, cls, run, run->GetClassId(), nullptr, nullptr, &found);
    // A positive code is saved because the loop below reuses rc; it is returned at the end if
    // nothing else went wrong.
    if (rc > 0) warning = rc;
  }
  const u32 n = found.GetCount();
  if (rc >= 0) {
    (void)container->SetExpectedSize(n);
    int last = -1;
    for (u32 i = 0; i < n && rc >= 0; ++i) {
      // Filling the container counts as the second half of the progress: step runs from 0 to 49
      // and is reported as 50 to 99. With n = 200, i = 100 gives 25, reported as 75. The 64-bit
      // product cannot overflow, and n = 0 never gets here.
      const int step = static_cast<int>(static_cast<u64>(i) * 100 / n / 2);
      // The hook and the mutex are used only when the step changes, at most 50 times however many
      // matches there are.
      if (step != last) {
        last = step;
        MTXChecker guard("NxAllSet::Query 3", NxMTX_SHARED, base);
        if (cancelled(except != nullptr ? except->ActionPending(static_cast<short>(50 + step)) : 0)) {
          // Matches inserted before the break stay in the container.
          rc = ERR_NX_BREAK;
          break;
        }
      }
      NxRef ref;
      rc = found.Get(i, &ref);
      if (rc < 0) break;
      void* data = nullptr;
      NxBasicNode* node = nullptr;
      rc = container->PrepareInsert(data, node, nullptr);
      if (rc < 0) break;
      // A full container takes no more: the match would be lost unseen.
      if (rc != 0 || data == nullptr) {
        rc = ERR_NX_CANNOT_CREATE_OBJECT;
        break;
      }
      // The element is built in memory owned by the container, so it must be constructed between
      // PrepareInsert and PostInsert; the length is raised separately afterwards.
      new (data) NxOnDemand(ref, base);
      (void)container->PostInsert(node);
      container->IncrLength(1);
      rc = 0;
    }
  }
  {
    MTXChecker guard("NxAllSet::Query 4", NxMTX_SHARED, base);
    // The hook is called even after an error, because it stands first in the condition; the test
    // of rc only keeps a break from hiding the earlier error.
    if (cancelled(except != nullptr ? except->ActionPending(100) : 0) && rc >= 0) rc = ERR_NX_BREAK;
  }
  {
    MTXChecker guard("NxAllSet::Query 5", NxMTX_SHARED, base);
    if (cancelled(except != nullptr ? except->ActionTerminated() : 0) && rc >= 0) rc = ERR_NX_BREAK;
  }
  return rc != 0 ? rc : warning;
}

int NxAllSet::SetFilter(NxBasicQuery* query, u16 flag, const NxParameterSet*) {
  AllSetFrame frame(this, "NxAllSet::SetFilter");
  if (frame.rc < 0) return frame.rc;
  CacheInvalidate();
  NxExcept* except = GetBase()->GetExcept();
  const NxClassId cls = GetDescId();
  NxQuery* kernel = nullptr;
  // A null query leaves `kernel` null, which is how UnsetFilter removes the filter through the
  // same bucket call.
  if (query != nullptr) {
    const int converted = query->GetQuery(kernel, GetBase(), cls);
    if (converted < 0) return converted;
    if ((except != nullptr && except->ActionStarting() != 0) || NIXO_Service_hasStopped() != 0) {
      return ERR_NX_BREAK;
    }
  }
  int rc = 0;
  {
    Section section(this);
    u16 sorts = 0;
    rc = SettleRun();
    if (rc >= 0) rc = bucket_->SetFilter(cursor_, cls, kernel, cls, sorts, flag != 0 ? kFilterFlagBits : 0);
  }
  if (kernel == nullptr &&
      ((except != nullptr && except->ActionTerminated() != 0) || NIXO_Service_hasStopped() != 0)) {
    return ERR_NX_BREAK;
  }
  if (rc < 0) return rc;
  // Reached only once the bucket has accepted the change, so a refused filter is not replayed on a
  // reconnect.
  RememberFilter(kernel, flag);
  return rc;
}

void NxAllSet::RememberFilter(NxQuery* query, u16 flag) {
  NxTransactionResource* resource = GetTransactionResource();
  // The old filter is forgotten before any early return, so removing a filter also removes it from
  // the record.
  if (reconnect_ != nullptr) {
    reconnect_->flags &= ~kFilterFlag;
    reconnect_->filter.reset();
  }
  if (query == nullptr || cursor_ == nullptr || cursor_->cast2NxRemoteBucketCru() == nullptr ||
      resource == nullptr || (resource->GetSave4Recconnect() & kSaveForReconnect) == 0) {
    return;
  }
  if (reconnect_ == nullptr) reconnect_ = new ReconnectRecord();
  reconnect_->types = GetBase()->GetTypeMgr();
  if (flag != 0) reconnect_->flags |= kFilterFlag;
  // The record owns a query object of its own, as the caller's query may be gone by the time of a
  // reconnect.
  reconnect_->filter = std::make_unique<NxGenericQuery>(query, 1);
}

int NxAllSet::UnsetFilter() { return SetFilter(nullptr, 0, nullptr); }

// ---- Whole-extent locks and watches ---------------------------------------------

int NxAllSet::Lock(const NxLockSpec* lock, const NxWatchSpec* watch) {
  lock = EvalLock(lock);
  watch = EvalWatch(watch);
  if (lock == nullptr && watch == nullptr) return 0;
  // The writer side is taken below.
  AllSetFrame frame(this, nullptr);
  if (frame.rc < 0) return frame.rc;
  // Encoding works on copies of the masks, so a spec that cannot be encoded leaves the set's state
  // as it was.
  u32 locks = lockMask;
  u32 watches = watchMask;
  std::unique_ptr<NxLockSpec> lockCopy;
  std::unique_ptr<NxWatchSpec> watchCopy;
  if (lock != nullptr) {
    const int rc = lock->Encode(locks);
    if (rc < 0) return rc;
    lockCopy = std::make_unique<NxLockSpec>(*lock);
  }
  if (watch != nullptr) {
    const int rc = watch->Encode(watches);
    if (rc < 0) return rc;
    watchCopy = std::make_unique<NxWatchSpec>(OwnWatch(*watch, this));
  }
  // The frame was given no mutex name, so it does not hold the base's mutex as reader when the
  // exclusive side is asked for here.
  ShareExclusiveChecker mutex("NxAllSet::Lock", GetBase(), GetTransactionResource(), 0, 0);
  Section section(this);
  int rc = bucket_->SetLockWatch(lockCopy.get(), watchCopy.get());
  if (rc < 0) return rc;
  // Recorded before the watch is registered, because the bucket already holds the lock; a failed
  // registration below takes back only the watch.
  lockMask = locks;
  if (watchCopy != nullptr) {
    NxMgr* manager = Manager();
    const int registered = manager != nullptr
                               ? manager->RegisterWatch(watchCopy.get(), GetTransactionResource())
                               : ERR_NX_NOT_ASSIGNED;
    if (registered < 0) {
      // Nobody would hear the watch: the bucket lets it go again.
      (void)bucket_->UnsetLockWatch(nullptr, watchCopy.get());
      return registered;
    }
    watchMask = watches;
  }
  return rc;
}

int NxAllSet::Unlock(const NxLockSpec* lock, const NxWatchSpec* watch) {
  lock = EvalLock(lock);
  watch = EvalWatch(watch);
  if (lock == nullptr && watch == nullptr) return 0;
  AllSetFrame frame(this, nullptr);
  if (frame.rc < 0) return frame.rc;
  u32 lockBits = 0;
  u32 watchBits = 0;
  std::unique_ptr<NxLockSpec> lockCopy;
  std::unique_ptr<NxWatchSpec> watchCopy;
  if (lock != nullptr) {
    // Every bit asked for must be held. With a mask of 0x1, a request that encodes to 0x3 leaves
    // 0x1 and is refused. Lock and watch are both checked before the bucket is called, so a
    // refusal releases neither.
    if (lock->Encode(lockBits) < 0 || (lockBits & lockMask) != lockBits) return ERR_NX_NOT_LOCKED;
    lockCopy = std::make_unique<NxLockSpec>(*lock);
  }
  if (watch != nullptr) {
    if (watch->Encode(watchBits) < 0 || (watchBits & watchMask) != watchBits) {
      return ERR_NX_NOT_WATCHED;
    }
    watchCopy = std::make_unique<NxWatchSpec>(OwnWatch(*watch, this));
  }
  ShareExclusiveChecker mutex("NxAllSet::Unlock", GetBase(), GetTransactionResource(), 0, 0);
  Section section(this);
  const int rc = bucket_->UnsetLockWatch(lockCopy.get(), watchCopy.get());
  if (rc < 0) return rc;
  // The masks lose their bits only after the bucket has let go, so a failed call can be repeated.
  lockMask &= ~lockBits;
  if (watchCopy != nullptr) {
    NxMgr* manager = Manager();
    if (manager != nullptr) (void)manager->UnregisterWatch(watchCopy.get(), GetTransactionResource());
    watchMask &= ~watchBits;
  }
  return rc;
}

void NxAllSet::ReleaseExtentLocks() {
  // Takes no frame or section itself, and uses bucket_ unchecked: it must be set whenever either
  // mask is nonzero.
  ForEachInMask<NxLockSpec>(lockMask, [&](NxLockSpec& lock) {
    (void)bucket_->UnsetLockWatch(&lock, nullptr);  // the extent goes either way
  });
  NxMgr* manager = Manager();
  ForEachInMask<NxWatchSpec>(watchMask, [&](NxWatchSpec& watch) {
    // A watch is registered in the form OwnWatch gives it for this set, so it has to be rebuilt
    // the same way to be released.
    NxWatchSpec own = OwnWatch(watch, this);
    (void)bucket_->UnsetLockWatch(nullptr, &own);
    if (manager != nullptr) (void)manager->UnregisterWatch(&own, GetTransactionResource());
  });
  lockMask = 0;
  watchMask = 0;
}

// ---- Reconnect --------------------------------------------------------------------

int NxAllSet::ReConnectBucketCru() {
  Section section(this);
  if (bucket_ == nullptr) return ERR_NX_NOT_ASSIGNED;
  // The server forgot the extent's locks and watches with the cursor.
  lockMask = 0;
  NxMgr* manager = Manager();
  // Only the manager's registrations on this side are undone; the bucket is not asked to release
  // anything.
  ForEachInMask<NxWatchSpec>(watchMask, [&](NxWatchSpec& watch) {
    NxWatchSpec own = OwnWatch(watch, this);
    if (manager != nullptr) (void)manager->UnregisterWatch(&own, GetTransactionResource());
  });
  watchMask = 0;
  CacheInvalidate();
  cursorAhead_ = 0;
  // current_ is left alone here, unlike in UseIndex, because the last step uses it to find the old
  // position again.
  DropCursor();
  int error = 0;
  NxPositionSpec* spec = bucket_->CreatePositionSpec(GetTransactionResource(), &error, index_);
  cursor_ = spec != nullptr ? spec->cast2NxBucketCru() : nullptr;
  if (cursor_ == nullptr) {
    if (spec != nullptr) (void)bucket_->DeletePositionSpec(spec);
    // Without a cursor the set goes back to being unassociated, which SortByPath, for one, answers
    // by associating again.
    bucket_ = nullptr;
    return error < 0 ? error : ERR_NX_NO_INDEX;
  }
  int rc = UseIndex(index_, sortOp_, 0);
  if (rc < 0) return rc;
  // The filter comes first: a kept range is replayed only when no filter is kept.
  if (reconnect_ != nullptr && reconnect_->filter != nullptr) {
    MTXChecker mutex("NxAllSet::ReConnectBucketCru", NxMTX_SHARED, GetBase());
    const NxClassId cls = GetDescId();
    u16 sorts = 0;
    rc = bucket_->SetFilter(cursor_, cls, reconnect_->filter.get(), cls, sorts,
                            (reconnect_->flags & kFilterFlag) != 0 ? kFilterFlagBits : 0);
    if (rc < 0) return rc;
  } else if (reconnect_ != nullptr && !reconnect_->low.empty()) {
    MTXChecker mutex("NxAllSet::ReConnectBucketCru", NxMTX_SHARED, GetBase());
    const NxClassId cls = GetDescId();
    // The record holds each bound's flag as a single bit, so it is replayed as 0 or 1.
    rc = bucket_->SelectRange(cursor_, cls, reconnect_->low.data(), reconnect_->high.data(),
                              (reconnect_->flags & kRangeLowFlag) != 0 ? 1 : 0,
                              (reconnect_->flags & kRangeHighFlag) != 0 ? 1 : 0, reconnect_->count,
                              kKeyFormat, cls, 0);
    if (rc < 0) return rc;
  }
  if (current_.IsValid()) {
    // A copy is passed because _baseFind overwrites current_ while it works. If the object is no
    // longer found the reconnect still succeeds, only without the old position.
    NxRef ref = current_;
    rc = _baseFind(ref, 0);
    if (rc == ERR_NX_RANGE || rc == ERR_NX_KEY_NOT_FOUND) rc = 0;
  }
  return rc;
}

void NxAllSet::InvalidateObjregidOfBucketCru() {
  // The section keeps UseIndex or ReConnectBucketCru on another thread from dropping the cursor
  // between the test and the call.
  Section section(this);
  if (cursor_ != nullptr) cursor_->ReSetClRegId();
}
