// Values a local database fills in when an object is first stored: a
// sequence counter and a UTC creation stamp of a class that declares them,
// drawn at the outermost commit in queue order over the real index plug-in.
// Counters lost with an abort or a failed commit are drawn again, a second
// store keeps the values, the counter goes on after a reopen and after a
// kill, a configured existing value is kept, and a record of another class
// version is refused before anything is stored.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "examples/local_database/classes.h"
#include "inc/internal/nxbks.h"
#include "inc/nxbuffer.h"
#include "inc/nxdatime.h"
#include "inc/nxerror.h"
#include "inc/nxerrordetails.h"
#include "inc/nxmember.h"
#include "inc/nxondemand.h"
#include "inc/nxrecordheader.h"
#include "indexservice/test/local_objects_child.h"
#include "nxcore/inc/nxlocaladmin.h"
#include "storage/test/fault_file_table.h"

namespace local_crash {
namespace {

inline const NxString& CountedSchemaName() {
  static const NxString name("counted_dict");
  return name;
}

constexpr u16 kCountedClass = 100;  // the first description of a new dictionary

// An object whose sequence number and creation stamp the database fills
// in; the tag tells the objects of a test apart.
class Counted : public NxObject {
 public:
  Counted() = default;
  Counted(NxBase* base, NxObjId* id, NxPtr2SurrTuple*& tuple) : NxObject(base, id, tuple) {}

  const NxClassIdentifier& GetClassIdentifier() const override { return Identifier(); }
  static const NxClassIdentifier& Identifier() {
    static const NxClassIdentifier id(0, kCountedClass, &CountedSchemaName());
    return id;
  }
  static u32 NxOffsets(NxClassIdentifier*, int, int index, void*) {
    switch (index) {
      case 0: return example::OffsetOf(&Counted::tag);
      case 1: return example::OffsetOf(&Counted::sequence);
      case 2: return example::OffsetOf(&Counted::created);
      default: return 0xFFFFFFFFu;
    }
  }
  static void* Make(NxBase* base, NxObjId* id, NxPtr2SurrTuple*& tuple, void*) {
    return new Counted(base, id, tuple);
  }
  static void Destroy(void* object) { delete static_cast<Counted*>(object); }

  i32 tag = 0;
  i32 sequence = 0;
  NxDateTime created;
};

std::vector<NxMetaType*> CountedDescriptions() {
  NxMetaPersClass* cls = example::detail::NewClass("Counted");
  example::detail::AddBasic(cls, "tag", Nx4B_T);
  example::detail::AddBasic(cls, "sequence", Nx4B_T)->SetModifier(NxINCREMENTONCREATE);
  example::detail::AddBasic(cls, "created", NxDATIME_T)
      ->SetModifier(NxTIMESTAMPONCREATE | NxTIMESTAMPISUTC);
  return {cls};
}

Schema CountedSchema() { return Schema{&CountedSchemaName(), &CountedDescriptions}; }

void RegisterCountedFactories(const Stamps& stamps) {
  static const NxFactoryTab table[] = {
      {&Counted::Identifier(), &Counted::Make, &Counted::NxOffsets, nullptr, &Counted::Destroy,
       {0, 0, 0, 0, 0}, sizeof(Counted), 0, nullptr},
      {nullptr, nullptr, nullptr, nullptr, nullptr, {0, 0, 0, 0, 0}, 0, 0, nullptr},
  };
  static const std::string created = StampText(stamps.created);
  static const std::string modified = StampText(stamps.modified);
  static NxAssoc association(&CountedSchemaName(), const_cast<NxFactoryTab*>(table),
                             created.c_str(), modified.c_str());
}

// Whole seconds of the clock the database stamps with. std::time may read
// a coarser clock that still names the last second for a few milliseconds
// after the stamp's clock has moved on.
long NowSeconds() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<long>(now.tv_sec);
}

// The stamp as seconds since the epoch, read as UTC.
long EpochOf(const NxDateTime& t) {
  std::tm fields{};
  fields.tm_year = t.Year() - 1900;
  fields.tm_mon = t.Month() - 1;
  fields.tm_mday = t.Day();
  fields.tm_hour = t.Hour();
  fields.tm_min = t.Minutes();
  fields.tm_sec = t.Seconds();
  return static_cast<long>(timegm(&fields));
}

// Stores new objects with the tags at the current level (values preset
// to `sequence`); false on a failure, which `out` reports. The objects are
// forgotten once `Forget` runs.
class Stored {
 public:
  Stored(Lines& out, NxBase* base) : out_(out), base_(base) {}
  ~Stored() { Forget(); }
  bool Add(i32 tag, i32 sequence = 0) {
    auto* object = new Counted();
    objects_.push_back(object);
    object->tag = tag;
    object->sequence = sequence;
    return out_.Ok("Counted::Assign", object->Assign(base_)) &&
           out_.Ok("Counted::Store", object->Store());
  }
  void Forget() {
    for (NxObject* object : objects_) (void)object->Forget();  // done with it
    objects_.clear();
  }

