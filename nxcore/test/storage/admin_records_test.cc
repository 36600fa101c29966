// Internal records of the in-process administration on real files: the
// slot and format checks of a read, deferred and immediate saves of the two
// cached lists, and damaged records that leave the cached copy as it was.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include "inc/nxerror.h"
#include "inc/nxtypmgr.h"
#include "inc/tools/memfile.h"
#include "nxcore/inc/nxautovalues.h"
#include "nxcore/inc/nxdbidxdesc.h"
#include "nxcore/inc/nxrootblock.h"
#include "nxcore/test/logs/log_test_util.h"
#include "nxcore/test/shell/switch_fixture.h"
#include "storage/test/storage_test_util.h"

namespace {

using nxtest::SwitchDb;

// Saves small auto-value and descriptor lists as internal records and reads them back, through an
// administration attached by hand to an opened switch. A save works on the cached list and needs a
// surrounding transaction to reach the file; a refresh goes the other way and may replace the
// cache only when the record is sound. The format version is kept in the root block and in the
// administration, so the tests move both together. The last test leaves the fixture and kills a
// child process after its commit to check the replay.
NxTypeMgr* Types() { return nxtest::EnsureDefaultTypeMgr(); }

// Copies as many bytes of the 64-bit value as the type occupies. On a little-endian machine these
// are the low bytes, so the value has to fit the type.
NxAutoValueEntry Counter(u16 cls, char type, u64 v) {
  NxAutoValueEntry e;
  e.classNumber = cls;
  e.typeId = static_cast<u8>(type);
  e.value = Types()->Create(type, 1);
  std::memcpy(e.value, &v, Types()->MemLenGet(type, 1));
  return e;
}

// The reverse of Counter: the result starts at zero, so the bytes above the length of a shorter
// type stay zero and values of different types can be compared.
u64 ValueOf(const NxAutoValueEntry* e) {
  u64 v = 0;
  std::memcpy(&v, e->value, Types()->MemLenGet(static_cast<char>(e->typeId), 1));
  return v;
}

// A database whose administration works on the switch the fixture opened.
class AdminRecordsTest : public ::testing::Test {
 protected:
  // The type manager is set up before the database is created. Failures are noted with EXPECT
  // because ASSERT returns from its function, which a constructor does not allow.
  AdminRecordsTest() : db_(dir_.File("db")) {
    Types();
    EXPECT_EQ(db_.Create(), 0);
    db_.admin.SetReplicatorSwitch(db_.sw.get());
    EXPECT_EQ(db_.admin.ReadDiskParms(), 0);
    Version(Root()->version);
  }
  ~AdminRecordsTest() override { (void)db_.Close(); }

  NxRootBlock* Root() { return db_.admin.GetRootBlock(); }
  // The format as the stored root block and the open administration see it.
  void Version(u32 version) {
    Root()->version = version;
    db_.admin.SetDBVersion(version, 0);
  }

  // The auto values 7 -> 41 and 9 -> 1000, cached and saved as record 10.
  void SaveTwoCounters() {
    auto* list = new NxAutoValues(0);
    ASSERT_EQ(list->Append(Counter(7, NxU4B_T, 41)), 0);
    ASSERT_EQ(list->Append(Counter(9, NxU4B_T, 1000)), 0);
    // The write takes no list argument, so the list has to be cached before it. The argument 0 of
    // the write asks for an immediate save, where 1 would defer it to the commit.
    db_.admin.SetAutoValues(list);
    ASSERT_GE(db_.Begin(), 0);
    ASSERT_EQ(db_.admin.WriteAutoValueRecord(0), 0);
    ASSERT_GE(db_.Commit(), 0);
  }

  // Writes raw bytes as record 10 (with the record header in front).
  void StoreRawAutoValues(const MemFile& bytes) {
    // The store takes a pointer to a MemFile it may modify, so it gets a copy and the caller's
    // bytes stay as they were.
    MemFile copy(bytes);
    ASSERT_GE(db_.Begin(), 0);
    ASSERT_EQ(db_.admin.LocalStoreInternalRecord(&copy, static_cast<u16>(NxIR_AUTO_VALUE), 0), 0);
    ASSERT_GE(db_.Commit(), 0);
  }

