// The standard texts of the query language's result codes.
#include "oql/oqlconst.h"

#include "inc/nxoqlerr.h"

namespace {

// Turns result codes and node kinds into fixed English texts held in two constant tables. Result
// codes are searched by value, while a node kind is itself the index of its row, so the order of
// rows matters only in the second table. A code without a row gives null, which lets the caller
// turn to another source; a kind out of range gives an empty text. There is no shared changing
// state, and the returned pointers lead to string literals, which live as long as the program and
// must not be freed.
struct OqlMessage {
  // Compared for equality only, so a new row can go anywhere in the table. If a code stood in two
  // rows, the first would win.
  int code;
  // Not unique: ERR_OQL_NODE_ZERO and ERR_OQL_ILLEGAL_NODE share one wording, so a text cannot be
  // turned back into its code.
  const char* text;
};

// Codes without an entry take the base library's text.
constexpr OqlMessage kOqlMessages[] = {
    {WRN_OQL_METH_NOT_IMPL, "method not implemented yet"},
    {WRN_OQL_QUERY_NOT_FOUND, "no NxQuery object found"},
    {WRN_OQL_NULL_REF_IN_PROJECTION, "NULL reference in projection"},
    {ERR_OQL_NOT_SUPPORTED, "function not supported yet"},
    {ERR_OQL_ILLEGAL_TYPE, "illegal type"},
    {ERR_OQL_SYNTAX_ERROR, "syntax error"},
    {ERR_OQL_TYPE_ERROR, "type error"},
    {ERR_OQL_NO_BASE_OPENED, "no Karvelo database opened"},
    {ERR_OQL_NODE_ZERO, "oql parsetree corrupted"},
    {ERR_OQL_ILLEGAL_NODE, "oql parsetree corrupted"},
    {ERR_OQL_MEMBERID, "member not found"},
    {ERR_OQL_ILLEGAL_SYMBOL, "illegal symbol"},
    {ERR_OQL_HANDLE_EMPTY, "OQL handle points to illegal object"},
    {ERR_OQL_HANDLE_NO_DESC, "no description in OQL handle"},
    {ERR_OQL_SYMBOLTABLE, "symboltable error"},
    {ERR_OQL_NO_DESC, "no description found"},
    {ERR_OQL_DESC_NOT_CREATED, "could not find or create description in dictionary"},
    {ERR_OQL_NO_ALLSET_CREATED, "could not create allset"},
    {ERR_OQL_QUERY_NOT_FOUND, "no NxQuery object found to run the query"},
    {ERR_OQL_ALLSET_NOT_FOUND, "no NxAllSet object found to run the query"},
    {ERR_OQL_OBJECTSET_NOT_FOUND, "no NxObjectSet object found to run the query"},
    {ERR_OQL_ONDEMANDSET_NOT_FOUND, "no NxOnDemandSet object found to run the query"},
    {ERR_OQL_RUN_QUERY, "error running a Karvelo-query"},
    {ERR_OQL_WRONG_CMP_OP, "illegal compare operator"},
    {ERR_OQL_WRONG_BOOL_OP, "illegal boolean operator"},
    {ERR_OQL_WRONG_VALUE, "illegal value"},
    {ERR_OQL_QUERY_COND, "error in query condition"},
    {ERR_OQL_NO_VALUE, "no value in query condition"},
    {ERR_OQL_EXTRACT_SET, "error in projection of result-set"},
    {ERR_OQL_GEN_MEMBER_ACCESS, "error accessing object members"},
    {ERR_OQL_ILL_EXTR_SET_TYPE, "illegeal type in projection of result-set "},
    {ERR_OQL_EXTR_ILLEGAL_TYPE, "illegal type"},
    {ERR_OQL_EXTR_SET_NOT_CREATED, "error creating projection of result-set"},
    {ERR_OQL_NO_FORM, "error constructing object form"},
    {ERR_OQL_CONVERT_VALUE, "error converting a value"},
    {ERR_OQL_WRONG_ANALYSER_STATE, "OQL analyser in illegal state"},
    {ERR_OQL_SUBSEL_ILLEGAL_TYPE, "illegal type for subselect"},
    {ERR_OQL_ELEMENT_NUM, "function 'element()' can only be applied to collections with 1 element"},
    {ERR_OQL_ELEMENT_TYPE, "function 'element()' can only be applied to collections"},
    {ERR_OQL_COUNT, "error evaluating 'count()'-function"},
    {ERR_OQL_ARITHMETIC_EXPR, "illegal arithmetic expression"},
    {ERR_OQL_DIV_BY_ZERO, "division by zero"},
    {ERR_OQL_CALCULATOR, "error in value based calculations"},
    {ERR_OQL_ILLEGAL_OFFSET, "error accessing object members"},
    {ERR_OQL_EXISTS, "error evaluating 'exists'-function"},
    {ERR_OQL_FORALL, "error evaluating 'for all'-function"},
    {ERR_OQL_AMBIGUOUS_COND, "condition is ambiguous"},
    {ERR_OQL_ILLEGAL_SUBQUERY_CONSTRUCT, "query not supported yet; The construct used in the query condition can not be transformed into a valid Karvelo query"},
    {ERR_OQL_FULLTEXT_WITH_COUNTCOND_USED, "fulltext query in count condition for a basic type set is not supported."},
    {ERR_EMBOQL_PARAMETERS, "wrong number of parameters in OQL query"},
    {ERR_EMBOQL_ILLEGAL_RESULT_TYPE, "result of OQL query has a different type"},
    {ERR_OQL_UNICODE_CONVERSION, "converting unicode query string failed."},
    {ERR_OQL_FATAL, "fatal error occurred"},
};

}  // namespace

