// Re-encryption: the wrapper that applies the old and the new encryption
// as each call selects them, and the run that rewrites a database's
// records on real files, stopped, killed and resumed.
#include <gtest/gtest.h>

#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "inc/internal/nxblk.h"
#include "inc/internal/nxdbevent.h"
#include "inc/internal/nxsecerr.h"
#include "inc/internal/nxziro.h"
#include "inc/nxencbuf.h"
#include "inc/nxencdesc.h"
#include "inc/nxerror.h"
#include "inc/nxexcept.h"
#include "inc/nxparamset.h"
#include "nxcore/inc/nxrecoding.h"
#include "nxcore/test/storage/admin_open_fixture.h"
#include "nxcore/test/storage/test_ciphers.h"
#include "storage/test/event_capture.h"
#include "storage/test/killed_child.h"

namespace {

using nxtest::Handle;

// ---- The wrapper ------------------------------------------------------------

std::vector<u8> Bytes(NxEncryptionBufferInterface* buffer) {
  // Copies the bytes out, so the result can still be compared after the buffer's memory is
  // overwritten or gone.
  const u8* at = static_cast<const u8*>(buffer->GetData());
  return std::vector<u8>(at, at + buffer->GetDataLen());
}

TEST(RecodingTest, EachCallAppliesTheSelectedEncryptionsInOrder) {
  const std::vector<u8> plain = {1, 2, 3, 200};
  // The two operations do not commute, so a wrong order shows. With both, 1 becomes (1 + 1) * 3 =
  // 6, where the reverse order would give 4. Results wrap at 256: 200 becomes 201 * 3 = 603, which
  // is stored as 91. Multiplying by 3 can still be undone, because 3 is odd.
  auto add = [](u8 b) { return static_cast<u8>(b + 1); };
  auto times3 = [](u8 b) { return static_cast<u8>(b * 3); };
  struct Case {
    const char* what;
    NxEncryptionProperties props;
    bool firstInPlace;
    bool secondInPlace;
    std::function<u8(u8)> expected;  // of the encryption
  } cases[] = {
      {"neither", 0, true, true, [](u8 b) { return b; }},
      {"old only", NX_ENC_PROPS_APPLY_OLD, false, false, add},
      {"new only, in place", NX_ENC_PROPS_APPLY_NEW | NX_ENC_PROPS_IN_PLACE, true, true, times3},
      {"both, copied", NX_ENC_PROPS_APPLY_OLD | NX_ENC_PROPS_APPLY_NEW, false, false,
       [&](u8 b) { return times3(add(b)); }},
      {"both, in place", NX_ENC_PROPS_APPLY_OLD | NX_ENC_PROPS_APPLY_NEW | NX_ENC_PROPS_IN_PLACE,
       true, true, [&](u8 b) { return times3(add(b)); }},
      {"both, the new one in place on the copy", NX_ENC_PROPS_APPLY_OLD | NX_ENC_PROPS_APPLY_NEW,
       false, true, [&](u8 b) { return times3(add(b)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NxRecoding recoding(nxtest::NewAddCipher(c.firstInPlace),
                        nxtest::NewTimesThreeCipher(c.secondInPlace));
    // A fresh copy for each case, since an in-place call overwrites its input and plain is needed
    // again for the comparisons.
    std::vector<u8> data = plain;
    NxEncryptionBuffer in(data.data(), 0, static_cast<unsigned>(data.size()), NxRAW_COPY);
    NxEncryptionBuffer result(nullptr, 0, 0, NxRAW_COPY);
    // The call may redirect this pointer: in place it must end up at the input buffer, leaving
    // result unused. Read the outcome through out, not through result.
    NxEncryptionBufferInterface* out = &result;
    ASSERT_EQ(recoding.Encrypt(&in, out, c.props), 0);
    ASSERT_NE(out, nullptr);
    std::vector<u8> expected;
    for (u8 b : plain) expected.push_back(c.expected(b));
    EXPECT_EQ(Bytes(out), expected);
    if ((c.props & NX_ENC_PROPS_IN_PLACE) != 0) {
      EXPECT_EQ(out, &in) << "in place, the result is the input";
    }
    // Decryption removes the same encryptions in the reverse order.
    std::vector<u8> cipher = Bytes(out);
    NxEncryptionBuffer back(cipher.data(), 0, static_cast<unsigned>(cipher.size()), NxRAW_COPY);
    NxEncryptionBuffer restored(nullptr, 0, 0, NxRAW_COPY);
    NxEncryptionBufferInterface* plainOut = &restored;
    ASSERT_EQ(recoding.Decrypt(&back, plainOut, c.props), 0);
    EXPECT_EQ(Bytes(plainOut), plain);
  }
}

TEST(RecodingTest, MissingEncryptionsAreSkippedAndThePropertiesSayWhatTheWrapperCan) {
  const struct {
    const char* what;
    bool first;
    bool firstInPlace;
    bool second;
    bool secondInPlace;
    NxEncryptionProperties expected;
  } cases[] = {
      {"none at all", false, false, false, false,
       NX_ENC_PROPS_RECODING | NX_ENC_PROPS_IN_PLACE_ABLE},
      {"a plain database being encrypted", false, false, true, true,
       NX_ENC_PROPS_RECODING | NX_ENC_PROPS_IN_PLACE_ABLE},
      {"decrypted, the old one copies", true, false, false, false, NX_ENC_PROPS_RECODING},
      {"both, one copies", true, true, true, false, NX_ENC_PROPS_RECODING},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    NxRecoding recoding(c.first ? nxtest::NewAddCipher(c.firstInPlace) : nullptr,
                        c.second ? nxtest::NewTimesThreeCipher(c.secondInPlace) : nullptr);
    // The wrapper is in-place able only if each encryption it holds is. A missing one does not
    // count against it, so the empty wrapper is able, while a single copying encryption takes the
    // property away.
    EXPECT_EQ(recoding.properties, c.expected);
    std::vector<u8> data = {5, 6};
    NxEncryptionBuffer in(data.data(), 0, 2, NxRAW_COPY);
    NxEncryptionBuffer result(nullptr, 0, 0, NxRAW_COPY);
    NxEncryptionBufferInterface* out = &result;
    ASSERT_EQ(recoding.Encrypt(&in, out, NX_ENC_PROPS_APPLY_OLD | NX_ENC_PROPS_APPLY_NEW), 0);
    // Built up in the order of application: {5, 6} becomes {6, 7} with the first cipher and {18,
    // 21} with both, or {15, 18} with the second alone.
    std::vector<u8> expected = {5, 6};
    if (c.first) expected = {6, 7};
    if (c.second) expected = {static_cast<u8>(expected[0] * 3), static_cast<u8>(expected[1] * 3)};
    EXPECT_EQ(Bytes(out), expected);
  }
}

TEST(RecodingTest, AFailingEncryptionEndsTheCallWithItsCode) {
  for (bool inPlace : {false, true}) {
    SCOPED_TRACE(inPlace ? "in place" : "copied");
    nxtest::ByteCipher* first = nxtest::NewAddCipher(inPlace);
    // Only the first cipher fails. The second would succeed, so a wrapper that carried on and
    // returned the last result would hide the error.
    first->failWith = ERR_NX_INTERNAL_ERROR;
    NxRecoding recoding(first, nxtest::NewTimesThreeCipher(inPlace));
    std::vector<u8> data = {5, 6};
    NxEncryptionBuffer in(data.data(), 0, 2, NxRAW_COPY);
    NxEncryptionBuffer result(nullptr, 0, 0, NxRAW_COPY);
    NxEncryptionBufferInterface* out = &result;
    const NxEncryptionProperties props = NX_ENC_PROPS_APPLY_OLD | NX_ENC_PROPS_APPLY_NEW |
                                         (inPlace ? NX_ENC_PROPS_IN_PLACE : 0u);
    EXPECT_EQ(recoding.Encrypt(&in, out, props), ERR_NX_INTERNAL_ERROR);
  }
}

// ---- The run on real files --------------------------------------------------

constexpr u32 kRecords = 120;
// Starts the text of each record. Finding it in the raw bytes of the data file shows that record
// text lies there unencrypted.
constexpr const char* kMarker = "record-text-";

// Answers the run's progress; stops it, or kills the process, from a
// percentage on.
class Progress : public NxLocalExcept {
 public:
  explicit Progress(NxBase* base) : NxLocalExcept(base) {}
  // A non-zero answer asks the run to stop, which it reports as ERR_NX_BREAK. The kill is tested
  // first and cannot be caught, so no destructor, close or further commit follows it.
  int ActionPending(short progress) override {
    seen.push_back(progress);
    if (progress >= killAt) kill(getpid(), SIGKILL);
    return progress >= stopAt ? 1 : 0;
  }
  int Information(NxInformation&) override { return 0; }
  // Both thresholds lie far above any percentage, so a new object neither stops nor kills until a
  // test lowers one of them.
  short stopAt = 1000;
  short killAt = 1000;
  std::vector<short> seen;
};

// Makes a new description on each call, because the base it is assigned to owns it; one object
// must not be given to two handles. The flag marks a description as asking for re-encryption, on
// the target or, for a decryption, on the current one.
NxEncryptionDesc* Keyed(const char* key, bool recoding = false) {
  auto* description = new NxEncryptionDesc(NxString(nxtest::kKeyedCipherModule),
                                           NxString("keyed"), key,
                                           static_cast<u32>(std::strlen(key)), nullptr);
  if (recoding) description->flags = 1;
  return description;
}

// The number is followed directly by the x padding, so no text is contained in another: the text
// of record 7 has "7x" where that of record 70 has "70". A search in the file therefore finds the
// intended record.
std::string TextOf(u32 i) { return kMarker + std::to_string(i) + std::string(60, 'x'); }

// Runs start with MakeRecords, which fills ids_, followed by handles from Opened that re-encrypt
// or read the same files. ids_ outlives the handles, so records can be checked by id and content
// after a stop, a kill or a change of key.
class RecodingRunTest : public nxtest::OpenDbTest {
 protected:
  // A handle whose base uses these descriptions (owned by the base).
  std::unique_ptr<Handle> Opened(NxEncryptionDesc* current, NxEncryptionDesc* target,
                                 int* result = nullptr) {
    std::unique_ptr<Handle> h = NewHandle();
    // Both are set before Open, so that the open already works with them. Null means no encryption
    // on that side: a null current description stands for a plain database, a null target for
    // none.
    h->db.GetBaseImpl()->encryptionDesc = current;
    h->db.GetBaseImpl()->recodingDesc = target;
    const int rc = h->Open(&dict_, 0);
    // A caller that passes result judges the code itself, and gets the handle even if the open
    // failed. Without it, a negative code fails the test, while positive codes are accepted as
    // warnings.
    if (result != nullptr) *result = rc;
    if (result == nullptr) {
      EXPECT_GE(rc, 0);
    }
    return h;
  }
  // Needs a handle with a root block. Where an open may have failed, tests check the return code
  // or GetRootBlock before they get here.
  ZIRO* Data(Handle& h) { return h.admin->GetRootBlock()->GetDataFile(); }

  // The database with kRecords records under the given encryption.
  void MakeRecords(NxEncryptionDesc* current) {
    std::unique_ptr<Handle> h = NewHandle();
    h->db.GetBaseImpl()->encryptionDesc = current;
    ASSERT_EQ(h->Create(&dict_), 0);
    ZIRO* file = Data(*h);
    const u32 header = BlkRecHdSize(file->GetHandle());
    // All records go into one transaction, so the database handed to the test holds the complete
    // set.
    ASSERT_GE(h->manager.Begin(&h->resource, 0, 1), 0);
    for (u32 i = 0; i < kRecords; ++i) {
      const std::string text = TextOf(i);
      MemFile record;
      record.SizeSet(static_cast<int>(header + text.size()));
      std::memcpy(record.GetPtr(static_cast<int>(header)), text.data(), text.size());
      u32 id = 0;
      file->BeginSync();
      ASSERT_GE(file->New(&h->resource, id, static_cast<u32>(header + text.size()), &record), 0);
      file->EndSync();
      // The position in ids_ is the record's number, which ties ids_[i] to TextOf(i). Ids are
      // appended, so a test that makes a second database must clear the vector first.
      ids_.push_back(id);
    }
    ASSERT_GE(h->manager.Commit(&h->resource, 0, 1), 0);
    ASSERT_EQ(h->admin->Close(), 0);
  }
  // The records that read back as written.
  u32 Readable(Handle& h) {
    // Failed reads are not test failures here; they only lower the count. That lets callers expect
    // all records, one fewer, or none with a wrong key.
    ZIRO* file = Data(h);
    const u32 header = BlkRecHdSize(file->GetHandle());
    u32 good = 0;
    for (u32 i = 0; i < ids_.size(); ++i) {
      MemFile record;
      u32 length = 0;
      file->BeginSync();
      const int rc = file->Read(nullptr, ids_[i], length, &record, nullptr);
      file->EndSync();
      const std::string text = TextOf(i);
      // The length is compared before the bytes, so memcmp does not run past the end of a record
      // that came back shorter than its text.
      if (rc >= 0 && length == header + text.size() &&
          std::memcmp(record.GetPtr(static_cast<int>(header)), text.data(), text.size()) == 0) {
        ++good;
      }
    }
    return good;
  }
  bool PlainTextOnDisk() {
    // Reads the file directly, past the database's own cache and decryption. Callers close the
    // handle first, so that what they look at is the finished file.
    return ReadWholeFile(physical_ + "/objects.dat").find(kMarker) != std::string::npos;
  }
  // A commit every few records.
  const NxParameterSet& SmallCache() {
    // Appends the parameter on the first call only; later calls find it and return the same set.
    // The set is a member because callers hold a reference to it during the run.
    if (smallCache_.Find("adminCacheSize", cacheAt_) < 0) {
      (void)smallCache_.Append("adminCacheSize", "1", 0);
    }
    return smallCache_;
  }
  NxParameterSet smallCache_;
  unsigned short cacheAt_ = 0;

  std::vector<u32> ids_;
};

std::vector<std::string> Actions(const NxEventCapture& capture) {
  std::vector<std::string> actions;
  for (const NxCapturedEvent& e : capture.events()) actions.push_back(e.text);
  return actions;
}

TEST_F(RecodingRunTest, APlainDatabaseIsEncryptedStoppedResumedAndThenReadsWithTheNewKeyOnly) {
  MakeRecords(nullptr);
  ASSERT_TRUE(PlainTextOnDisk());
  NxEventCapture capture;
  capture.Listen(NxEVENT_INFORMATION, NX_EVENT_TYPE_REORG_ACTION);
  const NxParameterSet& params = SmallCache();
  u32 stoppedAt = 0;
  {
    std::unique_ptr<Handle> h = Opened(nullptr, Keyed("new-key", true));
    EXPECT_EQ(Readable(*h), kRecords) << "before the run every record reads with the old one";
    Progress progress(&h->db);
    // Stops well before the end, so that records of both encryptions are in the file when the
    // handle closes.
    progress.stopAt = 40;
    h->db.SetExcept(&progress);
    EXPECT_EQ(h->admin->DatabaseRecoding(&params), ERR_NX_BREAK);
    stoppedAt = Data(*h)->GetLastRecodedSecId();
    // The resume point is 0 when no run is pending, as checked after the finished run below. A
    // value above 1 shows that the walk had moved on from the start.
    EXPECT_GT(stoppedAt, 1u);
    EXPECT_EQ(Readable(*h), kRecords) << "half done, old and new records both read";
    // progress is declared after the handle and so destroyed before it; without this the handle
    // would be left with a dangling pointer.
    h->db.SetExcept(nullptr);
    EXPECT_EQ(h->admin->Close(), 0);
  }
  {
    int rc = 0;
    // Opened without the target, a half-done database must report that its re-encryption is
    // unfinished, since neither encryption alone fits all its records.
    std::unique_ptr<Handle> h = Opened(nullptr, nullptr, &rc);
    EXPECT_EQ(rc, ERR_NX_RECODING_CANCELED_CALL_RECODING);
  }
  {
    std::unique_ptr<Handle> h = Opened(nullptr, Keyed("new-key", true));
    EXPECT_EQ(Data(*h)->GetLastRecodedSecId(), stoppedAt) << "the stop's progress was committed";
    EXPECT_EQ(h->admin->DatabaseRecoding(&params), 0);
    EXPECT_EQ(Data(*h)->GetLastRecodedSecId(), 0u);
    EXPECT_EQ(Data(*h)->IsEncrypted(), 1);
    EXPECT_EQ(Readable(*h), kRecords);
    EXPECT_EQ(h->admin->Close(), 0);
  }
  // The second run announces itself as restarted, not started, which shows that it picked up the
  // resume point. The refused open in between adds no event.
  EXPECT_EQ(Actions(capture), (std::vector<std::string>{"recoding started", "recoding aborted", "recoding restarted",
                                       "recoding finished"}));
  EXPECT_FALSE(PlainTextOnDisk());
  std::unique_ptr<Handle> h = Opened(Keyed("new-key"), nullptr);
  EXPECT_EQ(Readable(*h), kRecords);
  EXPECT_EQ(h->admin->Close(), 0);
  h.reset();
  int rc = 0;
  std::unique_ptr<Handle> wrong = Opened(Keyed("old-key"), nullptr, &rc);
  // Either outcome is right: the open may already fail, or it succeeds and no record matches. The
  // code is tested first because Readable needs an open database.
  EXPECT_TRUE(rc < 0 || Readable(*wrong) == 0) << "another key reads nothing";
}

TEST_F(RecodingRunTest, AnEncryptedDatabaseIsReKeyed) {
  MakeRecords(Keyed("first-key"));
  ASSERT_FALSE(PlainTextOnDisk());
  std::unique_ptr<Handle> h = Opened(Keyed("first-key"), Keyed("second-key", true));
  EXPECT_EQ(h->admin->DatabaseRecoding(nullptr), 0);
  EXPECT_EQ(Data(*h)->IsEncrypted(), 1);
  EXPECT_EQ(h->admin->Close(), 0);
  h.reset();  // its recovery file goes with it
  h = Opened(Keyed("second-key"), nullptr);
  EXPECT_EQ(Readable(*h), kRecords);
  EXPECT_EQ(h->admin->Close(), 0);
  EXPECT_FALSE(PlainTextOnDisk());
}

TEST_F(RecodingRunTest, AnEncryptedDatabaseIsDecrypted) {
  MakeRecords(Keyed("first-key"));
  // Without a target the flag of the current description asks for the run.
  std::unique_ptr<Handle> h = Opened(Keyed("first-key", true), nullptr);
  EXPECT_EQ(h->admin->DatabaseRecoding(nullptr), 0);
  EXPECT_EQ(Data(*h)->IsEncrypted(), 0);
  // The same handle drops its encryption at the end of the run, without being reopened.
  EXPECT_EQ(h->admin->GetEncryption(), nullptr);
  EXPECT_EQ(h->admin->Close(), 0);
  h.reset();  // its recovery file goes with it
  h = Opened(nullptr, nullptr);
  EXPECT_EQ(Readable(*h), kRecords);
  EXPECT_EQ(h->admin->Close(), 0);
  EXPECT_TRUE(PlainTextOnDisk());
}

TEST_F(RecodingRunTest, ARunIsRefusedWhenTheDatabaseIsNotOpenForIt) {
  MakeRecords(Keyed("first-key"));
  // Neither a target nor a flag on the current description, so nothing asks for a run and the call
  // must be refused before it changes a record.
  std::unique_ptr<Handle> h = Opened(Keyed("first-key"), nullptr);
  EXPECT_EQ(h->admin->DatabaseRecoding(nullptr), ERR_NX_ILLEGAL_USE);
  EXPECT_EQ(Readable(*h), kRecords) << "nothing was touched";
  EXPECT_EQ(h->admin->Close(), 0);
}

TEST_F(RecodingRunTest, AChildKilledMidRunLeavesAResumePointEveryRecordReadableAfterTheRest) {
  MakeRecords(Keyed("first-key"));
  RunKilledChild([this](int) {
    std::unique_ptr<Handle> h = Opened(Keyed("first-key"), Keyed("second-key", true));
    Progress progress(&h->db);
    progress.killAt = 60;
    h->db.SetExcept(&progress);
    const NxParameterSet& params = SmallCache();
    (void)h->admin->DatabaseRecoding(&params);  // killed on the way
    // Reached only if the kill did not come. _exit leaves the child at once, without running
    // destructors or going on with the parent's tests.
    _exit(2);
  });
  // An ASSERT that fails inside MakeRecords only leaves that function, so failures recorded so far
  // are checked here before the test goes on.
  ASSERT_FALSE(HasFailure());
  {
    std::unique_ptr<Handle> h = Opened(Keyed("first-key"), Keyed("second-key", true));
    EXPECT_GT(Data(*h)->GetLastRecodedSecId(), 1u) << "commits before the kill stay";
    // The file now mixes both keys. Records before the resume point need the new one and the
    // others the old one, so the handle is opened with both.
    EXPECT_EQ(Readable(*h), kRecords);
    EXPECT_EQ(h->admin->DatabaseRecoding(nullptr), 0);
    EXPECT_EQ(h->admin->Close(), 0);
  }
  std::unique_ptr<Handle> h = Opened(Keyed("second-key"), nullptr);
  EXPECT_EQ(Readable(*h), kRecords);
  EXPECT_EQ(h->admin->Close(), 0);
}

TEST_F(RecodingRunTest, ACrashAfterAnyWriteOfTheRunLosesNoRecordAndTheNextRunGoesOn) {
  MakeRecords(Keyed("first-key"));
  const NxParameterSet& params = SmallCache();
  // The rounds share one database and its progress. The limit grows from 1 by 9 (1, 10, 19 and so
  // on), so the cuts fall at different places, and the loop ends with the first run that finishes
  // within its limit.
  bool completed = false;
  int killedRuns = 0;
  // Each run is killed a few writes later than the one before and resumed
  // by the next, after a power loss of what was not synced.
  for (int writes = 1; !completed && writes < 400; writes += 9) {
    SCOPED_TRACE("killed after " + std::to_string(writes) + " writes");
    {
      std::unique_ptr<Handle> h = Opened(Keyed("first-key"), Keyed("second-key", true));
      ASSERT_NE(h->admin->GetRootBlock(), nullptr);
      fault_.KillAfterWrites(writes);
      const int rc = h->admin->DatabaseRecoding(&params);
      // The run finished if the limit was not reached. Only then must its return code be 0; a
      // killed run may fail with any code.
      completed = !fault_.Killed();
      if (completed) {
        EXPECT_EQ(rc, 0);
      } else {
        ++killedRuns;
      }
      (void)h->admin->Close();  // fails once killed
      fault_.PowerLoss();
    }
    // A completed run must be readable with the second key alone. After a cut the records may be
    // under either key, so both are given.
    std::unique_ptr<Handle> h = completed ? Opened(Keyed("second-key"), nullptr)
                                          : Opened(Keyed("first-key"), Keyed("second-key", true));
    ASSERT_NE(h->admin->GetRootBlock(), nullptr);
    EXPECT_EQ(Readable(*h), kRecords);
    EXPECT_EQ(h->admin->Close(), 0);
  }
  EXPECT_TRUE(completed) << "the runs ended within the sampled writes";
  EXPECT_GT(killedRuns, 1) << "runs were cut at more than one point";
}

TEST_F(RecodingRunTest, AnUnreadableRecordIsReportedAndDeletedOrLeftAsAsked) {
  for (const char* deleteOnError : {"1", "0"}) {
    SCOPED_TRACE(std::string("adminDeleteOnError ") + deleteOnError);
    NxTempDir dir;
    // Each round gets a new database, so the deletion in the first cannot affect the second. The
    // old ids go too, since MakeRecords appends.
    physical_ = dir.File("db");
    ids_.clear();
    MakeRecords(nullptr);
    // One byte of record 7's data flipped on disk.
    const std::string path = physical_ + "/objects.dat";
    std::string bytes = ReadWholeFile(path);
    // The search works because the database is still plain at this point.
    const size_t at = bytes.find(TextOf(7));
    ASSERT_NE(at, std::string::npos);
    // Changes the third letter of "record", a 'c' (0x63), to '9' (0x39). The file keeps its
    // length, so only this record's content is damaged.
    bytes[at + 2] = static_cast<char>(bytes[at + 2] ^ 0x5A);
    WriteWholeFile(path, bytes);

    NxEventCapture capture;
    capture.Listen(NxEVENT_ERROR, NX_EVENT_TYPE_CORRUPTED_OBJECT_RECORD);
    NxParameterSet params;
    ASSERT_EQ(params.Append("adminDeleteOnError", deleteOnError, 0), 0);
    std::unique_ptr<Handle> h = Opened(nullptr, Keyed("new-key", true));
    // A damaged record does not fail the run: it is reported as an event and the walk goes on to
    // the end.
    EXPECT_EQ(h->admin->DatabaseRecoding(&params), 0);
    EXPECT_EQ(capture.events().size(), 1u) << "the damaged record is reported once";
    EXPECT_EQ(h->admin->Close(), 0);
    h.reset();
    h = Opened(Keyed("new-key"), nullptr);
    EXPECT_EQ(Readable(*h), kRecords - 1) << "every other record reads with the new key";
    MemFile record;
    u32 length = 0;
    ZIRO* file = Data(*h);
    file->BeginSync();
    // The count above is 119 in both rounds, so only a direct read tells them apart: a record left
    // in place still gives the checksum error, a deleted one gives another error.
    const int rc = file->Read(nullptr, ids_[7], length, &record, nullptr);
    file->EndSync();
    if (std::string(deleteOnError) == "1") {
      EXPECT_NE(rc, SEC_ERR_HEADER_CHECKSUM) << "deleted, no longer damaged: " << rc;
      EXPECT_LT(rc, 0);
    } else {
      EXPECT_EQ(rc, SEC_ERR_HEADER_CHECKSUM) << "left as it was";
    }
    EXPECT_EQ(h->admin->Close(), 0);
  }
}

// A run that made its final commit leaves the files on the new encryption
// with no resume point. When the process dies before its caller takes the
// new description as current, the caller opens for the re-encryption again:
// that run must find the work done instead of walking new records with the
// old key (and deleting them as unreadable).
class FinishedRecodingTest : public RecodingRunTest {
 protected:
  // The repeated run after the first one's end, with deletion of
  // unreadable records on: it reads, rewrites and deletes nothing, and
  // every record then reads with the new key alone.
  void RepeatedRunFindsItDone(NxEncryptionDesc* (*oldDesc)(), NxEncryptionDesc* (*newDesc)(bool),
                              NxEncryptionDesc* (*plainNew)()) {
    NxEventCapture corrupted;
    corrupted.Listen(NxEVENT_ERROR, NX_EVENT_TYPE_CORRUPTED_OBJECT_RECORD);
    NxParameterSet params;
    ASSERT_EQ(params.Append("adminDeleteOnError", "1", 0), 0);
    {
      // The descriptions come from functions because each handle's base owns those it gets, and
      // this check opens the database twice.
      std::unique_ptr<Handle> h = Opened(oldDesc(), newDesc(true));
      ASSERT_NE(h->admin->GetRootBlock(), nullptr);
      // Asked before the repeated run, so the answer comes from the state of the files and not
      // from work done by this handle.
      EXPECT_TRUE(h->admin->RecodingAlreadyDone());
      EXPECT_EQ(h->admin->DatabaseRecoding(&params), 0);
      EXPECT_EQ(Readable(*h), kRecords);
      EXPECT_EQ(h->admin->Close(), 0);
      EXPECT_TRUE(corrupted.events().empty()) << "no record was taken for damaged";
    }
    std::unique_ptr<Handle> h = Opened(plainNew(), nullptr);
    EXPECT_EQ(Readable(*h), kRecords) << "nothing was deleted";
    EXPECT_EQ(h->admin->Close(), 0);
  }
};

NxEncryptionDesc* FirstKey() { return Keyed("first-key"); }
NxEncryptionDesc* SecondKey(bool recoding) { return Keyed("second-key", recoding); }
NxEncryptionDesc* SecondKeyPlain() { return Keyed("second-key"); }
// Stands for a plain database, with the same signature as the keyed functions so that it fits the
// table of cases.
NxEncryptionDesc* NoKey() { return nullptr; }

TEST_F(FinishedRecodingTest, AProcessKilledAfterTheFinalCommitLeavesARunThatFindsItDone) {
  const struct {
    const char* what;
    NxEncryptionDesc* (*current)();
    NxEncryptionDesc* (*target)(bool);
    NxEncryptionDesc* (*after)();
  } cases[] = {
      {"encrypting a plain database", NoKey, SecondKey, SecondKeyPlain},
      {"re-keying", FirstKey, SecondKey, SecondKeyPlain},
  };
  for (const auto& c : cases) {
    // The two moments differ in what the reopen finds: killed after logging, the commit must be
    // completed by the replay; killed after the return, the run had already reported success.
    for (bool atLogging : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (atLogging ? ", killed once the commit was logged"
                                                    : ", killed after the run returned"));
      NxTempDir dir;
      physical_ = dir.File("db");
      ids_.clear();
      MakeRecords(c.current());
      RunKilledChild([&](int) {
        std::unique_ptr<Handle> h = Opened(c.current(), c.target(true));
        // The default cache holds the whole file: the final commit is the
        // run's only one.
        if (atLogging) config_.KillAt("StopAfterLogging", 1);
        const int rc = h->admin->DatabaseRecoding(nullptr);
        if (rc != 0) _exit(2);
        kill(getpid(), SIGKILL);  // before anyone swaps the descriptions
        _exit(2);
      });
      ASSERT_FALSE(HasFailure());
      // Switched off before the repeated run works on the same files, so that no commit in this
      // process meets the kill point.
      config_.StopKilling("StopAfterLogging");
      RepeatedRunFindsItDone(c.current, c.target, c.after);
    }
  }
}

TEST_F(FinishedRecodingTest, ADecryptedDatabaseReopenedForItsDecryptionIsLeftAsItIs) {
  MakeRecords(Keyed("first-key"));
  {
    std::unique_ptr<Handle> h = Opened(Keyed("first-key", true), nullptr);
    ASSERT_EQ(h->admin->DatabaseRecoding(nullptr), 0);
    EXPECT_EQ(h->admin->Close(), 0);
  }
  ASSERT_TRUE(PlainTextOnDisk());
  NxEventCapture corrupted;
  corrupted.Listen(NxEVENT_ERROR, NX_EVENT_TYPE_CORRUPTED_OBJECT_RECORD);
  NxParameterSet params;
  ASSERT_EQ(params.Append("adminDeleteOnError", "1", 0), 0);
  {
    // Opened exactly as for the first decryption: the flagged key is given although the records
    // are already plain. Decrypting them with it would make them look damaged, and with deletion
    // on they would be lost.
    std::unique_ptr<Handle> h = Opened(Keyed("first-key", true), nullptr);
    EXPECT_TRUE(h->admin->RecodingAlreadyDone());
    EXPECT_EQ(h->admin->DatabaseRecoding(&params), 0);
    EXPECT_EQ(h->admin->Close(), 0);
  }
  EXPECT_TRUE(corrupted.events().empty());
  std::unique_ptr<Handle> h = Opened(nullptr, nullptr);
  EXPECT_EQ(Readable(*h), kRecords);
  EXPECT_EQ(h->admin->Close(), 0);
}

TEST_F(FinishedRecodingTest, ARunNotYetCommittedIsNotTakenForDone) {
  // Before its first commit a run leaves no resume point either: the
  // first record still reads with the old key only.
  MakeRecords(Keyed("first-key"));
  std::unique_ptr<Handle> h = Opened(Keyed("first-key"), Keyed("second-key", true));
  EXPECT_FALSE(h->admin->RecodingAlreadyDone());
  EXPECT_EQ(Readable(*h), kRecords);
  EXPECT_EQ(h->admin->Close(), 0);
}

TEST_F(FinishedRecodingTest, APowerLossAtAnySyncOfTheFinalCommitEndsInOneCompleteReEncryption) {
  const NxFaultFileTable::Fates& fates = NxFaultFileTable::PowerLossFates();
  bool completed = false;
  int cut = 0;
  // Each round fails one sync later than the one before. Once a run gets through, the remaining
  // fates are still tried at that number, and then the loop ends.
  for (int sync = 1; !completed && sync < 40; ++sync) {
    for (const auto& [fate, keep] : fates) {
      SCOPED_TRACE("power lost at sync " + std::to_string(sync) + ", " + fate);
      NxTempDir dir;
      physical_ = dir.File("db");
      ids_.clear();
      MakeRecords(Keyed("first-key"));
      bool acknowledged = false;
      {
        std::unique_ptr<Handle> h = Opened(Keyed("first-key"), Keyed("second-key", true));
        ASSERT_NE(h->admin->GetRootBlock(), nullptr);
        // The failed sync makes the commit fail, and the handle is then killed, so no later write
        // can repair what the power loss leaves behind.
        fault_.FailNthSync(sync, EIO);
        acknowledged = h->admin->DatabaseRecoding(nullptr) == 0;
        if (acknowledged) {
          completed = true;  // the commit had fewer syncs
        } else {
          ++cut;
        }
        // Also done after a successful run: a commit that was acknowledged must survive the power
        // loss without the help of a clean close.
        fault_.Kill();
        (void)h->admin->Close();  // fails: the process is dead
      }
      fault_.FailNthSync(0, 0);
      // keep decides what becomes of writes that were not synced; each fate is one such outcome
      // for the same failed sync.
      fault_.PowerLossKeeping(keep);
      NxEventCapture corrupted;
      corrupted.Listen(NxEVENT_ERROR, NX_EVENT_TYPE_CORRUPTED_OBJECT_RECORD);
      NxParameterSet params;
      ASSERT_EQ(params.Append("adminDeleteOnError", "1", 0), 0);
      {
        std::unique_ptr<Handle> h = Opened(Keyed("first-key"), Keyed("second-key", true));
        ASSERT_NE(h->admin->GetRootBlock(), nullptr);
        // Without an acknowledgement both outcomes are allowed, since the commit may or may not
        // have reached the disk. The checks below hold for either: all records read, and the next
        // run does the work or finds it done.
        if (acknowledged) {
          EXPECT_TRUE(h->admin->RecodingAlreadyDone()) << "a commit that returned is kept";
        }
        EXPECT_EQ(Readable(*h), kRecords);
        EXPECT_EQ(h->admin->DatabaseRecoding(&params), 0);
        EXPECT_EQ(h->admin->Close(), 0);
      }
      EXPECT_TRUE(corrupted.events().empty()) << "no record was taken for damaged";
      // Opened with the second key only, so a record still under the first key would be missing
      // from the count.
      std::unique_ptr<Handle> h = Opened(Keyed("second-key"), nullptr);
      ASSERT_NE(h->admin->GetRootBlock(), nullptr);
      EXPECT_EQ(Readable(*h), kRecords);
      EXPECT_EQ(h->admin->Close(), 0);
    }
  }
  EXPECT_TRUE(completed) << "some sync count lets the commit through";
  EXPECT_GT(cut, 0) << "some sync of the commit was cut";
}

TEST_F(RecodingRunTest, ADatabaseNotOpenedHasNothingToWalk) {
  nxtest::FakeDb closed(dir_.File("none"));
  // The administration is constructed but not opened, so it has no data file to walk; the call
  // must answer with an error code.
  NxLocalAdmin admin(&closed, NxOPEN_RW);
  EXPECT_EQ(admin.DatabaseRecoding(nullptr), ERR_NX_NOT_OPENED);
}

}  // namespace
