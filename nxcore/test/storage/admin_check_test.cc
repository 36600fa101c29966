// The small operations of the maintenance runs: the hex dump of record
// bytes against golden texts, the root block's recovery-suppressed
// property set and cleared through the administration (kept across a
// reopen; refused on a closed database), and the run's log file, which never follows a symbolic link and
// is readable by its owner only.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "inc/internal/nxblkanalyse.h"
#include "inc/nxadmprops.h"
#include "inc/nxerror.h"
#include "inc/nxexcept.h"
#include "inc/nxnote.h"
#include "nxcore/inc/nxlocaladmin.h"
#include "nxcore/storage/admin_log_file.h"
#include "nxcore/test/storage/admin_open_fixture.h"
#include "storage/test/storage_test_util.h"

namespace {

using nxtest::Handle;

// Returns what _NxFHexDump prints for the bytes, caught in a memory stream. The buffer and size of
// open_memstream are reliable only after a flush or close, so fclose comes before the result is
// built, and the buffer is then the caller's to free.
std::string Dump(const std::string& bytes) {
  char* text = nullptr;
  size_t size = 0;
  std::FILE* stream = open_memstream(&text, &size);
  EXPECT_NE(stream, nullptr);
  if (stream == nullptr) return "";
  // The dump takes a pointer it could write through, so it works on a copy and the caller's
  // constant string stays as it was.
  std::string copy = bytes;
  // The answer 1 is expected for empty input too, since the table's last case also passes through
  // here.
  EXPECT_EQ(_NxFHexDump(stream, copy.data(), static_cast<unsigned>(copy.size())), 1);
  std::fclose(stream);
  std::string result(text, size);
  std::free(text);
  return result;
}

// A line holds 16 bytes. With five bytes, the 11 absent ones take three blanks each in the hex
// part and one dot each in the text part. Bytes 01, ff, 00, 1f and 80 print as dots, while 7f is
// passed through as itself.
TEST(AdminHexDump, LinesMatchTheGoldenTexts) {
  struct Case {
    const char* what;
    // The byte strings are built with explicit lengths because the second one contains a zero
    // byte, at which a plain C string would end.
    std::string bytes;
    std::string expected;
  } cases[] = {
      {"five bytes", std::string("ab\x01Z\xff", 5),
       "61 62 01 5a ff " + std::string(11 * 3, ' ') + "  ab.Z." + std::string(11, '.') + " \n"},
      {"two full lines", std::string("0123456789abcdef\x00\x1f\x20\x7e\x7f\x80XYZxyz!?<>", 32),
       "30 31 32 33 34 35 36 37 38 39 61 62 63 64 65 66   0123456789abcdef \n"
       "00 1f 20 7e 7f 80 58 59 5a 78 79 7a 21 3f 3c 3e   .. ~\x7f.XYZxyz!?<> \n"},
      {"nothing", std::string(), std::string()},
  };
  for (const Case& c : cases) EXPECT_EQ(Dump(c.bytes), c.expected) << c.what;
}

class AdminRootBlockPropertiesTest : public nxtest::OpenDbTest {};

// Two handles follow each other on one database: the first sets the property and closes, the
// second finds it set without setting it, so the value must have come from the files.
TEST_F(AdminRootBlockPropertiesTest, RecoverySuppressionIsSetAndClearedAndKeptAcrossAReopen) {
  MakeDatabase();
  {
    std::unique_ptr<Handle> h = NewHandle();
    ASSERT_GE(h->Open(&dict_, 0), 0);
    EXPECT_FALSE(h->admin->IsRootBlockDBPropertySet(NxADM_RECOVERY_SUPRESSED));
    ASSERT_EQ(h->admin->SetDBPropertyRecoverySuppressed(), 0);
    EXPECT_TRUE(h->admin->IsRootBlockDBPropertySet(NxADM_RECOVERY_SUPRESSED));
    // The whole property mask and the single query must agree on the same bit.
    EXPECT_NE(h->admin->GetRootBlockDBProperties() & NxADM_RECOVERY_SUPRESSED, 0);
    ASSERT_EQ(h->admin->Close(), 0);
  }
  {
    std::unique_ptr<Handle> h = NewHandle();
    ASSERT_GE(h->Open(&dict_, 0), 0);
    EXPECT_TRUE(h->admin->IsRootBlockDBPropertySet(NxADM_RECOVERY_SUPRESSED));
    ASSERT_EQ(h->admin->ClrDBPropertyRecoverySuppressed(), 0);
    EXPECT_FALSE(h->admin->IsRootBlockDBPropertySet(NxADM_RECOVERY_SUPRESSED));
    ASSERT_EQ(h->admin->Close(), 0);
  }
  // A closed database's switch has no root block to change.
  std::unique_ptr<Handle> closed = NewHandle();
  // The getter answers an empty mask on a closed database, not an error code; only the two
  // changing calls refuse.
  EXPECT_EQ(closed->admin->GetRootBlockDBProperties(), 0);
  EXPECT_EQ(closed->admin->SetDBPropertyRecoverySuppressed(), ERR_NX_ILLEGAL_USE);
  EXPECT_EQ(closed->admin->ClrDBPropertyRecoverySuppressed(), ERR_NX_ILLEGAL_USE);
}

TEST(AdminLogFile, IsCreatedForItsOwnerOnlyAndNeverThroughALink) {
  NxTempDir dir;
  const std::string target = dir.File("precious");
  WriteWholeFile(target, "keep me");
  const std::string link = dir.File("log-link");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  EXPECT_EQ(nx_storage::CreateAdminLogFile(link), nullptr);
  // The null result alone would not be enough: a create that emptied the file before it noticed
  // the link would also fail here.
  EXPECT_EQ(ReadWholeFile(target), "keep me");

  const std::string path = dir.File("check.log");
  std::FILE* log = nx_storage::CreateAdminLogFile(path);
  ASSERT_NE(log, nullptr);
  std::fputs("first run\n", log);
  std::fclose(log);
  struct stat status {};
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  // The mask 0777 drops the file type bits, leaving the permissions: read and write for the owner,
  // nothing for group and others.
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  // The same path is used again, so this call meets an existing file holding "first run" and has
  // to empty it, not append to it.
  log = nx_storage::CreateAdminLogFile(path);
  ASSERT_NE(log, nullptr);
  std::fclose(log);
  EXPECT_EQ(ReadWholeFile(path), "") << "a new run starts an empty log";
  EXPECT_EQ(nx_storage::CreateAdminLogFile(""), nullptr);
}


// The administration's traced texts, one a line.
class TracedTexts : public NxExcept {
 public:
  TracedTexts() : NxExcept(nullptr) {}
  int ActionStarting() override { return 0; }
  int ActionPending(short) override { return 0; }
  int ActionTerminated() override { return 0; }
  int Watch(const NxTransaction*, NxObjectNote*, NxWatchSpec*, NxPersClassBuffer*) override { return 0; }
  // A message without a text becomes an empty line; building a std::string from a null pointer
  // would be undefined.
  int Information(NxInformation& info) override {
    text += std::string(info.message.StrGet() != nullptr ? info.message.StrGet() : "") + "\n";
    return 0;
  }
  int Broadcast(NxDBBroadcast&) override { return 0; }
  std::string text;
};

class AdminCheckSummaryTest : public nxtest::OpenDbTest {};

// The analysis is filled by hand, so the golden text depends on the printing alone and not on what
// a real check finds in the new database.
TEST_F(AdminCheckSummaryTest, TheLegendHeaderAndLinesMatchTheGoldenText) {
  MakeDatabase();
  std::unique_ptr<Handle> h = NewHandle();
  ASSERT_GE(h->Open(&dict_, 0), 0);
  BlkAnalyseObj analysis(64, 0x80000007u, nullptr, nullptr);
  u32 at = 0;
  // Items go in by ascending block id, 12 to 50, which is also the order of the printed positions
  // 0 to 5. The flag word ends up as six letters, one for each legend column: this item prints
  // K---BU, with K in column a, B in e and U in f.
  ASSERT_GE(analysis.SortInsert(new BlkAnalyseItem(12, 1, 0x14u | 0x8000000u | 0x100u), at, false), 0);
  // Two owners print as a bracketed count and then the ids, "[2], 5, 9"; the item with a single
  // owner below prints only "7".
  auto* conflict = new BlkAnalyseConflict(20, 2, 0x1121u);
  conflict->AddOwner(5);
  conflict->AddOwner(9);
  ASSERT_GE(analysis.SortInsert(conflict, at, false), 0);
  auto* single = new BlkAnalyseConflict(25, 1, 0x114u);
  single->AddOwner(7);
  ASSERT_GE(analysis.SortInsert(single, at, false), 0);
  // The last two arguments, 20 and 2, fill the refs_to and r_num columns and point at the conflict
  // inserted above.
  ASSERT_GE(analysis.SortInsert(new BlkAnalyseCause(30, 1, 0x122u, 20, 2), at, false), 0);
  ASSERT_GE(analysis.SortInsert(new BlkAnalyseLeak(40, 3, 0x1u), at, false), 0);
  ASSERT_GE(analysis.SortInsert(new BlkAnalyseItem(50, 1, 0x14u | 0x2000000u | 0x200000u | 0x200u), at, false), 0);
  // The totals are assigned after the inserts, so they hold exactly these values. Two conflicts
  // and one recordsInConflicts print as 1 and 1 in the two detail lines.
  analysis.conflicts = 2;
  analysis.recordsInConflicts = 1;
  analysis.leaks = 1;
  analysis.leakedClusters = 3;

  char* logged = nullptr;
  size_t size = 0;
  std::FILE* log = open_memstream(&logged, &size);
  ASSERT_NE(log, nullptr);
  TracedTexts traced;
  h->db.SetExcept(&traced);
  EXPECT_EQ(h->admin->PrintCheckSummary(&analysis, log), 0);
  // Closing comes before the text is read, because only then are the pointer and size final.
  std::fclose(log);
  const std::string text(logged, size);
  std::free(logged);
  // Seventeen blanks replace the two reference columns where an item refers to nothing: ten
  // characters for refs_to, a comma and six for r_num.
  const std::string blanks(17, ' ');
  const std::string lines =
      "position: blkid   ,  num ,  type  ,  refs_to , r_num, owner\n"
      "<------>  --------,  ----,  ------,  --------,  ----, --------\n"
      "<     0>        12,     1,  K---BU," + blanks + "\n"
      "<     1>        20,     2,  ---CBf," + blanks + ", [2], 5, 9\n"
      "<     2>        25,     1,  ---CBU," + blanks + ", 7\n"
      "<     3>        30,     1,  ---CBi,        20,     2\n"
      "<     4>        40,     3,  L----f," + blanks + "\n"
      "<     5>        50,     1,  -Dn-bU," + blanks + "\n"
      "total number of conflicts         : 2\n"
      "... within FreeStoreManagment     : 1\n"
      "... between records or FSM        : 1\n"
      "number of leaks                   : 1\n"
      "... with  cluster                 : 3\n";
  const std::string legend =
      "type legend [abcdef]:\n"
      " a: X - corrupt object     K - checksum\n"
      " a: L - leak               l - probably dirty leak (unclosed DB)\n"
      " a: c - cycle in fsm\n"
      " b: D - no class           V - no version of class\n"
      " c: n -not in allset       W - object in allset but wrong secid\n"
      " c: C -wrong class id      V - object in allset but wrong class version\n"
      " d: C - overlapping areas, conflicts\n"
      " e: M - mergable with previous area\n"
      " e: B - record is compact  b - record distributed\n"
      " f: f - freed cluster      i - internal record\n"
      " f: U - user record(head)  u - tail of user record\n";
  EXPECT_EQ(text, legend + "\n" + lines);
  EXPECT_EQ(traced.text, legend + lines) << "the trace has no blank line";
  EXPECT_EQ(h->admin->Close(), 0);
  // The traces object was declared after the handle and is destroyed before it, so the database
  // must let go of the pointer here.
  h->db.SetExcept(nullptr);
}

// With a null log the texts go to the trace alone. The leak option prints its total even when it
// is 0, but without the cluster line; the other option prints nothing for an empty list.
TEST_F(AdminCheckSummaryTest, AnEmptyListPrintsOnlyTheCountsItsModeAsksFor) {
  MakeDatabase();
  std::unique_ptr<Handle> h = NewHandle();
  ASSERT_GE(h->Open(&dict_, 0), 0);
  TracedTexts traced;
  h->db.SetExcept(&traced);
  BlkAnalyseObj leaks(64, BLK_ANA_OPT_LEAKS, nullptr, nullptr);
  EXPECT_EQ(h->admin->PrintCheckSummary(&leaks, nullptr), 0);
  EXPECT_EQ(traced.text, "number of leaks                   : 0\n");
  // The trace accumulates, so without clearing it the first summary would still be there at the
  // second comparison.
  traced.text.clear();
  BlkAnalyseObj quiet(64, BLK_ANA_OPT_FSP, nullptr, nullptr);
  EXPECT_EQ(h->admin->PrintCheckSummary(&quiet, nullptr), 0);
  EXPECT_EQ(traced.text, "");
  EXPECT_EQ(h->admin->Close(), 0);
  h->db.SetExcept(nullptr);
}

}  // namespace
