// The server bucket: dispatch, the frame its handlers share, cursors, the
// cursor requests (seeks, batches, searches, ranges, look-ups), the count
// of a class, reference refreshing and the elements of collection stores.
//
// Lengths and counts from the wire are bounded before anything is copied
// or sized: a data size or key length above the 256-byte buffers is
// ERR_NX_ILLEGAL_PARAMETER, a count its body cannot hold ERR_NXC_DATA_LOST,
// both answered.
#include "inc/nxservbucket.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>

#include "clientserver/com_reg_mgr.h"
#include "clientserver/main_server.h"
#include "clientserver/serv_bucket_frame.h"
#include "clientserver/server_client.h"
#include "clientserver/service_codes.h"
#include "inc/nxbase.h"
#include "inc/nxbuffer.h"
#include "inc/nxbufinfo.h"
#include "inc/nxerror.h"
#include "inc/nxexcmgr.h"
#include "inc/nxpcbufcoll.h"
#include "inc/nxposition.h"
#include "inc/nxthread.h"
#include "inc/nxtransaction.h"
#include "inc/nxtransres.h"
#include "inc/tools/nxstatistics.h"
#include "nxcore/inc/nxcheckers.h"
#include "nxcore/inc/nxlocaladmin.h"
#include "nxcore/inc/nxlocalbucket.h"

