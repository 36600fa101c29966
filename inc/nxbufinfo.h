// The shared record of an object inside a transaction resource, and the
// owner wait that lets one thread fill it while others wait.
//
// NxBufInfo holds the record bytes of one object at one transaction
// nesting level: a MemFile with a prefix of prefix-size bytes, then the
// record (header and class part). It is shared by every persistent buffer,
// every record batch and the resource's buffer collection, which count its
// link word; the buffer collection owns it and frees or recycles it when no
// link is left.
//
// NxBusyWaitCS is the record's owner: the thread that fills the record from
// the database. Other threads that register the same object wait, sleeping
// in growing steps, until the owner lets go.
//
// Thread-safety: the link word is changed under critical section 8
// (NxCS_BUFFER_COLL) of the record's thread manager (the nts_ forms expect
// the caller to hold it); the flags and the descriptor are atomic, as
// readers of a shared record mark it and take its descriptor while others
// read it. The object id's L and H are the
// record's key in the collection and stay as registered; the owner sets
// the block number (B) while other threads search the collection. The
// owner is an atomic; freeing it publishes the record bytes to the threads
// that take it next. The record bytes are written only by the owner while
// it fills the record, otherwise by the thread that stores the object.
#ifndef NX_INC_NXBUFINFO_H_
#define NX_INC_NXBUFINFO_H_

#include <atomic>

#include "inc/nxexport.h"
#include "inc/nxobjid.h"
#include "inc/tools/memfile.h"
#include "sys/nxplatform.h"

class NxBufferCollection;
class NxObjDesc;
class NxRecordHeader;
class NxThreadMgr;
class NxTLS;
class NxTypeMgr;
struct NxTypeDescriptor;

// Flag bits of NxBufInfo.
#define NxBI_DELETED 0x0001u      // the object was deleted at this level
#define NxBI_CACHED 0x0002u       // the record sits in the collection's cache ring
#define NxBI_DAMAGED 0x0008u      // a position beyond the data was asked for
#define NxBI_REGISTERED_2 0x0010u   // registered in mode 2 (buffer collection)
#define NxBI_REGISTERED_16 0x0020u  // registered in mode 16 (buffer collection)
#define NxBI_ALONE 0x0040u          // one reader's own record, outside the collection's map

// Bits of the link word.
#define NxBI_LINK_COUNT_MASK 0x7FFFu
#define NxBI_HOLD_MARK 0x8000u

// The process-wide wait limit in milliseconds; -2 until the configuration
// key "criticalSectionTimeout" (default 60000) was read; a negative limit
// waits without end.
NX_EXPORT extern std::atomic<i32> NxBusyWaitCSTimeOut;

class NX_EXPORT NxBusyWaitCS {
 public:
  // The sleep between two tries (milliseconds); NxThreadSwitchWithDelay
  // unless a test installs its own.
  using SleepFunction = void (*)(int milliseconds);

  NxBusyWaitCS() = default;
  NxBusyWaitCS(const NxBusyWaitCS&) = delete;
  NxBusyWaitCS& operator=(const NxBusyWaitCS&) = delete;

  // The calling thread, the configured limit.
  int Begin();
  // Takes the lock for t (null: the calling thread) within timeout
  // milliseconds (negative: the configured limit). 0 when taken or already
  // held by t; ERR_NX_CS_TIMEOUT after the limit, ERR_NX_BREAK once the
  // service was told to stop (the lock not taken in either case). At
  // concurrency levels up to one section for all, the owner is set without
  // waiting.
  int Begin(NxTLS* t, int timeout);
  // Free the lock, whoever holds it.
  void Exit();
  void Exit(NxTLS* t);
  // One try: the owner becomes t (null: the calling thread) when there is
  // none; answers the previous owner (null: t owns it now).
  NxTLS* TryBegin(NxTLS* t);
  // Frees the lock only when t (null: the calling thread) holds it.
  void ExitIfOwner(NxTLS* t);
  bool IamResponsible() const;
  bool IamResponsible(NxTLS* t) const;
  bool IsAvail() const;
  NxTLS* Owner() const { return owningThread.load(std::memory_order_acquire); }

