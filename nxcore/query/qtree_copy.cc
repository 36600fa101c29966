// Query-tree walks: destruction, copies, the operation queue written back
// from a tree, and the sort and increment marks.
#include <cstdlib>
#include <vector>

#include "inc/nxerror.h"
#include "inc/nxgenqry.h"
#include "inc/nxparamset.h"
#include "inc/nxqsortvalue.h"
#include "inc/nxquery.h"
#include "inc/nxtypmgr.h"
#include "nxcore/inc/nxqtelem.h"
#include "nxcore/query/qtree_walk.h"

// ---- Destruction --------------------------------------------------------------

void NxQTreeBuilder::DetachChildren(NxQTElem* e, std::vector<NxQTElem*>& out) {
  // Moves the direct children of e into out and cuts every link to them, so the caller owns them
  // afterwards. Only one level is taken; DeleteAll reaches deeper levels by calling this again for
  // each child. Null children are not handed over.
  if (e == nullptr) return;
  if (NxBoolOpElem* op = e->cast2NxBoolOpElem()) {
    if (op->left != nullptr) out.push_back(op->left);
    if (op->right != nullptr) out.push_back(op->right);
    // The links are cleared so that nothing reached through op can touch the children again once
    // out holds them.
    op->left = nullptr;
    op->right = nullptr;
  } else if (NxSubClassElem* sub = e->cast2NxSubClassElem()) {
    if (sub->subTree != nullptr) out.push_back(sub->subTree);
    sub->subTree = nullptr;
  } else if (NxCompoundElem* compound = e->cast2NxCompoundElem()) {
    for (u32 k = 0; k < compound->components.GetCount(); ++k) {
      NxQTElem* c = *static_cast<NxQTElem**>(compound->components.Element(k));
      if (c != nullptr) out.push_back(c);
    }
    // The pointers have already been collected, so emptying the list drops the links and not the
    // elements.
    compound->components.Clear();
  }
}

// Frees every tree whose root is in pending. Each element first pushes its children onto the same
// stack and is then deleted, so a deep tree costs heap space and not call depth. An element must
// be reachable by one path only, since one that is pushed twice would be deleted twice. A null
// entry is harmless, as both steps accept it.
void NxQTreeBuilder::DeleteAll(std::vector<NxQTElem*>& pending) {
  while (!pending.empty()) {
    NxQTElem* e = pending.back();
    pending.pop_back();
    DetachChildren(e, pending);
    delete e;  // holds nothing below it any more
  }
}

void NxQTreeBuilder::DeleteTree(NxQTElem* e) {
  if (e == nullptr) return;
  std::vector<NxQTElem*> pending{e};
  DeleteAll(pending);
}

// ---- Copies -------------------------------------------------------------------

NxQTElem* NxQTreeBuilder::CopyOne(NxQTElem* e) {
  // The copy is made with the copy constructor of the concrete class, found by trying the casts in
  // turn. It covers this one element; CloneTree replaces the child links afterwards. e must not be
  // null, and an element that answers none of the casts gives nullptr.
  if (NxSortElem* x = e->cast2NxSortElem()) return new NxSortElem(*x);
  if (NxTypeElem* x = e->cast2NxTypeElem()) return new NxTypeElem(*x);
  if (NxFullTextElem* x = e->cast2NxFullTextElem()) return new NxFullTextElem(*x);
  if (NxSubClassElem* x = e->cast2NxSubClassElem()) return new NxSubClassElem(*x);
  if (NxCompoundElem* x = e->cast2NxCompoundElem()) return new NxCompoundElem(*x);
  if (NxLeakElem* x = e->cast2NxLeakElem()) return new NxLeakElem(*x);
  if (NxTrueElem* x = e->cast2NxTrueElem()) return new NxTrueElem(*x);
  if (NxFalseElem* x = e->cast2NxFalseElem()) return new NxFalseElem(*x);
  // The operator base class alone does not say what to construct, so a second round of casts picks
  // the concrete operator.
  if (NxBoolOpElem* op = e->cast2NxBoolOpElem()) {
    if (NxAndElem* x = op->cast2NxAndElem()) return new NxAndElem(*x);
    if (NxOrElem* x = op->cast2NxOrElem()) return new NxOrElem(*x);
    if (NxXorElem* x = op->cast2NxXorElem()) return new NxXorElem(*x);
    if (NxNXorElem* x = op->cast2NxNXorElem()) return new NxNXorElem(*x);
  }
  return nullptr;
}

