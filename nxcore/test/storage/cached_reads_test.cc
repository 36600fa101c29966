// Reads of a database file go through the storage library's block cache,
// and still answer the committed state: after a change made through
// another handle of the file, in this process or in another one, and
// around storage transactions that commit, abort or delete.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "inc/internal/nxbks.h"
#include "inc/internal/nxsecerr.h"
#include "inc/internal/nxtxnmgr.h"
#include "inc/internal/nxziro.h"
#include "inc/nxsynch.h"
#include "nxcore/test/trans/data_file_util.h"
#include "storage/block_cache.h"
#include "storage/test/killed_child.h"
#include "storage/test/storage_test_util.h"
#include "storage/test/test_config.h"

namespace {

using nxtest::CloseFile;
using nxtest::DataFile;
using nxtest::OpenFile;

// Writes records through storage transactions and reads them back to see whether a cached block
// can outlive the state it was read from. RecordImage lays out the bytes for NewRecord and
// UpdateRecord, and ReadRecord takes the same layout apart again. Committed wraps a change between
// Begin and Commit, so a test that needs to look at an open transaction calls the manager itself.
// Each test first reads a record so that its blocks are cached, then changes it and reads again.
MemFile RecordImage(DataFile& db, const std::string& data) {
  const u32 header = BlkRecHdSize(db.file->GetHandle());
  MemFile memfile;
  memfile.SizeSet(static_cast<int>(header + data.size()));
  std::memcpy(memfile.GetPtr(header), data.data(), data.size());
  return memfile;
}

// New fills in the id through its reference argument. A failure is recorded by the EXPECT but not
// returned, so the caller's transaction still goes on to its commit.
u32 NewRecord(DataFile& db, NxTransactionContext* context, const std::string& data) {
  MemFile image = RecordImage(db, data);
  u32 id = 0;
  EXPECT_GE(db.file->New(context, id, static_cast<u32>(image.SizeGet()), &image), 0);
  return id;
}

// The raw return code goes back to the caller, so that a negative one makes Committed abort
// instead of commit.
int UpdateRecord(DataFile& db, NxTransactionContext* context, u32 id, const std::string& data) {
  MemFile image = RecordImage(db, data);
  return db.file->Update(context, id, static_cast<u32>(image.SizeGet()), &image, nullptr);
}

// Without a context the read belongs to no transaction and should see the committed state; with a
// writer's context it sees that writer's own changes. An error comes back as text, so a test can
// compare data and failures in the same way.
std::string ReadRecord(DataFile& db, u32 id, NxTransactionContext* context = nullptr) {
  const u32 header = BlkRecHdSize(db.file->GetHandle());
  MemFile memfile;
  u32 length = 0;
  int rc = db.file->Read(context, id, length, &memfile, nullptr);
  if (rc < 0) return "error " + std::to_string(rc);
  // The length read counts the record header too: for "first" it is header + 5, and the 5 payload
  // bytes are returned.
  return std::string(reinterpret_cast<char*>(memfile.GetPtr(header)), length - header);
}

// Runs `change` in one storage transaction of its own and commits it.
template <class Change>
int Committed(DataFile& db, Change change) {
  NxTransactionContext context;
  int rc = db.manager->Begin(&context, 0, 1);
  if (rc >= 0) rc = change(&context);
  // A negative code from the change leads to the abort and is returned in place of the abort's own
  // result. The result of Commit is returned only when the change succeeded.
  const int end = rc >= 0 ? db.manager->Commit(&context, 0, 1) : db.manager->Abort(&context, 0, 1);
  return rc < 0 ? rc : end;
}

class CachedReadsTest : public ::testing::Test {
 protected:
  CachedReadsTest() : path_(dir_.File("objects.dat")) {}

