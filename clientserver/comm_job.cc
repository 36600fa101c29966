/*
 * Converts between a job's fields and the header area at the front of its buffer. Before sending,
 * the service, the ids and the body length are set and the body is in place; WriteHeader then
 * sizes the buffer, computes the checksum and writes the form that fits the partner. On receipt
 * ReadHeader finds the form by its magic, checks the lengths and leaves the buffer at the body.
 * The body has to be complete before WriteHeader, because total length and checksum are taken from
 * it.
 */
#include "clientserver/comm_job.h"

#include <cinttypes>
#include <cstdio>
#include <new>

#include "clientserver/communication.h"
#include "clientserver/nixo_com_job.h"
#include "clientserver/service_codes.h"
#include "inc/nxerror.h"
#include "inc/tools/memfile.h"

namespace {

// The low byte goes first, written byte by byte, so the header does not depend on the host's byte
// order or alignment: 0x1100 is stored as 00 11.
void PutU16(u8* p, u16 v) {
  p[0] = static_cast<u8>(v);
  p[1] = static_cast<u8>(v >> 8);
}
void PutU32(u8* p, u32 v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<u8>(v >> (8 * i));
}
void PutU64(u8* p, u64 v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<u8>(v >> (8 * i));
}
u16 GetU16(const u8* p) { return static_cast<u16>(p[0] | (p[1] << 8)); }
u32 GetU32(const u8* p) {
  // Each byte is widened to u32 before the shift, because as an int a byte of 0x80 or more would
  // be shifted into the sign bit.
  return static_cast<u32>(p[0]) | (static_cast<u32>(p[1]) << 8) | (static_cast<u32>(p[2]) << 16) |
         (static_cast<u32>(p[3]) << 24);
}
u64 GetU64(const u8* p) { return GetU32(p) | (static_cast<u64>(GetU32(p + 4)) << 32); }

// By version: 9 gives 0xCAFE, 10 and 0x10FF give 0xFACE, 0x1100 gives 0xEAFC.
u16 MagicFor(int partnerProtocol) {
  if (partnerProtocol >= 1 && partnerProtocol <= 9) return NxJOB_MAGIC_CAFE;
  if (partnerProtocol >= NxJOB_PROTOCOL_EAFC) return NxJOB_MAGIC_EAFC;
  return NxJOB_MAGIC_FACE;
}

}  // namespace

NxEventType NxEventTypeOf(u16 classRegistrationId) {
  // An id without a case counts as a request or a reply, so a new kind of message needs its own
  // case here.
  switch (classRegistrationId) {
    case NxSERVICE_EVENT_RECEIVER: return NxEVENT_ASYNCHRONOUS;
    case NxSERVICE_INFORMATION: return NxEVENT_INFORMATION;
    case NxSERVICE_KIND_2: return NxEVENT_KIND_2;
    default: return NxEVENT_ORDINARY;
  }
}

// With size 0 the job has no buffer: SetPos then answers null, CalcCRC 0, and both header methods
// ERR_NXC_PROTOCOL.
NxCommJob::NxCommJob(Condition* condition, unsigned size)
    : CommJob(condition, size != 0 ? new MemFile(static_cast<int>(size), NX_JOB_FILE_GRANULARITY)
                                   : nullptr) {}

NxCommJob::NxCommJob(unsigned id) : CommJob(nullptr, nullptr) { SetIDs(id, 0); }

NxCommJob::~NxCommJob() {
  // The link is cut on both sides before the delete. Job and payload own each other, so a payload
  // still attached could reach back to a job that is already being destroyed.
  NxNixoComJob* payload = payload_;
  payload_ = nullptr;
  if (payload != nullptr) {
    payload->DetachJob();
    delete payload;
  }
}

void NxCommJob::CallDestructor(void* object) {
  // Only whether `object` is null matters; its address is not used. The destructor is virtual, so
  // the call in place also runs that of a derived class.
  if (object == nullptr) {
    delete this;
  } else {
    this->~NxCommJob();
  }
}

void NxCommJob::SetService(u16 classRegistrationId, u64 registeredObjectId, u16 serviceCode) {
  classRegistrationId_ = classRegistrationId;
  registeredObjectId_ = registeredObjectId;
  serviceCode_ = serviceCode;
}

void NxCommJob::GetComRegId(u16& classRegistrationId, u64& registeredObjectId) const {
  classRegistrationId = classRegistrationId_;
  registeredObjectId = registeredObjectId_;
}

u8* NxCommJob::SetPos(unsigned offset) {
  if (data == nullptr) return nullptr;
  u32 none = 0;
  return data->Seek(static_cast<int>(offset), NxMF_START, &none);
}

