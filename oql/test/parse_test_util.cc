/*
 * Parses or scans one text and turns the outcome into strings that a test can compare. Run goes
 * through the parser, while Scan drives a scanner directly over the same tree, types and errors.
 * Shape, Dump and the error readers then look at what was left in those shared parts. Text the
 * scanner echoes collects in a temporary file, which Echoed reads back.
 */
#include "oql/test/parse_test_util.h"

#include <csetjmp>

#include "oql/nxsymtab.h"
#include "oql/oqlconsole.h"
#include "oql/oqlscan.h"

namespace oqltest {

Parse::Parse(const NxBase* base) : tree(base, &types, &errors), echo(std::tmpfile()) {
  parser.echo = echo;
}

bool Parse::HasError(int code, const char* text) const {
  for (const VListObj* o = errors.first; o != nullptr; o = o->next) {
    // Both have to match, and the text in full, since several messages can share one code.
    const auto* e = static_cast<const NxOqlError*>(o);
    if (e->code == code && std::string(e->text.StrGet()) == text) return true;
  }
  return false;
}

std::string Parse::Message() const {
  NxString out;
  errors.GetOqlErrMsg(out);
  return out.StrGet();
}

Parse::~Parse() {
  if (echo != nullptr) std::fclose(echo);
}

std::vector<Token> Parse::Scan(const char* text) {
  std::vector<Token> tokens;
  tree.Clear();
  NxOqlParseState state;
  state.queryString = text;
  state.tree = &tree;
  state.types = &types;
  state.errors = &errors;
  state.echo = echo;
  state.scanner = NxOqlScannerMake(&state);
  if (state.scanner == nullptr) return tokens;
  // A fatal scanner error jumps back to this setjmp, whose nonzero return skips the loop and leads
  // on to freeing the scanner. fatalArmed is set only once the jump target is valid.
  if (setjmp(state.fatal) == 0) {
    state.fatalArmed = true;
    for (;;) {
      NxOqlTreeNode* leaf = nullptr;
      const int token = NxOqlNextToken(state.scanner, &leaf);
      if (token == 0) break;
      tokens.push_back({token, leaf != nullptr && leaf->symbol != nullptr ? leaf->symbol->tag : ""});
    }
  }
  NxOqlScannerFree(state.scanner);
  return tokens;
}

std::string Parse::Echoed() {
  // A stream must be flushed or repositioned between writing and reading. Reading to the end
  // leaves the position there, so later echoes are appended.
  std::fflush(echo);
  std::string out;
  std::rewind(echo);
  int c;
  while ((c = std::fgetc(echo)) != EOF) out += static_cast<char>(c);
  return out;
}

std::string Parse::Dump() const {
  LineConsole capture;
  NxOqlConsole console(&capture);
  tree.PrintOn(console);
  return capture.out;
}

std::string Parse::Shape(const NxOqlTreeNode* node) {
  if (node == nullptr) return "-";
  if (node->sons.count == 0) {
    const char* tag = node->symbol != nullptr ? node->symbol->tag : "";
    // A leaf without a tag falls back to the name of its kind, so it still shows up in the shape.
    return tag != nullptr && *tag != 0 ? tag : NxOqlTreeNodeName(node->kind);
  }
  std::string out = NxOqlTreeNodeName(node->kind);
  out += "(";
  for (const VListObj* p = node->sons.first; p != nullptr; p = p->next) {
    if (p != node->sons.first) out += ",";
    // Each son is shaped in turn: the tree of "not a = b" comes out as equal(not(a),b).
    out += Shape(static_cast<const NxOqlTreeNode*>(p));
  }
  return out + ")";
}

std::string Parse::Shape() const { return Shape(Query()); }

NxOqlTreeNode* Parse::Query() const {
  // Without a root or without sons this is null, which Shape prints as "-".
  return tree.root != nullptr ? static_cast<NxOqlTreeNode*>(tree.root->sons.first) : nullptr;
}

std::string Parse::FirstError() const {
  const NxOqlError* e = errors.count > 0 ? static_cast<const NxOqlError*>(errors.first) : nullptr;
  return e != nullptr ? e->text.StrGet() : "";
}

}  // namespace oqltest
