// The description table of a class dictionary: one entry per class number,
// each holding the chain of the class's version handles, newest first.
// Every dictionary owns two tables: the system table (the dictionary's own
// storage classes, class numbers up to 99, no temporary entries) and the
// application table (every other description, and temporary descriptions
// that are never stored). The table also writes and reads the class
// directory stub, the compact record of every stored description version
// that lets a dictionary open without loading its descriptions.
//
// The table owns its entries and its handles. A handle's description
// belongs to whoever loaded it, except the descriptions the system table
// builds in memory, which the table owns and deletes in CloseAll.
//
// Thread-safe: a reader/writer mutex of the table guards the entry lists,
// the name mappers and the typed-iteration cursor (searches read, changes
// write); it is never held while a description is loaded, linked or
// prepared. The temporary entries are further guarded by the entry list's
// own section.
//
// The current handle of a class number is also kept in a few look-up slots
// read without the mutex, since every object load looks its class up and
// every store of a new object looks up its class's version:
// a reader that searched the entries keeps what it found, inside its
// reader scope; a writer empties the slots when it enters and again when
// it leaves, and no reader keeps one while a writer is inside. A slot read
// under an unchanged sequence count so names a handle that the table held
// current at that moment, which is what the mutex's reading answers.
#ifndef NX_NXCORE_SCHEMA_META_CLASSES_H_
#define NX_NXCORE_SCHEMA_META_CLASSES_H_

#include <atomic>
#include <vector>

#include "inc/nxdatime.h"
#include "inc/nxexport.h"
#include "inc/nxhash.h"
#include "inc/nxobjid.h"
#include "inc/nxrwmutex.h"
#include "inc/nxseqcount.h"
#include "inc/nxset.h"
#include "inc/nxstring.h"
#include "inc/nxsynch.h"
#include "inc/nxwatch.h"
#include "inc/tools/nxvarray.h"
#include "nxcore/schema/dict_branches.h"
#include "sys/nxplatform.h"

class NxBase;
class NxClassDict;
class NxDictBranchEntry;
class NxDictBranches;
class NxRevisionLogs;
class NxUpdateLogs;
struct NxRevisionLog;
struct NxUpdateLogEntry;
class NxFactoryTab;
class NxMetaPersClass;
class NxMetaType;
class NxMetaTypeHandle;
class NxObject;
class NxObjectSet;
class NxRevisionLogs;
class NxUpdateLogs;
struct NxRevisionLog;
struct NxStaticSystemClass;
struct NxUpdateLogEntry;

// The highest class number of the main list; numbers above it (ODMG and
// Java classes) go to the extra list.
inline constexpr u32 NxMETACL_MAIN_LIMIT = 65300;
// The highest class number of the system table.
inline constexpr u32 NxMETACL_SYSTEM_LIMIT = 99;
// The type name whose lookup answers no description and no error.
inline constexpr const char* NxNO_LINK_NAME = "__NxNoLink";
// Whether `name` is that type name (compared with one string made once:
// every link of a description asks).
NX_EXPORT bool NxIsNoLinkName(const NxString& name);

// One class number of a table.
struct NX_EXPORT NxMetaClEntry {
  const NxString& GetTypename() const { return typeName; }

  u32 classNumber = 0;
  // The version that the application's factory matches, else the newest.
  NxMetaTypeHandle* current = nullptr;
  // The newest version; older ones hang behind it through the handles'
  // older links, in descending version order.
  NxMetaTypeHandle* newest = nullptr;
  u16 flags = 0;  // bit 0: marked by Append
  u16 numVersions = 0;
  NxString typeName;
};

inline constexpr u16 NxMETACL_ENTRY_MARKED = 0x0001;

// The name hash of type names: the text in code set 0, h = 9h + c over its
// characters read as signed bytes, in unsigned 32-bit arithmetic.
NX_EXPORT u32 NxStringHash(const NxString& name);

// Type name to entry. Not thread-safe: the entry list guards it.
class NX_EXPORT NxNameMapper : private NxHashTable {
 public:
  explicit NxNameMapper(unsigned int expectedSize);
  ~NxNameMapper() override;

