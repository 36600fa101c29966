// The merged view of a transaction: the index file without the entries the
// transaction deleted, plus the entries it inserted. Both sides are ordered
// by key and then datum; at equal (key, datum) the overlay entry comes
// first. A step moves the current side and places the other one just behind
// (or, backwards, just before) the entry the cursor stood on, then takes the
// smaller (or larger) of the two.
#include <cstring>

#include "inc/nxerror.h"
#include "inc/nxsynch.h"
#include "inc/nxtransres.h"
#include "inc/nxtxnmodel.h"
#include "indexservice/idxmgm.h"
#include "indexservice/im.h"
#include "indexservice/index_codes.h"
#include "indexservice/pseudo_index.h"
#include "indexservice/tm.h"
#include "indexservice/transaction_doz.h"
#include "indexservice/xobjmgr.h"

namespace {

// A file result that leaves the cursor on an entry: 0 or a warning that is
// not an end of the index or of a key's data.
bool OnEntry(int rc) {
  // The end codes are positive like warnings, so they are excluded by value: 1002 (status
  // incomplete) leaves the cursor on an entry, 1502 (behind the last) does not, and a negative
  // result such as -1501 fails both halves of the test.
  return rc == 0 || (rc > 0 && rc != IDX_CURSOR_BEFORE_FIRST && rc != IDX_CURSOR_BEHIND_LAST &&
                     rc != IDX_CURSOR_OFF_DATA_BEFORE && rc != IDX_CURSOR_OFF_DATA_BEHIND);
}

// The most steps one call of the index file's cursor takes.
constexpr int kMostSteps = 32767;

int EndCode(int direction) { return direction > 0 ? IDX_CURSOR_BEHIND_LAST : IDX_CURSOR_BEFORE_FIRST; }

// The section of the overlays, when there are any.
NxCritSect* SectionOf(PseudoIndex* pseudo) { return pseudo != nullptr ? pseudo->Section() : nullptr; }

// The cursor stands on an entry of the index file, not on an overlay's:
// with no overlay of the index, a step is the file's own.
bool OnFileEntry(const transaction_cru_t* cursor) {
  // A cursor on the entry behind a missed search is excluded although its file side is placed. Its
  // next step forwards must deliver that very entry, while the file's own step would pass it.
  return (cursor->flags & (kCruOnOverlay | kCruOnNextLarger)) == 0 && cursor->fileStatus == kFileOnEntry;
}

}  // namespace

// Decides which view an operation reads. Callers treat a result below kTransIndexesNone as a
// failure and any other result with a null pseudo as the index file alone, so both pointers must
// be null whenever no overlay is used. Without a resource, or at level 0 and below, no overlay is
// looked up at all.
int TransactionDOZ::FindOverlay(NxTransactionContext* ctx, i16 index, int create, Overlay& overlay) {
  overlay.ctx = ctx;
  overlay.index = index;
  NxTransactionResource* resource = ResourceOf(ctx);
  if (resource == nullptr) return kTransIndexesUseFile;
  if (resource->GetLevel() <= 0) {
    // A commit's write pass reads what it wrote: its kept inserts go first.
    const int settled = SettleCommitWrites(ctx);
    return settled < 0 ? settled : kTransIndexesUseFile;
  }
  const int rc = GetTransIndexes(resource, index, &overlay.pseudo, &overlay.deleted, create);
  if (rc != kTransIndexesFound) {
    overlay.pseudo = nullptr;
    overlay.deleted = nullptr;
    return rc;
  }
  overlay.flags = overlay.pseudo->Flags();
  return rc;
}

// ---- the filtered index file ----

int TransactionDOZ::CompareKeysOf(Overlay& overlay, u8 length1, const void* key1, u8 length2, const void* key2,
                                  u16 prefix, u16 acceptPrefix) {
  if (overlay.pseudo != nullptr) {
    return overlay.pseudo->Order().CompareKeys(length1, key1, length2, key2, prefix, acceptPrefix);
  }
  // The file section is needed only on this path. An overlay carries its own order and answers
  // above without touching the index file.
  NxCritSectGuard file(fileSection_);
  const int c = doz_->CompareKeys(overlay.index, length1, key1, length2, key2, prefix);
  if (c < 0 && acceptPrefix != 0 && prefix == 0 &&
      doz_->CompareKeys(overlay.index, length1, key1, length2, key2, 1) < 0) {
    return 0;
  }
  return c;
}

// Tells whether the transaction deleted the file entry recorded in the cursor. It works from the
// recorded key and datum, so these must be filled before the call. It takes the file section
// itself in the equal data case, which is why its callers leave theirs first.
bool TransactionDOZ::FileEntryHidden(Overlay& overlay, transaction_cru_t* cursor) {
  if (overlay.deleted == nullptr) return false;
  const u32 deletes =
      overlay.deleted->Count(cursor->fileKeyLength, cursor->fileKey, cursor->fileDataLength, cursor->fileDatum);
  if (deletes == 0) return false;
  // Without equal data a (key, datum) pair stands for one entry, so a single delete settles the
  // answer and no walk is needed.
  if ((overlay.flags & IDX_FLAG_EQUAL_DATA) == 0) return true;
  // Equal data under one key: the deletes hide the first entries of the
  // run, one each. The entry's rank in its run decides.
  NxCritSectGuard file(fileSection_);
  mimcru_t* probe = nullptr;
  // The walk back uses a copy of the file cursor, so the position of the real one is kept. If the
  // copy cannot be made, the entry counts as hidden.
  if (doz_->CruCreate(&probe, overlay.index) < 0) return true;
  u32 rank = 0;
  if (doz_->CruCopy(probe, cursor->fileCursor) == 0) {
    // Counts the equal entries in front, but never more than there are deletes. With three equal
    // entries and two deletes, the first gets rank 0 and the second rank 1, both below 2 and
    // hidden. The third reaches rank 2, which ends the loop, and it stays visible.
    while (rank < deletes) {
      i16 one = -1;
      u8 keyLength = static_cast<u8>(kIdxFieldBytes), dataLength = static_cast<u8>(kIdxFieldBytes);
      u8 key[kIdxFieldBytes], datum[kIdxFieldBytes];
      if (!OnEntry(doz_->Step(overlay.ctx, probe, IM_STEP_DATA, &one, &keyLength, key, &dataLength, datum))) break;
      if (overlay.pseudo->Order().CompareKeys(keyLength, key, cursor->fileKeyLength, cursor->fileKey, 0) != 0 ||
          SortMembdsc::CompareDat(dataLength, datum, cursor->fileDataLength, cursor->fileDatum) != 0) {
        break;
      }
      ++rank;
    }
  }
  (void)doz_->CruDelete(&probe);  // releasing cannot fail
  return rank < deletes;
}

