// The index descriptors of a database: one entry per index of each
// persistent class with its name, service, kind bits, state and the
// object-id ranges a (re)build still has to cover; the list the local
// administration keeps of them, its stored form (internal record 8, also
// sent to clients, replicas and backups) and the table of index states.
//
// Not thread-safe: the list belongs to one local administration, whose
// callers hold the storage manager's critical sections.
#ifndef NX_NXCORE_INC_NXDBIDXDESC_H_
#define NX_NXCORE_INC_NXDBIDXDESC_H_

#include "inc/nxexport.h"
#include "inc/nxobjid.h"
#include "inc/nxstring.h"
#include "inc/tools/nxvarray.h"
#include "sys/nxplatform.h"

class MemFile;
class NxAdmin;
class NxLocalAdmin;
class NxIndexSpec;
class NxParameterSet;
class NxTransactionResource;

// Kind bits; carried, never interpreted here.
#define NxDBIDXDESC_KIND_UNIQUE 0x1u
#define NxDBIDXDESC_KIND_UNIQUE_LOGICAL 0x2u
#define NxDBIDXDESC_KIND_OPTIONAL 0x100u
#define NxDBIDXDESC_KIND_DISABLED 0x200u
#define NxDBIDXDESC_KIND_MASK 0xFFFFu
#define NxDBIDXDESC_KIND_MARK_MODIFIED 0x80000000u

// The index exists but does not cover every object.
#define NxDBIDXDESC_STATE_PARTIAL_SIGN 0x80000000u
// The index is out of use.
#define NxDBIDXDESC_STATE_OFF_SIGN 0x40000000u

#define NxDBIDXDESC_STATE_ACTIVE 0u
#define NxDBIDXDESC_STATE_UPDATE 1u
#define NxDBIDXDESC_STATE_BUILD 2u
#define NxDBIDXDESC_STATE_UPDATING 0x80000040u
#define NxDBIDXDESC_STATE_DEFERRED 0x80000002u
#define NxDBIDXDESC_STATE_CONSTRUCTING 0x80000004u
#define NxDBIDXDESC_STATE_PAUSED 0x80000008u
#define NxDBIDXDESC_STATE_DISABLED 0x40000010u
#define NxDBIDXDESC_STATE_DEFECT 0x80000020u
#define NxDBIDXDESC_STATE_DESTRUCT 0x40000040u
#define NxDBIDXDESC_STATE_REBUILD 0x40000080u
#define NxDBIDXDESC_STATE_UNKNOWN 0xFFFFFFFFu

// The stored list's format version and the smallest record of mode 0.
#define NxDBIDXDESC_LIST_VERSION 1u
#define NxDBIDXDESC_RECORD_MIN_SIZE 512

// The fixed part of a stored entry (class, kind, state, four bounds, the
// reserved reference) and of the whole entry without its names.
#define NxDBIDXDESC_STORED_FIXED 64u
#define NxDBIDXDESC_STORED_BASE 66u

// One row of the state table.
struct NxDBIdxDescStateRow {
  u32 value;
  const char* name;  // null ends the table
};

// The state table in its row order, ending with "unknown" and a row
// without name.
NX_EXPORT const NxDBIdxDescStateRow* DBIdxDescValStringTable();

class NX_EXPORT NxDBIdxDescEntry {
 public:
  NxDBIdxDescEntry();
  NxDBIdxDescEntry(const NxDBIdxDescEntry& other);
  NxDBIdxDescEntry& operator=(const NxDBIdxDescEntry& other);
  ~NxDBIdxDescEntry();

  // Appends a parameter, creating the set on first use; the set's result.
  int AppendParameter(const NxString& name, const NxString& value, u16 allowDuplicates);

  // Moves the entry to newState, setting the build bounds from the ids the
  // administration hands out (see the implementation). 0,
  // ERR_NX_INDEX_UNKNOWN_STATE for a value outside the table (nothing
  // changes), or the administration's error reading the ids.
  int ChangeState(NxLocalAdmin* admin, u32 newState);

