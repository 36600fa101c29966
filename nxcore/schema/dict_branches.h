// The branches of a schema modification: each independent line of
// revisions that the modification must respect (the dictionary's own, and
// one per imported line not consolidated yet), with the revision log entry
// the modification builds for it, its update log and the times that say
// which version of each class it sees.
//
// Branches live only while a modification runs and belong to the
// application table of the dictionary. Not thread-safe: the modification
// runs under the dictionary's writer lock.
#ifndef NX_NXCORE_SCHEMA_DICT_BRANCHES_H_
#define NX_NXCORE_SCHEMA_DICT_BRANCHES_H_

#include "inc/nxdatime.h"
#include "inc/nxexport.h"
#include "inc/nxstring.h"
#include "inc/tools/nxvarray.h"
#include "nxcore/inc/nxupdatelogs.h"

class NxMetaTypeHandle;

// One branch. Owns its copy of the revision log entry and its update log.
struct NX_EXPORT NxDictBranchEntry {
  // A new branch: {NxREVLOG_NONE, 0, NxREVLOG_NONE, null time}.
  NxDictBranchEntry();
  // A branch from a copy of a revision log entry.
  explicit NxDictBranchEntry(const NxRevisionLog& log);
  // Copies the revision log entry and both times, not the update log.
  NxDictBranchEntry(const NxDictBranchEntry& other);
  NxDictBranchEntry& operator=(const NxDictBranchEntry&) = delete;
  ~NxDictBranchEntry();

  // Appends to the update log, made on first use with room for 10.
  int AddUpdEntry(const NxUpdateLogEntry& entry);
  // The update log, made when missing and asked for; null without.
  NxUpdateLogs* UpdateLogs(int create);

  NxRevisionLog* revLog;               // owned; null when it could not be made
  NxUpdateLogs* updateLogs = nullptr;  // owned
  // The time of the revision the branch is based on (imported branches).
  NxDateTime baseTime;
  // The branch sees, of every class, the newest version whose description
  // time is not after this time; the null time sees the newest in memory.
  NxDateTime viewTime;
};

// The list of a modification's branches; owns its entries.
class NX_EXPORT NxDictBranches {
 public:
  explicit NxDictBranches(u32 capacity);
  ~NxDictBranches();
  NxDictBranches(const NxDictBranches&) = delete;
  NxDictBranches& operator=(const NxDictBranches&) = delete;

  u32 GetNum() const { return list_.GetCount(); }
  // Null past the end.
  NxDictBranchEntry* Element(u32 i);
  // Append and Insert store a copy of the entry (its update log stays the
  // caller's); ERR_NX_MEMORY when none can be made.
  int Append(const NxDictBranchEntry& entry);
  int Insert(u32 i, const NxDictBranchEntry& entry);
  // Removes the entry at i, freeing it when free is set.
  int Delete(u32 i, int free);

 private:
  NxLList list_;  // of NxDictBranchEntry*
};

// A description version that the deletion of marked descriptions took out
// of the table, kept so that an abort can put it back and an end can drop
// it.
struct NX_EXPORT NxRemovedVersion {
  NxMetaTypeHandle* handle = nullptr;  // owned by the record
  NxString typeName;
};

#endif  // NX_NXCORE_SCHEMA_DICT_BRANCHES_H_
