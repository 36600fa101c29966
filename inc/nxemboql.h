// Embedded OQL: NxEmbeddedOql holds an OQL text with numbered parameter
// markers ($1, $2, ...; every occurrence of $n receives the n-th
// parameter), takes the parameter values through operator<< as literals of
// the query language, and runs the text.
//
// An object lives through cycles: construction (the number of markers is
// counted in the template), parameters, a run (which gives the template
// back and counts anew), again parameters and a run. A pending error set by
// a parameter operator is never cleared: every later run returns it.
//
// A kernel query object: an extent runs it as its query or filter through
// GetQuery, which generates a plain kernel query from the text (the
// extent's class is the class of `this`); that query belongs to the object
// (its NxBasicQuery part) until the next substitution, run or destruction.
// Generating lasts for that one call: the object's own runs execute.
//
// Owns its type system, its error list and the objects of the last parse
// (tree, parser, analyser). Not thread-safe: one thread at a time uses an
// object.
#ifndef NX_INC_NXEMBOQL_H_
#define NX_INC_NXEMBOQL_H_

#include <vector>

#include "inc/nxexport.h"
#include "inc/nxobjid.h"
#include "inc/nxquery.h"
#include "inc/nxstring.h"
#include "sys/nxplatform.h"

class NxAllSet;
class NxBase;
class NxBasicContainer;
class NxBoolean;
class NxClassDict;
class NxCaseIString;
class NxDate;
class NxDateTime;
class NxDateTimeN;
class NxIString;
class NxInt64;
class NxObject;
class NxObjectSet;
class NxOnDemand;
class NxOnDemandSet;
class NxOqlAnalyser;
class NxOqlErrorMgr;
class NxOqlHandle;
class NxOqlParser;
class NxOqlTree;
class NxOqlTypeSys;
class NxSet;
class NxTime;
class NxTimeSpan;
class NxTypeMgr;
class d_Date;
class d_Interval;
class d_Time;
class d_Timestamp;

// The result form a run asks for.
enum NxOqlResultType : i32 {
  NxOQL_ONDEMAND_SET = 0,  // a set of on-demand references
  NxOQL_OBJECT_SET = 1,
  NxOQL_BASIC_CONTAINER = 2,
  NxOQL_NO_RESULT = 3,     // generate the kernel query only
};

class NX_EXPORT NxEmbeddedOql : public NxBasicQuery {
 public:
  NxEmbeddedOql(const NxString& text, NxBase* base);
  NxEmbeddedOql(const char* text, NxBase* base);
  explicit NxEmbeddedOql(NxBase* base);
  // Takes the source's template, counts and pending error, and its own link
  // to the source's database from the root.
  NxEmbeddedOql(const NxEmbeddedOql& other);
  NxEmbeddedOql& operator=(const NxEmbeddedOql&) = delete;
  ~NxEmbeddedOql() override;

  // Stores the base and the flag; with a base, takes its dictionary and
  // type manager, drops the objects of the last parse and makes a new
  // tree, parser and analyser (executing unless generateOnly).
  void Assign(NxBase* base, u16 generateOnly);
  // Destroys the generated kernel query, the parser, the tree and the
  // analyser.
  void DeleteParsObjs();

  // The query runs over this extent; its class is the class of `this`.
  void SetReceiver(NxAllSet* extent);
  // Results go into the container; targetClass is the class the query
  // runs over.
  void SetReceiver(NxBasicContainer* container, NxClassId elementClass, NxClassId targetClass);

  // Generates the kernel query of the text for objects of class cls (the
  // class of `this`) without running it; the query stays this object's.
  int GetQuery(NxQuery*& query, NxBase* base, const NxClassId& cls) override;
  // The kernel query a generating run made, while it is still the
  // analyser's; null otherwise.
  NxQuery* GetGeneratedQuery();
  NxEmbeddedOql* cast2NxEmbeddedOql() override { return this; }

  // Each runs the query and hands the result out when it is of the form
  // asked for (the caller then owns it): the run's result (0 or a
  // warning); a negative run result unchanged; ERR_EMBOQL_ILLEGAL_RESULT_TYPE
  // for a result of another form.
  // A basic value of type typeId copied into *value.
  int oql_execute(void* value, char& typeId);
  int oql_execute(NxSet*& set);
  // The query fills the container when one is given.
  int oql_execute(NxBasicContainer*& container);
  int oql_execute(NxOnDemandSet*& set);
  // An object set, or the extent itself when the query selects all of it.
  int oql_execute(NxObjectSet*& set);
  int oql_execute(NxOnDemand*& reference);
  int oql_execute(NxObject*& object);

  // Copies a basic value through the type manager's assignment for
  // typeId; ERR_EMBOQL_ILLEGAL_RESULT_TYPE when the type has none.
  int MapBaseType(void* dest, void* src, char typeId);

  // The number of markers: dollar signs outside double-quoted stretches.
  static int CountParams(const NxString& text);
  // Puts value in for every occurrence of marker n in the template (never
  // inside a value put in before); 0.
  int ReplaceParam(u16 n, const NxString& value);
  // The same for a string, put in as a quoted literal with every backslash
  // and double quote escaped by a backslash.
  int ReplaceStringParam(u16 n, const NxString& value);

