// The positioned buffer and the class-part view.
#include "inc/nxbuffer.h"

#include <typeinfo>

#include "inc/nxbufinfo.h"
#include "inc/nxerror.h"
#include "inc/nxtransres.h"
#include "inc/nxtypmgr.h"
#include "nxcore/objlayout/record_transfer.h"

namespace {

// Every value of a record goes through this manager. The base keeps no
// type manager of its own yet, so the process default serves.
NxTypeMgr* TypeMgrOf(NxTransactionResource* /*resource*/) { return DefaultTypeMgr(nullptr); }

// An offset word of a class part's table at the parent's position, as the
// parent's Get of one NxU4B_T gives it (false where that gives no 4 bytes).
// Over the record's own buffer the word is read from the record bytes
// directly, as the record's check of its offset table reads them: every
// load reads a word per member and one for the end. The callers position
// the parent again after the word, so it is not moved past it here.
bool ReadOffsetWord(NxBuffer* parent, u32& value) {
  NxPersClassBuffer* record = parent->GetPCBuf();
  // A parent that is itself a view takes this way, since only its own Get adds the origins that
  // lie between it and the record.
  if (record != parent) return parent->Get(&value, NxU4B_T, 1) == 4;
  NxBufInfo* info = record->GetBufInfo();
  return info != nullptr && !info->IsDamaged() && record->GetTypeMgr() != nullptr &&
         info->ReadStoredU32(record->GetPos(), value);
}

}  // namespace

namespace nxrecord {

// Reads one member of a part that lies directly in a record. A slot below tableSize names a word
// of the offset table, and the value lies at that offset from the part's origin; any other slot is
// itself the value's place. With partOrigin 20, tableSize 12 and slot 4 holding 30, the word is
// read at 24 and the value at 50. The steps reached are noted in `at` even on failure, so the
// caller can bring its own position into line.
int ReadRecordMember(NxPersClassBuffer* record, u32 partOrigin, u32 tableSize, u32 slot,
                     bool readValue, void* value, char typeId, int count, RecordMemberRead& at) {
  at = RecordMemberRead();
  // The qualified calls bypass virtual dispatch, so an override in a class derived from
  // NxPersClassBuffer would not run here.
  int rc = record->NxPersClassBuffer::SetPos(partOrigin + slot);
  if (rc < 0) return rc;
  if (slot < tableSize) {
    if (!ReadOffsetWord(record, at.offset)) return ERR_NX_BUFFER_CORRUPTED;
    at.offsetRead = true;
    rc = record->NxPersClassBuffer::SetPos(partOrigin + at.offset);
    if (rc < 0) return rc;
    at.throughTable = true;
  }
  if (!readValue) return 0;
  const int n = record->NxPersClassBuffer::Get(value, typeId, count);
  if (n <= 0) return ERR_NX_BUFFER_CORRUPTED;
  at.bytes = static_cast<u32>(n);
  return 0;
}

// Reads values whose stored length the caller already knows, so neither a descriptor lookup nor a
// measure is needed. The bounds below therefore rest on storedLength being right for this type and
// count.
int ReadRecordFixed(NxPersClassBuffer* record, u32 at, void* value,
                    const NxTypeDescriptor* type, u32 storedLength, int count) {
  const int rc = record->NxPersClassBuffer::SetPos(at);
  if (rc < 0) return rc;
  // The checks of the record's Get and of NxBufInfo::StoredLength: an
  // intact record whose data holds the values wholly.
  NxBufInfo* info = record->GetBufInfo();
  if (info == nullptr || info->IsDamaged()) return ERR_NX_BUFFER_CORRUPTED;
  const u64 pos = record->GetPos();
  // The sums are 64 bits wide so that a large position plus a length cannot wrap round and pass
  // the checks.
  const u64 end = pos + storedLength;
  const u64 prefix = info->GetPrefixSize();
  // The data length leaves the prefix out, while the memory file's size includes it. With prefix
  // 4, position 32 and length 8, the data must reach 40 and the file 44.
  if (storedLength == 0 || end > info->GetDataLen() ||
      prefix + end > static_cast<u64>(info->GetData()->SizeGet())) {
    return ERR_NX_BUFFER_CORRUPTED;
  }
  const u32 n = type->load(value, info->GetData()->GetPtr(static_cast<int>(prefix + pos)),
                           NX_FORMAT_RECORD, static_cast<u32>(count));
  return static_cast<int>(n) > 0 ? 0 : ERR_NX_BUFFER_CORRUPTED;
}

// The last word of the table holds the part's end as an offset from its origin: with tableSize 12
// it is read at partOrigin + 8. The record is left standing at that end, where whatever follows
// the part begins.
int RecordPartEnd(NxPersClassBuffer* record, u32 partOrigin, u32 tableSize) {
  const int rc = record->NxPersClassBuffer::SetPos(partOrigin + tableSize - 4u);
  if (rc < 0) return rc;
  u32 end = 0;
  if (!ReadOffsetWord(record, end)) return ERR_NX_BUFFER_CORRUPTED;
  return record->NxPersClassBuffer::SetPos(partOrigin + end);
}

}  // namespace nxrecord

