// The analyser: dispatch, the entry points, select statements, range
// variables and their declarations, identifiers and paths by mode, and
// the running of the chosen query.
#include <string>

#include "inc/nxallset.h"
#include "inc/nxbase.h"
#include "inc/nxbasiccontainer.h"
#include "inc/nxclassbyname.h"
#include "inc/nxmetatype.h"
#include "inc/nxmetatypehandle.h"
#include "inc/nxoqlerr.h"
#include "inc/nxquery.h"
#include "oql/nxanalyser.h"
#include "oql/nxoqltre.h"
#include "oql/nxoqltyp.h"
#include "oql/nxsymtab.h"
#include "oql/oqlerror.h"
#include "oql/oqlhandle.h"
#include "oql/oqltreeorg.h"

namespace {

// Walks a parsed OQL tree and turns it into a query that is either run at once or left for the
// caller to take. Run treats the text as a program of statements or as a filter condition over a
// receiver's class, and HandleNode sends each node to a handler chosen by its kind. The same
// handlers visit a subtree several times, and the shared mode decides what a visit does: set
// levels, declare a source, build conditions, look up the query or extract the result.
// Declarations fill an association list that leads from a range variable back to the variable it
// is drawn from; levels and the query to run are derived from it. Conditions must be levelled and
// reorganised before they are put into the query, and the query must be looked up before it is
// checked and run. Handlers share state through members, so whoever changes the mode, current
// query or list has to put it back.
bool IsDistinct(int kind) {
  return kind == OQL_dsf || kind == OQL_dsfg || kind == OQL_dsfw || kind == OQL_dsfwg;
}

}  // namespace

// ---- Construction and the entry points -------------------------------------

NxOqlAnalyser::NxOqlAnalyser(NxBase* db, NxOqlTree* syntaxTree, NxOqlTypeSys* types,
                             NxOqlErrorMgr* errorMgr, u16 run)
    : base(db),
      tree(syntaxTree),
      typeSys(types),
      errors(errorMgr),
      creator(db, types, errorMgr),
      calculator(db),
      runFlag(run),
      assocs(new NxSymbolAssocList()) {
  // A null tree is accepted here; Run later answers it with a syntax error, because it finds no
  // statement.
  if (tree != nullptr) current = tree->root;
  LoadMethods();
}

// Only the association list is deleted here. It must be the outermost list by then, which holds
// because LeaveStatement deletes each statement's copy and puts back the one before it.
NxOqlAnalyser::~NxOqlAnalyser() { delete assocs; }

// Fills the dispatch table that HandleNode indexes by node kind. A new node kind needs a row here,
// otherwise HandleNode finds no handler for it and refuses the node as not supported.
void NxOqlAnalyser::LoadMethods() {
  struct Row {
    int kind;
    Handler handler;
  };
  static const Row kRows[] = {
      {OQL_sf, &NxOqlAnalyser::HandleSelectFromWhere},
      {OQL_sfg, &NxOqlAnalyser::HandleSelectFromWhere},
      {OQL_sfw, &NxOqlAnalyser::HandleSelectFromWhere},
      {OQL_sfwg, &NxOqlAnalyser::HandleSelectFromWhere},
      {OQL_dsf, &NxOqlAnalyser::HandleSelectFromWhere},
      {OQL_dsfg, &NxOqlAnalyser::HandleSelectFromWhere},
      {OQL_dsfw, &NxOqlAnalyser::HandleSelectFromWhere},
      {OQL_dsfwg, &NxOqlAnalyser::HandleSelectFromWhere},
      {OQL_from, &NxOqlAnalyser::HandleFrom},
      {OQL_variable_decl, &NxOqlAnalyser::HandleVariableDecl},
      {OQL_id, &NxOqlAnalyser::HandleID},
      {OQL_path_expr, &NxOqlAnalyser::HandlePathExpr},
      {OQL_query_prog, &NxOqlAnalyser::HandleQueryProg},
      {OQL_sort, &NxOqlAnalyser::HandleSort},
      {OQL_sortAsc, &NxOqlAnalyser::HandleSortMember},
      {OQL_sortDesc, &NxOqlAnalyser::HandleSortMember},
      {OQL_o_4b, &NxOqlAnalyser::HandleBaseType},
      {OQL_o_float, &NxOqlAnalyser::HandleBaseType},
      {OQL_o_char, &NxOqlAnalyser::HandleBaseType},
      {OQL_string, &NxOqlAnalyser::HandleBaseType},
      {OQL_true, &NxOqlAnalyser::HandleBaseType},
      {OQL_false, &NxOqlAnalyser::HandleBaseType},
      {OQL_equal, &NxOqlAnalyser::HandleComparison},
      {OQL_equal_ft, &NxOqlAnalyser::HandleComparison},
      {OQL_diff, &NxOqlAnalyser::HandleComparison},
      {OQL_less_then, &NxOqlAnalyser::HandleComparison},
      {OQL_less_equal, &NxOqlAnalyser::HandleComparison},
      {OQL_greater_then, &NxOqlAnalyser::HandleComparison},
      {OQL_greater_equal, &NxOqlAnalyser::HandleComparison},
      {OQL_like, &NxOqlAnalyser::HandleComparison},
      {OQL_not_like, &NxOqlAnalyser::HandleComparison},
      {OQL_and, &NxOqlAnalyser::HandleBoolExpr},
      {OQL_or, &NxOqlAnalyser::HandleBoolExpr},
      {OQL_not, &NxOqlAnalyser::HandleBoolExpr},
      {OQL_plus, &NxOqlAnalyser::HandleArithmeticExpr},
      {OQL_minus, &NxOqlAnalyser::HandleArithmeticExpr},
      {OQL_mult, &NxOqlAnalyser::HandleArithmeticExpr},
      {OQL_div, &NxOqlAnalyser::HandleArithmeticExpr},
      {OQL_mod, &NxOqlAnalyser::HandleArithmeticExpr},
      {OQL_unary_plus, &NxOqlAnalyser::HandleArithmeticExpr},
      {OQL_unary_minus, &NxOqlAnalyser::HandleArithmeticExpr},
      {OQL_count, &NxOqlAnalyser::HandleCount},
      {OQL_element, &NxOqlAnalyser::HandleElement},
      {OQL_create, &NxOqlAnalyser::HandleCreate},
      {OQL_exists, &NxOqlAnalyser::HandleExists},
      {OQL_forall, &NxOqlAnalyser::HandleForAll},
      {OQL_in, &NxOqlAnalyser::HandleIn},
      {OQL_define, &NxOqlAnalyser::HandleDefine},
      {OQL_empty_query, &NxOqlAnalyser::HandleEmpty},
      {OQL_define_extent, &NxOqlAnalyser::HandleExtent},
  };
  // The kind is used as an index without a check, so each kind listed above has to be below
  // kHandlerCount.
  for (const Row& r : kRows) handlers[r.kind] = r.handler;
}

