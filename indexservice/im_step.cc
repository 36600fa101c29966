// One index tree: stepping by keys and by data, the position estimate, the
// recount and the conversion of duplicate lists into trees.
#include <algorithm>
#include <cstring>

#include "inc/internal/nxtxnmgr.h"
#include "inc/nxstring.h"
#include "indexservice/filemgm.h"
#include "indexservice/idxmgm.h"
#include "indexservice/im.h"
#include "indexservice/index_codes.h"
#include "indexservice/xobj.h"
#include "indexservice/xobjmgr.h"

namespace {

constexpr u32 kFieldBuffer = 256;

// The storage transaction memory at which the conversion commits a
// transaction it began itself.
constexpr int kConvertCommitBytes = 0x80000;
// Node cache count while the conversion runs.
constexpr u32 kConvertCacheCount = 30;

}  // namespace

int IM::Step(NxTransactionContext* ctx, mimcru_t* cursor, u8 mode, i16* steps, u8* keyLength, void* key,
             u8* dataLength, void* datum) {
  if (indexMgr == nullptr) return ERR_IDX_FILE_STATE;
  i16 none = 0;
  if (steps == nullptr) steps = &none;
  if (mode == IM_STEP_KEYS || (mode == IM_STEP_DATA && !HasDuplicates())) {
    return StepKeys(ctx, cursor, steps, keyLength, key, dataLength, datum);
  }
  return StepData(ctx, cursor, mode, steps, keyLength, key, dataLength, datum);
}

int IM::StepKeys(NxTransactionContext* ctx, mimcru_t* cursor, i16* steps, u8* keyLength, void* key, u8* dataLength,
                 void* datum) {
  const bool wantsDatum = dataLength != nullptr && *dataLength != 0 && *dataLength >= indexMgr->dataLength;
  if (!wantsDatum) {
    const int rc = tm.Step(ctx, cursor, *steps, keyLength, key, nullptr, nullptr);
    if (rc != 0) return rc;
    return FirstDatumOfKey(ctx, cursor, dataLength, datum);
  }
  // The step reads the key's field from the leaf it lands on, with the key.
  u8 field[kFieldBuffer];
  u8 length = FieldLength();
  const int rc = tm.Step(ctx, cursor, *steps, keyLength, key, &length, field);
  if (rc != 0) return rc;
  return FirstDatumOfField(ctx, cursor, length, field, dataLength, datum);
}

