// The OQL syntax tree: nodes, the node builder of the grammar, path
// expressions, casts, extents and printing.
#include "oql/nxoqltre.h"

#include <cctype>
#include <cstring>
#include <new>
#include <string>

#include "inc/nxassert.h"
#include "inc/nxbase.h"
#include "inc/nxerror.h"
#include "inc/nxmetatype.h"
#include "inc/nxoqlerr.h"
#include "inc/nxtypmgr.h"
#include "oql/nxoqltyp.h"
#include "oql/nxsymtab.h"
#include "oql/oqlconsole.h"
#include "oql/oqlconst.h"
#include "oql/oqlerror.h"

namespace {

bool IsOneOf(int k, std::initializer_list<int> kinds) {
  for (int i : kinds) {
    if (i == k) return true;
  }
  return false;
}

bool IsGroupHavingSortKind(int k) {
  return IsOneOf(k, {OQL_group_having_sort, OQL_group_having, OQL_group, OQL_having,
                     OQL_having_sort, OQL_sort, OQL_sortAsc, OQL_sortDesc});
}

// The ranges rely on the order of the node kinds: the kinds from OQL_dsf to OQL_dsfwg and from
// OQL_sf to OQL_sfwg must stay contiguous, with no other kind between them.
bool IsSelectKind(int k) {
  return (k >= OQL_dsf && k <= OQL_dsfwg) || (k >= OQL_sf && k <= OQL_sfwg);
}

// Gives an empty text in place of null, because callers build a std::string from the result, which
// must not be given a null pointer.
const char* Tag(const NxOqlTreeNode* node) {
  return node != nullptr && node->symbol != nullptr && node->symbol->tag != nullptr
             ? node->symbol->tag
             : "";
}

// The option words of comparisons and their bits.
struct OptionWord {
  const char* word;
  i16 bit;
};
constexpr i16 kIgnoreWildcards = 0x10;
constexpr OptionWord kOptionWords[] = {
    {"CI", 0x20},  {"IC", 0x20},  {"IGNORECASE", 0x20},        {"CASEINSENSITIVE", 0x20},
    {"IW", 0x10},  {"IGNOREWILDCARDS", 0x10},                  {"IS", 0x80},
    {"IGNOREWHITESPACE", 0x80},   {"ID", 0x40},                {"IGNOREDIACRITICS", 0x40},
    {"IY", 0x200}, {"IGNORESYMBOLS", 0x200},                   {"EM", 0x100},
};

}  // namespace

const char* NxOqlTreeNodeName(int kind) { return NxOqlNodeText(kind, 0); }

const char* NxOqlErrorPhrase(int kind) { return NxOqlNodeText(kind, 1); }

// ---------------------------------------------------------------------------
// Nodes.

// The sons are the node table's; the list is left as it is.
NxOqlTreeNode::~NxOqlTreeNode() = default;

void NxOqlTreeNode::Delete(u8 self, u8 recursive) {
  while (sons.first != nullptr) {
    auto* son = static_cast<NxOqlTreeNode*>(sons.first);
    sons.Remove(son);
    son->parent = nullptr;
    if (recursive) son->Delete(1, 1);
  }
  if (self) delete this;
}

// Mirrors the operator for swapped operands and does not negate it: a >= b becomes b <= a. Kinds
// that are not listed stay as they are.
int NxOqlTreeNode::TurnCompOp(int& k) {
  switch (k) {
    case OQL_greater_equal: k = OQL_less_equal; break;
    case OQL_less_equal: k = OQL_greater_equal; break;
    case OQL_greater_then: k = OQL_less_then; break;
    case OQL_less_then: k = OQL_greater_then; break;
    default: break;
  }
  return k;
}

int NxOqlTreeNode::MustTurn(int k) {
  return IsOneOf(k, {OQL_avg, OQL_count, OQL_element, OQL_exists, OQL_first, OQL_flatten,
                     OQL_forall, OQL_id, OQL_last, OQL_max, OQL_min, OQL_path_expr, OQL_struct,
                     OQL_sum, OQL_this})
             ? 1
             : 0;
}

int NxOqlTreeNode::IsSelect() const {
  return IsOneOf(kind, {OQL_dsfg, OQL_dsfw, OQL_dsfwg, OQL_sf, OQL_sfg, OQL_sfw, OQL_sfwg}) ? 1 : 0;
}

int NxOqlTreeNode::IsGroupHavingSort() const {
  return IsOneOf(kind, {OQL_group_having_sort, OQL_group_having, OQL_group, OQL_having,
                        OQL_having_sort, OQL_sort, OQL_sortAsc, OQL_sortDesc})
             ? 1
             : 0;
}

