// The symbol associations and the reorganisation of a where-condition by
// range variable.
#include "oql/oqltreeorg.h"

#include <vector>

#include "inc/nxoqlerr.h"
#include "oql/nxanalyser.h"
#include "oql/nxoqltre.h"
#include "oql/nxoqltyp.h"
#include "oql/nxsymtab.h"

namespace {

NxSymbolAssoc* AssocAt(VListObj* at) { return static_cast<NxSymbolAssoc*>(at); }

// Unlinks a node from its parent without destroying it, so that it can be put into another list. A
// null node or one without a parent comes back unchanged.
NxOqlTreeNode* TakeOut(NxOqlTreeNode* node) {
  if (node != nullptr && node->parent != nullptr) {
    node->parent->sons.Remove(node);
    node->parent = nullptr;
  }
  return node;
}

bool IsConjunctionKind(int kind) { return kind == OQL_and || kind == OQL_or; }

}  // namespace

// ---- Associations ----------------------------------------------------------

NxSymbolAssocList::~NxSymbolAssocList() { Clear(1); }

// Compares addresses, not names, and returns the first match in list order.
NxSymbolAssoc* NxSymbolAssocList::FindAssociation(const NxSymbol* symbol) const {
  for (VListObj* at = first; at != nullptr; at = at->next) {
    if (AssocAt(at)->symbol == symbol) return AssocAt(at);
  }
  return nullptr;
}

// Associations without a symbol or tag cannot match a name and are passed over.
NxSymbolAssoc* NxSymbolAssocList::FindAssociation(const NxString& name) const {
  for (VListObj* at = first; at != nullptr; at = at->next) {
    const NxSymbol* s = AssocAt(at)->symbol;
    if (s != nullptr && s->tag != nullptr && name == NxString(s->tag)) return AssocAt(at);
  }
  return nullptr;
}

// Null means either that the symbol has no association or that its association names no other
// symbol.
NxSymbol* NxSymbolAssocList::FindAssocSymbol(const NxSymbol* symbol) const {
  NxSymbolAssoc* a = FindAssociation(symbol);
  return a != nullptr ? a->assocSymbol : nullptr;
}

NxOqlTreeNode* NxSymbolAssocList::FindAssocTreeNode(const NxSymbol* symbol) const {
  NxSymbolAssoc* a = FindAssociation(symbol);
  return a != nullptr ? a->node : nullptr;
}

// The opposite direction of FindAssocSymbol: from the associated symbol back to the first one that
// refers to it.
NxSymbol* NxSymbolAssocList::FindSymbol4Assoc(const NxSymbol* symbol) const {
  for (VListObj* at = first; at != nullptr; at = at->next) {
    if (AssocAt(at)->assocSymbol == symbol) return AssocAt(at)->symbol;
  }
  return nullptr;
}

// Makes new associations that share the symbols and nodes of the old ones. The order is kept,
// since NxSymbolAssocTree::Create depends on it.
NxSymbolAssocList* NxSymbolAssocList::Copy() const {
  auto* copy = new NxSymbolAssocList();
  for (VListObj* at = first; at != nullptr; at = at->next) {
    const NxSymbolAssoc* a = AssocAt(at);
    copy->Insert(new NxSymbolAssoc(a->symbol, a->assocSymbol, a->node, a->count, a->countOp),
                 VLIST_BACK);
  }
  return copy;
}

// ---- The association tree --------------------------------------------------

NxSymbolAssocTreeNode::~NxSymbolAssocTreeNode() {
  // The condition parts belong to the syntax tree: only unlinked.
  while (conditions.first != nullptr) conditions.Remove(conditions.first);
  children.Clear(1);
}

// Searches depth first, a node before its children, with a stack of its own. The children are
// pushed in reverse so that the first is popped first: for children A and B, B is pushed, then A,
// and A's whole subtree is searched before B.
NxSymbolAssocTreeNode* NxSymbolAssocTreeNode::GetNode(NxSymbol* s) {
  std::vector<NxSymbolAssocTreeNode*> pending{this};
  while (!pending.empty()) {
    NxSymbolAssocTreeNode* n = pending.back();
    pending.pop_back();
    if (NxOqlAnalyser::SameSymbol(n->symbol, s)) return n;
    std::vector<NxSymbolAssocTreeNode*> kids;
    for (VListObj* at = n->children.first; at != nullptr; at = at->next) {
      kids.push_back(static_cast<NxSymbolAssocTreeNode*>(at));
    }
    pending.insert(pending.end(), kids.rbegin(), kids.rend());
  }
  return nullptr;
}

