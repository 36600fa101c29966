// The class mapping of a master dictionary: entries in their stored order,
// five hash indexes over keys each entry computes once, and the stored form
// (internal record 5 of the master dictionary's database).
//
// Stored form (little-endian, the type manager's record format): the
// administration's record header; u32 version (1 or 2), u16 next free
// unique class number, u32 entry count, then the entries. An entry of
// version 2 is the local class id (4), the dictionary id (u16), the unique
// class id (4), the type name (stored string), a u32 count of derived
// class ids and each of them (4). Version 1 puts a u16 length word before
// the local id (4), two before the unique id (4, 4), one before the name
// (its stored length) and one before each derived id (4); readers skip
// them unchecked. The writer always writes version 1. Changing it breaks
// every master dictionary.
#include <cstring>
#include <new>

#include "inc/nxbase.h"
#include "inc/nxclassmapping.h"
#include "inc/nxerror.h"
#include "inc/nxodcons.h"
#include "inc/nxtypmgr.h"
#include "inc/tools/memfile.h"
#include "inc/tools/nxmemory.h"
#include "inc/tools/nxoutstream.h"
#include "nxcore/inc/nxadmin.h"

namespace {

constexpr u32 kClassIdSize = 4;
constexpr u16 kWriteAccess = 0x0004;
// The smallest stored entry of each version: ids, dictionary id, an empty
// name (length, code set, language, 0x00, 0xFF) and the derived count.
constexpr u32 kEmptyStringSize = 6;
// Indexed by version: 28 bytes for version 1 and 20 for version 2. Slot 0 is a filler that must
// not become a divisor; LoadFromBase refuses other versions before it indexes.
constexpr u32 kSmallestEntry[3] = {0, 2 + 4 + 2 + 2 + 2 + 4 + 2 + kEmptyStringSize + 4,
                                   4 + 2 + 4 + kEmptyStringSize + 4};

void PutU16(u8* at, u16 v) {
  at[0] = static_cast<u8>(v);
  at[1] = static_cast<u8>(v >> 8);
}

void PutU32(u8* at, u32 v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<u8>(v >> (8 * i));
}

// Writes at a running position of a file, which grows; the first failure
// sticks.
class Writer {
 public:
  Writer(NxTypeMgr* tm, MemFile& file, int pos) : tm_(tm), file_(file), pos_(pos) {}
  void U16(u16 v) {
    u8 b[2];
    PutU16(b, v);
    Bytes(b, 2);
  }
  void U32(u32 v) {
    u8 b[4];
    PutU32(b, v);
    Bytes(b, 4);
  }
  // Asks the type manager for the stored size, lets it write the value into a buffer of that size
  // and appends the buffer. Sizes up to 16 bytes use the stack; only a larger image is allocated
  // and has to be freed.
  void Typed(char type, const void* value) {
    const u32 size = tm_->DiskLenGet(type, value, NX_FORMAT_RECORD, 1);
    u8 small[16];
    u8* image = size <= sizeof small ? small : new (std::nothrow) u8[size];
    if (image == nullptr) {
      (void)NxCallMemoryHandler(size);
      rc_ = ERR_NX_MEMORY;
      return;
    }
    (void)tm_->Store(type, image, value, NX_FORMAT_RECORD, 1);
    Bytes(image, size);
    if (image != small) delete[] image;
  }
  u32 StoredSize(char type, const void* value) const {
    return tm_->DiskLenGet(type, value, NX_FORMAT_RECORD, 1);
  }
  int Result() const { return rc_; }
  int Position() const { return pos_; }

