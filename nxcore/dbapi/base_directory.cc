// The database directory: its two sorted lists, its stored form in
// internal record 1, id assignment and the two locks.
#include <cstring>
#include <new>
#include <vector>

#include "inc/nxbase.h"
#include "inc/nxbasedirectory.h"
#include "inc/nxerror.h"
#include "inc/nxlock.h"
#include "inc/nxthreadmgr.h"
#include "inc/nxtransaction.h"
#include "inc/nxtypmgr.h"
#include "inc/tools/memfile.h"
#include "inc/tools/nxcontainer_codes.h"
#include "nxcore/inc/nxadmin.h"
#include "nxcore/inc/nxcheckers.h"
#include "nxcore/objlayout/internal_record_io.h"

namespace {

// Stored form: the marker that opens a record of the current format (an
// old record starts with its last id, which is never -1) and the format.
// Changing either breaks every existing database.
constexpr i16 kFormatMarker = -1;
// A record without the marker is read as version 0, and that is how ParseRecord knows its entries
// carry no version info.
constexpr u32 kFormatVersion = 1;

// Orders by byte value, so case counts and "B" comes before "a". The name list is sorted and
// searched by this order, so a change here must reach both uses together.
int CompareText(const NxString& a, const NxString& b) { return std::strcmp(a.StrGet(), b.StrGet()); }

// Appends the stored bytes of values to out.
class RecordWriter {
 public:
  // at is the offset of the first value. WriteRecord passes the length of the reserved header, so
  // the values follow it directly.
  RecordWriter(const NxTypeMgr* types, MemFile& file, int at) : types_(types), file_(file), at_(at) {}
  // Sizes the value, stores it into a scratch buffer and copies that to the file at at_. The
  // position advances after a complete write, so after a false result At() is still the end of the
  // last whole value.
  bool Put(char id, const void* value) {
    const u32 size = types_->DiskLenGet(id, value, nxrecord::kFormat, 1);
    bytes_.assign(size, 0);
    // The size written must be the size announced, because WriteRecord puts SizeOf's answer in
    // front of a string as its length and the reader checks the two against each other.
    if (types_->Store(id, bytes_.data(), value, nxrecord::kFormat, 1) != size) return false;
    if (file_.Put(bytes_.data(), at_, static_cast<int>(size)) != static_cast<int>(size)) return false;
    at_ += static_cast<int>(size);
    return true;
  }
  u32 SizeOf(char id, const void* value) const {
    return types_->DiskLenGet(id, value, nxrecord::kFormat, 1);
  }
  int At() const { return at_; }

 private:
  const NxTypeMgr* types_;
  MemFile& file_;
  int at_;
  std::vector<u8> bytes_;
};

}  // namespace

// ---------------------------------------------------------------------------
// The sorted lists.

NxSortedBaseList::NxSortedBaseList(int grow)
    : list_(static_cast<u16>(sizeof(NxDirectoryEntry*)), grow > 0 ? grow : 1, nullptr) {}

// Frees no entries: the list holds bare pointers. The id list owns the entries and deletes them in
// its own destructor, while the name list merely points at them.
NxSortedBaseList::~NxSortedBaseList() = default;

// entry is null after a failure, whether the position is out of range or the container refuses it.
int NxSortedBaseList::GetConst(short pos, const NxDirectoryEntry*& entry) const {
  entry = nullptr;
  if (pos < 0 || static_cast<u32>(pos) >= list_.GetCount()) return ERR_NXC_BAD_INDEX;
  NxDirectoryEntry* stored = nullptr;
  const int rc = list_.Get(static_cast<u32>(pos), &stored);
  if (rc < 0) return rc;
  entry = stored;
  return 0;
}

int NxSortedBaseList::Get(short pos, NxDirectoryEntry*& entry) {
  const NxDirectoryEntry* found = nullptr;
  const int rc = GetConst(pos, found);
  entry = const_cast<NxDirectoryEntry*>(found);
  return rc;
}

// Forgets the pointers without deleting the entries. For an id list that is right only when
// another list has taken them over; otherwise use FreeAll.
void NxSortedBaseList::Clear() { (void)list_.Clear(); }

// Takes the pointer out of the list and leaves the entry alive, so RemoveEntryById has to delete
// it separately.
int NxSortedBaseList::DeleteAt(short pos) {
  if (pos < 0 || static_cast<u32>(pos) >= list_.GetCount()) return ERR_NXC_BAD_INDEX;
  return list_.Delete(static_cast<u32>(pos), 0);
}

