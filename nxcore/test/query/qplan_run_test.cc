// Running query plans end to end over Owner objects: the sequential loop
// over the extent, node searches through the index service and their
// combination, the final loop over a set with its locks, and the sorted
// delivery.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "inc/nxerror.h"
#include "nxcore/test/console_capture.h"
#include "nxcore/test/fresh_process.h"
#include "nxcore/test/query/plan_run_world.h"

namespace nxtest {
namespace {

TEST_F(PlanRunTest, APointQueryFindsTheSameObjectsWithAndWithoutItsIndex) {
  Indexes(true, false);
  for (u32 i = 1; i <= 9; ++i) (void)Add(i, static_cast<int>(i % 3), "n" + std::to_string(i));
  for (bool indexed : {false, true}) {
    SCOPED_TRACE(indexed ? "indexed" : "sequential");
    base.admin.read.clear();
    NxQPlan* plan = PlanFor([](NxQuery& q) { Int(q, kAge, 1); }, indexed);
    EXPECT_EQ(Run(plan), 0);
    std::vector<u32> got = Delivered();
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<u32>{1, 4, 7}));
    EXPECT_EQ(base.admin.read.size(), indexed ? 0u : 9u);
  }
}


// ---- Indexed runs against sequential runs and the model -----------------------------------

// A random predicate over age (0 to 7) and name ("n0" to "n5"): how to
// write it and what it answers for an object.
struct Pred {
  std::function<void(NxQuery&)> write;
  std::function<bool(const OwnerModel&)> holds;
  std::string text;
};

Pred Leaf(std::mt19937& r) {
  const u16 ops[] = {NxCMP_EQ, NxCMP_LT, NxCMP_GT, NxCMP_LTE, NxCMP_GTE};
  const u16 op = ops[r() % 5];
  auto test = [op](int c) {
    return op == NxCMP_EQ ? c == 0 : op == NxCMP_LT ? c < 0 : op == NxCMP_GT ? c > 0 : op == NxCMP_LTE ? c <= 0 : c >= 0;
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

Pred Gen(std::mt19937& r, int depth) {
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

// The differential check in the current process: every predicate, with
// and without a sort, run over the indexes and sequentially, against the
// model. Answers the number of disagreements (printed).
class Differential : public PlanRunTest {
 protected:
  int Check(u32 seed, int predicates) {
    Indexes(true, true);
    std::mt19937 r(seed);
    for (u32 i = 1; i <= 40; ++i) {
      (void)Add(i, static_cast<int>(r() % 8), "n" + std::to_string(r() % 6));
    }
    int wrong = 0;
    for (int n = 0; n < predicates; ++n) {
      Pred p = Gen(r, 2);
      // 0: no sort, 1: by name ascending, 2: by age descending.
      const u32 sort = r() % 3;
      auto write = [&](NxQuery& q) {
        if (sort != 0) Op(q, NxAND);
        p.write(q);
        if (sort == 1) {
          ASSERT_EQ(q.PutSortMember(kOwner, kName, NxSTRING_T, 1, NxSORT_FORWARD, -1, -1, 0), 0);
        } else if (sort == 2) {
          ASSERT_EQ(q.PutSortMember(kOwner, kAge, NxINT_T, 1, NxSORT_REVERSE, -1, -1, 0), 0);
        }
      };
      std::vector<u32> model;
      for (const auto& [low, o] : objects) {
        if (p.holds(o)) model.push_back(low);
      }
      for (bool indexed : {false, true}) {
        NxQPlan* plan = PlanFor(write, indexed);
        const int rc = Run(plan);
        std::vector<u32> got = Delivered();
        bool ordered = true;
        for (size_t i = 1; i < got.size() && sort != 0; ++i) {
          const Owner& a = objects[got[i - 1]];
          const Owner& b = objects[got[i]];
          ordered = ordered && (sort == 1 ? a.name <= b.name : a.age >= b.age);
        }
        std::vector<u32> set = got;
        std::sort(set.begin(), set.end());
        if (rc != 0 || set != model || !ordered) {
          ++wrong;
          std::printf("%s %s sort %u: rc %d, %zu delivered, %zu expected%s\n", indexed ? "indexed" : "sequential",
                      p.text.c_str(), sort, rc, got.size(), model.size(), ordered ? "" : ", out of order");
        }
        plans.clear();
      }
    }
    return wrong;
  }
};

TEST_F(Differential, IndexedAndSequentialRunsAgreeWithTheModel) { EXPECT_EQ(Check(7, 60), 0); }

TEST_F(Differential, TheyAgreeForEitherSortAndEitherListForm) {
  // Both settings are read once per process.
  for (int byInsert : {0, 1}) {
    for (int form : {1, 2}) {
      const int rc = InFreshProcess([&] {
        return WithConfig({{"", "querySortByInsert", byInsert}, {"", "queryResultListImpl", form}},
                          [&] { return Check(11, 25) == 0 ? 0 : 1; });
      });
      EXPECT_EQ(rc, 0) << "querySortByInsert " << byInsert << ", queryResultListImpl " << form;
    }
  }
}

}  // namespace
}  // namespace nxtest
