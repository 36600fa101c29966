// What an index search is given: the query specification NxQSpec with the
// lists it fills, and the progress receiver NxQProgress a search reports
// to.
//
// Ownership: a specification owns its index tree arguments and its full
// list; the result list, the restriction list, the derived-class list and
// the progress object belong to others and must outlive it.
// Not thread-safe: a specification lives for one index search.
#ifndef NX_INC_NXQHITS_H_
#define NX_INC_NXQHITS_H_

#include "inc/nxexport.h"
#include "inc/nxobjid.h"
#include "inc/nxqsortvalue.h"
#include "sys/nxplatform.h"

class NxDerivedList;
class NxIdxTreeArgs;
class NxQList;
class NxQListEntry;
class NxQTree;
class NxTypeMgr;

// Receives the progress of a long search. A non-zero answer of
// SetProgressOfSection asks the search to stop.
class NX_EXPORT NxQProgress {
 public:
  NxQProgress() = default;
  NxQProgress(const NxQProgress&) = delete;
  NxQProgress& operator=(const NxQProgress&) = delete;
  virtual ~NxQProgress();
  virtual int SetTotalOfSection(u32 total) = 0;
  virtual int SetProgressOfSection(u32 done) = 0;
  virtual int EnterNextSection() = 0;
  virtual int AddCascade() = 0;
  virtual int SetProgressOfCascade() = 0;
};

class NX_EXPORT NxQSpec {
 public:
  // States the index service sets.
  static constexpr i16 kBuilt = 0;
  static constexpr i16 kSearching = 1;
  static constexpr i16 kDoneSomeUnverified = 2;
  static constexpr i16 kDoneAllVerified = 3;
  static constexpr i16 kFailed = -1;

  NxQSpec(NxTypeMgr* typeMgr, u16 sortCount, NxQSortValueDesc* sortDescs, const NxClassId& classId);
  NxQSpec(const NxQSpec&) = delete;
  NxQSpec& operator=(const NxQSpec&) = delete;
  // Deletes the index tree arguments and the full list.
  ~NxQSpec();

  // Adds to the result list (Add) or the full list (Add2Full); with
  // `unverified` non-zero the entry's verified mark is cleared and the
  // list's unverified count raised. ERR_NX_ILLEGAL_USE without a result
  // list, ERR_NX_ILLEGAL_USAGE without a full list, both with the entry
  // untouched; else the list's answer (a refused entry stays with the
  // caller).
  int Add(NxQListEntry& entry, int unverified);
  int Add2Full(NxQListEntry& entry, int unverified);

  // Forward to the progress object: its answer, or 0 without one.
  int SetTotalOfSection(u32 total);
  int SetProgressOfSection(u32 done);
  int EnterNextSection();

  NxTypeMgr* typeMgr;
  NxQTree* queryTree = nullptr;  // bounds the search; not owned
  i16 traceLevel = 0;            // key comparisons print above 49
  u16 sortCount;
  NxQSortValueDesc* sortDescs;   // the plan's; not owned
  NxQList* restrictionList = nullptr;  // not owned
  NxClassId classId;
  NxDerivedList* derivedList = nullptr;  // not owned
  NxIdxTreeArgs* treeArgs = nullptr;     // owned
  NxQList* resultList = nullptr;         // not owned
  NxQList* fullList = nullptr;           // owned
  NxQProgress* progress = nullptr;       // not owned
  i16 state = kBuilt;
};

#endif  // NX_INC_NXQHITS_H_
