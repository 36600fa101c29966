// The directory of the databases that the references of one database point
// into: a 16-bit id (never 0: 0 is the database itself) per (server,
// database name) pair, with the version record of each. Every base owns one
// directory, loaded from and saved to internal record 1 of its data file;
// the master dictionary keeps its member dictionaries in it.
//
// Thread-safe: every operation runs inside critical section 22 of the
// owning base's thread manager; readers copy what they answer out of the
// lists, so that a concurrent reload cannot free it under them. Changes
// hold the stored record's write lock (through the administration) from
// their reload to their save, so that two clients never hand out one id.
#ifndef NX_INC_NXBASEDIRECTORY_H_
#define NX_INC_NXBASEDIRECTORY_H_

#include <atomic>

#include "inc/nxdictversinfo.h"
#include "inc/nxexport.h"
#include "inc/nxstring.h"
#include "inc/tools/nxvarray.h"
#include "sys/nxplatform.h"

class MemFile;
class NxBase;
class NxTransaction;
class NxTypeMgr;

// One referenced database.
class NX_EXPORT NxDirectoryEntry {
 public:
  NxDirectoryEntry() = default;
  NxDirectoryEntry(short entryId, const NxString& serverName, const NxString& databaseName)
      : id(entryId), server(serverName), name(databaseName) {}

  short id = 0;
  NxString server;
  NxString name;  // the logical name of the referenced database
  NxDictVersInfo versInfo;  // zero when unknown
};

// A list of entry pointers kept in one order; the derived lists say which.
// Not thread-safe: the directory guards its lists.
class NX_EXPORT NxSortedBaseList {
 public:
  explicit NxSortedBaseList(int grow);
  virtual ~NxSortedBaseList();
  NxSortedBaseList(const NxSortedBaseList&) = delete;
  NxSortedBaseList& operator=(const NxSortedBaseList&) = delete;

  // The entry at a position; -502 when pos is not below the count.
  int GetConst(short pos, const NxDirectoryEntry*& entry) const;
  int Get(short pos, NxDirectoryEntry*& entry);
  short GetCount() const { return static_cast<short>(list_.GetCount()); }
  // Forgets the pointers; the entries stay where they are.
  void Clear();
  // Removes the pointer at pos.
  int DeleteAt(short pos);

 protected:
  // Binary search with the list's order: 0 and the entry and its position
  // when found; -502 and the insertion position when absent (a position
  // above 65535 gives -502 and leaves pos alone). cmp(entry) answers the
  // key's order against the entry: negative, 0 or positive.
  template <class Compare>
  int SearchBy(Compare cmp, NxDirectoryEntry** found, short* pos) const;
  // Inserts at the position the search found; ERR_NX_DUPLICATE_ENTRY when
  // the key is present.
  int InsertAt(short pos, NxDirectoryEntry* entry);

 private:
  mutable NxCList list_;
};

// Sorted by id as signed numbers; owns its entries.
class NX_EXPORT NxIdSortedBaseList : public NxSortedBaseList {
 public:
  explicit NxIdSortedBaseList(int grow) : NxSortedBaseList(grow) {}
  ~NxIdSortedBaseList() override;
  int Search(short id, NxDirectoryEntry** found, short* pos) const;
  // ERR_NX_DUPLICATE_ENTRY when the id is present; the list then does not
  // own the entry.
  int SortedInsert(NxDirectoryEntry* entry);
  // Frees every entry and empties the list.
  void FreeAll();
};

// Sorted by database name, then server name, each byte by byte; does not
// own its entries.
class NX_EXPORT NxNameSortedBaseList : public NxSortedBaseList {
 public:
  explicit NxNameSortedBaseList(int grow) : NxSortedBaseList(grow) {}
  int Search(const NxString& name, const NxString& server, NxDirectoryEntry** found,
             short* pos) const;
  int SortedInsert(NxDirectoryEntry* entry);
};

// What UngetIdTable does with the caller's changes.
enum NxBaseDirectoryAction : i32 {
  NxBD_RESTORE = 0,  // drop them
  NxBD_SAVE = 1,     // save them
};

class NX_EXPORT NxBaseDirectory {
 public:
  // The directory of owner (borrowed, outlives it), its lists growing by
  // grow entries.
  NxBaseDirectory(NxBase* owner, int grow);
  ~NxBaseDirectory();
  NxBaseDirectory(const NxBaseDirectory&) = delete;
  NxBaseDirectory& operator=(const NxBaseDirectory&) = delete;

