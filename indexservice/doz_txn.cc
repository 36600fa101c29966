// The index file's part in the storage transactions of its block file,
// and the controls of the node caches, the tree check, the conversion of
// duplicate lists and the dump.
#include <new>

#include "inc/nxerror.h"
#include "inc/nxsynch.h"
#include "inc/nxtransres.h"
#include "indexservice/doz.h"
#include "indexservice/filemgm.h"
#include "indexservice/identry.h"
#include "indexservice/idxmgm.h"
#include "indexservice/im.h"
#include "indexservice/index_codes.h"
#include "indexservice/xobjmgr.h"

namespace {

// Description entries taken over when an index is created again.
constexpr u16 kRecreateMembers = 50;
// Node cache count of an index created again after an abort.
constexpr u32 kRecreateCacheCount = 20;

u32 NextVersion(u32 a, u32 b) {
  u32 next = IdxNewerVersion32(a, b) + 1;
  return next == 0 ? 1 : next;
}

}  // namespace

// ---- the callback ----

DOZTransactionCallback::DOZTransactionCallback(DOZ* owner, TransactionCallback* chained)
    : TransactionCallback(chained), doz(owner) {}

DOZTransactionCallback::~DOZTransactionCallback() = default;

int DOZTransactionCallback::Started(NxTransactionContext* context) {
  if (doz != nullptr) (void)doz->StartedTransaction(context);  // a start cannot be refused
  (void)TransactionCallback::Started(context);
  return 0;
}

int DOZTransactionCallback::StartCommitting(NxTransactionContext* context, int resultSoFar) {
  const int chained = TransactionCallback::StartCommitting(context, resultSoFar);
  if (chained < 0) return chained;
  return doz != nullptr ? doz->StartCommittingTransaction(context) : chained;
}

int DOZTransactionCallback::Committed(NxTransactionContext* context) {
  if (doz != nullptr) (void)doz->CommittedTransaction(context);  // the commit has happened
  (void)TransactionCallback::Committed(context);
  return 0;
}

int DOZTransactionCallback::Aborted(NxTransactionContext* context) {
  if (doz != nullptr) (void)doz->AbortedTransaction(context);  // the abort has happened
  (void)TransactionCallback::Aborted(context);
  return 0;
}

void DOZTransactionCallback::RemoveReferenceTo(void* object) {
  if (object == doz) doz = nullptr;
  TransactionCallback::RemoveReferenceTo(object);
}

int DOZ::SetCallback(TransactionCallback* chained) {
  if (fileMgr == nullptr) {
    delete chained;
    return ERR_IDX_FILE_STATE;
  }
  auto* callback = new (std::nothrow) DOZTransactionCallback(this, chained);
  if (callback == nullptr) {
    delete chained;
    return ERR_IDX_NO_MEMORY;
  }
  // The block file's chain owns the callback from here on.
  return fileMgr->SetCallback(callback);
}

int DOZ::NestingLevel() {
  TransactionManager* manager = fileMgr != nullptr ? fileMgr->GetTransactionManager() : nullptr;
  return manager != nullptr ? manager->level : 0;
}

// ---- the phases ----

int DOZ::StartedTransaction(NxTransactionContext* ctx) {
  if (fileMgr == nullptr) return ERR_IDX_FILE_STATE;
  const int level = NestingLevel();
  if (level == 0) {
    fileMgr->currentTransaction = ctx;
    pushedLevels = 0;
    outerCopiesMissing = outerChangesLost = false;
    // Slots whose trees went since leave the list here.
    u16 kept = 0;
    for (u16 k = 0; k < treeSlotCount; ++k) {
      const u16 i = treeSlots[k];
      imdat_t& slot = slots[i];
      if (slot.tree == nullptr) continue;
      treeSlots[kept++] = i;
      slot.treeAtTxnStart = slot.tree;
      slot.tree->indexMgr->nodeCache.SaveNesting(ctx, 1);
    }
    treeSlotCount = kept;
    return 0;
  }
  if (fileMgr->currentTransaction != ctx) return ERR_IDX_FILE_STATE;
  // The outermost level's changed nodes wait in the caches for the
  // commit; the level is pushed already, so they are copied and then
  // written into the new level, whose abort drops every node the
  // transaction touched and puts the copies back. Inside pushed levels
  // every change writes its nodes at once, so nothing waits there.
  for (u16 i = 0; i < slotCount; ++i) {
    IM* tree = slots[i].tree;
    if (tree == nullptr) continue;
    XObjMgr& cache = tree->indexMgr->nodeCache;
    cache.SaveNesting(ctx, static_cast<u8>((level + 1) & 0xFF));
    if (pushedLevels != 0 || !cache.HasDirtyNodes()) continue;
    if (cache.SaveModified(ctx) < 0) outerCopiesMissing = true;
    (void)cache.Flush(ctx, nullptr);  // what is not written now, the next change writes
  }
  ++pushedLevels;
  return 0;
}

