// The result of a plan element and the iterator that reads it. Abstract
// here: result sets and filters come with plan results.
//
// Not thread-safe: a result belongs to the plan run that made it.
#ifndef NX_NXCORE_INC_NXQPRESULT_H_
#define NX_NXCORE_INC_NXQPRESULT_H_

#include "inc/nxexport.h"
#include "sys/nxplatform.h"

class NxQListEntry;
class NxQPlanElem;
class NxQPResultFilter;
class NxQPResultIter;
class NxQPResultIterFilter;
class NxQPResultIterSet;
class NxQPResultSet;
class NxQProgress;
class NxString;

class NX_EXPORT NxQPResult {
 public:
  explicit NxQPResult(NxQPlanElem* owner) : responsible(owner) {}
  NxQPResult(const NxQPResult&) = delete;
  NxQPResult& operator=(const NxQPResult&) = delete;
  virtual ~NxQPResult();
  virtual NxQPResultSet* cast2NxQPResultSet() { return nullptr; }
  virtual NxQPResultFilter* cast2NxQPResultFilter() { return nullptr; }
  // A new iterator, owned by the caller.
  virtual NxQPResultIter* MakeResultIter() = 0;

  NxQPlanElem* GetResponsible() const { return responsible; }

 protected:
  NxQPlanElem* responsible;  // not owned
};

class NX_EXPORT NxQPResultIter {
 public:
  explicit NxQPResultIter(NxQPResult* of) : result(of) {}
  NxQPResultIter(const NxQPResultIter&) = delete;
  NxQPResultIter& operator=(const NxQPResultIter&) = delete;
  virtual ~NxQPResultIter();
  virtual NxQPResultIterSet* cast2NxQPResultIterSet() { return nullptr; }
  virtual NxQPResultIterFilter* cast2NxQPResultIterFilter() { return nullptr; }
  virtual u32 GetMaxRange() = 0;
  virtual u32 GetNumFound() = 0;
  // The current entry, or null at the end or on error.
  virtual NxQListEntry* GetFirst(NxQProgress* progress, NxQListEntry& entry, int& err,
                                 int backwards) = 0;
  virtual NxQListEntry* GetNext(NxQListEntry& entry, int& err) = 0;
  virtual void Print(NxString& out, u32 level) = 0;

 protected:
  NxQPResult* result;  // not owned
};

#endif  // NX_NXCORE_INC_NXQPRESULT_H_
