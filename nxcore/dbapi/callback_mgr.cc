// The watch registry: registrations by origin, counted per callback
// object, and the notification step that calls the registered methods.
#include <cstring>

#include "inc/nxbase.h"
#include "inc/nxcallbackmgr.h"
#include "inc/nxconfig.h"
#include "inc/nxerror.h"
#include "inc/nxinit.h"
#include "inc/nxroot.h"
#include "inc/nxthreadmgr.h"
#include "inc/nxtransres.h"
#include "inc/tools/nxmemory.h"
#include "nxcore/inc/nxcheckers.h"
#include "nxcore/inc/pooled_entry.h"

namespace {

constexpr u32 kDefaultExpectedOrigins = 64;
constexpr u32 kPoolBytes = 2000;
constexpr u32 kTargetsPerBlock = 100;
// The code for a depth outside NxFLAT to NxDEEP. Entries hold the depth in 16 bits, so the
// original value is not kept: NxWatchSpecList hands such a depth back as kDummyDepth, whatever it
// was.
constexpr u16 kOtherDepth = 0xFFFF;
constexpr i32 kDummyDepth = 128000;

// An origin record: the plain entry (its value the first registration)
// with the key words L and (database part << 16) | H behind it.
struct OriginEntry {
  // Must stay the first member: the table hands out the address of this entry, and the code casts
  // it back to the whole record. The same holds for NxTargetSpec.
  NxHashEntry entry;
  u32 key[2];
};

u32 ExpectedOrigins() {
  int expected = static_cast<int>(kDefaultExpectedOrigins);
  if (pNIXO != nullptr && pNIXO->config != nullptr) {
    (void)pNIXO->config->Get("watchesExpectedNum", expected, nullptr);  // absent: 64
  }
  // A configured zero or negative number falls back to 64; cast unchecked, -1 would become
  // 4294967295 expected origins.
  return expected > 0 ? static_cast<u32>(expected) : kDefaultExpectedOrigins;
}

u16 DepthCode(NxDepthMode depth) {
  return depth >= NxFLAT && depth <= NxDEEP ? static_cast<u16>(depth) : kOtherDepth;
}

NxRef OriginKey(const NxHashEntry* origin) {
  const OriginEntry* o = reinterpret_cast<const OriginEntry*>(origin);
  NxRef ref;
  ref.oid.L = o->key[0];
  ref.oid.H = static_cast<u16>(o->key[1] & 0xFFFFu);
  ref.D = static_cast<u16>(o->key[1] >> 16);
  return ref;
}

}  // namespace

// A callback object's record in the target table: the plain entry, the
// object's address as key, the number of registrations naming it.
struct NxTargetSpec {
  NxHashEntry entry;
  u64 key;
  // Counts the entries that name this callback, not the repeats within an entry. At zero the
  // callback loses its registered mark and this record is deleted.
  u32 count;
  NxCallbackBase* callback;
};

// One registration, linked in its origin's list in registration order.
class NxWatchSpecEntry {
 public:
  NxWatchSpecEntry* next;
  const NxTransactionResource* resource;  // only for a valid object origin
  // Kept even where resource is null because the origin is not a valid object, so that Forget for
  // a base still finds the entry.
  const NxBase* base;
  NxTargetSpec* target;
  NxFuncCallback method;
  u16 mode;
  u16 depth;
  // How often the same registration was made; the entry is removed when as many Unregister calls
  // have come in.
  u16 count;
  // Removed during a notification: kept, with its link, until it ends.
  u16 removed;
  NxWatchSpecEntry* deferredNext;
};

// What a registration is compared with.
struct NxCallbackMgr::Candidate {
  Candidate(const NxWatchSpec& spec, const NxTransactionResource* r, NxCallbackBase* cb)
      : resource(spec.originid.IsValid() ? r : nullptr),
        base(r != nullptr ? r->GetBase() : nullptr),
        callback(cb),
        method(spec.target.MethodCallback),
        mode(spec.mode),
        depth(DepthCode(spec.depth)) {}

  // Same modes and resources, and, when the candidate names a callback,
  // the same callback object.
  bool Matches(const NxWatchSpecEntry& e) const {
    // The removed test has to come first: the target of a removed entry may already be deleted,
    // and the short circuit keeps it from being read. Method and depth are not compared, so a
    // registration that differs only in these counts as a repeat and the first method stays. A
    // null callback matches the entries of every callback.
    return e.removed == 0 && e.mode == mode && e.resource == resource &&
           (callback == nullptr || e.target->callback == callback);
  }

