// NxOqlAnalyser: walks the typed syntax tree of one OQL program and turns
// it into kernel queries through the query creator. Every node kind has a
// handler (or none: the kind is refused); each handler looks at the
// handling mode to decide what its node means now (a value, a condition
// to put into a query, the range variable to run, a declaration, ...).
// Constant parts of a condition are folded in a level pass before any
// query is built; the where-condition is rearranged by range variable
// (NxOqlTreeOrganizer) so that conditions on variables declared over
// paths end up in sub-queries of the outer variable's query.
//
// Chains of one boolean operator are walked without recursion; every
// other nesting (sub-statements, mixed boolean operators, operands) counts
// against a depth limit and fails with ERR_OQL_FATAL past it, so that any
// text the parser accepts is analysed on a kernel thread's stack.
//
// Owns its query creator, calculator and association list; borrows the
// base, tree, type system and error list. Not thread-safe: an analyser
// belongs to one OQL processor and one thread at a time.
#ifndef NX_OQL_NXANALYSER_H_
#define NX_OQL_NXANALYSER_H_

#include <vector>

#include "inc/nxemboql.h"
#include "inc/nxexport.h"
#include "inc/nxmemberaccessor.h"
#include "inc/nxobjid.h"
#include "oql/nxqcreator.h"
#include "oql/oqlcalc.h"
#include "sys/nxplatform.h"

class NxAllSet;
class NxBase;
class NxBasicContainer;
class NxMetaType;
class NxObject;
class NxObjectSet;
class NxOnDemandSet;
class NxOqlErrorMgr;
class NxOqlBaseTypeHandle;
class NxOqlHandle;
class NxOqlTree;
class NxOqlTreeNode;
class NxOqlTypeSys;
class NxQuery;
class NxString;
class NxSymbol;
class NxSymbolAssoc;
class NxSymbolAssocList;

// The handling modes.
enum NxOqlAnalyserMode : u32 {
  NxOQL_MODE_EVALUATE = 0,
  NxOQL_MODE_CONDITION = 1,
  NxOQL_MODE_QUERY_LOOKUP = 2,
  NxOQL_MODE_EXTRACTION = 3,
  NxOQL_MODE_DECLARATION = 4,
  NxOQL_MODE_FULLTEXT = 6,
  NxOQL_MODE_LEVEL_PASS = 7,
  NxOQL_MODE_EXTENT_DEFINITION = 8,
};

// The condition states of a statement node (whereState).
inline constexpr i32 kOqlWhereUnset = 0;
inline constexpr i32 kOqlWhereCondition = 1;
inline constexpr i32 kOqlWhereFalse = 2;
inline constexpr i32 kOqlWhereTrue = 3;

// The process-wide comparison flag: -1 until the first comparison of the
// process, then 16 when "oqlODMG12" is 0 or absent and 0 when it is set
// (read once; never changes afterwards).
NX_EXPORT int NxOqlComparisonFlag();

class NX_EXPORT NxOqlAnalyser {
 public:
  using Handler = int (NxOqlAnalyser::*)(NxOqlHandle*& handle);
  static constexpr int kHandlerCount = 105;
  // Nested handler calls (and nested organizers) allowed below one Run.
  static constexpr i32 kMaxNesting = 256;

  NxOqlAnalyser(NxBase* db, NxOqlTree* syntaxTree, NxOqlTypeSys* types, NxOqlErrorMgr* errorMgr,
                u16 run);
  NxOqlAnalyser(const NxOqlAnalyser&) = delete;
  NxOqlAnalyser& operator=(const NxOqlAnalyser&) = delete;
  virtual ~NxOqlAnalyser();

  void AssignOqlTree(NxOqlTree* syntaxTree);
  void SetResultType(NxOqlResultType type);
  void Reset();
  int Run(NxOqlHandle*& handle, NxMetaType* receiverClass);
  int Run(NxOqlHandle*& handle, NxAllSet* receiver, NxBasicContainer* result);
  int Run(NxOqlHandle*& handle, NxBasicContainer* receiver, const NxClassId& classId,
          NxBasicContainer* result);

