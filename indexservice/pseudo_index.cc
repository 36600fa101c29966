// The overlays of one transaction and index: inserted entries with their
// nesting states, and the deleted index-file entries.
#include "indexservice/pseudo_index.h"

#include <algorithm>
#include <cstring>

#include "inc/nxerror.h"
#include "inc/nxtypmgr.h"
#include "indexservice/dupnode.h"
#include "indexservice/idm.h"
#include "indexservice/idxmgm.h"
#include "indexservice/index_codes.h"
#include "indexservice/transaction_doz.h"

namespace {

// A state byte holds the level in its low seven bits and the deleted mark on top: 0x02 is present
// since level 2, 0x82 is deleted at level 2.
constexpr u8 kDeletedBit = 0x80;
constexpr u8 kLevelBits = 0x7F;
// Data of this length are stored object references: ordered by number.
constexpr u8 kReferenceDatum = 14;

u8 Length(const std::string& bytes) { return static_cast<u8>(bytes.size()); }
const u8* Bytes(const std::string& bytes) { return reinterpret_cast<const u8*>(bytes.data()); }
// A null pointer gives an empty string whatever the length says, which matches Length(length,
// bytes) counting null as 0.
std::string Copy(u8 length, const void* bytes) {
  return bytes == nullptr ? std::string() : std::string(static_cast<const char*>(bytes), length);
}
// Bytes a probe may point at: none stands for an empty key or datum.
const void* Bytes(const void* bytes) { return bytes != nullptr ? bytes : ""; }
// Must agree with Bytes above: a null key gets the address of "" and length 0, so that nothing is
// read through it.
u8 Length(u8 length, const void* bytes) { return bytes != nullptr ? length : 0; }

// The state before a level changed it goes on the stack unless the level
// set it itself.
void SaveState(const PseudoIndexEntry& entry, int level) {
  // An entry added at level 1 and deleted at level 3 saves 0x01 here. Adding it again at level 3
  // saves nothing more, so one abort of level 3 leads straight back to 0x01. The entry is const
  // because it sits in an ordered set; saved, state and newObject may change there since the order
  // does not use them.
  if (entry.Level() != level) entry.saved.push_back(entry.state);
}

// The entry's state is set at level: it moves to that level's list.
void SetState(OverlayLevelLists<PseudoIndexEntry>& lists, const PseudoIndexEntry& entry, u8 state) {
  // The move comes before the assignment because entry.Level() must still name the list the entry
  // is linked in.
  lists.Move(entry, entry.Level(), state & kLevelBits);
  entry.state = state;
}

}  // namespace

// Copies the key and datum bytes, so an entry outlives the caller's buffers. The numbers are taken
// as given and must have been computed from these same bytes, since the order may compare by them
// instead.
PseudoIndexEntry::PseudoIndexEntry(u8 keyLength, const void* keyBytes, u8 dataLength, const void* datumBytes,
                                   u32 sequenceNumber, u8 firstState, const EntryNumbers& entryNumbers,
                                   u64 newObjectNumber)
    : key(Copy(keyLength, keyBytes)),
      datum(Copy(dataLength, datumBytes)),
      numbers(entryNumbers),
      newObject(newObjectNumber),
      sequence(sequenceNumber),
      state(firstState) {}

// ---- the node pool ----

OverlayNodePool::~OverlayNodePool() {
  // Gives back raw memory and runs no destructor for what the nodes held; the container that took
  // the nodes has to destroy their contents.
  while (chunks_ != nullptr) {
    Chunk* next = chunks_->next;
    ::operator delete(chunks_);
    chunks_ = next;
  }
}

// Serves a node from the free list first, then from the unused tail of the newest chunk, and then
// from a new chunk. Sizes the pool does not handle go to the heap.
void* OverlayNodePool::Take(size_t size) {
  // The first request fixes the slot size: at least a pointer, so that a free node can hold its
  // link, and rounded up to a multiple of kAlign. With a kAlign of 16, for instance, 72 bytes
  // would take a slot of 80.
  if (slot_ == 0) slot_ = (std::max(size, sizeof(void*)) + kAlign - 1) & ~(kAlign - 1);
  if (!Pooled(size)) return ::operator new(size);
  if (free_ != nullptr) {
    void* node = free_;
    // A free node's first bytes hold the address of the next free one. They are copied with memcpy
    // because no pointer object lives in that raw memory.
    std::memcpy(&free_, node, sizeof free_);
    return node;
  }
  // Reached with an empty free list and no unused tail, so no slot of the former chunk is lost.
  // The node count doubles from chunk to chunk, which keeps the number of allocations small for
  // large transactions.
  if (unused_ == unusedEnd_) {
    auto* chunk = static_cast<Chunk*>(::operator new(kHeader + nextNodes_ * slot_));
    chunk->next = chunks_;
    chunk->nodes = nextNodes_;
    chunks_ = chunk;
    unused_ = NodesOf(chunk);
    unusedEnd_ = unused_ + chunk->nodes * slot_;
    nextNodes_ *= 2;
  }
  void* node = unused_;
  unused_ += slot_;
  return node;
}

