// The index service's positions: the local bucket's cursors that walk an
// index, made, copied, compared and freed here; ranges of keys selected
// from two search specifications; and the positional seek, which reaches
// the n-th entry from the cheapest place it knows.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "inc/nxbase.h"
#include "inc/nxconst.h"
#include "inc/nxerror.h"
#include "inc/nxfilterdata.h"
#include "inc/nxidxsearchkey.h"
#include "inc/nxindexstream.h"
#include "inc/nxposition.h"
#include "inc/nxsearch.h"
#include "inc/nxtransres.h"
#include "indexservice/im.h"
#include "indexservice/index_codes.h"
#include "indexservice/index_key.h"
#include "indexservice/service.h"
#include "indexservice/transaction_doz.h"

namespace {

// Steps of one call of the merged cursor.
constexpr int kStepChunk = 32767;
// Bits of a position's insideRange: the last seek found the place inside
// the range; its key lies strictly below the upper bound's key, strictly
// above the lower bound's.
constexpr u16 kInsideChecked = 1;
constexpr u16 kInsideBelowUpperKey = 2;
constexpr u16 kInsideAboveLowerKey = 4;
constexpr u32 kKeyBuffer = 255;

NxLocalBucketCru* Local(const NxPositionSpec* position) {
  return position != nullptr ? position->cast2NxLocalBucketCru() : nullptr;
}

NxSelectRangeData* RangeOf(const NxLocalBucketCru* local) {
  return local->filter != nullptr ? local->filter->cast2NxSelectRangeData() : nullptr;
}

i16 IndexPosition(const NxIndexSpec* spec) {
  return static_cast<i16>(static_cast<const NxDOZIndexSpec*>(spec)->GetIM_Id());
}

u16 SpecVersion(const NxIndexSpec* spec) { return static_cast<const NxDOZIndexSpec*>(spec)->GetVersion(); }

// The extent walks object by object; a member index by entries unless
// the caller asks for keys.
u8 StepModeOf(const NxLocalBucketCru* local, u16 flag) {
  return local == nullptr || local->logicalIndexId <= 0 || flag != 0 ? IM_STEP_KEYS : IM_STEP_DATA;
}

// The bits of insideRange for the bounds the range has.
u16 BoundBits(const NxSelectRangeData* range) {
  return static_cast<u16>((range->upper != nullptr ? kInsideBelowUpperKey : 0) |
                          (range->lower != nullptr ? kInsideAboveLowerKey : 0));
}

bool OffTheIndex(int rc) {
  return rc == IDX_CURSOR_BEFORE_FIRST || rc == IDX_CURSOR_BEHIND_LAST || rc == IDX_CURSOR_OFF_DATA_BEFORE ||
         rc == IDX_CURSOR_OFF_DATA_BEHIND;
}

// An output stream of a seek: its first string, when it has length, is
// the caller's buffer.
struct Output {
  explicit Output(NxIndexDataStream* s) : stream(s) {
    void* data = nullptr;
    u32 length = 0;
    if (s != nullptr && s->GetCount() > 0 && s->Get(data, length, 0) == 0 && data != nullptr && length > 0) {
      buffer = static_cast<u8*>(data);
      capacity = length;
    }
  }
  // Hands the entry's bytes to the caller, cut to the buffer.
  void Deliver(const u8* bytes, u8 length) {
    if (buffer == nullptr) return;
    const u32 n = std::min<u32>(length, capacity);
    std::memcpy(buffer, bytes, n);
    (void)stream->SetLength(n, 0);  // the string exists: setting its length does not fail
  }
  NxIndexDataStream* stream;
  u8* buffer = nullptr;
  u32 capacity = 0;
};

}  // namespace

// ---- The walk of a seek ---------------------------------------------------------