// Changes only the tree and the current node. Query, associations, mode and depth of an earlier
// analysis stay until Reset is called.
void NxOqlAnalyser::AssignOqlTree(NxOqlTree* syntaxTree) {
  tree = syntaxTree;
  current = tree != nullptr ? tree->root : nullptr;
}

void NxOqlAnalyser::SetResultType(NxOqlResultType type) { creator.resultType = type; }

// Brings the analyser back to the state before a Run. The query pointers are only dropped, not
// deleted here. The tree, the current node and runFlag are kept, so the same tree can be analysed
// again.
void NxOqlAnalyser::Reset() {
  creator.Reset();
  assocs->Clear(1);
  currentQuery = nullptr;
  queryToRun = nullptr;
  runQuery = nullptr;
  depth = 0;
  nesting = 0;
  mode = NxOQL_MODE_EVALUATE;
}

int NxOqlAnalyser::Fail(int code, const char* text) { return Fail(code, NxString(text)); }

// Records the error and gives the code back, so that a caller can write "return Fail(...)".
// Callers on the way out often call it again with their own text, so one failure leaves a trail of
// entries from the innermost cause to the outermost step. Without an error manager only the code
// is passed on.
int NxOqlAnalyser::Fail(int code, const NxString& text) {
  if (errors != nullptr) errors->AddError(code, text);
  return code;
}

// A missing database, a missing dictionary and a failed lookup all give null, without an error
// entry. The shared Run reads a null class as "no filter" and handles the text as statements.
NxMetaType* NxOqlAnalyser::ClassDesc(const NxClassId& id) const {
  NxClassDict* dict = base != nullptr ? base->GetDictionary() : nullptr;
  NxMetaType* desc = nullptr;
  if (dict == nullptr || dict->Get(&desc, id) < 0) return nullptr;
  return desc;
}

int NxOqlAnalyser::Run(NxOqlHandle*& handle, NxAllSet* receiver, NxBasicContainer* result) {
  // The receiver and the result container have to be in the creator before the shared Run starts,
  // since that one tests the creator's receiver fields and passes the container on.
  creator.SetReceiver(receiver);
  creator.resultContainer = result;
  return Run(handle, receiver != nullptr ? ClassDesc(receiver->GetDescId()) : nullptr);
}

int NxOqlAnalyser::Run(NxOqlHandle*& handle, NxBasicContainer* receiver, const NxClassId& classId,
                       NxBasicContainer* result) {
  creator.SetReceiver(receiver, classId);
  creator.resultContainer = result;
  // No receiver and a class id of 0/0 means a plain statement, so no class is looked up. An id
  // such as class number 5 with version 0 does not match this test and goes through the
  // dictionary.
  if (receiver == nullptr && classId.classNumber == 0 && classId.version == 0) {
    return Run(handle, static_cast<NxMetaType*>(nullptr));
  }
  return Run(handle, ClassDesc(classId));
}

