// The elements of a query tree, built for one persistent class from the
// operation queue of a prefix query: member conditions, sort members,
// full-text arguments, sub-queries, compounds and their leak placeholders,
// constants and the boolean operators; and the seal check, a special
// element the kernel makes itself.
//
// Ownership: every element owns what hangs below it (an operator its two
// operands, a sub-query its sub-tree, a compound its components, a member
// condition its values, a full-text argument its parameter set) and its
// estimate; its plan element only while attribute NxQTA_OWNS_PLAN is set.
// Class handles, type managers, index member paths and member parameters
// are borrowed from the schema and bucket layers.
//
// Every operation over a whole tree (building, copying, queueing,
// printing, destruction, the marks) walks it without recursion, so the
// deepest tree the depth limit allows works on any kernel thread.
//
// Not thread-safe: a tree is built and used by one thread at a time.
#ifndef NX_NXCORE_INC_NXQTELEM_H_
#define NX_NXCORE_INC_NXQTELEM_H_

#include "inc/nxderivedlist.h"
#include "inc/nxexport.h"
#include "inc/nxobjid.h"
#include "inc/nxqtree.h"
#include "inc/nxset.h"
#include "inc/nxstring.h"
#include "inc/nxtreebounds.h"
#include "inc/tools/nxvarray.h"
#include "sys/nxplatform.h"

class NxBase;
class NxBucket;
class NxIdxBounds;
class NxLocalBucket;
class NxBoolOpElem;
class NxAndElem;
class NxCompoundElem;
class NxFalseElem;
class NxFullTextElem;
class NxIdxTrees;
class NxIndexCompoundMP;
class NxIndexMP;
class NxIndexMemberMP;
class NxLeakElem;
class NxMember;
class NxMemberElem;
class NxMetaType;
class NxMemberParam;
class NxMetaClass;
class NxMetaPersClass;
class NxMetaTypeHandle;
class NxNXorElem;
class NxOrElem;
class NxParameterSet;
class NxQEstimation;
class NxQPNode;
class NxQPTask;
class NxQPlanElem;
class NxQSortValue;
class NxQTSealCheckElem;
class NxRef;
class NxSeal;
class NxSortElem;
class NxSubClassElem;
class NxTrueElem;
class NxTypeElem;
class NxTypeMgr;
class NxXorElem;

// Tree types: a group bit ORed with a kind bit.
inline constexpr u16 NxQT_BOOLOP = 0x0100;
inline constexpr u16 NxQT_AND = 0x0101;
inline constexpr u16 NxQT_OR = 0x0102;
inline constexpr u16 NxQT_XOR = 0x0104;
inline constexpr u16 NxQT_NXOR = 0x0108;
inline constexpr u16 NxQT_MEMBER = 0x0200;
inline constexpr u16 NxQT_TYPE = 0x0201;
inline constexpr u16 NxQT_SUBCLASS = 0x0202;
inline constexpr u16 NxQT_SORT = 0x0204;
inline constexpr u16 NxQT_COMPOUND = 0x0208;
inline constexpr u16 NxQT_LEAK = 0x0210;
inline constexpr u16 NxQT_FULLTEXT = 0x8200;
inline constexpr u16 NxQT_CONSTANT = 0x0400;
inline constexpr u16 NxQT_FALSE = 0x0401;
inline constexpr u16 NxQT_TRUE = 0x0402;

// Attribute bits.
inline constexpr u32 NxQTA_INDEXED = 0x0001;
inline constexpr u32 NxQTA_SHADOWED = 0x0002;
inline constexpr u32 NxQTA_INCREMENT_PTR = 0x0004;
inline constexpr u32 NxQTA_OWNS_PLAN = 0x0008;
inline constexpr u32 NxQTA_HIDDEN = 0x0010;
inline constexpr u32 NxQTA_RESULT_BUILT = 0x0020;
inline constexpr u32 NxQTA_SORT_SUBTREE = 0x0040;
inline constexpr u32 NxQTA_SORT_UNDER_SUBQUERY = 0x0080;
inline constexpr u32 NxQTA_EMBEDDED = 0x0100;
inline constexpr u32 NxQTA_REFERENCE = 0x0200;
inline constexpr u32 NxQTA_CONTAINER = 0x0400;
inline constexpr u32 NxQTA_CODESET_OR_CANDIDATES = 0x0800;
inline constexpr u32 NxQTA_COMPOUND_COMPLETE = 0x1000;
inline constexpr u32 NxQTA_NARROWER_SCOPE = 0x2000;
inline constexpr u32 NxQTA_SCOPE_NEGATED = 0x4000;
inline constexpr u32 NxQTA_SCOPE_FIXED = 0x8000;

