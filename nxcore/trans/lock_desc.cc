// Lock and watch descriptors, the strongest lock and the conflict rule.
#include "inc/nxlockdesc.h"

#include <new>

#include "inc/nxerror.h"
#include "inc/nxobjdesc.h"
#include "inc/tools/nxmemory.h"

// Decides whether a held lock lets a request or an access through, and keeps the parent list of
// lock and watch descriptors. NxLockEntry and NxMaxLock hand their owner, mode, client and
// persistence to the same two helpers, TestLockOf and OwnsAccess, so both follow one ownership
// rule. Ownership is settled first; only a stranger's request is tested against the mode bits. The
// parent list owns its nodes but not the descriptors they point to.
NxObjectDescList::~NxObjectDescList() { Clear(); }

void NxObjectDescList::Clear() {
  while (head_ != nullptr) {
    Node* next = head_->next;
    delete head_;
    head_ = next;
  }
}

// Puts the node at the head without looking for a duplicate: a descriptor inserted twice needs two
// calls of Remove before Contains turns false.
int NxObjectDescList::Insert(NxObjDesc* desc) {
  Node* node = new (std::nothrow) Node{head_, desc};
  if (node == nullptr) {
    NxCallMemoryHandler(sizeof(Node));
    return ERR_NX_MEMORY;
  }
  head_ = node;
  return 0;
}

int NxObjectDescList::Remove(NxObjDesc* desc) {
  for (Node** link = &head_; *link != nullptr; link = &(*link)->next) {
    if ((*link)->desc == desc) {
      Node* node = *link;
      *link = node->next;
      delete node;
      return 0;
    }
  }
  return ERR_NX_RANGE;
}

bool NxObjectDescList::Contains(const NxObjDesc* desc) const {
  for (const Node* n = head_; n != nullptr; n = n->next) {
    if (n->desc == desc) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------

NxLockWatchDesc::~NxLockWatchDesc() = default;

// Files the parent under its level-0 descriptor, as DelParent does, so a parent added through one
// copy can be removed through another.
int NxLockWatchDesc::AddParent(NxObjDesc* desc) {
  if (desc == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  return parents.Insert(desc->Level0());
}

int NxLockWatchDesc::DelParent(NxObjDesc* desc) {
  if (desc == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  return parents.Remove(desc->Level0());
}

// ---------------------------------------------------------------------------

namespace {

// Whether a held lock (owner, client, persistence) and a request have the
// same owner: a held persistent lock by its client (0xFFFD matching every
// client), a held transaction lock by its transaction, and a persistent
// request by the held lock's client.
bool SameOwner(const NxTransactionOwner& heldOwner, u16 heldClient, u8 heldPersistent,
               const NxLockEntry& request) {
  const bool clientMatches = heldClient == request.client || heldClient == NxLK_NO_CLIENT;
  if (heldPersistent == 1) {
    if (clientMatches) return true;
  } else if (heldOwner == request.owner) {
    return true;
  }
  return request.persistent == 1 && clientMatches;
}

// Gives 0 for the same owner, 1 when both locks can stand together and -1 for a conflict.
int TestLockOf(const NxTransactionOwner& heldOwner, NxLockMode heldMode, u16 heldClient,
               u8 heldPersistent, const NxLockEntry& request) {
  if (SameOwner(heldOwner, heldClient, heldPersistent, request)) return 0;
  // Two persistent locks of different clients conflict whatever their modes, even if both only
  // read.
  if (heldPersistent == 1 && request.persistent == 1) return -1;
  // Bits 10 and up of a mode say what it asks for, bits 4 and up what it leaves to others. A
  // request with 0x0400 gives 1; a held mode with 0x0010 gives 1 too, so they fit, while one with
  // 0x0020 gives 2, and 1 & 2 is 0, a conflict.
  const u32 requested = static_cast<u32>(request.mode) >> 10;
  const u32 allowed = static_cast<u32>(heldMode) >> 4;
  return (requested & allowed) != 0 ? 1 : -1;
}

// The owner for an access test: a persistent entry by its client, else by
// its transaction.
bool OwnsAccess(const NxTransactionOwner& heldOwner, u16 heldClient, u8 heldPersistent,
                const NxTransaction* t, short c) {
  if (heldPersistent == 1) {
    return heldClient == static_cast<u16>(c) || heldClient == NxLK_NO_CLIENT;
  }
  return heldOwner.IsOwnedBy(t);
}

}  // namespace

NxLockEntry::~NxLockEntry() = default;

int NxLockEntry::TestLock(const NxLockEntry& request) const {
  return TestLockOf(owner, mode, client, persistent, request);
}

int NxLockEntry::TestAccess(u16 access, const NxTransaction* t, short c) const {
  if (OwnsAccess(owner, client, persistent, t, c)) {
    // The owner is not refused: 0 instead of 1 tells that the access includes a write or delete.
    return (access & (NxACC_DELETE | NxACC_WRITE)) == 0 ? 1 : 0;
  }
  return (access & ~mode & NxACCESS_MASK) == 0 ? 1 : -1;
}

u16 NxLockEntry::GetAccess(const NxTransaction* t) const {
  return owner.IsOwnedBy(t) ? 7 : static_cast<u16>(mode & 0x7u);
}

void NxLockEntry::ClearLock() {
  mode = NxLK_NONE;
  owner = NxTransactionOwner();
  persistent = 0;
  client = NxLK_NO_CLIENT;
}

// ---------------------------------------------------------------------------

NxLockDesc::~NxLockDesc() = default;

NxLockDesc NxLockDesc::Persistent(NxLockMode m, u16 c, NxObjectDesc* originDesc) {
  NxLockDesc d;
  d.mode = m;
  d.client = c;
  d.persistent = 1;
  d.origin = originDesc;
  return d;
}

bool NxLockDesc::operator==(const NxLockDesc& other) const {
  if (persistent == 1 && other.persistent == 1) {
    // Because of the wildcard this equality is not transitive: client 5 equals 0xFFFD and 0xFFFD
    // equals 7, but 5 does not equal 7. Mode, depth and origin do not count here.
    return client == other.client || client == NxLK_NO_CLIENT || other.client == NxLK_NO_CLIENT;
  }
  return mode == other.mode && depth == other.depth && owner == other.owner &&
         origin == other.origin && persistent == other.persistent;
}

NxLockListEntry::~NxLockListEntry() = default;
NxWatchDesc::~NxWatchDesc() = default;
NxWatchListEntry::~NxWatchListEntry() = default;

// ---------------------------------------------------------------------------

int NxMaxLock::TestLock(const NxLockEntry& request) const {
  return TestLockOf(owner, mode, client, persistent, request);
}

int NxMaxLock::TestAccess(u16 access, const NxTransaction* t, short c) const {
  if (OwnsAccess(owner, client, persistent, t, c)) {
    return (access & (NxACC_DELETE | NxACC_WRITE)) == 0 ? 1 : 0;
  }
  // Comes after the owner test, so an owner that verifies and writes still gets 0; for anyone else
  // the verify bit is enough, whatever the mode.
  if ((access & NxACC_VERIFY) != 0) return 1;
  return (access & ~mode & NxACCESS_MASK) == 0 ? 1 : -1;
}