  // The directory is declared before the database, so it exists when the database path is formed
  // and is removed only after the database is gone.
  NxTempDir dir_;
  SwitchDb db_;
};

TEST_F(AdminRecordsTest, ReadsCheckTheSlotAndTheFormat) {
  struct Case {
    const char* what;
    u32 version;
    u16 slot;
    int expected;
  } cases[] = {
      {"past the slots", NxDBVERSION, static_cast<u16>(NxIR_DIM), ERR_NX_ILLEGAL_PARAMETER},
      {"auto values before their format", 2326, static_cast<u16>(NxIR_AUTO_VALUE),
       ERR_NX_DATABASE_VERSION},
      {"descriptor list before its format", 2323, static_cast<u16>(NxIR_INDEX_DESC),
       ERR_NX_DATABASE_VERSION},
      {"an empty slot", NxDBVERSION, static_cast<u16>(NxIR_AUTO_VALUE), 0},
  };
  const u32 stored = Root()->version;
  // An empty slot is no error: the load returns 0 and leaves the buffer empty, so a caller has to
  // look at the size to tell a missing record. The refused reads must leave the buffer empty as
  // well.
  for (const Case& c : cases) {
    Version(c.version);
    MemFile record(0, 512);
    EXPECT_EQ(db_.admin.LoadInternalRecord(&record, c.slot), c.expected) << c.what;
    EXPECT_EQ(record.SizeGet(), 0) << c.what;
  }
  Version(stored);
}

TEST_F(AdminRecordsTest, DeferredSavesFlagTheRootBlockOnlyWhereTheFormatHoldsTheList) {
  const u32 stored = Root()->version;
  // The mask holds one bit for each slot waiting to be written, at the position of the slot
  // number. Starting from 0 shows that a refused save sets nothing and an accepted one sets
  // exactly its own bit.
  Root()->internalRecordMask = 0;
  Version(2326);
  EXPECT_EQ(db_.admin.WriteAutoValueRecord(1), ERR_NX_DATABASE_VERSION);
  EXPECT_EQ(Root()->internalRecordMask, 0u);
  EXPECT_EQ(db_.admin.SaveDBIdxDescList(1), 0);  // 2326 holds the descriptor list
  EXPECT_EQ(Root()->internalRecordMask, 1u << NxIR_INDEX_DESC);
  Version(2323);
  Root()->internalRecordMask = 0;
  EXPECT_EQ(db_.admin.SaveDBIdxDescList(1), ERR_NX_DATABASE_VERSION);
  EXPECT_EQ(Root()->internalRecordMask, 0u);
  Version(stored);
  EXPECT_EQ(db_.admin.WriteAutoValueRecord(1), 0);
  EXPECT_EQ(Root()->internalRecordMask, 1u << NxIR_AUTO_VALUE);
  // Removes the pending bit before the fixture closes the database, since this test opened no
  // transaction and cached neither list.
  Root()->internalRecordMask = 0;
}

TEST_F(AdminRecordsTest, DictionarySavesNothing) {
  // For a dictionary the save returns 0 without doing anything, so the return value alone proves
  // little; the unchanged mask shows that nothing was scheduled. The flag is reset for the
  // teardown.
  db_.db.dictionary = 1;
  Root()->internalRecordMask = 0;
  EXPECT_EQ(db_.admin.SaveDBIdxDescList(1), 0);
  EXPECT_EQ(Root()->internalRecordMask, 0u);
  NxAutoValues list(0);
  EXPECT_EQ(db_.admin.ReadAutoValueRecord(&list), 0);
  db_.db.dictionary = 0;
}

TEST_F(AdminRecordsTest, SavedListsReadBackAfterAReopen) {
  SaveTwoCounters();
  auto* descriptors = new NxDBIdxDescList(0);
  NxDBIdxDescEntry entry;
  entry.classNumber = 120;
  entry.kind = NxDBIDXDESC_KIND_UNIQUE;
  ASSERT_EQ(descriptors->Append(entry, nullptr), 0);
  db_.admin.SetDBIdxDescList(descriptors);
  ASSERT_GE(db_.Begin(), 0);
  ASSERT_EQ(db_.admin.SaveDBIdxDescList(0), 0);
  ASSERT_GE(db_.Commit(), 0);

  ASSERT_EQ(db_.Close(), 0);
  ASSERT_EQ(db_.Open(), 0);
  // Empties the cache first. Otherwise the refresh could do nothing and the old list would still
  // satisfy the checks.
  db_.admin.SetAutoValues(nullptr);
  ASSERT_EQ(db_.admin.RefreshAutoValueRecord(), 0);
  NxAutoValues* values = db_.admin.GetAutoValues();
  ASSERT_NE(values, nullptr);
  ASSERT_EQ(values->GetCount(), 2u);
  EXPECT_EQ(values->Element(0)->classNumber, 7);
  EXPECT_EQ(ValueOf(values->Element(0)), 41u);
  EXPECT_EQ(ValueOf(values->Element(1)), 1000u);

  MemFile record(0, 512);
  ASSERT_EQ(db_.admin.LoadInternalRecord(&record, static_cast<u16>(NxIR_INDEX_DESC)), 0);
  // The descriptor record is parsed into a separate list, so the check depends on the stored bytes
  // and not on the list cached before the close.
  NxDBIdxDescList loaded(0);
  ASSERT_EQ(loaded.LoadFromMemFile(&db_.admin, record, 0, 0), 0);
  ASSERT_EQ(loaded.GetCount(), 1u);
  EXPECT_EQ(loaded.Element(0)->classNumber, 120);
}

TEST_F(AdminRecordsTest, DamagedAutoValueRecordKeepsTheCachedValues) {
  SaveTwoCounters();
  MemFile good(0, 512);
  ASSERT_EQ(db_.admin.LoadInternalRecord(&good, static_cast<u16>(NxIR_AUTO_VALUE)), 0);
  // The damage is placed relative to the payload. The entry count is at payload bytes 4 to 7, so
  // keeping 6 bytes cuts through the count, and keeping 10 leaves the 8-byte list header and 2
  // bytes of the first entry.
  const int offset = static_cast<int>(db_.admin.GetInternalRecordPayloadOffset());
  ASSERT_GT(offset, 0);

  struct Case {
    const char* what;
    int keep;     // bytes kept of the record; 0: all
    u32 count;    // the stored entry count written over; 0: unchanged
  } cases[] = {
      {"cut inside the list header", offset + 6, 0},
      {"cut inside the first entry", offset + 10, 0},
      {"a count the bytes cannot hold", 0, 100000},
  };
  for (const Case& c : cases) {
    // Each round starts again from the intact record loaded above, so the damages do not add up.
    MemFile damaged(0, 512);
    const int kept = c.keep != 0 ? c.keep : good.SizeGet();
    ASSERT_EQ(damaged.Put(good.GetPtr(0), 0, kept), kept) << c.what;
    if (c.count != 0) {
      // Writes the count with the lowest byte first: 100000 is hexadecimal 186A0 and becomes A0 86
      // 01 00.
      const u8 bytes[4] = {static_cast<u8>(c.count), static_cast<u8>(c.count >> 8),
                           static_cast<u8>(c.count >> 16), static_cast<u8>(c.count >> 24)};
      ASSERT_EQ(damaged.Put(bytes, offset + 4, 4), 4);
    }
    StoreRawAutoValues(damaged);
    EXPECT_EQ(db_.admin.RefreshAutoValueRecord(), ERR_NX_BUFFER_CORRUPTED) << c.what;
    // The values 41 and 1000 were cached before the damage. A refresh that filled the cached list
    // while parsing would lose them, so the record has to be read completely before the cache
    // changes.
    NxAutoValues* values = db_.admin.GetAutoValues();
    ASSERT_NE(values, nullptr);
    ASSERT_EQ(values->GetCount(), 2u) << c.what;
    EXPECT_EQ(ValueOf(values->Element(1)), 1000u) << c.what;
  }
}

TEST_F(AdminRecordsTest, TakingOverAutoValuesConvertsTypesAndSkipsUnknownClasses) {
  SaveTwoCounters();
  struct Case {
    const char* what;
    u16 cls;
    char type;
    u64 value;
    u16 unchanged;
    u64 expected7;
  } cases[] = {
      {"same class and type", 7, NxU4B_T, 77, 1, 77},
      {"another type converts", 7, NxU2B_T, 88, 0, 88},
      {"a class the database does not count", 50, NxU4B_T, 5, 0, 88},
  };
  // The cases build on each other: the counter of class 7 goes from 41 to 77, then to 88, and
  // keeps 88 when the source names only the unknown class 50 beside class 9.
  for (const Case& c : cases) {
    NxAutoValues source(0);
    ASSERT_EQ(source.Append(Counter(c.cls, c.type, c.value)), 0);
    ASSERT_EQ(source.Append(Counter(9, NxU4B_T, 1000)), 0);
    // Starts at 9, a value the call does not produce here, so a call that forgot to set the result
    // would be noticed.
    u16 unchanged = 9;
    EXPECT_EQ(db_.admin.SetAutoValueRecord(&source, unchanged), 0) << c.what;
    EXPECT_EQ(unchanged, c.unchanged) << c.what;
    EXPECT_EQ(ValueOf(db_.admin.GetAutoValues()->Element(0)), c.expected7) << c.what;
    EXPECT_EQ(db_.admin.GetAutoValues()->GetCount(), 2u) << c.what;
    (void)source.Clear(Types());
  }
}

// Attaches the administration to the fixture's switch as the open does.
int Attach(SwitchDb& db) {
  db.admin.SetReplicatorSwitch(db.sw.get());
  const int rc = db.admin.ReadDiskParms();
  if (rc < 0) return rc;
  // The version comes from the root block of the opened file, so the format checks of later saves
  // match that file.
  db.admin.SetDBVersion(db.admin.GetRootBlock()->version, 0);
  return 0;
}

// Stores counter 7 = value through a deferred save in one committed
// transaction.
int SaveCounterDeferred(SwitchDb& db, u64 value) {
  auto* list = new NxAutoValues(0);
  int rc = list->Append(Counter(7, NxU4B_T, value));
  // The list is handed over before the append result is examined, so the early return does not
  // leave it without an owner.
  db.admin.SetAutoValues(list);
  if (rc < 0) return rc;
  rc = db.Begin();
  // With the argument 1 this only flags the record; the commit at the end writes it. That makes
  // the commit part of what is tested.
  if (rc >= 0) rc = db.admin.WriteAutoValueRecord(1);
  if (rc < 0) return rc;
  return db.Commit();
}

TEST(AdminRecordsCrash, ADeferredSaveCommittedBeforeAKillIsThereAfterTheReplay) {
  Types();
  NxTempDir dir;
  const std::string physical = dir.File("db");
  {
    SwitchDb db(physical);
    ASSERT_EQ(db.Create(), 0);
    ASSERT_EQ(Attach(db), 0);
    ASSERT_GE(SaveCounterDeferred(db, 41), 0);
    ASSERT_EQ(db.Close(), 0);
  }
  // The parent has closed its database by now, so the child inherits no open database from it and
  // works on the files alone.
  const pid_t pid = fork();
  if (pid == 0) {
    SwitchDb child(physical);
    // The child leaves through _exit, so it does not run the parent's exit handlers or the rest of
    // the tests. The codes 2, 3 and 4 tell which step went wrong.
    if (child.Open() < 0 || Attach(child) < 0) _exit(2);
    if (SaveCounterDeferred(child, 500) < 0) _exit(3);
    // SIGKILL cannot be caught, so no close and no destructor runs, and the files stay as the
    // commit left them.
    kill(getpid(), SIGKILL);
    _exit(4);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;

  SwitchDb db(physical);
  ASSERT_EQ(db.Open(), WRN_NX_RECOVERY_EXECUTED) << "the reopen replays the child's commit";
  ASSERT_EQ(Attach(db), 0);
  ASSERT_EQ(db.admin.RefreshAutoValueRecord(), 0);
  NxAutoValues* values = db.admin.GetAutoValues();
  ASSERT_NE(values, nullptr);
  ASSERT_EQ(values->GetCount(), 1u);
  // The first session stored 41 and the child 500, so 500 can only come from the child's commit.
  EXPECT_EQ(ValueOf(values->Element(0)), 500u);
  EXPECT_EQ(db.Close(), 0);
}

}  // namespace