int IM::StepData(NxTransactionContext* ctx, mimcru_t* cursor, u8 mode, i16* steps, u8* keyLength, void* key,
                 u8* dataLength, void* datum) {
  const u8 keyBuffer = keyLength != nullptr ? *keyLength : 0;
  const u8 dataBuffer = dataLength != nullptr ? *dataLength : 0;
  const u8 d = indexMgr->dataLength;
  if (datum != nullptr && dataBuffer != 0 && dataBuffer < d) {
    *dataLength = d;
    *steps = 0;
    return ERR_IDX_BUFFER_TOO_SMALL;
  }
  void* datumOut = dataBuffer != 0 ? datum : nullptr;
  const i16 want = *steps;
  const bool forward = want >= 0;
  i16 left = want;
  u8 field[kFieldBuffer] = {};
  u8 length = 0;
  // Reads the field of the entry under the key part, the key copied out;
  // a step within one key's data finds both kept with the cursor.
  auto readField = [&]() {
    if (keyLength != nullptr) *keyLength = keyBuffer;
    length = FieldLength();
    return tm.KeptDatGet(ctx, cursor, keyLength, key, &length, field);
  };
  auto placed = [&]() {
    if (dataLength != nullptr && datumOut != nullptr) *dataLength = d;
  };

  int status = 0;
  int lastRead = 0;
  bool outside = false;  // the walk began off an entry: its first key move is a step
  if (cursor->tm.state == 0) {
    const int rc = readField();
    if (rc == ERR_IDX_BUFFER_TOO_SMALL) {
      *steps = 0;
      return rc;
    }
    if (rc == ERR_IDX_NOT_FOUND) {
      // The key went: the cursor is on the entry behind it.
      if (left == 0) {
        *steps = 0;
        return rc;
      }
      status = forward ? IDX_CURSOR_OFF_DATA_BEHIND : IDX_CURSOR_OFF_DATA_BEFORE;
      outside = true;
    } else if (rc < 0) {
      *steps = 0;
      return rc;
    } else {
      lastRead = rc;
    }
  } else {
    status = cursor->tm.state;
    if (status == IDX_CURSOR_BEHIND_MISSING) status = forward ? IDX_CURSOR_BEFORE_FIRST : IDX_CURSOR_BEHIND_LAST;
    outside = true;
  }

  for (;;) {
    if (status == 0) {
      if (left == 0) {
        if (want == 0) {
          // Staying put hands out the datum the cursor stands on.
          status = idm._Seek(ctx, length, field, IDM_SEEK_STEP, &left, datumOut, cursor);
          if (status == 0) placed();
        }
        break;
      }
      status = idm._Seek(ctx, length, field, IDM_SEEK_STEP, &left, datumOut, cursor);
      if (status == ERR_IDX_NOT_FOUND) status = forward ? IDX_CURSOR_OFF_DATA_BEHIND : IDX_CURSOR_OFF_DATA_BEFORE;
      if (status == 0) {
        placed();
        continue;
      }
      if (status < 0) break;
    }
    const bool runForward = status == IDX_CURSOR_BEFORE_FIRST || status == IDX_CURSOR_OFF_DATA_BEHIND;
    const bool runBack = status == IDX_CURSOR_BEHIND_LAST || status == IDX_CURSOR_OFF_DATA_BEFORE;
    if (mode != IM_STEP_DATA || (!runForward && !runBack)) break;
    // An end of the index with a count that leads further off it.
    if ((status == IDX_CURSOR_BEFORE_FIRST && !forward) || (status == IDX_CURSOR_BEHIND_LAST && forward)) break;
    if (outside && left == 0) break;
    i16 one = runForward ? 1 : -1;
    // The move onto the next key reads its key and field from the leaf it
    // lands on.
    const u8 keyHeld = keyLength != nullptr ? *keyLength : 0;
    if (keyLength != nullptr) *keyLength = keyBuffer;
    length = FieldLength();
    int rc = tm.Step(ctx, cursor, one, keyLength, key, &length, field);
    if (rc == ERR_IDX_BUFFER_TOO_SMALL) {
      // Moved, but the key does not fit the caller's room.
      status = rc;
      break;
    }
    if (rc != 0) {
      if (keyLength != nullptr) *keyLength = keyHeld;  // the key was not read
      status = rc;
      // A failed move does not count the step that ran off the key's data.
      if (rc < 0 && !outside) left = static_cast<i16>(left + (forward ? 1 : -1));
      break;
    }
    lastRead = rc;
    if (keyBuffer != 0) tm.KeepField(ctx, cursor, *keyLength, key, length, field);
    i16 zero = 0;
    status = idm._Seek(ctx, length, field, runForward ? IDM_SEEK_FIRST : IDM_SEEK_LAST, &zero, datumOut, cursor);
    if (status != 0) break;
    placed();
    if (outside) {
      left = static_cast<i16>(left - (forward ? 1 : -1));
      outside = false;
    }
  }
  *steps = static_cast<i16>(want - left);
  return status != 0 ? status : lastRead;
}

int IM::StepInKept(NxTransactionContext* ctx, mimcru_t* cursor, u8 mode, i16 direction, const KeptStepBound& bound,
                   u8& keyLength, u8* key, u8& dataLength, u8* datum) {
  if (indexMgr == nullptr) return 1;
  if (HasDuplicates()) {
    if (mode != IM_STEP_DATA) return 1;
    const keptfield_t* kept = tm.StandingField(ctx, cursor);
    if (kept == nullptr || kept->keyLength != keyLength || std::memcmp(kept->key, key, keyLength) != 0) return 1;
    if (idm.StepInKeptData(ctx, kept->fieldLength, kept->field, direction, datum, cursor)) {
      dataLength = indexMgr->dataLength;
      return 0;
    }
    return StepToKeptKey(ctx, cursor, *kept, direction, bound, keyLength, key, dataLength, datum);
  }
  if (bound.inRange || (mode != IM_STEP_KEYS && mode != IM_STEP_DATA)) return 1;
  // As StepKeys: the key and its field from the kept entry, the datum
  // from the field. The buffers take any key and field, so neither copy
  // falls short once the cursor moved.
  u8 field[kFieldBuffer];
  u8 length = FieldLength();
  u8 reached = static_cast<u8>(kFieldBuffer - 1);
  if (tm.StepInKeptKeys(ctx, cursor, direction, &reached, key, &length, field) != 0) return 1;
  keyLength = reached;
  // Without duplicates the field is the datum: taking it out cannot fail.
  dataLength = static_cast<u8>(kFieldBuffer - 1);
  (void)FirstDatumOfField(ctx, cursor, length, field, &dataLength, datum);
  return 0;
}

