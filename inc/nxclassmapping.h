// The class mapping of a master dictionary: one unique class id for every
// class of every sub-dictionary, mapped both ways, kept in one internal
// record of the master dictionary's database.
#ifndef NX_INC_NXCLASSMAPPING_H_
#define NX_INC_NXCLASSMAPPING_H_

#include <atomic>
#include <vector>

#include "inc/nxexport.h"
#include "inc/nxhash.h"
#include "inc/nxobjid.h"
#include "inc/nxset.h"
#include "inc/nxstring.h"
#include "sys/nxplatform.h"

class MemFile;
class NxBase;
class NxClassDict;
class NxClassMappingEntry;
class NxOutStreamStub;
class NxTypeMgr;

// The stored part of a mapping entry.
class NX_EXPORT NxClassMappingPersEntry {
 public:
  NxClassMappingPersEntry() = default;
  virtual ~NxClassMappingPersEntry();
  NxClassMappingPersEntry(const NxClassMappingPersEntry&) = default;
  NxClassMappingPersEntry& operator=(const NxClassMappingPersEntry&) = default;

  // The classes derived from this one: ERR_NX_RANGE for a position past
  // the end.
  int AppendPersDerived(const NxClassId& id);
  int GetPersDerived(unsigned int pos, NxClassId& id) const;
  int DeletePersDerived(unsigned int pos);
  int DeletePersDerived();
  unsigned int NumPersDerived() const { return static_cast<unsigned int>(derivedIds.size()); }

  // Writes the entry in stored-form version 1 or 2 at `pos`, which moves
  // past it: 0, or the file's error (also in `pos`'s place: nothing of a
  // failed entry counts).
  int Save(NxTypeMgr* tm, unsigned int version, MemFile& file, int& pos) const;
  // Reads an entry of that version at `cursor`, which moves past it. The
  // cursor must lie inside the file's bytes; an entry that runs past their
  // end, or a damaged name, gives ERR_NX_MAPPING_TABLE_CORRUPT with the
  // cursor unmoved.
  int Load(NxTypeMgr* tm, unsigned int version, MemFile& file, unsigned char*& cursor);

  NxClassId schemaClassId;
  i16 dictId = 0;
  NxClassId uniqueClassId;
  NxString typeName;
  std::vector<NxClassId> derivedIds;
};

// The part of a mapping entry that only lives in memory.
class NX_EXPORT NxClassMappingTransEntry {
 public:
  // Transient flags: met during the running update; made with creation
  // flag bit 1.
  static constexpr u16 kMet = 1;
  static constexpr u16 kCreatedFlagged = 2;

  u16 transFlags = 0;
  // The lookup keys, computed when the entry is registered.
  u32 keyLocalNoVers = 0;
  u8 keyLocal[6] = {};
  u32 keyUniqueNoVers = 0;
  u32 keyUnique = 0;
  // The entry's open sub-dictionary, filled on first use by lookups of
  // any thread; not stored. It is handed out while the master's stamp
  // (the departures from its children and the changes of its directory)
  // is the one kept beside it, which is written after it.
  std::atomic<NxClassDict*> cachedDict{nullptr};
  std::atomic<u64> cachedStamp{0};
};

class NX_EXPORT NxClassMappingEntry : public NxClassMappingPersEntry,
                                      public NxClassMappingTransEntry {
 public:
  NxClassMappingEntry() = default;
  ~NxClassMappingEntry() override;
};

// A key of the ordered table: it refers to the entry it names.
class NX_EXPORT NxClassMappingKeyEntryContainer {
 public:
  virtual ~NxClassMappingKeyEntryContainer();
  NxClassMappingEntry* entry = nullptr;
};

class NX_EXPORT NxClassMappingKey : public NxClassMappingKeyEntryContainer {
 public:
  virtual int IsEqual(const NxClassMappingKey& other) const = 0;
};

// Equal when local class number, local version and dictionary id match.
class NX_EXPORT NxClassMappingKeyId : public NxClassMappingKey {
 public:
  NxClassMappingKeyId(u16 classNumber, u16 version, i16 dictId)
      : classNumber_(classNumber), version_(version), dictId_(dictId) {}
  int IsEqual(const NxClassMappingKey& other) const override;

