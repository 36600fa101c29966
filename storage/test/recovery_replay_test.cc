// Replay of hand-built recovery files at the open of a database, and the
// recovery file's own checks: link-file stamps, damaged headers, sizes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "inc/internal/nxbks.h"
#include "inc/internal/nxsecerr.h"
#include "inc/nxerror.h"
#include "storage/file_transaction.h"
#include "storage/recovery_file.h"
#include "storage/recovery_format.h"
#include "storage/tb_file.h"
#include "storage/test/fault_file_table.h"
#include "storage/test/storage_test_util.h"
#include "storage/test/test_config.h"

namespace {

constexpr u32 kCluster = 512;
constexpr u32 kKind = 0x59u | NIXO_DATABASE | NIXO_ONEFILE;

NxDateTime Stamp(u8 second = 0) {
  return NxDateTime(2026, 12, 15, 9, 0, static_cast<i8>(second));
}

std::vector<u8> Cluster(u32 value) {
  std::vector<u8> bytes(kCluster);
  for (u32 i = 0; i < kCluster; i += 4) std::memcpy(&bytes[i], &value, 4);
  return bytes;
}

// Builds a recovery file image record by record.
class LogImage {
 public:
  // `cluster_size` is the size the header gives the file; the run data of
  // each transaction is laid out by it.
  explicit LogImage(u32 kind, u32 cluster_size = kCluster) {
    header_.creation = header_.modification = Stamp();
    header_.initial_kib = header_.current_kib = 64;
    header_.number_of_files = 1;
    header_.kind[0] = kind;
    header_.cluster_size[0] = cluster_size;
    buffer_ = std::make_unique<NxRecoveryPageBuffer>(
        RCY_PAGE_BYTES, [this](u64 position, const u8* bytes, u32 length) {
          if (image_.size() < position + length) image_.resize(position + length, '\0');
          std::memcpy(&image_[position], bytes, length);
          return 0;
        });
    u8 bytes[RCY_HEADER_BYTES];
    RcyEncodeHeader(header_, bytes);
    buffer_->Reset(bytes);
  }
  // A transaction writing `value` into cluster `cluster`; returns the
  // position of its run data.
  u64 Transaction(u32 number, u32 cluster, u32 value) {
    std::vector<u8> data = Cluster(value);
    data.resize(std::max<size_t>(header_.cluster_size[0], 1));
    NxRecoveryFilePart part;
    part.kind = header_.kind[0];
    part.cluster_size = header_.cluster_size[0];
    part.next_cluster = 17;
    part.runs.push_back(NxRecoveryRun{cluster, 1, data.data()});
    u64 at = buffer_->Position() + RcyBeginRecordBytes(1) + 8;
    EXPECT_EQ(buffer_->WriteOnePhaseTransaction(number, {part}), 0);
    return at;
  }
  void Mark(u32 number) { EXPECT_EQ(buffer_->WriteNumberedRecord(RCY_TAG_CONSISTENCY_POINT, number), 0); }
  void Damage(u64 at) { bytes_to_flip_.push_back(at); }
  // `bytes` replace what the file holds from `at` on.
  void Overwrite(u64 at, const std::string& bytes) { overwrites_.push_back({at, bytes}); }
  std::string Finish() {
    EXPECT_EQ(buffer_->WriteEndOfFile(), 0);
    image_.resize(64 * 1024, '\0');
    for (u64 at : bytes_to_flip_) image_[at] = static_cast<char>(image_[at] ^ 0x5A);
    for (const auto& [at, bytes] : overwrites_) image_.replace(at, bytes.size(), bytes);
    return image_;
  }
  // The whole records of a transaction, as Transaction wrote them into an
  // image: from its begin record to its commit record.
  static std::string RecordsOf(const std::string& image, u64 data_at, u32 cluster_size = kCluster) {
    const u64 begin = data_at - RcyBeginRecordBytes(1) - 8;
    return image.substr(begin, data_at + cluster_size + 8 - begin);
  }

