/* The socket calls of the Windows ICMP library, as a seam: over Winsock in
 * the Windows build (ulv_winsock.c), over a fake network in the Linux
 * tests. Addresses and ports are in network byte order. */
#ifndef ICMP_ULVICMP_ULV_NET_H
#define ICMP_ULVICMP_ULV_NET_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uintptr_t ulv_socket; /* a Winsock SOCKET */
#define ULV_INVALID_SOCKET (~(ulv_socket)0)
#define ULV_WSAEMSGSIZE 10040 /* the datagram was larger than the buffer */

enum ulv_buffer { ULV_SEND_BUFFER, ULV_RECEIVE_BUFFER };

struct ulv_net {
  int (*startup)(void);     /* WSAStartup for version 2.0: 0 or an error */
  ulv_socket (*open_raw)(void);  /* a raw ICMP socket, or ULV_INVALID_SOCKET */
  int (*get_buffer)(ulv_socket s, enum ulv_buffer which, int* size);  /* 0 or -1 */
  int (*set_buffer)(ulv_socket s, enum ulv_buffer which, int size);   /* 0 or -1 */
  int (*send_to)(ulv_socket s, const unsigned char* data, int length, uint32_t address, uint16_t port);
  /* 1 readable, 0 the time passed, -1 error; timeout -1 waits without limit */
  int (*wait_readable)(ulv_socket s, long timeout_ms);
  int (*recv_from)(ulv_socket s, unsigned char* data, int size, uint32_t* from); /* bytes or -1 */
  int (*close)(ulv_socket s);  /* 0 or -1 */
  int (*last_error)(void);     /* WSAGetLastError */
  long (*now_ms)(void);        /* a millisecond clock */
};

/* The calls in use: Winsock's in the Windows build; null until a test puts
 * in its own elsewhere. Answers the ones before. */
const struct ulv_net* ulv_set_net(const struct ulv_net* net);

#ifdef __cplusplus
}
#endif

#endif
