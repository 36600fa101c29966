// Helpers of the block file tests.
#include "storage/test/blk_test_util.h"

#include <gtest/gtest.h>

#include <sstream>

#include "inc/internal/nxsecerr.h"
#include "inc/nxerror.h"

namespace {

// Creates a block file over memory or real storage files, places and frees records in it, and
// checks that the allocation state adds up. A walk of the free store collects its entries and
// nodes; the consistency check lays these and the fixture's record map over clusters 1 to used,
// then compares the handle's counters. The fixture's helpers share one handle, manager and
// context, and a reopen replaces the handle. The record map is the test's own model: neither an
// abort nor a crash rolls it back, so the caller must restore it before the next check.
class ContentsWalker : public FreeStoreWalker {
 public:
  ContentsWalker(blkh_t* blkhIn, FreeStoreContents& outIn)
      : FreeStoreWalker(blkhIn, nullptr), out(outIn) {}
  int HandleInternalNode(u32 node, int, u32, u32, u32, u32, u32) override {
    out.nodes.push_back(node);
    return 0;
  }
  int HandleFreeNode(u32 cluster, u32 size, int, u32 node, int) override {
    // The first size seen for a cluster stays, while listedIn takes the last node. If cluster 5 is
    // listed with sizes 2 and then 3, entries keeps 2 and duplicates becomes 1.
    if (!out.entries.emplace(cluster, size).second) ++out.duplicates;
    out.listedIn[cluster] = node;
    return 0;
  }
  int HandleFreeNodeCycle(u32, int, u32, u32) override { return SEC_ERR_FREE_STORE_337; }
  FreeStoreContents& out;
};

}  // namespace

int ReadFreeStore(blkh_t* h, FreeStoreContents& out, NxTransactionContext* context) {
  ContentsWalker walker(h, out);
  return Apply(h, context, walker);
}

const char* BlkBackendName(BlkBackend backend) {
  switch (backend) {
    case BlkBackend::kMemory: return "Memory";
    case BlkBackend::kMemoryWithManager: return "MemoryWithManager";
    case BlkBackend::kFiles: return "Files";
    case BlkBackend::kFilesWithManager: return "FilesWithManager";
    case BlkBackend::kFilesWithRecovery: return "FilesWithRecovery";
  }
  // Reached just for a value outside the enum; without a default label the compiler can warn about
  // an enumerator that has no case.
  return "?";
}

bool BlkBackendIsMemory(BlkBackend backend) {
  return backend == BlkBackend::kMemory || backend == BlkBackend::kMemoryWithManager;
}

std::vector<BlkBackend> BlkStorageBackends() {
  return {BlkBackend::kMemory, BlkBackend::kFiles, BlkBackend::kFilesWithManager,
          BlkBackend::kFilesWithRecovery};
}

std::vector<BlkBackend> BlkTransactionBackends() {
  return {BlkBackend::kMemoryWithManager, BlkBackend::kFilesWithManager,
          BlkBackend::kFilesWithRecovery};
}

namespace {

// Kind flags of a block file that is a database of one file, so that its
// recovery file covers it alone.
constexpr u32 kOneFileDatabase = NIXO_ONEFILE;

}  // namespace

// Assigning the new manager destroys the previous one, so the raw pointer must be set again or it
// would dangle.
void BlkFileFixture::MakeFileManager() {
  fileManager = std::make_unique<FileTransactionManager>();
  fileManager->RecoveryFileNameEx(name.c_str(), 1, 1, nullptr);
  manager = fileManager.get();
}

BlkFileFixture::BlkFileFixture(u32 clusterSize, u32 version, TransactionManager* managerIn,
                               u32 initialUnits, BlkBackend backendIn)
    : backend(backendIn), files(BlkBackendIsMemory(backendIn)), manager(managerIn) {
  if (!BlkBackendIsMemory(backend)) {
    // Installed before BlkGen, so that the creation of the file already goes through the fault
    // table.
    bksSetFileTable(&fault);
    name = dir.File("blocks.dat");
  }
  // The manager backends replace whatever manager the caller passed; kMemory and kFiles keep it,
  // null included.
  if (backend == BlkBackend::kMemoryWithManager) manager = &memManager;
  if (backend == BlkBackend::kFilesWithManager || backend == BlkBackend::kFilesWithRecovery) {
    MakeFileManager();
  }
  BlkCreateParam* param = new BlkCreateParam();
  param->clusterSize = clusterSize;
  param->version = version;
  param->mode = MODE_RW;
  param->initialSize = initialUnits;
  if (!BlkBackendIsMemory(backend)) param->kindFlags = kOneFileDatabase;
  int rc = BlkGen(h, name.c_str(), param, manager);
  EXPECT_EQ(rc, 0);
  BlkParam* base = param;
  BlkFreeParam(nullptr, base);
  if (h != nullptr) BlkSetIOCallback(h, &callback);
  // Recovery starts after BlkGen, so the creation itself runs without it.
  if (h != nullptr && backend == BlkBackend::kFilesWithRecovery) {
    EXPECT_EQ(fileManager->EnableRecovery(64, 0, "", 0, 0, 0, 2326), 0);
  }
}

