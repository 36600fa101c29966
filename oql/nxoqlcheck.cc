// The type check of the OQL syntax tree: every new inner node is typed
// from its operands by the rule of its kind, and a failed rule reports a
// type error and types the node typeerror. Nothing is evaluated here.
#include <string>

#include "inc/nxerror.h"
#include "inc/nxinit.h"
#include "inc/nxoqlerr.h"
#include "inc/nxroot.h"
#include "inc/nxtypmgr.h"
#include "oql/nxoqltre.h"
#include "oql/nxoqltyp.h"
#include "oql/nxsymtab.h"
#include "oql/oqlerror.h"
#include "oql/oqlvalue.h"

namespace {

// Yields null when the node, its symbol or the type is missing. The rules below treat null as "no
// type", which is distinct from the unknown builtin: Eq rejects a null left side, while a test
// such as Eq(A, unknown) needs the builtin itself.
NxOqlType* TypeOf(const NxOqlTreeNode* n) {
  return n != nullptr && n->symbol != nullptr ? n->symbol->type : nullptr;
}

std::string NameOf(const NxOqlTreeNode* n) {
  return n != nullptr && n->symbol != nullptr && n->symbol->tag != nullptr ? n->symbol->tag : "";
}

// Writes through the node's symbol, so other nodes that share the symbol see the new type too. A
// null type is ignored and leaves the earlier type in place; a failed lookup can therefore not
// erase a type.
void SetType(NxOqlTreeNode* n, const NxOqlType* t) {
  if (n != nullptr && n->symbol != nullptr && t != nullptr) n->symbol->SetType(t);
}

// a ≡ b with a as the receiver; a missing type matches nothing.
bool Eq(const NxOqlType* a, const NxOqlType* b) { return a != nullptr && a->isEquivalent(b) != 0; }

bool IsCollection(const NxOqlType* t) { return t != nullptr && t->isCollection(); }

bool IsListOrArray(const NxOqlType* t) { return t != nullptr && (t->isList() || t->isArray()); }

bool IsSetOrBag(const NxOqlType* t) { return t != nullptr && (t->isSet() || t->isBag()); }

// Takes base type 0 of whatever it is given and does not test for a collection. Rules that need a
// real element type pair it with IsCollection, IsListOrArray or IsSetOrBag.
NxOqlType* ElementOf(const NxOqlType* t) { return t != nullptr ? t->GetBaseType(0) : nullptr; }

bool IsSelectWithWhere(int kind) {
  return kind == OQL_dsfw || kind == OQL_dsfwg || kind == OQL_sfw || kind == OQL_sfwg;
}

// These kinds reach CheckComparison from the default branch of CheckType. OQL_equal_ft is not
// listed: CheckComparison can produce it by rewriting kind, but a node passed to CheckType with
// that kind is typed unknown.
bool IsComparisonKind(int kind) {
  switch (kind) {
    case OQL_diff:
    case OQL_equal:
    case OQL_greater_equal:
    case OQL_greater_then:
    case OQL_less_equal:
    case OQL_like:
    case OQL_less_then:
    case OQL_not_like:
      return true;
    default:
      return false;
  }
}

constexpr char kQuote[] = "\"";

}  // namespace

// Returns the typeerror builtin so that a rule can report and return in one statement; it does not
// touch the operand nodes. With code 0 the text is the phrase for the kind plus detail, under
// ERR_OQL_TYPE_ERROR. Any other code supplies its own message and is reported as itself. The flags
// are set even when there is no error list, and a fatal flag already set stays set when a later
// error is not fatal.
NxOqlType* NxOqlTree::TypeError(int kind, const std::string& detail, bool fatal, int code) {
  if (fatalTypeError == 0 && fatal) fatalTypeError = 1;
  typeErrorSeen = 1;
  std::string message = "type error: ";
  if (code == 0) {
    message += NxOqlErrorPhrase(kind);
    message += detail;
    code = ERR_OQL_TYPE_ERROR;
  } else {
    message += NxOqlErrorMgr::GetErrorMessage(code);
    message += " ";
    message += detail;
  }
  if (errors != nullptr) errors->AddError(code, NxString(message.c_str()));
  return Builtin(OQL_T_TYPEERROR);
}

// The silent counterpart of TypeError: an operand is typed typeerror and the error is remembered,
// but no message is added and the fatal flag is left alone.
void NxOqlTree::MarkFailed(NxOqlTreeNode* node) {
  SetType(node, Builtin(OQL_T_TYPEERROR));
  typeErrorSeen = 1;
}