// Binary search; cmp gives the order of the key against an entry, negative when the key comes
// first. On a miss, pos is where the key would have to be inserted and found is left untouched.
// With ids 2, 5, 9 and key 6, the middle 5 moves low to 2, then 9 moves high to 1, and pos is 2.
// An empty list gives 0.
template <class Compare>
int NxSortedBaseList::SearchBy(Compare cmp, NxDirectoryEntry** found, short* pos) const {
  int low = 0;
  int high = static_cast<int>(list_.GetCount()) - 1;
  int insertAt = 0;
  while (low <= high) {
    const int middle = (low + high) / 2;
    NxDirectoryEntry* entry = nullptr;
    (void)list_.Get(static_cast<u32>(middle), &entry);
    const int order = cmp(entry);
    if (order == 0) {
      if (found != nullptr) *found = entry;
      if (pos != nullptr) *pos = static_cast<short>(middle);
      return 0;
    }
    if (order < 0) {
      high = middle - 1;
      insertAt = middle;
    } else {
      low = middle + 1;
      insertAt = middle + 1;
    }
  }
  // A position has to fit in 16 bits, since the cast below keeps no more than that.
  if (insertAt > 65535) return ERR_NXC_BAD_INDEX;
  if (pos != nullptr) *pos = static_cast<short>(insertAt);
  return ERR_NXC_BAD_INDEX;
}

// The position comes from a search miss and is taken back through u16, because one above 32767 is
// negative as a short: 40000 arrives as -25536 and becomes 40000 again. A negative result of the
// insertion is reported as ERR_NX_MEMORY.
int NxSortedBaseList::InsertAt(short pos, NxDirectoryEntry* entry) {
  const int rc = list_.Insert(static_cast<u32>(static_cast<u16>(pos)), &entry);
  return rc < 0 ? ERR_NX_MEMORY : 0;
}

NxIdSortedBaseList::~NxIdSortedBaseList() { FreeAll(); }

// Ids compare as signed shorts, so those assigned past 32767 are negative and sort before the
// positive ones.
int NxIdSortedBaseList::Search(short id, NxDirectoryEntry** found, short* pos) const {
  return SearchBy([id](const NxDirectoryEntry* e) { return id < e->id ? -1 : (id > e->id ? 1 : 0); },
                  found, pos);
}

// The one search both rejects a duplicate id and finds the place to insert. On failure the entry
// has not been taken and still belongs to the caller.
int NxIdSortedBaseList::SortedInsert(NxDirectoryEntry* entry) {
  short pos = 0;
  if (Search(entry->id, nullptr, &pos) == 0) return ERR_NX_DUPLICATE_ENTRY;
  return InsertAt(pos, entry);
}

// Deletes the entries and then drops the pointers. A name list that points at the same entries
// must be cleared first, or it would be left with dangling pointers.
void NxIdSortedBaseList::FreeAll() {
  for (short i = 0; i < GetCount(); ++i) {
    NxDirectoryEntry* entry = nullptr;
    if (Get(i, entry) == 0) delete entry;
  }
  Clear();
}

// Sorted by name, then by server, so equal names on different servers are separate entries. The
// name comes first in the parameters here, while the directory's own lookups take the server
// first.
int NxNameSortedBaseList::Search(const NxString& name, const NxString& server,
                                 NxDirectoryEntry** found, short* pos) const {
  return SearchBy(
      [&](const NxDirectoryEntry* e) {
        const int byName = CompareText(name, e->name);
        return byName != 0 ? byName : CompareText(server, e->server);
      },
      found, pos);
}

int NxNameSortedBaseList::SortedInsert(NxDirectoryEntry* entry) {
  short pos = 0;
  if (Search(entry->name, entry->server, nullptr, &pos) == 0) return ERR_NX_DUPLICATE_ENTRY;
  return InsertAt(pos, entry);
}

// ---------------------------------------------------------------------------
// The directory: readers.

NxBaseDirectory::NxBaseDirectory(NxBase* owner, int grow)
    : owner_(owner), ids_(grow), names_(grow), grow_(grow) {}

// The name list lets go of its pointers before the id list's destructor deletes the entries.
NxBaseDirectory::~NxBaseDirectory() { names_.Clear(); }