// The size must be the one given to Take, because it decides again between pool and heap. A pooled
// node goes to the head of the free list and is the next one handed out.
void OverlayNodePool::Give(void* node, size_t size) {
  if (!Pooled(size)) {
    ::operator delete(node);
    return;
  }
  std::memcpy(node, &free_, sizeof free_);
  free_ = node;
}

// Takes back the whole pool at once, including nodes still handed out, so the container must be
// emptied first, as PseudoIndex::Clear does. One chunk of at most kKeptNodes nodes stays for the
// next transaction.
void OverlayNodePool::Release() {
  Chunk* kept = nullptr;
  while (chunks_ != nullptr) {
    Chunk* next = chunks_->next;
    if (kept == nullptr && chunks_->nodes <= kKeptNodes) {
      kept = chunks_;  // the newest such chunk is the largest
    } else {
      ::operator delete(chunks_);
    }
    chunks_ = next;
  }
  // The kept chunk is handed out afresh from its start: no node is
  // visited, so a small transaction's end costs the same after a large one.
  free_ = nullptr;
  unused_ = unusedEnd_ = nullptr;
  // Growth starts over if no chunk is kept. With one kept it goes on from that chunk's size: after
  // a kept chunk of 64 nodes the next would have 128.
  nextNodes_ = kFirstNodes;
  if (kept == nullptr) return;
  kept->next = nullptr;
  chunks_ = kept;
  unused_ = NodesOf(kept);
  unusedEnd_ = unused_ + kept->nodes * slot_;
  nextNodes_ = kept->nodes * 2;
}

// Counts the slots of the chunks, used or not; nodes that Take got from the heap are not in it.
size_t OverlayNodePool::Capacity() const {
  size_t nodes = 0;
  for (const Chunk* c = chunks_; c != nullptr; c = c->next) nodes += c->nodes;
  return nodes;
}

// ---- key order ----

SortMembdsc::SortMembdsc(NxTypeMgr* typeMgr, u8 format, u16 memberCount, const membdsc_t* members)
    : typeMgr_(typeMgr), format_(format) {
  // The first member is copied into inline_ if it can be compared inline in this key format.
  // Otherwise inlineWidth_ gets no width here, and Numbers gives keys a number only where there is
  // one.
  if (members != nullptr) members_.assign(members, members + memberCount);
  if (typeMgr_ != nullptr && !members_.empty()) {
    if (const membdsc_t* m = members_[0].InlineMember(KeyFormat()); m != nullptr) {
      inline_ = *m;
      inlineWidth_ = m->plain.width;
    }
  }
}

