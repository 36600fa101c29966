// Records of a block file: round trips, padding, rewrites that grow and
// shrink, checksums, the checker, encryption, and stepping.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "inc/internal/nxsecerr.h"
#include "inc/nxencryption.h"
#include "storage/blk_record.h"
#include "storage/block_cache.h"
#include "storage/read_place.h"
#include "storage/test/blk_test_util.h"
#include "storage/test/storage_test_util.h"

namespace {

constexpr u32 kR = BLK_RH_SIZE;

std::string Data(u32 length, char seed) {
  std::string s(length, '\0');
  for (u32 i = 0; i < length; ++i) s[i] = static_cast<char>(seed + i * 7);
  return s;
}

// Runs over memory and over storage files.
class BlkRecordTest : public ::testing::TestWithParam<BlkBackend> {
 protected:
  BlkFileFixture f{64, 7, nullptr, 10, GetParam()};
  blkh_t* h() { return f.h; }

  u32 New(const std::string& data, u8 flags = 0) {
    MemFile mf;
    mf.SizeSet(static_cast<int>(kR + data.size()));
    std::memcpy(mf.GetPtr(kR), data.data(), data.size());
    u32 id = 0;
    EXPECT_GE(BlkMfNew(h(), id, static_cast<u32>(kR + data.size()), &mf, flags, nullptr), 0);
    return id;
  }
  int Update(u32 id, const std::string& data, u8 flags = 0) {
    MemFile mf;
    mf.SizeSet(static_cast<int>(kR + data.size()));
    std::memcpy(mf.GetPtr(kR), data.data(), data.size());
    return BlkMfUpd(h(), id, static_cast<u32>(kR + data.size()), &mf, flags, nullptr, nullptr);
  }
  // The record's data, or the error code as text.
  std::string Read(u32 id, u8 flags = 0) {
    MemFile mf;
    u32 length = 0;
    int rc = BlkMfRead(h(), id, length, &mf, flags, nullptr, nullptr);
    if (rc < 0) return "error " + std::to_string(rc);
    EXPECT_EQ(static_cast<u32>(mf.SizeGet()), length);
    return std::string(reinterpret_cast<char*>(mf.GetPtr(kR)), length - kR);
  }
  rechead Head(u32 id) {
    rechead head;
    std::vector<u8> buffer(h()->clusterSize);
    EXPECT_EQ(_blkrhdrd(h(), nullptr, id, buffer.data(), head), 0);
    return head;
  }
  // The stored bytes of clusters first .. first + count - 1.
  std::vector<u8> Raw(u32 first, u32 count) {
    std::vector<u8> bytes(count * h()->clusterSize);
    EXPECT_EQ(BlkReadClusters(h(), nullptr, first, count, bytes.data()), 0);
    return bytes;
  }
  // Changes the stored bytes of one cluster behind the record calls' back.
  template <typename Change>
  void Poke(u32 cluster, Change change) {
    std::vector<u8> bytes = Raw(cluster, 1);
    change(bytes.data());
    ASSERT_EQ(BlkWriteClusters(h(), nullptr, cluster, 1, bytes.data()), 0);
  }
};

struct SizeCase {
  u32 dataLength;
  u32 clusters;
};

TEST_P(BlkRecordTest, RoundTripsOverASizeTableWithThePaddingPinned) {
  const u32 cs = h()->clusterSize;
  const SizeCase cases[] = {{1, 1}, {cs - kR, 1}, {cs - kR + 1, 2}, {100, 2}, {5 * cs, 6}};
  for (const SizeCase& c : cases) {
    SCOPED_TRACE(c.dataLength);
    const u32 usedBefore = h()->used;
    std::string data = Data(c.dataLength, 'x');
    u32 id = New(data);
    ASSERT_NE(id, 0u);
    EXPECT_EQ(h()->used - usedBefore, c.clusters);
    EXPECT_EQ(Read(id), data);
    rechead head = Head(id);
    EXPECT_EQ(head.length, c.dataLength);
    EXPECT_EQ(head.link, 0u);
    EXPECT_EQ(head.kind, BLK_KIND_RECORD | BLK_KIND_CHECKSUM);
    std::vector<u8> raw = Raw(id, c.clusters);
    for (u32 i = kR + c.dataLength; i < raw.size(); ++i) {
      ASSERT_EQ(raw[i], static_cast<u8>('A' + id % 16)) << "padding byte " << i;
    }
    EXPECT_EQ(BlkGetSeqPos(h()), id);
  }
  EXPECT_EQ(BlkCRecSize(h(), cs - kR), cs);
  EXPECT_EQ(BlkCRecSize(h(), cs - kR + 1), 2 * cs);
}

// A read takes a small record with the clusters after its head in one
// go: what follows (another record, a damaged one, a moved continuation,
// the end of the used range) must never reach the record's bytes or its
// length, whichever memory file it is read into.
TEST_P(BlkRecordTest, AReadGivesTheRecordsOwnBytesWhateverFollowsIt) {
  const u32 cs = h()->clusterSize;
  // From one cluster to past the first read's reach (512 bytes), each
  // record with a neighbour of other bytes after it.
  const u32 lengths[] = {1, cs - kR, cs, 3 * cs, 8 * cs - kR, 8 * cs - kR + 1, 12 * cs};
  std::vector<std::pair<u32, std::string>> stored;
  for (u32 length : lengths) {
    stored.emplace_back(New(Data(length, 'k')), Data(length, 'k'));
    stored.emplace_back(New(Data(40, 'n')), Data(40, 'n'));
  }
  // The last record ends the used range: nothing after it to read.
  const std::string last = Data(cs + 5, 'z');
  stored.emplace_back(New(last), last);
  ASSERT_EQ(BlkRecordClusters(h(), Head(stored.back().first)) + stored.back().first - 1, h()->used);

  // Damage the head of each neighbour: the record before it still reads.
  for (size_t i = 1; i + 1 < stored.size(); i += 2) {
    Poke(stored[i].first, [](u8* bytes) { bytes[BLK_RH_KIND] ^= 0xFF; });
  }
  MemFile reused;  // one memory file for every read, large records first
  for (size_t i = stored.size(); i-- > 0;) {
    if (i % 2 == 1 && i + 1 < stored.size()) continue;
    SCOPED_TRACE(stored[i].second.size());
    EXPECT_EQ(Read(stored[i].first), stored[i].second);
    u32 length = 0;
    ASSERT_EQ(BlkMfRead(h(), stored[i].first, length, &reused, 0, nullptr, nullptr), 0);
    ASSERT_EQ(length, kR + stored[i].second.size());
    EXPECT_EQ(static_cast<u32>(reused.SizeGet()), length);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(reused.GetPtr(kR)), length - kR), stored[i].second);
  }
  // A damaged neighbour is still refused itself.
  EXPECT_EQ(Read(stored[1].first), "error " + std::to_string(SEC_ERR_NO_RECORD));

  // A record whose continuation moved elsewhere is read from its link,
  // not from the clusters after its head.
  const u32 moved = stored[0].first;  // one byte of data, one cluster
  const std::string grown = Data(4 * cs, 'g');
  ASSERT_EQ(Update(moved, grown), 0);
  ASSERT_NE(Head(moved).link, 0u);
  EXPECT_EQ(Read(moved), grown);
}