// Print flag bits beside the depth (bits 0 to 7) and detail level (8 to 15).
inline constexpr u32 NxQTP_NO_BRANCH = 0x10000000;
inline constexpr u32 NxQTP_PLAN_VIEW = 0x20000000;
inline constexpr u32 NxQTP_NO_PREFIX = 0x40000000;
inline constexpr u32 NxQTP_NAME_ONLY = 0x80000000;

// The deepest operator that prints more than a truncation mark.
inline constexpr int NxQT_PRINT_DEPTH_LIMIT = 250;

class NX_EXPORT NxQTElem : public NxQTree {
 public:
  NxQTElem();
  // A copy without parent, plan element and sub-elements; a new estimate
  // with the source's optimizer value.
  NxQTElem(const NxQTElem& other);
  NxQTElem& operator=(const NxQTElem&) = delete;
  ~NxQTElem() override;

  int Compare(NxQTCmpArg* arg, int& result) override = 0;
  // The element information that ends an element's line.
  void Print(NxString& out, u32 flags) override;
  // Never reached: every element class writes itself.
  int GenQueue(NxQuery* query) override;
  NxQTElem* cast2NxQTElem() override { return this; }
  NxQTSpecialElem* cast2NxQTSpecialElem() override { return nullptr; }
  void Shadow(u16 on) override;
  NxQEstimation* GetQEstimation() const override { return estimate; }
  virtual int Setup4Plan(u32& flags, int disable);
  virtual int BuildQResult(u16 mode, NxQPNode*& node) = 0;
  virtual NxQTElem* Clone(int& result, u16 x) = 0;
  virtual void SetIncrementPtr(u16 on);
  virtual int GetIdxTrees(int mark, NxIdxTrees* trees, u16 x);
  virtual int Prepare(NxBase* base, NxQPTask* task, u16 noIndex, NxIndexMP* hint,
                      u16* listCounter);
  virtual NxMetaPersClass* GetIndexedPersClass();
  virtual NxMemberElem* cast2NxMemberElem() { return nullptr; }
  virtual NxTypeElem* cast2NxTypeElem() { return nullptr; }
  virtual NxSortElem* cast2NxSortElem() { return nullptr; }
  virtual NxFullTextElem* cast2NxFullTextElem() { return nullptr; }
  virtual NxSubClassElem* cast2NxSubClassElem() { return nullptr; }
  virtual NxCompoundElem* cast2NxCompoundElem() { return nullptr; }
  virtual NxLeakElem* cast2NxLeakElem() { return nullptr; }
  virtual NxBoolOpElem* cast2NxBoolOpElem() { return nullptr; }
  virtual NxTrueElem* cast2NxTrueElem() { return nullptr; }
  virtual NxFalseElem* cast2NxFalseElem() { return nullptr; }
  // Marks the sub-trees made only of sort members; 1 when this one is.
  virtual int MarkSortSubTrees();
  virtual int ClearSortValue(NxQSortValue* values);

  void SetAttr(int on, u32 bits) { attributes = on != 0 ? (attributes | bits) : (attributes & ~bits); }
  u32 GetAttr() const { return attributes; }
  bool HasAttr(u32 bits) const { return (attributes & bits) != 0; }
  float GetOptVal() const;
  void SetOptVal(float value);
  u16 GetQTreeType() const { return treeType; }
  void SetQTreeType(u16 type) { treeType = type; }
  NxQTElem* GetParent() const { return parent; }
  void SetParent(NxQTElem* p) { parent = p; }
  NxQPlanElem* GetPlanElem() const { return planElem; }
  // Links a plan element (owned when `owned`, with NxQTA_OWNS_PLAN).
  void SetPlanElem(NxQPlanElem* plan, int owned);
  u64 GetMemberId() const { return memberId; }
  i16 GetCompPos() const { return compPos; }
  void SetCompPos(i16 position) { compPos = position; }
  // The base that holds the member's description (the class dictionary);
  // null for elements without a class.
  virtual NxBase* GetDictionary();

