// The tree manager: works on one index tree entry by entry. It searches
// keys, places cursors, steps them through the leaf chain and copies the
// entry under a cursor out. Nodes are read only through the index's node
// cache and released before every return, except a leaf handed to a
// caller of _Reset_cru.
//
// A cursor does not hold its leaf: it keeps the leaf's record number, the
// position, its key and the tree version of the moment it was placed, and
// every later use first revalidates it, so it stays usable while the tree
// changes underneath it.
//
// No lock of its own: the changing operations run in the writing
// transaction and the node cache guards itself.
#ifndef NX_INDEXSERVICE_TM_H_
#define NX_INDEXSERVICE_TM_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "indexservice/index_key.h"
#include "sys/nxplatform.h"

class IDM;
class IndObj;
class NxThreadMgr;
class NxTransactionContext;
class idxmgm_t;
struct mimcru_t;

constexpr int kIdxPathLevels = 10;

// One entry of an insert run: its key and datum as an insert takes them.
struct IdxInsertEntry {
  const void* key;
  const void* datum;
  u8 keyLength;
  u8 dataLength;
};

// Search statistics a caller may hang on a cursor; the index evaluation
// uses them for its estimates.
struct IndexTraversalInfo {
  i16 pathCapacity = kIdxPathLevels;  // levels the path arrays take (at most 10)
  i16 pathLength = 0;                 // levels visited; counts on beyond the capacity
  u16 state = 0;                      // 0, 1501 or 1502
  u16 nodeSize = 0;
  i16 innerCapacity = 0;
  i16 leafCapacity = 0;
  u16 dupNodeSize = 0;
  u16 keyLength = 0;
  i16 markedBefore = 0;  // leaf entries before the position with a nonzero first field byte
  i16 markedAfter = 0;   // the same behind the position
  u32 leftNeighbour = 0;
  u32 entryCount = 0;
  u32 dupKeyCount = 0;    // 0xFFFFFFFF for files of a format below 1536
  u32 dupEntryCount = 0;  // likewise
  u8 working[12] = {};    // the position estimate's own fields
  u32 dataUnderKey = 0;   // data under the key found; 0 when none was found
  u8 endFlags = 0;        // bit 0: first leaf, bit 1: last leaf
  u32 pathNodes[kIdxPathLevels] = {};
  i16 pathPositions[kIdxPathLevels] = {};
  i16 pathCounts[kIdxPathLevels] = {};

  // The duplicates of the search's neighbourhood: those of the marked
  // entries before and behind the position, and the found key's own beyond
  // its first datum. All 0 without duplicate counts or when the path ran
  // deeper than the record follows.
  void CalculateDupKeys(double& before, double& own, double& after) const;
};

// The key part of a cursor.
class tmcru_t {
 public:
  explicit tmcru_t(u8 flag = 0);
  // A buffer of size bytes; a failed allocation calls the out-of-memory
  // handler.
  tmcru_t(u8 size, u8 flag);
  ~tmcru_t();
  tmcru_t(const tmcru_t&) = delete;
  tmcru_t& operator=(const tmcru_t&) = delete;

  // (Re)allocates the key buffer; -1001 when memory is short.
  int Init(u8 size, u8 flag);
  // REQUIRES: length fits the buffer. Forces a search at the next use.
  void KeySet(u8 length, const void* key);
  void KeyGet(u8& length, void* out) const;
  void Key_pGet(u8& length, void** out);
  // Node, key, position, state and version of another cursor.
  void Copy_from(const mimcru_t* other);

  u32 node = 0;  // the cursor's leaf; 0: not placed
  u8* key = nullptr;
  i16 position = 0;
  i16 state = 0;  // 0, 1501, 1502 or -1501
  u8 keyLength = 0;
  u8 initFlag = 0;
  u32 treeVersion = 0;  // 0 forces revalidation
  u8 bufferSize = 0;
  // The prefix flag of the search that placed the cursor: revalidation
  // searches the kept key the same way.
  u16 prefix = 0;
};