// Checks the entry without moving: a step of none reads into local buffers, so the key and datum
// recorded in the cursor survive even when the entry is gone. An entry still in the file but
// deleted by the transaction is reported as not found too.
int TransactionDOZ::FileStillOn(Overlay& overlay, transaction_cru_t* cursor, u8 mode) {
  {
    NxCritSectGuard file(fileSection_);
    i16 none = 0;
    u8 keyLength = static_cast<u8>(kIdxFieldBytes), dataLength = static_cast<u8>(kIdxFieldBytes);
    u8 key[kIdxFieldBytes], datum[kIdxFieldBytes];
    const int rc = doz_->Step(overlay.ctx, cursor->fileCursor, mode, &none, &keyLength, key, &dataLength, datum);
    if (!OnEntry(rc)) return rc;
  }
  return FileEntryHidden(overlay, cursor) ? ERR_IDX_NOT_FOUND : 0;
}

// Moves the file side by one raw entry, hidden or not, and records it in the cursor. It does not
// touch fileStatus: the callers first skip hidden entries and then set the status once, from the
// final result.
int TransactionDOZ::FileMove(Overlay& overlay, transaction_cru_t* cursor, int direction) {
  NxCritSectGuard file(fileSection_);
  i16 one = static_cast<i16>(direction > 0 ? 1 : -1);
  u8 keyLength = static_cast<u8>(kIdxFieldBytes), dataLength = static_cast<u8>(kIdxFieldBytes);
  const int rc = doz_->Step(overlay.ctx, cursor->fileCursor, IM_STEP_DATA, &one, &keyLength, cursor->fileKey,
                            &dataLength, cursor->fileDatum);
  if (!OnEntry(rc)) return rc;
  // The lengths are taken over only when an entry was reached, and warnings end here as 0. The
  // callers therefore see 0, an end code or a failure.
  cursor->fileKeyLength = keyLength;
  cursor->fileDataLength = dataLength;
  return 0;
}

// Goes on in the direction of travel until an entry is visible or the file side runs off its end.
// A result other than 0 passes through unchanged, so callers can hand in the outcome of the move
// before without testing it.
int TransactionDOZ::SkipHidden(Overlay& overlay, transaction_cru_t* cursor, int rc, int direction) {
  while (rc == 0 && FileEntryHidden(overlay, cursor)) rc = FileMove(overlay, cursor, direction);
  return rc;
}

// Places the file side on its first (direction 1) or last (direction -1) visible entry. If the
// transaction deleted every entry, the skipping runs through to the far end, and that end code is
// both recorded and returned.
int TransactionDOZ::FileEnd(Overlay& overlay, transaction_cru_t* cursor, int direction) {
  int rc = 0;
  {
    NxCritSectGuard file(fileSection_);
    u8 keyLength = static_cast<u8>(kIdxFieldBytes), dataLength = static_cast<u8>(kIdxFieldBytes);
    auto end = direction > 0 ? &DOZ::First : &DOZ::Last;
    rc = (doz_.get()->*end)(overlay.ctx, overlay.index, cursor->fileCursor, &keyLength, cursor->fileKey, &dataLength,
                            cursor->fileDatum);
    if (OnEntry(rc)) {
      rc = 0;
      cursor->fileKeyLength = keyLength;
      cursor->fileDataLength = dataLength;
    }
  }
  rc = SkipHidden(overlay, cursor, rc, direction);
  cursor->SetDozStatus(rc, direction);
  return rc;
}

// One visible step of the file side. From beyond an end, a step back towards the data enters at
// that end's entry, and a step further away stays put and repeats the end code. End codes are
// positive, so merging callers stop only on negative results and leave the rest to Choose.
int TransactionDOZ::FileStep(Overlay& overlay, transaction_cru_t* cursor, int direction) {
  if (cursor->fileStatus == kFileBeforeFirst) {
    if (direction > 0) return FileEnd(overlay, cursor, 1);
    return IDX_CURSOR_BEFORE_FIRST;
  }
  if (cursor->fileStatus == kFileAfterLast) {
    if (direction < 0) return FileEnd(overlay, cursor, -1);
    return IDX_CURSOR_BEHIND_LAST;
  }
  int rc = FileMove(overlay, cursor, direction);
  rc = SkipHidden(overlay, cursor, rc, direction);
  cursor->SetDozStatus(rc, direction);
  return rc;
}

