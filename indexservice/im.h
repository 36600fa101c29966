// One index of an index file: a tree whose keys the tree manager handles
// and whose data, when the index allows several data under one key, the
// duplicate manager keeps. IM combines the two for every operation, keeps
// the index's three counts in its node cache and raises the tree version
// after each change. It is also a generic B+-tree over the same nodes for
// the check and the dump; nodes are never created through the generic
// tree. The multi-index manager creates, opens and owns these objects.
//
// Counts: entries (key and datum pairs), duplicate entries (data under keys
// that hold two or more) and duplicate keys (keys that hold two or more).
//
// Not thread-safe; the index file's owner serialises access.
#ifndef NX_INDEXSERVICE_IM_H_
#define NX_INDEXSERVICE_IM_H_

#include "indexservice/bptree.h"
#include "indexservice/idm.h"
#include "indexservice/index_key.h"
#include "indexservice/tm.h"
#include "sys/nxplatform.h"

class NxString;
class NxThreadMgr;
class NxTransactionContext;
class filemgm_t;
class idxmgm_t;

// How far a kept step (IM::StepInKept) may go. Outside a range anywhere;
// inside one, among the data of the key it leaves from, or, in an index
// with duplicates, on to another key that lies strictly before the key
// towards stands on: the range's bound the step goes towards (null: the
// range has none that way). A step onto the bound's own key compares data
// too, and goes the ordinary way.
struct KeptStepBound {
  bool inRange = false;
  const mimcru_t* towards = nullptr;  // borrowed for the call
};

// Status of one index.
struct im_stat_t {
  u16 indexNumber = 0;
  u16 nodeSize = 0;
  u16 dupNodeSize = 0;
  u8 indexFlags = 0;
  u8 dataLength = 0;
};

// Step modes of IM::Step.
#define IM_STEP_DATA 0      // through every datum of every key (by keys without duplicates)
#define IM_STEP_KEYS 1      // by keys
#define IM_STEP_KEY_DATA 2  // through the data of the current key only

// Search mode bits of IM::Search; the bits from 2 up are the duplicate
// manager's search mode.
#define IM_SEARCH_DATUM 0x01   // place the cursor on the given datum
#define IM_SEARCH_DELETE 0x02  // delete the given datum

// Delete mode of IM::Delete that removes every datum of the cursor's key.
#define IM_DELETE_ALL_DATA 3

// The receiver of a dump's lines, handed to the dump as its parameter.
class IMOutParameter : public NxVParameter {
 public:
  using OutFunction = void (*)(void* user, const char* text);
  IMOutParameter(OutFunction out, void* user) : out_(out), user_(user) {}
  void Write(const char* text) const {
    if (out_ != nullptr) out_(user_, text);
  }
  bool HasOutput() const { return out_ != nullptr; }

 private:
  OutFunction out_;
  void* user_;
};

class IM : public NxBPTree {
 public:
  explicit IM(NxThreadMgr* threads);
  ~IM() override;
  IM(const IM&) = delete;
  IM& operator=(const IM&) = delete;

  // The generic tree's node hooks. CreateNode makes nothing (-2999): the
  // tree manager alone adds nodes to an index tree.
  NxBPTreeNode* CreateNode(void* ctx, NxBPTreeTypeNode type, u8 nodeClass, u16 oneLevelUp, int& result) override;
  // A key node of any level, or with secondary a node of a duplicate list
  // or tree; handle 0 gives -1802.
  NxBPTreeNode* GetNode(void* ctx, NxBPTreeHandleNode& handle, u16 secondary, int& result) override;
  int OutHandleNode(u16 secondary, NxBPTreeHandleNode& handle, int level, NxVParameter* p) override;
  int OutLeftHandleNode(NxBPTreeHandleNode& handle, int level, NxVParameter* p) override;
  int OutRightHandleNode(NxBPTreeHandleNode& handle, int level, NxVParameter* p) override;
  int OutEntry(NxBPTreeTypeNode type, u16 secondary, u16 first, const void* key, NxBPTreeHandleNode& child,
               const void* data, int level, NxVParameter* p) override;
  NxIOCallback* GetIOCallback() override;

