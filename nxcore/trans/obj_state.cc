// Object state records and their stream layouts.
#include "inc/nxobjstate.h"

#include <new>

#include "inc/nxbase.h"
#include "inc/nxerror.h"
#include "inc/nxlockdesc.h"
#include "inc/nxobjdesc.h"
#include "inc/nxsubobjqueue.h"
#include "inc/nxtransres.h"
#include "inc/nxtypedstream.h"
#include "inc/tools/nxmemory.h"

namespace {

// Peers from this version on send the full origin reference; earlier ones
// only its L word.
constexpr u16 kPeerFullOrigin = 1541;
// Peers above this version send depth modes as u16, earlier ones as enum.
constexpr u16 kPeerDepthU16 = 9;

// The test is "above 9": a peer of version 9 gets the i32 enum form, version 10 the u16 form.
// GetDepth has to make the same choice, or every field after the depth is read from the wrong
// place.
int PutDepth(NxTypedStream& s, NxDepthMode depth) {
  if (s.PeerVersion() > kPeerDepthU16) {
    const u16 d = static_cast<u16>(depth);
    return s.Put(NxST_U16, &d);
  }
  const i32 d = static_cast<i32>(depth);
  return s.Put(NxST_ENUM, &d);
}

int GetDepth(NxTypedStream& s, NxDepthMode& depth) {
  int rc;
  i32 value = 0;
  if (s.PeerVersion() > kPeerDepthU16) {
    u16 d = 0;
    rc = s.Get(NxST_U16, &d);
    value = d;
  } else {
    rc = s.Get(NxST_ENUM, &value);
  }
  if (rc < 0) return rc;
  // The number comes from the peer, so it is checked before the cast; a refused value leaves the
  // caller's depth unchanged. The check relies on NxFLAT and NxDEEP being the lowest and highest
  // modes.
  if (value < NxFLAT || value > NxDEEP) return ERR_NX_ILLEGAL_PARAMETER;
  depth = static_cast<NxDepthMode>(value);
  return 0;
}

// Version 1541 gets the whole reference, version 1540 only the 32-bit L word. GetOrigin must
// branch at the same version.
int PutOrigin(NxTypedStream& s, const NxRef& origin) {
  if (s.PeerVersion() >= kPeerFullOrigin) return s.Put(NxST_REF, &origin);
  const u32 low = origin.oid.L;
  return s.Put(NxST_U32, &low);
}

int GetOrigin(NxTypedStream& s, NxRef& origin) {
  if (s.PeerVersion() >= kPeerFullOrigin) return s.Get(NxST_REF, &origin);
  u32 low = 0;
  int rc = s.Get(NxST_U32, &low);
  if (rc < 0) return rc;
  // An earlier peer sent L alone, so the rest is reset first and D is set to kOriginPart, which
  // marks the reference as a partial one.
  origin = NxRef();
  origin.oid.L = low;
  origin.D = NxRef::kOriginPart;
  return 0;
}

// A list count from a peer: a short that is not negative and that the
// payload can hold.
int GetCount(NxTypedStream& s, char type, int& n) {
  int rc;
  // The caller names the width because the layouts differ: lists and clients carry a short count,
  // sub-object references a four-byte one.
  if (type == NxST_SHORT) {
    i16 v = 0;
    rc = s.Get(NxST_SHORT, &v);
    n = v;
  } else {
    i32 v = 0;
    rc = s.Get(NxST_INT4, &v);
    n = v;
  }
  if (rc < 0) return rc;
  // Stops a bad count before anything is allocated for it: -1 is refused, and so is 500 when
  // Remaining() gives 40. As n is already set by then, callers must look at the result before
  // using it.
  if (n < 0 || static_cast<u32>(n) > s.Remaining()) return ERR_NX_ILLEGAL_PARAMETER;
  return 0;
}

// Counterpart of GetCount with NxST_SHORT; the layout leaves 32767 as the largest count.
int PutShortCount(NxTypedStream& s, int n) {
  const i16 v = static_cast<i16>(n);
  return s.Put(NxST_SHORT, &v);
}

// Reads `n` records of type T, each made new and appended.
template <class T, class List>
int ReadEntries(NxTypedStream& s, int n, List& list) {
  for (int i = 0; i < n; ++i) {
    T* e = new (std::nothrow) T();
    if (e == nullptr) {
      NxCallMemoryHandler(sizeof(T));
      return ERR_NX_MEMORY;
    }
    int rc = e->Read(s);
    // Once Append succeeds the record belongs to the list; until then it is deleted here on
    // failure. Records appended earlier stay in the list, so after an error it may be partly
    // filled.
    if (rc == 0) rc = list.Append(e);
    if (rc < 0) {
      delete e;
      return rc;
    }
  }
  return 0;
}

// A list's layout: the entry count (short), then the entries.
template <class T>
int WriteList(NxTypedStream& s, const NxObjStateList<T>& entries) {
  int rc = PutShortCount(s, entries.GetCount());
  // Stops at the first entry that fails, leaving the stream with fewer entries than the count
  // announced; the caller has to treat the whole message as failed.
  for (int i = 0; i < entries.GetCount() && rc == 0; ++i) rc = entries.Get(i)->Write(s);
  return rc;
}

// The old entries go before the count is read, so a failure leaves the list empty or with just the
// new entries read so far.
template <class T>
int ReadList(NxTypedStream& s, NxObjStateList<T>& entries) {
  entries.Clear();
  int n = 0;
  int rc = GetCount(s, NxST_SHORT, n);
  if (rc < 0) return rc;
  return ReadEntries<T>(s, n, entries);
}

// The name an owner of this process reports: the base's client name.
const NxString& ClientNameOf(const NxBase* base) {
  return base != nullptr ? base->GetClientName() : NxString::EmptyString();
}

}  // namespace

