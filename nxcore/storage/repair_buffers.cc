// The read-only buffers over a raw record: every read is measured against
// the record's readable limit first, so damage gives a code and never a
// read past the record.
#include <algorithm>

#include "inc/nxerror.h"
#include "inc/nxmember.h"
#include "inc/nxmetatype.h"
#include "inc/nxrecordheader.h"
#include "inc/nxtypmgr.h"
#include "inc/tools/memfile.h"
#include "nxcore/inc/nxrepairbuf.h"

namespace {

// The smallest number of variable members whose neighbours tell which of
// two entries out of order is the damaged one.
constexpr u32 kEntriesToLocateOne = 3;
constexpr u32 kEntrySize = 4;

}  // namespace

// ---------------------------------------------------------------------------
// NxRepairPCBuf

NxRepairPCBuf::NxRepairPCBuf(NxTransactionResource* resource, NxDatabaseRepair* repair,
                             const NxRef& nominal, MemFile& record)
    : NxBuffer(resource, NxDEEP),
      repair_(repair),
      nominal_(nominal),
      limit_(static_cast<u32>(std::max(record.SizeGet(), 0))),
      record_(&record) {}

NxRepairPCBuf::~NxRepairPCBuf() = default;

// Narrows reading to a part of size bytes that begins at origin_; 0 opens the whole record again.
// The limit counts from the start of the record, kImageOffset included. A part that runs past the
// record sets it to 0, so a following SetPos fails instead of serving a shortened part.
int NxRepairPCBuf::Resize(unsigned size) {
  const u64 recordSize = static_cast<u64>(std::max(record_->SizeGet(), 0));
  if (size == 0) {
    limit_ = static_cast<u32>(recordSize);
  } else {
    // Summed in 64 bits: a damaged size such as 0xFFFFFFFF would wrap in 32 and pass for a small
    // end.
    const u64 end = static_cast<u64>(origin_) + kImageOffset + size;
    limit_ = end <= recordSize ? static_cast<u32>(end) : 0;
  }
  return static_cast<int>(limit_);
}

int NxRepairPCBuf::SetPos(unsigned pos) {
  const u64 at = static_cast<u64>(pos) + origin_;
  // Standing exactly on the limit is allowed, as after the last value; a read from there gets 0
  // from StoredLength.
  if (at + kImageOffset > limit_) return ERR_NX_BUFFER_CORRUPTED;
  position_ = static_cast<u32>(at);
  return 0;
}

int NxRepairPCBuf::Put(void*, char, int) { return ERR_NX_ILLEGAL_USE; }
int NxRepairPCBuf::AddBlanks(unsigned) { return ERR_NX_ILLEGAL_USE; }

// Measures count stored values at the current position without moving it. Whatever cannot be read
// whole gives 0, so Get here and in the class buffer can test for that one value.
u32 NxRepairPCBuf::StoredLength(char typeId, int count) {
  if (typeMgr_ == nullptr || count < 0) return 0;
  const u64 at = static_cast<u64>(kImageOffset) + position_;
  if (at >= limit_ || at >= static_cast<u64>(std::max(record_->SizeGet(), 0))) return 0;
  u32 window = 1;
  if (record_->Seek(static_cast<int>(at), NxMF_START, &window) == nullptr) return 0;
  // Measured inside the record's bytes, so a damaged length cannot lead
  // the type manager past them.
  const u32 length = typeMgr_->DiskLenGetFromMemFile(typeId, record_, NX_FORMAT_RECORD, static_cast<u32>(count));
  if (length == 0 || at + length > limit_) return 0;
  return length;
}

// Returns the bytes consumed, or 0 with the position unchanged. The length is measured before Load
// gets a raw pointer, because Load is not told where the record ends.
int NxRepairPCBuf::Get(void* value, char typeId, int count) {
  const u32 length = StoredLength(typeId, count);
  if (length == 0 || value == nullptr) return 0;
  const int at = static_cast<int>(kImageOffset + position_);
  const u32 n = typeMgr_->Load(typeId, value, record_->GetPtr(at), NX_FORMAT_RECORD, static_cast<u32>(count));
  if (n != length) return 0;
  position_ += n;
  return static_cast<int>(n);
}

int NxRepairPCBuf::ReadHeader(NxRecordHeader& header) {
  // Tested against the record, not limit_, so the header can be read while a part is narrowed.
  if (record_->SizeGet() < static_cast<int>(kImageOffset + NxRECORD_HEADER_SIZE)) {
    header = NxRecordHeader();
    return 0;
  }
  (void)NxRecordHeader::Load(&header, record_->GetPtr(kImageOffset), NX_FORMAT_RECORD, 1);
  position_ = NxRECORD_HEADER_SIZE;
  return static_cast<int>(NxRECORD_HEADER_SIZE);
}

