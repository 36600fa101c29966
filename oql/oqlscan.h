// The state of one parse, shared by the generated scanner and parser: each
// parse has its own (the scanner is reentrant and the parser pure), so
// parses in several threads never meet.
#ifndef NX_OQL_OQLSCAN_H_
#define NX_OQL_OQLSCAN_H_

#include <csetjmp>
#include <cstdio>

#include "inc/nxstring.h"
#include "sys/nxplatform.h"

class NxOqlErrorMgr;
class NxOqlTree;
class NxOqlTreeNode;
class NxOqlTypeSys;

struct NxOqlParseState {
  // The largest string literal, opening quote and closing zero included.
  static constexpr int kStringBuffer = 4096;

  const char* queryString = nullptr;  // the rest of the text to scan
  NxOqlTree* tree = nullptr;
  NxOqlTypeSys* types = nullptr;
  NxOqlErrorMgr* errors = nullptr;
  int lineNo = 1;      // the current line
  NxString lineBuf;    // the text of the current line after its line break
  char stringBuf[kStringBuffer];
  int stringLen = 0;
  FILE* echo = nullptr;  // receives skipped characters; standard output when null
  void* scanner = nullptr;  // the scanner of this parse
  // Where a fatal condition of the generated code leaves the parse to.
  std::jmp_buf fatal;
  bool fatalArmed = false;
  // The scanner's last allocation, for its fatal path.
  void* lastBlock = nullptr;
  size_t lastBlockSize = 0;
};

// Reports a scanner or parser error: msg, the current token and the line,
// as ERR_OQL_SYNTAX_ERROR into the parse's error list.
void myerror(NxOqlParseState* state, const char* msg);

// Runs one parse over state->queryString: 0 accepted, 1 after a syntax
// error, 2 after a stack overflow or a failure of the scanner's memory.
int startParse(NxOqlParseState* state);

// The scanner of one parse over state->queryString: made before the parse
// (null when it cannot be), freed after it.
void* NxOqlScannerMake(NxOqlParseState* state);
void NxOqlScannerFree(void* scanner);
// The text of the current token.
const char* NxOqlScannerText(void* scanner);
// The next token and, for a literal, its leaf; 0 at the end of the text.
// REQUIRES: state->fatal is armed (a fatal condition of the scanner leaves
// through it).
int NxOqlNextToken(void* scanner, NxOqlTreeNode** leaf);

// A test hook: the scanner's n-th allocation from now fails (0: none).
void NxOqlFailScannerAllocation(int n);

#endif  // NX_OQL_OQLSCAN_H_
