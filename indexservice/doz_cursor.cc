// Key and datum operations of the index file through its cursors, and the
// cursors themselves.
#include <new>

#include "inc/internal/nxtxnmgr.h"
#include "indexservice/doz.h"
#include "indexservice/filemgm.h"
#include "indexservice/idxmgm.h"
#include "indexservice/im.h"
#include "indexservice/index_codes.h"
#include "indexservice/xobjmgr.h"

// Carries out key and datum operations on the trees held in slots, and manages the cursors that
// callers walk them with. A cursor remembers a slot position and the serial of the tree it was
// placed in; most operations compare that serial with the slot's, so a cursor from an earlier tree
// at the same position is refused. Operations that take a position first detach the cursor from
// any other index and place it after the tree has answered. Changes find the tree, begin a
// transaction, change the tree, update the header where needed, settle the node cache and hand the
// final result to the transaction.
u32 DOZ::NewTreeSerial() {
  // After 0xFFFFFFFF the counter wraps to 0 and is stepped once more, so the next serial is 1.
  if (++treeSerials_ == 0) ++treeSerials_;  // 0 is a cursor placed nowhere
  return treeSerials_;
}

// A null tree passes straight through with the result its lookup has set. That test comes first,
// so slots is not indexed with the position of a cursor whose lookup failed.
IM* DOZ::SameTree(const mimcru_t* cursor, IM* tree, int& result) {
  if (tree == nullptr || slots[cursor->indexPosition].treeSerial == cursor->treeSerial) return tree;
  result = ERR_IDX_NO_SUCH_INDEX;
  return nullptr;
}

IM* DOZ::CursorIM(mimcru_t* cursor, int& result) {
  if (cursor == nullptr) {
    result = ERR_IDX_NO_SUCH_INDEX;
    return nullptr;
  }
  return SameTree(cursor, OpenTree(cursor->indexPosition, result), result);
}

// The cursor must not be null here, so callers test it first. The tree comes from _GetIM, where
// CursorIM goes through OpenTree.
IM* DOZ::PlacedTree(const mimcru_t* cursor, int& result) {
  return SameTree(cursor, _GetIM(cursor->indexPosition, result), result);
}

// The position must be a valid slot, as it is not checked here. Both fields are set together
// because SameTree needs the serial to tell whether the slot still holds the same tree.
void DOZ::Place(mimcru_t* cursor, i16 position) {
  cursor->indexPosition = position;
  cursor->treeSerial = slots[position].treeSerial;
}

// On return the cursor either still stands in the current tree at the given position or is
// unplaced, with position -1 and serial 0. A cursor at position 3 with serial 7 is cleared even
// for position 3 if that slot now carries serial 9.
void DOZ::LeaveOtherIndex(mimcru_t* cursor, i16 position) {
  if (cursor == nullptr || cursor->indexPosition < 0) return;
  // The bound is tested before the slot is read, since the cursor may remember a position that
  // slots does not have.
  const bool sameTree = cursor->indexPosition < slotCount &&
                        slots[cursor->indexPosition].treeSerial == cursor->treeSerial;
  if (cursor->indexPosition == position && sameTree) return;
  if (sameTree && slots[cursor->indexPosition].tree != nullptr) {
    slots[cursor->indexPosition].tree->CruDeinit(cursor);
  } else {
    // The cursor's tree is gone: nothing of it is released, the cursor's
    // own fields are cleared.
    cursor->tm.node = 0;
    cursor->tm.KeySet(0, nullptr);
    cursor->kept.index = nullptr;
    cursor->keptKeys.index = nullptr;
    IDM::CRUDeinit(cursor);
  }
  cursor->indexPosition = -1;
  cursor->treeSerial = 0;
}

// ---- changes ----

int DOZ::SettleChange(NxTransactionContext* ctx, i16 position, int rc) {
  // Flushing is needed only while levels are pushed inside a running transaction and the slot
  // holds a tree; otherwise the change's own result goes back untouched.
  if (pushedLevels == 0 || TransactionLevel() == 0 || position < 0 || position >= slotCount || slots[position].tree == nullptr) return rc;
  // Also after a failure: what the change did write stays with the level.
  const int flushed = slots[position].tree->indexMgr->nodeCache.Flush(ctx, nullptr);
  // The first failure wins: rc 0 with a flush result of -5 gives -5, but rc -3 with the same flush
  // stays -3. A positive flush result is dropped.
  return rc >= 0 && flushed < 0 ? flushed : rc;
}