  // Dispatch and the handlers of the table.
  int HandleNode(NxOqlHandle*& handle, NxOqlTreeNode* node);
  int HandleQueryProg(NxOqlHandle*& handle);
  int HandleFrom(NxOqlHandle*& handle);
  int HandleVariableDecl(NxOqlHandle*& handle);
  int HandleSelectFromWhere(NxOqlHandle*& handle);
  int HandleID(NxOqlHandle*& handle);
  int HandlePathExpr(NxOqlHandle*& handle);
  int HandleSort(NxOqlHandle*& handle);
  int HandleSortMember(NxOqlHandle*& handle);
  int HandleBaseType(NxOqlHandle*& handle);
  int HandleComparison(NxOqlHandle*& handle);
  int HandleBoolExpr(NxOqlHandle*& handle);
  int HandleArithmeticExpr(NxOqlHandle*& handle);
  int HandleCount(NxOqlHandle*& handle);
  int HandleElement(NxOqlHandle*& handle);
  int HandleCreate(NxOqlHandle*& handle);
  int HandleExists(NxOqlHandle*& handle);
  int HandleIn(NxOqlHandle*& handle);
  int HandleDefine(NxOqlHandle*& handle);
  // The empty statement after the last definition: nothing.
  int HandleEmpty(NxOqlHandle*& handle);
  int HandleExtent(NxOqlHandle*& handle);
  int HandleForAll(NxOqlHandle*& handle);
  // The statement inside exists and for all: its declaration, the level
  // pass and reorganisation of its condition on the first visit, the
  // condition put into the queries on the second. A constant condition
  // comes back as a boolean handle.
  int DoAsSelectFromWhere(NxOqlHandle*& handle, u16& queryMade);

  // Member projection: the values of the path's last member for every
  // element of the result in handle, which the projection set replaces;
  // WRN_OQL_NULL_REF_IN_PROJECTION when a null reference on the way left
  // elements without a value.
  int ExtractMember(NxOqlTreeNode* node, NxOqlHandle*& handle);
  // The member's value for one object (none: a typed empty value) as a
  // handle; the warning for a null reference on the way. loaded: the
  // object the value lives in, the caller's to forget after use.
  int AccessMember(NxOqlHandle* object, std::vector<NxMemberAccessor>& accessors, int count,
                   NxOqlHandle*& out, NxObject*& loaded);
  // One accessor per member of the path, each over the class before it.
  int CreateAccessor(NxOqlTreeNode* node, std::vector<NxMemberAccessor>& accessors, int count);

  int IdInFromNode(NxOqlHandle*& handle, int extentDefinition);
  int HandleReplacedSymbols(NxSymbol* symbol, NxOqlHandle*& handle);
  int FindQueryToRun(NxSymbol* symbol);
  int CheckRunQuery(int constant);
  int RunQuery(NxOqlHandle*& handle);
  void SetQuery2Null();
  i32 GetQueryLevel(NxSymbol* symbol);
  static int OqlHandleToBool(NxOqlHandle*& handle);

  // Path conditions, sub-query linking and sorting.
  int BuildQuery();
  int PutMemberCondition(NxOqlTreeNode*& node, NxSymbol*& symbol);
  int PutSubQueryCondition(NxOqlTreeNode*& node, NxSymbol*& symbol);
  int PutIdAsQueryCondition(NxOqlHandle*& handle);
  int ItIsLastQuery(NxOqlTreeNode* node, int n);
  int BuildSortQuery();
  int IsSym2FromSym1(NxSymbol* a, NxSymbol* b);
  NxSymbol* GetCommonParentSymbol(NxSymbol* a, NxSymbol* b);

  // The range variable the projection node stands for: the node's symbol
  // for an identifier, else its first son's; null without a projection.
  NxSymbol* ProjectionSymbol() const;
  // The association of a symbol (or of its source), null when none.
  NxSymbolAssoc* AssocOf(NxSymbol* symbol) const;
  // The symbol a node of an association stands for: a path's root.
  static NxSymbol* RootOf(NxOqlTreeNode* node);
  static const char* TagOf(const NxSymbol* symbol);

