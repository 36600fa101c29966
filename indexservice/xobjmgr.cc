// The node cache of an index: registry, release lists, eviction, deferred
// writes, private copies, publishing and the per-transaction counters.
#include "indexservice/xobjmgr.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "inc/internal/nxblk.h"
#include "inc/internal/nxsecerr.h"
#include "inc/internal/nxsecevent.h"
#include "inc/internal/nxtxnmgr.h"
#include "inc/nxassert.h"
#include "inc/nxerror.h"
#include "inc/nxstring.h"
#include "inc/nxsynch.h"
#include "inc/nxthreadmgr.h"
#include "inc/tools/nxbyteorder.h"
#include "indexservice/doz.h"
#include "indexservice/dupnode.h"
#include "indexservice/event_callback.h"
#include "indexservice/filemgm.h"
#include "indexservice/idxmgm.h"
#include "indexservice/index_codes.h"
#include "indexservice/xobj.h"
#include "sys/nxsolethread.h"

namespace {

// A node flag of the cache's own: a changed node that nobody holds, kept
// outside the release lists (so that the count never evicts it and no
// eviction scans past it) until the commit writes it. Only the byte
// budget counts it.
constexpr u8 kXObjParked = 0x80;
// Load reports a record that fails its header checksum under one of these two kinds, chosen by its
// check argument: non-zero for key nodes, zero for duplicate nodes.
constexpr u16 kIdxRecordKeyNode = 0xFF00;
constexpr u16 kIdxRecordDupNode = 0xFF01;
constexpr unsigned kIdxCacheSection = 6;

}  // namespace

// Enters the cache's lock for a scope unless the caller runs alone.
class XObjMgr::Locked {
 public:
  // No section is entered when the index has no lock or the thread manager says its writer is
  // running. Scopes nest (RegisterLoaded holds one while AddOrGet opens another), so the section
  // must let its owner enter again.
  explicit Locked(const XObjMgr* m) {
    NxThreadMgr* threads = m->index_->threadMgr;
    if (m->lock_ != nullptr && !(threads != nullptr && threads->IsWriter())) section_ = m->lock_;
    if (section_ != nullptr) section_->Begin();
  }
  // Goes by the section remembered at entry and does not ask IsWriter again, so that Exit matches
  // Begin even if the answer has changed meanwhile.
  ~Locked() {
    if (section_ != nullptr) section_->Exit();
  }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  NxCritSect* section_ = nullptr;
};

// --- node table ---------------------------------------------------------------

namespace {

// Entries the pool makes at a time.
constexpr u32 kEntryChunk = 64;

// Buckets a table is made with.
constexpr u32 kFirstBuckets = 16;

// Rounds up to a power of two, starting at 16: 5 gives 16 and 100 gives 128. The limit of 2^30
// keeps the shift from overflowing to 0, which would never end the loop.
u32 PowerOfTwoAtLeast(u32 n) {
  u32 p = kFirstBuckets;
  while (p < n && p < (1u << 30)) p <<= 1;
  return p;
}

}  // namespace

// Entries are allocated in chunks and keep their address until the table goes, because nodes point
// at them through regLink and the publish list runs through them.
struct XObjCache::Chunk {
  Chunk* next = nullptr;
  XObjCacheEntry entries[kEntryChunk];
};

XObjCache::XObjCache(u32 expected) {
  // The buckets start few and double as nodes arrive: most indexes of an
  // open read a handful of nodes, and zeroing the buckets of the whole
  // expected count at each open cost more than the growing does. Memory
  // short even for those: one serves until an insert grows them.
  for (u32 n : {kFirstBuckets, 1u}) {
    // The trailing parentheses zero the array, so every chain starts empty.
    heads_.reset(new (std::nothrow) XObjCacheEntry*[n]());
    if (heads_ == nullptr) continue;
    bucketCount_ = n;
    break;
  }
  // Holds the rounded expected count, not the buckets that exist yet: 100 expected nodes give 128
  // here while bucketCount_ is 16. In the one-bucket fallback it is the count really made.
  buckets_ = bucketCount_ == kFirstBuckets ? PowerOfTwoAtLeast(expected) : bucketCount_;
}

XObjCache::~XObjCache() {
  while (chunks_ != nullptr) delete std::exchange(chunks_, chunks_->next);
}

XObjCacheEntry* XObjCache::Find(u32 key) {
  // A table whose buckets could not be allocated answers as an empty one; Head has no chain to
  // give.
  if (bucketCount_ == 0) return nullptr;
  for (XObjCacheEntry* e = Head(key); e != nullptr; e = e->next) {
    if (e->key == key) return e;
  }
  return nullptr;
}

// Doubles the buckets and relinks the entries into them. No entry is copied or moved, so pointers
// held by nodes and by the publish list stay valid.
void XObjCache::Grow() {
  const u32 count = bucketCount_ * 2;
  std::unique_ptr<XObjCacheEntry*[]> grown(new (std::nothrow) XObjCacheEntry*[count]());
  if (grown == nullptr) return;  // longer chains still answer
  // The new array and count must be in place before the loop, since Head has to answer with a
  // bucket of the new array for each entry moved.
  std::unique_ptr<XObjCacheEntry*[]> old = std::exchange(heads_, std::move(grown));
  const u32 oldCount = std::exchange(bucketCount_, count);
  for (u32 b = 0; b < oldCount; ++b) {
    while (old[b] != nullptr) {
      XObjCacheEntry* e = std::exchange(old[b], old[b]->next);
      XObjCacheEntry*& into = Head(e->key);
      e->next = into;
      into = e;
    }
  }
}

// Adds an entry without looking for the key first; RegPut calls it after Find failed, which keeps
// keys unique. Returns null when the table has no buckets or a new chunk cannot be allocated.
XObjCacheEntry* XObjCache::Insert(u32 key) {
  if (bucketCount_ == 0) return nullptr;
  if (free_ == nullptr) {
    auto* chunk = new (std::nothrow) Chunk();
    if (chunk == nullptr) return nullptr;
    chunk->next = chunks_;
    chunks_ = chunk;
    // Threads the new entries onto the free list, so the last entry of the chunk is the first one
    // handed out.
    for (XObjCacheEntry& e : chunk->entries) e.next = std::exchange(free_, &e);
  }
  // With 16 buckets the seventeenth entry doubles them to 32. This has to come before the head
  // reference is taken below, because growing replaces the array; a growth that failed is tried
  // again at the next insert.
  if (count_ >= bucketCount_ && bucketCount_ < (1u << 30)) Grow();
  XObjCacheEntry* entry = std::exchange(free_, free_->next);
  *entry = XObjCacheEntry();
  entry->key = key;
  XObjCacheEntry*& head = Head(key);
  entry->next = std::exchange(head, entry);
  ++count_;
  return entry;
}

