// Fuzz target: a storage file of up to three physical pieces read from
// arbitrary bytes. The input holds the pieces' bytes cut by a separator
// line; they are written as objects.dat, objects.da1 and objects.da2, the
// file is opened (following the chain its headers name), and its status
// and clusters are read.
#include <string>
#include <vector>

#include "inc/internal/nxbks.h"
#include "inc/internal/nxfuzz.h"
#include "inc/internal/nxsec.h"
#include "storage/tb_file.h"
#include "storage/tb_format.h"

namespace {

const std::string kSeparator = "\n--next piece--\n";
const char* const kPieces[] = {"objects.dat", "objects.da1", "objects.da2"};
constexpr u32 kDataKind = 0x59u;
// Bounds the bytes one input may make the reader read.
constexpr u32 kMostReadBytes = 1u << 20;

// A piece made by the header writer: its header area and `clusters`
// clusters of a pattern.
nx_fuzz::Bytes Piece(u32 cluster_size, u32 kind, u32 first, u32 last, const std::string& own,
                     const std::string& successor, u32 clusters) {
  tb_head_t head;
  head.kind = kind;
  head.cluster_size = cluster_size;
  head.extra_header_bytes = TbHeaderAreaSize(cluster_size) - cluster_size;
  head.marker = TB_NIXO_MARKER;
  head.first_cluster = first;
  head.last_cluster = last;
  head.own_name = own;
  head.successor_name = successor;
  head.creation = head.modification = NxDateTime(2026, 12, 15, 12, 0, 0);
  nx_fuzz::Bytes bytes(TbHeaderAreaSize(cluster_size));
  if (TbEncodeHeader(head, bytes.data(), static_cast<u32>(bytes.size())) < 0) bytes.clear();
  for (u32 i = 0; i < clusters * cluster_size; ++i) bytes.push_back(static_cast<u8>(first + i));
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<nx_fuzz::Bytes> parts = nx_fuzz::Split(data, size, kSeparator);
  for (size_t i = 0; i < 3; ++i) {
    const std::string path = nx_fuzz::ScratchPath(kPieces[i]);
    if (i < parts.size()) {
      if (!nx_fuzz::WriteFile(path, parts[i])) return 0;
    } else {
      (void)bksdelet(path.c_str());  // absent: a successor named by a header is missing
    }
  }
  tbh_t* h = nullptr;
  u32 cluster_size = 0, kind = 0;
  if (TbOpen(h, nx_fuzz::ScratchPath(kPieces[0]).c_str(), MODE_READ, cluster_size, kind, nullptr) < 0) {
    return 0;
  }
  tbstat_t status;
  (void)TbStatus(h, &status);
  const u32 total = h->TotalUserSize();
  if (cluster_size != 0) {
    std::vector<u8> cluster(cluster_size);
    for (u32 c = 1; c <= total && c * static_cast<u64>(cluster_size) <= kMostReadBytes; ++c) {
      (void)TbRead(h, c, 1, cluster.data(), nullptr);
    }
    (void)TbRead(h, total + 1, 1, cluster.data(), nullptr);  // one past the end
  }
  (void)TbClose(h);
  return 0;
}

extern "C" int NxFuzzWriteSeeds(const char* folder) {
  const u32 first = kDataKind | TRBBLKFILEv2 | TRBBLK_FIRST_FILE;
  const u32 next = kDataKind | TRBBLKFILEv2 | TRBBLK_SEQUENCE_FILE;
  int rc = 0;
  rc |= nx_fuzz::WriteSeed(folder, "one-piece",
                           Piece(512, first, 1, TB_NO_LIMIT, "objects.dat", "", 3));
  rc |= nx_fuzz::WriteSeed(folder, "small-clusters",
                           Piece(64, first, 1, TB_NO_LIMIT, "objects.dat", "", 5));
  rc |= nx_fuzz::WriteSeed(
      folder, "two-pieces",
      nx_fuzz::Join({Piece(512, first, 1, 2, "objects.dat", "objects.da1", 2),
                     Piece(512, next, 3, 4, "objects.da1", "", 1)},
                    kSeparator));
  rc |= nx_fuzz::WriteSeed(
      folder, "three-pieces",
      nx_fuzz::Join({Piece(128, first, 1, 1, "objects.dat", "objects.da1", 1),
                     Piece(128, next, 2, 2, "objects.da1", "objects.da2", 1),
                     Piece(128, next, 3, TB_NO_LIMIT, "objects.da2", "", 2)},
                    kSeparator));
  return rc;
}