  NxTestConfig config_;
  NxTempDir dir_;
  // Must stay declared after dir_, because the constructor asks dir_ for the path and members are
  // built in declaration order.
  std::string path_;
};

TEST_F(CachedReadsTest, ARecordChangedThroughAnotherHandleReadsInItsNewState) {
  // With its header this record is longer than three cache pages, so a read has to put it together
  // from several blocks.
  const std::string longer(3 * sec::kBlockCachePage, 'L');  // several pages
  u32 small = 0, large = 0;
  {
    DataFile db = OpenFile(path_, true);
    ASSERT_EQ(db.openResult, 0);
    ASSERT_EQ(Committed(db, [&](NxTransactionContext* c) {
                small = NewRecord(db, c, "first");
                large = NewRecord(db, c, longer);
                return 0;
              }),
              0);
    // Read twice: the second read comes from the cached blocks.
    for (int round = 0; round < 2; ++round) {
      EXPECT_EQ(ReadRecord(db, small), "first");
      EXPECT_EQ(ReadRecord(db, large), longer);
    }
    // The handle is closed before the next one opens. Blocks that survived the close unchecked
    // would show up below as "first" being read again.
    ASSERT_EQ(CloseFile(db), 0);
  }
  {
    // Another handle of the file in this process.
    DataFile other = OpenFile(path_, false);
    ASSERT_GE(other.openResult, 0);
    // Only the small record changes here. The large one is read again afterwards to show that its
    // content is still right next to a changed neighbour.
    ASSERT_EQ(Committed(other, [&](NxTransactionContext* c) { return UpdateRecord(other, c, small, "second"); }), 0);
    ASSERT_EQ(CloseFile(other), 0);
  }
  {
    DataFile db = OpenFile(path_, false);
    ASSERT_GE(db.openResult, 0);
    EXPECT_EQ(ReadRecord(db, small), "second");
    EXPECT_EQ(ReadRecord(db, large), longer);
    ASSERT_EQ(CloseFile(db), 0);
  }
  // Another process changes both records and dies after its commit.
  const std::string path = path_;
  // Shorter than the old content, two pages and 100 bytes against three pages, so a stale length
  // or a stale last page would show as well as stale bytes.
  const std::string changed(2 * sec::kBlockCachePage + 100, 'C');
  const auto reports = RunKilledChild([&](int fd) {
    DataFile child = OpenFile(path, false);
    if (child.openResult < 0) _exit(2);
    const int rc = Committed(child, [&](NxTransactionContext* c) {
      int r = UpdateRecord(child, c, small, "third");
      return r < 0 ? r : UpdateRecord(child, c, large, changed);
    });
    if (rc != 0) _exit(2);
    // Reached only after a commit that answered 0; the earlier failures leave through _exit
    // without a report.
    ReportToParent(fd, 1);
    // SIGKILL runs no destructors and no CloseFile, so the parent depends on what the commit
    // itself left behind.
    kill(getpid(), SIGKILL);
  });
  // One report proves that the child got past its commit. Without this check a child that failed
  // early would look like a stale read below.
  ASSERT_EQ(reports.size(), 1u);
  DataFile db = OpenFile(path_, false);
  ASSERT_GE(db.openResult, 0);
  EXPECT_EQ(ReadRecord(db, small), "third");
  EXPECT_EQ(ReadRecord(db, large), changed);
  ASSERT_EQ(CloseFile(db), 0);
}

TEST_F(CachedReadsTest, OnlyCommittedChangesReachOtherReaders) {
  DataFile db = OpenFile(path_, true);
  ASSERT_EQ(db.openResult, 0);
  u32 id = 0;
  ASSERT_EQ(Committed(db, [&](NxTransactionContext* c) {
              id = NewRecord(db, c, "old");
              return 0;
            }),
            0);
  EXPECT_EQ(ReadRecord(db, id), "old");  // now in the cache

  // Begun by hand and not through Committed, because the reads below must happen while the change
  // is still open.
  NxTransactionContext writer;
  ASSERT_GE(db.manager->Begin(&writer, 0, 1), 0);
  ASSERT_EQ(UpdateRecord(db, &writer, id, "uncommitted"), 0);
  // Same handle and same record id as the next read; the context alone decides which state is
  // answered.
  EXPECT_EQ(ReadRecord(db, id, &writer), "uncommitted");
  EXPECT_EQ(ReadRecord(db, id), "old") << "another reader sees the committed state";
  ASSERT_EQ(db.manager->Abort(&writer, 0, 1), 0);
  // Catches an uncommitted block that was left in the cache by the update or by the writer's own
  // read.
  EXPECT_EQ(ReadRecord(db, id), "old") << "after the abort";

  ASSERT_EQ(Committed(db, [&](NxTransactionContext* c) { return UpdateRecord(db, c, id, "committed"); }), 0);
  EXPECT_EQ(ReadRecord(db, id), "committed");
  ASSERT_EQ(Committed(db, [&](NxTransactionContext* c) { return db.file->Delete(c, id, nullptr); }), 0);
  // The record was read just before the delete, so its blocks may still be cached; the answer must
  // nevertheless be the error code.
  EXPECT_EQ(ReadRecord(db, id), "error " + std::to_string(SEC_ERR_NO_RECORD)) << "after the delete";
  ASSERT_EQ(CloseFile(db), 0);
}

}  // namespace
