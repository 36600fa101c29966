// The field writers and readers of the client-level payloads, and the
// Transfer lists too long to sit in the header.
#include "clientserver/client_requests.h"

#include <new>

#include "clientserver/property_set.h"

#include "clientserver/comm_job.h"
#include "clientserver/service_codes.h"
#include "inc/nxerror.h"

namespace {

// Stored sizes of the smallest elements the counted readers take. On the
// wire.
constexpr u32 kSmallestString = 2;
// Stands in the length field of a null blob, which keeps it distinct from an empty one of length
// 0.
constexpr u32 kNullBlob = 0xFFFFFFFFu;
// Two empty strings, the 16-bit number and the 16-bit protocol count: 2 * 2 + 2 + 2 = 8 bytes.
constexpr u32 kSmallestApplication = 2 * kSmallestString + 2 + 2;
constexpr u32 kSmallestProtocol = 5 * kSmallestString;

// Without an attached job this is 0, so any nonzero count or length is refused and More finds
// nothing.
u32 BodyLeft(NxNixoComJob* job) { return job->Job() != nullptr ? job->Job()->BodyLength() : 0; }

// A count read from the wire, held against the body: elements of at least
// `smallest` bytes each must fit into what is left.
template <class Io>
void Count(Io& io, NxNixoComJob* job, u32& count, u32 smallest) {
  io.U32(count);
  if constexpr (Io::kReading) {
    // The product is taken in 64 bits because it could wrap in 32: 0x40000000 elements of 4 bytes
    // would come out as 0 and pass. Writing skips the check.
    if (io.rc == 0 && static_cast<u64>(count) * smallest > BodyLeft(job)) {
      io.rc = ERR_NXC_DATA_LOST;
    }
  }
}

// As Count, for a signed 16-bit count. Negative values are refused here because the callers cast
// the count to size_t to size their vectors.
template <class Io>
void SignedCount(Io& io, NxNixoComJob* job, i16& count, u32 smallest) {
  io.I16(count);
  if constexpr (Io::kReading) {
    if (io.rc == 0 &&
        (count < 0 || static_cast<u64>(count) * smallest > BodyLeft(job))) {
      io.rc = ERR_NXC_DATA_LOST;
    }
  }
}

// The smallest stored form of one value of the type: that of a fresh one.
u32 SmallestStored(NxTypeMgr* types, char type) {
  void* probe = types->Create(type, 1);
  if (probe == nullptr) return 1;
  const u32 size = types->DiskLenGet(type, probe, NX_FORMAT_RECORD, 1);
  (void)types->Delete(type, probe, 1);
  // A size of 0 would let every count through, and one with the top bit set, negative as an i32,
  // would refuse nearly all of them. Both fall back to 1 byte, the loosest bound that still limits
  // the count.
  return size == 0 || static_cast<i32>(size) < 0 ? 1 : size;
}

}  // namespace

// A presence byte goes first and the description follows only when it is 1; the reader's
// OptionalEncDesc takes the same two steps.
void NxFieldWriter::OptionalEncDesc(std::unique_ptr<NxEncryptionDesc>& v) {
  u8 present = v != nullptr ? 1 : 0;
  U8(present);
  if (present != 0) EncDesc(*v);
}

void NxFieldWriter::ErrorDetails() {
  if (rc != 0) return;
  NxErrorDetails* details = NxErrorDetails::GetTLSErrorDetails(nullptr, 0);
  // The count is sent ahead of the entries, so it has to agree with the list walked from GetFirst.
  // Without details a 0 is written.
  u32 count = details != nullptr ? details->GetCount() : 0;
  U32(count);
  for (NxErrorDetail* d = count != 0 ? details->GetFirst() : nullptr; d != nullptr && rc == 0;
       d = d->GetNext()) {
    I32(d->_errorcode);
    Ref(d->_originator);
    Str(d->_specific);
    Str(d->_detail);
  }
}

