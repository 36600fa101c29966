// The recovery file on its own: moves between the default place and
// redirected directories, the two-phase records, the stamp-bit record,
// state checks, the per-file cluster sizes, its messages as events, and
// that it is fully written where it is made or grows and keeps its size
// between.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "inc/internal/nxbks.h"
#include "inc/nxerror.h"
#include "storage/file_transaction.h"
#include "storage/recovery_file.h"
#include "storage/recovery_format.h"
#include "storage/sec_settings.h"
#include "storage/test/event_capture.h"
#include "storage/test/fault_file_table.h"
#include "storage/test/storage_test_util.h"
#include "storage/test/test_config.h"

namespace {

constexpr u32 kCluster = 512;
constexpr u32 kKind = 0x59u | NIXO_DATABASE | NIXO_ONEFILE;
const NxDateTime kStamp(2026, 12, 15, 10, 0, 0);

// Records the handler calls of a scan as lines.
class Recorder : public NxRecoveryFileHandler {
 public:
  std::vector<std::string> calls;
  int TransactionStart(u32 number, u32 files) override {
    return Add("start " + std::to_string(number) + " " + std::to_string(files));
  }
  int FileTransaction(u32, u32 runs, u32) override { return Add("file " + std::to_string(runs)); }
  int TransactionStartCheckSums(u32 computed, u32 stored) override {
    return Add(computed == stored ? "begin ok" : "begin bad");
  }
  int RedoData(u32, u32 first, u32, const u8*) override { return Add("run " + std::to_string(first)); }
  int OnePhaseCommit(u32 stored, u32 computed) override {
    return Add(stored == computed ? "commit ok" : "commit bad");
  }
  int Prepare(u32 stored, u32 computed, u32 length, const u8* bytes) override {
    return Add(std::string("prepare ") + (stored == computed ? "ok " : "bad ") +
               std::string(reinterpret_cast<const char*>(bytes), length));
  }
  int Commit(u32 number, u32 stored, u32 computed) override {
    return Add("commit2 " + std::to_string(number) + (stored == computed ? " ok" : " bad"));
  }
  int Abort(u32 number, u32 stored, u32 computed) override {
    return Add("abort " + std::to_string(number) + (stored == computed ? " ok" : " bad"));
  }
  int ConsistencyPoint(u32 number, u32, u32) override { return Add("mark " + std::to_string(number)); }
  int IncreasingStamp(const NxDateTime&, const NxDateTime&, u32, u32) override { return Add("stamp"); }
  int IncreasingStampBit(u32 stored, u32 computed) override {
    return Add(stored == computed ? "stamp bit ok" : "stamp bit bad");
  }
  int OrderlyEndOfFile(u32&, u32&) override { return Add("eof"); }
  int UnexpectedEndOfFile(int error, u32&, u32&) override {
    Add("unexpected " + std::to_string(error));
    return error;
  }

 private:
  int Add(const std::string& call) {
    calls.push_back(call);
    return 0;
  }
};

class NxRecoveryFileTest : public ::testing::Test {
 protected:
  void SetUp() override { bksSetFileTable(&fault_); }
  void TearDown() override { bksSetFileTable(nullptr); }
  std::string Default() const { return dir_.File("recovery"); }
  std::unique_ptr<NxRecoveryFile> Make() const {
    u32 kinds[1] = {kKind};
    u32 sizes[1] = {kCluster};
    return std::make_unique<NxRecoveryFile>(Default(), false, 1, kinds, sizes, kStamp, kStamp);
  }
  // A fresh object that opens what the default place leads to.
  std::unique_ptr<NxRecoveryFile> Reopen() const {
    auto file = Make();
    EXPECT_EQ(file->Open(kStamp, kStamp, 0), 0);
    return file;
  }
  std::vector<std::string> ScanOf(NxRecoveryFile& file) {
    Recorder recorder;
    EXPECT_EQ(file.Scan(recorder), 0);
    return recorder.calls;
  }
  NxRecoveryFilePart Part(const std::vector<u8>& data) const {
    NxRecoveryFilePart part;
    part.kind = kKind;
    part.cluster_size = kCluster;
    part.next_cluster = 5;
    part.runs.push_back(NxRecoveryRun{2, 1, data.data()});
    return part;
  }

