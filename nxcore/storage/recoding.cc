// The re-encryption wrapper: the old and the new encryption of a database
// applied in turn, as each block-file call selects them.
#include "nxcore/inc/nxrecoding.h"

#include <cstring>
#include <new>

#include "inc/nxencbuf.h"
#include "inc/nxerror.h"

namespace {

using Operation = int (NxEncryption::*)(NxEncryptionBufferInterface*,
                                        NxEncryptionBufferInterface*&, NxEncryptionProperties);

void Destroy(NxEncryption*& encryption) {
  if (encryption != nullptr) encryption->CallDestructor(nullptr);
  encryption = nullptr;
}

// Copies the bytes of `from` into `to`.
int CopyInto(NxEncryptionBufferInterface* from, NxEncryptionBufferInterface* to) {
  const unsigned int length = from->GetDataLen();
  int rc = to->EnsureCapacity(length);
  if (rc >= 0) rc = to->SetDataLen(length);
  if (rc < 0) return rc;
  if (length > 0) std::memcpy(to->GetData(), from->GetData(), length);
  return 0;
}

// Applies `a` and then `b` (either may be null: skipped) to `in`; the
// result ends in `out` or, in place, in `in` itself.
int Apply(NxEncryption* a, NxEncryption* b, Operation op, NxEncryptionBufferInterface* in,
          NxEncryptionBufferInterface*& out, NxEncryptionProperties props) {
  const bool inPlace = (props & NX_ENC_PROPS_IN_PLACE) != 0;
  if (a == nullptr && b == nullptr) {
    out = in;
    return 0;
  }
  if (a == nullptr || b == nullptr) {
    NxEncryption* only = a != nullptr ? a : b;
    const int rc = (only->*op)(in, out, props);
    if (inPlace) out = in;
    return rc;
  }
  if (inPlace) {
    NxEncryptionBufferInterface* ignored = in;
    int rc = (a->*op)(in, ignored, props);
    out = in;
    if (rc < 0) return rc;
    ignored = in;
    rc = (b->*op)(in, ignored, props);
    return rc;
  }
  NxEncryptionBuffer between(nullptr, 0, 0, NxRAW_COPY);
  NxEncryptionBufferInterface* middle = &between;
  int rc = (a->*op)(in, middle, props);
  if (rc < 0) return rc;
  if (middle == nullptr) return ERR_NX_INTERNAL_ERROR;
  NxEncryptionBufferInterface* result = out;
  rc = (b->*op)(middle, result, props);
  if (rc < 0) return rc;
  if (result != middle) {
    out = result;
    return rc;
  }
  // The second worked in place on its input: the caller's input itself
  // when the first did too, else the temporary, which goes away.
  if (middle == in) {
    out = in;
    return rc;
  }
  if (out == nullptr) return ERR_NX_INTERNAL_ERROR;
  const int copied = CopyInto(middle, out);
  return copied < 0 ? copied : rc;
}

}  // namespace

NxRecoding::NxRecoding(NxEncryption* first, NxEncryption* second)
    : first_(first), second_(second) {
  properties = NX_ENC_PROPS_RECODING;
  const bool firstInPlace = first == nullptr || (first->properties & NX_ENC_PROPS_IN_PLACE_ABLE) != 0;
  const bool secondInPlace =
      second == nullptr || (second->properties & NX_ENC_PROPS_IN_PLACE_ABLE) != 0;
  if (firstInPlace && secondInPlace) properties |= NX_ENC_PROPS_IN_PLACE_ABLE;
}

NxRecoding::~NxRecoding() {
  Destroy(first_);
  Destroy(second_);
}

void NxRecoding::CallDestructor(void* place) {
  if (place == nullptr) {
    delete this;
  } else {
    static_cast<NxRecoding*>(place)->~NxRecoding();
  }
}

int NxRecoding::SetKey(const NxEncryptionKeyInterface*) { return 0; }

NxEncryption* NxRecoding::ReleaseSecond() {
  NxEncryption* second = second_;
  second_ = nullptr;
  return second;
}

int NxRecoding::Encrypt(NxEncryptionBufferInterface* in, NxEncryptionBufferInterface*& out,
                        NxEncryptionProperties props) {
  NxEncryption* a = (props & NX_ENC_PROPS_APPLY_OLD) != 0 ? first_ : nullptr;
  NxEncryption* b = (props & NX_ENC_PROPS_APPLY_NEW) != 0 ? second_ : nullptr;
  return Apply(a, b, &NxEncryption::Encrypt, in, out, props);
}

int NxRecoding::Decrypt(NxEncryptionBufferInterface* in, NxEncryptionBufferInterface*& out,
                        NxEncryptionProperties props) {
  NxEncryption* a = (props & NX_ENC_PROPS_APPLY_NEW) != 0 ? second_ : nullptr;
  NxEncryption* b = (props & NX_ENC_PROPS_APPLY_OLD) != 0 ? first_ : nullptr;
  return Apply(a, b, &NxEncryption::Decrypt, in, out, props);
}
