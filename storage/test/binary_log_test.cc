// Binary log files: the stored form, round trips in both directions,
// damage against each open mode, crashes of the writer and the size limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "inc/internal/nxbinlog.h"
#include "inc/internal/nxsecerr.h"
#include "inc/nxtypmgr.h"
#include "inc/tools/nxbyteorder.h"
#include "storage/test/fault_file_table.h"
#include "storage/test/storage_test_util.h"
#include "storage/test/test_config.h"

namespace {

// The kind is the first word of the file header, and an open with another kind is refused. The
// maximum is large enough to play no part except where a test sets its own limit or builds lengths
// from it.
constexpr u32 kKind = 1234;
constexpr u32 kPairType = 7;
constexpr u32 kMaxSize = 1u << 30;

// A record of two u32 fields and, optionally, attached bytes.
class Pair : public NxBinaryLoggable {
 public:
  // The defaults let an empty Pair serve as the target of a Restore as well as the source of a
  // Dump.
  Pair(u32 first = 0, u32 second = 0) : a(first), b(second) {}
  u32 EntityType() const override { return type; }
  void* CreateOperation() override { return nullptr; }
  // The list handed out points to descriptors that must outlive the call, hence the statics. A
  // null pointer ends the list, so the list with nothing but null describes a record without
  // fields.
  void GetDesc(NxBinaryLoggableDesc**& list) const override {
    static NxBinaryLoggableDesc first{NX_LOG_FIELD_U32, Offset(&Pair::a)};
    static NxBinaryLoggableDesc second{NX_LOG_FIELD_U32, Offset(&Pair::b)};
    static NxBinaryLoggableDesc* fields[] = {&first, &second, nullptr};
    static NxBinaryLoggableDesc* none[] = {nullptr};
    list = no_fields ? none : fields;
  }
  void GetMemFile(MemFile*& file, unsigned& attached_type) const override {
    file = attached;
    // The attached entity carries the record's own type with the attached flag added, which is how
    // the tests tell it from the main entity.
    attached_type = attached != nullptr ? (type | NX_LOG_TYPE_ATTACHED) : 0;
  }

  u32 a, b;
  u32 type = kPairType;
  bool no_fields = false;
  MemFile* attached = nullptr;

 private:
  // Takes the offset from the addresses in a real object, because offsetof is not guaranteed for a
  // class with virtual functions.
  static size_t Offset(u32 Pair::*member) {
    static Pair probe;
    return static_cast<size_t>(reinterpret_cast<const char*>(&(probe.*member)) -
                               reinterpret_cast<const char*>(&probe));
  }
};

// Builds the expected file contents low byte first without regard to the host's order: 44 becomes
// 2C 00 00 00.
std::string Bytes(std::initializer_list<u32> words) {
  std::string out;
  for (u32 w : words) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>(w >> (8 * i));
  }
  return out;
}

u32 Word(const std::string& bytes, size_t at) {
  u32 w = 0;
  // The cast to u8 keeps a byte of 0x80 or more from being sign-extended over the higher bytes.
  // The caller must make sure that four bytes exist at the position.
  for (int i = 3; i >= 0; --i) w = (w << 8) | static_cast<u8>(bytes[at + i]);
  return w;
}

class BinaryLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Installed before any log is opened, so that the log's file operations pass through the table
    // that can kill the writer, tear a write or lose unsynced data.
    bksSetFileTable(&fault_);
    path_ = dir_.File("log.nxl");
  }
  // The global pointer has to be cleared here, because fault_ is destroyed with the fixture right
  // afterwards.
  void TearDown() override { bksSetFileTable(nullptr); }

  // Writes `count` pairs (i, 10 * i) into a new file and closes it.
  void WriteFile(int count, bool stamps = false, MemFile* attached = nullptr) {
    NxVioLogFile log(kMaxSize, kKind, nullptr);
    if (stamps) log.SetUseTimestamps();
    // Demands a newly created file, so a test that calls this in a loop has to remove the previous
    // file first.
    ASSERT_EQ(log.Open(path_.c_str(), NxBinaryLogFileReadWriteCreate), SEC_WRN_LOG_CREATED);
    for (int i = 1; i <= count; ++i) {
      Pair p(i, 10 * i);
      p.attached = attached;
      ASSERT_EQ(log.Dump(&p), 0);
    }
    ASSERT_EQ(log.Close(), 0);
  }

  // Reads every record forwards from the user's position.
  static std::vector<std::pair<u32, u32>> ReadForward(NxVioLogFile& log,
                                                      NxBinaryLogFileUser* user,
                                                      MemFile* attached = nullptr) {
    std::vector<std::pair<u32, u32>> out;
    for (;;) {
      nx_log_entity_header_t header;
      int rc = log.ReadEntityHeader(&header, user);
      // Either call failing ends the loop, so the end of the file and damage look alike here.
      // Callers notice damage by comparing the list with the records they expect.
      if (rc != 0) break;
      Pair p;
      p.attached = attached;
      // Restore reads the fields of the entity whose header was just read and leaves the cursor at
      // the next one; the loop relies on this pairing.
      if (log.Restore(&p, user) != 0) break;
      out.emplace_back(p.a, p.b);
    }
    return out;
  }

  // After a power loss: an event log's writer opens the file, appends
  // `appended` and closes it; `records` is then every record a reader finds
  // from the start.
  void AppendAfterPowerLoss(Pair appended, std::vector<std::pair<u32, u32>>& records) {
    {
      NxVioLogFile log(kMaxSize, kKind, nullptr);
      log.SetIsEventLog();
      const int rc = log.Open(path_.c_str(), NxBinaryLogFileReadWrite);
      // What the power loss kept decides the result: a whole file opens with 0, one with a damaged
      // tail is recovered with a warning.
      ASSERT_TRUE(rc == 0 || rc == SEC_WRN_LOG_RECOVERED) << rc;
      ASSERT_EQ(log.Dump(&appended), 0);
      ASSERT_EQ(log.Close(), 0);
    }
    NxVioLogFile reader(kMaxSize, kKind, nullptr);
    // A plain 0 is required, since the writer above has closed the file cleanly and nothing may be
    // left to recover.
    ASSERT_EQ(reader.Open(path_.c_str(), NxBinaryLogFileReadOnly), 0);
    records = ReadForward(reader, reader.DefaultUser());
  }

  static std::vector<std::pair<u32, u32>> Expected(int count) {
    // Mirrors the pairs of WriteFile: a count of 2 gives {1, 10} and {2, 20}.
    std::vector<std::pair<u32, u32>> out;
    for (int i = 1; i <= count; ++i) out.emplace_back(i, 10 * i);
    return out;
  }

  NxTestConfig config_;
  NxFaultFileTable fault_;
  NxTempDir dir_;
  std::string path_;
};

