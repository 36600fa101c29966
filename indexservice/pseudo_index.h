// A transaction's overlays of one index: the entries it inserted
// (PseudoIndex) and the index-file entries it deleted (IndexDeletedDozCru),
// each with the nesting level that set its state, so that committing a
// nested level merges its changes into the enclosing one and aborting it
// restores the enclosing state.
//
// Both keep the index file's order: keys member by member through the
// index's descriptions (SortMembdsc), then data (object numbers for 14-byte
// data, bytes otherwise). Entries of the overlay are never removed by a
// delete inside a transaction: an entry is present or deleted at a level,
// with the states it had at outer levels on its saved-state stack.
//
// Each entry and each deleted entry is also linked into the list of the
// level its state names, so that the end of a nested level visits only
// what that level changed: a transaction of many stores, each in a nested
// level of its own, ends each of them in time bounded by that store's
// entries, not by the transaction's.
//
// Not thread-safe: REQUIRES the owning transaction's overlay section
// ("PseudoIndexCollection") held around every call.
#ifndef NX_INDEXSERVICE_PSEUDO_INDEX_H_
#define NX_INDEXSERVICE_PSEUDO_INDEX_H_

#include <cstddef>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "indexservice/index_key.h"
#include "sys/nxplatform.h"

class NxCritSect;
class NxTypeMgr;
struct transaction_cru_t;

// The highest nesting level an overlay state records (7 bits).
constexpr int kOverlayMaxLevel = 127;
// An overlay side without the entry asked for.
constexpr int kOverlayNoEntry = -502;

// Lists of overlay entries by level, threaded through the entries' own
// `prior` and `next` (mutable: the entries sit in ordered sets), so that
// moving an entry between levels never allocates. The caller keeps every
// entry in the list of the level it passes.
template <class Entry>
class OverlayLevelLists {
 public:
  const Entry* First(int level) const { return heads_[level]; }
  // No list deeper than this one has entries.
  int Deepest() const { return deepest_; }
  // REQUIRES: every list deeper than level is empty.
  void EmptiedBelow(int level) {
    if (level < deepest_) deepest_ = level;
  }
  void Link(const Entry& entry, int level) {
    if (level > deepest_) deepest_ = level;
    entry.prior = nullptr;
    entry.next = heads_[level];
    if (entry.next != nullptr) entry.next->prior = &entry;
    heads_[level] = &entry;
  }
  void Unlink(const Entry& entry, int level) {
    if (entry.prior != nullptr) {
      entry.prior->next = entry.next;
    } else {
      heads_[level] = entry.next;
    }
    if (entry.next != nullptr) entry.next->prior = entry.prior;
    entry.prior = entry.next = nullptr;
  }
  void Move(const Entry& entry, int from, int to) {
    if (from == to) return;
    Unlink(entry, from);
    Link(entry, to);
  }
  void Clear() {
    // The lists deeper than the deepest are empty already: an overlay
    // emptied at every transaction's end touches only the levels it used.
    for (int level = 0; level <= deepest_; ++level) heads_[level] = nullptr;
    deepest_ = 0;
  }

 private:
  const Entry* heads_[kOverlayMaxLevel + 1] = {};
  int deepest_ = 0;
};

// The nodes of one overlay's entries, cut from chunks of its own: an insert
// takes a node given back before, else the next never taken, and an erase
// gives it back, so that a transaction of many stores allocates per chunk,
// not per entry. The chunks grow by doubling; once the overlay is emptied,
// every chunk but the largest of at most kKeptNodes nodes is freed, and
// that one is taken from its start again. Nodes of one size only (the
// first asked for); any other size goes to the heap.
// Not thread-safe: as the overlay it serves.
class OverlayNodePool {
 public:
  static constexpr size_t kKeptNodes = 1024;

  OverlayNodePool() = default;
  ~OverlayNodePool();
  OverlayNodePool(const OverlayNodePool&) = delete;
  OverlayNodePool& operator=(const OverlayNodePool&) = delete;

  void* Take(size_t size);
  void Give(void* node, size_t size);
  // REQUIRES: every node taken was given back.
  void Release();
  // Nodes the chunks hold, taken or free.
  size_t Capacity() const;

