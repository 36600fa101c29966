// The prefix conversion: a lexer over the work stack of query levels, a
// precedence parser with an explicit stack, and the writer of the prefix
// tree. Nothing here recurses, so the deepest tree the depth limit allows
// converts on any thread's stack.
#include <atomic>
#include <new>

#include "inc/nxbucket.h"
#include "inc/nxconfig.h"
#include "inc/nxerror.h"
#include "inc/nxgenqry.h"
#include "inc/nxquery.h"
#include "inc/tools/nxhooks.h"
#include "nxcore/inc/nxprefix.h"

namespace {

// Tokens of the lexer.
constexpr int kSubBegin = 257;
constexpr int kSubEnd = 258;
constexpr int kConstant = 259;
constexpr int kOperand = 260;
constexpr int kNot = 261;
constexpr int kOpen = 262;
constexpr int kClose = 263;
constexpr int kOr = 264;
constexpr int kXor = 265;
constexpr int kNor = 266;
constexpr int kNxor = 267;
constexpr int kAnd = 268;
constexpr int kNand = 269;
// Stands for the end of the top-level query and for every lexer failure alike; lexError tells the
// two apart after the parse.
constexpr int kEnd = -1;

// Counts parser stack entries, not operands. "a OR b OR c" never holds more than three, as each
// operator reduces the one before it, but "a OR (b OR (" adds three per bracket, so fifty such
// nestings fill the stack.
constexpr size_t kParserStack = 150;
// The default is also the highest limit allowed: a configured 50 becomes 100, and 40000 becomes
// 32768.
constexpr int kDefaultDepthLimit = 32768;
constexpr int kLowestDepthLimit = 100;

// -1 until InitdepthLimit has run once; after that the value stays for the process, whatever the
// configuration says later. Relaxed access is enough because the number guards no other data.
std::atomic<int> gDepthLimit{-1};

// The operator byte of a binary operator token and its precedence (OR,
// XOR, NOR and NXOR below AND and NAND).
struct BinaryOp {
  int token;
  u8 op;
  // A higher number binds tighter. Operators of equal precedence group from the left, as Reduce
  // also folds an operator of the same precedence.
  int precedence;
};
constexpr BinaryOp kBinaryOps[] = {
    {kOr, NxOR, 1},   {kXor, NxXOR, 1}, {kNor, NxNOR, 1},
    {kNxor, NxNXOR, 1}, {kAnd, NxAND, 2}, {kNand, NxNAND, 2},
};

const BinaryOp* FindBinary(int token) {
  for (const BinaryOp& b : kBinaryOps) {
    if (b.token == token) return &b;
  }
  // Null tells OperatorToken that the token must close or end something.
  return nullptr;
}

int TokenOfOperator(u8 op) {
  switch (op) {
    case NxNOT: return kNot;
    case NxOR: return kOr;
    case NxXOR: return kXor;
    case NxNOR: return kNor;
    case NxNXOR: return kNxor;
    case NxAND: return kAnd;
    case NxNAND: return kNand;
    // 0 is no token, so the lexer can turn an unknown operator byte into a syntax failure.
    default: return 0;
  }
}

// Records the lexer's first error and ends the input.
int LexFailure(NxPrefConversion& c, int code) {
  // The first error wins. Once it is set, pref_yylex delivers kEnd without touching a source
  // again.
  if (c.lexError == 0) c.lexError = code;
  return kEnd;
}

// A failed read of a source queue is a damaged queue; the rest is syntax.
int ReadFailure(NxPrefConversion& c, int rc) {
  return LexFailure(c, rc == ERR_NX_QUEUE || rc == ERR_NX_QUEUE_EMPTY ? ERR_NX_QUEUE
                                                                      : ERR_NX_SYNTAX);
}

// Opens a level for a sub-query operation; the token to deliver.
int PushLevel(NxPrefConversion& c, NxPrefSubQuery* operand, NxQuery* sub) {
  // The top-level query counts as a level too, so a limit of 100 allows 99 sub-queries inside one
  // another. The operand belongs to this function until a level takes it, which is why each
  // failure path deletes it.
  if (c.levels.size() >= static_cast<size_t>(InitdepthLimit())) {
    delete operand;
    return LexFailure(c, ERR_NX_QUEUE_FULL);
  }
  NxPrefConversion::Level level;
  level.opening = operand;
  if (sub != nullptr) {
    // A record naming a query that is being read already would open
    // levels without end.
    for (const NxPrefConversion::Level& open : c.levels) {
      // Only open levels are compared. A query used by two sub-query operations side by side is
      // accepted and read twice, each time from its start thanks to the Rewind below.
      if (open.source == sub) {
        delete operand;
        return LexFailure(c, ERR_NX_SYNTAX);
      }
    }
    NxQuery* target = new (std::nothrow) NxGenericQuery(c.base_, operand->subClassId, NxPREFIX, 0);
    if (target == nullptr) {
      delete operand;
      return LexFailure(c, ERR_NX_SYNTAX);
    }
    // Recorded at once, so that a failure at any later point can still find and delete the query.
    c.made.push_back(target);
    sub->Rewind();
    operand->target = target;
    level.source = sub;
    level.target = target;
  }
  // From here on the lexer reads the sub-query, since it takes its source from the last level.
  // Without a sub-query the level has no source, and the next token is kSubEnd.
  c.levels.push_back(level);
  return kSubBegin;
}

// The parser's stack entries.
enum class SymKind { kExpr, kBinary, kOpenBracket, kNotOp, kSub };
// An entry of kind kExpr owns its tree; the other kinds carry a null tree. The operator points
// into the constant table and is not owned.
struct Sym {
  SymKind kind;
  NxPrefTree* tree;     // kExpr
  const BinaryOp* op;   // kBinary
};

// Takes over the content in every case: when no leaf can be made, the content is deleted and the
// caller has nothing to release.
NxPrefTree* Leaf(NxPrefContent* content) {
  NxPrefTree* leaf = new (std::nothrow) NxPrefTree;
  if (leaf == nullptr) {
    delete content;
    return nullptr;
  }
  leaf->content = content;
  return leaf;
}

// On failure both operands still belong to the caller, unlike the content given to Leaf.
NxPrefTree* build_expr(char op, NxPrefTree* left, NxPrefTree* right) {
  NxPrefTree* node = new (std::nothrow) NxPrefTree;
  if (node == nullptr) return nullptr;
  node->op = static_cast<u8>(op);
  node->left = left;
  node->right = right;
  return node;
}

NxPrefTree* build_not(NxPrefTree* operand) { return build_expr(static_cast<char>(NxNOT), operand, nullptr); }

NxPrefTree* TakeOperand(NxPrefConversion& c) {
  NxPrefContent* content = c.yytext;
  // The operand changes owner here; left in place, it would be deleted again by the destructor of
  // the conversion.
  c.yytext = nullptr;
  return Leaf(content);
}
NxPrefTree* build_memb(NxPrefConversion& c) { return TakeOperand(c); }
NxPrefTree* build_const(NxPrefConversion& c) { return TakeOperand(c); }

// Closes the current sub-query level: a leaf for its operand.
NxPrefTree* CloseLevel(NxPrefConversion& c) {
  NxPrefConversion::Level& level = c.levels.back();
  NxPrefSubQuery* operand = level.opening;
  // Taken out before the level goes, because the reference ends with pop_back. Afterwards the
  // lexer continues in the outer query, right behind the sub-query operation.
  level.opening = nullptr;
  c.levels.pop_back();
  return Leaf(operand);
}

// Rule 13: the sub-query's tree goes into its level's target.
int build_subquery(NxPrefConversion& c, NxPrefTree* tree, NxPrefTree*& leaf) {
  leaf = nullptr;
  // Must come before CloseLevel: the tree is written to the target of the last level, which would
  // be the outer query once this level is closed. On failure the level stays open, and the
  // conversion's destructor releases its operand.
  const int rc = NxQueryBuild(c, tree);
  if (rc < 0) return rc;
  leaf = CloseLevel(c);
  return leaf != nullptr ? 0 : ERR_NX_MEMORY;
}

// Rule 14: a sub-query operation without a sub-query.
NxPrefTree* build_setquery(NxPrefConversion& c) { return CloseLevel(c); }

// Alternates between two states, operand due and operator due, and keeps unfinished input on its
// stack. For "a OR b AND c", AND does not reduce the weaker OR; at the end AND(b, c) is built
// first, then OR(a, AND(b, c)), which is written as OR a AND b c.
class Parser {
 public:
  explicit Parser(NxPrefConversion& c) : c_(c) { stack_.reserve(kParserStack); }
  ~Parser() {
    // Trees are left here only when the parse stopped early; an accepted parse has popped its last
    // one.
    for (Sym& s : stack_) {
      if (s.kind == SymKind::kExpr) NxPrefFreeTree(s.tree);
    }
  }

