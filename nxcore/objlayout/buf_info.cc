// The shared record bytes of an object at one transaction level, and the
// owner wait around filling them.
#include "inc/nxbufinfo.h"

#include <cstdint>
#include <cstring>
#include <mutex>

#include "inc/nxconfig.h"
#include "inc/nxerror.h"
#include "inc/nxinit.h"
#include "inc/nxrecordheader.h"
#include "inc/nxroot.h"
#include "inc/nxthread.h"
#include "inc/nxthreadmgr.h"
#include "inc/nxtypmgr.h"
#include "inc/tools/nxbyteorder.h"
#include "inc/tools/nxhooks.h"
#include "nxcore/inc/nxcheckers.h"

std::atomic<i32> NxBusyWaitCSTimeOut{-2};

namespace {

// The locks that measure variable-length values in shared records, chosen
// by the record's address.
std::mutex& MeasureLockOf(const void* record) {
  static std::mutex locks[64];
  return locks[(reinterpret_cast<uintptr_t>(record) >> 7) % 64];
}

constexpr i32 kTimeOutUnread = -2;
constexpr i32 kDefaultTimeOut = 60000;  // "criticalSectionTimeout", milliseconds
constexpr int kLongestStep = 1024;      // the steps stop doubling here

void PlatformSleep(int milliseconds) { NxThreadSwitchWithDelay(milliseconds); }

std::atomic<NxBusyWaitCS::SleepFunction> g_sleep{&PlatformSleep};

NxTLS* ThreadOf(NxTLS* t) { return t != nullptr ? t : NxTLS::GetThreadLocalStorage(); }

// The configured limit, read once from the configuration of a started
// kernel (before start-up the default serves without being kept).
i32 ConfiguredTimeOut() {
  i32 limit = NxBusyWaitCSTimeOut.load(std::memory_order_relaxed);
  if (limit != kTimeOutUnread) return limit;
  if (pNIXO == nullptr || pNIXO->config == nullptr) return kDefaultTimeOut;
  int value = kDefaultTimeOut;
  (void)pNIXO->config->Get("criticalSectionTimeout", value, nullptr);  // absent: the default
  // A limit set meanwhile (by a racing first reader or a test) stays.
  i32 unread = kTimeOutUnread;
  if (!NxBusyWaitCSTimeOut.compare_exchange_strong(unread, value, std::memory_order_relaxed)) {
    return unread;
  }
  return value;
}

// Up to one section for all, the owner is a plain mark: no thread waits.
bool OwnerIsPlainMark() {
  NxThreadMgr* manager = NxRoot::ThreadMgr();
  return manager != nullptr && manager->GetConcurrencyLevel() <= NxThreadMgr::GetOneCS();
}

}  // namespace

// ---------------------------------------------------------------------------
// NxBusyWaitCS

NxBusyWaitCS::SleepFunction NxBusyWaitCS::SetSleepFunction(SleepFunction sleep) {
  return g_sleep.exchange(sleep != nullptr ? sleep : &PlatformSleep);
}

int NxBusyWaitCS::Begin() { return Begin(nullptr, -1); }

int NxBusyWaitCS::Begin(NxTLS* t, int timeout) {
  const i32 configured = ConfiguredTimeOut();
  t = ThreadOf(t);
  if (owningThread.load(std::memory_order_acquire) == t) return 0;  // re-entry, not counted
  if (OwnerIsPlainMark()) {
    owningThread.store(t, std::memory_order_release);
    return 0;
  }
  const i64 limit = timeout >= 0 ? timeout : configured;
  int step = 1;
  i64 waited = 0;
  for (;;) {
    if (TryBegin(t) == nullptr) return 0;
    waited += step;
    if (step <= 999) step *= 2;
    if (limit >= 0 && waited > limit) return ERR_NX_CS_TIMEOUT;
    if (NIXO_Service_hasStopped() != 0) return ERR_NX_BREAK;
    g_sleep.load()(step);
  }
}