short NxBaseDirectory::GetNum() const {
  CSChecker guard("NxBaseDirectory::GetNum", NxCS_BASE_INTERNALS, owner_);
  return ids_.GetCount();
}

// The last number the counter handed out, not the highest id in the list: an id that the caller
// chose itself does not move it.
short NxBaseDirectory::GetLastId() const {
  CSChecker guard("NxBaseDirectory::GetLastId", NxCS_BASE_INTERNALS, owner_);
  return lastId_;
}

// pos counts in id order from 0 to GetNum() - 1 and is not an id. Any failure of the list is
// reported as ERR_NX_RANGE.
int NxBaseDirectory::GetByOffset(short pos, NxDirectoryEntry& entry) const {
  CSChecker guard("NxBaseDirectory::GetByOffset", NxCS_BASE_INTERNALS, owner_);
  const NxDirectoryEntry* found = nullptr;
  if (ids_.GetConst(pos, found) != 0) return ERR_NX_RANGE;
  entry = *found;
  return 0;
}

// An unknown id returns the search's ERR_NXC_BAD_INDEX and leaves both strings as they were.
int NxBaseDirectory::GetNames(short id, NxString& server, NxString& name) const {
  CSChecker guard("NxBaseDirectory::GetNames", NxCS_BASE_INTERNALS, owner_);
  NxDirectoryEntry* found = nullptr;
  const int rc = ids_.Search(id, &found, nullptr);
  if (rc != 0) return rc;
  server = found->server;
  name = found->name;
  return 0;
}

// Id 0 stands for the first entry in id order: with ids 3 and 7, asking for 0 compares the name of
// entry 3. An empty directory or an unknown id gives false. The server plays no part.
bool NxBaseDirectory::NameIs(short id, const NxString& name) const {
  CSChecker guard("NxBaseDirectory::NameIs", NxCS_BASE_INTERNALS, owner_);
  const NxDirectoryEntry* found = nullptr;
  if (id == 0) {
    if (ids_.GetConst(0, found) != 0) return false;
  } else {
    NxDirectoryEntry* entry = nullptr;
    if (ids_.Search(id, &entry, nullptr) != 0) return false;
    found = entry;
  }
  // A null text counts as empty on both sides, so strcmp gets valid pointers and a null name
  // equals an empty one.
  const char* listed = found->name.StrGet() != nullptr ? found->name.StrGet() : "";
  const char* asked = name.StrGet() != nullptr ? name.StrGet() : "";
  return std::strcmp(listed, asked) == 0;
}

// Looks in the lists in memory and does not reload the stored record; GetId does that when it
// misses.
int NxBaseDirectory::Search(const NxString& server, const NxString& name, short& id) const {
  CSChecker guard("NxBaseDirectory::Search", NxCS_BASE_INTERNALS, owner_);
  const NxDirectoryEntry* found = FindByName(server, name);
  if (found == nullptr) return ERR_NXC_BAD_INDEX;
  id = found->id;
  return 0;
}

int NxBaseDirectory::GetDictVersInfo(const NxString& server, const NxString& name,
                                     NxDictVersInfo& info) const {
  CSChecker guard("NxBaseDirectory::GetDictVersInfo", NxCS_BASE_INTERNALS, owner_);
  const NxDirectoryEntry* found = FindByName(server, name);
  if (found == nullptr) return ERR_NXC_BAD_INDEX;
  info = found->versInfo;
  return 0;
}

const NxDirectoryEntry* NxBaseDirectory::FindByName(const NxString& server,
                                                    const NxString& name) const {
  // The entry returned belongs to the id list. It is valid until the next load or change of the
  // directory, because TakeOver frees the old entries.
  NxDirectoryEntry* found = nullptr;
  return names_.Search(name, server, &found, nullptr) == 0 ? found : nullptr;
}

// ---------------------------------------------------------------------------
// The stored record.

