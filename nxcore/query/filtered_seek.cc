// The filtered walk of a bucket cursor: the cursor moves only over the
// objects that satisfy its filter's query tree. The walk scans the key
// ranges (bounds) of the filter's index trees with an inner cursor, tests
// each key against the bound's condition before it reads the object, and
// keeps where it stopped so that relative seeks go on from there.
//
// Each object is delivered once: at the first bound, in the walk's fixed
// order of trees and bounds, whose condition it satisfies. Bounds of one
// tree are visited in key order, so overlapping bounds keep index order.
// An index over a collection's elements holds an object once per element:
// the object is delivered at the first of its entries, in that order, that
// a bound claims, whichever way the walk goes.
#include <algorithm>
#include <cstring>
#include <atomic>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "inc/internal/nxindexservice.h"
#include "inc/nxbase.h"
#include "inc/nxconfig.h"
#include "inc/nxerror.h"
#include "inc/nxexcept.h"
#include "inc/nxfilterdata.h"
#include "inc/nxidxtreeargs.h"
#include "inc/nxindexmp.h"
#include "inc/nxindexstream.h"
#include "inc/nxmetatype.h"
#include "inc/nxposition.h"
#include "inc/nxqhits.h"
#include "inc/nxqlist.h"
#include "inc/nxqtcmparg.h"
#include "inc/nxroot.h"
#include "inc/nxsearch.h"
#include "inc/nxsmpio.h"
#include "inc/nxthreadmgr.h"
#include "inc/nxtransres.h"
#include "inc/tools/nxconsole.h"
#include "inc/tools/nxhooks.h"
#include "nxcore/inc/nxlocaladmin.h"
#include "nxcore/inc/nxlocalbucket.h"
#include "nxcore/inc/nxmgr.h"
#include "nxcore/inc/nxqfilterwalk.h"
#include "nxcore/inc/nxqplan.h"
#include "nxcore/inc/nxqtelem.h"
#include "nxcore/objlayout/local_bucket_internal.h"

// ---- Settings ---------------------------------------------------------------------

namespace {

constexpr int kDefaultConcurrency = 128;

// One integer key, cached with the configuration version it was read under.
class CachedSetting {
 public:
  explicit CachedSetting(const char* key) : key_(key) {}
  int Get() {
    NxConfig* config = DefaultConfig();
    const u32 version = GetConfigVersion();
    if (value_.load(std::memory_order_relaxed) >= -1 && version_.load(std::memory_order_relaxed) == version &&
        config_.load(std::memory_order_relaxed) == config) {
      const int v = value_.load(std::memory_order_relaxed);
      if (v != kUnread) return v;
    }
    int read = kDefaultConcurrency;
    if (config == nullptr || config->Get(std::string(key_), read, nullptr) < 0) read = kDefaultConcurrency;
    value_.store(read, std::memory_order_relaxed);
    config_.store(config, std::memory_order_relaxed);
    version_.store(version, std::memory_order_relaxed);
    return read;
  }

 private:
  static constexpr int kUnread = -0x7FFFFFFF;
  const char* key_;
  std::atomic<int> value_{kUnread};
  std::atomic<u32> version_{0};
  std::atomic<NxConfig*> config_{nullptr};
};

CachedSetting gFilteredSeek("filteredSeekConcurrency");
CachedSetting gSubRefQuery("subRefQueryConcurrency");

}  // namespace

int NxFilteredSeekConcurrency() { return gFilteredSeek.Get(); }
int NxSubRefQueryConcurrency() { return gSubRefQuery.Get(); }

// ---- Bounds in key order ------------------------------------------------------------

int NxFilterData::OrderBounds(int t, NxIndexSpec* spec) {
  const int trees = std::max(1, GetNumberOfIdxTrees());
  if (t < 0 || t >= trees) return ERR_NX_ILLEGAL_PARAMETER;
  if (boundOrder.size() != static_cast<size_t>(trees)) boundOrder.assign(static_cast<size_t>(trees), {});
  NxIdxTreeArgs* args = GetIdxTreeArgs(t);
  const int count = args != nullptr ? static_cast<int>(args->GetNumRanges()) : 1;
  auto& mine = boundOrder[static_cast<size_t>(t)];
  if (mine.size() == static_cast<size_t>(count)) return 0;
  mine.clear();
  for (int k = 0; k < count; ++k) mine.push_back(k);
  NxPositionalIndexService* service = nxbucket::Positional(spec);
  if (args == nullptr || service == nullptr) return 0;
  // Bounds by their lower key, those without one first.
  std::stable_sort(mine.begin(), mine.end(), [&](int x, int y) {
    NxTreeBounds a, b;
    if (args->Get(x, a) != 0 || args->Get(y, b) != 0) return false;
    if (b.lowerKey == nullptr) return false;
    if (a.lowerKey == nullptr) return true;
    NxSimpleIndexDataStream first(0, a.lowerKey, a.lowerKeyLength);
    NxSimpleIndexDataStream second(0, b.lowerKey, b.lowerKeyLength);
    const int c = service->CompareKeys(spec, &first, &second);
    if (c != 0) return c < 0;
    return (a.lowerOperator & NxCMP_EQ) != 0 && (b.lowerOperator & NxCMP_EQ) == 0;
  });
  return 0;
}

