// The duplicate manager: owns the data field of every leaf entry of an
// index and keeps a key's data inline (one datum), in a duplicate list (a
// chain of duplicate nodes) or in a duplicate tree. It adds, deletes,
// searches, counts and steps through the data of one key with the
// duplicate part of an index cursor. It never touches the key part of an
// entry: when it changes the data field it answers 1403 and the caller
// writes the entry back.
//
// Data field of a leaf entry (stored; changing it breaks every existing
// index file). Without duplicates: the datum alone. With duplicates: kind
// byte 0 and the datum; kind 1 and the u32 head of a duplicate list; kind
// 2 and the u32 root of a duplicate tree (record numbers in the file's
// byte order).
//
// A list's head keeps its record number while the list lives and its
// previous field names the list's last node; a tree keeps its root's.
// Nodes are read only through the index's node cache and released before
// every return, except a node handed to the caller.
//
// No state between calls and no lock: callers hold the index's lock.
#ifndef NX_INDEXSERVICE_IDM_H_
#define NX_INDEXSERVICE_IDM_H_

#include "sys/nxplatform.h"

class DupNode;
class NxTransactionContext;
class filemgm_t;
class idxmgm_t;
struct idmcru_t;
struct mimcru_t;

// Kinds of a data field with duplicates (stored).
#define IDM_KIND_INLINE 0
#define IDM_KIND_LIST 1
#define IDM_KIND_TREE 2

// Results of the duplicate manager.
#define IDX_DUP_FIELD_CHANGED 1403                 // the caller writes the entry back
#define IDX_DUP_FIELD_EMPTY 1404                   // delete on an empty data field
#define ERR_IDX_SECOND_DATUM (-1405)               // a second datum without duplicates
#define ERR_IDX_DATUM_EXISTS (-1512)               // the datum is already under the key
#define ERR_IDX_SEEK_COUNT (-1707)                 // first or last with a step count
#define ERR_IDX_CONVERT_LIST (-1714)               // the list must become a tree (internal)
#define ERR_IDX_DUP_TREE_STATE (-2099)             // tree delete without datum or cursor, or a bad root

// Search modes of a run of equal data.
#define IDM_SEARCH_ANY 0
#define IDM_SEARCH_FIRST 1
#define IDM_SEARCH_LAST 2

// Seek modes.
#define IDM_SEEK_FIRST 0
#define IDM_SEEK_STEP 1
#define IDM_SEEK_LAST 2

// Cursor positions at the ends of a key's data.
constexpr i16 kIdmBeforeFirst = -2;
constexpr i16 kIdmAfterLast = -1;

class IDM {
 public:
  IDM() = default;
  IDM(const IDM&) = delete;
  IDM& operator=(const IDM&) = delete;

  // Both borrowed for the object's life. Sets the duplicate node capacity
  // of the index; with either pointer null the byte fields are 0.
  void Init(filemgm_t* file, idxmgm_t* index);

