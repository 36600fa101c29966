// The analyser's path conditions: the member condition of a path's last
// step, the chain of sub-queries back to the path's root and on through
// the variables declared over paths to the statement's query; sorting.
#include "inc/nxoqlerr.h"
#include "inc/nxquery.h"
#include "oql/nxanalyser.h"
#include "oql/nxoqltre.h"
#include "oql/nxoqltyp.h"
#include "oql/nxsymtab.h"
#include "oql/oqlerror.h"
#include "oql/oqlhandle.h"
#include "oql/oqltreeorg.h"
#include "oql/oqlvalue.h"

namespace {

bool IsCollection(const NxSymbol* s) {
  return s != nullptr && s->type != nullptr && s->type->isCollection() != 0;
}

// The member name a step symbol stands for: the last part of its tag.
NxString StepName(const NxSymbol* s) {
  const char* tag = NxOqlAnalyser::TagOf(s);
  const char* dot = tag;
  for (const char* p = tag; *p != '\0'; ++p) {
    if (*p == '.') dot = p + 1;
  }
  return NxString(dot);
}

}  // namespace

int NxOqlAnalyser::BuildQuery() {
  if (mode != NxOQL_MODE_CONDITION && mode != NxOQL_MODE_FULLTEXT) {
    return Fail(ERR_OQL_WRONG_ANALYSER_STATE, "building Karvelo query");
  }
  NxOqlTreeNode* node = current;
  NxSymbol* symbol = nullptr;
  int rc = PutMemberCondition(node, symbol);
  if (rc == 0) rc = PutSubQueryCondition(node, symbol);
  return rc < 0 ? Fail(rc, "building Karvelo query") : rc;
}

int NxOqlAnalyser::PutMemberCondition(NxOqlTreeNode*& node, NxSymbol*& symbol) {
  NxSymbol* savedQuery = currentQuery;
  // 1. A path or variable standing alone puts no member condition.
  if (creator.values.Top() == nullptr) {
    NxSymbol* member = node->symbol;
    NxOqlType* t = member != nullptr ? (member->savedType != nullptr ? member->savedType
                                                                     : member->type)
                                     : nullptr;
    NxOqlType* cls = t != nullptr ? t->GetPossBaseClassType() : nullptr;
    symbol = member;
    if (cls != nullptr && cls->isClass() != 0) {
      const int rc = creator.CreateQuery(member);
      if (rc < 0) return Fail(rc, "putting query condition");
    }
    return 0;
  }
  NxSymbol* member = nullptr;
  NxSymbol* owner = nullptr;
  NxSymbol* variable = nullptr;
  // 2. A variable over a path compares the elements of the path's member.
  if (node->kind == OQL_id) {
    NxSymbolAssoc* a = AssocOf(node->symbol);
    if (a != nullptr && a->node != nullptr && a->node->kind == OQL_path_expr) {
      variable = node->symbol;
      node = a->node;
      creator.count = a->count;
      creator.countOp = a->countOp;
      currentQuery = a->assocSymbol;
    } else {
      member = node->symbol;
      owner = ProjectionSymbol();
    }
  }
  // 3. A path: its last step in the class of the step before.
  if (member == nullptr) {
    if (node->SonCount() < 2) return Fail(ERR_OQL_ILLEGAL_NODE, "putting query condition");
    member = node->Son(node->SonCount() - 1)->symbol;
    owner = node->Son(node->SonCount() - 2)->symbol;
  }
  // 4. and 5.
  NxOqlType* formerType = member->type;
  NxOqlType* formerSaved = member->savedType;
  if (variable != nullptr && variable->type != nullptr) {
    member->SetOriType(formerType);
    member->SetType(variable->type);
  }
  int rc = creator.CreateQuery(owner);
  if (rc == 0 && ItIsLastQuery(node, 3) == 1) rc = creator.PutBoolOp(owner);
  if (rc == 0) rc = creator.PutQueryCondition(owner, member, mode == NxOQL_MODE_FULLTEXT ? 1 : 0);
  if (variable != nullptr && formerType != nullptr) {
    member->SetType(formerType);
    member->SetOriType(formerSaved);
  }
  // 6.
  if (savedQuery != nullptr && currentQuery != nullptr && savedQuery->level < currentQuery->level) {
    currentQuery = savedQuery;
  }
  symbol = owner;
  return rc < 0 ? Fail(rc, "putting query condition") : 0;
}

