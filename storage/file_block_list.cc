#include "storage/file_block_list.h"

#include <cstring>
#include <new>

#include "inc/nxerror.h"
#include "inc/tools/nxmemory.h"

bool tFileBlockList::NewRun(u64 length, Run& run) {
  if (spares_ != nullptr) run = spares_->Take(static_cast<u32>(length));
  if (!run.bytes) {
    run.bytes.reset(new (std::nothrow) u8[length * cluster_size_]);
    if (!run.bytes) {
      // The handler ends the process or frees memory; either way the write fails.
      (void)NxCallMemoryHandler(static_cast<unsigned long>(length * cluster_size_));
      return false;
    }
    run.capacity = static_cast<u32>(length);
  }
  run.length = static_cast<u32>(length);
  return true;
}

void tFileBlockList::Release(Run& run) {
  if (spares_ != nullptr) {
    spares_->Keep(run);
  } else {
    run.bytes.reset();
  }
}

bool tFileBlockList::Append(Run& run, u32 count, const u8* bytes) {
  const u64 length = static_cast<u64>(run.length) + count;
  const u64 most = kAppendedBytes / cluster_size_;
  if (length > most) return false;
  // Appended clusters count against the room a jump left open, as joined
  // ones do (see Extend).
  u32 open = jumped_room_ - std::min(jumped_room_, count);
  if (length > run.capacity) {
    // The buffer doubles from the run's length: the level's bounds (the
    // held commits' size, the consistency point) count its clusters only,
    // and a run that takes few appends must not hold much more than those.
    // A spare larger than twice the new length goes back for the same
    // reason.
    u32 capacity = static_cast<u32>(std::min<u64>(std::max<u64>(2u * run.length, length), most));
    // A run grown past a sixteenth of the bound (the records of a large
    // commit, made one behind the other) takes the bound's room at once,
    // instead of being copied whole again at each doubling on its way
    // there. Only one such room is open in a list at a time, so that the
    // list's buffers stay within about three times its clusters and one bound.
    const bool jump = static_cast<u64>(capacity) * cluster_size_ >= kAppendedBytes / 16 && open == 0;
    if (jump) capacity = static_cast<u32>(most);
    const u64 roomiest = jump ? most : 2 * length + 1;
    Run grown;
    if (spares_ != nullptr) {
      grown = spares_->Take(capacity);
      if (grown.bytes && grown.capacity > roomiest) spares_->Keep(grown);
    }
    if (!grown.bytes) {
      // No memory handler here: the write goes on as a run of its own,
      // which asks for less.
      grown.bytes.reset(new (std::nothrow) u8[static_cast<size_t>(capacity) * cluster_size_]);
      if (!grown.bytes) return false;
      grown.capacity = capacity;
    }
    std::memcpy(grown.bytes.get(), run.bytes.get(), static_cast<size_t>(run.length) * cluster_size_);
    grown.length = run.length;
    Release(run);
    run = std::move(grown);
    if (jump) open = run.capacity - static_cast<u32>(length);
  }
  std::memcpy(run.bytes.get() + static_cast<size_t>(run.length) * cluster_size_, bytes,
              static_cast<size_t>(count) * cluster_size_);
  run.length = static_cast<u32>(length);
  clusters_ += count;
  jumped_room_ = open;
  return true;
}

void tFileBlockList::Discard(BlockTree::const_iterator run) {
  if (spares_ == nullptr) {
    tree_.erase(run);
    return;
  }
  spares_->KeepNode(tree_.extract(run));
}

tFileBlockList::tFileBlockList(tFileBlockList&& other) noexcept
    : cluster_size_(other.cluster_size_), spares_(other.spares_), join_appends_(other.join_appends_) {
  ForgetFingers();
  *this = std::move(other);
}

tFileBlockList& tFileBlockList::operator=(tFileBlockList&& other) noexcept {
  if (this == &other) return *this;
  cluster_size_ = other.cluster_size_;
  spares_ = other.spares_;
  join_appends_ = other.join_appends_;
  clusters_ = other.clusters_;
  jumped_room_ = other.jumped_room_;
  for (u32 i = 0; i < inline_runs_; ++i) slots_[i].run.bytes.reset();
  for (u32 i = 0; i < other.inline_runs_; ++i) slots_[i] = std::move(other.slots_[i]);
  inline_runs_ = other.inline_runs_;
  ForgetFingers();
  const auto other_end = other.tree_.end();
  tree_ = std::move(other.tree_);
  TakeFingers(other, other_end);
  other.tree_.clear();
  other.inline_runs_ = 0;
  other.clusters_ = 0;
  other.jumped_room_ = 0;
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
  if (Inline()) {
    const int rc = WriteSlots(first, count, buffer);
    if (rc != kSlotsFull) return rc;
    SlotsIntoTree();
  }
  return WriteTree(first, count, buffer);
}

