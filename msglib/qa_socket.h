// The message library's sockets: one operating-system stream socket behind
// the abstract QASocket, implemented by QABSDSocket. System errors become
// the transport's result codes; nothing is traced or logged.
#pragma once

#include <sys/socket.h>

#include <cstdint>

#include "msglib/qa_codes.h"
#include "msglib/qa_protocol.h"

// A socket is used by one reader and one writer at a time; the caller
// serialises everything else. Owns its partner address and host text.
class QA_EXPORT QASocket {
 public:
  QASocket() = default;
  QASocket(const QASocket&) = delete;
  QASocket& operator=(const QASocket&) = delete;

  virtual int Accept(QASocket** out);
  virtual int Read(void* buffer, int length, int* got);
  virtual int Write(void* buffer, int length, int flag, int* written);
  virtual int Block(int blocking);
  virtual int PhysicalBlockSize();
  virtual int SetDefaultTimeout(int seconds);
  virtual int WaitForInput(int seconds, int* elapsed);
  virtual int WaitForOutputPossible(int seconds, int* elapsed);
  virtual bool IsEqual(QAProtocol* protocol, sockaddr* address);
  virtual int GetPartner(sockaddr** address);
  virtual int GetProtocol(QAProtocol** protocol);
  virtual int NamePartner(char* buffer, int length);
  virtual const char* NamePartnersHost();
  virtual int Close();
  virtual ~QASocket();
  virtual int Listen(const char* service, const char* protocol);
  virtual int Connect(const char* host, const char* service, const char* protocol);

  // A new QABSDSocket; ERR_NX_MEMORY when it cannot be made.
  static int Create(QASocket*& out);
  // A connected socket in out, or null and the error.
  static int Connect(const char* host, const char* service, const char* protocol, QASocket*& out);
  // A listening socket in out, or null and the error.
  static int Listen(const char* service, const char* protocol, QASocket*& out);
  // Deletes the socket, which closes it.
  static int Destroy(QASocket* socket);
  // Clears the owner and destroys the socket.
  static int FreeConnection(QASocket* socket);
  // Waits until one of the count sockets has input or seconds have passed
  // (0xFFFFFFFF: no limit); ready counts the sockets whose input-ready flag
  // was set. ERR_NXC_TIMEOUT when nothing came.
  static int ActionPending(QASocket** sockets, int count, int* ready, std::uint32_t seconds);

  // The descriptor poll waits on; -1 for none.
  virtual int Descriptor() const { return -1; }

  std::uint32_t connectionWord = 0;
  void* owner = nullptr;
  std::uint32_t wordPending = 0;  // not 0: the next Read returns connectionWord first
  std::uint32_t inputReady = 0;   // set by ActionPending
  std::int32_t defaultTimeout = -1;  // seconds, -1 no limit

 protected:
  QAProtocol* protocol_ = nullptr;
  sockaddr* partnerAddress_ = nullptr;  // made and freed through protocol_
  char* partnerHostText_ = nullptr;     // made by the first NamePartnersHost
};

class QA_EXPORT QABSDSocket : public QASocket {
 public:
  QABSDSocket() = default;
  ~QABSDSocket() override;

  int Accept(QASocket** out) override;
  int Read(void* buffer, int length, int* got) override;
  int Write(void* buffer, int length, int flag, int* written) override;
  int Block(int blocking) override;
  int PhysicalBlockSize() override { return static_cast<int>(blockSize_); }
  // -2 stands for 0; -1 makes the socket blocking, anything else
  // non-blocking with waits through poll. Answers the previous timeout.
  int SetDefaultTimeout(int seconds) override;
  int WaitForInput(int seconds, int* elapsed) override;
  int WaitForOutputPossible(int seconds, int* elapsed) override;
  int Close() override;
  int Listen(const char* service, const char* protocol) override;
  int Connect(const char* host, const char* service, const char* protocol) override;
  int Descriptor() const override { return fd_; }

  // Makes the system socket of protocol.
  int CreatePhysical(QAProtocol* protocol);

 private:
  int SetDefaultOptions();
  // Waits for events on the descriptor for the default timeout.
  int WaitFor(short events);
  int Wait(short events, int seconds, int* elapsed);

  int fd_ = -1;
  std::uint32_t nonBlocking_ = 0;
  std::uint32_t blockSize_ = 0;
};
