// The common part of the tasks and nodes of a query plan: the links of the
// plan's tree, the query-tree element answered, the result with its
// iterator, the flag word and the interest. Planning fills and runs them.
//
// Ownership: the result and its iterator are owned unless flag 0x0001 or
// 0x0040 says otherwise; the condition, bucket and up and down links are
// borrowed. Not thread-safe: a plan is run by one thread at a time.
#ifndef NX_NXCORE_INC_NXQPLANELEM_H_
#define NX_NXCORE_INC_NXQPLANELEM_H_

#include "inc/nxexport.h"
#include "inc/tools/nxlinkedlist.h"
#include "sys/nxplatform.h"

class NxLocalBucket;
class NxQPNode;
class NxQPResult;
class NxQPResultIter;
class NxQPTask;
class NxQTElem;
class smp_io;

// Flag bits.
inline constexpr u16 NxQPE_RESULT_NOT_OWNED = 0x0001;
inline constexpr u16 NxQPE_SUBTASK_NO_REORDER = 0x0002;
inline constexpr u16 NxQPE_ORDERED_BY_REF = 0x0004;
inline constexpr u16 NxQPE_MAIN_TASK = 0x0010;
inline constexpr u16 NxQPE_FILTER = 0x0020;
inline constexpr u16 NxQPE_ITER_NOT_OWNED = 0x0040;
inline constexpr u16 NxQPE_SET = 0x0080;
inline constexpr u16 NxQPE_OPTIMIZED = 0x4000;
inline constexpr u16 NxQPE_NOT_ALL_AND = 0x8000;

// Interest values.
inline constexpr u16 NxQPE_REMOVED = 0;
inline constexpr u16 NxQPE_DISABLED = 1;
inline constexpr u16 NxQPE_IN_USE = 2;
inline constexpr u16 NxQPE_NEW = 5;
inline constexpr u16 NxQPE_REQUIRED = 6;
inline constexpr u16 NxQPE_FIXED = 10;

class NX_EXPORT NxQPlanElem : public NxLinkedListItem {
 public:
  NxQPlanElem(NxQTElem* condition, NxLocalBucket* bucket);
  // Clears the condition's link to this element (and a sub-query's link to
  // it as its sub-task), deletes the owned result iterator and result and
  // leaves the list.
  ~NxQPlanElem() override;

  virtual void Print(smp_io& out, u32 level) = 0;
  virtual NxQPNode* cast2NxQPNode() { return nullptr; }
  virtual NxQPTask* cast2NxQPTask() { return nullptr; }

  NxQPlanElem* GetUp() const { return up; }
  void SetUp(NxQPlanElem* e) { up = e; }
  NxQPlanElem* GetDown() const { return down; }
  void SetDown(NxQPlanElem* e) { down = e; }
  NxQTElem* GetCondition() const { return condition; }
  void SetCondition(NxQTElem* e) { condition = e; }
  NxLocalBucket* GetBucket() const { return bucket; }
  u16 GetFlags() const { return flags; }
  void SetFlags(u16 f) { flags = f; }
  u16 GetInterrest() const { return interest; }
  void SetInterrest(u16 value) { interest = value; }
  bool IsValid() const { return interest >= NxQPE_IN_USE; }
  // Whether the element holds a query result (its objects were searched).
  bool HasQueryResult() const { return result != nullptr; }
  u16 GetNumber() const { return number; }
  void SetNumber(u16 n) { number = n; }

 protected:
  NxQPlanElem* up = nullptr;        // not owned
  NxQPlanElem* down = nullptr;      // not owned
  NxQTElem* condition = nullptr;    // not owned
  NxQPResult* result = nullptr;     // owned unless NxQPE_RESULT_NOT_OWNED
  NxQPResultIter* resultIter = nullptr;  // owned unless NxQPE_ITER_NOT_OWNED
  NxLocalBucket* bucket = nullptr;  // not owned
  u16 flags = 0;
  u16 interest = NxQPE_NEW;
  u16 number = 0;
};

#endif  // NX_NXCORE_INC_NXQPLANELEM_H_
