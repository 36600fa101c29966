// The description table: entries by class number and name, version
// chains, binding to the application's factories, typed iteration.
#include "nxcore/schema/meta_classes.h"

#include <new>
#include <unordered_map>

#include "inc/nxbase.h"
#include "inc/nxerror.h"
#include "inc/nxfactorytab.h"
#include "inc/nxmetatype.h"
#include "inc/nxmetatypehandle.h"
#include "inc/nxodcons.h"

namespace {

bool SameId(const NxClassId& a, const NxClassId& b) { return (a != b) == 0; }

u16 VersionOf(const NxMetaTypeHandle* h) { return h->GetDescId().version; }

// Without a compiled factory table of its own a dictionary is generic.
bool IsGenericDictionary(const NxClassDict* dict) {
  if (dict == nullptr) return true;
  const NxFactoryTab* table = dict->FactoryTab();
  return table == nullptr || table == DefaultFactoryTab();
}

// Whether a current version keeps its place when a newer one arrives: a
// persistent class frozen by its flag bit 0 in a dictionary with factories.
bool KeepsCurrent(const NxMetaTypeHandle* current, const NxClassDict* dict) {
  NxMetaType* desc = current->GetLoaded();
  if (desc == nullptr) return false;
  NxMetaPersClass* pers = desc->cast2NxMetaPersClass();
  return pers != nullptr && (pers->GetPersClassFlags() & 0x0001) != 0 && !IsGenericDictionary(dict);
}

// A factory table's entries by class number, the first entry of a number
// kept (what a look-up by number from the table's start finds).
std::unordered_map<u16, const NxFactoryTab*> EntriesByNumber(const NxFactoryTab* table) {
  std::unordered_map<u16, const NxFactoryTab*> entries;
  for (const NxFactoryTab* entry : NxFactoryEntries(table)) {
    entries.emplace(entry->classIdentifier->GetLocalClassId().classNumber, entry);
  }
  return entries;
}

// The kernel's own table by class number, made once: the table is fixed
// data, and every dictionary's open reads it. Kept past the end of static
// destruction, as a late open may still ask. Should the default table
// differ from the one it was made of (only while the kernel's statics are
// made), `fallback` is made of the present one instead.
const std::unordered_map<u16, const NxFactoryTab*>& DefaultEntriesByNumber(
    std::unordered_map<u16, const NxFactoryTab*>& fallback) {
  struct Made {
    const NxFactoryTab* table;
    std::unordered_map<u16, const NxFactoryTab*> entries;
  };
  static const Made* const made =
      new Made{DefaultFactoryTab(), EntriesByNumber(DefaultFactoryTab())};
  if (made->table == DefaultFactoryTab()) return made->entries;
  fallback = EntriesByNumber(DefaultFactoryTab());
  return fallback;
}

const NxFactoryTab* EntryOf(const std::unordered_map<u16, const NxFactoryTab*>& entries, u16 number) {
  const auto it = entries.find(number);
  return it != entries.end() ? it->second : nullptr;
}

}  // namespace

NxStubEntry& NxStubEntry::operator=(const NxMetaTypeHandle& handle) {
  oid = handle.GetObjId();
  classId = handle.GetDescId();
  return *this;
}

NxMetaClasses::NxMetaClasses(NxClassDict* dict, u16 temporaryAllowed)
    : dict_(dict),
      entries_(temporaryAllowed),
      removedVersions_(sizeof(void*), 0, nullptr),
      newHandles_(sizeof(NxMetaTypeHandle*), 0, nullptr),
      droppedHandles_(sizeof(NxMetaTypeHandle*), 0, nullptr) {
  cursor_.metaClass.SetNull();
}

const NxFactoryTab* NxMetaClasses::KernelEntryOf(u16 classNumber) {
  std::unordered_map<u16, const NxFactoryTab*> fallback;
  return EntryOf(DefaultEntriesByNumber(fallback), classNumber);
}

NxMetaClasses::~NxMetaClasses() {
  CloseAll();
  DeleteBranches();
}

u32 NxMetaClasses::NumGet() const {
  Reader r(lock_);
  return entries_.NumGet();
}

// Lookup.

int NxMetaClasses::nts_Search(u32 number, NxMetaClEntry*& entry, u32* index, u32* temporaryIndex,
                              u16* isTemporary) {
  entry = nullptr;
  return entries_.SearchGet(number, &entry, index, temporaryIndex, isTemporary);
}

