// The repair transaction resource: the damaged records of a repair
// session, the replacements and deletions a repair tool asks for, and the
// commit that writes them in one storage transaction.
#include "nxcore/inc/nxrepairresource.h"

#include <cstdint>
#include <memory>
#include <new>
#include <vector>

#include "inc/internal/nxdbevent.h"
#include "inc/internal/nxsecevent.h"
#include "inc/internal/nxtxnmgr.h"
#include "inc/nxbase.h"
#include "inc/nxbucket.h"
#include "inc/nxdatime.h"
#include "inc/nxerror.h"
#include "inc/nxindexstream.h"
#include "inc/nxmetatype.h"
#include "inc/nxmetatypehandle.h"
#include "inc/nxrecordheader.h"
#include "inc/tools/memfile.h"
#include "nxcore/inc/nxcheckers.h"
#include "nxcore/inc/nxlocaladmin.h"
#include "nxcore/inc/nxmgr.h"
#include "nxcore/inc/nxrepswitch.h"
#include "nxcore/trans/writer_upgrade.h"

namespace {

// The identifier is the key itself.
const char* KeyOf(u32 identifier) {
  // The number is carried in the pointer's bits and not dereferenced here: identifier 7 becomes
  // the pointer value 7. No key memory has to be allocated or freed.
  return reinterpret_cast<const char*>(static_cast<uintptr_t>(identifier));
}

u32 IdentifierOf(const NxHashTable& table, const NxHashEntry& entry) {
  // Narrowing loses nothing, because the keys of both maps were made from u32 values by KeyOf.
  return static_cast<u32>(reinterpret_cast<uintptr_t>(table.GetKey(entry)));
}

bool IsClient(const NxBase* base) { return base != nullptr && base->GetCommMode() == NxCM_CLIENT; }

// Ids compare by their running number: H, then L.
bool IdBelow(const NxObjId& id, const NxObjId& limit) {
  // H decides and L only breaks a tie: H 1, L 900 is below H 2, L 3. Equal ids are not below each
  // other.
  if (id.H != limit.H) return id.H < limit.H;
  return id.L < limit.L;
}

// Actions of a repaired-record event.
constexpr u16 kRecordDeleted = 1;
constexpr u16 kRecordRewritten = 2;

}  // namespace

// ---- The damaged records --------------------------------------------------

int NxCRHashEntry::HandleAsObject() const {
  // Both the kind and a valid reference are needed. An object record logged without its reference
  // answers 0 here, although the rewrite phase still treats it as an object by its kind.
  return (kind == NxCR_KIND_OBJECT || kind == NxCR_KIND_OBJECT_OTHER) && ref.IsValid() ? 1 : 0;
}

NxCorruptedIdMap::NxCorruptedIdMap() : NxHashTable(NxHASH_POINTER, OneNxPtrFind) {}

// The base frees the entries without their values: they go here.
NxCorruptedIdMap::~NxCorruptedIdMap() { (void)EmptyTable(nullptr); }

// The map takes the entry over in every case. If the table refuses it, it is freed here, so the
// caller must not use the pointer after a negative result.
int NxCorruptedIdMap::Store(u32 identifier, NxCRHashEntry* entry) {
  const int rc = ChangeValue(KeyOf(identifier), entry, 1, 0, nullptr);
  if (rc < 0) delete entry;
  return rc;
}

NxCRHashEntry* NxCorruptedIdMap::Find(u32 identifier) const {
  return static_cast<NxCRHashEntry*>(GetValueFast(KeyOf(identifier)));
}

// The value has to go before the base call, which releases the entry that holds the only pointer
// to it.
void NxCorruptedIdMap::DestroyHashEntry(NxHashEntry* entry) {
  if (entry == nullptr) return;
  delete static_cast<NxCRHashEntry*>(entry->value);
  NxHashTable::DestroyHashEntry(entry);
}

NxStoredDeletedIdMap::NxStoredDeletedIdMap() : NxHashTable(NxHASH_POINTER, OneNxPtrFind) {}

// Emptied here while the object is still of this class, so that DestroyHashEntry of this class
// runs and frees the images.
NxStoredDeletedIdMap::~NxStoredDeletedIdMap() { (void)EmptyTable(nullptr); }