// A record's first read takes as many clusters as the records read lately
// filled. After many one-cluster records it takes one, and a long record
// read then comes whole through a read of its other clusters, its damage
// still found; after long ones, what a short record's first read takes
// past its end never reaches its bytes.
TEST_P(BlkRecordTest, ShortAndLongRecordsReadInAnyOrderGiveEachItsOwnBytes) {
  const u32 cs = h()->clusterSize;
  std::vector<std::pair<u32, std::string>> shortOnes;
  std::vector<std::pair<u32, std::string>> longOnes;
  for (u32 i = 0; i < 3; ++i) {
    shortOnes.emplace_back(New(Data(10 + i, static_cast<char>('a' + i))), Data(10 + i, static_cast<char>('a' + i)));
    longOnes.emplace_back(New(Data(6 * cs + i, static_cast<char>('p' + i))), Data(6 * cs + i, static_cast<char>('p' + i)));
  }
  auto readAll = [&](const std::vector<std::pair<u32, std::string>>& records, int rounds) {
    for (int round = 0; round < rounds; ++round) {
      for (const auto& [id, data] : records) ASSERT_EQ(Read(id), data) << "record " << id;
    }
  };
  readAll(shortOnes, 20);
  readAll(longOnes, 1);
  readAll(shortOnes, 1);
  readAll(longOnes, 20);
  readAll(shortOnes, 1);
  for (int round = 0; round < 10; ++round) {
    readAll(shortOnes, 1);
    readAll(longOnes, 1);
  }
  readAll(shortOnes, 20);
  Poke(longOnes[1].first + 5, [](u8* bytes) { bytes[7] ^= 0x04; });
  EXPECT_EQ(Read(longOnes[1].first), "error " + std::to_string(SEC_ERR_HEADER_CHECKSUM));
  readAll(shortOnes, 1);
}

TEST_P(BlkRecordTest, UpdatesGrowAndShrinkInPlaceAndMovedWithTheIdStable) {
  u32 a = New(Data(100, 'a'));  // two clusters
  u32 b = New(Data(20, 'b'));   // the neighbour that blocks growth in place
  ASSERT_EQ(b, a + 2);

  // Shrinking frees the second cluster and keeps link 0.
  ASSERT_EQ(Update(a, Data(10, 'c')), 0);
  EXPECT_EQ(Read(a), Data(10, 'c'));
  EXPECT_EQ(Head(a).link, 0u);
  EXPECT_EQ(h()->freeClusters, 1u);
  std::vector<u8> raw = Raw(a, 1);
  for (u32 i = kR + 10; i < raw.size(); ++i) ASSERT_EQ(raw[i], static_cast<u8>('a' + a % 16));

  // Growing past the neighbour moves the continuation; the id stays.
  std::string big = Data(1000, 'd');
  ASSERT_EQ(Update(a, big), 0);
  EXPECT_EQ(Read(a), big);
  EXPECT_NE(Head(a).link, 0u);
  EXPECT_EQ(Read(b), Data(20, 'b'));

  // Growing again in place at the end of the used range keeps the link.
  std::string bigger = Data(1300, 'e');
  u32 link = Head(a).link;
  ASSERT_EQ(Update(a, bigger), 0);
  EXPECT_EQ(Read(a), bigger);
  EXPECT_EQ(Head(a).link, link);

  // Shrinking back to one cluster drops the continuation and the link.
  ASSERT_EQ(Update(a, Data(5, 'f')), 0);
  EXPECT_EQ(Head(a).link, 0u);
  EXPECT_EQ(Read(a), Data(5, 'f'));
  EXPECT_EQ(Read(b), Data(20, 'b'));
  f.records = {{a, 1}, {b, 1}};
  EXPECT_EQ(f.Consistency(), "");
}