  NxTestConfig config_;
  NxFaultFileTable fault_;
  NxTempDir dir_;
};

TEST_F(NxRecoveryFileTest, ConfigureMovesAnEmptyFileBetweenTheDefaultPlaceAndRedirectedOnes) {
  ASSERT_EQ(bksmkdir(dir_.File("a").c_str()), 0);
  ASSERT_EQ(bksmkdir(dir_.File("b").c_str()), 0);
  auto file = Make();
  ASSERT_EQ(file->Create(64, 0, "", 0, 0, 0), 0);
  const std::string at_default = file->PhysicalFileName();
  struct Step {
    std::string path;  // "" the default place
    u32 initial_kib, threshold;
  };
  const Step steps[] = {{"a", 128, 3}, {"b", 64, 4}, {"", 96, 5}, {"a", 64, 0}, {".", 64, 0}};
  for (const Step& step : steps) {
    SCOPED_TRACE("to '" + step.path + "'");
    const std::string old_physical = file->PhysicalFileName();
    const bool was_redirected = file->IsRedirected();
    const std::string path = step.path.empty() || step.path == "." ? step.path : dir_.File(step.path);
    ASSERT_EQ(file->Configure(step.initial_kib, 0, path.c_str(), step.threshold, 0, 0), 0);
    const bool redirected = !step.path.empty() && step.path != ".";
    EXPECT_EQ(file->IsRedirected(), redirected);
    if (redirected) {
      EXPECT_EQ(file->PhysicalFileName().rfind(dir_.File(step.path) + "/", 0), 0u);
      EXPECT_EQ(ReadWholeFile(at_default).size(), RCY_LINK_FILE_BYTES);  // the link file
    } else {
      EXPECT_EQ(file->PhysicalFileName(), at_default);
    }
    if (was_redirected && old_physical != file->PhysicalFileName()) {
      EXPECT_FALSE(FileExists(old_physical));
      EXPECT_FALSE(bksisdir(RcyParentOf(old_physical).c_str()));
    }
    EXPECT_EQ(ReadWholeFile(file->PhysicalFileName()).size(), step.initial_kib * 1024u);
    // What a later open finds through the default place; the next step
    // moves from there.
    const std::string physical = file->PhysicalFileName();
    file.reset();
    file = Reopen();
    EXPECT_EQ(file->PhysicalFileName(), physical);
    EXPECT_EQ(file->TransactionThreshold(), step.threshold);
    NxRecoveryConfiguration configuration;
    ASSERT_EQ(file->GetConfiguration(configuration), 0);
    EXPECT_EQ(configuration.redirected_parent, redirected ? dir_.File(step.path) : ".");
  }
  // The file still takes transactions in its place.
  std::vector<u8> data(kCluster, 7);
  ASSERT_EQ(file->OnePhaseTransaction(1, {Part(data)}, 0), 0);
  ASSERT_EQ(file->Flush(), 0);
  EXPECT_EQ(ScanOf(*file), (std::vector<std::string>{"mark 0", "start 1 1", "file 1", "begin ok",
                                                      "run 2", "commit ok", "eof"}));
}

TEST_F(NxRecoveryFileTest, AFailedMoveGoesBackToTheOldFile) {
  ASSERT_EQ(bksmkdir(dir_.File("a").c_str()), 0);
  auto file = Make();
  ASSERT_EQ(file->Create(64, 0, "", 2, 0, 0), 0);
  const std::string at_default = file->PhysicalFileName();
  const std::string before = ReadWholeFile(at_default);
  // The new file cannot be sized: the disk is full.
  fault_.SetDiskFull(true);
  EXPECT_EQ(file->Configure(128, 0, dir_.File("a").c_str(), 3, 0, 0), ERR_NX_RECOVERY_NO_SPACE);
  fault_.SetDiskFull(false);
  EXPECT_FALSE(file->IsRedirected());
  EXPECT_EQ(file->PhysicalFileName(), at_default);
  EXPECT_EQ(ReadWholeFile(at_default), before);
  EXPECT_EQ(file->TransactionThreshold(), 2u);
  EXPECT_TRUE(file->IsOpen());
  // Nothing was left in the target directory.
  struct Names : NxFileEnumerator {
    std::vector<std::string> names;
    int HandleFile(const char* name) override {
      if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0) names.push_back(name);
      return 0;
    }
  } names;
  (void)names.Enumerate(dir_.File("a").c_str());
  EXPECT_TRUE(names.names.empty());
  file.reset();
  EXPECT_EQ(Reopen()->TransactionThreshold(), 2u);
}

