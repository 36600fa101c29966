// The server bucket's queries: over the extent, over a list of references,
// the per-reference test and a cursor's filter. Each reads the client's
// query chain, runs the local bucket's query in the client's transaction
// and sends the whole result back; nothing is kept between requests.
//
// Counts of references from the wire are held against the body before a
// list is sized (ERR_NXC_DATA_LOST); a damaged query chain is answered
// with the query reader's code (ERR_NX_QUEUE, ERR_NX_QUEUE_EMPTY).
#include <vector>

#include "clientserver/ref_query_list.h"
#include "clientserver/serv_bucket_frame.h"
#include "inc/nxbase.h"
#include "inc/nxerror.h"
#include "inc/nxgenqry.h"
#include "inc/nxposition.h"
#include "inc/nxquery.h"
#include "inc/tools/nxstatistics.h"
#include "inc/tools/nxvarray.h"
#include "nxcore/inc/nxcheckers.h"
#include "nxcore/inc/nxlocalbucket.h"

namespace nxservbucket {

namespace {

// The stored size of a reference.
constexpr u32 kStoredRef = 14;
// The update mode the server runs reference queries with: every element
// stays in the list and carries its flags.
constexpr u16 kKeepElements = 1;

// The class ids of a query request and the pending rate behind them.
void ReadClassesAndRate(NxFieldReader& io, NxBase* base, NxClassId& first, NxClassId& target) {
  ReadClassId(io, first);
  ReadClassId(io, target);
  ReadPendingRate(io, base);
}

// A request's query chain: the first query on the request's class, the
// chained ones without a class of their own, up to the end marker. The
// marker alone gives no query. Freed with the chain.
class QueryChain {
 public:
  QueryChain() = default;
  ~QueryChain() {
    if (first_ == nullptr) return;
    first_->FreeSubQueries();
    delete first_;
  }
  QueryChain(const QueryChain&) = delete;
  QueryChain& operator=(const QueryChain&) = delete;

  // Every query takes at least its id and length from the body, so the
  // loop ends with the body at the latest.
  void Read(NxFieldReader& io, NxBase* base, const NxClassId& cls) {
    if (io.rc != 0) return;
    for (;;) {
      NxGenericQuery* query = nullptr;
      int rc = io.Job()->GetDataQry(base, first_ == nullptr ? cls : _NxNoClassId, query);
      if (rc == ERR_NX_RANGE) return;
      if (rc == 0 && first_ == nullptr) {
        first_ = query;
        continue;
      }
      if (rc == 0) {
        rc = first_->SetNext(query);
        if (rc < 0) delete query;
      }
      if (rc < 0) {
        io.rc = rc;
        return;
      }
    }
  }
  NxQuery* Get() const { return first_; }

 private:
  NxGenericQuery* first_ = nullptr;
};

// A list of references: its count held against the body, then each one.
void ReadRefs(NxFieldReader& io, NxLList& refs) {
  if (io.rc == 0) io.rc = io.Job()->GetDataLList(&refs, NxREF_T);
}

NxLList MakeRefList() { return NxLList(static_cast<u16>(sizeof(NxRef)), 0, nullptr); }

}  // namespace

int RunQuery(Call& c) {
  u64 id = 0;
  NxClassId first, target;
  LockAndWatch lw;
  QueryChain chain;
  NxLList results = MakeRefList();
  return Frame(
      c,
      [&](NxFieldReader& io) {
        ReadCursorId(io, c.v, id);
        ReadClassesAndRate(io, c.base, first, target);
        lw.Read(io);
        chain.Read(io, c.base, target);
      },
      [&] {
        // An unknown cursor (or another transaction's) leaves the query
        // without one.
        NxBucketCru* cursor = nullptr;
        if (id != 0) (void)FindCursor(c, id, cursor);
        CurrentTransaction current(c.transaction);
        const int rc =
            c.bucket->Query(cursor, first, chain.Get(), target, lw.lock, lw.watch, &results);
        Statistics()->IncQueries();
        return rc;
      },
      [&](NxFieldWriter& w, int) {
        if (w.rc == 0) w.rc = w.Job()->PutDataLList(&results, NxREF_T);
      });
}

int RunSubQuery(Call& c) {
  NxClassId first, target;
  LockAndWatch lw;
  NxLList input = MakeRefList();
  QueryChain chain;
  NxLList results = MakeRefList();
  return Frame(
      c,
      [&](NxFieldReader& io) {
        ReadClassesAndRate(io, c.base, first, target);
        lw.Read(io);
        ReadRefs(io, input);
        chain.Read(io, c.base, target);
      },
      [&] {
        CurrentTransaction current(c.transaction);
        return c.bucket->SubQuery(&input, first, chain.Get(), target, lw.lock, lw.watch,
                                  &results);
      },
      [&](NxFieldWriter& w, int) {
        if (w.rc == 0) w.rc = w.Job()->PutDataLList(&results, NxREF_T);
      });
}

int RunRefQuery(Call& c) {
  NxClassId target;
  LockAndWatch lw;
  i16 firstOption = 0, secondOption = 0;
  nxrefquery::ListPtr list;
  QueryChain chain;
  return Frame(
      c,
      [&](NxFieldReader& io) {
        ReadClassId(io, target);
        ReadPendingRate(io, c.base);
        lw.Read(io);
        io.I16(firstOption);
        io.I16(secondOption);
        u32 n = 0;
        io.U32(n);
        // The list is made for the count: the body must hold that many.
        if (io.rc == 0) io.rc = CheckCount(n, kStoredRef, io.Job());
        if (io.rc != 0) return;
        std::vector<NxRef> refs(n);
        for (NxRef& ref : refs) io.Ref(ref);
        if (io.rc != 0) return;
        list = nxrefquery::MakeList(refs);
        if (list == nullptr) io.rc = ERR_NX_MEMORY;
        chain.Read(io, c.base, target);
      },
      [&] {
        CurrentTransaction current(c.transaction);
        return c.bucket->QRefQuery(list.get(), target, chain.Get(), nullptr, lw.lock, lw.watch,
                                   kKeepElements, firstOption, secondOption);
      },
      [&](NxFieldWriter& w, int) {
        std::vector<nxrefquery::Element> elements = nxrefquery::ElementsOf(*list);
        u32 count = static_cast<u32>(elements.size());
        w.U32(count);
        for (nxrefquery::Element& e : elements) {
          w.U8(e.flags);
          if ((e.flags & nxrefquery::kMoved) != 0) w.Ref(e.ref);
        }
      });
}

int SetCursorFilter(Call& c) {
  u64 id = 0;
  NxClassId first, target;
  u16 option = 0;
  QueryChain chain;
  return Frame(
      c,
      [&](NxFieldReader& io) {
        ReadCursorId(io, c.v, id);
        ReadClassesAndRate(io, c.base, first, target);
        io.U16(option);
        chain.Read(io, c.base, target);
      },
      [&] {
        NxBucketCru* cursor = nullptr;
        const int rc = FindCursor(c, id, cursor);
        if (rc < 0) return rc;
        MTXCheckerT scope("NxServBucket::SetFilter", 0, c.base, c.transaction, c.resource);
        CurrentTransaction current(c.transaction);
        u16 unused = 0;
        // The bucket keeps a filter of its own; the chain goes with the
        // request.
        return c.bucket->SetFilter(cursor, first, chain.Get(), target, unused, option);
      },
      [](NxFieldWriter&, int) {});
}

}  // namespace nxservbucket