void NxFieldWriter::Block(std::vector<u8>& v) {
  u32 length = static_cast<u32>(v.size());
  // Space for the length word and the bytes is requested in one go; an empty block is just the
  // length word.
  if (rc == 0) rc = job_->AssureMoreSpace(4 + length);
  U32(length);
  if (rc == 0 && length != 0) rc = job_->PutData(v.data(), length);
}

void NxFieldWriter::U64(u64& v) {
  // The low word travels first: 0x1122334455667788 goes out as 0x55667788, then 0x11223344. The
  // reader joins them in the same order.
  u32 words[2] = {static_cast<u32>(v), static_cast<u32>(v >> 32)};
  U32(words[0]);
  U32(words[1]);
}

void NxFieldWriter::Blob(NxBlob& v) {
  u32 length = v.IsNullValue() ? kNullBlob : static_cast<u32>(v.Length());
  // The total counts the length word as well as the bytes: a 10-byte blob is sent with total 14
  // and length 10, a null one with total 4 and the null mark.
  u32 total = 4 + (length == kNullBlob ? 0 : length);
  if (rc == 0) rc = job_->AssureMoreSpace(8 + total);
  U32(total);
  U32(length);
  if (rc == 0 && length != kNullBlob && length != 0) rc = job_->PutData(v.Seek(0, static_cast<int>(length)), length);
}

void NxFieldReader::U64(u64& v) {
  u32 words[2] = {0, 0};
  U32(words[0]);
  U32(words[1]);
  if (rc == 0) v = static_cast<u64>(words[1]) << 32 | words[0];
}

void NxFieldReader::Blob(NxBlob& v) {
  u32 total = 0;
  u32 length = 0;
  U32(total);
  U32(length);
  if (rc != 0) return;
  // Tested ahead of the size checks, which would refuse the null mark as an oversized length.
  if (length == kNullBlob) {
    if (total != 4) rc = ERR_NXC_DATA_LOST;
    if (rc == 0) (void)v.SetNullValue();
    return;
  }
  // The order matters: once the first two tests have passed, 4 + length cannot wrap. The
  // 0x7FFFFFFF limit is there because SetTo is given the length as an int.
  if (length > BodyLeft(job_) || length > 0x7FFFFFFFu || total != 4 + length) {
    rc = ERR_NXC_DATA_LOST;
    return;
  }
  // The bytes are gathered here first, so a failed read leaves v unchanged.
  std::vector<u8> bytes(length);
  if (length != 0) rc = job_->GetData(bytes.data(), length);
  if (rc == 0) v.SetTo(bytes.data(), static_cast<int>(length));
}

void NxFieldReader::OptionalEncDesc(std::unique_ptr<NxEncryptionDesc>& v) {
  u8 present = 0;
  U8(present);
  // An absent description leaves v as it was, so a caller that needs to tell the cases apart must
  // pass in an empty pointer.
  if (rc != 0 || present == 0) return;
  v.reset(new (std::nothrow) NxEncryptionDesc());
  if (v == nullptr) {
    rc = ERR_NX_MEMORY;
    return;
  }
  EncDesc(*v);
}

void NxFieldReader::Block(std::vector<u8>& v) {
  u32 length = 0;
  U32(length);
  if (rc != 0) return;
  // The length is held against the body before anything is sized.
  if (length > BodyLeft(job_)) {
    rc = ERR_NXC_DATA_LOST;
    return;
  }
  v.resize(length);
  if (length != 0) rc = job_->GetData(v.data(), length);
}

// Lets a body end early without an error: trailing fields are read only while bytes remain. After
// a failure it is false too, and the caller then returns the failure in rc.
bool NxFieldReader::More(bool& present) {
  present = rc == 0 && BodyLeft(job_) > 0;
  return present;
}

