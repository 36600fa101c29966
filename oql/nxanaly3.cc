// The analyser's literals, comparisons and boolean operators: folded in
// the level pass when their operands are constant, put into the kernel
// queries in condition mode.
#include <atomic>
#include <cstring>
#include <vector>

#include "inc/nxbase.h"
#include "inc/nxemboql.h"
#include "inc/nxoqlerr.h"
#include "inc/nxtypmgr.h"
#include "oql/nxanalyser.h"
#include "oql/nxoqltre.h"
#include "oql/nxoqltyp.h"
#include "oql/nxsymtab.h"
#include "oql/oqlerror.h"
#include "oql/oqlhandle.h"
#include "oql/oqlvalue.h"

namespace {

// Set once, by the first comparison of the process; runs in other threads
// read it without a lock.
std::atomic<i16> oql_2_0_cmpOp{-1};

bool IsQueryExpression(const NxOqlTreeNode* n) {
  return n != nullptr && (n->kind == OQL_id || n->kind == OQL_path_expr);
}

// A value on the node's symbol marks the node as folded to a constant. The node itself must not be
// null here, unlike in the two kind checks around it.
bool HasValue(const NxOqlTreeNode* n) { return n->symbol != nullptr && n->symbol->value != nullptr; }

bool IsComparisonKind(int kind) {
  switch (kind) {
    case OQL_equal: case OQL_equal_ft: case OQL_diff: case OQL_less_then: case OQL_less_equal:
    case OQL_greater_then: case OQL_greater_equal: case OQL_like: case OQL_not_like:
      return true;
    default:
      return false;
  }
}

bool IsBooleanLiteral(const NxOqlTreeNode* n) {
  return n != nullptr && (n->kind == OQL_true || n->kind == OQL_false);
}

// Takes a son out of its node.
void Unlink(NxOqlTreeNode* son) {
  // Only the link between parent and son is cut; the son is not freed here. FoldBool relies on the
  // parent's smaller son count afterwards.
  if (son != nullptr && son->parent != nullptr) {
    son->parent->sons.Remove(son);
    son->parent = nullptr;
  }
}

}  // namespace

// Stays -1 until a comparison has been handled in condition mode, the one place that sets the
// flag.
int NxOqlComparisonFlag() { return oql_2_0_cmpOp.load(std::memory_order_relaxed); }

namespace {

// The flag, set by the first comparison from the configuration.
int ComparisonFlag() {
  i16 flag = oql_2_0_cmpOp.load(std::memory_order_relaxed);
  if (flag != -1) return flag;
  // -1 from NxOqlODMG12 makes the configuration be read first, so that the choice below does not
  // rest on an unset switch.
  if (NxOqlODMG12() == -1) ReadOqlConfiguration();
  // The flag is added to the operator codes in HandleComparison, so it shifts them by 0 or by 16.
  const i16 wanted = NxOqlODMG12() > 0 ? 0 : 16;
  i16 unset = -1;
  // A thread that loses the race takes the value the winner set.
  if (!oql_2_0_cmpOp.compare_exchange_strong(unset, wanted, std::memory_order_relaxed)) {
    // A failed exchange writes the stored value into unset, so this is the winner's flag and no
    // longer -1.
    return unset;
  }
  return wanted;
}

}  // namespace

// ---- Values of nodes ------------------------------------------------------------

NxOqlHandle* NxOqlAnalyser::FoldedBool(NxOqlTreeNode* node, const char* name) {
  // Null means "not constant" to the callers, which leave such a node for condition mode.
  if (!HasValue(node)) return nullptr;
  // The handle frees its value through the type manager.
  NxTypeMgr* tm = base != nullptr ? base->GetTypeMgr() : nullptr;
  if (tm == nullptr) tm = DefaultTypeMgr(nullptr);
  // The symbol keeps its own value, so the handle needs a separate copy to free.
  void* copy = tm != nullptr ? tm->Create(NxBOOLEAN_T, 1) : nullptr;
  if (copy == nullptr) return nullptr;
  // Only a first byte of exactly 1 counts as true; any other byte gives false.
  const NxBoolean b(*static_cast<const u8*>(node->symbol->value->GetValue()) == 1 ? 1 : 0);
  std::memcpy(copy, &b, sizeof b);
  return new NxOqlBaseTypeHandle(copy, NxBOOLEAN_T, base, name, 1);
}

// Makes the node a constant: from here on HasValue holds, and the comparison and boolean handlers
// take their short way out. The node must already have a symbol.
void NxOqlAnalyser::StoreBool(NxOqlTreeNode* node, bool value) {
  const NxBoolean b(value ? 1 : 0);
  node->symbol->SetValue(new NxOqlDirectValue(&b, static_cast<int>(sizeof b)));
}

