// The keys and data of an index with duplicates against a model: random
// adds and removes of data under a few keys with small duplicate nodes,
// in storage transactions that are committed or aborted at random, for
// each conversion setting, with data anywhere or mostly behind each key's
// last. After every transaction the index reads as the
// model (every key's data by a seek walk) and every list and tree is
// sound.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "indexservice/index_codes.h"
#include "indexservice/test/dup_fixture.h"
#include "indexservice/xobjmgr.h"
#include "storage/test/storage_test_util.h"

namespace {

using dup_test::D;
using dup_test::DupIndex;
using dup_test::Settings;
using Model = std::map<i32, std::set<u64>>;

std::map<i32, std::vector<u64>> Flatten(const Model& model) {
  std::map<i32, std::vector<u64>> out;
  for (const auto& [key, data] : model) {
    if (!data.empty()) out[key] = std::vector<u64>(data.begin(), data.end());
  }
  return out;
}

// Parameters: the conversion setting, and data added mostly behind each
// key's last (new objects' ids) rather than anywhere.
class DupModel : public ::testing::TestWithParam<std::tuple<u16, bool>> {};

TEST_P(DupModel, RandomChangesInCommittedAndAbortedTransactionsReadAsTheModel) {
  NxTempDir dir;
  Settings s;
  const auto [convert, rising] = GetParam();
  s.convert = convert;
  s.cacheCount = 11;
  s.nodeSize = 120;
  DupIndex index(dir.File("model.idx"), true, s);
  ASSERT_GE(index.openResult, 0);
  std::mt19937 random(4400u + convert);
  Model committed;
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    Model working = committed;
    ASSERT_EQ(index.Begin(), 1);
    const int steps = 1 + static_cast<int>(random() % 40);
    for (int step = 0; step < steps; ++step) {
      const i32 key = static_cast<i32>(random() % 6);
      std::set<u64>& data = working[key];
      // Mostly adds while a key is small, mostly removes when it is large.
      const bool add = data.empty() || random() % 100 < (data.size() < 40 ? 70u : 30u);
      if (add) {
        const u64 n = rising && !data.empty() ? *data.rbegin() + 1 + random() % 5 : 1 + random() % 400;
        const int rc = index.Add(key, D(n, static_cast<u8>(random())));
        ASSERT_EQ(rc, data.insert(n).second ? 0 : ERR_IDX_DATUM_EXISTS) << "add " << key << " " << n;
      } else {
        auto it = data.begin();
        std::advance(it, static_cast<long>(random() % data.size()));
        ASSERT_EQ(index.Remove(key, D(*it)), 0) << "remove " << key << " " << *it;
        data.erase(it);
      }
    }
    if (random() % 4 == 0) {
      ASSERT_GE(index.Abort(), 0);
    } else {
      ASSERT_GE(index.Commit(), 0);
      committed = working;
    }
    int rc = 0;
    ASSERT_EQ(index.All(rc), Flatten(committed));
    ASSERT_EQ(rc, 0);
    for (const auto& [key, data] : committed) {
      u8 length = 0;
      u8 field[32];
      if (!index.Field(key, length, field)) continue;
      ASSERT_EQ(index.CheckField(length, field), "") << "key " << key;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(ConversionSettings, DupModel,
                         ::testing::Combine(::testing::Values<u16>(0, 1, 3), ::testing::Bool()));

}  // namespace