// Compares without the inline shortcut. Lacking member descriptions, keys go by their bytes and a
// shorter key precedes a longer one that begins with it: "ab" comes before "abc". The prefix has
// no effect in that case.
int SortMembdsc::CompareDescribed(u8 length1, const void* key1, u8 length2, const void* key2, u16 prefix) const {
  if (members_.empty()) {
    const u8 n = length1 < length2 ? length1 : length2;
    const int c = std::memcmp(key1, key2, n);
    if (c != 0) return c < 0 ? -1 : 1;
    return length1 == length2 ? 0 : (length1 < length2 ? -1 : 1);
  }
  NxCompareArguments args;
  args.key1 = static_cast<const u8*>(key1);
  args.key2 = static_cast<const u8*>(key2);
  args.length1 = length1;
  args.length2 = length2;
  args.prefix = prefix;
  args.typeMgr = typeMgr_;
  args.format = KeyFormat();
  const int c = members_[0].Compare(args);
  // The member's result may be any positive or negative number; callers get -1, 0 or 1.
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// A plain comparison unless acceptPrefix is set, prefix is 0 and key1 comes out lower. Then a
// second comparison with prefix 1 decides, and if key1 is lower there too the keys count as equal.
int SortMembdsc::CompareKeys(u8 length1, const void* key1, u8 length2, const void* key2, u16 prefix,
                             u16 acceptPrefix) const {
  const int c = CompareKeys(length1, key1, length2, key2, prefix);
  if (c < 0 && acceptPrefix != 0 && prefix == 0 && CompareKeys(length1, key1, length2, key2, 1) < 0) return 0;
  return c;
}

// Two data of 14 bytes are compared as object references. Any other pair goes by bytes, the
// shorter first on a tie, even if one of the two is a reference. With an empty datum memcmp is not
// called, so its pointer is not read.
int SortMembdsc::CompareDat(u8 length1, const void* datum1, u8 length2, const void* datum2) {
  if (length1 == kReferenceDatum && length2 == kReferenceDatum) return idmUDatCmp(0, datum1, datum2);
  const u8 n = length1 < length2 ? length1 : length2;
  const int c = n == 0 ? 0 : std::memcmp(datum1, datum2, n);
  if (c != 0) return c < 0 ? -1 : 1;
  return length1 == length2 ? 0 : (length1 < length2 ? -1 : 1);
}

// Turns key and datum into integers whose order is that of the full comparison, so that sorts and
// searches can skip the byte work. A part without its numbered flag must be compared by its bytes;
// its number means nothing.
EntryNumbers SortMembdsc::Numbers(u8 keyLength, const void* key, u8 dataLength, const void* datum) const {
  EntryNumbers numbers;
  // Exactly where CompareKeys compares inline: keys of both its sides hold
  // the member's bytes.
  if (inlineWidth_ != 0 && keyLength >= inlineWidth_) {
    numbers.key = inline_.OrderNumber(static_cast<const u8*>(key), KeyFormat());
    numbers.keyNumbered = true;
  }
  // Exactly where CompareDat compares object numbers (idmUDatCmp): bytes 4
  // to 9, byte 9 the most significant.
  if (dataLength == kReferenceDatum) {
    // Bytes 4 and 5 holding 0x05 and 0x01, with bytes 6 to 9 zero, give 0x0105, which is 261.
    const u8* d = static_cast<const u8*>(datum);
    for (int i = 9; i >= 4; --i) numbers.datum = (numbers.datum << 8) | d[i];
    numbers.datumNumbered = true;
  }
  return numbers;
}

// ---- changes ----

PseudoIndex::Probe PseudoIndex::MakeProbe(u8 keyLength, const void* key, u8 dataLength, const void* datum, u32 sequence,
                                           int depth, bool upper, u16 prefix) const {
  // The probe points at the caller's bytes, which must stay in place while it is used. Depth says
  // how much takes part: 1 the key, 2 key and datum, 3 the sequence as well. With upper set,
  // lower_bound lands behind the matching entries instead of on the first of them.
  const u8 k = Length(keyLength, key), d = Length(dataLength, datum);
  return Probe{k, Bytes(key), d, Bytes(datum), sequence, depth, upper, prefix,
               order_.Numbers(k, Bytes(key), d, Bytes(datum))};
}

// Rebuilds the cursor's place from the key, datum and sequence it recorded. No iterator is kept in
// a cursor, so the place can still be worked out after its entry has been erased.
PseudoIndex::Probe PseudoIndex::RecordedProbe(const transaction_cru_t* cursor, bool upper) const {
  return Probe{cursor->keyLength, cursor->keyCopy, cursor->dataLength, cursor->datumCopy, cursor->sequence, 3, upper,
               0, order_.Numbers(cursor->keyLength, cursor->keyCopy, cursor->dataLength, cursor->datumCopy)};
}

// entries_ is given the addresses of order_ and pool_, so an overlay has to stay where it was
// built.
PseudoIndex::PseudoIndex(NxCritSect* section, u8 flags, const SortMembdsc& order)
    : section_(section),
      flags_(flags),
      order_(order),
      entries_(Less{&order_}, OverlayNodeAllocator<PseudoIndexEntry>(&pool_)) {}

PseudoIndex::~PseudoIndex() = default;

static_assert(PseudoIndex::DuplicatesFlag() == IDX_FLAG_DUPLICATES, "the overlay tests the index flag of duplicates");

// The datum lies right behind its key in appendedBytes_. The probe points into that buffer and is
// void once the buffer grows. Sequence 0 is right because no appended entry has an equal.
PseudoIndex::Probe PseudoIndex::ProbeOf(const Appended& a) const {
  const u8* bytes = appendedBytes_.data() + a.offset;
  return MakeProbe(a.keyLength, bytes, a.dataLength, bytes + a.keyLength, 0, 3, false, 0);
}

// A radix sort over the key numbers, one byte to a pass, which takes time linear in the number of
// items.
void PseudoIndex::SortByKeyNumbers(std::vector<SortItem>& items) {
  // Least significant byte first, each pass stable, so that the order the
  // items came in stands among equal keys; bytes that every key shares
  // take no pass.
  u64 all = ~u64{0}, any = 0;
  for (const SortItem& item : items) {
    all &= item.key;
    any |= item.key;
  }
  // A bit is set here if the keys do not agree on it. Keys 0x0105 and 0x0107 give all 0x0105 and
  // any 0x0107, so differ is 0x02 and one pass over the lowest byte is enough.
  const u64 differ = all ^ any;
  std::vector<SortItem> passed(items.size());
  for (unsigned shift = 0; shift < 64; shift += 8) {
    if (((differ >> shift) & 0xFF) == 0) continue;
    // Counts go one place up, so after the running sum start[b] is the first place for byte b; the
    // 257th element takes the count of byte 255. For bytes 5, 7, 5 start[5] is 0 and start[7] is
    // 2, and the items go to places 0, 2 and 1.
    size_t start[257] = {};
    for (const SortItem& item : items) ++start[((item.key >> shift) & 0xFF) + 1];
    for (size_t b = 0; b < 256; ++b) start[b + 1] += start[b];
    for (const SortItem& item : items) passed[start[(item.key >> shift) & 0xFF]++] = item;
    items.swap(passed);
  }
}

// Brings the appended list into index order without making tree entries. Just the small records
// are moved; their bytes stay where they are and are found by offset.
void PseudoIndex::SortAppended() {
  if (appendedSorted_) return;
  appendedSorted_ = true;
  // Keys and data that compare by their numbers (most: an integer or id
  // key, a stored reference) sort by them alone; the rest by the order's
  // comparison. Appended entries differ in their key or datum (each names
  // its own object), so the order is strict. They mostly come in their
  // data's order (their objects'), which a sort by the keys alone keeps.
  std::vector<SortItem> items;
  items.reserve(appended_.size());
  for (u32 i = 0; i < appended_.size(); ++i) {
    const Appended& a = appended_[i];
    const u8* bytes = appendedBytes_.data() + a.offset;
    const EntryNumbers n = order_.Numbers(a.keyLength, bytes, a.dataLength, bytes + a.keyLength);
    // One entry without both numbers ends the collecting. The item count then falls short of the
    // list's, which selects the sort by full comparison below.
    if (!n.keyNumbered || !n.datumNumbered) break;
    items.push_back({n.key, n.datum, i});
  }
  std::vector<u32> order;
  order.reserve(appended_.size());
  if (items.size() == appended_.size()) {
    const auto before = [](const SortItem& x, const SortItem& y) {
      return x.key != y.key ? x.key < y.key : x.datum < y.datum;
    };
    // The list is in order already: no place changes, so the notes need no correction either.
    if (std::is_sorted(items.begin(), items.end(), before)) return;
    const auto datumBefore = [](const SortItem& x, const SortItem& y) { return x.datum < y.datum; };
    // With the data ascending, a stable sort by key finishes the job. Key and datum pairs (7,1),
    // (3,2), (7,3) become (3,2), (7,1), (7,3).
    if (std::is_sorted(items.begin(), items.end(), datumBefore)) {
      SortByKeyNumbers(items);
    } else {
      std::sort(items.begin(), items.end(), before);
    }
    for (const SortItem& item : items) order.push_back(item.place);
  } else {
    for (u32 i = 0; i < appended_.size(); ++i) order.push_back(i);
    const Less less{&order_};
    const auto before = [this, &less](u32 x, u32 y) {
      return less.Compare(ProbeOf(appended_[x]), ProbeOf(appended_[y])) < 0;
    };
    if (std::is_sorted(order.begin(), order.end(), before)) return;
    std::sort(order.begin(), order.end(), before);
  }
  std::vector<Appended> sorted;
  sorted.reserve(appended_.size());
  for (const u32 i : order) sorted.push_back(appended_[i]);
  appended_.swap(sorted);
  // The store's notes name appended entries by place.
  if (undo_ == nullptr || undo_->steps.empty()) return;
  std::vector<u32> placeOf(appended_.size());
  // order gives the old place for a new one, and the notes need the reverse. An order of 2, 0, 1
  // means old place 2 is now 0, old 0 is 1 and old 1 is 2.
  for (u32 i = 0; i < order.size(); ++i) placeOf[order[i]] = i;
  ForEachAppendedStep([&](StoreUndo::Step& step) {
    if (step.appended < placeOf.size()) step.appended = placeOf[step.appended];
  });
}

// Turns appended entries into tree entries. Whatever searches, walks or aborts calls it first,
// since the tree alone does not show the appended entries. live_ stays as it is because Add has
// counted them.
void PseudoIndex::Settle() {
  if (appended_.empty()) return;
  // The store's notes name appended entries by place; they are made
  // entries from here on.
  std::vector<const PseudoIndexEntry*> made(undo_ != nullptr && !undo_->steps.empty() ? appended_.size() : 0);
  for (size_t i = 0; i < appended_.size(); ++i) {
    const Appended& a = appended_[i];
    const u8* bytes = appendedBytes_.data() + a.offset;
    const Probe probe = ProbeOf(a);
    const auto at = entries_.lower_bound(probe);
    // Add appends just what cannot equal an entry already there, so sequence 0 is free and no
    // check for duplicates is needed.
    const PseudoIndexEntry& entry = *entries_.emplace_hint(at, a.keyLength, bytes, a.dataLength, bytes + a.keyLength,
                                                          0, a.level, probe.numbers, a.newObject);
    atLevel_.Link(entry, a.level);
    if (!made.empty()) made[i] = &entry;
  }
  if (!made.empty()) {
    ForEachAppendedStep([&](StoreUndo::Step& step) {
      // From now on TakeBack finds an entry in the note and treats it as one made in the tree, no
      // longer by its place in the list.
      if (step.appended < made.size()) step.entry = made[step.appended];
    });
  }
  appended_.clear();
  appendedBytes_.clear();
  appendedSorted_ = true;
}

// Adds an entry in one of two ways. An entry that names a new object with a number above those
// seen so far cannot equal an earlier one and is appended unchecked. Others go into the tree,
// where a deleted equal entry is revived, a present one is an error or gets a successor, and
// otherwise a new entry is made.
int PseudoIndex::Add(u8 keyLength, const void* key, u8 dataLength, const void* datum, int level, u32& sequence,
                     u64 newObject, NewObjectPart part) {
  if (level < 1 || level > kOverlayMaxLevel) return ERR_NX_ILLEGAL_USE;
  const bool unique = (flags_ & IDX_FLAG_DUPLICATES) == 0;
  const bool numbered = newObject != kNoNewObjectNumber;
  // One entry without a number rules out appending until Clear, because its bytes might equal
  // those of a later one. A number in the datum does not help where keys are unique: the key
  // itself may be present and must be looked up.
  if (numbered && !unnumbered_ && newObject >= newObjectsBelow_ &&
      (part == kNewObjectInKey || (part == kNewObjectInDatum && !unique))) {
    const size_t at = appendedBytes_.size();
    const u8 k = Length(keyLength, key), d = Length(dataLength, datum);
    // Offsets are kept in 32 bits. An entry that would go past that range takes the way through
    // the tree, whose Settle empties the buffer.
    if (at + k + d <= 0xFFFFFFFFu) {
      appendedBytes_.resize(at + k + d);
      if (k != 0) std::memcpy(appendedBytes_.data() + at, key, k);
      if (d != 0) std::memcpy(appendedBytes_.data() + at + k, datum, d);
      appendedSorted_ = appended_.empty();
      appended_.push_back({static_cast<u32>(at), k, d, static_cast<u8>(level), newObject});
      if (undo_ != nullptr) {
        // The null entry marks the note as one about an appended entry, named by its place in the
        // list.
        StoreUndo::Step step{this, nullptr, nullptr, true, 0, 0, 0};
        step.appended = static_cast<u32>(appended_.size() - 1);
        undo_->Note(step);
      }
      // A take-back leaves the bound where it is: it errs on the safe side.
      newObjectsBelow_ = newObject + 1;
      sequence = 0;
      ++live_;
      return 0;
    }
  }
  // Must come before the search, or an equal entry still in the appended list would be missed.
  Settle();
  if (numbered) {
    if (newObject >= newObjectsBelow_) newObjectsBelow_ = newObject + 1;
  } else {
    unnumbered_ = true;
  }
  // One descent, to the key's first entry where keys are unique (each of
  // its entries is looked at for a present one), else to the first of the
  // run of equal data under the key. A new entry goes behind the run.
  const Probe run = MakeProbe(keyLength, key, dataLength, datum, 0, 2, false, 0);
  const Less order{&order_};
  Probe first = run;
  // A present entry under the same key is an error here whatever its datum, so the walk has to
  // begin at the key's first entry and not at the equal data.
  if (unique) first.depth = 1;
  // Keys that grow with each add (object ids) land behind the last entry:
  // one comparison finds that place.
  auto it = !entries_.empty() && order.Compare(*entries_.rbegin(), first) < 0 ? entries_.end()
                                                                               : entries_.lower_bound(first);
  auto behind = entries_.end();
  bool placed = false;
  const PseudoIndexEntry* parked = nullptr;
  bool present = false;
  u32 newest = 0;
  for (; it != entries_.end(); ++it) {
    const int c = order.Compare(*it, run);
    if (c > 0 && !placed) {
      // The first entry greater than the new one is remembered as the insertion hint, because with
      // unique keys the walk goes on past it.
      behind = it;
      placed = true;
    }
    if (c != 0) {
      // Outside the run only a unique key's other entries are walked.
      if (!unique || order_.CompareKeys(Length(it->key), it->key.data(), run.keyLength, run.key, 0) != 0) {
        break;
      }
      // Entries of a unique key with another datum may stay beside the new one if they are
      // deleted; an abort can still need them.
      if (!it->IsDeleted()) return ERR_IDX_KEY_EXISTS;
      continue;
    }
    if (it->IsDeleted()) {
      parked = &*it;  // the newest parked entry of the run
    } else {
      if (unique) return ERR_IDX_KEY_EXISTS;
      present = true;
    }
    newest = it->sequence;
  }
  if (!placed) behind = it;
  if (parked != nullptr) {
    // The note is taken before the next two calls change state and saved, as TakeBack restores
    // from these values.
    if (undo_ != nullptr) {
      undo_->Note({this, nullptr, parked, false, parked->state, static_cast<u32>(parked->saved.size()),
                   parked->newObject});
    }
    SaveState(*parked, level);
    SetState(atLevel_, *parked, static_cast<u8>(level));
    parked->newObject = newObject;
    // The revived entry keeps its sequence, so cursors that recorded it find it again.
    sequence = parked->sequence;
  } else {
    if (present && (flags_ & IDX_FLAG_EQUAL_DATA) == 0) return ERR_IDX_DATUM_EXISTS;
    // Behind present equal entries 0 and 1 the new one gets 2, which keeps equal data in the order
    // they were added.
    sequence = present ? newest + 1 : 0;
    const PseudoIndexEntry& made = *entries_.emplace_hint(behind, keyLength, key, dataLength, datum, sequence,
                                                         static_cast<u8>(level), run.numbers, newObject);
    atLevel_.Link(made, level);
    if (undo_ != nullptr) undo_->Note({this, nullptr, &made, true, 0, 0, 0});
  }
  ++live_;
  return 0;
}

// Finds the very entry the cursor recorded, sequence included. It may be a deleted one, so callers
// test IsDeleted.
PseudoIndex::Entries::iterator PseudoIndex::FindRecorded(const transaction_cru_t* cursor) {
  return entries_.find(RecordedProbe(cursor, false));
}

// The entry stays in the tree with the deleted bit set, so that an abort can restore it. Made at
// level 1 and deleted at level 2, it has state 0x82 and 0x01 saved. If it is missing or already
// deleted, the cursor is marked as gone.
int PseudoIndex::Delete(transaction_cru_t* cursor, int level) {
  if (level < 1 || level > kOverlayMaxLevel) return ERR_NX_ILLEGAL_USE;
  Settle();
  auto it = FindRecorded(cursor);
  if (it == entries_.end() || it->IsDeleted()) {
    cursor->overlayStatus = kOverlayGone;
    return ERR_NX_ALREADY_DELETED;
  }
  if (undo_ != nullptr) {
    undo_->Note({this, nullptr, &*it, false, it->state, static_cast<u32>(it->saved.size()), it->newObject});
  }
  SaveState(*it, level);
  SetState(atLevel_, *it, static_cast<u8>(kDeletedBit | level));
  --live_;
  return 0;
}

// Reverses one noted change of Add or Delete: an appended entry is dropped from the list, an entry
// made in the tree is erased, and a changed one gets back its state, saved states and object
// number.
void PseudoIndex::TakeBack(const StoreUndo::Step& step) {
  if (step.entry == nullptr) {
    if (step.appended >= appended_.size()) return;
    --live_;
    // Notes are taken back newest first: the entry is mostly the last.
    if (step.appended + 1 == appended_.size()) {
      appendedBytes_.resize(appended_.back().offset);
      appended_.pop_back();
      return;
    }
    // The bytes of the removed entry stay in the buffer unused, since the other entries find
    // theirs by offset. Places behind it move down by one, and the notes that name them have to
    // follow.
    appended_.erase(appended_.begin() + step.appended);
    ForEachAppendedStep([&](StoreUndo::Step& other) {
      if (other.appended > step.appended) --other.appended;
    });
    return;
  }
  const auto* e = static_cast<const PseudoIndexEntry*>(step.entry);
  const bool present = !e->IsDeleted();
  if (step.made) {
    if (present) --live_;
    // The level list links the entry itself, so it must be unlinked before the erase destroys it.
    atLevel_.Unlink(*e, e->Level());
    entries_.erase(entries_.find(ProbeOf(*e)));
    return;
  }
  // The noted change pushed at most one state; cutting the stack to its noted length removes it.
  e->saved.resize(step.saved);
  SetState(atLevel_, *e, step.state);
  e->newObject = step.newObject;
  // live_ counts present entries. present was read before the state went back, so the two tests
  // see whether the entry crossed between present and deleted.
  if (present && e->IsDeleted()) --live_;
  if (!present && !e->IsDeleted()) ++live_;
}

// Merges the deeper levels into the given one. Level 0 or below ends the transaction's overlay and
// clears it. live_ does not change, as no entry turns present or deleted.
int PseudoIndex::Commit(int level) {
  if (level <= 0) {
    Clear();
    return 0;
  }
  // Appended entries of deeper levels merge into this one; their levels
  // stay in the list's order.
  for (auto a = appended_.rbegin(); a != appended_.rend() && a->level > level; ++a) a->level = static_cast<u8>(level);
  for (int deeper = level + 1; deeper <= atLevel_.Deepest(); ++deeper) {
    while (const PseudoIndexEntry* e = atLevel_.First(deeper)) {
      // The deleted bit survives the merge. State 0x83 with 0x01 saved becomes 0x82 on Commit(2)
      // and keeps 0x01; on Commit(1) it becomes 0x81 and 0x01 is dropped. The entry leaves the
      // deeper list, which is what ends the loop.
      SetState(atLevel_, *e, static_cast<u8>((e->state & kDeletedBit) | level));
      // States of this level and deeper are superseded by the merged one.
      while (!e->saved.empty() && (e->saved.back() & kLevelBits) >= level) e->saved.pop_back();
    }
  }
  atLevel_.EmptiedBelow(level);
  return 0;
}

// Undoes what happened at levels deeper than the given one. An entry goes back to its newest state
// of that level or above, or is erased if it has none.
int PseudoIndex::Abort(int level) {
  if (level <= 0) {
    Clear();
    return 0;
  }
  // As tree entries the appended ones have no saved states, so those of deeper levels are erased
  // below like other new entries.
  Settle();
  for (int deeper = level + 1; deeper <= atLevel_.Deepest(); ++deeper) {
    while (const PseudoIndexEntry* e = atLevel_.First(deeper)) {
      const bool wasPresent = !e->IsDeleted();
      while (!e->saved.empty() && (e->saved.back() & kLevelBits) > level) e->saved.pop_back();
      if (e->saved.empty()) {
        // The entry did not exist at the level.
        if (wasPresent) --live_;
        atLevel_.Unlink(*e, deeper);
        entries_.erase(entries_.find(ProbeOf(*e)));
        continue;
      }
      // State 0x82 with 0x01 saved returns to 0x01 on Abort(1): the saved state becomes the
      // current one and leaves the stack, and live_ goes up by one.
      SetState(atLevel_, *e, e->saved.back());
      e->saved.pop_back();
      if (wasPresent && e->IsDeleted()) --live_;
      if (!wasPresent && !e->IsDeleted()) ++live_;
    }
  }
  atLevel_.EmptiedBelow(level);
  return 0;
}

void PseudoIndex::Clear() {
  // The entries must be destroyed before the pool is released, because Release frees their memory
  // or hands it out again.
  entries_.clear();
  pool_.Release();
  atLevel_.Clear();
  appended_.clear();
  appendedBytes_.clear();
  appendedSorted_ = true;
  unnumbered_ = false;
  newObjectsBelow_ = 0;
  live_ = 0;
  newObjects_ = kNoNewObjects;
}

// ---- navigation ----

void PseudoIndex::Record(transaction_cru_t* cursor, const PseudoIndexEntry& entry) {
  // The sequence is recorded too: without it a cursor could not tell entries of equal key and
  // datum apart.
  cursor->SetSortListPosn(Bytes(entry.key), Length(entry.key), Bytes(entry.datum), Length(entry.datum),
                          entry.sequence);
  cursor->overlayStatus = kOverlayOnEntry;
}

// Returns the first present entry at or behind it, or end(). Deleted entries are passed one by
// one, so a long run of them costs time.
PseudoIndex::Entries::iterator PseudoIndex::NextPresent(Entries::iterator it) {
  while (it != entries_.end() && it->IsDeleted()) ++it;
  return it;
}

PseudoIndex::Entries::iterator PseudoIndex::PriorPresent(Entries::iterator it) {
  // it is one past the candidate; end() when none is left.
  while (it != entries_.begin()) {
    --it;
    if (!it->IsDeleted()) return it;
  }
  return entries_.end();
}

int PseudoIndex::First(transaction_cru_t* cursor) {
  Settle();
  auto it = NextPresent(entries_.begin());
  if (it == entries_.end()) {
    cursor->Invalidate();
    return kOverlayNoEntry;
  }
  Record(cursor, *it);
  return 0;
}

int PseudoIndex::Last(transaction_cru_t* cursor) {
  Settle();
  auto it = PriorPresent(entries_.end());
  if (it == entries_.end()) {
    cursor->Invalidate();
    return kOverlayNoEntry;
  }
  Record(cursor, *it);
  return 0;
}

// Confirms the cursor's recorded entry. A cursor that does not stand on one gets -1. One marked as
// gone is looked up again, since an abort or a new add may have brought its entry back.
int PseudoIndex::SetPos(transaction_cru_t* cursor) {
  const u32 status = cursor->overlayStatus;
  if (status != kOverlayOnEntry && status != kOverlayGone && status != kOverlayOnNextLarger) return -1;
  Settle();
  auto it = FindRecorded(cursor);
  if (it != entries_.end() && !it->IsDeleted()) {
    Record(cursor, *it);
    return 0;
  }
  if (status == kOverlayOnNextLarger) return ERR_IDX_NOT_FOUND;
  cursor->overlayStatus = kOverlayGone;
  return ERR_NX_ALREADY_DELETED;
}

// Moves to the next present entry in the given direction. The place is worked out from the
// recorded bytes, so a step also works from an entry deleted in the meantime.
int PseudoIndex::Step(transaction_cru_t* cursor, int direction) {
  Settle();
  const u32 status = cursor->overlayStatus;
  Entries::iterator it = entries_.end();
  if (status == kOverlayBeforeFirst) {
    if (direction < 0) return kOverlayNoEntry;
    it = NextPresent(entries_.begin());
  } else if (status == kOverlayAfterLast) {
    if (direction > 0) return kOverlayNoEntry;
    it = PriorPresent(entries_.end());
  } else if (status == kOverlayUnplaced) {
    return kOverlayNoEntry;
  } else {
    // A cursor on the next larger entry after a search stands on its first
    // forward step already.
    const bool onTarget = status == kOverlayOnNextLarger;
    if (direction > 0) {
      // With entries 10, 20 and 30, a search for 15 leaves the cursor on 20 as next larger, and
      // the step forward gives 20. A cursor that stands on 20 as found starts behind it and gets
      // 30. Backward both get 10.
      it = NextPresent(entries_.lower_bound(RecordedProbe(cursor, !onTarget)));
    } else {
      it = PriorPresent(entries_.lower_bound(RecordedProbe(cursor, false)));
    }
  }
  if (it == entries_.end()) {
    // The end that was passed is kept in the status, so a step the other way starts from the last
    // or first present entry.
    cursor->overlayStatus = direction > 0 ? kOverlayAfterLast : kOverlayBeforeFirst;
    cursor->flags = static_cast<u16>(cursor->flags & ~kCruOnOverlay);
    return kOverlayNoEntry;
  }
  Record(cursor, *it);
  return 0;
}

int PseudoIndex::Seek(transaction_cru_t* cursor, u8 keyLength, const void* key, u8 dataLength, const void* datum,
                      int direction) {
  Settle();
  // The probe lands behind the entries of equal key and datum, so the directions differ. With
  // (5,a), (5,b) and (9,a), seeking (5,b) forward gives (9,a), while backward gives (5,b) itself.
  auto behind = entries_.lower_bound(MakeProbe(keyLength, key, dataLength, datum, 0, 2, true, 0));
  auto it = direction > 0 ? NextPresent(behind) : PriorPresent(behind);
  if (it == entries_.end()) {
    cursor->overlayStatus = direction > 0 ? kOverlayAfterLast : kOverlayBeforeFirst;
    return kOverlayNoEntry;
  }
  Record(cursor, *it);
  return 0;
}

int PseudoIndex::Search(u8 keyLength, const void* key, u8 dataLength, const void* datum, transaction_cru_t* cursor,
                        bool nextAllowed, u16 prefix, u16 acceptPrefix) {
  Settle();
  // A null datum means a search by key alone, which finds the key's first present entry. An empty
  // datum that is not null takes part in the comparison.
  const bool withDatum = datum != nullptr;
  const Probe probe = MakeProbe(keyLength, key, dataLength, datum, 0, withDatum ? 2 : 1, false, prefix);
  auto it = NextPresent(entries_.lower_bound(probe));
  if (it != entries_.end()) {
    bool found = order_.CompareKeys(Length(it->key), it->key.data(), keyLength, key, prefix, acceptPrefix) == 0;
    if (found && withDatum) found = SortMembdsc::CompareDat(Length(it->datum), it->datum.data(), dataLength, datum) == 0;
    if (found) {
      Record(cursor, *it);
      return 0;
    }
    // The cursor is placed on the next larger entry although the result still says not found;
    // callers learn of the placement from overlayStatus.
    if (nextAllowed) {
      Record(cursor, *it);
      cursor->overlayStatus = kOverlayOnNextLarger;
      return ERR_IDX_NOT_FOUND;
    }
  }
  cursor->overlayStatus = kOverlayAfterLast;
  return ERR_IDX_NOT_FOUND;
}

// Compares the cursor's entry with one from outside the overlay. Equal key and datum give -1, so
// the cursor's side goes first and the result is never 0.
int PseudoIndex::CompareCru(const transaction_cru_t* cursor, u8 keyLength, const void* key, u8 dataLength,
                            const void* datum) const {
  int c = order_.CompareKeys(cursor->keyLength, cursor->keyCopy, keyLength, key, 0);
  if (c != 0) return c;
  c = SortMembdsc::CompareDat(cursor->dataLength, cursor->datumCopy, dataLength, datum);
  return c != 0 ? c : -1;
}

// ---- deleted index-file entries ----

bool IndexDeletedDozCru::Less::operator()(const TransDozCruTreeNode& a, const TransDozCruTreeNode& b) const {
  // The level takes no part in the order, which is why Commit can change it while the node stays
  // in the set.
  const int c = order->CompareKeys(Length(a.key), a.key.data(), Length(b.key), b.key.data(), 0);
  if (c != 0) return c < 0;
  return SortMembdsc::CompareDat(Length(a.datum), a.datum.data(), Length(b.datum), b.datum.data()) < 0;
}

IndexDeletedDozCru::IndexDeletedDozCru(NxCritSect* section, const SortMembdsc& order)
    : section_(section), order_(order), nodes_(Less{&order_}) {}

// Each delete makes its own node, even with equal bytes, so that Count can tell how many equal
// entries are deleted.
int IndexDeletedDozCru::Insert(u8 keyLength, const void* key, u8 dataLength, const void* datum, int level) {
  if (level < 1 || level > kOverlayMaxLevel) return ERR_NX_ILLEGAL_USE;
  TransDozCruTreeNode node;
  node.key = Copy(keyLength, key);
  node.datum = Copy(dataLength, datum);
  node.level = level;
  const TransDozCruTreeNode& made = *nodes_.insert(std::move(node));
  // The list links the node inside the set, not the local one, so the insert has to come first.
  atLevel_.Link(made, level);
  if (undo_ != nullptr) undo_->Note({nullptr, this, &made, true, 0, 0, 0});
  return 0;
}

// The notes made here are about inserts alone, so taking one back means removing its node.
void IndexDeletedDozCru::TakeBack(const StoreUndo::Step& step) {
  const auto* node = static_cast<const TransDozCruTreeNode*>(step.entry);
  atLevel_.Unlink(*node, node->level);
  // Equal deletes are distinct nodes: the one noted goes.
  auto [it, end] = nodes_.equal_range(*node);
  while (it != end && &*it != node) ++it;
  if (it != end) nodes_.erase(it);
}

// Counts over all levels. Equal deletes at levels 1 and 2 give 2, and 1 after Abort(1).
u32 IndexDeletedDozCru::Count(u8 keyLength, const void* key, u8 dataLength, const void* datum) const {
  if (nodes_.empty()) return 0;
  TransDozCruTreeNode probe;
  probe.key = Copy(keyLength, key);
  probe.datum = Copy(dataLength, datum);
  return static_cast<u32>(nodes_.count(probe));
}

int IndexDeletedDozCru::Commit(int level) {
  if (level <= 0) {
    Clear();
    return 0;
  }
  for (int deeper = level + 1; deeper <= atLevel_.Deepest(); ++deeper) {
    while (const TransDozCruTreeNode* node = atLevel_.First(deeper)) {
      // The list and node->level change together, because TakeBack unlinks the node by its level.
      atLevel_.Move(*node, deeper, level);
      node->level = level;
    }
  }
  atLevel_.EmptiedBelow(level);
  return 0;
}

// A node has no earlier states to return to: those of deeper levels are removed, and the entries
// they hid count as present again.
int IndexDeletedDozCru::Abort(int level) {
  if (level <= 0) {
    Clear();
    return 0;
  }
  for (int deeper = level + 1; deeper <= atLevel_.Deepest(); ++deeper) {
    while (const TransDozCruTreeNode* node = atLevel_.First(deeper)) {
      atLevel_.Unlink(*node, deeper);
      // Equal deletes are distinct nodes: the one of the list goes.
      auto [it, end] = nodes_.equal_range(*node);
      while (it != end && &*it != node) ++it;
      // The iterator points at a node here, since the lists link nothing but nodes of this set.
      nodes_.erase(it);
    }
  }
  atLevel_.EmptiedBelow(level);
  return 0;
}
