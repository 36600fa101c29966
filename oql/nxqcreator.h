// NxQueryCreator: the one part of the query language that talks to the
// kernel's query interface. The analyser tells it, per range variable and
// nesting level, which query to create and what to put into it (member
// conditions, full-text arguments, sub-queries, boolean operators, sort
// members); the creator keeps the kernel query objects, the extents and
// result sets it made, the stacks of values and compare operators that
// wait for their member, and runs the chosen query into a result set
// handed out as a value handle.
//
// Everything the creator makes belongs to it until handed out: queries die
// with the query list unless released (SetQuery2Null); extents and result
// sets die with their lists unless marked handed out; a result handle
// holds an association to its list entry. A result handle the caller never
// received (the statement failed before its run) is destroyed by Reset.
// Not thread-safe: a creator belongs to one analyser.
#ifndef NX_OQL_NXQCREATOR_H_
#define NX_OQL_NXQCREATOR_H_

#include <vector>

#include "inc/nxemboql.h"
#include "inc/nxexport.h"
#include "inc/nxobjid.h"
#include "oql/oqldynreg.h"
#include "oql/oqlqclist.h"
#include "oql/oqlvlist.h"
#include "sys/nxplatform.h"

class NxAllSet;
class NxBase;
class NxBasicContainer;
class NxGenericQuery;
class NxMetaClass;
class NxMetaPersContainer;
class NxObjectSet;
class NxOnDemandSet;
class NxOqlErrorMgr;
class NxOqlHandle;
class NxOqlTreeNode;
class NxOqlType;
class NxOqlTypeSys;
class NxQuery;
class NxSymbol;
enum NxSortOp : i32;

class NX_EXPORT StackObj : public VListObj {};

// Last in, first out; destroys what it still holds.
class NX_EXPORT Stack : public VList {
 public:
  ~Stack() override;
  void Push(StackObj* obj) { Insert(obj, VLIST_BACK); }
  // Removes and answers the last element; null when empty.
  StackObj* Pop();
  StackObj* Top() const { return static_cast<StackObj*>(last); }
};

// A value waiting for the member it is compared with.
class NX_EXPORT NxQCondValue : public StackObj {
 public:
  NxQCondValue(u8 id, void* bytes, NxSymbol* owner, i16 lvl)
      : typeId(id), value(bytes), symbol(owner), level(lvl) {}
  u8 typeId;        // type manager id of the value
  void* value;      // the symbol's value bytes, not owned
  NxSymbol* symbol;
  i16 level;
};

class NX_EXPORT NxQCondCmpOp : public StackObj {
 public:
  NxQCondCmpOp(u16 code, i16 lvl) : op(code), level(lvl) {}
  u16 op;
  i16 level;
};

class NX_EXPORT NxQCondBoolOp : public VListObj {
 public:
  NxQCondBoolOp(u8 code, i16 lvl, NxSymbol* owner) : op(code), level(lvl), symbol(owner) {}
  u8 op;             // 1 and, 2 or, 16 not
  i16 level;
  NxSymbol* symbol;  // the variable whose query receives the operator
};

class NX_EXPORT NxValueStack : public Stack {
 public:
  NxQCondValue* Pop() { return static_cast<NxQCondValue*>(Stack::Pop()); }
  NxQCondValue* Top() const { return static_cast<NxQCondValue*>(Stack::Top()); }
};

class NX_EXPORT NxCmpOpStack : public Stack {
 public:
  NxQCondCmpOp* Pop() { return static_cast<NxQCondCmpOp*>(Stack::Pop()); }
  NxQCondCmpOp* Top() const { return static_cast<NxQCondCmpOp*>(Stack::Top()); }
};

// The list entries by kind; each is found by the class id GetDescId
// answers and destroys its object unless handed out.
class NX_EXPORT NxAllSetListObj : public NxQCListObj {
 public:
  NxAllSetListObj(i16 lvl, NxAllSet* extent) : NxQCListObj(lvl, extent) {}
  ~NxAllSetListObj() override;
  NxAllSet* Get() const { return static_cast<NxAllSet*>(object); }
  // The extent's description id; the null id without extent.
  NxClassId GetDescId() const;
};

