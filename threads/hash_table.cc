// NxHashTable: chained buckets, quadrupled at an average chain length of 4.
#include <cstdlib>
#include <cstring>
#include <new>

#include "inc/nxhash.h"
#include "inc/nxsynch.h"
#include "threads/report.h"

namespace {

// These starting values belong together: 4 buckets grow at 16 entries, an average chain of 4, and
// a shift of 28 leaves 4 hash bits, of which the mask 3 uses the low 2.
constexpr u32 kInitialBuckets = 4;
constexpr u32 kInitialThreshold = 16;
constexpr u32 kInitialShift = 28;
constexpr u32 kMultiplier = 1103515245u;
constexpr size_t kValueKeySize = 8;

// Enters the caller's lock object, when one is given, for a scope.
class LockScope {
 public:
  explicit LockScope(const NxMTObj* lock) : lock_(lock) {
    if (lock_ != nullptr) lock_->BeginCriticalSection();
  }
  ~LockScope() {
    if (lock_ != nullptr) lock_->EndCriticalSection();
  }
  // A copy would leave the same critical section twice.
  LockScope(const LockScope&) = delete;
  LockScope& operator=(const LockScope&) = delete;

 private:
  const NxMTObj* lock_;
};

// Works in wrapping 32-bit arithmetic: "ab" gives 9 * 97 + 98 = 971. The cast through i8 makes
// bytes from 0x80 up hash alike whether plain char is signed or not.
u32 StringHash(const char* text) {
  u32 h = 0;
  for (const char* p = text; *p != 0; ++p) h = 9u * h + static_cast<u32>(static_cast<i8>(*p));
  return h;
}

// Keeps the top bits of the low 32 bits of the product. With shift 28, the value 3 gives
// 3310545735 >> 28 = 12. The result depends on the shift, so such a hash is out of date once the
// table grows.
u32 ShiftedProduct(u64 value, u32 shift) {
  return static_cast<u32>(value * kMultiplier) >> shift;
}

// The parts of an object reference in memory: B at 0, L at 4, H at 8,
// the database part at 10.
void ReferenceParts(const char* ref, u32& low, u32& high) {
  // Copied bytewise, so the reference need not be aligned. A database part of 2 and an H of 5 give
  // high = 2 * 65536 + 5 = 131077.
  u16 h, d;
  std::memcpy(&low, ref + 4, 4);
  std::memcpy(&h, ref + 8, 2);
  std::memcpy(&d, ref + 10, 2);
  high = static_cast<u32>(d) * 65536u + h;
}

u64 PointerValue(const char* key) { return static_cast<u64>(reinterpret_cast<uintptr_t>(key)); }

u64 StoredValue(const NxHashEntry* e) {
  u64 v;
  std::memcpy(&v, e->KeyArea(), sizeof v);
  return v;
}

// Key kind 65531: a pointer by value, its low 32 bits as hash, stored in
// 8 bytes.
NxHashEntry* PointerLowFind(const NxHashTable* t, const char* key, u32& hash, NxHashEntry* entry,
                            NxHashEntry*& previous) {
  // The find functions work in two modes. Given an entry, they ignore the key and only compute
  // that entry's hash, which is what Grow needs. Given none, they hash the key and search its
  // bucket, and previous then serves Unlink.
  if (entry != nullptr) {
    hash = static_cast<u32>(StoredValue(entry));
    return entry;
  }
  const u64 v = PointerValue(key);
  hash = static_cast<u32>(v);
  // Pointers that differ only above bit 31 share a hash, so the search compares all 64 bits.
  return t->SearchBucket(hash, previous, [v](NxHashEntry* e) { return StoredValue(e) == v; });
}

// The order of the bytes does not count: {1, 2} and {2, 1} both sum to 3 and share a bucket, where
// memcmp tells them apart.
u32 ByteSumHash(const u8* bytes, u32 n, u32 shift) {
  u32 sum = 0;
  for (u32 i = 0; i < n; ++i) sum += bytes[i];
  return ShiftedProduct(sum, shift);
}

}  // namespace

NxHashEntry* StringFind(const NxHashTable* t, const char* key, u32& hash, NxHashEntry* entry,
                        NxHashEntry*& previous) {
  if (entry != nullptr) {
    hash = StringHash(entry->KeyArea());
    return entry;
  }
  hash = StringHash(key);
  return t->SearchBucket(hash, previous,
                         [key](NxHashEntry* e) { return std::strcmp(e->KeyArea(), key) == 0; });
}

