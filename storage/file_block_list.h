// The changed clusters of one file at one nesting level of a storage
// transaction: runs of consecutive clusters, each with its own buffer,
// ordered by first cluster and never overlapping. A write that overlaps
// runs merges them with the new data into one run, so that each run is
// written into the level below (or the file) with one call.
//
// Owns the run buffers. Not thread-safe; the file transaction manager
// serves one context at a time.
#ifndef NX_STORAGE_FILE_BLOCK_LIST_H_
#define NX_STORAGE_FILE_BLOCK_LIST_H_

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <vector>

#include "sys/nxplatform.h"

class tFileBlockList {
 public:
  struct Run {
    u32 length = 0;    // clusters
    u32 capacity = 0;  // clusters the buffer has room for, at least `length`
    std::unique_ptr<u8[]> bytes;
  };
  // Runs by first cluster.
  using BlockTree = std::map<u32, Run>;

  // Nodes and buffers of runs that left their lists, kept for the next
  // runs of the same file: a commit's levels are written, taken into the
  // level below and cleared again and again with runs of the same few
  // sizes, a run for each record or index node the commit wrote. Room for
  // the runs of a commit of a thousand objects, so that such commits after
  // the first make no allocation for them. Bounded; shared by the lists of
  // one file transaction, which serves one context at a time.
  class Spares {
   public:
    explicit Spares(u32 cluster_size) : cluster_size_(cluster_size) {}
    // A node whose buffer holds `length` clusters and not much more, or an
    // empty one. Inline, as Keep: a commit takes and keeps a node for each
    // record and index node it writes.
    BlockTree::node_type Take(u32 length) {
      if (length == 0 || count_ == 0) return {};
      // The last cleared level's first: its runs come back in the sizes
      // they left in, and a few are looked through faster than kept.
      for (auto it = stock_.begin(); it != stock_.end(); ++it) {
        const u32 capacity = it->second.capacity;
        if (!Fits(capacity, length)) continue;
        --count_;
        bytes_ -= static_cast<u64>(capacity) * cluster_size_;
        return stock_.extract(it);
      }
      // The most recently kept of the length's class and of the next: a
      // level's runs come back in the sizes they left in.
      const size_t own = CapacityClass(length);
      for (size_t c = own; c <= own + 1 && c < kClasses; ++c) {
        std::vector<BlockTree::node_type>& kept = classes_[c];
        if (kept.empty()) continue;
        const u32 capacity = kept.back().mapped().capacity;
        if (!Fits(capacity, length)) continue;
        BlockTree::node_type node = std::move(kept.back());
        kept.pop_back();
        --count_;
        bytes_ -= static_cast<u64>(capacity) * cluster_size_;
        return node;
      }
      return {};
    }
    // Keeps `node` while there is room, else frees it.
    void Keep(BlockTree::node_type node) {
      const u32 capacity = node.mapped().capacity;
      const u64 bytes = static_cast<u64>(capacity) * cluster_size_;
      if (capacity == 0 || count_ >= kRuns || bytes_ + bytes > kBytes) return;  // freed here
      classes_[CapacityClass(capacity)].push_back(std::move(node));
      ++count_;
      bytes_ += bytes;
    }
    // Keeps every node of `tree` at once, none taken out of it one by one
    // (a cleared level of a few runs, as a one-object commit's), where all
    // of them fit; `tree` is then empty. False, `tree` unchanged, otherwise.
    bool KeepAll(BlockTree& tree);
    bool Room() const { return count_ < kRuns && bytes_ < kBytes; }

   private:
    // The most runs a tree KeepAll takes whole may have: Take looks
    // through them one by one.
    static constexpr size_t kStockRuns = 16;
    // A small run in a large buffer would hide memory from the level's size.
    static bool Fits(u32 capacity, u32 length) { return capacity >= length && capacity / 2 <= length; }
    static constexpr size_t kRuns = 4096;
    static constexpr u64 kBytes = 1u << 20;
    // Nodes are kept by the highest bit of their capacity: the buffers that
    // fit a length lie in its own class and the next one, and a take looks
    // at the most recently kept of those two.
    static constexpr size_t kClasses = 32;
    // The class of a buffer of `clusters` (at least 1): its highest bit.
    static size_t CapacityClass(u32 clusters) {
      return static_cast<size_t>(std::bit_width(clusters)) - 1;
    }
    u32 cluster_size_;
    std::array<std::vector<BlockTree::node_type>, kClasses> classes_;
    // The tree KeepAll took last; its keys are the places the runs had.
    BlockTree stock_;
    size_t count_ = 0;
    u64 bytes_ = 0;
  };

