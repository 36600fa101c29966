// How the transport's connection ends protect their bytes: the settings
// read from the configuration and the TLS contexts made from them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstring>
#include <strings.h>

#include "inc/internal/nxprotocol.h"
#include "inc/internal/nxtlsio.h"
#include "inc/internal/nxtlssocket.h"
#include "inc/nxerror.h"
#include "inc/tools/nxhooks.h"

namespace {

constexpr int kTextSize = 1024;

std::string Text(const char* key, const char** sections) {
  char value[kTextSize] = "";
  if (NxConfigGetText(key, value, sizeof value, sections) != 0) return std::string();
  return value;
}

// "plain" turns TLS off; any other value, or none, keeps it.
bool WantsTls(const char** sections) {
  // Case does not matter, and a misspelt value keeps TLS on.
  return strcasecmp(Text("transportSecurity", sections).c_str(), "plain") != 0;
}

// SSL_CTX_free takes null, so a failed creation can be wrapped first and tested afterwards.
NxTlsContextPtr Own(SSL_CTX* context) { return NxTlsContextPtr(context, SSL_CTX_free); }

}  // namespace

NxTransportSecurity NxTransportSecurity::ForServer() {
  const char* sections[] = {"servers", "nxserver", nullptr};
  NxTransportSecurity security;
  security.tls = WantsTls(sections);
  security.certificateFile = Text("certificateFile", sections);
  security.privateKeyFile = Text("privateKeyFile", sections);
  security.caFile = Text("clientCAFile", sections);
  int flag = 0;
  // Just the value 1 turns this on; a missing key, 0 or 2 leaves it off.
  security.requireClientCertificate =
      NxConfigGetInt("requireClientCertificate", flag, sections) == 0 && flag == 1;
  security.listenAddress = Text("listenAddress", sections);
  int seconds = 0;
  // Zero, a negative number or a missing key leaves the default of the struct.
  if (NxConfigGetInt("tlsHandshakeTimeout", seconds, sections) == 0 && seconds > 0) {
    security.handshakeSeconds = seconds;
  }
  return security;
}

NxTransportSecurity NxTransportSecurity::ForClient(const char* server) {
  const char* sections[] = {"servers", server != nullptr ? server : "", nullptr};
  NxTransportSecurity security;
  security.tls = WantsTls(sections);
  // Left empty, it makes NxTlsTrust fall back on OpenSSL's default CA paths.
  security.caFile = Text("caFile", sections);
  // A client that must show a certificate (a superuser away from the
  // server's machine) names its own.
  security.certificateFile = Text("certificateFile", sections);
  security.privateKeyFile = Text("privateKeyFile", sections);
  security.verifyName = Text("verifyName", sections);
  return security;
}

int NxMakeServerTlsContext(const NxTransportSecurity& security, NxTlsContextPtr& out) {
  // Emptied first, so that after an error the caller holds no context, not an earlier one.
  out.reset();
  NxTlsContextPtr context = Own(NxNewTlsContext(true));
  if (context == nullptr) return ERR_NX_SSL_SERVER_CONNECTION;
  // A server cannot do without its own certificate and key; for a client they are optional.
  if (security.certificateFile.empty() || security.privateKeyFile.empty() ||
      !NxTlsUseCertificate(context.get(), security.certificateFile, security.privateKeyFile)) {
    return ERR_NX_SSL_CERTIFICATE;
  }
  if (!security.caFile.empty()) {
    // Clients are asked for a certificate that this CA signed.
    if (!NxTlsTrust(context.get(), security.caFile)) return ERR_NX_SSL_CERTIFICATE;
    // These names are a hint sent to clients for choosing a certificate; verification uses the CAs
    // loaded by NxTlsTrust. So a failed load is passed over and its errors are cleared. The
    // context takes over the list.
    STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(security.caFile.c_str());
    if (names != nullptr) SSL_CTX_set_client_CA_list(context.get(), names);
    ERR_clear_error();
    if (security.requireClientCertificate) {
      // NxTlsTrust alone lets a client without a certificate through; the second flag ends its
      // handshake.
      SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                         nullptr);
    }
  } else if (security.requireClientCertificate) {
    return ERR_NX_SSL_CERTIFICATE;  // nothing to verify client certificates against
  }
  out = std::move(context);
  return 0;
}

int NxMakeClientTlsContext(const NxTransportSecurity& security, NxTlsContextPtr& out) {
  out.reset();
  NxTlsContextPtr context = Own(NxNewTlsContext(false));
  if (context == nullptr) return ERR_NX_SSL_CLIENT_CONNECTION;
  if (!security.certificateFile.empty() &&
      !NxTlsUseCertificate(context.get(), security.certificateFile, security.privateKeyFile)) {
    return ERR_NX_SSL_CERTIFICATE;
  }
  // Unlike the server's, this step has no condition: a client verifies the server's certificate
  // with or without a caFile.
  if (!NxTlsTrust(context.get(), security.caFile)) return ERR_NX_SSL_CLIENT_CONNECTION;
  out = std::move(context);
  return 0;
}

// Resolves host first, so a name that maps to 127.x.x.x counts as well. dotted is filled only on
// true and holds the very address that was tested.
bool NxLoopbackAddress(const char* host, const char* protocolName, std::string& dotted) {
  dotted.clear();
  Protocol* protocol = Protocol::Find(protocolName);
  if (host == nullptr || protocol == nullptr || protocol->Family() != AF_INET) return false;
  sockaddr* address = nullptr;
  if (protocol->MakeAddress(&address) != 0) return false;
  bool loopback = protocol->ResolveHost(host, address) == 0;
  if (loopback) {
    const in_addr found = reinterpret_cast<sockaddr_in*>(address)->sin_addr;
    char text[INET_ADDRSTRLEN] = "";
    loopback = (ntohl(found.s_addr) >> 24) == 127 &&
               inet_ntop(AF_INET, &found, text, sizeof text) != nullptr;
    if (loopback) dotted = text;
  }
  protocol->FreeAddress(&address);
  return loopback;
}
