// The level-0 object descriptor: registration of transactions, the lock
// and watch lists, access tests, seals and watch notification.
#include <new>
#include <optional>
#include <vector>

#include "inc/nxbase.h"
#include "inc/nxerror.h"
#include "inc/nxerrordetails.h"
#include "inc/nxexcept.h"
#include "inc/nxmetatype.h"
#include "inc/nxmetatypehandle.h"
#include "inc/nxnote.h"
#include "inc/nxobjdesc.h"
#include "inc/nxtransaction.h"
#include "inc/nxtransres.h"
#include "inc/tools/nxmemory.h"
#include "nxcore/inc/nxadmin.h"
#include "nxcore/inc/nxlocalbucket.h"
#include "nxcore/inc/nxobjmgr.h"

namespace {

// The u16 lock and watch counts stop here: one more increment would wrap 65535 to 0, and a client
// with many holds would look like one with none.
constexpr u16 kCountLimit = 65535;

// A null resource stands for work outside a transaction. This helper and those after it give it
// neutral answers (no owner, no model flags, NxLK_NO_CLIENT, level 0), so callers need no null
// test of their own.
const NxTransaction* TxnOf(const NxTransactionResource* r) {
  return r != nullptr ? r->GetOwner() : nullptr;
}

bool NoLostUpdates(const NxTransactionResource* r) {
  return r != nullptr && (r->GetModelFlags() & NX_TXN_PROPS_NO_LOST_UPDATES) != 0;
}

bool NoLockCounting(const NxTransactionResource* r) {
  return r != nullptr && (r->GetModelFlags() & NX_TXN_PROPS_NO_LKW_COUNT) != 0;
}

u16 ClientNumberOf(const NxTransactionResource* r) {
  return r != nullptr ? r->GetCurrentClientNumber() : NxLK_NO_CLIENT;
}

// Level 0 for a null resource has an effect: TestAccess gives it no optimistic pass, and
// _RegisterClient checks its seal at once.
i32 LevelOf(const NxTransactionResource* r) { return r != nullptr ? r->GetLevel() : 0; }

// The serial of a record's live transaction; 0 for none.
NxTransactionSerial SerialOf(const NxClientInfo* c) {
  // GetClient may give null, and serial 0 then makes the record match an owner without a
  // transaction in RecordOf.
  const NxTransaction* t = c->GetClient();
  return t != nullptr ? t->GetSerial() : 0;
}

// Whether the record belongs to the transaction (by serial; null: no
// transaction).
bool RecordOf(const NxClientInfo* c, const NxTransactionOwner& owner) {
  return SerialOf(c) == owner.GetSerial();
}

bool IsTransactMode(u16 mode) {
  return mode == NxLK_TRANSACT_WRITE || mode == NxLK_TRANSACT_DELETE;
}

// Both casts are unchecked, so the caller must pass an item of the matching list. A null item
// stays null, which GetLock and GetWatch rely on at the end of a list.
NxLockListEntry* AsLock(NxSimpleLinkedListItem* i) { return static_cast<NxLockListEntry*>(i); }
NxWatchListEntry* AsWatch(NxSimpleLinkedListItem* i) { return static_cast<NxWatchListEntry*>(i); }

// The thread's error details get (code, object), made when needed.
void AddThreadDetail(NxErrorDetails* details, int code, const NxRef& object) {
  // Without a list from the caller the detail goes to the thread's own list. Both allocations may
  // fail quietly, because the caller still returns the error code itself.
  if (details == nullptr) details = NxErrorDetails::GetTLSErrorDetails(nullptr, 1);
  if (details == nullptr) return;  // without memory the code alone reports it
  NxErrorDetail* d = new (std::nothrow) NxErrorDetail(code, object);
  if (d != nullptr) details->AddErrorDetail(d);
}

}  // namespace

// Used by the copies as well.
void NxAddObjectErrorDetail(NxErrorDetails* details, int code, const NxRef& object) {
  AddThreadDetail(details, code, object);
}

// ---------------------------------------------------------------------------
// NxObjDesc operations that need the level-0 descriptor

NxObjDesc* NxObjDesc::HighestLevel(NxTransactionResource* resource) {
  // Starts from this descriptor when it is already a transaction's copy. From the level-0
  // descriptor it first picks the level-1 copy of the given resource, then climbs nextLevel to the
  // top. Without such a copy the result is the descriptor itself, so the result is not null.
  NxObjDesc* d = this;
  if (Level() == 0 && cast2NxTransObjDesc() == nullptr) {
    NxObjectDesc* root = cast2NxObjectDesc();
    if (root == nullptr) return this;
    NxTransObjDesc* first = root->FindLevel1(resource);
    if (first == nullptr) return this;
    d = first;
  }
  while (d->nextLevel != nullptr) d = d->nextLevel;
  return d;
}

int NxObjDesc::_Unlock(NxTransactionResource* resource, NxLockDesc* lock, NxObjDesc* parent,
                       u16 force) {
  // The lock list and the maximum lock are kept on the level-0 descriptor, so a call on a copy is
  // passed down to the root; without a root there is nothing to work on.
  NxObjectDesc* root = GetRoot();
  return root != nullptr ? root->_Unlock(resource, lock, parent, force) : ERR_NX_NO_OBJDESC;
}

int NxObjDesc::TestClientAccess(const NxTransaction* t, u16 access, NxClientInfo* client) {
  NxObjectDesc* root = GetRoot();
  return root != nullptr ? root->TestClientAccess(t, access, client) : ERR_NX_NO_OBJDESC;
}

// ---------------------------------------------------------------------------
// Construction and the lists

NxObjectDesc::NxObjectDesc(const NxRef& objectRef, NxLocalBucket* classBucket,
                           NxObjMgr* manager, u16 usedCount)
    : bucket(classBucket), objMgr_(manager) {
  ref = objectRef;
  // The use count starts at the caller's value. Relaxed order is enough for the store itself, as
  // it orders no other memory; publishing the new descriptor to other threads needs its own
  // synchronization.
  CSUsedCount.store(usedCount, std::memory_order_relaxed);
}

