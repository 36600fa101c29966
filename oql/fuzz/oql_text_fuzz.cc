// Fuzz target: query text through the road of a generated query. An input
// is an OQL text, optionally followed by a zero byte and parameter values,
// each a kind letter and its value up to the next zero byte:
//   i int, l long long, d double, s string, c char, u 16-bit character,
//   b NxBoolean, D NxDate (a day number), r NxRef (a stored person by
//   index), o an object (refused as a parameter).
// The parameters are put in through an embedded query, the text is parsed
// and typed over the OQL test database (made once per process in a
// temporary folder, removed at exit), and analysed in generate-only mode
// twice, once as a statement and once as a filter over Person with `this`,
// and once more through the embedded query's GetQuery, as an extent asks
// for its query: nothing runs. Every step ends with 0 or
// a query language code; every recorded error reads back through
// GetOqlErrMsg with its code's standard text. A handed-over query is
// destroyed with its sub-queries.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "inc/internal/nxfuzz.h"
#include "inc/nxboolean.h"
#include "inc/nxdate.h"
#include "inc/nxemboql.h"
#include "inc/nxerror.h"
#include "inc/nxobject.h"
#include "inc/nxoqlerr.h"
#include "inc/nxquery.h"
#include "oql/oqlhandle.h"
#include "oql/oqlerror.h"
#include "oql/test/oql_database.h"
#include "oql/test/oql_processor.h"

namespace {

// The database of the process; stopped and removed at exit.
oqltest::OqlDatabase* Database() {
  static oqltest::OqlDatabase* db = [] {
    auto* made = new oqltest::OqlDatabase();
    if (made->result() != 0) {
      std::fprintf(stderr, "oql_text_fuzz: the test database failed in %s: %d\n", made->failed(),
                   made->result());
      std::abort();
    }
    std::atexit([] { delete Database(); });
    return made;
  }();
  return db;
}

[[noreturn]] void Finding(const char* what, int code, const std::string& text) {
  std::fprintf(stderr, "oql_text_fuzz: %s (%d) for: %s\n", what, code, text.c_str());
  std::abort();
}

// The codes a query may end with: the query language's, the refused
// parameter's and a lost connection's.
bool KnownCode(int rc) {
  return rc >= 0 || (rc <= -3001 && rc >= -3099) || rc == ERR_NX_NOT_IMPL ||
         rc == ERR_NXC_DISCONNECT;
}

// The result is one of the query language's codes, every entry's code has
// a standard text, and the composed message leads with the newest entry's
// code and its text.
void CheckErrors(int rc, const NxOqlErrorMgr& errors, const std::string& text) {
  NxString message;
  errors.GetOqlErrMsg(message);
  const std::string shown = text + "\n" + message.StrGet();
  if (!KnownCode(rc)) Finding("an unknown result code", rc, shown);
  if (errors.first == nullptr) return;
  for (const VListObj* at = errors.first; at != nullptr; at = at->next) {
    const int code = static_cast<const NxOqlError*>(at)->code;
    // An entry may carry the code of the step beneath that failed (the
    // "original error" of an extent not found): any code with a text.
    const char* standard = NxOqlErrorMgr::GetErrorMessage(code);
    if (standard == nullptr || *standard == 0) Finding("a code without its text", code, shown);
  }
  const int newest = static_cast<const NxOqlError*>(errors.last)->code;
  const std::string lead = "# " + std::to_string(newest) + " : " +
                           NxOqlErrorMgr::GetErrorMessage(newest) + "\n";
  if (std::string(message.StrGet()).compare(0, lead.size(), lead) != 0) {
    Finding("a message without its code's text", newest, shown);
  }
}

// Puts the parameters of the input's tail into the query.
void PutParameters(NxEmbeddedOql& q, const std::string& tail) {
  size_t at = 0;
  while (at < tail.size()) {
    size_t end = tail.find('\0', at);
    if (end == std::string::npos) end = tail.size();
    const std::string item = tail.substr(at, end - at);
    at = end + 1;
    if (item.empty()) continue;
    const std::string value = item.substr(1);
    const long long number = std::strtoll(value.c_str(), nullptr, 10);
    switch (item[0]) {
      case 'i': q << static_cast<int>(number); break;
      case 'l': q << number; break;
      case 'd': q << std::strtod(value.c_str(), nullptr); break;
      case 's': q << NxString(value.c_str()); break;
      case 'c': q << (value.empty() ? 'x' : value[0]); break;
      case 'u': q << static_cast<unsigned short>(number); break;
      case 'b': q << NxBoolean(static_cast<int>(number)); break;
      case 'D': q << NxDate(static_cast<i32>(number % 4000000)); break;
      case 'r': {
        const NxRef& ref = Database()->person(static_cast<int>(
            (number % oqltest::kPersons + oqltest::kPersons) % oqltest::kPersons));
        q << ref;
        break;
      }
      case 'o': {
        NxObject* none = nullptr;
        q << none;
        break;
      }
      default: q << NxString(item.c_str()); break;
    }
  }
}

// The generate-only analysis of one text; receiver: the class a filter's
// `this` denotes, or null for a statement.
void Analyse(NxBase* base, const std::string& text, const char* receiver) {
  oqltest::OqlProcessor processor(base);
  NxQuery* query = nullptr;
  const int rc = processor.Generate(text, query, receiver);
  if (rc != 0 && query != nullptr) Finding("a query handed over by a failed analysis", rc, text);
  oqltest::FreeQueryChain(query);
  CheckErrors(rc, processor.errors, text);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)Database();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  oqltest::OqlDatabase* db = Database();
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t cut = input.find('\0');
  const std::string text = input.substr(0, cut);
  const std::string tail = cut == std::string::npos ? std::string() : input.substr(cut + 1);

