// Bit maps and stacks of small values.
//
// _NxBitString is a fixed-length map of bits that keeps the number of set
// bits up to date; bit i lives in byte i/8 at bit i mod 8.
//
// NxBitsStack is a stack of small values, each given within `width` bits
// (the same width on every call). With capacity 0 it lives inline in one
// 64-bit word (bit 0 set, count in bits 1..6, values from bit 7 on, at most
// 57 bits of values); otherwise the word points to a heap block of one byte
// per value.
//
// Not thread-safe; each belongs to its owner.
#ifndef NX_INC_TOOLS_NXBITSTRING_H_
#define NX_INC_TOOLS_NXBITSTRING_H_

#include "nxexport.h"
#include "sys/nxplatform.h"
#include "tools/nxcontainer_codes.h"

// Result of the area tests on a conflict and of the bit stack when full,
// empty or too small.
#define NX_BITS_REFUSED (-1)

class NX_EXPORT _NxBitString {
 public:
  // All bits clear.
  explicit _NxBitString(u32 length);
  _NxBitString(const _NxBitString&) = delete;
  _NxBitString& operator=(const _NxBitString&) = delete;
  ~_NxBitString();

  // ERR_NX_RANGE when i is not below the length.
  int Set(u32 i);
  int Reset(u32 i);
  // value is the bit's mask within its byte: non-zero exactly when set.
  int Get(u32 i, int& value) const;
  // Toggles bit i; previous is 1 when it was set, else 0.
  int Flip(u32 i, int& previous);
  // Sets n bits from start when all are clear; otherwise conflict is the
  // distance of the first set bit from start and nothing changes
  // (NX_BITS_REFUSED).
  int TestAndSetArea(u32 start, u32 n, u32& conflict);
  // The mirror image: clears n bits from start when all are set.
  int TestAndResetArea(u32 start, u32 n, u32& conflict);
  // The first bit at or after from that is set (value non-zero) or clear
  // (value 0); none: position = length and ERR_NX_RANGE.
  int Find(u32 from, int value, u32& position) const;
  void SetAll();
  void ResetAll();

  u32 Length() const { return length_; }
  // The number of set bits.
  u32 GetNum() const { return set_; }

 private:
  bool IsSet(u32 i) const { return (bits_[i >> 3] >> (i & 7)) & 1; }
  int TestArea(u32 start, u32 n, bool wantSet, u32& conflict) const;

  u8* bits_;
  u32 length_;
  u32 set_ = 0;
};

class NX_EXPORT NxBitsStack {
 public:
  // The inline word's room for values.
  static constexpr u32 kInlineBits = 57;

  // Capacity 0: the inline form; otherwise room for capacity values on the
  // heap.
  explicit NxBitsStack(u32 capacity = 0);
  NxBitsStack(const NxBitsStack& other);
  NxBitsStack& operator=(const NxBitsStack& other);
  ~NxBitsStack();

  // NX_BITS_REFUSED when the stack is full.
  int Push(u8 value, u8 width);
  // NX_BITS_REFUSED when the stack is empty.
  int Pop(u8& value, u8 width);
  // REQUIRES: the stack is not empty.
  void GetTop(u8& value, u8 width) const;
  u32 GetNum() const;
  // Sets the count without checks, to truncate the stack.
  void SetNum(u32 count);
  // Frees a heap block; the stack is then empty and inline.
  void Clear();
  // Moves all values to a new store of capacity values (0: inline);
  // NX_BITS_REFUSED, and nothing changes, when they do not fit or no
  // memory is left.
  int Resize(u32 capacity, u8 width);

  bool IsInline() const { return (word_ & 1) != 0; }

 private:
  struct Heap {
    u32 capacity;
    u32 count;
    u8 values[1];
  };
  static constexpr u64 kEmptyInline = 1;

  Heap* GetHeap() const { return reinterpret_cast<Heap*>(word_); }
  static Heap* MakeHeap(u32 capacity);
  u8 InlineValue(u32 k, u8 width) const;

  u64 word_;
};

#endif  // NX_INC_TOOLS_NXBITSTRING_H_