// The duplicate part of a cursor: its place among the data of its key.
struct idmcru_t {
  u32 head = 0;
  u32 node = 0;
  i16 position = 0;  // -2 before the first datum, -1 after the last
  u32 treeVersion = 0;
  u8 datum[14] = {};
  u8 nodeChecksum = 0;
};

// What every copy a cursor keeps of a node was read under: the index, the
// node, the tree version then, and the index's count of rewritten fields
// then. A copy stands for the node while the cursor is on that node under
// that version and no field was rewritten since.
struct keptstamp_t {
  const idxmgm_t* index = nullptr;  // null: nothing kept
  u32 node = 0;
  u32 treeVersion = 0;
  u32 fieldWrites = 0;
  bool ReadUnder(const idxmgm_t* of, u32 atNode, u32 version, u32 writes) const {
    return index == of && node == atNode && treeVersion == version && fieldWrites == writes;
  }
};

// The key and data field that the last read by TM::KeptDatGet or
// TM::KeepField found at the key part's place. They stand for the entry as
// long as the index keeps the tree version they were read under and has
// rewritten no field since (idxmgm_t::fieldWrites).
struct keptfield_t : keptstamp_t {
  static constexpr u8 kKeyBytes = 64;
  static constexpr u8 kFieldBytes = 32;
  i16 position = 0;
  u8 keyLength = 0;
  u8 fieldLength = 0;
  u8 key[kKeyBytes] = {};
  u8 field[kFieldBytes] = {};
};

// Data of the duplicate node under the cursor's duplicate part, copied by
// the last read of that node from the cursor's place on in the direction it
// went. They stand for the node's data at their positions as long as the
// cursor keeps that node of the same list or tree under the tree version
// they were read under, and the index has rewritten no field since: a step
// among them reads no node. Never copied with the cursor.
struct keptdata_t : keptstamp_t {
  // The 34 stored references a duplicate node of the default 498 bytes holds.
  static constexpr u16 kBytes = 476;
  // Bits of ends: the first datum kept is the key's first, the last one
  // kept the key's last (the node has no neighbour that way).
  static constexpr u8 kKeyStarts = 1;
  static constexpr u8 kKeyEnds = 2;
  u32 head = 0;
  i16 first = 0;  // the node position of the first datum kept
  u16 count = 0;
  u8 ends = 0;
  u8 data[kBytes];  // count data; read only up to them
};

// Entries of the leaf under the cursor's key part, copied by the last key
// step that read that leaf, from the place it reached on in the direction
// it went: each entry's key and data field behind their two lengths. They
// stand for the leaf's entries at their positions as long as the cursor
// keeps that leaf under the tree version they were read under and the
// index has rewritten no field since (the rule by which a step trusts the
// cursor's leaf and position without a search): a step of one among them
// reads no node. Never copied with the cursor.
struct keptkeys_t : keptstamp_t {
  static constexpr u16 kBytes = 960;
  static constexpr u8 kEntries = 64;
  i16 first = 0;  // the leaf position of the first entry kept
  i16 step = 0;   // +1 or -1: the direction the entries were kept in
  u8 count = 0;
  u16 offset[kEntries] = {};  // where each entry starts in bytes
  u8 bytes[kBytes];           // read only up to the entries
};

// A cursor of the index file.
struct mimcru_t {
  explicit mimcru_t(u8 flag = 0) : tm(flag) {}
  idmcru_t dup;
  tmcru_t tm;
  keptfield_t kept;
  keptdata_t keptData;
  keptkeys_t keptKeys;
  i16 indexPosition = -1;
  u32 treeSerial = 0;  // the serial of the tree at indexPosition the cursor was placed in
  IndexTraversalInfo* stats = nullptr;  // borrowed; null unless the caller supplies one
  // The first key of this cursor's last insert run fell outside the leaf
  // the cursor stood in before it: the next run descends the tree at once.
  bool runStartMisses = false;
};

// The cursor of an operation whose caller may pass none: one is made here
// only then. Most callers pass theirs, and a cursor is large to build and
// clear (its kept keys and data).
class CursorOrOwn {
 public:
  explicit CursorOrOwn(mimcru_t*& cursor) {
    if (cursor == nullptr) cursor = &own_.emplace();
  }
  CursorOrOwn(const CursorOrOwn&) = delete;
  CursorOrOwn& operator=(const CursorOrOwn&) = delete;

