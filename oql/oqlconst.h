// The text tables of the query language.
#ifndef NX_OQL_OQLCONST_H_
#define NX_OQL_OQLCONST_H_

// The query language's own text of a result code, or null when the code
// takes the base library's text.
const char* NxOqlStandardText(int code);

#endif  // NX_OQL_OQLCONST_H_
