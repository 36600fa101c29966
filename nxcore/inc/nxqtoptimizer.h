// The query optimizer's tree rewrites: constants folded away, two
// conditions on one member under one operator merged, sub-queries pushed
// down or lifted up, sort positions renumbered. Each rewrite asks its rule
// switch first.
//
// Ownership: the optimizer borrows the base, the type manager, the plan
// and the prescribed index. Elements it takes out of a tree are parked in
// the plan's removed list when it has a plan, else in its own, and are
// deleted with that list, so pointers to them stay valid (with tree type
// 0) for the rest of the optimisation.
//
// Not thread-safe: one optimizer serves one query on the thread that runs
// it.
#ifndef NX_NXCORE_INC_NXQTOPTIMIZER_H_
#define NX_NXCORE_INC_NXQTOPTIMIZER_H_

#include <memory>

#include "inc/nxexport.h"
#include "nxcore/inc/nxqtelem.h"
#include "nxcore/inc/nxqtelemlist.h"
#include "sys/nxplatform.h"

class NxBase;
class NxIndexMP;
class NxIndexSpec;
class NxQPlan;
class NxQPTask;
class NxTypeMgr;

// A visitor of the tree walks; the base versions answer 0.
class NX_EXPORT NxQTApplier {
 public:
  NxQTApplier() = default;
  virtual ~NxQTApplier();
  virtual int ApplyPre(NxQTElem* e);
  virtual int ApplyPost(NxQTElem* e);
  virtual int ApplySync(NxQTElem* a, NxQTElem* b);
};

// Whether two elements are equal for the purpose of sharing results: 0
// equal, -1 not.
class NX_EXPORT NxQTApplierCompareQTree : public NxQTApplier {
 public:
  int ApplySync(NxQTElem* a, NxQTElem* b) override;
};

// Prepares the member elements of a walked sub-tree that are about the
// reference element's member with one index member path; an element
// reached through something other than boolean operators below another
// common ancestor than the walked element is left alone. Borrows
// everything it holds for the walk.
class NX_EXPORT NxQTApplierPrepareSame : public NxQTApplier {
 public:
  NxQTApplierPrepareSame(NxBase* base, NxQPTask* task, NxQTElem* walked, NxMemberElem* reference,
                         NxIndexMP* path)
      : base_(base), task_(task), walked_(walked), reference_(reference), path_(path) {}
  int ApplyPre(NxQTElem* e) override;

 private:
  NxBase* base_;
  NxQPTask* task_;
  NxQTElem* walked_;
  NxMemberElem* reference_;
  NxIndexMP* path_;
};

// The conditions ANDed with an element, gathered for one index scan; the
// elements are borrowed.
class NX_EXPORT NxAndExprList : public NxCList {
 public:
  NxAndExprList();
  ~NxAndExprList() override;
  NxAndExprList(const NxAndExprList&) = delete;
  NxAndExprList& operator=(const NxAndExprList&) = delete;
  // 0, or ERR_NXC_FULL without memory.
  int Add(NxQTElem* e);
  NxQTElem* At(u32 i);
};

// One sort position of MergeSorts.
struct NxSortArrayEntry {
  NxSortElem* sort = nullptr;      // not owned
  NxQTElem* anchor = nullptr;      // the nearest OR, XOR or NXOR above; not owned
  u16 representative = 0;          // the entry whose number it takes
  u16 newNumber = 0;
  bool merged = false;
};

class NX_EXPORT NxQTreeOptimizer {
 public:
  NxQTreeOptimizer(NxBase* base, NxTypeMgr* typeMgr, NxIndexSpec* prescribed);
  ~NxQTreeOptimizer();
  NxQTreeOptimizer(const NxQTreeOptimizer&) = delete;
  NxQTreeOptimizer& operator=(const NxQTreeOptimizer&) = delete;

  // One rewrite pass: 0, WRN_NX_TRANSFORMED when the shape changed, or an
  // error (ERR_NX_QUEUE_FULL past the depth limit).
  int OptimizeTree(NxQTElem*& root, NxQPTask* task);
  // Prepares the root without indexes and runs one pass.
  int Run_NoIndex(NxQTElem*& root);
  // The same for objects in memory: no index is ever asked for.
  int Run_Memory(NxQTElem*& root, u16* listCounter);