// The filter branch does for a bare condition what HandleSelectFromWhere does for a select: level
// pass, reorganisation, order by, condition, lookup, run. The root's first son is the condition
// and the second, if present, the order by clause.
int NxOqlAnalyser::Run(NxOqlHandle*& handle, NxMetaType* receiverClass) {
  NxOqlTreeNode* root = tree != nullptr ? tree->root : nullptr;
  NxOqlTreeNode* statement = root != nullptr ? root->Son(0) : nullptr;
  if (statement == nullptr) return Fail(ERR_OQL_SYNTAX_ERROR, "empty OQL string not supported");
  // A program that defines names first is statements, not a filter.
  if (receiverClass == nullptr || statement->IsSelect() != 0 || statement->kind == OQL_count ||
      statement->kind == OQL_define || statement->kind == OQL_define_extent) {
    return HandleNode(handle, root);
  }

  // A filter condition over the receiver's class; the candidate is `this`.
  // Run without a receiver, it runs over the class's extent.
  if (runFlag == 1 && creator.receiverExtent == nullptr && creator.receiverContainer == nullptr &&
      tree->GetReceiverType() != nullptr) {
    // Reached only when the query is really run and the caller gave neither an extent nor a
    // container; a generate-only analysis needs no objects to run over.
    const int made = creator.CreateAllSet(tree->GetReceiverType());
    if (made < 0) return Fail(made, "making the extent of the filter's class");
  }
  // Its answer is not looked at: without a result set the run fails later.
  // Generating only, there is none to make, and asking would leave an error
  // in the list of a query that succeeds.
  if (creator.resultType != NxOQL_NO_RESULT) {
    (void)creator.CreateResultSet(receiverClass->GetTypeName(), creator.resultContainer);
  }
  NxOqlTreeNode* condition = root->Son(0);
  NxOqlTreeNode* trailing = root->Son(1);
  // A condition without the symbol `this` is refused even if it is constant, because there would
  // be no range variable to hang the query on.
  NxSymbol* self = tree->symbolTable->FindSymbol("this", 0);
  if (self == nullptr) {
    root->whereState = kOqlWhereTrue;
    return Fail(ERR_OQL_SYNTAX_ERROR, "The query string must contain 'this'");
  }
  // The made node stands in for the projection a select would have. HandleID and ProjectionSymbol
  // read it from starLeaf, so it must be set before the level pass.
  NxOqlTreeNode* selfNode = tree->MakeNode(OQL_id, self, nullptr, nullptr, nullptr, nullptr);
  if (selfNode == nullptr) return Fail(ERR_OQL_FATAL, "making the node of 'this'");
  tree->starLeaf = selfNode;
  // `this` is the outermost range variable, so it gets level 0; collections reached from it lie at
  // level 1 and deeper.
  SetLevel(self, 0);
  root->querySymbol = self;

  i32 state = kOqlWhereCondition;
  root->whereState = state;
  int rc = LevelPass(condition, state);
  if (rc < 0) return rc;
  root->whereState = state;
  // A condition that turned out constant has nothing to distribute over range variables; it only
  // travels on as the constant set below.
  if (state == kOqlWhereCondition) {
    SymList declarations;
    NxOqlTreeOrganizer organizer(this, &declarations);
    u16 changed = 0;
    rc = organizer.Perform(root, nullptr, condition, trailing, changed);
    if (rc < 0) return Fail(rc, "reorganising the filter condition");
  }
  // The level pass has put the earlier mode back, so the mode for building conditions is set here.
  // It is still set when Run returns; Reset changes it back.
  mode = NxOQL_MODE_CONDITION;
  if (trailing != nullptr) {
    if (trailing->IsGroupHavingSort() == 0) {
      return Fail(ERR_OQL_SYNTAX_ERROR, "a filter condition may only be followed by order by");
    }
    (void)creator.StackBoolOp(1, root->querySymbol);
    NxSymbol* saved = currentQuery;
    // The sort handlers find the query they belong to through currentQuery, so it points at the
    // query of `this` during the visit and is put back even if the visit fails.
    currentQuery = root->querySymbol;
    NxOqlHandle* h = nullptr;
    rc = HandleNode(h, trailing);
    delete h;
    currentQuery = saved;
    if (rc < 0) return rc;
  }
  // -1 stands for "not constant". CheckRunQuery makes the query constant only for 0 or 1, so a
  // true condition arrives there as 1 and a false one as 0.
  int constant = -1;
  if (state == kOqlWhereCondition) {
    rc = PutCondition(condition, root->querySymbol);
    if (rc < 0) return rc;
  } else {
    constant = state == kOqlWhereTrue ? 1 : 0;
  }
  // No lookup has been made for the filter yet, so a query already chosen here came from the
  // condition or the sort clause. A run is refused then, while generate-only mode ends with
  // success.
  if (queryToRun != nullptr) {
    return runFlag == 1 ? Fail(ERR_OQL_SYNTAX_ERROR,
                               "the filter condition chose a query to run of its own")
                        : 0;
  }
  // The order is fixed: the lookup sets queryToRun, the check makes sure a query exists for it and
  // sets the constant, and only then can it be run. Any code other than 0 ends the chain.
  rc = FindQueryToRun(root->querySymbol);
  if (rc == 0) rc = CheckRunQuery(constant);
  if (rc == 0) rc = RunQuery(handle);
  return rc;
}

// ---- Dispatch ----------------------------------------------------------------

int NxOqlAnalyser::Refuse(NxOqlTreeNode* node) {
  // The error text is the phrase for the node's kind, or the node's name if there is no phrase or
  // an empty one, so the message names the refused construct either way.
  const char* phrase = NxOqlErrorPhrase(node->kind);
  return Fail(ERR_OQL_NOT_SUPPORTED, phrase != nullptr && phrase[0] != '\0'
                                         ? phrase
                                         : NxOqlTreeNodeName(node->kind));
}

// Handlers take their node from `current` instead of a parameter. It is saved and put back around
// the call, so a handler that visits its sons finds its own node again afterwards.
int NxOqlAnalyser::HandleNode(NxOqlHandle*& handle, NxOqlTreeNode* node) {
  if (node == nullptr) return Fail(ERR_OQL_NODE_ZERO, "oql parsetree corrupted");
  // Bounds the recursion by a count, so a deeply nested statement ends with an error code rather
  // than using up the stack. The test comes before the increment, which keeps the counter balanced
  // on this return.
  if (nesting >= kMaxNesting) {
    return Fail(ERR_OQL_FATAL, "the OQL statement nests too deeply to be analysed");
  }
  ++nesting;
  NxOqlTreeNode* saved = current;
  current = node;
  const Handler h = node->kind >= 0 && node->kind < kHandlerCount ? handlers[node->kind] : nullptr;
  const int rc = h != nullptr ? (this->*h)(handle) : Refuse(node);
  current = saved;
  --nesting;
  return rc;
}

int NxOqlAnalyser::HandleQueryProg(NxOqlHandle*& handle) {
  NxOqlTreeNode* node = current;
  // Checks all sons before any is handled, so nothing has run when the program is refused. A sort
  // clause after a select, as in the sons [select, sort], is an error; [define, select] passes.
  bool select = false;
  for (int i = 0; i < node->SonCount(); ++i) {
    NxOqlTreeNode* child = node->Son(i);
    if (select && child->IsGroupHavingSort() != 0) {
      return Fail(ERR_OQL_SYNTAX_ERROR, "a clause stands apart from its select statement");
    }
    select = select || child->IsSelect() != 0;
  }
  int warning = 0;
  // The statements are handled in order and the last one's handle is the program's result. In
  // "define q as ...; q" the handle left by the define is deleted when the second statement is
  // done, even if that one yields none. If several statements warn, the last warning is returned.
  for (int i = 0; i < node->SonCount(); ++i) {
    NxOqlHandle* h = nullptr;
    const int rc = HandleNode(h, node->Son(i));
    if (rc < 0) {
      delete h;
      return rc;
    }
    if (rc > 0) warning = rc;
    delete handle;
    handle = h;
  }
  return warning;
}