// Reads a list of comparison options, nested to the left: with two sons, the first holds the
// earlier words and the second the newest. CI followed by IY gives 0x20 in the inner node; the
// outer one adds 0x200 and takes over the inner bits, 0x220 in all. Unknown words add no bit. A
// full-text word changes the operator to OQL_equal_ft and ends the work at once.
int NxOqlTreeNode::CnvParam2CompOp(int k) {
  NxOqlTreeNode* firstSon = Son(0);
  NxOqlTreeNode* word = firstSon;
  if (SonCount() == 2) {
    k = firstSon->CnvParam2CompOp(k);
    word = Son(1);
  }
  if (k == OQL_equal_ft) return k;
  std::string upper = Tag(word);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (upper == "FT" || upper == "FULLTEXT") return OQL_equal_ft;
  for (const OptionWord& o : kOptionWords) {
    if (upper != o.word) continue;
    // LIKE depends on its wildcards, so the option to ignore them is dropped there. The break
    // skips this bit, while the options of the first son are still taken over below.
    if (o.bit == kIgnoreWildcards && (k == OQL_like || k == OQL_not_like)) break;
    options = static_cast<i16>(options | o.bit);
    break;
  }
  if (firstSon != nullptr) options = static_cast<i16>(options | firstSon->options);
  return k;
}

// ---------------------------------------------------------------------------
// The tree.

NxOqlTree::NxOqlTree(const NxBase* base, const NxOqlTypeSys* ts, NxOqlErrorMgr* errorMgr)
    : symbolTable(nullptr), typeSystem(const_cast<NxOqlTypeSys*>(ts)), errors(errorMgr) {
  if (ts == nullptr || errorMgr == nullptr) {
    NIXO_assert("typeSystem && errors", __FILE__, __LINE__);
  }
  symbolTable = new NxSymTab(ts, errorMgr);
  if (base != nullptr) {
    dictionary = base->GetDictionary();
    // Until database handles carry their own type manager, a base is
    // served by the process's default manager.
    typeManager = DefaultTypeMgr(nullptr);
  }
  receiverType = Builtin(OQL_T_UNKNOWN);
}

NxOqlTree::~NxOqlTree() {
  // The flat loop frees each node once, because nodes do not delete their sons. A new node must
  // therefore be entered with AddNode to be released.
  for (NxOqlTreeNode* n : nodeTable) delete n;
  delete symbolTable;
}

NxOqlType* NxOqlTree::Builtin(int id) const {
  return typeSystem != nullptr ? typeSystem->Builtin(id) : nullptr;
}

void NxOqlTree::RecordError(int code, const char* text) {
  if (errors != nullptr) errors->AddError(code, NxString(text));
}

// A fatal error sets both flags, another one just typeErrorSeen. CheckAndMakeNode drops earlier
// errors at a select unless both are set, so fatal marks an error that must survive the new typing
// of the projection.
void NxOqlTree::SetTypeError(bool fatal) {
  if (fatal && fatalTypeError == 0) fatalTypeError = 1;
  typeErrorSeen = 1;
}

void NxOqlTree::Clear() {
  for (NxOqlTreeNode* n : nodeTable) delete n;
  nodeTable.clear();
  symbolTable->Clear();
  // The tags made with this counter live in the symbol table, so it can start again once that
  // table has been cleared.
  nodeCounter = 0;
  root = lastInserted = nullptr;
  starLeaf = nullptr;
  typeErrorSeen = 0;
}

void NxOqlTree::AddNode(NxOqlTreeNode* node) { nodeTable.push_back(node); }

int NxOqlTree::Insert(NxOqlTreeNode* node) {
  if (node == nullptr) {
    RecordError(ERR_OQL_FATAL, "inserting an object into the OQL parsetree");
    return ERR_OQL_FATAL;
  }
  if (root == nullptr) {
    root = node;
  } else {
    // Calls to Insert build a chain: after a, b and c, a is the root, b its son and c the son of
    // b.
    AddRightSon(lastInserted, node);
  }
  lastInserted = node;
  return 0;
}

// A node is the son of one parent at a time: it leaves its old parent.
static void Detach(NxOqlTreeNode* son) {
  // The list links are part of the node itself, so a node cannot be in two lists; inserting it
  // elsewhere without leaving the first would break both.
  if (son->parent != nullptr) son->parent->sons.Remove(son);
  son->parent = nullptr;
}

NxOqlTreeNode* NxOqlTree::AddLeftSon(NxOqlTreeNode* parent, NxOqlTreeNode* son) {
  if (parent == nullptr || son == nullptr || parent == son) return parent;
  Detach(son);
  parent->sons.Insert(son, VLIST_FRONT);
  son->parent = parent;
  return parent;
}

