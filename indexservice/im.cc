// One index tree: set-up, the changes (insert, delete, update) with the
// counts, search, first and last, status and the node hooks of the
// generic tree.
#include "indexservice/im.h"

#include <cstring>
#include <new>

#include "inc/internal/nxsecerr.h"
#include "inc/nxerror.h"
#include "indexservice/dupnode.h"
#include "indexservice/filemgm.h"
#include "indexservice/idxmgm.h"
#include "indexservice/index_codes.h"
#include "indexservice/xobj.h"
#include "indexservice/xobjmgr.h"

namespace {

// The widest data field: a key's data field never exceeds a u8 length.
constexpr u32 kFieldBuffer = 256;

}  // namespace

IM::IM(NxThreadMgr* threads) : NxBPTree(0, 0), threadMgr(threads), tm(threads) {}

IM::~IM() { delete indexMgr; }

bool IM::HasDuplicates() const { return indexMgr != nullptr && (indexMgr->indexFlags & IDX_FLAG_DUPLICATES) != 0; }

// ---- set-up ----

int IM::Setup(filemgm_t* file, u16 indexNumber, u16 nodeSize, u16 dupNodeSize, u8 flags, u8 dataLength,
              u16 memberCount, const membdsc_t* members, u32 root, u32 cacheCount) {
  Discard();
  // Every comparison and print walks the description as its entries say:
  // a stored one that does not hold together is damage.
  if (!IsWellFormedKeyDescription(members, memberCount)) return ERR_IDX_DAMAGED;
  indexMgr = new (std::nothrow) idxmgm_t(threadMgr, file);
  if (indexMgr == nullptr) return ERR_IDX_NO_MEMORY;
  int rc = indexMgr->SetMembers(members, memberCount);
  if (rc < 0) {
    Discard();
    return rc;
  }
  indexMgr->indexNumber = indexNumber;
  indexMgr->nodeSize = nodeSize;
  indexMgr->dupNodeSize = dupNodeSize;
  indexMgr->indexFlags = flags;
  indexMgr->dataLength = dataLength;
  indexMgr->rootNode = root;
  idm.Init(file, indexMgr);
  indexMgr->fieldLength = idm.fieldLength;
  rc = indexMgr->nodeCache.Init(indexMgr, cacheCount);
  if (rc < 0) {
    Discard();
    return rc;
  }
  indexMgr->nodeCache.SetVersions(nullptr, 1);
  elementSize_ = static_cast<u32>(indexMgr->KeyLength()) + idm.fieldLength;
  return 0;
}

void IM::Discard() {
  delete indexMgr;
  indexMgr = nullptr;
  idm.Init(nullptr, nullptr);
  SetRoot(0);
  SetElementCount(0);
}

int IM::Create(NxTransactionContext* ctx, filemgm_t* file, u16 indexNumber, u16 nodeSize, u16 dupNodeSize, u8 flags,
               u8 dataLength, u16 memberCount, const membdsc_t* members, u32* root, u32 cacheCount) {
  int rc = Setup(file, indexNumber, nodeSize, dupNodeSize, flags, dataLength, memberCount, members, 0, cacheCount);
  if (rc < 0) return rc;
  flags_ = 0;
  rc = tm.Open(ctx, indexMgr);
  if (rc < 0) {
    Discard();
    switch (rc) {
      case SEC_ERR_DISK_FULL: return ERR_IDX_DISK_FULL;
      case SEC_ERR_NO_SHARE:
      case SEC_ERR_ACCESS: return ERR_IDX_FILE_IN_USE;
      default: return rc;
    }
  }
  if (root != nullptr) *root = indexMgr->rootNode;
  return 0;
}

int IM::Open(NxTransactionContext* ctx, filemgm_t* file, u16 indexNumber, u16 nodeSize, u16 dupNodeSize, u8 flags,
             u8 dataLength, u16 memberCount, const membdsc_t* members, u32 root, u32 cacheCount) {
  int rc = Setup(file, indexNumber, nodeSize, dupNodeSize, flags, dataLength, memberCount, members, root, cacheCount);
  if (rc < 0) return rc;
  flags_ = (flags & IDX_FLAG_DUPLICATES) == 0 ? 0 : (flags & IDX_FLAG_EQUAL_DATA) == 0 ? 1 : 2;
  // An index opened without a root gets a new tree; the caller records it.
  rc = tm.Open(ctx, indexMgr);
  if (rc < 0) {
    Discard();
    return rc;
  }
  SetRoot(indexMgr->rootNode);
  return 0;
}

