// The indexes of an index file by position: creating, opening, closing,
// deleting and reporting on them, slot look-ups, the header update after a
// change and the entry count.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "inc/internal/nxbks.h"
#include "inc/internal/nxtxnmgr.h"
#include "inc/nxerror.h"
#include "inc/nxtypmgr.h"
#include "indexservice/doz.h"
#include "indexservice/dupnode.h"
#include "indexservice/filemgm.h"
#include "indexservice/identry.h"
#include "indexservice/idxmgm.h"
#include "indexservice/im.h"
#include "indexservice/index_codes.h"
#include "indexservice/xobj.h"
#include "indexservice/xobjmgr.h"

namespace {

// Bytes of a leaf's header and a key node's fixed part in the capacity
// rule of a new index: a leaf holds at least this many entries.
constexpr u32 kNodeFixed = 11;
constexpr u32 kMinLeafEntries = 16;

// Raises a node size so that node and record header fill whole units.
u32 RoundToUnits(u32 size, u32 offset, u32 unit) {
  if (unit == 0 || (size + offset) % unit == 0) return size;
  return (size + offset + unit - 1) / unit * unit - offset;
}

char* CopyName(const char* name) {
  const size_t n = std::strlen(name);
  char* copy = new (std::nothrow) char[n + 1];
  if (copy != nullptr) std::memcpy(copy, name, n + 1);
  return copy;
}

// The first error wins; a later one only replaces a success.
int Keep(int rc, int later) { return rc >= 0 && later < 0 ? later : rc; }

}  // namespace

// ---- slots ----

int DOZ::_PosFind(u16 indexNumber) {
  for (u16 i = 0; i < slotCount; ++i) {
    if (slots[i].indexNumber == indexNumber && indexNumber != 0) return i;
  }
  return ERR_IDX_NO_SUCH_INDEX;
}

IM* DOZ::OpenTree(i16 position, int& result) {
  result = 0;
  if (fileMgr == nullptr) {
    result = ERR_IDX_FILE_STATE;
    return nullptr;
  }
  if (position < 0 || position >= slotCount || slots[position].tree == nullptr) {
    result = ERR_IDX_NO_SUCH_INDEX;
    return nullptr;
  }
  return slots[position].tree;
}

idxmgm_t* DOZ::KeysOf(i16 position) {
  int rc = 0;
  IM* tree = OpenTree(position, rc);
  return tree != nullptr ? tree->indexMgr : nullptr;
}

IM* DOZ::_GetIM(i16 position, int& result) {
  IM* tree = OpenTree(position, result);
  if (tree == nullptr) return nullptr;
  // An index marked for checking is only read where nobody else changes
  // the file.
  if (slots[position].needsCheck != 0 && (fileMgr->openMode & (MODE_EXCLUSIVE | MODE_SINGLE)) == 0) {
    result = ERR_IDX_CHECK_SHARED;
    return nullptr;
  }
  return tree;
}

// ---- create ----

int DOZ::ImCreate(NxTransactionContext* ctx, const char* name, u16 nodeSize, u16 dupNodeSize, u8 flags,
                  u8 dataLength, u16 memberCount, const membdsc_t* members, i16* position, u32 cacheCount) {
  return _ImCreate(ctx, name, nodeSize, dupNodeSize, flags, dataLength, memberCount, members, position, cacheCount, 0);
}