  // Adds or replaces the entry under its type name. REQUIRES: the name is
  // not empty (the process stops otherwise).
  int AddName(NxMetaClEntry* entry);
  // Removes the entry's name. REQUIRES: the name is not empty.
  int DelName(NxMetaClEntry* entry);
  NxMetaClEntry* Get(const NxString& name) const;
  void Clear();
  u32 Count() const { return GetNum(); }

 private:
  NxHashEntry* CreateHashEntryX(const char* key, void* value, unsigned int hash) override;
  void DestroyHashEntry(NxHashEntry* entry) override;
};

// The sorted entry lists of a table with their name mappers.
//
// Not thread-safe for the main and extra lists (the table's mutex guards
// them); the temporary list and its mapper are used under this object's
// own section.
class NX_EXPORT NxMetaClEntryList : private NxMTObj {
 public:
  // temporaryAllowed 1 for the application table.
  explicit NxMetaClEntryList(u16 temporaryAllowed);
  ~NxMetaClEntryList() override;
  NxMetaClEntryList(const NxMetaClEntryList&) = delete;
  NxMetaClEntryList& operator=(const NxMetaClEntryList&) = delete;

  u16 TemporaryAllowed() const { return (flags_ & kTemporaryAllowed) != 0 ? 1 : 0; }
  // Main, then temporary, then extra entries.
  u32 NumGet() const;
  u32 NumMain() const { return main_.GetCount(); }
  u32 NumTemporary() const;
  u32 NumExtra() const { return extra_ != nullptr ? extra_->GetCount() : 0; }

  // Binary search of one list: 0 with the entry and its index, else
  // ERR_NXC_BAD_INDEX with the insertion index.
  int SearchGet(u32 number, NxMetaClEntry** entry, u32* index, NxLList& list);
  // The search over the lists (temporary entries included): 0 when found;
  // ERR_NXC_BAD_INDEX with the insertion index (and, where temporary
  // entries may take the number, the temporary insertion index).
  int SearchGet(u32 number, NxMetaClEntry** entry, u32* index, u32* temporaryIndex,
                u16* isTemporary);
  // The entry of that type name (the main names first), or null.
  NxMetaClEntry* SearchGet(const NxString& name);
  // The entry at a table position: 0, or ERR_NXC_BAD_INDEX past the end.
  int Get(NxMetaClEntry** entry, u32 index, u16* isTemporary);
  int Insert(u32 index, NxMetaClEntry* entry, u16 temporary);
  int Delete(u32 index, NxMetaClEntry* entry, u16 temporary);
  // Marks the names out of step (after an entry changed its name).
  void MarkNamesOutOfStep();
  void Synchronize();
  // REQUIRES: for the temporary part the caller holds this object's section.
  void nts_Synchronize(u16 temporary);
  // Forgets every entry (the entries themselves stay the caller's).
  void Clear();
  // The next user class number (version 0), or class id 0 when none is
  // left below the temporary numbers.
  NxClassId CreateNewUserClassId();
  // The next temporary class number counting down from 65300, or class id
  // 0 (none left, or no temporary entries in this table).
  NxClassId CreateNewTempClassId();

 private:
  static constexpr u16 kTemporaryAllowed = 0x0001;
  static constexpr u16 kMainNamesInStep = 0x0002;
  static constexpr u16 kTemporaryNamesInStep = 0x0004;

  static NxMetaClEntry* At(NxLList& list, u32 index);
  // REQUIRES: the section is held.
  int nts_MakeTemporary();

  NxLList main_;
  NxLList* extra_ = nullptr;  // owned; made on first insert
  NxNameMapper mainNames_;
  NxLList* temporary_ = nullptr;          // owned; made on first insert
  NxNameMapper* temporaryNames_ = nullptr;  // owned; made with the list
  u16 flags_;
};

// A handle's object id and class id, as the stub stores them.
struct NX_EXPORT NxStubEntry {
  NxStubEntry& operator=(const NxMetaTypeHandle& handle);
  NxObjId oid;
  NxClassId classId;
};

// While a scope lives on the running thread, a system class read from its
// static record gives its members and base entry temporary ids, counting
// down the given counter as the class's own id does. A class built on first
// use takes no object id from its dictionary's administration: fetching ids
// writes the dictionary's root block, which a commit of the dictionary may
// be copying at that moment. The whole build at the open, which runs before
// any transaction, reads without a scope and registers them as before.
class NX_EXPORT NxStaticMemberIds {
 public:
  explicit NxStaticMemberIds(NxObjId& next);
  ~NxStaticMemberIds();
  NxStaticMemberIds(const NxStaticMemberIds&) = delete;
  NxStaticMemberIds& operator=(const NxStaticMemberIds&) = delete;