TEST_F(BinaryLogTest, NewFileHoldsOnlyItsHeader) {
  {
    NxVioLogFile log(kMaxSize, kKind, nullptr);
    EXPECT_EQ(log.Open(path_.c_str(), NxBinaryLogFileReadWriteCreate), SEC_WRN_LOG_CREATED);
    // The third word is the end of the entities and the fourth stays 0 while the file is open for
    // writing; a clean close sets it to the end as well.
    EXPECT_EQ(ReadWholeFile(path_), Bytes({kKind, 16, 16, 0}));
    // An object that is already open refuses a second Open, whatever the mode.
    EXPECT_EQ(log.Open(path_.c_str(), NxBinaryLogFileReadWrite), SEC_ERR_LOG_STATE);
  }
  NxVioLogFile again(kMaxSize, kKind, nullptr);
  // The create mode opens an existing file without the created warning and keeps it.
  EXPECT_EQ(again.Open(path_.c_str(), NxBinaryLogFileReadWriteCreate), 0);
  EXPECT_EQ(again.Close(), 0);
  EXPECT_EQ(again.Close(), SEC_ERR_LOG_STATE);
  NxVioLogFile missing(kMaxSize, kKind, nullptr);
  EXPECT_EQ(missing.Open(dir_.File("none").c_str(), NxBinaryLogFileReadWrite), SEC_ERR_NO_FILE);
  EXPECT_EQ(missing.Open(dir_.File("none").c_str(), NxBinaryLogFileReadOnly), SEC_ERR_NO_FILE);
  // Neither failed open may leave an empty file behind.
  EXPECT_FALSE(FileExists(dir_.File("none")));
}

TEST_F(BinaryLogTest, StoredFormIsExact) {
  WriteFile(1);
  // The words are the checksum (filled in below), type, length, 16 for the entity header, the two
  // fields, and the length again as trailer: 16 + 8 + 4 = 28.
  std::string entity = Bytes({0, kPairType, 28, 16, 1, 10, 28});
  // The checksum covers the 24 bytes behind its own word, trailer included.
  u32 checksum = CalcCheckSum(reinterpret_cast<const u8*>(entity.data()) + 4, 24, nullptr);
  entity.replace(0, 4, Bytes({checksum}));
  // One entity of 28 bytes behind the header of 16 ends at 44, and after the clean close both end
  // words say so.
  EXPECT_EQ(ReadWholeFile(path_), Bytes({kKind, 16, 44, 44}) + entity);
}

TEST_F(BinaryLogTest, StampsGoIntoMainEntitiesOnly) {
  MemFile attached(0, 8);
  ASSERT_EQ(attached.Put(reinterpret_cast<const u8*>("abc"), 0, 3), 3);
  WriteFile(1, true, &attached);
  std::string bytes = ReadWholeFile(path_);
  // The main entity takes 16 bytes of header, 7 of stamp, 8 of fields and 4 of trailer, 35 in all.
  // The attached one has no stamp: 16 + 3 + 4 = 23.
  ASSERT_EQ(bytes.size(), 16u + 35 + 23);
  EXPECT_EQ(Word(bytes, 16 + 4), kPairType | NX_LOG_TYPE_TIME_STAMP);
  EXPECT_EQ(Word(bytes, 16 + 8), 35u);  // 23 + two fields + trailer
  // The stamp begins behind the 16 header bytes with its year, low byte first.
  EXPECT_GE(static_cast<u8>(bytes[16 + 16]) | static_cast<u8>(bytes[16 + 17]) << 8, 2000);
  // The attached entity starts at 16 + 35 = 51, and its type lacks the time stamp flag.
  EXPECT_EQ(Word(bytes, 51 + 4), kPairType | NX_LOG_TYPE_ATTACHED);
  EXPECT_EQ(Word(bytes, 51 + 8), 23u);
  EXPECT_EQ(bytes.substr(51 + 16, 3), "abc");
  EXPECT_EQ(Word(bytes, bytes.size() - 4), 23u);
}

struct RoundTrip {
  bool stamps;
  bool attached;
};