int DOZ::_ImCreate(NxTransactionContext* ctx, const char* name, u16 nodeSize, u16 dupNodeSize, u8 flags,
                   u8 dataLength, u16 memberCount, const membdsc_t* members, i16* position, u32 cacheCount,
                   u16 number) {
  if (position != nullptr) *position = -1;
  if (fileMgr == nullptr) return ERR_IDX_FILE_STATE;
  if ((fileMgr->openMode & MODE_RW) != MODE_RW) return ERR_IDX_NO_ACCESS;
  // The data of a key are ordered by the running number of a stored
  // object reference, 14 bytes; cursors keep one datum of at most that.
  if (name == nullptr || memberCount == 0 || members == nullptr || dataLength > kIdxDupKeyLength ||
      ((flags & IDX_FLAG_DUPLICATES) != 0 && dataLength != kIdxDupKeyLength)) {
    return ERR_NX_ILLEGAL_PARAMETER;
  }
  i16 at = -1;
  for (u16 i = 0; i < slotCount && at < 0; ++i) {
    if (slots[i].indexNumber == number && (number != 0 || slots[i].tree == nullptr)) at = static_cast<i16>(i);
  }
  if (at < 0) {
    if (number != 0) return ERR_IDX_NO_SUCH_INDEX;
    if (slotCount == 0x7FFF) return ERR_IDX_FILE_UNUSABLE;
    const int grown = GrowSlots(static_cast<u16>(slotCount + 1));
    if (grown < 0) return grown;
    at = static_cast<i16>(slotCount - 1);
  }

  NxAutoTxn txn(ctx, fileMgr->GetTransactionManager());
  if (txn.BeginResult() < 0) return txn.BeginResult();
  ID dictionary(fileMgr);
  u16 entries = 0;
  int rc = dictionary.Open(ctx, dictRecord, fileMgr->openMode, dictLength, dictChangeCount, &entries);
  if (rc < 0) return txn.Check(rc);

  const u32 unit = fileMgr->unitSize;
  const u32 offset = fileMgr->nodeOffset;
  const u32 entry = static_cast<u32>(members[0].length) + dataLength + ((flags & IDX_FLAG_DUPLICATES) != 0 ? 1 : 0);
  u32 size = RoundToUnits(nodeSize, offset, unit);
  while (entry != 0 && static_cast<u16>(size - kNodeFixed) / entry < kMinLeafEntries) size += std::max<u32>(unit, 512);
  const u32 dupSize = RoundToUnits(dupNodeSize, offset, unit);
  if (size > 0xFFFF || dupSize > 0xFFFF) rc = ERR_NX_ILLEGAL_PARAMETER;

  idxdat_t description;
  description.nodeSize = static_cast<u16>(size);
  description.dupNodeSize = static_cast<u16>(dupSize);
  description.memberCount = memberCount;
  std::strncpy(description.name, name, kIdxDictNameLength - 1);
  description.indexFlags = flags;
  description.dataLength = dataLength;
  u16 dictPosition = 0;
  if (rc >= 0) rc = dictionary.Add(&description, memberCount, members, &dictPosition, number);
  const bool added = rc >= 0;
  IM* tree = nullptr;
  if (rc >= 0) {
    tree = new (std::nothrow) IM(threadMgr);
    if (tree == nullptr) rc = ERR_IDX_NO_MEMORY;
  }
  if (rc >= 0) {
    rc = tree->Create(ctx, fileMgr, description.indexNumber, description.nodeSize, description.dupNodeSize, flags,
                      dataLength, memberCount, members, &description.rootNode, cacheCount);
  }
  if (rc >= 0) rc = dictionary.Modify(dictPosition, &description, memberCount, members);
  char* copy = rc >= 0 ? CopyName(description.name) : nullptr;
  if (rc >= 0 && copy == nullptr) rc = ERR_IDX_NO_MEMORY;
  if (rc >= 0) {
    imdat_t& slot = slots[at];
    slot.indexNumber = description.indexNumber;
    slot.treeVersion = 1;
    slot.entryCount = slot.dupEntryCount = slot.dupKeyCount = 0;
    slot.needsCheck = 0;
    slot.treeAtTxnStart = nullptr;
    slot.createdLevel = NestingLevel();
    if (slot.createdLevel != 0) createdLevelsSet = true;
    delete[] slot.name;
    slot.name = copy;
    XObjMgr& cache = tree->indexMgr->nodeCache;
    (void)cache.InitNumEntries(ctx, 0, 0, 0);  // counters of a cache only set
    cache.SetVersions(ctx, 1);
    slot.tree = tree;
    slot.treeSerial = NewTreeSerial();
    NoteTreeSlot(static_cast<u16>(at));
  } else {
    // Undone in the file by the storage transaction's abort; in memory here.
    if (tree != nullptr) {
      (void)tree->Close(ctx);  // the creation's failure is the one reported
      delete tree;
    }
    if (added) (void)dictionary.Delete(dictPosition);
  }
  u16 count = indexCount;
  rc = Keep(rc, dictionary.Close(ctx, &dictLength, &count, &dictChangeCount));
  if (rc >= 0) {
    indexCount = count;
    rc = _HdSave(ctx);
  }
  if (rc >= 0 && slots[at].tree == tree) rc = SettleChange(ctx, at, rc);
  rc = txn.Check(rc);
  if (rc < 0) {
    if (slots[at].tree == tree && tree != nullptr) {
      // The file kept nothing of the index: neither does the slot.
      (void)tree->Close(ctx);  // the first failure is the one reported
      delete tree;
      imdat_t& slot = slots[at];
      delete[] slot.name;
      slot = imdat_t();
      slot.indexNumber = number;
    }
    return rc;
  }
  if (position != nullptr) *position = at;
  ++openIndexCount;
  return rc;
}

