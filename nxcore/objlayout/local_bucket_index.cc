// The local bucket's index set-up and index keys: the index entries built
// from the database's descriptor list or the class description, opening
// and closing index trees in their services, and inserting and deleting
// keys on behalf of the index maintenance.
#include <atomic>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "inc/internal/nxindexservice.h"
#include "inc/internal/nxsecevent.h"
#include "inc/nxbase.h"
#include "inc/nxerror.h"
#include "inc/nxidxdesc.h"
#include "inc/nxindexmp.h"
#include "inc/nxindexstream.h"
#include "inc/nxmetatype.h"
#include "inc/nxmetatypehandle.h"
#include "inc/nxposition.h"
#include "inc/nxsecref.h"
#include "inc/nxtransres.h"
#include "inc/nxtypmgr.h"
#include "inc/tools/nxsyslog.h"
#include "inc/nxthreadmgr.h"
#include "nxcore/inc/nxcheckers.h"
#include "nxcore/inc/nxlocaladmin.h"
#include "nxcore/inc/nxlocalbucket.h"
#include "nxcore/objlayout/local_bucket_internal.h"

using nxbucket::Text;

namespace {

// An entry without a descriptor counts as enabled.
bool IsDisabled(const NxBkIdxSpecEntry* entry) {
  return entry->descriptor != nullptr && entry->descriptor->state == NxDBIDXDESC_STATE_DISABLED;
}

// The class number of the class that defines a member path.
u16 DefiningClassNumber(const NxIndexMP* path) {
  // classHandle wins over owningClassHandle. With neither, the answer is 0xFFFF, which a bucket
  // with another class number takes as no match.
  const NxMetaTypeHandle* handle =
      path->classHandle != nullptr ? path->classHandle : path->owningClassHandle;
  return handle != nullptr ? handle->GetDescId().classNumber : 0xFFFF;
}

// The name and service of a class's index description, and whether it is
// unique.
struct IndexDescription {
  NxString name;
  NxString service;
  bool unique = false;
};

// False tells InitBkIdxSpecs that the positions are used up. An index whose root entry cannot be
// read stays non-unique.
bool ReadIndexDescription(NxMetaPersClass* cls, int position, IndexDescription& out) {
  NxIndexDesc* index = nullptr;
  if (cls->GetIdxDesc(index, position, NxSTART) != 0 || index == nullptr) return false;
  out.name = index->indexname;
  if (index->desc != nullptr) {
    if (Text(out.name).empty()) out.name = index->desc->indexname;
    out.service = index->desc->serviceName;
    NxIdxEntry* root = nullptr;
    if (index->desc->GetIdxEntry(root) == 0 && root != nullptr) out.unique = root->IsUnique();
  }
  return true;
}

}  // namespace

// ---- Entries -------------------------------------------------------------------

NxBkIdxSpecEntry* NxLocalBucket::FindEntry(short indexId) {
  // The extent has two ids, -2 and 0, and its entry is filed under 0. The section is not taken
  // here; callers must hold it.
  return idxSpecs_.SearchSpec(static_cast<i16>(indexId == -2 ? 0 : indexId), nullptr);
}

u32 NxLocalBucket::GetIndexEntryCount() {
  CSChecker section("NxLocalBucket::GetIdxSpecs", NxCS_LBUCKET_INDEX, database_);
  return idxSpecs_.GetCount();
}

const NxBkIdxSpecEntry* NxLocalBucket::GetIndexEntry(u32 position) {
  CSChecker section("NxLocalBucket::GetIdxSpecs", NxCS_LBUCKET_INDEX, database_);
  return idxSpecs_.Element(position);
}

