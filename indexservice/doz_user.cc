/*
 * Opens an index file read-only, walks its dictionary or one of its indexes, and hands what it
 * reads to virtual callbacks. OpenIndexFile must run first: it creates the manager and the cursor
 * and fills a table of IM ids by dictionary position, which PrintTree and SearchKey use. Both read
 * the dictionary entry, make a value buffer for the index's data, position the shared cursor and
 * step it, with the entry reports between a started and a finished callback. The block id reporter
 * turns each reference it is handed into a bit, and the free function at the end runs it over one
 * index.
 */
#include "indexservice/doz_user.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "inc/internal/nxbks.h"
#include "inc/internal/nxblk.h"
#include "inc/nxerror.h"
#include "inc/nxobjid.h"
#include "inc/nxstring.h"
#include "indexservice/doz.h"
#include "indexservice/im.h"
#include "indexservice/index_codes.h"
#include "indexservice/index_key.h"
#include "indexservice/tm.h"

namespace {

// Index trees are opened with this node cache count.
constexpr u32 kInspectCacheCount = 1000;
// A walk stops after this many entries beyond the stored count.
constexpr int kMaxMismatchReports = 50;
constexpr u32 kToTheEnd = 0xFFFFFFFFu;
constexpr u8 kStoredFormat = 1;
// CalcPosition: estimate from the traversal record of the search.
constexpr int kPositionFromTraversal = 1;

// The compare functions of a description as the dictionary gives it: the
// one member of a single-member index, or every member after the compound
// header.
void FillCompareFunctions(NxTypeMgr* types, u16 count, membdsc_t* descriptors) {
  // A compound header describes the group and has no value of its own to compare, so it gets no
  // compare function.
  for (u16 i = 0; i < count; ++i) {
    if (!descriptors[i].IsGroupHeader()) {
      descriptors[i].BindCompare(types);
    }
  }
}

}  // namespace

// One dictionary entry as the inspector reads it.
struct NxDozUser::Entry {
  // Zero-filled and one byte longer than the room offered for the name, so a name of 29 characters
  // still ends in a zero for strlen.
  char name[kNameRoom + 1] = {};
  int nameLength = kNameRoom;
  im_stat_t status;
  u16 count = kDescriptorRoom;
  membdsc_t descriptors[kDescriptorRoom];
};

NxDozUser::NxDozUser(NxTypeMgr* typeMgr, NxThreadMgr* threadMgr) : typeMgr_(typeMgr), threadMgr_(threadMgr) {}

NxDozUser::~NxDozUser() {
  (void)CloseIndexFile();  // closing a read-only file writes nothing
  FreeDataValue();
}

int NxDozUser::OpenIndexFile(const char* fileName, NxEncryption* encryption) {
  // Must come before the new manager is stored, or the old manager, cursor and id table would lose
  // their only pointers.
  if (doz_ != nullptr) (void)CloseIndexFile();  // a second open replaces the first file
  doz_ = new (std::nothrow) DOZ(threadMgr_);
  if (doz_ == nullptr) return ERR_IDX_NO_MEMORY;
  // Read-only: the file may belong to a database in use, and nothing here
  // joins its transactions.
  BlkOpenParam* param = new (std::nothrow) BlkOpenParam();
  if (param == nullptr) return ERR_IDX_NO_MEMORY;
  param->mode = MODE_READ;
  param->recordOptions = BLK_OPT_NO_MERGE;
  param->encryption = encryption;
  indexCount_ = 0;
  int rc = doz_->Open(fileName, param, &indexCount_, typeMgr_, nullptr, nullptr, nullptr);
  // The parameter block is freed here whether the open succeeded or not, which is why rc is tested
  // only afterwards.
  BlkParam* base = param;
  BlkFreeParam(nullptr, base);
  char text[512];
  if (rc < 0) {
    std::snprintf(text, sizeof text, "Cannot open IndexFile \"%s\"", fileName);
    (void)ErrorCallback(rc, text);
    return rc;
  }
  // An empty dictionary still gets one slot, so a null table always means that no table was made.
  imIds_ = new (std::nothrow) u16[indexCount_ == 0 ? 1 : indexCount_];
  if (imIds_ == nullptr) return ERR_IDX_NO_MEMORY;
  rc = doz_->CruCreate(&cursor_, -1);
  if (rc < 0) return rc;
  for (u16 at = 0; at < indexCount_; ++at) {
    // Set before anything can fail: an index that cannot be read or opened keeps this mark, is
    // reported, and the loop goes on with the next one.
    imIds_[at] = kNotOpened;
    Entry entry;
    rc = ReadEntry(at, entry);
    if (rc >= 0) {
      i16 imId = -1;
      rc = doz_->ImOpen(&context_, at, nullptr, entry.count, entry.descriptors, &imId, kInspectCacheCount);
      if (rc >= 0 && imId >= 0) imIds_[at] = static_cast<u16>(imId);
    }
    if (rc < 0) {
      std::snprintf(text, sizeof text, "Cannot open IndexFile \"%s\"", fileName);
      (void)ErrorCallback(rc, text);
    }
  }
  return rc;
}

