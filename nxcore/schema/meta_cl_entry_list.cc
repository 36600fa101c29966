// The entry lists of a description table: the main, extra and temporary
// lists sorted by class number, and the name mappers over them.
#include <new>

#include "inc/nxassert.h"
#include "inc/nxerror.h"
#include "inc/nxodcons.h"
#include "nxcore/schema/meta_classes.h"

namespace {

// Type names compare as type names: whole length, operation 257.
constexpr u16 kTypeNameCompare = 257;
constexpr unsigned int kMainNamesExpected = 50;
constexpr unsigned int kTemporaryNamesExpected = 10;

// The link must stay the first member: NameFind and DestroyHashEntry cast between NxHashEntry and
// NameEntry, which holds only while both start at the same address. The hash is kept so that it
// need not be computed again from the name.
struct NameEntry {
  NxHashEntry entry;
  u32 hash;
  NxString name;
};

// The table's keys are not text but the address of an NxString passed as const char*. KeyName
// undoes NameKey, so a plain C string must not be given to the table as a key.
const NxString& KeyName(const char* key) { return *reinterpret_cast<const NxString*>(key); }
const char* NameKey(const NxString& name) { return reinterpret_cast<const char*>(&name); }

// Search callback of the table. On a hit, previous is the entry before the match in its chain, or
// null when the match heads the bucket; on a miss it is the last entry of the chain.
NxHashEntry* NameFind(const NxHashTable* table, const char* key, u32& hash, NxHashEntry* entry,
                      NxHashEntry*& previous) {
  // With an entry already at hand only its stored hash is reported; key is not read and previous
  // is left as it was.
  if (entry != nullptr) {
    hash = reinterpret_cast<NameEntry*>(entry)->hash;
    return entry;
  }
  const NxString& name = KeyName(key);
  hash = NxStringHash(name);
  previous = nullptr;
  for (NxHashEntry* e = table->Buckets()[hash & table->Mask()]; e != nullptr; e = e->next) {
    const NameEntry* n = reinterpret_cast<const NameEntry*>(e);
    // Comparing the hashes first spares the name comparison for entries that merely share the
    // bucket.
    if (n->hash == hash && n->name.Compare(name, -1, kTypeNameCompare) == 0) return e;
    previous = e;
  }
  return nullptr;
}

// An empty name is a programming error: the lists mark the names out of
// step instead of adding one.
void RequireName(const NxMetaClEntry* entry) {
  if (entry->GetTypename().IsEmpty()) {
    NIXO_assert("!entry->GetTypename().IsEmpty()", "src/nxodlist", __LINE__);
  }
}

}  // namespace

// A name with a nonzero code set is hashed through an intermediate string rather than from its own
// bytes. Null or empty text hashes to 0.
u32 NxStringHash(const NxString& name) {
  NxString converted;
  const NxString* text = &name;
  if (name.GetCodeSet() != 0) {
    converted = NxString(static_cast<u8>(0), static_cast<u8>(0));
    converted += name;
    text = &converted;
  }
  u32 h = 0;
  const char* p = text->StrGet();
  if (p == nullptr) return 0;
  // Each step multiplies by 9 and adds the character: "ab" gives 97, then 9 * 97 + 98 = 971. The
  // signed char cast gives bytes above 127 the same negative value whether plain char is signed or
  // not, and the u32 sum simply wraps.
  for (; *p != 0; ++p) h = 9u * h + static_cast<u32>(static_cast<i32>(static_cast<signed char>(*p)));
  return h;
}

// Name mapper.

NxNameMapper::NxNameMapper(unsigned int expectedSize) : NxHashTable(NxHASH_CUSTOM, NameFind) {
  (void)SetExpectedSize(expectedSize);  // a table that cannot grow yet still works
}

// The table is emptied while the object is still an NxNameMapper; once the base destructor runs, a
// virtual call would no longer reach this class's DestroyHashEntry.
NxNameMapper::~NxNameMapper() { (void)EmptyTable(nullptr); }