// ---- open ----

int DOZ::ImOpen(NxTransactionContext* ctx, u16 dictPosition, const char* name, u16& memberCount, membdsc_t* members,
                i16* position, u32 cacheCount) {
  if (position != nullptr) *position = -1;
  if (fileMgr == nullptr) return ERR_IDX_FILE_STATE;
  if (!HoldsItsFile()) {
    const int loaded = _HdLoad(ctx);
    if (loaded < 0) return loaded;
  }
  ID dictionary(fileMgr);
  u16 entries = 0;
  int rc = dictionary.Open(ctx, dictRecord, fileMgr->openMode, dictLength, dictChangeCount, &entries);
  if (rc < 0) return rc;
  idxdat_t entry;
  std::unique_ptr<membdsc_t[]> own;
  membdsc_t* description = members;
  auto read = [&](u16* capacity, membdsc_t* into) {
    return name != nullptr ? dictionary.Search(name, &entry, capacity, into, nullptr)
                           : dictionary.Get(dictPosition, &entry, capacity, into);
  };
  u16 capacity = members != nullptr ? memberCount : 0;
  if (members == nullptr) {
    rc = read(&capacity, nullptr);
    if (rc == ERR_IDX_BUFFER_TOO_SMALL || (rc == 0 && capacity > 0)) {
      own.reset(new (std::nothrow) membdsc_t[capacity]);
      rc = own == nullptr ? ERR_IDX_NO_MEMORY : read(&capacity, own.get());
      description = own.get();
      for (u16 i = 0; rc >= 0 && i < capacity; ++i) {
        if (!description[i].IsGroupHeader() && fileMgr->typeMgr != nullptr) {
          description[i].BindCompare(fileMgr->typeMgr);
        }
      }
    }
  } else {
    rc = read(&capacity, members);
  }
  if (rc == ERR_IDX_NO_DICT_ENTRY) rc = ERR_IDX_NO_SUCH_INDEX;
  if (rc >= 0) memberCount = entry.memberCount;
  int at = rc >= 0 ? _PosFind(entry.indexNumber) : rc;
  if (rc >= 0 && at < 0) rc = at;
  bool writeHeader = false;
  if (rc >= 0 && slots[at].tree != nullptr) {
    rc = WRN_IDX_ALREADY_OPEN;
  } else if (rc >= 0) {
    IM* tree = new (std::nothrow) IM(threadMgr);
    rc = tree == nullptr ? ERR_IDX_NO_MEMORY
                         : tree->Open(ctx, fileMgr, entry.indexNumber, entry.nodeSize, entry.dupNodeSize,
                                      entry.indexFlags, entry.dataLength, entry.memberCount, description,
                                      entry.rootNode, cacheCount);
    if (rc < 0) {
      delete tree;
    } else {
      imdat_t& slot = slots[at];
      if (slot.treeVersion == 0) slot.treeVersion = 1;
      XObjMgr& cache = tree->indexMgr->nodeCache;
      cache.SetVersions(ctx, slot.treeVersion);
      if (slot.needsCheck != 0 && tree->Check(ctx, 0) >= 0) {
        slot.needsCheck = 0;
        (void)tree->GetNumEntries(ctx, slot.entryCount, slot.dupEntryCount, slot.dupKeyCount);
        writeHeader = true;
      }
      (void)cache.InitNumEntries(ctx, slot.entryCount, slot.dupEntryCount, slot.dupKeyCount);
      tree->SetElementCount(slot.entryCount);
      slot.tree = tree;
      slot.treeSerial = NewTreeSerial();
      slot.treeAtTxnStart = tree;
      NoteTreeSlot(static_cast<u16>(at));
    }
  }
  rc = Keep(rc, dictionary.Close(ctx, &dictLength, nullptr, &dictChangeCount));
  if (rc >= 0 && writeHeader) {
    NxAutoTxn txn(ctx, fileMgr->GetTransactionManager());
    rc = txn.BeginResult() < 0 ? txn.BeginResult() : txn.Check(_HdSave(ctx));
    // The recount stands in memory; the header is written again with the
    // next change.
    if (rc < 0) rc = 0;
  }
  if (rc >= 0 && position != nullptr) *position = static_cast<i16>(at);
  if (rc == 0) ++openIndexCount;
  return rc;
}

