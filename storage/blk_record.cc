// Record create, rewrite, read and delete of a block file: the inner forms
// that do the storage work and the buffer family's routing.
#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include "inc/internal/nxsec.h"
#include "inc/internal/nxsecerr.h"
#include "storage/blk_record.h"
#include "storage/block_cache.h"
#include "storage/read_place.h"

namespace {

// Sets the last error and returns the result.
int Done(blkh_t* h, int rc, int detail) {
  h->lastError = static_cast<i16>(detail);
  return rc;
}
int Done(blkh_t* h, int rc) { return Done(h, rc, rc); }

// The letter that pads a record's last cluster.
u8 PadLetter(char base, u32 id) { return static_cast<u8>(base + id % 16); }

// The kind of a record written with the caller's flags.
u8 NewKind(const blkh_t* h, u8 flags) {
  u8 kind = static_cast<u8>((flags & BLK_KIND_TYPE_BITS) | BLK_KIND_RECORD);
  if (h->checksums != 0) kind |= BLK_KIND_CHECKSUM;
  return kind;
}

u8 DataChecksum(const blkh_t* h, const u8* data, u32 length) {
  return h->checksums != 0 ? NxChecksum(data, length) : 0;
}

// Clusters of an image of `length` bytes (header included).
u32 ImageClusters(const blkh_t* h, u32 length) { return ((length - 1) >> h->shift) + 1; }

// One cluster of scratch space, on the stack for the usual cluster sizes:
// a record's rewrite, read and delete take its head's cluster into it.
class ClusterScratch {
 public:
  explicit ClusterScratch(u32 bytes) {
    if (bytes > sizeof small_) large_.resize(bytes);
  }
  u8* data() { return large_.empty() ? small_ : large_.data(); }

