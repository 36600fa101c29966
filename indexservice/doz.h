// The multi-index manager of one index file: opens, creates, closes and
// erases the file, and keeps its header record (format version,
// dictionary record, counts and one entry per index) with one slot per
// index known to the header. Owns the file manager and the open trees.
//
// Header record, from the node offset (integers in the file's byte order;
// changing it breaks every existing index file):
//   current layout (index format version 1536 or above):
//     0 u32 version, 4 u32 version again, 8 u32 dictionary record,
//     12 u16 dictionary length (0 above 65535), 14 u16 dictionary change
//     count, 16 u16 update count, 18 u16 index count n, 20 n entries of 17
//     bytes: 0 u16 index number, 2 u16 tree version (low 16 bits), 4 u32
//     entry count, 8 u32 duplicate entry count, 12 u32 duplicate key
//     count, 16 u8 needs check;
//   old layout (version 0): 0 u32 dictionary record, 4 u16 dictionary
//     length, 6 u16 change count, 8 u16 update count, 10 u16 n, 12 n
//     entries of 9 bytes: 0 u16 index number, 2 u32 entry count, 6 u16
//     tree version, 8 u8 needs check.
//
// Not thread-safe: callers (the service and the storage transaction
// callbacks) serialise access to one DOZ. Block-file calls go between the
// file's BeginSync and EndSync.
#ifndef NX_INDEXSERVICE_DOZ_H_
#define NX_INDEXSERVICE_DOZ_H_

#include "inc/internal/nxblk.h"
#include "inc/internal/nxtxnmgr.h"
#include "inc/tools/memfile.h"
#include "sys/nxplatform.h"

class DOZ;
class IM;
class NxEventCallback;
class NxString;
class NxIOCallback;
class NxThreadMgr;
class NxTransactionContext;
class NxTypeMgr;
class TransactionManager;
class ZIRO;
class filemgm_t;
class idxmgm_t;
struct IdxInsertEntry;
struct im_stat_t;
struct membdsc_t;
struct mimcru_t;
struct KeptStepBound;

// A new file's header record, the record header included.
constexpr u32 kIdxHeaderInitialSize = 498;
constexpr u32 kIdxHeaderFixed = 20;     // current layout, before the entries
constexpr u32 kIdxHeaderEntry = 17;
constexpr u32 kIdxOldHeaderFixed = 12;  // old layout
constexpr u32 kIdxOldHeaderEntry = 9;
constexpr u16 kIdxRecordHeader = 0xFF03;  // record type of corruption events

// Open modes that keep other processes from changing the file:
// MODE_WRITE, MODE_EXCLUSIVE and MODE_SINGLE.
constexpr u16 kIdxModeOwned = 0x0182;
// Storage kind bit of an index file, set while it is created or shared.
constexpr u32 kIdxKindBit = 0x20;
// Kind bit of a record's head cluster, as a record walk selects it.
constexpr u32 kRecordKindBit = 0x04;

// One index known to the header. Position in the slot array = the index
// position by which callers address an open index (-1: none).
struct imdat_t {
  u16 indexNumber = 0;  // 0: a free slot
  u32 treeVersion = 0;
  u32 entryCount = 0;
  u32 dupEntryCount = 0;
  u32 dupKeyCount = 0;
  IM* tree = nullptr;            // owned; null while the index is not open
  // Which tree the slot holds: every tree opened or made in a slot gets
  // a serial of its own (DOZ::NewTreeSerial), so that a cursor placed in
  // one tree is not stepped in another that took the slot after it.
  u32 treeSerial = 0;
  IM* treeAtTxnStart = nullptr;  // borrowed; null for an index created in the running transaction
  char* name = nullptr;          // owned, for indexes created here
  u8 needsCheck = 0;             // nonzero: recount when the index opens
  // The storage nesting level that created the index and has not ended
  // yet; 0 once the creation is committed to the outermost level.
  int createdLevel = 0;
};

struct doz_stat_t {
  u8 creationOptions = 0;
  u8 format = 0;
  u16 openMode = 0;
  u16 unitSize = 0;
  u16 indexCount = 0;
  u16 openIndexCount = 0;
};

// The newer of two tree versions that may have wrapped: the larger,
// unless the larger has its top bit set and the smaller neither of its two
// top bits (then the smaller, which wrapped past it).
u32 IdxNewerVersion32(u32 a, u32 b);
// The same for a 32-bit version and a 16-bit stored one; a 32-bit version
// of 0x8000 or more is first cut to 16 bits when the stored one has
// neither of its two top bits.
u32 IdxNewerVersion16(u32 version, u32 stored);