// The entry holds a name of its own, so the NxString behind key is needed only during the call.
// The value is the bare pointer to the class entry, which the mapper does not own. Null reports
// lack of memory.
NxHashEntry* NxNameMapper::CreateHashEntryX(const char* key, void* value, unsigned int hash) {
  auto* e = new (std::nothrow) NameEntry();
  if (e == nullptr) return nullptr;
  e->entry.next = nullptr;
  e->entry.value = value;
  e->hash = hash;
  e->name = KeyName(key);
  return &e->entry;
}

void NxNameMapper::DestroyHashEntry(NxHashEntry* entry) {
  delete reinterpret_cast<NameEntry*>(entry);
}

int NxNameMapper::AddName(NxMetaClEntry* entry) {
  RequireName(entry);
  return ChangeValue(NameKey(entry->GetTypename()), entry, 1, 1, nullptr);
}

int NxNameMapper::DelName(NxMetaClEntry* entry) {
  RequireName(entry);
  return DeleteValue(NameKey(entry->GetTypename()), nullptr);
}

// The cast is exact because AddName stores nothing but NxMetaClEntry pointers as values.
NxMetaClEntry* NxNameMapper::Get(const NxString& name) const {
  return static_cast<NxMetaClEntry*>(GetValueFast(NameKey(name)));
}

void NxNameMapper::Clear() { (void)EmptyTable(nullptr); }

// Entry lists.

NxMetaClEntryList::NxMetaClEntryList(u16 temporaryAllowed)
    : main_(sizeof(NxMetaClEntry*), 0, nullptr),
      mainNames_(kMainNamesExpected),
      flags_(temporaryAllowed != 0 ? 7 : 6) {}

// The lists hold pointers, and no NxMetaClEntry is deleted here; the entries have to be freed by
// whoever owns them.
NxMetaClEntryList::~NxMetaClEntryList() {
  delete extra_;
  delete temporary_;
  delete temporaryNames_;
}

// A slot contains a pointer to an entry, so the element address is dereferenced once more. An
// index without a slot gives null.
NxMetaClEntry* NxMetaClEntryList::At(NxLList& list, u32 index) {
  void* slot = list.Element(index);
  return slot != nullptr ? *static_cast<NxMetaClEntry**>(slot) : nullptr;
}

u32 NxMetaClEntryList::NumTemporary() const {
  NxMTObjGuard guard(this);
  return temporary_ != nullptr ? temporary_->GetCount() : 0;
}

// The three counts are read one after the other, so the sum bounds the index of Get only as long
// as no list changes in between.
u32 NxMetaClEntryList::NumGet() const { return NumMain() + NumTemporary() + NumExtra(); }

