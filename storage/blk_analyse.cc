// Analysis of a block file: the cluster map, the free-store, record and
// conflict phases, and the leak search.
#include "inc/internal/nxblkanalyse.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "inc/internal/nxsec.h"
#include "inc/internal/nxsecerr.h"
#include "inc/nxsynch.h"
#include "inc/nxthread.h"
#include "inc/tools/nxhooks.h"
#include "storage/blk_handle.h"
#include "storage/blk_record.h"

// Result of SortInsert when the caller asks for unique starts and the start is already in the
// list.
#define BLK_ANA_DUPLICATE (-506)

namespace {

constexpr u32 kErrorLimit = 100;
// Negative, so that a requested stop leaves the phases the same way as an error and Analyse skips
// what would follow.
constexpr int kStopped = -2000;

// Holds the critical section for one scope, on early returns too. A null lock is allowed and does
// nothing. Copying is off because a copy would end the section twice.
class LockGuard {
 public:
  explicit LockGuard(NxMTObj* lock) : lock_(lock) {
    if (lock_ != nullptr) lock_->BeginCriticalSection();
  }
  ~LockGuard() {
    if (lock_ != nullptr) lock_->EndCriticalSection();
  }
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;

 private:
  NxMTObj* lock_;
};

NxIOCallback* CallbackOf(blkh_t* h) { return h->tbh->GetIOCallback(); }

// Gives the answer of the callback, or 0 when the storage file has none.
int Inform(blkh_t* h, int code, const char* text, const char* detail) {
  NxIOCallback* callback = CallbackOf(h);
  return callback != nullptr ? callback->Information(code, text, detail) : 0;
}

// Progress of a walk over `total` clusters; -2000 when asked to stop.
class Progress {
 public:
  // A total of 0 is raised to 1 because Step divides by it.
  Progress(blkh_t* h, u32 total, u32 every) : h_(h), total_(std::max<u32>(total, 1)), every_(every) {}
  int Step(u32 done) {
    const int percent = static_cast<int>(static_cast<u64>(done) * 100 / total_);
    // Goes on when the percentage changes or at the every_-th call within one percentage, so a
    // stop request is also noticed in a large file where one percent takes very many steps. The
    // first call gets through because last_ starts at -1.
    if (percent == last_ && ++count_ < every_) return 0;
    last_ = percent;
    count_ = 0;
    NxIOCallback* callback = CallbackOf(h_);
    if (callback != nullptr && callback->ActionPending(percent) != 0) return kStopped;
    return NIXO_Service_hasStopped() != 0 ? kStopped : 0;
  }
  void End() {
    NxIOCallback* callback = CallbackOf(h_);
    if (callback != nullptr) (void)callback->ActionPending(100);  // the end is only reported
  }

 private:
  blkh_t* h_;
  u32 total_;
  u32 every_;
  int last_ = -1;
  u32 count_ = 0;
};

// Enters nodes and free entries into the map.
class FSPAnalyseWalker : public FreeStoreWalker {
 public:
  // First pass over the free store: marks nodes and free areas in the map of the analysis and
  // counts them. The handlers return 0 even for damage, which becomes a finding instead of an
  // error.
  FSPAnalyseWalker(blkh_t* blkhIn, BlkAnalyseObj& analysisIn)
      : FreeStoreWalker(blkhIn, analysisIn.context), analysis(analysisIn) {}