TEST_P(BlkRecordTest, BufferUpdateWithALargerLengthMovesTheRecordAndSparesItsNeighbour) {
  const u32 cs = h()->clusterSize;
  std::vector<u8> one(cs, 0);
  std::memcpy(one.data() + kR, "first", 5);
  u32 a = 0;
  ASSERT_EQ(BlkCNew(h(), a, one.data(), kR + 5, 0, nullptr), 0);
  std::memcpy(one.data() + kR, "second", 6);
  u32 b = 0;
  ASSERT_EQ(BlkCNew(h(), b, one.data(), kR + 6, 0, nullptr), 0);
  ASSERT_EQ(b, a + 1);

  std::string big = Data(3 * cs, 'g');
  std::vector<u8> buffer(BlkCRecSize(h(), static_cast<u32>(big.size())), 0);
  std::memcpy(buffer.data() + kR, big.data(), big.size());
  ASSERT_EQ(BlkCUpd(h(), a, buffer.data(), static_cast<u32>(kR + big.size()), 0, nullptr), 0);
  EXPECT_EQ(buffer[BLK_RH_KIND], BLK_KIND_RECORD | BLK_KIND_CHECKSUM);
  EXPECT_EQ(Read(a), big);
  EXPECT_EQ(Read(b), "second");

  // A buffer read of the moved record takes the memory-file path.
  u32 dataLength = 0;
  EXPECT_EQ(_BlkCRead(h(), a, static_cast<u32>(buffer.size()), buffer.data(), dataLength, 0,
                      nullptr),
            SEC_ERR_NOT_CONTIGUOUS);
  std::vector<u8> back(buffer.size(), 0);
  EXPECT_EQ(BlkCRead(h(), a, static_cast<u32>(back.size()), back.data(), dataLength, 0, nullptr),
            SEC_WRN_RECORD_SHORTER);
  EXPECT_EQ(dataLength, big.size());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(back.data() + kR), big.size()), big);
  EXPECT_NE(h()->recordOptions & BLK_OPT_SEPARATE_CONTINUATION, 0u);

  // A buffer too small for the record is filled and reports 302.
  std::vector<u8> small(cs, 0);
  EXPECT_EQ(BlkCRead(h(), b, cs, small.data(), dataLength, 0, nullptr), SEC_WRN_RECORD_SHORTER);
  EXPECT_EQ(BlkCRead(h(), a, cs, small.data(), dataLength, 0, nullptr),
            SEC_WRN_BUFFER_TOO_SMALL);
}

// A record read again from the block cache is checked once while its page
// stays there unchanged: a write to the page, or the page read afresh from
// a disk that damaged it, is checked before the record is used.
TEST_P(BlkRecordTest, ARecordCheckedOnceInTheCacheIsCheckedAgainAfterAChange) {
  const std::string data = Data(100, 'k');
  const u32 id = New(data);
  for (int read = 0; read < 3; ++read) EXPECT_EQ(Read(id), data) << "read " << read;
  // A write through the file's handle changes the page: its check goes.
  Poke(id + 1, [](u8* bytes) { bytes[5] ^= 0x20; });
  EXPECT_EQ(Read(id), "error " + std::to_string(SEC_ERR_HEADER_CHECKSUM));
  Poke(id + 1, [](u8* bytes) { bytes[5] ^= 0x20; });
  for (int read = 0; read < 3; ++read) EXPECT_EQ(Read(id), data) << "read " << read;
  if (BlkBackendIsMemory(GetParam())) return;
  // The disk damages the record behind the cache; once its page is read
  // from the disk again, the damage is found.
  const std::string physical = f.dir.File("blocks.dat");
  std::string bytes = ReadWholeFile(physical);
  const size_t at = bytes.find(data.substr(0, 32));
  ASSERT_NE(at, std::string::npos);
  bytes[at + 40] = static_cast<char>(bytes[at + 40] ^ 0x01);
  WriteWholeFile(physical, bytes);
  EXPECT_EQ(Read(id), data) << "the cached page is the file's last good state";
  sec::BlockCacheForgetPath(physical.c_str());
  EXPECT_EQ(Read(id), "error " + std::to_string(SEC_ERR_HEADER_CHECKSUM));
  EXPECT_EQ(Read(id), "error " + std::to_string(SEC_ERR_HEADER_CHECKSUM));
}