int NxOqlAnalyser::HandleFrom(NxOqlHandle*& handle) {
  NxOqlTreeNode* node = current;
  (void)handle;
  // Goes from the last declaration to the first, so a variable may be declared before the one it
  // is drawn from. Levels are therefore read only after the whole clause is done.
  for (int i = node->SonCount() - 1; i >= 0; --i) {
    NxOqlTreeNode* child = node->Son(i);
    int rc = child->kind == OQL_variable_decl ? 0 : ERR_OQL_ILLEGAL_NODE;
    if (rc == 0) {
      NxOqlHandle* h = nullptr;
      rc = HandleNode(h, child);
      delete h;
    }
    if (rc < 0) {
      // The position is counted from 1: a failure at i = 2 is reported as the third part of the
      // clause.
      const std::string text =
          "handling " + std::to_string(i + 1) + ". 'from' part of select statement";
      return Fail(rc, text.c_str());
    }
  }
  return 0;
}

// ---- Declarations ------------------------------------------------------------

int NxOqlAnalyser::HandleVariableDecl(NxOqlHandle*& handle) {
  // In the level pass a declaration has nothing to do. HandleSelectFromWhere changes the mode
  // before it visits its from clause, because otherwise this return would skip the sources.
  if (mode == NxOQL_MODE_LEVEL_PASS) return 0;
  NxOqlTreeNode* node = current;
  // With a single son only the collection is written, and the statement's projection, held in
  // starLeaf, serves as the variable.
  const bool implicit = node->SonCount() == 1;
  NxOqlTreeNode* variable = implicit ? tree->starLeaf : node->Son(0);
  NxOqlTreeNode* collection = implicit ? node->Son(0) : node->Son(1);
  const u32 savedMode = mode;
  // There is no return between here and the line that puts the mode back, so every failure has to
  // go through rc.
  mode = NxOQL_MODE_DECLARATION;
  int rc = 0;
  if (collection == nullptr || (!implicit && (variable == nullptr || variable->kind != OQL_id))) {
    rc = ERR_OQL_ILLEGAL_NODE;
  }
  if (rc == 0 && variable != nullptr && variable->symbol != nullptr) {
    variable->symbol->declarationNode = node;
  }
  NxOqlType* ctype = rc == 0 && collection->symbol != nullptr ? collection->symbol->type : nullptr;
  const bool ofCollection = ctype != nullptr && ctype->isCollection() != 0;
  if (rc < 0) {
    // recorded below
  } else if (collection->kind == OQL_id) {
    rc = HandleNode(handle, collection);
  } else if (collection->kind == OQL_path_expr) {
    if (!ofCollection) {
      rc = Fail(ERR_OQL_ILLEGAL_TYPE, NxString(": \"") + NxString(TagOf(collection->symbol)) +
                                          NxString("\" collection type expected in variable "
                                                   "declaration"));
    } else if (variable != nullptr) {
      // Links the variable to the root of the path. For "c in x.children" the entry leads from c
      // to x and keeps the path node, which is what GetQueryLevel and FindQueryToRun follow. An
      // embedded select handles its from clause on each visit, so an entry that is already there
      // is reused.
      NxSymbolAssoc* a = assocs->FindAssociation(variable->symbol);
      if (a == nullptr) {
        a = new NxSymbolAssoc(variable->symbol, RootOf(collection), collection);
        assocs->Insert(a, VLIST_BACK);
      }
      // The creator's count and operator apply to the variable the statement projects. Any other
      // variable gets the fixed pair below.
      const bool projected = tree->starLeaf != nullptr &&
                             SameSymbol(tree->starLeaf->symbol, variable->symbol);
      a->count = projected ? creator.count : 1;
      a->countOp = projected ? creator.countOp : 5;
    }
  } else if (ofCollection) {
    // A collection that is neither a name nor a path, such as a nested select, is handled first,
    // and its result becomes the source of this statement.
    NxOqlHandle* h = nullptr;
    rc = HandleNode(h, collection);
    if (rc == 0 && h != nullptr) rc = creator.SubSelectFrom(h);
    delete h;
  } else if (variable != nullptr && variable->symbol != nullptr &&
             variable->symbol->type != nullptr && variable->symbol->type->isCollection() != 0) {
    rc = HandleNode(handle, variable);
  } else {
    rc = Fail(ERR_OQL_ILLEGAL_TYPE, "collection type expected for subselect in variable declaration");
  }
  mode = savedMode;
  if (rc < 0) return Fail(rc, "handling variable declaration");
  return rc;
}

int NxOqlAnalyser::IdInFromNode(NxOqlHandle*& handle, int extentDefinition) {
  (void)handle;
  NxSymbol* s = current->symbol;
  NxOqlType* type = s != nullptr ? s->type : nullptr;
  if (type == nullptr || type->isCollection() == 0) {
    return Fail(ERR_OQL_ILLEGAL_TYPE,
                NxString("collection type expected for '") + NxString(TagOf(s)) + NxString("'"));
  }
  NxOqlType* element = type->GetBaseType(0);
  const bool ofClass = element != nullptr && element->isClass() != 0;
  int rc = 0;
  // A name without a stored result, or with an extent as its result, is read through the class's
  // extent. If the elements are not of a class, nothing is made and the answer is still 0.
  if (s->queryHandle == nullptr || s->queryHandle->isNxAllSet() != 0) {
    if (ofClass) rc = creator.CreateAllSet(element);
  } else {
    // A named result: a copy that does not own it is the statement's source.
    NxOqlHandle* copy = s->queryHandle->Clone();
    rc = copy != nullptr ? creator.SubSelectFrom(copy) : ERR_OQL_HANDLE_EMPTY;
    delete copy;
  }
  // A definition of an extent needs only the source; a declaration in a select also needs a set
  // for the result.
  if (rc == 0 && extentDefinition == 0 && ofClass) rc = creator.CreateResultSet(element);
  return rc;
}