  int HandleReadError(u32 node, int error, u32& next) override {
    char text[128];
    std::snprintf(text, sizeof text, "corrupted free store management record; (%d) blk_id: %u",
                  error, node);
    (void)Inform(blkh, NxSecMapErrorCodes(error), text, "HandleReadError");  // answer not used
    const bool damaged = error == SEC_ERR_FREE_STORE_CHECKSUM || error == SEC_ERR_HEADER_CHECKSUM;
    // The clusters of an unreadable node are marked too; otherwise SearchLeaks would report them
    // as leaked.
    Enter(node, blkh->nodeClusters, damaged ? BLK_ANA_NODE_CHECKSUM : BLK_ANA_NODE_UNREADABLE,
          node);
    analysis.options |= BLK_ANA_OPT_FSP_DAMAGED;
    ++analysis.nodes;
    next = 0;
    return 0;
  }
  int HandleFreeNodeCycle(u32 node, int spare, u32 low, u32 high) override {
    char text[128];
    if (spare != 0) {
      std::snprintf(text, sizeof text, "free node cycle (%d) blk_id: %u, (stacked node)",
                    SEC_ERR_FREE_STORE_337, node);
    } else if (low < 64) {
      std::snprintf(text, sizeof text, "free node cycle (%d) blk_id: %u, (direct node [%u])",
                    SEC_ERR_FREE_STORE_337, node, low);
    } else {
      std::snprintf(text, sizeof text, "free node cycle (%d) blk_id: %u, (indirect node [%u:%u])",
                    SEC_ERR_FREE_STORE_337, node, low, high);
    }
    (void)Inform(blkh, NxSecMapErrorCodes(SEC_ERR_FREE_STORE_337), text, "HandleFreeNodeCycle");
    Enter(node, blkh->nodeClusters, BLK_ANA_NODE_CYCLE, low);
    ++analysis.cycles;
    return 0;
  }
  int HandleInternalNode(u32 node, int spare, u32, u32 previous, u32 count, u32 low,
                         u32) override {
    Enter(node, blkh->nodeClusters, BLK_ANA_NODE, node);
    ++analysis.nodes;
    // Counted only for nodes that are not spare, have a predecessor and lie at low 64 or above,
    // the same border that separates direct from indirect nodes in the cycle message.
    if (spare == 0 && low >= 64 && previous != 0) analysis.intervalEntries += count;
    return 0;
  }
  int HandleFreeNode(u32 cluster, u32 size, int, u32 node, int) override {
    Enter(cluster, size, BLK_ANA_FREE, node);
    ++analysis.freeEntries;
    analysis.freeClusters += size;
    return 0;
  }

 private:
  // An area outside the map is itself a defect of the free store.
  void Enter(u32 start, u32 count, u32 kind, u32 owner) {
    // The finding passes to the list of findings, which deletes it. Besides an area outside the
    // map, InsertRecord also refuses a free-store area once records have been entered.
    if (analysis.manager->InsertRecord(start, count, kind, owner, analysis) < 0) {
      analysis.options |= BLK_ANA_OPT_FSP_DAMAGED;
      (void)analysis.AppendItem(new BlkAnalyseFsmDefect(start, count, kind | BLK_ANA_UNREADABLE,
                                                        owner));
    }
  }
  BlkAnalyseObj& analysis;
};

// The conflicts of the findings, in start order.
std::vector<BlkAnalyseConflict*> ConflictsOf(const BlkAnaList& list) {
  // Causes are left out because they may answer the conflict cast as well. The pointers still
  // belong to the list and are valid only until it is cleared.
  std::vector<BlkAnalyseConflict*> out;
  for (u32 i = 0; i < list.Num(); ++i) {
    BlkAnalyseConflict* c = list.At(i)->cast2BlkAnalyseConflict();
    if (c != nullptr && c->cast2BlkAnalyseCause() == nullptr) out.push_back(c);
  }
  return out;
}

// Adds a cause unless one of the same start and first extra field exists.
void AddCause(BlkAnaList& causes, BlkAnalyseCause* cause) {
  // Takes ownership of cause: it goes into the list or is deleted here, so the caller must not use
  // it afterwards.
  for (u32 i = 0; i < causes.Num(); ++i) {
    BlkAnalyseCause* other = causes.At(i)->cast2BlkAnalyseCause();
    if (other != nullptr && other->start == cause->start &&
        other->otherStart == cause->otherStart) {
      delete cause;
      return;
    }
  }
  u32 index = 0;
  (void)causes.SortInsert(cause, index, false);  // equal starts are allowed
}

// Finds the owners of conflicts among the free store.
class FSPConflictWalker : public FreeStoreWalker {
 public:
  // The conflicts and causes are held by reference and must outlive the walker.
  FSPConflictWalker(blkh_t* blkhIn, BlkAnalyseObj& analysisIn,
                    const std::vector<BlkAnalyseConflict*>& conflictsIn, BlkAnaList& causesIn)
      : FreeStoreWalker(blkhIn, analysisIn.context),
        analysis(analysisIn),
        conflicts(conflictsIn),
        causes(causesIn) {}

