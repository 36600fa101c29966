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
#include "inc/tools/memfile.h"
#include "sys/nxplatform.h"

class IM;
class NxEventCallback;
class NxIOCallback;
class NxThreadMgr;
class NxTransactionContext;
class NxTypeMgr;
class TransactionManager;
class ZIRO;
class filemgm_t;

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

// One index known to the header. Position in the slot array = the index
// position by which callers address an open index (-1: none).
struct imdat_t {
  u16 indexNumber = 0;  // 0: a free slot
  u32 treeVersion = 0;
  u32 entryCount = 0;
  u32 dupEntryCount = 0;
  u32 dupKeyCount = 0;
  IM* tree = nullptr;            // owned; null while the index is not open
  IM* treeAtTxnStart = nullptr;  // borrowed
  char* name = nullptr;          // owned, for indexes created here
  u8 needsCheck = 0;             // nonzero: recount when the index opens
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
  ZIRO* GetDataFile();
  u32 GetIdxDbVersion() const;
  void SetConvert2DupTree(u16 setting);
  // Sets the callback on the file manager and the block file; the
  // previous one.
  NxIOCallback* SetIOCallback(NxIOCallback* callback);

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
  NxThreadMgr* threadMgr;
  MemFile headerImage;

 private:
  // A new file manager that takes over the event callback; -1707 (the
  // callback deleted) when a file is open.
  int MakeFileManager(NxTypeMgr* typeMgr, TransactionManager* manager, NxEventCallback* events);
  void FreeSlots();
  // Takes format byte, open mode, unit size and node offset from the
  // block file's status.
  int TakeStatus();
  // Undoes a failed open or create: the file closed, everything freed.
  void Discard();
  int Damaged();
};

#endif  // NX_INDEXSERVICE_DOZ_H_
