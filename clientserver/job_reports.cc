// The payload forms of what checks and the server report item by item:
// seal-verify data, corrupted-record identifiers, database events and
// process information items. Each reader appends one item to its list, and
// takes the item whole or not at all: a cut item leaves the list as it was.
#include <memory>
#include <new>

#include "clientserver/nixo_com_job.h"
#include "inc/internal/nxeventlogreader.h"
#include "inc/nxerror.h"
#include "inc/nxprocinfo.h"
#include "inc/nxstring.h"
#include "inc/nxtypmgr.h"
#include "nxcore/inc/nx_lock_watch_args.h"
#include "nxcore/inc/nxrecordident.h"
#include "nxcore/inc/nxsealverify.h"

namespace {

// Partner version from which an event carries its time stamp.
constexpr int kEventStamp = 0x954;

}  // namespace

// Seal-verify data: the object's reference, its seal (big-endian by its
// type) and the flags word.
int NxNixoComJob::PutSealVerifyData(const NxSealVerifyData* data) {
  if (data == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  int rc = AssureMoreSpace(kSealVerifySize);
  if (rc == 0) rc = PutData(&data->ref, NxREF_T, 1);
  if (rc == 0) rc = PutData(&data->seal, NxSEAL_T, 1);
  if (rc == 0) rc = PutData(&data->flags, NxU2B_T, 1);
  return rc;
}

int NxNixoComJob::GetSealVerifyData(NxSealVerifyDataList* list) {
  if (list == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  const u8* unused = nullptr;
  int rc = BeginGet(kSealVerifySize, unused);
  if (rc != 0) return rc;
  NxSealVerifyData item;
  rc = GetData(&item.ref, NxREF_T, 1);
  if (rc == 0) rc = GetData(&item.seal, NxSEAL_T, 1);
  if (rc == 0) rc = GetData(&item.flags, NxU2B_T, 1);
  if (rc != 0) return rc;
  return list->Insert(list->GetCount(), &item);
}

// Corrupted-record identifier: the block, the record's kind, the object's
// reference, the stamp.
int NxNixoComJob::PutDataCRIdentifier(const NxRecordIdentifier* id) {
  if (id == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  const u16 kind = static_cast<u16>(id->recordType);
  int rc = AssureMoreSpace(kRecordIdentifierSize);
  if (rc == 0) rc = PutData(&id->block, NxU4B_T, 1);
  if (rc == 0) rc = PutData(&kind, NxU2B_T, 1);
  if (rc == 0) rc = PutData(&id->ref, NxREF_T, 1);
  if (rc == 0) rc = PutData(&id->stamp, NxU4B_T, 1);
  return rc;
}

int NxNixoComJob::GetDataCRIdentifier(NxRecordIdentifierList* list) {
  if (list == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  const u8* unused = nullptr;
  int rc = BeginGet(kRecordIdentifierSize, unused);
  if (rc != 0) return rc;
  NxRecordIdentifier id;
  u16 kind = 0;
  rc = GetData(&id.block, NxU4B_T, 1);
  if (rc == 0) rc = GetData(&kind, NxU2B_T, 1);
  if (rc == 0) rc = GetData(&id.ref, NxREF_T, 1);
  if (rc == 0) rc = GetData(&id.stamp, NxU4B_T, 1);
  if (rc != 0) return rc;
  id.recordType = kind;
  return list->Insert(list->GetCount(), &id);
}

// Database event: group, id, error code, error text and, for partners from
// 0x954 on, the time stamp. The caller stays on the side that logged it.
int NxNixoComJob::PutDataDBEvent(const NxDatabaseEvent* event) {
  if (event == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  const u32 numbers[2] = {event->GetEventGroup(), event->GetEventId()};
  const i32 code = event->GetErrorCode();
  int rc = PutData(numbers, NxU4B_T, 2);
  if (rc == 0) rc = PutData(&code, NxINT_T, 1);
  if (rc == 0) rc = PutData(&event->GetErrorText(), NxSTRING_T, 1);
  if (rc == 0 && PartnersProtocol() >= kEventStamp) {
    rc = PutData(&event->GetTimestamp(), NxDATIME_T, 1);
  }
  return rc;
}

int NxNixoComJob::GetDataDBEvent(NxDatabaseEventList* list) {
  if (list == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  const u8* unused = nullptr;
  int rc = BeginGet(SmallestEvent(), unused);
  if (rc != 0) return rc;
  // Checked whole before anything is taken: a cut event consumes nothing.
  const u32 textSize = StringSizeAt(3 * kU32Size);
  const u32 stampSize = PartnersProtocol() >= kEventStamp ? kDateTimeSize : 0;
  if (textSize == 0 || Rest() - 3 * kU32Size - textSize < stampSize) return ERR_NXC_DATA_LOST;
  u32 numbers[2] = {0, 0};
  i32 code = 0;
  NxString text;
  NxDateTime stamp = NxDateTime::NullValue();
  rc = GetData(numbers, NxU4B_T, 2);
  if (rc == 0) rc = GetData(&code, NxINT_T, 1);
  if (rc == 0) rc = GetData(&text, NxSTRING_T, 1);
  if (rc == 0 && stampSize != 0) rc = GetData(&stamp, NxDATIME_T, 1);
  if (rc != 0) return rc;
  auto* event = new (std::nothrow) NxDatabaseEvent(numbers[0], numbers[1], code, text, stamp);
  if (event == nullptr) return ERR_NX_MEMORY;
  return list->Append(event);
}

// Process information item: the process id in 16 bits (form 0) or 32 bits
// (form 1), four counters, the start time and three names.
int NxNixoComJob::PutDataProcessInfoItem(const NxProcessInfoItem* item, u16 form) {
  if (item == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  int rc = 0;
  if (form == 0) {
    const u16 pid = static_cast<u16>(item->pid);
    rc = PutData(&pid, NxU2B_T, 1);
  } else {
    rc = PutData(&item->pid, NxU4B_T, 1);
  }
  const u32 counters[4] = {item->threadCount, item->requestedThreadCount, item->messagesIn,
                           item->messagesOut};
  const NxString names[3] = {item->databaseName, item->information, item->hostName};
  if (rc == 0) rc = PutData(counters, NxU4B_T, 4);
  if (rc == 0) rc = PutData(&item->started, NxDATIME_T, 1);
  if (rc == 0) rc = PutData(names, NxSTRING_T, 3);
  return rc;
}

int NxNixoComJob::GetDataProcessInfoItem(NxProcessInfoList* list, u16 form) {
  if (list == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  const u32 pidSize = form == 0 ? kU16Size : kU32Size;
  const u32 fixed = pidSize + 4 * kU32Size + kDateTimeSize;
  const u8* unused = nullptr;
  int rc = BeginGet(SmallestProcessInfo(form), unused);
  if (rc != 0) return rc;
  // The three names are held against the body before anything is taken.
  u32 at = fixed;
  for (int i = 0; i < 3; ++i) {
    const u32 size = StringSizeAt(at);
    if (size == 0) return ERR_NXC_DATA_LOST;
    at += size;
  }
  auto item = std::unique_ptr<NxProcessInfoItem>(new (std::nothrow) NxProcessInfoItem());
  if (item == nullptr) return ERR_NX_MEMORY;
  if (form == 0) {
    u16 pid = 0;
    rc = GetData(&pid, NxU2B_T, 1);
    item->pid = pid;
  } else {
    rc = GetData(&item->pid, NxU4B_T, 1);
  }
  u32 counters[4] = {0, 0, 0, 0};
  NxString names[3];
  if (rc == 0) rc = GetData(counters, NxU4B_T, 4);
  if (rc == 0) rc = GetData(&item->started, NxDATIME_T, 1);
  if (rc == 0) rc = GetData(names, NxSTRING_T, 3);
  if (rc != 0) return rc;
  item->threadCount = counters[0];
  item->requestedThreadCount = counters[1];
  item->messagesIn = counters[2];
  item->messagesOut = counters[3];
  item->databaseName = names[0];
  item->information = names[1];
  item->hostName = names[2];
  return list->Append(item.release());  // the list owns it, also on failure
}

u32 NxNixoComJob::SmallestEvent() const {
  return 3 * kU32Size + kStringMinSize +
         (PartnersProtocol() >= kEventStamp ? kDateTimeSize : 0);
}

u32 NxNixoComJob::SmallestProcessInfo(u16 form) {
  return (form == 0 ? kU16Size : kU32Size) + 4 * kU32Size + kDateTimeSize + 3 * kStringMinSize;
}

// The lock and watch specifications of one request behind a presence
// mask; the lock specification always in its form for partners above 9.
// The explicit none (the all-ones pointers) goes as absent.
int NxNixoComJob::PutData(const NxLockSpec* lock, const NxWatchSpec* watch) {
  if (!nxspec::Given(lock)) lock = nullptr;
  if (!nxspec::Given(watch)) watch = nullptr;
  const u8 mask = static_cast<u8>((lock != nullptr ? 1 : 0) | (watch != nullptr ? 2 : 0));
  int rc = PutData(&mask, NxU1B_T, 1);
  if (rc == 0 && lock != nullptr) rc = PutLockSpec(*lock, false);
  if (rc == 0 && watch != nullptr) rc = PutData(watch);
  return rc;
}

int NxNixoComJob::GetData(NxLockSpec*& lock, NxWatchSpec*& watch) {
  u8 mask = 0;
  int rc = GetData(&mask, NxU1B_T, 1);
  if (rc != 0) return rc;
  if ((mask & 1) != 0) {
    rc = GetLockSpec(lock, false);
    if (rc != 0) return rc;
  } else {
    lock = nullptr;
  }
  if ((mask & 2) != 0) return GetData(watch);
  watch = nullptr;
  return 0;
}