  // ---- Planning -----------------------------------------------------------
  // Makes the element's plan node in the task: with the bucket given, else
  // the bucket of the element's index path; numbered from the plan's
  // counter, given `interest` when it is not 0, appended to the task.
  // REQUIRES: a task, and a member element.
  void CreateQPNode(NxBase* base, NxQPTask* task, NxLocalBucket* bucket, u16 interest);
  // The object count of a bucket tree (-2: the whole extent).
  u32 GetNum(NxBucket* bucket, i16 tree);
  u32 _GetNum(NxBucket* bucket, i16 tree, int& result);
  // The index service's estimate, with the bucket's base's current
  // transaction resource.
  int EvalIndex(NxLocalBucket* bucket, i16 tree, char type, u16& cmpOp, void* key, u8 format,
                u32 count, NxIdxBounds* bounds);
  // Setup4Plan of the whole tree.
  int Setup4Plan();
  // The bucket's index parameters and the class's member parameters.
  int GetIdxParm(NxBucket* bucket, NxMetaPersClass* cls, NxIndexMP*& path, const NxMember*& member,
                 NxString& serviceName);
  u32 GetNumIdxParms(NxBucket* bucket, NxMetaPersClass* cls);
  int GetMemberParam(NxMetaClass* cls, NxMemberParam*& param, const NxMember*& member);

 protected:
  friend struct NxQTreeBuilder;
  friend class NxQTreeOptimizer;
  // Drops the plan element's link back to this element.
  void UnlinkPlanElem();

  NxQTElem* parent = nullptr;        // not owned
  NxQPlanElem* planElem = nullptr;   // owned while NxQTA_OWNS_PLAN is set
  NxQEstimation* estimate;           // owned
  u64 memberId = 0;                  // the member description's identity; 0: none
  u32 attributes = 0;
  i16 compPos = -1;
  u16 treeType = 0;
};

class NX_EXPORT NxMemberElem : public NxQTElem {
 public:
  NxMemberElem();
  NxMemberElem(const NxMemberElem& other);
  ~NxMemberElem() override;

  // The member information: the member's name alone with NxQTP_NAME_ONLY,
  // else the negation, the count condition and the element information.
  void Print(NxString& out, u32 flags) override;
  NxMemberElem* cast2NxMemberElem() override { return this; }
  virtual void SetIdxMP(NxIndexMP* path);

  // Stores the count condition; count operator 0 is no count condition
  // (count 1), more than zero becomes at least one and fewer than one none.
  void SetValence(u32 count, u16 countCmpOp);
  // Whether the number of hits satisfies the count condition.
  u16 ValEval(u32 hits) const;
  // The nearest common ancestor when both elements are about the same
  // member and their sub-query paths match, else null; pathOps collects
  // the tree types passed (operators low, others high 16 bits).
  NxQTElem* IsSameMember(NxMemberElem* other, u32& pathOps);
  // Resolves the member in metaClass (another version or a derived class
  // of the declaring class): 0, ERR_NX_NO_MEMBER or
  // ERR_NX_MEMBER_TYPE_MISMATCH.
  int FindMemberParam(NxBase* base, NxMetaClass* metaClass, NxMemberParam*& param);

  NxMetaTypeHandle* GetClassHandle() const { return classHandle; }
  NxTypeMgr* GetTypeMgr() const { return typeMgr; }
  NxIndexMP* GetIdxMP() const { return indexMP; }
  const NxClassId& GetDeclaringClassId() const { return declaringClassId; }
  u16 GetMemberIndex() const { return memberIndex; }
  u16 GetNegation() const { return negation; }
  void SetNegation(u16 n) { negation = n; }
  u32 GetCount() const { return count; }
  u16 GetCountCmpOp() const { return countCmpOp; }
  NxMemberElem* GetChainNext() const { return chainNext; }
  NxMemberElem* GetChainPrev() const { return chainPrev; }
  void SetChain(NxMemberElem* prev, NxMemberElem* next) {
    chainPrev = prev;
    chainNext = next;
  }
  NxMemberParam* GetCachedParam() const { return memberParam; }
  NxMetaClass* GetCachedParamClass() const { return memberParamClass; }
  NxBase* GetDictionary() override;

