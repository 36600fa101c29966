// Shared memory needs System V IPC, which some sandboxes forbid: the tests
// skip themselves there.
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "inc/nxshm.h"
#include "threads/test/test_support.h"
#include "threads/unix_shm.h"

namespace {

// Probes by really creating a private segment, as a refusal shows up only in the call itself.
// IPC_PRIVATE makes a new segment each time, so no existing key is touched.
bool SystemVAvailable() {
  const int id = shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
  if (id < 0) return false;
  // A System V segment outlives its process, so without this removal each probe would leave one
  // behind.
  shmctl(id, IPC_RMID, nullptr);
  return true;
}

class SharedMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp at once and keeps the test body from running.
    if (!SystemVAvailable()) GTEST_SKIP() << "System V shared memory is not available";
    program_ = dir_.File("nxserver");  // the program's directory is the temporary one
  }
  nxtest::TempDir dir_;
  std::string program_;
};

TEST_F(SharedMemoryTest, ForkedChildAttachesAndSeesTheSameBytes) {
  int rc = 0;
  // A non-zero size creates the segment; the child below passes 0 to attach to it.
  std::unique_ptr<NxSharedMemory> shm(NxSharedMemory::Open(rc, "svc", program_.c_str(), 8192, 0));
  ASSERT_NE(shm, nullptr) << rc;
  EXPECT_TRUE(shm->HasCreated());
  EXPECT_EQ(shm->Size(), 8192u);
  std::strcpy(static_cast<char*>(shm->Start()), "written by the creator");
  EXPECT_TRUE(nxtest::FileExists(dir_.File("svc")));  // the service's key directory

  const std::string program = program_;
  // The child opens the segment by service and program path, not through the inherited object, so
  // both processes must arrive at the same key. A failed expectation in the child would not reach
  // this process; the exit code tells the step instead: 2 for no attach, 3 for other bytes.
  const nxtest::ChildResult child = nxtest::RunInChild(dir_.path(), [program] {
    int result = 0;
    NxSharedMemory* seen = NxSharedMemory::Open(result, "svc", program.c_str(), 0, 0);
    if (seen == nullptr) _exit(2);
    if (std::strcmp(static_cast<char*>(seen->Start()), "written by the creator") != 0) _exit(3);
    std::strcpy(static_cast<char*>(seen->Start()), "answered by the child");
    seen->Close();
    delete seen;
  });
  EXPECT_TRUE(child.ExitedWith(0)) << child.err;
  EXPECT_STREQ(static_cast<char*>(shm->Start()), "answered by the child");
  EXPECT_EQ(shm->Close(), 0);
}

TEST_F(SharedMemoryTest, SecondCreateWhileAttachedGivesAdvice) {
  int rc = 0;
  std::unique_ptr<NxSharedMemory> first(NxSharedMemory::Open(rc, "svc", program_.c_str(), 4096, 0));
  ASSERT_NE(first, nullptr) << rc;
  // The capture encloses just the one call, because the whole text is compared below.
  testing::internal::CaptureStderr();
  std::unique_ptr<NxSharedMemory> second(NxSharedMemory::Open(rc, "svc", program_.c_str(), 4096, 0));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(second, nullptr);
  // On Linux 17 is EEXIST: the key still has the first segment, so a second create is refused
  // instead of sharing it.
  EXPECT_EQ(rc, -17);
  EXPECT_EQ(err,
            "Error -17 while creating shared memory segment.\n"
            "Shared memory segment exists from previous run.\nUse 'ipcs -m' to find and "
            "'ipcrm -m <SID>' to remove it before restarting the server.\n");
  first->Close();
}

TEST_F(SharedMemoryTest, AttachToMissingSegmentAndCreatorsCloseRemovesIt) {
  int rc = 0;
  testing::internal::CaptureStderr();
  std::unique_ptr<NxSharedMemory> none(NxSharedMemory::Open(rc, "svc", program_.c_str(), 0, 0));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(rc, -22);
  EXPECT_EQ(err,
            "Error -22 while attaching to shared memory.\n"
            "Shared memory segment for this service does not exist.\n");

  std::unique_ptr<NxSharedMemory> created(NxSharedMemory::Open(rc, "svc", program_.c_str(), 4096, 0));
  ASSERT_NE(created, nullptr) << rc;
  // Nothing is asserted here; the pair only has to return without blocking.
  created->EnterGuard();
  created->LeaveGuard();
  created->Close();
  EXPECT_FALSE(created->HasCreated());
  testing::internal::CaptureStderr();
  // The segment could be attached until its creator closed it. Failing again with -22, as before
  // the create, shows that Close removed the segment and did not merely detach from it.
  none.reset(NxSharedMemory::Open(rc, "svc", program_.c_str(), 0, 0));
  err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(rc, -22);  // removed
}

TEST_F(SharedMemoryTest, DefaultServiceIsKeyedFromTheProgramDirectory) {
  const int id = UnixSHM::GetShmId(NX_SHM_DEFAULT_SERVICE, program_.c_str(), 4096);
  ASSERT_GE(id, 0);
  // A named service gets a directory of its own for the key, as "svc" does above; the default one
  // must not create any.
  EXPECT_FALSE(nxtest::FileExists(dir_.File(NX_SHM_DEFAULT_SERVICE)));
  struct shmid_ds status;
  ASSERT_EQ(shmctl(id, IPC_STAT, &status), 0);
  // ftok builds the key from the directory's file identity and the letter, so equal keys prove
  // which directory was used.
  EXPECT_EQ(status.shm_perm.__key, ftok(dir_.path().c_str(), 'a'));
  // GetShmId hands out a bare id with no object to close, so the test removes the segment itself.
  shmctl(id, IPC_RMID, nullptr);
}

TEST(make_argv0_absolut, MakesProgramPathsAbsolute) {
  nxtest::TempDir dir;
  const std::string bin = dir.File("bin");
  ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
  const std::string tool = bin + "/tool";
  std::fclose(std::fopen(tool.c_str(), "w"));
  chmod(tool.c_str(), 0755);
  const std::string plain = bin + "/plain";  // not executable
  std::fclose(std::fopen(plain.c_str(), "w"));

  // The working directory and PATH are process-wide, so changing them in a child leaves the other
  // tests alone. Each exit code from 2 to 6 marks one case.
  const nxtest::ChildResult child = nxtest::RunInChild(dir.path(), [&] {
    char path[NX_MAX_PATH];
    // The path is rewritten in place, hence the full-size buffer that is filled anew for each
    // case. A relative path with a slash is completed from the working directory.
    std::strcpy(path, "bin/tool");
    if (make_argv0_absolut(path) != 0 || std::string(path) != dir.path() + "/bin/tool") _exit(2);
    std::strcpy(path, "/abs/x");
    if (make_argv0_absolut(path) != 0 || std::string(path) != "/abs/x") _exit(3);
    // A bare name is searched for along PATH; the missing first directory must be passed over to
    // find the tool in the second.
    setenv("PATH", ("/nonexistent:" + bin).c_str(), 1);
    std::strcpy(path, "tool");
    if (make_argv0_absolut(path) != 0 || std::string(path) != tool) _exit(4);
    // This file is in a PATH directory too, but without execute permission it does not count as
    // found.
    std::strcpy(path, "plain");
    if (make_argv0_absolut(path) != -1) _exit(5);
    unsetenv("PATH");
    std::strcpy(path, "tool");
    if (make_argv0_absolut(path) != -1) _exit(6);
  });
  EXPECT_TRUE(child.ExitedWith(0)) << child.status;
}

}  // namespace