 private:
  NxRecoveryHeader header_;
  std::unique_ptr<NxRecoveryPageBuffer> buffer_;
  std::string image_;
  std::vector<u64> bytes_to_flip_;
  std::vector<std::pair<u64, std::string>> overwrites_;
};

class RecoveryReplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bksSetFileTable(&fault_);
    MakeDatabase();
  }
  // A fresh data file of 16 zero clusters that uses recovery.
  void MakeDatabase() {
    (void)bksdelet(Path().c_str());
    tbh_t* h = nullptr;
    ASSERT_EQ(TbGen(h, Path().c_str(), MODE_RW, kCluster, kKind, nullptr, -1, 3, Stamp()), 0);
    u32 next = 1;
    ASSERT_EQ(TbGrow(h, &next, 16), 0);
    std::vector<u8> zero = Cluster(0);
    for (u32 c = 1; c <= 16; ++c) ASSERT_EQ(TbWrite(h, c, 1, zero.data(), nullptr), 0);
    ASSERT_EQ(TbEnableRecovery(h, 0), 0);
    kind_ = h->kind;
    ASSERT_EQ(TbClose(h), 0);
    (void)bksmkdir(dir_.File("recovery").c_str());
    (void)bksmkdir(dir_.File("recovery/objects.dat").c_str());
  }
  void TearDown() override {
    TearDownDb();
    bksSetFileTable(nullptr);
  }

  std::string Path() const { return dir_.File("objects.dat"); }
  std::string Log() const { return dir_.File("recovery/objects.dat/data0000.rcy"); }

  // Opens the database over `log`; the open's result.
  int OpenWith(const std::string& log) {
    WriteWholeFile(Log(), log);
    manager_ = std::make_unique<FileTransactionManager>();
    manager_->RecoveryFileNameEx(Path().c_str(), 1, 1, nullptr);
    u32 size = 0, kind = 0;
    int rc = TbOpen(file_, Path().c_str(), MODE_RW, size, kind, manager_.get());
    if (rc < 0) file_ = nullptr;
    return rc;
  }
  void TearDownDb() {
    if (file_ != nullptr) (void)TbClose(file_);
    file_ = nullptr;
    manager_.reset();
  }
  u32 Value(u32 cluster) {
    std::vector<u8> bytes(kCluster);
    EXPECT_EQ(TbRead(file_, cluster, 1, bytes.data(), nullptr), 0);
    u32 value = 0;
    std::memcpy(&value, bytes.data(), 4);
    return value;
  }

  NxTestConfig config_;
  NxFaultFileTable fault_;
  NxTempDir dir_;
  u32 kind_ = 0;
  std::unique_ptr<FileTransactionManager> manager_;
  tbh_t* file_ = nullptr;
};

