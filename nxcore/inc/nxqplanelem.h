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
class NxQEstimation;
class NxQTElem;
class smp_io;
class NxRef;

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
  // The neighbours in the list the element is in; with `valid` non-zero
  // elements not in use are passed over.
  NxQPlanElem* GetNext(int valid) const;
  NxQPlanElem* GetPrev(int valid) const;
  // The first task along the up (down) links; null when there is none.
  NxQPTask* GetParentTask() const;
  NxQPTask* GetChildTask() const;

  NxQTElem* GetCondition() const { return condition; }
  void SetCondition(NxQTElem* e) { condition = e; }
  NxLocalBucket* GetBucket() const { return bucket; }
  u16 GetFlags() const { return flags; }
  void SetFlags(u16 f) { flags = f; }
  bool HasFlag(u16 bits) const { return (flags & bits) != 0; }
  u16 GetInterrest() const { return interest; }
  bool IsValid() const { return interest >= NxQPE_IN_USE; }
  u16 GetNumber() const { return number; }
  void SetNumber(u16 n) { number = n; }

  // Whether the element holds a query result (its objects were searched).
  bool HasQueryResult() const { return result != nullptr; }
  NxQPResult* GetQueryResult() const { return result; }
  // Stores the result (the iterator); a non-zero notOwned with a result
  // marks it as someone else's. A result replaced is not deleted.
  void SetQueryResult(NxQPResult* r, int notOwned);
  void SetQueryResultIter(NxQPResultIter* it, int notOwned);
  // The iterator, made from the result on first request; null without
  // either.
  NxQPResultIter* GetQueryResultIter();
  // The stored iterator alone, never made.
  NxQPResultIter* PeekQueryResultIter() const { return resultIter; }

  // Interest changes. A value below 2 disables the element above it when
  // that is a node, or a task left without nodes in use that is not the
  // main task; disabling so climbs a path expression.
  void SetInterrest(u16 value);
  // Interest 1 unless fixed (10).
  void Disable();
  // Disables the element and the chain of tasks and nodes below it, up to
  // a fixed element.
  void DisableDeep();
  void Remove();
  // Interest 6 for an element in use that is not fixed.
  void ShouldBe();
  // The element delivers through a filtering iterator: ERR_NX_ILLEGAL_USE
  // when filtering is switched off, the element is fixed, ordered by
  // reference, must be a set, or is a node over a container member.
  int BeFilter();
  int ClrFilter();
  // The element must deliver a complete set.
  int BeSet();

  NxQEstimation* GetQEstimation() const;
  // The object count of the condition on the element's bucket for that
  // index id; 0 without condition or bucket.
  u32 GetNumberOfObjects(i16 indexId) const;
  // -1 when the other's estimate is larger, 1 when this one's is, else 0.
  int CompareEval(const NxQPlanElem* other) const;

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

// The process-wide query trace level: the integer key "query" of the
// section "debug" (0 when absent), read again whenever the configuration
// changes.
NX_EXPORT int NxQueryTraceLevel();
// The process-wide filter switch: the global key "queryTry2Filter" (0 when
// absent), read once per process.
NX_EXPORT int NxQueryTry2Filter();

// A test seam that watches a query run: the hook is called for each stored
// object compared against a condition and for each hit a main task hands
// to the caller's result, in that order, on the querying thread. Without
// a hook (the default) each of these costs one load.
enum class NxQPRunEvent : u8 { kObjectCompared, kHitDelivered };
using NxQPRunHook = void (*)(NxQPRunEvent event, const NxRef& ref);
// Installs the hook (null removes it) and answers the previous one.
NX_EXPORT NxQPRunHook NxSetQPRunHook(NxQPRunHook hook);
// Calls the installed hook, if any.
NX_EXPORT void NxQPRunNotify(NxQPRunEvent event, const NxRef& ref);

#endif  // NX_NXCORE_INC_NXQPLANELEM_H_
