// The index service's look-ups: an object found by a ready key, by a key
// and its reference, or by member values with a compare operator; keys
// built from member values; and the comparison of two keys in the
// index's order.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "inc/nxbase.h"
#include "inc/nxconst.h"
#include "inc/nxerror.h"
#include "inc/nxfilterdata.h"
#include "inc/nxidxbounds.h"
#include "inc/nxidxsearchkey.h"
#include "inc/nxindexstream.h"
#include "inc/nxobjid.h"
#include "inc/nxposition.h"
#include "inc/nxsearch.h"
#include "inc/nxtransres.h"
#include "inc/nxtypmgr.h"
#include "inc/tools/nxmemory.h"
#include "indexservice/index_codes.h"
#include "indexservice/index_key.h"
#include "indexservice/service.h"
#include "indexservice/transaction_doz.h"

namespace {

// Stored keys are read in the record format as index keys.
constexpr u8 kKeyFormat = 129;
// Target formats of values translated into keys: plain, and ordered
// through the entry's code set.
constexpr u8 kValueKeyFormat = 161;
constexpr u8 kValueKeyFormatCodeSet = 193;
// The largest stored value a search translates; longer ones are refused.
constexpr u32 kScratchLimit = 65534;
// Parts of a compare operator.
constexpr u16 kBasicPart = 0x800F;
constexpr u16 kModifierPart = 0x7FE0;
// The key bytes a search builds and a scan step receives.
constexpr u32 kKeyBuffer = 255;

// Options of the type manager's comparisons by table version.
u16 CompareOptions(const NxTypeMgr* types) { return types->Factory() < 5 ? 256 : 16; }

u16 IndexPosition(const NxIndexSpec* spec) {
  return static_cast<const NxDOZIndexSpec*>(spec)->GetIM_Id();
}

// A stream's first string with its length cut to what a key holds.
int FirstString(const NxIndexDataStream* stream, const u8*& bytes, u8& length) {
  void* data = nullptr;
  u32 n = 0;
  const int rc = stream->Get(data, n, 0);
  if (rc != 0) return rc;
  bytes = static_cast<const u8*>(data);
  length = static_cast<u8>(std::min<u32>(n, NxINDEX_MAX_KEYLEN));
  return 0;
}

// Copies n bytes into a key part of `room` bytes, padding with `pad`.
void CopyPart(u8* part, u32 room, const u8* bytes, u32 n, u8 pad) {
  const u32 take = std::min(room, n);
  if (take > 0) std::memcpy(part, bytes, take);
  if (room > take) std::memset(part + take, pad, room - take);
}

// Frees the bound keys the type manager allocated.
struct BoundKeys {
  NxIdxBounds bounds;
  ~BoundKeys() {
    std::free(bounds.lowerKey);
    std::free(bounds.upperKey);
  }
};

// The stored form of one value with the types' own translation; n its
// length. ERR_NX_ILLEGAL_PARAMETER above the scratch limit.
int Translated(const NxTypeMgr* types, const NxSrchSpec& value, u8 format, u8 searchFormat,
               std::unique_ptr<u8[]>& bytes, u32& n) {
  const char type = static_cast<char>(value.typeId);
  n = types->DiskLenGet(type, value.value, format, value.count, searchFormat);
  if (n > kScratchLimit) return ERR_NX_ILLEGAL_PARAMETER;  // also a size the type could not tell
  bytes.reset(new (std::nothrow) u8[n + 1]());
  if (bytes == nullptr) {
    (void)NxCallMemoryHandler(n + 1);  // the handler decides; the search fails
    return ERR_NX_MEMORY;
  }
  n = std::min(n, types->Translate(type, bytes.get(), format, n, value.value, searchFormat, 0,
                                   value.count));
  return 0;
}

}  // namespace

// ---- Keys from member values ---------------------------------------------------

