// The start-up of the code-set library: builds every static object of the
// library in one defined order (code sets, scripts and languages, case
// properties, collation orderings, mapping tables).
#ifndef NX_CODESET_BUILTIN_TABLES_H_
#define NX_CODESET_BUILTIN_TABLES_H_

// Builds everything once; later calls do nothing. Runs when the library is
// loaded, before any caller.
void NxBuildI18nTables();

#endif  // NX_CODESET_BUILTIN_TABLES_H_
