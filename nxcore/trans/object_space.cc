// The object space and its table from object id to in-memory object.
#include "inc/nxobjspace.h"

#include <atomic>
#include <cstring>

#include "inc/nxerror.h"
#include "inc/nxobject.h"
#include "inc/tools/nxmemory.h"
#include "nxcore/inc/nxrefcoll.h"

namespace {

// The expected number of objects of a space, and the entries of one cache
// block.
constexpr u32 kExpectedObjects = 512;
constexpr u32 kEntriesPerBlock = 64;

// A table entry: the chain link and value, the stored hash, the tuple.
struct Ptr2SurrEntry {
  NxHashEntry entry;
  u32 hash;
  NxPtr2SurrTuple tuple;
};

u32 HashOf(const NxObjId& oid) { return oid.L ^ oid.H; }

NxHashEntry* Ptr2SurrFind(const NxHashTable* t, const char* key, u32& hash, NxHashEntry* entry,
                          NxHashEntry*& previous) {
  if (entry != nullptr) {
    hash = reinterpret_cast<Ptr2SurrEntry*>(entry)->hash;
    return entry;
  }
  const NxObjId& oid = *reinterpret_cast<const NxObjId*>(key);
  hash = HashOf(oid);
  previous = nullptr;
  for (NxHashEntry* e = t->Buckets()[hash & t->Mask()]; e != nullptr; e = e->next) {
    const Ptr2SurrEntry* p = reinterpret_cast<const Ptr2SurrEntry*>(e);
    if (p->hash == hash && p->tuple.oid == oid) return e;
    previous = e;
  }
  return nullptr;
}

NxPtr2SurrTuple* TupleOf(NxHashEntry* e) {
  return e != nullptr ? &reinterpret_cast<Ptr2SurrEntry*>(e)->tuple : nullptr;
}

const NxPtr2SurrTuple& TupleOf(const NxHashEntry& e) {
  return reinterpret_cast<const Ptr2SurrEntry&>(e).tuple;
}

// Whether the object has a link left (the low 30 bits of its state word).
bool HasLinks(const NxObject* object) { return object != nullptr && object->GetLinkCount() != 0; }

// The object's state word, reached the way a derived class may name it.
struct LinkWord : NxObject {
  static constexpr std::atomic<u32> NxObject::*kWord = &LinkWord::stateWord;
};

// Takes one link on the object unless it has none left, in one step: the
// last Forget drops the count to 0 by compare-and-exchange outside the
// space's section and then destroys the object, so a check followed by
// a separate increment could revive an object on its way out.
enum class Link { kTaken, kDying, kFull };

Link TakeLinkUnlessDying(NxObject* object) {
  std::atomic<u32>& word = object->*LinkWord::kWord;
  u32 seen = word.load(std::memory_order_acquire);
  for (;;) {
    const u32 count = seen & NxOBJ_MAX_LINKCOUNT;
    if (count == 0) return Link::kDying;
    if (count >= NxOBJ_MAX_LINKCOUNT) return Link::kFull;
    if (word.compare_exchange_weak(seen, seen + 1, std::memory_order_acq_rel)) return Link::kTaken;
  }
}

bool TakeLinkWhileAlive(NxObject* object) { return TakeLinkUnlessDying(object) == Link::kTaken; }

}  // namespace

NxPtr2Surr::NxPtr2Surr()
    : NxHashTable(NxHASH_CUSTOM, Ptr2SurrFind), cache_(sizeof(Ptr2SurrEntry), kEntriesPerBlock, 8) {
  (void)SetExpectedSize(kExpectedObjects);  // a table that cannot grow yet still works
  // Objects forgotten after each transaction empty the table: the next
  // transaction's find it as large as one of a few thousand objects made it.
  KeepBucketsWhenEmpty(1024);
}

NxPtr2Surr::~NxPtr2Surr() { EraseBuckets(); }  // the cache frees the entries

NxHashEntry* NxPtr2Surr::CreateHashEntryX(const char* key, void* value, unsigned int hash) {
  void* memory = cache_.GetEntry();
  if (memory == nullptr) {
    NxCallMemoryHandler(sizeof(Ptr2SurrEntry));
    return nullptr;
  }
  auto* e = new (memory) Ptr2SurrEntry();
  e->entry.next = nullptr;
  e->entry.value = &e->tuple;
  e->hash = hash;
  e->tuple.oid = *reinterpret_cast<const NxObjId*>(key);
  e->tuple.object = static_cast<NxObject*>(value);
  return &e->entry;
}

void NxPtr2Surr::DestroyHashEntry(NxHashEntry* entry) {
  reinterpret_cast<Ptr2SurrEntry*>(entry)->~Ptr2SurrEntry();
  cache_.PutEntry(entry);
}

void NxPtr2Surr::Register(const NxObjId& oid, NxObject* object, NxPtr2SurrTuple*& tuple) {
  tuple = TupleOf(InsertValue(reinterpret_cast<const char*>(&oid), object));
}

int NxPtr2Surr::UnRegister(const NxObjId& oid, const NxObject* object) {
  const bool removed = RemoveIf(reinterpret_cast<const char*>(&oid), [object](const NxHashEntry* e) {
    return object == nullptr || TupleOf(*e).object == object;
  });
  return removed ? 0 : ERR_NX_NOT_ASSIGNED;
}

int NxPtr2Surr::IsInList(const NxObjId& oid, NxPtr2SurrTuple*& tuple, int& pos,
                         NxHashIterator* it) const {
  NxHashIterator scratch;
  NxHashEntry* e = FindEntry(reinterpret_cast<const char*>(&oid), it != nullptr ? *it : scratch);
  tuple = TupleOf(e);
  pos = e != nullptr ? 0 : -1;
  return 0;
}