class NX_EXPORT NxObjectSetListObj : public NxQCListObj {
 public:
  NxObjectSetListObj(i16 lvl, NxObjectSet* set) : NxQCListObj(lvl, set) {}
  ~NxObjectSetListObj() override;
  NxObjectSet* Get() const { return static_cast<NxObjectSet*>(object); }
  NxClassId GetDescId() const;
};

class NX_EXPORT NxOnDemandSetListObj : public NxQCListObj {
 public:
  NxOnDemandSetListObj(i16 lvl, NxOnDemandSet* set) : NxQCListObj(lvl, set) {}
  ~NxOnDemandSetListObj() override;
  NxOnDemandSet* Get() const { return static_cast<NxOnDemandSet*>(object); }
  // The referenced persistent class: through the set's type, its
  // reference description and the class it links; null when a link is
  // missing.
  NxClassId GetDescId() const;
};

class NX_EXPORT NxBasicContainerListObj : public NxQCListObj {
 public:
  // classId: the container description's element class.
  NxBasicContainerListObj(i16 lvl, NxBasicContainer* container, const NxClassId& classId)
      : NxQCListObj(lvl, container), descId(classId) {}
  ~NxBasicContainerListObj() override;
  NxBasicContainer* Get() const { return static_cast<NxBasicContainer*>(object); }
  NxClassId GetDescId() const { return descId; }

  NxClassId descId;
};

class NX_EXPORT NxQueryListObj : public VListObj {
 public:
  NxQueryListObj(i16 lvl, NxGenericQuery* owned, NxSymbol* owner, NxOqlTreeNode* declaredBy)
      : level(lvl), query(owned), symbol(owner), declaration(declaredBy) {}
  // Destroys the query unless it was released.
  ~NxQueryListObj() override;

  i16 level;
  NxGenericQuery* query;  // owned
  NxSymbol* symbol;
  i16 taken = 0;
  NxOqlTreeNode* declaration;  // the symbol's declaring node at creation
};

class NX_EXPORT NxQueryList : public VList {
 public:
  ~NxQueryList() override;
  // The entry of that level made for `symbol` under its current
  // declaration; null (err ERR_OQL_ILLEGAL_SUBQUERY_CONSTRUCT) when it is
  // taken, null (err 0) when there is none.
  NxQueryListObj* FindQuery(const NxSymbol* symbol, i16 level, int& err);
  NxQueryListObj* GetQuery(int i);
  // Every entry gives up its query.
  void SetQuery2Null();
};

class NX_EXPORT NxQueryCreator {
 public:
  NxQueryCreator(NxBase* db, NxOqlTypeSys* types, NxOqlErrorMgr* errorMgr);
  ~NxQueryCreator();
  NxQueryCreator(const NxQueryCreator&) = delete;
  NxQueryCreator& operator=(const NxQueryCreator&) = delete;

  // Empties the stacks, the pending operators, the queries, the extents
  // and sets not handed out (the containers stay) and the sub-select
  // sources; level 0.
  void Reset();
  void SetReceiver(NxAllSet* extent);
  void SetReceiver(NxBasicContainer* container, const NxClassId& classId);

  // By class id at the current level.
  NxAllSet* FindAllSet(const NxClassId& id);
  NxObjectSet* FindObjectSet(const NxClassId& id);
  NxOnDemandSet* FindOnDemandSet(const NxClassId& id);
  NxBasicContainer* FindContainer(const NxClassId& id);
  // The caller's result container when given, else FindContainer.
  NxBasicContainer* GetContainer(const NxClassId& id);
  // The extent, else the on-demand set, else the object set.
  NxObjectSet* GetSet(const NxClassId& id);
  void MarkAllSet(const NxClassId& id, i16 flag);
  void MarkObjectSet(const NxClassId& id, i16 flag);
  void MarkOnDemandSet(const NxClassId& id, i16 flag);
  void MarkContainer(const NxClassId& id, i16 flag);