NxTLS* NxBusyWaitCS::TryBegin(NxTLS* t) {
  t = ThreadOf(t);
  NxTLS* expected = nullptr;
  if (owningThread.compare_exchange_strong(expected, t, std::memory_order_acquire,
                                           std::memory_order_acquire)) {
    return nullptr;
  }
  return expected;
}

void NxBusyWaitCS::Exit() { owningThread.store(nullptr, std::memory_order_release); }

void NxBusyWaitCS::Exit(NxTLS* /*t*/) { Exit(); }

void NxBusyWaitCS::ExitIfOwner(NxTLS* t) {
  NxTLS* expected = ThreadOf(t);
  (void)owningThread.compare_exchange_strong(expected, nullptr, std::memory_order_release,
                                             std::memory_order_relaxed);
}

bool NxBusyWaitCS::IamResponsible() const { return IamResponsible(nullptr); }

bool NxBusyWaitCS::IamResponsible(NxTLS* t) const {
  return owningThread.load(std::memory_order_acquire) == ThreadOf(t);
}

bool NxBusyWaitCS::IsAvail() const {
  return owningThread.load(std::memory_order_acquire) == nullptr;
}

// ---------------------------------------------------------------------------
// NxBufInfo

NxBufInfo::NxBufInfo(NxThreadMgr* threadMgr, unsigned granularity, u16 prefixSize, unsigned size)
    : threadMgr_(threadMgr),
      data_(static_cast<int>(size + prefixSize), static_cast<int>(granularity == 0 ? 8 : granularity)),
      prefixSize_(prefixSize) {
  Init();
}

void NxBufInfo::Init() {
  oid_.SetNull();
  // A recycled record must not keep the preload dependency of its last
  // object: dropping that object would take the new owner's link.
  dependOid_.SetNull();
  level_ = 0;
  linkWord_ = 0;
  copiedWord_ = 0;
  next_ = nullptr;
  chainOwner_ = nullptr;
  dataLen_ = 0;
  flags_.store(0, std::memory_order_relaxed);
  objDesc_.store(nullptr, std::memory_order_relaxed);
  modified_ = 0;
  if (prefixSize_ != 0 && data_.SizeGet() >= prefixSize_) {
    std::memset(data_.GetPtr(0), 0, prefixSize_);
  }
}

bool NxBufInfo::Grow(u64 len) {
  if (len <= dataLen_) return true;
  const u64 bytes = len + prefixSize_;
  if (bytes > 0x7FFFFFFFu) return false;
  const int oldSize = data_.SizeGet();
  if (static_cast<u64>(oldSize) < bytes && data_.SizeSet(static_cast<int>(bytes)) != 0) {
    return false;
  }
  // Bytes that become data are zero, so no stale bytes of a recycled
  // record reach a stored record.
  std::memset(data_.GetPtr(0) + prefixSize_ + dataLen_, 0, static_cast<size_t>(len - dataLen_));
  dataLen_ = static_cast<u32>(len);
  return true;
}

// The type's descriptor is looked up once per value: a record's values are
// read one by one on every load, and the manager's own calls would look it
// up again for the size, the measure and the load.
u32 NxBufInfo::StoredLength(unsigned pos, const NxTypeDescriptor* type, int count) {
  if (count < 0 || pos >= dataLen_) return 0;
  const u64 at = static_cast<u64>(prefixSize_) + pos;
  if (at >= static_cast<u64>(data_.SizeGet())) return 0;
  u32 length = 0;
  if (type->fixed != 0) {
    length = type->sizeGet(nullptr, NX_FORMAT_MEMORY, NX_FORMAT_RECORD, static_cast<u32>(count));
  } else if (!NxTypeMgr::MeasureStored(type, data_.GetPtr(static_cast<int>(at)),
                                       static_cast<u32>(data_.SizeGet() - static_cast<i64>(at)),
                                       NX_FORMAT_RECORD, static_cast<u32>(count), length)) {
    // Measured inside the record bytes, so a damaged length cannot lead
    // the type manager past them. A measure through the memory file
    // starts at the record's position, which every reader of a shared
    // record moves: one such measure of a record at a time. (A string's
    // measure above reads the bytes alone, which no reader changes.)
    std::lock_guard<std::mutex> measuring(MeasureLockOf(this));
    u32 window = 1;
    if (data_.Seek(static_cast<int>(at), NxMF_START, &window) == nullptr) return 0;
    length = type->sizeGetFromMemFile(&data_, NX_FORMAT_RECORD, static_cast<u32>(count));
  }
  if (length == 0 || static_cast<u64>(pos) + length > dataLen_) return 0;
  return length;
}

