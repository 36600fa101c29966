// NxRemoteAdmin's locks, watches and forgetting (sent at once or collected
// into one synchronisation request), all-object locks, object state and
// the database login.
#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

#include "clientserver/client_requests.h"
#include "clientserver/comm_client.h"
#include "clientserver/nixo_com_job.h"
#include "clientserver/remote_admin.h"
#include "clientserver/serv_admin.h"
#include "clientserver/service_codes.h"
#include "inc/nxbase.h"
#include "inc/nxcollectlist.h"
#include "inc/nxerror.h"
#include "inc/nxlock.h"
#include "inc/nxobject.h"
#include "inc/nxobjstate.h"
#include "inc/nxondemand.h"
#include "inc/nxtransres.h"
#include "inc/nxwatch.h"
#include "inc/tools/nxvarray.h"
#include "nxcore/inc/nxtempsurrs.h"

namespace {

// What the elements of an array of objects are.
constexpr u32 kObjectElements = 1;
// ElementRef takes a kind that is neither this nor kObjectElements as an array of NxOnDemand and
// casts the slots accordingly, so the kind must match what the array really holds.
constexpr u32 kRefElements = 3;
// The database part of a reference to another database.
constexpr u16 kForeignDatabase = 0x00FF;
// The object-information state and its form by position.
constexpr i32 kObjectInfoState = 64;
// A bit joined to the state number on the wire: 64 | 0x10000 gives 0x10040, and such a request
// carries a position and a client id behind the type.
constexpr i32 kByPosition = 0x10000;

// The no-specification marker counts as none.
const NxLockSpec* Given(const NxLockSpec* lock) { return lock == NxNIL_LOCKSPEC ? nullptr : lock; }
// CollectRelease reads through a specification that is not null, so the marker has to become null
// here before it gets that far.
const NxWatchSpec* Given(const NxWatchSpec* watch) {
  return watch == NxNIL_WATCHSPEC ? nullptr : watch;
}

}  // namespace

// ---- Element references --------------------------------------------------------

int NxRemoteAdmin::ElementRef(NxVArray* objects, u32 index, u32 kind, bool collecting,
                              NxRef& ref) {
  // The address is that of the slot, not of an object: what lies there is a reference, an object
  // pointer or an NxOnDemand, depending on kind.
  void* at = objects->Element(index);
  if (at == nullptr) return ERR_NX_RANGE;
  if (kind == kRefElements) {
    ref = *static_cast<NxRef*>(at);
    return 0;
  }
  if (kind == kObjectElements) {
    ref = NxRef();
    NxObject* object = *static_cast<NxObject**>(at);
    if (object != nullptr) (void)object->GetRef(ref);  // an object without a reference has none
    return 0;
  }
  auto* onDemand = static_cast<NxOnDemand*>(at);
  ref = onDemand->GetRef();
  // An on-demand reference may point into another database. Its base is opened if it is not yet
  // known, and a target that is still null afterwards is treated like one in this database.
  NxBase* target = onDemand->GetTargetBase();
  if (target == nullptr) {
    const int rc = onDemand->OpenForeignBase();
    if (rc < 0) return rc;
    target = onDemand->GetTargetBase();
  }
  if (target == nullptr || target == base_) return 0;
  // A foreign reference cannot be collected. Only the requests sent at once accept it, with the
  // database part filled in below.
  if (collecting) return ERR_NX_FOREIGN_REFERENCE;
  // A database part that is already set is kept; only 0 is replaced by the foreign marker.
  if (ref.D == 0) ref.D = kForeignDatabase;
  return 0;
}

// ---- Locks and watches -----------------------------------------------------------

int NxRemoteAdmin::SendLockWatch(u16 code, const std::vector<NxRef>& refs, const NxLockSpec* lock,
                                 const NxWatchSpec* watch) {
  // One lock and one watch specification serve the whole request: for three references the body is
  // the two specifications, the count 3 and then the three references.
  return Call(
      code,
      [&](NxNixoComJob* job) {
        int rc = job->PutData(lock, watch);
        u32 count = static_cast<u32>(refs.size());
        if (rc == 0) rc = job->PutData(&count, NxU4B_T, 1);
        for (const NxRef& ref : refs) {
          if (rc == 0) rc = job->PutData(&ref, NxREF_T, 1);
        }
        return rc;
      },
      [](NxNixoComJob*) { return 0; });
}

int NxRemoteAdmin::LockWatch(NxRef& ref, const NxLockSpec* lock, const NxWatchSpec* watch) {
  return SendLockWatch(NxSC_LOCK_WATCH, {ref}, Given(lock), Given(watch));
}

