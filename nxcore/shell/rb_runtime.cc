// The replication runtime record: its image, load and flush.
#include "nxcore/inc/nxrbruntime.h"

#include "inc/nxerror.h"
#include "inc/tools/memfile.h"
#include "nxcore/inc/nxrepswitch.h"

namespace {

constexpr int kVersionOffset = 14;
constexpr int kTidOffset = 16;
constexpr int kSidOffset = 20;
constexpr int kCountOffset = 24;
constexpr u32 kVersion1Length = kCountOffset;
constexpr u32 kVersion2Length = kCountOffset + 4;

void PutLittle(u8* into, int offset, u32 value, int bytes) {
  for (int i = 0; i < bytes; ++i) into[offset + i] = static_cast<u8>(value >> (8 * i));
}

u32 GetLittle(MemFile& file, int offset, int bytes) {
  u8 data[4] = {0, 0, 0, 0};
  (void)file.Get(data, offset, bytes);
  u32 value = 0;
  for (int i = 0; i < bytes; ++i) value |= static_cast<u32>(data[i]) << (8 * i);
  return value;
}

}  // namespace

NxRBRuntime::NxRBRuntime(NxReplicatorSwitch* owner)
    : owner_(owner), image_(new MemFile(NxRB_RUNTIME_RECORD_SIZE)) {
  image_->InitializeWith(0, 0);
  image_->InitializeWith(NxRB_RUNTIME_FILLER, kVersionOffset);
  if (owner_->GetInternalRecordId(NxRB_RUNTIME_RECORD_KIND) == 0) {
    dirty = 1;
    version = NxRB_RUNTIME_VERSION;
    objectCount = 0;
    StoreToData();
    return;
  }
  u32 length = 0;
  loadResult_ = owner_->LoadInternalRecord(image_.get(), length, NxRB_RUNTIME_RECORD_KIND);
  if (loadResult_ >= 0) loadResult_ = LoadFromData(length);
  if (loadResult_ < 0) {
    // A damaged record leaves the numbers at 0 and a fresh image.
    (void)image_->SizeSet(NxRB_RUNTIME_RECORD_SIZE);
    image_->InitializeWith(0, 0);
    image_->InitializeWith(NxRB_RUNTIME_FILLER, kVersionOffset);
  }
}

NxRBRuntime::~NxRBRuntime() {
  tid = sid = committedTid = committedSid = 0;
}

void NxRBRuntime::StoreToData() {
  // The fields follow each other: they go into the image in one piece, as
  // every commit stores them.
  static_assert(kTidOffset == kVersionOffset + 2 && kSidOffset == kTidOffset + 4 &&
                    kCountOffset == kSidOffset + 4,
                "the runtime record's fields are contiguous");
  u8 fields[kVersion2Length - kVersionOffset];
  PutLittle(fields, 0, version, 2);
  PutLittle(fields, kTidOffset - kVersionOffset, tid, 4);
  PutLittle(fields, kSidOffset - kVersionOffset, sid, 4);
  PutLittle(fields, kCountOffset - kVersionOffset, objectCount, 4);
  const u32 end = version >= 2 ? kVersion2Length : kVersion1Length;
  (void)image_->Put(fields, kVersionOffset, static_cast<int>(end) - kVersionOffset);  // the image has its full size
}

int NxRBRuntime::LoadFromData(u32 length) {
  // A record too short for its fields is damaged: nothing of it is taken.
  const u32 available = static_cast<u32>(image_->SizeGet());
  if (length > available) length = available;
  if (length < kVersion1Length) return ERR_NX_CHECKSUM_ERROR;
  const u16 stored = static_cast<u16>(GetLittle(*image_, kVersionOffset, 2));
  if (stored >= 2 && length < kVersion2Length) return ERR_NX_CHECKSUM_ERROR;
  version = stored;
  tid = GetLittle(*image_, kTidOffset, 4);
  sid = GetLittle(*image_, kSidOffset, 4);
  committedTid = tid;
  committedSid = sid;
  objectCount = version >= 2 ? GetLittle(*image_, kCountOffset, 4) : 0;
  if (length < NxRB_RUNTIME_RECORD_SIZE) {
    // A shorter stored record is completed with filler, as it was made.
    (void)image_->SizeSet(NxRB_RUNTIME_RECORD_SIZE);
    image_->InitializeWith(NxRB_RUNTIME_FILLER, static_cast<int>(length));
  }
  return 0;
}

int NxRBRuntime::Flush() {
  if (dirty == 0) return 0;
  StoreToData();
  return owner_->nrp_StoreInternalRecord(image_.get(), NxRB_RUNTIME_RECORD_SIZE,
                                         NxRB_RUNTIME_RECORD_KIND);
}

int NxRBRuntime::Convert(u16 newVersion) {
  if (version > newVersion) return ERR_NX_DATABASE_NEWER_VERSION;
  if (version < newVersion) {
    version = newVersion;
    dirty = 1;
  }
  return 0;
}