 private:
  struct Chunk {
    Chunk* next;
    size_t nodes;
  };
  static constexpr size_t kAlign = alignof(std::max_align_t);
  static constexpr size_t kHeader = (sizeof(Chunk) + kAlign - 1) & ~(kAlign - 1);
  static constexpr size_t kFirstNodes = 32;

  static u8* NodesOf(Chunk* chunk) { return reinterpret_cast<u8*>(chunk) + kHeader; }
  // Whether a node of this size is the pool's (slot_ known).
  bool Pooled(size_t size) const { return slot_ != 0 && size <= slot_ && size + kAlign > slot_; }

  size_t slot_ = 0;       // bytes per node, 0 until the first Take
  void* free_ = nullptr;  // the nodes given back, linked through their first word
  u8* unused_ = nullptr;  // the newest chunk's nodes never taken, up to unusedEnd_
  u8* unusedEnd_ = nullptr;
  Chunk* chunks_ = nullptr;  // newest first
  size_t nextNodes_ = kFirstNodes;
};

template <class T>
class OverlayNodeAllocator {
 public:
  using value_type = T;
  explicit OverlayNodeAllocator(OverlayNodePool* pool) : pool_(pool) {}
  template <class U>
  OverlayNodeAllocator(const OverlayNodeAllocator<U>& other) : pool_(other.pool_) {}  // NOLINT: rebinding
  T* allocate(size_t n) {
    return static_cast<T*>(n == 1 ? pool_->Take(sizeof(T)) : ::operator new(n * sizeof(T)));
  }
  void deallocate(T* p, size_t n) {
    if (n == 1) {
      pool_->Give(p, sizeof(T));
    } else {
      ::operator delete(p);
    }
  }
  template <class U>
  bool operator==(const OverlayNodeAllocator<U>& other) const {
    return pool_ == other.pool_;
  }

  OverlayNodePool* pool_;
};

// The numbers a key and a datum order by where they have one: a key that
// compares inline (SortMembdsc) by its member's order number, a datum of a
// stored reference (14 bytes) by its object number. Two keys (or two data)
// that both have a number compare as their numbers do, which is the answer
// the comparison itself would give.
struct EntryNumbers {
  u64 key = 0;
  u64 datum = 0;
  bool keyNumbered = false;
  bool datumNumbered = false;
};

// The key order of one index, with its own copy of the descriptions.
class SortMembdsc {
 public:
  SortMembdsc() = default;
  // format: the index file's format byte (the key image's flag is added).
  SortMembdsc(NxTypeMgr* typeMgr, u8 format, u16 memberCount, const membdsc_t* members);

  // A key length of 0 stands for the descriptions' key length.
  int CompareKeys(u8 length1, const void* key1, u8 length2, const void* key2, u16 prefix) const {
    if (inlineWidth_ != 0 && length1 >= inlineWidth_ && length2 >= inlineWidth_) {
      const int c = inline_.CompareInline(static_cast<const u8*>(key1), static_cast<const u8*>(key2), KeyFormat());
      return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    return CompareDescribed(length1, key1, length2, key2, prefix);
  }
  // The searched-key comparison of a search: with acceptPrefix set and
  // prefix clear a key below the searched one that compares below it also
  // with the prefix flag counts as equal.
  int CompareKeys(u8 length1, const void* key1, u8 length2, const void* key2, u16 prefix, u16 acceptPrefix) const;
  // Data order only: object numbers for data of 14 bytes, else bytes.
  static int CompareDat(u8 length1, const void* datum1, u8 length2, const void* datum2);
  // The numbers of a key and a datum in these orders, where they have one.
  EntryNumbers Numbers(u8 keyLength, const void* key, u8 dataLength, const void* datum) const;

  u16 MemberCount() const { return static_cast<u16>(members_.size()); }
  const membdsc_t* Members() const { return members_.data(); }

 private:
  u8 KeyFormat() const { return static_cast<u8>(format_ | NX_FORMAT_INDEX_KEY); }
  // Through the descriptions (bytes where there are none).
  int CompareDescribed(u8 length1, const void* key1, u8 length2, const void* key2, u16 prefix) const;

  NxTypeMgr* typeMgr_ = nullptr;  // borrowed: the database's
  u8 format_ = 0;
  // Nonzero where keys of at least this many bytes compare inline, by the
  // key's one integer or id member inline_ (membdsc_t::InlineMember): most
  // overlay keys, compared on every descent.
  u8 inlineWidth_ = 0;
  membdsc_t inline_;
  std::vector<membdsc_t> members_;
};

// The new-object number of an overlay entry whose insert named none.
constexpr u64 kNoNewObjectNumber = ~u64{0};

// One entry the transaction inserted. The state byte: bit 7 deleted, bits
// 0 to 6 the level that set it; the saved-state stack holds the states of
// outer levels, innermost at the back. An entry with an empty stack did
// not exist before the level of its state.
struct PseudoIndexEntry {
  PseudoIndexEntry() = default;
  // Missing bytes stand for an empty key or datum.
  PseudoIndexEntry(u8 keyLength, const void* keyBytes, u8 dataLength, const void* datumBytes, u32 sequenceNumber,
                   u8 firstState, const EntryNumbers& numbers, u64 newObjectNumber = kNoNewObjectNumber);

