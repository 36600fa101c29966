%{
// The OQL grammar: an LALR(1) parser whose reductions hand their operands
// to the syntax tree, which types each new node and returns it as the
// value of the reduced symbol. Pure: all state is the parse's own.
#include <cstring>

#include "oql/nxoqltre.h"
#include "oql/oqlscan.h"
%}

%code requires {
class NxOqlTreeNode;
struct NxOqlParseState;
// The semantic values are plain pointers and numbers: the grown stacks may
// be moved bytewise.
#define NXOQLSTYPE_IS_TRIVIAL 1
}

%code provides {
int nxoqllex(NXOQLSTYPE* lval, void* scanner);
void nxoqlerror(NxOqlParseState* state, const char* msg);
}

%define api.prefix {nxoql}
%define api.pure full
%define api.token.prefix {NXOQL_}
%parse-param {NxOqlParseState* state}
%lex-param {void* NX_SCANNER}

%code {
// The scanner of the parse, for the lexer calls of the generated code.
#define NX_SCANNER (state->scanner)
// Every node is made, typed and checked by the tree.
#define T(...) state->tree->CheckAndMakeNode(__VA_ARGS__)
// Grown stacks live in the parser's frame, so that leaving a parse early
// frees them too.
#define YYSTACK_USE_ALLOCA 1
}

%union {
  NxOqlTreeNode* node;
  int number;
}

/* Token numbers are part of the language's definition. */
%token RESERVED_258 258 RESERVED_259 259 RESERVED_260 260
%token SELECT 261 FROM 262 WHERE 263 GROUP_BY 264 HAVING 265 ORDER_BY 266
%token RESERVED_267 267 RESERVED_268 268 RESERVED_269 269
%token COMMA 270 RESERVED_271 271 RANGE 272 COLON 273 OR 274 AND 275 EXISTS 276 FORALL 277
%token ALL 278 EQ 279 NE 280 LIKE 281 EQ_OPT 282 NE_OPT 283 LIKE_OPT 284 LT 285 GT 286 LE 287
%token GE 288 SOME_Q 289 ANY_Q 290 ALL_Q 291 LT_OPT 292 GT_OPT 293 LE_OPT 294 GE_OPT 295
%token PLUS 296 MINUS 297 UNION 298 EXCEPT 299 STAR 300 SLASH 301 MOD 302 INTERSECT 303
%token IN 304 NOT 305 RESERVED_306 306 DOT 307 LPAREN 308 RPAREN 309 LBRACKET 310
%token RBRACKET 311 DEFINE 312 AS 313 COUNT 314 SUM 315 MIN 316 MAX 317 AVG 318
%token ELEMENT 319 FIRST 320 LAST 321 DISTINCT 322 LISTTOSET 323 FLATTEN 324 ABS 325
%token SET 326 BAG 327 LIST 328 ARRAY 329 STRUCT 330
%token <node> NIL 331 TRUE 332 FALSE 333 IDENTIFIER 334 CHAR_LITERAL 335 FLOAT_LITERAL 336
%token <node> INTEGER_LITERAL 337 STRING_LITERAL 338 PARAMETER 339
%token EXTENT 340 SEMICOLON 341
%token <node> THIS 342
%token ASC 343 DESC 344 UNIQUE 345 FOR 346

%type <node> program definition extent_definition query from_item path_or_name iterator
%type <node> where_clause having_clause order_clause sort_list query_list field clauses path
%type <node> from_list group_clause projection_list alias_projection field_list projection
%type <node> option_list
%type <number> sort_direction distinct_flag

/* Lowest first. Bodies that extend to the right (iterators, where and
   having clauses, definitions) take the lowest level, so that every
   operator after them continues the body. */
%precedence BODY
%left OR
%left AND
%left EQ NE LIKE EQ_OPT NE_OPT LIKE_OPT NOT
%left LT GT LE GE LT_OPT GT_OPT LE_OPT GE_OPT ANY_Q SOME_Q ALL_Q
%left PLUS MINUS UNION EXCEPT
%left STAR SLASH MOD INTERSECT
%left IN
%precedence PREFIX CAST
/* A parenthesised query before -, +, * or not ends there: those continue
   the expression as two-operand operators instead of starting a cast. */