NxObjectDesc::~NxObjectDesc() {
  // The copies above: each level-1 copy with its chain.
  NxTransObjDesc* first = static_cast<NxTransObjDesc*>(nextLevel);
  // Copies form two directions: level-1 copies are linked by sibling, and from each of them a
  // chain climbs through nextLevel. The outer loop follows the siblings, the inner one a chain.
  nextLevel = nullptr;
  while (first != nullptr) {
    // The sibling, like the level above in the inner loop, is read before the delete, since the
    // link lies in the object being freed.
    NxTransObjDesc* sibling = first->sibling;
    NxObjDesc* d = first;
    while (d != nullptr) {
      NxObjDesc* above = d->nextLevel;
      delete d;
      d = above;
    }
    first = sibling;
  }
  while (NxSimpleLinkedListItem* i = locks.RemoveFirst()) delete AsLock(i);
  while (NxSimpleLinkedListItem* i = watches.RemoveFirst()) delete AsWatch(i);
  while (clients != nullptr) {
    NxClientInfo* next = clients->next;
    delete clients;
    clients = next;
  }
}

// Counts n down while walking. With three locks, n = 2 gives the last one; n = 3 walks off the end
// and gives null, and so does a larger or a negative n. UndoAddLock uses that null to end its
// loop.
NxLockListEntry* NxObjectDesc::GetLock(int n) const {
  NxSimpleLinkedListItem* i = locks.GetHead();
  for (; i != nullptr && n > 0; --n) i = i->GetNext();
  return n == 0 ? AsLock(i) : nullptr;
}

NxWatchListEntry* NxObjectDesc::GetWatch(int n) const {
  NxSimpleLinkedListItem* i = watches.GetHead();
  for (; i != nullptr && n > 0; --n) i = i->GetNext();
  return n == 0 ? AsWatch(i) : nullptr;
}

NxClientInfo* NxObjectDesc::GetClientInfo(int n) const {
  NxClientInfo* c = clients;
  for (; c != nullptr && n > 0; --n) c = c->next;
  return n == 0 ? c : nullptr;
}

// A copy above level 0 answers true whatever n is, without counting records. Otherwise the walk
// stops as soon as n records are seen; n = 0 is true even for an empty list, a negative n is
// false.
bool NxObjectDesc::HasMinClients(int n) const {
  if (nextLevel != nullptr) return true;
  if (n < 1) return n == 0;
  int count = 0;
  for (NxClientInfo* c = clients; c != nullptr; c = c->next) {
    if (++count >= n) return true;
  }
  return false;
}

// Gives null when the bucket, its class handle or the class pointer is absent, or when the type is
// not a persistent class, so callers must test the result.
NxMetaPersClass* NxObjectDesc::Desc() const {
  if (bucket == nullptr || bucket->GetClassHandle() == nullptr) return nullptr;
  NxMetaType* type = bucket->GetClassHandle()->GetClassPtr();
  return type != nullptr ? type->cast2NxMetaPersClass() : nullptr;
}

NxBase* NxObjectDesc::GetBase() const {
  // The bucket's database goes before the object manager's base. With neither the result is null,
  // which TestClientAccess treats as authorization being off and NotifyClients as having no
  // receiver.
  if (bucket != nullptr && bucket->GetDatabase() != nullptr) return bucket->GetDatabase();
  return objMgr_ != nullptr ? objMgr_->GetBase() : nullptr;
}

NxTransObjDesc* NxObjectDesc::FindLevel1(const NxTransactionResource* resource) const {
  // The cast holds because what hangs directly on a level-0 descriptor are the level-1 copies,
  // which UpLevel links as NxTransObjDesc. Null as resource finds a copy whose resource is null.
  for (NxTransObjDesc* c = static_cast<NxTransObjDesc*>(nextLevel); c != nullptr; c = c->sibling) {
    if (c->GetResource() == resource) return c;
  }
  return nullptr;
}

int NxObjectDesc::AddClientInfo(NxClientInfo* client) {
  NxTransactionResource* resource = client->resource.GetTransactionResource();
  // The resource is told first, while the record is still unlinked. If that fails the list is
  // unchanged and the caller still owns the record and must free it.
  if (resource != nullptr) {
    const int rc = resource->RegisterObjDesc(this);
    if (rc < 0) return rc;
  }
  client->next = clients;
  clients = client;
  return 0;
}

void NxObjectDesc::DelClientInfo(NxClientInfo* client) {
  // The walk keeps the address of the link rather than the record, so the head and a middle record
  // are unlinked by the same assignment. A record that is not in the list is left alone and is not
  // freed.
  for (NxClientInfo** link = &clients; *link != nullptr; link = &(*link)->next) {
    if (*link != client) continue;
    *link = client->next;
    // The resource's table must not keep a descriptor it no longer uses:
    // the descriptor may be freed once its last record goes.
    NxTransactionResource* resource = client->resource.GetTransactionResource();
    if (resource != nullptr) (void)resource->UnregisterObjDesc(this);  // absent: nothing kept
    // Must mirror FindOrMakeClient: a record made by the object manager goes back to it, one made
    // with new is deleted. The caller's pointer is dead after this call.
    if (objMgr_ != nullptr) {
      objMgr_->FreeClientInfo(client);
    } else {
      delete client;
    }
    return;
  }
}

// Records are matched by transaction serial, not by pointer. A null transaction has serial 0 and
// so finds a record without a live transaction. The optional pos gets the zero-based place in the
// list, or -1 when nothing is found.
NxClientInfo* NxObjectDesc::FindClientInfo(const NxTransaction* t, int* pos) const {
  const NxTransactionOwner owner(t);
  int n = 0;
  for (NxClientInfo* c = clients; c != nullptr; c = c->next, ++n) {
    if (RecordOf(c, owner)) {
      if (pos != nullptr) *pos = n;
      return c;
    }
  }
  if (pos != nullptr) *pos = -1;
  return nullptr;
}

NxClientInfo* NxObjectDesc::FindClientInfo(u64 serverTransactionId, int* pos) const {
  int n = 0;
  for (NxClientInfo* c = clients; c != nullptr; c = c->next, ++n) {
    NxTransactionResource* r = c->resource.GetTransactionResource();
    // Records without a transaction resource are passed over, so even an id of 0 cannot match
    // them.
    if (r != nullptr && r->GetServerTransaction() == serverTransactionId) {
      if (pos != nullptr) *pos = n;
      return c;
    }
  }
  if (pos != nullptr) *pos = -1;
  return nullptr;
}

int NxObjectDesc::CmpClientInfo(const NxClientInfo* a, const NxClientInfo* b) {
  const NxTransactionSerial sa = SerialOf(a);
  const NxTransactionSerial sb = SerialOf(b);
  // Compared instead of subtracted, as the difference of two serials could overflow or be cut when
  // returned as int. Two records without live transactions compare as equal.
  return sa == sb ? 0 : (sa < sb ? -1 : 1);
}

NxLockListEntry* NxObjectDesc::FindLock(const NxLockDesc& lock) const {
  for (NxSimpleLinkedListItem* i = locks.GetHead(); i != nullptr; i = i->GetNext()) {
    if (*AsLock(i) == lock) return AsLock(i);
  }
  return nullptr;
}