int NxBPlusTreeIndexService::PutValue(const membdsc_t& member, const NxSrchSpec& value,
                                      u8 searchFormat, u16 boundFlags, u8* lower, u8* upper,
                                      u32 room, bool fixedIntoBoth) const {
  if (value.typeId != member.typeId) return ERR_NX_TYPE_MISMATCH;
  NxTypeMgr* types = TypeMgr();
  const char type = static_cast<char>(value.typeId);
  const u8 keyFormat = (member.flags & IDX_MEMB_CODESET) != 0 ? kValueKeyFormatCodeSet : kValueKeyFormat;
  std::unique_ptr<u8[]> image;
  u32 n = 0;
  if (types->IsFixed(type) != 0) {
    int rc = Translated(types, value, keyFormat, searchFormat, image, n);
    if (rc < 0) return rc;
    CopyPart(lower, room, image.get(), n, 0);
    if (upper != nullptr && fixedIntoBoth) CopyPart(upper, room, image.get(), n, 0);
    return 0;
  }
  // The bounds are computed on the value's stored record.
  const u8 recordFormat = static_cast<u8>(keyFormat & 0x0F);
  int rc = Translated(types, value, recordFormat, searchFormat, image, n);
  if (rc < 0) return rc;
  BoundKeys keys;
  keys.bounds.keyLengthHint = static_cast<u8>(std::min<u32>(room, 255));
  NxCmpOp op = boundFlags;
  (void)types->EvalAndBound(type, nullptr, op, image.get(), recordFormat, value.count, &keys.bounds,
                            nullptr);  // the estimate is not needed; the bounds are
  const NxIdxBounds& b = keys.bounds;
  if (upper == nullptr) {
    // One key: the lower bound, else the upper one, else the value.
    if (b.lowerKey != nullptr) {
      CopyPart(lower, room, b.lowerKey, b.lowerKeyLength, 0);
      return 0;
    }
    if (b.upperKey != nullptr) {
      CopyPart(lower, room, b.upperKey, b.upperKeyLength, 0);
      return 0;
    }
  } else {
    if (b.upperKey != nullptr) CopyPart(upper, room, b.upperKey, b.upperKeyLength, 0xFF);
    if (b.lowerKey != nullptr) {
      CopyPart(lower, room, b.lowerKey, b.lowerKeyLength, 0);
      return 0;
    }
  }
  rc = Translated(types, value, keyFormat, searchFormat, image, n);
  if (rc < 0) return rc;
  CopyPart(lower, room, image.get(), n, 0);
  return 0;
}

int NxBPlusTreeIndexService::BuildKeys(const NxIndexSpec* spec, const NxIndexSearchSpec* search,
                                       u16 boundFlags, u8 capacity, u8* lower, u8* upper,
                                       bool fixedIntoBoth, u8& length) const {
  length = 0;
  u16 count = 0;
  membdsc_t* descriptors = nullptr;
  int rc = GetMemberDescs(spec, count, descriptors);
  std::unique_ptr<membdsc_t[]> owned(descriptors);
  if (rc < 0) return rc;
  if (descriptors == nullptr || count == 0) return ERR_NX_INTERNAL_ERROR;
  const u32 limit = std::min<u32>(capacity, descriptors[0].length);
  const u16 first = count > 1 ? 1 : 0;
  const u8 searchFormat = static_cast<u8>(search->flags & 0x9F);
  u32 offset = 0;
  for (u16 i = 0; i < search->valueCount && first + i < count && offset < limit; ++i) {
    const membdsc_t& member = descriptors[first + i];
    const u32 room = std::min<u32>(member.length, limit - offset);
    rc = PutValue(member, search->values[i], searchFormat, boundFlags, lower + offset,
                  upper != nullptr ? upper + offset : nullptr, room, fixedIntoBoth);
    if (rc < 0) return rc;
    offset += room;
  }
  length = static_cast<u8>(std::min(limit, offset));
  if (limit > offset) {
    std::memset(lower + offset, 0, limit - offset);
    if (upper != nullptr) std::memset(upper + offset, 0xFF, limit - offset);
  }
  return 0;
}