// The entry must be off the publish list: resetting it clears publishLink and would cut that list.
// Callers test publishLink before they come here, and must not use the entry afterwards.
void XObjCache::Erase(XObjCacheEntry* entry) {
  // Walks the links themselves rather than the entries, so that removing the head of a chain needs
  // no case of its own.
  for (XObjCacheEntry** at = &Head(entry->key); *at != nullptr; at = &(*at)->next) {
    if (*at != entry) continue;
    *at = entry->next;
    *entry = XObjCacheEntry();
    entry->next = std::exchange(free_, entry);
    --count_;
    return;
  }
}

// --- set-up -------------------------------------------------------------------

XObjMgr::XObjMgr(idxmgm_t* index) : index_(index) {}

// The saved copies are not registered, so destroying the table would not reach them; they are
// freed separately.
XObjMgr::~XObjMgr() {
  DropSavedModified();
  DestroyTable();
}

filemgm_t* XObjMgr::File() const { return index_->fileMgr; }

int XObjMgr::MakeTable() {
  // A count of 0 means no limit on the nodes, yet the table is still made for at least 16. The
  // bucket bytes added below are charged to the file and given back by DestroyTable.
  reg_.table = new (std::nothrow) XObjCache(reg_.cacheCount > 16 ? reg_.cacheCount : 16);
  if (reg_.table == nullptr) return ERR_IDX_NO_MEMORY;
  if (File() != nullptr) NxCountAdd(File()->cachedBytes, kIdxBucketBytes * reg_.table->Buckets());
  return 0;
}

int XObjMgr::Init(idxmgm_t* index, u32 cacheCount) {
  index_ = index;
  DestroyTable();
  reg_.cacheCount = cacheCount;
  filemgm_t* file = File();
  // A lock is fetched for shared files that have a thread manager, one section per index number.
  // Without it Locked does nothing.
  if (file != nullptr && (file->stateFlags & IDX_STATE_SHARED) != 0 && index->threadMgr != nullptr) {
    lock_ = index->threadMgr->GetCriticalSection(kIdxCacheSection, index->indexNumber);
  }
  return MakeTable();
}

// The size covers the node offset, the node and room for one more entry, since a node may become
// overfull by one before it is split. With offset 20, node size 1000, key length 10 and field
// length 8, the extra is 18 and the record 1038. The 4 is the child number of an inner node's
// entry, which may be longer than a leaf's field.
u32 XObjMgr::NodeBufferSize(u16 nodeSize, u8 keyLength) const {
  filemgm_t* file = File();
  const u32 extra = static_cast<u32>(keyLength) + (index_->fieldLength > 4 ? index_->fieldLength : 4u);
  const u32 record = file->nodeOffset + static_cast<u32>(nodeSize) + extra;
  // Buffer writes of the block file take whole clusters.
  if (file->GetHandle() != nullptr) {
    const u32 whole = BlkCRecSize(file->GetHandle(), record - file->nodeOffset);
    return whole > record ? whole : record;
  }
  return record;
}

// The buffer comes from malloc and must go back through free, as MakeXObj and GetXObj do on their
// failure paths. Returns null when memory is short.
u8* XObjMgr::CreateObjData(u32 size, char fill) {
  auto* bytes = static_cast<u8*>(std::malloc(size));
  if (bytes != nullptr) std::memset(bytes, fill, size);
  return bytes;
}

// The null test matters when the file has no current transaction: a caller without a context must
// not be taken for the writer.
bool XObjMgr::IsWriter(NxTransactionContext* ctx) const {
  return ctx != nullptr && File() != nullptr && File()->currentTransaction == ctx;
}

// --- release lists ------------------------------------------------------------

int XObjMgr::ListOf(const XObj* node) const {
  const u8 level = node->Level();
  // Duplicate leaves (level 255) and levels below the base share list 0. The result can lie past
  // the last list for a deep tree; RegRelease raises the base level before such a node is
  // appended.
  if (level > kIdxMaxInnerLevel || level < reg_.baseLevel) return 0;
  if (const_cast<XObj*>(node)->cast2IndDupObj() != nullptr) return 0;
  return level - reg_.baseLevel;
}

// The node must be unheld and in no list. Its size is counted here and subtracted in LeaveList, so
// neither the size nor what ListOf answers may change while it is listed.
void XObjMgr::AppendToList(XObj* node) {
  CCache& list = reg_.lists[ListOf(node)];
  node->lruOlder = list.newest;
  node->lruNewer = nullptr;
  if (list.newest != nullptr) list.newest->lruNewer = node;
  list.newest = node;
  if (list.oldest == nullptr) list.oldest = node;
  node->inReleaseList = true;
  NxCountAdd(File()->cachedBytes, node->_GetNodeSize());
  ++reg_.cached;
}

// Undoes either AppendToList or Park, whichever applies, and does nothing to a node in neither
// state. That is why RegDelete, Destroy and DestroyTable can all call it without asking first.
void XObjMgr::LeaveList(XObj* node) {
  if (!node->inReleaseList) {
    if ((node->flags & kXObjParked) != 0) {
      node->flags &= static_cast<u8>(~kXObjParked);
      NxCountSub(File()->cachedBytes, node->_GetNodeSize());
    }
    return;
  }
  CCache& list = reg_.lists[ListOf(node)];
  if (node->lruOlder != nullptr) node->lruOlder->lruNewer = node->lruNewer;
  if (node->lruNewer != nullptr) node->lruNewer->lruOlder = node->lruOlder;
  if (list.oldest == node) list.oldest = node->lruNewer;
  if (list.newest == node) list.newest = node->lruOlder;
  node->lruOlder = node->lruNewer = nullptr;
  node->inReleaseList = false;
  NxCountSub(File()->cachedBytes, node->_GetNodeSize());
  --reg_.cached;
}

// Counts the bytes but not the node in reg_.cached. The node must be on the dirty list, as
// OldestParked finds parked nodes by walking it.
void XObjMgr::Park(XObj* node) {
  node->flags |= kXObjParked;
  NxCountAdd(File()->cachedBytes, node->_GetNodeSize());
}

// Turns a parked node into an ordinary cached one. The parked state ends first, so its bytes are
// not counted twice; a node that is held, unregistered or orphaned joins no list.
void XObjMgr::Unpark(XObj* node) {
  if ((node->flags & kXObjParked) == 0) return;
  LeaveList(node);
  if (node->GetLinkCount() == 0 && node->regLink != 0 && !node->orphan) AppendToList(node);
}

// New changes go to the front of the dirty list, so the last parked node met is the one changed
// longest ago. The walk has to run through the whole list.
XObj* XObjMgr::OldestParked() {
  XObj* oldest = nullptr;
  for (XObj* n = reg_.dirty; n != nullptr; n = n->dirtyNext) {
    if ((n->flags & kXObjParked) != 0) oldest = n;
  }
  return oldest;
}