 private:
  Lines& out_;
  NxBase* base_;
  std::vector<Counted*> objects_;
};

// Every stored Counted by tag: its sequence number and stamp.
struct Found {
  i32 sequence;
  long stamp;
};
std::map<i32, Found> ReadAll(Lines& out, NxBase* base) {
  std::map<i32, Found> found;
  Extent extent(base, Counted::Identifier());
  NxOnDemand cursor;
  int rc = extent.odGet(cursor, 0, NxSTART, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
  while (rc == 0) {
    NxObject* object = nullptr;
    if (!out.Ok("NxOnDemand::Get", cursor.Get(object))) break;
    auto* counted = static_cast<Counted*>(object);
    found[counted->tag] = Found{counted->sequence, EpochOf(counted->created)};
    (void)cursor.Unget(object);  // read
    rc = extent.odGet(cursor, 1, NxCURRENT, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
  }
  out.Check(rc == ERR_NX_RANGE, "the walk of the extent ended with " + std::to_string(rc));
  return found;
}

// Reports the sequence number of each stored object as "seq<tag>" and its
// stamp as "stamp<tag>".
void ReportAll(Lines& out, NxBase* base) {
  for (const auto& [tag, f] : ReadAll(out, base)) {
    out.Result("seq" + std::to_string(tag), f.sequence);
    out.Result("stamp" + std::to_string(tag), f.stamp);
  }
}

// One transaction storing the tags: false on a failure.
bool StoreAndCommit(Lines& out, NxBase* base, const std::vector<i32>& tags,
                    const char* before = nullptr, const char* after = nullptr) {
  Stored stored(out, base);
  if (!out.Ok("BeginTransaction", base->BeginTransaction(nullptr))) return false;
  for (i32 tag : tags) {
    if (!stored.Add(tag)) {
      (void)base->AbortTransaction();  // the store's error is reported
      return false;
    }
  }
  if (before != nullptr) out.Result(before, NowSeconds());
  const bool committed = out.Ok("CommitTransaction", base->CommitTransaction());
  if (after != nullptr) out.Result(after, NowSeconds());
  return committed;
}

// Lines nobody reads, for a call whose failure is an answer and not a
// fault of the test.
Lines& Unheard() {
  static const int fd = open("/dev/null", O_WRONLY);
  static Lines lines(fd);
  return lines;
}

class LocalAutoValues : public LocalSessionTest {
 protected:
  LocalAutoValues() : LocalSessionTest(CountedSchema(), &RegisterCountedFactories) {}

  // The sequence number of the object with the tag, or -1.
  static long Seq(const ChildEnd& end, int tag) { return end.Result("seq" + std::to_string(tag), -1); }
};

TEST_F(LocalAutoValues, FirstStoresDrawNumbersInQueueOrderAndStampsAtTheCommit) {
  ChildEnd end = InSession(config_, [&](Lines& out, Session& session) {
    NxBase* base = session.base();
    if (!StoreAndCommit(out, base, {1, 2, 3}, "before1", "after1")) return;
    // An object stored two levels down gets its number when the outermost
    // level commits.
    Stored nested(out, base);
    if (out.Ok("BeginTransaction", base->BeginTransaction(nullptr)) &&
        out.Ok("BeginTransaction (nested)", base->BeginTransaction(nullptr)) && nested.Add(4) &&
        out.Ok("CommitTransaction (nested)", base->CommitTransaction())) {
      out.Result("before2", NowSeconds());
      out.Ok("CommitTransaction", base->CommitTransaction());
      out.Result("after2", NowSeconds());
    }
    nested.Forget();
    ReportAll(out, base);
  });
  EXPECT_EQ(end.exitCode, 0);
  for (int tag = 1; tag <= 4; ++tag) EXPECT_EQ(Seq(end, tag), tag) << "tag " << tag;
  for (int tag = 1; tag <= 4; ++tag) {
    const std::string round = tag <= 3 ? "1" : "2";
    const long stamp = end.Result("stamp" + std::to_string(tag));
    EXPECT_GE(stamp, end.Result("before" + round)) << "tag " << tag;
    EXPECT_LE(stamp, end.Result("after" + round)) << "tag " << tag;
  }
  EXPECT_EQ(end.Result("stamp1"), end.Result("stamp3")) << "one stamp per storage transaction";
}

TEST_F(LocalAutoValues, NumbersOfAnAbortedOrFailedCommitAreDrawnAgain) {
  NxFaultFileTable table;
  ChildEnd end = InSession(
      config_,
      [&](Lines& out, Session& session) {
        NxBase* base = session.base();
        if (!StoreAndCommit(out, base, {1})) return;
        {
          Stored aborted(out, base);
          if (out.Ok("BeginTransaction", base->BeginTransaction(nullptr)) && aborted.Add(2)) {
            out.Ok("AbortTransaction", base->AbortTransaction());
          }
        }
        {
          // The commit's first write, its log, fails after the numbers
          // were drawn.
          Stored failed(out, base);
          if (out.Ok("BeginTransaction", base->BeginTransaction(nullptr)) && failed.Add(3)) {
            table.FailNthWrite(1, EIO);
            out.Result("failed commit", base->CommitTransaction());
            table.FailNthWrite(0, 0);
            if (base->TransactionLevel() > 0) (void)base->AbortTransaction();  // what is left of it
          }
        }
        // The database may refuse writes after the failure until it is
        // opened again; the next number is the same either way.
        if (!StoreAndCommit(Unheard(), base, {4})) {
          if (!out.Ok("Session::Stop", session.Stop()) || session.Start(config_) < 0 ||
              session.Open() < 0) {
            return;
          }
          base = session.base();
          out.Result("reopened", 1);
          if (!StoreAndCommit(out, base, {4})) return;
        }
        ReportAll(out, base);
      },
      kDatabaseName, [&] { (void)bksSetFileTable(&table); });
  EXPECT_EQ(end.exitCode, 0);
  EXPECT_LT(end.Result("failed commit", 0), 0);
  EXPECT_EQ(Seq(end, 1), 1);
  EXPECT_EQ(Seq(end, 2), -1) << "aborted: not stored";
  EXPECT_EQ(Seq(end, 3), -1) << "failed: not stored";
  EXPECT_EQ(Seq(end, 4), 2) << "the numbers of the lost stores are drawn again";
}

TEST_F(LocalAutoValues, ASecondStoreKeepsTheValuesAndTheCounterGoesOnAfterAReopen) {
  ChildEnd first = InSession(config_, [&](Lines& out, Session& session) {
    (void)StoreAndCommit(out, session.base(), {1});
  });
  ASSERT_EQ(first.exitCode, 0);
  ChildEnd second = InSession(config_, [&](Lines& out, Session& session) {
    NxBase* base = session.base();
    const std::map<i32, Found> before = ReadAll(out, base);
    out.Result("stamp before", before.count(1) != 0 ? before.at(1).stamp : -1);
    // The stored object, changed and stored again.
    Extent extent(base, Counted::Identifier());
    NxOnDemand cursor;
    NxObject* object = nullptr;
    if (!out.Ok("BeginTransaction", base->BeginTransaction(nullptr)) ||
        !out.Ok("odGet", extent.odGet(cursor, 0, NxSTART, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC)) ||
        !out.Ok("NxOnDemand::Get", cursor.Get(object))) {
      return;
    }
    static_cast<Counted*>(object)->tag = 10;
    out.Ok("Counted::Store (again)", object->Store());
    out.Ok("NxOnDemand::Unget", cursor.Unget(object));
    out.Ok("CommitTransaction", base->CommitTransaction());
    (void)StoreAndCommit(out, base, {2});
  });
  ASSERT_EQ(second.exitCode, 0);
  ChildEnd third = InSession(config_, [&](Lines& out, Session& session) {
    ReportAll(out, session.base());
  });
  EXPECT_EQ(third.exitCode, 0);
  EXPECT_EQ(Seq(third, 1), -1) << "the object carries its new tag";
  EXPECT_EQ(Seq(third, 10), 1) << "a second store draws no number";
  EXPECT_EQ(third.Result("stamp10"), second.Result("stamp before")) << "nor a stamp";
  EXPECT_EQ(Seq(third, 2), 2) << "the counter went on after the reopen";
}

TEST_F(LocalAutoValues, AfterAKillTheCommittedNumbersAreThereAndTheCounterGoesOnAboveThem) {
  // The child reports each committed transaction's tags and kills itself.
  const std::vector<int> committed = RunKilledChild<int>([&](int fd) {
    RegisterCountedFactories(stamps_);
    Session session(schema_);
    if (session.Start(config_) < 0 || session.Open() < 0) _exit(2);
    for (int t = 0; t < 3; ++t) {
      const std::vector<i32> tags{10 * t + 1, 10 * t + 2};
      // A failure ends the reports: the parent finds tags missing.
      if (!StoreAndCommit(Unheard(), session.base(), tags)) _exit(2);
      for (i32 tag : tags) ReportToParent(fd, static_cast<int>(tag));
    }
    kill(getpid(), SIGKILL);
  });
  ASSERT_EQ(committed.size(), 6u);

  ChildEnd after = InSession(config_, [&](Lines& out, Session& session) {
    (void)StoreAndCommit(out, session.base(), {100});
    ReportAll(out, session.base());
  });
  EXPECT_EQ(after.exitCode, 0);
  std::vector<long> numbers;
  for (int tag : committed) {
    const long seq = Seq(after, tag);
    EXPECT_GE(seq, 1) << "tag " << tag << " lost its number";
    numbers.push_back(seq);
  }
  std::sort(numbers.begin(), numbers.end());
  EXPECT_EQ(std::adjacent_find(numbers.begin(), numbers.end()), numbers.end()) << "a number twice";
  EXPECT_GT(Seq(after, 100), numbers.back()) << "the next number is above the committed ones";
}

TEST_F(LocalAutoValues, AConfiguredExistingValueIsKeptAndAZeroReplaced) {
  const std::string keeping = Config("", "useExistingSequentialId=1\n");
  ChildEnd end = InSession(keeping, [&](Lines& out, Session& session) {
    NxBase* base = session.base();
    Stored stored(out, base);
    if (out.Ok("BeginTransaction", base->BeginTransaction(nullptr)) && stored.Add(1, 5) &&
        stored.Add(2, 0)) {
      out.Ok("CommitTransaction", base->CommitTransaction());
    }
    stored.Forget();
    ReportAll(out, base);
  });
  EXPECT_EQ(end.exitCode, 0);
  EXPECT_EQ(Seq(end, 1), 5);
  EXPECT_EQ(Seq(end, 2), 1);
}

TEST_F(LocalAutoValues, ARecordOfAnotherClassVersionIsRefusedWithItsDetailAndNotStored) {
  ChildEnd end = InSession(config_, [&](Lines& out, Session& session) {
    NxBase* base = session.base();
    auto* admin = dynamic_cast<NxLocalAdmin*>(base->GetAdmin());
    if (!out.Check(admin != nullptr, "no local administration")) return;
    NxRef ref;
    if (!out.Ok("GetNextSurr", admin->GetNextSurr(ref.oid))) return;
    ref.oid.B = 0;
    ref.clid = NxClassId(kCountedClass, 0);
    // A record as version 3 of the class wrote it.
    NxTransactionResource* resource = base->CurrentTransactionResource();
    u16 found = 0;
    NxPersClassBuffer record(resource, ref.oid, 0, 12, found, NxFLAT);
    NxRef older = ref;
    older.clid.version = 3;
    NxRecordHeader header(older);
    if (!out.Check(record.WriteHeader(header) >= 0, "the header was not written")) return;
    NxErrorDetails* details = NxErrorDetails::GetTLSErrorDetails(nullptr, 1);
    if (details != nullptr) details->Clear();
    NxBucket* bucket = nullptr;
    out.Result("store", admin->StoreBuffer(resource, &record, ref, nullptr, nullptr, nullptr, 0,
                                           bucket));
    const NxErrorDetail* detail = details != nullptr ? details->GetFirst() : nullptr;
    out.Result("details", details != nullptr ? static_cast<long>(details->GetCount()) : 0);
    if (detail != nullptr) {
      out.Result("detail code", detail->_errorcode);
      out.Check(detail->_originator.oid == ref.oid, "the detail names another object");
    }
    out.Result("objects", static_cast<long>(ReadAll(out, base).size()));
  });
  EXPECT_EQ(end.exitCode, 0);
  EXPECT_EQ(end.Result("store"), ERR_NX_AUTO_VALUE_OLD_VERSION);
  EXPECT_EQ(end.Result("details"), 1);
  EXPECT_EQ(end.Result("detail code"), ERR_NX_AUTO_VALUE_OLD_VERSION);
  EXPECT_EQ(end.Result("objects"), 0) << "nothing was stored";
}

}  // namespace
}  // namespace local_crash