NxBPlusTreeIndexService::SeekWalk NxBPlusTreeIndexService::ChooseSeekWalk(u32 entries, u32 cached, bool trusted,
                                                                          bool positioned, NxSeekMode mode,
                                                                          int count, bool hasRange) {
  SeekWalk walk;
  const long long n = entries, p = cached;
  long long target = count;
  if (mode == NxCURRENT) target = p + count;
  if (mode == NxEND) target = n - 1 + count;
  walk.target = target;
  auto fromFirst = [&](long long t) {
    walk.start = SeekWalk::kFirst;
    walk.steps = t;
  };
  auto fromLast = [&](long long t) {
    walk.start = SeekWalk::kLast;
    walk.steps = t - (n - 1);
  };
  if (trusted && positioned) {
    if (target <= p) {
      if (p - target <= target) {
        walk.start = SeekWalk::kCurrent;
        walk.steps = target - p;
      } else {
        fromFirst(target);
      }
    } else if (target - p <= n - target) {
      // Placing the cursor on the last entry is a move of its own: a tie
      // with the walk from the current entry goes to the current entry.
      walk.start = SeekWalk::kCurrent;
      walk.steps = target - p;
    } else {
      fromLast(target);
    }
    return walk;
  }
  if (mode == NxCURRENT) {
    walk.start = SeekWalk::kCurrent;
    walk.steps = count;
  } else if (mode == NxSTART) {
    if (hasRange || count <= n - 1 - count) {
      fromFirst(count);
    } else {
      fromLast(count);
    }
  } else if (hasRange || -static_cast<long long>(count) <= n - 1 + count) {
    fromLast(n - 1 + count);
  } else {
    fromFirst(n - 1 + count);
  }
  return walk;
}

int NxBPlusTreeIndexService::Seek(const NxIndexSpec* spec, NxPositionSpec* position, int count, NxSeekMode mode,
                                  NxIndexDataStream* key, NxIndexDataStream* data, u16 flag) {
  return _Seek(spec, position, count, mode, key, data, StepModeOf(Local(position), flag));
}

int NxBPlusTreeIndexService::StepKept(const NxIndexSpec* spec, NxPositionSpec* position, int direction, void* key,
                                      u32& keyLength, void* data, u32& dataLength) {
  // Whatever Seek would refuse, it refuses itself.
  NxLocalBucketCru* local = Local(position);
  if (local == nullptr || CheckIndexSpec(spec) < 0) return 1;
  if (local->filter != nullptr && local->filter->cast2NxFilterData() != nullptr) return 1;
  NxTransactionContext* ctx = ContextOf(database->CurrentTransactionResource());
  u8 foundKey[kKeyBuffer], foundDatum[kKeyBuffer];
  u8 keyFound = 0, dataFound = 0;
  if (!SeekInKept(ctx, spec, local, direction, NxCURRENT, StepModeOf(local, 0), foundKey, keyFound, foundDatum,
                  dataFound)) {
    return 1;
  }
  // A buffer too small leaves both as they were.
  const bool fit = (key == nullptr || keyFound <= keyLength) && (data == nullptr || dataFound <= dataLength);
  if (fit && key != nullptr) std::memcpy(key, foundKey, keyFound);
  if (fit && data != nullptr) std::memcpy(data, foundDatum, dataFound);
  keyLength = keyFound;
  dataLength = dataFound;
  return 0;
}

int NxBPlusTreeIndexService::KeptRun(const NxIndexSpec* spec, NxPositionSpec* position, int direction, void* run,
                                     u32 stride, u32 room) {
  // Where StepKept would decline, no run.
  NxLocalBucketCru* local = Local(position);
  if (local == nullptr || (direction != 1 && direction != -1) || CheckIndexSpec(spec) < 0) return 0;
  if (local->filter != nullptr && local->filter->cast2NxFilterData() != nullptr) return 0;
  if (local->positioned == 0 || local->cursor == nullptr || !doz->HoldsItsFile()) return 0;
  const NxSelectRangeData* range = RangeOf(local);
  NxTransactionContext* ctx = ContextOf(database->CurrentTransactionResource());
  // A check of a run that stands needs no range rule: the rule passed when
  // the run was counted, with the same range and range bits (new bounds
  // clear the bits) and, compared again, the same version of the index.
  NxDOZCursor::RunStamp& stamp = local->cursor->run;
  if (run == nullptr && stamp.range == range && stamp.inside == local->insideRange &&
      (range == nullptr || local->version == SpecVersion(spec))) {
    const u32 standing = doz->StandingRun(ctx, local->cursor, direction);
    if (standing != 0) return static_cast<int>(std::min<u32>(standing, kStepChunk));
  }
  // A member index runs along one key's data; the extent, outside a range
  // (which the rule refuses to its steps by keys), along its leaf's keys.
  const u8 stepMode = StepModeOf(local, 0);
  u16 inside = 0;
  const NxDOZCursor* towards = nullptr;
  if (!KeptStepAllowed(spec, local, range, stepMode, direction, inside, towards)) return 0;
  const u32 ahead = doz->KeptRun(ctx, local->cursor, stepMode, direction, static_cast<u8*>(run), stride, room);
  stamp.range = range;
  stamp.inside = local->insideRange;
  return static_cast<int>(std::min<u32>(ahead, kStepChunk));
}

