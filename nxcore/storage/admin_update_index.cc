// The index update after a schema change: the revision and update logs of
// the dictionary since the database's revision say which extents and
// indexes are new, changed or gone; their descriptors are set up from the
// configuration, the old trees dropped, and the ones to build planned and
// run as update tasks, in storage transaction groups.
//
// And the per-object step of index builds and updates: one object read
// through the read path and stored again with its index entries made anew,
// the record kept. An object that a new unique index refuses is deleted
// only when the administration is told to delete on errors; otherwise it
// stays and counts as defect.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "inc/internal/nxdbevent.h"
#include "inc/internal/nxsecevent.h"
#include "inc/internal/nxtxnmgr.h"
#include "inc/nxadmprops.h"
#include "inc/nxconfig.h"
#include "inc/nxexcept.h"
#include "inc/nxidxdesc.h"
#include "inc/nxparamset.h"
#include "inc/tools/nxhooks.h"
#include "inc/nxbase.h"
#include "inc/nxbuffer.h"
#include "inc/nxbuffercollection.h"
#include "inc/nxerror.h"
#include "inc/nxerrordetails.h"
#include "inc/nxmetatype.h"
#include "inc/nxtransaction.h"
#include "inc/nxtransres.h"
#include "inc/nxtypmgr.h"
#include "nxcore/inc/nxautovalues.h"
#include "inc/internal/nxindexservice.h"
#include "nxcore/inc/nxdbidxdesc.h"
#include "nxcore/objlayout/extent_walk.h"
#include "nxcore/inc/nxindexservicelist.h"
#include "nxcore/inc/nxlocaladmin.h"
#include "nxcore/inc/nxlocalbucket.h"
#include "nxcore/inc/nxmgr.h"
#include "nxcore/inc/nxonlineindex.h"
#include "nxcore/inc/nxrepswitch.h"
#include "nxcore/inc/nxrootblock.h"
#include "nxcore/inc/nxupdatelogs.h"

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
  // 3. The object as stored; the store below makes the keys of a record
  // of an older version from its converted form.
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

// ---- The update after a schema change -------------------------------------

