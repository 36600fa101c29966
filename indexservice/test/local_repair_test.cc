// A repair session on the example's items in a local database over the
// real index plug-in: the damage is planted in the data file (a flipped
// byte gives a checksum error), the test registers the damaged records
// itself, rewrites one with a repaired image and deletes another, and
// commits. After a reopen the rewritten item loads with its repaired
// values and is found once, the deleted one is gone, the events were
// sent and the corrupted-record log is empty; a session that leaves a
// damaged record untouched keeps the log; an image of another object or
// class version changes nothing; a child killed in the commit leaves all
// of the session's changes or none.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "inc/internal/nxdbevent.h"
#include "inc/internal/nxeventlogreader.h"
#include "inc/internal/nxsecevent.h"
#include "inc/nxdatime.h"
#include "inc/nxerror.h"
#include "inc/nxevent.h"
#include "inc/nxmetatype.h"
#include "inc/nxidxdesc.h"
#include "inc/nxsearch.h"
#include "inc/nxondemand.h"
#include "inc/nxtransaction.h"
#include "inc/tools/memfile.h"
#include "indexservice/test/indexed_items.h"
#include "indexservice/test/local_objects_child.h"
#include "nxcore/inc/nxlocaladmin.h"
#include "nxcore/inc/nxrepairresource.h"