int NxRemoteAdmin::LockWatch(NxVArray* objects, unsigned int kind, const NxLockSpec* lock,
                             const NxWatchSpec* watch) {
  // A null or empty array succeeds without a message to the server.
  if (objects == nullptr || objects->GetCount() == 0) return 0;
  std::vector<NxRef> refs(objects->GetCount());
  for (u32 i = 0; i < refs.size(); ++i) {
    // The references are all resolved before anything is sent, so an error on one element means
    // that no element is locked or watched.
    const int rc = ElementRef(objects, i, kind, false, refs[i]);
    if (rc < 0) return rc;
  }
  return SendLockWatch(NxSC_LOCK_WATCH, refs, Given(lock), Given(watch));
}

NxCollectList* NxRemoteAdmin::OpenCollectList(NxTransactionResource* resource,
                                              NxCollectList* list) const {
  // A list passed in wins, then the list of the given resource, then that of the database's
  // current transaction.
  if (list == nullptr) {
    if (resource == nullptr && base_ != nullptr) resource = base_->CurrentTransactionResource();
    list = resource != nullptr ? resource->GetCollectList(nullptr, 0) : nullptr;
  }
  // A list counts as open only while its depth is above 0. Null tells the caller to send its
  // request at once instead of collecting it.
  return list != nullptr && list->GetDepth() > 0 ? list : nullptr;
}

int NxRemoteAdmin::CollectRelease(NxCollectList* list, const NxRef& ref, const NxLockSpec* lock,
                                  const NxWatchSpec* watch) {
  // One reference yields up to two entries, the unlock before the unwatch. With neither
  // specification nothing is appended and the result is 0.
  if (lock != nullptr) {
    CLEnt entry;
    entry.ref = ref;
    entry.kind = NxCL_UNLOCK;
    entry.mode = static_cast<u16>(lock->mode);
    // In an unlock entry first holds the depth and second the lock type; Sync writes them in that
    // meaning, with the mode between them.
    entry.first = static_cast<u8>(lock->depth);
    entry.second = static_cast<u8>(lock->type);
    const int rc = list->AppendEntry(entry);
    if (rc < 0) return rc;
  }
  if (watch != nullptr) {
    CLEnt entry;
    entry.ref = ref;
    entry.kind = NxCL_UNWATCH;
    entry.mode = static_cast<u16>(watch->mode);
    entry.first = static_cast<u8>(watch->depth);
    // An unwatch has no type. It carries the originator's reference in other, which Sync writes
    // where an unlock has its second byte.
    entry.other = watch->originid;
    const int rc = list->AppendEntry(entry);
    if (rc < 0) return rc;
  }
  return 0;
}

int NxRemoteAdmin::UnlockWatch(NxRef& ref, const NxLockSpec* lock, const NxWatchSpec* watch,
                               NxCollectList* list) {
  lock = Given(lock);
  watch = Given(watch);
  // With an open list the release is only noted and reaches the server with the next Sync;
  // otherwise it is a request of its own.
  if (NxCollectList* collecting = OpenCollectList(nullptr, list)) {
    return CollectRelease(collecting, ref, lock, watch);
  }
  return SendLockWatch(NxSC_UNLOCK_WATCH, {ref}, lock, watch);
}

int NxRemoteAdmin::UnlockWatch(NxVArray* objects, unsigned int kind, const NxLockSpec* lock,
                               const NxWatchSpec* watch, NxCollectList* list) {
  if (objects == nullptr || objects->GetCount() == 0) return 0;
  lock = Given(lock);
  watch = Given(watch);
  NxCollectList* collecting = OpenCollectList(nullptr, list);
  std::vector<NxRef> refs(objects->GetCount());
  for (u32 i = 0; i < refs.size(); ++i) {
    // Collecting appends element by element, so after an error the entries of the earlier elements
    // stay in the list. Without a list nothing has been sent at that point.
    int rc = ElementRef(objects, i, kind, collecting != nullptr, refs[i]);
    if (rc == 0 && collecting != nullptr) rc = CollectRelease(collecting, refs[i], lock, watch);
    if (rc < 0) return rc;
  }
  if (collecting != nullptr) return 0;
  return SendLockWatch(NxSC_UNLOCK_WATCH, refs, lock, watch);
}

