// The block cache of storage files behind virtual handles: what a read
// answers always matches the file, whatever wrote, cut, grew or failed on
// it, and the cache keeps within its bound.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "inc/internal/nxsecerr.h"
#include "inc/internal/nxvio.h"
#include "storage/block_cache.h"
#include "storage/test/fault_file_table.h"
#include "storage/test/storage_test_util.h"
#include "storage/test/test_config.h"

namespace {

constexpr u32 kPage = sec::kBlockCachePage;

class BlockCacheTest : public ::testing::Test {
 protected:
  void SetUp() override { bksSetFileTable(&fault_); }
  void TearDown() override {
    for (NxVioHandle h : handles_) (void)vioClose(h);
    bksSetFileTable(nullptr);
  }
  // A handle of `path` in the block cache.
  NxVioHandle Open(const std::string& path, u32 mode) {
    NxVioHandle h = vioOpen(path.c_str(), mode);
    EXPECT_GE(h, 0) << path;
    if (h < 0) return h;
    handles_.push_back(h);
    EXPECT_EQ(vioUseBlockCache(h), 0);
    return h;
  }
  void Close(NxVioHandle h) {
    EXPECT_EQ(vioClose(h), 0);
    std::erase(handles_, h);
  }
  // The bytes a read answers; a read that ends early gives what the file
  // holds up to its end (and `rc` its code).
  std::string ReadAt(NxVioHandle h, u64 position, u32 length, int* rc = nullptr) {
    std::string bytes(length, '\0');
    u32 low = static_cast<u32>(position), high = static_cast<u32>(position >> 32);
    int result = vioXRead(h, low, high, bytes.data(), length);
    if (rc != nullptr) *rc = result;
    return result == 0 ? bytes : std::string();
  }
  int WriteAt(NxVioHandle h, u64 position, const std::string& bytes) {
    u32 low = static_cast<u32>(position), high = static_cast<u32>(position >> 32);
    return vioXWrite(h, low, high, bytes.data(), static_cast<u32>(bytes.size()));
  }
  // Every byte of the file, read through the handle in pieces that cross
  // page boundaries, against what the disk holds.
  void ExpectReadsShowTheFile(NxVioHandle h, const std::string& path, const std::string& note) {
    const std::string disk = ReadWholeFile(path);
    std::string seen;
    for (u64 at = 0; at < disk.size(); at += 1000) {
      const u32 length = static_cast<u32>(std::min<u64>(1000, disk.size() - at));
      int rc = 0;
      seen += ReadAt(h, at, length, &rc);
      ASSERT_EQ(rc, 0) << note << " at " << at;
    }
    EXPECT_EQ(seen, disk) << note;
    int rc = 0;
    (void)ReadAt(h, disk.size(), 1, &rc);
    EXPECT_EQ(rc, SEC_ERR_END_OF_FILE) << note << ": a read past the end";
  }