 private:
  u8 small_[4096];
  std::vector<u8> large_;
};

// Refuses a head that is not a record, or one whose type bits differ from
// the filter (when `typed`).
int CheckRecordHead(blkh_t* h, const rechead& head, u8 flags, bool typed) {
  if ((head.kind & BLK_KIND_RECORD) == 0) {
    return Done(h, SEC_ERR_NO_RECORD, BlkNotRecordDetail(head.kind));
  }
  if (typed && (head.kind & BLK_KIND_TYPE_BITS) != (flags & BLK_KIND_TYPE_BITS)) {
    return Done(h, SEC_ERR_NO_RECORD, SEC_ERR_TYPE_BITS);
  }
  if (!BlkRecordInsideUsed(h, head)) return Done(h, SEC_ERR_NO_RECORD);
  return 0;
}

// Reads the first cluster of record `id` into `first` and checks its head.
int ReadRecordHead(blkh_t* h, NxTransactionContext* ctx, u32 id, u8* first, rechead& head,
                   u8 flags, bool typed) {
  int rc = _blkrhdrd(h, ctx, id, first, head);
  if (rc < 0) return Done(h, BlkAsNoRecord(rc));
  return CheckRecordHead(h, head, flags, typed);
}

// The head of record `id` checked for a rewrite that needs nothing else of
// its first cluster: the head this handle wrote last when it is still what
// the file holds, else read back into `first`.
int HeadForRewrite(blkh_t* h, NxTransactionContext* ctx, u32 id, u8* first, rechead& head,
                   u8 flags) {
  if (BlkFindKeptHead(h, ctx, id, head)) return CheckRecordHead(h, head, flags, true);
  return ReadRecordHead(h, ctx, id, first, head, flags, true);
}

// The head of record `id` for a rewrite from `image`, whose first bytes
// hold the head as the caller's buffer got it with `held`: taken from
// there while that stands and names the record, else as HeadForRewrite
// finds it.
int HeldHeadForRewrite(blkh_t* h, NxTransactionContext* ctx, u32 id, const u8* image,
                       const BlkHeldHead& held, u8* first, rechead& head, u8 flags) {
  if (BlkHeldHeadStands(h, ctx, held)) {
    _load_dshd(h, head, image);
    if (head.id == id) return CheckRecordHead(h, head, flags, true);
  }
  return HeadForRewrite(h, ctx, id, first, head, flags);
}

// Sets the caller's held head after a call that left the record's head in
// its buffer as the file now holds it.
void HoldHead(blkh_t* h, NxTransactionContext* ctx, BlkHeldHead* held) {
  if (held != nullptr) *held = BlkHoldHead(h, ctx);
}

// Bytes the first read of a record takes at most: its head's cluster and
// the clusters after it that a small record fills, so that such a record
// comes in one read. The bytes past the record are read, never used.
constexpr u32 kFirstReadBytes = 512;
// Records read one after another in which none filled the first read
// before it takes one cluster less.
constexpr u8 kShorterReadsBeforeShrink = 16;

u32 MostFirstReadClusters(const blkh_t* h) {
  return std::min<u32>(std::max<u32>(1, kFirstReadBytes >> h->shift), 255);
}

// The clusters the first read of record `id` takes: at least its head's,
// never one past the used clusters; as many as the records read lately
// filled, the most while none was read.
u32 FirstReadClusters(const blkh_t* h, u32 id) {
  if (id == 0 || id > h->used) return 1;
  const u32 most = MostFirstReadClusters(h);
  const u32 wanted = h->firstReadClusters != 0 ? std::min<u32>(h->firstReadClusters, most) : most;
  return std::min(wanted, h->used - id + 1);
}

// Follows the length of a record read whole from its head on: one that
// fills the first read, or more, sets it at once; shorter ones let it
// down by a cluster after kShorterReadsBeforeShrink of them. A longer
// record than the first read took costs a second read of its other
// clusters, a shorter one only the bytes read past it.
void NoteRecordClusters(blkh_t* h, u32 count) {
  const u32 clusters = std::min(count, MostFirstReadClusters(h));
  if (clusters >= h->firstReadClusters) {
    h->firstReadClusters = static_cast<u8>(clusters);
    h->readsShorter = 0;
  } else if (++h->readsShorter >= kShorterReadsBeforeShrink) {
    --h->firstReadClusters;
    h->readsShorter = 0;
  }
}

// Reads the first cluster of record `id` and the clusters after it that
// the first read takes into `memfile`; `ahead` tells how many clusters
// arrived. A read ahead that fails (or finds no room) is given up for the
// head's cluster alone, whose answer is the one that counts.
int ReadHeadAndAhead(blkh_t* h, NxTransactionContext* ctx, u32 id, MemFile& memfile,
                     rechead& head, u32& ahead) {
  ahead = 0;
  if (id == 0) return SEC_ERR_CLUSTER_ZERO;
  const u32 clusters = FirstReadClusters(h, id);
  const int span = static_cast<int>(clusters << h->shift);
  if (clusters > 1 && (memfile.SizeGet() >= span || memfile.SizeSet(span) == 0) &&
      BlkReadClusters(h, ctx, id, clusters, memfile.GetPtr(0)) >= 0) {
    ahead = clusters;
    _load_dshd(h, head, memfile.GetPtr(0));
    return head.id == id ? 0 : SEC_ERR_NO_RECORD;
  }
  const int rc = _blkrhdrd(h, ctx, id, memfile.GetPtr(0), head);
  if (rc >= 0) ahead = 1;
  return rc;
}

// Gives the checker the first data bytes it asks for; `first` is the
// record's first cluster.
int ServeChecker(blkh_t* h, NxTransactionContext* ctx, const rechead& head, const u8* first,
                 BlkAppChecker* checker) {
  const u32 cs = h->clusterSize;
  const u32 start = (head.kind & BLK_KIND_HEAD_ONLY) != 0 ? cs : h->recordHeader;
  const u32 need = std::min(head.length, checker->GetReqLength());
  // The usual ask is a few header bytes inside the first cluster: the
  // checker reads them where they lie.
  if (start <= cs && need <= cs - start) {
    const int rc = checker->Check(first + start, need);
    return rc < 0 ? Done(h, rc) : 0;
  }
  // Else they need no allocation up to a small size.
  u8 small[256];
  std::vector<u8> large;
  u8* data = small;
  if (need > sizeof small) {
    large.resize(need);
    data = large.data();
  }
  u32 have = std::min(need, cs - std::min(start, cs));
  if (have > 0) std::memcpy(data, first + start, have);
  if (have < need) {
    u32 clusters = ((need - have - 1) >> h->shift) + 1;
    std::vector<u8> tail(static_cast<size_t>(clusters) << h->shift);
    int rc = BlkReadClusters(h, ctx, BlkContinuationOf(head), clusters, tail.data());
    if (rc < 0) return Done(h, BlkAsNoRecord(rc));
    std::memcpy(data + have, tail.data(), need - have);
  }
  int rc = checker->Check(data, need);
  return rc < 0 ? Done(h, rc) : 0;
}

// Writes an image of `clusters` clusters at id, its continuation at link.
int WriteImage(blkh_t* h, NxTransactionContext* ctx, u32 id, u32 link, u32 clusters,
               const u8* image) {
  if (link == 0) return BlkWriteClusters(h, ctx, id, clusters, image);
  int rc = BlkWriteClusters(h, ctx, id, 1, image);
  if (rc >= 0 && clusters > 1) {
    rc = BlkWriteClusters(h, ctx, link, clusters - 1, image + h->clusterSize);
  }
  return rc;
}

// Allocates `count` clusters for a new record.
int AllocateRecord(blkh_t* h, NxTransactionContext* ctx, u32 count, bool fromStorageCluster,
                   u32& cluster) {
  if (fromStorageCluster) return _blkgetblkFromCluster(h, ctx, count, cluster);
  return _blkgetblk(h, ctx, count, cluster, BLK_KIND_RECORD, 0);
}

// Stores the header of a new record into `image` and writes it; the
// clusters go back when the write fails (a transaction abort would do it
// too, but a file without one must not leak them).
int StoreNewRecord(blkh_t* h, NxTransactionContext* ctx, u32 cluster, u32 count, u8* image,
                   u32 length, u8 flags, bool fromStorageCluster) {
  rechead head;
  head.id = cluster;
  head.length = length - h->recordHeader;
  head.check = DataChecksum(h, image + h->recordHeader, head.length);
  head.kind = NewKind(h, flags);
  _stor_dshd(h, head, image);
  int rc = BlkWriteClusters(h, ctx, cluster, count, image);
  if (rc < 0 && !fromStorageCluster) {
    // The write's error is the one reported.
    (void)_blkputblk(h, ctx, cluster, count, 0, 0);
  }
  h->MarkHeaderChanged();
  return rc;
}

// Whether the clusters a record's head claims beyond its first are its
// own: none of them may start a record, a free-store node or a free area,
// each of which names its own cluster in the head at its start. A head
// whose stored length reaches into a neighbour (the record's check covers
// the data, not the head) would otherwise free the neighbour's clusters and
// have them handed out again. SEC_ERR_NO_RECORD when one does.
int CheckClustersOwned(blkh_t* h, NxTransactionContext* ctx, const rechead& head, u32 count) {
  if (count <= 1) return 0;
  constexpr u32 kChunkBytes = 256 * 1024;
  const u32 chunk = std::max<u32>(1, kChunkBytes >> h->shift);
  std::vector<u8> clusters(static_cast<size_t>(std::min(chunk, count - 1)) << h->shift);
  // A link to the record's own first cluster means no link.
  const u32 start = head.link != 0 && head.link != head.id ? head.link : head.id + 1;
  for (u32 done = 0; done < count - 1;) {
    const u32 n = std::min(chunk, count - 1 - done);
    int rc = BlkReadClusters(h, ctx, start + done, n, clusters.data());
    if (rc < 0) return Done(h, BlkAsNoRecord(rc));
    for (u32 i = 0; i < n; ++i) {
      rechead other;
      _load_dshd(h, other, clusters.data() + (static_cast<size_t>(i) << h->shift));
      const bool starts = other.id == start + done + i &&
                          (other.kind & (BLK_KIND_RECORD | BLK_KIND_NODE | BLK_KIND_FREE)) != 0;
      if (starts) return Done(h, SEC_ERR_NO_RECORD, SEC_ERR_INCONSISTENT);
    }
    done += n;
  }
  return 0;
}

}  // namespace