// Block-file results of opening or erasing, and of creating, an index file
// as the index layers report them.
int IdxMapOpenResult(int rc);
int IdxMapCreateResult(int rc);

// Follows the storage transactions of the index file for its DOZ: saves
// the node caches when a level starts (a nested level also copies and
// writes the nodes its outer levels changed), writes changed nodes and the
// header when a level starts committing, publishes after the commit and
// restores after an abort. Owned by the block file's callback chain; the DOZ it
// serves is borrowed until RemoveReferenceTo(that DOZ).
class DOZTransactionCallback : public TransactionCallback {
 public:
  // Takes ownership of `chained` (may be null).
  DOZTransactionCallback(DOZ* owner, TransactionCallback* chained);
  ~DOZTransactionCallback() override;
  int Started(NxTransactionContext* context) override;
  int Committed(NxTransactionContext* context) override;
  int Aborted(NxTransactionContext* context) override;
  int StartCommitting(NxTransactionContext* context, int resultSoFar) override;
  void RemoveReferenceTo(void* object) override;

  DOZ* doz;
};

class DOZ {
 public:
  // `threads` is borrowed and handed to every index tree.
  explicit DOZ(NxThreadMgr* threads);
  ~DOZ();
  DOZ(const DOZ&) = delete;
  DOZ& operator=(const DOZ&) = delete;

  // Open and Create take over the event callback (may be null), also when
  // they fail. With a null parameter pointer and no shared file they only
  // allocate the default parameter record (BLK_WRN_PARAM_ALLOCATED).
  int Open(const char* name, BlkOpenParam*& param, u16* indexCount, NxTypeMgr* typeMgr,
           TransactionManager* manager, ZIRO* shared, NxEventCallback* events);
  int Create(const char* name, BlkCreateParam*& param, NxTypeMgr* typeMgr,
             TransactionManager* manager, ZIRO* shared, NxEventCallback* events);
  // Closes every open tree and the file; the header is not written.
  void Close();
  // Closes, then deletes the block file by name.
  int Erase(const char* name);
  // Clears every needs-check byte and writes the header.
  int Sync(NxTransactionContext* ctx);
  int Flush();
  int TransactionLevel();
  int Status(doz_stat_t* status);
  int IsOpened() const { return fileMgr != nullptr ? 1 : 0; }
  // Open in a mode of this process alone (no header reloads).
  bool HoldsItsFile() const;
  ZIRO* GetDataFile();
  u32 GetIdxDbVersion() const;
  void SetConvert2DupTree(u16 setting);
  // Sets the callback on the file manager and the block file; the
  // previous one.
  NxIOCallback* SetIOCallback(NxIOCallback* callback);

  // Indexes by position. The position out of ImCreate and ImOpen is -1
  // unless they succeed (ImOpen: 1003 when the index is open already).
  int ImCreate(NxTransactionContext* ctx, const char* name, u16 nodeSize, u16 dupNodeSize, u8 flags, u8 dataLength,
               u16 memberCount, const membdsc_t* members, i16* position, u32 cacheCount);
  // With a nonzero number the slot holding it is used and the index
  // keeps the number.
  int _ImCreate(NxTransactionContext* ctx, const char* name, u16 nodeSize, u16 dupNodeSize, u8 flags, u8 dataLength,
                u16 memberCount, const membdsc_t* members, i16* position, u32 cacheCount, u16 number);
  // By name, or by dictionary position when the name is null. Without a
  // description array the compare functions come from the type manager.
  int ImOpen(NxTransactionContext* ctx, u16 dictPosition, const char* name, u16& memberCount, membdsc_t* members,
             i16* position, u32 cacheCount);
  // Closes the tree; the slot keeps the index (number, counts, version).
  int ImClose(NxTransactionContext* ctx, i16* position);
  int _ImClose(NxTransactionContext* ctx, i16 position, bool freeSlot);
  // Removes the index from the dictionary and the header in one step,
  // then frees its nodes.
  int ImDelete(NxTransactionContext* ctx, i16* position);
  int ImStatus(NxTransactionContext* ctx, i16 position, int* nameCapacity, char* name, im_stat_t* status,
               u16* memberCapacity, membdsc_t* members, i16 dictPosition);
  int ImStatus(NxTransactionContext* ctx, int* nameCapacity, char* name, im_stat_t* status, u16* memberCapacity,
               membdsc_t* members, i16 dictPosition, int& position);

