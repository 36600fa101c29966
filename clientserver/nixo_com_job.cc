/*
 * Moves typed values between memory and a job's memory file in little-endian stored form. A put at
 * the current position asks BeginPut for room, fills the bytes and calls Produce; a get asks
 * BeginGet, which holds the size against the remaining body, reads and calls Consume. Position and
 * body length therefore move together, after a value has succeeded. Lock and watch specifications,
 * parameter sets, queries, lists and index streams are built from these steps. The partner's
 * protocol number picks the layout of several of them, so writer and reader must test the same
 * limits.
 */
#include "clientserver/nixo_com_job.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "clientserver/comm_job.h"
#include "clientserver/communication.h"
#include "inc/nxcomreg.h"
#include "inc/nxdictversinfo.h"
#include "inc/nxerrordetails.h"
#include "inc/nxerror.h"
#include "inc/nxindexstream.h"
#include "inc/nxlock.h"
#include "inc/nxobjid.h"
#include "inc/nxparamset.h"
#include "inc/nxquery.h"
#include "inc/nxquerywire.h"
#include "inc/nxstring.h"
#include "inc/nxtypmgr.h"
#include "inc/nxprocinfo.h"
#include "inc/nxwatch.h"
#include "inc/tools/memfile.h"
#include "inc/tools/nxvarray.h"
#include "nxcore/inc/nx_lock_watch_args.h"
#include "nxcore/inc/nxrecordident.h"
#include "nxcore/inc/nxsealverify.h"

namespace {

constexpr u8 kWire = NX_FORMAT_RECORD;  // little-endian stored form

// Stored sizes of the fixed types used below. On the wire.
constexpr u32 kU8 = 1, kU16 = 2, kU32 = 4, kU64 = 8, kRef = 14, kDateTime = 7;
// The least a stored string takes: its length word and an empty record.
constexpr u32 kStringMin = 2;

// Writes the low n bytes of v, lowest first, whatever the host's byte order or the alignment of p.
// With v = 0x1234 and n = 2 the bytes are 34 12; higher bytes of v are dropped.
void PutLE(u8* p, u64 v, u32 n) {
  for (u32 i = 0; i < n; ++i) p[i] = static_cast<u8>(v >> (8 * i));
}
// The reverse of PutLE: bytes 34 12 with n = 2 give 0x1234. Each byte is widened to 64 bits before
// the shift, so n may go up to 8.
u64 GetLE(const u8* p, u32 n) {
  u64 v = 0;
  for (u32 i = 0; i < n; ++i) v |= static_cast<u64>(p[i]) << (8 * i);
  return v;
}

bool IsStringType(char type) { return type == NxSTRING_T; }

}  // namespace

// Takes over the job, which the destructor deletes, and registers itself as the job's payload
// object. The type manager and the communication are only borrowed.
NxNixoComJob::NxNixoComJob(NxCommJob* job, NxTypeMgr* typeManager, NxCommunication* communication)
    : job_(job), typeManager_(typeManager), communication_(communication) {
  if (job_ != nullptr) job_->SetPayloadObject(this);
}

// The job's pointer back to this object is cleared before the job is deleted, so the job does not
// refer to a half-destroyed payload while it goes away.
NxNixoComJob::~NxNixoComJob() {
  NxCommJob* job = job_;
  job_ = nullptr;
  if (job != nullptr) {
    job->SetPayloadObject(nullptr);
    delete job;
  }
}

// Without a communication the answer is 0, which makes the version tests on lock, watch, depth,
// client and origin identifiers pick their oldest form.
int NxNixoComJob::PartnersProtocol() const {
  return communication_ != nullptr ? communication_->GetPartnersProtocol() : 0;
}

// The position can be kept before a placeholder is put and passed later to Write or Read, which
// take absolute positions. 0 also stands for a job without data.
u32 NxNixoComJob::GetPos() {
  return job_ != nullptr && job_->Data() != nullptr ? job_->Data()->Position() : 0;
}

u32 NxNixoComJob::Rest() const { return job_ != nullptr ? job_->BodyLength() : 0; }

// Checks that n bytes can be read and points at them without taking them; Consume does that. An
// empty body is ERR_NXC_PROTOCOL even for n = 0, while a body that is too short is
// ERR_NXC_DATA_LOST. Readers of sets and lists rely on this difference when the body ends between
// elements.
int NxNixoComJob::BeginGet(u32 n, const u8*& bytes) {
  if (job_ == nullptr || job_->Data() == nullptr || job_->Stage() != NxJOB_STAGE_READABLE ||
      job_->BodyLength() == 0) {
    return ERR_NXC_PROTOCOL;
  }
  MemFile* f = job_->Data();
  // Summed in 64 bits, since position plus n could wrap in 32 bits and pass the test.
  const u64 end = static_cast<u64>(f->Position()) + n;
  if (n > job_->BodyLength() || end > static_cast<u64>(f->SizeGet())) return ERR_NXC_DATA_LOST;
  bytes = f->GetPtr(static_cast<int>(f->Position()));
  return 0;
}

// Must follow a successful BeginGet for at least n bytes: nothing is checked here, and a larger n
// would wrap the unsigned body length.
void NxNixoComJob::Consume(u32 n) {
  MemFile* f = job_->Data();
  u32 none = 0;
  f->Seek(static_cast<int>(f->Position() + n), NxMF_START, &none);
  job_->SetBodyLength(job_->BodyLength() - n);
}