  const NxTransactionResource* resource;
  const NxBase* base;
  NxCallbackBase* callback;
  NxFuncCallback method;
  u16 mode;
  u16 depth;
};

// --- NxWatchSpecTable ---

NxWatchSpecTable::NxWatchSpecTable(u32 expected)
    : NxHashTable(NxHASH_SURROGATE, nullptr),
      pool_(sizeof(OriginEntry), expected < kPoolBytes / sizeof(OriginEntry) ? expected : 0, 8) {
  (void)SetExpectedSize(expected);  // a table that cannot grow yet still works
}

NxWatchSpecTable::~NxWatchSpecTable() { EraseBuckets(); }  // the pool frees the records

NxHashEntry* NxWatchSpecTable::CreateHashEntry(const char* key, void* value) {
  return CreateHashEntryX(key, value, 0);
}

NxHashEntry* NxWatchSpecTable::CreateHashEntryX(const char* key, void* value, unsigned int) {
  OriginEntry* o = NxTakePooledEntry<OriginEntry>(pool_);
  if (o == nullptr) return nullptr;
  NxRef ref;
  // The key is not text but the address of an NxRef, passed as a char pointer to suit the table's
  // interface.
  std::memcpy(static_cast<void*>(&ref), key, sizeof ref);
  o->entry.next = nullptr;
  o->entry.value = value;
  o->key[0] = ref.oid.L;
  // Database part 3 and H 0x0102 become 0x00030102. OriginKey takes the word apart again, so both
  // must change together.
  o->key[1] = (static_cast<u32>(ref.D) << 16) | ref.oid.H;
  return &o->entry;
}

void NxWatchSpecTable::DestroyHashEntry(NxHashEntry* entry) { pool_.PutEntry(entry); }

// --- NxTargetSpecTable ---

NxTargetSpecTable::NxTargetSpecTable()
    : NxHashTable(NxHASH_POINTER, nullptr), pool_(sizeof(NxTargetSpec), kTargetsPerBlock, 8) {}

NxTargetSpecTable::~NxTargetSpecTable() { EraseBuckets(); }  // the pool frees the records

NxHashEntry* NxTargetSpecTable::CreateHashEntry(const char* key, void* value) {
  return CreateHashEntryX(key, value, 0);
}

NxHashEntry* NxTargetSpecTable::CreateHashEntryX(const char* key, void* value, unsigned int) {
  NxTargetSpec* t = NxTakePooledEntry<NxTargetSpec>(pool_);
  if (t == nullptr) return nullptr;
  t->entry.next = nullptr;
  t->entry.value = value;
  // Here the key is the pointer's own value, not what it points to. The callback's address
  // therefore identifies it, and it must be forgotten before its memory is used for another
  // callback.
  t->key = static_cast<u64>(reinterpret_cast<uintptr_t>(key));
  t->count = 0;
  t->callback = static_cast<NxCallbackBase*>(value);
  return &t->entry;
}

void NxTargetSpecTable::DestroyHashEntry(NxHashEntry* entry) { pool_.PutEntry(entry); }

NxTargetSpec* NxTargetSpecTable::Find(const NxCallbackBase* callback) const {
  return reinterpret_cast<NxTargetSpec*>(LookUp(reinterpret_cast<const char*>(callback)));
}

NxTargetSpec* NxTargetSpecTable::Create(NxCallbackBase* callback) {
  return reinterpret_cast<NxTargetSpec*>(
      InsertValue(reinterpret_cast<const char*>(callback), callback));
}

void NxTargetSpecTable::Delete(NxTargetSpec* target) {
  (void)DeleteValue(reinterpret_cast<const char*>(target->callback), nullptr);
}

// --- NxCallbackMgr ---

NxCallbackMgr::NxCallbackMgr()
    : watches_(new (std::nothrow) NxWatchSpecTable(ExpectedOrigins())),
      entryPool_(sizeof(NxWatchSpecEntry), 0, 8) {
  // watches_ stays null then. Register answers ERR_NX_MEMORY and FindOrigin finds nothing, so the
  // other calls see an empty registry.
  if (watches_ == nullptr) NxCallMemoryHandler(sizeof(NxWatchSpecTable));
}

