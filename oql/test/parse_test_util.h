// A parse of one text into its own tree, with the helpers the scanner,
// parser and tree tests read it through.
#ifndef NX_OQL_TEST_PARSE_TEST_UTIL_H_
#define NX_OQL_TEST_PARSE_TEST_UTIL_H_

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "oql/nxoqltre.h"
#include "oql/nxoqltyp.h"
#include "oql/oqlconsole.h"
#include "oql/oqlerror.h"
#include "oql/oqlparser.h"

namespace oqltest {

// Records the console's output with "\n" line ends.
class LineConsole : public _NxOqlConsole {
 public:
  void write(const char* text) override { out += text; }
  void terminateLine() override { out += "\n"; }
  std::string out;
};

struct Token {
  int number;
  std::string tag;  // the leaf's tag; empty for tokens without a leaf
  bool operator==(const Token& o) const { return number == o.number && tag == o.tag; }
};

class Parse {
 public:
  // base: the database whose dictionary names the classes; none when null.
  explicit Parse(const NxBase* base = nullptr);
  ~Parse();
  Parse(const Parse&) = delete;
  Parse& operator=(const Parse&) = delete;

  int Run(const char* text) { return parser.Parse(text, nullptr); }
  // The tokens of a text, read by a scanner of its own.
  std::vector<Token> Scan(const char* text);
  // What the scanner skipped and echoed so far.
  std::string Echoed();
  // PrintOn of the tree.
  std::string Dump() const;
  // The tree as kind(son, ...); identifiers and literals as their tags.
  std::string Shape() const;
  static std::string Shape(const NxOqlTreeNode* node);
  // The query under the program node.
  NxOqlTreeNode* Query() const;
  std::string FirstError() const;
  // GetOqlErrMsg of the error list.
  std::string Message() const;
  // Whether the list holds an entry of this code and text.
  bool HasError(int code, const char* text) const;

  NxOqlTypeSys types;
  NxOqlErrorMgr errors;
  NxOqlTree tree;
  NxOqlParser parser{&tree, &types, &errors};
  FILE* echo;
};

}  // namespace oqltest

#endif  // NX_OQL_TEST_PARSE_TEST_UTIL_H_