namespace nxservbucket {

namespace {

// The smallest search entry: its type id and element count.
constexpr u32 kSmallestSpec = 5;
// A criterion of a look-up: its option and its specification count.
constexpr u32 kSmallestCriterion = 4;
// The flag byte the server hands to searches, look-ups and ranges.
constexpr u8 kSearchFlagByte = 8;
// The option bits of a search that ask for the objects found.
constexpr u16 kSearchLoadBits = 0x800F;
// Registration mode and depth of the record buffers of a collection store.
constexpr u16 kRegisterToStore = 2;
constexpr NxDepthMode kBufferDepth = NxDEEP;

// Without a body this gives 0, so CheckCount then lets only a count of 0 through.
u32 BodyLeft(NxNixoComJob* job) { return job->Job() != nullptr ? job->Job()->BodyLength() : 0; }

// dim is the number of references that refs holds. The two change together: whoever frees refs
// sets dim to 0 as well, so that ThreadRefs does not take a freed array for a big enough one.
struct ThreadArray {
  std::unique_ptr<NxRef[]> refs;
  u16 dim = 0;
};
// One pointer for the whole process, made on first use. It is atomic because WatchThreadRefs may
// store it while serving threads load it in BatchArray.
std::atomic<ThreadRefsWatch>& RefsWatch() {
  static std::atomic<ThreadRefsWatch> watch{nullptr};
  return watch;
}

// Each thread has its own array, so handlers on different threads need no lock for their
// references. On one thread the array is reused from request to request, and what it holds is good
// only until the next batch.
ThreadArray& MyArray() {
  // Freed with the thread.
  thread_local ThreadArray array;
  return array;
}

}  // namespace

void ReadClassId(NxFieldReader& io, NxClassId& id) { io.Value(&id, NxCLID_T); }

// ---- Shared pieces ------------------------------------------------------------

int Answer(Call& c, int code) {
  // The code goes to Serve's caller through c.result as well as to the client in the reply.
  c.result = code;
  // Frame comes here both before its own EndReading, when a read failed, and after it, when a
  // write failed. The result of EndReading is dropped because the client is owed the answer either
  // way.
  if (c.job != nullptr) (void)c.messaging->EndReading(c.job);
  NxNixoComJob* reply = nullptr;
  const int rc = c.messaging->StartWriting(reply, nullptr, 0, 0, 0);
  // Without a writing job there is nothing to reply with, so the failure goes back to the caller
  // instead.
  if (rc < 0) return rc;
  reply->Job()->SetService(NxSERVICE_BUCKET, c.bucketId, c.code);
  return c.messaging->Reply(reply, code, nullptr);
}

void ReadCursorId(NxFieldReader& io, u16 v, u64& id) {
  id = 0;
  // The width must match what the client wrote: reading 8 bytes where 4 were sent would shift all
  // the fields that follow. Version 0x10FF still reads 4, 0x1100 reads 8.
  if (v > 0x10FF) {
    io.Value(&id, NxU8B_T);
  } else {
    u32 low = 0;
    io.U32(low);
    id = low;
  }
}

int FindCursor(Call& c, u64 id, NxBucketCru*& cursor) {
  // Cleared first, so the caller holds null on each failing path below.
  cursor = nullptr;
  // A missing base and a manager of another type both end as null here and share one error code.
  auto* registry = c.base != nullptr ? dynamic_cast<NxComRegMgr*>(c.base->GetNxCRMgr()) : nullptr;
  if (registry == nullptr) return ERR_NXC_DISCONNECT;
  NxComReg* found = nullptr;
  // The registry finds a cursor only for the transaction that made it.
  const int rc = registry->GetService(id, found, 1, 0, c.transaction);
  if (rc < 0) return rc;
  // The registry holds services of several kinds. The kind is checked before the static_cast,
  // which itself checks nothing and would treat a foreign object as a cursor specification.
  auto* spec = found != nullptr && found->GetServiceKind() == NxSERVICE_BUCKET_CURSOR
                   ? static_cast<NxPositionSpec*>(found)
                   : nullptr;
  cursor = spec != nullptr ? spec->cast2NxBucketCru() : nullptr;
  // Success is exactly 0; SeekGet and SearchGet test for that value and not for a non-negative
  // one.
  return cursor != nullptr ? 0 : ERR_NXC_NO_SERVICE;
}

void LockAndWatch::Read(NxFieldReader& io) {
  // Nothing is read after an earlier failure, so the first error code is the one the client gets.
  if (io.rc == 0) io.rc = io.Job()->GetData(lock, watch);
}

int CheckCount(i64 count, u32 smallest, NxNixoComJob* job) {
  // Tested before the cast below, which would turn a negative count into a huge unsigned one.
  if (count < 0) return ERR_NXC_DATA_LOST;
  // The product is taken in 64 bits: a 32-bit count times a size of at most 0x10000, the largest
  // the callers pass, stays below 2^48 and cannot wrap. For example 3 entries of 5 bytes need 15,
  // so a body of 14 is refused and one of 15 passes.
  return static_cast<u64>(count) * smallest > BodyLeft(job) ? ERR_NXC_DATA_LOST : 0;
}

SearchSpecs::~SearchSpecs() {
  for (NxSrchSpec& spec : specs_) {
    // A value goes back to the type manager with the same type and element count it was created
    // with. Entries of 0 elements have no value and are passed over.
    if (spec.value != nullptr) (void)types_->Delete(spec.typeId, spec.value, spec.count);
  }
}

// Each count is checked against the body before memory is taken for it: first the number of
// entries, then the elements of each entry. On a failure the entries read so far stay in the list
// and are released by the destructor. The list may move while it grows, so pointers from At hold
// only until the next Read.
void SearchSpecs::Read(NxFieldReader& io, i64 n) {
  if (io.rc == 0) io.rc = CheckCount(n, kSmallestSpec, io.Job());
  for (i64 i = 0; io.rc == 0 && i < n; ++i) {
    u8 type = 0;
    u32 count = 0;
    io.U8(type);
    io.U32(count);
    if (io.rc != 0) break;
    const char id = static_cast<char>(type);
    // The type id comes from the client and must be known before IsFixed, DiskLenGet and Create
    // are called with it.
    if (!NxTypeMgr::IsValidType(id)) {
      io.rc = ERR_NX_ILLEGAL_PARAMETER;
      break;
    }
    // The stored size of one element of a fixed type, or 0 when the type has no fixed size.
    const u32 fixed = types_->IsFixed(id) != 0 ? types_->DiskLenGet(id, nullptr, 1, 1) : 0;
    // With no usable fixed size each element is taken as at least one byte, which still ties the
    // count to the body. For a fixed size of 8, a count of 100 needs 800 bytes; for a variable
    // type it needs 100.
    const u32 smallest = fixed == 0 || fixed > 0x10000 ? 1 : fixed;
    io.rc = CheckCount(count, smallest, io.Job());
    if (io.rc != 0) break;
    NxSrchSpec spec;
    spec.typeId = static_cast<i8>(type);
    spec.count = count;
    // An entry of 0 elements gets no value and reads none, but still takes its place in the list
    // so that positions match the request.
    if (count != 0) {
      spec.value = types_->Create(id, count);
      if (spec.value == nullptr) {
        io.rc = ERR_NX_MEMORY;
        break;
      }
    }
    // Added before its values are read: if GetData fails, the value already belongs to the list
    // and the destructor frees it.
    specs_.push_back(spec);
    if (count != 0) io.rc = io.Job()->GetData(spec.value, id, count);
  }
}

NxRef* ThreadRefs(i16 count) {
  if (count < 2) return nullptr;
  ThreadArray& array = MyArray();
  // The cast keeps the number, as counts below 2 have returned already. With a dimension of 10, a
  // count of 4 gets the same array back and a count of 20 gets a new one of 20.
  if (static_cast<u16>(count) > array.dim) {
    // The old array is freed before the new one is made, and its references are not carried over;
    // a pointer from an earlier call is dead after this. Setting dim to 0 first keeps the pair
    // consistent if the allocation fails.
    array.refs.reset();
    array.dim = 0;
    // The nothrow form gives null when memory runs out, which BatchArray turns into ERR_NX_MEMORY
    // for the client.
    array.refs.reset(new (std::nothrow) NxRef[static_cast<size_t>(count)]);
    if (array.refs == nullptr) return nullptr;
    array.dim = static_cast<u16>(count);
  }
  return array.refs.get();
}

u16 ThreadRefDim() { return MyArray().dim; }

// The references of a batch of `count`: one on the handler's stack (refs
// as it came) below 2, else the thread's array grown to the count.
void BatchArray(NxFieldReader& io, i16 count, NxRef*& refs) {
  if (io.rc == 0 && count < 0) io.rc = ERR_NXC_DATA_LOST;
  if (io.rc == 0 && count >= 2) {
    refs = ThreadRefs(count);
    if (refs == nullptr) io.rc = ERR_NX_MEMORY;
  }
  // The pointer is loaded once into a local, so a watch removed in between cannot leave a null
  // call. The acquire pairs with the release in WatchThreadRefs: what the setter wrote before
  // installing the watch is visible to it.
  if (ThreadRefsWatch watch = RefsWatch().load(std::memory_order_acquire); watch != nullptr) {
    watch(count, count >= 2 ? refs : nullptr, ThreadRefDim());
  }
}

void WatchThreadRefs(ThreadRefsWatch watch) { RefsWatch().store(watch, std::memory_order_release); }

CurrentTransaction::CurrentTransaction(NxTransaction* transaction)
    : record_(NxTLS::GetThreadLocalStorage()) {
  auto* record = static_cast<NxTLS*>(record_);
  // A thread without a local record has no current transaction to set, and the destructor then
  // does nothing either.
  if (record == nullptr) return;
  // The earlier transaction is kept and put back by the destructor, so these objects may nest if
  // they end in reverse order. They must end on the thread that made them, since record_ is that
  // thread's record.
  previous_ = record->currentTransaction;
  record->currentTransaction = transaction;
}

CurrentTransaction::~CurrentTransaction() {
  if (record_ != nullptr) static_cast<NxTLS*>(record_)->currentTransaction = previous_;
}

void SetPendingRate(NxBase* base, u32 rate) {
  NxExcMgr* manager = base != nullptr ? base->GetExcMgr(1) : nullptr;
  if (manager != nullptr) manager->SetActionPendingRate(static_cast<i32>(rate));
}

void ReadPendingRate(NxFieldReader& io, NxBase* base) {
  u32 rate = 0;
  io.U32(rate);
  // The rate is set even after a failed read, so the manager does not keep the value of an earlier
  // request.
  SetPendingRate(base, io.rc == 0 ? rate : 0);
}

// ---- Cursors --------------------------------------------------------------------

namespace {

int CreateCru(Call& c) {
  i16 index = 0;
  // Stays 0 when no cursor is made. The reply carries it in 64 bits whatever the client's version.
  u64 id = 0;
  // The locals above carry the request from the reading step to the running step and its outcome
  // on to the writing step. The writing step runs for failures too, so what it sends must have a
  // value on each path.
  return Frame(
      c, [&](NxFieldReader& io) { io.I16(index); },
      [&] {
        if (c.resource == nullptr) return ERR_NX_TRANSACTION_NO_RESOURCE;
        MTXCheckerT scope("NxServBucket::CreateCRU", 0, c.base, c.transaction, c.resource);
        int error = 0;
        NxPositionSpec* spec = c.bucket->CreatePositionSpec(c.resource, &error, index);
        NxBucketCru* cursor = spec != nullptr ? spec->cast2NxBucketCru() : nullptr;
        if (cursor != nullptr) id = cursor->GetClRegId();
        // A null cursor without an error becomes a failure only for index 0 or below. For a
        // positive index the answer stays 0, and the id of 0 tells the client that there is no
        // cursor.
        if (cursor == nullptr && error == 0 && index <= 0) error = ERR_NX_DATABASE_DIRTY;
        if (error >= 0) Statistics()->IncExtents();
        if (NxMainServer::Verbose() > 9) {
          NxMainServer::Line("    CreateCru(%d:%.35llu) -> %d ", index,
                             static_cast<unsigned long long>(id), error);
        }
        return error;
      },
      [&](NxFieldWriter& w, int) { w.Value(&id, NxU8B_T); });
}

int DeleteCru(Call& c) {
  u64 id = 0;
  return Frame(
      c, [&](NxFieldReader& io) { ReadCursorId(io, c.v, id); },
      [&] {
        if (c.resource == nullptr) return ERR_NX_TRANSACTION_NO_RESOURCE;
        // The registry is asked directly and not through FindCursor, which only looks: here the
        // fourth argument of GetService is 1, to take the cursor out as well.
        auto* registry =
            c.base != nullptr ? dynamic_cast<NxComRegMgr*>(c.base->GetNxCRMgr()) : nullptr;
        if (registry == nullptr) return ERR_NXC_DISCONNECT;
        MTXCheckerT scope("NxServBucket::DeleteCRU", 0, c.base, c.transaction, c.resource);
        NxComReg* found = nullptr;
        // Only the transaction that registered the cursor takes it out.
        const int rc = registry->GetService(id, found, 1, 1, c.transaction);
        if (rc < 0) return rc;
        if (NxMainServer::Verbose() > 9) {
          NxMainServer::Line("    DeleteCRU( 0x%llx ) ", static_cast<unsigned long long>(id));
        }
        if (found != nullptr && found->GetServiceKind() == NxSERVICE_BUCKET_CURSOR) {
          (void)c.bucket->DeletePositionSpec(static_cast<NxPositionSpec*>(found));
          // Takes back what CreateCru counted with IncExtents.
          Statistics()->DecExtents();
        }
        return rc;
      },
      [](NxFieldWriter&, int) {});
}

// ---- Counting, seeking and batches -------------------------------------------

int GetNum(Call& c) {
  i16 index = 0;
  u32 count = 0;
  return Frame(
      c, [&](NxFieldReader& io) { io.I16(index); },
      [&] {
        MTXCheckerT scope("NxServBucket::GetNum", 0, c.base, c.transaction, c.resource);
        int error = 0;
        const int got = c.bucket->GetNum(nullptr, &error, index);
        // A negative number is sent as 0, since the field is unsigned; what went wrong travels as
        // the answer code instead.
        count = got > 0 ? static_cast<u32>(got) : 0;
        return error;
      },
      [&](NxFieldWriter& w, int) { w.U32(count); });
}

int SeekRd(Call& c) {
  u64 id = 0;
  i32 step = 0;
  u16 mode = 0;
  u32 asked = 0;
  i8 option = 0;
  u16 sort = 0;
  NxRef ref;
  u32 size = 0;
  // Zeroed, so that bytes the bucket leaves unfilled go out as 0 and not as whatever was on the
  // stack.
  u8 data[kKeyBufferSize] = {};
  return Frame(
      c,
      [&](NxFieldReader& io) {
        ReadCursorId(io, c.v, id);
        io.I32(step);
        io.U16(mode);
        io.U32(asked);
        io.I8(option);
        // The field exists only from version 0x955 on. Reading it from an older client would run
        // past its request, so sort keeps its 0.
        if (c.v > 0x954) io.U16(sort);
        // The data buffer holds 256 bytes: a larger size is refused.
        if (io.rc == 0 && asked > kKeyBufferSize) io.rc = ERR_NX_ILLEGAL_PARAMETER;
      },
      [&] {
        MTXCheckerT scope("NxServBucket::SeekRd", 0, c.base, c.transaction, c.resource);
        NxBucketCru* cursor = nullptr;
        const int found = FindCursor(c, id, cursor);
        if (found < 0) return found;
        // Set only once the cursor is found, so a failed look-up replies with a size of 0 and no
        // data.
        size = asked;
        // A request for 0 bytes passes null for both size and buffer, and only the reference is
        // wanted.
        const int rc = c.bucket->SeekRd(cursor, step, static_cast<NxSeekMode>(mode), ref,
                                        asked != 0 ? &size : nullptr, asked != 0 ? data : nullptr,
                                        static_cast<u16>(static_cast<i16>(option)),
                                        static_cast<NxSortOp>(sort));
        // A size the buffer cannot hold (an entry too long) sends no bytes
        // beyond it.
        size = std::min(size, asked);
        if (NxMainServer::Verbose() > 2) ShowRef(ref);
        return rc;
      },
      [&](NxFieldWriter& w, int) {
        w.Ref(ref);
        // The size field is left out altogether when no data was asked for; the client must expect
        // it by its own request.
        if (asked == 0) return;
        // With 64 bytes asked and an entry of 300, size was cut to 64, so both this field and the
        // data say 64.
        w.U32(size);
        if (w.rc == 0 && size != 0) w.rc = w.Job()->PutData(data, size);
      });
}

// The records of a batch after its references: each with its object id and
// state word. The collection is emptied afterwards.
int PutRecords(NxFieldWriter& w, NxPCBufCollection& records, NxTransactionResource* resource) {
  int walked = 0;
  // The loop has no count of its own: it ends when Get_Del gives a negative code, which past the
  // last record is ERR_NX_RANGE, or when a write fails. The buffer is made anew in each round, so
  // one record is released before the next is taken.
  for (unsigned i = 0; w.rc == 0; ++i) {
    NxPersClassBuffer record(resource, kBufferDepth);
    walked = records.Get_Del(i, record);
    if (walked < 0) break;
    NxBufInfo* info = record.GetBufInfo();
    if (info == nullptr) continue;
    NxObjId id = info->GetOID();
    i16 state = static_cast<i16>(info->GetFlags());
    w.ObjId(id);
    w.I16(state);
    if (w.rc == 0) w.rc = w.Job()->PutDataBuf(&record);
    if (NxMainServer::Verbose() > 6) {
      NxRef ref;
      ref.oid = id;
      ShowRef(ref);
    }
  }
  // ERR_NX_RANGE with no write failure means that the walk reached the end, and the quick clear is
  // enough. After an earlier stop records may be left over, and they are given up through the
  // resource.
  if (walked == ERR_NX_RANGE && w.rc == 0) {
    records.FastClear();
  } else {
    records.Clear(resource);
  }
  return w.rc;
}

// A batch's records behind its references, when the references went and
// the answer is no failure; else the collection is given back unsent.
void PutBatchRecords(NxFieldWriter& w, int answer, NxPCBufCollection& records,
                     NxTransactionResource* resource) {
  if (w.rc == 0 && answer >= 0) {
    // Counted before sending, because PutRecords leaves the collection empty.
    Statistics()->AddDeliveredObjects(static_cast<int>(records.GetCount()));
    (void)PutRecords(w, records, resource);
  } else {
    records.Clear(resource);
  }
}

int SeekGet(Call& c) {
  u64 id = 0;
  i32 step = 0;
  u16 mode = 0;
  i16 count = 0;
  LockAndWatch refsLW, recordsLW;
  u16 sort = 0;
  NxRef single;
  // Points at the single reference for a count of 0 or 1; BatchArray moves it to the thread's
  // array for larger ones.
  NxRef* refs = &single;
  NxPCBufCollection records(4);
  return Frame(
      c,
      [&](NxFieldReader& io) {
        ReadCursorId(io, c.v, id);
        io.I32(step);
        io.U16(mode);
        io.I16(count);
        refsLW.Read(io);
        // Clients up to version 0x609 send one pair only. recordsLW then keeps its default
        // specifications, and its pointers are not null.
        if (c.v > 0x609) recordsLW.Read(io);
        if (c.v > 0x954) io.U16(sort);
        // Called last, so that a request which fails to read takes no memory for its references.
        BatchArray(io, count, refs);
      },
      [&] {
        if (c.resource == nullptr) return ERR_NX_TRANSACTION_NO_RESOURCE;
        NxBucketCru* cursor = nullptr;
        int rc = FindCursor(c, id, cursor);
        MTXCheckerT scope("NxServBucket::SeekGet", 0, c.base, c.transaction, c.resource);
        if (rc == 0) {
          rc = c.bucket->SeekGet(c.resource, cursor, step, static_cast<NxSeekMode>(mode),
                                 static_cast<NxSortOp>(sort), count, refs, refsLW.lock,
                                 refsLW.watch, &records, recordsLW.lock, recordsLW.watch);
        } else {
          // The client's count must not reach the reply here: no reference was filled, and the
          // writing step sends as many as count says.
          count = 0;
        }
        return rc;
      },
      [&](NxFieldWriter& w, int answer) {
        w.I16(count);
        for (i16 i = 0; i < count; ++i) {
          w.Ref(refs[i]);
          // Limited to levels 4 to 6 because from 7 on PutRecords shows the references of the
          // records itself.
          const int verbose = NxMainServer::Verbose();
          if (verbose >= 4 && verbose <= 6) ShowRef(refs[i]);
        }
        PutBatchRecords(w, answer, records, c.resource);
      });
}

// ---- Searches, ranges and look-ups --------------------------------------------

int SearchGet(Call& c) {
  u64 id = 0;
  i16 index = 0;
  u16 option = 0;
  i16 n = 0;
  i16 count = 0;
  SearchSpecs specs(c.base->GetTypeMgr());
  LockAndWatch lw;
  NxRef single;
  NxRef* refs = &single;
  NxPCBufCollection records(4);
  return Frame(
      c,
      [&](NxFieldReader& io) {
        ReadCursorId(io, c.v, id);
        io.I16(index);
        io.U16(option);
        io.I16(n);
        // n is signed on the wire; a negative one is refused in Read through CheckCount.
        specs.Read(io, n);
        io.I16(count);
        lw.Read(io);
        BatchArray(io, count, refs);
      },
      [&] {
        if (c.resource == nullptr) return ERR_NX_TRANSACTION_NO_RESOURCE;
        NxBucketCru* cursor = nullptr;
        int rc = FindCursor(c, id, cursor);
        const bool dictionary = c.base->cast2NxClassDict() != nullptr;
        MTXCheckerT scope("NxServBucket::SearchGet", dictionary ? 1 : 0, c.base, c.transaction,
                          c.resource);
        if (rc == 0) {
          // The records travel with the references when the option asks
          // for the objects.
          NxPCBufCollection* collected = (option & kSearchLoadBits) != 0 ? &records : nullptr;
          // An option of 0x0001 or 0x8000 meets the mask 0x800F and passes the collection; 0x0010
          // does not and passes null. In the latter case records stays empty. With no
          // specifications At(0) is null and n is 0.
          rc = c.bucket->SearchGet(c.resource, cursor, index, specs.At(0), n, count,
                                   kSearchFlagByte, option, refs, lw.lock, lw.watch, collected);
        } else {
          // As in SeekGet, no reference was filled, so the reply must announce none.
          count = 0;
        }
        return rc;
      },
      [&](NxFieldWriter& w, int answer) {
        w.I16(count);
        for (i16 i = 0; i < count; ++i) {
          w.Ref(refs[i]);
          if (NxMainServer::Verbose() > 2) ShowRef(refs[i]);
        }
        PutBatchRecords(w, answer, records, c.resource);
      });
}

int SearchIndex(Call& c) {
  u64 id = 0;
  i16 index = 0;
  u32 length = 0;
  u8 key[kKeyBufferSize] = {};
  NxRef ref;
  return Frame(
      c,
      [&](NxFieldReader& io) {
        ReadCursorId(io, c.v, id);
        io.I16(index);
        io.U32(length);
        // The key buffer holds 256 bytes: a longer key is refused before
        // any byte of it is copied.
        if (io.rc == 0 && length > kKeyBufferSize) io.rc = ERR_NX_ILLEGAL_PARAMETER;
        // A length of 256 still fits and 257 has been refused. With a length of 0 nothing is
        // copied and the search gets a key of no bytes.
        if (io.rc == 0 && length != 0) io.rc = io.Job()->GetData(key, length);
      },
      [&] {
        if (c.resource == nullptr) return ERR_NX_TRANSACTION_NO_RESOURCE;
        NxBucketCru* cursor = nullptr;
        const int rc = FindCursor(c, id, cursor);
        if (rc < 0) return rc;
        MTXCheckerT scope("NxServBucket::SearchIndex", 0, c.base, c.transaction, c.resource);
        return c.bucket->SearchIndex(cursor, index, length, key, ref);
      },
      [&](NxFieldWriter& w, int) { w.Ref(ref); });
}

int SelectRange(Call& c) {
  u64 id = 0;
  NxClassId first, second;
  i16 n = 0;
  u32 flags = 0;
  SearchSpecs lower(c.base->GetTypeMgr()), upper(c.base->GetTypeMgr());
  return Frame(
      c,
      [&](NxFieldReader& io) {
        ReadCursorId(io, c.v, id);
        ReadClassId(io, first);
        ReadClassId(io, second);
        io.I16(n);
        io.U32(flags);
        // A bound whose bit is not set has no bytes in the request, so it must not be read. When
        // both are there the lower one comes first, and both have n entries.
        if ((flags & 1) != 0) lower.Read(io, n);
        if ((flags & 4) != 0) upper.Read(io, n);
      },
      [&] {
        NxBucketCru* cursor = nullptr;
        const int rc = FindCursor(c, id, cursor);
        if (rc < 0) return rc;
        MTXCheckerT scope("NxServBucket::SelectRange", 0, c.base, c.transaction, c.resource);
        // Bits 0 and 2 tell which bounds are present, bits 1 and 3 are handed on as one value for
        // each bound, and the upper 16 bits form the last argument. Flags of 0x0002000F thus pass
        // both bounds, 1 and 1, and finally 2. With n of 0 a bound is null even when its bit is
        // set.
        return c.bucket->SelectRange(cursor, first, (flags & 1) != 0 ? lower.At(0) : nullptr,
                                     (flags & 4) != 0 ? upper.At(0) : nullptr,
                                     static_cast<u16>((flags >> 1) & 1),
                                     static_cast<u16>((flags >> 3) & 1), n, kSearchFlagByte,
                                     second, static_cast<u16>(flags >> 16));
      },
      [](NxFieldWriter&, int) {});
}

int Lookup(Call& c) {
  u64 id = 0;
  i16 index = 0;
  u32 n = 0;
  SearchSpecs specs(c.base->GetTypeMgr());
  std::vector<NxSearchCriteria> criteria;
  // Positions are kept instead of pointers, since the list of specifications may move each time a
  // criterion adds to it.
  std::vector<std::pair<size_t, i16>> places;  // first spec and count of each
  std::vector<NxRef> results;
  return Frame(
      c,
      [&](NxFieldReader& io) {
        ReadCursorId(io, c.v, id);
        io.I16(index);
        io.U32(n);
        // The criteria and their results are sized by the count: the body
        // must hold that many criteria.
        if (io.rc == 0) io.rc = CheckCount(n, kSmallestCriterion, io.Job());
        if (io.rc != 0) return;
        criteria.resize(n);
        for (u32 i = 0; io.rc == 0 && i < n; ++i) {
          u16 option = 1;
          i16 m = 0;
          io.U16(option);
          io.I16(m);
          // The size before reading is the position of this criterion's first specification.
          // Criteria with 2 and 3 specifications get the positions 0 and 2.
          places.emplace_back(specs.Size(), m);
          specs.Read(io, m);
          criteria[i].option = option;
          criteria[i].count = static_cast<u16>(m);
        }
      },
      [&] {
        // The specifications are placed once all are read: the list does
        // not move any more.
        for (u32 i = 0; i < n; ++i) criteria[i].specifications = specs.At(places[i].first);
        // Sized before the cursor is looked up: the reply writes n and then all results, so a
        // failed look-up still sends n default references to match.
        results.assign(n, NxRef());
        NxBucketCru* cursor = nullptr;
        const int rc = FindCursor(c, id, cursor);
        if (rc < 0) return rc;
        MTXCheckerT scope("NxServBucket::Lookup", 0, c.base, c.transaction, c.resource);
        return c.bucket->Lookup(cursor, index, criteria.data(), n, kSearchFlagByte,
                                results.data());
      },
      [&](NxFieldWriter& w, int) {
        w.U32(n);
        for (NxRef& ref : results) {
          w.Ref(ref);
          if (NxMainServer::Verbose() > 2) ShowRef(ref);
        }
      });
}

int RefreshRef(Call& c) {
  NxRef ref;
  return Frame(
      c, [&](NxFieldReader& io) { io.Ref(ref); },
      [&] {
        if (NxMainServer::Verbose() > 2) ShowRef(ref);
        if (c.resource == nullptr) return ERR_NX_TRANSACTION_NO_RESOURCE;
        MTXCheckerT scope("NxServBucket::RefreshObjRef", 0, c.base, c.transaction, c.resource);
        return c.bucket->RefreshObjRef(c.resource, ref);
      },
      [&](NxFieldWriter& w, int) {
        w.Ref(ref);
        // Clients above version 0x612 get the class version as a field of its own behind the
        // reference; an older one would not expect the extra bytes.
        if (c.v > 0x612) w.U16(ref.clid.version);
      });
}

}  // namespace

}  // namespace nxservbucket