int NxBaseDirectory::WriteRecord(NxBase* base, MemFile& record) const {
  NxAdmin* admin = base->GetAdmin();
  nxrecord::RecordTypes types(admin);
  const int prefix = static_cast<int>(admin->GetInternalRecordPayloadOffset());
  if (prefix > 0) {
    // The administration fills in the record header it reserved.
    const std::vector<u8> zeros(static_cast<size_t>(prefix), 0);
    if (record.Put(zeros.data(), 0, prefix) != prefix) return ERR_NX_MEMORY;
  }
  // After the header come marker, version, last id and count, which ParseRecord reads as 2, 4, 2
  // and 2 bytes, so the first entry starts 10 bytes behind the header. Order and types here must
  // match ParseRecord exactly.
  RecordWriter out(types.Get(), record, prefix);
  const i16 marker = kFormatMarker;
  const u32 version = kFormatVersion;
  const i16 count = ids_.GetCount();
  bool ok = out.Put(NxSHORT_T, &marker) && out.Put(NxDWORD_T, &version) &&
            out.Put(NxSHORT_T, &lastId_) && out.Put(NxSHORT_T, &count);
  for (short i = 0; ok && i < count; ++i) {
    const NxDirectoryEntry* e = nullptr;
    if (ids_.GetConst(i, e) != 0) return ERR_NX_INTERNAL_ERROR;
    // The length is the string's stored size, not its number of characters; ReadSizedString
    // compares it with the bytes it really consumed.
    const i16 serverLength = static_cast<i16>(out.SizeOf(NxSTRING_T, &e->server));
    const i16 nameLength = static_cast<i16>(out.SizeOf(NxSTRING_T, &e->name));
    ok = out.Put(NxSHORT_T, &e->id) && out.Put(NxSHORT_T, &serverLength) &&
         out.Put(NxSTRING_T, &e->server) && out.Put(NxSHORT_T, &nameLength) &&
         out.Put(NxSTRING_T, &e->name) && out.Put(NxDATIME_T, &e->versInfo.creationTime) &&
         out.Put(NxDATIME_T, &e->versInfo.modificationTime) &&
         out.Put(NxWORD_T, &e->versInfo.revision) &&
         out.Put(NxWORD_T, &e->versInfo.layoutVersion) &&
         out.Put(NxWORD_T, &e->versInfo.indexVersion);
  }
  if (!ok) return ERR_NX_MEMORY;
  // The record ends right after the last value put.
  return record.SetLogicalSize(out.At()) == 0 ? 0 : ERR_NX_MEMORY;
}

namespace {

// Reads one length-prefixed stored string: the length must be exactly the
// string's stored size and lie inside the record.
bool ReadSizedString(nxrecord::RecordReader& in, NxString& value) {
  i16 length = 0;
  if (!in.Fixed(NxSHORT_T, &length, 2) || length < 0) return false;
  const u32 before = in.At();
  // The length is checked against the rest of the record before the string is read, so a damaged
  // prefix is caught first. A prefix of 6 before a string that takes 5 bytes then fails the
  // comparison below.
  if (static_cast<u32>(length) > in.Left() || !in.String(value)) return false;
  return in.At() - before == static_cast<u32>(length);
}

}  // namespace