TEST_F(NxRecoveryFileTest, AMoveToAPathThatIsTooLongIsRefused) {
  auto file = Make();
  ASSERT_EQ(file->Create(64, 0, "", 0, 0, 0), 0);
  NxEventCapture capture;
  capture.Listen(0xF, NX_EVENT_TYPE_RECOVERY_FILE);
  std::string deep = dir_.path();
  while (deep.size() < 4100) deep += "/abcdefghijklmnopqrstuvwxyz";
  EXPECT_EQ(file->Configure(64, 0, deep.c_str(), 0, 0, 0), ERR_NX_ILLEGAL_PARAMETER);
  ASSERT_EQ(capture.events().size(), 1u);
  EXPECT_EQ(capture.events()[0].code, ERR_NX_ILLEGAL_PARAMETER);
  EXPECT_EQ(capture.events()[0].text, "NxRecoveryFile:Configure The redirected file name is to p_4b.");
  EXPECT_FALSE(file->IsRedirected());
}

TEST_F(NxRecoveryFileTest, TwoPhaseRecordsScanAsBeginPrepareAndCommitOrAbort) {
  auto file = Make();
  ASSERT_EQ(file->Create(64, 0, "", 0, 0, 0), 0);
  std::vector<u8> data(kCluster, 1);
  std::vector<NxRecoveryFilePart> parts = {Part(data)};
  EXPECT_EQ(file->VerifySpaceTwoPhase(parts, 8, 0), 0);
  EXPECT_EQ(file->TwoPhaseTransaction(1, parts, 6, "abcdef"), ERR_NX_ILLEGAL_PARAMETER);
  ASSERT_EQ(file->TwoPhaseTransaction(1, parts, 8, "preparex"), 0);
  ASSERT_EQ(file->TwoPhaseCommit(1), 0);
  ASSERT_EQ(file->TwoPhaseTransaction(2, parts, 4, "next"), 0);
  ASSERT_EQ(file->TwoPhaseAbort(2), 0);
  EXPECT_EQ(file->TwoPhaseTransaction(2, parts, 4, "next"), ERR_NX_ILLEGAL_USE);  // not after 2
  EXPECT_EQ(ScanOf(*file), (std::vector<std::string>{"mark 0", "start 1 1", "file 0", "begin ok",
                                                      "prepare ok preparex", "commit2 1 ok",
                                                      "start 2 1", "file 0", "begin ok",
                                                      "prepare ok next", "abort 2 ok", "eof"}));
  // The space check holds the prepared bytes against the file's size.
  EXPECT_EQ(file->VerifySpaceTwoPhase(parts, 64 * 1024, 0), ERR_NX_RECOVERY_NO_SPACE);
}

TEST_F(NxRecoveryFileTest, TheStampBitIsWrittenOnlyIntoAnEmptyFile) {
  auto file = Make();
  ASSERT_EQ(file->Create(64, 0, "", 0, 0, 0), 0);
  ASSERT_EQ(file->DbVersionUpdateBit(), 0);
  EXPECT_EQ(ScanOf(*file), (std::vector<std::string>{"mark 0", "stamp bit ok", "eof"}));
  ASSERT_EQ(file->ConsistencyPoint(0, 1), 0);
  std::vector<u8> data(kCluster, 1);
  ASSERT_EQ(file->OnePhaseTransaction(1, {Part(data)}, 0), 0);
  const std::string before = ReadWholeFile(file->PhysicalFileName());
  ASSERT_EQ(file->DbVersionUpdateBit(), 0);
  EXPECT_EQ(ReadWholeFile(file->PhysicalFileName()), before);
}