const std::atomic<u64>* NxBPlusTreeIndexService::RunGuard(const NxIndexSpec* spec, NxPositionSpec* position,
                                                          u64& value) {
  value = 0;
  NxLocalBucketCru* local = Local(position);
  if (local == nullptr || local->cursor == nullptr || CheckIndexSpec(spec) < 0) return nullptr;
  return doz->RunGuard(local->cursor, value);
}

int NxBPlusTreeIndexService::StepAlongRun(const NxIndexSpec* spec, NxPositionSpec* position, int steps) {
  NxLocalBucketCru* local = Local(position);
  if (local == nullptr || local->cursor == nullptr) return ERR_NX_POSITION_SPEC_INVALID;
  const int checked = CheckIndexSpec(spec);
  if (checked < 0) return checked;
  if (steps == 0) return 0;
  if (!doz->StepAlongRun(local->cursor, steps)) return ERR_NX_POSITION_SPEC_INVALID;
  // Where the kept steps would have left the range bits and the number.
  // Bits cleared by new bounds since the count stay clear: the place is
  // not known to lie inside them, and the next step compares.
  const NxSelectRangeData* range = RangeOf(local);
  if (range != nullptr && local->insideRange != 0) {
    local->insideRange = static_cast<u16>(kInsideChecked | (local->insideRange & BoundBits(range)));
  }
  local->positionNumber = static_cast<u32>(static_cast<i64>(local->positionNumber) + steps);
  local->counterValid = 0;
  return 0;
}

int NxBPlusTreeIndexService::SeekDuplicate(const NxIndexSpec* spec, NxPositionSpec* position, int count,
                                           NxSeekMode mode, NxIndexDataStream* key, NxIndexDataStream* data) {
  return _Seek(spec, position, count, mode, key, data, IM_STEP_KEY_DATA);
}

int NxBPlusTreeIndexService::WalkFrom(NxTransactionContext* ctx, const NxIndexSpec* spec, NxLocalBucketCru* local,
                                      const SeekWalk& walk, u8 stepMode, u8* key, u8& keyLength, u8* datum,
                                      u8& dataLength) {
  NxDOZCursor* cursor = local->cursor;
  const i16 index = IndexPosition(spec);
  NxSelectRangeData* range = RangeOf(local);
  int rc = 0;
  long long steps = walk.steps;
  keyLength = dataLength = static_cast<u8>(kKeyBuffer);
  if (walk.start != SeekWalk::kCurrent) {
    NxDOZCursor* end = range == nullptr ? nullptr : (walk.start == SeekWalk::kFirst ? range->lower : range->upper);
    if (range != nullptr) {
      // The range's end: the entry under its cursor, or the next one in
      // the walk's direction when it stands behind a missing key.
      if (end == nullptr) {
        rc = walk.start == SeekWalk::kFirst ? doz->First(ctx, index, cursor, &keyLength, key, &dataLength, datum)
                                            : doz->Last(ctx, index, cursor, &keyLength, key, &dataLength, datum);
      } else {
        rc = doz->CruCopy(cursor, end);
        i16 none = 0;
        if (rc == 0) rc = doz->Step(ctx, cursor, stepMode, none, &keyLength, key, &dataLength, datum);
        if (rc == ERR_IDX_NOT_FOUND) {
          i16 one = walk.start == SeekWalk::kFirst ? 1 : -1;
          keyLength = dataLength = static_cast<u8>(kKeyBuffer);
          rc = doz->Step(ctx, cursor, stepMode, one, &keyLength, key, &dataLength, datum);
        }
      }
    } else if (walk.start == SeekWalk::kFirst) {
      rc = doz->First(ctx, index, cursor, &keyLength, key, &dataLength, datum);
    } else {
      rc = doz->Last(ctx, index, cursor, &keyLength, key, &dataLength, datum);
    }
    if (rc != 0) return rc;
    local->positioned = 1;
    local->version = SpecVersion(spec);
  } else if (steps == 0) {
    i16 none = 0;
    return doz->Step(ctx, cursor, stepMode, none, &keyLength, key, &dataLength, datum);
  }
  while (steps != 0) {
    const long long chunk = std::clamp<long long>(steps, -kStepChunk, kStepChunk);
    i16 done = static_cast<i16>(chunk);
    keyLength = dataLength = static_cast<u8>(kKeyBuffer);
    rc = doz->Step(ctx, cursor, stepMode, done, &keyLength, key, &dataLength, datum);
    if (rc != 0) return rc;
    steps -= chunk;
  }
  return 0;
}