// Copies the tree from the top down: the root first, then the children of each copied pair, with
// parent links pointing into the new tree. The caller owns the returned tree.
NxQTElem* NxQTreeBuilder::CloneTree(NxQTElem* source, int& result) {
  result = 0;
  NxQTElem* root = CopyOne(source);
  if (root == nullptr) {
    result = ERR_NX_ILLEGAL_PARAMETER;
    return nullptr;
  }
  struct Pair {
    NxQTElem* from;
    NxQTElem* to;
  };
  // Each entry pairs a source element with its finished copy whose children still have to be made.
  std::vector<Pair> pending{{source, root}};
  auto copyInto = [&pending](NxQTElem* from, NxQTElem* to, NxQTElem*& slot) {
    // The slot may still hold what the copy constructor took over from the source. Clearing it
    // first keeps the new tree from sharing a child with the old one.
    slot = nullptr;
    if (from == nullptr) return;
    slot = CopyOne(from);
    if (slot == nullptr) return;
    slot->SetParent(to);
    pending.push_back({from, slot});
  };
  while (!pending.empty()) {
    const Pair p = pending.back();
    pending.pop_back();
    if (NxBoolOpElem* op = p.from->cast2NxBoolOpElem()) {
      NxBoolOpElem* copy = p.to->cast2NxBoolOpElem();
      copyInto(op->left, copy, copy->left);
      if (result == 0) copyInto(op->right, copy, copy->right);
    } else if (NxSubClassElem* sub = p.from->cast2NxSubClassElem()) {
      NxSubClassElem* copy = p.to->cast2NxSubClassElem();
      copyInto(sub->subTree, copy, copy->subTree);
    } else if (NxCompoundElem* compound = p.from->cast2NxCompoundElem()) {
      NxCompoundElem* copy = p.to->cast2NxCompoundElem();
      for (u32 k = 0; k < compound->components.GetCount(); ++k) {
        NxQTElem* c = *static_cast<NxQTElem**>(compound->components.Element(k));
        NxQTElem* cc = c != nullptr ? CopyOne(c) : nullptr;
        if (cc == nullptr) continue;
        // The parent is the copied compound, not the source one, so walks upwards stay inside the
        // new tree.
        cc->SetParent(copy);
        const int rc = copy->Insert(cc);
        if (rc < 0) {
          // The list did not take this copy and it is not on the stack either, so nothing else
          // would free it.
          delete cc;
          if (result == 0) result = rc;
          // This ends the current compound only; pairs already on the stack are still completed.
          // The first error code is the one kept in result.
          break;
        }
        pending.push_back({c, cc});
      }
    }
  }
  // The root comes back even when result holds an Insert error, so a caller has to check result
  // and still has a tree to free.
  return root;
}

NxQTElem* NxTypeElem::Clone(int& result, u16 /*x*/) { return NxQTreeBuilder::CloneTree(this, result); }
NxQTElem* NxSortElem::Clone(int& result, u16 /*x*/) { return NxQTreeBuilder::CloneTree(this, result); }
NxQTElem* NxFullTextElem::Clone(int& result, u16 /*x*/) {
  return NxQTreeBuilder::CloneTree(this, result);
}
NxQTElem* NxSubClassElem::Clone(int& result, u16 /*x*/) {
  return NxQTreeBuilder::CloneTree(this, result);
}
NxQTElem* NxCompoundElem::Clone(int& result, u16 /*x*/) {
  return NxQTreeBuilder::CloneTree(this, result);
}
NxQTElem* NxLeakElem::Clone(int& result, u16 /*x*/) { return NxQTreeBuilder::CloneTree(this, result); }
NxQTElem* NxTrueElem::Clone(int& result, u16 /*x*/) { return NxQTreeBuilder::CloneTree(this, result); }
NxQTElem* NxFalseElem::Clone(int& result, u16 /*x*/) { return NxQTreeBuilder::CloneTree(this, result); }
NxQTElem* NxAndElem::Clone(int& result, u16 /*x*/) { return NxQTreeBuilder::CloneTree(this, result); }
NxQTElem* NxOrElem::Clone(int& result, u16 /*x*/) { return NxQTreeBuilder::CloneTree(this, result); }
NxQTElem* NxXorElem::Clone(int& result, u16 /*x*/) { return NxQTreeBuilder::CloneTree(this, result); }
NxQTElem* NxNXorElem::Clone(int& result, u16 /*x*/) { return NxQTreeBuilder::CloneTree(this, result); }