NxOqlTreeNode* NxOqlTree::AddRightSon(NxOqlTreeNode* parent, NxOqlTreeNode* son) {
  if (parent == nullptr || son == nullptr || parent == son) return parent;
  Detach(son);
  parent->sons.Insert(son, VLIST_BACK);
  son->parent = parent;
  return parent;
}

NxOqlTreeNode* NxOqlTree::MakeNode(int kind, NxSymbol* s, NxOqlTreeNode* a, NxOqlTreeNode* b,
                                   NxOqlTreeNode* c, NxOqlTreeNode* d) {
  auto* node = new (std::nothrow) NxOqlTreeNode(kind, s);
  if (node == nullptr) {
    RecordError(ERR_OQL_FATAL, "creating new OQL-tree node: could not create new node");
    return nullptr;
  }
  AddNode(node);
  // AddRightSon skips null sons, so later ones move up: with a and c given and b null, c is
  // Son(1). Code that reads sons by position must allow for that.
  for (NxOqlTreeNode* son : {a, b, c, d}) AddRightSon(node, son);
  return node;
}

NxOqlTreeNode* NxOqlTree::MakeNode(int kind, const NxOqlType* t, NxOqlTreeNode* a,
                                   NxOqlTreeNode* b, NxOqlTreeNode* c, NxOqlTreeNode* d) {
  // The counter makes the tag unique, so two nodes of one kind do not share a symbol and its type.
  // The third such call since the last Clear yields a tag that ends in "_3".
  std::string tag = std::string("__") + NxOqlTreeNodeName(kind) + "_" + std::to_string(++nodeCounter);
  NxSymbol* s = symbolTable->InstallSymbol(tag.c_str(), t, 0, 0);
  if (s == nullptr) {
    RecordError(ERR_OQL_FATAL, "creating new OQL-tree node: could not find or create symbol");
    return nullptr;
  }
  return MakeNode(kind, s, a, b, c, d);
}

NxOqlTreeNode* NxOqlTree::MakeLeaf(int kind, const char* text, const NxOqlType* t) {
  NxSymbol* s = symbolTable->FindSymbol(text, 0);
  // Every char, string, fraction and nil literal has a symbol of its own;
  // names, parameters, integers and booleans share the symbol of their text.
  const bool own = t != nullptr && IsOneOf(t->typeId, {OQL_T_CHAR, OQL_T_STRING, OQL_T_DOUBLE,
                                                      OQL_T_VOID});
  // A symbol that is found and shared keeps the type it has; t is not applied to it. A literal
  // that needs its own symbol goes through InstallSymbol with 1 as the last argument, even if its
  // text is known.
  if (s == nullptr || own) {
    // Only a name can be a class; a literal never is.
    s = kind == OQL_id ? MakeClass(text, nullptr, nullptr) : nullptr;
    if (s == nullptr) s = symbolTable->InstallSymbol(text, t, 0, 1);
  }
  if (s == nullptr) {
    RecordError(ERR_OQL_FATAL, "creating new OQL-tree leaf: could not find or create symbol");
    return nullptr;
  }
  auto* leaf = new (std::nothrow) NxOqlTreeNode(kind, s);
  if (leaf == nullptr) {
    RecordError(ERR_OQL_FATAL, "creating new OQL-tree node: could not create new node");
    return nullptr;
  }
  AddNode(leaf);
  return leaf;
}

