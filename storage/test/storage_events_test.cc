// The storage library's events: record print forms, stored fields, event
// faces, the mapping report, the log file's failure report, and the
// virtual-handle table's section.
#include <gtest/gtest.h>

#include <string>

#include "inc/internal/nxbinlog.h"
#include "inc/internal/nxlogdest.h"
#include "inc/internal/nxsec.h"
#include "inc/internal/nxsecerr.h"
#include "inc/internal/nxsecevent.h"
#include "inc/internal/nxvio.h"
#include "inc/nxerror.h"
#include "inc/nxsynch.h"
#include "inc/nxtypmgr.h"
#include "storage/test/event_capture.h"
#include "storage/test/fault_file_table.h"
#include "storage/test/storage_test_util.h"
#include "storage/test/test_config.h"

namespace {

// Tests what the storage library reports and how it stores those reports. Records are built,
// printed as text, wrapped in events or dumped into a log file, then read back through a second
// log object and compared field by field. The stored-event tests share a fixture with a temporary
// folder and a file table installed for the length of one test. The capture object receives a
// report only after it has asked for that category and type, so its tests first check that nothing
// arrives. The last test swaps the section that guards the handle table.
constexpr u32 kKind = 1234;
constexpr u32 kMaxSize = 1u << 30;

// Returns a copy as std::string because the NxString is local. A failed print is recorded as a
// test failure, but the text is still returned for the comparison.
std::string Print(const NxStampedBinaryLoggable& record) {
  NxString text;
  EXPECT_EQ(record.PrintToNxString(nullptr, text), 0);
  return text.StrGet();
}

// The storage code appears in parentheses only when it is neither 0 nor equal to the error: -2609
// with -350 prints both, -2034 with 0 or with -2034 prints one. Any nonzero fatal value tried
// here, 1 or 2, gives the FATAL form. The action is named first and the caller after "by", so
// caller 10 with action 4101 reads "write recovery by writing consistency point".
TEST(ResourceFailure, PrintForms) {
  struct Case {
    int error, storage;
    short fatal;
    unsigned short caller, action;
    const char* expected;
  } cases[] = {
      {-2609, -350, 1, 10, 4101,
       "FATAL resource failure -2609 (-350) when write recovery by writing consistency point"},
      {-2034, 0, 0, 2, 4098, "Resource failure -2034 when grow by writing"},
      {-2034, -2034, 0, 3, 6, "Resource failure -2034 when ft abort by commiting ft"},
      {-2032, -314, 0, 0, 4102, "Resource failure -2032 (-314) when unknown by unknown"},
      {-2032, -314, 2, 11, 5, "FATAL resource failure -2032 (-314) when unknown by unknown"},
      {-2032, -314, 0, 9, 4099,
       "Resource failure -2032 (-314) when write db by commiting group commit physical"},
  };
  for (const Case& c : cases) {
    // The 7 is the memory-only value and must not show up in the text.
    NxResourceFailureLoggable record(c.error, c.storage, c.fatal, c.caller, c.action, 7, 0);
    EXPECT_EQ(Print(record), c.expected);
    EXPECT_EQ(record.GetErrorCode(), c.error);
  }
  // A default-built record already knows its type and group, which a reader needs before any field
  // is restored; its error is 0 and its time stamp is null.
  NxResourceFailureLoggable empty;
  EXPECT_EQ(empty.EntityType(), 13u);
  EXPECT_EQ(empty.GetEventGroup(), 16u);
  EXPECT_EQ(empty.GetErrorCode(), 0);
  EXPECT_TRUE(empty.GetTimeStamp().IsNullValue());
}

// Caller numbers index one run, 1 to 10, with 0 and 11 as the unknown neighbours. Actions form two
// separate runs, 6 to 11 and 4097 to 4101, so 5, 12, 4096 and 4102 test both ends of each.
TEST(ResourceFailure, CallerAndActionTables) {
  const char* callers[] = {"unknown",
                           "reading from ft",
                           "writing",
                           "commiting ft",
                           "commiting u txn logical",
                           "commiting u txn physical",
                           "commiting ext backup logical",
                           "commiting ext backup physical",
                           "commiting group commit logical",
                           "commiting group commit physical",
                           "writing consistency point",
                           "unknown"};
  for (unsigned short i = 0; i < 12; ++i) {
    // The temporary record lives until the end of this statement, so the returned string is
    // compared while its record still exists.
    EXPECT_STREQ(NxResourceFailureLoggable(0, 0, 0, i, 0, 0, 0).GetCallerString(), callers[i]);
  }
  struct {
    unsigned short action;
    const char* name;
  } actions[] = {{5, "unknown"},          {6, "ft abort"},
                 {7, "cb commited"},      {8, "cb aborted"},
                 {9, "systen txn begin"}, {10, "systen txn commit"},
                 {11, "systen txn abort"}, {12, "unknown"},
                 {4096, "unknown"},       {4097, "cache"},
                 {4098, "grow"},          {4099, "write db"},
                 {4100, "write pevious level"}, {4101, "write recovery"},
                 {4102, "unknown"}};
  for (const auto& a : actions) {
    EXPECT_STREQ(NxResourceFailureLoggable(0, 0, 0, 0, a.action, 0, 0).GetActionString(), a.name);
  }
}

// The arrow and the number are added only for a nonzero code; with 0 the line ends after the text.
TEST(AdministrationAction, PrintForms) {
  EXPECT_EQ(Print(NxAdministrationActionLoggable("backup done", 0)),
            "Administration event: backup done");
  EXPECT_EQ(Print(NxAdministrationActionLoggable("backup failed", -2030)),
            "Administration event: backup failed --> -2030");
  NxAdministrationActionLoggable record("x", 5);
  EXPECT_EQ(record.EntityType(), 14u);
  EXPECT_EQ(record.GetEventGroup(), 2u);
  EXPECT_EQ(record.GetErrorCode(), 5);
}

TEST(AdministrationAction, OverlongLineIsCutToTheBuffer) {
  std::string text(3000, 'a');
  std::string line = Print(NxAdministrationActionLoggable(text.c_str(), 0));
  // One byte of the buffer goes to the terminating zero, so the longest line is one character
  // shorter than the buffer. The 3000 letters plus the prefix exceed that, and the cut takes the
  // end of the text, not the prefix.
  EXPECT_EQ(line.size(), static_cast<size_t>(NX_SEC_PRINT_BUFFER - 1));
  // A reverse search limited to position 0 finds the prefix only at the very start of the line.
  EXPECT_EQ(line.rfind("Administration event: aaa", 0), 0u);
}

// A log destination that only collects what it is asked to dump.
class CollectingLog : public NxLogDestination {
 public:
  int Open(const NxString&, const NxString&, int, unsigned int, NxBinaryLogFileMode) override {
    return 0;
  }
  int Close() override { return 0; }
  // Keeps the pointer itself, not a copy, so a test can check that the event handed over its own
  // record. The answer is whatever the test put into result, which lets it imitate a failing
  // destination.
  int Dump(NxBinaryLoggable* record) override {
    dumped = record;
    return result;
  }
  // The remaining overrides give fixed answers and touch no state; only Dump has an effect the
  // tests look at.
  int ReadEntityHeader(nx_log_entity_header_t*) override { return 0; }
  int Restore(NxBinaryLoggable*) override { return 0; }
  int Skip() override { return 0; }
  int StartPos() override { return 0; }
  int EndPos() override { return 0; }
  int PreviousEntity() override { return 0; }
  int Purge(unsigned int) override { return 0; }
  int Truncate() override { return 0; }
  int Delete() override { return 0; }
  int GetOpenMode() override { return 0; }
  int SwitchMedium(NxString&, NxString&, unsigned int&) override { return 0; }
  int RegisterScanHandler(unsigned int, NxLogDestinationScanHandler*) override { return 0; }
  int Scan(NxLogDestinationScanMode) override { return 0; }
  int IsClean() const override { return 1; }
  int GetSize(unsigned int&) override { return 0; }
  int PullNextHandledEntry(unsigned int&, unsigned int&) override { return 0; }
  int StartPulling() override { return 0; }
  int StopPulling() override { return 0; }
  int Flush() override { return 0; }
  int SetUseTimestamps() override { return 0; }
  int GetDestination(NxString*&) override { return 0; }

