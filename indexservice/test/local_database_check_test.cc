// The database check of a local database over the real index plug-in: a
// sound database passes; damage planted in it (a flipped data byte, a
// torn record, a record without class, a record of an object missing from
// the extent of all objects, a second record of an object whose extent
// entry names the first, a reference to an unknown class) is each reported with its letters, its
// report lines, its events and the verdict that names the run to mend
// it; and a check changes none of the database's files. The options pick
// the phases; the object levels are cumulative.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "inc/internal/nxdbevent.h"
#include "inc/internal/nxsecevent.h"
#include "inc/internal/nxziro.h"
#include "inc/nxerror.h"
#include "inc/nxevent.h"
#include "inc/nxexcept.h"
#include "inc/nxmetatype.h"
#include "inc/nxnote.h"
#include "inc/nxparamset.h"
#include "inc/nxrecordheader.h"
#include "inc/nxtransres.h"
#include "inc/tools/memfile.h"
#include "indexservice/test/indexed_items.h"
#include "indexservice/test/local_objects_child.h"
#include "indexservice/test/raw_records.h"
#include "nxcore/inc/nxlocaladmin.h"
#include "nxcore/inc/nxrepswitch.h"
#include "nxcore/inc/nxrootblock.h"

namespace local_crash {
namespace {

using example::Item;

std::vector<NxMetaType*> NumberIndexed() { return DescriptionsIndexedBy({"number"}); }

void AppendLine(const std::string& path, const std::string& line) {
  std::ofstream(path, std::ios::app) << line << '\n';
}

// The base's receiver during a check: every traced text, one a line. With
// stop it asks every walk to stop at its first progress report.
class TraceFile : public NxExcept {
 public:
  TraceFile(std::string path, bool stop) : NxExcept(nullptr), path_(std::move(path)), stop_(stop) {}
  int ActionStarting() override { return 0; }
  int ActionPending(short percent) override { return stop_ && percent < 100 ? 1 : 0; }
  int ActionTerminated() override { return 0; }
  int Watch(const NxTransaction*, NxObjectNote*, NxWatchSpec*, NxPersClassBuffer*) override { return 0; }
  int Information(NxInformation& info) override {
    AppendLine(path_, std::string(info.message.StrGet() != nullptr ? info.message.StrGet() : "") + " [" +
                          std::to_string(info.code) + "]");
    return 0;
  }
  int Broadcast(NxDBBroadcast&) override { return 0; }

 private:
  std::string path_;
  bool stop_;
};

// What the check sent to the listeners, one a line: "text <code> <text>",
// "record <code> <block> <L>", "buffer <code> <L>" and
// "internal <code> <block> <slot>".
class EventFile : public NxEventListener {
 public:
  explicit EventFile(std::string path) : path_(std::move(path)) {}
  void Notify(const NxEvent* event) override {
    if (auto* message = dynamic_cast<const NxTextMessageEvent*>(event)) {
      AppendLine(path_, "text " + std::to_string(message->GetLoggable()->GetErrorCode()) + " " +
                            (event->GetMessageText() != nullptr ? event->GetMessageText() : ""));
    } else if (auto* buffer = dynamic_cast<const NxCorruptedBufferEvent*>(event)) {
      AppendLine(path_, "buffer " + std::to_string(buffer->GetRecord()->code) + " " +
                            std::to_string(buffer->GetRecord()->ref.oid.L));
    } else if (auto* internal = dynamic_cast<const NxCorruptedRecordEventInt*>(event)) {
      AppendLine(path_, "internal " + std::to_string(internal->GetRecord()->code) + " " +
                            std::to_string(internal->GetRecord()->block) + " " +
                            std::to_string(internal->GetRecord()->recordType));
    } else if (auto* record = dynamic_cast<const NxCorruptedRecordEventO*>(event)) {
      AppendLine(path_, "record " + std::to_string(record->GetRecord()->code) + " " +
                            std::to_string(record->GetRecord()->block) + " " +
                            std::to_string(record->GetRecord()->ref.oid.L));
    }
  }

