// NxEmbeddedOql: construction, parameter substitution and the run's frame.
#include "inc/nxemboql.h"

#include <atomic>
#include <cstdio>
#include <string>

#include "inc/nxallset.h"
#include "inc/nxbase.h"
#include "inc/nxbasiccontainer.h"
#include "inc/nxboolean.h"
#include "inc/nxcistr.h"
#include "inc/nxconfig.h"
#include "inc/nxdate.h"
#include "inc/nxdatime.h"
#include "inc/nxerror.h"
#include "inc/nxint64.h"
#include "inc/nxistr.h"
#include "inc/nxodmgdate.h"
#include "inc/nxoqlerr.h"
#include "inc/nxroot.h"
#include "inc/nxmetatype.h"
#include "inc/nxondemandset.h"
#include "inc/nxset.h"
#include "inc/nxtypmgr.h"
#include "oql/nxanalyser.h"
#include "oql/nxoqltre.h"
#include "oql/nxoqltyp.h"
#include "oql/oqlerror.h"
#include "oql/oqlhandle.h"
#include "oql/oqlparser.h"
#include "oql/oqlrun.h"

namespace {

// A parameter in a query text is this character followed by its number, as in $1. CountParams
// ignores a marker between two kQuote characters.
constexpr char kMarker = '$';
constexpr char kQuote = '"';
constexpr char kBackslash = '\\';
// The open mode of the link a copy takes to its source's database.
constexpr NxOpenMode kCopyOpenMode = 2;

// Character i of a text as a code unit: the byte of an 8-bit code set, the
// 16-bit unit above. The markers and quotes are ASCII in every code set.
u16 Unit(const NxString& s, u16 i) {
  // The cast to u8 comes before widening: where char is signed, the byte 0xE4 would otherwise
  // become the unit 0xFFE4. The index counts characters, so in a wider code set the buffer is read
  // as 16-bit units.
  if (GetCSSize(s.GetCodeSet()) == 1) return static_cast<u8>(s.StrGet()[i]);
  return reinterpret_cast<const u16*>(s.StrGet())[i];
}

bool IsDigit(u16 c) { return c >= '0' && c <= '9'; }

// The value text with a backslash before every backslash and double quote,
// between double quotes.
NxString QuotedLiteral(const NxString& value) {
  // Runs from the last character to the first, so that an inserted backslash shifts only
  // characters already handled and is never escaped itself. The text a"b becomes a\"b and is
  // returned as "a\"b"; an empty value skips the loop and gives "".
  NxString escaped(value);
  for (int i = static_cast<int>(escaped.Len()) - 1; i >= 0; --i) {
    const u16 c = Unit(escaped, static_cast<u16>(i));
    if (c == kBackslash || c == kQuote) escaped.Insert(NxString("\\"), static_cast<u16>(i));
  }
  NxString quoted("\"");
  quoted += escaped;
  quoted += NxString("\"");
  return quoted;
}

// The process-wide settings of the library; the bits of the debug level are
// only ever added.
std::atomic<int> g_debugLevel{0};
// -1 means not read yet. ReadOqlConfiguration replaces it once with the configured value, and
// later calls leave it alone.
std::atomic<int> g_odmg12{-1};

}  // namespace

// ---------------------------------------------------------------------------
// Construction.

NxEmbeddedOql::NxEmbeddedOql(const NxString& text, NxBase* b) { Init(text, b); }

// A null text counts as an empty query text.
NxEmbeddedOql::NxEmbeddedOql(const char* text, NxBase* b) {
  Init(NxString(text != nullptr ? text : ""), b);
}

// Without a database the object only generates queries; GetQuery supplies the base later.
NxEmbeddedOql::NxEmbeddedOql(NxBase* b) { Init(NxString(), b); }

NxEmbeddedOql::NxEmbeddedOql(const NxEmbeddedOql& other)
    : NxBasicQuery(),
      currentText(other.templateText),
      templateText(other.templateText),
      expectedParams(other.expectedParams),
      givenParams(other.givenParams),
      pendingError(other.pendingError) {
  // The copy opens a link of its own to the same server and database instead of sharing the
  // source's pointer. ownLink records this, so that only a link opened here is given back in the
  // destructor. If the link can't be opened, the copy is left without a base.
  NxBase* linked = nullptr;
  if (other.base != nullptr && pNIXO != nullptr &&
      pNIXO->GetBase(other.base->GetServer(), other.base->GetDbName(), linked, kCopyOpenMode,
                     nullptr) > 0) {
    ownLink = 1;
  } else {
    linked = nullptr;
  }
  typeSystem = new NxOqlTypeSys();
  errors = new NxOqlErrorMgr();
  Assign(linked, other.generateOnly);
}

void NxEmbeddedOql::Init(const NxString& text, NxBase* b) {
  currentText = text;
  templateText = text;
  typeSystem = new NxOqlTypeSys();
  errors = new NxOqlErrorMgr();
  // With no base there is nothing to run against, so the object starts in generating mode. Assign
  // then returns early and creates neither tree, parser nor analyser.
  Assign(b, b == nullptr ? 1 : 0);
  expectedParams = static_cast<i16>(CountParams(text));
}