// A null image is a valid value and stands for a deletion; a non-null one is the replacement
// record. The commit tells its two phases apart by this alone.
int NxStoredDeletedIdMap::Store(u32 identifier, MemFile* image) {
  const int rc = ChangeValue(KeyOf(identifier), image, 1, 1, nullptr);
  if (rc < 0) delete image;
  return rc;
}

bool NxStoredDeletedIdMap::Find(u32 identifier, MemFile*& image) const {
  // The lookup goes to the entry and not straight to its value, since a null image would look the
  // same as a missing identifier. The result says whether a request exists, `image` which kind it
  // is.
  NxHashEntry* entry = LookUp(KeyOf(identifier));
  image = entry != nullptr ? static_cast<MemFile*>(entry->value) : nullptr;
  return entry != nullptr;
}

int NxStoredDeletedIdMap::Remove(u32 identifier) {
  return DeleteValue(KeyOf(identifier), nullptr);
}

void NxStoredDeletedIdMap::DestroyHashEntry(NxHashEntry* entry) {
  if (entry == nullptr) return;
  delete static_cast<MemFile*>(entry->value);
  NxHashTable::DestroyHashEntry(entry);
}

// When a new request replaces an older one for the same identifier, the old image is freed. The
// comparison keeps an image alive that is set again over itself.
void NxStoredDeletedIdMap::ChangeHashEntry(NxHashEntry* entry, void* value) {
  if (entry->value != value) delete static_cast<MemFile*>(entry->value);
  entry->value = value;
}

// ---- The resource ---------------------------------------------------------

NxRepairTransactionResource::NxRepairTransactionResource(NxBase* base, NxObjectSpace* space)
    : NxTransactionResource(base, space),
      corrupted_(new NxCorruptedIdMap()),
      storedDeleted_(new NxStoredDeletedIdMap()) {
  shadow_ = 0;
  refreshOnAbort_ = 0;
  checkPoint_ = 0;
  SetMarks(NxTR_MARK_REPAIR);
}

NxRepairTransactionResource::~NxRepairTransactionResource() {
  delete storedDeleted_;
  storedDeleted_ = nullptr;
  delete corrupted_;
  corrupted_ = nullptr;
}

void NxRepairTransactionResource::EmptyMaps() {
  (void)corrupted_->EmptyTable(nullptr);      // always 0
  (void)storedDeleted_->EmptyTable(nullptr);  // always 0
}

// Registers a damaged record. Store and Delete accept only identifiers that went through here, and
// the commit takes address, kind and reference from this entry.
int NxRepairTransactionResource::RememberStamp(unsigned address, unsigned identifier,
                                               unsigned short kind, const NxRef& ref) {
  auto* entry = new (std::nothrow) NxCRHashEntry(address, kind, ref);
  if (entry == nullptr) return ERR_NX_MEMORY;
  return corrupted_->Store(identifier, entry);
}

int NxRepairTransactionResource::MapStamp(unsigned identifier, unsigned& address,
                                          unsigned short& kind) const {
  const NxCRHashEntry* entry = corrupted_->Find(identifier);
  if (entry == nullptr) {
    // The outputs are zeroed on failure, so a caller who overlooks the code does not go on with an
    // old address.
    address = 0;
    kind = 0;
    return ERR_NX_NOT_CORRUPTED;
  }
  address = entry->address;
  kind = entry->kind;
  return 0;
}

int NxRepairTransactionResource::Store(unsigned identifier, const MemFile& image) {
  if (corrupted_->Find(identifier) == nullptr) return ERR_NX_NOT_CORRUPTED;
  // The map keeps its own copy, so the caller's image may change or go away before the commit.
  auto* copy = new (std::nothrow) MemFile(image);
  if (copy == nullptr) return ERR_NX_MEMORY;
  return storedDeleted_->Store(identifier, copy);
}

// Nothing is deleted yet. The null image only notes the request, and the storage is changed in the
// commit.
int NxRepairTransactionResource::Delete(unsigned identifier) {
  if (corrupted_->Find(identifier) == nullptr) return ERR_NX_NOT_CORRUPTED;
  return storedDeleted_->Store(identifier, nullptr);
}