// The header as the file holds it.
NxRecoveryHeader HeaderOnDisk(const std::string& path) {
  const std::string bytes = ReadWholeFile(path);
  NxRecoveryHeader header;
  EXPECT_EQ(RcyDecodeHeader(reinterpret_cast<const u8*>(bytes.data()), RCY_HEADER_BYTES, header), 0);
  return header;
}

TEST_F(NxRecoveryFileTest, AStampChangeWritesItsRecordAndTheNewHeaderInOnePageBeforeOneSync) {
  const NxDateTime later(2026, 12, 15, 10, 0, 1);
  const NxDateTime latest(2026, 12, 15, 10, 0, 2);
  auto file = Make();
  ASSERT_EQ(file->Create(64, 0, "", 0, 0, 0), 0);
  const std::string path = file->PhysicalFileName();
  const int writes = fault_.Writes(path);
  const int syncs = fault_.Syncs(path);
  ASSERT_EQ(file->DbVersionUpdate(later), 0);
  EXPECT_EQ(fault_.Writes(path) - writes, 1);
  EXPECT_EQ(fault_.Syncs(path) - syncs, 1);
  EXPECT_TRUE(TbSameStamp(HeaderOnDisk(path).modification, later));
  EXPECT_EQ(ScanOf(*file), (std::vector<std::string>{"mark 0", "stamp", "eof"}));

  // A failed write leaves the stamp where the file has it, and the next
  // change starts from there.
  ASSERT_EQ(file->ConsistencyPoint(0, 1), 0);
  fault_.FailNthWrite(1, EIO, path);
  EXPECT_LT(file->DbVersionUpdate(latest), 0);
  EXPECT_TRUE(TbSameStamp(file->ModificationStamp(), later));
  ASSERT_EQ(file->ConsistencyPoint(0, 1), 0);
  EXPECT_TRUE(TbSameStamp(HeaderOnDisk(path).modification, later));
  ASSERT_EQ(file->DbVersionUpdate(latest), 0);
  EXPECT_FALSE(file->StampRecordUnsynced());
  file.reset();
  fault_.PowerLoss();
  auto reopened = Make();
  EXPECT_EQ(reopened->Open(kStamp, kStamp, 0), RCY_STAMP_CHANGE_PENDING) << "the stamp record waits for the files";
  EXPECT_TRUE(TbSameStamp(HeaderOnDisk(path).modification, latest));
}

// The record written alone waits for the log's next sync, and says so.
TEST_F(NxRecoveryFileTest, AStampRecordWrittenAloneWaitsForTheNextSync) {
  const NxDateTime later(2026, 12, 15, 10, 0, 1);
  auto file = Make();
  ASSERT_EQ(file->Create(64, 0, "", 0, 0, 0), 0);
  const std::string path = file->PhysicalFileName();
  const int writes = fault_.Writes(path);
  const int syncs = fault_.Syncs(path);
  ASSERT_EQ(file->WriteStampRecord(later), 0);
  EXPECT_EQ(fault_.Writes(path) - writes, 1);
  EXPECT_EQ(fault_.Syncs(path) - syncs, 0);
  EXPECT_TRUE(file->StampRecordUnsynced());
  EXPECT_EQ(ScanOf(*file), (std::vector<std::string>{"mark 0", "stamp", "eof"}));
  ASSERT_EQ(file->Flush(), 0);
  EXPECT_FALSE(file->StampRecordUnsynced());
  EXPECT_TRUE(TbSameStamp(HeaderOnDisk(path).modification, later));
}