int tFileBlockList::WriteSlots(u32 first, u32 count, const u8* buffer) {
  const u64 last = static_cast<u64>(first) + count;  // one past
  u64 start = first, end = last;
  // Slots [begin, stop) overlap [first, last) and join the new run.
  const u32 begin = LocateSlot(first);
  u32 stop = begin;
  for (; stop < inline_runs_ && slots_[stop].first < last; ++stop) {
    start = std::min<u64>(start, slots_[stop].first);
    end = std::max<u64>(end, static_cast<u64>(slots_[stop].first) + slots_[stop].run.length);
  }
  if (stop == begin + 1 && start == slots_[begin].first &&
      end == start + slots_[begin].run.length) {
    // Inside one run: no new buffer.
    std::memmove(slots_[begin].run.bytes.get() + (first - start) * cluster_size_, buffer,
                 static_cast<size_t>(count) * cluster_size_);
    return 0;
  }
  if (stop == begin && join_appends_ && begin > 0 &&
      static_cast<u64>(slots_[begin - 1].first) + slots_[begin - 1].run.length == first &&
      Append(slots_[begin - 1].run, count, buffer)) {
    return 0;
  }
  if (stop == begin && inline_runs_ == kInlineRuns) return kSlotsFull;
  const u64 length = end - start;
  Run run;
  if (!NewRun(length, run)) return ERR_NX_MEMORY;
  // Every cluster of the new run comes from the overlapped runs or the
  // write: a spare's old bytes are all overwritten.
  u32 removed = 0;
  for (u32 i = begin; i < stop; ++i) {
    Run& old = slots_[i].run;
    std::memcpy(run.bytes.get() + (slots_[i].first - start) * cluster_size_, old.bytes.get(),
                static_cast<size_t>(old.length) * cluster_size_);
    removed += old.length;
    Release(old);
  }
  std::memcpy(run.bytes.get() + (first - start) * cluster_size_, buffer,
              static_cast<size_t>(count) * cluster_size_);
  // The new run takes the first overlapped slot (or a new one there); the
  // slots behind the overlapped ones close up or open one.
  if (stop == begin) {
    std::move_backward(slots_.begin() + begin, slots_.begin() + inline_runs_,
                       slots_.begin() + inline_runs_ + 1);
    ++inline_runs_;
  } else if (stop > begin + 1) {
    std::move(slots_.begin() + stop, slots_.begin() + inline_runs_, slots_.begin() + begin + 1);
    inline_runs_ -= stop - begin - 1;
  }
  slots_[begin].first = static_cast<u32>(start);
  slots_[begin].run = std::move(run);
  clusters_ += static_cast<u32>(length) - removed;
  return 0;
}

void tFileBlockList::SlotsIntoTree() {
  ForgetFingers();
  for (u32 i = 0; i < inline_runs_; ++i) {
    tree_.emplace_hint(tree_.end(), slots_[i].first, std::move(slots_[i].run));
  }
  inline_runs_ = 0;
}

int tFileBlockList::WriteTree(u32 first, u32 count, const u8* buffer) {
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
  if (overlap_begin == overlap_end && join_appends_ && overlap_begin != tree_.begin()) {
    // The run before ends at or before `first`; the tree is this list's,
    // so its run may change (an empty erase turns the position mutable).
    const auto before = tree_.erase(std::prev(overlap_begin), std::prev(overlap_begin));
    if (static_cast<u64>(before->first) + before->second.length == first &&
        Append(before->second, count, buffer)) {
      return 0;
    }
  }

  if (overlap_begin != overlap_end && std::next(overlap_begin) == overlap_end &&
      start == overlap_begin->first && end == start + overlap_begin->second.length) {
    // The clusters lie inside one run (a cluster rewritten within a level,
    // a replay applying the same header or node again): no new buffer.
    std::memmove(overlap_begin->second.bytes.get() + (first - start) * cluster_size_, buffer,
                 static_cast<size_t>(count) * cluster_size_);
    return 0;
  }
  const u64 length = end - start;
  // A kept node with its buffer, else a buffer (kept or new) for a new node.
  BlockTree::node_type spare;
  if (spares_ != nullptr) spare = spares_->TakeNode(static_cast<u32>(length));
  Run fresh;
  if (spare) {
    spare.mapped().length = static_cast<u32>(length);
  } else if (!NewRun(length, fresh)) {
    return ERR_NX_MEMORY;
  }
  u8* bytes = spare ? spare.mapped().bytes.get() : fresh.bytes.get();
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
    tree_.insert(overlap_end, std::move(spare));
  } else {
    tree_.emplace_hint(overlap_end, static_cast<u32>(start), std::move(fresh));
  }
  clusters_ += static_cast<u32>(length) - removed;
  return 0;
}