// A single insert is a run of one entry. The done count is not passed on, because the return code
// already tells the caller what happened.
int DOZ::Insert(NxTransactionContext* ctx, i16 position, mimcru_t* cursor, u8 keyLength, const void* key,
                u8 dataLength, const void* datum) {
  const IdxInsertEntry entry{key, datum, keyLength, dataLength};
  size_t done = 0;
  return InsertRun(ctx, position, cursor, &entry, 1, done);
}

int DOZ::InsertRun(NxTransactionContext* ctx, i16 position, mimcru_t* cursor, const IdxInsertEntry* entries,
                   size_t count, size_t& done) {
  done = 0;
  int rc = 0;
  IM* tree = OpenTree(position, rc);
  if (tree == nullptr) return rc;
  // The transaction begins after the tree has been found, so a failed open returns without having
  // started one.
  NxAutoTxn txn(ctx, fileMgr->GetTransactionManager());
  if (txn.BeginResult() < 0) return txn.BeginResult();
  LeaveOtherIndex(cursor, position);
  // The level stands through the run (begun here or by the caller, and
  // nothing inside begins or ends one): asked once for the run and the
  // header's update.
  const int level = TransactionLevel();
  rc = tree->InsertRun(ctx, cursor, entries, count, done, level);
  if (cursor != nullptr && done != 0) Place(cursor, position);
  // A run may fail part of the way. If it stops after 2 of 5 entries, done is not 0, so the cursor
  // is placed and the header updated for the entries that went in, while the caller still gets the
  // error.
  if (done != 0) {
    const int saved = _HdVerUpd(ctx, position, level);
    // The header's result must not hide an error of the run itself, so it is taken over only when
    // the run did not fail.
    if (rc >= 0) rc = saved;
  }
  // SettleChange runs before Check, so a failed flush also reaches the transaction as the result
  // of the change.
  return txn.Check(SettleChange(ctx, position, rc));
}

int DOZ::Delete(NxTransactionContext* ctx, mimcru_t* cursor, u8 mode) {
  int rc = 0;
  IM* tree = CursorIM(cursor, rc);
  if (tree == nullptr) return rc;
  NxAutoTxn txn(ctx, fileMgr->GetTransactionManager());
  if (txn.BeginResult() < 0) return txn.BeginResult();
  rc = tree->Delete(ctx, cursor, mode);
  // The header is updated only for a plain 0; a warning or an error from the tree skips it and
  // goes on to SettleChange as it is.
  if (rc == 0) rc = _HdVerUpd(ctx, cursor->indexPosition);
  return txn.Check(SettleChange(ctx, cursor->indexPosition, rc));
}

int DOZ::Update(NxTransactionContext* ctx, mimcru_t* cursor, u8 dataLength, const void* datum) {
  int rc = 0;
  IM* tree = CursorIM(cursor, rc);
  if (tree == nullptr) return rc;
  NxAutoTxn txn(ctx, fileMgr->GetTransactionManager());
  if (txn.BeginResult() < 0) return txn.BeginResult();
  // Unlike Insert and Delete, an update does not call _HdVerUpd; the tree's result goes straight
  // to settling.
  return txn.Check(SettleChange(ctx, cursor->indexPosition, tree->Update(ctx, cursor, dataLength, datum)));
}

// ---- reading ----

int DOZ::_SearchData(NxTransactionContext* ctx, i16 position, mimcru_t* cursor, u8 keyLength, const void* key,
                     u8* dataLength, void* datum, int mode, u16 prefix, u16 acceptPrefix) {
  int rc = 0;
  IM* tree = _GetIM(position, rc);
  if (tree == nullptr) return rc;
  if (cursor == nullptr) return ERR_IDX_NO_SUCH_INDEX;
  const bool deletes = (mode & IM_SEARCH_DELETE) != 0;
  // Only a search that also deletes hands over the transaction manager; a plain search passes null
  // and later returns its result without settling.
  NxAutoTxn txn(ctx, deletes ? fileMgr->GetTransactionManager() : nullptr);
  if (txn.BeginResult() < 0) return txn.BeginResult();
  LeaveOtherIndex(cursor, position);
  rc = tree->Search(ctx, cursor, keyLength, key, dataLength, datum, mode, prefix, acceptPrefix);
  // A miss places the cursor too, so that a following Step finds its tree through PlacedTree. On
  // other results the cursor stays as LeaveOtherIndex and the tree left it.
  if (rc == 0 || rc == ERR_IDX_NOT_FOUND) Place(cursor, position);
  if (rc == 0 && deletes) rc = _HdVerUpd(ctx, position);
  return txn.Check(deletes ? SettleChange(ctx, position, rc) : rc);
}