TEST_F(BinaryLogTest, RoundTripForwardsAndBackwards) {
  for (RoundTrip c : {RoundTrip{false, false}, RoundTrip{true, false}, RoundTrip{false, true},
                      RoundTrip{true, true}}) {
    SCOPED_TRACE(testing::Message() << "stamps " << c.stamps << " attached " << c.attached);
    MemFile out(0, 8);
    ASSERT_EQ(out.Put(reinterpret_cast<const u8*>("payload"), 0, 7), 7);
    // Passes when the file was removed or was not there, as in the first round; WriteFile needs to
    // create it.
    ASSERT_EQ(std::remove(path_.c_str()) == 0 || !FileExists(path_), true);
    WriteFile(5, c.stamps, c.attached ? &out : nullptr);
    std::string bytes = ReadWholeFile(path_);
    EXPECT_EQ(Word(bytes, 8), bytes.size());
    EXPECT_EQ(Word(bytes, 12), bytes.size());

    NxVioLogFile log(kMaxSize, kKind, nullptr);
    ASSERT_EQ(log.Open(path_.c_str(), NxBinaryLogFileReadOnly), 0);
    MemFile in(16, 8);
    NxBinaryLogFileUser* user = log.DefaultUser();
    EXPECT_EQ(ReadForward(log, user, c.attached ? &in : nullptr), Expected(5));
    if (c.attached) {
      EXPECT_EQ(std::string(reinterpret_cast<char*>(in.GetPtr(0)), 7), "payload");
    }
    nx_log_entity_header_t header;
    // Reading on from the last entity reports the end of the file, which is distinct from the
    // codes for damage.
    EXPECT_EQ(log.ReadEntityHeader(&header, user), SEC_ERR_END_OF_FILE);

    // Backwards from the end, through a second cursor.
    NxBinaryLogFileUser* back = nullptr;
    ASSERT_EQ(log.Attach(back), 0);
    ASSERT_EQ(log.EndPos(back), 0);
    std::vector<std::pair<u32, u32>> reversed;
    while (log.PreviousEntity(back) == 0) {
      // Going backwards stops at main entities only: with attached data in the file the type seen
      // is still that of the pair.
      EXPECT_EQ(back->header.type, kPairType);
      EXPECT_EQ(back->header.timeStamp.IsNullValue(), !c.stamps);
      // Restore moves the cursor forwards past the entity. Without putting the position back,
      // PreviousEntity would find the same entity again and the loop would not end.
      u32 at = back->position;
      Pair p;
      p.attached = c.attached ? &in : nullptr;
      ASSERT_EQ(log.Restore(&p, back), 0);
      reversed.emplace(reversed.begin(), p.a, p.b);
      back->position = at;
    }
    EXPECT_EQ(reversed, Expected(5));
    // The cursor has come to rest on the first entity, directly behind the file header, and
    // another step back is an error that leaves no entity to read.
    EXPECT_EQ(back->position, 16u);
    EXPECT_EQ(log.PreviousEntity(back), SEC_ERR_LOG_POSITION);
    unsigned distance = 0;
    EXPECT_EQ(log.GetDistance(back, distance), 0);  // the default user read to the end
    // The distance runs from this cursor, at 16, to the default user's position at the end of the
    // file.
    EXPECT_EQ(distance, bytes.size() - 16);
    // One byte past the default user's position, so the distance would be negative and -1 is
    // returned.
    back->position = static_cast<u32>(bytes.size()) + 1;
    EXPECT_EQ(log.GetDistance(back, distance), -1);
    EXPECT_EQ(log.Detach(back), 0);
    EXPECT_EQ(back, nullptr);
  }
}

TEST_F(BinaryLogTest, ForeignCursorsAreRefused) {
  WriteFile(1);
  NxVioLogFile log(kMaxSize, kKind, nullptr);
  NxVioLogFile other(kMaxSize, kKind, nullptr);
  ASSERT_EQ(log.Open(path_.c_str(), NxBinaryLogFileReadOnly), 0);
  // The cursor belongs to another log object. The log asked is open and its file is sound, so the
  // refusal can come only from the ownership.
  NxBinaryLogFileUser stranger(&other);
  nx_log_entity_header_t header;
  EXPECT_EQ(log.ReadEntityHeader(&header, &stranger), SEC_ERR_LOG_FOREIGN_USER);
  EXPECT_EQ(log.StartPos(&stranger), SEC_ERR_LOG_FOREIGN_USER);
  unsigned position = 0;
  EXPECT_EQ(log.GetPosition(&stranger, position), SEC_ERR_LOG_FOREIGN_USER);
}

TEST_F(BinaryLogTest, ReadingAClosedFileLeavesItsHeader) {
  WriteFile(2);
  std::string before = ReadWholeFile(path_);
  {
    NxVioLogFile log(kMaxSize, kKind, nullptr);
    ASSERT_EQ(log.Open(path_.c_str(), NxBinaryLogFileReadWrite), 0);
    // A log opened for writing stands at the end of its entities, so reading forwards finds
    // nothing although the file holds two records.
    EXPECT_EQ(ReadForward(log, log.DefaultUser()), (std::vector<std::pair<u32, u32>>{}));
  }
  // Compared after the block so that the closing in the destructor counts too: opening for writing
  // without adding an entity must leave every byte as it was.
  EXPECT_EQ(ReadWholeFile(path_), before);
  NxVioLogFile wrong(kMaxSize, kKind + 1, nullptr);
  EXPECT_EQ(wrong.Open(path_.c_str(), NxBinaryLogFileReadOnly), SEC_ERR_LOG_KIND);
}

// The kinds of damage, made to a closed file of three pairs (each entity
// 28 bytes: 16..44, 44..72, 72..100).
enum class Damage { kCutInLast, kFlippedByteUnclean, kEndBeyondFile, kCleanEndMismatch };

