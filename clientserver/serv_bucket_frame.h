// What the server bucket's handlers share: the request being served, the
// frame every handler runs in (read, end reading, profile, run, reply),
// the cursor look-up, the bounded readers of counts and search values, and
// the per-thread reference array.
//
// Every handler answers: a request that does not read in full, a
// too-long key or data size and a count its body cannot hold are answered
// with their code, so the client never waits out its time-out.
#ifndef NX_CLIENTSERVER_SERV_BUCKET_FRAME_H_
#define NX_CLIENTSERVER_SERV_BUCKET_FRAME_H_

#include <vector>

#include "clientserver/client_requests.h"
#include "clientserver/client_server_comm.h"
#include "clientserver/comm_job.h"
#include "clientserver/serv_profile.h"
#include "inc/nxcomreg.h"
#include "inc/nxlock.h"
#include "inc/nxsearch.h"
#include "inc/nxwatch.h"
#include "sys/nxplatform.h"

class NxBase;
class NxBucketCru;
class NxClient;
class NxCommServer;
class NxLocalBucket;
class NxServBucket;
class NxTransaction;
class NxTransactionResource;
class NxTypeMgr;

namespace nxservbucket {

// The data buffer of "SeekRd" and the key buffer of "SearchIndex".
inline constexpr u32 kKeyBufferSize = 256;

// One request being served.
struct Call {
  NxServBucket* front;
  NxLocalBucket* bucket;
  NxBase* base;
  NxClient* client;
  NxCommServer* messaging;
  NxTransaction* transaction;  // the job's, null outside one
  NxTransactionResource* resource;  // the transaction's for this base, or null
  NxNixoComJob*& job;
  int& result;
  u16 v;     // the client's protocol version
  u16 code;  // the request's service code
  u64 bucketId;  // the bucket's registered id, the replies' address
};

// Ends the reading (when not done yet) and answers `code` without fields,
// addressed as the bucket's reply.
int Answer(Call& c, int code);

// The frame of every handler: `read(io)` reads the request (a failure is
// answered with its code); after the reading ends `run()` gives the
// answer; `write(w, answer)` puts the reply fields (a failure to put them
// is answered with its code).
template <class Read, class Run, class Write>
int Frame(Call& c, Read read, Run run, Write write) {
  c.result = 0;
  NxFieldReader io(c.job);
  read(io);
  if (io.rc < 0) return Answer(c, io.rc);
  int rc = c.messaging->EndReading(c.job);
  if (rc < 0) return rc;
  NxServProfile profile;
  const int answer = run();
  NxNixoComJob* out = nullptr;
  rc = c.messaging->StartWriting(out, nullptr, 0, 0, 0);
  if (rc < 0) return rc;
  out->Job()->SetService(NxSERVICE_BUCKET, c.bucketId, c.code);
  profile.SetJob(out->Job());
  profile.EndProfiling();
  NxFieldWriter w(out);
  write(w, answer);
  if (w.rc < 0) {
    c.messaging->EndWriting(out);
    return Answer(c, w.rc);
  }
  ShowResources(out->Job());
  c.result = answer;
  return c.messaging->Reply(out, answer, nullptr);
}

// A cursor id: 64 bits from protocol 0x1100 on, else 32.
void ReadCursorId(NxFieldReader& io, u16 v, u64& id);
// The cursor `id` of the call's transaction: ERR_NXC_NO_SERVICE for an
// unknown id, another transaction's cursor or another kind of object.
int FindCursor(Call& c, u64 id, NxBucketCru*& cursor);

// Both specifications behind their presence mask; an absent one is null.
struct LockAndWatch {
  NxLockSpec lockValue;
  NxWatchSpec watchValue;
  NxLockSpec* lock = &lockValue;
  NxWatchSpec* watch = &watchValue;
  void Read(NxFieldReader& io);
};

// A count of entries of at least `smallest` bytes that the rest of the
// body can hold: 0 or ERR_NXC_DATA_LOST (also for a negative count).
int CheckCount(i64 count, u32 smallest, NxNixoComJob* job);

// Search specifications read from the wire: each value made by the type
// manager for its type and element count, released with the list.
class SearchSpecs {
 public:
  explicit SearchSpecs(NxTypeMgr* types) : types_(types) {}
  ~SearchSpecs();
  SearchSpecs(const SearchSpecs&) = delete;
  SearchSpecs& operator=(const SearchSpecs&) = delete;

  // Appends n entries (type id, element count, values). A negative n or
  // an element count the body cannot hold: ERR_NXC_DATA_LOST; an unknown
  // type id: ERR_NX_ILLEGAL_PARAMETER; both before anything is made.
  void Read(NxFieldReader& io, i64 n);
  NxSrchSpec* At(size_t first) { return first < specs_.size() ? &specs_[first] : nullptr; }
  size_t Size() const { return specs_.size(); }

 private:
  NxTypeMgr* types_;
  std::vector<NxSrchSpec> specs_;
};

// The calling thread's reference array for a count of 2 or more: grown to
// exactly `count` when it is smaller, never shrunk. Null below 2.
NxRef* ThreadRefs(i16 count);
// The dimension of the calling thread's array.
u16 ThreadRefDim();
// The references of a batch of `count`: refs stays (one on the handler's
// stack) below 2, else it is the thread's array grown to the count; a
// negative count is ERR_NXC_DATA_LOST.
void BatchArray(NxFieldReader& io, i16 count, NxRef*& refs);
// For tests: called on the serving thread once a batch chose its
// references, with the count, the thread's array (null when the batch
// uses the handler's own reference) and the array's dimension. Null
// watches nothing.
using ThreadRefsWatch = void (*)(i16 count, const NxRef* array, u16 dim);
void WatchThreadRefs(ThreadRefsWatch watch);

// The thread's current transaction is the job's while a bucket request
// runs (NxServBucket::Serve sets it for each).
class CurrentTransaction {
 public:
  explicit CurrentTransaction(NxTransaction* transaction);
  ~CurrentTransaction();
  CurrentTransaction(const CurrentTransaction&) = delete;
  CurrentTransaction& operator=(const CurrentTransaction&) = delete;

 private:
  void* record_;
  void* previous_ = nullptr;
};

// Sets the pending rate the client sent into the base's exception manager.
void SetPendingRate(NxBase* base, u32 rate);
// Reads the pending rate and sets it (0 when the request did not read as
// far).
void ReadPendingRate(NxFieldReader& io, NxBase* base);
void ReadClassId(NxFieldReader& io, NxClassId& id);

// The handlers of the queries and of a cursor's filter.
int RunQuery(Call& c);
int RunSubQuery(Call& c);
int RunRefQuery(Call& c);
int SetCursorFilter(Call& c);

// The handlers of the index, object, lock and check-out requests.
int OpenIndexFile(Call& c);
int OpenIndexTree(Call& c);
int ChangeIndex(Call& c);
int StoreOne(Call& c);
int DeleteOne(Call& c);
int GetOne(Call& c);
int LockWatchClass(Call& c);
int ConvertClass(Call& c);
int FootPrint(Call& c);
int CheckOut(Call& c);
int UnCheck(Call& c);

}  // namespace nxservbucket

#endif  // NX_CLIENTSERVER_SERV_BUCKET_FRAME_H_