// Binary search by class number. On a miss, index receives the place where the number would have
// to be inserted: with 10, 20, 30 a search for 25 ends at index 2. An empty list gives index 0.
int NxMetaClEntryList::SearchGet(u32 number, NxMetaClEntry** entry, u32* index, NxLList& list) {
  u32 low = 0;
  u32 high = list.GetCount();
  // The entries' pointers lie back to back: the search reads them in place.
  NxMetaClEntry* const* slots =
      high != 0 ? static_cast<NxMetaClEntry* const*>(list.PtrElement(0)) : nullptr;
  while (low < high) {
    // Halving the distance instead of the sum keeps mid from overflowing.
    const u32 mid = low + (high - low) / 2;
    NxMetaClEntry* e = slots[mid];
    if (e->classNumber == number) {
      if (entry != nullptr) *entry = e;
      if (index != nullptr) *index = mid;
      return 0;
    }
    if (e->classNumber < number) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  if (entry != nullptr) *entry = nullptr;
  if (index != nullptr) *index = low;
  return ERR_NXC_BAD_INDEX;
}

int NxMetaClEntryList::SearchGet(u32 number, NxMetaClEntry** entry, u32* index,
                                 u32* temporaryIndex, u16* isTemporary) {
  if (isTemporary != nullptr) *isTemporary = 0;
  int rc;
  // Numbers above the main limit live in the extra list alone; the others are looked for in the
  // main list and then, if allowed, among the temporary ones.
  if (number > NxMETACL_MAIN_LIMIT) {
    if (extra_ != nullptr) {
      rc = SearchGet(number, entry, index, *extra_);
    } else {
      if (entry != nullptr) *entry = nullptr;
      if (index != nullptr) *index = 0;
      rc = ERR_NXC_BAD_INDEX;
    }
  } else {
    rc = SearchGet(number, entry, index, main_);
  }
  if (rc == 0 || !TemporaryAllowed()) return rc;
  if (number > NxMETACL_MAIN_LIMIT) {
    if (temporaryIndex != nullptr) *temporaryIndex = NumTemporary();
    return ERR_NXC_BAD_INDEX;
  }
  // Temporary numbers are handed out above the main ones, so a number that would fall inside the
  // main list cannot be temporary. With main numbers 10, 20, 30, number 25 has index 2 of 3 and
  // stops here, while 40 has index 3 and goes on. A null index skips this shortcut.
  if (index != nullptr && *index != main_.GetCount()) return ERR_NXC_BAD_INDEX;
  NxMTObjGuard guard(this);
  if (temporary_ == nullptr) {
    if (temporaryIndex != nullptr) *temporaryIndex = 0;
    return ERR_NXC_BAD_INDEX;
  }
  // Set before the search, so it is 1 on a miss too and tells the caller that temporaryIndex holds
  // the insertion place.
  if (isTemporary != nullptr) *isTemporary = 1;
  return SearchGet(number, entry, temporaryIndex, *temporary_);
}

// A name in the main or extra list wins over the same name in the temporary list. Stale mappers
// are rebuilt before they are asked.
NxMetaClEntry* NxMetaClEntryList::SearchGet(const NxString& name) {
  nts_Synchronize(0);
  NxMetaClEntry* found = mainNames_.Get(name);
  if (found != nullptr || !TemporaryAllowed()) return found;
  NxMTObjGuard guard(this);
  if (temporaryNames_ == nullptr) return nullptr;
  nts_Synchronize(1);
  return temporaryNames_->Get(name);
}

// One running index covers main, temporary and extra entries, in that order. With 3 main, 2
// temporary and 1 extra entry, index 4 is temporary slot 1 and index 5 is extra slot 0. entry must
// not be null.
int NxMetaClEntryList::Get(NxMetaClEntry** entry, u32 index, u16* isTemporary) {
  if (isTemporary != nullptr) *isTemporary = 0;
  *entry = nullptr;
  const u32 m = NumMain();
  if (index < m) {
    *entry = At(main_, index);
    return 0;
  }
  index -= m;
  if (TemporaryAllowed()) {
    NxMTObjGuard guard(this);
    const u32 t = temporary_ != nullptr ? temporary_->GetCount() : 0;
    if (index < t) {
      *entry = At(*temporary_, index);
      if (isTemporary != nullptr) *isTemporary = 1;
      return 0;
    }
    index -= t;
  }
  if (extra_ != nullptr && index < extra_->GetCount()) {
    *entry = At(*extra_, index);
    return 0;
  }
  return ERR_NXC_BAD_INDEX;
}

// Creates the list and its mapper together or not at all, so a non-null temporary_ implies a
// non-null temporaryNames_. The caller holds the guard.
int NxMetaClEntryList::nts_MakeTemporary() {
  if (temporary_ != nullptr) return 0;
  temporary_ = new (std::nothrow) NxLList(sizeof(NxMetaClEntry*), 0, nullptr);
  temporaryNames_ = new (std::nothrow) NxNameMapper(kTemporaryNamesExpected);
  if (temporary_ != nullptr && temporaryNames_ != nullptr) return 0;
  delete temporary_;
  delete temporaryNames_;
  temporary_ = nullptr;
  temporaryNames_ = nullptr;
  return ERR_NX_MEMORY;
}

// index should be the place found by SearchGet for the entry's number: nothing here checks the
// order, and the binary search depends on it.
int NxMetaClEntryList::Insert(u32 index, NxMetaClEntry* entry, u16 temporary) {
  if (temporary != 0) {
    if (!TemporaryAllowed()) return ERR_NX_INTERNAL_ERROR;
    NxMTObjGuard guard(this);
    int rc = nts_MakeTemporary();
    if (rc == 0) rc = temporary_->Insert(index, &entry);
    // The list is changed before the names, so a failed insertion leaves the mapper as it was.
    if (rc < 0) return rc;
    // A nameless entry cannot be a key, so it drops the in-step flag and the next lookup rebuilds
    // the mapper. A mapper already out of step is left alone, since the rebuild reads the whole
    // list.
    if ((flags_ & kTemporaryNamesInStep) != 0) {
      if (entry->GetTypename().IsEmpty()) {
        flags_ &= static_cast<u16>(~kTemporaryNamesInStep);
      } else {
        (void)temporaryNames_->AddName(entry);  // a name that cannot be added is found by a rebuild
      }
    }
    return 0;
  }
  NxLList* list = &main_;
  // Without temporary entries, numbers above the system limit are refused; otherwise numbers above
  // the main limit go to the extra list, which is created on first use.
  if (!TemporaryAllowed()) {
    if (entry->classNumber > NxMETACL_SYSTEM_LIMIT) return ERR_NX_INTERNAL_ERROR;
  } else if (entry->classNumber > NxMETACL_MAIN_LIMIT) {
    if (extra_ == nullptr) {
      extra_ = new (std::nothrow) NxLList(sizeof(NxMetaClEntry*), 0, nullptr);
      if (extra_ == nullptr) return ERR_NX_MEMORY;
    }
    list = extra_;
  }
  const int rc = list->Insert(index, &entry);
  if (rc < 0) return rc;
  if ((flags_ & kMainNamesInStep) != 0) {
    if (entry->GetTypename().IsEmpty()) {
      flags_ &= static_cast<u16>(~kMainNamesInStep);
    } else {
      (void)mainNames_.AddName(entry);
    }
  }
  return 0;
}

// Takes the entry out of its list and mapper but does not free it. index and entry must agree, or
// nothing is changed.
int NxMetaClEntryList::Delete(u32 index, NxMetaClEntry* entry, u16 temporary) {
  if (temporary != 0) {
    if (!TemporaryAllowed()) return ERR_NX_INTERNAL_ERROR;
    NxMTObjGuard guard(this);
    if (temporary_ == nullptr || At(*temporary_, index) != entry) return ERR_NX_INTERNAL_ERROR;
    const int rc = temporary_->Delete(index, 0);
    if (rc < 0) return rc;
    if ((flags_ & kTemporaryNamesInStep) != 0) {
      if (entry->GetTypename().IsEmpty()) {
        flags_ &= static_cast<u16>(~kTemporaryNamesInStep);
      } else {
        (void)temporaryNames_->DelName(entry);
      }
    }
    return 0;
  }
  NxLList* list = &main_;
  if (!TemporaryAllowed()) {
    if (entry->classNumber > NxMETACL_SYSTEM_LIMIT) return ERR_NX_INTERNAL_ERROR;
  } else if (entry->classNumber > NxMETACL_MAIN_LIMIT) {
    if (extra_ == nullptr) return ERR_NX_INTERNAL_ERROR;
    list = extra_;
  }
  if (At(*list, index) != entry) return ERR_NX_INTERNAL_ERROR;
  const int rc = list->Delete(index, 0);
  if (rc < 0) return rc;
  if ((flags_ & kMainNamesInStep) != 0) {
    if (entry->GetTypename().IsEmpty()) {
      flags_ &= static_cast<u16>(~kMainNamesInStep);
    } else {
      (void)mainNames_.DelName(entry);
    }
  }
  return 0;
}

// For use when type names change behind the mappers' back: the next lookup or Synchronize rebuilds
// them from the lists.
void NxMetaClEntryList::MarkNamesOutOfStep() {
  NxMTObjGuard guard(this);
  flags_ &= static_cast<u16>(~(kMainNamesInStep | kTemporaryNamesInStep));
}

void NxMetaClEntryList::Synchronize() {
  nts_Synchronize(0);
  if (!TemporaryAllowed()) return;
  NxMTObjGuard guard(this);
  nts_Synchronize(1);
}

void NxMetaClEntryList::nts_Synchronize(u16 temporary) {
  if (temporary != 0) {
    // A mapper exists only together with its list, so the null test on the names also covers the
    // use of temporary_ below.
    if ((flags_ & kTemporaryNamesInStep) != 0 || temporaryNames_ == nullptr) return;
    temporaryNames_->Clear();
    for (u32 i = 0; i < temporary_->GetCount(); ++i) {
      NxMetaClEntry* e = At(*temporary_, i);
      if (!e->GetTypename().IsEmpty()) (void)temporaryNames_->AddName(e);
    }
    flags_ |= kTemporaryNamesInStep;
    return;
  }
  if ((flags_ & kMainNamesInStep) != 0) return;
  mainNames_.Clear();
  for (u32 i = 0; i < main_.GetCount(); ++i) {
    NxMetaClEntry* e = At(main_, i);
    if (!e->GetTypename().IsEmpty()) (void)mainNames_.AddName(e);
  }
  // Extra entries share the mapper of the main list, so both lists must be read before the flag is
  // set.
  for (u32 i = 0; extra_ != nullptr && i < extra_->GetCount(); ++i) {
    NxMetaClEntry* e = At(*extra_, i);
    if (!e->GetTypename().IsEmpty()) (void)mainNames_.AddName(e);
  }
  flags_ |= kMainNamesInStep;
}

// Empty lists match empty mappers, so both names flags can be set at once. The extra and temporary
// list objects are kept for reuse.
void NxMetaClEntryList::Clear() {
  (void)main_.Clear();
  if (extra_ != nullptr) (void)extra_->Clear();
  mainNames_.Clear();
  flags_ |= kMainNamesInStep;
  if (!TemporaryAllowed()) return;
  NxMTObjGuard guard(this);
  if (temporary_ != nullptr) (void)temporary_->Clear();
  if (temporaryNames_ != nullptr) temporaryNames_->Clear();
  flags_ |= kTemporaryNamesInStep;
}

// Proposes the number after the highest main one, without reserving it. It must stay below the
// lowest temporary number: after 1200, with temporaries from 1202, it gives 1201; with temporaries
// from 1201 it gives the zero id.
NxClassId NxMetaClEntryList::CreateNewUserClassId() {
  const u32 m = NumMain();
  const u32 next = m == 0 ? NxMINUSERCLASSID : At(main_, m - 1)->classNumber + 1;
  u32 limit = NxMETACL_MAIN_LIMIT + 1;
  if (TemporaryAllowed()) {
    NxMTObjGuard guard(this);
    if (temporary_ != nullptr && temporary_->GetCount() > 0) {
      limit = At(*temporary_, 0)->classNumber;
    }
  }
  if (next >= limit) return NxClassId(0, 0);
  return NxClassId(static_cast<u16>(next), 0);
}

// Temporary numbers grow downwards from the main limit towards the main numbers: if the lowest is
// 1300, the next is 1299. The zero id means that temporaries are not allowed or that the two
// ranges have met.
NxClassId NxMetaClEntryList::CreateNewTempClassId() {
  if (!TemporaryAllowed()) return NxClassId(0, 0);
  NxMTObjGuard guard(this);
  u32 next = NxMETACL_MAIN_LIMIT;
  if (temporary_ != nullptr && temporary_->GetCount() > 0) {
    next = At(*temporary_, 0)->classNumber - 1;
  }
  const u32 m = NumMain();
  // The last main entry has the highest number because the list is sorted; a temporary number has
  // to lie strictly above it.
  const u32 floor = m == 0 ? NxMETACL_SYSTEM_LIMIT : At(main_, m - 1)->classNumber;
  if (next <= floor) return NxClassId(0, 0);
  return NxClassId(static_cast<u16>(next), 0);
}
