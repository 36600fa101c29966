/*
 * Keeps the dictionary of an index file, one record that lists its indexes with their sizes, root
 * node, name and members. Open or Create brings the record into a memory image, the other methods
 * find, read and change entries there, and Close writes the image back if it was changed. Entries
 * have varying lengths and lie one after another, so a lookup walks from the first one. Positions
 * and offsets therefore hold only until the next change. The entry count and next number live in
 * fields and enter the image again at Close.
 */
#include "indexservice/identry.h"

#include <cstring>

#include "inc/tools/nxbyteorder.h"
#include "inc/tools/nxsyslog.h"
#include "indexservice/filemgm.h"
#include "indexservice/index_codes.h"

namespace {

// The operation that got the result, since one block-file code can mean different things: -324 is
// a damaged index on a read, an unusable file on an update, and is passed on as it is for the
// others.
enum class Call { kRead, kCreate, kUpdate, kDelete };

// Block-file results as the dictionary reports them.
int MapResult(int rc, Call call) {
  switch (rc) {
    case -322: return ERR_IDX_NO_MEMORY;
    case -314: return ERR_IDX_DICT_UNUSABLE;
    case -305: return call == Call::kRead ? rc : ERR_IDX_NO_ACCESS;
    case -313: return call == Call::kRead ? rc : ERR_IDX_DISK_FULL;
    case 313: return call == Call::kRead ? rc : WRN_IDX_DISK_NEARLY_FULL;
    case -324: return call == Call::kRead ? ERR_IDX_DAMAGED : (call == Call::kUpdate ? ERR_IDX_FILE_UNUSABLE : rc);
    case -331: return call == Call::kUpdate ? ERR_IDX_FILE_UNUSABLE : rc;
    case -336: return call == Call::kRead ? ERR_IDX_CHECKSUM : rc;
    case 302: return call == Call::kRead ? ERR_IDX_BUFFER_TOO_SMALL : rc;
    default: return rc;
  }
}

// Each member takes four bytes, so two members add 8 to the fixed part. The result is a u32
// because a large member count goes beyond 16 bits.
u32 EntryLength(u16 members) { return kIdxDictEntryFixed + 4u * members; }

}  // namespace

// Create and Open copy the format and node offset again, so they follow settings the file takes on
// after this point.
ID::ID(filemgm_t* file) : file_(file), format_(file->format), nodeOffset_(file->nodeOffset), image_(0, 512) {}

// Logs the damage and hands back the code, so that a check can end with a single return.
int ID::Damaged() {
  NxSystemLog()->LogPermanent(NX_SYSLOG_ERROR, "index dictionary corrupted");
  return ERR_IDX_DAMAGED;
}

// Offsets count from the record's content, after its header, as length_ does. The file's format
// decides the byte order, so fields must not be read straight from the image.
u16 ID::ReadU16(u32 offset) {
  u16 v = 0;
  ShortStoreOne(&v, Content(offset), static_cast<u8>(format_));
  return v;
}

u32 ID::ReadU32(u32 offset) {
  u32 v = 0;
  LongStoreOne(&v, Content(offset), static_cast<u8>(format_));
  return v;
}

void ID::WriteU16(u32 offset, u16 value) { ShortStoreOne(Content(offset), &value, static_cast<u8>(format_)); }

void ID::WriteU32(u32 offset, u32 value) { LongStoreOne(Content(offset), &value, static_cast<u8>(format_)); }

// Writes a dictionary without entries as a new record. Its length is reported without the record
// header.
int ID::Create(NxTransactionContext* ctx, u32* record, u16, u32* length) {
  format_ = file_->format;
  nodeOffset_ = file_->nodeOffset;
  if (image_.SizeSet(static_cast<int>(nodeOffset_ + kIdxDictHeader)) != 0) return ERR_IDX_NO_MEMORY;
  std::memset(image_.GetPtr(0), 0, nodeOffset_ + kIdxDictHeader);
  length_ = kIdxDictHeader;
  entryCount_ = 0;
  nextNumber_ = 1;
  WriteU16(0, 0);
  // Index numbers start at 1, because 0 marks a free slot.
  WriteU16(2, 1);
  u32 id = 0;
  int rc = file_->New(ctx, id, nodeOffset_ + length_, &image_);
  rc = MapResult(rc, Call::kCreate);
  // Only negative codes undo the image; a warning leaves the new dictionary open and is returned.
  if (rc < 0) {
    image_.SizeSet(0);
    length_ = 0;
    return rc;
  }
  record_ = id;
  open_ = true;
  if (record != nullptr) *record = id;
  if (length != nullptr) *length = length_;
  return rc;
}