bool NxBPlusTreeIndexService::OutsideRange(const NxLocalBucketCru* local, const NxSelectRangeData* range,
                                           const SeekWalk& walk, bool fromInside, const NxDOZCursor* saved,
                                           u16 wasInside, u16& strict) {
  NxDOZCursor* cursor = local->cursor;
  strict = 0;
  // Steps keep to the index's order, so a walk forwards from inside the
  // range cannot fall below its lower bound, nor one backwards above its
  // upper bound; nor does a walk that stays on the key of a place strictly
  // inside a bound's key cross that bound. The transaction's own entries
  // order equal keys by more than the index file does: a bound or a place
  // among them is compared.
  const bool onFile = (cursor->flags & kCruOnOverlay) == 0;
  const bool sameKey = onFile && (saved->flags & kCruOnOverlay) == 0 && cursor->fileStatus == kFileOnEntry &&
                       saved->fileStatus == kFileOnEntry && cursor->fileKeyLength == saved->fileKeyLength &&
                       std::memcmp(cursor->fileKey, saved->fileKey, cursor->fileKeyLength) == 0;
  // Whether the place lies beyond the bound in the direction towards.
  auto beyond = [&](NxDOZCursor* bound, long long towards, u16 strictBit) {
    const bool boundOnFile = (bound->flags & kCruOnOverlay) == 0;
    const bool fromHere = fromInside && onFile && boundOnFile && walk.start == SeekWalk::kCurrent;
    const bool wasStrict = (wasInside & strictBit) != 0;
    if (fromHere && (walk.steps * towards < 0 || (sameKey && wasStrict))) {
      // Away from the bound a key strictly inside stays so.
      if (wasStrict) strict = static_cast<u16>(strict | strictBit);
      return false;
    }
    bool keysDiffer = false;
    const int c = doz->CruCompare(cursor, bound, &keysDiffer);
    if (c * towards > 0) return true;
    if (onFile && boundOnFile && keysDiffer && c * towards < 0) strict = static_cast<u16>(strict | strictBit);
    return false;
  };
  if (range->upper != nullptr && beyond(range->upper, 1, kInsideBelowUpperKey)) return true;
  return range->lower != nullptr && beyond(range->lower, -1, kInsideAboveLowerKey);
}

bool NxBPlusTreeIndexService::KeptStepAllowed(const NxIndexSpec* spec, const NxLocalBucketCru* local,
                                              const NxSelectRangeData* range, u8 stepMode, int direction,
                                              u16& inside, const NxDOZCursor*& towards) {
  inside = 0;
  towards = nullptr;
  if (range == nullptr) return true;
  inside = local->insideRange;
  if (stepMode != IM_STEP_DATA || inside == 0 || local->version != SpecVersion(spec)) return false;
  // Bounds among the transaction's own entries are compared, always.
  auto onFile = [](const NxDOZCursor* bound) { return bound == nullptr || (bound->flags & kCruOnOverlay) == 0; };
  if (!onFile(range->lower) || !onFile(range->upper)) return false;
  towards = direction > 0 ? range->upper : range->lower;
  const u16 towardsBit = direction > 0 ? kInsideBelowUpperKey : kInsideAboveLowerKey;
  if (towards != nullptr && (inside & towardsBit) == 0) return false;
  // Strictly inside each bound's key as before: the key stays, or the
  // step reaches a key strictly before the key of the bound it goes
  // towards, and further from the other.
  inside = static_cast<u16>(kInsideChecked | (inside & BoundBits(range)));
  return true;
}