// A read that the block cache serves in one step gives exactly what the
// block file's whole way gives, for every state of what lies at the id;
// it serves only a sound record whose first read held it whole, and only
// over storage files (the cache is theirs). Each case is read twice, so
// that its page is in the cache and, when sound, marked.
TEST_P(BlkRecordTest, AReadFromTheCacheInOneStepAnswersAsTheWholeWay) {
  const u32 cs = h()->clusterSize;
  const bool files = !BlkBackendIsMemory(GetParam());
  const u32 small = New(Data(20, 's'));
  const u32 three = New(Data(2 * cs + 3, 't'));
  const u32 fill = New(Data(8 * cs - kR, 'f'));  // fills the longest first read
  const u32 longer = New(Data(12 * cs, 'l'));
  const u32 moved = New(Data(30, 'm'));
  const u32 blocker = New(Data(10, 'b'));
  ASSERT_EQ(Update(moved, Data(3 * cs, 'M')), 0);  // past its neighbour: a link
  ASSERT_NE(Head(moved).link, 0u);
  const u32 typed = New(Data(40, 'y'), 0x10);
  const u32 damaged = New(Data(100, 'd'));
  Poke(damaged + 1, [](u8* bytes) { bytes[9] ^= 0x01; });
  const u32 spoiledHead = New(Data(50, 'h'));
  Poke(spoiledHead, [&](u8* bytes) { BlkStore32(bytes + BLK_RH_LENGTH, 7 * cs, h()->format); });
  const u32 gone = New(Data(30, 'g'));
  ASSERT_EQ(BlkDelet(h(), gone, nullptr, nullptr), 0);
  (void)blocker;
  struct Case {
    const char* name;
    u32 id;
    u8 flags;
    bool servedInOneStep;  // over storage files
  };
  const Case cases[] = {
      {"one cluster", small, 0, true},
      {"three clusters", three, 0, true},
      {"the longest first read", fill, 0, true},  // the reads before grew to it
      {"longer than a first read", longer, 0, false},
      {"a moved continuation", moved, 0, false},
      {"its type", typed, 0x10, true},
      {"another type", typed, 0x20, false},
      {"typeless read of a typed record", typed, 0, true},
      {"a typed read of a typeless record", small, 0x10, false},
      {"damaged data", damaged, 0, false},
      {"a head whose length overruns its data", spoiledHead, 0, false},
      {"a continuation cluster", three + 1, 0, false},
      {"a deleted record", gone, 0, false},
      {"past the used clusters", h()->used + 1, 0, false},
      {"cluster zero", 0, 0, false},
  };
  // What a read answers: the data, the sequential position and the
  // memory file's size, or the error and its detail.
  using ReadCall = int (*)(blkh_t*, u32, u32&, MemFile*, u8, BlkAppChecker*, NxTransactionContext*);
  auto answer = [&](ReadCall read, u32 id, u8 flags) {
    MemFile mf;
    u32 length = 0;
    const int rc = read(h(), id, length, &mf, flags, nullptr, nullptr);
    if (rc < 0) return "error " + std::to_string(rc) + " detail " + std::to_string(BlkErr(h()));
    return std::string(reinterpret_cast<char*>(mf.GetPtr(kR)), length - kR) + " at " +
           std::to_string(BlkGetSeqPos(h())) + " size " + std::to_string(mf.SizeGet());
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string expected = answer(_BlkMfRead, c.id, c.flags);
    for (int round = 0; round < 2; ++round) {
      EXPECT_EQ(answer(BlkMfRead, c.id, c.flags), expected) << "read " << round;
    }
    MemFile mf;
    u32 length = 0;
    EXPECT_EQ(BlkMfReadHeld(h(), c.id, length, &mf, c.flags, nullptr), files && c.servedInOneStep);
  }
}

// Records laid across the boundaries of the cache's pages (a run of
// three-cluster records over several pages: some have their first part in
// one page and the rest in the next) come from the cache in one step when
// sound, and are checked on every read: every other one, damaged in its
// last cluster, is never served so and answers as the whole way does.
TEST_P(BlkRecordTest, ARecordAcrossTwoCachedPagesIsServedInOneStepOnlyWhenSound) {
  const u32 cs = h()->clusterSize;
  const bool files = !BlkBackendIsMemory(GetParam());
  const u32 records = 6 * sec::kBlockCachePage / (3 * cs);  // six pages of them
  std::vector<u32> ids;
  auto dataOf = [cs](size_t i) { return Data(2 * cs + 3, static_cast<char>('a' + i % 26)); };
  for (u32 i = 0; i < records; ++i) ids.push_back(New(dataOf(i)));
  for (size_t i = 1; i < ids.size(); i += 2) {
    Poke(ids[i] + 2, [](u8* bytes) { bytes[5] ^= 0x08; });
  }
  for (size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(i);
    const bool sound = i % 2 == 0;
    const std::string expected =
        sound ? dataOf(i) : "error " + std::to_string(SEC_ERR_HEADER_CHECKSUM);
    for (int round = 0; round < 2; ++round) {
      EXPECT_EQ(Read(ids[i]), expected) << "read " << round;
      MemFile mf;
      u32 length = 0;
      EXPECT_EQ(BlkMfReadHeld(h(), ids[i], length, &mf, 0, nullptr), files && sound)
          << "read " << round;
    }
  }
}

// The copy of where records lie in the block cache names, for each record
// read once (its pages cached), the cached bytes of its head cluster, with
// a first read's worth of bytes; the same copy serves every record of the
// file, those on later pages too. Memory storage keeps no such place.
TEST_P(BlkRecordTest, TheRecordReadPlaceNamesTheCachedHeadOfEveryRecord) {
  const u32 cs = h()->clusterSize;
  const bool files = !BlkBackendIsMemory(GetParam());
  std::vector<u32> ids;
  std::vector<std::string> stored;
  for (u32 i = 0; i < 3 * sec::kBlockCachePage / cs; ++i) {
    stored.push_back(Data(cs + i % 40, static_cast<char>('a' + i % 26)));
    ids.push_back(New(stored.back()));
  }
  BlkReadPlace place;
  ASSERT_EQ(BlkRecordReadPlace(h(), place), files);
  if (!files) return;
  EXPECT_EQ(place.offset, h()->headerClusters);
  EXPECT_GE(place.bytes, cs);
  EXPECT_EQ(place.bytes % cs, 0u);
  for (size_t i : {size_t{0}, ids.size() / 2, ids.size() - 1}) {
    const u32 id = ids[i];
    SCOPED_TRACE(id);
    ASSERT_EQ(Read(id), stored[i]) << "its pages come into the cache";
    u32 file = 0;
    u64 position = 0;
    ASSERT_TRUE(place.Locate(id + place.offset, file, position));
    std::vector<u8> held(cs, 0xEE);
    ASSERT_TRUE(sec::BlockCacheReadHeld(file, position, held.data(), cs));
    EXPECT_EQ(held, Raw(id, 1));
  }
  u32 file = 0;
  u64 position = 0;
  EXPECT_FALSE(place.Locate(0, file, position)) << "cluster zero";
}

