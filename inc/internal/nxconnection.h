// The socket side of one communication: the receiving and the sending
// socket (for TCP one object) through which a pipe reads and writes, or the
// listening socket of a server's listener.
//
// Thread-safety: the making and freeing of connections is serialised by
// the process-wide section "Connections" (installed by the transport's
// start-up; none means no locking). Reads and writes take no lock here:
// the pipe serialises its writers.
#ifndef NX_INC_INTERNAL_NXCONNECTION_H_
#define NX_INC_INTERNAL_NXCONNECTION_H_

#include "inc/nxexport.h"
#include "sys/nxplatform.h"

struct sockaddr;
class Communication;
class NxCritSect;
class Protocol;
class Socket;
struct NxTransportSecurity;

// Kinds of connections.
#define NX_CONNECTION_OUTGOING 1u
#define NX_CONNECTION_LISTENING 2u
#define NX_CONNECTION_ACCEPTED 3u

// The connection word a partner may open a connection with; sent on the
// wire as the four bytes 74 68 6B 00.
#define NX_CONNECTION_WORD 7039092u

class NX_EXPORT Connection {
 public:
  // Made only by Connect, Listen and Accept; freed by FreeConnection.
  Connection() = default;
  ~Connection() = default;

  // A new outgoing connection to host and service, protected as the
  // client's keys for `host` say (NxTransportSecurity::ForClient): 0,
  // ERR_NXC_INVALID_PARAM for a null out, ERR_NX_MEMORY, or the socket
  // layer's error.
  static int Connect(const char* host, const char* service, const char* protocolName,
                     Connection*& out);
  // The same with the security given. Inside TLS, a server whose
  // certificate fails verification gives ERR_NX_SSL_CLIENT_CONNECTION.
  // Plain, a host that does not resolve to a loopback address gives
  // ERR_NXC_INVALID_PARAM and nothing is sent.
  static int Connect(const char* host, const char* service, const char* protocolName,
                     const NxTransportSecurity& security, Connection*& out);
  // A listening connection on the service (no sending socket), protected
  // as the server's keys say (NxTransportSecurity::ForServer).
  static int Listen(const char* service, const char* protocolName, Connection*& out);
  // The same with the security given. A plain listener, or one that is
  // `loopbackOnly`, binds 127.0.0.1; a TLS listener otherwise binds the
  // security's listen address. A TLS listener without a usable certificate
  // and key is not opened: ERR_NX_SSL_CERTIFICATE.
  static int Listen(const char* service, const char* protocolName,
                    const NxTransportSecurity& security, bool loopbackOnly, Connection*& out);
  // Frees the sockets and the connection and sets *connection to null:
  // the receiving socket's result; ERR_NXC_INVALID_PARAM for null.
  static int FreeConnection(Connection** connection);

  // On a listening connection: the next accepted connection. The socket
  // layer's result when it gives no socket (0 with out null included).
  int Accept(Connection*& out);

  int Read(void* buffer, int length, int* got);
  int Write(void* buffer, int length, int flag, int* written);
  int NamePartner(char* buffer, int length);
  const char* NamePartnersHost();
  int SetDefaultTimeout(int seconds);
  // The sockets of this platform answer ERR_NX_NOT_IMPL.
  int SetKeepAlive(unsigned first, unsigned second);
  int PhysicalBlockSize();
  bool IsEqual(sockaddr* address, Protocol* protocol);
  int Select();
  int HandleConnectionID();

  u32 Kind() const { return kind; }
  u32 WordHandled() const { return wordHandled; }
  Socket* ReceivingSocket() const { return receiveSocket; }
  Socket* SendingSocket() const { return sendSocket; }
  Communication* Owner() const { return owner; }
  void SetOwner(Communication* communication) { owner = communication; }
  u32 ConnectionWord() const { return connectionWord; }

  // The connection word in wire form.
  static u32 NewCommID();

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

 private:
  static int Make(u32 kind, Socket* socket, Connection*& out);

  u32 kind = 0;
  u32 wordHandled = 0;
  Socket* receiveSocket = nullptr;  // owned
  Socket* sendSocket = nullptr;     // owned; the receiving one for TCP
  Communication* owner = nullptr;   // not owned
  u32 connectionWord = 0;
};

// The process-wide section "Connections"; null until the transport starts.
NX_EXPORT NxCritSect* NxConnectionsSection();
// Installs the section (null removes it) and answers the previous one.
NX_EXPORT NxCritSect* NxSetConnectionsSection(NxCritSect* section);

#endif  // NX_INC_INTERNAL_NXCONNECTION_H_