  int Run() {
    bool operand = true;  // an operand is due
    for (;;) {
      const int token = pref_yylex(c_);
      int rc = operand ? OperandToken(token, operand) : OperatorToken(token, operand);
      if (rc == kAccepted) return 0;
      if (rc != 0) return rc;
    }
  }

 private:
  // Handlers return 0 to go on, this value when the whole query is written, 1 for a syntax error
  // or full stack, and a negative code for other failures.
  static constexpr int kAccepted = 2;

  int SyntaxError() {
    pref_yyerror("syntax error");
    return 1;
  }
  int Push(Sym s) {
    // The entry's tree belongs to Push even when there is no room, so callers never free it after
    // a failure.
    if (stack_.size() >= kParserStack) {
      if (s.kind == SymKind::kExpr) NxPrefFreeTree(s.tree);
      pref_yyerror("yacc stack overflow");
      return 1;
    }
    stack_.push_back(s);
    return 0;
  }
  bool TopIs(size_t fromTop, SymKind kind) const {
    // The size is tested first, so asking below the bottom of the stack gives false.
    return stack_.size() > fromTop && stack_[stack_.size() - 1 - fromTop].kind == kind;
  }
  NxPrefTree* PopExpr() {
    NxPrefTree* t = stack_.back().tree;
    stack_.pop_back();
    return t;
  }