  // One run. ERR_EMBOQL_PARAMETERS when the parameters given and the
  // markers to fill differ (nothing changes); the pending error; else the
  // first error the run recorded. The template and the counts are given
  // back afterwards.
  int RunQuery(NxOqlHandle*& handle, NxOqlResultType kind, NxBasicContainer* target);

  // Appends the composed message of the last run's errors; out unchanged
  // when there are none.
  NxString& GetOqlErrMsg(NxString& out) const;
  NxString& GetOqlErrMsg(NxString& out, const NxString& where) const;

  // The process-wide formats of the query language.
  static const char* GetDateFormatString();
  static int SetDateFormatString(const NxString& text);
  static void ResetDateFormatString();
  static const char* GetTimeFormatString();
  static int SetTimeFormatString(const NxString& text);
  static void ResetTimeFormatString();
  static const char* GetDateTimeFormatString();
  static int SetDateTimeFormatString(const NxString& text);
  static void ResetDateTimeFormatString();
  static const char* GetDateTimeNFormatString();
  static int SetDateTimeNFormatString(const NxString& text);
  static void ResetDateTimeNFormatString();
  static const char* GetTimeSpanFormatString();
  static int SetTimeSpanFormatString(const NxString& text);
  static void ResetTimeSpanFormatString();
  static const char* GetIntervalFormatString();
  static int SetIntervalFormatString(const NxString& text);
  static void ResetIntervalFormatString();

  // The parameter forms (operator<< below) put their text in through these.
  // Each acts only while markers are expected, counts one parameter and
  // fills the marker of that number.
  NxEmbeddedOql& PutText(const NxString& text);
  NxEmbeddedOql& PutString(const NxString& text);
  // Type name, ("...") around the value printed by the type manager with
  // the type id and format; without a type manager the pending error
  // becomes ERR_NX_NOT_ASSIGNED.
  NxEmbeddedOql& PutTyped(const char* typeName, char typeManagerId, const void* value,
                          const char* format);
  // Values that cannot be put in as text: the pending error becomes
  // ERR_NX_NOT_IMPL.
  NxEmbeddedOql& PutUnsupported();

  NxBase* base = nullptr;
  NxClassDict* dictionary = nullptr;
  NxAllSet* receiverExtent = nullptr;             // not owned
  NxBasicContainer* receiverContainer = nullptr;  // not owned
  NxClassId elementClassId;
  NxClassId targetClassId;
  NxOqlTypeSys* typeSystem = nullptr;  // owned
  NxOqlTree* tree = nullptr;           // owned; made anew after every substitution
  NxOqlParser* parser = nullptr;       // owned, likewise
  NxOqlAnalyser* analyser = nullptr;   // owned, likewise
  NxOqlErrorMgr* errors = nullptr;     // owned
  NxString currentText;   // the text with the parameters put in so far
  NxString templateText;  // the text as constructed
  i16 ownLink = 0;        // 1 when this object took its base link from the root
  u16 generateOnly = 0;
  i16 expectedParams = 0;  // markers still to be filled
  i16 givenParams = 0;     // parameters put in since construction or the last run
  i32 pendingError = 0;
  NxTypeMgr* typeManager = nullptr;  // the base's; null without a base

 private:
  // A stretch [start, end) of the current text that a parameter put in.
  struct Inserted {
    u16 start;
    u16 end;
  };
  void Init(const NxString& text, NxBase* b);
  void RestoreTemplate();
  // Destroys the parser, the tree and the analyser (not the held query).
  void DropParser();
  // The receiver's class name for the parser; empty when none.
  NxString ReceiverClassName() const;
  // Runs with the result form asked, then takes the handle's value with
  // take (which answers whether the handle held the form asked for); the
  // handle is released in every case.
  template <class Take>
  int Execute(NxOqlResultType kind, NxBasicContainer* target, Take take);
  // The inserted stretch that holds position pos, or null.
  const Inserted* InsertedAt(u16 pos) const;
  // Whether pos lies inside a double-quoted stretch of the template's text.
  bool InTemplateString(u16 pos) const;

  std::vector<Inserted> inserted_;  // in text order
};

