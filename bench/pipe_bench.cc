// nxpipebench: fixed workloads through two multiplexed pipes over loopback,
// printing their figures, once over plain TCP and once inside TLS (with a
// certificate the program makes for 127.0.0.1 at start).
//
//   round trips 1 KB, 1 caller     round trips per second
//   round trips 1 KB, 8 callers    round trips per second
//   one way 64 MB in 1 MB jobs     MB per second
//
//   nxpipebench [--count N] [--megabytes M]   (defaults 20000 and 64)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_transport.h"
#include "inc/internal/nxcomm.h"
#include "inc/internal/nxcommjob.h"
#include "inc/internal/nxconnection.h"
#include "inc/internal/nxmxpipe.h"
#include "inc/internal/nxsocket.h"
#include "inc/nxcond.h"
#include "inc/nxerror.h"
#include "inc/nxthread.h"
#include "inc/tools/memfile.h"
#include "inc/tools/nxhooks.h"

namespace {

// A job with a memory file of its own and its own completion condition, so that several threads
// can wait on one pipe, each for its own job.
class BenchJob : public CommJob {
 public:
  BenchJob(u32 first, u32 second, u32 size)
      : CommJob(nullptr, new MemFile(static_cast<int>(size), NX_JOB_FILE_GRANULARITY)),
        condition_(Condition::MakeCondition("bench job")) {
    // The base class is built before condition_, so the condition can be handed over only here in
    // the body.
    SetCompletion(condition_.get());
    SetIDs(first, second);
  }