  // The counter of the thread's scope, or null: the next id handed out.
  static NxObjId* Next();

 private:
  NxObjId* outer_;
};

// The use of a dictionary's system classes built on first use, on the
// running thread: the first class asked for and every system class that its
// link and prepare build are linked and prepared before the run ends, so
// that none is handed out half made, and while the run lives the
// dictionary's look-ups find its system classes before its application
// classes (whose table may hold classes of the same names and numbers), as
// the whole build at the open, which runs before the application classes
// are read, finds them. REQUIRES: the dictionary's load sections, which
// make one run at a time.
class NX_EXPORT NxSystemClassRun {
 public:
  explicit NxSystemClassRun(const NxClassDict* dict);
  ~NxSystemClassRun();
  NxSystemClassRun(const NxSystemClassRun&) = delete;
  NxSystemClassRun& operator=(const NxSystemClassRun&) = delete;

  // True while this thread runs a use of the dictionary's system classes
  // (every class look-up asks: one load while no thread runs one).
  static bool RunsIn(const NxClassDict* dict) {
    return active_.load(std::memory_order_relaxed) != 0 && Of(dict) != nullptr;
  }
  // The run of this thread for the dictionary, or null.
  static NxSystemClassRun* Of(const NxClassDict* dict);
  // The handles whose classes the run built, in building order.
  std::vector<NxMetaTypeHandle*>& Built() { return built_; }

 private:
  // Runs under way on any thread: the look-ups skip the thread's own record
  // while there is none.
  static inline std::atomic<int> active_{0};

  const NxClassDict* dict_;
  NxSystemClassRun* outer_;
  std::vector<NxMetaTypeHandle*> built_;
};

class NX_EXPORT NxMetaClasses {
 public:
  // temporaryAllowed 1 for the application table, 0 for the system table.
  NxMetaClasses(NxClassDict* dict, u16 temporaryAllowed);
  ~NxMetaClasses();
  NxMetaClasses(const NxMetaClasses&) = delete;
  NxMetaClasses& operator=(const NxMetaClasses&) = delete;

  NxClassDict* GetDictionary() const { return dict_; }
  u32 NumGet() const;

  // Lookup.
  int Search(u32 number, NxMetaClEntry*& entry, u32* index, u32* temporaryIndex,
             u16* isTemporary);
  int GetClassDesc(NxMetaTypeHandle*& handle, u32 number);
  int GetNewestVersion(NxMetaTypeHandle*& handle, u32 number);
  int GetWithVersion(NxMetaTypeHandle*& handle, const NxClassId& id);
  // "__NxNoLink" answers 0 and no handle.
  int GetClassDesc(NxMetaTypeHandle*& handle, const NxString& name);
  // The same look-up for a caller that has answered "__NxNoLink" itself:
  // a dictionary asks both of its tables for every name it links.
  int FindClassDesc(NxMetaTypeHandle*& handle, const NxString& name);
  int Get(NxMetaClEntry*& entry, u32 index, u16* isTemporary);
  // The handle `back` versions older than the newest of the entry at a
  // table position; ERR_NX_RANGE past the end or the oldest version.
  int GetVersionAt(NxMetaTypeHandle*& handle, u32 index, u16 back);
  // Typed iteration over the loaded descriptions whose own class is
  // metaClass.
  int Get(NxMetaType** out, const NxClassId& metaClass, NxSeekMode mode, short count);

  // Class numbers.
  NxClassId CreateNewUserClassId();
  NxClassId CreateNewTempClassId();