// The length passed in is provisional: a successful read replaces it with the real one. On failure
// the image, length and count are emptied.
int ID::Open(NxTransactionContext* ctx, u32 record, u16, u32 length, u16 changeCount, u16* entryCount) {
  format_ = file_->format;
  nodeOffset_ = file_->nodeOffset;
  length_ = length;
  changeCount_ = changeCount;
  record_ = record;
  modified_ = 0;
  if (entryCount != nullptr) *entryCount = 0;
  u32 read = 0;
  int rc = file_->Read(ctx, record, read, &image_, nullptr);
  // Must come before MapResult, which turns -336 into the index file's own code.
  if (rc == -336) file_->ReportCorruptedRecord(record, kIdxRecordDictionary, &image_);
  if (rc == SEC_WRN_RECORD_SHORTER) rc = 0;
  rc = MapResult(rc, Call::kRead);
  // The header fields may be read only if the record holds them and the image really has the bytes
  // reported.
  if (rc == 0 && (read < nodeOffset_ + kIdxDictHeader || static_cast<int>(read) > image_.SizeGet())) {
    rc = Damaged();
  }
  if (rc == 0) {
    length_ = read - nodeOffset_;
    entryCount_ = ReadU16(0);
    nextNumber_ = ReadU16(2);
    // Every entry must lie inside the image and have the length its
    // members give: a damaged record never sends a walk past the image.
    u32 offset = 0;
    // Asking for the position after the last entry checks them all and gives the end offset, which
    // must be exactly the content length: no bytes missing, none left over.
    rc = OffsetOf(entryCount_, offset);
    if (rc == 0 && offset != length_) rc = Damaged();
  }
  if (rc < 0) {
    image_.SizeSet(0);
    length_ = 0;
    entryCount_ = 0;
    return rc;
  }
  open_ = true;
  if (entryCount != nullptr) *entryCount = entryCount_;
  return rc;
}

// The out values are filled even if the dictionary is not open, and a repeated call then answers 0
// without writing.
int ID::Close(NxTransactionContext* ctx, u32* length, u16* entryCount, u16* changeCount) {
  if (length != nullptr) *length = length_;
  if (entryCount != nullptr) *entryCount = entryCount_;
  if (changeCount != nullptr) *changeCount = changeCount_;
  if (!open_) return 0;
  int rc = 0;
  if (modified_ != 0) {
    // Add and Delete change these two only as fields, so the image has old values until here.
    WriteU16(0, entryCount_);
    WriteU16(2, nextNumber_);
    rc = MapResult(file_->Update(ctx, record_, nodeOffset_ + length_, &image_, nullptr), Call::kUpdate);
    if (rc >= 0) modified_ = 0;
  }
  image_.SizeSet(0);
  open_ = false;
  return rc;
}

// The state in memory is dropped whatever the block file answers; the code tells whether the
// record is gone.
int ID::Erase(NxTransactionContext* ctx) {
  int rc = MapResult(file_->Delete(ctx, record_, nullptr), Call::kDelete);
  image_.SizeSet(0);
  open_ = false;
  length_ = 0;
  entryCount_ = 0;
  return rc;
}

// --- entries ----------------------------------------------------------------

int ID::OffsetOf(u16 position, u32& offset) {
  // Position 0 is just after the header; the entry count as position gives the end of the last
  // entry.
  offset = kIdxDictHeader;
  for (u16 i = 0; i < position; ++i) {
    // The fixed part must fit before the length and member count inside it can be read.
    if (offset + kIdxDictEntryFixed > length_) return Damaged();
    u16 entryLength = ReadU16(offset);
    u16 members = ReadU16(offset + 8);
    // The stored length has to agree with the member count. A count too large for a 16-bit length
    // can never match, so the step to the next entry stays within the record.
    if (entryLength != EntryLength(members) || offset + entryLength > length_) return Damaged();
    offset += entryLength;
  }
  return 0;
}

// Looks by number or by name; the name is not touched in a search by number. A miss sets the
// position to the entry count.
int ID::Find(bool byNumber, u16 number, const char* name, u16& position, u32& offset) {
  offset = kIdxDictHeader;
  for (u16 i = 0; i < entryCount_; ++i) {
    if (offset + kIdxDictEntryFixed > length_) return Damaged();
    u16 entryLength = ReadU16(offset);
    if (entryLength != EntryLength(ReadU16(offset + 8)) || offset + entryLength > length_) return Damaged();
    // Compares only as many characters as Write stores, so a longer name matches the entry that
    // holds its cut form.
    bool match = byNumber ? ReadU16(offset + 2) == number
                          : std::strncmp(reinterpret_cast<const char*>(Content(offset + 18)), name,
                                         kIdxDictNameLength - 1) == 0;
    if (match) {
      position = i;
      return 0;
    }
    offset += entryLength;
  }
  position = entryCount_;
  return ERR_IDX_NO_DICT_ENTRY;
}

