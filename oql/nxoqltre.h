// The syntax tree of one OQL text: nodes of 105 kinds, each with a symbol of
// the tree's symbol table that carries the node's name, OQL type and value.
// The scanner and the parser build it through CheckAndMakeNode, the path
// builders and MakeLeaf while they read the text; the analyser walks the
// finished tree.
//
// The tree owns its nodes (through its node table, not through the parents)
// and its symbol table; it borrows the type system and the error list.
// Not thread-safe: a tree belongs to one query object.
#ifndef NX_OQL_NXOQLTRE_H_
#define NX_OQL_NXOQLTRE_H_

#include <string>
#include <vector>

#include "inc/nxexport.h"
#include "inc/nxstring.h"
#include "oql/oqlvlist.h"
#include "sys/nxplatform.h"

class NxBase;
class NxClassDict;
class NxOqlConsole;
class NxOqlErrorMgr;
class NxOqlType;
class NxOqlTypeSys;
class NxSymTab;
class NxSymbol;
class NxTypeMgr;

// The node kinds (their printed names are NxOqlTreeNodeNames).
enum NxOqlNodeKind : i32 {
  OQL_none = 0, OQL_abs, OQL_actual_parameters, OQL_all, OQL_and, OQL_any, OQL_argument,
  OQL_array, OQL_arrayrange, OQL_avg, OQL_bag, OQL_cast, OQL_o_char, OQL_compare_params,
  OQL_count, OQL_create_arg, OQL_create, OQL_create_no_arg, OQL_define, OQL_dereference,
  OQL_diff, OQL_distinct, OQL_div, OQL_dsf, OQL_dsfg, OQL_dsfw, OQL_dsfwg, OQL_element,
  OQL_empty_array, OQL_empty_bag, OQL_empty_list, OQL_empty_set, OQL_empty_query,
  OQL_equal_ft, OQL_equal, OQL_except, OQL_exists, OQL_define_extent, OQL_false,
  OQL_field_decl, OQL_fields, OQL_first, OQL_flatten, OQL_o_float, OQL_forall, OQL_from,
  OQL_greater_equal, OQL_group_having_sort, OQL_group_having, OQL_group_sort, OQL_group,
  OQL_greater_then, OQL_having, OQL_having_sort, OQL_unused_54, OQL_id, OQL_in, OQL_o_4b,
  OQL_intersect, OQL_ith, OQL_last, OQL_less_equal, OQL_like, OQL_list, OQL_listoset,
  OQL_listrange, OQL_less_then, OQL_max, OQL_method_call, OQL_min, OQL_minus, OQL_mod,
  OQL_mult, OQL_nil, OQL_not_like, OQL_not, OQL_or, OQL_path_expr, OQL_path, OQL_plus,
  OQL_projections, OQL_projection_alias, OQL_paren_list, OQL_query_prog, OQL_set, OQL_sf,
  OQL_sfg, OQL_sfw, OQL_sfwg, OQL_some, OQL_sort, OQL_sortAsc, OQL_sortDesc, OQL_string,
  OQL_struct, OQL_sublist, OQL_sum, OQL_this, OQL_true, OQL_tuple_obj, OQL_unary_minus,
  OQL_unary_plus, OQL_union, OQL_unique, OQL_variable_decl,
};
inline constexpr int kOqlNodeKindCount = 105;

// The printed name and the error phrase of a kind; empty above 104.
NX_EXPORT const char* NxOqlTreeNodeName(int kind);
NX_EXPORT const char* NxOqlErrorPhrase(int kind);

class NX_EXPORT NxOqlTreeNode : public VListObj {
 public:
  NxOqlTreeNode(int k, NxSymbol* s) : kind(k), symbol(s) {}
  ~NxOqlTreeNode() override;

  // Unlinks every son (destroying it first when recursive), then destroys
  // this node when self is set.
  void Delete(u8 self, u8 recursive);
  // Mirrors a comparison kind (>= and <=, > and < swap); answers it.
  static int TurnCompOp(int& k);
  static int MustTurn(int k);
  int MustTurn() const { return MustTurn(kind); }
  int IsSelect() const;
  int IsGroupHavingSort() const;
  // Applies this option list to a comparison of kind k; answers the kind
  // to use (equal_ft for FT), the option bits collect in `options`.
  int CnvParam2CompOp(int k);

  NxOqlTreeNode* Son(int i) { return static_cast<NxOqlTreeNode*>(sons.Get(i, VLIST_FRONT)); }
  int SonCount() const { return sons.count; }

  NxOqlTreeNode* parent = nullptr;
  VList sons;  // does not own them
  i32 kind;
  NxSymbol* symbol;  // owned by the symbol table
  i32 whereState = 0;
  NxSymbol* querySymbol = nullptr;
  i16 operandFlag = 0;
  i16 options = 0;
};

class NX_EXPORT NxOqlTree {
 public:
  NxOqlTree(const NxBase* base, const NxOqlTypeSys* ts, NxOqlErrorMgr* errorMgr);
  NxOqlTree(const NxOqlTree&) = delete;
  NxOqlTree& operator=(const NxOqlTree&) = delete;
  virtual ~NxOqlTree();