namespace {

// Whether a key of the index lies in the bound's range.
bool KeyInBound(NxIndexSpec* spec, const NxTreeBounds& bounds, const u8* key, u32 length) {
  NxPositionalIndexService* service = nxbucket::Positional(spec);
  if (service == nullptr) return bounds.lowerKey == nullptr && bounds.upperKey == nullptr;
  const auto compare = [&](const u8* other, u32 otherLength) {
    NxSimpleIndexDataStream first(0, key, length);
    NxSimpleIndexDataStream second(0, other, otherLength);
    return service->CompareKeys(spec, &first, &second);
  };
  if (bounds.lowerKey != nullptr) {
    const int c = compare(bounds.lowerKey, bounds.lowerKeyLength);
    if (c < 0 || (c == 0 && (bounds.lowerOperator & NxCMP_EQ) == 0)) return false;
  }
  if (bounds.upperKey != nullptr) {
    const int c = compare(bounds.upperKey, bounds.upperKeyLength);
    if (c > 0 || (c == 0 && (bounds.upperOperator & NxCMP_EQ) == 0)) return false;
  }
  return true;
}

}  // namespace

int NxFilterData::FirstBoundOf(NxTransactionResource* resource, int t, NxIndexSpec* spec, NxQListEntry& entry,
                               const u8* key, u32 keyLength, int& err) {
  err = 0;
  int rc = OrderBounds(t, spec);
  if (rc < 0) {
    err = rc;
    return -1;
  }
  NxIdxTreeArgs* args = GetIdxTreeArgs(t);
  const auto& order = boundOrder[static_cast<size_t>(t)];
  for (size_t b = 0; b < order.size(); ++b) {
    NxTreeBounds bounds;
    if (args != nullptr && args->Get(order[b], bounds) != 0) continue;
    // The walk's rule: the bound's range holds the key and its condition
    // the object; the whole tree must hold too.
    if (args != nullptr && !KeyInBound(spec, bounds, key, keyLength)) continue;
    NxQTree* t1 = args != nullptr ? BoundElement(t, order[b]) : nullptr;
    if (match(resource, t1, nullptr, t1, entry, key, keyLength, err, 1) != 0) return static_cast<int>(b);
    if (err < 0) return -1;
  }
  return -1;
}

// ---- The walk ---------------------------------------------------------------------

namespace {

using nxbucket::LocalCursor;
using nxbucket::Positional;

const char* Text(const NxString& s) { return s.StrGet() != nullptr ? s.StrGet() : ""; }

void PrintTree(NxString& out, NxQTree* t) {
  if (t != nullptr) t->Print(out, 0);
}

// One index tree as the walk sees it: the bucket and index it scans.
struct TreeView {
  NxIdxTreeArgs* args = nullptr;  // null: the cursor's own index, one open bound
  NxLocalBucket* bucket = nullptr;
  short indexId = 0;
  NxIndexSpec* spec = nullptr;
  NxPositionalIndexService* service = nullptr;
  int bounds = 1;
  bool perElement = false;  // an object has one entry per element
};

class FilterWalk {
 public:
  FilterWalk(NxLocalBucket* home, NxTransactionResource* resource, NxLocalBucketCru* cursor, NxFilterData* filter,
             NxQListEntry& entry, u16 matchMode, NxQProgress* progress, NxQFilterStatistic* statistic)
      : home_(home),
        resource_(resource),
        cursor_(cursor),
        filter_(filter),
        entry_(entry),
        matchMode_(matchMode),
        progress_(progress),
        statistic_(statistic),
        base_(home->GetDatabase()),
        release_(NxFilteredSeekConcurrency()),
        trace_(NxQueryTraceLevel()) {}

  int Run(int count, NxSeekMode mode, u16 skipCopy);