  // A finished term: the NOTs right before it apply to it.
  int PushTerm(NxPrefTree* term) {
    if (term == nullptr) return ERR_NX_MEMORY;
    // NOT binds tighter than any binary operator: "NOT a AND b" becomes AND(NOT a, b), and "NOT
    // NOT a" wraps a twice.
    while (TopIs(0, SymKind::kNotOp)) {
      stack_.pop_back();
      NxPrefTree* node = build_not(term);
      if (node == nullptr) {
        NxPrefFreeTree(term);
        return ERR_NX_MEMORY;
      }
      term = node;
    }
    return Push({SymKind::kExpr, term, nullptr});
  }

  // Reduces the binary operators on top of at least the precedence.
  int Reduce(int precedence) {
    // Stops at an open bracket or sub-query, since neither is a binary operator, so an inner
    // expression never merges with the outer one. Equal precedence reduces: "a OR b XOR c" becomes
    // XOR(OR(a, b), c).
    while (TopIs(0, SymKind::kExpr) && TopIs(1, SymKind::kBinary) && TopIs(2, SymKind::kExpr) &&
           stack_[stack_.size() - 2].op->precedence >= precedence) {
      NxPrefTree* right = PopExpr();
      const u8 op = stack_.back().op->op;
      stack_.pop_back();
      NxPrefTree* left = PopExpr();
      NxPrefTree* node = build_expr(static_cast<char>(op), left, right);
      if (node == nullptr) {
        // Both operands are off the stack already, so the parser's destructor would not find them.
        NxPrefFreeTree(left);
        NxPrefFreeTree(right);
        return ERR_NX_MEMORY;
      }
      // Needs no room check: three entries were popped for this one.
      stack_.push_back({SymKind::kExpr, node, nullptr});
    }
    return 0;
  }