NxWatchListEntry* NxObjectDesc::FindWatch(const NxWatchDesc& watch) const {
  for (NxSimpleLinkedListItem* i = watches.GetHead(); i != nullptr; i = i->GetNext()) {
    if (*AsWatch(i) == watch) return AsWatch(i);
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Seals

void NxObjectDesc::BreakSeal(NxClientInfo* client) {
  // A new seal value makes the levels noted in the client records stale, which CheckSeal later
  // reports. The client that made the change gets the new value, so its own next check still
  // passes.
  ++seal;
  if (seal == 0) {
    // When the increment wraps to 0, old levels could match a reused seal value by chance. Setting
    // them to 0 and restarting the seal at 1 keeps the stale ones stale.
    for (NxClientInfo* c = clients; c != nullptr; c = c->next) c->level = 0;
    seal = 1;
  }
  if (client != nullptr) client->level = seal;
}

int NxObjectDesc::CheckSeal(NxClientInfo* client, u16 access) const {
  if (client == nullptr) return -1;
  // The record's level is the seal noted when it registered. With seal 5 and level 5 the object is
  // unchanged for this client; with level 4 the check fails, save for a delete by a client without
  // registrations, which saw no earlier state that could be stale.
  if (client->level == seal) return 0;
  if (client->regCount != 0 || (access & NxACC_DELETE) == 0) return -1;
  return 0;
}

// ---------------------------------------------------------------------------
// Access and lock tests

int NxObjectDesc::TestAccess(NxTransactionResource* resource, u16 access) {
  // A deleted object refuses reading and deleting, unless the deletion was aborted. Write access
  // alone passes this test and goes on to the locks.
  if ((flags & NxOD_DELETED) != 0 && (flags & NxOD_ABORTED) == 0 &&
      (access & (NxACC_READ | NxACC_DELETE)) != 0) {
    return ERR_NX_ALREADY_DELETED;
  }
  const NxTransaction* t = TxnOf(resource);
  const short c = static_cast<short>(ClientNumberOf(resource));
  bool refused = false;
  // The strongest lock is asked first to save the walk: -1 refuses, 0 leaves the answer open so
  // that the single locks must be asked, and another result grants the access.
  const int strongest = maxLock.TestAccess(access, t, c);
  if (strongest == -1) {
    refused = true;
  } else if (strongest == 0) {
    for (NxSimpleLinkedListItem* i = locks.GetHead(); i != nullptr; i = i->GetNext()) {
      if (AsLock(i)->TestAccess(access, t, c) == -1) {
        refused = true;
        break;
      }
    }
  }
  if (!refused) return 0;
  // Instead of being refused, a transaction at level 1 or higher with the no-lost-updates model
  // may go on with a write or delete despite a foreign lock. Reads, and requests at level 0, get
  // the refusal.
  if ((access & (NxACC_WRITE | NxACC_DELETE)) != 0 && NoLostUpdates(resource) &&
      LevelOf(resource) >= 1) {
    return 0;  // optimistic: the commit's seal check decides
  }
  return ERR_NX_ACCESS_DENIED;
}

int NxObjectDesc::TestClientAccess(const NxTransaction* t, u16 access, NxClientInfo* client) {
  if ((flags & NxOD_DELETED) != 0 && (access & (NxACC_READ | NxACC_DELETE)) != 0) {
    return ERR_NX_ALREADY_DELETED;
  }
  NxBase* base = GetBase();
  // Rights count only while the base has an administrator with authorization switched on.
  // Otherwise the answer is 0 before the client is looked up, even for a transaction without a
  // record.
  NxAdmin* admin = base != nullptr ? base->GetAdmin() : nullptr;
  if (admin == nullptr || !admin->AuthorizationEnabled()) return 0;
  if (client == nullptr) client = FindClientInfo(t);
  if (client == nullptr) return ERR_NX_NO_CLIENT;
  // The pointer value 1 is a marker for a caller to whom no rights apply, not a record. It must be
  // caught before the next line, which would dereference it.
  if (client == reinterpret_cast<NxClientInfo*>(1)) return 0;
  return client->rights.TestAccess(access);
}

// EXCLUSIVE needs the object to itself: no record but the requester's.
static bool ExclusiveRefused(const NxClientInfo* clients, const NxTransactionOwner& owner) {
  // An empty list grants the request, and so does a single record of the requester. A second
  // record refuses it even if it belongs to the same owner.
  int count = 0;
  for (const NxClientInfo* c = clients; c != nullptr; c = c->next) {
    if (++count >= 2 || !RecordOf(c, owner)) return true;
  }
  return false;
}

// A pure test that changes no list. A refused EXCLUSIVE gives ERR_NX_ACCESS_DENIED, while a
// conflict with a placed lock gives ERR_NX_OBJECT_LOCKED, so callers can tell the two apart.
int NxObjectDesc::TestLock(NxLockDesc* request) {
  if (request == nullptr) return 0;
  if (request->mode == NxLK_EXCLUSIVE && ExclusiveRefused(clients, request->owner)) {
    return ERR_NX_ACCESS_DENIED;
  }
  if (!HasLocks()) return 0;
  const int r = maxLock.TestLock(*request);
  if (r == -1) return ERR_NX_OBJECT_LOCKED;
  // An equal entry is already held, so it passed the conflict test when it was placed and the walk
  // is not needed.
  if (FindLock(*request) != nullptr) return 0;
  if (r == 0) {
    for (NxSimpleLinkedListItem* i = locks.GetHead(); i != nullptr; i = i->GetNext()) {
      if (AsLock(i)->TestLock(*request) == -1) return ERR_NX_OBJECT_LOCKED;
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Lock and watch lists

// The common part of AddLock and AddWatch: an equal entry gains the
// propagation root as a parent (NxOD_HELD_ELSEWHERE), is left uncounted
// (the same), or counts once more for the client (2001, or -2058 at the
// limit); otherwise a new entry of count 1 with the root as parent is made
// for the caller to link (added; null with the result of the cases above).
template <class Entry, class Request>
static int AddOrCount(Entry* held, const Request& request, NxObjectDesc* root, bool uncounted,
                      u16& clientCount, Entry*& added) {
  added = nullptr;
  if (held != nullptr) {
    // A request propagated from another object adds no count; it is remembered by its root in the
    // entry's parents, so that DelLock or DelWatch can take back exactly this origin.
    if (root != nullptr) {
      const int rc = held->AddParent(root);
      return rc < 0 ? rc : NxOD_HELD_ELSEWHERE;
    }
    // Transact locks, and requests of a resource that does without lock and watch counting, stay
    // at one hold however often they are repeated. The first release then removes the entry.
    if (uncounted) return NxOD_HELD_ELSEWHERE;
    if (clientCount == kCountLimit) return ERR_NX_WATCH_LOCK_COUNT_OVERFLOW;
    // The entry's count and the client's count rise together. A second equal request takes the
    // entry from 1 to 2, and two releases are then needed to remove it.
    ++held->count;
    ++clientCount;
    return WRN_NX_TWICE_LOCKED_WATCHED;
  }
  if (clientCount == kCountLimit) return ERR_NX_WATCH_LOCK_COUNT_OVERFLOW;
  Entry* made = new (std::nothrow) Entry(request);
  if (made == nullptr) {
    NxCallMemoryHandler(sizeof(Entry));
    return ERR_NX_MEMORY;
  }
  made->count = 1;
  // The entry is not linked yet, so when the root cannot be recorded deleting it undoes the whole
  // request.
  if (root != nullptr && made->AddParent(root) < 0) {
    delete made;
    return ERR_NX_MEMORY;
  }
  added = made;
  return 0;
}

int NxObjectDesc::AddLock(NxLockDesc* entry, NxObjectDesc* root, NxTransactionResource* resource,
                          NxClientInfo* client) {
  // Conflicts are tested before an equal entry is searched, by the same scheme as in TestLock.
  // EXCLUSIVE's demand on the client records is not tested here; _RegisterClient and _Lock_Watch
  // do that before they call.
  if (resource != nullptr && resource->MayLock() == 0) return ERR_NX_NO_ACCESS;
  const int r = maxLock.TestLock(*entry);
  if (r == -1) return ERR_NX_OBJECT_LOCKED;
  if (r == 0) {
    for (NxSimpleLinkedListItem* i = locks.GetHead(); i != nullptr; i = i->GetNext()) {
      if (AsLock(i)->TestLock(*entry) == -1) return ERR_NX_OBJECT_LOCKED;
    }
  }
  NxLockListEntry* added = nullptr;
  const int rc = AddOrCount(FindLock(*entry), *entry, root,
                            IsTransactMode(entry->mode) || NoLockCounting(resource),
                            client->lockCount, added);
  if (added == nullptr) return rc;
  if (bucket != nullptr) {
    // The bucket may refuse the lock. It is asked before the entry is linked and the client
    // counted, so a refusal needs no more than the delete.
    const int counted = bucket->AddObjLock(added);
    if (counted != 0) {
      delete added;
      return counted;
    }
  }
  ++client->lockCount;
  locks.Append(added);
  return 0;
}

// Takes back one hold of `held`, the descriptor's entry of a lock request
// (null when it has none), as DelLock does.
static int DelHeldLock(NxObjectDesc* desc, NxLockListEntry* held, NxObjectDesc* root, u16 force) {
  if (held == nullptr) return ERR_NX_NOT_LOCKED;
  // A direct release takes one count and leaves the entry while more remain: count 2 becomes 1
  // with WRN_NX_TWICE_LOCKED_WATCHED. This comes before the look at force, so a forced release
  // also takes just one hold here.
  if (root == nullptr && held->count > 1) {
    --held->count;
    return WRN_NX_TWICE_LOCKED_WATCHED;
  }
  if (force == 0 && root != nullptr) {
    (void)held->DelParent(root);  // a root it did not come from changes nothing
    // After a propagated release the entry stays while other roots still need it, or when the lock
    // was placed on this very object. A force other than 0 skips this block and removes the entry
    // whatever parents it has.
    if (!held->parents.IsEmpty() || held->origin == desc) return NxOD_HELD_ELSEWHERE;
  }
  (void)desc->locks.RemoveItem(held);  // an entry of the list
  // The bucket gets the entry and so must see it before the delete. Its result becomes the result
  // of the release, although the entry is gone in either case.
  const int rc = desc->bucket != nullptr ? desc->bucket->DelObjLock(held) : 0;
  delete held;
  return rc;
}

int NxObjectDesc::DelLock(NxLockDesc* entry, NxObjectDesc* root, u16 force) {
  return DelHeldLock(this, FindLock(*entry), root, force);
}

int NxObjectDesc::AddWatch(NxWatchDesc* entry, NxObjectDesc* root,
                           NxTransactionResource* resource, NxClientInfo* client) {
  // Unlike AddLock there is no conflict test, as watches do not exclude one another, and the
  // bucket is not told. The client's count rises only for a new entry here; for a repeated one
  // AddOrCount has done it.
  NxWatchListEntry* added = nullptr;
  const int rc = AddOrCount(FindWatch(*entry), *entry, root, NoLockCounting(resource),
                            client->watchCount, added);
  if (added == nullptr) return rc;
  ++client->watchCount;
  watches.Append(added);
  return 0;
}

int NxObjectDesc::DelWatch(NxWatchDesc* entry, NxObjectDesc* root, u16 force, u16* countDown) {
  // countDown reports whether a count of the client is to be taken back: 1 when a hold or the
  // entry went, 0 when the watch was not found or is still held elsewhere.
  if (countDown != nullptr) *countDown = 0;
  NxWatchListEntry* held = FindWatch(*entry);
  if (held == nullptr) return ERR_NX_NOT_WATCHED;
  if (root == nullptr && held->count > 1) {
    --held->count;
    if (countDown != nullptr) *countDown = 1;
    return WRN_NX_TWICE_LOCKED_WATCHED;
  }
  if (force == 0 && root != nullptr) {
    (void)held->DelParent(root);  // a root it did not come from changes nothing
    // The watch stays while another root needs it or when its target is this object itself, that
    // is, when it was set here directly.
    if (!held->parents.IsEmpty() || held->target == ref) return NxOD_HELD_ELSEWHERE;
  }
  (void)watches.RemoveItem(held);  // found in the list above
  delete held;
  if (countDown != nullptr) *countDown = 1;
  return 0;
}

void NxObjectDesc::ResetMaxLock() {
  maxLock.Clear();
  // Rebuilds the strongest lock from the list. Among equal modes the first one in the list is
  // kept; without locks the cleared state remains.
  for (NxSimpleLinkedListItem* i = locks.GetHead(); i != nullptr; i = i->GetNext()) {
    if (AsLock(i)->mode > maxLock.mode) maxLock = *AsLock(i);
  }
}

// ---------------------------------------------------------------------------
// Registration

int NxObjectDesc::FindOrMakeClient(NxTransactionResource* resource, bool withLock,
                                   bool withWatch, u16 newRights, NxClientInfo*& client,
                                   bool& created) {
  created = false;
  client = FindClientInfo(TxnOf(resource));
  if (client != nullptr) {
    // An existing client is tested against the limit before anything is changed, so the overflow
    // error leaves no trace. A new record starts with fresh counts and needs no such test.
    if ((withLock && client->lockCount == kCountLimit) ||
        (withWatch && client->watchCount == kCountLimit)) {
      return ERR_NX_WATCH_LOCK_COUNT_OVERFLOW;
    }
    return 0;
  }
  client = objMgr_ != nullptr ? objMgr_->CreateClientInfo(resource)
                              : new (std::nothrow) NxClientInfo(resource);
  if (client == nullptr) return ERR_NX_MEMORY;
  // A transactionless client beside others may use the object as it likes.
  if (TxnOf(resource) == nullptr && clients != nullptr) client->SetRight(NxRights(newRights & NxRIGHTREADABLE, newRights & NxRIGHTWRITABLE, newRights & NxRIGHTDELETABLE));
  const int rc = AddClientInfo(client);
  if (rc < 0) {
    // The record was not linked, so DelClientInfo would not find it; it is freed here by the same
    // way it was made. The caller gets null and must not use the record.
    if (objMgr_ != nullptr) {
      objMgr_->FreeClientInfo(client);
    } else {
      delete client;
    }
    client = nullptr;
    return rc;
  }
  created = true;
  return 0;
}

void NxObjectDesc::DropNewClient(NxClientInfo* client, bool created) {
  // Called on the error paths: a record this call made is removed, while one that was there before
  // keeps its registrations, locks and watches.
  if (created && client != nullptr) DelClientInfo(client);
}

// With a bucket the event goes through it, together with this descriptor. Without one the object's
// own watches are served directly. The two ways exclude each other, so a watcher is not told twice
// by this call.
void NxObjectDesc::NotifyLockEvent(NxTransactionResource* resource, u16 event,
                                   const NxTransaction* trigger, NxDepthMode depth,
                                   u16 lockMode) {
  // The notification's result does not change the lock's.
  if (bucket != nullptr) {
    (void)bucket->NotifyClients(resource, ref, event, nullptr, nullptr, this, trigger, 0, depth,
                                lockMode);
  } else if (HasWatches()) {
    (void)NotifyClients(event, nullptr, nullptr, trigger, depth, lockMode);
  }
}

void NxObjectDesc::RaiseMaxLock(NxTransactionResource* resource, const NxLockDesc& lock) {
  // A lock that is no stronger than the current maximum changes nothing and sends no LOCK event. A
  // second lock of equal strength from another client is therefore silent.
  if (!(maxLock < lock.mode)) return;
  maxLock = lock;
  const bool classWatches = bucket != nullptr && bucket->HasWatches();
  if (HasWatches() || classWatches) {
    NotifyLockEvent(resource, NxWATCH_LOCK, nullptr, lock.depth, lock.mode);
  }
}

// Takes back a lock that AddLock placed (result 0, 2001 or 2000 with a
// root), when a later step of the same call fails.
static void UndoAddLock(NxObjectDesc* desc, NxLockDesc* lock, NxObjectDesc* root, int added,
                        NxClientInfo* client) {
  if (added == 0 || added == WRN_NX_TWICE_LOCKED_WATCHED) {
    (void)desc->DelLock(lock, nullptr, added == 0 ? 1 : 0);  // the entry just made or counted
    if (client->lockCount > 0) --client->lockCount;
  } else if (added == NxOD_HELD_ELSEWHERE && root != nullptr) {
    // The call added no count, only a parent, so neither the entry's count nor the client's is
    // touched.
    for (int n = 0; NxLockListEntry* e = desc->GetLock(n); ++n) {
      if (*e == *lock) {
        (void)e->DelParent(root);  // the parent this call added
        break;
      }
    }
  }
}

// Registers the transaction's client with the object, with an optional lock and watch. The checks
// and the steps that can fail come first, each undoing what went before it; the access count,
// registration and strongest lock follow once nothing can fail. lock and watch are in-out: null on
// return means that no new entry was made for the caller's request. The record goes to out only on
// success.
int NxObjectDesc::_RegisterClient(NxTransactionResource* resource, NxLockDesc*& lock,
                                  NxWatchDesc*& watch, u16 access, u16 countAccess,
                                  u16 doRegister, u16 forceRegister, u16 keepRegistration,
                                  NxObjDesc* parent, NxClientInfo** out) {
  if (out != nullptr) *out = nullptr;
  const NxTransaction* t = TxnOf(resource);
  // 1.
  if (watch != nullptr && watch->mode == NxWATCH_UPDATE && NoLostUpdates(resource)) {
    return ERR_NX_ILLEGAL_WATCHMODE;
  }
  // 2.
  NxObjectDesc* root = parent != nullptr ? parent->GetRoot() : nullptr;
  // 5. (the implicit lock and watch fill what the request lacks)
  NxLockDesc* theLock = lock != nullptr && lock->mode != NxLK_NONE ? lock : nullptr;
  // A mode of NONE counts as no request, which leaves room for the resource's implicit lock or
  // watch.
  NxWatchDesc* theWatch = watch != nullptr && watch->mode != NxWATCH_NONE ? watch : nullptr;
  // Made only when the resource has one: most registrations have neither.
  std::optional<NxLockDesc> implicitLock;
  std::optional<NxWatchDesc> implicitWatch;
  if (doRegister != 0 && resource != nullptr) {
    if (theLock == nullptr && resource->GetImplicitLock() != nullptr) {
      // A copy is taken because owner and origin are set for this call; the resource's own
      // implicit lock must stay unchanged for other objects.
      implicitLock.emplace(*resource->GetImplicitLock());
      implicitLock->owner = t;
      implicitLock->origin = this;
      theLock = &*implicitLock;
    }
    if (theWatch == nullptr && resource->GetImplicitWatch() != nullptr) {
      implicitWatch.emplace(*resource->GetImplicitWatch());
      implicitWatch->owner = t;
      theWatch = &*implicitWatch;
    }
  }
  // 3.
  if (theLock != nullptr) {
    // The origin marks where the lock was placed. DelHeldLock compares it with the descriptor to
    // decide whether a lock outlives its last parent, so it must be set before the entry is made.
    if (theLock->origin == nullptr) theLock->origin = this;
    if (theLock->mode == NxLK_EXCLUSIVE && ExclusiveRefused(clients, NxTransactionOwner(t))) {
      return ERR_NX_ACCESS_DENIED;
    }
  }
  // 4.
  int rc = TestAccess(resource, access);
  if (rc != 0) return rc;
  // 6.
  NxClientInfo* client = nullptr;
  bool created = false;
  rc = FindOrMakeClient(resource, theLock != nullptr, theWatch != nullptr,
                        NxRIGHTREADABLE | NxRIGHTWRITABLE | NxRIGHTDELETABLE, client, created);
  if (rc < 0) return rc;
  // Read before Register changes regCount further down; the result code depends on the state at
  // entry.
  const bool wasRegistered = client->regCount != 0;
  // 8.
  bool countIt = doRegister != 0 && (client->regCount == 0 || keepRegistration == 0);
  // Example: with doRegister and keepRegistration set and regCount 2, the registration is kept as
  // it is and countIt is false; with regCount 0 it becomes true. forceRegister turns either case
  // into a count.
  if (doRegister == 0 || !countIt) countIt = forceRegister != 0;
  // 9.
  const u16 modifying = access & (NxACC_WRITE | NxACC_DELETE);
  if (((access & NxACC_VERIFY) != 0 || (modifying != 0 && NoLostUpdates(resource))) &&
      !(created && modifying != 0)) {
    // A call that verifies does not add a registration, even when forceRegister asked for one. The
    // exception is a record made just now by a write or delete, which has no earlier state to
    // compare.
    countIt = false;
    // At level 0 a stale seal fails at once. In a transaction the call goes on here, without this
    // test.
    if (LevelOf(resource) == 0 && CheckSeal(client, access) != 0) {
      // Deleting the object that the resource names as its current one still fails with the same
      // code, but no detail is added to the thread's error list.
      const bool ownNewObject = (access & NxACC_DELETE) != 0 && resource != nullptr &&
                                resource->IsCurrentSurr(ref);
      if (!ownNewObject) AddThreadDetail(nullptr, ERR_NX_OBJECT_MODIFIED, ref);
      DropNewClient(client, created);
      return ERR_NX_OBJECT_MODIFIED;
    }
  }
  // 10.
  int lockResult = 0;
  if (theLock != nullptr) {
    if (!created) {
      // The lock mode is translated into the access it stands for, and the existing client's
      // rights must allow it. A record made in this call skips the test.
      rc = TestClientAccess(t, NxLockMode2Access(theLock->mode), client);
      if (rc != 0) {
        DropNewClient(client, created);
        return rc;
      }
    }
    lockResult = AddLock(theLock, root, resource, client);
    if (lockResult < 0) {
      DropNewClient(client, created);
      return lockResult;
    }
  }
  // 13. (before the strongest lock and its event, so that a failed watch
  // leaves nothing of the call behind)
  int watchResult = 0;
  if (theWatch != nullptr) {
    watchResult = AddWatch(theWatch, root, resource, client);
    if (watchResult < 0) {
      // The lock is taken back before the record: UndoAddLock lowers the client's lock count and
      // needs the record alive.
      if (theLock != nullptr) UndoAddLock(this, theLock, root, lockResult, client);
      DropNewClient(client, created);
      return watchResult;
    }
  }
  // 7.
  if (countAccess != 0 && client->accessCount < kCountLimit) ++client->accessCount;
  // 11.
  int result = wasRegistered ? NxOD_ALREADY_REGISTERED : 0;
  u8 level = 0;
  if (countIt) {
    level = seal;
    // A new record under the no-lost-updates model notes the seal of the resource's topmost copy,
    // as the transaction works on that one. Without a copy HighestLevel gives this descriptor, and
    // the level is its own seal.
    if (created && NoLostUpdates(resource)) level = HighestLevel(resource)->seal;
  }
  // Called with 0 as well, when the call is not to count; the level passed is then 0.
  client->Register(countIt ? 1 : 0, level);
  // 12.
  if (theLock != nullptr && lockResult != NxOD_HELD_ELSEWHERE) RaiseMaxLock(resource, *theLock);
  // 14.
  if (lockResult == NxOD_HELD_ELSEWHERE || lockResult == WRN_NX_TWICE_LOCKED_WATCHED) {
    // The pointer is cleared only if the request was the caller's own. When the implicit lock was
    // used, the caller's pointer stays as it came.
    if (theLock == lock) lock = nullptr;
    result = lockResult;
  }
  if (watchResult == NxOD_HELD_ELSEWHERE || watchResult == WRN_NX_TWICE_LOCKED_WATCHED) {
    if (theWatch == watch) watch = nullptr;
    // The lock's result takes precedence. The watch's result replaces 0 or the already-registered
    // code, but not a lock result of 2000 or 2001.
    if (result < NxOD_HELD_ELSEWHERE) result = watchResult;
  }
  if (out != nullptr) *out = client;
  return result;
}

// Places a lock and a watch without registering: there is no access or seal test, and regCount and
// accessCount stay as they are. A record is still made when the transaction has none, because the
// lock and watch counts live in it. The undo order is that of _RegisterClient.
int NxObjectDesc::_Lock_Watch(NxTransactionResource* resource, NxLockDesc*& lock,
                              NxWatchDesc*& watch, NxObjDesc* parent) {
  const NxTransaction* t = TxnOf(resource);
  NxObjectDesc* root = parent != nullptr ? parent->GetRoot() : nullptr;
  NxLockDesc* theLock = lock != nullptr && lock->mode != NxLK_NONE ? lock : nullptr;
  NxWatchDesc* theWatch = watch != nullptr && watch->mode != NxWATCH_NONE ? watch : nullptr;
  // Returning here keeps an empty request from leaving an unused client record behind.
  if (theLock == nullptr && theWatch == nullptr) return 0;
  if (theLock != nullptr) {
    if (theLock->origin == nullptr) theLock->origin = this;
    if (theLock->mode == NxLK_EXCLUSIVE && ExclusiveRefused(clients, NxTransactionOwner(t))) {
      return ERR_NX_ACCESS_DENIED;
    }
  }
  NxClientInfo* client = nullptr;
  bool created = false;
  int rc = FindOrMakeClient(resource, theLock != nullptr, theWatch != nullptr, NxRIGHTS_ALL,
                            client, created);
  if (rc < 0) return rc;
  int lockResult = 0;
  if (theLock != nullptr) {
    lockResult = AddLock(theLock, root, resource, client);
    if (lockResult < 0) {
      DropNewClient(client, created);
      return lockResult;
    }
  }
  int watchResult = 0;
  if (theWatch != nullptr) {
    watchResult = AddWatch(theWatch, root, resource, client);
    if (watchResult < 0) {
      if (theLock != nullptr) UndoAddLock(this, theLock, root, lockResult, client);
      DropNewClient(client, created);
      return watchResult;
    }
  }
  if (theLock != nullptr && lockResult != NxOD_HELD_ELSEWHERE) RaiseMaxLock(resource, *theLock);
  int result = 0;
  // A positive result means an equal entry was already held, so the request made no new one; the
  // null tells the caller so.
  if (lockResult > 0) {
    lock = nullptr;
    result = lockResult;
  }
  if (watchResult > 0) {
    watch = nullptr;
    if (result < NxOD_HELD_ELSEWHERE) result = watchResult;
  }
  return result;
}

// The record of the lock's or watch's owner.
static NxClientInfo* OwnerRecord(NxClientInfo* clients, const NxTransactionOwner& owner) {
  for (NxClientInfo* c = clients; c != nullptr; c = c->next) {
    if (RecordOf(c, owner)) return c;
  }
  return nullptr;
}

int NxObjectDesc::_Unlock(NxTransactionResource* resource, NxLockDesc* lock, NxObjDesc* parent,
                          u16 force) {
  (void)resource;  // the lock names its owner
  if (lock == nullptr) return 0;
  if (lock->origin == nullptr) lock->origin = this;
  NxObjectDesc* root = parent != nullptr ? parent->GetRoot() : nullptr;
  NxLockListEntry* held = FindLock(*lock);
  // Mode and depth are copied now, since the release may delete the entry and the event below
  // still needs them.
  const NxLockMode removedMode = held != nullptr ? held->mode : lock->mode;
  const NxDepthMode depth = held != nullptr ? held->depth : lock->depth;
  // The entry found is the one to take back: the list is not searched again.
  const int rc = DelHeldLock(this, held, root, force);
  if (rc == ERR_NX_NOT_LOCKED) return rc;
  // Searched again to learn whether the entry is really gone: a count going from 2 to 1, or a
  // remaining parent, leaves it in the list. Then no UNLOCK event is sent and the strongest lock
  // stands.
  const bool removed = FindLock(*lock) == nullptr;
  // A lock still held elsewhere took no count from the client, so none is given back. Otherwise
  // the owner's record loses one hold and is freed when nothing else uses it.
  if (rc != NxOD_HELD_ELSEWHERE) {
    NxClientInfo* client = OwnerRecord(clients, lock->owner);
    if (client != nullptr) {
      if (client->lockCount > 0) --client->lockCount;
      if (client->IsUnused()) DelClientInfo(client);
    }
  }
  if (!HasLocks()) {
    maxLock.Clear();
  } else if (removed && maxLock == removedMode) {
    // The list is walked again only when the removed lock had the strongest mode; removing a
    // weaker one cannot lower the maximum.
    ResetMaxLock();
  }
  if (removed) NotifyLockEvent(resource, NxWATCH_UNLOCK, nullptr, depth, removedMode);
  return rc;
}

int NxObjectDesc::_UnsetWatch(NxTransactionResource*, NxWatchDesc* watch, NxObjDesc* parent,
                              u16 force) {
  if (watch == nullptr) return 0;
  NxObjectDesc* root = parent != nullptr ? parent->GetRoot() : nullptr;
  const int rc = DelWatch(watch, root, force);
  if (rc < 0) return rc;
  // Same bookkeeping as in _Unlock, but with no strongest entry to maintain and no event to send.
  if (rc != NxOD_HELD_ELSEWHERE) {
    NxClientInfo* client = OwnerRecord(clients, watch->owner);
    if (client != nullptr) {
      if (client->watchCount > 0) --client->watchCount;
      if (client->IsUnused()) DelClientInfo(client);
    }
  }
  return rc;
}

int NxObjectDesc::_UnregisterClient(NxTransactionResource* resource, u16 countAccess,
                                    u16 doUnregister) {
  const NxTransaction* t = TxnOf(resource);
  NxClientInfo* client = FindClientInfo(t);
  if (client == nullptr) return ERR_NX_NO_CLIENT;
  // Tells a call that took the last registration from one that found none: only the former removes
  // the implicit watch and lock.
  const bool wasRegistered = client->regCount != 0;
  client->UnRegister(doUnregister);
  if (countAccess != 0 && client->accessCount > 0) --client->accessCount;
  // While registrations remain, the record and the implicit lock and watch stay in place.
  if (client->regCount != 0) return 0;
  if (wasRegistered && resource != nullptr) {
    // The implicit watch and lock go with the last registration.
    bool removed = false;
    if (resource->GetImplicitWatch() != nullptr) {
      // The copy gets the transaction as owner, and the lock also this object as origin, just as
      // _RegisterClient set them; otherwise the search would not find the entries placed there.
      NxWatchDesc w = *resource->GetImplicitWatch();
      w.owner = t;
      (void)_UnsetWatch(resource, &w, nullptr, 1);  // not placed: nothing to take
      removed = true;
    }
    if (resource->GetImplicitLock() != nullptr) {
      NxLockDesc l = *resource->GetImplicitLock();
      l.owner = t;
      l.origin = this;
      (void)_Unlock(resource, &l, nullptr, 1);  // not placed: nothing to take
      removed = true;
    }
    if (removed) client = FindClientInfo(t);  // the removals may have freed it
  }
  if (client != nullptr && client->IsUnused()) DelClientInfo(client);
  return 0;
}

// Takes the transaction off the object entirely: first its copies, then its locks and watches,
// last its record. A missing record gives ERR_NX_NO_CLIENT, but the copies are gone by then.
int NxObjectDesc::_DeleteClient(NxTransactionResource* resource) {
  const NxTransaction* t = TxnOf(resource);
  const NxTransactionOwner owner(t);
  // The resource's copies go first, each from the top down.
  while (NxTransObjDesc* first = FindLevel1(resource)) {
    NxObjDesc* top = first;
    while (top->nextLevel != nullptr) top = top->nextLevel;
    int result = 0;
    // Each DownLevel with NxOD_ABORT takes one chain step from the top, and the outer loop looks
    // the level-1 copy up again until none is left for this resource.
    NxObjDesc* below = top->DownLevel(resource, 0, NxOD_ABORT, result, nullptr);
    if (below == top) break;  // a copy that did not go: stop rather than loop
  }
  NxClientInfo* client = FindClientInfo(t);
  if (client == nullptr) return ERR_NX_NO_CLIENT;
  client->UnRegister(1);
  if (client->lockCount != 0) {
    // Each lock of the transaction: its UNLOCK event, then its removal.
    // The walk starts again after each, as a watcher may change the lists.
    for (;;) {
      NxLockListEntry* mine = nullptr;
      for (NxSimpleLinkedListItem* i = locks.GetHead(); i != nullptr; i = i->GetNext()) {
        // A lock whose persistent mark is 1 is passed over and stays in the list beyond the end of
        // the transaction's record.
        if (AsLock(i)->owner == owner && AsLock(i)->persistent != 1) {
          mine = AsLock(i);
          break;
        }
      }
      if (mine == nullptr) break;
      const NxDepthMode depth = mine->depth;
      const NxLockMode mode = mine->mode;
      (void)locks.RemoveItem(mine);  // found above
      if (bucket != nullptr) (void)bucket->DelObjLock(mine);  // the count goes with the entry
      delete mine;
      // The transaction is passed as the trigger, so that NotifyClients leaves out its own
      // watches: it is not told of its own unlocking.
      NotifyLockEvent(resource, NxWATCH_UNLOCK, t, depth, mode);
    }
    if (!HasLocks()) {
      maxLock.Clear();
    } else {
      // One rebuild after the walk covers the whole set of removed locks; those of other
      // transactions and the persistent ones may remain.
      ResetMaxLock();
    }
  }
  for (;;) {
    NxWatchListEntry* mine = nullptr;
    for (NxSimpleLinkedListItem* i = watches.GetHead(); i != nullptr; i = i->GetNext()) {
      if (AsWatch(i)->owner == owner) {
        mine = AsWatch(i);
        break;
      }
    }
    if (mine == nullptr) break;
    (void)watches.RemoveItem(mine);  // found above
    delete mine;
  }
  client = FindClientInfo(t);  // a watcher's callback may have changed the records
  if (client != nullptr) DelClientInfo(client);
  // If a single record is left and it has no live transaction, it goes too, and the object ends
  // without client records.
  if (clients != nullptr && clients->next == nullptr && clients->GetClient() == nullptr) {
    DelClientInfo(clients);
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Notification

int NxObjectDesc::NotifyClients(u16 event, NxPersClassBuffer* buffer, const NxTransaction* only,
                                const NxTransaction* trigger, NxDepthMode depth, u16 lockMode) {
  // Transact modes are not reported to watchers, so such an event ends here with 0.
  if (IsTransactMode(lockMode)) return 0;
  NxBase* base = GetBase();
  NxExcept* receiver = base != nullptr ? base->GetExcept() : nullptr;
  // The entries present when the event happened, each noted at most once:
  // a callback that adds or removes watches neither adds nor loses notes.
  std::vector<NxWatchListEntry*> pending;
  for (NxSimpleLinkedListItem* i = watches.GetHead(); i != nullptr; i = i->GetNext()) {
    pending.push_back(AsWatch(i));
  }
  int result = 0;
  // Each round searches the live list from its head for an entry still pending, and clears its
  // place in pending before anything else. The continue lines below therefore cannot loop forever,
  // and an entry removed by a callback is not touched again, as its pointer is only compared.
  for (;;) {
    NxWatchListEntry* e = nullptr;
    for (NxSimpleLinkedListItem* i = watches.GetHead(); i != nullptr && e == nullptr;
         i = i->GetNext()) {
      for (auto& p : pending) {
        if (p == AsWatch(i)) {
          e = AsWatch(i);
          p = nullptr;
          break;
        }
      }
    }
    if (e == nullptr) break;
    // With only given, just that transaction's watches are served; with trigger given, that
    // transaction's watches are left out. Null switches the respective filter off.
    if (only != nullptr && !e->owner.IsOwnedBy(only)) continue;
    if (trigger != nullptr && e->owner.IsOwnedBy(trigger)) continue;
    if ((event & e->mode) == 0) continue;
    u16 kind = event;
    NxPersClassBuffer* noteBuffer = nullptr;
    // All bits of NxWATCH_UPDATE must be set here, while the test above is content with one shared
    // bit. Such a watcher gets UPDATE with the new buffer in place of STORE, unless it is the
    // storing transaction itself, which has the data already.
    if (event == NxWATCH_STORE && (e->mode & NxWATCH_UPDATE) == NxWATCH_UPDATE) {
      const NxTransaction* storing = only;
      // When no transaction was named, the base's current one is taken as the one that stores.
      if (storing == nullptr && base != nullptr && base->CurrentTransactionResource() != nullptr) {
        storing = base->CurrentTransactionResource()->GetOwner();
      }
      if (!e->owner.IsOwnedBy(storing)) {
        kind = NxWATCH_UPDATE;
        noteBuffer = buffer;
      }
    }
    NxObjectNote note(ref, e->target, kind, depth, lockMode, base);
    NxWatchSpec spec(e);
    e->notified = 1;
    if (receiver != nullptr) {
      // The callback may remove this very watch, so e must not be used after it. The method
      // returns the result of the last callback made, or 0 without one.
      result = receiver->Watch(e->owner.GetTransaction(), &note, &spec, noteBuffer);
    }
  }
  // The marks are cleared over the list as it is now, not over pending, which may hold pointers to
  // entries freed meanwhile.
  for (NxSimpleLinkedListItem* i = watches.GetHead(); i != nullptr; i = i->GetNext()) {
    AsWatch(i)->notified = 0;
  }
  return result;
}

// ---------------------------------------------------------------------------
// Levels

NxObjDesc* NxObjectDesc::UpLevel(NxTransactionResource* resource, u16 level, u16 access,
                                 int& result, NxClientInfo* client) {
  result = 0;
  if (level == 0) return this;
  // MakeTested does the access test; on null the reason is in result and nothing has been linked.
  NxTransObjDesc* copy = NxTransObjDesc::MakeTested(this, this, level, resource, access, result);
  if (copy == nullptr) return nullptr;
  // The copy remembers the seal its client registered with, so that a later change of the object
  // can be noticed. Without a registration there is no such seal and 0 is noted.
  copy->recordedSeal = client != nullptr && client->regCount != 0 ? client->level : 0;
  copy->seal = copy->recordedSeal;
  NxTransObjDesc* first = static_cast<NxTransObjDesc*>(nextLevel);
  if (first == nullptr) {
    nextLevel = copy;
  } else {
    // The new copy goes behind the first one, which keeps nextLevel unchanged: with A, B in the
    // list, C gives A, C, B.
    copy->sibling = first->sibling;
    first->sibling = copy;
  }
  return copy;
}

NxObjDesc* NxObjectDesc::DownLevel(NxTransactionResource*, u16, int, int& result,
                                   NxErrorDetails*) {
  // Level 0 is the bottom, so there is nothing to go down to and the descriptor returns itself
  // with result 0.
  result = 0;
  return this;
}