  // 0 when requested may follow current,
  // ERR_NX_INDEX_ILLEGAL_STATE_CHANGE otherwise.
  static int CheckState(u32 current, u32 requested);
  // The row's name, "unknown" for a value without row. 0.
  static int GetStateString(u32 value, NxString& name);
  // The row whose name has exactly these bytes: 0 and its value; else
  // value 0xFFFFFFFF and ERR_NX_INDEX_UNKNOWN_STATE.
  static int GetStateVal(const NxString& name, u32& value);
  // All state names (all != 0) or the ones a user may request, joined by
  // ",". 0.
  static int GetStatesSet(NxString& text, int all);
  // The states that may follow the named one, in table order, joined by
  // ","; empty when none. 0.
  static int GetStateSuccessor(const NxString& name, NxString& text);

  // Every field equal, parameters pair by pair (tests and copies).
  bool SameAs(const NxDBIdxDescEntry& other) const;

  u16 classNumber = 0;
  u32 kind = 0;
  u32 state = NxDBIDXDESC_STATE_ACTIVE;
  NxObjId LowBound;
  NxObjId HighBound;
  NxObjId UpperLowBound;
  NxObjId UpperHighBound;
  NxRef reserved;           // copied, stored and loaded unchanged
  NxString indexName;       // empty: the class's extent index
  NxString serviceName;     // empty: the default service
  NxParameterSet* parameters = nullptr;  // owned, may be null
};

class NX_EXPORT NxDBIdxDescList {
 public:
  explicit NxDBIdxDescList(u32 capacity);
  ~NxDBIdxDescList();
  NxDBIdxDescList(const NxDBIdxDescList&) = delete;
  NxDBIdxDescList& operator=(const NxDBIdxDescList&) = delete;

  // Inserts a copy at its sorted place; ERR_NXC_DUPLICATE (nothing added)
  // when the class number and index name are present.
  int Append(const NxDBIdxDescEntry& entry, u32* position);
  // As Append with the pointer itself, which the list then owns; on
  // failure the caller keeps it.
  int AppendPtr(NxDBIdxDescEntry* entry);
  // Inserts a copy at position regardless of order.
  int Insert(u32 position, const NxDBIdxDescEntry& entry);
  // Destroys the entry at position and removes its slot.
  int Delete(u32 position, int shrink);
  // REQUIRES: position < GetCount().
  NxDBIdxDescEntry* Element(u32 position);
  NxDBIdxDescEntry* GetElement(u32 position) { return Element(position); }
  // The entry pointer at position; the container's result.
  int Get(u32 position, NxDBIdxDescEntry*& entry);
  u32 GetCount() const { return list_.GetCount(); }
  // Destroys every entry.
  void Clear();

  // 0 and the entry when found; ERR_NXC_BAD_INDEX, the insertion position
  // and null when not.
  int SearchDesc(u16 classNumber, const NxString& indexName, u32* position,
                 NxDBIdxDescEntry** entry);

  // 0 when the database's format may hold the list (format above 2323, or
  // the root block being converted); ERR_NX_DATABASE_VERSION otherwise.
  static int CheckSaveable(NxAdmin* admin);
  // Writes the list: mode 0 as the database's record (at the
  // administration's internal-record payload offset, at least 512 bytes,
  // zero tail), other modes at the file's position. The position ends just
  // behind the list. A refused store writes nothing.
  int StoreToMemFile(NxAdmin* admin, MemFile& file, u16 mode);
  // Reads a stored list and adds its entries. Bit 0 of options lets a
  // present entry win over a stored duplicate. A failure leaves the list
  // as it was (only the version takes a stored version 0 or 2 and more);
  // a damaged or truncated list gives ERR_NX_BUFFER_CORRUPTED.
  int LoadFromMemFile(NxAdmin* admin, MemFile& file, u16 mode, u32 options);

  u32 GetVersion() const { return version_; }

