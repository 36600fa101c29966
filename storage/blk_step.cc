// Sequential access to a block file: stepping over record heads and nodes
// in both directions, and the low-level record iterator.
#include <algorithm>
#include <cstring>
#include <vector>

#include "inc/internal/nxsecerr.h"
#include "inc/tools/nxcompress.h"
#include "storage/blk_record.h"

namespace {

// Header of cluster `pos` as stored, without the id check.
int ReadRawHead(blkh_t* h, NxTransactionContext* ctx, u32 pos, rechead& head) {
  // The handle's shared cluster buffer is overwritten by each call, but `head` is a decoded copy
  // and stays valid. On a read error `head` is left as it was.
  u8* buffer = GetBlkBuf(h);
  int rc = BlkReadClusters(h, ctx, pos, 1, buffer);
  if (rc < 0) return rc;
  _load_dshd(h, head, buffer);
  return 0;
}

bool NeverWritten(const rechead& head) {
  return head.id == 0 && head.link == 0 && head.length == 0 && head.check == 0 && head.kind == 0;
}

// Whether `head`, read at its own cluster, is a record or node head that
// stepping counts: a plain check byte of 0 or 1 and an extent inside used.
bool IsStepHead(const blkh_t* h, const rechead& head, u32 pos) {
  // A continuation cluster carries data where a head would carry its own number, so this
  // comparison is what lets a scan stop at arbitrary clusters.
  if (head.id != pos) return false;
  const u8 kind = head.kind & BLK_KIND_MASK;
  if ((kind & (BLK_KIND_NODE | BLK_KIND_RECORD)) == 0 || (kind & 0x81u) != 0) return false;
  // Without the checksum flag the check byte is the compression mark that `Deliver` tests, so
  // values above 1 rule the head out.
  if ((head.kind & BLK_KIND_CHECKSUM) == 0 && head.check > 1) return false;
  if ((kind & BLK_KIND_RECORD) != 0) return BlkRecordInsideUsed(h, head);
  // Widened so that a high cluster number cannot wrap. With 4-cluster nodes and 12 used clusters,
  // a node at 9 ends at 12 and passes; one at 10 does not.
  return static_cast<u64>(pos) + h->nodeClusters - 1 <= h->used;
}

// Filter 0 takes every head. Otherwise the masked kinds must be equal, type bits included, and
// only the head-only bit is ignored on both sides.
bool Matches(const rechead& head, u8 filter) {
  if (filter == 0) return true;
  const u8 kind = head.kind & BLK_KIND_MASK & ~BLK_KIND_HEAD_ONLY;
  return kind == (filter & BLK_KIND_MASK & ~BLK_KIND_HEAD_ONLY);
}

// Clusters to move forward past a head at its own cluster: a record with
// its continuation following, a node, or a listed-looking free area are
// passed whole; anything else by one cluster.
u32 ForwardSkip(const blkh_t* h, const rechead& head, u32 pos) {
  if (IsStepHead(h, head, pos)) {
    if ((head.kind & BLK_KIND_NODE) != 0) return h->nodeClusters;
    // With no link the continuation lies directly behind the head. A linked record has it
    // elsewhere, so only the head cluster may be passed, or the records behind it would be missed.
    if (head.link == 0) return BlkRecordClusters(h, head);
    return 1;
  }
  if (head.id == pos && head.kind == BLK_KIND_FREE && h->version > 1) {
    // A free head keeps its size in bytes: with 4096-byte clusters, length 12288 gives 3 clusters.
    // A size of 0 or one reaching past the used range falls back to a single cluster.
    u32 size = head.length >> h->shift;
    if (size >= 1 && static_cast<u64>(pos) + size - 1 <= h->used) return size;
  }
  return 1;
}

u32 LastClusterOf(const blkh_t* h, const rechead& head) {
  if ((head.kind & BLK_KIND_NODE) != 0) return head.id + h->nodeClusters - 1;
  u32 count = BlkRecordClusters(h, head);
  if (count <= 1) return head.id;
  // The head takes one of the `count` clusters, so a 4-cluster record continued at 40 occupies 40
  // to 42, and 40 + 4 - 2 gives 42.
  return BlkContinuationOf(head) + count - 2;
}

// Hands out the record or node found at `pos`.
int Deliver(blkh_t* h, NxTransactionContext* ctx, const rechead& head, u32 bufferSize,
            void* buffer, u32& length) {
  const u32 r = h->recordHeader;
  MemFile image;
  u32 dataLength = 0;
  if ((head.kind & BLK_KIND_NODE) != 0) {
    if (image.SizeSet(static_cast<int>(h->nodeClusters) << h->shift) != 0) {
      return SEC_ERR_NO_MEMORY;
    }
    int rc = BlkReadClusters(h, ctx, head.id, h->nodeClusters, image.GetPtr(0));
    if (rc < 0) return rc;
    dataLength = h->nodePayload;
  } else {
    u32 recordLength = 0;
    int rc = _BlkMfRead(h, head.id, recordLength, &image, 0, nullptr, ctx);
    if (rc < 0) return rc;
    // The length read back includes the record header, which is not handed out; the data starts
    // behind it in both kinds of image.
    dataLength = recordLength - r;
  }
  const u8* data = image.GetPtr(static_cast<int>(r));
  const bool compressed =
      (head.kind & (BLK_KIND_CHECKSUM | BLK_KIND_NODE)) == 0 && head.check == 1;
  if (compressed) {
    const int expanded = DSlen(data, static_cast<int>(dataLength));
    // No buffer can take a record whose expansion does not fit in an int.
    if (expanded < 0) return SEC_ERR_BUFFER_CORRUPTED;
    // The length is set before the buffer is looked at, so a null or too small buffer still tells
    // the caller how much room is needed.
    length = static_cast<u32>(expanded);
    if (buffer == nullptr) return 0;
    if (length > bufferSize) return SEC_WRN_BUFFER_TOO_SMALL;
    int outLength = static_cast<int>(bufferSize);
    int rc = DSdecomp(data, static_cast<int>(dataLength), static_cast<u8*>(buffer), &outLength);
    if (rc < 0) return SEC_ERR_BUFFER_CORRUPTED;
    length = static_cast<u32>(outLength);
    return length < bufferSize ? SEC_WRN_RECORD_SHORTER : 0;
  }
  length = dataLength;
  if (buffer == nullptr) return 0;
  if (dataLength > bufferSize) return SEC_WRN_BUFFER_TOO_SMALL;
  std::memcpy(buffer, data, dataLength);
  // An 80-byte record in a 100-byte buffer is delivered with the shorter-record warning and length
  // 80; only an exact fit returns 0.
  return dataLength < bufferSize ? SEC_WRN_RECORD_SHORTER : 0;
}

bool ValidFilter(u8 filter) {
  if (filter == 0 || filter == BLK_KIND_NODE) return true;
  return (filter & BLK_KIND_RECORD) != 0 &&
         (filter & ~(BLK_KIND_RECORD | BLK_KIND_HEAD_ONLY | BLK_KIND_TYPE_BITS |
                     BLK_KIND_CHECKSUM)) == 0;
}

}  // namespace

