// The symbol table of one OQL syntax tree. Every node names its meaning
// through a symbol (identifiers, literals, inner nodes such as __equal_3,
// path expressions such as p.address.city, casts and classes); a symbol is
// identified by its tag together with a scope number, so that equal names
// in different path expressions stay apart. Symbols are kept in 1009 hash
// chains and in installation order.
//
// The table owns its symbols; a symbol owns its tag, its value and its
// query handle, not its type. Not thread-safe: a table belongs to one tree.
#ifndef NX_OQL_NXSYMTAB_H_
#define NX_OQL_NXSYMTAB_H_

#include "inc/nxexport.h"
#include "oql/oqlvlist.h"
#include "sys/nxplatform.h"

class NxOqlConsole;
class NxOqlErrorMgr;
class NxOqlHandle;
class NxOqlTreeNode;
class NxOqlType;
class NxOqlTypeSys;
class NxOqlValue;
class NxSymTab;
class NxSymbol;

// One entry of a symbol's list of cast symbols; does not own the symbol.
class NX_EXPORT SymObj : public VListObj {
 public:
  explicit SymObj(NxSymbol* s) : symbol(s) {}
  NxSymbol* symbol;
};

class NX_EXPORT SymList : public VList {};

class NX_EXPORT NxSymbol {
 public:
  NxSymbol(const char* tag, const NxOqlType* type, const NxSymTab* table, int scope);
  NxSymbol(const NxSymbol&) = delete;
  NxSymbol& operator=(const NxSymbol&) = delete;
  // Frees the tag, destroys value and query handle and the entries of
  // `derived` (not the cast symbols themselves).
  ~NxSymbol();

  // Replaces the tag copy; the hash chain is not changed.
  void SetTag(const char* newTag);
  // REQUIRES: type is not null (ends the process otherwise).
  void SetType(const NxOqlType* newType);
  // Destroys the old value (nothing when it is the same) and keeps v.
  void SetValue(NxOqlValue* v);
  void SetQuery(const NxOqlHandle* handle);
  void SetOriType(const NxOqlType* t) { savedType = const_cast<NxOqlType*>(t); }
  // scope, ": ", the tag and the type name in quotes, end of line.
  void PrintOn(NxOqlConsole& console) const;

  NxSymbol* bucketNext = nullptr;  // next in the same hash chain
  NxSymbol* orderNext = nullptr;   // next in installation order
  char* tag = nullptr;             // owned copy of the name
  NxOqlType* type = nullptr;       // not owned
  NxOqlValue* value = nullptr;     // owned
  i32 scope = 0;                   // 0 for plain names and literals
  NxOqlHandle* queryHandle = nullptr;  // owned
  NxSymTab* table = nullptr;
  NxSymbol* sourceSymbol = nullptr;    // for a cast: its identifier's symbol
  SymList derived;                     // the cast symbols made from this one
  NxOqlType* savedType = nullptr;
  i16 extentFlag = 0;                  // 1 when the symbol names an extent
  NxOqlTreeNode* declarationNode = nullptr;
  i32 level = 0;
};

class NX_EXPORT NxSymTab {
 public:
  static constexpr int kChains = 1009;

  NxSymTab(const NxOqlTypeSys* typeSys, NxOqlErrorMgr* errorMgr);
  NxSymTab(const NxSymTab&) = delete;
  NxSymTab& operator=(const NxSymTab&) = delete;
  ~NxSymTab();

  // The chain of a tag: each byte taken as a signed 8-bit value.
  static int Hash(const char* tag);
  // The chain of a tag in a scope: its Hash for scope 0; the symbols of
  // other scopes are spread by their scope, so that the thousands of
  // equally named steps of a long condition do not share one chain.
  static int Chain(const char* tag, int scope);
  // The existing symbol of tag and scope unless alwaysNew is set; else a
  // new symbol, found first among its equals. Null (and ERR_OQL_FATAL in
  // the error list) when none can be made.
  NxSymbol* InstallSymbol(const char* tag, const NxOqlType* type, int scope, u16 alwaysNew);
  NxSymbol* SearchSymbol(int index, const char* tag, int scope) const;
  NxSymbol* FindSymbol(const char* tag, int scope) const;
  // 0, or ERR_OQL_SYMBOLTABLE (also recorded) when no such symbol exists.
  int RemoveSymbol(const char* tag, int scope);
  void Clear();
  // The number of symbols whose type is a class (the argument is unused).
  int CountSymbolIsClass(NxSymbol* unused) const;
  // The next class symbol in installation order after `after` (from the
  // first when null), or null.
  NxSymbol* GetSymbolIsClass(NxSymbol* after) const;
  void PrintOn(NxOqlConsole& console) const;

  i32 symbolCount = 0;
  NxSymbol* first = nullptr;
  NxSymbol* last = nullptr;
  NxSymbol* buckets[kChains] = {};
  i32 scopeCounter = 0;  // the last scope number handed out
  NxOqlTypeSys* typeSystem;  // not owned
  NxOqlErrorMgr* errors;     // not owned
};

#endif  // NX_OQL_NXSYMTAB_H_