  // ---- Reading, from memory only --------------------------------------
  short GetNum() const;
  // A copy of the entry at a position of the id list; ERR_NX_RANGE out of
  // range.
  int GetByOffset(short pos, NxDirectoryEntry& entry) const;
  // -502 when no entry has the id.
  int GetNames(short id, NxString& server, NxString& name) const;
  // Whether the entry of the id (for id 0 the entry at position 0) has
  // this name: GetNames without the copies.
  bool NameIs(short id, const NxString& name) const;
  // -502 when absent.
  int Search(const NxString& server, const NxString& name, short& id) const;
  int GetDictVersInfo(const NxString& server, const NxString& name, NxDictVersInfo& info) const;
  short GetLastId() const;
  // Whether this handle holds the stored directory's write lock.
  bool IsLocked() const { return locked_.load(std::memory_order_relaxed); }
  // Counts the changes of the lists (reloads included), without the
  // section: an answer kept from before is still the directory's while
  // the count stays.
  u32 Changes() const { return changes_.load(std::memory_order_acquire); }

  // ---- Loading and saving ----------------------------------------------
  // Reads internal record 1 through the base's administration (which
  // takes or releases the stored lock as lockMode says) and replaces the
  // lists with its entries. ERR_NX_NOT_OPENED without administration; a
  // damaged record gives ERR_NX_BUFFER_CORRUPTED and leaves the lists as
  // they were; a repeated id or pair gives ERR_NX_DUPLICATE_ENTRY and an
  // empty directory.
  int LoadFromBase(NxBase* base, u16 lockMode);
  // Writes the lists as internal record 1 and locks or unlocks by the mode.
  int SaveToBase(NxBase* base, u16 lockMode);

  // ---- Changing: reload under the stored lock, change, save ------------
  // The id of (server, name), with create a new one when absent (-502
  // without). Ids run 1, 2, ... 0xFFFE; past that ERR_NX_RANGE.
  int GetId(const NxString& server, const NxString& name, short& id, NxBase* base, u16 create);
  // As GetId with a given id (-1: the next one).
  int CreateEntryWithId(const NxString& server, const NxString& name, short& id, NxBase* base,
                        u16 create);
  // ERR_NX_BASE_DIRECTORY_NO_DATABASE when absent.
  int UpdateDictVersInfo(NxBase* base, const NxString& server, const NxString& name,
                         const NxDictVersInfo& info);
  int RemoveEntryById(short id, NxBase* base);
  int MoveBase(const NxString& oldName, const NxString& oldServer, const NxString& newName,
               const NxString& newServer, NxBase* base);
  // Renames the server of every entry of oldServer; ERR_NX_DUPLICATE_ENTRY
  // (nothing changed) when that makes two equal pairs.
  int MoveServer(const NxString& oldServer, const NxString& newServer, NxBase* base);
  // The id list, reloaded under the stored lock, for direct changes; null
  // when the reload fails. The caller hands it back with UngetIdTable,
  // which saves (NxBD_SAVE) or drops the changes, releasing the lock.
  NxIdSortedBaseList* GetIdTable(NxBase* base);
  int UngetIdTable(NxBaseDirectoryAction action, NxBase* base);
  // Rebuilds the name list from the id list; ERR_NX_DUPLICATE_ENTRY at the
  // first repeated pair.
  int ResortNameSortedList();
  void EmptyLists();

  // ---- Locking ---------------------------------------------------------
  // The in-memory owner lock for the transactions of this handle: mode
  // NxLK_WRITEvWRITE takes it, NxLK_NONE frees it; ERR_NX_BASE_DIRECTORY_LOCKED
  // when another transaction owns it, ERR_NX_ILLEGAL_PARAMETER for other
  // modes. Taking it again in the owning transaction succeeds.
  int Lock(NxTransaction* txn, u16 mode);
  // The stored directory's write lock for this handle;
  // ERR_NX_BASE_DIRECTORY_LOCKED when the handle holds it already.
  int Lock(NxBase* base);

 private:
  // Writes or parses the stored record.
  int WriteRecord(NxBase* base, MemFile& record) const;
  int ParseRecord(NxBase* base, MemFile& record, NxIdSortedBaseList& ids, short& lastId) const;
  // Takes over the parsed lists.
  void TakeOver(NxIdSortedBaseList& ids, short lastId);
  // Reloads with NxLK_NONE, dropping changes and releasing the stored
  // lock; answers rc.
  int DropChanges(NxBase* base, int rc);
  // Saves with NxLK_NONE, or drops the changes when the save fails.
  int SaveOrDrop(NxBase* base);
  NxBase* OwnerOf(NxBase* base) const { return base != nullptr ? base : owner_; }
  // Counts a change, before the lists change.
  void Changing() { changes_.fetch_add(1, std::memory_order_acq_rel); }
  // The entry of the pair; null when absent. REQUIRES: section 22 held.
  const NxDirectoryEntry* FindByName(const NxString& server, const NxString& name) const;

  NxBase* owner_;
  i16 lastId_ = 0;
  NxIdSortedBaseList ids_;
  NxNameSortedBaseList names_;
  std::atomic<bool> locked_{false};
  std::atomic<u32> changes_{0};
  // The serial number of the transaction holding the owner lock; 0: free.
  std::atomic<u64> ownerSerial_{0};
  const int grow_;
};

#endif  // NX_INC_NXBASEDIRECTORY_H_
