// The changed clusters of one file at one nesting level of a storage
// transaction: runs of consecutive clusters, each with its own buffer,
// ordered by first cluster and never overlapping. A write that overlaps
// runs merges them with the new data into one run, so that each run is
// written into the level below (or the file) with one call. A list of a
// few runs keeps them in slots of its own; more go into a tree. A list
// that joins appends takes a write that begins where a run ends, and
// overlaps nothing, onto that run (a transaction's new records, made one
// behind the other, then make a few long runs instead of one run each).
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
  // Runs by first cluster, for a list of more runs than it keeps inline.
  using BlockTree = std::map<u32, Run>;
  // The most runs a list keeps in its own slots, sorted, before it moves
  // them into a tree: a one-object commit's level holds a few runs per file
  // (a record, a header unit, an index node or two), which a search of a
  // few slots finds faster than a tree, with no node to take, link and
  // give back for each. The tree serves a list from its next run until it
  // is emptied.
  static constexpr u32 kInlineRuns = 8;

  // Buffers of runs that left their lists, with the tree nodes that held
  // them where they had one, kept for the next runs of the same file: a commit's levels are
  // written, taken into the level below and cleared again and again with
  // runs of the same few sizes, a run for each record or index node the
  // commit wrote. Room for the runs of a commit of a thousand objects, so
  // that such commits after the first make no allocation for them.
  // Bounded; shared by the lists of one file transaction, which serves one
  // context at a time.
  class Spares {
   public:
    explicit Spares(u32 cluster_size) : cluster_size_(cluster_size) {}
    // A buffer that holds `length` clusters and not much more (its run's
    // length stale), or a run without bytes. Inline, as Keep: a commit takes and
    // keeps a buffer for each record and index node it writes.
    Run Take(u32 length) {
      if (length == 0 || count_ == 0) return {};
      // The last cleared list's first, then the most recently kept of the
      // length's class and of the next: a level's runs come back in the
      // sizes they left in.
      for (u32 i = 0; i < recent_count_; ++i) {
        if (!Fits(recent_[i].capacity, length)) continue;
        Run run = HandOut(recent_[i]);
        if (i != --recent_count_) recent_[i] = std::move(recent_[recent_count_]);
        return run;
      }
      const size_t own = CapacityClass(length);
      for (size_t c = own; c <= own + 1 && c < kClasses; ++c) {
        std::vector<Run>& kept = classes_[c];
        if (kept.empty() || !Fits(kept.back().capacity, length)) continue;
        Run run = HandOut(kept.back());
        kept.pop_back();
        return run;
      }
      // A buffer a tree's level left in its node (the node is freed).
      BlockTree::node_type node = TakeNode(length);
      return node ? std::move(node.mapped()) : Run{};
    }
    // Takes the buffer of `run` while there is room, else frees it; `run`
    // is left without bytes.
    void Keep(Run& run) {
      if (Admit(run)) classes_[CapacityClass(run.capacity)].push_back(std::move(run));
    }
    // Takes the buffers of the runs of the first `count` slots of a
    // cleared list of a few runs at once, for the next list's runs to look
    // through first; those the list before left here join the others. The
    // runs are left without bytes.
    template <typename Slots>
    void KeepRecent(Slots& slots, u32 count) {
      for (u32 i = 0; i < recent_count_; ++i) {
        classes_[CapacityClass(recent_[i].capacity)].push_back(std::move(recent_[i]));
      }
      recent_count_ = 0;
      for (u32 i = 0; i < count; ++i) {
        if (Admit(slots[i].run)) recent_[recent_count_++] = std::move(slots[i].run);
      }
    }
    // A tree's node whose buffer holds `length` clusters and not much
    // more, or an empty handle: the runs of a large level leave and come
    // back in their nodes.
    BlockTree::node_type TakeNode(u32 length) {
      if (length == 0 || count_ == 0) return {};
      const size_t own = CapacityClass(length);
      for (size_t c = own; c <= own + 1 && c < kClasses; ++c) {
        std::vector<BlockTree::node_type>& kept = node_classes_[c];
        if (kept.empty() || !Fits(kept.back().mapped().capacity, length)) continue;
        CountOut(kept.back().mapped());
        BlockTree::node_type node = std::move(kept.back());
        kept.pop_back();
        return node;
      }
      return {};
    }
    // Keeps a tree's node with its buffer while there is room, else frees
    // them.
    void KeepNode(BlockTree::node_type node) {
      Run& run = node.mapped();
      if (Admit(run)) node_classes_[CapacityClass(run.capacity)].push_back(std::move(node));
    }

   private:
    // Counts the buffer of `run` in while there is room; else frees it.
    bool Admit(Run& run) {
      const u64 bytes = static_cast<u64>(run.capacity) * cluster_size_;
      if (!run.bytes || run.capacity == 0 || count_ >= kRuns || bytes_ + bytes > kBytes) {
        run.bytes.reset();
        return false;
      }
      ++count_;
      bytes_ += bytes;
      return true;
    }
    // Counts a kept buffer out; HandOut hands it over.
    void CountOut(const Run& kept) {
      --count_;
      bytes_ -= static_cast<u64>(kept.capacity) * cluster_size_;
    }
    Run HandOut(Run& kept) {
      CountOut(kept);
      return std::move(kept);
    }
    // A small run in a large buffer would hide memory from the level's size.
    static bool Fits(u32 capacity, u32 length) { return capacity >= length && capacity / 2 <= length; }
    static constexpr size_t kRuns = 4096;
    static constexpr u64 kBytes = 1u << 20;
    // Buffers are kept by the highest bit of their capacity: the buffers
    // that fit a length lie in its own class and the next one, and a take
    // looks at the most recently kept of those two.
    static constexpr size_t kClasses = 32;
    // The class of a buffer of `clusters` (at least 1): its highest bit.
    static size_t CapacityClass(u32 clusters) {
      return static_cast<size_t>(std::bit_width(clusters)) - 1;
    }
    u32 cluster_size_;
    std::array<std::vector<Run>, kClasses> classes_;
    // The buffers KeepRecent took last, in no order.
    std::array<Run, kInlineRuns> recent_;
    u32 recent_count_ = 0;
    // Nodes with their buffers, by the buffer's class as above.
    std::array<std::vector<BlockTree::node_type>, kClasses> node_classes_;
    size_t count_ = 0;  // buffers kept, the recent ones and those in nodes too
    u64 bytes_ = 0;
  };

  // Without `spares` every run gets a new buffer. With `join_appends` a
  // write that begins where a run ends, and overlaps nothing, lengthens
  // that run while it stays within kAppendedBytes.
  explicit tFileBlockList(u32 cluster_size, Spares* spares = nullptr, bool join_appends = false)
      : cluster_size_(cluster_size), spares_(spares), join_appends_(join_appends) {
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
  // stay one run, and the level's buffer goes back to the spares); a join
  // that finds no memory moves the buffer instead.
  [[nodiscard]] int Absorb(tFileBlockList& above, bool join = false);
  // The largest run a join makes: the bytes that touching runs are written
  // with in one call.
  static constexpr u32 kJoinedBytes = 1u << 20;
  // The longest run that appended writes make: a later write that reaches
  // past its end copies it whole into a new buffer, and buffers of this
  // size still come back through the spares.
  static constexpr u32 kAppendedBytes = 1u << 16;
  static_assert(kAppendedBytes <= kJoinedBytes);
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
  // Calls `visit(first, run)` for every run in ascending order.
  template <typename Visit>
  void VisitRuns(Visit&& visit) const {
    if (Inline()) {
      for (u32 i = 0; i < inline_runs_; ++i) visit(slots_[i].first, slots_[i].run);
      return;
    }
    for (const auto& [first, run] : tree_) visit(first, run);
  }

  void Clear();
  size_t Runs() const { return Inline() ? inline_runs_ : tree_.size(); }
  u32 Clusters() const { return clusters_; }
  u64 Bytes() const { return static_cast<u64>(clusters_) * cluster_size_; }
  // One past the last cluster held, 0 when empty.
  u32 End() const;

 private:
  struct Slot {
    u32 first = 0;
    Run run;
  };
  // Write's answer when a new run finds no free slot: the slots go into
  // the tree, which takes the write.
  static constexpr int kSlotsFull = 1;

  bool Inline() const { return tree_.empty(); }
  // The first slot whose run ends after `first` (the one holding it, or
  // the next), or inline_runs_.
  u32 LocateSlot(u32 first) const {
    u32 i = 0;
    while (i < inline_runs_ &&
           static_cast<u64>(slots_[i].first) + slots_[i].run.length <= first) {
      ++i;
    }
    return i;
  }
  int WriteSlots(u32 first, u32 count, const u8* buffer);
  int WriteTree(u32 first, u32 count, const u8* buffer);
  // Where a joining absorb's last run went in the tree while nothing else
  // changed the tree since: the run it was joined onto or moved into, one
  // past that run's end, and where the run that follows it begins (past
  // every cluster when none does); `end` is kNone otherwise.
  struct JoinTail {
    static constexpr u64 kNone = UINT64_MAX;
    BlockTree::iterator run;
    u64 end = kNone;
    u64 limit = 0;
    void Set(BlockTree::iterator at, BlockTree::const_iterator next, BlockTree::const_iterator tree_end) {
      run = at;
      end = static_cast<u64>(at->first) + at->second.length;
      limit = next == tree_end ? kNone : next->first;
    }
  };
  // Takes one run of a level above as Absorb does; a joining absorb may
  // keep its `tail` (else null); `owner` holds the run in its tree at
  // `node` (so that its node can move), or is null.
  int AbsorbRun(u32 first, Run& run, bool join, JoinTail* tail, tFileBlockList* owner,
                BlockTree::iterator node);
  int AbsorbIntoSlots(u32 first, Run& run, bool join);
  // Moves every slot's run into the tree.
  void SlotsIntoTree();
  // A buffer of at least `length` clusters, from the spares or new; false
  // (after the memory handler) when none can be had.
  bool NewRun(u64 length, Run& run);
  // Gives a buffer back to the spares, or frees it.
  void Release(Run& run);
  // With join_appends_: puts `count` clusters behind the end of `run`
  // (which ends where they begin), growing its buffer by doubling from the
  // spares up to a sixteenth of kAppendedBytes and then to kAppendedBytes
  // at once while no other run's room of a jump is open; false, the run
  // unchanged, when the run would pass kAppendedBytes or no buffer can be
  // had.
  bool Append(Run& run, u32 count, const u8* bytes);

  static u32 FirstOf(const Slot* slot) { return slot->first; }
  static const Run& RunOf(const Slot* slot) { return slot->run; }
  static u32 FirstOf(BlockTree::const_iterator it) { return it->first; }
  static const Run& RunOf(BlockTree::const_iterator it) { return it->second; }
  template <typename It, typename Below>
  int ReadRuns(It it, It end, u32 first, u32 count, u8* buffer, Below& below) const;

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

  // Takes an erased run's node and buffer into the spares, or frees them.
  void Discard(BlockTree::const_iterator run);
  // Appends `count` clusters to `run`, growing its buffer by doubling up to
  // a sixteenth of kJoinedBytes and then to kJoinedBytes at once while no
  // other run's room of that jump is open; false (the run unchanged) when
  // no buffer can be had.
  bool Extend(Run& run, u32 count, const u8* bytes);

  u32 cluster_size_;
  Spares* spares_;
  bool join_appends_;
  // The runs while there are at most kInlineRuns and the tree is empty:
  // the first inline_runs_ slots, ascending.
  std::array<Slot, kInlineRuns> slots_;
  u32 inline_runs_ = 0;
  BlockTree tree_;
  u32 clusters_ = 0;
  // Clusters a jump of Extend or Append gave room for that joins and
  // appends have not filled since (counted down by every one): the buffers
  // of the list's runs hold at most about three times its clusters and one
  // largest join.
  u32 jumped_room_ = 0;
  // Reads of a level are serialised with each other and with its changes
  // (the block file's section, the manager's one owner).
  mutable std::array<BlockTree::const_iterator, kFingers> fingers_;
  mutable u32 next_finger_ = 0;
};

