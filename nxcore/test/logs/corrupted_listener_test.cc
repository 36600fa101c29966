// The corrupted-record listener: running stamps, corrupted records logged
// once until repaired, the start-up scan that restores both after a
// reopen, and its subscription from the configuration.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "inc/internal/nxcorruptedlistener.h"
#include "inc/internal/nxeventlogreader.h"
#include "inc/internal/nxfilelog.h"
#include "inc/internal/nxsecerr.h"
#include "inc/nxconfig.h"
#include "inc/nxerror.h"
#include "nxcore/test/logs/log_test_util.h"
#include "storage/test/event_capture.h"

namespace {

// Every stamped entry of a log, oldest first: "<stamp>:<entity type>".
class ListEntries : public NxEventLogScanHandler {
 public:
  // The handler is bound to the log it will read, and the scan then calls the HandleLoggable
  // overload that matches each entry's kind. Entries arrive in scan order, so a forward scan fills
  // the list oldest first.
  explicit ListEntries(NxLogDestination* destination) : NxEventLogScanHandler(destination) {}
  // A repaired mark takes no stamp of its own. It is listed by the stamp of the entry it repairs,
  // and without the colon form, so the two cannot be confused in an expected list.
  int HandleLoggable(const NxRepairedRecordLoggable* r) override {
    entries.push_back("repaired " + std::to_string(r->repairedStamp));
    return 0;
  }
  int HandleLoggable(const NxCorruptedRecordLoggable* r) override { return Add(r); }
  int HandleLoggable(const NxCorruptedObjectRecordLoggable* r) override { return Add(r); }
  int HandleLoggable(const NxReorgLoggable* r) override { return Add(r); }
  int HandleLoggable(const NxRecoveryLoggable* r) override { return Add(r); }
  int HandleLoggable(const NxRestoreLoggable* r) override { return Add(r); }
  int HandleLoggable(const NxSystemInfoLoggable* r) override { return Add(r); }
  int HandleLoggable(const NxReplicationErrorLoggable* r) override { return Add(r); }
  int HandleLoggable(const NxAdministrationActionLoggable* r) override { return Add(r); }
  int HandleLoggable(const NxResourceFailureLoggable* r) override { return Add(r); }
  int HandleLoggable(const NxIndexActionLoggable* r) override { return Add(r); }
  std::vector<std::string> entries;

 private:
  // The stamp is decimal and the entity type hexadecimal, so a corrupted record with stamp 2
  // becomes "2:80000001". Ten decimal digits, the colon, eight hex digits and the final null need
  // 20 bytes, which fits the buffer.
  int Add(const NxStampedBinaryLoggable* r) {
    char text[32];
    std::snprintf(text, sizeof text, "%u:%x", r->GetStamp(), r->EntityType());
    entries.push_back(text);
    return 0;
  }
};

// Each test writes through the log from OpenLog, closes it and then reads the same "eventlog"
// under the db directory back through Entries. Both helpers must keep using the same name and
// directory.
class ListenerTest : public nxtest::LogTest {
 protected:
  // The directory has to exist before OpenLog runs. A failed assertion here keeps the test body
  // from starting.
  void SetUp() override { ASSERT_EQ(bksmkdir(Path("db").c_str()), 0); }

  // Opens the database's event log as the storage manager does.
  std::unique_ptr<NxFileLog> OpenLog() {
    auto log = std::make_unique<NxFileLog>(0);
    // Any code that is not negative passes, because the helper serves both the first open, which
    // creates the log, and the later reopens of an existing one.
    int rc = log->Open(S("eventlog"), S(Path("db")), 0, 0, NxBinaryLogFileReadWriteCreate);
    EXPECT_GE(rc, 0);
    EXPECT_EQ(log->SetUseTimestamps(), 0);
    return log;
  }

