// The index descriptor list: entries, the state table and its rules, and
// the stored form of internal record 8; a bucket's index entries.
#include "nxcore/inc/nxdbidxdesc.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "inc/nxbase.h"
#include "inc/internal/nxindexservice.h"
#include "inc/nxerror.h"
#include "inc/nxparamset.h"
#include "inc/nxtransres.h"
#include "inc/nxtypmgr.h"
#include "inc/tools/memfile.h"
#include "inc/tools/nxsyslog.h"
#include "nxcore/inc/nxadmin.h"
#include "nxcore/inc/nxlocaladmin.h"
#include "nxcore/inc/nxtempsurrs.h"
#include "nxcore/objlayout/internal_record_io.h"

namespace {

// The loops over this table stop at the null name, not at a value, so that row must stay last. Row
// order is visible outside: GetStateSuccessor lists its names in this order.
const NxDBIdxDescStateRow kStateTable[] = {
    {NxDBIDXDESC_STATE_ACTIVE, "ok"},
    {NxDBIDXDESC_STATE_UPDATE, "update"},
    {NxDBIDXDESC_STATE_UPDATING, "updating"},
    {NxDBIDXDESC_STATE_DEFERRED, "deferred"},
    {NxDBIDXDESC_STATE_CONSTRUCTING, "constructing"},
    {NxDBIDXDESC_STATE_PAUSED, "paused"},
    {NxDBIDXDESC_STATE_DISABLED, "disabled"},
    {NxDBIDXDESC_STATE_DEFECT, "defect"},
    {NxDBIDXDESC_STATE_DESTRUCT, "destruct"},
    {NxDBIDXDESC_STATE_REBUILD, "rebuild"},
    {NxDBIDXDESC_STATE_UNKNOWN, "unknown"},
    {0, nullptr},
};

using nxrecord::kFormat;
using nxrecord::kMinStoredString;
using nxrecord::RecordReader;
// The smallest stored entry: the fixed part, two empty names, the count.
constexpr u32 kMinStoredEntry = NxDBIDXDESC_STORED_FIXED + 2 * kMinStoredString + 2;
// The room reserved for an entry before its exact length is known.
constexpr u32 kEntryEstimate = NxDBIDXDESC_STORED_BASE + 50;
// The format versions from which the list is stored.
constexpr u32 kFirstSaveableFormat = 2324;

// The key order: class number, then index name.
int CmpDBIdxDesc(NxVArray* /*array*/, const void* key, const void* element) {
  // The array hands over addresses of its slots, and a slot holds a pointer to an entry, hence the
  // double indirection. A search key must be passed the same way.
  const NxDBIdxDescEntry* a = *static_cast<NxDBIdxDescEntry* const*>(key);
  const NxDBIdxDescEntry* b = *static_cast<NxDBIdxDescEntry* const*>(element);
  if (a->classNumber != b->classNumber) return a->classNumber < b->classNumber ? -1 : 1;
  return a->indexName.Compare(b->indexName, -1, NxCMP_DEFAULT);
}

// Appends the stored form of a string at `at`; the new offset, or -1.
int PutString(const NxTypeMgr* types, MemFile& file, int at, const NxString& s) {
  const u32 length = types->DiskLenGet(NxSTRING_T, &s, kFormat, 1);
  std::vector<u8> image(length);
  // The buffer is sized by DiskLenGet beforehand, so a Store that reports another length is
  // treated as an error and nothing is put into the file.
  if (types->Store(NxSTRING_T, image.data(), &s, kFormat, 1) != length) return -1;
  if (file.Put(image.data(), at, static_cast<int>(length)) != static_cast<int>(length)) return -1;
  return at + static_cast<int>(length);
}

// Names are kept in code set 0 so that stored names compare byte for byte.
void PlainName(NxString& s) {
  // A name already in code set none returns untouched, its language included. Otherwise the text
  // is first mapped to ISO 8859-1 and then relabelled; relabelling first would lose the code set
  // the mapping has to start from.
  if (s.GetCodeSet() == NxCODESET_NONE) return;
  (void)s.MapToCodeSet(NxCODESET_ISO8859_1);
  (void)s.SetCodeSetCode(NxCODESET_NONE);
  s.SetLanguage(0);
}

std::string Text(const NxString& s) { return s.StrGet() != nullptr ? s.StrGet() : ""; }

// Compares pairs by position, so the same parameters in another order count as different. A null
// set equals an empty one, since both count 0.
bool SameParameters(const NxParameterSet* a, const NxParameterSet* b) {
  const unsigned int na = a != nullptr ? a->GetNum() : 0;
  const unsigned int nb = b != nullptr ? b->GetNum() : 0;
  if (na != nb) return false;
  for (unsigned int i = 0; i < na; ++i) {
    const std::string* n1 = nullptr;
    const std::string* v1 = nullptr;
    const std::string* n2 = nullptr;
    const std::string* v2 = nullptr;
    // A pair that cannot be read makes the sets unequal, which also keeps the null pointers from
    // being dereferenced below.
    if (a->Element(i, n1, v1) != 0 || b->Element(i, n2, v2) != 0) return false;
    if (*n1 != *n2 || *v1 != *v2) return false;
  }
  return true;
}

}  // namespace