// Adds a child for each variable associated with this node's symbol and goes on recursively below
// it, so a variable ends up under the one its path starts from.
void NxSymbolAssocTreeNode::CreateChildren(const NxSymbolAssocList& list) {
  for (VListObj* at = list.first; at != nullptr; at = at->next) {
    const NxSymbolAssoc* a = AssocAt(at);
    if (a->symbol == nullptr || !NxOqlAnalyser::SameSymbol(a->assocSymbol, symbol)) continue;
    // A variable declared over a path rooted in itself or in a variable
    // inside its own paths would never end.
    bool cycle = false;
    // Checks this node and all its ancestors. No symbol can therefore repeat on the way down from
    // the root, which bounds the recursion by the number of associations.
    for (NxSymbolAssocTreeNode* up = this; up != nullptr && !cycle; up = up->parent) {
      cycle = NxOqlAnalyser::SameSymbol(up->symbol, a->symbol);
    }
    if (cycle) continue;
    auto* child = new NxSymbolAssocTreeNode(a->symbol, this);
    children.Insert(child, VLIST_BACK);
    child->CreateChildren(list);
  }
}

// Empties the condition lists into out in the order GetNode searches, so conditions on outer
// variables come before those on the variables beneath them.
void NxSymbolAssocTreeNode::TakeParts(VList& out) {
  std::vector<NxSymbolAssocTreeNode*> pending{this};
  while (!pending.empty()) {
    NxSymbolAssocTreeNode* n = pending.back();
    pending.pop_back();
    while (VListObj* part = n->conditions.first) {
      // A part is linked into one list at a time, so it leaves the old list before it enters the
      // new one.
      n->conditions.Remove(part);
      out.Insert(part, VLIST_BACK);
    }
    std::vector<NxSymbolAssocTreeNode*> kids;
    for (VListObj* at = n->children.first; at != nullptr; at = at->next) {
      kids.push_back(static_cast<NxSymbolAssocTreeNode*>(at));
    }
    pending.insert(pending.end(), kids.rbegin(), kids.rend());
  }
}

NxSymbolAssocTree::~NxSymbolAssocTree() { delete root; }

void NxSymbolAssocTree::Create(NxOqlAnalyser* analyser) {
  delete root;
  NxSymbol* start = analyser->ProjectionSymbol();
  NxSymbol* current = start;
  // Follows the associations from the projection symbol to the variable they start from, in one
  // pass, so only entries later in the list can continue the chain. If Source returns its
  // argument, x with the entries (x, y), (y, z) ends at z, while the reverse order ends at y. A
  // null current takes the next association whatever its symbol.
  for (VListObj* at = analyser->assocs->first; at != nullptr; at = at->next) {
    const NxSymbolAssoc* a = AssocAt(at);
    if (current == nullptr || NxOqlAnalyser::SameSymbol(a->symbol, current)) {
      current = NxOqlAnalyser::Source(a->assocSymbol);
    }
  }
  root = new NxSymbolAssocTreeNode(current);
  root->CreateChildren(*analyser->assocs);
}

// Files a condition part under the node of its query symbol. The part must already be out of its
// old parent, as it is linked into the list here. A symbol that is not in the tree gives
// ERR_OQL_FATAL.
int NxSymbolAssocTree::Insert(NxOqlTreeNode* conditionNode) {
  if (root == nullptr) return ERR_OQL_FATAL;
  // A part that belongs to no range variable stays with the outermost one.
  NxSymbolAssocTreeNode* n = conditionNode->querySymbol != nullptr
                                 ? root->GetNode(conditionNode->querySymbol)
                                 : root;
  if (n == nullptr) return ERR_OQL_FATAL;
  n->conditions.Insert(conditionNode, VLIST_BACK);
  return 0;
}

