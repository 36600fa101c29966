// The error list of one OQL query object: every step of a query (scanner,
// parser, tree, type check, analyser, query creator) appends NxOqlError
// entries with a code and an optional detail text; the entry points return
// the first entry's code and GetOqlErrMsg composes the message users read.
//
// The list owns its entries. Not thread-safe: a list belongs to one query
// object.
#ifndef NX_OQL_OQLERROR_H_
#define NX_OQL_OQLERROR_H_

#include "inc/nxexport.h"
#include "inc/nxoqlerr.h"
#include "inc/nxstring.h"
#include "oql/oqlvlist.h"

class NxOqlConsole;

class NX_EXPORT NxOqlError : public VListObj {
 public:
  NxOqlError() = default;
  explicit NxOqlError(int c) : code(c) {}
  NxOqlError(int c, const NxString& t) : code(c), text(t) {}
  NxOqlError(const NxOqlError& other) : VListObj(), code(other.code), text(other.text) {}
  NxOqlError& operator=(const NxOqlError& other) {
    code = other.code;
    text = other.text;
    return *this;
  }
  // Sets the code and empties the text.
  NxOqlError& operator=(int c);
  // Always ERR_NX_NOT_IMPL: VList::Find never finds an error entry.
  int operator!=(VListObj& other) override;
  ~NxOqlError() override;

  i32 code = 0;
  NxString text;  // the detail; empty when none
};

// The entries in the order they were added, oldest first.
class NX_EXPORT NxOqlErrorList : public VList {
 public:
  using VList::Get;
  // The i-th entry counted from the oldest, or null.
  NxOqlError* Get(short i);
  NxOqlError* operator[](short i) { return Get(i); }
};

class NX_EXPORT NxOqlErrorMgr : public NxOqlErrorList {
 public:
  NxOqlErrorMgr() = default;
  ~NxOqlErrorMgr() override;

  void AddError(int code);
  void AddError(int code, const NxString& text);
  void AddError(const NxOqlError& error);
  using NxOqlErrorList::Clear;
  // Destroys every entry.
  void Clear();

  // The query language's standard text of a code; codes without one take
  // the base library's text.
  static const char* GetErrorMessage(int code);

  // Appends the composed message to out: the newest entry's code with its
  // standard text, then every entry, oldest first, with its detail. An
  // empty list leaves out unchanged. Answers out.
  NxString& GetOqlErrMsg(NxString& out) const;
  // The same, led by a line naming `where` when it is not empty.
  NxString& GetOqlErrMsg(NxString& out, const NxString& where) const;

  // Every entry as code, ":\"", text, "\"" and the end of the line.
  void PrintOn(NxOqlConsole& console) const;
};

NX_EXPORT NxOqlConsole& operator<<(NxOqlConsole& console, const NxOqlError& error);
NX_EXPORT NxOqlConsole& operator<<(NxOqlConsole& console, const NxOqlErrorMgr& errors);

#endif  // NX_OQL_OQLERROR_H_