int NxOqlAnalyser::LinkSteps(NxOqlTreeNode* path, int steps, NxSymbol* inner) {
  for (int i = steps - 2; i >= 0; --i) {
    NxSymbol* step = path->Son(i)->symbol;
    NxSymbol* member = path->Son(i + 1)->symbol;
    int rc = creator.CreateQuery(step);
    if (rc == 0 && i == 0 && ItIsLastQuery(path->Son(0), 2) == 1) rc = creator.PutBoolOp(step);
    if (rc == 0) {
      int err = 0;
      rc = creator.FindQuery(inner, err) != nullptr ? creator.PutSubQuery(step, member, inner)
                                                    : creator.PutQueryCondition(step, member, 0);
    }
    if (rc < 0) return rc;
    inner = step;
  }
  return 0;
}

int NxOqlAnalyser::PutSubQueryCondition(NxOqlTreeNode*& node, NxSymbol*& symbol) {
  NxSymbol* at = symbol;
  if (node != nullptr && node->kind == OQL_path_expr && node->SonCount() >= 2) {
    // The last step carries the member condition; a path to a collection
    // of objects standing alone (under count or exists) is a sub-query
    // through its last member with the creator's count condition.
    int steps = node->SonCount() - 1;
    NxSymbol* inner = node->Son(steps - 1)->symbol;
    int err = 0;
    if (symbol == node->symbol && IsCollection(symbol) && creator.FindQuery(symbol, err) != nullptr) {
      steps = node->SonCount();
      inner = symbol;
    }
    const int rc = LinkSteps(node, steps, inner);
    if (rc < 0) return rc;
    at = node->Son(0)->symbol;
  } else if (node != nullptr) {
    at = node->symbol;
  }
  // On through the variables declared over paths, to the statement's query.
  for (int guard = 0; at != nullptr && guard <= assocs->count; ++guard) {
    if (SameSymbol(at, currentQuery)) break;
    NxSymbolAssoc* a = AssocOf(at);
    if (a == nullptr || a->node == nullptr) break;
    NxOqlTreeNode* path = a->node;
    creator.count = a->count;
    creator.countOp = a->countOp;
    if (path->kind != OQL_path_expr || path->SonCount() < 2) {
      at = path->symbol;
      continue;
    }
    const int rc = LinkSteps(path, path->SonCount(), at);
    if (rc < 0) return rc;
    at = path->Son(0)->symbol;
  }
  symbol = at;
  return 0;
}

int NxOqlAnalyser::ItIsLastQuery(NxOqlTreeNode* node, int n) {
  for (int guard = 0; guard <= assocs->count + 1; ++guard) {
    if (node == nullptr) return 1;
    if (node->SonCount() >= n) return 0;
    if (node->kind == OQL_path_expr && node->Son(0) != nullptr) node = node->Son(0);
    NxSymbol* s = node->symbol;
    if (s == nullptr || SameSymbol(s, currentQuery)) return 1;
    NxSymbolAssoc* a = AssocOf(s);
    if (a == nullptr || a->node == nullptr) return 1;
    node = a->node;
    n = 2;
  }
  return 1;
}

int NxOqlAnalyser::PutIdAsQueryCondition(NxOqlHandle*& handle) {
  NxOqlTreeNode* node = current;
  NxSymbol* s = node->symbol;
  NxOqlBaseTypeHandle* stored =
      s != nullptr && s->queryHandle != nullptr ? s->queryHandle->cast2NxOqlBaseTypeHandle()
                                                : nullptr;
  if (stored == nullptr) return BuildQuery();
  // A parameter or defined value: its value serves the comparison.
  s->SetValue(new NxOqlDirectValue(stored->value, static_cast<int>(stored->GetSizeOfType())));
  if (node->operandFlag != 0) {
    const int rc = creator.StackValue(s);
    if (rc < 0) return rc;
  }
  NxOqlHandle* copy = stored->Clone();
  if (copy != nullptr) {
    copy->responsible = stored->responsible;
    stored->responsible = 0;
  }
  delete handle;
  handle = copy;
  return 0;
}

// ---- Sorting -------------------------------------------------------------------

namespace {

bool IsSortKind(int kind) { return kind == OQL_sortAsc || kind == OQL_sortDesc; }

// A sort member names a variable or member (no sons) or a path (its sons
// the steps); a node whose sons are further sort members lists the keys.
bool ListsKeys(NxOqlTreeNode* node) {
  for (int i = 0; i < node->SonCount(); ++i) {
    if (node->Son(i)->kind != OQL_id) return true;
  }
  return false;
}

}  // namespace