  // Not owned: it points into the event that was dumped last and is valid only as long as that
  // event.
  NxBinaryLoggable* dumped = nullptr;
  int result = 0;
};

TEST(StorageEvents, EventFacesAndDump) {
  NxResourceFailureEvent failure(-2609, -350, 1, 10, 4101, 3, 8);
  // The event's own code stays 0 even though its record carries -2609; the error has to be read
  // from the loggable, as done below.
  EXPECT_EQ(failure.GetCode(), 0);
  EXPECT_EQ(failure.GetCategory(), NxEVENT_ERROR);
  EXPECT_EQ(failure.GetType(), 0x10012u);
  const char* text = failure.GetMessageText();
  EXPECT_STREQ(text,
               "FATAL resource failure -2609 (-350) when write recovery by writing consistency point");
  // This compares addresses, not characters: a second call must return the same buffer, so the
  // earlier pointer stays usable.
  EXPECT_EQ(failure.GetMessageText(), text);  // built once
  CollectingLog log;
  log.result = ERR_NX_LOGMGR_FILESIZE;
  // The destination's result comes back unchanged, so a full log is visible to whoever dumps the
  // event.
  EXPECT_EQ(failure.Dump(&log), ERR_NX_LOGMGR_FILESIZE);
  EXPECT_EQ(log.dumped, failure.GetLoggable());
  EXPECT_EQ(failure.GetLoggable()->GetErrorCode(), -2609);

  NxTextMessageEvent message("index rebuilt", -2030);
  EXPECT_EQ(message.GetCode(), 0);
  EXPECT_EQ(message.GetCategory(), NxEVENT_INFORMATION);
  EXPECT_EQ(message.GetType(), 0x10011u);
  // The event's message is the bare text. The prefix and the error code appear only when its
  // record is printed, as checked a few lines below.
  EXPECT_STREQ(message.GetMessageText(), "index rebuilt");
  // The same log served the failure event above, so its preset error has to be cleared first.
  log.result = 0;
  EXPECT_EQ(message.Dump(&log), 0);
  EXPECT_EQ(log.dumped, message.GetLoggable());
  EXPECT_EQ(Print(*message.GetLoggable()), "Administration event: index rebuilt --> -2030");
  EXPECT_EQ(message.Dump(nullptr), ERR_NX_ILLEGAL_USE);
}

class StoredEventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bksSetFileTable(&fault_);
    path_ = dir_.File("events.nxd");
  }
  // Runs before the fixture's members are destroyed, so the global table pointer is gone before
  // fault_ is.
  void TearDown() override { bksSetFileTable(nullptr); }

  NxTestConfig config_;
  NxFaultFileTable fault_;
  NxTempDir dir_;
  std::string path_;
  // Shared by the writing and the reading log of a test; as a fixture member it outlives both.
  NxTypeMgr types_{NxRECENT_TMGR_VERSION};
};