// Finds or makes the class called name and returns the symbol for that name, with the type in out.
// If there is no dictionary, no such class, or the creation fails, it returns null and leaves out
// untouched.
NxSymbol* NxOqlTree::MakeClass(const char* name, NxOqlType** out, const char* mappingKey) {
  if (dictionary == nullptr || name == nullptr || *name == 0) return nullptr;
  NxMetaType* desc = nullptr;
  int rc = dictionary->Get(&desc, NxString(name));
  // The mapping is tried for a missing description, not for other failures. mappingKey picks the
  // mapping, and a null key turns it off.
  if (rc == ERR_NX_NO_CLASSDESC && mappingKey != nullptr) {
    NxString mapped;
    if (dictionary->GetNIXOClassName(NxString(name), NxString(mappingKey), mapped) == 0) {
      rc = dictionary->Get(&desc, mapped);
    }
  }
  NxMetaClass* classDesc = rc >= 0 && desc != nullptr ? desc->cast2NxMetaClass() : nullptr;
  if (classDesc == nullptr) return nullptr;
  // Within one query a description gives one class, found by its name.
  NxOqlType* type = nullptr;
  if (NxSymbol* known = symbolTable->FindSymbol(classDesc->GetTypeName().StrGet(), 0);
      known != nullptr && known->type != nullptr && known->type->isClass()) {
    type = known->type;
  } else if (NxOqlClass* made = typeSystem->FindClass(classDesc)) {
    type = made;
  } else {
    NxOqlClass* cls = typeSystem->Make(static_cast<NxOqlClass*>(nullptr), symbolTable);
    if (cls == nullptr || cls->Create(classDesc) != 0) {
      RecordError(ERR_OQL_FATAL, "creating new OQL-tree leaf: could not create type");
      return nullptr;
    }
    type = cls;
  }
  NxOqlClass* cls = type->cast2NxOqlClass();
  NxSymbol* s = nullptr;
  if (cls != nullptr && cls->TypeOk() == 0) {
    NxString text("creating type ");
    text += cls->kindName;
    if (errors != nullptr) errors->AddError(ERR_OQL_TYPE_ERROR, text);
    s = symbolTable->InstallSymbol(name, Builtin(OQL_T_TYPEERROR), 0, 0);
    if (s != nullptr) s->SetType(Builtin(OQL_T_TYPEERROR));
    SetTypeError(true);
  } else {
    NxSymbol* known = symbolTable->FindSymbol(name, 0);
    // A symbol that already stands for something typed, such as a variable, calls for a new one
    // beside it. A symbol that is untyped, of unknown type or already a class does not.
    const u16 alwaysNew = known != nullptr && known->type != nullptr && !known->type->isClass() &&
                          known->type != Builtin(OQL_T_UNKNOWN);
    s = symbolTable->InstallSymbol(name, type, 0, alwaysNew);
    if (s != nullptr) s->SetType(type);
  }
  if (out != nullptr) *out = type;
  return s;
}

int NxOqlTree::SetReceiverType(const char* name) {
  // If the name gives no class, receiverType keeps its earlier value, and the result is 0 in that
  // case too.
  MakeClass(name, &receiverType, nullptr);
  return 0;
}

// Decides for one grammar step whether to extend an existing node, make a leaf or build a new
// node. The special cases return early; what remains is typed by CheckType, which may change kind,
// and then built with the kind it left.
NxOqlTreeNode* NxOqlTree::CheckAndMakeNode(int kind, NxOqlTreeNode* a, NxOqlTreeNode* b,
                                           NxOqlTreeNode* c, NxOqlTreeNode* d) {
  // A cast over a path is typed and then replaced by its operand, so that the steps below get the
  // path itself with the cast type on it.
  if (a != nullptr && a->kind == OQL_cast) {
    if (a->SonCount() >= 2 && a->Son(1)->kind == OQL_path_expr) {
      int castKind = OQL_cast;
      CheckType(castKind, a->Son(0), a->Son(1));
      a = FlattenCastNode(a);
    } else {
      RecordError(ERR_OQL_FATAL, "cast expressions can only be used as a part of path expressions");
      SetTypeError(true);
    }
  }
  if (kind == OQL_none && b != nullptr && b->kind != OQL_none) {
    kind = b->kind;
    if (IsGroupHavingSortKind(kind)) {
      AddRightSon(a, b);
      return a;
    }
  }
  if (a != nullptr && b != nullptr && c == nullptr && d == nullptr && kind == OQL_projections) {
    int k = kind;
    NxOqlType* t = CheckType(k, nullptr);
    if (t != nullptr) {
      if (a->symbol != nullptr) a->symbol->SetType(t);
      if (b->symbol != nullptr) b->symbol->SetType(t);
    }
    return a;
  }
  // A missing operand stands for the star of count(*) or select *. Its leaf is entered under the
  // text "*", and finding that symbol again is how a second star is noticed.
  if (a == nullptr && (kind == OQL_count || kind == OQL_projections)) {
    if (symbolTable->FindSymbol("*", 0) != nullptr) {
      RecordError(ERR_OQL_FATAL, "only one * symbol allowed in an OQL query");
      SetTypeError(true);
    }
    NxOqlTreeNode* star = MakeLeaf(kind, "*", nullptr);
    if (star != nullptr) {
      int k = kind;
      NxOqlType* t = CheckType(k, star);
      if (star->symbol != nullptr && t != nullptr) star->symbol->SetType(t);
    }
    starLeaf = star;
    return star;
  }
  // Lists stay flat: if x, y and z arrive one after another, y and z both become sons of x, and x
  // is returned each time.
  if (a != nullptr && b != nullptr && c == nullptr && d == nullptr &&
      IsOneOf(kind, {OQL_actual_parameters, OQL_fields, OQL_from, OQL_paren_list, OQL_sort,
                     OQL_sortAsc, OQL_sortDesc})) {
    int k = kind;
    CheckType(k, b);
    // A further sort key takes its direction as its kind.
    if (kind == OQL_sortAsc || kind == OQL_sortDesc) b->kind = kind;
    AddRightSon(a, b);
    return a;
  }
  if (IsSelectKind(kind)) {
    if (!(fatalTypeError && typeErrorSeen)) {
      // What the projection raised before the from clause declared its
      // variables is dropped; the projection is typed again.
      if (errors != nullptr) errors->Clear();
      if (fatalTypeError == 0) typeErrorSeen = 0;
      if (a != nullptr) ReconstructType(a);
    }
    // A count in the projection is turned inside out: the select is built first, with the count
    // node changed to a plain OQL_id, and a new count node is put on top. So select count(*) from
    // c is treated as a count over select * from c.
    if (a != nullptr && a->kind == OQL_count) {
      a->kind = OQL_id;
      int k = kind;
      NxOqlType* t = CheckType(k, a, b, c, d);
      NxOqlTreeNode* select = MakeNode(k, t, a, b, c, d);
      int countKind = OQL_count;
      NxOqlType* countType = CheckType(countKind, select);
      return MakeNode(countKind, countType, select, nullptr, nullptr, nullptr);
    }
  }
  NxOqlType* t = CheckType(kind, a, b, c, d);
  // The test needs the kinds from OQL_empty_array to OQL_empty_query to be contiguous. They are
  // built as leaves, so operands passed with them are not attached.
  if (kind >= OQL_empty_array && kind <= OQL_empty_query) return MakeLeaf(kind, "", t);
  return MakeNode(kind, t, a, b, c, d);
}

