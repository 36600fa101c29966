// Random predicates over the Owner's age (0 to 7) and name ("n0" to "n5")
// with AND, OR, XOR, NXOR and NOT, each with the model's answer, for the
// differential checks of query runs.
#ifndef NX_NXCORE_TEST_QUERY_OWNER_PREDICATES_H_
#define NX_NXCORE_TEST_QUERY_OWNER_PREDICATES_H_

#include <functional>
#include <map>
#include <vector>
#include <random>
#include <string>

#include "nxcore/test/query/plan_run_world.h"

namespace nxtest {

// A random predicate over age (0 to 7) and name ("n0" to "n5"): how to
// write it and what it answers for an object.
struct Pred {
  std::function<void(NxQuery&)> write;
  std::function<bool(const OwnerModel&)> holds;
  std::string text;
};

inline Pred Leaf(std::mt19937& r) {
  const u16 ops[] = {NxCMP_EQ, NxCMP_LT, NxCMP_GT, NxCMP_LTE, NxCMP_GTE};
  const u16 op = ops[r() % 5];
  auto test = [op](int c) {
    if (op == NxCMP_EQ) return c == 0;
    if (op == NxCMP_LT) return c < 0;
    if (op == NxCMP_GT) return c > 0;
    return op == NxCMP_LTE ? c <= 0 : c >= 0;
  };
  if (r() % 2 == 0) {
    const int v = static_cast<int>(r() % 8);
    return {[=](NxQuery& q) { Int(q, kAge, v, op); },
            [=](const OwnerModel& o) { return test(o.age < v ? -1 : o.age > v ? 1 : 0); },
            "age" + std::to_string(op) + ":" + std::to_string(v)};
  }
  const std::string v = "n" + std::to_string(r() % 6);
  return {[=](NxQuery& q) { Text(q, kName, v.c_str(), op); },
          [=](const OwnerModel& o) { return test(o.name.compare(v)); },
          "name" + std::to_string(op) + ":" + v};
}

inline Pred Gen(std::mt19937& r, int depth) {
  const u32 pick = depth > 0 ? r() % 6 : 0;
  if (pick < 2) return Leaf(r);
  Pred a = Gen(r, depth - 1);
  if (pick == 5) {
    return {[=](NxQuery& q) {
              Op(q, NxNOT);
              a.write(q);
            },
            [=](const OwnerModel& o) { return !a.holds(o); }, "NOT(" + a.text + ")"};
  }
  Pred b = Gen(r, depth - 1);
  const u8 ops[] = {NxAND, NxOR, NxXOR, NxNXOR};
  const char* names[] = {"AND", "OR", "XOR", "NXOR"};
  const u32 k = r() % 4;
  const u8 op = ops[k];
  return {[=](NxQuery& q) {
            Op(q, op);
            a.write(q);
            b.write(q);
          },
          [=](const OwnerModel& o) {
            const bool x = a.holds(o);
            const bool y = b.holds(o);
            return op == NxAND ? x && y : op == NxOR ? x || y : op == NxXOR ? x != y : x == y;
          },
          std::string(names[k]) + "(" + a.text + "," + b.text + ")"};
}

// The predicate, ANDed with a sort member when sort is 1 (name ascending)
// or 2 (age descending).
inline void WriteSorted(NxQuery& q, const Pred& p, u32 sort) {
  if (sort != 0) Op(q, NxAND);
  p.write(q);
  if (sort == 1) {
    ASSERT_EQ(q.PutSortMember(kOwner, kName, NxSTRING_T, 1, NxSORT_FORWARD, -1, -1, 0), 0);
  } else if (sort == 2) {
    ASSERT_EQ(q.PutSortMember(kOwner, kAge, NxINT_T, 1, NxSORT_REVERSE, -1, -1, 0), 0);
  }
}

// Whether the delivered objects (low ids) follow that sort.
inline bool InSortOrder(const std::vector<u32>& got, const std::map<u32, OwnerModel>& objects, u32 sort) {
  for (size_t i = 1; i < got.size() && sort != 0; ++i) {
    const OwnerModel& a = objects.at(got[i - 1]);
    const OwnerModel& b = objects.at(got[i]);
    if (!(sort == 1 ? a.name <= b.name : a.age >= b.age)) return false;
  }
  return true;
}

}  // namespace nxtest

#endif  // NX_NXCORE_TEST_QUERY_OWNER_PREDICATES_H_