  NxQuery* FindQuery(NxSymbol* symbol, int& err);
  NxQuery* FindAndMarkQuery(NxSymbol* symbol, int& err);
  int CreateQuery(NxSymbol* symbol);

  int StackValue(NxSymbol* symbol);
  int StackCmpOp(u16 op);
  int StackBoolOp(u8 op, NxSymbol* symbol);
  int PutBoolOp(NxSymbol* symbol);
  int SetConditionFromStack();
  // A new buffer (the caller's, freed with delete[]) holding the value
  // read as srcType in the memory form of dstType; none when both types
  // are equal.
  static int ConvertValue(u8 srcType, u8 dstType, const void* value, char*& buffer, u32& length);

  int PutQueryCondition(NxSymbol* owner, NxSymbol* member, int fullText);
  int PutSubQuery(NxSymbol* owner, NxSymbol* member, NxSymbol* inner);
  int PutSortQuery(NxSymbol* owner, NxSymbol* member, NxSortOp direction);

  int CreateAllSet(NxOqlType* type);
  int CreateResultSet(NxOqlType* type);
  int CreateOnDemandSet(NxOqlType* type);
  int CreateObjectSet(NxOqlType* type);
  int CreateBasicContainer(NxOqlType* type);
  int CreateResultSet(const NxString& name, NxBasicContainer* container);
  int SubSelectFrom(NxOqlHandle* handle);

  NxQuery* FindRunQuery(NxSymbol* symbol, int& err, i16 markTaken);
  int RunQuery(NxSymbol* symbol);
  static int QueryTypeIsCompatibleToExtentType(NxMetaClass* a, NxMetaClass* b);

  NxBase* base;
  NxOqlTypeSys* typeSys;
  NxOqlErrorMgr* errors;
  NxValueStack values;
  NxCmpOpStack cmpOps;
  VList boolOps;  // NxQCondBoolOp, in the order stacked
  NxAllSet* receiverExtent = nullptr;
  NxBasicContainer* receiverContainer = nullptr;
  NxClassId receiverClass;
  NxBasicContainer* resultContainer = nullptr;  // the caller's
  i32 resultType = NxOQL_ONDEMAND_SET;
  NxQueryList queries;
  NxQCList extents;
  NxQCList objectSets;
  NxQCList onDemandSets;
  NxQCList containers;
  NxObjectSet* subSelectObjectSet = nullptr;
  NxOnDemandSet* subSelectOnDemandSet = nullptr;
  NxOqlHandle* resultHandle = nullptr;
  i16 level = 0;
  NxDynamicReg reg;
  u32 count = 1;
  u16 countOp = 5;

 private:
  // Records code (with its text when given) and answers it.
  int Fail(int code, const char* text = nullptr);
  int Fail(int code, const NxString& text);
  // The class of a symbol: the base class of its saved type, else of its
  // type; null when it is no class.
  static NxOqlType* ClassTypeOf(const NxSymbol* symbol);
  // The declaring class and index of a member of the owner's class.
  int MemberOf(NxSymbol* owner, NxSymbol* member, NxClassId& cid, int& index, NxOqlType*& type);
  // CreateResultSet(name) unless the set exists; a failure is recorded
  // with its text.
  int MakeResultSet(bool exists, const NxString& name, const char* failure);
  // The description of a container result: for the caller's container, or
  // for a container of references to the class.
  int ContainerDesc(const NxString& className, NxBasicContainer* container,
                    NxMetaPersContainer*& out);
  void ClearSubSelect();
  void DropPendingHandles();
  // The handle is no longer the creator's to destroy.
  void ForgetPending(NxOqlHandle* handle);
  void SetResultHandle(NxOqlHandle* handle, bool pending);

  // Handles made here that the caller has not received through a run.
  std::vector<NxOqlHandle*> pendingHandles_;
  // The sub-select sources the creator destroys.
  bool subSelectObjectOwned_ = false;
  bool subSelectOnDemandOwned_ = false;
};

#endif  // NX_OQL_NXQCREATOR_H_