  std::string key;
  std::string datum;
  EntryNumbers numbers;  // of key and datum, in the overlay's order
  // The number of the new object (one without a record) whose entry this
  // is, as its insert said (TransactionDOZ::NewObjectNumber); else
  // kNoNewObjectNumber.
  mutable u64 newObject = kNoNewObjectNumber;
  u32 sequence = 0;  // 0 for the first of equal data, one more for each further
  mutable u8 state = 0;
  mutable std::vector<u8> saved;
  mutable const PseudoIndexEntry* prior = nullptr;  // the list of Level()
  mutable const PseudoIndexEntry* next = nullptr;

  bool IsDeleted() const { return (state & 0x80) != 0; }
  int Level() const { return state & 0x7F; }
};

class IndexDeletedDozCru;
class PseudoIndex;

// What the changes of one store did to a transaction's overlays, kept
// under the store's mark (NxStoreEntriesMark) so that exactly they can be
// taken back, newest first, without a nested level around them. Shared
// by the overlays of one transaction; guarded by their section.
struct StoreUndo {
  struct Step {
    PseudoIndex* pseudo = nullptr;           // an inserted entry's overlay, or
    IndexDeletedDozCru* deleted = nullptr;   // a deleted file entry's
    const void* entry = nullptr;             // the entry or node changed
    bool made = false;                       // made by the change
    u8 state = 0;                            // else its state,
    u32 saved = 0;                           // saved-state depth
    u64 newObject = 0;                       // and new-object number before
    // An entry appended to an overlay's new objects (entry null): its
    // place among them.
    u32 appended = 0;
  };
  u64 mark = 0;  // the mark the steps are of; 0: none is noted
  std::vector<Step> steps;
  // Before a change: the change is noted under `current` (0: not at all).
  void Arm(u64 current) {
    if (current == mark) return;
    steps.clear();
    mark = current;
  }
  void Note(const Step& step) {
    if (mark != 0) steps.push_back(step);
  }
};

class PseudoIndex {
 public:
  // flags: the index's flags (4 duplicates, 8 equal data under one key).
  PseudoIndex(NxCritSect* section, u8 flags, const SortMembdsc& order);
  ~PseudoIndex();
  PseudoIndex(const PseudoIndex&) = delete;
  PseudoIndex& operator=(const PseudoIndex&) = delete;

  // What the entries of new objects (whose reference names no record yet)
  // hold their reference in, as their inserts said: kNoNewObjects until
  // one came since the overlay was last emptied.
  enum NewObjectPart : u8 { kNoNewObjects, kNewObjectInDatum, kNewObjectInKey };