// ---- close and delete ----

int DOZ::_ImClose(NxTransactionContext* ctx, i16 position, bool freeSlot) {
  imdat_t& slot = slots[position];
  int rc = 0;
  if (slot.tree != nullptr) {
    if (!freeSlot && slot.tree->indexMgr != nullptr) {
      // The slot goes on describing the index for the header.
      (void)slot.tree->GetNumEntries(ctx, slot.entryCount, slot.dupEntryCount, slot.dupKeyCount);
      slot.treeVersion = IdxNewerVersion32(slot.treeVersion, slot.tree->indexMgr->nodeCache.GetTreeVersion(ctx));
    }
    rc = slot.tree->Close(ctx);
    delete slot.tree;
    IdxNoteChange();  // no run over the index stands any longer
  }
  slot.tree = nullptr;
  slot.treeAtTxnStart = nullptr;
  if (freeSlot) {
    delete[] slot.name;
    slot = imdat_t();
  }
  return rc;
}

int DOZ::ImClose(NxTransactionContext* ctx, i16* position) {
  if (fileMgr == nullptr) return ERR_IDX_FILE_STATE;
  if (position == nullptr || *position < 0 || *position >= slotCount || slots[*position].tree == nullptr) {
    return ERR_IDX_NO_SUCH_INDEX;
  }
  const int rc = _ImClose(ctx, *position, false);
  *position = -1;
  if (openIndexCount > 0) --openIndexCount;
  return rc;
}

int DOZ::ImDelete(NxTransactionContext* ctx, i16* position) {
  if (fileMgr == nullptr) return ERR_IDX_FILE_STATE;
  if (position == nullptr || *position < 0 || *position >= slotCount || slots[*position].tree == nullptr) {
    return ERR_IDX_NO_SUCH_INDEX;
  }
  const i16 at = *position;
  const imdat_t before = slots[at];
  int rc = 0;
  {
    // First the index leaves the dictionary and the header, committed in
    // one step when no caller's transaction runs: a crash then finds it
    // whole and listed, or not listed at all.
    NxAutoTxn txn(ctx, fileMgr->GetTransactionManager());
    if (txn.BeginResult() < 0) return txn.BeginResult();
    ID dictionary(fileMgr);
    u16 entries = 0;
    rc = dictionary.Open(ctx, dictRecord, fileMgr->openMode, dictLength, dictChangeCount, &entries);
    u16 dictPosition = 0;
    if (rc >= 0) rc = dictionary.Search(before.indexNumber, nullptr, nullptr, nullptr, &dictPosition);
    if (rc == ERR_IDX_NO_DICT_ENTRY) rc = ERR_IDX_NO_SUCH_INDEX;
    if (rc >= 0) rc = dictionary.Delete(dictPosition);
    if (rc >= 0) {
      imdat_t& slot = slots[at];
      slot = imdat_t();
      slot.treeVersion = 1;
    }
    u16 count = indexCount;
    rc = Keep(rc, dictionary.Close(ctx, &dictLength, &count, &dictChangeCount));
    if (rc >= 0) {
      indexCount = count;
      rc = _HdSave(ctx);
    }
    rc = txn.Check(rc);
    if (rc < 0) {
      slots[at] = before;
      NoteTreeSlot(static_cast<u16>(at));
      return rc;
    }
  }
  delete[] before.name;
  *position = -1;
  if (openIndexCount > 0) --openIndexCount;
  // Then the nodes go; a storage transaction of its own is committed at
  // its check points, a caller's is left to the caller.
  IM* tree = before.tree;
  rc = tree->Erase(ctx);
  if (rc == ERR_IDX_NODE_ACCESS) rc = ERR_IDX_CHECK_SHARED;
  if (rc < 0) (void)tree->Close(ctx);  // the erase's failure is the one reported
  delete tree;
  return rc;
}

// ---- status ----