TEST_P(BlkRecordTest, DamagedDataAndSpoiledChecksumsAreRefused) {
  u32 id = New(Data(100, 'h'));
  Poke(id + 1, [](u8* bytes) { bytes[3] ^= 0x10; });  // a data byte in the continuation
  EXPECT_EQ(Read(id), "error " + std::to_string(SEC_ERR_HEADER_CHECKSUM));
  u32 dataLength = 0;
  std::vector<u8> buffer(BlkCRecSize(h(), 100));
  EXPECT_EQ(BlkCRead(h(), id, static_cast<u32>(buffer.size()), buffer.data(), dataLength, 0,
                     nullptr),
            SEC_ERR_HEADER_CHECKSUM);

  u32 other = New(Data(10, 'i'));
  EXPECT_EQ(Read(other), Data(10, 'i'));
  ASSERT_EQ(BlkInvalidateCrc(h(), other, nullptr), 0);
  EXPECT_EQ(Read(other), "error " + std::to_string(SEC_ERR_HEADER_CHECKSUM));

  // A header whose length runs past the used range is not a record.
  u32 third = New(Data(10, 'j'));
  Poke(third, [&](u8* bytes) { BlkStore32(bytes + BLK_RH_LENGTH, 0x7FFFFFF0u, h()->format); });
  EXPECT_EQ(Read(third), "error " + std::to_string(SEC_ERR_NO_RECORD));
  EXPECT_EQ(BlkDelet(h(), third, nullptr, nullptr), SEC_ERR_NO_RECORD);
}

// A head whose stored length reaches into the clusters of what follows it
// (a record, a free area) frees nothing: the delete answers damage, and the
// neighbour's clusters are not handed out again. The record's checksum
// covers its data, not its head, so checksums cannot stop it.
TEST_P(BlkRecordTest, ADeleteFreesOnlyTheClustersOfTheRecord) {
  const u32 cs = h()->clusterSize;
  for (bool neighbourFreed : {false, true}) {
    const char* name = neighbourFreed ? "into a free area" : "into a live record";
    // Three records one after the other (the free store may place the
    // first ones elsewhere).
    u32 damaged = New(Data(10, 'k')), neighbour = New(Data(10, 'l')), after = New(Data(10, 'm'));
    for (int i = 0; i < 64 && (neighbour != damaged + 1 || after != neighbour + 1); ++i) {
      damaged = neighbour;
      neighbour = after;
      after = New(Data(10, 'm'));
    }
    ASSERT_EQ(neighbour, damaged + 1) << name;
    ASSERT_EQ(after, neighbour + 1) << name;
    if (neighbourFreed) {
      ASSERT_EQ(BlkDelet(h(), neighbour, nullptr, nullptr), 0) << name;
    }
    // Two clusters' worth of data: the head now claims the neighbour's.
    Poke(damaged, [&](u8* bytes) { BlkStore32(bytes + BLK_RH_LENGTH, 2 * cs - kR, h()->format); });
    EXPECT_EQ(BlkDelet(h(), damaged, nullptr, nullptr), SEC_ERR_NO_RECORD) << name;
    EXPECT_EQ(BlkCDelet(h(), damaged, 10 + kR, nullptr, nullptr), SEC_ERR_NO_RECORD) << name;
    if (!neighbourFreed) {
      EXPECT_EQ(Read(neighbour), Data(10, 'l')) << name;
    }
    EXPECT_EQ(Read(after), Data(10, 'm')) << name;
    const u32 next = New(Data(10, 'n'));
    EXPECT_NE(next, damaged) << name;
    if (!neighbourFreed) {
      EXPECT_NE(next, neighbour) << name;
    }
    // Sound again, the record deletes as any other.
    Poke(damaged, [&](u8* bytes) { BlkStore32(bytes + BLK_RH_LENGTH, 10, h()->format); });
    EXPECT_EQ(BlkDelet(h(), damaged, nullptr, nullptr), 0) << name;
  }
  // A record of several clusters, its continuation read whole, deletes.
  const u32 wide = New(Data(3 * cs, 'o'));
  EXPECT_EQ(BlkDelet(h(), wide, nullptr, nullptr), 0);
  EXPECT_EQ(Read(wide), "error " + std::to_string(SEC_ERR_NO_RECORD));
}

TEST_P(BlkRecordTest, ErrorsOfTheRecordCallsLeaveTheirDetail) {
  u32 keep = New(Data(10, 'k'));
  u32 gone = New(Data(200, 'l'));
  New(Data(10, 'm'));
  ASSERT_EQ(BlkDelet(h(), gone, nullptr, nullptr), 0);
  EXPECT_EQ(Read(gone), "error " + std::to_string(SEC_ERR_NO_RECORD));
  EXPECT_EQ(static_cast<i16>(BlkErr(h())), SEC_ERR_IS_FREE_AREA);
  EXPECT_EQ(Read(gone + 3), "error " + std::to_string(SEC_ERR_NO_RECORD));
  EXPECT_EQ(static_cast<i16>(BlkErr(h())), SEC_ERR_IS_FREE_AREA_END);
  EXPECT_EQ(BlkDelet(h(), gone, nullptr, nullptr), SEC_ERR_NO_RECORD);

  u32 typed = New(Data(10, 'n'), 0x10);
  EXPECT_EQ(Read(typed, 0x14), Data(10, 'n'));
  EXPECT_EQ(Read(typed, 0x24), "error " + std::to_string(SEC_ERR_NO_RECORD));
  EXPECT_EQ(static_cast<i16>(BlkErr(h())), SEC_ERR_TYPE_BITS);
  EXPECT_EQ(Update(typed, "x", 0x20), SEC_ERR_NO_RECORD);
  EXPECT_EQ(static_cast<i16>(BlkErr(h())), SEC_ERR_TYPE_BITS);

  MemFile mf;
  mf.SizeSet(kR + 4);
  u32 id = keep;
  EXPECT_EQ(BlkMfNew(h(), id, kR + 4, &mf, 0, nullptr), SEC_ERR_ID_NOT_ZERO);
  id = 0;
  EXPECT_EQ(BlkMfNew(h(), id, kR + 5, &mf, 0, nullptr), SEC_ERR_SIZE_CHANGED);
  EXPECT_EQ(BlkMfNew(h(), id, 0, &mf, 0, nullptr), SEC_ERR_SIZE_CHANGED);

  // With recovery, the header these changes outside transactions left is
  // logged at close, and only a writer replays it.
  if (GetParam() == BlkBackend::kFilesWithRecovery) {
    ASSERT_EQ(f.Reopen(), 0);
  }
  ASSERT_EQ(f.Reopen(MODE_READ), 0);
  EXPECT_EQ(Read(keep), Data(10, 'k'));
  EXPECT_EQ(BlkMfNew(h(), id, kR + 4, &mf, 0, nullptr), SEC_ERR_SHARING_VIOLATION);
  EXPECT_EQ(Update(keep, "x"), SEC_ERR_SHARING_VIOLATION);
  EXPECT_EQ(BlkDelet(h(), keep, nullptr, nullptr), SEC_ERR_SHARING_VIOLATION);
}

