// The typed byte queue: values go in and out in the type manager's stored
// form, little-endian (format byte 1).
#include "inc/smartmemqueue.h"

#include <vector>

#include "inc/nxerror.h"
#include "inc/nxstring.h"
#include "inc/nxtypmgr.h"

int SmartMemQueue::SmartPut(char typeId, void* value, u32 count) {
  if (typeMgr_ == nullptr || value == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  const u32 size = typeMgr_->DiskLenGet(typeId, value, NX_FORMAT_RECORD, count);
  // A type without its stored form answers no size.
  if (size == 0) return ERR_NX_NOT_IMPL;
  std::vector<u8> image(size);
  if (typeMgr_->Store(typeId, image.data(), value, NX_FORMAT_RECORD, count) != size) {
    return ERR_NX_NOT_IMPL;
  }
  return Put(image.data(), size);
}

int SmartMemQueue::SmartGet(char typeId, void* value, u32 count) {
  if (typeMgr_ == nullptr || value == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  const u32 unread = static_cast<u32>(SizeGet()) - ReadOffset();
  if (unread == 0) return ERR_MEMQ_EMPTY;
  // The stored values' size, measured where reading goes on; a record that
  // reaches past the data measures more than is there.
  u32 window = 0;
  (void)Seek(static_cast<int>(ReadOffset()), NxMF_START, &window);
  const u32 size = typeMgr_->DiskLenGetFromMemFile(typeId, this, NX_FORMAT_RECORD, count);
  if (size == 0) return ERR_NX_NOT_IMPL;
  if (size > unread) return ERR_MEMQ_TOO_FEW_BYTES;
  std::vector<u8> image(size);
  const int rc = Get(image.data(), size);
  if (rc < 0) return rc;
  if (typeMgr_->Load(typeId, value, image.data(), NX_FORMAT_RECORD, count) != size) {
    return ERR_NX_BUFFER_CORRUPTED;
  }
  return 0;
}

int SmartMemQueue::Put(const NxString& value) {
  return SmartPut(NxSTRING_T, const_cast<NxString*>(&value), 1);
}
int SmartMemQueue::Get(NxString& value) { return SmartGet(NxSTRING_T, &value, 1); }
int SmartMemQueue::Put(const std::string& value) {
  // A string holds less; a cut text must not arrive as if it were whole.
  if (value.size() >= NxSTRING_MAX_BUFFER) return ERR_NX_RANGE;
  return Put(NxString(value.c_str()));
}
int SmartMemQueue::Get(std::string& value) {
  NxString s;
  const int rc = Get(s);
  if (rc == 0) value = s.StrGet();
  return rc;
}
int SmartMemQueue::Put(int value) { return SmartPut(NxLONG_T, &value, 1); }
int SmartMemQueue::Get(int& value) { return SmartGet(NxLONG_T, &value, 1); }
int SmartMemQueue::Put(short value) { return SmartPut(NxSHORT_T, &value, 1); }
int SmartMemQueue::Get(short& value) { return SmartGet(NxSHORT_T, &value, 1); }
