// Object-id allocation of the in-process administration: blocks of the
// upward region come from the replicator switch's reserve (or an installed
// factory), blocks for other parties are fetched from the top of the id
// space, below the temporary region.
#include <string>

#include "inc/nxbase.h"
#include "inc/nxconst.h"
#include "inc/nxerror.h"
#include "inc/nxthreadmgr.h"
#include "inc/internal/nxindexservice.h"
#include "inc/nxbucket.h"
#include "inc/nxposition.h"
#include "inc/nxsearch.h"
#include "inc/nxset.h"
#include "inc/nxtypmgr.h"
#include "nxcore/inc/nxlocalbucket.h"
#include "nxcore/inc/nxrbruntime.h"
#include "nxcore/inc/nxtempsurrs.h"
#include "nxcore/inc/nxcheckers.h"
#include "nxcore/inc/nxmgr.h"
#include "nxcore/inc/nxlocaladmin.h"
#include "inc/nxtransres.h"
#include "nxcore/inc/nxrepswitch.h"

namespace {

// The 48-bit running number of an id.
u64 Running(const NxObjId& id) { return (static_cast<u64>(id.H) << 32) | id.L; }

NxObjId FromRunning(u64 value) {
  NxObjId id;
  id.L = static_cast<u32>(value);
  id.H = static_cast<u16>(value >> 32);
  return id;
}

}  // namespace

void NxLocalAdmin::SetReplicatorSwitch(NxReplicatorSwitch* sw) {
  CSChecker guard("NxLocalAdmin::SetReplicatorSwitch", NxCS_ADMIN, base_);
  switch_ = sw;
  surrsLeft_ = 0;
}

int NxLocalAdmin::FetchSurrs(NxObjId& first, short count) {
  if (factory_ != nullptr) return factory_->FetchSurrogates(first, count);
  if (switch_ == nullptr) {
    first.SetNull();
    return ERR_NX_NOT_OPENED;
  }
  return switch_->GetSurrs(first, count);
}

int NxLocalAdmin::Deinit(NxObjId& first, short count) {
  if (switch_ != nullptr) (void)switch_->UngetSurrs(first, count);
  return 0;
}

int NxLocalAdmin::FetchLocalSurrs(NxObjId& first, short count) {
  first.SetNull();
  CSChecker guard("NxLocalAdmin::FetchLocalSurrs", NxCS_ADMIN, base_);
  if (count < 1) return ERR_NX_ILLEGAL_USE;
  if (switch_ == nullptr) return ERR_NX_NOT_OPENED;
  NxObjId last;
  int rc = switch_->GetLastFetchableSurr(last);
  if (rc < 0) return rc;
  const u64 top = Running(last);
  // The block must stay above the ids this administration hands out and
  // above everything the switch has reserved and stored as handed out: the
  // first user id bounds both after a crash.
  u64 floor = Running(nextSurr_);
  const NxObjId* firstUser = switch_->GetFirstUserSurr();
  if (firstUser != nullptr && Running(*firstUser) > floor) floor = Running(*firstUser);
  if (top < static_cast<u64>(count) || top - static_cast<u64>(count) < floor) {
    return ERR_NX_OUT_OF_OBJECT_IDENTIFIERS;
  }
  last = FromRunning(top - static_cast<u64>(count));
  rc = switch_->SetLastFetchableSurr(last);
  if (rc < 0) return rc;
  userSurrLimit_ = last;
  first = last;
  ++first;
  return 0;
}

int NxLocalAdmin::SetFirstUserSurr(NxObjId& id) {
  id.B = 0;
  (void)NxAdmin::SetFirstUserSurr(id);
  if (switch_ == nullptr) return ERR_NX_NOT_OPENED;
  const int rc = switch_->SetFirstUserSurr(id);
  // The reserve starts over at the new first user id: ids counted past it
  // were never stored as handed out.
  if (rc >= 0) switch_->ResetSurrs();
  return rc;
}

int NxLocalAdmin::AllocateSurrogatesVia(NxSurrogateFactory* factory) {
  CSChecker guard("NxLocalAdmin::AllocateSurrogatesVia", NxCS_ADMIN, base_);
  factory_ = factory;
  surrsLeft_ = 0;
  return 0;
}

int NxLocalAdmin::GetCurrentObjectIdSettings(NxObjId& first, NxObjId& last) {
  if (switch_ == nullptr) return ERR_NX_NOT_OPENED;
  first = switch_->GetNextReserveSurr();
  return switch_->GetLastFetchableSurr(last);
}

