// The records of the object-level lock and watch registry: lock and watch
// descriptors with their list entries, an object's strongest lock, the
// per-transaction client record of an object, and the list of level-0
// object descriptors through which a depth lock or watch reached an object.
//
// Owners: a lock or watch belongs to a transaction, named by its serial
// number (NxTransactionOwner). A persistent lock belongs to its client
// number instead, whatever its transaction; a held persistent lock of
// client 0xFFFD (none known) matches every request.
//
// Not thread-safe: the registry holds the object descriptor's section.
#ifndef NX_INC_NXLOCKDESC_H_
#define NX_INC_NXLOCKDESC_H_

#include "inc/nxexport.h"
#include "inc/nxlock.h"
#include "inc/nxobjid.h"
#include "inc/nxrights.h"
#include "inc/nxtransaction.h"
#include "inc/nxtransreshandle.h"
#include "inc/nxwatch.h"
#include "inc/tools/nxlinkedlist.h"
#include "inc/tools/nxthreadcache.h"
#include "sys/nxplatform.h"

class NxObjDesc;
class NxObjectDesc;
class NxTransaction;
class NxTransactionResource;

// The client number of a lock whose client is not known.
constexpr u16 NxLK_NO_CLIENT = 0xFFFD;

// A singly linked list of object descriptors; does not own them.
class NX_EXPORT NxObjectDescList {
 public:
  NxObjectDescList() = default;
  NxObjectDescList(const NxObjectDescList&) = delete;
  NxObjectDescList& operator=(const NxObjectDescList&) = delete;
  ~NxObjectDescList();

  // Adds at the front, without a duplicate check: 0 or ERR_NX_MEMORY.
  int Insert(NxObjDesc* desc);
  // Unlinks and frees the first node holding desc; ERR_NX_RANGE when absent.
  int Remove(NxObjDesc* desc);
  bool Contains(const NxObjDesc* desc) const;
  bool IsEmpty() const { return head_ == nullptr; }
  void Clear();

 private:
  struct Node {
    Node* next;
    NxObjDesc* desc;
  };
  Node* head_ = nullptr;  // owned nodes
};

// Base of the lock and watch descriptors. The link chains the descriptor
// into an object's lock or watch list; copies are not linked.
class NX_EXPORT NxLockWatchDesc : public NxSimpleLinkedListItem {
 public:
  NxLockWatchDesc() = default;
  explicit NxLockWatchDesc(const NxTransaction* t) : owner(t) {}
  // Copies the owner; the parents and the link stay the copy's own.
  NxLockWatchDesc(const NxLockWatchDesc& other) : NxSimpleLinkedListItem(), owner(other.owner) {}
  NxLockWatchDesc& operator=(const NxLockWatchDesc& other) {
    owner = other.owner;
    return *this;
  }
  virtual ~NxLockWatchDesc();

  // Both walk from the descriptor down to its level-0 descriptor first.
  int AddParent(NxObjDesc* desc);
  int DelParent(NxObjDesc* desc);

  NxTransactionOwner owner;
  // The level-0 descriptors from which this lock or watch was propagated.
  NxObjectDescList parents;
};

class NX_EXPORT NxLockEntry : public NxLockWatchDesc {
 public:
  NxLockEntry() = default;
  NxLockEntry(const NxTransaction* t, NxLockMode m, u16 c, u8 pers)
      : NxLockWatchDesc(t), mode(m), client(c), persistent(pers) {}
  NxLockEntry(const NxLockEntry& other) = default;
  NxLockEntry& operator=(const NxLockEntry& other) = default;
  ~NxLockEntry() override;

  // 0 for the same owner; else -1 when both are persistent (different
  // clients); else 1 when compatible, -1 when not.
  int TestLock(const NxLockEntry& request) const;
  // Another owner: 1 when every requested access is left to others, else
  // -1. The same owner: 1 without delete or write in the request, else 0
  // (undecided: the other entries decide).
  int TestAccess(u16 access, const NxTransaction* t, short c) const;
  // 7 for the owner, else the accesses the mode leaves to others (bits 0-2).
  u16 GetAccess(const NxTransaction* t) const;
  // NxLK_NONE, no owner, not persistent, no client.
  void ClearLock();

  NxLockEntry& operator=(NxLockMode m) {
    mode = m;
    return *this;
  }
  NxLockEntry& operator=(const NxTransaction* t) {
    owner = t;
    return *this;
  }
  // Three-way by mode.
  int operator!=(const NxLockEntry& other) const {
    return mode == other.mode ? 0 : (mode < other.mode ? -1 : 1);
  }
  bool operator>(NxLockMode m) const { return mode > m; }
  bool operator<(NxLockMode m) const { return mode < m; }

  NxLockMode mode = NxLK_NONE;
  u16 client = NxLK_NO_CLIENT;
  u8 persistent = 0;
};

class NX_EXPORT NxLockDesc : public NxLockEntry {
 public:
  NxLockDesc() = default;
  // From a specification: mode, depth and persistence.
  NxLockDesc(const NxLockSpec& spec, const NxTransaction* t, u16 c, NxObjectDesc* originDesc)
      : NxLockEntry(t, spec.mode, c, spec.type == NxLK_PERS ? 1 : 0),
        origin(originDesc),
        depth(spec.depth) {}
  NxLockDesc(const NxLockDesc& other) = default;
  NxLockDesc& operator=(const NxLockDesc& other) = default;
  ~NxLockDesc() override;

