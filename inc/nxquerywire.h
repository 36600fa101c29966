// The transport form of queries between client and server, inside a
// request's payload: per query its id (u32), its attribute word as one byte
// (only towards peers above version 58; towards peers below version 1547
// only its prefix bit), the length L of its queue (u32) and the L bytes of
// the queue unchanged. A request carries its main query, then every query
// of the main query's chain in order, and ends the list with id 0. Integers
// are little-endian. Sent to peers: changing the form breaks every client
// and server of another build.
//
// The receiver makes NxGenericQuery objects from the bytes: every length
// is checked before it is trusted, and a damaged list gives an error code
// and no query.
#ifndef NX_INC_NXQUERYWIRE_H_
#define NX_INC_NXQUERYWIRE_H_

#include "inc/nxexport.h"
#include "inc/nxobjid.h"
#include "inc/tools/memfile.h"
#include "sys/nxplatform.h"

class NxBase;
class NxGenericQuery;
class NxQuery;

// Peer protocol versions at which the form changed.
inline constexpr u32 NxQWIRE_ATTRIBUTE_BYTE_ABOVE = 58;  // the attribute byte is sent
inline constexpr u32 NxQWIRE_NEW_SORT_FROM = 1282;       // full sort records
inline constexpr u32 NxQWIRE_ALL_ATTRIBUTES_FROM = 1547; // every attribute bit is sent

// Appends one query in its transport form. 0, or ERR_NX_QUEUE_FULL /
// ERR_NX_QUEUE with the payload as it was.
NX_EXPORT int NxWriteQuery(MemQueue* payload, const NxQuery* query, u32 peerVersion);
// Appends the main query, every query of its chain and the closing id 0.
NX_EXPORT int NxWriteQueryList(MemQueue* payload, const NxQuery* main, u32 peerVersion);

// Reads one query at the payload's read position, for base, with the
// class cls (none when null). ERR_NX_RANGE at the closing id 0;
// ERR_NX_QUEUE_EMPTY for a payload that ends inside a query, ERR_NX_QUEUE
// for a queue longer than 16 MB. On an error nothing is made and nothing
// is consumed. The caller owns the query.
NX_EXPORT int NxReadQuery(MemQueue* payload, u32 peerVersion, NxBase* base, const NxClassId* cls,
                          NxGenericQuery*& query);
// Reads a list: the main query on cls, the following ones chained behind
// it, up to the closing id. 0 and the main query (which with its chain is
// the caller's: FreeSubQueries, then delete), or an error and null;
// ERR_NX_ILLEGAL_USE when two queries of the list share an id.
NX_EXPORT int NxReadQueryList(MemQueue* payload, u32 peerVersion, NxBase* base,
                              const NxClassId& cls, NxGenericQuery*& main);

#endif  // NX_INC_NXQUERYWIRE_H_
