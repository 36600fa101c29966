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
class NxDerivedList;
class NxLocalBucket;
class NxLocalBucketCru;
class NxQFilterStatistic;
class NxIndexSpec;
class NxPositionalIndexService;
class NxQP_RIF_Leaf;
class NxQP_RIF_SubRef;
class NxQP_RIF_Task;
class NxString;
enum NxSeekMode : i32;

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

// A result that holds nothing: its iterator finds the hits while it is
// read, through a filtered index cursor (a leaf node), or by matching a
// source's entries against a task's whole condition (a task).
class NX_EXPORT NxQPResultFilter : public NxQPResult {
 public:
  // source: the iterator a task filter reads (borrowed; null for a leaf).
  NxQPResultFilter(NxQPlanElem* owner, NxQPResultIter* source);
  NxQPResultFilter* cast2NxQPResultFilter() override { return this; }
  // A task filter for a task, else a leaf filter, initialised; null when
  // the set-up fails.
  NxQPResultIter* MakeResultIter() override;

  NxLocalBucket* bucket;   // the responsible element's; borrowed
  NxQPResultIter* source;  // borrowed
};

class NX_EXPORT NxQPResultIterFilter : public NxQPResultIter {
 public:
  static constexpr u32 kFinished = 0x1;

  explicit NxQPResultIterFilter(NxQPResult* of) : NxQPResultIter(of) {}
  NxQPResultIterFilter* cast2NxQPResultIterFilter() override { return this; }
  // The objects of the filter's bucket.
  u32 GetMaxRange() override;
  u32 GetNumFound() override { return found; }
  virtual NxQP_RIF_Leaf* cast2NxQP_RIF_Leaf() { return nullptr; }
  virtual NxQP_RIF_SubRef* cast2NxQP_RIF_SubRef() { return nullptr; }
  virtual NxQP_RIF_Task* cast2NxQP_RIF_Task() { return nullptr; }
  bool IsFinished() const { return (flags & kFinished) != 0; }

 protected:
  NxLocalBucket* Bucket() const;

  NxQProgress* progress = nullptr;  // borrowed, set by GetFirst
  u32 found = 0;
  u32 warnings = 0;    // hits without the verified mark
  u32 duplicates = 0;  // hits that were further entries of one key
  u32 flags = 0;
};

// The filter of an index node: a cursor on the node's index with the
// node's condition as its filter. Owns the cursor (handed back to the
// bucket) and the statistic.
class NX_EXPORT NxQP_RIF_Leaf : public NxQPResultIterFilter {
 public:
  explicit NxQP_RIF_Leaf(NxQPResult* of) : NxQPResultIterFilter(of) {}
  ~NxQP_RIF_Leaf() override;
  NxQP_RIF_Leaf* cast2NxQP_RIF_Leaf() override { return this; }
  int Init();
  NxQListEntry* GetFirst(NxQProgress* progress, NxQListEntry& entry, int& err, int backwards) override;
  NxQListEntry* GetNext(NxQListEntry& entry, int& err) override;
  void Print(NxString& out, u32 level) override;

 private:
  NxQListEntry* Seek(int count, NxSeekMode mode, NxQListEntry& entry, int& err);

  NxLocalBucketCru* cursor = nullptr;     // owned through the bucket
  NxQFilterStatistic* statistic = nullptr;  // owned
};

// The filter of a node over a sub-task: its hits are the objects whose
// reference member (the node's index) refers to an object the sub-task's
// filter delivers, every index entry of that reference in turn. Owns the
// cursor, the key buffer and the current source entry's sort values; the
// reference's stored length and the key buffer's size are its own.
class NX_EXPORT NxQP_RIF_SubRef : public NxQPResultIterFilter {
 public:
  explicit NxQP_RIF_SubRef(NxQPResult* of);
  ~NxQP_RIF_SubRef() override;
  NxQP_RIF_SubRef* cast2NxQP_RIF_SubRef() override { return this; }
  int Init();
  NxQListEntry* GetFirst(NxQProgress* progress, NxQListEntry& entry, int& err, int backwards) override;
  NxQListEntry* GetNext(NxQListEntry& entry, int& err) override;
  void Print(NxString& out, u32 level) override;
  u32 Duplicates() const { return duplicates; }
  u32 KeyBufferSize() const { return keyBufferSize; }

 private:
  NxQListEntry* Advance(NxQListEntry& entry, int& err);
  NxQListEntry* Deliver(NxQListEntry& entry, const NxRef& hit);
  int NextOfKey(NxRef& found);
  bool InScope(const NxRef& ref);

  NxPositionalIndexService* service = nullptr;  // borrowed
  NxIndexSpec* spec = nullptr;                  // borrowed
  NxLocalBucketCru* cursor = nullptr;           // owned through the bucket
  u8* keyBuffer = nullptr;                      // owned
  u16 keyBufferSize = 0;
  u32 refLength = 0;
  u32 compares = 0;
  u32 sources = 0;
  NxQListEntry* current = nullptr;  // owned, with its sort values
  NxQListEntry* sourceEntry = nullptr;  // owned: the buffer the source fills
  u16 sortCount = 0;
  u16 compound = 0;
  i16 indexId = 0;
  u16 taskClass = 0;
  NxDerivedList* derived = nullptr;  // owned; null when the node's class is the task's
  bool started = false;
  bool onKey = false;
};

// The filter of a task over its node's result: each source entry is
// matched against the task's whole condition, unless the node's condition
// is the whole condition and the entry is verified.
class NX_EXPORT NxQP_RIF_Task : public NxQPResultIterFilter {
 public:
  explicit NxQP_RIF_Task(NxQPResult* of) : NxQPResultIterFilter(of) {}
  NxQP_RIF_Task* cast2NxQP_RIF_Task() override { return this; }
  int Init();
  NxQListEntry* GetFirst(NxQProgress* progress, NxQListEntry& entry, int& err, int backwards) override;
  NxQListEntry* GetNext(NxQListEntry& entry, int& err) override;
  void Print(NxString& out, u32 level) override;
  u32 Compares() const { return compares; }

 private:
  NxQListEntry* Match(NxQListEntry* e, NxQListEntry& entry, int& err);

  NxDerivedList* derived = nullptr;  // always null: the task keeps the class scope
  u16 fullCondition = 0;
  u32 visited = 0;
  u32 compares = 0;
};

#endif  // NX_NXCORE_INC_NXQPRESULT_H_
