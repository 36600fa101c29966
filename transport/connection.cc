/*
 * Joins sockets to a Connection, the object a pipe reads from and writes to. Connect, Listen and
 * Accept first get a socket, with TLS or as plain bytes on loopback, and then pass it to Make,
 * which takes it over. Reads go to the receiving socket and writes to the sending one; Make uses
 * the same socket for both, except that a listener has no sending socket. FreeConnection ends the
 * sockets and the object together.
 */
#include "inc/internal/nxconnection.h"

#include <atomic>
#include <new>
#include <string>

#include "inc/internal/nxpacket.h"
#include "inc/internal/nxprotocol.h"
#include "inc/internal/nxsocket.h"
#include "inc/internal/nxtlssocket.h"
#include "inc/nxerror.h"
#include "inc/nxsynch.h"

namespace {
std::atomic<NxCritSect*> g_connections{nullptr};

// Holds "Connections" (when the transport made it) for a scope.
class ConnectionsGuard {
 public:
  ConnectionsGuard() : guard_(NxConnectionsSection()) {}

 private:
  NxCritSectGuard guard_;
};
}  // namespace

NxCritSect* NxConnectionsSection() { return g_connections.load(std::memory_order_acquire); }

// Returns the section that was set before, which the caller then has to delete; DeInit frees it
// this way.
NxCritSect* NxSetConnectionsSection(NxCritSect* section) {
  return g_connections.exchange(section, std::memory_order_acq_rel);
}

// The word is a constant in network byte order, so accepted connections all carry the same one.
u32 Connection::NewCommID() { return H2N(NX_CONNECTION_WORD); }

// A new connection over `socket` (its sending socket too, unless it
// listens); the socket is freed when the object cannot be made.
int Connection::Make(u32 kind, Socket* socket, Connection*& out) {
  // The socket must not be null and belongs to this function from here on, on failure too, so
  // callers do not free it again.
  auto* connection = new (std::nothrow) Connection();
  if (connection == nullptr) {
    Socket::FreeConnection(socket);
    return ERR_NX_MEMORY;
  }
  connection->kind = kind;
  connection->receiveSocket = socket;
  // A listener is left without a sending socket: Write and PhysicalBlockSize then return
  // ERR_NXC_DISCONNECT, and IsEqual is false.
  if (kind != NX_CONNECTION_LISTENING) {
    connection->sendSocket = socket;
    connection->HandleConnectionID();
  }
  if (kind == NX_CONNECTION_ACCEPTED) connection->connectionWord = NewCommID();
  // The back pointer lets the socket find its connection; it is valid only as long as the
  // connection lives.
  socket->owner = connection;
  out = connection;
  return 0;
}

int Connection::Connect(const char* host, const char* service, const char* protocolName,
                        Connection*& out) {
  return Connect(host, service, protocolName, NxTransportSecurity::ForClient(host), out);
}

int Connection::Connect(const char* host, const char* service, const char* protocolName,
                        const NxTransportSecurity& security, Connection*& out) {
  out = nullptr;
  if (host == nullptr || service == nullptr || protocolName == nullptr) {
    return ERR_NXC_INVALID_PARAM;
  }
  // The connect itself may wait for a partner to accept: it runs outside
  // "Connections", or a server in the same process could never accept it.
  Socket* socket = nullptr;
  int rc = 0;
  if (!security.tls) {
    // Plain bytes never leave the machine.
    std::string loopback = host;
    // A host that NxLoopbackAddress refuses ends the call before any socket is made. Otherwise the
    // connect uses the text in loopback, not the caller's host.
    if (Protocol::Find(protocolName) != nullptr &&
        !NxLoopbackAddress(host, protocolName, loopback)) {
      return ERR_NXC_INVALID_PARAM;
    }
    rc = Socket::Connect(loopback.c_str(), service, protocolName, socket);
  } else {
    NxTlsContextPtr context;
    rc = NxMakeClientTlsContext(security, context);
    if (rc < 0) return rc;
    socket = new (std::nothrow) TLSSocket(context, security.handshakeSeconds,
                                          security.verifyName);
    if (socket == nullptr) return ERR_NX_MEMORY;
    rc = socket->Connect(host, service, protocolName);
    if (rc < 0) {
      // This socket was never handed to Make, so it has to be destroyed here.
      Socket::Destroy(socket);
      socket = nullptr;
    }
  }
  if (rc < 0) return rc;
  // The section is entered only now that the connect is over, and covers just the making of the
  // object.
  ConnectionsGuard guard;
  return Make(NX_CONNECTION_OUTGOING, socket, out);
}

int Connection::Listen(const char* service, const char* protocolName, Connection*& out) {
  return Listen(service, protocolName, NxTransportSecurity::ForServer(), false, out);
}