// Stacks a folded value only in condition mode and only for a node that HandleComparison flagged
// as its value side. In other cases it returns 0, so callers need no test of their own.
int NxOqlAnalyser::StackIfOperand(NxOqlTreeNode* node) {
  if (mode != NxOQL_MODE_CONDITION || node->operandFlag == 0 || !HasValue(node)) return 0;
  return creator.StackValue(node->symbol);
}

// ---- Literals ---------------------------------------------------------------------

int NxOqlAnalyser::HandleBaseType(NxOqlHandle*& handle) {
  NxOqlTreeNode* node = current;
  NxSymbol* s = node->symbol;
  if (mode == NxOQL_MODE_CONDITION && node->operandFlag != 0) {
    const int rc = creator.StackValue(s);
    if (rc < 0) return Fail(rc, "handling basic type");
  }
  char id = 0;
  // A literal whose type is not basic, or has no kernel type, leaves the caller's handle as it was
  // and still returns 0.
  if (s != nullptr && s->type != nullptr && s->type->isBasic() != 0 &&
      NxOqlStaticTypes::ConvertOql2NxType(s->type, id) == 0) {
    delete handle;
    // The symbol's own value pointer is passed here, not a copy made for the handle as in
    // FoldedBool.
    handle = new NxOqlBaseTypeHandle(s->value != nullptr ? s->value->GetValue() : nullptr, id,
                                     base, nullptr, 0);
  }
  return 0;
}

// ---- Comparisons -----------------------------------------------------------------

