// ZIRO: sharing one open file, independent cursors, type bits, the
// re-entrant section under two threads, and the encryption state.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "inc/internal/nxblkanalyse.h"
#include "inc/internal/nxsecerr.h"
#include "inc/internal/nxziro.h"
#include "storage/blk_handle.h"
#include "storage/test/mem_block_storage.h"

namespace {

// Drives ZIRO objects through creating, sharing, closing and reopening a file, checking result
// codes and the bytes read back. The fixture's helpers add and strip the kR header bytes that
// stand before the data in a MemFile, so the tests compare plain strings. Objects sharing one file
// run side by side to show what belongs to the file and what to the single object. The two larger
// tests keep a map of the expected records and end with an analysis that must count no conflicts
// and no leaks.
constexpr u32 kR = BLK_RH_SIZE;

class ZiroTest : public ::testing::Test {
 protected:
  // A fixture member outlives the locals of the test body, so it is still there when the ZIRO
  // objects are destroyed.
  MemBlockFiles files;

  int Create(ZIRO& z, u32 kindFlags, const char* name = "data.dat") {
    BlkCreateParam* param = new BlkCreateParam();
    param->mode = MODE_RW;
    param->kindFlags = kindFlags;
    int rc = z.Create(name, param, nullptr);
    EXPECT_EQ(param->kindFlags, kindFlags) << "the caller's flags come back";
    BlkParam* base = param;
    BlkFreeParam(nullptr, base);
    return rc;
  }
  int Open(ZIRO& z, const char* name = "data.dat") {
    BlkOpenParam* param = new BlkOpenParam();
    param->mode = MODE_RW;
    int rc = z.Open(name, param, nullptr);
    BlkParam* base = param;
    BlkFreeParam(nullptr, base);
    return rc;
  }
  // The length given to z.New counts the header: "object" is stored with kR + 6. The check accepts
  // positive results as warnings, and an id still 0 tells the stress test that the call failed.
  static u32 New(ZIRO& z, const std::string& data) {
    MemFile mf;
    mf.SizeSet(static_cast<int>(kR + data.size()));
    std::memcpy(mf.GetPtr(kR), data.data(), data.size());
    u32 id = 0;
    EXPECT_GE(z.New(nullptr, id, static_cast<u32>(kR + data.size()), &mf), 0);
    return id;
  }
  // Turns a failure into the text "error N", so one string comparison checks either the data or
  // the expected code. The length that comes back includes the header, hence length - kR.
  static std::string Read(ZIRO& z, u32 id) {
    MemFile mf;
    u32 length = 0;
    int rc = z.Read(nullptr, id, length, &mf, nullptr);
    if (rc < 0) return "error " + std::to_string(rc);
    return std::string(reinterpret_cast<char*>(mf.GetPtr(kR)), length - kR);
  }
};

TEST_F(ZiroTest, SharedHandlesCloseOnceAndKeepIndependentCursors) {
  ZIRO a(0x10), b(0x10), c(0x10);
  EXPECT_EQ(a.Close(), SEC_ERR_NO_FILE);
  ASSERT_EQ(Create(a, ZIRO_NIXOFILE | ZIRO_DATAFILE), 0);
  EXPECT_EQ(Create(a, 0), SEC_ERR_FILE_EXISTS);
  EXPECT_EQ(a.KindFlags(), ZIRO_NIXOFILE | ZIRO_DATAFILE | ZIRO_ADAMFILE);
  EXPECT_EQ(b.Share(&c, 0, nullptr), SEC_ERR_NO_FILE);
  EXPECT_EQ(b.Share(&a, 0, nullptr), SEC_ERR_NOT_CONTIGUOUS) << "no callback registered";
  // Registering even a null callback is what lets the next Share succeed; the same call was
  // refused just before.
  ASSERT_EQ(a.SetCallback(nullptr), 0);
  ASSERT_EQ(b.Share(&a, ZIRO_IDXFILE, nullptr), 0);
  // The flag was given to b's Share but shows through a, so the kind flags belong to the shared
  // file.
  EXPECT_EQ(a.KindFlags() & ZIRO_IDXFILE, ZIRO_IDXFILE);

  std::vector<u32> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(New(a, "record " + std::to_string(i)));
  u32 position = 0, length = 0;
  ASSERT_EQ(a.First(nullptr, position, 0, nullptr, length), 0);
  EXPECT_EQ(position, ids[0]);
  ASSERT_EQ(b.First(nullptr, position, 0, nullptr, length), 0);
  EXPECT_EQ(position, ids[0]);
  int steps = 2;
  // Only a moves, from ids[0] by two to ids[2]; b must stay at ids[0].
  ASSERT_EQ(a.Step(nullptr, position, steps, 0, nullptr, length), 0);
  EXPECT_EQ(position, ids[2]);
  steps = 1;
  std::vector<u8> buffer(64);
  // On entry position holds ids[2] from a's step, yet b lands on ids[1]: the step counts from b's
  // own cursor, not from the value passed in. The buffer has 64 bytes and the data only 8, which
  // gives the warning instead of 0.
  ASSERT_EQ(b.Step(nullptr, position, steps, static_cast<u32>(buffer.size()), buffer.data(),
                   length),
            SEC_WRN_RECORD_SHORTER);
  EXPECT_EQ(position, ids[1]);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.data()), length), "record 1");
  steps = -1;
  ASSERT_EQ(a.Step(nullptr, position, steps, 0, nullptr, length), 0);
  EXPECT_EQ(position, ids[1]);

  ASSERT_EQ(a.Close(), 0);
  EXPECT_EQ(Read(b, ids[4]), "record 4") << "the first close leaves the file open";
  EXPECT_EQ(Read(a, ids[4]), "error " + std::to_string(SEC_ERR_NO_FILE));
  // This closes the last sharer, so the read after Open shows that the records outlast all the
  // handles.
  ASSERT_EQ(b.Close(), 0);
  ASSERT_EQ(Open(a), 0);
  EXPECT_EQ(Read(a, ids[3]), "record 3");
}