int NxLocalAdmin::InitializeObjectIdSettings(const NxObjId& first, const NxObjId& last) {
  if (switch_ == nullptr) return ERR_NX_NOT_OPENED;
  if (switch_->HasReplicationAgents() && switch_->IsReplicationActive()) {
    return ERR_NX_REPLICATION_ENABLED;
  }
  NxObjId currentLast;
  int rc = switch_->GetLastFetchableSurr(currentLast);
  if (rc < 0) return rc;
  if (Running(first) <= Running(switch_->GetNextReserveSurr()) ||
      Running(last) > Running(currentLast)) {
    return ERR_NX_ILLEGAL_PARAMETER;
  }
  NxObjId newFirst = first;
  rc = SetFirstUserSurr(newFirst);
  if (rc < 0) return rc;
  rc = switch_->SetLastFetchableSurr(last);
  if (rc < 0) return rc;
  {
    CSChecker guard("NxLocalAdmin::InitializeObjectIdSettings", NxCS_ADMIN, base_);
    userSurrLimit_ = last;
  }
  return switch_->Flush4Close();
}

int NxSurrogateFactoryImplLocal::FetchSurrogates(NxObjId& first, short count) {
  first.SetNull();
  if (count < 1 || base_ == nullptr || base_->GetAdmin() == nullptr) return ERR_NX_ILLEGAL_USE;
  return base_->GetAdmin()->FetchLocalSurrs(first, count);
}

NxSurrogateFactory* NxLocalAdmin::MakeSurrogateFactory(int& rc, const NxString& server,
                                                   const NxString&, NxBase* base) {
  rc = 0;
  const std::string name = server.StrGet() != nullptr ? server.StrGet() : "";
  if (name.empty() || name == "-") return new NxSurrogateFactoryImplDisallow;
  if (name == "LOCAL") {
    if (base == nullptr) {
      rc = ERR_NX_ILLEGAL_USAGE;
      return nullptr;
    }
    return new NxSurrogateFactoryImplLocal(base);
  }
  // Ids fetched from a database on a server travel as a shell operation,
  // which the client/server work brings.
  rc = ERR_NX_NOT_IMPL;
  return nullptr;
}

u32 NxLocalAdmin::GetNumberOfNxObjects(NxTransactionResource* resource, int& error) {
  // Without an object manager the count is unknown, not 0: the caller
  // must not take it for the stored count.
  NxMgr* manager = base_ != nullptr ? base_->GetNxMgr() : nullptr;
  error = manager != nullptr ? 0 : ERR_NX_NOT_OPENED;
  if (manager == nullptr) return 0;
  // Class 0, the persistent root class, has every object in its surrogate
  // index; its bucket is looked up, not created.
  NxBucket* bucket = nullptr;
  error = manager->GetBucket(NxClassId(0, 0), bucket, 0);
  if (error < 0 || bucket == nullptr) return 0;
  const int count = bucket->GetNum(resource, &error, NxINDEX_SURROGATE_SPEC_ID);
  return count > 0 ? static_cast<u32>(count) : 0;
}

namespace {

std::string IdText(const NxObjId& id) {
  NxString text;
  id.PrintToNxString(text);
  return text.StrGet() != nullptr ? std::string(text.StrGet()) : std::string();
}

}  // namespace

int NxLocalAdmin::InsertDeleteNxObjectSurrogateIndex(NxTransactionResource* resource, NxRef& ref,
                                                     int remove) {
  NxLocalBucket* bucket = nullptr;
  const int rc = RootClassBucket(bucket);
  if (rc < 0) return rc;
  return remove != 0 ? bucket->DeleteObjRef(resource, ref) : bucket->StoreObjRef(resource, ref, 0);
}

int NxLocalAdmin::RootClassBucket(NxLocalBucket*& bucket) {
  bucket = nullptr;
  NxMgr* manager = base_ != nullptr ? base_->GetNxMgr() : nullptr;
  if (manager == nullptr) return ERR_NX_NOT_OPENED;
  NxBucket* found = nullptr;
  const int rc = manager->GetBucket(NxClassId(0, 0), found, 1);
  if (rc < 0) return rc;
  bucket = dynamic_cast<NxLocalBucket*>(found);
  // Every stored object is in class 0's extent: a database whose
  // dictionary has no persistent root class cannot be checked.
  return bucket != nullptr ? 0 : ERR_NX_NO_CLASSDESC;
}