NxEmbeddedOql::~NxEmbeddedOql() {
  // The order matters: parser, tree and analyser were built on the error list, the type system and
  // the base, so they go first. The link to the database is given back last, and only when this
  // object opened it.
  DeleteParsObjs();
  if (errors != nullptr) errors->Clear();
  delete errors;
  delete typeSystem;
  if (ownLink && base != nullptr && pNIXO != nullptr) (void)pNIXO->UngetBase(base);
}

void NxEmbeddedOql::Assign(NxBase* b, u16 generate) {
  base = b;
  base_ = b;
  generateOnly = generate;
  // Without a base, dictionary and type manager are not set here and no parse objects are built.
  // PutTyped and MapBaseType therefore test the type manager before using it.
  if (base == nullptr) return;
  dictionary = base->GetDictionary();
  // Until database handles carry their own type manager, a base is served
  // by the process's default manager, which works on the current table.
  typeManager = DefaultTypeMgr(nullptr);
  // Objects built for an earlier base or mode are dropped before new ones take their place, and a
  // held generated query goes with them.
  DeleteParsObjs();
  // The tree has to exist first, since parser and analyser are both constructed on it. All three
  // share the one type system and error list of this object.
  tree = new NxOqlTree(base, typeSystem, errors);
  parser = new NxOqlParser(tree, typeSystem, errors);
  // The last argument is the opposite of generate: 1 lets the analyser execute its queries, 0
  // makes it leave the query in runQuery for RunQuery to collect.
  analyser = new NxOqlAnalyser(base, tree, typeSystem, errors, generate == 0 ? 1 : 0);
}

// Kept in two steps because GetQuery must drop the parser side while the generated query it hands
// out stays alive.
void NxEmbeddedOql::DeleteParsObjs() {
  DestroyQuery();
  DropParser();
}

void NxEmbeddedOql::DropParser() {
  // The analyser's creator goes first: its lists name symbols of the tree.
  delete analyser;
  analyser = nullptr;
  // The parser is reset and deleted while its tree still exists; the tree goes last. Nulling the
  // three pointers tells RunQuery to build them again.
  if (parser != nullptr) parser->Reset();
  delete parser;
  parser = nullptr;
  delete tree;
  tree = nullptr;
}

// The extent is borrowed: the destructor does not free it, so it must stay alive for as long as
// queries are run on it.
void NxEmbeddedOql::SetReceiver(NxAllSet* extent) { receiverExtent = extent; }

void NxEmbeddedOql::SetReceiver(NxBasicContainer* container, NxClassId elementClass,
                                NxClassId targetClass) {
  // The container is borrowed like the extent. The target class gives the parser its receiver
  // class name and also goes to the analyser with the container.
  receiverContainer = container;
  elementClassId = elementClass;
  targetClassId = targetClass;
}

// ---------------------------------------------------------------------------
// Parameter markers.

int NxEmbeddedOql::CountParams(const NxString& text) {
  // Counts marker characters, not distinct numbers: a = $1 or b = $1 gives 2. ReplaceParam
  // corrects the total when one value fills several markers.
  int markers = 0;
  bool inString = false;
  for (u16 i = 0; i < text.Len(); ++i) {
    const u16 c = Unit(text, i);
    if (c == kQuote) {
      inString = !inString;
    } else if (!inString && c == kMarker) {
      ++markers;
    }
  }
  return markers;
}

// Ranges are half-open: a value of three characters put in at 4 covers 4 to 6 and is stored as {4,
// 7}. The returned pointer holds only until inserted_ changes.
const NxEmbeddedOql::Inserted* NxEmbeddedOql::InsertedAt(u16 pos) const {
  for (const Inserted& r : inserted_) {
    if (pos >= r.start && pos < r.end) return &r;
  }
  return nullptr;
}

// The quotes of the values put in do not count: they are the values' own.
bool NxEmbeddedOql::InTemplateString(u16 pos) const {
  bool inString = false;
  for (u16 i = 0; i < pos; ++i) {
    if (const Inserted* r = InsertedAt(i)) {
      // Jumps to the last character of the value; the loop's increment then lands on the first
      // character of the template text after it.
      i = static_cast<u16>(r->end - 1);
      continue;
    }
    if (Unit(currentText, i) == kQuote) inString = !inString;
  }
  return inString;
}

