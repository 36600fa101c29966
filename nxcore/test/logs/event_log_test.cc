// The database event log: the fourteen record kinds stored and read back,
// their print forms and tables, the database events with their texts and
// categories, the date formats, and reading the log into event lists.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "inc/internal/nxdbevent.h"
#include "inc/internal/nxeventlogreader.h"
#include "inc/internal/nxfilelog.h"
#include "inc/internal/nxsecerr.h"
#include "inc/nxerror.h"
#include "nxcore/test/logs/log_test_util.h"

namespace {

NxDateTime At(i16 year, i8 month, i8 day, i8 hour, i8 minute, i8 second) {
  return NxDateTime(year, month, day, hour, minute, second);
}

// The value that stands for "no time given".
constexpr NxDateTime kNoTime{0, 0, 0, 0, 0, 0};

// Returns a copy as std::string, because the NxString that owns the characters ends with this
// function.
std::string Print(const NxStampedBinaryLoggable& record) {
  NxString text;
  EXPECT_EQ(record.PrintToNxString(nullptr, text), 0);
  return text.StrGet();
}

// Gives each test a fresh, open log. RoundTrip checks one record at a time, and ReaderTest builds
// on the same log to store whole sequences.
class EventLogTest : public nxtest::LogTest {
 protected:
  void SetUp() override {
    // A new log reports SEC_WRN_LOG_CREATED and not 0, so this also proves that no log was left
    // over in the directory.
    ASSERT_EQ(log_.Open(S(Path("log")), 0, NxBinaryLogFileReadWriteCreate), SEC_WRN_LOG_CREATED);
    // With timestamps on, the entity headers carry the write time that RoundTrip expects to find.
    ASSERT_EQ(log_.SetUseTimestamps(), 0);
  }

  // Writes `in` into the log and reads it back into `out` of the same kind.
  template <class R>
  void RoundTrip(R& in, R& out) {
    // The record goes to the end of the log, then the position is moved to the end and one entity
    // back, which lands on the record just written. The assertions leave only this helper when
    // they fail; the calling test goes on.
    ASSERT_EQ(log_.Dump(&in), 0);
    ASSERT_EQ(log_.EndPos(), 0);
    ASSERT_EQ(log_.PreviousEntity(), 0);
    // The header is read before the record: its type tells which kind is stored, and Restore needs
    // an object of that same kind. Afterwards the position is behind the record, at an attached
    // entity if there is one.
    nx_log_entity_header_t header;
    ASSERT_EQ(log_.ReadEntityHeader(&header), 0);
    EXPECT_EQ(header.type, in.EntityType());
    EXPECT_TRUE(header.timeStamp.IsDaTime());
    ASSERT_EQ(log_.Restore(&out), 0);
  }