// ---- Writing a tree back ------------------------------------------------------

namespace {

u8 OperatorByte(u16 treeType) {
  switch (treeType) {
    case NxQT_OR: return NxOR;
    case NxQT_XOR: return NxXOR;
    case NxQT_NXOR: return NxNXOR;
    // NxQT_AND and any other tree type that is not listed give the AND byte.
    default: return NxAND;
  }
}

}  // namespace

// Writes the tree into the query in prefix order, each operator before its operands. For AND(a,
// OR(b, c)) the sequence is AND, a, OR, b, c. The first negative code stops the walk, and what was
// written before it stays in the query. Success is reported as 0, even if the last call returned a
// positive value.
int NxQTreeBuilder::GenQueueTree(NxQTElem* root, NxQuery* query) {
  if (root == nullptr || query == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  struct Item {
    NxQTElem* e;
    NxQuery* target;
    NxQuery* sub;  // set: write the sub-query record of e with this query
  };
  std::vector<Item> pending{{root, query, nullptr}};
  int rc = 0;
  while (rc >= 0 && !pending.empty()) {
    // Taken by value, because the pushes below can move the vector's storage.
    const Item it = pending.back();
    pending.pop_back();
    NxQTElem* e = it.e;
    NxQuery* q = it.target;
    // Second visit of a sub-class element: its subtree has by now been written into it.sub, so the
    // record can be added to the outer query.
    if (it.sub != nullptr) {
      NxSubClassElem* s = e->cast2NxSubClassElem();
      // The record names the scope class itself: a query without a base
      // cannot answer its class id.
      rc = q->PutSubQuery(s->declaringClassId, s->memberIndex, it.sub, s->count, s->countCmpOp,
                          &s->scopeClassId);
      if (rc < 0) delete it.sub;  // it did not join the chain
      continue;
    }
    NxMemberElem* member = e->cast2NxMemberElem();
    // Each write is checked: a lost NOT or AND byte would leave the
    // opposite condition in the queue.
    if (member != nullptr && member->negation != 0 && e->cast2NxSortElem() == nullptr &&
        e->cast2NxLeakElem() == nullptr) {
      // NOT goes in front of the operand it negates, so it has to be written before the element
      // itself. Sort and leak elements get no NOT, whatever their negation says.
      rc = q->SetBoolOp(NxNOT);
      if (rc < 0) break;
    }
    if (NxSortElem* sort = e->cast2NxSortElem()) {
      const u16 flags = sort->HasAttr(NxQTA_CODESET_OR_CANDIDATES) ? NX_SRT_USE_CODESET : 0;
      rc = q->PutSortMember(sort->declaringClassId, sort->memberIndex, sort->baseTypeId,
                            sort->numElements, static_cast<NxSortOp>(sort->sortOp),
                            sort->firstLength, sort->secondLength, flags);
    } else if (NxTypeElem* type = e->cast2NxTypeElem()) {
      // A value that cannot be made must not turn into a condition
      // without value.
      if (type->storedValue != nullptr && type->GetMemoryValue() == nullptr) {
        rc = ERR_NX_MEMORY;
        break;
      }
      rc = q->PutMember(type->declaringClassId, type->memberIndex, type->baseTypeId,
                        type->numElements, type->GetMemoryValue(),
                        static_cast<u16>(type->relation | type->modifiers), type->count,
                        type->countCmpOp);
    } else if (NxFullTextElem* text = e->cast2NxFullTextElem()) {
      rc = q->PutArgument(text->declaringClassId, text->memberIndex, text->argument,
                          text->parameters);
    } else if (NxSubClassElem* sub = e->cast2NxSubClassElem()) {
      // Without a subtree there is no nested condition, so the record is written at once with a
      // null query.
      if (sub->subTree == nullptr) {
        rc = q->PutSubQuery(sub->declaringClassId, sub->memberIndex, nullptr, sub->count,
                            sub->countCmpOp, &sub->scopeClassId);
      } else {
        // Until PutSubQuery accepts it, this query belongs to the walk: it is deleted either when
        // that call fails or in the clean-up after the loop.
        auto* subQuery = new NxGenericQuery(q->GetBase(), sub->scopeClassId, NxPREFIX, 0);
        // The record is pushed first and therefore popped last. The whole subtree goes into
        // subQuery before the record is put into q.
        pending.push_back({e, q, subQuery});
        pending.push_back({sub->subTree, subQuery, nullptr});
      }
    } else if (NxCompoundElem* compound = e->cast2NxCompoundElem()) {
      std::vector<NxQTElem*> parts;
      for (u32 k = 0; k < compound->components.GetCount(); ++k) {
        NxQTElem* c = *static_cast<NxQTElem**>(compound->components.Element(k));
        // Leak elements write no operand here, so they must not be counted when the operators are
        // worked out.
        if (c != nullptr && c->cast2NxLeakElem() == nullptr) parts.push_back(c);
      }
      // In prefix form n operands need n - 1 operators in front. Components a, b, c give AND, AND,
      // a, b, c, while a single component gets no operator.
      for (size_t k = 1; k < parts.size() && rc >= 0; ++k) rc = q->SetBoolOp(NxAND);
      // Pushed in reverse, so that the first component is popped and written first.
      for (auto c = parts.rbegin(); c != parts.rend(); ++c) pending.push_back({*c, q, nullptr});
    } else if (NxBoolOpElem* op = e->cast2NxBoolOpElem()) {
      rc = q->SetBoolOp(OperatorByte(op->treeType));
      // Right goes onto the stack before left, so the left operand is written first.
      if (op->right != nullptr) pending.push_back({op->right, q, nullptr});
      if (op->left != nullptr) pending.push_back({op->left, q, nullptr});
    } else if (e->cast2NxTrueElem() != nullptr) {
      rc = q->SetConstant(1);
    } else if (e->cast2NxFalseElem() != nullptr) {
      rc = q->SetConstant(0);
    } else {
      // The qualified name bypasses virtual dispatch. An override that forwards to this function,
      // as those below do, would otherwise call it again for the same element without end.
      rc = e->NxQTElem::GenQueue(q);
    }
  }
  // Sub-queries not yet handed to their record are the writer's.
  for (const Item& it : pending) {
    if (it.sub != nullptr) delete it.sub;
  }
  return rc < 0 ? rc : 0;
}

int NxTypeElem::GenQueue(NxQuery* query) { return NxQTreeBuilder::GenQueueTree(this, query); }
int NxSortElem::GenQueue(NxQuery* query) { return NxQTreeBuilder::GenQueueTree(this, query); }
int NxFullTextElem::GenQueue(NxQuery* query) { return NxQTreeBuilder::GenQueueTree(this, query); }
int NxSubClassElem::GenQueue(NxQuery* query) { return NxQTreeBuilder::GenQueueTree(this, query); }
int NxCompoundElem::GenQueue(NxQuery* query) { return NxQTreeBuilder::GenQueueTree(this, query); }
int NxBoolOpElem::GenQueue(NxQuery* query) { return NxQTreeBuilder::GenQueueTree(this, query); }
int NxTrueElem::GenQueue(NxQuery* query) { return NxQTreeBuilder::GenQueueTree(this, query); }
int NxFalseElem::GenQueue(NxQuery* query) { return NxQTreeBuilder::GenQueueTree(this, query); }

// ---- Marks --------------------------------------------------------------------

int NxQTreeBuilder::MarkSortSubTrees(NxQTElem* root) {
  // Sets NxQTA_SORT_SUBTREE from the bottom up and returns whether the root got it. An element is
  // visited twice if it has children to enter: once to push them, and again when they are finished
  // and their marks can be read. A null root counts as unmarked.
  if (root == nullptr) return 0;
  struct Visit {
    NxQTElem* e;
    bool expanded;
  };
  auto visitsChildren = [](NxQTElem* e) {
    NxBoolOpElem* op = e->cast2NxBoolOpElem();
    // Among the operators only AND and OR are entered. XOR and NXOR are treated as leaves: they
    // get the mark 0, and the elements below them are left untouched.
    return (op != nullptr && (op->cast2NxAndElem() != nullptr || op->cast2NxOrElem() != nullptr)) ||
           e->cast2NxSubClassElem() != nullptr || e->cast2NxCompoundElem() != nullptr;
  };
  auto marked = [](NxQTElem* e) { return e != nullptr && e->HasAttr(NxQTA_SORT_SUBTREE); };
  std::vector<Visit> pending{{root, false}};
  while (!pending.empty()) {
    Visit& v = pending.back();
    NxQTElem* e = v.e;
    if (!v.expanded && visitsChildren(e)) {
      // Set before the pushes, because v refers into the vector and may dangle as soon as it
      // grows. For the same reason the rest of the pass uses e.
      v.expanded = true;
      std::vector<NxQTElem*> children;
      if (NxBoolOpElem* op = e->cast2NxBoolOpElem()) {
        children = {op->left, op->right};
      } else if (NxSubClassElem* sub = e->cast2NxSubClassElem()) {
        children = {sub->subTree};
      } else if (NxCompoundElem* compound = e->cast2NxCompoundElem()) {
        for (u32 k = 0; k < compound->components.GetCount(); ++k) {
          children.push_back(*static_cast<NxQTElem**>(compound->components.Element(k)));
        }
      }
      for (NxQTElem* c : children) {
        if (c != nullptr) pending.push_back({c, false});
      }
      continue;
    }
    pending.pop_back();
    const bool underSub = e->GetParent() != nullptr && e->GetParent()->cast2NxSubClassElem() != nullptr;
    int value = 0;
    if (e->cast2NxSortElem() != nullptr) {
      value = 1;
    } else if (NxBoolOpElem* op = e->cast2NxBoolOpElem(); op != nullptr && visitsChildren(e)) {
      // Both sides have to be marked, and a missing child counts as unmarked. AND(sort, sort) gets
      // 1, AND(sort, type) gets 0.
      value = marked(op->left) && marked(op->right) ? 1 : 0;
    } else if (NxSubClassElem* sub = e->cast2NxSubClassElem()) {
      value = marked(sub->subTree) ? 1 : 0;
    } else if (NxCompoundElem* compound = e->cast2NxCompoundElem()) {
      value = 1;
      for (u32 k = 0; k < compound->components.GetCount(); ++k) {
        // One unmarked or null component is enough to clear the mark of the whole compound.
        if (!marked(*static_cast<NxQTElem**>(compound->components.Element(k)))) value = 0;
      }
    }
    // Written for 0 as well as 1, so a mark left from an earlier walk does not survive.
    e->SetAttr(value, NxQTA_SORT_SUBTREE);
    // This second mark is only for a marked element whose direct parent is a sub-class element;
    // elements further down do not get it.
    e->SetAttr(value != 0 && underSub, NxQTA_SORT_UNDER_SUBQUERY);
  }
  return marked(root) ? 1 : 0;
}

int NxQTreeBuilder::ClearSortValue(NxQTElem* root, NxQSortValue* values) {
  std::vector<NxQTElem*> pending;
  if (root != nullptr) pending.push_back(root);
  while (!pending.empty()) {
    NxQTElem* e = pending.back();
    pending.pop_back();
    if (NxSortElem* sort = e->cast2NxSortElem()) {
      if (values != nullptr) {
        NxQSortValue& v = values[sort->sortPos];
        // The buffers must come from the malloc family. Pointer and length are reset at once, so a
        // second sort element with the same sortPos only frees a null pointer. sortPos has to be a
        // valid index into values.
        std::free(v.data);
        v.data = nullptr;
        v.length = 0;
      }
    } else if (NxSubClassElem* sub = e->cast2NxSubClassElem()) {
      if (sub->subTree != nullptr) pending.push_back(sub->subTree);
    } else if (NxCompoundElem* compound = e->cast2NxCompoundElem()) {
      // Counting down puts the first component on top of the stack, so components are handled in
      // list order. Using k - 1 keeps the unsigned counter from wrapping below zero.
      for (u32 k = compound->components.GetCount(); k > 0; --k) {
        NxQTElem* c = *static_cast<NxQTElem**>(compound->components.Element(k - 1));
        if (c != nullptr) pending.push_back(c);
      }
    }
  }
  return 0;
}

// Passes the mark down along the right-hand side of the operators. With on = 1, AND(a, AND(b, c))
// gives 1 to both operators and to c, and 0 to a and b. A null root or child is skipped when it is
// popped.
void NxQTreeBuilder::SetIncrementPtr(NxQTElem* root, u16 on) {
  struct Item {
    NxQTElem* e;
    u16 on;
  };
  std::vector<Item> pending{{root, on}};
  while (!pending.empty()) {
    const Item it = pending.back();
    pending.pop_back();
    if (it.e == nullptr) continue;
    it.e->SetAttr(it.on, NxQTA_INCREMENT_PTR);
    if (NxBoolOpElem* op = it.e->cast2NxBoolOpElem()) {
      // Everything below a left operand gets 0, since the value is inherited from here on.
      pending.push_back({op->left, 0});
      pending.push_back({op->right, it.on});
    } else if (NxSubClassElem* sub = it.e->cast2NxSubClassElem()) {
      // A sub-class element hands its own value on unchanged.
      pending.push_back({sub->subTree, it.on});
    }
  }
}
