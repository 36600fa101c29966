// Transport protocols: how a protocol's host names, service names and
// addresses become socket addresses and back. The transport has one
// protocol, TCP over IPv4 (`IPProto`, the static object `ProtoTCP`).
//
// Protocol objects hold no state after construction and are thread-safe;
// host and service look-ups go through the transport's name-service table
// (transport/socket_calls.h), whose default is re-entrant.
#ifndef NX_INC_INTERNAL_NXPROTOCOL_H_
#define NX_INC_INTERNAL_NXPROTOCOL_H_

#include "inc/nxexport.h"
#include "sys/nxplatform.h"

struct sockaddr;

// The built-in service ports (used when the services database knows none).
#define NX_SERVICE_PORT 6001          // "nixo", "karvelo"
#define NX_SUPERUSER_SERVICE_PORT 6002  // "_nixo", "_karvelo"
#define NX_VORQ_SERVICE_PORT 6066     // "vorq"

class NX_EXPORT Protocol {
 public:
  // The texts are not copied: they must outlive the protocol.
  Protocol(const char* protocolName, const char* deviceName, int family, int reserved,
           int addressBytes, int type, int mtu);
  virtual ~Protocol();

  // Address resolution; no base behaviour.
  virtual int ResolveHost(const char* text, sockaddr* address) = 0;
  virtual int ResolveService(const char* text, sockaddr* address) = 0;
  virtual int NameHost(const sockaddr* address, char* buffer, int length) = 0;
  virtual int NameService(const sockaddr* address, char* buffer, int length) = 0;
  virtual int NumericService(const sockaddr* address, char* buffer, int length) = 0;
  // "service@host/protocol" into buffer: 0; 1 when it does not fit (the
  // buffer untouched); the naming functions' errors as they come.
  virtual int NamePartner(const sockaddr* address, char* buffer, int length);
  // Address blocks of the protocol; the base answers 1 and does nothing.
  virtual int MakeAddress(sockaddr** address);
  virtual int FreeAddress(sockaddr** address);
  virtual int InitializeAddress(sockaddr* address);
  // Whether two addresses name the same endpoint; the base answers false.
  virtual bool IsEqual(sockaddr* a, sockaddr* b);
  // Service advertising: not offered by any protocol of this platform
  // (ERR_NXC_NO_ADVERTISING, false).
  virtual int AdvertiseService(const char* name, int flags, sockaddr* address, int* handle);
  virtual int ShutdownService(int handle);
  virtual int QueryService(const char* name, sockaddr* address);
  virtual bool HasAdvertising();
  virtual bool UnderstandsOption(int level, int option);

  // The protocol of that name (compared without regard to case), or null.
  static Protocol* Find(const char* name);
  // The index-th entry of the protocol table (null past its end); count,
  // when given, receives the number of protocols.
  static Protocol* Get(int index, int* count);
  // The local host name into buffer: 0.
  static int GetHostname(char* buffer, int length);

  int Family() const { return family; }
  int AddressSize() const { return addressSize; }
  int SocketType() const { return socketType; }
  int MTU() const { return mtu; }
  const char* Name() const { return name; }
  const char* Device() const { return device; }

  Protocol(const Protocol&) = delete;
  Protocol& operator=(const Protocol&) = delete;

 protected:
  i32 family;
  i32 reserved0;
  i32 addressSize;
  i32 socketType;
  i32 mtu;
  i32 reserved1 = 0;
  const char* name;
  const char* device;
};

// TCP over IPv4. Its addresses are 16-byte IPv4 socket addresses.
class NX_EXPORT IPProto : public Protocol {
 public:
  using Protocol::Protocol;

  // Dotted numbers, else the host database, else "localhost": 0, or
  // ERR_NXC_HOSTNAME; ERR_NXC_INVALID_PARAM for a null text.
  int ResolveHost(const char* text, sockaddr* address) override;
  // The services database, "" (any port), a number, "_" and a number (the
  // number plus one), the built-in names: 0, or ERR_NXC_SERVICE (a number
  // above 65534 included); ERR_NXC_INVALID_PARAM for a null text.
  int ResolveService(const char* text, sockaddr* address) override;
  // "a.b.c.d" (no look-up).
  int NameHost(const sockaddr* address, char* buffer, int length) override;
  // The port number (no look-up).
  int NameService(const sockaddr* address, char* buffer, int length) override;
  int NumericService(const sockaddr* address, char* buffer, int length) override;
  int MakeAddress(sockaddr** address) override;
  int FreeAddress(sockaddr** address) override;
  int InitializeAddress(sockaddr* address) override;
  // Same family, address and port.
  bool IsEqual(sockaddr* a, sockaddr* b) override;
  int AdvertiseService(const char* name, int flags, sockaddr* address, int* handle) override;
  int ShutdownService(int handle) override;
  int QueryService(const char* name, sockaddr* address) override;
  bool HasAdvertising() override;
  // True for every option of level 6 (TCP).
  bool UnderstandsOption(int level, int option) override;
};

// The TCP protocol object and the protocol table (its entry, then null).
NX_EXPORT extern IPProto ProtoTCP;
NX_EXPORT extern Protocol* AllProtocols[2];

// Comparison without regard to case; a null text sorts before any text.
NX_EXPORT int __COMM_stricmp(const char* a, const char* b);

#endif  // NX_INC_INTERNAL_NXPROTOCOL_H_
