// The conversion of an infix query into prefix order: the prefix tree the
// parser builds, its operands, and the state of one conversion.
//
// Every conversion keeps its state (work stack of query levels, parser
// stacks, look-ahead, lexer error) in its own NxPrefConversion, so
// conversions in different threads do not share anything but the depth
// limit, a process-wide setting read once.
#ifndef NX_NXCORE_INC_NXPREFIX_H_
#define NX_NXCORE_INC_NXPREFIX_H_

#include <vector>

#include "inc/nxobjid.h"
#include "inc/nxexport.h"
#include "inc/nxquery.h"
#include "sys/nxplatform.h"

class NxBase;

// An operand of the prefix tree. Owned by its leaf.
class NxPrefContent {
 public:
  virtual ~NxPrefContent() = default;
  // Writes the operand into the target: 0 or the writer's error.
  virtual int Put(NxQuery* target) = 0;

  NxClassId classId{0, 0};
  u16 memberIndex = 0;
  u16 countCmpOp = 0;
};

// A member condition or full-text argument, its payload kept as read.
class NxPrefMemb : public NxPrefContent {
 public:
  ~NxPrefMemb() override;
  int Put(NxQuery* target) override;

  u8* buffer = nullptr;  // owned
  u16 length = 0;
  u32 op = 0;  // NxQOP_MEMBER or NxQOP_ARGUMENT
};

class NxPrefSortMemb : public NxPrefContent {
 public:
  int Put(NxQuery* target) override;

  u8 type = 0;
  u16 elements = 0;
  u32 sortOp = 0;
  i16 firstLength = 0;
  i16 secondLength = 0;
  u16 flags = 0;
};

class NxPrefSubQuery : public NxPrefContent {
 public:
  int Put(NxQuery* target) override;

  NxQuery* target = nullptr;  // the converted sub-query; null without one
  u32 count = 0;
  NxClassId subClassId{0, 0};
};

class NxPrefConst : public NxPrefContent {
 public:
  int Put(NxQuery* target) override;

  u16 value = 1;
};

// A node: an operator over left (and right) operands, or a leaf with its
// content. Deleting a node deletes its content, not its operands (trees
// can be deeper than a thread's stack; NxPrefFreeTree frees a whole one).
struct NxPrefTree {
  NxPrefTree() = default;
  NxPrefTree(const NxPrefTree&) = delete;
  NxPrefTree& operator=(const NxPrefTree&) = delete;
  ~NxPrefTree() { delete content; }

  u8 op = 0;                          // boolean operator byte; 0 in a leaf
  NxPrefContent* content = nullptr;   // owned; leaves only
  NxPrefTree* left = nullptr;
  NxPrefTree* right = nullptr;
};

// Frees a tree with every node below it, without recursion.
void NxPrefFreeTree(NxPrefTree*& tree);

// The state of one conversion.
class NxPrefConversion {
 public:
  explicit NxPrefConversion(NxBase* base) : base_(base) {}
  NxPrefConversion(const NxPrefConversion&) = delete;
  NxPrefConversion& operator=(const NxPrefConversion&) = delete;
  ~NxPrefConversion();

  struct Level {
    NxQuery* source = nullptr;         // not owned; null for a sub-query without one
    NxQuery* target = nullptr;         // in the made queries
    NxPrefSubQuery* opening = nullptr; // the operand that opened the level; owned until taken
  };

  NxBase* base_;                       // not owned
  std::vector<Level> levels;           // the work stack; back() is the current level
  std::vector<NxQuery*> made;          // the sub-query targets made (owned until chained)
  int lexError = 0;                    // the first error the lexer met
  NxPrefContent* yytext = nullptr;     // the operand of the last token 259 or 260
};

// The parser over the conversion's current level: 0 when it accepted, 1 on
// a syntax error or stack overflow, or an action's negative code.
int pref_yyparse(NxPrefConversion& conversion);
// The next token from the current level's source (see the token numbers).
int pref_yylex(NxPrefConversion& conversion);
void pref_yyerror(const char* message);

// Writes the tree in prefix order into the current level's target and
// frees it, also on failure: 0, ERR_NX_QUEUE_FULL past the depth limit or
// the writer's error.
int NxQueryBuild(NxPrefConversion& conversion, NxPrefTree*& tree);
int _NxQueryBuild(NxPrefTree*& tree, NxQuery*& target, int depth);

// The deepest prefix tree (and the most sub-query levels) a conversion
// accepts: "queryDepthLimit", default 32768, kept within 100..32768; read
// once per process.
NX_EXPORT int InitdepthLimit();

#endif  // NX_NXCORE_INC_NXPREFIX_H_