  NxFileLog log_{0};
};

// Each block uses its own pair of records, and all of them share one log. The blocks can follow
// each other freely because RoundTrip looks only at the newest record.
TEST_F(EventLogTest, EveryRecordKindReadsBackFieldForField) {
  const NxDateTime t1 = At(2019, 5, 27, 10, 20, 30), t2 = At(2020, 2, 29, 23, 59, 58);
  {
    NxRepairedRecordLoggable in(41, 3), out;
    RoundTrip(in, out);
    EXPECT_EQ(out.repairedStamp, 41u);
    EXPECT_EQ(out.action, 3);
  }
  {
    NxReorgLoggable in(NX_REINDEX_FINISHED), out;
    // The stamp is set by hand here because no listener is involved that would assign it.
    in.SetStamp(9);
    RoundTrip(in, out);
    EXPECT_EQ(out.GetStamp(), 9u);
    EXPECT_EQ(out.action, NX_REINDEX_FINISHED);
    EXPECT_TRUE(out.GetTimeStamp().IsDaTime());  // the write time
  }
  {
    NxRecoveryLoggable in(t1, t2), out;
    in.SetStamp(10);
    RoundTrip(in, out);
    EXPECT_EQ(out.stateTime, t1);
    EXPECT_EQ(out.recoveryTime, t2);
  }
  {
    NxRestoreLoggable in(t2), out;
    RoundTrip(in, out);
    EXPECT_EQ(out.restoreTime, t2);
  }
  {
    NxSystemInfoLoggable in, out;
    // SetData provides the version and system texts, which depend on the machine and so are
    // compared with the written record and not with fixed strings. The start time is set
    // afterwards so that the fixed value is the one stored.
    in.SetData();
    in.startTime = t1;
    in.SetStamp(11);
    RoundTrip(in, out);
    EXPECT_EQ(out.startTime, t1);
    EXPECT_STREQ(out.systemInfo.StrGet(), in.systemInfo.StrGet());
    EXPECT_STREQ(out.versionText.StrGet(), in.versionText.StrGet());
    // rfind with position 0 can match only at the start, so this is a prefix test. What follows
    // the prefix is left open.
    EXPECT_EQ(std::string(out.versionText.StrGet()).rfind("Karvelo Core 12.0.2.229.0", 0), 0u);
  }
  {
    NxReplicationErrorLoggable in, out;
    in.SetStamp(12);
    in.tid = 1;
    in.sid = 2;
    in.err = -2651;
    in.qos = 0x30;
    RoundTrip(in, out);
    EXPECT_EQ(out.GetStamp(), 12u);
    EXPECT_EQ(out.tid, 1u);
    EXPECT_EQ(out.sid, 2u);
    EXPECT_EQ(out.GetErrorCode(), -2651);
    EXPECT_EQ(out.qos, 0x30u);
  }
  {
    NxReplicationErrorLoggableV2 in, out;
    in.SetStamp(13);
    in.caller = "store";
    in.agentName = "replicatorAgent";
    in.replicaServer = "server";
    in.replicaBase = "copy";
    in.ignoreReason = 0x2000000;
    in.agentId = 4;
    in.replicaId = 5;
    in.replicaTid = 6;
    in.replicaSid = 7;
    in.replicaModification = t2;
    RoundTrip(in, out);
    // Comparing the print forms covers the fields set above in one step, from the agent and
    // replica data to the caller. The stamp is not part of that text.
    EXPECT_EQ(Print(out), Print(in));
    NxString caller;
    EXPECT_EQ(out.GetCaller(caller), 0);
    EXPECT_STREQ(caller.StrGet(), "store");
  }
  {
    NxReplicationErrorLoggableV2 in, out;  // every number 0, strings empty
    RoundTrip(in, out);
    EXPECT_EQ(Print(out), Print(in));
  }
  {
    // A code other than 0 is appended to the text behind an arrow, so the printed line proves both
    // fields at once.
    NxAdministrationActionLoggable in("backup", -2030), out;
    in.SetStamp(14);
    RoundTrip(in, out);
    EXPECT_EQ(Print(out), "Administration event: backup --> -2030");
  }
  {
    NxIndexActionLoggable in("index built", 0), out;
    RoundTrip(in, out);
    EXPECT_EQ(Print(out), "Index event: index built");
    EXPECT_EQ(out.GetEventGroup(), NX_LOG_GROUP_INDEX_ACTION);
  }
  {
    NxResourceFailureLoggable in(-2609, -350, 1, 10, 4101, 0, 2), out;
    RoundTrip(in, out);
    EXPECT_EQ(Print(out), Print(in));
  }
  {
    // The record gets 15 bytes of recognisable content, exactly the length of the text without its
    // final null. The search at the end of the test looks for part of it in the log file.
    MemFile data(64, 64);
    ASSERT_EQ(data.Put(reinterpret_cast<const u8*>("password=secret"), 0, 15), 15);
    NxCorruptedRecordLoggable in(ERR_NX_CHECKSUM_ERROR, 77, 8, &data), out;
    in.SetStamp(15);
    // Replaced by a fixed time so that the comparison after reading back does not depend on the
    // clock.
    in.detectionTime = t1;
    RoundTrip(in, out);
    EXPECT_EQ(out.GetErrorCode(), ERR_NX_CHECKSUM_ERROR);
    EXPECT_EQ(out.block, 77u);
    EXPECT_EQ(out.recordType, 8);
    EXPECT_EQ(out.detectionTime, t1);
    // The attached entity holds the identity of the damaged bytes only.
    nx_log_entity_header_t header;
    // Reads on from where RoundTrip stopped. PreviousEntity had stepped back over this attached
    // entity to the record that owns it, so the attachment is now the next thing in the log.
    ASSERT_EQ(log_.ReadEntityHeader(&header), 0);
    EXPECT_EQ(header.type, NX_LOG_ENTITY_CORRUPTED_DATA);
    EXPECT_EQ(header.length, 8u + 20);
  }
  {
    NxRef ref;
    ref.oid.B = 7;
    ref.oid.L = 1234;
    ref.D = 2;
    ref.clid = NxClassId(300, 1);
    NxCorruptedObjectRecordLoggable in(ERR_NX_CHECKSUM_ERROR, 5, NX_RECORD_TYPE_OBJECT_RECORD, ref,
                                       nullptr),
        out;
    RoundTrip(in, out);
    EXPECT_TRUE(out.ref == ref);
    // The class number is checked separately, so the test does not rely on the comparison operator
    // covering the class id.
    EXPECT_EQ(out.ref.clid.classNumber, 300);
    EXPECT_EQ(out.recordType, NX_RECORD_TYPE_OBJECT_RECORD);
  }
  // The log is closed first so that everything written is in the file before its raw bytes are
  // searched.
  ASSERT_EQ(log_.Close(), 0);
  // The search runs over the whole file and not just the one record, so the content of a damaged
  // record must not turn up anywhere in it.
  EXPECT_EQ(ReadWholeFile(Path("log/f0000000.nxd")).find("secret"), std::string::npos);
}

TEST_F(EventLogTest, OlderFormsReadBackWithoutStampOrCode) {
  // The older forms are only read: write their stored fields by hand.
  NxReplicationErrorLoggableV0 v0, back0;
  v0.tid = 3;
  v0.err = -1;
  NxAdministrationActionLoggableV0 a0, backA;
  RoundTrip(v0, back0);
  // This form stores no stamp, so reading it leaves 0, the value that also marks a record not yet
  // logged.
  EXPECT_EQ(back0.GetStamp(), 0u);
  EXPECT_EQ(back0.tid, 3u);
  EXPECT_EQ(back0.GetErrorCode(), -1);
  RoundTrip(a0, backA);
  // An administration action of the older form has no code to read, and it reports 0, which means
  // no error.
  EXPECT_EQ(backA.GetErrorCode(), 0);
}

// The records are printed straight from memory with fixed times, so exact texts can be compared
// without a log or a clock.
TEST(EventLogRecords, PrintForms) {
  const NxDateTime t1 = At(2019, 5, 27, 10, 20, 30), t2 = At(2020, 1, 2, 3, 4, 5);
  NxReorgLoggable reorg(10);
  EXPECT_EQ(Print(reorg), "Database administration: convert succeeded, starting defragment ...");
  // The action texts run from 1 to 28. The values 0 and 29 lie just outside and must give
  // "unknown" instead of reading beyond the texts; 1 and 28 below check the two ends.
  EXPECT_EQ(Print(NxReorgLoggable(0)), "Database administration: unknown");
  EXPECT_EQ(Print(NxReorgLoggable(29)), "Database administration: unknown");
  EXPECT_STREQ(NxReorgLoggable(28).GetActionText(), "recoding finished");
  EXPECT_STREQ(NxReorgLoggable(1).GetActionText(), "reorg started");
  EXPECT_EQ(Print(NxRecoveryLoggable(t1, t2)),
            "Recovery performed at 2020-01-02T03:04:05 for 2019-05-27T10:20:30");
  EXPECT_EQ(Print(NxRestoreLoggable(t1)), "Restore performed at 2019-05-27T10:20:30");
  NxSystemInfoLoggable info;
  info.startTime = t2;
  EXPECT_EQ(Print(info), "Event log started at 2020-01-02T03:04:05");
  NxReplicationErrorLoggable error;
  error.tid = 1;
  error.sid = 2;
  error.err = -3;
  // The value 255 is printed as ff: this form writes it in hexadecimal without a prefix, while the
  // later form below writes 0x in front, as in 0x10 for the reason 16.
  error.qos = 255;
  EXPECT_EQ(Print(error), "Replication Error! tid: 1 sid: 2 err: -3 qos: ff");
  NxReplicationErrorLoggableV2 v2;
  v2.tid = 1;
  v2.agentName = "a";
  v2.caller = "c";
  v2.replicaServer = "s";
  v2.replicaBase = "b";
  v2.replicaModification = t1;
  v2.ignoreReason = 16;
  EXPECT_EQ(Print(v2),
            "Replication Information tid: 1 sid: 0 err: 0 ignreason: 0x10 qos: 0x0 agentId: 0 "
            "agentName: a replicaId: 0 replicaServer: s replicaBase: b replicaTid: 0 replicaSid: 0 "
            "replicaModification: 2019-05-27T10:20:30 caller: c");
  EXPECT_EQ(Print(NxIndexActionLoggable("built", 0)), "Index event: built");
  // The arrow and the code appear only for a code other than 0, as the line before this one shows.
  EXPECT_EQ(Print(NxIndexActionLoggable("failed", -2020)), "Index event: failed --> -2020");
  // Type 3 is printed by its name, "dictionary stub", and the stamp and detection time follow. The
  // code -2611 is not part of the text but is returned by GetErrorCode, as checked further down.
  NxCorruptedRecordLoggable corrupted(-2611, 12, 3, nullptr);
  corrupted.SetStamp(4);
  corrupted.detectionTime = t1;
  EXPECT_EQ(Print(corrupted),
            "corrupted record; blk: 12 type: dictionary stub stamp: 4 time: 2019-05-27T10:20:30");
  NxCorruptedObjectRecordLoggable buffer(-2611, 12, NX_RECORD_TYPE_OBJECT_BUFFER, NxRef(), nullptr);
  buffer.detectionTime = t1;
  // Only the beginning is compared, which leaves the text of the reference open. The record was
  // never logged, so its stamp prints as 0.
  EXPECT_EQ(Print(buffer).rfind("corrupted object buffer; blk: 12 stamp 0 ref: ", 0), 0u);
  // Same class as the buffer above. The record type alone decides between "object buffer" and
  // "object record" in the text.
  NxCorruptedObjectRecordLoggable record(-2611, 12, NX_RECORD_TYPE_OBJECT_RECORD, NxRef(), nullptr);
  EXPECT_EQ(Print(record).rfind("corrupted object record; blk: 12", 0), 0u);

  struct {
    u32 type, group;
    int code;
  } groups[] = {
      {reorg.EntityType(), 2, 0},          {info.EntityType(), 1, 0},
      {error.EntityType(), 4, -3},         {corrupted.EntityType(), 8, -2611},
      {NX_LOG_ENTITY_RECOVERY, 2, 0},
  };
  // The groups are single bits (1, 2, 4 and 8), so that a reader can select several with one mask.
  // Renumbering them would change what existing masks select.
  EXPECT_EQ(reorg.GetEventGroup(), groups[0].group);
  EXPECT_EQ(info.GetEventGroup(), groups[1].group);
  EXPECT_EQ(error.GetEventGroup(), groups[2].group);
  EXPECT_EQ(error.GetErrorCode(), groups[2].code);
  EXPECT_EQ(corrupted.GetEventGroup(), groups[3].group);
  EXPECT_EQ(corrupted.GetErrorCode(), groups[3].code);
  EXPECT_EQ(NxRecoveryLoggable().GetEventGroup(), groups[4].group);
}

// The rows sit on the edges of the number ranges. Low types end at 10, index nodes take 65280 to
// 65284, and the two object types are the last values an unsigned short can hold, so 11, 65279,
// 65285 and 65533 must all be unknown.
TEST(EventLogRecords, RecordTypeNames) {
  struct {
    unsigned short id;
    const char* name;
  } rows[] = {{0, "rootblock"},           {1, "basedir"},
              {5, "class id mapping table"}, {10, "auto value"},
              {11, "unknown"},            {65279, "unknown"},
              {65280, "index node"},      {65284, "unknown index node"},
              {65285, "unknown"},         {65533, "unknown"},
              {65534, "object buffer"},   {65535, "object record"}};
  // The id is added to the message so that a failing row can be told from the others.
  for (const auto& r : rows) EXPECT_STREQ(GetRecordTypeFromId(r.id), r.name) << r.id;
}

// The table holds pointers to the events declared before it, so the events must stay alive until
// the loop and the checks after it are done.
TEST(DatabaseEvents, TextsAndCategories) {
  NxRef ref;
  ref.oid.B = 33;
  struct Case {
    const NxEvent* event;
    int code;
    unsigned category, type;
    const char* text;  // null: checked below
  };
  NxCorruptedRecordEventInt internal(nullptr, -2611, 17, 1, nullptr);
  NxCorruptedRecordEventI index(nullptr, -2611, 18, 65282, nullptr);
  NxCorruptedBufferEvent bufferEvent(nullptr, -2611, ref, nullptr);
  NxCorruptedRecordEventO recordEvent(nullptr, -2611, 19, ref, nullptr);
  // The stamp is printed in hexadecimal: 0x2A appears as "stamp 2a" in the table below. Type 1
  // appears by its name.
  NxRecordRepairedEvent repaired(17, 1, 0x2A, 3);
  NxReorgActionEvent reorg(2);
  NxRecoveryActionEvent recovery(At(2019, 5, 27, 10, 20, 30));
  NxRestoreActionEvent restore;
  NxIndexActionEvent indexInfo("index ok", 0);
  // An error code turns the category from 4 into 2, but GetCode of the event still returns 0. The
  // code is kept in the loggable record, which the last line of this test checks.
  NxIndexActionEvent indexWarning("index damaged", -5105);
  NxTextMessageEvent text("a text", 0);
  NxResourceFailureEvent failure(-2034, -313, 0, 2, 4098, 0, 0);
  // A text is null where it contains a reference or the current time; those events are checked by
  // parts after the loop.
  const Case cases[] = {
      {&internal, -2611, 1, 0x10006, "Corrupted record blk: 17 basedir"},
      {&index, -2611, 1, 0x10007, "Corrupted record blk: 18 index dictionary"},
      {&bufferEvent, -2611, 1, 0x10000, nullptr},
      {&recordEvent, -2611, 1, 0x10005, nullptr},
      {&repaired, 0, 4, 0x10003, "Record repaired blk: 17 type: basedir, stamp 2a, action 3"},
      {&reorg, 0, 4, 0x10004, "reorg finished"},
      {&recovery, 0, 4, 0x1000C, nullptr},
      {&restore, 0, 4, 0x1000D, nullptr},
      {&indexInfo, 0, 4, 0x10013, "index ok"},
      {&indexWarning, 0, 2, 0x10013, "index damaged"},
      {&text, 0, 4, 0x10011, "a text"},
      {&failure, 0, 1, 0x10012, "Resource failure -2034 (-313) when grow by writing"},
  };
  // The type is added to the failure messages because it identifies the event in most rows; the
  // two index actions share one type and differ in their category.
  for (const Case& c : cases) {
    EXPECT_EQ(c.event->GetCode(), c.code) << c.event->GetType();
    EXPECT_EQ(c.event->GetCategory(), c.category) << c.event->GetType();
    EXPECT_EQ(c.event->GetType(), c.type);
    if (c.text != nullptr) {
      EXPECT_STREQ(c.event->GetMessageText(), c.text);
    }
  }
  // This event is given no block number. The 33 in its text comes from the B part of the
  // reference, unlike the record event, whose block 19 is passed separately.
  EXPECT_EQ(std::string(bufferEvent.GetMessageText()).rfind("Corrupted object buffer blk: 33 ", 0),
            0u);
  EXPECT_EQ(bufferEvent.GetRecord()->recordType, NX_RECORD_TYPE_OBJECT_BUFFER);
  EXPECT_EQ(std::string(recordEvent.GetMessageText()).rfind("Corrupted object record blk: 19 ", 0),
            0u);
  EXPECT_EQ(recordEvent.GetRecord()->recordType, NX_RECORD_TYPE_OBJECT_RECORD);
  EXPECT_EQ(std::string(recovery.GetMessageText()).rfind("Recovery performed at ", 0), 0u);
  // The time of the recovery itself comes from the clock and stands before this part, so the fixed
  // state time is searched for anywhere in the text.
  EXPECT_NE(std::string(recovery.GetMessageText()).find(" for 2019-05-27T10:20:30"),
            std::string::npos);
  EXPECT_EQ(std::string(restore.GetMessageText()).rfind("Restore performed at ", 0), 0u);
  EXPECT_EQ(indexWarning.GetLoggable()->GetErrorCode(), -5105);
}

// The category depends only on the error code here: -2651 gives 1, and 0 gives 4 even when the
// event was ignored. The ignore reason decides the wording.
TEST(DatabaseEvents, ReplicationTexts) {
  struct {
    int err;
    unsigned ignoreReason;
    unsigned category;
    const char* text;
  } cases[] = {
      {0, 0, 4, "store of agent 3. (tid=10,sid=11,server=srv)\n"},
      {-2651, 0, 1, "store of agent 3. (tid=10,sid=11,server=srv)\n"},
      {0, 0x2000000, 4,
       "store of agent 3 ignored. (qos=0x5,tid=10,sid=11,server=srv) Agent permanently disabled.\n"},
      {0, 0x1000000, 4,
       "store of agent 3 ignored. (qos=0x5,tid=10,sid=11,server=srv) Agent temporarily disabled.\n"},
      {0, 0x10, 4, "store of agent 3 ignored. (qos=0x5,tid=10,sid=11,server=srv)"},
  };
  for (const auto& c : cases) {
    // The texts show where the arguments go: 3 is the agent, 10 and 11 are tid and sid, and 5 is
    // the qos, which appears only in the "ignored" form. A reason without a sentence of its own,
    // such as 0x10, ends the text without a line break.
    NxReplicationEvent event("store", "agent", 3, 10, 11, c.err, c.ignoreReason, "srv", "copy", 5,
                             1, "scenario", 0, 0, 0, kNoTime);
    EXPECT_EQ(event.GetCode(), c.err);
    EXPECT_EQ(event.GetCategory(), c.category);
    EXPECT_EQ(event.GetType(), 0x1000Eu);
    EXPECT_STREQ(event.GetMessageText(), c.text);
  }
}

TEST(DatabaseEvents, FormatStrings) {
  NxTypeMgr types(NxRECENT_TMGR_VERSION);
  struct {
    char id;
    const char* format;
  } rows[] = {{12, "%Y-%m-%d"},          {13, "%H:%M:%S"}, {19, "%Y-%m-%dT%H:%M:%S"},
              {40, "%Y-%m-%dT%H:%M:%S.%N"}, {22, "%Y-%m-%d"}, {23, "%H:%M:%S"},
              {24, "%Y-%m-%dT%H:%M:%S"}};
  std::vector<const char*> saved;
  // ExchangeFormat puts in the new format and returns the one it replaces. Passing null therefore
  // reads the old format and clears it, and the pointers are kept so they can be put back.
  for (const auto& r : rows) saved.push_back(types.ExchangeFormat(r.id, nullptr));
  EXPECT_EQ(NxSetFormatStrings(&types, NxString()), 0);
  // Reading the result this way clears the formats again, which is why the last loop has to run
  // after this one. Each saved pointer is matched to its id by position in the rows.
  for (const auto& r : rows) EXPECT_STREQ(types.ExchangeFormat(r.id, nullptr), r.format);
  for (size_t i = 0; i < saved.size(); ++i) (void)types.ExchangeFormat(rows[i].id, saved[i]);
}

// ---------------------------------------------------------------------------
// Reading the log.

class ReaderTest : public EventLogTest {
 protected:
  // Writes one stamped record per entry: a log start for 'S', a reorg for
  // 'R' (group 2), a replication error for 'E' (group 4), a corrupted
  // record for 'C' (group 8, with identity attached); stamps 1, 2, ...
  void WriteEntries(const std::string& kinds) {
    // Every character raises the stamp, even 'P', whose record carries none. The stamp of an entry
    // is thus its position in the string, counted from 1.
    u32 stamp = 0;
    for (char k : kinds) {
      ++stamp;
      // Only 'C' attaches these three bytes; for the other kinds they are not used.
      MemFile data(16, 16);
      (void)data.Put(reinterpret_cast<const u8*>("abc"), 0, 3);
      if (k == 'S') {
        NxSystemInfoLoggable r;
        r.SetStamp(stamp);
        ASSERT_EQ(log_.Dump(&r), 0);
      } else if (k == 'R') {
        NxReorgLoggable r(1);
        r.SetStamp(stamp);
        ASSERT_EQ(log_.Dump(&r), 0);
      } else if (k == 'E') {
        NxReplicationErrorLoggable r;
        r.SetStamp(stamp);
        ASSERT_EQ(log_.Dump(&r), 0);
      } else if (k == 'C') {
        // The stamp also serves as the block number, so several corrupted records in one string
        // get different blocks.
        NxCorruptedRecordLoggable r(-2611, stamp, 2, &data);
        r.SetStamp(stamp);
        ASSERT_EQ(log_.Dump(&r), 0);
      } else if (k == 'P') {
        // Marks the entry directly before it as repaired: in "SCP" the mark is third, so it names
        // stamp 3 - 1 = 2, the corrupted record.
        NxRepairedRecordLoggable r(stamp - 1, 1);
        ASSERT_EQ(log_.Dump(&r), 0);
      }
    }
  }