bool NxBPlusTreeIndexService::StepInKept(NxTransactionContext* ctx, const NxIndexSpec* spec, NxLocalBucketCru* local,
                                         const NxSelectRangeData* range, u8 stepMode, int direction, u8* key,
                                         u8& keyLength, u8* datum, u8& dataLength) {
  u16 inside = 0;
  const NxDOZCursor* towards = nullptr;
  if (!KeptStepAllowed(spec, local, range, stepMode, direction, inside, towards)) return false;
  keyLength = dataLength = static_cast<u8>(kKeyBuffer);
  if (doz->StepInKept(ctx, local->cursor, stepMode, direction, range != nullptr, towards, &keyLength, key,
                      &dataLength, datum) != 0) {
    return false;
  }
  local->insideRange = inside;
  local->positionNumber = static_cast<u32>(local->positionNumber + direction);
  local->counterValid = 0;
  return true;
}

bool NxBPlusTreeIndexService::SeekInKept(NxTransactionContext* ctx, const NxIndexSpec* spec, NxLocalBucketCru* local,
                                         int count, NxSeekMode mode, u8 stepMode, u8* key, u8& keyLength, u8* datum,
                                         u8& dataLength) {
  if ((count != 1 && count != -1) || mode != NxCURRENT || local->positioned == 0 || local->cursor == nullptr ||
      !doz->HoldsItsFile()) {
    return false;
  }
  return StepInKept(ctx, spec, local, RangeOf(local), stepMode, count, key, keyLength, datum, dataLength);
}