  // Reports and counts nothing; this pass only looks for owners.
  int HandleReadError(u32, int, u32& next) override {
    next = 0;
    return 0;
  }
  int HandleInternalNode(u32 node, int, u32, u32, u32, u32, u32) override {
    BlkAnalyseItem area(node, blkh->nodeClusters, BLK_ANA_NODE);
    for (BlkAnalyseConflict* c : conflicts) {
      if (!c->Overlaps(area)) continue;
      ++analysis.conflictsMet;
      c->AddOwner(node);
      // The node is the start and the conflict the other area, so a node that touches two
      // conflicts gets one cause for each.
      AddCause(causes, new BlkAnalyseCause(node, blkh->nodeClusters, BLK_ANA_NODE, c->start,
                                           c->count));
    }
    return 0;
  }
  int HandleFreeNode(u32 cluster, u32 size, int, u32 node, int) override {
    BlkAnalyseItem area(cluster, size, BLK_ANA_FREE);
    for (BlkAnalyseConflict* c : conflicts) {
      if (!c->Overlaps(area)) continue;
      ++analysis.conflictsMet;
      c->AddOwner(node);
      // Here the free area, not the conflict, fills the other fields. AddCause compares node and
      // area start, so an area that touches two conflicts leaves a single cause, while both
      // conflicts still get the node as owner.
      AddCause(causes, new BlkAnalyseCause(node, 0, 0x122u, cluster, size));
    }
    return 0;
  }

 private:
  BlkAnalyseObj& analysis;
  const std::vector<BlkAnalyseConflict*>& conflicts;
  BlkAnaList& causes;
};

// Whether cluster `pos` carries a header of its own number of `kind`.
bool HeadAt(blkh_t* h, NxTransactionContext* ctx, u32 pos, rechead& head) {
  // The kind is not tested here: the caller reads it from head, which counts only when the result
  // is true.
  std::vector<u8> buffer(h->clusterSize);
  return _blkrhdrd(h, ctx, pos, buffer.data(), head) == 0;
}

}  // namespace

BlkAnalyseItem::~BlkAnalyseItem() = default;
// The base answers null to every cast, so code that walks a mixed list can ask an item for its
// type and test the result.
BlkAnalyseFree* BlkAnalyseItem::cast2BlkAnalyseFree() { return nullptr; }
BlkAnalyseMergeable* BlkAnalyseItem::cast2BlkAnalyseMergeable() { return nullptr; }
BlkAnalyseConflict* BlkAnalyseItem::cast2BlkAnalyseConflict() { return nullptr; }
BlkAnalyseLeak* BlkAnalyseItem::cast2BlkAnalyseLeak() { return nullptr; }
BlkAnalyseCause* BlkAnalyseItem::cast2BlkAnalyseCause() { return nullptr; }
BlkAnalyseFsmDefect* BlkAnalyseItem::cast2BlkAnalyseFsmDefect() { return nullptr; }

// Despite the operator this is a three-way comparison by start alone: 1, 0 or -1. Start 5 against
// 9 gives -1; count and kind play no part.
int BlkAnalyseItem::operator!=(const BlkAnalyseItem& other) const {
  if (start > other.start) return 1;
  return start < other.start ? -1 : 0;
}

// Compares half-open ranges, with an empty area taken as one cluster. 10 with count 5 does not
// overlap 15 with count 2, as 15 < 15 fails. The ends are 64 bits wide so that they cannot wrap.
bool BlkAnalyseItem::Overlaps(const BlkAnalyseItem& other) const {
  const u64 end = static_cast<u64>(start) + std::max<u32>(count, 1);
  const u64 otherEnd = static_cast<u64>(other.start) + std::max<u32>(other.count, 1);
  return start < otherEnd && other.start < end;
}

BlkAnaList::~BlkAnaList() { Clear(); }