u32 IM::KeptRun(NxTransactionContext* ctx, const mimcru_t* cursor, u8 mode, i16 direction, u8 keyLength,
                const u8* key, u8* run, u32 stride, u32 room) {
  if (indexMgr == nullptr) return 0;
  if (!HasDuplicates()) {
    // As StepInKept's steps by keys: the field's first datum is the datum.
    if (mode != IM_STEP_KEYS || indexMgr->dataLength > sizeof cursor->dup.datum) return 0;
    return tm.KeptKeysRun(ctx, cursor, direction, indexMgr->dataLength, FieldLength(), run, stride, room);
  }
  if (mode != IM_STEP_DATA) return 0;
  const keptfield_t* kept = tm.StandingField(ctx, cursor);
  if (kept == nullptr || kept->keyLength != keyLength || std::memcmp(kept->key, key, keyLength) != 0) return 0;
  return idm.KeptRun(ctx, kept->fieldLength, kept->field, direction, cursor, run, stride, room);
}

bool IM::StepAlongKept(mimcru_t* cursor, i16 steps, u8& keyLength, u8* key, u8& dataLength, u8* datum) {
  if (indexMgr == nullptr) return false;
  const u8 d = indexMgr->dataLength;
  if (HasDuplicates()) {
    if (!idm.PlaceInKept(steps, datum, cursor)) return false;
    dataLength = d;
    return true;
  }
  if (d > sizeof cursor->dup.datum) return false;
  const u8* entry = tm.PlaceInKeptKeys(cursor, steps);
  if (entry == nullptr) return false;
  // The duplicate part as the field's first datum leaves it (IDM::SeekInline):
  // its tree version is the one the last read set, under which the entries
  // stood at every step along the run.
  const u8 length = entry[0];
  const u8* field = entry + 2 + length;
  IDM::CRUDeinit(cursor);
  std::memcpy(cursor->dup.datum, field, d);
  std::memcpy(datum, field, d);
  std::memcpy(key, entry + 2, length);
  keyLength = length;
  dataLength = d;
  return true;
}

int IM::StepToKeptKey(NxTransactionContext* ctx, mimcru_t* cursor, const keptfield_t& kept, i16 direction,
                      const KeptStepBound& bound, u8& keyLength, u8* key, u8& dataLength, u8* datum) {
  // The step of StepData that runs off the key's data: onto the next key,
  // read from the kept leaf, and its first datum (its last, backwards).
  if (!idm.EndsKeyInKept(ctx, kept.fieldLength, kept.field, direction, cursor)) return 1;
  const u8* entry = tm.KeptNeighbour(ctx, cursor, direction);
  if (entry == nullptr) return 1;
  const u8 nextKeyLength = entry[0];
  const u8 fieldLength = entry[1];
  const u8* nextKey = entry + 2;
  const u8* field = nextKey + nextKeyLength;
  if (bound.inRange && bound.towards != nullptr &&
      (bound.towards->indexPosition != cursor->indexPosition ||
       tm.CompareToCursorKey(nextKeyLength, nextKey, bound.towards) * direction >= 0)) {
    return 1;
  }
  // The key's data are read before the cursor's key part moves; a failed
  // read leaves the cursor as it was, and the ordinary step reports it.
  const idmcru_t dupBefore = cursor->dup;
  u8 reached[kFieldBuffer];
  i16 zero = 0;
  if (idm._Seek(ctx, fieldLength, field, direction > 0 ? IDM_SEEK_FIRST : IDM_SEEK_LAST, &zero, reached, cursor) !=
      0) {
    cursor->dup = dupBefore;
    return 1;
  }
  u8 newKeyLength = static_cast<u8>(kFieldBuffer - 1);
  if (tm.StepInKeptKeys(ctx, cursor, direction, &newKeyLength, key, nullptr, nullptr) != 0) {
    cursor->dup = dupBefore;
    return 1;
  }
  tm.KeepField(ctx, cursor, newKeyLength, key, fieldLength, field);
  keyLength = newKeyLength;
  dataLength = indexMgr->dataLength;
  std::memcpy(datum, reached, dataLength);
  return 0;
}

// ---- position estimate ----

int IM::CalcPosition(NxTransactionContext*, mimcru_t* cursor, double& position, int flags, NxString* note) {
  position = 0;
  if ((flags & 1) == 0 || cursor == nullptr || cursor->stats == nullptr) return ERR_IDX_FILE_STATE;
  IndexTraversalInfo& s = *cursor->stats;
  // Distinct keys; for files without duplicate counts both are all ones
  // and cancel out.
  const u32 keys = s.entryCount + s.dupKeyCount - s.dupEntryCount;
  if (s.state == IDX_CURSOR_BEFORE_FIRST || keys == 0) return 0;
  const int h = s.pathLength;
  const int c = s.pathCapacity < kIdxPathLevels ? s.pathCapacity : kIdxPathLevels;
  if (h <= 0) return 0;
  const int m = h <= c ? h - 1 : h;
  const double root = s.pathCounts[0] > 0 ? s.pathCounts[0] : 1;
  const double inner = s.innerCapacity > 0 ? s.innerCapacity : 1;
  const double leaf = s.leafCapacity > 0 ? s.leafCapacity : 1;
  double places = root;
  for (int i = 1; i < m; ++i) places *= inner;
  if (h <= c) places *= leaf;
  const double scale = static_cast<double>(keys) / places;
  static_assert(sizeof s.working >= sizeof(double), "the scale fits the record's own fields");
  std::memcpy(s.working, &scale, sizeof scale);
  double w = places;
  for (int i = 0; i < m && i < kIdxPathLevels; ++i) {
    w /= i == 0 ? root : inner;
    position += s.pathPositions[i] * w;
  }
  if (h > c) {
    if (note != nullptr) *note += NxString(" hitHeightLimit");
  } else {
    position += s.pathPositions[h - 1];
  }
  position = position * scale + 1;
  return 0;
}