 protected:
  friend struct NxQTreeBuilder;
  friend class NxQTreeOptimizer;
  // Class handle and type manager of the class the tree is built for.
  void BindClass(NxMetaPersClass* cls);
  // Looks the declaring class up and takes the member's identity; an
  // index past the class's members is ERR_NX_NO_MEMBER.
  int TakeMemberId();
  // The member description the element names in its declaring class, or
  // null.
  NxMember* DeclaredMember();

  NxMemberElem* chainPrev = nullptr;   // not owned
  NxMemberElem* chainNext = nullptr;   // not owned
  NxMetaTypeHandle* classHandle = nullptr;  // not owned
  NxTypeMgr* typeMgr = nullptr;             // not owned
  NxIndexMP* indexMP = nullptr;             // not owned
  NxMemberParam* memberParam = nullptr;     // not owned: the member cache
  NxMetaClass* memberParamClass = nullptr;  // not owned: the class of the cache
  NxClassId declaringClassId{0, 0};
  u16 memberIndex = 0xFFFF;
  u16 negation = 0;
  u32 count = 1;
  u16 countCmpOp = 0;
};

class NX_EXPORT NxTypeElem : public NxMemberElem {
 public:
  NxTypeElem();
  NxTypeElem(NxMetaPersClass* cls, NxQuery* query, u16 negate, u16& sortCount, int& result);
  // Copies carry no comparison value.
  NxTypeElem(const NxTypeElem& other);
  ~NxTypeElem() override;

  int Compare(NxQTCmpArg* arg, int& result) override;
  void Print(NxString& out, u32 flags) override;
  int GenQueue(NxQuery* query) override;
  int Setup4Plan(u32& flags, int disable) override;
  int BuildQResult(u16 mode, NxQPNode*& node) override;
  NxQTElem* Clone(int& result, u16 x) override;
  int GetIdxTrees(int mark, NxIdxTrees* trees, u16 x) override;
  int Prepare(NxBase* base, NxQPTask* task, u16 noIndex, NxIndexMP* hint,
              u16* listCounter) override;
  NxTypeElem* cast2NxTypeElem() override { return this; }
  // Releases the tree bounds when the path changes.
  void SetIdxMP(NxIndexMP* path) override;
  virtual int Compare(NxQTCmpArg* arg, u16 position, u32 x, int& result);
  // Whether a compare result (negative, 0, positive) satisfies the
  // relation.
  u16 Eval(int c) const;

  char GetBaseTypeId() const { return baseTypeId; }
  u16 GetNumElements() const { return numElements; }
  u16 GetRelation() const { return relation; }
  void SetRelation(u16 r) { relation = r; }
  u16 GetModifiers() const { return modifiers; }
  const u8* GetStoredValue() const { return storedValue; }
  const u8* GetKeyValue() const { return keyValue; }
  // The value in index-key form, made from the stored value on first
  // need; null without a value or when the type cannot translate it.
  const u8* MakeKeyValue();
  u32 GetKeyValueLength() const { return keyValueLength; }
  // The memory value, made from the stored value on first need; null
  // without a value.
  void* GetMemoryValue();
  NxTreeBounds& GetTreeBounds() { return treeBounds; }

 protected:
  friend struct NxQTreeBuilder;
  friend class NxQTreeOptimizer;
  void ReleaseBounds();
  int CompareSetValues(NxQTCmpArg* arg, bool counted, bool exist, bool forAll, u32 n, u32& hits,
                       int& truth);

  u8* storedValue = nullptr;  // owned, delete[]
  u8* keyValue = nullptr;     // owned, free
  u32 keyValueLength = 0;
  void* memoryValue = nullptr;  // owned, deleted through the type manager
  NxTreeBounds treeBounds;
  u16 numElements = 1;
  char baseTypeId = 100;
  u16 relation = 0;
  u16 modifiers = 0;
};

class NX_EXPORT NxSortElem : public NxTypeElem {
 public:
  NxSortElem();
  NxSortElem(NxMetaPersClass* cls, NxQuery* query, u16 negate, u16& sortCount, int& result);
  NxSortElem(const NxSortElem& other);
  ~NxSortElem() override;

