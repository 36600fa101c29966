// Opening, creating, closing and erasing an index file.
#include "indexservice/doz.h"

#include <cstring>
#include <new>
#include <vector>

#include "inc/internal/nxsecerr.h"
#include "inc/internal/nxtxnmgr.h"
#include "inc/internal/nxziro.h"
#include "inc/nxthreadmgr.h"
#include "indexservice/event_callback.h"
#include "indexservice/filemgm.h"
#include "indexservice/identry.h"
#include "indexservice/im.h"
#include "indexservice/index_codes.h"

int IdxMapOpenResult(int rc) {
  switch (rc) {
    case SEC_ERR_SIZE_CHANGED:
    case SEC_ERR_INVALID_MODE: return ERR_IDX_FILE_UNUSABLE;
    case SEC_ERR_NO_MEMORY: return ERR_IDX_NO_MEMORY;
    case SEC_ERR_NO_SHARE: return ERR_IDX_FILE_IN_USE;
    case SEC_ERR_FILE_LOCKED: return ERR_IDX_NO_ACCESS;
    case SEC_ERR_NO_FILE: return ERR_IDX_FILE_NOT_FOUND;
    default: return rc;
  }
}

int IdxMapCreateResult(int rc) {
  switch (rc) {
    case SEC_ERR_NO_SHARE: return ERR_IDX_FILE_IN_USE;
    case SEC_ERR_NO_MEMORY: return ERR_IDX_NO_MEMORY;
    case SEC_ERR_DISK_FULL: return ERR_IDX_DISK_FULL;
    case SEC_ERR_SIZE_CHANGED:
    case SEC_ERR_INVALID_MODE: return ERR_IDX_FILE_UNUSABLE;
    case SEC_ERR_FILE_LOCKED: return ERR_IDX_NO_ACCESS;
    case SEC_ERR_FILE_EXISTS: return ERR_IDX_FILE_EXISTS;
    case SEC_WRN_DISK_NEARLY_FULL: return WRN_IDX_DISK_NEARLY_FULL;
    default: return rc;
  }
}

DOZ::DOZ(NxThreadMgr* threads) : threadMgr(threads), headerImage(0, 512) {}

DOZ::~DOZ() {
  Close();
  headerImage.SizeSet(0);
}

int DOZ::GrowSlots(u16 count) {
  if (count <= slotCount) return 0;
  imdat_t* grown = new (std::nothrow) imdat_t[count];
  if (grown == nullptr) return ERR_IDX_NO_MEMORY;
  u16* listed = new (std::nothrow) u16[count];
  if (listed == nullptr) {
    delete[] grown;
    return ERR_IDX_NO_MEMORY;
  }
  for (u16 i = 0; i < slotCount; ++i) grown[i] = slots[i];
  for (u16 k = 0; k < treeSlotCount; ++k) listed[k] = treeSlots[k];
  delete[] slots;
  delete[] treeSlots;
  slots = grown;
  treeSlots = listed;
  slotCount = count;
  return 0;
}

void DOZ::NoteTreeSlot(u16 position) {
  if (position >= slotCount) return;
  u16 at = treeSlotCount;
  while (at > 0 && treeSlots[at - 1] >= position) {
    if (treeSlots[at - 1] == position) return;
    --at;
  }
  // Room for every slot: a position is listed once.
  for (u16 k = treeSlotCount; k > at; --k) treeSlots[k] = treeSlots[k - 1];
  treeSlots[at] = position;
  ++treeSlotCount;
}

void DOZ::FreeSlots() {
  for (u16 i = 0; i < slotCount; ++i) {
    imdat_t& slot = slots[i];
    if (slot.tree != nullptr) {
      // Closing gives nothing to act on: the trees go with the file.
      (void)slot.tree->Close(nullptr);
      delete slot.tree;
    }
    delete[] slot.name;
  }
  delete[] slots;
  slots = nullptr;
  slotCount = 0;
  delete[] treeSlots;
  treeSlots = nullptr;
  treeSlotCount = 0;
  createdLevelsSet = false;
}

int DOZ::TakeStatus() {
  BlkStateParam* state = nullptr;
  int rc = fileMgr->Status(nullptr, state);
  if (rc == BLK_WRN_PARAM_ALLOCATED) rc = fileMgr->Status(nullptr, state);
  // The format byte names the byte order of the file's integers and keys;
  // one with other bits would make the keys' type manager read them as
  // something else (as values in memory with bit 3): such a file is damaged.
  if (rc >= 0 && state != nullptr && (state->format & ~0x07u) != 0) rc = ERR_IDX_FILE_UNUSABLE;
  if (rc >= 0 && state != nullptr) {
    fileMgr->format = state->format;
    fileMgr->openMode = static_cast<u16>(state->mode);
    fileMgr->unitSize = state->clusterSize;
    fileMgr->nodeOffset = state->recordHeaderSize;
  }
  if (state != nullptr) {
    BlkParam* base = state;
    (void)fileMgr->FreeParam(base);  // freeing a record we made cannot fail
  }
  return rc < 0 ? rc : 0;
}