  // Index candidates. ShouldWeUseAnIndex: 1 for a member condition other
  // than "not equal", a sub-query or a sort member; every other element is
  // evaluated without an index of its own. _CanUseIndex4Tree: 1 when the
  // path can serve the element (an operator through either operand, a
  // sub-query through its sub-tree along a class path, or the reference
  // itself along a reference path); `found` is the condition served,
  // reported through embedded sub-queries and null across a referenced
  // one.
  static int ShouldWeUseAnIndex(NxMemberElem* e);
  static int _CanUseIndex4Tree(NxIndexMP* path, NxQTElem* e, NxQTElem** found);

  // Lets valid nodes with equal expressions share their results: a node
  // gets a later valid node of the same bucket, index and task class as
  // its result partner when the later one has none yet and the two
  // conditions compare equal (NxQTApplierCompareQTree). Answers the
  // number of partners linked.
  int ShareEqualExpressions();
  // The shaping of a task whose nodes are evaluated: nodes of the main
  // task on another index than the prescribed one and sort nodes that
  // rule 2 or 3 ignores are disabled, the nodes are ordered by estimate
  // (the task gets NxQPE_NOT_ALL_AND when its first node sits under an
  // operator other than AND), a single valid node becomes a filter when
  // "queryTry2Filter" asks for it, and a task without valid nodes other
  // than the main task is disabled. Answers the number of nodes disabled
  // or moved.
  int ShapeTaskNodes(NxQPTask* task);

  // Merges equal sort members under the operators that need them in
  // both branches and renumbers the sort positions 0 .. sortCount - 1:
  // 0, or ERR_NX_SYNTAX for a sort member below OR, XOR or NXOR without
  // its equal in the other branch.
  int MergeSorts(NxQTElem* root, u16& sortCount);
  // Records each sort member of the tree in the entry of its position.
  void FindSorts(NxQTElem* e, NxSortArrayEntry* entries, u16 count);

  // The walks: Walk visits before and after the sub-elements; SyncWalk
  // visits two trees pairwise (with an NxQTApplierCompareQTree when no
  // applier is given) and answers 0 when every pair was equal.
  int Walk(NxQTElem* e, NxQTApplier* applier);
  int SyncWalk(NxQTElem* a, NxQTElem* b, NxQTApplier* applier);

  // ---- Tree surgery ---------------------------------------------------------
  // Takes e and everything below it out of the tree and parks it.
  void Remove(NxQTElem* e);
  // Puts newElem in old's place and removes old with what still hangs
  // below it; answers newElem. Callers detach an operand of old first when
  // it must survive.
  NxQTElem* Replace(NxQTElem* old, NxQTElem* newElem);
  // The task's (or the plan's main task's) condition and the plan's tree
  // follow a root that was replaced.
  void AdjustTreeRoot(NxQPTask* task, NxQTElem* old, NxQTElem* newElem);
  void ChainME(NxMemberElem* e);
  // ref.sub(L op R) becomes ref.sub(L) op ref.sub(R) for an embedded
  // member (over a set only for OR); 1 when it rewrote. Needs a plan.
  int TransformSub2Down(NxQTElem*& e);
  // ref.sub(A) op ref.sub(B) becomes ref.sub(A op B) for a referenced
  // member (over a set only for OR); 1 when it rewrote. Needs a plan.
  int TransformSub2Up(NxQTElem*& e);
  void UnchainME(NxMemberElem* e);

  // The trace of a recognised rewrite that has no implementation.
  void RuleNotImpl(short rule, NxQTElem* e);

  void SetPlan(NxQPlan* p) { plan = p; }
  NxQPlan* GetPlan() const { return plan; }
  NxMemberElem* GetChainFirst() const { return chainFirst; }
  NxMemberElem* GetChainLast() const { return chainLast; }
  NxIndexSpec* GetPrescribed() const { return prescribed; }