XObj* XObjMgr::OldestCached(const XObj* spare) {
  // A primary whose private copy the writer holds stays: the copy could
  // not stand for it. The spared node goes only when nothing else can.
  XObj* spared = nullptr;
  // Lists are tried from the lowest levels up and each from its oldest node, so leaves go before
  // the inner nodes that lead to them.
  for (CCache& list : reg_.lists) {
    for (XObj* n = list.oldest; n != nullptr; n = n->lruNewer) {
      if (n->RegCopy() != nullptr) continue;
      if (n != spare) return n;
      spared = n;
    }
  }
  return spared;
}

// Takes a registered node whose last holder has gone. The eviction at the end may pick this very
// node when nothing else can go, so the caller must not touch it afterwards.
int XObjMgr::RegRelease(XObj* node) {
  if ((node->flags & XOBJ_MODIFIED) != 0 && InTransaction()) {
    Park(node);
    return Evict(node);
  }
  while (ListOf(node) > kIdxReleaseLists - 1) {
    // A deeper tree: the lowest levels share list 0 from now on.
    std::vector<XObj*> all;
    // Collecting list by list keeps lower levels in front. When several levels are appended to
    // list 0 again, leaves are therefore still the older ones and leave first.
    for (CCache& list : reg_.lists) {
      for (XObj* n = list.oldest; n != nullptr; n = n->lruNewer) all.push_back(n);
    }
    for (XObj* n : all) LeaveList(n);
    // The base changes while the lists are empty, since LeaveList finds a node's list by it. Were
    // there four lists, a node of level 5 would set the base to 2: levels 0 to 2 share list 0 and
    // level 5 gets the last one.
    reg_.baseLevel = static_cast<u8>(node->Level() - (kIdxReleaseLists - 1));
    for (XObj* n : all) AppendToList(n);
  }
  AppendToList(node);
  // The node just released is the one a walk or a search goes on with
  // (the leaf it steps through, the path it descends again): an older one
  // goes first, even of a higher level, so that a count too small for the
  // tree's inner nodes does not reload the leaf at every step.
  return Evict(node);
}

// Frees nodes until the file's byte budget and this index's node count are both kept, or no victim
// is left. The byte count belongs to the file, the node count to this index. Returns the error of
// a failed store, which may concern a different node than the one being released.
int XObjMgr::Evict(const XObj* spare) {
  int rc = 0;
  filemgm_t* file = File();
  for (;;) {
    const bool overBudget = file->cachedBytes > file->nodeCacheBudget;
    // The count is kept below the limit, not at it: with a limit of 100, the release that makes
    // 100 cached nodes evicts one. The floor kIdxMinCached below still wins over both limits.
    if (!overBudget && !(reg_.cacheCount != 0 && reg_.cached >= reg_.cacheCount)) break;
    XObj* victim = reg_.cached > kIdxMinCached ? OldestCached(spare) : nullptr;
    // Parked nodes go only when the byte budget is spent, never for the count.
    if (victim == nullptr && overBudget) victim = OldestParked();
    if (victim == nullptr) break;
    LeaveList(victim);
    if ((victim->flags & XOBJ_MODIFIED) != 0) {
      // A changed node is written under the transaction that changed it, not under that of the
      // caller whose release led here.
      rc = victim->StoreObj(victim->_pCtxt);
      ++writes_;
      if (rc < 0) {
        // The node must not be lost: it stays registered, dirty and cached.
        AppendToList(victim);
        return rc;
      }
      RemoveFromDirtyList(victim);
    }
    RegDelete(victim, false);
  }
  return rc;
}

void XObjMgr::SetCacheCount(u32 count) {
  Locked lock(this);
  // The victims below are freed without being written, so the limit stays as it was while there
  // are changed nodes.
  if (reg_.dirty != nullptr) return;
  reg_.cacheCount = count;
  // Only unheld nodes are counted and freed here; a count of 0 lifts the limit and frees nothing.
  while (count != 0 && reg_.cached > count) {
    XObj* victim = OldestCached();
    if (victim == nullptr) break;
    LeaveList(victim);
    RegDelete(victim, false);
  }
}

// --- registry -----------------------------------------------------------------

XObjCacheEntry* XObjMgr::EntryOf(XObj* node) const {
  // A primary with a private copy gives up its own link to the entry for the link to the copy, and
  // the entry is then reached through the copy. An unregistered node has neither and gives null.
  if (node->RegEntry() != nullptr) return node->RegEntry();
  if (node->RegCopy() != nullptr) return node->RegCopy()->RegEntry();
  return nullptr;
}

void XObjMgr::JoinPublish(XObjCacheEntry* entry) {
  // A null publishLink means the entry is not on the list, so the list has to end in
  // XObjCache::End() and not in null; otherwise its last entry would look as if it had not joined.
  if (entry->publishLink != nullptr) return;
  entry->publishLink = reg_.table->publishHead;
  reg_.table->publishHead = entry;
}

// Finds the node of a record that this context may see and adds a holder. Under a less exclusive
// commit, readers go on during changes, so one record may have two nodes: the published one and
// the writer's. ERR_IDX_REG_NOT_FOUND also covers a record whose cached node this caller must not
// see; GetXObj then reads the file.
int XObjMgr::RegGet(u32 record, NxTransactionContext* ctx, XObj*& node) {
  node = nullptr;
  XObjCacheEntry* entry = reg_.table->Find(record);
  if (entry == nullptr || entry->primary == nullptr) return ERR_IDX_REG_NOT_FOUND;
  XObj* primary = entry->primary;
  NxThreadMgr* threads = index_->threadMgr;
  const bool lessExclusive = threads != nullptr && threads->HasLessExclusiveCommit();
  if (primary->_pCtxt == ctx) {
    node = primary;
  } else if (!lessExclusive) {
    node = primary;
    // Without less exclusive commits everyone shares one node. The writer marks it as its own and
    // puts it on the publish list, so that an abort knows to discard it.
    if (IsWriter(ctx)) {
      primary->_pCtxt = ctx;
      JoinPublish(entry);
    }
  } else if (IsWriter(ctx)) {
    node = primary->RegCopy();
    if (node == nullptr) {
      // The writer has used this record already, but its copy has left the cache, for instance
      // stored and evicted. The primary still shows the old state, so cloning it would lose the
      // change; not found makes GetXObj read the record, and RegPut enters the result as the copy.
      if (entry->publishLink != nullptr) return ERR_IDX_REG_NOT_FOUND;
      auto* copy = static_cast<XObj*>(primary->Clone());
      if (copy == nullptr) return ERR_IDX_NO_MEMORY;
      copy->_pCtxt = ctx;
      // The copy takes over the link to the entry and the primary points to the copy from now on;
      // EntryOf relies on this arrangement.
      copy->SetRegEntry(entry);
      primary->SetRegCopy(copy);
      ++reg_.registered;
      JoinPublish(entry);
      node = copy;
      return 0;  // the copy's own holder is the caller
    }
  } else {
    // A reader gets the primary unless that belongs to the writer. In that case the second node,
    // if there is one, is a published state that a reader loaded after the writer had registered
    // its own.
    node = primary->_pCtxt == nullptr ? primary : primary->RegCopy();
    if (node == nullptr) return ERR_IDX_REG_NOT_FOUND;
  }
  // A count that rises to 1 means the node was unheld, so it may sit in a release list or be
  // parked and must be made unavailable to eviction.
  if (node->IncLinkCount() == 1) LeaveList(node);
  return 0;
}