// Places the file side for a search by key (mode 0) or by key and datum (any other mode). 0 means
// the entry itself was found. In mode 0 a miss still leaves the side on the next visible entry
// behind the key, when there is one, so that Choose can weigh it against the overlay.
int TransactionDOZ::FileSearch(Overlay& overlay, transaction_cru_t* cursor, u8 keyLength, const void* key,
                               u8 dataLength, const void* datum, int mode, u16 prefix, u16 acceptPrefix) {
  int rc = 0;
  {
    NxCritSectGuard file(fileSection_);
    u8 length = static_cast<u8>(kIdxFieldBytes);
    int fileMode = 0;
    int treeRc = 0;
    IM* tree = doz_->_GetIM(overlay.index, treeRc);
    // An index without duplicates finds its one datum by the key, which is
    // then compared here.
    const bool byDatum = mode != 0 && tree != nullptr && tree->HasDuplicates();
    if (byDatum) {
      // The first of equal data, so that the deletes hide the run's first
      // entries as everywhere else.
      fileMode = IM_SEARCH_DATUM | ((overlay.flags & IDX_FLAG_EQUAL_DATA) != 0 ? IDM_SEARCH_FIRST << 2 : 0);
      // The same buffer carries the wanted datum into the search and otherwise receives the one
      // found, so it is loaded only when the search goes by datum. The length is set to match.
      length = dataLength;
      std::memcpy(cursor->fileDatum, datum, dataLength);
    }
    rc = doz_->_SearchData(overlay.ctx, overlay.index, cursor->fileCursor, keyLength, key, &length,
                           cursor->fileDatum, fileMode, prefix, acceptPrefix);
    if (rc == 0) {
      u8 found = 0;
      (void)doz_->GetKey(cursor->fileCursor, found, cursor->fileKey);  // a placed cursor has its key
      cursor->fileKeyLength = found;
      cursor->fileDataLength = byDatum ? dataLength : length;
    } else if (rc == ERR_IDX_NOT_FOUND && mode == 0) {
      // The cursor is on the entry behind the missing key: read it.
      i16 one = 1;
      u8 k = static_cast<u8>(kIdxFieldBytes), d = static_cast<u8>(kIdxFieldBytes);
      rc = doz_->Step(overlay.ctx, cursor->fileCursor, IM_STEP_DATA, &one, &k, cursor->fileKey, &d,
                      cursor->fileDatum);
      if (OnEntry(rc)) {
        rc = 0;
        cursor->fileKeyLength = k;
        cursor->fileDataLength = d;
      }
    } else if (rc == ERR_IDX_NOT_FOUND || OnEntry(rc) || rc > 0) {
      cursor->SetDozStatus(IDX_CURSOR_BEHIND_LAST, 1);
      return ERR_IDX_NOT_FOUND;
    } else {
      cursor->SetDozStatus(rc, 1);
      return rc;
    }
  }
  // The entry found may be one the transaction deleted. The side then moves on to the next visible
  // entry, which can have another datum or another key.
  rc = SkipHidden(overlay, cursor, rc, 1);
  cursor->SetDozStatus(rc, 1);
  if (rc != 0) return rc < 0 ? rc : ERR_IDX_NOT_FOUND;
  // This is why the key is compared again. With 10 and 20 in the file and 10 deleted, a search for
  // 10 lands on 10, skips to 20 and answers not found here, with the file side left on 20 as the
  // next larger entry.
  if (CompareKeysOf(overlay, cursor->fileKeyLength, cursor->fileKey, keyLength, key, prefix, acceptPrefix) != 0) {
    return ERR_IDX_NOT_FOUND;
  }
  if (mode != 0 &&
      SortMembdsc::CompareDat(cursor->fileDataLength, cursor->fileDatum, dataLength, datum) != 0) {
    return ERR_IDX_NOT_FOUND;
  }
  return 0;
}

// ---- the two sides together ----

int TransactionDOZ::AlignFile(Overlay& overlay, transaction_cru_t* cursor, int direction) {
  // Brings the file side to the nearest visible entry beyond the overlay entry the cursor stands
  // on, seen in the direction of travel. With the overlay on 15 and file entries 10 and 20,
  // forwards it ends on 20 and backwards on 10. It needs an overlay, and one that has not been
  // stepped yet, since that entry is what it compares with.
  for (;;) {
    int rc = 0;
    if (cursor->fileStatus == kFileOnEntry) {
      const int c = overlay.pseudo->CompareCru(cursor, cursor->fileKeyLength, cursor->fileKey,
                                               cursor->fileDataLength, cursor->fileDatum);
      if (direction > 0 ? c < 0 : c > 0) return 0;
      rc = FileStep(overlay, cursor, direction);
    } else if (cursor->fileStatus == kFileBeforeFirst) {
      // Being off the end that lies in the direction of travel is a valid result: the file has
      // nothing beyond the overlay entry. From the opposite end the side enters the file and the
      // loop compares again.
      if (direction < 0) return 0;
      rc = FileEnd(overlay, cursor, 1);
    } else {
      if (direction > 0) return 0;
      rc = FileEnd(overlay, cursor, -1);
    }
    if (rc < 0) return rc;
  }
}

bool TransactionDOZ::HasCurrent(const Overlay& overlay, const transaction_cru_t* cursor) const {
  // The flag can outlive the overlay it refers to. Without the overlay such a cursor has no
  // current entry, and the file side is not used in its place.
  if ((cursor->flags & kCruOnOverlay) != 0) return overlay.pseudo != nullptr;
  return cursor->fileStatus == kFileOnEntry;
}

bool TransactionDOZ::CurrentKeyIs(Overlay& overlay, const transaction_cru_t* cursor, u8 keyLength,
                                  const u8* key) {
  const bool onOverlay = (cursor->flags & kCruOnOverlay) != 0;
  // Both prefix arguments are 0 so that a key which is only the beginning of the other counts as a
  // different key. The loops over the data of one key rely on this to stop.
  return CompareKeysOf(overlay, onOverlay ? cursor->keyLength : cursor->fileKeyLength,
                       onOverlay ? cursor->keyCopy : cursor->fileKey, keyLength, key, 0, 0) == 0;
}