  // Key and datum operations. A change that finds no storage transaction
  // running runs in one of its own.
  int Insert(NxTransactionContext* ctx, i16 position, mimcru_t* cursor, u8 keyLength, const void* key,
             u8 dataLength, const void* datum);
  // Inserts count entries in their order, as Insert one by one (IM's
  // InsertRun): the first failure ends the run and is its answer, the
  // entries before it stay inserted (a run that begins its own storage
  // transaction aborts it whole); done: the entries inserted.
  int InsertRun(NxTransactionContext* ctx, i16 position, mimcru_t* cursor, const IdxInsertEntry* entries,
                size_t count, size_t& done);
  int Delete(NxTransactionContext* ctx, mimcru_t* cursor, u8 mode);
  int Update(NxTransactionContext* ctx, mimcru_t* cursor, u8 dataLength, const void* datum);
  int _SearchData(NxTransactionContext* ctx, i16 position, mimcru_t* cursor, u8 keyLength, const void* key,
                  u8* dataLength, void* datum, int mode, u16 prefix, u16 acceptPrefix);
  int First(NxTransactionContext* ctx, i16 position, mimcru_t* cursor, u8* keyLength, void* key, u8* dataLength,
            void* datum);
  int Last(NxTransactionContext* ctx, i16 position, mimcru_t* cursor, u8* keyLength, void* key, u8* dataLength,
           void* datum);
  int Step(NxTransactionContext* ctx, mimcru_t* cursor, u8 mode, i16* steps, u8* keyLength, void* key,
           u8* dataLength, void* datum);
  // IM::StepInKept on the cursor's index: 1 also when the index is not
  // there to be read (Step then reports why).
  int StepInKept(NxTransactionContext* ctx, mimcru_t* cursor, u8 mode, i16 direction, const KeptStepBound& bound,
                 u8& keyLength, u8* key, u8& dataLength, u8* datum);
  // IM::KeptRun and IM::StepAlongKept on the cursor's index: 0 and false
  // when the index is not there.
  u32 KeptRun(NxTransactionContext* ctx, const mimcru_t* cursor, u8 mode, i16 direction, u8 keyLength,
              const u8* key, u8* run, u32 stride, u32 room);
  bool StepAlongKept(mimcru_t* cursor, i16 steps, u8& keyLength, u8* key, u8& dataLength, u8* datum);
  int CalcPosition(NxTransactionContext* ctx, mimcru_t* cursor, double& position, int flags, NxString* note);
  // The entry count; the duplicate counts out.
  int NumberOfEntries(NxTransactionContext* ctx, i16 position, u32& dupKeys, u32& dupEntries);
  int GetKey(mimcru_t* cursor, u8& keyLength, void* key);
  int CompareKeys(i16 position, u8 length1, const void* key1, u8 length2, const void* key2, u16 prefix);
  // Whether the key orders behind every key of the index as ctx sees it:
  // true only where that is known, for a key of fixed length in an index
  // with entries. Once the last key was read with no transaction on a file
  // of this process alone, the index's key bound answers, which each new
  // key raises (idxmgm_t::keyBound); until then the last key is read again
  // once the tree's version moved. Keys that grow (object ids) are answered
  // by one comparison.
  bool IsBehindLastKey(NxTransactionContext* ctx, i16 position, u8 keyLength, const void* key);

  // Cursors; CruDelete sets the pointer to null.
  int CruCreate(mimcru_t** cursor, i16 position);
  int CruInit(mimcru_t* cursor, i16 position);
  int CruCopy(mimcru_t* target, mimcru_t* source);
  // keysDiffer, when given, tells whether the keys alone set the order.
  int CruCompare(mimcru_t* a, mimcru_t* b, bool* keysDiffer = nullptr);
  int CruDeinit(mimcru_t* cursor);
  int CruDelete(mimcru_t** cursor);

  // The first error after a successful change of the index: counts,
  // version and the header (now, or at the commit when a storage
  // transaction runs). level: the file's storage transaction level where
  // the caller asked it already, else -1.
  int _HdVerUpd(NxTransactionContext* ctx, i16 position, int level = -1);
  // The slot of an index number; -1702 when none.
  int _PosFind(u16 indexNumber);
  // The open tree of a position; result -1707, -1702 or -1701.
  IM* _GetIM(i16 position, int& result);
  // The key comparison of the open index at position; null when none.
  idxmgm_t* KeysOf(i16 position);

  // Storage transactions of the file.
  int SetCallback(TransactionCallback* chained);
  // The serial DOZ::NewTreeSerial handed out last: it moves whenever a
  // tree is put into a slot.
  u32 LastTreeSerial() const { return treeSerials_; }
  int StartedTransaction(NxTransactionContext* ctx);
  int StartCommittingTransaction(NxTransactionContext* ctx);
  int CommittedTransaction(NxTransactionContext* ctx);
  int AbortedTransaction(NxTransactionContext* ctx);

