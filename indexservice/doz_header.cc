// The header record of an index file: writing it from the slots and
// reading it into them, in the current and the old layout.
#include <cstring>

#include "inc/internal/nxblkrec.h"
#include "inc/internal/nxsecerr.h"
#include "inc/tools/nxbyteorder.h"
#include "inc/tools/nxsyslog.h"
#include "indexservice/doz.h"
#include "indexservice/filemgm.h"
#include "indexservice/idxmgm.h"
#include "indexservice/im.h"
#include "indexservice/index_codes.h"

// Keeps the header record of an index file in step with the slots in memory. Saving builds the
// record in headerImage from every slot with a nonzero index number and writes it through the file
// manager; loading reads it into the same image, checks it completely, then merges its entries
// into the slots by index number. The layout follows the file's format version, so an old file is
// written back in the old layout. The header keeps just 16 bits of each tree version, so the two
// version functions decide which of two values is newer across a wrap.
u32 IdxNewerVersion32(u32 a, u32 b) {
  const u32 larger = a > b ? a : b;
  const u32 smaller = a > b ? b : a;
  // A value with the top bit set against one with both top bits clear means the counter has
  // wrapped, and the smaller one is newer: 0xFFFFFFF0 and 5 give 5. With 0x80000000 and 0x40000000
  // the gap is too small for that, and the larger wins.
  if ((larger & 0x80000000u) != 0 && (smaller & 0xC0000000u) == 0) return smaller;
  return larger;
}

u32 IdxNewerVersion16(u32 version, u32 stored) {
  // The stored value has 16 bits, so a longer version is cut down before comparing when the stored
  // one is low. 0x10001 against 0x0010 becomes 1 and the result is 0x10; uncut, 0x10001 would win
  // although its low half is behind.
  if (version >= 0x8000u && (stored & 0xC000u) == 0) version &= 0xFFFFu;
  const u32 larger = version > stored ? version : stored;
  const u32 smaller = version > stored ? stored : version;
  // The same wrap rule in 16 bits: 0xFFFE against 3 gives 3.
  if ((larger & 0x8000u) != 0 && (smaller & 0xC000u) == 0) return smaller;
  return larger;
}

namespace {

// Reads and writes integers of the header image in the file's byte order.
class HeaderImage {
 public:
  // Offsets count from the start of the image, and no range is checked here. The image must
  // already be large enough, which _HdSave ensures by growing it and _HdLoad by comparing with the
  // length read.
  HeaderImage(MemFile& image, u8 format) : image_(image), format_(format) {}
  // Turned in registers: a save writes five values for each index.
  u16 U16(u32 at) { return NxLoadOne<u16>(image_.GetPtr(static_cast<int>(at)), format_); }
  u32 U32(u32 at) { return NxLoadOne<u32>(image_.GetPtr(static_cast<int>(at)), format_); }
  void Put16(u32 at, u16 v) { NxStoreOne(image_.GetPtr(static_cast<int>(at)), v, format_); }
  void Put32(u32 at, u32 v) { NxStoreOne(image_.GetPtr(static_cast<int>(at)), v, format_); }
  u8& Byte(u32 at) { return *image_.GetPtr(static_cast<int>(at)); }

 private:
  MemFile& image_;
  u8 format_;
};

// One index entry of the header as stored.
struct HeaderEntry {
  u16 number = 0;
  u16 version = 0;
  u32 entries = 0;
  // The old layout stores no duplicate counts, so for such a file these two keep their 0.
  u32 dupEntries = 0;
  u32 dupKeys = 0;
  u8 needsCheck = 0;
};

}  // namespace

// Logs and returns the error in one step, so each failed check in _HdLoad can leave with a single
// return.
int DOZ::Damaged() {
  NxSystemLog()->LogPermanent(NX_SYSLOG_ERROR, "index file header corrupted");
  return ERR_IDX_DAMAGED;
}