// The fourth operand takes part in no rule.
NxOqlType* NxOqlTree::CheckType(int& kind, NxOqlTreeNode* a, NxOqlTreeNode* b, NxOqlTreeNode* c,
                                NxOqlTreeNode* /*d*/) {
  // The operand types are read once, before any rule changes a node. A rule that calls SetType or
  // MarkFailed and then needs the new type must call TypeOf again, as the parameter list and the
  // query program do.
  NxOqlType* A = TypeOf(a);
  NxOqlType* B = TypeOf(b);
  NxOqlType* C = TypeOf(c);
  NxOqlType* const unknown = Builtin(OQL_T_UNKNOWN);
  NxOqlType* const typeError = Builtin(OQL_T_TYPEERROR);
  NxOqlType* const boolean = Builtin(OQL_T_NXBOOLEAN);
  NxOqlType* const integer = Builtin(OQL_T_INT);
  NxOqlType* const voidType = Builtin(OQL_T_VOID);
  NxOqlTypeSys* ts = typeSystem;
  // The two fallbacks differ in meaning: a missing operand type leaves the node unknown, so it may
  // still be resolved later, while a type that could not be built makes it typeerror. Neither adds
  // a message or sets an error flag.
  auto orUnknown = [&](NxOqlType* t) { return t != nullptr ? t : unknown; };
  auto orTypeError = [&](NxOqlType* t) { return t != nullptr ? t : typeError; };

  switch (kind) {
    case OQL_abs:
    case OQL_unary_minus:
    case OQL_unary_plus:
    case OQL_create_no_arg:
    case OQL_dereference:
    case OQL_id:
    case OQL_struct:
    case OQL_this:
      return orUnknown(A);

    case OQL_method_call:
      return orUnknown(B);

    // Neighbouring parameters must have equivalent types. For int and int the list is int; for int
    // and string, when these are not equivalent, b is marked failed and the re-read type makes the
    // whole list typeerror.
    case OQL_actual_parameters:
      if (a == nullptr) return TypeError(kind, "", false);
      if (b == nullptr) return orUnknown(A);
      if (!Eq(A, B)) MarkFailed(b);
      return orUnknown(TypeOf(b));

    case OQL_and:
    case OQL_or:
      if (Eq(A, boolean) && Eq(B, boolean)) return boolean;
      return TypeError(kind, ": operands must be of boolean type", true);

    case OQL_not:
      if (Eq(A, boolean)) return boolean;
      return TypeError(kind, ": boolean type argument expected", true);

    case OQL_array:
      // The null pointer carries no object; its static type selects the Make overload, here the
      // one that builds an array over A. The other Make calls work the same way.
      return orTypeError(ts->Make(static_cast<NxOqlArray*>(nullptr), A));
    case OQL_bag:
      return orTypeError(ts->Make(static_cast<NxOqlBag*>(nullptr), A));
    case OQL_list:
      return orTypeError(ts->Make(static_cast<NxOqlList*>(nullptr), A));
    case OQL_set:
      return orTypeError(ts->Make(static_cast<NxOqlSet*>(nullptr), A));
    // An empty literal has no element to take a type from, so its element type is void.
    case OQL_empty_array:
      return orTypeError(ts->Make(static_cast<NxOqlArray*>(nullptr), voidType));
    case OQL_empty_bag:
      return orTypeError(ts->Make(static_cast<NxOqlBag*>(nullptr), voidType));
    case OQL_empty_list:
      return orTypeError(ts->Make(static_cast<NxOqlList*>(nullptr), voidType));
    case OQL_empty_set:
      return orTypeError(ts->Make(static_cast<NxOqlSet*>(nullptr), voidType));
    case OQL_empty_query:
      return voidType;

    case OQL_arrayrange:
    case OQL_listrange:
      // Both bounds must be scalar and equivalent. Bounds of type T give an array of T or a list
      // of T, depending on the kind.
      if (A != nullptr && B != nullptr && A->isScalar() && B->isScalar() && Eq(A, B)) {
        if (kind == OQL_arrayrange) return orTypeError(ts->Make(static_cast<NxOqlArray*>(nullptr), A));
        return orTypeError(ts->Make(static_cast<NxOqlList*>(nullptr), A));
      }
      return TypeError(kind, ": operands must be of the same scalar type", false);

    case OQL_avg:
    case OQL_max:
    case OQL_min:
    // Two generic collection types are built just for the comparison, and each is the receiver of
    // Eq, so its own isEquivalent decides which argument types match. The result has the element
    // type: avg over a collection of int is typed int, not float.
    case OQL_sum: {
      const NxString word("collection");
      NxOqlType* ofInt = ts->Make(static_cast<NxOqlCollection*>(nullptr), integer, word);
      NxOqlType* ofFloat =
          ts->Make(static_cast<NxOqlCollection*>(nullptr), Builtin(OQL_T_FLOAT), word);
      if (Eq(ofInt, A)) return integer;
      if (Eq(ofFloat, A)) return Builtin(OQL_T_FLOAT);
      return TypeError(kind, ": collection<o_4b> or collection<o_float> as argument expected",
                       false);
    }

    case OQL_count:
      // An operand that has no type yet is not an error here: it is set to unknown and so is the
      // count. An operand that has a type must be a collection.
      if (a != nullptr && A == nullptr) {
        SetType(a, unknown);
        return unknown;
      }
      if (IsCollection(A)) return integer;
      return TypeError(kind, ": collection type argument expected", false);

    case OQL_element:
      if (IsCollection(A)) return orTypeError(ElementOf(A));
      return TypeError(kind, ": collection type argument expected", false);

    case OQL_first:
    case OQL_last:
      if (IsListOrArray(A)) return orTypeError(ElementOf(A));
      return TypeError(kind, ": list or array type argument expected", false);

    // Accepts a list and nothing else; an array or a bag is rejected. A list of T becomes a set of
    // T.
    case OQL_listoset:
    case OQL_distinct:
      if (A != nullptr && A->isList()) {
        if (ElementOf(A) == nullptr) return TypeError(kind, "", false);
        return orTypeError(ts->Make(static_cast<NxOqlSet*>(nullptr), ElementOf(A)));
      }
      return TypeError(kind, ": list type argument expected", false);

    case OQL_ith:
      if (IsListOrArray(A) && ElementOf(A) != nullptr && Eq(B, integer)) return ElementOf(A);
      return TypeError(kind, ": list or array type with integer index expected", false);

    case OQL_sublist:
      // A is returned as it is, so a sublist of an array stays an array and that of a list stays a
      // list.
      if (IsListOrArray(A) && Eq(B, integer) && Eq(C, integer)) return A;
      return TypeError(kind, ": list or array type with integer indices expected", false);

    // Removes one level of nesting, and the inner collection mostly decides the result. A list of
    // set<int> gives set<int>, and a list of array<int> gives array<int>. A set or bag of
    // list<int> gives set<int>, because the outer collection has no order to preserve.
    case OQL_flatten: {
      NxOqlType* E = ElementOf(A);
      if (!IsCollection(A) || !IsCollection(E)) {
        return TypeError(kind, ": collection<collection>T>> type argument expected", false);
      }
      if (IsSetOrBag(E)) return E;
      NxOqlType* inner = ElementOf(E);
      if (inner == nullptr) return TypeError(kind, "", false);
      if (IsListOrArray(A) && IsListOrArray(E)) {
        if (E->isList()) return orTypeError(ts->Make(static_cast<NxOqlList*>(nullptr), inner));
        return orTypeError(ts->Make(static_cast<NxOqlArray*>(nullptr), inner));
      }
      if (IsSetOrBag(A) && IsListOrArray(E)) {
        return orTypeError(ts->Make(static_cast<NxOqlSet*>(nullptr), inner));
      }
      return TypeError(kind, ": illegal types in argument list", false);
    }

    case OQL_except:
    case OQL_intersect:
    case OQL_union:
      // Element types must be equivalent. Two sets give a set, but one bag is enough to make the
      // result a bag: set<int> with bag<int> returns B.
      if (IsSetOrBag(A) && IsSetOrBag(B) && Eq(ElementOf(A), ElementOf(B))) {
        if (A->isSet() && B->isSet()) return A;
        return A->isBag() ? A : B;
      }
      return TypeError(kind, ": set or bag types expected as operands", false);

    case OQL_div:
    case OQL_minus:
    case OQL_mult:
    case OQL_plus:
      // No operand is promoted: the result is simply A, so both types must already be equivalent.
      // The failure is fatal, unlike that of mod below.
      if (A != nullptr && B != nullptr && A->isBasic() && B->isBasic() && A->isArithmetic() &&
          B->isArithmetic() && Eq(A, B)) {
        return A;
      }
      return TypeError(kind, ": operands of basic arithmetic type expected", true);

    case OQL_mod:
      if (A != nullptr && B != nullptr && A->isInteger() && B->isInteger() && Eq(A, B)) return A;
      return TypeError(kind, ": operands of integer type expected", false);

    case OQL_exists:
      // The presence of b tells the two forms apart: with b it is the quantifier with a boolean
      // condition, without b it is the test of a query result, which needs just a collection.
      if (b != nullptr) {
        if (IsCollection(A) && Eq(B, boolean)) return boolean;
        return TypeError(kind,
                         ": 'exists x in e1:e2'; e1 must be of collection type and e2 of boolean "
                         "type",
                         false);
      }
      if (IsCollection(A)) return boolean;
      return TypeError(kind, ": 'exists (query)'; query must have a collection as result", false);

    case OQL_forall:
      if (IsCollection(A) && Eq(B, boolean)) return boolean;
      return TypeError(kind,
                       ": 'for all x in e1:e2'; e1 must be of collection type and e2 of boolean "
                       "type",
                       false);

    // The name comes from a and the type from B; together they form a one-field tuple that
    // OQL_fields gathers into a struct. The label node a is given the type of its expression as
    // well.
    case OQL_field_decl: {
      NxOqlType* tuple =
          ts->Make(static_cast<NxOqlTuple*>(nullptr), B, NxString(NameOf(a).c_str()));
      SetType(a, B);
      return orTypeError(tuple);
    }

    case OQL_fields:
      if (a == nullptr) return TypeError(kind, "", false);
      // The struct grows from the last field to the first. For fields x, y the node for y creates
      // a struct holding y, then x is put in front, giving x, y. B is changed in place and
      // returned, so the nodes of one field list share a single struct type. Appending at the back
      // here would reverse the field order.
      if (b != nullptr) {
        if (A != nullptr && A->isTuple() && B != nullptr && B->isStruct()) {
          B->AddBaseType(A, VLIST_FRONT);
          return B;
        }
        MarkFailed(b);
        return orTypeError(B);
      }
      if (A != nullptr && A->isTuple()) {
        NxOqlStruct* s = ts->Make(static_cast<NxOqlStruct*>(nullptr));
        if (s == nullptr) return typeError;
        s->AddBaseType(A, VLIST_BACK);
        return s;
      }
      return TypeError(kind, ": tuple type expected", false);

    case OQL_from:
      if (a == nullptr) return TypeError(kind, "", false);
      if (b != nullptr) {
        if (!(Eq(A, voidType) && Eq(B, voidType))) MarkFailed(b);
        return voidType;
      }
      return orUnknown(A);

    case OQL_define:
      // The name must carry the unknown builtin, which shows that nothing has typed it yet. Giving
      // it the type of the query makes a second define of the same symbol fail.
      if (Eq(A, unknown)) {
        SetType(a, B);
        return voidType;
      }
      return TypeError(kind, ": identifier " + NameOf(a) + " is already typed", true);

    case OQL_define_extent:
      return CheckDefineExtent(kind, a, b, c);

    case OQL_cast:
      return CheckCast(kind, a, b);

    case OQL_create:
      // The operand types are tried first. Only when they do not fit is the name of a looked up as
      // a type known to the type manager, and in that case B is not checked.
      if (IsCollection(A) && IsCollection(B)) return A;
      if (A != nullptr && B != nullptr && A->isStruct() && B->isStruct() &&
          A->cast2NxOqlStruct()->isCompatibleTo(B)) {
        return A;
      }
      {
        NxString typeName(NameOf(a).c_str());
        NxOqlType* builtin = nullptr;
        if (CheckInTypeMgr(typeName, builtin) == 0 && builtin != nullptr) return builtin;
      }
      return TypeError(kind, ": operands must be of collection or struct type", false);

    case OQL_dsf:
    case OQL_dsfg:
    case OQL_dsfw:
    case OQL_dsfwg:
    case OQL_sf:
    case OQL_sfg:
    case OQL_sfw:
    case OQL_sfwg: {
      // A is the type of the projection and becomes the element type of the result, so it must be
      // known before anything is built on it.
      if (A == nullptr || Eq(A, unknown)) {
        return TypeError(kind, ": identifier " + NameOf(a) + " has unknown type", true);
      }
      if (IsSelectWithWhere(kind) && !Eq(C, boolean)) {
        return TypeError(kind, ": 'where'-clause must be of boolean type", false);
      }
      // Depends on the order of the kind constants: whatever lies from OQL_dsf to OQL_dsfwg counts
      // as distinct. A projection of type string gives set<string> for those kinds and bag<string>
      // for the others. A new kind placed inside that range would silently become distinct.
      const bool distinct = kind >= OQL_dsf && kind <= OQL_dsfwg;
      if (distinct) return orTypeError(ts->Make(static_cast<NxOqlSet*>(nullptr), A));
      return orTypeError(ts->Make(static_cast<NxOqlBag*>(nullptr), A));
    }

    case OQL_sort:
    case OQL_sortAsc:
    case OQL_sortDesc:
      return CheckSort(kind, a);

    case OQL_group:
      return TypeError(kind, ": GROUP BY clause is not supported yet", true);

    case OQL_having:
      return TypeError(kind, "", false);

    case OQL_in:
      return CheckIn(kind, a, b);

    case OQL_path_expr: {
      NxOqlType* member = nullptr;
      // A path continues through the element class of a collection, as
      // the path builder does.
      if (A != nullptr) member = A->GetPossBaseClassType()->FindMemberType(NxString(NameOf(b).c_str()));
      // An unknown member is recorded without a message. The type left on b lets a later rule,
      // such as CheckComparison, report the failure with more context.
      if (member == nullptr) member = typeError;
      SetType(b, member);
      if (member == typeError) typeErrorSeen = 1;
      return member;
    }

    case OQL_query_prog:
      if (b != nullptr) {
        // An error in the first operand spoils the whole program: the type of b is overwritten
        // with typeerror and the error becomes fatal, even if b itself checked correctly.
        if (Eq(A, typeError)) {
          SetType(b, typeError);
          if (fatalTypeError == 0) fatalTypeError = 1;
          typeErrorSeen = 1;
        }
        return orUnknown(TypeOf(b));
      }
      return orUnknown(A);

    case OQL_tuple_obj:
      if (A != nullptr && B != nullptr && A->isStruct() && B->isStruct() &&
          A->cast2NxOqlStruct()->isCompatibleTo(B)) {
        return A;
      }
      return TypeError(kind, ": operands must be of struct type", false);

    case OQL_projections:
      if (a == nullptr) {
        return TypeError(kind, ": comma separated projections not supported yet", true,
                         ERR_NX_NOT_IMPL);
      }
      if (b != nullptr) return TypeError(kind, "", false);
      // A single projection is turned into a plain identifier of unknown type, dropping any type
      // it had. That is the state in which CheckComparison looks up a member's type.
      a->kind = OQL_id;
      SetType(a, unknown);
      return unknown;

    case OQL_variable_decl:
      return CheckVariableDecl(kind, a, b);

    default:
      if (IsComparisonKind(kind)) return CheckComparison(kind, a, b, c);
      return unknown;
  }
}