u32 NxCommJob::CalcCRC(unsigned start, unsigned length) const {
  // An empty range gives 0, which in the header stands for no checksum, so ReadHeader compares
  // nothing for an empty body.
  if (data == nullptr || length == 0) return 0;
  // The position is saved and put back, so computing a checksum does not disturb a caller that is
  // reading or writing the buffer.
  const u32 kept = data->Position();
  const u32 crc = data->CheckSum(start, length, nullptr);
  u32 none = 0;
  data->Seek(static_cast<int>(kept), NxMF_START, &none);
  return crc;
}

int NxCommJob::WriteHeader(NxTypeMgr* /*typeManager*/, int partnerProtocol, int returnCode,
                           int headerLength) {
  if (data == nullptr || headerLength < static_cast<int>(NxJOB_HEADER_LENGTH)) {
    return ERR_NXC_PROTOCOL;
  }
  returnCode_ = static_cast<i16>(returnCode);
  // The sum is made in 64 bits so that it cannot wrap: header 40 and body 0xFFFFFFF0 give
  // 0x100000018, which is refused, while 32 bits would give 24. The limit is the largest int,
  // since SizeSet takes one.
  const u64 total = static_cast<u64>(headerLength) + bodyLength_;
  if (total > 0x7FFFFFFFu) return ERR_NXC_PROTOCOL;
  if (data->SizeSet(static_cast<int>(total)) < 0) return ERR_NXC_DATA_LOST;
  // On writing, any nonzero checksum_ just asks for a checksum. It covers the body only, not the
  // header.
  const u32 crc = checksum_ != 0 ? CalcCRC(static_cast<u32>(headerLength), bodyLength_) : 0;
  // The pointer is fetched after SizeSet, because resizing may move the buffer.
  u8* h = data->GetPtr(0);
  const u32 totalLength = static_cast<u32>(total);
  switch (MagicFor(partnerProtocol)) {
    case NxJOB_MAGIC_CAFE:
      // Bytes 24 to 39 are not part of this form: left as they are.
      PutU16(h, NxJOB_MAGIC_CAFE);
      // The 16-bit return code is sign-extended to four bytes: -5 goes out as 0xFFFFFFFB, and
      // ReadHeader keeps the low half, 0xFFFB, which is -5 again.
      PutU32(h + 2, static_cast<u32>(static_cast<i32>(returnCode_)));
      PutU32(h + 6, totalLength);
      PutU16(h + 10, static_cast<u16>(databaseId_));
      PutU16(h + 12, classRegistrationId_);
      // This form and the 0xFACE form carry the low 32 bits of the object id; 0xEAFC carries all
      // 64.
      PutU32(h + 14, static_cast<u32>(registeredObjectId_));
      PutU16(h + 18, serviceCode_);
      PutU32(h + 20, crc);
      // For this form checksum_ holds the CRC itself, here as after ReadHeader.
      if (checksum_ != 0) checksum_ = crc;
      break;
    case NxJOB_MAGIC_FACE:
      PutU16(h, NxJOB_MAGIC_FACE);
      PutU16(h + 2, 0);
      PutU32(h + 4, totalLength);
      PutU32(h + 8, static_cast<u32>(registeredObjectId_));
      PutU16(h + 12, static_cast<u16>(returnCode_));
      PutU16(h + 14, static_cast<u16>(databaseId_));
      PutU16(h + 16, classRegistrationId_);
      PutU16(h + 18, serviceCode_);
      PutU32(h + 20, transactionId_);
      PutU32(h + 24, crc);
      // The unused rest is cleared so that no old buffer contents travel in the header.
      for (int i = 28; i < 40; ++i) h[i] = 0;
      break;
    default:
      PutU16(h, NxJOB_MAGIC_EAFC);
      PutU16(h + 2, 0);
      PutU32(h + 4, totalLength);
      PutU64(h + 8, registeredObjectId_);
      PutU16(h + 16, static_cast<u16>(returnCode_));
      PutU16(h + 18, static_cast<u16>(databaseId_));
      PutU16(h + 20, classRegistrationId_);
      PutU16(h + 22, serviceCode_);
      PutU32(h + 24, transactionId_);
      PutU32(h + 28, crc);
      for (int i = 32; i < 40; ++i) h[i] = 0;
      break;
  }
  return 0;
}