  NxTestConfig config_;
  NxFaultFileTable fault_;
  NxTempDir dir_;
  std::vector<NxVioHandle> handles_;
};

// Random writes, reads, cuts and growth through one handle, checked after
// every step against a model of the file and against the disk.
TEST_F(BlockCacheTest, ReadsMatchAModelThroughWritesCutsAndGrowth) {
  config_.Set("", "blockCacheSizeKB", "24");  // a few pages: evictions too
  const std::string path = dir_.File("model");
  NxVioHandle h = Open(path, MODE_RW | MODE_CREATE | mode_denywr);
  ASSERT_GE(h, 0);
  ASSERT_EQ(vioSetClusterSize(h, 64), 64);
  std::string model;
  std::mt19937 random(89);
  auto below = [&](u64 n) { return n == 0 ? u64{0} : random() % n; };
  for (int step = 0; step < 600; ++step) {
    const std::string note = "step " + std::to_string(step);
    switch (random() % 6) {
      case 0:
      case 1: {  // a write inside, across or past the end
        const u64 at = below(model.size() + 3 * kPage);
        const std::string bytes(1 + below(2 * kPage), static_cast<char>('a' + step % 26));
        ASSERT_EQ(WriteAt(h, at, bytes), 0) << note;
        if (model.size() < at + bytes.size()) model.resize(at + bytes.size(), '\0');
        model.replace(at, bytes.size(), bytes);
        break;
      }
      case 2: {  // a cut to a cluster boundary
        const u32 clusters = static_cast<u32>(below(model.size() / 64 + 1));
        ASSERT_EQ(vioCTruncate(h, clusters), 0) << note;
        model.resize(static_cast<size_t>(clusters) * 64);
        break;
      }
      case 3: {  // growth by clusters, whose new space the file layer fills
        const u32 clusters = static_cast<u32>(model.size() / 64 + 1 + below(100));
        ASSERT_EQ(vioCChSize(h, clusters), 0) << note;
        const std::string disk = ReadWholeFile(path);
        ASSERT_EQ(disk.size(), static_cast<size_t>(clusters) * 64) << note;
        model += disk.substr(model.size());
        break;
      }
      default: {  // a read, also past the end
        const u64 at = below(model.size() + kPage);
        const u32 length = static_cast<u32>(1 + below(3 * kPage));
        int rc = 0;
        const std::string got = ReadAt(h, at, length, &rc);
        if (at + length <= model.size()) {
          ASSERT_EQ(rc, 0) << note;
          ASSERT_EQ(got, model.substr(at, length)) << note;
        } else {
          ASSERT_EQ(rc, SEC_ERR_END_OF_FILE) << note;
        }
      }
    }
    ASSERT_EQ(ReadWholeFile(path), model) << note;
  }
  ExpectReadsShowTheFile(h, path, "at the end");
  EXPECT_LE(sec::BlockCacheCurrentFigures().bytes, 24u * 1024);
}

// A failed, torn or disk-full write leaves the file with an unknown part
// of it: the reads afterwards show what the disk holds, not what the
// caller meant to write.
TEST_F(BlockCacheTest, AFailedWriteLeavesReadsShowingTheDisk) {
  struct Case {
    const char* name;
    void (*arm)(NxFaultFileTable&);
  };
  const Case cases[] = {
      {"failed", [](NxFaultFileTable& f) { f.FailNthWrite(1, EIO); }},
      {"torn", [](NxFaultFileTable& f) { f.TearNthWrite(1, 512); }},
      {"disk full", [](NxFaultFileTable& f) { f.SetDiskFull(true); }},
  };
  for (const Case& c : cases) {
    const std::string path = dir_.File(c.name);
    WriteWholeFile(path, std::string(3 * kPage, 'o'));
    NxVioHandle h = Open(path, MODE_RW | mode_denywr);
    ASSERT_GE(h, 0);
    ExpectReadsShowTheFile(h, path, std::string(c.name) + ", warm");  // every page cached
    c.arm(fault_);
    // Across the end, so that a full disk refuses it too.
    EXPECT_NE(WriteAt(h, 2 * kPage + 100, std::string(2 * kPage, 'n')), 0) << c.name;
    fault_.SetDiskFull(false);
    ExpectReadsShowTheFile(h, path, std::string(c.name) + ", after the write");
    Close(h);
    fault_.PowerLoss();  // the torn case counts as killed until then
  }
}

// Pages are served only while no one else may write the file; a file
// changed while no handle of it was open, or by someone the share mode
// lets write, reads in its new state.
TEST_F(BlockCacheTest, AFileChangedBehindTheCacheReadsInItsNewState) {
  const std::string path = dir_.File("behind");
  WriteWholeFile(path, std::string(2 * kPage, 'o'));
  NxVioHandle own = Open(path, MODE_RW | mode_denywr);
  ASSERT_GE(own, 0);
  EXPECT_EQ(ReadAt(own, 10, 5), "ooooo");
  Close(own);
  WriteWholeFile(path, std::string(2 * kPage, 'p'));  // another process, while closed
  own = Open(path, MODE_RW | mode_denywr);
  EXPECT_EQ(ReadAt(own, 10, 5), "ppppp") << "reopened after a change";
  Close(own);

  for (u32 share : {MODE_SHARED, mode_denyno, mode_denyrd}) {
    NxVioHandle shared = Open(path, MODE_READ | share);
    ASSERT_GE(shared, 0);
    (void)ReadAt(shared, 0, kPage);
    WriteWholeFile(path, std::string(2 * kPage, static_cast<char>('a' + share / 16)));
    EXPECT_EQ(ReadAt(shared, 10, 1), std::string(1, static_cast<char>('a' + share / 16)))
        << "share bits 0x" << std::hex << share;
    Close(shared);
  }
}

// Reading a file several times the bound's size keeps the cache within
// it, and a bound of 0 keeps nothing.
// Many pages of two files, more than the bound holds, come and go in a
// random order of reads, writes and cuts: every read still shows the file,
// pages are served from memory, and none is lost track of (a page dropped
// and read again is fetched anew, never met twice).
TEST_F(BlockCacheTest, ManyPagesOfTwoFilesComeAndGoAndReadsStayTrue) {
  config_.Set("", "blockCacheSizeKB", "256");  // about 60 pages
  constexpr u64 kPages = 300;
  std::mt19937 random(7);
  std::string model[2];
  NxVioHandle handles[2];
  std::string paths[2];
  for (int f = 0; f < 2; ++f) {
    paths[f] = dir_.File("many" + std::to_string(f));
    model[f].resize(kPages * kPage);
    for (char& c : model[f]) c = static_cast<char>(random());
    WriteWholeFile(paths[f], model[f]);
    handles[f] = Open(paths[f], MODE_RW | mode_denywr);
    ASSERT_GE(handles[f], 0);
    ASSERT_EQ(vioSetClusterSize(handles[f], 64), 64);
  }
  const u64 hitsBefore = sec::BlockCacheCurrentFigures().hits;
  for (int step = 0; step < 4000; ++step) {
    const int f = static_cast<int>(random() % 2);
    // Mostly a hot set of 40 pages, sometimes anywhere.
    const u64 page = random() % 4 != 0 ? random() % 40 : random() % (model[f].size() / kPage + 1);
    const u64 at = std::min<u64>(page * kPage + random() % kPage, model[f].size());
    const u32 length = static_cast<u32>(std::min<u64>(1 + random() % (2 * kPage), model[f].size() - at));
    const int kind = static_cast<int>(random() % 50);
    if (kind == 0 && length > 0) {
      std::string bytes(length, static_cast<char>(step));
      ASSERT_EQ(WriteAt(handles[f], at, bytes), 0);
      model[f].replace(at, length, bytes);
    } else if (kind == 1) {
      const u64 clusters = (model[f].size() - std::min<u64>(model[f].size(), random() % (3 * kPage))) / 64;
      ASSERT_EQ(vioCTruncate(handles[f], static_cast<u32>(clusters)), 0);
      model[f].resize(clusters * 64);
    } else if (length > 0) {
      int rc = 0;
      ASSERT_EQ(ReadAt(handles[f], at, length, &rc), model[f].substr(at, length)) << "step " << step;
      ASSERT_EQ(rc, 0);
    }
    ASSERT_LE(sec::BlockCacheCurrentFigures().bytes, 256u * 1024) << "step " << step;
  }
  EXPECT_GT(sec::BlockCacheCurrentFigures().hits - hitsBefore, 1000u);
  for (int f = 0; f < 2; ++f) ExpectReadsShowTheFile(handles[f], paths[f], "file " + std::to_string(f));
}

// A full cache lets the page go that was read longest ago: a page read
// again stays when a new one comes in, the one left unread goes.
TEST_F(BlockCacheTest, APageReadAgainOutlivesOneLeftUnread) {
  config_.Set("", "blockCacheSizeKB", "32");  // seven pages
  const std::string path = dir_.File("recent");
  WriteWholeFile(path, std::string(20 * kPage, 'r'));
  NxVioHandle h = Open(path, MODE_READ | mode_denywr);
  ASSERT_GE(h, 0);
  auto hitsOf = [&](u64 page) {
    const u64 before = sec::BlockCacheCurrentFigures().hits;
    EXPECT_EQ(ReadAt(h, page * kPage, 10), std::string(10, 'r'));
    return sec::BlockCacheCurrentFigures().hits - before;
  };
  for (u64 page = 0; page < 7; ++page) ASSERT_EQ(hitsOf(page), 0u) << page;
  ASSERT_EQ(hitsOf(6), 1u) << "seven pages fit";
  ASSERT_EQ(hitsOf(0), 1u);
  ASSERT_EQ(hitsOf(7), 0u);  // a new page: one has to go
  EXPECT_EQ(hitsOf(0), 1u) << "the page read again stays";
  EXPECT_EQ(hitsOf(1), 0u) << "the page left unread longest went";
}

// A check note trusts a read only when it was one look-up of one cached
// page that a good check marked at the read's start, and the page's bytes
// have not changed or left the cache since.
TEST_F(BlockCacheTest, ACheckNoteTrustsOneLookUpOfAMarkedUnchangedPage) {
  const std::string path = dir_.File("checked");
  WriteWholeFile(path, std::string(3 * kPage, 'c'));
  NxVioHandle h = Open(path, MODE_RW | mode_denywr);
  ASSERT_GE(h, 0);
  // Reads `length` bytes at `at` under a note and marks them after when
  // asked; whether the note trusted them.
  auto trusted = [&](u64 at, u32 length, bool mark) {
    sec::BlockCacheCheckNote note;
    EXPECT_EQ(ReadAt(h, at, length), std::string(length, 'c'));
    const bool answer = note.Checked(length);
    if (mark) note.MarkChecked(length);
    return answer;
  };
  EXPECT_FALSE(trusted(128, 512, true)) << "a page fetched now";
  EXPECT_FALSE(trusted(128, 512, true)) << "cached, not marked yet";
  EXPECT_TRUE(trusted(128, 512, false));
  EXPECT_TRUE(trusted(128, 256, false)) << "the mark is the start's";
  EXPECT_FALSE(trusted(192, 512, false)) << "another start in the page";
  EXPECT_FALSE(trusted(kPage - 64, 128, true)) << "two pages";
  EXPECT_FALSE(trusted(kPage - 64, 128, false));
  EXPECT_FALSE(trusted(130, 64, true)) << "a start off the marks' grid";
  EXPECT_FALSE(trusted(130, 64, false));
  {
    sec::BlockCacheCheckNote note;
    EXPECT_EQ(ReadAt(h, 128, 512), std::string(512, 'c'));
    EXPECT_EQ(ReadAt(h, 128, 512), std::string(512, 'c'));
    EXPECT_FALSE(note.Checked(512)) << "two reads";
  }
  {
    sec::BlockCacheCheckNote outer;
    {
      sec::BlockCacheCheckNote inner;
      EXPECT_EQ(ReadAt(h, 128, 512), std::string(512, 'c'));
      EXPECT_TRUE(inner.Checked(512)) << "the inner note serves";
    }
    EXPECT_FALSE(outer.Checked(512)) << "the outer one saw nothing";
  }
  // A write anywhere in the page takes its marks.
  ASSERT_EQ(WriteAt(h, 3000, "c"), 0);
  EXPECT_FALSE(trusted(128, 512, true)) << "after a write";
  EXPECT_TRUE(trusted(128, 512, false)) << "marked again";
  // A write to another page leaves them.
  ASSERT_EQ(WriteAt(h, kPage + 10, "c"), 0);
  EXPECT_TRUE(trusted(128, 512, false));
  // The page leaves the cache: read again from the file, it is unmarked.
  sec::BlockCacheForgetPath(path.c_str());
  EXPECT_FALSE(trusted(128, 512, true)) << "fetched again";
  EXPECT_FALSE(trusted(128, 512, true));
  EXPECT_TRUE(trusted(128, 512, false));
  // A mark made for bytes the page no longer holds is not made.
  {
    sec::BlockCacheCheckNote note;
    EXPECT_EQ(ReadAt(h, 1024, 512), std::string(512, 'c'));
    ASSERT_EQ(WriteAt(h, 1100, "c"), 0);
    note.MarkChecked(512);
  }
  EXPECT_FALSE(trusted(1024, 512, false)) << "the page changed between the read and the mark";
}

// The marks stay with their own page while the page table grows and while
// evictions move other pages' entries about: a page still cached is
// trusted exactly when it was marked, and one that left and came back is
// not. Every other kept page is marked, so a check tells a mark lost on
// the way as well as one gained from another page's entry. The pages are scattered over the
// file (neighbouring pages would each find a free slot of their own), and
// the kept ones come in after others that go first, so that their entries
// sit behind those others' and move when those go.
TEST_F(BlockCacheTest, MarksStayWithTheirPageThroughTableGrowthAndEvictions) {
  config_.Set("", "blockCacheSizeKB", "256");  // about 60 pages
  constexpr u64 kFilePages = 1000;
  constexpr size_t kEarly = 20;  // in first, never read again
  constexpr size_t kKept = 20;   // read again and again
  constexpr size_t kPassing = 150;  // read once each, pushing others out
  const std::string path = dir_.File("marks");
  WriteWholeFile(path, std::string(kFilePages * kPage, 'm'));
  NxVioHandle h = Open(path, MODE_READ | mode_denywr);
  ASSERT_GE(h, 0);
  std::vector<u64> pages(kFilePages);
  for (u64 page = 0; page < kFilePages; ++page) pages[page] = page;
  std::shuffle(pages.begin(), pages.end(), std::mt19937(31));
  const u64* early = pages.data();
  const u64* kept = early + kEarly;
  const u64* passing = kept + kKept;
  // Reads 512 bytes at 128 of the page under a note, marks them when
  // asked: whether the read was a hit, and whether the note trusted it.
  auto read = [&](u64 page, bool mark, bool& trusted) {
    const u64 hits = sec::BlockCacheCurrentFigures().hits;
    sec::BlockCacheCheckNote note;
    EXPECT_EQ(ReadAt(h, page * kPage + 128, 512), std::string(512, 'm'));
    trusted = note.Checked(512);
    if (mark) note.MarkChecked(512);
    return sec::BlockCacheCurrentFigures().hits != hits;
  };
  bool trusted = false;
  for (size_t i = 0; i < kEarly; ++i) ASSERT_FALSE(read(early[i], false, trusted)) << i;
  // The table grows past its first 64 slots among the kept pages, with
  // some of them marked.
  std::vector<bool> marked(kKept, false);
  for (size_t i = 0; i < kKept; ++i) {
    ASSERT_FALSE(read(kept[i], false, trusted)) << i;
    if (i % 2 == 0) {
      ASSERT_TRUE(read(kept[i], true, trusted)) << i;
      marked[i] = true;
    }
  }
  for (size_t i = 0; i < kKept; ++i) {
    ASSERT_TRUE(read(kept[i], false, trusted)) << i << " fits";
    EXPECT_EQ(trusted, marked[i]) << i;
  }
  // Passing pages push the early ones out, then each other; the kept
  // pages, read again now and then, stay or come back unmarked.
  for (size_t n = 0; n < kPassing; ++n) {
    (void)read(passing[n], false, trusted);
    for (size_t i = n % 5; i < kKept; i += 5) {
      if (read(kept[i], false, trusted)) {
        EXPECT_EQ(trusted, marked[i]) << i << " after " << n;
      } else {
        EXPECT_FALSE(trusted) << i << " fetched again after " << n;
        marked[i] = false;
      }
    }
  }
  EXPECT_EQ(std::count(marked.begin(), marked.end(), true), 10) << "the kept pages stayed";
}

// A prefetch reads nothing of the cache but, under the cache's lock, the
// slot of a page it asks the bytes of: another thread asking for pages of
// a file all the while the page table grows, pages are evicted, cut,
// dropped at the close and fetched again, touches no freed memory and
// races with no change (run under the address and thread checkers), and
// the reads answer the file's bytes as ever.
TEST_F(BlockCacheTest, PrefetchesBesideATableThatGrowsAndDropsItsPagesTouchNothingFreed) {
  config_.Set("", "blockCacheSizeKB", "2048");  // about 500 pages, of a file of 800
  constexpr u64 kPages = 800;
  const std::string path = dir_.File("prefetched");
  std::string bytes(kPages * kPage, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 13 / kPage + i);
  WriteWholeFile(path, bytes);
  const u32 file = sec::BlockCacheOpen(path.c_str());
  ASSERT_NE(file, 0u);
  std::atomic<bool> done{false};
  std::thread prefetcher([&] {
    std::mt19937 random(3);
    while (!done.load(std::memory_order_relaxed)) {
      const u64 position = random() % (2 * kPages * kPage);
      sec::BlockCachePrefetch(file, position);
      sec::BlockCachePrefetch(file + 1, position);  // no such file
      sec::BlockCachePrefetchHeld(file, position, 512);
      sec::BlockCachePrefetchHeld(file, position - position % kPage + kPage - 1, 4 * kPage);  // the page's last byte
    }
  });
  std::mt19937 random(5);
  for (int round = 0; round < 3; ++round) {
    NxVioHandle h = Open(path, MODE_RW | mode_denywr);
    ASSERT_GE(h, 0);
    ASSERT_EQ(vioSetClusterSize(h, 64), 64);
    for (u64 page = 0; page < kPages; ++page) {
      const u64 at = page * kPage + random() % (kPage - 100);
      ASSERT_EQ(ReadAt(h, at, 100), bytes.substr(at, 100)) << round << " " << page;
    }
    // A cut drops the pages behind it; the file grows back by a write.
    const u64 kept = kPages / 2 * kPage;
    ASSERT_EQ(vioCTruncate(h, static_cast<u32>(kept / 64)), 0);
    ASSERT_EQ(WriteAt(h, kept, bytes.substr(kept)), 0);
    for (u64 page = kPages; page-- > 0;) {
      ASSERT_EQ(ReadAt(h, page * kPage + 7, 50), bytes.substr(page * kPage + 7, 50)) << round << " " << page;
    }
    Close(h);  // drops every page the file has in the cache
  }
  done.store(true);
  prefetcher.join();
  sec::BlockCacheClose(file);
  EXPECT_EQ(sec::BlockCacheCurrentFigures().bytes, 0u);
}

// A reader learns from its thread's count of reads whether its thread read
// stored bytes between two points: every read asked of the cache moves it,
// hit or miss, whole or through the held path, and nothing else does:
// neither the prefetches nor another thread's reads.
TEST_F(BlockCacheTest, TheThreadsReadCountMovesByItsOwnReadsAlone) {
  config_.Set("", "blockCacheSizeKB", "1024");
  const std::string path = dir_.File("counted");
  const std::string bytes(4 * kPage, 'r');
  WriteWholeFile(path, bytes);
  NxVioHandle h = Open(path, MODE_RW | mode_denywr);
  ASSERT_GE(h, 0);
  const u32 file = sec::BlockCacheOpen(path.c_str());  // the handle's file id: one per path
  ASSERT_NE(file, 0u);
  u8 out[100];
  struct Step {
    const char* what;
    std::function<void()> run;
    bool moves;
  };
  const std::vector<Step> steps = {
      {"a miss", [&] { EXPECT_EQ(ReadAt(h, 10, 100), bytes.substr(10, 100)); }, true},
      {"a hit", [&] { EXPECT_EQ(ReadAt(h, 20, 100), bytes.substr(20, 100)); }, true},
      {"a read across two pages", [&] { EXPECT_EQ(ReadAt(h, kPage - 50, 100), bytes.substr(kPage - 50, 100)); }, true},
      {"a held read", [&] { EXPECT_TRUE(sec::BlockCacheReadHeld(file, 30, out, sizeof out)); }, true},
      {"a held read that misses", [&] { EXPECT_FALSE(sec::BlockCacheReadHeld(file, 3 * kPage, out, sizeof out)); },
       true},
      {"the prefetches",
       [&] {
         sec::BlockCachePrefetch(file, 40);
         sec::BlockCachePrefetchHeld(file, 40, 100);
       },
       false},
      {"another thread's reads",
       [&] {
         u64 theirs = 0;
         std::thread other([&] {
           const u64 before = sec::BlockCacheThreadReads();
           for (int i = 0; i < 5; ++i) EXPECT_EQ(ReadAt(h, 60, 100), bytes.substr(60, 100));
           theirs = sec::BlockCacheThreadReads() - before;
         });
         other.join();
         EXPECT_EQ(theirs, 5u) << "the other thread's own count";
       },
       false},
  };
  for (const Step& step : steps) {
    const u64 before = sec::BlockCacheThreadReads();
    step.run();
    EXPECT_EQ(sec::BlockCacheThreadReads() != before, step.moves) << step.what;
  }
  sec::BlockCacheClose(file);
}

TEST_F(BlockCacheTest, TheBoundHolds) {
  for (const char* kb : {"32", "0"}) {
    config_.Set("", "blockCacheSizeKB", kb);
    const std::string path = dir_.File(std::string("big") + kb);
    std::string bytes(64 * kPage, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 / kPage);
    WriteWholeFile(path, bytes);
    NxVioHandle h = Open(path, MODE_READ | mode_denywr);
    ASSERT_GE(h, 0);
    ExpectReadsShowTheFile(h, path, kb);
    ExpectReadsShowTheFile(h, path, std::string(kb) + ", again");
    EXPECT_LE(sec::BlockCacheCurrentFigures().bytes, static_cast<u64>(std::stoi(kb)) * 1024) << kb;
    Close(h);
  }
  EXPECT_EQ(sec::BlockCacheCurrentFigures().bytes, 0u) << "closed files keep no pages";
}

}  // namespace
