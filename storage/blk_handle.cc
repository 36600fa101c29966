// The block file handle: header reads and writes, record headers, tags,
// buffers and the node cache.
#include "storage/blk_handle.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "inc/internal/nxsec.h"
#include "inc/internal/nxsecerr.h"
#include "inc/internal/nxsecevent.h"
#include "inc/nxstring.h"
#include "storage/sec_settings.h"

blkh_t::blkh_t(std::unique_ptr<BlkStorage> file, NxEncryption* encryptionObject, u32 options)
    : tbh(std::move(file)), recordOptions(options), encryption(encryptionObject) {}

blkh_t::~blkh_t() = default;

bool blkh_t::DecOpenCountAndTestIsLast() {
  section.BeginCriticalSection();
  bool last = openCount == 1;
  if (openCount > 0) --openCount;
  section.EndCriticalSection();
  return last;
}

int BlkReadClusters(blkh_t* h, NxTransactionContext* ctx, u32 cluster, u32 count, void* buffer) {
  if (cluster == 0) return SEC_ERR_CLUSTER_ZERO;
  // Clusters the block cache holds come from there without the file's
  // layers; the others (and every failure) take them.
  const u32 first = cluster + h->headerClusters;
  if (h->tbh->ReadHeld(first, count, buffer, ctx)) return 0;
  return h->tbh->Read(first, count, buffer, ctx);
}

int BlkWriteClusters(blkh_t* h, NxTransactionContext* ctx, u32 cluster, u32 count,
                     const void* buffer) {
  if (cluster == 0) return SEC_ERR_CLUSTER_ZERO;
  // An id below `cluster` (and 0) wraps past every count.
  for (u32& id : h->keptIds) id = id - cluster < count ? 0 : id;
  return h->tbh->Write(cluster + h->headerClusters, count, buffer, ctx);
}

BlkHead2 BlkHeadFromHandle(const blkh_t* h) {
  BlkHead2 head;
  head.format = h->format;
  head.rebuild = 0;
  head.growth = h->growth;
  head.version = h->version;
  head.capacity = h->capacity;
  head.used = h->used;
  head.freeClusters = h->freeClusters;
  head.nodePayload = h->nodePayload;
  head.freeEntries = h->freeEntries;
  head.fspFormat = h->fspFormat;
  head.lastReencoded = h->lastReencoded;
  head.flags = h->flags;
  // The reserved words are never read, but keep what the file holds (the
  // conversion of a version 1 file marks them).
  if (h->version > 1 && h->head.size() >= BLK_OFF_FSP_FORMAT) {
    for (u32 i = 0; i < 3; ++i) {
      head.reserved[i] = BlkLoad32(h->head.data() + BLK_OFF_RESERVED + 4 * i, h->format);
    }
  }
  return head;
}

namespace {

// Whether the handle may keep what its writes leave in the file: it writes
// the file and every other opener is kept from writing it (the rule of the
// block cache), so only this handle changes the file's bytes.
// Decided at the first use: the open fixed the mode's access and share bits.
bool KeepsHeadOnFile(blkh_t* h) {
  if (h->keepsWritten < 0) {
    const u32 share = h->mode & NxSHARE_MASK;
    h->keepsWritten = h->Writable() && (share == mode_denywr || share == mode_denyrw) &&
                              !sec::DisableFileSharingProtection()
                          ? 1
                          : 0;
  }
  return h->keepsWritten != 0;
}

// The clusters of the header unit from the first to the last that differ
// from what the file (in the caller's transaction) holds, at least one. A
// commit mostly changes one counter of the unit, and each written cluster
// is logged and written again in place. What the file holds is the kept
// unit of the handle's last header write while nothing discarded it, else
// read back; when the unit cannot be read, all of it.
void ChangedHeaderClusters(blkh_t* h, NxTransactionContext* ctx, u32& first, u32& count) {
  first = 0;
  count = h->headerClusters;
  const size_t cluster = h->tbh->ClusterSize();  // the unit of its reads and writes
  const size_t bytes = cluster * count;
  u8 read[4096];
  if (count == 0 || cluster == 0 || h->head.size() < bytes || bytes > sizeof read) return;
  const u8* held = h->headOnFile.data();
  const u64 view = h->tbh->WrittenView(ctx);
  if (view == 0 || view != h->headOnFileView || h->headOnFile.size() != bytes || !KeepsHeadOnFile(h)) {
    if (h->tbh->Read(1, count, read, ctx) < 0) return;
    held = read;
  }
  u32 last = 0;
  bool found = false;
  for (u32 c = 0; c < h->headerClusters; ++c) {
    if (std::memcmp(held + c * cluster, h->head.data() + c * cluster, cluster) == 0) continue;
    if (!found) first = c;
    last = c;
    found = true;
  }
  // With nothing changed one cluster still goes out: the write answers
  // as it always did (a handle or transaction that may not write).
  count = found ? last - first + 1 : 1;
}

}  // namespace