bool tFileBlockList::Extend(Run& run, u32 count, const u8* bytes) {
  const u32 length = run.length + count;
  // Every joined cluster counts against the room a jump left open, whichever
  // run takes it: the room of all jumps together stays within one largest
  // join and the clusters joined since the first.
  u32 open = jumped_room_ - std::min(jumped_room_, count);
  if (length > run.capacity) {
    const u32 most = std::max<u32>(kJoinedBytes / cluster_size_, length);
    u32 capacity = std::min<u32>(std::max<u32>(2 * run.length, length), most);
    // Held commits join their records onto one run commit after commit: a
    // run grown past a sixteenth of the largest join takes the room of the
    // largest at once, instead of being copied whole again at each doubling
    // on its way there. Only one such room is open at a time: the list's
    // bounds count its clusters, and many runs each joined once past a
    // sixteenth would otherwise hold the largest join's room apiece.
    const bool jump = static_cast<u64>(capacity) * cluster_size_ >= kJoinedBytes / 16 && open == 0;
    if (jump) capacity = most;
    std::unique_ptr<u8[]> grown(new (std::nothrow) u8[static_cast<size_t>(capacity) * cluster_size_]);
    if (!grown) return false;
    std::memcpy(grown.get(), run.bytes.get(), static_cast<size_t>(run.length) * cluster_size_);
    run.bytes = std::move(grown);
    run.capacity = capacity;
    if (jump) open = capacity - length;
  }
  std::memcpy(run.bytes.get() + static_cast<size_t>(run.length) * cluster_size_, bytes,
              static_cast<size_t>(count) * cluster_size_);
  run.length = length;
  jumped_room_ = open;
  return true;
}

int tFileBlockList::AbsorbIntoSlots(u32 first, Run& run, bool join) {
  const u64 last = static_cast<u64>(first) + run.length;
  const u32 holder = LocateSlot(first);
  const bool overlaps = holder < inline_runs_ && slots_[holder].first < last;
  if (overlaps && slots_[holder].first <= first &&
      static_cast<u64>(slots_[holder].first) + slots_[holder].run.length >= last) {
    if (slots_[holder].first == first && slots_[holder].run.length == run.length) {
      std::swap(slots_[holder].run, run);  // see AbsorbRun
      return 0;
    }
    // Rewritten clusters inside one run: copied in place.
    const size_t offset = static_cast<size_t>(first - slots_[holder].first) * cluster_size_;
    std::memcpy(slots_[holder].run.bytes.get() + offset, run.bytes.get(),
                static_cast<size_t>(run.length) * cluster_size_);
    return 0;
  }
  if (overlaps) return WriteSlots(first, run.length, run.bytes.get());
  if (join && holder > 0) {
    Slot& before = slots_[holder - 1];
    if (static_cast<u64>(before.first) + before.run.length == first &&
        static_cast<u64>(before.run.length) + run.length <= kJoinedBytes / cluster_size_ &&
        Extend(before.run, run.length, run.bytes.get())) {
      clusters_ += run.length;
      return 0;  // the buffer stays above and goes to the spares with it
    }
  }
  if (inline_runs_ == kInlineRuns) return kSlotsFull;
  // The run's buffer itself moves: no allocation for it here.
  std::move_backward(slots_.begin() + holder, slots_.begin() + inline_runs_,
                     slots_.begin() + inline_runs_ + 1);
  ++inline_runs_;
  clusters_ += run.length;
  slots_[holder].first = first;
  slots_[holder].run = std::move(run);
  return 0;
}