// ---------------------------------------------------------------------------
// NxBuffer

NxBuffer::NxBuffer(NxTransactionResource* resource, NxDepthMode depth)
    : resource_(resource), parent_(nullptr), typeMgr_(TypeMgrOf(resource)), depth_(depth) {}

NxBuffer::NxBuffer(NxBuffer* parent)
    : resource_(parent->resource_),
      parent_(parent),
      typeMgr_(parent->typeMgr_),
      depth_(parent->depth_) {
  // From here on the parent's origin is the place where it stood, so positions in this view count
  // from there. With the parent at 40, SetPos(8) on the view puts the parent at 48.
  parent_->Hello();
}

// Only the parent's origin is reset. Its position stays where the view left it, and the next part
// is read or written from there. The parent must outlive the view.
NxBuffer::~NxBuffer() {
  if (parent_ != nullptr) parent_->GoodBye();
}

// A single origin is held, and GoodBye clears it instead of restoring an earlier one. Two views
// over the same parent must therefore follow one another and never overlap.
void NxBuffer::Hello() { origin_ = position_; }
void NxBuffer::GoodBye() { origin_ = 0; }

// The length counts from this buffer's origin, so the origin is added before the parent is asked:
// a part of 24 bytes that begins at 40 needs 64 in the parent.
int NxBuffer::Resize(unsigned len) {
  return parent_ != nullptr ? parent_->Resize(len + origin_) : ERR_NX_NOT_IMPL;
}

NxRepairPCBuf* NxBuffer::GetRepairPCBuf() { return nullptr; }
int NxBuffer::IsVarSize() { return 0; }
void NxBuffer::SetVarSize() {}
void NxBuffer::ClrVarSize() {}

int NxBuffer::SetPos(unsigned pos) {
  position_ = pos + origin_;
  return parent_ != nullptr ? parent_->SetPos(position_) : 0;
}

// position_ follows the parent's own and moves by the bytes really written, so a failed Put leaves
// it in place. Get, AddBlanks and GetPtr keep the same rule.
int NxBuffer::Put(void* value, char typeId, int count) {
  if (parent_ == nullptr) return 0;
  const int n = parent_->Put(value, typeId, count);
  if (n > 0) position_ += static_cast<u32>(n);
  return n;
}

int NxBuffer::Get(void* value, char typeId, int count) {
  if (parent_ == nullptr) return 0;
  const int n = parent_->Get(value, typeId, count);
  if (n > 0) position_ += static_cast<u32>(n);
  return n;
}

int NxBuffer::AddBlanks(unsigned n) {
  if (parent_ == nullptr) return 0;
  const int added = parent_->AddBlanks(n);
  if (added > 0) position_ += static_cast<u32>(added);
  return added;
}

int NxBuffer::GetPtr(char typeId, int count, void*& ptr) {
  ptr = nullptr;
  if (parent_ == nullptr) return 0;
  const int n = parent_->GetPtr(typeId, count, ptr);
  if (n > 0) position_ += static_cast<u32>(n);
  return n;
}

NxBase* NxBuffer::GetBase() const { return resource_ != nullptr ? resource_->GetBase() : nullptr; }

// ---------------------------------------------------------------------------
// NxClassBuffer

NxClassBuffer::NxClassBuffer(NxBuffer* parent, unsigned variableCount, unsigned fixedSize,
                             u8 readOnly)
    : NxBuffer(parent),
      memberOffset_(0),
      tableSize_(static_cast<u16>(4u * (variableCount + 1u))) {
  // A part is laid out as offset table, fixed values, then variable values. With 2 variable
  // members and 10 fixed bytes the table takes 12 bytes, and the first variable value goes to 22.
  memberOffset_ = tableSize_ + fixedSize;
  if (readOnly != 0) {
    flags_ |= NxCB_READ_ONLY;
  } else {
    (void)Resize(memberOffset_);  // a failure shows in every later write
  }
}

// A writing view leaves its parent at the part's end, which Pos2End reads from the record, so
// SaveEnd must have stored it before. This has to happen here, while the parent's origin is still
// set; the base destructor clears it.
NxClassBuffer::~NxClassBuffer() {
  if ((flags_ & NxCB_READ_ONLY) == 0) (void)Pos2End();  // a damaged part reports on its reads
  // A part that holds a variable-size part is itself of variable size, so the mark is handed
  // upwards.
  if ((flags_ & NxCB_VAR_SIZE) != 0) parent_->SetVarSize();
}

NxPersClassBuffer* NxClassBuffer::GetPCBuf() { return parent_->GetPCBuf(); }
int NxClassBuffer::IsVarSize() { return (flags_ & NxCB_VAR_SIZE) != 0 ? 1 : 0; }
void NxClassBuffer::SetVarSize() { flags_ |= NxCB_VAR_SIZE; }
void NxClassBuffer::ClrVarSize() { flags_ = static_cast<u8>(flags_ & ~NxCB_VAR_SIZE); }