// Records what it was shown; refuses with `answer`.
class TestChecker : public BlkAppChecker {
 public:
  u32 GetReqLength() override { return want; }
  int Check(const void* buffer, u32 length) override {
    seen.assign(static_cast<const char*>(buffer), length);
    return answer;
  }
  u32 want = 0;
  int answer = 0;
  std::string seen;
};

TEST_P(BlkRecordTest, TheCheckerSeesTheFirstDataBytesAndMayRefuse) {
  const u32 cs = h()->clusterSize;
  std::string data = Data(4 * cs, 'o');
  u32 id = New(data);
  TestChecker checker;
  checker.want = 2 * cs;
  MemFile mf;
  u32 length = 0;
  ASSERT_EQ(BlkMfRead(h(), id, length, &mf, 0, &checker, nullptr), 0);
  EXPECT_EQ(checker.seen, data.substr(0, 2 * cs));
  checker.answer = -777;
  EXPECT_EQ(BlkMfRead(h(), id, length, &mf, 0, &checker, nullptr), -777);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(BlkDelet(h(), id, &checker, nullptr), -777);
  MemFile update;
  update.SizeSet(kR + 3);
  EXPECT_EQ(BlkMfUpd(h(), id, kR + 3, &update, 0, &checker, nullptr), -777);
  EXPECT_EQ(Read(id), data);
  checker.answer = 0;
  EXPECT_EQ(BlkDelet(h(), id, &checker, nullptr), 0);
}

// Encryption doubles: XOR in place, a new buffer with a length byte in
// front, or an in-place result one byte shorter.
class TestEncryption : public NxEncryption {
 public:
  enum Mode { kInPlace, kNewBuffer, kResizeInPlace };
  explicit TestEncryption(Mode modeIn) : mode(modeIn) {
    if (mode != kNewBuffer) properties = NX_ENC_PROPS_IN_PLACE_ABLE;
  }
  void CallDestructor(void*) override {}
  int SetKey(const NxEncryptionKeyInterface*) override { return 0; }
  int Encrypt(NxEncryptionBufferInterface* in, NxEncryptionBufferInterface*& out,
              NxEncryptionProperties props) override {
    lastProps = props;
    return Run(in, out, true);
  }
  int Decrypt(NxEncryptionBufferInterface* in, NxEncryptionBufferInterface*& out,
              NxEncryptionProperties props) override {
    lastProps = props;
    return Run(in, out, false);
  }
  int Run(NxEncryptionBufferInterface* in, NxEncryptionBufferInterface*& out, bool encrypt) {
    u8* data = static_cast<u8*>(in->GetData());
    const u32 n = in->GetDataLen();
    if (mode == kNewBuffer) {
      const u32 outLength = encrypt ? n + 1 : n - 1;
      if (out->EnsureCapacity(outLength) < 0 || out->SetDataLen(outLength) < 0) return -1;
      u8* target = static_cast<u8*>(out->GetData());
      if (encrypt) {
        target[0] = static_cast<u8>(n);
        for (u32 i = 0; i < n; ++i) target[i + 1] = data[i] ^ 0x5A;
      } else {
        for (u32 i = 0; i + 1 < n; ++i) target[i] = data[i + 1] ^ 0x5A;
      }
      return 0;
    }
    for (u32 i = 0; i < n; ++i) data[i] ^= 0x5A;
    out = in;
    if (mode == kResizeInPlace && encrypt) return in->SetDataLen(n - 1);
    return 0;
  }
  Mode mode;
  NxEncryptionProperties lastProps = 0;
};