 private:
  std::optional<mimcru_t> own_;
};

class TM {
 public:
  explicit TM(NxThreadMgr* threads);
  TM(idxmgm_t* index, NxThreadMgr* threads);
  ~TM();
  TM(const TM&) = delete;
  TM& operator=(const TM&) = delete;

  // Takes the index and makes the three item buffers; -1001 for a null
  // index or short memory.
  int Init(idxmgm_t* index);
  // Makes the buffers when missing; gives a new index (root 0) a level-1
  // root over an empty leaf.
  int Open(NxTransactionContext* ctx, idxmgm_t* index);
  int Close() { return 0; }

  int Search(NxTransactionContext* ctx, mimcru_t* cursor, u8 keyLength, const void* key, u8* keyLengthOut,
             void* keyOut, u8* dataLengthOut, void* dataOut, u16 prefix, u16 acceptPrefix, int& warning);
  int First(NxTransactionContext* ctx, mimcru_t* cursor, u8* keyLengthOut, void* keyOut, u8* dataLengthOut,
            void* dataOut);
  int Last(NxTransactionContext* ctx, mimcru_t* cursor, u8* keyLengthOut, void* keyOut, u8* dataLengthOut,
           void* dataOut);
  // count: signed entries to move; on return the steps done.
  int Step(NxTransactionContext* ctx, mimcru_t* cursor, i16& count, u8* keyLengthOut, void* keyOut,
           u8* dataLengthOut, void* dataOut);
  int DatGet(NxTransactionContext* ctx, mimcru_t* cursor, u8* keyLengthOut, void* keyOut, u8* dataLengthOut,
             void* dataOut);
  // DatGet, answered from the cursor's kept key and field while they still
  // stand for the entry; a read from the leaf is kept for the next call.
  int KeptDatGet(NxTransactionContext* ctx, mimcru_t* cursor, u8* keyLengthOut, void* keyOut, u8* dataLengthOut,
                 void* dataOut);
  // A step of one (count +1 or -1) from the cursor's entry onto a kept
  // entry of its leaf: 0 with the cursor placed and the entry copied out;
  // 1 when the kept entries do not hold the target (nothing changed).
  int StepInKeptKeys(NxTransactionContext* ctx, mimcru_t* cursor, i16 count, u8* keyLengthOut, void* keyOut,
                     u8* dataLengthOut, void* dataOut);
  // The kept entry that StepInKeptKeys of count would reach, the cursor
  // left where it is: its key length, key and field length behind it,
  // then key and field. Null when the kept entries do not hold it.
  const u8* KeptNeighbour(NxTransactionContext* ctx, const mimcru_t* cursor, i16 count) const;
  // The entries that steps of one in direction (+1 or -1) from the
  // cursor's place reach one after the other among the kept entries, while
  // those stand (StepInKeptKeys would take each): their number, up to the
  // first whose key the cursor's key buffer does not take as it is, whose
  // field is not datumLength to fieldRoom bytes long, or that does not fit
  // stride bytes. Up to room of them go into run, stride bytes apart: key
  // length, datum length, key, then the datum (the field's first
  // datumLength bytes).
  u32 KeptKeysRun(NxTransactionContext* ctx, const mimcru_t* cursor, i16 direction, u8 datumLength, u8 fieldRoom,
                  u8* run, u32 stride, u32 room) const;
  // The cursor's key part placed steps entries on among the kept entries,
  // as that many steps of StepInKeptKeys would have placed it while they
  // stood: the entry reached (as KeptNeighbour gives it). Null, with
  // nothing changed, when the kept entries do not reach there or its key
  // needs a larger key buffer. Whether they still stand is not asked.
  const u8* PlaceInKeptKeys(mimcru_t* cursor, i16 steps) const;
  // The order of a key against the key the other cursor stands on, as
  // CruCompare orders two cursors' keys.
  int CompareToCursorKey(u8 keyLength, const void* key, const mimcru_t* other) const;
  // The key and field the cursor kept of the entry it stands on, while
  // they still stand for it (the rule of KeptDatGet); null otherwise.
  const keptfield_t* StandingField(NxTransactionContext* ctx, const mimcru_t* cursor) const;
  // Keeps the key and field just read at the cursor's place (too long ones
  // are not kept).
  void KeepField(NxTransactionContext* ctx, mimcru_t* cursor, u8 keyLength, const void* key, u8 fieldLength,
                 const void* field) const;

