// Error mapping, record checksum and the library's description.
#include <gtest/gtest.h>

#include <cstring>

#include "inc/internal/nxsec.h"
#include "inc/internal/nxsecerr.h"
#include "inc/nxerror.h"
#include "inc/tools/memfile.h"

namespace {

// Checks three services that need no open database: the translation of storage error codes into
// kernel codes, the one-byte checksum, and what the library says about itself. Each test calls
// free functions and compares the results with fixed values. The configuration version is state
// that outlasts a call, so its test ends by putting the starting value back.
struct MapCase {
  int storage;
  int kernel;
};

// Several storage codes may share one kernel code, as -302 and -304 do, so a result cannot be
// mapped back. The sign matters: -313 gives an error, 313 a warning.
TEST(SecMapErrorCodes, TableRows) {
  const MapCase cases[] = {
      {-301, ERR_NX_DATABASE_EXISTS},
      {-302, ERR_NX_NO_DATABASE},
      {-304, ERR_NX_NO_DATABASE},
      {-305, ERR_NX_ACCESS_DENIED},
      {-306, ERR_NX_NO_ACCESS},
      {-314, ERR_NX_NO_ACCESS},
      {-332, ERR_NX_NO_ACCESS},
      {-312, ERR_NX_NO_SHARE},
      {-313, ERR_NX_DISK_FULL},
      {-317, ERR_NX_DATABASE_INCONSISTENT},
      {-338, ERR_NX_DATABASE_INCONSISTENT},
      {-320, ERR_NX_BUFFER_CORRUPTED},
      {-322, ERR_NX_MEMORY},
      {-324, ERR_NX_ALREADY_DELETED},
      {-2018, ERR_NX_ALREADY_DELETED},
      {-326, ERR_NX_INTERNAL_ERROR},
      {-333, ERR_NX_DATABASE_VERSION},
      {-336, ERR_NX_CHECKSUM_ERROR},
      {-342, ERR_NX_DATABASE_CORRUPTED_FSM},
      {-339, ERR_NX_DATABASE_NEWER_VERSION},
      {-350, ERR_NX_FILE_TOO_LARGE},
      {-351, ERR_NX_FILE_NOT_OPEN},
      {-354, ERR_NX_FILE_INCONSISTENT_BLOCKZIZE},
      {-356, ERR_NX_FILE_SPLITTED},
      {-392, ERR_NX_ENCRYPTION_IMPLEMENTATION_IS_NOT_CORRECT},
      {313, WRN_NX_DISK_NEARLY_FULL},
      // Unmapped codes pass unchanged.
      {-310, -310},
      {-311, -311},
      {-319, -319},
      {-323, -323},
      {-398, -398},
      {-381, -381},
      {ERR_NX_NO_DATABASE, ERR_NX_NO_DATABASE},
      {0, 0},
  };
  for (const MapCase& c : cases) EXPECT_EQ(NxSecMapErrorCodes(c.storage), c.kernel) << c.storage;
}

TEST(SecChecksum, TopByteOfTheCrc) {
  EXPECT_EQ(NxChecksum("abc", 3), 0x35);  // CRC-32 0x352441C2
  EXPECT_EQ(NxChecksum("123456789", 9), 0xCB);
  MemFile file(64, 64);
  // The text sits at position 2 of the file. The checksum takes the length before the position, so
  // (3, 2) covers "abc" and must equal the result for plain memory.
  ASSERT_EQ(file.Put(reinterpret_cast<const u8*>("xxabcyy"), 0, 7), 7);
  EXPECT_EQ(NxChecksum(&file, 3, 2), 0x35);
}

TEST(SecDescription, LowLevelInfo) {
  const char *compiler = nullptr, *version = nullptr, *date = nullptr, *name = nullptr;
  int number = 0;
  GetNxLowLevelInfo(&compiler, &number, &version, &date, &name);
  EXPECT_STREQ(version, "Karvelo Secondary Storage 12.0.2.229.0 ");
  EXPECT_STREQ(name, "KV120Fsc44x64");
  EXPECT_EQ(std::strlen(date), 11u);  // "Mmm dd yyyy"
  EXPECT_NE(compiler, nullptr);
  // Each out pointer may be null; this call passes by returning.
  GetNxLowLevelInfo(nullptr, nullptr, nullptr, nullptr, nullptr);
}

TEST(SecDescription, ConfigVersion) {
  EXPECT_EQ(GetSecConfigVersion(), 1u);
  SetSecConfigVersion(3);
  EXPECT_EQ(GetSecConfigVersion(), 3u);
  SetSecConfigVersion(1);
}

}  // namespace