int BlkNotRecordDetail(u8 kind) {
  if (kind == BLK_KIND_FREE_END) return SEC_ERR_IS_FREE_AREA_END;
  if ((kind & BLK_KIND_FREE) != 0) return SEC_ERR_IS_FREE_AREA;
  if ((kind & BLK_KIND_NODE) != 0) return SEC_ERR_IS_FREE_STORE_NODE;
  return SEC_ERR_NO_RECORD;
}

int BlkAsNoRecord(int rc) {
  return rc <= SEC_ERR_CLUSTER_ZERO && rc >= SEC_ERR_OTHER_KIND ? SEC_ERR_NO_RECORD : rc;
}

u32 BlkRecordClusters(const blkh_t* h, const rechead& head) {
  const u64 start = (head.kind & BLK_KIND_HEAD_ONLY) != 0 ? h->clusterSize : h->recordHeader;
  const u64 total = start + head.length;
  return static_cast<u32>(std::min<u64>(((total - 1) >> h->shift) + 1, 0xFFFFFFFFu));
}

bool BlkRecordInsideUsed(const blkh_t* h, const rechead& head) {
  if (head.id == 0 || head.id > h->used) return false;
  const u64 clusters = BlkRecordClusters(h, head);
  if (clusters <= 1) return true;
  return static_cast<u64>(BlkContinuationOf(head)) + clusters - 2 <= h->used;
}

int _BlkMfNew(blkh_t* h, u32& id, u32 length, MemFile* memfile, u8 flags,
              NxTransactionContext* ctx) {
  if (id != 0) return Done(h, SEC_ERR_ID_NOT_ZERO);
  if (!h->Writable()) return Done(h, SEC_ERR_SHARING_VIOLATION);
  if (memfile == nullptr || length < h->recordHeader ||
      length > static_cast<u32>(memfile->SizeGet())) {
    return Done(h, SEC_ERR_SIZE_CHANGED);
  }
  const u32 count = ImageClusters(h, length);
  const u64 span = static_cast<u64>(count) << h->shift;
  if (span > INT_MAX) return Done(h, SEC_ERR_NO_MEMORY);
  const bool fromStorageCluster = h->scActive && (flags & BLK_FLAG_NO_STORAGE_CLUSTER) == 0;
  u32 cluster = 0;
  int rc = AllocateRecord(h, ctx, count, fromStorageCluster, cluster);
  if (rc < 0) return Done(h, BlkAsNoRecord(rc));
  const int warning = rc;
  const int size = memfile->SizeGet();
  if (memfile->SizeSetDontShrink(static_cast<int>(span)) != 0) {
    if (!fromStorageCluster) (void)_blkputblk(h, ctx, cluster, count, 0, 0);  // reported: -322
    return Done(h, SEC_ERR_NO_MEMORY);
  }
  u8* image = memfile->GetPtr(0);
  std::memset(image + length, PadLetter('A', cluster), static_cast<size_t>(span) - length);
  rc = StoreNewRecord(h, ctx, cluster, count, image, length, flags, fromStorageCluster);
  (void)memfile->SetLogicalSize(size);  // within the allocation made above
  if (rc < 0) return Done(h, BlkAsNoRecord(rc));
  id = cluster;
  h->seqPos = cluster;
  return Done(h, warning, 0);
}

