// The payload forms of the object-state family: the strongest lock, lock
// and watch entries and their lists, and the object information.
#include <cstring>
#include <memory>
#include <new>

#include "clientserver/comm_job.h"
#include "clientserver/nixo_com_job.h"
#include "inc/nxerror.h"
#include "inc/nxobjstate.h"
#include "inc/nxstring.h"
#include "inc/nxtypmgr.h"

namespace {

// From this partner version on: lock persistence and user, watch lists and
// object information.
constexpr int kExtendedPartner = 0x34;
constexpr u32 kStringMin = 2, kRef = 14;

}  // namespace

// A lower bound for the list readers, so it must not exceed what GetDataCID takes, or good lists
// would be refused. Above 0x35 and from NxJOB_PROTOCOL_EAFC on it is 4 + 8 = 12 bytes.
u32 NxNixoComJob::ClientIdSize() const {
  const int p = PartnersProtocol();
  return (p > 0x35 ? 4u : 0u) + (p >= NxJOB_PROTOCOL_EAFC ? 8u : 4u);
}

u32 NxNixoComJob::DepthModeSize() const { return PartnersProtocol() > 9 ? 2u : 4u; }

u32 NxNixoComJob::OriginIdSize() const { return PartnersProtocol() < 0x605 ? 4u : kRef; }

// Looks at the count first and consumes it only when it is acceptable; on an error the caller's
// count stays as it was. Negative counts are refused, and a smallest of 0 turns off the check
// against the body. Types other than NxSHORT_T are read as four bytes.
int NxNixoComJob::GetSignedCount(char type, u32 smallest, u32& count) {
  i32 n = 0;
  if (type == NxSHORT_T) {
    i16 shortCount = 0;
    const u8* unused = nullptr;
    int rc = BeginGet(2, unused);
    if (rc != 0) return rc;
    std::memcpy(&shortCount, unused, 2);  // little-endian like the machine
    n = shortCount;
  } else {
    const u8* unused = nullptr;
    int rc = BeginGet(4, unused);
    if (rc != 0) return rc;
    std::memcpy(&n, unused, 4);
  }
  const u32 width = type == NxSHORT_T ? 2u : 4u;
  // Rest() still includes the count itself, hence the width taken off. With 30 bytes left, a
  // two-byte count and a smallest entry of 14, (30 - 2) / 14 = 2: a count of 2 passes, 3 is
  // refused before room is made for an entry.
  if (n < 0 || (smallest != 0 && static_cast<u32>(n) > (Rest() - width) / smallest)) {
    return ERR_NXC_DATA_LOST;
  }
  Consume(width);
  count = static_cast<u32>(n);
  return 0;
}