%precedence PAREN
%precedence DOT LBRACKET

/* The conflicts the precedences leave are those of the language itself:
   a token after a parenthesised query that can begin a query makes a cast;
   a path continues rather than ending a sort key or from item; clauses
   and projections continue the query they end. Bison shifts, or reduces
   by the earlier rule. Their number is pinned by the build (one check
   reads the generator's report). */

%start start

%%

start:
    program { state->tree->Insert($1); }
  ;

program:
    definition SEMICOLON program { $$ = T(OQL_query_prog, $1, $3); }
  | extent_definition SEMICOLON program { $$ = T(OQL_query_prog, $1, $3); }
  | query opt_semicolon { $$ = T(OQL_query_prog, $1); }
  | query clauses { $$ = T(OQL_query_prog, $1, $2); }
  | %empty { $$ = T(OQL_empty_query, nullptr); }
  ;

opt_semicolon:
    %empty
  | SEMICOLON
  ;

definition:
    DEFINE IDENTIFIER AS query %prec BODY { $$ = T(OQL_define, $2, $4); }
  ;

extent_definition:
    DEFINE EXTENT IDENTIFIER FOR query %prec BODY { $$ = T(OQL_define_extent, $3, $5); }
  | DEFINE EXTENT IDENTIFIER FOR query FROM IDENTIFIER { $$ = T(OQL_define_extent, $3, $5, $7); }
  ;