int NxLocalBucket::CheckIndexNames(const std::vector<NxString>& names) const {
  // The index file keeps a name to its first characters only, so two spec
  // names that agree there would open one tree for both indexes.
  std::vector<NxString> specs;
  for (const NxString& name : names) {
    NxString spec;
    (void)NxLocalAdmin::GenIndexSpecName(ClassNumber(), name.StrGet(), 0, spec);
    specs.push_back(spec);
  }
  for (size_t i = 0; i < specs.size(); ++i) {
    for (size_t j = i + 1; j < specs.size(); ++j) {
      const std::string a = Text(specs[i]);
      const std::string b = Text(specs[j]);
      // Spec names of one class share their first six characters, the number and the underscore,
      // so that much of the limit is used up before the index names can differ.
      if (a.compare(0, NxINDEX_FILE_NAME_LIMIT, b, 0, NxINDEX_FILE_NAME_LIMIT) != 0) continue;
      NxSystemLog()->LogPermanent(NX_SYSLOG_ERROR,
                                  "The indexes %s and %s of classid %d have one name in the "
                                  "index file",
                                  a.c_str(), b.c_str(), static_cast<int>(ClassNumber()));
      return ERR_NX_INDEX_EXISTS;
    }
  }
  return 0;
}

// Fills the entries once, either from the descriptor list or from the class description. A bucket
// without a linked class has nothing to fill and returns 0.
int NxLocalBucket::InitBkIdxSpecs(u16 lock) {
  NxMetaPersClass* cls = LinkedClass();
  if (classHandle_ == nullptr || cls == nullptr) return 0;
  NxLocalAdmin* admin = LocalAdmin();
  NxDBIdxDescList* list = admin != nullptr ? admin->GetDBIdxDescList() : nullptr;
  CSCheckerCond section("NxLocalBucket::InitBkIdxSpecs", NxCS_LBUCKET_INDEX,
                        database_ != nullptr ? database_->GetThreadMgr() : nullptr,
                        static_cast<u16>(list != nullptr || lock != 0));
  // Of two callers that arrive together under the section, the second finds the entries and leaves
  // them alone.
  if (idxSpecs_.GetCount() != 0) return 0;
  IndexSpecsChanged();
  const u16 number = ClassNumber();
  const bool hasExtent = (cls->GetClassAttr() & NxNOALLSET) == 0;

  u32 position = 0;
  NxDBIdxDescEntry* extent = nullptr;
  // The extent's descriptor has the empty name. ERR_NXC_BAD_INDEX is let through as not being in
  // the list; other errors end the set-up.
  int rc = list != nullptr ? list->SearchDesc(number, EMPTYSTR, &position, &extent) : 0;
  if (list != nullptr && rc < 0 && rc != ERR_NXC_BAD_INDEX) return rc;

  if (list != nullptr && (extent != nullptr || !hasExtent)) {
    // The list knows the class: its descriptors, extent first.
    std::vector<NxDBIdxDescEntry*> taken;
    std::vector<NxString> names;
    if (extent != nullptr) {
      taken.push_back(extent);
      ++position;
    }
    // The loop relies on the list keeping a class's descriptors side by side: with the extent at
    // 12 it takes 13, 14 and so on up to the first descriptor of another class.
    for (u32 i = position; i < list->GetCount(); ++i) {
      NxDBIdxDescEntry* d = list->Element(i);
      if (d->classNumber != number) break;
      taken.push_back(d);
      names.push_back(d->indexName);
    }
    // Names are checked before the first entry is appended. A clash thus leaves idxSpecs_ empty,
    // and a later call starts over and does not take a half-filled table for a finished one.
    rc = CheckIndexNames(names);
    if (rc < 0) return rc;
    for (NxDBIdxDescEntry* d : taken) {
      rc = idxSpecs_.Append(NxBkIdxSpecEntry(d));
      if (rc < 0) return rc;
    }
    return 0;
  }

  // Entries from the class description.
  std::vector<IndexDescription> indexes;
  std::vector<NxString> names;
  for (int k = 0;; ++k) {
    IndexDescription d;
    if (!ReadIndexDescription(cls, k, d)) break;
    names.push_back(d.name);
    indexes.push_back(d);
  }
  rc = CheckIndexNames(names);
  if (rc < 0) return rc;

  // The descriptor comes from one of three places: one already in the list is shared, a new one is
  // handed to the list and shared, or, without a list, the entry owns its own copy.
  auto add = [&](const NxString& name, const NxString& service, u32 kind) -> int {
    NxDBIdxDescEntry* known = nullptr;
    u32 at = 0;
    if (list != nullptr && list->SearchDesc(number, name, &at, &known) == 0 && known != nullptr) {
      return idxSpecs_.Append(NxBkIdxSpecEntry(known));
    }
    auto fresh = std::make_unique<NxDBIdxDescEntry>();
    fresh->classNumber = number;
    fresh->kind = kind;
    fresh->state = NxDBIDXDESC_STATE_ACTIVE;
    fresh->indexName = name;
    // The default service is left blank in the descriptor; OpenIndexTree reads an empty name as
    // DEFIDXSRV again.
    if (Text(service) != Text(DEFIDXSRV)) fresh->serviceName = service;
    if (list != nullptr) {
      NxDBIdxDescEntry* shared = fresh.release();
      const int added = list->AppendPtr(shared);
      if (added < 0) {
        delete shared;
        return added;
      }
      return idxSpecs_.Append(NxBkIdxSpecEntry(shared));
    }
    NxBkIdxSpecEntry own(NxBKIDXSPEC_OWNS_DESC);
    *own.descriptor = *fresh;
    return idxSpecs_.Append(own);
  };
  if (hasExtent) {
    // The extent goes in first, which puts it at position 0, the same as its index id.
    rc = add(EMPTYSTR, EMPTYSTR, NxDBIDXDESC_KIND_UNIQUE);
    if (rc < 0) return rc;
  }
  for (const IndexDescription& d : indexes) {
    rc = add(d.name, d.service, d.unique ? NxDBIDXDESC_KIND_UNIQUE : 0);
    if (rc < 0) return rc;
  }
  return 0;
}

