// Random predicates over the example's items (the number 0 to 7, the
// text "t0" to "t5") for the query tests of local databases: how to put
// one into a prefix query and what it answers for an item.
#ifndef NX_INDEXSERVICE_TEST_ITEM_PREDICATES_H_
#define NX_INDEXSERVICE_TEST_ITEM_PREDICATES_H_

#include <functional>
#include <random>
#include <string>
#include <utility>

#include "inc/nxgenqry.h"

namespace local_crash {

// One item as the model sees it.
using Values = std::pair<int, std::string>;  // number, text

// A random predicate over the number (0 to 7) and the text ("t0" to
// "t5"): how to put it into a prefix query and what it answers.
struct Predicate {
  std::function<int(NxGenericQuery&)> write;
  std::function<bool(const Values&)> holds;
  std::string text;
};

inline bool Relation(u16 op, int c) {
  return ((op & NxCMP_EQ) != 0 && c == 0) || ((op & NxCMP_LT) != 0 && c < 0) || ((op & NxCMP_GT) != 0 && c > 0);
}

inline Predicate Leaf(std::mt19937& r) {
  const u16 relations[] = {NxCMP_EQ, NxCMP_LT, NxCMP_GT, NxCMP_LTE, NxCMP_GTE, NxCMP_NEQ};
  const u16 op = relations[r() % 6];
  if (r() % 2 == 0) {
    const i32 v = static_cast<i32>(r() % 8);
    return {[=](NxGenericQuery& q) {
              const int rc = q.SetMember(NxString("number"));
              return rc < 0 ? rc : q.SetValue(Nx4B_T, 1, &v, op, 1, 0);
            },
            [=](const Values& o) { return Relation(op, o.first < v ? -1 : o.first > v ? 1 : 0); },
            "number" + std::to_string(op) + ":" + std::to_string(v)};
  }
  const std::string v = "t" + std::to_string(r() % 6);
  return {[=](NxGenericQuery& q) { return q.Set(NxString("text"), NxString(v.c_str()), op); },
          [=](const Values& o) { return Relation(op, o.second.compare(v)); }, "text" + std::to_string(op) + ":" + v};
}

inline Predicate Random(std::mt19937& r, int depth) {
  const u32 pick = depth > 0 ? r() % 6 : 0;
  if (pick < 2) return Leaf(r);
  Predicate a = Random(r, depth - 1);
  if (pick == 5) {
    return {[=](NxGenericQuery& q) {
              const int rc = q.SetBoolOp(NxNOT);
              return rc < 0 ? rc : a.write(q);
            },
            [=](const Values& o) { return !a.holds(o); }, "NOT(" + a.text + ")"};
  }
  Predicate b = Random(r, depth - 1);
  const u8 ops[] = {NxAND, NxOR, NxXOR, NxNXOR};
  const char* names[] = {"AND", "OR", "XOR", "NXOR"};
  const u32 k = r() % 4;
  const u8 op = ops[k];
  return {[=](NxGenericQuery& q) {
            int rc = q.SetBoolOp(op);
            if (rc >= 0) rc = a.write(q);
            return rc < 0 ? rc : b.write(q);
          },
          [=](const Values& o) {
            const bool x = a.holds(o);
            const bool y = b.holds(o);
            return op == NxAND ? x && y : op == NxOR ? x || y : op == NxXOR ? x != y : x == y;
          },
          std::string(names[k]) + "(" + a.text + "," + b.text + ")"};
}

}  // namespace local_crash

#endif  // NX_INDEXSERVICE_TEST_ITEM_PREDICATES_H_
