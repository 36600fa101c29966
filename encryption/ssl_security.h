// COMM-SSL-BF channel security: the client fetches a random session key
// and its 4-byte key id from the server's key server over TLS; the id is
// the session information it announces, and both ends key a Blowfish
// channel cipher with the session key. Each key serves one connection.
//
// The client verifies the key server's certificate chain (against the
// file that its description's "certificateAuthorityFile" names, else the
// system's trust store) and that the certificate names the host or
// address it connected to.
//
// Not thread-safe: one security serves one connection. Server securities
// may be made in several threads at once; one key server serves them all.
#ifndef NX_ENCRYPTION_SSL_SECURITY_H_
#define NX_ENCRYPTION_SSL_SECURITY_H_

#include "inc/nxexport.h"
#include "inc/nxsecurity.h"
#include "sys/nxplatform.h"

class NxParameterSet;

// The requests of the exchange, zero byte included (sent on the wire).
constexpr char NxSSL_ID_REQUEST[] = "ID";    // 3 bytes
constexpr char NxSSL_KEY_REQUEST[] = "KEY";  // 4 bytes
static_assert(sizeof NxSSL_ID_REQUEST == 3 && sizeof NxSSL_KEY_REQUEST == 4,
              "the requests are sent with their zero bytes");
// How long a client's whole exchange may take.
constexpr int NxSSL_CLIENT_EXCHANGE_LIMIT_MS = 30000;

class NX_EXPORT NxSSLServerSecurity : public NxServerSecurity {
 public:
  // Channel cipher from "module" and "type" (default this module's "BF");
  // the key server's port (default 6061) and connection limit
  // ("keyExchangeTimeout", milliseconds) from the server's own security
  // description. Starts the process's key server when there is none; a
  // failure is not reported: SetSessionInfo then answers -1.
  explicit NxSSLServerSecurity(const NxParameterSet* params);
  void CallDestructor(void* place) override;
  // -1 without `info` or without a key server; else the key server's
  // GetKey result when negative; else keys the channel with the session
  // key, removes it from the key server and answers SetKey's result.
  int SetSessionInfo(const NxEncryptionKeyInterface* info) override;
};

class NX_EXPORT NxSSLClientSecurity : public NxClientSecurity {
 public:
  // As the server's, and "port" (default 6061) and "certificate" (exactly
  // "true" presents the client's own certificate); the result of making
  // the cipher goes to rc.
  NxSSLClientSecurity(const NxParameterSet* params, int& rc);
  void CallDestructor(void* place) override;
  // The key exchange with the key server of `serverName` (dotted IPv4
  // address or host name): the key id into `info`, the session key into
  // the channel cipher. ERR_NX_SSL_CLIENT_CONNECTION (no connection, or
  // the server's certificate fails verification), ERR_NX_SSL_CERTIFICATE
  // (own certificate, key or trust file refused), ERR_NX_SSL_COMMUNICATION
  // (a request or answer failed or came short), or SetKey's result.
  int GetSessionInfo(const NxString& serverName, NxEncryptionKeyInterface* info) override;

  u16 port = 6061;
  u16 useCertificate = 0;
};

#endif  // NX_ENCRYPTION_SSL_SECURITY_H_