// Makes one of the two placed sides the current entry. Forwards the smaller wins and backwards the
// larger: with the overlay on 15 and the file on 20, forwards gives 15 and backwards gives 20. The
// flags are written anew in every branch, so whatever must outlast the call has to be set after
// it.
int TransactionDOZ::Choose(Overlay& overlay, transaction_cru_t* cursor, int direction) {
  const bool overlayOn = overlay.pseudo != nullptr && (cursor->overlayStatus == kOverlayOnEntry ||
                                                       cursor->overlayStatus == kOverlayOnNextLarger);
  const bool fileOn = cursor->fileStatus == kFileOnEntry;
  if (!overlayOn && !fileOn) {
    cursor->flags = 0;
    // With both sides exhausted, the end code the file side recorded is preferred. The direction
    // supplies one only when nothing positive was recorded.
    return cursor->fileResult > 0 ? cursor->fileResult : EndCode(direction);
  }
  if (!fileOn) {
    cursor->flags = kCruOnOverlay;
    return 0;
  }
  if (!overlayOn) {
    cursor->flags = 0;
    return 0;
  }
  const int c = overlay.pseudo->CompareCru(cursor, cursor->fileKeyLength, cursor->fileKey, cursor->fileDataLength,
                                           cursor->fileDatum);
  const bool overlayCurrent = direction > 0 ? c < 0 : c > 0;
  // The losing side stays on its entry, which kCruOtherPlaced records. kCruOverlayAfter keeps
  // which side was larger, independent of the direction.
  cursor->flags = static_cast<u16>((overlayCurrent ? kCruOnOverlay : 0) | kCruOtherPlaced |
                                   (c > 0 ? kCruOverlayAfter : 0));
  return 0;
}

// Copies the current entry out of the cursor. Null outputs are skipped. The lengths are only
// written, not read as capacities, so the caller's buffers must have room for the whole key and
// datum.
int TransactionDOZ::Deliver(transaction_cru_t* cursor, u8* keyLength, void* key, u8* dataLength, void* datum) {
  const bool onOverlay = (cursor->flags & kCruOnOverlay) != 0;
  const u8 kl = onOverlay ? cursor->keyLength : cursor->fileKeyLength;
  const u8 dl = onOverlay ? cursor->dataLength : cursor->fileDataLength;
  if (keyLength != nullptr) *keyLength = kl;
  if (key != nullptr && kl != 0) std::memcpy(key, onOverlay ? cursor->keyCopy : cursor->fileKey, kl);
  if (dataLength != nullptr) *dataLength = dl;
  if (datum != nullptr && dl != 0) std::memcpy(datum, onOverlay ? cursor->datumCopy : cursor->fileDatum, dl);
  return 0;
}

// The merged single step on which the key and data walks are built. It returns 0 on a new current
// entry, a positive end code when both sides are exhausted, or a failure. One side running off its
// end does not end the walk, because the other may still have entries.
int TransactionDOZ::StepOnce(Overlay& overlay, transaction_cru_t* cursor, int direction) {
  if ((cursor->flags & kCruOnNextLarger) != 0) {
    // The entry behind a missed search is the next one forwards.
    cursor->flags = static_cast<u16>(cursor->flags & ~kCruOnNextLarger);
    if (cursor->overlayStatus == kOverlayOnNextLarger) cursor->overlayStatus = kOverlayOnEntry;
    // After a search for 15 that stopped on 20, a step forwards delivers 20 without moving. A step
    // backwards falls through, treats 20 as the current entry and goes to the one before it.
    if (direction > 0) return Choose(overlay, cursor, direction);
  }
  if (cursor->overlayStatus == kOverlayOnNextLarger) cursor->overlayStatus = kOverlayOnEntry;
  const bool onOverlay = (cursor->flags & kCruOnOverlay) != 0 && overlay.pseudo != nullptr;
  const bool onFile = (cursor->flags & kCruOnOverlay) == 0 && cursor->fileStatus == kFileOnEntry;
  int rc = 0;
  if (onOverlay) {
    // The file must be aligned before the overlay steps, because the overlay's present entry is
    // the point of comparison. After the step that point would be lost, and file entries between
    // the old and the new overlay entry could be passed over.
    rc = AlignFile(overlay, cursor, direction);
    if (rc < 0) return rc;
    (void)overlay.pseudo->Step(cursor, direction);  // running off an end is a state, not a failure
  } else if (onFile) {
    // The overlay is placed relative to the file's current entry first, since FileStep overwrites
    // the recorded key and datum that Seek is given.
    if (overlay.pseudo != nullptr) {
      (void)overlay.pseudo->Seek(cursor, cursor->fileKeyLength, cursor->fileKey, cursor->fileDataLength,
                                 cursor->fileDatum, direction);  // likewise
    }
    rc = FileStep(overlay, cursor, direction);
    if (rc < 0) return rc;
  } else {
    // Off both sides: each starts again from its end.
    if (overlay.pseudo != nullptr) (void)overlay.pseudo->Step(cursor, direction);  // likewise
    rc = FileStep(overlay, cursor, direction);
    if (rc < 0) return rc;
  }
  return Choose(overlay, cursor, direction);
}

// Moves to the first datum of the current key by going one entry too far and then one forwards
// again. Running off the front counts as going too far as well. The key is copied first because
// each step overwrites the cursor's own copies.
int TransactionDOZ::BackToKeyStart(Overlay& overlay, transaction_cru_t* cursor) {
  u8 key[kIdxFieldBytes];
  const bool onOverlay = (cursor->flags & kCruOnOverlay) != 0;
  const u8 keyLength = onOverlay ? cursor->keyLength : cursor->fileKeyLength;
  std::memcpy(key, onOverlay ? cursor->keyCopy : cursor->fileKey, keyLength);
  for (;;) {
    const int rc = StepOnce(overlay, cursor, -1);
    if (rc != 0) return StepOnce(overlay, cursor, 1);
    if (!CurrentKeyIs(overlay, cursor, keyLength, key)) return StepOnce(overlay, cursor, 1);
  }
}