TEST_F(ZiroTest, TypeBitsSeparateDataAndIndexRecordsOfDatabaseFiles) {
  ZIRO data(0x10), index(0x20);
  ASSERT_EQ(Create(data, ZIRO_NIXOFILE | ZIRO_DATAFILE), 0);
  ASSERT_EQ(data.SetCallback(nullptr), 0);
  ASSERT_EQ(index.Share(&data, 0, nullptr), 0);
  u32 id = New(data, "object");
  EXPECT_EQ(Read(data, id), "object");
  EXPECT_EQ(Read(index, id), "error " + std::to_string(SEC_ERR_NO_RECORD));
  // ZIRO reports a missing record, while the block handle keeps the more exact reason in the low
  // 16 bits of its error.
  EXPECT_EQ(static_cast<i16>(BlkErr(index.GetHandle())), SEC_ERR_TYPE_BITS);
  BlkRecordProperties props;
  ASSERT_EQ(BlkRecordInfo(data.GetHandle(), id, props, nullptr), 0);
  EXPECT_EQ(props.kind & BLK_KIND_TYPE_BITS, 0x10u);

  // Without kind flags the 0x20 given to the constructor is not applied: TypeBits is 0 and the
  // record carries none.
  ZIRO plain(0x20);
  ASSERT_EQ(Create(plain, 0, "plain.dat"), 0);
  EXPECT_EQ(plain.TypeBits(), 0u);
  u32 other = New(plain, "no type bits");
  ASSERT_EQ(BlkRecordInfo(plain.GetHandle(), other, props, nullptr), 0);
  EXPECT_EQ(props.kind & BLK_KIND_TYPE_BITS, 0u);
  EXPECT_EQ(Read(plain, other), "no type bits");
  EXPECT_EQ(ZIRO::IsNIXOFile("plain.dat"), 1);
}