int NxCommJob::ReadHeader(NxEventType& type, NxTypeMgr* /*typeManager*/, int headerLength) {
  if (data == nullptr || headerLength < static_cast<int>(NxJOB_HEADER_LENGTH)) {
    return ERR_NXC_PROTOCOL;
  }
  // Everything is parsed into locals first: a refused header changes
  // nothing of the job.
  const u32 delivered = static_cast<u32>(data->SizeGet());
  // Two bytes are enough to read the magic; each case then tests the length its own form needs.
  if (delivered < 2) return ERR_NXC_PROTOCOL;
  const u8* h = data->GetPtr(0);
  const u16 magic = GetU16(h);
  u32 total = 0, crc = 0, transactionId = 0;
  u64 objectId = 0;
  i16 returnCode = 0, databaseId = 0;
  u16 classRegistrationId = 0, serviceCode = 0;
  switch (magic) {
    case NxJOB_MAGIC_CAFE:
      if (delivered < NxJOB_CAFE_FORM_LENGTH) return ERR_NXC_PROTOCOL;
      returnCode = static_cast<i16>(GetU32(h + 2));
      total = GetU32(h + 6);
      databaseId = static_cast<i16>(GetU16(h + 10));
      classRegistrationId = GetU16(h + 12);
      objectId = GetU32(h + 14);
      serviceCode = GetU16(h + 18);
      crc = GetU32(h + 20);
      break;
    case NxJOB_MAGIC_FACE:
      if (delivered < NxJOB_HEADER_LENGTH) return ERR_NXC_PROTOCOL;
      total = GetU32(h + 4);
      objectId = GetU32(h + 8);
      returnCode = static_cast<i16>(GetU16(h + 12));
      databaseId = static_cast<i16>(GetU16(h + 14));
      classRegistrationId = GetU16(h + 16);
      serviceCode = GetU16(h + 18);
      transactionId = GetU32(h + 20);
      crc = GetU32(h + 24);
      break;
    case NxJOB_MAGIC_EAFC:
      if (delivered < NxJOB_HEADER_LENGTH) return ERR_NXC_PROTOCOL;
      total = GetU32(h + 4);
      objectId = GetU64(h + 8);
      returnCode = static_cast<i16>(GetU16(h + 16));
      databaseId = static_cast<i16>(GetU16(h + 18));
      classRegistrationId = GetU16(h + 20);
      serviceCode = GetU16(h + 22);
      transactionId = GetU32(h + 24);
      crc = GetU32(h + 28);
      break;
    default:
      return ERR_NXC_PROTOCOL;
  }
  // A partner known to speak 0x1100 or more writes only the 0xEAFC form,
  // and the 0xCAFE form would pass without a checksum test.
  const NxCommunication* comm = payload_ != nullptr ? payload_->Communication() : nullptr;
  // Without a payload object or its communication the partner's version is unknown, and each of
  // the three forms is accepted.
  if (comm != nullptr && comm->GetPartnersProtocol() >= NxJOB_PROTOCOL_EAFC &&
      magic != NxJOB_MAGIC_EAFC) {
    return ERR_NXC_PROTOCOL;
  }
  // The body length bounds every payload read: it must lie inside what
  // the transport delivered.
  if (total < static_cast<u32>(headerLength) || total > delivered) return ERR_NXC_PROTOCOL;
  // This cannot wrap after the test above. A total of 100 with a header of 40 leaves a body of 60;
  // delivered bytes beyond the total are not counted.
  const u32 body = total - static_cast<u32>(headerLength);

  int rc = 0;
  u32 checksum = 0;
  // The 0xCAFE form keeps the CRC as received. The others keep 1 for a checksum that matched and 0
  // for one that was absent or wrong.
  if (magic == NxJOB_MAGIC_CAFE) {
    checksum = crc;
  } else if (crc != 0) {
    if (CalcCRC(static_cast<u32>(headerLength), body) != crc) {
      rc = ERR_NXC_CHECKSUM;
    } else {
      checksum = 1;
    }
  }
  // The fields are taken over on a checksum mismatch too, so the caller can still tell which
  // message was damaged. The stage then stays as it was and does not become readable.
  bodyLength_ = body;
  registeredObjectId_ = objectId;
  returnCode_ = returnCode;
  databaseId_ = databaseId;
  classRegistrationId_ = classRegistrationId;
  serviceCode_ = serviceCode;
  transactionId_ = transactionId;
  checksum_ = checksum;
  type = NxEventTypeOf(classRegistrationId);
  SetPos(static_cast<u32>(headerLength));
  if (rc != 0) return rc;
  stage_ = NxJOB_STAGE_READABLE;
  // Here the message itself was read correctly, but its return code reports a checksum error. The
  // caller gets the same result as for a mismatch found here, with the job already readable.
  if (returnCode == ERR_NXC_CHECKSUM) return ERR_NXC_CHECKSUM;
  return 0;
}

int NxCommJob::Dump(char* text) const {
  char objectId[36];
  // A u64 has at most 20 digits, so it fits with its terminator.
  std::snprintf(objectId, sizeof objectId, "%llu",
                static_cast<unsigned long long>(registeredObjectId_));
  // The line is cut at 199 characters plus the terminator.
  std::snprintf(text, 200, "ID=%u/%u MF=%u ret=%d length=%u dbid=%d sc=%d objrid=%s clrid=%d "
                "transID=0x%08x",
                firstId, secondId, Size(), static_cast<int>(returnCode_), bodyLength_,
                static_cast<int>(databaseId_), static_cast<int>(serviceCode_), objectId,
                static_cast<int>(classRegistrationId_), transactionId_);
  return 0;
}
