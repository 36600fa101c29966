// A byte queue of typed values in their stored form (format byte 1), each
// written and read through the type manager.
//
// Not thread-safe.
#ifndef NX_INC_SMARTMEMQUEUE_H_
#define NX_INC_SMARTMEMQUEUE_H_

#include <string>

#include "inc/nxexport.h"
#include "inc/tools/memfile.h"
#include "sys/nxplatform.h"

class NxString;
class NxTypeMgr;

class NX_EXPORT SmartMemQueue : public MemQueue {
 public:
  explicit SmartMemQueue(NxTypeMgr* typeMgr, u16 compacting = 0)
      : MemQueue(compacting), typeMgr_(typeMgr) {}

  // Appends (takes) `count` values of the base type in their stored form:
  // 0, the queue's error, ERR_NX_NOT_IMPL for a type without a stored form,
  // ERR_NX_BUFFER_CORRUPTED when the bytes do not load as the type.
  int SmartPut(char typeId, void* value, u32 count);
  int SmartGet(char typeId, void* value, u32 count);

  using MemQueue::Get;
  using MemQueue::Put;
  int Put(const NxString& value);
  int Get(NxString& value);
  // As 8-bit text in the string's stored form.
  int Put(const std::string& value);
  int Get(std::string& value);
  int Put(int value);
  int Get(int& value);
  int Put(short value);
  int Get(short& value);

 private:
  NxTypeMgr* typeMgr_;
};

#endif  // NX_INC_SMARTMEMQUEUE_H_