int _blkhdwr(blkh_t* h, NxTransactionContext* ctx, const BlkHead2* head, bool update) {
  if (head != nullptr) BlkEncodeHead(*head, h->head.data(), update);
  u32 first = 0;
  u32 count = 0;
  ChangedHeaderClusters(h, ctx, first, count);
  const size_t cluster = h->tbh->ClusterSize();
  const size_t offset = static_cast<size_t>(first) * cluster;
  int rc = h->tbh->Write(1 + first, count, h->head.data() + offset, ctx);
  // The clusters left out held the same bytes already: the whole unit is
  // in the file now, as the buffer holds it.
  const size_t bytes = cluster * h->headerClusters;
  h->headOnFileView = 0;
  if (rc >= 0 && KeepsHeadOnFile(h) && bytes > 0 && bytes <= h->head.size()) {
    h->headOnFile.assign(h->head.begin(), h->head.begin() + static_cast<std::ptrdiff_t>(bytes));
    h->headOnFileView = h->tbh->WrittenView(ctx);
  }
  return rc == SEC_ERR_ACCESS ? SEC_ERR_ACCESS_316 : rc;
}

int _blkhdrd(blkh_t* h, NxTransactionContext* ctx, BlkHead2* head, bool update) {
  if ((h->refresh & 1) == 0) {
    int rc = h->tbh->Read(1, h->headerClusters, h->head.data(), ctx);
    if (rc < 0) return rc == SEC_ERR_ACCESS ? SEC_ERR_ACCESS_316 : rc;
    // What another writer changed in the free store is now on disk.
    BlkForgetNodes(h, 0);
  }
  if (head != nullptr) BlkDecodeHead(h->head.data(), *head, update);
  if ((h->mode & (MODE_WRITE | MODE_EXCLUSIVE)) != 0) h->refresh |= 1;
  return 0;
}

int BlkHdAkt(blkh_t* h, NxTransactionContext* ctx) {
  if ((h->mode & BLK_MODE_HEADER_CHANGED) != 0 || (h->refresh & 1) != 0) return 0;
  BlkHead2 head;
  int rc = _blkhdrd(h, ctx, &head, true);
  if (rc < 0) return rc == SEC_ERR_ACCESS_316 ? rc : SEC_ERR_ACCESS_321;
  h->capacity = head.capacity;
  h->used = head.used;
  h->freeClusters = head.freeClusters;
  h->freeEntries = head.freeEntries;
  h->lastReencoded = head.lastReencoded;
  h->flags = head.flags;
  return 0;
}

int _blkhdupd(blkh_t* h, NxTransactionContext* ctx, bool write, bool raw) {
  if (!write) {
    h->MarkHeaderChanged();
    return 0;
  }
  if (!raw) {
    // Reads the stored unit into the buffer, but the root table there is
    // the handle's (the buffer is authoritative for a writer).
    int rc = _blkhdrd(h, ctx, nullptr, true);
    if (rc < 0) return rc == SEC_ERR_ACCESS_316 ? rc : SEC_ERR_ACCESS_321;
  }
  BlkHead2 head = BlkHeadFromHandle(h);
  return _blkhdwr(h, ctx, &head, true);
}

int _blkhdlgen(blkh_t* h, bool keep) {
  BlkGeometry g = BlkComputeGeometry(h->clusterSize, h->format);
  if (!g.valid) return SEC_ERR_BUFFER_CORRUPTED;
  h->shift = g.shift;
  h->recordHeader = static_cast<u8>(g.recordHeader);
  h->nodeClusters = static_cast<u16>(g.headerClusters);
  if (!keep) {
    h->nodePayload = g.payload;
    h->headerClusters = static_cast<u8>(g.headerClusters);
  }
  return 0;
}

