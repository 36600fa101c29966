#include "storage/file_block_list.h"

#include <cstring>
#include <new>

#include "inc/nxerror.h"
#include "inc/tools/nxmemory.h"

tFileBlockList::tFileBlockList(tFileBlockList&& other) noexcept
    : cluster_size_(other.cluster_size_), clusters_(other.clusters_) {
  ForgetFingers();
  const auto other_end = other.tree_.end();
  tree_ = std::move(other.tree_);
  TakeFingers(other, other_end);
  other.tree_.clear();
  other.clusters_ = 0;
  other.ForgetFingers();
}

tFileBlockList& tFileBlockList::operator=(tFileBlockList&& other) noexcept {
  if (this == &other) return *this;
  cluster_size_ = other.cluster_size_;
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
  const auto none = tree_.end();
  if (tree_.empty()) return none;
  for (const auto& finger : fingers_) {
    if (finger != none && finger->first <= first &&
        static_cast<u64>(finger->first) + finger->second.length > first) {
      return finger;
    }
  }
  auto it = tree_.upper_bound(first);
  if (it != tree_.begin()) {
    auto before = std::prev(it);
    if (static_cast<u64>(before->first) + before->second.length > first) {
      fingers_[next_finger_++ % kFingers] = before;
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
  auto it = tree_.upper_bound(first);
  if (it != tree_.begin()) {
    auto before = std::prev(it);
    if (static_cast<u64>(before->first) + before->second.length > first) it = before;
  }
  auto overlap_begin = it;
  for (; it != tree_.end() && it->first < last; ++it) {
    start = std::min<u64>(start, it->first);
    end = std::max<u64>(end, static_cast<u64>(it->first) + it->second.length);
  }
  auto overlap_end = it;

  if (overlap_begin != overlap_end && std::next(overlap_begin) == overlap_end &&
      start == overlap_begin->first && end == start + overlap_begin->second.length) {
    // The clusters lie inside one run (a cluster rewritten within a level,
    // a replay applying the same header or node again): no new buffer.
    std::memmove(overlap_begin->second.bytes.get() + (first - start) * cluster_size_, buffer,
                 static_cast<size_t>(count) * cluster_size_);
    return 0;
  }
  const u64 length = end - start;
  std::unique_ptr<u8[]> bytes(new (std::nothrow) u8[length * cluster_size_]);
  if (!bytes) {
    // The handler ends the process or frees memory; either way the write fails.
    (void)NxCallMemoryHandler(static_cast<unsigned long>(length * cluster_size_));
    return ERR_NX_MEMORY;
  }
  u32 removed = 0;
  for (it = overlap_begin; it != overlap_end; ++it) {
    std::memcpy(bytes.get() + (it->first - start) * cluster_size_, it->second.bytes.get(),
                static_cast<size_t>(it->second.length) * cluster_size_);
    removed += it->second.length;
  }
  std::memcpy(bytes.get() + (first - start) * cluster_size_, buffer,
              static_cast<size_t>(count) * cluster_size_);
  // The new run goes where the overlapped ones were: just before the run
  // that follows them.
  ForgetFingers();
  const auto after = tree_.erase(overlap_begin, overlap_end);
  Run run;
  run.length = static_cast<u32>(length);
  run.bytes = std::move(bytes);
  tree_.emplace_hint(after, static_cast<u32>(start), std::move(run));
  clusters_ += static_cast<u32>(length) - removed;
  return 0;
}

int tFileBlockList::Absorb(tFileBlockList& above) {
  int rc = 0;
  for (auto next = above.tree_.begin(); next != above.tree_.end();) {
    const auto current = next++;
    const u32 first = current->first;
    Run& run = current->second;
    if (run.length == 0) continue;
    const u64 last = static_cast<u64>(first) + run.length;
    auto it = tree_.lower_bound(first);
    bool overlaps = it != tree_.end() && it->first < last;
    auto holder = it;  // the run that may hold all of [first, last)
    if (!overlaps && it != tree_.begin()) {
      holder = std::prev(it);
      overlaps = static_cast<u64>(holder->first) + holder->second.length > first;
    }
    if (overlaps && holder != tree_.end() && holder->first <= first &&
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
    // The run's node itself moves: no allocation for it here.
    clusters_ += run.length;
    above.ForgetFingers();
    tree_.insert(it, above.tree_.extract(current));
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
  tree_.clear();
  clusters_ = 0;
}

u32 tFileBlockList::End() const {
  if (tree_.empty()) return 0;
  const auto& last = *tree_.rbegin();
  return last.first + last.second.length;
}