void IndexTraversalInfo::CalculateDupKeys(double& before, double& own, double& after) const {
  before = own = after = 0;
  if (dupKeyCount == 0xFFFFFFFFu || dupKeyCount == 0 || pathLength > pathCapacity) return;
  double keys = dupKeyCount;
  double entries = dupEntryCount;
  double ratio = 0;
  if (dataUnderKey >= 2) {
    // The found key's own duplicates leave the average of the others.
    own = std::min<double>(entries, dataUnderKey - 1.0);
    if (keys > 1) keys -= 1;
    entries -= own;
    ratio = std::max(keys, entries) / keys;
  } else {
    ratio = entries / keys;
  }
  before = markedBefore * (ratio - 1);
  after = markedAfter * (ratio - 1);
}

// ---- recount and conversion ----

int IM::Check(NxTransactionContext* ctx, u16) {
  if (indexMgr == nullptr) return ERR_IDX_FILE_STATE;
  mimcru_t cursor;
  u8 field[kFieldBuffer] = {};
  u8 length = FieldLength();
  u32 entries = 0, dupEntries = 0, dupKeys = 0;
  int rc = tm.First(ctx, &cursor, nullptr, nullptr, &length, field);
  while (rc == 0) {
    if (!HasDuplicates()) {
      ++entries;
    } else {
      u32 n = 0;
      rc = idm.GetNum(ctx, length, field, n);
      if (rc < 0) return rc;
      entries += n;
      if (n >= 2) {
        dupEntries += n;
        ++dupKeys;
      }
    }
    i16 one = 1;
    length = FieldLength();
    rc = tm.Step(ctx, &cursor, one, nullptr, nullptr, &length, field);
  }
  if (rc != IDX_CURSOR_BEHIND_LAST) return rc < 0 ? rc : ERR_IDX_NODE_MISSING;
  return SetNumEntries(ctx, entries, dupEntries, dupKeys);
}

int IM::ConvertDupListToTree(NxTransactionContext* ctx) {
  if (indexMgr == nullptr) return ERR_IDX_FILE_STATE;
  if (!HasDuplicates()) return 0;
  XObjMgr& cache = indexMgr->nodeCache;
  cache.SetCacheCount(kConvertCacheCount);
  TransactionManager* manager = indexMgr->fileMgr->GetTransactionManager();
  bool own = false;  // a storage transaction this walk began and must end
  mimcru_t cursor;
  u8 field[kFieldBuffer] = {};
  u8 length = FieldLength();
  int rc = tm.First(ctx, &cursor, nullptr, nullptr, &length, field);
  while (rc == 0) {
    if (field[0] == IDM_KIND_LIST) {
      if (manager != nullptr && manager->level == 0) {
        rc = manager->Begin(ctx, 0, 1);
        if (rc < 0) break;
        own = true;
      }
      rc = idm.ConvertDupListToTree(ctx, field);
      if (rc == IDX_DUP_FIELD_CHANGED) {
        rc = tm.DatPut(ctx, &cursor, length, field);
        // The list's nodes are gone: a cursor that stood in them places
        // itself again by its datum.
        if (rc >= 0) Changed(ctx);
        if (rc >= 0) rc = cache.Flush(ctx, nullptr);
      }
      if (rc < 0) break;
      // Only a transaction begun here is ended here.
      if (own && manager->MemoryInUse(1, 0) > kConvertCommitBytes) {
        own = false;
        rc = manager->Commit(ctx, 0, 1);
        if (rc < 0) break;
      }
    }
    i16 one = 1;
    length = FieldLength();
    rc = tm.Step(ctx, &cursor, one, nullptr, nullptr, &length, field);
  }
  if (rc == IDX_CURSOR_BEHIND_LAST) rc = 0;
  if (own) {
    if (rc < 0) {
      (void)manager->Abort(ctx, 0, 1);  // the walk's failure is the one reported
    } else {
      const int committed = manager->Commit(ctx, 0, 1);
      if (committed < 0) rc = committed;
    }
  }
  cache.SetCacheCount(0);
  return rc < 0 ? rc : 0;
}
