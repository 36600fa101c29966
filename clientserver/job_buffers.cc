// The payload forms of object records: one record (a persistent class
// buffer) and a batch of them (a collection of persistent class buffers).
// A record's data travels from behind the record's prefix; its words by
// the partner's version.
#include "clientserver/nixo_com_job.h"
#include "clientserver/communication.h"
#include "inc/nxbase.h"
#include "inc/nxbufinfo.h"
#include "inc/nxbuffer.h"
#include "inc/nxerror.h"
#include "inc/nxobjid.h"
#include "inc/nxpcbufcoll.h"
#include "inc/nxtransres.h"
#include "inc/nxtypmgr.h"
#include "inc/tools/memfile.h"

namespace {

// Partner versions from which the record's words travel.
constexpr int kRecordWord = 0x502;
constexpr int kRecordId = 0x602;

constexpr u32 kU32 = 4, kObjId = 10, kLinkValue = 2;
// The flag a batch's writer clears on each record it sends.
constexpr u16 kSentMark = NxBI_REGISTERED_2;

}  // namespace

u32 NxNixoComJob::RecordHeadSize() const {
  const int p = PartnersProtocol();
  return (p >= kRecordWord ? kU32 : 0) + (p >= kRecordId ? kObjId : 0) + kU32;
}