TEST_F(NxRecoveryFileTest, CheckStateAnswersForClosedReadOnlyAndWritableFiles) {
  auto file = Make();
  EXPECT_EQ(file->CheckState(), ERR_NX_ILLEGAL_USE);
  ASSERT_EQ(file->Create(64, 0, "", 0, 0, 0), 0);
  EXPECT_EQ(file->CheckState(), 0);
  file.reset();
  file = Make();
  ASSERT_EQ(file->Open(kStamp, kStamp, 1), 0);
  EXPECT_EQ(file->CheckState(), ERR_NX_ILLEGAL_USE);
  file.reset();
  file = Reopen();
  fault_.FailNthSync(1, EIO);
  EXPECT_LT(file->Flush(), 0);
  EXPECT_LT(file->CheckState(), 0);  // sticky until reopened
}

TEST_F(NxRecoveryFileTest, ClusterSizesAreKeptPerFileKind) {
  auto file = Make();
  EXPECT_EQ(file->GetClusterSize(kKind), kCluster);
  // The bits that change in normal work do not make another kind.
  EXPECT_EQ(file->GetClusterSize(kKind | TRBBLK_USE_RECOVERY), kCluster);
  const u32 index_kind = DAMFILE | NIXO_DATABASE;
  EXPECT_EQ(file->GetClusterSize(index_kind), 0u);
  ASSERT_EQ(file->AddClusterSize(index_kind, 4096), 0);
  EXPECT_EQ(file->GetClusterSize(index_kind), 4096u);
  ASSERT_EQ(file->AddClusterSize(kKind, 1024), 0);
  EXPECT_EQ(file->GetClusterSize(kKind), 1024u);
  EXPECT_EQ(file->AddClusterSize(0x77u, 64), ERR_NX_ILLEGAL_PARAMETER);
}

TEST_F(NxRecoveryFileTest, AnUnexpectedFileSizeIsReportedAsAnEvent) {
  {
    auto file = Make();
    ASSERT_EQ(file->Create(64, 0, "", 0, 0, 0), 0);
  }
  const std::string path = Default() + "/data0000.rcy";
  std::string bytes = ReadWholeFile(path);
  WriteWholeFile(path, bytes + std::string(4096, '\0'));
  NxEventCapture capture;
  capture.Listen(0xF, NX_EVENT_TYPE_RECOVERY_FILE);
  auto file = Make();
  EXPECT_EQ(file->Open(kStamp, kStamp, 0), WRN_NX_RECOVERY_FILE_SIZE);
  ASSERT_EQ(capture.events().size(), 1u);
  EXPECT_EQ(capture.events()[0].code, WRN_NX_RECOVERY_FILE_SIZE);
  EXPECT_EQ(capture.events()[0].text,
            "NxRecoveryFile:HandlePhysicalFileSize UnexpectedFileSize; physical: 69632 actual: 65536.");
}

// A failed log write, undone to its save point, leaves the file's state
// unknown: the next write goes out from the buffer's start, which holds
// the last partial page. The records before the failure in that page must
// come out as they went in the first time, or the synced transactions
// there are lost.
TEST_F(NxRecoveryFileTest, AWriteAfterAFailedOneRewritesTheRecordsOfItsPageAsTheyWere) {
  auto file = Make();
  ASSERT_EQ(file->Create(64, 0, "", 0, 0, 0), 0);
  const std::string path = file->PhysicalFileName();
  std::vector<u8> data(kCluster);
  u32 number = 0;
  // Enough transactions that the log's last page follows earlier ones and
  // holds records of its own.
  while (file->WritePosition() < RCY_PAGE_BYTES || file->WritePosition() % RCY_PAGE_BYTES < 1024) {
    ++number;
    std::fill(data.begin(), data.end(), static_cast<u8>(number));
    ASSERT_EQ(file->OnePhaseTransaction(number, {Part(data)}, 1), 0);
    ASSERT_EQ(file->Flush(), 0);
  }
  fault_.FailNthWrite(1, EIO, path);
  EXPECT_LT(file->OnePhaseTransaction(number + 1, {Part(data)}, 1), 0);
  for (u32 retry = number + 1; retry <= number + 2; ++retry) {
    ASSERT_EQ(file->OnePhaseTransaction(retry, {Part(data)}, 1), 0);
    ASSERT_EQ(file->Flush(), 0);
  }
  file.reset();
  fault_.PowerLoss();
  auto reopened = Make();
  const int opened = reopened->Open(kStamp, kStamp, 0);
  EXPECT_TRUE(opened == 0 || opened == ERR_NX_NEED_RECOVERY) << opened;
  const std::vector<std::string> calls = ScanOf(*reopened);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "commit ok"), static_cast<long>(number + 2));
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "commit bad"), 0);
  EXPECT_EQ(calls.back(), "eof");
}