  // Makes the index manager and a new tree; the root's record out. On
  // failure nothing is left open.
  int Create(NxTransactionContext* ctx, filemgm_t* file, u16 indexNumber, u16 nodeSize, u16 dupNodeSize, u8 flags,
             u8 dataLength, u16 memberCount, const membdsc_t* members, u32* root, u32 cacheCount);
  // The same over the existing tree at root.
  int Open(NxTransactionContext* ctx, filemgm_t* file, u16 indexNumber, u16 nodeSize, u16 dupNodeSize, u8 flags,
           u8 dataLength, u16 memberCount, const membdsc_t* members, u32 root, u32 cacheCount);
  // Deletes the index manager and its node cache; 0 when none is open.
  int Close(NxTransactionContext* ctx);
  // Erases every node of the tree and its duplicates, then closes.
  int Erase(NxTransactionContext* ctx);

  // With a cursor it is left on the new entry.
  int Insert(NxTransactionContext* ctx, mimcru_t* cursor, u8 keyLength, const void* key, u8 dataLength,
             const void* datum);
  // Inserts count entries in their order as Insert does one by one, the
  // leaf of one insert held for the next (TM::BeginRun): in key order they
  // meet each leaf once for the keys it takes. Stops at the first failure
  // and answers it; done: the entries inserted before it. fileLevel: the
  // index file's storage transaction level where the caller asked it
  // already for the run (XObjMgr::HoldFileLevel), else -1.
  int InsertRun(NxTransactionContext* ctx, mimcru_t* cursor, const IdxInsertEntry* entries, size_t count,
                size_t& done, int fileLevel = -1);
  // Deletes the cursor's datum, or with IM_DELETE_ALL_DATA its key.
  int Delete(NxTransactionContext* ctx, mimcru_t* cursor, u8 mode);
  // Replaces the cursor's datum; the counts stay.
  int Update(NxTransactionContext* ctx, mimcru_t* cursor, u8 dataLength, const void* datum);
  // Mode bits above. Without a bit the key's first datum is copied out
  // (*dataLength: the buffer's size in, the datum's length out).
  int Search(NxTransactionContext* ctx, mimcru_t* cursor, u8 keyLength, const void* key, u8* dataLength,
             void* datum, int mode, u16 prefix, u16 acceptPrefix);
  int First(NxTransactionContext* ctx, mimcru_t* cursor, u8* keyLength, void* key, u8* dataLength, void* datum);
  int Last(NxTransactionContext* ctx, mimcru_t* cursor, u8* keyLength, void* key, u8* dataLength, void* datum);
  // *steps: signed (negative backwards); on return the steps made.
  int Step(NxTransactionContext* ctx, mimcru_t* cursor, u8 mode, i16* steps, u8* keyLength, void* key,
           u8* dataLength, void* datum);
  // A step of one entry (direction +1 or -1) in mode IM_STEP_DATA, or
  // IM_STEP_KEYS in an index without duplicates, answered by what the
  // cursor kept of the nodes it read last: 0 with the entry reached copied
  // out as Step copies it and the cursor placed as Step places it; 1, with
  // nothing changed, when the kept copies do not answer it (the step would
  // read a leaf, the tree changed since, or bound keeps it from the key it
  // reaches): the caller then steps as ever. In an index with duplicates
  // the step goes from the data of the cursor's key, whose copy the caller
  // gives in key (keyLength bytes; a kept key that differs answers
  // nothing): among them only the datum is copied out; off their end, when
  // the kept data show it is their end, onto the first (last, backwards)
  // datum of the next kept key, whose duplicate node it reads, the key
  // copied out too.
  // REQUIRES: key and datum take kIdxFieldBytes (255) bytes.
  int StepInKept(NxTransactionContext* ctx, mimcru_t* cursor, u8 mode, i16 direction, const KeptStepBound& bound,
                 u8& keyLength, u8* key, u8& dataLength, u8* datum);
  // The run of entries that kept steps of one in direction would answer
  // one after the other without a read. Steps by data (mode IM_STEP_DATA)
  // in an index with duplicates: among the data of the cursor's key (given
  // in key as for StepInKept), IDM::KeptRun on the key's standing field.
  // Steps by keys (IM_STEP_KEYS, outside a range) in an index without
  // duplicates: among the kept entries of the leaf, TM::KeptKeysRun, each
  // entry's key and datum. 0 when none stands or for any other mode.
  u32 KeptRun(NxTransactionContext* ctx, const mimcru_t* cursor, u8 mode, i16 direction, u8 keyLength,
              const u8* key, u8* run, u32 stride, u32 room);
  // The cursor placed steps entries on along the run KeptRun counted, as
  // that many kept steps would have placed it while the kept data or
  // entries stood: the datum reached into datum (dataLength bytes), and,
  // where the key changes (steps by keys), the key into key and keyLength.
  // False, with nothing changed, when the kept data do not reach there.
  // REQUIRES: key and datum take kIdxFieldBytes (255) bytes.
  bool StepAlongKept(mimcru_t* cursor, i16 steps, u8& keyLength, u8* key, u8& dataLength, u8* datum);
  // -1707 without flag bit 0 or without search statistics on the cursor.
  int CalcPosition(NxTransactionContext* ctx, mimcru_t* cursor, double& position, int flags, NxString* note);