  int OperandToken(int token, bool& operand) {
    switch (token) {
      case kOperand:
        operand = false;
        return PushTerm(build_memb(c_));
      case kConstant:
        operand = false;
        return PushTerm(build_const(c_));
      // An operand is still due after NOT, an open bracket or the start of a sub-query, so the
      // state stays as it is in these cases.
      case kNot: return Push({SymKind::kNotOp, nullptr, nullptr});
      case kOpen:
        // NOT ( ... ) is an expression, never the operand of another NOT.
        if (TopIs(0, SymKind::kNotOp) && TopIs(1, SymKind::kNotOp)) return SyntaxError();
        return Push({SymKind::kOpenBracket, nullptr, nullptr});
      case kSubBegin: return Push({SymKind::kSub, nullptr, nullptr});
      case kSubEnd:
        // Valid only directly after kSubBegin, when the operation has no sub-query or an empty
        // one. A sub-query ending after an operator, as in "a OR", fails here.
        if (!TopIs(0, SymKind::kSub)) return SyntaxError();
        stack_.pop_back();
        operand = false;
        return PushTerm(build_setquery(c_));
      // Includes kEnd, so an empty query is a syntax error.
      default: return SyntaxError();
    }
  }

  int OperatorToken(int token, bool& operand) {
    if (const BinaryOp* b = FindBinary(token)) {
      const int rc = Reduce(b->precedence);
      if (rc != 0) return rc;
      operand = true;
      return Push({SymKind::kBinary, nullptr, b});
    }
    // Any other token ends an expression. All precedences are above 0, so this folds everything
    // back to the nearest bracket, sub-query start or stack bottom.
    int rc = Reduce(0);
    if (rc != 0) return rc;
    switch (token) {
      case kClose: {
        if (!TopIs(0, SymKind::kExpr) || !TopIs(1, SymKind::kOpenBracket)) return SyntaxError();
        NxPrefTree* inner = PopExpr();
        stack_.pop_back();
        // One test is enough, because OperandToken refuses a bracket behind two NOTs.
        if (TopIs(0, SymKind::kNotOp)) {
          stack_.pop_back();
          NxPrefTree* node = build_not(inner);
          if (node == nullptr) {
            NxPrefFreeTree(inner);
            return ERR_NX_MEMORY;
          }
          inner = node;
        }
        stack_.push_back({SymKind::kExpr, inner, nullptr});
        return 0;
      }
      case kSubEnd: {
        if (!TopIs(0, SymKind::kExpr) || !TopIs(1, SymKind::kSub)) return SyntaxError();
        NxPrefTree* inner = PopExpr();
        stack_.pop_back();
        NxPrefTree* leaf = nullptr;
        rc = build_subquery(c_, inner, leaf);
        if (rc < 0) return rc;
        return PushTerm(leaf);
      }
      case kEnd: {
        // Exactly one expression may remain, with no bracket, NOT or sub-query still open.
        if (stack_.size() != 1 || !TopIs(0, SymKind::kExpr) || c_.levels.size() != 1) {
          return SyntaxError();
        }
        NxPrefTree* whole = PopExpr();
        rc = NxQueryBuild(c_, whole);
        return rc < 0 ? rc : kAccepted;
      }
      default: return SyntaxError();
    }
  }

  NxPrefConversion& c_;
  std::vector<Sym> stack_;
};

}  // namespace

// ---- Operands ---------------------------------------------------------------

NxPrefMemb::~NxPrefMemb() { delete[] buffer; }

int NxPrefMemb::Put(NxQuery* target) { return target->PutMemBuf(buffer, length, op); }

int NxPrefSortMemb::Put(NxQuery* target) {
  return target->PutSortMember(classId, memberIndex, static_cast<char>(type), elements,
                               static_cast<NxSortOp>(sortOp), firstLength, secondLength, flags);
}

int NxPrefSubQuery::Put(NxQuery* query) {
  return query->PutSubQuery(classId, memberIndex, target, count, countCmpOp, &subClassId);
}

int NxPrefConst::Put(NxQuery* target) { return target->SetConstant(value); }

void NxPrefFreeTree(NxPrefTree*& tree) {
  // The explicit stack keeps deep trees off the call stack. Children are collected before their
  // node is deleted, and the caller's pointer is cleared.
  std::vector<NxPrefTree*> pending;
  if (tree != nullptr) pending.push_back(tree);
  tree = nullptr;
  while (!pending.empty()) {
    NxPrefTree* node = pending.back();
    pending.pop_back();
    if (node->left != nullptr) pending.push_back(node->left);
    if (node->right != nullptr) pending.push_back(node->right);
    delete node;
  }
}