  // Adds (key, datum) present at level: a deleted equal entry is taken
  // back, else a new one made. -1502 for a present key of an index
  // without duplicates, -1512 for a present equal datum without flag 8.
  // The sequence number of the entry used goes to sequence. newObject:
  // the entry's PseudoIndexEntry::newObject; part: where the entry holds
  // that object's reference (kNoNewObjects: the insert does not say).
  int Add(u8 keyLength, const void* key, u8 dataLength, const void* datum, int level, u32& sequence,
          u64 newObject = kNoNewObjectNumber, NewObjectPart part = kNoNewObjects);
  // Deletes the cursor's recorded entry at level; ERR_NX_ALREADY_DELETED
  // when it is deleted or gone.
  int Delete(transaction_cru_t* cursor, int level);
  // The end of nested level: level is the one the resource is at now.
  // Level 0 (the outermost level ended) empties the overlay. Neither
  // allocates.
  int Commit(int level);
  int Abort(int level);
  // Whether the end of a level, with the resource at `level` now, changes
  // the overlay: an outermost end empties it, a nested one changes only
  // entries of deeper levels.
  bool EndOfLevelChanges(int level) const {
    return level <= 0 || atLevel_.Deepest() > level || (!appended_.empty() && appended_.back().level > level);
  }
  // Where Add and Delete note what they change while a store is marked
  // (null: nowhere); borrowed from the transaction's overlays.
  void SetStoreUndo(StoreUndo* undo) { undo_ = undo; }
  StoreUndo* GetStoreUndo() const { return undo_; }
  // Undoes one noted change of this overlay; the later ones are undone.
  void TakeBack(const StoreUndo::Step& step);
  void Clear();
  // Entries whose state is present.
  u32 NumberOfEntries() const { return live_; }
  bool IsEmpty() const { return entries_.empty() && appended_.empty(); }
  u8 Flags() const { return flags_; }
  static constexpr u8 DuplicatesFlag() { return kDuplicatesFlag; }
  const SortMembdsc& Order() const { return order_; }
  NxCritSect* Section() const { return section_; }
  NewObjectPart NewObjects() const { return newObjects_; }
  void NoteNewObjects(NewObjectPart part) { newObjects_ = part; }
  // A present entry as VisitPresent hands it out; valid during the call.
  struct PresentEntry {
    u8 keyLength;
    const u8* key;
    u8 dataLength;
    const u8* datum;
    u64 newObject;
  };
  // Calls visit(const PresentEntry&) for each present entry, in order.
  template <class Visit>
  void VisitPresent(Visit&& visit) {
    // The entries come in the overlay's order, but for a unique index
    // whose set is empty: its appended entries come as they were added (in
    // their objects' order), since the ordered write sorts distinct keys
    // alike in any order given.
    if (!entries_.empty() || (flags_ & kDuplicatesFlag) != 0) SortAppended();
    size_t a = 0;
    for (const PseudoIndexEntry& e : entries_) {
      if (e.IsDeleted()) continue;
      while (a < appended_.size() && AppendedBefore(appended_[a], e)) visit(ViewOf(appended_[a++]));
      visit(PresentEntry{static_cast<u8>(e.key.size()), reinterpret_cast<const u8*>(e.key.data()),
                         static_cast<u8>(e.datum.size()), reinterpret_cast<const u8*>(e.datum.data()), e.newObject});
    }
    for (; a < appended_.size(); ++a) visit(ViewOf(appended_[a]));
  }

  // ---- Navigation over present entries, by the cursor's recorded entry --
  int First(transaction_cru_t* cursor);
  int Last(transaction_cru_t* cursor);
  // Finds the recorded entry again: 0 on a present entry;
  // ERR_NX_ALREADY_DELETED (status gone) when it is deleted or gone.
  int SetPos(transaction_cru_t* cursor);
  // One present entry in the direction; running off an end leaves the
  // status before the first or after the last and gives kOverlayNoEntry.
  int Step(transaction_cru_t* cursor, int direction);
  // The first present entry behind the index-file entry (forward) or the
  // last one before it (equal counts as before); at an end the status is
  // after the last or before the first.
  int Seek(transaction_cru_t* cursor, u8 keyLength, const void* key, u8 dataLength, const void* datum,
           int direction);
  // The key's first present entry, or with a datum the first present entry
  // of its equal data. Not found: -1501; with nextAllowed the cursor is
  // then on the next present entry (status next larger), or at the end.
  int Search(u8 keyLength, const void* key, u8 dataLength, const void* datum, transaction_cru_t* cursor,
             bool nextAllowed, u16 prefix, u16 acceptPrefix);
  // The recorded entry against an index-file entry: key, then data order;
  // equal counts as smaller.
  int CompareCru(const transaction_cru_t* cursor, u8 keyLength, const void* key, u8 dataLength,
                 const void* datum) const;