  // 1403 when the field changed, 0 when the datum went into a list or tree.
  int Add(NxTransactionContext* ctx, u8* length, u8* field, const void* datum, mimcru_t* cursor);
  // Removes datum, or the cursor's datum when datum is null. 1403 when the
  // field changed (length 0: no datum left).
  int Delete(NxTransactionContext* ctx, u8* length, u8* field, const void* datum, mimcru_t* cursor);
  // Removes every datum; count := the number removed. -1715 when the
  // storage transaction must be committed first: what is left is a sound
  // list or tree, and a later call goes on.
  int DeleteAll(NxTransactionContext* ctx, u8* length, u8* field, u32& count);
  // Places the cursor on the datum: 0 found, -1501 on the next larger one
  // (or after the last).
  int Search(NxTransactionContext* ctx, u8 length, const u8* field, const void* datum, mimcru_t* cursor,
             u8 mode);
  // First (mode 0), last (2) or *count data on (1); *count keeps the steps
  // not taken.
  int _Seek(NxTransactionContext* ctx, u8 length, const u8* field, u8 mode, i16* count, void* datumOut,
            mimcru_t* cursor);
  // The step of _Seek's mode 1 within the list or tree of field (length
  // bytes), taken from the data the cursor kept of its node alone: true
  // with the cursor and datumOut set as _Seek sets them; false, with
  // nothing changed, when the kept data do not hold the target (an inline
  // datum never does).
  bool StepInKeptData(NxTransactionContext* ctx, u8 length, const u8* field, i16 steps, void* datumOut,
                      mimcru_t* cursor);
  // Whether the cursor's datum is the last (direction +1) or first (-1) of
  // the data of field, known without a read: an inline datum the cursor
  // stands on, or the kept data reaching that end of the key's data.
  // False when it is not known.
  bool EndsKeyInKept(NxTransactionContext* ctx, u8 length, const u8* field, i16 direction,
                     const mimcru_t* cursor) const;
  // The data that steps of one in direction (+1 or -1) from the cursor's
  // datum reach among the data it kept of its node of the list or tree of
  // field, while those stand (StepInKeptData would take each): their
  // number, of which up to room are copied into run, stride bytes apart
  // (none when a datum is longer). 0 when the kept data do not stand.
  u32 KeptRun(NxTransactionContext* ctx, u8 length, const u8* field, i16 direction, const mimcru_t* cursor,
              u8* run, u32 stride, u32 room) const;
  // Whether the data the cursor kept of its node stand for it: it is on a
  // datum of that node of the list or tree at head, and neither the tree
  // nor a field changed since they were read.
  bool KeptDataStands(NxTransactionContext* ctx, u32 head, const mimcru_t* cursor) const;
  // The cursor's duplicate part and datumOut set steps data on among the
  // data it kept, as a read of the node sets them; false, with nothing
  // changed, when the kept data do not reach there. Whether they still
  // stand is not asked.
  bool PlaceInKept(i16 steps, void* datumOut, mimcru_t* cursor) const;
  int GetNum(NxTransactionContext* ctx, u8 length, const u8* field, u32& count);
  // A kind-1 field becomes kind 2; 1403 when the field changed.
  int ConvertDupListToTree(NxTransactionContext* ctx, u8* field);
  int _ConvertDupListToTree(NxTransactionContext* ctx, u32& record, u8* field, mimcru_t* cursor);
  u16 GetConvert2DupTree() const;
  // Revalidates the cursor after a change; node (may be null) receives the
  // cursor's node, held for the caller.
  int CRUReset(NxTransactionContext* ctx, mimcru_t* cursor, DupNode** node, u16 tree, u16 convert);

  int CRUCompare(const mimcru_t* a, const mimcru_t* b) const;
  static void CRUCopy(mimcru_t* to, const mimcru_t* from);
  static void CRUDeinit(mimcru_t* cursor);

  // Searches the list or tree from start for datum (modes above); node
  // receives the node of the result, held for the caller.
  int _DupSearch(NxTransactionContext* ctx, const void* datum, u32 start, DupNode** node, i16& position,
                 mimcru_t* cursor, u32 head, u8 mode, u16 tree, u16 convert);
  int _DupInsert(NxTransactionContext* ctx, const void* datum, mimcru_t* cursor, u16 tree, u16 convert);
  // With source: splits the full list node at position (-1: the datum
  // alone into a new node behind it). Without: a new list (or, with tree,
  // a new tree) of first and second (may be null); record := its head.
  int _DupNodeCreate(NxTransactionContext* ctx, DupNode* source, const void* first, const void* second,
                     i16 position, mimcru_t* cursor, u16 tree, u32& record);
  // 1403 when one datum is left: it is then in field behind the kind byte.
  int _DupDelete(NxTransactionContext* ctx, u8* field, const void* datum, mimcru_t* cursor, u16 tree,
                 u16 convert);
  int _DupDeleteAll(NxTransactionContext* ctx, u32 head, u16 tree, u32& count);
  // The first or last node of a list or tree, held for the caller.
  DupNode* _DupNodeFirstGet(NxTransactionContext* ctx, u32 head, u16 tree, int& rc);
  DupNode* _DupNodeLastGet(NxTransactionContext* ctx, u32 head, u16 tree, int& rc);