 private:
  std::string path_;
};

// The objects of the fixture's transaction: three items and the link to
// the first.
struct Objects {
  NxRef refs[kObjectsPerTxn];
};

// The database's data and index files past their storage headers, which
// every open and close stamps.
std::map<std::string, std::string> Files(const std::string& folder) {
  constexpr size_t kStorageHeader = 512;
  std::map<std::string, std::string> files;
  const std::string base = folder + "/" + kDatabaseName;
  for (const std::string& path : {base + "/objects.dat", base + "/objects.idx", base}) {
    if (!std::filesystem::is_regular_file(path)) continue;
    const std::string bytes = ReadWholeFile(path);
    files[path] = bytes.size() > kStorageHeader ? bytes.substr(kStorageHeader) : "";
  }
  return files;
}

// The files that differ, each with the first offset where it does.
std::string Differences(const std::map<std::string, std::string>& a, const std::map<std::string, std::string>& b) {
  std::string out;
  for (const auto& [path, bytes] : a) {
    auto other = b.find(path);
    if (other == b.end()) {
      out += path + " gone; ";
      continue;
    }
    if (other->second == bytes) continue;
    size_t at = 0;
    while (at < bytes.size() && at < other->second.size() && bytes[at] == other->second[at]) ++at;
    out += path + " at " + std::to_string(at) + "; ";
  }
  for (const auto& [path, bytes] : b) {
    if (a.count(path) == 0) out += path + " new; ";
  }
  return out;
}

class LocalDatabaseCheck : public LocalSessionTest {
 protected:
  // `oneFile`: the database is one file that holds its indexes too.
  explicit LocalDatabaseCheck(bool oneFile = false)
      : LocalSessionTest(Schema{&example::SchemaName(), &NumberIndexed, false, true, oneFile}, &RegisterFactoryTab) {}

  void SetUp() override {
    LocalSessionTest::SetUp();
    checkConfig_ = Config("", "adminLogFile=" + dir_.File("check.log") + "\n");
    ChildEnd stored = InSession(config_, [&](Lines& out, Session& session) {
      NxRef refs[kObjectsPerTxn];
      if (!StoreOneTransaction(out, session, refs)) return;
      for (int i = 0; i < kObjectsPerTxn; ++i) ReportRef(out, "o" + std::to_string(i), refs[i]);
    });
    ASSERT_EQ(stored.exitCode, 0) << stored.text;
    for (int i = 0; i < kObjectsPerTxn; ++i) objects_.refs[i] = RefFrom(stored, "o" + std::to_string(i));
    ASSERT_GT(objects_.refs[0].oid.B, 1u);
  }

  const NxRef& ItemRef(int i) const { return objects_.refs[i]; }
  const NxRef& LinkRef() const { return objects_.refs[kItemsPerTxn]; }

  // A check in a new session with the parameters (none: the defaults);
  // its result, and its trace, log and events in the fixture's texts.
  long Check(const std::vector<std::pair<std::string, std::string>>& params = {}, bool stop = false) {
    return RunAdmin(
        [&](NxLocalAdmin* admin) {
          NxParameterSet set;
          for (const auto& [key, value] : params) (void)set.Append(key.c_str(), value.c_str(), 0);
          return admin->DatabaseCheck(params.empty() ? nullptr : &set);
        },
        stop);
  }

  // An administrative call in a new session; its result, and its trace,
  // log and events in the fixture's texts.
  long RunAdmin(const std::function<int(NxLocalAdmin*)>& call, bool stop = false) {
    for (const char* name : {"trace.txt", "events.txt", "check.log"}) std::filesystem::remove(dir_.File(name));
    const std::string tracePath = dir_.File("trace.txt");
    const std::string eventPath = dir_.File("events.txt");
    ChildEnd checked = InSession(checkConfig_, [&](Lines& out, Session& session) {
      auto* listener = new EventFile(eventPath);  // the dispatcher's from now on
      NxEventMessageDispatcher* dispatcher = NxEventMessageDispatcher::GetDispatcher();
      for (u32 type : {NX_EVENT_TYPE_TEXT_MESSAGE, NX_EVENT_TYPE_CORRUPTED_OBJECT_RECORD, NX_EVENT_TYPE_CORRUPTED_BUFFER,
                       NX_EVENT_TYPE_CORRUPTED_INTERNAL_RECORD}) {
        (void)dispatcher->RegisterListener(NxEVENT_ALL, type, listener);
      }
      session.base()->SetExcept(new TraceFile(tracePath, stop));  // the base's from now on
      out.Result("rc", call(AdminOf(session)));
    });
    EXPECT_EQ(checked.exitCode, 0) << checked.text;
    trace_ = ReadWholeFile(tracePath);
    events_ = ReadWholeFile(eventPath);
    log_ = ReadWholeFile(dir_.File("check.log"));
    return checked.Result("rc");
  }

