// Re-storing one object of the data file: the second phase of a
// reorganisation or reindexing and the commit of a repair session read the
// object through the read path, check and optionally convert it, and store
// it again through the store path, which rebuilds its index entries. An
// index under construction that refuses the object is switched off, so
// that one bad index does not cost the object; the record header reader
// the repair and maintenance runs share.
#include <cstdio>
#include <memory>
#include <string>

#include "inc/internal/nxdbevent.h"
#include "inc/internal/nxtxnmgr.h"
#include "inc/nxbase.h"
#include "inc/nxbucket.h"
#include "inc/nxbuffer.h"
#include "inc/nxbuffercollection.h"
#include "inc/nxbufinfo.h"
#include "inc/nxerror.h"
#include "inc/nxerrordetails.h"
#include "inc/nxmetatype.h"
#include "inc/nxrecordheader.h"
#include "inc/nxtransaction.h"
#include "inc/nxtransres.h"
#include "inc/nxtypmgr.h"
#include "inc/tools/memfile.h"
#include "nxcore/inc/nxdbidxdesc.h"
#include "nxcore/inc/nxlocaladmin.h"
#include "nxcore/inc/nxmgr.h"
#include "nxcore/inc/nxrepairbuf.h"
#include "nxcore/inc/nxreorgevent.h"

namespace {

// The run's flag that asks for the reference walk of every object.
constexpr u32 kCheckBuffers = 0x20000000u;

std::string Text(const NxString& s) { return s.StrGet() != nullptr ? s.StrGet() : ""; }

// The entries of the descriptor list in state build.
int CountBuilding(NxDBIdxDescList* list) {
  int n = 0;
  for (u32 i = 0; list != nullptr && i < list->GetCount(); ++i) {
    if (list->Element(i)->state == NxDBIDXDESC_STATE_BUILD) ++n;
  }
  return n;
}

void Count(u32* counter) {
  if (counter != nullptr) ++*counter;
}

}  // namespace

_ReorgEvent::~_ReorgEvent() {
  // The successors go one by one: a long list must not recurse.
  _ReorgEvent* rest = next;
  next = nullptr;
  while (rest != nullptr) {
    _ReorgEvent* after = rest->next;
    rest->next = nullptr;
    delete rest;
    rest = after;
  }
}

int NxLocalAdmin::ReadRecordHeader(MemFile& record, NxRecordHeader& header, unsigned& length) {
  length = 0;
  const int prefix = static_cast<int>(recordHeaderSize_);
  if (record.SizeGet() < prefix + static_cast<int>(NxRECORD_HEADER_SIZE)) return ERR_NX_RANGE;
  u8 stored[NxRECORD_HEADER_SIZE];
  if (record.Get(stored, prefix, NxRECORD_HEADER_SIZE) != static_cast<int>(NxRECORD_HEADER_SIZE)) {
    return ERR_NX_RANGE;
  }
  length = static_cast<unsigned>(record.SizeGet() - prefix);
  return static_cast<int>(NxRecordHeader::Load(&header, stored, NX_FORMAT_RECORD, 1));
}

