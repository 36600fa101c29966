// The symbol table and its symbols.
#include "oql/nxsymtab.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "inc/nxassert.h"
#include "inc/nxoqlerr.h"
#include "oql/nxoqltyp.h"
#include "oql/oqlconsole.h"
#include "oql/oqlerror.h"
#include "oql/oqlhandle.h"
#include "oql/oqlvalue.h"

namespace {

// A null tag becomes an empty string, so a null result can only mean that memory ran out. strdup
// allocates with malloc, hence std::free and not delete for tags.
char* CopyTag(const char* tag) {
  return strdup(tag != nullptr ? tag : "");
}

// A symbol whose type is still null counts as no class.
bool IsClassSymbol(const NxSymbol* s) { return s->type != nullptr && s->type->isClass(); }

}  // namespace

NxSymbol::NxSymbol(const char* t, const NxOqlType* ty, const NxSymTab* owner, int sc)
    : tag(CopyTag(t)),
      type(const_cast<NxOqlType*>(ty)),
      scope(sc),
      table(const_cast<NxSymTab*>(owner)) {}

NxSymbol::~NxSymbol() {
  std::free(tag);
  delete value;
  delete queryHandle;
  derived.Clear(1);
}

void NxSymbol::SetTag(const char* newTag) {
  // The copy is made before the old tag is freed, so passing the symbol's own tag also works.
  char* copy = CopyTag(newTag);
  if (copy == nullptr) return;  // keeps the old tag
  std::free(tag);
  tag = copy;
}

void NxSymbol::SetType(const NxOqlType* newType) {
  if (newType == nullptr) NIXO_assert("type != 0", __FILE__, __LINE__);
  type = const_cast<NxOqlType*>(newType);
}

void NxSymbol::SetValue(NxOqlValue* v) {
  // Setting the same pointer again must do nothing, or the delete below would leave the symbol
  // holding a destroyed value.
  if (v == value) return;
  delete value;
  value = v;
}

void NxSymbol::SetQuery(const NxOqlHandle* handle) {
  // The symbol takes ownership despite the const parameter; the same handle again is left alone,
  // as in SetValue.
  if (handle == queryHandle) return;
  delete queryHandle;
  queryHandle = const_cast<NxOqlHandle*>(handle);
}

void NxSymbol::PrintOn(NxOqlConsole& console) const {
  console << scope << ": " << "\"" << (tag != nullptr ? tag : "") << "\"\t" << "\"";
  if (type != nullptr) console << type->name;
  endl(console);
}

NxSymTab::NxSymTab(const NxOqlTypeSys* typeSys, NxOqlErrorMgr* errorMgr)
    : typeSystem(const_cast<NxOqlTypeSys*>(typeSys)), errors(errorMgr) {}

NxSymTab::~NxSymTab() { Clear(); }

int NxSymTab::Hash(const char* tag) {
  int h = 0;
  for (const char* p = tag; p != nullptr && *p != 0; ++p) {
    const int c = static_cast<signed char>(*p);
    // The mask keeps 14 bits, which stops the doubling from overflowing and clears the sign a
    // negative byte brings in, so the remainder lies in 0..1008. For "ab": 97, then 194 ^ 98 =
    // 160, chain 160.
    h = ((2 * h) ^ c) & 0x3FFF;
  }
  return h % kChains;
}

int NxSymTab::Chain(const char* tag, int scope) {
  const int h = Hash(tag);
  if (scope == 0) return h;
  // The scope spreads the equal names of path steps over the chains.
  return static_cast<int>((static_cast<u32>(h) + static_cast<u32>(scope)) % kChains);
}

NxSymbol* NxSymTab::InstallSymbol(const char* tag, const NxOqlType* type, int scope,
                                  u16 alwaysNew) {
  const int index = Chain(tag, scope);
  if (!alwaysNew) {
    // A symbol found here keeps its own type; the type passed in is ignored.
    if (NxSymbol* found = SearchSymbol(index, tag, scope)) return found;
  }
  auto* s = new (std::nothrow) NxSymbol(tag, type, this, scope);
  // A symbol without a tag must not enter a chain, because the searches hand the tag to strcmp
  // unchecked.
  if (s == nullptr || s->tag == nullptr) {
    delete s;
    if (errors != nullptr) {
      errors->AddError(ERR_OQL_FATAL, "could not allocate new symboltable entry");
    }
    return nullptr;
  }
  // Inserting at the head lets a symbol made with alwaysNew hide older ones of the same tag and
  // scope, while the order list below grows at its tail.
  s->bucketNext = buckets[index];
  buckets[index] = s;
  if (last != nullptr) {
    last->orderNext = s;
  } else {
    first = s;
  }
  last = s;
  ++symbolCount;
  return s;
}