struct DamageCase {
  Damage damage;
  const char* name;
  // A negative value means that the open is refused; the survivors then go unchecked, because the
  // test ends there for that mode.
  int read_only;   // Open result of each mode
  int read_write;
  int event_log;
  int survivors;   // records readable after a tolerant open
};

void MakeDamage(const std::string& path, Damage damage) {
  std::string bytes = ReadWholeFile(path);
  switch (damage) {
    case Damage::kCutInLast:
      // The file of 100 bytes is cut inside the third entity (72 to 100) while its header still
      // claims a clean end at 100.
      bytes.resize(90);
      break;
    case Damage::kFlippedByteUnclean:
      // Byte 20 of the third entity is the low byte of its second field, so 30 becomes 31 and the
      // checksum no longer matches.
      bytes[72 + 20] ^= 0x01;
      bytes.replace(8, 8, Bytes({16, 0}));  // written since opening, end at 16
      break;
    case Damage::kEndBeyondFile:
      // The third word claims an end at 5000 in a file of 100 bytes, and the 0 behind it marks the
      // file as not closed.
      bytes.replace(8, 8, Bytes({5000, 0}));
      break;
    case Damage::kCleanEndMismatch:
      // The closing word is neither 0 nor equal to the end, a state that no sequence of open and
      // close leaves behind in these tests.
      bytes.replace(8, 8, Bytes({100, 72}));
      break;
  }
  WriteWholeFile(path, bytes);
}

TEST_F(BinaryLogTest, DamageAgainstEachOpenMode) {
  // A plain writer refuses a damaged last entity, while an event log cuts it off and goes on. A
  // wrong end in an unclosed header costs nothing, because the three entities themselves are
  // whole. Contradicting end words are refused in every mode.
  const DamageCase cases[] = {
      // A cleanly closed file is trusted by a reader; its cut entity then
      // ends the reading.
      {Damage::kCutInLast, "cut inside the last entity", 0, SEC_ERR_LOG_POSITION, SEC_WRN_LOG_RECOVERED, 2},
      {Damage::kFlippedByteUnclean, "flipped byte", SEC_WRN_LOG_RECOVERED, SEC_ERR_LOG_CHECKSUM,
       SEC_WRN_LOG_RECOVERED, 2},
      {Damage::kEndBeyondFile, "header end beyond the file", 0, 0, 0, 3},
      {Damage::kCleanEndMismatch, "clean end mismatch", SEC_ERR_LOG_BAD_POSITION,
       SEC_ERR_LOG_BAD_POSITION, SEC_ERR_LOG_BAD_POSITION, 0},
  };
  for (const DamageCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Mode 0 reads only, 1 writes a plain log and 2 writes an event log. The file is built and
    // damaged afresh for each, since a tolerant open may change it.
    for (int open_mode = 0; open_mode < 3; ++open_mode) {
      std::remove(path_.c_str());
      WriteFile(3);
      MakeDamage(path_, c.damage);
      NxVioLogFile log(kMaxSize, kKind, nullptr);
      bool event_log = open_mode == 2;
      if (event_log) log.SetIsEventLog();
      int expected = open_mode == 0 ? c.read_only : open_mode == 1 ? c.read_write : c.event_log;
      int rc = log.Open(path_.c_str(),
                        open_mode == 0 ? NxBinaryLogFileReadOnly : NxBinaryLogFileReadWrite);
      EXPECT_EQ(rc, expected) << "mode " << open_mode;
      if (rc < 0) continue;
      if (open_mode == 0) {
        EXPECT_EQ(ReadForward(log, log.DefaultUser()), Expected(c.survivors));
        continue;
      }
      // The writer stands behind the last whole entity and appends there.
      Pair next(99, 990);
      ASSERT_EQ(log.Dump(&next), 0);
      ASSERT_EQ(log.Close(), 0);
      NxVioLogFile reader(kMaxSize, kKind, nullptr);
      ASSERT_EQ(reader.Open(path_.c_str(), NxBinaryLogFileReadOnly), 0);
      // The reader must open without a warning and find the new pair directly behind the
      // survivors, so nothing of the damaged tail may remain in between.
      auto expected_records = Expected(c.survivors);
      expected_records.emplace_back(99, 990);
      EXPECT_EQ(ReadForward(reader, reader.DefaultUser()), expected_records);
    }
  }
}

TEST_F(BinaryLogTest, RecoveredEventLogRewritesItsHeader) {
  WriteFile(3);
  MakeDamage(path_, Damage::kCutInLast);
  NxVioLogFile log(kMaxSize, kKind, nullptr);
  log.SetIsEventLog();
  ASSERT_EQ(log.Open(path_.c_str(), NxBinaryLogFileReadWrite), SEC_WRN_LOG_RECOVERED);
  // Read while the log is still open: the end is back at 72, behind the second entity, and the 0
  // marks the file open. The recovery thus reaches the header before any entity is added.
  EXPECT_EQ(ReadWholeFile(path_).substr(0, 16), Bytes({kKind, 16, 72, 0}));
}