int NxRemoteAdmin::ReallyForget(NxTransactionResource* resource, NxRef& ref,
                                const NxLockSpec* lock, const NxWatchSpec* watch,
                                NxCollectList* list) {
  lock = Given(lock);
  watch = Given(watch);
  // The forget entry goes in before the unlock and unwatch entries of the same reference, and Sync
  // keeps that order.
  if (NxCollectList* collecting = OpenCollectList(resource, list)) {
    CLEnt entry;
    entry.ref = ref;
    entry.kind = NxCL_FORGET;
    const int rc = collecting->AppendEntry(entry);
    if (rc < 0) return rc;
    return CollectRelease(collecting, ref, lock, watch);
  }
  // This test comes after the collecting branch, so an open list still takes entries while the
  // connection is closing.
  if (state_ == NxRA_CLOSING) return 0;
  // An object with a temporary id was never stored: the server holds
  // nothing of it.
  if ((ref.oid != StartOfTempSurrs()) >= 0) return 0;
  const int partnerType = client_ != nullptr ? client_->GetPartnersProtocolType() : 1;
  auto put = [&](NxNixoComJob* job) {
    int rc = job->PutData(&ref, NxREF_T, 1);
    if (rc == 0) rc = job->PutData(lock, watch);
    return rc;
  };
  if (partnerType == 1) return Call(NxSC_FORGET, put, [](NxNixoComJob*) { return 0; });
  // Other partners send no answer to forgetting.
  return Send(NxSC_FORGET, put);
}

int NxRemoteAdmin::Sync(NxCollectList* list) {
  if (list == nullptr) {
    NxTransactionResource* resource =
        base_ != nullptr ? base_->CurrentTransactionResource() : nullptr;
    // Unlike OpenCollectList, this does not look at the depth: a list that is no longer open is
    // still sent as long as it has entries.
    list = resource != nullptr ? resource->GetCollectList(nullptr, 0) : nullptr;
  }
  if (list == nullptr || list->GetCount() == 0) return 0;
  // Whether to wait for a reply is settled while the entries are written. With a partner of
  // another type, two forgets end after the write, but one unlock among them makes the call read
  // an answer.
  bool answered = client_->GetPartnersProtocolType() == 1;
  auto put = [&](NxNixoComJob* job) {
    i32 count = static_cast<i32>(list->GetCount());
    int rc = job->PutData(&count, NxINT_T, 1);
    for (i32 i = 0; rc == 0 && i < count; ++i) {
      CLEnt entry;
      rc = list->GetEntry(i, entry);
      if (rc < 0) break;
      // The kinds are compared by value, here and below, so their numeric order matters: forget is
      // the lowest, unwatch the highest, and the unlock kind lies below the unwatch kind.
      if (entry.kind < NxCL_FORGET || entry.kind > NxCL_UNWATCH) {
        rc = ERR_NXC_ILLEGAL_OPCODE;
        break;
      }
      if (entry.kind != NxCL_FORGET) answered = true;
      rc = job->PutData(&entry.ref, NxREF_T, 1);
      if (rc == 0) rc = job->PutData(&entry.kind, NxU1B_T, 1);
      // A forget entry ends after its kind. The others go on with the depth, the mode and then
      // either the lock type or the originator.
      if (rc == 0 && entry.kind != NxCL_FORGET) {
        rc = job->PutData(&entry.first, NxU1B_T, 1);
        if (rc == 0) rc = job->PutData(&entry.mode, NxU2B_T, 1);
        if (rc == 0) {
          rc = entry.kind <= NxCL_UNLOCK ? job->PutData(&entry.second, NxU1B_T, 1)
                                         : job->PutData(&entry.other, NxREF_T, 1);
        }
      }
    }
    return rc;
  };
  NxNixoComJob* job = nullptr;
  unsigned id = 0;
  int rc = StartRequest(NxSC_ADMIN_SYNC, job, id);
  if (rc == 0) {
    rc = put(job);
    // A job whose body failed never reaches WriteMessage, so it has to be ended here.
    if (rc < 0) client_->EndWriting(job);
  }
  // What was collected goes once, whether or not it could be sent.
  (void)list->Clear();  // always 0
  if (rc == 0) rc = client_->WriteMessage(job, 0, &id);
  // Forgetting alone is not answered by partners of other types.
  if (rc < 0 || !answered) return rc;
  NxNixoComJob* reply = nullptr;
  // The same id ties the answer to the request written above.
  rc = client_->ReadMessage(reply, &id, 0);
  if (rc < 0) return rc;
  return client_->EndReading(reply);
}

int NxRemoteAdmin::LockAll(NxLockSpec* lock) { return LockOrUnlockAll(NxSC_LOCK_ALL, lock); }