// ---- Select statements ---------------------------------------------------------

int NxOqlAnalyser::LevelPass(NxOqlTreeNode* condition, i32& state) {
  // Visits the condition in a mode where identifiers and paths only record their level and query
  // symbol. Run flag, result type and mode are replaced for the visit and put back before the code
  // is looked at, so a failure leaves them as they were.
  const u16 savedRun = runFlag;
  const i32 savedType = creator.resultType;
  const u32 savedMode = mode;
  mode = NxOQL_MODE_LEVEL_PASS;
  runFlag = 1;
  creator.resultType = NxOQL_ONDEMAND_SET;
  ++depth;
  NxOqlHandle* h = nullptr;
  const int rc = HandleNode(h, condition);
  --depth;
  mode = savedMode;
  runFlag = savedRun;
  creator.resultType = savedType;
  if (rc < 0) {
    delete h;
    return rc;
  }
  // No handle means the condition depends on the candidates. A handle means it has a value
  // already: boolean 1 gives kOqlWhereTrue, boolean 0 gives kOqlWhereFalse, and a value of another
  // type is an error. On failure of the visit the caller's state is left unwritten.
  state = kOqlWhereCondition;
  if (h == nullptr) return 0;
  const int truth = OqlHandleToBool(h);
  delete h;
  if (truth < 0) return Fail(ERR_OQL_ILLEGAL_TYPE, "the condition is constant but not boolean");
  state = truth == 1 ? kOqlWhereTrue : kOqlWhereFalse;
  return 0;
}

// Builds the condition into the query of querySymbol and, for an embedded statement, joins that
// query to the enclosing one. currentQuery is not put back here; a select relies on LeaveStatement
// for that.
int NxOqlAnalyser::PutCondition(NxOqlTreeNode* condition, NxSymbol* querySymbol) {
  NxSymbol* saved = currentQuery;
  currentQuery = querySymbol;
  ++depth;
  NxOqlHandle* h = nullptr;
  int rc = HandleNode(h, condition);
  delete h;
  --depth;
  if (rc < 0) return rc;
  // The visit may have moved currentQuery, so it is set again before the levels are compared.
  currentQuery = querySymbol;
  // Example: the enclosing query is that of x at level 0 and this one that of c at level 1. Then
  // currentQuery becomes x, the next test holds as 0 < 1, and c's query is put under x's. With no
  // enclosing query, or one at the same level, nothing is joined.
  if (saved != nullptr && querySymbol != nullptr && saved->level < querySymbol->level) {
    currentQuery = saved;
  }
  if (currentQuery != nullptr && querySymbol != nullptr && currentQuery->level < querySymbol->level) {
    NxOqlTreeNode* none = nullptr;
    NxSymbol* inner = querySymbol;
    rc = PutSubQueryCondition(none, inner);
  }
  return rc;
}