// Fills the caller's list and lastId and leaves the directory's own lists alone, so LoadFromBase
// can still decide what a failure means. After an error, ids may hold some entries, which its
// destructor frees.
int NxBaseDirectory::ParseRecord(NxBase* base, MemFile& record, NxIdSortedBaseList& ids,
                                 short& lastId) const {
  NxAdmin* admin = base->GetAdmin();
  nxrecord::RecordTypes types(admin);
  const u32 prefix = admin->GetInternalRecordPayloadOffset();
  lastId = 0;
  if (record.SizeGet() == 0) return 0;  // no record: an empty directory
  if (static_cast<u32>(record.SizeGet()) < prefix) return ERR_NX_BUFFER_CORRUPTED;
  nxrecord::RecordReader in(types.Get(), record, prefix);
  i16 first = 0;
  if (!in.Fixed(NxSHORT_T, &first, 2)) return ERR_NX_BUFFER_CORRUPTED;
  u32 version = 0;
  // The first two bytes decide the format. Values -1, 1, 7 mean version 1 with last id 7; a record
  // that starts with 7 is an old one, so version stays 0 and 7 is itself the last id.
  if (first == kFormatMarker) {
    if (!in.Fixed(NxDWORD_T, &version, 4) || !in.Fixed(NxSHORT_T, &lastId, 2)) {
      return ERR_NX_BUFFER_CORRUPTED;
    }
  } else {
    lastId = first;
  }
  i16 count = 0;
  if (!in.Fixed(NxSHORT_T, &count, 2) || count < 0) return ERR_NX_BUFFER_CORRUPTED;
  // Serves to detect two entries with the same name and server. It shares its pointers with ids
  // and owns none of them.
  NxNameSortedBaseList names(grow_);
  int duplicate = 0;
  for (i16 i = 0; i < count; ++i) {
    NxDirectoryEntry* e = new (std::nothrow) NxDirectoryEntry;
    if (e == nullptr) return ERR_NX_MEMORY;
    bool ok = in.Fixed(NxSHORT_T, &e->id, 2) && ReadSizedString(in, e->server) &&
              ReadSizedString(in, e->name);
    // Entries of an old record end after the name, and their version info stays as the constructor
    // left it.
    if (ok && version >= 1) {
      NxDictVersInfo& v = e->versInfo;
      ok = in.Fixed(NxDATIME_T, &v.creationTime, types->DiskLenGet(NxDATIME_T, &v.creationTime,
                                                                    nxrecord::kFormat, 1)) &&
           in.Fixed(NxDATIME_T, &v.modificationTime,
                    types->DiskLenGet(NxDATIME_T, &v.modificationTime, nxrecord::kFormat, 1)) &&
           in.Fixed(NxWORD_T, &v.revision, 2) && in.Fixed(NxWORD_T, &v.layoutVersion, 2) &&
           in.Fixed(NxWORD_T, &v.indexVersion, 2);
    }
    // This entry is in no list yet and must be deleted here; the earlier ones belong to ids.
    // Damage found after a duplicate still returns the damage code, which LoadFromBase treats
    // differently.
    if (!ok) {
      delete e;
      names.Clear();
      return ERR_NX_BUFFER_CORRUPTED;
    }
    if (duplicate != 0) {
      delete e;  // the rest is read only to tell damage from duplicates
      continue;
    }
    // An entry refused by the id list has no owner and is deleted. One refused by the name list is
    // already in ids, so deleting it here would free it twice.
    if (ids.SortedInsert(e) != 0) {
      delete e;
      duplicate = ERR_NX_DUPLICATE_ENTRY;
    } else if (names.SortedInsert(e) != 0) {
      duplicate = ERR_NX_DUPLICATE_ENTRY;
    }
  }
  names.Clear();
  return duplicate;
}

// Expects a list that ParseRecord accepted with 0. Its ids and names are known to be unique, which
// is why the results of the inserts and of the resort are not examined.
void NxBaseDirectory::TakeOver(NxIdSortedBaseList& ids, short lastId) {
  EmptyLists();  // counted there
  for (short i = 0; i < ids.GetCount(); ++i) {
    NxDirectoryEntry* e = nullptr;
    (void)ids.Get(i, e);
    (void)ids_.SortedInsert(e);
  }
  ids.Clear();  // the entries are the directory's now
  lastId_ = lastId;
  (void)ResortNameSortedList();
}

// Reads the stored record and replaces the lists with it, taking the lock named by lockMode in the
// same step. With NxLK_NONE it discards unsaved changes and releases the lock, which is how
// DropChanges uses it.
int NxBaseDirectory::LoadFromBase(NxBase* base, u16 lockMode) {
  base = OwnerOf(base);
  CSChecker guard("NxBaseDirectory::LoadFromBase", NxCS_BASE_INTERNALS, base);
  NxAdmin* admin = base->GetAdmin();
  if (admin == nullptr) return ERR_NX_NOT_OPENED;
  MemFile record(0, 512);
  int rc = admin->LoadBaseDirectory(&record, lockMode);
  if (rc < 0) return rc;
  // Set before parsing, because the lock is held even when the contents turn out to be damaged.
  // Callers that asked for a lock therefore go through DropChanges on a parse error too.
  locked_.store(lockMode != NxLK_NONE, std::memory_order_relaxed);
  NxIdSortedBaseList ids(grow_);
  short lastId = 0;
  rc = ParseRecord(base, record, ids, lastId);
  // Duplicates empty the directory, whereas damage leaves the previous lists in place.
  if (rc == ERR_NX_DUPLICATE_ENTRY) {
    EmptyLists();
    lastId_ = 0;
    return rc;
  }
  if (rc != 0) return rc;  // damage: the lists stay as they were
  TakeOver(ids, lastId);
  return 0;
}

