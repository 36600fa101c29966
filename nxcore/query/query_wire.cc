// The transport form of queries: writers of one query and of a query list
// for a peer's protocol version, and the readers that make the receiver's
// generic queries and chain them.
#include "inc/nxquerywire.h"

#include <new>
#include <vector>

#include "inc/nxerror.h"
#include "inc/nxgenqry.h"
#include "inc/nxquery.h"
#include "nxcore/query/query_format.h"

namespace {

// Moves queries between a byte payload and query objects. Each query travels as its id, an
// attribute byte for newer peers, the length of its operation queue and the queue's bytes; an id
// of 0 ends a list. Nothing in the payload marks whether the attribute byte is there, so writer
// and reader must work with the same peer version. The list reader builds on the single reader,
// taking queries until the end mark and chaining them behind the first.
int MapPutError(int rc) {
  if (rc == ERR_MEMQ_CANNOT_GROW) return ERR_NX_QUEUE_FULL;
  return rc < 0 ? ERR_NX_QUEUE : 0;
}

// Both shortage codes of the byte queue become one answer, so callers can tell a payload that ends
// early from other failures.
int MapGetError(int rc) {
  if (rc == ERR_MEMQ_EMPTY || rc == ERR_MEMQ_TOO_FEW_BYTES) return ERR_NX_QUEUE_EMPTY;
  return rc < 0 ? ERR_NX_QUEUE : 0;
}

int Take(MemQueue* payload, void* out, u32 length) {
  return MapGetError(payload->Get(out, length));
}

// A failure of the second Put leaves the head in the payload; the callers cut it off again through
// Settle.
int AppendQuery(MemQueue* payload, const NxQuery* query, u32 peerVersion) {
  MemQueue& queue = const_cast<MemQueue&>(query->GetQueue());  // read only
  const u32 length = static_cast<u32>(queue.SizeGet());
  u8 head[9];
  nxquery::FieldWriter w(head);
  w.U32(query->GetQueryId());
  if (peerVersion > NxQWIRE_ATTRIBUTE_BYTE_ABOVE) {
    const u32 attributes = query->GetAttributes();
    // Peers between the two version limits get the prefix bit alone, later ones the low eight
    // attribute bits.
    w.U8(static_cast<u8>(peerVersion < NxQWIRE_ALL_ATTRIBUTES_FROM ? attributes & NxQATTR_PREFIX
                                                                   : attributes & 0xFF));
  }
  w.U32(length);
  int rc = MapPutError(payload->Put(head, w.Size()));
  if (rc == 0 && length != 0) rc = MapPutError(payload->Put(queue.GetPtr(0), length));
  return rc;
}

// Cuts the payload back to its size before a failed write.
int Settle(MemQueue* payload, int size, int rc) {
  if (rc < 0) (void)payload->SetLogicalSize(size);  // shrinking never reallocates
  return rc;
}

}  // namespace