// Registers a node under its record number. If the record already has a primary, the node becomes
// its partner, whichever of the two belongs to the writer; there is room for one partner. On
// failure the node is untouched and still the caller's.
int XObjMgr::RegPut(XObj* node) {
  XObjCacheEntry* entry = reg_.table->Find(node->recordNumber);
  if (entry == nullptr) {
    entry = reg_.table->Insert(node->recordNumber);
    if (entry == nullptr) return ERR_NX_MEMORY;
    NxCountAdd(File()->cachedBytes, kIdxEntryBytes);
  }
  if (entry->primary != nullptr) {
    entry->primary->SetRegCopy(node);
  } else {
    entry->primary = node;
  }
  node->SetRegEntry(entry);
  // A node of a transaction must be settled when that ends, so its entry joins the publish list at
  // once.
  if (node->_pCtxt != nullptr) JoinPublish(entry);
  ++reg_.registered;
  return 0;
}

// Takes the node out of the registry. With keep the object survives with regLink 0, and its last
// release destroys it; without keep it is freed here, whoever holds it.
void XObjMgr::RegDelete(XObj* node, bool keep) {
  if (node->GetLinkCount() == 0) LeaveList(node);
  XObjCacheEntry* entry = EntryOf(node);
  if (entry != nullptr) {
    if (entry->primary == node) {
      XObj* copy = node->RegCopy();
      if (copy != nullptr) {
        // The partner moves up to primary. It links to the entry already, so its own link needs no
        // change.
        entry->primary = copy;
      } else {
        entry->primary = nullptr;
        // An entry on the publish list has to stay even when empty, as the list runs through it;
        // SettlePublish erases it later.
        if (entry->publishLink == nullptr) {
          reg_.table->Erase(entry);
          NxCountSub(File()->cachedBytes, kIdxEntryBytes);
        }
      }
    } else if (entry->primary != nullptr) {
      entry->primary->SetRegEntry(entry);  // the primary loses its copy
    }
    --reg_.registered;
  }
  node->regLink = 0;
  if (!keep) Destroy(node);
}

void XObjMgr::Destroy(XObj* node) {
  LeaveList(node);
  RemoveFromDirtyList(node);
  delete node;
}

void XObjMgr::Discard(XObj* node) {
  if (node->GetLinkCount() == 0) {
    RegDelete(node, false);
    return;
  }
  // Somebody still reads it: it goes at its last release.
  RegDelete(node, true);
  node->orphan = true;
}

// --- getting and releasing ----------------------------------------------------

XObj* XObjMgr::MakeXObj(NxTransactionContext* ctx, u32 record, u8 kind, u8 level, u16 size, u8* buffer) {
  // The pair of kind and level picks the class: 255 and 255 a duplicate leaf, 255 with another
  // level an inner duplicate node, any other kind a key node. The buffer is taken over in every
  // case, also on failure, so the caller must not free it.
  XObj* node = nullptr;
  if (kind == kIdxDuplicateLevel && level == kIdxDuplicateLevel) {
    node = new (std::nothrow) DupNode(this, record, buffer, buffer != nullptr ? size : 0);
  } else if (kind == kIdxDuplicateLevel) {
    node = new (std::nothrow) IndDupObj(this, record, level, 0, buffer);
  } else {
    node = new (std::nothrow) IndObj(this, record, level, 0, buffer, 0);
  }
  if (node == nullptr) {
    std::free(buffer);
    return nullptr;
  }
  IndObj* keyNode = node->cast2IndObj();
  // A constructor cannot return an error, so a missing buffer or first item is how a shortage of
  // memory shows here.
  if (node->buffer == nullptr || (keyNode != nullptr && keyNode->IsInnerNode() && keyNode->firstItem == nullptr)) {
    delete node;
    return nullptr;
  }
  // Marking the node as the writer's keeps it from readers under a less exclusive commit until it
  // is published.
  if (IsWriter(ctx)) node->_pCtxt = ctx;
  return node;
}

int XObjMgr::Load(NxTransactionContext* ctx, u16 check, u32 record, u16 length, u8* buffer, u8& level,
                  BlkHeldHead* heldHead) {
  // Reads a record and checks that it belongs to this index. A non-zero check marks a key node: a
  // missing record and one of another index then give the same code, while duplicate nodes keep
  // the separate codes.
  filemgm_t* file = File();
  u32 read = 0;
  int rc = file->CRead(ctx, record, length, buffer, read, heldHead);
  if (rc == SEC_ERR_HEADER_CHECKSUM) {
    MemFile image;
    // The damaged bytes go along with the report when they can be copied; otherwise the report is
    // made without them.
    if (image.Put(buffer, 0, length) == length) {
      file->ReportCorruptedRecord(record, check != 0 ? kIdxRecordKeyNode : kIdxRecordDupNode, &image);
    } else {
      file->ReportCorruptedRecord(record, check != 0 ? kIdxRecordKeyNode : kIdxRecordDupNode, nullptr);
    }
    return ERR_IDX_CHECKSUM;
  }
  if (rc >= 0) {
    // The index number is the first field of a node record and stored in the file's byte order. It
    // is checked before the level byte behind it is believed.
    u16 number = 0;
    ShortStoreOne(&number, buffer + file->nodeOffset, file->format);
    if (number != index_->indexNumber) {
      rc = ERR_IDX_DUP_OTHER_INDEX;
    } else {
      level = buffer[file->nodeOffset + 2];
    }
  }
  if (check != 0) {
    if (rc == SEC_ERR_NO_RECORD || rc == ERR_IDX_DUP_OTHER_INDEX) rc = ERR_IDX_NODE_MISSING;
    if (rc == SEC_ERR_ACCESS) rc = ERR_IDX_NODE_ACCESS;
  }
  return rc;
}