// Binary search, which relies on the list being sorted by start. When the result is 1, found is
// the next larger item or null, and index is the place where the cluster would be inserted.
int BlkAnaList::Search(u32 cluster, BlkAnalyseItem*& found, u32& index) const {
  auto it = std::lower_bound(items_.begin(), items_.end(), cluster,
                             [](const BlkAnalyseItem* item, u32 c) { return item->start < c; });
  index = static_cast<u32>(it - items_.begin());
  found = it != items_.end() ? *it : nullptr;
  return found != nullptr && found->start == cluster ? 0 : 1;
}

int BlkAnaList::SearchOverlap(const BlkAnalyseItem& item, BlkAnalyseItem*& found,
                              u32& index) const {
  BlkAnalyseItem* at = nullptr;
  (void)Search(item.start, at, index);  // the position is what counts
  // The item before the position starts earlier but may reach into the searched area, so it is
  // tested first.
  if (index > 0 && items_[index - 1]->Overlaps(item)) {
    --index;
    found = items_[index];
    return 0;
  }
  if (at != nullptr && at->Overlaps(item)) {
    found = at;
    return 0;
  }
  found = nullptr;
  return 1;
}

// On success the list owns the item and deletes it in Clear. With BLK_ANA_DUPLICATE it stays with
// the caller, and index is the place of the item already there.
int BlkAnaList::SortInsert(BlkAnalyseItem* item, u32& index, bool unique) {
  BlkAnalyseItem* at = nullptr;
  int rc = Search(item->start, at, index);
  if (rc == 0 && unique) return BLK_ANA_DUPLICATE;
  // Equal starts keep the order of insertion.
  while (index < items_.size() && items_[index]->start == item->start) ++index;
  items_.insert(items_.begin() + index, item);
  return 0;
}

void BlkAnaList::Clear() {
  for (BlkAnalyseItem* item : items_) delete item;
  items_.clear();
}

// Hands the items over without deleting them, so the own list is only emptied. The target must be
// another list, because it grows while this one is being walked.
void BlkAnaList::MoveInto(BlkAnaList& target) {
  for (BlkAnalyseItem* item : items_) {
    u32 index = 0;
    (void)target.SortInsert(item, index, false);  // equal starts allowed: cannot fail
  }
  items_.clear();
}

// One bit per cluster number, rounded up to whole 64-bit words: 65 clusters take two words. Valid
// numbers run from 0 to clusters - 1.
BlkAnalyseMgr::BlkAnalyseMgr(u32 clusters) : bits_((static_cast<size_t>(clusters) + 63) / 64), size_(clusters) {}

// Never shrinks; marks already set are kept and the new clusters start unmarked.
void BlkAnalyseMgr::Grow(u32 clusters) {
  if (clusters <= size_) return;
  bits_.resize((static_cast<size_t>(clusters) + 63) / 64);
  size_ = clusters;
}

// A cluster outside the map counts as unmarked, so InsertRecord can ask for the cluster just after
// an area that ends with the map.
bool BlkAnalyseMgr::IsSet(u32 cluster) const {
  return cluster < size_ && (bits_[cluster / 64] >> (cluster % 64) & 1u) != 0;
}

// Does not check the range; InsertRecord does so before it gets here. Cluster 130 is bit 2 of word
// 2.
void BlkAnalyseMgr::Set(u32 cluster) { bits_[cluster / 64] |= u64{1} << (cluster % 64); }

// Resetting recordsEntered_ lets free-store areas be entered again.
void BlkAnalyseMgr::Clear() {
  std::fill(bits_.begin(), bits_.end(), 0);
  recordsEntered_ = false;
}