int NxBPlusTreeIndexService::_Seek(const NxIndexSpec* spec, NxPositionSpec* position, int count, NxSeekMode mode,
                                   NxIndexDataStream* key, NxIndexDataStream* data, u8 stepMode) {
  int rc = CheckIndexSpec(spec);
  if (rc < 0) return rc;
  NxLocalBucketCru* local = Local(position);
  if (local == nullptr) return ERR_NX_POSITION_SPEC_INVALID;
  if (data == nullptr) return ERR_NX_INDEX_DATASTREAM_INVALID;
  if (local->filter != nullptr && local->filter->cast2NxFilterData() != nullptr) return ERR_NX_ILLEGAL_USE;
  if (mode != NxSTART && mode != NxCURRENT && mode != NxEND) return ERR_NX_ILLEGAL_PARAMETER;
  Output keyOut(key), dataOut(data);
  // One look-up of the call's transaction serves the whole seek.
  NxTransactionResource* resource = database->CurrentTransactionResource();
  NxTransactionContext* ctx = ContextOf(resource);
  const i16 index = IndexPosition(spec);
  NxSelectRangeData* range = RangeOf(local);
  // A range walk on from its place needs no count of the index: it starts
  // at the place, and only an emptied index, whose step fails, answers by
  // the count, taken then. Nor does a step of one from the place outside a
  // range (an extent walk): it steps from the place whatever the count
  // says, so it leaves the entry numbers untrusted instead of counting to
  // keep them. A file that other processes change is counted on every
  // seek: its count reads the header that tells of their changes.
  const bool stepOfOne = count == 1 || count == -1;
  const bool countOnFailure = (range != nullptr || stepOfOne) && mode == NxCURRENT && local->positioned != 0 &&
                              local->cursor != nullptr && doz->HoldsItsFile();
  auto countEntries = [&](u32& entries) {
    const int total = doz->NumberOfEntries(ctx, index);
    if (total < 0) return MapErrorCodes(total);
    if (total == 0) return ERR_NX_RANGE;
    entries = static_cast<u32>(total);
    return 0;
  };
  {
    // A step of one from the place may be answered from the kept nodes.
    u8 foundKey[kKeyBuffer], foundDatum[kKeyBuffer];
    u8 keyLength = 0, dataLength = 0;
    if (SeekInKept(ctx, spec, local, count, mode, stepMode, foundKey, keyLength, foundDatum, dataLength)) {
      keyOut.Deliver(foundKey, keyLength);
      dataOut.Deliver(foundDatum, dataLength);
      return 0;
    }
  }
  u32 entries = 0;
  if (!countOnFailure) {
    rc = countEntries(entries);
    if (rc != 0) return rc;
  }
  if (local->positioned == 0 && mode == NxCURRENT) {
    // One step from nowhere reaches the first entry.
    mode = NxSTART;
    if (count > 0) {
      --count;
    } else if (count < 0) {
      --count;
    }
  }
  if (local->cursor == nullptr) {
    rc = doz->CruCreate(resource, &local->cursor, index);
    if (rc < 0) return MapErrorCodes(rc);
  }
  rc = SavePosition(local);
  if (rc < 0) return MapErrorCodes(rc);
  NxDOZCursor* saved = local->spare;
  const u16 wasPositioned = local->positioned;
  const u16 wasVersion = local->version;
  const u16 wasInside = local->insideRange;
  // The place the walk leaves was inside the range (the last seek checked
  // it, and no search moved it since) on the same version of the index.
  const bool fromInside = range != nullptr && wasPositioned != 0 && wasInside != 0 && wasVersion == SpecVersion(spec);
  u8 foundKey[kKeyBuffer], foundDatum[kKeyBuffer];
  u8 keyLength = 0, dataLength = 0;
  // Entry numbers count the index's entries: only walks by entries, or by
  // keys where each key has one entry (the extent), keep them.
  const bool counts = stepMode == IM_STEP_DATA || (stepMode == IM_STEP_KEYS && local->logicalIndexId <= 0);
  if (!counts) local->counterValid = 0;
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Inside a range the walk counts from the range's ends, never from a
    // number of the whole index.
    const bool trusted = !countOnFailure && range == nullptr && local->counterValid != 0 &&
                         local->entryCount == entries && local->version == SpecVersion(spec);
    if (!trusted) local->counterValid = 0;
    const SeekWalk walk = ChooseSeekWalk(entries, local->positionNumber, trusted, local->positioned != 0, mode,
                                         count, range != nullptr);
    if (!trusted && mode != NxCURRENT) local->positioned = 0;
    rc = WalkFrom(ctx, spec, local, walk, stepMode, foundKey, keyLength, foundDatum, dataLength);
    // The walk stays between the range's cursors.
    u16 strict = 0;
    if (rc == 0 && range != nullptr && OutsideRange(local, range, walk, fromInside, saved, wasInside, strict)) {
      rc = IDX_CURSOR_BEHIND_LAST;
    }
    if (rc == 0) {
      local->insideRange = range != nullptr ? static_cast<u16>(kInsideChecked | strict) : 0;
      local->positionNumber = static_cast<u32>(walk.target);
      if (!countOnFailure) local->entryCount = entries;
      if (local->counterValid == 0 && mode != NxCURRENT && range == nullptr && counts) local->counterValid = 1;
      keyOut.Deliver(foundKey, keyLength);
      dataOut.Deliver(foundDatum, dataLength);
      break;
    }
    // Back where the call found the position.
    (void)doz->CruSave(local->cursor, saved);  // copies of one index's cursors do not fail
    local->positioned = wasPositioned;
    local->version = wasVersion;
    local->insideRange = wasInside;
    const bool stale = rc == ERR_NX_ALREADY_DELETED || rc == ERR_IDX_NOT_FOUND;
    if (!(stale && trusted)) break;
    local->counterValid = 0;  // the cached number led astray: once more without it
  }
  if (rc != 0 && countOnFailure) {
    const int counted = countEntries(entries);
    if (counted != 0) return counted;
  }
  if (OffTheIndex(rc)) return ERR_NX_RANGE;
  return MapErrorCodes(rc);
}

// ---- Positions ------------------------------------------------------------------

int NxBPlusTreeIndexService::CreatePositionSpec(NxTransactionResource* resource, short indexId,
                                                const NxIndexSpec* spec, NxPositionSpec*& position) const {
  position = nullptr;
  int rc = CheckIndexSpec(spec);
  if (rc < 0) return rc;
  auto* made = new (std::nothrow) NxLocalBucketCru(database, resource);
  if (made == nullptr) return ERR_NX_MEMORY;
  rc = doz->CruCreate(database->CurrentTransactionResource(), &made->cursor, IndexPosition(spec));
  if (rc < 0) {
    delete made;
    return rc;
  }
  made->logicalIndexId = indexId;
  position = made;
  return 0;
}

