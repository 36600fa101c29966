// File logs: numbered files, opening forms and their refusals, reading and
// scanning across files, switching, truncating and deleting, the maximum
// size from the configuration, the error mapping, and the shared logs of
// the manager.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "inc/internal/nxbks.h"
#include "inc/internal/nxfilelog.h"
#include "inc/internal/nxsecerr.h"
#include "inc/internal/nxsecevent.h"
#include "inc/nxconfig.h"
#include "inc/nxerror.h"
#include "nxcore/test/logs/log_test_util.h"
#include "storage/test/event_capture.h"
#include "storage/test/fault_file_table.h"
#include "storage/test/test_config.h"

namespace {

using nxtest::CollectNumbers;
using nxtest::Numbered;

// Tests that read back a known run share two helpers: WriteFiles lays down consecutive numbers and
// closes the log, ScanForward returns what a scan delivers. A lost, repeated or misplaced file
// then shows at once in the vector of numbers.
class FileLogTest : public nxtest::LogTest {
 protected:
  // A directory log with `perFile` numbered records in each of `files`
  // files: 1, 2, 3, ... in order.
  void WriteFiles(const std::string& directory, int files, int perFile) {
    // The open must answer that it created the log, so `directory` may not hold one yet. An ASSERT
    // leaves only this helper: after a failure here the calling test still runs on.
    NxFileLog log(0);
    ASSERT_EQ(log.Open(S(directory), 0, NxBinaryLogFileReadWriteCreate), SEC_WRN_LOG_CREATED);
    u32 next = 1;
    for (int f = 0; f < files; ++f) {
      // Open has already made file 0, so only later rounds switch. With 3 files of 2 records, file
      // 0 gets 1 and 2, file 1 gets 3 and 4, file 2 gets 5 and 6.
      if (f > 0) {
        NxString oldName, newName;
        unsigned number = 0;
        ASSERT_EQ(log.SwitchMedium(oldName, newName, number), SEC_WRN_LOG_CREATED);
        ASSERT_EQ(number, static_cast<unsigned>(f));
      }
      for (int i = 0; i < perFile; ++i) {
        Numbered n(next++);
        ASSERT_EQ(log.Dump(&n), 0);
      }
    }
    ASSERT_EQ(log.Close(), 0);
  }

