// Query result lists in both forms: the orders against a plain model, the
// switch of compare kind, merges for the boolean operators, iterators, and
// the ownership of sort values on every path (checked by the leak and
// address sanitizers).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "inc/nxconfig.h"
#include "inc/nxerror.h"
#include "inc/nxqlist.h"
#include "nxcore/test/fresh_process.h"

namespace {

constexpr int kList = 1;
constexpr int kTree = 2;

NxRef Ref(u16 h, u32 l, u16 d = 1) {
  NxRef r;
  r.oid.H = h;
  r.oid.L = l;
  r.D = d;
  r.clid = NxClassId(7, 0);
  return r;
}

// An entry holding copies of `values` as sort values ("" is an empty
// value); the caller hands it to a list or releases it.
NxQListEntry Entry(const NxRef& ref, const std::vector<std::string>& values = {}, bool verified = true) {
  NxQListEntry e;
  e.ref = ref;
  if (!values.empty()) {
    e.sortValues = NxQSortValue::AllocArray(static_cast<u32>(values.size()));
    e.flags = static_cast<u16>(values.size());
    for (size_t i = 0; i < values.size(); ++i) {
      if (values[i].empty()) continue;
      e.sortValues[i].data = static_cast<u8*>(std::malloc(values[i].size()));
      std::memcpy(e.sortValues[i].data, values[i].data(), values[i].size());
      e.sortValues[i].length = static_cast<u16>(values[i].size());
    }
  }
  e.SetVerified(verified);
  return e;
}

std::string ValueOf(const NxQListEntry& e, u16 i) {
  if (e.sortValues == nullptr || i >= e.SortValueCount() || e.sortValues[i].data == nullptr) return "";
  return std::string(reinterpret_cast<const char*>(e.sortValues[i].data), e.sortValues[i].length);
}

// The compare function of a sort position: byte order in format 0x81 and
// the reverse in format 0xC1, so that a list that passes the wrong format
// comes out in the wrong order. Anything unexpected is counted.
int gBadCompareCalls = 0;
int FakeCompare(u8 format, u32 l1, const void* v1, u32 l2, const void* v2, u16 option, u32 count, int&) {
  if ((format != 0x81 && format != 0xC1) || option != NxCMP_IGNOREWILDCARDS || count != 3 || l1 == 0 ||
      l2 == 0) {
    ++gBadCompareCalls;
  }
  const int r = std::memcmp(v1, v2, std::min(l1, l2));
  const int order = r != 0 ? r : (l1 < l2 ? -1 : (l1 > l2 ? 1 : 0));
  return format == 0xC1 ? -order : order;
}

// One sort position of the model.
struct Position {
  bool descending;
  bool formatC1;
  i16 maxLength;
};

// The model of the ordering: values cut to their maximum length, two
// filled ones by the byte order (reversed for 0xC1), an empty one before
// a filled one; descending negates; ties by (H, L, database part).
struct ModelEntry {
  std::vector<std::string> values;
  u16 h;
  u32 l;
  u16 d;
};

bool ModelLess(const std::vector<Position>& pos, const ModelEntry& a, const ModelEntry& b) {
  for (size_t i = 0; i < pos.size(); ++i) {
    std::string va = a.values[i], vb = b.values[i];
    if (pos[i].maxLength > 0) {
      va = va.substr(0, static_cast<size_t>(pos[i].maxLength));
      vb = vb.substr(0, static_cast<size_t>(pos[i].maxLength));
    }
    int r;
    if (!va.empty() && !vb.empty()) {
      r = va.compare(vb);
      r = r < 0 ? -1 : (r > 0 ? 1 : 0);
      if (pos[i].formatC1) r = -r;
    } else {
      r = va.size() > vb.size() ? 1 : (va.size() < vb.size() ? -1 : 0);
    }
    if (r != 0) return pos[i].descending ? r > 0 : r < 0;
  }
  return std::tie(a.h, a.l, a.d) < std::tie(b.h, b.l, b.d);
}

// A list of one form with sort descriptors for `positions`.
struct SortedList {
  SortedList(int form, const std::vector<Position>& positions) : list(nullptr, 8, form) {
    for (size_t i = 0; i < positions.size(); ++i) {
      descs[i].compare = FakeCompare;
      descs[i].numberOfValueElements = 3;
      descs[i].order = positions[i].descending ? NxQSortValueDesc::kDescending : 0;
      descs[i].maximumLength = positions[i].maxLength;
      descs[i].flags = positions[i].formatC1 ? NxQSortValueDesc::kFormatC1 : 0;
    }
    Shape(list, static_cast<u16>(positions.size()), NxQL_CMP_SORT);
  }
  void Shape(NxQList& l, u16 count, int kind) {
    l.GetContainer()->sortDescs = descs;
    l.GetContainer()->sortCount = count;
    (void)l.GetContainer()->NxQL_SetCompareFct(kind);
  }
  NxQSortValueDesc descs[3];
  NxQList list;
};

std::vector<NxQListEntry*> Walk(const NxQList& list) {
  std::vector<NxQListEntry*> out;
  NxQListIterator it(&list);
  int err = 0;
  for (int rc = it.First(); rc == 0; rc = it.Next()) out.push_back(it.GetElement(err));
  return out;
}

std::vector<u32> Ls(const NxQList& list) {
  std::vector<u32> out;
  for (NxQListEntry* e : Walk(list)) out.push_back(e->ref.oid.L);
  return out;
}

class QListForms : public ::testing::TestWithParam<int> {};

TEST_P(QListForms, RandomEntriesComeOutInTheOrderOfTheModel) {
  std::mt19937 rng(20261217u + static_cast<u32>(GetParam()));
  const char alphabet[] = "abc";
  gBadCompareCalls = 0;
  for (int round = 0; round < 60; ++round) {
    std::vector<Position> pos(1 + rng() % 3);
    for (Position& p : pos) {
      p.descending = (rng() & 1) != 0;
      p.formatC1 = rng() % 3 == 0;
      p.maxLength = static_cast<i16>(rng() % 3 == 0 ? 1 + rng() % 2 : 0);
    }
    SortedList s(GetParam(), pos);
    std::vector<ModelEntry> model;
    std::set<std::tuple<u16, u32, u16>> refs;
    const int n = 1 + static_cast<int>(rng() % 40);
    for (int k = 0; k < n; ++k) {
      // Distinct references, so that the order of every entry is defined.
      ModelEntry m;
      do {
        m.h = static_cast<u16>(rng() % 2);
        m.l = 1 + rng() % 30;
        m.d = static_cast<u16>(1 + rng() % 2);
      } while (!refs.insert({m.h, m.l, m.d}).second);
      for (size_t i = 0; i < pos.size(); ++i) {
        // The first entry fills every position: else the list gives up
        // sorting, which another case shows.
        size_t len = rng() % 4;
        if (k == 0 && len == 0) len = 1;
        std::string v;
        for (size_t c = 0; c < len; ++c) v += alphabet[rng() % 3];
        m.values.push_back(v);
      }
      NxQListEntry e = Entry(Ref(m.h, m.l, m.d), m.values);
      ASSERT_EQ(s.list.Add(e), 0) << "round " << round << " entry " << k;
      model.push_back(m);
    }
    std::stable_sort(model.begin(), model.end(),
                     [&pos](const ModelEntry& a, const ModelEntry& b) { return ModelLess(pos, a, b); });
    const std::vector<NxQListEntry*> got = Walk(s.list);
    ASSERT_EQ(got.size(), model.size());
    for (size_t k = 0; k < got.size(); ++k) {
      std::vector<std::string> values;
      for (u16 i = 0; i < pos.size(); ++i) values.push_back(ValueOf(*got[k], i));
      EXPECT_EQ(values, model[k].values) << "round " << round << " place " << k;
      EXPECT_EQ(std::make_tuple(got[k]->ref.oid.H, got[k]->ref.oid.L, got[k]->ref.D),
                std::make_tuple(model[k].h, model[k].l, model[k].d))
          << "round " << round << " place " << k;
    }
    // Counted when the second entry arrives.
    if (n > 1) {
      EXPECT_EQ(s.list.GetContainer()->activeSortCount, pos.size());
    }
  }
  EXPECT_EQ(gBadCompareCalls, 0);
}

TEST_P(QListForms, TheUniqueModeRefusesAnEqualEntryAndKeepsTheList) {
  for (int kind : {NxQL_CMP_SORT, NxQL_CMP_REF}) {
    SortedList s(GetParam(), {{false, false, 0}});
    if (kind == NxQL_CMP_REF) s.Shape(s.list, 0, kind);
    s.list.flags |= NxQList::kUnique;
    ASSERT_EQ(s.list.Add(Entry(Ref(0, 1), {"b"})), 0);
    ASSERT_EQ(s.list.Add(Entry(Ref(0, 2), {"a"})), 0);
    NxQListEntry twin = Entry(Ref(0, 1), {"b"});
    const int rc = s.list.Add(twin);
    EXPECT_EQ(rc, GetParam() == kList ? ERR_NXC_DUPLICATE : ERR_NXC_EQUAL_KEY) << "kind " << kind;
    // The refused entry is still the caller's.
    EXPECT_EQ(ValueOf(twin, 0), "b");
    twin.FreeSortValues();
    EXPECT_EQ(s.list.GetNum(), 2u);
    EXPECT_EQ(Ls(s.list), kind == NxQL_CMP_SORT ? std::vector<u32>({2, 1}) : std::vector<u32>({1, 2}));
  }
}

TEST_P(QListForms, AFirstEntryWithoutEverySortValueGivesTheSortOrderUp) {
  SortedList s(GetParam(), {{false, false, 0}, {false, false, 0}, {false, false, 0}});
  ASSERT_EQ(s.list.Add(Entry(Ref(0, 5), {"c", "", "x"})), 0);
  ASSERT_EQ(s.list.Add(Entry(Ref(0, 3), {"a", "a", "a"})), 0);
  ASSERT_EQ(s.list.Add(Entry(Ref(0, 4), {"b", "b", "b"})), 0);
  EXPECT_EQ(s.list.GetContainer()->activeSortCount, 2);
  if (GetParam() == kList) {
    EXPECT_EQ(s.list.GetContainer()->NxQL_GetCompareFct(), NxQL_CMP_NONE);
    EXPECT_EQ(Ls(s.list), std::vector<u32>({5, 3, 4}));  // appended
    EXPECT_EQ(s.list.GetContainer()->NxQL_Sort(0), ERR_NX_UNCOMPARABLE);
  } else {
    EXPECT_EQ(s.list.GetContainer()->NxQL_GetCompareFct(), NxQL_CMP_REF);
    EXPECT_EQ(Ls(s.list), std::vector<u32>({3, 4, 5}));  // by reference
    EXPECT_EQ(s.list.GetContainer()->NxQL_Sort(0), 0);
  }
}

TEST_P(QListForms, FindLooksUpByReferenceInEveryCompareKind) {
  for (int kind : {NxQL_CMP_SORT, NxQL_CMP_REF}) {
    SortedList s(GetParam(), {{true, false, 0}});
    if (kind == NxQL_CMP_REF) s.Shape(s.list, 0, kind);
    int err = 0;
    EXPECT_EQ(s.list.Find(Ref(0, 1), err), nullptr);
    EXPECT_EQ(err, ERR_NX_RANGE);
    for (u32 l : {4u, 2u, 9u}) ASSERT_EQ(s.list.Add(Entry(Ref(0, l), {std::string(1, char('a' + l))})), 0);
    NxQListEntry* found = s.list.Find(Ref(0, 2), err);
    ASSERT_NE(found, nullptr) << "kind " << kind;
    EXPECT_EQ(err, 0);
    EXPECT_EQ(ValueOf(*found, 0), "c");
    EXPECT_EQ(s.list.Find(Ref(0, 2, 2), err), nullptr);  // another database part
    EXPECT_EQ(err, ERR_NX_RANGE);
  }
}

TEST_P(QListForms, IteratorsStopAtBothEndsAndDeleteDesignatesTheFollowingEntry) {
  SortedList s(GetParam(), {});
  s.Shape(s.list, 0, NxQL_CMP_REF);
  {
    NxQListIterator it(&s.list);
    int err = 0;
    EXPECT_EQ(it.First(), ERR_NX_RANGE);
    EXPECT_EQ(it.Last(), ERR_NX_RANGE);
    EXPECT_EQ(it.GetElement(err), nullptr);
    EXPECT_EQ(err, ERR_NX_RANGE);
  }
  for (u32 l : {1u, 2u, 3u, 4u}) ASSERT_EQ(s.list.Add(Entry(Ref(0, l), {"v"})), 0);
  NxQListIterator it(&s.list);
  int err = 0;
  // Backwards from the last entry: the walk ends below the first.
  ASSERT_EQ(it.Last(), 0);
  int steps = 0;
  while (it.Prior() == 0) ASSERT_LT(++steps, 10);
  EXPECT_EQ(steps, 3);
  EXPECT_EQ(it.GetElement(err), nullptr);
  EXPECT_EQ(it.Prior(), ERR_NX_RANGE);
  // Forwards, deleting entry 2: the iterator then stands on entry 3.
  ASSERT_EQ(it.First(), 0);
  ASSERT_EQ(it.Next(), 0);
  ASSERT_EQ(it.GetElement(err)->ref.oid.L, 2u);
  ASSERT_EQ(it.DeleteElement(), 0);
  NxQListEntry* after = it.GetElement(err);
  ASSERT_NE(after, nullptr);
  EXPECT_EQ(after->ref.oid.L, 3u);
  // Next stays at the end.
  EXPECT_EQ(it.Next(), 0);
  EXPECT_EQ(it.Next(), ERR_NX_RANGE);
  EXPECT_EQ(it.Next(), ERR_NX_RANGE);
  EXPECT_EQ(it.GetElement(err), nullptr);
  EXPECT_EQ(Ls(s.list), std::vector<u32>({1, 3, 4}));
}

// Merges over {1, 2, 3} and {2, 3, 4} by reference.
TEST_P(QListForms, MergesGiveTheSetOfEachOperator) {
  struct Case {
    u16 mode;
    int rc;
    std::vector<u32> result;
  } cases[] = {
      {NxQList::kAnd, 0, {2, 3}},
      {NxQList::kOr, 0, {1, 2, 3, 4}},
      {NxQList::kXor, 0, {1, 4}},
      {NxQList::kMerge, 0, {1, 2, 3, 4}},
      {NxQList::kNXor, ERR_NX_NOT_IMPL, {7}},
      {0x0001, ERR_NX_NOT_IMPL, {7}},
  };
  for (const Case& c : cases) {
    SortedList a(GetParam(), {}), b(GetParam(), {});
    a.Shape(a.list, 0, NxQL_CMP_REF);
    b.Shape(b.list, 0, NxQL_CMP_REF);
    for (u32 l : {1u, 2u, 3u}) ASSERT_EQ(a.list.Add(Entry(Ref(0, l))), 0);
    for (u32 l : {2u, 3u, 4u}) ASSERT_EQ(b.list.Add(Entry(Ref(0, l))), 0);
    NxQList out(nullptr, 0, GetParam());
    ASSERT_EQ(out.Add(Entry(Ref(0, 7))), 0);
    if (c.rc == 0) (void)out.GetContainer()->NxQL_Clear();
    EXPECT_EQ(out.AddFrom(&a.list, &b.list, c.mode), c.rc) << std::hex << c.mode;
    EXPECT_EQ(Ls(out), c.result) << std::hex << c.mode;
    if (c.rc == 0) {
      EXPECT_EQ(out.GetContainer()->NxQL_GetCompareFct(), NxQL_CMP_REF);
    }
  }
  // Lists without an ordering, or with different ones, cannot be merged.
  SortedList sorted(GetParam(), {{false, false, 0}}), byRef(GetParam(), {});
  byRef.Shape(byRef.list, 0, NxQL_CMP_REF);
  NxQList out(nullptr, 0, GetParam());
  EXPECT_EQ(out.AddFrom(&sorted.list, &byRef.list, NxQList::kOr), ERR_NX_ILLEGAL_USE);
  if (GetParam() == kList) {
    NxQList unordered(nullptr, 0, kList);
    EXPECT_EQ(out.AddFrom(&unordered, &unordered, NxQList::kOr), ERR_NX_ILLEGAL_USE);
  }
}

// A common object verified on one side, both or neither: the merged mark
// and the unverified count of each operator. An XOR pair with a candidate
// side stays, unverified: the object may satisfy exactly one side.
TEST_P(QListForms, MergedPairsTakeTheirMarksFromTheOperator) {
  struct Case {
    u16 mode;
    bool aVerified, bVerified;
    bool emitted, verified;
  } cases[] = {
      {NxQList::kAnd, true, true, true, true},     {NxQList::kAnd, true, false, true, false},
      {NxQList::kAnd, false, true, true, false},   {NxQList::kAnd, false, false, true, false},
      {NxQList::kOr, true, false, true, true},     {NxQList::kOr, false, true, true, true},
      {NxQList::kOr, false, false, true, false},   {NxQList::kMerge, true, false, true, false},
      {NxQList::kXor, true, true, false, false},   {NxQList::kXor, true, false, true, false},
      {NxQList::kXor, false, true, true, false},   {NxQList::kXor, false, false, true, false},
  };
  for (const Case& c : cases) {
    // Values equal on the compared first byte, so that the pair is one
    // object, and different behind it, so that the source shows.
    SortedList a(GetParam(), {{false, false, 1}}), b(GetParam(), {{false, false, 1}});
    ASSERT_EQ(a.list.Add(Entry(Ref(0, 5), {"xa"}, c.aVerified)), 0);
    ASSERT_EQ(b.list.Add(Entry(Ref(0, 5), {"xb"}, c.bVerified)), 0);
    NxQList out(nullptr, 0, GetParam());
    ASSERT_EQ(out.AddFrom(&a.list, &b.list, c.mode), 0);
    const std::string what = std::to_string(c.mode) + " " + std::to_string(c.aVerified) + std::to_string(c.bVerified);
    const std::vector<NxQListEntry*> got = Walk(out);
    ASSERT_EQ(got.size(), c.emitted ? 1u : 0u) << what;
    EXPECT_EQ(out.unverifiedCount, c.emitted && !c.verified ? 1u : 0u) << what;
    if (!c.emitted) continue;
    EXPECT_EQ(got[0]->IsVerified(), c.verified) << what;
    // The second list's values prevail, in a copy of their own.
    EXPECT_EQ(ValueOf(*got[0], 0), "xb") << what;
    int err = 0;
    NxQListEntry* inB = b.list.Find(Ref(0, 5), err);
    ASSERT_NE(inB, nullptr);
    EXPECT_NE(got[0]->sortValues, inB->sortValues);
  }
}

// Single entries keep their own marks and count when unverified, but
// under XOR; their sort values are copied, so each list releases its own.
TEST_P(QListForms, SingleEntriesOfAMergeKeepTheirMarksAndValues) {
  SortedList a(GetParam(), {{false, false, 0}}), b(GetParam(), {{false, false, 0}});
  ASSERT_EQ(a.list.Add(Entry(Ref(0, 1), {"a"}, false)), 0);
  ASSERT_EQ(b.list.Add(Entry(Ref(0, 2), {"b"}, true)), 0);
  NxQList out(nullptr, 0, GetParam());
  ASSERT_EQ(out.AddFrom(&a.list, &b.list, NxQList::kOr), 0);
  const std::vector<NxQListEntry*> got = Walk(out);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_FALSE(got[0]->IsVerified());
  EXPECT_TRUE(got[1]->IsVerified());
  EXPECT_EQ(ValueOf(*got[0], 0), "a");
  EXPECT_EQ(ValueOf(*got[1], 0), "b");
  EXPECT_EQ(out.unverifiedCount, 1u);
  EXPECT_EQ(out.GetContainer()->NxQL_GetCompareFct(), NxQL_CMP_SORT);
  int err = 0;
  EXPECT_NE(got[0]->sortValues, a.list.Find(Ref(0, 1), err)->sortValues);
  // Under XOR a verified single is a candidate: the other side's search
  // may have run before the object was stored.
  NxQList exclusive(nullptr, 0, GetParam());
  ASSERT_EQ(exclusive.AddFrom(&a.list, &b.list, NxQList::kXor), 0);
  const std::vector<NxQListEntry*> either = Walk(exclusive);
  ASSERT_EQ(either.size(), 2u);
  EXPECT_FALSE(either[0]->IsVerified());
  EXPECT_FALSE(either[1]->IsVerified());
  EXPECT_EQ(exclusive.unverifiedCount, 2u);
}

// Every way an entry leaves a list releases its sort values exactly once;
// the sanitizers report a leak or a double release.
TEST_P(QListForms, SortValuesAreReleasedOnceOnEveryPath) {
  {
    SortedList s(GetParam(), {{false, false, 0}, {false, false, 0}});
    for (u32 l = 1; l <= 6; ++l) ASSERT_EQ(s.list.Add(Entry(Ref(0, l), {"x", std::to_string(l)})), 0);
    // An entry without values among entries with them.
    ASSERT_EQ(s.list.Add(Entry(Ref(0, 20))), 0);
    ASSERT_EQ(s.list.Add(Entry(Ref(0, 21), {"y", "z"})), 0);
    // Removal by a probe releases the stored values; the probe's own stay
    // with the caller.
    NxQListEntry probe = Entry(Ref(0, 4), {"x", "4"});
    ASSERT_EQ(s.list.GetContainer()->NxQL_Delete(probe), 0);
    probe.FreeSortValues();
    NxQListIterator it(&s.list);
    ASSERT_EQ(it.First(), 0);
    ASSERT_EQ(it.DeleteElement(), 0);
    EXPECT_EQ(s.list.GetNum(), 6u);
  }  // the destructor releases the rest, also behind an entry without values
  {
    // Clear removes without releasing: the caller releases first.
    SortedList s(GetParam(), {{false, false, 0}});
    for (u32 l = 1; l <= 3; ++l) ASSERT_EQ(s.list.Add(Entry(Ref(0, l), {"v"})), 0);
    for (NxQListEntry* e : Walk(s.list)) e->FreeSortValues();
    ASSERT_EQ(s.list.GetContainer()->NxQL_Clear(), 0);
    EXPECT_EQ(s.list.GetNum(), 0u);
  }
  {
    // A list without sort positions whose entries carry values, merged.
    SortedList a(GetParam(), {}), b(GetParam(), {});
    a.Shape(a.list, 0, NxQL_CMP_REF);
    b.Shape(b.list, 0, NxQL_CMP_REF);
    ASSERT_EQ(a.list.Add(Entry(Ref(0, 1), {"a"})), 0);
    ASSERT_EQ(b.list.Add(Entry(Ref(0, 1), {"b"})), 0);
    ASSERT_EQ(b.list.Add(Entry(Ref(0, 2), {"c"})), 0);
    NxQList out(nullptr, 0, GetParam());
    ASSERT_EQ(out.AddFrom(&a.list, &b.list, NxQList::kOr), 0);
    EXPECT_EQ(Ls(out), std::vector<u32>({1, 2}));
  }
}

TEST_P(QListForms, ACopyHasTheShapeButNoEntries) {
  SortedList s(GetParam(), {{true, false, 0}});
  s.list.flags |= NxQList::kUnique;
  s.list.unverifiedCount = 4;
  ASSERT_EQ(s.list.Add(Entry(Ref(0, 1), {"v"})), 0);
  ASSERT_EQ(s.list.Add(Entry(Ref(0, 2), {"w"})), 0);
  NxQList copy(s.list);
  EXPECT_EQ(copy.GetNum(), 0u);
  EXPECT_EQ(copy.flags, NxQList::kUnique);
  EXPECT_EQ(copy.unverifiedCount, 4u);
  EXPECT_EQ(copy.GetContainer()->sortDescs, s.descs);
  EXPECT_EQ(copy.GetContainer()->sortCount, 1);
  EXPECT_EQ(copy.GetContainer()->activeSortCount, 1);
}

INSTANTIATE_TEST_SUITE_P(ListAndTree, QListForms, ::testing::Values(kList, kTree),
                         [](const ::testing::TestParamInfo<int>& p) {
                           return p.param == kList ? std::string("List") : std::string("Tree");
                         });

TEST(QListEntry, AssignTakesValuesAndMarksOnlyIntoAFreshEntry) {
  NxQListEntry source = Entry(Ref(0, 9), {"one", "two"});
  source.ref.oid.B = 44;
  source.flags |= NxQListEntry::kEvaluated;
  NxQListEntry fresh;
  ASSERT_EQ(fresh.Assign(source, 2), 0);
  EXPECT_TRUE(fresh.ref == source.ref);
  EXPECT_TRUE(fresh.IsVerified());
  EXPECT_NE(fresh.flags & NxQListEntry::kEvaluated, 0);
  EXPECT_EQ(ValueOf(fresh, 1), "two");
  EXPECT_NE(fresh.sortValues[1].data, source.sortValues[1].data);
  // A held entry keeps its marks and takes only a missing B part.
  NxQListEntry held = Entry(Ref(0, 9), {"old", "old"}, false);
  ASSERT_EQ(held.Assign(source, 2), 0);
  EXPECT_FALSE(held.IsVerified());
  EXPECT_EQ(held.ref.oid.B, 44u);
  EXPECT_EQ(ValueOf(held, 0), "one");
  // A count above either array stops at the shorter one.
  NxQListEntry shortOne = Entry(Ref(0, 9), {"s"});
  ASSERT_EQ(shortOne.Assign(source, 2), 0);
  EXPECT_EQ(ValueOf(shortOne, 0), "one");
  source.FreeSortValues();
  fresh.FreeSortValues();
  held.FreeSortValues();
  shortOne.FreeSortValues();
  EXPECT_EQ(source.sortValues, nullptr);
  EXPECT_EQ(source.SortValueCount(), 0);
}

TEST(QListEntry, AFixedSortValueKeepsItsDataOnAssignment) {
  NxQListEntry a = Entry(Ref(0, 1), {"kept", ""});
  NxQListEntry b = Entry(Ref(0, 1), {"new", "new"});
  a.sortValues[0].flags = NxQSortValue::kFixed;
  a.sortValues[1].flags = NxQSortValue::kFixed;  // fixed, but without data
  a.sortValues[0] = b.sortValues[0];
  a.sortValues[1] = b.sortValues[1];
  EXPECT_EQ(ValueOf(a, 0), "kept");
  EXPECT_EQ(ValueOf(a, 1), "new");
  a.sortValues[0].Clear();
  EXPECT_EQ(a.sortValues[0].data, nullptr);
  EXPECT_EQ(a.sortValues[0].flags, 0);
  a.FreeSortValues();
  b.FreeSortValues();
}

TEST(QListForm, TheTreeIteratorPassesAFailedRemovalOn) {
  NxQList list(nullptr, 0, kTree);
  ASSERT_EQ(list.Add(Entry(Ref(0, 1), {"v"})), 0);
  NxQListResultIterator* it = list.GetIterator();
  ASSERT_EQ(it->First(), 0);
  // The tree changes under the iterator: removing through it fails.
  ASSERT_EQ(list.Add(Entry(Ref(0, 2), {"w"})), 0);
  EXPECT_EQ(it->DeleteElement(), ERR_NXC_ITERATOR_STALE);
  delete it;
  EXPECT_EQ(list.GetNum(), 2u);
  int err = 0;
  EXPECT_EQ(ValueOf(*list.Find(Ref(0, 1), err), 0), "v");
}

TEST(QListForm, TheListFormRefusesAnInsertModeWithoutPlace) {
  NxQListLListContainer list(4);
  NxQListEntry e = Entry(Ref(0, 1));
  EXPECT_EQ(list.NxQL_Insert(e, 4), ERR_NXQL_BAD_INSERT_MODE);
  EXPECT_EQ(list.NxQL_GetNum(), 0u);
  EXPECT_EQ(list.NxQL_GetElemLen(), 32u);
}

// The configured form is read once per process: 1 is the list, anything
// else the tree.
TEST(QListForm, TheConfiguredFormIsReadOnce) {
  struct Case {
    const char* value;
    bool list;
  } cases[] = {{"1", true}, {nullptr, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(nxtest::InFreshProcess([&c] {
                NxConfig config;
                if (c.value != nullptr &&
                    config.Set(std::string("queryResultListImpl"), std::string(c.value), nullptr) != 0) {
                  return 100;
                }
                (void)NxInstallDefaultConfig(&config);
                NxQList first(nullptr, 4);
                const bool isList = dynamic_cast<NxQListLListContainer*>(first.GetContainer()) != nullptr;
                if (isList != c.list) return 1;
                // A changed key is not read again.
                (void)config.Set(std::string("queryResultListImpl"), std::string(c.list ? "2" : "1"), nullptr);
                NxQList second(nullptr, 4);
                const bool stillList = dynamic_cast<NxQListLListContainer*>(second.GetContainer()) != nullptr;
                return stillList == c.list ? 0 : 2;
              }),
              0)
        << (c.value != nullptr ? c.value : "no key");
  }
}

}  // namespace