NxPrefConversion::~NxPrefConversion() {
  // Only levels that were never closed still have an operand here. The queries in made are not
  // touched; Convert2Prefix deletes them when it fails.
  for (Level& level : levels) delete level.opening;
  delete yytext;
}

// ---- Lexer and parser -------------------------------------------------------

void pref_yyerror(const char* /*message*/) {}

int pref_yylex(NxPrefConversion& c) {
  if (c.lexError != 0) return kEnd;
  // Needs at least one level; Convert2Prefix pushes the top one before parsing.
  NxQuery* source = c.levels.back().source;
  const bool nested = c.levels.size() > 1;
  if (source == nullptr) return nested ? kSubEnd : kEnd;
  NxOpId op = 0;
  int rc = source->NextOperation(op);
  if (rc < 0) return ReadFailure(c, rc);
  switch (op) {
    // The level stays in place at its end; the parser closes it after writing its tree.
    case NxQOP_END: return nested ? kSubEnd : kEnd;
    case NxQOP_MEMBER:
    case NxQOP_ARGUMENT: {
      void* buffer = nullptr;
      u16 length = 0;
      rc = source->GetMemBuf(buffer, length, op);
      if (rc < 0) return ReadFailure(c, rc);
      NxPrefMemb* memb = new (std::nothrow) NxPrefMemb;
      if (memb == nullptr) {
        // GetMemBuf handed the buffer over, and no operand exists yet to release it.
        delete[] static_cast<u8*>(buffer);
        return LexFailure(c, ERR_NX_SYNTAX);
      }
      memb->buffer = static_cast<u8*>(buffer);
      memb->length = length;
      memb->op = op;
      c.yytext = memb;
      return kOperand;
    }
    case NxQOP_SORT: {
      NxPrefSortMemb* sort = new (std::nothrow) NxPrefSortMemb;
      if (sort == nullptr) return LexFailure(c, ERR_NX_SYNTAX);
      char type = 0;
      NxSortOp order = NxSORT_FORWARD;
      rc = source->GetSortMember(sort->classId, sort->memberIndex, type, sort->elements, order,
                                 sort->firstLength, sort->secondLength, sort->flags);
      if (rc < 0) {
        delete sort;
        return ReadFailure(c, rc);
      }
      sort->type = static_cast<u8>(type);
      sort->sortOp = static_cast<u32>(order);
      c.yytext = sort;
      // Sort members are ordinary operands to the parser and may stand wherever a member may.
      return kOperand;
    }
    case NxQOP_CONSTANT: {
      NxPrefConst* constant = new (std::nothrow) NxPrefConst;
      if (constant == nullptr) return LexFailure(c, ERR_NX_SYNTAX);
      rc = source->GetConstant(constant->value);
      if (rc < 0) {
        delete constant;
        return ReadFailure(c, rc);
      }
      c.yytext = constant;
      return kConstant;
    }
    case NxQOP_OPEN: return kOpen;
    case NxQOP_CLOSE: return kClose;
    case NxQOP_BOOLOP: {
      u8 byte = 0;
      rc = source->GetBoolOp(byte);
      if (rc < 0) return ReadFailure(c, rc);
      const int token = TokenOfOperator(byte);
      return token != 0 ? token : LexFailure(c, ERR_NX_SYNTAX);
    }
    case NxQOP_SUBQUERY: {
      NxPrefSubQuery* operand = new (std::nothrow) NxPrefSubQuery;
      if (operand == nullptr) return LexFailure(c, ERR_NX_SYNTAX);
      NxQuery* sub = nullptr;
      rc = source->GetSubQuery(operand->subClassId, operand->classId, operand->memberIndex, sub,
                               operand->count, operand->countCmpOp);
      if (rc < 0) {
        delete operand;
        return ReadFailure(c, rc);
      }
      return PushLevel(c, operand, sub);
    }
    default: return LexFailure(c, ERR_NX_SYNTAX);
  }
}

int pref_yyparse(NxPrefConversion& c) {
  Parser parser(c);
  return parser.Run();
}

// ---- Writing the tree -------------------------------------------------------