int NxDozUser::CloseIndexFile() {
  // Can be called repeatedly: a second call finds null pointers and changes nothing. The
  // destructors rely on this. The cursor is released through the manager, so that has to happen
  // before the manager is deleted.
  delete[] imIds_;
  imIds_ = nullptr;
  if (doz_ != nullptr) {
    (void)doz_->CruDelete(&cursor_);  // releasing a cursor cannot fail
    doz_->Close();
    delete doz_;
    doz_ = nullptr;
  }
  indexCount_ = 0;
  return 0;
}

int NxDozUser::NumberOfEntries(u16 imId) {
  // An index that was not opened counts as empty, so callers need no check of their own.
  if (doz_ == nullptr || imId == kNotOpened) return 0;
  u32 dupKeys = 0, dupEntries = 0;
  return doz_->NumberOfEntries(&context_, static_cast<i16>(imId), dupKeys, dupEntries);
}

int NxDozUser::ReadEntry(u16 position, Entry& entry) {
  if (doz_ == nullptr) return ERR_IDX_FILE_STATE;
  if (position >= indexCount_) return ERR_IDX_NO_SUCH_INDEX;
  const int rc = doz_->ImStatus(&context_, -1, &entry.nameLength, entry.name, &entry.status, &entry.count,
                                entry.descriptors, static_cast<i16>(position));
  if (rc < 0) return rc;
  // Keeps the loops over the members inside the descriptor array, whatever count the dictionary
  // gives.
  if (entry.count > kDescriptorRoom) entry.count = kDescriptorRoom;
  FillCompareFunctions(typeMgr_, entry.count, entry.descriptors);
  return rc;
}

int NxDozUser::ReadEntryReporting(u16 position, Entry& entry) {
  const int rc = ReadEntry(position, entry);
  if (rc < 0) (void)ErrorCallback(rc, "Error in Status");
  return rc;
}

u16 NxDozUser::ImIdAt(u16 position) const {
  if (imIds_ == nullptr || position >= indexCount_) return kNotOpened;
  return imIds_[position];
}

int NxDozUser::ListTreeDictionary() {
  int rc = 0;
  char text[64];
  for (u16 at = 0; at < indexCount_; ++at) {
    // Built anew for each position, because nameLength and count go in as room and come back as
    // actual sizes.
    Entry entry;
    rc = ReadEntry(at, entry);
    // An unreadable entry is reported and skipped; the result is that of the last position, or 0
    // for an empty dictionary.
    if (rc < 0) {
      std::snprintf(text, sizeof text, "Pos: %d", at);
      (void)ErrorCallback(rc, text);
    } else {
      (void)DictionaryEntryCallback(at, static_cast<int>(std::strlen(entry.name)), entry.name, &entry.status,
                                    entry.count, entry.descriptors);
    }
  }
  return rc;
}

void NxDozUser::MakeDataValue(const im_stat_t& status) {
  // The old value has to go before dataType_ changes, since it must be deleted with the type it
  // was created with.
  FreeDataValue();
  // The surrogate index keeps class ids as its data, every other index
  // references.
  const u32 classIdLength = typeMgr_->DiskLenGet(NxCLID_T, nullptr, kStoredFormat, 1);
  // The choice rests on the stored data length alone: the length of a class id selects class ids,
  // any other length selects references.
  dataType_ = status.dataLength == classIdLength ? NxCLID_T : NxREF_T;
  dataValue_ = typeMgr_->Create(dataType_, 1);
}

void NxDozUser::FreeDataValue() {
  if (dataValue_ != nullptr) (void)typeMgr_->Delete(dataType_, dataValue_, 1);
  dataValue_ = nullptr;
}

