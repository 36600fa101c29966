// Test support: the in-memory positional index service.
#include "nxcore/test/objlayout/memory_index_service.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "inc/nxbase.h"
#include "inc/nxevalindex.h"
#include "inc/nxqestimation.h"
#include "inc/nxidxtreeargs.h"
#include "inc/nxqhits.h"
#include "inc/nxqlist.h"
#include "inc/nxqtcmparg.h"
#include "inc/nxqtree.h"
#include "inc/tools/nxcontainer_codes.h"
#include "inc/nxindexmp.h"
#include "inc/nxindexstream.h"
#include "inc/nxobjid.h"
#include "inc/nxconst.h"
#include "inc/nxposition.h"
#include "inc/nxsearch.h"
#include "inc/nxtransres.h"
#include "inc/nxtypmgr.h"

namespace nxtest {

namespace {

// The cut is made both when entries are stored (Pair) and when a stream's key is looked up or
// compared (First), so a 300-byte key is stored and found under its first 254 bytes. Keys that
// differ only after byte 254 therefore count as equal.
constexpr u32 kMaxPart = 254;  // longer keys and data are cut

// The stream's first string, cut to 254 bytes; false without one.
bool First(const NxIndexDataStream* stream, std::string& out, int& rc) {
  void* data = nullptr;
  u32 length = 0;
  rc = stream->Get(data, length, 0);
  if (rc < 0) return false;
  // A null pointer from a Get that did not fail gives an empty string. The failure code stays in
  // rc, which callers return when the result is false.
  out.assign(data != nullptr ? static_cast<const char*>(data) : "", data != nullptr ? std::min(length, kMaxPart) : 0);
  return true;
}

// Writes bytes into the stream's first string when it has a buffer, and
// sets the string's length to what was written.
void Fill(NxIndexDataStream* stream, const std::string& bytes) {
  // A missing stream, an empty one, or a first string without a buffer is skipped without an
  // error, so a caller who wants only the key or only the data need not supply room for the other.
  if (stream == nullptr || stream->GetCount() == 0) return;
  void* buffer = nullptr;
  u32 capacity = 0;
  if (stream->Get(buffer, capacity, 0) != 0 || buffer == nullptr || capacity == 0) return;
  // Bytes beyond the buffer's capacity are dropped: 12 bytes into a buffer of 8 write 8 and set
  // the length to 8.
  const u32 n = std::min<u32>(capacity, static_cast<u32>(bytes.size()));
  std::memcpy(buffer, bytes.data(), n);
  (void)stream->SetLength(n, 0);
}

// One type manager serves the whole service. It is built on the first call and lives until the
// program ends, so callers must not delete the pointer.
NxTypeMgr* Types() {
  static NxTypeMgr types(NxRECENT_TMGR_VERSION);
  return &types;
}

}  // namespace

// A cursor: a bucket cursor that also knows the index, the resource whose
// view it walks, and the entry it stands on.
struct MemoryIndexService::Cursor : public NxLocalBucketCru {
  Cursor(NxBase* base, NxTransactionResource* walker) : NxLocalBucketCru(base, walker) {}
  Cursor(const Cursor& other) = default;
  // Copies where the other cursor stands but leaves the bucket-cursor base untouched.
  // AssignPositionSpec uses this for a target that already exists, while a new target is made by
  // the copy constructor. A field added below must be added here too.
  void TakePosition(const Cursor& other) {
    index = other.index;
    resource = other.resource;
    indexId = other.indexId;
    positioned = other.positioned;
    current = other.current;
  }