  // The parameters go in as a run would take them.
  NxEmbeddedOql embedded(text.c_str(), db->base());
  PutParameters(embedded, tail);
  if (embedded.givenParams != embedded.expectedParams || embedded.pendingError != 0) {
    NxOqlHandle* handle = nullptr;
    const int rc = embedded.RunQuery(handle, NxOQL_NO_RESULT, nullptr);
    if (rc >= 0) Finding("a run accepted with its parameters missing or refused", rc, text);
    CheckErrors(rc, *embedded.errors, text);
    delete handle;
    return 0;
  }
  const std::string filled = embedded.currentText.StrGet();

  Analyse(db->base(), filled, nullptr);
  Analyse(db->base(), filled, "Person");

  // The entry point an extent calls: the query generated for Person is
  // handed over to the caller.
  static const NxClassId person = [] {
    NxClassId id;
    if (oqltest::ClassIdOf(Database()->base(), "Person", id) < 0) Finding("no class Person", 0, "");
    return id;
  }();
  NxQuery* given = nullptr;
  const int rc = embedded.GiveQuery(given, db->base(), person);
  if (rc < 0 && given != nullptr) Finding("a query handed over by a failed GetQuery", rc, text);
  oqltest::FreeQueryChain(given);
  CheckErrors(rc, *embedded.errors, filled);
  return 0;
}