// Makes room for n bytes at the position and points at them, leaving position and body length
// alone. It can therefore also be called just to reserve space for several puts that follow. Take
// the pointer anew after any further growth, as the buffer may have moved.
int NxNixoComJob::BeginPut(u32 n, u8*& bytes) {
  if (job_ == nullptr || job_->Data() == nullptr || job_->Stage() != NxJOB_STAGE_WRITABLE) {
    return ERR_NXC_PROTOCOL;
  }
  MemFile* f = job_->Data();
  const u64 end = static_cast<u64>(f->Position()) + n;
  // The memory file takes its sizes and positions as int, so a message may not end beyond the
  // largest int.
  if (end > 0x7FFFFFFFu) return ERR_NXC_MESSAGE_TOO_LARGE;
  if (end > static_cast<u64>(f->SizeGet())) {
    const int rc = f->SizeSetDontShrink(static_cast<int>(end));
    if (rc < 0) return rc;
  }
  bytes = f->GetPtr(static_cast<int>(f->Position()));
  return 0;
}

// Counts the n bytes just filled as part of the body. Call it once per BeginPut that was filled,
// with no more than the room asked for.
void NxNixoComJob::Produce(u32 n) {
  MemFile* f = job_->Data();
  u32 none = 0;
  f->Seek(static_cast<int>(f->Position() + n), NxMF_START, &none);
  job_->SetBodyLength(job_->BodyLength() + n);
}

// Full stored size of the string at this offset from the position, or 0 if it does not fit; a real
// size is at least 2, so 0 is unambiguous. With 10 bytes left and offset 4, a length word of 3
// gives 5, which fits in the remaining 6; a length word of 5 gives 7 and so 0. The caller must
// have passed BeginGet first, because the data pointer is not tested here.
u32 NxNixoComJob::StringSizeAt(u32 offset) const {
  const u32 rest = Rest();
  if (offset > rest || rest - offset < kStringMin) return 0;
  MemFile* f = job_->Data();
  const u8* p = f->GetPtr(static_cast<int>(f->Position() + offset));
  const u32 size = kStringMin + static_cast<u32>(GetLE(p, 2));
  return size <= rest - offset ? size : 0;
}

// Absolute positions: a placeholder written earlier, read or overwritten
// in place; the position and the body length stay as they were.
int NxNixoComJob::Write(u32 position, u32 value) {
  if (job_ == nullptr || job_->Data() == nullptr) return ERR_NXC_PROTOCOL;
  MemFile* f = job_->Data();
  // The four bytes must already exist, as this never grows the file. The 64-bit sum keeps a
  // position such as 0xFFFFFFFE from wrapping to a small number.
  if (static_cast<u64>(position) + kU32 > static_cast<u64>(f->SizeGet())) return ERR_NX_RANGE;
  PutLE(f->GetPtr(static_cast<int>(position)), value, kU32);
  return 0;
}

int NxNixoComJob::Write(u32 position, int value) {
  return Write(position, static_cast<u32>(value));
}

// On failure value keeps what it held.
int NxNixoComJob::Read(u32 position, u32& value) {
  if (job_ == nullptr || job_->Data() == nullptr) return ERR_NXC_PROTOCOL;
  MemFile* f = job_->Data();
  if (static_cast<u64>(position) + kU32 > static_cast<u64>(f->SizeGet())) return ERR_NX_RANGE;
  value = static_cast<u32>(GetLE(f->GetPtr(static_cast<int>(position)), kU32));
  return 0;
}

int NxNixoComJob::Read(u32 position, int& value) {
  u32 v = 0;
  const int rc = Read(position, v);
  if (rc == 0) value = static_cast<int>(v);
  return rc;
}

// Moves the position only and stays within the file's size. Unlike Consume it leaves the body
// length unchanged, and it does not look at the job's stage.
int NxNixoComJob::Skip(u32 bytes) {
  if (job_ == nullptr || job_->Data() == nullptr) return ERR_NX_RANGE;
  MemFile* f = job_->Data();
  const u64 target = static_cast<u64>(f->Position()) + bytes;
  if (target > static_cast<u64>(f->SizeGet())) return ERR_NX_RANGE;
  u32 none = 0;
  f->Seek(static_cast<int>(target), NxMF_START, &none);
  return 0;
}

// Grows the file so that n bytes fit from the current position, without moving it. This spares
// repeated growth when many small puts follow.
int NxNixoComJob::AssureMoreSpace(u32 n) {
  if (job_ == nullptr || job_->Data() == nullptr) return ERR_NX_INTERNAL_ERROR;
  MemFile* f = job_->Data();
  const u64 end = static_cast<u64>(f->Position()) + n;
  if (end > 0x7FFFFFFFu) return ERR_NXC_MESSAGE_TOO_LARGE;
  if (end <= static_cast<u64>(f->SizeGet())) return 0;
  return f->SizeSetDontShrink(static_cast<int>(end));
}

void NxNixoComJob::SetService(NxComReg* service, u16 serviceCode) {
  if (job_ == nullptr || service == nullptr) return;
  job_->SetService(service->GetServiceKind(), service->GetClRegId(), serviceCode);
}

// Returns 0 even when there is no communication, so the caller has to test base itself.
int NxNixoComJob::GetBase(NxBase*& base) {
  base = communication_ != nullptr ? communication_->GetBase() : nullptr;
  return 0;
}