NxCallbackMgr::~NxCallbackMgr() { delete watches_; }

NxHashEntry* NxCallbackMgr::FindOrigin(const NxRef& origin) const {
  return watches_ != nullptr ? watches_->LookUp(reinterpret_cast<const char*>(&origin)) : nullptr;
}

NxWatchSpecEntry* NxCallbackMgr::FindSame(NxHashEntry* origin, const Candidate& c) const {
  for (NxWatchSpecEntry* e = static_cast<NxWatchSpecEntry*>(origin->value); e != nullptr;
       e = e->next) {
    if (c.Matches(*e)) return e;
  }
  return nullptr;
}

// A registration is an entry in its origin's list that points to its callback's target record. If
// one callback is registered twice alike on one origin and once on another, there are two entries,
// with counts 2 and 1, and the target's count is 2.
int NxCallbackMgr::Register(const NxWatchSpec* spec, const NxTransactionResource* resource) {
  if (spec == nullptr || spec->target.pCallback == nullptr) return ERR_NX_NO_TARGET;
  CSChecker lock("NxCallbackMgr::Register", NxCS_CALLBACK_MGR, globalThreadMgr);
  if (watches_ == nullptr) return ERR_NX_MEMORY;
  NxCallbackBase* callback = spec->target.pCallback;
  const Candidate candidate(*spec, resource, callback);
  NxTargetSpec* target = targets_.Find(callback);
  NxHashEntry* origin = FindOrigin(spec->originid);
  // A callback without a target record has no registration at all, so the origin's list need not
  // be searched for a repeat.
  if (origin != nullptr && target != nullptr) {
    if (NxWatchSpecEntry* same = FindSame(origin, candidate)) {
      ++same->count;
      return 0;
    }
  }
  // Everything the registration needs is taken before anything changes, so
  // that a pool that cannot grow leaves the registry as it was.
  NxWatchSpecEntry* entry = NxTakePooledEntry<NxWatchSpecEntry>(entryPool_);
  if (entry == nullptr) return ERR_NX_MEMORY;
  const bool newTarget = target == nullptr;
  if (newTarget && (target = targets_.Create(callback)) == nullptr) {
    entryPool_.PutEntry(entry);
    return ERR_NX_MEMORY;
  }
  if (origin == nullptr) {
    origin = watches_->InsertValue(reinterpret_cast<const char*>(&spec->originid), nullptr);
    if (origin == nullptr) {
      // Only a target made by this call is taken back; an older one still serves other
      // registrations.
      if (newTarget) targets_.Delete(target);
      entryPool_.PutEntry(entry);
      return ERR_NX_MEMORY;
    }
  }
  *entry = NxWatchSpecEntry{nullptr, candidate.resource, candidate.base, target, candidate.method,
                            candidate.mode, candidate.depth, 1, 0, nullptr};
  // The origin's value is used as the first link of the list, so an empty list needs no case of
  // its own. Appending at the end makes Notify call the methods in the order of their
  // registration.
  NxWatchSpecEntry** link = reinterpret_cast<NxWatchSpecEntry**>(&origin->value);
  while (*link != nullptr) link = &(*link)->next;
  *link = entry;
  // The first registration marks the callback; without the mark its ForgetCallback would return
  // before asking the registry.
  if (target->count == 0) callback->SetRegistered();
  ++target->count;
  return 0;
}

// The caller holds the registry's lock and passes an entry of this origin's list. When the list
// becomes empty the origin record is deleted too, so the caller must not read origin afterwards.
void NxCallbackMgr::RemoveEntry(NxHashEntry* origin, NxWatchSpecEntry* entry) {
  NxWatchSpecEntry** link = reinterpret_cast<NxWatchSpecEntry**>(&origin->value);
  while (*link != nullptr && *link != entry) link = &(*link)->next;
  if (*link == entry) *link = entry->next;  // entry->next stays for a running walk
  if (origin->value == nullptr) {
    // The key is copied out, so that the deletion does not work from a key inside the record it
    // deletes.
    const NxRef key = OriginKey(origin);
    (void)watches_->DeleteValue(reinterpret_cast<const char*>(&key), nullptr);
  }
  NxTargetSpec* target = entry->target;
  lastTarget_ = target;
  if (--target->count == 0) {
    // The mark is cleared while the target can still be read; the next step gives its record back
    // to the pool.
    target->callback->UnsetRegistered();
    targets_.Delete(target);
    lastTarget_ = nullptr;
  }
  entry->removed = 1;
  if (notifying_ > 0) {
    // A notification may still walk through this entry: it goes back to
    // the pool when the outermost notification ends.
    entry->deferredNext = deferred_;
    deferred_ = entry;
  } else {
    entryPool_.PutEntry(entry);
  }
}