  // A persistent lock read back from the database: no owner transaction,
  // depth flat.
  static NxLockDesc Persistent(NxLockMode m, u16 c, NxObjectDesc* originDesc);

  // Two persistent locks are equal when their clients match or either is
  // 0xFFFD; otherwise mode, depth, owner, origin and persistence decide.
  bool operator==(const NxLockDesc& other) const;
  NxObjectDesc*& OriginObjectDesc() { return origin; }

  // The descriptor of the object on which the lock was set (the root
  // object of a depth lock).
  NxObjectDesc* origin = nullptr;
  NxDepthMode depth = NxFLAT;
};

class NX_EXPORT NxLockListEntry : public NxLockDesc, public NxThreadCachedAlloc {
 public:
  NxLockListEntry() = default;
  explicit NxLockListEntry(const NxLockDesc& desc) : NxLockDesc(desc) {}
  NxLockListEntry& operator=(const NxLockDesc& desc) {
    NxLockDesc::operator=(desc);
    count = 0;
    return *this;
  }
  ~NxLockListEntry() override;

  // How often the owner placed this same lock.
  u32 count = 0;
};

class NX_EXPORT NxWatchDesc : public NxLockWatchDesc {
 public:
  NxWatchDesc() = default;
  NxWatchDesc(const NxWatchSpec& spec, const NxTransaction* t, const NxRef& watched)
      : NxLockWatchDesc(t), target(watched), originid(spec.originid), depth(spec.depth),
        mode(spec.mode) {}
  NxWatchDesc(const NxWatchDesc& other) = default;
  NxWatchDesc& operator=(const NxWatchDesc& other) = default;
  ~NxWatchDesc() override;

  // Mode, depth, owner and origin id equal.
  bool operator==(const NxWatchDesc& other) const {
    return mode == other.mode && depth == other.depth && owner == other.owner &&
           originid == other.originid;
  }
  NxRef& OriginId() { return originid; }

  NxRef target;  // the object on which the watch was set
  NxRef originid;
  NxDepthMode depth = NxFLAT;
  NxWatchMode mode = NxWATCH_NONE;
};

class NX_EXPORT NxWatchListEntry : public NxWatchDesc {
 public:
  NxWatchListEntry() = default;
  explicit NxWatchListEntry(const NxWatchDesc& desc) : NxWatchDesc(desc) {}
  NxWatchListEntry& operator=(const NxWatchDesc& desc) {
    NxWatchDesc::operator=(desc);
    count = 0;
    notified = 0;
    return *this;
  }
  ~NxWatchListEntry() override;

  u32 count = 0;
  u8 notified = 0;  // set while notifications run
};

// The strongest entry of an object's lock list.
class NX_EXPORT NxMaxLock {
 public:
  NxMaxLock() = default;
  NxMaxLock& operator=(const NxLockEntry& entry) {
    owner = entry.owner;
    mode = entry.mode;
    client = entry.client;
    persistent = entry.persistent;
    return *this;
  }
  bool operator<(NxLockMode m) const { return mode < m; }
  bool operator==(NxLockMode m) const { return mode == m; }
  // Back to the empty state.
  void Clear() { *this = NxMaxLock(); }

  // As NxLockEntry::TestLock.
  int TestLock(const NxLockEntry& request) const;
  // As NxLockEntry::TestAccess, except that another owner is always granted
  // a request containing NxACC_VERIFY.
  int TestAccess(u16 access, const NxTransaction* t, short c) const;

  NxTransactionOwner owner;
  NxLockMode mode = NxLK_NONE;
  u16 client = 0;
  // 0xFD when empty: not 1, so not persistent.
  u8 persistent = 0xFD;
};

// One transaction's (or transactionless client's) use of an object.
class NX_EXPORT NxClientInfo : public NxThreadCachedAlloc {
 public:
  explicit NxClientInfo(NxTransactionResource* r) : resource(r) {}
  NxClientInfo(const NxClientInfo&) = delete;
  NxClientInfo& operator=(const NxClientInfo&) = delete;

  // With doCount, one more registration while below 254; a non-zero level
  // is recorded.
  void Register(u16 doCount, u8 lvl) {
    if (doCount != 0 && regCount < 254) ++regCount;
    if (lvl != 0) level = lvl;
  }
  void UnRegister(u16 doCount) {
    if (doCount != 0 && regCount > 0) --regCount;
  }
  // Marks the rights determined and takes their readable, writable and
  // deletable bits.
  void SetRight(const NxRights& r) {
    rights.value = static_cast<u16>(rights.value | NxRIGHTS_DETERMINED | (r.value & NxRIGHTS_ALL));
  }
  void ClearRight() {
    rights.value = static_cast<u16>(rights.value & ~(NxRIGHTS_DETERMINED | NxRIGHTS_ALL));
  }
  // The resource's transaction; null once the resource is gone.
  NxTransaction* GetClient() const { return resource.GetTransaction(); }
  // No registration, access, watch or lock left: the record may go.
  bool IsUnused() const {
    return regCount == 0 && accessCount == 0 && watchCount == 0 && lockCount == 0;
  }

  NxClientInfo* next = nullptr;
  NxTransactionResourceHandle resource;
  NxRights rights;
  u16 accessCount = 0;
  u16 watchCount = 0;
  u16 lockCount = 0;
  u8 regCount = 0;
  u8 level = 0;
};

#endif  // NX_INC_NXLOCKDESC_H_