  // The database's files after a session that only opens and closes it.
  std::map<std::string, std::string> Snapshot() {
    ChildEnd opened = InSession(config_, [](Lines&, Session&) {});
    EXPECT_EQ(opened.exitCode, 0) << opened.text;
    return Files(dir_.File("data"));
  }

  // The damage, planted in a session of its own; the record it made goes
  // to made when given.
  void Plant(const std::function<void(Lines&, Session&)>& damage, u32* made = nullptr) {
    ChildEnd planted = InSession(config_, damage);
    ASSERT_EQ(planted.exitCode, 0) << planted.text;
    if (made != nullptr) *made = static_cast<u32>(planted.Result("planted", 0));
  }

  // The data file: the file that holds the first item's text.
  std::string DataFile() {
    const std::string text = Item::TextFor(SeedOf(1, 0));
    for (const auto& [path, bytes] : Files(dir_.File("data"))) {
      if (bytes.find(text) != std::string::npos) return path;
    }
    return "";
  }

  // Changes the bytes of the data file from the text of item i on, as a
  // write that did not reach the disk whole would.
  void DamageFile(int i, const std::function<void(std::string&, size_t)>& change) {
    const std::string path = DataFile();
    ASSERT_FALSE(path.empty());
    std::string bytes = ReadWholeFile(path);
    const size_t at = bytes.find(Item::TextFor(SeedOf(1, i)));
    ASSERT_NE(at, std::string::npos);
    change(bytes, at);
    WriteWholeFile(path, bytes);
  }

  // Frees the clusters of item i's record behind the database's back: the
  // record is deleted in the data file alone (its extent entry stays) and
  // its bytes are put back, so that the free store lists an area on which
  // a sound record lies.
  void OverlapFreeArea(int i) {
    const std::string path = DataFile();
    ASSERT_FALSE(path.empty());
    const std::string text = Item::TextFor(SeedOf(1, i));
    long recordLength = 0;
    const long inRecord = RecordTextOffset(i, &recordLength);
    ASSERT_GT(inRecord, 0);
    const std::string before = ReadWholeFile(path);
    const size_t at = before.find(text);
    ASSERT_NE(at, std::string::npos);
    Plant([&](Lines& out, Session& session) {
      if (!out.Ok("Begin", session.Begin())) return;
      ZIRO* file = AdminOf(session)->GetReplicatorSwitch()->GetDataFile();
      file->BeginSync();
      const int rc = file->Delete(session.base()->CurrentTransactionResource(), ItemRef(i).oid.B, nullptr);
      file->EndSync();
      if (!out.Ok("ZIRO::Delete", rc)) {
        (void)session.Abort();  // the delete's error is the failure
        return;
      }
      out.Ok("Commit", session.Commit());
    });
    std::string after = ReadWholeFile(path);
    const size_t head = at - static_cast<size_t>(inRecord);
    const size_t length = static_cast<size_t>(recordLength);
    ASSERT_GE(after.size(), head + length);
    after.replace(head, length, before, head, length);
    WriteWholeFile(path, after);
  }

  // Where item i's text lies in its record as the data file holds it; the
  // record's length goes to length.
  long RecordTextOffset(int i, long* length) {
    const std::string text = Item::TextFor(SeedOf(1, i));
    ChildEnd read = InSession(config_, [&](Lines& out, Session& session) {
      const std::string bytes = RawRecord(session, ItemRef(i));
      const size_t at = bytes.find(text);
      if (!out.Check(at != std::string::npos, "no text in the record")) return;
      out.Result("at", static_cast<long>(at));
      out.Result("length", static_cast<long>(bytes.size()));
    });
    EXPECT_EQ(read.exitCode, 0) << read.text;
    *length = read.Result("length", 0);
    return read.Result("at", 0);
  }