 private:
  u16 classNumber_;
  u16 version_;
  i16 dictId_;
};

// The entries in the order they are stored: one key per entry. The table
// owns its keys and, through them, the entries.
class NX_EXPORT NxClassMappingTable : private NxCSet {
 public:
  NxClassMappingTable();
  ~NxClassMappingTable() override;
  NxClassMappingTable(const NxClassMappingTable&) = delete;
  NxClassMappingTable& operator=(const NxClassMappingTable&) = delete;

  // Gives the key its entry and appends it: 0 or the set's error.
  int Add(NxClassMappingKey* key, NxClassMappingEntry* entry);
  // ERR_NX_RANGE past the end.
  int GetByOffset(unsigned int pos, NxClassMappingEntry*& entry);
  // The entry of the first key equal to the given one; the set's code at
  // its end.
  int GetByKey(const NxClassMappingKey& key, NxClassMappingEntry*& entry);
  // Deletes every key of the entry (not the entry): 0.
  int DeleteEntries(const NxClassMappingEntry* entry);
  // Deletes every key and its entry: 0.
  int Clear() override;
  u32 GetNum() const override;

 private:
  NxClassMappingKey* KeyAt(unsigned int pos) const;
};

// An index of the mapping: a hash entry holds its chain link and the
// mapping entry; the key is the one the entry precomputed.
class NX_EXPORT NxClassMappingHashTable : public NxHashTable {
 public:
  NxClassMappingHashTable(unsigned short kind, NxHashFindFunction findFunction)
      : NxHashTable(kind, findFunction) {}
  ~NxClassMappingHashTable() override;
  // The entry's key in the form a lookup passes it.
  virtual const char* EntryKey(const NxClassMappingEntry& entry) const = 0;
  const char* GetKey(const NxHashEntry& entry) const override;
  // Whether the later of two entries with one key takes it over.
  virtual bool LaterReplaces() const = 0;
  // Whether two keys in the form EntryKey gives are equal: by value here.
  virtual bool SameKey(const char* a, const char* b) const;
};

class NX_EXPORT NxClassMappingByLocalIdNoVers : public NxClassMappingHashTable {
 public:
  NxClassMappingByLocalIdNoVers();
  const char* EntryKey(const NxClassMappingEntry& entry) const override;
  bool LaterReplaces() const override { return false; }
};

class NX_EXPORT NxClassMappingByLocalId : public NxClassMappingHashTable {
 public:
  NxClassMappingByLocalId();
  const char* EntryKey(const NxClassMappingEntry& entry) const override;
  unsigned int GetKeySize() const override { return 6; }
  bool LaterReplaces() const override { return true; }
  bool SameKey(const char* a, const char* b) const override;
};

class NX_EXPORT NxClassMappingByUniqueIdNoVers : public NxClassMappingHashTable {
 public:
  NxClassMappingByUniqueIdNoVers();
  const char* EntryKey(const NxClassMappingEntry& entry) const override;
  bool LaterReplaces() const override { return false; }
};

class NX_EXPORT NxClassMappingByUniqueId : public NxClassMappingHashTable {
 public:
  NxClassMappingByUniqueId();
  const char* EntryKey(const NxClassMappingEntry& entry) const override;
  bool LaterReplaces() const override { return true; }
};

class NX_EXPORT NxClassMappingByName : public NxClassMappingHashTable {
 public:
  NxClassMappingByName();
  const char* EntryKey(const NxClassMappingEntry& entry) const override;
  bool LaterReplaces() const override { return false; }
  bool SameKey(const char* a, const char* b) const override;
};

class NX_EXPORT NxClassMapping {
 public:
  // Creation flags of MakeNewEntry and GenerateUniqueId: bit 1 marks the
  // entry (transient flag 2), bit 2 keeps the local id as the unique id.
  static constexpr int kCreateFlagged = 1;
  static constexpr int kKeepLocalId = 2;
  // The internal record of the master dictionary that holds the mapping.
  static constexpr u16 kRecordSlot = 5;
  // Longer type names are kept as the empty string.
  static constexpr unsigned int kMaxTypeNameLength = 1023;