int InitdepthLimit() {
  int limit = gDepthLimit.load(std::memory_order_relaxed);
  if (limit >= 0) return limit;
  limit = kDefaultDepthLimit;
  NxConfig* config = DefaultConfig();
  int read = 0;
  // A missing or unreadable setting leaves the default in force.
  if (config != nullptr && config->Get(std::string("queryDepthLimit"), read, nullptr) == 0) {
    limit = read < kLowestDepthLimit ? kLowestDepthLimit
                                     : (read > kDefaultDepthLimit ? kDefaultDepthLimit : read);
  }
  gDepthLimit.store(limit, std::memory_order_relaxed);
  return limit;
}

int _NxQueryBuild(NxPrefTree*& tree, NxQuery*& target, int depth) {
  const int limit = InitdepthLimit();
  struct Pending {
    NxPrefTree* node;
    int depth;
  };
  std::vector<Pending> pending;
  if (tree != nullptr) pending.push_back({tree, depth});
  // The tree is consumed whatever the result, so callers must not free it.
  tree = nullptr;
  int rc = 0;
  while (!pending.empty()) {
    const Pending p = pending.back();
    pending.pop_back();
    NxPrefTree* node = p.node;
    // The root has depth 0. Chains lean left, so "a OR b OR c" puts a at depth 2; with a limit of
    // 100, a plain chain of 100 operands passes and one of 101 fails.
    if (rc == 0 && limit >= 0 && p.depth >= limit) rc = ERR_NX_QUEUE_FULL;
    if (rc != 0) {
      NxPrefFreeTree(node);  // the rest is freed unwritten
      continue;
    }
    if (node->op != 0) {
      rc = target->SetBoolOp(node->op);
      // Prefix order: the left operand is written before the right one.
      if (node->right != nullptr) pending.push_back({node->right, p.depth + 1});
      if (node->left != nullptr) pending.push_back({node->left, p.depth + 1});
    } else if (node->content != nullptr) {
      rc = node->content->Put(target);
    }
    // The children are now held by the pending stack alone.
    node->left = node->right = nullptr;
    delete node;
  }
  return rc;
}

int NxQueryBuild(NxPrefConversion& c, NxPrefTree*& tree) {
  NxQuery* target = c.levels.back().target;
  if (target == nullptr) {
    NxPrefFreeTree(tree);
    return ERR_NX_SYNTAX;
  }
  // Depth starts at 0 again for each sub-query, so nesting levels do not add to the depth of a
  // tree.
  return _NxQueryBuild(tree, target, 0);
}

// ---- The conversion ---------------------------------------------------------

int NxQuery::Convert2Prefix(NxQuery* target) {
  if (IsPrefix()) return ERR_NX_ILLEGAL_USE;
  // Checked before anything is read, so a refused call leaves both queries as they were.
  if (target == nullptr || target == this || !target->IsPrefix() || !target->IsEmpty() ||
      target->GetNext() != nullptr) {
    return ERR_NX_ILLEGAL_USE;
  }
  NxPrefConversion conversion(GetBase());
  NxPrefConversion::Level top;
  top.source = this;
  top.target = target;
  conversion.levels.push_back(top);
  Rewind();
  const int parsed = pref_yyparse(conversion);
  int rc = 0;
  // Tested before the parser's result, because the parser sees a lexer failure only as the end of
  // input and may even have accepted what came before it.
  if (conversion.lexError != 0) {
    // Damaged or cyclic input ends the input early; what was parsed
    // before it is not the query.
    rc = conversion.lexError;
  } else if (parsed == ERR_NX_QUEUE_FULL) {
    rc = ERR_NX_QUEUE_FULL;
  } else if (parsed != 0) {
    // Covers every remaining parser failure, including a full parser stack and lack of memory.
    rc = ERR_NX_SYNTAX;
  }
  if (rc != 0) {
    // The converted sub-queries go with the failed conversion.
    (void)target->SetNext(nullptr);
    // Safe to delete only after target's link is cleared, or target would still point at them. The
    // list also holds sub-queries that were never written into an outer query.
    for (NxQuery* q : conversion.made) delete q;
  }
  // On success every converted sub-query is in target's chain.
  return rc;
}