  // An insert's look-up of the key (no prefix): 0 with the cursor on its
  // entry and its data field copied, as Search gives it; -1501 when the
  // key is not there. The leaf the cursor holds is tried before the tree
  // is descended, so inserts in key order rarely descend.
  int FindForInsert(NxTransactionContext* ctx, mimcru_t* cursor, u8 keyLength, const void* key,
                    u8* dataLengthOut, void* dataOut);
  // Inserts a new key with its data field; -1502 when the key exists.
  int Insert(NxTransactionContext* ctx, mimcru_t* cursor, u8 keyLength, const void* key, u8 dataLength,
             const void* data);
  // An insert run: from BeginRun to EndRun the leaf that the last insert
  // (or its look-up) placed its cursor in stays held, so the next insert
  // of the run takes it without asking the node cache again; keys in
  // ascending order then meet one leaf per run of keys it takes. Nothing
  // else changes: each insert searches its place and splits as alone.
  // REQUIRES: the index's changes are serialised (as every change is);
  // nothing but FindForInsert and Insert runs on the tree in between,
  // apart from data field writes (DatPut) and duplicate changes.
  void BeginRun() { inRun_.store(true, std::memory_order_relaxed); }
  void EndRun(NxTransactionContext* ctx);
  // Holds the leaf of `record` (the place a cursor kept from its last run)
  // as the run's leaf before its first insert, as that insert's own search
  // would take it: a run's first key behind the tree's last one then goes
  // straight behind it, and a full last leaf splits off its last entry
  // without a descent. A leaf that cannot be had is left to that search,
  // which reports it. REQUIRES: an insert run that holds no leaf yet.
  void HoldRunLeaf(NxTransactionContext* ctx, u32 record);
  // The entries of a run from `entries` on that AppendToRunLeaf would
  // take one after the other, each behind the last entry of the held leaf,
  // appended in one go: the same bytes in the same places, the leaf
  // stored once, the key bound raised to the last of them and the cursor
  // left on it as Insert leaves it. appended: how many went; 0 when the
  // first takes Insert's own way (a key not behind the tree's last one, a
  // full leaf, lengths Insert refuses). The tree version and the counts
  // are the caller's to move. REQUIRES: an insert run, an index without
  // duplicates (an entry's data field is its datum, padded to the index's
  // data length).
  int AppendRunToLeaf(NxTransactionContext* ctx, mimcru_t* cursor, const IdxInsertEntry* entries, size_t count,
                      size_t& appended);
  // Deletes the entry under the cursor; -1501 when it is on none.
  int Delete(NxTransactionContext* ctx, mimcru_t* cursor);
  // Replaces the data field of an existing key; -1501 when it is missing.
  int Modify(NxTransactionContext* ctx, mimcru_t* cursor, u8 keyLength, const void* key, u8 dataLength,
             const void* data);
  // Replaces the data field of the entry under the cursor.
  int DatPut(NxTransactionContext* ctx, mimcru_t* cursor, u8 dataLength, const void* data);

  // The descent that redoes a change from node down (mode 1 insert, 2
  // delete) and rebalances, merges or splits on the way back up. Results
  // for the parent: 1504 the node was emptied and erased, 1505 it was split
  // (separator holds the new right node's first key and record), 1506 a
  // separator in the parent changed; -1510 at the root: one child left.
  int _Modify(NxTransactionContext* ctx, IndObj* parent, int position, u32 node, Item* item, Item* separator,
              int mode);
  // Moves entries between the siblings left and right (direction 1 left to
  // right, 2 right to left): all of them when they fit into one node (1504
  // when the source was emptied), else until both use about the same;
  // separator is right's separator in the parent and receives right's new
  // first key.
  int _Balance(NxTransactionContext* ctx, IndObj* left, IndObj* right, Item* separator, u8 direction);
  // Links middle in between left and right (unlink 0, middle gets its
  // record), or takes it out of the chain; left and right may be null.
  int _Chain(NxTransactionContext* ctx, IndObj* left, IndObj* middle, IndObj* right, u8 unlink);

