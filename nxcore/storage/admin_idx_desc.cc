// The index descriptor list of a local database: built from the
// dictionary's classes when a database is created or reorganised, with the
// configured per-index and default states; replicated updates applied to
// it; and copies handed out.
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "inc/internal/nxdbevent.h"
#include "inc/nxaccesspattern.h"
#include "inc/nxbase.h"
#include "inc/nxconfig.h"
#include "inc/nxerror.h"
#include "inc/nxidxdesc.h"
#include "inc/nxindexmp.h"
#include "inc/nxindexstream.h"
#include "inc/nxmemberpath.h"
#include "inc/nxmetatype.h"
#include "inc/nxsecref.h"
#include "inc/nxset.h"
#include "inc/nxstrdef.h"
#include "inc/nxtransres.h"
#include "inc/nxtypmgr.h"
#include "inc/tools/memfile.h"
#include "inc/tools/nxhooks.h"
#include "nxcore/inc/nxdbidxdesc.h"
#include "nxcore/inc/nxlocaladmin.h"
#include "nxcore/inc/nxlocalbucket.h"
#include "nxcore/inc/nxrepswitch.h"
#include "nxcore/inc/nxrootblock.h"
#include "nxcore/storage/admin_object_paths.h"
#include "nxcore/storage/base_names.h"
#include "nxcore/storage/db_config.h"

namespace {

// Classes below this number are the system's and keep their entries.
constexpr u16 kFirstApplicationClass = 100;
// An update applied while a backup is restored changes nothing.
constexpr u32 kRestoringUpdate = 0x40000000u;
// BuildDBIdxDescList stores no service name for an index of this service, so an empty serviceName
// in an entry stands for it.
const char* const kDefaultService = "DOZ-Index-Service";

std::string Text(const NxString& s) { return s.StrGet() != nullptr ? s.StrGet() : ""; }

// A name as the descriptor list stores it: a name of another code set
// mapped to code set 1, then labelled code set 0 with language 0.
NxString ListedName(const NxString& name) {
  NxString listed = name;
  // A name that cannot be mapped keeps its own code set label; its language is cleared all the
  // same.
  if (listed.GetCodeSet() != NxCODESET_NONE && listed.MapToCodeSet(NxCODESET_ISO8859_1) >= 0) {
    (void)listed.SetCodeSetCode(NxCODESET_NONE);
  }
  listed.SetLanguage(0);
  return listed;
}

// A u16 key of one section path (names, then ""): found or not.
bool ReadFlag(const std::vector<std::string>& path, const char* key, u16& value) {
  NxConfig* config = DefaultConfig();
  if (config == nullptr) return false;
  std::vector<std::string> names(path);
  names.push_back("");
  // Read into a local, so that value keeps the caller's default when the key is missing.
  u16 read = 0;
  if (config->Get(std::string(key), read, names.data()) < 0) return false;
  value = read;
  return true;
}

// The configured settings of one entry's index or extent.
struct EntryKeys {
  // The found flags tell a key configured as 0 from an absent one: a state key of 0 still keeps
  // the configured default away from its entry.
  bool optionalFound = false;
  u16 optional = 0;
  bool stateFound = false;
  u16 state = 0;
  bool disabledFound = false;
  u16 disabled = 0;
};

// Looks up the keys of one list entry below databases/<database>/indexes. The dictionary is
// borrowed and may be null; class numbers then take the place of class names.
class KeyReader {
 public:
  KeyReader(const std::string& database, NxClassDict* dictionary)
      : database_(database), dictionary_(dictionary) {}

  // Reads key for the entry: an index's in its class's subsection first,
  // then for the index alone; an extent's under the class's name (or its
  // number when the dictionary does not know it).
  bool Read(const NxDBIdxDescEntry& entry, const char* key, u16& value) const {
    const std::string cls = ClassName(entry.classNumber);
    // An empty index name marks the entry of a class's extent, which has a single place for its
    // keys.
    if (entry.indexName.Len() == 0) {
      return ReadFlag({"databases", database_, "indexes", cls}, key, value);
    }
    const std::string index = Text(entry.indexName);
    // ReadFlag answers whether the key exists, not what it holds: a 0 in the class's subsection
    // therefore wins over a 1 set for the index as a whole.
    return ReadFlag({"databases", database_, "indexes", index, "classes", cls}, key, value) ||
           ReadFlag({"databases", database_, "indexes", index}, key, value);
  }

