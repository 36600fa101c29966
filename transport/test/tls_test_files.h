// TLS key material for tests, made at run time with OpenSSL: nothing of
// it is committed.
#ifndef NX_TRANSPORT_TEST_TLS_TEST_FILES_H_
#define NX_TRANSPORT_TEST_TLS_TEST_FILES_H_

#include <string>

#include "sys/nxplatform.h"

namespace sectest {

// A certificate and its private key, as PEM files.
struct PemPair {
  std::string certificate;
  std::string privateKey;
};

// Key material made in the directory `dir` when constructed: a test CA, a server
// certificate for localhost and 127.0.0.1 signed by it, a client
// certificate signed by it, a self-signed server certificate nobody
// trusts, an expired one and one for another host name.
struct TlsFiles {
  explicit TlsFiles(const std::string& dir);
  std::string caFile;
  PemPair server;
  PemPair client;
  PemPair untrusted;
  PemPair expired;
  PemPair wrongName;
};

// A socket bound to 127.0.0.1 on a free port (not listening); its port
// in `port`.
int BoundLoopbackSocket(u16& port);

}  // namespace sectest

#endif  // NX_TRANSPORT_TEST_TLS_TEST_FILES_H_
