// One member value used for ordering query results (NxQSortValue) and the
// description of one sort position (NxQSortValueDesc).
#ifndef NX_INC_NXQSORTVALUE_H_
#define NX_INC_NXQSORTVALUE_H_

#include "inc/nxexport.h"
#include "inc/nxtypmgr.h"
#include "sys/nxplatform.h"

// The value in stored form in a block of its own, allocated with malloc
// and freed with free. A result-list entry holds an array of them made by
// AllocArray, whose element count sits ahead of the array.
// Plain record; not thread-safe.
class NX_EXPORT NxQSortValue {
 public:
  static constexpr u16 kFixed = 0x0001;  // an assignment keeps the value

  NxQSortValue() = default;
  NxQSortValue(const NxQSortValue&) = delete;
  // Keeps a value that holds data and is fixed; otherwise releases the
  // block and takes a copy of other's bytes (the out-of-memory handler is
  // called when no block can be had) and its flags.
  NxQSortValue& operator=(const NxQSortValue& other);
  // The owner releases the block (Clear); the destructor does not.
  ~NxQSortValue() = default;

  // Releases the block; pointer, length and flags become 0.
  void Clear();

  // An array of `count` empty values; null when no memory is left.
  static NxQSortValue* AllocArray(u32 count);
  // The count an array from AllocArray was made with (0 for null).
  static u32 ArrayCount(const NxQSortValue* array);
  // Clears every value of the array and releases it.
  static void FreeArray(NxQSortValue* array);

  u8* data = nullptr;
  u16 length = 0;
  u16 flags = 0;
};
static_assert(sizeof(NxQSortValue) == 16, "a sort value is 16 bytes");

// One sort position. The query plan owns the array of them and shares it
// with the result lists of that plan.
struct NxQSortValueDesc {
  static constexpr u32 kDescending = 1;  // order: any other value ascends
  static constexpr u16 kFormatC1 = 0x0001;  // flags: compare format 0xC1, not 0x81

  NxTypeCmpFunc compare = nullptr;  // the member's base type's compare function
  u16 numberOfValueElements = 1;    // 0: the position takes no part in ordering
  u32 order = 0;
  i16 maximumLength = 0;            // compare at most this many bytes; <= 0: no limit
  u16 flags = 0;
};

#endif  // NX_INC_NXQSORTVALUE_H_