// The whole record is built in memory first, so a failure there leaves the stored one untouched.
// The lock flag follows lockMode after a successful store; saving with NxLK_NONE thus also ends
// the lock.
int NxBaseDirectory::SaveToBase(NxBase* base, u16 lockMode) {
  base = OwnerOf(base);
  CSChecker guard("NxBaseDirectory::SaveToBase", NxCS_BASE_INTERNALS, base);
  NxAdmin* admin = base->GetAdmin();
  if (admin == nullptr) return ERR_NX_NOT_OPENED;
  MemFile record(0, 512);
  int rc = WriteRecord(base, record);
  if (rc < 0) return rc;
  rc = admin->StoreBaseDirectory(&record, lockMode);
  if (rc < 0) return rc;
  locked_.store(lockMode != NxLK_NONE, std::memory_order_relaxed);
  return rc;
}

// ---------------------------------------------------------------------------
// Changes.

int NxBaseDirectory::DropChanges(NxBase* base, int rc) {
  (void)LoadFromBase(base, NxLK_NONE);  // the first error is the one reported
  // Handing rc through lets a caller undo and return in one statement. CreateEntryWithId passes 0
  // when it has nothing to undo and wants the lock released.
  return rc;
}

// Last step of a change: either the lists are stored and the lock ends, or the lists go back to
// what is stored and the error of the save is returned.
int NxBaseDirectory::SaveOrDrop(NxBase* base) {
  const int rc = SaveToBase(base, NxLK_NONE);
  return rc < 0 ? DropChanges(base, rc) : rc;
}

// Overwrites the caller's id with -1, which asks CreateEntryWithId for the next number of the
// counter.
int NxBaseDirectory::GetId(const NxString& server, const NxString& name, short& id, NxBase* base,
                           u16 create) {
  CSChecker guard("NxBaseDirectory::GetId", NxCS_BASE_INTERNALS, OwnerOf(base));
  id = -1;
  return CreateEntryWithId(server, name, id, base, create);
}

// Finds the entry or, if create is set, adds it. An id of -1 on entry means that a number is to be
// assigned; any other value is used as given and fails when it is already taken. An existing entry
// wins over the id passed in.
int NxBaseDirectory::CreateEntryWithId(const NxString& server, const NxString& name, short& id,
                                       NxBase* base, u16 create) {
  base = OwnerOf(base);
  CSChecker guard("NxBaseDirectory::CreateEntryWithId", NxCS_BASE_INTERNALS, base);
  NxDirectoryEntry* found = nullptr;
  if (names_.Search(name, server, &found, nullptr) == 0) {
    id = found->id;
    return 0;
  }
  // The first look used memory without a lock, so the stored record may have gained the entry
  // since. The search is repeated on the fresh lists under the write lock before anything is
  // created.
  int rc = LoadFromBase(base, NxLK_WRITEvWRITE);
  if (rc != 0) return DropChanges(base, rc);
  if (names_.Search(name, server, &found, nullptr) == 0) {
    id = found->id;
    return DropChanges(base, 0);  // nothing changed: release the lock only
  }
  if (create == 0) return DropChanges(base, ERR_NXC_BAD_INDEX);
  short newId = id;
  if (id == -1) {
    // Counts unsigned, so 32767 is followed by 32768, kept as the short -32768. The last number
    // assigned is 0xFFFE; 0xFFFF would be -1, the value that asks for an assignment, and is
    // refused.
    const u16 next = static_cast<u16>(static_cast<u16>(lastId_) + 1);
    if (next == 0xFFFF) {
      id = 0;
      return DropChanges(base, ERR_NX_RANGE);
    }
    newId = static_cast<short>(next);
  }
  NxDirectoryEntry* entry = new (std::nothrow) NxDirectoryEntry(newId, server, name);
  if (entry == nullptr) return DropChanges(base, ERR_NX_MEMORY);
  rc = ids_.SortedInsert(entry);
  // The id list did not take the entry, so the reload cannot free it.
  if (rc != 0) {
    delete entry;
    return DropChanges(base, rc);
  }
  rc = names_.SortedInsert(entry);
  if (rc != 0) return DropChanges(base, rc);  // the reload frees the entry
  // The counter moves for assigned numbers alone, and before the save, so that it is stored
  // together with the new entry. The test has to come before id is overwritten.
  if (id == -1) lastId_ = newId;
  id = newId;
  return SaveOrDrop(base);
}