NxPtr2SurrTuple* NxPtr2Surr::Element(NxHashIterator& it) const { return TupleOf(FirstEntry(it)); }

NxPtr2SurrTuple* NxPtr2Surr::Element(u32 n, NxHashIterator& it) const {
  NxHashEntry* e = FirstEntry(it);
  for (u32 i = 0; i < n && e != nullptr; ++i) e = NextEntry(it);
  return TupleOf(e);
}

NxPtr2SurrTuple* NxPtr2Surr::ElementAndStep(NxHashIterator& it) const {
  return TupleOf(NextEntry(it));
}

void NxPtr2Surr::ResetDesc(const NxClassDict*) {
  NxHashIterator it;
  for (NxHashEntry* e = FirstEntry(it); e != nullptr; e = NextEntry(it)) {
    TupleOf(e)->desc = NxMetaTypeHandle();
  }
}

// ---------------------------------------------------------------------------

NxObjectSpace::~NxObjectSpace() = default;

u16 NxObjectSpace::Remember() {
  NxMTObjGuard guard(this);
  return ++refCount_;
}

u16 NxObjectSpace::Forget() {
  u16 left;
  {
    NxMTObjGuard guard(this);
    if (refCount_ == 0) return 0;
    left = --refCount_;
  }
  if (left == 0) delete this;
  return left;
}

void NxObjectSpace::Register(const NxObjId& oid, NxObject* object, NxPtr2SurrTuple*& tuple) {
  NxMTObjGuard guard(this);
  nts_Register(oid, object, tuple);
}

int NxObjectSpace::UnRegister(const NxObjId& oid, const NxObject* object) {
  NxMTObjGuard guard(this);
  return nts_UnRegister(oid, object);
}

int NxObjectSpace::nts_IsInList(const NxObjId& oid, NxPtr2SurrTuple*& tuple, int& pos,
                                NxHashIterator* it) {
  (void)table_.IsInList(oid, tuple, pos, it);
  if (tuple != nullptr && !HasLinks(tuple->object)) {
    tuple = nullptr;
    pos = -1;
  }
  return 0;
}

int NxObjectSpace::nts_GetInfo(const NxObjId& oid, NxPtr2SurrTuple*& tuple, int& pos,
                               u16 liveOnly) {
  (void)table_.IsInList(oid, tuple, pos, nullptr);
  if (tuple == nullptr) return 0;
  // An object without links is being destroyed: it does not count, and no
  // link is taken on it. Its last Forget may run at this very moment,
  // outside the space's section, so the link is taken in the same step
  // as the check.
  const bool dying = !HasLinks(tuple->object) ||
                     (liveOnly != 0 && TakeLinkUnlessDying(tuple->object) == Link::kDying);
  if (dying) {
    (void)table_.UnRegister(oid, nullptr);
    tuple = nullptr;
    pos = -1;
  }
  return 0;
}

NxObject* NxObjectSpace::FindObject(const NxObjId& oid, u16 liveOnly) {
  NxMTObjGuard guard(this);
  NxPtr2SurrTuple* tuple = nullptr;
  int pos = -1;
  (void)nts_GetInfo(oid, tuple, pos, liveOnly);
  return tuple != nullptr ? tuple->object : nullptr;
}

NxObject* NxObjectSpace::nts_GetObject(NxPtr2SurrTuple* tuple) {
  if (tuple == nullptr) return nullptr;
  if (tuple->object == nullptr || !TakeLinkWhileAlive(tuple->object)) {
    const NxObjId oid = tuple->oid;  // the tuple goes with its entry
    (void)table_.UnRegister(oid, nullptr);
    return nullptr;
  }
  return tuple->object;
}

u16 NxObjectSpace::GetProps(const NxObjId& oid) {
  NxMTObjGuard guard(this);
  NxPtr2SurrTuple* tuple = nullptr;
  int pos = -1;
  (void)table_.IsInList(oid, tuple, pos, nullptr);
  return tuple != nullptr ? tuple->props : 0;
}

void NxObjectSpace::SetProps(const NxObjId& oid, u16 props) {
  NxMTObjGuard guard(this);
  NxPtr2SurrTuple* tuple = nullptr;
  int pos = -1;
  (void)table_.IsInList(oid, tuple, pos, nullptr);
  if (tuple != nullptr) tuple->props = props;
}

u32 NxObjectSpace::GetNum() {
  NxMTObjGuard guard(this);
  return table_.GetNum();
}

int NxObjectSpace::AddAll(_NxReferenceCollection* collection) {
  NxMTObjGuard guard(this);
  return nts_AddAll(collection);
}

int NxObjectSpace::nts_AddAll(_NxReferenceCollection* collection) {
  if (collection == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  NxHashIterator it;
  for (NxPtr2SurrTuple* tuple = table_.Element(it); tuple != nullptr;
       tuple = table_.ElementAndStep(it)) {
    // An object without links is on its way out: a pointer to it would
    // soon dangle.
    if (tuple->object == nullptr || tuple->object->GetLinkCount() == 0) continue;
    const int rc = collection->Add(tuple->object);
    if (rc < 0) return rc;
  }
  return 0;
}

NxObject* NxObjectSpace::nts_FindRegistered(const NxObjId& oid) const {
  NxPtr2SurrTuple* tuple = nullptr;
  int pos = -1;
  (void)table_.IsInList(oid, tuple, pos, nullptr);
  return tuple != nullptr ? tuple->object : nullptr;
}