  // Reads through a second, read-only log object, so the result shows what was stored and not what
  // a listener holds in memory. The tests close the writing log before they call this.
  std::vector<std::string> Entries() {
    NxFileLog log(0);
    EXPECT_EQ(log.Open(S("eventlog"), S(Path("db")), 0, 0, NxBinaryLogFileReadOnly), 0);
    ListEntries list(&log);
    // PrepareScan comes before Scan. The handler was built on this log, so Scan needs no further
    // argument to find it.
    EXPECT_EQ(list.PrepareScan(), 0);
    EXPECT_EQ(log.Scan(NxLogScanForwardFromStart), 0);
    return list.entries;
  }
};

// Stamps run 1 for the log start, 2 for the first record, 3 for the other type, none for the
// repaired mark, 4 for the record reported again and 5 for the reorganisation.
TEST_F(ListenerTest, CorruptedRecordIsLoggedOnceUntilRepaired) {
  auto log = OpenLog();
  NxCorruptedRecordListener listener("sales");
  listener.SetLogDestination(log.get());
  NxCorruptedRecordEventInt first(nullptr, ERR_NX_CHECKSUM_ERROR, 40, 8, nullptr);
  NxCorruptedRecordEventInt again(nullptr, ERR_NX_CHECKSUM_ERROR, 40, 8, nullptr);
  // Same block as before but another record type. It is logged as a new entry, so a known record
  // is identified by block and type together.
  NxCorruptedRecordEventI otherType(nullptr, ERR_NX_CHECKSUM_ERROR, 40, 65280, nullptr);
  EXPECT_EQ(listener.WriteEntry(&first), 0);  // a log start, then the entry
  EXPECT_EQ(listener.WriteEntry(&again), 0);  // known: ignored
  EXPECT_EQ(listener.WriteEntry(&otherType), 0);
  // The stamp is written into the event's own record when the entry is logged. A record that still
  // has stamp 0 was therefore skipped, as the next line checks for the repeated one.
  EXPECT_EQ(first.GetRecord()->GetStamp(), 2u);
  EXPECT_EQ(again.GetRecord()->GetStamp(), 0u);
  // The mark names block 40, type 8, the stamp 2 under which the damage was logged, and action 1.
  // It removes the known record, which lets the same damage be logged again below.
  NxRecordRepairedEvent repaired(40, 8, 2, 1);
  EXPECT_EQ(listener.WriteEntry(&repaired), 0);
  EXPECT_FALSE(listener.GetKnownRecords().IsKnown(40, 8));
  NxCorruptedRecordEventInt third(nullptr, ERR_NX_CHECKSUM_ERROR, 40, 8, nullptr);
  EXPECT_EQ(listener.WriteEntry(&third), 0);
  EXPECT_EQ(third.GetRecord()->GetStamp(), 4u);
  // Block 99 was never reported, so there is nothing to repair. The call fails, writes no entry
  // and uses up no stamp, which the counter of 5 and the list at the end confirm.
  NxRecordRepairedEvent unknown(99, 8, 7, 1);
  EXPECT_EQ(listener.WriteEntry(&unknown), ERR_NX_RANGE);
  NxReorgActionEvent reorg(1);
  EXPECT_EQ(listener.WriteEntry(&reorg), 0);
  EXPECT_EQ(listener.GetStampCounter(), 5u);
  ASSERT_EQ(log->Close(), 0);
  EXPECT_EQ(Entries(), (std::vector<std::string>{"1:9", "2:80000001", "3:80000001",
                                                 "repaired 2", "4:80000001", "5:5"}));
}

TEST_F(ListenerTest, ReopenRestoresTheCounterAndTheKnownRecords) {
  {
    auto log = OpenLog();
    NxCorruptedRecordListener listener("sales");
    // An empty log is a valid start and leaves the counter at 0. The call also sets the log as the
    // destination: SetLogDestination is not called in this test, yet the entries below reach the
    // log.
    ASSERT_EQ(listener.InitializeFromLog(log.get(), 0), 0);
    EXPECT_EQ(listener.GetStampCounter(), 0u);
    NxRef ref;
    ref.oid.L = 5;
    NxCorruptedRecordEventO object(nullptr, ERR_NX_CHECKSUM_ERROR, 11, ref, nullptr);
    NxCorruptedRecordEventInt internal(nullptr, ERR_NX_CHECKSUM_ERROR, 12, 3, nullptr);
    NxCorruptedRecordEventInt repairedLater(nullptr, ERR_NX_CHECKSUM_ERROR, 13, 3, nullptr);
    NxTextMessageEvent text("checked", 0);
    ASSERT_EQ(listener.WriteEntry(&object), 0);         // 1 start, 2
    ASSERT_EQ(listener.WriteEntry(&internal), 0);       // 3
    ASSERT_EQ(listener.WriteEntry(&repairedLater), 0);  // 4
    // Stamp 4 is the one given to block 13 a few lines above. The mark itself takes no stamp, so
    // the text message after it gets 5.
    NxRecordRepairedEvent repaired(13, 3, 4, 1);
    ASSERT_EQ(listener.WriteEntry(&repaired), 0);
    ASSERT_EQ(listener.WriteEntry(&text), 0);  // 5
    ASSERT_EQ(log->Close(), 0);
  }
  auto log = OpenLog();
  NxCorruptedRecordListener listener("sales");
  ASSERT_EQ(listener.InitializeFromLog(log.get(), 0), 0);
  // The counter continues from the highest stamp in the log. Of the three corrupted records only
  // blocks 11 and 12 come back, since 13 has its repaired mark.
  EXPECT_EQ(listener.GetStampCounter(), 5u);
  EXPECT_EQ(listener.GetKnownRecords().GetCount(), 2u);
  EXPECT_TRUE(listener.GetKnownRecords().IsKnown(11, NX_RECORD_TYPE_OBJECT_RECORD));
  EXPECT_TRUE(listener.GetKnownRecords().IsKnown(12, 3));
  EXPECT_FALSE(listener.GetKnownRecords().IsKnown(13, 3));
  // Already known: not logged again; a new one gets n + 2 behind the new
  // log start n + 1.
  NxCorruptedRecordEventInt known(nullptr, ERR_NX_CHECKSUM_ERROR, 12, 3, nullptr);
  // Block 13 was repaired in the first session, so this damage counts as new although an older
  // entry for it is still in the log.
  NxCorruptedRecordEventInt fresh(nullptr, ERR_NX_CHECKSUM_ERROR, 13, 3, nullptr);
  ASSERT_EQ(listener.WriteEntry(&known), 0);
  ASSERT_EQ(listener.WriteEntry(&fresh), 0);
  EXPECT_EQ(known.GetRecord()->GetStamp(), 0u);
  // The restored counter was 5. The first entry of the new session is preceded by a log start with
  // stamp 6, so this record gets 7.
  EXPECT_EQ(fresh.GetRecord()->GetStamp(), 7u);
  ASSERT_EQ(log->Close(), 0);
  std::vector<std::string> entries = Entries();
  EXPECT_EQ(entries.back(), "7:80000001");
  EXPECT_EQ(entries[entries.size() - 2], "6:9");

  // With running-mode bits only the counter comes back.
  auto again = OpenLog();
  NxCorruptedRecordListener restricted("sales");
  // By now the log holds three records without a repaired mark: blocks 11, 12 and, again, 13. The
  // empty list below is thus due to the second argument and not to the log's content.
  ASSERT_EQ(restricted.InitializeFromLog(again.get(), 0x10), 0);
  EXPECT_EQ(restricted.GetStampCounter(), 7u);
  EXPECT_EQ(restricted.GetKnownRecords().GetCount(), 0u);
}

TEST_F(ListenerTest, FinishedReorganisationForgetsOlderCorruptedRecords) {
  {
    auto log = OpenLog();
    NxCorruptedRecordListener listener("sales");
    listener.SetLogDestination(log.get());
    NxCorruptedRecordEventInt old(nullptr, ERR_NX_CHECKSUM_ERROR, 12, 3, nullptr);
    NxReorgActionEvent finished(NX_REORG_FINISHED);
    // Writes the log start as 1 and the corrupted record as 2. The finished reorganisation follows
    // as 3, and its place behind the record is what makes the scan drop block 12.
    ASSERT_EQ(listener.WriteEntry(&old), 0);
    ASSERT_EQ(listener.WriteEntry(&finished), 0);
    ASSERT_EQ(log->Close(), 0);
  }
  auto log = OpenLog();
  NxCorruptedRecordListener listener("sales");
  ASSERT_EQ(listener.InitializeFromLog(log.get(), 0), 0);
  EXPECT_EQ(listener.GetKnownRecords().GetCount(), 0u);
  // Forgetting the record does not lower the counter: all three stamps stay used.
  EXPECT_EQ(listener.GetStampCounter(), 3u);
}

TEST_F(ListenerTest, DispatchedEventsReachTheLogThroughTheSubscription) {
  NxEventCapture capture;
  auto log = OpenLog();
  auto* listener = new NxCorruptedRecordListener("sales");  // the dispatcher's from now on
  // The destination is set before the listener is registered, so it is in place when the first
  // event is dispatched.
  listener->SetLogDestination(log.get());
  EXPECT_EQ(listener->EvalConfigAndRegister(nullptr, capture.dispatcher(), 2), 0);
  NxCorruptedRecordEventInt corrupted(nullptr, ERR_NX_CHECKSUM_ERROR, 1, 2, nullptr);
  NxIndexActionEvent index("index rebuilt", 0);
  NxResourceFailureEvent failure(-2034, -313, 0, 2, 4098, 0, 0);
  EXPECT_EQ(capture.dispatcher()->Dispatch(&corrupted), 0);
  EXPECT_EQ(capture.dispatcher()->Dispatch(&index), 0);
  EXPECT_EQ(capture.dispatcher()->Dispatch(&failure), 0);
  ASSERT_EQ(log->Close(), 0);
  // The types are hexadecimal: 10 is the index action and d the resource failure. The log start
  // still comes first, though no event was dispatched for it.
  EXPECT_EQ(Entries(), (std::vector<std::string>{"1:9", "2:80000001", "3:10", "4:d"}));
}

TEST_F(ListenerTest, SubscriptionFollowsTheDumpSettings) {
  NxEventCapture capture;
  {
    auto* listener = new NxCorruptedRecordListener("sales");
    NxConfig config;
    config.DeActivateConfigFlags(NxConfigScopeResolution);
    // A configuration without a dump setting leaves the listener unregistered. The dispatcher did
    // not take it over in that case, so the test must delete it itself.
    EXPECT_EQ(listener->EvalConfigAndRegister(&config, capture.dispatcher(), 0),
              WRN_NX_NOT_RESPONSIBLE);
    delete listener;  // never registered
  }
  EXPECT_EQ(capture.dispatcher()->TypeRequested(NxEVENT_ERROR, NX_EVENT_TYPE_CORRUPTED_BUFFER), 0);

  // A family's own setting, inherited by the families after it.
  auto* listener = new NxCorruptedRecordListener("sales");
  NxConfig config;
  config.DeActivateConfigFlags(NxConfigScopeResolution);
  // Each path ends with an empty string as its end mark. This one holds for all databases, while
  // the next one starts at "databases", "sales" and so matches the name given to the listener.
  const std::string object[] = {"eventListener", "eventLog", "events", "corruptedObjectRecord", ""};
  const std::string index[] = {"databases", "sales", "eventListener", "eventLog", "events",
                               "corruptedIndexRecord", ""};
  ASSERT_EQ(config.Set("dump", static_cast<unsigned short>(1), object), 0);
  ASSERT_EQ(config.Set("dump", static_cast<unsigned short>(0), index), 0);
  // The result 0 means the listener was registered, so it now belongs to the dispatcher and must
  // not be deleted here.
  EXPECT_EQ(listener->EvalConfigAndRegister(&config, capture.dispatcher(), 0), 0);
  NxEventMessageDispatcher* d = capture.dispatcher();
  // Corrupted buffers have no setting and stay unsubscribed, so the 1 set for object records does
  // not reach back to them. Internal records have none either but inherit that 1, and index
  // records follow their own 0.
  EXPECT_EQ(d->TypeRequested(NxEVENT_ERROR, NX_EVENT_TYPE_CORRUPTED_BUFFER), 0);
  EXPECT_EQ(d->TypeRequested(NxEVENT_ERROR, NX_EVENT_TYPE_CORRUPTED_OBJECT_RECORD), 1);
  EXPECT_EQ(d->TypeRequested(NxEVENT_ERROR, NX_EVENT_TYPE_CORRUPTED_INTERNAL_RECORD), 1);
  EXPECT_EQ(d->TypeRequested(NxEVENT_ERROR, NX_EVENT_TYPE_CORRUPTED_INDEX_RECORD), 0);
  EXPECT_EQ(d->TypeRequested(NxEVENT_INFORMATION, NX_EVENT_TYPE_RECORD_REPAIRED), 1);
  EXPECT_EQ(d->TypeRequested(NxEVENT_ERROR, NX_EVENT_TYPE_REPLICATION), 1);
  EXPECT_EQ(d->TypeRequested(NxEVENT_DEBUG, NX_EVENT_TYPE_RESOURCE_FAILURE), 1);
  EXPECT_EQ(d->TypeRequested(NxEVENT_ERROR, NX_EVENT_TYPE_INDEX_ACTION), 0);
}

}  // namespace