int DOZ::ImStatus(NxTransactionContext* ctx, i16 position, int* nameCapacity, char* name, im_stat_t* status,
                  u16* memberCapacity, membdsc_t* members, i16 dictPosition) {
  if (position < 0 && dictPosition < 0) return ERR_IDX_NO_SUCH_INDEX;
  if (fileMgr == nullptr) return ERR_IDX_FILE_STATE;
  const bool wantsName = nameCapacity != nullptr && *nameCapacity != 0;
  if (!wantsName && dictPosition == -1) {
    int rc = 0;
    IM* tree = OpenTree(position, rc);
    if (tree == nullptr) return rc;
    return tree->Status(status, memberCapacity, members);
  }
  if (dictPosition < 0 && (position >= slotCount || slots[position].tree == nullptr)) return ERR_IDX_NO_SUCH_INDEX;
  ID dictionary(fileMgr);
  u16 entries = 0;
  int rc = dictionary.Open(ctx, dictRecord, fileMgr->openMode, dictLength, dictChangeCount, &entries);
  if (rc < 0) return ERR_IDX_NO_SUCH_INDEX;
  idxdat_t entry;
  u16 capacity = memberCapacity != nullptr ? *memberCapacity : 0;
  membdsc_t* into = dictPosition >= 0 ? members : nullptr;
  u16* capacityIn = dictPosition >= 0 && memberCapacity != nullptr ? &capacity : nullptr;
  rc = dictPosition >= 0 ? dictionary.Get(static_cast<u16>(dictPosition), &entry, capacityIn, into)
                         : dictionary.Search(slots[position].indexNumber, &entry, nullptr, nullptr, nullptr);
  (void)dictionary.Close(ctx, nullptr, nullptr, nullptr);  // read only: nothing to write
  if (rc != 0 && rc != ERR_IDX_BUFFER_TOO_SMALL) return ERR_IDX_NO_SUCH_INDEX;
  const bool tooSmall = rc == ERR_IDX_BUFFER_TOO_SMALL;
  if (wantsName && *nameCapacity > 0) {
    const int n = std::min<int>(*nameCapacity, kIdxDictNameLength);
    std::strncpy(name, entry.name, static_cast<size_t>(n));
    *nameCapacity = n;
  }
  if (dictPosition >= 0 && status != nullptr) {
    status->indexNumber = entry.indexNumber;
    status->nodeSize = entry.nodeSize;
    status->dupNodeSize = entry.dupNodeSize;
    status->indexFlags = entry.indexFlags;
    status->dataLength = entry.dataLength;
    if (memberCapacity != nullptr) *memberCapacity = capacity;
    return tooSmall ? WRN_IDX_STATUS_INCOMPLETE : 0;
  }
  IM* tree = OpenTree(position, rc);
  if (tree == nullptr) return rc;
  return tree->Status(status, memberCapacity, members);
}

int DOZ::ImStatus(NxTransactionContext* ctx, int* nameCapacity, char* name, im_stat_t* status, u16* memberCapacity,
                  membdsc_t* members, i16 dictPosition, int& position) {
  position = -1;
  if (fileMgr == nullptr) return ERR_IDX_FILE_STATE;
  int rc = ImStatus(ctx, -1, nameCapacity, name, status, memberCapacity, members, dictPosition);
  if (rc < 0) return rc;
  ID dictionary(fileMgr);
  u16 entries = 0;
  idxdat_t entry;
  int read = dictionary.Open(ctx, dictRecord, fileMgr->openMode, dictLength, dictChangeCount, &entries);
  if (read >= 0) read = dictionary.Get(static_cast<u16>(dictPosition), &entry, nullptr, nullptr);
  (void)dictionary.Close(ctx, nullptr, nullptr, nullptr);  // read only: nothing to write
  if (read < 0) return ERR_IDX_NO_SUCH_INDEX;
  const int at = _PosFind(entry.indexNumber);
  if (at < 0 || slots[at].tree == nullptr) return ERR_IDX_NO_SUCH_INDEX;
  position = at;
  return rc;
}

// ---- header update and counts ----

int DOZ::_HdVerUpd(NxTransactionContext* ctx, i16 position, int level) {
  imdat_t& slot = slots[position];
  ++updateCount;
  slot.treeVersion = slot.tree->indexMgr->nodeCache.GetTreeVersion(ctx);
  fileMgr->stateFlags |= IDX_STATE_HEADER_CHANGED;
  // Inside a storage transaction the header is written when it starts
  // committing.
  if ((level >= 0 ? level : TransactionLevel()) != 0) return 0;
  (void)slot.tree->GetNumEntries(ctx, slot.entryCount, slot.dupEntryCount, slot.dupKeyCount);
  return _HdSave(ctx);
}