int _BlkMfUpd(blkh_t* h, u32 id, u32 length, MemFile* memfile, u8 flags, BlkAppChecker* checker,
              NxTransactionContext* ctx, const rechead* supplied) {
  if (!h->Writable()) return Done(h, SEC_ERR_SHARING_VIOLATION);
  if (memfile == nullptr || length < h->recordHeader ||
      length > static_cast<u32>(memfile->SizeGet())) {
    return Done(h, SEC_ERR_SIZE_CHANGED);
  }
  ClusterScratch first(h->clusterSize);
  rechead head;
  int rc = 0;
  if (supplied != nullptr) {
    head = *supplied;
    rc = CheckRecordHead(h, head, flags, true);
    if (rc == 0 && checker != nullptr) {
      rc = BlkReadClusters(h, ctx, id, 1, first.data());
      if (rc < 0) return Done(h, BlkAsNoRecord(rc));
    }
  } else if (checker != nullptr) {
    rc = ReadRecordHead(h, ctx, id, first.data(), head, flags, true);
  } else {
    rc = HeadForRewrite(h, ctx, id, first.data(), head, flags);
  }
  if (rc < 0) return rc;
  if (checker != nullptr) {
    rc = ServeChecker(h, ctx, head, first.data(), checker);
    if (rc < 0) return rc;
  }
  const u32 oldCount = BlkRecordClusters(h, head);
  const u32 newCount = ImageClusters(h, length);
  const u64 span = static_cast<u64>(newCount) << h->shift;
  if (span > INT_MAX) return Done(h, SEC_ERR_NO_MEMORY);
  const int size = memfile->SizeGet();
  if (memfile->SizeSetDontShrink(static_cast<int>(span)) != 0) {
    return Done(h, SEC_ERR_NO_MEMORY);
  }
  u32 link = BlkContinuationOf(head);
  int warning = 0;
  if (newCount > oldCount) {
    // The record takes other clusters: a buffer that holds its head does
    // not get the new one (a shrink frees clusters, which drops them too).
    BlkDropHeldHeads(h);
    u32 moved = 0;
    if (oldCount == 1) {
      rc = _blkgetblk(h, ctx, newCount - 1, moved, BLK_KIND_RECORD, 0);
    } else {
      rc = _blkchgblk(h, ctx, link, oldCount - 1, 0, newCount - 1, moved, 0);
    }
    if (rc < 0) return Done(h, BlkAsNoRecord(rc));
    warning = rc;
    link = moved;
    h->MarkHeaderChanged();
  } else if (newCount < oldCount) {
    rc = _blkputblk(h, ctx, link + newCount - 1, oldCount - newCount, 0, 0);
    if (rc < 0) return Done(h, BlkAsNoRecord(rc));
    h->MarkHeaderChanged();
  }
  if (newCount == 1 || link == id + 1) link = 0;
  u8* image = memfile->GetPtr(0);
  std::memset(image + length, PadLetter('a', id), static_cast<size_t>(span) - length);
  rechead stored;
  stored.id = id;
  stored.link = link;
  stored.length = length - h->recordHeader;
  stored.check = DataChecksum(h, image + h->recordHeader, stored.length);
  stored.kind = NewKind(h, flags);
  _stor_dshd(h, stored, image);
  rc = WriteImage(h, ctx, id, link, newCount, image);
  if (rc >= 0) BlkKeepWrittenHead(h, ctx, image);
  (void)memfile->SetLogicalSize(size);  // within the allocation made above
  if (rc < 0) return Done(h, BlkAsNoRecord(rc));
  h->seqPos = id;
  return Done(h, warning, 0);
}