TEST_F(StoredEventsTest, ResourceFailureKeepsItsSevenStoredFields) {
  {
    // The inner block ends the writer's life before the file is read as raw bytes and opened
    // again.
    NxVioLogFile log(kMaxSize, kKind, &types_);
    log.SetUseTimestamps();
    // Creating a new file is reported as a warning code, so success here is not 0.
    ASSERT_EQ(log.Open(path_.c_str(), NxBinaryLogFileReadWriteCreate), SEC_WRN_LOG_CREATED);
    // The 99 is the memory-only value. It has no place among the stored fields, and the restored
    // record below shows 0 for it.
    NxResourceFailureLoggable record(-2609, -350, 1, 10, 4101, 99, 0x1234);
    record.SetStamp(42);
    ASSERT_EQ(log.Dump(&record), 0);
    ASSERT_EQ(log.Close(), 0);
  }
  std::string bytes = ReadWholeFile(path_);
  // Header 16 + stamp 7, then the fields: 4 + 4 + 4 + 2 + 2 + 2 + 4, trailer 4.
  ASSERT_EQ(bytes.size(), 16u + 23 + 22 + 4);
  // The fields start at 16 + 23 = 39. Numbers are little-endian and negative ones are two's
  // complement: -2609 is 0xFFFFF5CF and is stored as cf f5 ff ff, and action 4101 is 0x1005,
  // stored as 05 10. The explicit length 22 is needed because the literal contains zero bytes,
  // which would otherwise end the string early.
  EXPECT_EQ(bytes.substr(39, 22), std::string("\x2a\x00\x00\x00"
                                               "\xcf\xf5\xff\xff"
                                               "\xa2\xfe\xff\xff"
                                               "\x01\x00"
                                               "\x0a\x00"
                                               "\x05\x10"
                                               "\x34\x12\x00\x00",
                                               22));
  NxVioLogFile log(kMaxSize, kKind, &types_);
  ASSERT_EQ(log.Open(path_.c_str(), NxBinaryLogFileReadOnly), 0);
  nx_log_entity_header_t header;
  // The header is read first: its type, 13 here, tells which class of record has to be passed to
  // Restore.
  ASSERT_EQ(log.ReadEntityHeader(&header, log.DefaultUser()), 0);
  EXPECT_EQ(header.type, 13u);
  NxResourceFailureLoggable back;
  ASSERT_EQ(log.Restore(&back, log.DefaultUser()), 0);
  EXPECT_EQ(back.GetStamp(), 42u);
  EXPECT_EQ(back.GetErrorCode(), -2609);
  EXPECT_EQ(back.GetStorageCode(), -350);
  EXPECT_EQ(back.GetFatal(), 1);
  EXPECT_EQ(back.GetCallerNumber(), 10);
  EXPECT_EQ(back.GetAction(), 4101);
  EXPECT_EQ(back.GetValue(), 0x1234u);
  EXPECT_EQ(back.GetMemoryOnly(), 0);
  // The time stamp is not one of the seven fields; it comes from the entity header. The reader did
  // not call SetUseTimestamps, yet it still gets the stamp the writer stored.
  EXPECT_EQ(back.GetTimeStamp(), header.timeStamp);
  EXPECT_TRUE(back.GetTimeStamp().IsDaTime());
}

