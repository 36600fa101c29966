// The echo rows of nxserverbench (server_bench_echo.cc).
#ifndef NX_BENCH_SERVER_BENCH_ECHO_H_
#define NX_BENCH_SERVER_BENCH_ECHO_H_

#include <string>

namespace bench {

// Starts the transport of this process (once) with the keys of plain or
// TLS connections (the certificate of `folder`, which the server uses).
void StartEchoTransport(bool tls, const std::string& folder);
void StopEchoTransport();

// `threads` threads over one new connection to the server on `port`,
// each `count` Echo round trips (the client's worker threads raised to
// as many): 0 and their wall seconds, or -1 with the failure in words.
int EchoRoundTrips(const std::string& port, int threads, unsigned count, double& seconds,
                   std::string& error);

}  // namespace bench

#endif  // NX_BENCH_SERVER_BENCH_ECHO_H_