int NxMetaClasses::Search(u32 number, NxMetaClEntry*& entry, u32* index, u32* temporaryIndex,
                          u16* isTemporary) {
  Reader r(lock_);
  return nts_Search(number, entry, index, temporaryIndex, isTemporary);
}

NxMetaTypeHandle* NxMetaClasses::nts_FindVersion(u32 number, u16 version, NxMetaClEntry** entry) {
  NxMetaClEntry* e = nullptr;
  if (nts_Search(number, e, nullptr, nullptr, nullptr) != 0) e = nullptr;
  if (entry != nullptr) *entry = e;
  if (e == nullptr) return nullptr;
  for (NxMetaTypeHandle* h = e->newest; h != nullptr; h = h->GetOlderVersion()) {
    if (VersionOf(h) == version) return h;
  }
  return nullptr;
}

int NxMetaClasses::GetClassDesc(NxMetaTypeHandle*& handle, u32 number) {
  handle = KnownLookUp(number);
  if (handle != nullptr) return 0;
  Reader r(lock_);
  NxMetaClEntry* e = nullptr;
  handle = nts_Search(number, e, nullptr, nullptr, nullptr) == 0 ? e->current : nullptr;
  if (handle == nullptr) return ERR_NX_NO_CLASSDESC;
  KeepLookUp(number, handle);
  return 0;
}

NxMetaTypeHandle* NxMetaClasses::KnownLookUp(u32 number) const {
  const u32 before = lookUpCount_.BeginRead();
  const LookUpSlot& slot = lookUps_[number % kLookUpSlots];
  const u32 held = NxSeqCount::Read(slot.number);
  NxMetaTypeHandle* handle = NxSeqCount::Read(slot.handle);
  if (handle == nullptr || held != number || !lookUpCount_.Unchanged(before)) return nullptr;
  return handle;
}

void NxMetaClasses::KeepLookUp(u32 number, NxMetaTypeHandle* handle) {
  // A writer that reads its own table keeps nothing: it may change the
  // entry again before it leaves.
  if (writers_.load(std::memory_order_relaxed) != 0) return;
  if (keepingLookUp_.test_and_set(std::memory_order_acquire)) return;  // another reader keeps one
  LookUpSlot& slot = lookUps_[number % kLookUpSlots];
  lookUpCount_.BeginWrite();
  NxSeqCount::Write(slot.number, number);
  NxSeqCount::Write(slot.handle, handle);
  lookUpCount_.EndWrite();
  lookUpsKept_.store(true, std::memory_order_relaxed);
  keepingLookUp_.clear(std::memory_order_release);
}

void NxMetaClasses::ForgetLookUps() {
  // Slots are kept under a reader scope only, so none is kept while the
  // writer holds the table: with none kept since the last emptying, every
  // slot is empty already.
  if (!lookUpsKept_.load(std::memory_order_relaxed)) return;
  lookUpCount_.BeginWrite();
  for (LookUpSlot& slot : lookUps_) NxSeqCount::Write(slot.handle, static_cast<NxMetaTypeHandle*>(nullptr));
  lookUpCount_.EndWrite();
  lookUpsKept_.store(false, std::memory_order_relaxed);
}

int NxMetaClasses::GetNewestVersion(NxMetaTypeHandle*& handle, u32 number) {
  Reader r(lock_);
  NxMetaClEntry* e = nullptr;
  handle = nts_Search(number, e, nullptr, nullptr, nullptr) == 0 ? e->newest : nullptr;
  return handle != nullptr ? 0 : ERR_NX_NO_CLASSDESC;
}

int NxMetaClasses::GetWithVersion(NxMetaTypeHandle*& handle, const NxClassId& id) {
  // A chain holds each version once, so a current handle of the version
  // asked for is the one the search would find; most objects are of their
  // class's current version.
  handle = KnownLookUp(id.classNumber);
  if (handle != nullptr && VersionOf(handle) == id.version) return 0;
  Reader r(lock_);
  NxMetaClEntry* e = nullptr;
  handle = nts_FindVersion(id.classNumber, id.version, &e);
  if (handle == nullptr) return ERR_NX_NO_CLASSDESC;
  if (handle == e->current) KeepLookUp(id.classNumber, handle);
  return 0;
}

bool NxIsNoLinkName(const NxString& name) {
  // Kept past the end of static destruction: a late lookup still answers.
  static const NxString* const noLink = new NxString(NxNO_LINK_NAME);
  return name == *noLink;
}