int DOZ::First(NxTransactionContext* ctx, i16 position, mimcru_t* cursor, u8* keyLength, void* key, u8* dataLength,
               void* datum) {
  int rc = 0;
  IM* tree = _GetIM(position, rc);
  if (tree == nullptr) return rc;
  if (cursor == nullptr) return ERR_IDX_NO_SUCH_INDEX;
  LeaveOtherIndex(cursor, position);
  rc = tree->First(ctx, cursor, keyLength, key, dataLength, datum);
  // Reaching the end or finding nothing still ties the cursor to this index, so later calls accept
  // it. Other failures do not place it.
  if (rc == 0 || rc == IDX_CURSOR_BEHIND_LAST || rc == ERR_IDX_NOT_FOUND) Place(cursor, position);
  return rc;
}

int DOZ::Last(NxTransactionContext* ctx, i16 position, mimcru_t* cursor, u8* keyLength, void* key, u8* dataLength,
              void* datum) {
  int rc = 0;
  IM* tree = _GetIM(position, rc);
  if (tree == nullptr) return rc;
  if (cursor == nullptr) return ERR_IDX_NO_SUCH_INDEX;
  LeaveOtherIndex(cursor, position);
  rc = tree->Last(ctx, cursor, keyLength, key, dataLength, datum);
  if (rc == 0 || rc == IDX_CURSOR_BEFORE_FIRST || rc == ERR_IDX_NOT_FOUND) Place(cursor, position);
  return rc;
}

int DOZ::Step(NxTransactionContext* ctx, mimcru_t* cursor, u8 mode, i16* steps, u8* keyLength, void* key,
              u8* dataLength, void* datum) {
  if (cursor == nullptr) return ERR_IDX_NO_SUCH_INDEX;
  int rc = 0;
  // Stepping needs a cursor that an earlier call has placed; one whose slot has since received
  // another tree gets ERR_IDX_NO_SUCH_INDEX from SameTree.
  IM* tree = PlacedTree(cursor, rc);
  if (tree == nullptr) return rc;
  return tree->Step(ctx, cursor, mode, steps, keyLength, key, dataLength, datum);
}

// A null cursor and a missing or replaced tree both answer 1, and the lookup's error is dropped. A
// caller that needs that error gets it from Step.
int DOZ::StepInKept(NxTransactionContext* ctx, mimcru_t* cursor, u8 mode, i16 direction, const KeptStepBound& bound,
                    u8& keyLength, u8* key, u8& dataLength, u8* datum) {
  if (cursor == nullptr) return 1;
  int rc = 0;
  IM* tree = PlacedTree(cursor, rc);
  return tree != nullptr ? tree->StepInKept(ctx, cursor, mode, direction, bound, keyLength, key, dataLength, datum)
                         : 1;
}

// Returns 0 when there is no cursor or no matching tree, which reads the same as a run of no
// entries.
u32 DOZ::KeptRun(NxTransactionContext* ctx, const mimcru_t* cursor, u8 mode, i16 direction, u8 keyLength,
                 const u8* key, u8* run, u32 stride, u32 room) {
  if (cursor == nullptr) return 0;
  int rc = 0;
  IM* tree = PlacedTree(cursor, rc);
  return tree != nullptr ? tree->KeptRun(ctx, cursor, mode, direction, keyLength, key, run, stride, room) : 0;
}

bool DOZ::StepAlongKept(mimcru_t* cursor, i16 steps, u8& keyLength, u8* key, u8& dataLength, u8* datum) {
  if (cursor == nullptr) return false;
  int rc = 0;
  IM* tree = PlacedTree(cursor, rc);
  return tree != nullptr && tree->StepAlongKept(cursor, steps, keyLength, key, dataLength, datum);
}

