// The public memory-file record calls: the inner forms, with the file's
// record encryption wrapped around the data bytes when it has one.
#include <algorithm>
#include <cstring>

#include "inc/internal/nxsecerr.h"
#include "inc/nxencryption.h"
#include "storage/blk_record.h"

namespace {

int Fail(blkh_t* h, int rc) {
  h->lastError = static_cast<i16>(rc);
  return rc;
}

// Runs the cipher over the data bytes of `image` (R header bytes, then
// length - R data bytes). A result in a new buffer replaces the data; a
// result in place must keep its length unless `mayShrink`.
int Transform(blkh_t* h, MemFile& image, u32& length, NxEncryptionProperties props, bool encrypt,
              bool mayShrink) {
  const u32 r = h->recordHeader;
  NxEncryptionBuffer in(image.GetPtr(static_cast<int>(r)), 0, length - r, NxRAW_BORROW);
  NxEncryptionBuffer result(nullptr, 0, 0, NxRAW_COPY);
  NxEncryptionBufferInterface* out = &result;
  int rc = encrypt ? h->encryption->Encrypt(&in, out, props)
                   : h->encryption->Decrypt(&in, out, props);
  if (rc < 0) return Fail(h, rc);
  if (out == &in) {
    const u32 now = in.GetDataLen();
    if (now == length - r) return 0;
    if (!mayShrink || now > length - r) return Fail(h, SEC_ERR_ENCRYPTION_LENGTH);
    length = r + now;
    (void)image.SetLogicalSize(static_cast<int>(length));  // smaller than before
    return 0;
  }
  if (out == nullptr) return Fail(h, SEC_ERR_ENCRYPTION_LENGTH);
  const u32 now = out->GetDataLen();
  if (image.SizeSet(static_cast<int>(r + now)) != 0) return Fail(h, SEC_ERR_NO_MEMORY);
  if (now > 0) std::memcpy(image.GetPtr(static_cast<int>(r)), out->GetData(), now);
  length = r + now;
  return 0;
}

// A private copy of the caller's image, so that the caller's bytes stay
// in the clear.
int CopyImage(blkh_t* h, MemFile* source, u32 length, MemFile& copy) {
  if (source == nullptr || length < h->recordHeader ||
      length > static_cast<u32>(source->SizeGet())) {
    return Fail(h, SEC_ERR_SIZE_CHANGED);
  }
  if (copy.Put(source->GetPtr(0), 0, static_cast<int>(length)) != static_cast<int>(length)) {
    return Fail(h, SEC_ERR_NO_MEMORY);
  }
  return 0;
}

NxEncryptionProperties UpdateProperties(const blkh_t* h, u32 id) {
  NxEncryptionProperties props = h->encryption->properties;
  if ((props & NX_ENC_PROPS_RECODING) != 0) {
    props += NX_ENC_PROPS_APPLY_NEW;
    if (id == 1) props += NX_ENC_PROPS_APPLY_OLD;
  }
  return props;
}

NxEncryptionProperties ReadProperties(const blkh_t* h, u32 id) {
  NxEncryptionProperties props = h->encryption->properties;
  if ((props & NX_ENC_PROPS_IN_PLACE_ABLE) != 0) props += NX_ENC_PROPS_IN_PLACE;
  if ((props & NX_ENC_PROPS_RECODING) != 0) {
    if (id > h->lastReencoded) {
      props += NX_ENC_PROPS_APPLY_OLD;
    } else {
      props += NX_ENC_PROPS_APPLY_NEW;
      if (id == 1) props += NX_ENC_PROPS_APPLY_OLD;
    }
  }
  return props;
}

// Reads and decrypts record id into `memfile`; the header in front
// carries the plain data length.
int ReadDecrypted(blkh_t* h, u32 id, u32& length, MemFile* memfile, u8 flags,
                  NxTransactionContext* ctx) {
  int rc = _BlkMfRead(h, id, length, memfile, flags, nullptr, ctx);
  if (rc == SEC_ERR_HEADER_CHECKSUM) (void)memfile->SetLogicalSize(0);
  if (rc < 0) return rc;
  rechead head;
  _load_dshd(h, head, memfile->GetPtr(0));
  const NxEncryptionProperties props = ReadProperties(h, id);
  rc = Transform(h, *memfile, length, props, false, (props & 0x3u) != 0);
  if (rc < 0) {
    length = 0;
    return rc;
  }
  head.length = length - h->recordHeader;
  _stor_dshd(h, head, memfile->GetPtr(0));
  h->seqPos = id;
  return 0;
}

// Checks the plain data of a record read and decrypted into `image`.
int CheckPlain(blkh_t* h, MemFile& image, u32 length, BlkAppChecker* checker) {
  const u32 data = length - h->recordHeader;
  int rc = checker->Check(image.GetPtr(static_cast<int>(h->recordHeader)),
                          std::min(data, checker->GetReqLength()));
  return rc < 0 ? Fail(h, rc) : 0;
}

// Reads the stored record raw, decrypts it and lets the checker look.
int CheckStored(blkh_t* h, u32 id, u8 flags, BlkAppChecker* checker, NxTransactionContext* ctx) {
  MemFile plain;
  u32 length = 0;
  int rc = ReadDecrypted(h, id, length, &plain, flags, ctx);
  if (rc < 0) return rc;
  return CheckPlain(h, plain, length, checker);
}

}  // namespace