NxHashEntry* OneNxPtrFind(const NxHashTable* t, const char* key, u32& hash, NxHashEntry* entry,
                          NxHashEntry*& previous) {
  if (entry != nullptr) {
    hash = ShiftedProduct(StoredValue(entry), t->HashShift());
    return entry;
  }
  const u64 v = PointerValue(key);
  hash = ShiftedProduct(v, t->HashShift());
  return t->SearchBucket(hash, previous, [v](NxHashEntry* e) { return StoredValue(e) == v; });
}

// The caller's key is a full reference, while the entry holds just the two packed words. Bytes 0
// to 3 of the reference take no part, so references differing only there match. Low 6 and high
// 131077 hash to 131075.
NxHashEntry* NxSurrFind(const NxHashTable* t, const char* key, u32& hash, NxHashEntry* entry,
                        NxHashEntry*& previous) {
  u32 stored[2];
  if (entry != nullptr) {
    std::memcpy(stored, entry->KeyArea(), sizeof stored);
    hash = stored[1] ^ stored[0];
    return entry;
  }
  u32 low, high;
  ReferenceParts(key, low, high);
  hash = high ^ low;
  return t->SearchBucket(hash, previous, [low, high](NxHashEntry* e) {
    u32 s[2];
    std::memcpy(s, e->KeyArea(), sizeof s);
    return s[0] == low && s[1] == high;
  });
}

// The value is itself the key, compared by address. Both must be the same pointer, or the entry is
// filed under one hash and moved under another at growth. The shift drops the low three bits,
// which are 0 in 8-byte aligned addresses.
NxHashEntry* ValuePointerFind(const NxHashTable* t, const char* key, u32& hash, NxHashEntry* entry,
                              NxHashEntry*& previous) {
  if (entry != nullptr) {
    hash = static_cast<u32>(reinterpret_cast<uintptr_t>(entry->value)) >> 3;
    return entry;
  }
  hash = static_cast<u32>(PointerValue(key)) >> 3;
  return t->SearchBucket(hash, previous, [key](NxHashEntry* e) { return e->value == key; });
}

// The key is the string the value points to. It must stay alive and unchanged while the entry is
// in the table, because searches and growth read it again.
NxHashEntry* StringPointerFind(const NxHashTable* t, const char* key, u32& hash, NxHashEntry* entry,
                               NxHashEntry*& previous) {
  if (entry != nullptr) {
    hash = StringHash(static_cast<const char*>(entry->value));
    return entry;
  }
  hash = StringHash(key);
  return t->SearchBucket(hash, previous, [key](NxHashEntry* e) {
    return std::strcmp(static_cast<const char*>(e->value), key) == 0;
  });
}

// The sum picks the bucket and memcmp over the full key size decides, so a key must have at least
// GetKeySize() readable bytes.
NxHashEntry* ByteArrayFind(const NxHashTable* t, const char* key, u32& hash, NxHashEntry* entry,
                           NxHashEntry*& previous) {
  const u32 n = t->GetKeySize();
  if (entry != nullptr) {
    hash = ByteSumHash(reinterpret_cast<const u8*>(t->GetKey(*entry)), n, t->HashShift());
    return entry;
  }
  hash = ByteSumHash(reinterpret_cast<const u8*>(key), n, t->HashShift());
  return t->SearchBucket(hash, previous, [t, key, n](NxHashEntry* e) {
    return std::memcmp(t->GetKey(*e), key, n) == 0;
  });
}

namespace {
// A kind that is none of the named values is itself the key length in bytes, which ByteArrayFind
// reads back through GetKeySize.
NxHashFindFunction DefaultFind(u16 kind) {
  switch (kind) {
    case NxHASH_STRING: return StringFind;
    case NxHASH_POINTER: return OneNxPtrFind;
    case NxHASH_SURROGATE: return NxSurrFind;
    case NxHASH_VALUE_POINTER: return ValuePointerFind;
    case NxHASH_POINTER_LOW: return PointerLowFind;
    case NxHASH_VALUE_STRING: return StringPointerFind;
    default: return ByteArrayFind;
  }
}

bool StoresNoKey(u16 kind) {
  return kind == NxHASH_VALUE_STRING || kind == NxHASH_VALUE_POINTER ||
         kind == NxHASH_SUBCLASS_KEY || kind == NxHASH_CUSTOM;
}
}  // namespace