// Finishes a load whose result is passed in. On failure the node is deleted and the caller's
// pointer cleared, so the caller has nothing to free.
int XObjMgr::RegisterLoaded(NxTransactionContext* ctx, XObj*& node, int loaded) {
  int rc = loaded;
  if (rc >= 0) {
    Locked lock(this);
    // The record was read outside the lock, so another thread may have registered it meanwhile.
    // AddOrGet then frees this node and returns the registered one, and node may point to a
    // different object afterwards.
    rc = AddOrGet(ctx, node);
  }
  if (rc < 0) {
    delete node;
    node = nullptr;
  }
  return IdxMapNodeResult(rc);
}

// Returns the node with one holder, the caller, who gives it back through UngetXObj; on failure it
// returns null with the reason in result. The lock covers the look-up and the registration but not
// the read between them.
XObj* XObjMgr::GetXObj(NxTransactionContext* ctx, u32 record, u8 kind, u8 level, int& result) {
  result = 0;
  if (reg_.table == nullptr) {
    result = ERR_IDX_FILE_STATE;
    return nullptr;
  }
  // Record 0 asks for a new node. It stays unregistered until it has a record number.
  if (record == 0) {
    XObj* node = MakeXObj(ctx, 0, kind, level, 0, nullptr);
    if (node == nullptr) result = ERR_IDX_NO_MEMORY;
    return node;
  }
  XObj* node = nullptr;
  int rc = 0;
  {
    Locked lock(this);
    rc = RegGet(record, ctx, node);
  }
  if (rc == ERR_IDX_REG_NOT_FOUND) ++reads_;
  if (rc == ERR_IDX_REG_NOT_FOUND && kind == kIdxDuplicateLevel) {
    // The record says which duplicate node it is.
    const u32 size = NodeBufferSize(index_->dupNodeSize, kIdxDupKeyLength);
    u8* buffer = CreateObjData(size, 0);
    if (buffer == nullptr) {
      result = ERR_IDX_NO_MEMORY;
      return nullptr;
    }
    u8 stored = 0;
    BlkHeldHead heldHead;
    rc = Load(ctx, 0, record, static_cast<u16>(File()->nodeOffset + index_->dupNodeSize), buffer, stored,
              &heldHead);
    // Refused before a node is made, since an inner node's record must not be taken for a
    // duplicate leaf.
    if (rc >= 0 && level == kIdxDuplicateLevel && stored != kIdxDuplicateLevel) rc = ERR_IDX_NOT_A_NODE_KIND;
    if (rc < 0) {
      std::free(buffer);
      result = IdxMapNodeResult(rc);
      return nullptr;
    }
    node = MakeXObj(ctx, record, kind, stored, static_cast<u16>(size), buffer);
    if (node == nullptr) {
      result = ERR_IDX_NO_MEMORY;
      return nullptr;
    }
    // The held head describes the bytes just read into this buffer, so it has to travel with the
    // node that adopted them.
    node->heldHead = heldHead;
    rc = RegisterLoaded(ctx, node, node->LoadObj(ctx, 0));
    if (rc < 0) {
      result = rc;
      return nullptr;
    }
  } else if (rc == ERR_IDX_REG_NOT_FOUND) {
    // Level 0 is a placeholder here; the real level is known once LoadObj has read the record,
    // which is why the kind is tested after it.
    node = MakeXObj(ctx, record, kind, 0, 0, nullptr);
    if (node == nullptr) {
      result = ERR_IDX_NO_MEMORY;
      return nullptr;
    }
    rc = node->LoadObj(ctx, 1);
    if (rc >= 0 && level == 0 && node->Level() != 0) rc = ERR_IDX_NOT_A_NODE_KIND;
    rc = RegisterLoaded(ctx, node, rc);
    if (rc < 0) {
      result = rc;
      return nullptr;
    }
  } else if (rc < 0) {
    result = IdxMapNodeResult(rc);
    return nullptr;
  }
  // Checked for cached nodes too, which skipped the tests on the loading paths. For duplicate
  // nodes kIdxAnyDuplicateLevel accepts both classes, level 255 a leaf, and any other level an
  // inner node.
  bool fits = node->cast2IndObj() != nullptr;
  if (kind == kIdxDuplicateLevel) {
    const bool leaf = node->cast2DupNode() != nullptr;
    const bool inner = node->cast2IndDupObj() != nullptr;
    fits = level == kIdxDuplicateLevel ? leaf : (level == kIdxAnyDuplicateLevel ? leaf || inner : inner);
  }
  if (!fits) {
    (void)UngetXObj(ctx, node);  // the kind's failure is the one reported
    result = ERR_IDX_NOT_A_NODE_KIND;
    return nullptr;
  }
  return node;
}

// Adds a holder and returns the new count, or 0 for null. The first holder takes the node out of
// reach of eviction.
int XObjMgr::Remember(XObj* node) {
  if (node == nullptr) return 0;
  Locked lock(this);
  const u16 count = node->IncLinkCount();
  if (count == 1) LeaveList(node);
  return count;
}

// Gives up one holder and returns how many remain. After a 0 or an error the node may be freed
// already; an error comes from writing a node that had to be evicted.
int XObjMgr::UngetXObj(NxTransactionContext*, XObj* node) {
  if (node == nullptr) return 0;
  Locked lock(this);
  if (node->GetLinkCount() == 0) NIXO_assert("pObj->GetLinkCount() != 0", "src/xobjmgr", __LINE__);
  const u16 count = node->DecLinkCount();
  if (count != 0) return count;
  // A node that is not registered (new, erased, or dropped by the cache
  // while held) goes with its last holder.
  if (node->recordNumber == 0 || node->orphan || node->regLink == 0) {
    Destroy(node);
    return 0;
  }
  int rc = RegRelease(node);
  return rc < 0 ? rc : 0;
}

// For a node whose count has already been brought to 0 without UngetXObj. It takes the same way
// out as there, and a node still held is left alone.
int XObjMgr::Release(NxTransactionContext* ctx, XObj* node) {
  if (node == nullptr || node->GetLinkCount() != 0) return 0;
  (void)ctx;
  Locked lock(this);
  if (node->recordNumber == 0 || node->orphan || node->regLink == 0) {
    Destroy(node);
    return 0;
  }
  return RegRelease(node);
}

int XObjMgr::Add(NxTransactionContext*, XObj* node) {
  Locked lock(this);
  // An entry without a primary is no conflict: it may remain on the publish list after its node
  // was erased in this transaction.
  XObjCacheEntry* entry = reg_.table->Find(node->recordNumber);
  // The block file handed out the record number of a node the cache
  // holds: the file is damaged (a record's stored length that reached
  // into the node freed it).
  if (entry != nullptr && entry->primary != nullptr) return ERR_IDX_DAMAGED;
  return RegPut(node);
}

