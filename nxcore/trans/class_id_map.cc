// Class-id sorted maps and the bucket map.
#include "inc/nxclassidmap.h"

#include "inc/nxerror.h"
#include "inc/tools/nxcontainer_codes.h"

namespace {

// Keeps class ids paired with untyped pointers in one sorted list, ordered by class number and
// then by version, so {5,2} comes before {6,0}. Insertion relies on the position that a missed
// search reports, which is where the new key belongs. The bucket map is a layer over this that
// stores its keys with version 0. Both layers share cache_, which spares the bucket map a search
// and must be reset whenever the entry it names leaves the list.
int CompareEntries(NxVArray*, const void* key, const void* element) {
  const auto* a = static_cast<const NxClassIdSortedMap::Entry*>(key);
  const auto* b = static_cast<const NxClassIdSortedMap::Entry*>(element);
  if (a->classId.classNumber != b->classId.classNumber) {
    return a->classId.classNumber < b->classId.classNumber ? -1 : 1;
  }
  if (a->classId.version != b->classId.version) {
    return a->classId.version < b->classId.version ? -1 : 1;
  }
  return 0;
}

}  // namespace

NxClassIdSortedMap::NxClassIdSortedMap() : list_(sizeof(Entry), 8, nullptr) {
  list_.SetCompare(CompareEntries);
}

NxClassIdSortedMap::~NxClassIdSortedMap() = default;

int NxClassIdSortedMap::Search(const NxClassId& classId, Entry* out, short* pos) {
  ++searches_;
  Entry key{classId, nullptr};
  u32 at = 0;
  int rc = list_.Search(&key, &at, out);
  if (pos != nullptr) *pos = static_cast<short>(at);
  return rc == 0 ? 0 : ERR_NXC_BAD_INDEX;
}

int NxClassIdSortedMap::SortedInsert(const NxClassId& classId, void* value, short* pos) {
  Entry entry{classId, value};
  short at = 0;
  // A duplicate leaves the list untouched and reports the position of the entry already there.
  if (Search(classId, nullptr, &at) == 0) {
    if (pos != nullptr) *pos = at;
    return ERR_NX_DUPLICATE_ENTRY;
  }
  cache_ = entry;
  if (pos != nullptr) *pos = at;
  int rc = list_.Insert(static_cast<u32>(at), &entry);
  if (rc < 0) cache_ = Entry{NxClassId(0xFFFF, 0), nullptr};  // nothing inserted
  return rc;
}

int NxClassIdSortedMap::Get(short pos, Entry* out) {
  if (pos < 0 || static_cast<u32>(pos) >= list_.GetCount()) return ERR_NXC_BAD_INDEX;
  return list_.Get(static_cast<u32>(pos), out);
}

int NxClassIdSortedMap::Delete(short pos) {
  if (pos < 0 || static_cast<u32>(pos) >= list_.GetCount()) return ERR_NXC_BAD_INDEX;
  // Looked up before the deletion, because afterwards this position names another entry or none.
  Entry* e = static_cast<Entry*>(list_.Element(static_cast<u32>(pos)));
  // The cache must not name a deleted entry.
  if (e != nullptr && CompareEntries(nullptr, e, &cache_) == 0) {
    cache_ = Entry{NxClassId(0xFFFF, 0), nullptr};
  }
  return list_.Delete(static_cast<u32>(pos), 1);
}

void NxClassIdSortedMap::Clear() {
  (void)list_.Clear();  // frees the storage; cannot fail
  cache_ = Entry{NxClassId(0xFFFF, 0), nullptr};
}

// ---------------------------------------------------------------------------

int NxBucketMap::Insert(const NxClassId& classId, NxBucket* bucket, short* pos) {
  // Versions are folded to 0, so {300,1} and {300,2} share the key {300,0}; inserting the second
  // returns ERR_NX_DUPLICATE_ENTRY.
  int rc = SortedInsert(NxClassId(classId.classNumber, 0), bucket, pos);
  if (rc == ERR_NXC_FULL || rc == ERR_NXC_BAD_INDEX) return ERR_NX_MEMORY;
  return rc;
}

int NxBucketMap::Get(NxBucket*& bucket, short pos) {
  Entry e{};
  int rc = NxClassIdSortedMap::Get(pos, &e);
  if (rc < 0) {
    bucket = nullptr;
    return rc;
  }
  cache_ = e;
  bucket = static_cast<NxBucket*>(e.value);
  return 0;
}

int NxBucketMap::Get(NxBucket*& bucket, const NxClassId& classId, short* pos) {
  // 0xFFFF marks an empty cache, so asking for that class number goes to the search instead of
  // matching the marker.
  if (cache_.classId.classNumber != 0xFFFF && cache_.classId.classNumber == classId.classNumber) {
    bucket = static_cast<NxBucket*>(cache_.value);
  } else {
    Entry e{};
    if (Search(NxClassId(classId.classNumber, 0), &e, pos) != 0) {
      bucket = nullptr;
      return ERR_NX_BUCKET_NOT_FOUND;
    }
    cache_ = e;
    bucket = static_cast<NxBucket*>(e.value);
  }
  // An entry whose stored pointer is null counts as not found here, although Get by position
  // returns 0 for it.
  return bucket != nullptr ? 0 : ERR_NX_BUCKET_NOT_FOUND;
}