template <typename It, typename Below>
int tFileBlockList::ReadRuns(It it, It end, u32 first, u32 count, u8* buffer, Below& below) const {
  u64 at = first;
  const u64 last = static_cast<u64>(first) + count;
  while (at < last) {
    if (it != end && FirstOf(it) <= at) {
      const Run& run = RunOf(it);
      const u64 run_end = std::min<u64>(last, static_cast<u64>(FirstOf(it)) + run.length);
      std::memcpy(buffer + (at - first) * cluster_size_,
                  run.bytes.get() + (at - FirstOf(it)) * cluster_size_,
                  static_cast<size_t>(run_end - at) * cluster_size_);
      at = run_end;
      ++it;
      continue;
    }
    const u64 gap_end = it == end ? last : std::min<u64>(last, FirstOf(it));
    const int rc = below(static_cast<u32>(at), static_cast<u32>(gap_end - at),
                         buffer + (at - first) * cluster_size_);
    if (rc < 0) return rc;
    at = gap_end;
  }
  return 0;
}

template <typename Below>
int tFileBlockList::Read(u32 first, u32 count, u8* buffer, Below&& below) const {
  if (Inline()) {
    const Slot* slots = slots_.data();
    return ReadRuns(slots + LocateSlot(first), slots + inline_runs_, first, count, buffer, below);
  }
  return ReadRuns(Locate(first), tree_.cend(), first, count, buffer, below);
}

#endif  // NX_STORAGE_FILE_BLOCK_LIST_H_