int tFileBlockList::AbsorbRun(u32 first, Run& run, bool join, JoinTail* tail,
                              tFileBlockList* owner, BlockTree::iterator node) {
  if (run.length == 0) return 0;
  if (tail != nullptr) {
    // The run continues the one the last run was joined onto or moved into
    // and ends before the run that follows it: no search.
    if (first == tail->end && tail->end + run.length <= tail->limit &&
        static_cast<u64>(tail->run->second.length) + run.length <= kJoinedBytes / cluster_size_ &&
        Extend(tail->run->second, run.length, run.bytes.get())) {
      clusters_ += run.length;
      tail->end += run.length;
      return 0;
    }
    tail->end = JoinTail::kNone;
  }
  if (Inline()) {
    const int rc = AbsorbIntoSlots(first, run, join);
    if (rc != kSlotsFull) return rc;
    SlotsIntoTree();
  }
  const u64 last = static_cast<u64>(first) + run.length;
  // The first run that ends behind `first`: the one that may hold all of
  // [first, last), else the first that follows it. A commit rewrites the
  // places it read, so the fingers mostly find it.
  const auto holder = Locate(first);
  const bool overlaps = holder != tree_.end() && holder->first < last;
  if (overlaps && holder->first <= first &&
      static_cast<u64>(holder->first) + holder->second.length >= last) {
    if (holder->first == first && holder->second.length == run.length) {
      // The same clusters again (a header unit, an index node, a runtime
      // record rewritten commit after commit): the runs trade buffers, the
      // older one going to the spares with the level above, instead of the
      // bytes being copied once more into a buffer not touched since an
      // earlier commit.
      std::swap(tree_.erase(holder, holder)->second, run);
      return 0;
    }
    // Rewritten clusters inside one run: copied in place, found once.
    const size_t offset = static_cast<size_t>(first - holder->first) * cluster_size_;
    std::memcpy(holder->second.bytes.get() + offset, run.bytes.get(),
                static_cast<size_t>(run.length) * cluster_size_);
    return 0;
  }
  if (overlaps) return WriteTree(first, run.length, run.bytes.get());
  if (join && holder != tree_.begin()) {
    // The run before ends at or before `first`; the tree is this list's,
    // so its run may change (an empty erase turns the position mutable).
    const auto before = tree_.erase(std::prev(holder), std::prev(holder));
    Run& joined = before->second;
    if (static_cast<u64>(before->first) + joined.length == first &&
        static_cast<u64>(joined.length) + run.length <= kJoinedBytes / cluster_size_ &&
        Extend(joined, run.length, run.bytes.get())) {
      clusters_ += run.length;
      if (tail != nullptr) tail->Set(before, holder, tree_.end());
      return 0;  // the buffer stays above and goes to the spares with it
    }
  }
  // The run moves, in its own node where it has one (else in a new one):
  // its bytes are not copied.
  clusters_ += run.length;
  BlockTree::iterator moved;
  if (owner != nullptr) {
    owner->ForgetFingers();
    moved = tree_.insert(holder, owner->tree_.extract(node));
  } else {
    moved = tree_.emplace_hint(holder, first, std::move(run));
  }
  if (tail != nullptr) tail->Set(moved, holder, tree_.end());
  return 0;
}

int tFileBlockList::Absorb(tFileBlockList& above, bool join) {
  int rc = 0;
  if (above.Inline()) {
    for (u32 i = 0; i < above.inline_runs_ && rc >= 0; ++i) {
      rc = AbsorbRun(above.slots_[i].first, above.slots_[i].run, join, nullptr, nullptr, {});
    }
  } else {
    // A level of many runs (a commit of many records) is joined run after
    // run where each continues the last.
    JoinTail tail;
    JoinTail* joining = join ? &tail : nullptr;
    for (auto next = above.tree_.begin(); next != above.tree_.end() && rc >= 0;) {
      const auto current = next++;
      rc = AbsorbRun(current->first, current->second, join, joining, &above, current);
    }
  }
  above.Clear();
  return rc;
}

int tFileBlockList::ForEach(const std::function<int(u32, u32, const u8*)>& write) const {
  if (Inline()) {
    for (u32 i = 0; i < inline_runs_; ++i) {
      const int rc = write(slots_[i].first, slots_[i].run.length, slots_[i].run.bytes.get());
      if (rc < 0) return rc;
    }
    return 0;
  }
  for (const auto& [first, run] : tree_) {
    const int rc = write(first, run.length, run.bytes.get());
    if (rc < 0) return rc;
  }
  return 0;
}

void tFileBlockList::Clear() {
  clusters_ = 0;
  jumped_room_ = 0;
  if (inline_runs_ > 0) {
    if (spares_ != nullptr) {
      spares_->KeepRecent(slots_, inline_runs_);
    } else {
      for (u32 i = 0; i < inline_runs_; ++i) slots_[i].run.bytes.reset();
    }
  }
  inline_runs_ = 0;
  if (tree_.empty()) return;
  ForgetFingers();
  if (spares_ == nullptr) {
    tree_.clear();
    return;
  }
  while (!tree_.empty()) Discard(tree_.begin());
}

u32 tFileBlockList::End() const {
  if (Inline()) {
    if (inline_runs_ == 0) return 0;
    const Slot& last = slots_[inline_runs_ - 1];
    return last.first + last.run.length;
  }
  const auto& last = *tree_.rbegin();
  return last.first + last.second.length;
}