  // Only entities of kNumberType reach the collector, so the header entity at the start of a file
  // leaves no trace in the result. The checks are EXPECTs because an ASSERT can't be used in a
  // function that returns a value.
  static std::vector<u32> ScanForward(NxFileLog& log) {
    CollectNumbers collect;
    EXPECT_EQ(log.RegisterScanHandler(nxtest::kNumberType, &collect), 0);
    EXPECT_EQ(log.Scan(NxLogScanForwardFromStart), 0);
    // The collector is a local object. It has to be taken out before the return, or a later scan
    // of the same log would call a handler that no longer exists.
    EXPECT_EQ(log.RegisterScanHandler(nxtest::kNumberType, nullptr), 0);
    return collect.values;
  }
};

TEST_F(FileLogTest, NewLogOfADatabaseFileStartsWithItsHeaderEntity) {
  const std::string base = Path("sales.db");
  NxFileLog log(0);
  // The database file itself is never written: its path alone decides that the log goes to
  // eventlog/sales.db beside it.
  ASSERT_EQ(log.Open(S("eventlog"), S(base), 0, 0, NxBinaryLogFileReadWriteCreate),
            SEC_WRN_LOG_CREATED);
  NxString directory;
  NxString* out = &directory;
  ASSERT_EQ(log.GetDestination(out), 0);
  EXPECT_EQ(std::string(directory.StrGet()), Path("eventlog/sales.db/"));
  ASSERT_EQ(log.Close(), 0);

  const std::string first = Path("eventlog/sales.db/f0000000.nxd");
  // Reads the closed file one layer below the log, so the check sees the entities as they are
  // stored. The order is fixed: entity header first, then Restore for the body.
  NxDataDumperFile file(NX_FILE_LOG_MAX_SIZE, nullptr);
  ASSERT_EQ(file.Open(first.c_str(), NxBinaryLogFileReadOnly), 0);
  nx_log_entity_header_t header;
  ASSERT_EQ(file.ReadEntityHeader(&header, file.DefaultUser()), 0);
  EXPECT_EQ(header.type, NX_LOG_ENTITY_DATA_DUMP_HEADER);
  NxDataDumpHeader dumped;
  ASSERT_EQ(file.Restore(&dumped, file.DefaultUser()), 0);
  EXPECT_EQ(std::string(dumped.fileName.StrGet()), first);
  EXPECT_TRUE(dumped.created.IsDaTime());
  // The header entity is the only one in a new file, so the next read meets the end.
  EXPECT_EQ(file.ReadEntityHeader(&header, file.DefaultUser()), SEC_ERR_END_OF_FILE);

  // The create mode answers with the warning only when it makes something; for a log that already
  // exists it answers plain 0.
  NxFileLog again(0);
  EXPECT_EQ(again.Open(S("eventlog"), S(base), 0, 0, NxBinaryLogFileReadWriteCreate), 0);
}

TEST_F(FileLogTest, DatabaseDirectoryAndDictionaryForms) {
  // With db an existing directory, the log lands inside it as db/eventlog.dic, not in an eventlog
  // directory beside it. The 1 passed to Open brings the .dic suffix; opens with 0 in that place
  // use the bare name.
  ASSERT_EQ(bksmkdir(Path("db").c_str()), 0);
  NxFileLog log(0);
  ASSERT_EQ(log.Open(S("eventlog"), S(Path("db")), 1, 0, NxBinaryLogFileReadWriteCreate),
            SEC_WRN_LOG_CREATED);
  ASSERT_EQ(log.Close(), 0);
  EXPECT_TRUE(FileExists(Path("db/eventlog.dic/f0000000.nxd")));
  NxFileLog plain(0);
  // In the directory form a missing log is made only in mode 2.
  EXPECT_EQ(plain.Open(S("other"), S(Path("db")), 0, 0, NxBinaryLogFileReadWrite),
            ERR_NX_LOGMGR_DIRECTORY);
  // The refusal must leave nothing behind, not even an empty directory.
  EXPECT_FALSE(FileExists(Path("db/other")));
}

TEST_F(FileLogTest, OpeningRefusesWhatItMustNotTouch) {
  NxEventCapture capture;
  capture.Listen(NxEVENT_ERROR, NX_EVENT_TYPE_DATA_DUMPER);
  // Read-only never creates a directory.
  NxFileLog reader(0);
  EXPECT_EQ(reader.Open(S("eventlog"), S(Path("a.db")), 0, 0, NxBinaryLogFileReadOnly),
            ERR_NX_LOGMGR_DIRECTORY);
  // Neither level of the path was made, and the single captured text shows that one refusal
  // reports one event.
  EXPECT_FALSE(FileExists(Path("eventlog")));
  ASSERT_EQ(capture.Texts().size(), 1u);
  EXPECT_EQ(capture.Texts()[0], Path("eventlog/a.db/") + " does not exist\n");

  // A file where the log directory belongs.
  ASSERT_EQ(bksmkdir(Path("eventlog").c_str()), 0);
  WriteWholeFile(Path("eventlog/b.db"), "x");
  NxFileLog blocked(0);
  EXPECT_EQ(blocked.Open(S("eventlog"), S(Path("b.db")), 0, 0, NxBinaryLogFileReadWriteCreate),
            ERR_NX_LOGMGR_DIRECTORY);
  // The capture keeps the text of the earlier refusal too, so the newest one is taken from the
  // back.
  EXPECT_EQ(capture.Texts().back(), Path("eventlog/b.db/") + " is not a directory\n");

  // A path too long for the buffers is refused, not cut.
  std::string deep = Path(std::string(NX_MAX_PATH, 'x') + ".db");
  NxFileLog tooLong(0);
  EXPECT_EQ(tooLong.Open(S("eventlog"), NxString(deep.c_str()), 0, 0,
                         NxBinaryLogFileReadWriteCreate),
            ERR_NX_LOGMGR_DIRECTORY);
  // A database path that still fits by itself. With one slash between folder and name it has
  // NX_MAX_PATH - 11 characters; "eventlog/" and the closing slash bring the log directory to
  // NX_MAX_PATH - 1, and the 12 characters of a name such as f0000000.nxd then pass the limit.
  std::string longName(NX_MAX_PATH - dir_.path().size() - 12, 'y');
  NxFileLog nearLimit(0);
  EXPECT_EQ(nearLimit.Open(S("eventlog"), S(Path(longName)), 0, 0, NxBinaryLogFileReadWriteCreate),
            ERR_NX_LOGMGR_DIRECTORY);
}

TEST_F(FileLogTest, OlderLogWithoutExtensionGoesOnlyWhenNothingElseOwnsIt) {
  // The log of "sales" named without the extension, from an older layout.
  ASSERT_EQ(bksmkdir(Path("eventlog").c_str()), 0);
  // A plain log directory that holds nothing but log files, with no database called "sales" beside
  // it. Both conditions are needed for the open below to remove it; the next two blocks break one
  // each.
  WriteFiles(Path("eventlog/sales"), 1, 2);
  NxFileLog log(0);
  ASSERT_EQ(log.Open(S("eventlog"), S(Path("sales.db")), 0, 0, NxBinaryLogFileReadWriteCreate),
            SEC_WRN_LOG_CREATED);
  ASSERT_EQ(log.Close(), 0);
  EXPECT_FALSE(FileExists(Path("eventlog/sales")));

  // Another database "stock" owns eventlog/stock; stock.db must not take it.
  WriteWholeFile(Path("stock"), "a database of its own");
  WriteFiles(Path("eventlog/stock"), 1, 1);
  NxFileLog other(0);
  ASSERT_EQ(other.Open(S("eventlog"), S(Path("stock.db")), 0, 0, NxBinaryLogFileReadWriteCreate),
            SEC_WRN_LOG_CREATED);
  ASSERT_EQ(other.Close(), 0);
  EXPECT_TRUE(FileExists(Path("eventlog/stock/f0000000.nxd")));

  // A directory with files of its own is no older log either.
  WriteFiles(Path("eventlog/misc"), 1, 1);
  WriteWholeFile(Path("eventlog/misc/notes.txt"), "keep me");
  NxFileLog third(0);
  ASSERT_EQ(third.Open(S("eventlog"), S(Path("misc.db")), 0, 0, NxBinaryLogFileReadWriteCreate),
            SEC_WRN_LOG_CREATED);
  EXPECT_TRUE(FileExists(Path("eventlog/misc/notes.txt")));
  // The log file has to survive along with the notes: the decision must fall before the first
  // deletion, not when the foreign file is reached.
  EXPECT_TRUE(FileExists(Path("eventlog/misc/f0000000.nxd")));
}

TEST_F(FileLogTest, LastFileIsTheEndOfTheRunAndAScanCrossesEveryFile) {
  WriteFiles(Path("log"), 3, 2);
  NxFileLog log(0);
  ASSERT_EQ(log.Open(S(Path("log")), 0, NxBinaryLogFileReadOnly), 0);
  EXPECT_EQ(ScanForward(log), (std::vector<u32>{1, 2, 3, 4, 5, 6}));

  NxFileLog last(0);
  // The file number 0xFFFFFFFF asks for the last file of the run. Files 0, 1 and 2 exist, so the
  // current number becomes 2, and a forward scan still has to go back to file 0 first.
  ASSERT_EQ(last.Open(S("log"), S(dir_.path()), 0, 0xFFFFFFFFu, NxBinaryLogFileReadOnly), 0);
  EXPECT_EQ(last.GetCurrentNumber(), 2u);
  EXPECT_EQ(ScanForward(last), (std::vector<u32>{1, 2, 3, 4, 5, 6}));

  // Backwards from the end, across the files again.
  CollectNumbers collect;
  // ScanForward took its own collector out again, so the backward scan needs a new registration.
  ASSERT_EQ(last.RegisterScanHandler(nxtest::kNumberType, &collect), 0);
  EXPECT_EQ(last.Scan(NxLogScanBackwardFromEnd), 0);
  EXPECT_EQ(collect.values, (std::vector<u32>{6, 5, 4, 3, 2, 1}));
}

TEST_F(FileLogTest, ReadingAcrossFilesOfAWritableLogStartsAtTheirFirstEntity) {
  WriteFiles(Path("log"), 2, 2);
  NxFileLog log(0);
  ASSERT_EQ(log.Open(S(Path("log")), 0, NxBinaryLogFileReadWrite), 0);
  // A scan that entered the second file anywhere but at its first entity, for example where the
  // next record would be appended, would miss 3 and 4.
  EXPECT_EQ(ScanForward(log), (std::vector<u32>{1, 2, 3, 4}));
}

TEST_F(FileLogTest, AGapEndsTheLog) {
  WriteFiles(Path("log"), 3, 1);
  // Leaves files 0 and 2. The run of numbers ends at the first one missing, so file 2 no longer
  // belongs to the log although it is still on disk.
  ASSERT_EQ(bksdelet(Path("log/f0000001.nxd").c_str()), 0);
  NxFileLog log(0);
  ASSERT_EQ(log.Open(S(Path("log")), 0, NxBinaryLogFileReadOnly), 0);
  nx_log_entity_header_t header;
  ASSERT_EQ(log.ReadEntityHeader(&header), 0);  // the file's header entity
  ASSERT_EQ(log.Skip(), 0);
  ASSERT_EQ(log.ReadEntityHeader(&header), 0);
  ASSERT_EQ(log.Skip(), 0);
  // File 0 is used up after its header entity and the number 1. The step to file 1 fails with a
  // position error instead of jumping to file 2, and the current number stays 0.
  EXPECT_EQ(log.ReadEntityHeader(&header), ERR_NX_LOGMGR_POS);
  EXPECT_EQ(log.GetCurrentNumber(), 0u);
  EXPECT_EQ(log.FindLastFile(), 0);
  EXPECT_EQ(log.GetLastNumber(), 0u);
  EXPECT_EQ(ScanForward(log), (std::vector<u32>{1}));
}

TEST_F(FileLogTest, SwitchTruncateAndDelete) {
  NxFileLog log(0);
  ASSERT_EQ(log.Open(S(Path("log")), 0, NxBinaryLogFileReadWriteCreate), SEC_WRN_LOG_CREATED);
  Numbered one(1);
  ASSERT_EQ(log.Dump(&one), 0);
  NxString oldName, newName;
  // The start value is one that no correct switch gives here, so an output left untouched would be
  // noticed.
  unsigned number = 99;
  ASSERT_EQ(log.SwitchMedium(oldName, newName, number), SEC_WRN_LOG_CREATED);
  EXPECT_EQ(std::string(oldName.StrGet()), Path("log/f0000000.nxd"));
  EXPECT_EQ(std::string(newName.StrGet()), Path("log/f0000001.nxd"));
  EXPECT_EQ(number, 1u);
  // An open log refuses to be deleted, and the refusal has to come before any file is removed.
  EXPECT_EQ(log.Delete(), ERR_NX_ILLEGAL_USE);  // open
  EXPECT_TRUE(FileExists(Path("log/f0000000.nxd")));

  // Truncate removes every file and starts the current number afresh.
  WriteWholeFile(Path("log/keep.txt"), "x");
  // File 1 is the current one. It is removed with the rest and made again under the same number,
  // hence the created warning; numbering does not return to 0. Files that are not part of the log,
  // such as keep.txt, stay.
  ASSERT_EQ(log.Truncate(), SEC_WRN_LOG_CREATED);
  EXPECT_FALSE(FileExists(Path("log/f0000000.nxd")));
  EXPECT_TRUE(FileExists(Path("log/f0000001.nxd")));
  EXPECT_TRUE(FileExists(Path("log/keep.txt")));
  // The foreign file has to go first, since the last check expects the directory itself to
  // disappear.
  ASSERT_EQ(bksdelet(Path("log/keep.txt").c_str()), 0);

  ASSERT_EQ(log.Close(), 0);
  EXPECT_EQ(log.Delete(), 0);
  EXPECT_FALSE(FileExists(Path("log")));
}

TEST_F(FileLogTest, MaximumFileSizeComesFromTheFirstSectionThatHasIt) {
  // The log asked for is "eventlog" of database "sales". The rows show the order of search:
  // databases/sales/fileLogs/eventlog, databases/sales, databases/fileLogs, fileLogs, then the
  // setting outside any section. A section for the log "other" is passed over, so 7000 wins there.
  // The values -1, 0 and 2147418113 are not taken as sizes and leave the default.
  struct Case {
    std::vector<std::vector<std::string>> sections;  // each: path names..., value
    u32 expected;
  } cases[] = {
      {{}, NX_FILE_LOG_MAX_SIZE},
      {{{"4096"}}, 4096},
      {{{"fileLogs", "5000"}, {"4096"}}, 5000},
      {{{"databases", "fileLogs", "6000"}, {"fileLogs", "5000"}}, 6000},
      {{{"databases", "sales", "7000"}, {"databases", "fileLogs", "6000"}}, 7000},
      {{{"databases", "sales", "fileLogs", "eventlog", "8000"}, {"databases", "sales", "7000"}},
       8000},
      {{{"databases", "sales", "fileLogs", "other", "8000"}, {"databases", "sales", "7000"}}, 7000},
      {{{"databases", "sales", "-1"}}, NX_FILE_LOG_MAX_SIZE},
      {{{"fileLogs", "2147418113"}}, NX_FILE_LOG_MAX_SIZE},
      {{{"fileLogs", "0"}}, NX_FILE_LOG_MAX_SIZE},
  };
  for (const Case& c : cases) {
    auto* config = new NxConfig();
    config->DeActivateConfigFlags(NxConfigScopeResolution);  // as a file's configuration
    for (const auto& section : c.sections) {
      // The last string of a section is its value and those before it are the path. One more
      // element is pushed behind the names, so {"4096"} gives a path of size 1 and Set receives a
      // null path, meaning no section at all.
      std::vector<std::string> path(section.begin(), section.end() - 1);
      path.push_back("");
      ASSERT_EQ(config->Set("maximumFileSize", std::stoi(section.back()),
                            path.size() > 1 ? path.data() : nullptr),
                0);
    }
    NxConfig* previous = NxInstallDefaultConfig(config);
    NxFileLog log(0);
    // EXPECT and not ASSERT from here on: an early return would leave this configuration installed
    // as the default for the tests that follow.
    EXPECT_EQ(log.ConfigureFileLog(S("eventlog"), S("sales")), 0);
    EXPECT_EQ(log.GetMaximumSize(), c.expected) << c.expected;
    // The previous default goes back before the delete, otherwise the default would point to a
    // destroyed object.
    NxInstallDefaultConfig(previous);
    delete config;
  }
}

TEST(FileLogMapping, StorageCodesBecomeFileLogCodes) {
  // Several storage codes share one file log code, so the mapping can't be reversed. The rows
  // include an edge: -399 still becomes a write error, -400 comes back as it is. Zero and the
  // warnings must pass through, because callers tell a created or recovered log by them.
  struct {
    int code, mapped;
  } rows[] = {
      {SEC_ERR_SHARING_VIOLATION, ERR_NX_LOGMGR_ACCESS},
      {SEC_ERR_NO_FILE, ERR_NX_LOGMGR_NO_FILE},
      {SEC_ERR_FILE_TOO_LARGE, ERR_NX_LOGMGR_FILESIZE},
      {-1, ERR_NX_LOGMGR_WRITE},
      {SEC_ERR_DISK_FULL, ERR_NX_LOGMGR_WRITE},
      {SEC_ERR_END_OF_FILE, ERR_NX_LOGMGR_WRITE},
      {SEC_ERR_LOG_KIND, ERR_NX_LOGMGR_WRITE},
      {SEC_ERR_LOG_CHECKSUM, ERR_NX_LOGMGR_READ},
      {SEC_ERR_LOG_BAD_POSITION, ERR_NX_LOGMGR_READ},
      {-385, ERR_NX_LOGMGR_READ},
      {SEC_ERR_LOG_POSITION, ERR_NX_LOGMGR_POS},
      {SEC_ERR_LOG_FOREIGN_USER, ERR_NX_LOGMGR_WRITE},
      {-399, ERR_NX_LOGMGR_WRITE},
      {-400, -400},
      {ERR_NX_ILLEGAL_USE, ERR_NX_ILLEGAL_USE},
      {0, 0},
      {SEC_WRN_LOG_CREATED, SEC_WRN_LOG_CREATED},
      {SEC_WRN_LOG_RECOVERED, SEC_WRN_LOG_RECOVERED},
  };
  for (const auto& r : rows) EXPECT_EQ(NxFileLog::MapErrCodes(r.code), r.mapped) << r.code;

  NxEventCapture capture;
  // Listening starts after the table has run, so only the two calls below can be captured. Only
  // the code that was changed, -386 to -2772, leaves a text; -2000 passes through silently.
  capture.Listen(NxEVENT_DEBUG, NX_EVENT_TYPE_DATA_DUMPER);
  EXPECT_EQ(NxFileLog::MapErrCodes(SEC_ERR_LOG_POSITION), ERR_NX_LOGMGR_POS);
  EXPECT_EQ(NxFileLog::MapErrCodes(-2000), -2000);
  EXPECT_EQ(capture.Texts(),
            (std::vector<std::string>{"NxFileLog::MapErrCodes mapped -386 to -2772\n"}));
}

TEST_F(FileLogTest, ScanHandlersPullingAndTheirResults) {
  WriteFiles(Path("log"), 1, 3);
  NxFileLog log(0);
  ASSERT_EQ(log.Open(S(Path("log")), 0, NxBinaryLogFileReadOnly), 0);
  CollectNumbers stopper;
  // A negative answer ends the scan and becomes its result. The collector restores the record
  // before it answers, so 1 is collected and 2 is never reached.
  stopper.result = -5;
  ASSERT_EQ(log.RegisterScanHandler(nxtest::kNumberType, &stopper), 0);
  EXPECT_EQ(log.Scan(NxLogScanForwardFromStart), -5);
  EXPECT_EQ(stopper.values, (std::vector<u32>{1}));

  // A handler answering 1001 took nothing: the scan steps over the entity.
  class Refuse : public NxLogDestinationScanHandler {
   public:
    int HandleEntity(nx_log_entity_header_t*, NxLogDestination*) override {
      ++seen;
      // Returned without a Restore, so the body of the entity is still unread and the scan has to
      // skip it by itself to find the next one.
      return NX_LOG_NOT_HANDLED;
    }
    int seen = 0;
  } refuse;
  // Takes the place of `stopper` for the same type; a type has one handler at a time here.
  ASSERT_EQ(log.RegisterScanHandler(nxtest::kNumberType, &refuse), 0);
  EXPECT_EQ(log.Scan(NxLogScanForwardFromStart), 0);
  EXPECT_EQ(refuse.seen, 3);

  // Start and stop must alternate: a second start or a stop without a start is refused. Pulling is
  // off again afterwards, and the single pulls below work without it.
  EXPECT_EQ(log.StartPulling(), 0);
  EXPECT_EQ(log.StartPulling(), ERR_NX_ILLEGAL_USE);
  EXPECT_EQ(log.StopPulling(), 0);
  EXPECT_EQ(log.StopPulling(), ERR_NX_ILLEGAL_USE);

  // Pulling one handled entry at a time, then the end.
  CollectNumbers collect;
  ASSERT_EQ(log.RegisterScanHandler(nxtest::kNumberType, &collect), 0);
  // The last scan ran to the end, so the position must be set back before anything can be pulled.
  ASSERT_EQ(log.StartPos(), 0);
  unsigned distance = 1, position = 0;
  // One pull passes over the header entity, which has no handler, and returns after the first
  // entity that was handled.
  ASSERT_EQ(log.PullNextHandledEntry(distance, position), 0);
  EXPECT_EQ(collect.values, (std::vector<u32>{1}));
  ASSERT_EQ(log.PullNextHandledEntry(distance, position), 0);
  ASSERT_EQ(log.PullNextHandledEntry(distance, position), 0);
  EXPECT_EQ(collect.values, (std::vector<u32>{1, 2, 3}));
  unsigned size = 0;
  ASSERT_EQ(log.GetSize(size), 0);
  // After the last record the position lies right behind it, which in this log of one file is its
  // size.
  EXPECT_EQ(position, size);
  // The end is answered with 0 as well, so the result alone does not tell a caller that nothing
  // was handled.
  EXPECT_EQ(log.PullNextHandledEntry(distance, position), 0);  // the end
  EXPECT_EQ(collect.values.size(), 3u);
}

TEST_F(FileLogTest, CutEventLogReportsAPossibleLossAndAppendsBehindTheLastEntity) {
  ASSERT_EQ(bksmkdir(Path("db").c_str()), 0);
  {
    NxFileLog log(0);
    ASSERT_EQ(log.Open(S("eventlog"), S(Path("db")), 0, 0, NxBinaryLogFileReadWriteCreate),
              SEC_WRN_LOG_CREATED);
    Numbered one(1), two(2);
    ASSERT_EQ(log.Dump(&one), 0);
    ASSERT_EQ(log.Dump(&two), 0);
    ASSERT_EQ(log.Close(), 0);
  }
  // A crash inside the last entity: the header still marks the file open
  // (clean end 0) and the entity is cut.
  std::string file = Path("db/eventlog/f0000000.nxd");
  std::string bytes = ReadWholeFile(file);
  // The four bytes from offset 12 hold the clean end. Clearing them makes the file look open, and
  // dropping the last 3 bytes leaves record 2 incomplete.
  bytes.replace(12, 4, std::string(4, '\0'));
  WriteWholeFile(file, bytes.substr(0, bytes.size() - 3));
  NxFileLog log(0);
  // The recovery is a warning and the log is usable: record 1 is kept, record 2 is dropped.
  ASSERT_EQ(log.Open(S("eventlog"), S(Path("db")), 0, 0, NxBinaryLogFileReadWrite),
            SEC_WRN_LOG_RECOVERED);
  CollectNumbers collect;
  ASSERT_EQ(log.RegisterScanHandler(nxtest::kNumberType, &collect), 0);
  // Turns each administration record into its printed line, so the test can compare the text. A
  // failed Restore is passed on and ends the scan.
  class Texts : public NxLogDestinationScanHandler {
   public:
    int HandleEntity(nx_log_entity_header_t*, NxLogDestination* from) override {
      NxAdministrationActionLoggable record;
      int rc = from->Restore(&record);
      if (rc < 0) return rc;
      NxString line;
      (void)record.PrintToNxString(nullptr, line);
      lines.push_back(line.StrGet());
      return 0;
    }
    std::vector<std::string> lines;
  } texts;
  ASSERT_EQ(log.RegisterScanHandler(NX_LOG_ENTITY_ADMINISTRATION_ACTION, &texts), 0);
  EXPECT_EQ(log.Scan(NxLogScanForwardFromStart), 0);
  EXPECT_EQ(collect.values, (std::vector<u32>{1}));
  // The test never dumps such a record. The open that recovered the log wrote it, so a reader of
  // the log learns that entries may be missing.
  EXPECT_EQ(texts.lines, (std::vector<std::string>{
                             "Administration event: possible loss of eventlog entries --> -2777"}));
}

TEST_F(FileLogTest, ManagerSharesLogsAndCountsTheirUsers) {
  NxFileLogMgr manager;
  NxLogDestination* first = nullptr;
  NxLogDestination* second = nullptr;
  const NxString base = S(Path("sales.db"));
  ASSERT_EQ(manager.GetFileLog(S("eventlog"), S("sales"), base, 0, 0,
                               NxBinaryLogFileReadWriteCreate, first, 0),
            SEC_WRN_LOG_CREATED);
  // Same names and same mode, so the manager hands out the log it already has and counts a second
  // user. Nothing is created, hence 0 and not the warning.
  ASSERT_EQ(manager.GetFileLog(S("eventlog"), S("sales"), base, 0, 0,
                               NxBinaryLogFileReadWriteCreate, second, 0),
            0);
  EXPECT_EQ(first, second);
  EXPECT_EQ(manager.GetUserCount(first), 2);
  // Another mode is another log.
  NxLogDestination* reader = nullptr;
  ASSERT_EQ(manager.GetFileLog(S("eventlog"), S("sales"), base, 0, 0, NxBinaryLogFileReadOnly,
                               reader, 1),
            0);
  EXPECT_NE(reader, first);
  // The last argument was 1 for this log, and what comes back is a synchronized destination.
  EXPECT_NE(dynamic_cast<NxSynchronizedLogDestination*>(reader), nullptr);
  Numbered n(5);
  EXPECT_EQ(first->Dump(&n), 0);

  EXPECT_EQ(manager.UngetFileLog(first), 0);
  EXPECT_EQ(manager.GetUserCount(first), 1);
  EXPECT_EQ(first->Dump(&n), 0);  // still open
  // `second` is the same pointer as `first`, so this gives back the last user. After that the
  // manager knows the log no more: it counts 0 users and refuses another return.
  EXPECT_EQ(manager.UngetFileLog(second), 0);
  EXPECT_EQ(manager.GetUserCount(first), 0);
  EXPECT_EQ(manager.UngetFileLog(second), ERR_NX_ILLEGAL_USE);
  EXPECT_EQ(manager.UngetFileLog(reader), 0);

  // Directory logs: deleting is refused while one is registered.
  NxLogDestination* queue = nullptr;
  const NxString directory = S(Path("queue"));
  ASSERT_EQ(manager.GetFileLog(directory, S("sales"), base, 0, NxBinaryLogFileReadWriteCreate,
                               queue, 0, 4096),
            SEC_WRN_LOG_CREATED);
  EXPECT_EQ(static_cast<NxFileLog*>(queue)->GetMaximumSize(), 4096u);
  EXPECT_EQ(manager.IsLogAvailable(directory, base, NxBinaryLogFileReadWriteCreate), 1);
  // A registered log can't be deleted, and its files must stay untouched. Once its only user has
  // given it back, the same call succeeds.
  EXPECT_EQ(manager.DeleteFileLog(directory, base, NX_FILE_LOG_DIRECTORY_KIND),
            ERR_NX_LOGMGR_ACCESS);
  EXPECT_TRUE(FileExists(Path("queue/f0000000.nxd")));
  EXPECT_EQ(manager.UngetFileLog(queue), 0);
  // Availability does not depend on registration: the closed log still counts as available until
  // its directory is gone.
  EXPECT_EQ(manager.IsLogAvailable(directory, base, NxBinaryLogFileReadOnly), 1);
  EXPECT_EQ(manager.DeleteFileLog(directory, base, NX_FILE_LOG_DIRECTORY_KIND), 0);
  EXPECT_FALSE(FileExists(Path("queue")));
  EXPECT_EQ(manager.IsLogAvailable(directory, base, NxBinaryLogFileReadOnly),
            ERR_NX_LOGMGR_DIRECTORY);
}

// The file layer of the storage tests, with a full disk and a power loss.
class FileLogFaultTest : public nxtest::LogTest {
 protected:
  // The fault table has to be in place before the first file call, so that the directory and all
  // log files live under its control.
  void SetUp() override {
    bksSetFileTable(&fault_);
    ASSERT_EQ(bksmkdir(Path("db").c_str()), 0);
    ASSERT_EQ(bksSyncDirectoryOf(Path("db").c_str()), 0);  // survives the power losses
  }
  // The table is a member of the fixture and is destroyed with it. The default must be back by
  // then, also because the temporary folder of the base class is destroyed later still.
  void TearDown() override { bksSetFileTable(nullptr); }