// The markers are searched in the template's own text only: a value put in
// is data, and a marker inside it (a string "$2 off") is never replaced.
int NxEmbeddedOql::ReplaceParam(u16 n, const NxString& value) {
  // With n = 1 and the value 7, the text a = $1 and b = $12 matches at position 4 and becomes a =
  // 7 and b = $12, with {4, 5} recorded as inserted. The search goes on at 5. At the second marker
  // $1 matches again, but the digit 2 after it shows another parameter, so it stays.
  NxString marker;
  marker << kMarker << static_cast<int>(n);
  const u16 markerLen = marker.Len();
  int replaced = 0;
  // For a = $1 or b = $1 one value makes this 2, so expectedParams drops from 2 to 1 and matches
  // the single parameter given.
  int counted = 0;  // replacements of markers that CountParams counted
  u16 pos = 0;
  while (currentText.Len() >= markerLen && pos <= currentText.Len() - markerLen) {
    if (const Inserted* r = InsertedAt(pos)) {
      pos = r->end;
      continue;
    }
    bool match = true;
    for (u16 k = 0; k < markerLen && match; ++k) {
      // Every character of the marker has to come from the template, so a marker can't be pieced
      // together from template text and the edge of a value.
      match = InsertedAt(static_cast<u16>(pos + k)) == nullptr &&
              Unit(currentText, static_cast<u16>(pos + k)) == Unit(marker, k);
    }
    if (!match) {
      ++pos;
      continue;
    }
    const u16 after = static_cast<u16>(pos + markerLen);
    // A digit counts only if it is template text: when the neighbouring characters come from a
    // value already put in, they do not lengthen this marker's number.
    if (after < currentText.Len() && InsertedAt(after) == nullptr &&
        IsDigit(Unit(currentText, after))) {
      pos = after;  // $1 inside $12
      continue;
    }
    // Has to be asked before the text is cut, while the recorded ranges still fit it. A marker
    // within a string literal is replaced as well, but CountParams never counted it.
    if (!InTemplateString(pos)) ++counted;
    currentText.Cut(pos, static_cast<short>(markerLen));
    const u16 before = currentText.Len();
    currentText.Insert(value, pos);
    // The length is measured on the text itself, so the recorded range covers exactly what the
    // insertion added.
    const u16 valueLen = static_cast<u16>(currentText.Len() - before);
    const int shift = static_cast<int>(valueLen) - static_cast<int>(markerLen);
    // inserted_ stays sorted by start. Values before pos keep their ranges; those behind it move
    // by shift, for example by 3 when a value of five characters replaces the two of $1.
    auto at = inserted_.begin();
    while (at != inserted_.end() && at->start < pos) ++at;
    for (auto it = at; it != inserted_.end(); ++it) {
      it->start = static_cast<u16>(it->start + shift);
      it->end = static_cast<u16>(it->end + shift);
    }
    // An empty value leaves no characters to protect, so it gets no range.
    if (valueLen > 0) inserted_.insert(at, Inserted{pos, static_cast<u16>(pos + valueLen)});
    pos = static_cast<u16>(pos + valueLen);
    ++replaced;
  }
  if (replaced == 0) {
    --givenParams;  // the parameter counts as not given
    return 0;
  }
  // CountParams counted every occurrence outside string literals.
  if (counted > 1) expectedParams = static_cast<i16>(expectedParams - (counted - 1));
  // Parser, tree, analyser and any held query belong to the text before this substitution.
  // RunQuery builds new ones when it finds them gone.
  DeleteParsObjs();
  return 0;
}

int NxEmbeddedOql::ReplaceStringParam(u16 n, const NxString& value) {
  return ReplaceParam(n, QuotedLiteral(value));
}

void NxEmbeddedOql::RestoreTemplate() {
  // The text, the ranges and both counts must go back together: the ranges describe positions in
  // the filled text, and ReplaceParam may have lowered expectedParams.
  currentText = templateText;
  inserted_.clear();
  givenParams = 0;
  expectedParams = static_cast<i16>(CountParams(templateText));
}

NxEmbeddedOql& NxEmbeddedOql::PutText(const NxString& text) {
  // A value given to a query without markers is dropped without an error.
  if (expectedParams == 0) return *this;
  // Parameters are numbered by the order in which they are given: the first call fills $1, the
  // second $2. ReplaceParam takes the step back when the text holds no such marker.
  ++givenParams;
  (void)ReplaceParam(static_cast<u16>(givenParams), text);
  return *this;
}

NxEmbeddedOql& NxEmbeddedOql::PutString(const NxString& text) {
  // The quotes come with the value, so the template writes name = $1 and not name = "$1". The
  // value O"K gives name = "O\"K".
  if (expectedParams == 0) return *this;
  ++givenParams;
  (void)ReplaceStringParam(static_cast<u16>(givenParams), text);
  return *this;
}

// The printed value goes in as a string literal: its quotes and backslashes
// are escaped like those of a string parameter, so that no value can end
// the literal and change the query around it.
NxEmbeddedOql& NxEmbeddedOql::PutTyped(const char* typeName, char typeManagerId,
                                       const void* value, const char* format) {
  if (typeManager == nullptr) {
    pendingError = ERR_NX_NOT_ASSIGNED;
    // The parameter still counts as given. RunQuery compares the counts first, so without this it
    // would answer ERR_EMBOQL_PARAMETERS and hide the real reason in pendingError.
    if (expectedParams != 0) ++givenParams;
    return *this;
  }
  if (expectedParams == 0) return *this;
  NxString printed;
  typeManager->PrintToNxString(typeManagerId, printed, const_cast<void*>(value), format, 1);
  // The marker is replaced by the type name with the printed value as its quoted argument, in the
  // form NxDate("..."). PutText is used at the end because the quotes are already in place.
  NxString typed(typeName);
  typed << "(";
  typed += QuotedLiteral(printed);
  typed << ")";
  return PutText(typed);
}