// Empties the association tree and chains its parts with the given operator into node, which is
// made when null. Without any parts it returns 0 and leaves node as it is.
int NxSymbolAssocTree::BuildTree(NxOqlAnalyser* analyser, int kind, NxOqlTreeNode*& node) {
  if (root == nullptr) return 0;
  VList taken;
  root->TakeParts(taken);
  std::vector<NxOqlTreeNode*> parts;
  while (VListObj* at = taken.first) {
    taken.Remove(at);
    parts.push_back(static_cast<NxOqlTreeNode*>(at));
  }
  if (parts.empty()) return 0;
  NxOqlTree* syntax = analyser->tree;
  NxOqlType* boolean = syntax->Builtin(OQL_T_NXBOOLEAN);
  // Built from the innermost pair outward: p0 kind (p1 kind (... pn)).
  auto join = [&](NxOqlTreeNode* into, NxOqlTreeNode* part, NxOqlTreeNode* rest) {
    syntax->AddRightSon(into, part);
    syntax->AddRightSon(into, rest);
    // The joined node belongs to the variable common to both sides. This needs the query symbol of
    // rest, which is why the chain is built from its inner end.
    NxSymbol* common = analyser->GetCommonParentSymbol(part->querySymbol, rest->querySymbol);
    into->querySymbol = common;
    if (common != nullptr) NxOqlAnalyser::SetLevel(common, analyser->GetQueryLevel(common));
  };
  NxOqlTreeNode* rest = parts.back();
  // Runs from the last part but one down to index 1; part 0 is left for the outermost node. With
  // four parts, i is 2 and then 1, giving p1 kind (p2 kind p3). With two parts the loop does not
  // run.
  for (size_t i = parts.size() - 1; i-- > 1;) {
    NxOqlTreeNode* made = syntax->MakeNode(kind, boolean, nullptr, nullptr, nullptr, nullptr);
    if (made == nullptr) return ERR_OQL_FATAL;
    join(made, parts[i], rest);
    rest = made;
  }
  if (parts.size() >= 2) {
    if (node == nullptr) {
      node = syntax->MakeNode(kind, boolean, nullptr, nullptr, nullptr, nullptr);
      if (node == nullptr) return ERR_OQL_FATAL;
    }
    // An existing node is filled in place and so keeps its position in the syntax tree;
    // HandleBoolNode has taken its old sons out before.
    join(node, parts[0], rest);
    return 0;
  }
  NxOqlTreeNode* part = parts[0];
  if (node == nullptr) {
    node = part;
    return 0;
  }
  // A single part of the same operator gives its sons to node, which avoids an operator nested
  // alone inside its own kind.
  if (part->kind == node->kind) {
    while (NxOqlTreeNode* son = part->Son(0)) syntax->AddRightSon(node, son);
  } else {
    syntax->AddRightSon(node, part);
  }
  node->querySymbol = part->querySymbol;
  return 0;
}

// ---- The organizer ---------------------------------------------------------

NxOqlTreeOrganizer::NxOqlTreeOrganizer(NxOqlAnalyser* owner, SymList* declarations)
    : analyser(owner), declList(declarations) {
  // The tree reflects the analyser's associations as they are at this moment, so they must be
  // complete before an organizer is made.
  tree.Create(owner);
}

// Removes the first entry for the symbol and destroys the entry, not the symbol. Returns 1 when
// one was found, else 0.
int NxOqlTreeOrganizer::RemoveFromDeclList(NxSymbol* symbol) {
  for (VListObj* at = declList->first; at != nullptr; at = at->next) {
    auto* entry = static_cast<SymObj*>(at);
    if (NxOqlAnalyser::SameSymbol(entry->symbol, symbol)) {
      declList->Remove(entry);
      delete entry;
      return 1;
    }
  }
  return 0;
}

int NxOqlTreeOrganizer::InsertToNodeList(NxOqlTreeNode* node) { return tree.Insert(node); }

// A variable that has a condition needs no bare one, so it leaves the declaration list here.
// InsertToNodeList files a node without touching that list.
int NxOqlTreeOrganizer::InsertNode(NxOqlTreeNode* node) {
  if (node->querySymbol != nullptr) (void)RemoveFromDeclList(node->querySymbol);
  return tree.Insert(node);
}

int NxOqlTreeOrganizer::BuildTree(NxOqlTreeNode* node) {
  // The node is never null here, so its own sons are refilled and no new node is made for it.
  return tree.BuildTree(analyser, node->kind, node);
}