  void Clear();
  // 0, or ERR_OQL_FATAL for a null node.
  int Insert(NxOqlTreeNode* node);
  NxOqlTreeNode* AddLeftSon(NxOqlTreeNode* parent, NxOqlTreeNode* son);
  NxOqlTreeNode* AddRightSon(NxOqlTreeNode* parent, NxOqlTreeNode* son);
  NxOqlTreeNode* MakeNode(int kind, NxSymbol* s, NxOqlTreeNode* a, NxOqlTreeNode* b,
                          NxOqlTreeNode* c, NxOqlTreeNode* d);
  NxOqlTreeNode* MakeNode(int kind, const NxOqlType* t, NxOqlTreeNode* a, NxOqlTreeNode* b,
                          NxOqlTreeNode* c, NxOqlTreeNode* d);
  NxOqlTreeNode* MakeLeaf(int kind, const char* text, const NxOqlType* t);
  NxSymbol* MakeClass(const char* name, NxOqlType** out, const char* mappingKey);
  int SetReceiverType(const char* name);
  NxOqlType* GetReceiverType() const { return receiverType; }
  NxOqlTreeNode* CheckAndMakeNode(int kind, NxOqlTreeNode* a, NxOqlTreeNode* b = nullptr,
                                  NxOqlTreeNode* c = nullptr, NxOqlTreeNode* d = nullptr);
  NxOqlType* CheckType(int& kind, NxOqlTreeNode* a, NxOqlTreeNode* b = nullptr,
                       NxOqlTreeNode* c = nullptr, NxOqlTreeNode* d = nullptr);
  NxOqlTreeNode* BuildPathExprNode(int kind, NxOqlTreeNode* head, NxOqlTreeNode* member);
  NxSymbol* BuildPathExpr(NxOqlTreeNode*& head, NxOqlTreeNode*& member);
  NxOqlTreeNode* AddPathExprElement(NxOqlTreeNode* path, NxOqlTreeNode* member);
  NxOqlTreeNode* FlattenCastNode(NxOqlTreeNode* cast);
  int CheckFindExtent(NxOqlTreeNode* node);
  NxOqlTreeNode* BuildPossibleExtent(NxOqlTreeNode* variable, NxOqlTreeNode* collection);
  int GetNodeMemberType(NxOqlTreeNode* node);
  NxOqlType* ReconstructType(NxOqlTreeNode* node);
  int CheckInTypeMgr(NxString& name, NxOqlType*& out);
  // Literal conversion: a text read into a value of the type (0), nothing
  // to convert (1), or a text in no format of the type (-1, recorded).
  int CreateValueFromStr(NxString& text, NxOqlTreeNode* node, NxOqlType* type,
                         u16 firstFormatOnly);
  // A string literal compared with a system value gets a value of that type.
  int CnvNxString2StructTyp(NxOqlTreeNode* a, NxOqlTreeNode* b);
  // A constructor call compared with a value becomes a value: 0, 1 when it
  // does not apply, -1 after a wrong number of arguments.
  int CnvParams2StructTyp(NxOqlTreeNode* a, NxOqlTreeNode* b);
  void PrintOn(NxOqlConsole& console) const;

  // The built-in type with this typeId.
  NxOqlType* Builtin(int id) const;

  i16 multibyteMode = 0;
  u8 codeSet = 0;
  u8 language = 0;
  u32 nodeCounter = 0;
  NxOqlTreeNode* root = nullptr;
  NxOqlTreeNode* lastInserted = nullptr;
  std::vector<NxOqlTreeNode*> nodeTable;  // every node since the last Clear
  i16 typeErrorSeen = 0;
  u32 fatalTypeError = 0;
  NxOqlType* receiverType = nullptr;
  NxSymTab* symbolTable;  // owned
  NxClassDict* dictionary = nullptr;  // the base's; null: no name is a class
  NxOqlTypeSys* typeSystem;
  NxOqlErrorMgr* errors;
  NxTypeMgr* typeManager = nullptr;
  NxOqlTreeNode* starLeaf = nullptr;
  NxOqlConsole* console = nullptr;
  u32 debugFlags = 0;

 private:
  void AddNode(NxOqlTreeNode* node);
  void RecordError(int code, const char* text);
  void SetTypeError(bool fatal);
  // The error report of a failed rule: typeerror and the two marks.
  NxOqlType* TypeError(int kind, const std::string& detail, bool fatal, int code = 0);
  // A node marked failed without a message.
  void MarkFailed(NxOqlTreeNode* node);
  NxOqlType* CheckComparison(int& kind, NxOqlTreeNode* a, NxOqlTreeNode* b, NxOqlTreeNode* c);
  NxOqlType* UnknownMember(int kind, const NxOqlTreeNode* member);
  NxOqlType* CheckVariableDecl(int kind, NxOqlTreeNode* a, NxOqlTreeNode* b);
  NxOqlType* CheckIn(int kind, NxOqlTreeNode* a, NxOqlTreeNode* b);
  NxOqlType* CheckSort(int kind, NxOqlTreeNode* a);
  NxOqlType* CheckCast(int kind, NxOqlTreeNode* a, NxOqlTreeNode* b);
  NxOqlType* CheckDefineExtent(int kind, NxOqlTreeNode* a, NxOqlTreeNode* b, NxOqlTreeNode* c);
  // Gives the value operand of a comparison with nil the null value of t.
  void MakeNullValue(NxOqlTreeNode* value, NxOqlType* t);
  void PrintNode(NxOqlConsole& console, const NxOqlTreeNode* node, int indent) const;
  void ReplaceCastSymbol(NxOqlTreeNode* x, NxOqlType* k, const char* classTag);
};

NX_EXPORT NxOqlConsole& operator<<(NxOqlConsole& console, const NxOqlTree& tree);

#endif  // NX_OQL_NXOQLTRE_H_
