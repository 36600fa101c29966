// The local administration's operations on object references for
// maintenance and repair: bringing a reference up to date, entering and
// removing it in the extents of a class and its bases, removing every
// index entry of a set of objects, the raw record calls of repair, and the
// scan of the data file for unreadable records.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "inc/internal/nxblk.h"
#include "inc/internal/nxindexservice.h"
#include "inc/internal/nxsecerr.h"
#include "inc/internal/nxziro.h"
#include "inc/nxbase.h"
#include "inc/nxerror.h"
#include "inc/nxexcept.h"
#include "inc/nxindexstream.h"
#include "inc/nxmember.h"
#include "inc/nxmetatype.h"
#include "inc/nxmetatypehandle.h"
#include "inc/nxobjdesc.h"
#include "inc/nxparamset.h"
#include "inc/tools/memfile.h"
#include "nxcore/inc/nxbaseclasseswalker.h"
#include "nxcore/inc/nxlocaladmin.h"
#include "nxcore/inc/nxlocalbucket.h"
#include "nxcore/inc/nxmgr.h"
#include "nxcore/inc/nxobjmgr.h"
#include "nxcore/inc/nxrepairresource.h"
#include "nxcore/inc/nxrepswitch.h"
#include "nxcore/inc/nxuserlookup.h"
#include "nxcore/storage/db_config.h"
#include "nxcore/storage/walk_progress.h"
#include "storage/blk_format.h"

namespace {

// The meta-class flag of a class whose bases may meet again in a walk.
constexpr u16 kSharedBasesFlag = 0x40;
// The inheritance flag of a base the walks leave out (unless it is the
// persistent root class).
constexpr u32 kSkippedBase = 0x1;

// The description in use of a class: the one its type handle holds now.
NxMetaClass* InUse(NxMetaClass* cls) {
  NxMetaTypeHandle* handle = cls != nullptr ? cls->GetHandle() : nullptr;
  NxMetaType* loaded = handle != nullptr ? handle->GetLoaded() : nullptr;
  NxMetaClass* current = loaded != nullptr ? loaded->cast2NxMetaClass() : nullptr;
  return current != nullptr ? current : cls;
}

NxMetaClass* BaseOf(NxInherit* entry) {
  NxMetaTypeHandle* handle = entry != nullptr ? entry->GetHandle() : nullptr;
  if (handle == nullptr) return nullptr;
  NxMetaType* desc = handle->GetLoaded();
  if (desc == nullptr) desc = handle->GetClassPtr();
  return desc != nullptr ? desc->cast2NxMetaClass() : nullptr;
}

}  // namespace

// ---- Class walks ------------------------------------------------------------

_NxBaseClassesWalker::_NxBaseClassesWalker() = default;

_NxBaseClassesWalker::~_NxBaseClassesWalker() = default;

int _NxBaseClassesWalker::Walk(NxMetaClass* cls) {
  if (cls == nullptr) return 0;
  if (visited != nullptr && visited->Insert(cls->GetDescId()) == -1) return 0;  // handled already
  int rc = Handle(cls);
  if (rc != 0) return rc < 0 ? rc : 0;
  NxInheritCSetIndirect& bases = cls->GetInheritSet();
  std::unique_ptr<NxClidList> own;
  if (visited == nullptr && bases.GetNum() > 1 && (cls->GetClassAttr() & kSharedBasesFlag) != 0) {
    own = std::make_unique<NxClidList>();
    visited = own.get();
    (void)visited->Insert(cls->GetDescId());  // a new list has room: 0
  }
  for (u32 k = 0; k < bases.GetNum() && rc >= 0; ++k) {
    NxInherit* entry = bases.nts_Element(k);
    NxMetaClass* base = BaseOf(entry);
    if (base == nullptr || base == cls) continue;
    if ((entry->GetAttr() & kSkippedBase) != 0 && base->GetDescId().classNumber != 0) continue;
    rc = Walk(base);
  }
  if (own != nullptr) visited = nullptr;  // the level that made the list drops it
  return rc;
}

namespace {

// Enters or removes a reference in the extent of every class of a walk.
class ExtentWalker : public _NxBaseClassesWalker {
 public:
  ExtentWalker(NxLocalAdmin* admin, NxTransactionResource* resource, NxRef& ref, bool store,
               int flag)
      : admin_(admin), resource_(resource), ref_(ref), store_(store), flag_(flag) {}

