/*
 * Checks how paths are made absolute, using a real directory with one subdirectory that the
 * fixture creates for each test. Besides the text written, the tests compare the returned pointer:
 * bksabspath answers the output buffer when it resolved or joined the path, and the path argument
 * when it copied it or wrote nothing.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "inc/tools/bkspath.h"

namespace {

// A fresh temporary directory (resolved, links removed), removed at the end.
class BksPathTest : public ::testing::Test {
 protected:
  // mkdtemp replaces the X characters in place, so the template is a writable array. The realpath
  // step matters where /tmp is itself a link, since the tests compare dir_ with resolved results.
  void SetUp() override {
    char templ[] = "/tmp/bkspath_XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    char resolved[4096];
    ASSERT_NE(realpath(templ, resolved), nullptr);
    dir_ = resolved;
    ASSERT_EQ(mkdir((dir_ + "/sub").c_str(), 0700), 0);
  }
  // rmdir removes empty directories only, so the subdirectory goes first, and a test that creates
  // files must delete them itself.
  void TearDown() override {
    rmdir((dir_ + "/sub").c_str());
    rmdir(dir_.c_str());
  }
  std::string dir_;
};

TEST(BksIsAbsolutePath, OnlyASlashAtTheStart) {
  EXPECT_TRUE(bksIsAbsolutePath("/a"));
  EXPECT_FALSE(bksIsAbsolutePath("a/b"));
  EXPECT_FALSE(bksIsAbsolutePath(""));
  EXPECT_FALSE(bksIsAbsolutePath(nullptr));
}

TEST_F(BksPathTest, GetCwdWritesTheDirectoryWhenItFits) {
  char buffer[4096];
  ASSERT_EQ(bksgetcwd(buffer, sizeof buffer), buffer);
  // Two bytes hold one character and the terminator, enough for the root directory but for no
  // other absolute path.
  char small[2];
  EXPECT_EQ(bksgetcwd(small, sizeof small), nullptr);
  EXPECT_EQ(bksgetcwd(nullptr, 10), nullptr);
}

TEST_F(BksPathTest, ExistingPathIsResolved) {
  std::string messy = dir_ + "/sub/../sub/.";
  char out[4096];
  EXPECT_EQ(bksabspath(messy.data(), out, sizeof out), out);
  EXPECT_EQ(std::string(out), dir_ + "/sub");
}

TEST_F(BksPathTest, MissingRelativePathJoinsTheWorkingDirectory) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  char resolved_cwd[4096];
  ASSERT_NE(realpath(cwd, resolved_cwd), nullptr);
  char path[] = "no_such_file_here/x";
  char out[4096];
  EXPECT_EQ(bksabspath(path, out, sizeof out), out);
  EXPECT_EQ(std::string(out), std::string(resolved_cwd) + "/no_such_file_here/x");
}

TEST_F(BksPathTest, ResultThatDoesNotFitGivesThePathCut) {
  std::string sub = dir_ + "/sub";
  // Exactly the room for the result and its terminator: fits.
  std::string out(sub.size() + 1, 'z');
  EXPECT_EQ(bksabspath(sub.data(), out.data(), static_cast<int>(out.size())), out.data());
  EXPECT_STREQ(out.c_str(), sub.c_str());
  // One byte less: the path itself, cut and terminated, and the path answered.
  char small[6];
  std::memset(small, 'z', sizeof small);
  // Six bytes take the first five characters and the terminator.
  EXPECT_EQ(bksabspath(sub.data(), small, sizeof small), sub.data());
  EXPECT_EQ(std::string(small), sub.substr(0, sizeof small - 1));
}

// Unlike the missing relative path, which is joined and answers the buffer, this one answers the
// argument although the buffer is filled too.
TEST_F(BksPathTest, MissingAbsolutePathIsCopiedUnchanged) {
  std::string missing = dir_ + "/none/x";
  char out[4096];
  EXPECT_EQ(bksabspath(missing.data(), out, sizeof out), missing.data());
  EXPECT_EQ(std::string(out), missing);
}

TEST_F(BksPathTest, NullArgumentsWriteNothing) {
  char path[] = "a";
  char out[8] = "keep";
  EXPECT_EQ(bksabspath(nullptr, out, sizeof out), nullptr);
  EXPECT_EQ(bksabspath(path, nullptr, 8), path);
  EXPECT_EQ(bksabspath(path, out, 0), path);
  EXPECT_STREQ(out, "keep");
}

}  // namespace
