// The buffer of one persistent object: a handle on a shared record of its
// transaction resource.
#include "inc/nxbufinfo.h"
#include "inc/nxbuffer.h"
#include "inc/nxbuffercollection.h"
#include "inc/nxerror.h"
#include "inc/nxmetatype.h"
#include "inc/nxrecordheader.h"
#include "inc/nxtransres.h"
#include "inc/nxtypmgr.h"

namespace {

// Gives one handle on a shared record: it registers the record with the transaction resource,
// holds one counted link on it and moves a private position through its bytes. Reads and writes go
// to the record at position_, and knownLen_ follows the record's length as this handle knows it.
// Release and TakeRecordOf decide who gives the link back. A header may be kept aside for one
// later read, and the writing methods drop it. CheckVarTab tests the offset table against the
// known length.
u32 OffsetTableSize(unsigned variableCount) { return 4u * (variableCount + 1u); }

}  // namespace

NxPersClassBuffer::NxPersClassBuffer(NxTransactionResource* resource, NxDepthMode depth)
    : NxBuffer(resource, depth) {}

NxPersClassBuffer::NxPersClassBuffer(u16& ok, NxTransactionResource* resource, NxObjId& id,
                                     u16& found, u16 mode, NxDepthMode depth)
    : NxBuffer(resource, depth) {
  found = 0;
  NxBufInfo* info =
      resource != nullptr ? resource->RegisterBuffer(id, found, 0, mode, -1) : nullptr;
  // A deleted record counts as not registered: ok is 0 and the handle stays without a record.
  ok = TakeRegistered(info) ? 1 : 0;
  if (bufInfo_ != nullptr) knownLen_ = bufInfo_->GetDataLen();
}

NxPersClassBuffer::NxPersClassBuffer(NxTransactionResource* resource, NxObjId& id,
                                     u16 variableCount, unsigned dataSize, u16& found,
                                     NxDepthMode depth)
    : NxPersClassBuffer(resource, id, variableCount, dataSize, found, depth, NxBC_MODE_WRITE) {}

NxPersClassBuffer::NxPersClassBuffer(NxTransactionResource* resource, NxObjId& id,
                                     u16 variableCount, unsigned dataSize, u16& found,
                                     NxDepthMode depth, u16 mode)
    : NxBuffer(resource, depth) {
  // The length the new record will need: with 2 variable members and 20 data bytes it is the
  // header plus 20 plus a table of 12, one entry per variable member and one for the end.
  knownLen_ = NxRECORD_HEADER_SIZE + dataSize + OffsetTableSize(variableCount);
  found = 0;
  if (resource != nullptr) bufInfo_ = resource->RegisterBuffer(id, found, knownLen_, mode, -1);
  (void)SetPos(NxRECORD_HEADER_SIZE);  // inside the known length
}

NxPersClassBuffer::NxPersClassBuffer(const NxPersClassBuffer& other)
    : NxBuffer(other.resource_, other.depth_), bufInfo_(other.bufInfo_), knownLen_(other.knownLen_) {
  parent_ = other.parent_;
  typeMgr_ = other.typeMgr_;
  position_ = other.position_;
  origin_ = other.origin_;
  // Both handles release the record on their own, so the copy needs a link of its own. The
  // positions move apart from here.
  if (bufInfo_ != nullptr) (void)bufInfo_->IncrementLinkCount();
}

NxPersClassBuffer::NxPersClassBuffer(NxPersClassBuffer&& other) noexcept
    : NxBuffer(other.resource_, other.depth_) {
  TakeRecordOf(other);
}

NxPersClassBuffer::~NxPersClassBuffer() { Release(); }

void NxPersClassBuffer::TakeRecordOf(NxPersClassBuffer& other) {
  // Without this test, Release would give back the very link that is to be taken over.
  if (&other == this) return;
  Release();
  resource_ = other.resource_;
  depth_ = other.depth_;
  parent_ = other.parent_;
  typeMgr_ = other.typeMgr_;
  position_ = other.position_;
  origin_ = other.origin_;
  bufInfo_ = other.bufInfo_;
  knownLen_ = other.knownLen_;
  // The link changes hands without being counted again, so the other handle must forget the record
  // or it would be released twice.
  other.bufInfo_ = nullptr;
  other.keptFor_ = nullptr;
  other.knownLen_ = 0;
  other.linkOffered_ = false;
}