  filemgm_t* fileMgr = nullptr;
  idxmgm_t* indexMgr = nullptr;
  u8 fieldLength = 0;
  u8 flags = 0;
  u8 format = 0;

 private:
  bool HasDuplicates() const;
  u8 DataLength() const;
  u32 FieldRecord(const u8* field) const;
  void PutFieldRecord(u8* field, u8 kind, u32 record) const;
  DupNode* GetDup(NxTransactionContext* ctx, u32 record, int& rc);
  int Unget(NxTransactionContext* ctx, DupNode* node);
  // Erases the node's record and releases the object.
  int Erase(NxTransactionContext* ctx, DupNode* node);
  int Store(NxTransactionContext* ctx, DupNode* node);
  // Stores the node, then releases it; the first error.
  int StoreAndUnget(NxTransactionContext* ctx, DupNode* node);
  u32 TreeVersion(NxTransactionContext* ctx) const;
  // The list branches. Present: 0 when the list holds datum, -1501 when
  // not, without converting.
  int Present(NxTransactionContext* ctx, const void* datum, u32 head);
  int ListSearch(NxTransactionContext* ctx, const void* datum, u32 start, DupNode** node, i16& position,
                 u32 head, u8 mode, u16 convert);
  int ListDelete(NxTransactionContext* ctx, u8* field, DupNode* node, i16 position, mimcru_t* cursor);
  int ListDeleteAll(NxTransactionContext* ctx, u32 head, u32& count);
  int SplitListNode(NxTransactionContext* ctx, DupNode* source, const void* datum, i16 position,
                    mimcru_t* cursor);
  // The tree branches.
  int TreeSearch(NxTransactionContext* ctx, const void* datum, u32 start, DupNode** node, i16& position,
                 mimcru_t* cursor, u32 head, u8 mode);
  int TreeInsert(NxTransactionContext* ctx, u32 root, const void* datum);
  // Puts datum behind the last datum of the tree's last leaf when it sorts
  // behind it and the leaf has room: 1 when it did, 0 when the general
  // merge must place it (nothing changed), or the first error.
  int AppendToLastLeaf(NxTransactionContext* ctx, u32 root, const void* datum);
  int TreeDelete(NxTransactionContext* ctx, u8* field, const void* datum, mimcru_t* cursor, u16 convert);
  int TreeCreate(NxTransactionContext* ctx, const void* first, const void* second, u32& record);
  int TreeDeleteAll(NxTransactionContext* ctx, u32 root, u32& count);
  // Seeking through a list or tree.
  int _DupSeek(NxTransactionContext* ctx, u32 head, u16 tree, u8 mode, i16* count, void* datumOut,
               mimcru_t* cursor);
  int SeekInline(NxTransactionContext* ctx, const u8* datum, u8 mode, i16* count, void* datumOut,
                 mimcru_t* cursor);
  // The step of steps data from the cursor's datum, taken from the data the
  // cursor kept of its node when the target is among them (true), the
  // cursor's duplicate part and datumOut set as a read of the node sets
  // them.
  bool StepInKeptData(NxTransactionContext* ctx, u32 head, i16 steps, void* datumOut, mimcru_t* cursor);
  // Keeps the node's data from position on, forwards or backwards, with the
  // cursor just placed there.
  void KeepData(DupNode* node, u32 head, u16 tree, i16 position, bool forward, mimcru_t* cursor) const;
  // One step forward or back from (node, position); the node is replaced
  // by the one reached. 1401 or 1402 at an end.
  int StepOne(NxTransactionContext* ctx, DupNode*& node, i16& position, bool forward, u32 head, u16 tree);
};

#endif  // NX_INDEXSERVICE_IDM_H_
