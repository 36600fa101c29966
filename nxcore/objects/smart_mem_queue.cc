// The typed byte queue.
#include "inc/smartmemqueue.h"

#include "inc/nxerror.h"

namespace {
// Base type ids of the values the queue carries.
constexpr char kTypeShort = 1;
constexpr char kTypeInt = 2;
constexpr char kTypeString = 11;
}  // namespace

int SmartMemQueue::SmartPut(char /*typeId*/, void* /*value*/, u32 /*count*/) {
  // The stored forms belong to the type manager.
  return ERR_NX_NOT_IMPL;
}

int SmartMemQueue::SmartGet(char /*typeId*/, void* /*value*/, u32 /*count*/) {
  return ERR_NX_NOT_IMPL;
}

int SmartMemQueue::Put(const std::string& value) {
  return SmartPut(kTypeString, const_cast<std::string*>(&value), 1);
}
int SmartMemQueue::Get(std::string& value) { return SmartGet(kTypeString, &value, 1); }
int SmartMemQueue::Put(int value) { return SmartPut(kTypeInt, &value, 1); }
int SmartMemQueue::Get(int& value) { return SmartGet(kTypeInt, &value, 1); }
int SmartMemQueue::Put(short value) { return SmartPut(kTypeShort, &value, 1); }
int SmartMemQueue::Get(short& value) { return SmartGet(kTypeShort, &value, 1); }