int TransactionDOZ::StepKeys(Overlay& overlay, transaction_cru_t* cursor, int direction) {
  // With no current entry, or on the entry behind a missed search, there is no key to leave, so a
  // single step already reaches the wanted key. Backwards that is the key's last datum, and the
  // walk to its first follows.
  if (!HasCurrent(overlay, cursor) || (cursor->flags & kCruOnNextLarger) != 0) {
    const int rc = StepOnce(overlay, cursor, direction);
    if (rc != 0 || direction > 0) return rc;
    return BackToKeyStart(overlay, cursor);
  }
  u8 key[kIdxFieldBytes];
  const bool onOverlay = (cursor->flags & kCruOnOverlay) != 0;
  const u8 keyLength = onOverlay ? cursor->keyLength : cursor->fileKeyLength;
  std::memcpy(key, onOverlay ? cursor->keyCopy : cursor->fileKey, keyLength);
  // Passes the remaining data of the key one entry at a time. With (A,1), (A,2), (B,1) and the
  // cursor on B, a step backwards stops on (A,2), and BackToKeyStart then moves it to (A,1).
  for (;;) {
    const int rc = StepOnce(overlay, cursor, direction);
    if (rc != 0) return rc;
    if (!CurrentKeyIs(overlay, cursor, keyLength, key)) break;
  }
  return direction > 0 ? 0 : BackToKeyStart(overlay, cursor);
}

// Steps to a neighbouring datum of the same key. When the step leaves the key or the index, it is
// undone, so the cursor still has a current entry and the caller gets the code for running off the
// data of a key rather than that of the index.
int TransactionDOZ::StepInKey(Overlay& overlay, transaction_cru_t* cursor, int direction) {
  const int offData = direction > 0 ? IDX_CURSOR_OFF_DATA_BEHIND : IDX_CURSOR_OFF_DATA_BEFORE;
  if (!HasCurrent(overlay, cursor)) return offData;
  u8 key[kIdxFieldBytes];
  const bool onOverlay = (cursor->flags & kCruOnOverlay) != 0;
  const u8 keyLength = onOverlay ? cursor->keyLength : cursor->fileKeyLength;
  std::memcpy(key, onOverlay ? cursor->keyCopy : cursor->fileKey, keyLength);
  const int rc = StepOnce(overlay, cursor, direction);
  if (rc < 0) return rc;
  if (rc == 0 && CurrentKeyIs(overlay, cursor, keyLength, key)) return 0;
  // Back onto the key's last (or first) datum.
  const int back = StepOnce(overlay, cursor, -direction);
  return back < 0 ? back : offData;
}

// ---- the merged operations ----

int TransactionDOZ::First(NxTransactionContext* ctx, i16 index, transaction_cru_t* cursor, u8* keyLength, void* key,
                          u8* dataLength, void* datum) {
  if (cursor == nullptr || doz_ == nullptr) return ERR_IDX_NO_SUCH_INDEX;
  Overlay overlay;
  const int found = FindOverlay(ctx, index, kTransIndexesFind, overlay);
  if (found < kTransIndexesNone) return found;
  // The overlays' section is taken before the file section, which the helpers enter one call at a
  // time while this one is held. New code that needs both must keep this order, or two threads
  // could block each other.
  NxCritSectGuard contents(SectionOf(overlay.pseudo));
  cursor->Invalidate();
  cursor->indexPosition = index;
  if (overlay.pseudo != nullptr) (void)overlay.pseudo->First(cursor);  // an empty side is a state
  const int rc = FileEnd(overlay, cursor, 1);
  // Only failures end the call here. A positive result means the file has no visible entry, and
  // the overlay may still supply the first one.
  if (rc < 0) return rc;
  const int chosen = Choose(overlay, cursor, 1);
  if (chosen != 0) return chosen;
  return Deliver(cursor, keyLength, key, dataLength, datum);
}

int TransactionDOZ::Last(NxTransactionContext* ctx, i16 index, transaction_cru_t* cursor, u8* keyLength, void* key,
                         u8* dataLength, void* datum) {
  if (cursor == nullptr || doz_ == nullptr) return ERR_IDX_NO_SUCH_INDEX;
  Overlay overlay;
  const int found = FindOverlay(ctx, index, kTransIndexesFind, overlay);
  if (found < kTransIndexesNone) return found;
  NxCritSectGuard contents(SectionOf(overlay.pseudo));
  cursor->Invalidate();
  cursor->indexPosition = index;
  if (overlay.pseudo != nullptr) (void)overlay.pseudo->Last(cursor);  // likewise
  // The mirror of First: the file side enters from the back, and Choose with -1 takes the larger
  // of the two last entries.
  const int rc = FileEnd(overlay, cursor, -1);
  if (rc < 0) return rc;
  const int chosen = Choose(overlay, cursor, -1);
  if (chosen != 0) return chosen;
  return Deliver(cursor, keyLength, key, dataLength, datum);
}