  // The summary line of the record at block: its six type letters.
  std::string LettersOf(u32 block) const {
    char key[32];
    std::snprintf(key, sizeof key, "  %8u,  ", block);
    const size_t at = log_.find(key);
    if (at == std::string::npos) return "<no line>";
    const size_t letters = log_.find(",  ", at + std::strlen(key));
    return letters == std::string::npos ? "<no letters>" : log_.substr(letters + 3, 6);
  }

  bool Logged(const std::string& text) const { return log_.find(text) != std::string::npos; }
  bool Traced(const std::string& text) const { return trace_.find(text) != std::string::npos; }
  bool Sent(const std::string& text) const { return events_.find(text) != std::string::npos; }

  std::string checkConfig_;
  Objects objects_;
  std::string trace_;
  std::string events_;
  std::string log_;
};

TEST_F(LocalDatabaseCheck, ASoundDatabasePassesWithEveryPhaseAndNothingChanges) {
  const auto before = Snapshot();
  EXPECT_EQ(Check(), 0) << trace_;
  EXPECT_TRUE(Logged(std::string("The database ") + kDatabaseName + " has no corruptions.")) << log_;
  EXPECT_TRUE(Sent("(default)\n")) << events_;
  EXPECT_TRUE(Sent("text 0 Database check started at ")) << events_;
  EXPECT_TRUE(Sent("text 0 Database check finished.")) << events_;
  EXPECT_TRUE(Traced("Logfile : " + dir_.File("check.log") + " used")) << trace_;
  EXPECT_TRUE(Traced("starting phase : 4 of 4")) << trace_;
  EXPECT_TRUE(Traced("Checking the index file.")) << trace_;
  EXPECT_TRUE(Traced("_byNumber (")) << trace_;
  EXPECT_FALSE(Traced("error in index")) << trace_;
  EXPECT_TRUE(Logged("total number of objects           : 5")) << log_;
  EXPECT_FALSE(Logged("type legend")) << "a sound data file has no findings";
  EXPECT_FALSE(Sent("record ")) << events_;
  EXPECT_EQ(Differences(before, Files(dir_.File("data"))), "") << "a check only reads";
}

TEST_F(LocalDatabaseCheck, TheOptionsPickThePhases) {
  EXPECT_EQ(Check({{"objectLevel", "schema"}}), 0) << trace_;
  EXPECT_TRUE(Traced("starting phase : 1 of 1")) << trace_;
  EXPECT_FALSE(Traced("Checking the index file.")) << trace_;
  EXPECT_TRUE(Sent("objectLevel schema \n")) << events_;

  EXPECT_EQ(Check({{"recordLevel", "leaks"}, {"indexRecordLevel", "conflicts"}}), 0) << trace_;
  EXPECT_TRUE(Traced("starting phase : 2 of 2")) << trace_;
  EXPECT_FALSE(Traced("checking index ")) << trace_;
  EXPECT_TRUE(Logged("number of leaks")) << log_;

  // A value the check does not know is off: nothing runs, nothing is sent.
  EXPECT_EQ(Check({{"objectLevel", "everything"}}), 0) << trace_;
  EXPECT_FALSE(Traced("starting phase")) << trace_;
  EXPECT_FALSE(Sent("Database check started")) << events_;
}

TEST_F(LocalDatabaseCheck, AFlippedDataByteAsksForARepair) {
  DamageFile(1, [](std::string& bytes, size_t at) { bytes[at + 5] = static_cast<char>(bytes[at + 5] ^ 0x20); });
  const auto before = Snapshot();
  EXPECT_EQ(Check(), WRN_NX_DATABASE_NEEDS_REPAIR) << trace_ << log_;
  const u32 block = ItemRef(1).oid.B;
  EXPECT_TRUE(Traced("unable to read record : #" + std::to_string(block) + " [" +
                     std::to_string(ERR_NX_CHECKSUM_ERROR) + "]"))
      << trace_;
  EXPECT_EQ(LettersOf(block)[0], 'K') << log_;
  EXPECT_TRUE(Sent("record " + std::to_string(ERR_NX_CHECKSUM_ERROR) + " " + std::to_string(block) + " " +
                   std::to_string(ItemRef(1).oid.L)))
      << events_;
  EXPECT_TRUE(Logged("... defect objects                : 1")) << log_;
  EXPECT_TRUE(Logged("The database needs to be repaired.")) << log_;
  EXPECT_TRUE(Sent("text " + std::to_string(WRN_NX_DATABASE_NEEDS_REPAIR) + " Database check finished with"))
      << events_;
  EXPECT_FALSE(Logged("has no corruptions")) << log_;
  EXPECT_EQ(Differences(before, Files(dir_.File("data"))), "") << "a check only reads";
}

TEST_F(LocalDatabaseCheck, ATornRecordIsAChecksumDamage) {
  // The record's last bytes never reached the disk.
  DamageFile(2, [](std::string& bytes, size_t at) { std::memset(&bytes[at], 0, Item::TextFor(SeedOf(1, 2)).size()); });
  EXPECT_EQ(Check(), WRN_NX_DATABASE_NEEDS_REPAIR) << trace_ << log_;
  EXPECT_EQ(LettersOf(ItemRef(2).oid.B)[0], 'K') << log_;
  EXPECT_TRUE(Logged("The database needs to be repaired.")) << log_;
}

TEST_F(LocalDatabaseCheck, ARecordWithoutClassIsReported) {
  Plant([&](Lines& out, Session& session) {
    std::string bytes = StoredRecord(session, ItemRef(0));
    const u16 prefix = RecordPrefix(session);
    if (!out.Check(bytes.size() > prefix + NxRECORD_HEADER_SIZE, "no record")) return;
    bytes[prefix + 6] = static_cast<char>(0xE7);  // class number 999
    bytes[prefix + 7] = static_cast<char>(0x03);
    out.Ok("RewriteRecord", RewriteRecord(session, ItemRef(0), bytes));
  });
  const long rc = Check();
  const std::string letters = LettersOf(ItemRef(0).oid.B);
  EXPECT_EQ(letters[1], 'D') << log_;
  EXPECT_EQ(letters[2], 'C') << "the extent knows it under its class: " << log_;
  EXPECT_TRUE(Logged("no class")) << log_;
  EXPECT_TRUE(Logged("... objects without class         : 1")) << log_;
  EXPECT_TRUE(Logged("is in AllSet but with class id : ")) << log_;
  EXPECT_EQ(rc, WRN_NX_DATABASE_NEEDS_REINDEX_REPAIR) << log_;
}

TEST_F(LocalDatabaseCheck, AnObjectMissingFromTheExtentAsksForAReindex) {
  // A record of an object that no extent knows: the first item's bytes
  // under another running number.
  u32 planted = 0;
  Plant([&](Lines& out, Session& session) {
    std::string bytes = StoredRecord(session, ItemRef(0));
    const size_t at = RecordPrefix(session);
    if (!out.Check(bytes.size() > at + NxRECORD_HEADER_SIZE, "no record")) return;
    bytes[at + 3] = static_cast<char>(bytes[at + 3] ^ 0x40);
    out.Ok("NewRawRecord", NewRawRecord(session, bytes, planted));
    out.Result("planted", planted);
  }, &planted);
  ASSERT_NE(planted, 0u);
  const auto before = Snapshot();
  EXPECT_EQ(Check(), WRN_NX_DATABASE_NEEDS_REINDEX) << trace_ << log_;
  EXPECT_EQ(LettersOf(planted)[2], 'n') << log_;
  EXPECT_TRUE(Logged("is NOT in AllSet")) << log_;
  EXPECT_TRUE(Logged("... valid objects not in AllSet   : 1")) << log_;
  EXPECT_TRUE(Logged(std::string("The index of the database ") + kDatabaseName + " is corrupted.")) << log_;
  EXPECT_TRUE(Logged("The database needs to be reindexed.")) << log_;
  EXPECT_EQ(Differences(before, Files(dir_.File("data"))), "") << "a check only reads";
}

TEST_F(LocalDatabaseCheck, AnExtentEntryThatNamesAnotherRecordAsksForAReindex) {
  // A second record of the first item, which its extent entry does not
  // name: the entry stays with the first.
  u32 planted = 0;
  Plant([&](Lines& out, Session& session) {
    const std::string bytes = StoredRecord(session, ItemRef(0));
    if (!out.Check(!bytes.empty(), "no record")) return;
    out.Ok("NewRawRecord", NewRawRecord(session, bytes, planted));
    out.Result("planted", planted);
  }, &planted);
  ASSERT_NE(planted, 0u);
  EXPECT_EQ(Check(), WRN_NX_DATABASE_NEEDS_REINDEX) << trace_ << log_;
  EXPECT_EQ(LettersOf(planted)[2], 'W') << log_;
  EXPECT_EQ(LettersOf(ItemRef(0).oid.B), "<no line>") << "the entry's own record is sound";
  EXPECT_TRUE(Logged("is in AllSet but with secid : " + std::to_string(ItemRef(0).oid.B))) << log_;
  EXPECT_TRUE(Logged("The database needs to be reindexed.")) << log_;
}

TEST_F(LocalDatabaseCheck, AReferenceToAnUnknownClassIsFoundByTheObjectWalkOnly) {
  // The link's stored reference to the first item names class 999.
  Plant([&](Lines& out, Session& session) {
    std::string bytes = StoredRecord(session, LinkRef());
    const std::string stored = StoredReference(ItemRef(0));
    const size_t at = bytes.find(stored, RecordPrefix(session) + NxRECORD_HEADER_SIZE);
    if (!out.Check(at != std::string::npos, "the link's reference is not in its record")) return;
    bytes[at + 8] = static_cast<char>(0xE7);
    bytes[at + 9] = static_cast<char>(0x03);
    out.Ok("RewriteRecord", RewriteRecord(session, LinkRef(), bytes));
  });
  EXPECT_EQ(Check({{"objectLevel", "objectScan"}}), 0) << log_;
  EXPECT_EQ(Check({{"objectLevel", "objectWalk"}}), WRN_NX_DATABASE_NEEDS_REPAIR) << trace_ << log_;
  EXPECT_EQ(LettersOf(LinkRef().oid.B)[0], 'X') << log_;
  EXPECT_TRUE(Logged("is corrupt")) << log_;
  EXPECT_TRUE(Logged(" --> " + std::to_string(ERR_NX_BUFFER_CORRUPTED))) << log_;
  EXPECT_TRUE(Sent("buffer " + std::to_string(ERR_NX_BUFFER_CORRUPTED) + " " + std::to_string(LinkRef().oid.L)))
      << events_;
}

TEST_F(LocalDatabaseCheck, AFreeAreaUnderARecordAsksForAReorganisation) {
  // The free store lists the clusters of the second item, whose record is
  // still there and sound.
  OverlapFreeArea(2);
  EXPECT_EQ(Check(), WRN_NX_DATABASE_NEEDS_REORG) << trace_ << log_;
  EXPECT_EQ(LettersOf(ItemRef(2).oid.B)[3], 'C') << log_;
  EXPECT_TRUE(Logged(std::string("The database ") + kDatabaseName + " is corrupted.")) << log_;
  EXPECT_TRUE(Logged("The database needs to be reorganized.")) << log_;
  EXPECT_TRUE(Logged("total number of record conflicts  : 1")) << log_;
  EXPECT_FALSE(Logged("has no corruptions")) << log_;
}

TEST_F(LocalDatabaseCheck, AFreeAreaUnderARecordWithADefectObjectAsksForAReorganisationAndARepair) {
  OverlapFreeArea(2);
  DamageFile(1, [](std::string& bytes, size_t at) { bytes[at + 3] = static_cast<char>(bytes[at + 3] ^ 0x01); });
  EXPECT_EQ(Check(), WRN_NX_DATABASE_NEEDS_REORG_REPAIR) << trace_ << log_;
  EXPECT_EQ(LettersOf(ItemRef(1).oid.B)[0], 'K') << log_;
  EXPECT_TRUE(Logged("The database needs to be reorganized and then to be repaired.")) << log_;
}

TEST_F(LocalDatabaseCheck, ABreakThroughTheProgressEndsTheCheckWithoutAVerdict) {
  // The break comes in the data file's block pass by default, in the
  // object pass when that runs alone.
  const std::vector<std::vector<std::pair<std::string, std::string>>> runs = {
      {}, {{"objectLevel", "objectWalk"}}};
  for (const auto& params : runs) {
    SCOPED_TRACE(params.empty() ? "defaults" : "object pass alone");
    EXPECT_EQ(Check(params, true), ERR_NX_BREAK) << trace_ << log_;
    EXPECT_TRUE(Sent("text 0 Database check finished with " + std::to_string(ERR_NX_BREAK))) << events_;
    EXPECT_FALSE(Traced("Checking the index file.")) << "the check ends with the broken pass: " << trace_;
    EXPECT_FALSE(Logged("has no corruptions")) << "a broken check proves nothing: " << log_;
    EXPECT_FALSE(Logged("needs to be")) << log_;
  }
}

TEST_F(LocalDatabaseCheck, AChecksumDamageInAnInternalRecordIsSentAsAnInternalRecordEvent) {
  // The first internal record the database has of those that its open
  // can do without; its bytes go to a file, then one of them is flipped in
  // the data file.
  const std::string copy = dir_.File("internal.bin");
  u32 planted = 0;
  Plant([&](Lines& out, Session& session) {
    NxLocalAdmin* admin = AdminOf(session);
    for (u32 slot : {NxIR_SCHEDULER_DESC, NxIR_REPLICATION_REG, NxIR_RUNTIME, NxIR_REVCHGLOG, NxIR_CLID_MAP_TABLE,
                     NxIR_AUTO_VALUE, NxIR_REVLOG, NxIR_INDEX_DESC}) {
      const u32 id = admin->GetInternalRecordId(slot);
      if (id == 0) continue;
      NxRef ref;
      ref.oid.B = id;
      const std::string bytes = RawRecord(session, ref);
      if (bytes.size() < RecordPrefix(session) + 8u) continue;
      WriteWholeFile(copy, bytes.substr(RecordPrefix(session)));
      out.Result("planted", id);
      out.Result("slot", slot);
      return;
    }
    out.Fail("no internal record to damage");
  }, &planted);
  ASSERT_NE(planted, 0u);
  const std::string payload = ReadWholeFile(copy);
  const std::string path = DataFile();
  std::string bytes = ReadWholeFile(path);
  const size_t at = bytes.find(payload);
  ASSERT_NE(at, std::string::npos) << "the internal record is not stored as it reads";
  bytes[at + payload.size() / 2] = static_cast<char>(bytes[at + payload.size() / 2] ^ 0x10);
  WriteWholeFile(path, bytes);

  const long rc = Check({{"objectLevel", "checkSums"}});
  EXPECT_TRUE(Traced("unable to read record : #" + std::to_string(planted) + " [" +
                     std::to_string(ERR_NX_CHECKSUM_ERROR) + "]"))
      << trace_;
  EXPECT_TRUE(Sent("internal " + std::to_string(ERR_NX_CHECKSUM_ERROR) + " " + std::to_string(planted) + " "))
      << events_;
  EXPECT_FALSE(Sent("record ")) << "an internal record is no object: " << events_;
  EXPECT_GE(rc, 0) << trace_;
}

// The same database as one file: the data file holds the index records.
class LocalOneFileDatabase : public LocalDatabaseCheck {
 protected:
  LocalOneFileDatabase() : LocalDatabaseCheck(true) {}
};

TEST_F(LocalOneFileDatabase, StoredObjectsAreFoundThroughTheirIndexesAfterAReopen) {
  const auto files = Files(dir_.File("data"));
  ASSERT_EQ(files.size(), 1u) << Differences(files, {});
  EXPECT_EQ(files.begin()->first, DataFile()) << "the one file holds the objects";
  ChildEnd found = InSession(config_, [&](Lines& out, Session& session) {
    for (int i = 0; i < kItemsPerTxn; ++i) {
      out.Result("hits" + std::to_string(i), KeyHits(session.base(), static_cast<i32>(SeedOf(1, i))));
    }
    out.Result("none", KeyHits(session.base(), 9999));
    // The counter was stored with 0 and updated to 1 in the transaction.
    out.Result("counter", KeyHits(session.base(), 1));
    out.Result("oldCounter", KeyHits(session.base(), 0));
  });
  ASSERT_EQ(found.exitCode, 0) << found.text;
  for (int i = 0; i < kItemsPerTxn; ++i) EXPECT_EQ(found.Result("hits" + std::to_string(i)), 1) << found.text;
  EXPECT_EQ(found.Result("none"), 0) << found.text;
  EXPECT_EQ(found.Result("counter"), 1) << found.text;
  EXPECT_EQ(found.Result("oldCounter"), 0) << "the update moved the key: " << found.text;
}

// The one file is checked by the data file's passes alone; its block pass
// sees the index records with the rest, so a sound file has no leaks.
TEST_F(LocalOneFileDatabase, ASoundDatabasePassesWithoutAnIndexPhase) {
  const auto before = Snapshot();
  const struct {
    std::vector<std::pair<std::string, std::string>> params;
    const char* phases;
    bool objects;
  } cases[] = {
      {{}, "starting phase : 2 of 2", true},
      {{{"recordLevel", "leaks"}}, "starting phase : 1 of 1", false},
      {{{"recordLevel", "leaks"}, {"indexRecordLevel", "conflicts"}, {"indexLevel", "indexTrees"}},
       "starting phase : 1 of 1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.phases);
    EXPECT_EQ(Check(c.params), 0) << trace_ << log_;
    EXPECT_TRUE(Traced(c.phases)) << trace_;
    EXPECT_FALSE(Traced("Checking the index file.")) << trace_;
    EXPECT_FALSE(Traced("checking index ")) << trace_;
    EXPECT_TRUE(Logged("number of leaks                   : 0")) << log_;
    EXPECT_FALSE(Logged("type legend")) << "a sound file has no findings: " << log_;
    EXPECT_TRUE(Logged(std::string("The database ") + kDatabaseName + " has no corruptions.")) << log_;
    EXPECT_TRUE(Sent("text 0 Database check finished.")) << events_;
    EXPECT_EQ(Logged("total number of objects           : 5"), c.objects) << log_;
  }
  EXPECT_EQ(Differences(before, Files(dir_.File("data"))), "") << "a check only reads";
}

TEST_F(LocalOneFileDatabase, AFlippedDataByteAsksForARepair) {
  DamageFile(1, [](std::string& bytes, size_t at) { bytes[at + 5] = static_cast<char>(bytes[at + 5] ^ 0x20); });
  EXPECT_EQ(Check(), WRN_NX_DATABASE_NEEDS_REPAIR) << trace_ << log_;
  EXPECT_TRUE(Traced("unable to read record : #" + std::to_string(ItemRef(1).oid.B) + " [" +
                     std::to_string(ERR_NX_CHECKSUM_ERROR) + "]"))
      << trace_;
  EXPECT_FALSE(Traced("Checking the index file.")) << trace_;
}

// The index flags of a defragmentation name a separate index file: on the
// one file they run nothing, and the data file's phases run alone.
TEST_F(LocalOneFileDatabase, IndexFlagsOfADefragmentationRunNoIndexPhase) {
  const struct {
    u32 flags;
    const char* phase;
    const char* performed;
  } cases[] = {
      {NxDFRG_IDX_CONVERT | NxDFRG_IDX_MERGE | NxDFRG_IDX_COMPRESS, nullptr, "Performed nothing."},
      {NxDFRG_DATA_MERGE | NxDFRG_IDX_MERGE | NxDFRG_IDX_COMPRESS,
       "merging free store management entries (phase 1 of 1)", "Performed dataMerge."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.performed);
    EXPECT_EQ(RunAdmin([&](NxLocalAdmin* admin) { return admin->Defragment(c.flags); }), 0) << trace_;
    if (c.phase != nullptr) {
      EXPECT_TRUE(Traced(c.phase)) << trace_;
    }
    EXPECT_FALSE(Traced("index file")) << trace_;
    EXPECT_FALSE(Traced("indexfile")) << trace_;
    EXPECT_TRUE(Sent(std::string("text 0 ") + c.performed)) << events_;
  }
  ChildEnd found = InSession(config_, [&](Lines& out, Session& session) {
    out.Result("hits", KeyHits(session.base(), static_cast<i32>(SeedOf(1, 0))));
  });
  EXPECT_EQ(found.Result("hits"), 1) << "the trees in the file are kept: " << found.text;
}

}  // namespace
}  // namespace local_crash