void NxBPlusTreeIndexService::DropRange(NxSelectRangeData* range) const {
  if (range == nullptr || doz == nullptr) return;
  (void)doz->CruDelete(&range->lower);  // always 0
  (void)doz->CruDelete(&range->upper);
}

int NxBPlusTreeIndexService::DeletePositionSpec(NxPositionSpec*& position) const {
  NxLocalBucketCru* local = Local(position);
  if (local == nullptr) return ERR_NX_POSITION_SPEC_INVALID;
  if (doz != nullptr) {
    (void)doz->CruDelete(&local->cursor);  // always 0
    (void)doz->CruDelete(&local->spare);
  } else {
    // Without a session the cursors' index file is gone with it.
    delete local->cursor;
    delete local->spare;
    local->cursor = local->spare = nullptr;
  }
  if (NxSelectRangeData* range = RangeOf(local)) {
    DropRange(range);
    delete range;
    local->filter = nullptr;
  }
  delete local;
  position = nullptr;
  return 0;
}

int NxBPlusTreeIndexService::SavePosition(NxLocalBucketCru* local) const {
  if (local->spare == nullptr) {
    const int rc = doz->CruCreate(local->cursor->transaction, &local->spare, local->cursor->indexPosition);
    if (rc < 0) return rc;
  }
  return doz->CruSave(local->spare, local->cursor);
}

int NxBPlusTreeIndexService::CopyCursor(NxDOZCursor*& target, NxDOZCursor* source) const {
  if (source == nullptr) return doz->CruDelete(&target);
  if (target == nullptr) {
    const int rc = doz->CruCreate(source->transaction, &target, -1);
    if (rc < 0) return rc;
  }
  return doz->CruCopy(target, source);
}

int NxBPlusTreeIndexService::AssignPositionSpec(NxPositionSpec*& target, const NxPositionSpec* source) const {
  NxLocalBucketCru* to = Local(target);
  const NxLocalBucketCru* from = Local(source);
  if (to == nullptr || from == nullptr) return ERR_NX_POSITION_SPEC_INVALID;
  if (!IsSessionOpen()) return ERR_NX_INDEX_SESSION_CLOSED;
  if (to == from) return 0;
  to->positionNumber = from->positionNumber;
  to->entryCount = from->entryCount;
  to->version = from->version;
  to->logicalIndexId = from->logicalIndexId;
  to->positioned = from->positioned;
  to->counterValid = from->counterValid;
  to->insideRange = 0;
  int rc = 0;
  if (from->cursor != nullptr) rc = CopyCursor(to->cursor, from->cursor);
  if (rc < 0) return MapErrorCodes(rc);
  const NxSelectRangeData* range = RangeOf(from);
  if (range == nullptr) return 0;
  NxSelectRangeData* own = RangeOf(to);
  if (own == nullptr) {
    own = new (std::nothrow) NxSelectRangeData(to);
    if (own == nullptr) return ERR_NX_MEMORY;
    delete to->filter;
    to->filter = own;
  }
  rc = CopyCursor(own->lower, range->lower);
  if (rc == 0) rc = CopyCursor(own->upper, range->upper);
  // The same place between the same bounds.
  if (rc == 0) to->insideRange = from->insideRange;
  return MapErrorCodes(rc);
}

int NxBPlusTreeIndexService::ComparePositionSpec(const NxPositionSpec* a, const NxPositionSpec* b) const {
  const NxLocalBucketCru* first = Local(a);
  const NxLocalBucketCru* second = Local(b);
  if (first == nullptr || second == nullptr || first->cursor == nullptr || second->cursor == nullptr) {
    return ERR_NX_POSITION_SPEC_INVALID;
  }
  if (!IsSessionOpen()) return ERR_NX_INDEX_SESSION_CLOSED;
  // Cursors of two indexes have no order.
  if (first->cursor->indexPosition != second->cursor->indexPosition) return -1;
  return doz->CruCompare(first->cursor, second->cursor);
}

int NxBPlusTreeIndexService::CheckFilter(const NxBaseFilterData* filter, const NxPositionSpec* position) const {
  const NxLocalBucketCru* local = Local(position);
  if (local == nullptr || local->cursor == nullptr) return ERR_NX_POSITION_SPEC_INVALID;
  if (!IsSessionOpen()) return ERR_NX_INDEX_SESSION_CLOSED;
  const NxSelectRangeData* range = filter != nullptr ? filter->cast2NxSelectRangeData() : nullptr;
  if (range == nullptr) return ERR_NX_ILLEGAL_USE;
  if (range->lower != nullptr && doz->CruCompare(local->cursor, range->lower) < 0) return ERR_NX_RANGE;
  if (range->upper != nullptr && doz->CruCompare(local->cursor, range->upper) > 0) return ERR_NX_RANGE;
  return 0;
}

