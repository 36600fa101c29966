// Helpers of the block file tests.
#include "storage/test/blk_test_util.h"

#include <gtest/gtest.h>

#include <sstream>

#include "inc/internal/nxsecerr.h"

namespace {

class ContentsWalker : public FreeStoreWalker {
 public:
  ContentsWalker(blkh_t* blkhIn, FreeStoreContents& outIn)
      : FreeStoreWalker(blkhIn, nullptr), out(outIn) {}
  int HandleInternalNode(u32 node, int, u32, u32, u32, u32, u32) override {
    out.nodes.push_back(node);
    return 0;
  }
  int HandleFreeNode(u32 cluster, u32 size, int, u32 node, int) override {
    if (!out.entries.emplace(cluster, size).second) ++out.duplicates;
    out.listedIn[cluster] = node;
    return 0;
  }
  int HandleFreeNodeCycle(u32, int, u32, u32) override { return SEC_ERR_FREE_STORE_337; }
  FreeStoreContents& out;
};

}  // namespace

int ReadFreeStore(blkh_t* h, FreeStoreContents& out) {
  ContentsWalker walker(h, out);
  return Apply(h, nullptr, walker);
}

BlkFileFixture::BlkFileFixture(u32 clusterSize, u32 version, MemTransactionManager* managerIn,
                               u32 initialUnits)
    : manager(managerIn) {
  BlkCreateParam* param = new BlkCreateParam();
  param->clusterSize = clusterSize;
  param->version = version;
  param->mode = MODE_RW;
  param->initialSize = initialUnits;
  int rc = BlkGen(h, name.c_str(), param, manager);
  EXPECT_EQ(rc, 0);
  BlkParam* base = param;
  BlkFreeParam(nullptr, base);
  if (h != nullptr) BlkSetIOCallback(h, &callback);
}

BlkFileFixture::~BlkFileFixture() {
  if (h != nullptr) BlkClose(h);
}

void BlkFileFixture::PlaceRecord(u32 start, u32 count) {
  rechead head;
  head.id = start;
  head.length = count * h->clusterSize - h->recordHeader;
  head.kind = BLK_KIND_RECORD;
  ASSERT_EQ(_blkrhdwr(h, nullptr, head), 0);
  records[start] = count;
}

u32 BlkFileFixture::Record(u32 count) {
  u32 cluster = 0;
  int rc = _blkgetblk(h, nullptr, count, cluster, BLK_KIND_RECORD, 0);
  EXPECT_GE(rc, 0);
  if (rc < 0) return 0;
  PlaceRecord(cluster, count);
  return cluster;
}

int BlkFileFixture::Free(u32 start) {
  auto it = records.find(start);
  if (it == records.end()) return -1;
  int rc = _blkputblk(h, nullptr, start, it->second, 0, 0);
  if (rc >= 0) records.erase(it);
  return rc;
}

int BlkFileFixture::Reopen(u32 mode) {
  if (h != nullptr) {
    int rc = BlkClose(h);
    if (rc < 0) return rc;
  }
  BlkOpenParam* param = new BlkOpenParam();
  param->mode = mode;
  int rc = BlkOpen(h, name.c_str(), param, manager);
  BlkParam* base = param;
  BlkFreeParam(nullptr, base);
  if (h != nullptr) BlkSetIOCallback(h, &callback);
  return rc;
}

std::string BlkFileFixture::Consistency() {
  std::ostringstream out;
  FreeStoreContents fs;
  int rc = ReadFreeStore(h, fs);
  if (rc != 0) return "walk failed " + std::to_string(rc);
  if (fs.duplicates != 0) out << fs.duplicates << " entries listed twice; ";
  // Owner of every cluster 1..used.
  std::vector<int> owner(h->used + 1, 0);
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
    u32 length = h->version == 1 ? (size - 1) * h->clusterSize + 1 : size * h->clusterSize;
    if (_blkrhdrd(h, nullptr, start, buffer.data(), tag) != 0 || tag.kind != BLK_KIND_FREE ||
        tag.length != length || tag.link != fs.listedIn[start]) {
      out << "free " << start << " lacks its tag; ";
    }
    if (size >= 2 && h->fspFormat >= BLK_FSP_FORMAT_104 &&
        (_blkrhdrd(h, nullptr, start + size - 1, buffer.data(), tag) != 0 ||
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
  rc = BlkCheck(h, entries, clusters, corrections, nullptr, nullptr);
  if (rc != 0 || corrections != 0) out << "check " << rc << " corrections " << corrections << "; ";
  return out.str();
}

int RunFailingEachWrite(BlkFileFixture& f, MemTransactionManager& manager,
                        const std::function<int()>& run,
                        const std::function<void(int write)>& afterCrash) {
  EXPECT_EQ(BlkClose(f.h), 0);
  const std::vector<u8> image = f.files.Image(f.name).bytes;
  int failures = 0;
  for (int n = 1;; ++n) {
    SCOPED_TRACE("write " + std::to_string(n));
    f.files.Image(f.name).bytes = image;
    EXPECT_EQ(f.Reopen(), 0);
    if (f.h == nullptr) return failures;
    BlkSetCallback(f.h, nullptr, nullptr);
    f.files.failWriteAt = n;
    const int rc = run();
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
    if (f.h != nullptr) {
      EXPECT_EQ(BlkClose(f.h), 0);
    }
  }
}