// No row count is given; callers have to stop at the row with the null name.
const NxDBIdxDescStateRow* DBIdxDescValStringTable() { return kStateTable; }

// Entries.

NxDBIdxDescEntry::NxDBIdxDescEntry() = default;

// The parameter set is duplicated, not shared, because each entry deletes its own in the
// destructor.
NxDBIdxDescEntry::NxDBIdxDescEntry(const NxDBIdxDescEntry& other)
    : classNumber(other.classNumber), kind(other.kind), state(other.state),
      LowBound(other.LowBound), HighBound(other.HighBound), UpperLowBound(other.UpperLowBound),
      UpperHighBound(other.UpperHighBound), reserved(other.reserved),
      indexName(other.indexName), serviceName(other.serviceName),
      parameters(other.parameters != nullptr ? new NxParameterSet(*other.parameters) : nullptr) {}

NxDBIdxDescEntry& NxDBIdxDescEntry::operator=(const NxDBIdxDescEntry& other) {
  if (this == &other) return *this;
  // The copy is made before the old set is deleted, so an allocation that throws leaves this entry
  // unchanged.
  NxParameterSet* copy = other.parameters != nullptr ? new NxParameterSet(*other.parameters)
                                                     : nullptr;
  delete parameters;
  parameters = copy;
  classNumber = other.classNumber;
  kind = other.kind;
  state = other.state;
  LowBound = other.LowBound;
  HighBound = other.HighBound;
  UpperLowBound = other.UpperLowBound;
  UpperHighBound = other.UpperHighBound;
  reserved = other.reserved;
  indexName = other.indexName;
  serviceName = other.serviceName;
  return *this;
}

NxDBIdxDescEntry::~NxDBIdxDescEntry() { delete parameters; }

int NxDBIdxDescEntry::AppendParameter(const NxString& name, const NxString& value,
                                      u16 allowDuplicates) {
  // The set is created with the first parameter; until then a null pointer stands for "no
  // parameters", and copying, comparing and storing accept it.
  if (parameters == nullptr) parameters = new NxParameterSet();
  return parameters->Append(Text(name), Text(value), allowDuplicates);
}

// Each bound is compared with operator== and again by its B field, so a difference in B alone is
// enough to make entries unequal. Names are compared as plain bytes: a null name equals an empty
// one, and code set and language play no part.
bool NxDBIdxDescEntry::SameAs(const NxDBIdxDescEntry& o) const {
  return classNumber == o.classNumber && kind == o.kind && state == o.state &&
         LowBound == o.LowBound && LowBound.B == o.LowBound.B && HighBound == o.HighBound &&
         HighBound.B == o.HighBound.B && UpperLowBound == o.UpperLowBound &&
         UpperLowBound.B == o.UpperLowBound.B && UpperHighBound == o.UpperHighBound &&
         UpperHighBound.B == o.UpperHighBound.B && reserved == o.reserved &&
         reserved.clid.classNumber == o.reserved.clid.classNumber &&
         Text(indexName) == Text(o.indexName) && Text(serviceName) == Text(o.serviceName) &&
         SameParameters(parameters, o.parameters);
}