// An embedded select is visited twice. The first visit comes in the enclosing level pass and only
// settles its levels and where state; the second comes when the enclosing condition is put, and
// builds. A select over a plain name does both in its first visit and also runs.
int NxOqlAnalyser::HandleSelectFromWhere(NxOqlHandle*& handle) {
  NxOqlTreeNode* node = current;
  NxOqlTreeNode* projection = node->Son(0);
  NxOqlTreeNode* from = node->Son(1);
  NxOqlTreeNode* where = nullptr;
  NxOqlTreeNode* sort = nullptr;
  switch (node->kind) {
    case OQL_sfw: case OQL_dsfw: where = node->Son(2); break;
    case OQL_sfg: case OQL_dsfg: sort = node->Son(2); break;
    case OQL_sfwg: case OQL_dsfwg: where = node->Son(2); sort = node->Son(3); break;
    default: break;
  }
  const char* kFailure = "select .. from .. where ..";
  const bool distinct = IsDistinct(node->kind);
  if (projection == nullptr || from == nullptr) return Fail(ERR_OQL_ILLEGAL_NODE, kFailure);
  // 1. Distinct only over a plain variable of a statement that runs.
  if (distinct && projection->SonCount() == 0 && runFlag == 0) {
    return Fail(ERR_OQL_NOT_SUPPORTED, "keyword \"distinct\" is not suported in filter expressions");
  }
  if (distinct && projection->SonCount() > 0) {
    return Fail(ERR_OQL_NOT_SUPPORTED,
                "keyword \"distinct\" is not implemented for member projections");
  }
  // 2. The range of the statement.
  const bool firstVisit = node->whereState == kOqlWhereUnset;
  // whereState is set at the end of the first visit, so a node that already has one is being
  // visited again as part of an enclosing condition.
  bool inMemory = !firstVisit;
  if (firstVisit) {
    NxOqlTreeNode* decl = from->Son(0);
    if (decl == nullptr || decl->kind != OQL_variable_decl) {
      return Fail(ERR_OQL_SYNTAX_ERROR, "the from clause must start with a declaration");
    }
    NxOqlTreeNode* variable = decl->SonCount() == 1 ? tree->starLeaf : decl->Son(0);
    NxOqlTreeNode* collection = decl->SonCount() == 1 ? decl->Son(0) : decl->Son(1);
    if (variable == nullptr || collection == nullptr) {
      return Fail(ERR_OQL_SYNTAX_ERROR, "the from clause declares no variable");
    }
    NxSymbol* range = variable->symbol;
    if (collection->kind != OQL_id) {
      // depth is raised by LevelPass and PutCondition; at 0 there is no enclosing condition whose
      // variable the collection could start from.
      if (depth == 0) {
        return Fail(ERR_OQL_SYNTAX_ERROR,
                    "a select over an embedded collection needs an enclosing statement");
      }
      if (sort != nullptr) {
        return Fail(ERR_OQL_SYNTAX_ERROR,
                    "a select over an embedded collection cannot be sorted");
      }
      // The query belongs to the variable the path starts from: for "c in x.children" the range is
      // x, not c.
      range = RootOf(collection);
      inMemory = true;
    }
    // This statement's own declarations are not in the list yet, so the level comes from the
    // enclosing statements alone.
    SetLevel(range, GetQueryLevel(range));
    node->querySymbol = range;
  }
  // 3.
  if (inMemory && distinct) {
    return Fail(ERR_OQL_NOT_SUPPORTED,
                "keyword \"distinct\" is not implemented for sub-queries on collections");
  }
  if (!inMemory) ++creator.level;

  // 4. Save and replace what the statement changes.
  const StatementScope scope = EnterStatement(projection);
  // From here to the end nothing may return early. Errors are collected in rc so that the scope
  // and the creator's level are put back on every path.
  const u32 savedMode = scope.mode;
  NxSymbol* querySymbol = node->querySymbol;

  int rc = 0;
  int warning = 0;  // a projection's
  int constant = -1;
  // Keeps the first negative code and tells whether the work may go on. Positive codes are not
  // kept here, which is why a projection's warning is stored separately.
  auto step = [&](int r) {
    if (rc == 0 && r < 0) rc = r;
    return rc == 0;
  };
  // In an enclosing level pass the mode would make each declaration return at once, so it is
  // changed for the from clause. The saved mode comes back afterwards because the where clause's
  // first visit starts from it.
  mode = NxOQL_MODE_CONDITION;
  {
    NxOqlHandle* h = nullptr;
    step(HandleNode(h, from));
    delete h;
  }
  mode = savedMode;
  // 5. The level pass and the reorganisation by range variable.
  if (rc == 0 && firstVisit) {
    // A missing where clause counts as true.
    i32 state = kOqlWhereTrue;
    if (where != nullptr) step(LevelPass(where, state));
    if (rc == 0 && (state == kOqlWhereTrue || state == kOqlWhereCondition)) {
      SymList declarations;
      NxOqlTreeOrganizer organizer(this, &declarations);
      u16 changed = 0;
      const int r = organizer.Perform(node, from, where, sort, changed);
      if (r < 0) step(Fail(r, "reorganising the where condition"));
      // The organiser may have produced conditions even though the where clause was constant or
      // absent. The state then has to change, or the query would be made constant true and those
      // conditions ignored.
      if (state == kOqlWhereTrue && changed != 0) state = kOqlWhereCondition;
    }
    node->whereState = state;
  }
  // 6. to 10. Conditions, the query lookup and the run.
  const bool build = rc == 0 && (!inMemory || !firstVisit);
  // Skipped only for the first visit of a select over an embedded collection, whose enclosing
  // statement is still in its level pass.
  if (build) {
    mode = NxOQL_MODE_CONDITION;
    if (sort != nullptr) {
      if (sort->IsGroupHavingSort() == 0) {
        step(Fail(ERR_OQL_SYNTAX_ERROR, "only order by may follow the where clause"));
      } else {
        (void)creator.StackBoolOp(1, querySymbol);
        NxSymbol* saved = currentQuery;
        currentQuery = querySymbol;
        NxOqlHandle* h = nullptr;
        step(HandleNode(h, sort));
        delete h;
        currentQuery = saved;
      }
    }
    if (rc == 0 && node->whereState == kOqlWhereCondition) {
      step(PutCondition(where, querySymbol));
    } else if (rc == 0) {
      constant = node->whereState == kOqlWhereTrue ? 1 : 0;
    }
    if (rc == 0) {
      // The projection is visited twice: here to find which query to run, and after the run to
      // take its value from the result.
      mode = NxOQL_MODE_QUERY_LOOKUP;
      NxOqlHandle* h = nullptr;
      step(HandleNode(h, projection));
      delete h;
      mode = NxOQL_MODE_EVALUATE;
    }
    // An embedded select ends here, as its conditions are already joined to the enclosing query,
    // which is the one that runs.
    if (rc == 0 && !inMemory) {
      step(CheckRunQuery(constant));
      if (rc == 0) step(RunQuery(handle));
      if (rc == 0) {
        mode = NxOQL_MODE_EXTRACTION;
        const int extracted = HandleNode(handle, projection);
        if (extracted > 0) warning = extracted;
        step(extracted);
      }
    }
  }

  // 11. Restore.
  LeaveStatement(scope);
  if (!inMemory) --creator.level;
  if (rc < 0) return Fail(rc, kFailure);
  return warning;
}

// The initialiser goes by position and must follow the order of the fields in StatementScope. The
// copied list lets a nested statement see the outer range variables while its own additions vanish
// with the copy, so each call needs its LeaveStatement.
NxOqlAnalyser::StatementScope NxOqlAnalyser::EnterStatement(NxOqlTreeNode* projection) {
  const StatementScope scope{queryToRun, tree->starLeaf, creator.subSelectObjectSet,
                             creator.subSelectOnDemandSet, assocs, mode, currentQuery};
  tree->starLeaf = projection;
  creator.subSelectObjectSet = nullptr;
  creator.subSelectOnDemandSet = nullptr;
  assocs = assocs->Copy();
  return scope;
}

void NxOqlAnalyser::LeaveStatement(const StatementScope& scope) {
  queryToRun = scope.queryToRun;
  // An outer statement's sources come back; without one, what this
  // statement took stays with the creator, which frees it on Reset.
  if (scope.subSelectObjects != nullptr) creator.subSelectObjectSet = scope.subSelectObjects;
  if (scope.subSelectRefs != nullptr) creator.subSelectOnDemandSet = scope.subSelectRefs;
  // The list in use is this statement's copy, so it is deleted before the pointer goes back to the
  // outer list. Swapping the two lines would delete the outer one.
  delete assocs;
  assocs = scope.assocs;
  mode = scope.mode;
  currentQuery = scope.currentQuery;
  tree->starLeaf = scope.projection;
}