int IM::Close(NxTransactionContext*) {
  if (indexMgr == nullptr) return 0;
  // Modified nodes reach the file before the cache goes.
  int rc = indexMgr->nodeCache.ClearCache();
  Discard();
  return rc;
}

int IM::Erase(NxTransactionContext* ctx) {
  if (indexMgr == nullptr) return ERR_IDX_FILE_STATE;
  int rc = tm.Erase(ctx, idm);
  if (rc < 0) return rc;
  // Nothing of the tree is left to write.
  rc = indexMgr->nodeCache.ClearCache();
  Discard();
  return rc;
}

// ---- counts ----

int IM::SetNumEntries(NxTransactionContext* ctx, u32 entries, u32 dupEntries, u32 dupKeys) {
  if (indexMgr == nullptr) return ERR_IDX_FILE_STATE;
  SetElementCount(entries);
  return indexMgr->nodeCache.SetNumEntries(ctx, entries, dupEntries, dupKeys);
}

int IM::AddNumEntries(NxTransactionContext* ctx, u32 entries, u32 dupEntries, u32 dupKeys) {
  if (indexMgr == nullptr) return ERR_IDX_FILE_STATE;
  SetElementCount(GetCount() + entries);
  return indexMgr->nodeCache.AddNumEntries(ctx, entries, dupEntries, dupKeys);
}

int IM::SubNumEntries(NxTransactionContext* ctx, u32 entries, u32 dupEntries, u32 dupKeys) {
  if (indexMgr == nullptr) return ERR_IDX_FILE_STATE;
  SetElementCount(GetCount() - entries);
  return indexMgr->nodeCache.SubNumEntries(ctx, entries, dupEntries, dupKeys);
}

int IM::GetNumEntries(NxTransactionContext* ctx, u32& entries, u32& dupEntries, u32& dupKeys) {
  entries = dupEntries = dupKeys = 0;
  if (indexMgr == nullptr) return ERR_IDX_FILE_STATE;
  return indexMgr->nodeCache.GetNumEntries(ctx, entries, dupEntries, dupKeys);
}

// ---- changes ----

void IM::Changed(NxTransactionContext* ctx) {
  (void)indexMgr->nodeCache.IncTreeVersion(ctx);
  SetRoot(indexMgr->rootNode);
}

void IM::PadDatum(u8 dataLength, const void* datum, u8* out) const {
  const u8 full = indexMgr->dataLength;
  std::memset(out, 0, full);
  if (datum != nullptr) std::memcpy(out, datum, dataLength < full ? dataLength : full);
}