NxEmbeddedOql& NxEmbeddedOql::PutUnsupported() {
  if (expectedParams == 0) return *this;
  // Counted as given, so that the run reports ERR_NX_NOT_IMPL and not a wrong number of
  // parameters.
  ++givenParams;
  pendingError = ERR_NX_NOT_IMPL;
  return *this;
}

// ---------------------------------------------------------------------------
// The run.

NxString NxEmbeddedOql::ReceiverClassName() const {
  NxMetaType* desc = nullptr;
  // A class id counts as set when either its number or its version is not 0.
  const bool target = targetClassId.classNumber != 0 || targetClassId.version != 0;
  if (receiverExtent != nullptr) {
    if (dictionary->Get(&desc, receiverExtent->GetDescId()) < 0) desc = nullptr;
  } else if (receiverContainer != nullptr || target) {
    // For a container the class comes from the target class the caller gave, whereas an extent
    // supplies its own description id. A failed lookup, like no receiver, ends in an empty name.
    if (dictionary->Get(&desc, static_cast<unsigned>(targetClassId.classNumber)) < 0) {
      desc = nullptr;
    }
  }
  return desc != nullptr ? desc->GetTypeName() : NxString();
}

int NxEmbeddedOql::RunQuery(NxOqlHandle*& handle, NxOqlResultType kind,
                            NxBasicContainer* target) {
  handle = nullptr;
  // This return comes before RestoreTemplate, so the values already put in are kept and the caller
  // can add the missing ones and run again.
  if (givenParams != expectedParams) return ERR_EMBOQL_PARAMETERS;
  if (pendingError != 0) return pendingError;
  // Cleared at the start and not at the end, so that GetOqlErrMsg can still report on this run
  // after it has returned.
  errors->Clear();
  int rc = NxOqlCheckOpen(base, dictionary, errors);
  if (base != nullptr) {
    // The usual case after a substitution or after GetQuery, both of which drop these objects.
    if (parser == nullptr || analyser == nullptr || tree == nullptr) {
      DeleteParsObjs();
      Assign(base, generateOnly);
    }
    // When no value was put in since the last run, the same parser, tree and analyser serve again,
    // so what that run left in them is cleared first.
    typeSystem->DestructTypes();
    analyser->Reset();
    ReadOqlConfiguration();
    NxOqlRunConsole console(tree);
    if (rc == 0) {
      // Held in a local because the parser gets a pointer into its characters, which must stay
      // valid for the whole parse.
      const NxString receiver = ReceiverClassName();
      rc = NxOqlParseText(parser, tree, typeSystem, errors, currentText, receiver.StrGet());
    } else if (errors->count > 0) {
      // When the database check fails, the first recorded error replaces its return code, being
      // the more exact cause.
      rc = errors->Get(0)->code;
    }
    if (rc == 0) {
      analyser->AssignOqlTree(tree);
      analyser->SetResultType(kind);
      const bool targetClass = targetClassId.classNumber != 0 || targetClassId.version != 0;
      // With a target the result goes into the caller's container. The extent passed on may be
      // null here, when a target was given without any receiver.
      if (target != nullptr || receiverExtent != nullptr) {
        rc = receiverContainer != nullptr
                 ? analyser->Run(handle, receiverContainer, targetClassId, target)
                 : analyser->Run(handle, receiverExtent, target);
      } else if (receiverContainer != nullptr || targetClass) {
        rc = analyser->Run(handle, receiverContainer, targetClassId, target);
      } else {
        rc = analyser->Run(handle, static_cast<NxMetaType*>(nullptr));
      }
      // A generated query is this object's from here on: the next
      // generating run, substitution or the destructor frees it.
      if (generateOnly != 0 && analyser->runQuery != nullptr) {
        // An earlier held query is released before its pointer is overwritten. Clearing the
        // analyser's pointer afterwards leaves this object as the single owner.
        DestroyQuery();
        heldQuery_ = analyser->runQuery;
        analyser->runQuery = nullptr;
      }
    }
  }
  // Reached by failed runs too: once a run gets past the parameter checks, its values are gone and
  // the next run needs all of them again.
  RestoreTemplate();
  return rc;
}

NxQuery* NxEmbeddedOql::GetGeneratedQuery() {
  // Null for an object that executes its queries, and also after a substitution, which drops the
  // analyser together with the held query.
  return generateOnly != 0 && analyser != nullptr ? heldQuery_ : nullptr;
}