 private:
  void Bytes(const u8* b, int n) {
    // After a failure further writes do nothing, which lets Save write all its fields and check
    // Result once.
    if (rc_ != 0) return;
    if (file_.Put(b, pos_, n) != n) {
      rc_ = ERR_NX_MEMORY;
      return;
    }
    pos_ += n;
  }
  NxTypeMgr* tm_;
  MemFile& file_;
  int pos_;
  int rc_ = 0;
};

// Reads bounded by the record's end: every field is checked against the
// bytes left before it is taken.
class Reader {
 public:
  Reader(NxTypeMgr* tm, const u8* at, const u8* end) : tm_(tm), at_(at), end_(end) {}
  // Skip(0) succeeds even at the end of the record; version 2 passes 0 where version 1 has length
  // words.
  bool Skip(u32 n) {
    if (Left() < n) return false;
    at_ += n;
    return true;
  }
  bool U16(u16& v) {
    if (Left() < 2) return false;
    v = static_cast<u16>(at_[0] | (at_[1] << 8));
    at_ += 2;
    return true;
  }
  bool U32(u32& v) {
    if (Left() < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<u32>(at_[i]) << (8 * i);
    at_ += 4;
    return true;
  }
  bool ClassId(NxClassId& id) {
    if (Left() < kClassIdSize) return false;
    at_ += tm_->Load(NxCLID_T, &id, at_, NX_FORMAT_RECORD, 1);
    return true;
  }
  bool String(NxString& s) {
    u16 follows = 0;
    if (Left() < 2) return false;
    follows = static_cast<u16>(at_[0] | (at_[1] << 8));
    // The length counts what follows it: code set, language, text and the two closing bytes, hence
    // at least 4. An empty name has length 4 and takes 6 bytes in all.
    if (follows < 4 || follows > Left() - 2) return false;
    const u8* last = at_ + 2 + follows;
    // The closing bytes are checked before Load, so the type manager is not handed text without
    // its end mark.
    if (last[-2] != 0x00 || last[-1] != 0xFF) return false;
    // Two-byte code sets carry whole 16-bit characters.
    if (at_[2] >= 225 && (follows - 4) % 2 != 0) return false;
    // Load must use exactly the bytes the length announced, otherwise the next field would be read
    // from the wrong place.
    if (tm_->Load(NxSTRING_T, &s, at_, NX_FORMAT_RECORD, 1) != 2u + follows) return false;
    at_ = last;
    return true;
  }
  // at_ must not pass end_: the result is unsigned, and a negative distance would turn into a huge
  // count.
  u32 Left() const { return static_cast<u32>(end_ - at_); }
  const u8* At() const { return at_; }

 private:
  NxTypeMgr* tm_;
  const u8* at_;
  const u8* end_;
};

// Keys passed by value, as a pointer-sized number.
const char* ValueKey(u32 v) { return reinterpret_cast<const char*>(static_cast<uintptr_t>(v)); }

// The product is cut to 32 bits and its upper bits become the hash: with a shift of 24, key 1
// gives 65 and key 2 gives 131.
u32 Multiplied(u64 v, u32 shift) { return static_cast<u32>(v * 1103515245u) >> shift; }

// The find function of the value-keyed indexes: the key is the number
// the pointer carries.
NxHashEntry* ValueKeyFind(const NxHashTable* t, const char* key, u32& hash, NxHashEntry* entry,
                          NxHashEntry*& previous) {
  // Given an entry, the function reports that entry's hash without searching, and the key argument
  // goes unused.
  if (entry != nullptr) {
    hash = Multiplied(reinterpret_cast<uintptr_t>(t->GetKey(*entry)), t->HashShift());
    return entry;
  }
  hash = Multiplied(reinterpret_cast<uintptr_t>(key), t->HashShift());
  // Comparing the pointers compares the numbers they carry; such a key must never be dereferenced.
  return t->SearchBucket(hash, previous, [t, key](NxHashEntry* e) { return t->GetKey(*e) == key; });
}

u32 TextHash(const char* text) {
  u32 h = 0;
  // "AB" gives 9 * 65 + 66 = 651; overflow wraps, as the type is unsigned. The cast to u8 keeps
  // bytes from 0x80 up from being sign-extended where char is signed.
  for (const char* p = text; *p != 0; ++p) h = 9u * h + static_cast<u32>(static_cast<u8>(*p));
  return h;
}

// The find function of the name index: the key is the entry's type name.
NxHashEntry* NameKeyFind(const NxHashTable* t, const char* key, u32& hash, NxHashEntry* entry,
                         NxHashEntry*& previous) {
  if (entry != nullptr) {
    hash = TextHash(t->GetKey(*entry));
    return entry;
  }
  hash = TextHash(key);
  return t->SearchBucket(hash, previous,
                         [t, key](NxHashEntry* e) { return std::strcmp(t->GetKey(*e), key) == 0; });
}

// Null text becomes "", so that TextHash and strcmp get a string; entries without a name share
// this key.
const char* NameOf(const NxString& s) { return s.StrGet() != nullptr ? s.StrGet() : ""; }

// Has to match the list in NxClassMapping::Index: a count above the length of that list would
// leave null pointers in the array.
constexpr int kIndexCount = 5;

}  // namespace

// ---------------------------------------------------------------------------
// Entries

NxClassMappingPersEntry::~NxClassMappingPersEntry() = default;
NxClassMappingEntry::~NxClassMappingEntry() = default;

int NxClassMappingPersEntry::AppendPersDerived(const NxClassId& id) {
  derivedIds.push_back(id);
  return 0;
}

int NxClassMappingPersEntry::GetPersDerived(unsigned int pos, NxClassId& id) const {
  if (pos >= derivedIds.size()) return ERR_NX_RANGE;
  id = derivedIds[pos];
  return 0;
}

int NxClassMappingPersEntry::DeletePersDerived(unsigned int pos) {
  if (pos >= derivedIds.size()) return ERR_NX_RANGE;
  // Later ids move down by one, so a loop that deletes must look at the same position again.
  derivedIds.erase(derivedIds.begin() + pos);
  return 0;
}

int NxClassMappingPersEntry::DeletePersDerived() {
  derivedIds.clear();
  return 0;
}

// Writes the entry at pos and moves pos only after the whole entry is written, though a failure
// may leave part of it in the file. With an empty name and no derived ids, pos advances by 28 in
// version 1 and by 20 in version 2.
int NxClassMappingPersEntry::Save(NxTypeMgr* tm, unsigned int version, MemFile& file,
                                  int& pos) const {
  if (tm == nullptr) return ERR_NX_NOT_OPENED;
  if (version != 1 && version != 2) return ERR_NX_ILLEGAL_PARAMETER;
  const bool words = version == 1;
  Writer w(tm, file, pos);
  if (words) w.U16(kClassIdSize);
  w.Typed(NxCLID_T, &schemaClassId);
  w.U16(static_cast<u16>(dictId));
  if (words) {
    w.U16(kClassIdSize);
    w.U16(kClassIdSize);
  }
  w.Typed(NxCLID_T, &uniqueClassId);
  if (words) w.U16(static_cast<u16>(w.StoredSize(NxSTRING_T, &typeName)));
  w.Typed(NxSTRING_T, &typeName);
  w.U32(static_cast<u32>(derivedIds.size()));
  for (const NxClassId& id : derivedIds) {
    if (words) w.U16(kClassIdSize);
    w.Typed(NxCLID_T, &id);
  }
  if (w.Result() != 0) return w.Result();
  pos = w.Position();
  return 0;
}

int NxClassMappingPersEntry::Load(NxTypeMgr* tm, unsigned int version, MemFile& file,
                                  unsigned char*& cursor) {
  if (tm == nullptr) return ERR_NX_NOT_OPENED;
  if (version != 1 && version != 2) return ERR_NX_MAPPING_TABLE_CORRUPT;
  const u8* start = file.GetPtr(0);
  const u8* end = start + file.SizeGet();
  if (cursor < start || cursor > end) return ERR_NX_ILLEGAL_PARAMETER;
  const u32 word = version == 1 ? 2 : 0;
  Reader r(tm, cursor, end);
  // The fields go into a local entry first, so a damaged record leaves both this entry and the
  // cursor unchanged.
  NxClassMappingPersEntry read;
  u16 id = 0;
  u32 count = 0;
  // The chain reads the fields in stored order and stops at the first bad one. The count is tested
  // before the vector grows: in version 1 each id takes 6 bytes, so 26 bytes left allow at most 4.
  // Dividing the remainder avoids the overflow that multiplying the count could cause.
  if (!r.Skip(word) || !r.ClassId(read.schemaClassId) || !r.U16(id) || !r.Skip(2 * word) ||
      !r.ClassId(read.uniqueClassId) || !r.Skip(word) || !r.String(read.typeName) ||
      !r.U32(count) || count > r.Left() / (word + kClassIdSize)) {
    return ERR_NX_MAPPING_TABLE_CORRUPT;
  }
  // The dictionary id is signed in memory and unsigned in the record: 65535 is read as -1, and
  // Save casts it back to 65535.
  read.dictId = static_cast<i16>(id);
  read.derivedIds.resize(count);
  for (NxClassId& derived : read.derivedIds) {
    if (!r.Skip(word) || !r.ClassId(derived)) return ERR_NX_MAPPING_TABLE_CORRUPT;
  }
  *this = read;
  cursor += r.At() - cursor;
  return 0;
}

NxOutStreamStub& operator<<(NxOutStreamStub& out, const NxClassMappingPersEntry& e) {
  out << "\ttypeName=      " << NameOf(e.typeName) << endl;
  out << "\tschemaClassId= " << e.schemaClassId.classNumber << "v" << e.schemaClassId.version
      << endl;
  out << "\tdictId=        " << e.dictId << endl;
  out << "\tuniqueClassId= " << e.uniqueClassId.classNumber << "v" << e.uniqueClassId.version
      << endl;
  out << "\tnumDerivedIds= " << e.NumPersDerived() << endl;
  for (const NxClassId& id : e.derivedIds) {
    out << "\t\t" << id.classNumber << "v" << id.version << endl;
  }
  return out;
}

NxOutStreamStub& operator<<(NxOutStreamStub& out, const NxClassMappingEntry& e) {
  out << static_cast<const NxClassMappingPersEntry&>(e);
  out << "\tflags(trans.)= "
      << static_cast<unsigned short>(e.transFlags & NxClassMappingTransEntry::kCreatedFlagged)
      << endl;
  return out;
}

// ---------------------------------------------------------------------------
// Keys and the ordered table

NxClassMappingKeyEntryContainer::~NxClassMappingKeyEntryContainer() = default;

int NxClassMappingKeyId::IsEqual(const NxClassMappingKey& other) const {
  const auto* id = dynamic_cast<const NxClassMappingKeyId*>(&other);
  return id != nullptr && id->classNumber_ == classNumber_ && id->version_ == version_ &&
                 id->dictId_ == dictId_
             ? 1
             : 0;
}

// Each element is a key pointer held as raw bytes; the table owns the keys and, through them, the
// entries.
NxClassMappingTable::NxClassMappingTable() : NxCSet(sizeof(void*), 2, nullptr, 0) {}

NxClassMappingTable::~NxClassMappingTable() { Clear(); }

NxClassMappingKey* NxClassMappingTable::KeyAt(unsigned int pos) const {
  void* slot = Element(pos);
  if (slot == nullptr) return nullptr;
  NxClassMappingKey* key = nullptr;
  // Copying the pointer out of raw storage makes no assumption about the slot's alignment or type.
  std::memcpy(&key, slot, sizeof key);
  return key;
}

// The key passes to the table only on success; after a failure the caller still has to delete it.
// The address of key is passed because the element to append is the pointer itself.
int NxClassMappingTable::Add(NxClassMappingKey* key, NxClassMappingEntry* entry) {
  if (key == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  key->entry = entry;
  return baseAppend(&key);
}

int NxClassMappingTable::GetByOffset(unsigned int pos, NxClassMappingEntry*& entry) {
  entry = nullptr;
  NxClassMappingKey* key = KeyAt(pos);
  if (key == nullptr) return ERR_NX_RANGE;
  entry = key->entry;
  return 0;
}

// Walks the keys in stored order up to the first null slot, so the cost grows with the table; the
// mapping's own id and name lookups go through the hash indexes instead.
int NxClassMappingTable::GetByKey(const NxClassMappingKey& wanted, NxClassMappingEntry*& entry) {
  entry = nullptr;
  for (unsigned int pos = 0;; ++pos) {
    NxClassMappingKey* key = KeyAt(pos);
    if (key == nullptr) return ERR_NX_RANGE;
    if (wanted.IsEqual(*key) != 0) {
      entry = key->entry;
      return 0;
    }
  }
}

// Removes and frees the keys that point to the entry but not the entry itself, which DeleteEntry
// still needs for its index keys. The position stays put after a removal because the next key
// slides into it.
int NxClassMappingTable::DeleteEntries(const NxClassMappingEntry* entry) {
  for (unsigned int pos = 0; pos < GetNum();) {
    NxClassMappingKey* key = KeyAt(pos);
    if (key == nullptr || key->entry != entry) {
      ++pos;
      continue;
    }
    int rc = Seek(static_cast<int>(pos), NxSTART);
    if (rc == 0) rc = Delete(0);
    if (rc < 0) return rc;
    delete key;
  }
  return 0;
}

int NxClassMappingTable::Clear() {
  for (unsigned int pos = 0; pos < GetNum(); ++pos) {
    NxClassMappingKey* key = KeyAt(pos);
    if (key == nullptr) continue;
    // Relies on there being one key per entry; a second key for the same entry would delete it
    // twice.
    delete key->entry;
    delete key;
  }
  return NxCSet::Clear();
}

u32 NxClassMappingTable::GetNum() const { return NxCSet::GetNum(); }

// ---------------------------------------------------------------------------
// Indexes

NxClassMappingHashTable::~NxClassMappingHashTable() = default;

// The key is recomputed from the mapping entry on each request, so the entry's key fields and name
// must not change while it is registered.
const char* NxClassMappingHashTable::GetKey(const NxHashEntry& entry) const {
  return EntryKey(*static_cast<const NxClassMappingEntry*>(entry.value));
}

// Right for keys that are numbers carried in a pointer. Indexes whose keys point to bytes override
// it.
bool NxClassMappingHashTable::SameKey(const char* a, const char* b) const { return a == b; }

bool NxClassMappingByLocalId::SameKey(const char* a, const char* b) const {
  // Compares six bytes rather than a C string, since the parts may contain zero bytes.
  return std::memcmp(a, b, 6) == 0;
}

bool NxClassMappingByName::SameKey(const char* a, const char* b) const {
  return std::strcmp(a, b) == 0;
}

NxClassMappingByLocalIdNoVers::NxClassMappingByLocalIdNoVers()
    : NxClassMappingHashTable(NxHASH_SUBCLASS_KEY, ValueKeyFind) {}
const char* NxClassMappingByLocalIdNoVers::EntryKey(const NxClassMappingEntry& e) const {
  return ValueKey(e.keyLocalNoVers);
}

// Three 16-bit parts need 48 bits, more than the u32 of ValueKey holds, so this index keys on a
// byte array.
NxClassMappingByLocalId::NxClassMappingByLocalId()
    : NxClassMappingHashTable(NxHASH_SUBCLASS_KEY, ByteArrayFind) {}
const char* NxClassMappingByLocalId::EntryKey(const NxClassMappingEntry& e) const {
  return reinterpret_cast<const char*>(e.keyLocal);
}

NxClassMappingByUniqueIdNoVers::NxClassMappingByUniqueIdNoVers()
    : NxClassMappingHashTable(NxHASH_SUBCLASS_KEY, ValueKeyFind) {}
const char* NxClassMappingByUniqueIdNoVers::EntryKey(const NxClassMappingEntry& e) const {
  return ValueKey(e.keyUniqueNoVers);
}

NxClassMappingByUniqueId::NxClassMappingByUniqueId()
    : NxClassMappingHashTable(NxHASH_SUBCLASS_KEY, ValueKeyFind) {}
const char* NxClassMappingByUniqueId::EntryKey(const NxClassMappingEntry& e) const {
  return ValueKey(e.keyUnique);
}

NxClassMappingByName::NxClassMappingByName()
    : NxClassMappingHashTable(NxHASH_SUBCLASS_KEY, NameKeyFind) {}
const char* NxClassMappingByName::EntryKey(const NxClassMappingEntry& e) const {
  return NameOf(e.typeName);
}

// ---------------------------------------------------------------------------
// The mapping

namespace {

// High byte first, so the layout is the same on every host: class 300, version 1, dictionary 2
// give 01 2C 00 01 00 02.
void LocalKey(u8 out[6], u16 classNumber, u16 version, u16 dictId) {
  const u16 parts[3] = {classNumber, version, dictId};
  for (int i = 0; i < 3; ++i) {
    out[2 * i] = static_cast<u8>(parts[i] >> 8);
    out[2 * i + 1] = static_cast<u8>(parts[i]);
  }
}

// Dictionary 2 and class 300 give 2 * 65536 + 300 = 131372. Two 16-bit values fit into 32 bits, so
// different pairs get different keys.
u32 LocalNoVersKey(u16 classNumber, u16 dictId) {
  return static_cast<u32>(dictId) * 65536u + classNumber;
}

int Found(NxHashEntry* hit, NxClassMappingEntry*& entry) {
  entry = hit != nullptr ? static_cast<NxClassMappingEntry*>(hit->value) : nullptr;
  return entry != nullptr ? 0 : ERR_NX_KEY_NOT_FOUND;
}

}  // namespace

NxClassMapping::NxClassMapping() : nextFreeUniqueId_(NxMASTERDICTMINCLASSID) {}

NxClassMapping::~NxClassMapping() { Clear(); }

NxClassMappingHashTable* NxClassMapping::Index(int i) {
  NxClassMappingHashTable* all[kIndexCount] = {&byLocalIdNoVers_, &byLocalId_, &byUniqueIdNoVers_,
                                               &byUniqueId_, &byName_};
  return all[i];
}

int NxClassMapping::GetEntryByUniqueId(const NxClassId& id, NxClassMappingEntry*& entry) {
  // Has to build the number just as ComputeKeys does for keyUnique, or the lookup misses.
  return Found(byUniqueId_.LookUp(ValueKey(static_cast<u32>(id.version) * 65536u + id.classNumber)),
               entry);
}

int NxClassMapping::GetEntryByUniqueId(const unsigned short& classNumber,
                                       NxClassMappingEntry*& entry) {
  // Several versions can share this key; the hit is the entry that Register left in the index.
  return Found(byUniqueIdNoVers_.LookUp(ValueKey(classNumber)), entry);
}

int NxClassMapping::GetEntryByLocalId(const NxClassId& id, unsigned short dictId,
                                      NxClassMappingEntry*& entry) {
  u8 key[6];
  LocalKey(key, id.classNumber, id.version, dictId);
  return Found(byLocalId_.LookUp(reinterpret_cast<const char*>(key)), entry);
}

int NxClassMapping::GetEntryByLocalId(unsigned short classNumber, unsigned short dictId,
                                      NxClassMappingEntry*& entry) {
  return Found(byLocalIdNoVers_.LookUp(ValueKey(LocalNoVersKey(classNumber, dictId))), entry);
}

int NxClassMapping::GetEntryByName(const NxString& name, NxClassMappingEntry*& entry) {
  return Found(byName_.LookUp(NameOf(name)), entry);
}

int NxClassMapping::GetEntryByOffset(unsigned int pos, NxClassMappingEntry*& entry) {
  return tableWithConstantOrdering.GetByOffset(pos, entry);
}

// Picks an id but reserves nothing: nextFreeUniqueId_ moves on in UpdateHighestId, which therefore
// has to run before the next new class gets its number.
int NxClassMapping::GenerateUniqueId(NxClassId& unique, const NxClassId& local,
                                     unsigned short dictId, int flags) {
  if ((flags & kKeepLocalId) != 0) {
    unique = local;
  } else {
    NxClassMappingEntry* same = nullptr;
    // Versions of one local class share one unique number: if 300 v0 of dictionary 2 has 1005 v0,
    // then 300 v1 becomes 1005 v1.
    if (GetEntryByLocalId(local.classNumber, dictId, same) == 0) {
      unique.classNumber = same->uniqueClassId.classNumber;
    } else {
      if (nextFreeUniqueId_ > NxMAX_USER_CLASSID) return ERR_NX_OUT_OF_CLASS_IDS;
      unique.classNumber = nextFreeUniqueId_;
    }
    unique.version = local.version;
  }
  NxClassMappingEntry* taken = nullptr;
  // Checked for kept local ids too, since an entry of another sub-dictionary may already use the
  // same id.
  if (GetEntryByUniqueId(unique, taken) == 0) return ERR_NX_CLASSID_NOT_UNIQUE;
  return 0;
}

int NxClassMapping::MakeNewEntry(const NxClassId& local, unsigned short dictId,
                                 const NxString& typeName, int flags,
                                 NxClassMappingEntry*& entry) {
  // For a duplicate, entry points to the existing one, which the table still owns; on the other
  // failures it is null.
  if (GetEntryByLocalId(local, dictId, entry) == 0) return ERR_NX_DUPLICATE_ENTRY;
  NxClassId unique;
  int rc = GenerateUniqueId(unique, local, dictId, flags);
  if (rc < 0) return rc;
  entry = new (std::nothrow) NxClassMappingEntry();
  if (entry == nullptr) {
    (void)NxCallMemoryHandler(sizeof(NxClassMappingEntry));
    return ERR_NX_MEMORY;
  }
  entry->dictId = static_cast<i16>(dictId);
  entry->schemaClassId = local;
  entry->uniqueClassId = unique;
  // A name that is too long is left out and the entry is still created, indexed under the empty
  // name.
  if (typeName.Len() <= kMaxTypeNameLength) entry->typeName = typeName;
  if ((flags & kCreateFlagged) != 0) entry->transFlags |= NxClassMappingTransEntry::kCreatedFlagged;
  rc = GenerateAndAddKeys(entry);
  // A failure means the table did not take the entry, so it has to be deleted here.
  if (rc < 0) {
    delete entry;
    entry = nullptr;
  }
  return rc;
}

void NxClassMapping::ComputeKeys(NxClassMappingEntry* e) {
  const u16 dictId = static_cast<u16>(e->dictId);
  e->keyLocalNoVers = LocalNoVersKey(e->schemaClassId.classNumber, dictId);
  LocalKey(e->keyLocal, e->schemaClassId.classNumber, e->schemaClassId.version, dictId);
  e->keyUniqueNoVers = e->uniqueClassId.classNumber;
  // The version takes the upper 16 bits: 1005 v1 gives 65536 + 1005 = 66541.
  e->keyUnique = static_cast<u32>(e->uniqueClassId.version) * 65536u + e->uniqueClassId.classNumber;
}

void NxClassMapping::Register(NxClassMappingHashTable* index, NxClassMappingEntry* entry) {
  const char* key = index->EntryKey(*entry);
  NxHashEntry* present = index->LookUp(key);
  // A key already present keeps its first entry unless the index lets later ones replace it; keys
  // without a version, and names, can repeat.
  if (present != nullptr) {
    if (index->LaterReplaces()) index->ChangeHashEntry(present, entry);
    return;
  }
  // A failed allocation went to the out-of-memory handler: the key stays
  // unregistered.
  (void)index->InsertValue(key, entry);
}

// On success the table owns the entry. The table comes before the indexes, so a failure leaves no
// index pointing at an entry that the caller then deletes.
int NxClassMapping::GenerateAndAddKeys(NxClassMappingEntry* entry) {
  if (entry == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  auto* key = new (std::nothrow) NxClassMappingKeyId(
      entry->schemaClassId.classNumber, entry->schemaClassId.version, entry->dictId);
  if (key == nullptr) {
    (void)NxCallMemoryHandler(sizeof(NxClassMappingKeyId));
    return ERR_NX_MEMORY;
  }
  const int rc = tableWithConstantOrdering.Add(key, entry);
  if (rc < 0) {
    delete key;
    return rc;
  }
  ComputeKeys(entry);
  for (int i = 0; i < kIndexCount; ++i) Register(Index(i), entry);
  return 0;
}

// Numbers below the counter change nothing. With the counter at 1000, number 1005 raises it to
// 1006. From NxSMALLEST_ODBC_CLASSID on, the counter is held at that value, so adding 1 cannot
// wrap.
void NxClassMapping::UpdateHighestId(const NxClassId& unique) {
  if (unique.classNumber < nextFreeUniqueId_) return;
  nextFreeUniqueId_ = unique.classNumber < NxSMALLEST_ODBC_CLASSID
                          ? static_cast<u16>(unique.classNumber + 1)
                          : NxSMALLEST_ODBC_CLASSID;
}

// Takes the entry out of the table first, so that the search for an heir cannot find it, and
// deletes it last, because its keys are read throughout. After success the caller's pointer is no
// longer valid.
int NxClassMapping::DeleteEntry(NxClassMappingEntry* entry) {
  if (entry == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  const int rc = tableWithConstantOrdering.DeleteEntries(entry);
  if (rc < 0) return rc;
  for (int i = 0; i < kIndexCount; ++i) {
    NxClassMappingHashTable* index = Index(i);
    const char* key = index->EntryKey(*entry);
    NxHashEntry* present = index->LookUp(key);
    // The index needs no change when the key is absent or registered for another entry.
    if (present == nullptr || present->value != entry) continue;
    (void)index->Remove(key);
    // Another entry with the same key takes it over, by the index's rule:
    // the first in stored order, or the last where later entries replace.
    NxClassMappingEntry* heir = nullptr;
    for (unsigned int pos = 0;; ++pos) {
      NxClassMappingEntry* other = nullptr;
      if (tableWithConstantOrdering.GetByOffset(pos, other) != 0) break;
      if (!index->SameKey(index->EntryKey(*other), index->EntryKey(*entry))) continue;
      heir = other;
      if (!index->LaterReplaces()) break;
    }
    if (heir != nullptr) Register(index, heir);
  }
  delete entry;
  return 0;
}

void NxClassMapping::Clear() {
  // The indexes go first, as they read their keys from the entries that the table then deletes.
  // nextFreeUniqueId_ is kept; LoadFromBase resets it itself after a failure.
  for (int i = 0; i < kIndexCount; ++i) (void)Index(i)->EmptyTable(nullptr);  // always 0
  (void)tableWithConstantOrdering.Clear();  // always 0
}

int NxClassMapping::SaveToBase(NxBase* base) {
  if (base == nullptr) return ERR_NX_NOT_OPENED;
  if ((base->GetOpenMode() & kWriteAccess) == 0) return ERR_NX_NO_EXCLUSIVE_ACCESS;
  NxAdmin* admin = base->GetAdmin();
  NxTypeMgr* tm = base->GetTypeMgr();
  if (admin == nullptr || tm == nullptr) return ERR_NX_NOT_OPENED;
  MemFile record(0, 512);
  const int header = static_cast<int>(admin->GetInternalRecordPayloadOffset());
  if (header > 0) {
    if (record.SizeSet(header) != 0) return ERR_NX_MEMORY;
    // The administration fills the header space.
    std::memset(record.GetPtr(0), 0, static_cast<size_t>(header));
  }
  u8 head[10];
  PutU32(head, version_);
  PutU16(head + 4, nextFreeUniqueId_);
  PutU32(head + 6, tableWithConstantOrdering.GetNum());
  if (record.Put(head, header, sizeof head) != static_cast<int>(sizeof head)) return ERR_NX_MEMORY;
  int pos = header + static_cast<int>(sizeof head);
  for (unsigned int i = 0; i < tableWithConstantOrdering.GetNum(); ++i) {
    NxClassMappingEntry* entry = nullptr;
    int rc = tableWithConstantOrdering.GetByOffset(i, entry);
    if (rc == 0) rc = entry->Save(tm, version_, record, pos);
    // Returning here leaves the stored record as it was, because it is handed over only after the
    // last entry.
    if (rc < 0) return rc;
  }
  return admin->StoreInternalRecord(&record, kRecordSlot);
}

int NxClassMapping::LoadFromBase(NxBase* base) {
  // Loading does not merge: a mapping that already has entries is refused.
  if (tableWithConstantOrdering.GetNum() != 0) return ERR_NX_ILLEGAL_USAGE;
  NxAdmin* admin = base != nullptr ? base->GetAdmin() : nullptr;
  NxTypeMgr* tm = base != nullptr ? base->GetTypeMgr() : nullptr;
  if (admin == nullptr || tm == nullptr) return ERR_NX_NOT_OPENED;
  MemFile record;
  int rc = admin->LoadInternalRecord(&record, kRecordSlot);
  if (rc < 0) return rc;
  const u32 header = admin->GetInternalRecordPayloadOffset();
  const u32 size = static_cast<u32>(record.SizeGet());
  if (size <= header) return 0;  // no mapping stored yet
  Reader r(tm, record.GetPtr(static_cast<int>(header)), record.GetPtr(0) + size);
  u32 stored = 0;
  u16 nextFree = 0;
  u32 count = 0;
  // The order matters: the version is checked before it serves as an index into kSmallestEntry.
  // With 100 bytes left after the count, version 1 allows at most 3 entries.
  if (!r.U32(stored) || (stored != 1 && stored != 2) || !r.U16(nextFree) || !r.U32(count) ||
      count > r.Left() / kSmallestEntry[stored]) {
    return ERR_NX_MAPPING_TABLE_CORRUPT;
  }
  nextFreeUniqueId_ = nextFree;
  unsigned char* cursor = const_cast<unsigned char*>(r.At());
  for (u32 i = 0; i < count && rc == 0; ++i) {
    auto* entry = new (std::nothrow) NxClassMappingEntry();
    if (entry == nullptr) {
      (void)NxCallMemoryHandler(sizeof(NxClassMappingEntry));
      rc = ERR_NX_MEMORY;
      break;
    }
    rc = entry->Load(tm, stored, record, cursor);
    NxClassMappingEntry* same = nullptr;
    // Two entries of one local id of one sub-dictionary: the record is
    // damaged.
    if (rc == 0 && GetEntryByLocalId(entry->schemaClassId, static_cast<u16>(entry->dictId),
                                     same) == 0) {
      rc = ERR_NX_MAPPING_TABLE_CORRUPT;
    }
    if (rc == 0) rc = GenerateAndAddKeys(entry);
    if (rc == ERR_NX_DUPLICATE_ENTRY) rc = ERR_NX_MAPPING_TABLE_CORRUPT;
    // An entry that failed at any step above is not in the table, so the Clear below would not
    // free it.
    if (rc < 0) delete entry;
  }
  // All or nothing: the entries loaded so far are deleted and the counter returns to its starting
  // value.
  if (rc < 0) {
    Clear();
    nextFreeUniqueId_ = NxMASTERDICTMINCLASSID;
    return rc;
  }
  return 0;
}
