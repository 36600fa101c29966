// Lock modes, accesses and the lock specification. A lock mode's bits
// carry its whole meaning: bits 10-15 its own bit (READvDELETE 0x0400 up to
// EXCLUSIVE 0x8000), bits 4-9 the modes another owner may hold beside it
// (same order from bit 4), bits 0-3 the accesses left to other
// transactions. Bit 3 also marks the two modes the kernel places itself
// when a transaction writes or deletes. The numeric order is the strength
// order. A set or extent keeps its locks as a summary word with one byte
// per depth mode, in which a lock occupies its own bit shifted right by 10.
//
// The mode values are stored in persistent lock records and sent to
// peers: changing them breaks every existing database.
//
// Not thread-safe: plain values.
#ifndef NX_INC_NXLOCK_H_
#define NX_INC_NXLOCK_H_

#include "inc/nxexport.h"
#include "inc/nxwatch.h"
#include "sys/nxplatform.h"

class NxLockDesc;

using NxLockMode = u16;
#define NxLK_NONE 1015u
#define NxLK_READvDELETE 1142u
#define NxLK_READvWRITE 2100u
#define NxLK_WRITEvWRITE 4116u
#define NxLK_TRANSACT_WRITE 4124u
#define NxLK_DELETEvWRITE 8196u
#define NxLK_TRANSACT_DELETE 8204u
#define NxLK_DELETEvREAD 16384u
#define NxLK_EXCLUSIVE 32768u
// Marks the transaction-internal modes.
#define NxLK_TRANSACT_MODE 0x0008u

// Accesses (bits 0-3 of a lock mode: those left to other transactions).
#define NxACC_DELETE 0x0001u
#define NxACC_WRITE 0x0002u
#define NxACC_READ 0x0004u
#define NxACC_VERIFY 0x0008u
#define NxACCESS_MASK 0x000Fu

#define NxNUMLOCKMODES 8
#define NxNUMWATCHMODES 6

using NxLockType = u8;
#define NxLK_NONPERS 0u  // lives with its transaction
#define NxLK_PERS 1u     // stored in the database, owned by a client

class NX_EXPORT NxLockSpec {
 public:
  NxLockSpec() = default;
  NxLockSpec(const NxLockSpec& other)
      : depth(other.depth), type(other.type), retrynum(other.retrynum), mode(other.mode) {}
  NxLockSpec(NxLockMode m, NxDepthMode d) : depth(d), mode(m) {}
  NxLockSpec(NxLockMode m, NxDepthMode d, NxLockType t) : depth(d), type(t), mode(m) {}
  // Depth, mode and persistence of the descriptor; the defaults for null.
  explicit NxLockSpec(const NxLockDesc* desc);

  NxLockSpec& operator=(const NxLockSpec& other) = default;
  NxLockSpec& operator=(NxLockMode m) {
    mode = m;
    return *this;
  }
  NxLockSpec& operator=(NxDepthMode d) {
    depth = d;
    return *this;
  }
  NxDepthMode GetDepthMode() const { return depth; }
  void SetDepthMode(NxDepthMode d) { depth = d; }

  // ORs the lock's bit into the depth's byte of a summary word: 0;
  // ERR_NX_ILLEGAL_USE for NxLK_NONE and ERR_NX_OBJECT_ALREADY_LOCKED when
  // the bit is set already (the word unchanged in both cases).
  int Encode(u32& word) const;
  // The lock of the lowest non-zero byte, by the lowest of its six bits;
  // NxLK_NONE at NxFLAT for 0.
  void Decode(u32 word);

  NxDepthMode depth = NxFLAT;
  NxLockType type = NxLK_NONPERS;
  u16 retrynum = 0;
  NxLockMode mode = NxLK_NONE;
};

// The access a mode needs: NxACC_READ, NxACC_WRITE, NxACC_DELETE, or 0 for
// NxLK_NONE and any other value.
NX_EXPORT u16 NxLockMode2Access(u16 mode);
// The position (0 to 5) of the highest own bit, or -1 without one; 4 is
// added when the transaction bit is set.
NX_EXPORT int NxLockMode2Index(u16 mode);
// The lock index table (0 READvDELETE ... 5 EXCLUSIVE, 6 TRANSACT_WRITE,
// 7 TRANSACT_DELETE); NxLK_NONE outside 0 to 7.
NX_EXPORT NxLockMode Index2NxLockMode(int index);
// The position of the highest set bit (UPDATE counts as 1); -1 for 0.
NX_EXPORT int NxWatchMode2Index(u16 mode);
// The watch index table (0 STORE ... 5 UNLOCK); NxWATCH_NONE outside.
NX_EXPORT NxWatchMode Index2NxWatchMode(int index);

#endif  // NX_INC_NXLOCK_H_