// Walks head by head from `seqPos` until `steps` matching heads are counted, then delivers the
// last one. `kind` is the filter on entry and the found kind on return, so a caller that wants the
// same filter again must set it before each call.
int BlkStep(blkh_t* blkh, int& steps, u32 bufferSize, void* buffer, u32& length, u8& kind,
            u32& position, u32& lastCluster, NxTransactionContext* context) {
  blkh_t* h = blkh;
  const u8 filter = kind;
  length = 0;
  lastCluster = 0;
  position = h->seqPos;
  auto done = [&](int rc) {
    // Only errors are kept in the handle; a warning is returned to the caller but recorded as 0.
    h->lastError = static_cast<i16>(rc < 0 ? rc : 0);
    return rc;
  };
  if (!ValidFilter(filter)) return done(SEC_ERR_SIZE_CHANGED);
  const bool backward = steps < 0;
  u32 pos = position;
  if (backward && pos == 0) {
    // A walk that starts at the boundary reports 0 steps, while one that runs into it below
    // reports the steps still missing.
    steps = 0;
    return done(SEC_ERR_CLUSTER_ZERO);
  }
  if (!backward && pos > h->used) {
    steps = 0;
    return done(SEC_ERR_END_OF_FILE);
  }
  int left = backward ? -steps : steps;
  rechead head;
  int rc = 0;
  if (left == 0) {
    // Zero steps rereads the current position, for instance with a larger buffer after a too-small
    // warning. Nothing is searched: if no matching head is there, the call fails.
    rc = _blkrhdrd(h, context, pos, GetBlkBuf(h), head);
    if (rc < 0) return done(BlkAsNoRecord(rc));
    if (!IsStepHead(h, head, pos) || !Matches(head, filter)) return done(SEC_ERR_NO_RECORD);
  } else {
    // How far to move from the start: past the record there, when it is one.
    u32 advance = 1;
    // A failed read here is not reported; the walk just advances by one cluster. From position 0
    // there is no head to pass, so the first cluster looked at is 1.
    if (!backward && pos != 0 && ReadRawHead(h, context, pos, head) == 0) {
      advance = ForwardSkip(h, head, pos);
    }
    u32 neverWritten = 0;
    bool found = false;
    while (!found) {
      if (backward) {
        if (pos <= 1) {
          // Asked for -3 with one head found, the caller gets -2 back. The position becomes 0,
          // from where a forward step begins at cluster 1.
          steps = -left;
          h->seqPos = 0;
          position = 0;
          return done(SEC_ERR_CLUSTER_ZERO);
        }
        // The start may lie beyond the used range, as `BlkLast` sets it; the clamp brings the
        // first read back to a used cluster.
        pos = std::min(pos - 1, h->used);
      } else {
        const u64 next = static_cast<u64>(pos) + advance;
        if (next > h->used) {
          steps = left;
          // The end position is the first never-written cluster the walk met, or else the cluster
          // after the used range.
          position = neverWritten != 0 ? neverWritten : std::min<u64>(next, h->used + 1ull);
          h->seqPos = position;
          return done(SEC_ERR_END_OF_FILE);
        }
        pos = static_cast<u32>(next);
      }
      rc = ReadRawHead(h, context, pos, head);
      // On a read error `steps` and `seqPos` keep their values from before the call.
      if (rc < 0) return done(BlkAsNoRecord(rc));
      if (neverWritten == 0 && NeverWritten(head)) neverWritten = pos;
      // Backward the walk tries each cluster, because an extent is known only from its head, which
      // is met last.
      advance = backward ? 1 : ForwardSkip(h, head, pos);
      if (IsStepHead(h, head, pos) && Matches(head, filter) && --left == 0) found = true;
    }
    steps = 0;
  }
  kind = head.kind & BLK_KIND_MASK;
  lastCluster = LastClusterOf(h, head);
  rc = Deliver(h, context, head, bufferSize, buffer, length);
  // The position moves even when delivery fails or the buffer is too small, so the next step goes
  // on past this record instead of meeting it again.
  h->seqPos = pos;
  position = pos;
  return done(rc);
}