  // The ids are the entity types of the collected records, in list order. The highest stamp and
  // the scan's result are kept beside them because they count even when nothing is collected.
  struct Read {
    std::vector<std::string> texts;
    std::vector<u32> ids;
    unsigned highest = 0;
    int rc = 0;
  };

  // Reads as the storage manager does: forwards for from-stamp 1, else
  // backwards from the end and reversed.
  Read ReadLog(unsigned fromStamp, unsigned mask, NxDateTime start = kNoTime) {
    Read out;
    NxDatabaseEventList list;
    const NxDateTime noEnd = kNoTime;
    {
      // The reader appends events to the list and raises out.highest, which it gets by reference.
      // The list is declared outside this block because it is still needed once the reader is
      // gone.
      NxEventLogReader reader(&log_, nullptr, fromStamp, start, noEnd, mask, 0, out.highest,
                              &list);
      EXPECT_EQ(reader.PrepareScan(), 0);
      // The direction follows the from-stamp. A backward scan lets the reader stop as soon as it
      // has gone far enough, without going through the older part of the log.
      out.rc = log_.Scan(fromStamp == 1 ? NxLogScanForwardFromStart : NxLogScanBackwardFromEnd);
    }
    // A backward scan collects the newest entry first. Reversing from index 0 puts the list into
    // the same oldest-first order as a forward read.
    if (fromStamp != 1) list.Reverse(0);
    for (unsigned i = 0; i < list.GetCount(); ++i) {
      NxDatabaseEvent* e = nullptr;
      EXPECT_EQ(list.Get(i, e), 0);
      // Texts and ids are copied out because the list ends with this function.
      out.texts.push_back(e->GetErrorText().StrGet());
      out.ids.push_back(e->GetEventId());
    }
    return out;
  }
};

TEST_F(ReaderTest, FromStampOneReadsTheWholeLogForwards) {
  WriteEntries("SRECRE");
  Read r = ReadLog(1, 0xFF);
  EXPECT_EQ(r.rc, 0);
  // One id for each letter of "SRECRE": 9 for the log start, 5 for a reorganisation, 12 for a
  // replication error and 0x80000001 for a corrupted record.
  EXPECT_EQ(r.ids, (std::vector<u32>{9, 5, 12, 0x80000001u, 5, 12}));
  EXPECT_EQ(r.highest, 6u);
}

TEST_F(ReaderTest, BackwardsStopsBelowTheFromStampWithoutCollectingIt) {
  WriteEntries("SRECRERECR");
  Read r = ReadLog(7, 0xFF);
  EXPECT_EQ(r.rc, 0);  // -2772 ends the scan as its regular end
  // Entries 7 to 10 of the string are R, E, C and R. Entry 6 ends the scan and must not appear,
  // though the reader has to look at it to know that it has gone too far.
  EXPECT_EQ(r.ids, (std::vector<u32>{5, 12, 0x80000001u, 5}));
  EXPECT_EQ(r.highest, 10u);
}

TEST_F(ReaderTest, GroupMaskSelectsAndMaskZeroStillRaisesTheHighestStamp) {
  WriteEntries("SRECRE");
  // With no group selected the read only finds out the highest stamp: six entries are passed and
  // none is collected.
  Read none = ReadLog(1, 0);
  EXPECT_TRUE(none.ids.empty());
  EXPECT_EQ(none.highest, 6u);
  Read replication = ReadLog(1, NX_LOG_GROUP_REPLICATION);
  EXPECT_EQ(replication.ids, (std::vector<u32>{12, 12}));
  // Two groups joined in one mask. The reorganisations and replication errors are left out, and
  // the two selected entries keep their log order.
  Read corrupted = ReadLog(1, NX_LOG_GROUP_CORRUPTED_RECORD | NX_LOG_GROUP_SYSTEM_INFO);
  EXPECT_EQ(corrupted.ids, (std::vector<u32>{9, 0x80000001u}));
}

TEST_F(ReaderTest, NewestLogStartEndsAReadFromTheTop) {
  WriteEntries("SRESRE");
  // The from-stamp is the largest possible value, so every entry lies below it, yet the read does
  // not stop at once. It goes back to the newest log start, stamp 4, and includes it: the last
  // three of the six entries.
  Read r = ReadLog(0xFFFFFFFFu, 0xFF);
  EXPECT_EQ(r.ids, (std::vector<u32>{9, 5, 12}));
}

TEST_F(ReaderTest, RepairedMarksAndStartTime) {
  WriteEntries("SCP");
  Read r = ReadLog(1, 0xFF);
  // The mark is reported with the stamp of the entry it repairs, not one of its own.
  EXPECT_EQ(r.texts.back(), "repaired; stamp: 2");
  // The mask selects only corrupted records, so both the log start and the repaired mark drop out.
  // The corrupted record is still listed although it has been repaired.
  Read withoutAdministration = ReadLog(1, NX_LOG_GROUP_CORRUPTED_RECORD);
  EXPECT_EQ(withoutAdministration.ids, (std::vector<u32>{0x80000001u}));
  // A start time makes the reader wait, and nothing ends the wait.
  Read waiting = ReadLog(1, 0xFF, At(2019, 5, 27, 10, 20, 30));
  EXPECT_TRUE(waiting.ids.empty());
  // The stamps are followed even while the reader waits. The highest is 2 and not 3, because the
  // repaired mark has no stamp.
  EXPECT_EQ(waiting.highest, 2u);
}

// A browser whose trace lines the test keeps.
class TracingBrowser : public NxEventLogBrowser {
 public:
  // The end time handed to the base class must exist before this object's own members are built.
  // It is a static member for that reason.
  TracingBrowser(NxLogDestination* destination, const NxDateTime& from)
      : NxEventLogBrowser(destination, nullptr, from, noEnd, 0, 0) {}
  std::vector<std::string> lines;
  static inline const NxDateTime noEnd{0, 0, 0, 0, 0, 0};