// Covers a field of variable length, the text, next to the fixed-size stamp and code. Timestamps
// are left off here, unlike in the test above.
TEST_F(StoredEventsTest, AdministrationTextRoundTrip) {
  {
    NxVioLogFile log(kMaxSize, kKind, &types_);
    ASSERT_EQ(log.Open(path_.c_str(), NxBinaryLogFileReadWriteCreate), SEC_WRN_LOG_CREATED);
    NxAdministrationActionLoggable record("possible loss of eventlog entries", -2777);
    record.SetStamp(3);
    ASSERT_EQ(log.Dump(&record), 0);
    ASSERT_EQ(log.Close(), 0);
  }
  NxVioLogFile log(kMaxSize, kKind, &types_);
  ASSERT_EQ(log.Open(path_.c_str(), NxBinaryLogFileReadOnly), 0);
  nx_log_entity_header_t header;
  ASSERT_EQ(log.ReadEntityHeader(&header, log.DefaultUser()), 0);
  NxAdministrationActionLoggable back;
  ASSERT_EQ(log.Restore(&back, log.DefaultUser()), 0);
  EXPECT_EQ(back.GetStamp(), 3u);
  EXPECT_STREQ(back.GetText().StrGet(), "possible loss of eventlog entries");
  EXPECT_EQ(back.GetErrorCode(), -2777);
}

// A record whose second field the file cannot write.
class Unwritable : public NxStampedBinaryLoggable {
 public:
  u32 EntityType() const override { return 77; }
  // The list ends with a null pointer, and everything in it is static because the caller uses it
  // after this method has returned. Both entries describe the same member, stamp; only the field
  // kind differs. The first is an ordinary number, so the dump gets past it and fails on the
  // second.
  void GetDesc(NxBinaryLoggableDesc**& list) const override {
    static const Unwritable probe;
    static NxBinaryLoggableDesc a{NX_LOG_FIELD_U32, NxLoggableMember(probe, &probe.stamp)};
    static NxBinaryLoggableDesc b{NX_LOG_FIELD_DATA_STREAM, NxLoggableMember(probe, &probe.stamp)};
    static NxBinaryLoggableDesc* fields[] = {&a, &b, nullptr};
    list = fields;
  }
  int GetErrorCode() const override { return 0; }
  u32 GetEventGroup() const override { return 0; }
  int PrintToNxString(const char*, NxString&) const override { return 0; }
  void CallDestructor(void* at) override { NxDestroyLoggable(this, at); }
};

TEST_F(StoredEventsTest, FailedFieldDropsItsEntityAndTheNextEntryIsWritten) {
  NxVioLogFile log(kMaxSize, kKind, &types_);
  ASSERT_EQ(log.Open(path_.c_str(), NxBinaryLogFileReadWriteCreate), SEC_WRN_LOG_CREATED);
  Unwritable bad;
  // The failure must not close or block the log: the next Dump uses the same object and has to
  // succeed.
  EXPECT_LT(log.Dump(&bad), 0);
  NxResourceFailureLoggable good(-1, 0, 0, 1, 6, 0, 0);
  EXPECT_EQ(log.Dump(&good), 0);
  ASSERT_EQ(log.Close(), 0);
  // Room for exactly one entity: file header 16, entity header 16 without a time stamp, fields 22,
  // trailer 4, in all 58 bytes. Anything left over from the failed record would make the file
  // longer.
  EXPECT_EQ(ReadWholeFile(path_).size(), 16u + 16 + 22 + 4);
}