  int Compare(NxQTCmpArg* arg, int& result) override;
  // Writes the value at the argument's position into the entry's sort
  // slot in key form and marks it complete; the result is always true.
  int Compare(NxQTCmpArg* arg, u16 fromSet, u32 n, int& result) override;
  void Print(NxString& out, u32 flags) override;
  int GenQueue(NxQuery* query) override;
  int BuildQResult(u16 mode, NxQPNode*& node) override;
  NxQTElem* Clone(int& result, u16 x) override;
  int Prepare(NxBase* base, NxQPTask* task, u16 noIndex, NxIndexMP* hint,
              u16* listCounter) override;
  NxSortElem* cast2NxSortElem() override { return this; }
  int MarkSortSubTrees() override;
  int ClearSortValue(NxQSortValue* values) override;

  u32 GetSortOp() const { return sortOp; }
  u16 GetSortPos() const { return sortPos; }
  i16 GetFirstLength() const { return firstLength; }
  i16 GetSecondLength() const { return secondLength; }

 protected:
  friend struct NxQTreeBuilder;
  friend class NxQTreeOptimizer;
  void FillSortDesc(NxQTCmpArg* arg);

  u32 sortOp = 0;
  u16 sortPos = 0;
  i16 firstLength = -1;
  i16 secondLength = -1;
};

class NX_EXPORT NxFullTextElem : public NxMemberElem {
 public:
  NxFullTextElem();
  NxFullTextElem(NxMetaPersClass* cls, NxQuery* query, u16 negate, int& result);
  NxFullTextElem(const NxFullTextElem& other);
  ~NxFullTextElem() override;

  int Compare(NxQTCmpArg* arg, int& result) override;
  void Print(NxString& out, u32 flags) override;
  int GenQueue(NxQuery* query) override;
  int Setup4Plan(u32& flags, int disable) override;
  int BuildQResult(u16 mode, NxQPNode*& node) override;
  NxQTElem* Clone(int& result, u16 x) override;
  int GetIdxTrees(int mark, NxIdxTrees* trees, u16 x) override;
  int Prepare(NxBase* base, NxQPTask* task, u16 noIndex, NxIndexMP* hint,
              u16* listCounter) override;
  NxFullTextElem* cast2NxFullTextElem() override { return this; }

  const NxString& GetArgument() const { return argument; }
  NxParameterSet* GetParameters() const { return parameters; }
  NxTreeBounds& GetTreeBounds() { return treeBounds; }

 protected:
  friend struct NxQTreeBuilder;
  friend class NxQTreeOptimizer;
  NxString argument;
  NxParameterSet* parameters = nullptr;  // owned
  NxTreeBounds treeBounds;
};

class NX_EXPORT NxSubClassElem : public NxMemberElem {
 public:
  NxSubClassElem();
  NxSubClassElem(NxMetaPersClass* cls, NxQuery* query, u16 negate, u16& sortCount, int& result);
  NxSubClassElem(const NxSubClassElem& other);
  ~NxSubClassElem() override;

  int Compare(NxQTCmpArg* arg, int& result) override;
  void Print(NxString& out, u32 flags) override;
  int GenQueue(NxQuery* query) override;
  int Setup4Plan(u32& flags, int disable) override;
  int BuildQResult(u16 mode, NxQPNode*& node) override;
  NxQTElem* Clone(int& result, u16 x) override;
  void SetIncrementPtr(u16 on) override;
  int GetIdxTrees(int mark, NxIdxTrees* trees, u16 x) override;
  int Prepare(NxBase* base, NxQPTask* task, u16 noIndex, NxIndexMP* hint,
              u16* listCounter) override;
  NxSubClassElem* cast2NxSubClassElem() override { return this; }
  int MarkSortSubTrees() override;
  int ClearSortValue(NxQSortValue* values) override;