// Marks an area and turns what it finds into findings. The map holds only bits, not owners, so an
// overlap is noted here as a bare conflict and AnalyseConflicts looks for the owners later.
int BlkAnalyseMgr::InsertRecord(u32 start, u32 count, u32 kind, u32 owner,
                                BlkAnalyseObj& analysis) {
  // Free-store areas must come before records; after the first record they are refused.
  if ((kind & (BLK_KIND_FREE | BLK_KIND_NODE)) != 0 && (kind & 0x0Cu) == 0 && recordsEntered_) {
    return SEC_ERR_NOT_CONTIGUOUS;
  }
  if ((kind & (BLK_KIND_RECORD | BLK_KIND_HEAD_ONLY)) != 0) recordsEntered_ = true;
  // With a size of 100, start 90 takes a count of 10 but not 11. Past this check start + count
  // cannot wrap and start - 1 is a valid cluster.
  if (start == 0 || count == 0 || static_cast<u64>(start) + count > size_) {
    return SEC_ERR_END_OF_FILE;
  }
  const u32 end = start + count;
  // A cycle means the node has been met before, so it neither counts as a conflict with itself nor
  // is marked again.
  if ((kind & BLK_ANA_CYCLE) == 0) {
    u32 first = start;
    while (first < end && !IsSet(first)) ++first;
    // Notes the first run of clusters that are already marked: for 10 to 19 with 12 to 14 marked,
    // the conflict is 12 with count 3. This has to come before the marking below, or the area
    // would conflict with itself.
    if (first < end) {
      u32 last = first;
      while (last < end && IsSet(last)) ++last;
      ++analysis.conflicts;
      (void)analysis.AppendItem(new BlkAnalyseConflict(first, last - first, kind));
    }
    // Any marked neighbour counts, since the map keeps no kinds. Records are entered after the
    // free store, so they are not among the neighbours at this point.
    if ((kind & BLK_KIND_FREE) != 0 && (analysis.options & BLK_ANA_OPT_MERGEABLE) != 0 &&
        (IsSet(start - 1) || IsSet(end))) {
      (void)analysis.AppendItem(new BlkAnalyseMergeable(start, count, kind));
    }
    for (u32 c = start; c < end; ++c) Set(c);
  }
  if ((kind & BLK_ANA_CYCLE) != 0 ||
      ((kind & BLK_KIND_NODE) != 0 && (kind & (BLK_ANA_CHECKSUM | BLK_ANA_UNREADABLE)) != 0)) {
    (void)analysis.AppendItem(new BlkAnalyseFsmDefect(start, count, kind, owner));
  } else if ((kind & (BLK_ANA_CHECKSUM | BLK_ANA_UNREADABLE)) != 0) {
    (void)analysis.AppendItem(new BlkAnalyseItem(start, count, kind));
  }
  return 0;
}

// Passes each unmarked run up to used to HandleLeak: if 5 to 7 are unmarked and 8 is marked, it
// gets start 5 and count 3. This means something only after both free store and records have been
// entered.
int BlkAnalyseMgr::SearchLeaks(BlkAnalyseObj& analysis, blkh_t* blkh) {
  const u32 used = std::min(blkh->used, size_ - 1);
  u32 c = 1;
  while (c <= used) {
    if (IsSet(c)) {
      ++c;
      continue;
    }
    u32 end = c;
    while (end <= used && !IsSet(end)) ++end;
    int rc = analysis.HandleLeak(blkh, c, end - c);
    if (rc < 0) return rc;
    c = end;
  }
  return 0;
}

// Options of 0 select free store, records and leaks, but not mergeable areas. The lock and the
// context stay with the caller.
BlkAnalyseObj::BlkAnalyseObj(u32 mapClusters, u32 optionsIn, NxMTObj* lockIn,
                             NxTransactionContext* contextIn)
    : options(optionsIn == 0 ? (BLK_ANA_OPT_FSP | BLK_ANA_OPT_RECORDS | BLK_ANA_OPT_LEAKS)
                             : optionsIn),
      lock(lockIn),
      context(contextIn),
      mapClusters_(mapClusters) {}

BlkAnalyseObj::~BlkAnalyseObj() { delete manager; }

// The item still belongs to the findings; the caller must not delete it.
int BlkAnalyseObj::Get(BlkAnalyseItem*& item, u32 index) const {
  if (index >= findings.Num()) {
    item = nullptr;
    return SEC_ERR_END_OF_FILE;
  }
  item = findings.At(index);
  return 0;
}