NxSymbol* NxSymTab::SearchSymbol(int index, const char* tag, int scope) const {
  if (index < 0 || index >= kChains || tag == nullptr) return nullptr;
  for (NxSymbol* s = buckets[index]; s != nullptr; s = s->bucketNext) {
    // Different tags and scopes can share a chain, so both are compared.
    if (s->scope == scope && std::strcmp(s->tag, tag) == 0) return s;
  }
  return nullptr;
}

NxSymbol* NxSymTab::FindSymbol(const char* tag, int scope) const {
  return SearchSymbol(Chain(tag, scope), tag, scope);
}

// Takes out the newest of several equals, after which lookups find the next older one. The symbol
// is destroyed, so pointers to it held elsewhere, such as another symbol's sourceSymbol, must not
// be used afterwards.
int NxSymTab::RemoveSymbol(const char* tag, int scope) {
  const int index = Chain(tag, scope);
  NxSymbol* before = nullptr;
  NxSymbol* s = buckets[index];
  while (s != nullptr && !(s->scope == scope && tag != nullptr && std::strcmp(s->tag, tag) == 0)) {
    before = s;
    s = s->bucketNext;
  }
  if (s == nullptr) {
    if (errors != nullptr) {
      NxString text("removing symbol ");
      text << (tag != nullptr ? tag : "") << " from symboltable";
      errors->AddError(ERR_OQL_SYMBOLTABLE, text);
    }
    return ERR_OQL_SYMBOLTABLE;
  }
  if (before != nullptr) {
    before->bucketNext = s->bucketNext;
  } else {
    buckets[index] = s->bucketNext;
  }
  NxSymbol* previous = nullptr;
  // The order list is singly linked, so finding the predecessor takes a walk from the first
  // symbol.
  for (NxSymbol* p = first; p != nullptr && p != s; p = p->orderNext) previous = p;
  if (previous != nullptr) {
    previous->orderNext = s->orderNext;
  } else {
    first = s->orderNext;
  }
  // When the tail goes, its predecessor becomes the tail, or null if the table is now empty; the
  // next InstallSymbol appends through this pointer.
  if (last == s) last = previous;
  --symbolCount;
  delete s;
  return 0;
}

void NxSymTab::Clear() {
  NxSymbol* s = first;
  while (s != nullptr) {
    // The link is read before the delete destroys it.
    NxSymbol* following = s->orderNext;
    delete s;
    s = following;
  }
  // The chains still point at the destroyed symbols and must be emptied before the table is used
  // again.
  for (NxSymbol*& chain : buckets) chain = nullptr;
  first = last = nullptr;
  symbolCount = 0;
  scopeCounter = 0;
}

int NxSymTab::CountSymbolIsClass(NxSymbol* /*unused*/) const {
  int n = 0;
  for (const NxSymbol* s = first; s != nullptr; s = s->orderNext) n += IsClassSymbol(s) ? 1 : 0;
  return n;
}

NxSymbol* NxSymTab::GetSymbolIsClass(NxSymbol* after) const {
  // To visit all class symbols, start with null and pass each result back in until null comes out;
  // passing that null again would restart from the first.
  NxSymbol* s = after != nullptr ? after->orderNext : first;
  while (s != nullptr && !IsClassSymbol(s)) s = s->orderNext;
  return s;
}

void NxSymTab::PrintOn(NxOqlConsole& console) const {
  console << "\nsymboltable\n" << "-----------\n" << "scope tag\ttype\n" << "--------------------";
  endl(console);
  for (const NxSymbol* s = first; s != nullptr; s = s->orderNext) s->PrintOn(console);
}