void _stor_dshd(const blkh_t* h, const rechead& head, u8* buffer) {
  BlkStoreRecHead(head, buffer, h->format);
}

void _load_dshd(const blkh_t* h, rechead& head, const u8* buffer) {
  BlkLoadRecHead(buffer, head, h->format);
}

int _blkrhdwr(blkh_t* h, NxTransactionContext* ctx, const rechead& head) {
  BlkDropHeldHeads(h);
  u8* buffer = GetBlkBuf(h);
  _stor_dshd(h, head, buffer);
  return BlkWriteClusters(h, ctx, head.id, 1, buffer);
}

int _blkrhdrd(blkh_t* h, NxTransactionContext* ctx, u32 cluster, u8* buffer, rechead& head) {
  if (cluster == 0) return SEC_ERR_CLUSTER_ZERO;
  int rc = BlkReadClusters(h, ctx, cluster, 1, buffer);
  if (rc < 0) return rc;
  _load_dshd(h, head, buffer);
  return head.id == cluster ? 0 : SEC_ERR_NO_RECORD;
}

void BlkKeepWrittenHead(blkh_t* h, NxTransactionContext* ctx, const u8* image) {
  if (!KeepsHeadOnFile(h)) return;
  const u64 view = h->tbh->WrittenView(ctx);
  if (view == 0) return;
  rechead head;
  _load_dshd(h, head, image);  // as a read back would decode the cluster
  if (head.id == 0) return;
  // Its own slot (mostly emptied by the write itself), else the next in
  // turn.
  int slot = 0;
  while (slot < blkh_t::kKeptHeads && h->keptIds[slot] != head.id) ++slot;
  if (slot == blkh_t::kKeptHeads) {
    slot = h->nextKeptHead;
    h->nextKeptHead = static_cast<u8>((h->nextKeptHead + 1) % blkh_t::kKeptHeads);
  }
  h->keptIds[slot] = head.id;
  h->keptHeads[slot].view = view;
  h->keptHeads[slot].head = head;
}

bool BlkFindKeptHead(blkh_t* h, NxTransactionContext* ctx, u32 id, rechead& head) {
  if (id == 0 || !KeepsHeadOnFile(h)) return false;
  for (int slot = 0; slot < blkh_t::kKeptHeads; ++slot) {
    if (h->keptIds[slot] != id) continue;
    const BlkKeptHead& kept = h->keptHeads[slot];
    if (kept.view != h->tbh->WrittenView(ctx)) return false;
    head = kept.head;
    return true;
  }
  return false;
}

BlkHeldHead BlkHoldHead(blkh_t* h, NxTransactionContext* ctx) {
  BlkHeldHead held;
  if (KeepsHeadOnFile(h)) {
    held.view = h->tbh->WrittenView(ctx);
    held.moves = h->clusterMoves;
  }
  return held;
}

bool BlkHeldHeadStands(blkh_t* h, NxTransactionContext* ctx, const BlkHeldHead& held) {
  return held.view != 0 && held.moves == h->clusterMoves && KeepsHeadOnFile(h) &&
         held.view == h->tbh->WrittenView(ctx);
}

void BlkForgetKeptHeads(blkh_t* h) {
  BlkDropHeldHeads(h);
  for (u32& id : h->keptIds) id = 0;
}

void _copy_ds_checksum(const u8* source, u8* target) {
  target[BLK_RH_CHECK] = source[BLK_RH_CHECK];
  target[BLK_RH_KIND] = source[BLK_RH_KIND];
}

namespace {

int WriteTag(blkh_t* h, NxTransactionContext* ctx, const rechead& tag) {
  u8* buffer = GetTagBuf(h);
  _stor_dshd(h, tag, buffer);
  return BlkWriteClusters(h, ctx, tag.id, 1, buffer);
}

}  // namespace

int _blkTagInvalid(blkh_t* h, NxTransactionContext* ctx, u32 cluster, u32 clusters, u8 reason) {
  rechead tag;
  tag.id = cluster;
  tag.length = clusters << h->shift;
  tag.check = reason;
  tag.kind = BLK_KIND_INVALID;
  return WriteTag(h, ctx, tag);
}