namespace {

// The action events of an update.
constexpr u16 kUpdateStarted = 14, kUpdateFinished = 15, kUpdateAborted = 16;

// Revision flags that steer an update, OR-ed over the revisions since the
// database's.
constexpr u16 kRebuildAutoValues = 0x2;
constexpr u16 kHasUpdateLog = 0x4;
constexpr u16 kClassesAdded = 0x8;
constexpr u16 kStructureChanged = 0x20;
constexpr u16 kIndexesChanged = 0x100;

// Database formats: below the first there is no descriptor list, up to the
// second index changes cannot be recorded.
constexpr u32 kFormatWithDescriptors = 2324;
constexpr u32 kFormatWithIndexChanges = 2326;

// The objects one call of an update task works on.
constexpr int kObjectsPerCall = 300;
constexpr u16 kNoRevision = 0xFFFF;
constexpr const char* kDefaultService = "DOZ-Index-Service";

// A u16 key of the configuration: whether it was found and its value.
struct Setting {
  bool found = false;
  u16 value = 0;
  bool Set() const { return found && value != 0; }
  bool Cleared() const { return found && value == 0; }
};

using Section = std::vector<std::string>;

// The key in the first of the sections that has it.
Setting FirstFound(const std::vector<Section>& sections, const char* key) {
  Setting setting;
  NxConfig* config = DefaultConfig();
  if (config == nullptr) return setting;
  for (Section path : sections) {
    path.emplace_back();  // the path's end
    u16 value = 0;
    if (config->Get(std::string(key), value, path.data()) >= 0) {
      setting.found = true;
      setting.value = value;
      return setting;
    }
  }
  return setting;
}

// An option of the call's parameters, else of the global configuration.
int Option(const NxParameterSet* params, const char* key, int byDefault) {
  const std::string* value = nullptr;
  if (params != nullptr && params->Find(key, value, nullptr) >= 0 && value != nullptr) {
    return static_cast<int>(std::strtol(value->c_str(), nullptr, 10));
  }
  int configured = byDefault;
  NxConfig* config = DefaultConfig();
  if (config != nullptr && config->Get(std::string(key), configured, static_cast<const std::string*>(nullptr)) < 0) {
    configured = byDefault;
  }
  return configured;
}

// The configured defaults of new indexes; `any` tells whether one was
// found.
struct IndexDefaults {
  bool any = false;
  bool deferred = false;
  bool disabled = false;
};

IndexDefaults ReadIndexDefaults(const std::string& database, const std::string& dictionary) {
  IndexDefaults defaults;
  const std::vector<Section> sections = {{"databases", database, "defaults", "update"},
                                         {"schemata", dictionary, "defaults", "update"},
                                         {"defaults", "update"}};
  for (const Section& section : sections) {
    const Setting deferred = FirstFound({section}, "createIndexDeferred");
    const Setting disabled = deferred.found ? Setting() : FirstFound({section}, "createIndexDisabled");
    if (!deferred.found && !disabled.found) continue;
    defaults.any = true;
    defaults.deferred = deferred.Set();
    defaults.disabled = disabled.Set();
    return defaults;
  }
  return defaults;
}

// The settings of one index or extent of the database.
struct IndexSettings {
  Setting optional, deferred, disabled;
  bool Any() const { return optional.found || deferred.found || disabled.found; }
};

IndexSettings ReadIndexSettings(const std::string& database, const std::string& index,
                                const std::string& className) {
  std::vector<Section> sections;
  if (index.empty()) {
    sections = {{"databases", database, "indexes", className}};
  } else {
    sections = {{"databases", database, "indexes", index, "classes", className},
                {"databases", database, "indexes", index}};
  }
  IndexSettings settings;
  settings.optional = FirstFound(sections, "optional");
  settings.deferred = FirstFound(sections, "deferred");
  if (!settings.deferred.Set()) settings.disabled = FirstFound(sections, "disabled");
  return settings;
}

bool IsPostponed(u32 state) { return state == NxDBIDXDESC_STATE_DEFERRED || state == NxDBIDXDESC_STATE_PAUSED; }

// " [optional,disabled,unique]" of the kind's words and " -> " with the
// state's name when the state is not active; empty for neither.
std::string DescribeKind(const NxDBIdxDescEntry& d) {
  std::string words;
  const auto add = [&](bool present, const char* word) {
    if (!present) return;
    if (!words.empty()) words += ",";
    words += word;
  };
  add((d.kind & NxDBIDXDESC_KIND_OPTIONAL) != 0, "optional");
  add((d.kind & NxDBIDXDESC_KIND_DISABLED) != 0, "disabled");
  add((d.kind & NxDBIDXDESC_KIND_UNIQUE) != 0, "unique");
  std::string text = words.empty() ? "" : " [" + words + "]";
  if (d.state != NxDBIDXDESC_STATE_ACTIVE) {
    NxString name;
    (void)NxDBIdxDescEntry::GetStateString(d.state, name);
    text += " -> " + Text(name);
  }
  return text;
}

// Whether the class's index description of that name is unique.
bool IndexIsUnique(NxMetaPersClass* cls, const std::string& name) {
  for (int i = 0; cls != nullptr; ++i) {
    NxIndexDesc* index = nullptr;
    if (cls->GetIdxDesc(index, i, NxSTART) < 0 || index == nullptr) return false;
    if (index->desc == nullptr) continue;
    const NxString& own = index->indexname.Len() > 0 ? index->indexname : index->desc->indexname;
    if (Text(own) != name) continue;
    NxIdxEntry* root = nullptr;
    return index->desc->GetIdxEntry(root) >= 0 && root != nullptr && root->IsUnique();
  }
  return false;
}

NxMetaPersClass* NewestClass(NxClassDict* dict, u16 number, int& rc) {
  NxMetaType* type = nullptr;
  rc = dict->GetNewestVersion(&type, number);
  return rc >= 0 && type != nullptr ? type->cast2NxMetaPersClass() : nullptr;
}

void TraceCount(NxLocalAdmin* admin, const char* format, u32 value, int code) {
  char text[96];
  std::snprintf(text, sizeof text, format, static_cast<unsigned>(value));
  (void)admin->Trace(NxString(text), code);
}

// A storage transaction group with the index services' collected changes,
// committed when it holds too much.
class UpdateGroup {
 public:
  UpdateGroup(NxLocalAdmin* admin, TransactionManager* manager, NxTransactionResource* resource, int grouping)
      : admin_(admin), manager_(manager), resource_(resource), grouping_(grouping) {}
  int Begin() {
    if (manager_ == nullptr) return ERR_NX_NOT_OPENED;
    int rc = manager_->Begin(resource_, grouping_, 1);
    if (rc < 0) return rc;
    open_ = true;
    objects_ = 0;
    rc = admin_->BeginSessionCollect();
    if (rc < 0) {
      (void)admin_->CancelSessionCollect();  // the begin's error is the answer
      Abort();
    }
    return rc;
  }
  // Commits the group and ends the collection; deferred takes the
  // collection's non-zero answer.
  int End(int& deferred) {
    if (!open_) return 0;
    open_ = false;
    int rc = manager_->Commit(resource_, grouping_, 1);
    if (rc > 0) rc = 0;
    if (rc < 0) {
      (void)admin_->CancelSessionCollect();  // the commit's error is the answer
      return rc;
    }
    const int collected = admin_->EndSessionCollect();
    if (collected != 0) deferred = collected;
    return collected < 0 ? collected : 0;
  }
  void Abort() {
    if (!open_) return;
    open_ = false;
    (void)manager_->Abort(resource_, grouping_, 1);  // the run's error is the answer
    (void)admin_->CancelSessionCollect();
  }
  // After one call of a task: a new group when the memory or the objects
  // since the last one are past their limits.
  int Next(int cacheKB, int cacheNum, int& deferred) {
    if (!open_) return 0;
    objects_ += kObjectsPerCall;
    const bool memory = static_cast<i64>(manager_->MemoryInUse(1, 0)) > static_cast<i64>(cacheKB) * 1024;
    const bool count = cacheNum != 0 && objects_ > static_cast<u32>(cacheNum);
    if (!memory && !count) return 0;
    const int rc = End(deferred);
    return rc < 0 ? rc : Begin();
  }
  bool IsOpen() const { return open_; }