int NxDozUser::PrintTree(u16 position, u32 first, u32 count) {
  Entry entry;
  int rc = ReadEntryReporting(position, entry);
  if (rc < 0) return rc;
  const u16 descriptorCount = entry.count;
  membdsc_t* descriptors = entry.descriptors;
  MakeDataValue(entry.status);
  // In a compound index descriptor 0 is the group header, so the first real key member is at 1.
  const membdsc_t& keyMember = descriptors[descriptorCount > 1 ? 1 : 0];
  const char keyType = static_cast<char>(keyMember.typeId);
  if (descriptorCount == 0 || !NxTypeMgr::IsValidType(keyType)) (void)ErrorCallback(0, "invalid type");
  u16 adjustment = 0;
  if (descriptorCount == 1 && keyType == NxSTRING_T) {
    NxString empty;
    const u32 emptyLength = typeMgr_->DiskLenGet(NxSTRING_T, &empty, kStoredFormat, 1);
    // For a single string key, the member length plus 2, less the stored length of an empty
    // string. With a member length of 20 and a measured empty length of 3 this gives 19. Other
    // indexes pass 0.
    adjustment = static_cast<u16>(keyMember.length + 2 - emptyLength);
  }
  const u16 imId = ImIdAt(position);
  const u32 entries = static_cast<u32>(NumberOfEntries(imId));
  (void)IndexStartedCallback(position, entry.name, entries);
  // Computed in 64 bits so that first + count cannot wrap. With first 5 and count 3 the end is 8,
  // and entries 5, 6 and 7 are reported.
  const u64 end = count == kToTheEnd ? ~u64{0} : u64{first} + count;
  u8 key[kKeyRoom];
  u8 data[kKeyRoom];
  // A u8 cannot hold 256, so 255 is the largest room that can be announced. The calls overwrite
  // both lengths, so they are set again before each step.
  u8 keyLength = sizeof key - 1;
  u8 dataLength = sizeof data - 1;
  rc = doz_->First(&context_, static_cast<i16>(imId == kNotOpened ? -1 : imId), cursor_, &keyLength, key,
                   &dataLength, data);
  int mismatches = 0;
  char text[96];
  for (u32 number = 0; rc == 0; ++number) {
    if (number >= end) break;  // an empty range
    // More entries than the stored count are reported but still delivered, up to the limit. With a
    // stored count of 100, entries 100 to 148 are delivered and the walk ends at 149, after its
    // mismatch report.
    if (number >= entries) {
      std::snprintf(text, sizeof text, "Number mismatch num=%u, pos=%u", entries, number);
      (void)ErrorCallback(0, text);
      if (++mismatches >= kMaxMismatchReports) break;
    }
    // Entries before first are stepped over one by one, so a late start costs as much as walking
    // up to it.
    if (number >= first) {
      (void)IndexEntryCallback(number, key, data, descriptorCount, descriptors, dataValue_, adjustment,
                               kIndexEntryWalk);
    }
    if (number + u64{1} >= end) break;  // the range is done: no step past it
    i16 one = 1;
    keyLength = sizeof key - 1;
    dataLength = sizeof data - 1;
    rc = doz_->Step(&context_, cursor_, IM_STEP_DATA, &one, &keyLength, key, &dataLength, data);
  }
  if (rc < 0) (void)ErrorCallback(rc, "Error in Step");
  (void)IndexFinishedCallback(position);
  FreeDataValue();
  return rc;
}