int NxLocalAdmin::CheckAndRepairHighestSurrogate() {
  if (base_ == nullptr || base_->IsDictionary() != 0) return 0;
  if ((base_->GetRunningMode() & NxRM_REORG) != 0) return 0;
  if (switch_ == nullptr) return ERR_NX_NOT_OPENED;
  NxLocalBucket* bucket = nullptr;
  int rc = RootClassBucket(bucket);
  if (rc < 0) return rc;
  NxTransactionResource* resource = base_->CurrentTransactionResource();
  const int count = bucket->GetNum(resource, &rc, NxINDEX_SURROGATE_SPEC_ID);
  if (rc < 0) return rc;
  // The count the last commit stored must agree with the index: a
  // difference means that data file and index file are not of one state.
  const NxRBRuntime* runtime = switch_->GetRuntime();
  if (runtime != nullptr && runtime->dirty == 0 && runtime->version >= 2 &&
      runtime->objectCount != static_cast<u32>(count)) {
    return ERR_NX_NUMBER_OF_OBJECTS_DOES_NOT_MATCH;
  }
  if (count == 0) return 0;

  NxPositionSpec* position = bucket->CreatePositionSpec(resource, &rc, NxINDEX_SURROGATE_SPEC_ID);
  if (position == nullptr) return rc < 0 ? rc : ERR_NX_POSITION_SPEC_INVALID;
  NxBucketCru* cursor = position->cast2NxBucketCru();
  rc = 0;
  const NxObjId* storedFirst = switch_->GetFirstUserSurr();
  const NxObjId first = storedFirst != nullptr ? *storedFirst : NxObjId();
  NxObjId last;
  const int lastRead = switch_->GetLastFetchableSurr(last);
  if (lastRead < 0 || Running(last) + 1 == Running(StartOfTempSurrs())) {
    // Nothing was fetched from the top: every stored id belongs to the
    // upward region, whose end is the highest stored id.
    NxRef highest;
    if (cursor != nullptr &&
        bucket->SeekRd(cursor, 0, NxEND, highest, nullptr, nullptr, 0, NxSORT_FORWARD) >= 0 &&
        Running(highest.oid) >= Running(first)) {
      rc = _TraceFirstUserSurrMismatch(first, highest.oid);
      if (rc >= 0) {
        NxObjId next = FromRunning(Running(highest.oid) + 1);
        rc = SetFirstUserSurr(next);
      }
    }
  } else {
    // Stored ids between the two regions mean that one of the limits went
    // back: the limits move to a free gap above them.
    NxObjId found;
    rc = _FindSurrogate(first, NxCMP_GTE, found, bucket, cursor);
    if (rc == ERR_NX_KEY_NOT_FOUND) {
      rc = 0;
    } else if (rc >= 0) {
      rc = Running(found) <= Running(last) ? _RepairUserSurrs(bucket, cursor, first, found, last)
                                           : 0;
    }
  }
  (void)bucket->DeletePositionSpec(position);  // the check's result counts, not the release's
  return rc;
}

int NxLocalAdmin::_FindSurrogate(const NxObjId& from, int mode, NxObjId& found,
                                 NxLocalBucket* bucket, NxBucketCru* cursor) {
  found.SetNull();
  if (bucket == nullptr) return ERR_NX_NO_INDEX;
  NxObjId key = from;
  key.B = 0;
  NxSrchSpec spec;
  spec.typeId = NxOBJID_T;
  spec.value = &key;
  short number = 1;
  NxRef hit;
  const int rc = bucket->SearchGet(nullptr, cursor, NxINDEX_SURROGATE_SPEC_ID, &spec, 1, number, 0,
                                   static_cast<u16>(mode), &hit, nullptr, nullptr, nullptr);
  // An empty index holds no id near from either.
  if (rc == ERR_NX_RANGE || (rc >= 0 && number == 0)) return ERR_NX_KEY_NOT_FOUND;
  if (rc < 0) return rc;
  found = hit.oid;
  return 0;
}