// Sets the ranges that belong to the new state, then the state itself. It does not ask CheckState
// whether the step is permitted; that is up to the caller. The error returns come before any bound
// is written, so a failed change leaves the entry as it was.
int NxDBIdxDescEntry::ChangeState(NxLocalAdmin* admin, u32 newState) {
  if (newState == state) return 0;
  switch (newState) {
    case NxDBIDXDESC_STATE_ACTIVE:
    case NxDBIDXDESC_STATE_DISABLED:
    case NxDBIDXDESC_STATE_DESTRUCT:
    case NxDBIDXDESC_STATE_REBUILD:
    case NxDBIDXDESC_STATE_UPDATING:
      // These states work without ranges. A null HighBound makes InRange accept each id.
      LowBound.SetNull();
      HighBound.SetNull();
      UpperLowBound.SetNull();
      UpperHighBound.SetNull();
      break;
    case NxDBIDXDESC_STATE_CONSTRUCTING:
      // The ranges set by the state before are kept, because MayModify tests ids against them
      // while the index is being constructed.
      break;
    case NxDBIDXDESC_STATE_UPDATE:
    case NxDBIDXDESC_STATE_BUILD:
    case NxDBIDXDESC_STATE_DEFERRED:
    case NxDBIDXDESC_STATE_PAUSED: {
      // Coming from updating or constructing, the ranges in force stay valid for the interrupted
      // work, and no admin is needed.
      if (state == NxDBIDXDESC_STATE_UPDATING || state == NxDBIDXDESC_STATE_CONSTRUCTING) break;
      NxObjId next;
      NxObjId lastFetchable;
      if (admin == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
      const int rc = admin->GetIndexBuildIds(next, lastFetchable);
      if (rc < 0) return rc;
      // The highest id the ranges can reach is the one just below the start of the temporary
      // surrogates.
      NxObjId lastUsable = StartOfTempSurrs();
      --lastUsable;
      if (newState != NxDBIDXDESC_STATE_UPDATE &&
          (state == NxDBIDXDESC_STATE_DEFECT || state == NxDBIDXDESC_STATE_PAUSED)) {
        // The ranges continue: the new lower range is what was handed out
        // meanwhile.
        LowBound = HighBound;
        // Each old bound is handed on before it is overwritten, so the order of these four
        // assignments matters. Paused with HighBound 100 and UpperLowBound 5000, then deferred
        // with next 150 and last fetchable 4900, the ranges become 100 up to below 150, and above
        // 4900 up to 5000.
        HighBound = next;
        UpperHighBound = UpperLowBound;
        UpperLowBound = lastFetchable;
      } else {
        // A first start covers everything handed out so far: with next 100 and last fetchable
        // 5000, these are the ids below 100 and those above 5000 up to the last usable one.
        LowBound.SetNull();
        HighBound = next;
        UpperLowBound = lastFetchable;
        UpperHighBound = lastUsable;
      }
      break;
    }
    case NxDBIDXDESC_STATE_DEFECT: {
      NxObjId lastUsable = StartOfTempSurrs();
      --lastUsable;
      // The ranges step back to what was covered before the current build. From 100 to 150 and
      // 4900 to 5000 they become the ids below 100 and those above 5000. LowBound has to be read
      // before it is set to null.
      HighBound = LowBound;
      LowBound.SetNull();
      UpperLowBound = UpperHighBound;
      UpperHighBound = lastUsable;
      break;
    }
    default:
      return ERR_NX_INDEX_UNKNOWN_STATE;
  }
  // The state is written last, since the cases above still choose their ranges by the old one.
  state = newState;
  return 0;
}

// Holds the rules for requested changes only; ChangeState also accepts states that are refused
// here, such as constructing. From paused the one permitted step is to deferred, while ok may go
// to paused, destruct or rebuild.
int NxDBIdxDescEntry::CheckState(u32 current, u32 requested) {
  bool allowed = false;
  switch (requested) {
    case NxDBIDXDESC_STATE_PAUSED:
      allowed = current == NxDBIDXDESC_STATE_ACTIVE;
      break;
    case NxDBIDXDESC_STATE_DEFERRED:
      allowed = current == NxDBIDXDESC_STATE_DISABLED || current == NxDBIDXDESC_STATE_PAUSED ||
                current == NxDBIDXDESC_STATE_DEFECT;
      break;
    case NxDBIDXDESC_STATE_DESTRUCT:
      allowed = current == NxDBIDXDESC_STATE_ACTIVE || current == NxDBIDXDESC_STATE_DEFERRED ||
                current == NxDBIDXDESC_STATE_DEFECT;
      break;
    case NxDBIDXDESC_STATE_REBUILD:
      allowed = current == NxDBIDXDESC_STATE_ACTIVE || current == NxDBIDXDESC_STATE_DEFECT;
      break;
    default:
      // A requested state without a case of its own, ok among them, is refused whatever the
      // current state is.
      break;
  }
  return allowed ? 0 : ERR_NX_INDEX_ILLEGAL_STATE_CHANGE;
}

// Returns 0 even for a value without a row, so the name "unknown" is the only sign that nothing
// matched.
int NxDBIdxDescEntry::GetStateString(u32 value, NxString& name) {
  for (const NxDBIdxDescStateRow* row = kStateTable; row->name != nullptr; ++row) {
    if (row->value == value) {
      name = row->name;
      return 0;
    }
  }
  name = "unknown";
  return 0;
}

int NxDBIdxDescEntry::GetStateVal(const NxString& name, u32& value) {
  // Set before any check, so the caller has a defined value on failure too; GetStateSuccessor
  // ignores the return code and relies on this.
  value = NxDBIDXDESC_STATE_UNKNOWN;
  const char* text = name.StrGet();
  // The comparison below is bytewise and exact, so it is made only for code sets with one byte per
  // character.
  if (text == nullptr || GetCSSize(name.GetCodeSet()) != 1) return ERR_NX_INDEX_UNKNOWN_STATE;
  for (const NxDBIdxDescStateRow* row = kStateTable; row->name != nullptr; ++row) {
    if (std::strcmp(row->name, text) == 0) {
      value = row->value;
      return 0;
    }
  }
  return ERR_NX_INDEX_UNKNOWN_STATE;
}

// The short list names the four states that CheckState can grant. Both texts are written out by
// hand, so a change to the state table or to the rules has to be repeated here.
int NxDBIdxDescEntry::GetStatesSet(NxString& text, int all) {
  text = all != 0 ? "ok,disabled,update,updating,deferred,constructing,paused,defect,destruct,rebuild"
                  : "deferred,paused,destruct,rebuild";
  return 0;
}

int NxDBIdxDescEntry::GetStateSuccessor(const NxString& name, NxString& text) {
  u32 current = 0;
  (void)GetStateVal(name, current);
  // Each row is tried as a target: "defect" gives "deferred,destruct,rebuild" and "paused" gives
  // "deferred". A name that is not in the table becomes the unknown state, from which no rule
  // leads on, so the text is empty.
  std::string joined;
  for (const NxDBIdxDescStateRow* row = kStateTable; row->name != nullptr; ++row) {
    if (CheckState(current, row->value) != 0) continue;
    if (!joined.empty()) joined += ',';
    joined += row->name;
  }
  text = joined.c_str();
  return 0;
}

// The list.

NxDBIdxDescList::NxDBIdxDescList(u32 capacity)
    : list_(sizeof(NxDBIdxDescEntry*), &CmpDBIdxDesc, capacity) {}

NxDBIdxDescList::~NxDBIdxDescList() {
  Clear();
  version_ = 0xFFFFFFFFu;
}

void NxDBIdxDescList::Clear() {
  // The array holds bare pointers, so the entries must be deleted before its slots are cleared.
  for (u32 i = GetCount(); i > 0; --i) delete Element(i - 1);
  (void)list_.Clear();
}

// Stores a copy placed by key, and the caller keeps its own entry. On an error the copy is deleted
// and position is not written.
int NxDBIdxDescList::Append(const NxDBIdxDescEntry& entry, u32* position) {
  auto* copy = new NxDBIdxDescEntry(entry);
  u32 at = 0;
  const int rc = list_.SortedInsert(&copy, &at, 0, 1);
  if (rc < 0) {
    delete copy;
    return rc;
  }
  if (position != nullptr) *position = at;
  return rc;
}

// Ownership passes to the list only when the result is not negative. On an error, such as a
// duplicate key, the caller still owns the entry and has to free it.
int NxDBIdxDescList::AppendPtr(NxDBIdxDescEntry* entry) {
  u32 at = 0;
  return list_.SortedInsert(&entry, &at, 0, 1);
}

// Stores a copy at the position the caller names, whereas Append lets the key decide. Whoever uses
// it on a list that is searched must pick a place that fits the key order.
int NxDBIdxDescList::Insert(u32 position, const NxDBIdxDescEntry& entry) {
  auto* copy = new NxDBIdxDescEntry(entry);
  const int rc = list_.Insert(position, &copy);
  if (rc < 0) delete copy;
  return rc;
}

int NxDBIdxDescList::Delete(u32 position, int shrink) {
  if (position >= GetCount()) return ERR_NXC_BAD_INDEX;
  // The slot holds only the pointer, so the entry is freed first. Pointers to it obtained earlier
  // from Element or SearchDesc are invalid from here on.
  delete Element(position);
  return list_.Delete(position, shrink);
}

// The pointer still belongs to the list and must not be deleted by the caller. It is null when the
// array has no such slot.
NxDBIdxDescEntry* NxDBIdxDescList::Element(u32 position) {
  void* slot = list_.Element(position);
  return slot != nullptr ? *static_cast<NxDBIdxDescEntry**>(slot) : nullptr;
}

int NxDBIdxDescList::Get(u32 position, NxDBIdxDescEntry*& entry) {
  entry = nullptr;
  return list_.Get(position, &entry);
}

int NxDBIdxDescList::SearchDesc(u16 classNumber, const NxString& indexName, u32* position,
                                NxDBIdxDescEntry** entry) {
  // The comparison works on entries, so a temporary one with just the two key fields filled in
  // serves as the search key.
  NxDBIdxDescEntry key;
  key.classNumber = classNumber;
  key.indexName = indexName;
  NxDBIdxDescEntry* keyPtr = &key;
  u32 at = 0;
  NxDBIdxDescEntry* found = nullptr;
  const int rc = list_.Search(&keyPtr, &at, &found);
  // The position is passed on even when nothing was found, whereas the entry pointer is set only
  // on an exact hit; test the return code before using the position.
  if (position != nullptr) *position = at;
  if (entry != nullptr) *entry = rc == 0 ? found : nullptr;
  return rc;
}

// Moves the pointers without copying entries. They go to the end in their present order, so the
// key order holds only if this list was empty before.
void NxDBIdxDescList::TakeEntries(NxDBIdxDescList& other) {
  for (u32 i = 0; i < other.GetCount(); ++i) {
    NxDBIdxDescEntry* e = other.Element(i);
    (void)list_.Insert(GetCount(), &e);
  }
  (void)other.list_.Clear();
}

int NxDBIdxDescList::CheckSaveable(NxAdmin* admin) {
  return nxrecord::CheckSaveableFrom(admin, kFirstSaveableFormat);
}

// Writes version and count, then the entries one after another. Mode 0 with an admin writes an
// internal record: it checks the format first, starts at the payload offset and keeps a minimum
// size. Another mode starts at the current file position, and without an admin writing starts at
// offset 0.
int NxDBIdxDescList::StoreToMemFile(NxAdmin* admin, MemFile& file, u16 mode) {
  int start = 0;
  int minimum = 0;
  if (admin != nullptr) {
    if (mode == 0) {
      const int rc = CheckSaveable(admin);
      if (rc != 0) return rc;
      start = static_cast<int>(admin->GetInternalRecordPayloadOffset());
      minimum = NxDBIDXDESC_RECORD_MIN_SIZE;
    } else {
      start = static_cast<int>(file.Position());
    }
  }
  nxrecord::RecordTypes types(admin);
  const u32 count = GetCount();
  const int estimate = start + 8 + static_cast<int>(kEntryEstimate * count);
  const int wanted = estimate > minimum ? estimate : minimum;
  const int sizeBefore = file.SizeGet();
  // Reserves room in one step and never shrinks the file. The estimate need not be exact.
  if (file.SizeGet() < wanted && file.SizeSet(wanted) != 0) return ERR_MEMF_MEMORY;

  u8 header[8];
  u32 version = NxDBIDXDESC_LIST_VERSION;
  (void)types->Store(NxDWORD_T, header, &version, kFormat, 1);
  (void)types->Store(NxDWORD_T, header + 4, &count, kFormat, 1);
  if (file.Put(header, start, 8) != 8) return ERR_MEMF_MEMORY;
  int at = start + 8;

  for (u32 i = 0; i < count; ++i) {
    NxDBIdxDescEntry* e = Element(i);
    // The fields lie without gaps at offsets 0, 2, 6, 10, 20, 30, 40 and 50; the last takes 14
    // bytes, so the part ends at 64. LoadInto reads the same order and widths, and both have to
    // change together.
    u8 fixed[NxDBIDXDESC_STORED_FIXED];
    (void)types->Store(NxWORD_T, fixed, &e->classNumber, kFormat, 1);
    (void)types->Store(NxDWORD_T, fixed + 2, &e->kind, kFormat, 1);
    (void)types->Store(NxDWORD_T, fixed + 6, &e->state, kFormat, 1);
    (void)types->Store(NxOBJID_T, fixed + 10, &e->LowBound, kFormat, 1);
    (void)types->Store(NxOBJID_T, fixed + 20, &e->HighBound, kFormat, 1);
    (void)types->Store(NxOBJID_T, fixed + 30, &e->UpperLowBound, kFormat, 1);
    (void)types->Store(NxOBJID_T, fixed + 40, &e->UpperHighBound, kFormat, 1);
    (void)types->Store(NxREF_T, fixed + 50, &e->reserved, kFormat, 1);
    if (file.Put(fixed, at, sizeof fixed) != static_cast<int>(sizeof fixed)) return ERR_MEMF_MEMORY;
    at += static_cast<int>(sizeof fixed);
    at = PutString(types.Get(), file, at, e->indexName);
    if (at >= 0) at = PutString(types.Get(), file, at, e->serviceName);
    // PutString reports failure as -1 instead of an offset, so the offset has to be tested before
    // it is used again.
    if (at < 0) return ERR_MEMF_MEMORY;
    // A missing parameter set is stored as count 0 and comes back as a null pointer after loading.
    const u16 params = e->parameters != nullptr ? static_cast<u16>(e->parameters->GetNum()) : 0;
    u8 countBytes[2];
    (void)types->Store(NxWORD_T, countBytes, &params, kFormat, 1);
    if (file.Put(countBytes, at, 2) != 2) return ERR_MEMF_MEMORY;
    at += 2;
    for (u16 p = 0; p < params; ++p) {
      const std::string* name = nullptr;
      const std::string* value = nullptr;
      if (e->parameters->Element(p, name, value) != 0) return ERR_NX_INTERNAL_ERROR;
      at = PutString(types.Get(), file, at, NxString(name->c_str()));
      if (at >= 0) at = PutString(types.Get(), file, at, NxString(value->c_str()));
      if (at < 0) return ERR_MEMF_MEMORY;
    }
  }
  // Put grows the file as needed; the record keeps its minimum.
  nxrecord::EndList(file, admin != nullptr && mode == 0, sizeBefore, at);
  return 0;
}

int NxDBIdxDescList::LoadFromMemFile(NxAdmin* admin, MemFile& file, u16 mode, u32 options) {
  // The load works on a copy, so that a list damaged part way leaves this
  // one as it was (the administration rereads the record after an abort and
  // saves the list with the next commit).
  NxDBIdxDescList scratch(GetCount() + 8);
  // The present entries go in first, so the stored ones are merged with them and duplicates
  // between the two can be found.
  for (u32 i = 0; i < GetCount(); ++i) {
    const int rc = scratch.Insert(i, *Element(i));
    if (rc < 0) return rc;
  }
  NxDBIdxDescList rebuilt(4);
  const int rc = scratch.LoadInto(admin, file, mode, options, rebuilt);
  // For a version that cannot be read, only the version number is taken over, so that it can be
  // seen afterwards; the entries stay as they were.
  if (rc == ERR_NX_DATABASE_VERSION || rc == ERR_NX_DATABASE_NEWER_VERSION) {
    version_ = scratch.version_;
  }
  if (rc < 0) return rc;
  version_ = scratch.version_;
  // The old entries must be gone before TakeEntries appends the merged ones, or the list would
  // hold both sets.
  Clear();
  TakeEntries(scratch);
  // The messages are written only once the load has succeeded, so an abandoned load reports no
  // rebuilds.
  for (u32 i = 0; i < rebuilt.GetCount(); ++i) {
    const NxDBIdxDescEntry* e = rebuilt.Element(i);
    NxSystemLog()->LogPermanent(
        NX_SYSLOG_WARNING, "The index %s of classid %d is set on rebuild, because of duplicate entry",
        Text(e->indexName).c_str(), static_cast<int>(e->classNumber));
  }
  return 0;
}

// Merges the stored entries directly into this list, which may be left half changed on an error.
// That is why LoadFromMemFile calls it on a scratch list. Copies of the entries set to rebuild are
// collected in rebuilt.
int NxDBIdxDescList::LoadInto(NxAdmin* admin, MemFile& file, u16 mode, u32 options,
                              NxDBIdxDescList& rebuilt) {
  nxrecord::RecordTypes types(admin);
  u32 start = 0;
  if (admin != nullptr) {
    // This must be the same start that StoreToMemFile computes for the mode.
    start = mode == 0 ? admin->GetInternalRecordPayloadOffset() : file.Position();
  }
  RecordReader in(types.Get(), file, start);
  u32 version = 0;
  u32 count = 0;
  if (!in.Fixed(NxDWORD_T, &version, 4) || !in.Fixed(NxDWORD_T, &count, 4)) {
    return ERR_NX_BUFFER_CORRUPTED;
  }
  // Kept before the version is judged, because the caller reads it from here after a version
  // error.
  version_ = version;
  // Only version 1 passes these two tests.
  if (version >= 2) return ERR_NX_DATABASE_NEWER_VERSION;
  if (version == 0) return ERR_NX_DATABASE_VERSION;
  if (count == 0) return 0;
  // A count the bytes cannot hold is damage, found before anything is read.
  if (count > in.Left() / kMinStoredEntry) return ERR_NX_BUFFER_CORRUPTED;

  for (u32 i = 0; i < count; ++i) {
    auto entry = std::make_unique<NxDBIdxDescEntry>();
    u16 params = 0;
    // The chain stops at the first field that cannot be read. Its order is the stored order, so
    // the reads must not be rearranged.
    const bool ok = in.Fixed(NxWORD_T, &entry->classNumber, 2) &&
                    in.Fixed(NxDWORD_T, &entry->kind, 4) && in.Fixed(NxDWORD_T, &entry->state, 4) &&
                    in.Fixed(NxOBJID_T, &entry->LowBound, 10) &&
                    in.Fixed(NxOBJID_T, &entry->HighBound, 10) &&
                    in.Fixed(NxOBJID_T, &entry->UpperLowBound, 10) &&
                    in.Fixed(NxOBJID_T, &entry->UpperHighBound, 10) &&
                    in.Fixed(NxREF_T, &entry->reserved, 14) && in.String(entry->indexName) &&
                    in.String(entry->serviceName) && in.Fixed(NxWORD_T, &params, 2);
    if (!ok) return ERR_NX_BUFFER_CORRUPTED;
    // The names are normalised before the entry is inserted, because the index name is part of the
    // sort key and of the duplicate test.
    PlainName(entry->indexName);
    PlainName(entry->serviceName);
    // A parameter takes at least two stored strings, so a count too large for the bytes left is
    // rejected before the loop starts.
    if (params > in.Left() / (2 * kMinStoredString)) return ERR_NX_BUFFER_CORRUPTED;
    for (u16 p = 0; p < params; ++p) {
      NxString name;
      NxString value;
      if (!in.String(name) || !in.String(value)) return ERR_NX_BUFFER_CORRUPTED;
      const int rc = entry->AppendParameter(name, value, 1);
      if (rc < 0) return rc;
    }
    const int rc = AppendPtr(entry.get());
    // The list owns the entry now, so the smart pointer has to let go of it; otherwise it would be
    // deleted twice.
    if (rc >= 0) {
      (void)entry.release();
      continue;
    }
    // Duplicates are tolerated only when the lowest option bit is set; without it the first one
    // ends the load with its error code.
    if (rc != ERR_NXC_DUPLICATE || (options & 1u) == 0) return rc;
    // The present entry wins; unless both agree on being ok or disabled it
    // has to be built anew.
    NxDBIdxDescEntry* present = nullptr;
    (void)SearchDesc(entry->classNumber, entry->indexName, nullptr, &present);
    if (present == nullptr) return ERR_NX_INTERNAL_ERROR;
    const bool bothOk = present->state == NxDBIDXDESC_STATE_ACTIVE &&
                        entry->state == NxDBIDXDESC_STATE_ACTIVE;
    const bool bothDisabled = present->state == NxDBIDXDESC_STATE_DISABLED &&
                              entry->state == NxDBIDXDESC_STATE_DISABLED;
    // The stored entry is dropped and freed by its smart pointer. With ok present and paused
    // stored, for example, this test fails and the present entry goes to rebuild.
    if (bothOk || bothDisabled) continue;
    // No admin is needed, since the rebuild state clears the ranges and asks for no build ids.
    const int changed = present->ChangeState(nullptr, NxDBIDXDESC_STATE_REBUILD);
    if (changed < 0) return changed;
    (void)rebuilt.Insert(rebuilt.GetCount(), *present);
  }
  return 0;
}

// A bucket's index entries.

NxBkIdxSpecEntry::NxBkIdxSpecEntry(NxDBIdxDescEntry* desc) : descriptor(desc) {}

NxBkIdxSpecEntry::NxBkIdxSpecEntry(u16 entryFlags) : flags(entryFlags) {
  // An owning entry starts with an empty descriptor of its own, whereas the constructor above only
  // borrows the one it is given.
  if ((flags & NxBKIDXSPEC_OWNS_DESC) != 0) descriptor = new NxDBIdxDescEntry();
}

// An owned descriptor is duplicated and a borrowed one shared, so a borrowed descriptor has to
// outlive all the entries that point to it. Index spec, logical id and attach number are not
// carried over; the copy thus never holds a spec that a list would delete a second time.
NxBkIdxSpecEntry::NxBkIdxSpecEntry(const NxBkIdxSpecEntry& other) : flags(other.flags) {
  if ((flags & NxBKIDXSPEC_OWNS_DESC) != 0) {
    descriptor = other.descriptor != nullptr ? new NxDBIdxDescEntry(*other.descriptor)
                                             : new NxDBIdxDescEntry();
  } else {
    descriptor = other.descriptor;
  }
}

NxBkIdxSpecEntry::~NxBkIdxSpecEntry() {
  // The index spec is not freed here; NxBkIdxSpecList::Clear does that for the entries it holds.
  if ((flags & NxBKIDXSPEC_OWNS_DESC) != 0) delete descriptor;
}

namespace {
// The source of the entries' attach numbers.
std::atomic<u64> attachNumbers{0};
}  // namespace

void NxBkIdxSpecEntry::SetIndexSpec(NxIndexSpec* spec) {
  // Numbers start at 1, and each attached spec gets a new one. Relaxed order is enough, as only
  // the uniqueness of the number counts. Passing null detaches the spec and leaves the last number
  // in place.
  if (spec != nullptr) attachNumber = attachNumbers.fetch_add(1, std::memory_order_relaxed) + 1;
  indexSpec = spec;
  // The spec points back to this entry, so the entry must stay at its address while the spec is in
  // use. The list stores pointers, so moving slots does not disturb this.
  if (spec != nullptr) spec->reserved = this;
}

bool NxBkIdxSpecEntry::MayRead(NxTransactionResource* /*resource*/, int& error) const {
  // Reading needs a complete index, so ok is the one state that permits it; a missing descriptor
  // is reported as incomplete too.
  if (descriptor != nullptr && descriptor->state == NxDBIDXDESC_STATE_ACTIVE) {
    error = 0;
    return true;
  }
  error = ERR_NX_INDEX_INCOMPLETE;
  return false;
}

bool NxBkIdxSpecEntry::MayRead(NxTransactionResource* resource, const NxRef& /*ref*/,
                               int& error) const {
  // The object itself makes no difference: an index that covers only some ids is not readable for
  // those either.
  return MayRead(resource, error);
}

// The descriptor must not be null; MayModify checks this before it calls.
bool NxBkIdxSpecEntry::InRange(const NxObjId& id) const {
  const NxDBIdxDescEntry& d = *descriptor;
  if (d.HighBound.IsNull()) return true;
  // Here operator!= is used as a signed comparison. The lower range includes its start but not its
  // end, the upper one the reverse. With 100 to 150 and 4900 to 5000, the ids 100 and 5000 are
  // inside, 150 and 4900 outside.
  if ((d.LowBound != id) <= 0 && (id != d.HighBound) < 0) return true;
  return (d.UpperLowBound != id) < 0 && (id != d.UpperHighBound) <= 0;
}

// False has two meanings: with error 0 the index is simply to be left alone for this object, while
// with ERR_NX_INDEX_INCOMPLETE the state or descriptor is unusable. Callers must look at both.
bool NxBkIdxSpecEntry::MayModify(NxTransactionResource* resource, const NxRef& ref, int& error,
                                 bool forDeletion) const {
  error = 0;
  if (descriptor == nullptr) {
    error = ERR_NX_INDEX_INCOMPLETE;
    return false;
  }
  // Without a resource neither mark is set, and the call counts as an ordinary change.
  const u32 mode = resource != nullptr ? resource->GetMarks() : 0;
  const bool online = (mode & NxAM_UPD_INDEX_ONLINE) != 0;
  const bool update = (mode & NxAM_UPD_INDEX) != 0;
  // With both bits the index-update column holds, except for ok.
  switch (descriptor->state) {
    case NxDBIDXDESC_STATE_ACTIVE:
      if (online) return false;
      // During an index update, an index in state ok takes part only in deletions.
      return update ? forDeletion : true;
    case NxDBIDXDESC_STATE_UPDATE:
      return false;
    case NxDBIDXDESC_STATE_BUILD:
      return true;
    case NxDBIDXDESC_STATE_DEFERRED:
      // Ordinary changes go in only outside the ranges; ids inside are left to the build that is
      // still to come.
      return !online && !update && !InRange(ref.oid);
    case NxDBIDXDESC_STATE_CONSTRUCTING:
      if (update) return false;
      // Online build and ordinary changes split the ids between them. With a lower range of 100 to
      // 150, id 120 belongs to the online build and id 200 to ordinary changes, so the two never
      // both handle the same id.
      return online ? InRange(ref.oid) : !InRange(ref.oid);
    case NxDBIDXDESC_STATE_PAUSED:
    case NxDBIDXDESC_STATE_DEFECT:
      // The test is the reverse of the deferred one: here the ranges describe what the index
      // already covers, and only that part is kept current.
      return !online && !update && InRange(ref.oid);
    case NxDBIDXDESC_STATE_UPDATING:
      // Only the index update itself may write; ordinary changes and a purely online build are
      // turned away.
      return update;
    case NxDBIDXDESC_STATE_DISABLED:
    case NxDBIDXDESC_STATE_DESTRUCT:
    case NxDBIDXDESC_STATE_REBUILD:
      return false;
    default:
      error = ERR_NX_INDEX_INCOMPLETE;
      return false;
  }
}

NxBkIdxSpecList::NxBkIdxSpecList(u32 capacity)
    : list_(sizeof(NxBkIdxSpecEntry*), capacity, nullptr) {}

NxBkIdxSpecList::~NxBkIdxSpecList() { Clear(); }

int NxBkIdxSpecList::Append(const NxBkIdxSpecEntry& entry) { return Insert(GetCount(), entry); }

int NxBkIdxSpecList::Insert(u32 position, const NxBkIdxSpecEntry& entry) {
  // The list keeps a copy of its own, so the caller's entry may go away afterwards. If the insert
  // fails, the copy is deleted here.
  auto* copy = new NxBkIdxSpecEntry(entry);
  const int rc = list_.Insert(position, &copy);
  if (rc < 0) delete copy;
  return rc;
}

NxBkIdxSpecEntry* NxBkIdxSpecList::Element(u32 position) {
  void* slot = list_.Element(position);
  return slot != nullptr ? *static_cast<NxBkIdxSpecEntry**>(slot) : nullptr;
}

int NxBkIdxSpecList::Get(u32 position, NxBkIdxSpecEntry*& entry) {
  entry = nullptr;
  return list_.Get(position, &entry);
}

// Searches from the front and skips entries without a descriptor. When nothing matches, position
// is left untouched, unlike in the search by logical id, which sets it to 0.
NxBkIdxSpecEntry* NxBkIdxSpecList::SearchSpec(const NxString& indexName, u32* position) {
  const std::string wanted = Text(indexName);
  for (u32 i = 0; i < GetCount(); ++i) {
    NxBkIdxSpecEntry* e = Element(i);
    if (e->descriptor != nullptr && Text(e->descriptor->indexName) == wanted) {
      if (position != nullptr) *position = i;
      return e;
    }
  }
  return nullptr;
}

NxBkIdxSpecEntry* NxBkIdxSpecList::SearchSpec(i16 logicalIndexId, u32* position) {
  // The id is first tried as a position, which finds the entry at once if ids and positions agree.
  // Ids of 0 or below try slot 0.
  const u32 probe = logicalIndexId > 0 ? static_cast<u32>(logicalIndexId) : 0;
  NxBkIdxSpecEntry* e = probe < GetCount() ? Element(probe) : nullptr;
  if (e != nullptr && e->logicalIndexId == logicalIndexId) {
    if (position != nullptr) *position = probe;
    return e;
  }
  // If the guess fails, the list is scanned from the end, so among entries with equal ids the one
  // at the highest position wins.
  for (u32 i = GetCount(); i > 0; --i) {
    e = Element(i - 1);
    if (e->logicalIndexId == logicalIndexId) {
      if (position != nullptr) *position = i - 1;
      return e;
    }
  }
  if (position != nullptr) *position = 0;
  return nullptr;
}

int NxBkIdxSpecList::Exchange(u32 a, u32 b) {
  NxBkIdxSpecEntry* first = Element(a);
  NxBkIdxSpecEntry* second = Element(b);
  if (first == nullptr || second == nullptr) return ERR_NXC_BAD_INDEX;
  // Both pointers were read beforehand, so overwriting slot a does not lose the entry that goes to
  // slot b.
  int rc = list_.Update(a, &second);
  if (rc >= 0) rc = list_.Update(b, &first);
  // Positive codes from the array are reduced to 0, so callers see only 0 or an error.
  return rc < 0 ? rc : 0;
}

void NxBkIdxSpecList::Clear() {
  for (u32 i = GetCount(); i > 0; --i) {
    NxBkIdxSpecEntry* e = Element(i - 1);
    // The spec is reachable only through its entry, whose destructor leaves it alone, so it has to
    // be freed first. The list therefore takes ownership of specs attached to its entries.
    delete e->indexSpec;
    delete e;
  }
  (void)list_.Clear();
}