// ---------------------------------------------------------------------------
// Path expressions.

NxOqlTreeNode* NxOqlTree::BuildPathExprNode(int kind, NxOqlTreeNode* head,
                                            NxOqlTreeNode* member) {
  if (head == nullptr || member == nullptr) return head;
  if (kind == OQL_path_expr || head->kind == OQL_path_expr) {
    return AddPathExprElement(head, member);
  }
  // Each path's members are symbols of their own scope.
  const int scope = ++symbolTable->scopeCounter;
  NxSymbol* own = symbolTable->InstallSymbol(Tag(member), member->symbol != nullptr
                                                              ? member->symbol->type
                                                              : nullptr,
                                             scope, 0);
  if (own != nullptr) member->symbol = own;
  NxSymbol* pathSymbol = BuildPathExpr(head, member);
  // BuildPathExpr may have replaced a cast head by its operand. If that is itself a path, as in
  // ((C) a.b).c, the member is appended to it, and no path is nested in a path.
  if (head->kind == OQL_path_expr) return AddPathExprElement(head, member);
  return MakeNode(OQL_path_expr, pathSymbol, head, member, nullptr, nullptr);
}

// Types the member from the head and enters the symbol of the path. head is passed by reference
// because a cast is exchanged for its operand. A member that cannot be resolved gets the type
// error in place of null, so later steps find a type to test.
NxSymbol* NxOqlTree::BuildPathExpr(NxOqlTreeNode*& head, NxOqlTreeNode*& member) {
  if ((debugFlags & 2) && console != nullptr) {
    *console << "Building pathexpression: ";
    endl(*console);
    *console << "before transformation : ";
    PrintNode(*console, head, 0);
  }
  NxOqlType* typeError = Builtin(OQL_T_TYPEERROR);
  NxOqlType* memberType = typeError;
  if (head->kind == OQL_cast && head->SonCount() == 2) {
    NxOqlType* cls = head->Son(0)->symbol != nullptr ? head->Son(0)->symbol->type : nullptr;
    // The member is looked up in the class of the cast, not in the type of the operand, which may
    // not know it.
    if (cls != nullptr) memberType = cls->FindMemberType(NxString(Tag(member)));
    if (memberType != nullptr && memberType != typeError) {
      head = FlattenCastNode(head);
    } else {
      typeErrorSeen = 1;
    }
  } else {
    NxOqlType* headType = head->symbol != nullptr ? head->symbol->type : nullptr;
    if (headType != nullptr && headType == typeError) {
      std::string text = std::string("identifier \"") + Tag(head) + "\" is not defined";
      RecordError(ERR_OQL_TYPE_ERROR, text.c_str());
    }
    if (headType != nullptr) memberType = headType->FindMemberType(NxString(Tag(member)));
    if (memberType == nullptr || memberType == typeError) typeErrorSeen = 1;
  }
  if (memberType == nullptr) memberType = typeError;
  if (member->symbol != nullptr && memberType != nullptr) member->symbol->SetType(memberType);
  const int scope = member->symbol != nullptr ? member->symbol->scope : 0;
  // The path is named by its parts, so head p and member name give "p.name". It shares the scope
  // of the member, which keeps it apart from an equal path elsewhere in the query.
  const std::string tag = std::string(Tag(head)) + "." + Tag(member);
  NxSymbol* path = symbolTable->InstallSymbol(tag.c_str(), memberType, scope, 0);
  if ((debugFlags & 2) && console != nullptr) {
    *console << "after transformation  : ";
    PrintNode(*console, head, 0);
  }
  return path;
}