// Organises one operator node on its own, with a fresh association tree but the same declaration
// list, so variables named inside it count as named for the outer condition too. The nesting count
// is restored on each way out.
int NxOqlTreeOrganizer::OrganizeNested(NxOqlTreeNode* node) {
  if (++analyser->nesting > NxOqlAnalyser::kMaxNesting) {
    --analyser->nesting;
    return ERR_OQL_FATAL;
  }
  NxOqlTreeOrganizer nested(analyser, declList);
  int rc = nested.HandleBoolNode(node);
  // The node was emptied by the step before; building the tree gives it its new sons and its query
  // symbol.
  if (rc == 0) rc = nested.BuildTree(node);
  --analyser->nesting;
  return rc;
}

int NxOqlTreeOrganizer::HandleChildNode(NxOqlTreeNode* node) {
  // A part of the same operator as its conjunction is flattened by
  // HandleBoolNode; one of the other operator is organised on its own.
  if (IsConjunctionKind(node->kind)) {
    const int rc = OrganizeNested(node);
    if (rc != 0) return rc;
  }
  // Must follow the nested run, because BuildTree may only then have set the query symbol the node
  // is filed under.
  return InsertNode(node);
}

// Takes a conjunction apart and files its parts in the association tree, leaving node empty for
// BuildTree to refill. Returns -1 for a node without sons.
int NxOqlTreeOrganizer::HandleBoolNode(NxOqlTreeNode* node) {
  if (node->SonCount() == 0) return -1;
  // Parts of the same operator nested in each other are flattened with a
  // stack of their own: a conjunction of thousands of parts nests as deep.
  std::vector<NxOqlTreeNode*> pending;
  auto takeSons = [&](NxOqlTreeNode* n) {
    NxOqlTreeNode* a = TakeOut(n->Son(0));
    // Son 0 again, because taking out the first son has moved the second into its place.
    NxOqlTreeNode* b = TakeOut(n->Son(0));
    // The second son is pushed first so that parts are handled in the order of the text: (a and b)
    // and c is handled as a, b, c.
    if (b != nullptr) pending.push_back(b);
    if (a != nullptr) pending.push_back(a);
  };
  takeSons(node);
  while (!pending.empty()) {
    NxOqlTreeNode* part = pending.back();
    pending.pop_back();
    if (part->kind == node->kind && part->SonCount() > 0) {
      takeSons(part);
      continue;
    }
    const int rc = HandleChildNode(part);
    if (rc != 0) return rc;
  }
  return 0;
}