  // The name of the index, used only to tell whether two cursors belong to the same index. The
  // searches take the index from the spec they are given.
  std::string index;
  // When this is null, searches and seeks fall back to the database's current transaction resource
  // at the time of the call.
  NxTransactionResource* resource = nullptr;
  // Zero or less makes Seek step over distinct keys; a positive value makes it step over single
  // entries unless the call's flag is set.
  short indexId = 0;
  // False until a search or seek succeeds. Seek then treats a move relative to the current entry
  // as one from the start.
  bool positioned = false;
  // A copy of the entry, not an iterator into a view. It stays usable when the entry is deleted,
  // and Seek finds its place again by binary search in a fresh view.
  MemoryEntry current;
};

namespace {

// Position specs of this service are its cursors, handed out opaquely.
template <class C>
C* AsCursor(NxPositionSpec* position) {
  // The cast is not checked at run time, so the position must come from CreatePositionSpec or
  // AssignPositionSpec of this service. The members pass the cursor type as the template argument,
  // so this free function need not name the nested type.
  return static_cast<C*>(position);
}
template <class C>
const C* AsCursor(const NxPositionSpec* position) {
  return static_cast<const C*>(position);
}

}  // namespace

// The spec refers to its index by name, not by pointer. When the index is deleted through another
// spec or by name, this one simply stops counting as open instead of pointing at freed memory.
MemoryIndexSpec::MemoryIndexSpec(MemoryIndexService* owner, const std::string& name, bool open)
    : NxIndexSpec(owner, 0), name_(name), open_(open) {}

MemoryIndexService::~MemoryIndexService() = default;

// The gate in front of nearly every call that takes a spec. A result of 0 also means that the
// index exists, which is why callers may dereference IndexOf(spec) right after it without a null
// test.
int MemoryIndexService::CheckIndexSpec(const NxIndexSpec* spec) const {
  if (spec == nullptr) return ERR_NX_INDEX_SPEC_INVALID;
  if (!session_) return ERR_NX_INDEX_SESSION_CLOSED;
  if (!IsIndexOpen(spec)) return ERR_NX_INDEX_NOT_OPEN;
  return 0;
}

int MemoryIndexService::IsIndexOpen(const NxIndexSpec* spec) const {
  // The dynamic cast gives null for a null spec and for a spec of another class, so both count as
  // not open. A spec made by another instance of this service fails on the service comparison.
  const auto* own = dynamic_cast<const MemoryIndexSpec*>(spec);
  return own != nullptr && own->service == this && own->open() &&
         indexes_.count(own->name()) != 0;
}

// Looks up by name only and checks neither the session nor the open flag, so CheckIndexSpec comes
// first. The const is cast away so that the reading const methods and the changing ones can share
// this lookup.
MemoryIndexService::Index* MemoryIndexService::IndexOf(const NxIndexSpec* spec) const {
  const auto* own = dynamic_cast<const MemoryIndexSpec*>(spec);
  if (own == nullptr) return nullptr;
  auto it = indexes_.find(own->name());
  return it == indexes_.end() ? nullptr : const_cast<Index*>(&it->second);
}

NxTransactionResource* MemoryIndexService::Current() const {
  return database != nullptr ? database->CurrentTransactionResource() : nullptr;
}

// Builds what one resource sees: the base entries with the resource's own changes replayed level
// by level, outermost first. With base entries A and B, a delete of A at level 1 and an insert of
// C at level 2, the result is B, C. The result is a sorted copy, which the binary searches rely
// on, and later changes to the index do not disturb it.
std::vector<MemoryEntry> MemoryIndexService::View(const Index& index,
                                                  const NxTransactionResource* resource) const {
  std::multiset<MemoryEntry> seen = index.entries;
  auto overlay = index.overlays.find(resource);
  // Without a resource only the base entries are seen. Changes held for other resources are never
  // mixed in.
  if (resource != nullptr && overlay != index.overlays.end()) {
    for (const std::vector<Change>& level : overlay->second) {
      for (const Change& c : level) {
        if (c.insert) {
          seen.insert(c.entry);
        } else {
          // Erasing by iterator removes one occurrence; erasing by value would remove all equal
          // entries of the multiset. A delete whose entry is not there has no effect.
          auto it = seen.find(c.entry);
          if (it != seen.end()) seen.erase(it);
        }
      }
    }
  }
  return std::vector<MemoryEntry>(seen.begin(), seen.end());
}

// Records one change for the current transaction. It does not check for duplicates or missing
// entries; InsertData and DeleteData do that against the view before they call it.
void MemoryIndexService::Apply(Index& index, bool insert, const MemoryEntry& entry) {
  NxTransactionResource* resource = Current();
  const int level = resource != nullptr ? resource->GetLevel() : 0;
  // Outside a transaction there is no level to record under, so the change goes straight into the
  // base entries, where every resource sees it.
  if (level <= 0) {
    if (insert) {
      index.entries.insert(entry);
    } else {
      auto it = index.entries.find(entry);
      if (it != index.entries.end()) index.entries.erase(it);
    }
    return;
  }
  Levels& levels = index.overlays[resource];
  // Enclosing levels that made no change to this index get empty lists. A first change at level 3
  // grows the vector to three lists and goes into levels[2].
  if (levels.size() < static_cast<size_t>(level)) levels.resize(level);
  levels[level - 1].push_back({insert, entry});
}

// Turns the two streams into entries before anything is applied, so a stream that cannot be read
// leaves the index unchanged. Without a data stream the entries have an empty second part.
int MemoryIndexService::Pair(NxIndexDataStream* keys, NxIndexDataStream* data,
                             std::vector<MemoryEntry>& out) {
  const u32 n = keys->GetCount();
  const u32 m = data != nullptr ? data->GetCount() : 0;
  // Data must match the keys one to one unless either side has a single string. Three keys with
  // one datum give three entries sharing that datum; three keys with two data are refused.
  if (data != nullptr && n != 1 && m != 1 && m != n) return ERR_NX_INTERNAL_ERROR;
  int rc = 0;
  for (u32 i = 0; i < n; ++i) {
    MemoryEntry e;
    void* bytes = nullptr;
    u32 length = 0;
    rc = keys->Get(bytes, length, i);
    if (rc < 0) return rc;
    e.first.assign(bytes != nullptr ? static_cast<const char*>(bytes) : "",
                   bytes != nullptr ? std::min(length, kMaxPart) : 0);
    if (data != nullptr) {
      rc = data->Get(bytes, length, n == 1 || m == 1 ? 0 : i);
      if (rc < 0) return rc;
      e.second.assign(bytes != nullptr ? static_cast<const char*>(bytes) : "",
                      bytes != nullptr ? std::min(length, kMaxPart) : 0);
    }
    out.push_back(e);
  }
  return 0;
}

// --- Sessions and indexes -----------------------------------------------------

int MemoryIndexService::IsSessionOpen() const { return session_ ? 1 : 0; }
int MemoryIndexService::SetStatus() { return 0; }
int MemoryIndexService::Flush() { return 0; }
// The per-resource overlays, with one change list per level, are what stands behind the answers on
// transactions and nested transactions.
int MemoryIndexService::HasTransactions() { return 1; }
int MemoryIndexService::HasNestedTransactions() { return 1; }
int MemoryIndexService::HasTransactionCommit() { return 1; }
int MemoryIndexService::CanCollect() { return 0; }

namespace {

// The order of a stored key against a bound's bytes: by the bound's
// length, so that a shorter bound is a prefix.
int CompareToBound(const std::string& key, const u8* bound, u8 length) {
  // Only the common length is compared. Against the bound "ab", the key "abc" gives 0, because the
  // bound is its prefix, while the key "a" gives -1, because it is too short.
  const size_t n = std::min<size_t>(key.size(), length);
  const int c = std::memcmp(key.data(), bound, n);
  if (c != 0) return c;
  return key.size() < length ? -1 : 0;
}

// A null bound leaves its side open. On equality the bound counts only if its operator contains
// the equal bit. As a longer key equals its prefix bound, "abc" lies inside an upper bound "at
// most ab" and outside a lower bound "greater than ab".
bool Inside(const std::string& key, const NxIdxBounds& range) {
  if (range.lowerKey != nullptr) {
    const int c = CompareToBound(key, range.lowerKey, range.lowerKeyLength);
    if (c < 0 || (c == 0 && (range.lowerOperator & NxCMP_EQ) == 0)) return false;
  }
  if (range.upperKey != nullptr) {
    const int c = CompareToBound(key, range.upperKey, range.upperKeyLength);
    if (c > 0 || (c == 0 && (range.upperOperator & NxCMP_EQ) == 0)) return false;
  }
  return true;
}

}  // namespace

// An exact count: every entry the resource sees without a value, else
// those inside the bounds the value's type gives for the operator (by key
// bytes). The estimation receives the count and the index's total.
int MemoryIndexService::EvaluateIndex(const NxIndexSpec* spec, NxEvalIndexSpec* request,
                                      float& estimate) {
  if (request == nullptr) return ERR_NX_INDEX_INVALID_EVAL_SPEC;
  int rc = CheckIndexSpec(spec);
  Index* index = rc >= 0 ? IndexOf(spec) : nullptr;
  if (rc >= 0 && index == nullptr) rc = ERR_NX_INDEX_SPEC_INVALID;
  if (rc < 0) return rc;
  // Counted only after the request and the spec have passed the checks, so refused calls do not
  // show in the counter or in the last flag.
  ++evaluations;
  lastEvaluationFlag = request->flag;
  const std::vector<MemoryEntry> entries = View(*index, Current());
  u32 count = static_cast<u32>(entries.size());
  if (request->value != nullptr) {
    NxIdxBounds own;
    // Bounds supplied by the caller are filled in place and remain the caller's to release. Only
    // the local ones are released here, after the count has used them.
    NxIdxBounds* bounds = request->bounds != nullptr ? request->bounds : &own;
    NxCmpOp op = request->cmpOp;
    (void)Types()->EvalAndBound(request->typeId, nullptr, op, request->value, request->format,
                                request->elements, bounds, nullptr);  // the bounds are what counts
    // The total is replaced by the number of entries within the bounds. The estimation and the
    // text still take the total from the view's size.
    count = 0;
    for (const MemoryEntry& e : entries) count += Inside(e.first, *bounds) ? 1 : 0;
    if (bounds == &own) own.DeInit();
  }
  estimate = static_cast<float>(count);
  if (request->estimation != nullptr) {
    request->estimation->SetValue(count);
    request->estimation->SetTotalNumberInIndex(static_cast<u32>(entries.size()));
  }
  if (request->estimateText != nullptr) {
    *request->estimateText += ", Values=";
    *request->estimateText += NxString(std::to_string(entries.size()).c_str());
  }
  return 0;
}

// A plain walk: every entry the resource sees, interval by interval, the
// tree evaluated on its key; no traces, yields or precondition trees.
int MemoryIndexService::Query(const NxIndexSpec* spec, NxQSpec* query) {
  if (query == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  // The state is set on each later way out as well: failed on an error, done when the walk ends.
  // Only a null query returns before this.
  query->state = NxQSpec::kSearching;
  int rc = CheckIndexSpec(spec);
  Index* index = rc >= 0 ? IndexOf(spec) : nullptr;
  if (rc >= 0 && index == nullptr) rc = ERR_NX_INDEX_SPEC_INVALID;
  if (rc < 0) {
    query->state = NxQSpec::kFailed;
    return rc;
  }
  const std::vector<MemoryEntry> entries = View(*index, Current());
  (void)query->SetTotalOfSection(static_cast<u32>(entries.size()));
  NxQList* source = query->restrictionList;
  const bool fullMode = query->fullList != nullptr;
  const u32 ranges = query->treeArgs != nullptr ? query->treeArgs->GetNumRanges() : 0;
  u32 warnings = 0;
  u32 read = 0;
  // An empty restriction list lets nothing through, so the walk can be skipped. In full mode it
  // must still run, because the full list also takes entries that are not in the restriction list.
  if (entries.empty() || (source != nullptr && !fullMode && source->GetNum() == 0)) {
    query->state = NxQSpec::kDoneAllVerified;
    return 0;
  }
  NxTypeMgr* types = Types();
  // A break in the inner loop leaves only the current interval; the test of rc here is what then
  // ends the whole walk.
  for (u32 b = 0; b < ranges && rc >= 0; ++b) {
    NxTreeBounds range;
    // An interval that cannot be fetched is passed over and does not fail the query.
    if (query->treeArgs->Get(static_cast<int>(b), range) != 0) continue;
    for (const MemoryEntry& e : entries) {
      if (!Inside(e.first, range)) continue;
      // The progress call doubles as the means to stop: a nonzero answer ends the walk. It is
      // given 0 for the first entry inside an interval, and the count runs on across intervals.
      if (query->SetProgressOfSection(read++) != 0) {
        rc = ERR_NX_BREAK;
        break;
      }
      NxRef ref;
      (void)types->Load(NxREF_T, &ref, e.second.data(), NX_FORMAT_RECORD, 1);
      int err = 0;
      NxQListEntry* fromSource = source != nullptr ? source->Find(ref, err) : nullptr;
      // With a restriction list, an entry missing from it is dropped before the tree is evaluated.
      // In full mode it goes on, but toMain below keeps it out of the main result.
      if (source != nullptr && fromSource == nullptr && !fullMode) continue;
      NxQTXCmpArgs arg(reinterpret_cast<const u8*>(e.first.data()), static_cast<u32>(e.first.size()));
      err = 0;
      // Without a tree, lying inside the interval is enough to match.
      const int matched = query->queryTree != nullptr ? query->queryTree->Compare(&arg, err) : 1;
      // An error from the comparison drops this entry only; the query goes on with the next one.
      if (matched == 0 || err < 0) continue;
      // A value that could not be compared is still kept as a hit, but it counts as a warning and
      // makes the final state "some unverified".
      int warning = err == WRN_NX_UNCOMPARABLE ? 1 : 0;
      NxQListEntry entry;
      entry.ref = ref;
      entry.flags = NxQListEntry::kVerified;
      const bool toMain = source == nullptr || fromSource != nullptr;
      int added = 0;
      if (fullMode) {
        NxQListEntry only;
        only.ref = ref;
        only.flags = NxQListEntry::kVerified;
        added = query->Add2Full(only, warning);
      }
      // A hit is no more certain than its source: if the restriction list held the entry
      // unverified, the result counts as partly unverified too.
      if (fromSource != nullptr && !fromSource->IsVerified()) warning = 1;
      if (toMain) added = query->Add(entry, warning);
      if (added == 0) {
        // Only entries really added raise the warning count. Duplicates are expected, since one
        // reference can be stored under several keys or met in more than one interval, so they do
        // not end the query.
        warnings += warning != 0 ? 1 : 0;
      } else if (added != ERR_NXC_DUPLICATE && added != ERR_NXC_EQUAL_KEY) {
        rc = added < 0 ? added : ERR_NX_INTERNAL_ERROR;
        break;
      }
    }
  }
  query->state = rc < 0 ? NxQSpec::kFailed
                        : (warnings != 0 ? NxQSpec::kDoneSomeUnverified : NxQSpec::kDoneAllVerified);
  return rc;
}
int MemoryIndexService::DeleteKeys(NxIndexSpec* spec, NxIndexDataStreamContainer& container) {
  if (spec == nullptr) return ERR_NX_INDEX_SPEC_INVALID;
  const int rc = CheckIndexSpec(spec);
  if (rc < 0) return rc;
  Index& index = *IndexOf(spec);
  // The loop runs over the copy that View returns, so Apply may erase from the index meanwhile. An
  // entry goes when the container holds data for the reference that RefOf reads from it.
  for (const MemoryEntry& e : View(index, Current())) {
    if (container.GetData(RefOf(spec, e)) != nullptr) Apply(index, false, e);
  }
  return 0;
}
int MemoryIndexService::FindKeys(NxIndexDataStreamContainer&) { return ERR_NX_NOT_IMPL; }
int MemoryIndexService::MakeDataContainer(const NxIndexSpec* spec,
                                          NxIndexDataStreamContainer*& container) {
  // The container passes to the caller. The non-throwing new turns a lack of memory into an error
  // code.
  container = new (std::nothrow) MemoryDataContainer(spec);
  return container != nullptr ? 0 : ERR_NX_MEMORY;
}
int MemoryIndexService::BeginTransaction(NxTransactionResource*) { return ERR_NX_NOT_IMPL; }
int MemoryIndexService::PrepareTransaction(NxTransactionResource*) { return ERR_NX_NOT_IMPL; }

int MemoryIndexService::OpenSession(const NxIndexSessionContext* context) {
  // Opening an open session succeeds without looking at the context, so the database of the first
  // call stays in use.
  if (session_) return 0;
  if (context == nullptr || context->base == nullptr) return ERR_NX_INDEX_SESSION_CLOSED;
  database = context->base;
  session_ = true;
  return 0;
}

int MemoryIndexService::CloseSession(const NxIndexSessionContext*) {
  if (!session_) return ERR_NX_INDEX_SESSION_CLOSED;
  // Only the flag changes. The indexes and their entries remain, and a later OpenSession finds
  // them again.
  session_ = false;
  return 0;
}

// The checks shared by creating and opening. Success guarantees a key description, which
// CreateIndex reads without a further test, and leaves the map key in the last argument.
int MemoryIndexService::CheckOpen(const NxString& name, const NxIndexOpenContext* context,
                                  std::string& key) const {
  if (!session_) return ERR_NX_INDEX_SESSION_CLOSED;
  if (context == nullptr || context->keyDescription == nullptr) {
    return ERR_NX_INDEX_OPEN_CONTEXT_INVALID;
  }
  key = name.StrGet() != nullptr ? name.StrGet() : "";
  return 0;
}

int MemoryIndexService::CreateIndex(const NxString& name, const NxIndexOpenContext* context,
                                    NxIndexSpec*& spec) {
  // Cleared first, so that the caller never keeps an old spec pointer when the call fails.
  spec = nullptr;
  std::string key;
  const int rc = CheckOpen(name, context, key);
  if (rc < 0) return rc;
  if (indexes_.count(key) != 0) return ERR_NX_DUPLICATE_ENTRY;
  // The subscript creates the empty index. The duplicate test above has to come first, because an
  // existing index would be returned here and have its uniqueness overwritten.
  Index& index = indexes_[key];
  index.unique = context->keyDescription->IsUnique();
  spec = new MemoryIndexSpec(this, key, true);
  return 0;
}

int MemoryIndexService::OpenIndex(const NxString& name, const NxIndexOpenContext* context,
                                  NxIndexSpec*& spec) {
  spec = nullptr;
  std::string key;
  const int rc = CheckOpen(name, context, key);
  if (rc < 0) return rc;
  if (indexes_.count(key) == 0) return ERR_NX_NO_INDEX;
  spec = new MemoryIndexSpec(this, key, true);
  return 0;
}

// Releases the spec only; the index stays in the map and can be opened again by name.
int MemoryIndexService::CloseIndex(NxIndexSpec*& spec) {
  delete spec;
  spec = nullptr;
  return 0;
}

int MemoryIndexService::DeleteIndex(NxIndexSpec*& spec) {
  const auto* own = dynamic_cast<const MemoryIndexSpec*>(spec);
  // The name is read from the spec, so the index is erased before the spec is deleted. Other specs
  // for the same name then fail CheckIndexSpec as not open.
  if (own != nullptr) indexes_.erase(own->name());
  delete spec;
  spec = nullptr;
  return 0;
}

int MemoryIndexService::DeleteIndex(const NxString& name, int) {
  const std::string key = name.StrGet() != nullptr ? name.StrGet() : "";
  return indexes_.erase(key) != 0 ? 0 : ERR_NX_NO_INDEX;
}

int MemoryIndexService::IsIndexChanged(const NxString&, const NxIndexUpdateContext* context,
                                       u16& changed) {
  if (context == nullptr || context->keyDescription == nullptr) {
    return ERR_NX_INDEX_UPDATE_CONTEXT_INVALID;
  }
  // With a valid context the answer is "unchanged"; the output is left alone when the context is
  // refused.
  changed = 0;
  return 0;
}

int MemoryIndexService::GetNum(const NxIndexSpec* spec) const {
  const int rc = CheckIndexSpec(spec);
  if (rc < 0) return rc;
  // Counts entries, not distinct keys, as the current transaction sees them: one key with three
  // data counts as 3.
  return static_cast<int>(View(*IndexOf(spec), Current()).size());
}

int MemoryIndexService::GetStatus(const NxIndexSpec* spec, NxIndexStatus::Type type,
                                  NxIndexStatus*& status, NxIndexStatusRequest*) const {
  status = nullptr;
  if (type < 0 || type >= NxIndexStatus::NxIS_TYPE_COUNT) return ERR_NX_INDEX_INVALID_STATUS_TYPE;
  if (!session_) return ERR_NX_INDEX_SESSION_CLOSED;
  // Key information is given only without a spec, as a new object that the caller receives.
  if (type == NxIndexStatus::NxIS_KEY_INFORMATION && spec == nullptr) {
    status = new NxIndexInformation();
    return 0;
  }
  return ERR_NX_NOT_IMPL;
}

// --- Keys ---------------------------------------------------------------------

int MemoryIndexService::InsertData(NxIndexSpec* spec, NxIndexDataStream* keys,
                                   NxIndexDataStream* data) {
  if (spec == nullptr) return ERR_NX_INDEX_SPEC_INVALID;
  if (keys == nullptr || data == nullptr) return ERR_NX_INDEX_DATASTREAM_INVALID;
  int rc = CheckIndexSpec(spec);
  if (rc < 0) return rc;
  std::vector<MemoryEntry> entries;
  rc = Pair(keys, data, entries);
  if (rc < 0) return rc;
  Index& index = *IndexOf(spec);
  // A surrogate spec is held to unique keys even when the index was not created as unique.
  const bool unique = index.unique || spec->IsSurrogate();
  for (const MemoryEntry& e : entries) {
    if (unique) {
      // The view is rebuilt for each entry so that it includes the ones just applied. For the keys
      // A, A the first is inserted and the second is reported as a duplicate; entries applied
      // before the error stay.
      std::vector<MemoryEntry> view = View(index, Current());
      // An empty second part sorts before any other, so the search lands on the first entry of
      // this key, if there is one.
      auto it = std::lower_bound(view.begin(), view.end(), MemoryEntry(e.first, std::string()));
      if (it != view.end() && it->first == e.first) return ERR_NX_DUPLICATE_KEY;
    }
    Apply(index, true, e);
  }
  return 0;
}

int MemoryIndexService::DeleteData(NxIndexSpec* spec, NxIndexDataStream* keys,
                                   NxIndexDataStream* data) {
  if (spec == nullptr) return ERR_NX_INDEX_SPEC_INVALID;
  if (keys == nullptr) return ERR_NX_INDEX_DATASTREAM_INVALID;
  int rc = CheckIndexSpec(spec);
  if (rc < 0) return rc;
  std::vector<MemoryEntry> entries;
  rc = Pair(keys, data, entries);
  if (rc < 0) return rc;
  Index& index = *IndexOf(spec);
  for (const MemoryEntry& e : entries) {
    std::vector<MemoryEntry> view = View(index, Current());
    // Without data the key's first entry goes, the one with the smallest data. With data the exact
    // pair must exist. The two cases report a missing entry with different codes.
    if (data == nullptr) {
      auto it = std::lower_bound(view.begin(), view.end(), MemoryEntry(e.first, std::string()));
      if (it == view.end() || it->first != e.first) return ERR_NX_ALREADY_DELETED;
      Apply(index, false, *it);
    } else {
      if (!std::binary_search(view.begin(), view.end(), e)) return ERR_NX_KEY_NOT_FOUND;
      Apply(index, false, e);
    }
  }
  return 0;
}

// The common path of the key and data searches. The position may be null for a plain lookup, and
// data is null when the key alone decides. The cursor is changed only after a hit, so a failed
// search leaves it where it was.
int MemoryIndexService::Locate(const NxIndexSpec* spec, NxPositionSpec* position,
                               const NxIndexDataStream* key, const std::string* data, NxRef& ref) {
  int rc = CheckIndexSpec(spec);
  if (rc < 0) return rc;
  if (key == nullptr) {
    return position != nullptr ? ERR_NX_INDEX_DATASTREAM_INVALID : ERR_NX_INDEX_SPEC_INVALID;
  }
  std::string bytes;
  if (!First(key, bytes, rc)) return rc;
  Cursor* cursor = position != nullptr ? AsCursor<Cursor>(position) : nullptr;
  const Index& index = *IndexOf(spec);
  // A cursor searches in the view of the resource it was created for, which need not be the
  // current one.
  std::vector<MemoryEntry> view =
      View(index, cursor != nullptr && cursor->resource != nullptr ? cursor->resource : Current());
  auto it = std::lower_bound(view.begin(), view.end(), MemoryEntry(bytes, std::string()));
  const bool surrogate = spec->IsSurrogate();
  // For a surrogate spec the data is ignored and the key alone decides. Otherwise the search is
  // repeated for the exact pair, since one key may have several data.
  if (data != nullptr && !surrogate) {
    it = std::lower_bound(view.begin(), view.end(), MemoryEntry(bytes, *data));
    if (it == view.end() || *it != MemoryEntry(bytes, *data)) return ERR_NX_KEY_NOT_FOUND;
  }
  if (it == view.end() || it->first != bytes) return ERR_NX_KEY_NOT_FOUND;
  ref = RefOf(spec, *it);
  if (cursor != nullptr) {
    cursor->current = *it;
    cursor->positioned = true;
  }
  return 0;
}

int MemoryIndexService::SearchKey(const NxIndexSpec* spec, const NxIndexDataStream* key,
                                  NxRef& ref) {
  return Locate(spec, nullptr, key, nullptr, ref);
}

int MemoryIndexService::SearchData(const NxIndexSpec* spec, const NxIndexDataStream* key,
                                   const NxRef& ref) {
  return SearchData(spec, nullptr, key, ref);
}

// Reads the reference out of an entry. A surrogate entry has the object id in its key and the
// class id in its data; any other entry has the whole reference in its data. A part too short to
// read leaves that piece of the reference as constructed.
NxRef MemoryIndexService::RefOf(const NxIndexSpec* spec, const MemoryEntry& entry) {
  NxTypeMgr* types = Types();
  NxRef ref;
  if (spec->IsSurrogate()) {
    if (entry.first.size() >= 10) {
      (void)types->Load(NxOBJID_T, &ref.oid, entry.first.data(), NX_FORMAT_RECORD, 1);
    }
    if (entry.second.size() >= 4) {
      (void)types->Load(NxCLID_T, &ref.clid, entry.second.data(), NX_FORMAT_RECORD, 1);
    }
  } else if (entry.second.size() >= types->DiskLenGet(NxREF_T, nullptr, NX_FORMAT_RECORD, 1)) {
    (void)types->Load(NxREF_T, &ref, entry.second.data(), NX_FORMAT_RECORD, 1);
  }
  return ref;
}

int MemoryIndexService::SearchKey(const NxIndexSpec* spec, NxPositionSpec* position,
                                  const NxIndexSearchSpec* search, NxRef& ref) {
  int rc = CheckIndexSpec(spec);
  if (rc < 0) return rc;
  if (search == nullptr) return ERR_NX_INDEX_SEARCHSPEC_INVALID;
  if (position == nullptr) return ERR_NX_POSITION_SPEC_INVALID;
  NxTypeMgr* types = Types();
  std::string bytes;
  // Several values form one key by appending their record forms in order. A raw key is taken as it
  // is. With neither, the bytes stay empty, and "greater or equal" then finds the first entry.
  if (search->values != nullptr) {
    for (u16 i = 0; i < search->valueCount; ++i) {
      const NxSrchSpec& v = search->values[i];
      const char type = static_cast<char>(v.typeId);
      std::string part(types->DiskLenGet(type, v.value, NX_FORMAT_RECORD, v.count) + 8, '\0');
      // The buffer is allocated with room to spare and then cut to the length that Store reports,
      // so no padding gets into the key.
      part.resize(types->Store(type, part.data(), v.value, NX_FORMAT_RECORD, v.count));
      bytes += part;
    }
  } else if (search->rawKey != nullptr) {
    bytes.assign(static_cast<const char*>(search->rawKey), search->rawLength);
  }
  Cursor* cursor = AsCursor<Cursor>(position);
  std::vector<MemoryEntry> view =
      View(*IndexOf(spec), cursor->resource != nullptr ? cursor->resource : Current());
  // A negative operator means that none was given and is taken as equality.
  const NxCmpOp op = search->compareOp < 0 ? NxCMP_EQ : static_cast<NxCmpOp>(search->compareOp);
  const auto keyBelow = [&](const MemoryEntry& e) { return e.first < bytes; };
  const auto keyAtMost = [&](const MemoryEntry& e) { return e.first <= bytes; };
  // The end of the view stands for "not found" in all branches. For the keys A, B, B, C and a
  // search for B, equal and greater-or-equal give position 1, greater gives 3, less gives 0 and
  // less-or-equal gives 2.
  auto at = view.end();
  if (op == NxCMP_EQ || op == NxCMP_GTE) {
    at = std::partition_point(view.begin(), view.end(), keyBelow);
    if (op == NxCMP_EQ && at != view.end() && at->first != bytes) at = view.end();
  } else if (op == NxCMP_GT) {
    at = std::partition_point(view.begin(), view.end(), keyAtMost);
  } else if (op == NxCMP_LTE || op == NxCMP_LT) {
    auto end = op == NxCMP_LT ? std::partition_point(view.begin(), view.end(), keyBelow)
                              : std::partition_point(view.begin(), view.end(), keyAtMost);
    // The partition point is one past the last fitting entry. If it is the beginning, nothing
    // fits, and stepping back would leave the view.
    if (end != view.begin()) at = end - 1;
  } else {
    return ERR_NX_NOT_IMPL;
  }
  if (at == view.end()) return ERR_NX_KEY_NOT_FOUND;
  ref = RefOf(spec, *at);
  cursor->current = *at;
  cursor->positioned = true;
  return 0;
}

int MemoryIndexService::SearchKey(const NxIndexSpec* spec, NxPositionSpec* position,
                                  const NxIndexDataStream* key, NxRef& ref) {
  // Tested here because Locate takes a null position as a lookup without a cursor and would not
  // refuse it.
  if (position == nullptr) return ERR_NX_POSITION_SPEC_INVALID;
  return Locate(spec, position, key, nullptr, ref);
}

int MemoryIndexService::SearchData(const NxIndexSpec* spec, NxPositionSpec* position,
                                   const NxIndexDataStream* key, const NxRef& ref) {
  NxTypeMgr* types = Types();
  // The reference is turned into its record form, because Locate compares it byte by byte with the
  // stored data. The reference Locate reads back is not needed and is dropped.
  std::string data(types->DiskLenGet(NxREF_T, nullptr, NX_FORMAT_RECORD, 1), '\0');
  (void)types->Store(NxREF_T, data.data(), &ref, NX_FORMAT_RECORD, 1);
  NxRef found;
  return Locate(spec, position, key, &data, found);
}

int MemoryIndexService::CompareKeys(const NxIndexSpec* spec, const NxIndexDataStream* a,
                                    const NxIndexDataStream* b) {
  if (a == nullptr || b == nullptr) return ERR_NX_INDEX_DATASTREAM_INVALID;
  int rc = CheckIndexSpec(spec);
  if (rc < 0) return rc;
  std::string x, y;
  if (!First(a, x, rc) || !First(b, y, rc)) return rc;
  // Strings compare by unsigned bytes, with a shorter prefix first, which is the order in which
  // the view sorts its keys.
  return x < y ? -1 : (x == y ? 0 : 1);
}

// --- Transactions -------------------------------------------------------------

int MemoryIndexService::EndLevel(NxTransactionResource* resource, bool commit) {
  if (!session_) return ERR_NX_INDEX_SESSION_CLOSED;
  if (resource == nullptr) return 0;  // the end of a collect phase
  // The kernel lowers the resource to the enclosing level before it ends
  // the inner one: the level is the one the transaction is back at.
  const int reached = resource->GetLevel();
  for (auto& [name, index] : indexes_) {
    auto overlay = index.overlays.find(resource);
    if (overlay == index.overlays.end()) continue;
    if (reached <= 0) {
      index.overlays.erase(overlay);  // the outermost level ends
      continue;
    }
    Levels& levels = overlay->second;
    const size_t kept = static_cast<size_t>(reached);
    // The level returned to may have made no changes to this index yet; its list must exist before
    // inner changes can be appended to it.
    if (levels.size() < kept) levels.resize(kept);
    if (commit) {
      // On the commit of an inner level its changes go behind those of the enclosing level. View
      // replays them in order, so an outer insert followed by an inner delete of the same entry
      // must keep that sequence.
      for (size_t l = kept; l < levels.size(); ++l) {
        levels[kept - 1].insert(levels[kept - 1].end(), levels[l].begin(), levels[l].end());
      }
    }
    // Drops the inner lists in both cases: after a commit they have been copied outward, after an
    // abort they are to be forgotten.
    levels.resize(kept);
  }
  return 0;
}

int MemoryIndexService::CommitTransaction(NxTransactionResource* resource) {
  return EndLevel(resource, true);
}

int MemoryIndexService::AbortTransaction(NxTransactionResource* resource) {
  return EndLevel(resource, false);
}

int MemoryIndexService::DeleteTransaction(NxTransactionResource* resource) {
  if (!session_) return ERR_NX_INDEX_SESSION_CLOSED;
  // Overlays are keyed by the resource's address. Removing them from every index keeps a later
  // resource at the same address from inheriting old changes.
  for (auto& [name, index] : indexes_) index.overlays.erase(resource);
  return 0;
}

// --- Positions ----------------------------------------------------------------

int MemoryIndexService::CreatePositionSpec(NxTransactionResource* resource, short indexId,
                                           const NxIndexSpec* spec,
                                           NxPositionSpec*& position) const {
  position = nullptr;
  const int rc = CheckIndexSpec(spec);
  if (rc < 0) return rc;
  auto* cursor = new Cursor(database, resource);
  // The static cast is sound because CheckIndexSpec has already accepted the spec through a
  // dynamic cast. The new cursor holds no snapshot, so each search or seek through it sees the
  // entries as they are then.
  cursor->index = static_cast<const MemoryIndexSpec*>(spec)->name();
  cursor->resource = resource;
  cursor->indexId = indexId;
  position = cursor;
  return 0;
}

int MemoryIndexService::DeletePositionSpec(NxPositionSpec*& position) const {
  delete AsCursor<Cursor>(position);
  position = nullptr;
  return 0;
}

int MemoryIndexService::AssignPositionSpec(NxPositionSpec*& target,
                                           const NxPositionSpec* source) const {
  if (source == nullptr) return ERR_NX_POSITION_SPEC_INVALID;
  if (!session_) return ERR_NX_INDEX_SESSION_CLOSED;
  const Cursor* from = AsCursor<Cursor>(source);
  // A null target receives a new cursor, to be released with DeletePositionSpec. An existing one
  // is kept and only moved.
  if (target == nullptr) {
    target = new Cursor(*from);
  } else {
    AsCursor<Cursor>(target)->TakePosition(*from);
  }
  return 0;
}

int MemoryIndexService::ComparePositionSpec(const NxPositionSpec* a,
                                            const NxPositionSpec* b) const {
  if (a == nullptr || b == nullptr) return ERR_NX_POSITION_SPEC_INVALID;
  if (!session_) return ERR_NX_INDEX_SESSION_CLOSED;
  const Cursor* x = AsCursor<Cursor>(a);
  const Cursor* y = AsCursor<Cursor>(b);
  // Cursors on different indexes have no order: the answer is -1 whichever comes first, so it
  // means only "not equal".
  if (x->index != y->index) return -1;
  return x->current < y->current ? -1 : (x->current == y->current ? 0 : 1);
}

int MemoryIndexService::Seek(const NxIndexSpec* spec, NxPositionSpec* position, int count,
                             NxSeekMode mode, NxIndexDataStream* key, NxIndexDataStream* data,
                             u16 flag) {
  int rc = CheckIndexSpec(spec);
  if (rc < 0) return rc;
  if (data == nullptr) return ERR_NX_INDEX_DATASTREAM_INVALID;
  if (position == nullptr) return ERR_NX_POSITION_SPEC_INVALID;
  Cursor& cursor = *AsCursor<Cursor>(position);
  const bool byKey = cursor.indexId <= 0 || flag != 0;
  std::vector<MemoryEntry> view =
      View(*IndexOf(spec), cursor.resource != nullptr ? cursor.resource : Current());
  // In a sorted view equal keys are adjacent, so this leaves one entry for each key, the one with
  // the smallest data. A seek by key returns that datum.
  if (byKey) {
    auto last = std::unique(view.begin(), view.end(), [](const MemoryEntry& x, const MemoryEntry& y) {
      return x.first == y.first;
    });
    view.erase(last, view.end());
  }
  const long n = static_cast<long>(view.size());
  if (n == 0) return ERR_NX_RANGE;
  // An unplaced cursor stands before the first entry: a step of 1 becomes position 0 from the
  // start, a step of 2 becomes position 1. A step of 0 also gives the first entry, and a step of
  // -1 becomes -2 and is out of range.
  if (!cursor.positioned && mode == NxCURRENT) {
    mode = NxSTART;
    if (count != 0) --count;
  }
  long target = 0;
  switch (mode) {
    case NxSTART:
      target = count;
      break;
    case NxEND:
      // Counts back from the last entry: 0 is the last one and -1 the one before it, while a
      // positive count is out of range.
      target = n - 1 + count;
      break;
    case NxCURRENT: {
      // By key, the empty second part finds the key's remaining entry whatever datum the cursor
      // held. Otherwise the exact pair is looked up.
      auto at = byKey ? std::lower_bound(view.begin(), view.end(),
                                         MemoryEntry(cursor.current.first, std::string()))
                      : std::lower_bound(view.begin(), view.end(), cursor.current);
      // If the cursor's entry is gone, p is its successor. With B deleted from A, B, C, p is 1: a
      // step of 1 gives C at 1, and a step of -1 gives A at 0.
      const long p = at - view.begin();
      const bool exact = at != view.end() && (byKey ? at->first == cursor.current.first
                                                    : *at == cursor.current);
      // A step from a vanished entry lands on the one behind it first.
      target = exact || count <= 0 ? p + count : p + count - 1;
      break;
    }
  }
  if (target < 0 || target >= n) return ERR_NX_RANGE;  // the cursor stays
  cursor.current = view[target];
  cursor.positioned = true;
  Fill(key, cursor.current.first);
  Fill(data, cursor.current.second);
  return 0;
}

int MemoryIndexService::SeekDuplicate(const NxIndexSpec*, NxPositionSpec*, int, NxSeekMode,
                                      NxIndexDataStream*, NxIndexDataStream*) {
  return ERR_NX_NOT_IMPL;
}

}  // namespace nxtest