// Steps by count, whose sign is the direction, and sets count to the signed number of steps made.
// A count of 0 reads the current entry again. If three entries remain in front and count is -5,
// the merged walk makes three steps, sets count to -3 and returns IDX_CURSOR_BEFORE_FIRST without
// filling the outputs.
int TransactionDOZ::Step(NxTransactionContext* ctx, transaction_cru_t* cursor, u8 mode, i16& count, u8* keyLength,
                         void* key, u8* dataLength, void* datum) {
  if (cursor == nullptr || doz_ == nullptr) {
    count = 0;
    return ERR_IDX_NO_SUCH_INDEX;
  }
  Overlay overlay;
  const int found = FindOverlay(ctx, cursor->indexPosition, kTransIndexesFindEmpty, overlay);
  if (found < kTransIndexesNone) {
    count = 0;
    return found;
  }
  const int direction = count < 0 ? -1 : 1;
  if (overlay.pseudo == nullptr && OnFileEntry(cursor)) {
    // The index file alone: its own step, whatever the mode.
    NxCritSectGuard file(fileSection_);
    u8 k = static_cast<u8>(kIdxFieldBytes), d = static_cast<u8>(kIdxFieldBytes);
    const bool none = count == 0;
    const int rc = doz_->Step(ctx, cursor->fileCursor, mode, &count, &k, cursor->fileKey, &d, cursor->fileDatum);
    if (!OnEntry(rc)) {
      // A step of none from an entry that is gone leaves the file's cursor
      // where the entry was: a step on goes from there.
      const bool gone = none && rc == ERR_IDX_NOT_FOUND;
      // Running off the data of a key does not take the cursor off the index, so the recorded
      // status stays on an entry. Any other end or failure is recorded, and a later step starts
      // from there.
      if (rc != IDX_CURSOR_OFF_DATA_BEFORE && rc != IDX_CURSOR_OFF_DATA_BEHIND && !gone) {
        cursor->SetDozStatus(rc, direction);
      }
      return rc;
    }
    cursor->SetFileEntry(cursor->fileKey, k, cursor->fileDatum, d);
    cursor->SetDozStatus(0, direction);
    (void)Deliver(cursor, keyLength, key, dataLength, datum);
    // Here a warning from the file reaches the caller, whereas the merged walk below answers a
    // completed step with 0.
    return rc;
  }
  NxCritSectGuard contents(SectionOf(overlay.pseudo));
  if (count == 0) {
    // The searched key itself was not there, so reading in place has nothing to return, although a
    // step forwards would find an entry.
    if ((cursor->flags & kCruOnNextLarger) != 0) return ERR_IDX_NOT_FOUND;
    if (!HasCurrent(overlay, cursor)) return cursor->fileResult > 0 ? cursor->fileResult : ERR_IDX_NOT_FOUND;
    if ((cursor->flags & kCruOnOverlay) != 0) {
      const int rc = overlay.pseudo->SetPos(cursor);
      if (rc < 0) return rc;
    } else {
      // The file's entry may be gone from the file, or deleted by the
      // transaction since the cursor stood on it: the cursor stays where
      // it was, and a step on goes from there.
      const int rc = FileStillOn(overlay, cursor, mode);
      if (rc != 0) return rc;
    }
    return Deliver(cursor, keyLength, key, dataLength, datum);
  }
  // The negation is done in int, so a count of -32768 becomes 32768 without overflow. The signed
  // result written back below fits its type again.
  const int wanted = count < 0 ? -count : count;
  int done = 0;
  int rc = 0;
  while (done < wanted) {
    if (mode == IM_STEP_KEYS) {
      rc = StepKeys(overlay, cursor, direction);
    } else if (mode == IM_STEP_KEY_DATA) {
      rc = StepInKey(overlay, cursor, direction);
    } else {
      rc = StepOnce(overlay, cursor, direction);
    }
    if (rc != 0) break;
    ++done;
  }
  // The count is stored before the result is tested, so a caller also learns how far a walk came
  // that ended early.
  count = static_cast<i16>(direction * done);
  if (rc != 0) return rc;
  return Deliver(cursor, keyLength, key, dataLength, datum);
}

int TransactionDOZ::StepInKept(NxTransactionContext* ctx, transaction_cru_t* cursor, u8 mode, int direction,
                               bool inRange, const transaction_cru_t* towards, u8* keyLength, void* key,
                               u8* dataLength, void* datum) {
  // Result 1 means the step was not made here and the caller has to use Step. It is no error code.
  // The path is open only to a cursor on a file entry with no overlay of the index.
  if (cursor == nullptr || doz_ == nullptr || !OnFileEntry(cursor)) return 1;
  Overlay overlay;
  const int found = FindOverlay(ctx, cursor->indexPosition, kTransIndexesFindEmpty, overlay);
  // An overlay, even an emptied one, is the merged walk's; a failure is
  // the ordinary step's to report.
  if (found < kTransIndexesNone || overlay.pseudo != nullptr) return 1;
  {
    NxCritSectGuard file(fileSection_);
    const i16 one = static_cast<i16>(direction < 0 ? -1 : 1);
    // The key length starts from the recorded one because a step among the data of one key changes
    // only the datum. The length then has to carry over into SetFileEntry.
    u8 k = cursor->fileKeyLength, d = 0;
    KeptStepBound bound;
    bound.inRange = inRange;
    bound.towards = towards != nullptr ? towards->fileCursor : nullptr;
    if (doz_->StepInKept(ctx, cursor->fileCursor, mode, one, bound, k, cursor->fileKey, d, cursor->fileDatum) != 0) {
      return 1;
    }
    cursor->SetFileEntry(cursor->fileKey, k, cursor->fileDatum, d);
  }
  cursor->SetDozStatus(0, direction);
  return Deliver(cursor, keyLength, key, dataLength, datum);
}

u32 TransactionDOZ::KeptRun(NxTransactionContext* ctx, transaction_cru_t* cursor, u8 mode, int direction, u8* run,
                            u32 stride, u32 room) {
  if (cursor == nullptr || doz_ == nullptr || !OnFileEntry(cursor)) return 0;
  NxTransactionResource* resource = ResourceOf(ctx);
  // Taken before the reads it stamps: a change meanwhile is seen next time.
  const u64 epoch = IdxChangeEpoch();
  // A count made earlier is reused only when the caller wants the number alone. A caller that
  // passes run wants it filled, so the file cursor must be asked again.
  if (run == nullptr && RunStands(cursor, direction, resource, epoch)) return cursor->run.ahead;
  // The old stamp is dropped before anything can return, so an early exit cannot leave a count
  // behind that no longer fits the cursor.
  cursor->run.valid = false;
  Overlay overlay;
  const int found = FindOverlay(ctx, cursor->indexPosition, kTransIndexesFindEmpty, overlay);
  if (found < kTransIndexesNone || overlay.pseudo != nullptr) return 0;
  u32 ahead = 0;
  {
    NxCritSectGuard file(fileSection_);
    ahead = doz_->KeptRun(ctx, cursor->fileCursor, mode, static_cast<i16>(direction < 0 ? -1 : 1),
                          cursor->fileKeyLength, cursor->fileKey, run, stride, room);
  }
  // While a commit's write pass keeps inserts (level 0), each look settles
  // them first: its runs are counted afresh each time.
  if (ahead == 0 || resource == nullptr || (resource->GetLevel() <= 0 && AnyKeepsCommitWrites())) return ahead;
  transaction_cru_t::RunStamp& s = cursor->run;
  const mimcru_t* f = cursor->fileCursor;
  // The stamp records everything the count depends on: the transaction's way of reading, the
  // cursor's flags, and its position and kept data in the file. RunStands compares these fields
  // one by one, so a new dependency has to be added in both places. A count of 0 or one without a
  // resource gets no stamp.
  s.valid = true;
  s.direction = direction;
  s.ahead = ahead;
  s.epoch = epoch;
  s.resource = resource;
  s.serial = resource->GetTransactionSerial();
  s.level = resource->GetLevel();
  s.shadow = resource->IsShadow();
  s.modelFlags = resource->GetModelFlags();
  s.flags = cursor->flags;
  s.dupNode = f->dup.node;
  s.dupPosition = f->dup.position;
  s.keptNode = f->keptData.node;
  s.keptFirst = f->keptData.first;
  s.keptCount = f->keptData.count;
  s.leaf = f->tm.node;
  s.leafPosition = f->tm.position;
  s.keysNode = f->keptKeys.node;
  s.keysFirst = f->keptKeys.first;
  s.keysStep = f->keptKeys.step;
  s.keysCount = f->keptKeys.count;
  return ahead;
}