NxObjectState::~NxObjectState() = default;
// Default for state types that take nothing from a descriptor: it succeeds and changes nothing.
int NxObjectState::FillWithDataFrom(NxObjDesc*, const NxClientId*) { return 0; }

// ---------------------------------------------------------------------------

int NxObjStateMaxLock::FillWithDataFrom(NxObjDesc* desc, const NxClientId*) {
  // A descriptor of any level may be passed; the maximum lock is read from its root.
  NxObjectDesc* root = desc != nullptr ? desc->GetRoot() : nullptr;
  if (root == nullptr) return ERR_NX_NO_OBJDESC;
  // Transactions of a server's client processes report their process with
  // the client/server subsystems; every other owner is the base's own.
  clientId = NxClientId();
  clientName = ClientNameOf(root->GetBase());
  userName = NxString::EmptyString();
  mode = root->maxLock.mode;
  persistent = root->maxLock.persistent;
  client = static_cast<i16>(root->maxLock.client);
  return 0;
}

// Peers below NxOBJSTAT_PEER_EXTENDED get only the client id, client name and mode; later ones
// also get the persistence, client number and user name. Lock entries put their own fields after
// this block, so the branch shifts where those begin.
int NxObjStateMaxLock::Write(NxTypedStream& s) const {
  int rc = clientId.Write(s);
  if (rc == 0) rc = s.Put(NxST_STRING, &clientName);
  if (rc == 0) rc = s.Put(NxST_U16, &mode);
  if (rc < 0 || s.PeerVersion() < NxOBJSTAT_PEER_EXTENDED) return rc;
  const char pers = static_cast<char>(persistent);
  rc = s.Put(NxST_CHAR, &pers);
  if (rc == 0) rc = s.Put(NxST_SHORT, &client);
  if (rc == 0) rc = s.Put(NxST_STRING, &userName);
  return rc;
}

int NxObjStateMaxLock::Read(NxTypedStream& s) {
  int rc = clientId.Read(s);
  if (rc == 0) rc = s.Get(NxST_STRING, &clientName);
  if (rc == 0) rc = s.Get(NxST_U16, &mode);
  // With an earlier peer the remaining fields are not on the stream and keep the values the record
  // already had.
  if (rc < 0 || s.PeerVersion() < NxOBJSTAT_PEER_EXTENDED) return rc;
  char pers = 0;
  rc = s.Get(NxST_CHAR, &pers);
  persistent = static_cast<u8>(pers);
  if (rc == 0) rc = s.Get(NxST_SHORT, &client);
  if (rc == 0) rc = s.Get(NxST_STRING, &userName);
  return rc;
}

void NxObjStateLockEntry::FillWithData(const NxLockListEntry* entry, const NxBase*) {
  // List entries name only a server's client process, which the
  // client/server subsystems report; an owner of this process has none.
  clientId = NxClientId();
  clientName = NxString::EmptyString();
  userName = NxString::EmptyString();
  // Without an entry only the identity fields are reset; mode, depth, count and the others keep
  // their values.
  if (entry == nullptr) return;
  mode = entry->mode;
  persistent = entry->persistent;
  client = static_cast<i16>(entry->client);
  depth = entry->depth;
  count = entry->count;
}

