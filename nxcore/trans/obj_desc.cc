// The abstract object descriptor and the owners of an object's key image
// and sub-object queue.
#include "inc/nxobjdesc.h"

#include <cstring>
#include <new>

#include "inc/nxerror.h"
#include "inc/tools/nxmemory.h"

// ---------------------------------------------------------------------------
// NxKeyRegs

int NxKeyRegs::Assign(const NxKeyRegs& other) {
  if (this == &other) return 0;
  if (other.keyReg_ == nullptr || other.keyReg_->SizeGet() == 0) {
    Clear();
    return 0;
  }
  const int size = other.keyReg_->SizeGet();
  if (keyReg_ == nullptr && MakeKeyReg(size) == nullptr) return ERR_NX_MEMORY;
  // A failed resize drops the image altogether, so a failed copy leaves the object empty rather
  // than holding part of a key.
  if (keyReg_->SizeSet(size) != 0) {
    Clear();
    return ERR_NX_MEMORY;
  }
  std::memcpy(keyReg_->GetPtr(0), other.keyReg_->GetPtr(0), static_cast<size_t>(size));
  return 0;
}

// The register stays owned here and has one read position: each call rewinds it, also for a reader
// that is partway through.
NxKeyReg* NxKeyRegs::GetKeyReg() const {
  if (keyReg_ == nullptr) return nullptr;
  u32 length = 0;
  (void)keyReg_->Seek(0, NxMF_START, &length);  // read from the start
  return keyReg_;
}

NxKeyReg* NxKeyRegs::MakeKeyReg(int size) {
  // The old image goes first, so it is lost even when the new allocation fails.
  Clear();
  keyReg_ = new (std::nothrow) NxKeyReg(size);
  if (keyReg_ == nullptr) NxCallMemoryHandler(sizeof(NxKeyReg));
  return keyReg_;
}

void NxKeyRegs::Adopt(NxKeyReg* reg) {
  // Without this test, adopting the register already held would delete it and keep a dangling
  // pointer.
  if (reg == keyReg_) return;
  delete keyReg_;
  keyReg_ = reg;
}

void NxKeyRegs::Take(NxKeyRegs& other) {
  if (this == &other) return;
  if (other.keyReg_ == nullptr || other.keyReg_->SizeGet() == 0) {
    Clear();
    other.Clear();
    return;
  }
  Adopt(other.keyReg_);
  // Ownership has moved; with the pointer left in place both objects would delete the register.
  other.keyReg_ = nullptr;
}

void NxKeyRegs::Clear() {
  delete keyReg_;
  keyReg_ = nullptr;
}

// ---------------------------------------------------------------------------
// NxObjRegs

NxObjRegs::NxObjRegs(const NxObjRegs& other) { (void)Assign(other); }

int NxObjRegs::Assign(const NxObjRegs& other) {
  if (this == &other) return 0;
  // Covers a missing queue too, so other.queue_ can be followed below.
  if (other.IsEmpty()) {
    Clear();
    return 0;
  }
  if (queue_ == nullptr) queue_ = new (std::nothrow) NxSubObjQueue();
  if (queue_ == nullptr) {
    NxCallMemoryHandler(sizeof(NxSubObjQueue));
    return ERR_NX_MEMORY;
  }
  *queue_ = *other.queue_;
  // A copy that was cut short is told by its size and discarded whole.
  if (queue_->SizeGet() != other.queue_->SizeGet()) {
    Clear();
    return ERR_NX_MEMORY;
  }
  return 0;
}

void NxObjRegs::Clear() {
  delete queue_;
  queue_ = nullptr;
}

bool NxObjRegs::IsEmpty() const { return queue_ == nullptr || queue_->IsEmpty(); }

NxSubObjQueue* NxObjRegs::GetObjReg(u16 create) {
  if (queue_ == nullptr && create != 0) {
    queue_ = new (std::nothrow) NxSubObjQueue();
    if (queue_ == nullptr) NxCallMemoryHandler(sizeof(NxSubObjQueue));
  }
  return queue_;
}

void NxObjRegs::Take(NxObjRegs& other) {
  if (this == &other) return;
  Clear();
  queue_ = other.queue_;
  other.queue_ = nullptr;
}

// ---------------------------------------------------------------------------
// NxObjDesc

NxObjDesc::~NxObjDesc() { flags = NxOD_DESTROYED; }

NxObjDesc* NxObjDesc::Level0() {
  NxObjDesc* d = this;
  // Every copy's Prev leads one level down; a broken chain ends the walk.
  while (d->Level() != 0) {
    NxObjDesc* prev = d->Prev();
    // The last descriptor reached is returned, so the result is never null, but its level may then
    // not be 0.
    if (prev == nullptr) break;
    d = prev;
  }
  return d;
}

bool NxObjDesc::RefreshNeeded() const {
  // An abort alone asks for no refresh; one of the two state flags must be set with it. Otherwise
  // a refresh is needed until both the sub-object and the key flags are set.
  if ((flags & NxOD_ABORTED) != 0 && (flags & (NxOD_STATE_1000 | NxOD_STATE_2000)) != 0) {
    return true;
  }
  return (flags & NxOD_HAS_SUBOBJECTS) == 0 || (flags & NxOD_HAS_KEYS) == 0;
}