bool TransactionDOZ::RunStands(const transaction_cru_t* cursor, int direction,
                               const NxTransactionResource* resource, u64 epoch) const {
  // The serial is compared beside the resource pointer, so the same resource object under another
  // serial does not pass for the transaction that was counted.
  const transaction_cru_t::RunStamp& s = cursor->run;
  // No index changed and no overlay was opened since the count, the
  // transaction reads in the same form (what FindOverlay decides by), and
  // the cursor stands where it stood with the same kept data.
  if (!s.valid || s.direction != direction || resource == nullptr || s.resource != resource || s.epoch != epoch) {
    return false;
  }
  if ((resource->GetLevel() <= 0 && AnyKeepsCommitWrites()) || resource->GetLevel() != s.level || resource->IsShadow() != s.shadow ||
      resource->GetModelFlags() != s.modelFlags || resource->GetTransactionSerial() != s.serial) {
    return false;
  }
  const mimcru_t* f = cursor->fileCursor;
  return cursor->flags == s.flags && f->dup.node == s.dupNode && f->dup.position == s.dupPosition &&
         f->keptData.node == s.keptNode && f->keptData.first == s.keptFirst && f->keptData.count == s.keptCount &&
         f->tm.node == s.leaf && f->tm.position == s.leafPosition && f->keptKeys.node == s.keysNode &&
         f->keptKeys.first == s.keysFirst && f->keptKeys.step == s.keysStep && f->keptKeys.count == s.keysCount;
}

// Asks for a run without counting one: it answers the stamped number while the stamp holds and 0
// otherwise. A 0 therefore does not prove that no steps can be served; KeptRun may still find
// some.
u32 TransactionDOZ::StandingRun(NxTransactionContext* ctx, const transaction_cru_t* cursor, int direction) const {
  if (cursor == nullptr || doz_ == nullptr || !OnFileEntry(cursor)) return 0;
  const u64 epoch = IdxChangeEpoch();
  return RunStands(cursor, direction, ResourceOf(ctx), epoch) ? cursor->run.ahead : 0;
}

// Hands out the change counter with the value it had at the count, so a caller can detect a change
// with one load. Equal values cover changes to the indexes only. The transaction's state and the
// cursor's position are not compared here.
const std::atomic<u64>* TransactionDOZ::RunGuard(const transaction_cru_t* cursor, u64& value) const {
  value = 0;
  if (cursor == nullptr || doz_ == nullptr || !OnFileEntry(cursor) || !cursor->run.valid) return nullptr;
  value = cursor->run.epoch;
  return &gIdxChangeEpoch;
}

bool TransactionDOZ::StepAlongRun(transaction_cru_t* cursor, int steps) {
  // The limits keep the cast to i16 below exact in both directions. The overlay is not looked up
  // again, so the caller must know from a run that still stands that the file alone is being read.
  if (cursor == nullptr || doz_ == nullptr || !OnFileEntry(cursor) || steps < -kMostSteps || steps > kMostSteps) {
    return false;
  }
  // The move changes the position the stamp describes. The stamp is dropped even if the steps then
  // turn out not to be possible.
  cursor->run.valid = false;
  NxCritSectGuard file(fileSection_);
  // Among the data of one key only the datum changes; along a leaf's
  // entries the key too. The entry reached is recorded as StepInKept
  // records it.
  u8 k = cursor->fileKeyLength, d = cursor->fileDataLength;
  if (!doz_->StepAlongKept(cursor->fileCursor, static_cast<i16>(steps), k, cursor->fileKey, d, cursor->fileDatum)) {
    return false;
  }
  cursor->SetFileEntry(cursor->fileKey, k, cursor->fileDatum, d);
  return true;
}