query:
    NIL { $$ = $1; }
  | TRUE { $$ = $1; }
  | FALSE { $$ = $1; }
  | INTEGER_LITERAL { $$ = $1; }
  | FLOAT_LITERAL { $$ = $1; }
  | CHAR_LITERAL { $$ = $1; }
  | STRING_LITERAL { $$ = $1; }
  | PARAMETER { $$ = $1; }
  | LPAREN query RPAREN %prec PAREN { $$ = $2; }
  | query STAR query { $$ = T(OQL_mult, $1, $3); }
  | query SLASH query { $$ = T(OQL_div, $1, $3); }
  | query MOD query { $$ = T(OQL_mod, $1, $3); }
  | query PLUS query { $$ = T(OQL_plus, $1, $3); }
  | query MINUS query { $$ = T(OQL_minus, $1, $3); }
  | MINUS query %prec PREFIX { $$ = T(OQL_unary_minus, $2); }
  | PLUS query %prec PREFIX { $$ = T(OQL_unary_plus, $2); }
  | ABS LPAREN query RPAREN { $$ = T(OQL_abs, $3); }
  | query EQ query { $$ = T(OQL_equal, $1, $3); }
  | query NE query { $$ = T(OQL_diff, $1, $3); }
  | query EQ_OPT option_list GT query %prec EQ_OPT { $$ = T(OQL_equal, $1, $5, $3); }
  | query NE_OPT option_list GT query %prec NE_OPT { $$ = T(OQL_diff, $1, $5, $3); }
  | query LIKE query { $$ = T(OQL_like, $1, $3); }
  | query LIKE_OPT option_list GT query %prec LIKE_OPT { $$ = T(OQL_like, $1, $5, $3); }
  | query GT query { $$ = T(OQL_greater_then, $1, $3); }
  | query LT query { $$ = T(OQL_less_then, $1, $3); }
  | query GE query { $$ = T(OQL_greater_equal, $1, $3); }
  | query LE query { $$ = T(OQL_less_equal, $1, $3); }
  | query NOT LIKE query %prec LIKE { $$ = T(OQL_not_like, $1, $4); }
  | query NOT LIKE_OPT option_list GT query %prec LIKE_OPT { $$ = T(OQL_not_like, $1, $6, $4); }
  | query GT_OPT option_list GT query %prec GT_OPT { $$ = T(OQL_greater_then, $1, $5, $3); }
  | query LT_OPT option_list GT query %prec LT_OPT { $$ = T(OQL_less_then, $1, $5, $3); }
  | query GE_OPT option_list GT query %prec GE_OPT { $$ = T(OQL_greater_equal, $1, $5, $3); }
  | query LE_OPT option_list GT query %prec LE_OPT { $$ = T(OQL_less_equal, $1, $5, $3); }
  | query ANY_Q query { $$ = T(OQL_any, $1, $3); }
  | query SOME_Q query { $$ = T(OQL_some, $1, $3); }
  | query ALL_Q query { $$ = T(OQL_all, $1, $3); }
  | NOT query %prec PREFIX { $$ = T(OQL_not, $2); }
  | query AND query { $$ = T(OQL_and, $1, $3); }
  | query OR query { $$ = T(OQL_or, $1, $3); }
  | IDENTIFIER LPAREN RPAREN { $$ = T(OQL_create_no_arg, $1); }
  | IDENTIFIER LPAREN query_list RPAREN { $$ = T(OQL_create, $1, $3); }
  | IDENTIFIER LPAREN field_list RPAREN { $$ = T(OQL_tuple_obj, $1, $3); }
  | STRUCT LPAREN field_list RPAREN { $$ = T(OQL_struct, $3); }
  | SET LPAREN RPAREN { $$ = T(OQL_empty_set, nullptr); }
  | SET LPAREN query_list RPAREN { $$ = T(OQL_set, $3); }
  | BAG LPAREN RPAREN { $$ = T(OQL_empty_bag, nullptr); }
  | BAG LPAREN query_list RPAREN { $$ = T(OQL_bag, $3); }
  | LIST LPAREN RPAREN { $$ = T(OQL_empty_list, nullptr); }
  | LIST LPAREN query_list RPAREN { $$ = T(OQL_list, $3); }
  | LPAREN query_list RPAREN { $$ = T(OQL_paren_list, $2); }
  | LIST LPAREN query RANGE query RPAREN { $$ = T(OQL_listrange, $3, $5); }
  | ARRAY LPAREN RPAREN { $$ = T(OQL_empty_array, nullptr); }
  | ARRAY LPAREN query_list RPAREN { $$ = T(OQL_array, $3); }
  | path_or_name { $$ = $1; }
  | path LPAREN query_list RPAREN { $$ = T(OQL_method_call, $1, $3); }
  | STAR query %prec STAR { $$ = T(OQL_dereference, $2); }
  | query LBRACKET query RBRACKET { $$ = T(OQL_ith, $1, $3); }
  | query LBRACKET query COLON query RBRACKET { $$ = T(OQL_sublist, $1, $3, $5); }
  | FIRST LPAREN query RPAREN { $$ = T(OQL_first, $3); }
  | LAST LPAREN query RPAREN { $$ = T(OQL_last, $3); }
  | FORALL iterator COLON query %prec BODY { $$ = T(OQL_forall, $2, $4); }
  | EXISTS iterator COLON query %prec BODY { $$ = T(OQL_exists, $2, $4); }
  | EXISTS LPAREN query RPAREN { $$ = T(OQL_exists, $3); }
  | UNIQUE LPAREN query RPAREN { $$ = T(OQL_unique, $3); }
  | query IN query { $$ = T(OQL_in, $1, $3); }
  | COUNT LPAREN query RPAREN { $$ = T(OQL_count, $3); }
  | COUNT LPAREN STAR RPAREN { $$ = T(OQL_count, nullptr); }
  | SUM LPAREN query RPAREN { $$ = T(OQL_sum, $3); }
  | MIN LPAREN query RPAREN { $$ = T(OQL_min, $3); }
  | MAX LPAREN query RPAREN { $$ = T(OQL_max, $3); }
  | AVG LPAREN query RPAREN { $$ = T(OQL_avg, $3); }
  | SELECT distinct_flag projection_list FROM from_list where_clause {
      $$ = T($2 ? OQL_dsfw : OQL_sfw, $3, $5, $6); }
  | SELECT distinct_flag projection_list FROM from_list where_clause clauses {
      $$ = T($2 ? OQL_dsfwg : OQL_sfwg, $3, $5, $6, $7); }
  | SELECT distinct_flag projection_list FROM from_list {
      $$ = T($2 ? OQL_dsf : OQL_sf, $3, $5); }
  | SELECT distinct_flag projection_list FROM from_list clauses {
      $$ = T($2 ? OQL_dsfg : OQL_sfg, $3, $5, $6); }
  | where_clause { $$ = $1; }
  | query INTERSECT query { $$ = T(OQL_intersect, $1, $3); }
  | query UNION query { $$ = T(OQL_union, $1, $3); }
  | query EXCEPT query { $$ = T(OQL_except, $1, $3); }
  | LISTTOSET LPAREN query RPAREN { $$ = T(OQL_listoset, $3); }
  | ELEMENT LPAREN query RPAREN { $$ = T(OQL_element, $3); }
  | FLATTEN LPAREN query RPAREN { $$ = T(OQL_flatten, $3); }
  | LPAREN query RPAREN query %prec CAST { $$ = T(OQL_cast, $2, $4); }
  ;