// Starts on the array inside the object, so a small table allocates no buckets. That array must
// not be freed, hence the comparisons with initial elsewhere.
NxHashTable::NxHashTable(unsigned short kind, NxHashFindFunction findFunction)
    : buckets(initial), initial{}, find(findFunction != nullptr ? findFunction : DefaultFind(kind)),
      keyKind(kind) {}

// Frees the entries directly, without DestroyHashEntry, and leaves alone whatever their values
// point to.
NxHashTable::~NxHashTable() {
  for (u32 b = 0; b < bucketCount; ++b) {
    NxHashEntry* e = buckets[b];
    while (e != nullptr) {
      NxHashEntry* next = e->next;
      std::free(e);  // the entries were made with the plain allocator
      e = next;
    }
  }
  if (buckets != initial) std::free(buckets);
}

// The key is read for the string kind only, so CloneHashEntry can pass null for the others. "abc"
// needs 4 bytes with its terminator; a byte-array kind of 12 needs 12.
size_t NxHashTable::StoredKeySize(const char* key) const {
  switch (keyKind) {
    case NxHASH_STRING: return std::strlen(key) + 1;
    case NxHASH_POINTER:
    case NxHASH_POINTER_LOW:
    case NxHASH_SURROGATE: return kValueKeySize;
    default: return StoresNoKey(keyKind) ? 0 : keyKind;
  }
}

// One allocation holds the entry and, behind it, the key, so a single free releases both. The
// entry is not linked yet, and null means that memory ran out.
NxHashEntry* NxHashTable::CreateHashEntry(const char* key, void* value) {
  const size_t keySize = StoredKeySize(key);
  const size_t size = sizeof(NxHashEntry) + keySize;
  NxHashEntry* e = static_cast<NxHashEntry*>(std::malloc(size));
  if (e == nullptr) {
    nxthreads::CallMemoryHandler(size);
    return nullptr;
  }
  e->next = nullptr;
  e->value = value;
  switch (keyKind) {
    // Stores the pointer's own value, not the bytes it points to.
    case NxHASH_POINTER:
    case NxHASH_POINTER_LOW: {
      const u64 v = PointerValue(key);
      std::memcpy(e->KeyArea(), &v, sizeof v);
      break;
    }
    case NxHASH_SURROGATE: {
      u32 parts[2];
      ReferenceParts(key, parts[0], parts[1]);
      std::memcpy(e->KeyArea(), parts, sizeof parts);
      break;
    }
    default:
      if (keySize > 0) std::memcpy(e->KeyArea(), key, keySize);
      break;
  }
  return e;
}

// The inserting methods pass the hash they already have. This version does not keep it in the
// entry, which is why Grow computes it again.
NxHashEntry* NxHashTable::CreateHashEntryX(const char* key, void* value, unsigned int hash) {
  (void)hash;
  return CreateHashEntry(key, value);
}

void NxHashTable::DestroyHashEntry(NxHashEntry* entry) { std::free(entry); }

void NxHashTable::ChangeHashEntry(NxHashEntry* entry, void* value) { entry->value = value; }

// Copies the stored key bytes as they are and leaves the copy unlinked. Kinds that store no key
// fail the assertion.
int NxHashTable::CloneHashEntry(const NxHashEntry& source, NxHashEntry*& copy) const {
  NX_THREADS_ASSERT(!StoresNoKey(keyKind), "\"You must have a special space for the key.\"");
  const size_t keySize =
      keyKind == NxHASH_STRING ? std::strlen(source.KeyArea()) + 1 : StoredKeySize(nullptr);
  const size_t size = sizeof(NxHashEntry) + keySize;
  copy = static_cast<NxHashEntry*>(std::malloc(size));
  if (copy == nullptr) {
    nxthreads::CallMemoryHandler(size);
    return ERR_NX_MEMORY;
  }
  copy->next = nullptr;
  copy->value = GetValue(source);
  std::memcpy(copy->KeyArea(), source.KeyArea(), keySize);
  return 0;
}

int NxHashTable::CreateHashTable(NxHashTable*& table) const {
  table = new (std::nothrow) NxHashTable(keyKind, find);
  if (table == nullptr) {
    nxthreads::CallMemoryHandler(sizeof(NxHashTable));
    return ERR_NX_MEMORY;
  }
  return 0;
}

// Puts the entry at the head of its chain. The 16th entry of a fresh table triggers growth, after
// which the bucket derived from this hash may no longer be the entry's own.
void NxHashTable::Link(NxHashEntry* entry, u32 hash) {
  NxHashEntry*& head = buckets[hash & mask];
  entry->next = head;
  head = entry;
  ++entryCount;
  // A failed growth keeps the table as it is; the entry is in.
  if (entryCount >= growThreshold) (void)Grow(1);
}