// Takes ownership of the item. Findings are sorted by start, so an insertion can shift the index
// that Get expects for others.
int BlkAnalyseObj::AppendItem(BlkAnalyseItem* item) {
  u32 index = 0;
  return findings.SortInsert(item, index, false);
}

// Runs the phases in the order the map needs: reserved space, free store, records, then conflicts
// and leaks. An error or stop skips the rest. Findings and counters of an earlier call are kept;
// the map is built anew.
int BlkAnalyseObj::Analyse(blkh_t* blkh) {
  delete manager;
  // The map covers the reserved space as well, whatever the caller asked.
  manager = new BlkAnalyseMgr(std::max(mapClusters_, blkh->capacity + 1));
  int rc = 0;
  const bool fsp = (options & BLK_ANA_OPT_FSP) != 0;
  const bool recordsToo = (options & BLK_ANA_OPT_RECORDS) != 0;
  if (!fsp && recordsToo) {
    rc = AnalyseRecords(blkh);
  } else if (fsp) {
    {
      LockGuard guard(lock);
      // The space behind used is marked first, so that a free entry or record reaching into it
      // shows up as a conflict.
      if (blkh->capacity > blkh->used) {
        rc = manager->InsertRecord(blkh->used + 1, blkh->capacity - blkh->used, BLK_ANA_RESERVED,
                                   0, *this);
      }
      if (rc >= 0) rc = AnalyseFSP(blkh);
    }
    // The guard has ended by now, so other threads can take the lock between the phases.
    NxThreadSwitch();
    if (rc >= 0 && recordsToo) rc = AnalyseRecords(blkh);
  }
  NxThreadSwitch();
  if (rc >= 0 && conflicts > 0) {
    LockGuard guard(lock);
    rc = AnalyseConflicts(blkh);
  }
  NxThreadSwitch();
  // Without both the free store and the records in the map, clusters in proper use would look
  // leaked.
  if (rc >= 0 && fsp && recordsToo && (options & BLK_ANA_OPT_LEAKS) != 0) {
    LockGuard guard(lock);
    rc = manager->SearchLeaks(*this, blkh);
  }
  delete manager;
  manager = nullptr;
  // Positive results are warnings and count as success.
  return rc < 0 ? rc : 0;
}

// Takes no lock itself; Analyse holds it around the call. The sizes are copied from the first
// handle only.
int BlkAnalyseObj::AnalyseFSP(blkh_t* blkh) {
  if (clusterSize == 0) {
    clusterSize = blkh->clusterSize;
    twiceClusterSize = 2 * blkh->clusterSize;
    classLimit = blkh->classLimit;
  }
  if (manager == nullptr) manager = new BlkAnalyseMgr(std::max(mapClusters_, blkh->capacity + 1));
  FSPAnalyseWalker walker(blkh, *this);
  int rc = Apply(blkh, context, walker);
  return rc < 0 ? rc : 0;
}