int NxMetaClasses::GetClassDesc(NxMetaTypeHandle*& handle, const NxString& name) {
  handle = nullptr;
  if (NxIsNoLinkName(name)) return 0;
  return FindClassDesc(handle, name);
}

int NxMetaClasses::FindClassDesc(NxMetaTypeHandle*& handle, const NxString& name) {
  handle = nullptr;
  // Bringing the names in step changes the mappers.
  Writer w(*this);
  NxMetaClEntry* e = entries_.SearchGet(name);
  if (e != nullptr) handle = e->current;
  return handle != nullptr ? 0 : ERR_NX_NO_CLASSDESC;
}

int NxMetaClasses::Get(NxMetaClEntry*& entry, u32 index, u16* isTemporary) {
  Reader r(lock_);
  return entries_.Get(&entry, index, isTemporary);
}

int NxMetaClasses::GetVersionAt(NxMetaTypeHandle*& handle, u32 index, u16 back) {
  handle = nullptr;
  Reader r(lock_);
  NxMetaClEntry* e = nullptr;
  const int rc = entries_.Get(&e, index, nullptr);
  if (rc == ERR_NXC_BAD_INDEX) return ERR_NX_RANGE;
  if (rc < 0) return rc;
  NxMetaTypeHandle* h = e->newest;
  for (u16 i = 0; i < back && h != nullptr; ++i) h = h->GetOlderVersion();
  if (h == nullptr) return ERR_NX_RANGE;
  handle = h;
  return 0;
}

NxMetaClEntry* NxMetaClasses::EntryAt(u32 index) {
  Reader r(lock_);
  NxMetaClEntry* e = nullptr;
  return entries_.Get(&e, index, nullptr) == 0 ? e : nullptr;
}

NxMetaType* NxMetaClasses::LoadedOf(const NxMetaClEntry* entry) {
  if (entry->current != nullptr && entry->current->GetLoaded() != nullptr) {
    return entry->current->GetLoaded();
  }
  for (NxMetaTypeHandle* h = entry->newest; h != nullptr; h = h->GetOlderVersion()) {
    if (h->GetLoaded() != nullptr) return h->GetLoaded();
  }
  return nullptr;
}

// Class numbers.

NxClassId NxMetaClasses::CreateNewUserClassId() {
  Reader r(lock_);
  return entries_.CreateNewUserClassId();
}

NxClassId NxMetaClasses::CreateNewTempClassId() {
  Reader r(lock_);
  return entries_.CreateNewTempClassId();
}

// Changes.

void NxMetaClasses::nts_LinkIntoChain(NxMetaClEntry* entry, NxMetaTypeHandle* handle) {
  const u16 version = VersionOf(handle);
  NxMetaTypeHandle* newer = nullptr;
  NxMetaTypeHandle* older = entry->newest;
  while (older != nullptr && VersionOf(older) > version) {
    newer = older;
    older = older->GetOlderVersion();
  }
  handle->SetNewerVersion(newer);
  handle->SetOlderVersion(older);
  if (older != nullptr) older->SetNewerVersion(handle);
  if (newer != nullptr) {
    newer->SetOlderVersion(handle);
  } else {
    // The new newest version becomes current when the current one was the
    // newest, unless that one is frozen.
    const bool currentWasNewest = entry->current == entry->newest;
    entry->newest = handle;
    if (currentWasNewest &&
        (entry->current == nullptr || !KeepsCurrent(entry->current, dict_))) {
      entry->current = handle;
    }
  }
  ++entry->numVersions;
}

int NxMetaClasses::nts_NewEntry(NxMetaTypeHandle* handle, const NxString& name, u16 flags,
                                u32 index, u32 temporaryIndex, u16 temporary,
                                NxMetaClEntry** made) {
  auto* e = new (std::nothrow) NxMetaClEntry();
  if (e == nullptr) return ERR_NX_MEMORY;
  e->classNumber = handle->GetDescId().classNumber;
  e->current = handle;
  e->newest = handle;
  e->numVersions = 1;
  e->flags = flags;
  e->typeName = name;
  handle->SetNewerVersion(nullptr);
  handle->SetOlderVersion(nullptr);
  const int rc = entries_.Insert(temporary != 0 ? temporaryIndex : index, e, temporary);
  if (rc < 0) {
    delete e;
    return rc;
  }
  if (made != nullptr) *made = e;
  return 0;
}