int NxLocalBucket::DeinitBkIdxSpecs(u16 lock) {
  CSCheckerCond section("NxLocalBucket::DeinitBkIdxSpecs", NxCS_LBUCKET_INDEX,
                        database_ != nullptr ? database_->GetThreadMgr() : nullptr, lock);
  // The generation moves before the entries go, so slots and cursors filled earlier no longer
  // match and their specs are looked up again.
  IndexSpecsChanged();
  if (idxSpecs_.GetCount() != 0) idxSpecs_.Clear();
  return 0;
}

// Every reader takes section 7: OpenIndexTree moves entries and attaches
// specs under it, so an entry read outside it could be the wrong one.
NxIndexSpec* NxLocalBucket::GetIndexSpec(short indexId, const NxBkIdxSpecEntry*& entry,
                                         u16 open) {
  if (indexId == -2) indexId = 0;
  // The slot answers without the section. Null from it proves nothing; it just sends the look-up
  // on to the entries under the section.
  if (NxIndexSpec* held = SlotSpec(indexId, entry); held != nullptr) return held;
  CSChecker section("NxLocalBucket::GetIdxSpecs", NxCS_LBUCKET_INDEX, database_);
  NxBkIdxSpecEntry* e = FindEntry(indexId);
  // `entry` is set even when no spec can be given, so callers can tell an unknown index from one
  // that is disabled or not open.
  entry = e;
  if (e != nullptr && e->indexSpec != nullptr) {
    // The section keeps two fillers apart, and the generation is read under it, so it belongs to
    // the entry just found.
    FillSlot(indexId, e, specGeneration_.load(std::memory_order_relaxed));
    return e->indexSpec;
  }
  if (e != nullptr && IsDisabled(e)) return nullptr;
  if (open == 0) return nullptr;

  int rc = 0;
  if (indexId > 0) {
    NxIndexMP* path = nullptr;
    if (GetIndexMP(path, indexId, 1) != 0 || path == nullptr) return nullptr;
    // An entry gets its index id when its tree is opened, so before that the id may find nothing
    // and the path's index name has to.
    if (e == nullptr) e = idxSpecs_.SearchSpec(path->GetIndexName(), nullptr);
    if (e == nullptr) return nullptr;
    entry = e;
    if (e->indexSpec != nullptr) return e->indexSpec;
    if (IsDisabled(e)) return nullptr;
    rc = path->OpenIndex(database_, this);
  } else {
    rc = OpenSurrogateIndex(0);
    if (rc == ERR_NX_NO_INDEX) rc = OpenSurrogateIndex(1);
  }
  if (rc < 0) return nullptr;
  // Opening may exchange entries, so the earlier pointer can now name another index. The entry is
  // therefore searched again.
  e = FindEntry(indexId);
  entry = e;
  return e != nullptr ? e->indexSpec : nullptr;
}