int _blkTagFree(blkh_t* h, NxTransactionContext* ctx, u32 cluster, u32 link, u32 clusters,
                u8 kind) {
  rechead tag;
  tag.id = cluster;
  tag.link = link;
  tag.length = h->version == 1 ? ((clusters - 1) << h->shift) + 1 : clusters << h->shift;
  tag.kind = kind;
  return WriteTag(h, ctx, tag);
}

u8* GetBlkBuf(blkh_t* h) {
  if (h->recordBuf.empty()) h->recordBuf.assign(h->clusterSize, 0);
  return h->recordBuf.data();
}

u8* GetTagBuf(blkh_t* h) {
  if (h->tagBuf.empty()) h->tagBuf.assign(h->clusterSize, BLK_TAG_FILL);
  return h->tagBuf.data();
}

u8* GetCompBuf(blkh_t* h, u32 size) {
  if (h->compBuf.size() < size) h->compBuf.assign(size, 0);
  return h->compBuf.data();
}

void ShrinkMemory(blkh_t* h) {
  std::vector<u8>().swap(h->recordBuf);
  std::vector<u8>().swap(h->tagBuf);
  std::vector<u8>().swap(h->compBuf);
}

void BlkDispatchText(blkh_t* h, int code, const char* format, ...) {
  NxIOCallback* callback = h->tbh->GetIOCallback();
  if (callback == nullptr) return;
  char text[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  NxTextMessageEvent event(NxString(text), NxSecMapErrorCodes(code));
  callback->Dispatch(&event);
}

u32 _fspGetRootItemN(const blkh_t* h, u32 entry) {
  return BlkLoad32(h->head.data() + BLK_OFF_ROOT + 4 * entry, h->format);
}

void _fspPutRootItemN(blkh_t* h, u32 entry, u32 value) {
  BlkStore32(h->head.data() + BLK_OFF_ROOT + 4 * entry, value, h->format);
  h->MarkHeaderChanged();
}

void BlkForgetNodes(blkh_t* h, u32 first) {
  for (BlkNode& slot : h->cache) {
    if (slot.number != 0 && slot.number >= first) slot.number = 0;
  }
}

namespace {

u8* NodeBody(const blkh_t* h, BlkNode& node) { return node.bytes.data() + h->recordHeader; }
const u8* NodeBody(const blkh_t* h, const BlkNode& node) {
  return node.bytes.data() + h->recordHeader;
}

int NodeChecksum(const blkh_t* h, const BlkNode& node) {
  return NxChecksum(NodeBody(h, node), h->unit() - h->recordHeader);
}

}  // namespace

u32 BlkNodeCount(const blkh_t* h, const BlkNode& node) {
  return BlkLoad32(NodeBody(h, node) + BLK_NODE_OFF_COUNT, h->format);
}
u32 BlkNodeNext(const blkh_t* h, const BlkNode& node) {
  return BlkLoad32(NodeBody(h, node) + BLK_NODE_OFF_NEXT, h->format);
}
void BlkNodeSetCount(const blkh_t* h, BlkNode& node, u32 count) {
  BlkStore32(NodeBody(h, node) + BLK_NODE_OFF_COUNT, count, h->format);
}
void BlkNodeSetNext(const blkh_t* h, BlkNode& node, u32 next) {
  BlkStore32(NodeBody(h, node) + BLK_NODE_OFF_NEXT, next, h->format);
}
u32 BlkNodeWord(const blkh_t* h, const BlkNode& node, u32 index) {
  return BlkLoad32(NodeBody(h, node) + BLK_NODE_OFF_ENTRIES + 4 * index, h->format);
}
void BlkNodeSetWord(const blkh_t* h, BlkNode& node, u32 index, u32 value) {
  BlkStore32(NodeBody(h, node) + BLK_NODE_OFF_ENTRIES + 4 * index, value, h->format);
}

void BlkNodeInit(const blkh_t* h, BlkNode& node, u32 number) {
  node.number = number;
  node.bytes.assign(h->unit(), 0);
  rechead head;
  head.id = number;
  head.length = h->unit() - h->recordHeader;
  head.kind = BLK_KIND_NODE;
  _stor_dshd(h, head, node.bytes.data());
}

int _fspload(blkh_t* h, NxTransactionContext* ctx, u32 number, BlkNode& node) {
  for (int i = 0; i < 2; ++i) {
    if (h->cache[i].number == number && number != 0) {
      node = h->cache[i];
      h->recent = i;
      return 0;
    }
  }
  if (number == 0 || number > h->used || h->used - number + 1 < h->nodeClusters) {
    // A node number outside the used range is damage, not a place to read.
    BlkDispatchText(h, SEC_ERR_FREE_STORE_NODE, "fsp corrupted. node %u is no valid fsp node (%d)",
                    number, SEC_ERR_FREE_STORE_NODE);
    return SEC_ERR_FREE_STORE_NODE;
  }
  node.number = number;
  node.bytes.assign(h->unit(), 0);
  int rc = BlkReadClusters(h, ctx, number, h->nodeClusters, node.bytes.data());
  if (rc < 0) return rc;
  rechead head;
  _load_dshd(h, head, node.bytes.data());
  // The header is always checked: a node read from a wrong place must not
  // be trusted even when checksums are off.
  int bad = 0;
  if (head.id != number || (head.kind & BLK_KIND_MASK) != BLK_KIND_NODE) {
    bad = SEC_ERR_FREE_STORE_NODE;
  } else if (h->checksums != 0 && (head.kind & BLK_KIND_CHECKSUM) != 0 &&
             head.check != NodeChecksum(h, node)) {
    bad = SEC_ERR_FREE_STORE_CHECKSUM;
  }
  if (bad != 0) {
    BlkDispatchText(h, bad, "fsp corrupted. node %u is no valid fsp node (%d)", number, bad);
    return bad;
  }
  int slot = 1 - h->recent;
  h->cache[slot] = node;
  h->recent = slot;
  return 0;
}

int _fspstore(blkh_t* h, NxTransactionContext* ctx, BlkNode& node) {
  rechead head;
  _load_dshd(h, head, node.bytes.data());
  if (head.id != node.number || (head.kind & BLK_KIND_MASK) != BLK_KIND_NODE) {
    return SEC_ERR_NO_RECORD;
  }
  if (h->checksums != 0) {
    head.check = static_cast<u8>(NodeChecksum(h, node));
    head.kind |= BLK_KIND_CHECKSUM;
  } else {
    head.check = 0;
    head.kind &= BLK_KIND_MASK;
  }
  _stor_dshd(h, head, node.bytes.data());
  int rc = BlkWriteClusters(h, ctx, node.number, h->nodeClusters, node.bytes.data());
  if (rc < 0) {
    BlkForgetNodes(h, node.number);
    return rc;
  }
  for (int i = 0; i < 2; ++i) {
    if (h->cache[i].number == node.number) {
      h->cache[i] = node;
      h->recent = i;
      return 0;
    }
  }
  int slot = 1 - h->recent;
  h->cache[slot] = node;
  h->recent = slot;
  return 0;
}

// Getters.

u32 BlkRecHdSize(blkh_t* blkh) { return blkh->recordHeader; }
u32 BlkGetVersion(blkh_t* blkh) { return blkh->version; }
u32 BlkGetMode(blkh_t* blkh) { return blkh->mode; }
u8 BlkStorFmt(blkh_t* blkh) { return blkh->format; }
u8 BlkGetCompress(blkh_t* blkh) { return blkh->compress; }
void BlkSetCompress(blkh_t* blkh, u8 on) {
  if (on <= 1) blkh->compress = on;
}
u32 BlkGetSeqPos(blkh_t* blkh) { return blkh->seqPos; }
void BlkSetSeqPos(blkh_t* blkh, u32 position) { blkh->seqPos = position; }
u16 BlkErr(blkh_t* blkh) { return static_cast<u16>(blkh->lastError); }
u8 BlkGetRecordCheckSum(const void* buffer) {
  const u8* bytes = static_cast<const u8*>(buffer);
  return (bytes[BLK_RH_KIND] & BLK_KIND_CHECKSUM) != 0 ? bytes[BLK_RH_CHECK] : 0;
}
int BlkShrinkMemory(blkh_t* blkh, int /*level*/) {
  ShrinkMemory(blkh);
  return 0;
}