int DOZ::StartCommittingTransaction(NxTransactionContext* ctx) {
  if (fileMgr == nullptr || fileMgr->currentTransaction != ctx) return ERR_IDX_FILE_STATE;
  const int level = NestingLevel();
  if (level == 1 && outerChangesLost) return ERR_IDX_NO_MEMORY;
  for (u16 k = 0; k < treeSlotCount; ++k) {
    imdat_t& slot = slots[treeSlots[k]];
    if (slot.tree == nullptr) continue;
    XObjMgr& cache = slot.tree->indexMgr->nodeCache;
    if (level == 1) slot.treeVersion = cache.GetTreeVersion(ctx);
    const int rc = cache.Flush(ctx, nullptr);
    if (rc < 0) return rc;
    if (level == 1) (void)slot.tree->GetNumEntries(ctx, slot.entryCount, slot.dupEntryCount, slot.dupKeyCount);
  }
  if (level == 1 && (fileMgr->stateFlags & IDX_STATE_HEADER_CHANGED) != 0) return _HdSave(ctx);
  return 0;
}

int DOZ::CommittedTransaction(NxTransactionContext* ctx) {
  if (fileMgr == nullptr || fileMgr->currentTransaction != ctx) return ERR_IDX_FILE_STATE;
  const int level = NestingLevel();
  if (level != 0) {
    // An index created in the committed level now belongs to the level
    // around it.
    for (u16 i = 0; i < slotCount; ++i) {
      if (slots[i].createdLevel > level) slots[i].createdLevel = level;
    }
    // The outermost pushed level's change set holds the outer changes now.
    if (pushedLevels > 0 && --pushedLevels == 0) {
      DropSavedModified();
      outerCopiesMissing = false;
    }
    return 0;
  }
  pushedLevels = 0;
  // The file's own level is asked once for every cache of the file.
  const int fileLevel = TransactionLevel();
  int rc = 0;
  if (createdLevelsSet) {
    for (u16 i = 0; i < slotCount; ++i) slots[i].createdLevel = 0;  // every creation is the file's now
    createdLevelsSet = false;
  }
  for (u16 k = 0; k < treeSlotCount; ++k) {
    imdat_t& slot = slots[treeSlots[k]];
    if (slot.tree == nullptr) continue;
    XObjMgr& cache = slot.tree->indexMgr->nodeCache;
    cache.DropSavedModified();
    if (rc >= 0) rc = cache.Publish(ctx, fileLevel);
  }
  fileMgr->currentTransaction = nullptr;
  return rc;
}

