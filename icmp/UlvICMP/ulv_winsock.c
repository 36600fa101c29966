/* The Windows ICMP library's socket calls over Winsock 1.1 (WSOCK32). */
#include <winsock.h>
#include <windows.h>

#include "icmp/UlvICMP/ulv_net.h"

/* Fills the ulv_net table with thin wrappers that turn Winsock's results into the 0, 1 or -1 its
   callers test for. Startup has to succeed before the other socket calls can work, and LastError
   gives the reason for a failure if it is asked before the next Winsock call. */
static int Startup(void) {
  WSADATA data;
  return WSAStartup(2, &data);
}

static ulv_socket OpenRaw(void) {
  SOCKET s = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
  return s == INVALID_SOCKET ? ULV_INVALID_SOCKET : (ulv_socket)s;
}

static int Option(enum ulv_buffer which) { return which == ULV_SEND_BUFFER ? SO_SNDBUF : SO_RCVBUF; }

static int GetBuffer(ulv_socket s, enum ulv_buffer which, int* size) {
  int length = sizeof *size;
  return getsockopt((SOCKET)s, SOL_SOCKET, Option(which), (char*)size, &length) == 0 ? 0 : -1;
}

static int SetBuffer(ulv_socket s, enum ulv_buffer which, int size) {
  return setsockopt((SOCKET)s, SOL_SOCKET, Option(which), (const char*)&size, sizeof size) == 0 ? 0 : -1;
}

static int SendTo(ulv_socket s, const unsigned char* data, int length, uint32_t address, uint16_t port) {
  struct sockaddr_in to;
  memset(&to, 0, sizeof to);
  to.sin_family = AF_INET;
  /* Port and address arrive in network byte order, so they are stored without conversion. */
  to.sin_port = port;
  to.sin_addr.s_addr = address;
  int sent = sendto((SOCKET)s, (const char*)data, length, 0, (const struct sockaddr*)&to, sizeof to);
  return sent == SOCKET_ERROR ? -1 : sent;
}

static int WaitReadable(ulv_socket s, long timeout_ms) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET((SOCKET)s, &set);
  struct timeval limit;
  limit.tv_sec = timeout_ms / 1000;
  /* The rest below a second, in microseconds: 1500 ms gives 1 s and 500000. */
  limit.tv_usec = (timeout_ms % 1000) * 1000;
  /* Winsock ignores the first argument. A null limit waits until something arrives. */
  int n = select(0, &set, NULL, NULL, timeout_ms < 0 ? NULL : &limit);
  if (n == SOCKET_ERROR) return -1;
  return n > 0 ? 1 : 0;
}

static int RecvFrom(ulv_socket s, unsigned char* data, int size, uint32_t* from) {
  struct sockaddr_in sender;
  int length = sizeof sender;
  memset(&sender, 0, sizeof sender);
  int got = recvfrom((SOCKET)s, (char*)data, size, 0, (struct sockaddr*)&sender, &length);
  /* A datagram larger than the buffer also ends here, with ULV_WSAEMSGSIZE as the last error and
     the sender not passed on. */
  if (got == SOCKET_ERROR) return -1;
  *from = sender.sin_addr.s_addr;
  return got;
}

static int Close(ulv_socket s) { return closesocket((SOCKET)s) == 0 ? 0 : -1; }
static int LastError(void) { return WSAGetLastError(); }
/* Counts from the system's start, so only differences between two readings mean something. */
static long NowMs(void) { return (long)GetTickCount(); }

const struct ulv_net ulv_winsock = {Startup, OpenRaw, GetBuffer, SetBuffer, SendTo, WaitReadable,
                                    RecvFrom, Close, LastError, NowMs};
