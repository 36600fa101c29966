#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "storage/file_block_list.h"

namespace {

constexpr u32 kCluster = 8;

std::vector<u8> Clusters(u32 count, u8 fill) { return std::vector<u8>(count * kCluster, fill); }

// What a list shows of one of its runs.
struct RunView {
  u32 length;
  u32 capacity;
  const u8* bytes;
};

// The runs by first cluster, in the list's order.
std::vector<std::pair<u32, RunView>> RunsOf(const tFileBlockList& list) {
  std::vector<std::pair<u32, RunView>> out;
  list.VisitRuns([&](u32 first, const tFileBlockList::Run& run) {
    out.push_back({first, RunView{run.length, run.capacity, run.bytes.get()}});
  });
  return out;
}

// The runs as (first, length) pairs.
std::vector<std::pair<u32, u32>> Shape(const tFileBlockList& list) {
  std::vector<std::pair<u32, u32>> out;
  for (const auto& [first, run] : RunsOf(list)) out.emplace_back(first, run.length);
  return out;
}

}  // namespace

TEST(FileBlockList, OverlappingWritesMergeIntoOneRun) {
  struct Case {
    const char* name;
    std::vector<std::pair<u32, u32>> writes;
    std::vector<std::pair<u32, u32>> runs;
  };
  const Case cases[] = {
      {"5-9 then 3-6", {{5, 5}, {3, 4}}, {{3, 7}}},
      {"3-6 then 5-9", {{3, 4}, {5, 5}}, {{3, 7}}},
      {"a write covering two runs", {{2, 2}, {8, 2}, {1, 10}}, {{1, 10}}},
      {"adjacent runs stay apart", {{1, 2}, {3, 2}}, {{1, 2}, {3, 2}}},
      {"inside an existing run", {{1, 10}, {4, 2}}, {{1, 10}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tFileBlockList list(kCluster);
    u8 fill = 1;
    for (auto [first, count] : c.writes) ASSERT_EQ(list.Write(first, count, Clusters(count, fill++).data()), 0);
    EXPECT_EQ(Shape(list), c.runs);
    u32 total = 0;
    for (auto [first, length] : c.runs) total += length;
    EXPECT_EQ(list.Clusters(), total);
  }
}

TEST(FileBlockList, AListThatJoinsAppendsLengthensTheRunAWriteBeginsBehind) {
  constexpr u32 kMost = tFileBlockList::kAppendedBytes / kCluster;
  struct Case {
    const char* name;
    std::vector<std::pair<u32, u32>> writes;
    std::vector<std::pair<u32, u32>> runs;
  };
  const Case cases[] = {
      {"one behind the other", {{1, 2}, {3, 2}, {5, 1}}, {{1, 5}}},
      {"a write ending where a run begins stays apart", {{5, 2}, {3, 2}}, {{3, 2}, {5, 2}}},
      {"behind a gap stays apart", {{1, 2}, {4, 1}}, {{1, 2}, {4, 1}}},
      {"into the gap before the next run", {{1, 2}, {5, 2}, {3, 2}}, {{1, 4}, {5, 2}}},
      {"over a run's end merges", {{1, 3}, {4, 2}, {5, 3}}, {{1, 7}}},
      {"up to the bound and no further", {{1, kMost - 1}, {kMost, 1}, {kMost + 1, 1}},
       {{1, kMost}, {kMost + 1, 1}}},
      {"a longer write than the bound is a run of its own", {{1, 1}, {2, kMost}}, {{1, 1}, {2, kMost}}},
      // Ten runs apart move the list into its tree; appends join there too.
      {"in the tree",
       {{1, 1}, {11, 1}, {21, 1}, {31, 1}, {41, 1}, {51, 1}, {61, 1}, {71, 1}, {81, 1}, {91, 1},
        {92, 3}, {12, 2}, {2, 1}},
       {{1, 2}, {11, 3}, {21, 1}, {31, 1}, {41, 1}, {51, 1}, {61, 1}, {71, 1}, {81, 1}, {91, 4}}},
  };
  tFileBlockList::Spares spares(kCluster);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (tFileBlockList::Spares* kept : {static_cast<tFileBlockList::Spares*>(nullptr), &spares}) {
      tFileBlockList list(kCluster, kept, true);
      std::map<u32, u8> model;
      u8 fill = 1;
      for (auto [first, count] : c.writes) {
        ASSERT_EQ(list.Write(first, count, Clusters(count, fill).data()), 0);
        for (u32 k = first; k < first + count; ++k) model[k] = fill;
        ++fill;
      }
      EXPECT_EQ(Shape(list), c.runs);
      EXPECT_EQ(list.Clusters(), model.size());
      for (const auto& [first, run] : RunsOf(list)) {
        EXPECT_LE(run.length, run.capacity);
        EXPECT_LE(run.capacity, std::max(kMost, run.length)) << "run at " << first;
      }
      const u32 end = model.rbegin()->first + 2;
      std::vector<u8> got(end * kCluster);
      ASSERT_EQ(list.Read(1, end - 1, got.data(), [](u32, u32 n, u8* out) {
        std::fill(out, out + n * kCluster, 0xF0);
        return 0;
      }), 0);
      for (u32 k = 1; k < end; ++k) {
        const auto it = model.find(k);
        const u8 want = it == model.end() ? 0xF0 : it->second;
        ASSERT_EQ(got[(k - 1) * kCluster], want) << "cluster " << k;
        ASSERT_EQ(got[k * kCluster - 1], want) << "cluster " << k;
      }
      list.Clear();
    }
  }
}

TEST(FileBlockList, AppendedRunsTakeBuffersInProportionToTheClustersTheListCounts) {
  // The level's bounds see its clusters only: an appended run's buffer
  // must stay within about twice its length, however few its appends.
  constexpr u32 kMost = tFileBlockList::kAppendedBytes / kCluster;
  struct Case {
    const char* name;
    u32 runs;     // places apart, 100 clusters from each other
    u32 first;    // clusters each run is written with
    u32 appends;  // writes of `step` clusters behind each run
    u32 step;
  };
  const Case cases[] = {
      {"pairs in a few runs", 5, 1, 1, 1},
      {"pairs at many places", 300, 1, 1, 1},
      {"a few appends at many places", 300, 3, 4, 2},
      {"one run appended up to the bound", 1, 1, kMost - 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The spares hold full buffers of an earlier level's longest run.
    tFileBlockList::Spares spares(kCluster);
    {
      tFileBlockList earlier(kCluster, &spares, true);
      for (u32 k = 0; k < 4; ++k) {
        for (u32 at = 0; at < kMost; ++at) {
          ASSERT_EQ(earlier.Write(1 + k * 2 * kMost + at, 1, Clusters(1, 9).data()), 0);
        }
      }
      earlier.Clear();
    }
    for (tFileBlockList::Spares* kept : {static_cast<tFileBlockList::Spares*>(nullptr), &spares}) {
      tFileBlockList list(kCluster, kept, true);
      for (u32 r = 0; r < c.runs; ++r) {
        const u32 at = 1 + r * 100;
        ASSERT_EQ(list.Write(at, c.first, Clusters(c.first, 1).data()), 0);
      }
      for (u32 a = 0; a < c.appends; ++a) {
        for (u32 r = 0; r < c.runs; ++r) {
          const u32 at = 1 + r * 100 + c.first + a * c.step;
          ASSERT_EQ(list.Write(at, c.step, Clusters(c.step, static_cast<u8>(2 + a)).data()), 0);
        }
      }
      const u32 length = c.first + c.appends * c.step;
      ASSERT_EQ(list.Runs(), c.runs);
      ASSERT_EQ(list.Clusters(), c.runs * length);
      u64 held = 0;
      for (const auto& [first, run] : RunsOf(list)) {
        EXPECT_EQ(run.length, length) << "run at " << first;
        EXPECT_LE(run.capacity, 2 * run.length + 1) << "run at " << first;
        held += static_cast<u64>(run.capacity) * kCluster;
      }
      EXPECT_LE(held, 2 * list.Bytes() + list.Runs() * kCluster);
      // Every cluster arrived, in its place.
      std::vector<u8> got(length * kCluster);
      for (u32 r = 0; r < c.runs; r += std::max<u32>(1, c.runs / 7)) {
        ASSERT_EQ(list.Read(1 + r * 100, length, got.data(), [](u32, u32, u8*) { return -1; }), 0);
        for (u32 k = 0; k < length; ++k) {
          const u8 want = k < c.first ? 1 : static_cast<u8>(2 + (k - c.first) / c.step);
          ASSERT_EQ(got[k * kCluster], want) << "run " << r << " cluster " << k;
          ASSERT_EQ(got[(k + 1) * kCluster - 1], want) << "run " << r << " cluster " << k;
        }
      }
      list.Clear();
    }
  }
}

TEST(FileBlockList, RunsAppendedPastASixteenthOfTheBoundAreNotCopiedAgainOnTheirWayThere) {
  // The records of a large commit, made one behind the other: a run that
  // holds a sixteenth of the bound takes the bound's room at once, and
  // its buffer stays while the run grows to the bound. One such room is
  // open at a time; the other runs keep doubling meanwhile.
  constexpr u32 kMost = tFileBlockList::kAppendedBytes / kCluster;
  struct Case {
    const char* name;
    u32 runs;  // places apart, appended by turns one cluster at a time
    u32 step;
  };
  const Case cases[] = {
      {"one run", 1, 1},
      {"one run, longer writes", 1, 7},
      {"two runs by turns", 2, 1},
      {"five runs by turns", 5, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tFileBlockList::Spares spares(kCluster);
    for (tFileBlockList::Spares* kept : {static_cast<tFileBlockList::Spares*>(nullptr), &spares}) {
      tFileBlockList list(kCluster, kept, true);
      const u32 apart = 2 * kMost;
      std::vector<u32> length(c.runs, 0);
      std::vector<const u8*> buffer(c.runs, nullptr);
      std::vector<u32> moves(c.runs, 0);  // new buffers once past a sixteenth
      std::vector<std::vector<u8>> model(c.runs);
      u8 fill = 1;
      bool growing = true;
      while (growing) {
        growing = false;
        for (u32 r = 0; r < c.runs; ++r) {
          if (length[r] + c.step > kMost) continue;
          growing = true;
          const std::vector<u8> bytes = Clusters(c.step, fill);
          ASSERT_EQ(list.Write(1 + r * apart + length[r], c.step, bytes.data()), 0);
          model[r].insert(model[r].end(), bytes.begin(), bytes.end());
          length[r] += c.step;
          fill = static_cast<u8>(fill % 250 + 1);
          const auto runs = RunsOf(list);
          ASSERT_GT(runs.size(), r);
          const RunView& run = runs[r].second;
          ASSERT_EQ(run.length, length[r]);
          if (run.bytes != buffer[r] && length[r] - c.step >= kMost / 16) ++moves[r];
          buffer[r] = run.bytes;
          // The buffers hold at most about three times the clusters, and
          // one bound: a jump's room counts down with every appended
          // cluster, whichever run takes it.
          u64 held = 0;
          for (const auto& [first, view] : runs) held += view.capacity;
          ASSERT_LE(held, 3 * static_cast<u64>(list.Clusters()) + list.Runs() + kMost);
        }
      }
      EXPECT_EQ(moves[0], 0u) << "the first run past a sixteenth jumps to the bound";
      // Every cluster arrived, in its place.
      for (u32 r = 0; r < c.runs; ++r) {
        std::vector<u8> got(length[r] * kCluster);
        ASSERT_EQ(list.Read(1 + r * apart, length[r], got.data(), [](u32, u32, u8*) { return -1; }), 0);
        EXPECT_EQ(got, model[r]) << "run " << r;
      }
      list.Clear();
    }
  }
}

TEST(FileBlockList, MatchesAModelOfSingleClusters) {
  // Random writes over 64 clusters, checked against a map of clusters;
  // gaps read from a "file" whose cluster n holds the byte 0xF0. A list
  // that joins appends holds the same clusters in fewer runs.
  for (const bool join : {false, true}) {
  SCOPED_TRACE(join ? "joining appends" : "runs apart");
  std::mt19937 random(16);
  tFileBlockList list(kCluster, nullptr, join);
  std::map<u32, u8> model;
  auto below = [](u32, u32 count, u8* buffer) {
    std::fill(buffer, buffer + count * kCluster, 0xF0);
    return 0;
  };
  for (int step = 0; step < 400; ++step) {
    u32 first = 1 + random() % 60;
    u32 count = 1 + random() % 6;
    u8 fill = static_cast<u8>(step);
    ASSERT_EQ(list.Write(first, count, Clusters(count, fill).data()), 0);
    for (u32 c = first; c < first + count; ++c) model[c] = fill;
    ASSERT_EQ(list.Clusters(), model.size());
    u32 read_first = 1 + random() % 60, read_count = 1 + random() % 10;
    std::vector<u8> got(read_count * kCluster);
    ASSERT_EQ(list.Read(read_first, read_count, got.data(), below), 0);
    for (u32 c = 0; c < read_count; ++c) {
      auto it = model.find(read_first + c);
      u8 want = it == model.end() ? 0xF0 : it->second;
      ASSERT_EQ(got[c * kCluster], want) << "step " << step << " cluster " << read_first + c;
      ASSERT_EQ(got[c * kCluster + kCluster - 1], want);
    }
    // Runs never overlap and are ascending.
    u32 end = 0;
    for (const auto& [f, run] : RunsOf(list)) {
      ASSERT_GE(f, end);
      end = f + run.length;
    }
  }
  EXPECT_EQ(list.End(), model.rbegin()->first + 1);
  }
}

TEST(FileBlockList, AReadAsksBelowOnceForEachGapAndPlacesEveryCluster) {
  // Runs 3-5 (bytes 1) and 8-9 (bytes 2); below, cluster n holds 0xF0.
  tFileBlockList list(kCluster);
  ASSERT_EQ(list.Write(3, 3, Clusters(3, 1).data()), 0);
  ASSERT_EQ(list.Write(8, 2, Clusters(2, 2).data()), 0);
  using Span = std::pair<u32, u32>;
  struct Case {
    u32 first, count;
    std::vector<Span> below;  // the gaps asked for
    std::vector<u8> fills;    // of each cluster read
  };
  const Case cases[] = {
      {3, 3, {}, {1, 1, 1}},
      {5, 1, {}, {1}},
      {6, 2, {{6, 2}}, {0xF0, 0xF0}},
      {10, 3, {{10, 3}}, {0xF0, 0xF0, 0xF0}},
      {2, 2, {{2, 1}}, {0xF0, 1}},
      {4, 6, {{6, 2}}, {1, 1, 0xF0, 0xF0, 2, 2}},
      {1, 11, {{1, 2}, {6, 2}, {10, 2}}, {0xF0, 0xF0, 1, 1, 1, 0xF0, 0xF0, 2, 2, 0xF0, 0xF0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.first << "+" << c.count);
    std::vector<Span> asked;
    std::vector<u8> buffer(c.count * kCluster, 0xEE);
    ASSERT_EQ(list.Read(c.first, c.count, buffer.data(), [&](u32 from, u32 n, u8* out) {
      asked.emplace_back(from, n);
      std::fill(out, out + n * kCluster, 0xF0);
      return 0;
    }), 0);
    EXPECT_EQ(asked, c.below);
    for (u32 i = 0; i < c.count; ++i) {
      EXPECT_EQ(buffer[i * kCluster], c.fills[i]) << "cluster " << c.first + i;
      EXPECT_EQ(buffer[(i + 1) * kCluster - 1], c.fills[i]) << "cluster " << c.first + i;
    }
  }
}

TEST(FileBlockList, ReadFailureBelowIsReturnedAndForEachStops) {
  tFileBlockList list(kCluster);
  ASSERT_EQ(list.Write(4, 2, Clusters(2, 7).data()), 0);
  ASSERT_EQ(list.Write(10, 1, Clusters(1, 8).data()), 0);
  std::vector<u8> buffer(12 * kCluster);
  EXPECT_EQ(list.Read(1, 12, buffer.data(), [](u32, u32, u8*) { return -326; }), -326);
  EXPECT_EQ(list.Read(4, 2, buffer.data(), [](u32, u32, u8*) { return -326; }), 0);
  std::vector<u32> seen;
  EXPECT_EQ(list.ForEach([&](u32 first, u32, const u8*) {
    seen.push_back(first);
    return first == 4 ? -313 : 0;
  }),
            -313);
  EXPECT_EQ(seen, std::vector<u32>{4});
  list.Clear();
  EXPECT_EQ(list.Runs(), 0u);
  EXPECT_EQ(list.Bytes(), 0u);
}

TEST(FileBlockList, AbsorbingALevelEqualsWritingEachOfItsRuns) {
  // A lower level and an upper one of random writes; the upper is taken in
  // by Absorb on one copy and run by run through Write on another: the same
  // runs, the same bytes, and the upper level is left empty.
  std::mt19937 random(88);
  auto below = [](u32, u32 count, u8* buffer) {
    std::fill(buffer, buffer + count * kCluster, 0xF0);
    return 0;
  };
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    tFileBlockList absorbed(kCluster), written(kCluster), upper(kCluster);
    for (int w = 0; w < 8; ++w) {
      u32 first = 1 + random() % 40, count = 1 + random() % 5;
      std::vector<u8> bytes = Clusters(count, static_cast<u8>(w + 1));
      ASSERT_EQ(absorbed.Write(first, count, bytes.data()), 0);
      ASSERT_EQ(written.Write(first, count, bytes.data()), 0);
    }
    for (int w = 0; w < 6; ++w) {
      u32 first = 1 + random() % 48, count = 1 + random() % 5;
      ASSERT_EQ(upper.Write(first, count, Clusters(count, static_cast<u8>(0x80 + w)).data()), 0);
    }
    ASSERT_EQ(upper.ForEach([&](u32 first, u32 length, const u8* bytes) {
      return written.Write(first, length, bytes);
    }),
              0);
    ASSERT_EQ(absorbed.Absorb(upper), 0);
    EXPECT_EQ(upper.Runs(), 0u);
    EXPECT_EQ(upper.Clusters(), 0u);
    EXPECT_EQ(Shape(absorbed), Shape(written));
    EXPECT_EQ(absorbed.Clusters(), written.Clusters());
    std::vector<u8> got(56 * kCluster), want(56 * kCluster);
    ASSERT_EQ(absorbed.Read(1, 56, got.data(), below), 0);
    ASSERT_EQ(written.Read(1, 56, want.data(), below), 0);
    EXPECT_EQ(got, want);
  }
}

namespace {

// Clusters of a model level: cluster number to its fill byte.
using ClusterModel = std::map<u32, u8>;

void WriteBoth(tFileBlockList& list, ClusterModel& model, u32 first, u32 count, u8 fill) {
  ASSERT_EQ(list.Write(first, count, Clusters(count, fill).data()), 0);
  for (u32 c = first; c < first + count; ++c) model[c] = fill;
}

// Reads `count` clusters from `first` and compares each with the model;
// below the list every cluster holds 0xF0.
void ExpectReads(const tFileBlockList& list, const ClusterModel& model, u32 first, u32 count) {
  std::vector<u8> got(count * kCluster, 0xEE);
  ASSERT_EQ(list.Read(first, count, got.data(), [](u32, u32 n, u8* out) {
    std::fill(out, out + n * kCluster, 0xF0);
    return 0;
  }), 0);
  for (u32 i = 0; i < count; ++i) {
    const auto it = model.find(first + i);
    const u8 want = it == model.end() ? 0xF0 : it->second;
    ASSERT_EQ(got[i * kCluster], want) << "cluster " << first + i;
    ASSERT_EQ(got[(i + 1) * kCluster - 1], want) << "cluster " << first + i;
  }
}

}  // namespace

TEST(FileBlockList, ReadsAgainAtTheSamePlacesSeeEveryChangeOfTheRuns) {
  // Reads that return to the same places find their runs again without a
  // search. Each case reads a place, changes the runs under it and reads it
  // again: a run that was merged away, cleared, absorbed or moved to
  // another list must never be served from memory it no longer owns.
  struct Case {
    const char* name;
    void (*change)(tFileBlockList& list, ClusterModel& model);
  };
  const Case cases[] = {
      {"a write merges the read run with its neighbours",
       [](tFileBlockList& list, ClusterModel& model) { WriteBoth(list, model, 4, 6, 0x21); }},
      {"a write inside the read run",
       [](tFileBlockList& list, ClusterModel& model) { WriteBoth(list, model, 6, 1, 0x22); }},
      {"cleared and filled again by an upper level",
       [](tFileBlockList& list, ClusterModel& model) {
         list.Clear();
         model.clear();
         tFileBlockList upper(kCluster);
         WriteBoth(upper, model, 6, 2, 0x23);
         for (u32 filler = 101; filler < 125; filler += 2) WriteBoth(upper, model, filler, 1, 0x2B);
         ASSERT_EQ(list.Absorb(upper), 0);  // every node moves: no run is written
       }},
      {"an upper level absorbed over it",
       [](tFileBlockList& list, ClusterModel& model) {
         tFileBlockList upper(kCluster);
         ClusterModel ignored;
         WriteBoth(upper, ignored, 5, 3, 0x24);   // overlaps: merged into a new run
         WriteBoth(upper, ignored, 30, 2, 0x25);  // overlaps nothing: its node moves
         ASSERT_EQ(list.Absorb(upper), 0);
         for (const auto& [c, fill] : ignored) model[c] = fill;
       }},
      {"moved away and the emptied list written again",
       [](tFileBlockList& list, ClusterModel& model) {
         tFileBlockList taken(std::move(list));
         ExpectReads(taken, model, 1, 40);  // the moved runs, read through the new list
         model.clear();
         WriteBoth(list, model, 6, 1, 0x26);
         for (u32 filler = 101; filler < 125; filler += 2) WriteBoth(list, model, filler, 1, 0x2C);
       }},
      {"moved out and back by assignment",
       [](tFileBlockList& list, ClusterModel& model) {
         tFileBlockList other(kCluster);
         ClusterModel other_model;
         WriteBoth(other, other_model, 6, 4, 0x27);
         for (u32 filler = 100; filler < 124; filler += 2) {
           WriteBoth(other, other_model, filler, 1, 0x29);
         }
         ExpectReads(other, other_model, 6, 1);
         tFileBlockList parked(kCluster);
         parked = std::move(list);
         list = std::move(other);
         ExpectReads(parked, model, 1, 40);
         model = other_model;
         other_model.clear();
         // The emptied source lives on and takes in a level's runs.
         tFileBlockList upper(kCluster);
         WriteBoth(upper, other_model, 6, 1, 0x28);
         for (u32 filler = 60; filler < 84; filler += 2) WriteBoth(upper, other_model, filler, 1, 0x2A);
         ASSERT_EQ(other.Absorb(upper), 0);
         ExpectReads(other, other_model, 6, 1);
         ExpectReads(other, other_model, 1, 12);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tFileBlockList list(kCluster);
    ClusterModel model;
    WriteBoth(list, model, 1, 2, 0x11);
    WriteBoth(list, model, 5, 3, 0x12);
    WriteBoth(list, model, 9, 1, 0x13);
    WriteBoth(list, model, 20, 4, 0x14);
    // Enough runs elsewhere that the list is not merely searched.
    for (u32 filler = 100; filler < 124; filler += 2) WriteBoth(list, model, filler, 1, 0x15);
    // The places a commit reads again and again.
    for (u32 place : {6u, 1u, 9u, 21u, 6u}) ExpectReads(list, model, place, 1);
    c.change(list, model);
    if (testing::Test::HasFatalFailure()) return;
    for (u32 place : {6u, 1u, 9u, 21u, 5u}) ExpectReads(list, model, place, 1);
    ExpectReads(list, model, 1, 130);
  }
}

TEST(FileBlockList, ReadsAtFewPlacesBetweenRandomChangesMatchAModel) {
  // A held level under random writes, absorbs of upper levels, clears and
  // moves, read mostly at a few places (as the commits of one database are)
  // and now and then anywhere. The lists share spare runs as the levels of
  // one file do: runs of 1 to 12 clusters leave and come back, so a spare
  // larger than its new run, and one with another run's bytes, are met.
  std::mt19937 random(4242);
  tFileBlockList::Spares spares(kCluster);
  tFileBlockList list(kCluster, &spares);
  ClusterModel model;
  const u32 places[] = {1, 2, 17, 33, 48, 90};
  auto count = [&]() { return random() % 4 == 0 ? 1 + random() % 12 : 1 + random() % 3; };
  for (int step = 0; step < 3000; ++step) {
    SCOPED_TRACE(step);
    const u32 op = random() % 20;
    if (op < 8) {
      WriteBoth(list, model, 1 + random() % 120, count(), static_cast<u8>(step));
    } else if (op < 13) {
      tFileBlockList upper(kCluster, &spares);
      ClusterModel upper_model;
      for (u32 w = random() % 4; w > 0; --w) {
        WriteBoth(upper, upper_model, 1 + random() % 120, count(), static_cast<u8>(step + w));
      }
      ASSERT_EQ(list.Absorb(upper), 0);
      for (const auto& [c, fill] : upper_model) model[c] = fill;
    } else if (op == 13) {
      tFileBlockList moved(std::move(list));
      list = std::move(moved);
    } else if (op == 14) {
      // A level of its own, cleared: its runs become spares.
      tFileBlockList other(kCluster, &spares);
      ClusterModel ignored;
      for (u32 w = 1 + random() % 4; w > 0; --w) {
        WriteBoth(other, ignored, 1 + random() % 60, count(), 0xA5);
      }
      other.Clear();
    } else if (op == 15 && random() % 8 == 0) {
      list.Clear();
      model.clear();
    }
    for (int r = 0; r < 3; ++r) {
      ExpectReads(list, model, places[random() % std::size(places)], 1 + random() % 2);
    }
    ExpectReads(list, model, 1 + random() % 120, 1 + random() % 8);
    if (testing::Test::HasFatalFailure()) return;
  }
}

TEST(FileBlockList, ARunMadeFromASpareHoldsOnlyItsOwnClusters) {
  // Runs that leave a list (cleared, or merged into a larger run) lend
  // their nodes and buffers to the next runs of the same file; none of the
  // old bytes and none of a larger buffer's room may be read back.
  struct Case {
    const char* name;
    std::vector<std::pair<u32, u32>> before;  // runs written, then cleared
    std::vector<std::pair<u32, u32>> after;   // runs written afterwards
  };
  const Case cases[] = {
      {"a smaller run in a larger spare", {{10, 4}}, {{10, 3}}},
      {"the spare of another place", {{20, 2}}, {{5, 2}}},
      {"a merge of two runs into a spare", {{30, 5}, {1, 1}}, {{1, 1}, {2, 1}, {1, 3}}},
      {"a merge that frees the runs it covers", {{3, 1}, {5, 1}, {7, 1}}, {{3, 1}, {5, 1}, {3, 5}}},
      {"larger than every spare", {{1, 1}, {4, 1}}, {{1, 6}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tFileBlockList::Spares spares(kCluster);
    tFileBlockList list(kCluster, &spares);
    ClusterModel ignored;
    for (auto [first, count] : c.before) WriteBoth(list, ignored, first, count, 0xAA);
    list.Clear();
    ClusterModel model;
    u8 fill = 1;
    for (auto [first, count] : c.after) {
      WriteBoth(list, model, first, count, fill++);
      ExpectReads(list, model, 1, 40);
    }
    u32 clusters = 0;
    for (const auto& [first, run] : RunsOf(list)) {
      EXPECT_GE(run.capacity, run.length) << "run at " << first;
      EXPECT_LE(run.capacity / 2, run.length) << "run at " << first;
      clusters += run.length;
    }
    EXPECT_EQ(clusters, model.size());
    EXPECT_EQ(list.Clusters(), model.size());
  }
}

TEST(FileBlockList, TheRunsOfAThousandRecordCommitComeBackFromTheSpares) {
  // A commit of a thousand new objects writes a run of a few clusters for
  // each record, and an index file a run for each node: levels of a
  // thousand runs of a few sizes, cleared after every commit. The next
  // commit's runs of those sizes take the buffers back (none is made anew)
  // and hold only their own bytes, whichever size they had before.
  struct Case {
    const char* name;
    std::vector<u32> first_sizes;  // cycled through by the first commit's runs
    std::vector<u32> next_sizes;   // and by the next commit's
    u32 reused;                    // runs of the next commit in kept buffers
  };
  const Case cases[] = {
      {"records of three and four clusters", {3, 4}, {4, 3}, 1000},
      {"index nodes of one cluster", {1}, {1}, 1000},
      {"shorter than the kept buffers", {4}, {3}, 1000},
      {"half as long as the kept buffers", {8}, {4}, 1000},
      {"less than half as long", {10}, {4}, 0},
      {"longer than the kept buffers", {2}, {3}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tFileBlockList::Spares spares(kCluster);
    tFileBlockList level(kCluster, &spares);
    ClusterModel ignored;
    u32 at = 1;
    for (u32 i = 0; i < 1000; ++i) {
      const u32 length = c.first_sizes[i % c.first_sizes.size()];
      WriteBoth(level, ignored, at, length, 0xAA);
      at += length + 1;  // apart, as records between others' are
    }
    std::set<const u8*> kept;
    for (const auto& [first, run] : RunsOf(level)) kept.insert(run.bytes);
    level.Clear();
    ClusterModel model;
    at = 5;
    for (u32 i = 0; i < 1000; ++i) {
      const u32 length = c.next_sizes[i % c.next_sizes.size()];
      WriteBoth(level, model, at, length, static_cast<u8>(1 + i % 200));
      at += length + 2;
    }
    u32 reused = 0;
    for (const auto& [first, run] : RunsOf(level)) {
      reused += kept.count(run.bytes) != 0 ? 1 : 0;
      EXPECT_LE(run.capacity / 2, run.length) << "run at " << first;
    }
    EXPECT_EQ(level.Runs(), 1000u);
    EXPECT_EQ(reused, c.reused);
    ExpectReads(level, model, 1, at + 4);
  }
}

TEST(FileBlockList, TheRunsOfClearedLevelsComeBackForTheNextLevelsRuns) {
  // A commit's level is cleared after the commit, and the next one writes
  // mostly runs of the same sizes: they take the cleared levels' buffers,
  // also those of a level cleared before the last one and those of a level
  // too large to be kept whole, and read back only what they were given.
  using Runs = std::vector<std::pair<u32, u32>>;
  const auto many = [](u32 first, u32 runs) {
    Runs out;
    for (u32 i = 0; i < runs; ++i) out.emplace_back(first + 2 * i, 1);
    return out;
  };
  struct Case {
    const char* name;
    std::vector<Runs> cleared;  // levels written, then cleared in turn
    Runs next;                  // the runs written afterwards
    size_t reused;              // of them in buffers the cleared levels lent
  };
  const Case cases[] = {
      {"the same places again", {{{1, 1}, {5, 2}, {9, 1}}}, {{1, 1}, {5, 2}, {9, 1}}, 3},
      {"two levels cleared before the writes", {{{1, 1}, {5, 2}}, {{20, 1}}}, {{1, 1}, {5, 2}, {20, 1}}, 2},
      {"the sizes at other places", {{{1, 1}, {5, 2}}, {{20, 1}}}, {{30, 2}, {40, 1}, {50, 1}}, 2},
      {"a large level, then a small one", {many(100, 40), {{1, 3}}}, many(200, 40), 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tFileBlockList::Spares spares(kCluster);
    std::set<const u8*> lent;
    for (const auto& runs : c.cleared) {
      tFileBlockList level(kCluster, &spares);
      ClusterModel ignored;
      for (auto [first, count] : runs) WriteBoth(level, ignored, first, count, 0xAA);
      for (const auto& [first, run] : RunsOf(level)) lent.insert(run.bytes);
      level.Clear();
      EXPECT_EQ(level.Runs(), 0u);
      EXPECT_EQ(level.Clusters(), 0u);
    }
    tFileBlockList next(kCluster, &spares);
    ClusterModel model;
    u8 fill = 1;
    for (auto [first, count] : c.next) WriteBoth(next, model, first, count, fill++);
    // The second level's run takes the first level's buffer of its size, so
    // a buffer may be lent twice; none is lost on the way, and none holds
    // much more than its run.
    size_t reused = 0;
    for (const auto& [first, run] : RunsOf(next)) {
      reused += lent.count(run.bytes);
      EXPECT_LE(run.capacity / 2, run.length) << "run at " << first;
    }
    EXPECT_EQ(reused, c.reused);
    ExpectReads(next, model, 1, 300);
  }
}

TEST(FileBlockList, AJoiningAbsorbAppendsRunsThatContinueTheRunBefore) {
  // Held commits take each commit's runs with joins: a run that overlaps
  // nothing and starts where the run before it ends is copied onto that
  // run's end, up to the joined bound; every other run is taken as without
  // joins.
  constexpr u32 kMost = tFileBlockList::kJoinedBytes / kCluster;
  struct Case {
    const char* name;
    std::vector<std::pair<u32, u32>> held;
    std::vector<std::pair<u32, u32>> above;
    std::vector<std::pair<u32, u32>> runs;
  };
  const Case cases[] = {
      {"one after another", {{1, 2}}, {{3, 2}}, {{1, 4}}},
      {"a chain of three", {{1, 2}}, {{3, 1}, {4, 3}, {7, 1}}, {{1, 7}}},
      {"a gap of one cluster", {{1, 2}}, {{4, 2}}, {{1, 2}, {4, 2}}},
      {"ending where the next begins", {{5, 2}}, {{3, 2}}, {{3, 2}, {5, 2}}},
      {"between two runs", {{1, 2}, {5, 2}}, {{3, 2}}, {{1, 4}, {5, 2}}},
      {"overlapping the run's end", {{1, 2}}, {{2, 3}}, {{1, 4}}},
      {"up to the bound", {{1, kMost - 2}}, {{kMost - 1, 2}}, {{1, kMost}}},
      {"past the bound", {{1, kMost - 1}}, {{kMost, 2}}, {{1, kMost - 1}, {kMost, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tFileBlockList::Spares spares(kCluster);
    tFileBlockList held(kCluster, &spares), above(kCluster, &spares);
    ClusterModel model;
    u8 fill = 1;
    for (auto [first, count] : c.held) WriteBoth(held, model, first, count, fill++);
    for (auto [first, count] : c.above) WriteBoth(above, model, first, count, fill++);
    ASSERT_EQ(held.Absorb(above, true), 0);
    EXPECT_EQ(Shape(held), c.runs);
    EXPECT_EQ(above.Runs(), 0u);
    EXPECT_EQ(held.Clusters(), model.size());
    ExpectReads(held, model, 1, 12);
    ExpectReads(held, model, kMost - 6, 12);
  }
}

TEST(FileBlockList, AJoiningAbsorbIntoATreeTakesAChainOfTouchingRunsUpToTheRunAfterIt) {
  // A held level of many runs (a tree) takes a commit's level of many runs
  // whose runs touch one another: each continues the run the one before
  // went into, while it stays clear of the held run that follows and within
  // the joined bound.
  constexpr u32 kMost = tFileBlockList::kJoinedBytes / kCluster;
  struct Case {
    const char* name;
    std::vector<std::pair<u32, u32>> above;
    std::vector<std::pair<u32, u32>> runs;  // the held runs from cluster 20 on
  };
  const Case cases[] = {
      {"a chain onto a held run", {{22, 1}, {23, 2}, {25, 1}}, {{20, 6}, {30, 2}, {40, 2}}},
      {"a chain up to the next run", {{22, 3}, {25, 5}}, {{20, 10}, {30, 2}, {40, 2}}},
      {"a chain into the next run", {{22, 3}, {25, 6}}, {{20, 5}, {25, 7}, {40, 2}}},
      {"a chain moved, then joined", {{33, 1}, {34, 2}, {36, 1}}, {{20, 2}, {30, 2}, {33, 4}, {40, 2}}},
      {"a chain with a gap", {{22, 1}, {24, 1}, {25, 1}}, {{20, 3}, {24, 2}, {30, 2}, {40, 2}}},
      {"a chain behind the last run", {{42, 2}, {44, 1}, {50, 1}, {51, 1}},
       {{20, 2}, {30, 2}, {40, 5}, {50, 2}}},
      {"a chain past the bound", {{42, kMost - 3}, {kMost + 39, 1}, {kMost + 40, 1}, {kMost + 41, 1}},
       {{20, 2}, {30, 2}, {40, kMost}, {kMost + 40, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tFileBlockList::Spares spares(kCluster);
    tFileBlockList held(kCluster, &spares), above(kCluster, &spares);
    ClusterModel model;
    u8 fill = 1;
    for (u32 first = 1; first < 20; first += 2) WriteBoth(held, model, first, 1, fill++);
    for (u32 first : {20u, 30u, 40u}) WriteBoth(held, model, first, 2, fill++);
    // The commit rewrites the single clusters too: its level is a tree.
    for (u32 first = 1; first < 20; first += 2) WriteBoth(above, model, first, 1, fill++);
    for (auto [first, count] : c.above) WriteBoth(above, model, first, count, fill++);
    ASSERT_EQ(held.Absorb(above, true), 0);
    std::vector<std::pair<u32, u32>> runs;
    for (auto run : Shape(held)) {
      if (run.first >= 20) runs.push_back(run);
    }
    EXPECT_EQ(runs, c.runs);
    EXPECT_EQ(held.Clusters(), model.size());
    ExpectReads(held, model, 1, 60);
    ExpectReads(held, model, kMost + 30, 16);
  }
}

TEST(FileBlockList, HeldCommitsOfAppendsRewritesAndClearsMatchAModel) {
  // Levels of a file absorbed into held commits with joins, as a database's
  // commits are: records appended one after another, a few places (header,
  // index nodes) rewritten, now and then a run across a joined one's end,
  // and the held commits cleared after they reached the file. The levels
  // come from the spares the joins gave back, holding other bytes.
  std::mt19937 random(8808);
  tFileBlockList::Spares spares(kCluster);
  tFileBlockList held(kCluster, &spares);
  ClusterModel model;
  u32 end = 40;
  for (int commit = 0; commit < 2000; ++commit) {
    SCOPED_TRACE(commit);
    tFileBlockList level(kCluster, &spares);
    const u8 fill = static_cast<u8>(1 + commit % 250);
    const u32 record = 1 + random() % 4;
    WriteBoth(level, model, end, record, fill);
    end += record;
    WriteBoth(level, model, random() % 3, 1, fill);  // a header unit
    if (random() % 3 == 0) WriteBoth(level, model, 10 + random() % 20, 1 + random() % 3, fill);
    if (random() % 10 == 0 && end > 45) {
      const u32 back = 1 + random() % 3;
      WriteBoth(level, model, end - back, back + 2, fill);  // across the end
      end += 2;
    }
    ASSERT_EQ(held.Absorb(level, true), 0);
    EXPECT_EQ(level.Runs(), 0u);
    ASSERT_EQ(held.Clusters(), model.size());
    ExpectReads(held, model, end - 12, 16);
    ExpectReads(held, model, 0, 32);
    if (random() % 300 == 0) {
      ExpectReads(held, model, 0, end + 2);
      held.Clear();
      model.clear();
    }
    if (testing::Test::HasFatalFailure()) return;
  }
  ExpectReads(held, model, 0, end + 2);
  for (const auto& [first, run] : RunsOf(held)) {
    EXPECT_LE(run.length, tFileBlockList::kJoinedBytes / kCluster) << "run at " << first;
    EXPECT_GE(run.capacity, run.length) << "run at " << first;
  }
}

TEST(FileBlockList, AHeldRunJoinedClusterByClusterKeepsEveryByteAndStopsGrowingEarly) {
  // Commit after commit a held run takes one record more, up to the joined
  // bound. Once it holds a sixteenth of the bound its buffer already has
  // room for the whole bound (it is not copied again on the way there),
  // and past the bound a new run begins; every cluster reads back as it
  // was written through each regrowth.
  constexpr u32 kMost = tFileBlockList::kJoinedBytes / kCluster;
  auto fill = [](u32 cluster) { return static_cast<u8>(1 + cluster % 251); };
  tFileBlockList::Spares spares(kCluster);
  tFileBlockList held(kCluster, &spares);
  ASSERT_EQ(held.Write(1, 1, Clusters(1, fill(1)).data()), 0);
  for (u32 cluster = 2; cluster <= kMost + 3; ++cluster) {
    tFileBlockList level(kCluster, &spares);
    ASSERT_EQ(level.Write(cluster, 1, Clusters(1, fill(cluster)).data()), 0);
    ASSERT_EQ(held.Absorb(level, true), 0);
    const RunView run = RunsOf(held).front().second;
    ASSERT_GE(run.capacity, run.length) << "at " << cluster;
    ASSERT_LE(run.capacity, kMost) << "at " << cluster;
    if (static_cast<u64>(run.length) * kCluster >= tFileBlockList::kJoinedBytes / 16) {
      ASSERT_EQ(run.capacity, kMost) << "at " << cluster;
    }
  }
  EXPECT_EQ(Shape(held), (std::vector<std::pair<u32, u32>>{{1, kMost}, {kMost + 1, 3}}));
  std::vector<u8> read((kMost + 3) * kCluster);
  ASSERT_EQ(held.Read(1, kMost + 3, read.data(), [](u32, u32, u8*) { return -1; }), 0);
  for (u32 cluster = 1; cluster <= kMost + 3; ++cluster) {
    for (u32 b = 0; b < kCluster; ++b) {
      ASSERT_EQ(read[(cluster - 1) * kCluster + b], fill(cluster)) << "cluster " << cluster;
    }
  }
}

TEST(FileBlockList, HeldRunsTakeBuffersInProportionToTheClustersTheListCounts) {
  // The held commits' bound counts their clusters only. A run grown past a
  // sixteenth of the joined bound may take the bound's room at once, but
  // many runs each joined past that point must not each hold that room;
  // runs filled to the bound one after another (a file's new records,
  // commit after commit) still take it at once, each in turn.
  constexpr u32 kMost = tFileBlockList::kJoinedBytes / kCluster;
  constexpr u32 kSixteenth = kMost / 16;
  struct Case {
    const char* name;
    u32 runs;    // held runs, kMost * 2 clusters apart
    u32 length;  // clusters each held run starts with
    u32 joins;   // commits that each join `step` clusters behind every run
    u32 step;
  };
  const Case cases[] = {
      {"a few runs just past the point, joined once", 3, kSixteenth / 2 + 1, 1, 1},
      {"many runs just past the point, joined once", 12, kSixteenth / 2 + 1, 1, 1},
      {"many runs joined a few times each", 12, kSixteenth / 2 - 2, 6, 1},
      {"many runs joined in longer steps", 12, 100, 40, 200},
      {"one run filled to the bound, then the next", 1, 1, 2 * kMost / 64 - 1, 64},
  };
  auto fill = [](u32 run, u32 cluster) { return static_cast<u8>(1 + (run * 7 + cluster) % 251); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tFileBlockList::Spares spares(kCluster);
    tFileBlockList held(kCluster, &spares);
    auto start = [](u32 r) { return 1 + r * 2 * kMost; };
    std::vector<u8> bytes;
    auto clusters = [&](u32 r, u32 first, u32 count) {
      bytes.resize(static_cast<size_t>(count) * kCluster);
      for (u32 k = 0; k < count; ++k) {
        std::fill_n(bytes.begin() + static_cast<size_t>(k) * kCluster, kCluster, fill(r, first + k));
      }
      return bytes.data();
    };
    for (u32 r = 0; r < c.runs; ++r) ASSERT_EQ(held.Write(start(r), c.length, clusters(r, 0, c.length)), 0);
    for (u32 j = 0; j < c.joins; ++j) {
      tFileBlockList level(kCluster, &spares);
      const u32 at = c.length + j * c.step;
      for (u32 r = 0; r < c.runs; ++r) {
        ASSERT_EQ(level.Write(start(r) + at, c.step, clusters(r, at, c.step)), 0);
      }
      ASSERT_EQ(held.Absorb(level, true), 0);
      u64 capacity = 0;
      for (const auto& [first, run] : RunsOf(held)) {
        capacity += run.capacity;
        // Runs filled one after another: each takes the bound's room at once
        // when it reaches a sixteenth of it.
        if (c.runs == 1 && run.length >= kSixteenth && run.length < kMost) {
          ASSERT_EQ(run.capacity, kMost) << "commit " << j << ", run at " << first;
        }
      }
      ASSERT_LE(capacity, 3 * static_cast<u64>(held.Clusters()) + kMost + held.Runs())
          << "commit " << j << ": " << held.Runs() << " runs of " << held.Clusters() << " clusters";
    }
    const u32 length = c.length + c.joins * c.step;
    ASSERT_EQ(held.Clusters(), c.runs * length);
    // Every cluster arrived, in its place, through each regrowth.
    std::vector<u8> got(static_cast<size_t>(length) * kCluster);
    for (u32 r = 0; r < c.runs; ++r) {
      ASSERT_EQ(held.Read(start(r), length, got.data(), [](u32, u32, u8*) { return -1; }), 0);
      for (u32 k = 0; k < length; ++k) {
        ASSERT_EQ(got[static_cast<size_t>(k) * kCluster], fill(r, k)) << "run " << r << " cluster " << k;
        ASSERT_EQ(got[static_cast<size_t>(k + 1) * kCluster - 1], fill(r, k))
            << "run " << r << " cluster " << k;
      }
    }
  }
}

namespace {

// A plain level: runs by first cluster, each the fill byte of each of its
// clusters, changed by the rules a level follows: a write merges the runs it
// overlaps into one; an absorb writes each run of the level above, except
// that a run inside one run is copied in place and, with joins, a run that
// overlaps nothing and continues the run before is appended to it.
class LevelModel {
 public:
  using Fills = std::vector<u8>;

  void Write(u32 first, const Fills& fills) {
    const u64 last = static_cast<u64>(first) + fills.size();
    u64 start = first, end = last;
    std::map<u32, Fills> overlapped;
    for (auto it = runs_.begin(); it != runs_.end();) {
      const u64 run_end = static_cast<u64>(it->first) + it->second.size();
      if (it->first < last && run_end > first) {
        start = std::min<u64>(start, it->first);
        end = std::max<u64>(end, run_end);
        overlapped.insert(runs_.extract(it++));
      } else {
        ++it;
      }
    }
    Fills merged(end - start);
    for (const auto& [at, old] : overlapped) std::copy(old.begin(), old.end(), merged.begin() + (at - start));
    std::copy(fills.begin(), fills.end(), merged.begin() + (first - start));
    runs_[static_cast<u32>(start)] = std::move(merged);
  }

  void Absorb(LevelModel& above, bool join) {
    const u64 most = tFileBlockList::kJoinedBytes / kCluster;
    for (const auto& [first, fills] : above.runs_) {
      const u64 last = static_cast<u64>(first) + fills.size();
      auto holder = runs_.upper_bound(first);
      if (holder != runs_.begin()) {
        auto before = std::prev(holder);
        const u64 before_end = static_cast<u64>(before->first) + before->second.size();
        if (before_end >= last) {  // inside one run
          std::copy(fills.begin(), fills.end(), before->second.begin() + (first - before->first));
          continue;
        }
        const bool overlaps_next = holder != runs_.end() && holder->first < last;
        if (before_end > first || overlaps_next) {
          Write(first, fills);
          continue;
        }
        if (join && before_end == first && before->second.size() + fills.size() <= most) {
          before->second.insert(before->second.end(), fills.begin(), fills.end());
          continue;
        }
      } else if (holder != runs_.end() && holder->first < last) {
        Write(first, fills);
        continue;
      }
      runs_[first] = fills;
    }
    above.runs_.clear();
  }

  void Clear() { runs_.clear(); }

  std::vector<std::pair<u32, u32>> Shape() const {
    std::vector<std::pair<u32, u32>> out;
    for (const auto& [first, fills] : runs_) out.emplace_back(first, static_cast<u32>(fills.size()));
    return out;
  }
  u32 Clusters() const {
    u32 total = 0;
    for (const auto& [first, fills] : runs_) total += static_cast<u32>(fills.size());
    return total;
  }
  u32 End() const {
    return runs_.empty() ? 0 : runs_.rbegin()->first + static_cast<u32>(runs_.rbegin()->second.size());
  }
  // The fill of `cluster`, 0xF0 (the file below) where no run holds it.
  u8 At(u32 cluster) const {
    auto it = runs_.upper_bound(cluster);
    if (it == runs_.begin()) return 0xF0;
    --it;
    return cluster < it->first + it->second.size() ? it->second[cluster - it->first] : 0xF0;
  }

 private:
  std::map<u32, Fills> runs_;
};

// The list shows the model's runs, sizes and bytes, read whole and in pieces.
void ExpectLikeModel(const tFileBlockList& list, const LevelModel& model) {
  ASSERT_EQ(Shape(list), model.Shape());
  EXPECT_EQ(list.Runs(), model.Shape().size());
  EXPECT_EQ(list.Clusters(), model.Clusters());
  EXPECT_EQ(list.End(), model.End());
  for (const auto& [first, run] : RunsOf(list)) {
    ASSERT_GE(run.capacity, run.length) << "run at " << first;
  }
  constexpr u32 kSpan = 200;
  std::vector<u8> got(kSpan * kCluster, 0xEE);
  ASSERT_EQ(list.Read(1, kSpan, got.data(), [](u32, u32 n, u8* out) {
    std::fill(out, out + n * kCluster, 0xF0);
    return 0;
  }), 0);
  for (u32 i = 0; i < kSpan; ++i) {
    ASSERT_EQ(got[i * kCluster], model.At(1 + i)) << "cluster " << 1 + i;
    ASSERT_EQ(got[(i + 1) * kCluster - 1], model.At(1 + i)) << "cluster " << 1 + i;
  }
  for (u32 first = 1; first < kSpan; first += 7) {
    std::vector<u8> piece(3 * kCluster);
    ASSERT_EQ(list.Read(first, 3, piece.data(), [](u32, u32 n, u8* out) {
      std::fill(out, out + n * kCluster, 0xF0);
      return 0;
    }), 0);
    for (u32 i = 0; i < 3; ++i) ASSERT_EQ(piece[i * kCluster + 1], model.At(first + i)) << first + i;
  }
}

}  // namespace

TEST(FileBlockList, ListsOfFewAndManyRunsMatchAPlainLevel) {
  // Levels of a file under random writes, absorbs with and without joins,
  // clears and moves, as the levels, queued and held commits of a database
  // are, each checked after every step against a plain level. The runs
  // counts wander across the number a list keeps in its own slots, so that
  // a list fills its slots and moves into a tree, is emptied and starts in
  // its slots again, and every pairing of the two forms is absorbed, one
  // into the other.
  std::mt19937 random(1515);
  tFileBlockList::Spares spares(kCluster);
  constexpr size_t kLists = 3;
  std::vector<tFileBlockList> lists;
  for (size_t i = 0; i < kLists; ++i) lists.emplace_back(kCluster, &spares);
  std::vector<LevelModel> models(kLists);
  std::set<std::pair<bool, bool>> absorbed;  // (above in slots, below in slots)
  const u32 few = tFileBlockList::kInlineRuns;
  auto fills = [&](u32 count, u8 fill) {
    LevelModel::Fills out(count);
    for (u32 i = 0; i < count; ++i) out[i] = static_cast<u8>(fill + i);
    return out;
  };
  auto write = [&](size_t l, u32 first, const LevelModel::Fills& f) {
    std::vector<u8> bytes;
    for (u8 b : f) bytes.insert(bytes.end(), kCluster, b);
    ASSERT_EQ(lists[l].Write(first, static_cast<u32>(f.size()), bytes.data()), 0);
    models[l].Write(first, f);
  };
  for (int step = 0; step < 4000; ++step) {
    SCOPED_TRACE(step);
    const size_t l = random() % kLists;
    const u32 op = random() % 16;
    if (op < 7) {
      // Mostly short runs apart from each other, some long enough to merge
      // several; now and then in a narrow stretch, where runs crowd.
      const u32 count = random() % 5 == 0 ? 1 + random() % 9 : 1 + random() % 2;
      const u32 stretch = random() % 3 == 0 ? 30 : 190;
      write(l, 1 + random() % stretch, fills(count, static_cast<u8>(step)));
    } else if (op < 12) {
      const size_t from = (l + 1 + random() % (kLists - 1)) % kLists;
      const bool join = random() % 2 == 0;
      absorbed.insert({lists[from].Runs() <= few, lists[l].Runs() <= few});
      ASSERT_EQ(lists[l].Absorb(lists[from], join), 0);
      models[l].Absorb(models[from], join);
      ExpectLikeModel(lists[from], models[from]);
    } else if (op < 14) {
      // A run right behind the last one, as a record made after another.
      const u32 end = models[l].End();
      if (end > 0 && end < 190) write(l, end, fills(1 + random() % 3, static_cast<u8>(step)));
    } else if (op == 14) {
      const size_t to = (l + 1) % kLists;
      lists[to] = std::move(lists[l]);
      models[to] = models[l];
      models[l].Clear();
      ExpectLikeModel(lists[l], models[l]);
    } else if (random() % 2 == 0) {
      lists[l].Clear();
      models[l].Clear();
    }
    ExpectLikeModel(lists[l], models[l]);
    if (testing::Test::HasFatalFailure()) return;
  }
  // Every pairing of slots and tree was absorbed, with some in each form.
  EXPECT_EQ(absorbed.size(), 4u);
}

TEST(FileBlockList, AFullSetOfSlotsMovesIntoATreeWithItsBuffers) {
  // The run that finds every slot taken moves the slots' runs into a tree
  // with their buffers, wherever it falls among them; so does a run
  // absorbed from above, with and without joins; a cleared tree starts
  // over in the slots with the buffers it gave back.
  const u32 few = tFileBlockList::kInlineRuns;
  struct Case {
    const char* name;
    u32 first;  // of the run that comes in after `few` runs of two at 10, 13, 16, ...
    u32 count;
    bool absorbed;
    bool join;
    size_t runs;  // afterwards
    size_t kept;  // runs afterwards in the buffers they had before
  };
  const u32 behind_last = 10 + 3 * (few - 1) + 2;
  const Case cases[] = {
      {"before the first", 2, 2, false, false, few + 1, few},
      {"between two", 12, 1, false, false, few + 1, few},
      {"after the last", behind_last + 1, 1, false, false, few + 1, few},
      {"over three, merged", 12, 8, false, false, few - 2, few - 3},
      {"inside one", 13, 1, false, false, few, few},
      {"absorbed between two", 12, 1, true, false, few + 1, few},
      {"absorbed after the last", behind_last + 1, 1, true, false, few + 1, few},
      {"absorbed behind the last without a join", behind_last, 2, true, false, few + 1, few},
      {"absorbed behind the last with a join", behind_last, 2, true, true, few, few - 1},
      {"absorbed over two", 11, 3, true, false, few - 1, few - 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tFileBlockList::Spares spares(kCluster);
    tFileBlockList list(kCluster, &spares), above(kCluster, &spares);
    ClusterModel model;
    std::set<const u8*> buffers;
    for (u32 i = 0; i < few; ++i) WriteBoth(list, model, 10 + 3 * i, 2, static_cast<u8>(i + 1));
    for (const auto& [first, run] : RunsOf(list)) buffers.insert(run.bytes);
    if (c.absorbed) {
      WriteBoth(above, model, c.first, c.count, 0x77);
      ASSERT_EQ(list.Absorb(above, c.join), 0);
      EXPECT_EQ(above.Runs(), 0u);
    } else {
      WriteBoth(list, model, c.first, c.count, 0x77);
    }
    EXPECT_EQ(list.Runs(), c.runs);
    EXPECT_EQ(list.Clusters(), model.size());
    ExpectReads(list, model, 1, 50);
    // The runs the new one left alone kept their buffers.
    size_t kept = 0;
    for (const auto& [first, run] : RunsOf(list)) kept += buffers.count(run.bytes);
    EXPECT_EQ(kept, c.kept);
    list.Clear();
    EXPECT_EQ(list.Runs(), 0u);
    ClusterModel again;
    for (u32 i = 0; i < few; ++i) WriteBoth(list, again, 40 + 3 * i, 2, static_cast<u8>(0x30 + i));
    size_t lent = 0;
    for (const auto& [first, run] : RunsOf(list)) lent += buffers.count(run.bytes);
    EXPECT_GT(lent, 0u);
    ExpectReads(list, again, 1, 80);
  }
}