void DOZ::Discard() {
  FreeSlots();
  headerImage.SizeSet(0);
  // The file manager closes its block file and deletes the event callback.
  delete fileMgr;
  fileMgr = nullptr;
  indexCount = 0;
  openIndexCount = 0;
}

int DOZ::MakeFileManager(NxTypeMgr* typeMgr, TransactionManager* manager, NxEventCallback* events) {
  if (fileMgr != nullptr) {
    delete events;
    return ERR_IDX_FILE_STATE;
  }
  fileMgr = new (std::nothrow) filemgm_t(events, manager);
  if (fileMgr == nullptr) {
    delete events;
    return ERR_IDX_NO_MEMORY;
  }
  fileMgr->typeMgr = typeMgr;
  if (!NxIsSingleThreaded()) fileMgr->stateFlags |= IDX_STATE_SHARED;
  return 0;
}

int DOZ::Open(const char* name, BlkOpenParam*& param, u16* indexCountOut, NxTypeMgr* typeMgr,
              TransactionManager* manager, ZIRO* shared, NxEventCallback* events) {
  if (indexCountOut != nullptr) *indexCountOut = 0;
  if (fileMgr == nullptr && param == nullptr && shared == nullptr) {
    delete events;
    ZIRO probe(ZIRO_IDXFILE);
    return probe.Open(name, param, manager);
  }
  int rc = MakeFileManager(typeMgr, manager, events);
  if (rc < 0) return rc;
  if (shared != nullptr) {
    rc = fileMgr->Share(shared, kIdxKindBit, manager);
  } else {
    rc = fileMgr->Open(name, param, manager);
    if (rc >= 0) fileMgr->format = param->format;
  }
  fileMgr->creationOptions = 0;
  if (rc >= 0) rc = TakeStatus();
  if (rc >= 0) {
    u32 length = 0;
    fileMgr->BeginSync();
    rc = fileMgr->First(nullptr, headerRecord, 0, nullptr, length);
    fileMgr->EndSync();
    // The step found the header but its checksum is wrong: reading the
    // header reports that, with the event.
    if (rc == SEC_ERR_HEADER_CHECKSUM && headerRecord != 0) rc = 0;
  }
  if (rc >= 0) rc = _HdLoad(nullptr);
  if (rc >= 0) {
    ID dictionary(fileMgr);
    u16 entries = 0;
    rc = dictionary.Open(nullptr, dictRecord, fileMgr->openMode, dictLength, dictChangeCount, &entries);
    if (rc >= 0) {
      indexCount = entries;
      openIndexCount = 0;
      if (slotCount == 0 && GrowSlots(1) < 0) rc = ERR_IDX_NO_MEMORY;
      // Nothing changed: closing writes nothing.
      int closed = dictionary.Close(nullptr, &dictLength, &indexCount, &dictChangeCount);
      if (rc >= 0 && closed < 0) rc = closed;
    }
  }
  if (rc < 0) {
    Discard();
    return IdxMapOpenResult(rc);
  }
  if (indexCountOut != nullptr) *indexCountOut = indexCount;
  return rc;
}

int DOZ::Create(const char* name, BlkCreateParam*& param, NxTypeMgr* typeMgr,
                TransactionManager* manager, ZIRO* shared, NxEventCallback* events) {
  if (fileMgr == nullptr && param == nullptr && shared == nullptr) {
    delete events;
    ZIRO probe(ZIRO_IDXFILE);
    return probe.Create(name, param, manager);
  }
  int rc = MakeFileManager(typeMgr, manager, events);
  if (rc < 0) return rc;
  if (headerImage.SizeSet(static_cast<int>(kIdxHeaderInitialSize)) != 0) {
    Discard();
    return ERR_IDX_NO_MEMORY;
  }
  std::memset(headerImage.GetPtr(0), 0, kIdxHeaderInitialSize);

  const u32 options = param != nullptr ? param->kindFlags : 0;
  if (param != nullptr) param->kindFlags = options | kIdxKindBit;
  if (shared != nullptr) {
    rc = fileMgr->Share(shared, options | kIdxKindBit, manager);
  } else {
    rc = fileMgr->Create(name, param, manager);
  }
  // A version below the current one can only mean the old layout: a file
  // written with another low number would be read back as the old layout.
  const u32 version = param != nullptr ? param->indexFormatVersion : kIdxFormatVersion;
  fileMgr->indexFormatVersion = version >= kIdxFormatVersion ? version : 0;
  if (param != nullptr) param->kindFlags = options;
  fileMgr->creationOptions = static_cast<u8>(options & 0xFFu);
  if (rc >= 0) rc = TakeStatus();

  if (rc >= 0) {
    NxAutoTxn txn(nullptr, fileMgr->GetTransactionManager());
    // A shared file rebuilt in place still holds the earlier trees. An
    // open takes the first index record for the header: the earlier
    // header's record, which comes first, takes the new header.
    headerRecord = 0;
    if (shared != nullptr) rc = DropSharedIndexRecords(nullptr, headerRecord);
    const bool reused = headerRecord != 0;
    if (rc >= 0 && reused) {
      rc = fileMgr->Update(nullptr, headerRecord, kIdxHeaderInitialSize, &headerImage, nullptr);
    } else if (rc >= 0) {
      rc = fileMgr->New(nullptr, headerRecord, kIdxHeaderInitialSize, &headerImage);
    }
    const bool headerMade = rc >= 0 && !reused;
    ID dictionary(fileMgr);
    bool dictionaryMade = false;
    if (rc >= 0) {
      rc = dictionary.Create(nullptr, &dictRecord, fileMgr->openMode, &dictLength);
      dictionaryMade = rc >= 0;
    }
    if (rc >= 0) {
      dictChangeCount = 0;
      updateCount = 0;
      indexCount = 0;
      openIndexCount = 0;
      rc = GrowSlots(1);
    }
    if (rc >= 0) rc = _HdSave(nullptr);
    if (rc < 0) {
      // The failure is what the caller hears; the undo is best effort and
      // the abort of the transaction takes back what it can.
      if (dictionaryMade) (void)dictionary.Erase(nullptr);
      if (headerMade) (void)fileMgr->Delete(nullptr, headerRecord, nullptr);
    } else {
      // A new dictionary is unchanged: closing writes nothing.
      (void)dictionary.Close(nullptr, &dictLength, &indexCount, &dictChangeCount);
    }
    rc = txn.Check(rc);
  }
  if (rc < 0) Discard();
  return IdxMapCreateResult(rc);
}