  // Deletes every node of the tree, the root's record included, and every
  // duplicate list or tree of its entries. At a check point (-1715) a
  // storage transaction that the erase began itself is committed and begun
  // again and the erase goes on; inside a caller's transaction the -1715
  // is the caller's, and a later call goes on where this one stopped.
  int Erase(NxTransactionContext* ctx, IDM& idm);
  // Erases the subtree below node; cleared entries are skipped when the
  // erase starts again.
  int _Erase(NxTransactionContext* ctx, u32 node, IDM& idm);

  // Both touch the cursors' own memory alone, never the tree.
  static void CruDeinit(mimcru_t* cursor);
  static void CruCopy(mimcru_t* to, const mimcru_t* from);
  int CruCompare(mimcru_t* a, mimcru_t* b);
  // Revalidates the cursor; with node given, the cursor's leaf is handed
  // over there (a leaf the caller passes in is used when it is the
  // cursor's, else released).
  int _Reset_cru(NxTransactionContext* ctx, mimcru_t* cursor, IndObj** node);

  idxmgm_t* Index() const { return index_; }

 private:
  // An item area for one operation: the tree's buffer, or one of its own
  // when the file is shared by several threads.
  class ItemArea {
   public:
    ItemArea(TM* tree, int which) {
      if (tree->Shared()) {
        own_ = Item::Generate(tree->index_, 0);
        item = own_;
      } else {
        item = tree->items_[which];
      }
    }
    ~ItemArea() {
      if (own_ != nullptr) Item::Destruct(own_);
    }
    ItemArea(const ItemArea&) = delete;
    ItemArea& operator=(const ItemArea&) = delete;
    Item* item;

   private:
    Item* own_ = nullptr;
  };
  // Reads a leaf; a node that is no leaf counts as gone (-1507).
  IndObj* GetLeaf(NxTransactionContext* ctx, u32 record, int& rc);
  // Reads any node; record 0 is refused (-1507).
  IndObj* GetNode(NxTransactionContext* ctx, u32 record, int& rc);
  void Release(NxTransactionContext* ctx, IndObj* node);
  // Descends from the root to the leaf of the key; fills the statistics'
  // path when stats is given.
  IndObj* Descend(NxTransactionContext* ctx, u8 keyLength, const void* key, u16 prefix, Item* item,
                  IndexTraversalInfo* stats, int& rc);
  // Descends along the first (last false) or last entries to a leaf.
  IndObj* DescendEdge(NxTransactionContext* ctx, bool last, Item* item, int& rc);
  // For a key of the cursor behind the last entry of `leaf`: the right
  // neighbour of `leaf` when the key lies there (not before its first
  // entry, and before its last or in the tree's last leaf), with the
  // key's place and search result; else null. `leaf` is released either
  // way.
  IndObj* RightNeighbourOfKey(NxTransactionContext* ctx, IndObj* leaf, const tmcru_t& c, int& position, int& found);
  // Walks count entries from position in leaf; the leaf is released or
  // replaced by the one reached.
  int Walk(NxTransactionContext* ctx, IndObj*& leaf, int& position, i16& left, i16& state);
  int _GetData(Item* item, u8* keyLengthOut, void* keyOut, u8* dataLengthOut, void* dataOut);
  // Keeps the entries of leaf behind position in direction step (those
  // that fit), read under the cursor's tree version; item is scratch.
  void KeepKeys(mimcru_t* cursor, IndObj* leaf, int position, i16 step, Item* item) const;
  // Whether what `kept` holds of a leaf still stands for the cursor's
  // leaf: the cursor is on an entry of that leaf of this index, placed
  // under the tree version it was read under, which is still the current
  // one, and no field was rewritten since.
  bool StandsForLeaf(NxTransactionContext* ctx, const tmcru_t& c, const keptstamp_t& kept) const;
  // Places the cursor on the entry at position of leaf (state 0) or at an
  // end (state 1501/1502, empty key) and copies the entry out.
  // keep (+1 or -1): the entries behind it in that direction are kept
  // with the cursor.
  int Place(NxTransactionContext* ctx, mimcru_t* cursor, IndObj* leaf, int position, i16 state, Item* item,
            u8* keyLengthOut, void* keyOut, u8* dataLengthOut, void* dataOut, i16 keep = 0);
  bool Shared() const;
  // The cursor's key := key, state 0, then revalidated (the leaf handed
  // over).
  int ResetToKey(NxTransactionContext* ctx, mimcru_t* cursor, u8 keyLength, const void* key, IndObj** leaf);
  // A sibling of node in parent: the leaf chain's neighbour for leaves,
  // the parent's child at position otherwise.
  IndObj* Sibling(NxTransactionContext* ctx, IndObj* parent, int position, IndObj* node, bool left, int& rc);
  // Tries the siblings for the over- or underfull node (rc -1509 or
  // -1510), merges it away or splits it.
  int Rebalance(NxTransactionContext* ctx, IndObj* parent, int position, IndObj* node, Item* separator, int rc);
  int GrowRoot(NxTransactionContext* ctx, Item* separator);
  int ShrinkRoot(NxTransactionContext* ctx);

