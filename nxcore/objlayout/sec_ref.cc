// Secondary references: an object's reference with its stored form.
#include "inc/nxsecref.h"

#include <cstring>

#include "inc/nxtypmgr.h"

int NxSecRef::Init(const NxTypeMgr* types, const void* image, u32 length) {
  if (length != kStoredSize || image == nullptr) return -1;
  if (types->Load(NxREF_T, &ref, image, NX_FORMAT_RECORD, 1) != kStoredSize) return -1;
  // Copied only after the image has loaded at its full size, so a -1 leaves stored and
  // storedLength as they were.
  std::memcpy(stored, image, kStoredSize);
  storedLength = kStoredSize;
  return 0;
}

int NxSecRef::Init(const NxTypeMgr* types, const NxRef& reference) {
  ref = reference;
  // The stored form is made from the member just set, which keeps the two in step.
  storedLength = types->Store(NxREF_T, stored, &ref, NX_FORMAT_RECORD, 1);
  return 0;
}

int NxSecRef::Init(const NxTypeMgr* types, const NxLocalRef& reference) {
  NxRef full;
  full = reference;
  // The widened reference takes the overload above, so both kinds are stored alike.
  return Init(types, full);
}