template <class Drop>
void NxCallbackMgr::RemoveFrom(NxHashEntry* origin, Drop drop) {
  NxWatchSpecEntry* e = static_cast<NxWatchSpecEntry*>(origin->value);
  while (e != nullptr) {
    // Read before the removal, which may put the entry back into the pool.
    NxWatchSpecEntry* next = e->next;
    // The last removal may delete the origin record: stop reading it then.
    const bool last = next == nullptr;
    if (drop(*e)) {
      // With two entries that both go, the first removal leaves the second as head and last, so
      // only the second removal empties the list.
      const bool emptied = origin->value == e && last;
      RemoveEntry(origin, e);
      if (emptied) return;
    }
    e = next;
  }
}

void NxCallbackMgr::ReleaseDeferred() {
  while (deferred_ != nullptr) {
    NxWatchSpecEntry* e = deferred_;
    // The link is saved before the entry goes back to the pool, where it may be reused.
    deferred_ = e->deferredNext;
    entryPool_.PutEntry(e);
  }
}

int NxCallbackMgr::Unregister(const NxWatchSpec* spec, const NxTransactionResource* resource) {
  if (spec == nullptr) return ERR_NX_NOT_WATCHED;
  CSChecker lock("NxCallbackMgr::Unregister", NxCS_CALLBACK_MGR, globalThreadMgr);
  NxHashEntry* origin = FindOrigin(spec->originid);
  if (origin == nullptr) return ERR_NX_NOT_WATCHED;
  // If the spec names no callback, the first entry with the same mode and resource is taken,
  // whichever callback it belongs to.
  NxWatchSpecEntry* same = FindSame(origin, Candidate(*spec, resource, spec->target.pCallback));
  if (same == nullptr) return ERR_NX_NOT_WATCHED;
  // After two equal registrations the first call lowers the count from 2 to 1 and leaves the
  // entry; the second removes it.
  if (--same->count > 0) return 0;
  RemoveEntry(origin, same);
  return 0;
}

// The answer is a return code, not a truth value: 0 means the registration exists.
int NxCallbackMgr::IsSpecExist(const NxWatchSpec* spec, const NxTransactionResource* resource) {
  if (spec == nullptr) return ERR_NX_NOT_WATCHED;
  CSChecker lock("NxCallbackMgr::IsSpecExist", NxCS_CALLBACK_MGR, globalThreadMgr);
  NxHashEntry* origin = FindOrigin(spec->originid);
  if (origin == nullptr) return ERR_NX_NOT_WATCHED;
  return FindSame(origin, Candidate(*spec, resource, spec->target.pCallback)) != nullptr
             ? 0
             : ERR_NX_NOT_WATCHED;
}

int NxCallbackMgr::Notify(const NxWatchSpec* spec, const NxTransactionResource* resource,
                          NxObjectNote* note) {
  if (spec == nullptr) return 0;
  CSChecker lock("NxCallbackMgr::Notify", NxCS_CALLBACK_MGR, globalThreadMgr);
  NxHashEntry* origin = FindOrigin(spec->originid);
  if (origin == nullptr) return 0;
  const Candidate candidate(*spec, resource, spec->target.pCallback);
  int result = 0;
  // Counts nested notifications. If a method notifies again the count goes to 2, and the inner
  // end, back at 1, releases nothing because the outer walk may still stand on a removed entry.
  ++notifying_;
  // A method may register and unregister, also on this origin: removed
  // entries keep their links until the walk ends, and are skipped.
  for (NxWatchSpecEntry* e = static_cast<NxWatchSpecEntry*>(origin->value); e != nullptr;
       e = e->next) {
    if (!candidate.Matches(*e) || e->target->callback == nullptr) continue;
    // An entry registered without a method reaches the callback's own Notify through
    // NxMethodRef::Call.
    NxMethodRef method(e->target->callback, e->method);
    // Each call overwrites the answer: methods returning 5 and then 0 give 0. The registry's lock
    // is held throughout the calls.
    result = method.Call(note);
  }
  if (--notifying_ == 0) ReleaseDeferred();
  return result;
}