// Puts the maximum lock's layout first and then adds depth and count. Read takes them in the same
// order, so a new field has to go into both, behind a version test if earlier peers do not know
// it.
int NxObjStateLockEntry::Write(NxTypedStream& s) const {
  int rc = NxObjStateMaxLock::Write(s);
  if (rc == 0) rc = PutDepth(s, depth);
  if (rc == 0) rc = s.Put(NxST_U32, &count);
  return rc;
}

int NxObjStateLockEntry::Read(NxTypedStream& s) {
  int rc = NxObjStateMaxLock::Read(s);
  if (rc == 0) rc = GetDepth(s, depth);
  if (rc == 0) rc = s.Get(NxST_U32, &count);
  return rc;
}

// ---------------------------------------------------------------------------

void NxObjStateWatchEntry::FillWithData(const NxWatchListEntry* entry, const NxBase* base) {
  clientId = NxClientId();
  clientName = NxString::EmptyString();
  // Just the pointer is stored. It is not part of the stream layout; Read sets it from the stream
  // instead.
  targetBase = const_cast<NxBase*>(base);
  if (entry == nullptr) return;
  mode = entry->mode;
  depth = entry->depth;
  originid = entry->originid;
  target = entry->target;
  count = entry->count;
}

// Both the depth and the origin change form with the peer version, at different limits: a peer of
// version 10 gets a u16 depth but still only the origin's L word.
int NxObjStateWatchEntry::Write(NxTypedStream& s) const {
  int rc = clientId.Write(s);
  if (rc == 0) rc = s.Put(NxST_STRING, &clientName);
  if (rc == 0) rc = s.Put(NxST_U16, &mode);
  if (rc == 0) rc = PutDepth(s, depth);
  if (rc == 0) rc = PutOrigin(s, originid);
  if (rc == 0) rc = s.Put(NxST_REF, &target);
  if (rc == 0) rc = s.Put(NxST_U32, &count);
  return rc;
}

int NxObjStateWatchEntry::Read(NxTypedStream& s) {
  int rc = clientId.Read(s);
  if (rc == 0) rc = s.Get(NxST_STRING, &clientName);
  if (rc == 0) rc = s.Get(NxST_U16, &mode);
  if (rc == 0) rc = GetDepth(s, depth);
  if (rc == 0) rc = GetOrigin(s, originid);
  if (rc == 0) rc = s.Get(NxST_REF, &target);
  if (rc == 0) rc = s.Get(NxST_U32, &count);
  targetBase = s.GetBase();  // the target belongs to the connection's base
  return rc;
}

// ---------------------------------------------------------------------------

namespace {

// Fills a list with one record per entry of the level-0 descriptor that
// `entryAt` gives, in list order; the list is cleared first.
template <class Record, class EntryAt>
int FillEntries(NxObjStateList<Record>& entries, NxObjDesc* desc, EntryAt entryAt) {
  // Clearing comes before the descriptor check, so even a failed call leaves no records of an
  // earlier object behind.
  entries.Clear();
  NxObjectDesc* root = desc != nullptr ? desc->GetRoot() : nullptr;
  if (root == nullptr) return ERR_NX_NO_OBJDESC;
  // The first null from entryAt ends the list, so the indexes must run from 0 without gaps.
  for (int i = 0; auto* source = entryAt(root, i); ++i) {
    Record* record = new (std::nothrow) Record();
    if (record == nullptr) return ERR_NX_MEMORY;
    record->FillWithData(source, root->GetBase());
    // The list takes the record over only when Append succeeds. Records appended before a failure
    // remain, so the caller must not take the list as complete.
    if (entries.Append(record) < 0) {
      delete record;
      return ERR_NX_MEMORY;
    }
  }
  return 0;
}

}  // namespace

// The client id is not used: the list shows the locks of all owners at the root, not only those of
// the asking transaction.
int NxObjStateLockList::FillWithDataFrom(NxObjDesc* desc, const NxClientId*) {
  return FillEntries(entries, desc, [](NxObjectDesc* d, int i) { return d->GetLock(i); });
}

int NxObjStateWatchList::FillWithDataFrom(NxObjDesc* desc, const NxClientId*) {
  return FillEntries(entries, desc, [](NxObjectDesc* d, int i) { return d->GetWatch(i); });
}

