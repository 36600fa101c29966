// Channel securities, description managers, the session-key table and the
// database server's verbosity hook.
#include <atomic>
#include <cstdint>
#include <cstring>

#include "inc/nxenckey.h"
#include "inc/nxencfactory.h"
#include "inc/nxerror.h"
#include "inc/nxsecurity.h"
#include "inc/nxservercontext.h"
#include "inc/nxsessioninfo.h"

// The encryption object belongs to this one and is released through its own CallDestructor, not
// with delete; CreateEncryption does the same with the one it replaces.
NxSecurity::~NxSecurity() {
  if (encryption != nullptr) encryption->CallDestructor(nullptr);
}

int NxSecurity::Encrypt(NxEncryptionBufferInterface* in, NxEncryptionBufferInterface*& out,
                        NxEncryptionProperties props) {
  if (encryption == nullptr) return ERR_NX_ENCRYPTION_DESC_IS_NOT_SET;
  return encryption->Encrypt(in, out, props);
}

int NxSecurity::Decrypt(NxEncryptionBufferInterface* in, NxEncryptionBufferInterface*& out,
                        NxEncryptionProperties props) {
  if (encryption == nullptr) return ERR_NX_ENCRYPTION_DESC_IS_NOT_SET;
  return encryption->Decrypt(in, out, props);
}

int NxSecurity::SetKey(void* bytes, u32 length) {
  if (encryption == nullptr) return ERR_NX_ENCRYPTION_DESC_IS_NOT_SET;
  // The key object lives only for this call.
  NxEncryptionKey key(bytes, length);  // wipes its copy when it goes
  return encryption->SetKey(&key);
}

int NxSecurity::CreateEncryption(const NxString& module, const NxString& type,
                                 const NxParameterSet* params) {
  int rc = 0;
  NxEncryption* made = NxEncryptionFactory::CreateEncryption(module, type, params, rc);
  // The old object goes even when the factory failed. If it returned null, Encrypt, Decrypt and
  // SetKey refuse from then on. Nothing carries the old key over, so SetKey must be called again
  // after a change.
  if (encryption != nullptr) encryption->CallDestructor(nullptr);
  encryption = made;
  return rc;
}

NxEncryptionDescManager::~NxEncryptionDescManager() = default;

namespace {

// The table's key for a 4-byte id: its 32-bit value, in the machine's order.
bool IdKey(const NxEncryptionKeyInterface* id, const char*& key) {
  if (id == nullptr || id->GetLen() != 4 || id->Get() == nullptr) return false;
  u32 value = 0;
  std::memcpy(&value, id->Get(), sizeof value);
  key = reinterpret_cast<const char*>(static_cast<std::uintptr_t>(value));
  return true;
}

}  // namespace

NxSessionInfoHashTable::NxSessionInfoHashTable() : NxHashTable(NxHASH_POINTER, OneNxPtrFind) {}

// The table owns the copies Insert made; the keys are plain numbers and need no release.
NxSessionInfoHashTable::~NxSessionInfoHashTable() {
  NxHashIterator it;
  for (NxHashEntry* e = FirstEntry(it); e != nullptr; e = NextEntry(it)) {
    delete static_cast<NxEncryptionKeyInterface*>(NxHashTable::GetValue(*e));
  }
}

// Stores a copy, so the caller keeps its own key. A null `key` is stored as an empty one, which
// keeps every value non-null; Delete relies on that. An id already present is refused and its
// stored key stays.
int NxSessionInfoHashTable::Insert(const NxEncryptionKeyInterface* id,
                                   const NxEncryptionKeyInterface* key) {
  const char* k = nullptr;
  if (!IdKey(id, k)) return ERR_NX_BUFFER_CORRUPTED;
  if (LookUp(k) != nullptr) return ERR_NX_RANGE;
  NxEncryptionKeyInterface* copy = key != nullptr ? key->Clone() : new NxEncryptionKey();
  if (copy == nullptr) return ERR_NX_MEMORY;
  if (InsertValue(k, copy) == nullptr) {
    delete copy;
    return ERR_NX_MEMORY;
  }
  return 0;
}

// With a null `out` this only tells whether the id is present. The base class's GetValue is named
// in full because this method hides it.
int NxSessionInfoHashTable::GetValue(const NxEncryptionKeyInterface* id,
                                     NxEncryptionKeyInterface* out) {
  const char* k = nullptr;
  if (!IdKey(id, k)) return ERR_NX_BUFFER_CORRUPTED;
  NxHashEntry* entry = LookUp(k);
  if (entry == nullptr) return ERR_NX_KEY_NOT_FOUND;
  auto* stored = static_cast<NxEncryptionKeyInterface*>(NxHashTable::GetValue(*entry));
  if (out == nullptr) return 0;
  return out->Set(const_cast<void*>(stored->Get()), stored->GetLen());
}

int NxSessionInfoHashTable::Delete(const NxEncryptionKeyInterface* id) {
  const char* k = nullptr;
  if (!IdKey(id, k)) return ERR_NX_BUFFER_CORRUPTED;
  void* value = Remove(k);
  // Null can only mean that the id was not there. Otherwise Remove has handed back the copy, which
  // is deleted here.
  if (value == nullptr) return ERR_NX_RANGE;
  delete static_cast<NxEncryptionKeyInterface*>(value);
  return 0;
}

namespace {
std::atomic<NxServerVerbosityHook> g_serverVerbosity{nullptr};
}  // namespace

// Returns the former hook, so a caller can put it back later. The exchange pairs with the acquire
// load in NxServerVerbosity: what the installing thread wrote before is visible to the hook when
// it runs.
NxServerVerbosityHook NxSetServerVerbosityHook(NxServerVerbosityHook hook) {
  return g_serverVerbosity.exchange(hook, std::memory_order_acq_rel);
}

int NxServerVerbosity() {
  // Loaded once, so the null test and the call use the same pointer even if another thread swaps
  // it in between. A replaced hook can therefore still be called for a moment and must stay
  // callable.
  const NxServerVerbosityHook hook = g_serverVerbosity.load(std::memory_order_acquire);
  return hook != nullptr ? hook() : 0;
}

namespace {
std::atomic<NxServerProtocolsHook> g_serverProtocols{nullptr};
}  // namespace

NxServerProtocolsHook NxSetServerProtocolsHook(NxServerProtocolsHook hook) {
  return g_serverProtocols.exchange(hook, std::memory_order_acq_rel);
}

// Same pattern as the verbosity hook: one load, then the test and the call. Without a hook the
// list is empty.
std::vector<NxServerProtocol> NxServerProtocols() {
  std::vector<NxServerProtocol> protocols;
  const NxServerProtocolsHook hook = g_serverProtocols.load(std::memory_order_acquire);
  if (hook != nullptr) hook(protocols);
  return protocols;
}