// The bytes of [from, to) that the recorded writes to `path` covered.
long long Covered(const std::vector<NxFaultFileTable::Event>& events, const std::string& path,
                  long long from, long long to) {
  std::vector<std::pair<long long, long long>> spans;
  for (const auto& e : events) {
    if (e.op != NxFaultFileTable::Op::kWrite || e.path != path) continue;
    long long begin = std::max(e.offset, from), end = std::min(e.offset + e.length, to);
    if (begin < end) spans.emplace_back(begin, end);
  }
  std::sort(spans.begin(), spans.end());
  long long covered = 0, reached = from;
  for (const auto& [begin, end] : spans) {
    if (end <= reached) continue;
    covered += end - std::max(begin, reached);
    reached = end;
  }
  return covered;
}

long long FileBytes(const std::string& path) {
  struct stat info = {};
  return ::stat(path.c_str(), &info) == 0 ? static_cast<long long>(info.st_size) : -1;
}

// An open of a log emptied cleanly writes, for its emptying, its stamp
// change and the next emptying, only what changes in the first page (the
// header where the file's differs, the records, the end of file), not
// the zeros behind them that the file holds; bytes the page holds there
// other than zeros are written over, and a power loss afterwards finds
// the log as written.
TEST_F(NxRecoveryFileTest, AnEmptyLogRewritesOnlyWhatChangesInItsFirstPage) {
  const NxDateTime later(2026, 12, 15, 10, 0, 1);
  // Header 128, start mark 12, clean end of file 8; a stamp record 22 and
  // an end of file 4 behind the mark.
  constexpr long long kCleanEnd = RCY_HEADER_BYTES + 12 + 8;
  constexpr long long kStampedEnd = RCY_HEADER_BYTES + 12 + 22 + 4;
  struct Case {
    const char* name;
    long long stale_from, stale_to;  // bytes of the first page made 0xEE before the open
    long long written_from, written_to;  // by the first emptying after the open
  };
  const Case cases[] = {
      {"zeros behind the end", 0, 0, RCY_HEADER_BYTES, kCleanEnd},
      {"stale bytes behind the end", 3000, 3100, 0, RCY_PAGE_BYTES},
      {"stale bytes behind the header's checksum", 100, 128, 0, kCleanEnd},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = Make();
    ASSERT_EQ(file->Create(64, 0, "", 0, 0, 0), 0);
    const std::string path = file->PhysicalFileName();
    ASSERT_EQ(file->ConsistencyPoint(3, 1), 0);
    file.reset();
    std::string bytes = ReadWholeFile(path);
    std::fill(bytes.begin() + c.stale_from, bytes.begin() + c.stale_to, '\xEE');
    WriteWholeFile(path, bytes);
    // The one write of a step to the log, as [from, to), and the first
    // page behind `end` and behind the header's checksum all zero.
    auto expect_written = [&](long long from, long long to, long long end) {
      std::vector<std::pair<long long, long long>> spans;
      for (const auto& e : fault_.Events()) {
        if (e.op == NxFaultFileTable::Op::kWrite && e.path == path) spans.emplace_back(e.offset, e.offset + e.length);
      }
      EXPECT_EQ(spans, (std::vector<std::pair<long long, long long>>{{from, to}}));
      const std::string now = ReadWholeFile(path);
      ASSERT_GE(now.size(), RCY_PAGE_BYTES);
      for (long long i = end; i < RCY_PAGE_BYTES; ++i) ASSERT_EQ(now[i], 0) << "at " << i;
      for (long long i = 100; i < RCY_HEADER_BYTES; ++i) ASSERT_EQ(now[i], 0) << "at " << i;
      fault_.ClearEvents();
    };
    file = Reopen();
    fault_.ClearEvents();
    ASSERT_EQ(file->ConsistencyPoint(3, 1), 0);
    expect_written(c.written_from, c.written_to, kCleanEnd);
    ASSERT_EQ(file->DbVersionUpdate(later), 0);
    expect_written(0, kStampedEnd, kStampedEnd);
    EXPECT_TRUE(TbSameStamp(HeaderOnDisk(path).modification, later));
    ASSERT_EQ(file->ConsistencyPoint(3, 1), 0);
    expect_written(RCY_HEADER_BYTES, kStampedEnd, kCleanEnd);  // the stamp record gives way to zeros

    file.reset();
    fault_.PowerLoss();
    file = Make();
    ASSERT_EQ(file->Open(kStamp, later, 0), 0);
    EXPECT_EQ(ScanOf(*file), (std::vector<std::string>{"mark 3", "eof"}));
    EXPECT_TRUE(TbSameStamp(HeaderOnDisk(path).modification, later));
    ASSERT_EQ(file->Delete(1), 0);
  }
}