TEST_F(ZiroTest, EncryptedMarkReachesTheHeaderAtClose) {
  {
    // No Close is called here. Leaving the scope destroys z, and that alone must bring both values
    // into the file for the second object to find.
    ZIRO z(0x10);
    ASSERT_EQ(Create(z, ZIRO_NIXOFILE | ZIRO_DATAFILE), 0);
    EXPECT_EQ(z.IsEncrypted(), 0);
    z.SetEncrypted(1);
    z.SetLastRecodedSecId(42);
  }
  ZIRO z(0x10);
  ASSERT_EQ(Open(z), 0);
  EXPECT_EQ(z.IsEncrypted(), 1);
  EXPECT_EQ(z.GetLastRecodedSecId(), 42u);
}

TEST_F(ZiroTest, RecordCallsEnterTheSectionTheCallerHolds) {
  ZIRO z(0x10);
  ASSERT_EQ(Create(z, ZIRO_NIXOFILE | ZIRO_DATAFILE), 0);
  z.BeginSync();
  z.BeginSync();
  u32 id = New(z, "inside");
  EXPECT_EQ(Read(z, id), "inside");
  // Two entries need two exits: after this one the caller still holds the section once, and the
  // next Read enters it again.
  z.EndSync();
  EXPECT_EQ(Read(z, id), "inside");
  z.EndSync();
  EXPECT_EQ(z.Contention(), 0u) << "re-entering one's own section is no contention";
}

// Two threads create, rewrite and delete their own records, each group of
// calls under BeginSync; afterwards every record is as its thread left it
// and the analysis finds no conflicts and no leaks.
TEST_F(ZiroTest, TwoThreadStressUnderBeginSyncEndsWithACleanAnalysis) {
  ZIRO z(0x10);
  ASSERT_EQ(Create(z, ZIRO_NIXOFILE | ZIRO_DATAFILE), 0);
  std::map<u32, std::string> kept[2];
  // Each thread writes only its own slot, and the sums are read after both joins, so no lock is
  // needed.
  int failures[2] = {0, 0};
  auto worker = [&](int t) {
    // Fixed seeds make each thread's random numbers repeat from run to run; the interleaving of
    // the threads still varies.
    std::mt19937 random(1234 + t);
    std::map<u32, std::string>& mine = kept[t];
    for (int i = 0; i < 400; ++i) {
      // Thread 0 fills with 'a' to 'j' and thread 1 with 'k' to 't', so a record holding the other
      // thread's data fails the comparison.
      std::string data(1 + random() % 300, static_cast<char>('a' + t * 10 + i % 10));
      z.BeginSync();
      u32 id = New(z, data);
      if (id == 0) ++failures[t];
      mine[id] = data;
      if (i % 3 == 0 && !mine.empty()) {
        auto it = mine.begin();
        std::advance(it, random() % mine.size());
        // The replacement has 1 to 600 bytes and may also be shorter than the old data, so updates
        // both grow and shrink records.
        std::string bigger(1 + random() % 600, static_cast<char>('A' + t));
        MemFile mf;
        mf.SizeSet(static_cast<int>(kR + bigger.size()));
        std::memcpy(mf.GetPtr(kR), bigger.data(), bigger.size());
        if (z.Update(nullptr, it->first, static_cast<u32>(kR + bigger.size()), &mf, nullptr) < 0) {
          ++failures[t];
        }
        it->second = bigger;
      }
      // One round in four deletes, 100 of 400, so each thread ends with 300 records when all calls
      // succeed.
      if (i % 4 == 1) {
        auto it = mine.begin();
        std::advance(it, random() % mine.size());
        if (z.Delete(nullptr, it->first, nullptr) < 0) ++failures[t];
        mine.erase(it);
      }
      z.EndSync();
      // Reads take the section by themselves.
      if (!mine.empty() && Read(z, mine.begin()->first) != mine.begin()->second) ++failures[t];
    }
  };
  std::thread first(worker, 0), second(worker, 1);
  first.join();
  second.join();
  EXPECT_EQ(failures[0] + failures[1], 0);
  for (auto& mine : kept) {
    for (auto& [id, data] : mine) ASSERT_EQ(Read(z, id), data) << id;
  }
  BlkAnalyseObj analysis(z.GetHandle()->used + 1, 0, z.GetMtObj(), nullptr);
  ASSERT_EQ(analysis.Analyse(z.GetHandle()), 0);
  EXPECT_EQ(analysis.conflicts, 0u);
  EXPECT_EQ(analysis.leaks, 0u);
}