int IM::Insert(NxTransactionContext* ctx, mimcru_t* cursor, u8 keyLength, const void* key, u8 dataLength,
               const void* datum) {
  if (indexMgr == nullptr) return ERR_IDX_FILE_STATE;
  if (keyLength > indexMgr->KeyLength()) return ERR_IDX_KEY_TOO_LONG;
  if (dataLength > indexMgr->dataLength) return ERR_IDX_DATUM_TOO_LONG;
  CursorOrOwn own(cursor);
  // Neither buffer is cleared first (an insert run makes one per entry):
  // the duplicate manager reads the datum at the index's data length,
  // which PadDatum fills, and a field only up to the length that comes
  // with it, which the tree's read or the duplicate manager wrote.
  u8 value[kIdxDupKeyLength + kFieldBuffer];
  PadDatum(dataLength, datum, value);
  u8 field[kFieldBuffer];
  u8 length = FieldLength();
  int rc = ERR_IDX_NOT_FOUND;
  if (HasDuplicates()) {
    rc = tm.FindForInsert(ctx, cursor, keyLength, key, &length, field);
    if (rc < 0 && rc != ERR_IDX_NOT_FOUND) return rc;
  }
  if (rc == 0) {
    const u8 oldKind = field[0];
    rc = idm.Add(ctx, &length, field, value, cursor);
    if (rc == IDX_DUP_FIELD_CHANGED) {
      rc = tm.DatPut(ctx, cursor, length, field);
      if (rc < 0) {
        // The entry still names the field as it was: take the datum out of
        // the list or tree again (the field copy is thrown away).
        u8 again = length;
        (void)idm.Delete(ctx, &again, field, value, cursor);  // the write's failure is the one reported
        return rc;
      }
      rc = AddNumEntries(ctx, 1, oldKind == IDM_KIND_INLINE ? 2 : 1, oldKind == IDM_KIND_INLINE ? 1 : 0);
    } else if (rc == 0) {
      rc = AddNumEntries(ctx, 1, 1, 0);
    } else {
      return rc;
    }
  } else {
    length = 0;
    IDM::CRUDeinit(cursor);
    rc = idm.Add(ctx, &length, field, value, cursor);
    if (rc < 0) return rc;
    indexMgr->RaiseKeyBound(keyLength, key);  // before: a half-made insert stays bounded
    rc = tm.Insert(ctx, cursor, keyLength, key, length, field);
    if (rc < 0) {
      (void)idm.Delete(ctx, &length, field, value, cursor);  // an inline datum: nothing stored to undo
      return rc;
    }
    rc = AddNumEntries(ctx, 1, 0, 0);
  }
  if (rc < 0) return rc;
  Changed(ctx);
  return 0;
}

int IM::InsertRun(NxTransactionContext* ctx, mimcru_t* cursor, const IdxInsertEntry* entries, size_t count,
                  size_t& done, int fileLevel) {
  done = 0;
  CursorOrOwn own(cursor);
  // The run stays inside the storage level its caller began, so the node
  // stores and releases of its entries take that level as asked once here.
  XObjMgr& cache = indexMgr->nodeCache;
  cache.HoldFileLevel(fileLevel);
  tm.BeginRun();
  // A run's first key is looked for in the leaf the cursor stood in after
  // the last run before the tree is descended. Where that leaf did not take
  // the last run's first key (keys that fall anywhere in the tree), the
  // look is skipped and the tree descended at once; a run whose first key
  // lands in that leaf again has the next run look there first again. A
  // place whose tree version still stands is left to the search as it is.
  tmcru_t& place = cursor->tm;
  const u32 kept = place.node;
  if (kept != 0 && cursor->runStartMisses && place.treeVersion != cache.GetTreeVersion(ctx)) place.node = 0;
  // That leaf, held from the start, serves a run of one key as the next
  // keys of a longer run are served.
  tm.HoldRunLeaf(ctx, place.node);
  // Without duplicates a key's field is its datum: the keys behind the
  // tree's last one that its last leaf takes go in together, counted and
  // versioned as one insert each.
  const bool appends = indexMgr != nullptr && !HasDuplicates();
  int rc = 0;
  while (done < count) {
    if (appends) {
      size_t appended = 0;
      rc = tm.AppendRunToLeaf(ctx, cursor, entries + done, count - done, appended);
      if (appended != 0) {
        IDM::CRUDeinit(cursor);
        const int counted = AddNumEntries(ctx, static_cast<u32>(appended), 0, 0);
        (void)cache.IncTreeVersion(ctx, static_cast<u32>(appended));  // the version it reaches is not needed
        SetRoot(indexMgr->rootNode);
        if (done == 0 && kept != 0) cursor->runStartMisses = place.node != kept;
        done += appended;
        if (rc >= 0) rc = counted;
        if (rc < 0) break;
        continue;
      }
      if (rc < 0) break;
    }
    const IdxInsertEntry& e = entries[done];
    rc = Insert(ctx, cursor, e.keyLength, e.key, e.dataLength, e.datum);
    if (done == 0 && kept != 0) cursor->runStartMisses = place.node != kept;
    if (rc < 0) break;
    ++done;
  }
  tm.EndRun(ctx);
  cache.DropFileLevel();
  return rc;
}