 private:
  int Trees() const { return std::max(1, filter_->GetNumberOfIdxTrees()); }
  int ViewOf(int t, TreeView& view) const;
  int OpenTree(int t, TreeView& view);
  int OrderBounds(int t, TreeView& view);
  int BoundOf(int t, int b) const { return filter_->boundOrder[static_cast<size_t>(t)][static_cast<size_t>(b)]; }
  int GetBound(const TreeView& view, int k, NxTreeBounds& bounds) const;
  int Compare(const TreeView& view, const u8* a, u32 aLength, const u8* b, u32 bLength) const;
  // Whether the current key satisfies the start side (lower going
  // forward) or the end side of the bound.
  bool SatisfiesLower(const TreeView& view, const NxTreeBounds& bounds) const;
  bool SatisfiesUpper(const TreeView& view, const NxTreeBounds& bounds) const;
  bool SatisfiesStart(const TreeView& view, const NxTreeBounds& b) const {
    return dir_ > 0 ? SatisfiesLower(view, b) : SatisfiesUpper(view, b);
  }
  bool SatisfiesEnd(const TreeView& view, const NxTreeBounds& b) const {
    return dir_ > 0 ? SatisfiesUpper(view, b) : SatisfiesLower(view, b);
  }
  int Step(int by);
  int Place(const TreeView& view, const NxTreeBounds& bounds);
  int Settle(const TreeView& view, const NxTreeBounds& bounds);
  // The entry under the inner cursor against the filter; 1 for a hit.
  int Test(int t, int b, const TreeView& view, NxQTree* t1);
  bool DeliveredEarlier(int t, int b, const TreeView& view);
  // For an index over a collection's elements: whether an entry of the
  // object before the one under the cursor, in the walk's fixed order,
  // is claimed by a bound of the tree.
  bool EarlierEntryOfObject(int t, int b, const TreeView& view);
  // Whether an entry of the same object with the current key lies just
  // before the cursor's in index order (equal keys order by object).
  bool EqualEntryBefore(const TreeView& view);
  // Onto the first of the object's entries with the current key, where a
  // walk delivers it: a search may land on another.
  void ToFirstEqualEntry(const TreeView& view);
  // Whether the bound (position j of the tree's order) claims the key.
  bool Claims(int t, int j, const TreeView& view, const std::string& key);
  bool InBound(const TreeView& view, const NxTreeBounds& bounds, const u8* key, u32 length) const;
  bool Holds(NxQTree* e, const u8* key, u32 length);
  // The condition on the object under the cursor, as its transaction sees it.
  bool HoldsOnObject(NxQTree* e);
  int OtherTree(int u, TreeView& view);
  int AfterStep();
  void TraceBound(int b, const TreeView& view, const NxTreeBounds& bounds, NxQTree* t1);
  void AppendBound(NxString& out, const TreeView& view, const u8* key, u32 length, NxCmpOp op) const;

  NxLocalBucket* home_;
  NxTransactionResource* resource_;
  NxLocalBucketCru* cursor_;
  NxFilterData* filter_;
  NxQListEntry& entry_;
  u16 matchMode_;
  NxQProgress* progress_;
  NxQFilterStatistic* statistic_;
  NxBase* base_;
  NxReleaseEvery release_;
  int trace_;
  int dir_ = 1;
  int warning_ = 0;
  NxRef ref_;
  u32 keyLength_ = 0;
  u32 position_ = 0;
  u32 total_ = 0;
  short percent_ = -1;
  // Cursors on the earlier trees' indexes, for the objects' keys there.
  std::vector<NxLocalBucketCru*> others_;
  std::vector<NxLocalBucket*> otherBuckets_;

