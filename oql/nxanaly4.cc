// The analyser's in-memory operators: constant arithmetic, count, element
// and constructors. Each folds what it can into its node's symbol, so that
// a second visit answers the same value without evaluating again.
#include <cstring>
#include <vector>

#include "inc/nxallset.h"
#include "inc/nxbase.h"
#include "inc/nxboolean.h"
#include "inc/nxint64.h"
#include "inc/nxmember.h"
#include "inc/nxmetatype.h"
#include "inc/nxondemand.h"
#include "inc/nxobject.h"
#include "inc/nxobjset.h"
#include "inc/nxondemandset.h"
#include "inc/nxoqlerr.h"
#include "inc/nxtypmgr.h"
#include "oql/nxanalyser.h"
#include "oql/nxoqltre.h"
#include "oql/nxoqltyp.h"
#include "oql/nxsymtab.h"
#include "oql/oqlerror.h"
#include "oql/oqlextract.h"
#include "oql/oqlhandle.h"
#include "oql/oqltreeorg.h"
#include "oql/oqlvalue.h"

namespace {

// Tells whether a node is already folded. The handlers for arithmetic, count and the quantifiers
// test this first, so a node visited again skips its operands and answers from its symbol.
bool HasValue(const NxOqlTreeNode* n) {
  return n->symbol != nullptr && n->symbol->value != nullptr;
}

// Prefers the type manager of the given base and falls back to the default one when there is no
// base or the base has none. The fallback can also come back null, so callers still test the
// result.
NxTypeMgr* TypesOf(NxBase* base) {
  NxTypeMgr* tm = base != nullptr ? base->GetTypeMgr() : nullptr;
  return tm != nullptr ? tm : DefaultTypeMgr(nullptr);
}

bool IsUnary(int kind) { return kind == OQL_unary_plus || kind == OQL_unary_minus; }

}  // namespace

// Builds a fresh handle over a copy of the folded value. The closing 1 gives the copy to the
// handle, so a caller can delete the handle while the symbol keeps its own value for the next
// visit. Answers null if the node is not folded, its type has no basic counterpart, or no buffer
// can be created.
NxOqlHandle* NxOqlAnalyser::ValueHandle(NxOqlTreeNode* node, const char* name) {
  if (!HasValue(node) || node->symbol->type == nullptr) return nullptr;
  char id = 0;
  if (NxOqlStaticTypes::ConvertOql2NxType(node->symbol->type, id) != 0) return nullptr;
  NxTypeMgr* tm = TypesOf(base);
  void* copy = tm != nullptr ? tm->Create(id, 1) : nullptr;
  if (copy == nullptr) return nullptr;
  NxOqlValue* v = node->symbol->value;
  // The buffer is made for one item of the type id, but the byte count comes from the stored
  // value. Type and value of a symbol therefore have to match, which StoreValue ensures by
  // retyping the symbol before it sets a value.
  std::memcpy(copy, v->GetValue(), static_cast<size_t>(v->GetValueSize()));
  return new NxOqlBaseTypeHandle(copy, id, base, name, 1);
}

// Folds a result into the node's symbol, which has to exist already. Only double, 64-bit integer,
// long and int results are accepted; another type id gives ERR_OQL_ILLEGAL_TYPE and leaves the
// symbol as it was.
int NxOqlAnalyser::StoreValue(NxOqlTreeNode* node, const NxOqlBaseTypeHandle* value) {
  // Type ids are plain chars, whose signedness depends on the platform. Both sides of each
  // comparison go through u8 so that ids above 127 still match.
  const u8 id = static_cast<u8>(value->typeId);
  NxOqlBasic* type = nullptr;
  switch (id) {
    case static_cast<u8>(NxDOUBLE_T): type = typeSys->Builtin(OQL_T_DOUBLE); break;
    case static_cast<u8>(NxINT64_T): type = typeSys->Builtin(OQL_T_NXINT64); break;
    case static_cast<u8>(Nx4B_T): type = typeSys->Builtin(OQL_T_LONG); break;
    case static_cast<u8>(NxINT_T): type = typeSys->Builtin(OQL_T_INT); break;
    default: return ERR_OQL_ILLEGAL_TYPE;
  }
  const u32 size = value->GetSizeOfType();
  if (type == nullptr || value->value == nullptr || size == 0) return ERR_OQL_ILLEGAL_TYPE;
  char held = 0;
  // The symbol is retyped only if its present type is missing, does not convert, or maps to
  // another id. A node typed long whose result is the double 2.5 becomes a double; one that is
  // already a double keeps its type object.
  if (node->symbol->type == nullptr ||
      NxOqlStaticTypes::ConvertOql2NxType(node->symbol->type, held) != 0 ||
      static_cast<u8>(held) != id) {
    node->symbol->SetType(type);
  }
  node->symbol->SetValue(new NxOqlDirectValue(value->value, static_cast<int>(size)));
  return 0;
}

// ---- Arithmetic ---------------------------------------------------------------------