int DOZ::NumberOfEntries(NxTransactionContext* ctx, i16 position, u32& dupKeys, u32& dupEntries) {
  if (position < 0 || fileMgr == nullptr) return 0;
  if (!HoldsItsFile() && _HdLoad(ctx) < 0) return 0;
  if (position >= slotCount) return 0;
  imdat_t& slot = slots[position];
  if (slot.tree == nullptr) return static_cast<int>(slot.entryCount);
  u32 entries = 0;
  (void)slot.tree->GetNumEntries(ctx, entries, dupEntries, dupKeys);  // an open tree always answers
  return static_cast<int>(entries);
}

int DOZ::CompareKeys(i16 position, u8 length1, const void* key1, u8 length2, const void* key2, u16 prefix) {
  int rc = 0;
  IM* tree = OpenTree(position, rc);
  if (tree == nullptr) return ERR_IDX_FILE_STATE;
  return tree->indexMgr->Compare(length1, key1, length2, key2, prefix);
}

namespace {

// Whether every member of the index's key is an integer or an id of fixed
// length: their comparison is a total order without warnings.
bool HasWholeOrder(const idxmgm_t& index) {
  const membdsc_t* members = index.Members();
  if (members == nullptr || index.MemberCount() == 0 || (index.indexFlags & IDX_FLAG_VARIABLE_KEY) != 0) return false;
  for (u16 i = 0; i < index.MemberCount(); ++i) {
    const membdsc_t& m = members[i];
    if (m.IsGroupHeader()) continue;
    if ((m.flags & IDX_MEMB_VARIABLE) != 0) return false;
    switch (m.typeId) {
      case Nx1B_T: case Nx2B_T: case Nx4B_T: case NxU2B_T: case NxU4B_T: case NxINT_T: case NxUNSIGNED_T:
      case NxU1B_T: case NxOBJID_T: case NxCLID_T: case NxINT64_T:
        break;
      default:
        return false;
    }
  }
  return true;
}

}  // namespace

bool DOZ::IsBehindLastKey(NxTransactionContext* ctx, i16 position, u8 keyLength, const void* key) {
  int rc = 0;
  IM* tree = _GetIM(position, rc);
  if (tree == nullptr || tree->indexMgr == nullptr) return false;
  idxmgm_t& index = *tree->indexMgr;
  if (index.keyBound.known) return index.Compare(keyLength, key, index.keyBound.length, index.keyBound.key, 0) > 0;
  if (!HasWholeOrder(index)) return false;
  idxmgm_t::LastKey& last = index.lastKey;
  const u32 version = index.nodeCache.GetTreeVersion(ctx);
  // The file's writer and its readers may see one version number with
  // other contents (after a nested abort): each view has its own answer.
  const bool writer = ctx != nullptr && index.fileMgr != nullptr && index.fileMgr->currentTransaction == ctx;
  if (!last.known || last.version != version || last.writer != writer) {
    const bool quiet = HoldsItsFile() && index.fileMgr->currentTransaction == nullptr;
    last.known = false;
    mimcru_t* cursor = nullptr;
    if (CruCreate(&cursor, position) < 0) return false;
    u8 length = static_cast<u8>(sizeof last.key);
    u8 dataLength = static_cast<u8>(sizeof last.key);
    u8 datum[sizeof last.key];
    rc = Last(ctx, position, cursor, &length, last.key, &dataLength, datum);
    (void)CruDelete(&cursor);  // releasing cannot fail
    // An empty index, a failed read or a version moved meanwhile: unknown.
    if (rc != 0 || index.nodeCache.GetTreeVersion(ctx) != version) return false;
    last.length = length;
    last.version = version;
    last.writer = writer;
    last.known = true;
    // With no transaction on a file of this process alone, before the read
    // and after it, the tree has one state, and every state it reaches
    // later is made from it (a transaction begun meanwhile inserts only
    // once the caller's section of the file is left).
    if (quiet && index.fileMgr->currentTransaction == nullptr) {
      index.keyBound.length = length;
      std::memcpy(index.keyBound.key, last.key, length);
      index.keyBound.known = true;
    }
  }
  return index.Compare(keyLength, key, last.length, last.key, 0) > 0;
}