int DOZ::_HdSave(NxTransactionContext* ctx) {
  if (fileMgr == nullptr) return ERR_IDX_FILE_STATE;
  const bool current = fileMgr->indexFormatVersion >= kIdxFormatVersion;
  const u32 offset = fileMgr->nodeOffset;
  u16 written = 0;
  // Index number 0 marks a free slot, which gets no entry in the header.
  for (u16 i = 0; i < slotCount; ++i) written += slots[i].indexNumber != 0 ? 1 : 0;
  // Sized for every entry written, even when the index count lags behind
  // the slots, so that no entry lands past the image.
  const u32 count = written > indexCount ? written : indexCount;
  const u32 required = current ? offset + kIdxHeaderFixed + kIdxHeaderEntry * count
                               : offset + kIdxOldHeaderFixed + kIdxOldHeaderEntry * count;
  // The image grows but is not shrunk, and only the added bytes are zeroed. Bytes of older entries
  // may remain behind the last one; the stored count keeps a reader from taking them as entries.
  const int had = headerImage.SizeGet();
  if (had < static_cast<int>(required)) {
    if (headerImage.SizeSet(static_cast<int>(required)) != 0) return ERR_IDX_NO_MEMORY;
    std::memset(headerImage.GetPtr(had), 0, required - static_cast<u32>(had));
  }

  HeaderImage h(headerImage, fileMgr->format);
  // A length that does not fit 16 bits is stored as 0, not cut to its low half. _HdLoad does not
  // read this field back.
  const u16 storedLength = dictLength > 65535 ? 0 : static_cast<u16>(dictLength);
  u32 at = offset;
  if (current) {
    // The version is written twice because _HdLoad recognises the current layout by two equal
    // values here.
    h.Put32(at, fileMgr->indexFormatVersion);
    h.Put32(at + 4, fileMgr->indexFormatVersion);
    at += 8;
  }
  h.Put32(at, dictRecord);
  h.Put16(at + 4, storedLength);
  h.Put16(at + 6, dictChangeCount);
  h.Put16(at + 8, updateCount);
  h.Put16(at + 10, written);
  at += 12;
  for (u16 i = 0; i < slotCount; ++i) {
    const imdat_t& slot = slots[i];
    if (slot.indexNumber == 0) continue;
    h.Put16(at, slot.indexNumber);
    if (current) {
      // Just the low half is kept: tree version 0x10005 is stored as 5, which is why loading
      // compares versions with IdxNewerVersion16.
      h.Put16(at + 2, static_cast<u16>(slot.treeVersion & 0xFFFFu));
      h.Put32(at + 4, slot.entryCount);
      h.Put32(at + 8, slot.dupEntryCount);
      h.Put32(at + 12, slot.dupKeyCount);
      h.Byte(at + 16) = slot.needsCheck;
      at += kIdxHeaderEntry;
    } else {
      // The old entry has the count before the version and no room for duplicate counts.
      h.Put32(at + 2, slot.entryCount);
      h.Put16(at + 6, static_cast<u16>(slot.treeVersion & 0xFFFFu));
      h.Byte(at + 8) = slot.needsCheck;
      at += kIdxOldHeaderEntry;
    }
  }

  fileMgr->BeginSync();
  int rc = fileMgr->Update(ctx, headerRecord, static_cast<u32>(headerImage.SizeGet()), &headerImage, nullptr);
  fileMgr->EndSync();
  // Warnings count as written, so a nearly full disk clears the flag too; after an error it stays
  // set and the header still counts as changed.
  if (rc >= 0) fileMgr->stateFlags &= static_cast<u16>(~IDX_STATE_HEADER_CHANGED);
  switch (rc) {
    case SEC_ERR_DISK_FULL: return ERR_IDX_DISK_FULL;
    case SEC_WRN_DISK_NEARLY_FULL: return WRN_IDX_DISK_NEARLY_FULL;
    case SEC_ERR_NO_MEMORY: return ERR_IDX_NO_MEMORY;
    default: return rc;
  }
}