// Node a names the target class and b is the expression. The cast may go up or down the hierarchy,
// since either class may be the superclass of the other, and the result is the target class.
NxOqlType* NxOqlTree::CheckCast(int kind, NxOqlTreeNode* a, NxOqlTreeNode* b) {
  NxOqlType* T = TypeOf(a);
  NxOqlType* B = TypeOf(b);
  // A class name may arrive as a path expression or without a type, so it is resolved by name
  // first. If the lookup does not give a class, T keeps its earlier value and the inheritance test
  // below decides.
  if (a != nullptr &&
      (a->kind == OQL_path_expr || T == nullptr || T == Builtin(OQL_T_UNKNOWN))) {
    NxOqlType* cls = nullptr;
    if (MakeClass(NameOf(a).c_str(), &cls, "ODMG30") != nullptr && cls != nullptr &&
        cls->isClass()) {
      SetType(a, cls);
      T = cls;
    }
  }
  if (T != nullptr && B != nullptr && (T->isSuperClassOf(B) || B->isSuperClassOf(T))) return T;
  const std::string className =
      T != nullptr && !T->kindName.IsEmpty() ? T->kindName.StrGet() : NameOf(a);
  const std::string other = B != nullptr ? B->kindName.StrGet() : "";
  return TypeError(kind,
                   ": class '" + className + " ' must be superclass or subclass of class '" +
                       other + "'",
                   true);
}

