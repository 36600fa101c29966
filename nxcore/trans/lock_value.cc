// Lock and watch specifications, their summary words and index tables.
#include "inc/nxlock.h"

#include "inc/nxerror.h"
#include "inc/nxlockdesc.h"

namespace {

// The byte of a summary word that a depth occupies: its shift.
u32 DepthShift(NxDepthMode depth) { return (8u * static_cast<u32>(depth)) % 32u; }

// ORs the bits into a summary word; `clash` (the word unchanged) when one
// of them is set already.
int OrInto(u32& word, u32 bits, int clash) {
  // Other bits at the same depth may join: 0x04 into 0x01 gives 0x05, but 0x01 a second time
  // clashes.
  if ((word & bits) != 0) return clash;
  word |= bits;
  return 0;
}

// The depth of the lowest non-zero byte and that byte; false for 0.
bool LowestByte(u32 word, NxDepthMode& depth, u32& byte) {
  // Only the lowest depth in use is reported: 0x00040100 gives depth 1 and byte 0x01, and the 0x04
  // at depth 2 goes unseen.
  for (int i = 0; i < 4; ++i) {
    byte = (word >> (8 * i)) & 0xFFu;
    if (byte != 0) {
      depth = static_cast<NxDepthMode>(i);
      return true;
    }
  }
  return false;
}

// The first six places follow mode bits 10 to 15; places 6 and 7 are 2 and 3 plus the 4 that
// NxLockMode2Index adds for the transaction flag.
constexpr NxLockMode kLockIndex[NxNUMLOCKMODES] = {
    NxLK_READvDELETE,  NxLK_READvWRITE, NxLK_WRITEvWRITE,    NxLK_DELETEvWRITE,
    NxLK_DELETEvREAD,  NxLK_EXCLUSIVE,  NxLK_TRANSACT_WRITE, NxLK_TRANSACT_DELETE};
constexpr NxWatchMode kWatchIndex[NxNUMWATCHMODES] = {NxWATCH_STORE,  NxWATCH_UPDATE,
                                                      NxWATCH_DELETE, NxWATCH_INSERT,
                                                      NxWATCH_LOCK,   NxWATCH_UNLOCK};

}  // namespace

NxLockSpec::NxLockSpec(const NxLockDesc* desc) {
  if (desc == nullptr) return;
  depth = desc->depth;
  mode = desc->mode;
  type = desc->persistent == 1 ? NxLK_PERS : NxLK_NONPERS;
}

int NxLockSpec::Encode(u32& word) const {
  if (mode == NxLK_NONE) return ERR_NX_ILLEGAL_USE;
  // The shift by 10 drops the transaction flag, so Decode does not give a transaction mode back.
  return OrInto(word, (static_cast<u32>(mode) >> 10) << DepthShift(depth),
                ERR_NX_OBJECT_ALREADY_LOCKED);
}

void NxLockSpec::Decode(u32 word) {
  mode = NxLK_NONE;
  depth = NxFLAT;
  u32 byte = 0;
  if (!LowestByte(word, depth, byte)) return;
  // The lowest bit wins: byte 0x05 gives kLockIndex[0].
  for (int i = 0; i < 6; ++i) {
    if ((byte & (1u << i)) != 0) {
      mode = kLockIndex[i];
      return;
    }
  }
}

NxWatchSpec::NxWatchSpec(const NxWatchDesc* desc) {
  if (desc == nullptr) return;
  depth = desc->depth;
  mode = desc->mode;
  originid = desc->originid;
}

int NxWatchSpec::Encode(u32& word) const {
  // An update includes the store bit, which Decode puts back; writing 0x02 alone lets it join a
  // store at the same depth without a clash.
  const u32 m = mode == NxWATCH_UPDATE ? 0x02u : static_cast<u32>(mode);
  return OrInto(word, m << DepthShift(depth), ERR_NX_OBJECT_ALREADY_WATCHED);
}

void NxWatchSpec::Decode(u32 word) {
  mode = NxWATCH_NONE;
  depth = NxFLAT;
  u32 byte = 0;
  if (!LowestByte(word, depth, byte)) return;
  if ((byte & 0x02u) != 0) byte |= 0x01u;
  mode = static_cast<NxWatchMode>(byte);
}

int NxWatchSpec::Compare(const NxWatchSpec& other) const {
  const int byOrigin = originid != other.originid;
  if (byOrigin != 0) return byOrigin < 0 ? -1 : 1;
  if (mode != other.mode) return mode < other.mode ? -1 : 1;
  if (depth != other.depth) return depth < other.depth ? -1 : 1;
  return 0;
}

// Returns an order, not a truth value: 0 means equal. Callbacks are compared by id, and only when
// both are present, so specifications with the same origin, mode and depth count as equal if one
// has none.
int NxWatchSpec::operator!=(const NxWatchSpec& other) const {
  const int order = Compare(other);
  if (order != 0 || target.pCallback == nullptr || other.target.pCallback == nullptr) return order;
  NxRef mine, theirs;
  (void)target.pCallback->GetID(mine);
  (void)other.target.pCallback->GetID(theirs);
  const int byId = mine != theirs;
  return byId < 0 ? -1 : (byId > 0 ? 1 : 0);
}

// Matches whole mode values, so a combination of modes gives 0.
u16 NxLockMode2Access(u16 mode) {
  switch (mode) {
    case NxLK_READvDELETE:
    case NxLK_READvWRITE:
      return NxACC_READ;
    case NxLK_WRITEvWRITE:
    case NxLK_TRANSACT_WRITE:
      return NxACC_WRITE;
    case NxLK_DELETEvWRITE:
    case NxLK_TRANSACT_DELETE:
    case NxLK_DELETEvREAD:
    case NxLK_EXCLUSIVE:
      return NxACC_DELETE;
    default:
      return 0;
  }
}

int NxLockMode2Index(u16 mode) {
  int index = -1;
  // The highest bit wins, where Decode takes the lowest: 0x1400 gives 2. With the transaction
  // flag, 0x1008 gives 2 + 4 = 6, which is NxLK_TRANSACT_WRITE in kLockIndex.
  for (int i = 5; i >= 0; --i) {
    if ((mode & (1u << (10 + i))) != 0) {
      index = i;
      break;
    }
  }
  // The transaction flag counts on its own: a bare 0x0008 gives 3.
  if ((mode & NxLK_TRANSACT_MODE) != 0) index += 4;
  return index;
}

NxLockMode Index2NxLockMode(int index) {
  return index >= 0 && index < NxNUMLOCKMODES ? kLockIndex[index] : NxLK_NONE;
}

int NxWatchMode2Index(u16 mode) {
  if ((mode & 0x3u) == 0x3u) mode = static_cast<u16>(mode & ~0x1u);
  // A high bit can give an index beyond the watch table, which Index2NxWatchMode turns into
  // NxWATCH_NONE.
  for (int i = 15; i >= 0; --i) {
    if ((mode & (1u << i)) != 0) return i;
  }
  return -1;
}

NxWatchMode Index2NxWatchMode(int index) {
  return index >= 0 && index < NxNUMWATCHMODES ? kWatchIndex[index] : NxWATCH_NONE;
}
