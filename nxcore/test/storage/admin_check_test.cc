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

#include "inc/nxadmprops.h"
#include "inc/nxerror.h"
#include "nxcore/inc/nxlocaladmin.h"
#include "nxcore/storage/admin_log_file.h"
#include "nxcore/test/storage/admin_open_fixture.h"
#include "storage/test/storage_test_util.h"

namespace {

using nxtest::Handle;

std::string Dump(const std::string& bytes) {
  char* text = nullptr;
  size_t size = 0;
  std::FILE* stream = open_memstream(&text, &size);
  EXPECT_NE(stream, nullptr);
  if (stream == nullptr) return "";
  std::string copy = bytes;
  EXPECT_EQ(_NxFHexDump(stream, copy.data(), static_cast<unsigned>(copy.size())), 1);
  std::fclose(stream);
  std::string result(text, size);
  std::free(text);
  return result;
}

TEST(AdminHexDump, LinesMatchTheGoldenTexts) {
  struct Case {
    const char* what;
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

TEST_F(AdminRootBlockPropertiesTest, RecoverySuppressionIsSetAndClearedAndKeptAcrossAReopen) {
  MakeDatabase();
  {
    std::unique_ptr<Handle> h = NewHandle();
    ASSERT_GE(h->Open(&dict_, 0), 0);
    EXPECT_FALSE(h->admin->IsRootBlockDBPropertySet(NxADM_RECOVERY_SUPRESSED));
    ASSERT_EQ(h->admin->SetDBPropertyRecoverySuppressed(), 0);
    EXPECT_TRUE(h->admin->IsRootBlockDBPropertySet(NxADM_RECOVERY_SUPRESSED));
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
  EXPECT_EQ(ReadWholeFile(target), "keep me");

  const std::string path = dir.File("check.log");
  std::FILE* log = nx_storage::CreateAdminLogFile(path);
  ASSERT_NE(log, nullptr);
  std::fputs("first run\n", log);
  std::fclose(log);
  struct stat status {};
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  log = nx_storage::CreateAdminLogFile(path);
  ASSERT_NE(log, nullptr);
  std::fclose(log);
  EXPECT_EQ(ReadWholeFile(path), "") << "a new run starts an empty log";
  EXPECT_EQ(nx_storage::CreateAdminLogFile(""), nullptr);
}

}  // namespace