int NxNixoComJob::PutDataBuf(const NxPersClassBuffer* buffer) {
  if (buffer == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  const int p = PartnersProtocol();
  NxBufInfo* info = buffer->GetBufInfo();
  const u32 length = info != nullptr ? info->GetDataLen() : 0;
  int rc = AssureMoreSpace(RecordHeadSize() + length);  // grown once
  if (rc == 0 && p >= kRecordWord) {
    const u32 word = info != nullptr ? static_cast<u32>(info->GetCopiedWord()) : 0;
    rc = PutData(&word, NxU4B_T, 1);
  }
  if (rc == 0 && p >= kRecordId) {
    NxObjId id;
    id.SetNull();
    if (info != nullptr) id = info->GetDependOID();
    rc = PutData(&id, NxOBJID_T, 1);
  }
  if (rc == 0) rc = PutData(&length, NxU4B_T, 1);
  if (rc == 0 && length != 0) {
    rc = PutData(info->GetData()->GetPtr(static_cast<int>(info->GetPrefixSize())), length);
  }
  return rc;
}

int NxNixoComJob::GetDataBuf(NxPersClassBuffer* buffer) {
  if (buffer == nullptr || buffer->GetBufInfo() == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  const int p = PartnersProtocol();
  const u32 head = RecordHeadSize();
  const u8* unused = nullptr;
  int rc = BeginGet(head, unused);
  if (rc != 0) return rc;
  // The length is held against the body before any field is taken.
  u32 length = 0;
  rc = Read(GetPos() + head - kU32, length);
  if (rc != 0) return rc;
  if (length > Rest() - head) return ERR_NXC_DATA_LOST;
  NxBufInfo* info = buffer->GetBufInfo();
  rc = info->ResizeData(length);
  if (rc != 0) return rc;
  u32 word = 0;
  NxObjId id;
  id.SetNull();
  if (p >= kRecordWord) rc = GetData(&word, NxU4B_T, 1);
  if (rc == 0 && p >= kRecordId) rc = GetData(&id, NxOBJID_T, 1);
  if (rc == 0) rc = GetData(&length, NxU4B_T, 1);
  if (rc == 0 && length != 0) {
    rc = GetData(info->GetData()->GetPtr(static_cast<int>(info->GetPrefixSize())), length);
  }
  if (rc != 0) return rc;
  buffer->SetDataLen(info->GetPrefixSize() + length);
  if (p >= kRecordId) info->SetDependOID(id);
  if (p >= kRecordWord) info->SetCopiedWord((info->GetCopiedWord() & ~0xFFFFFFFFull) | word);
  return 0;
}

// A batch: the number of records, then per record its object id, its link
// value and the record. The writer hands every record on (the batch is
// empty afterwards); the reader registers each record in the current
// transaction resource of the job's database. Both need that resource,
// the writer to give back the links it takes out of the batch: without it
// nothing is written or read (ERR_NX_ILLEGAL_USAGE).
NxTransactionResource* NxNixoComJob::CurrentResource() const {
  NxBase* base = database_ != nullptr         ? database_
                 : communication_ != nullptr ? communication_->GetBase()
                                             : nullptr;
  return base != nullptr ? base->CurrentTransactionResource() : nullptr;
}

int NxNixoComJob::PutDataPCBufCollection(NxPCBufCollection* buffers, u16 /*mode*/) {
  if (buffers == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  NxTransactionResource* resource = CurrentResource();
  if (resource == nullptr) return ERR_NX_ILLEGAL_USAGE;
  // Emptied elements do not travel, and the count says so.
  u32 count = 0;
  for (u32 i = 0; i < buffers->GetCount(); ++i) {
    NxObjId id;
    if (buffers->GetSurrogate(static_cast<int>(i), id) == 0) ++count;
  }
  int rc = PutData(&count, NxU4B_T, 1);
  if (rc == 0 && count != 0) rc = AssureMoreSpace(buffers->CalculateSpace(kObjId + kLinkValue +
                                                                          RecordHeadSize()));
  for (u32 i = 0; rc == 0; ++i) {
    NxPersClassBuffer buffer(resource, NxFLAT);
    rc = buffers->Get_Del(i, buffer);
    if (rc != 0) break;
    NxBufInfo* info = buffer.GetBufInfo();
    if (info == nullptr) continue;
    const i16 link = static_cast<i16>(info->GetLinkWord());
    rc = PutData(&info->GetOID(), NxOBJID_T, 1);
    if (rc == 0) rc = PutData(&link, Nx2B_T, 1);
    if (rc == 0) rc = PutDataBuf(&buffer);
    info->ClrFlags(kSentMark);
  }
  if (rc == ERR_NX_RANGE) {
    buffers->FastClear();
    return 0;
  }
  buffers->Clear(resource);
  return rc;
}

int NxNixoComJob::GetDataPCBufCollection(NxPCBufCollection* buffers, u16 mode) {
  if (buffers == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  NxTransactionResource* resource = CurrentResource();
  if (resource == nullptr) return ERR_NX_ILLEGAL_USAGE;
  u32 count = 0;
  int rc = GetCount(kObjId + kLinkValue + RecordHeadSize(), count);
  if (rc != 0 || count == 0) return rc;
  rc = buffers->SizeSet(buffers->GetCount() + count);
  if (rc < 0) return rc;
  for (u32 i = 0; i < count; ++i) {
    NxObjId id;
    i16 link = 0;
    const u8* unused = nullptr;
    rc = BeginGet(kObjId + kLinkValue + RecordHeadSize(), unused);
    if (rc == ERR_NXC_PROTOCOL) rc = ERR_NXC_DATA_LOST;  // the body ended inside the batch
    if (rc == 0) rc = GetData(&id, NxOBJID_T, 1);
    if (rc == 0) rc = GetData(&link, Nx2B_T, 1);
    if (rc != 0) return rc;
    NxPersClassBuffer buffer(resource, NxFLAT);
    u16 registered = 0, found = 0;
    rc = buffer.Register(registered, id, found, -1, mode);
    if (rc == 0 && registered == 0) rc = ERR_NX_ALREADY_DELETED;
    if (rc == 0) rc = GetDataBuf(&buffer);
    if (rc != 0) return rc;
    NxBufInfo* info = buffer.GetBufInfo();
    info->ClrWaitForOtherThreads(nullptr);
    rc = buffers->Add(buffer);
    if (rc != 0) return rc;
    buffer.Init();  // the batch holds its own link from here on
    // The sender's link count is its own; only its hold mark carries over.
    if ((static_cast<u16>(link) & NxBI_HOLD_MARK) != 0 && !info->IsHeld()) (void)info->Hold();
  }
  return 0;
}
