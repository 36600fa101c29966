// Helpers of the query tests: a query's queue as bytes, little-endian byte
// builders, and an allocator of the base library that refuses to grow a
// buffer past a limit.
#ifndef NX_NXCORE_TEST_QUERY_QUERY_TEST_UTIL_H_
#define NX_NXCORE_TEST_QUERY_QUERY_TEST_UTIL_H_

#include <cstdlib>
#include <initializer_list>
#include <vector>

#include "base/allocator.h"
#include "inc/nxbucket.h"
#include "inc/nxparamset.h"
#include "inc/nxquery.h"
#include "inc/nxstring.h"
#include "inc/tools/nxmemory.h"

namespace nxtest {

using Bytes = std::vector<u8>;

inline Bytes QueueBytes(const NxQuery& q) {
  MemQueue& queue = const_cast<MemQueue&>(q.GetQueue());
  const u8* p = queue.GetPtr(0);
  return Bytes(p, p + queue.SizeGet());
}

// An operation id in its stored form.
inline Bytes OpId(u32 op) {
  Bytes b;
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<u8>(op >> (8 * i)));
  return b;
}

// Reads the payload of the current operation op; 0 or the error.
inline int GetCurrent(NxQuery& q, NxOpId op) {
  NxClassId cid, sub;
  u16 index = 0, elements = 0, cmp = 0, countCmp = 0, flags = 0, value16 = 0;
  char type = 0;
  u32 count = 0;
  i16 first = 0, second = 0;
  NxSortOp order = NxSORT_FORWARD;
  NxString text;
  NxParameterSet* params = nullptr;
  void* value = nullptr;
  NxQuery* found = nullptr;
  u8 byte = 0;
  int rc = 0;
  switch (op) {
    case NxQOP_MEMBER:
      rc = q.GetMember(cid, index, type, elements, &value, cmp, count, countCmp);
      delete[] static_cast<u8*>(value);
      break;
    case NxQOP_ARGUMENT:
      rc = q.GetArgument(cid, index, text, params);
      delete params;
      break;
    case NxQOP_SORT:
      rc = q.GetSortMember(cid, index, type, elements, order, first, second, flags);
      break;
    case NxQOP_SUBQUERY: rc = q.GetSubQuery(sub, cid, index, found, count, countCmp); break;
    case NxQOP_BOOLOP: rc = q.GetBoolOp(byte); break;
    case NxQOP_CONSTANT: rc = q.GetConstant(value16); break;
    default: break;
  }
  return rc;
}

// Reads the next operation with its payload; 0 or the first error.
inline int ReadOne(NxQuery& q, NxOpId& op) {
  const int rc = q.NextOperation(op);
  return rc < 0 ? rc : GetCurrent(q, op);
}

// Appends little-endian fields: Le(b, {2, 4}) appends the u16 2 and
// Le32(b, 7) the u32 7.
inline void Le16(Bytes& b, u16 v) {
  b.push_back(static_cast<u8>(v));
  b.push_back(static_cast<u8>(v >> 8));
}
inline void Le32(Bytes& b, u32 v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<u8>(v >> (8 * i)));
}
inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// While alive, buffers of the base library cannot grow past `limit` bytes;
// the out-of-memory handler returns instead of ending the process.
class GrowthLimit {
 public:
  explicit GrowthLimit(size_t limit)
      : previousHandler_(mmNxSetHandler(&Refused)), previousRealloc_(NxSetBaseRealloc(&Limited)) {
    limit_ = limit;
    refusals = 0;
  }
  ~GrowthLimit() {
    NxSetBaseRealloc(previousRealloc_);
    mmNxSetHandler(previousHandler_);
  }
  GrowthLimit(const GrowthLimit&) = delete;
  GrowthLimit& operator=(const GrowthLimit&) = delete;

  static inline int refusals = 0;

 private:
  static int Refused(unsigned long) {
    ++refusals;
    return 0;
  }
  static void* Limited(void* block, size_t size) {
    if (size > limit_) return nullptr;
    return std::realloc(block, size);
  }
  static inline size_t limit_ = 0;
  NxMemoryHandler previousHandler_;
  NxReallocFunction previousRealloc_;
};

}  // namespace nxtest

#endif  // NX_NXCORE_TEST_QUERY_QUERY_TEST_UTIL_H_