// Regroups the condition so that each innermost variable of the declarations over paths is named
// in it. The where reference may be replaced by a new node, changed becomes 1 once a bare
// condition is added, and the declaration list is empty afterwards.
int NxOqlTreeOrganizer::Perform(NxOqlTreeNode* statement, NxOqlTreeNode* from,
                                NxOqlTreeNode*& where, NxOqlTreeNode* sort, u16& changed) {
  changed = 0;
  NxOqlTree* syntax = analyser->tree;
  // 1. The declarations over paths: their roots, and the variables.
  std::vector<NxSymbol*> roots;
  std::vector<NxOqlTreeNode*> decls;
  if (from != nullptr && from->kind == OQL_variable_decl) {
    decls.push_back(from);
  } else if (from != nullptr) {
    for (int i = 0; i < from->SonCount(); ++i) decls.push_back(from->Son(i));
  }
  for (NxOqlTreeNode* d : decls) {
    if (d == nullptr || d->kind != OQL_variable_decl || d->SonCount() == 0) continue;
    // With one son the declaration is just the collection and the tree's starLeaf stands for the
    // variable; with more, son 0 is the variable and son 1 the collection.
    NxOqlTreeNode* collection = d->SonCount() == 1 ? d->Son(0) : d->Son(1);
    NxOqlTreeNode* variable = d->SonCount() == 1 ? syntax->starLeaf : d->Son(0);
    if (collection == nullptr || collection->kind != OQL_path_expr || variable == nullptr) continue;
    roots.push_back(collection->Son(0) != nullptr ? collection->Son(0)->symbol : nullptr);
    declList->Insert(new SymObj(variable->symbol), VLIST_BACK);
  }
  // 2. Only the innermost variables stay.
  for (VListObj* at = declList->first; at != nullptr;) {
    auto* entry = static_cast<SymObj*>(at);
    // Steps on before the entry may be removed and deleted below.
    at = at->next;
    bool isRoot = false;
    for (NxSymbol* r : roots) isRoot = isRoot || NxOqlAnalyser::SameSymbol(r, entry->symbol);
    if (!isRoot) continue;
    // Variables dropped here do not reach step 5, which sets the level of the remaining ones, so
    // theirs is set now.
    NxOqlAnalyser::SetLevel(entry->symbol, analyser->GetQueryLevel(entry->symbol));
    declList->Remove(entry);
    delete entry;
  }

  int rc = 0;
  bool rebuild = false;
  bool newWhere = false;
  // 3. By the kind of the condition.
  if (where == nullptr) {
    newWhere = declList->count > 0;
  } else if (where->kind == OQL_and) {
    rc = HandleBoolNode(where);
    rebuild = true;
  } else if (where->kind == OQL_true ||
             (where->kind == OQL_or && where->Son(0) != nullptr && where->Son(0)->kind == OQL_true)) {
    // A condition that is true is given up only when a variable remains to take its place;
    // otherwise it stays as it is.
    if (declList->count > 0) {
      TakeOut(where);
      where = nullptr;
      newWhere = true;
    }
  } else {
    // An or is organised within itself first, which sets the query symbol that the next step takes
    // off the declaration list.
    if (where->kind == OQL_or) rc = OrganizeNested(where);
    if (rc == 0) {
      (void)RemoveFromDeclList(where->querySymbol);
      // If other variables remain, the whole condition becomes one part of a new and: a comparison
      // on x with y still listed is joined with a bare y. If none remain, the condition stays
      // where it is.
      if (declList->count > 0) {
        TakeOut(where);
        rc = InsertToNodeList(where);
        where = nullptr;
        newWhere = true;
      }
    }
  }
  // 4. A new conjunction as the statement's condition.
  if (rc == 0 && newWhere) {
    NxOqlTreeNode* made =
        syntax->MakeNode(OQL_and, syntax->Builtin(OQL_T_NXBOOLEAN), nullptr, nullptr, nullptr,
                         nullptr);
    if (made == nullptr) {
      rc = ERR_OQL_FATAL;
    } else {
      // Sons are added at the right end, so the sort is taken out and added again to keep it
      // behind the condition.
      if (sort != nullptr) TakeOut(sort);
      syntax->AddRightSon(statement, made);
      if (sort != nullptr) syntax->AddRightSon(statement, sort);
      if (from != nullptr && from->kind == OQL_from) {
        // The statement's kind has to follow its new sons: OQL_dsf becomes OQL_dsfw, or OQL_dsfwg
        // when there is a sort.
        const bool distinct = statement->kind == OQL_dsf || statement->kind == OQL_dsfg ||
                              statement->kind == OQL_dsfw || statement->kind == OQL_dsfwg;
        if (distinct) {
          statement->kind = sort != nullptr ? OQL_dsfwg : OQL_dsfw;
        } else {
          statement->kind = sort != nullptr ? OQL_sfwg : OQL_sfw;
        }
      }
      where = made;
      rebuild = true;
    }
  }
  // 5. A bare condition for every variable the condition does not name.
  if (rc == 0 && rebuild) {
    for (VListObj* at = declList->first; at != nullptr && rc == 0; at = at->next) {
      NxSymbol* s = static_cast<SymObj*>(at)->symbol;
      NxOqlTreeNode* bare = syntax->MakeNode(OQL_id, s, nullptr, nullptr, nullptr, nullptr);
      if (bare == nullptr) {
        rc = ERR_OQL_FATAL;
        break;
      }
      NxOqlAnalyser::SetLevel(s, analyser->GetQueryLevel(s));
      bare->querySymbol = s;
      // Calls the tree directly because InsertNode would remove and delete the entry the loop is
      // standing on.
      rc = tree.Insert(bare);
      changed = 1;
    }
  }
  // 6. The conjunction written back.
  if (rc == 0 && rebuild) rc = BuildTree(where);
  // Cleared after a failure too, so no declarations carry over into the next statement.
  declList->Clear(1);
  return rc;
}