int NxOqlAnalyser::HandleComparison(NxOqlHandle*& handle) {
  NxOqlTreeNode* node = current;
  const char* kFailure = "handling comparison";
  if (HasValue(node)) {
    delete handle;
    handle = FoldedBool(node, "compop");
    return StackIfOperand(node);
  }
  NxOqlTreeNode* left = node->Son(0);
  NxOqlTreeNode* right = node->Son(1);
  NxOqlTreeNode* params = node->Son(2);
  if (left == nullptr || right == nullptr) return Fail(ERR_OQL_ILLEGAL_NODE, kFailure);
  // Handling a path or a variable over a path can overwrite the creator's count, countOp and
  // level. They are put back once the operands are done, so that the next condition does not
  // inherit them. The error returns before that point come before any operand is handled and have
  // nothing to restore.
  const u32 savedCount = creator.count;
  const u16 savedCountOp = creator.countOp;
  const i16 savedLevel = creator.level;
  auto restore = [&] {
    creator.count = savedCount;
    creator.countOp = savedCountOp;
    creator.level = savedLevel;
  };

  if (mode == NxOQL_MODE_CONDITION) {
    const bool valueQuery = (right->kind == OQL_count || right->kind == OQL_exists ||
                             right->kind == OQL_forall) &&
                            !HasValue(right);
    // The query side has to be the member and the other side the value. For `5 < p.age` the sides
    // are swapped and the operator is turned to match. If both sides are paths, the left one ends
    // up as the value and is rejected below.
    const bool turn = IsQueryExpression(right) || valueQuery;
    // A copy is turned, so the tree keeps its operator for later passes.
    int kind = node->kind;
    if (turn) NxOqlTreeNode::TurnCompOp(kind);
    NxOqlTreeNode* member = turn ? right : left;
    NxOqlTreeNode* value = turn ? left : right;
    const int flag = ComparisonFlag();
    const int options = params != nullptr ? params->options : 0;
    // The code is a base number plus flag and options. With flag 16 and options 0, OQL_less_then
    // gives 2 + 16 = 18; with flag 0 it gives 2. The like operators leave out the flag, and
    // OQL_equal_ft leaves out both.
    int op = 0;
    switch (kind) {
      case OQL_equal: op = 1 + flag + options; break;
      case OQL_less_then: op = 2 + flag + options; break;
      case OQL_less_equal: op = 3 + flag + options; break;
      case OQL_greater_then: op = 4 + flag + options; break;
      case OQL_greater_equal: op = 5 + flag + options; break;
      case OQL_diff: op = 6 + flag + options; break;
      case OQL_like: op = 1 + options; break;
      case OQL_not_like: op = 6 + options; break;
      case OQL_equal_ft: op = 1; break;
      default: return Fail(ERR_OQL_WRONG_CMP_OP, kFailure);
    }
    // Besides forall and exists, this stops a comparison between two paths or variables, as the
    // value side must not be a query expression.
    if (member->kind == OQL_exists || member->kind == OQL_forall || IsQueryExpression(value)) {
      return Fail(ERR_OQL_QUERY_COND, "forall or exists can not be used in a comparison expression");
    }
    if ((IsComparisonKind(member->kind) && IsBooleanLiteral(value)) ||
        (IsComparisonKind(value->kind) && IsBooleanLiteral(member))) {
      return Fail(ERR_OQL_QUERY_COND, "true or false can not be used in a comparison expression");
    }
    int rc = 0;
    if (IsQueryExpression(member) || (member->kind == OQL_count && !HasValue(member))) {
      (void)creator.StackCmpOp(static_cast<u16>(op));
      // The flag tells the value's handler to stack it. This must happen before the member is
      // handled, because PutMemberCondition takes an empty value stack for a path standing alone
      // and puts no condition.
      value->operandFlag = 1;
      NxOqlHandle* h = nullptr;
      rc = HandleNode(h, value);
      delete h;
    }
    // Cleared even after a failure, so that a later visit to this node does not stack its value
    // again.
    value->operandFlag = 0;
    if (rc == 0) {
      const u32 savedMode = mode;
      // In this mode BuildQuery still runs, and PutMemberCondition passes 1 instead of 0 to
      // PutQueryCondition. The mode is put back right after the member.
      if (kind == OQL_equal_ft) mode = NxOQL_MODE_FULLTEXT;
      NxOqlHandle* h = nullptr;
      rc = HandleNode(h, member);
      delete h;
      mode = savedMode;
    }
    restore();
    return rc < 0 ? Fail(rc, kFailure) : 0;
  }

  // The other modes: the operands' values, folded when both are known.
  NxOqlHandle* r = nullptr;
  NxOqlHandle* l = nullptr;
  int rc = HandleNode(r, right);
  if (rc == 0) rc = HandleNode(l, left);
  // Both sides depend on a query, so neither can serve as the constant value.
  if (rc == 0 && left->querySymbol != nullptr && right->querySymbol != nullptr) {
    rc = Fail(ERR_OQL_QUERY_COND, NxString("the expression \"") + NxString(TagOf(left->symbol)) +
                                      NxString("\" can only be compared to a literal or "
                                               "parameter"));
  }
  if (rc == 0) {
    // The comparison belongs to the query of whichever side has one; BoolCondition later compares
    // the levels of these symbols.
    node->querySymbol = left->querySymbol != nullptr ? left->querySymbol : right->querySymbol;
  }
  restore();
  // A missing handle means that side is not constant; the comparison then stays unfolded and
  // succeeds with no value.
  if (rc == 0 && l != nullptr && r != nullptr) {
    NxOqlBaseTypeHandle* bl = l->cast2NxOqlBaseTypeHandle();
    NxOqlBaseTypeHandle* br = r->cast2NxOqlBaseTypeHandle();
    NxOqlBaseTypeHandle* result = nullptr;
    if (bl == nullptr || br == nullptr) {
      rc = ERR_OQL_ILLEGAL_TYPE;
    } else if (node->kind == OQL_equal_ft) {
      rc = ERR_OQL_WRONG_CMP_OP;
    } else {
      rc = calculator.LoadOperands(bl, br);
      if (rc == 0) {
        switch (node->kind) {
          case OQL_diff: case OQL_not_like: result = calculator.ne(); break;
          case OQL_equal: case OQL_like: result = calculator.eq(); break;
          case OQL_greater_equal: result = calculator.ge(); break;
          case OQL_greater_then: result = calculator.gt(); break;
          case OQL_less_equal: result = calculator.le(); break;
          case OQL_less_then: result = calculator.lt(); break;
          default: rc = ERR_OQL_WRONG_CMP_OP; break;
        }
        // A null result without an error code still has to fail, or it would be stored as a truth
        // value.
        if (rc == 0 && result == nullptr) rc = calculator.lastResult < 0 ? calculator.lastResult
                                                                           : ERR_OQL_CALCULATOR;
      }
    }
    if (rc == 0) {
      NxOqlHandle* folded = result;
      StoreBool(node, OqlHandleToBool(folded) == 1);
      delete handle;
      handle = FoldedBool(node, "compop");
      // A constant depends on no query, so an enclosing operator must not link it to one.
      node->querySymbol = nullptr;
    }
    delete result;
  }
  delete l;
  delete r;
  if (rc == 0) rc = StackIfOperand(node);
  return rc < 0 ? Fail(rc, kFailure) : 0;
}

// ---- Boolean operators -----------------------------------------------------------