int NxBaseDirectory::UpdateDictVersInfo(NxBase* base, const NxString& server, const NxString& name,
                                        const NxDictVersInfo& info) {
  base = OwnerOf(base);
  CSChecker guard("NxBaseDirectory::UpdateDictVersInfo", NxCS_BASE_INTERNALS, base);
  const int rc = LoadFromBase(base, NxLK_WRITEvWRITE);
  if (rc != 0) return DropChanges(base, rc);
  NxDirectoryEntry* found = nullptr;
  if (names_.Search(name, server, &found, nullptr) != 0) {
    return DropChanges(base, ERR_NX_BASE_DIRECTORY_NO_DATABASE);
  }
  // Both lists point at this same entry, so the change shows up in the id list that WriteRecord
  // stores. Name and server stay the same and no resorting is needed.
  found->versInfo = info;
  return SaveOrDrop(base);
}

// The counter is not turned back, so GetId does not hand out the removed number again.
int NxBaseDirectory::RemoveEntryById(short id, NxBase* base) {
  base = OwnerOf(base);
  CSChecker guard("NxBaseDirectory::RemoveEntryById", NxCS_BASE_INTERNALS, base);
  const int rc = LoadFromBase(base, NxLK_WRITEvWRITE);
  if (rc != 0) return DropChanges(base, rc);
  Changing();
  NxDirectoryEntry* found = nullptr;
  short pos = 0;
  if (ids_.Search(id, &found, &pos) != 0) {
    return DropChanges(base, ERR_NX_BASE_DIRECTORY_NO_DATABASE);
  }
  short namePos = 0;
  // The name search compares the entry's own texts, so the entry must leave both lists before it
  // is deleted.
  if (names_.Search(found->name, found->server, nullptr, &namePos) == 0) {
    (void)names_.DeleteAt(namePos);
  }
  (void)ids_.DeleteAt(pos);
  delete found;
  return SaveOrDrop(base);
}

// Renames an entry under its old id, so whatever refers to the database by id still finds it.
int NxBaseDirectory::MoveBase(const NxString& oldName, const NxString& oldServer,
                              const NxString& newName, const NxString& newServer, NxBase* base) {
  base = OwnerOf(base);
  CSChecker guard("NxBaseDirectory::MoveBase", NxCS_BASE_INTERNALS, base);
  int rc = LoadFromBase(base, NxLK_WRITEvWRITE);
  if (rc != 0) return DropChanges(base, rc);
  Changing();
  NxDirectoryEntry* found = nullptr;
  short pos = 0;
  if (names_.Search(oldName, oldServer, &found, &pos) != 0) {
    return DropChanges(base, ERR_NX_BASE_DIRECTORY_NO_DATABASE);
  }
  (void)names_.DeleteAt(pos);
  // Name and server are the sort key of the name list. The entry was taken out before they change,
  // since altering them in place would break the order the binary search relies on.
  found->name = newName;
  found->server = newServer;
  rc = names_.SortedInsert(found);
  // The new pair is already taken, and the entry is now missing from the name list; the reload
  // restores both lists.
  if (rc != 0) return DropChanges(base, rc);
  return SaveOrDrop(base);
}

int NxBaseDirectory::MoveServer(const NxString& oldServer, const NxString& newServer,
                                NxBase* base) {
  base = OwnerOf(base);
  CSChecker guard("NxBaseDirectory::MoveServer", NxCS_BASE_INTERNALS, base);
  int rc = Lock(base);
  if (rc != 0) return rc;
  Changing();
  for (short i = static_cast<short>(ids_.GetCount() - 1); i >= 0; --i) {
    NxDirectoryEntry* e = nullptr;
    if (ids_.Get(i, e) == 0 && CompareText(e->server, oldServer) == 0) e->server = newServer;
  }
  // The server is part of the sort key, so the name list is built anew. If the same name was
  // listed under both servers, the move makes two equal pairs and the whole change is dropped.
  rc = ResortNameSortedList();
  if (rc != 0) return DropChanges(base, rc);
  return SaveOrDrop(base);
}