  // The key part's buffer: flag 0 the key length, otherwise 255 bytes.
  int CruInit(mimcru_t* cursor, u8 flag);
  void CruDeinit(mimcru_t* cursor);
  // A copy of the cursors' own memory alone: it needs no tree.
  static void CruCopy(mimcru_t* to, const mimcru_t* from);
  // keysDiffer, when given, tells whether the keys alone set the order.
  int CruCompare(mimcru_t* a, mimcru_t* b, bool* keysDiffer = nullptr);

  // 1002 when the member capacity is missing or too small; the capacity
  // receives the description's entry count.
  int Status(im_stat_t* status, u16* memberCapacity, membdsc_t* members);
  // Recounts the entries and sets the counts.
  int Check(NxTransactionContext* ctx, u16 flags);
  // Turns every duplicate list into a duplicate tree, in storage
  // transactions of its own when none runs; a caller's is never ended.
  int ConvertDupListToTree(NxTransactionContext* ctx);
  void CacheResize(u32 count);

  int SetNumEntries(NxTransactionContext* ctx, u32 entries, u32 dupEntries, u32 dupKeys);
  int AddNumEntries(NxTransactionContext* ctx, u32 entries, u32 dupEntries, u32 dupKeys);
  int SubNumEntries(NxTransactionContext* ctx, u32 entries, u32 dupEntries, u32 dupKeys);
  int GetNumEntries(NxTransactionContext* ctx, u32& entries, u32& dupEntries, u32& dupKeys);

  bool HasDuplicates() const;
  u8 FieldLength() const { return idm.fieldLength; }

  NxThreadMgr* threadMgr;
  idxmgm_t* indexMgr = nullptr;  // owned; null while the index is not open
  IDM idm;
  TM tm;

 private:
  // Index manager, description, sizes and duplicate manager of Create and
  // Open.
  int Setup(filemgm_t* file, u16 indexNumber, u16 nodeSize, u16 dupNodeSize, u8 flags, u8 dataLength,
            u16 memberCount, const membdsc_t* members, u32 root, u32 cacheCount);
  void Discard();
  // Raises the tree version and copies the root.
  void Changed(NxTransactionContext* ctx);
  // The datum in a buffer of the index's data length.
  void PadDatum(u8 dataLength, const void* datum, u8* out) const;
  // Removes one datum (the cursor's when datum is null) from the key
  // under the cursor whose field is given, writes the field back or
  // deletes the entry, and lowers the counts.
  int RemoveDatum(NxTransactionContext* ctx, mimcru_t* cursor, u8 length, u8* field, const void* datum);
  // With the cursor on a key: its first datum into `datum` (room in
  // *dataLength, set to the datum length), or, without room asked for, the
  // key alone with the duplicate cursor released.
  int FirstDatumOfKey(NxTransactionContext* ctx, mimcru_t* cursor, u8* dataLength, void* datum);
  // The same from the key's field (length bytes), already read with the
  // key: the leaf is not read a second time.
  int FirstDatumOfField(NxTransactionContext* ctx, mimcru_t* cursor, u8 length, const u8* field, u8* dataLength,
                        void* datum);
  int StepKeys(NxTransactionContext* ctx, mimcru_t* cursor, i16* steps, u8* keyLength, void* key, u8* dataLength,
               void* datum);
  int StepData(NxTransactionContext* ctx, mimcru_t* cursor, u8 mode, i16* steps, u8* keyLength, void* key,
               u8* dataLength, void* datum);
  // StepInKept's step off the end of the data of the cursor's key (kept:
  // its standing key and field) onto the next key's data.
  int StepToKeptKey(NxTransactionContext* ctx, mimcru_t* cursor, const keptfield_t& kept, i16 direction,
                    const KeptStepBound& bound, u8& keyLength, u8* key, u8& dataLength, u8* datum);
};

#endif  // NX_INDEXSERVICE_IM_H_