// Appends one step, typed from the last son and not from the head: for a.b plus c, c is looked up
// in the type of b. The path symbol "a.b" is replaced by "a.b.c" in a fresh scope, with the type
// of c.
NxOqlTreeNode* NxOqlTree::AddPathExprElement(NxOqlTreeNode* path, NxOqlTreeNode* member) {
  NxOqlType* typeError = Builtin(OQL_T_TYPEERROR);
  auto* lastSon = static_cast<NxOqlTreeNode*>(path->sons.last);
  NxOqlType* lastType =
      lastSon != nullptr && lastSon->symbol != nullptr ? lastSon->symbol->type : nullptr;
  NxOqlType* memberType = typeError;
  if (lastType != nullptr) {
    memberType = lastType->GetPossBaseClassType()->FindMemberType(NxString(Tag(member)));
  }
  if (memberType == nullptr) memberType = typeError;
  if (memberType == typeError) typeErrorSeen = 1;
  const std::string oldTag = Tag(path);
  if (path->symbol != nullptr) {
    (void)symbolTable->RemoveSymbol(oldTag.c_str(), path->symbol->scope);
    path->symbol = nullptr;
  }
  const int scope = ++symbolTable->scopeCounter;
  NxSymbol* own = symbolTable->InstallSymbol(Tag(member), memberType, scope, 0);
  if (own != nullptr) {
    own->SetType(memberType);
    member->symbol = own;
  }
  const std::string tag = oldTag + "." + Tag(member);
  path->symbol = symbolTable->InstallSymbol(tag.c_str(), memberType, scope, 0);
  AddRightSon(path, member);
  return path;
}

// Gives x a separate symbol for the cast, for instance "(Employee)p" for p, so that the cast type
// does not change other uses of p.
void NxOqlTree::ReplaceCastSymbol(NxOqlTreeNode* x, NxOqlType* k, const char* classTag) {
  NxSymbol* old = x->symbol;
  const int scope = old != nullptr ? old->scope : 0;
  const std::string tag = std::string("(") + classTag + ")" + Tag(x);
  NxSymbol* s = symbolTable->FindSymbol(tag.c_str(), scope);
  if (s != nullptr) {
    s->SetType(k);
  } else {
    s = symbolTable->InstallSymbol(tag.c_str(), k, scope, 0);
  }
  if (s == nullptr) return;
  // For an identifier the two symbols are linked both ways: the new one remembers its source, and
  // the old one lists it under derived. A source already set is not overwritten, which also
  // prevents a second list entry.
  if (x->kind == OQL_id && old != nullptr && s->sourceSymbol == nullptr) {
    s->sourceSymbol = old;
    old->derived.Insert(new SymObj(s), VLIST_BACK);
  }
  x->symbol = s;
}

// Returns the operand, son 1, now carrying the type of the class node, son 0. The cast node loses
// the operand but stays in nodeTable, which still owns it.
NxOqlTreeNode* NxOqlTree::FlattenCastNode(NxOqlTreeNode* cast) {
  if (cast == nullptr || cast->SonCount() < 2) return cast;
  NxOqlTreeNode* classNode = cast->Son(0);
  NxOqlTreeNode* x = cast->Son(1);
  NxOqlType* k = classNode->symbol != nullptr ? classNode->symbol->type : nullptr;
  if (k == nullptr) k = Builtin(OQL_T_UNKNOWN);
  const std::string classTag = Tag(classNode);
  ReplaceCastSymbol(x, k, classTag.c_str());
  // In a path the type must be on the last son as well, because AddPathExprElement reads it there
  // when another step follows.
  if (x->kind == OQL_path_expr) {
    auto* lastSon = static_cast<NxOqlTreeNode*>(x->sons.last);
    if (lastSon != nullptr && lastSon->kind == OQL_path_expr) {
      RecordError(ERR_OQL_FATAL, "not correct tree  ...");
    } else if (lastSon != nullptr) {
      ReplaceCastSymbol(lastSon, k, classTag.c_str());
    }
  }
  Detach(x);
  return x;
}

// ---------------------------------------------------------------------------
// Extents and members.

