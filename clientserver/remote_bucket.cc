#include "clientserver/remote_bucket.h"

#include <atomic>
#include <memory>
#include <new>
#include <vector>

#include "clientserver/client_requests.h"
#include "clientserver/comm_client.h"
#include "clientserver/ref_query_list.h"
#include "clientserver/remote_admin.h"
#include "clientserver/service_codes.h"
#include "inc/nxbase.h"
#include "inc/nxbuffer.h"
#include "inc/nxbufinfo.h"
#include "inc/nxerror.h"
#include "inc/nxfootprint.h"
#include "inc/nxgenqry.h"
#include "inc/nxlock.h"
#include "inc/nxmetatypehandle.h"
#include "inc/nxondemand.h"
#include "inc/nxqtree.h"
#include "inc/nxquery.h"
#include "inc/nxsearch.h"
#include "inc/nxsecref.h"
#include "inc/nxthread.h"
#include "inc/nxtransres.h"
#include "inc/nxtypmgr.h"
#include "inc/tools/nxvarray.h"
#include "nxcore/inc/nxadmin.h"

namespace {

// The id is a plain u64 read and written through atomic_ref, so other accesses that may run at the
// same time must use these helpers too. The acquire pairs with the release in StoreId: whoever
// sees a new id also sees the communication_ that was set before it.
u64 LoadId(u64& id) { return std::atomic_ref<u64>(id).load(std::memory_order_acquire); }
void StoreId(u64& id, u64 value) { std::atomic_ref<u64>(id).store(value, std::memory_order_release); }

// A cursor's server id, 0 for none.
u64 CursorIdOf(const NxBucketCru* cursor) { return cursor != nullptr ? cursor->GetClRegId() : 0; }

// The number of specifications is not written here; the caller sends it first. Each goes as a type
// byte, a value count and the values, and with a count of 0 the value pointer is not used. An n of
// 0 or less writes nothing.
void PutSpecs(NxFieldWriter& io, const NxSrchSpec* specs, i64 n) {
  for (i64 i = 0; io.rc == 0 && i < n; ++i) {
    const NxSrchSpec& spec = specs[i];
    u8 type = static_cast<u8>(spec.typeId);
    u32 count = spec.count;
    io.U8(type);
    io.U32(count);
    if (io.rc == 0 && count != 0) io.rc = io.Job()->PutData(spec.value, spec.typeId, count);
  }
}

// Two footprints go as the count 2 followed by four references, source before copy in each pair.
void PutFootPrints(NxFieldWriter& io, NxFootPrintList& list) {
  u32 n = list.GetCount();
  io.U32(n);
  for (u32 i = 0; io.rc == 0 && i < n; ++i) {
    NxFootPrint print;
    io.rc = list.Get(i, print);
    io.Ref(print.source);
    io.Ref(print.copy);
  }
}

// CheckOut and UnCheck share this block, so both send the same layout: lock mode, depth and type,
// then the time, client name and user name of the specification.
void PutCheckOut(NxFieldWriter& io, const NxLockSpec& lock, NxCheckOutSpec& spec) {
  u16 mode = lock.mode;
  io.U16(mode);
  if (io.rc == 0) io.rc = io.Job()->PutData(lock.depth);
  i8 type = static_cast<i8>(lock.type);
  io.I8(type);
  NxDateTime time = spec.GetTime();
  NxString client = spec.GetClientName();
  NxString user = spec.GetUserName();
  io.DateTime(time);
  io.Str(client);
  io.Str(user);
}

// The i16 count of a batch and its references, never more than were asked
// for; then the records, registered in resource's buffer cache.
int GetBatch(NxNixoComJob* reply, short asked, short& number, NxRef* refs,
             NxTransactionResource* resource) {
  // The caller sets number to 0 beforehand, and it changes only once the references are read in
  // full. If reading breaks off, refs may be partly filled while number still says 0.
  NxFieldReader io(reply);
  i16 got = 0;
  io.I16(got);
  if (io.rc < 0) return io.rc;
  // An answer of more references than the caller's array holds is refused
  // before any is written.
  if (got < 0 || got > asked) return ERR_NXC_DATA_LOST;
  for (i16 i = 0; io.rc == 0 && i < got; ++i) io.Ref(refs[i]);
  if (io.rc < 0) return io.rc;
  // Set before the records are read, so an error from the records can come back together with a
  // number above 0.
  number = got;
  return NxReadFollowingRecords(io, reply, resource, NxTLS::GetThreadLocalStorage());
}


// The query and every query chained behind it, then the end marker.
void PutQueryChain(NxFieldWriter& io, NxQuery* query) {
  // A null query writes just the end marker, which is how SetFilter sends a request without a
  // filter.
  for (NxQuery* q = query; io.rc == 0 && q != nullptr; q = q->GetNext()) {
    io.rc = io.Job()->PutDataQry(q);
  }
  u32 end = 0;
  io.U32(end);
}

// A query's results appended to out: their count is held against the body
// before out is sized.
int GetResults(NxNixoComJob* reply, NxLList* out) {
  // This runs on the answer, so a null out is reported only after the server has been asked.
  if (out == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  return reply->GetDataLList(out, NxREF_T);
}

// A reference query's answer for the list's elements: an answer for more
// elements than the list holds is refused before any element changes.
int GetRefFlags(NxNixoComJob* reply, NxQRefList& list, u16 updateMode) {
  NxFieldReader io(reply);
  u32 n = 0;
  io.U32(n);
  if (io.rc < 0) return io.rc;
  // Fewer answers than elements are accepted. The check also comes before the vector is sized, so
  // a count from the wire cannot demand more memory than the list warrants.
  if (n > nxrefquery::CountOf(list)) return ERR_NXC_DATA_LOST;
  std::vector<nxrefquery::Element> answered(n);
  for (nxrefquery::Element& e : answered) {
    io.U8(e.flags);
    // A reference follows the flags only for a moved element: three answers with one moved are
    // three flag bytes and one reference, which stands right behind its own flags.
    if ((e.flags & nxrefquery::kMoved) != 0) io.Ref(e.ref);
  }
  if (io.rc < 0) return io.rc;
  // The list is touched only here, after the whole answer has been read, so a broken answer leaves
  // it as it was.
  nxrefquery::Apply(list, answered, updateMode);
  return 0;
}

}  // namespace

// Nothing is sent on construction. The name generated from the class's description id is what
// GetCommunication later uses to find the bucket's service; without an admin or a class handle it
// is not generated.
NxRemoteBucket::NxRemoteBucket(NxMetaPersClass* cls, NxBase* base, NxCommClient* communication)
    : NxBucket(base, cls), communication_(communication) {
  auto* admin = base != nullptr ? dynamic_cast<NxAdmin*>(base->GetAdmin()) : nullptr;
  if (admin != nullptr && classHandle_ != nullptr) {
    (void)admin->GenIXFileName(classHandle_->GetDescId(), name_);
  }
}

int NxRemoteBucket::GetName1(NxString& name) {
  name = name_;
  return 0;
}

// 0 stands for not registered, so the next request looks the service up again and picks up the
// admin's current connection.
void NxRemoteBucket::ReSetClRegId() { StoreId(registrationId_, 0); }

NxCommClient* NxRemoteBucket::GetCommunication() {
  // Once an id is held, the connection is used as it is, without asking the admin or the server.
  if (LoadId(registrationId_) != 0) return communication_;
  auto* admin = database_ != nullptr ? dynamic_cast<NxRemoteAdmin*>(database_->GetAdmin()) : nullptr;
  // The admin's connection takes precedence over the one given at construction, which remains the
  // fallback.
  if (admin != nullptr && admin->GetCommunication() != nullptr) {
    communication_ = admin->GetCommunication();
  }
  if (communication_ == nullptr) return nullptr;
  u64 id = 0;
  // A failed lookup does not end the call: the id stays 0, the connection is returned all the
  // same, and the next call tries the lookup again.
  if (communication_->GetServiceId(NxSERVICE_BUCKET, name_, id) == 0 && id != 0) {
    StoreId(registrationId_, id);
  }
  return communication_;
}

template <class Put, class Get>
int NxRemoteBucket::Ask(u16 code, Put put, Get get) {
  // This must come before LoadId below, because it may be what obtains the id that the request is
  // sent under.
  NxCommClient* communication = GetCommunication();
  if (communication == nullptr) return ERR_NXC_DISCONNECT;
  return communication->Request(
      code, [&](NxNixoComJob* job) {
        NxFieldWriter io(job);
        put(io);
        return io.rc;
      },
      get, NxSERVICE_BUCKET, nullptr, LoadId(registrationId_));
}

namespace {
// For requests whose answer carries no data to decode; the result is then that of the request
// alone.
int NoReply(NxNixoComJob*) { return 0; }
}  // namespace

// ---- Cursors --------------------------------------------------------------------

NxPositionSpec* NxRemoteBucket::CreatePositionSpec(NxTransactionResource*, int* error,
                                                   short indexId) {
  // The local cursor is made first, so that running out of memory cannot leave a cursor on the
  // server that no client object refers to.
  auto* cursor = new (std::nothrow) NxRemoteBucketCru(database_);
  if (cursor == nullptr) {
    if (error != nullptr) *error = ERR_NX_MEMORY;
    return nullptr;
  }
  u64 id = 0;
  i16 index = indexId;
  const int rc = Ask(
      NxSC_CRUCREATE, [&](NxFieldWriter& io) { io.I16(index); },
      [&](NxNixoComJob* reply) { return reply->GetData(&id, NxU8B_T, 1); });
  if (error != nullptr) *error = rc;
  // Any result other than 0 discards the local cursor, so a cursor that is returned has had its id
  // read from the server.
  if (rc != 0) {
    delete cursor;
    return nullptr;
  }
  cursor->SetClRegId(id);
  return cursor;
}

int NxRemoteBucket::DeletePositionSpec(NxPositionSpec* spec) {
  NxBucketCru* cursor = spec != nullptr ? spec->cast2NxBucketCru() : nullptr;
  u64 id = CursorIdOf(cursor);
  int rc = 0;
  // A cursor without a server id, or a specification that is no bucket cursor, is only deleted
  // locally.
  if (id != 0) {
    rc = Ask(NxSC_CRUDELETE, [&](NxFieldWriter& io) { io.Value(&id, NxU8B_T); }, NoReply);
  }
  // The object is gone even when the server reported an error, so the caller must not use spec
  // again whatever comes back.
  delete spec;
  return rc;
}

int NxRemoteBucket::AssignPositionSpec(NxTransactionResource*, NxPositionSpec*, NxPositionSpec*) {
  return ERR_NX_NOT_IMPL;
}

int NxRemoteBucket::GetNum(NxTransactionResource*, int* error, short indexId) {
  i16 index = indexId;
  // Stays -1 unless the server's count is read, which keeps a failure apart from an empty bucket's
  // 0; the error code itself goes out through error.
  i64 count = -1;
  const int rc = Ask(
      NxSC_GET_NUM, [&](NxFieldWriter& io) { io.I16(index); },
      [&](NxNixoComJob* reply) {
        u32 got = 0;
        const int r = reply->GetData(&got, NxU4B_T, 1);
        if (r == 0) count = got;
        return r;
      });
  if (error != nullptr) *error = rc;
  return static_cast<int>(count);
}

int NxRemoteBucket::SeekRd(NxBucketCru* cursor, int count, NxSeekMode mode, NxRef& out,
                           u32* keyLength, void* key, u16 flag, NxSortOp order) {
  u64 id = CursorIdOf(cursor);
  if (id == 0) return ERR_NX_RANGE;
  // The caller's buffer size, kept because *keyLength is overwritten later. 0 means that no key is
  // wanted, and the answer is then read only as far as the reference.
  const u32 offered = keyLength != nullptr ? *keyLength : 0;
  return Ask(
      NxSC_SEEK_RD,
      [&](NxFieldWriter& io) {
        i32 step = count;
        u16 seek = static_cast<u16>(mode);
        u32 size = offered;
        // Only the low byte of the flag travels: 0x0102 is sent as 2.
        i8 option = static_cast<i8>(flag & 0xFF);
        u16 sort = static_cast<u16>(order);
        io.Value(&id, NxU8B_T);
        io.I32(step);
        io.U16(seek);
        io.U32(size);
        io.I8(option);
        io.U16(sort);
      },
      [&](NxNixoComJob* reply) {
        NxFieldReader io(reply);
        io.Ref(out);
        if (io.rc < 0 || offered == 0) return io.rc;
        u32 size = 0;
        io.U32(size);
        if (io.rc < 0) return io.rc;
        // The caller's buffer holds what it offered: a larger answer is
        // refused before a byte is copied.
        if (size > offered) return ERR_NXC_DATA_LOST;
        if (size != 0) io.rc = reply->GetData(key, size);
        // The length changes only after the key has been copied: with 16 offered, an 8-byte key
        // sets it to 8, while a 20-byte key is refused and leaves it at 16. The reference in out
        // has been written by then in either case.
        if (io.rc == 0) *keyLength = size;
        return io.rc;
      });
}

int NxRemoteBucket::SeekGet(NxTransactionResource* resource, NxBucketCru* cursor, int count,
                            NxSeekMode mode, NxSortOp order, short& number, NxRef* refs,
                            const NxLockSpec* lock, const NxWatchSpec* watch, NxPCBufCollection*,
                            const NxLockSpec* preloadLock, const NxWatchSpec* preloadWatch) {
  u64 id = CursorIdOf(cursor);
  if (id == 0) return ERR_NX_RANGE;
  // number is both input and output: the room in refs on entry, the references delivered on
  // return. It is cleared first so that a failed request reads as none, but the missing-cursor
  // return above leaves it unchanged.
  const short asked = number;
  number = 0;
  return Ask(
      NxSC_SEEK_GET,
      [&](NxFieldWriter& io) {
        i32 step = count;
        u16 seek = static_cast<u16>(mode);
        i16 k = asked;
        u16 sort = static_cast<u16>(order);
        io.Value(&id, NxU8B_T);
        io.I32(step);
        io.U16(seek);
        io.I16(k);
        if (io.rc == 0) io.rc = io.Job()->PutData(lock, watch);
        // Two pairs of specifications always follow each other, first the one for the objects
        // found, then the one for preloading.
        if (io.rc == 0) io.rc = io.Job()->PutData(preloadLock, preloadWatch);
        io.U16(sort);
      },
      [&](NxNixoComJob* reply) { return GetBatch(reply, asked, number, refs, resource); });
}

int NxRemoteBucket::SearchGet(NxTransactionResource* resource, NxBucketCru* cursor, short indexId,
                              NxSrchSpec* spec, short n, short& number, u8, u16 flags,
                              NxRef* refs, const NxLockSpec* lock, const NxWatchSpec* watch,
                              NxPCBufCollection*) {
  u64 id = CursorIdOf(cursor);
  if (id == 0) return ERR_NX_RANGE;
  const short asked = number;
  number = 0;
  // The records in the answer are registered with a resource, so without one from the caller the
  // database's current transaction supplies it. SeekGet passes on what it was given.
  if (resource == nullptr && database_ != nullptr) {
    resource = database_->CurrentTransactionResource();
  }
  return Ask(
      NxSC_SEARCH_GET,
      [&](NxFieldWriter& io) {
        i16 index = indexId;
        u16 option = flags;
        i16 specs = n;
        i16 k = asked;
        io.Value(&id, NxU8B_T);
        io.I16(index);
        io.U16(option);
        io.I16(specs);
        PutSpecs(io, spec, n);
        io.I16(k);
        if (io.rc == 0) io.rc = io.Job()->PutData(lock, watch);
      },
      [&](NxNixoComJob* reply) { return GetBatch(reply, asked, number, refs, resource); });
}

int NxRemoteBucket::Lookup(NxBucketCru* cursor, short indexId, NxSearchCriteria* criteria, u32 n,
                           u8, NxRef* refs) {
  u64 id = CursorIdOf(cursor);
  if (id == 0) return ERR_NX_RANGE;
  return Ask(
      NxSC_LOOKUP,
      [&](NxFieldWriter& io) {
        i16 index = indexId;
        u32 count = n;
        io.Value(&id, NxU8B_T);
        io.I16(index);
        io.U32(count);
        for (u32 i = 0; io.rc == 0 && i < n; ++i) {
          u16 option = criteria[i].option;
          // The narrowed count is both sent and used to write the specifications, so the number
          // announced and the number written agree.
          i16 m = static_cast<i16>(criteria[i].count);
          io.U16(option);
          io.I16(m);
          PutSpecs(io, criteria[i].specifications, m);
        }
      },
      [&](NxNixoComJob* reply) {
        NxFieldReader io(reply);
        u32 got = 0;
        io.U32(got);
        if (io.rc < 0) return io.rc;
        // One result per criterion asked for, never more.
        if (got > n) return ERR_NXC_DATA_LOST;
        // An answer may hold fewer references than criteria. The remaining places in refs keep
        // their old contents, and the number received is not reported to the caller.
        for (u32 i = 0; io.rc == 0 && i < got; ++i) io.Ref(refs[i]);
        return io.rc;
      });
}

int NxRemoteBucket::SelectRange(NxBucketCru* cursor, const NxClassId& cls, NxSrchSpec* from,
                                NxSrchSpec* to, u16 a, u16 b, short n, u8, const NxClassId& target,
                                u16 c) {
  u64 id = CursorIdOf(cursor);
  if (id == 0) return ERR_NX_RANGE;
  return Ask(
      NxSC_SELECT_RANGE,
      [&](NxFieldWriter& io) {
        NxClassId first = cls, second = target;
        i16 count = n;
        // The low bits tell which parts are present and c fills the upper half: with from and to
        // given, a nonzero, b 0 and c 3, the flags are 0x30000 + 1 + 2 + 4 = 0x30007.
        u32 flags = static_cast<u32>(c) << 16;
        if (from != nullptr) flags |= 1;
        if (a != 0) flags |= 2;
        if (to != nullptr) flags |= 4;
        if (b != 0) flags |= 8;
        io.Value(&id, NxU8B_T);
        io.Value(&first, NxCLID_T);
        io.Value(&second, NxCLID_T);
        io.I16(count);
        io.U32(flags);
        // Both bounds use the same n, and a null bound writes nothing; the flag bits above are
        // what tell the two apart.
        if (from != nullptr) PutSpecs(io, from, n);
        if (to != nullptr) PutSpecs(io, to, n);
      },
      NoReply);
}

int NxRemoteBucket::RefreshObjRef(NxTransactionResource*, NxRef& ref) {
  return Ask(
      NxSC_REFRESH_REF, [&](NxFieldWriter& io) { io.Ref(ref); },
      [&](NxNixoComJob* reply) {
        NxFieldReader io(reply);
        io.Ref(ref);
        // The class version is a separate field behind the reference and goes into the same ref
        // that the caller passed in.
        io.U16(ref.clid.version);
        return io.rc;
      });
}

// ---- Index files, trees and entries -------------------------------------------------

int NxRemoteBucket::OpenIndexFile(u16 flag) {
  return Ask(
      NxSC_OPEN_INDEX_FILE,
      [&](NxFieldWriter& io) {
        // Reduced to 0 or 1 rather than cast, since a flag such as 0x0100 would lose its only set
        // bit in a u8.
        u8 value = flag != 0 ? 1 : 0;
        io.U8(value);
      },
      NoReply);
}

int NxRemoteBucket::OpenIndexTree(const NxString& indexName, const NxString& serviceName,
                                  NxIndexMP*, short&, u16 create) {
  return Ask(
      NxSC_OPEN_INDEX_TREE,
      [&](NxFieldWriter& io) {
        NxString first = indexName, second = serviceName;
        u8 flag = create != 0 ? 1 : 0;
        io.Str(first);
        // The flag stands between the two names, and it also decides whether the answer carries
        // the number of trees.
        io.U8(flag);
        io.Str(second);
      },
      [&](NxNixoComJob* reply) {
        // Neither the id nor the number of trees goes to the caller.
        NxFieldReader io(reply);
        i16 id = 0;
        u16 trees = 0;
        io.I16(id);
        if (create != 0) io.U16(trees);
        return io.rc;
      });
}

int NxRemoteBucket::InsertIndex(NxTransactionResource*, short indexId, NxIndexDataStream& key,
                                NxSecRef& ref) {
  return ChangeIndex(NxSC_INSERT_INDEX, indexId, &key, ref);
}

int NxRemoteBucket::DeleteIndex(NxTransactionResource*, short indexId, NxIndexDataStream* key,
                                NxSecRef& ref) {
  return ChangeIndex(NxSC_DELETE_INDEX, indexId, key, ref);
}

// Inserting and deleting send the same body, namely the index, the key stream and the reference;
// only the service code differs.
int NxRemoteBucket::ChangeIndex(u16 code, short indexId, NxIndexDataStream* key, NxSecRef& ref) {
  // A server of this protocol reads the secondary reference as the
  // reference itself.
  return Ask(
      code,
      [&](NxFieldWriter& io) {
        i16 index = indexId;
        io.I16(index);
        if (io.rc == 0) io.rc = io.Job()->PutDataStream(key);
        io.Ref(ref.ref);
      },
      NoReply);
}

int NxRemoteBucket::SearchIndex(NxBucketCru* cursor, short indexId, u32 length, void* key,
                                NxRef& out) {
  u64 id = CursorIdOf(cursor);
  if (id == 0) return ERR_NX_RANGE;
  return Ask(
      NxSC_SEARCH_INDEX,
      [&](NxFieldWriter& io) {
        i16 index = indexId;
        u32 size = length;
        io.Value(&id, NxU8B_T);
        io.I16(index);
        io.U32(size);
        // With a length of 0 just the size is sent and key is not read.
        if (io.rc == 0 && length != 0) io.rc = io.Job()->PutData(key, length);
      },
      [&](NxNixoComJob* reply) { return reply->GetData(&out, NxREF_T, 1); });
}

// ---- Queries ------------------------------------------------------------------------

int NxRemoteBucket::Query(NxBucketCru* cursor, const NxClassId& cls, NxQuery* query,
                          const NxClassId& target, const NxLockSpec* lock,
                          const NxWatchSpec* watch, NxLList* out) {
  u64 id = CursorIdOf(cursor);
  // Unlike the seeks and searches, a missing cursor is not an error here: the call returns 0, asks
  // nothing and leaves out as it was.
  if (id == 0) return 0;
  return Ask(
      NxSC_QUERY,
      [&](NxFieldWriter& io) {
        io.Value(&id, NxU8B_T);
        PutQueryHead(io, cls, target, lock, watch);
        PutQueryChain(io, query);
      },
      [&](NxNixoComJob* reply) { return GetResults(reply, out); });
}

int NxRemoteBucket::SubQuery(NxLList* in, const NxClassId& cls, NxQuery* query,
                             const NxClassId& target, const NxLockSpec* lock,
                             const NxWatchSpec* watch, NxLList* out) {
  return Ask(
      NxSC_SUB_QUERY,
      [&](NxFieldWriter& io) {
        PutQueryHead(io, cls, target, lock, watch);
        // The input list takes the place of a cursor and stands between the head and the query
        // chain.
        if (io.rc == 0) io.rc = io.Job()->PutDataLList(in, NxREF_T);
        PutQueryChain(io, query);
      },
      [&](NxNixoComJob* reply) { return GetResults(reply, out); });
}

int NxRemoteBucket::QRefQuery(NxQRefList* list, const NxClassId& cls, NxQuery* query,
                              NxQTree* tree, const NxLockSpec* lock, const NxWatchSpec* watch,
                              u16 updateMode, short firstOption, short secondOption) {
  if (list == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  // Without a query the tree is written into one made for the class,
  // freed with the queries it chains.
  auto freeChain = [](NxGenericQuery* q) {
    q->FreeSubQueries();
    delete q;
  };
  // Declared at this level because query points into it while Ask writes the request; it is
  // released on every return, including the early ones.
  std::unique_ptr<NxGenericQuery, decltype(freeChain)> made(nullptr, freeChain);
  // A query from the caller takes precedence, and the tree is then ignored. One of the two must be
  // given.
  if (query == nullptr) {
    if (tree == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
    made.reset(new (std::nothrow) NxGenericQuery(database_, cls, NxPREFIX));
    if (made == nullptr) return ERR_NX_MEMORY;
    const int rc = tree->GenQueue(made.get());
    if (rc < 0) return rc;
    query = made.get();
  }
  return Ask(
      NxSC_SUB_REF_QUERY,
      [&](NxFieldWriter& io) {
        NxClassId queryClass = cls;
        u32 rate = PendingRate();
        i16 a = firstOption, b = secondOption;
        // Count and references come from this one snapshot, so they agree with each other.
        std::vector<NxRef> refs = nxrefquery::RefsOf(*list);
        u32 n = static_cast<u32>(refs.size());
        io.Value(&queryClass, NxCLID_T);
        io.U32(rate);
        if (io.rc == 0) io.rc = io.Job()->PutData(lock, watch);
        io.I16(a);
        io.I16(b);
        io.U32(n);
        for (NxRef& ref : refs) io.Ref(ref);
        PutQueryChain(io, query);
      },
      [&](NxNixoComJob* reply) { return GetRefFlags(reply, *list, updateMode); });
}

int NxRemoteBucket::SetFilter(NxBucketCru* cursor, const NxClassId& cls, NxQuery* query,
                              const NxClassId& target, u16&, u16 option) {
  u64 id = CursorIdOf(cursor);
  // A missing cursor returns 0 without a request, as in Query.
  if (id == 0) return 0;
  const int rc = Ask(
      NxSC_SET_FILTER,
      [&](NxFieldWriter& io) {
        NxClassId first = cls, second = target;
        u32 rate = PendingRate();
        u16 flags = option;
        io.Value(&id, NxU8B_T);
        io.Value(&first, NxCLID_T);
        io.Value(&second, NxCLID_T);
        io.U32(rate);
        io.U16(flags);
        PutQueryChain(io, query);
      },
      NoReply);
  // The cursor cannot be null here, since a null one has id 0 and has already returned.
  auto* remote = cursor->cast2NxRemoteBucketCru();
  // The local mark follows the server: it changes only after the request succeeded, and a null
  // query sets it back to 0.
  if (rc == 0 && remote != nullptr) remote->SetFilter(query != nullptr ? 1 : 0);
  return rc;
}

// Goes out with the queries, the filter and the conversion; without a database it is 0.
u32 NxRemoteBucket::PendingRate() const {
  return database_ != nullptr ? static_cast<u32>(database_->GetPendingRate()) : 0;
}

// Common start of Query and SubQuery: both class ids, the pending rate, then the lock and watch.
// QRefQuery and SetFilter write their own heads because their fields differ.
void NxRemoteBucket::PutQueryHead(NxFieldWriter& io, const NxClassId& cls,
                                  const NxClassId& target, const NxLockSpec* lock,
                                  const NxWatchSpec* watch) const {
  NxClassId first = cls, second = target;
  u32 rate = PendingRate();
  io.Value(&first, NxCLID_T);
  io.Value(&second, NxCLID_T);
  io.U32(rate);
  if (io.rc == 0) io.rc = io.Job()->PutData(lock, watch);
}

// ---- Class locks, conversion, footprints and check-out ----------------------------

int NxRemoteBucket::SetLockWatch(NxLockSpec* lock, NxWatchSpec* watch) {
  // The body holds only the two specifications; which bucket is meant follows from the service id
  // that Ask sends along.
  return Ask(
      NxSC_LOCK_WATCH_CLASS,
      [&](NxFieldWriter& io) { io.rc = io.Job()->PutData(lock, watch); }, NoReply);
}

// Same body as SetLockWatch, so the service code alone makes it a release.
int NxRemoteBucket::UnsetLockWatch(NxLockSpec* lock, NxWatchSpec* watch) {
  return Ask(
      NxSC_UN_LOCK_WATCH_CLASS,
      [&](NxFieldWriter& io) { io.rc = io.Job()->PutData(lock, watch); }, NoReply);
}

int NxRemoteBucket::Convert(NxBucket* oldBucket) {
  return Ask(
      NxSC_CLASS_CONVERSION,
      [&](NxFieldWriter& io) {
        // The other proxy's id as it holds it: it is not asked for here.
        u64 other = oldBucket != nullptr ? oldBucket->GetClRegId() : 0;
        // This bucket is the one addressed by the request and the old one is named in the body. A
        // null old bucket goes as 0, the value for no registration.
        u32 rate = PendingRate();
        io.Value(&other, NxU8B_T);
        io.U32(rate);
      },
      NoReply);
}

int NxRemoteBucket::FootPrint(NxFootPrintList& list) {
  return Ask(
      NxSC_FOOT_PRINT, [&](NxFieldWriter& io) { PutFootPrints(io, list); }, NoReply);
}

// Checks out a single reference, whereas UnCheck takes a whole footprint list.
int NxRemoteBucket::CheckOut(NxRef& ref, NxLockSpec& lock, NxCheckOutSpec& spec) {
  return Ask(
      NxSC_CHECK_OUT,
      [&](NxFieldWriter& io) {
        io.Ref(ref);
        PutCheckOut(io, lock, spec);
      },
      NoReply);
}

int NxRemoteBucket::UnCheck(NxFootPrintList& list, NxLockSpec& lock, NxCheckOutSpec& spec) {
  return Ask(
      NxSC_UN_CHECK,
      [&](NxFieldWriter& io) {
        // The footprints carry their own count, so the server can tell where the lock and
        // check-out block behind them begins.
        PutFootPrints(io, list);
        PutCheckOut(io, lock, spec);
      },
      NoReply);
}