  NxClassMapping();
  virtual ~NxClassMapping();
  NxClassMapping(const NxClassMapping&) = delete;
  NxClassMapping& operator=(const NxClassMapping&) = delete;

  // Look-ups: ERR_NX_KEY_NOT_FOUND and a null entry when absent.
  int GetEntryByUniqueId(const NxClassId& id, NxClassMappingEntry*& entry);
  int GetEntryByUniqueId(const unsigned short& classNumber, NxClassMappingEntry*& entry);
  int GetEntryByLocalId(const NxClassId& id, unsigned short dictId, NxClassMappingEntry*& entry);
  int GetEntryByLocalId(unsigned short classNumber, unsigned short dictId,
                        NxClassMappingEntry*& entry);
  int GetEntryByName(const NxString& name, NxClassMappingEntry*& entry);
  // The entry at a position of the stored order; ERR_NX_RANGE past the end.
  int GetEntryByOffset(unsigned int pos, NxClassMappingEntry*& entry);
  unsigned int GetNumEntries() const { return tableWithConstantOrdering.GetNum(); }

  // The unique id of a local id of a sub-dictionary: the local id itself
  // with kKeepLocalId, else the unique class number the class already has
  // in that sub-dictionary or the next free one, with the local version.
  // ERR_NX_OUT_OF_CLASS_IDS when no number is left, ERR_NX_CLASSID_NOT_UNIQUE
  // when another entry has that unique id.
  int GenerateUniqueId(NxClassId& unique, const NxClassId& local, unsigned short dictId,
                       int flags);
  // Makes and registers an entry: ERR_NX_DUPLICATE_ENTRY (with the entry
  // there) when the local id of the sub-dictionary has one already.
  int MakeNewEntry(const NxClassId& local, unsigned short dictId, const NxString& typeName,
                   int flags, NxClassMappingEntry*& entry);
  // Appends the entry to the ordered table (which then owns it) and
  // registers it in the indexes.
  int GenerateAndAddKeys(NxClassMappingEntry* entry);
  // Moves the next free unique class number past the given one (at most
  // to NxSMALLEST_ODBC_CLASSID).
  void UpdateHighestId(const NxClassId& unique);
  u16 NextFreeUniqueId() const { return nextFreeUniqueId_; }
  // Removes the entry from the table and every index and deletes it. An
  // entry that shared a key with it takes the key over.
  int DeleteEntry(NxClassMappingEntry* entry);
  void Clear();

  // Stores the whole mapping as internal record 5 of the base (opened for
  // writing, else ERR_NX_NO_EXCLUSIVE_ACCESS; ERR_NX_NOT_OPENED without its
  // administration or type manager).
  int SaveToBase(NxBase* base);
  // Loads the record into an empty mapping; an absent record leaves it
  // empty. A damaged record gives ERR_NX_MAPPING_TABLE_CORRUPT, and any
  // failure leaves the mapping empty.
  int LoadFromBase(NxBase* base);

 private:
  NxClassMappingHashTable* Index(int i);
  // Registers the entry in one index by that index's rule.
  void Register(NxClassMappingHashTable* index, NxClassMappingEntry* entry);
  static void ComputeKeys(NxClassMappingEntry* entry);

  NxClassMappingTable tableWithConstantOrdering;
  NxClassMappingByLocalIdNoVers byLocalIdNoVers_;
  NxClassMappingByLocalId byLocalId_;
  NxClassMappingByUniqueIdNoVers byUniqueIdNoVers_;
  NxClassMappingByUniqueId byUniqueId_;
  NxClassMappingByName byName_;
  u16 nextFreeUniqueId_;
  u32 version_ = 1;
};

NX_EXPORT NxOutStreamStub& operator<<(NxOutStreamStub& out, const NxClassMappingPersEntry& entry);
NX_EXPORT NxOutStreamStub& operator<<(NxOutStreamStub& out, const NxClassMappingEntry& entry);

#endif  // NX_INC_NXCLASSMAPPING_H_