// Declares a as an extent of the class named by b; c optionally names the key passed to MakeClass,
// with "ODMG30" as the default. For class Person, a becomes bag<Person> and the statement itself
// is void. The class is resolved before a is checked, so b may be typed even when the declaration
// fails.
NxOqlType* NxOqlTree::CheckDefineExtent(int kind, NxOqlTreeNode* a, NxOqlTreeNode* b,
                                        NxOqlTreeNode* c) {
  NxOqlType* A = TypeOf(a);
  NxOqlType* T = TypeOf(b);
  NxOqlType* const unknown = Builtin(OQL_T_UNKNOWN);
  if (b != nullptr && (b->kind == OQL_path_expr || T == nullptr || T == unknown)) {
    const std::string key = c != nullptr ? NameOf(c) : std::string("ODMG30");
    NxOqlType* cls = nullptr;
    if (MakeClass(NameOf(b).c_str(), &cls, key.c_str()) != nullptr && cls != nullptr &&
        cls->isClass()) {
      SetType(b, cls);
      T = cls;
    }
  }
  if (!Eq(A, unknown)) {
    return TypeError(kind, ": identifier " + NameOf(a) + " is already typed", true);
  }
  if (T == nullptr || Eq(T, unknown)) {
    return TypeError(kind, ": identifier " + NameOf(b) + " has unknown type", true);
  }
  NxOqlType* bag = typeSystem->Make(static_cast<NxOqlBag*>(nullptr), T);
  if (bag == nullptr) return Builtin(OQL_T_TYPEERROR);
  SetType(a, bag);
  // CheckIn accepts a right operand only if this flag is set on its symbol, so the bag type alone
  // would not be enough.
  if (a != nullptr && a->symbol != nullptr) a->symbol->extentFlag = 1;
  return Builtin(OQL_T_VOID);
}