  // Changes.
  int Append(NxMetaType* desc, const NxFactoryTab* factoryElement, int mark, u16 temporary);
  // Registers a bare handle; the table owns it from then on unless the
  // result is WRN_NX_DUPLICATE_ENTRY (the present handle took its data and
  // the caller frees it) or an error. name points to the entry's type name;
  // an empty one takes a non-empty `fill` under the same writer entry.
  int RegisterHandle(NxMetaTypeHandle* handle, NxString*& name, const NxString* fill = nullptr);
  // The handle of exactly that id, registering a new nameless one for it
  // when no version matches: 0 with created 1 for a new handle.
  int GetOrRegister(NxMetaTypeHandle*& handle, const NxClassId& id, u16& created);
  int Delete(NxMetaType** desc, const NxClassId& id);
  int UpdateEntry(NxMetaTypeHandle* handle);
  int Setup(const NxFactoryTab* factoryTable);
  int UpdateAllEntriesAppClasses(NxClassDict* dict);
  int Add2Delete(NxObject* object);
  int PurgeDeleted(NxDepthMode depth);
  int LoadAndLinkClassDescsForNewHandles();
  void SynchronizeNames();

  // Whole-table work.
  int Link();
  int Prepare();
  int Store(NxDepthMode depth, int all);
  // Write-locks, in the dictionary's current transaction, the stored
  // description and every stored object it owns (members, base entries,
  // index descriptions with their definitions and entries, index paths),
  // so that a deep store of it may write them again: the store path
  // refuses an existing object that no read or lock of the transaction
  // holds. Objects not stored yet are left alone.
  static int LockForStore(NxMetaType* desc);
  int OpenBuckets(NxBase* base, int create);
  // With "createAllIndexes" set for base: the buckets of the system and
  // tool classes open their indexes, created when there are none, and
  // each class's index paths open theirs.
  int CreateIndices(NxBase* base);
  int UnloadClassDesc(const NxClassId& id, u16 allVersions, NxDepthMode depth);
  int UnloadAllClassDesc(u16 alsoNewest);
  int CleanUpVersions();
  // Frees every entry and handle; the table is empty afterwards.
  void CloseAll();

  // The class directory stub (internal record 3 of the dictionary).
  int StoreStub(NxClassDict* dict);
  // A damaged record gives ERR_NX_BUFFER_CORRUPTED and leaves the table
  // empty; an empty one ERR_NX_INTERNAL_ERROR.
  int LoadStub(NxClassDict* dict);
  int UpdateStub();

  // The system table (part of the dictionary's open).
  int OpenDictionaryHandles(NxClassDict* dict);
  // Builds, links and prepares every system class and opens the bucket of
  // each that has one (created with createIndexes).
  int OpenDictionaryClasses(NxClassDict* dict, int createIndexes);
  // The open of an existing dictionary that builds each system class on
  // its first use instead: every class gets its named handle now (the
  // containers of the meta model too), only NxObject is built, prepared
  // and given its bucket (the persistent root class, whose bucket is
  // looked up, never opened on demand). A handle's first use builds,
  // links and prepares its class in an NxSystemClassRun, and the bucket of
  // a class opens on its first look-up (OpenBucketOnFirstUse). On failure
  // the table is empty.
  int DeferDictionaryClasses(NxClassDict* dict);
  // The first load of a handle of this table after DeferDictionaryClasses:
  // 0 with the class built from its static description (bound to the
  // kernel's code as the whole build binds it, not linked yet) and held
  // by the handle; 1 when the handle is none of this table's deferred
  // ones (the caller loads it its own way); negative on failure.
  // REQUIRES: the dictionary's load sections (the handle's load), which
  // make one build of a class at a time.
  int BuildOnFirstUse(NxMetaTypeHandle* handle, NxMetaType*& out);
  // Whether the handle is one of this table's, built on first use.
  bool BuildsOnUse(const NxMetaTypeHandle* handle);
  // The bucket of a system class number after DeferDictionaryClasses, as
  // the whole build opens it: 0 when opened (or another thread's was
  // registered first), 1 when the number is none of this table's deferred
  // classes or its class keeps no bucket, negative on failure.
  int OpenBucketOnFirstUse(u16 classNumber);
  // The description carries `stamp` as its creation time: the open gives
  // all its system classes the one it read.
  int CreateDictionaryClass(NxClassDict* dict, const NxStaticSystemClass* staticDesc,
                            NxObjId& oid, NxMetaPersClass*& out,
                            const NxDateTime& stamp = NxDateTime());

  // Handles added and dropped during a modification.
  const NxLList& GetNewHandles() const { return newHandles_; }
  const NxLList& GetDroppedHandles() const { return droppedHandles_; }