// Hands out the id list itself with the write lock held. A caller that gets a list must end with
// UngetIdTable, which releases the lock; after null the lock has already been dropped.
NxIdSortedBaseList* NxBaseDirectory::GetIdTable(NxBase* base) {
  base = OwnerOf(base);
  CSChecker guard("NxBaseDirectory::GetIdTable", NxCS_BASE_INTERNALS, base);
  Changing();  // its holder changes the list directly
  const int rc = LoadFromBase(base, NxLK_WRITEvWRITE);
  if (rc != 0) {
    (void)DropChanges(base, rc);
    return nullptr;
  }
  return &ids_;
}

int NxBaseDirectory::UngetIdTable(NxBaseDirectoryAction action, NxBase* base) {
  base = OwnerOf(base);
  CSChecker guard("NxBaseDirectory::UngetIdTable", NxCS_BASE_INTERNALS, base);
  // Without NxBD_SAVE the reload throws away the holder's edits and releases the lock. With it,
  // the name list must first be rebuilt, because the holder changed the id list alone.
  if (action != NxBD_SAVE) return LoadFromBase(base, NxLK_NONE);
  const int rc = ResortNameSortedList();
  if (rc != 0) return DropChanges(base, rc);
  return SaveOrDrop(base);
}

// Rebuilds the name list from the id list. It stops at the first duplicate pair with the name list
// incomplete, so callers that changed entries must then drop their changes.
int NxBaseDirectory::ResortNameSortedList() {
  CSChecker guard("NxBaseDirectory::ResortNameSortedList", NxCS_BASE_INTERNALS, owner_);
  Changing();
  names_.Clear();
  for (short i = static_cast<short>(ids_.GetCount() - 1); i >= 0; --i) {
    NxDirectoryEntry* e = nullptr;
    if (ids_.Get(i, e) != 0) continue;
    const int rc = names_.SortedInsert(e);
    if (rc != 0) return rc;
  }
  return 0;
}

void NxBaseDirectory::EmptyLists() {
  CSChecker guard("NxBaseDirectory::EmptyLists", NxCS_BASE_INTERNALS, owner_);
  Changing();
  // Names first, as they point at the entries that FreeAll deletes. lastId_ is left to the caller.
  names_.Clear();
  ids_.FreeAll();
}

// ---------------------------------------------------------------------------
// Locks.

int NxBaseDirectory::Lock(NxTransaction* txn, u16 mode) {
  // This lock lives in memory and belongs to a transaction, recorded by its serial in
  // ownerSerial_. It is separate from the lock on the stored record that locked_ tracks.
  if (mode != NxLK_WRITEvWRITE && mode != NxLK_NONE) return ERR_NX_ILLEGAL_PARAMETER;
  if (txn == nullptr) return ERR_NX_ILLEGAL_PARAMETER;  // serial 0 stands for "free"
  const u64 serial = txn->GetSerial();
  if (mode == NxLK_WRITEvWRITE) {
    // Takes the lock if it is free. Otherwise expected receives the current owner: if 12 holds it,
    // 12 gets 0 again and 15 gets ERR_NX_BASE_DIRECTORY_LOCKED. Repeated locks are not counted, so
    // one release frees it.
    u64 expected = 0;
    if (ownerSerial_.compare_exchange_strong(expected, serial, std::memory_order_acq_rel)) return 0;
    return expected == serial ? 0 : ERR_NX_BASE_DIRECTORY_LOCKED;
  }
  if (mode == NxLK_NONE) {
    // Releases only the caller's own lock. If the exchange fails, expected holds the real owner: 0
    // means already free, which is no error, and another serial leaves that owner's lock in place.
    u64 expected = serial;
    if (ownerSerial_.compare_exchange_strong(expected, 0, std::memory_order_acq_rel)) return 0;
    return expected == 0 ? 0 : ERR_NX_BASE_DIRECTORY_LOCKED;
  }
  return ERR_NX_ILLEGAL_PARAMETER;
}

// Locks the stored record without reading it. A directory that is already locked is refused, even
// to the one who locked it. The flag is cleared by the next successful load or save with
// NxLK_NONE.
int NxBaseDirectory::Lock(NxBase* base) {
  base = OwnerOf(base);
  if (IsLocked()) return ERR_NX_BASE_DIRECTORY_LOCKED;
  NxAdmin* admin = base->GetAdmin();
  if (admin == nullptr) return ERR_NX_NOT_OPENED;
  const int rc = admin->LockBaseDirectory(NxLK_WRITEvWRITE);
  if (rc < 0) return rc;
  locked_.store(true, std::memory_order_relaxed);
  return rc;
}