NxOqlType* NxOqlTree::CheckSort(int kind, NxOqlTreeNode* a) {
  NxOqlType* A = TypeOf(a);
  auto unresolved = [&](const NxOqlType* t) {
    return t == nullptr || t == Builtin(OQL_T_UNKNOWN) || t == Builtin(OQL_T_TYPEERROR);
  };
  // The key may be a bare member name without a type. GetNodeMemberType leaves its finding on the
  // node, so A is read again and its return value is not needed. After the next test both a and A
  // are known to be non-null.
  if (unresolved(A) && a != nullptr) {
    (void)GetNodeMemberType(a);
    A = TypeOf(a);
  }
  if (unresolved(A)) {
    return TypeError(kind, ": identifier '" + NameOf(a) + "' in ORDER BY clause is of an unknown type",
                     true);
  }
  // A sort key must be a basic value or a reference to a class; collections and structs are
  // refused.
  if (A->isBasic() || A->isClass()) {
    // A key takes its direction as its kind; the sort node over the first
    // key's direction node leaves it, so that the direction stays.
    if (kind != OQL_sort) a->kind = kind;
    return A;
  }
  return TypeError(kind,
                   ": identifier '" + NameOf(a) +
                       "' in ORDER BY clause must be of a basic or reference type (like string or "
                       "o_4b)",
                   true);
}