  // ---- A running modification ---------------------------------------------
  // Bits of the modification flags: deletions pending, additions pending.
  static constexpr u16 kDeletionsPending = 0x0001;
  static constexpr u16 kAdditionsPending = 0x0002;
  u16 GetModificationFlags() const { return modificationFlags_; }
  void SetModificationFlags(u16 flags) { modificationFlags_ = flags; }
  // Empties the new-handles list; the flags become 0.
  void BeginModify();
  int AddNewHandle(NxMetaTypeHandle* handle);
  // Keeps what the modification made: removed versions' handles go to the
  // dropped handles, the branches go, every loaded description but each
  // class's newest version is unloaded.
  void EndModify();
  // Takes back what the modification made: removed versions return, new
  // handles leave their chains, all descriptions are unloaded.
  void AbortModify();
  // Records a version that the deletion took out of the table; owned.
  int AddRemovedVersion(NxMetaTypeHandle* handle, const NxString& typeName);


  // ---- Branches of a modification, deleting marked descriptions ------
  // The branch list; null when there is none. Owned.
  NxDictBranches* GetBranches() const { return branches_; }
  // Deletes the branch list; the current branch is none again.
  void DeleteBranches();
  int GetNumBranches() const;
  // The branch at index (-2: the one being compared), made as GetRevLog
  // says.
  NxDictBranchEntry* GetBranch(int index, int create);
  // The branch being compared while SameDescription runs, else -1.
  i32 GetCurrentBranch() const { return currentBranch_; }
  // The revision log entry and the update log of a branch (-2: the one
  // being compared). With create a missing list is made, and a new branch
  // appended when the index is -1, equals the number of branches, or the
  // list was missing; the update log is made when missing. Null for an
  // index outside the list.
  NxRevisionLog* GetRevLog(int index, int create);
  NxUpdateLogs* GetUpdateLogs(int index, int create);
  // Appends to the branch's update log (made when missing); ERR_NX_RANGE
  // when there is no such branch.
  int AddUpdEntry(int index, NxUpdateLogEntry& entry);
  // The version of the entry's class that the branch sees, loaded and
  // linked: 0, ERR_NX_RANGE when it sees none, or the link's error.
  int GetDescription4Branch(NxDictBranchEntry* branch, NxMetaClEntry* entry, NxMetaType*& out);
  // Compares desc with the version every branch sees, recording each
  // branch's change flags: WRN_NX_DIFFERENT_DESCS for a new class,
  // WRN_NX_SAME_DESCS_NEW_VERSION with the class id the new version
  // follows, WRN_NX_SAME_DESCS_OLD_VERSION with the class id of the
  // version that fits, ERR_NX_LINK_DESC_CLASSTYPE for a description of
  // another kind; changes are the flags of all branches.
  int SameDescription(NxMetaType* desc, NxClassId& found, u16& changes);
  // With two or more branches: every user and tool class changed since the
  // branches split must have been added again in this modification, or
  // changed from the newest stored import on. Each one that was not is a
  // link error; ERR_NX_DESC_NOT_CONSOLIDATED then.
  int CheckConsolidation();
  // The branches of a modification from the stored revision logs: the
  // dictionary's own line, and after an import one more per imported line
  // not consolidated yet. ERR_NX_RANGE when the logs do not match the
  // dictionary's modification time or a branch's base revision is missing.
  int SetupImportBranchLogs(NxRevisionLogs& stored);
  // Deletes every description marked for deletion from the dictionary and
  // the table (each kept as an NxRemovedVersion record of the removed
  // versions, which the record owns), and flags the deletion in branch
  // 0's revision log entry. ERR_NX_NO_CLASSDESC for a version not in
  // memory.
  int DeleteMarkedDesc();
  // 1 when no deletion is pending or no remaining description refers to a
  // marked one; 0 after a link error for each such reference; negative
  // when a description is not in memory.
  int IsConsistent();
  // The records of the versions DeleteMarkedDesc removed
  // (NxRemovedVersion*).
  NxLList& GetRemovedVersions() { return removedVersions_; }

 private:
  // The table's mutex entered for a scope.
  class Reader {
   public:
    explicit Reader(NxGenRW_Mutex& m) : m_(m) {
      (void)m_.StartRW(NxRW_READER, 0, nullptr, nullptr, nullptr, 0);  // never fails
    }
    ~Reader() { (void)m_.EndRW(NxRW_READER, 0, nullptr); }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

