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

// The keys the transport reads, by "section/section|key"; the client's
// keys are those of host 127.0.0.1.
std::map<std::string, std::string> g_keys;
int g_configMarker;

std::string KeyPath(const char* key, const char** sections) {
  std::string path;
  for (int i = 0; sections != nullptr && sections[i] != nullptr; ++i) {
    path += (i > 0 ? "/" : "") + std::string(sections[i]);
  }
  return path + "|" + key;
}

int GetText(NxConfig*, const char* key, char* value, int size, const char** sections) {
  auto it = g_keys.find(KeyPath(key, sections));
  if (it == g_keys.end()) return ERR_NX_CFG_NOT_FOUND;
  std::snprintf(value, static_cast<size_t>(size), "%s", it->second.c_str());
  return 0;
}

int GetInt(NxConfig* config, const char* key, int& value, const char** sections) {
  char text[32];
  if (GetText(config, key, text, sizeof text, sections) != 0) return ERR_NX_CFG_NOT_FOUND;
  value = std::atoi(text);
  return 0;
}

int GetU16(NxConfig* config, const char* key, u16& value, const char** sections) {
  int number = 0;
  if (GetInt(config, key, number, sections) != 0) return ERR_NX_CFG_NOT_FOUND;
  value = static_cast<u16>(number);
  return 0;
}

const NxConfigAccess kAccess = {GetInt, GetU16, GetText};

// A self-signed certificate for 127.0.0.1 and its key in `dir`, which the
// client trusts as its CA file: false when OpenSSL refuses.
bool MakeCertificate(const std::string& dir) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  bool ok = key != nullptr && x != nullptr;
  if (ok) {
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(x, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    X509_EXTENSION* names = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1");
    ok = names != nullptr && X509_add_ext(x, names, -1) == 1 && X509_sign(x, key, EVP_sha256()) > 0;
    X509_EXTENSION_free(names);
  }
  FILE* certificate = ok ? std::fopen((dir + "/bench.crt").c_str(), "w") : nullptr;
  FILE* privateKey = ok ? std::fopen((dir + "/bench.key").c_str(), "w") : nullptr;
  if (privateKey != nullptr) (void)fchmod(fileno(privateKey), 0600);
  ok = certificate != nullptr && privateKey != nullptr && PEM_write_X509(certificate, x) == 1 &&
       PEM_write_PrivateKey(privateKey, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  if (certificate != nullptr) std::fclose(certificate);
  if (privateKey != nullptr) std::fclose(privateKey);
  X509_free(x);
  EVP_PKEY_free(key);
  return ok;
}

// Sets the keys for plain connections, or for TLS with the certificate
// of `dir`.
void UseTransport(bool tls, const std::string& dir) {
  const std::string server = "servers/nxserver|";
  const std::string client = "servers/127.0.0.1|";
  g_keys[server + "transportSecurity"] = tls ? "tls" : "plain";
  g_keys[client + "transportSecurity"] = tls ? "tls" : "plain";
  g_keys[server + "certificateFile"] = dir + "/bench.crt";
  g_keys[server + "privateKeyFile"] = dir + "/bench.key";
  g_keys[client + "caFile"] = dir + "/bench.crt";
}

class BenchJob : public CommJob {
 public:
  BenchJob(u32 first, u32 second, u32 size)
      : CommJob(nullptr, new MemFile(static_cast<int>(size), NX_JOB_FILE_GRANULARITY)),
        condition_(Condition::MakeCondition("bench job")) {
    SetCompletion(condition_.get());
    SetIDs(first, second);
  }

 private:
  std::unique_ptr<Condition> condition_;
};

std::string FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  socklen_t size = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return std::to_string(ntohs(address.sin_port));
}

struct Pipes {
  Communication* client = nullptr;
  Communication* server = nullptr;
};

bool MakePipes(Pipes& pipes) {
  Connection* listening = nullptr;
  std::string port;
  for (int attempt = 0; attempt < 5 && listening == nullptr; ++attempt) {
    port = FreePort();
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
  accepting.join();
  const bool ok = connected && accepted;
  Connection::FreeConnection(&listening);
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
    BenchJob reply(request.FirstID(), 7, 0);
    reply.SetData(request.TakeData());
    if (server->Send(&reply, 1) != 0) return;
  }
}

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
    BenchJob job(static_cast<u32>(i + 1), 9, 1 << 20);
    if (pipes.client->Send(&job, 1) != 0) break;
  }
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
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--count") == 0) count = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--megabytes") == 0) megabytes = std::atoi(argv[i + 1]);
  }
  char dir[] = "/tmp/nxpipebenchXXXXXX";
  if (mkdtemp(dir) == nullptr || !MakeCertificate(dir)) {
    std::fprintf(stderr, "nxpipebench: cannot make the TLS certificate\n");
    return 1;
  }
  DefaultConfig(reinterpret_cast<NxConfig*>(&g_configMarker));
  NxSetConfigAccess(&kAccess);
  ___NxExtendedContext(1);
  ___NxCommContext(1);
  double plainOneCaller = 0;
  double tlsOneCaller = 0;
  for (bool tls : {false, true}) {
    UseTransport(tls, dir);
    const char* name = tls ? "TLS  " : "plain";
    const double one = RoundTrips(1, count);
    (tls ? tlsOneCaller : plainOneCaller) = one;
    std::printf("%s round trips 1 KB, 1 caller   %12.0f per second\n", name, one);
    std::printf("%s round trips 1 KB, 8 callers  %12.0f per second\n", name, RoundTrips(8, count));
    std::printf("%s one way %d MB in 1 MB jobs   %12.1f MB per second\n", name, megabytes,
                OneWay(megabytes));
  }
  if (plainOneCaller > 0) {
    std::printf("TLS / plain round trips, 1 caller %10.2f\n", tlsOneCaller / plainOneCaller);
  }
  ___NxCommContext(0);
  ___NxExtendedContext(0);
  NxSetConfigAccess(nullptr);
  DefaultConfig(nullptr);
  for (const char* file : {"/bench.crt", "/bench.key"}) unlink((std::string(dir) + file).c_str());
  rmdir(dir);
  const bool failed = plainOneCaller < 0 || tlsOneCaller < 0;
  return failed ? 1 : 0;
}