int BlkMfNew(blkh_t* blkh, u32& id, u32 length, MemFile* memfile, u8 flags,
             NxTransactionContext* context) {
  if (blkh->encryption == nullptr) return _BlkMfNew(blkh, id, length, memfile, flags, context);
  if (id != 0) return Fail(blkh, SEC_ERR_ID_NOT_ZERO);
  MemFile image;
  int rc = CopyImage(blkh, memfile, length, image);
  if (rc == 0) rc = Transform(blkh, image, length, 0, true, false);
  if (rc < 0) return rc;
  rc = _BlkMfNew(blkh, id, length, &image, flags, context);
  if (rc >= 0) std::memcpy(memfile->GetPtr(0), image.GetPtr(0), blkh->recordHeader);
  return rc;
}

int BlkMfUpd(blkh_t* blkh, u32 id, u32 length, MemFile* memfile, u8 flags, BlkAppChecker* checker,
             NxTransactionContext* context) {
  if (blkh->encryption == nullptr) {
    return _BlkMfUpd(blkh, id, length, memfile, flags, checker, context);
  }
  MemFile image;
  int rc = CopyImage(blkh, memfile, length, image);
  if (rc == 0 && checker != nullptr) rc = CheckStored(blkh, id, flags, checker, context);
  if (rc == 0) rc = Transform(blkh, image, length, UpdateProperties(blkh, id), true, false);
  if (rc < 0) return rc;
  rc = _BlkMfUpd(blkh, id, length, &image, flags, nullptr, context);
  if (rc >= 0) std::memcpy(memfile->GetPtr(0), image.GetPtr(0), blkh->recordHeader);
  return rc;
}

int BlkMfRead(blkh_t* blkh, u32 id, u32& length, MemFile* memfile, u8 flags,
              BlkAppChecker* checker, NxTransactionContext* context) {
  if (blkh->encryption == nullptr) {
    // A record the block cache holds is read in one step; a read with a
    // checker and every case that step leaves take the whole way.
    if (checker == nullptr && BlkMfReadHeld(blkh, id, length, memfile, flags, context)) return 0;
    return _BlkMfRead(blkh, id, length, memfile, flags, checker, context);
  }
  length = 0;
  if (memfile == nullptr) return Fail(blkh, SEC_ERR_SIZE_CHANGED);
  int rc = ReadDecrypted(blkh, id, length, memfile, flags, context);
  if (rc == 0 && checker != nullptr) rc = CheckPlain(blkh, *memfile, length, checker);
  if (rc < 0) length = 0;
  return rc;
}

int BlkDelet(blkh_t* blkh, u32 id, BlkAppChecker* checker, NxTransactionContext* context) {
  if (blkh->encryption != nullptr && checker != nullptr) {
    if (!blkh->Writable()) return Fail(blkh, SEC_ERR_SHARING_VIOLATION);
    int rc = CheckStored(blkh, id, 0, checker, context);
    if (rc < 0) return rc;
    checker = nullptr;
  }
  return _BlkDelet(blkh, id, checker, context);
}