int BlkAnalyseObj::AnalyseRecords(blkh_t* blkh) {
  if (manager == nullptr) manager = new BlkAnalyseMgr(std::max(mapClusters_, blkh->capacity + 1));
  const u8 mask = (options & BLK_ANA_OPT_INDEX_ONLY) != 0 ? 0x24 : BLK_KIND_RECORD;
  BlkRecordIterator it(blkh, context, mask);
  Progress progress(blkh, blkh->used, 10240);
  u32 errors = 0;
  for (u32 step = 1;; ++step) {
    int rc = 0;
    {
      // Held for one record at a time, so that other users of the file get in between. It ends
      // before messages and progress go to the callback.
      LockGuard guard(lock);
      rc = it.Next();
      if (rc == 0) {
        ++records;
        const u32 clusters = it.GetNumCluster();
        // A link of 0 or to the next cluster means the record is in one piece. With cluster 10,
        // four clusters and link 50, the head is 10 and the tail 50 to 52, entered as two areas.
        if (it.link == 0 || it.link == it.cluster + 1) {
          rc = manager->InsertRecord(it.cluster, clusters, BLK_ANA_RECORD, it.cluster, *this);
        } else {
          rc = manager->InsertRecord(it.cluster, 1, BLK_ANA_RECORD_HEAD, it.cluster, *this);
          if (rc >= 0 && clusters > 1) {
            rc = manager->InsertRecord(it.link, clusters - 1, BLK_ANA_RECORD_TAIL, it.cluster,
                                       *this);
          }
        }
      }
    }
    // The iterator ends with -326 when no head follows up to used, which is
    // the end of the walk; -326 is a read error only when the storage file
    // does not hold the used range.
    if (rc == SEC_ERR_END_OF_FILE &&
        (it.cluster >= blkh->used ||
         blkh->tbh->Clusters(context) >= static_cast<u64>(blkh->used) + blkh->headerClusters)) {
      break;
    }
    if (rc < 0) {
      char text[64];
      std::snprintf(text, sizeof text, "Error when reading record at %u", it.cluster + 1);
      (void)Inform(blkh, NxSecMapErrorCodes(rc), text, "BlkAnalyseRecords");  // answer not used
      // Up to 100 errors are reported and passed over; the next one ends the walk, with 0 rather
      // than an error.
      if (++errors > kErrorLimit) {
        std::snprintf(text, sizeof text, "Fatal: more than %d errors; aborting check!",
                      static_cast<int>(kErrorLimit));
        (void)Inform(blkh, NxSecMapErrorCodes(rc), text, "BlkAnalyseRecords");
        return 0;
      }
      ++it.cluster;  // past the cluster that could not be read or entered
      if (it.cluster > blkh->used) break;
      continue;
    }
    if (step % 4 == 0) NxThreadSwitch();
    rc = progress.Step(it.cluster);
    if (rc < 0) return rc;
  }
  progress.End();
  return 0;
}

// Walks free store and records a second time and compares each area with the known conflicts to
// find out who claims them. The caller holds the lock for the whole pass.
int BlkAnalyseObj::AnalyseConflicts(blkh_t* blkh) {
  // Kept apart from the findings until the end: if the pass fails or is stopped, the causes go
  // away with this list.
  BlkAnaList causes;
  char text[64];
  std::snprintf(text, sizeof text, "\n%u areas found, analysing  ...", findings.Num());
  (void)Inform(blkh, 0, text, nullptr);  // only information
  // These point into the findings, so nothing may be removed from there during the pass.
  std::vector<BlkAnalyseConflict*> open = ConflictsOf(findings);
  FSPConflictWalker walker(blkh, *this, open, causes);
  int rc = Apply(blkh, context, walker);
  if (rc < 0) return rc;
  const u8 mask = (options & BLK_ANA_OPT_MERGEABLE) != 0 ? 0x05 : BLK_KIND_RECORD;
  BlkRecordIterator it(blkh, context, mask);
  Progress progress(blkh, blkh->used, 10240);
  u32 errors = 0;
  for (;;) {
    rc = it.Next();
    // The iterator ends with -326 when no head follows up to used, which is
    // the end of the walk; -326 is a read error only when the storage file
    // does not hold the used range.
    if (rc == SEC_ERR_END_OF_FILE &&
        (it.cluster >= blkh->used ||
         blkh->tbh->Clusters(context) >= static_cast<u64>(blkh->used) + blkh->headerClusters)) {
      break;
    }
    if (rc < 0) {
      std::snprintf(text, sizeof text, "Error when reading record at %u", it.cluster + 1);
      (void)Inform(blkh, NxSecMapErrorCodes(rc), text, "BlkAnalyseConflicts");
      if (++errors > kErrorLimit) break;
      ++it.cluster;
      if (it.cluster > blkh->used) break;
      continue;
    }
    std::vector<BlkAnalyseItem> parts;
    // Heads that are not records carry their length in bytes; the shift turns it into clusters,
    // with at least one.
    if ((it.kind & BLK_KIND_RECORD) == 0) {
      parts.emplace_back(it.cluster, std::max<u32>(it.length >> blkh->shift, 1), 0x1121u);
    } else if (it.link == 0 || it.link == it.cluster + 1) {
      parts.emplace_back(it.cluster, it.GetNumCluster(), BLK_ANA_RECORD);
    } else {
      parts.emplace_back(it.cluster, 1, BLK_ANA_RECORD_HEAD);
      if (it.GetNumCluster() > 1) {
        parts.emplace_back(it.link, it.GetNumCluster() - 1, BLK_ANA_RECORD_TAIL);
      }
    }
    // A record counts once in recordsInConflicts, however many of its parts and conflicts meet,
    // while conflictsMet counts each meeting.
    bool counted = false;
    for (const BlkAnalyseItem& part : parts) {
      for (BlkAnalyseConflict* c : open) {
        if (!c->Overlaps(part)) continue;
        ++conflictsMet;
        c->AddOwner(it.cluster);
        AddCause(causes, new BlkAnalyseCause(part.start, part.count, part.kind, c->start,
                                             c->count));
        if (!counted) ++recordsInConflicts;
        counted = true;
      }
    }
    rc = progress.Step(it.cluster);
    if (rc < 0) return rc;
  }
  for (BlkAnalyseConflict* c : open) {
    // No walk visits the reserved space, so its part in a conflict is added here. With used 100, a
    // conflict at 99 with count 3 ends at 101 and gets 101 as owner.
    if (static_cast<u64>(c->start) + c->count - 1 > blkh->used) {
      c->AddOwner(blkh->used + 1);
      AddCause(causes, new BlkAnalyseCause(blkh->used + 1, blkh->capacity - blkh->used,
                                           BLK_ANA_CAUSE_RESERVED, c->start, c->count));
    }
  }
  causes.MoveInto(findings);
  progress.End();
  return 0;
}