// Generating lasts for this call only: afterwards the object runs its
// queries again, with an analyser that executes.
int NxEmbeddedOql::GetQuery(NxQuery*& query, NxBase* b, const NxClassId& cls) {
  query = nullptr;
  const u16 wasGenerating = generateOnly;
  // Builds a generating analyser on the given base, replacing the previous parse objects and any
  // query still held from before.
  Assign(b, 1);
  targetClassId = cls;
  NxOqlHandle* handle = nullptr;
  int rc = RunQuery(handle, NxOQL_NO_RESULT, nullptr);
  delete handle;
  if (rc >= 0) {
    // The caller gets a pointer to the held query without owning it. A run that succeeds but
    // leaves no query is reported as ERR_OQL_QUERY_NOT_FOUND.
    query = GetGeneratedQuery();
    if (query == nullptr) rc = ERR_OQL_QUERY_NOT_FOUND;
  }
  if (wasGenerating == 0 && base != nullptr) {
    // Only the parser side is dropped, since the query just handed out must survive. The missing
    // parser makes the next RunQuery call Assign with generateOnly 0, which builds an executing
    // analyser and releases that query.
    generateOnly = 0;
    DropParser();
  }
  return rc;
}

int NxEmbeddedOql::MapBaseType(void* dest, void* src, char typeId) {
  // A missing type manager and a type without an assignment function get the same answer, and dest
  // is left untouched.
  NxTypeAssignmentFunc assign =
      typeManager != nullptr ? typeManager->AssignmentPtrGet(typeId) : nullptr;
  if (assign == nullptr) return ERR_EMBOQL_ILLEGAL_RESULT_TYPE;
  assign(dest, src, 1, 1);
  return 0;
}

// Shared frame of the typed oql_execute overloads. take looks at the handle and returns true when
// it stored the value for the caller. It returns false and sets answer to 0 when the value is
// already where the caller wants it; with answer untouched the result kind is refused.
template <class Take>
int NxEmbeddedOql::Execute(NxOqlResultType kind, NxBasicContainer* target, Take take) {
  NxOqlHandle* handle = nullptr;
  const int rc = RunQuery(handle, kind, target);
  if (rc < 0) {
    delete handle;
    return rc;
  }
  // If the query yields a set while the caller asked for one object, take returns false, this code
  // is answered and the value goes with its handle. On success rc itself is returned, so a
  // positive code from the run still reaches the caller.
  int answer = ERR_EMBOQL_ILLEGAL_RESULT_TYPE;
  if (take(handle, answer) && handle != nullptr) {
    // The value is the caller's now.
    handle->UnsetAssociation();
    handle->DeleteThis(0);
    answer = rc;
  } else if (answer == 0) {
    answer = rc;  // the value went where the caller asked
  }
  delete handle;
  return answer;
}

// The value is copied into the caller's variable, so the handle keeps its own and is deleted in
// every case. typeId is only read: the result must have exactly this type, with no conversion
// between number types.
int NxEmbeddedOql::oql_execute(void* value, char& typeId) {
  NxOqlHandle* handle = nullptr;
  const int rc = RunQuery(handle, NxOQL_ONDEMAND_SET, nullptr);
  int answer = rc;
  if (rc >= 0) {
    answer = ERR_EMBOQL_ILLEGAL_RESULT_TYPE;
    if (handle != nullptr && handle->isBaseType() != 0 &&
        handle->GetTypeId() == static_cast<u8>(typeId) && handle->GetVoidPtr() != nullptr) {
      answer = MapBaseType(value, handle->GetVoidPtr(), typeId);
    }
  }
  delete handle;
  return answer;
}

int NxEmbeddedOql::oql_execute(NxSet*& set) {
  return Execute(NxOQL_ONDEMAND_SET, nullptr, [&](NxOqlHandle* h, int&) {
    // take runs only after a successful run: a failed one leaves set as it was, while a result of
    // another kind sets it to null.
    set = h != nullptr && h->isNxSet() != 0 ? h->cast2NxSet() : nullptr;
    return set != nullptr;
  });
}

int NxEmbeddedOql::oql_execute(NxBasicContainer*& container) {
  // Remembered before the run because a non-null container is the target the query fills. A null
  // one asks for a container made by the query, which then becomes the caller's.
  NxBasicContainer* given = container;
  return Execute(NxOQL_BASIC_CONTAINER, given, [&](NxOqlHandle* h, int& answer) {
    NxBasicContainer* held =
        h != nullptr && h->isNxBasicContainer() != 0 ? h->cast2NxBasicContainer() : nullptr;
    // A container that lives inside an object made from its description
    // is that object's: the caller could not free it, so it is not handed
    // out alone.
    if (held != nullptr && static_cast<NxOqlBasicContainerHandle*>(h)->instance != nullptr) {
      held = nullptr;
    }
    if (held != nullptr) {
      container = held;
      return true;
    }
    if (given != nullptr) answer = 0;  // the query filled the caller's container
    return false;
  });
}

int NxEmbeddedOql::oql_execute(NxOnDemandSet*& set) {
  return Execute(NxOQL_ONDEMAND_SET, nullptr, [&](NxOqlHandle* h, int&) {
    set = h != nullptr && h->isNxOnDemandSet() != 0 ? h->cast2NxOnDemandSet() : nullptr;
    return set != nullptr;
  });
}

