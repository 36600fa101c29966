#include "storage/file_block_list.h"

#include <cstring>
#include <new>

#include "inc/nxerror.h"
#include "inc/tools/nxmemory.h"

bool tFileBlockList::Spares::KeepAll(BlockTree& tree) {
  if (tree.empty() || tree.size() > kStockRuns || count_ + tree.size() > kRuns) return false;
  u64 bytes = 0;
  for (const auto& [first, run] : tree) bytes += static_cast<u64>(run.capacity) * cluster_size_;
  if (bytes_ + bytes > kBytes) return false;
  // What the levels did not take again of the tree kept before joins the
  // nodes kept one by one.
  count_ -= stock_.size();
  for (auto it = stock_.begin(); it != stock_.end();) {
    auto node = stock_.extract(it++);
    bytes_ -= static_cast<u64>(node.mapped().capacity) * cluster_size_;
    Keep(std::move(node));
  }
  count_ += tree.size();
  bytes_ += bytes;
  stock_.swap(tree);
  return true;
}

void tFileBlockList::Discard(BlockTree::const_iterator run) {
  if (spares_ != nullptr && spares_->Room()) {
    spares_->Keep(tree_.extract(run));
  } else {
    tree_.erase(run);
  }
}

tFileBlockList::tFileBlockList(tFileBlockList&& other) noexcept
    : cluster_size_(other.cluster_size_), spares_(other.spares_) {
  ForgetFingers();
  *this = std::move(other);
}

tFileBlockList& tFileBlockList::operator=(tFileBlockList&& other) noexcept {
  if (this == &other) return *this;
  cluster_size_ = other.cluster_size_;
  spares_ = other.spares_;
  clusters_ = other.clusters_;
  ForgetFingers();
  const auto other_end = other.tree_.end();
  tree_ = std::move(other.tree_);
  TakeFingers(other, other_end);
  other.tree_.clear();
  other.clusters_ = 0;
  other.ForgetFingers();
  return *this;
}

void tFileBlockList::TakeFingers(const tFileBlockList& other,
                                 const BlockTree::const_iterator& other_end) {
  // The nodes moved with the tree: a finger still names its run.
  for (size_t i = 0; i < kFingers; ++i) {
    fingers_[i] = other.fingers_[i] == other_end ? tree_.end() : other.fingers_[i];
  }
  next_finger_ = other.next_finger_;
}

tFileBlockList::BlockTree::const_iterator tFileBlockList::Locate(u32 first) const {
  // A level of a few runs is searched faster than its fingers are looked at.
  const bool fingered = tree_.size() > kFingeredRuns;
  if (fingered) {
    // Past the last run, where records made one after another are written
    // and absorbed, nothing needs searching.
    const auto& last = *tree_.rbegin();
    if (first >= static_cast<u64>(last.first) + last.second.length) return tree_.end();
    const auto none = tree_.end();
    for (const auto& finger : fingers_) {
      if (finger != none && finger->first <= first &&
          static_cast<u64>(finger->first) + finger->second.length > first) {
        return finger;
      }
    }
  }
  auto it = tree_.upper_bound(first);
  if (it != tree_.begin()) {
    auto before = std::prev(it);
    if (static_cast<u64>(before->first) + before->second.length > first) {
      if (fingered) fingers_[next_finger_++ % kFingers] = before;
      return before;
    }
  }
  return it;
}

int tFileBlockList::Write(u32 first, u32 count, const u8* buffer) {
  if (count == 0) return 0;
  const u64 last = static_cast<u64>(first) + count;  // one past
  u64 start = first, end = last;
  // Runs that overlap [first, last) join the new run.
  auto it = Locate(first);
  const auto overlap_begin = it;
  for (; it != tree_.end() && it->first < last; ++it) {
    start = std::min<u64>(start, it->first);
    end = std::max<u64>(end, static_cast<u64>(it->first) + it->second.length);
  }
  const auto overlap_end = it;

  if (overlap_begin != overlap_end && std::next(overlap_begin) == overlap_end &&
      start == overlap_begin->first && end == start + overlap_begin->second.length) {
    // The clusters lie inside one run (a cluster rewritten within a level,
    // a replay applying the same header or node again): no new buffer.
    std::memmove(overlap_begin->second.bytes.get() + (first - start) * cluster_size_, buffer,
                 static_cast<size_t>(count) * cluster_size_);
    return 0;
  }
  const u64 length = end - start;
  BlockTree::node_type spare;
  if (spares_ != nullptr) spare = spares_->Take(static_cast<u32>(length));
  std::unique_ptr<u8[]> fresh;
  u8* bytes = nullptr;
  if (spare) {
    bytes = spare.mapped().bytes.get();
  } else {
    fresh.reset(new (std::nothrow) u8[length * cluster_size_]);
    if (!fresh) {
      // The handler ends the process or frees memory; either way the write fails.
      (void)NxCallMemoryHandler(static_cast<unsigned long>(length * cluster_size_));
      return ERR_NX_MEMORY;
    }
    bytes = fresh.get();
  }
  // Every cluster of the new run comes from the overlapped runs or the
  // write: a spare's old bytes are all overwritten.
  u32 removed = 0;
  for (it = overlap_begin; it != overlap_end; ++it) {
    std::memcpy(bytes + (it->first - start) * cluster_size_, it->second.bytes.get(),
                static_cast<size_t>(it->second.length) * cluster_size_);
    removed += it->second.length;
  }
  std::memcpy(bytes + (first - start) * cluster_size_, buffer,
              static_cast<size_t>(count) * cluster_size_);
  ForgetFingers();
  for (it = overlap_begin; it != overlap_end;) Discard(it++);
  // The new run goes where the overlapped ones were: just before the run
  // that follows them.
  if (spare) {
    spare.key() = static_cast<u32>(start);
    spare.mapped().length = static_cast<u32>(length);
    tree_.insert(overlap_end, std::move(spare));
  } else {
    Run run;
    run.length = static_cast<u32>(length);
    run.capacity = static_cast<u32>(length);
    run.bytes = std::move(fresh);
    tree_.emplace_hint(overlap_end, static_cast<u32>(start), std::move(run));
  }
  clusters_ += static_cast<u32>(length) - removed;
  return 0;
}