 private:
  std::unique_ptr<Condition> condition_;
};

struct Pipes {
  Communication* client = nullptr;
  Communication* server = nullptr;
};

// On success both ends are set and the caller releases them; on failure both are null and there is
// nothing to release.
bool MakePipes(Pipes& pipes) {
  Connection* listening = nullptr;
  std::string port;
  // Each attempt takes a new port, so a Listen that fails on one is tried again on another, five
  // times at most.
  for (int attempt = 0; attempt < 5 && listening == nullptr; ++attempt) {
    port = bench::FreePort();
    Connection::Listen(port.c_str(), "tcp", listening);
  }
  if (listening == nullptr) return false;
  // A TLS client's connect waits for the server's side of the handshake,
  // which runs in the server pipe's receiver.
  bool accepted = false;
  std::thread accepting([&] {
    Connection* connection = nullptr;
    accepted = listening->ReceivingSocket()->WaitForInput(10, nullptr) == 1 &&
               listening->Accept(connection) == 0 &&
               Communication::Use(connection, pipes.server) == 0;
  });
  const bool connected =
      Communication::Connect("127.0.0.1", port.c_str(), "tcp", pipes.client, nullptr, 0) == 0;
  // The thread writes accepted and pipes.server without a lock and uses the listening connection,
  // so it must have ended before these are read and the listener is freed.
  accepting.join();
  const bool ok = connected && accepted;
  Connection::FreeConnection(&listening);
  // One side may have succeeded while the other failed. The reset keeps released pointers from the
  // caller.
  if (!ok) {
    if (pipes.client != nullptr) pipes.client->Release();
    if (pipes.server != nullptr) pipes.server->Release();
    pipes = Pipes();
  }
  if (ok) pipes.client->SetProperty(NX_PIPE_FORMAT2, nullptr, 1);
  return ok;
}

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Echoes every job back until the pipe closes.
void Echo(Communication* server) {
  for (;;) {
    BenchJob request(0, 7, 0);
    if (server->Receive(&request, 1) != 0) return;
    // The reply carries the request's first ID, as that is the one the caller waits for.
    BenchJob reply(request.FirstID(), 7, 0);
    reply.SetData(request.TakeData());
    if (server->Send(&reply, 1) != 0) return;
  }
}

// Trips per second, or -1 without pipes. The division rounds down: 20,000 trips for 8 callers are
// 2,500 each, while a count below 8 gives none and a rate of 0. The rate counts the trips
// completed, not those asked for.
double RoundTrips(int callers, int count) {
  Pipes pipes;
  if (!MakePipes(pipes)) return -1;
  std::vector<std::thread> echoes;
  for (int i = 0; i < callers; ++i) echoes.emplace_back(Echo, pipes.server);
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  std::atomic<int> done{0};
  for (int c = 0; c < callers; ++c) {
    threads.emplace_back([&] {
      for (int i = 0; i < count / callers; ++i) {
        // The callers share one pipe, so each trip needs an ID of its own to bring the reply to
        // the right caller.
        const u32 id = pipes.client->NextID();
        BenchJob request(id, 7, 1024);
        BenchJob reply(id, 7, 0);
        if (pipes.client->Send(&request, 1) != 0 || pipes.client->Receive(&reply, 1) != 0) return;
        ++done;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  const double rate = done.load() / Seconds(start);
  // The order matters: releasing the client closes the pipe, which ends the Receive in each Echo.
  // Only then can the echo threads be joined, and the server's end, which they use, goes last.
  pipes.client->Release();
  for (std::thread& t : echoes) t.join();
  pipes.server->Release();
  return rate;
}

double OneWay(int megabytes) {
  Pipes pipes;
  if (!MakePipes(pipes)) return -1;
  std::thread reader([&] {
    for (int i = 0; i < megabytes; ++i) {
      BenchJob job(0, 9, 0);
      if (pipes.server->Receive(&job, 1) != 0) return;
    }
  });
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < megabytes; ++i) {
    // First IDs run from 1, since the reader asks with 0. Each job holds 1 << 20 = 1,048,576
    // bytes, so the job count is also the number of megabytes.
    BenchJob job(static_cast<u32>(i + 1), 9, 1 << 20);
    if (pipes.client->Send(&job, 1) != 0) break;
  }
  // The clock is read after the reader has ended, so the time covers the arrival of the jobs and
  // not just their sending.
  reader.join();
  const double rate = megabytes / Seconds(start);
  pipes.client->Release();
  pipes.server->Release();
  return rate;
}

}  // namespace

int main(int argc, char** argv) {
  int count = 20000;
  int megabytes = 64;
  // Options are read in pairs: an unknown name is skipped with its value, and a last name without
  // a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--count") == 0) count = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--megabytes") == 0) megabytes = std::atoi(argv[i + 1]);
  }
  // A writable array, because mkdtemp puts the folder's real name in place of the X's.
  char dir[] = "/tmp/nxpipebenchXXXXXX";
  if (mkdtemp(dir) == nullptr || !bench::MakeCertificate(dir)) {
    std::fprintf(stderr, "nxpipebench: cannot make the TLS certificate\n");
    return 1;
  }
  bench::UseKeys();
  ___NxExtendedContext(1);
  ___NxCommContext(1);
  double plainOneCaller = 0;
  double tlsOneCaller = 0;
  for (bool tls : {false, true}) {
    bench::UseTransport(tls, dir);
    const char* name = tls ? "TLS  " : "plain";
    const double one = RoundTrips(1, count);
    (tls ? tlsOneCaller : plainOneCaller) = one;
    std::printf("%s round trips 1 KB, 1 caller   %12.0f per second\n", name, one);
    std::printf("%s round trips 1 KB, 8 callers  %12.0f per second\n", name, RoundTrips(8, count));
    std::printf("%s one way %d MB in 1 MB jobs   %12.1f MB per second\n", name, megabytes,
                OneWay(megabytes));
  }
  // Guards the division: the plain rate is 0 when no trip was completed and -1 when the pipes
  // could not be made.
  if (plainOneCaller > 0) {
    std::printf("TLS / plain round trips, 1 caller %10.2f\n", tlsOneCaller / plainOneCaller);
  }
  ___NxCommContext(0);
  ___NxExtendedContext(0);
  NxSetConfigAccess(nullptr);
  DefaultConfig(nullptr);
  // rmdir removes only an empty folder, so the certificate and key go first.
  for (const char* file : {"/bench.crt", "/bench.key"}) unlink((std::string(dir) + file).c_str());
  rmdir(dir);
  const bool failed = plainOneCaller < 0 || tlsOneCaller < 0;
  return failed ? 1 : 0;
}
