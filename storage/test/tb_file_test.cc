// Storage files on disk: geometry of the header area, growth across the
// per-piece limit into further pieces, the chain checks at open, damaged
// headers, copy and rename, and the header flags.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "inc/internal/nxbks.h"
#include "inc/internal/nxsecerr.h"
#include "storage/block_cache.h"
#include "storage/tb_file.h"
#include "storage/test/fault_file_table.h"
#include "storage/test/storage_test_util.h"
#include "storage/test/test_config.h"

namespace {

constexpr u32 kDataKind = 0x59u;  // storage, block, data and system file

NxDateTime Stamp(u8 second) {
  return NxDateTime(2026, 12, 15, 7, 30, static_cast<i8>(second));
}

class TbFileTest : public ::testing::Test {
 protected:
  void SetUp() override { bksSetFileTable(&fault_); }
  void TearDown() override {
    for (tbh_t*& h : open_) {
      if (h != nullptr) (void)_TbClose(h);
    }
    bksSetFileTable(nullptr);
  }
  tbh_t* Gen(const std::string& name, u32 cluster_size, int limit = -1) {
    tbh_t* h = nullptr;
    EXPECT_EQ(TbGen(h, dir_.File(name).c_str(), MODE_RW, cluster_size, kDataKind, nullptr, limit, 3,
                    Stamp(1)),
              0);
    open_.push_back(h);
    return h;
  }
  int Open(const std::string& name, tbh_t*& h) {
    u32 size = 0, kind = 0;
    int rc = TbOpen(h, dir_.File(name).c_str(), MODE_RW, size, kind, nullptr);
    if (rc == 0) open_.push_back(h);
    return rc;
  }
  void Close(tbh_t* h) {
    for (tbh_t*& o : open_) {
      if (o == h) {
        EXPECT_EQ(TbClose(o), 0);
        o = nullptr;
      }
    }
  }
  static std::vector<u8> Pattern(u32 clusters, u32 cluster_size, u8 seed) {
    std::vector<u8> bytes(static_cast<size_t>(clusters) * cluster_size);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<u8>(seed + i / cluster_size + i);
    return bytes;
  }
  // Changes one byte of a file outside the library.
  void FlipByte(const std::string& name, size_t offset) {
    std::string bytes = ReadWholeFile(dir_.File(name));
    bytes[offset] = static_cast<char>(bytes[offset] ^ 0x40);
    WriteWholeFile(dir_.File(name), bytes);
  }