int DOZ::DropSharedIndexRecords(NxTransactionContext* ctx, u32& header) {
  header = 0;
  u32 length = 0;
  int found = fileMgr->First(ctx, header, 0, nullptr, length);
  if (found == SEC_ERR_HEADER_CHECKSUM && header != 0) found = 0;  // rewritten whole
  if (found < 0) header = 0;
  if (found < 0 && found != SEC_ERR_END_OF_FILE && found != SEC_ERR_NO_RECORD) return found;
  std::vector<u32> records;
  ZIROIterator it(ctx, fileMgr, static_cast<u8>(kIdxKindBit | kRecordKindBit));
  for (;;) {
    const int rc = it.Next();
    if (rc == SEC_ERR_END_OF_FILE) break;
    if (rc < 0) return rc;
    if ((it.kind & kIdxKindBit) != 0 && it.cluster != header) records.push_back(it.cluster);
  }
  for (const u32 id : records) {
    const int rc = fileMgr->Delete(ctx, id, nullptr);
    if (rc < 0) return rc;
  }
  return 0;
}

void DOZ::Close() {
  // Closing the trees may run a storage transaction of its own: the
  // callback no longer reaches this object.
  if (fileMgr != nullptr) fileMgr->RemoveCallbackReferenceTo(this);
  FreeSlots();
  indexCount = 0;
  openIndexCount = 0;
  if (fileMgr == nullptr) return;
  // The header is written by Sync and the index changes, not by closing.
  (void)fileMgr->Close();
  delete fileMgr;
  fileMgr = nullptr;
}

int DOZ::Erase(const char* name) {
  Close();
  return IdxMapOpenResult(BlkErase(name));
}

int DOZ::Sync(NxTransactionContext* ctx) {
  if (fileMgr == nullptr) return ERR_IDX_FILE_STATE;
  for (u16 i = 0; i < slotCount; ++i) slots[i].needsCheck = 0;
  return _HdSave(ctx);
}

int DOZ::Flush() {
  if (fileMgr == nullptr) return ERR_IDX_FILE_STATE;
  fileMgr->BeginSync();
  int rc = BlkFlush(fileMgr->GetHandle());
  fileMgr->EndSync();
  return rc;
}

int DOZ::TransactionLevel() {
  if (fileMgr == nullptr || fileMgr->GetHandle() == nullptr) return 0;
  fileMgr->BeginSync();
  int level = BlkTransactionLevel(fileMgr->GetHandle());
  fileMgr->EndSync();
  return level;
}

int DOZ::Status(doz_stat_t* status) {
  if (fileMgr == nullptr || status == nullptr) return ERR_IDX_FILE_STATE;
  status->creationOptions = fileMgr->creationOptions;
  status->format = fileMgr->format;
  status->openMode = fileMgr->openMode;
  status->unitSize = fileMgr->unitSize;
  status->indexCount = indexCount;
  status->openIndexCount = openIndexCount;
  return 0;
}

ZIRO* DOZ::GetDataFile() { return fileMgr; }

bool DOZ::HoldsItsFile() const { return fileMgr != nullptr && (fileMgr->openMode & kIdxModeOwned) != 0; }

u32 DOZ::GetIdxDbVersion() const { return fileMgr != nullptr ? fileMgr->indexFormatVersion : 0; }

void DOZ::SetConvert2DupTree(u16 setting) {
  if (fileMgr != nullptr) fileMgr->convertSetting = setting;
}

NxIOCallback* DOZ::SetIOCallback(NxIOCallback* callback) {
  if (fileMgr == nullptr) return nullptr;
  NxIOCallback* previous = fileMgr->ioCallback;
  fileMgr->ioCallback = callback;
  NxIOCallback* blockPrevious = fileMgr->SetIOCallback(callback);
  return previous != nullptr ? previous : blockPrevious;
}