  // Writes a level into the symbol and every source symbol behind it.
  static void SetLevel(NxSymbol* symbol, i32 level);
  // The symbol a comparison of symbols compares: its source when it has one.
  static NxSymbol* Source(NxSymbol* symbol);
  static bool SameSymbol(NxSymbol* a, NxSymbol* b);
  // Records code with text and answers code.
  int Fail(int code, const char* text);
  int Fail(int code, const NxString& text);

  NxBase* base;
  NxOqlTree* tree;
  NxOqlTypeSys* typeSys;
  NxOqlErrorMgr* errors;
  NxQueryCreator creator;
  NxOqlCalculator calculator;
  u32 mode = NxOQL_MODE_EVALUATE;
  NxSymbol* queryToRun = nullptr;
  NxOqlTreeNode* current = nullptr;
  i32 depth = 0;
  NxQuery* runQuery = nullptr;
  u16 runFlag;
  NxSymbolAssocList* assocs;
  NxSymbol* currentQuery = nullptr;
  Handler handlers[kHandlerCount] = {};
  // Handler calls and organizers in progress.
  i32 nesting = 0;

 private:
  // What a nested statement changes and gives back when it ends: the
  // query to run, the projection node, the creator's sub-select sources,
  // the associations (a copy while it runs), the mode and currentQuery.
  struct StatementScope {
    NxSymbol* queryToRun;
    NxOqlTreeNode* projection;
    NxObjectSet* subSelectObjects;
    NxOnDemandSet* subSelectRefs;
    NxSymbolAssocList* assocs;
    u32 mode;
    NxSymbol* currentQuery;
  };
  StatementScope EnterStatement(NxOqlTreeNode* projection);
  void LeaveStatement(const StatementScope& scope);
  void LoadMethods();
  // The class description of an id in the base's dictionary, or null.
  NxMetaType* ClassDesc(const NxClassId& id) const;
  int Refuse(NxOqlTreeNode* node);
  // The level pass over a condition: state 1, 2 or 3, or a failure.
  int LevelPass(NxOqlTreeNode* condition, i32& state);
  // A where or filter condition put into the queries (step "state 1").
  int PutCondition(NxOqlTreeNode* condition, NxSymbol* querySymbol);
  // Running a statement's chosen query.
  int RunChosenQuery(NxOqlHandle*& handle, NxSymbol* querySymbol, int constant);
  // HandleBoolExpr for a chain of one operator, walked with a stack.
  int BoolLevelPass(NxOqlHandle*& handle, NxOqlTreeNode* top);
  int BoolCondition(NxOqlTreeNode* top);
  int FoldBool(NxOqlTreeNode* node, NxOqlHandle*& left, NxOqlHandle*& right,
               NxOqlHandle*& result);
  // The association chain in a later pass of PutSubQueryCondition.
  int LinkSteps(NxOqlTreeNode* path, int steps, NxSymbol* inner);
  int SortSteps(NxOqlTreeNode* path, int steps, NxSymbol* previous, int direction, bool first);
  // The folded value of a node as a boolean handle named name, or null.
  NxOqlHandle* FoldedBool(NxOqlTreeNode* node, const char* name);
  void StoreBool(NxOqlTreeNode* node, bool value);
  // A handle owning a copy of the node's folded value (of the symbol's
  // type), or null.
  NxOqlHandle* ValueHandle(NxOqlTreeNode* node, const char* name);
  // Folds a number into the node's symbol; the symbol's type follows the
  // value's (double, NxInt64, long or int).
  int StoreValue(NxOqlTreeNode* node, const NxOqlBaseTypeHandle* value);
  int StackIfOperand(NxOqlTreeNode* node);
  // exists (all false) and for all.
  int HandleQuantifier(NxOqlHandle*& handle, bool all);
  // for all over a query of its own: truth 1 when the result holds every
  // object of the variable's extent at this level; ERR_OQL_FORALL without
  // one.
  int ForAllCount(NxOqlTreeNode* node, NxOqlHandle* result, int& truth);
};

#endif  // NX_OQL_NXANALYSER_H_