  // Installs a sleep (null: the platform's) and answers the previous one.
  static SleepFunction SetSleepFunction(SleepFunction sleep);

  std::atomic<NxTLS*> owningThread{nullptr};
};

class NX_EXPORT NxBufInfo {
 public:
  // Record bytes of size + prefix size bytes (granularity as MemFile takes
  // it), both object ids zero, no owner; then Init.
  NxBufInfo(NxThreadMgr* threadMgr, unsigned granularity, u16 prefixSize, unsigned size);
  ~NxBufInfo() = default;
  NxBufInfo(const NxBufInfo&) = delete;
  NxBufInfo& operator=(const NxBufInfo&) = delete;

  // Own and dependency ids zero, level 0, link word 0, copied word 0,
  // next and chain owner null, data length 0, flags 0, descriptor null, not modified,
  // prefix bytes zeroed.
  // Used again when a released record is recycled.
  void Init();

  // Values at pos (relative to the record's start, after the prefix), in
  // stored form (format 1). Get answers the bytes loaded, or with a null
  // value the stored length (a skip); 0 when the stored length is 0 or
  // would run past the data length. GetPtr points ptr at the stored bytes
  // (null on failure) and answers their length.
  u32 Get(unsigned pos, void* value, char typeId, NxTypeMgr* types, int count);
  u32 GetPtr(unsigned pos, char typeId, NxTypeMgr* types, int count, void*& ptr);
  // Stores the memory values at pos and grows the data length to cover
  // them; the stored length, or 0 when the record could not grow.
  u32 Put(unsigned pos, void* value, char typeId, NxTypeMgr* types, int count);
  // Grows the data length to len (never shrinks); bytes added are zero.
  // 0, or ERR_NX_MEMORY when the record could not grow.
  int Resize(unsigned len);
  // Grows the data length to pos + count unless it is longer already;
  // count, or 0 when the record could not grow.
  u32 AddBlanks(unsigned count, unsigned pos);
  // Data length = len - prefix size (after a read from the database),
  // never more than the record bytes hold.
  void SetDataLen(unsigned len);
  // Grows the record bytes to hold prefix + len bytes; the data length
  // stays. 0 or ERR_NX_MEMORY.
  int ResizeData(unsigned len);

  // The header at the record's start: 12, or 0 and an all-zero header when
  // the record holds no header. blkid comes from the own id, else from the
  // first four prefix bytes.
  u32 ReadHeader(NxRecordHeader& header);
  // The blkid ReadHeader gives a header: the own id's block, else the
  // first four prefix bytes (0 without either).
  u32 HeaderBlock();
  // The stored 4-byte unsigned at record position pos, when it lies
  // wholly inside the record's data: the answer of Get with NxU4B_T,
  // without the type manager (the offset table is read on every load).
  bool ReadStoredU32(unsigned pos, u32& value);
  // Stores the header (the data length becomes at least 12) and takes its
  // blkid into the own id. 12, or 0 when the record could not grow.
  u32 WriteHeader(const NxRecordHeader& header);

  // Link word changes under section 8: the new word. A held record counts
  // one link more and carries the hold mark until its next release.
  u16 IncrementLinkCount();
  // The same for a caller in section 8 already (the collection's register,
  // once per read). REQUIRES: the caller holds section 8.
  u16 nts_IncrementLinkCount();
  u16 Hold();
  // Clears the hold mark and drops one link, and one more when the hold
  // mark was set; answers the count after the first drop (0 when there was
  // none). REQUIRES: the caller holds section 8.
  u16 nts_DecrementLinkCount();

  // The owner wait (null: the calling thread).
  int IamResponsible(NxTLS* t) const;
  // Retries until t owns the record: 0, or ERR_NX_BREAK / ERR_NX_CS_TIMEOUT.
  int SetWaitForOtherThreads(NxTLS* t);
  // One try: the previous owner (null: t owns the record now).
  NxTLS* SetWaitForOtherThreadsIfAvailable(NxTLS* t);
  // Waits until the owner lets go (taking and freeing the lock): 0, or
  // ERR_NX_BREAK / ERR_NX_CS_TIMEOUT. 0 at once for the owner itself.
  int WaitForOtherThreads(NxTLS* t);
  // Frees the record when t owns it.
  void ClrWaitForOtherThreads(NxTLS* t);
  bool HasOwner() const { return !owner_.IsAvail(); }