namespace {
// The source of every bucket's spec generations.
std::atomic<u64> specGenerations{0};
}  // namespace

void NxLocalBucket::IndexSpecsChanged() {
  // One counter serves the buckets in common, so a number given to one is not given to another.
  // fetch_add returns the old value, hence the + 1: the first number handed out is 1, not 0.
  specGeneration_.store(specGenerations.fetch_add(1, std::memory_order_relaxed) + 1, std::memory_order_release);
}

NxIndexSpec* NxLocalBucket::SlotSpec(short indexId, const NxBkIdxSpecEntry*& entry) const {
  // Slot 0 is the extent's and slot 1 is shared by the other indexes, so using two of those by
  // turns makes one fill displace the other.
  const SpecSlot& slot = specSlots_[indexId == 0 ? 0 : 1];
  // Acquire loads of the fields keep the second read of the count after
  // them (no fences: the thread sanitizer does not model those).
  const u32 before = slot.sequence.load(std::memory_order_acquire);
  // An odd count means a fill is under way, and the fields could be a mixture of old and new.
  if ((before & 1) != 0) return nullptr;
  const u64 generation = slot.generation.load(std::memory_order_acquire);
  const i16 id = slot.indexId.load(std::memory_order_acquire);
  NxBkIdxSpecEntry* found = slot.entry.load(std::memory_order_acquire);
  NxIndexSpec* spec = slot.spec.load(std::memory_order_acquire);
  if (slot.sequence.load(std::memory_order_relaxed) != before) return nullptr;
  // A change of the entries or their specs moves the generation before it
  // touches them: a slot filled under an older one may name a moved entry.
  if (spec == nullptr || id != indexId ||
      generation != specGeneration_.load(std::memory_order_acquire)) {
    return nullptr;
  }
  entry = found;
  return spec;
}

// The caller must hold the section, as two fillers at once would break the count. A fill takes it
// from 4 to 5 while the fields change and to 6 when they are whole; SlotSpec drops what it read if
// the count moved meanwhile.
void NxLocalBucket::FillSlot(short indexId, NxBkIdxSpecEntry* entry, u64 generation) {
  SpecSlot& slot = specSlots_[indexId == 0 ? 0 : 1];
  // Release stores of the fields keep the odd count before them: a reader
  // that sees one of them sees the count moved.
  const u32 sequence = slot.sequence.load(std::memory_order_relaxed);
  slot.sequence.store(sequence + 1, std::memory_order_relaxed);
  slot.generation.store(generation, std::memory_order_release);
  slot.indexId.store(static_cast<i16>(indexId), std::memory_order_release);
  slot.entry.store(entry, std::memory_order_release);
  slot.spec.store(entry->indexSpec, std::memory_order_release);
  slot.sequence.store(sequence + 2, std::memory_order_release);
}

