// The COMM-SSL-BF channel securities.
#include "encryption/ssl_security.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "encryption/call_destructor.h"
#include "encryption/security_config.h"
#include "encryption/socket_helpers.h"
#include "encryption/ssl_thread.h"
#include "inc/internal/nxtlsio.h"
#include "inc/nxenckey.h"
#include "inc/nxerror.h"
#include "inc/nxparamset.h"
#include "inc/nxstring.h"

namespace {

// A port or a time limit as text: the number, or `fallback` for an empty,
// malformed or out-of-range text.
int Number(const std::string& text, int low, int high, int fallback) {
  if (text.empty()) return fallback;
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  if (*end != '\0' || value < low || value > high) return fallback;
  return static_cast<int>(value);
}

// The client's context: its own certificate when asked for, and the
// certificates it trusts.
int PrepareClientContext(SSL_CTX* ctx, const std::string& server, bool useCertificate) {
  if (useCertificate) {
    if (!NxTlsUseCertificate(ctx, NxSecurityDescFile(server, "certificateFile"),
                             NxSecurityDescFile(server, "privateKeyFile"))) {
      return ERR_NX_SSL_CERTIFICATE;
    }
  }
  std::string trusted;
  (void)NxSecurityDescValue(server, "certificateAuthorityFile", trusted);  // absent: the system's
  return NxTlsTrust(ctx, trusted) ? 0 : ERR_NX_SSL_CERTIFICATE;
}

}  // namespace

NxSSLServerSecurity::NxSSLServerSecurity(const NxParameterSet* params) {
  std::string text;
  int port = NxSSL_DEFAULT_PORT;
  int limit = NxSSL_DEFAULT_CONNECTION_LIMIT_MS;
  if (NxSecurityDescValue(kNxOwnServerName, "port", text)) port = Number(text, 0, 0xFFFF, port);
  if (NxSecurityDescValue(kNxOwnServerName, "keyExchangeTimeout", text)) {
    limit = Number(text, 1, 3600000, limit);
  }
  flags |= NxSECURITY_SERVER;
  // A server security without a cipher is still made.
  (void)NxMakeChannelCipher(*this, params, "BF");
  // A failed start leaves the process without a key server, so that the
  // next server security tries again; SetSessionInfo answers -1 until then.
  (void)NxStartSSLKeyServer(static_cast<u16>(port), limit);
}

void NxSSLServerSecurity::CallDestructor(void* place) { NxModuleCallDestructor(this, place); }

int NxSSLServerSecurity::SetSessionInfo(const NxEncryptionKeyInterface* info) {
  if (info == nullptr) return -1;
  return NxWithSSLKeyServer([&](NxSSLThread& keyServer) {
    NxEncryptionKey key;
    int rc = keyServer.GetKey(info, &key);
    if (rc < 0) return rc;
    rc = SetKey(const_cast<void*>(key.Get()), key.GetLen());
    (void)keyServer.UnRegisterKey(info);  // each session key serves one connection
    return rc;
  });
}

NxSSLClientSecurity::NxSSLClientSecurity(const NxParameterSet* params, int& rc) {
  port = static_cast<u16>(Number(NxParamText(params, "port", ""), 0, 0xFFFF, NxSSL_DEFAULT_PORT));
  useCertificate = NxParamText(params, "certificate", "") == "true" ? 1 : 0;
  rc = NxMakeChannelCipher(*this, params, "BF");
}

void NxSSLClientSecurity::CallDestructor(void* place) { NxModuleCallDestructor(this, place); }

int NxSSLClientSecurity::GetSessionInfo(const NxString& serverName,
                                        NxEncryptionKeyInterface* info) {
  if (info == nullptr) return -1;
  const std::string server = serverName.StrGet() != nullptr ? serverName.StrGet() : "";
  const NxSigPipeGuard quiet;  // a key server that went away must not end the process
  SSL_CTX* ctx = NxNewTlsContext(false);
  if (ctx == nullptr) return ERR_NX_SSL_CLIENT_CONNECTION;
  int rc = PrepareClientContext(ctx, server, useCertificate != 0);
  SSL* ssl = nullptr;
  int sock = -1;
  bool attached = false;
  if (rc == 0) {
    ssl = SSL_new(ctx);
    if (ssl == nullptr || !init_client(&sock, server.c_str(), port)) {
      rc = ERR_NX_SSL_CLIENT_CONNECTION;
    }
  }
  if (rc == 0) {
    BIO* bio = BIO_new_socket(sock, BIO_NOCLOSE);
    if (bio == nullptr) {
      rc = ERR_NX_SSL_CLIENT_CONNECTION;
    } else {
      SSL_set_bio(ssl, bio, bio);
      attached = true;
      SSL_set_connect_state(ssl);
      if (SSL_get_fd(ssl) < 0 || !NxTlsExpectPeer(ssl, server) || !NxSetNonBlocking(sock)) {
        rc = ERR_NX_SSL_CLIENT_CONNECTION;
      }
    }
  }
  const NxTlsDeadline deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(NxSSL_CLIENT_EXCHANGE_LIMIT_MS);
  // A certificate that fails verification ends the handshake.
  if (rc == 0 && !NxTlsHandshake(ssl, sock, deadline, -1)) rc = ERR_NX_SSL_CLIENT_CONNECTION;
  unsigned char id[NxSSL_KEY_ID_LENGTH];
  unsigned char key[NxSSL_SESSION_KEY_LENGTH];
  if (rc == 0) {
    const bool received =
        NxTlsWriteAll(ssl, sock, NxSSL_ID_REQUEST, sizeof NxSSL_ID_REQUEST, deadline, -1) &&
        NxTlsReadExactly(ssl, sock, id, sizeof id, deadline, -1) &&
        NxTlsWriteAll(ssl, sock, NxSSL_KEY_REQUEST, sizeof NxSSL_KEY_REQUEST, deadline, -1) &&
        NxTlsReadExactly(ssl, sock, key, sizeof key, deadline, -1);
    rc = received ? info->Set(id, sizeof id) : ERR_NX_SSL_COMMUNICATION;
    if (rc == 0) rc = SetKey(key, sizeof key);
  }
  OPENSSL_cleanse(key, sizeof key);
  if (attached) (void)SSL_shutdown(ssl);  // the key server does not wait for it
  SSL_free(ssl);
  if (sock >= 0) (void)close(sock);
  SSL_CTX_free(ctx);
  ERR_clear_error();
  return rc;
}