int NxOqlAnalyser::HandleArithmeticExpr(NxOqlHandle*& handle) {
  // On the first visit both operands are evaluated through HandleNode, loaded into the calculator,
  // combined and stored in the node. Later visits skip all that and only build a new handle from
  // the stored value.
  NxOqlTreeNode* node = current;
  const char* kFailure = "handling arithmetic operator";
  int rc = 0;
  if (!HasValue(node)) {
    NxOqlTreeNode* first = node->Son(0);
    NxOqlTreeNode* second = node->Son(1);
    if (first == nullptr) return Fail(ERR_OQL_ILLEGAL_NODE, kFailure);
    NxOqlHandle* l = nullptr;
    NxOqlHandle* r = nullptr;
    // The right operand is evaluated only if the left one succeeded. Both handles start as null,
    // so the deletes at the end work whichever of the two was reached.
    rc = HandleNode(l, first);
    if (rc == 0 && second != nullptr) rc = HandleNode(r, second);
    NxOqlBaseTypeHandle* bl = l != nullptr ? l->cast2NxOqlBaseTypeHandle() : nullptr;
    NxOqlBaseTypeHandle* br = r != nullptr ? r->cast2NxOqlBaseTypeHandle() : nullptr;
    if (rc == 0) {
      // Arithmetic is evaluated on constants only.
      if (bl != nullptr && br != nullptr && bl->value != nullptr && br->value != nullptr) {
        rc = calculator.LoadOperands(bl, br);
      } else if (bl != nullptr && bl->value != nullptr && second == nullptr &&
                 IsUnary(node->kind)) {
        // 0 - x or 0 + x.
        switch (static_cast<u8>(bl->typeId)) {
          case static_cast<u8>(NxDOUBLE_T): rc = calculator.LoadOperands(bl, 0.0); break;
          case static_cast<u8>(NxINT64_T): rc = calculator.LoadOperands(bl, NxInt64(0)); break;
          case static_cast<u8>(Nx4B_T): rc = calculator.LoadOperands(bl, 0); break;
          default: rc = ERR_OQL_ILLEGAL_TYPE; break;
        }
        // LoadOperands takes the handle first, which leaves the zero on the right. For -5 the pair
        // is (5, 0); swapped it is (0, 5), and minus gives 0 - 5 = -5. Without the swap the answer
        // would be 5 - 0 = 5.
        if (rc == 0) calculator.SwapOperands();
      } else {
        rc = ERR_OQL_ILLEGAL_TYPE;
      }
    }
    NxOqlBaseTypeHandle* result = nullptr;
    if (rc == 0) {
      switch (node->kind) {
        case OQL_div: result = calculator.div(); break;
        case OQL_minus: case OQL_unary_minus: result = calculator.minus(); break;
        case OQL_mod: result = calculator.mod(); break;
        case OQL_mult: result = calculator.mult(); break;
        case OQL_plus: case OQL_unary_plus: result = calculator.plus(); break;
        default: rc = ERR_OQL_ARITHMETIC_EXPR; break;
      }
      // A null result means the calculator failed. Its own negative code is passed on if it left
      // one; otherwise the general ERR_OQL_CALCULATOR makes sure the failure is not lost.
      if (rc == 0 && result == nullptr) {
        rc = calculator.lastResult < 0 ? calculator.lastResult : ERR_OQL_CALCULATOR;
      }
    }
    if (rc == 0) rc = StoreValue(node, result);
    delete result;
    delete l;
    delete r;
  }
  if (rc == 0) {
    // Common end for a value folded just now and one folded on an earlier visit: the incoming
    // handle is replaced and StackIfOperand runs in both cases, so an enclosing operator sees no
    // difference between the visits.
    delete handle;
    handle = ValueHandle(node, nullptr);
    rc = StackIfOperand(node);
  }
  return rc < 0 ? Fail(rc, kFailure) : 0;
}

// ---- count ------------------------------------------------------------------------

int NxOqlAnalyser::HandleCount(NxOqlHandle*& handle) {
  NxOqlTreeNode* node = current;
  const char* kFailure = "handling count operator";
  // Evaluating the argument may run a query and change the creator's result handle. The outer one
  // is kept here and put back at the end, on failure as well.
  NxOqlHandle* savedResult = creator.resultHandle;
  int rc = 0;
  if (!HasValue(node)) {
    NxOqlTreeNode* argument = node->Son(0);
    if (argument == nullptr) return Fail(ERR_OQL_ILLEGAL_NODE, kFailure);
    // The pending comparison becomes the count condition of the sub-query.
    if (mode == NxOQL_MODE_CONDITION) rc = creator.SetConditionFromStack();
    NxOqlHandle* h = nullptr;
    if (rc == 0) rc = HandleNode(h, argument);
    if (rc == 0 && h != nullptr) {
      // A number is known in two cases: the argument produced a collection, which is counted, or
      // it produced a constant false, which counts as 0 because no element can pass. In other
      // cases the node stays without a value and is left to the query being built.
      bool known = false;
      int n = 0;
      if (h->isCollection() != 0) {
        int error = 0;
        n = h->GetNum(&error);
        if (error < 0) rc = error;
        known = rc == 0;
      } else if (OqlHandleToBool(h) == 0) {
        known = true;
      }
      if (known) {
        int value = n;
        // The handle only borrows the local integer (closing 0), so it must not outlive this
        // block. StoreValue gets its address and folds the number as an NxINT_T.
        NxOqlBaseTypeHandle counted(&value, NxINT_T, base, "count", 0);
        rc = StoreValue(node, &counted);
      }
    }
    // The handle of a collection that ran here is no longer the creator's
    // result once counted.
    if (h != nullptr && h == creator.resultHandle) creator.resultHandle = nullptr;
    delete h;
    // A count that is not yet known still depends on its argument's range. Handing that range
    // symbol up during the level pass lets the enclosing condition be tied to it; a folded count
    // depends on no range.
    if (rc == 0 && mode == NxOQL_MODE_LEVEL_PASS && !HasValue(node)) {
      node->querySymbol = argument->querySymbol;
    }
  }
  if (rc == 0 && HasValue(node)) {
    delete handle;
    handle = ValueHandle(node, "count");
  }
  if (rc == 0) rc = StackIfOperand(node);
  creator.resultHandle = savedResult;
  return rc < 0 ? Fail(rc, kFailure) : 0;
}