int _BlkMfRead(blkh_t* h, u32 id, u32& length, MemFile* memfile, u8 flags,
               BlkAppChecker* checker, NxTransactionContext* ctx) {
  length = 0;
  if (memfile == nullptr) return Done(h, SEC_ERR_SIZE_CHANGED);
  const u32 cs = h->clusterSize;
  // Room for the whole first read at once (growing it after would copy),
  // or at least for the head's cluster. An allocation that holds it already
  // (a reused record's) is kept: only its logical size grows.
  auto hasRoom = [memfile](u32 bytes) {
    return static_cast<u32>(memfile->SizeGet()) >= bytes ||
           memfile->SizeSetDontShrink(static_cast<int>(bytes)) == 0;
  };
  if (!hasRoom(FirstReadClusters(h, id) << h->shift) && !hasRoom(cs)) {
    return Done(h, SEC_ERR_NO_MEMORY);
  }
  rechead head;
  u32 ahead = 0;
  // Tells whether the record's bytes came from a cached page that a check
  // found sound since it entered the cache.
  sec::BlockCacheCheckNote cached;
  int rc = ReadHeadAndAhead(h, ctx, id, *memfile, head, ahead);
  if (rc < 0) return Done(h, BlkAsNoRecord(rc));
  rc = CheckRecordHead(h, head, flags, (flags & BLK_KIND_TYPE_BITS) != 0);
  if (rc < 0) return rc;
  if (checker != nullptr) {
    rc = ServeChecker(h, ctx, head, memfile->GetPtr(0), checker);
    if (rc < 0) return rc;
  }
  const bool headOnly = (head.kind & BLK_KIND_HEAD_ONLY) != 0;
  const u64 total = static_cast<u64>(headOnly ? cs : h->recordHeader) + head.length;
  if (total > 0xFFFFFFFFu) return Done(h, SEC_ERR_BUFFER_CORRUPTED);
  const u32 count = BlkRecordClusters(h, head);
  const u32 dataAt = headOnly ? h->recordHeader : cs;
  const u64 span = dataAt + (static_cast<u64>(count - 1) << h->shift);
  if (span > INT_MAX) return Done(h, SEC_ERR_NO_MEMORY);
  if (memfile->SizeSetDontShrink(static_cast<int>(span)) != 0) return Done(h, SEC_ERR_NO_MEMORY);
  u8* image = memfile->GetPtr(0);
  const bool contiguous = !headOnly && (count <= 1 || BlkContinuationOf(head) == id + 1);
  if (contiguous) NoteRecordClusters(h, count);
  const bool readAlready = !headOnly && BlkContinuationOf(head) == id + 1 && count <= ahead;
  if (count > 1 && !readAlready) {
    rc = BlkReadClusters(h, ctx, BlkContinuationOf(head), count - 1, image + dataAt);
    if (rc < 0) return Done(h, BlkAsNoRecord(rc));
  }
  if (h->checksums != 0 && (head.kind & BLK_KIND_CHECKSUM) != 0) {
    // A record that came whole with the first read is checked once while
    // its page stays in the block cache unchanged; any other read of it
    // each time.
    const bool inFirstRead = !headOnly && (count <= 1 || readAlready);
    const u64 firstRead = static_cast<u64>(ahead) << h->shift;
    if (!inFirstRead || !cached.Checked(firstRead)) {
      if (NxChecksum(image + h->recordHeader, head.length) != head.check) {
        return Done(h, SEC_ERR_HEADER_CHECKSUM);
      }
      if (inFirstRead) cached.MarkChecked(firstRead);
    }
  }
  length = h->recordHeader + head.length;
  (void)memfile->SetLogicalSize(static_cast<int>(length));  // within the allocation
  h->seqPos = id;
  return Done(h, 0);
}

bool BlkMfReadHeld(blkh_t* h, u32 id, u32& length, MemFile* memfile, u8 flags,
                   NxTransactionContext* ctx) {
  if (memfile == nullptr || id == 0 || id > h->used) return false;
  const u32 clusters = FirstReadClusters(h, id);
  if (memfile->SizeSetDontShrink(static_cast<int>(clusters << h->shift)) != 0) return false;
  u8* image = memfile->GetPtr(0);
  sec::BlockCacheCheckNote cached;
  if (!h->tbh->ReadHeld(id + h->headerClusters, clusters, image, ctx)) return false;
  // A record whose head and data came whole with these clusters, laid out
  // as _BlkMfRead expects and sound; anything else is left to it.
  rechead head;
  _load_dshd(h, head, image);
  if (head.id != id || (head.kind & (BLK_KIND_RECORD | BLK_KIND_HEAD_ONLY)) != BLK_KIND_RECORD) {
    return false;
  }
  const u8 type = flags & BLK_KIND_TYPE_BITS;
  if (type != 0 && (head.kind & BLK_KIND_TYPE_BITS) != type) return false;
  // Inside the first read, which ends within the used clusters.
  const u32 count = BlkRecordClusters(h, head);
  if (count > clusters || (count > 1 && BlkContinuationOf(head) != id + 1)) return false;
  if (h->checksums != 0 && (head.kind & BLK_KIND_CHECKSUM) != 0) {
    const u64 firstRead = static_cast<u64>(clusters) << h->shift;
    if (!cached.Checked(firstRead)) {
      if (NxChecksum(image + h->recordHeader, head.length) != head.check) return false;
      cached.MarkChecked(firstRead);
    }
  }
  NoteRecordClusters(h, count);
  length = h->recordHeader + head.length;
  (void)memfile->SetLogicalSize(static_cast<int>(length));  // within the first read
  h->seqPos = id;
  h->lastError = 0;
  return true;
}

bool BlkRecordReadPlace(const blkh_t* h, BlkReadPlace& out) {
  out = BlkReadPlace();
  if (h->tbh == nullptr || !h->tbh->CopyReadPlace(out)) return false;
  out.offset = h->headerClusters;
  out.bytes = MostFirstReadClusters(h) << h->shift;
  return true;
}