int ID::Read(u32 offset, idxdat_t* data, u16* memberCapacity, membdsc_t* members) {
  idxdat_t d;
  d.indexNumber = ReadU16(offset + 2);
  d.nodeSize = ReadU16(offset + 4);
  d.dupNodeSize = ReadU16(offset + 6);
  d.memberCount = ReadU16(offset + 8);
  d.rootNode = ReadU32(offset + 10);
  d.reserved = ReadU32(offset + 14);
  std::memcpy(d.name, Content(offset + 18), kIdxDictNameLength);
  // A damaged record may hold a name without an end.
  d.name[kIdxDictNameLength - 1] = '\0';
  d.indexFlags = *Content(offset + 48);
  d.dataLength = *Content(offset + 49);
  // Handed over before the capacity check, so the caller has the entry's data even when its member
  // array is too small.
  if (data != nullptr) *data = d;
  if (memberCapacity == nullptr) return 0;
  if (*memberCapacity < d.memberCount) {
    *memberCapacity = d.memberCount;
    // The capacity now says what is needed: with room for 2 and an entry of 3 members it comes
    // back as 3, and the call can be repeated.
    return ERR_IDX_BUFFER_TOO_SMALL;
  }
  *memberCapacity = d.memberCount;
  for (u16 i = 0; i < d.memberCount && members != nullptr; ++i) {
    const u8* m = Content(offset + kIdxDictEntryFixed + 4u * i);
    members[i].typeId = static_cast<i8>(m[0]);
    members[i].length = m[1];
    members[i].flags = m[2];
    members[i].count = m[3];
  }
  return 0;
}

// Fills an entry whose space Resize has already made for this member count; it moves nothing
// itself.
void ID::Write(u32 offset, const idxdat_t& d, u16 memberCount, const membdsc_t* members) {
  WriteU16(offset, static_cast<u16>(EntryLength(memberCount)));
  WriteU16(offset + 2, d.indexNumber);
  WriteU16(offset + 4, d.nodeSize);
  WriteU16(offset + 6, d.dupNodeSize);
  WriteU16(offset + 8, memberCount);
  WriteU32(offset + 10, d.rootNode);
  WriteU32(offset + 14, 0);
  // The zeroed buffer clears what an earlier, longer name left behind and keeps the last byte
  // zero.
  char name[kIdxDictNameLength] = {};
  std::memcpy(name, d.name, strnlen(d.name, kIdxDictNameLength - 1));
  std::memcpy(Content(offset + 18), name, kIdxDictNameLength);
  *Content(offset + 48) = d.indexFlags;
  *Content(offset + 49) = d.dataLength;
  for (u16 i = 0; i < memberCount; ++i) {
    u8* m = Content(offset + kIdxDictEntryFixed + 4u * i);
    m[0] = static_cast<u8>(members[i].typeId);
    m[1] = members[i].length;
    m[2] = members[i].flags;
    m[3] = members[i].count;
  }
}

// Changes the space of one entry and shifts those after it. An offset at the end appends, and a
// new length of 0 removes. With a length of 300 and an entry of 58 bytes at 100, a new length of
// 66 moves the 142 bytes behind it from 158 to 166 and makes the total 308.
int ID::Resize(u32 offset, u32 newLength) {
  u32 oldLength = offset < length_ ? ReadU16(offset) : 0;
  if (newLength == oldLength) return 0;
  const u32 tail = length_ - offset - oldLength;
  // When shrinking, the tail moves before the image is cut, or its end would be lost; when
  // growing, it moves after, once there is room.
  if (newLength < oldLength) {
    std::memmove(Content(offset + newLength), Content(offset + oldLength), tail);
  }
  u32 total = length_ + newLength - oldLength;
  if (image_.SizeSet(static_cast<int>(nodeOffset_ + total)) != 0) {
    // Undo the move so that the image stays what it was.
    if (newLength < oldLength) std::memmove(Content(offset + oldLength), Content(offset + newLength), tail);
    return ERR_IDX_NO_MEMORY;
  }
  // Add and Delete rely on this mark to have their change written at Close.
  modified_ = 1;
  if (newLength > oldLength) {
    std::memmove(Content(offset + newLength), Content(offset + oldLength), tail);
  }
  // After a removal the next entry starts at this offset, and its length must stay.
  if (newLength != 0) WriteU16(offset, static_cast<u16>(newLength));
  length_ = total;
  return 0;
}