 public:
  ~FilterWalk() {
    for (size_t i = 0; i < others_.size(); ++i) {
      if (others_[i] != nullptr) (void)otherBuckets_[i]->DeletePositionSpec(others_[i]);
    }
  }
};

// The bucket, index and service of tree t; without index trees the
// cursor's own index.
int FilterWalk::ViewOf(int t, TreeView& view) const {
  view = TreeView();
  view.args = filter_->GetIdxTreeArgs(t);
  if (view.args != nullptr) {
    view.bucket = dynamic_cast<NxLocalBucket*>(view.args->bucket);
    if (view.bucket == nullptr) view.bucket = home_;
    view.indexId = view.args->indexId;
    view.bounds = static_cast<int>(view.args->GetNumRanges());
  } else {
    view.bucket = filter_->bucket != nullptr ? filter_->bucket : home_;
    view.indexId = cursor_->logicalIndexId;
  }
  const NxBkIdxSpecEntry* entry = nullptr;
  view.spec = view.bucket->GetIndexSpec(view.indexId, entry, 1);
  view.service = Positional(view.spec);
  view.perElement = view.bucket->IndexOverCollection(view.indexId);
  return view.spec == nullptr || view.service == nullptr ? ERR_NX_INDEX_SPEC_INVALID : 0;
}

int FilterWalk::OpenTree(int t, TreeView& view) {
  const int viewed = ViewOf(t, view);
  if (viewed < 0) return viewed;
  if (filter_->inner != nullptr && (filter_->inner->logicalIndexId != view.indexId ||
                                    (filter_->inner->bucket != nullptr && filter_->inner->bucket != view.bucket))) {
    filter_->DropInner();
  }
  filter_->bucket = view.bucket;
  if (filter_->inner == nullptr) {
    int rc = 0;
    filter_->inner = nxbucket::NewLocalCursor(view.bucket, resource_, view.indexId, rc);
    if (filter_->inner == nullptr) return rc;
  }
  if (filter_->indexStatus == nullptr || filter_->indexStatus->comparedLength == 0) {
    NxIndexStatus* status = nullptr;
    int rc = view.service->GetStatus(view.spec, NxIndexStatus::NxIS_FILTER, status, nullptr);
    auto* figures = dynamic_cast<NxIndexFilterData*>(status);
    if (rc >= 0 && figures != nullptr) {
      if (filter_->indexStatus != nullptr) {
        figures->currentTree = filter_->indexStatus->currentTree;
        figures->currentBound = filter_->indexStatus->currentBound;
        delete filter_->indexStatus;
      }
      filter_->indexStatus = figures;
      status = nullptr;
      figures->comparedLength = figures->wholeKeyLength != 0 ? figures->wholeKeyLength : figures->maxKeyLength;
      if (view.args != nullptr) figures->keyType = static_cast<u8>(view.args->typeId);
      if (view.args != nullptr) figures->treeFlags = view.args->flags;
    }
    delete status;
    if (filter_->indexStatus == nullptr) {
      filter_->indexStatus = new (std::nothrow) NxIndexFilterData();
      if (filter_->indexStatus == nullptr) return ERR_NX_MEMORY;
    }
  }
  u16 longest = filter_->indexStatus->maxKeyLength;
  if (longest == 0 || longest == 0xFFFF) longest = view.bucket->GetMaxKeyLength(view.indexId);
  if (longest < NxIdxBounds::kMaxKeyLength) longest = NxIdxBounds::kMaxKeyLength;
  // Room for an entry's key and for an object id's stored form.
  const int rc = filter_->ReserveKeyBuffer(static_cast<u16>(longest + 16));
  if (rc < 0) return rc;
  return OrderBounds(t, view);
}

int FilterWalk::GetBound(const TreeView& view, int k, NxTreeBounds& bounds) const {
  bounds = NxTreeBounds();
  if (view.args == nullptr) return 0;  // the whole index
  return view.args->Get(k, bounds);
}

int FilterWalk::Compare(const TreeView& view, const u8* a, u32 aLength, const u8* b, u32 bLength) const {
  NxSimpleIndexDataStream first(0, a, aLength);
  NxSimpleIndexDataStream second(0, b, bLength);
  return view.service->CompareKeys(view.spec, &first, &second);
}

int FilterWalk::OrderBounds(int t, TreeView& view) { return filter_->OrderBounds(t, view.spec); }

bool FilterWalk::SatisfiesLower(const TreeView& view, const NxTreeBounds& bounds) const {
  if (bounds.lowerKey == nullptr) return true;
  const int c = Compare(view, filter_->keyBuffer, keyLength_, bounds.lowerKey, bounds.lowerKeyLength);
  return c > 0 || (c == 0 && (bounds.lowerOperator & NxCMP_EQ) != 0);
}

bool FilterWalk::SatisfiesUpper(const TreeView& view, const NxTreeBounds& bounds) const {
  if (bounds.upperKey == nullptr) return true;
  const int c = Compare(view, filter_->keyBuffer, keyLength_, bounds.upperKey, bounds.upperKeyLength);
  return c < 0 || (c == 0 && (bounds.upperOperator & NxCMP_EQ) != 0);
}

int FilterWalk::Step(int by) {
  NxRef ref;
  u32 length = filter_->keyBufferSize;
  const int rc = filter_->bucket->SeekRd(filter_->inner, by, NxCURRENT, ref, &length, filter_->keyBuffer, 0, NxSORT_FORWARD);
  if (rc >= 0) {
    ref_ = ref;
    keyLength_ = length;
  }
  return rc;
}

// The inner cursor onto the first entry of the bound in the walk's
// direction. The index's search lands near the start key; the settling
// steps make the landing exact whatever the service does with equal keys.
int FilterWalk::Place(const TreeView& view, const NxTreeBounds& bounds) {
  const u8* start = dir_ > 0 ? bounds.lowerKey : bounds.upperKey;
  const u32 length = dir_ > 0 ? bounds.lowerKeyLength : bounds.upperKeyLength;
  NxRef ref;
  u32 keyLength = filter_->keyBufferSize;
  if (start == nullptr) {
    const int rc = filter_->bucket->SeekRd(filter_->inner, 0, dir_ > 0 ? NxSTART : NxEND, ref, &keyLength,
                                 filter_->keyBuffer, 0, NxSORT_FORWARD);
    if (rc < 0) return rc;
    ref_ = ref;
    keyLength_ = keyLength;
    return 0;
  }
  NxIndexSearchSpec search;
  search.rawKey = start;
  search.rawLength = std::min<u32>(length, filter_->keyBufferSize);
  int rc = view.service->SearchKey(view.spec, filter_->inner, &search, ref);
  if (rc < 0 && rc != ERR_NX_KEY_NOT_FOUND && rc != ERR_NX_RANGE) return rc;
  rc = Step(0);
  if (rc < 0) rc = Step(dir_);
  if (rc < 0) {
    // Nothing beside the landing: the index's end in the walk's direction.
    rc = filter_->bucket->SeekRd(filter_->inner, 0, dir_ > 0 ? NxEND : NxSTART, ref, &keyLength, filter_->keyBuffer, 0,
                       NxSORT_FORWARD);
    if (rc < 0) return rc;
    ref_ = ref;
    keyLength_ = keyLength;
  }
  return Settle(view, bounds);
}

int FilterWalk::Settle(const TreeView& view, const NxTreeBounds& bounds) {
  while (!SatisfiesStart(view, bounds)) {
    const int rc = Step(dir_);
    if (rc < 0) return rc;
  }
  // Back over the entries before the landing that also belong.
  for (;;) {
    const NxRef here = ref_;
    const u32 hereLength = keyLength_;
    int rc = Step(-dir_);
    if (rc == ERR_NX_RANGE) {
      ref_ = here;
      keyLength_ = hereLength;
      (void)Step(0);
      return 0;
    }
    if (rc < 0) return rc;
    if (!SatisfiesStart(view, bounds)) return Step(dir_);
  }
}

// Whether a key lies in the bound.
bool FilterWalk::InBound(const TreeView& view, const NxTreeBounds& bounds, const u8* key, u32 length) const {
  return KeyInBound(view.spec, bounds, key, length);
}

// The condition on the key, else (the key cannot tell) on the object.
bool FilterWalk::Holds(NxQTree* e, const u8* key, u32 length) {
  if (e == nullptr) return true;
  NxQTXCmpArgs onKey(key, length);
  onKey.base = base_;
  int code = 0;
  const int holds = e->Compare(&onKey, code);
  if (code != WRN_NX_UNCOMPARABLE && code != WRN_NX_UNCOMPARED) return code >= 0 && holds != 0;
  return HoldsOnObject(e);
}

bool FilterWalk::HoldsOnObject(NxQTree* e) {
  NxMgr* objects = base_ != nullptr ? base_->GetNxMgr() : nullptr;
  if (objects == nullptr) return false;
  NxQTBufCmpArgs onObject(base_, ref_);
  int err = 0;
  return objects->CompareObject(resource_, e, &onObject, nullptr, nullptr, err, nullptr) != 0 && err >= 0;
}

// An object is delivered at the first bound, in the walk's fixed order,
// whose range holds its key and whose condition it satisfies: a bound
// before this one that claims it has delivered it (or the object does not
// match at all).
bool FilterWalk::DeliveredEarlier(int t, int b, const TreeView& view) {
  if (view.perElement) {
    if (EarlierEntryOfObject(t, b, view)) return true;
  } else {
    const std::string key(reinterpret_cast<const char*>(filter_->keyBuffer), keyLength_);
    for (int j = 0; j < b; ++j) {
      if (Claims(t, j, view, key)) return true;
    }
  }
  // An earlier tree claims the object when one of its keys there lies in
  // a bound and satisfies the bound's condition, as that tree's walk
  // would have delivered it. The keys are those last indexed for the
  // object, so the transaction's own stores count; without them the
  // bounds' conditions are tested on the object.
  for (int u = 0; u < t; ++u) {
    TreeView other;
    if (OtherTree(u, other) < 0) continue;
    if (filter_->OrderBounds(u, other.spec) < 0) continue;
    std::vector<std::string> keys;
    const bool keyed = other.bucket->JoinBucketCrusKeys(resource_, others_[static_cast<size_t>(u)], ref_, keys) >= 0;
    for (int j = 0; j < other.bounds; ++j) {
      if (!keyed) {
        NxQTree* condition = filter_->BoundElement(u, BoundOf(u, j));
        if (condition != nullptr && HoldsOnObject(condition)) return true;
        continue;
      }
      for (const std::string& key : keys) {
        if (Claims(u, j, other, key)) return true;
      }
    }
  }
  return false;
}

bool FilterWalk::Claims(int t, int j, const TreeView& view, const std::string& key) {
  NxTreeBounds bounds;
  const int k = BoundOf(t, j);
  if (GetBound(view, k, bounds) != 0) return false;
  const auto* bytes = reinterpret_cast<const u8*>(key.data());
  const u32 length = static_cast<u32>(key.size());
  return InBound(view, bounds, bytes, length) && Holds(filter_->BoundElement(t, k), bytes, length);
}

bool FilterWalk::EarlierEntryOfObject(int t, int b, const TreeView& view) {
  std::vector<std::string> keys;
  // Keys that cannot be computed leave the entry to the test it passed.
  if (view.bucket->JoinBucketCrusKeys(resource_, filter_->inner, ref_, keys) < 0) return false;
  const std::string here(reinterpret_cast<const char*>(filter_->keyBuffer), keyLength_);
  int equal = 0;
  for (const std::string& key : keys) {
    for (int j = 0; j < b; ++j) {
      if (Claims(t, j, view, key)) return true;
    }
    const int c = Compare(view, reinterpret_cast<const u8*>(key.data()), static_cast<u32>(key.size()),
                          filter_->keyBuffer, keyLength_);
    if (c < 0 && Claims(t, b, view, key)) return true;
    if (c == 0) ++equal;
  }
  return equal > 1 && EqualEntryBefore(view);
}

bool FilterWalk::EqualEntryBefore(const TreeView& view) {
  const NxRef here = ref_;
  const std::string key(reinterpret_cast<const char*>(filter_->keyBuffer), keyLength_);
  const auto* bytes = reinterpret_cast<const u8*>(key.data());
  const u32 length = static_cast<u32>(key.size());
  bool found = false;
  int moved = 0;
  while (!found) {
    if (Step(-1) < 0) break;
    ++moved;
    if (Compare(view, filter_->keyBuffer, keyLength_, bytes, length) != 0) break;
    found = ref_.oid == here.oid;
  }
  // Back onto the entry the walk stands on.
  if (moved > 0) (void)Step(moved);
  if (ref_.oid != here.oid || keyLength_ != length || std::memcmp(filter_->keyBuffer, bytes, length) != 0) {
    ref_ = here;
    std::memcpy(filter_->keyBuffer, bytes, length);
    keyLength_ = length;
  }
  return found;
}

void FilterWalk::ToFirstEqualEntry(const TreeView& view) {
  if (Step(0) < 0) return;
  while (EqualEntryBefore(view)) {
    if (Step(-1) < 0) return;
  }
}

// Tree u's view with a cursor on its index for the key computations.
int FilterWalk::OtherTree(int u, TreeView& view) {
  if (filter_->GetIdxTreeArgs(u) == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  const int viewed = ViewOf(u, view);
  if (viewed < 0) return viewed;
  const size_t at = static_cast<size_t>(u);
  if (others_.size() <= at) {
    others_.resize(at + 1, nullptr);
    otherBuckets_.resize(at + 1, nullptr);
  }
  if (others_[at] == nullptr) {
    int rc = 0;
    others_[at] = nxbucket::NewLocalCursor(view.bucket, resource_, view.indexId, rc);
    otherBuckets_[at] = view.bucket;
    if (others_[at] == nullptr) return rc;
  }
  return 0;
}

int FilterWalk::Test(int t, int b, const TreeView& view, NxQTree* t1) {
  if (!ref_.IsValid()) return 0;
  if (filter_->derived != nullptr && filter_->IsDerivedFrom(ref_) == 0) return 0;
  NxQSortValue* kept = entry_.sortValues;
  entry_.ref = ref_;
  entry_.SetVerified(true);
  int err = 0;
  u16 hit = filter_->match(resource_, t1, nullptr, t1, entry_, filter_->keyBuffer, keyLength_, err, matchMode_);
  if (hit != 0 && (b > 0 || t > 0 || view.perElement) && DeliveredEarlier(t, b, view)) hit = 0;
  if (trace_ > 49) {
    if (smp_io* console = GetConsole()) {
      *console << "Compare : " << ref_.oid.L << "#" << ref_.oid.B << "; -> " << (hit != 0 ? "" : "no ")
               << "match with " << err << "\n";
    }
  }
  if (hit == 0 && entry_.sortValues != kept && kept == nullptr) entry_.FreeSortValues();
  if (err < 0) return err;
  if (err > 0 && warning_ == 0) warning_ = err;
  if (statistic_ != nullptr) {
    ++statistic_->compares;
    if (hit != 0) {
      ++statistic_->hits;
      if (!entry_.IsVerified()) ++statistic_->unverifiedHits;
    }
  }
  return hit != 0 ? 1 : 0;
}

int FilterWalk::AfterStep() {
  bool stop = false;
  if (progress_ != nullptr) {
    stop = progress_->SetProgressOfCascade() != 0;
  } else if (total_ != 0) {
    position_ = static_cast<u32>(static_cast<int>(position_) + dir_);
    const u32 at = std::min<u32>(100, static_cast<u32>(static_cast<u64>(position_) * 100 / total_));
    if (static_cast<short>(at) != percent_) {
      percent_ = static_cast<short>(at);
      NxExcept* except = base_ != nullptr ? base_->GetExcept() : nullptr;
      if (except != nullptr && except->ActionPending(percent_) != 0) stop = true;
    }
  }
  if (NIXO_Service_hasStopped() != 0) stop = true;
  if (release_.Step() && base_ != nullptr) {
    NxThreadMgr* root = NxRoot::ThreadMgr();
    (void)_ReleaseControlTemporary(base_->GetThreadMgr(), root != nullptr && root->HasOneCS() ? root : nullptr,
                                   resource_, "NxLocalBucket::_FilteredSeek");
  }
  return stop ? ERR_NX_BREAK : 0;
}

void FilterWalk::AppendBound(NxString& out, const TreeView& view, const u8* key, u32 length, NxCmpOp op) const {
  NxIndexMP* path = nullptr;
  (void)view.bucket->GetIndexMP(path, view.indexId, 0);
  PrintXBound(base_ != nullptr ? base_->GetTypeMgr() : nullptr, view.spec, path, key, length, op, out);
}

void FilterWalk::TraceBound(int b, const TreeView& view, const NxTreeBounds& bounds, NxQTree* t1) {
  smp_io* console = GetConsole();
  if (console == nullptr) return;
  NxString text;
  PrintTree(text, t1);
  *console << "Precondition of boundary " << b << " :\n" << (t1 != nullptr ? Text(text) : "<nil>") << "\n";
  NxIndexMP* path = nullptr;
  (void)view.bucket->GetIndexMP(path, view.indexId, 0);
  *console << "using index : " << (path != nullptr ? Text(path->GetIndexName()) : "");
  if (path != nullptr && NxString(DEFINDEXNAME) != path->GetServiceName()) {
    *console << "(" << Text(path->GetServiceName()) << ")";
  }
  NxMetaPersClass* cls = path != nullptr ? path->GetPersClass() : nullptr;
  *console << " of class " << (cls != nullptr ? Text(cls->GetTypeName()) : "") << "\n";
  NxString start, end;
  const bool forward = dir_ > 0;
  AppendBound(start, view, forward ? bounds.lowerKey : bounds.upperKey,
              forward ? bounds.lowerKeyLength : bounds.upperKeyLength,
              forward ? bounds.lowerOperator : bounds.upperOperator);
  AppendBound(end, view, forward ? bounds.upperKey : bounds.lowerKey,
              forward ? bounds.upperKeyLength : bounds.lowerKeyLength,
              forward ? bounds.upperOperator : bounds.lowerOperator);
  *console << "start bound : " << Text(start) << "\n" << "end bound   : " << Text(end) << "\n";
}

int FilterWalk::Run(int count, NxSeekMode mode, u16 skipCopy) {
  const int trees = Trees();
  NxIndexFilterData* status = filter_->indexStatus;
  int t = status != nullptr ? status->currentTree : -2;
  int b = status != nullptr ? status->currentBound : -2;
  const int savedTree = t;
  const int savedBound = b;
  bool restart = true;
  int firstStep = 0;
  int need = 0;
  switch (mode) {
    case NxSTART:
      if (count < 0) return ERR_NX_RANGE;
      need = count + 1;
      dir_ = 1;
      t = 0;
      b = 0;
      break;
    case NxEND:
      if (count > 0) return ERR_NX_RANGE;
      need = 1 - count;
      dir_ = -1;
      t = trees - 1;
      b = -1;  // the last bound, once known
      break;
    default:
      if (t >= 0 && filter_->inner != nullptr && b >= 0) {
        dir_ = count < 0 ? -1 : 1;
        need = count == 0 ? 1 : (count < 0 ? -count : count);
        restart = false;
        firstStep = count == 0 ? 0 : dir_;
      } else {
        if (count < 0) return ERR_NX_RANGE;
        need = count == 0 ? 1 : count;
        dir_ = 1;
        t = 0;
        b = 0;
      }
      break;
  }
  total_ = cursor_->entryCount;
  position_ = mode == NxEND ? total_ : (mode == NxSTART ? 0 : cursor_->positionNumber);

  // A copy of the inner cursor puts the walk back after a failed seek.
  NxLocalBucketCru* saved = nullptr;
  NxLocalBucket* savedBucket = filter_->inner != nullptr ? filter_->inner->bucket : nullptr;
  if (skipCopy == 0 && filter_->inner != nullptr && savedBucket != nullptr) {
    int rc = 0;
    saved = nxbucket::NewLocalCursor(savedBucket, resource_, filter_->inner->logicalIndexId, rc);
    if (saved != nullptr && savedBucket->AssignPositionSpec(resource_, saved, filter_->inner) < 0) {
      (void)savedBucket->DeletePositionSpec(saved);
      saved = nullptr;
    }
  }

  int rc = 0;
  bool found = false;
  const bool resumed = !restart;
  bool counting = false;
  for (; rc >= 0 && !found && t >= 0 && t < trees; t += dir_) {
    TreeView view;
    rc = OpenTree(t, view);
    if (rc < 0) break;
    if (b < 0 || b >= view.bounds) b = dir_ > 0 ? 0 : view.bounds - 1;
    for (; rc >= 0 && !found && b >= 0 && b < view.bounds; b += dir_) {
      NxTreeBounds bounds;
      rc = GetBound(view, BoundOf(t, b), bounds);
      if (rc != 0) break;
      // The statistic counts a whole scan: it starts with the scan's first
      // bound, not again with every seek that goes on from a resume point.
      if (statistic_ != nullptr && b == 0 && !resumed && !counting) {
        statistic_->Init(total_, &bounds, base_ != nullptr ? base_->GetTypeMgr() : nullptr, 0, 0);
        counting = true;
      }
      NxQTree* t1 = view.args != nullptr ? filter_->BoundElement(t, BoundOf(t, b)) : nullptr;
      if (restart && trace_ > 3) TraceBound(b, view, bounds, t1);
      const bool placed = restart;
      if (!restart && view.perElement) ToFirstEqualEntry(view);
      int at = restart ? Place(view, bounds) : Step(firstStep);
      if (!restart && at < 0 && firstStep == 0) at = Step(dir_);  // the entry went: the next one
      restart = true;
      if (at == ERR_NX_RANGE) {
        if (placed && trace_ > 3) {
          if (smp_io* console = GetConsole()) *console << "--> no possible match\n";
        }
        continue;
      }
      rc = at;
      while (rc >= 0) {
        if (!SatisfiesEnd(view, bounds)) break;
        const int hit = Test(t, b, view, t1);
        if (hit < 0) {
          rc = hit;
          break;
        }
        if (hit > 0 && --need == 0) {
          found = true;
          break;
        }
        rc = Step(dir_);
        if (rc == ERR_NX_RANGE) {
          rc = 0;
          break;
        }
        if (rc >= 0) rc = AfterStep();
      }
      if (found) break;
    }
    if (found) break;
    b = -1;
  }

  if (found) {
    if (filter_->indexStatus == nullptr) {
      rc = ERR_NX_ILLEGAL_USE;
    } else {
      filter_->indexStatus->currentTree = t;
      filter_->indexStatus->currentBound = b;
      cursor_->positionNumber = position_;
      if (saved != nullptr) (void)savedBucket->DeletePositionSpec(saved);
      return warning_;
    }
  }
  // Back where the seek started.
  if (saved != nullptr) {
    filter_->DropInner();
    filter_->inner = saved;
    filter_->bucket = savedBucket;
  }
  if (filter_->indexStatus != nullptr) {
    filter_->indexStatus->currentTree = savedTree;
    filter_->indexStatus->currentBound = savedBound;
  }
  if (progress_ == nullptr && total_ != 0) {
    const short last = dir_ > 0 ? 100 : 0;
    NxExcept* except = base_ != nullptr ? base_->GetExcept() : nullptr;
    if (last != percent_ && except != nullptr) (void)except->ActionPending(last);  // the end is reported, not asked
  }
  entry_.ref = NxRef();
  return rc < 0 ? rc : ERR_NX_RANGE;
}

}  // namespace

int NxLocalBucket::_FilteredSeek(NxTransactionResource* resource, NxBucketCru* cursor, int count, NxSeekMode mode,
                                 NxQListEntry& entry, int*, int*, u16 matchMode, u16 skipCopy, NxQProgress* progress,
                                 NxQFilterStatistic* statistic) {
  NxLocalBucketCru* local = LocalCursor(cursor);
  NxFilterData* filter = local != nullptr && local->filter != nullptr ? local->filter->cast2NxFilterData() : nullptr;
  if (filter == nullptr || filter->tree == nullptr) return ERR_NX_ILLEGAL_USE;
  if (filter->tree->cast2NxFalseElem() != nullptr) return ERR_NX_RANGE;
  FilterWalk walk(this, Resource(resource), local, filter, entry, matchMode, progress, statistic);
  return walk.Run(count, mode, skipCopy);
}

int NxLocalBucket::FilteredSeek(NxTransactionResource* resource, NxBucketCru* cursor, int count, NxSeekMode mode,
                                NxRef& ref) {
  NxLocalBucketCru* local = LocalCursor(cursor);
  NxBaseFilterData* any = local != nullptr ? local->filter : nullptr;
  NxFilterData* filter = any != nullptr ? any->cast2NxFilterData() : nullptr;
  if (filter == nullptr || filter->tree == nullptr) {
    if (any != nullptr && any->cast2NxSelectRangeData() != nullptr) {
      ref.oid = NxObjId();
      ref.D = 0;
    }
    return ERR_NX_ILLEGAL_USE;
  }
  if (filter->tree->cast2NxFalseElem() != nullptr) return ERR_NX_RANGE;
  NxQListEntry entry;
  entry.SetVerified(true);
  const int rc = _FilteredSeek(resource, cursor, count, mode, entry, nullptr, nullptr, 1, 0, nullptr, nullptr);
  if (rc >= 0) {
    ref = entry.ref;
  } else {
    ref.oid = NxObjId();
    ref.D = 0;
  }
  entry.FreeSortValues();
  return rc;
}