// In write mode memberOffset_ marks the end of the variable values so far: from 22, a value of 6
// bytes moves it to 28. Fixed values are written in mode none and leave it alone.
int NxClassBuffer::Put(void* value, char typeId, int count) {
  const int n = NxBuffer::Put(value, typeId, count);
  if (n > 0 && memberMode_ == NxCB_MODE_WRITE) memberOffset_ += static_cast<u32>(n);
  return n;
}

int NxClassBuffer::AddBlanks(unsigned n) {
  if (memberMode_ != NxCB_MODE_WRITE) return 0;
  const int added = NxBuffer::AddBlanks(n);
  if (added > 0) memberOffset_ += static_cast<u32>(added);
  return added;
}

int NxClassBuffer::Get(void* value, char typeId, int count) {
  const int n = NxBuffer::Get(value, typeId, count);
  if (n > 0 && memberMode_ == NxCB_MODE_READ) memberOffset_ += static_cast<u32>(n);
  return n;
}

int NxClassBuffer::GetPtr(char typeId, int count, void*& ptr) {
  const int n = NxBuffer::GetPtr(typeId, count, ptr);
  if (n > 0 && memberMode_ == NxCB_MODE_READ) memberOffset_ += static_cast<u32>(n);
  return n;
}

int NxClassBuffer::ReadMemberStart(unsigned slot) {
  int rc = NxBuffer::SetPos(slot);
  // The mode is cleared before any early return, so a fixed member or a failed move does not go on
  // counting into memberOffset_.
  memberMode_ = NxCB_MODE_NONE;
  if (rc < 0 || slot >= tableSize_) return rc;
  u32 offset = 0;
  if (parent_ == nullptr || !ReadOffsetWord(parent_, offset)) return ERR_NX_BUFFER_CORRUPTED;
  memberOffset_ = offset;
  rc = NxBuffer::SetPos(memberOffset_);
  if (rc >= 0) memberMode_ = NxCB_MODE_READ;
  return rc;
}

int NxClassBuffer::ReadMemberValue(unsigned slot, void* value, char typeId, int count) {
  NxPersClassBuffer* record = nullptr;
  // Both types must match exactly. A derived class may override the operations that the short way
  // calls directly, and it has to take the general way.
  if (parent_ != nullptr && typeid(*this) == typeid(NxClassBuffer) &&
      typeid(*parent_) == typeid(NxPersClassBuffer)) {
    record = static_cast<NxPersClassBuffer*>(parent_);
  }
  if (record == nullptr) {
    const int rc = ReadMemberStart(slot);
    if (rc != 0) return rc;
    return Get(value, typeId, count) > 0 ? 0 : ERR_NX_BUFFER_CORRUPTED;
  }
  // The steps of ReadMemberStart, NxBuffer::SetPos and Get, with the
  // record's own operations called directly; the part keeps where they
  // came.
  nxrecord::RecordMemberRead at;
  const int rc = nxrecord::ReadRecordMember(record, origin_, tableSize_, slot, true, value, typeId,
                                            count, at);
  memberMode_ = at.throughTable ? NxCB_MODE_READ : NxCB_MODE_NONE;
  // This gives the position that separate steps would have left: offset 22 and 6 bytes read with
  // origin 0 give 28. If the offset word could not be read, the part stands at the slot.
  position_ = (at.offsetRead ? at.offset : slot) + origin_ + at.bytes;
  if (at.offsetRead) memberOffset_ = at.offset + (at.throughTable ? at.bytes : 0);
  return rc;
}

// Stores the current end of the variable values in the member's slot and moves there. Each
// variable value starts where the last one ended, so a value must be written completely before the
// next member is started.
int NxClassBuffer::WriteMemberStart(unsigned slot) {
  int rc = NxBuffer::SetPos(slot);
  memberMode_ = NxCB_MODE_NONE;
  if (rc < 0 || slot >= tableSize_) return rc;
  u32 offset = memberOffset_;
  if (NxBuffer::Put(&offset, NxU4B_T, 1) != 4) return ERR_NX_BUFFER_CORRUPTED;
  rc = NxBuffer::SetPos(memberOffset_);
  if (rc >= 0) {
    memberMode_ = NxCB_MODE_WRITE;
    flags_ |= NxCB_VAR_SIZE;
  }
  return rc;
}

int NxClassBuffer::SaveEnd() {
  int rc = NxBuffer::SetPos(tableSize_ - 4u);
  if (rc < 0) return rc;
  u32 end = memberOffset_;
  // The mode may still be write from the last member. The class's own Put would then add these 4
  // bytes to memberOffset_, and the move below would overshoot the end.
  if (NxBuffer::Put(&end, NxU4B_T, 1) != 4) return ERR_NX_BUFFER_CORRUPTED;
  return NxBuffer::SetPos(memberOffset_);
}

int NxClassBuffer::Pos2End() {
  int rc = NxBuffer::SetPos(tableSize_ - 4u);
  if (rc < 0) return rc;
  u32 end = 0;
  if (parent_ == nullptr || !ReadOffsetWord(parent_, end)) return ERR_NX_BUFFER_CORRUPTED;
  return NxBuffer::SetPos(end);
}