int BlkFirst(blkh_t* blkh, u32 bufferSize, void* buffer, u32& length, u8& kind, u32& position,
             NxTransactionContext* context) {
  blkh->seqPos = 0;
  int steps = 1;
  u32 last = 0;
  return BlkStep(blkh, steps, bufferSize, buffer, length, kind, position, last, context);
}

int BlkLast(blkh_t* blkh, u32 bufferSize, void* buffer, u32& length, u8& kind, u32& position,
            NxTransactionContext* context) {
  // One past the used range, so that the single backward step looks at the last used cluster
  // first.
  blkh->seqPos = blkh->used + 1;
  int steps = -1;
  u32 last = 0;
  return BlkStep(blkh, steps, bufferSize, buffer, length, kind, position, last, context);
}

int BlkNext(blkh_t* blkh, u32 bufferSize, void* buffer, u32& length, u8& kind, u32& position,
            NxTransactionContext* context) {
  int steps = 1;
  u32 last = 0;
  return BlkStep(blkh, steps, bufferSize, buffer, length, kind, position, last, context);
}

int BlkPrev(blkh_t* blkh, u32 bufferSize, void* buffer, u32& length, u8& kind, u32& position,
            NxTransactionContext* context) {
  int steps = -1;
  u32 last = 0;
  return BlkStep(blkh, steps, bufferSize, buffer, length, kind, position, last, context);
}

BlkRecordIterator::BlkRecordIterator(blkh_t* blkhIn, NxTransactionContext* contextIn,
                                     u8 kindMaskIn)
    : blkh(blkhIn),
      context(contextIn),
      kindMask(kindMaskIn),
      kindFlags(blkhIn != nullptr ? blkhIn->tbh->KindFlags() : 0) {}

BlkRecordIterator::~BlkRecordIterator() = default;

int BlkRecordIterator::Next() { return BlkLowLevelNext(this); }

// The copy carries the current position, so both iterators continue independently from the same
// record. The caller owns the result.
BlkRecordIterator* BlkRecordIterator::Clone() const { return new BlkRecordIterator(*this); }

u32 BlkRecordIterator::GetRecordLength() const {
  return cluster == 0 ? 0 : blkh->recordHeader + length;
}