  NxTestConfig config_;
  NxFaultFileTable fault_;
  NxTempDir dir_;
  std::vector<tbh_t*> open_;
};

TEST_F(TbFileTest, SmallClustersPlaceTheFirstUserClusterBehindA512ByteHeader) {
  struct Case {
    u32 cluster_size;
    u32 extra_clusters;
  };
  for (Case c : {Case{4, 127}, Case{64, 7}, Case{128, 3}, Case{512, 0}, Case{4096, 0}}) {
    SCOPED_TRACE(c.cluster_size);
    std::string name = "g" + std::to_string(c.cluster_size) + ".dat";
    tbh_t* h = Gen(name, c.cluster_size);
    EXPECT_EQ(h->extra_clusters, c.extra_clusters);
    u32 next = 1;
    ASSERT_EQ(TbGrow(h, &next, 2), 0);
    std::vector<u8> data = Pattern(1, c.cluster_size, 9);
    ASSERT_EQ(TbWrite(h, 1, 1, data.data(), nullptr), 0);
    std::string bytes = ReadWholeFile(dir_.File(name));
    u32 area = c.cluster_size > 512 ? c.cluster_size : 512;
    ASSERT_EQ(bytes.size(), area + 2 * c.cluster_size);
    EXPECT_EQ(std::memcmp(bytes.data() + area, data.data(), c.cluster_size), 0);
  }
}

TEST_F(TbFileTest, GrowingPastTheLimitChainsFurtherPiecesThatReadBackAsOneFile) {
  tbh_t* h = Gen("objects.dat", 4096, 1);
  EXPECT_EQ(h->clusters_per_piece, 255u);
  u32 next = 1;
  ASSERT_EQ(TbGrow(h, &next, 300), 0);
  EXPECT_EQ(h->pieces.size(), 2u);
  EXPECT_TRUE(FileExists(dir_.File("objects.da1")));
  std::vector<u8> data = Pattern(300, 4096, 3);
  ASSERT_EQ(TbWrite(h, 1, 300, data.data(), nullptr), 0);
  Close(h);

  tbh_t* again = nullptr;
  ASSERT_EQ(Open("objects.dat", again), 0);
  EXPECT_EQ(again->pieces.size(), 2u);
  EXPECT_EQ(again->TotalUserSize(), 300u);
  std::vector<u8> back(data.size());
  ASSERT_EQ(TbRead(again, 1, 300, back.data(), nullptr), 0);
  EXPECT_EQ(back, data);
  // The second piece holds cluster 256 first, behind its own header.
  std::string second = ReadWholeFile(dir_.File("objects.da1"));
  EXPECT_EQ(std::memcmp(second.data() + 4096, data.data() + 255 * 4096, 4096), 0);

  // A wrong expectation of the size is corrected, not applied.
  u32 stale = 10;
  EXPECT_EQ(TbGrow(again, &stale, 1), SEC_ERR_SIZE_CHANGED);
  EXPECT_EQ(stale, 301u);
  EXPECT_EQ(TbRead(again, 301, 1, back.data(), nullptr), SEC_ERR_END_OF_FILE);
  EXPECT_EQ(TbRead(again, 0, 1, back.data(), nullptr), SEC_ERR_CLUSTER_ZERO);

  Close(again);
  tbh_t* piece = nullptr;
  EXPECT_EQ(Open("objects.da1", piece), SEC_ERR_NOT_STORAGE_FILE);
}

// A read the block cache serves on its own (TbReadHeld) gives the bytes
// and the position TbRead gives, and is left to TbRead where the cache
// cannot serve it whole from one page, or two neighbouring ones, of one
// piece, or while a backup's mode lets other openers write the file.
TEST_F(TbFileTest, TheBlockCacheServesAReadAloneOnlyFromTwoPagesOfOnePieceNoOneElseMayWrite) {
  tbh_t* h = Gen("objects.dat", 512, 1);
  const u32 perPiece = h->clusters_per_piece;
  u32 next = 1;
  ASSERT_EQ(TbGrow(h, &next, perPiece + 40), 0);
  ASSERT_EQ(h->pieces.size(), 2u);
  const std::vector<u8> data = Pattern(perPiece + 40, 512, 9);
  ASSERT_EQ(TbWrite(h, 1, perPiece + 40, data.data(), nullptr), 0);
  struct Case {
    const char* name;
    u32 first;
    u32 count;
    bool served;
  };
  // The first piece's user clusters start one cluster into a page (its
  // header takes cluster 0); the second piece's the same.
  const Case cases[] = {
      {"one cluster", 3, 1, true},
      {"the rest of a page", 1, 7, true},
      {"across two pages", 7, 2, true},
      {"the rest of a page and the whole next one", 2, 14, true},
      {"across three pages", 7, 10, false},
      {"in the second piece", perPiece + 2, 3, true},
      {"across the pieces", perPiece, 2, false},
      {"the last cluster", perPiece + 40, 1, true},
      {"past the end", perPiece + 40, 2, false},
      {"cluster zero", 0, 1, false},
  };
  auto check = [&](const char* state, bool servesAny) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(state) + ": " + c.name);
      std::vector<u8> alone(static_cast<size_t>(c.count) * 512, 0xEE);
      // Its clusters read once (the cache keeps short reads' pages).
      for (u32 cluster = c.first; cluster < c.first + c.count; ++cluster) {
        (void)TbRead(h, cluster, 1, alone.data(), nullptr);  // past the end it fails
      }
      h->position = 12345;
      const bool served = TbReadHeld(h, c.first, c.count, alone.data(), nullptr);
      EXPECT_EQ(served, servesAny && c.served);
      if (!served) {
        EXPECT_EQ(h->position, 12345u) << "left as it was";
        continue;
      }
      EXPECT_EQ(h->position, c.first + c.count);
      std::vector<u8> whole(alone.size());
      ASSERT_EQ(TbRead(h, c.first, c.count, whole.data(), nullptr), 0);
      EXPECT_EQ(alone, whole);
      EXPECT_EQ(h->position, c.first + c.count);
      EXPECT_TRUE(std::equal(alone.begin(), alone.end(), data.begin() + (c.first - 1) * 512));
    }
  };
  check("denying others' writes", true);
  ASSERT_EQ(_TbBackup(h, 1, MODE_RW | mode_denyno), 0);
  check("a backup's mode", false);
  ASSERT_EQ(_TbBackup(h, 0, 0), 0);
  check("back from the backup", true);
  // A write through the handle reaches the cached page it covers.
  const std::vector<u8> changed = Pattern(1, 512, 77);
  ASSERT_EQ(TbWrite(h, 3, 1, changed.data(), nullptr), 0);
  std::vector<u8> alone(512);
  ASSERT_TRUE(TbReadHeld(h, 3, 1, alone.data(), nullptr));
  EXPECT_EQ(alone, changed);
  // Across two pages with the second one gone: nothing served, nothing
  // copied, the position as it was; TbRead brings the page back.
  sec::BlockCacheForgetFrom(h->pieces[0]->block_file, sec::kBlockCachePage);
  std::vector<u8> pair(2 * 512, 0xEE);
  h->position = 12345;
  EXPECT_FALSE(TbReadHeld(h, 7, 2, pair.data(), nullptr));
  EXPECT_EQ(pair, std::vector<u8>(2 * 512, 0xEE));
  EXPECT_EQ(h->position, 12345u);
  ASSERT_EQ(TbRead(h, 7, 2, pair.data(), nullptr), 0);
  ASSERT_TRUE(TbReadHeld(h, 7, 2, pair.data(), nullptr));
  EXPECT_TRUE(std::equal(pair.begin(), pair.end(), data.begin() + 6 * 512));
}