  int Handle(NxMetaClass* cls) override {
    NxMgr* manager = admin_->GetBase() != nullptr ? admin_->GetBase()->GetNxMgr() : nullptr;
    if (manager == nullptr) return ERR_NX_NOT_OPENED;
    NxBucket* found = nullptr;
    const int looked = manager->GetBucket(cls->GetDescId(), found, 1);
    auto* bucket = AsLocalBucket(found);
    if (looked < 0 || bucket == nullptr) {
      // A class without a bucket holds no extent entry; only a lookup that
      // was refused as such ends the walk.
      return store_ && looked == ERR_NX_ILLEGAL_PARAMETER ? looked : 0;
    }
    if ((cls->GetClassAttr() & NxNOALLSET) != 0) return 0;
    if (store_) {
      const int rc = bucket->StoreObjRef(resource_, ref_, flag_, &entry_);
      if (rc != 0) stopped = rc;
      return rc;
    }
    const int rc = bucket->DeleteObjRef(resource_, ref_);
    if (rc == ERR_NX_ALREADY_DELETED) {
      warning = WRN_NX_ALREADY_DELETED;  // the other extents still lose it
      return 0;
    }
    if (rc == ERR_NX_RANGE) return 0;
    return rc < 0 ? rc : 0;
  }

  int warning = 0;
  int stopped = 0;  // a non-zero store result, which ends the walk

 private:
  NxLocalAdmin* admin_;
  NxTransactionResource* resource_;
  NxRef& ref_;
  bool store_;
  int flag_;
  NxLocalBucket::ExtentBytes entry_;  // the same for every class's extent
};

}  // namespace

int NxLocalAdmin::StoreObjRef(NxTransactionResource* resource, NxMetaClass* cls, NxRef& ref,
                              int flag, NxClidList* visited) {
  ExtentWalker walker(this, resource, ref, true, flag);
  walker.visited = visited;
  const int rc = walker.Walk(InUse(cls));
  return walker.stopped != 0 ? walker.stopped : rc;
}

int NxLocalAdmin::DeleteObjRef(NxTransactionResource* resource, NxMetaClass* cls, NxRef& ref,
                               NxClidList* visited) {
  ExtentWalker walker(this, resource, ref, false, 0);
  walker.visited = visited;
  const int rc = walker.Walk(InUse(cls));
  return rc < 0 ? rc : walker.warning;
}

int NxLocalAdmin::DeleteFromAllsets(NxTransactionResource* resource, NxRef& ref) {
  NxMgr* manager = base_ != nullptr ? base_->GetNxMgr() : nullptr;
  if (manager == nullptr) return ERR_NX_NOT_OPENED;
  NxBucket* found = nullptr;
  int rc = manager->GetBucket(ref.clid, found, 1);
  if (rc < 0) return rc;
  auto* bucket = AsLocalBucket(found);
  if (bucket == nullptr) return ERR_NX_BUCKET_NOT_FOUND;
  NxMetaPersClass* cls = nullptr;
  rc = bucket->GetRefClassDesc(ref, cls, 1);
  if (rc < 0) return rc;
  if (cls == nullptr) return ERR_NX_NO_CLASSDESC;
  return DeleteObjRef(resource, cls, ref, nullptr);
}

// ---- Index-entry removal ----------------------------------------------------

namespace {

// Removes one object's entries from the indexes of every class of a walk.
class NxDeleteAllIndexEntriesWalker : public _NxBaseClassesWalker {
 public:
  NxDeleteAllIndexEntriesWalker(NxLocalAdmin* admin, std::vector<NxIndexSpec*>& done,
                                NxIndexDataStreamContainer*& container, const NxRef& ref)
      : admin_(admin), done_(done), container_(container), ref_(ref) {}

  int Handle(NxMetaClass* cls) override {
    NxMgr* manager = admin_->GetBase() != nullptr ? admin_->GetBase()->GetNxMgr() : nullptr;
    if (manager == nullptr) return ERR_NX_NOT_OPENED;
    NxBucket* found = nullptr;
    const int looked = manager->GetBucket(cls->GetDescId(), found, 1);
    auto* bucket = AsLocalBucket(found);
    if (looked < 0 || bucket == nullptr) return looked == ERR_NX_ILLEGAL_PARAMETER ? looked : 0;
    return admin_->_DeleteAllIndexEntriesForOneClass(bucket, done_, container_, ref_);
  }

 private:
  NxLocalAdmin* admin_;
  std::vector<NxIndexSpec*>& done_;
  NxIndexDataStreamContainer*& container_;
  const NxRef& ref_;
};

}  // namespace