 private:
  // What a search looks for: bytes of the caller's, never copied.
  struct Probe {
    u8 keyLength;
    const void* key;
    u8 dataLength;
    const void* datum;
    u32 sequence;
    int depth;   // 1 key, 2 key and datum, 3 with the sequence number
    bool upper;  // orders behind every entry equal to it
    u16 prefix;
    EntryNumbers numbers;
  };
  // Inline: every descent of the entries' tree runs it.
  struct Less {
    using is_transparent = void;
    const SortMembdsc* order;
    bool operator()(const PseudoIndexEntry& a, const PseudoIndexEntry& b) const { return Compare(a, ProbeOf(b)) < 0; }
    bool operator()(const PseudoIndexEntry& a, const Probe& p) const {
      const int c = Compare(a, p);
      return p.upper ? c <= 0 : c < 0;
    }
    bool operator()(const Probe& p, const PseudoIndexEntry& a) const { return Compare(a, p) > 0; }
    int Compare(const PseudoIndexEntry& a, const Probe& p) const {
      return Compare(static_cast<u8>(a.key.size()), a.key.data(), static_cast<u8>(a.datum.size()), a.datum.data(),
                     a.sequence, a.numbers, p);
    }
    int Compare(const Probe& a, const Probe& p) const {
      return Compare(a.keyLength, a.key, a.dataLength, a.datum, a.sequence, a.numbers, p);
    }
    int Compare(u8 keyLength, const void* key, u8 dataLength, const void* datum, u32 sequence,
                const EntryNumbers& numbers, const Probe& p) const {
      int c = numbers.keyNumbered && p.numbers.keyNumbered
                  ? Sign(numbers.key, p.numbers.key)
                  : order->CompareKeys(keyLength, key, p.keyLength, p.key, p.prefix);
      if (c != 0 || p.depth == 1) return c;
      c = numbers.datumNumbered && p.numbers.datumNumbered
              ? Sign(numbers.datum, p.numbers.datum)
              : SortMembdsc::CompareDat(dataLength, datum, p.dataLength, p.datum);
      if (c != 0 || p.depth == 2) return c;
      return sequence == p.sequence ? 0 : (sequence < p.sequence ? -1 : 1);
    }
    static int Sign(u64 a, u64 b) { return a < b ? -1 : (a > b ? 1 : 0); }
  };
  using Entries = std::set<PseudoIndexEntry, Less, OverlayNodeAllocator<PseudoIndexEntry>>;

  // A missing key or datum stands for an empty one.
  Probe MakeProbe(u8 keyLength, const void* key, u8 dataLength, const void* datum, u32 sequence, int depth,
                  bool upper, u16 prefix) const;
  // Exactly the entry (depth 3).
  static Probe ProbeOf(const PseudoIndexEntry& entry) {
    return Probe{static_cast<u8>(entry.key.size()), entry.key.data(), static_cast<u8>(entry.datum.size()),
                 entry.datum.data(), entry.sequence, 3, false, 0, entry.numbers};
  }
  Probe RecordedProbe(const transaction_cru_t* cursor, bool upper) const;

  Entries::iterator FindRecorded(const transaction_cru_t* cursor);
  void Record(transaction_cru_t* cursor, const PseudoIndexEntry& entry);
  // The first present entry at or after it, or the last at or before it.
  Entries::iterator NextPresent(Entries::iterator it);
  Entries::iterator PriorPresent(Entries::iterator it);

