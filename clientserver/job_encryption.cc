// The payload forms of encryption keys and description chains.
#include <memory>
#include <new>

#include "clientserver/nixo_com_job.h"
#include "inc/nxencdesc.h"
#include "inc/nxenckey.h"
#include "inc/nxerror.h"
#include "inc/nxparamset.h"
#include "inc/nxstring.h"
#include "inc/nxtypmgr.h"
#include "inc/tools/nxrawbuffer.h"

// Raw buffer: its length and its bytes. The reader holds the length
// against the body before it makes room; a null target drops the bytes.
int NxNixoComJob::PutRawBuffer(const NxRawBuffer* buffer) {
  const u32 length = buffer != nullptr && buffer->GetBuf() != nullptr ? buffer->GetBufLen() : 0;
  int rc = AssureMoreSpace(4 + length);
  if (rc == 0) rc = PutData(&length, NxU4B_T, 1);
  if (rc == 0 && length != 0) rc = PutData(buffer->GetBuf(), length);
  return rc;
}

int NxNixoComJob::GetRawBuffer(NxRawBuffer* buffer) {
  u32 length = 0;
  int rc = GetCount(1, length);
  if (rc != 0 || length == 0) return rc;
  if (buffer == nullptr) {
    Consume(length);  // held against the body by GetCount
    return 0;
  }
  rc = buffer->EnsureCapacity(length);
  if (rc != 0) return rc;
  return GetData(buffer->GetBuf(), length);
}

// Key: the key's length, then its bytes as a raw buffer (u32 length and
// the bytes). Only the bytes in use travel.
int NxNixoComJob::PutEncryptionKey(const NxEncryptionKey* key) {
  const u32 length = key != nullptr ? key->GetLen() : 0;
  int rc = PutData(&length, NxU4B_T, 1);
  if (rc == 0) rc = PutData(&length, NxU4B_T, 1);
  if (rc == 0 && length != 0) rc = PutData(key->Get(), length);
  return rc;
}

int NxNixoComJob::GetEncryptionKey(NxEncryptionKey* key) {
  u32 lengths[2] = {0, 0};  // the key's, the buffer's
  int rc = GetData(lengths, NxU4B_T, 2);
  if (rc != 0) return rc;
  // A key longer than its buffer would make the key's reader run past it.
  if (lengths[1] > Rest() || lengths[0] > lengths[1]) return ERR_NXC_DATA_LOST;
  std::unique_ptr<u8[]> bytes;
  if (lengths[1] != 0) {
    bytes.reset(new (std::nothrow) u8[lengths[1]]);
    if (bytes == nullptr) return ERR_NX_MEMORY;
    rc = GetData(bytes.get(), lengths[1]);
    if (rc != 0) return rc;
  }
  if (key == nullptr) return 0;
  return key->Set(bytes.get(), lengths[0]);
}

// Description chain: per link a present byte 1, the two names, the key,
// whether parameters follow and then they, the flags; a present byte 0
// ends the chain. Links are walked in a loop: a long chain from the wire
// cannot exhaust the stack.
int NxNixoComJob::PutEncryptionDesc(const NxEncryptionDesc* desc) {
  int rc = 0;
  for (const NxEncryptionDesc* d = desc; rc == 0; d = d->next) {
    const u8 present = d != nullptr ? 1 : 0;
    rc = PutData(&present, NxU1B_T, 1);
    if (rc != 0 || d == nullptr) break;
    const NxString names[2] = {d->module, d->type};
    rc = PutData(names, NxSTRING_T, 2);
    if (rc == 0) rc = PutEncryptionKey(&d->key);
    const u8 hasParams = d->params != nullptr ? 1 : 0;
    if (rc == 0) rc = PutData(&hasParams, NxU1B_T, 1);
    if (rc == 0 && hasParams != 0) rc = PutData(d->params);
    if (rc == 0) rc = PutData(&d->flags, NxU2B_T, 1);
  }
  return rc;
}

int NxNixoComJob::GetEncryptionDesc(NxEncryptionDesc* desc) {
  // A null target: the chain is read into a scratch description and dropped.
  std::unique_ptr<NxEncryptionDesc> scratch;
  if (desc == nullptr) {
    scratch.reset(new (std::nothrow) NxEncryptionDesc());
    if (scratch == nullptr) return ERR_NX_MEMORY;
    desc = scratch.get();
  }
  NxEncryptionDesc* d = desc;
  for (bool first = true;; first = false) {
    u8 present = 0;
    int rc = GetData(&present, NxU1B_T, 1);
    if (rc != 0) return rc;
    if (present == 0) return 0;
    if (!first) {
      // A nonempty next description joins the chain.
      auto* next = new (std::nothrow) NxEncryptionDesc();
      if (next == nullptr) return ERR_NX_MEMORY;
      delete d->next;
      d->next = next;
      d = next;
    }
    NxString names[2];
    rc = GetData(names, NxSTRING_T, 2);
    if (rc == 0) rc = GetEncryptionKey(&d->key);
    u8 hasParams = 0;
    if (rc == 0) rc = GetData(&hasParams, NxU1B_T, 1);
    if (rc != 0) return rc;
    d->module = names[0];
    d->type = names[1];
    if (hasParams != 0) {
      if (d->params == nullptr) {
        d->params = new (std::nothrow) NxParameterSet();
        if (d->params == nullptr) return ERR_NX_MEMORY;
      }
      rc = GetData(d->params);
      if (rc != 0) return rc;
    }
    rc = GetData(&d->flags, NxU2B_T, 1);
    if (rc != 0) return rc;
  }
}