int NxEmbeddedOql::oql_execute(NxObjectSet*& set) {
  return Execute(NxOQL_OBJECT_SET, nullptr, [&](NxOqlHandle* h, int&) {
    // An all-set is accepted too and is handed out as an object set.
    set = h == nullptr               ? nullptr
          : h->isNxObjectSet() != 0 ? h->cast2NxObjectSet()
          : h->isNxAllSet() != 0    ? h->cast2NxAllSet()
                                    : nullptr;
    return set != nullptr;
  });
}

int NxEmbeddedOql::oql_execute(NxOnDemand*& reference) {
  return Execute(NxOQL_ONDEMAND_SET, nullptr, [&](NxOqlHandle* h, int&) {
    reference = h != nullptr && h->isNxOnDemand() != 0 ? h->cast2NxOnDemand() : nullptr;
    return reference != nullptr;
  });
}

int NxEmbeddedOql::oql_execute(NxObject*& object) {
  return Execute(NxOQL_ONDEMAND_SET, nullptr, [&](NxOqlHandle* h, int&) {
    object = h != nullptr && h->isNxObject() != 0 ? h->cast2NxObject() : nullptr;
    return object != nullptr;
  });
}

NxString& NxEmbeddedOql::GetOqlErrMsg(NxString& out) const {
  return errors != nullptr ? errors->GetOqlErrMsg(out) : out;
}

NxString& NxEmbeddedOql::GetOqlErrMsg(NxString& out, const NxString& where) const {
  return errors != nullptr ? errors->GetOqlErrMsg(out, where) : out;
}

// ---------------------------------------------------------------------------
// Formats.

const char* NxEmbeddedOql::GetDateFormatString() { return NxOqlType::GetDateFormatString(); }
// The formats belong to NxOqlType and not to one query object. The typed << operators print with
// them, so a change affects the parameters put in afterwards, in other query objects as well.
int NxEmbeddedOql::SetDateFormatString(const NxString& text) {
  return NxOqlType::SetDateFormatString(text);
}
void NxEmbeddedOql::ResetDateFormatString() { NxOqlType::ResetDateFormatString(); }
const char* NxEmbeddedOql::GetTimeFormatString() { return NxOqlType::GetTimeFormatString(); }
int NxEmbeddedOql::SetTimeFormatString(const NxString& text) {
  return NxOqlType::SetTimeFormatString(text);
}
void NxEmbeddedOql::ResetTimeFormatString() { NxOqlType::ResetTimeFormatString(); }
const char* NxEmbeddedOql::GetDateTimeFormatString() {
  return NxOqlType::GetDateTimeFormatString(0);
}
int NxEmbeddedOql::SetDateTimeFormatString(const NxString& text) {
  return NxOqlType::SetDateTimeFormatString(text, 0);
}
void NxEmbeddedOql::ResetDateTimeFormatString() { NxOqlType::ResetDateTimeFormatString(0); }
const char* NxEmbeddedOql::GetDateTimeNFormatString() {
  return NxOqlType::GetDateTimeNFormatString(0);
}
int NxEmbeddedOql::SetDateTimeNFormatString(const NxString& text) {
  return NxOqlType::SetDateTimeNFormatString(text, 0);
}
void NxEmbeddedOql::ResetDateTimeNFormatString() { NxOqlType::ResetDateTimeNFormatString(0); }
const char* NxEmbeddedOql::GetTimeSpanFormatString() {
  return NxOqlType::GetTimeSpanFormatString(0);
}
int NxEmbeddedOql::SetTimeSpanFormatString(const NxString& text) {
  return NxOqlType::SetTimeSpanFormatString(text, 0);
}
void NxEmbeddedOql::ResetTimeSpanFormatString() { NxOqlType::ResetTimeSpanFormatString(0); }
const char* NxEmbeddedOql::GetIntervalFormatString() {
  return NxOqlType::GetIntervalFormatString();
}
int NxEmbeddedOql::SetIntervalFormatString(const NxString& text) {
  return NxOqlType::SetIntervalFormatString(text);
}
void NxEmbeddedOql::ResetIntervalFormatString() { NxOqlType::ResetIntervalFormatString(); }

// ---------------------------------------------------------------------------
// Parameter operators.

NxEmbeddedOql& operator<<(NxEmbeddedOql& q, const NxString& value) { return q.PutString(value); }

NxEmbeddedOql& operator<<(NxEmbeddedOql& q, const char* value) {
  // A null pointer goes in as the empty literal "".
  return q.PutString(NxString(value != nullptr ? value : ""));
}

// The type code has to match the value's real type, because PutTyped passes the value on as an
// untyped pointer. The date and time operators print with the format in force at this moment.
NxEmbeddedOql& operator<<(NxEmbeddedOql& q, const d_Date& value) {
  return q.PutTyped("d_Date", D_DATE_T, &value, NxOqlType::GetDateFormatString());
}

NxEmbeddedOql& operator<<(NxEmbeddedOql& q, const d_Time& value) {
  return q.PutTyped("d_Time", D_TIME_T, &value, NxOqlType::GetTimeFormatString());
}

NxEmbeddedOql& operator<<(NxEmbeddedOql& q, const d_Timestamp& value) {
  return q.PutTyped("d_Timestamp", D_TIMESTAMP_T, &value, NxOqlType::GetDateTimeFormatString(0));
}

