// Encryption keys and encryption descriptions.
#include <string.h>

#include <cstring>
#include <new>

#include "inc/nxencdesc.h"
#include "inc/nxenckey.h"
#include "inc/nxerror.h"
#include "inc/nxparamset.h"

NxEncryptionKeyInterface::~NxEncryptionKeyInterface() = default;

NxEncryptionKey::NxEncryptionKey() : raw_(nullptr, 0, NxRAW_COPY) {}

NxEncryptionKey::NxEncryptionKey(const void* bytes, u32 length) : NxEncryptionKey() {
  (void)Set(const_cast<void*>(bytes), length);  // out of memory leaves the key empty
}

NxEncryptionKey::NxEncryptionKey(const NxEncryptionKey& other) : NxEncryptionKey() {
  (void)Set(const_cast<void*>(other.Get()), other.length_);  // as above
}

NxEncryptionKey& NxEncryptionKey::operator=(const NxEncryptionKey& other) {
  if (this != &other) {
    Wipe();
    (void)Set(const_cast<void*>(other.Get()), other.length_);  // as above
  }
  return *this;
}

NxEncryptionKey::~NxEncryptionKey() { Wipe(); }

void NxEncryptionKey::Wipe() {
  // explicit_bzero: a store the compiler may not drop as dead.
  if (raw_.GetBuf() != nullptr) explicit_bzero(raw_.GetBuf(), raw_.GetBufLen());
}

NxEncryptionKeyInterface* NxEncryptionKey::Clone() const {
  NxEncryptionKey* copy = new (std::nothrow) NxEncryptionKey;
  if (copy == nullptr) return nullptr;
  if (copy->Set(const_cast<void*>(Get()), length_) < 0) {
    delete copy;
    return nullptr;
  }
  return copy;
}

int NxEncryptionKey::Set(void* bytes, u32 length) {
  if (length > length_) {
    // The buffer may be replaced: no copy of the old key stays behind.
    Wipe();
    int rc = raw_.EnsureCapacity(length);
    if (rc < 0) {
      length_ = 0;
      return rc;
    }
  }
  if (length > 0 && bytes != nullptr) std::memmove(raw_.GetBuf(), bytes, length);
  length_ = length;
  return 0;
}

int NxEncryptionKey::Compare(const NxEncryptionKey& other) const {
  const u32 common = length_ < other.length_ ? length_ : other.length_;
  if (common > 0) {
    int r = std::memcmp(Get(), other.Get(), common);
    if (r != 0) return r < 0 ? -1 : 1;
  }
  if (length_ == other.length_) return 0;
  return length_ < other.length_ ? -1 : 1;
}

NxEncryptionDesc::NxEncryptionDesc() = default;

NxEncryptionDesc::NxEncryptionDesc(const NxString& moduleName, const NxString& typeName,
                                   const void* keyData, u32 keyLength,
                                   const NxParameterSet* parameters)
    : module(moduleName), type(typeName), key(keyData, keyLength) {
  if (parameters != nullptr) params = new (std::nothrow) NxParameterSet(*parameters);
}

NxEncryptionDesc::NxEncryptionDesc(const NxEncryptionDesc& other)
    : module(other.module), type(other.type), key(other.key), flags(other.flags) {
  if (other.params != nullptr) params = new (std::nothrow) NxParameterSet(*other.params);
  // The chain is copied link by link, so a long chain needs no deep
  // recursion.
  NxEncryptionDesc** tail = &next;
  for (const NxEncryptionDesc* from = other.next; from != nullptr; from = from->next) {
    NxEncryptionDesc* link = new (std::nothrow) NxEncryptionDesc;
    if (link == nullptr) break;
    link->module = from->module;
    link->type = from->type;
    link->key = from->key;
    link->flags = from->flags;
    if (from->params != nullptr) link->params = new (std::nothrow) NxParameterSet(*from->params);
    *tail = link;
    tail = &link->next;
  }
}

NxEncryptionDesc::~NxEncryptionDesc() {
  delete params;
  // Unlinks the chain first, so that each link's destructor finds no chain
  // of its own and a long chain needs no deep recursion.
  NxEncryptionDesc* link = next;
  next = nullptr;
  while (link != nullptr) {
    NxEncryptionDesc* following = link->next;
    link->next = nullptr;
    delete link;
    link = following;
  }
}

void NxEncryptionDesc::SetParameterSet(NxParameterSet* p) {
  delete params;
  params = p;
}

bool NxEncryptionDesc::operator==(const NxEncryptionDesc& other) const {
  const NxEncryptionDesc* a = this;
  const NxEncryptionDesc* b = &other;
  for (; a != nullptr && b != nullptr; a = a->next, b = b->next) {
    if (!(a->module == b->module) || !(a->type == b->type) || a->key.Compare(b->key) != 0) {
      return false;
    }
    if ((a->params == nullptr) != (b->params == nullptr)) return false;
    if (a->params != nullptr && !(*a->params == *b->params)) return false;
  }
  return a == nullptr && b == nullptr;
}