// A null previous means that the entry heads its chain. Previous and hash must come from a search
// made since the last change to the table, or the wrong link is rewritten.
void NxHashTable::Unlink(NxHashEntry* entry, NxHashEntry* previous, u32 hash) {
  if (previous != nullptr) {
    previous->next = entry->next;
  } else {
    buckets[hash & mask] = entry->next;
  }
  entry->next = nullptr;
  --entryCount;
}

// Each step quadruples the table: from the start, one step takes the buckets from 4 to 16, the
// threshold from 16 to 64, the shift from 28 to 26 and the mask from 3 to 15. A refused growth
// returns 0 as well, with nothing changed.
int NxHashTable::Grow(unsigned int steps) {
  // The hash shift cannot drop below 0.
  if (steps == 0 || 2 * steps > hashShift) return 0;
  const u32 newCount = bucketCount << (2 * steps);
  const size_t size = sizeof(NxHashEntry*) * newCount;
  // Allocated before any field changes, so a failure leaves the table usable.
  NxHashEntry** grown = static_cast<NxHashEntry**>(std::calloc(newCount, sizeof(NxHashEntry*)));
  if (grown == nullptr) {
    nxthreads::CallMemoryHandler(size);
    return ERR_NX_MEMORY;
  }
  NxHashEntry** old = buckets;
  const u32 oldCount = bucketCount;
  // The new sizes must be in place before the loop, because find reads the hash shift and would
  // otherwise compute hashes for the old table.
  buckets = grown;
  bucketCount = newCount;
  growThreshold <<= 2 * steps;
  hashShift -= 2 * steps;
  for (unsigned int i = 0; i < steps; ++i) mask = mask * 4 + 3;
  for (u32 b = 0; b < oldCount; ++b) {
    NxHashEntry* e = old[b];
    while (e != nullptr) {
      NxHashEntry* next = e->next;
      u32 hash = 0;
      NxHashEntry* previous = nullptr;
      find(this, nullptr, hash, e, previous);
      // The entries themselves are relinked, not copied, so pointers to them stay valid. Their
      // buckets and order change, so iterators and positions do not survive.
      e->next = buckets[hash & mask];
      buckets[hash & mask] = e;
      e = next;
    }
  }
  if (old != initial) std::free(old);
  return 0;
}

// REQUIRES: an allocated bucket array and no entries. The inline array cannot be freed, and
// entries still linked would be lost.
void NxHashTable::ReleaseBuckets() {
  std::free(buckets);
  buckets = initial;
  // Growth leaves the old chain heads in the inline array, so it must be cleared before it serves
  // again.
  std::memset(initial, 0, sizeof initial);
  bucketCount = kInitialBuckets;
  growThreshold = kInitialThreshold;
  hashShift = kInitialShift;
  mask = kInitialBuckets - 1;
}

NxHashEntry* NxHashTable::LookUp(const char* key) const {
  // An empty table holds no key: the look-up needs no hash. Tables that
  // are mostly empty are looked in on every load (a resource's records
  // and objects while none is held).
  if (entryCount == 0) return nullptr;
  u32 hash;
  NxHashEntry* previous;
  return find(this, key, hash, nullptr, previous);
}

// Null means either a missing key or a stored null value.
void* NxHashTable::GetValueFast(const char* key) const {
  NxHashEntry* e = LookUp(key);
  return e != nullptr ? GetValue(*e) : nullptr;
}

// The lock covers the look-up only, not the caller's later use of the value.
void* NxHashTable::GetValue(const char* key, const NxMTObj* lock) const {
  LockScope scope(lock);
  return GetValueFast(key);
}

// Create and replace choose what is allowed: 1 and 0 only insert, 0 and 1 only overwrite. A
// refusal gives ERR_NX_RANGE in both cases. Overwriting keeps the stored key.
int NxHashTable::ChangeValue(const char* key, void* value, int create, int replace,
                             const NxMTObj* lock) {
  LockScope scope(lock);
  u32 hash;
  NxHashEntry* previous;
  NxHashEntry* e = find(this, key, hash, nullptr, previous);
  if (e != nullptr) {
    if (replace == 0) return ERR_NX_RANGE;
    ChangeHashEntry(e, value);
    return 0;
  }
  if (create == 0) return ERR_NX_RANGE;
  e = CreateHashEntryX(key, value, hash);
  if (e == nullptr) return ERR_NX_MEMORY;
  Link(e, hash);
  return 0;
}