  // A new object's entry appended beside entries_ (see Add): made at
  // `level`, present, sequence 0, no saved states; its key and datum in
  // appendedBytes_ from `offset`.
  struct Appended {
    u32 offset;
    u8 keyLength;
    u8 dataLength;
    u8 level;
    u64 newObject;
  };
  PresentEntry ViewOf(const Appended& a) const {
    const u8* bytes = appendedBytes_.data() + a.offset;
    return PresentEntry{a.keyLength, bytes, a.dataLength, bytes + a.keyLength, a.newObject};
  }
  Probe ProbeOf(const Appended& a) const;
  bool AppendedBefore(const Appended& a, const PseudoIndexEntry& e) const {
    return Less{&order_}.Compare(e, ProbeOf(a)) > 0;
  }
  // Calls f(step) for each of the store's notes (if any) that names one
  // of this overlay's appended entries by its place.
  template <class F>
  void ForEachAppendedStep(F&& f) {
    if (undo_ == nullptr) return;
    for (StoreUndo::Step& step : undo_->steps) {
      if (step.pseudo == this && step.entry == nullptr) f(step);
    }
  }
  // Puts the appended entries in the overlay's order (they come in the
  // order of their objects' numbers, which for extents is mostly it).
  void SortAppended();
  // An appended entry by the numbers it orders by.
  struct SortItem {
    u64 key;
    u64 datum;
    u32 place;
  };
  // Sorts by key numbers, keeping the order of equal keys.
  static void SortByKeyNumbers(std::vector<SortItem>& items);
  // Moves the appended entries into entries_, as Add would have made
  // them, and points the store's notes of them at what they became:
  // every use of the overlay but a new object's add, a nested commit, the
  // commit's visit and the outermost end runs it first.
  void Settle();

  // The index flag of duplicates (IDX_FLAG_DUPLICATES).
  static constexpr u8 kDuplicatesFlag = 0x04;

  NxCritSect* section_;  // borrowed: the transaction's overlay section
  u8 flags_;
  SortMembdsc order_;
  OverlayNodePool pool_;  // before entries_: outlives them
  Entries entries_;
  OverlayLevelLists<PseudoIndexEntry> atLevel_;  // every entry in its Level()'s
  // A new object's entry that no entry of the overlay can equal goes here
  // instead of into entries_: an ordered set's insert, and its node's
  // removal at the transaction's end, cost a large part of a store's index
  // work, and most such entries are only ever handed to the commit. No entry can
  // equal it when every entry made since the overlay was emptied named its
  // new object by number (unnumbered_ false), all below its own
  // (newObjectsBelow_), and the part that holds the reference is the key,
  // or the datum of an index with duplicates: equal entries would name the
  // same object. Levels of the appended entries never fall along the list.
  std::vector<Appended> appended_;
  std::vector<u8> appendedBytes_;
  bool appendedSorted_ = true;
  bool unnumbered_ = false;
  u64 newObjectsBelow_ = 0;
  u32 live_ = 0;
  NewObjectPart newObjects_ = kNoNewObjects;
  StoreUndo* undo_ = nullptr;
};

// The index-file entries a transaction deleted, each with its level.
class IndexDeletedDozCru {
 public:
  IndexDeletedDozCru(NxCritSect* section, const SortMembdsc& order);

  int Insert(u8 keyLength, const void* key, u8 dataLength, const void* datum, int level);
  // As PseudoIndex::SetStoreUndo and TakeBack.
  void SetStoreUndo(StoreUndo* undo) { undo_ = undo; }
  void TakeBack(const StoreUndo::Step& step);
  // How many deletes name this (key, datum).
  u32 Count(u8 keyLength, const void* key, u8 dataLength, const void* datum) const;
  int Commit(int level);
  int Abort(int level);
  // As PseudoIndex::EndOfLevelChanges.
  bool EndOfLevelChanges(int level) const { return level <= 0 || atLevel_.Deepest() > level; }
  void Clear() {
    nodes_.clear();
    atLevel_.Clear();
  }
  u32 NumberOfEntries() const { return static_cast<u32>(nodes_.size()); }
  NxCritSect* Section() const { return section_; }

 private:
  struct TransDozCruTreeNode {
    std::string key;
    std::string datum;
    mutable int level = 0;
    mutable const TransDozCruTreeNode* prior = nullptr;  // the list of level
    mutable const TransDozCruTreeNode* next = nullptr;
  };
  struct Less {
    const SortMembdsc* order;
    bool operator()(const TransDozCruTreeNode& a, const TransDozCruTreeNode& b) const;
  };

  NxCritSect* section_;  // borrowed
  SortMembdsc order_;
  std::multiset<TransDozCruTreeNode, Less> nodes_;
  OverlayLevelLists<TransDozCruTreeNode> atLevel_;  // every node in its level's
  StoreUndo* undo_ = nullptr;
};

#endif  // NX_INDEXSERVICE_PSEUDO_INDEX_H_