void NxRepairPCBuf::ResetPosition() { position_ = NxRECORD_HEADER_SIZE; }

int NxRepairPCBuf::GetRecordRef(NxRef& ref) {
  // ReadHeader moves the position behind the header; putting it back lets a caller ask for the
  // reference in the middle of a read.
  const u32 kept = position_;
  NxRecordHeader header;
  const int n = ReadHeader(header);
  position_ = kept;
  if (n == 0) return ERR_NX_BUFFER_CORRUPTED;
  ref = header.GetRef();
  return 0;
}

// pos counts from the start of the image like position_, without origin_, and is tested against
// the record's size rather than the limit. 0x01020304 goes in as 04 03 02 01, and dirty_ is set
// only once all four bytes are written.
int NxRepairPCBuf::RepairWord(unsigned pos, u32 value) {
  const u64 at = static_cast<u64>(kImageOffset) + pos;
  if (at + kEntrySize > static_cast<u64>(std::max(record_->SizeGet(), 0))) return ERR_NX_BUFFER_CORRUPTED;
  // Stored little-endian, as every u32 of a record.
  const u8 bytes[kEntrySize] = {static_cast<u8>(value), static_cast<u8>(value >> 8), static_cast<u8>(value >> 16),
                                static_cast<u8>(value >> 24)};
  if (record_->Put(bytes, static_cast<int>(at), static_cast<int>(kEntrySize)) != static_cast<int>(kEntrySize)) {
    return ERR_NX_BUFFER_CORRUPTED;
  }
  dirty_ = 1;
  return 0;
}

// ---------------------------------------------------------------------------
// NxRepairClassBuffer

NxRepairClassBuffer::NxRepairClassBuffer(NxBuffer* parent, u32 variableEntries, u32 fixedSize)
    : NxClassBuffer(parent, variableEntries, fixedSize, 1),
      repair_(parent->GetRepairPCBuf()),
      variableEntries_(variableEntries),
      variableStart_(kEntrySize * (variableEntries + 1) + fixedSize),
      savedLimit_(repair_ != nullptr ? repair_->GetLimit() : 0) {}

NxRepairClassBuffer::~NxRepairClassBuffer() {
  // The record buffer is shared with the parent, so the limit it had before this part goes back.
  if (repair_ != nullptr) repair_->SetLimit(savedLimit_);
}

int NxRepairClassBuffer::Resize(unsigned size) {
  if (size == 0) memberEnd_ = 0xFFFFFFFFu;
  return NxClassBuffer::Resize(size);
}

int NxRepairClassBuffer::Get(void* value, char typeId, int count) {
  // While a member's end is known, a value must finish inside it: with the end at 52, 8 bytes at
  // offset 48 are refused and 4 are read.
  if (memberEnd_ != 0xFFFFFFFFu && GetMemberMode() == NxCB_MODE_READ && repair_ != nullptr) {
    const u32 length = repair_->StoredLength(typeId, count);
    if (length == 0 || static_cast<u64>(GetCurrentMemberOffset()) + length > memberEnd_) return 0;
  }
  return NxClassBuffer::Get(value, typeId, count);
}

int NxRepairClassBuffer::ReadMemberStart(unsigned slot) {
  memberEnd_ = 0xFFFFFFFFu;
  const u32 entry = slot / kEntrySize;
  // slot is a byte offset into the table. The last entry, the part's end, starts no member and is
  // left to the base class like the fixed members.
  const bool variable = slot < kEntrySize * variableEntries_ && slot % kEntrySize == 0;
  if (!variable || entries_.size() != variableEntries_ + 1) return NxClassBuffer::ReadMemberStart(slot);
  if (state_ > kOneOutOfOrder || entry == outOfOrder_) return WRN_NX_VARIABLE_MEMBER_SKIPED;
  const int rc = NxClassBuffer::ReadMemberStart(slot);
  if (rc < 0) return rc;
  // A member ends where the next begins. If that next entry is the damaged one, the entry after it
  // bounds the member, whose range then takes in the skipped member too; past the table's end no
  // bound is left.
  u32 next = entry + 1;
  if (next == outOfOrder_) ++next;
  memberEnd_ = next <= variableEntries_ ? entries_[next] : 0xFFFFFFFFu;
  return rc;
}