NxIndexSpec* NxLocalBucket::CursorIndexSpec(NxLocalBucketCru* cursor) {
  // Read before the look-up: a change in between leaves an older
  // generation with the spec, which the next step looks up again.
  const u64 generation = specGeneration_.load(std::memory_order_acquire);
  // A held spec counts while bucket, generation and index id still agree. A look-up that failed is
  // held as null and so is tried again on the next step. The fields are written without a lock, so
  // one cursor must not be stepped by two threads at once.
  if (cursor->heldSpec != nullptr && cursor->heldSpecBucket == this &&
      cursor->heldSpecGeneration == generation && cursor->heldSpecIndexId == cursor->logicalIndexId) {
    return cursor->heldSpec;
  }
  const NxBkIdxSpecEntry* entry = nullptr;
  NxIndexSpec* spec = GetIndexSpec(cursor->logicalIndexId, entry, 1);
  cursor->heldSpec = spec;
  cursor->heldSpecBucket = this;
  cursor->heldSpecGeneration = generation;
  cursor->heldSpecIndexId = cursor->logicalIndexId;
  return spec;
}

const NxBkIdxSpecEntry* NxLocalBucket::GetBkIdxSpec(short indexId) {
  CSChecker section("NxLocalBucket::GetIdxSpecs", NxCS_LBUCKET_INDEX, database_);
  return FindEntry(indexId);
}

NxIndexSpec* NxLocalBucket::GetIndexSpecByName(const NxString& indexName,
                                               NxBkIdxSpecEntry*& entry, u16 open,
                                               u16 createExtent) {
  CSChecker section("NxLocalBucket::GetIdxSpecs", NxCS_LBUCKET_INDEX, database_);
  entry = idxSpecs_.SearchSpec(indexName, nullptr);
  if (entry == nullptr) return nullptr;
  if (entry->indexSpec != nullptr || open == 0) return entry->indexSpec;
  if (Text(indexName).empty()) {
    // Unlike GetIndexSpec, a missing extent is created just when the caller asks for it.
    int rc = OpenSurrogateIndex(0);
    if (rc == ERR_NX_NO_INDEX && createExtent != 0) rc = OpenSurrogateIndex(1);
    (void)rc;  // the caller sees the missing spec
  } else if (!IsDisabled(entry)) {
    NxIndexMP* path = nullptr;
    if (GetIndexMPByName(path, indexName, 1) == 0 && path != nullptr) {
      (void)path->OpenIndex(database_, this);  // the caller sees the missing spec
    }
  }
  entry = idxSpecs_.SearchSpec(indexName, nullptr);
  return entry != nullptr ? entry->indexSpec : nullptr;
}

namespace {

// The class whose paths the bucket searches: the newest version when asked
// or when a newer one exists.
NxMetaPersClass* PathClass(NxMetaPersClass* cls, u16 newest) {
  if (cls == nullptr) return nullptr;
  NxMetaTypeHandle* handle = cls->GetHandle();
  if (newest == 0 && (handle == nullptr || handle->GetNewerVersion() == nullptr)) return cls;
  unsigned short converts = 0;
  NxMetaPersClass* found = cls->GetNewestVersion(converts);
  return found != nullptr ? found : cls;
}

}  // namespace

int NxLocalBucket::GetIndexMP(NxIndexMP*& out, short indexId, u16 newest) {
  out = nullptr;
  if (indexId == 0 || indexId == -2) return ERR_NX_NO_INDEX;
  NxMetaPersClass* cls = PathClass(LinkedClass(), newest);
  if (cls == nullptr) return ERR_NX_NO_INDEX;
  // k counts down and k - 1 is the position, so three parameters are read as 2, 1, 0 and the
  // unsigned counter does not wrap.
  for (u32 k = GetNumIdxParms(cls); k > 0; --k) {
    NxIndexMP* path = nullptr;
    if (GetIdxParm(cls, path, static_cast<int>(k - 1), NxSTART) != 0 || path == nullptr) continue;
    // The id alone is not enough: the class's list can also hold paths that another class defines,
    // and their ids belong to that class's bucket.
    if (path->logicalIndexId == indexId && DefiningClassNumber(path) == ClassNumber()) {
      out = path;
      return 0;
    }
  }
  return ERR_NX_NO_INDEX;
}