NX_EXPORT NxEmbeddedOql& operator<<(NxEmbeddedOql& q, const NxString& value);
NX_EXPORT NxEmbeddedOql& operator<<(NxEmbeddedOql& q, const char* value);
NX_EXPORT NxEmbeddedOql& operator<<(NxEmbeddedOql& q, const d_Date& value);
NX_EXPORT NxEmbeddedOql& operator<<(NxEmbeddedOql& q, const d_Time& value);
NX_EXPORT NxEmbeddedOql& operator<<(NxEmbeddedOql& q, const d_Timestamp& value);
NX_EXPORT NxEmbeddedOql& operator<<(NxEmbeddedOql& q, const d_Interval& value);
NX_EXPORT NxEmbeddedOql& operator<<(NxEmbeddedOql& q, const NxDate& value);
NX_EXPORT NxEmbeddedOql& operator<<(NxEmbeddedOql& q, const NxTime& value);
NX_EXPORT NxEmbeddedOql& operator<<(NxEmbeddedOql& q, const NxDateTime& value);
NX_EXPORT NxEmbeddedOql& operator<<(NxEmbeddedOql& q, const NxDateTimeN& value);
NX_EXPORT NxEmbeddedOql& operator<<(NxEmbeddedOql& q, const NxTimeSpan& value);
NX_EXPORT NxEmbeddedOql& operator<<(NxEmbeddedOql& q, const NxBoolean& value);
NX_EXPORT NxEmbeddedOql& operator<<(NxEmbeddedOql& q, const NxInt64& value);
NX_EXPORT NxEmbeddedOql& operator<<(NxEmbeddedOql& q, const NxIString& value);
NX_EXPORT NxEmbeddedOql& operator<<(NxEmbeddedOql& q, const NxCaseIString& value);
NX_EXPORT NxEmbeddedOql& operator<<(NxEmbeddedOql& q, const NxObjId& value);
NX_EXPORT NxEmbeddedOql& operator<<(NxEmbeddedOql& q, const NxRef& value);
NX_EXPORT NxEmbeddedOql& operator<<(NxEmbeddedOql& q, double value);
NX_EXPORT NxEmbeddedOql& operator<<(NxEmbeddedOql& q, float value);
NX_EXPORT NxEmbeddedOql& operator<<(NxEmbeddedOql& q, long long value);
NX_EXPORT NxEmbeddedOql& operator<<(NxEmbeddedOql& q, unsigned long long value);
NX_EXPORT NxEmbeddedOql& operator<<(NxEmbeddedOql& q, int value);
NX_EXPORT NxEmbeddedOql& operator<<(NxEmbeddedOql& q, unsigned int value);
NX_EXPORT NxEmbeddedOql& operator<<(NxEmbeddedOql& q, short value);
NX_EXPORT NxEmbeddedOql& operator<<(NxEmbeddedOql& q, unsigned char value);
NX_EXPORT NxEmbeddedOql& operator<<(NxEmbeddedOql& q, char value);
NX_EXPORT NxEmbeddedOql& operator<<(NxEmbeddedOql& q, unsigned short value);
NX_EXPORT NxEmbeddedOql& operator<<(NxEmbeddedOql& q, NxObject*& value);
NX_EXPORT NxEmbeddedOql& operator<<(NxEmbeddedOql& q, NxOnDemand*& value);
NX_EXPORT NxEmbeddedOql& operator<<(NxEmbeddedOql& q, NxObjectSet*& value);
NX_EXPORT NxEmbeddedOql& operator<<(NxEmbeddedOql& q, NxOnDemandSet*& value);

// A value-like holder of one embedded query: copies copy the query (with
// its own link to the database); without a base there is none, parameters
// are ignored and every run answers ERR_NX_ILLEGAL_PARAMETER.
class NX_EXPORT OQL_Query {
 public:
  OQL_Query(NxBase* base, const NxString& text);
  // The receiver extent is set when given.
  OQL_Query(NxBase* base, const char* text, NxAllSet* receiver = nullptr);
  explicit OQL_Query(NxBase* base);
  OQL_Query(const OQL_Query& other);
  OQL_Query& operator=(const OQL_Query& other);
  ~OQL_Query();

  NxString& GetOqlErrMsg(NxString& out) const;
  NxString& GetOqlErrMsg(NxString& out, const NxString& where) const;

  NxEmbeddedOql* query = nullptr;  // owned; null without a base
};

template <class T>
OQL_Query& operator<<(OQL_Query& q, T&& value) {
  if (q.query != nullptr) *q.query << static_cast<T&&>(value);
  return q;
}

NX_EXPORT int oql_execute(OQL_Query& q, void* value, char& typeId);
NX_EXPORT int oql_execute(OQL_Query& q, NxSet*& set);
NX_EXPORT int oql_execute(OQL_Query& q, NxBasicContainer*& container);
NX_EXPORT int oql_execute(OQL_Query& q, NxOnDemandSet*& set);
NX_EXPORT int oql_execute(OQL_Query& q, NxObjectSet*& set);
NX_EXPORT int oql_execute(OQL_Query& q, NxOnDemand*& reference);
NX_EXPORT int oql_execute(OQL_Query& q, NxObject*& object);

// Reads the library's configuration keys from the root's configuration
// (nothing without one): the debug keys "oqlTree", "oqlPathExpressions",
// "oqlTypes" and "oqlQuery" of section "debug" add the bits 1, 2, 4 and 8
// to the process-wide debug level, which only ever gains bits; "oqlODMG12"
// is read while the process-wide flag is still unset (-1).
NX_EXPORT void ReadOqlConfiguration();
// The process-wide debug level and ODMG flag (-1 while unset).
NX_EXPORT int NxOqlDebugLevel();
NX_EXPORT int NxOqlODMG12();

#endif  // NX_INC_NXEMBOQL_H_