// ---- Identifiers and paths by mode -------------------------------------------

int NxOqlAnalyser::HandleID(NxOqlHandle*& handle) {
  NxOqlTreeNode* node = current;
  NxSymbol* s = node->symbol;
  int rc = 0;
  switch (mode) {
    case NxOQL_MODE_LEVEL_PASS: {
      const i32 level = GetQueryLevel(s);
      // At level 0 the symbol is replaced by the projection's, so that conditions on the outermost
      // variable are all filed under one symbol.
      if (level == 0 && ProjectionSymbol() != nullptr) s = ProjectionSymbol();
      SetLevel(s, level);
      node->querySymbol = s;
      break;
    }
    case NxOQL_MODE_CONDITION:
    case NxOQL_MODE_FULLTEXT: rc = PutIdAsQueryCondition(handle); break;
    case NxOQL_MODE_QUERY_LOOKUP: rc = FindQueryToRun(s); break;
    case NxOQL_MODE_EXTRACTION: rc = HandleReplacedSymbols(s, handle); break;
    case NxOQL_MODE_DECLARATION:
    case NxOQL_MODE_EXTENT_DEFINITION:
      rc = IdInFromNode(handle, mode == NxOQL_MODE_EXTENT_DEFINITION ? 1 : 0);
      break;
    case NxOQL_MODE_EVALUATE:
      // Outside a statement a name stands for its stored result. The caller gets a clone, so
      // deleting the answer leaves the symbol's own handle intact. A name without a result leaves
      // the handle unchanged.
      if (s != nullptr && s->queryHandle != nullptr) {
        delete handle;
        handle = s->queryHandle->Clone();
      }
      break;
    default: rc = ERR_OQL_WRONG_ANALYSER_STATE; break;
  }
  if (rc < 0) {
    return Fail(rc, NxString("handling identifier '") + NxString(TagOf(s)) + NxString("'"));
  }
  return rc;
}

int NxOqlAnalyser::HandlePathExpr(NxOqlHandle*& handle) {
  NxOqlTreeNode* node = current;
  const NxString failure =
      NxString("handling path expression '") + NxString(TagOf(node->symbol)) + NxString("'");
  // A path needs its root and at least one member; the lines below read the first son without a
  // further test.
  if (node->SonCount() < 2) return Fail(ERR_OQL_ILLEGAL_NODE, "handling path expression");
  NxSymbol* root = node->Son(0)->symbol;
  int rc = 0;
  switch (mode) {
    case NxOQL_MODE_LEVEL_PASS:
      SetLevel(root, GetQueryLevel(root));
      node->querySymbol = root;
      break;
    case NxOQL_MODE_CONDITION:
    case NxOQL_MODE_FULLTEXT: rc = BuildQuery(); break;
    case NxOQL_MODE_QUERY_LOOKUP: rc = FindQueryToRun(root); break;
    case NxOQL_MODE_EXTRACTION:
    case NxOQL_MODE_EVALUATE:
      if (mode == NxOQL_MODE_EVALUATE) {
        rc = Fail(ERR_OQL_NOT_SUPPORTED, "a member's value outside a projection");
        break;
      }
      // By now the handle holds the result of the run. The root is checked first, and only if it
      // is no collection variable is the member taken from that result.
      rc = HandleReplacedSymbols(root, handle);
      if (rc == 0) rc = ExtractMember(node, handle);
      break;
    default: rc = ERR_OQL_WRONG_ANALYSER_STATE; break;
  }
  return rc < 0 ? Fail(rc, failure) : rc;
}

// Refuses a projection of a variable drawn from a collection, such as "select c from x in
// PersonExtent, c in x.children". The lookup accepts it and leads to x's query; the refusal comes
// in the extraction, after the query was run or handed over.
int NxOqlAnalyser::HandleReplacedSymbols(NxSymbol* symbol, NxOqlHandle*& handle) {
  (void)handle;
  if (AssocOf(symbol) != nullptr) {
    return Fail(ERR_OQL_NOT_SUPPORTED,
                "selection of collection-members not supported in the current Karvelo-OQL "
                "version");
  }
  return 0;
}

// ---- Levels and symbols ----------------------------------------------------------

const char* NxOqlAnalyser::TagOf(const NxSymbol* s) {
  return s != nullptr && s->tag != nullptr ? s->tag : "";
}

NxSymbolAssoc* NxOqlAnalyser::AssocOf(NxSymbol* s) const {
  if (assocs == nullptr || s == nullptr) return nullptr;
  NxSymbolAssoc* a = assocs->FindAssociation(s);
  // A symbol made by a cast has no entry of its own, so its source is tried, one step back only.
  if (a == nullptr && s->sourceSymbol != nullptr) a = assocs->FindAssociation(s->sourceSymbol);
  return a;
}

NxSymbol* NxOqlAnalyser::RootOf(NxOqlTreeNode* node) {
  if (node == nullptr) return nullptr;
  if (node->kind == OQL_path_expr && node->Son(0) != nullptr) return node->Son(0)->symbol;
  return node->symbol;
}

NxSymbol* NxOqlAnalyser::ProjectionSymbol() const {
  NxOqlTreeNode* projection = tree != nullptr ? tree->starLeaf : nullptr;
  if (projection == nullptr) return nullptr;
  // For a plain name the node itself carries the symbol; for a path such as p.name it is the first
  // son, p.
  NxOqlTreeNode* named =
      projection->kind == OQL_id || projection->SonCount() == 0 ? projection : projection->Son(0);
  return named != nullptr ? named->symbol : nullptr;
}

NxSymbol* NxOqlAnalyser::Source(NxSymbol* symbol) {
  return symbol != nullptr && symbol->sourceSymbol != nullptr ? symbol->sourceSymbol : symbol;
}