u32 BlkCRecSize(blkh_t* blkh, u32 dataLength) {
  return (((dataLength + blkh->recordHeader - 1) >> blkh->shift) + 1) << blkh->shift;
}

int _BlkCNew(blkh_t* h, u32& id, void* buffer, u32 length, u8 flags, NxTransactionContext* ctx,
             BlkHeldHead* held) {
  if (held != nullptr) *held = BlkHeldHead();
  if (id != 0) return Done(h, SEC_ERR_ID_NOT_ZERO);
  if (!h->Writable()) return Done(h, SEC_ERR_SHARING_VIOLATION);
  if (buffer == nullptr || length < h->recordHeader) return Done(h, SEC_ERR_SIZE_CHANGED);
  const u32 count = ImageClusters(h, length);
  u32 cluster = 0;
  int rc = AllocateRecord(h, ctx, count, false, cluster);
  if (rc < 0) return Done(h, BlkAsNoRecord(rc));
  const int warning = rc;
  rc = StoreNewRecord(h, ctx, cluster, count, static_cast<u8*>(buffer), length, flags, false);
  if (rc < 0) return Done(h, BlkAsNoRecord(rc));
  id = cluster;
  h->seqPos = cluster;
  HoldHead(h, ctx, held);
  return Done(h, warning, 0);
}

int _BlkCUpd(blkh_t* h, u32 id, void* buffer, u32 length, u8 flags, NxTransactionContext* ctx,
             BlkHeldHead* held) {
  const BlkHeldHead heldBefore = held != nullptr ? *held : BlkHeldHead();
  // Nothing is held once the record's bytes start to change.
  if (held != nullptr) *held = BlkHeldHead();
  if (!h->Writable()) return Done(h, SEC_ERR_SHARING_VIOLATION);
  if (buffer == nullptr || length < h->recordHeader) return Done(h, SEC_ERR_SIZE_CHANGED);
  u8* image = static_cast<u8*>(buffer);
  ClusterScratch first(h->clusterSize);
  rechead head;
  int rc = HeldHeadForRewrite(h, ctx, id, image, heldBefore, first.data(), head, flags);
  if (rc < 0) return rc;
  const u32 count = ImageClusters(h, length);
  if (head.link != 0 || (head.kind & BLK_KIND_HEAD_ONLY) != 0 ||
      count != BlkRecordClusters(h, head)) {
    // Writing in place would overrun the neighbours or leave clusters
    // behind: the record is resized (and moved when needed) as a
    // memory-file rewrite does it.
    MemFile copy;
    if (copy.Put(image, 0, static_cast<int>(length)) != static_cast<int>(length)) {
      return Done(h, SEC_ERR_NO_MEMORY);
    }
    rc = _BlkMfUpd(h, id, length, &copy, flags, nullptr, ctx, &head);
    if (rc >= 0) _copy_ds_checksum(copy.GetPtr(0), image);
    return rc;
  }
  rechead stored;
  stored.id = id;
  stored.length = length - h->recordHeader;
  stored.check = DataChecksum(h, image + h->recordHeader, stored.length);
  stored.kind = NewKind(h, flags);
  _stor_dshd(h, stored, image);
  rc = BlkWriteClusters(h, ctx, id, count, image);
  if (rc < 0) return Done(h, BlkAsNoRecord(rc));
  // A caller that holds the head with its buffer needs no kept copy of
  // it, and leaves the handle's few kept heads to other records.
  if (held != nullptr) {
    HoldHead(h, ctx, held);
  } else {
    BlkKeepWrittenHead(h, ctx, image);
  }
  h->seqPos = id;
  return Done(h, 0);
}