void NxPersClassBuffer::Release() {
  if (bufInfo_ == nullptr) return;
  NxBufInfo* info = bufInfo_;
  // Forgotten before the link goes back, so this handle no longer shows a record it has no link
  // on.
  bufInfo_ = nullptr;
  keptFor_ = nullptr;
  if (resource_ != nullptr) resource_->ReleaseBuffer(info);
}

// Lets go of the record and its length, but leaves position_ and origin_ as they were.
void NxPersClassBuffer::Init() {
  Release();
  knownLen_ = 0;
}

// Takes over a link the caller has already counted; a record held before is released first.
void NxPersClassBuffer::Adopt(NxBufInfo* info) {
  Init();
  bufInfo_ = info;
  knownLen_ = info != nullptr ? info->GetDataLen() : 0;
}

// On false the caller holds no link. A record already in bufInfo_ would be overwritten, so
// Register calls Init first.
bool NxPersClassBuffer::TakeRegistered(NxBufInfo* info) {
  if (info == nullptr) return false;
  if (info->IsDeleted()) {
    // Nothing of a deleted object is handed out; the link goes back.
    if (resource_ != nullptr) resource_->ReleaseBuffer(info);
    return false;
  }
  bufInfo_ = info;
  return true;
}

int NxPersClassBuffer::Register(u16& registered, NxObjId& id, u16& found, short level, u16 mode) {
  const int wanted = resource_ != nullptr ? resource_->BufferLevel(level) : level;
  // The same object at the same level is already linked: a second registration would add a link
  // that this handle never gives back.
  if (bufInfo_ != nullptr && bufInfo_->GetOID() == id &&
      bufInfo_->GetTransactionLevel() == wanted) {
    registered = 1;
    return 0;
  }
  Init();
  found = 0;
  NxBufInfo* info = resource_ != nullptr
                        ? resource_->RegisterBuffer(id, found, NxRECORD_HEADER_SIZE, mode, level)
                        : nullptr;
  if (!TakeRegistered(info)) {
    registered = 0;
    return ERR_NX_ALREADY_DELETED;
  }
  registered = 1;
  // A record not found starts at length 0 and grows with each write.
  if (found == 0) {
    position_ = 0;
    knownLen_ = 0;
  } else {
    knownLen_ = bufInfo_->GetDataLen();
  }
  return 0;
}

int NxPersClassBuffer::SetPos(unsigned pos) {
  // The position is set even when it is refused. With a known length of 60 and origin 0, position
  // 60 is accepted as the end, while 61 marks the shared record damaged; Get, GetPtr and Resize
  // then do nothing.
  position_ = pos + origin_;
  if (position_ <= knownLen_) return 0;
  if (bufInfo_ != nullptr) bufInfo_->SetFlags(NxBI_DAMAGED);
  return ERR_NX_BUFFER_CORRUPTED;
}

void NxPersClassBuffer::ResetPosition() { position_ = NxRECORD_HEADER_SIZE; }

void NxPersClassBuffer::SetDataLen(unsigned len) {
  keptFor_ = nullptr;
  if (bufInfo_ == nullptr) return;
  bufInfo_->SetDataLen(len);
  knownLen_ = bufInfo_->GetDataLen();
}

int NxPersClassBuffer::Resize(unsigned len) {
  keptFor_ = nullptr;
  if (bufInfo_ == nullptr || bufInfo_->IsDamaged()) return 0;
  const int rc = bufInfo_->Resize(len + origin_);
  // Read back from the record even after a failure, so the known length matches what the record
  // really has.
  knownLen_ = bufInfo_->GetDataLen();
  return rc;
}

int NxPersClassBuffer::ResizeBIData(unsigned len) {
  keptFor_ = nullptr;
  return bufInfo_ != nullptr ? bufInfo_->ResizeData(len) : ERR_NX_MEMORY;
}

int NxPersClassBuffer::Put(void* value, char typeId, int count) {
  keptFor_ = nullptr;
  if (bufInfo_ == nullptr) return 0;
  const u32 n = bufInfo_->Put(position_, value, typeId, typeMgr_, count);
  position_ += n;
  // Only writing past the end lengthens the record: with a known length of 40, 4 bytes at 10 leave
  // it at 40, and 4 bytes at 38 make it 42.
  if (position_ > knownLen_) knownLen_ = position_;
  return static_cast<int>(n);
}

int NxPersClassBuffer::Get(void* value, char typeId, int count) {
  if (bufInfo_ == nullptr || bufInfo_->IsDamaged()) return 0;
  const u32 n = bufInfo_->Get(position_, value, typeId, typeMgr_, count);
  position_ += n;
  return static_cast<int>(n);
}