int NxOqlAnalyser::HandleBoolExpr(NxOqlHandle*& handle) {
  NxOqlTreeNode* node = current;
  int rc = 0;
  // A folded node is answered in any mode. An unfolded one is worked on in the level pass and in
  // condition mode; other modes leave it untouched and return 0.
  if (HasValue(node)) {
    delete handle;
    handle = FoldedBool(node, "boolop");
  } else if (mode == NxOQL_MODE_LEVEL_PASS) {
    rc = BoolLevelPass(handle, node);
  } else if (mode == NxOQL_MODE_CONDITION) {
    rc = BoolCondition(node);
  }
  if (rc == 0) rc = StackIfOperand(node);
  return rc < 0 ? Fail(rc, "handling boolean operator") : 0;
}

// Folds one operator from its operands' handles, where null stands for an operand that is not
// constant. The handles stay the caller's to delete. A null result with return 0 means that a
// condition remains.
int NxOqlAnalyser::FoldBool(NxOqlTreeNode* node, NxOqlHandle*& first, NxOqlHandle*& second,
                            NxOqlHandle*& result) {
  result = nullptr;
  NxOqlTreeNode* a = node->Son(0);
  NxOqlTreeNode* b = node->Son(1);
  if (a != nullptr && b != nullptr) {
    // With two operands the node belongs to a query common to both, so that both can be linked to
    // it.
    node->querySymbol = GetCommonParentSymbol(a->querySymbol, b->querySymbol);
  } else if (a != nullptr) {
    node->querySymbol = a->querySymbol;
  }
  if (first == nullptr && second == nullptr) return 0;
  // An `and` or `or` with a single operand takes that operand's truth unchanged.
  if (node->kind == OQL_not || b == nullptr) {
    // Decision: a constant operand of `not` gives the negated constant.
    const int truth = OqlHandleToBool(first);
    if (truth < 0) return ERR_OQL_ILLEGAL_TYPE;
    StoreBool(node, node->kind == OQL_not ? truth == 0 : truth == 1);
    Unlink(a);
  } else if (first != nullptr && second != nullptr) {
    NxOqlBaseTypeHandle* x = first->cast2NxOqlBaseTypeHandle();
    NxOqlBaseTypeHandle* y = second->cast2NxOqlBaseTypeHandle();
    if (x == nullptr || y == nullptr) return ERR_OQL_ILLEGAL_TYPE;
    int rc = calculator.LoadOperands(x, y);
    if (rc < 0) return rc;
    NxOqlBaseTypeHandle* r = node->kind == OQL_and ? calculator._and() : calculator._or();
    if (r == nullptr) return calculator.lastResult < 0 ? calculator.lastResult : ERR_OQL_CALCULATOR;
    NxOqlHandle* folded = r;
    StoreBool(node, OqlHandleToBool(folded) == 1);
    delete r;
  } else {
    NxOqlHandle*& known = first != nullptr ? first : second;
    NxOqlTreeNode* constant = first != nullptr ? a : b;
    NxOqlTreeNode* other = first != nullptr ? b : a;
    const int truth = OqlHandleToBool(known);
    if (truth < 0) return ERR_OQL_ILLEGAL_TYPE;
    // One constant can decide the whole: `x and false` is false and `x or true` is true, whatever
    // x is. The undecided part is then dropped from the tree.
    if (node->kind == OQL_and && truth == 0) {
      StoreBool(node, false);
      Unlink(other);
    } else if (node->kind == OQL_or && truth == 1) {
      StoreBool(node, true);
      Unlink(other);
    } else {
      // The constant says nothing: the other part is the condition.
      Unlink(constant);
      node->querySymbol = other->querySymbol;
      return 0;
    }
  }
  if (HasValue(node)) {
    node->querySymbol = nullptr;
    result = FoldedBool(node, "boolop");
  }
  return 0;
}