  // Replaces the sub-tree; the old one goes back to the caller.
  NxQTElem* ReplaceQT(NxQTElem* newElem);
  NxQTElem* GetSubTree() const { return subTree; }
  // The sub-task when it is in use, else null.
  NxQPlanElem* GetSubTask() const;
  void SetSubTask(NxQPlanElem* task) { subTask = task; }
  NxQPlanElem* GetSubTaskLink() const { return subTask; }
  // Whether the referenced object lies in the sub-query's scope.
  int IsScope(NxRef& ref);
  // The sub-class walk: the sub-tree on each of `count` embedded or
  // referenced objects at the argument's position (of a set or container
  // when fromSet), counting hits against the count condition.
  int Compare(NxQTCmpArg* arg, NxMetaType* type, NxAccessMethod access, u16 fromSet, u32 count,
              int& result);
  const NxClassId& GetScopeClassId() const { return scopeClassId; }
  NxDerivedList& GetDerivedList() { return derivedList; }
  i16 GetRefListIndex() const { return refListIndex; }
  void SetRefListIndex(i16 index) { refListIndex = index; }

 protected:
  friend struct NxQTreeBuilder;
  friend class NxQTreeOptimizer;
  // Steps 1 to 10 of the construction, without the sub-tree: 1 and the
  // sub-query, the class and the negation for the sub-tree when one is to
  // be built, else 0 (or an error).
  int Setup(NxMetaPersClass* cls, NxQuery* query, u16 negate, NxQuery*& sub,
            NxMetaPersClass*& subClass, u16& subNegate);

  NxQTElem* subTree = nullptr;      // owned
  NxQPlanElem* subTask = nullptr;   // not owned
  NxClassId scopeClassId{0, 0};
  NxDerivedList derivedList;
  i16 refListIndex = -1;
};

class NX_EXPORT NxCompoundElem : public NxMemberElem {
 public:
  NxCompoundElem();
  NxCompoundElem(NxMetaPersClass* cls, NxIndexCompoundMP* path, int& result);
  // An empty component list.
  NxCompoundElem(const NxCompoundElem& other);
  ~NxCompoundElem() override;

  int Compare(NxQTCmpArg* arg, int& result) override;
  void Print(NxString& out, u32 flags) override;
  int GenQueue(NxQuery* query) override;
  int Setup4Plan(u32& flags, int disable) override;
  int BuildQResult(u16 mode, NxQPNode*& node) override;
  NxQTElem* Clone(int& result, u16 x) override;
  void SetIncrementPtr(u16 on) override;
  int GetIdxTrees(int mark, NxIdxTrees* trees, u16 x) override;
  int Prepare(NxBase* base, NxQPTask* task, u16 noIndex, NxIndexMP* hint,
              u16* listCounter) override;
  NxCompoundElem* cast2NxCompoundElem() override { return this; }
  int MarkSortSubTrees() override;
  int ClearSortValue(NxQSortValue* values) override;

  // Inserts in ascending component position; a sort member goes behind
  // components of its position. The compound then owns it.
  int Insert(NxQTElem* e);
  int Get(NxQTElem*& e, int index);
  // Takes the component out of the list (the caller owns it then).
  int Delete(int index);
  u32 GetNumComponents() const { return components.GetCount(); }

 protected:
  friend struct NxQTreeBuilder;
  friend class NxQTreeOptimizer;
  NxCList components;  // NxQTElem*, owned, ascending position
};

class NX_EXPORT NxLeakElem : public NxMemberElem {
 public:
  NxLeakElem();
  NxLeakElem(NxMetaPersClass* cls, NxIndexMemberMP* path, int& result);
  NxLeakElem(const NxLeakElem& other);
  ~NxLeakElem() override;

  int Compare(NxQTCmpArg* arg, int& result) override;
  void Print(NxString& out, u32 flags) override;
  int BuildQResult(u16 mode, NxQPNode*& node) override;
  NxQTElem* Clone(int& result, u16 x) override;
  NxLeakElem* cast2NxLeakElem() override { return this; }

  u16 GetNumArrItems() const { return numArrItems; }
  char GetBaseTypeId() const { return baseTypeId; }

 protected:
  friend struct NxQTreeBuilder;
  friend class NxQTreeOptimizer;
  u16 numArrItems = 0;
  char baseTypeId = 0;
};

class NX_EXPORT NxTrueElem : public NxQTElem {
 public:
  NxTrueElem();
  NxTrueElem(const NxTrueElem& other);
  ~NxTrueElem() override;