int DOZ::AbortedTransaction(NxTransactionContext* ctx) {
  if (fileMgr == nullptr || fileMgr->currentTransaction != ctx) return ERR_IDX_FILE_STATE;
  const int level = NestingLevel();
  if (level != 0) {
    const u8 saved = static_cast<u8>((level + 1) & 0xFF);
    for (u16 i = 0; i < slotCount; ++i) {
      IM* tree = slots[i].tree;
      if (tree == nullptr) continue;
      XObjMgr& cache = tree->indexMgr->nodeCache;
      cache.RestoreNesting(ctx, saved);
      (void)cache.AbortedTransaction(ctx);  // drops what the level changed; cannot fail
      if (slots[i].createdLevel > level) {
        // Created in the aborted level: its records went with the level.
        (void)_ImClose(ctx, static_cast<i16>(i), true);  // nothing of it is left to write
        if (openIndexCount > 0) --openIndexCount;
        if (indexCount > 0) --indexCount;
      }
    }
    if (pushedLevels > 0 && --pushedLevels == 0) {
      // Back at the outermost level: its unwritten changes return.
      for (u16 i = 0; i < slotCount; ++i) {
        IM* tree = slots[i].tree;
        if (tree != nullptr && tree->indexMgr->nodeCache.RestoreModified(ctx) < 0) outerCopiesMissing = true;
      }
      if (outerCopiesMissing) outerChangesLost = true;
    }
    return 0;
  }
  pushedLevels = 0;
  DropSavedModified();
  // The header is as the transaction found it.
  fileMgr->stateFlags &= static_cast<u16>(~IDX_STATE_HEADER_CHANGED);
  // Indexes that were open when the transaction started return to that
  // state; their versions move past every version handed out.
  for (u16 i = 0; i < slotCount; ++i) {
    imdat_t& slot = slots[i];
    if (slot.tree == nullptr || slot.treeAtTxnStart == nullptr) continue;
    XObjMgr& cache = slot.tree->indexMgr->nodeCache;
    cache.RestoreNesting(ctx, 1);
    (void)slot.tree->GetNumEntries(ctx, slot.entryCount, slot.dupEntryCount, slot.dupKeyCount);
    slot.tree->SetElementCount(slot.entryCount);
    u32 version = NextVersion(slot.treeVersion, cache.GetTreeVersion(ctx));
    (void)cache.AbortedTransaction(ctx);  // cannot fail
    version = IdxNewerVersion32(version, cache.GetTreeVersion(ctx));
    cache.SetVersions(ctx, version);
    slot.treeVersion = version;
  }
  // Indexes created in the transaction are gone from the file: a resource
  // that may still modify gets them again, empty, under the same number
  // and name; otherwise their slots are freed.
  NxTransactionResource* resource = ctx != nullptr ? ctx->cast2NxTransactionResource() : nullptr;
  const bool recreate = resource != nullptr && resource->MayModify() != 0;
  for (u16 i = 0; i < slotCount; ++i) {
    imdat_t& slot = slots[i];
    if (slot.tree == nullptr || slot.treeAtTxnStart != nullptr) continue;
    if (openIndexCount > 0) --openIndexCount;
    // The nodes went with the abort; the cache must not write them back.
    (void)slot.tree->indexMgr->nodeCache.AbortedTransaction(ctx);  // cannot fail
    if (!recreate || slot.name == nullptr) {
      (void)_ImClose(ctx, static_cast<i16>(i), true);  // nothing of the index is left to write
      continue;
    }
    IM* tree = slot.tree;
    im_stat_t status;
    membdsc_t members[kRecreateMembers];
    u16 capacity = kRecreateMembers;
    (void)tree->Status(&status, &capacity, members);  // an open tree always answers
    const u16 memberCount = capacity < kRecreateMembers ? capacity : kRecreateMembers;
    char* name = slot.name;
    const u16 number = slot.indexNumber;
    slot.name = nullptr;
    slot.treeVersion = slot.entryCount = slot.dupEntryCount = slot.dupKeyCount = 0;
    slot.tree = slot.treeAtTxnStart = nullptr;
    (void)tree->Close(ctx);  // nothing is left to write
    delete tree;
    i16 position = -1;
    const int made = _ImCreate(ctx, name, status.nodeSize, status.dupNodeSize, status.indexFlags, status.dataLength,
                               memberCount, members, &position, kRecreateCacheCount, number);
    delete[] name;
    if (made < 0 || slots[i].tree == nullptr) {
      slots[i] = imdat_t();
      continue;
    }
    IM* again = slots[i].tree;
    XObjMgr& cache = again->indexMgr->nodeCache;
    const u32 version = NextVersion(slots[i].treeVersion, cache.GetTreeVersion(ctx));
    cache.SetVersions(ctx, version);
    slots[i].treeVersion = version;
  }
  if (fileMgr->currentTransaction == ctx && NestingLevel() == 0) fileMgr->currentTransaction = nullptr;
  RereadAfterAbort();
  return 0;
}