  // stateKey is "deferred" or "paused", as ApplyConfiguredIndexStates chooses it for the running
  // mode.
  EntryKeys ReadAll(const NxDBIdxDescEntry& entry, const char* stateKey) const {
    EntryKeys keys;
    keys.optionalFound = Read(entry, "optional", keys.optional);
    keys.stateFound = Read(entry, stateKey, keys.state);
    // A non-zero state key outranks "disabled", which is then not read at all: with paused = 1 and
    // disabled = 1, disabledFound stays false.
    if (keys.state == 0) keys.disabledFound = Read(entry, "disabled", keys.disabled);
    return keys;
  }

 private:
  std::string ClassName(u16 number) const {
    NxMetaType* type = nullptr;
    if (dictionary_ != nullptr && dictionary_->Get(&type, static_cast<unsigned int>(number)) >= 0 &&
        type != nullptr && type->GetTypeName().Len() > 0) {
      return Text(type->GetTypeName());
    }
    return std::to_string(number);
  }

  std::string database_;
  NxClassDict* dictionary_;
};

}  // namespace

// Inserts the held entries at the end of out, in list order and behind whatever out already
// contains. Without a held list nothing is added and the result is 0; after a failed insert the
// entries added so far remain in out.
int NxLocalAdmin::FillDBIdxDescList(NxDBIdxDescList& out) {
  if (idxDescList_ == nullptr) return 0;
  for (u32 i = 0; i < idxDescList_->GetCount(); ++i) {
    NxDBIdxDescEntry* entry = idxDescList_->Element(i);
    if (entry == nullptr) break;
    const int rc = out.Insert(out.GetCount(), *entry);
    if (rc < 0) return rc;
  }
  return 0;
}

// Passes the update on to the switch and leaves idxDescList_ alone here; _rp_UpdateDBIdxDescList
// is the method that changes the list.
int NxLocalAdmin::UpdateDBIdxDescList(NxDBIdxDescList& list, u32 flags) {
  if (switch_ == nullptr) return ERR_NX_NOT_OPENED;
  return switch_->UpdateDBIdxDescList(list, flags);
}

// Forwards to the switch without looking at the streams; the tests for null streams are in
// _rp_IndexMember and EachExplicitPath.
int NxLocalAdmin::IndexMember(NxRef& ref, const NxString& memberPath, NxIndexDataStream* keys,
                              NxIndexDataStream* secondary) {
  if (switch_ == nullptr) return ERR_NX_NOT_OPENED;
  return switch_->IndexMember(ref, memberPath, keys, secondary);
}

int NxLocalAdmin::UnIndexMember(NxRef& ref, const NxString& memberPath,
                                NxIndexDataStream* secondary) {
  if (switch_ == nullptr) return ERR_NX_NOT_OPENED;
  return switch_->UnIndexMember(ref, memberPath, secondary);
}

