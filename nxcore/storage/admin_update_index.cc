// The per-object step of index builds and updates: one object read through
// the read path and stored again with its index entries made anew, the
// record kept. An object that a new unique index refuses is deleted only
// when the administration is told to delete on errors; otherwise it stays
// and counts as defect.
#include <cstdio>
#include <string>

#include "inc/internal/nxtxnmgr.h"
#include "inc/nxbase.h"
#include "inc/nxbuffer.h"
#include "inc/nxbuffercollection.h"
#include "inc/nxerror.h"
#include "inc/nxerrordetails.h"
#include "inc/nxmetatype.h"
#include "inc/nxtransaction.h"
#include "inc/nxtransres.h"
#include "nxcore/inc/nxlocaladmin.h"
#include "nxcore/inc/nxmgr.h"
#include "nxcore/inc/nxonlineindex.h"

namespace {

std::string Text(const NxString& s) { return s.StrGet() != nullptr ? s.StrGet() : ""; }

std::string Printed(const NxRef& ref) {
  NxString out;
  (void)ref.PrintToNxString(out);
  return Text(out);
}

void Count(NxUpdateIndexCounter* counter, u32 NxUpdateIndexCounter::*field) {
  if (counter != nullptr) ++(counter->*field);
}

// "ErrorDetails[n] " and one "ref -> code specific detail" per entry of
// the calling thread's error details; empty without any.
std::string DetailsText() {
  NxErrorDetails* details = NxErrorDetails::GetTLSErrorDetails(nullptr, 0);
  if (details == nullptr || details->GetCount() == 0) return "";
  std::string text = "ErrorDetails[" + std::to_string(details->GetCount()) + "] ";
  for (NxErrorDetail* d = details->GetFirst(); d != nullptr; d = d->GetNext()) {
    char line[512];
    std::snprintf(line, sizeof line, "%s -> %d %s %s", Printed(d->_originator).c_str(), d->_errorcode,
                  Text(d->_specific).c_str(), Text(d->_detail).c_str());
    text += line;
  }
  return text;
}

}  // namespace

int NxLocalAdmin::UpdateIndexOnBuffer(NxTransactionResource* resource, NxRef& ref, NxTypeMgr*,
                                      NxUpdateIndexCounter* counter, TransactionManager* manager,
                                      int grouping) {
  if (base_ == nullptr) return ERR_NX_NOT_OPENED;
  if (resource == nullptr) resource = base_->CurrentTransactionResource();
  NxClassDict* dict = dictionary_ != nullptr ? dictionary_ : base_->GetDictionary();
  NxMgr* objects = base_->GetNxMgr();
  if (dict == nullptr || objects == nullptr) return ERR_NX_NOT_OPENED;
  // 1. The class of the record and its newest version.
  if (ref.clid.classNumber < 0xFFFF) {
    NxMetaType* newest = nullptr;
    NxMetaType* own = nullptr;
    int rc = dict->GetNewestVersion(&newest, ref.clid.classNumber);
    if (rc >= 0) rc = dict->GetWithVersion(&own, ref.clid);
    if (rc != 0) {
      char text[96];
      std::snprintf(text, sizeof text, "Found illegal classid %d, Version %d\n",
                    static_cast<int>(ref.clid.classNumber), static_cast<int>(ref.clid.version));
      (void)Trace(NxString(text), rc);
      if (rc < 0) return rc;
    }
  }
  // 2. The object's registration and its class's bucket.
  u16 ok = 0;
  u16 found = 0;
  NxPersClassBuffer buffer(ok, resource, ref.oid, found, NxBC_MODE_READ, NxDEEP);
  if (ok == 0 || buffer.GetBufInfo() == nullptr) return ERR_NX_ALREADY_DELETED;
  NxBucket* bucket = nullptr;
  int rc = objects->GetBucket(ref.clid, bucket, 1);
  if (rc < 0) return rc;
  // 3. The object as stored.
  rc = GetBuffer(resource, &buffer, ref, nullptr, nullptr, 0, 0, nullptr, nullptr, 0, bucket, 0,
                 nullptr, nullptr, nullptr, nullptr);
  const bool online = resource != nullptr && (resource->GetMarks() & NxAM_UPD_INDEX_ONLINE) != 0;
  if (rc < 0) {
    if (online) {
      Count(counter, &NxUpdateIndexCounter::defect);
    } else {
      const std::string text = "Could not read record : " + Printed(ref);
      (void)Trace(NxString(text.c_str()), rc);
    }
    (void)ReallyForget(resource, ref, nullptr, nullptr, nullptr);  // the registration only
    return rc;
  }
  // 4. Stored again: the record stays, its index entries are made anew.
  buffer.ResetPosition();
  if (manager != nullptr) {
    rc = manager->Begin(resource, grouping, 1);
    if (rc < 0) {
      (void)ReallyForget(resource, ref, nullptr, nullptr, nullptr);  // the registration only
      return rc;
    }
  }
  NxBucket* slot = bucket;
  rc = StoreBuffer(resource, &buffer, ref, nullptr, nullptr, nullptr, NxSTORE_INDEX_ONLY, slot);
  if (rc == 0) {
    Count(counter, &NxUpdateIndexCounter::updated);
    if (manager != nullptr) {
      const int committed = manager->Commit(resource, grouping, 1);
      if (committed < 0) rc = committed;
    }
  } else {
    if (manager != nullptr) (void)manager->Abort(resource, grouping, 1);  // the store's result counts
    // 5. A new unique index refuses the object. Deleting it is only right
    // when the caller asked for it: an old database format is no reason
    // to lose the user's object.
    const bool deleteIt = rc == ERR_NX_DUPLICATE_KEY && !online &&
                          (localFlags_ & NxLADMIN_FORCE_DELETE_ON_ERROR) != 0;
    const std::string details = rc == ERR_NX_DUPLICATE_KEY ? DetailsText() : "";
    if (deleteIt) {
      int deleted = manager != nullptr ? manager->Begin(resource, grouping, 1) : 0;
      if (deleted >= 0) {
        const u16 running = base_->GetRunningMode();
        base_->SetRunningMode(NxRM_UPD_INDEX_ERR);
        NxBucket* from = bucket;
        deleted = DeleteBuffer(resource, ref, NxFLAT, nullptr, nullptr, nullptr, 0, from);
        if ((running & NxRM_UPD_INDEX_ERR) == 0) base_->ResetRunningMode(NxRM_UPD_INDEX_ERR);
        if (manager != nullptr) {
          const int ended = deleted >= 0 ? manager->Commit(resource, grouping, 1)
                                         : manager->Abort(resource, grouping, 1);
          if (deleted >= 0 && ended < 0) deleted = ended;
        }
      }
      if (deleted >= 0) {
        Count(counter, &NxUpdateIndexCounter::deleted);
        rc = 0;
      } else {
        Count(counter, &NxUpdateIndexCounter::defect);
      }
    } else {
      Count(counter, &NxUpdateIndexCounter::defect);
    }
    if (details.size() > 0 || deleteIt || rc == ERR_NX_DUPLICATE_KEY) {
      const std::string text = std::string(deleteIt ? "Delete illegal record : " : "Found illegal record : ") +
                               Printed(ref) + (details.empty() ? "" : "\n") + details;
      (void)Trace(NxString(text.c_str()), ERR_NX_DUPLICATE_KEY);
    }
  }
  // 6. The registration goes; the buffer with this scope.
  (void)ReallyForget(resource, ref, nullptr, nullptr, nullptr);  // the registration only
  return rc;
}