int NxBPlusTreeIndexService::MapSearchSpec2Key(const NxIndexSpec* spec, const NxIndexSearchSpec* search,
                                               NxDozIdxSearchKey& key) const {
  if (search == nullptr || search->rawKey != nullptr || search->values == nullptr ||
      search->valueCount == 0) {
    return ERR_NX_INDEX_SEARCHSPEC_INVALID;
  }
  if (key.key == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  const int rc = CheckIndexSpec(spec);
  if (rc < 0) return rc;
  u8 length = 0;
  const int built = BuildKeys(spec, search, 0, key.length, key.key, nullptr, false, length);
  if (built < 0) return built;
  key.length = length;
  return 0;
}

// ---- Comparison -------------------------------------------------------------------

int NxBPlusTreeIndexService::CompareStored(NxTypeMgr* types, u16 count, const membdsc_t* descriptors,
                                           u32 length1, const u8* key1, u32 length2, const u8* key2,
                                           u8 format, u16 flags, bool refsByObjectId) {
  if (descriptors == nullptr || count == 0) return 0;
  const membdsc_t* member = descriptors;
  u16 members = 1;
  if (count > 1) {
    if (descriptors[0].flags < 2) return 0;
    members = static_cast<u16>(std::min<u16>(descriptors[0].flags, count) - 1);
    member = descriptors + 1;
  }
  if (length1 == 0 || length2 == 0) return 0;
  const u16 options = static_cast<u16>(flags & 0x7FF0);
  for (u16 i = 0; i < members && length1 > 0 && length2 > 0; ++i, ++member) {
    const char type = static_cast<char>(member->typeId);
    u32 part1 = member->length, part2 = member->length;
    if (count > 1 && (member->flags & IDX_MEMB_VARIABLE) != 0) {
      part1 = std::min<u32>(part1, types->DiskLenGet(type, key1, format, member->count, format));
      part2 = std::min<u32>(part2, types->DiskLenGet(type, key2, format, member->count, format));
    }
    part1 = std::min(part1, length1);
    part2 = std::min(part2, length2);
    int c = 0;
    if (part1 != 0 && part2 != 0) {
      int warning = 0;
      if (refsByObjectId && type == NxREF_T) {
        // Only the object ids of two references count.
        c = types->Cmp(NxOBJID_T, part1, key1, part2, key2, options, 1, format, warning);
      } else {
        NxTypeCmpFunc compare = member->compare != nullptr ? member->compare : types->CmpFuncPtrGet(type);
        c = compare(format, part1, key1, part2, key2, options, member->count, warning);
      }
    } else {
      c = part2 < part1 ? 1 : -1;
    }
    if (c != 0) return (member->flags & IDX_MEMB_DESCENDING) != 0 ? -c : c;
    const u32 step = member->length;
    key1 += std::min(step, length1);
    key2 += std::min(step, length2);
    length1 -= std::min(step, length1);
    length2 -= std::min(step, length2);
  }
  return 0;
}

int NxBPlusTreeIndexService::_Compare(NxTypeMgr* types, u16 count, membdsc_t* descriptors, u32 length1,
                                      u8* key1, u32 length2, u8* key2, u8 format, u16 flags) {
  return CompareStored(types, count, descriptors, length1, key1, length2, key2, format, flags, false);
}

int NxBPlusTreeIndexService::CompareKeys(const NxIndexSpec* spec, const NxIndexDataStream* a,
                                         const NxIndexDataStream* b) {
  if (a == nullptr || b == nullptr) return ERR_NX_INDEX_DATASTREAM_INVALID;
  int rc = CheckIndexSpec(spec);
  if (rc < 0) return rc;
  const u8 *key1 = nullptr, *key2 = nullptr;
  u8 length1 = 0, length2 = 0;
  rc = FirstString(a, key1, length1);
  if (rc == 0) rc = FirstString(b, key2, length2);
  if (rc != 0) return rc;
  u16 count = 0;
  membdsc_t* descriptors = nullptr;
  rc = GetMemberDescs(spec, count, descriptors);
  std::unique_ptr<membdsc_t[]> owned(descriptors);
  if (rc < 0) return rc;
  NxTypeMgr* types = TypeMgr();
  return CompareStored(types, count, descriptors, length1, key1, length2, key2, kKeyFormat,
                       CompareOptions(types), true);
}

// ---- Look-ups by key stream ---------------------------------------------------------

void NxBPlusTreeIndexService::LoadFound(const NxIndexSpec* spec, const u8* key, const u8* datum,
                                        NxRef& ref) const {
  NxTypeMgr* types = TypeMgr();
  if (static_cast<const NxDOZIndexSpec*>(spec)->IsSurrogateIndex()) {
    (void)types->Load(NxOBJID_T, &ref.oid, key, 1, 1);  // the stored form's length
    (void)types->Load(NxCLID_T, &ref.clid, datum, 1, 1);
  } else {
    (void)types->Load(NxREF_T, &ref, datum, 1, 1);
  }
}

int NxBPlusTreeIndexService::LookUp(const NxIndexSpec* spec, NxPositionSpec* position, bool withPosition,
                                    const NxIndexDataStream* keys, const NxRef* exact, NxRef* found) {
  if (keys == nullptr) return withPosition ? ERR_NX_INDEX_DATASTREAM_INVALID : ERR_NX_INDEX_SPEC_INVALID;
  NxLocalBucketCru* local = position != nullptr ? position->cast2NxLocalBucketCru() : nullptr;
  if (withPosition && local == nullptr) return ERR_NX_POSITION_SPEC_INVALID;
  int rc = CheckIndexSpec(spec);
  if (rc < 0) return rc;
  const i16 index = static_cast<i16>(IndexPosition(spec));
  NxTransactionResource* resource = database->CurrentTransactionResource();
  NxDOZCursor* cursor = nullptr;
  if (local != nullptr) {
    if (local->cursor == nullptr) {
      rc = doz->CruCreate(resource, &local->cursor, index);
      if (rc < 0) return MapErrorCodes(rc);
    }
    cursor = local->cursor;
  } else {
    cursor = GetPrivateCRU(resource, spec, rc);
    if (rc < 0) return MapErrorCodes(rc);
  }
  const u8* key = nullptr;
  u8 keyLength = 0;
  rc = FirstString(keys, key, keyLength);
  const bool surrogate = static_cast<const NxDOZIndexSpec*>(spec)->IsSurrogateIndex();
  // The datum of the entry found; entries hold up to 255 bytes.
  u8 datum[kIdxFieldBytes] = {};
  u8 dataLength = static_cast<u8>(kIdxFieldBytes);
  int mode = 0;
  if (rc == 0 && exact != nullptr && !surrogate) {
    // The entry of exactly this key and reference.
    NxTypeMgr* types = TypeMgr();
    dataLength = static_cast<u8>(types->DiskLenGet(NxREF_T, nullptr, 1, 1));
    (void)types->Store(NxREF_T, datum, exact, 1, 1);  // a reference's stored form always fits
    mode = 1;
  }
  NxTransactionContext* ctx = CallContext();
  if (rc == 0) {
    rc = doz->_SearchData(ctx, index, cursor, keyLength, key, &dataLength, datum, mode, 0, 0);
  }
  if (rc == 0 && found != nullptr) {
    // The key found, as the entry holds it.
    u8 foundKey[kIdxFieldBytes] = {};
    u8 foundLength = 0;
    if (local == nullptr && surrogate) {
      (void)doz->GetKey(cursor, foundLength, foundKey);  // the cursor stands on the entry
    } else {
      std::memcpy(foundKey, key, keyLength);
    }
    LoadFound(spec, foundKey, datum, *found);
  }
  if (local != nullptr && rc == 0) {
    // The cursor stands on the entry; its number is not known.
    local->positioned = 1;
    local->counterValid = 0;
    local->insideRange = 0;  // a search does not look at the range
  }
  if (local == nullptr) UngetPrivateCRU(spec, cursor);
  return MapErrorCodes(rc);
}

int NxBPlusTreeIndexService::SearchKey(const NxIndexSpec* spec, const NxIndexDataStream* key, NxRef& ref) {
  return LookUp(spec, nullptr, false, key, nullptr, &ref);
}

int NxBPlusTreeIndexService::SearchData(const NxIndexSpec* spec, const NxIndexDataStream* key,
                                        const NxRef& ref) {
  return LookUp(spec, nullptr, false, key, &ref, nullptr);
}

int NxBPlusTreeIndexService::SearchKey(const NxIndexSpec* spec, NxPositionSpec* position,
                                       const NxIndexDataStream* key, NxRef& ref) {
  return LookUp(spec, position, true, key, nullptr, &ref);
}

int NxBPlusTreeIndexService::SearchData(const NxIndexSpec* spec, NxPositionSpec* position,
                                        const NxIndexDataStream* key, const NxRef& ref) {
  return LookUp(spec, position, true, key, &ref, nullptr);
}

// ---- Look-up by member values and operator -------------------------------------------

int NxBPlusTreeIndexService::SearchKey(const NxIndexSpec* spec, NxPositionSpec* position,
                                       const NxIndexSearchSpec* search, NxRef& ref) {
  if (search == nullptr) return ERR_NX_INDEX_SEARCHSPEC_INVALID;
  NxLocalBucketCru* local = position != nullptr ? position->cast2NxLocalBucketCru() : nullptr;
  if (local == nullptr) return ERR_NX_POSITION_SPEC_INVALID;
  int rc = CheckIndexSpec(spec);
  if (rc < 0) return rc;
  // The default operator is equality.
  const u16 op = search->compareOp == -1 ? NxCMP_EQ : static_cast<u16>(search->compareOp);
  const u16 basic = static_cast<u16>(op & kBasicPart);
  const u16 modifiers = static_cast<u16>(op & kModifierPart);
  const bool byValues = search->rawKey == nullptr;

  u8 lower[kKeyBuffer] = {}, upper[kKeyBuffer] = {};
  u8 keyLength = 0;
  if (!byValues) {
    keyLength = static_cast<u8>(std::min<u32>(search->rawLength, NxINDEX_MAX_KEYLEN));
    std::memcpy(lower, search->rawKey, keyLength);
  } else {
    if ((op & NxCMP_SEARCH_MC_HIGHER) != 0 && (op & NxCMP_SEARCH_MC_WILDCARD) != 0) {
      return ERR_NX_ILLEGAL_PARAMETER;
    }
    if (search->values == nullptr || search->valueCount == 0) return ERR_NX_INDEX_SEARCHSPEC_INVALID;
    u16 boundFlags = op;
    if (modifiers != 0) {
      boundFlags = (op & NxCMP_LT) != 0 ? static_cast<u16>((op | NxCMP_GT) & ~NxCMP_LT)
                                         : static_cast<u16>(op | NxCMP_LT | NxCMP_GT);
      if ((op & NxCMP_GT) != 0) boundFlags = static_cast<u16>(boundFlags & ~NxCMP_GT);
      if ((op & NxCMP_EQ) != 0 || basic == 0) {
        boundFlags = static_cast<u16>(boundFlags & ~(NxCMP_LT | NxCMP_GT));
      }
    }
    rc = BuildKeys(spec, search, boundFlags, static_cast<u8>(kKeyBuffer), lower, upper,
                   modifiers != 0, keyLength);
    if (rc < 0) return rc;
  }
  if (NxFilterData* filter = local->filter != nullptr ? local->filter->cast2NxFilterData() : nullptr) {
    if (filter->indexStatus != nullptr && filter->indexStatus->keyLength == 0) {
      filter->indexStatus->keyLength = keyLength;
    }
  }
  // With modifiers, "<=" and ">" search the upper key and the lower key
  // bounds the scan.
  const bool swapped = byValues && modifiers != 0 && (basic == (NxCMP_LT | NxCMP_EQ) || basic == NxCMP_GT);
  u8* searched = swapped ? upper : lower;
  u8* bound = swapped ? lower : upper;

  const i16 index = static_cast<i16>(IndexPosition(spec));
  NxTransactionContext* ctx = CallContext();
  if (local->cursor == nullptr) {
    rc = doz->CruCreate(database->CurrentTransactionResource(), &local->cursor, index);
    if (rc < 0) return MapErrorCodes(rc);
  }
  u8 foundKey[kKeyBuffer] = {}, datum[kKeyBuffer] = {};
  u8 foundLength = keyLength, dataLength = static_cast<u8>(kIdxFieldBytes);
  rc = doz->_SearchData(ctx, index, local->cursor, keyLength, searched, &dataLength, datum, 0,
                        static_cast<u16>(op & NxCMP_SEARCH_MC_HIGHER),
                        static_cast<u16>(op & NxCMP_SEARCH_MC_WILDCARD));
  if (rc != 0 && rc != ERR_IDX_NOT_FOUND && rc != WRN_IDX_STATUS_INCOMPLETE) return MapErrorCodes(rc);
  local->positionNumber = 0;
  local->positioned = 1;
  local->insideRange = 0;
  local->entryCount = search->entryCount;
  if (rc == 0) (void)doz->GetKey(local->cursor, foundLength, foundKey);  // the cursor is on the entry

  if (byValues) {
    const bool notFound = rc == ERR_IDX_NOT_FOUND;
    const bool inequality = (op & (NxCMP_LT | NxCMP_GT)) != 0;
    if (notFound && !inequality && modifiers == 0) return MapErrorCodes(rc);
    if (!notFound && ((op & NxCMP_EQ) != 0 || basic == 0)) {
      // Found what was asked for.
    } else {
      rc = ScanFor(spec, local, op, notFound && !inequality, searched, bound, keyLength, foundKey,
                   foundLength, datum, dataLength);
    }
  }
  if (rc == 0) LoadFound(spec, foundKey, datum, ref);
  return MapErrorCodes(rc);
}

int NxBPlusTreeIndexService::ScanFor(const NxIndexSpec* spec, NxLocalBucketCru* local, u16 op, bool onCopy,
                                     const u8* searched, const u8* bound, u8 keyLength, u8* foundKey,
                                     u8& foundLength, u8* datum, u8& dataLength) {
  const u16 basic = static_cast<u16>(op & kBasicPart);
  const u16 modifiers = static_cast<u16>(op & kModifierPart);
  const i16 direction = (op & NxCMP_LT) != 0 ? -1 : 1;
  NxTransactionContext* ctx = CallContext();
  NxDOZCursor* scan = local->cursor;
  int rc = 0;
  if (onCopy) {
    // Nothing was found: the scan must not lose the place of the search.
    rc = SavePosition(local);
    if (rc < 0) return rc;
    scan = local->spare;
  }
  u16 count = 0;
  membdsc_t* descriptors = nullptr;
  if (modifiers != 0) {
    rc = GetMemberDescs(spec, count, descriptors);
    if (rc > 0) rc = 0;
  }
  std::unique_ptr<membdsc_t[]> owned(descriptors);
  NxTypeMgr* types = TypeMgr();
  while (rc == 0) {
    i16 one = direction;
    foundLength = static_cast<u8>(kKeyBuffer);
    dataLength = static_cast<u8>(kIdxFieldBytes);
    rc = doz->Step(ctx, scan, 1, one, &foundLength, foundKey, &dataLength, datum);
    if (rc == IDX_CURSOR_BEFORE_FIRST || rc == IDX_CURSOR_BEHIND_LAST) {
      rc = ERR_NX_RANGE;
      break;
    }
    if (rc != 0 || modifiers == 0) break;
    const int same = _Compare(types, count, descriptors, foundLength, foundKey, keyLength,
                              const_cast<u8*>(searched), kKeyFormat, modifiers);
    if (same == 0) {
      if (onCopy || (op & NxCMP_EQ) != 0) break;
      continue;
    }
    if (basic != 0 && (op & NxCMP_EQ) == 0) break;
    // Inside the bound the scan goes on; beyond it the answer is "not
    // found", or for "<" and ">" the step's own result: callers check
    // what they receive.
    const int side = _Compare(types, count, descriptors, foundLength, foundKey, keyLength,
                              const_cast<u8*>(bound), kKeyFormat, CompareOptions(types));
    const bool inside = direction > 0 ? side <= 0 : side >= 0;
    if (inside) continue;
    if ((op & (NxCMP_LT | NxCMP_GT)) == 0) rc = ERR_IDX_NOT_FOUND;
    break;
  }
  if (rc == 0 && direction < 0) {
    // Settles the cursor on the entry found: one step on (off the index
    // behind the last entry) and one back.
    i16 forward = 1, back = -1;
    u8 k = static_cast<u8>(kKeyBuffer), d = static_cast<u8>(kIdxFieldBytes);
    u8 otherKey[kKeyBuffer], otherDatum[kIdxFieldBytes];
    const int on = doz->Step(ctx, scan, 1, forward, &k, otherKey, &d, otherDatum);
    if (on < 0) {
      rc = on;
    } else {
      foundLength = static_cast<u8>(kKeyBuffer);
      dataLength = static_cast<u8>(kIdxFieldBytes);
      rc = doz->Step(ctx, scan, 1, back, &foundLength, foundKey, &dataLength, datum);
    }
  }
  // The position takes the place of the entry found; the old place becomes
  // the spare.
  if (onCopy && rc == 0) {
    std::swap(local->cursor, local->spare);
    local->insideRange = 0;
  }
  return rc;
}