NxEmbeddedOql& operator<<(NxEmbeddedOql& q, const d_Interval& value) {
  return q.PutTyped("d_Interval", D_INTERVAL_T, &value, NxOqlType::GetIntervalFormatString());
}

NxEmbeddedOql& operator<<(NxEmbeddedOql& q, const NxDate& value) {
  return q.PutTyped("NxDate", NxDATE_T, &value, NxOqlType::GetDateFormatString());
}

NxEmbeddedOql& operator<<(NxEmbeddedOql& q, const NxTime& value) {
  return q.PutTyped("NxTime", NxTIME_T, &value, NxOqlType::GetTimeFormatString());
}

NxEmbeddedOql& operator<<(NxEmbeddedOql& q, const NxDateTime& value) {
  return q.PutTyped("NxDateTime", NxDATIME_T, &value, NxOqlType::GetDateTimeFormatString(0));
}

NxEmbeddedOql& operator<<(NxEmbeddedOql& q, const NxDateTimeN& value) {
  return q.PutTyped("NxDateTimeN", NxDATIME_N_T, &value, NxOqlType::GetDateTimeNFormatString(0));
}

NxEmbeddedOql& operator<<(NxEmbeddedOql& q, const NxTimeSpan& value) {
  return q.PutTyped("NxTimeSpan", NxTIMESPAN_T, &value, NxOqlType::GetTimeSpanFormatString(0));
}

NxEmbeddedOql& operator<<(NxEmbeddedOql& q, const NxBoolean& value) {
  return q.PutTyped("NxBoolean", NxBOOLEAN_T, &value, nullptr);
}

NxEmbeddedOql& operator<<(NxEmbeddedOql& q, const NxInt64& value) {
  return q.PutTyped("NxInt64", NxINT64_T, &value, nullptr);
}

NxEmbeddedOql& operator<<(NxEmbeddedOql& q, const NxIString& value) {
  return q.PutTyped("NxIString", NxISTRING_T, &value, nullptr);
}

NxEmbeddedOql& operator<<(NxEmbeddedOql& q, const NxCaseIString& value) {
  return q.PutTyped("NxCaseIString", NxCASEISTRING_T, &value, nullptr);
}

NxEmbeddedOql& operator<<(NxEmbeddedOql& q, const NxObjId& value) {
  return q.PutTyped("NxObjId", NxOBJID_T, &value, nullptr);
}

NxEmbeddedOql& operator<<(NxEmbeddedOql& q, const NxRef& value) {
  return q.PutTyped("NxRef", NxREF_T, &value, nullptr);
}

NxEmbeddedOql& operator<<(NxEmbeddedOql& q, double value) {
  char text[64];
  // The # flag keeps the decimal point and the trailing zeros, so 2.0 goes in as 2.00000000000000
  // and can't be read as an integer. 64 characters are ample for 15 digits, sign and exponent.
  std::snprintf(text, sizeof(text), "%#.15g", value);
  return q.PutText(NxString(text));
}

NxEmbeddedOql& operator<<(NxEmbeddedOql& q, float value) {
  // Widening shows the float's real value: 0.1f goes in as 0.100000001490116, which may matter in
  // comparisons for equality.
  return q << static_cast<double>(value);
}

// Integers go in as bare digits, without quotes or a type name.
NxEmbeddedOql& operator<<(NxEmbeddedOql& q, long long value) { return q.PutText(NxString(value)); }

NxEmbeddedOql& operator<<(NxEmbeddedOql& q, unsigned long long value) {
  return q.PutText(NxString(value));
}

NxEmbeddedOql& operator<<(NxEmbeddedOql& q, int value) { return q.PutText(NxString(value)); }

NxEmbeddedOql& operator<<(NxEmbeddedOql& q, unsigned int value) {
  return q.PutText(NxString(value));
}

NxEmbeddedOql& operator<<(NxEmbeddedOql& q, short value) {
  return q.PutText(NxString(static_cast<int>(value)));
}

NxEmbeddedOql& operator<<(NxEmbeddedOql& q, unsigned char value) {
  // An unsigned char is treated as a small number: 65 goes in as the digits 65.
  return q.PutText(NxString(static_cast<int>(value)));
}

NxEmbeddedOql& operator<<(NxEmbeddedOql& q, char value) { return q.PutText(NxString(value)); }

NxEmbeddedOql& operator<<(NxEmbeddedOql& q, unsigned short value) {
  return q.PutText(NxString(value));
}

// The operator has to return the query for chaining, so the refusal is stored and comes out as the
// result of the next run.
NxEmbeddedOql& operator<<(NxEmbeddedOql& q, NxObject*& /*value*/) { return q.PutUnsupported(); }

NxEmbeddedOql& operator<<(NxEmbeddedOql& q, NxOnDemand*& /*value*/) { return q.PutUnsupported(); }

NxEmbeddedOql& operator<<(NxEmbeddedOql& q, NxObjectSet*& /*value*/) {
  return q.PutUnsupported();
}