int NxLocalAdmin::_TraceFirstUserSurrMismatch(const NxObjId& first, const NxObjId& highest) {
  const int behaviour = GetHighSurrMismatchBehaviour();
  const int rc = (behaviour & 2) != 0 ? ERR_NX_OUT_OF_OBJECT_IDENTIFIERS : 0;
  if ((behaviour & 4) != 0) {
    const std::string text = "next surrogate " + IdText(first) +
                             " not greater than highest surrogate " + IdText(highest);
    (void)Trace(NxString(text.c_str()), rc);
  }
  return rc;
}

int NxLocalAdmin::_RepairUserSurrs(NxLocalBucket* bucket, NxBucketCru* cursor, const NxObjId& next,
                                   const NxObjId& found, const NxObjId& last) {
  const int behaviour = GetHighSurrMismatchBehaviour();
  const int mismatch = (behaviour & 2) != 0 ? ERR_NX_OUT_OF_OBJECT_IDENTIFIERS : 0;
  if ((behaviour & 4) != 0) {
    const std::string text = "user surrogate limit mismatch: next(" + IdText(next) + "), found(" +
                             IdText(found) + "), last(" + IdText(last) + ")";
    (void)Trace(NxString(text.c_str()), mismatch);
  }
  if (mismatch != 0) return mismatch;
  if (switch_ == nullptr) return ERR_NX_NOT_OPENED;

  const u64 end = Running(last);
  u64 probe = Running(found);
  if (probe < end) probe += (end - probe) >> 1;
  while (probe < end) {
    NxObjId hit;
    // found itself is stored and not above the probe: the lower neighbour
    // defaults to it; nothing stored above the probe leaves the rest up to
    // last free.
    u64 below = Running(found);
    int rc = _FindSurrogate(FromRunning(probe), NxCMP_LTE, hit, bucket, cursor);
    if (rc >= 0) {
      below = Running(hit);
    } else if (rc != ERR_NX_KEY_NOT_FOUND) {
      return rc;
    }
    u64 above = end + 1;
    rc = _FindSurrogate(FromRunning(probe), NxCMP_GTE, hit, bucket, cursor);
    if (rc >= 0) {
      above = Running(hit);
    } else if (rc != ERR_NX_KEY_NOT_FOUND) {
      return rc;
    }
    if (below + 2 < above) {
      rc = switch_->SetFirstUserSurr(FromRunning(below + 1));
      if (rc < 0) return rc;
      switch_->ResetSurrs();
      const NxObjId newLast = FromRunning(above - 1);
      {
        CSChecker guard("NxLocalAdmin::_RepairUserSurrs", NxCS_ADMIN, base_);
        surrsLeft_ = 0;
        userSurrLimit_ = newLast;
      }
      return switch_->SetLastFetchableSurr(newLast);
    }
    // Halve the distance to last, moving on by one at least.
    const u64 step = (end - probe) >> 1;
    probe += step > 0 ? step : 1;
  }
  return ERR_NX_OUT_OF_OBJECT_IDENTIFIERS;
}

int NxLocalAdmin::CompareSurrOfClientWithServer(NxObjId& clientNext) {
  if (Running(clientNext) == 0) return 0;
  CSChecker guard("NxLocalAdmin::CompareSurrOfClientWithServer", NxCS_ADMIN, base_);
  return SetFirstUserSurrForReConnect(clientNext);
}

int NxLocalAdmin::SetFirstUserSurrForReConnect(NxObjId& clientNext) {
  if (switch_ == nullptr) return ERR_NX_NOT_OPENED;
  const u64 mark = Running(switch_->GetSurrMarkAtOpen());
  if (Running(clientNext) < mark) return 0;
  if (mark < Running(switch_->GetNextReserveSurr())) {
    // This server handed out ids since it opened: the client's may collide.
    NxTransactionResource* resource =
        base_ != nullptr ? base_->CurrentTransactionResource() : nullptr;
    if (resource != nullptr && resource->MayModify() != 0) {
      resource->SetOpenAccessMode(static_cast<u16>(resource->GetOpenAccessMode() & 0xFFF9u));
    }
    return ERR_NX_FAILOVER_SURROGATE_MISMATCH;
  }
  NxObjId id = FromRunning(Running(clientNext) + static_cast<u64>(blockSize_) + 1);
  return SetFirstUserSurr(id);
}

int NxLocalAdmin::PreventTidSidModChange(u16 prevent) {
  if (switch_ == nullptr) return ERR_NX_INTERNAL_ERROR;
  if (prevent != 0) {
    switch_->_PreventTidSidModChange();
  } else {
    switch_->_ForceNewModChange();
  }
  return 0;
}