int NxCallbackMgr::GetRegisteredWatches(const NxRef& origin, NxWatchSpecList* list) {
  CSChecker lock("NxCallbackMgr::Notify", NxCS_CALLBACK_MGR, globalThreadMgr);
  NxHashEntry* found = FindOrigin(origin);
  if (list != nullptr) {
    // The list points at the registry's own record and copies nothing, so it can be walked only
    // while that origin stays registered. For an unknown origin it is left empty.
    list->origin_ = found;
    list->current_ = nullptr;
  }
  return found != nullptr ? 0 : ERR_NX_RANGE;
}

int NxCallbackMgr::Forget(NxCallbackBase* callback, const NxTransactionResource*) {
  if (callback == nullptr) return 0;
  CSChecker lock("NxCallbackMgr::Forget", NxCS_CALLBACK_MGR, globalThreadMgr);
  // The target record tells whether any registration is left, which saves a walk over the origins.
  // It also covers a null watches_, since Register makes no target without that table.
  if (targets_.Find(callback) == nullptr) return 1;
  auto ofCallback = [callback](const NxWatchSpecEntry& e) {
    return e.removed == 0 && e.target->callback == callback;
  };
  // A set keeps its watches under its own callback id: look there first.
  NxRef own;
  (void)callback->GetID(own);
  if (NxHashEntry* origin = FindOrigin(own)) RemoveFrom(origin, ofCallback);
  if (targets_.Find(callback) == nullptr) return 1;
  NxHashIterator it;
  for (NxHashEntry* origin = watches_->FirstEntry(it); origin != nullptr;
       origin = watches_->NextEntry(it)) {
    // Entries go whole, whatever their repeat count. The walk stops as soon as the target record
    // is gone, as nothing can then be left to find.
    RemoveFrom(origin, ofCallback);
    if (targets_.Find(callback) == nullptr) return 1;
  }
  return 0;
}

int NxCallbackMgr::Forget(NxBase* base) {
  CSChecker lock("NxCallbackMgr::Forget", NxCS_CALLBACK_MGR, globalThreadMgr);
  if (watches_ == nullptr) return 0;
  NxHashIterator it;
  for (NxHashEntry* origin = watches_->FirstEntry(it); origin != nullptr;
       origin = watches_->NextEntry(it)) {
    // Registrations made without a resource have a null base, so they stay when a real base is
    // forgotten.
    RemoveFrom(origin,
               [base](const NxWatchSpecEntry& e) { return e.removed == 0 && e.base == base; });
  }
  return 0;
}

// --- NxWatchSpecList ---

int NxWatchSpecList::Fill(NxWatchSpec& spec) const {
  // Past the last entry the caller's spec is left untouched. A registration made three times is
  // listed once, and its count is not reported.
  if (current_ == nullptr) return ERR_NX_RANGE;
  spec = NxWatchSpec();
  spec.target.pCallback = current_->target->callback;
  spec.target.MethodCallback = current_->method;
  spec.depth = current_->depth == kOtherDepth ? static_cast<NxDepthMode>(kDummyDepth)
                                              : static_cast<NxDepthMode>(current_->depth);
  spec.originid = OriginKey(origin_);
  spec.mode = current_->mode;
  return 0;
}

int NxWatchSpecList::GetFirst(NxWatchSpec& spec) {
  current_ = origin_ != nullptr ? static_cast<NxWatchSpecEntry*>(origin_->value) : nullptr;
  return Fill(spec);
}

int NxWatchSpecList::GetNext(NxWatchSpec& spec) {
  // At the end current_ stays null, so further calls keep answering ERR_NX_RANGE instead of
  // starting over; only GetFirst goes back to the head.
  if (current_ != nullptr) current_ = current_->next;
  return Fill(spec);
}

// Both numbers are 0 while there is no registry.
u32 GetTargetObjectNum() { return pWatchs != nullptr ? pWatchs->TargetCount() : 0; }
u32 GetWatchedObjectNum() { return pWatchs != nullptr ? pWatchs->OriginCount() : 0; }