int NxObjStateLockList::Write(NxTypedStream& s) const { return WriteList(s, entries); }
int NxObjStateLockList::Read(NxTypedStream& s) { return ReadList(s, entries); }

// Earlier peers are refused before anything is written. Lock lists have no such limit and go to
// every peer.
int NxObjStateWatchList::Write(NxTypedStream& s) const {
  if (s.PeerVersion() < NxOBJSTAT_PEER_EXTENDED) return ERR_NXC_NO_SERVICE;
  return WriteList(s, entries);
}

int NxObjStateWatchList::Read(NxTypedStream& s) {
  // Tested before ReadList clears the list, so a refusal leaves the existing entries in place.
  if (s.PeerVersion() < NxOBJSTAT_PEER_EXTENDED) return ERR_NXC_NO_SERVICE;
  return ReadList(s, entries);
}

// ---------------------------------------------------------------------------

NxObjStateObjectInfo::~NxObjStateObjectInfo() = default;

int NxObjStateObjectInfo::FillWithDataFrom(NxObjDesc* desc, const NxClientId* id) {
  NxObjectDesc* root = desc != nullptr ? desc->GetRoot() : nullptr;
  if (root == nullptr) return ERR_NX_NO_OBJDESC;
  // The level of the asking transaction: its highest copy of the object.
  NxObjDesc* view = root;
  // Searches the copies directly above the root, which are linked as siblings, for the one whose
  // server transaction matches the id, and climbs from there to that transaction's highest copy.
  // With a null id or no match the root itself is reported.
  if (id != nullptr) {
    for (NxObjDesc* c = root->nextLevel; c != nullptr; c = c->cast2NxTransObjDesc()->sibling) {
      const NxTransactionResource* r = c->cast2NxTransObjDesc()->GetResource();
      if (r != nullptr && r->GetServerTransaction() == id->transactionId) {
        view = c->HighestLevel(const_cast<NxTransactionResource*>(r));
        break;
      }
    }
  }
  // Two sources are mixed from here on: level, storage value and sub-object references come from
  // the chosen copy, while the reference, clients, locks and watches come from the root.
  level = view->Level();
  storageValue = view->storageValue;
  object = root->ref;
  subObjects.Clear();
  if (const NxSubObjQueue* queue = view->subObjects.GetObjReg()) {
    NxSubObjQueuePosition pos;
    NxMember* member = nullptr;
    NxRef sub;
    while (queue->GetNext(pos, member, sub) == 0) {
      // The list holds pointers, and sub is overwritten on each step, so every reference needs a
      // copy of its own.
      NxRef* copy = new (std::nothrow) NxRef(sub);
      if (copy == nullptr) return ERR_NX_MEMORY;
      if (subObjects.Append(copy) < 0) {
        delete copy;
        return ERR_NX_MEMORY;
      }
    }
  }
  clients.Clear();
  // The client infos serve only to count. Each gives a record with an empty id and the base's
  // client name, so three clients give three equal records.
  for (int i = 0; root->GetClientInfo(i) != nullptr; ++i) {
    Client* c = new (std::nothrow) Client{NxClientId(), ClientNameOf(root->GetBase())};
    if (c == nullptr) return ERR_NX_MEMORY;
    if (clients.Append(c) < 0) {
      delete c;
      return ERR_NX_MEMORY;
    }
  }
  // Locks are filled before watches; if the locks fail, the watches keep their previous content.
  const int rc = locks.FillWithDataFrom(root, id);
  return rc < 0 ? rc : watches.FillWithDataFrom(root, id);
}

int NxObjStateObjectInfo::GetClientName(NxString& name, NxClientId& id, short i) const {
  const Client* c = clients.Get(i);
  // An index without a client is reported as a range error, and name and id stay as the caller
  // passed them.
  if (c == nullptr) return ERR_NX_RANGE;
  name = c->name;
  id = c->id;
  return 0;
}

// Writing or reading the lists separately is refused for this type; Write and Read handle them as
// part of the whole record.
int NxObjStateObjectInfo::WriteLists(NxTypedStream&) const { return ERR_NX_ILLEGAL_USE; }
int NxObjStateObjectInfo::ReadLists(NxTypedStream&) { return ERR_NX_ILLEGAL_USE; }