int NxLocalBucket::GetIndexMPByName(NxIndexMP*& out, const NxString& indexName, u16 newest) {
  out = nullptr;
  NxMetaPersClass* cls = PathClass(LinkedClass(), newest);
  if (cls == nullptr) return ERR_NX_NO_INDEX;
  const std::string wanted = Text(indexName);
  for (u32 k = GetNumIdxParms(cls); k > 0; --k) {
    NxIndexMP* path = nullptr;
    if (GetIdxParm(cls, path, static_cast<int>(k - 1), NxSTART) != 0 || path == nullptr) continue;
    if (Text(path->GetIndexName()) == wanted && DefiningClassNumber(path) == ClassNumber()) {
      out = path;
      return 0;
    }
  }
  return ERR_NX_NO_INDEX;
}

int NxLocalBucket::GetLogicalIndexId(const NxString& specName, const NxString& serviceName,
                                     short& id) {
  id = -1;
  // Spec names are "%05d_" and the index name; anything shorter or of
  // another form names no index of this class.
  const std::string spec = Text(specName);
  // "00042_Name" passes and gives the name "Name"; the six characters before it are checked for
  // their form.
  if (spec.size() < 6 || spec[5] != '_') return ERR_NX_NO_INDEX;
  for (int i = 0; i < 5; ++i) {
    if (std::isdigit(static_cast<unsigned char>(spec[static_cast<size_t>(i)])) == 0) {
      return ERR_NX_NO_INDEX;
    }
  }
  const std::string name = spec.substr(6);
  const std::string service = Text(serviceName);
  NxMetaPersClass* cls = LinkedClass();
  const u32 count = GetNumIdxParms(cls);
  for (u32 k = 0; k < count; ++k) {
    NxIndexMP* path = nullptr;
    if (GetIdxParm(cls, path, static_cast<int>(k), NxSTART) != 0 || path == nullptr) continue;
    if (Text(path->GetIndexName()) == name && DefiningClassNumber(path) == ClassNumber() &&
        Text(path->GetServiceName()) == service) {
      id = path->logicalIndexId;
      break;
    }
  }
  // id starts as -1, which as u16 is 65535 and so means not found. A found id of 3 stays 3 and
  // gives 0.
  return static_cast<u16>(id) < 65535 ? 0 : ERR_NX_NO_INDEX;
}

// ---- Index trees -----------------------------------------------------------------