int IM::RemoveDatum(NxTransactionContext* ctx, mimcru_t* cursor, u8 length, u8* field, const void* datum) {
  int rc = idm.Delete(ctx, &length, field, datum, cursor);
  if (rc == IDX_DUP_FIELD_CHANGED) {
    if (length == 0) {
      rc = tm.Delete(ctx, cursor);
      if (rc < 0) return rc;
      return SubNumEntries(ctx, 1, 0, 0);
    }
    rc = tm.DatPut(ctx, cursor, length, field);
    if (rc < 0) return rc;
    // One datum left: the key no longer holds duplicates.
    if (field[0] == IDM_KIND_INLINE) return SubNumEntries(ctx, 1, 2, 1);
    return SubNumEntries(ctx, 1, 1, 0);
  }
  if (rc != 0) return rc;
  return SubNumEntries(ctx, 1, 1, 0);
}

int IM::Delete(NxTransactionContext* ctx, mimcru_t* cursor, u8 mode) {
  if (indexMgr == nullptr) return ERR_IDX_FILE_STATE;
  if (cursor == nullptr) return ERR_IDX_NOT_FOUND;
  int rc = 0;
  if (!HasDuplicates()) {
    rc = tm.Delete(ctx, cursor);
    if (rc < 0) return rc;
    rc = SubNumEntries(ctx, 1, 0, 0);
  } else {
    u8 field[kFieldBuffer] = {};
    u8 length = FieldLength();
    rc = tm.DatGet(ctx, cursor, nullptr, nullptr, &length, field);
    if (rc < 0) return rc;
    if (mode == IM_DELETE_ALL_DATA) {
      u32 removed = 0;
      rc = idm.DeleteAll(ctx, &length, field, removed);
      if (rc < 0) return rc;
      rc = tm.Delete(ctx, cursor);
      if (rc < 0) return rc;
      rc = SubNumEntries(ctx, removed, removed >= 2 ? removed : 0, removed >= 2 ? 1 : 0);
    } else {
      rc = RemoveDatum(ctx, cursor, length, field, nullptr);
    }
  }
  if (rc < 0) return rc;
  if (rc > 0) return rc;
  Changed(ctx);
  return 0;
}

int IM::Update(NxTransactionContext* ctx, mimcru_t* cursor, u8 dataLength, const void* datum) {
  if (indexMgr == nullptr) return ERR_IDX_FILE_STATE;
  if (cursor == nullptr) return ERR_IDX_NOT_FOUND;
  if (dataLength > indexMgr->dataLength) return ERR_IDX_DATUM_TOO_LONG;
  u8 value[kIdxDupKeyLength + kFieldBuffer] = {};
  PadDatum(dataLength, datum, value);
  u8 field[kFieldBuffer] = {};
  u8 length = 0;
  if (!HasDuplicates()) {
    int rc = idm.Add(ctx, &length, field, value, cursor);
    if (rc < 0) return rc;
    return tm.DatPut(ctx, cursor, length, field);
  }
  length = FieldLength();
  int rc = tm.DatGet(ctx, cursor, nullptr, nullptr, &length, field);
  if (rc < 0) return rc;
  u8 old[sizeof cursor->dup.datum];
  std::memcpy(old, cursor->dup.datum, sizeof old);
  rc = idm.Delete(ctx, &length, field, nullptr, cursor);
  if (rc < 0) return rc;
  if (rc != 0 && rc != IDX_DUP_FIELD_CHANGED) return rc;
  bool changed = rc == IDX_DUP_FIELD_CHANGED;
  rc = idm.Add(ctx, &length, field, value, cursor);
  if (rc < 0) {
    // The new datum is refused (an equal one is there): the old one goes
    // back, so the key keeps its data. Its list or tree was rebuilt on the
    // way: cursors that stood in it place themselves again.
    const int back = idm.Add(ctx, &length, field, old, cursor);
    if (back == IDX_DUP_FIELD_CHANGED) changed = true;
    if (changed && back >= 0) (void)tm.DatPut(ctx, cursor, length, field);  // the refusal is reported
    Changed(ctx);
    return rc;
  }
  if (rc == IDX_DUP_FIELD_CHANGED) changed = true;
  if (changed) {
    rc = tm.DatPut(ctx, cursor, length, field);
    if (rc < 0) return rc;
  }
  Changed(ctx);
  return 0;
}

