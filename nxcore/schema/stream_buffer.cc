// The stream buffer of basic types with their own conversion.
#include "inc/nxstreambuffer.h"

#include <cstring>

#include "inc/nxblob.h"
#include "inc/nxbuffer.h"
#include "inc/nxerror.h"
#include "inc/nxmetatype.h"
#include "inc/nxtypmgr.h"

// Moves strings, booleans and blobs between the caller and the underlying buffer one item at a
// time, and only when the attached type has the matching id. Put and Get check through Stores
// first and answer a mismatch code without touching the buffer. FlushedPut stores the value and
// then calls Flush, which does nothing here and answers 0. The destructor only forgets the buffer
// and the type and deletes neither.
NxStreamBuffer::~NxStreamBuffer() {
  buffer_ = nullptr;
  type_ = nullptr;
}

// The cast keeps ids above 127 comparable: where char is signed, such an id would otherwise
// promote to a negative int.
bool NxStreamBuffer::Stores(char typeId) const {
  return type_ != nullptr && buffer_ != nullptr && type_->GetTypeId() == static_cast<u8>(typeId);
}

int NxStreamBuffer::Put(const NxString& value) {
  if (!Stores(NxSTRING_T)) return ERR_NX_TYPE_MISMATCH;
  NxString copy(value);
  (void)buffer_->Put(&copy, NxSTRING_T, 1);  // the byte count it answers
  return 0;
}

int NxStreamBuffer::Get(NxString& value) {
  if (!Stores(NxSTRING_T)) return ERR_NX_TYPE_MISMATCH;
  (void)buffer_->Get(&value, NxSTRING_T, 1);
  return 0;
}

int NxStreamBuffer::Put(NxBoolean value) {
  if (!Stores(NxBOOLEAN_T)) return ERR_NX_TYPE_MISMATCH;
  (void)buffer_->Put(&value, NxBOOLEAN_T, 1);
  return 0;
}

int NxStreamBuffer::Get(NxBoolean& value) {
  if (!Stores(NxBOOLEAN_T)) return ERR_NX_TYPE_MISMATCH;
  (void)buffer_->Get(&value, NxBOOLEAN_T, 1);
  return 0;
}

int NxStreamBuffer::FlushedPut(const NxString& value) {
  const int rc = Put(value);
  return rc == 0 ? Flush() : rc;
}

int NxStreamBuffer::FlushedPut(NxBoolean value) {
  const int rc = Put(value);
  return rc == 0 ? Flush() : rc;
}

int NxStreamBuffer::FlushedPut(const unsigned char* bytes, unsigned int length) {
  if (!Stores(NxBLOB_T)) return ERR_NX_TYPE_MISMATCH;
  NxBlob blob(bytes, static_cast<int>(length));
  (void)buffer_->Put(&blob, NxBLOB_T, 1);
  return Flush();
}

// On entry length is the room in bytes, on return the size of the blob. With room 16 and a blob of
// 20 bytes, length becomes 20, bytes stays untouched and the answer is ERR_NX_OVERFLOW.
int NxStreamBuffer::Get(unsigned char* bytes, unsigned int& length) {
  if (!Stores(NxBLOB_T)) return ERR_NX_TYPE_MISMATCH;
  const unsigned int room = length;
  NxBlob blob;
  (void)buffer_->Get(&blob, NxBLOB_T, 1);
  length = static_cast<unsigned int>(blob.Length());
  if (length > room) return ERR_NX_OVERFLOW;
  if (length > 0) std::memcpy(bytes, blob.Seek(0, static_cast<int>(length)), length);
  return 0;
}

// SetPos takes an offset from the origin while GetPos counts the origin in, hence the subtraction:
// position 140 with origin 100 goes back as 40.
int NxStreamBuffer::GetLen(unsigned int& length) {
  if (!Stores(NxBLOB_T)) return 0;
  // Read the blob and step back, so that a Get that follows finds it.
  const unsigned int position = buffer_->GetPos();
  NxBlob blob;
  (void)buffer_->Get(&blob, NxBLOB_T, 1);
  (void)buffer_->SetPos(position - buffer_->GetOrigin());
  length = static_cast<unsigned int>(blob.Length());
  return 0;
}

int NxStreamBuffer::Flush() { return 0; }

int NxStreamBuffer::Put(const wchar_t*) { return ERR_NX_NOT_IMPL; }
int NxStreamBuffer::FlushedPut(const wchar_t*) { return ERR_NX_NOT_IMPL; }
int NxStreamBuffer::Put(const unsigned char*, unsigned int) { return ERR_NX_NOT_IMPL; }