// The free-store maintenance and the extended status through the object,
// under the section the caller holds: the records stay as they were.
TEST_F(ZiroTest, MaintenanceAndExtendedStatusRunThroughTheObject) {
  ZIRO z(0x10);
  BlkStateExtParam* ext = nullptr;
  EXPECT_EQ(z.StatusExtended(nullptr, ext), 0) << "nothing open, nothing to tell";
  EXPECT_EQ(ext, nullptr);
  BlkCompressState* compress = nullptr;
  EXPECT_EQ(z.FSPCompress(nullptr, compress), SEC_ERR_NO_FILE);
  ASSERT_EQ(Create(z, ZIRO_NIXOFILE | ZIRO_DATAFILE), 0);

  std::map<u32, std::string> kept;
  std::vector<u32> gone;
  for (int i = 0; i < 900; ++i) {
    std::string data(1 + (i * 37) % 200, static_cast<char>('a' + i % 26));
    u32 id = New(z, data);
    if (i % 3 == 0) {
      kept[id] = data;
    } else {
      gone.push_back(id);
    }
  }
  // Deleting starts only when all 900 records exist, so no later New can refill the freed space.
  // Every third record stays: 300 kept, 600 gone.
  for (u32 id : gone) ASSERT_EQ(z.Delete(nullptr, id, nullptr), 0);
  // The first call allocates the block and says so with a warning; the second reuses it and
  // returns 0.
  ASSERT_EQ(z.StatusExtended(nullptr, ext), BLK_WRN_PARAM_ALLOCATED);
  ASSERT_EQ(z.StatusExtended(nullptr, ext), 0);
  EXPECT_EQ(ext->records, kept.size());
  const u32 freeAreas = ext->freeAreas;
  const u32 freeClusters = ext->freeClusters;
  EXPECT_GT(freeAreas, 100u);

  z.BeginSync();
  ASSERT_EQ(z.FSPCompress(nullptr, compress), BLK_WRN_PARAM_ALLOCATED);
  // The smallest step and budget spread the work over many calls. The limit of 1000 ends the loop
  // if pending never reaches 0, and the check after it then fails.
  compress->nodesPerStep = 1;
  compress->nodeBudget = 1;
  int calls = 0;
  while (compress->pending != 0 && calls < 1000) {
    ASSERT_EQ(z.FSPCompress(nullptr, compress), 0);
    ++calls;
  }
  z.EndSync();
  EXPECT_EQ(compress->pending, 0);
  BlkParam* base = compress;
  EXPECT_EQ(z.FreeParam(base), 0);

  for (auto& [id, data] : kept) ASSERT_EQ(Read(z, id), data) << id;
  ASSERT_EQ(z.StatusExtended(nullptr, ext), 0);
  EXPECT_EQ(ext->records, kept.size());
  EXPECT_EQ(ext->freeAreas, freeAreas) << "packing moves entries, not areas";
  EXPECT_EQ(ext->freeClusters, freeClusters);
  base = ext;
  EXPECT_EQ(z.FreeParam(base), 0);
  BlkAnalyseObj analysis(z.GetHandle()->used + 1, 0, z.GetMtObj(), nullptr);
  ASSERT_EQ(analysis.Analyse(z.GetHandle()), 0);
  EXPECT_EQ(analysis.conflicts, 0u);
  EXPECT_EQ(analysis.leaks, 0u);
}

}  // namespace