// ---- Ranges -----------------------------------------------------------------------

int NxBPlusTreeIndexService::PlaceBound(const NxIndexSpec* spec, const NxIndexSearchSpec* bound, bool upper,
                                        u16 prefix, NxDOZCursor*& cursor) {
  const i16 index = IndexPosition(spec);
  NxTransactionContext* ctx = CallContext();
  int rc = doz->CruCreate(database->CurrentTransactionResource(), &cursor, index);
  if (rc < 0) return MapErrorCodes(rc);
  u8 bytes[kKeyBuffer] = {};
  NxDozIdxSearchKey key;
  key.key = bytes;
  key.length = static_cast<u8>(kKeyBuffer);
  const u16 op = bound->compareOp == -1 ? NxCMP_EQ : static_cast<u16>(bound->compareOp);
  key.flags = op;
  rc = MapSearchSpec2Key(spec, bound, key);
  if (rc < 0) return rc;
  const bool equal = (op & NxCMP_EQ) != 0;
  rc = doz->_SearchData(ctx, index, cursor, key.length, key.key, nullptr, nullptr, 0, prefix, 0);
  if (rc != 0 && rc != ERR_IDX_NOT_FOUND) return MapErrorCodes(rc);
  u8 k[kKeyBuffer], d[kKeyBuffer];
  u8 kl = static_cast<u8>(kKeyBuffer), dl = static_cast<u8>(kKeyBuffer);
  auto step = [&](u8 mode, i16 count) {
    kl = dl = static_cast<u8>(kKeyBuffer);
    return doz->Step(ctx, cursor, mode, count, &kl, k, &dl, d);
  };
  int moved = 0;
  if (!upper) {
    // The first entry the bound admits: a missed search stands before the
    // next larger key, and a hit of ">" goes on to the next key.
    if (!equal || rc == ERR_IDX_NOT_FOUND) moved = step(IM_STEP_KEYS, 1);
  } else if (equal && rc == 0) {
    // The last entry of the bound's key, also for a compound key of which
    // the bound names the first members only.
    do {
      moved = step(IM_STEP_KEYS, 1);
    } while (moved == 0 && doz->CompareKeys(index, kl, k, key.length, key.key, prefix) <= 0);
    moved = step(IM_STEP_DATA, -1);
  } else {
    // The entry before the bound's key, or before the next larger one.
    moved = step(IM_STEP_DATA, -1);
  }
  if (moved < 0) return MapErrorCodes(moved);
  // A cursor off the index is an empty side: seeks in the range find
  // nothing there.
  return 0;
}

int NxBPlusTreeIndexService::SelectRange(const NxIndexSpec* spec, NxPositionSpec* position,
                                         const NxIndexSearchSpec* lower, const NxIndexSearchSpec* upper) {
  int rc = CheckIndexSpec(spec);
  if (rc < 0) return rc;
  NxLocalBucketCru* local = Local(position);
  if (local == nullptr) return ERR_NX_POSITION_SPEC_INVALID;
  NxSelectRangeData* range = RangeOf(local);
  if (range == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  DropRange(range);
  local->insideRange = 0;  // new bounds: the place is unchecked
  if (lower == nullptr && upper == nullptr) return ERR_NX_POSITION_SPEC_INVALID;
  auto opOf = [](const NxIndexSearchSpec* s) {
    return s->compareOp == -1 ? NxCMP_EQ : static_cast<u16>(s->compareOp);
  };
  if (lower != nullptr) rc = PlaceBound(spec, lower, false, 0, range->lower);
  if (rc >= 0 && upper != nullptr) {
    const u16 prefix = (opOf(upper) & NxCMP_EQ) != 0 ? 1 : 0;
    rc = PlaceBound(spec, upper, true, prefix, range->upper);
  }
  if (rc < 0) DropRange(range);
  return rc < 0 ? rc : 0;
}