// The caller's node is deleted when the record is already cached, so any other pointer to it
// becomes invalid.
int XObjMgr::AddOrGet(NxTransactionContext* ctx, XObj*& node) {
  Locked lock(this);
  XObj* found = nullptr;
  if (RegGet(node->recordNumber, ctx, found) == 0) {
    delete node;
    node = found;
    return 0;
  }
  return RegPut(node);
}

int XObjMgr::Drop(NxTransactionContext*, XObj* node) {
  Locked lock(this);
  RegDelete(node, false);
  return 0;
}

// Unlike Drop, leaves the object to its holders; with its link gone, the last release destroys it.
int XObjMgr::Remove(NxTransactionContext*, XObj* node) {
  Locked lock(this);
  RegDelete(node, true);
  return 0;
}

// --- modified nodes -------------------------------------------------------------

void XObjMgr::AddToDirtyList(XObj* node) {
  Locked lock(this);
  if (node->onDirtyList) return;
  // Changed nodes go in at the front. OldestParked, SaveModified and RestoreModified depend on
  // this newest-first order.
  node->dirtyPrev = nullptr;
  node->dirtyNext = reg_.dirty;
  if (reg_.dirty != nullptr) reg_.dirty->dirtyPrev = node;
  reg_.dirty = node;
  node->onDirtyList = true;
}

void XObjMgr::RemoveFromDirtyList(XObj* node) {
  Locked lock(this);
  if (!node->onDirtyList) return;
  if (node->dirtyPrev != nullptr) node->dirtyPrev->dirtyNext = node->dirtyNext;
  if (node->dirtyNext != nullptr) node->dirtyNext->dirtyPrev = node->dirtyPrev;
  if (reg_.dirty == node) reg_.dirty = node->dirtyNext;
  node->dirtyPrev = node->dirtyNext = nullptr;
  node->onDirtyList = false;
}

// Acts on the first change of a node; later ones keep its place on the list and its transaction.
void XObjMgr::SetModify(NxTransactionContext* ctx, XObj* node) {
  if ((node->flags & XOBJ_MODIFIED) != 0) return;
  AddToDirtyList(node);
  node->flags |= XOBJ_MODIFIED;
  node->_pCtxt = ctx;
}

// Inside a file transaction a node with a record is just marked and written later by Flush or an
// eviction. A node without one is written at once, because the write is what creates its record.
int XObjMgr::StoreXObj(NxTransactionContext* ctx, XObj* node) {
  if (node->recordNumber != 0) {
    if (FileLevel() != 0) {
      // Written once, when the transaction commits.
      SetModify(ctx, node);
      return 0;
    }
  }
  ++writes_;
  int rc = node->StoreObj(ctx);
  if (rc >= 0) RemoveFromDirtyList(node);
  return rc;
}

// Writes the changed nodes, the latest change first, and stops at the first failure. That node and
// those behind it stay on the list, so a later call can go on with them.
int XObjMgr::Flush(NxTransactionContext*, NxServerCallProfile*) {
  while (reg_.dirty != nullptr) {
    XObj* node = reg_.dirty;
    int rc = node->StoreObj(node->_pCtxt);
    ++writes_;
    if (rc < 0) return rc;
    RemoveFromDirtyList(node);
    Locked lock(this);
    Unpark(node);  // written: the count may evict it from now on
  }
  return 0;
}

// Answers with the held level while there is one, which saves entering the file's synchronisation
// at each StoreXObj. A file that is not open counts as level 0.
int XObjMgr::FileLevel() {
  const int held = heldLevel_.load(std::memory_order_relaxed);
  if (held >= 0) return held;
  filemgm_t* file = File();
  if (file == nullptr || file->GetHandle() == nullptr) return 0;
  file->BeginSync();
  const int level = BlkTransactionLevel(file->GetHandle());
  file->EndSync();
  return level;
}

void XObjMgr::HoldFileLevel(int level) {
  // Clears the held level first; otherwise FileLevel below would return the old held value instead
  // of asking the block file.
  heldLevel_.store(-1, std::memory_order_relaxed);
  heldLevel_.store(level >= 0 ? level : FileLevel(), std::memory_order_relaxed);
}

int XObjMgr::EraseXObj(NxTransactionContext* ctx, XObj* node, int drop) {
  if (node->recordNumber == 0) return 0;
  // The node leaves the dirty list and loses its mark before the erase, so that the commit does
  // not write a record that has been deleted.
  if (node->onDirtyList) RemoveFromDirtyList(node);
  node->flags &= static_cast<u8>(~XOBJ_MODIFIED);
  int rc = node->EraseObj(ctx, drop);
  if (rc >= 0) ++deletions_;
  // With drop set the node may be destroyed by now and must not be touched.
  if (drop == 0) node->recordNumber = 0;
  return rc;
}

// Swaps the record numbers and registry places of two nodes while each keeps its contents. If a
// was record 5 and b record 9, a look-up of 9 now finds a with the bytes it had before.
int XObjMgr::ExchangeSecId(NxTransactionContext*, XObj* a, XObj* b) {
  Locked lock(this);
  // Where each node is referenced from: an entry it is primary of, or the
  // primary it is the private copy of.
  struct Place {
    XObjCacheEntry* entry = nullptr;
    XObj* primaryOf = nullptr;
  };
  auto placeOf = [&](XObj* n) {
    Place p;
    XObjCacheEntry* entry = EntryOf(n);
    if (entry == nullptr) return p;
    if (entry->primary == n) {
      p.entry = entry;
    } else {
      p.primaryOf = entry->primary;
    }
    return p;
  };
  // Both places are read before either is changed, since the first take already alters what
  // EntryOf and the primary would answer for the other node.
  const Place pa = placeOf(a);
  const Place pb = placeOf(b);
  auto take = [](XObj* n, const Place& p) {
    if (p.entry != nullptr) p.entry->primary = n;
    if (p.primaryOf != nullptr) p.primaryOf->SetRegCopy(n);
  };
  take(a, pb);
  take(b, pa);
  std::swap(a->recordNumber, b->recordNumber);
  std::swap(a->regLink, b->regLink);
  // Each buffer holds the head of the record it came with.
  a->heldHead = b->heldHead = BlkHeldHead();
  return 0;
}

// --- publishing and aborting ----------------------------------------------------