TEST_F(BinaryLogTest, KilledWriterLeavesWhatItWrote) {
  for (int k = 1; k <= 4; ++k) {
    SCOPED_TRACE(k);
    std::remove(path_.c_str());
    {
      NxVioLogFile log(kMaxSize, kKind, nullptr);
      ASSERT_EQ(log.Open(path_.c_str(), NxBinaryLogFileReadWriteCreate), SEC_WRN_LOG_CREATED);
      for (int i = 1; i <= k; ++i) {
        Pair p(i, 10 * i);
        ASSERT_EQ(log.Dump(&p), 0);
      }
      // Must come before the block ends, because the destructor closes the log and would otherwise
      // mark the file as cleanly closed.
      fault_.Kill();  // the close writes nothing any more
    }
    fault_.Revive();
    NxVioLogFile log(kMaxSize, kKind, nullptr);
    // Even a plain log opens with 0 and no warning: the header may lag behind, but the entities
    // behind its end are whole and are found.
    ASSERT_EQ(log.Open(path_.c_str(), NxBinaryLogFileReadWrite), 0);
    Pair p(100, 1000);
    ASSERT_EQ(log.Dump(&p), 0);
    ASSERT_EQ(log.Close(), 0);
    NxVioLogFile reader(kMaxSize, kKind, nullptr);
    ASSERT_EQ(reader.Open(path_.c_str(), NxBinaryLogFileReadOnly), 0);
    auto expected = Expected(k);
    expected.emplace_back(100, 1000);
    EXPECT_EQ(ReadForward(reader, reader.DefaultUser()), expected);
  }
}

// After a killed writer, the reopen and its first entity sync the file at
// most once: once when the writer's header claims fewer entities than it
// wrote (that sync makes what the reopen recovered durable), never when the
// header already marks the file open at its real end. A power loss right
// after the first entity, whatever becomes of its unsynced bytes, keeps
// every recovered entity and leaves a file the next opener reads and
// appends to.
TEST_F(BinaryLogTest, AReopenAfterAKilledWriterSyncsOnceAndKeepsWhatItRecovered) {
  for (int k = 1; k <= 3; ++k) {
    for (const auto& [fate, keep] : NxFaultFileTable::PowerLossFates()) {
      SCOPED_TRACE(std::to_string(k) + " entities, " + fate);
      std::remove(path_.c_str());
      {
        NxVioLogFile log(kMaxSize, kKind, nullptr);
        log.SetIsEventLog();
        ASSERT_EQ(log.Open(path_.c_str(), NxBinaryLogFileReadWriteCreate), SEC_WRN_LOG_CREATED);
        for (int i = 1; i <= k; ++i) {
          Pair p(i, 10 * i);
          ASSERT_EQ(log.Dump(&p), 0);
        }
        fault_.Kill();
      }
      fault_.Revive();
      {
        // The table counts syncs over the whole test, so only the difference belongs to this
        // reopen.
        const int syncs = fault_.Syncs(path_);
        NxVioLogFile log(kMaxSize, kKind, nullptr);
        log.SetIsEventLog();
        ASSERT_EQ(log.Open(path_.c_str(), NxBinaryLogFileReadWrite), 0);
        Pair p(100, 1000);
        ASSERT_EQ(log.Dump(&p), 0);
        // With one entity the header already names the real end and no sync is due. With two or
        // three it lags behind, and one sync makes the recovered entities durable.
        EXPECT_EQ(fault_.Syncs(path_) - syncs, k == 1 ? 0 : 1);
        fault_.Kill();  // the close writes nothing
      }
      fault_.PowerLossKeeping(keep);
      std::vector<std::pair<u32, u32>> records;
      // An ASSERT inside the helper leaves only the helper; this wrapper makes the test stop as
      // well.
      ASSERT_NO_FATAL_FAILURE(AppendAfterPowerLoss(Pair(200, 2000), records));
      auto recovered = Expected(k);
      auto with_first = recovered;
      with_first.emplace_back(100, 1000);
      recovered.emplace_back(200, 2000);
      with_first.emplace_back(200, 2000);
      // The pair 100 was written but not synced after it, so it may be lost or kept. The recovered
      // pairs before it and the pair 200 behind it must be there in both cases.
      EXPECT_TRUE(records == recovered || records == with_first) << records.size() << " records";
    }
  }
}

// The first entities after a clean close: an event log marks itself open
// without a sync, any other log syncs that mark with its first entity. A
// power loss before the next sync, whatever it keeps of the unsynced
// writes, leaves every entity of the clean file and no hole: the next
// opener's entity is read behind the survivors.
TEST_F(BinaryLogTest, FirstEntitiesAfterACleanCloseAndAPowerLossLeaveNoHole) {
  struct Case {
    bool event_log;
    int syncs;  // of the open and two entities
  };
  NxFaultFileTable::Fates fates = NxFaultFileTable::PowerLossFates();
  // The function gives the number of bytes kept of each unsynced write: none of the first, all of
  // the later ones. This covers the order in which a later write reaches the disk and an earlier
  // one does not.
  fates.emplace_back("the first unsynced write lost", [](size_t i) { return i == 0 ? 0 : SIZE_MAX; });
  for (const Case c : {Case{true, 0}, Case{false, 1}}) {
    for (const auto& [fate, keep] : fates) {
      SCOPED_TRACE(std::string(c.event_log ? "event log, " : "plain log, ") + fate);
      std::remove(path_.c_str());
      WriteFile(2);
      {
        const int syncs = fault_.Syncs(path_);
        NxVioLogFile log(kMaxSize, kKind, nullptr);
        if (c.event_log) log.SetIsEventLog();
        ASSERT_EQ(log.Open(path_.c_str(), NxBinaryLogFileReadWrite), 0);
        Pair first(100, 1000), second(101, 1010);
        ASSERT_EQ(log.Dump(&first), 0);
        ASSERT_EQ(log.Dump(&second), 0);
        EXPECT_EQ(fault_.Syncs(path_) - syncs, c.syncs);
        fault_.Kill();  // the close writes nothing
      }
      fault_.PowerLossKeeping(keep);
      std::vector<std::pair<u32, u32>> records;
      ASSERT_NO_FATAL_FAILURE(AppendAfterPowerLoss(Pair(200, 2000), records));
      // The two entities of the clean file and the one appended after the power loss are the least
      // that can be found.
      ASSERT_GE(records.size(), 3u);
      EXPECT_EQ(records.back(), (std::pair<u32, u32>{200, 2000}));
      records.pop_back();
      const std::vector<std::pair<u32, u32>> written = {{1, 10}, {2, 20}, {100, 1000}, {101, 1010}};
      // Needed before the comparison below, which would otherwise read past the end of the written
      // pairs.
      ASSERT_LE(records.size(), written.size());
      // An event log has synced nothing since the clean close, so only the first two pairs are
      // certain. The other log's one sync comes with the pair 100, which makes three.
      EXPECT_GE(records.size(), c.event_log ? 2u : 3u) << "the synced entities survive";
      // The survivors must be a beginning of what was written. A result of 1, 2 and 101 would fail
      // here, because the third place belongs to 100.
      EXPECT_TRUE(std::equal(records.begin(), records.end(), written.begin()));
    }
  }
}