int NxLocalBucket::OpenIndexTree(const NxString& indexName, const NxString& serviceName,
                                 NxIndexMP* param, short& indexId, u16 create) {
  // Attaches a tree to the entry of an index: take the service's session, find the entry, open or
  // create the tree, then record the spec and move the entry to its id's position. The section is
  // held from before the session to the end.
  NxLocalAdmin* admin = LocalAdmin();
  auto mapped = [this](int code) {
    return database_ != nullptr ? database_->MapInitialErrorCodes(code) : code;
  };
  if (admin == nullptr) return mapped(ERR_NX_NOT_OPENED);
  CSChecker section("NxLocalBucket::OpenIndexTree", NxCS_LBUCKET_INDEX, database_);
  const NxString& service = Text(serviceName).empty() ? DEFIDXSRV : serviceName;
  NxIndexService* svc = nullptr;
  bool opened = false;
  int rc = nxbucket::TakeSession(admin, service, 0, svc, opened);
  if (rc < 0) return mapped(rc);

  u32 position = 0;
  // An entry opened earlier is found by its id, a new one by its name. `position` is kept for the
  // exchange at the end.
  NxBkIdxSpecEntry* entry = idxSpecs_.SearchSpec(static_cast<i16>(indexId), &position);
  if (entry == nullptr) entry = idxSpecs_.SearchSpec(indexName, &position);
  if (entry == nullptr) return mapped(ERR_NX_NO_INDEX);

  NxIndexSpec* spec = nullptr;
  // A disabled index opens no tree, yet its entry still gets its id and place and the result is 0.
  // Callers must look at the spec itself.
  if (!IsDisabled(entry)) {
    NxString specName;
    (void)NxLocalAdmin::GenIndexSpecName(ClassNumber(), indexName.StrGet(), 0, specName);
    NxIndexOpenContext context;
    context.keyDescription = param;
    context.expectedSize = nxbucket::kObjectIndexNodes;
    if (create != 0) {
      context.dataLength = static_cast<u16>(nxbucket::StoredSize(NxREF_T));
      rc = svc->CreateIndex(specName, &context, spec);
      // While the descriptor's state is not 0, a create that fails with no index or no access is
      // reported as an incomplete index.
      if ((rc == ERR_NX_NO_INDEX || rc == ERR_NX_NO_ACCESS) && entry->descriptor != nullptr &&
          entry->descriptor->state != 0) {
        rc = ERR_NX_INDEX_INCOMPLETE;
      }
    } else {
      rc = svc->OpenIndex(specName, &context, spec);
    }
    if (rc < 0) {
      if (spec != nullptr) (void)svc->CloseIndex(spec);  // the open's error is reported
      return mapped(rc);
    }
  }
  if (entry->indexSpec != nullptr) {
    // Opened by a caller that held the section before us: keep that spec.
    NxSystemLog()->LogPermanent(NX_SYSLOG_ERROR, "assertion failed: %s",
                                "0 && \"pDbIdxSpec allready has an index spec!\"");
    if (spec != nullptr) (void)svc->CloseIndex(spec);
    return mapped(0);
  }
  // No slot can name this entry with a spec, as it had none until now. The exchange below moves
  // entries that slots may name, so the generation moves before it.
  entry->logicalIndexId = static_cast<i16>(indexId);
  entry->SetIndexSpec(spec);
  IndexSpecsChanged();
  // An entry found at position 5 with id 3 trades places with the one at 3. An id at or beyond the
  // count has no place, and the entry stays where it is.
  if (indexId >= 0 && static_cast<u32>(indexId) != position &&
      static_cast<u32>(indexId) < idxSpecs_.GetCount()) {
    (void)idxSpecs_.Exchange(position, static_cast<u32>(indexId));
  }
  return mapped(0);
}

int NxLocalBucket::CloseIndexTree() {
  CSChecker section("NxLocalBucket::CloseIndexTree", NxCS_LBUCKET_INDEX, database_);
  for (u32 i = 0; i < idxSpecs_.GetCount(); ++i) {
    NxBkIdxSpecEntry* e = idxSpecs_.Element(i);
    NxIndexSpec* spec = e->indexSpec;
    if (spec == nullptr || spec->IsValid() == 0 || spec->service == nullptr) continue;
    // Cursors look their spec up again before it goes back to its service.
    e->logicalIndexId = -1;
    // The id was cleared as well, so the next opening finds the entry by its name.
    e->indexSpec = nullptr;
    IndexSpecsChanged();
    const int rc = spec->service->CloseIndex(spec);
    // A failed close ends the loop with later trees still open. The failing entry is already
    // detached, so another call goes on with the rest.
    if (rc != 0) return rc;
  }
  return 0;
}

int NxLocalBucket::RegisterIndexService(NxTransactionResource* resource) {
  resource = Resource(resource);
  if (resource == nullptr) return 0;
  CSChecker section("NxLocalBucket::RegisterIndexService", NxCS_LBUCKET_INDEX, database_);
  for (u32 i = 0; i < idxSpecs_.GetCount(); ++i) {
    NxIndexSpec* spec = idxSpecs_.Element(i)->indexSpec;
    // Just the indexes that are already open are registered; none is opened for this. A service
    // shared by several indexes is passed once for each of them.
    if (spec == nullptr || spec->IsValid() == 0 || spec->service == nullptr) continue;
    const int rc = resource->RegisterIndexService(spec->service);
    if (rc < 0) return rc;
  }
  return 0;
}

// ---- Index keys ----------------------------------------------------------------------