void XObjMgr::SettlePublish(XObjCacheEntry* entry, bool publish) {
  // Keeps one node of a record when a transaction ends: the changed one on publish, the unchanged
  // one on abort. Which of the two is primary depends on who registered first, so both cases
  // occur.
  XObj* primary = entry->primary;
  if (primary == nullptr) {
    if (entry->publishLink == nullptr) {
      reg_.table->Erase(entry);
      NxCountSub(File()->cachedBytes, kIdxEntryBytes);
    }
    return;
  }
  // The primary's context tells the roles apart: if it has none, any change was made in the
  // partner; if it has one, the primary is the changed node. A primary that loses goes even
  // without a partner, and the next look-up reads the record from the file.
  const bool changedCopy = publish && primary->_pCtxt == nullptr;
  const bool changedPrimary = !publish && primary->_pCtxt != nullptr;
  if (changedCopy || changedPrimary) {
    XObj* copy = primary->RegCopy();
    if (copy != nullptr) copy->_pCtxt = nullptr;
    Discard(primary);  // the copy, if any, becomes the primary
  } else {
    primary->_pCtxt = nullptr;
    XObj* copy = primary->RegCopy();
    if (copy != nullptr) Discard(copy);
  }
}

int XObjMgr::Publish(NxTransactionContext* ctx) {
  filemgm_t* file = File();
  file->BeginSync();
  const int level = file->GetHandle() != nullptr ? BlkTransactionLevel(file->GetHandle()) : 0;
  file->EndSync();
  return Publish(ctx, level);
}

// Nodes are settled once the outermost file transaction is over (level 0); at inner levels they
// stay private. The counters and the version are taken over at either.
int XObjMgr::Publish(NxTransactionContext* ctx, int fileLevel) {
  Locked lock(this);
  if (fileLevel == 0) {
    XObjCacheEntry* entry = reg_.table->publishHead;
    reg_.table->publishHead = XObjCache::End();
    while (entry != XObjCache::End()) {
      // The successor is read first because settling may erase the entry, and the link is cleared
      // because an entry still linked would not be erased.
      XObjCacheEntry* next = entry->publishLink;
      entry->publishLink = nullptr;
      SettlePublish(entry, true);
      entry = next;
    }
  }
  (void)ctx;
  committed_ = working_;
  committedVersion_ = workingVersion_;
  IdxNoteChange();
  return 0;
}

// Discards the transaction's nodes and forgets its unwritten changes. The entry counters are not
// restored here; RestoreNesting does that.
int XObjMgr::AbortedTransaction(NxTransactionContext*) {
  filemgm_t* file = File();
  file->BeginSync();
  const int level = file->GetHandle() != nullptr ? BlkTransactionLevel(file->GetHandle()) : 0;
  file->EndSync();
  Locked lock(this);
  XObjCacheEntry* entry = reg_.table->publishHead;
  if (level == 0) reg_.table->publishHead = XObjCache::End();
  while (entry != XObjCache::End()) {
    XObjCacheEntry* next = entry->publishLink;
    // While an outer transaction is open the entries stay linked. The file may hold that level's
    // changes, and a linked entry without a copy makes RegGet send the writer to the file instead
    // of cloning the primary.
    if (level == 0) entry->publishLink = nullptr;
    SettlePublish(entry, false);
    entry = next;
  }
  // Every node on the dirty list belonged to the transaction and is gone
  // or read again; nothing of it is written.
  while (reg_.dirty != nullptr) {
    XObj* node = reg_.dirty;
    node->flags &= static_cast<u8>(~XOBJ_MODIFIED);
    RemoveFromDirtyList(node);
    Unpark(node);
  }
  // Cursors placed after the aborted change must place themselves again.
  RaiseAboveHandedOut();
  return 0;
}

// --- versions and counters ------------------------------------------------------

void XObjMgr::HandOut(u32 version) { highestVersion_ = IdxNewerVersion32(highestVersion_, version); }

// Moves on instead of going back. With 7 committed and versions up to 10 handed out, the next is
// 11; returning to 7 would give out 8 a second time, and a cursor from the aborted change would
// look current. 0 is skipped when the number wraps.
void XObjMgr::RaiseAboveHandedOut() {
  u32 next = highestVersion_ + 1;
  if (next == 0) next = 1;
  committedVersion_ = workingVersion_ = highestVersion_ = next;
  IdxNoteChange();
}

u32 XObjMgr::GetTreeVersion(NxTransactionContext* ctx) const {
  return IsWriter(ctx) ? workingVersion_ : committedVersion_;
}

// The writer advances its own version, which others see after Publish; any other caller changes
// the committed one directly.
u32 XObjMgr::IncTreeVersion(NxTransactionContext* ctx) {
  u32& version = IsWriter(ctx) ? workingVersion_ : committedVersion_;
  ++version;
  if (version == 0) version = 1;
  HandOut(version);
  IdxNoteChange();
  return version;
}

u32 XObjMgr::IncTreeVersion(NxTransactionContext* ctx, u32 steps) {
  u32& version = IsWriter(ctx) ? workingVersion_ : committedVersion_;
  // Counted one by one because 0 is skipped: three steps from 0xFFFFFFFE give 0xFFFFFFFF, 1 and 2,
  // where a plain addition would end at 1.
  for (u32 i = 0; i < steps; ++i) {
    ++version;
    if (version == 0) version = 1;
    HandOut(version);
  }
  if (steps != 0) IdxNoteChange();
  return version;
}

void XObjMgr::SetVersions(NxTransactionContext*, u32 version) {
  committedVersion_ = version;
  workingVersion_ = version;
  highestVersion_ = version;
  IdxNoteChange();
}

int XObjMgr::GetNumEntries(NxTransactionContext* ctx, u32& entries, u32& dupEntries, u32& dupKeys) const {
  const idx_counts_t& set = IsWriter(ctx) ? working_ : committed_;
  entries = set.entries;
  dupEntries = set.dupEntries;
  dupKeys = set.dupKeys;
  return 0;
}

int XObjMgr::SetNumEntries(NxTransactionContext* ctx, u32 entries, u32 dupEntries, u32 dupKeys) {
  // The writer's counts stay separate until Publish copies them over, so other contexts go on
  // seeing the committed set.
  idx_counts_t& set = IsWriter(ctx) ? working_ : committed_;
  set = {entries, dupEntries, dupKeys};
  return 0;
}

int XObjMgr::AddNumEntries(NxTransactionContext* ctx, u32 entries, u32 dupEntries, u32 dupKeys) {
  idx_counts_t& set = IsWriter(ctx) ? working_ : committed_;
  set.entries += entries;
  set.dupEntries += dupEntries;
  set.dupKeys += dupKeys;
  return 0;
}

// Nothing stops a count at 0, so callers must not take away more than was counted.
int XObjMgr::SubNumEntries(NxTransactionContext* ctx, u32 entries, u32 dupEntries, u32 dupKeys) {
  idx_counts_t& set = IsWriter(ctx) ? working_ : committed_;
  set.entries -= entries;
  set.dupEntries -= dupEntries;
  set.dupKeys -= dupKeys;
  return 0;
}