bool tFileBlockList::Extend(Run& run, u32 count, const u8* bytes) {
  const u32 length = run.length + count;
  if (length > run.capacity) {
    const u32 most = std::max<u32>(kJoinedBytes / cluster_size_, length);
    const u32 capacity = std::min<u32>(std::max<u32>(2 * run.length, length), most);
    std::unique_ptr<u8[]> grown(new (std::nothrow) u8[static_cast<size_t>(capacity) * cluster_size_]);
    if (!grown) return false;
    std::memcpy(grown.get(), run.bytes.get(), static_cast<size_t>(run.length) * cluster_size_);
    run.bytes = std::move(grown);
    run.capacity = capacity;
  }
  std::memcpy(run.bytes.get() + static_cast<size_t>(run.length) * cluster_size_, bytes,
              static_cast<size_t>(count) * cluster_size_);
  run.length = length;
  return true;
}

int tFileBlockList::Absorb(tFileBlockList& above, bool join) {
  int rc = 0;
  const u64 joined_clusters = kJoinedBytes / cluster_size_;
  for (auto next = above.tree_.begin(); next != above.tree_.end();) {
    const auto current = next++;
    const u32 first = current->first;
    Run& run = current->second;
    if (run.length == 0) continue;
    const u64 last = static_cast<u64>(first) + run.length;
    // The first run that ends behind `first`: the one that may hold all of
    // [first, last), else the first that follows it. A commit rewrites the
    // places it read, so the fingers mostly find it.
    const auto holder = Locate(first);
    const bool overlaps = holder != tree_.end() && holder->first < last;
    if (overlaps && holder->first <= first &&
        static_cast<u64>(holder->first) + holder->second.length >= last) {
      // Rewritten clusters inside one run: copied in place, found once.
      const size_t offset = static_cast<size_t>(first - holder->first) * cluster_size_;
      std::memcpy(holder->second.bytes.get() + offset, run.bytes.get(),
                  static_cast<size_t>(run.length) * cluster_size_);
      continue;
    }
    if (overlaps) {
      rc = Write(first, run.length, run.bytes.get());
      if (rc < 0) break;
      continue;
    }
    if (join && holder != tree_.begin()) {
      // The run before ends at or before `first`; the tree is this list's,
      // so its run may change (an empty erase turns the position mutable).
      const auto before = tree_.erase(std::prev(holder), std::prev(holder));
      Run& joined = before->second;
      if (static_cast<u64>(before->first) + joined.length == first &&
          static_cast<u64>(joined.length) + run.length <= joined_clusters &&
          Extend(joined, run.length, run.bytes.get())) {
        clusters_ += run.length;
        continue;  // the node stays above and goes to the spares with it
      }
    }
    // The run's node itself moves: no allocation for it here.
    clusters_ += run.length;
    above.ForgetFingers();
    tree_.insert(holder, above.tree_.extract(current));
  }
  above.Clear();
  return rc;
}

int tFileBlockList::ForEach(const std::function<int(u32, u32, const u8*)>& write) const {
  for (const auto& [first, run] : tree_) {
    int rc = write(first, run.length, run.bytes.get());
    if (rc < 0) return rc;
  }
  return 0;
}

void tFileBlockList::Clear() {
  ForgetFingers();
  clusters_ = 0;
  if (spares_ != nullptr && spares_->KeepAll(tree_)) return;
  while (spares_ != nullptr && spares_->Room() && !tree_.empty()) {
    spares_->Keep(tree_.extract(tree_.begin()));
  }
  tree_.clear();
}

u32 tFileBlockList::End() const {
  if (tree_.empty()) return 0;
  const auto& last = *tree_.rbegin();
  return last.first + last.second.length;
}
