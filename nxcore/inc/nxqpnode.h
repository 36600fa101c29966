// A plan node: one indexed condition of a task, answered through one index
// search of its bucket. Its result is a complete set or a filtering
// iterator; nodes with equal expressions form a ring of result partners.
//
// Ownership: the node owns its query specification; task, partner, index
// member path and index specification are borrowed. Not thread-safe.
#ifndef NX_NXCORE_INC_NXQPNODE_H_
#define NX_NXCORE_INC_NXQPNODE_H_

#include "inc/nxexport.h"
#include "nxcore/inc/nxqplanelem.h"
#include "sys/nxplatform.h"

class NxDerivedList;
class NxIndexMP;
class NxIndexSpec;
class NxQList;
class NxQProgress;
class NxQSpec;
class NxQPTask;

class NX_EXPORT NxQPNode : public NxQPlanElem {
 public:
  NxQPNode(NxQPTask* task, NxQTElem* condition, NxLocalBucket* bucket, NxIndexMP* path);
  // Deletes the query specification and leaves the partner ring.
  ~NxQPNode() override;

  void Print(smp_io& out, u32 level) override;
  NxQPNode* cast2NxQPNode() override { return this; }

  // The index id of the node's path; -1 without one.
  i16 GetIndexId() const;
  // Whether the search delivered its result (or, for a filter, its
  // iterator).
  int HasResult() const;
  // Runs the node's index search once: a result an equal partner found
  // is taken over (rule 12), else the node's index is searched through
  // its service with the restriction list, if any, as source. `refOrder`
  // non-zero asks for a result ordered by reference; x and y take no part.
  // ERR_NX_ILLEGAL_PARAMETER without task or plan, ERR_NX_INDEX_SPEC_INVALID
  // without index specification or service, ERR_NX_BREAK when the progress
  // or the service stops the search.
  int Query(NxQProgress* progress, NxDerivedList* derived, NxQList* restriction, u16 x,
            u16 refOrder, u32 y);
  // The steps of Query: the search with a prepared specification, the
  // search for the hits of a sub-task (not available yet: ERR_NX_NOT_IMPL),
  // and the null reference a sort below a sub-query needs.
  int _Query(NxQSpec* s);
  int _SubRefQuery(NxQSpec* s);
  int _AddNullRef(NxQSpec* s);
  // Makes the node's result a filter over source (null for its own
  // index) that finds the hits while it is read; keeps s as the node's
  // specification. False when no filter could be made.
  bool BecomeFilter(NxQSpec* s, NxQPResultIter* source);
  // Called on the partner that has a result: `node` takes it (or, after a
  // restricted search, a set over the full list) and its result state.
  void SetQueryResultToPartner(NxQPNode* node);

  // The specification of the node's index, fetched from the bucket on
  // first need and asked of the bucket again on every later call: the
  // walks of a plan let writers in, and an index destroyed or made anew
  // there frees the specification taken before. Null without bucket or
  // index, and from then on once the bucket holds another specification
  // (or none) for the index: IsIndexGone.
  NxIndexSpec* GetIndexSpec();
  bool IsIndexGone() const { return indexGone; }
  NxQSpec* GetQSpec() const { return spec; }

  NxQPTask* GetTask() const { return task; }
  void SetTask(NxQPTask* t) { task = t; }
  NxIndexMP* GetIdxMP() const { return indexMP; }
  NxQPNode* GetResultPartner() const { return partner; }

  // The ring of nodes with equal expressions. AddResultPartner puts
  // `other` (and the ring it belongs to) behind this node; a node already
  // in this node's ring stays where it is. RemoveResultPartner, called on
  // a ring member, takes `node` out of the ring; a node left alone has no
  // partner. Nothing changes when `node` is not in the member's ring.
  void AddResultPartner(NxQPNode* other);
  void RemoveResultPartner(NxQPNode* node);
  // Whether `other` is this node or one of its ring.
  bool InRingOf(const NxQPNode* other) const;

  // The estimate m of a node over a sub-task, scaled by the sub-task's
  // share: m * s / d, with s the sub-task's estimate and d its extent. An
  // empty extent (d = 0) answers s, so that the estimate stays finite.
  static double ScaleBySubTask(double m, double s, double d);
  i16 GetResultState() const { return resultState; }
  void SetResultState(i16 state) { resultState = state; }
  // Before the search: a fresh query specification and, for a node over a
  // sub-task, the estimate of the index's share of the sub-task's hits.
  // 0 without task or plan; ERR_NX_INDEX_SPEC_INVALID without an index
  // that has a service; an error of the index evaluation.
  int BoundAndEvaluate();

 private:
  int Search(NxQProgress* progress, NxDerivedList* derived, NxQList* restriction, u16 refOrder);
  // An empty list shaped by the plan's sort members and the order asked.
  NxQList* NewResultList(u32 capacity, u16 refOrder) const;
  // After a search that answered rc (not below 0): the node's result set
  // over s's result list, with s as the node's specification. rc, or
  // ERR_NX_MEMORY with the result state failed.
  int TakeResultList(NxQSpec* s, int rc);

  NxQPTask* task;                    // not owned
  NxQPNode* partner = nullptr;       // not owned
  NxQSpec* spec = nullptr;           // owned
  NxIndexMP* indexMP;                // not owned
  NxIndexSpec* indexSpec = nullptr;  // not owned; the bucket's while !indexGone
  u64 indexAttach = 0;               // indexSpec's attach number in the bucket
  bool indexGone = false;
  i16 resultState = 0;
};

#endif  // NX_NXCORE_INC_NXQPNODE_H_