int NxPersClassBuffer::GetPtr(char typeId, int count, void*& ptr) {
  ptr = nullptr;
  if (bufInfo_ == nullptr || bufInfo_->IsDamaged()) return 0;
  const u32 n = bufInfo_->GetPtr(position_, typeId, typeMgr_, count, ptr);
  position_ += n;
  return static_cast<int>(n);
}

int NxPersClassBuffer::AddBlanks(unsigned n) {
  keptFor_ = nullptr;
  // Anything but the full n counts as failure, and the position stays where it was.
  if (bufInfo_ == nullptr || bufInfo_->AddBlanks(n, position_) != n) return 0;
  position_ += n;
  if (position_ > knownLen_) knownLen_ = position_;
  return static_cast<int>(n);
}

int NxPersClassBuffer::ReadHeader(NxRecordHeader& header) {
  if (bufInfo_ == nullptr) {
    header = NxRecordHeader();
    position_ = 0;
    return 0;
  }
  position_ = bufInfo_->ReadHeader(header);
  return static_cast<int>(position_);
}

void NxPersClassBuffer::KeepHeader(const NxRecordHeader& header) {
  kept_.lval = header.lval;
  kept_.hval = header.hval;
  kept_.classNumber = header.classNumber;
  kept_.classVersion = header.classVersion;
  kept_.flags = header.flags;
  // Ties the kept fields to this record; TakeKeptHeader refuses them once the handle holds another
  // one.
  keptFor_ = bufInfo_;
}

bool NxPersClassBuffer::TakeKeptHeader(NxRecordHeader& header) {
  if (keptFor_ == nullptr || keptFor_ != bufInfo_) return false;
  // A kept header serves one read only. The position is then set behind the header, as if it had
  // been read from the record.
  keptFor_ = nullptr;
  header.lval = kept_.lval;
  header.hval = kept_.hval;
  header.classNumber = kept_.classNumber;
  header.classVersion = kept_.classVersion;
  header.flags = kept_.flags;
  header.dbid = 0;
  header.blkid = bufInfo_->HeaderBlock();
  position_ = NxRECORD_HEADER_SIZE;
  return true;
}

int NxPersClassBuffer::WriteHeader(NxRecordHeader& header) {
  keptFor_ = nullptr;
  if (bufInfo_ == nullptr) return 0;
  position_ = bufInfo_->WriteHeader(header);
  if (position_ > knownLen_) knownLen_ = position_;
  return static_cast<int>(position_);
}

MemFile* NxPersClassBuffer::GetBIData() const {
  return bufInfo_ != nullptr ? bufInfo_->GetData() : nullptr;
}

int NxPersClassBuffer::CheckVarTab(NxMetaClass* metaClass) {
  if (metaClass == nullptr) return ERR_NX_NO_CLASSDESC;
  return CheckVarTab(metaClass->GetNumVarParams(), metaClass->GetFixedParamSize());
}

int NxPersClassBuffer::CheckVarTab(unsigned variableCount, unsigned fixedSize) {
  if (bufInfo_ == nullptr) return ERR_NX_BUFFER_CORRUPTED;
  // Held in 64 bits so that the sums below are not cut to 32.
  const u64 table = OffsetTableSize(variableCount);
  // A record too short for its offset table and fixed members is refused
  // before anything is read.
  if (NxRECORD_HEADER_SIZE + table + fixedSize > knownLen_) return ERR_NX_BUFFER_CORRUPTED;
  // Each table entry, from the end offset down, must point inside the
  // record. Only read: a damaged record stays as it is for repair.
  for (u64 slot = table; slot >= 4; slot -= 4) {
    // With 2 variable members the table is 12 bytes, and the entries at 8, 4 and 0 behind the
    // header are read in that order.
    u32 offset = 0;
    if (typeMgr_ == nullptr ||
        !bufInfo_->ReadStoredU32(static_cast<unsigned>(NxRECORD_HEADER_SIZE + slot - 4), offset)) {
      return ERR_NX_BUFFER_CORRUPTED;
    }
    // Offsets count from behind the header. In a record with 60 bytes after it, 60 is accepted as
    // the end and 61 is refused.
    if (NxRECORD_HEADER_SIZE + static_cast<u64>(offset) > knownLen_) {
      return ERR_NX_BUFFER_CORRUPTED;
    }
  }
  return 0;
}