int NxRepairTransactionResource::Clean() {
  int result = 0;
  // An open session is given up first. Its error is kept and outranks the result of clearing the
  // object manager, which is still tried.
  if (level_ == 1) result = Abort();
  if (base_ == nullptr || IsClient(base_) || owner_ == nullptr || base_->GetAdmin() == nullptr) {
    return result;
  }
  MTXChecker reader("NxRepairTransactionResource::Clean", 0, base_);
  const int cleaned = ClearObjMgr(base_);
  return result < 0 ? result : cleaned;
}

int NxRepairTransactionResource::_Begin() {
  // Repair sessions do not nest: level_ is either 0 or 1, and a second begin is refused.
  if (level_ != 0) return ERR_NX_ILLEGAL_USE;
  // Levels at a server come with the client connection.
  if (IsClient(base_)) return ERR_NX_NOT_IMPL;
  level_ = 1;
  return 1;
}

// There is nothing to do ahead of time, since checks and writes all happen inside the commit.
int NxRepairTransactionResource::_Prepare2Commit() { return 1; }

int NxRepairTransactionResource::_CheckPoint() { return ERR_NX_ILLEGAL_USE; }

int NxRepairTransactionResource::_Abort() {
  if (level_ != 1) return ERR_NX_ILLEGAL_USE;
  if (base_ == nullptr) return ERR_NX_NO_DATABASE;
  if (IsClient(base_)) return ERR_NX_NOT_IMPL;  // the abort at the server comes with the client connection
  // Before the commit requests live only in these maps, so dropping them is the whole rollback.
  // The registered damaged records go as well and must be remembered again for a new session.
  EmptyMaps();
  level_ = 0;
  return 0;
}

int NxRepairTransactionResource::_Commit() {
  if (level_ != 1) return ERR_NX_ILLEGAL_USE;
  if (base_ == nullptr) return ERR_NX_NO_DATABASE;
  if (IsClient(base_)) return ERR_NX_NOT_IMPL;  // the commit at the server comes with the client connection
  // The session is over from here on, whatever the outcome. After a failed commit there is nothing
  // left to abort, and the tool has to begin and register again.
  level_ = 0;
  // Every damaged record handled, and the log may be truncated.
  bool fullyRepaired = noTruncate_ == 0;
  NxHashIterator it;
  for (NxHashEntry* e = corrupted_->FirstEntry(it); e != nullptr && fullyRepaired;
       e = corrupted_->NextEntry(it)) {
    MemFile* image = nullptr;
    // One registered record without a replacement or deletion is enough to keep the log, because
    // it still lists that damage. With records 3 and 5 registered and only 3 handled, the log is
    // not truncated.
    if (!storedDeleted_->Find(IdentifierOf(*corrupted_, *e), image)) fullyRepaired = false;
  }
  int rc;
  bool truncationFailed = false;
  {
    // The block limits the writer guard to the storage work and the truncation. The finish event
    // below is dispatched after the guard is gone.
    nx_trans::WriterUpgrade writer("NxRepairTransactionResource::_Commit", base_, this);
    bool ownCheck = false;
    rc = CommitRecords(fullyRepaired, ownCheck);
    // The session's own checks answer for themselves; what the storage
    // layer answered is mapped as every operation maps it.
    if (rc < 0 && !ownCheck) rc = base_->MapOperationalErrorCodes(rc);
    // Both maps are emptied after success and failure alike, and only after CommitRecords, which
    // reads them.
    EmptyMaps();
    auto* local = dynamic_cast<NxLocalAdmin*>(base_->GetAdmin());
    // A database without an event log keeps no corrupted-record log:
    // there is nothing to truncate, and the durable repair stands.
    if (rc >= 0 && fullyRepaired && local != nullptr && local->GetEventLog() != nullptr) {
      // Runs only after the repair is durable. A failure here is returned to the caller although
      // the records are already written, and it also suppresses the finish event.
      const int truncated = local->TruncateFileLog();
      if (truncated < 0) {
        rc = base_->MapOperationalErrorCodes(truncated);
        truncationFailed = true;
      }
    }
  }
  if (!truncationFailed && base_->GetAdmin() != nullptr) {
    NxDateTime now;
    now.Now();
    NxString text("Database repair finished at ");
    NxString printed;
    text << now.PrintToNxString(printed);
    // The event carries the result code, so a failed commit is announced too, with its error.
    NxTextMessageEvent event(text, rc);
    (void)base_->GetAdmin()->Dispatch(&event);  // a report; the commit's result stands
  }
  // level_ is 0 by now, so success returns 0.
  return rc < 0 ? rc : level_;
}