int NxLocalAdmin::_DeleteAllIndexEntriesForOneClass(NxLocalBucket* bucket,
                                                    std::vector<NxIndexSpec*>& done,
                                                    NxIndexDataStreamContainer*& container,
                                                    const NxRef& ref) {
  int rc = 0;
  // Member indexes have logical ids 1, 2, ..., one per entry besides the
  // extent's. An index gets its entry's id only once it is opened in this
  // process, so every id is asked for (and opened): one this run has not
  // used yet still holds the object's keys. A disabled index is not kept
  // up and is passed.
  const u32 entries = bucket->GetIndexEntryCount();
  for (short id = 1; static_cast<u32>(id) <= entries; ++id) {
    const NxBkIdxSpecEntry* entry = nullptr;
    NxIndexSpec* spec = bucket->GetIndexSpec(id, entry, 1);
    if (spec == nullptr) continue;
    NxIndexService* service = spec->service;
    if (service == nullptr) return ERR_NX_INDEX_SPEC_INVALID;
    if (service->cast2NxStreamIndexService() != nullptr) {
      // A stream index drops the object's entries now; what it cannot
      // drop does not stop the removal.
      NxRef copy = ref;
      NxSimpleIndexDataStream data(0, &copy, sizeof copy);
      (void)service->DeleteData(spec, nullptr, &data);
      rc = 0;
      continue;
    }
    if (std::find(done.begin(), done.end(), spec) != done.end()) continue;
    if (container == nullptr) {
      rc = service->MakeDataContainer(spec, container);
      if (rc < 0) return rc;
    }
    done.push_back(spec);
  }
  return rc;
}