int NxOqlTree::CheckFindExtent(NxOqlTreeNode* node) {
  if (node == nullptr || node->symbol == nullptr) return -1;
  NxOqlType* type = node->symbol->type;
  if (type != nullptr && type->isCollection() && type->GetBaseType(0) != nullptr) return 0;
  const std::string name = Tag(node);
  NxString className;
  int rc = dictionary != nullptr ? dictionary->GetNIXOClassName(NxString(name.c_str()),
                                                                NxString("NxExtentKey"), className)
                                 : -1;
  // A lost connection is reported as such; falling through would derive a class name from the
  // spelling of the extent instead.
  if (rc == ERR_NXC_DISCONNECT) return rc;
  if (rc != 0) {
    std::string upper = name;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const size_t e = upper.find("EXTENT");
    const size_t p = upper.find('@');
    std::string derived;
    if (p != std::string::npos && p > 0) {
      if (e == std::string::npos || e < 1) return -1;
      derived = name;
      derived.erase(e, p - 1);
    } else if (e != std::string::npos && e >= 1 && e + 6 == upper.size()) {
      // "PersonExtent" has EXTENT at 6 and 12 characters, and 6 + 6 = 12, so the first 6 give
      // "Person". A name that is nothing but "Extent" has e = 0 and is refused.
      derived = name.substr(0, e);
    } else {
      return -1;
    }
    className = NxString(derived.c_str());
  }
  NxOqlType* classType = nullptr;
  if (NxSymbol* s = symbolTable->FindSymbol(className.StrGet(), 0);
      s != nullptr && s->type != nullptr && s->type->isClass()) {
    classType = s->type;
  } else if (MakeClass(className.StrGet(), &classType, "ODMG30") != nullptr) {
    (void)symbolTable->RemoveSymbol(className.StrGet(), 0);
  }
  if (classType == nullptr || classType == Builtin(OQL_T_TYPEERROR) ||
      classType == Builtin(OQL_T_UNKNOWN)) {
    return -1;
  }
  NxOqlType* bag = typeSystem->Make(static_cast<NxOqlBag*>(nullptr), classType);
  if (bag == nullptr) return -1;
  node->symbol->SetType(bag);
  node->symbol->extentFlag = 1;
  return 0;
}

// Types a variable of the from clause: for p in PersonExtent, the collection becomes a bag of
// Person and p gets Person. If no extent is found, the variable keeps its type and the declaration
// node is built all the same.
NxOqlTreeNode* NxOqlTree::BuildPossibleExtent(NxOqlTreeNode* variable, NxOqlTreeNode* collection) {
  if (collection != nullptr && collection->symbol != nullptr) {
    NxOqlType* type = collection->symbol->type;
    if (type == nullptr || !type->isCollection()) (void)CheckFindExtent(collection);
    type = collection->symbol->type;
    if (type != nullptr && type->isCollection() && variable != nullptr &&
        variable->symbol != nullptr && type->GetBaseType(0) != nullptr) {
      variable->symbol->SetType(type->GetBaseType(0));
    }
  }
  NxOqlType* t = collection != nullptr && collection->symbol != nullptr ? collection->symbol->type
                                                                         : nullptr;
  return MakeNode(OQL_variable_decl, t, variable, collection, nullptr, nullptr);
}

// Resolves a member name written without a variable. Declared variables are tried first, then
// defined extents, then the classes in the symbol table, and the first class that has the member
// gives the type. The result is 0 when found and 1 otherwise.
int NxOqlTree::GetNodeMemberType(NxOqlTreeNode* node) {
  if (node == nullptr || node->symbol == nullptr) return 1;
  const NxString name(Tag(node));
  NxOqlType* typeError = Builtin(OQL_T_TYPEERROR);
  auto found = [&](NxOqlType* cls) {
    if (cls == nullptr || !cls->isClass()) return false;
    NxOqlType* member = cls->FindMemberType(name);
    if (member == nullptr || member == typeError) return false;
    node->symbol->SetType(member);
    return true;
  };
  for (NxOqlTreeNode* n : nodeTable) {
    if (n->kind != OQL_variable_decl || n->Son(0) == nullptr || n->Son(0)->symbol == nullptr) {
      continue;
    }
    NxOqlType* t = n->Son(0)->symbol->type;
    // A variable over a collection is searched through its element type, as the search accepts
    // nothing but classes.
    if (t != nullptr && t->isCollection()) t = t->GetBaseType(0);
    if (found(t)) return 0;
  }
  for (NxOqlTreeNode* n : nodeTable) {
    if (n->kind != OQL_define_extent || n->Son(1) == nullptr || n->Son(1)->symbol == nullptr) {
      continue;
    }
    if (found(n->Son(1)->symbol->type)) return 0;
  }
  for (NxSymbol* s = symbolTable->GetSymbolIsClass(nullptr); s != nullptr;
       s = symbolTable->GetSymbolIsClass(s)) {
    if (found(s->type)) return 0;
  }
  return 1;
}