u32 NxBufInfo::Get(unsigned pos, void* value, char typeId, NxTypeMgr* types, int count) {
  if (types == nullptr) return 0;
  const NxTypeDescriptor* type = types->Descriptor(typeId);
  const u32 length = StoredLength(pos, type, count);
  if (length == 0 || value == nullptr) return length;
  return type->load(value, data_.GetPtr(prefixSize_ + static_cast<int>(pos)), NX_FORMAT_RECORD,
                    static_cast<u32>(count));
}

u32 NxBufInfo::GetPtr(unsigned pos, char typeId, NxTypeMgr* types, int count, void*& ptr) {
  ptr = nullptr;
  if (types == nullptr) return 0;
  const u32 length = StoredLength(pos, types->Descriptor(typeId), count);
  if (length != 0) ptr = data_.GetPtr(prefixSize_ + static_cast<int>(pos));
  return length;
}

// As for a read, the type's descriptor is looked up once per value: every
// store puts each member's value and each offset word through here, and the
// manager's DiskLenGet and Store would each look it up again.
u32 NxBufInfo::Put(unsigned pos, void* value, char typeId, NxTypeMgr* types, int count) {
  if (types == nullptr || count < 0) return 0;
  const NxTypeDescriptor* type = types->Descriptor(typeId);
  const u32 n = static_cast<u32>(count);
  // Only a fixed size can be told without the values (the manager's
  // DiskLenGet refuses the others).
  if (value == nullptr && n != 0 && type->fixed == 0) return 0;
  const u32 length = type->sizeGet(value, NX_FORMAT_MEMORY, NX_FORMAT_RECORD, n);
  // A size function answers a negative code as a huge length.
  if (length == 0 || length > 0x7FFFFFFFu) return 0;
  if (!Grow(static_cast<u64>(pos) + length)) return 0;
  return type->store(data_.GetPtr(prefixSize_ + static_cast<int>(pos)), value, NX_FORMAT_RECORD, n);
}

int NxBufInfo::Resize(unsigned len) { return Grow(len) ? 0 : ERR_NX_MEMORY; }

u32 NxBufInfo::AddBlanks(unsigned count, unsigned pos) {
  return Grow(static_cast<u64>(pos) + count) ? count : 0;
}

void NxBufInfo::SetDataLen(unsigned len) {
  const u32 held = data_.SizeGet() > prefixSize_ ? static_cast<u32>(data_.SizeGet()) - prefixSize_ : 0;
  const u32 wanted = len > prefixSize_ ? len - prefixSize_ : 0;
  dataLen_ = wanted < held ? wanted : held;
}

int NxBufInfo::ResizeData(unsigned len) {
  const u64 bytes = static_cast<u64>(len) + prefixSize_;
  if (bytes > 0x7FFFFFFFu) return ERR_NX_MEMORY;
  if (static_cast<u64>(data_.SizeGet()) >= bytes) return 0;
  return data_.SizeSet(static_cast<int>(bytes)) == 0 ? 0 : ERR_NX_MEMORY;
}

