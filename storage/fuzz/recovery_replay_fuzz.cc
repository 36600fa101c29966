// Fuzz target: the replay of a recovery file read from arbitrary bytes over
// a small sound database. Each input is the recovery file of a fresh data
// file of 16 clusters; opening the database with its file transaction
// manager replays what the file holds (or refuses it with a code) and the
// database is read afterwards.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "inc/internal/nxbks.h"
#include "inc/internal/nxfuzz.h"
#include "inc/internal/nxsec.h"
#include "storage/file_transaction.h"
#include "storage/recovery_format.h"
#include "storage/tb_file.h"
#include "storage/tb_format.h"

namespace {

constexpr u32 kCluster = 512;
constexpr u32 kClusters = 16;
constexpr u32 kKind = 0x59u | NIXO_DATABASE | NIXO_ONEFILE;

NxDateTime Stamp() { return NxDateTime(2026, 12, 15, 9, 0, 0); }

std::string DataPath() { return nx_fuzz::ScratchPath("objects.dat"); }
std::string LogPath() { return nx_fuzz::ScratchPath("recovery/objects.dat/data0000.rcy"); }

// The data file's bytes, made once by the storage-file writer; its kind as
// the recovery file names it.
struct Database {
  nx_fuzz::Bytes bytes;
  u32 kind = 0;
};

const Database& SoundDatabase() {
  static const Database db = [] {
    Database d;
    (void)bksdelet(DataPath().c_str());
    tbh_t* h = nullptr;
    if (TbGen(h, DataPath().c_str(), MODE_RW, kCluster, kKind, nullptr, -1, 3, Stamp()) < 0) return d;
    u32 next = 1;
    std::vector<u8> zero(kCluster, 0);
    if (TbGrow(h, &next, kClusters) == 0) {
      for (u32 c = 1; c <= kClusters; ++c) (void)TbWrite(h, c, 1, zero.data(), nullptr);
    }
    (void)TbEnableRecovery(h, 0);
    d.kind = h->kind;
    (void)TbClose(h);
    d.bytes = nx_fuzz::ReadFile(DataPath());
    (void)bksmkdir(nx_fuzz::ScratchPath("recovery").c_str());
    (void)bksmkdir(nx_fuzz::ScratchPath("recovery/objects.dat").c_str());
    return d;
  }();
  return db;
}

// A recovery file made by the recovery writer: a start mark and
// `transactions` one-phase transactions, each writing one cluster.
nx_fuzz::Bytes MakeLog(u32 kind, u32 transactions, bool sync_mark) {
  NxRecoveryHeader header;
  header.creation = header.modification = Stamp();
  header.initial_kib = header.current_kib = 8;
  header.number_of_files = 1;
  header.kind[0] = kind;
  header.cluster_size[0] = kCluster;
  nx_fuzz::Bytes image;
  NxRecoveryPageBuffer buffer(RCY_PAGE_BYTES, [&image](u64 position, const u8* bytes, u32 length) {
    if (image.size() < position + length) image.resize(position + length, 0);
    std::memcpy(&image[position], bytes, length);
    return 0;
  });
  u8 head[RCY_HEADER_BYTES];
  RcyEncodeHeader(header, head);
  buffer.Reset(head);
  int rc = buffer.WriteNumberedRecord(RCY_TAG_CONSISTENCY_POINT, 6);
  for (u32 i = 0; rc == 0 && i < transactions; ++i) {
    std::vector<u8> data(kCluster, static_cast<u8>(7 + i));
    NxRecoveryFilePart part;
    part.kind = kind;
    part.cluster_size = kCluster;
    part.next_cluster = kClusters + 1 + i;
    part.runs.push_back(NxRecoveryRun{2 + i, 1, data.data()});
    rc = buffer.WriteOnePhaseTransaction(7 + i, {part});
    if (rc == 0 && sync_mark) rc = buffer.WriteNumberedRecord(RCY_TAG_CONSISTENCY_POINT, 7 + i);
  }
  if (rc == 0) rc = buffer.WriteEndOfFile();
  if (rc != 0) image.clear();
  image.resize(8 * 1024, 0);  // the size the header names
  return image;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Database& db = SoundDatabase();
  if (db.bytes.empty()) return 0;
  if (!nx_fuzz::WriteFile(DataPath(), db.bytes) || !nx_fuzz::WriteFile(LogPath(), data, size)) return 0;
  FileTransactionManager manager;
  manager.RecoveryFileNameEx(DataPath().c_str(), 1, 1, nullptr);
  tbh_t* file = nullptr;
  u32 cluster_size = 0, kind = 0;
  if (TbOpen(file, DataPath().c_str(), MODE_RW, cluster_size, kind, &manager) >= 0 && file != nullptr) {
    std::vector<u8> cluster(kCluster);
    for (u32 c = 1; c <= kClusters + 4; ++c) (void)TbRead(file, c, 1, cluster.data(), nullptr);
    (void)TbClose(file);
  }
  return 0;
}

extern "C" int NxFuzzWriteSeeds(const char* folder) {
  const u32 kind = SoundDatabase().kind;
  int rc = 0;
  rc |= nx_fuzz::WriteSeed(folder, "empty", MakeLog(kind, 0, false));
  rc |= nx_fuzz::WriteSeed(folder, "two-transactions", MakeLog(kind, 2, false));
  rc |= nx_fuzz::WriteSeed(folder, "synced-transactions", MakeLog(kind, 2, true));
  return rc;
}