int _BlkCRead(blkh_t* h, u32 id, u32 bufferSize, void* buffer, u32& dataLength, u8 flags,
              NxTransactionContext* ctx, BlkHeldHead* held) {
  dataLength = 0;
  if (held != nullptr) *held = BlkHeldHead();
  if (buffer == nullptr || bufferSize == 0) return Done(h, SEC_ERR_SIZE_CHANGED);
  ClusterScratch first(h->clusterSize);
  rechead head;
  int rc = _blkrhdrd(h, ctx, id, first.data(), head);
  if (rc == SEC_ERR_NO_RECORD) return Done(h, rc, 0);
  if (rc < 0) return Done(h, BlkAsNoRecord(rc));
  const u8 kind = head.kind & BLK_KIND_MASK;
  if ((kind & BLK_KIND_RECORD) == 0 || (kind & (BLK_KIND_HEAD_ONLY | 0x83u)) != 0) {
    int detail = (kind & BLK_KIND_RECORD) == 0 ? BlkNotRecordDetail(kind)
                 : (kind & BLK_KIND_HEAD_ONLY) != 0 ? SEC_ERR_CONTINUATION_ONLY
                                                    : SEC_ERR_NO_RECORD;
    return Done(h, SEC_ERR_NO_RECORD, detail);
  }
  rc = CheckRecordHead(h, head, flags, (flags & BLK_KIND_TYPE_BITS) != 0);
  if (rc < 0) return rc;
  if (head.link != 0) return Done(h, SEC_ERR_NOT_CONTIGUOUS);
  const u32 recordLength = h->recordHeader + head.length;
  const u32 copied = std::min(recordLength, bufferSize);
  const u32 clusters = ImageClusters(h, copied);
  std::vector<u8> image(static_cast<size_t>(clusters) << h->shift);
  std::memcpy(image.data(), first.data(), h->clusterSize);
  if (clusters > 1) {
    rc = BlkReadClusters(h, ctx, id + 1, clusters - 1, image.data() + h->clusterSize);
    if (rc < 0) return Done(h, BlkAsNoRecord(rc));
  }
  std::memcpy(buffer, image.data(), copied);
  dataLength = head.length;
  h->seqPos = id;
  if (recordLength > bufferSize) return Done(h, SEC_WRN_BUFFER_TOO_SMALL, 0);
  if (h->checksums != 0 && (head.kind & BLK_KIND_CHECKSUM) != 0 &&
      NxChecksum(image.data() + h->recordHeader, head.length) != head.check) {
    dataLength = 0;
    return Done(h, SEC_ERR_HEADER_CHECKSUM);
  }
  if (copied >= h->recordHeader) HoldHead(h, ctx, held);
  return Done(h, recordLength < bufferSize ? SEC_WRN_RECORD_SHORTER : 0, 0);
}

int _BlkDelet(blkh_t* h, u32 id, BlkAppChecker* checker, NxTransactionContext* ctx,
              const rechead* supplied) {
  if (!h->Writable()) return Done(h, SEC_ERR_SHARING_VIOLATION);
  ClusterScratch first(h->clusterSize);
  rechead head;
  int rc = 0;
  if (supplied != nullptr) {
    head = *supplied;
    rc = CheckRecordHead(h, head, 0, false);
    if (rc == 0 && checker != nullptr) {
      rc = BlkReadClusters(h, ctx, id, 1, first.data());
      if (rc < 0) return Done(h, BlkAsNoRecord(rc));
    }
  } else {
    // Only record heads are deleted: freeing the length of a free tag, a
    // node or an invalidated cluster would hand out clusters that belong
    // to others.
    rc = ReadRecordHead(h, ctx, id, first.data(), head, 0, false);
  }
  if (rc < 0) return rc;
  if (checker != nullptr) {
    rc = ServeChecker(h, ctx, head, first.data(), checker);
    if (rc < 0) return rc;
  }
  const u32 count = BlkRecordClusters(h, head);
  rc = CheckClustersOwned(h, ctx, head, count);
  if (rc < 0) return rc;
  if (head.link != 0 && head.link != id) {
    if (count > 1) rc = _blkputblk(h, ctx, head.link, count - 1, 0, 0);
    if (rc >= 0) rc = _blkputblk(h, ctx, id, 1, 0, 0);
  } else {
    rc = _blkputblk(h, ctx, id, count, 0, 0);
  }
  h->MarkHeaderChanged();
  if (rc < 0) return Done(h, BlkAsNoRecord(rc));
  h->seqPos = id;
  return Done(h, 0);
}

int _BlkCDelet(blkh_t* h, u32 id, u32 length, NxTransactionContext* ctx) {
  if (!h->Writable()) return Done(h, SEC_ERR_SHARING_VIOLATION);
  if (length == 0) return Done(h, SEC_ERR_SIZE_CHANGED);
  int rc = _blkputblk(h, ctx, id, ImageClusters(h, length), 0, 0);
  h->MarkHeaderChanged();
  if (rc < 0) return Done(h, BlkAsNoRecord(rc));
  h->seqPos = id;
  return Done(h, 0);
}

int BlkCNew(blkh_t* blkh, u32& id, void* buffer, u32 length, u8 flags,
            NxTransactionContext* context, BlkHeldHead* held) {
  if (blkh->encryption == nullptr &&
      (blkh->recordOptions & BLK_OPT_SEPARATE_CONTINUATION) == 0) {
    return _BlkCNew(blkh, id, buffer, length, flags, context, held);
  }
  // The memory-file forms copy the head back only in part: nothing is held.
  if (held != nullptr) *held = BlkHeldHead();
  if (buffer == nullptr) return Done(blkh, SEC_ERR_SIZE_CHANGED);
  MemFile image;
  if (image.Put(static_cast<u8*>(buffer), 0, static_cast<int>(length)) !=
      static_cast<int>(length)) {
    return Done(blkh, SEC_ERR_NO_MEMORY);
  }
  int rc = BlkMfNew(blkh, id, length, &image, flags, context);
  if (rc >= 0) _copy_ds_checksum(image.GetPtr(0), static_cast<u8*>(buffer));
  return rc;
}