  int Compare(NxQTCmpArg* arg, int& result) override;
  void Print(NxString& out, u32 flags) override;
  int GenQueue(NxQuery* query) override;
  int BuildQResult(u16 mode, NxQPNode*& node) override;
  NxQTElem* Clone(int& result, u16 x) override;
  int Prepare(NxBase* base, NxQPTask* task, u16 noIndex, NxIndexMP* hint,
              u16* listCounter) override;
  NxTrueElem* cast2NxTrueElem() override { return this; }
};

class NX_EXPORT NxFalseElem : public NxQTElem {
 public:
  NxFalseElem();
  NxFalseElem(const NxFalseElem& other);
  ~NxFalseElem() override;

  int Compare(NxQTCmpArg* arg, int& result) override;
  void Print(NxString& out, u32 flags) override;
  int GenQueue(NxQuery* query) override;
  int BuildQResult(u16 mode, NxQPNode*& node) override;
  NxQTElem* Clone(int& result, u16 x) override;
  NxFalseElem* cast2NxFalseElem() override { return this; }
};

class NX_EXPORT NxBoolOpElem : public NxQTElem {
 public:
  NxBoolOpElem();
  // Builds both operands from the query at `depth`.
  NxBoolOpElem(int treeType, NxMetaPersClass* cls, NxQuery* query, u16 negate, u16& sortCount,
               int& result, int depth);
  // No operands.
  NxBoolOpElem(const NxBoolOpElem& other);
  ~NxBoolOpElem() override;

  int Compare(NxQTCmpArg* arg, int& result) override;
  void Print(NxString& out, u32 flags) override;
  int GenQueue(NxQuery* query) override;
  int Setup4Plan(u32& flags, int disable) override;
  int BuildQResult(u16 mode, NxQPNode*& node) override;
  void SetIncrementPtr(u16 on) override;
  int Prepare(NxBase* base, NxQPTask* task, u16 noIndex, NxIndexMP* hint,
              u16* listCounter) override;
  NxBoolOpElem* cast2NxBoolOpElem() override { return this; }
  virtual NxAndElem* cast2NxAndElem() { return nullptr; }
  virtual NxOrElem* cast2NxOrElem() { return nullptr; }
  virtual NxXorElem* cast2NxXorElem() { return nullptr; }
  virtual NxNXorElem* cast2NxNXorElem() { return nullptr; }

  NxQTElem* GetLeft() const { return left; }
  NxQTElem* GetRight() const { return right; }
  // Puts newElem in the place of old (the right operand unless old is the
  // left one); the replaced operand goes back to the caller.
  NxQTElem* ReplaceQT(NxQTElem* newElem, NxQTElem* old);
  NxQTElem* GetOtherQT(NxQTElem* e) const;
  // Replaces the operand that is not `keep`.
  NxQTElem* ReplaceNotQT(NxQTElem* newElem, NxQTElem* keep);
  // Orders the operands by index use and estimate and sets the operator's
  // index bit and estimate; a non-zero mode first reorders nested
  // operators (mode 2 only through embedded sub-queries).
  void ChangeTrees(int mode);

 protected:
  friend struct NxQTreeBuilder;
  friend class NxQTreeOptimizer;
  // The local step of ChangeTrees.
  void OrderOperands();

  NxQTElem* left = nullptr;   // owned
  NxQTElem* right = nullptr;  // owned
};

class NX_EXPORT NxAndElem : public NxBoolOpElem {
 public:
  NxAndElem() { treeType = NxQT_AND; }
  NxAndElem(NxMetaPersClass* cls, NxQuery* query, u16 negate, u16& sortCount, int& result,
            int depth)
      : NxBoolOpElem(NxQT_AND, cls, query, negate, sortCount, result, depth) {}
  NxAndElem(const NxAndElem& other) = default;
  NxQTElem* Clone(int& result, u16 x) override;
  int GetIdxTrees(int mark, NxIdxTrees* trees, u16 x) override;
  int MarkSortSubTrees() override;
  NxAndElem* cast2NxAndElem() override { return this; }
};