u32 NxBufInfo::ReadHeader(NxRecordHeader& header) {
  // A record shorter than a header has none to read.
  if (dataLen_ < NxRECORD_HEADER_SIZE ||
      static_cast<u64>(data_.SizeGet()) < static_cast<u64>(prefixSize_) + NxRECORD_HEADER_SIZE) {
    header = NxRecordHeader();
    return 0;
  }
  NxRecordHeader::Load(&header, data_.GetPtr(prefixSize_), NX_FORMAT_RECORD, 1);
  header.blkid = HeaderBlock();
  return NxRECORD_HEADER_SIZE;
}

u32 NxBufInfo::HeaderBlock() {
  u32 block = 0;
  if (oid_.B != 0) {
    block = oid_.B;
  } else if (prefixSize_ >= 4 && data_.SizeGet() >= 4) {
    LongStoreOne(&block, data_.GetPtr(0), NX_FORMAT_RECORD);
  }
  return block;
}

bool NxBufInfo::ReadStoredU32(unsigned pos, u32& value) {
  const u64 at = static_cast<u64>(prefixSize_) + pos;
  if (static_cast<u64>(pos) + 4 > dataLen_ || at + 4 > static_cast<u64>(data_.SizeGet())) {
    return false;
  }
  value = NxLoadOne<u32>(data_.GetPtr(static_cast<int>(at)), NX_FORMAT_RECORD);
  return true;
}

u32 NxBufInfo::WriteHeader(const NxRecordHeader& header) {
  if (!Grow(NxRECORD_HEADER_SIZE)) return 0;
  NxRecordHeader::Store(data_.GetPtr(prefixSize_), &header, NX_FORMAT_RECORD, 1);
  oid_.B = header.blkid;
  return NxRECORD_HEADER_SIZE;
}

u16 NxBufInfo::IncrementLinkCount() {
  CSChecker lock("NxBufInfo::IncrementLinkCount", NxCS_BUFFER_COLL, threadMgr_);
  return nts_IncrementLinkCount();
}

u16 NxBufInfo::nts_IncrementLinkCount() {
  linkWord_ = static_cast<u16>(linkWord_ + 1);
  return linkWord_;
}

u16 NxBufInfo::Hold() {
  CSChecker lock("NxBufInfo::Hold", NxCS_BUFFER_COLL, threadMgr_);
  linkWord_ = static_cast<u16>((linkWord_ + 1) | NxBI_HOLD_MARK);
  return linkWord_;
}

u16 NxBufInfo::nts_DecrementLinkCount() {
  const bool held = (linkWord_ & NxBI_HOLD_MARK) != 0;
  u16 count = linkWord_ & NxBI_LINK_COUNT_MASK;
  linkWord_ = count;
  if (count == 0) return 0;
  --count;
  const u16 reported = count;
  // The hold's own link goes with the first release after it.
  if (held && count != 0) --count;
  linkWord_ = count;
  return reported;
}

int NxBufInfo::IamResponsible(NxTLS* t) const { return owner_.IamResponsible(t) ? 1 : 0; }

int NxBufInfo::SetWaitForOtherThreads(NxTLS* t) {
  for (;;) {
    const int rc = owner_.Begin(t, -1);
    if (rc == 0 || rc == ERR_NX_BREAK || rc == ERR_NX_CS_TIMEOUT) return rc;
  }
}

NxTLS* NxBufInfo::SetWaitForOtherThreadsIfAvailable(NxTLS* t) { return owner_.TryBegin(t); }

int NxBufInfo::WaitForOtherThreads(NxTLS* t) {
  // The owner waiting for itself would free its own hold.
  if (owner_.IamResponsible(t)) return 0;
  const int rc = SetWaitForOtherThreads(t);
  if (rc == 0) owner_.Exit(t);
  return rc;
}

void NxBufInfo::ClrWaitForOtherThreads(NxTLS* t) { owner_.ExitIfOwner(t); }