// ---- search, first, last ----

int IM::FirstDatumOfKey(NxTransactionContext* ctx, mimcru_t* cursor, u8* dataLength, void* datum) {
  if (dataLength == nullptr || *dataLength == 0) {
    IDM::CRUDeinit(cursor);
    return 0;
  }
  if (*dataLength < indexMgr->dataLength) {
    *dataLength = indexMgr->dataLength;
    return ERR_IDX_BUFFER_TOO_SMALL;
  }
  u8 field[kFieldBuffer] = {};
  u8 length = FieldLength();
  const int rc = tm.DatGet(ctx, cursor, nullptr, nullptr, &length, field);
  if (rc < 0) return rc;
  return FirstDatumOfField(ctx, cursor, length, field, dataLength, datum);
}

int IM::FirstDatumOfField(NxTransactionContext* ctx, mimcru_t* cursor, u8 length, const u8* field, u8* dataLength,
                          void* datum) {
  i16 count = 0;
  const int rc = idm._Seek(ctx, length, field, IDM_SEEK_FIRST, &count, datum, cursor);
  if (rc == 0) *dataLength = indexMgr->dataLength;
  return rc;
}

int IM::Search(NxTransactionContext* ctx, mimcru_t* cursor, u8 keyLength, const void* key, u8* dataLength,
               void* datum, int mode, u16 prefix, u16 acceptPrefix) {
  if (indexMgr == nullptr) return ERR_IDX_FILE_STATE;
  if (keyLength > indexMgr->KeyLength()) return ERR_IDX_KEY_TOO_LONG;
  u8 field[kFieldBuffer] = {};
  u8 length = FieldLength();
  int warning = 0;
  int rc = tm.Search(ctx, cursor, keyLength, key, nullptr, nullptr, &length, field, prefix, acceptPrefix, warning);
  if (rc != 0) return rc;
  const u8 given = dataLength != nullptr ? *dataLength : 0;
  if ((mode & (IM_SEARCH_DATUM | IM_SEARCH_DELETE)) != 0) {
    if (given > indexMgr->dataLength) return ERR_IDX_DATUM_TOO_LONG;
    u8 value[kIdxDupKeyLength + kFieldBuffer] = {};
    PadDatum(given, datum, value);
    if ((mode & IM_SEARCH_DATUM) != 0) {
      return idm.Search(ctx, length, field, value, cursor, static_cast<u8>(mode >> 2));
    }
    if (!HasDuplicates() && std::memcmp(field, value, indexMgr->dataLength) != 0) return ERR_IDX_NOT_FOUND;
    rc = RemoveDatum(ctx, cursor, length, field, value);
    if (rc != 0) return rc;
    Changed(ctx);
    return 0;
  }
  if (datum != nullptr && given < indexMgr->dataLength) {
    if (dataLength != nullptr) *dataLength = indexMgr->dataLength;
    return ERR_IDX_BUFFER_TOO_SMALL;
  }
  i16 count = 0;
  rc = idm._Seek(ctx, length, field, IDM_SEEK_FIRST, &count, datum, cursor);
  if (dataLength != nullptr && rc == 0) *dataLength = indexMgr->dataLength;
  return rc;
}

int IM::First(NxTransactionContext* ctx, mimcru_t* cursor, u8* keyLength, void* key, u8* dataLength, void* datum) {
  if (indexMgr == nullptr) return ERR_IDX_FILE_STATE;
  int rc = tm.First(ctx, cursor, keyLength, key, nullptr, nullptr);
  if (rc != 0) return rc;
  return FirstDatumOfKey(ctx, cursor, dataLength, datum);
}

