// The result of a plan element and the iterator that reads it. A result
// set holds a complete list of hits; its iterator walks the list either
// way. Filters, which find their hits while they are read, derive from the
// same two bases.
//
// Not thread-safe: a result belongs to the plan run that made it.
#ifndef NX_NXCORE_INC_NXQPRESULT_H_
#define NX_NXCORE_INC_NXQPRESULT_H_

#include "inc/nxexport.h"
#include "sys/nxplatform.h"

class NxQList;
class NxQListEntry;
class NxQListResultIterator;
class NxRef;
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


class NX_EXPORT NxQPResultSet : public NxQPResult {
 public:
  // Over list (owned unless notOwned is non-zero).
  NxQPResultSet(NxQPlanElem* owner, NxQList* list, int notOwned);
  ~NxQPResultSet() override;
  NxQPResultSet* cast2NxQPResultSet() override { return this; }
  NxQPResultIter* MakeResultIter() override;

  NxQList* GetResultList() const { return list; }
  // The list's entry count; 0 without list.
  u32 GetNum() const;
  // Fills the list with the merge of two set iterators' lists under
  // `mode`; ERR_NX_NOT_IMPL when either is not a set iterator.
  int AddFrom(NxQPResultIter* a, NxQPResultIter* b, u16 mode);

 private:
  NxQList* list;  // owned unless notOwned
  u16 notOwned;
};

class NX_EXPORT NxQPResultIterSet : public NxQPResultIter {
 public:
  explicit NxQPResultIterSet(NxQPResult* of) : NxQPResultIter(of) {}
  ~NxQPResultIterSet() override;
  NxQPResultIterSet* cast2NxQPResultIterSet() override { return this; }
  u32 GetMaxRange() override;
  u32 GetNumFound() override;
  // The list's own entries; `entry` is not used. The end is a null answer
  // with err 0; without result err is ERR_NX_ILLEGAL_USE.
  NxQListEntry* GetFirst(NxQProgress* progress, NxQListEntry& entry, int& err,
                         int backwards) override;
  NxQListEntry* GetNext(NxQListEntry& entry, int& err) override;
  void Print(NxString& out, u32 level) override;

  // Removes the current entry (with its sort values); the walk goes on
  // with the entry after it in the walk's direction.
  int DeleteCurrent();
  // The list's count of entries not verified.
  u32 GetNumIncomplete() const;
  NxQList* GetResultList() const;
  NxQListEntry* Find(const NxRef& ref);

 private:
  i32 position = -1;
  i32 direction = 1;
  NxQListResultIterator* listIter = nullptr;  // owned, made on the first GetFirst
  // The last removal took the walk's first entry: the next step starts
  // at the front again.
  bool restart = false;
};

#endif  // NX_NXCORE_INC_NXQPRESULT_H_