 protected:
  // Takes the place of the browser's output: each line is kept in the order it was produced, and 0
  // lets the scan go on.
  int Trace(const NxString& line, int code) override {
    EXPECT_EQ(code, 0);
    lines.push_back(line.StrGet());
    return 0;
  }
};

TEST_F(ReaderTest, BrowserPrintsFromTheLogStartItWasAskedFor) {
  const NxDateTime first = At(2019, 5, 27, 10, 20, 30), second = At(2020, 1, 2, 3, 4, 5);
  NxSystemInfoLoggable start1, start2;
  // The start time, version and system text are set by hand instead of through SetData, so that
  // the printed lines are the same on each machine.
  start1.startTime = first;
  start1.versionText = "v";
  start1.systemInfo = "i";
  start1.SetStamp(1);
  start2.startTime = second;
  start2.versionText = "v";
  start2.systemInfo = "i";
  start2.SetStamp(3);
  NxReorgLoggable reorg(1), reindex(4);
  reorg.SetStamp(2);
  // The stamps follow the order in which the records are dumped below, not the order of their
  // declaration: start, reorganisation, start, reindex.
  reindex.SetStamp(4);
  ASSERT_EQ(log_.Dump(&start1), 0);
  ASSERT_EQ(log_.Dump(&reorg), 0);
  ASSERT_EQ(log_.Dump(&start2), 0);
  ASSERT_EQ(log_.Dump(&reindex), 0);

  // Each call builds a new browser and scans from the beginning, so one start time cannot
  // influence the result of the next.
  auto browse = [&](const NxDateTime& from) {
    TracingBrowser browser(&log_, from);
    EXPECT_EQ(browser.PrepareScan(), 0);
    EXPECT_EQ(log_.Scan(NxLogScanForwardFromStart), 0);
    std::vector<std::string> lines;
    // The line is a copy, so shortening it leaves the browser's own list as it was.
    for (std::string line : browser.lines) {
      // The write time is the clock's: keep the prefix's shape only.
      size_t at = line.find("]@");
      // The 19 characters are one date and time such as 2020-01-02T03:04:05, and the offset of 2
      // skips the "]@" itself. "[1]@2020-01-02T03:04:05 Event" becomes "[1]@T Event", while lines
      // without the prefix stay whole.
      if (at != std::string::npos) line.replace(at + 2, 19, "T");
      lines.push_back(line);
    }
    return lines;
  };
  // Without a start time everything is printed. A log start takes three lines, of which only the
  // first has the stamp and time in front.
  EXPECT_EQ(browse(kNoTime),
            (std::vector<std::string>{"[1]@T Event log started at 2019-05-27T10:20:30",
                                      "Karvelo version: v", "System info: i",
                                      "[2]@T Database administration: reorg started",
                                      "[3]@T Event log started at 2020-01-02T03:04:05",
                                      "Karvelo version: v", "System info: i",
                                      "[4]@T Database administration: reindex started"}));
  // The log start with this very time opens the output, so stamps 1 and 2 are passed over and
  // everything from stamp 3 on is printed.
  EXPECT_EQ(browse(second),
            (std::vector<std::string>{"[3]@T Event log started at 2020-01-02T03:04:05",
                                      "Karvelo version: v", "System info: i",
                                      "[4]@T Database administration: reindex started"}));
  // The year 2000 lies before both log starts, yet nothing is printed: the time must match that of
  // a log start and is not a lower limit.
  EXPECT_TRUE(browse(At(2000, 1, 1, 0, 0, 0)).empty());
}

TEST(DatabaseEventList, ReverseFromAnIndex) {
  NxDatabaseEventList list;
  for (int i = 0; i < 5; ++i) list.Append(new NxDatabaseEvent(std::to_string(i).c_str(), nullptr));
  // Only the entries from index 2 on are turned round: 2, 3, 4 become 4, 3, 2, and 0 and 1 keep
  // their places.
  list.Reverse(2);
  std::string order;
  for (unsigned i = 0; i < list.GetCount(); ++i) {
    NxDatabaseEvent* e = nullptr;
    ASSERT_EQ(list.Get(i, e), 0);
    order += e->GetErrorText().StrGet();
    // An event made from a text alone, with no record behind it, has the id 0 and a null
    // timestamp.
    EXPECT_EQ(e->GetEventId(), 0u);
    EXPECT_TRUE(e->GetTimestamp().IsNullValue());
  }
  EXPECT_EQ(order, "01432");
  NxDatabaseEvent* missing = nullptr;
  // Five entries have the indexes 0 to 4, so 5 is the first one out of range.
  EXPECT_EQ(list.Get(5, missing), ERR_NX_RANGE);
  list.Reverse(7);  // beyond the end: nothing moves
  list.Clear();
  EXPECT_EQ(list.GetCount(), 0u);
}

}  // namespace