// Mode 0 searches by key, other modes by key and datum, and mode 2 also deletes the entry found.
// Both sides are searched and Choose picks the current one. A miss by key leaves the cursor in
// front of the next larger entry; a miss by datum leaves it without a position.
int TransactionDOZ::_SearchData(NxTransactionContext* ctx, i16 index, transaction_cru_t* cursor, u8 keyLength,
                                const void* key, u8* dataLength, void* datum, int mode, u16 prefix,
                                u16 acceptPrefix) {
  if (cursor == nullptr || doz_ == nullptr) return ERR_IDX_NO_SUCH_INDEX;
  if (mode != 0 && (dataLength == nullptr || datum == nullptr)) return ERR_IDX_NOT_FOUND;
  cursor->Invalidate();
  cursor->indexPosition = index;
  // The cursor starts out behind the last entry, so a return before the search has placed it does
  // not leave an old position in use.
  cursor->SetDozStatus(IDX_CURSOR_BEHIND_LAST, 1);
  NxTransactionResource* resource = ResourceOf(ctx);
  const bool inLevel = resource != nullptr && resource->GetLevel() > 0;
  if (mode == 2 && inLevel && (resource->GetModelFlags() & NX_TXN_PROPS_NO_SHADOW) != 0) return 0;
  Overlay overlay;
  // Only a delete creates the overlay, since it needs a place to be recorded. A plain search looks
  // for one that exists.
  const int found = FindOverlay(ctx, index, mode == 2 ? kTransIndexesCreate : kTransIndexesFind, overlay);
  if (found < kTransIndexesNone) return found;
  if (mode == 2 && overlay.pseudo == nullptr) {
    // Outside every level, or a batch-form transaction: the file itself.
    NxCritSectGuard file(fileSection_);
    return doz_->_SearchData(ctx, index, cursor->fileCursor, keyLength, key, dataLength, datum, IM_SEARCH_DELETE,
                             prefix, acceptPrefix);
  }
  NxCritSectGuard contents(SectionOf(overlay.pseudo));
  // The outputs may be the caller's own datum: search with a copy.
  u8 work[kIdxFieldBytes] = {};
  const u8 given = mode != 0 ? *dataLength : 0;
  if (mode != 0) std::memcpy(work, datum, given);
  const void* searched = mode != 0 ? work : nullptr;
  int overlayRc = ERR_IDX_NOT_FOUND;
  if (overlay.pseudo != nullptr) {
    overlayRc = overlay.pseudo->Search(keyLength, key, given, searched, cursor, mode == 0, prefix, acceptPrefix);
  }
  const int fileRc = FileSearch(overlay, cursor, keyLength, key, given, searched, mode, prefix, acceptPrefix);
  if (fileRc < 0 && fileRc != ERR_IDX_NOT_FOUND) return fileRc;
  const bool hit = overlayRc == 0 || fileRc == 0;
  if (mode != 0) {
    if (!hit) {
      cursor->Invalidate();
      return ERR_IDX_NOT_FOUND;
    }
    // Only the sides that hold the entry compete.
    if (overlayRc != 0) cursor->overlayStatus = kOverlayAfterLast;
    if (fileRc != 0) cursor->SetDozStatus(IDX_CURSOR_BEHIND_LAST, 1);
  }
  // In a search by key, a side without the key stands on a larger entry and loses to the side that
  // has it. With the overlay on 25 and the file on the searched 20, forwards the file's entry is
  // chosen.
  const int chosen = Choose(overlay, cursor, 1);
  if (!hit) {
    // The flag is set after Choose because Choose rewrites the flags. Without it, the next step
    // forwards would skip the entry behind the missing key.
    if (chosen == 0) cursor->flags = static_cast<u16>(cursor->flags | kCruOnNextLarger);
    return ERR_IDX_NOT_FOUND;
  }
  if (chosen != 0) return chosen;
  if (mode == 2) return Delete(ctx, cursor, 0);
  // The key is not delivered, only the datum. A caller that searched with a shorter key gets the
  // full one from GetKey.
  return Deliver(cursor, nullptr, nullptr, dataLength, datum);
}

// Orders two cursors of one index by key, then datum, then side, then sequence. A null cursor
// gives -1, the same value as when a comes before b. When both are on the file, its own comparison
// decides.
int TransactionDOZ::CruCompare(transaction_cru_t* a, transaction_cru_t* b, bool* keysDiffer) {
  if (keysDiffer != nullptr) *keysDiffer = false;
  if (a == nullptr || b == nullptr) return -1;
  const bool aOverlay = (a->flags & kCruOnOverlay) != 0;
  const bool bOverlay = (b->flags & kCruOnOverlay) != 0;
  if (!aOverlay && !bOverlay) {
    NxCritSectGuard file(fileSection_);
    return doz_ != nullptr ? doz_->CruCompare(a->fileCursor, b->fileCursor, keysDiffer) : -1;
  }
  // With at least one cursor on an overlay, the recorded copies are compared, and the index
  // position of the first cursor supplies the key order for both.
  int c = CompareKeys(a->indexPosition, aOverlay ? a->keyLength : a->fileKeyLength, aOverlay ? a->keyCopy : a->fileKey,
                      bOverlay ? b->keyLength : b->fileKeyLength, bOverlay ? b->keyCopy : b->fileKey, 0);
  if (keysDiffer != nullptr) *keysDiffer = c != 0;
  if (c != 0) return c < 0 ? -1 : 1;
  c = SortMembdsc::CompareDat(aOverlay ? a->dataLength : a->fileDataLength, aOverlay ? a->datumCopy : a->fileDatum,
                              bOverlay ? b->dataLength : b->fileDataLength, bOverlay ? b->datumCopy : b->fileDatum);
  if (c != 0) return c;
  if (aOverlay != bOverlay) return aOverlay ? -1 : 1;  // the overlay entry comes first
  // Two overlay entries with equal key and datum are still different entries, and their sequence
  // numbers tell them apart. Only the same number gives 0.
  return a->sequence == b->sequence ? 0 : (a->sequence < b->sequence ? -1 : 1);
}

int TransactionDOZ::GetKey(transaction_cru_t* cursor, u8& keyLength, void* key) {
  // Cleared first, so that every failure below leaves a length of 0.
  keyLength = 0;
  if (cursor == nullptr) return ERR_IDX_NO_SUCH_INDEX;
  if ((cursor->flags & kCruOnOverlay) != 0) {
    Overlay overlay;
    const int found = FindOverlay(cursor->transaction, cursor->indexPosition, kTransIndexesFindEmpty, overlay);
    if (found < kTransIndexesNone) return found;
    // The cursor still claims an overlay entry, but the transaction has no overlay for this index
    // now, so the entry is reported as deleted.
    if (overlay.pseudo == nullptr) return ERR_NX_ALREADY_DELETED;
    NxCritSectGuard contents(overlay.pseudo->Section());
    // The position is confirmed in the overlay before the copy is handed out, so a failure to set
    // it is returned in place of the recorded key.
    const int rc = overlay.pseudo->SetPos(cursor);
    if (rc < 0) return rc;
    keyLength = cursor->keyLength;
    if (key != nullptr) std::memcpy(key, cursor->keyCopy, keyLength);
    return 0;
  }
  NxCritSectGuard file(fileSection_);
  return doz_ != nullptr ? doz_->GetKey(cursor->fileCursor, keyLength, key) : ERR_IDX_NO_SUCH_INDEX;
}