  NxTestConfig config_;
  NxFaultFileTable fault_;
};

TEST_F(FileLogFaultTest, FullDiskAndPowerLossKeepEveryFlushedEntry) {
  {
    NxFileLog log(0);
    ASSERT_EQ(log.Open(S("eventlog"), S(Path("db")), 0, 0, NxBinaryLogFileReadWriteCreate),
              SEC_WRN_LOG_CREATED);
    Numbered one(1), two(2), three(3), four(4);
    ASSERT_EQ(log.Dump(&one), 0);
    ASSERT_EQ(log.Dump(&two), 0);
    ASSERT_EQ(log.Flush(), 0);
    fault_.SetDiskFull(true);
    // The full disk refuses record 3, but the failure must not stick: once there is room, the same
    // open log takes record 4.
    EXPECT_EQ(log.Dump(&three), ERR_NX_LOGMGR_WRITE);
    fault_.SetDiskFull(false);
    EXPECT_EQ(log.Dump(&four), 0);  // written, never synced
    // Called inside the block, so it comes before the destructor of `log` and the log never gets
    // an orderly close.
    fault_.Kill();
  }
  fault_.PowerLoss();
  NxFileLog log(0);
  // The open may answer 0 or a warning such as a recovered log; only negative codes are failures.
  ASSERT_GE(log.Open(S("eventlog"), S(Path("db")), 0, 0, NxBinaryLogFileReadWrite), 0);
  Numbered five(5);
  ASSERT_EQ(log.Dump(&five), 0);
  CollectNumbers collect;
  ASSERT_EQ(log.RegisterScanHandler(nxtest::kNumberType, &collect), 0);
  EXPECT_EQ(log.Scan(NxLogScanForwardFromStart), 0);
  // Records 1 and 2 were flushed, 3 was refused, 4 was written but never synced and is lost.
  // Record 5 follows directly behind 2.
  EXPECT_EQ(collect.values, (std::vector<u32>{1, 2, 5}));
}

}  // namespace