 private:
  NxLocalAdmin* admin_;
  TransactionManager* manager_;
  NxTransactionResource* resource_;
  int grouping_;
  bool open_ = false;
  u32 objects_ = 0;
};

}  // namespace

int NxLocalAdmin::Propagate4Update(NxMetaPersClass* cls, NxUpdateLogEntry* entry, unsigned short force) {
  if (cls == nullptr || entry == nullptr || entry->classid != cls->GetDescId().classNumber) return 0;
  NxMgr* objects = base_ != nullptr ? base_->GetNxMgr() : nullptr;
  if (objects == nullptr) return ERR_NX_NOT_OPENED;
  NxBucket* bucket = nullptr;
  int rc = objects->GetBucket(cls->GetDescId(), bucket, 1);
  auto* local = dynamic_cast<NxLocalBucket*>(bucket);
  if (rc >= 0 && local == nullptr) rc = ERR_NX_NO_INDEX;
  if (rc >= 0) {
    const NxBkIdxSpecEntry* specEntry = nullptr;
    NxIndexSpec* spec = nullptr;
    if (entry->IsAllSet()) {
      spec = local->GetIndexSpec(nx_extent::kExtent, specEntry, 1);
    } else {
      NxString specName;
      (void)GenIndexSpecName(entry->classid, entry->idxname.StrGet(), 0, specName);
      short id = -1;
      rc = local->GetLogicalIndexId(specName, entry->svname, id);
      if (rc >= 0) spec = local->GetIndexSpec(id, specEntry, 1);
      if (rc == ERR_NX_NO_INDEX) rc = 0;  // missing: decided below
    }
    NxDBIdxDescEntry* descriptor = specEntry != nullptr ? specEntry->descriptor : nullptr;
    const bool open = spec != nullptr && spec->service != nullptr && spec->service->IsIndexOpen(spec) != 0;
    if (rc < 0) {
      // the lookup's error
    } else if (open && descriptor != nullptr) {
      if (force == 0 && descriptor->state == NxDBIDXDESC_STATE_DEFERRED) return 0;
      if (entry->IsAllSet() && entry->classid == 0) return 1;
      const bool already = descriptor->state == NxDBIDXDESC_STATE_UPDATE;
      rc = descriptor->ChangeState(this, NxDBIDXDESC_STATE_UPDATE);
      if (rc >= 0) return already ? 1 : 0;
    } else if (descriptor != nullptr && descriptor->state == NxDBIDXDESC_STATE_DISABLED) {
      return 0;
    } else {
      rc = ERR_NX_NO_INDEX;
    }
  }
  char text[256];
  std::snprintf(text, sizeof text, "error %d on index : %s of class %s", rc,
                entry->IsAllSet() ? "AllSet" : Text(entry->idxname).c_str(), Text(cls->GetTypeName()).c_str());
  (void)Trace(NxString(text), rc);
  return rc;
}