using nxservbucket::Call;

NxServBucket::NxServBucket(NxLocalBucket* bucket)
    : NxComReg(bucket != nullptr ? bucket->GetDatabase() : nullptr, NxSERVICE_BUCKET),
      bucket_(bucket) {}

int NxServBucket::GetName1(NxString& name) {
  // Without a bucket the name is left as it came and the answer is still 0.
  return bucket_ != nullptr ? bucket_->GetName1(name) : 0;
}

NxProcess* NxServBucket::GetCurrentProcess() { return NxGetCurrentProcess(); }

NxProcess* NxServBucket::SetCurrentProcess(NxProcess* process) {
  NxProcess* before = NxGetCurrentProcess();
  // A pointer with all bits set is not a process but a request to only ask: the current one is
  // returned and nothing changes.
  if (process == reinterpret_cast<NxProcess*>(~uintptr_t{0})) return before;
  return NxCommServer::SetCurrentProcess(process);
}

// With an object only its destructor runs, and its memory stays with the caller. With null this
// front deletes itself, so it must come from new and must not be touched afterwards.
void NxServBucket::CallDestructor(void* object) {
  if (object != nullptr) {
    static_cast<NxServBucket*>(object)->~NxServBucket();
    return;
  }
  delete this;
}

NxServBucket::~NxServBucket() {
  // The calling thread's array goes with the front, as the bucket's end
  // frees what its handlers made on this thread.
  nxservbucket::ThreadArray& array = nxservbucket::MyArray();
  // Only the array of the thread that runs the destructor is freed. That array serves all buckets
  // on the thread, so a front must not end while a batch here still uses its references. With dim
  // at 0 the next batch makes a new one.
  array.refs.reset();
  array.dim = 0;
}