int DOZ::_HdLoad(NxTransactionContext* ctx) {
  if (fileMgr == nullptr) return ERR_IDX_FILE_STATE;
  u32 read = 0;
  int rc = fileMgr->Read(ctx, headerRecord, read, &headerImage, nullptr);
  if (rc == SEC_ERR_HEADER_CHECKSUM) {
    fileMgr->ReportCorruptedRecord(headerRecord, kIdxRecordHeader, &headerImage);
    return ERR_IDX_CHECKSUM;
  }
  if (rc == SEC_ERR_NO_MEMORY) return ERR_IDX_NO_MEMORY;
  if (rc < 0) return rc;
  // A shorter record is acceptable, because the length actually read is checked against the layout
  // below. Other positive results go back to the caller.
  if (rc == SEC_WRN_RECORD_SHORTER) rc = 0;
  if (rc > 0) return rc;

  // Every field is checked against what was read before it is trusted.
  const u32 offset = fileMgr->nodeOffset;
  if (static_cast<int>(read) > headerImage.SizeGet() || read < offset + kIdxOldHeaderFixed) return Damaged();
  HeaderImage h(headerImage, fileMgr->format);
  u32 at = offset;
  const u32 first = h.U32(at);
  // Without two equal values of at least kIdxFormatVersion the record is read in the old layout,
  // where the dictionary record stands first.
  const bool current = first == h.U32(at + 4) && first >= kIdxFormatVersion;
  if (current) {
    if (read < offset + kIdxHeaderFixed) return Damaged();
    at += 8;
  }
  const u32 dictionary = h.U32(at);
  const u16 changes = h.U16(at + 6);
  const u16 updates = h.U16(at + 8);
  const u16 count = h.U16(at + 10);
  at += 12;
  const u32 entrySize = current ? kIdxHeaderEntry : kIdxOldHeaderEntry;
  if (read < at + entrySize * count) return Damaged();
  for (u16 i = 0; i < count; ++i) {
    // Number 0 would make a filled slot look free, so one such entry rejects the header. These
    // checks end before any slot or dictionary field is changed.
    if (h.U16(at + entrySize * i) == 0) return Damaged();
  }

  fileMgr->indexFormatVersion = current ? first : 0;
  dictRecord = dictionary;
  dictChangeCount = changes;
  updateCount = updates;
  // The slots grow before the loop takes pointers into them.
  if (count > slotCount && GrowSlots(count) < 0) return ERR_IDX_NO_MEMORY;

  const bool owned = HoldsItsFile();
  int result = 0;
  u16 next = 0;  // free slots are taken at or after the last one filled
  for (u16 i = 0; i < count; ++i, at += entrySize) {
    HeaderEntry e;
    e.number = h.U16(at);
    if (current) {
      e.version = h.U16(at + 2);
      e.entries = h.U32(at + 4);
      e.dupEntries = h.U32(at + 8);
      e.dupKeys = h.U32(at + 12);
      e.needsCheck = h.Byte(at + 16);
    } else {
      e.entries = h.U32(at + 2);
      e.version = h.U16(at + 6);
      e.needsCheck = h.Byte(at + 8);
    }
    imdat_t* slot = nullptr;
    for (u16 s = 0; s < slotCount && slot == nullptr; ++s) {
      if (slots[s].indexNumber == e.number) slot = &slots[s];
    }
    // When HoldsItsFile is true, the stored version is set aside and 1 takes its place.
    const u32 candidate = owned ? 1u : e.version;
    if (slot == nullptr) {
      u16 s = next;
      while (s < slotCount && slots[s].indexNumber != 0) ++s;
      // The slots may all hold other numbers: with slots for indexes 1 to 4, an entry for index 5
      // finds none free. The error is remembered, and the remaining entries are still loaded.
      if (s >= slotCount) {
        result = ERR_IDX_NO_SUCH_INDEX;
        continue;
      }
      slot = &slots[s];
      next = s;
      slot->indexNumber = e.number;
      slot->tree = nullptr;
      slot->treeVersion = candidate;
      slot->entryCount = e.entries;
      slot->dupEntryCount = e.dupEntries;
      slot->dupKeyCount = e.dupKeys;
      slot->needsCheck = e.needsCheck;
      continue;
    }
    // A closed index keeps its version: cursors of an earlier open must
    // never find it again.
    u32 version = slot->treeVersion != 0 ? IdxNewerVersion16(slot->treeVersion, candidate) : candidate;
    // For an open tree the slot's and the cache's versions are merged first in 32 bits, then
    // compared with the header's 16-bit value. The outcome replaces the version computed above and
    // goes to both the cache and the slot, so they agree.
    if (slot->tree != nullptr && slot->tree->indexMgr != nullptr) {
      XObjMgr& cache = slot->tree->indexMgr->nodeCache;
      const u32 merged = IdxNewerVersion32(slot->treeVersion, cache.GetTreeVersion(ctx));
      version = IdxNewerVersion16(merged, candidate);
      cache.SetVersions(ctx, version);
      // Setting counts cannot fail on an open tree.
      (void)slot->tree->SetNumEntries(ctx, e.entries, e.dupEntries, e.dupKeys);
    }
    slot->treeVersion = version;
    slot->entryCount = e.entries;
    slot->dupEntryCount = e.dupEntries;
    slot->dupKeyCount = e.dupKeys;
    // The counts are overwritten, but a check mark already set in memory survives a header that
    // lacks it.
    slot->needsCheck |= e.needsCheck;
  }
  return result;
}
