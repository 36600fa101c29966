// A query plan: the list of tasks an indexed query runs, each task answering
// one condition over one class through its list of index nodes. The plan
// numbers tasks and nodes from one counter, owns its tasks (each task owns
// its nodes), the query tree and the optimizer's element list.
//
// Not thread-safe: a plan is built, run and deleted by one thread.
#ifndef NX_NXCORE_INC_NXQPLAN_H_
#define NX_NXCORE_INC_NXQPLAN_H_

#include "inc/nxexport.h"
#include "inc/nxobjid.h"
#include "inc/tools/nxlinkedlist.h"
#include "nxcore/inc/nxqplanelem.h"
#include "sys/nxplatform.h"

class NxDerivedList;
class NxLList;
class NxLocalBucket;
class NxLockSpec;
class NxQList;
class NxQPNode;
class NxQPResultIter;
class NxQPResultIterSet;
class NxQProgress;
class NxQTElemList;
class NxQTElem;
class NxTransactionResource;
class NxWatchSpec;
struct NxQSortValueDesc;

class NxQPTask;

class NX_EXPORT NxQPlan : public NxLinkedList {
 public:
  NxQPlan();
  // With a main task for the class and bucket (no condition, no result
  // list, no lock or watch).
  NxQPlan(NxClassId& classId, NxLocalBucket* bucket);
  // Deletes the tasks, the query tree, the sort descriptors and the
  // element list.
  ~NxQPlan() override;

  void Init();
  // Puts the task at the front.
  void Insert(NxQPTask* task);
  int RemoveItem(NxQPTask* task);
  NxQPTask* RemoveFirst();
  NxQPTask* RemoveLast();
  NxQPTask* GetFirst(int valid) const;
  NxQPTask* GetLast(int valid) const;
  NxQPTask* GetMainTask() const;
  // Stores the tree (owned) and makes it the main task's condition.
  void SetQTree(NxQTElem* tree);
  NxQTElem* GetQTree() const { return queryTree; }
  // Made on first request when the query sorts; null otherwise.
  NxQSortValueDesc* GetSortDescs();
  void MarkSortSubTrees();
  u16 GetNumValidTasks() const;
  bool HasValidTasks() const { return GetNumValidTasks() != 0; }
  int CalcTotal(u32& total, i16& sections, u16& refOrder);
  void Print(smp_io& out, u32 level);

  // Counted over the list, like a task's nodes.
  u16 GetTaskCount() const;
  u16 GetSortCount() const { return sortCount; }
  void SetSortCount(u16 n) { sortCount = n; }
  // Raises the element counter and answers its new value.
  u16 NextElemNumber() { return ++elemCounter; }
  u16 GetElemCounter() const { return elemCounter; }
  i32 GetOrderByComplete() const { return orderByComplete; }
  NxQTElemList* GetElemList() const { return elemList; }
  void SetElemList(NxQTElemList* list);

 private:
  u16 sortCount = 0;
  NxQSortValueDesc* sortDescs = nullptr;  // owned, sortCount entries
  NxQTElem* queryTree = nullptr;          // owned
  u16 elemCounter = 0;
  i32 orderByComplete = 0;
  NxQTElemList* elemList = nullptr;       // owned
};

class NX_EXPORT NxQPTask : public NxQPlanElem {
 public:
  NxQPTask(NxQPlan* plan, NxClassId& classId, NxQTElem* condition, NxLocalBucket* bucket,
           NxLList* resultList, u16 main, NxLockSpec* lock, NxWatchSpec* watch);
  // Deletes the nodes; the condition keeps its links.
  ~NxQPTask() override;

  void Print(smp_io& out, u32 level) override;
  NxQPTask* cast2NxQPTask() override { return this; }

  // In front of `before` (at the head when it is null or first).
  void Insert(NxQPNode* node, NxQPNode* before);
  // Behind `after` (at the end when it is null or last).
  void Append(NxQPNode* node, NxQPNode* after);
  int RemoveItem(NxQPNode* node);
  NxQPNode* RemoveFirst();
  NxQPNode* RemoveLast();
  NxQPNode* GetFirst(int valid) const;
  NxQPNode* GetLast(int valid) const;
  u16 GetNumValidNodes() const;
  bool HasValidNodes() const { return GetNumValidNodes() != 0; }
  // The neighbouring tasks of the plan; null at an element that is not a
  // task.
  NxQPTask* GetNext(int valid) const;
  NxQPTask* GetPrev(int valid) const;
  // Whether the node answers the task's whole condition.
  bool IsFullCondition(const NxQPNode* node) const;
  int CalcTotal(u32& total, u16& refOrder);

  int Execute(NxTransactionResource* tr, NxQProgress* progress, u32 total,
              NxDerivedList* derived, u16 refOrder, u32 known);
  int _ExecuteNodes(NxTransactionResource* tr, NxQProgress* progress, u32 total,
                    NxDerivedList* derived, u16 refOrder, u32 known);
  // Combining the node results, visiting the objects that still need the
  // whole condition (or a lock or watch), and keeping the result for the
  // task above or, for the main task, delivering it sorted. Objects that
  // drop out leave a warning (2017, 2041, 2310) as the answer.
  int _ExecuteFinal(NxTransactionResource* tr, NxQProgress* progress, u32 total,
                    NxDerivedList* derived, u16 refOrder, u32 known);
  // Orders the results by the sort members when they are not in that
  // order yet and appends their valid references to `target`.
  int SortResult(NxTransactionResource* tr, NxQProgress* progress, u16 sortCount, u16 refOrder,
                 NxClassId& classId, NxLList* target, NxQPResultIter* results, u16 sourceOrdered);

  // What the task delivers into and applies to its hits (not owned).
  void SetDelivery(NxLockSpec* lock, NxWatchSpec* watch, NxLList* results) {
    lockSpec = lock;
    watchSpec = watch;
    resultList = results;
  }
  bool IsMain() const { return HasFlag(NxQPE_MAIN_TASK); }
  NxQPlan* GetPlan() const { return plan; }
  const NxClassId& GetClassId() const { return classId; }
  // Counted over the list: a node deleted by the element that owns it
  // leaves the list by itself.
  u16 GetNodeCount() const;
  NxLockSpec* GetLockSpec() const { return lockSpec; }
  NxWatchSpec* GetWatchSpec() const { return watchSpec; }
  NxLList* GetResultList() const { return resultList; }
  // Whether a node of the last run delivered through a filter.
  bool UsedFilter() const { return usedFilter; }

 private:
  // The sequential loop over the extent (into `list`) or the final loop
  // over a set (pruned in place); `saved` takes the warnings objects left.
  int RunVisit(NxTransactionResource* tr, NxQProgress* progress, bool sequential, bool lockOnly,
               bool trueCondition, NxDerivedList* classes, NxQList* list, NxQPResultIterSet* set,
               NxQTElem* nodeCondition, u16 sortCount, NxQSortValueDesc* sortDescs, int& saved,
               u16& sourceOrdered);

  NxQPlan* plan;             // not owned
  NxLinkedList nodes;        // NxQPNode, owned, in execution order
  NxClassId classId;
  NxLockSpec* lockSpec;      // not owned
  NxWatchSpec* watchSpec;    // not owned
  NxLList* resultList;       // not owned
  bool usedFilter = false;
  // Set while the task executes: a task reached again through its nodes'
  // child tasks closes a cycle.
  bool executing = false;
};

#endif  // NX_NXCORE_INC_NXQPLAN_H_
