// NxOqlParser: the facade over the generated scanner and parser. A parse
// clears the tree, reads the text and leaves the tree and the error list
// filled. Every parse runs under critical section 19; its scanner and
// parser state are its own, so parses never share state.
//
// Holds, without owning them, the tree, the type system and the error list
// of its query object. Not thread-safe: one thread at a time uses a facade.
#ifndef NX_OQL_OQLPARSER_H_
#define NX_OQL_OQLPARSER_H_

#include <cstdio>

#include "inc/nxexport.h"
#include "inc/nxstring.h"

class NxOqlErrorMgr;
class NxOqlTree;
class NxOqlTypeSys;

class NX_EXPORT NxOqlParser {
 public:
  NxOqlParser(NxOqlTree* t, NxOqlTypeSys* ts, NxOqlErrorMgr* e)
      : tree(t), typeSystem(ts), errors(e) {}

  // A text with a code set is parsed through its multibyte form, one
  // without as its bytes. 0 accepted, 1 after a syntax error, 2 after a
  // stack overflow or a scanner failure, ERR_OQL_UNICODE_CONVERSION when the
  // text has no multibyte form. receiverClass names the class of `this`.
  int Parse(const NxString& text, const char* receiverClass);
  int Parse(const char* text, const char* receiverClass);
  // Clears the tree.
  void Reset();

  NxOqlTree* tree;
  NxOqlTypeSys* typeSystem;
  NxOqlErrorMgr* errors;
  // Receives the characters the scanner skips; standard output when null.
  FILE* echo = nullptr;
};

#endif  // NX_OQL_OQLPARSER_H_