extern "C" int NxFuzzWriteSeeds(const char* folder) {
  struct Seed {
    const char* name;
    const char* text;
    const char* parameters;  // after the zero byte, '|' for each further one; null for none
  };
  const Seed seeds[] = {
      // The golden dumps' texts.
      {"sfwg-order-desc", "select x from Person x where x.age > 3 order by x.name desc", nullptr},
      {"distinct-path", "select distinct p.name from p in Persons where p.address.city = \"abc\"",
       nullptr},
      {"count-star", "select count(*) from Person p", nullptr},
      {"where-alone", "where age > 3", nullptr},
      {"path-three", "a.b.c", nullptr},
      {"cast-path", "(Person)x.name", nullptr},
      {"equal-options", "x =<IC FT> y", nullptr},
      {"define-query", "define q as select p from Persons p; q", nullptr},
      {"exists", "exists x in xs: x > 1", nullptr},
      {"forall", "for all x in xs: x < 9", nullptr},
      {"struct", "struct(a: 1, b: \"s\")", nullptr},
      {"element-select", "element(select p from Persons p)", nullptr},
      {"in-subselect", "select p from Persons p where p.id in select q.id from Q q", nullptr},
      {"empty", "", nullptr},
      {"exists-children",
       "select x from x in PersonExtent where exists c in x.children: c.age > 1", nullptr},
      // Statements over the test database.
      {"persons-and-or",
       "select x from x in PersonExtent where x.age > 3 and x.name = \"Ann\" or x.rank <> 2",
       nullptr},
      {"spouse-path-sort",
       "select x from x in PersonExtent where x.spouse.spouse.age >= 40 order by x.age desc, "
       "x.name",
       nullptr},
      {"children-grandchildren",
       "select x from x in PersonExtent, c in x.children, g in c.children "
       "where g.age < 2 or c.age > 11",
       nullptr},
      {"folded", "select x from x in PersonExtent where x.age > 30 and 1 = 2", nullptr},
      {"folded-true", "select x from x in PersonExtent where 2 > 1 or x.age = 4", nullptr},
      {"pairs", "select p from p in PairExtent where p.a < p.bb", nullptr},
      {"holder-path", "select h from h in HolderExtent where h.pair.bb = 0", nullptr},
      {"filter-this", "this.age > 30 and this.spouse.name = \"Bob\"", nullptr},
      {"filter-without-this", "1 = 1", nullptr},
      {"filter-order", "this.age < 50 order by this.name desc", nullptr},
      {"deep-not", "select x from x in PersonExtent where not (not (not (x.age = 1)))", nullptr},
      // Parameters of every form.
      {"param-int-double",
       "select x from x in PersonExtent where x.age >= $1 and x.age < $2", "i12|d40.5"},
      {"param-string-quote",
       "select x from x in PersonExtent where x.name = $1 or x.name = \"$1\"",
       "sA\"n\\n"},
      {"param-twice", "select x from x in PersonExtent where x.age = $1 or x.rank = $1", "i2"},
      {"param-one-and-twelve",
       "select x from x in PersonExtent where x.age = $1 or x.age = $12", "i1|i2|i3|i4|i5|i6|i7|i8|i9|i10|i11|i12"},
      {"param-missing", "select x from x in PersonExtent where x.age = $1 and x.rank = $2", "i1"},
      {"param-surplus", "select x from x in PersonExtent", "i1|i2"},
      {"param-object", "select x from x in PersonExtent where x.spouse = $1", "o"},
      {"param-ref", "select x from x in PersonExtent where x.spouse = $1", "r1"},
      {"param-date", "select x from x in PersonExtent where x.age = $1", "D738000"},
      {"param-boolean", "select x from x in PersonExtent where ($1 = true) and x.age > 1", "b1"},
      {"param-char", "select x from x in PersonExtent where x.name = $1", "cA"},
      {"param-long", "select x from x in PersonExtent where x.age > $1", "l-9223372036854775808"},
      {"param-wide-char", "select x from x in PersonExtent where x.name = $1", "u955"},
      {"param-bounds", "select x from x in PersonExtent where x.rank < $1 and x.age > $2",
       "l70000|d1e300"},
  };
  for (const Seed& s : seeds) {
    std::string bytes = s.text;
    if (s.parameters != nullptr) {
      bytes.push_back('\0');
      for (const char* p = s.parameters; *p != 0; ++p) bytes.push_back(*p == '|' ? '\0' : *p);
    }
    if (nx_fuzz::WriteSeed(folder, s.name, nx_fuzz::Bytes(bytes.begin(), bytes.end())) < 0) {
      return -1;
    }
  }
  return 0;
}