// The handle closes while its manager still exists, and the manager goes before the file table is
// taken out. The table must be uninstalled in this body, because the member it points to is
// destroyed right after it.
BlkFileFixture::~BlkFileFixture() {
  if (h != nullptr) BlkClose(h);
  fileManager.reset();
  if (!BlkBackendIsMemory(backend)) bksSetFileTable(nullptr);
}

int BlkFileFixture::Begin() { return manager->Begin(context, 0, 1); }
int BlkFileFixture::Commit() { return manager->Commit(context, 0, 1); }
int BlkFileFixture::Abort() { return manager->Abort(context, 0, 1); }

int BlkFileFixture::CrashAndReopen() {
  if (BlkBackendIsMemory(backend)) {
    memManager.Crash();
    delete h;  // the process is gone: nothing more is written
  } else {
    fault.Kill();
    delete h;  // writes fail from here on, as after the process's end
    // Done before the fault table is revived, so that nothing the old manager does while being
    // destroyed can reach the file.
    if (fileManager != nullptr) MakeFileManager();  // the old one goes with the process
    // With recovery, the machine may go down too: only synced bytes stay.
    if (backend == BlkBackend::kFilesWithRecovery) {
      fault.PowerLoss();
    } else {
      fault.Revive();
    }
  }
  // Reopen would otherwise run its close branch on the deleted handle.
  h = nullptr;
  return Reopen();
}

void BlkFileFixture::PlaceRecord(u32 start, u32 count) {
  rechead head;
  head.id = start;
  // The length fills the clusters to their end: 3 clusters of 64 bytes give 192 less the record
  // header.
  head.length = count * h->clusterSize - h->recordHeader;
  head.kind = BLK_KIND_RECORD;
  ASSERT_EQ(_blkrhdwr(h, context, head), 0);
  records[start] = count;
}

// Returns 0 when the allocation fails, which no record can have as its start since clusters count
// from 1.
u32 BlkFileFixture::Record(u32 count) {
  u32 cluster = 0;
  int rc = _blkgetblk(h, context, count, cluster, BLK_KIND_RECORD, 0);
  EXPECT_GE(rc, 0);
  if (rc < 0) return 0;
  PlaceRecord(cluster, count);
  return cluster;
}

// A start not in the map gives -1 without touching the file. A failed release keeps the map entry,
// so the model still claims those clusters.
int BlkFileFixture::Free(u32 start) {
  auto it = records.find(start);
  if (it == records.end()) return -1;
  int rc = _blkputblk(h, context, start, it->second, 0, 0);
  if (rc >= 0) records.erase(it);
  return rc;
}

int BlkFileFixture::Reopen(u32 mode) {
  if (h != nullptr) {
    // A database closes with a consistency point, so that its next open
    // replays nothing. Only a header changed outside transactions is
    // written (and logged) by the close itself; its replay is expected.
    if (backend == BlkBackend::kFilesWithRecovery) {
      int rc = fileManager->ConsistencyPoint(1);
      if (rc < 0) return rc;
      // Must be read before BlkClose, while the handle is still there.
      closeWritesHeader = (h->mode & BLK_MODE_HEADER_CHANGED) != 0;
    }
    int rc = BlkClose(h);
    if (rc < 0) return rc;
  }
  // A new open of a database makes a new manager.
  if (fileManager != nullptr) MakeFileManager();
  BlkOpenParam* param = new BlkOpenParam();
  param->mode = mode;
  int rc = BlkOpen(h, name.c_str(), param, manager);
  BlkParam* base = param;
  BlkFreeParam(nullptr, base);
  if (h != nullptr) BlkSetIOCallback(h, &callback);
  // Just the replay caused by the close's own header write counts as success. CrashAndReopen skips
  // the branch that sets the flag, so its caller still sees the recovery warning.
  if (closeWritesHeader && rc == WRN_NX_RECOVERY_EXECUTED) rc = 0;
  closeWritesHeader = false;
  return rc;
}