// In `a and b and c` the inner `and` gets a frame of its own instead of a recursive call, so a
// long chain does not deepen the call stack. Each frame collects up to two operand handles, is
// folded by FoldBool, and hands its result to the frame below.
int NxOqlAnalyser::BoolLevelPass(NxOqlHandle*& handle, NxOqlTreeNode* top) {
  // Post-order over the chain of nodes of top's operator, with a stack of
  // its own; other operands are dispatched.
  struct Frame {
    NxOqlTreeNode* node;
    int next;
    NxOqlHandle* values[2];
  };
  std::vector<Frame> frames;
  frames.push_back({top, 0, {nullptr, nullptr}});
  NxOqlHandle* folded = nullptr;
  int rc = 0;
  while (!frames.empty() && rc == 0) {
    // An index is kept rather than a reference, since push_back may move the frames.
    const size_t at = frames.size() - 1;
    NxOqlTreeNode* node = frames[at].node;
    const int sons = node->SonCount() < 2 ? node->SonCount() : 2;
    if (frames[at].next < sons) {
      NxOqlTreeNode* son = node->Son(frames[at].next);
      if (top->kind != OQL_not && son->kind == top->kind && !HasValue(son)) {
        // The parent's next is not advanced yet; that happens when the son's result is stored in
        // the parent's slot after the son is popped.
        frames.push_back({son, 0, {nullptr, nullptr}});
        continue;
      }
      NxOqlHandle* h = nullptr;
      rc = HandleNode(h, son);
      // Stored even when rc reports a failure, so that the cleanup after the loop frees it.
      frames[at].values[frames[at].next++] = h;
      continue;
    }
    NxOqlHandle* result = nullptr;
    rc = FoldBool(node, frames[at].values[0], frames[at].values[1], result);
    delete frames[at].values[0];
    delete frames[at].values[1];
    // Popped right after its handles are deleted, so the cleanup loop cannot delete them twice.
    frames.pop_back();
    if (rc < 0) {
      delete result;
      break;
    }
    if (frames.empty()) {
      folded = result;
    } else {
      frames.back().values[frames.back().next++] = result;
    }
  }
  for (Frame& f : frames) {
    delete f.values[0];
    delete f.values[1];
  }
  if (rc < 0) return rc;
  // The caller's handle is replaced only on success, and becomes null when the expression is not
  // constant.
  delete handle;
  handle = folded;
  return 0;
}

// Each operator is stacked before its operands are handled. When a node is finished, its query is
// linked outwards if it lies deeper than the query that was current on entry.
int NxOqlAnalyser::BoolCondition(NxOqlTreeNode* top) {
  // Pre-order for the operators, post-order for the linking of inner
  // queries; the chain of top's operator is walked with a stack.
  struct Frame {
    NxOqlTreeNode* node;
    int next;
    NxSymbol* saved;
  };
  auto opOf = [](int kind) -> u8 {
    switch (kind) {
      case OQL_and: return 1;
      case OQL_or: return 2;
      case OQL_not: return 16;
      default: return 0;
    }
  };
  std::vector<Frame> frames;
  auto enter = [&](NxOqlTreeNode* node) -> int {
    const u8 op = opOf(node->kind);
    if (op == 0) return ERR_OQL_WRONG_BOOL_OP;
    // The query current on entry is kept in the frame, because the node's own query takes its
    // place while the operands are handled.
    frames.push_back({node, 0, currentQuery});
    currentQuery = node->querySymbol;
    // A node that lost a constant operand in FoldBool has one son and needs no operator; `not`
    // needs its operator with one son.
    if (node->kind == OQL_not || node->SonCount() >= 2) {
      (void)creator.StackBoolOp(op, node->querySymbol);
    }
    return 0;
  };
  int rc = enter(top);
  while (!frames.empty() && rc == 0) {
    Frame& f = frames.back();
    NxOqlTreeNode* node = f.node;
    const int sons = node->SonCount() < 2 ? node->SonCount() : 2;
    if (f.next < sons) {
      // next is advanced before enter runs, because its push_back may move the frames and leave f
      // dangling; f is not used after that.
      NxOqlTreeNode* son = node->Son(f.next++);
      if (top->kind != OQL_not && son->kind == top->kind && !HasValue(son)) {
        rc = enter(son);
        continue;
      }
      NxOqlHandle* h = nullptr;
      rc = HandleNode(h, son);
      delete h;
      continue;
    }
    // Read before pop_back, which destroys the frame f refers to.
    NxSymbol* saved = f.saved;
    frames.pop_back();
    NxSymbol* own = node->querySymbol;
    currentQuery = own;
    // A lower level lies further out. With saved at level 1 and own at level 2 the outer query
    // becomes current again, and the inner one is then linked to it. At equal levels own stays
    // current and nothing is linked.
    if (saved != nullptr && own != nullptr && saved->level < own->level) currentQuery = saved;
    if (currentQuery != nullptr && own != nullptr && currentQuery->level < own->level) {
      // Without a node, PutSubQueryCondition starts from the symbol itself and follows the
      // variables declared over paths until it meets currentQuery, so currentQuery must be set to
      // the outer query first.
      NxOqlTreeNode* none = nullptr;
      NxSymbol* inner = own;
      rc = PutSubQueryCondition(none, inner);
    }
  }
  return rc;
}
