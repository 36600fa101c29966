// Helpers for the tests of the file transaction manager over a data file
// of 512-byte clusters in which every cluster holds one 32-bit value, and
// for the database folder they make and wipe.
#ifndef NX_STORAGE_TEST_CLUSTER_FILE_UTIL_H_
#define NX_STORAGE_TEST_CLUSTER_FILE_UTIL_H_

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "inc/internal/nxbks.h"
#include "storage/file_transaction.h"
#include "storage/tb_file.h"
#include "storage/test/storage_test_util.h"

constexpr u32 kValueClusterSize = 512;

// `clusters` clusters filled with `value`.
inline std::vector<u8> ValueCluster(u32 value, u32 clusters = 1) {
  std::vector<u8> bytes(static_cast<size_t>(kValueClusterSize) * clusters);
  for (size_t i = 0; i < bytes.size(); i += 4) std::memcpy(&bytes[i], &value, 4);
  return bytes;
}

// The value of a cluster as `context` reads it; 0xFFFFFFFF when the read
// fails.
inline u32 ReadValueCluster(tbh_t* file, u32 cluster, NxTransactionContext* context) {
  std::vector<u8> bytes(kValueClusterSize);
  if (TbRead(file, cluster, 1, bytes.data(), context) < 0) return 0xFFFFFFFFu;
  u32 value = 0;
  std::memcpy(&value, bytes.data(), 4);
  return value;
}

// The value of a cluster as it lies in the file at `path` on disk.
inline u32 ValueClusterOnDisk(const std::string& path, u32 cluster) {
  std::string bytes = ReadWholeFile(path);
  size_t at = static_cast<size_t>(cluster) * kValueClusterSize;
  if (bytes.size() < at + 4) return 0xFFFFFFFFu;
  u32 value = 0;
  std::memcpy(&value, bytes.data() + at, 4);
  return value;
}

// Opens the one-file database at `path` with a new manager of its own;
// the open's result (`file` is null after a failure).
inline int OpenValueDatabase(const std::string& path, std::unique_ptr<FileTransactionManager>& manager,
                             tbh_t*& file) {
  manager = std::make_unique<FileTransactionManager>();
  manager->RecoveryFileNameEx(path.c_str(), 1, 1, nullptr);
  u32 size = 0, kind = 0;
  const int rc = TbOpen(file, path.c_str(), MODE_RW, size, kind, manager.get());
  if (rc < 0) file = nullptr;
  return rc;
}

// Removes the database "objects.dat" of `dir` and its recovery file.
inline void WipeValueDatabase(const NxTempDir& dir) {
  (void)bksdelet(dir.File("objects.dat").c_str());
  (void)bksdelet(dir.File("recovery/objects.dat/data0000.rcy").c_str());
  (void)bksrmdir(dir.File("recovery/objects.dat").c_str());
  (void)bksrmdir(dir.File("recovery").c_str());
}

#endif  // NX_STORAGE_TEST_CLUSTER_FILE_UTIL_H_
