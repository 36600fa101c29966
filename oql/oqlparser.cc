// The parser facade, the parse driver and the error report of the scanner
// and parser.
#include "oql/oqlparser.h"

#include <csetjmp>
#include <cstring>
#include <string>

#include "inc/nxoqlerr.h"
#include "oql/nxoqltre.h"
#include "oql/oqlconsole.h"
#include "oql/oqlerror.h"
#include "oql/oqlscan.h"
#include "oql/oqlsection.h"
#include "oqlgram.hh"

namespace {
// The parser's result after a stack overflow or a memory failure.
constexpr int kParseExhausted = 2;
}  // namespace

// Reads the current token from the scanner, so it may be called only while state->scanner is live,
// that is between its making and its freeing in startParse.
void myerror(NxOqlParseState* state, const char* msg) {
  std::string text = msg != nullptr ? msg : "";
  text += " at token '";
  text += NxOqlScannerText(state->scanner);
  text += "' in line: \n";
  text += std::to_string(state->lineNo);
  text += ":\"";
  NxString message(text.c_str());
  message += state->lineBuf;
  message << "\"";
  if (state->errors != nullptr) state->errors->AddError(ERR_OQL_SYNTAX_ERROR, message);
}

// The generator's own messages become the system's.
void nxoqlerror(NxOqlParseState* state, const char* msg) {
  // Only these two exact texts are replaced; other messages pass through unchanged.
  if (msg != nullptr && std::strcmp(msg, "syntax error") == 0) msg = "parse error";
  if (msg != nullptr && std::strcmp(msg, "memory exhausted") == 0) msg = "parser stack overflow";
  myerror(state, msg);
}

int startParse(NxOqlParseState* state) {
  state->lineNo = 1;
  state->lineBuf = NxString();
  state->scanner = NxOqlScannerMake(state);
  if (state->scanner == nullptr) {
    if (state->errors != nullptr) {
      state->errors->AddError(ERR_OQL_FATAL, "scanner: out of dynamic memory");
    }
    return kParseExhausted;
  }
  // Set before setjmp and written again only once the parser has returned, so a jump out of the
  // scanner finds it still at kParseExhausted.
  int rc = kParseExhausted;
  // A fatal condition of the scanner comes back here; the parser's stacks
  // live in its frame and go with it.
  if (setjmp(state->fatal) == 0) {
    state->fatalArmed = true;
    rc = nxoqlparse(state);
  }
  // Both the normal return and the jump pass here. The jump target is valid only while this
  // function runs, so it is disarmed before the scanner is freed.
  state->fatalArmed = false;
  NxOqlScannerFree(state->scanner);
  state->scanner = nullptr;
  return rc;
}

int NxOqlParser::Parse(const NxString& text, const char* receiverClass) {
  if (text.GetCodeSet() == NxCODESET_NONE) {
    tree->multibyteMode = 0;
    return Parse(text.StrGet(), receiverClass);
  }
  tree->codeSet = text.GetCodeSet();
  tree->language = text.GetLanguage();
  // The conversion to Unicode works on a copy, so the caller's text keeps its code set.
  NxString unicode(text);
  if (unicode.GetCodeSet() != NxCODESET_UNICODE) unicode.SetCodeSet(NxCODESET_UNICODE);
  tree->multibyteMode = 1;
  char* bytes = nullptr;
  int size = 0;
  if (NxString2MultiByteString(unicode, bytes, size) < 0 || bytes == nullptr) {
    // The buffer is released on this path too; delete[] accepts null.
    delete[] bytes;
    return ERR_OQL_UNICODE_CONVERSION;
  }
  // The parse state keeps a pointer into these bytes, so they are freed only after the parse has
  // returned.
  const int rc = Parse(bytes, receiverClass);
  delete[] bytes;
  return rc;
}

int NxOqlParser::Parse(const char* text, const char* receiverClass) {
  if ((tree->debugFlags & 8) && tree->console != nullptr) {
    *tree->console << "OQL query: " << text;
    endl(*tree->console);
  }
  Reset();
  NxOqlSection section("NxOqlParser::Parse");
  if (receiverClass != nullptr && *receiverClass != 0) tree->SetReceiverType(receiverClass);
  NxOqlParseState state;
  // A null text is parsed as an empty one. The state lives on the stack and serves this one parse.
  state.queryString = text != nullptr ? text : "";
  state.tree = tree;
  state.types = typeSystem;
  state.errors = errors;
  state.echo = echo;
  return startParse(&state);
}

void NxOqlParser::Reset() {
  if (tree != nullptr) tree->Clear();
}