   private:
    NxGenRW_Mutex& m_;
  };
  // A change of the table: the look-up slots are emptied on entering and
  // on leaving, and none is kept in between.
  class Writer {
   public:
    explicit Writer(NxMetaClasses& table) : table_(table) {
      (void)table_.lock_.StartRW(NxRW_WRITER, 0, nullptr, nullptr, nullptr, 0);  // never fails
      table_.writers_.fetch_add(1, std::memory_order_relaxed);
      table_.ForgetLookUps();
    }
    ~Writer() {
      table_.ForgetLookUps();
      table_.writers_.fetch_sub(1, std::memory_order_relaxed);
      (void)table_.lock_.EndRW(NxRW_WRITER, 0, nullptr);
    }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

   private:
    NxMetaClasses& table_;
  };
  struct Cursor {
    NxClassId metaClass;
    i32 counter = -1;
    i32 position = -1;
    i32 direction = 1;  // 0 forward, 2 backward, 1 none
  };

  // The kernel's first factory entry of a class number, or null: what the
  // set-up without a table of the application's binds.
  static const NxFactoryTab* KernelEntryOf(u16 classNumber);
  int nts_Search(u32 number, NxMetaClEntry*& entry, u32* index, u32* temporaryIndex,
                 u16* isTemporary);
  NxMetaTypeHandle* nts_FindVersion(u32 number, u16 version, NxMetaClEntry** entry);
  // Links handle into the entry's chain by version.
  void nts_LinkIntoChain(NxMetaClEntry* entry, NxMetaTypeHandle* handle);
  // A new entry of the handle at a table position; `made` receives it.
  int nts_NewEntry(NxMetaTypeHandle* handle, const NxString& name, u16 flags, u32 index,
                   u32 temporaryIndex, u16 temporary, NxMetaClEntry** made = nullptr);
  // The entry at a table position for a walk (under the reader lock).
  NxMetaClEntry* EntryAt(u32 index);
  // The loaded description of the current version, else the first loaded
  // one from the newest down.
  static NxMetaType* LoadedOf(const NxMetaClEntry* entry);
  void FreeEntry(NxMetaClEntry* entry);
  // CloseAll's part under the writer lock: the handle lists, branches and
  // modification state emptied.
  void EmptyLists();
  bool IsOpenForUpdate() const;
  // The index descriptions of a class deleted with it, each with its
  // definition, where no other version holds them.
  int DeleteMarkedIndexes(NxMetaPersClass* cls);

  NxClassDict* dict_;
  NxMetaClEntryList entries_;
  // Set by DeferDictionaryClasses until CloseAll; the next temporary id
  // and the creation time of the classes built on first use (written by
  // the open, then under the load sections).
  std::atomic<bool> buildsOnUse_{false};
  NxObjId nextSystemOid_;
  NxDateTime systemStamp_;
  NxLList removedVersions_;
  NxLList newHandles_;
  NxLList droppedHandles_;
  u16 modificationFlags_ = 0;
  Cursor cursor_;
  i32 currentBranch_ = -1;
  NxDictBranches* branches_ = nullptr;  // the modification's branches; owned
  std::vector<NxObject*> toDelete_;     // index and alias objects; not owned
  mutable NxGenRW_Mutex lock_;

  // The look-up slots (see the header comment), chosen by class number.
  struct LookUpSlot {
    std::atomic<u32> number{0};
    std::atomic<NxMetaTypeHandle*> handle{nullptr};
  };
  static constexpr u32 kLookUpSlots = 16;
  // The handle a slot holds for number, else null. Takes no lock.
  NxMetaTypeHandle* KnownLookUp(u32 number) const;
  // REQUIRES: a reader scope of lock_. Skipped while another reader keeps
  // one, or when the caller is the writer.
  void KeepLookUp(u32 number, NxMetaTypeHandle* handle);
  // REQUIRES: the writer's scope of lock_.
  void ForgetLookUps();
  LookUpSlot lookUps_[kLookUpSlots];
  NxSeqCount lookUpCount_;
  std::atomic_flag keepingLookUp_ = ATOMIC_FLAG_INIT;
  std::atomic<bool> lookUpsKept_{false};  // a slot filled since the last emptying
  std::atomic<u32> writers_{0};  // writer scopes of lock_ (guarded by it)
};

#endif  // NX_NXCORE_SCHEMA_META_CLASSES_H_