int NxRemoteAdmin::UnlockAll(NxLockSpec* lock) { return LockOrUnlockAll(NxSC_UNLOCK_ALL, lock); }

int NxRemoteAdmin::LockOrUnlockAll(u16 code, const NxLockSpec* lock) {
  if (lock == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  return Call(
      code,
      [&](NxNixoComJob* job) {
        u16 mode = static_cast<u16>(lock->mode);
        u8 type = static_cast<u8>(lock->type);
        int rc = job->PutData(&mode, NxU2B_T, 1);
        // The depth goes through its own PutData overload and must stay between the mode and the
        // type.
        if (rc == 0) rc = job->PutData(lock->depth);
        if (rc == 0) rc = job->PutData(&type, NxU1B_T, 1);
        return rc;
      },
      [](NxNixoComJob*) { return 0; });
}

// ---- Object state ----------------------------------------------------------------

int NxRemoteAdmin::GetObjectInfo(const NxRef& ref, NxObjectState& state) {
  return Call(
      NxSC_GET_OBJECT_INFO,
      [&](NxNixoComJob* job) {
        // The type the caller's state object reports selects what is asked for, and the answer is
        // decoded into that same object.
        i32 type = state.GetType();
        int rc = job->PutData(&ref, NxREF_T, 1);
        if (rc == 0) rc = job->PutData(&type, NxINT_T, 1);
        return rc;
      },
      [&](NxNixoComJob* reply) { return reply->GetDataOStat(&state); });
}

int NxRemoteAdmin::GetObjectInfo(NxObjectState* state, int position, const NxClientId* client) {
  // The cast below is valid only for this state type, so the type is checked first and other
  // states are refused.
  if (state == nullptr || state->GetType() != kObjectInfoState) return ERR_NX_ILLEGAL_PARAMETER;
  auto* info = static_cast<NxObjStateObjectInfo*>(state);
  return Call(
      NxSC_GET_OBJECT_INFO,
      [&](NxNixoComJob* job) {
        i32 type = kObjectInfoState | kByPosition;
        i32 at = position;
        int rc = job->PutData(&info->object, NxREF_T, 1);
        if (rc == 0) rc = job->PutData(&type, NxINT_T, 1);
        if (rc == 0) rc = job->PutData(&at, NxINT_T, 1);
        if (rc == 0) rc = job->PutDataCID(client);
        return rc;
      },
      [&](NxNixoComJob* reply) { return reply->GetDataOStat(state); });
}

// ---- Login -------------------------------------------------------------------------

bool NxRemoteAdmin::PasswordMayTravel() const {
  // Without a client there is no channel to judge, so the answer is no. A started secure
  // communication is enough whatever the host; otherwise the host must be this machine.
  if (client_ == nullptr) return false;
  if (client_->IsSecureCommunicationStarted()) return true;
  const std::string host = client_->Host();
  if (host == "localhost") return true;
  in_addr v4{};
  // Text that parses as IPv4 is decided here by its first octet: 0x7F000001 >> 24 is 127 and
  // passes. Names other than localhost are not resolved, so they fail both this parse and the IPv6
  // one below.
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
}

int NxRemoteAdmin::SendLogin(NxString& user, NxString& password, i16 number) {
  NxAdminLoginRequest request;
  request.user = user;
  request.password = password;
  // LogIn passes 0 here, SetCurrentUser the number its caller gave.
  request.userId = number;
  NxAdminLoginReply reply;
  const int rc = Ask(NxSC_LOGIN, request, reply);
  // The typed password leaves no copy behind.
  if (request.password.Len() > 0) {
    std::memset(const_cast<char*>(request.password.StrGet()), 0, request.password.Len());
  }
  // The current user is taken from the reply, not from the arguments, and a failed login leaves
  // the previous one in place.
  if (rc >= 0) SetCurrentUserData(reply.user, static_cast<short>(reply.userId));
  return rc;
}

int NxRemoteAdmin::LogIn(NxString& user, NxString& password, NxClient*) {
  flags_ |= NxADMIN_AUTHORIZATION_ENABLED;
  // The password goes as typed: only over a channel no one else reads.
  if (!PasswordMayTravel()) return ERR_NX_NO_PERMISSION;
  return SendLogin(user, password, 0);
}

int NxRemoteAdmin::SetCurrentUser(NxString& user, short number) {
  // LogIn sets this flag, so it has to be called before the user can be changed.
  if ((flags_ & NxADMIN_AUTHORIZATION_ENABLED) == 0) return ERR_NX_AUTHORIZATION_NOT_ENABLED;
  NxString same = user;
  return SendLogin(user, same, number);
}