// Stores count values of one type. The size is computed first and the room reserved in one go;
// position and body length move only if Store wrote exactly that size.
int NxNixoComJob::PutData(const void* value, char type, u32 count) {
  if (typeManager_ == nullptr || value == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  if (!NxTypeMgr::IsValidType(type)) return ERR_NX_ILLEGAL_PARAMETER;
  const u32 n = typeManager_->DiskLenGet(type, value, kWire, count);
  // The type manager reports errors as negative numbers inside the unsigned length, hence the test
  // as int before the length is used.
  if (static_cast<int>(n) < 0) return static_cast<int>(n);
  u8* p = nullptr;
  const int rc = BeginPut(n, p);
  if (rc != 0) return rc;
  if (typeManager_->Store(type, p, value, kWire, count) != n) return ERR_NX_INTERNAL_ERROR;
  Produce(n);
  return 0;
}

// Reads count values of one type, either of fixed size or strings. The total stored size is
// settled before anything is loaded, and the bytes are consumed only at the end, so a failed call
// leaves the position where it was.
int NxNixoComJob::GetData(void* value, char type, u32 count) {
  if (typeManager_ == nullptr || value == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  if (!NxTypeMgr::IsValidType(type)) return ERR_NX_ILLEGAL_PARAMETER;
  u32 n = 0;
  if (typeManager_->IsFixed(type) != 0) {
    n = typeManager_->DiskLenGet(type, nullptr, kWire, count);
    if (static_cast<int>(n) < 0) return static_cast<int>(n);
  } else if (IsStringType(type)) {
    // Every length word is held against the body before any value is made.
    const u8* unused = nullptr;
    // StringSizeAt needs a job with data; a request for 0 bytes checks that, along with the stage
    // and a body that is not empty.
    const int gate = BeginGet(0, unused);
    if (gate != 0) return gate;
    for (u32 i = 0; i < count; ++i) {
      const u32 size = StringSizeAt(n);
      if (size == 0) return ERR_NXC_DATA_LOST;
      // Cannot overflow: each size was held against what is left after n. Two strings with length
      // words 3 and 0 take 5 and 2 bytes, so n ends at 7.
      n += size;
    }
  } else {
    // Other values of variable size do not travel as plain values.
    return ERR_NX_NOT_IMPL;
  }
  const u8* p = nullptr;
  const int rc = BeginGet(n, p);
  if (rc != 0) return rc;
  if (IsStringType(type)) {
    // Strings differ in stored size but not in memory size, so the target advances by a fixed step
    // while the source advances by each string's own length.
    const u32 memSize = typeManager_->MemLenGet(type, 1);
    u32 at = 0;
    for (u32 i = 0; i < count; ++i) {
      const u32 size = kStringMin + static_cast<u32>(GetLE(p + at, 2));
      typeManager_->Load(type, static_cast<u8*>(value) + static_cast<size_t>(i) * memSize, p + at,
                         kWire, 1);
      at += size;
    }
  } else if (typeManager_->Load(type, value, p, kWire, count) != n) {
    return ERR_NX_INTERNAL_ERROR;
  }
  Consume(n);
  return 0;
}

// Raw bytes, with no length word and no conversion; the reader must know the length from
// elsewhere.
int NxNixoComJob::PutData(const void* bytes, u32 length) {
  if (bytes == nullptr && length != 0) return ERR_NX_ILLEGAL_PARAMETER;
  u8* p = nullptr;
  const int rc = BeginPut(length, p);
  if (rc != 0) return rc;
  if (length != 0) std::memcpy(p, bytes, length);
  Produce(length);
  return 0;
}

// A length of 0 still goes through BeginGet and so fails on an empty body. Callers that may meet
// an empty last item have to step around this call.
int NxNixoComJob::GetData(void* bytes, u32 length) {
  if (bytes == nullptr && length != 0) return ERR_NX_ILLEGAL_PARAMETER;
  const u8* p = nullptr;
  const int rc = BeginGet(length, p);
  if (rc != 0) return rc;
  if (length != 0) std::memcpy(bytes, p, length);
  Consume(length);
  return 0;
}

// Writes a u32 length and then that many bytes of the source from start on. Room for both is
// reserved together, so a length word never goes out without its bytes. A null source is accepted
// with length 0.
int NxNixoComJob::PutDataMf(const MemFile* source, u32 length, u32 start) {
  if (source == nullptr && length != 0) return ERR_NX_ILLEGAL_PARAMETER;
  if (source != nullptr &&
      static_cast<u64>(start) + length > static_cast<u64>(source->SizeGet())) {
    return ERR_NX_RANGE;
  }
  u8* p = nullptr;
  const int rc = BeginPut(kU32 + length, p);
  if (rc != 0) return rc;
  PutLE(p, length, kU32);
  if (length != 0) {
    // GetPtr is not const; the source's bytes are only read.
    std::memcpy(p + kU32, const_cast<MemFile*>(source)->GetPtr(static_cast<int>(start)), length);
  }
  Produce(kU32 + length);
  return 0;
}

// Copies a length-prefixed block into target at start. The length word is only looked at first and
// taken together with the bytes, so a refused block stays unread.
int NxNixoComJob::GetDataMf(MemFile* target, u32& length, u32 start) {
  if (target == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  const u8* p = nullptr;
  int rc = BeginGet(kU32, p);
  if (rc != 0) return rc;
  const u32 n = static_cast<u32>(GetLE(p, kU32));
  // The subtraction cannot wrap, as BeginGet has just proved four bytes. With a body of 10, a
  // length of 6 passes and 7 is refused.
  if (n > Rest() - kU32) return ERR_NXC_DATA_LOST;
  if (static_cast<u64>(start) + n > 0x7FFFFFFFu) return ERR_NX_RANGE;
  rc = BeginGet(kU32 + n, p);
  if (rc != 0) return rc;
  if (n != 0 && target->Put(p + kU32, static_cast<int>(start), static_cast<int>(n)) !=
                    static_cast<int>(n)) {
    return ERR_MEMF_MEMORY;
  }
  length = n;
  Consume(kU32 + n);
  return 0;
}

// Reads the same block as GetDataMf but hands over the whole buffer where it can, which saves
// copying a large block. The target must stand at position 0.
int NxNixoComJob::StealDataMf(MemFile* target, u32& length) {
  if (target == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  if (target->Position() != 0) return ERR_NX_ILLEGAL_USAGE;
  const u8* p = nullptr;
  int rc = BeginGet(kU32, p);
  if (rc != 0) return rc;
  const u32 n = static_cast<u32>(GetLE(p, kU32));
  const u32 rest = Rest() - kU32;
  if (n > rest) return ERR_NXC_DATA_LOST;
  // Only a block that ends the body may take the buffer along, since anything after it would be
  // lost to the job. With a body of 104 and a length of 100 the rest is 100 and the buffers are
  // exchanged; with a body of 110 the rest is 106 and the block is copied.
  if (n != 0 && n == rest) {
    // The received buffer itself goes to the target, at the block's start;
    // the job keeps the target's old buffer and has no body left.
    Consume(kU32);
    job_->SetBodyLength(0);
    job_->Data()->Exchange(target);
    length = n;
    return 0;
  }
  rc = BeginGet(kU32 + n, p);
  if (rc != 0) return rc;
  if (n != 0 && target->Put(p + kU32, 0, static_cast<int>(n)) != static_cast<int>(n)) {
    return ERR_MEMF_MEMORY;
  }
  length = n;
  Consume(kU32 + n);
  return 0;
}

// Reads one query of a chain. An empty body gives ERR_NX_QUEUE_EMPTY, while the end marker gives
// ERR_NX_RANGE, so the caller can tell a list that was cut short from one that ended.
int NxNixoComJob::GetDataQry(NxBase* base, const NxClassId& classId, NxGenericQuery*& query) {
  query = nullptr;
  // A chain that ends before its end marker is cut short.
  if (job_ != nullptr && job_->Stage() == NxJOB_STAGE_READABLE && Rest() == 0) {
    return ERR_NX_QUEUE_EMPTY;
  }
  const u8* p = nullptr;
  int rc = BeginGet(0, p);
  if (rc != 0) return rc;
  // Only this query's bytes are handed to the query reader, which checks
  // every length of them: its head, and its queue when the body holds it.
  const u32 rest = Rest();
  // Newer partners send one byte more in the head, which moves the length word from offset 4 to
  // offset 5.
  const bool withByte = static_cast<u32>(PartnersProtocol()) > NxQWIRE_ATTRIBUTE_BYTE_ABOVE;
  const u32 head = withByte ? 9 : 8;
  u32 span = std::min(rest, head);
  if (rest >= head && GetLE(p, kU32) != 0) {
    // The head's last four bytes give the length of the queue behind it. With a 9-byte head, 40
    // bytes left and a length of 20 the span is 29. A length beyond the body adds nothing, and the
    // reader then sees the head alone.
    const u32 length = static_cast<u32>(GetLE(p + head - kU32, kU32));
    if (length <= rest - head) span += length;
  }
  MemQueue one(0);
  if (span != 0 && one.Put(const_cast<u8*>(p), span) != 0) return ERR_NX_MEMORY;
  // A chained query names no class of its own.
  rc = NxReadQuery(&one, static_cast<u32>(PartnersProtocol()), base,
                   classId.IsNull() ? nullptr : &classId, query);
  // The query, or the end of the list (ERR_NX_RANGE), is taken.
  if (rc == 0 || rc == ERR_NX_RANGE) Consume(one.ReadOffset());
  return rc;
}

// The query is written to a queue of its own first, so a failure there leaves the job's message
// untouched.
int NxNixoComJob::PutDataQry(NxQuery* query) {
  if (query == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  MemQueue one(0);
  const int rc = NxWriteQuery(&one, query, static_cast<u32>(PartnersProtocol()));
  if (rc < 0) return rc;
  return PutData(one.GetPtr(0), static_cast<u32>(one.SizeGet()));
}

// Partners below 0x605 get only the 32-bit oid.L of the reference, 4 bytes instead of 14.
int NxNixoComJob::PutDataOriginId(const NxRef& origin) {
  if (PartnersProtocol() < 0x605) return PutData(&origin.oid.L, NxU4B_T, 1);
  return PutData(&origin, NxREF_T, 1);
}

int NxNixoComJob::GetDataOriginId(NxRef& origin) {
  if (PartnersProtocol() < 0x605) {
    u32 l = 0;
    const int rc = GetData(&l, NxU4B_T, 1);
    if (rc != 0) return rc;
    // The old form carries oid.L alone: the other parts take their defaults, and D is set to mark
    // an origin.
    origin = NxRef();
    origin.oid.L = l;
    origin.D = NxRef::kOriginPart;
    return 0;
  }
  return GetData(&origin, NxREF_T, 1);
}

// The descriptors are read whole or not at all: their size is known from
// the partner's version before the first byte is taken.

int NxNixoComJob::PutData(const NxLockSpec* lock) {
  // The explicit none goes as the empty specification, never read through.
  return PutLockSpec(nxspec::Given(lock) ? *lock : nilLockSpec, PartnersProtocol() <= 9);
}

// A null lock still takes the bytes from the body, so the caller can pass over a specification it
// does not need.
int NxNixoComJob::GetData(NxLockSpec* lock) { return GetLockSpec(lock, PartnersProtocol() <= 9); }

// Partners up to 9 take the depth as an enumeration and no lock type;
// from 0x33 on the lock type follows the u16 depth.
int NxNixoComJob::PutLockSpec(const NxLockSpec& l, bool oldForm) {
  const u16 mode = l.mode;
  if (oldForm) {
    u8 buffer[kU16 + kU32];
    PutLE(buffer, mode, kU16);
    PutLE(buffer + kU16, static_cast<u32>(l.depth), kU32);
    return PutData(buffer, sizeof buffer);
  }
  // Six bytes in the old form, otherwise four, or five with the lock type. The type is always
  // filled in, but the length passed on decides whether it travels.
  u8 buffer[kU16 + kU16 + kU8];
  PutLE(buffer, mode, kU16);
  PutLE(buffer + kU16, static_cast<u16>(l.depth), kU16);
  buffer[4] = l.type;
  return PutData(buffer, PartnersProtocol() > 0x32 ? 5u : 4u);
}

// The size must mirror PutLockSpec for the same protocol, or every value after it is read from the
// wrong place. Where no type is sent, lock->type is left as it was.
int NxNixoComJob::GetLockSpec(NxLockSpec* lock, bool oldForm) {
  const bool withType = !oldForm && PartnersProtocol() > 0x32;
  const u32 n = oldForm ? kU16 + kU32 : (withType ? 5u : 4u);
  u8 buffer[kU16 + kU32];
  const int rc = GetData(buffer, n);
  if (rc != 0 || lock == nullptr) return rc;
  lock->mode = static_cast<NxLockMode>(GetLE(buffer, kU16));
  if (oldForm) {
    lock->depth = static_cast<NxDepthMode>(static_cast<i32>(GetLE(buffer + kU16, kU32)));
  } else {
    lock->depth = static_cast<NxDepthMode>(GetLE(buffer + kU16, kU16));
    if (withType) lock->type = buffer[4];
  }
  return 0;
}

int NxNixoComJob::PutData(const NxWatchSpec* watch) {
  const NxWatchSpec& w = nxspec::Given(watch) ? *watch : nilWatchSpec;
  // This limit has to agree with the one in PutDataOriginId: 2 + 2 + 4 = 8 bytes up to 0x604, and
  // 2 + 2 + 14 = 18 from 0x605.
  const u32 originSize = PartnersProtocol() <= 0x604 ? kU32 : kRef;
  u8* unused = nullptr;
  int rc = BeginPut(kU16 + kU16 + originSize, unused);  // grown once, all or nothing
  if (rc != 0) return rc;
  const u16 mode = w.mode;
  const u16 depth = static_cast<u16>(w.depth);
  rc = PutData(&mode, NxU2B_T, 1);
  if (rc == 0) rc = PutData(&depth, NxU2B_T, 1);
  if (rc == 0) rc = PutDataOriginId(w.originid);
  return rc;
}

int NxNixoComJob::GetData(NxWatchSpec* watch) {
  const u32 originSize = PartnersProtocol() <= 0x604 ? kU32 : kRef;
  const u8* unused = nullptr;
  // Tests the whole size without taking anything, so a short body is refused before the first
  // field is consumed.
  int rc = BeginGet(kU16 + kU16 + originSize, unused);
  if (rc != 0) return rc;
  u16 mode = 0, depth = 0;
  NxRef origin;
  rc = GetData(&mode, NxU2B_T, 1);
  if (rc == 0) rc = GetData(&depth, NxU2B_T, 1);
  if (rc == 0) rc = GetDataOriginId(origin);
  // The fields were read into locals, so watch changes only when all of them arrived. With a null
  // watch the bytes are taken and dropped.
  if (rc != 0 || watch == nullptr) return rc;
  watch->mode = mode;
  watch->depth = static_cast<NxDepthMode>(depth);
  watch->originid = origin;
  return 0;
}

// A u16 for partners above 9 and a stored enumeration for the older ones, the same split that the
// lock specification makes.
int NxNixoComJob::PutData(const NxDepthMode& depth) {
  if (PartnersProtocol() > 9) {
    const u16 v = static_cast<u16>(depth);
    return PutData(&v, NxU2B_T, 1);
  }
  const i32 v = depth;
  return PutData(&v, NxENUM_T, 1);
}

int NxNixoComJob::GetData(NxDepthMode& depth) {
  if (PartnersProtocol() > 9) {
    u16 v = 0;
    const int rc = GetData(&v, NxU2B_T, 1);
    if (rc == 0) depth = static_cast<NxDepthMode>(v);
    return rc;
  }
  i32 v = 0;
  const int rc = GetData(&v, NxENUM_T, 1);
  if (rc == 0) depth = static_cast<NxDepthMode>(v);
  return rc;
}

// The count goes first, so the set is walked twice: once until Element reports no more, once to
// write the pairs. A null set travels as count 0.
int NxNixoComJob::PutData(const NxParameterSet* params) {
  u32 count = 0;
  if (params != nullptr) {
    const std::string *name = nullptr, *value = nullptr;
    while (params->Element(count, name, value) == 0) ++count;
  }
  int rc = PutData(&count, NxU4B_T, 1);
  for (u32 i = 0; rc == 0 && i < count; ++i) {
    const std::string *name = nullptr, *value = nullptr;
    rc = params->Element(i, name, value);
    if (rc != 0) break;
    const NxString texts[2] = {NxString(name->c_str()), NxString(value->c_str())};
    rc = PutData(texts, NxSTRING_T, 2);
  }
  return rc;
}

int NxNixoComJob::GetData(NxParameterSet* params) {
  u32 count = 0;
  const u8* p = nullptr;
  int rc = BeginGet(kU32, p);
  if (rc != 0) return rc;
  count = static_cast<u32>(GetLE(p, kU32));
  // A count the rest of the body cannot hold is refused before any pair.
  if (count > (Rest() - kU32) / (2 * kStringMin)) return ERR_NXC_DATA_LOST;
  // The limit above rests on each pair needing at least two length words, 4 bytes: a body of 20
  // leaves 16 after the count and so admits at most 4 pairs.
  Consume(kU32);
  for (u32 i = 0; i < count; ++i) {
    NxString texts[2];
    rc = GetData(texts, NxSTRING_T, 2);
    if (rc == ERR_NXC_PROTOCOL) rc = ERR_NXC_DATA_LOST;  // the body ended inside the set
    if (rc != 0) return rc;
    // Without a target the pairs are still read, which leaves the position behind the set.
    if (params != nullptr) {
      const char* name = texts[0].StrGet();
      const char* value = texts[1].StrGet();
      rc = params->Append(name != nullptr ? name : "", value != nullptr ? value : "", 1);
      if (rc < 0) return rc;
    }
  }
  return 0;
}

// A null id is sent as a default one. The process id goes only to partners above 0x35, and the
// transaction id takes 8 bytes or, before NxJOB_PROTOCOL_EAFC, its low 4. The message part is thus
// 4, 8 or 12 bytes, and GetDataCID must derive the same size.
int NxNixoComJob::PutDataCID(const NxClientId* id) {
  const NxClientId none;
  const NxClientId& c = id != nullptr ? *id : none;
  const int p = PartnersProtocol();
  u8 buffer[kU32 + kU64];
  u32 n = 0;
  if (p > 0x35) {
    PutLE(buffer, c.processId, kU32);
    n += kU32;
  }
  const u32 tx = p >= NxJOB_PROTOCOL_EAFC ? kU64 : kU32;
  PutLE(buffer + n, c.transactionId, tx);
  return PutData(buffer, n + tx);
}

int NxNixoComJob::GetDataCID(NxClientId* id) {
  const int p = PartnersProtocol();
  const u32 pid = p > 0x35 ? kU32 : 0;
  const u32 tx = p >= NxJOB_PROTOCOL_EAFC ? kU64 : kU32;
  u8 buffer[kU32 + kU64];
  const int rc = GetData(buffer, pid + tx);
  if (rc != 0 || id == nullptr) return rc;
  // A partner that sends no process id leaves it at 0, not at its former value.
  id->processId = pid != 0 ? static_cast<u32>(GetLE(buffer, kU32)) : 0;
  id->transactionId = GetLE(buffer + pid, tx);
  return 0;
}

int NxNixoComJob::PutDataDictVersInfo(const NxDictVersInfo* info) {
  const NxDictVersInfo none;
  const NxDictVersInfo& d = info != nullptr ? *info : none;
  u8* unused = nullptr;
  // Reserves all 3 * 2 + 2 * 7 = 20 bytes up front, so the puts below need no further growth.
  int rc = BeginPut(3 * kU16 + 2 * kDateTime, unused);
  if (rc != 0) return rc;
  const u16 numbers[3] = {d.revision, d.layoutVersion, d.indexVersion};
  rc = PutData(numbers, NxU2B_T, 3);
  if (rc == 0) rc = PutData(&d.creationTime, NxDATIME_T, 1);
  if (rc == 0) rc = PutData(&d.modificationTime, NxDATIME_T, 1);
  return rc;
}

int NxNixoComJob::GetDataDictVersInfo(NxDictVersInfo* info) {
  const u8* unused = nullptr;
  int rc = BeginGet(3 * kU16 + 2 * kDateTime, unused);
  if (rc != 0) return rc;
  u16 numbers[3] = {0, 0, 0};
  // Everything is gathered here and copied out at the end; info stays unchanged if a read fails.
  NxDictVersInfo d;
  rc = GetData(numbers, NxU2B_T, 3);
  if (rc == 0) rc = GetData(&d.creationTime, NxDATIME_T, 1);
  if (rc == 0) rc = GetData(&d.modificationTime, NxDATIME_T, 1);
  if (rc != 0 || info == nullptr) return rc;
  d.revision = numbers[0];
  d.layoutVersion = numbers[1];
  d.indexVersion = numbers[2];
  *info = d;
  return 0;
}

// Reads an element count and refuses one the body cannot hold, before a caller reserves memory for
// it. With smallest = 14 and a body of 60, 56 bytes remain and at most 4 elements pass. A smallest
// of 0 turns the test off. On failure neither the body nor count changes.
int NxNixoComJob::GetCount(u32 smallest, u32& count) {
  const u8* p = nullptr;
  const int rc = BeginGet(kU32, p);
  if (rc != 0) return rc;
  const u32 n = static_cast<u32>(GetLE(p, kU32));
  if (smallest != 0 && n > (Rest() - kU32) / smallest) return ERR_NXC_DATA_LOST;
  Consume(kU32);
  count = n;
  return 0;
}

// Index data stream: u16 kind (0 none, 2 several keys), for kind 2 the
// number of keys and each key as a u32 length and its bytes.
int NxNixoComJob::PutDataStream(NxIndexDataStream* stream) {
  const u16 kind = stream != nullptr ? 2 : 0;
  int rc = PutData(&kind, NxU2B_T, 1);
  if (rc != 0 || stream == nullptr) return rc;
  const u32 count = stream->GetCount();
  rc = PutData(&count, NxU4B_T, 1);
  for (u32 i = 0; rc == 0 && i < count; ++i) {
    void* data = nullptr;
    u32 length = 0;
    rc = stream->Get(data, length, i);
    if (rc != 0) break;
    rc = PutData(&length, NxU4B_T, 1);
    if (rc == 0 && length != 0) rc = PutData(data, length);
  }
  return rc;
}

int NxNixoComJob::GetDataStream(NxIndexDataStream*& stream) {
  stream = nullptr;
  u16 kind = 0;
  int rc = GetData(&kind, NxU2B_T, 1);
  // Any kind other than 2 ends here with success and a null stream, so callers have to test the
  // pointer as well as the result.
  if (rc != 0 || kind != 2) return rc;
  u32 count = 0;
  rc = GetCount(kU32, count);
  if (rc != 0) return rc;
  // Responsible from the start: each key is copied once, straight from the
  // received buffer, and a stream cut short frees what it holds.
  auto* made = new (std::nothrow) NxMultipleIndexDataStream(1);
  if (made == nullptr) return ERR_NX_MEMORY;
  // Handed out before the keys are read: after a later error the caller still holds a partly
  // filled stream and has to free it.
  stream = made;
  for (u32 i = 0; i < count; ++i) {
    const u8* p = nullptr;
    rc = BeginGet(kU32, p);
    // An empty body is ERR_NXC_PROTOCOL to BeginGet, but here the count promised another key, so
    // the data was cut short.
    if (rc != 0) return rc == ERR_NXC_PROTOCOL ? ERR_NXC_DATA_LOST : rc;
    const u32 length = static_cast<u32>(GetLE(p, kU32));
    if (length > Rest() - kU32) return ERR_NXC_DATA_LOST;
    Consume(kU32);
    // An empty key may be the last thing in the body, where BeginGet would fail even for 0 bytes,
    // so it is appended without asking.
    if (length == 0) {
      rc = made->Append(nullptr, 0);
    } else {
      rc = BeginGet(length, p);
      if (rc == 0) rc = made->Append(p, length);
      if (rc == 0) Consume(length);
    }
    if (rc != 0) return rc;
  }
  return 0;
}

// A list: its element count, then the elements. Values of a fixed stored
// size go one after the other; items through their own writers and
// readers, which append to the list. Seal-verify data and record
// identifiers are held in the list by value, process information items by
// pointer.
namespace {

bool IsPointerElement(u16 code) {
  return code == NxSTREAM_PROCESS_INFO || code == NxSTREAM_PROCESS_INFO1;
}

}  // namespace

// The least an element takes on the wire, used to bound counts and to reserve room. 0 means the
// element code cannot travel as a list, which both list methods turn into ERR_NX_NOT_IMPL. Codes
// below NxRES_T are plain value types and must be of fixed size.
u32 NxNixoComJob::SmallestListElement(u16 elementCode) const {
  if (elementCode < static_cast<u16>(NxRES_T)) {
    const char type = static_cast<char>(elementCode);
    if (typeManager_ == nullptr || typeManager_->IsFixed(type) == 0) return 0;
    return typeManager_->DiskLenGet(type, nullptr, kWire, 1);
  }
  switch (elementCode) {
    case NxSTREAM_SEAL_VERIFY: return kSealVerifySize;
    case NxSTREAM_RECORD_ID: return kRecordIdentifierSize;
    case NxSTREAM_PROCESS_INFO: return SmallestProcessInfo(0);
    case NxSTREAM_PROCESS_INFO1: return SmallestProcessInfo(1);
    default: return 0;  // a list of events is no NxLList; other kinds do not append
  }
}

// Writes the count and then the elements. A list of five process information pointers, two of them
// null, goes out as count 3 and three items. A null list is count 0.
int NxNixoComJob::PutDataLList(NxLList* list, u16 elementCode) {
  const u32 smallest = SmallestListElement(elementCode);
  if (smallest == 0) return ERR_NX_NOT_IMPL;
  const u32 slots = list != nullptr ? list->GetCount() : 0;
  const bool pointers = IsPointerElement(elementCode);
  // Gives the element itself for both kinds of list: the slot's address where values are held, the
  // pointer stored in the slot where pointers are.
  auto element = [&](u32 i) -> void* {
    void* slot = list->Element(i);
    if (!pointers || slot == nullptr) return slot;
    return *static_cast<void**>(slot);
  };
  // Only the elements that exist travel, and the count says so.
  u32 count = 0;
  for (u32 i = 0; i < slots; ++i) {
    if (element(i) != nullptr) ++count;
  }
  int rc = PutData(&count, NxU4B_T, 1);
  if (rc != 0 || count == 0) return rc;
  if (elementCode < static_cast<u16>(NxRES_T)) {
    if (job_ == nullptr || job_->Data() == nullptr) return ERR_NX_INTERNAL_ERROR;
    // The product is formed in 64 bits and capped, so a huge list is refused by AssureMoreSpace
    // instead of wrapping to a small reservation.
    rc = AssureMoreSpace(
        static_cast<u32>(std::min<u64>(static_cast<u64>(smallest) * count, 0xFFFFFFFFu)));
    for (u32 i = 0; rc == 0 && i < slots; ++i) {
      rc = PutData(list->Element(i), static_cast<char>(elementCode), 1);
    }
    return rc;
  }
  for (u32 i = 0; rc == 0 && i < slots; ++i) {
    void* e = element(i);
    if (e == nullptr) continue;
    switch (elementCode) {
      case NxSTREAM_SEAL_VERIFY: rc = PutSealVerifyData(static_cast<NxSealVerifyData*>(e)); break;
      case NxSTREAM_RECORD_ID: rc = PutDataCRIdentifier(static_cast<NxRecordIdentifier*>(e)); break;
      default:
        rc = PutDataProcessInfoItem(static_cast<NxProcessInfoItem*>(e),
                                    elementCode == NxSTREAM_PROCESS_INFO ? 0 : 1);
        break;
    }
  }
  return rc;
}

// Appends to what the list already holds. The caller must pass the list class that belongs to
// elementCode, as the casts below do not check it. Elements read before an error stay in the list.
int NxNixoComJob::GetDataLList(NxLList* list, u16 elementCode) {
  if (list == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  const u32 smallest = SmallestListElement(elementCode);
  if (smallest == 0) return ERR_NX_NOT_IMPL;
  u32 count = 0;
  int rc = GetCount(smallest, count);
  if (rc != 0) return rc;
  // Reserves the slots once; this is reasonable only because GetCount has already bounded the
  // count by the body.
  rc = list->SizeSet(list->GetCount() + count);
  if (rc < 0) return rc;
  for (u32 i = 0; i < count; ++i) {
    switch (elementCode) {
      case NxSTREAM_SEAL_VERIFY:
        rc = GetSealVerifyData(static_cast<NxSealVerifyDataList*>(list));
        break;
      case NxSTREAM_RECORD_ID:
        rc = GetDataCRIdentifier(static_cast<NxRecordIdentifierList*>(list));
        break;
      case NxSTREAM_PROCESS_INFO:
      case NxSTREAM_PROCESS_INFO1:
        rc = GetDataProcessInfoItem(static_cast<NxProcessInfoList*>(list),
                                    elementCode == NxSTREAM_PROCESS_INFO ? 0 : 1);
        break;
      default: {
        void* slot = list->PrepareInsert(list->GetCount());
        if (slot == nullptr) return ERR_NX_MEMORY;
        rc = GetData(slot, static_cast<char>(elementCode), 1);
        // The slot was inserted before its value was read, so it is removed again and the list
        // keeps complete elements only.
        if (rc != 0) list->Delete(list->GetCount() - 1, 0);
        break;
      }
    }
    if (rc == ERR_NXC_PROTOCOL) rc = ERR_NXC_DATA_LOST;  // the body ended inside the list
    if (rc != 0) return rc;
  }
  return 0;
}

// Reads the partner's error details into those of the current thread. A count of 0 clears existing
// details and does not need the object to exist. Details added before a failure remain.
int NxNixoComJob::ReceiveErrorDetails() {
  // code, originator, two texts of at least their length word each
  constexpr u32 kSmallestDetail = kU32 + kRef + 2 * kStringMin;
  u32 count = 0;
  // The smallest detail is 4 + 14 + 2 * 2 = 22 bytes, so a body of 70 admits at most (70 - 4) / 22
  // = 3.
  int rc = GetCount(kSmallestDetail, count);
  if (rc != 0) return rc;
  NxErrorDetails* details = NxErrorDetails::GetTLSErrorDetails(nullptr, count != 0 ? 1 : 0);
  if (count == 0) {
    if (details != nullptr) details->Clear();
    return 0;
  }
  if (details == nullptr) return ERR_NX_MEMORY;
  for (u32 i = 0; i < count; ++i) {
    i32 code = 0;
    NxRef originator;
    NxString texts[2];
    rc = GetData(&code, NxINT_T, 1);
    if (rc == 0) rc = GetData(&originator, NxREF_T, 1);
    if (rc == 0) rc = GetData(texts, NxSTRING_T, 2);
    if (rc != 0) return rc;
    // Created only after all its fields were read, so the error return above has nothing to free.
    auto* detail = new (std::nothrow) NxErrorDetail(code, originator);
    if (detail == nullptr) return ERR_NX_MEMORY;
    detail->_specific = texts[0];
    detail->_detail = texts[1];
    details->AddErrorDetail(detail);
  }
  return 0;
}

int NxReceiveErrorDetails(NxNixoComJob* job) {
  return job != nullptr ? job->ReceiveErrorDetails() : ERR_NX_ILLEGAL_PARAMETER;
}