// The read place a prefetch computes without the handle's pieces names
// the cached bytes a read of the cluster reads, for every cluster of the
// first piece and no other, and follows the handle's mode: none while a
// backup's mode keeps the cache from serving the piece, the same again
// after it.
TEST_F(TbFileTest, TheReadPlaceNamesTheCachedBytesOfTheFirstPiecesClustersAndFollowsABackup) {
  for (u32 clusterSize : {512u, 4096u}) {
    SCOPED_TRACE(clusterSize);
    tbh_t* h = Gen("placed" + std::to_string(clusterSize) + ".dat", clusterSize, 1);
    const u32 perPiece = h->clusters_per_piece;
    u32 next = 1;
    ASSERT_EQ(TbGrow(h, &next, perPiece + 3), 0);
    ASSERT_EQ(h->pieces.size(), 2u);
    const std::vector<u8> data = Pattern(perPiece + 3, clusterSize, 5);
    ASSERT_EQ(TbWrite(h, 1, perPiece + 3, data.data(), nullptr), 0);
    auto check = [&](const char* state, bool placed) {
      SCOPED_TRACE(state);
      for (u32 cluster : {1u, 2u, 9u, perPiece / 2, perPiece}) {
        std::vector<u8> read(clusterSize);
        ASSERT_EQ(TbRead(h, cluster, 1, read.data(), nullptr), 0);  // its page is cached now
        u32 file = 0;
        u64 position = 0;
        ASSERT_EQ(TbReadPlace(h, cluster, file, position), placed) << cluster;
        if (!placed) continue;
        std::vector<u8> held(clusterSize, 0xEE);
        ASSERT_TRUE(sec::BlockCacheReadHeld(file, position, held.data(), clusterSize)) << cluster;
        EXPECT_TRUE(std::equal(held.begin(), held.end(), data.begin() + (cluster - 1) * size_t{clusterSize}))
            << cluster;
      }
      u32 file = 0;
      u64 position = 0;
      EXPECT_FALSE(TbReadPlace(h, 0, file, position));
      EXPECT_FALSE(TbReadPlace(h, perPiece + 1, file, position)) << "the second piece";
    };
    check("as opened", true);
    ASSERT_EQ(_TbBackup(h, 1, MODE_RW | mode_denyno), 0);
    check("a backup's mode", false);
    ASSERT_EQ(_TbBackup(h, 0, 0), 0);
    check("back from the backup", true);
    Close(h);
    ASSERT_EQ(Open("placed" + std::to_string(clusterSize) + ".dat", h), 0);
    check("reopened", true);
  }
}

