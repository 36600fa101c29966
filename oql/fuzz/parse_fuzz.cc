// Fuzz target: query text through the scanner and the parser. The input,
// up to its first zero byte, is scanned token by token by a scanner of its
// own, then parsed into a tree, which is printed. Every step answers a code
// or a syntax error; none may crash, hang or read outside a buffer.
#include <csetjmp>
#include <cstdio>
#include <string>

#include "inc/internal/nxfuzz.h"
#include "oql/nxoqltre.h"
#include "oql/nxoqltyp.h"
#include "oql/oqlconsole.h"
#include "oql/oqlerror.h"
#include "oql/oqlparser.h"
#include "oql/oqlscan.h"

namespace {

// Takes the printed tree and drops it.
class NullConsole : public _NxOqlConsole {
 public:
  void write(const char* text) override { written += std::string(text).size(); }
  void terminateLine() override { ++written; }
  size_t written = 0;
};

// Where the scanner echoes what it skips: one file for the process.
FILE* Echo() {
  static FILE* echo = std::fopen("/dev/null", "w");
  return echo;
}

// Every token of the text; a token stream longer than the text would be a
// scanner that stops consuming.
void Scan(const char* text, size_t length, NxOqlTree& tree, NxOqlTypeSys& types,
          NxOqlErrorMgr& errors) {
  NxOqlParseState state;
  state.queryString = text;
  state.tree = &tree;
  state.types = &types;
  state.errors = &errors;
  state.echo = Echo();
  state.scanner = NxOqlScannerMake(&state);
  if (state.scanner == nullptr) return;
  if (setjmp(state.fatal) == 0) {
    state.fatalArmed = true;
    for (size_t n = 0; n <= length + 1; ++n) {
      NxOqlTreeNode* leaf = nullptr;
      if (NxOqlNextToken(state.scanner, &leaf) == 0) break;
      (void)NxOqlScannerText(state.scanner);
    }
  }
  NxOqlScannerFree(state.scanner);
  tree.Clear();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  NxOqlTypeSys types;
  NxOqlErrorMgr errors;
  NxOqlTree tree(nullptr, &types, &errors);
  Scan(text.c_str(), size, tree, types, errors);

  NxOqlParser parser(&tree, &types, &errors);
  parser.echo = Echo();
  (void)parser.Parse(text.c_str(), nullptr);
  NullConsole capture;
  NxOqlConsole console(&capture);
  tree.PrintOn(console);
  // A second parse through the same facade starts from a cleared tree.
  (void)parser.Parse(text.c_str(), "Person");
  tree.PrintOn(console);
  return 0;
}

extern "C" int NxFuzzWriteSeeds(const char* folder) {
  struct Seed {
    const char* name;
    const char* text;
  };
  const Seed seeds[] = {
      {"select-where-order", "select x from Person x where x.age > 3 order by x.name desc"},
      {"distinct-path", "select distinct p.name from p in Persons where p.address.city = \"abc\""},
      {"count-group",
       "select count(*) from Person p group by p.city having count(*) > 2"},
      {"cast-path", "(Person)x.name"},
      {"options", "x =<IC FT> y and x like<IW> \"a*b\""},
      {"define", "define q as select p from Persons p; q"},
      {"quantifiers", "exists x in xs: x > 1 or for all y in ys: y < 9"},
      {"struct-list", "struct(a: 1, b: \"s\\\"t\", c: 2.5e3, d: list(1..3), e: nil)"},
      {"subselect", "element(select p from Persons p where p.id in select q.id from Q q)"},
      {"lines-comment", "select p\n  from Persons p // a comment\n  where p.n <> 'c'"},
      {"empty", ""},
  };
  for (const Seed& s : seeds) {
    const std::string text = s.text;
    if (nx_fuzz::WriteSeed(folder, s.name, nx_fuzz::Bytes(text.begin(), text.end())) < 0) {
      return -1;
    }
  }
  return 0;
}