TEST_P(BlkRecordTest, EncryptionInPlaceOrInANewBufferAndTheLengthGuard) {
  for (auto mode : {TestEncryption::kInPlace, TestEncryption::kNewBuffer}) {
    SCOPED_TRACE(static_cast<int>(mode));
    TestEncryption encryption(mode);
    h()->encryption = &encryption;
    std::string data = Data(150, 'p');
    u32 id = New(data);
    ASSERT_NE(id, 0u);
    EXPECT_EQ(encryption.lastProps, 0u);
    EXPECT_EQ(Read(id), data);
    if (mode == TestEncryption::kInPlace) {
      EXPECT_EQ(encryption.lastProps, 0x3u);
    }
    std::vector<u8> raw = Raw(id, 3);
    EXPECT_NE(std::string(reinterpret_cast<char*>(raw.data() + kR), 20), data.substr(0, 20))
        << "stored in the clear";
    ASSERT_EQ(Update(id, Data(20, 'q')), 0);
    EXPECT_EQ(Read(id), Data(20, 'q'));
    // Buffer calls of an encrypted file go through the memory-file path.
    std::vector<u8> buffer(BlkCRecSize(h(), 20), 0);
    u32 dataLength = 0;
    EXPECT_EQ(BlkCRead(h(), id, static_cast<u32>(buffer.size()), buffer.data(), dataLength, 0,
                       nullptr),
              SEC_WRN_RECORD_SHORTER);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.data() + kR), dataLength), Data(20, 'q'));
    // The checker sees the plain data.
    TestChecker checker;
    checker.want = 5;
    EXPECT_EQ(BlkDelet(h(), id, &checker, nullptr), 0);
    EXPECT_EQ(checker.seen, Data(5, 'q'));
    h()->encryption = nullptr;
  }

  TestEncryption resizing(TestEncryption::kResizeInPlace);
  h()->encryption = &resizing;
  MemFile mf;
  mf.SizeSet(kR + 40);
  u32 id = 0;
  EXPECT_EQ(BlkMfNew(h(), id, kR + 40, &mf, 0, nullptr), SEC_ERR_ENCRYPTION_LENGTH);
  EXPECT_EQ(static_cast<i16>(BlkErr(h())), SEC_ERR_ENCRYPTION_LENGTH);
  EXPECT_EQ(id, 0u);
  h()->encryption = nullptr;
}

TEST_P(BlkRecordTest, RecodingAddsTheDirectionBitsByRecordId) {
  TestEncryption encryption(TestEncryption::kInPlace);
  encryption.properties = NX_ENC_PROPS_RECODING;
  h()->encryption = &encryption;
  u32 one = New(Data(10, 'r'));
  u32 two = New(Data(10, 's'));
  ASSERT_EQ(one, 1u);
  ASSERT_EQ(Update(two, Data(10, 's')), 0);
  EXPECT_EQ(encryption.lastProps, NX_ENC_PROPS_RECODING + NX_ENC_PROPS_APPLY_NEW);
  ASSERT_EQ(Update(one, Data(10, 'r')), 0);
  EXPECT_EQ(encryption.lastProps,
            NX_ENC_PROPS_RECODING + NX_ENC_PROPS_APPLY_NEW + NX_ENC_PROPS_APPLY_OLD);
  h()->lastReencoded = 1;
  Read(two);
  EXPECT_EQ(encryption.lastProps, NX_ENC_PROPS_RECODING + NX_ENC_PROPS_APPLY_OLD);
  Read(one);
  EXPECT_EQ(encryption.lastProps,
            NX_ENC_PROPS_RECODING + NX_ENC_PROPS_APPLY_NEW + NX_ENC_PROPS_APPLY_OLD);
  h()->encryption = nullptr;
}

TEST_P(BlkRecordTest, TagDeleteAndRecordInfo) {
  ASSERT_EQ(f.Reopen(), 0);
  h()->checksums = 0;  // tag deletes refuse checksummed heads
  u32 id = New(Data(30, 't'));
  BlkRecordProperties props;
  ASSERT_EQ(BlkRecordInfo(h(), id, props, nullptr), 0);
  EXPECT_EQ(props.cluster, id);
  EXPECT_EQ(props.length, 30u);
  EXPECT_EQ(props.kind, BLK_KIND_RECORD);
  ASSERT_EQ(BlkTagDelet(h(), nullptr, id), 0);
  ASSERT_EQ(BlkRecordInfo(h(), id, props, nullptr), 0);
  EXPECT_EQ(props.kind, BLK_KIND_FREE);
  EXPECT_EQ(props.length, 0u);
  EXPECT_EQ(BlkTagDelet(h(), nullptr, id), SEC_ERR_NO_RECORD);
}

struct StepItem {
  u32 position;
  u8 kind;
  u32 length;
};

std::vector<StepItem> StepAll(blkh_t* h, u8 filter, bool backward) {
  std::vector<StepItem> items;
  BlkSetSeqPos(h, backward ? h->used + 1 : 0);
  for (;;) {
    int steps = backward ? -1 : 1;
    u8 kind = filter;
    u32 length = 0, position = 0, last = 0;
    int rc = BlkStep(h, steps, 0, nullptr, length, kind, position, last, nullptr);
    if (rc < 0) {
      EXPECT_EQ(rc, backward ? SEC_ERR_CLUSTER_ZERO : SEC_ERR_END_OF_FILE);
      break;
    }
    items.push_back({position, kind, length});
  }
  return items;
}