template <class Io>
int NxCommitRequest::Transfer(Io& io, u16 v) {
  // Before 0x950 nothing travels, and a reader's list stays as it was.
  if (v < 0x950) return io.rc;
  u32 count = static_cast<u32>(consistentReads.size());
  if constexpr (Io::kReading) {
    NxNixoComJob* job = io.Job();
    const u32 smallest = job->TypeManager()->DiskLenGet(NxOBJID_T, nullptr, NX_FORMAT_RECORD, 1);
    Count(io, job, count, smallest == 0 ? 1 : smallest);
    // The list is sized before the common loop, so the same loop fills it when reading and sends
    // it when writing.
    if (io.rc == 0) consistentReads.assign(count, NxObjId());
  } else {
    io.U32(count);
  }
  for (NxObjId& id : consistentReads) io.ObjId(id);
  return io.rc;
}

template <class Io>
int NxMaintenanceRequest::Transfer(Io& io, u16 v) {
  // True for 0x614 to 0x7FF and from 0x802 on; 0x800 and 0x801 fall in the gap and carry no
  // parameters here.
  const bool gatedParams = (v >= 0x614 && v < 0x800) || v >= 0x802;
  io.Str(databaseName);
  // The code is not part of these fields, so it must be set before reading as well as before
  // writing. One switch serves both directions; the order of the calls in a case is the wire
  // order, and changing it breaks partners of the same version.
  switch (code) {
    case NxSC_DELETE_DATABASE:
      io.U8(flags);
      if (io.More(hasIgnored)) io.U32(ignored);
      return io.rc;
    case NxSC_RECOVER_DATABASE:
      // A body that ends after the name is valid: hasFlags turns false and the remaining fields
      // keep their values.
      if (!io.More(hasFlags)) return io.rc;
      io.U8(flags);
      if (v >= 0x806) io.OptionalEncDesc(encryption);
      return io.rc;
    case NxSC_REORG_DATABASE:
      io.U32(pendingRate);
      if (!io.More(hasFlags)) return io.rc;
      io.U8(flags);
      if (gatedParams) io.Params(params);
      if (v >= 0x806) io.OptionalEncDesc(encryption);
      return io.rc;
    case NxSC_CONVERT_DATABASE:
      io.Str(targetDictionary);
      io.U32(pendingRate);
      if (!io.More(hasFlags)) return io.rc;
      io.U8(flags);
      if (v >= 0x806) io.OptionalEncDesc(encryption);
      // Here the parameters follow the encryption description and depend on 0x904, while a
      // reorganisation sends them before it under gatedParams.
      if (v >= 0x904) io.Params(params);
      return io.rc;
    case NxSC_UPDATE_DATABASE:
    case NxSC_VERS_ALL_DATABASE:
      io.U32(pendingRate);
      if (v >= 0x806) io.OptionalEncDesc(encryption);
      if (v >= 0x904) io.Params(params);
      return io.rc;
    case NxSC_RE_INDEX_DATABASE:
      io.U32(pendingRate);
      // The flags share the parameters' version gate, so in the gap versions neither is sent.
      if (gatedParams) {
        io.U8(flags);
        io.Params(params);
      }
      if (v >= 0x806) io.OptionalEncDesc(encryption);
      return io.rc;
    case NxSC_DEFRAGMENT_DATABASE:
      io.U32(pendingRate);
      if (!io.More(hasFlags)) return io.rc;
      io.U32(defragmentFlags);
      if (v >= 0x806) io.OptionalEncDesc(encryption);
      if (v >= 0x904) io.Params(params);
      return io.rc;
    case NxSC_GET_LOCK_FILE_INFO:
    case NxSC_REMOVE_DATABASE_LOCK_FILE:
      io.U8(flags);
      if (v >= 0x806) io.OptionalEncDesc(encryption);
      return io.rc;
    case NxSC_FORCE_NO_RECOVERY:
    case NxSC_FORCE_DISABLE_REPLICATION:
      if (v >= 0x806) io.OptionalEncDesc(encryption);
      return io.rc;
    default:
      if (io.rc == 0) io.rc = ERR_NX_ILLEGAL_PARAMETER;
      return io.rc;
  }
}