int NxServBucket::Serve(NxTransaction* transaction, NxNixoComJob*& job, int& result) {
  result = 0;
  auto* client = dynamic_cast<NxClient*>(NxGetCurrentProcess());
  // No reply is sent on this path: without a client there is no messaging to answer through.
  if (client == nullptr || bucket_ == nullptr) return ERR_NX_ILLEGAL_USE;
  NxBase* base = bucket_->GetDatabase();
  // job and result are held by reference, so what a handler does to them reaches the caller. The
  // service code is copied now because replies are addressed with it after the request's reading
  // has ended. A missing transaction or base gives a null resource, which handlers that need one
  // answer with ERR_NX_TRANSACTION_NO_RESOURCE.
  Call c{this,
         bucket_,
         base,
         client,
         client->Messaging(),
         transaction,
         transaction != nullptr && base != nullptr ? transaction->GetResource(base) : nullptr,
         job,
         result,
         client->ProtocolVersion(),
         job->Job()->ServiceCode(),
         bucket_->GetClRegId()};
  // Every request works in the job's transaction: a cursor reads the
  // extents through the current one, and must see what the transaction
  // itself changed in them (a walk that met an object the transaction
  // deleted failed on its record).
  nxservbucket::CurrentTransaction current(transaction);
  // Handlers send their reply before they return, so the transaction set above stays current until
  // the answer is out.
  switch (c.code) {
    case NxSC_OPEN_INDEX_FILE: return nxservbucket::OpenIndexFile(c);
    case NxSC_OPEN_INDEX_TREE: return nxservbucket::OpenIndexTree(c);
    case NxSC_SEEK_RD: return nxservbucket::SeekRd(c);
    case NxSC_BK_STORE: return nxservbucket::StoreOne(c);
    case NxSC_BK_DELETE: return nxservbucket::DeleteOne(c);
    case NxSC_QUERY: return nxservbucket::RunQuery(c);
    case NxSC_SUB_QUERY: return nxservbucket::RunSubQuery(c);
    case NxSC_SUB_REF_QUERY: return nxservbucket::RunRefQuery(c);
    case NxSC_SET_FILTER: return nxservbucket::SetCursorFilter(c);
    case NxSC_REFRESH_REF: return nxservbucket::RefreshRef(c);
    case NxSC_SEEK_GET: return nxservbucket::SeekGet(c);
    case NxSC_BK_GET: return nxservbucket::GetOne(c);
    // Both codes share one handler, which can still tell them apart by c.code.
    case NxSC_INSERT_INDEX:
    case NxSC_DELETE_INDEX: return nxservbucket::ChangeIndex(c);
    case NxSC_CRUCREATE: return nxservbucket::CreateCru(c);
    case NxSC_CRUDELETE: return nxservbucket::DeleteCru(c);
    case NxSC_GET_NUM: return nxservbucket::GetNum(c);
    case NxSC_SEARCH_GET: return nxservbucket::SearchGet(c);
    case NxSC_SEARCH_INDEX: return nxservbucket::SearchIndex(c);
    case NxSC_SELECT_RANGE: return nxservbucket::SelectRange(c);
    case NxSC_LOCK_WATCH_CLASS:
    case NxSC_UN_LOCK_WATCH_CLASS: return nxservbucket::LockWatchClass(c);
    case NxSC_LOOKUP: return nxservbucket::Lookup(c);
    case NxSC_CLASS_CONVERSION: return nxservbucket::ConvertClass(c);
    case NxSC_FOOT_PRINT: return nxservbucket::FootPrint(c);
    case NxSC_CHECK_OUT: return nxservbucket::CheckOut(c);
    case NxSC_UN_CHECK: return nxservbucket::UnCheck(c);
    default:
      // The client waits for an answer to every request.
      return nxservbucket::Answer(c, ERR_NXC_NO_SERVICE);
  }
}