// Reads the offset table into entries_, which ReadMemberStart needs for its bounds, and judges it
// by order: an entry must be no smaller than the one before it, the first no smaller than
// variableStart_. Equal neighbours are an empty member.
int NxRepairClassBuffer::CheckVarTab(NxMetaClass*) {
  if (repair_ == nullptr) return ERR_NX_ILLEGAL_USE;
  entries_.assign(variableEntries_ + 1, 0);
  state_ = kSound;
  outOfOrder_ = 0xFFFFFFFFu;
  u32 outOfOrderCount = 0;
  for (u32 i = 0; i <= variableEntries_; ++i) {
    int rc = NxBuffer::SetPos(kEntrySize * i);
    if (rc < 0 || NxBuffer::Get(&entries_[i], NxU4B_T, 1) != static_cast<int>(kEntrySize)) {
      state_ = kNotChecked;
      entries_.clear();
      return ERR_NX_BUFFER_CORRUPTED;
    }
    const u32 before = i == 0 ? variableStart_ : entries_[i - 1];
    if (entries_[i] < before) {
      ++outOfOrderCount;
      // With 40, 90, 50, 60 entry 2 is noted first, but 60 is also below 90, so the blame moves
      // back to entry 1. With 40, 50, 10, 60 it stays on entry 2.
      if (outOfOrderCount == 1) outOfOrder_ = i;
      state_ = static_cast<i32>(outOfOrderCount);
    } else if (outOfOrderCount == 1 && i == outOfOrder_ + 1 && outOfOrder_ >= 1 &&
               entries_[i] < entries_[outOfOrder_ - 1]) {
      // The entries after the one out of order keep to its value, not to
      // its predecessor's: the predecessor is the one too large.
      --outOfOrder_;
    }
  }
  if (state_ > kOneOutOfOrder) return ERR_NX_VARTAB_CORRUPTED;
  if (state_ == kOneOutOfOrder && variableEntries_ < kEntriesToLocateOne) {
    state_ = 2;
    return ERR_NX_VARTAB_CORRUPTED;
  }
  // The part ends at its end offset; a writer that counted the end 4 bytes
  // too far is repaired here.
  const u32 table = kEntrySize * (variableEntries_ + 1);
  u32& end = entries_[variableEntries_];
  (void)Resize(end);  // a part that does not fit shows in the positioning
  int rc = NxBuffer::SetPos(table);
  if (rc == ERR_NX_BUFFER_CORRUPTED && end >= variableStart_ + kEntrySize) {
    const u32 repaired = end - kEntrySize;
    (void)Resize(repaired);
    // The end's own slot: with 2 members the table is 12 bytes and the slot is at 8. Positioning
    // there lets GetPos give RepairWord the place in the record.
    rc = NxBuffer::SetPos(table - kEntrySize);
    if (rc >= 0) {
      end = repaired;
      rc = repair_->RepairWord(repair_->GetPos(), repaired);
    }
    if (rc >= 0) rc = NxBuffer::SetPos(table);
    if (rc >= 0) rc = WRN_NX_VARTAB_LAST_ENTRY_CORRUPTED;
  }
  if (state_ == kOneOutOfOrder) return ERR_NX_VARTAB_SINGLE_ENTRY_CORRUPTED;
  return rc;
}

// ---------------------------------------------------------------------------
// NxRepairMemberParamSortList

int RepairMemberParamSortListCompare(NxVArray*, const void* key, const void* element) {
  const auto* a = static_cast<const NxRepairMemberParamEntry*>(key);
  const auto* b = static_cast<const NxRepairMemberParamEntry*>(element);
  if (a->diskSizeAttr != b->diskSizeAttr) return a->diskSizeAttr < b->diskSizeAttr ? -1 : 1;
  // The index breaks ties, so parameters of equal size attribute keep the class's order.
  if (a->index != b->index) return a->index < b->index ? -1 : 1;
  return 0;
}

NxRepairMemberParamSortList::NxRepairMemberParamSortList()
    : SortList(static_cast<u16>(sizeof(NxRepairMemberParamEntry)), &RepairMemberParamSortListCompare, 8) {}

int NxRepairMemberParamSortList::Fill(NxMetaClass* cls) {
  if (cls == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  for (u32 k = 0; k < cls->GetNumMemberParams(); ++k) {
    NxMemberParam* param = cls->GetMemberParamAt(k);
    if (param == nullptr) continue;
    NxRepairMemberParamEntry entry{param, k, param->GetDiskSizeAttr()};
    u32 position = 0;
    const int rc = SortedInsert(&entry, &position, 1, 1);
    if (rc < 0) return rc;
  }
  return 0;
}