NxEmbeddedOql& operator<<(NxEmbeddedOql& q, NxOnDemandSet*& /*value*/) {
  return q.PutUnsupported();
}

// ---------------------------------------------------------------------------
// Configuration.

void ReadOqlConfiguration() {
  // Without a configuration both settings stay as they are, and NxOqlODMG12 can still answer -1.
  if (pNIXO == nullptr || pNIXO->config == nullptr) return;
  NxConfig* config = pNIXO->config;
  const std::string debug[] = {"debug", ""};
  struct DebugKey {
    const char* key;
    int bit;
  };
  // Each key adds its own bit: oqlTree and oqlQuery together give 1 + 8 = 9. A key that is absent
  // or 0 clears nothing, so a bit set by an earlier run stays.
  static const DebugKey kDebugKeys[] = {
      {"oqlTree", 1}, {"oqlPathExpressions", 2}, {"oqlTypes", 4}, {"oqlQuery", 8}};
  for (const DebugKey& k : kDebugKeys) {
    int value = 0;
    if (config->Get(std::string(k.key), value, debug) == 0 && value != 0) {
      g_debugLevel.fetch_or(k.bit, std::memory_order_relaxed);
    }
  }
  // An absent key is stored as 0 and not left at -1, so the setting counts as read from then on.
  if (g_odmg12.load(std::memory_order_relaxed) == -1) {
    unsigned short value = 0;
    if (config->Get(std::string("oqlODMG12"), value, nullptr) != 0) value = 0;
    int unset = -1;
    // If two threads get here together, the first store wins and the other exchange fails, so the
    // process never sees the value change once it is set. unset is a variable because a failed
    // exchange writes the value it found into it.
    g_odmg12.compare_exchange_strong(unset, value, std::memory_order_relaxed);
  }
}

int NxOqlDebugLevel() { return g_debugLevel.load(std::memory_order_relaxed); }

int NxOqlODMG12() { return g_odmg12.load(std::memory_order_relaxed); }

// ---------------------------------------------------------------------------
// OQL_Query.

OQL_Query::OQL_Query(NxBase* b, const NxString& text)
    : query(b != nullptr ? new NxEmbeddedOql(text, b) : nullptr) {}

// With a null base no inner query is made. The object can still be used, but each oql_execute on
// it answers ERR_NX_ILLEGAL_PARAMETER.
OQL_Query::OQL_Query(NxBase* b, const char* text, NxAllSet* receiver)
    : query(b != nullptr ? new NxEmbeddedOql(text, b) : nullptr) {
  if (query != nullptr && receiver != nullptr) query->SetReceiver(receiver);
}

OQL_Query::OQL_Query(NxBase* b) : query(b != nullptr ? new NxEmbeddedOql(b) : nullptr) {}

// Copies the inner query instead of sharing it, because each OQL_Query deletes its own.
OQL_Query::OQL_Query(const OQL_Query& other)
    : query(other.query != nullptr ? new NxEmbeddedOql(*other.query) : nullptr) {}

OQL_Query& OQL_Query::operator=(const OQL_Query& other) {
  // Needed because the old query is deleted before the other one is copied; on self-assignment the
  // source would already be gone.
  if (this == &other) return *this;
  delete query;
  query = other.query != nullptr ? new NxEmbeddedOql(*other.query) : nullptr;
  return *this;
}

OQL_Query::~OQL_Query() { delete query; }

NxString& OQL_Query::GetOqlErrMsg(NxString& out) const {
  return query != nullptr ? query->GetOqlErrMsg(out) : out;
}

NxString& OQL_Query::GetOqlErrMsg(NxString& out, const NxString& where) const {
  return query != nullptr ? query->GetOqlErrMsg(out, where) : out;
}

int oql_execute(OQL_Query& q, void* value, char& typeId) {
  return q.query != nullptr ? q.query->oql_execute(value, typeId) : ERR_NX_ILLEGAL_PARAMETER;
}
int oql_execute(OQL_Query& q, NxSet*& set) {
  return q.query != nullptr ? q.query->oql_execute(set) : ERR_NX_ILLEGAL_PARAMETER;
}
int oql_execute(OQL_Query& q, NxBasicContainer*& container) {
  return q.query != nullptr ? q.query->oql_execute(container) : ERR_NX_ILLEGAL_PARAMETER;
}
int oql_execute(OQL_Query& q, NxOnDemandSet*& set) {
  return q.query != nullptr ? q.query->oql_execute(set) : ERR_NX_ILLEGAL_PARAMETER;
}
int oql_execute(OQL_Query& q, NxObjectSet*& set) {
  return q.query != nullptr ? q.query->oql_execute(set) : ERR_NX_ILLEGAL_PARAMETER;
}
int oql_execute(OQL_Query& q, NxOnDemand*& reference) {
  return q.query != nullptr ? q.query->oql_execute(reference) : ERR_NX_ILLEGAL_PARAMETER;
}
int oql_execute(OQL_Query& q, NxObject*& object) {
  return q.query != nullptr ? q.query->oql_execute(object) : ERR_NX_ILLEGAL_PARAMETER;
}