// If the number is not found, the position comes back as the entry count.
int ID::Search(u16 indexNumber, idxdat_t* data, u16* memberCapacity, membdsc_t* members, u16* position) {
  u16 at = 0;
  u32 offset = 0;
  int rc = Find(true, indexNumber, nullptr, at, offset);
  if (position != nullptr) *position = at;
  return rc < 0 ? rc : Read(offset, data, memberCapacity, members);
}

int ID::Search(const char* name, idxdat_t* data, u16* memberCapacity, membdsc_t* members, u16* position) {
  u16 at = 0;
  u32 offset = 0;
  int rc = Find(false, 0, name, at, offset);
  if (position != nullptr) *position = at;
  return rc < 0 ? rc : Read(offset, data, memberCapacity, members);
}

int ID::Get(u16 position, idxdat_t* data, u16* memberCapacity, membdsc_t* members) {
  if (position >= entryCount_) return ERR_IDX_NO_DICT_ENTRY;
  u32 offset = 0;
  int rc = OffsetOf(position, offset);
  return rc < 0 ? rc : Read(offset, data, memberCapacity, members);
}

int ID::Add(idxdat_t* data, u16 memberCount, const membdsc_t* members, u16* position, u16 wanted) {
  u16 same = 0;
  u32 offset = 0;
  int rc = Find(false, 0, data->name, same, offset);
  if (rc == 0) {
    if (position != nullptr) *position = same;
    return ERR_IDX_NAME_EXISTS;
  }
  // Only a clean miss lets the entry in; damage found on the way is returned.
  if (rc != ERR_IDX_NO_DICT_ENTRY) return rc;
  // At most 65535 entries: the count still fits its 16 bits, and one of the numbers 1 to 65535 is
  // free for the loop below.
  if (entryCount_ > 65534) return ERR_IDX_FILE_UNUSABLE;
  // The next number, skipping numbers in use and 0, the free-slot mark.
  u16 number = wanted != 0 ? wanted : nextNumber_;
  // A wanted number in use also moves on to the next free one: with 5 and 6 taken, 5 becomes 7.
  // After 65535 the number wraps to 0 and goes on at 1.
  for (u32 tries = 0; tries <= 65536; ++tries) {
    if (number == 0) number = 1;
    u16 at = 0;
    u32 where = 0;
    rc = Find(true, number, nullptr, at, where);
    if (rc == ERR_IDX_NO_DICT_ENTRY) break;
    if (rc < 0) return rc;
    ++number;
  }
  offset = length_;
  rc = Resize(offset, EntryLength(memberCount));
  if (rc < 0) return rc;
  data->indexNumber = number;
  data->memberCount = memberCount;
  Write(offset, *data, memberCount, members);
  // A wanted number below the next one leaves it alone: with 8 next, 3 keeps it at 8 and 10 makes
  // it 11.
  if (wanted == 0 || number >= nextNumber_) {
    nextNumber_ = static_cast<u16>(number + 1);
    if (nextNumber_ == 0) nextNumber_ = 1;
  }
  if (position != nullptr) *position = entryCount_;
  ++entryCount_;
  ++changeCount_;
  return 0;
}

// Number and name are rewritten too, so data must hold the whole entry and not just the changed
// fields.
int ID::Modify(u16 position, idxdat_t* data, u16 memberCount, const membdsc_t* members) {
  if (position >= entryCount_) return ERR_IDX_NO_DICT_ENTRY;
  u32 offset = 0;
  int rc = OffsetOf(position, offset);
  if (rc == 0) rc = Resize(offset, EntryLength(memberCount));
  if (rc < 0) return rc;
  data->memberCount = memberCount;
  Write(offset, *data, memberCount, members);
  // Resize returns early when the length stays the same and then does not set this.
  modified_ = 1;
  ++changeCount_;
  return 0;
}

// Entries after this one move down by one position. Its number is not given back to nextNumber_.
int ID::Delete(u16 position) {
  if (position >= entryCount_) return ERR_IDX_NO_DICT_ENTRY;
  u32 offset = 0;
  int rc = OffsetOf(position, offset);
  if (rc == 0) rc = Resize(offset, 0);
  if (rc < 0) return rc;
  ++changeCount_;
  --entryCount_;
  return 0;
}