// Chooses the form by the object's own type. Lock and watch entries have no case here; the lists
// call their overloads directly.
int NxNixoComJob::PutDataOStat(const NxObjectState* state) {
  if (state == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  switch (state->GetType()) {
    // The casts pick the overload; without them the call would come back to this method and
    // recurse without end.
    case NxOBJSTAT_MAXLOCK: return PutDataOStat(static_cast<const NxObjStateMaxLock*>(state));
    case NxOBJSTAT_OBJECTINFO:
      return PutDataOStat(static_cast<const NxObjStateObjectInfo*>(state));
    case NxOBJSTAT_LOCKLIST: return PutDataOStat(static_cast<const NxObjStateLockList*>(state));
    case NxOBJSTAT_WATCHLIST: return PutDataOStat(static_cast<const NxObjStateWatchList*>(state));
    default: return ERR_NX_NOT_IMPL;
  }
}

// The payload does not carry the type, so the receiving object decides how the bytes are read; it
// has to be of the type that was sent.
int NxNixoComJob::GetDataOStat(NxObjectState* state) {
  if (state == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  switch (state->GetType()) {
    case NxOBJSTAT_MAXLOCK: return GetDataOStat(static_cast<NxObjStateMaxLock*>(state));
    case NxOBJSTAT_OBJECTINFO: return GetDataOStat(static_cast<NxObjStateObjectInfo*>(state));
    case NxOBJSTAT_LOCKLIST: return GetDataOStat(static_cast<NxObjStateLockList*>(state));
    case NxOBJSTAT_WATCHLIST: return GetDataOStat(static_cast<NxObjStateWatchList*>(state));
    default: return ERR_NX_NOT_IMPL;
  }
}

// Strongest lock: holder's client id and name, the mode; for extended
// partners the persistence, the holder's user id and user name.
int NxNixoComJob::PutDataOStat(const NxObjStateMaxLock* state) {
  if (state == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  int rc = PutDataCID(&state->clientId);
  if (rc == 0) rc = PutData(&state->clientName, NxSTRING_T, 1);
  if (rc == 0) rc = PutData(&state->mode, NxU2B_T, 1);
  if (rc != 0 || PartnersProtocol() < kExtendedPartner) return rc;
  rc = PutData(&state->persistent, NxCHAR_T, 1);
  if (rc == 0) rc = PutData(&state->client, NxSHORT_T, 1);
  if (rc == 0) rc = PutData(&state->userName, NxSTRING_T, 1);
  return rc;
}

// For a partner below 0x34 the reading ends after the mode; persistent, client and userName then
// keep what the object held before.
int NxNixoComJob::GetDataOStat(NxObjStateMaxLock* state) {
  if (state == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  int rc = GetDataCID(&state->clientId);
  if (rc == 0) rc = GetData(&state->clientName, NxSTRING_T, 1);
  if (rc == 0) rc = GetData(&state->mode, NxU2B_T, 1);
  if (rc != 0 || PartnersProtocol() < kExtendedPartner) return rc;
  rc = GetData(&state->persistent, NxCHAR_T, 1);
  if (rc == 0) rc = GetData(&state->client, NxSHORT_T, 1);
  if (rc == 0) rc = GetData(&state->userName, NxSTRING_T, 1);
  return rc;
}

// The strongest-lock form with depth and count behind it. The null check is the one in the called
// overload: its error keeps the lines below from touching state.
int NxNixoComJob::PutDataOStat(const NxObjStateLockEntry* state) {
  int rc = PutDataOStat(static_cast<const NxObjStateMaxLock*>(state));
  if (rc == 0) rc = PutData(state->depth);
  if (rc == 0) rc = PutData(&state->count, NxU4B_T, 1);
  return rc;
}

int NxNixoComJob::GetDataOStat(NxObjStateLockEntry* state) {
  int rc = GetDataOStat(static_cast<NxObjStateMaxLock*>(state));
  if (rc == 0) rc = GetData(state->depth);
  if (rc == 0) rc = GetData(&state->count, NxU4B_T, 1);
  return rc;
}

// Depth and origin id change their size with the partner, as DepthModeSize and OriginIdSize tell.
// The target's base is not written; the reader gets it through GetBase.
int NxNixoComJob::PutDataOStat(const NxObjStateWatchEntry* state) {
  if (state == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  int rc = PutDataCID(&state->clientId);
  if (rc == 0) rc = PutData(&state->clientName, NxSTRING_T, 1);
  if (rc == 0) rc = PutData(&state->mode, NxU2B_T, 1);
  if (rc == 0) rc = PutData(state->depth);
  if (rc == 0) rc = PutDataOriginId(state->originid);
  if (rc == 0) rc = PutData(&state->target, NxREF_T, 1);
  if (rc == 0) rc = PutData(&state->count, NxU4B_T, 1);
  return rc;
}

int NxNixoComJob::GetDataOStat(NxObjStateWatchEntry* state) {
  if (state == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  int rc = GetDataCID(&state->clientId);
  if (rc == 0) rc = GetData(&state->clientName, NxSTRING_T, 1);
  if (rc == 0) rc = GetData(&state->mode, NxU2B_T, 1);
  if (rc == 0) rc = GetData(state->depth);
  if (rc == 0) rc = GetDataOriginId(state->originid);
  if (rc == 0) rc = GetData(&state->target, NxREF_T, 1);
  if (rc == 0) rc = GetData(&state->count, NxU4B_T, 1);
  // The watched object belongs to the job's database.
  if (rc == 0) rc = GetBase(state->targetBase);
  return rc;
}

namespace {

// The list forms: an i16 count, then the entries.
template <class List, class Entry>
int PutStateList(NxNixoComJob& job, const List* list) {
  // The count goes as i16, so a list has to stay within 32767 entries. The loop runs on the count
  // that was sent and does not ask the list again.
  const i16 count = static_cast<i16>(list->entries.GetCount());
  int rc = job.PutData(&count, NxSHORT_T, 1);
  for (int i = 0; rc == 0 && i < count; ++i) {
    const Entry* entry = list->entries.Get(i);
    if (entry == nullptr) return ERR_NX_INTERNAL_ERROR;
    rc = job.PutDataOStat(entry);
  }
  return rc;
}

}  // namespace

// No partner check here, unlike the watch list: partners below 0x34 get lock lists too, with the
// shorter entries.
int NxNixoComJob::PutDataOStat(const NxObjStateLockList* state) {
  if (state == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  return PutStateList<NxObjStateLockList, NxObjStateLockEntry>(*this, state);
}

int NxNixoComJob::PutDataOStat(const NxObjStateWatchList* state) {
  if (state == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  if (PartnersProtocol() < kExtendedPartner) return ERR_NXC_NO_SERVICE;
  return PutStateList<NxObjStateWatchList, NxObjStateWatchEntry>(*this, state);
}

int NxNixoComJob::GetDataOStat(NxObjStateLockList* state) {
  if (state == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  // The terms follow the reads of a lock entry, and a field added there belongs here too. With a
  // 4-byte client id and a partner from 0x34 on it is 4 + 2 + 2 + 5 + 2 + 4 = 19, so 100 bytes
  // behind the count allow at most 5 entries.
  const u32 smallest = ClientIdSize() + kStringMin + 2 +
                       (PartnersProtocol() >= kExtendedPartner ? 1 + 2 + kStringMin : 0) +
                       DepthModeSize() + 4;
  u32 count = 0;
  int rc = GetSignedCount(NxSHORT_T, smallest, count);
  if (rc != 0) return rc;
  // Cleared only after the count was accepted: a refused count leaves the old entries, a later
  // error leaves the new ones read so far.
  state->Clear();
  for (u32 i = 0; i < count; ++i) {
    std::unique_ptr<NxObjStateLockEntry> entry(new (std::nothrow) NxObjStateLockEntry());
    if (entry == nullptr) return ERR_NX_MEMORY;
    rc = GetDataOStat(entry.get());
    // The entry is released only after Append returned 0; when the read or Append fails, the
    // unique_ptr frees it.
    if (rc == 0) rc = state->Append(entry.get());
    if (rc != 0) return rc;
    entry.release();  // the list has it
  }
  return 0;
}

int NxNixoComJob::GetDataOStat(NxObjStateWatchList* state) {
  if (state == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  if (PartnersProtocol() < kExtendedPartner) return ERR_NXC_NO_SERVICE;
  // Without the persistence and user fields, which watch entries lack. With a 12-byte client id, a
  // 2-byte depth and a 14-byte origin id it is 12 + 2 + 2 + 2 + 14 + 14 + 4 = 50.
  const u32 smallest =
      ClientIdSize() + kStringMin + 2 + DepthModeSize() + OriginIdSize() + kRef + 4;
  u32 count = 0;
  int rc = GetSignedCount(NxSHORT_T, smallest, count);
  if (rc != 0) return rc;
  state->Clear();
  for (u32 i = 0; i < count; ++i) {
    std::unique_ptr<NxObjStateWatchEntry> entry(new (std::nothrow) NxObjStateWatchEntry());
    if (entry == nullptr) return ERR_NX_MEMORY;
    rc = GetDataOStat(entry.get());
    if (rc == 0) rc = state->Append(entry.get());
    if (rc != 0) return rc;
    entry.release();
  }
  return 0;
}

// Object information: the object, its clients (i16 count), its sub-objects
// (i32 count), the lock and watch lists, the level and the properties.
int NxNixoComJob::PutDataOStat(const NxObjStateObjectInfo* state) {
  if (state == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  // The watch list inside would refuse such a partner as well, but only after the object, the
  // clients and the locks had been written.
  if (PartnersProtocol() < kExtendedPartner) return ERR_NXC_NO_SERVICE;
  int rc = PutData(&state->object, NxREF_T, 1);
  const i16 clients = static_cast<i16>(state->clients.GetCount());
  if (rc == 0) rc = PutData(&clients, NxSHORT_T, 1);
  for (int i = 0; rc == 0 && i < clients; ++i) {
    const NxObjStateObjectInfo::Client* c = state->clients.Get(i);
    if (c == nullptr) return ERR_NX_INTERNAL_ERROR;
    rc = PutDataCID(&c->id);
    if (rc == 0) rc = PutData(&c->name, NxSTRING_T, 1);
  }
  const i32 subObjects = state->subObjects.GetCount();
  if (rc == 0) rc = PutData(&subObjects, NxLONG_T, 1);
  for (int i = 0; rc == 0 && i < subObjects; ++i) {
    const NxRef* ref = state->subObjects.Get(i);
    if (ref == nullptr) return ERR_NX_INTERNAL_ERROR;
    rc = PutData(ref, NxREF_T, 1);
  }
  if (rc == 0) rc = PutDataOStat(&state->locks);
  if (rc == 0) rc = PutDataOStat(&state->watches);
  // The level travels signed and the reader casts it back to u16: 0xFFFF goes as -1 and arrives as
  // 0xFFFF.
  const i16 level = static_cast<i16>(state->level);
  if (rc == 0) rc = PutData(&level, NxSHORT_T, 1);
  if (rc == 0) rc = PutData(&state->storageValue, NxU2B_T, 1);
  return rc;
}

int NxNixoComJob::GetDataOStat(NxObjStateObjectInfo* state) {
  if (state == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  if (PartnersProtocol() < kExtendedPartner) return ERR_NXC_NO_SERVICE;
  int rc = GetData(&state->object, NxREF_T, 1);
  u32 clients = 0;
  // A client takes at least its id and an empty name: with a 4-byte id that is 6 bytes, so 20
  // bytes behind the count allow 3 clients.
  if (rc == 0) rc = GetSignedCount(NxSHORT_T, ClientIdSize() + kStringMin, clients);
  for (u32 i = 0; rc == 0 && i < clients; ++i) {
    std::unique_ptr<NxObjStateObjectInfo::Client> c(new (std::nothrow)
                                                         NxObjStateObjectInfo::Client());
    if (c == nullptr) return ERR_NX_MEMORY;
    rc = GetDataCID(&c->id);
    if (rc == 0) rc = GetData(&c->name, NxSTRING_T, 1);
    if (rc == 0) rc = state->AppendClient(c.get());
    if (rc == 0) c.release();
  }
  u32 subObjects = 0;
  // This count has four bytes, and a reference has a fixed 14: 42 bytes behind it allow 3
  // sub-objects.
  if (rc == 0) rc = GetSignedCount(NxLONG_T, kRef, subObjects);
  for (u32 i = 0; rc == 0 && i < subObjects; ++i) {
    std::unique_ptr<NxRef> ref(new (std::nothrow) NxRef());
    if (ref == nullptr) return ERR_NX_MEMORY;
    rc = GetData(ref.get(), NxREF_T, 1);
    if (rc == 0) rc = state->subObjects.Append(ref.get());
    if (rc == 0) ref.release();
  }
  if (rc == 0) rc = GetDataOStat(&state->locks);
  if (rc == 0) rc = GetDataOStat(&state->watches);
  i16 level = 0;
  if (rc == 0) rc = GetData(&level, NxSHORT_T, 1);
  if (rc == 0) rc = GetData(&state->storageValue, NxU2B_T, 1);
  // Stored only when the whole object was read; after an error the level keeps its former value.
  if (rc == 0) state->level = static_cast<u16>(level);
  return rc;
}