  // The leaf an insert run holds between two of its inserts (taken, and
  // so null, while one of them runs).
  IndObj* TakeRunLeaf();
  // FindForInsert's look-up for a key that the run's held leaf holds at
  // or a few entries behind the cursor's place (IndObj::SearchAfter from
  // there): 0 with the cursor and the field as FindForInsert leaves them;
  // 1, with nothing changed but the room for the cursor's key, otherwise.
  int FindInRunLeaf(NxTransactionContext* ctx, tmcru_t& c, u8 keyLength, const void* key, u8* dataLengthOut,
                    void* dataOut);
  // The position behind the last entry of the run's held leaf when that
  // leaf is the cursor's and the tree's last and the key sorts behind its
  // last entry (1 or more: the leaf is never empty); 0 when not, or an
  // error.
  int PlaceBehindRunLeaf(tmcru_t& c, u8 keyLength, const void* key);
  // Inserts behind the last entry of the run's held leaf when that leaf is
  // the cursor's and the tree's last, has room and the key sorts behind
  // its last entry: 1, the cursor left as Insert leaves it; 0 when the
  // insert takes Insert's own way.
  int AppendToRunLeaf(NxTransactionContext* ctx, mimcru_t* cursor, u8 keyLength, const void* key, u8 dataLength,
                      const void* data);
  // The same for a run's key behind the tree's last entry when the held
  // last leaf is full, its left sibling has no room for an entry and its
  // parent has room for one: the entry alone starts a new last leaf, as
  // the descent splits such a leaf, which becomes the run's; 1, or 0 when
  // the insert takes Insert's own way.
  int SplitRunLeaf(NxTransactionContext* ctx, mimcru_t* cursor, u8 keyLength, const void* key, u8 dataLength,
                   const void* data);
  // Moves the node's last entry into a new node behind it (chained behind a
  // leaf, whose right neighbour is read into right when not given);
  // separator gets the entry with the new node's record. kept (may be
  // null) receives the new node, held for the caller.
  int SplitOffLast(NxTransactionContext* ctx, IndObj* node, IndObj*& right, Item* separator, IndObj** kept);
  // Keeps leaf as the run's held leaf, or releases it outside a run.
  void KeepRunLeaf(NxTransactionContext* ctx, IndObj* leaf);

  idxmgm_t* index_ = nullptr;
  NxThreadMgr* threads_;
  // Read by every revalidation, which a reader of a shared file may run
  // beside the writer's run: it only picks the search, both give the same
  // answers.
  std::atomic<bool> inRun_{false};
  IndObj* runLeaf_ = nullptr;  // held once while inRun_; the writer's alone
  // The areas: 0 searches and reads, 1 data changes, 2 a cursor's reset,
  // 3 the entry an insert places (kInsertArea).
  Item* items_[4] = {};
};

#endif  // NX_INDEXSERVICE_TM_H_