// The order is object, clients, sub-object references, locks, watches, level, storage value. No
// field carries a tag, so Read must follow exactly this order. The version test at the start also
// covers the watch list, which would otherwise refuse midway.
int NxObjStateObjectInfo::Write(NxTypedStream& s) const {
  if (s.PeerVersion() < NxOBJSTAT_PEER_EXTENDED) return ERR_NXC_NO_SERVICE;
  int rc = s.Put(NxST_REF, &object);
  if (rc == 0) rc = PutShortCount(s, clients.GetCount());
  for (int i = 0; i < clients.GetCount() && rc == 0; ++i) {
    rc = clients.Get(i)->id.Write(s);
    if (rc == 0) rc = s.Put(NxST_STRING, &clients.Get(i)->name);
  }
  const i32 subs = subObjects.GetCount();
  // This count is four bytes wide, unlike the short used for clients, and Read asks for the same
  // width.
  if (rc == 0) rc = s.Put(NxST_INT4, &subs);
  for (int i = 0; i < subs && rc == 0; ++i) rc = s.Put(NxST_REF, subObjects.Get(i));
  if (rc == 0) rc = locks.Write(s);
  if (rc == 0) rc = watches.Write(s);
  const i16 lvl = static_cast<i16>(level);
  if (rc == 0) rc = s.Put(NxST_SHORT, &lvl);
  if (rc == 0) rc = s.Put(NxST_U16, &storageValue);
  return rc;
}

int NxObjStateObjectInfo::Read(NxTypedStream& s) {
  if (s.PeerVersion() < NxOBJSTAT_PEER_EXTENDED) return ERR_NXC_NO_SERVICE;
  // Only these two lists are cleared here; locks and watches are cleared when their own turn
  // comes. If reading fails before that, they still hold the old content beside the new reference.
  clients.Clear();
  subObjects.Clear();
  int rc = s.Get(NxST_REF, &object);
  int n = 0;
  if (rc == 0) rc = GetCount(s, NxST_SHORT, n);
  // The test of rc matters on the first round too: GetCount sets n even when it refuses the count.
  for (int i = 0; i < n && rc == 0; ++i) {
    Client* c = new (std::nothrow) Client();
    if (c == nullptr) {
      NxCallMemoryHandler(sizeof(Client));
      return ERR_NX_MEMORY;
    }
    rc = c->id.Read(s);
    if (rc == 0) rc = s.Get(NxST_STRING, &c->name);
    if (rc == 0) rc = clients.Append(c);
    // Covers a failure of any of the three steps above; after a successful Append the list owns
    // the record.
    if (rc < 0) delete c;
  }
  if (rc == 0) rc = GetCount(s, NxST_INT4, n);
  for (int i = 0; i < n && rc == 0; ++i) {
    NxRef* r = new (std::nothrow) NxRef();
    if (r == nullptr) {
      NxCallMemoryHandler(sizeof(NxRef));
      return ERR_NX_MEMORY;
    }
    rc = s.Get(NxST_REF, r);
    if (rc == 0) rc = subObjects.Append(r);
    if (rc < 0) delete r;
  }
  if (rc == 0) rc = locks.Read(s);
  if (rc == 0) rc = watches.Read(s);
  i16 lvl = 0;
  if (rc == 0) rc = s.Get(NxST_SHORT, &lvl);
  // The cast undoes the one in Write: a level of 40000 travels as -25536 and becomes 40000 again.
  // If an earlier field failed, lvl is still 0 and the level is reset to that.
  level = static_cast<u16>(lvl);
  if (rc == 0) rc = s.Get(NxST_U16, &storageValue);
  return rc;
}

// ---------------------------------------------------------------------------

namespace {
// Only these four types may be sent or read on their own; both functions below refuse the others
// before touching the stream.
bool IsTopLevel(u16 type) {
  return type == NxOBJSTAT_MAXLOCK || type == NxOBJSTAT_OBJECTINFO ||
         type == NxOBJSTAT_LOCKLIST || type == NxOBJSTAT_WATCHLIST;
}
}  // namespace

int NxWriteObjectState(NxTypedStream& stream, const NxObjectState& state) {
  if (!IsTopLevel(state.GetType())) return ERR_NX_ILLEGAL_USE;
  return state.Write(stream);
}

// The type is not on the stream, so the caller must pass a state of the same type that was
// written. After an error the state may be partly filled.
int NxReadObjectState(NxTypedStream& stream, NxObjectState& state) {
  if (!IsTopLevel(state.GetType())) return ERR_NX_ILLEGAL_USE;
  return state.Read(stream);
}