// A commit's sync of the log must flush its data alone, never the file
// system's allocation or the file's size: every byte of the recovery file
// is written when the file is made or grows, whatever the initializeFile
// setting says for database files, and transactions only overwrite bytes
// inside it.
TEST_F(NxRecoveryFileTest, IsFullyWrittenWhenMadeOrGrownAndKeepsItsSizeBetween) {
  for (int initialise : {1, 0}) {
    SCOPED_TRACE(initialise);
    sec::SetInitializeFile(initialise);
    fault_.ClearEvents();
    auto file = Make();
    ASSERT_EQ(file->Create(64, 0, "", 0, 0, 0), 0);
    const std::string path = file->PhysicalFileName();
    const long long made = 64 * 1024;
    ASSERT_EQ(FileBytes(path), made);
    EXPECT_EQ(Covered(fault_.Events(), path, 0, made), made);

    fault_.ClearEvents();
    std::vector<u8> data(kCluster, 7);
    std::vector<NxRecoveryFilePart> parts = {Part(data)};
    for (u32 number = 1; number <= 60; ++number) {
      ASSERT_EQ(file->VerifySpaceOnePhase(parts, 0), 0);
      ASSERT_EQ(file->OnePhaseTransaction(number, parts, 0), 0);
      ASSERT_EQ(file->Flush(), 0);
    }
    EXPECT_GT(file->WritePosition(), 8u * RCY_PAGE_BYTES);  // many pages in use
    for (const auto& e : fault_.Events()) {
      if (e.path != path) continue;
      EXPECT_NE(e.op, NxFaultFileTable::Op::kTruncate);
      if (e.op == NxFaultFileTable::Op::kWrite) {
        EXPECT_LE(e.offset + e.length, made);
      }
    }
    EXPECT_EQ(FileBytes(path), made);

    // An emptied file that must take a transaction larger than itself
    // grows, and its new part is written too.
    ASSERT_EQ(file->ConsistencyPoint(60, 1), 0);
    fault_.ClearEvents();
    std::vector<u8> large(200 * kCluster, 8);
    NxRecoveryFilePart big = Part(large);
    big.runs[0].length = 200;
    ASSERT_EQ(file->VerifySpaceOnePhase({big}, 0), 0);
    NxRecoveryConfiguration configuration;
    ASSERT_EQ(file->GetConfiguration(configuration), 0);
    const long long grown = static_cast<long long>(configuration.current_kib) * 1024;
    ASSERT_GT(grown, made);
    EXPECT_EQ(FileBytes(path), grown);
    EXPECT_EQ(Covered(fault_.Events(), path, made, grown), grown - made);

    ASSERT_EQ(file->Delete(1), 0);
  }
  sec::SetInitializeFile(1);
}

}  // namespace