NxOqlType* NxOqlTree::CheckIn(int kind, NxOqlTreeNode* a, NxOqlTreeNode* b) {
  const std::string x = NameOf(a);
  const std::string e = NameOf(b);
  // The lookup runs before the types are read. A null b gives -1, and the short-circuit in the
  // next test then keeps b->symbol from being dereferenced.
  const int rc = b != nullptr ? CheckFindExtent(b) : -1;
  if (rc < 0 || b->symbol == nullptr || b->symbol->extentFlag == 0) {
    return TypeError(kind,
                     std::string(": the identifier ") + kQuote + e + kQuote +
                         " in membership testing expression " + kQuote + x + " in " + e + kQuote +
                         " must be an identifier for an extent; other collection types not "
                         "supported yet.",
                     true);
  }
  NxOqlType* A = TypeOf(a);
  NxOqlType* element = ElementOf(TypeOf(b));
  // The classes may be related in either direction: with an extent of type bag<Person>, a Person,
  // a subclass or a superclass is accepted on the left.
  if (A != nullptr && element != nullptr &&
      (A->isSuperClassOf(element) || element->isSuperClassOf(A))) {
    return Builtin(OQL_T_NXBOOLEAN);
  }
  // "not x in e" is grouped as "(not x) in e", which shows up here as a left operand of kind
  // OQL_not. This case is tested before the general message so that the user is told about the
  // parentheses.
  if (a != nullptr && a->kind == OQL_not) {
    return TypeError(kind,
                     std::string(": the operator ") + kQuote + "not" + kQuote +
                         " has higher precedence than operator " + kQuote + "in" + kQuote + ". " +
                         "Did you forget parenthesis in membership testing expression " + kQuote +
                         "in " + e + kQuote + "?",
                     true);
  }
  return TypeError(kind,
                   std::string(": the type of the identifier ") + kQuote + x + kQuote +
                       " in membership testing expression " + kQuote + x + " in " + e + kQuote +
                       " must be in the same inheritance graph as type " + kQuote + e + kQuote,
                   true);
}

