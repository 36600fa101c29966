// The symbol associations of range variables declared over path
// expressions (c in x.children: c reaches its objects through x's
// children), and NxOqlTreeOrganizer, which rearranges the where-condition
// of a statement by range variable before any query is built: the parts
// of a conjunction are sorted along the association hierarchy (an outer
// variable's parts before those of the variables declared over its paths)
// and a bare condition is added for every such variable the condition does
// not mention, so that its sub-query exists at all.
//
// The association list owns its elements; the association tree owns its
// nodes but not the condition nodes, which belong to the syntax tree. An
// organizer lives on the stack for one reorganisation. Not thread-safe:
// everything here belongs to one analyser.
#ifndef NX_OQL_OQLTREEORG_H_
#define NX_OQL_OQLTREEORG_H_

#include "inc/nxexport.h"
#include "inc/nxstring.h"
#include "oql/oqlvlist.h"
#include "sys/nxplatform.h"

class NxOqlAnalyser;
class NxOqlTreeNode;
class NxSymbol;
class SymList;

class NX_EXPORT NxSymbolAssoc : public VListObj {
 public:
  NxSymbolAssoc(NxSymbol* variable, NxSymbol* root, NxOqlTreeNode* path, u32 c = 1, u16 cOp = 5)
      : symbol(variable), assocSymbol(root), node(path), count(c), countOp(cOp) {}

  NxSymbol* symbol;       // the variable declared over the path
  NxSymbol* assocSymbol;  // the root of the path: one level further out
  NxOqlTreeNode* node;    // the path that reaches the collection
  u32 count;
  u16 countOp;
};

class NX_EXPORT NxSymbolAssocList : public VList {
 public:
  NxSymbolAssocList() = default;
  ~NxSymbolAssocList() override;

  NxSymbolAssoc* FindAssociation(const NxSymbol* symbol) const;
  NxSymbolAssoc* FindAssociation(const NxString& name) const;
  NxSymbol* FindAssocSymbol(const NxSymbol* symbol) const;
  NxOqlTreeNode* FindAssocTreeNode(const NxSymbol* symbol) const;
  NxSymbol* FindSymbol4Assoc(const NxSymbol* symbol) const;
  NxSymbolAssocList* Copy() const;
  void Print() override {}
};

class NX_EXPORT NxSymbolAssocTreeNode : public VListObj {
 public:
  explicit NxSymbolAssocTreeNode(NxSymbol* s, NxSymbolAssocTreeNode* up = nullptr)
      : symbol(s), parent(up) {}
  ~NxSymbolAssocTreeNode() override;

  // Depth first in child order, this node first.
  NxSymbolAssocTreeNode* GetNode(NxSymbol* s);
  // Appends a child for every association of the list whose root is this
  // node's symbol, and their children.
  void CreateChildren(const NxSymbolAssocList& list);
  // Appends this node's condition parts and those of its children, in
  // the order the rebuilt conjunction takes them; empties the lists.
  void TakeParts(VList& out);

  NxSymbol* symbol;
  NxSymbolAssocTreeNode* parent;
  VList children;    // owned
  VList conditions;  // of NxOqlTreeNode, not owned
};

class NX_EXPORT NxSymbolAssocTree {
 public:
  NxSymbolAssocTree() = default;
  NxSymbolAssocTree(const NxSymbolAssocTree&) = delete;
  NxSymbolAssocTree& operator=(const NxSymbolAssocTree&) = delete;
  ~NxSymbolAssocTree();

  void Create(NxOqlAnalyser* analyser);
  // ERR_OQL_FATAL when the part's query symbol has no node.
  int Insert(NxOqlTreeNode* conditionNode);
  // Writes every part back as a right-leaning chain of `kind` into node
  // (a new node when null).
  int BuildTree(NxOqlAnalyser* analyser, int kind, NxOqlTreeNode*& node);

  NxSymbolAssocTreeNode* root = nullptr;  // owned
};

class NX_EXPORT NxOqlTreeOrganizer {
 public:
  NxOqlTreeOrganizer(NxOqlAnalyser* owner, SymList* declarations);
  NxOqlTreeOrganizer(const NxOqlTreeOrganizer&) = delete;
  NxOqlTreeOrganizer& operator=(const NxOqlTreeOrganizer&) = delete;

  int Perform(NxOqlTreeNode* statement, NxOqlTreeNode* from, NxOqlTreeNode*& where,
              NxOqlTreeNode* sort, u16& changed);
  int HandleBoolNode(NxOqlTreeNode* node);
  int HandleChildNode(NxOqlTreeNode* node);
  int InsertNode(NxOqlTreeNode* node);
  int InsertToNodeList(NxOqlTreeNode* node);
  int RemoveFromDeclList(NxSymbol* symbol);
  int BuildTree(NxOqlTreeNode* node);

  NxOqlAnalyser* analyser;
  SymList* declList;
  NxSymbolAssocTree tree;

 private:
  // A boolean node of the other kind inside a conjunction, organised by a
  // nested organizer of its own.
  int OrganizeNested(NxOqlTreeNode* node);
};

#endif  // NX_OQL_OQLTREEORG_H_