u32 BlkRecordIterator::GetNumCluster() const {
  // Rounds header plus data up to whole clusters: with a 20-byte header and 4096-byte clusters,
  // length 4076 gives 1 and 4077 gives 2.
  return static_cast<u32>(((static_cast<u64>(length) + blkh->recordHeader - 1) >> blkh->shift) + 1);
}

u32 BlkRecordIterator::GetTailNumCluster() const {
  if (link == 0) return 0;
  return static_cast<u32>((static_cast<u64>(length) + blkh->recordHeader - 1) >> blkh->shift);
}

u32 BlkRecordIterator::GetTailLength() const {
  if (link == 0) return 0;
  // Everything the first cluster could not hold: 20 + 5000 - 4096 leaves 924 bytes.
  return blkh->recordHeader + length - blkh->clusterSize;
}

namespace {

// Whether a head read at cluster `pos` is one the iterator may stop at.
bool Acceptable(const blkh_t* h, const BlkRecordIterator& it, const rechead& head, u32 pos) {
  if (head.id != pos) return false;
  const u8 low = head.kind & 0x0Fu;
  if (low != BLK_KIND_FREE && low != BLK_KIND_NODE && low != BLK_KIND_RECORD) return false;
  const bool checked = (head.kind & BLK_KIND_CHECKSUM) != 0;
  if (h->version >= 5) {
    if (!checked && head.check > 1) return false;
  } else if (checked || h->compress != 0 || head.check >= 2) {
    return false;
  }
  if ((head.kind & 0x80u) != 0 && head.kind != BLK_KIND_FREE_END) return false;
  if (low == BLK_KIND_RECORD) {
    const u8 type = head.kind & BLK_KIND_TYPE_BITS;
    if ((type & 0x10u) != 0 && (it.kindFlags & 0x10u) == 0) return false;
    if ((type & 0x20u) != 0 && (it.kindFlags & 0x20u) == 0) return false;
    // An untyped record is refused when the file's flags have 0x40 set, just as typed ones need
    // their own bit in those flags.
    if (type == 0 && (it.kindFlags & 0x40u) != 0) return false;
    if (!BlkRecordInsideUsed(h, head)) return false;
  } else if (low == BLK_KIND_NODE) {
    if (static_cast<u64>(pos) + h->nodeClusters - 1 > h->used) return false;
  } else {
    const u64 size = std::max<u32>(head.length >> h->shift, 1);
    if (pos + size - 1 > h->used) return false;
  }
  // 0xCF leaves out the bits 0x10 and 0x20, so a mask made of those alone accepts nothing.
  if ((head.kind & it.kindMask & 0xCFu) == 0) return false;
  const u8 maskTypes = it.kindMask & BLK_KIND_TYPE_BITS;
  if (maskTypes != 0 && low == BLK_KIND_RECORD) {
    const u8 type = head.kind & BLK_KIND_TYPE_BITS;
    // An untyped record counts as type 0x10 here: a mask with 0x10 takes it, one with only 0x20
    // does not.
    if ((type & maskTypes) == 0 && !(type == 0 && (maskTypes & 0x10u) != 0)) return false;
  }
  return true;
}

}  // namespace

// Tries every cluster after the iterator's current one without skipping extents, and leaves
// `seqPos` alone. The iterator changes only when a head is accepted, so after an error or the end
// it still describes its last record.
int BlkLowLevelNext(BlkRecordIterator* it) {
  blkh_t* h = it->blkh;
  // Clusters are read in runs: a check reads every cluster of the file.
  constexpr u32 kRun = 32;
  std::vector<u8> run;
  u32 runStart = 0;
  u32 runCount = 0;
  for (u32 pos = it->cluster + 1; pos != 0 && pos <= h->used; ++pos) {
    if (pos < runStart || pos >= runStart + runCount) {
      runStart = pos;
      // With 40 used clusters, a scan from 1 reads 32 clusters and then the remaining 8.
      runCount = std::min(kRun, h->used - pos + 1);
      run.resize(static_cast<size_t>(runCount) << h->shift);
      int rc = BlkReadClusters(h, it->context, runStart, runCount, run.data());
      if (rc < 0) return rc;
    }
    rechead head;
    _load_dshd(h, head, run.data() + (static_cast<size_t>(pos - runStart) << h->shift));
    if (Acceptable(h, *it, head, pos)) {
      it->cluster = head.id;
      it->link = head.link;
      it->length = head.length;
      it->check = head.check;
      it->kind = head.kind;
      return 0;
    }
  }
  return SEC_ERR_END_OF_FILE;
}