int NxLocalAdmin::UpdateIndex(const NxParameterSet* params) {
  if (base_ == nullptr || switch_ == nullptr || GetRootBlock() == nullptr) return ERR_NX_NOT_OPENED;
  NxTransactionResource* resource = base_->CurrentTransactionResource();
  const bool resourceMarked = resource != nullptr && (resource->GetMarks() & NxAM_UPD_INDEX) != 0;
  if ((base_->GetRunningMode() & NxRM_UPD_INDEX) == 0 && !resourceMarked) return 0;
  if (base_->IsDictionary() != 0) return 0;

  // 1. The versions: at the dictionary's revision only the numbers follow.
  NxClassDict* dict = base_->GetDictionary();
  NxAdmin* dictAdmin = dict != nullptr ? dict->GetAdmin() : nullptr;
  if (dictAdmin == nullptr) return ERR_NX_NO_DICTIONARY_FOUND;
  u16 dictIndex = 0, dictLayout = 0, dictRevision = 0;
  u16 ownIndex = 0, ownLayout = 0, ownRevision = 0;
  int rc = dictAdmin->GetVersions(dictIndex, dictLayout, dictRevision);
  if (rc >= 0) rc = GetVersions(ownIndex, ownLayout, ownRevision);
  if (rc < 0) return rc;
  if (ownRevision == dictRevision) {
    if (ownLayout == dictLayout && ownIndex == dictIndex) return 0;
    rc = dictAdmin->SetVersions(dictIndex, dictLayout, dictRevision, nullptr, nullptr);
    if (rc >= 0) rc = SetVersions(dictIndex, dictLayout, dictRevision, nullptr, nullptr);
    return rc;
  }

  // 2. The run begins: stamps kept, options read, the database marked.
  (void)PreventTidSidModChange(1);  // an update changes no client's stamps
  const std::string logical = Text(base_->GetLogicalName());
  const std::string dictLogical = Text(dict->GetLogicalName());
  const int cacheKB = Option(params, "adminCacheSize", 16384);
  const int cacheNum = Option(params, "adminCacheNum", indexServices_.GetCount() == 1 ? 0 : 7999);
  char text[320];
  if (cacheKB > 0) TraceCount(this, "Cache of : %uKB used", static_cast<u32>(cacheKB), 0);
  if (cacheNum != 0) {
    TraceCount(this, "maximum number of cached objects during re-indexing: %u", static_cast<u32>(cacheNum), 0);
  }
  const bool startedHere = (GetRootBlock()->dbProperties & NxADM_UPDATE_STARTED) == 0;
  if (startedHere) {
    switch_->nrp_SetDBPropertyUpdateStarted();
    rc = switch_->nrp_FlushRootBlock();
    if (rc < 0) return rc;
  }
  {
    const NxReorgActionEvent started(kUpdateStarted);
    (void)Dispatch(&started);  // a report
  }
  NxUpdateIndexCounter counter;
  std::unique_ptr<NxOnlineIndexState> plan;
  bool markedHere = false;
  bool createForNewClasses = false;
  u32 treesToCreate = 0;

  // 3. Every index service of the dictionary's database, here too.
  if (auto* dictLocal = dynamic_cast<NxLocalAdmin*>(dictAdmin)) {
    NxIndexServiceList& services = dictLocal->GetIndexServiceList();
    for (u32 i = 0; i < services.GetCount() && rc >= 0; ++i) {
      NxString name;
      NxIndexService* service = nullptr;
      if (services.GetIndexServiceName(i, name) >= 0 && name.Len() > 0) rc = GetIndexService(name, service);
    }
  }

  // 4. What changed since the database's revision.
  NxRevisionLogs revisions;
  NxUpdateLogs updates;
  u16 flags = 0;
  if (rc >= 0) {
    (void)Trace(NxString("analyzing changes ..."), 0);
    rc = dictAdmin->GetRevision(static_cast<u16>(ownRevision + 1), revisions, updates);
  }
  bool logMissing = false;
  if (rc >= 0) {
    if (revisions.GetNum() == 0) {
      logMissing = true;  // the dictionary moved on without logging how
    } else if (revisions.Element(0)->revision > ownRevision + 1) {
      NxRevisionLogs earlier;
      NxUpdateLogs earlierUpdates;
      rc = dictAdmin->GetRevision(ownRevision, earlier, earlierUpdates);
      if (rc >= 0 && (earlier.GetNum() == 0 || earlier.Element(0)->revision > ownRevision)) logMissing = true;
    }
    const u16 firstLogged = updates.GetNum() > 0 ? updates.Element(0)->revision : kNoRevision;
    for (u32 i = 0; i < revisions.GetNum() && !logMissing; ++i) {
      const NxRevisionLog* r = revisions.Element(i);
      if ((r->changes & kHasUpdateLog) != 0 && r->revision < firstLogged) logMissing = true;
      flags = static_cast<u16>(flags | r->changes);
    }
    if (rc >= 0 && logMissing) {
      const NxTextMessageEvent event{NxString("Database Update canceled (UpdateLog missing)"), ERR_NX_NO_REVLOG};
      (void)Dispatch(&event);  // a report
      rc = ERR_NX_NO_REVLOG;
    }
  }

  // 5. What the changes ask for.
  const u32 format = GetRootBlock()->version;
  bool indexWork = false;
  if (rc >= 0) {
    if ((flags & kStructureChanged) != 0) {
      rc = ERR_NX_MAJOR_VERSION;
    } else if ((flags & kIndexesChanged) != 0 && format <= kFormatWithIndexChanges) {
      rc = ERR_NX_DATABASE_VERSION;
    } else {
      createForNewClasses = (flags & kClassesAdded) != 0 && base_->GetCfgCreateAllIndexes(base_->GetLogicalName()) != 0;
      indexWork = (flags & (kIndexesChanged | kHasUpdateLog)) != 0 || createForNewClasses;
    }
  }

  // 6. The auto values.
  const bool indexesCreated = (flags & kIndexesChanged) != 0 || createForNewClasses;
  if (rc >= 0 && ((flags & kRebuildAutoValues) != 0 || indexesCreated)) {
    const bool existed = GetInternalRecordId(NxIR_AUTO_VALUE) != 0;
    std::snprintf(text, sizeof text, "%s auto value record for update", existed ? "modifying" : "creating");
    const NxTextMessageEvent event{NxString(text), 0};
    (void)Dispatch(&event);  // a report
    auto fresh = std::make_unique<NxAutoValues>(0);
    unsigned short found = 0;
    rc = fresh->InitFromClassDict(dict, DefaultTypeMgr(nullptr), found);
    u16 unchanged = 1;
    if (rc >= 0 && existed) {
      NxAutoValues stored(0);
      rc = ReadAutoValueRecord(&stored);
      if (rc >= 0) {
        // The new classes' counters start, the others keep their values.
        if (autoValues_ != nullptr) (void)autoValues_->Clear(DefaultTypeMgr(nullptr));
        autoValues_ = std::move(fresh);
        rc = SetAutoValueRecord(&stored, unchanged);
      }
      (void)stored.Clear(DefaultTypeMgr(nullptr));
    } else if (rc >= 0) {
      unchanged = (autoValues_ == nullptr ? 0u : autoValues_->GetCount()) == fresh->GetCount() ? 1 : 0;
      if (autoValues_ != nullptr) (void)autoValues_->Clear(DefaultTypeMgr(nullptr));
      autoValues_ = std::move(fresh);
    }
    if (fresh != nullptr) (void)fresh->Clear(DefaultTypeMgr(nullptr));
    if (rc >= 0 && (existed || unchanged == 0)) rc = WriteAutoValueRecord(1);
  }

  // 7. The branch between the two revisions.
  if (rc >= 0) {
    std::snprintf(text, sizeof text, "Updating Database from revision %u to revision %u%s",
                  static_cast<unsigned>(ownRevision), static_cast<unsigned>(dictRevision),
                  createForNewClasses ? " and adding indexes and allsets for new persistent classes" : "");
    const NxTextMessageEvent event{NxString(text), 0};
    (void)Dispatch(&event);  // a report
    rc = updates.PeelBranch(ownRevision, dictRevision, revisions);
    if (rc > 0) rc = 0;
  }
  if (resource != nullptr && !resourceMarked) {
    resource->SetMarks(NxAM_UPD_INDEX);
    markedHere = true;
  }

  // 8. The entries: duplicates and unknown classes go.
  NxDBIdxDescList* list = idxDescList_.get();
  const bool oldFormat = format < kFormatWithDescriptors;
  if (rc >= 0 && indexWork) {
    (void)updates.DeleteDulicate(1);  // only drops repeats
    for (u32 i = updates.GetNum(); i-- > 0;) {
      NxMetaType* type = nullptr;
      if (dict->GetNewestVersion(&type, updates.Element(i)->classid) == ERR_NX_NO_CLASSDESC) {
        (void)updates.Delete(i, 0);
      }
    }
    if (list == nullptr && !oldFormat) rc = ERR_NX_NOT_OPENED;
  }
  const IndexDefaults defaults = ReadIndexDefaults(logical, dictLogical);

  // 9. First pass: the descriptors of the entries, from the configuration.
  for (u32 i = 0; rc >= 0 && indexWork && i < updates.GetNum(); ++i) {
    NxUpdateLogEntry* e = updates.Element(i);
    int known = 0;
    NxMetaPersClass* cls = NewestClass(dict, e->classid, known);
    const std::string className = cls != nullptr ? Text(cls->GetTypeName()) : "";
    const std::string index = e->IsAllSet() ? "" : Text(e->idxname);
    const IndexSettings settings = ReadIndexSettings(logical, index, className);
    if (oldFormat) {
      if (settings.Any()) {
        rc = ERR_NX_DATABASE_VERSION;
      } else if (!e->IsDeleted()) {
        ++treesToCreate;
      }
      continue;
    }
    u32 at = 0;
    NxDBIdxDescEntry* d = nullptr;
    const bool present = list->SearchDesc(e->classid, NxString(index.c_str()), &at, &d) == 0 && d != nullptr;
    if (e->IsDeleted()) {
      if (present) rc = list->Delete(at, 0);
      continue;
    }
    std::unique_ptr<NxDBIdxDescEntry> made;
    if (present) {
      if (!(e->IsUpdated() && !e->IsInserted())) d->kind = 0;
    } else if (e->IsInserted() || e->IsUpdated()) {
      made = std::make_unique<NxDBIdxDescEntry>();
      d = made.get();
      d->classNumber = e->classid;
      d->indexName = NxString(index.c_str());
      if (e->svname.Len() > 0 && Text(e->svname) != kDefaultService) d->serviceName = e->svname;
      d->kind = e->IsAllSet() ? NxDBIDXDESC_KIND_UNIQUE : 0;
    } else {
      continue;
    }
    u32 kind = d->kind;
    if (!e->IsAllSet()) {
      kind = IndexIsUnique(cls, index) ? (kind | NxDBIDXDESC_KIND_UNIQUE) : (kind & ~NxDBIDXDESC_KIND_UNIQUE);
    }
    const bool wasDisabled = d->state == NxDBIDXDESC_STATE_DISABLED;
    u32 state = d->state;
    if (settings.disabled.Set()) {
      kind |= NxDBIDXDESC_KIND_DISABLED;
      state = NxDBIDXDESC_STATE_DISABLED;
    } else {
      if (settings.deferred.Set()) {
        // Asked for deferred: built later online, whatever it was.
        kind &= ~NxDBIDXDESC_KIND_DISABLED;
        state = NxDBIDXDESC_STATE_DEFERRED;
      } else if ((wasDisabled && !settings.disabled.found) ||
                 (!settings.deferred.found && defaults.disabled && !settings.disabled.found)) {
        kind |= NxDBIDXDESC_KIND_DISABLED;
        state = NxDBIDXDESC_STATE_DISABLED;
      } else if (settings.disabled.Cleared() || wasDisabled) {
        kind &= ~NxDBIDXDESC_KIND_DISABLED;
        state = NxDBIDXDESC_STATE_ACTIVE;
      }
      if (settings.optional.Set()) kind |= NxDBIDXDESC_KIND_OPTIONAL;
      if (settings.optional.Cleared()) kind &= ~NxDBIDXDESC_KIND_OPTIONAL;
      const bool isDisabled = (kind & NxDBIDXDESC_KIND_DISABLED) != 0;
      if (!settings.deferred.found && defaults.deferred && !wasDisabled && !settings.disabled.found) {
        state = NxDBIDXDESC_STATE_DEFERRED;
      } else if (!defaults.any && settings.optional.Set() && !settings.deferred.found && !isDisabled) {
        state = NxDBIDXDESC_STATE_DEFERRED;
      }
    }
    d->kind = kind;
    if (state != d->state) rc = d->ChangeState(this, state);
    if (rc >= 0) {
      if (d->state == NxDBIDXDESC_STATE_DISABLED) {
        ++counter.disabled;
      } else if (IsPostponed(d->state)) {
        ++counter.postponed;
        // Its old tree goes; it is built afresh online.
        const u32 postponed = d->state;
        rc = d->ChangeState(this, NxDBIDXDESC_STATE_DESTRUCT);
        if (rc >= 0) rc = d->ChangeState(this, postponed);
      } else {
        ++treesToCreate;
      }
    }
    if (rc >= 0 && made != nullptr) {
      rc = list->Append(*made, nullptr);
      if (rc == ERR_NXC_DUPLICATE) rc = 0;
    }
  }

  // 10. Second pass: the old trees of the persistent classes' entries go.
  for (u32 i = 0; rc >= 0 && indexWork && i < updates.GetNum(); ++i) {
    NxUpdateLogEntry* e = updates.Element(i);
    int known = 0;
    NxMetaPersClass* cls = NewestClass(dict, e->classid, known);
    if (cls == nullptr) continue;
    const std::string index = e->IsAllSet() ? "" : Text(e->idxname);
    u32 at = 0;
    NxDBIdxDescEntry* d = nullptr;
    const std::string description =
        list != nullptr && list->SearchDesc(e->classid, NxString(index.c_str()), &at, &d) == 0 && d != nullptr
            ? DescribeKind(*d)
            : "";
    if (e->svname.Len() == 0) e->svname = NxString(kDefaultService);
    if (e->idxname.Len() == 0) e->idxname = cls->GetTypeName();
    const char* format2 = e->IsAllSet() ? (e->IsInserted()  ? "new AllSet : %s%s"
                                           : e->IsUpdated() ? "update AllSet : %s%s"
                                                            : "remove AllSet : %s%s")
                                        : (e->IsInserted()  ? "new index : %s%s"
                                           : e->IsUpdated() ? "update of : %s%s"
                                                            : "remove of : %s%s");
    std::snprintf(text, sizeof text, format2, Text(e->idxname).c_str(), description.c_str());
    (void)Trace(NxString(text), 0);
    NxString specName;
    (void)GenIndexSpecName(e->classid, e->idxname.StrGet(), e->IsAllSet() ? 1 : 0, specName);
    const bool wasOpen = IsIndexSessionOpen(e->svname) != 0;
    NxIndexService* service = nullptr;
    rc = OpenIndexSession(e->svname, service, 0);
    if (rc >= 0 && service == nullptr) rc = ERR_NX_INDEX_SERVICE_INVALID;
    if (rc >= 0) {
      rc = service->DeleteIndex(specName, e->IsUpdated() ? 1 : 0);
      if (rc >= 0) {
        ++counter.deletedTrees;
      } else if (rc == ERR_NX_NO_INDEX) {
        rc = 0;
        if (resource != nullptr) resource->SetLastBaseError(0);
      } else {
        std::snprintf(text, sizeof text, "error %d on deleting index : %s", rc, Text(e->idxname).c_str());
        (void)Trace(NxString(text), rc);
      }
      if (!wasOpen) {
        const int closed = CloseIndexSession(e->svname);
        if (rc >= 0 && closed < 0) rc = closed;
      }
    }
    if (rc < 0) {
      std::snprintf(text, sizeof text, "error %d on index : %s of class %s", rc, Text(e->idxname).c_str(),
                    Text(cls->GetTypeName()).c_str());
      (void)Trace(NxString(text), rc);
    }
  }

  // 11. Third pass: what is to be built goes into the update state.
  for (u32 i = 0; rc >= 0 && indexWork && i < updates.GetNum(); ++i) {
    NxUpdateLogEntry* e = updates.Element(i);
    if (!e->IsInserted() && !e->IsUpdated()) continue;
    int known = 0;
    NxMetaPersClass* cls = NewestClass(dict, e->classid, known);
    if (cls == nullptr) continue;
    const int propagated = Propagate4Update(cls, e, 0);
    if (propagated == 1 && treesToCreate > 0) --treesToCreate;
    if (propagated < 0) {
      std::snprintf(text, sizeof text, "error %d on index : %s", propagated, Text(e->idxname).c_str());
      (void)Trace(NxString(text), propagated);
      rc = propagated;
    }
  }

  if (rc == ERR_NX_DATABASE_VERSION) {
    if (startedHere) {
      switch_->nrp_ClrDBPropertyUpdateStarted();
      (void)switch_->nrp_FlushRootBlock();  // the cancellation is the answer
    }
    const NxTextMessageEvent event{NxString("Database Update canceled because"), ERR_NX_DATABASE_VERSION};
    (void)Dispatch(&event);  // a report
  } else if (rc >= 0) {
    // 12. The plan: every descriptor in the update state is a job.
    plan = std::make_unique<NxOnlineIndexState>(this);
    for (u32 i = 0; list != nullptr && i < list->GetCount(); ++i) {
      NxDBIdxDescEntry* d = list->Element(i);
      if (d->state == NxDBIDXDESC_STATE_UPDATE) (void)plan->AddJob(d);
    }
    if (plan->GetNumOfJobs() != treesToCreate) {
      std::snprintf(text, sizeof text, "%u indexes to update, %u index trees to create",
                    static_cast<unsigned>(plan->GetNumOfJobs()), static_cast<unsigned>(treesToCreate));
      (void)Trace(NxString(text), ERR_NX_INTERNAL_ERROR);
      rc = ERR_NX_INTERNAL_ERROR;
    }
    counter.createdTrees = plan->GetNumOfJobs();
    if (rc >= 0 && plan->HasJobs()) {
      plan->resource = resource;
      plan->counter = &counter;
      rc = plan->BuildPlan(NxTASK_WORK_UPDATE, nullptr);
    }
    TransactionManager* manager = base_->InternalTransaction();
    UpdateGroup group(this, manager, resource, 0);
    int deferred = 0;
    if (rc >= 0 && cacheKB > 0) rc = group.Begin();

    // 13. The tasks, one after the other.
    const u32 tasks = plan->GetNumOfTasks();
    for (u32 number = 1; rc >= 0 && plan->FirstTask() != nullptr; ++number) {
      NxOnlineIndexPlanTask* task = plan->FirstTask();
      std::snprintf(text, sizeof text, "starting task : %d of %d", static_cast<int>(number),
                    static_cast<int>(tasks > number ? tasks : number));
      (void)Trace(NxString(text), 0);
      for (;;) {
        const int step = task->Execute(kObjectsPerCall, 1);
        if (step == ERR_NX_RANGE) break;
        if (step < 0) {
          rc = step;
          break;
        }
        if (cacheKB > 0) {
          rc = group.Next(cacheKB, cacheNum, deferred);
          if (rc < 0) break;
        }
      }
      if (rc < 0) break;
      (void)plan->tasks.RemoveItem(task);
      rc = plan->BuildPlan(NxTASK_WORK_UPDATE, task);
      delete task;
    }

    // 14. Completion.
    if (rc >= 0) {
      for (u32 i = 0; list != nullptr && i < list->GetCount(); ++i) {
        NxDBIdxDescEntry* d = list->Element(i);
        if (d->state == NxDBIDXDESC_STATE_UPDATING) rc = d->ChangeState(this, NxDBIDXDESC_STATE_ACTIVE);
        if (rc < 0) break;
      }
      if (rc >= 0) {
        rc = SaveDBIdxDescList(0);
        if (rc == ERR_NX_DATABASE_VERSION) rc = 0;  // an older format keeps no list
      }
    }
    if (rc >= 0) {
      rc = group.End(deferred);
    } else {
      group.Abort();
    }
    if (rc >= 0 && createForNewClasses) rc = dict->OpenApplicationBuckets(base_, 1);
    if (rc >= 0 && deferred != 0) rc = deferred;
    if (rc >= 0) {
      // The mark goes with the root block that takes the new versions, in
      // one write: a crash leaves the database marked or updated, never
      // unmarked at its old revision.
      switch_->nrp_ClrDBPropertyUpdateStarted();
      rc = SetVersions(ownIndex, dictLayout, dictRevision, nullptr, nullptr);
      if (rc < 0) {
        switch_->nrp_SetDBPropertyUpdateStarted();
        (void)switch_->nrp_FlushRootBlock();  // the versions' error is the answer
      }
    }
    if (rc == 0 || base_->MapOperationalErrorCodes(rc) >= 0) {
      if (NxExcept* receiver = base_->GetExcept()) (void)receiver->ActionPending(100);
    }
  }

  // 15. The report: the counts that are not 0.
  if (rc == ERR_NX_MAJOR_VERSION) {
    (void)Trace(NxString("Structure has changed, need to reindex all"), 0);
  } else {
    const auto report = [&](const char* line, u32 value) {
      if (value != 0) TraceCount(this, line, value, rc);
    };
    report("Number of postponed indexes : %u", counter.postponed);
    report("Number of disabled indexes : %u", counter.disabled);
    report("Number of deleted index trees : %u", counter.deletedTrees);
    report("Number of created index trees : %u", counter.createdTrees);
    if (counter.createdTrees != 0 && counter.total != 0) {
      TraceCount(this, "Total number of objects : %u", counter.total, rc);
      TraceCount(this, "Number of updated objects : %u", counter.updated, rc);
      TraceCount(this, "Number of deleted objects : %u", counter.deleted, rc);
      TraceCount(this, "Number of defect objects : %u", counter.defect, rc);
    }
  }
  {
    const NxReorgActionEvent ended(rc >= 0 ? kUpdateFinished : kUpdateAborted);
    (void)Dispatch(&ended);  // a report
  }
  plan.reset();
  if (markedHere && resource != nullptr) resource->ClearMarks(NxAM_UPD_INDEX);
  return rc;
}