// Null means that the key is already there or that memory ran out. Takes no lock, so the caller
// must hold one if the table is shared.
NxHashEntry* NxHashTable::InsertValue(const char* key, void* value) {
  u32 hash;
  NxHashEntry* previous;
  if (find(this, key, hash, nullptr, previous) != nullptr) return nullptr;
  NxHashEntry* e = CreateHashEntryX(key, value, hash);
  if (e != nullptr) Link(e, hash);
  return e;
}

int NxHashTable::DeleteValue(const char* key, const NxMTObj* lock) {
  LockScope scope(lock);
  u32 hash;
  NxHashEntry* previous;
  NxHashEntry* e = find(this, key, hash, nullptr, previous);
  if (e == nullptr) return ERR_NX_RANGE;
  // Unlinked first, because Unlink still reads the entry's next pointer.
  Unlink(e, previous, hash);
  DestroyHashEntry(e);
  if (keyKind != NxHASH_SUBCLASS_KEY) ShrinkWhenEmpty();
  return 0;
}

void* NxHashTable::Remove(const char* key) {
  void* value = nullptr;
  (void)RemoveIf(key, [&](const NxHashEntry* e) {
    // Read while the entry still exists; a missing key leaves the result null.
    value = GetValue(*e);
    return true;
  });
  return value;
}

// Keeps the bucket array at its grown size, ready for refilling.
int NxHashTable::EmptyTable(const NxMTObj* lock) {
  LockScope scope(lock);
  for (u32 b = 0; b < bucketCount; ++b) {
    NxHashEntry* e = buckets[b];
    buckets[b] = nullptr;
    while (e != nullptr) {
      NxHashEntry* next = e->next;
      DestroyHashEntry(e);
      e = next;
    }
  }
  entryCount = 0;
  return 0;
}

// Forgets the entries without freeing them, so something else must own their memory.
void NxHashTable::EraseBuckets() {
  std::memset(buckets, 0, sizeof(NxHashEntry*) * bucketCount);
  entryCount = 0;
}

// Expecting 100 entries in a fresh table takes the threshold from 16 over 64 to 256, which is 2
// steps and 64 buckets. The 64-bit threshold cannot wrap in the loop, and a small n never shrinks
// the table.
int NxHashTable::SetExpectedSize(unsigned int n) {
  unsigned int steps = 0;
  for (u64 threshold = growThreshold; threshold < n; threshold <<= 2) ++steps;
  return Grow(steps);
}

int NxHashTable::RebuildTable() { return Grow(1); }

NxHashEntry* NxHashTable::FirstEntry(NxHashIterator& it) const {
  it.bucket = 0;
  it.next = buckets[0];
  return NextEntry(it);
}

// The iterator already holds the successor of the entry it returns, so the caller may destroy that
// entry. Growth during the walk breaks it.
NxHashEntry* NxHashTable::NextEntry(NxHashIterator& it) const {
  while (it.next == nullptr) {
    if (++it.bucket >= bucketCount) {
      it.bucket = bucketCount;
      return nullptr;
    }
    it.next = buckets[it.bucket];
  }
  NxHashEntry* e = it.next;
  it.next = e->next;
  return e;
}

// Leaves the iterator just behind the found entry, so NextEntry continues from there.
NxHashEntry* NxHashTable::FindEntry(const char* key, NxHashIterator& it) const {
  NxHashPosition pos;
  NxHashEntry* e = LookUp(key, pos);
  if (e != nullptr) {  // else the iterator stays
    it.bucket = pos.hashOrBucket;
    it.next = e->next;
  }
  return e;
}

NxHashEntry* NxHashTable::LookUp(const char* key, NxHashPosition& pos) const {
  pos = NxHashPosition();
  if (entryCount == 0) return nullptr;
  u32 hash;
  NxHashEntry* previous;
  NxHashEntry* e = find(this, key, hash, nullptr, previous);
  if (e != nullptr) {
    pos.current = e;
    pos.previous = previous;
    pos.hashOrBucket = hash & mask;
  }
  return e;
}

NxHashEntry* NxHashTable::GetFirst(NxHashPosition& pos) const {
  pos.current = nullptr;
  pos.previous = nullptr;
  pos.hashOrBucket = 0;
  return GetNext(pos);
}