TEST_P(BlkRecordTest, SteppingOverMixedRecordsTagsAndNodesInBothDirections) {
  u8 kind = 0;
  u32 length = 0, position = 0;
  EXPECT_EQ(BlkFirst(h(), 0, nullptr, length, kind, position, nullptr), SEC_ERR_END_OF_FILE);

  const u32 cs = h()->clusterSize;
  std::vector<u32> ids;
  for (u32 i = 0; i < 8; ++i) ids.push_back(New(Data(10 + i * cs / 2, static_cast<char>('a' + i))));
  u32 typed = New(Data(7, 'z'), 0x10);
  ASSERT_EQ(BlkDelet(h(), ids[2], nullptr, nullptr), 0);  // a free tag; spare nodes appear
  ASSERT_EQ(BlkDelet(h(), ids[5], nullptr, nullptr), 0);
  ASSERT_EQ(Update(ids[0], Data(4 * cs, 'y')), 0);        // a separate continuation
  FreeStoreContents fs;
  ASSERT_EQ(ReadFreeStore(h(), fs), 0);
  ASSERT_FALSE(fs.nodes.empty());

  std::vector<u32> records;
  for (u32 i : {0, 1, 3, 4, 6, 7}) records.push_back(ids[i]);
  std::vector<StepItem> plain = StepAll(h(), BLK_KIND_RECORD, false);
  ASSERT_EQ(plain.size(), records.size());
  for (size_t i = 0; i < plain.size(); ++i) {
    EXPECT_EQ(plain[i].position, records[i]);
    EXPECT_EQ(plain[i].kind, BLK_KIND_RECORD);
  }
  std::vector<StepItem> back = StepAll(h(), BLK_KIND_RECORD, true);
  ASSERT_EQ(back.size(), plain.size());
  for (size_t i = 0; i < back.size(); ++i) EXPECT_EQ(back[i].position, plain[plain.size() - 1 - i].position);

  std::vector<StepItem> nodes = StepAll(h(), BLK_KIND_NODE, false);
  EXPECT_EQ(nodes.size(), fs.nodes.size());
  std::vector<StepItem> all = StepAll(h(), 0, false);
  EXPECT_EQ(all.size(), records.size() + 1 + fs.nodes.size());
  std::vector<StepItem> typedOnly = StepAll(h(), 0x14, false);
  ASSERT_EQ(typedOnly.size(), 1u);
  EXPECT_EQ(typedOnly[0].position, typed);
  EXPECT_EQ(StepAll(h(), 0, true).size(), all.size());

  // The data reach the buffer; the last cluster of a moved record is in
  // its continuation.
  BlkSetSeqPos(h(), 0);
  std::vector<u8> buffer(8 * cs);
  int steps = 1;
  kind = BLK_KIND_RECORD;
  u32 last = 0;
  ASSERT_EQ(BlkStep(h(), steps, static_cast<u32>(buffer.size()), buffer.data(), length, kind,
                    position, last, nullptr),
            SEC_WRN_RECORD_SHORTER);
  EXPECT_EQ(position, ids[0]);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.data()), length), Data(4 * cs, 'y'));
  EXPECT_EQ(last, Head(ids[0]).link + 3);
  kind = 0x03;
  EXPECT_EQ(BlkStep(h(), steps, 0, nullptr, length, kind, position, last, nullptr),
            SEC_ERR_SIZE_CHANGED);

  // The iterator meets the same record heads; type bits belong to
  // database files only, so the typed record is not one here.
  BlkRecordIterator it(h(), nullptr, BLK_KIND_RECORD);
  std::vector<u32> met;
  while (it.Next() == 0) met.push_back(it.cluster);
  EXPECT_EQ(met, records);
}

// Clusters larger than the record calls' stack space for a head's cluster:
// rewrites, reads and deletes work on them as on small ones, and refuse an
// id that starts no record.
TEST(BlkRecordLargeClusters, RewriteReadAndDeleteOfRecordsOnEightKiBClusters) {
  constexpr u32 kCs = 8192;
  BlkFileFixture f(kCs);
  // The buffer calls write whole clusters of the caller's buffer.
  auto image = [&f](const std::string& data) {
    std::vector<u8> bytes(BlkCRecSize(f.h, static_cast<u32>(data.size())));
    std::memcpy(bytes.data() + kR, data.data(), data.size());
    return bytes;
  };
  std::vector<u8> first = image(Data(kCs - kR, 'a')), second = image(Data(100, 'b'));
  u32 a = 0, b = 0;
  ASSERT_GE(_BlkCNew(f.h, a, first.data(), kCs, 0, nullptr), 0);
  ASSERT_GE(_BlkCNew(f.h, b, second.data(), kR + 100, 0, nullptr), 0);
  std::vector<u8> rewritten = image(Data(kCs - kR, 'c'));
  ASSERT_EQ(_BlkCUpd(f.h, a, rewritten.data(), kCs, 0, nullptr), 0);
  MemFile grown;
  grown.SizeSet(static_cast<int>(kR + 3 * kCs));
  const std::string three = Data(3 * kCs, 'd');
  std::memcpy(grown.GetPtr(kR), three.data(), three.size());
  ASSERT_GE(BlkMfUpd(f.h, b, kR + 3 * kCs, &grown, 0, nullptr, nullptr), 0);

  std::vector<u8> buffer(kCs);
  u32 length = 0;
  ASSERT_EQ(_BlkCRead(f.h, a, kCs, buffer.data(), length, 0, nullptr), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.data()) + kR, length), Data(kCs - kR, 'c'));
  MemFile read;
  ASSERT_EQ(BlkMfRead(f.h, b, length, &read, 0, nullptr, nullptr), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(read.GetPtr(kR)), length - kR), three);

  rechead head;
  ASSERT_EQ(_blkrhdrd(f.h, nullptr, b, buffer.data(), head), 0);
  const u32 inside = BlkContinuationOf(head);  // a continuation, no record head
  EXPECT_EQ(_BlkCUpd(f.h, inside, rewritten.data(), kCs, 0, nullptr), SEC_ERR_NO_RECORD);
  EXPECT_EQ(_BlkCRead(f.h, inside, kCs, buffer.data(), length, 0, nullptr), SEC_ERR_NO_RECORD);
  EXPECT_EQ(BlkDelet(f.h, inside, nullptr, nullptr), SEC_ERR_NO_RECORD);
  ASSERT_EQ(BlkDelet(f.h, b, nullptr, nullptr), 0);
  EXPECT_EQ(BlkMfRead(f.h, b, length, &read, 0, nullptr, nullptr), SEC_ERR_NO_RECORD);
  ASSERT_EQ(_BlkCRead(f.h, a, kCs, buffer.data(), length, 0, nullptr), 0);
}

INSTANTIATE_TEST_SUITE_P(Backends, BlkRecordTest, ::testing::ValuesIn(BlkStorageBackends()),
                         BlkBackendParamName());

}  // namespace