TEST_F(RecoveryReplayTest, TheReplayTable) {
  struct Case {
    const char* what;
    bool marked;        // the log starts with a start mark (as this code writes)
    bool damage_first;  // transaction 7's run data is damaged
    bool damage_second;
    bool mark_between;  // a sync mark after transaction 7
    bool stale_second;  // the second transaction is an old one (number 3)
    // The second transaction's records end before its commit record: where
    // that would be lie the whole records of an old transaction (number 3),
    // left from before the log was emptied, as an unsynced write torn after
    // its first sector leaves them.
    bool stale_cuts_second;
    int result;
    u32 first_value, second_value;
  };
  const Case cases[] = {
      {"two good", false, false, false, false, false, false, WRN_NX_RECOVERY_EXECUTED, 7, 8},
      {"torn second", false, false, true, false, false, false, WRN_NX_RECOVERY_EXECUTED, 7, 0},
      {"bad first, good second", false, true, false, false, false, false, ERR_NX_RECOVERY_CHECKSUM_ERROR, 0, 0},
      {"stale after a gap", false, false, false, false, true, false, WRN_NX_RECOVERY_EXECUTED, 7, 0},
      {"second cut by stale records", false, false, false, false, false, true, WRN_NX_RECOVERY_EXECUTED, 7, 0},
      {"marked, two good", true, false, false, true, false, false, WRN_NX_RECOVERY_EXECUTED, 7, 8},
      {"marked, unsynced bad first", true, true, false, false, false, false, WRN_NX_RECOVERY_EXECUTED, 0, 0},
      {"marked, synced bad first", true, true, false, true, false, false, ERR_NX_RECOVERY_CHECKSUM_ERROR, 0, 0},
      {"marked, second cut by stale records", true, false, false, true, false, true, WRN_NX_RECOVERY_EXECUTED, 7, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MakeDatabase();
    LogImage log(kind_);
    if (c.marked) log.Mark(6);
    u64 first = log.Transaction(7, 2, 7);
    if (c.mark_between) log.Mark(7);
    u64 second = log.Transaction(c.stale_second ? 3 : 8, 3, c.stale_second ? 3 : 8);
    if (c.damage_first) log.Damage(first + 5);
    if (c.damage_second) log.Damage(second + 5);
    if (c.stale_cuts_second) {
      LogImage old(kind_);
      old.Mark(2);
      const u64 stale = old.Transaction(3, 4, 3);
      log.Overwrite(second + kCluster, LogImage::RecordsOf(old.Finish(), stale));
    }
    int rc = OpenWith(log.Finish());
    EXPECT_EQ(rc, c.result);
    if (rc >= 0) {
      EXPECT_EQ(Value(2), c.first_value);
      EXPECT_EQ(Value(3), c.second_value);
      EXPECT_TRUE(manager_->RecoveryFile()->IsClean());
      if (c.second_value == 8) {
        EXPECT_EQ(manager_->TransactionCounter(), 10u);
      }
    } else {
      // Nothing was applied, and the log is kept for a later look.
      EXPECT_GT(ReadWholeFile(Log()).size(), 128u);
    }
    TearDownDb();
  }
}

TEST_F(RecoveryReplayTest, ClustersThatManyTransactionsRewriteAreWrittenOnceAndATornLastOneStaysOut) {
  constexpr u32 kTransactions = 40;
  for (bool torn : {false, true}) {
    SCOPED_TRACE(torn ? "torn last" : "all whole");
    MakeDatabase();
    LogImage log(kind_);
    log.Mark(6);
    u64 last = 0;
    // Each transaction rewrites cluster 2 and one of clusters 3 to 6.
    for (u32 i = 0; i < kTransactions; ++i) {
      (void)log.Transaction(7 + 2 * i, 2, 100 + i);
      last = log.Transaction(8 + 2 * i, 3 + i % 4, 200 + i);
    }
    if (torn) log.Damage(last + 5);
    const int before = fault_.Writes(Path());
    ASSERT_EQ(OpenWith(log.Finish()), WRN_NX_RECOVERY_EXECUTED);
    EXPECT_LT(fault_.Writes(Path()) - before, 10) << "far fewer writes than the log's transactions";
    EXPECT_EQ(Value(2), 100 + kTransactions - 1);
    for (u32 c = 3; c <= 6; ++c) {
      // The last transaction that wrote cluster c, unless it is the torn one.
      u32 i = kTransactions - 1;
      while (3 + i % 4 != c) --i;
      if (torn && i == kTransactions - 1) i -= 4;
      EXPECT_EQ(Value(c), 200 + i) << "cluster " << c;
    }
    EXPECT_TRUE(manager_->RecoveryFile()->IsClean());
    TearDownDb();
  }
}

TEST_F(RecoveryReplayTest, ADamagedOrCutLogHeaderIsAClearError) {
  LogImage log(kind_);
  std::string image = log.Finish();
  std::string flipped = image;
  flipped[40] = static_cast<char>(flipped[40] ^ 1);
  EXPECT_EQ(OpenWith(flipped), ERR_NX_RECOVERY_INVALID_FILE);
  TearDownDb();
  EXPECT_EQ(OpenWith(image.substr(0, 8192)), ERR_NX_RECOVERY_INVALID_FILE);
  TearDownDb();
  EXPECT_EQ(OpenWith(image.substr(0, 60)), ERR_NX_RECOVERY_INVALID_FILE);
  TearDownDb();
  EXPECT_EQ(OpenWith(image), 0);
}

TEST_F(RecoveryReplayTest, AHeaderClusterSizeOtherThanTheFilesIsRefusedUnreplayed) {
  // The run bytes would be laid out by the header's size and written by the
  // file's: 11 would write bytes from behind the run, 0 from no run at all.
  for (u32 size : {11u, 0u, 2 * kCluster}) {
    SCOPED_TRACE(size);
    MakeDatabase();
    LogImage log(kind_, size);
    log.Transaction(7, 2, 7);
    EXPECT_EQ(OpenWith(log.Finish()), ERR_NX_RECOVERY_INVALID_FILE);
    TearDownDb();
    tbh_t* plain = nullptr;
    u32 cluster = 0, kind = 0;
    ASSERT_EQ(TbOpen(plain, Path().c_str(), MODE_READ, cluster, kind, nullptr), 0);
    std::vector<u8> bytes(kCluster);
    ASSERT_EQ(TbRead(plain, 2, 1, bytes.data(), nullptr), 0);
    EXPECT_EQ(bytes, Cluster(0));
    ASSERT_EQ(TbClose(plain), 0);
  }
}

class RecoveryFileTest : public ::testing::Test {
 protected:
  void SetUp() override { bksSetFileTable(&fault_); }
  void TearDown() override { bksSetFileTable(nullptr); }
  std::unique_ptr<NxRecoveryFile> Make(const NxDateTime& creation, const NxDateTime& modification) {
    u32 kinds[1] = {kKind};
    u32 sizes[1] = {kCluster};
    return std::make_unique<NxRecoveryFile>(dir_.File("recovery"), false, 1, kinds, sizes,
                                            creation, modification);
  }
  NxTestConfig config_;
  NxFaultFileTable fault_;
  NxTempDir dir_;
};

TEST_F(RecoveryFileTest, ARedirectedFileIsFoundThroughItsLinkFileWithItsStampsChecked) {
  ASSERT_EQ(bksmkdir(dir_.File("elsewhere").c_str()), 0);
  {
    auto file = Make(Stamp(), Stamp());
    ASSERT_EQ(file->Create(101, 0, dir_.File("elsewhere").c_str(), 0, 0, 0), 0);
    EXPECT_TRUE(file->IsRedirected());
    EXPECT_EQ(ReadWholeFile(file->PhysicalFileName()).size(), 104u * 1024u);
    EXPECT_EQ(ReadWholeFile(file->LinkFileName()).size(), RCY_LINK_FILE_BYTES);
  }
  struct Case {
    NxDateTime creation = kTbNoStamp, modification = kTbNoStamp;
    int result;
  };
  for (Case c : {Case{Stamp(), Stamp(), 0}, Case{Stamp(1), Stamp(), ERR_NX_FILE_INCONSISTENT_CREATIONSTAMPS},
                 Case{Stamp(), Stamp(2), ERR_NX_FILE_INCONSISTENT_TIMESTAMPS}}) {
    auto file = Make(c.creation, c.modification);
    EXPECT_EQ(file->Open(c.creation, c.modification, 0), c.result);
  }
}

TEST_F(RecoveryFileTest, ConfiguringAFileThatHoldsRecordsIsRefused) {
  auto file = Make(Stamp(), Stamp());
  ASSERT_EQ(file->Create(64, 0, "", 0, 0, 0), 0);
  EXPECT_EQ(file->Configure(64, 0, "", 0, 0, 0), WRN_NX_RECOVERY_NOOP);
  EXPECT_EQ(file->Configure(128, 0, "", 2, 0, 0), 0);
  EXPECT_EQ(ReadWholeFile(file->PhysicalFileName()).size(), 128u * 1024u);
  std::vector<u8> data = Cluster(1);
  NxRecoveryFilePart part;
  part.kind = kKind;
  part.cluster_size = kCluster;
  part.runs.push_back(NxRecoveryRun{1, 1, data.data()});
  ASSERT_EQ(file->VerifySpaceOnePhase({part}, 0), 0);
  ASSERT_EQ(file->OnePhaseTransaction(1, {part}, 0), 0);
  EXPECT_EQ(file->Configure(64, 0, "", 0, 0, 0), ERR_NX_ILLEGAL_USE);
  EXPECT_EQ(file->ConsistencyPoint(1, 1), 0);
  EXPECT_TRUE(file->IsClean());
}

TEST_F(RecoveryFileTest, TheSpaceCheckCountsTheEndOfFileTag) {
  auto file = Make(Stamp(), Stamp());
  ASSERT_EQ(file->Create(4, 4, "", 0, 0, 0), 0);
  // Exactly fills 4 KiB with the mark, the records and the end-of-file
  // tag: one byte more of need does not fit.
  const u32 overhead = RCY_HEADER_BYTES + RCY_MARK_BYTES + RcyBeginRecordBytes(1) + 8 + 8 + RCY_MARK_BYTES + 4;
  const u32 cluster = 4096 - overhead;
  std::vector<u8> data(cluster, 1);
  NxRecoveryFilePart part;
  part.kind = kKind;
  part.cluster_size = cluster;
  part.runs.push_back(NxRecoveryRun{1, 1, data.data()});
  EXPECT_EQ(file->VerifySpaceOnePhase({part}, 0), 0);
  part.cluster_size = cluster + 1;
  std::vector<u8> more(cluster + 1, 1);
  part.runs[0].bytes = more.data();
  EXPECT_EQ(file->VerifySpaceOnePhase({part}, 1), ERR_NX_RECOVERY_NO_SPACE);
}

}  // namespace