namespace {

// Runs op on every explicitly indexed path of ref's class whose member path
// is the given text, with the object's secondary reference read from its
// stream: the class's full-text paths, the only ones the application keys
// itself. No matching path: 0. The end of the paths (ERR_NX_RANGE) from a
// path's own call means its index is missing (ERR_NX_NO_INDEX); the first
// other failure ends the walk.
int EachExplicitPath(NxBase* base, NxRef& ref, const NxString& memberPath,
                     NxIndexDataStream* secondaryStream,
                     const std::function<int(NxIndexFulltextMP*, NxTransactionResource*,
                                             NxSecRef&)>& op) {
  NxTransactionResource* resource = base != nullptr ? base->CurrentTransactionResource() : nullptr;
  if (resource == nullptr) return ERR_NX_INTERNAL_ERROR;
  if (secondaryStream == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  NxBucket* slot = nullptr;
  NxLocalBucket* bucket = nullptr;
  int rc = nxpaths::TakeBucket(base, ref, slot, bucket);
  if (rc < 0) return rc;
  NxMetaPersClass* cls = nullptr;
  rc = nxpaths::ClassOf(bucket, ref, 1, cls);
  if (rc < 0) return rc;
  void* stored = nullptr;
  u32 length = 0;
  // Element 0 of the stream holds the stored form of the secondary reference. A positive result
  // counts as a failure here too.
  if (secondaryStream->Get(stored, length, 0) != 0 || stored == nullptr) {
    return ERR_NX_ILLEGAL_PARAMETER;
  }
  NxSecRef secondary;
  NxTypeMgr* types = base->GetTypeMgr();
  if (types == nullptr) types = DefaultTypeMgr(nullptr);
  if (secondary.Init(types, stored, length) != 0) return ERR_NX_ILLEGAL_PARAMETER;
  // The loop has no end condition of its own: it is left through the returns, normally when
  // GetIdxParm runs past the last path.
  for (int position = 0;; ++position) {
    NxIndexMP* path = nullptr;
    rc = NxBucket::GetIdxParm(cls, path, position, NxSTART);
    if (rc == ERR_NX_RANGE) return 0;
    if (rc < 0) return rc;
    NxIndexFulltextMP* text = path != nullptr ? path->cast2NxIndexFulltextMP() : nullptr;
    // Paths that are not full-text, not explicit or of another member are passed over, so one
    // member path can lead to several calls of op.
    if (text == nullptr || !text->IsExplicit() || text->memberPath == nullptr ||
        !text->memberPath->IsSameAs(memberPath, cls)) {
      continue;
    }
    rc = op(text, resource, secondary);
    // Has to be told apart here: passed on as it is, this ERR_NX_RANGE would look like the regular
    // end of the paths.
    if (rc == ERR_NX_RANGE) return ERR_NX_NO_INDEX;
    // A positive code ends the walk as well. Paths handled before it are not undone here.
    if (rc != 0) return rc;
  }
}

}  // namespace

// Keys the member in each matching explicit path. keys is tested before the walk because
// EachExplicitPath knows only the secondary stream.
int NxLocalAdmin::_rp_IndexMember(NxRef& ref, const NxString& memberPath,
                                  NxIndexDataStream* keys, NxIndexDataStream* secondary) {
  if (keys == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  return EachExplicitPath(GetBase(), ref, memberPath, secondary,
                          [&](NxIndexFulltextMP* path, NxTransactionResource* resource,
                              NxSecRef& owner) {
                            return path->IndexMember(resource, keys, &owner);
                          });
}

// Takes no key stream: the secondary reference alone is what each path gets to remove the object's
// entries.
int NxLocalAdmin::_rp_UnIndexMember(NxRef& ref, const NxString& memberPath,
                                    NxIndexDataStream* secondary) {
  return EachExplicitPath(GetBase(), ref, memberPath, secondary,
                          [&](NxIndexFulltextMP* path, NxTransactionResource* resource,
                              NxSecRef& owner) {
                            return path->UnIndexMember(resource, &owner);
                          });
}

// Applies the wanted states and kinds to idxDescList_ in one pass over both lists, then saves the
// list and starts the online tasks if something changed. Ignored, refused and applied updates all
// reach the event at the end, with the result and a line for each state change tried.
int NxLocalAdmin::_rp_UpdateDBIdxDescList(NxDBIdxDescList& list, u32 flags) {
  std::string text = "[UpdateDBIdxDescList] ";
  int rc = 0;
  if ((flags & kRestoringUpdate) != 0) {
    text += "ignored while restoring";
  } else if (idxDescList_ == nullptr) {
    rc = ERR_NX_ILLEGAL_PARAMETER;
  } else {
    bool changed = false;
    // Cleared by each early break, so that a partly applied list is neither saved nor followed by
    // tasks from here.
    bool walkedAll = true;
    u32 from = 0;
    const char* separator = "";
    for (u32 i = 0; i < list.GetCount(); ++i) {
      const NxDBIdxDescEntry* wanted = list.Element(i);
      if (wanted == nullptr || wanted->classNumber < kFirstApplicationClass) continue;
      NxDBIdxDescEntry* cached = nullptr;
      // The search resumes behind the previous match, so the wanted entries must come in the order
      // of the held list. With A, B, C held, a request for A, C succeeds; for C, A the second
      // search starts past the end and the update fails with ERR_NX_ILLEGAL_PARAMETER.
      for (u32 at = from; at < idxDescList_->GetCount(); ++at) {
        NxDBIdxDescEntry* candidate = idxDescList_->Element(at);
        if (candidate == nullptr || candidate->classNumber < kFirstApplicationClass) continue;
        // The service name is part of the identity: the same class and index under another service
        // is no match.
        if (candidate->classNumber == wanted->classNumber &&
            candidate->indexName == wanted->indexName &&
            candidate->serviceName == wanted->serviceName) {
          cached = candidate;
          from = at + 1;
          break;
        }
      }
      if (cached == nullptr) {
        rc = ERR_NX_ILLEGAL_PARAMETER;  // the database has no such index
        walkedAll = false;
        break;
      }
      // With equal states only the kind can differ. It is taken over without a transition and
      // without a line in the report.
      if (cached->state == wanted->state) {
        if (cached->kind != wanted->kind) {
          cached->kind = wanted->kind;
          changed = true;
        }
        continue;
      }
      // Kept before ChangeState, since the report below names the old state after the entry may
      // have moved on.
      const u32 old = cached->state;
      // A transition that CheckState refuses is not tried; its negative code goes into the report
      // and becomes the result.
      int step = NxDBIdxDescEntry::CheckState(old, wanted->state);
      if (step >= 0) {
        step = cached->ChangeState(this, wanted->state);
        if (step >= 0) {
          if (cached->kind != wanted->kind) cached->kind = wanted->kind;
          changed = true;
        }
      }
      NxString oldText, newText;
      (void)NxDBIdxDescEntry::GetStateString(old, oldText);
      (void)NxDBIdxDescEntry::GetStateString(wanted->state, newText);
      // Holds the fixed text, the class number and the state names, cut off by snprintf if too
      // long. The index name is appended outside it, so its length does not matter.
      char line[160];
      const std::string index = Text(wanted->indexName);
      (void)std::snprintf(line, sizeof line, " of class %u; state was changed from '%s' to '%s' with ret:%d",
                          static_cast<unsigned>(wanted->classNumber), Text(oldText).c_str(),
                          Text(newText).c_str(), step);
      text += separator + index + line;
      separator = ", ";
      if (step < 0) {
        rc = step;
        walkedAll = false;
        break;
      }
    }
    if (changed && walkedAll) {
      rc = SaveDBIdxDescList(0);
      if (rc >= 0) {
        // Tasks start only once the list is saved. A failure to start replaces the result, while a
        // success leaves the result of the save.
        const int started = StartOnlineIndexTasks(1);
        if (started < 0) rc = started;
      }
    }
  }
  NxIndexActionEvent event(NxString(text.c_str()), rc);
  (void)Dispatch(&event);  // the report is advisory: the update's result is the answer
  return rc;
}

// Brings the list up in stages: load the stored record or start empty, build from the dictionary,
// apply the configured states, check the index services, start the online tasks. A failing stage
// returns at once, except that a build replaces the result of a failed load. Both output flags are
// 0 for a dictionary database, which has no list here.
int NxLocalAdmin::InitializeDBIdxDescList(u16 pass, u16& reindexNeeded, u16& autoValuesNeeded) {
  reindexNeeded = 0;
  autoValuesNeeded = 0;
  if (base_ == nullptr || base_->IsDictionary() != 0) return 0;
  const u16 running = base_->GetRunningMode();
  const bool maintenance = (running & (NxRM_REORG | NxRM_UPD_INDEX)) != 0;
  const bool reorganising = (running & NxRM_REORG) != 0;
  const std::string database = nx_storage::NameOf(base_->GetLogicalName());
  // Holds even if no build follows below, for instance when there is no dictionary to build from.
  if (idxDescList_ != nullptr && reorganising) reindexNeeded = 1;
  u16 checkServices = 1;
  (void)nx_storage::ReadDatabaseKey(database, "checkIndexServicesAvailability",
                                    nx_storage::KeyScope::kDatabaseThenGlobal, checkServices);

  // Turned off for a list built without a stored record, whose services are then not looked up
  // below.
  bool checkFlag = true;
  bool newList = false;
  int rc = 0;
  // A list already held outside maintenance is left as it is; only the service check and the task
  // start remain.
  if (maintenance || idxDescList_ == nullptr) {
    if (idxDescList_ == nullptr) {
      idxDescList_ = std::make_unique<NxDBIdxDescList>(0);
      if (GetInternalRecordId(NxIR_INDEX_DESC) != 0) {
        MemFile record(0, 512);
        rc = LoadInternalRecord(&record, static_cast<u16>(NxIR_INDEX_DESC));
        if (rc >= 0 && record.SizeGet() > 0) rc = idxDescList_->LoadFromMemFile(this, record, 0, 1);
      }
    }
    // Without a record, pass decides: non-zero builds a new list, 0 leaves the list empty unless
    // maintenance calls for a build.
    const bool noRecord = GetInternalRecordId(NxIR_INDEX_DESC) == 0;
    bool build = false;
    if (noRecord && pass != 0) {
      build = true;
      newList = true;
    } else if (maintenance && dictionary_ != nullptr) {
      build = true;
    } else if (rc < 0) {
      // A record that failed to load is an error only here, where no build from the dictionary
      // makes up for it.
      return rc;
    }
    if (build) {
      reindexNeeded = 1;
      rc = BuildDBIdxDescList(pass, maintenance, checkServices != 0, autoValuesNeeded);
      if (rc < 0) return rc;
      checkFlag = !newList;
    }
    // Configured states are for new lists and reorganisations; an index update over a stored
    // record keeps the states it finds.
    if (pass != 0 && (newList || reorganising)) {
      rc = ApplyConfiguredIndexStates(reorganising, database);
      if (rc < 0) return rc;
    }
  }

  if (idxDescList_ != nullptr && checkFlag && checkServices != 0) {
    for (u32 i = 0; i < idxDescList_->GetCount(); ++i) {
      NxDBIdxDescEntry* entry = idxDescList_->Element(i);
      if (entry == nullptr || (entry->state & NxDBIDXDESC_STATE_DISABLED) != 0) continue;
      NxString service;
      // The first turn asks for the default service, because entries that use it carry no service
      // name and are skipped by the later turns.
      if (i == 0) {
        service = NxString(kDefaultService);
      } else if (entry->serviceName.Len() > 0) {
        service = entry->serviceName;
      } else {
        continue;
      }
      NxIndexService* loaded = nullptr;
      // Only the result matters: a service that cannot be had stops the initialisation before any
      // task starts.
      rc = GetIndexService(service, loaded);
      if (rc < 0) return rc;
    }
  }
  int delay = 10;
  (void)nx_storage::ReadDatabaseKey(database, "onlineIndexTaskDelay",
                                    nx_storage::KeyScope::kGlobalOnly, delay);
  return StartOnlineIndexTasks(delay);
}

// Lists each persistent class of the dictionary: first its extent, as an entry without index name,
// then its indexes. In maintenance, entries already present are left untouched, with their states,
// and only missing ones are added.
int NxLocalAdmin::BuildDBIdxDescList(u16 pass, bool maintenance, bool checkServices,
                                     u16& autoValuesNeeded) {
  NxClassDict* dictionary = dictionary_;
  if (dictionary == nullptr) return 0;
  // An int, so that -1 equals no u16 class number and the first class is never taken for a repeat.
  int previous = -1;
  for (short position = 0;; ++position) {
    NxMetaPersClass* cls = nullptr;
    const int rc = dictionary->Get(&cls, NxSTART, position);
    if (rc == ERR_NX_RANGE) break;
    if (rc < 0 || cls == nullptr) {
      // With the service check configured off, a class that cannot be read is left out instead of
      // ending the build.
      if (checkServices && rc < 0) return rc;
      continue;
    }
    const u16 number = cls->GetDescId().classNumber;
    if (static_cast<int>(number) == previous) continue;  // listed again right after itself
    previous = number;
    if ((cls->GetClassAttr() & NxAUTOVALUE_MEMBER) != 0 && pass != 0) autoValuesNeeded = 1;

    if ((cls->GetClassAttr() & NxNOALLSET) == 0) {
      NxDBIdxDescEntry* present = nullptr;
      u32 at = 0;
      // SearchDesc answers 0 for an entry it finds. Outside maintenance the search is skipped, and
      // a repeated entry shows up as ERR_NXC_DUPLICATE from Append, which is accepted.
      if (!maintenance || idxDescList_->SearchDesc(number, NxString(), &at, &present) != 0) {
        NxDBIdxDescEntry extent;
        extent.classNumber = number;
        extent.kind = NxDBIDXDESC_KIND_UNIQUE;
        const int added = idxDescList_->Append(extent, nullptr);
        if (added < 0 && added != ERR_NXC_DUPLICATE) return added;
      }
    }
    for (int i = 0;; ++i) {
      NxIndexDesc* index = nullptr;
      if (cls->GetIdxDesc(index, i, NxSTART) < 0 || index == nullptr) break;
      NxIdxEntry* root = nullptr;
      // An index without a descriptor or without a root entry gets no place in the list.
      if (index->desc == nullptr || index->desc->GetIdxEntry(root) < 0 || root == nullptr) continue;
      const NxString name =
          ListedName(index->indexname.Len() > 0 ? index->indexname : index->desc->indexname);
      NxDBIdxDescEntry* present = nullptr;
      u32 at = 0;
      if (maintenance && idxDescList_->SearchDesc(number, name, &at, &present) == 0) continue;
      NxDBIdxDescEntry entry;
      entry.classNumber = number;
      entry.kind = root->IsUnique() ? NxDBIDXDESC_KIND_UNIQUE : 0;
      entry.indexName = name;
      // Left empty for the default service, as the service check in InitializeDBIdxDescList
      // expects.
      if (Text(index->desc->serviceName) != kDefaultService) {
        entry.serviceName = ListedName(index->desc->serviceName);
      }
      const int added = idxDescList_->Append(entry, nullptr);
      if (added < 0 && added != ERR_NXC_DUPLICATE) return added;
    }
  }
  return 0;
}

// Sets the entries' states from the configuration. An entry's own keys come first, then the
// defaults of the first section that has one, and last the entry's optional key. deferredMode is
// the reorganisation case, with "deferred" keys in place of "paused" ones.
int NxLocalAdmin::ApplyConfiguredIndexStates(bool deferredMode, const std::string& database) {
  const char* stateKey = deferredMode ? "deferred" : "paused";
  const bool saveable = NxDBIdxDescList::CheckSaveable(this) >= 0;
  // Used only when the list is saveable, so in effect it is PAUSED for a new list and DEFERRED for
  // a reorganisation.
  const u32 newState = saveable && !deferredMode ? NxDBIDXDESC_STATE_PAUSED : NxDBIDXDESC_STATE_DEFERRED;
  u16 defaultState = 0;
  u16 defaultDisabled = 0;
  bool defaultsConfigured = false;
  if (saveable) {
    const u16 running = base_->GetRunningMode();
    const char* action = !deferredMode ? "create" : ((running & NxRM_REINDEX) != 0 ? "reindex" : "reorg");
    const char* stateDefault = deferredMode ? "createIndexDeferred" : "createIndexPaused";
    const std::string dictionaryName = nx_storage::NameOf(base_->GetLogicalDictName());
    const std::vector<std::string> sections[] = {
        {"databases", database, "defaults", action},
        {"schemata", dictionaryName, "defaults", action},
        {"defaults", action},
    };
    for (const auto& section : sections) {
      // The first section with either key ends the search, even if the value is 0:
      // createIndexPaused = 0 for the database hides a 1 in the global defaults. The disabled
      // default is read only if the state default is missing, so at most one of the two is
      // non-zero.
      if (ReadFlag(section, stateDefault, defaultState) ||
          ReadFlag(section, "createIndexDisabled", defaultDisabled)) {
        defaultsConfigured = true;
        break;
      }
    }
  }
  const KeyReader keys(database, dictionary_);
  for (u32 i = 0; i < idxDescList_->GetCount(); ++i) {
    NxDBIdxDescEntry* e = idxDescList_->Element(i);
    if (e == nullptr) continue;
    bool changed = false;
    int rc = 0;
    if (e->classNumber >= kFirstApplicationClass) {
      const EntryKeys k = keys.ReadAll(*e, stateKey);
      // Taken before the branches below change the kind, since byDefault needs to know how the
      // entry came in.
      const bool wasDisabled = (e->kind & NxDBIDXDESC_KIND_DISABLED) != 0;
      const auto reenable = [&] {
        e->kind &= ~NxDBIDXDESC_KIND_DISABLED;
        // An optional entry loses its disabled mark but keeps its state.
        if ((e->kind & NxDBIDXDESC_KIND_OPTIONAL) == 0) {
          rc = e->ChangeState(this, NxDBIDXDESC_STATE_ACTIVE);
          changed = true;
        }
      };
      if (saveable && k.disabledFound && k.disabled != 0) {
        e->kind |= NxDBIDXDESC_KIND_DISABLED;
        rc = e->ChangeState(this, NxDBIDXDESC_STATE_DISABLED);
        changed = true;
      } else {
        if (wasDisabled && !k.disabledFound) {
          // Disabled by its kind and with no key to say otherwise: the entry stays disabled,
          // whatever the defaults are.
          rc = e->ChangeState(this, NxDBIDXDESC_STATE_DISABLED);
          changed = true;
        } else if (!k.stateFound && defaultDisabled != 0) {
          if (!k.disabledFound) {
            // The default sets the state alone; the kind's disabled bit is set only by the entry's
            // own key.
            rc = e->ChangeState(this, NxDBIDXDESC_STATE_DISABLED);
            changed = true;
          } else {
            // The entry's own disabled = 0 outweighs the default that disables.
            reenable();
          }
        } else if (k.disabledFound) {
          reenable();
        }
        if (saveable && rc >= 0) {
          if (k.optionalFound) {
            if (k.optional != 0) {
              e->kind |= NxDBIDXDESC_KIND_OPTIONAL;
            } else {
              e->kind &= ~NxDBIDXDESC_KIND_OPTIONAL;
            }
          }
          // An own state key of 0 rules out all three cases: paused = 0 on an index keeps it out
          // of PAUSED although createIndexPaused is 1. The optional key counts only when no
          // section supplied a default.
          const bool byKey = k.state != 0;
          const bool byDefault = !k.stateFound && defaultState != 0 && !wasDisabled && !k.disabledFound;
          const bool byOptional = !defaultsConfigured && k.optional != 0 && !k.stateFound &&
                                  (e->kind & NxDBIDXDESC_KIND_DISABLED) == 0;
          if (byKey || byDefault || byOptional) {
            // The entry goes through DESTRUCT first and takes the new state only if that step did
            // not fail.
            rc = e->ChangeState(this, NxDBIDXDESC_STATE_DESTRUCT);
            if (rc >= 0) rc = e->ChangeState(this, newState);
            changed = true;
          }
        }
      }
    }
    if (rc < 0) return rc;
    // A reorganisation returns entries left in another state, such as PAUSED or DEFERRED, to
    // ACTIVE unless the configuration has just set them. This includes the system classes, which
    // the block above passes over.
    if (deferredMode && !changed && e->state != NxDBIDXDESC_STATE_DISABLED &&
        e->state != NxDBIDXDESC_STATE_ACTIVE && e->state != NxDBIDXDESC_STATE_DESTRUCT) {
      rc = e->ChangeState(this, NxDBIDXDESC_STATE_ACTIVE);
      if (rc < 0) return rc;
    }
  }
  return 0;
}

// Selects the transaction's access pattern by name. Without a pattern directory any name yields
// pattern 0 and success; without a transaction resource only the result of the lookup is returned.
int NxLocalAdmin::ActivateAccessPattern(NxTransactionResource* resource, const NxString& name) {
  NxClassDict* dict = base_ != nullptr ? base_->GetDictionary() : nullptr;
  _NxAccessPatternDir* dir = dict != nullptr ? dict->GetAccessPatternDir() : nullptr;
  if (dir == nullptr) {
    if (resource != nullptr) resource->SetActiveAccessPatternId(0);
    return 0;
  }
  // An unknown name selects no pattern and says so.
  u16 id = 0;
  const int rc = name.IsEmpty() != 0 ? 0 : dir->AccessPatternId(id, name);
  if (rc < 0) id = 0;
  // Set after a failed lookup too, so that a pattern selected earlier does not stay active.
  if (resource != nullptr) resource->SetActiveAccessPatternId(id);
  return rc;
}
