// NxOqlError and the error list.
#include "oql/oqlerror.h"

#include "inc/nxerror.h"
#include "inc/tools/nxerrortext.h"
#include "oql/oqlconsole.h"
#include "oql/oqlconst.h"

// Keeps a query's errors as heap-allocated list entries and turns them into text. The AddError
// overloads append at the back, so walking from `first` along `next` gives the order of
// occurrence, while `last` is the newest entry. The walks cast each node straight to NxOqlError,
// so nothing else may be inserted into such a list.
NxOqlError& NxOqlError::operator=(int c) {
  code = c;
  text = NxString();
  return *this;
}

int NxOqlError::operator!=(VListObj& /*other*/) { return ERR_NX_NOT_IMPL; }

NxOqlError::~NxOqlError() = default;

NxOqlError* NxOqlErrorList::Get(short i) {
  if (i < 0) return nullptr;
  return static_cast<NxOqlError*>(VList::Get(i, VLIST_FRONT));
}

NxOqlErrorMgr::~NxOqlErrorMgr() { Clear(); }

void NxOqlErrorMgr::AddError(int code) { Insert(new NxOqlError(code), VLIST_BACK); }

void NxOqlErrorMgr::AddError(int code, const NxString& text) {
  Insert(new NxOqlError(code, text), VLIST_BACK);
}

void NxOqlErrorMgr::AddError(const NxOqlError& error) {
  Insert(new NxOqlError(error), VLIST_BACK);
}

void NxOqlErrorMgr::Clear() { VList::Clear(1); }

const char* NxOqlErrorMgr::GetErrorMessage(int code) {
  if (const char* text = NxOqlStandardText(code)) return text;
  return NxError(nullptr, nullptr, code, 1);
}

// Codes 5 with text "a" and then 7 without text give "# 7 : " plus the standard text, then "# 5 :
// a" and "# 7 : ", so the newest code appears twice.
NxString& NxOqlErrorMgr::GetOqlErrMsg(NxString& out) const {
  if (last == nullptr) return out;
  const int newest = static_cast<const NxOqlError*>(last)->code;
  out << "# " << newest << " : " << GetErrorMessage(newest) << "\n";
  for (const VListObj* p = first; p != nullptr; p = p->next) {
    const auto* e = static_cast<const NxOqlError*>(p);
    out << "# " << static_cast<int>(e->code) << " : " << e->text << "\n";
  }
  return out;
}

NxString& NxOqlErrorMgr::GetOqlErrMsg(NxString& out, const NxString& where) const {
  // The same test as in the overload called below, made early so that an empty list does not get
  // the heading line alone.
  if (last == nullptr) return out;
  if (!where.IsEmpty()) {
    out << "An error occurres in function/method " << "\"" << where << "\"" << "\n";
  }
  return GetOqlErrMsg(out);
}

void NxOqlErrorMgr::PrintOn(NxOqlConsole& console) const {
  for (const VListObj* p = first; p != nullptr; p = p->next) {
    console << *static_cast<const NxOqlError*>(p);
    endl(console);
  }
}

NxOqlConsole& operator<<(NxOqlConsole& console, const NxOqlError& error) {
  console << static_cast<int>(error.code) << ":\"";
  console << error.text;
  return console << "\"";
}

NxOqlConsole& operator<<(NxOqlConsole& console, const NxOqlErrorMgr& errors) {
  errors.PrintOn(console);
  return console;
}