from_item:
    path_or_name { $$ = T(OQL_variable_decl, $1); }
  | path_or_name IDENTIFIER { $$ = T(OQL_variable_decl, $2, $1); }
  | path_or_name AS IDENTIFIER { $$ = T(OQL_variable_decl, $3, $1); }
  | IDENTIFIER IN path_or_name { $$ = T(OQL_variable_decl, $1, $3); }
  ;

path_or_name:
    path { $$ = $1; }
  | IDENTIFIER { $$ = $1; }
  ;

iterator:
    IDENTIFIER IN query { $$ = state->tree->BuildPossibleExtent($1, $3); }
  ;

where_clause:
    WHERE query %prec BODY { $$ = $2; }
  ;

having_clause:
    HAVING query %prec BODY { $$ = T(OQL_having, $2); }
  ;

order_clause:
    ORDER_BY sort_list { $$ = T(OQL_sort, $2); }
  ;

sort_list:
    sort_list COMMA path_or_name sort_direction { $$ = T($4, $1, $3); }
  | path_or_name sort_direction { $$ = T($2, $1); }
  ;

query_list:
    query { $$ = T(OQL_actual_parameters, $1); }
  | query_list COMMA query { $$ = T(OQL_actual_parameters, $1, $3); }
  ;

field:
    IDENTIFIER COLON query { $$ = T(OQL_field_decl, $1, $3); }
  ;

clauses:
    group_clause having_clause order_clause { $$ = T(OQL_group_having_sort, $1, $2, $3); }
  | group_clause having_clause { $$ = T(OQL_group_having, $1, $2); }
  | group_clause order_clause { $$ = T(OQL_group_sort, $1, $2); }
  | group_clause { $$ = $1; }
  | having_clause order_clause { $$ = T(OQL_having_sort, $1, $2); }
  | having_clause { $$ = $1; }
  | order_clause { $$ = $1; }
  ;

path:
    query DOT IDENTIFIER { $$ = state->tree->BuildPathExprNode(OQL_id, $1, $3); }
  | THIS DOT IDENTIFIER { $$ = state->tree->BuildPathExprNode(OQL_this, $1, $3); }
  | path DOT IDENTIFIER { $$ = state->tree->BuildPathExprNode(OQL_path_expr, $1, $3); }
  ;

from_list:
    from_item { $$ = T(OQL_from, $1); }
  | from_list COMMA from_item { $$ = T(OQL_from, $1, $3); }
  ;

group_clause:
    GROUP_BY projection_list { $$ = T(OQL_group, $2); }
  ;

sort_direction:
    %empty { $$ = OQL_sortAsc; }
  | ASC { $$ = OQL_sortAsc; }
  | DESC { $$ = OQL_sortDesc; }
  ;

projection_list:
    projection_list COMMA projection { $$ = T(OQL_projections, $1, $3); }
  | projection { $$ = $1; }
  | STAR { $$ = T(OQL_projections, nullptr); }
  ;

alias_projection:
    query AS IDENTIFIER { $$ = T(OQL_projection_alias, $1, $3); }
  ;

field_list:
    field { $$ = T(OQL_fields, $1); }
  | field_list COMMA field { $$ = T(OQL_fields, $1, $3); }
  ;

projection:
    field { $$ = $1; }
  | alias_projection { $$ = $1; }
  | query { $$ = $1; }
  ;

distinct_flag:
    %empty { $$ = 0; }
  | DISTINCT { $$ = 1; }
  ;

option_list:
    IDENTIFIER { $$ = T(OQL_compare_params, $1); }
  | option_list IDENTIFIER { $$ = T(OQL_compare_params, $1, $2); }
  ;

%%