int NxLocalAdmin::ReorgBuffer(NxTransactionResource* resource, NxRef& ref, NxRecordHeader& header,
                              NxMetaPersClass* target, NxMetaPersClass* own, NxTypeMgr* typeMgr,
                              u32 flags, u16 convert, ReorgCounter* counters, int& note,
                              TransactionManager* manager, int grouping, _ReorgEvent** events) {
  (void)typeMgr;  // the texts print through the default type manager
  if (resource == nullptr && base_ != nullptr) resource = base_->CurrentTransactionResource();
  // 1. The object's record.
  u16 ok = 0;
  u16 found = 0;
  NxPersClassBuffer buffer(ok, resource, ref.oid, found, NxBC_MODE_READ, NxDEEP);
  if (ok == 0 || buffer.GetBufInfo() == nullptr) return ERR_NX_ALREADY_DELETED;
  // 2. The bucket of the object's class.
  NxMgr* objects = base_ != nullptr ? base_->GetNxMgr() : nullptr;
  if (objects == nullptr) return ERR_NX_NOT_OPENED;
  NxBucket* bucket = nullptr;
  int rc = objects->GetBucket(ref.clid, bucket, 1);
  if (rc < 0) return rc;
  // 3. and 4. The record as stored, with its own class version.
  ref.clid.version = header.classVersion;
  NxRecordHeader fresh(ref, header.GetProps());
  (void)buffer.WriteHeader(fresh);  // the read replaces the record anyway
  rc = GetBuffer(resource, &buffer, ref, nullptr, nullptr, 0, 0, nullptr, nullptr, 0, bucket, 0,
                 nullptr, nullptr, nullptr, own);
  if (rc < 0) return rc;
  // 5. The variable-length table.
  NxMetaPersClass* recordClass = own != nullptr ? own : target;
  bool sound = true;
  if (recordClass != nullptr) {
    const int checked = buffer.CheckVarTab(recordClass);
    int walked = 0;
    if (checked >= 0 && (flags & kCheckBuffers) != 0) walked = NxCheckWalkRecord(base_, resource, buffer, ref);
    if (checked < 0 || walked < 0) {
      if (events == nullptr) return checked < 0 ? checked : walked;
      NxRef kept = ref;
      *events = new _ReorgEvent(kept, NxREORG_EVENT_OBJECT, 0, ERR_NX_BUFFER_CORRUPTED, *events);
      if (note == 0) note = checked < 0 ? checked : -walked;
      sound = false;
    }
  }
  // 6. Conversion to the newest class version.
  u32 storeFlags = flags | NxSTORE_REF_AGAIN;
  if (sound && convert != 0 && target != nullptr && own != nullptr &&
      target->GetDescId().version != own->GetDescId().version) {
    NxBufInfo scratchInfo(nullptr, 64, buffer.GetBufInfo()->GetPrefixSize(), 64);
    NxPersClassBuffer converted(nullptr, NxDEEP);
    converted.Adopt(&scratchInfo);
    const int conversion = ConvertBuffer(own, &buffer, target, &converted);
    if (conversion >= 0) {
      ref.clid.version = target->GetDescId().version;
      NxRecordHeader converting(ref, header.GetProps());
      (void)converted.SetPos(0);
      (void)converted.WriteHeader(converting);
      const u32 length = scratchInfo.GetDataLen() + scratchInfo.GetPrefixSize();
      buffer.GetBIData()->Exchange(converted.GetBIData());
      buffer.SetDataLen(length);
      if (counters != nullptr) Count(counters->converted);
      storeFlags |= NxSTORE_CONVERTED;
    } else {
      NxString printed;
      (void)ref.PrintToNxString(printed);
      char text[256];
      std::snprintf(text, sizeof text, "Cannot Convert : %s", Text(printed).c_str());
      (void)Trace(NxString(text), conversion);  // the object is stored in its own version
    }
    converted.Adopt(nullptr);
  }
  buffer.ResetPosition();
  // 7. Store. A retry follows only what can change the next store's
  // outcome: an index under construction switched off (at most once per
  // such index), or one more try of a warning with forceDeleteOnError.
  int retriesLeft = CountBuilding(idxDescList_.get());
  bool warningRetried = false;
  for (;;) {
    if (manager != nullptr) {
      rc = manager->Begin(resource, grouping, 1);
      if (rc < 0) return rc;
    }
    NxBucket* slot = bucket;
    rc = StoreBuffer(resource, &buffer, ref, nullptr, nullptr, nullptr, storeFlags, slot);
    if (rc == 0) {
      if (counters != nullptr) Count(counters->refreshed);
      if (manager == nullptr) return 0;
      const int committed = manager->Commit(resource, grouping, 1);
      return committed < 0 ? committed : 0;
    }
    if (manager != nullptr) (void)manager->Abort(resource, grouping, 1);  // the store's result counts
    if ((localFlags_ & NxLADMIN_FORCE_DELETE_ON_ERROR) != 0) {
      if (rc < 0 || warningRetried) return rc;
      warningRetried = true;
      continue;
    }
    if (retriesLeft <= 0) return rc;
    const int before = CountBuilding(idxDescList_.get());
    const int handled = HandleFailReindex(resource, ref.oid, rc);
    if (handled < 0) return handled;
    const int switched = before - CountBuilding(idxDescList_.get());
    if (switched <= 0) return rc;
    retriesLeft -= switched;
    buffer.ResetPosition();
  }
}

int NxLocalAdmin::HandleFailReindex(NxTransactionResource* resource, const NxObjId& id, int error) {
  if (base_ == nullptr || base_->IsDictionary() != 0) return error;
  const char* prefix = (base_->GetRunningMode() & NxRM_REINDEX) != 0 ? "[Reindex] " : "[Reorg] ";
  NxString printed;
  (void)id.PrintToNxString(printed, "%H-%L");
  const std::string oid = Text(printed);
  NxTransaction* owner = resource != nullptr ? resource->GetOwner() : nullptr;
  NxErrorDetails* details = owner != nullptr ? owner->GetErrorDetails()
                                             : NxErrorDetails::GetTLSErrorDetails(nullptr, 0);
  NxDBIdxDescList* list = idxDescList_.get();
  NxClassDict* dict = dictionary_ != nullptr ? dictionary_ : base_->GetDictionary();
  std::string message;
  int switched = 0;
  int lookup = 0;
  for (NxErrorDetail* d = details != nullptr ? details->GetFirst() : nullptr;
       d != nullptr && lookup >= 0 && list != nullptr; d = d->GetNext()) {
    if (d->_errorcode != error || !(d->_originator.oid == id)) continue;
    for (u32 i = 0; i < list->GetCount(); ++i) {
      NxDBIdxDescEntry* entry = list->Element(i);
      if (entry->state != NxDBIDXDESC_STATE_BUILD) continue;
      NxMetaType* cls = nullptr;
      lookup = dict != nullptr ? dict->Get(&cls, static_cast<unsigned int>(entry->classNumber))
                               : ERR_NX_NO_DICTIONARY;
      if (lookup < 0) break;
      const std::string className =
          cls != nullptr ? Text(cls->GetTypeName()) : std::to_string(entry->classNumber);
      const bool extent = entry->indexName.IsEmpty() != 0;
      const std::string indexName = Text(entry->indexName);
      const std::string label = extent ? "AllSet" : "Index:" + indexName;
      const std::string full = className + "::" + (extent ? "AllSet" : indexName);
      if (Text(d->_specific) != full) continue;
      const int changed = entry->ChangeState(this, NxDBIDXDESC_STATE_DESTRUCT);
      if (changed < 0) continue;  // the index stays as it was; nothing to report
      if (switched++ > 0) message += ", ";
      message += label + " of class " + className + " failed with " + std::to_string(error) +
                 " on oid " + oid;
    }
  }
  if (switched > 0) {
    const NxString text((std::string(prefix) + message).c_str());
    NxIndexActionEvent event(text, 0);
    (void)Dispatch(&event);  // a report; the index is off either way
    (void)Trace(text, 0);
  }
  if (lookup < 0) return lookup;
  return switched > 0 ? lookup : error;
}