int XObjMgr::InitNumEntries(NxTransactionContext*, u32 entries, u32 dupEntries, u32 dupKeys) {
  committed_ = {entries, dupEntries, dupKeys};
  working_ = committed_;
  // The saved levels are set as well, so that a later RestoreNesting does not bring back counts
  // from before this call.
  for (idx_counts_t& set : saved_) set = committed_;
  return 0;
}

void XObjMgr::SaveNesting(NxTransactionContext*, u8 level) {
  if (level == 0) return;
  // The level is the index itself: saving level 3 into an empty vector makes four slots, and slot
  // 0 stays unused.
  if (saved_.size() <= level) saved_.resize(level + 1u);
  saved_[level] = working_;
}

void XObjMgr::RestoreNesting(NxTransactionContext*, u8 level) {
  if (level == 0 || saved_.size() <= level) return;
  working_ = saved_[level];
}

// --- nested levels over unwritten changes --------------------------------------

int XObjMgr::SaveModified(NxTransactionContext*) {
  // Clones each changed node so that the abort of a nested level can bring back what the outer
  // levels had not written yet. One set is kept at a time, and it is complete or empty: a failed
  // clone drops the rest.
  Locked lock(this);
  DropSavedModified();
  for (XObj* n = reg_.dirty; n != nullptr; n = n->dirtyNext) {
    auto* copy = static_cast<XObj*>(n->Clone());
    if (copy == nullptr) {
      DropSavedModified();
      return ERR_IDX_NO_MEMORY;
    }
    copy->regLink = 0;
    // The clone inherits the flags, but its bytes were never counted; with the parked mark left
    // on, LeaveList would subtract them.
    copy->flags &= static_cast<u8>(~kXObjParked);
    savedModified_.push_back(copy);
  }
  return 0;
}

int XObjMgr::RestoreModified(NxTransactionContext* ctx) {
  Locked lock(this);
  int rc = 0;
  // Oldest change first, so that the dirty list keeps its order.
  for (auto it = savedModified_.rbegin(); it != savedModified_.rend(); ++it) {
    XObj* copy = *it;
    *it = nullptr;
    XObjCacheEntry* entry = reg_.table->Find(copy->recordNumber);
    if (entry != nullptr && entry->primary != nullptr) {
      // The abort settled every node the transaction touched; a node of
      // the writer's registered since stands for the file, not for the
      // outer levels' change, and the copy replaces it.
      XObj* primary = entry->primary;
      // A discarded node may take its entry with it, so RegPut below looks the record up again. A
      // primary that is not the writer's stays, and the restored copy becomes its partner.
      if (primary->RegCopy() != nullptr) {
        Discard(primary->RegCopy());
      } else if (primary->_pCtxt != nullptr) {
        Discard(primary);
      }
    }
    copy->_pCtxt = ctx;
    if (RegPut(copy) < 0) {
      delete copy;  // memory is short: the change is lost, and the answer says so
      rc = ERR_IDX_NO_MEMORY;
      continue;
    }
    (void)copy->DecLinkCount();  // unheld, like a node just released
    // SetModify returns at once for a node already marked, so the inherited mark is cleared to get
    // the copy onto the dirty list.
    copy->flags &= static_cast<u8>(~XOBJ_MODIFIED);
    SetModify(ctx, copy);
    Park(copy);
  }
  savedModified_.clear();
  return rc;
}

// The copies have no registry entry and are in no list, so deleting them is all there is to do.
void XObjMgr::DropSavedModified() {
  for (XObj* copy : savedModified_) delete copy;
  savedModified_.clear();
}

// --- clearing -----------------------------------------------------------------

void XObjMgr::DestroyTable() {
  if (reg_.table == nullptr) return;
  filemgm_t* file = File();
  while (reg_.dirty != nullptr) RemoveFromDirtyList(reg_.dirty);
  // Every node object goes, held ones included: the cache ends here.
  std::vector<XObj*> nodes;
  reg_.table->ForEach([&](XObjCacheEntry* entry) {
    if (entry->primary != nullptr) {
      // Nodes are collected before any is deleted, since the partner is reachable through its
      // primary alone. Nothing is written here; ClearCache flushes beforehand.
      if (entry->primary->RegCopy() != nullptr) nodes.push_back(entry->primary->RegCopy());
      nodes.push_back(entry->primary);
    }
  });
  for (XObj* node : nodes) {
    LeaveList(node);
    node->regLink = 0;
    RemoveFromDirtyList(node);
    delete node;
  }
  // Returns the table's own share of the file's byte count; LeaveList has already returned that of
  // the nodes.
  if (file != nullptr) {
    NxCountSub(file->cachedBytes,
               kIdxBucketBytes * reg_.table->Buckets() + kIdxEntryBytes * reg_.table->Count());
  }
  delete reg_.table;
  reg_.table = nullptr;
  reg_.registered = 0;
  reg_.cached = 0;
  reg_.dirty = nullptr;
  for (CCache& list : reg_.lists) list = CCache();
}

int XObjMgr::ClearCache() {
  if (reg_.table == nullptr) return 0;
  int rc = 0;
  if (reg_.dirty != nullptr) {
    // Modified nodes reach the file first, inside a storage transaction.
    NxTransactionContext* ctx = File()->currentTransaction;
    // The flush runs in a transaction of its own scope, and its result is kept: the cache is
    // emptied even after a failure, which is then returned in place of MakeTable's result.
    NxAutoTxn txn(ctx, File()->GetTransactionManager());
    rc = txn.Check(Flush(ctx, nullptr));
  }
  Locked lock(this);
  // Held nodes are registered but in no release list, so the two counts differ when somebody still
  // holds a node.
  if (reg_.table->Count() != 0 && reg_.registered != reg_.cached && File()->eventCallback != nullptr) {
    char text[160];
    std::snprintf(text, sizeof text, "Warning: Index cache wrong link count rid %d actual %u cachedNum %u",
                  static_cast<int>(index_->indexNumber), reg_.registered, reg_.cached);
    NxTextMessageEvent event(NxString(text), 0);
    // What the receiver does with the warning is its own affair.
    (void)File()->eventCallback->Dispatch(&event);
  }
  // Held nodes stay usable and are freed at their last release.
  std::vector<XObj*> held;
  reg_.table->ForEach([&](XObjCacheEntry* entry) {
    for (XObj* n : {entry->primary, entry->primary != nullptr ? entry->primary->RegCopy() : nullptr}) {
      if (n != nullptr && n->GetLinkCount() != 0) held.push_back(n);
    }
  });
  for (XObj* n : held) {
    // Done after the walk, because RegDelete may erase entries of the table being walked. Once
    // unregistered, these nodes are out of DestroyTable's reach.
    RegDelete(n, true);
    n->orphan = true;
  }
  DestroyTable();
  int made = MakeTable();
  return rc < 0 ? rc : made;
}