int NxLocalBucket::ChangeIndex(NxTransactionResource* resource, short indexId,
                               NxIndexDataStream* key, NxSecRef& ref, bool insert, bool rawKey) {
  // The public insert and delete overloads end here. `rawKey` marks those that take a length and a
  // pointer, and it changes what happens when a deletion fails.
  resource = Resource(resource);
  const NxBkIdxSpecEntry* entry = nullptr;
  NxIndexSpec* spec = GetIndexSpec(indexId, entry, 1);
  if (entry == nullptr) return ERR_NX_NO_INDEX;
  int error = 0;
  // A refusal returns the code MayModify left. If that is 0, the index is skipped and the caller
  // sees success.
  if (!entry->MayModify(resource, ref.ref, error, !insert)) return error;
  // So far the entry was checked but not the spec, which may be null. ReadySpec must accept it
  // before the service is reached through it.
  int rc = ReadySpec(spec);
  if (rc != 0) return rc;
  NxSimpleIndexDataStream data(0, ref.stored, ref.storedLength);
  // A datum that names an object without a record: the service is told
  // the object's id rather than reading it back from the datum.
  const bool newObject = ref.ref.oid.B <= 1 && ref.storedLength == NxSecRef::kStoredSize;
  if (!insert) {
    rc = spec->service->DeleteData(spec, key, &data);
  } else if (newObject) {
    rc = spec->service->InsertNewObjectData(spec, key, &data, ref.ref.oid);
  } else {
    rc = spec->service->InsertData(spec, key, &data);
  }
  if (rc < 0) {
    NxString place;
    NxMetaPersClass* cls = LinkedClass();
    if (cls != nullptr) place = cls->GetTypeName();
    place << "::";
    if (entry->descriptor != nullptr) place << entry->descriptor->indexName;
    const char* operation = insert ? "InsertIndex" : "DeleteIndex";
    nxbucket::AddErrorDetail(rc, ref.ref, place, operation);
    const u16 mode = database_ != nullptr ? database_->GetRunningMode() : 0;
    // Raw deletions alone are forgiven in an update run; the error detail has been added by then
    // all the same.
    if (rawKey && !insert && (mode & NxRM_UPD_INDEX_ERR) != 0) {
      rc = 0;  // an index update run repairs what is missing
    } else if (rawKey && !insert) {
      NxLocalAdmin* admin = LocalAdmin();
      NxString printed;
      (void)ref.ref.PrintToNxString(printed);
      NxString text;
      (void)NxPrintLoggable(text, 1024, "%s %s index %s", operation, Text(printed).c_str(),
                            Text(place).c_str());
      NxTextMessageEvent event(text, rc);
      // The listeners only hear of it; the code goes back to the caller.
      if (admin != nullptr) (void)admin->Dispatch(&event);
    }
  }
  if (rc != 0 && database_ != nullptr) rc = database_->MapOperationalErrorCodes(rc);
  return rc;
}

int NxLocalBucket::InsertIndex(NxTransactionResource* resource, short indexId,
                               NxIndexDataStream& key, NxSecRef& ref) {
  return ChangeIndex(resource, indexId, &key, ref, true, false);
}

int NxLocalBucket::DeleteIndex(NxTransactionResource* resource, short indexId,
                               NxIndexDataStream* key, NxSecRef& ref) {
  return ChangeIndex(resource, indexId, key, ref, false, false);
}

int NxLocalBucket::InsertIndex(NxTransactionResource* resource, short indexId, u32 keyLength,
                               void* key, NxSecRef& ref) {
  NxSimpleIndexDataStream keys(0, key, keyLength);
  return ChangeIndex(resource, indexId, &keys, ref, true, true);
}

int NxLocalBucket::DeleteIndex(NxTransactionResource* resource, short indexId, u32 keyLength,
                               void* key, NxSecRef& ref) {
  NxSimpleIndexDataStream keys(0, key, keyLength);
  // The raw mark brings in the failure handling for such deletions: with NxRM_UPD_INDEX_ERR set
  // the error becomes 0, otherwise the listeners are told and the code is returned.
  return ChangeIndex(resource, indexId, &keys, ref, false, true);
}