int Connection::Listen(const char* service, const char* protocolName,
                       const NxTransportSecurity& security, bool loopbackOnly,
                       Connection*& out) {
  out = nullptr;
  if (service == nullptr || protocolName == nullptr) return ERR_NXC_INVALID_PARAM;
  BSDSocket* socket = nullptr;
  if (security.tls) {
    NxTlsContextPtr context;
    const int rc = NxMakeServerTlsContext(security, context);
    if (rc < 0) return rc;
    socket = new (std::nothrow) TLSSocket(context, security.handshakeSeconds, std::string());
  } else {
    socket = new (std::nothrow) BSDSocket();
  }
  if (socket == nullptr) return ERR_NX_MEMORY;
  const char* address =
      !security.tls || loopbackOnly ? "127.0.0.1" : security.listenAddress.c_str();
  const int rc = socket->ListenAt(address, service, protocolName);
  if (rc < 0) {
    Socket::Destroy(socket);
    return rc;
  }
  return Make(NX_CONNECTION_LISTENING, socket, out);
}

int Connection::Accept(Connection*& out) {
  out = nullptr;
  if (receiveSocket == nullptr) return ERR_NXC_SOCK_NOT_VALID;
  Socket* socket = nullptr;
  const int rc = receiveSocket->Accept(socket);
  // The socket decides, not the code: without one the socket's result is passed on and out stays
  // null, so callers should check out as well.
  if (socket == nullptr) return rc;
  ConnectionsGuard guard;
  return Make(NX_CONNECTION_ACCEPTED, socket, out);
}

int Connection::FreeConnection(Connection** connection) {
  if (connection == nullptr || *connection == nullptr) return ERR_NXC_INVALID_PARAM;
  ConnectionsGuard guard;
  Connection* c = *connection;
  // One socket usually serves both directions and must be freed once only. The result returned is
  // that of the receiving socket.
  if (c->sendSocket != nullptr && c->sendSocket != c->receiveSocket) {
    Socket::FreeConnection(c->sendSocket);
  }
  c->sendSocket = nullptr;
  const int rc = Socket::FreeConnection(c->receiveSocket);
  c->receiveSocket = nullptr;
  delete c;
  *connection = nullptr;
  return rc;
}

int Connection::Read(void* buffer, int length, int* got) {
  if (receiveSocket == nullptr) {
    // The byte count is set to 0 on this path, so a caller that looks only at the count does not
    // use an old value.
    if (got != nullptr) *got = 0;
    return ERR_NXC_DISCONNECT;
  }
  return receiveSocket->Read(buffer, length, got);
}

int Connection::Write(void* buffer, int length, int flag, int* written) {
  if (sendSocket == nullptr) {
    if (written != nullptr) *written = 0;
    return ERR_NXC_DISCONNECT;
  }
  return sendSocket->Write(buffer, length, flag, written);
}

int Connection::NamePartner(char* buffer, int length) {
  if (receiveSocket == nullptr) return ERR_NXC_NO_PARTNER;
  return receiveSocket->NamePartner(buffer, length);
}

const char* Connection::NamePartnersHost() {
  if (receiveSocket == nullptr) return "not connected";
  return receiveSocket->NamePartnersHost();
}

int Connection::SetDefaultTimeout(int seconds) {
  if (receiveSocket != nullptr) receiveSocket->SetDefaultTimeout(seconds);
  // A shared socket has its timeout set once; a separate sending socket gets the same value.
  if (sendSocket != nullptr && sendSocket != receiveSocket) sendSocket->SetDefaultTimeout(seconds);
  return 0;
}

int Connection::SetKeepAlive(unsigned first, unsigned second) {
  int rc = 0;
  if (receiveSocket != nullptr) {
    rc = receiveSocket->SetKeepAlive(first, second);
    // A failure on the receiving socket ends the call, and a separate sending socket then keeps
    // its old setting.
    if (rc < 0) return rc;
  }
  if (sendSocket != nullptr && sendSocket != receiveSocket) {
    rc = sendSocket->SetKeepAlive(first, second);
  }
  return rc;
}

int Connection::PhysicalBlockSize() {
  if (sendSocket == nullptr) return ERR_NXC_DISCONNECT;
  return sendSocket->PhysicalBlockSize();
}

bool Connection::IsEqual(sockaddr* address, Protocol* protocol) {
  // The comparison asks the sending socket, so a connection without one equals no address.
  if (sendSocket == nullptr) return false;
  return sendSocket->IsEqual(protocol, address);
}

int Connection::Select() { return 0; }

int Connection::HandleConnectionID() {
  wordHandled = 1;
  return 0;
}
