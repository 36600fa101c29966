// The query-tree tests' schema (qtree_classes.h) with helpers that write
// queries, build trees and read them back as short shape texts.
#ifndef NX_NXCORE_TEST_QUERY_QTREE_WORLD_H_
#define NX_NXCORE_TEST_QUERY_QTREE_WORLD_H_

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>
#include <string>

#include "inc/nxbucket.h"
#include "inc/nxerror.h"
#include "inc/nxmember.h"
#include "inc/nxmetatype.h"
#include "inc/nxquery.h"
#include "inc/nxtypmgr.h"
#include "nxcore/inc/nxqtelem.h"
#include "nxcore/test/query/qtree_classes.h"
#include "nxcore/test/schema/link_dict.h"

namespace nxtest {

// Writers of one operation each.
inline void Int(NxQuery& q, u16 member, int value, u16 op = NxCMP_EQ, const NxClassId& cls = kOwner) {
  ASSERT_EQ(q.PutMember(cls, member, NxINT_T, 1, &value, op, 1, 0), 0);
}
inline void Text(NxQuery& q, u16 member, const char* value, u16 op = NxCMP_EQ) {
  NxString s(value);
  ASSERT_EQ(q.PutMember(kOwner, member, NxSTRING_T, 1, &s, op, 1, 0), 0);
}
inline void Sort(NxQuery& q, u16 member, i16 first = -1, i16 second = -1, u16 flags = 0,
                 char type = NxINT_T) {
  ASSERT_EQ(q.PutSortMember(kOwner, member, type, 1, NxSORT_FORWARD, first, second, flags), 0);
}
inline void Op(NxQuery& q, u8 op) { ASSERT_EQ(q.SetBoolOp(op), 0); }

// A short text of a tree's shape: T<index><relation> for a condition
// (with * for the wildcard bit and ! for a kept negation), S<index> for a
// sort member, F<index> for a full-text argument, Q<index>[sub-tree] for a
// sub-query, TRUE and FALSE, and OPERATOR(left,right).
inline std::string Shape(NxQTElem* e) {
  if (e == nullptr) return "-";
  std::string neg;
  if (NxMemberElem* m = e->cast2NxMemberElem()) neg = m->GetNegation() != 0 ? "!" : "";
  if (NxSortElem* s = e->cast2NxSortElem()) return "S" + std::to_string(s->GetMemberIndex());
  if (NxTypeElem* t = e->cast2NxTypeElem()) {
    std::string rel;
    if ((t->GetRelation() & NxCMP_LT) != 0) rel += "<";
    if ((t->GetRelation() & NxCMP_GT) != 0) rel += ">";
    if ((t->GetRelation() & NxCMP_EQ) != 0) rel += "=";
    if ((t->GetRelation() & NxCMP_WLD) != 0) rel += "*";
    return "T" + std::to_string(t->GetMemberIndex()) + rel + neg;
  }
  if (NxFullTextElem* f = e->cast2NxFullTextElem()) return "F" + std::to_string(f->GetMemberIndex()) + neg;
  if (NxSubClassElem* s = e->cast2NxSubClassElem()) {
    return "Q" + std::to_string(s->GetMemberIndex()) + neg + "[" +
           (s->GetSubTree() != nullptr ? Shape(s->GetSubTree()) : "") + "]";
  }
  if (e->cast2NxTrueElem() != nullptr) return "TRUE";
  if (e->cast2NxFalseElem() != nullptr) return "FALSE";
  if (NxBoolOpElem* op = e->cast2NxBoolOpElem()) {
    const char* name = op->cast2NxAndElem() != nullptr  ? "AND"
                       : op->cast2NxOrElem() != nullptr ? "OR"
                       : op->cast2NxXorElem() != nullptr ? "XOR"
                                                         : "NXOR";
    return std::string(name) + "(" + Shape(op->GetLeft()) + "," + Shape(op->GetRight()) + ")";
  }
  return "?";
}

inline std::string Printed(NxQTElem* e, u32 flags = 0) {
  NxString out;
  e->Print(out, flags);
  return out.StrGet() != nullptr ? out.StrGet() : "";
}

// A world and the prefix queries a test writes, freed with their chains
// when the test ends.
class QTreeTest : public ::testing::Test {
 protected:
  using Write = std::function<void(NxQuery&)>;
  void SetUp() override { ASSERT_TRUE(w.prepared); }
  void TearDown() override {
    for (NxQuery* q : queries) {
      q->FreeSubQueries();
      delete q;
    }
  }
  NxQuery* Query(const Write& write) {
    queries.push_back(new NxQuery(NxPREFIX));
    write(*queries.back());
    return queries.back();
  }
  Built BuildOf(const Write& write) { return Build(w, *Query(write)); }

  QTreeWorld w;
  std::vector<NxQuery*> queries;
};

}  // namespace nxtest

#endif  // NX_NXCORE_TEST_QUERY_QTREE_WORLD_H_