template <class Io>
int NxLockFileInfoReply::Transfer(Io& io, u16 v) {
  names.Transfer(io, v, true);
  NxNixoComJob* job = io.Job();
  i16 count = static_cast<i16>(applications.size());
  SignedCount(io, job, count, kSmallestApplication);
  // Must come before the assign: a refused count may be negative and would turn into a huge size.
  if (io.rc != 0) return io.rc;
  if constexpr (Io::kReading) applications.assign(static_cast<size_t>(count), {});
  for (NxLockFileApplication& application : applications) {
    io.Str(application.texts[0]);
    io.Str(application.texts[1]);
    io.U16(application.number);
    i16 protocols = static_cast<i16>(application.protocols.size());
    SignedCount(io, job, protocols, kSmallestProtocol);
    if (io.rc != 0) return io.rc;
    if constexpr (Io::kReading) {
      application.protocols.assign(static_cast<size_t>(protocols), std::vector<NxString>(5));
    }
    for (std::vector<NxString>& line : application.protocols) {
      // The number of strings per protocol is not sent, so each line is brought to exactly five
      // before writing. This changes the caller's object when a line had another length.
      if constexpr (!Io::kReading) line.resize(5);
      for (NxString& text : line) io.Str(text);
    }
  }
  return io.rc;
}

// The template bodies exist only in this source, so other sources link against these instances. A
// further Io type needs its own lines here.
template int NxCommitRequest::Transfer(NxFieldWriter&, u16);
template int NxCommitRequest::Transfer(NxFieldReader&, u16);
template int NxMaintenanceRequest::Transfer(NxFieldWriter&, u16);
template int NxMaintenanceRequest::Transfer(NxFieldReader&, u16);
template int NxLockFileInfoReply::Transfer(NxFieldWriter&, u16);
template int NxLockFileInfoReply::Transfer(NxFieldReader&, u16);

// The set is emptied first, so a refused type or count leaves none behind. A failure while reading
// elements leaves the set with those appended so far.
int NxGetPropertyElements(NxNixoComJob* job, i8 type, u32 count, NxPropertySet& set) {
  set.reset();
  NxTypeMgr* types = job->TypeManager();
  if (types == nullptr || !NxTypeMgr::IsValidType(type)) return ERR_NX_ILLEGAL_USE;
  // n elements must fit into the rest of the body before a set is made.
  const u32 smallest = SmallestStored(types, type);
  if (static_cast<u64>(count) * smallest > BodyLeft(job)) return ERR_NXC_DATA_LOST;
  int rc = NxMakePropertySet(types, type, count, set);
  for (u32 i = 0; rc == 0 && i < count; ++i) {
    void* value = types->Create(type, 1);
    if (value == nullptr) return ERR_NX_MEMORY;
    rc = job->GetData(value, type, 1);
    if (rc == 0) rc = NxAppendProperty(set.get(), value);
    (void)types->Delete(type, value, 1);
  }
  return rc;
}

int NxPutPropertyElements(NxNixoComJob* job, i8 type, NxSet* set) {
  NxPropertiesHead head;
  head.count = NxPropertyCount(set);
  // A null set is announced with element type 0, whatever type was passed.
  head.elementType = set != nullptr ? type : 0;
  int rc = NxPutPayload(job, head, 0, false);
  for (u32 i = 0; rc == 0 && i < head.count; ++i) {
    const void* element = NxPropertyElement(set, i);
    // The count has already been sent, so a missing element ends the write with an error instead
    // of being skipped.
    rc = element != nullptr ? job->PutData(element, type, 1) : ERR_NX_INTERNAL_ERROR;
  }
  return rc;
}