  // Cache control, check, conversion and dump of one index.
  int ShrinkMemory(int level);
  int CachecountSet(u32 count, i16 position);
  int CheckTree(NxTransactionContext* ctx, i16 position);
  int ConvertDupListToTree(NxTransactionContext* ctx, i16 position);
  // out (may be null: nothing is written) receives each line of the dump.
  int OutTree(NxTransactionContext* ctx, i16 position, void (*out)(void* user, const char* text), void* user);

  // Writes the header record from the slots; reads it into the slots.
  int _HdSave(NxTransactionContext* ctx);
  int _HdLoad(NxTransactionContext* ctx);
  // Grows the slot array to count zeroed slots (never shrinks).
  int GrowSlots(u16 count);

  filemgm_t* fileMgr = nullptr;  // owned; null while no file is open
  u32 headerRecord = 0;
  u32 dictRecord = 0;
  u32 dictLength = 0;
  u16 dictChangeCount = 0;
  u16 updateCount = 0;
  u16 indexCount = 0;
  u16 openIndexCount = 0;
  u16 slotCount = 0;
  imdat_t* slots = nullptr;  // owned
  // The positions of the slots that were given a tree, ascending
  // (treeSlotCount of them, room for slotCount): each storage transaction's
  // passes visit these instead of every slot of the file. A listed slot
  // that lost its tree is skipped, and dropped from the list when the next
  // outermost transaction starts; every place that gives a slot a tree
  // lists it (NoteTreeSlot).
  u16* treeSlots = nullptr;  // owned
  u16 treeSlotCount = 0;
  void NoteTreeSlot(u16 position);
  // A slot's creation level was set to a nested level since the outermost
  // commit last cleared them all.
  bool createdLevelsSet = false;
  NxThreadMgr* threadMgr;
  MemFile headerImage;
  // Pushed nested levels open in the file's transaction: while one is
  // open, every change writes its nodes at once.
  u16 pushedLevels = 0;
  // The copies of the outer level's unwritten nodes could not be made
  // when the first pushed level started, or not be put back after its
  // abort: the outer changes are gone then, and the transaction can only
  // abort (its commit fails).
  bool outerCopiesMissing = false;
  bool outerChangesLost = false;

 private:
  u32 treeSerials_ = 0;  // the last serial handed out

  // A new file manager that takes over the event callback; -1707 (the
  // callback deleted) when a file is open.
  int MakeFileManager(NxTypeMgr* typeMgr, TransactionManager* manager, NxEventCallback* events);
  void FreeSlots();
  // Takes format byte, open mode, unit size and node offset from the
  // block file's status.
  int TakeStatus();
  // Deletes every index record a shared file holds but the first, an
  // earlier header, whose id comes back in `header` (0: none): an index
  // part made afresh must not be shadowed by an earlier one.
  int DropSharedIndexRecords(NxTransactionContext* ctx, u32& header);
  // Undoes a failed open or create: the file closed, everything freed.
  void Discard();
  int Damaged();
  // The open index of a cursor's position; -1702 also when the slot holds
  // another tree than the one the cursor was placed in (the cursor's was
  // deleted or closed since).
  IM* CursorIM(mimcru_t* cursor, int& result);
  // CursorIM with the needs-check refusal of _GetIM.
  IM* PlacedTree(const mimcru_t* cursor, int& result);
  // tree, the open tree at the cursor's position, when it is the one the
  // cursor was placed in; else null with -1702.
  IM* SameTree(const mimcru_t* cursor, IM* tree, int& result);
  // The cursor stands in the tree at position now.
  void Place(mimcru_t* cursor, i16 position);
  // A serial for a tree put into a slot; never 0.
  u32 NewTreeSerial();
  // After a change of the tree at position: while a pushed nested level
  // runs, its modified nodes go into that level's change set at once;
  // otherwise they stay in the node cache until the commit writes each
  // once. The first error of rc and the write.
  int SettleChange(NxTransactionContext* ctx, i16 position, int rc);
  // Frees the caches' copies of the outer levels' changes.
  void DropSavedModified();
  // After an abort: slots, dictionary length and index count as the file
  // has them again.
  void RereadAfterAbort();
  // The storage nesting level of the file's transaction manager.
  int NestingLevel();
  // The open tree of a position without the needs-check refusal of
  // _GetIM; -1707 or -1702.
  IM* OpenTree(i16 position, int& result);
  // Releases the cursor's place in its index when that is not position.
  void LeaveOtherIndex(mimcru_t* cursor, i16 position);
};

#endif  // NX_INDEXSERVICE_DOZ_H_