std::string BlkFileFixture::Consistency() {
  std::ostringstream out;
  FreeStoreContents fs;
  int rc = ReadFreeStore(h, fs, context);
  if (rc != 0) return "walk failed " + std::to_string(rc);
  if (fs.duplicates != 0) out << fs.duplicates << " entries listed twice; ";
  // Owner of every cluster 1..used.
  std::vector<int> owner(h->used + 1, 0);
  // Stops at the first bad cluster, so one area gives one message. With used at 10, an area 9+3
  // claims 9 and 10 and is reported at 11. Clusters whose count stays 0 show up as leaked below.
  auto claim = [&](u32 start, u32 count, const char* what) {
    for (u32 c = start; c < start + count; ++c) {
      if (c == 0 || c > h->used) {
        out << what << " " << start << "+" << count << " beyond used " << h->used << "; ";
        return;
      }
      if (owner[c]++ != 0) {
        out << what << " " << start << "+" << count << " overlaps at " << c << "; ";
        return;
      }
    }
  };
  for (auto [start, count] : records) claim(start, count, "record");
  for (u32 node : fs.nodes) claim(node, h->nodeClusters, "node");
  u64 sum = 0;
  for (auto [start, size] : fs.entries) {
    claim(start, size, "free");
    sum += size;
    rechead tag;
    std::vector<u8> buffer(h->clusterSize);
    // Version 1 tags count the last cluster as one byte: 3 clusters of 64 give 129, where later
    // versions give 192.
    u32 length = h->version == 1 ? (size - 1) * h->clusterSize + 1 : size * h->clusterSize;
    if (_blkrhdrd(h, context, start, buffer.data(), tag) != 0 || tag.kind != BLK_KIND_FREE ||
        tag.length != length || tag.link != fs.listedIn[start]) {
      out << "free " << start << " lacks its tag; ";
    }
    // An area of one cluster has no separate last cluster for an end tag. For 5 clusters at 20 the
    // tag is read at 24, and its length is the full size in bytes.
    if (size >= 2 && h->fspFormat >= BLK_FSP_FORMAT_104 &&
        (_blkrhdrd(h, context, start + size - 1, buffer.data(), tag) != 0 ||
         tag.kind != BLK_KIND_FREE_END || tag.length != size * h->clusterSize ||
         tag.link != fs.listedIn[start])) {
      out << "free " << start << " lacks its end tag; ";
    }
  }
  for (u32 c = 1; c <= h->used; ++c) {
    if (owner[c] == 0) {
      out << "cluster " << c << " leaked; ";
      break;
    }
  }
  if (sum != h->freeClusters) out << "free counter " << h->freeClusters << " != " << sum << "; ";
  if (h->version > 1 && fs.entries.size() != h->freeEntries) out << "entry counter differs; ";
  if (h->used > h->capacity) out << "used beyond capacity; ";
  u32 entries = 0, clusters = 0, corrections = 0;
  rc = BlkCheck(h, entries, clusters, corrections, nullptr, context);
  if (rc != 0 || corrections != 0) out << "check " << rc << " corrections " << corrections << "; ";
  return out.str();
}

// With a run of three writes, rounds 1 to 3 fail and round 4 succeeds, so the result is 3. The
// record map is not reset between rounds; the callbacks must look after it.
int RunFailingEachWrite(BlkFileFixture& f, MemTransactionManager& manager,
                        const std::function<int()>& run,
                        const std::function<void(int write)>& afterCrash) {
  EXPECT_EQ(BlkClose(f.h), 0);
  const std::vector<u8> image = f.files.Image(f.name).bytes;
  int failures = 0;
  for (int n = 1;; ++n) {
    SCOPED_TRACE("write " + std::to_string(n));
    // Each round starts from the same bytes, so that write n falls at the same point of the work.
    f.files.Image(f.name).bytes = image;
    EXPECT_EQ(f.Reopen(), 0);
    if (f.h == nullptr) return failures;
    BlkSetCallback(f.h, nullptr, nullptr);
    f.files.failWriteAt = n;
    const int rc = run();
    // Switched off before the reopen and afterCrash, whose own writes must succeed.
    f.files.failWriteAt = 0;
    if (rc >= 0) return failures;
    ++failures;
    EXPECT_EQ(rc, SEC_ERR_DISK_FULL);
    manager.Crash();
    delete f.h;  // no close: nothing more reaches the file
    f.h = nullptr;
    EXPECT_EQ(f.Reopen(), 0);
    if (f.h == nullptr) return failures;
    BlkSetCallback(f.h, nullptr, nullptr);
    afterCrash(n);
    // afterCrash may have closed the file itself. Closing now matters because the next round
    // restores the image first, and a close inside Reopen could then write over it.
    if (f.h != nullptr) {
      EXPECT_EQ(BlkClose(f.h), 0);
    }
  }
}