class NX_EXPORT NxOrElem : public NxBoolOpElem {
 public:
  NxOrElem() { treeType = NxQT_OR; }
  NxOrElem(NxMetaPersClass* cls, NxQuery* query, u16 negate, u16& sortCount, int& result,
           int depth)
      : NxBoolOpElem(NxQT_OR, cls, query, negate, sortCount, result, depth) {}
  NxOrElem(const NxOrElem& other) = default;
  NxQTElem* Clone(int& result, u16 x) override;
  int GetIdxTrees(int mark, NxIdxTrees* trees, u16 x) override;
  int MarkSortSubTrees() override;
  NxOrElem* cast2NxOrElem() override { return this; }
};

class NX_EXPORT NxXorElem : public NxBoolOpElem {
 public:
  NxXorElem() { treeType = NxQT_XOR; }
  NxXorElem(NxMetaPersClass* cls, NxQuery* query, u16 negate, u16& sortCount, int& result,
            int depth)
      : NxBoolOpElem(NxQT_XOR, cls, query, negate, sortCount, result, depth) {}
  NxXorElem(const NxXorElem& other) = default;
  NxQTElem* Clone(int& result, u16 x) override;
  NxXorElem* cast2NxXorElem() override { return this; }
};

class NX_EXPORT NxNXorElem : public NxBoolOpElem {
 public:
  NxNXorElem() { treeType = NxQT_NXOR; }
  NxNXorElem(NxMetaPersClass* cls, NxQuery* query, u16 negate, u16& sortCount, int& result,
             int depth)
      : NxBoolOpElem(NxQT_NXOR, cls, query, negate, sortCount, result, depth) {}
  NxNXorElem(const NxNXorElem& other) = default;
  NxQTElem* Clone(int& result, u16 x) override;
  NxNXorElem* cast2NxNXorElem() override { return this; }
};

// Elements that are not built from a query.
class NX_EXPORT NxQTSpecialElem : public NxQTree {
 public:
  NxQTSpecialElem() = default;
  ~NxQTSpecialElem() override;

  NxQTElem* cast2NxQTElem() override { return nullptr; }
  NxQTSpecialElem* cast2NxQTSpecialElem() override { return this; }
  NxQEstimation* GetQEstimation() const override { return nullptr; }
  virtual NxQTSealCheckElem* cast2NxQTSealCheckElem() { return nullptr; }
};

// Compares the seal of an object with a given seal.
class NX_EXPORT NxQTSealCheckElem : public NxQTSpecialElem {
 public:
  NxQTSealCheckElem(NxTypeMgr* types, NxMemberParam* sealMember);
  ~NxQTSealCheckElem() override;

  int Compare(NxQTCmpArg* arg, int& result) override;
  void Print(NxString& out, u32 flags) override;
  int GenQueue(NxQuery* query) override;
  void Shadow(u16 on) override;
  NxQTSealCheckElem* cast2NxQTSealCheckElem() override { return this; }
  virtual int Compare(NxQTCmpArg* arg, u16 position, u32 x, int& result);

  // Makes the seal value on first use and stores the seal into it: 0.
  int AttachValue(const NxSeal& seal);
  const void* GetSealValue() const { return sealValue; }
  NxMemberParam* GetSealMember() const { return sealMember; }

 private:
  NxTypeMgr* types;            // not owned
  NxMemberParam* sealMember;   // not owned
  void* sealValue = nullptr;   // owned, deleted through the type manager
  u8* sealImage = nullptr;     // owned (delete[]): the seal in stored form
  u32 sealImageLength = 0;
};

// ---- Tree building ----------------------------------------------------

// Builds the whole tree of the query for cls into root: 0 or a warning
// with a tree, an error without one. negate 1 negates the result;
// sortCount counts the sort members built. A queue that builds no element
// is ERR_NX_SYNTAX.
NX_EXPORT int TreeBuild(NxMetaPersClass* cls, NxQuery* query, u16 negate, u16& sortCount,
                        NxQTElem*& root, NxQTElem* parent);
// Builds the element of the next operation with its operands at `depth`
// into out; out stays null when the operation builds nothing.
NX_EXPORT int _TreeBuild(NxMetaPersClass* cls, NxQuery* query, u16 negate, u16& sortCount,
                         NxQTElem*& out, NxQTElem* parent, int depth);

#endif  // NX_NXCORE_INC_NXQTELEM_H_