NxOqlType* NxOqlTree::ReconstructType(NxOqlTreeNode* node) {
  if (node == nullptr) return nullptr;
  // Sons come first, because the type of a node is worked out from the types of its sons.
  for (VListObj* p = node->sons.first; p != nullptr; p = p->next) {
    ReconstructType(static_cast<NxOqlTreeNode*>(p));
  }
  const int n = node->SonCount();
  NxOqlType* type = node->symbol != nullptr ? node->symbol->type : nullptr;
  int kind = node->kind;
  if (IsOneOf(kind, {OQL_actual_parameters, OQL_fields, OQL_from})) {
    if (n == 0) {
      type = Builtin(OQL_T_TYPEERROR);
      typeErrorSeen = 1;
    } else {
      type = CheckType(kind, node->Son(n - 1));
      for (int i = n - 2; i >= 0; --i) {
        NxOqlType* t = CheckType(kind, node->Son(i), node);
        // A null result keeps the type found with the sons checked before.
        if (t != nullptr) type = t;
      }
    }
  } else if (kind == OQL_path_expr) {
    if (n < 2) {
      RecordError(ERR_OQL_FATAL, "path-expr has less then 2 children");
      type = Builtin(OQL_T_TYPEERROR);
      typeErrorSeen = 1;
    } else {
      // A path is typed pair by pair: a.b.c checks a with b, then b with c, and the last result is
      // the type of the path.
      type = CheckType(kind, node->Son(0), node->Son(1));
      for (int j = 2; j < n; ++j) type = CheckType(kind, node->Son(j - 1), node->Son(j));
    }
  } else if (n >= 1 && n <= 4) {
    type = CheckType(kind, node->Son(0), node->Son(1), node->Son(2), node->Son(3));
    // CheckType takes the kind by reference and may change it, so the node takes over the kind it
    // left.
    node->kind = kind;
  }
  if (node->symbol != nullptr && type != nullptr) node->symbol->SetType(type);
  return type;
}

// The first pass takes the name as given, the second the name that GetMappedName put in its place,
// so the caller's string may change. 0 says that the name was found or out was already set. The
// conversion status is not reported, so callers should look at out.
int NxOqlTree::CheckInTypeMgr(NxString& name, NxOqlType*& out) {
  if (out != nullptr) return 0;
  NxTypeMgr* tm = typeManager != nullptr ? typeManager : DefaultTypeMgr(nullptr);
  for (int pass = 0; pass < 2 && tm != nullptr; ++pass) {
    for (int id = 0; NxTypeMgr::IsValidType(static_cast<char>(id)); ++id) {
      char buffer[64] = "";
      const char* typeName = tm->NameGet(static_cast<char>(id), buffer);
      if (typeName != nullptr && std::strcmp(typeName, name.StrGet()) == 0) {
        (void)NxOqlStaticTypes::ConvertNxType2Oql(id, out);
        return 0;
      }
    }
    if (NxOqlType::GetMappedName(name) != 0) return 1;
  }
  return 1;
}

// ---------------------------------------------------------------------------
// Printing.

void NxOqlTree::PrintNode(NxOqlConsole& out, const NxOqlTreeNode* node, int indent) const {
  if (node == nullptr) return;
  // Sons are printed with indent + 2: the root has 1 blank in front, its sons 3 and their sons 5.
  const std::string blanks(static_cast<size_t>(indent + 1), ' ');
  out << blanks.c_str() << "Name     : " << NxOqlTreeNodeName(node->kind) << "\t";
  out << blanks.c_str() << "Symbol   : ";
  if (node->symbol != nullptr) {
    out << (node->symbol->tag != nullptr ? node->symbol->tag : "") << "\t" << "Type     : ";
    const NxOqlType* t = node->symbol->type;
    if (t != nullptr && t->isClass()) {
      out << t->kindName << "()";
    } else if (t != nullptr) {
      out << t->name;
    }
    out << "\t";
  } else {
    out << "empty" << "\t";
  }
  endl(out);
  for (const VListObj* p = node->sons.first; p != nullptr; p = p->next) {
    PrintNode(out, static_cast<const NxOqlTreeNode*>(p), indent + 2);
  }
}

void NxOqlTree::PrintOn(NxOqlConsole& out) const { PrintNode(out, root, 0); }

NxOqlConsole& operator<<(NxOqlConsole& console, const NxOqlTree& tree) {
  tree.PrintOn(console);
  return console;
}