NxOqlType* NxOqlTree::CheckVariableDecl(int kind, NxOqlTreeNode* a, NxOqlTreeNode* b) {
  // With two operands a is the variable and b its collection; with one operand a is the collection
  // and no variable is declared.
  NxOqlTreeNode* collection = b != nullptr ? b : a;
  NxOqlTreeNode* variable = b != nullptr ? a : nullptr;
  // A name of a class declares the variable of that class; only other
  // names must be extents.
  const NxOqlType* named = TypeOf(collection);
  const int rc = named != nullptr && named->isClass() ? 0 : CheckFindExtent(collection);
  if (rc < 0) {
    const std::string text = std::string(" ") + kQuote + NameOf(collection) + kQuote +
                             " extent could not be found";
    // A lost connection is reported under its own code and is fatal. Other lookup failures are not
    // fatal and leave three entries in the error list: the extent text, the original code and the
    // type error itself.
    if (rc == ERR_NXC_DISCONNECT) {
      if (errors != nullptr) errors->AddError(rc, NxString(text.c_str()));
      return TypeError(kind, "", true);
    }
    if (errors != nullptr) {
      errors->AddError(ERR_OQL_TYPE_ERROR, NxString(text.c_str()));
      errors->AddError(rc, NxString("original error"));
    }
    return TypeError(kind, "", false);
  }
  NxOqlType* T = TypeOf(collection);
  NxOqlType* E = ElementOf(T);
  // Separates a class from a collection. A variable over class Person is typed Person directly,
  // while one over bag<Person> takes the element type, which is also Person.
  const bool plain = T != nullptr && !T->isCollection() && T != Builtin(OQL_T_UNKNOWN);
  if (variable != nullptr) {
    if (plain) {
      SetType(variable, T);
    } else if (E != nullptr) {
      SetType(variable, E);
    }
  }
  // Binds the "*" of the projection. Without a variable the star symbol gets the element type.
  // With one, the star is removed from the table and its leaf shares the variable's symbol, so a
  // type set on either is seen by both. Once it is removed, later variables no longer find it, so
  // the first one keeps the star.
  if (symbolTable->FindSymbol("*", 0) != nullptr) {
    if (variable == nullptr) {
      NxSymbol* star = symbolTable->FindSymbol("*", 0);
      NxOqlType* t = plain ? T : E;
      if (t != nullptr) star->SetType(t);
    } else if (symbolTable->RemoveSymbol("*", 0) == 0 && starLeaf != nullptr) {
      starLeaf->symbol = variable->symbol;
    }
  }
  return T != nullptr ? T : Builtin(OQL_T_UNKNOWN);
}

// Turns a void literal into a null of type t. The type is set first and stays even if a later step
// gives up; the value and the OQL_create kind are added only when a null could be produced.
void NxOqlTree::MakeNullValue(NxOqlTreeNode* value, NxOqlType* t) {
  if (value == nullptr || value->symbol == nullptr || t == nullptr) return;
  value->symbol->SetType(t);
  char id = 0;
  if (NxOqlStaticTypes::ConvertOql2NxType(t, id) != 0) return;
  NxTypeMgr* tm = typeManager != nullptr ? typeManager : DefaultTypeMgr(nullptr);
  if (tm == nullptr) return;
  // The setting of pNIXO takes precedence; the tree's own flag counts only when there is no such
  // object.
  const bool oldNullValues =
      (pNIXO != nullptr ? pNIXO->UsesOldNullValues() : usesOldNullValues) != 0;
  void* null = nullptr;
  if (oldNullValues && t->isDateOrTime() && t->typeId != OQL_T_NXDATETIMEN &&
      t->typeId != OQL_T_NXTIMESPAN) {
    if (t->typeId == OQL_T_NXTIME) {
      const unsigned char bytes[3] = {99, 0, 0};
      // These bytes do not come from the type manager, so this branch returns before the shared
      // Delete at the end.
      value->symbol->SetValue(new NxOqlDirectValue(bytes, 3));
      value->kind = OQL_create;
      return;
    }
    null = tm->Create(id, 1);
    // Text and format are chosen by the same test and must stay paired: a date has no time part,
    // and the other types handled here do.
    NxString text(t->typeId == OQL_T_NXDATE ? "00/00/0000" : "00/00/0000 00:00:00");
    const char* format = t->typeId == OQL_T_NXDATE ? NxOqlType::GetDateFormatString()
                                                   : NxOqlType::GetDateTimeFormatString(0);
    if (null != nullptr) (void)tm->ScanFromNxString(id, null, text, format, 1);
  } else if (oldNullValues && t->typeId == OQL_T_NXREF) {
    null = tm->Create(id, 1);
    NxString text("(0:0-0#0, 0)");
    if (null != nullptr) (void)tm->ScanFromNxString(id, null, text, NxOqlType::GetRefFormatString(), 1);
  } else {
    null = tm->DefaultValue(id, 1, 1);
  }
  if (null == nullptr) return;
  // The type manager's object is deleted just below, so the value objects built here must not keep
  // a pointer to it. A string is passed as an NxString; other types are passed as raw bytes with
  // the length the manager reports.
  if (t->isString()) {
    value->symbol->SetValue(new NxOqlStringValue(*static_cast<NxString*>(null)));
  } else {
    value->symbol->SetValue(new NxOqlDirectValue(null, static_cast<int>(tm->MemLenGet(id, 1))));
  }
  tm->Delete(id, null, 1);
  value->kind = OQL_create;
}

NxOqlType* NxOqlTree::UnknownMember(int kind, const NxOqlTreeNode* member) {
  return TypeError(kind,
                   std::string(": member ") + kQuote + NameOf(member) + kQuote +
                       " is not known or type can not be determined or is not correct",
                   true);
}

