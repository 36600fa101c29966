// Debug traces of the transport: debug events sent only while their bit is
// set in the process-wide debug mask; the event carries the bit as its code.
#ifndef NX_TRANSPORT_TRACE_H_
#define NX_TRANSPORT_TRACE_H_

#include "sys/nxplatform.h"

// The trace families of the transport's lower layers.
#define NX_TRACE_SOCKET 0x00200000u  // sockets, protocols, connections
#define NX_TRACE_PIPE 0x00400000u    // pipes, their threads, keep-alive

namespace nxtransport {

bool TraceWanted(u32 bit);
// Formats at most 255 characters and dispatches them when the bit is set.
void Trace(u32 bit, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace nxtransport

#endif  // NX_TRANSPORT_TRACE_H_