int BlkCUpd(blkh_t* blkh, u32 id, void* buffer, u32 length, u8 flags,
            NxTransactionContext* context, BlkHeldHead* held) {
  if (blkh->encryption == nullptr &&
      (blkh->recordOptions & BLK_OPT_SEPARATE_CONTINUATION) == 0) {
    return _BlkCUpd(blkh, id, buffer, length, flags, context, held);
  }
  if (held != nullptr) *held = BlkHeldHead();
  if (buffer == nullptr) return Done(blkh, SEC_ERR_SIZE_CHANGED);
  MemFile image;
  if (image.Put(static_cast<u8*>(buffer), 0, static_cast<int>(length)) !=
      static_cast<int>(length)) {
    return Done(blkh, SEC_ERR_NO_MEMORY);
  }
  int rc = BlkMfUpd(blkh, id, length, &image, flags, nullptr, context);
  if (rc >= 0) _copy_ds_checksum(image.GetPtr(0), static_cast<u8*>(buffer));
  return rc;
}

int BlkCRead(blkh_t* blkh, u32 id, u32 bufferSize, void* buffer, u32& dataLength, u8 flags,
             NxTransactionContext* context, BlkHeldHead* held) {
  if (held != nullptr) *held = BlkHeldHead();
  if (blkh->encryption == nullptr &&
      (blkh->recordOptions & BLK_OPT_SEPARATE_CONTINUATION) == 0) {
    int rc = _BlkCRead(blkh, id, bufferSize, buffer, dataLength, flags, context, held);
    if (rc != SEC_ERR_NOT_CONTIGUOUS) return rc;
    // From now on the buffer calls of this file take the memory-file path.
    blkh->recordOptions |= BLK_OPT_SEPARATE_CONTINUATION;
  }
  dataLength = 0;
  if (buffer == nullptr || bufferSize == 0) return Done(blkh, SEC_ERR_SIZE_CHANGED);
  MemFile image;
  u32 length = 0;
  int rc = BlkMfRead(blkh, id, length, &image, flags, nullptr, context);
  if (rc < 0) return rc;
  std::memcpy(buffer, image.GetPtr(0), std::min(length, bufferSize));
  dataLength = length - blkh->recordHeader;
  if (length > bufferSize) return Done(blkh, SEC_WRN_BUFFER_TOO_SMALL, 0);
  return Done(blkh, length < bufferSize ? SEC_WRN_RECORD_SHORTER : 0, 0);
}

int BlkCDelet(blkh_t* blkh, u32 id, u32 length, void* /*buffer*/,
              NxTransactionContext* context) {
  // The record's own header says which clusters it holds: a caller's
  // length cannot tell a moved continuation, and freeing by it would hand
  // out the neighbours' clusters.
  if (length == 0) return Done(blkh, SEC_ERR_SIZE_CHANGED);
  return BlkDelet(blkh, id, nullptr, context);
}

int BlkTagDelet(blkh_t* blkh, NxTransactionContext* context, u32 id) {
  if (!blkh->Writable()) return Done(blkh, SEC_ERR_SHARING_VIOLATION);
  rechead head;
  int rc = _blkrhdrd(blkh, context, id, GetBlkBuf(blkh), head);
  if (rc < 0) return Done(blkh, BlkAsNoRecord(rc));
  if ((head.kind & (BLK_KIND_FREE | BLK_KIND_NODE | BLK_KIND_CHECKSUM | 0x80u)) != 0) {
    return Done(blkh, SEC_ERR_NO_RECORD, BlkNotRecordDetail(head.kind & BLK_KIND_MASK));
  }
  head.link = 0;
  head.length = 0;
  head.check = 0;
  head.kind = static_cast<u8>(BLK_KIND_FREE | (head.kind & BLK_KIND_HEAD_ONLY));
  rc = _blkrhdwr(blkh, context, head);
  return Done(blkh, rc < 0 ? BlkAsNoRecord(rc) : 0);
}

int BlkInvalidateCrc(blkh_t* blkh, u32 id, NxTransactionContext* context) {
  if (!blkh->Writable()) return Done(blkh, SEC_ERR_SHARING_VIOLATION);
  rechead head;
  int rc = _blkrhdrd(blkh, context, id, GetBlkBuf(blkh), head);
  if (rc < 0) return Done(blkh, BlkAsNoRecord(rc));
  if (blkh->checksums == 0 || (head.kind & BLK_KIND_CHECKSUM) == 0) return Done(blkh, 0);
  head.check = static_cast<u8>(head.check - 1);
  rc = _blkrhdwr(blkh, context, head);
  return Done(blkh, rc < 0 ? BlkAsNoRecord(rc) : 0);
}

int BlkRecordInfo(blkh_t* blkh, u32 id, BlkRecordProperties& properties,
                  NxTransactionContext* context) {
  rechead head;
  int rc = _blkrhdrd(blkh, context, id, GetBlkBuf(blkh), head);
  if (rc < 0) return Done(blkh, BlkAsNoRecord(rc));
  properties = BlkRecordProperties(head.id, head.link, head.length, head.check, head.kind);
  return Done(blkh, 0);
}

BlkRecordProperties::~BlkRecordProperties() = default;