// Rewrites the header of the piece at `path` through the library's own
// header writer, so that its CRC stays valid.
void RewriteHeaderOf(const std::string& path, void (*change)(tb_head_t&)) {
  std::string bytes = ReadWholeFile(path);
  tb_head_t head;
  ASSERT_EQ(TbDecodeHeader(reinterpret_cast<const u8*>(bytes.data()), 512, head), 0);
  change(head);
  // The encoder writes only the first bytes that a reader reads; a header
  // that claims huge clusters needs no area of that size.
  std::vector<u8> area(TB_HEADER_READ_BYTES);
  ASSERT_EQ(TbEncodeHeader(head, area.data(), static_cast<u32>(area.size())), 0);
  // Only the first 512 bytes of a header are read.
  bytes.replace(0, 512, reinterpret_cast<const char*>(area.data()), 512);
  WriteWholeFile(path, bytes);
}

TEST_F(TbFileTest, AChainThatDoesNotFitTogetherIsRefused) {
  // Build two-piece files, then damage the second piece's header.
  struct Case {
    const char* what;
    int expected;
    void (*change)(tb_head_t&);
  };
  const Case cases[] = {
      {"first cluster", SEC_ERR_INCONSISTENT_FIRST_CLUSTER, [](tb_head_t& h) { h.first_cluster += 1; }},
      {"kind", SEC_ERR_INCONSISTENT_FILEKIND, [](tb_head_t& h) { h.kind |= IDXFILE; }},
      {"not a successor", SEC_ERR_NOT_STORAGE_FILE,
       [](tb_head_t& h) { h.kind &= ~TRBBLK_SEQUENCE_FILE; }},
      {"cluster size", SEC_ERR_INCONSISTENT_BLOCKSIZE, [](tb_head_t& h) {
         h.cluster_size = 8192;
         h.extra_header_bytes = 0;
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string name = "chain" + std::to_string(n++) + ".dat";
    tbh_t* h = Gen(name, 4096, 1);
    u32 next = 1;
    ASSERT_EQ(TbGrow(h, &next, 256), 0);
    std::string second = h->pieces[1]->path;
    Close(h);
    RewriteHeaderOf(second, c.change);
    tbh_t* again = nullptr;
    EXPECT_EQ(Open(name, again), c.expected);
  }
}

TEST_F(TbFileTest, AHeaderWithImpossibleNumbersIsRefusedBeforeTheyAreUsed) {
  // Each once ended the process: a cluster above 1 MiB divided by zero in
  // the piece size, a last cluster before the first in the piece lookup.
  struct Case {
    const char* what;
    void (*change)(tb_head_t&);
  };
  const Case cases[] = {
      {"2 MiB clusters", [](tb_head_t& h) { h.cluster_size = 2u << 20; h.extra_header_bytes = 0; }},
      {"2 GiB clusters", [](tb_head_t& h) { h.cluster_size = 1u << 31; h.extra_header_bytes = 0; }},
      {"last before first", [](tb_head_t& h) { h.first_cluster = 5; h.last_cluster = 4; }},
      {"first cluster 0", [](tb_head_t& h) { h.first_cluster = 0; h.last_cluster = 10; }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string name = "numbers" + std::to_string(n++) + ".dat";
    tbh_t* h = Gen(name, 4096, 1);
    u32 next = 1;
    ASSERT_EQ(TbGrow(h, &next, 4), 0);
    Close(h);
    RewriteHeaderOf(dir_.File(name), c.change);
    tbh_t* again = nullptr;
    EXPECT_EQ(Open(name, again), SEC_ERR_NOT_STORAGE_FILE);
    u32 kind = 0;
    EXPECT_EQ(TbIsNIXOFile(dir_.File(name).c_str(), kind), SEC_ERR_NOT_STORAGE_FILE);
  }
}

TEST_F(TbFileTest, ASuccessorNameOutsideThePieceRuleIsHeaderDamage) {
  // A header could otherwise chain in any file elsewhere as the next piece.
  tbh_t* h = Gen("chained.dat", 4096, 1);
  u32 next = 1;
  ASSERT_EQ(TbGrow(h, &next, 256), 0);
  Close(h);
  (void)bksmkdir(dir_.File("sub").c_str());
  // A sound piece elsewhere, which a followed name would open.
  WriteWholeFile(dir_.File("sub/chained.da1"), ReadWholeFile(dir_.File("chained.da1")));
  static std::string successor;
  const char* names[] = {"../chained.da1", "sub/chained.da1", "/etc/passwd", "..", "other.da1",
                         "chained.dat", "chained.daX"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    successor = name;
    RewriteHeaderOf(dir_.File("chained.dat"), [](tb_head_t& head) { head.successor_name = successor; });
    tbh_t* again = nullptr;
    EXPECT_EQ(Open("chained.dat", again), SEC_ERR_NOT_STORAGE_FILE);
  }
  successor = "chained.da1";
  RewriteHeaderOf(dir_.File("chained.dat"), [](tb_head_t& head) { head.successor_name = successor; });
  tbh_t* again = nullptr;
  ASSERT_EQ(Open("chained.dat", again), 0);
  EXPECT_EQ(again->pieces.size(), 2u);
  EXPECT_TRUE(TbIsPieceName("/db/objects", "objects.__1"));
  EXPECT_TRUE(TbIsPieceName("/db/objects.d10", "objects.100"));
}

TEST_F(TbFileTest, AFlippedHeaderByteIsAChecksumError) {
  tbh_t* h = Gen("flip.dat", 512);
  Close(h);
  FlipByte("flip.dat", 20);
  tbh_t* again = nullptr;
  EXPECT_EQ(Open("flip.dat", again), SEC_ERR_HEADER_CHECKSUM);
  u32 kind = 0;
  EXPECT_EQ(TbIsNIXOFile(dir_.File("flip.dat").c_str(), kind), SEC_ERR_NOT_STORAGE_FILE);
}

TEST_F(TbFileTest, ATruncatedOrForeignFileIsNoStorageFile) {
  WriteWholeFile(dir_.File("short.dat"), std::string(1, '\0'));
  WriteWholeFile(dir_.File("text.dat"), std::string(600, 'x'));
  for (const char* name : {"short.dat", "text.dat"}) {
    tbh_t* h = nullptr;
    EXPECT_LT(Open(name, h), 0) << name;
    u32 kind = 0;
    EXPECT_EQ(TbIsNIXOFile(dir_.File(name).c_str(), kind), SEC_ERR_NOT_STORAGE_FILE);
  }
}

TEST_F(TbFileTest, RenameAndCopyCarryEveryPieceAndItsNames) {
  tbh_t* h = Gen("old.dat", 4096, 1);
  u32 next = 1;
  ASSERT_EQ(TbGrow(h, &next, 300), 0);
  std::vector<u8> data = Pattern(300, 4096, 5);
  ASSERT_EQ(TbWrite(h, 1, 300, data.data(), nullptr), 0);
  for (tbh_t*& o : open_) {
    if (o == h) o = nullptr;
  }
  ASSERT_EQ(TbRename(h, dir_.File("new.dat").c_str()), 0);
  EXPECT_EQ(h, nullptr);
  EXPECT_FALSE(FileExists(dir_.File("old.dat")));
  EXPECT_FALSE(FileExists(dir_.File("old.da1")));
  tbh_t* renamed = nullptr;
  ASSERT_EQ(Open("new.dat", renamed), 0);
  std::vector<u8> back(data.size());
  ASSERT_EQ(TbRead(renamed, 1, 300, back.data(), nullptr), 0);
  EXPECT_EQ(back, data);
  for (tbh_t*& o : open_) {
    if (o == renamed) o = nullptr;
  }
  ASSERT_EQ(TbCopy(renamed, dir_.File("copy.dat").c_str()), 0);
  tbh_t* copy = nullptr;
  ASSERT_EQ(Open("copy.dat", copy), 0);
  EXPECT_EQ(copy->pieces[0]->head.successor_name, "copy.da1");
  ASSERT_EQ(TbRead(copy, 1, 300, back.data(), nullptr), 0);
  EXPECT_EQ(back, data);
  EXPECT_TRUE(FileExists(dir_.File("new.dat")));
  // New entries reach the directory for real.
  EXPECT_GT(fault_.DirectorySyncs(dir_.path()), 0);
}

TEST_F(TbFileTest, HeaderFlagsAndStampsReachEveryPieceAndSurviveReopen) {
  tbh_t* h = Gen("flags.dat", 4096, 1);
  u32 next = 1;
  ASSERT_EQ(TbGrow(h, &next, 256), 0);
  ASSERT_EQ(TbEnableRecovery(h, 0), 0);
  ASSERT_EQ(TbSetComplete(h, 0), 0);
  ASSERT_EQ(TbSetModificationStamp(h, Stamp(9)), 0);
  EXPECT_EQ(TbConvertHeader(h, Stamp(3)), TB_WRN_ALREADY_CONVERTED);
  Close(h);
  // Only synced bytes count: a power loss keeps every flag.
  fault_.PowerLoss();
  tbh_t* again = nullptr;
  ASSERT_EQ(Open("flags.dat", again), 0);
  EXPECT_TRUE(again->kind & TRBBLK_USE_RECOVERY);
  EXPECT_TRUE(again->kind & NIXO_INCOMPLETE);
  EXPECT_TRUE(again->pieces[1]->head.kind & NIXO_INCOMPLETE);
  EXPECT_FALSE(again->pieces[1]->head.kind & TRBBLK_USE_RECOVERY);
  EXPECT_EQ(again->modification, Stamp(9));
  EXPECT_EQ(again->pieces[1]->head.modification, Stamp(9));
  EXPECT_EQ(again->creation, Stamp(1));
  ASSERT_EQ(TbEnableRecovery(again, 1), 0);
  EXPECT_FALSE(again->kind & TRBBLK_USE_RECOVERY);
}

TEST_F(TbFileTest, CreatingRefusesBadModesAndAnExistingFile) {
  tbh_t* h = nullptr;
  EXPECT_EQ(TbGen(h, dir_.File("m.dat").c_str(), 0, 512, kDataKind, nullptr, -1, 3, Stamp(1)),
            SEC_ERR_INVALID_MODE);
  EXPECT_EQ(TbGen(h, dir_.File("m.dat").c_str(), MODE_RW, 512, kDataKind, nullptr, -2, 3, Stamp(1)),
            SEC_ERR_SIZE_CHANGED);
  Gen("m.dat", 512);
  EXPECT_LT(TbGen(h, dir_.File("m.dat").c_str(), MODE_RW, 512, kDataKind, nullptr, -1, 3, Stamp(1)),
            0);
  EXPECT_EQ(h, nullptr);
}

TEST_F(TbFileTest, AFullDiskFailsTheGrowthAndLeavesTheFileReadable) {
  tbh_t* h = Gen("full.dat", 512);
  u32 next = 1;
  ASSERT_EQ(TbGrow(h, &next, 4), 0);
  fault_.SetDiskFull(true);
  next = 5;
  EXPECT_LT(TbGrow(h, &next, 100), 0);
  fault_.SetDiskFull(false);
  std::vector<u8> back(4 * 512);
  EXPECT_EQ(TbRead(h, 1, 4, back.data(), nullptr), 0);
}

// The user clusters a handle counts: its own growth, a growth that the full
// disk cut short and a truncation, each as the file on disk holds them.
// Where another opener may write, that opener's growth counts as well.
TEST_F(TbFileTest, TheUserSizeFollowsEveryChangeOfTheFilesSize) {
  const std::string path = dir_.File("sized.dat");
  auto on_disk = [&] { return static_cast<u32>(ReadWholeFile(path).size() / 512) - 1; };
  for (u32 share : {mode_denywr, mode_denyno}) {
    SCOPED_TRACE(share == mode_denywr ? "the only writer" : "shared for writing");
    tbh_t* h = nullptr;
    ASSERT_EQ(TbGen(h, path.c_str(), MODE_RW | share, 512, kDataKind, nullptr, -1, 3, Stamp(1)), 0);
    open_.push_back(h);
    u32 next = 1;
    ASSERT_EQ(TbGrow(h, &next, 4), 0);
    EXPECT_EQ(h->UserSize(), 4u);
    fault_.SetDiskFull(true);
    next = 5;
    EXPECT_LT(TbGrow(h, &next, 100), 0);
    fault_.SetDiskFull(false);
    EXPECT_EQ(h->UserSize(), on_disk());
    ASSERT_EQ(TbTruncate(h, 2), 0);
    EXPECT_EQ(h->UserSize(), 2u);
    next = 3;
    ASSERT_EQ(TbGrow(h, &next, 3), 0);
    EXPECT_EQ(h->UserSize(), 5u);
    EXPECT_EQ(on_disk(), 5u);
    if (share == mode_denyno) {
      tbh_t* other = nullptr;
      u32 size = 0, kind = 0;
      ASSERT_EQ(TbOpen(other, path.c_str(), MODE_RW | mode_denyno, size, kind, nullptr), 0);
      open_.push_back(other);
      next = 6;
      ASSERT_EQ(TbGrow(other, &next, 2), 0);
      EXPECT_EQ(h->UserSize(), 7u);
      Close(other);
    }
    Close(h);
    ASSERT_EQ(bksdelet(path.c_str()), 0);
  }
}

}  // namespace