  // Fields of the buffer collection and its users.
  NxBufInfo* GetNext() const { return next_; }
  NxBufInfo* GetPrevLevel() const { return next_; }
  void SetNext(NxBufInfo* next) { next_ = next; }
  u64 GetCopiedWord() const { return copiedWord_; }
  void SetCopiedWord(u64 word) { copiedWord_ = word; }
  NxThreadMgr* GetThreadMgr() const { return threadMgr_; }
  const NxObjId& GetDependOID() const { return dependOid_; }
  void SetDependOID(const NxObjId& id) { dependOid_ = id; }
  const NxObjId& GetOID() const { return oid_; }
  void SetOID(const NxObjId& id) { oid_ = id; }
  // The block the record was read from; the identity (L, H), which other
  // threads compare while they search the collection, stays untouched.
  void SetBlock(u32 block) { oid_.B = block; }
  MemFile* GetData() { return &data_; }
  u32 GetDataLen() const { return dataLen_; }
  u16 GetLinkWord() const { return linkWord_; }
  u16 GetLinkCount() const { return linkWord_ & NxBI_LINK_COUNT_MASK; }
  bool IsHeld() const { return (linkWord_ & NxBI_HOLD_MARK) != 0; }
  i16 GetTransactionLevel() const { return level_; }
  void SetTransactionLevel(i16 level) { level_ = level; }
  u16 GetPrefixSize() const { return prefixSize_; }
  u16 GetFlags() const { return flags_.load(std::memory_order_relaxed); }
  bool IsDeleted() const { return (GetFlags() & NxBI_DELETED) != 0; }
  bool IsDamaged() const { return (GetFlags() & NxBI_DAMAGED) != 0; }
  // Flag changes by the buffer collection and the record buffers.
  void SetFlags(u16 bits) {
    if (bits != 0) flags_.fetch_or(bits, std::memory_order_relaxed);
  }
  void ClrFlags(u16 bits) {
    if (bits != 0) flags_.fetch_and(static_cast<u16>(~bits), std::memory_order_relaxed);
  }
  // The descriptor is published to the other readers of the record with
  // everything its maker wrote into it.
  NxObjDesc* GetObjDesc() const { return objDesc_.load(std::memory_order_acquire); }
  void SetObjDesc(NxObjDesc* desc) { objDesc_.store(desc, std::memory_order_release); }
  // Clears the pointer only while it is still `desc`; whether it was.
  bool ClearObjDesc(NxObjDesc* desc) {
    return objDesc_.compare_exchange_strong(desc, nullptr, std::memory_order_acq_rel);
  }
  // The collection whose chains hold the record (null outside every
  // chain): its release finds a shared record's chain only for the last
  // link. Changed under section 8 with the chain.
  const NxBufferCollection* GetChainOwner() const { return chainOwner_; }
  void SetChainOwner(const NxBufferCollection* owner) { chainOwner_ = owner; }
  u16 IsModified() const { return modified_; }
  void SetModified(u16 modified) { modified_ = modified; }

 private:
  // The stored length of count values at pos, 0 unless they lie inside
  // the data.
  u32 StoredLength(unsigned pos, const NxTypeDescriptor* type, int count);
  // Makes the data length at least len, zero-filling what it adds.
  bool Grow(u64 len);

  NxBufInfo* next_ = nullptr;
  const NxBufferCollection* chainOwner_ = nullptr;  // not owned
  u64 copiedWord_ = 0;
  NxThreadMgr* threadMgr_;
  NxObjId dependOid_;
  NxObjId oid_;
  MemFile data_;
  NxBusyWaitCS owner_;
  u32 dataLen_ = 0;
  u16 linkWord_ = 0;
  i16 level_ = 0;
  u16 prefixSize_;
  std::atomic<u16> flags_{0};
  std::atomic<NxObjDesc*> objDesc_{nullptr};  // not owned
  u16 modified_ = 0;
};

#endif  // NX_INC_NXBUFINFO_H_