// A symbol and a cast of it count as the same. Null equals nothing, not even another null.
bool NxOqlAnalyser::SameSymbol(NxSymbol* a, NxSymbol* b) {
  return a != nullptr && b != nullptr && Source(a) == Source(b);
}

void NxOqlAnalyser::SetLevel(NxSymbol* symbol, i32 level) {
  // A cast's source chain is short; the bound keeps a damaged one finite.
  for (int i = 0; symbol != nullptr && i < 64; ++i, symbol = symbol->sourceSymbol) {
    symbol->level = level;
  }
}

// Counts the associations between a symbol and its outermost variable. With "x in PersonExtent, c
// in x.children, g in c.children" the levels are x 0, c 1 and g 2. The guard ends the walk if the
// entries form a ring.
i32 NxOqlAnalyser::GetQueryLevel(NxSymbol* symbol) {
  i32 level = 0;
  NxSymbol* s = symbol;
  for (int guard = 0; guard <= assocs->count; ++guard) {
    NxSymbolAssoc* a = AssocOf(s);
    if (a == nullptr || a->node == nullptr) break;
    ++level;
    s = RootOf(a->node);
  }
  return level;
}

// Tells whether b is a or is drawn from it through any number of collections. For the chain x, c,
// g the pair (x, g) gives 1 and (g, x) gives 0.
int NxOqlAnalyser::IsSym2FromSym1(NxSymbol* a, NxSymbol* b) {
  NxSymbol* s = b;
  for (int guard = 0; s != nullptr && guard <= assocs->count; ++guard) {
    if (SameSymbol(s, a)) return 1;
    NxSymbolAssoc* n = AssocOf(s);
    if (n == nullptr || n->node == nullptr) return 0;
    s = RootOf(n->node);
  }
  return 0;
}

// Finds the innermost variable both symbols depend on; a null symbol yields the other. For c and d
// both drawn from x, neither contains the other, so both move one step out, meet at x, and x is
// returned. Null means they have no variable in common.
NxSymbol* NxOqlAnalyser::GetCommonParentSymbol(NxSymbol* a, NxSymbol* b) {
  if (a == nullptr) return b;
  if (b == nullptr) return a;
  for (int guard = 0; guard <= assocs->count + 1; ++guard) {
    if (IsSym2FromSym1(a, b) != 0) return a;
    if (IsSym2FromSym1(b, a) != 0) return b;
    NxSymbolAssoc* outA = AssocOf(a);
    NxSymbolAssoc* outB = AssocOf(b);
    NxSymbol* nextA = outA != nullptr && outA->node != nullptr ? RootOf(outA->node) : nullptr;
    NxSymbol* nextB = outB != nullptr && outB->node != nullptr ? RootOf(outB->node) : nullptr;
    if (nextA == nullptr && nextB == nullptr) return nullptr;
    if (nextA != nullptr) a = nextA;
    if (nextB != nullptr) b = nextB;
  }
  return nullptr;
}

// Three answers: 1 for true, 0 for false and -1 for a handle that is null, empty or not boolean.
// The handle stays with the caller, which has to delete it.
int NxOqlAnalyser::OqlHandleToBool(NxOqlHandle*& handle) {
  NxOqlBaseTypeHandle* b = handle != nullptr ? handle->cast2NxOqlBaseTypeHandle() : nullptr;
  if (b == nullptr || b->GetTypeId() != NxBOOLEAN_T || b->value == nullptr) return -1;
  return *static_cast<const u8*>(b->value) == 1 ? 1 : 0;
}

// ---- Choosing and running the query -----------------------------------------------

int NxOqlAnalyser::FindQueryToRun(NxSymbol* symbol) {
  // Follows the associations outwards, since a collection variable has no query of its own to run:
  // g leads to c, c to x, and x is chosen. A null symbol passes through as null and is reported by
  // CheckRunQuery.
  NxSymbol* s = symbol;
  for (int guard = 0; guard <= assocs->count; ++guard) {
    NxSymbolAssoc* a = AssocOf(s);
    if (a == nullptr || a->assocSymbol == nullptr) break;
    s = a->assocSymbol;
  }
  queryToRun = s;
  return 0;
}

int NxOqlAnalyser::CheckRunQuery(int constant) {
  if (queryToRun == nullptr) return Fail(ERR_OQL_ILLEGAL_TYPE, "no range variable to run");
  int err = 0;
  NxQuery* q = creator.FindRunQuery(queryToRun, err, 0);
  // If no condition or sort clause has produced a query, as in a select without a where clause,
  // one is made for the range variable and looked up again.
  if (q == nullptr && err == 0) {
    err = creator.CreateQuery(queryToRun);
    if (err == 0) q = creator.FindRunQuery(queryToRun, err, 0);
  }
  if (err < 0) return err;
  if (q == nullptr) return Fail(ERR_OQL_QUERY_NOT_FOUND, "no query to run");
  runQuery = q;
  if (constant >= 0) {
    const int rc = q->SetConstant(static_cast<u16>(constant));
    if (rc < 0) return Fail(rc, "making the query constant");
  }
  return 0;
}

// With runFlag 1 the query runs and the caller's old handle is replaced by the creator's result.
// Otherwise nothing runs: the handle is left alone and the query is found again and left in
// runQuery for the caller to take.
int NxOqlAnalyser::RunQuery(NxOqlHandle*& handle) {
  if (runFlag == 1) {
    const int rc = creator.RunQuery(queryToRun);
    if (rc < 0) return rc;
    delete handle;
    handle = creator.resultHandle;
    return rc;
  }
  int err = 0;
  NxQuery* q = creator.FindRunQuery(queryToRun, err, 1);
  if (err < 0) return err;
  if (q == nullptr) return Fail(ERR_OQL_QUERY_NOT_FOUND, "no query to hand over");
  runQuery = q;
  SetQuery2Null();
  return 0;
}

void NxOqlAnalyser::SetQuery2Null() { creator.queries.SetQuery2Null(); }