int NxOqlAnalyser::HandleSort(NxOqlHandle*& handle) {
  if (mode == NxOQL_MODE_LEVEL_PASS) return 0;
  (void)handle;
  NxOqlTreeNode* node = current;
  const u32 savedMode = mode;
  const i16 savedLevel = creator.level;
  mode = NxOQL_MODE_CONDITION;
  int rc = 0;
  const int n = node->SonCount();
  for (int i = 0; i < n && rc == 0; ++i) {
    if (i < n - 1) (void)creator.StackBoolOp(1, currentQuery);
    NxOqlHandle* h = nullptr;
    rc = HandleNode(h, node->Son(i));
    delete h;
  }
  creator.level = savedLevel;
  mode = savedMode;
  return rc;
}

int NxOqlAnalyser::HandleSortMember(NxOqlHandle*& handle) {
  if (mode == NxOQL_MODE_LEVEL_PASS) return 0;
  (void)handle;
  NxOqlTreeNode* node = current;
  if (!ListsKeys(node)) return BuildSortQuery();
  // The keys of the clause, joined like the sort members of the clause.
  int rc = 0;
  const int n = node->SonCount();
  for (int i = 0; i < n && rc == 0; ++i) {
    if (i < n - 1) (void)creator.StackBoolOp(1, currentQuery);
    NxOqlTreeNode* saved = current;
    current = node->Son(i);
    rc = BuildSortQuery();
    current = saved;
  }
  return rc;
}

int NxOqlAnalyser::SortSteps(NxOqlTreeNode* path, int steps, NxSymbol* previous, int direction,
                             bool first) {
  NxSymbol* member = path->Son(steps - 1)->symbol;
  for (int i = steps - 2; i >= 0; --i) {
    NxSymbol* step = path->Son(i)->symbol;
    if (first && (IsCollection(step) || IsCollection(member))) {
      return Fail(ERR_OQL_ILLEGAL_TYPE, NxString(": the expression '") + NxString(TagOf(step)) +
                                            NxString(".") + StepName(member) +
                                            NxString("' is of collection type and is not "
                                                     "allowed in the ORDER BY clause"));
    }
    int rc = creator.CreateQuery(step);
    if (rc == 0 && i == 0 && ItIsLastQuery(path->Son(0), 2) == 1) rc = creator.PutBoolOp(step);
    if (rc == 0) {
      rc = previous == nullptr
               ? creator.PutSortQuery(step, member, static_cast<NxSortOp>(direction))
               : creator.PutSubQuery(step, member, previous);
    }
    if (rc < 0) return rc;
    previous = step;
    member = step;
  }
  return 0;
}

int NxOqlAnalyser::BuildSortQuery() {
  if (mode != NxOQL_MODE_CONDITION) return -1;
  // The key's own kind gives the direction; a key that kept the kind of
  // its path takes the direction of the clause.
  NxOqlTreeNode* key = current;
  const int kind = IsSortKind(key->kind) || key->parent == nullptr ? key->kind : key->parent->kind;
  const int direction = kind == OQL_sortDesc ? 1 : 0;
  int rc = 0;
  NxSymbol* root = nullptr;
  if (key->SonCount() == 0) {
    NxSymbol* owner = ProjectionSymbol();
    NxSymbol* member = key->symbol;
    if (owner == nullptr) {
      rc = ERR_OQL_ILLEGAL_SYMBOL;
    } else if (IsCollection(owner) || IsCollection(member)) {
      rc = Fail(ERR_OQL_ILLEGAL_TYPE, NxString(": the expression '") + NxString(TagOf(owner)) +
                                          NxString(".") + StepName(member) +
                                          NxString("' is of collection type and is not allowed "
                                                   "in the ORDER BY clause"));
    } else {
      rc = creator.CreateQuery(owner);
      if (rc == 0) rc = creator.PutBoolOp(owner);
      if (rc == 0) rc = creator.PutSortQuery(owner, member, static_cast<NxSortOp>(direction));
    }
    root = owner;
  } else if (key->SonCount() == 1) {
    rc = ERR_OQL_ILLEGAL_NODE;
  } else {
    rc = SortSteps(key, key->SonCount(), nullptr, direction, true);
    root = key->Son(0)->symbol;
  }
  // A variable over a path: on to the query of its owner.
  for (int guard = 0; rc == 0 && root != nullptr && guard <= assocs->count; ++guard) {
    if (SameSymbol(root, currentQuery)) break;
    NxSymbolAssoc* a = AssocOf(root);
    if (a == nullptr || a->node == nullptr || a->node->kind != OQL_path_expr) break;
    creator.count = a->count;
    creator.countOp = a->countOp;
    rc = SortSteps(a->node, a->node->SonCount(), root, direction, false);
    root = a->node->Son(0)->symbol;
  }
  return rc < 0 ? Fail(rc, "building Karvelo sort query") : 0;
}