int NxWriteQuery(MemQueue* payload, const NxQuery* query, u32 peerVersion) {
  if (payload == nullptr || query == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  const int size = payload->SizeGet();
  return Settle(payload, size, AppendQuery(payload, query, peerVersion));
}

int NxWriteQueryList(MemQueue* payload, const NxQuery* main, u32 peerVersion) {
  if (payload == nullptr || main == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  const int size = payload->SizeGet();
  int rc = 0;
  for (const NxQuery* q = main; q != nullptr && rc == 0; q = q->GetNext()) {
    rc = AppendQuery(payload, q, peerVersion);
  }
  // Four zero bytes stand where the next query's id would be, which NxReadQuery answers with
  // ERR_NX_RANGE.
  u8 end[4] = {0, 0, 0, 0};
  if (rc == 0) rc = MapPutError(payload->Put(end, 4));
  return Settle(payload, size, rc);
}

// On success the caller owns the new query; on any error query is null. ERR_NX_RANGE means the end
// mark was read and consumed, not that the payload is damaged.
int NxReadQuery(MemQueue* payload, u32 peerVersion, NxBase* base, const NxClassId* cls,
                NxGenericQuery*& query) {
  query = nullptr;
  if (payload == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  // The query's head is looked at in place and taken only once the whole
  // query is known to be there.
  const u32 size = static_cast<u32>(payload->SizeGet());
  const u32 start = payload->ReadOffset();
  const bool withByte = peerVersion > NxQWIRE_ATTRIBUTE_BYTE_ABOVE;
  u8 head[9];
  const u32 available = start <= size ? size - start : 0;
  const u32 headLength = withByte ? 9 : 8;
  // A short head is no error yet, because the end mark takes four bytes and may be the last thing
  // in the payload.
  const u32 seen = available < headLength ? available : headLength;
  if (seen != 0 && static_cast<u32>(payload->MemFile::Get(head, static_cast<int>(start),
                                                          static_cast<int>(seen))) != seen) {
    return ERR_NX_QUEUE;
  }
  if (seen < 4) return ERR_NX_QUEUE_EMPTY;
  const u32 id = nxquery::LoadU32(head);
  if (id == 0) {
    (void)Take(payload, head, 4);  // the end of the list, checked above
    return ERR_NX_RANGE;
  }
  if (seen < headLength) return ERR_NX_QUEUE_EMPTY;
  const u8 sent = withByte ? head[4] : 0;
  // The length is the last field of the head, at offset 5 with the attribute byte and at offset 4
  // without it.
  const u32 length = nxquery::LoadU32(head + headLength - 4);
  if (length > nxquery::kMaxTransportQueue) return ERR_NX_QUEUE;
  // The subtraction cannot wrap, since a complete head was seen. Both length checks come before
  // the vector is allocated, so a false length cannot ask for a huge buffer.
  if (length > available - headLength) return ERR_NX_QUEUE_EMPTY;
  std::vector<u8> bytes(length);
  int rc = Take(payload, head, headLength);
  if (rc == 0 && length != 0) rc = Take(payload, bytes.data(), length);
  if (rc < 0) return rc;

  const NxQueryType type = (sent & NxQATTR_PREFIX) != 0 ? NxPREFIX : NxINFIX;
  NxGenericQuery* made =
      cls != nullptr
          ? new (std::nothrow) NxGenericQuery(base, *cls, type, id)
          : new (std::nothrow) NxGenericQuery(base, static_cast<NxMetaTypeHandle*>(nullptr), type, id);
  if (made == nullptr) return ERR_NX_MEMORY;
  // Of the byte only the prefix bit and the fixed-type bit count.
  u32 attributes = made->GetAttributes();
  // Senders below these versions do not transmit the fixed-type bit, so it is taken as set for
  // them; for newer ones the sent bit decides.
  if (!withByte || (sent & NxQATTR_FIXED_TYPE) != 0 || peerVersion < NxQWIRE_ALL_ATTRIBUTES_FROM) {
    attributes |= NxQATTR_FIXED_TYPE;
  }
  // The Get operations choose the short sort record and the old object-id values by this flag, so
  // it has to be in place before the queue is read.
  if (peerVersion < NxQWIRE_NEW_SORT_FROM) attributes |= NxQATTR_OLDSORT;
  made->SetAttributes(attributes);
  rc = made->SetQueueContent(bytes.data(), length);
  if (rc < 0) {
    delete made;
    return rc;
  }
  query = made;
  return 0;
}

int NxReadQueryList(MemQueue* payload, u32 peerVersion, NxBase* base, const NxClassId& cls,
                    NxGenericQuery*& main) {
  main = nullptr;
  NxGenericQuery* first = nullptr;
  // An end mark in first place comes back as ERR_NX_RANGE, so a list needs at least one query.
  int rc = NxReadQuery(payload, peerVersion, base, &cls, first);
  if (rc < 0) return rc;
  for (;;) {
    NxGenericQuery* next = nullptr;
    rc = NxReadQuery(payload, peerVersion, base, nullptr, next);
    if (rc == ERR_NX_RANGE) break;
    if (rc == 0) {
      rc = first->SetNext(next);
      // A query that SetNext refused is not in the chain, so the cleanup below would not reach it.
      if (rc < 0) delete next;
    }
    if (rc < 0) {
      // The chained queries go first, as they are reached through the first one.
      first->FreeSubQueries();
      delete first;
      return rc;
    }
  }
  main = first;
  return 0;
}