namespace local_crash {
namespace {

using example::Item;

constexpr u32 kSeeds[] = {1, 2, 3};
constexpr u32 kRewritten = 2;  // its record gets a repaired image
constexpr u32 kDeleted = 3;    // its record is deleted
constexpr u32 kStampOf[] = {0, 0, 1002, 1003};  // the log stamps the test gives

std::string Upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

// The references of the stored items, by seed, as a child reported them.
struct Stored {
  NxRef refs[4];
};

void Report(Lines& out, u32 seed, const NxRef& ref) {
  const std::string s = std::to_string(seed);
  out.Result("b" + s, ref.oid.B);
  out.Result("l" + s, ref.oid.L);
  out.Result("h" + s, ref.oid.H);
  out.Result("c" + s, ref.clid.classNumber);
  out.Result("v" + s, ref.clid.version);
}

NxRef RefFrom(const ChildEnd& end, u32 seed) {
  const std::string s = std::to_string(seed);
  NxRef ref;
  ref.oid.B = static_cast<u32>(end.Result("b" + s));
  ref.oid.L = static_cast<u32>(end.Result("l" + s));
  ref.oid.H = static_cast<u16>(end.Result("h" + s));
  ref.clid = NxClassId(static_cast<u16>(end.Result("c" + s)), static_cast<u16>(end.Result("v" + s)));
  return ref;
}

// The items the extent of Item walks: seed -> times found, the loaded
// numbers and texts checked against the seed (or its repaired text).
struct Walked {
  int count = 0;
  int found[4] = {};
  int repairedText = 0;
  int failed = 0;
};

Walked WalkItems(NxBase* base) {
  Walked w;
  Extent extent(base, Item::Identifier());
  NxOnDemand cursor;
  int rc = extent.odGet(cursor, 0, NxSTART, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
  while (rc == 0) {
    ++w.count;
    NxObject* object = nullptr;
    if (cursor.Get(object) >= 0 && object != nullptr) {
      auto* item = static_cast<Item*>(object);
      const u32 seed = static_cast<u32>(item->number);
      if (seed >= 1 && seed <= 3) {
        ++w.found[seed];
        if (item->text.StrGet() != nullptr && Upper(Item::TextFor(seed)) == item->text.StrGet()) {
          ++w.repairedText;
        }
      }
      (void)cursor.Unget(object);
    } else {
      ++w.failed;
    }
    rc = extent.odGet(cursor, 1, NxCURRENT, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
  }
  if (rc != ERR_NX_RANGE) ++w.failed;
  return w;
}

void ReportWalk(Lines& out, NxBase* base) {
  const Walked w = WalkItems(base);
  out.Result("items", w.count);
  for (u32 seed : kSeeds) out.Result("found" + std::to_string(seed), w.found[seed]);
  out.Result("repaired text", w.repairedText);
  out.Result("unreadable", w.failed);
}

// The entries of the database's event log with the checksum error of a
// corrupted record.
int CorruptedEntries(NxBase* base) {
  auto* admin = dynamic_cast<NxLocalAdmin*>(base->GetAdmin());
  if (admin == nullptr) return -1;
  NxDatabaseEventList list;
  u32 highest = 0;
  const NxDateTime none = NxDateTime::NullValue();
  const int rc = admin->ScanEventLog(1, none, none, 0xFFFFFFFFu, 0, NxEVENTLOG_COLLECT, highest, &list);
  if (rc < 0) return rc;
  int n = 0;
  for (unsigned i = 0; i < list.GetCount(); ++i) {
    NxDatabaseEvent* e = nullptr;
    if (list.Get(i, e) == 0 && e->GetErrorCode() == ERR_NX_CHECKSUM_ERROR) ++n;
  }
  return n;
}

// What the repair's events told.
class RepairEvents : public NxEventListener {
 public:
  explicit RepairEvents(Lines* out) : out_(out) {}
  void Notify(const NxEvent* event) override {
    if (auto* repaired = dynamic_cast<const NxRecordRepairedEvent*>(event)) {
      out_->Result("repaired action " + std::to_string(repaired->GetRecord()->action), 1);
      out_->Result("repaired stamp " + std::to_string(repaired->GetRecord()->repairedStamp),
                   repaired->GetBlock());
      return;
    }
    auto* message = dynamic_cast<const NxTextMessageEvent*>(event);
    const std::string text = event->GetMessageText() != nullptr ? event->GetMessageText() : "";
    if (message != nullptr && text.rfind("Database repair finished at ", 0) == 0) {
      out_->Result("finished", 1);
      out_->Result("finished code", message->GetLoggable()->GetErrorCode());
      out_->Result("finished has a date", text.size() > std::strlen("Database repair finished at ") + 8);
    }
  }

 private:
  Lines* out_;
};

std::vector<NxMetaType*> IndexedDescriptions() { return DescriptionsIndexedBy({"number"}); }

class LocalRepair : public LocalSessionTest {
 protected:
  LocalRepair()
      : LocalSessionTest(Schema{&example::SchemaName(), &IndexedDescriptions}, &RegisterFactoryTab) {}

  void SetUp() override {
    LocalSessionTest::SetUp();
    logged_ = Config("", "dump=1\n");
    ChildEnd stored = InSession(logged_, [&](Lines& out, Session& session) {
      if (!out.Ok("BeginTransaction", session.Begin())) return;
      std::vector<Item*> items;
      for (u32 seed : kSeeds) {
        auto* item = new Item();
        item->Fill(seed);
        items.push_back(item);
        if (!out.Ok("Item::Assign", item->Assign(session.base())) ||
            !out.Ok("Item::Store", item->Store())) {
          (void)session.Abort();  // the store's error is reported
          return;
        }
      }
      if (!out.Ok("CommitTransaction", session.Commit())) return;
      for (size_t i = 0; i < items.size(); ++i) {
        NxRef ref;
        (void)items[i]->GetRef(ref);
        Report(out, kSeeds[i], ref);
        (void)items[i]->Forget();
      }
    });
    ASSERT_EQ(stored.exitCode, 0) << stored.text;
    for (u32 seed : kSeeds) stored_.refs[seed] = RefFrom(stored, seed);
    ASSERT_GT(stored_.refs[kRewritten].oid.B, 1u);
    Damage(kRewritten);
    Damage(kDeleted);
    // A walk meets the damaged records, which the database logs.
    ChildEnd walked = InSession(logged_, [&](Lines& out, Session& session) {
      ReportWalk(out, session.base());
      out.Result("logged", CorruptedEntries(session.base()));
    });
    ASSERT_EQ(walked.exitCode, 0);
    ASSERT_EQ(walked.Result("found1"), 1);
    ASSERT_EQ(walked.Result("found2"), 0) << "the damaged records do not load";
    ASSERT_GE(walked.Result("logged"), 1) << walked.text;
  }

  // The file that holds the seed's text: the data file.
  std::string DataFile(u32 seed) {
    const std::string text = Item::TextFor(seed);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.File("data"))) {
      if (!entry.is_regular_file()) continue;
      if (ReadWholeFile(entry.path().string()).find(text) != std::string::npos) {
        return entry.path().string();
      }
    }
    return "";
  }
  void Damage(u32 seed) {
    const std::string path = DataFile(seed);
    ASSERT_FALSE(path.empty());
    std::string bytes = ReadWholeFile(path);
    const size_t at = bytes.find(Item::TextFor(seed));
    ASSERT_EQ(bytes.find(Item::TextFor(seed), at + 1), std::string::npos);
    bytes[at + 5] = static_cast<char>(bytes[at + 5] ^ 0x20);
    WriteWholeFile(path, bytes);
  }
  // The bytes of the data file around each item's record: the item's
  // text (as stored, damaged or not) with what precedes and follows it.
  std::string Records() {
    const std::string path = DataFile(1);
    const std::string bytes = ReadWholeFile(path);
    std::string records;
    for (u32 seed : kSeeds) {
      std::string text = Item::TextFor(seed);
      if (seed != 1) text[5] = static_cast<char>(text[5] ^ 0x20);
      const size_t at = bytes.find(text);
      if (at == std::string::npos || at < 64) return "<record " + std::to_string(seed) + " missing>";
      records += bytes.substr(at - 64, text.size() + 128);
    }
    return records;
  }

  // A repair session in the child: the damaged records registered, the
  // requests made by `ask`, then the commit, whose result is "commit".
  using Ask = std::function<void(Lines&, NxRepairTransactionResource&, MemFile& repaired)>;
  void Repair(Lines& out, Session& session, const Ask& ask) {
    NxBase* base = session.base();
    auto* listener = new RepairEvents(&out);  // the dispatcher's from now on
    (void)NxEventMessageDispatcher::GetDispatcher()->RegisterListener(
        NxEVENT_ALL, NX_EVENT_TYPE_RECORD_REPAIRED, listener);
    (void)NxEventMessageDispatcher::GetDispatcher()->RegisterListener(
        NxEVENT_ALL, NX_EVENT_TYPE_TEXT_MESSAGE, listener);
    auto txn = std::make_unique<NxTransaction>("repair", static_cast<NxTransactionModelSpec*>(nullptr));
    txn->SetFlags(NX_TX_PROP_REPAIR);
    if (!out.Ok("RegisterResource", txn->RegisterResource(base, nullptr, nullptr)) ||
        !out.Ok("NxTransaction::Begin", txn->Begin())) {
      return;
    }
    auto* resource = dynamic_cast<NxRepairTransactionResource*>(txn->GetResource(base));
    if (!out.Check(resource != nullptr, "the resource is no repair resource")) return;
    for (u32 seed : {kRewritten, kDeleted}) {
      const NxRef& ref = stored_.refs[seed];
      out.Ok("RememberStamp",
             resource->RememberStamp(ref.oid.B, kStampOf[seed], NxCR_KIND_OBJECT, ref));
    }
    // The repaired image: the damaged record read as it is, its text
    // replaced by the repaired one.
    auto* admin = dynamic_cast<NxLocalAdmin*>(base->GetAdmin());
    MemFile repaired;
    u32 length = 0;
    const int read = admin->RecordRead(resource, stored_.refs[kRewritten].oid.B, length, &repaired,
                                       nullptr);
    out.Result("read damaged", read);
    std::string bytes(reinterpret_cast<const char*>(repaired.GetPtr(0)),
                      static_cast<size_t>(repaired.SizeGet()));
    std::string damaged = Item::TextFor(kRewritten);
    damaged[5] = static_cast<char>(damaged[5] ^ 0x20);
    const size_t at = bytes.find(damaged);
    if (!out.Check(at != std::string::npos, "the damaged text is not in the record")) return;
    const std::string fixed = Upper(Item::TextFor(kRewritten));
    std::memcpy(repaired.GetPtr(static_cast<int>(at)), fixed.data(), fixed.size());
    ask(out, *resource, repaired);
    out.Result("commit", txn->Commit());
    out.Result("level", txn->GetLevel());
    txn.reset();
  }

  std::string logged_;
  Stored stored_;
};

TEST_F(LocalRepair, ARewriteAndADeletionReachTheDatabaseAndEmptyTheLog) {
  ChildEnd repaired = InSession(logged_, [&](Lines& out, Session& session) {
    Repair(out, session, [&](Lines& o, NxRepairTransactionResource& r, MemFile& image) {
      o.Ok("Store", r.Store(kStampOf[kRewritten], image));
      o.Ok("Delete", r.Delete(kStampOf[kDeleted]));
    });
  });
  EXPECT_EQ(repaired.exitCode, 0);
  EXPECT_EQ(repaired.Result("commit"), 0) << repaired.text;
  EXPECT_EQ(repaired.Result("level"), 0);
  EXPECT_EQ(repaired.Result("repaired action 2"), 1) << "one rewritten record";
  EXPECT_EQ(repaired.Result("repaired action 1"), 1) << "one deleted record";
  EXPECT_EQ(repaired.Result("repaired stamp " + std::to_string(kStampOf[kRewritten])),
            static_cast<long>(stored_.refs[kRewritten].oid.B));
  EXPECT_EQ(repaired.Result("repaired stamp " + std::to_string(kStampOf[kDeleted])),
            static_cast<long>(stored_.refs[kDeleted].oid.B));
  EXPECT_EQ(repaired.Result("finished"), 1);
  EXPECT_EQ(repaired.Result("finished code"), 0);
  EXPECT_EQ(repaired.Result("finished has a date"), 1);

  ChildEnd reopened = InSession(logged_, [&](Lines& out, Session& session) {
    ReportWalk(out, session.base());
    out.Result("logged", CorruptedEntries(session.base()));
    for (u32 seed : kSeeds) {
      out.Result("key" + std::to_string(seed), KeyHits(session.base(), static_cast<i32>(seed)));
    }
    // The object id alone finds each object through the extent of all
    // objects.
    for (u32 seed : {kRewritten, kDeleted}) {
      NxRef ref = stored_.refs[seed];
      ref.oid.B = 0;
      out.Result("stored" + std::to_string(seed), session.base()->GetAdmin()->IsStored(nullptr, ref));
    }
  });
  EXPECT_EQ(reopened.exitCode, 0);
  EXPECT_EQ(reopened.Result("items"), 2);
  EXPECT_EQ(reopened.Result("found1"), 1);
  EXPECT_EQ(reopened.Result("found2"), 1) << "the rewritten item is found once";
  EXPECT_EQ(reopened.Result("found3"), 0) << "the deleted item is gone";
  EXPECT_EQ(reopened.Result("repaired text"), 1) << "it loads with the repaired values";
  EXPECT_EQ(reopened.Result("unreadable"), 0);
  EXPECT_EQ(reopened.Result("key1"), 1);
  EXPECT_EQ(reopened.Result("key2"), 1) << "a key search finds the rewritten item once";
  EXPECT_EQ(reopened.Result("key3"), 0) << "the deleted item left the index";
  EXPECT_EQ(reopened.Result("stored2"), 1);
  EXPECT_EQ(reopened.Result("stored3"), 0);
  EXPECT_EQ(reopened.Result("logged"), 0) << "the corrupted-record log is truncated";
}

TEST_F(LocalRepair, ASessionThatLeavesADamagedRecordKeepsTheLog) {
  ChildEnd repaired = InSession(logged_, [&](Lines& out, Session& session) {
    Repair(out, session, [&](Lines& o, NxRepairTransactionResource& r, MemFile& image) {
      o.Ok("Store", r.Store(kStampOf[kRewritten], image));
    });
  });
  EXPECT_EQ(repaired.Result("commit"), 0) << repaired.text;
  EXPECT_EQ(repaired.Result("repaired action 2"), 1);
  EXPECT_EQ(repaired.Result("repaired action 1"), -99999);
  EXPECT_EQ(repaired.Result("finished code"), 0);

  ChildEnd reopened = InSession(logged_, [&](Lines& out, Session& session) {
    ReportWalk(out, session.base());
    out.Result("logged", CorruptedEntries(session.base()));
  });
  EXPECT_EQ(reopened.Result("found2"), 1);
  EXPECT_EQ(reopened.Result("repaired text"), 1);
  EXPECT_EQ(reopened.Result("found3"), 0) << "still damaged";
  EXPECT_GE(reopened.Result("logged"), 1) << "the log is kept";
}

TEST_F(LocalRepair, AnImageOfAnotherObjectOrClassVersionChangesNothing) {
  const struct {
    const char* name;
    int field;  // the header field changed: 0 the object's number, 1 the class version
  } cases[] = {{"another object", 0}, {"another class version", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = Records();
    ChildEnd repaired = InSession(logged_, [&](Lines& out, Session& session) {
      Repair(out, session, [&](Lines& o, NxRepairTransactionResource& r, MemFile& image) {
        auto* admin = dynamic_cast<NxLocalAdmin*>(session.base()->GetAdmin());
        u32 cluster = 0;
        u16 prefix = 0;
        admin->GetDiskParms(cluster, prefix);
        // lval at 0, the class version at 8 of the header.
        const int at = prefix + (c.field == 0 ? 0 : 8);
        image.GetPtr(at)[0] = static_cast<u8>(image.GetPtr(at)[0] + 1);
        o.Ok("Store", r.Store(kStampOf[kRewritten], image));
        o.Ok("Delete", r.Delete(kStampOf[kDeleted]));
      });
    });
    EXPECT_EQ(repaired.Result("commit"), ERR_NX_DIFFERENT_SURR) << repaired.text;
    EXPECT_EQ(repaired.Result("level"), 0);
    EXPECT_EQ(repaired.Result("repaired action 1"), -99999) << "nothing was reported repaired";
    EXPECT_EQ(repaired.Result("finished code"), ERR_NX_DIFFERENT_SURR);
    // An open and a close write the root blocks' times; the records of
    // the data file stay byte for byte as they were, the damage included.
    EXPECT_TRUE(Records() == before) << "the data file's records changed";
    ChildEnd reopened = InSession(logged_, [&](Lines& out, Session& session) {
      ReportWalk(out, session.base());
      out.Result("logged", CorruptedEntries(session.base()));
    });
    EXPECT_EQ(reopened.Result("items"), 3);
    EXPECT_EQ(reopened.Result("found1"), 1);
    EXPECT_EQ(reopened.Result("unreadable"), 2) << "both damaged records are still there";
    EXPECT_GE(reopened.Result("logged"), 1) << "the log stays";
  }
}

// A child killed right after a commit's logging, at each commit of the
// repair from the first on, reopens with all of the session's changes or
// none, and the log is truncated only with the changes.
TEST_F(LocalRepair, AKilledCommitLeavesAllOrNothing) {
  bool sawAll = false;
  for (int countDown = 1; countDown <= 8; ++countDown) {
    SCOPED_TRACE(countDown);
    if (countDown > 1) {
      // A fresh database for each count.
      std::filesystem::remove_all(dir_.File("data"));
      std::filesystem::create_directories(dir_.File("data"));
      SetUp();
      if (HasFatalFailure()) return;
    }
    const std::string killing =
        Config("CheckStopFlags=1\nStopAfterLogging=1\nStopCountDown=" + std::to_string(countDown) +
                   "\nKillProgram=kill -9 $PPID\n",
               "dump=1\n");
    ChildEnd killed = InSession(killing, [&](Lines& out, Session& session) {
      Repair(out, session, [&](Lines& o, NxRepairTransactionResource& r, MemFile& image) {
        o.Ok("Store", r.Store(kStampOf[kRewritten], image));
        o.Ok("Delete", r.Delete(kStampOf[kDeleted]));
      });
    });
    ChildEnd reopened = InSession(logged_, [&](Lines& out, Session& session) {
      ReportWalk(out, session.base());
      out.Result("logged", CorruptedEntries(session.base()));
    });
    EXPECT_EQ(reopened.exitCode, 0);
    EXPECT_EQ(reopened.Result("unreadable"), reopened.Result("found2") == 1 ? 0 : 2);
    const bool all = reopened.Result("found2") == 1;
    if (all && killed.killed) sawAll = true;  // replayed after the kill
    if (all) {
      EXPECT_EQ(reopened.Result("repaired text"), 1);
      EXPECT_EQ(reopened.Result("found3"), 0);
      EXPECT_EQ(reopened.Result("items"), 2);
    } else {
      EXPECT_EQ(reopened.Result("items"), 3) << "nothing of the session";
      EXPECT_GE(reopened.Result("logged"), 1) << "the log stays without the changes";
    }
    if (!killed.killed) {
      // The session committed before the count ran out: everything is
      // there.
      EXPECT_TRUE(all);
      EXPECT_EQ(killed.Result("commit"), 0);
      EXPECT_EQ(reopened.Result("logged"), 0);
      break;
    }
  }
  EXPECT_TRUE(sawAll) << "some kill came after the repair's commit was logged, and the replay "
                        "brought all of it";
}

}  // namespace
}  // namespace local_crash
