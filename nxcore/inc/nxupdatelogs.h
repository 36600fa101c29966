// The revision and update logs of a class dictionary. Every ended schema
// modification is one revision: the revision log says what kind of change
// it was and which revision it was based on; the update log says which
// class extents and indexes it inserted, updated or deleted, so that a
// database opened with a newer dictionary can bring them up to date.
//
// A list owns its entries: insertions store copies. Not thread-safe:
// lists belong to their dictionary's modification or to one caller.
#ifndef NX_NXCORE_INC_NXUPDATELOGS_H_
#define NX_NXCORE_INC_NXUPDATELOGS_H_

#include <new>

#include "inc/nxdatime.h"
#include "inc/nxerror.h"
#include "inc/nxexport.h"
#include "inc/nxobjid.h"
#include "inc/nxstring.h"
#include "inc/tools/nxvarray.h"
#include "sys/nxplatform.h"

// Change flags of a revision (stored in the revision log).
inline constexpr u16 SAME_DESCS_MEM_LAYOUT_CHANGED = 0x0001;
inline constexpr u16 SAME_DESCS_DISK_LAYOUT_CHANGED = 0x0002;
inline constexpr u16 SAME_DESCS_INDEX_CHANGED = 0x0004;
inline constexpr u16 SAME_DESCS_CLASSES_ADDED = 0x0008;
inline constexpr u16 SAME_DESCS_MIN_STRUCT_CHANGED = 0x0010;
inline constexpr u16 SAME_DESCS_STRUCTURE_CHANGED = 0x0020;
inline constexpr u16 NxREVLOG_BRANCH_IMPORTED = 0x0040;
inline constexpr u16 NxREVLOG_BRANCHES_CONSOLIDATED = 0x0080;
inline constexpr u16 SAME_DESCS_BEHAVIOR_CHANGED = 0x0100;

// Kind bits of an update-log entry (stored).
inline constexpr u16 NxUPDLOG_INSERTED = 0x0001;
inline constexpr u16 NxUPDLOG_UPDATED = 0x0002;
inline constexpr u16 NxUPDLOG_DELETED = 0x0004;
inline constexpr u16 NxUPDLOG_PARTIAL = 0x4000;
inline constexpr u16 NxUPDLOG_ALLSET = 0x8000;

// The revision number of a revision not numbered yet, and of no
// predecessor.
inline constexpr u16 NxREVLOG_NONE = 0xFFFF;

struct NX_EXPORT NxRevisionLog {
  u16 revision = NxREVLOG_NONE;
  u16 changes = 0;
  u16 revision_predec = NxREVLOG_NONE;
  NxDateTime revtime;
};

struct NX_EXPORT NxUpdateLogEntry {
  bool IsInserted() const { return (attr & NxUPDLOG_INSERTED) != 0; }
  bool IsUpdated() const { return (attr & NxUPDLOG_UPDATED) != 0; }
  bool IsDeleted() const { return (attr & NxUPDLOG_DELETED) != 0; }
  bool IsPartialUpdated() const { return IsUpdated() && (attr & NxUPDLOG_PARTIAL) != 0; }
  bool IsPartialDeleted() const { return IsDeleted() && (attr & NxUPDLOG_PARTIAL) != 0; }
  bool IsAllSet() const { return (attr & NxUPDLOG_ALLSET) != 0; }
  void SetInserted() { attr |= NxUPDLOG_INSERTED; }
  void SetUpdated() { attr |= NxUPDLOG_UPDATED; }
  void SetDeleted() { attr |= NxUPDLOG_DELETED; }
  void SetPartialUpdated() { attr |= NxUPDLOG_UPDATED | NxUPDLOG_PARTIAL; }
  void SetPartialDeleted() { attr |= NxUPDLOG_DELETED | NxUPDLOG_PARTIAL; }
  void SetAllSet() { attr |= NxUPDLOG_ALLSET; }
  void ResetAttr() { attr = 0; }

  u16 revision = 0;
  u16 attr = 0;
  u16 classid = 0;
  u16 revision_predec = 0;
  NxString svname;   // empty: the default index service
  NxString idxname;  // empty: the class's type name
  NxClassId partial;
};

// The list form both logs share: copies of entries in order.
template <class Entry>
class NxLogList {
 public:
  explicit NxLogList(u32 capacity) : Entries(sizeof(Entry*), capacity, nullptr) {}
  ~NxLogList() { Clear(); }
  NxLogList(const NxLogList&) = delete;
  NxLogList& operator=(const NxLogList&) = delete;

  u32 GetVersion() const { return version; }
  void SetVersion(u32 v) { version = v; }
  u32 GetTotalNum() const { return totnumlogs; }
  void SetTotalNum(u32 n) { totnumlogs = n; }
  u32 GetNum() const { return Entries.GetCount(); }
  int SizeSet(u32 capacity) { return Entries.SizeSet(capacity); }

  int Append(const Entry& entry) { return Insert(GetNum(), entry); }
  int Insert(unsigned int position, const Entry& entry) {
    auto* copy = new (std::nothrow) Entry(entry);
    if (copy == nullptr) return ERR_NX_MEMORY;
    const int rc = Entries.Insert(position, &copy);
    if (rc < 0) delete copy;
    return rc;
  }
  int Get(unsigned int position, Entry*& entry) {
    entry = nullptr;
    return Entries.Get(position, &entry);
  }
  Entry* Element(unsigned int position) {
    void* slot = Entries.Element(position);
    return slot != nullptr ? *static_cast<Entry**>(slot) : nullptr;
  }
  const Entry* Element(unsigned int position) const {
    return const_cast<NxLogList*>(this)->Element(position);
  }
  int Delete(unsigned int position, int shrink) {
    Entry* entry = Element(position);
    const int rc = Entries.Delete(position, shrink);
    if (rc == 0) delete entry;
    return rc;
  }
  void Clear() {
    for (u32 i = 0; i < GetNum(); ++i) delete Element(i);
    (void)Entries.Clear();
  }

 protected:
  u32 version = 1;
  u32 totnumlogs = 0;
  NxLList Entries;
};

class NX_EXPORT NxRevisionLogs : public NxLogList<NxRevisionLog> {
 public:
  explicit NxRevisionLogs(u32 capacity = 8) : NxLogList(capacity) {}
};

class NX_EXPORT NxUpdateLogs : public NxLogList<NxUpdateLogEntry> {
 public:
  explicit NxUpdateLogs(u32 capacity = 8) : NxLogList(capacity) {}

  // Removes entries made redundant by later ones of the same class, index
  // and service (and, with ignoreRevisions 0, the same revision and
  // predecessor). Always 0.
  int DeleteDulicate(unsigned short ignoreRevisions);
  // Keeps only the entries of the branch that runs from start through the
  // revision logs; the code of the last deletion.
  int PeelBranch(unsigned short start, unsigned short unused, const NxRevisionLogs& revisions);
};

// Appends to target the entries of first and second (null: none) merged by
// ascending revision; of equal revisions the second list's entry is taken.
NX_EXPORT int MergeRevisionLogs(NxRevisionLogs& first, NxRevisionLogs* second,
                                NxRevisionLogs& target);
NX_EXPORT int MergeUpdateLogs(NxUpdateLogs& first, NxUpdateLogs* second, NxUpdateLogs& target);

#endif  // NX_NXCORE_INC_NXUPDATELOGS_H_