// Splits a leaked run into pieces of equal content, judged by the headers still found in it, and
// adds one finding per piece. The run itself counts as one leak.
int BlkAnalyseObj::HandleLeak(blkh_t* blkh, u32 start, u32 count) {
  ++leaks;
  leakedClusters += count;
  const u32 end = start + count;
  // The growth step of the file in clusters, at least 1 because it is used as a divisor below:
  // growth 64 with clusters of 4096 bytes gives 8.
  const u32 step = std::max<u32>((static_cast<u32>(blkh->growth) * 512) >> blkh->shift, 1);
  // Content bits of every cluster of the run.
  std::vector<u32> bits(count, 0);
  u32 c = start;
  while (c < end) {
    rechead head;
    if (HeadAt(blkh, context, c, head) && head.kind == BLK_KIND_FREE) {
      u32 size = std::max<u32>(head.length >> blkh->shift, 1);
      // An old header may claim more than the run holds; without the limit the loop would write
      // past the end of bits.
      size = std::min(size, end - c);
      for (u32 i = 0; i < size; ++i) bits[c - start + i] = 0x1;
      c += size;
    } else if (HeadAt(blkh, context, c, head) && (head.kind & BLK_KIND_MASK) == BLK_KIND_NODE) {
      u32 size = std::min<u32>(blkh->nodeClusters, end - c);
      for (u32 i = 0; i < size; ++i) bits[c - start + i] = 0x2;
      c += size;
    } else {
      ++c;
    }
  }
  u32 pieceStart = start;
  bool firstPiece = true;
  // Runs up to count itself so that the last piece is closed too; i < count is tested first and
  // keeps bits[count] from being read. For a run of 5 from 20 with an old free area of 2, the
  // pieces are 20 with count 2 and 22 with count 3.
  for (u32 i = 1; i <= count; ++i) {
    if (i < count && bits[i] == bits[pieceStart - start]) continue;
    const u32 pieceEnd = start + i - 1;
    u32 kind = bits[pieceStart - start];
    // Marks a piece that ends at or behind the capacity or a whole number of growth steps before
    // it: with capacity 100 and step 8, an end at 92 qualifies and one at 91 does not.
    if (pieceEnd >= blkh->capacity || (blkh->capacity - pieceEnd) % step == 0) {
      kind |= BLK_ANA_UNCLOSED;
    }
    if (!firstPiece) kind |= BLK_ANA_FREE_ENTRY;
    (void)AppendItem(new BlkAnalyseLeak(pieceStart, pieceEnd - pieceStart + 1, kind));
    firstPiece = false;
    pieceStart = start + i;
  }
  return 0;
}