 private:
  // Hands every entry of other over to this list, which must be empty.
  void TakeEntries(NxDBIdxDescList& other);
  // The load itself, into this list (the caller's scratch copy); warnings
  // to log on success are collected in `rebuilt`.
  int LoadInto(NxAdmin* admin, MemFile& file, u16 mode, u32 options,
               NxDBIdxDescList& rebuilt);

  u32 version_ = NxDBIDXDESC_LIST_VERSION;
  SortList list_;  // of owned NxDBIdxDescEntry*
};

// The bucket entry's own descriptor (created empty, deep-copied, deleted
// with the entry).
#define NxBKIDXSPEC_OWNS_DESC 0x1u

// A bucket's view of one index of its class: the database's descriptor
// (or a private one) and the opened index of the index service.
class NX_EXPORT NxBkIdxSpecEntry {
 public:
  // Shares the database's descriptor.
  explicit NxBkIdxSpecEntry(NxDBIdxDescEntry* descriptor);
  // Bit NxBKIDXSPEC_OWNS_DESC creates a private empty descriptor.
  explicit NxBkIdxSpecEntry(u16 flags);
  // Copies flags and descriptor (deeply when owned); the logical index id
  // becomes -1 and the spec null.
  NxBkIdxSpecEntry(const NxBkIdxSpecEntry& other);
  NxBkIdxSpecEntry& operator=(const NxBkIdxSpecEntry&) = delete;
  ~NxBkIdxSpecEntry();

  // Stores the spec and points the spec's back-pointer at this entry; a
  // spec stored gets a new attach number.
  void SetIndexSpec(NxIndexSpec* spec);

  // True when the index may be read (state ok); else false and
  // ERR_NX_INDEX_INCOMPLETE.
  bool MayRead(NxTransactionResource* resource, int& error) const;
  bool MayRead(NxTransactionResource* resource, const NxRef& ref, int& error) const;
  // Whether one object's keys go into (forDeletion false) or out of this
  // index in the resource's transaction.
  bool MayModify(NxTransactionResource* resource, const NxRef& ref, int& error,
                 bool forDeletion) const;
  // Whether id lies in the descriptor's build ranges.
  bool InRange(const NxObjId& id) const;

  i16 logicalIndexId = -1;
  u16 flags = 0;
  NxDBIdxDescEntry* descriptor = nullptr;  // shared, or owned by flag
  NxIndexSpec* indexSpec = nullptr;        // owned by the list
  // Unique to each spec SetIndexSpec stored, in the whole process: a spec
  // made after another was freed may come at the same address.
  u64 attachNumber = 0;
};

// The indexes of one bucket's class.
class NX_EXPORT NxBkIdxSpecList {
 public:
  explicit NxBkIdxSpecList(u32 capacity);
  ~NxBkIdxSpecList();
  NxBkIdxSpecList(const NxBkIdxSpecList&) = delete;
  NxBkIdxSpecList& operator=(const NxBkIdxSpecList&) = delete;

  // Add a copy of the entry.
  int Append(const NxBkIdxSpecEntry& entry);
  int Insert(u32 position, const NxBkIdxSpecEntry& entry);
  // The entry, or null.
  NxBkIdxSpecEntry* Element(u32 position);
  NxBkIdxSpecEntry* GetElement(u32 position) { return Element(position); }
  int Get(u32 position, NxBkIdxSpecEntry*& entry);
  u32 GetCount() const { return list_.GetCount(); }
  // The first entry of that index name, or null.
  NxBkIdxSpecEntry* SearchSpec(const NxString& indexName, u32* position);
  // The entry of that logical index id (probed at its own position first),
  // or null and position 0.
  NxBkIdxSpecEntry* SearchSpec(i16 logicalIndexId, u32* position);
  // Exchanges the entries at the two positions (the entries themselves do
  // not move in memory); ERR_NXC_BAD_INDEX past the end.
  int Exchange(u32 a, u32 b);
  // Deletes every entry with its index spec, last first.
  void Clear();

 private:
  NxLList list_;  // of owned NxBkIdxSpecEntry*
};

#endif  // NX_NXCORE_INC_NXDBIDXDESC_H_