  // Without `spares` every run gets a new node and buffer.
  explicit tFileBlockList(u32 cluster_size, Spares* spares = nullptr)
      : cluster_size_(cluster_size), spares_(spares) {
    ForgetFingers();
  }
  // A moved list keeps its runs and its fingers; the source is left empty.
  tFileBlockList(tFileBlockList&& other) noexcept;
  tFileBlockList& operator=(tFileBlockList&& other) noexcept;
  tFileBlockList(const tFileBlockList&) = delete;
  tFileBlockList& operator=(const tFileBlockList&) = delete;

  // Takes clusters first .. first + count - 1 into the level.
  // ERR_NX_MEMORY when a run buffer cannot be had (the level is unchanged).
  [[nodiscard]] int Write(u32 first, u32 count, const u8* buffer);
  // Takes every run of `above` (a level over this one, of the same cluster
  // size) as Write would, in ascending order; the buffers of runs that
  // overlap nothing here move instead of being copied. Stops at the first
  // failed Write, which it returns. `above` is left empty either way.
  // With `join`, a run that overlaps nothing but continues the run before
  // it is copied onto that run's end while the joined run stays within
  // kJoinedBytes (held commits of records made one after another then
  // stay one run, and the level's node goes back to the spares); a join
  // that finds no memory moves the node instead.
  [[nodiscard]] int Absorb(tFileBlockList& above, bool join = false);
  // The largest run a join makes: the bytes that touching runs are written
  // with in one call.
  static constexpr u32 kJoinedBytes = 1u << 20;
  // Fills `buffer` from the runs and, for the gaps, from `below`, called
  // as `below(first, count, buffer)` for what lies below this level and
  // answering 0 or a negative code, which the read returns. A template: a
  // read through several levels makes a direct call per level, and most
  // reads find their clusters whole in one run or in none (one call below).
  template <typename Below>
  [[nodiscard]] int Read(u32 first, u32 count, u8* buffer, Below&& below) const;
  // Calls `write(first, length, bytes)` for every run in ascending order,
  // stopping at the first negative result, which it returns.
  [[nodiscard]] int ForEach(const std::function<int(u32, u32, const u8*)>& write) const;

  void Clear();
  size_t Runs() const { return tree_.size(); }
  u32 Clusters() const { return clusters_; }
  u64 Bytes() const { return static_cast<u64>(clusters_) * cluster_size_; }
  // One past the last cluster held, 0 when empty.
  u32 End() const;
  const BlockTree& Tree() const { return tree_; }

 private:
  static constexpr size_t kFingers = 4;
  static constexpr size_t kFingeredRuns = 8;
  // The first run that ends after `first` (the one holding it, or the
  // next), or the end. A level read again and again at the same few places
  // (header units, an index's header and nodes, a runtime record) finds
  // those runs through its fingers, the runs its last searches found,
  // without searching the tree.
  BlockTree::const_iterator Locate(u32 first) const;
  // Called before runs are erased or handed away: no finger names a run
  // that is gone.
  void ForgetFingers() { fingers_.fill(tree_.end()); }
  // Takes over the fingers of `other`, whose runs this list now holds.
  void TakeFingers(const tFileBlockList& other, const BlockTree::const_iterator& other_end);

  // Takes an erased run's node into the spares, or frees it.
  void Discard(BlockTree::const_iterator run);
  // Appends `count` clusters to `run`, growing its buffer by doubling up to
  // kJoinedBytes; false (the run unchanged) when no buffer can be had.
  bool Extend(Run& run, u32 count, const u8* bytes);

  u32 cluster_size_;
  Spares* spares_;
  BlockTree tree_;
  u32 clusters_ = 0;
  // Reads of a level are serialised with each other and with its changes
  // (the block file's section, the manager's one owner).
  mutable std::array<BlockTree::const_iterator, kFingers> fingers_;
  mutable u32 next_finger_ = 0;
};

template <typename Below>
int tFileBlockList::Read(u32 first, u32 count, u8* buffer, Below&& below) const {
  u64 at = first;
  const u64 last = static_cast<u64>(first) + count;
  auto it = Locate(first);
  while (at < last) {
    if (it != tree_.end() && it->first <= at) {
      const u64 run_end = std::min<u64>(last, static_cast<u64>(it->first) + it->second.length);
      std::memcpy(buffer + (at - first) * cluster_size_,
                  it->second.bytes.get() + (at - it->first) * cluster_size_,
                  static_cast<size_t>(run_end - at) * cluster_size_);
      at = run_end;
      ++it;
      continue;
    }
    const u64 gap_end = it == tree_.end() ? last : std::min<u64>(last, it->first);
    const int rc = below(static_cast<u32>(at), static_cast<u32>(gap_end - at),
                         buffer + (at - first) * cluster_size_);
    if (rc < 0) return rc;
    at = gap_end;
  }
  return 0;
}

#endif  // NX_STORAGE_FILE_BLOCK_LIST_H_