int NxLocalAdmin::DeleteAllIndexEntries(NxTransactionResource* resource,
                                        NxIndexDataStreamContainer* objects) {
  if (objects == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  NxMgr* manager = base_ != nullptr ? base_->GetNxMgr() : nullptr;
  if (manager == nullptr) return ERR_NX_NOT_OPENED;
  std::vector<NxIndexSpec*> done;  // the bulk removals, in the order met
  NxIndexDataStreamContainer* container = nullptr;
  int rc = 0;
  for (u32 position = 0; rc >= 0; ++position) {
    const NxRef* listed = objects->GetData(position);
    if (listed == nullptr) break;
    NxRef ref = *listed;
    NxBucket* found = nullptr;
    rc = manager->GetBucket(ref.clid, found, 1);
    if (rc == ERR_NX_BUCKET_NOT_FOUND) {
      rc = 0;  // no bucket, no entries
      continue;
    }
    auto* bucket = AsLocalBucket(found);
    if (rc >= 0 && bucket == nullptr) rc = ERR_NX_BUCKET_NOT_FOUND;
    if (rc < 0) break;
    NxMetaPersClass* cls = nullptr;
    rc = bucket->GetRefClassDesc(ref, cls, 1);
    if (rc >= 0 && cls == nullptr) rc = ERR_NX_NO_CLASSDESC;
    if (rc < 0) break;
    NxDeleteAllIndexEntriesWalker walker(this, done, container, ref);
    rc = walker.Walk(InUse(cls));
    if (rc < 0) break;
    rc = DeleteFromAllsets(resource, ref);
    if (rc < 0) break;
    if (container != nullptr) rc = container->AddData(ref, nullptr);
  }
  // The bulk removals, most recent index first.
  if (rc >= 0 && container != nullptr) {
    for (auto it = done.rbegin(); it != done.rend() && rc >= 0; ++it) {
      rc = (*it)->service->DeleteKeys(*it, *container);
    }
  }
  delete container;
  return rc;
}

int NxLocalAdmin::MakeDataContainer(NxIndexDataStreamContainer*& out) {
  out = nullptr;
  NxMgr* manager = base_ != nullptr ? base_->GetNxMgr() : nullptr;
  if (manager == nullptr) return ERR_NX_NOT_OPENED;
  NxBucket* found = nullptr;
  int rc = manager->GetBucket(NxClassId(0, 0), found, 0);
  if (rc < 0) return rc;
  auto* bucket = AsLocalBucket(found);
  if (bucket == nullptr) return ERR_NX_BUCKET_NOT_FOUND;
  const NxBkIdxSpecEntry* entry = nullptr;
  NxIndexSpec* spec = bucket->GetIndexSpec(-2, entry, 1);
  if (spec == nullptr || spec->service == nullptr) return ERR_NX_INTERNAL_ERROR;
  return spec->service->MakeDataContainer(spec, out);
}

int NxLocalAdmin::FindKeys(NxIndexDataStreamContainer* container) {
  if (container == nullptr) return 0;
  // The container was made by the service of its index, which fills it.
  const NxIndexSpec* spec = container->GetIndexSpec();
  if (spec == nullptr || spec->service == nullptr) return ERR_NX_INTERNAL_ERROR;
  return spec->service->FindKeys(*container);
}

// ---- One reference ----------------------------------------------------------

int NxLocalAdmin::RefreshObjRef(NxTransactionResource* resource, NxRef& ref, NxObjDesc* desc,
                                int uncached) {
  if (ref.oid.IsNull()) return 0;
  if (resource == nullptr && base_ != nullptr) resource = base_->CurrentTransactionResource();
  const u16 mode = base_ != nullptr ? base_->GetRunningMode() : 0;
  NxObjMgr* registry = objMgr_.get();
  bool entered = false;
  int rc = 0;
  if ((mode & NxRM_REORG) == 0 && registry != nullptr) {
    if (desc == nullptr && uncached == 0) {
      registry->BeginCriticalSection("NxLocalAdmin::RefreshObjRef");
      entered = true;
      rc = registry->SearchInfo(ref, desc, nullptr);
    }
    if (desc != nullptr && uncached == 0) {
      ref = desc->ref;
      if (ref.oid.B != 0) {
        if (entered) registry->EndCriticalSection("NxLocalAdmin::RefreshObjRef");
        return rc;
      }
    }
  }
  NxMgr* manager = base_ != nullptr ? base_->GetNxMgr() : nullptr;
  NxBucket* found = nullptr;
  rc = manager != nullptr ? manager->GetBucket(NxClassId(0, 0), found, 1) : ERR_NX_NOT_OPENED;
  auto* bucket = AsLocalBucket(found);
  if (rc >= 0 && bucket == nullptr) rc = ERR_NX_BUCKET_NOT_FOUND;
  if (rc >= 0) rc = bucket->RefreshObjRef(resource, ref);
  if (rc >= 0 && desc != nullptr) {
    if (!(ref.oid == desc->ref.oid)) {
      // The registry's descriptor is not the object read: never copied.
      std::fprintf(stderr,
                   "NxLocalAdmin::RefreshObjRef: assertion Ref.GetSurr() == "
                   "pObjInfo->GetReference().GetSurr()\n");
      rc = ERR_NX_INTERNAL_ERROR;
    } else {
      // The object id's L and H are the descriptor's key, which other
      // threads compare while they search the registry: only what the
      // refresh can change is written.
      desc->ref.oid.B = ref.oid.B;
      desc->ref.clid = ref.clid;
      if (desc->ref.D != ref.D) desc->ref.D = ref.D;
    }
  }
  if (rc == ERR_NX_ALREADY_DELETED) rc = WRN_NX_UNLINKED_SURROGATE;
  if (entered) registry->EndCriticalSection("NxLocalAdmin::RefreshObjRef");
  return rc;
}

// ---- Repair -------------------------------------------------------------------

namespace {

const NxString& AdministratorLogin() {
  static const NxString* name = new NxString("NIXOADM");  // lives as long as the process
  return *name;
}

const NxString& AdministratorGroup() {
  static const NxString* name = new NxString("NIXOADMGROUP");  // lives as long as the process
  return *name;
}

}  // namespace

int NxLocalAdmin::MakeRepairResource(NxTransactionResource*& resource, NxBase* base,
                                     NxObjectSpace* space) {
  resource = nullptr;
  if (AuthorizationEnabled()) {
    NxString name;
    short number = 0;
    int rc = GetCurrentUser(name, number);
    if (rc < 0) return rc;
    if (!(name == AdministratorLogin())) {
      std::vector<NxUserEntry> groups;
      rc = NxFindUsers(base, NxUSER_KIND_GROUP, AdministratorGroup(), groups);
      if (rc == ERR_NX_RANGE || (rc >= 0 && groups.empty())) return ERR_NX_NO_PERMISSION;
      if (rc < 0) return rc;
      bool member = false;
      for (const NxUserMember& user : groups.front().members) {
        if (user.number == static_cast<u16>(number) && user.name == name) member = true;
      }
      if (!member) return ERR_NX_NO_PERMISSION;
    }
  }
  resource = new NxRepairTransactionResource(base, space);
  return 0;
}

// ---- Raw records of repair ----------------------------------------------

int NxLocalAdmin::RepairDelete(NxTransactionResource* resource, u32 recordId, const NxRef& ref,
                               BlkAppChecker* checker) {
  if (switch_ == nullptr) return ERR_NX_NOT_OPENED;
  return switch_->RepairDelete(resource, recordId, ref, checker);
}

int NxLocalAdmin::RepairUpdate(NxTransactionResource* resource, u32 recordId, const NxRef& ref,
                               u32 length, MemFile* record, BlkAppChecker* checker) {
  if (switch_ == nullptr) return ERR_NX_NOT_OPENED;
  if (record == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  return switch_->RepairUpdate(resource, recordId, ref, *record, length, checker);
}

int NxLocalAdmin::RecordRead(NxTransactionResource* resource, u32 recordId, u32& length,
                             MemFile* record, BlkAppChecker* checker) {
  if (switch_ == nullptr) return ERR_NX_NOT_OPENED;
  return switch_->RecordRead(resource, recordId, length, record, checker);
}

// ---- The error scan ---------------------------------------------------------

namespace {

// Steps of the scan reach a record that starts exactly here, when no
// record can be trusted to tell where the next one begins.
constexpr int kNoStep = 0;
constexpr u32 kScanBufferSize = 1024 * 1024;
constexpr u32 kScanBufferGrowth = 1024;

}  // namespace

int NxLocalAdmin::ScanForErrors(NxIndexDataStreamContainer* bad, const NxParameterSet* params) {
  ZIRO* file = switch_ != nullptr ? switch_->GetDataFile() : nullptr;
  BlkStateParam state;
  BlkStateParam* status = &state;
  if (file == nullptr || bad == nullptr) return ERR_NX_INTERNAL_ERROR;
  int rc = file->Status(nullptr, status);
  if (rc < 0) return rc;
  if (state.checksums == 0) return 0;  // nothing a read could find damaged
  NxExcept* receiver = base_ != nullptr ? base_->GetExcept() : nullptr;
  if (receiver != nullptr) receiver->ResetPending(0);

  u32 maximum = 0xFFFFFFFFu;
  int configured = 0;
  unsigned int at = 0;
  if (params != nullptr && params->Find("reorgMaxRecordSize", configured, &at) >= 0) {
    maximum = static_cast<u32>(configured);
  } else if (nx_storage::ReadDatabaseKey("", "reorgMaxRecordSize", nx_storage::KeyScope::kGlobalOnly,
                                         configured) == 0) {
    maximum = static_cast<u32>(configured);
  }

  blkh_t* handle = file->GetHandle();
  const u8 filter = static_cast<u8>(file->TypeBits() | BLK_KIND_RECORD);
  NxTransactionContext* context = nullptr;  // the committed state of the file
  u32 own = 0;
  u32 length = 0;
  u8 kind = filter;
  file->BeginSync();
  rc = BlkFirst(handle, 0, nullptr, length, kind, own, context);
  file->EndSync();
  MemFile record(kScanBufferSize, kScanBufferGrowth);
  nx_storage::WalkProgress progress(receiver, state.used);
  while (rc >= 0 || rc == SEC_ERR_HEADER_CHECKSUM) {
    const u32 id = own;
    bool untrusted = false;
    u32 noted = 0;
    if (length > maximum) {
      untrusted = true;  // too long to read: counts as a refused record
    } else {
      u32 read = 0;
      const int r = file->Read(context, id, read, &record, nullptr);
      if (r == SEC_ERR_HEADER_CHECKSUM) {
        NxRef damaged;
        damaged.oid.B = id;
        (void)bad->AddData(damaged, nullptr);  // a listing failure loses one entry only
        noted = read != 0 ? read : length;
        untrusted = noted + recordHeaderSize_ > state.clusterSize;
      } else if (r == ERR_NX_RECORD_SIZE_IS_MORE_THAN_LIMITED) {
        untrusted = true;
      } else if (r < 0) {
        rc = r;
        break;
      }
    }
    if (progress.Stop(id)) {
      rc = ERR_NX_BREAK;
      break;
    }
    file->BeginSync();
    BlkSetSeqPos(handle, own);
    int steps = 1;
    u32 last = 0;
    kind = filter;
    if (untrusted) {
      BlkSetSeqPos(handle, id + 1);
      steps = kNoStep;
      rc = BlkStep(handle, steps, 0, nullptr, length, kind, own, last, context);
      if (rc == SEC_ERR_NO_RECORD) {
        BlkSetSeqPos(handle, id + 1);
        steps = 1;
        kind = filter;
        rc = BlkStep(handle, steps, 0, nullptr, length, kind, own, last, context);
      }
    } else {
      rc = BlkStep(handle, steps, 0, nullptr, length, kind, own, last, context);
    }
    own = BlkGetSeqPos(handle);
    file->EndSync();
  }
  if (rc == SEC_ERR_END_OF_FILE) {
    progress.End();
    rc = 0;
  }
  return rc;
}