TEST_F(BinaryLogTest, PowerLossKeepsTheSyncedEntitiesAndATornOneIsCut) {
  {
    NxVioLogFile log(kMaxSize, kKind, nullptr);
    log.SetIsEventLog();
    ASSERT_EQ(log.Open(path_.c_str(), NxBinaryLogFileReadWriteCreate), SEC_WRN_LOG_CREATED);
    Pair first(1, 10);
    ASSERT_EQ(log.Dump(&first), 0);  // marks the file open
    ASSERT_EQ(log.Flush(), 0);       // syncs the first entity's end
    Pair second(2, 20);
    fault_.TearNthWrite(1, 16);  // only the first sector reaches the disk
    // The torn write must be reported to the caller, not only found at the next open.
    EXPECT_EQ(log.Dump(&second), SEC_ERR_ACCESS);
  }
  fault_.PowerLoss();
  std::vector<std::pair<u32, u32>> records;
  ASSERT_NO_FATAL_FAILURE(AppendAfterPowerLoss(Pair(3, 30), records));
  // The torn second pair is gone, and the third follows the first without a gap or leftover bytes.
  EXPECT_EQ(records, (std::vector<std::pair<u32, u32>>{{1, 10}, {3, 30}}));
}

TEST_F(BinaryLogTest, SizeLimit) {
  // Room for two pairs below the reserve: 16 + 2 * 28 = 72.
  const u32 maximum = 72 + NX_LOG_SIZE_RESERVE;
  NxVioLogFile log(maximum, kKind, nullptr);
  ASSERT_EQ(log.Open(path_.c_str(), NxBinaryLogFileReadWriteCreate), SEC_WRN_LOG_CREATED);
  Pair p(1, 10);
  ASSERT_EQ(log.Dump(&p), 0);
  ASSERT_EQ(log.Dump(&p), 0);
  // A third pair would end at 100, beyond the 72 bytes available to ordinary records.
  EXPECT_EQ(log.Dump(&p), SEC_ERR_FILE_TOO_LARGE);
  Pair mark(2, 20);
  // An entity of this type may use the reserve, so it is accepted where an ordinary pair has just
  // been refused.
  mark.type = NX_LOG_SWITCH_MEDIUM_MARK;
  EXPECT_EQ(log.Dump(&mark), 0);
  // Too big even for an empty file: written anyway.
  MemFile big(128, 8);
  ASSERT_EQ(big.SizeSet(100), 0);
  Pair huge(3, 30);
  huge.attached = &big;
  EXPECT_EQ(log.Dump(&huge), 0);
  // The refused entity left nothing behind.
  EXPECT_EQ(log.Dump(&p), SEC_ERR_FILE_TOO_LARGE);
  ASSERT_EQ(log.Close(), 0);
  // After the header come three entities of 28 bytes (two pairs and the mark), then the large
  // record with 28 for the pair and 16 + 100 + 4 = 120 for its attachment. The two refused pairs
  // add nothing.
  EXPECT_EQ(ReadWholeFile(path_).size(), 16u + 3 * 28 + 28 + 120);
}

TEST_F(BinaryLogTest, RecordWithoutFieldsWritesItsAttachedEntityOnly) {
  MemFile data(0, 8);
  ASSERT_EQ(data.Put(reinterpret_cast<const u8*>("xyz"), 0, 3), 3);
  {
    NxVioLogFile log(kMaxSize, kKind, nullptr);
    ASSERT_EQ(log.Open(path_.c_str(), NxBinaryLogFileReadWriteCreate), SEC_WRN_LOG_CREATED);
    Pair p;
    p.no_fields = true;
    p.attached = &data;
    ASSERT_EQ(log.Dump(&p), 0);
    ASSERT_EQ(log.Close(), 0);
  }
  std::string bytes = ReadWholeFile(path_);
  // Only the attached entity follows the file header: 16 + 3 + 4 = 23 bytes. A main entity without
  // fields would have added its own header and trailer.
  ASSERT_EQ(bytes.size(), 16u + 23);
  EXPECT_EQ(Word(bytes, 16 + 4), kPairType | NX_LOG_TYPE_ATTACHED);
  NxVioLogFile log(kMaxSize, kKind, nullptr);
  ASSERT_EQ(log.Open(path_.c_str(), NxBinaryLogFileReadOnly), 0);
  MemFile in(16, 8);
  EXPECT_EQ(log.ReadMemFile(kPairType | NX_LOG_TYPE_ATTACHED, &in, log.DefaultUser()), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(in.GetPtr(0)), 3), "xyz");
  // Reading the attached entity moves the cursor past its trailer, to the end of the file.
  EXPECT_EQ(log.DefaultUser()->position, 16u + 23);
}