// Walks the table from the top and stops at the first row with the code. The caller must test the
// answer for null before printing it.
const char* NxOqlStandardText(int code) {
  for (const OqlMessage& m : kOqlMessages) {
    if (m.code == code) return m.text;
  }
  return nullptr;
}

namespace {

// The printed name and the error phrase of every node kind, by kind.
struct NodeText {
  // Can be empty while the phrase is not, as in row 13, which has only the phrase "compare
  // parameter list".
  const char* name;
  // Can be empty while the name is not, as in row 28, "empty_array", and row 97, "this".
  const char* phrase;
};

// The row number is the node kind, counted from 0: row 1 is "abs", row 104 is "variable_decl".
// Rows with two empty texts hold the place of their number; removing one would shift every later
// kind to the wrong text. A new kind must get the row of its own number.
constexpr NodeText kNodeTexts[] = {
    {"", ""},
    {"abs", "abs()"},
    {"actual_parameters", "actual parameters"},
    {"all", "collection operator <all"},
    {"and", "boolean operator and"},
    {"any", "collection operator <any"},
    {"argument", "arguments"},
    {"array", "constructor array()"},
    {"arrayrange", "accessor arraytextTab [query..query] ="},
    {"avg", "function avg()"},
    {"bag", "constructor bag()"},
    {"cast", "cast operator"},
    {"o_char", "type o_char"},
    {"", "compare parameter list"},
    {"count", "function count()"},
    {"create_arg", "constructor type_name(argument list)"},
    {"create", "constructor type_name()"},
    {"create_no_arg", "constructor type_name()"},
    {"define", "keyword define"},
    {"dereference", "operator *"},
    {"diff", "operator != or <>"},
    {"distinct", "statement distinct"},
    {"div", "operator /"},
    {"dsf", "statement select distinct from"},
    {"dsfg", "statement select distinct from sort"},
    {"dsfw", "statement select distinct from where"},
    {"dsfwg", "statement select distinct from where sort"},
    {"element", "function element()"},
    {"empty_array", ""},
    {"empty_bag", "constructor empty bag()"},
    {"empty_list", "constructor empty list()"},
    {"empty_set", "constructor empty set()"},
    {"empty_query", "syntaxtree-node empty_query"},
    {"equal_ft", "operator = for full text searching"},
    {"equal", "operator ="},
    {"except", "set operator except"},
    {"exists", "statement exists"},
    {"define_extent", "statement define extent"},
    {"false", "constant false"},
    {"field_decl", "syntaxtree-node field_decl"},
    {"fields", "syntaxtree-node fields"},
    {"first", "function first()"},
    {"flatten", "function flatten()"},
    {"o_float", "type o_float"},
    {"forall", "statement for all"},
    {"from", "statement from"},
    {"greater_equal", "operator >="},
    {"", ""},
    {"", ""},
    {"", ""},
    {"group", "statement group"},
    {"greater_then", "operator >"},
    {"having", "having statement"},
    {"", ""},
    {"", ""},
    {"id", "identifier"},
    {"in", "statement in"},
    {"o_4b", "type o_4b"},
    {"intersect", "set operator intersect"},
    {"ith", "accessor querytextTab [query] ="},
    {"last", "function last()"},
    {"less_equal", "operator <="},
    {"like", "like statement"},
    {"list", "constructor list()"},
    {"listoset", "function listoset()"},
    {"listrange", "accessor listtextTab [query..query] ="},
    {"less_then", "operator <"},
    {"max", "function max()"},
    {"method_call", "method calls"},
    {"min", "function min()"},
    {"minus", "operator -"},
    {"mod", "operator mod"},
    {"mult", "operator mult"},
    {"nil", "constant nil"},
    {"not_like", "not like statement"},
    {"not", "boolean operator not"},
    {"or", "boolean operator or"},
    {"path_expr", "syntaxtree-node path expressions"},
    {"path", "syntaxtree-node path"},
    {"plus", "operator +"},
    {"", ""},
    {"", ""},
    {"", ""},
    {"query_prog", "syntaxtree-node query_program"},
    {"set", "constructor set()"},
    {"sf", "statement select from"},
    {"sfg", "statement select from sort"},
    {"sfw", "statement select from where"},
    {"sfwg", "statement select from where sort"},
    {"", ""},
    {"sort", "function sort()"},
    {"sortAsc", "function sort() ascending"},
    {"sortDesc", "function sort() descanding"},
    {"string", "type string"},
    {"struct", "constructor struct"},
    {"sublist", "accessor querytextTab [query:query] ="},
    {"sum", "function sum()"},
    {"this", ""},
    {"true", "constant true"},
    {"tuple_obj", "constructor type_name()"},
    {"unary_minus", "unary operator -"},
    {"unary_plus", "unary operator +"},
    {"union", "set operator union"},
    {"", ""},
    {"variable_decl", "syntaxtree-node variable_decl"},
};
// Stops the build when a row is missing or extra, for instance after a dropped placeholder. It
// cannot see two rows that changed places. The 105 here and the one in NxOqlNodeText must change
// together, or the function would refuse valid kinds or read past the table.
static_assert(sizeof(kNodeTexts) / sizeof(kNodeTexts[0]) == 105, "one text pair per node kind");

}  // namespace

// Never gives null, since each row holds two literals, so the answer can be printed without a
// test. An empty answer means either a kind out of range or a row without that text.
const char* NxOqlNodeText(int kind, int phrase) {
  // The kind is signed, so both ends are tested before it serves as an index: -1 and 105 give the
  // empty text, 104 is the last valid row.
  if (kind < 0 || kind >= 105) return "";
  // Any nonzero value selects the phrase, not just 1. Kind 22 gives "div" for 0 and "operator /"
  // otherwise.
  return phrase ? kNodeTexts[kind].phrase : kNodeTexts[kind].name;
}