  // ---- Index choice and plan optimisation -------------------------------------
  // The whole indexed optimisation of a plan: rewrite passes, preparation
  // for the main task, then OptimizePlan. Each pass that reports a change
  // regroups or merges conditions, so a tree of n elements needs at most
  // about n of them: past kMaxPasses plus two for each element of the
  // tree the run ends with ERR_NX_INTERNAL_ERROR (two rewrites that undo
  // each other).
  int Run_UseIndex(NxQPlan& plan);
  // Every task in use optimised, then equal expressions partnered.
  int OptimizePlan();
  // One task (its child tasks first): index choice, nodes on one index
  // merged into one, nodes bounded, evaluated and shaped. Once per task.
  int OptimizePlanTask(NxQPTask* task);
  // Lets every element of the task's (null: the main task's) tree choose
  // its index.
  int SearchIndexes(NxQPTask* task);
  // _CanUseIndex4Tree, and the path's index is known to its bucket and
  // usable.
  int CanUseIndex4Tree(NxIndexMP* path, NxQTElem* e, NxQTElem** found);
  // The index choice of e and everything below it; out is the element
  // left in e's place. 0, kRestructured when elements moved into or out
  // of a compound, or an error.
  int Search4Index(NxQTElem* e, NxQTElem*& out, NxQPTask* task);
  // Collecting mode (list given): the conditions ANDed with e, exclude
  // left out, are appended to the list. Assigning mode (null list): those
  // that match a component of the compound path join the compound; next
  // is the first component not filled yet.
  int FindComponents(NxQTElem* e, NxIndexCompoundMP* path, int& next, NxCompoundElem* compound,
                     NxQTElem* exclude, NxAndExprList* list);
  // Placeholders for skipped components, increment flags, preparation and
  // the concatenated key range on the first component.
  int CompleteCompound(NxCompoundElem* compound, NxIndexCompoundMP* path, NxQPTask* task);

  // The internal status of a move into or out of a compound; it never
  // leaves the optimizer.
  static constexpr int kRestructured = 2990;
  static constexpr int kMaxPasses = 64;

 private:
  // The candidates of one element and the application of the best.
  struct Candidate;
  int ScanCandidates(NxMemberElem* m, NxMetaPersClass* cls, int start, Candidate& best,
                     int& secondStart);
  int ApplyBest(NxMemberElem* m, Candidate& best, NxQTElem*& out, NxQPTask* task);
  int ApplyCompound(NxMemberElem* m, NxIndexCompoundMP* path, NxQTElem*& out, NxQPTask* task);
  int AssignComponent(NxMemberElem* e, NxIndexCompoundMP* path, int& next, NxCompoundElem* compound);
  // The compound's key range, concatenated from its components' keys by
  // the index's key component lengths, on its first condition.
  int ConcatenateKeys(NxCompoundElem* compound, NxTypeElem* first);
  // The maximum query of step 6: merges one pair of nodes on one index;
  // true when it merged.
  bool MergeNodePair(NxQPTask* task, NxQPNode* a, NxQPNode* b, int& rc);
  // The task currently searched (for roots replaced on the way).
  NxQPTask* searchTask = nullptr;
  int _OptimizeTree(NxQTElem*& e, NxQPTask* task, int depth);
  // The member steps before a sub-query's sub-tree is passed (which
  // answers the sub-tree and its task) and after it.
  int MemberBefore(NxQTElem*& e, NxQPTask* task, NxQPTask*& subTask, NxQTElem*& subTree);
  void MemberAfter(NxQTElem*& e, NxQPTask* task);
  // Brings e and an earlier condition of its member under one operator
  // where only ANDs (or only ORs) lie between them: true when it moved
  // them.
  bool Exchange(NxMemberElem* e, NxQPTask* task);
  // The rules of an operator whose operands have been passed.
  int OperatorRules(NxQTElem*& e, NxQPTask* task);
  int ConstantRules(NxQTElem*& e, NxQPTask* task);
  int AndRules(NxQTElem*& e, NxQPTask* task, NxTypeElem* l, NxTypeElem* r);
  int OrRules(NxQTElem*& e, NxQPTask* task, NxTypeElem* l, NxTypeElem* r);
  // Detaches `keep` from the operator e and puts it in e's place.
  void TakePlace(NxQTElem*& e, NxQPTask* task, NxQTElem* keep);
  // Puts a new constant in e's place.
  void PutConstant(NxQTElem*& e, NxQPTask* task, bool truth);
  // Compares the stored values of two conditions of one member.
  int CompareValues(NxTypeElem* l, NxTypeElem* r, u16 modifiers, int& warning) const;
  void Trace(const char* what, NxQTElem* e) const;

  NxBase* base;                       // not owned
  NxTypeMgr* typeMgr;                 // not owned
  NxQPlan* plan = nullptr;            // not owned
  u16 noIndex = 0;
  std::unique_ptr<NxQTElemList> removed;
  NxIndexSpec* prescribed;            // not owned
  NxMemberElem* chainFirst = nullptr;  // not owned
  NxMemberElem* chainLast = nullptr;   // not owned
  int depthLimit = -1;
};

#endif  // NX_NXCORE_INC_NXQTOPTIMIZER_H_