// Has two ways to report: the return value is negative when the request could not be read, while
// the outcome of the store goes into result with a return of 0. It neither ends the reading nor
// replies; both are left to the caller.
int NxServBucket::CStore(NxTransactionResource* resource, NxNixoComJob*& job, NxRef& ref,
                         int& result) {
  NxFieldReader io(job);
  io.Ref(ref);
  if (io.rc < 0) return io.rc;
  if (NxMainServer::Verbose() > 2) ShowRef(ref);
  u16 usable = 0;
  u16 found = 0;
  NxObjId id = ref.oid;
  NxPersClassBuffer buffer(usable, resource, id, found, nxservbucket::kRegisterToStore,
                           nxservbucket::kBufferDepth);
  // Without buffer information there is nothing to read the record into, so the job's data is not
  // touched.
  const int rc = buffer.GetBufInfo() != nullptr ? job->GetDataBuf(&buffer) : ERR_NX_MEMORY;
  if (rc < 0) return rc;
  // The store goes through the local administration; if the database has none, that is an outcome
  // in result and not a read failure.
  auto* admin = dynamic_cast<NxLocalAdmin*>(bucket_->GetDatabase()->GetAdmin());
  if (admin == nullptr) {
    result = ERR_NX_NOT_OPENED;
    return 0;
  }
  NxBucket* bucket = bucket_;
  result = admin->StoreBuffer(resource, &buffer, ref, nullptr, nullptr, nullptr, 0, bucket);
  return 0;
}

// Reports as CStore does: a negative return for a request that did not read, otherwise 0 with the
// outcome of the deletion in result.
int NxServBucket::CDelete(NxTransactionResource* resource, NxNixoComJob*& job, int& result) {
  NxFieldReader io(job);
  NxRef ref;
  NxDepthMode depth = NxFLAT;
  io.Ref(ref);
  // Read only after a good reference, so the error of the first failing field is the one returned.
  if (io.rc == 0) io.rc = job->GetData(depth);
  if (io.rc < 0) return io.rc;
  if (NxMainServer::Verbose() > 2) ShowRef(ref, depth);
  auto* admin = dynamic_cast<NxLocalAdmin*>(bucket_->GetDatabase()->GetAdmin());
  if (admin == nullptr) {
    result = ERR_NX_NOT_OPENED;
    return 0;
  }
  NxBucket* bucket = bucket_;
  result = admin->DeleteBuffer(resource, ref, depth, nullptr, nullptr, nullptr, 1, bucket);
  return 0;
}