int NxMetaClasses::Append(NxMetaType* desc, const NxFactoryTab* factoryElement, int mark,
                          u16 temporary) {
  if (desc == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  const NxClassId id = desc->GetDescId();
  bool bind = false;
  if (factoryElement != nullptr && factoryElement->classIdentifier != nullptr) {
    const NxClassId& own = factoryElement->classIdentifier->GetLocalClassId();
    if (own.classNumber == id.classNumber) {
      if (own.version != id.version) return ERR_NX_FACTORYTAB_MISMATCH;
      bind = true;
    }
  }
  // A newer version may move the current version on, which needs the
  // current description loaded: that load runs outside the table's lock.
  NxMetaTypeHandle* current = nullptr;
  {
    Reader r(lock_);
    NxMetaClEntry* e = nullptr;
    if (nts_Search(id.classNumber, e, nullptr, nullptr, nullptr) == 0 && e->newest != nullptr &&
        e->current == e->newest && VersionOf(e->newest) < id.version) {
      current = e->current;
    }
  }
  if (current != nullptr) {
    int error = 0;
    (void)current->GetClassPtr(error, 3);
    if (error < 0) return error;
  }

  Writer w(*this);
  if (bind) NxBindToFactoryEntry(desc, factoryElement);
  const u16 flag = mark != 0 ? NxMETACL_ENTRY_MARKED : 0;
  NxMetaClEntry* e = nullptr;
  u32 index = 0;
  u32 temporaryIndex = 0;
  u16 isTemporary = 0;
  const bool found = nts_Search(id.classNumber, e, &index, &temporaryIndex, &isTemporary) == 0;
  const bool ownHandle = desc->GetHandle() == nullptr;
  if (ownHandle) {
    auto* h = new (std::nothrow) NxMetaTypeHandle(desc);
    if (h == nullptr) return ERR_NX_MEMORY;
    // A description not yet bound to a database belongs to this table's
    // dictionary, which loads and prepares it.
    if (h->GetDictionary() == nullptr) h->SetDictionary(dict_);
    desc->SetHandle(h);
  }
  NxMetaTypeHandle* handle = desc->GetHandle();
  if (!found) {
    const int rc = nts_NewEntry(handle, desc->GetTypeName(), flag, index, temporaryIndex, temporary);
    if (rc < 0 && ownHandle) {
      desc->SetHandle(nullptr);
      delete handle;
    }
    return rc;
  }
  NxMetaTypeHandle* at = e->newest;
  while (at != nullptr && VersionOf(at) > id.version) at = at->GetOlderVersion();
  if (at != nullptr && VersionOf(at) == id.version) {
    // The present handle takes the description over.
    if (at != handle) {
      at->SetObjId(desc->GetObjId());
      at->SetClassDesc(desc);
      at->SetDictionary(desc->GetClassDict());
      desc->SetHandle(at);
      delete handle;
    }
    if (e->typeName.IsEmpty() && !desc->GetTypeName().IsEmpty()) {
      e->typeName = desc->GetTypeName();
      entries_.MarkNamesOutOfStep();
    }
    if (bind) e->current = at;
    return 0;
  }
  e->flags |= flag;
  nts_LinkIntoChain(e, handle);
  if (bind) e->current = handle;
  return 0;
}

int NxMetaClasses::RegisterHandle(NxMetaTypeHandle* handle, NxString*& name,
                                  const NxString* fill) {
  name = nullptr;
  if (handle == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  const NxClassId id = handle->GetDescId();
  Writer w(*this);
  NxMetaClEntry* e = nullptr;
  u32 index = 0;
  const bool fills = fill != nullptr && !fill->IsEmpty();
  if (nts_Search(id.classNumber, e, &index, nullptr, nullptr) != 0) {
    const int rc = nts_NewEntry(handle, NxString(), 0, index, 0, 0, &e);
    if (rc < 0) return rc;
    name = &e->typeName;
    // A nameless new entry has put the names out of step already.
    if (fills) e->typeName = *fill;
    return 0;
  }
  name = &e->typeName;
  // The caller may fill an empty name.
  if (e->typeName.IsEmpty()) {
    entries_.MarkNamesOutOfStep();
    if (fills) e->typeName = *fill;
  }
  NxMetaTypeHandle* present = nullptr;
  for (NxMetaTypeHandle* h = e->newest; h != nullptr; h = h->GetOlderVersion()) {
    if (VersionOf(h) == id.version) present = h;
  }
  if (present != nullptr) {
    if (present == handle) return WRN_NX_DUPLICATE_ENTRY;
    present->SetObjId(handle->GetObjId());
    present->SetDictionary(handle->GetDictionary());
    // A bare handle carries no description: the present one keeps its own.
    NxMetaType* desc = handle->GetLoaded();
    if (desc != nullptr) {
      present->SetClassDesc(desc);
      desc->SetHandle(present);
      handle->SetClassDesc(nullptr);
    }
    return WRN_NX_DUPLICATE_ENTRY;
  }
  nts_LinkIntoChain(e, handle);
  return 0;
}

int NxMetaClasses::GetOrRegister(NxMetaTypeHandle*& handle, const NxClassId& id, u16& created) {
  created = 0;
  Writer w(*this);
  handle = nts_FindVersion(id.classNumber, id.version, nullptr);
  if (handle != nullptr) return 0;
  auto* h = new (std::nothrow) NxMetaTypeHandle(NxObjId(), id);
  if (h == nullptr) return ERR_NX_MEMORY;
  h->SetDictionary(dict_);
  NxString* name = nullptr;
  const int rc = RegisterHandle(h, name);  // nested writer entry of this thread
  if (rc != 0) {
    delete h;
    return rc < 0 ? rc : ERR_NX_INTERNAL_ERROR;
  }
  handle = h;
  created = 1;
  return 0;
}

int NxMetaClasses::Delete(NxMetaType** desc, const NxClassId& id) {
  if (desc != nullptr) *desc = nullptr;
  Writer w(*this);
  NxMetaClEntry* e = nullptr;
  u32 index = 0;
  u32 temporaryIndex = 0;
  u16 isTemporary = 0;
  if (nts_Search(id.classNumber, e, &index, &temporaryIndex, &isTemporary) != 0) {
    return ERR_NX_NO_CLASSDESC;
  }
  NxMetaTypeHandle* h = e->newest;
  while (h != nullptr && VersionOf(h) != id.version) h = h->GetOlderVersion();
  if (h == nullptr) return ERR_NX_NO_CLASSDESC;
  if (desc != nullptr) *desc = h->GetLoaded();
  const int rc = droppedHandles_.Insert(droppedHandles_.GetCount(), &h);
  if (rc < 0) return rc;
  NxMetaTypeHandle* newer = h->GetNewerVersion();
  NxMetaTypeHandle* older = h->GetOlderVersion();
  if (newer != nullptr) newer->SetOlderVersion(older);
  if (older != nullptr) older->SetNewerVersion(newer);
  h->SetNewerVersion(nullptr);
  h->SetOlderVersion(nullptr);
  // A current version that goes leaves none; Setup gives the newest.
  if (e->current == h) e->current = nullptr;
  if (e->newest == h) {
    e->newest = older;
    e->flags &= static_cast<u16>(~NxMETACL_ENTRY_MARKED);
  }
  --e->numVersions;
  if (e->newest == nullptr) {
    (void)entries_.Delete(isTemporary != 0 ? temporaryIndex : index, e, isTemporary);
    delete e;
  }
  return 0;
}

int NxMetaClasses::UpdateEntry(NxMetaTypeHandle* handle) {
  if (handle == nullptr || handle->GetLoaded() == nullptr) return 0;
  const NxString& name = handle->GetLoaded()->GetTypeName();
  Writer w(*this);
  NxMetaClEntry* e = nullptr;
  if (nts_Search(handle->GetDescId().classNumber, e, nullptr, nullptr, nullptr) != 0) return 0;
  if (e->typeName != name) {
    e->typeName = name;
    entries_.MarkNamesOutOfStep();
  }
  return 0;
}

void NxMetaClasses::SynchronizeNames() {
  Writer w(*this);
  entries_.Synchronize();
}

int NxMetaClasses::Setup(const NxFactoryTab* factoryTable) {
  Writer w(*this);
  // Each table walked once, not once per class.
  const auto own = EntriesByNumber(factoryTable);
  std::unordered_map<u16, const NxFactoryTab*> fallback;
  const auto& defaults = DefaultEntriesByNumber(fallback);
  for (u32 i = 0;; ++i) {
    NxMetaClEntry* e = nullptr;
    if (entries_.Get(&e, i, nullptr) != 0) return 0;
    if (e->newest == nullptr) continue;
    const u16 number = e->newest->GetDescId().classNumber;
    const NxFactoryTab* element = EntryOf(own, number);
    if (element != nullptr) {
      const u16 version = element->classIdentifier->GetLocalClassId().version;
      for (NxMetaTypeHandle* h = e->newest; h != nullptr; h = h->GetOlderVersion()) {
        if (VersionOf(h) != version) continue;
        if (h->GetLoaded() != nullptr) NxBindToFactoryEntry(h->GetLoaded(), element);
        e->current = h;
        break;
      }
    } else {
      element = EntryOf(defaults, number);
      if (element != nullptr && e->newest->GetLoaded() != nullptr) {
        NxBindToFactoryEntry(e->newest->GetLoaded(), element);
      }
    }
    if (e->current == nullptr) e->current = e->newest;
  }
}

int NxMetaClasses::UpdateAllEntriesAppClasses(NxClassDict* dict) {
  if (dict == nullptr) return 0;
  Writer w(*this);
  for (const NxFactoryTab* element : NxFactoryEntries(dict->FactoryTab())) {
    const NxClassId& id = element->classIdentifier->GetLocalClassId();
    NxMetaClEntry* e = nullptr;
    NxMetaTypeHandle* h = nts_FindVersion(id.classNumber, id.version, &e);
    if (h != nullptr && e->current != h) e->current = h;
  }
  return 0;
}

// Typed iteration.

int NxMetaClasses::Get(NxMetaType** out, const NxClassId& metaClass, NxSeekMode mode,
                       short count) {
  Cursor c;
  {
    Reader r(lock_);
    c = cursor_;
  }
  i32 n = count;
  i32 step = 1;
  bool fresh = true;
  if (!c.metaClass.IsNull() && SameId(c.metaClass, metaClass)) {
    if (mode == NxCURRENT) {
      if (n >= 0 && c.direction != 0) return ERR_NX_RANGE;
      if (n < 0 && c.direction != 2) return ERR_NX_RANGE;
      step = n >= 0 ? 1 : -1;
      fresh = false;
    } else if (mode == NxEND) {
      if (c.counter < 1 && n < c.counter && c.direction == 2) {
        n -= c.counter;
        step = -1;
        fresh = false;
      }
    } else {
      if (n < 0) return ERR_NX_RANGE;
      if (c.counter >= 0 && n > c.counter && c.direction == 0) {
        n -= c.counter;
        step = 1;
        fresh = false;
      }
    }
  } else if (mode == NxCURRENT) {
    return ERR_NX_NOT_IMPL;
  }
  if (fresh) {
    if (mode == NxCURRENT) return ERR_NX_NOT_IMPL;
    if (mode == NxEND) {
      if (n > 0) return ERR_NX_RANGE;
      step = -1;
      c.position = static_cast<i32>(NumGet());
      n -= 1;
      c.counter = 1;
    } else {
      if (n < 0) return ERR_NX_RANGE;
      step = 1;
      c.position = -1;
      n += 1;
      c.counter = -1;
    }
    c.metaClass = metaClass;
  }
  c.direction = step > 0 ? 0 : 2;
  const bool lookAgain = mode == NxCURRENT && n == 0;
  if (!lookAgain) c.position += step;
  int rc = 0;
  for (;;) {
    NxMetaClEntry* e = nullptr;
    NxMetaType* desc = nullptr;
    NxMetaTypeHandle* current = nullptr;
    if (c.position >= 0) {
      Reader r(lock_);
      if (entries_.Get(&e, static_cast<u32>(c.position), nullptr) == 0) {
        desc = LoadedOf(e);
        current = e->current;
      }
    }
    if (e == nullptr) {
      rc = ERR_NX_RANGE;
      break;
    }
    if (desc == nullptr) {
      // Loaded now, the entry is tested in this same walk: moving on would
      // skip it.
      int error = 0;
      desc = current != nullptr ? current->GetClassPtr(error, 3) : nullptr;
      if (desc == nullptr) {
        rc = error < 0 ? error : ERR_NX_NO_CLASSDESC;
        break;
      }
    }
    if (SameId(desc->GetClassIdentifier().GetLocalClassId(), metaClass)) {
      if (out != nullptr) *out = desc;
      if (lookAgain) break;
      c.counter += step;
      if (n == 0 || n == step) break;
      n -= step;
    }
    c.position += step;
  }
  Writer w(*this);
  cursor_ = c;
  return rc;
}

// Whole-table work, modification lists and closing: meta_classes_passes.cc.