// Works in phases inside one storage transaction: take objects out of the indexes, delete,
// rewrite, commit, report. `ownCheck` becomes true when a check made here sets the code, which the
// caller then leaves unmapped. `fullyRepaired` is only ever lowered.
int NxRepairTransactionResource::CommitRecords(bool& fullyRepaired, bool& ownCheck) {
  auto* admin = dynamic_cast<NxLocalAdmin*>(base_->GetAdmin());
  NxClassDict* dict = base_->GetDictionary();
  NxTypeMgr* typeMgr = base_->GetTypeMgr();
  NxTransactionResource* current = base_->CurrentTransactionResource();
  // The base may have no current resource; the storage transaction is then run on this one.
  if (current == nullptr) current = this;
  if (admin == nullptr) return ERR_NX_NOT_OPENED;
  TransactionManager* storage = current->InternalTransaction();
  if (storage == nullptr) return ERR_NX_NOT_OPENED;

  NxIndexDataStreamContainer* container = nullptr;
  int rc = admin->MakeDataContainer(container);
  // Owns the container even if making it failed half way, so every exit frees it.
  std::unique_ptr<NxIndexDataStreamContainer> ownContainer(container);
  // These two flags record what was really started, so that the end of the method undoes exactly
  // that.
  bool storageBegun = false;
  bool collecting = false;
  if (rc >= 0) {
    rc = storage->Begin(current, 0, 1);
    storageBegun = rc >= 0;
  }
  if (rc >= 0) {
    rc = admin->BeginSessionCollect();
    collecting = rc >= 0;
  }

  // Surrogate phase: every object to rewrite or delete leaves its index
  // and extent entries first.
  if (rc >= 0 && storedDeleted_->GetNum() > 0) {
    // Identifiers to remove are gathered and taken out after the loop, since removing entries
    // would disturb the iterator walking the same table.
    std::vector<u32> dropped;
    NxHashIterator it;
    for (NxHashEntry* e = storedDeleted_->FirstEntry(it); e != nullptr && rc >= 0;
         e = storedDeleted_->NextEntry(it)) {
      const u32 identifier = IdentifierOf(*storedDeleted_, *e);
      NxCRHashEntry* cre = corrupted_->Find(identifier);
      if (cre == nullptr) {
        // Store and Delete accept registered records only; an entry
        // without one is a broken session, and nothing of it is written.
        rc = ERR_NX_INTERNAL_ERROR;
        ownCheck = true;
        break;
      }
      // Records that are not objects have no index or extent entries to take out, so only the
      // later phases deal with them.
      if (cre->HandleAsObject() == 0) continue;
      NxRef ref = cre->ref;
      if (ref.oid.B != 0 && ref.oid.B != cre->address && base_->IsMasterDict() == 0) {
        // The record moved since it was logged: the surrogate index knows
        // where the object lives now.
        NxBucket* bucket = nullptr;
        NxRef refreshed = ref;
        int found = base_->GetNxMgr() != nullptr
                        ? base_->GetNxMgr()->GetBucket(ref.clid, bucket, 1)
                        : ERR_NX_NOT_OPENED;
        if (found >= 0 && bucket != nullptr) found = bucket->RefreshObjRef(current, refreshed);
        // The index must confirm one of the two known addresses. With 40 in the reference and 56
        // logged: an answer of 56 keeps 56, 40 sets the address to 40, and 72 or a failed lookup
        // sets it to 0, which is rejected below.
        if (found < 0 || bucket == nullptr ||
            (refreshed.oid.B != cre->address && refreshed.oid.B != ref.oid.B)) {
          cre->address = 0;
        } else if (refreshed.oid.B == ref.oid.B) {
          cre->address = ref.oid.B;
        }
      }
      if (cre->address == 0) {
        rc = ERR_NX_ALREADY_DELETED;
        ownCheck = true;
        break;
      }
      // The corrected address is used from here on. It was also written to the entry, where the
      // deletion and rewrite phases read it.
      ref.oid.B = cre->address;
      if (container == nullptr) continue;
      const NxRef* held = container->GetData(ref);
      if (held != nullptr) {
        // Two damaged records of one object: the first one counts.
        if (held->oid == ref.oid) {
          // The later request is neither written nor reported, because it is taken out of the map
          // before those phases.
          dropped.push_back(identifier);
          continue;
        }
        rc = ERR_NX_RANGE;
        ownCheck = true;
        break;
      }
      rc = container->AddData(ref, nullptr);
    }
    for (u32 identifier : dropped) (void)storedDeleted_->Remove(identifier);  // listed: 0
  }
  // All entries go in one call after the whole map was checked, so a failed check leaves the
  // indexes untouched.
  if (rc >= 0 && container != nullptr) rc = admin->DeleteAllIndexEntries(current, container);
  ownContainer.reset();

  // Deletions.
  NxHashIterator it;
  for (NxHashEntry* e = rc >= 0 ? storedDeleted_->FirstEntry(it) : nullptr; e != nullptr && rc >= 0;
       e = storedDeleted_->NextEntry(it)) {
    // Entries with an image are replacements and wait for the next loop. Deleting comes first.
    if (e->value != nullptr) continue;
    NxCRHashEntry* cre = corrupted_->Find(IdentifierOf(*storedDeleted_, *e));
    if (cre == nullptr) {
      rc = ERR_NX_INTERNAL_ERROR;
      break;
    }
    NxRef ref = cre->ref;
    ref.oid.B = cre->address;
    if (cre->HandleAsObject() != 0) {
      rc = admin->InsertDeleteNxObjectSurrogateIndex(current, ref, 1);
      // The object may already be missing from the surrogate index. That is no obstacle, as the
      // record itself still has to be deleted below.
      if (rc == ERR_NX_ALREADY_DELETED || rc == WRN_NX_ALREADY_DELETED) rc = 0;
      if (rc < 0) break;
    }
    rc = admin->RepairDelete(current, cre->address, ref, nullptr);
  }

  // Rewrites: the record, then the object stored again over it so that its
  // index entries are built anew.
  for (NxHashEntry* e = rc >= 0 ? storedDeleted_->FirstEntry(it) : nullptr; e != nullptr && rc >= 0;
       e = storedDeleted_->NextEntry(it)) {
    auto* image = static_cast<MemFile*>(e->value);
    if (image == nullptr) continue;
    NxCRHashEntry* cre = corrupted_->Find(IdentifierOf(*storedDeleted_, *e));
    if (cre == nullptr) {
      rc = ERR_NX_INTERNAL_ERROR;
      break;
    }
    NxRef ref = cre->ref;
    ref.oid.B = cre->address;
    // Judged by kind alone, unlike HandleAsObject. An object record without a valid reference must
    // come in here, so that its header can supply one.
    const bool object = cre->kind == NxCR_KIND_OBJECT || cre->kind == NxCR_KIND_OBJECT_OTHER;
    NxRecordHeader header;
    unsigned length = 0;
    if (object) {
      // The header is read from the replacement image, not from the damaged record in the
      // database.
      rc = admin->ReadRecordHeader(*image, header, length);
      if (rc < 0) {
        ownCheck = true;
        break;
      }
      NxRef stored = header.GetRef();
      if (!ref.IsValid()) {
        // A record logged without its object: the header names it, when
        // that is an id the database handed out and the object lives here.
        const NxObjId* firstUser = admin->GetReplicatorSwitch() != nullptr
                                       ? admin->GetReplicatorSwitch()->GetFirstUserSurr()
                                       : nullptr;
        // Without a limit to compare against nothing is confirmed, and the commit ends with
        // ERR_NX_NO_REFERENCE instead of trusting the image.
        bool confirmed = stored.IsValid() && firstUser != nullptr && IdBelow(stored.oid, *firstUser);
        if (confirmed) {
          NxBucket* bucket = nullptr;
          NxRef refreshed = stored;
          int found = base_->GetNxMgr() != nullptr
                          ? base_->GetNxMgr()->GetBucket(stored.clid, bucket, 1)
                          : ERR_NX_NOT_OPENED;
          if (found >= 0 && bucket != nullptr) found = bucket->RefreshObjRef(current, refreshed);
          // The surrogate index must place the object at exactly this record's address. Otherwise
          // the image would overwrite a record that belongs to something else.
          confirmed = found >= 0 && bucket != nullptr && refreshed.oid.B == cre->address;
        }
        if (!confirmed) {
          rc = ERR_NX_NO_REFERENCE;
          ownCheck = true;
          break;
        }
        ref = stored;
        ref.oid.B = cre->address;
      }
      // The image must name the same object, class and class version as the damaged record. This
      // keeps an image stored under the wrong identifier from replacing a different object.
      if (!(stored.oid == ref.oid) || stored.clid.classNumber != ref.clid.classNumber ||
          stored.clid.version != ref.clid.version) {
        rc = ERR_NX_DIFFERENT_SURR;
        ownCheck = true;
        break;
      }
    }
    rc = admin->RepairUpdate(current, cre->address, ref, static_cast<u32>(image->SizeGet()), image,
                             nullptr);
    // A record that is not an object is finished once it is written; it has no class to look up
    // and no index entries to rebuild.
    if (rc < 0 || !object) continue;
    if (dict == nullptr) {
      rc = ERR_NX_NO_DICTIONARY;
      break;
    }
    NxMetaType* newestType = nullptr;
    rc = dict->GetNewestVersion(&newestType, header.classNumber);
    NxMetaPersClass* newest = newestType != nullptr ? newestType->cast2NxMetaPersClass() : nullptr;
    if (rc >= 0 && newest == nullptr) rc = ERR_NX_NO_CLASSDESC;
    if (rc < 0) break;
    NxMetaPersClass* own = newest;
    // The image may be of an older class version. With version 3 in the header and 5 as the
    // newest, `own` describes version 3 and `newest` version 5; if they agree, one description
    // serves for both.
    if (newest->GetDescId().version != header.classVersion) {
      NxMetaType* ownType = nullptr;
      rc = dict->GetWithVersion(&ownType, NxClassId(header.classNumber, header.classVersion));
      own = ownType != nullptr ? ownType->cast2NxMetaPersClass() : nullptr;
      if (rc >= 0 && own == nullptr) rc = ERR_NX_NO_CLASSDESC;
      if (rc < 0) break;
    }
    int note = 0;
    base_->SetRunningMode(NxRM_REORG);
    rc = admin->ReorgBuffer(current, ref, header, newest, own, typeMgr, 0, 1, nullptr, note,
                            nullptr, 0, nullptr);
    // Reset before the result is looked at, so the mode does not stay on after a failed
    // ReorgBuffer. The loop condition then stops on the error.
    base_->ResetRunningMode(NxRM_REORG);
  }

  if (rc >= 0) {
    // Nothing is durable before this call. The session collection is ended only after it succeeds
    // and cancelled if it fails.
    rc = storageBegun ? storage->Commit(current, 0, 1) : 0;
    if (rc < 0) {
      if (collecting) (void)admin->CancelSessionCollect();  // the storage error is reported
    } else {
      rc = collecting ? admin->EndSessionCollect() : 0;
    }
    // Each repaired record is reported and forgotten; the first failure
    // of a report stops the reports.
    while (rc >= 0 && storedDeleted_->GetNum() > 0) {
      // A fresh iterator takes the first entry each round, since the entry is removed at the end
      // of the round. The map shrinks by one each time, so the loop ends.
      NxHashIterator first;
      NxHashEntry* e = storedDeleted_->FirstEntry(first);
      const u32 identifier = IdentifierOf(*storedDeleted_, *e);
      const NxCRHashEntry* cre = corrupted_->Find(identifier);
      const u16 action = e->value != nullptr ? kRecordRewritten : kRecordDeleted;
      NxRecordRepairedEvent event(cre != nullptr ? cre->address : 0,
                                  cre != nullptr ? cre->kind : 0, identifier, action);
      const int dispatched = admin->Dispatch(&event);
      // The records are already committed at this point. A failed report still makes the result
      // negative, which lowers fullyRepaired and so keeps the log from being truncated.
      if (dispatched < 0) rc = dispatched;
      (void)storedDeleted_->Remove(identifier);  // listed: 0
    }
    if (rc < 0) fullyRepaired = false;
    return rc;
  }
  // Reached when a step before the storage commit failed. Aborting takes back the index removals,
  // deletions and rewrites together, so no half repair remains.
  if (storageBegun) (void)storage->Abort(current, 0, 1);  // the step's error is reported
  if (collecting) (void)admin->CancelSessionCollect();
  fullyRepaired = false;
  return rc;
}