int IM::Last(NxTransactionContext* ctx, mimcru_t* cursor, u8* keyLength, void* key, u8* dataLength, void* datum) {
  if (indexMgr == nullptr) return ERR_IDX_FILE_STATE;
  int rc = tm.Last(ctx, cursor, keyLength, key, nullptr, nullptr);
  if (rc != 0) return rc;
  const bool copy = dataLength != nullptr && *dataLength != 0 && datum != nullptr;
  if (copy && *dataLength < indexMgr->dataLength) {
    *dataLength = indexMgr->dataLength;
    return ERR_IDX_BUFFER_TOO_SMALL;
  }
  u8 field[kFieldBuffer] = {};
  u8 length = FieldLength();
  const int read = tm.DatGet(ctx, cursor, nullptr, nullptr, &length, field);
  if (read < 0) return read;
  i16 count = 0;
  rc = idm._Seek(ctx, length, field, IDM_SEEK_LAST, &count, copy ? datum : nullptr, cursor);
  if (rc == 0 && copy) *dataLength = indexMgr->dataLength;
  return rc != 0 ? rc : read;
}

// ---- cursors ----

int IM::CruInit(mimcru_t* cursor, u8 flag) {
  const u8 size = flag == 0 && indexMgr != nullptr ? indexMgr->KeyLength() : 255;
  return cursor->tm.Init(size, flag);
}

void IM::CruDeinit(mimcru_t* cursor) {
  tm.CruDeinit(cursor);
  IDM::CRUDeinit(cursor);
}

void IM::CruCopy(mimcru_t* to, const mimcru_t* from) {
  TM::CruCopy(to, from);
  IDM::CRUCopy(to, from);
}

int IM::CruCompare(mimcru_t* a, mimcru_t* b, bool* keysDiffer) {
  const int c = tm.CruCompare(a, b);
  if (keysDiffer != nullptr) *keysDiffer = c != 0;
  if (c != 0) return c;
  return idm.CRUCompare(a, b);
}

// ---- status and cache ----

int IM::Status(im_stat_t* status, u16* memberCapacity, membdsc_t* members) {
  if (indexMgr == nullptr) return ERR_IDX_FILE_STATE;
  if (status != nullptr) {
    status->indexNumber = indexMgr->indexNumber;
    status->nodeSize = indexMgr->nodeSize;
    status->dupNodeSize = indexMgr->dupNodeSize;
    status->indexFlags = indexMgr->indexFlags;
    status->dataLength = indexMgr->dataLength;
  }
  if (memberCapacity == nullptr) return WRN_IDX_STATUS_INCOMPLETE;
  const membdsc_t* own = indexMgr->Members();
  const u16 count = indexMgr->MemberCount();
  const u16 entries = own == nullptr ? 0 : (own[0].IsGroupHeader() ? _get_memb_count(own, count) : 1);
  const u16 copied = *memberCapacity < entries ? *memberCapacity : entries;
  if (members != nullptr) {
    for (u16 i = 0; i < copied; ++i) members[i] = own[i];
  }
  const bool whole = *memberCapacity >= entries && members != nullptr;
  *memberCapacity = entries;
  return whole ? 0 : WRN_IDX_STATUS_INCOMPLETE;
}

void IM::CacheResize(u32 count) {
  if (indexMgr != nullptr) indexMgr->nodeCache.SetCacheCount(count);
}

// ---- the generic tree's hooks ----

NxBPTreeNode* IM::CreateNode(void*, NxBPTreeTypeNode, u8, u16, int& result) {
  result = ERR_NX_NOT_IMPL;
  return nullptr;
}

NxBPTreeNode* IM::GetNode(void* ctx, NxBPTreeHandleNode& handle, u16 secondary, int& result) {
  if (handle == 0) {
    result = ERR_BPT_NULL_HANDLE;
    return nullptr;
  }
  if (indexMgr == nullptr) {
    result = ERR_IDX_FILE_STATE;
    return nullptr;
  }
  auto* context = static_cast<NxTransactionContext*>(ctx);
  if (secondary != 0) {
    return indexMgr->nodeCache.GetXObj(context, handle, kIdxDuplicateLevel, kIdxAnyDuplicateLevel, result);
  }
  return indexMgr->nodeCache.GetXObj(context, handle, 1, 1, result);
}

NxIOCallback* IM::GetIOCallback() { return indexMgr != nullptr ? indexMgr->fileMgr->ioCallback : nullptr; }