int NxDozUser::SearchKey(u16 position, char typeId, void* key, int mode) {
  Entry entry;
  int rc = ReadEntryReporting(position, entry);
  if (rc < 0) return rc;
  const u16 descriptorCount = entry.count;
  membdsc_t* descriptors = entry.descriptors;
  // Checked before the started callback, so a refused search makes no index or entry callbacks.
  if (descriptorCount != 1 || descriptors[0].typeId != typeId) return -1;
  // The stored key length is not trusted beyond the search buffer.
  const u32 keyLength = descriptors[0].length;
  if (keyLength > kKeyRoom) return ERR_NX_INDEX_LOGICAL_CORRUPTED;
  u8 searched[kKeyRoom] = {};
  // Reads the full stored key length from the caller's key, which must be at least that long.
  std::memcpy(searched, key, keyLength);
  MakeDataValue(entry.status);
  const u16 imId = ImIdAt(position);
  (void)IndexStartedCallback(position, entry.name, static_cast<u32>(NumberOfEntries(imId)));
  IndexTraversalInfo traversal;
  // The search fills this local record through the cursor, so the pointer must be cleared again
  // before the method returns.
  cursor_->stats = &traversal;
  u8 data[kKeyRoom];
  u8 dataLength = sizeof data - 1;
  rc = doz_->_SearchData(&context_, static_cast<i16>(imId == kNotOpened ? -1 : imId), cursor_,
                         static_cast<u8>(keyLength), searched, &dataLength, data, 0, 0, 0);
  u8 found[kKeyRoom];
  u8 foundLength = sizeof found - 1;
  // Restores both room lengths before each call, since Step overwrites them. The step count is
  // taken by value because Step wants its address.
  auto step = [&](u8 stepMode, i16 steps) {
    foundLength = sizeof found - 1;
    dataLength = sizeof data - 1;
    return doz_->Step(&context_, cursor_, stepMode, &steps, &foundLength, found, &dataLength, data);
  };
  // A step of zero stays on the entry found and fetches its key and data into the buffers.
  if (rc == 0) rc = step(IM_STEP_DATA, 0);
  if (rc == 0) {
    (void)IndexEntryCallback(0, found, data, descriptorCount, descriptors, dataValue_, 0, kIndexEntryKey);
    if (mode != 0) {
      double at = 0;
      rc = doz_->CalcPosition(&context_, cursor_, at, kPositionFromTraversal, nullptr);
      // A fraction below the first entry is raised to 1, so 0.4 is reported as 1, while 0 stays 0.
      if (at > 0 && at < 1) at = 1;
      if (rc >= 0) {
        (void)IndexEntryCallback(0, found, data, 0, reinterpret_cast<membdsc_t*>(&traversal), &at, 0,
                                 kIndexEntryPosition);
      }
    } else {
      // Every further datum of the key, then the first entry of the next
      // key. Stepping through all data and comparing keys keeps the cursor
      // on an entry throughout.
      for (u32 number = 1; (rc = step(IM_STEP_DATA, 1)) == 0; ++number) {
        const bool sameKey = doz_->CompareKeys(static_cast<i16>(imId), static_cast<u8>(keyLength), searched,
                                               foundLength, found, 0) == 0;
        (void)IndexEntryCallback(number, found, data, descriptorCount, descriptors, dataValue_, 0,
                                 sameKey ? kIndexEntryKey : kIndexEntryAfterKey);
        if (!sameKey) break;
      }
    }
  }
  cursor_->stats = nullptr;
  (void)IndexFinishedCallback(position);
  FreeDataValue();
  return rc;
}

// ---- the block id reporter ----

NxBlockIdReporter::NxBlockIdReporter(_NxBitString& bits)
    : NxDozUser(&ownTypes_, &ownThreads_), bits_(bits) {}

// The base destructor runs after the members are destroyed; by then it finds no manager and no
// longer touches the thread manager.
NxBlockIdReporter::~NxBlockIdReporter() { (void)CloseIndexFile(); }

int NxBlockIdReporter::DictionaryEntryCallback(u16, int, const char*, im_stat_t*, u16, membdsc_t*) { return 0; }

int NxBlockIdReporter::IndexStartedCallback(u16, const char*, u32) {
  // Clearing here makes the bits describe one walk only. If the open or the dictionary read fails,
  // the bits keep their earlier content.
  bits_.ResetAll();
  return 0;
}

int NxBlockIdReporter::IndexFinishedCallback(u16) { return 0; }

int NxBlockIdReporter::IndexEntryCallback(u32, u8*, u8* data, u16, membdsc_t*, void* value, u16,
                                          IndexEntryCallbackMode mode) {
  if (mode == kIndexEntryPosition || value == nullptr) return 0;
  // A class id (the surrogate index) names no object: nothing to set.
  if (dataType_ != NxREF_T && dataType_ != NxOBJID_T) return 0;
  (void)typeMgr_->Load(dataType_, value, data, kStoredFormat, 1);
  // A reference wraps an object id, so both data types lead to the same field.
  const NxObjId& id = dataType_ == NxREF_T ? static_cast<NxRef*>(value)->oid : *static_cast<NxObjId*>(value);
  const int rc = bits_.Set(id.B);
  if (rc < 0) {
    char text[48];
    std::snprintf(text, sizeof text, "can not set bit %u", id.B);
    (void)ErrorCallback(rc, text);
    // PrintTree ignores what the callback returns, so the walk goes on and the failure has to be
    // kept here for the caller.
    error_ = rc;
  }
  return rc;
}

int NxBlockIdReporter::ErrorCallback(int, const char*) { return 0; }

int NxGetReferencedBlksForIndex(_NxBitString& bits, const char* fileName, u16 position) {
  NxBlockIdReporter reporter(bits);
  int rc = reporter.OpenIndexFile(fileName, nullptr);
  if (rc >= 0) rc = reporter.PrintTree(position, 0, kToTheEnd);
  // Needed after a failed open as well, since that leaves the manager in place.
  const int closed = reporter.CloseIndexFile();
  if (rc < 0) return rc;
  // A walk can succeed although bits could not be set, so this is checked separately from rc.
  if (reporter.Error() < 0) return reporter.Error();
  if (closed < 0) return closed;
  return rc;
}