TEST_F(BinaryLogTest, AttachedEntityChecks) {
  MemFile data(0, 8);
  ASSERT_EQ(data.Put(reinterpret_cast<const u8*>("xyz"), 0, 3), 3);
  WriteFile(1, false, &data);
  struct Case {
    const char* name;
    size_t at;
    int expected;
  };
  // The attached entity starts at 44: header, 3 bytes, trailer at 63.
  const Case cases[] = {
      {"byte", 44 + 17, SEC_ERR_LOG_CHECKSUM},
      {"trailer", 63, SEC_ERR_LOG_TRAILER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(path_.c_str());
    WriteFile(1, false, &data);
    std::string bytes = ReadWholeFile(path_);
    // Offset 61 is the second attached byte. At 63 the flip turns the trailer's length from 23
    // into 7, and the trailer's own error is expected instead of the checksum's.
    bytes[c.at] ^= 0x10;
    WriteWholeFile(path_, bytes);
    NxVioLogFile log(kMaxSize, kKind, nullptr);
    ASSERT_EQ(log.Open(path_.c_str(), NxBinaryLogFileReadOnly), 0);
    nx_log_entity_header_t header;
    // The main entity is unharmed, so its header must still read; the error below can then come
    // only from the attached part.
    ASSERT_EQ(log.ReadEntityHeader(&header, log.DefaultUser()), 0);
    MemFile in(16, 8);
    Pair p;
    p.attached = &in;
    EXPECT_EQ(log.Restore(&p, log.DefaultUser()), c.expected);
  }
  NxVioLogFile log(kMaxSize, kKind, nullptr);
  std::remove(path_.c_str());
  WriteFile(1, false, &data);
  ASSERT_EQ(log.Open(path_.c_str(), NxBinaryLogFileReadOnly), 0);
  MemFile in(16, 8);
  // The cursor stands on the main entity, whose type differs from the one asked for.
  EXPECT_EQ(log.ReadMemFile(kPairType | NX_LOG_TYPE_ATTACHED, &in, log.DefaultUser()),
            SEC_ERR_LOG_OTHER_TYPE);
  EXPECT_EQ(log.DefaultUser()->position, 44u);  // a main entity is skipped
}

TEST_F(BinaryLogTest, AnEntityLengthBeyondTheFileIsDamageNotAnAllocation) {
  // Lengths below the size limit that the file cannot hold once made the
  // reader allocate them (close to 1 GiB for a log of a few dozen bytes).
  MemFile data(0, 8);
  ASSERT_EQ(data.Put(reinterpret_cast<const u8*>("xyz"), 0, 3), 3);
  struct Case {
    const char* name;
    size_t length_at;  // the entity's length word
    u32 length;
    int header, restore;
  };
  // A main entity at 16 with a length of kMaxSize - 16 would end exactly at the size limit, so a
  // check against that limit alone would let it through. The length has to be compared with the
  // file itself.
  const Case cases[] = {
      {"main entity", 16 + 8, kMaxSize - 16, SEC_ERR_LOG_POSITION, SEC_ERR_LOG_POSITION},
      {"main entity one byte long", 16 + 8, 29, SEC_ERR_LOG_POSITION, SEC_ERR_LOG_POSITION},
      {"attached entity", 44 + 8, kMaxSize - 16, 0, SEC_ERR_LOG_NO_ATTACHED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(path_.c_str());
    WriteFile(1, false, &data);
    std::string bytes = ReadWholeFile(path_);
    u32 length = c.length;
    // The 29 only marks this case. The pair is followed by an attached entity of 23 bytes, so 29
    // would still end inside the file of 67; the length used is 67 - 16 + 1 = 52, one byte too
    // many.
    if (c.length == 29) length = static_cast<u32>(bytes.size()) - 16 + 1;
    bytes.replace(c.length_at, 4, Bytes({length}));
    WriteWholeFile(path_, bytes);
    NxVioLogFile log(kMaxSize, kKind, nullptr);
    ASSERT_EQ(log.Open(path_.c_str(), NxBinaryLogFileReadOnly), 0);
    nx_log_entity_header_t header;
    // With damage in the attached entity the main header reads well, and only Restore, which goes
    // on to the attached part, fails.
    EXPECT_EQ(log.ReadEntityHeader(&header, log.DefaultUser()), c.header);
    MemFile in(16, 8);
    Pair p;
    p.attached = &in;
    EXPECT_EQ(log.Restore(&p, log.DefaultUser()), c.restore);
    // The buffer started with 16 bytes and must not have grown, which shows that the false length
    // was refused before any memory was taken for it.
    EXPECT_LE(in.SizeGet(), 16);
  }
}

// A record of base-type fields stored by the type manager.
class Mixed : public NxBinaryLoggable {
 public:
  u32 EntityType() const override { return 9; }
  void* CreateOperation() override { return nullptr; }
  void GetDesc(NxBinaryLoggableDesc**& list) const override {
    static Mixed probe;
    // The descriptors need offsets from the start of the object, which are measured on a static
    // instance since the class has virtual functions.
    auto at = [](const void* member) {
      return static_cast<size_t>(static_cast<const char*>(member) -
                                 reinterpret_cast<const char*>(&probe));
    };
    static NxBinaryLoggableDesc code_desc{static_cast<u32>(NxINT_T), at(&probe.code)};
    static NxBinaryLoggableDesc fatal_desc{static_cast<u32>(NxSHORT_T), at(&probe.fatal)};
    static NxBinaryLoggableDesc caller_desc{static_cast<u32>(NxWORD_T), at(&probe.caller)};
    // The order of this list is the order in the file: code, fatal, caller.
    static NxBinaryLoggableDesc* fields[] = {&code_desc, &fatal_desc, &caller_desc, nullptr};
    list = fields;
  }
  int code = 0;
  i16 fatal = 0;
  u16 caller = 0;
};

TEST_F(BinaryLogTest, BaseTypeFieldsUseTheirStoredForms) {
  NxTypeMgr types(NxRECENT_TMGR_VERSION);
  {
    // The type manager supplies the stored form of the base types; the pairs of the other tests
    // use the log's own field type and do without one.
    NxVioLogFile log(kMaxSize, kKind, &types);
    ASSERT_EQ(log.Open(path_.c_str(), NxBinaryLogFileReadWriteCreate), SEC_WRN_LOG_CREATED);
    Mixed m;
    m.code = -2609;
    m.fatal = -2;
    m.caller = 10;
    ASSERT_EQ(log.Dump(&m), 0);
    ASSERT_EQ(log.Close(), 0);
  }
  std::string bytes = ReadWholeFile(path_);
  // File header, entity header, 4 + 2 + 2 bytes of fields without padding, and the trailer.
  ASSERT_EQ(bytes.size(), 16u + 16 + 8 + 4);
  // -2609 is 0xFFFFF5CF, -2 is 0xFFFE and 10 is 0x000A, each low byte first. The explicit length
  // is needed because the text ends in a zero byte.
  EXPECT_EQ(bytes.substr(32, 8), std::string("\xcf\xf5\xff\xff\xfe\xff\x0a\x00", 8));
  NxVioLogFile log(kMaxSize, kKind, &types);
  ASSERT_EQ(log.Open(path_.c_str(), NxBinaryLogFileReadOnly), 0);
  nx_log_entity_header_t header;
  ASSERT_EQ(log.ReadEntityHeader(&header, log.DefaultUser()), 0);
  Mixed back;
  ASSERT_EQ(log.Restore(&back, log.DefaultUser()), 0);
  EXPECT_EQ(back.code, -2609);
  EXPECT_EQ(back.fatal, -2);
  EXPECT_EQ(back.caller, 10);
}

}  // namespace

namespace {

// A record of one date-time field.
class Dated : public NxBinaryLoggable {
 public:
  u32 EntityType() const override { return 11; }
  void* CreateOperation() override { return nullptr; }
  void GetDesc(NxBinaryLoggableDesc**& list) const override {
    static Dated probe;
    static NxBinaryLoggableDesc when_desc{NX_LOG_FIELD_DATE_TIME,
                                          NxLoggableMember(probe, &probe.when)};
    static NxBinaryLoggableDesc* fields[] = {&when_desc, nullptr};
    list = fields;
  }
  // Starts as all zeros, so a Restore that left the field alone would fail the comparison with the
  // date written.
  NxDateTime when{0, 0, 0, 0, 0, 0};
};

TEST_F(BinaryLogTest, DateTimesTakeTheTypeManagersStoredForm) {
  NxTypeMgr types(NxRECENT_TMGR_VERSION);
  const NxDateTime when(2019, 5, 27, 10, 20, 30);
  {
    NxVioLogFile log(kMaxSize, kKind, &types);
    log.SetUseTimestamps();
    ASSERT_EQ(log.Open(path_.c_str(), NxBinaryLogFileReadWriteCreate), SEC_WRN_LOG_CREATED);
    Dated d;
    d.when = when;
    ASSERT_EQ(log.Dump(&d), 0);
    ASSERT_EQ(log.Close(), 0);
  }
  std::string bytes = ReadWholeFile(path_);
  // The entity header takes 23 bytes with its stamp, the date-time field 7 and the trailer 4.
  ASSERT_EQ(bytes.size(), 16u + 23 + 7 + 4);
  // 2019 is 0x07E3, stored low byte first, followed by month 5, day 27, hour 10, minute 20 and
  // second 30 in one byte each.
  const std::string field("\xe3\x07\x05\x1b\x0a\x14\x1e", 7);
  EXPECT_EQ(bytes.substr(16 + 23, 7), field);
  char stored[7] = {};
  // The type manager is asked directly for the same value, so the log's bytes are compared with
  // its form and not only with the constant above.
  ASSERT_EQ(types.Store(static_cast<char>(NX_LOG_FIELD_DATE_TIME), stored, &when, 1, 1), 7u);
  EXPECT_EQ(std::string(stored, 7), field);

  NxVioLogFile log(kMaxSize, kKind, &types);
  ASSERT_EQ(log.Open(path_.c_str(), NxBinaryLogFileReadOnly), 0);
  nx_log_entity_header_t header;
  ASSERT_EQ(log.ReadEntityHeader(&header, log.DefaultUser()), 0);
  EXPECT_TRUE(header.timeStamp.IsDaTime());
  NxDateTime written = header.timeStamp;
  // The year of the entity's own stamp is read from the file as two bytes, low byte first, and
  // must agree with the header the log returned.
  EXPECT_EQ(bytes.substr(16 + 16, 2),
            std::string({static_cast<char>(written.Year() & 0xFF),
                         static_cast<char>(written.Year() >> 8)}));
  Dated back;
  ASSERT_EQ(log.Restore(&back, log.DefaultUser()), 0);
  // Wildcards are ignored so that the fields are compared as plain numbers and none can match by
  // standing for any value.
  EXPECT_EQ(back.when.Compare(when, NxCMP_IGNOREWILDCARDS), 0);
}

}  // namespace
