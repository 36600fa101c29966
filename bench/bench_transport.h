// What the benchmarks over the transport share: the configuration keys
// the transport reads, kept in a map of this process and installed as
// the configuration, and a certificate made at start for TLS on loopback.
#ifndef NX_BENCH_BENCH_TRANSPORT_H_
#define NX_BENCH_BENCH_TRANSPORT_H_

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <netinet/in.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "inc/nxconfig.h"
#include "inc/nxerror.h"
#include "inc/tools/nxhooks.h"

namespace bench {

// The keys the transport reads, by "section/section|key"; the client's
// keys are those of host 127.0.0.1.
inline std::map<std::string, std::string> g_keys;
inline int g_configMarker;

inline std::string KeyPath(const char* key, const char** sections) {
  std::string path;
  for (int i = 0; sections != nullptr && sections[i] != nullptr; ++i) {
    path += (i > 0 ? "/" : "") + std::string(sections[i]);
  }
  return path + "|" + key;
}

inline int GetText(NxConfig*, const char* key, char* value, int size, const char** sections) {
  auto it = g_keys.find(KeyPath(key, sections));
  if (it == g_keys.end()) return ERR_NX_CFG_NOT_FOUND;
  std::snprintf(value, static_cast<size_t>(size), "%s", it->second.c_str());
  return 0;
}

inline int GetInt(NxConfig* config, const char* key, int& value, const char** sections) {
  char text[32];
  if (GetText(config, key, text, sizeof text, sections) != 0) return ERR_NX_CFG_NOT_FOUND;
  value = std::atoi(text);
  return 0;
}

inline int GetU16(NxConfig* config, const char* key, u16& value, const char** sections) {
  int number = 0;
  if (GetInt(config, key, number, sections) != 0) return ERR_NX_CFG_NOT_FOUND;
  value = static_cast<u16>(number);
  return 0;
}

inline const NxConfigAccess kAccess = {GetInt, GetU16, GetText};

// A self-signed certificate for 127.0.0.1 and its key in `dir`, which the
// client trusts as its CA file: false when OpenSSL refuses.
inline bool MakeCertificate(const std::string& dir) {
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
inline void UseTransport(bool tls, const std::string& dir) {
  const std::string server = "servers/nxserver|";
  const std::string client = "servers/127.0.0.1|";
  g_keys[server + "transportSecurity"] = tls ? "tls" : "plain";
  g_keys[client + "transportSecurity"] = tls ? "tls" : "plain";
  g_keys[server + "certificateFile"] = dir + "/bench.crt";
  g_keys[server + "privateKeyFile"] = dir + "/bench.key";
  g_keys[client + "caFile"] = dir + "/bench.crt";
}

// A port of loopback that was free a moment ago (the system picks it),
// or "" when none could be had.
inline std::string FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return "";
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  const bool got = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                   ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0;
  ::close(fd);
  return got ? std::to_string(ntohs(address.sin_port)) : "";
}

// A free port n together with n + 1, the port of the server program's
// superuser service "_" + n; "" when no such pair turned up.
inline std::string FreePortPair() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    const std::string first = FreePort();
    if (first.empty() || std::stoi(first) >= 65535) continue;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return "";
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<u16>(std::stoi(first) + 1));
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    if (free) return first;
  }
  return "";
}

// Installs the keys of g_keys as the process's configuration.
inline void UseKeys() {
  DefaultConfig(reinterpret_cast<NxConfig*>(&g_configMarker));
  NxSetConfigAccess(&kAccess);
}

}  // namespace bench

#endif  // NX_BENCH_BENCH_TRANSPORT_H_