// Decides which operand is the member and which the value, converts parameters and strings, then
// compares the types. The choice serves typing alone: the operands are not swapped in the tree, so
// "5 < x" keeps its meaning although x is the member. kind is a reference because a comparison
// parameter can replace the operator.
NxOqlType* NxOqlTree::CheckComparison(int& kind, NxOqlTreeNode* a, NxOqlTreeNode* b,
                                      NxOqlTreeNode* c) {
  NxOqlType* const unknown = Builtin(OQL_T_UNKNOWN);
  NxOqlType* const typeError = Builtin(OQL_T_TYPEERROR);
  auto unresolved = [&](const NxOqlType* t) { return t == unknown || t == typeError; };
  NxOqlTreeNode* member = nullptr;
  NxOqlTreeNode* value = nullptr;
  // If both sides are unresolved identifiers, the left one is taken as the member and the right
  // one is the value.
  if (a != nullptr && a->kind == OQL_id && unresolved(TypeOf(a))) {
    member = a;
    value = b;
  } else if (b != nullptr && b->kind == OQL_id && unresolved(TypeOf(b))) {
    member = b;
    value = a;
  }
  const bool chosen = member != nullptr;
  if (chosen) (void)GetNodeMemberType(member);
  // A result of -1 ends the check, and 1 asks for the string conversion to be tried; other results
  // go straight on. A failed conversion is blamed on the member if its type is still unresolved,
  // because that is the more useful message.
  const int params = CnvParams2StructTyp(a, b);
  if (params == -1) return TypeError(kind, ": format error", true);
  if (params == 1 && CnvNxString2StructTyp(a, b) != 0) {
    if (chosen && unresolved(TypeOf(member))) return UnknownMember(kind, member);
    return TypeError(kind, ": operands must be of the same basic types", true);
  }
  // Neither side needed a lookup. An identifier or path on the left is the member, otherwise the
  // right side is: in "5 = x.age" the member is b.
  if (!chosen) {
    if (a != nullptr && (a->kind == OQL_id || a->kind == OQL_path_expr)) {
      member = a;
      value = b;
    } else {
      member = b;
      value = a;
    }
  }
  // Read only now, because the member lookup and the conversions above may have changed the types.
  NxOqlType* M = TypeOf(member);
  NxOqlType* V = TypeOf(value);
  if (c != nullptr && c->kind == OQL_compare_params) {
    // Must come before the equivalence test, which depends on the final kind. For OQL_equal_ft a
    // member that is not basic is accepted without comparing it with the value.
    kind = c->CnvParam2CompOp(kind);
    if (kind == OQL_equal_ft && (M == nullptr || !M->isBasic())) return Builtin(OQL_T_NXBOOLEAN);
  }
  if (!NxOqlType::isEquivalentOrVoid(M, V, this, kind)) {
    if (M != nullptr && !unresolved(M)) {
      return TypeError(kind,
                       std::string(": member ") + kQuote + NameOf(member) + kQuote +
                           " is not of type " + kQuote + (V != nullptr ? V->name.StrGet() : "") +
                           kQuote,
                       true);
    }
    return UnknownMember(kind, member);
  }
  // From here M is dereferenced, which relies on isEquivalentOrVoid returning false for a null
  // member type. For a collection the null is made for its element type: a list<int> compared with
  // a void value gets an int null.
  NxOqlType* base = M->isCollection() && ElementOf(M) != nullptr ? ElementOf(M) : M;
  if (V != nullptr && V->isVoid() && !base->isClass()) MakeNullValue(value, base);
  // V still points to the type read earlier, so isVoid holds even if MakeNullValue has just
  // retyped the value node.
  if (V != nullptr && (V->isIdentity() || V->isVoid()) && (M->isClass() || M->isCollection())) {
    NxOqlTreeNode* target = member;
    // In a path the last son is the member itself, so the new type goes there and not on the path
    // node.
    if (member->SonCount() > 0) target = static_cast<NxOqlTreeNode*>(member->sons.last);
    // Saves the declared type before SetType overwrites it; done afterwards, it would save the
    // replacement.
    if (target->symbol != nullptr) target->symbol->SetOriType(target->symbol->type);
    if (V->isIdentity()) {
      SetType(target, V);
    } else if (M->isClass()) {
      // A class member compared with void becomes a reference comparison: both the member and the
      // null value are typed NXREF. The earlier MakeNullValue call skips class types, so the value
      // is set here.
      NxOqlType* ref = Builtin(OQL_T_NXREF);
      SetType(target, ref);
      MakeNullValue(value, ref);
    }
  }
  return Builtin(OQL_T_NXBOOLEAN);
}