// Has three starting points: the successor of current, the successor of previous when current was
// deleted, or the head of the bucket. In a chain A, B, C with B deleted, previous is A and its
// next is now C.
NxHashEntry* NxHashTable::GetNext(NxHashPosition& pos) const {
  u32 b = pos.hashOrBucket;
  NxHashEntry* candidate;
  if (pos.current != nullptr) {
    pos.previous = pos.current;
    candidate = pos.current->next;
  } else {
    candidate = pos.previous != nullptr ? pos.previous->next : (b < bucketCount ? buckets[b] : nullptr);
  }
  while (candidate == nullptr && b + 1 < bucketCount) {
    candidate = buckets[++b];
    pos.previous = nullptr;
  }
  pos.current = candidate;
  pos.hashOrBucket = b;
  return candidate;
}

int NxHashTable::Delete(NxHashPosition& pos, int advance) {
  NxHashEntry* e = pos.current;
  if (e == nullptr || pos.hashOrBucket >= bucketCount) return ERR_NX_ILLEGAL_USE;
  NxHashEntry*& link = pos.previous != nullptr ? pos.previous->next : buckets[pos.hashOrBucket];
  // A position whose link no longer leads to its entry is refused before anything changes.
  if (link != e) return ERR_NX_ILLEGAL_USE;
  link = e->next;
  --entryCount;
  DestroyHashEntry(e);
  // Without advance the position rests in the gap, and the next GetNext yields the deleted entry's
  // successor.
  pos.current = nullptr;
  if (advance != 0) GetNext(pos);
  return 0;
}

// Only the hash is wanted from find; its result is ignored, so a key already present gets a second
// entry.
int NxHashTable::Create(NxHashPosition& pos, void* value) {
  u32 hash;
  NxHashEntry* previous;
  find(this, pos.key, hash, nullptr, previous);
  NxHashEntry* e = CreateHashEntryX(pos.key, value, hash);
  if (e == nullptr) return ERR_NX_MEMORY;
  pos.hashOrBucket = hash;
  pos.current = e;
  pos.previous = nullptr;
  Link(e, hash);
  return 0;
}

int NxHashTable::Clone(NxHashTable*& copy, const NxMTObj* lock) const {
  LockScope scope(lock);
  int rc = CreateHashTable(copy);
  if (rc != 0) {
    copy = nullptr;
    return rc;
  }
  NxHashIterator it;
  for (NxHashEntry* e = FirstEntry(it); e != nullptr; e = NextEntry(it)) {
    // No lock is passed, since the copy is not yet known to other threads.
    rc = copy->ChangeValue(GetKey(*e), GetValue(*e), 1, 1, nullptr);
    if (rc != 0) {
      delete copy;
      copy = nullptr;
      return rc;
    }
  }
  NX_THREADS_ASSERT(this->GetNum() == copy->GetNum(), "this->GetNum() == dest->GetNum()");
  return 0;
}

const char* NxHashTable::GetKey(const NxHashEntry& entry) const {
  switch (keyKind) {
    // The key area holds the pointer itself, so that pointer is returned and not the address of
    // the stored bytes.
    case NxHASH_POINTER:
    case NxHASH_POINTER_LOW:
      return reinterpret_cast<const char*>(static_cast<uintptr_t>(StoredValue(&entry)));
    // The value is the key.
    case NxHASH_VALUE_STRING:
    case NxHASH_VALUE_POINTER: return static_cast<const char*>(entry.value);
    case NxHASH_SUBCLASS_KEY:
    case NxHASH_CUSTOM:
      nxthreads::AssertFailed("\"You must have a seperate space for the key.\"", __FILE__,
                              __LINE__);
    default: return entry.KeyArea();
  }
}

void* NxHashTable::GetValue(const NxHashEntry& entry) const { return entry.value; }

unsigned int NxHashTable::GetKeySize() const {
  NX_THREADS_ASSERT(keyKind != 0, "keySize != 0");
  return keyKind;
}

// Finding every entry of a chain of n once takes n(n + 1) / 2 comparisons. Chains of 3 and 1 give
// 6 + 1 = 7 over 4 entries, an average of 1.75 with longest 3.
double NxHashTable::AverageSearch(unsigned int& longest) const {
  longest = 0;
  if (buckets == nullptr || entryCount == 0) return 0.0;
  u64 comparisons = 0;
  for (u32 b = 0; b < bucketCount; ++b) {
    u64 length = 0;
    for (NxHashEntry* e = buckets[b]; e != nullptr; e = e->next) ++length;
    comparisons += length * (length + 1) / 2;
    if (length > longest) longest = static_cast<unsigned int>(length);
  }
  return static_cast<double>(comparisons) / entryCount;
}