void DOZ::DropSavedModified() {
  for (u16 i = 0; i < slotCount; ++i) {
    if (slots[i].tree != nullptr) slots[i].tree->indexMgr->nodeCache.DropSavedModified();
  }
}

void DOZ::RereadAfterAbort() {
  // The header is as the transaction found it: an index deleted in it is
  // known again (closed), so that it can be opened.
  (void)_HdLoad(nullptr);  // best effort: the slots of open indexes are already right
  ID dictionary(fileMgr);
  u16 entries = 0;
  if (dictionary.Open(nullptr, dictRecord, fileMgr->openMode, dictLength, dictChangeCount, &entries) >= 0) {
    (void)dictionary.Close(nullptr, &dictLength, &indexCount, nullptr);  // unchanged: writes nothing
  }
}

// ---- controls ----

int DOZ::ShrinkMemory(int) {
  if (fileMgr == nullptr) return ERR_IDX_FILE_STATE;
  for (u16 i = 0; i < slotCount; ++i) {
    if (slots[i].tree != nullptr) slots[i].tree->CacheResize(0);
  }
  return 0;
}

int DOZ::CachecountSet(u32 count, i16 position) {
  if (fileMgr == nullptr) return ERR_IDX_FILE_STATE;
  if (position == -1) {
    for (u16 i = 0; i < slotCount; ++i) {
      if (slots[i].tree != nullptr) slots[i].tree->CacheResize(count);
    }
    return 0;
  }
  if (position < 0 || position >= slotCount) return ERR_IDX_NO_SUCH_INDEX;
  if (slots[position].tree != nullptr) slots[position].tree->CacheResize(count);
  return 0;
}

int DOZ::CheckTree(NxTransactionContext* ctx, i16 position) {
  if (fileMgr == nullptr) return ERR_IDX_FILE_STATE;
  if (position < 0 || position >= slotCount) return ERR_IDX_NO_SUCH_INDEX;
  IM* tree = slots[position].tree;
  if (slots[position].indexNumber == 0 || tree == nullptr) return ERR_NX_INDEX_NOT_OPEN;
  u32 height = 0, secondaryMin = 0, secondaryMax = 0, nodes = 0, elements = 0, secondaryElements = 0,
      structures = 0;
  const int rc = tree->CheckTree(ctx, height, secondaryMin, secondaryMax, nodes, elements, secondaryElements,
                                 structures, nullptr);
  if (rc < 0) return rc;
  u32 entries = 0, dupEntries = 0, dupKeys = 0;
  (void)tree->GetNumEntries(ctx, entries, dupEntries, dupKeys);  // an open tree always answers
  if (entries != elements) return ERR_IDX_COUNTS_DIFFER;
  if (fileMgr->indexFormatVersion >= kIdxFormatVersion && (dupEntries != secondaryElements || dupKeys != structures)) {
    return ERR_IDX_COUNTS_DIFFER;
  }
  return rc;
}

int DOZ::ConvertDupListToTree(NxTransactionContext* ctx, i16 position) {
  if (fileMgr == nullptr) return ERR_IDX_FILE_STATE;
  if (position < 0 || position >= slotCount) return ERR_IDX_NO_SUCH_INDEX;
  IM* tree = slots[position].tree;
  if (slots[position].indexNumber == 0 || tree == nullptr) return ERR_NX_INDEX_NOT_OPEN;
  return tree->ConvertDupListToTree(ctx);
}

int DOZ::OutTree(NxTransactionContext* ctx, i16 position, void (*out)(void* user, const char* text), void* user) {
  if (fileMgr == nullptr) return ERR_IDX_FILE_STATE;
  if (position < 0 || position >= slotCount) return ERR_IDX_NO_SUCH_INDEX;
  IM* tree = slots[position].tree;
  if (tree == nullptr) return 0;
  IMOutParameter parameter(out, user);
  return tree->OutTree(ctx, &parameter);
}