int DOZ::CalcPosition(NxTransactionContext* ctx, mimcru_t* cursor, double& position, int flags, NxString* note) {
  position = 0;
  if (cursor == nullptr) return ERR_IDX_NO_SUCH_INDEX;
  int rc = 0;
  IM* tree = PlacedTree(cursor, rc);
  if (tree == nullptr) return rc;
  return tree->CalcPosition(ctx, cursor, position, flags, note);
}

// The key comes from the cursor's own fields. No tree is looked up and no serial compared, so this
// also works once the index is closed.
int DOZ::GetKey(mimcru_t* cursor, u8& keyLength, void* key) {
  keyLength = 0;
  if (cursor == nullptr) return ERR_IDX_NO_SUCH_INDEX;
  cursor->tm.KeyGet(keyLength, key);
  return 0;
}

// ---- cursors ----

int DOZ::CruInit(mimcru_t* cursor, i16 position) {
  if (cursor == nullptr) return ERR_IDX_NO_MEMORY;
  // Positions from 0 to indexCount - 1 need a tree that is already open, as none is opened here.
  // With indexCount 4, position 2 uses the tree in slot 2, while -1 and 4 both take the general
  // set-up below.
  if (position != -1 && position >= 0 && position < indexCount) {
    if (position >= slotCount || slots[position].tree == nullptr) return ERR_IDX_NO_SUCH_INDEX;
    return slots[position].tree->CruInit(cursor, 0) < 0 ? ERR_IDX_NO_MEMORY : 0;
  }
  return cursor->tm.Init(255, 1) < 0 ? ERR_IDX_NO_MEMORY : 0;
}

// On success the caller owns the cursor and gives it back through CruDelete. On failure the
// caller's pointer is null, because it is cleared before anything is allocated.
int DOZ::CruCreate(mimcru_t** cursor, i16 position) {
  if (cursor == nullptr) return ERR_IDX_NO_MEMORY;
  *cursor = nullptr;
  mimcru_t* made = new (std::nothrow) mimcru_t();
  if (made == nullptr) return ERR_IDX_NO_MEMORY;
  const int rc = CruInit(made, position);
  if (rc < 0) {
    delete made;
    return rc;
  }
  *cursor = made;
  return 0;
}

int DOZ::CruCopy(mimcru_t* target, mimcru_t* source) {
  if (target == nullptr || source == nullptr) return ERR_IDX_NO_SUCH_INDEX;
  // With an unplaced source, a placed target is detached here and the copy ends on the next line
  // with both unplaced.
  if (target->indexPosition != source->indexPosition) LeaveOtherIndex(target, source->indexPosition);
  if (source->indexPosition < 0) return 0;
  int rc = 0;
  IM* tree = OpenTree(source->indexPosition, rc);
  if (tree == nullptr) return rc;
  tree->CruCopy(target, source);
  target->indexPosition = source->indexPosition;
  // The source's serial is copied rather than the slot's current one, so a copy of an outdated
  // cursor stays outdated instead of passing as valid.
  target->treeSerial = source->treeSerial;
  return 0;
}

// A missing cursor and cursors on different positions both give -1, with keysDiffer false. Two
// unplaced cursors count as equal and give 0 without opening a tree.
int DOZ::CruCompare(mimcru_t* a, mimcru_t* b, bool* keysDiffer) {
  if (keysDiffer != nullptr) *keysDiffer = false;
  if (a == nullptr || b == nullptr || a->indexPosition != b->indexPosition) return -1;
  if (a->indexPosition == -1) return 0;
  int rc = 0;
  IM* tree = OpenTree(a->indexPosition, rc);
  if (tree == nullptr) return rc;
  return tree->CruCompare(a, b, keysDiffer);
}

int DOZ::CruDeinit(mimcru_t* cursor) {
  if (cursor == nullptr) return 0;
  const i16 at = cursor->indexPosition;
  if (at >= 0 && at < slotCount && slots[at].tree != nullptr) slots[at].tree->CruDeinit(cursor);
  return 0;
}

// The caller's pointer is set to null after the release, so a second call with it does nothing and
// returns 0.
int DOZ::CruDelete(mimcru_t** cursor) {
  if (cursor == nullptr || *cursor == nullptr) return 0;
  (void)CruDeinit(*cursor);  // releasing a cursor cannot fail
  (*cursor)->indexPosition = -1;
  (*cursor)->stats = nullptr;
  delete *cursor;
  *cursor = nullptr;
  return 0;
}