TEST_F(StoredEventsTest, MediumNameIsTheOpenedPath) {
  NxVioLogFile log(kMaxSize, kKind, &types_);
  ASSERT_EQ(log.Open(path_.c_str(), NxBinaryLogFileReadWriteCreate), SEC_WRN_LOG_CREATED);
  NxString name;
  EXPECT_EQ(log.GetMediumName(name), 0);
  EXPECT_EQ(std::string(name.StrGet()), path_);
  ASSERT_EQ(log.Close(), 0);
}

TEST_F(StoredEventsTest, OpenFailureIsReportedToInterestedListeners) {
  NxEventCapture capture;
  NxVioLogFile quiet(kMaxSize, kKind, &types_);
  EXPECT_LT(quiet.Open(dir_.File("missing.nxd").c_str(), NxBinaryLogFileReadOnly), 0);
  EXPECT_TRUE(capture.events().empty());  // nobody asked for 0x10001

  capture.Listen(NxEVENT_ERROR, NX_EVENT_TYPE_BINARY_LOG_FILE);
  NxVioLogFile log(kMaxSize, kKind, &types_);
  // Read-write without the create mode does not make the missing file, so this open fails like the
  // read-only one, but now a listener is registered.
  int rc = log.Open(dir_.File("missing.nxd").c_str(), NxBinaryLogFileReadWrite);
  EXPECT_LT(rc, 0);
  // Stops the test when no event came, since the lines below index the first one.
  ASSERT_EQ(capture.events().size(), 1u);
  // The event carries the same code the caller got from Open.
  EXPECT_EQ(capture.events()[0].code, rc);
  EXPECT_EQ(capture.events()[0].category, NxEVENT_ERROR);
  EXPECT_EQ(capture.events()[0].type, 0x10001u);
  EXPECT_EQ(capture.events()[0].text, "from bksvopen");
}

TEST(SecErrMapped, MappingsAreReportedAsDebugEvents) {
  NxEventCapture capture;
  EXPECT_EQ(NxSecMapErrorCodes(-313), ERR_NX_DISK_FULL);
  EXPECT_TRUE(capture.events().empty());

  capture.Listen(NxEVENT_DEBUG, NX_EVENT_TYPE_SEC_ERR_MAPPED);
  EXPECT_EQ(NxSecMapErrorCodes(-313), ERR_NX_DISK_FULL);
  // Of the three calls made after Listen only two change the code, so two events are expected. A
  // positive code is reported too: 313 becomes 2034.
  EXPECT_EQ(NxSecMapErrorCodes(-310), -310);  // unmapped: no report
  EXPECT_EQ(NxSecMapErrorCodes(313), WRN_NX_DISK_NEARLY_FULL);
  ASSERT_EQ(capture.events().size(), 2u);
  EXPECT_EQ(capture.events()[0].text, "NxSecMapErrorCodes mapped -313 to -2034\n");
  EXPECT_EQ(capture.events()[0].category, NxEVENT_DEBUG);
  EXPECT_EQ(capture.events()[0].type, 0x1000Bu);
  EXPECT_EQ(capture.events()[0].code, 0);
  EXPECT_EQ(capture.events()[1].text, "NxSecMapErrorCodes mapped 313 to 2034\n");
}

// A section that counts how often the table entered it.
class CountingSection : public NxCritSect {
 public:
  // The real locking is left to an inner section, which this object creates, owns and deletes, so
  // the table stays guarded while entries are counted.
  CountingSection() : NxCritSect("counting"), inner_(NxCritSect::MakeImplementation("inner")) {}
  ~CountingSection() override { delete inner_; }
  void Begin() override {
    inner_->Begin();
    // Counted after the inner section is entered, so the counter changes only while the lock is
    // held.
    ++entered;
  }
  void Exit() override { inner_->Exit(); }
  int entered = 0;

 private:
  NxCritSect* inner_;
};

TEST(VioTableSection, InstalledSectionGuardsTheTableUntilRemoved) {
  NxTempDir dir;
  CountingSection section;
  // The call returns the section installed before; null means there was none.
  EXPECT_EQ(vioSetCritSect(&section), nullptr);
  std::string path = dir.File("f");
  NxVioHandle h = vioOpen(path.c_str(), MODE_RW | MODE_CREATE);
  ASSERT_GE(h, 0);
  EXPECT_GT(section.entered, 0);
  // Passing null takes the section out and hands it back. It is a local of this test, so the table
  // must not keep using it after the test ends.
  EXPECT_EQ(vioSetCritSect(nullptr), &section);
  int before = section.entered;
  // The handle was opened under the installed section and is closed without it: handles stay valid
  // across the swap, and the count must not move.
  EXPECT_EQ(vioClose(h), 0);
  EXPECT_EQ(section.entered, before);  // the table's own section again
}

}  // namespace
