// The text tables of the query language.
#ifndef NX_OQL_OQLCONST_H_
#define NX_OQL_OQLCONST_H_

// The query language's own text of a result code, or null when the code
// takes the base library's text.
const char* NxOqlStandardText(int code);

// The printed name (phrase 0) or the error phrase (phrase 1) of a node
// kind; empty outside 0 to 104.
const char* NxOqlNodeText(int kind, int phrase);

#endif  // NX_OQL_OQLCONST_H_
