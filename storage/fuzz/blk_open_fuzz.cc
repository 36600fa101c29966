// Fuzz target: a block file read from arbitrary bytes. The input is the
// whole storage file; it is opened, its records are stepped over and read,
// it is analysed and checked, and its free store is compressed and merged.
// Every step answers a code; none may crash, hang or read outside a buffer.
#include <cstring>
#include <string>

#include "inc/internal/nxblk.h"
#include "inc/internal/nxblkanalyse.h"
#include "inc/internal/nxblkfsp.h"
#include "inc/internal/nxblkrec.h"
#include "inc/internal/nxfuzz.h"
#include "inc/internal/nxsec.h"
#include "inc/tools/memfile.h"
#include "storage/blk_format.h"
#include "storage/blk_handle.h"

namespace {

// Bounds the work of one input: a damaged chain may be long, never endless.
constexpr int kMostRecords = 256;

void Exercise(blkh_t* h) {
  BlkStateParam* state = new BlkStateParam();
  (void)BlkStatus(h, state, nullptr);
  BlkParam* base = state;
  (void)BlkFreeParam(h, base);

  // Every record from the first on, each read in full.
  u8 kind = 0;
  u32 length = 0, position = 0;
  int rc = BlkFirst(h, 0, nullptr, length, kind, position, nullptr);
  for (int i = 0; rc >= 0 && i < kMostRecords; ++i) {
    MemFile record;
    u32 read = 0;
    (void)BlkMfRead(h, position, read, &record, 0, nullptr, nullptr);
    kind = 0;
    rc = BlkNext(h, 0, nullptr, length, kind, position, nullptr);
  }
  rc = BlkLast(h, 0, nullptr, length, kind, position, nullptr);
  for (int i = 0; rc >= 0 && i < kMostRecords; ++i) {
    kind = 0;
    rc = BlkPrev(h, 0, nullptr, length, kind, position, nullptr);
  }

  BlkAnalyseObj analysis(0, BLK_ANA_OPT_FSP | BLK_ANA_OPT_RECORDS | BLK_ANA_OPT_LEAKS |
                                BLK_ANA_OPT_MERGEABLE,
                         nullptr, nullptr);
  (void)analysis.Analyse(h);

  u32 entries = 0, free_clusters = 0, corrections = 0;
  (void)BlkCheck(h, entries, free_clusters, corrections, nullptr, nullptr);

  BlkCompressState* compress = nullptr;
  if (BlkCompress(h, compress, nullptr) == BLK_WRN_PARAM_ALLOCATED) {
    (void)BlkCompress(h, compress, nullptr);
    BlkParam* p = compress;
    (void)BlkFreeParam(h, p);
  }
  BlkMergeState* merge = nullptr;
  if (BlkMerge(h, merge, nullptr) == BLK_WRN_PARAM_ALLOCATED) {
    (void)BlkMerge(h, merge, nullptr);
    BlkParam* p = merge;
    (void)BlkFreeParam(h, p);
  }
}

// A block file made by the block-file writer: records of several sizes,
// one deleted, one rewritten longer.
int MakeFile(const std::string& path, u32 cluster_size, u32 version) {
  (void)BlkErase(path.c_str());
  BlkCreateParam* param = new BlkCreateParam();
  param->clusterSize = cluster_size;
  param->version = version;
  param->mode = MODE_RW;
  param->initialSize = 4;
  blkh_t* h = nullptr;
  int rc = BlkGen(h, path.c_str(), param, nullptr);
  BlkParam* base = param;
  (void)BlkFreeParam(nullptr, base);
  if (rc < 0) return rc;
  u32 ids[6] = {};
  for (u32 i = 0; i < 6; ++i) {
    const u32 size = 5 + i * cluster_size / 2;
    MemFile mf;
    mf.SizeSet(static_cast<int>(BLK_RH_SIZE + size));
    std::memset(mf.GetPtr(BLK_RH_SIZE), 'a' + static_cast<int>(i), size);
    (void)BlkMfNew(h, ids[i], BLK_RH_SIZE + size, &mf, i == 5 ? 0x10 : 0, nullptr);
  }
  (void)BlkDelet(h, ids[2], nullptr, nullptr);
  MemFile longer;
  longer.SizeSet(static_cast<int>(BLK_RH_SIZE + 3 * cluster_size));
  std::memset(longer.GetPtr(BLK_RH_SIZE), 'y', 3 * cluster_size);
  (void)BlkMfUpd(h, ids[0], BLK_RH_SIZE + 3 * cluster_size, &longer, 0, nullptr, nullptr);
  return BlkClose(h);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = nx_fuzz::ScratchPath("blocks.dat");
  if (!nx_fuzz::WriteFile(path, data, size)) return 0;
  BlkOpenParam* param = new BlkOpenParam();
  param->mode = MODE_RW;
  blkh_t* h = nullptr;
  if (BlkOpen(h, path.c_str(), param, nullptr) >= 0 && h != nullptr) {
    Exercise(h);
    (void)BlkClose(h);  // what the close answers is one more code
  }
  BlkParam* base = param;
  (void)BlkFreeParam(nullptr, base);
  return 0;
}

extern "C" int NxFuzzWriteSeeds(const char* folder) {
  struct Seed {
    const char* name;
    u32 cluster_size, version;
  };
  const Seed seeds[] = {{"c64-v7", 64, 7}, {"c512-v4", 512, 4}, {"c64-v1", 64, 1}};
  for (const Seed& s : seeds) {
    const std::string path = nx_fuzz::ScratchPath("seed.dat");
    if (MakeFile(path, s.cluster_size, s.version) < 0) return -1;
    if (nx_fuzz::WriteSeed(folder, s.name, nx_fuzz::ReadFile(path)) < 0) return -1;
  }
  return 0;
}