// ---- element ------------------------------------------------------------------------

int NxOqlAnalyser::HandleElement(NxOqlHandle*& handle) {
  // Unlike count, element folds nothing: each visit evaluates the argument again. It has to be a
  // collection of exactly one element, so both an empty collection and one of two give
  // ERR_OQL_ELEMENT_NUM.
  NxOqlTreeNode* node = current;
  const char* kFailure = "handling element operator";
  NxOqlTreeNode* argument = node->Son(0);
  if (argument == nullptr) return Fail(ERR_OQL_ILLEGAL_NODE, kFailure);
  NxOqlHandle* h = nullptr;
  int rc = HandleNode(h, argument);
  if (rc == 0 && (h == nullptr || h->isCollection() == 0)) rc = ERR_OQL_ELEMENT_TYPE;
  if (rc == 0) {
    int error = 0;
    if (h->GetNum(&error) != 1 || error < 0) rc = ERR_OQL_ELEMENT_NUM;
  }
  NxOqlHandle* element = nullptr;
  if (rc == 0) {
    rc = h->Get(element, 0);
    // The collection may count an object that has since been deleted. That case, and a successful
    // Get without an element, are reported as a wrong number of elements rather than as a database
    // error.
    if (rc == ERR_NX_ALREADY_DELETED || (rc >= 0 && element == nullptr)) rc = ERR_OQL_ELEMENT_NUM;
  }
  if (rc >= 0) {
    rc = 0;
    // The collection's own link on the element's object goes back now; the
    // element handle keeps a link of its own, so it stays valid without
    // its collection.
    NxObjectSet* set = h->cast2NxOnDemandSet();
    if (set == nullptr) set = h->cast2NxObjectSet();
    NxObject* object = element->cast2NxObject();
    if (set != nullptr && object != nullptr) {
      (void)set->Unget(object, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
    }
    delete handle;
    handle = element;
  }
  // The creator must not keep a pointer to the handle deleted on the next line. This also runs on
  // failure, where h can be null.
  if (h == creator.resultHandle) creator.resultHandle = nullptr;
  delete h;
  return rc < 0 ? Fail(rc, kFailure) : 0;
}

// ---- Constructors -------------------------------------------------------------------

int NxOqlAnalyser::HandleCreate(NxOqlHandle*& handle) {
  NxOqlTreeNode* node = current;
  // A constructor of a basic type from a text that stands as an operand of
  // its own (a typed boolean parameter as a condition) gets no value from a
  // comparison: it reads its text as one compared with a member does.
  if (!HasValue(node) && tree != nullptr && node->kind == OQL_create && node->SonCount() == 2 &&
      node->symbol != nullptr && node->symbol->type != nullptr &&
      node->symbol->type->isBasic() != 0) {
    NxOqlTreeNode* arguments = node->Son(1);
    NxOqlTreeNode* text = arguments != nullptr ? arguments->Son(0) : nullptr;
    if (text != nullptr && text->kind == OQL_string && HasValue(text)) {
      NxString value(*static_cast<NxString*>(text->symbol->value->GetValue()));
      if (tree->CreateValueFromStr(value, node, node->symbol->type, 0) < 0) {
        return Fail(ERR_OQL_SYNTAX_ERROR, "constructor type_name()");
      }
    }
  }
  if (HasValue(node)) return HandleBaseType(handle);
  return Fail(ERR_OQL_NOT_SUPPORTED, "constructor type_name()");
}

// ---- exists and for all -----------------------------------------------------------

int NxOqlAnalyser::DoAsSelectFromWhere(NxOqlHandle*& handle, u16& queryMade) {
  // Treats the quantifier as a small select: the declaration is the from part, the variable the
  // projection and the second son the where part. The first visit works out range and condition; a
  // later visit only adds the condition to queries of the surrounding statement.
  NxOqlTreeNode* node = current;
  NxOqlTreeNode* decl = node->Son(0);
  NxOqlTreeNode* condition = node->Son(1);
  queryMade = 0;
  if (decl == nullptr || condition == nullptr) return ERR_OQL_ILLEGAL_NODE;
  // whereState doubles as the visit marker. It is unset until the level pass below has classified
  // the condition, and that classification decides what the second visit does.
  const bool firstVisit = node->whereState == kOqlWhereUnset;
  const bool isDecl = decl->kind == OQL_variable_decl && decl->SonCount() == 2;
  NxOqlTreeNode* variable = isDecl ? decl->Son(0) : nullptr;
  NxOqlTreeNode* collection = isDecl ? decl->Son(1) : nullptr;
  if (!isDecl || collection == nullptr || variable == nullptr ||
      (collection->kind != OQL_path_expr && collection->kind != OQL_id)) {
    return Fail(ERR_OQL_NOT_SUPPORTED, "exists or for all over a sub-query");
  }
  // Over an extent or a named collection the statement runs a query of its
  // own, one level in, at once; over an embedded collection it becomes a
  // sub-query of the statement around it.
  const bool ownQuery = collection->kind == OQL_id;
  // A statement with its own query was completed on the first visit. Running it again would raise
  // the level and query a second time.
  if (ownQuery && !firstVisit) return 0;
  if (ownQuery) {
    // The level is raised here but lowered by HandleQuantifier, which still has to count the
    // result. queryMade tells it to do so, even if a later step fails.
    ++creator.level;
    queryMade = 1;
  }
  // 1. The range: the variable, or the path's root.
  if (firstVisit) {
    // For "exists c in Children" the range is c itself. For "exists c in p.children" it is p, the
    // root of the path, because the condition then belongs to the query that finds p.
    NxSymbol* range = ownQuery ? variable->symbol : RootOf(collection);
    SetLevel(range, GetQueryLevel(range));
    node->querySymbol = range;
  }
  // 2. The declaration, with the variable as the projection.
  const StatementScope scope = EnterStatement(variable);
  const u32 savedMode = scope.mode;
  int rc = 0;
  {
    // The declaration is handled in condition mode whatever mode the caller was in, and the mode
    // is restored before the level pass. The handle it may produce is not needed.
    mode = NxOQL_MODE_CONDITION;
    NxOqlHandle* h = nullptr;
    rc = HandleNode(h, decl);
    delete h;
    mode = savedMode;
  }
  // 3. The level pass over the condition and its reorganisation.
  if (rc == 0 && firstVisit) {
    i32 state = kOqlWhereCondition;
    rc = LevelPass(condition, state);
    // The condition turned out to be constant. The boolean handle made here is what
    // HandleQuantifier sees for an embedded collection; with an own query it is replaced by the
    // query's result further down.
    if (rc == 0 && state != kOqlWhereCondition) {
      // A constant condition answers as a value; false decides the
      // statement, true leaves it to the collection.
      delete handle;
      handle = nullptr;
      NxOqlTreeNode* folded = condition;
      NxTypeMgr* tm = TypesOf(base);
      void* value = tm != nullptr ? tm->Create(NxBOOLEAN_T, 1) : nullptr;
      if (value != nullptr) {
        const NxBoolean b(state == kOqlWhereTrue ? 1 : 0);
        std::memcpy(value, &b, sizeof b);
        handle = new NxOqlBaseTypeHandle(value, NxBOOLEAN_T, base, "condition", 1);
      }
      (void)folded;
      // A constant true over an embedded collection says nothing about whether that collection has
      // elements, so the state goes back to a normal condition and the second visit puts it into
      // the surrounding query.
      if (state == kOqlWhereTrue && !ownQuery) state = kOqlWhereCondition;  // in memory
    }
    if (rc == 0 && state == kOqlWhereCondition) {
      // The organiser may rearrange the condition tree, so it has to run before PutCondition reads
      // the condition. It is skipped when a constant has decided the state.
      SymList declarations;
      NxOqlTreeOrganizer organizer(this, &declarations);
      u16 changed = 0;
      rc = organizer.Perform(node, decl, condition, nullptr, changed);
      if (rc < 0) rc = Fail(rc, "reorganising the condition");
    }
    node->whereState = state;
    if (rc == 0 && ownQuery) {
      // The statement's own query, built and run now.
      delete handle;
      handle = nullptr;
      // Order matters: the condition is put first, then the variable is looked up as the
      // projection, and only then is the query checked and run.
      mode = NxOQL_MODE_CONDITION;
      if (state == kOqlWhereCondition) rc = PutCondition(condition, node->querySymbol);
      if (rc == 0) {
        mode = NxOQL_MODE_QUERY_LOOKUP;
        NxOqlHandle* h = nullptr;
        rc = HandleNode(h, variable);
        delete h;
      }
      // Passes the outcome of the level pass on as -1 for a real condition, 1 for constant true
      // and 0 for constant false. In the constant cases no condition was put, so this number is
      // the only trace of it.
      const int constant = state == kOqlWhereCondition ? -1 : state == kOqlWhereTrue ? 1 : 0;
      if (rc == 0) rc = CheckRunQuery(constant);
      if (rc == 0) rc = RunQuery(handle);
      // Positive codes are warnings. They are cleared because HandleQuantifier evaluates the
      // result only when the code is exactly 0.
      if (rc > 0) rc = 0;
      mode = savedMode;
    }
  } else if (rc == 0 && node->whereState == kOqlWhereCondition) {
    // 4. The second visit builds the condition into the queries.
    mode = NxOQL_MODE_CONDITION;
    rc = PutCondition(condition, node->querySymbol);
    mode = savedMode;
  }
  // 5. Restore.
  LeaveStatement(scope);
  return rc;
}

// Shared by exists and for all. It sets the count condition, evaluates the statement or the single
// operand, turns the outcome into a truth value if one is known and folds it. Without one, the
// node stays open for the second visit.
int NxOqlAnalyser::HandleQuantifier(NxOqlHandle*& handle, bool all) {
  NxOqlTreeNode* node = current;
  const char* kFailure = all ? "handling for all operator" : "handling exists operator";
  const char* kName = all ? "for all" : "exists";
  if (HasValue(node)) {
    delete handle;
    handle = FoldedBool(node, kName);
    const int rc = StackIfOperand(node);
    return rc < 0 ? Fail(rc, kFailure) : 0;
  }
  // These three creator fields are changed for the nested statement and restored at the end on
  // success and failure alike, so quantifiers can nest without disturbing the outer count
  // condition.
  NxOqlHandle* savedResult = creator.resultHandle;
  const u32 savedCount = creator.count;
  const u16 savedCountOp = creator.countOp;
  // At least one element, or every element.
  if (mode == NxOQL_MODE_CONDITION) {
    creator.count = all ? 0xFFFFFFFFu : 1;
    creator.countOp = all ? 1 : 5;
  }
  NxOqlHandle* h = nullptr;
  u16 queryMade = 0;
  int rc = 0;
  if (node->SonCount() >= 2) {
    // Two sons mean a variable declaration with a condition. With a single son only exists is
    // legal, and that son is evaluated as the collection; for all without a condition is an
    // illegal node.
    rc = DoAsSelectFromWhere(h, queryMade);
  } else if (all || node->Son(0) == nullptr) {
    rc = ERR_OQL_ILLEGAL_NODE;
  } else {
    rc = HandleNode(h, node->Son(0));
    if (rc == 0 && mode == NxOQL_MODE_LEVEL_PASS) node->querySymbol = node->Son(0)->querySymbol;
  }
  if (rc == 0 && h != nullptr) {
    // Stays -1 while the answer is open, for instance for exists with a constant true condition
    // over an embedded collection. Only 0 or 1 is folded.
    int truth = -1;  // no value
    const int b = OqlHandleToBool(h);
    // For all refuses a constant condition, be it true or false. This test comes before the
    // collection tests because OqlHandleToBool answers a negative number for a handle that is no
    // boolean.
    if (all && b >= 0) {
      rc = Fail(ERR_OQL_NOT_SUPPORTED, "a constant condition in for all");
    } else if (all && h->isCollection() != 0) {
      // Every element passed when the result holds as many as the source.
      rc = ForAllCount(node, h, truth);
    } else if (!all && h->isCollection() != 0) {
      int error = 0;
      truth = h->GetNum(&error) > 0 ? 1 : 0;
      if (error < 0) rc = error;
    } else if (!all && b == 0) {
      truth = 0;
    }
    if (rc == 0 && truth >= 0) {
      // Once decided, the node is a plain boolean. Clearing its range symbol stops the enclosing
      // condition from tying it to a query.
      StoreBool(node, truth == 1);
      node->querySymbol = nullptr;
    }
  }
  if (h != nullptr && h == creator.resultHandle) creator.resultHandle = nullptr;
  delete h;
  if (rc == 0 && HasValue(node)) {
    delete handle;
    handle = FoldedBool(node, kName);
  }
  if (rc == 0) rc = StackIfOperand(node);
  // Lowered only now, after the nested result has been counted and deleted, and also when the
  // nested query failed.
  if (queryMade != 0) --creator.level;
  creator.count = savedCount;
  creator.countOp = savedCountOp;
  creator.resultHandle = savedResult;
  return rc < 0 ? Fail(rc, kFailure) : 0;
}

// Decides for all by comparing numbers: with 5 objects in the extent of the variable's class and 4
// in the result, truth becomes 0; with 5 and 5 it becomes 1. An empty extent gives 0 == 0 and so
// true. If no extent is found for the class, ERR_OQL_FORALL is returned and truth stays unset.
int NxOqlAnalyser::ForAllCount(NxOqlTreeNode* node, NxOqlHandle* result, int& truth) {
  NxOqlTreeNode* decl = node->Son(0);
  NxOqlTreeNode* variable = decl != nullptr && decl->SonCount() == 2 ? decl->Son(0) : nullptr;
  NxOqlType* t =
      variable != nullptr && variable->symbol != nullptr ? variable->symbol->type : nullptr;
  NxOqlType* cls = t != nullptr ? t->GetPossBaseClassType() : nullptr;
  NxOqlClass* oql = cls != nullptr ? cls->cast2NxOqlClass() : nullptr;
  NxAllSet* source = oql != nullptr ? creator.FindAllSet(*oql->GetClassId()) : nullptr;
  if (source == nullptr) return ERR_OQL_FORALL;
  int error = 0;
  const int passed = result->GetNum(&error);
  if (error < 0) return error;
  truth = static_cast<u32>(passed) == source->GetNum() ? 1 : 0;
  return 0;
}

int NxOqlAnalyser::HandleExists(NxOqlHandle*& handle) { return HandleQuantifier(handle, false); }

int NxOqlAnalyser::HandleForAll(NxOqlHandle*& handle) { return HandleQuantifier(handle, true); }

// ---- in ---------------------------------------------------------------------------

int NxOqlAnalyser::HandleIn(NxOqlHandle*& handle) {
  (void)handle;
  NxOqlTreeNode* node = current;
  const char* kFailure = "handling in operator";
  NxOqlTreeNode* element = node->Son(0);
  NxOqlTreeNode* collection = node->Son(1);
  if (element == nullptr || collection == nullptr) return Fail(ERR_OQL_ILLEGAL_NODE, kFailure);
  // The level pass, handled further down, only fixes the range. In the other modes the membership
  // test becomes a sub-query on the path, so the left side has to be a path expression here.
  if (mode != NxOQL_MODE_LEVEL_PASS) {
    NxSymbol* of = collection->symbol;
    if (of == nullptr || element->kind != OQL_path_expr) {
      return Fail(ERR_OQL_NOT_SUPPORTED, "membership test of a variable");
    }
    // The extent stands for the path's objects while its condition is put:
    // the path's sub-query, which at least one object passes.
    of->declarationNode = node;
    // The association is entered into a copy of the list, which is dropped after BuildQuery. The
    // enclosing statement gets its own list back and does not see the extent standing for the
    // path. No return may come between here and the restore.
    NxSymbolAssocList* saved = assocs;
    assocs = assocs->Copy();
    NxSymbolAssoc* a = assocs->FindAssociation(of);
    if (a == nullptr) {
      a = new NxSymbolAssoc(of, RootOf(element), element, 1, 5);
      assocs->Insert(a, VLIST_BACK);
    }
    // The count condition now in the creator replaces the default given above, so a quantifier or
    // count around the test decides how many objects have to pass.
    a->count = creator.count;
    a->countOp = creator.countOp;
    int rc = 0;
    if (mode == NxOQL_MODE_CONDITION) {
      NxOqlTreeNode* savedCurrent = current;
      // BuildQuery works on the current node, so current points at the collection for the call and
      // is put back afterwards.
      current = collection;
      rc = BuildQuery();
      current = savedCurrent;
    }
    of->declarationNode = nullptr;
    delete assocs;
    assocs = saved;
    return rc < 0 ? Fail(rc, kFailure) : 0;
  }
  // Level pass: the test belongs to the root of its left side, whose query level is fixed here and
  // passed up through querySymbol.
  NxSymbol* range = RootOf(element);
  SetLevel(range, GetQueryLevel(range));
  node->querySymbol = range;
  NxOqlTreeNode* parent = node->parent;
  const bool inCondition = parent != nullptr && parent->symbol != nullptr &&
                           parent->symbol->type != nullptr &&
                           parent->symbol->type->isBoolean() != 0;
  // A bare outermost variable inside a boolean expression cannot be turned into a path sub-query.
  // For x in Xs the message reads: The variable 'x' in statement 'x in Xs' should be a path
  // expression or a variable for an embedded collection.
  if (element->kind == OQL_id && range != nullptr && range->level == 0 && inCondition) {
    const NxString name(TagOf(element->symbol));
    const NxString of(TagOf(collection->symbol));
    return Fail(ERR_OQL_AMBIGUOUS_COND,
                NxString(": The variable '") + name + NxString("' in statement '") + name +
                    NxString(" in ") + of +
                    NxString("' should be a path expression or a variable for an embedded "
                             "collection."));
  }
  return 0;
}

// ---- define and define extent ----------------------------------------------------

int NxOqlAnalyser::HandleDefine(NxOqlHandle*& handle) {
  // A definition takes no part in the level pass; the whole work is done in the later visit.
  if (mode == NxOQL_MODE_LEVEL_PASS) return 0;
  NxOqlTreeNode* node = current;
  const char* kFailure = "handling define statement";
  NxOqlTreeNode* name = node->Son(0);
  NxOqlTreeNode* query = node->Son(1);
  int rc = 0;
  if (name == nullptr || query == nullptr || name->symbol == nullptr) {
    rc = ERR_OQL_NODE_ZERO;
  } else if (runFlag == 0) {
    // Generating only, the name would hold no result, and a statement over
    // it would read as one over the whole class.
    return Fail(ERR_OQL_NOT_SUPPORTED, "define in a query that is only generated");
  } else {
    // The name holds references whatever form the program's answer takes:
    // a later statement selects from them into that form.
    const i32 savedType = creator.resultType;
    creator.resultType = NxOQL_ONDEMAND_SET;
    NxOqlHandle* h = nullptr;
    rc = HandleNode(h, query);
    creator.resultType = savedType;
    if (rc >= 0 && h != nullptr) {
      // The name owns what the statement found; later statements read it.
      if (h == creator.resultHandle) creator.resultHandle = nullptr;
      h->UnsetAssociation();
      h->DeleteThis(1);
      name->symbol->SetQuery(h);
      h = nullptr;
    }
    delete h;
  }
  // A definition answers nothing itself, so the incoming handle is dropped. The creator is reset
  // so that the next statement does not start from this one's conditions.
  delete handle;
  handle = nullptr;
  creator.Reset();
  return rc < 0 ? Fail(rc, kFailure) : 0;
}

int NxOqlAnalyser::HandleEmpty(NxOqlHandle*& handle) {
  (void)handle;
  return 0;
}

// Binds a name to the extent of a class. The name is first resolved in its own mode, which has to
// give it a collection type; the element class of that type then selects the extent. No query is
// run.
int NxOqlAnalyser::HandleExtent(NxOqlHandle*& handle) {
  if (mode == NxOQL_MODE_LEVEL_PASS) return 0;
  NxOqlTreeNode* node = current;
  const char* kFailure = "handling extent definition";
  NxOqlTreeNode* name = node->Son(0);
  int rc = 0;
  if (name == nullptr || node->Son(1) == nullptr || name->symbol == nullptr) {
    rc = ERR_OQL_NODE_ZERO;
  }
  if (rc == 0) {
    const u32 savedMode = mode;
    mode = NxOQL_MODE_EXTENT_DEFINITION;
    NxOqlHandle* h = nullptr;
    rc = HandleNode(h, name);
    delete h;
    mode = savedMode;
  }
  NxOqlType* type = rc == 0 ? name->symbol->type : nullptr;
  // The name must be typed as a collection whose element is a class. A collection of a basic type
  // ends with cls null and is reported with the name's tag.
  NxOqlType* element =
      type != nullptr && type->isCollection() != 0 ? type->GetBaseType(0) : nullptr;
  NxOqlClass* cls = element != nullptr ? element->cast2NxOqlClass() : nullptr;
  if (rc == 0 && cls == nullptr) {
    rc = Fail(ERR_OQL_ILLEGAL_TYPE, NxString("class type expected for '") +
                                        NxString(TagOf(name->symbol)) + NxString("'"));
  }
  if (rc == 0) {
    const NxClassId id = *cls->GetClassId();
    NxAllSet* extent = creator.FindAllSet(id);
    if (extent == nullptr) {
      rc = ERR_OQL_ALLSET_NOT_FOUND;
    } else {
      creator.MarkAllSet(id, 1);
      // The handle owns the extent unless it is the receiver's, which must survive the deletion of
      // the name's handle.
      const u16 owns = extent != creator.receiverExtent ? 1 : 0;
      auto* h = new NxOqlAllSetHandle(extent, base, owns, nullptr);
      name->symbol->SetQuery(h);
      creator.resultHandle = nullptr;
    }
  }
  delete handle;
  handle = nullptr;
  creator.Reset();
  return rc < 0 ? Fail(rc, kFailure) : 0;
}

// ---- Member projection ----------------------------------------------------------------

int NxOqlAnalyser::CreateAccessor(NxOqlTreeNode* node, std::vector<NxMemberAccessor>& accessors,
                                  int count) {
  // Builds one accessor per step of a path, each pairing the class before the step with the member
  // it reads. For p.boss.name with count 2, accessor 0 reads boss in the class of p and accessor 1
  // reads name in the class of boss. Son 0 is the root, so count is one less than the number of
  // sons.
  accessors.clear();
  for (int i = 1; i <= count; ++i) {
    NxSymbol* before = node->Son(i - 1)->symbol;
    NxSymbol* member = node->Son(i)->symbol;
    NxOqlType* t = before != nullptr ? before->type : nullptr;
    NxOqlType* cls = t != nullptr ? t->GetPossBaseClassType() : nullptr;
    NxOqlClass* oql = cls != nullptr ? cls->cast2NxOqlClass() : nullptr;
    NxMetaClass* desc = oql != nullptr ? oql->GetClassDesc() : nullptr;
    if (desc == nullptr || member == nullptr) {
      return Fail(ERR_OQL_ILLEGAL_TYPE, NxString("following path expression '") +
                                            NxString(TagOf(node->symbol)) + NxString("'"));
    }
    // The step's member name: the last part of its tag.
    const char* tag = TagOf(member);
    // A tag can hold the whole path up to the step. The scan leaves last behind the final dot, so
    // "p.boss.name" gives "name", and a tag without a dot is used whole.
    const char* last = tag;
    for (const char* p = tag; *p != '\0'; ++p) {
      if (*p == '.') last = p + 1;
    }
    accessors.emplace_back(desc, NxString(last));
    // An accessor can be built for a name the class does not have; the missing member shows only
    // here and stops the path before any object is read.
    if (accessors.back().GetMemberParam() == nullptr) {
      return Fail(ERR_OQL_ILLEGAL_TYPE, NxString("following path expression '") +
                                            NxString(TagOf(node->symbol)) + NxString("'"));
    }
  }
  return 0;
}

int NxOqlAnalyser::AccessMember(NxOqlHandle* object, std::vector<NxMemberAccessor>& accessors,
                                int count, NxOqlHandle*& out, NxObject*& loaded) {
  // Walks the path from one object and wraps its last member in a handle. The answer is negative
  // for an error, 0, or WRN_OQL_NULL_REF_IN_PROJECTION if a link on the way is null. The caller
  // deletes out and calls Forget on loaded, in that order, because out can point into the loaded
  // object.
  out = nullptr;
  loaded = nullptr;
  const char* kFailure = "accessing member";
  if (count <= 0 || static_cast<int>(accessors.size()) < count) {
    return Fail(ERR_OQL_ILLEGAL_NODE, kFailure);
  }
  int warning = 0;
  NxObject* at = object != nullptr ? object->cast2NxObject() : nullptr;
  // With a null object no step is followed and nothing is read. The code below still builds a
  // handle with a null address, which carries the member's type and lets ExtractMember set up an
  // empty result.
  bool have = at != nullptr;
  if (have) accessors[0].Of(at);
  for (int i = 1; i < count && have; ++i) {
    NxMemberAccessor& step = accessors[static_cast<size_t>(i - 1)];
    NxMember* through = step.GetMemberDesc();
    // An embedded object lies inside its owner, so nothing is loaded and the object in loaded
    // stays: it still holds the memory the next step reads.
    if (through != nullptr && through->cast2NxNonPersClassMember() != nullptr) {
      // An embedded object: the next step reads inside it.
      NxMemberAccessor inner;
      if (step.Get(inner) < 0 || inner.GetCurrentObject() == nullptr) {
        have = false;
        warning = WRN_OQL_NULL_REF_IN_PROJECTION;
        break;
      }
      accessors[static_cast<size_t>(i)].Of(inner.GetCurrentObject());
      continue;
    }
    NxObject* next = nullptr;
    NxOnDemand ref;
    // A reference member is resolved through its NxOnDemand, and other links are read directly as
    // an object. A null reference, a failed read and a failed load all end up as a null next.
    if (through != nullptr && through->cast2NxOnDemandMember() != nullptr) {
      if (step.Get(ref) < 0 || ref.GetRef().IsNull() || ref.Get(next) < 0 || next == nullptr) {
        next = nullptr;
      }
    } else if (step.Get(next) < 0) {
      next = nullptr;
    }
    // The object loaded for the step before is not needed any more.
    if (loaded != nullptr) (void)loaded->Forget();
    loaded = next;
    if (next == nullptr) {
      warning = WRN_OQL_NULL_REF_IN_PROJECTION;
      have = false;
      break;
    }
    accessors[static_cast<size_t>(i)].Of(next);
  }
  NxMemberAccessor& last = accessors[static_cast<size_t>(count - 1)];
  NxMember* member = last.GetMemberDesc();
  NxString name;
  (void)last.GetMemberName(name);
  int rc = 0;
  const char id = last.GetTypeId();
  if (member == nullptr) {
    rc = ERR_OQL_ILLEGAL_TYPE;
  } else if (id != NxOqlHandle::kNoTypeId) {
    void* address = nullptr;
    if (have && last._Get(&address, NxACC_ANY_TYPE) != 0) address = nullptr;
    out = new NxOqlBaseTypeHandle(address, id, base, name.StrGet(), 0);
  } else if (NxOnDemandMember* ref = member->cast2NxOnDemandMember()) {
    void* address = nullptr;
    if (have && last._Get(&address, NxACC_ANY_TYPE) != 0) address = nullptr;
    out = new NxOqlOnDemandHandle(static_cast<NxOnDemand*>(address), ref->GetDesc(), base, 0);
  } else if (member->cast2NxNonPersClassMember() != nullptr) {
    NxMetaType* linked = member->GetLinkedDesc();
    NxMetaClass* cls = linked != nullptr ? linked->cast2NxMetaClass() : nullptr;
    void* address = nullptr;
    if (have && last._Get(&address, NxACC_ANY_TYPE) != 0) address = nullptr;
    // A member that is no array reports 0 items and still takes the space of one. Three embedded
    // objects of 24 bytes make a size of 72.
    const u32 items = member->GetNumArrItems() > 0 ? member->GetNumArrItems() : 1;
    if (cls == nullptr) {
      rc = ERR_OQL_ILLEGAL_TYPE;
    } else {
      out = new NxOqlNPObjectHandle(address, cls->GetMemSize() * items, cls, base, 0);
    }
  } else if (member->cast2NxContainerMember() != nullptr) {
    // A set of references: its references join the projection's set.
    NxMetaType* linked = member->GetLinkedDesc();
    NxMetaOnDemandSet* refs = linked != nullptr ? linked->cast2NxMetaOnDemandSet() : nullptr;
    NxObjectSet* set = nullptr;
    if (refs == nullptr) {
      rc = ERR_OQL_ILLEGAL_TYPE;
    } else if (have && last.Get(set) != 0) {
      set = nullptr;
    }
    if (rc == 0) {
      out = new NxOqlOnDemandSetHandle(static_cast<NxOnDemandSet*>(set), refs, base, 0, nullptr);
    }
  } else {
    // Pointers and sets of objects or values are not projected yet.
    rc = ERR_OQL_ILLEGAL_TYPE;
  }
  if (rc < 0) return Fail(rc, kFailure);
  return warning;
}

int NxOqlAnalyser::ExtractMember(NxOqlTreeNode* node, NxOqlHandle*& handle) {
  const char* kFailure = "extracting a member from an object";
  if (node == nullptr || (node->kind != OQL_id && node->kind != OQL_path_expr)) {
    return Fail(ERR_OQL_ILLEGAL_NODE, kFailure);
  }
  if (handle == nullptr) return Fail(ERR_OQL_HANDLE_EMPTY, kFailure);
  // Son 0 is the root object, so a node with one son has no member to extract and is refused.
  const int members = node->SonCount() - 1;
  if (members <= 0) return Fail(ERR_OQL_ILLEGAL_NODE, kFailure);
  std::vector<NxMemberAccessor> accessors;
  int rc = CreateAccessor(node, accessors, members);
  NxExtractionSet* set = nullptr;
  int warning = 0;
  // The result set is created from the first value that arrives and so takes its type from it.
  // Later values are added to the same set.
  auto add = [&](NxOqlHandle* value) {
    int r = 0;
    if (set == nullptr) {
      r = value->CreateExtractSet(set, 0);
      if (r < 0) return r;
    }
    return set->Add(value);
  };
  // Runs until Get reports a range error or gives no element, so the number of elements is not
  // asked for beforehand. Deleted objects are skipped without an Unget, as no element was
  // obtained.
  for (int i = 0; rc == 0; ++i) {
    NxOqlHandle* element = nullptr;
    const int got = handle->Get(element, i);
    if (got == ERR_NX_RANGE || (got >= 0 && element == nullptr)) break;
    if (got == ERR_NX_ALREADY_DELETED) continue;
    if (got < 0) {
      rc = got;
      break;
    }
    NxOqlHandle* value = nullptr;
    NxObject* loaded = nullptr;
    const int accessed = AccessMember(element, accessors, members, value, loaded);
    if (accessed < 0) {
      rc = accessed;
    } else if (accessed == WRN_OQL_NULL_REF_IN_PROJECTION) {
      warning = accessed;  // the element has no value
    } else if (value != nullptr) {
      rc = add(value);
    }
    // The value may point into the loaded object, and that was reached from the element, so they
    // are released in the reverse order. This also happens after an error, whose code is kept over
    // one from Unget.
    delete value;
    if (loaded != nullptr) (void)loaded->Forget();
    const int back = handle->Unget(element);
    if (rc == 0 && back < 0) rc = back;
  }
  // Also reached when elements existed but each was skipped or had a null link, since the set is
  // created only with a first value.
  if (rc == 0 && set == nullptr) {
    // No element: the set is typed by the member alone.
    NxOqlHandle* value = nullptr;
    NxObject* loaded = nullptr;
    rc = AccessMember(nullptr, accessors, members, value, loaded);
    if (rc >= 0 && value != nullptr) rc = add(value);
    delete value;
    if (rc > 0) rc = 0;
  }
  if (rc == 0 && set != nullptr) {
    NxOqlHandle* printable = set->Convert2Printable();
    if (printable == nullptr) {
      rc = ERR_OQL_EXTRACT_SET;
    } else {
      // The projected set takes the place of the collection it came from. On failure this is not
      // reached, and the caller's handle stays as it was.
      if (handle == creator.resultHandle) creator.resultHandle = nullptr;
      delete handle;
      handle = printable;
    }
  }
  delete set;
  if (rc < 0) return Fail(rc, kFailure);
  // The warning is entered once, however many elements lacked a value, and is also returned as a
  // positive code, so callers have to test for errors with rc < 0.
  if (warning != 0 && errors != nullptr) errors->AddError(warning);
  return warning;
}
