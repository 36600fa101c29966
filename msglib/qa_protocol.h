// Transport protocols of the message library and their address handling.
// The library has one protocol, TCP over IPv4 (QaProtoTCP).
#pragma once

#include <sys/socket.h>

#include <cstdint>

#include "msglib/qa_codes.h"

// Case-insensitive comparison: both null 0, only b null 1, only a null -1;
// else the difference of the first differing lower-case bytes, or -1 / 1
// when one text is a prefix of the other.
QA_EXPORT int __COMM_stricmp(const char* a, const char* b);

// Does nothing; kept for the callers of the transport's interface.
QA_EXPORT int NetWorkInit(int start);

// Where host and service names are looked up. The default asks the
// system's host database (getaddrinfo) and services database; tests put in
// their own so that no name query leaves the machine.
struct QaResolver {
  // 0 with the first IPv4 address (network order), else non-zero.
  int (*lookupHost)(const char* name, std::uint8_t address[4]);
  // 0 with the port (host order) of the service under the protocol name,
  // else non-zero.
  int (*lookupService)(const char* name, const char* protocol, int* port);
};

// Installs resolver (null: the system's) and answers the one before.
QA_EXPORT const QaResolver* QaSetResolver(const QaResolver* resolver);

// One transport protocol: its address family, address size, socket type
// and block size, and how names and addresses are turned into socket
// addresses and back. Immutable after construction; thread-safe.
class QA_EXPORT QAProtocol {
 public:
  QAProtocol(const char* name, const char* device, int family, int unknown, int addressSize,
             int socketType, int mtu);
  virtual ~QAProtocol();

  virtual int ResolveToAddress(const char* host, const char* service, sockaddr* address) = 0;
  virtual int ResolveHost(const char* host, sockaddr* address) = 0;
  virtual int ResolveService(const char* service, sockaddr* address) = 0;
  virtual int NameAddress(const sockaddr* address, char* host, int hostLength, char* service,
                          int serviceLength) = 0;
  virtual int NameHost(const sockaddr* address, char* buffer, int length) = 0;
  virtual int NameService(const sockaddr* address, char* buffer, int length) = 0;
  virtual int NumericAddress(const sockaddr* address, char* host, int hostLength, char* service,
                             int serviceLength) = 0;
  virtual int NumericService(const sockaddr* address, char* buffer, int length) = 0;
  // "service@host/protocol"; 1 (buffer untouched) when it does not fit.
  virtual int NamePartner(const sockaddr* address, char* buffer, int length);
  virtual int MakeAddress(sockaddr** address);
  virtual int FreeAddress(sockaddr** address);
  virtual int InitializeAddress(sockaddr* address);
  virtual bool IsEqual(sockaddr* a, sockaddr* b);
  virtual int AdvertiseService(const char* name, int flags, sockaddr* address, int* handle);
  virtual int ShutdownService(int handle);
  virtual int QueryService(const char* name, sockaddr* address);
  virtual bool HasAdvertising();
  virtual bool UnderstandsOption(int level, int option);

  // The protocol of that name (case-insensitive), or null.
  static QAProtocol* Find(const char* name);
  // The table entry at index (0..1); count receives the number of protocols.
  static QAProtocol* Get(int index, int* count);
  // The local host name.
  static int GetHostname(char* buffer, int length);

  int Family() const { return family_; }
  int AddressSize() const { return addressSize_; }
  int SocketType() const { return socketType_; }
  int Mtu() const { return mtu_; }
  const char* Name() const { return name_; }

 private:
  int family_;
  int unknown_;
  int addressSize_;
  int socketType_;
  int mtu_;
  int further_ = 0;
  const char* name_;
  const char* device_;
};

// TCP over IPv4: 16-byte socket addresses (family, port and address bytes
// in network order).
class QA_EXPORT QaIPProto : public QAProtocol {
 public:
  using QAProtocol::QAProtocol;
  ~QaIPProto() override;

  int ResolveToAddress(const char* host, const char* service, sockaddr* address) override;
  // Four dotted numbers (0..255, not all 0, not 255.255.255.255, no sign)
  // are used as they are; else the host database; else "localhost" is
  // 127.0.0.1. -2512 when nothing fits.
  int ResolveHost(const char* host, sockaddr* address) override;
  // The services database; "" port 0; a number (automatic base); "_" and a
  // number: that number plus 1; the built-in names nixo, _nixo and vorq.
  int ResolveService(const char* service, sockaddr* address) override;
  int NameAddress(const sockaddr* address, char* host, int hostLength, char* service,
                  int serviceLength) override;
  // "%d.%d.%d.%d", and "localhost" for 127.0.0.1; no look-up.
  int NameHost(const sockaddr* address, char* buffer, int length) override;
  int NameService(const sockaddr* address, char* buffer, int length) override;
  // Fills the buffers given, then answers ERR_NX_NOT_IMPL.
  int NumericAddress(const sockaddr* address, char* host, int hostLength, char* service,
                     int serviceLength) override;
  int NumericService(const sockaddr* address, char* buffer, int length) override;
  int MakeAddress(sockaddr** address) override;
  int FreeAddress(sockaddr** address) override;
  int InitializeAddress(sockaddr* address) override;
  // Whether the ports are equal (the hosts are not compared).
  bool IsEqual(sockaddr* a, sockaddr* b) override;
  int AdvertiseService(const char* name, int flags, sockaddr* address, int* handle) override;
  int ShutdownService(int handle) override;
  int QueryService(const char* name, sockaddr* address) override;
  bool HasAdvertising() override;
  // True for every option of level 6 (TCP).
  bool UnderstandsOption(int level, int option) override;
};

QA_EXPORT extern QaIPProto QaProtoTCP;
QA_EXPORT extern QAProtocol* QaAllProtocols[2];
