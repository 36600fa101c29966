/* Raw ICMP sockets on Linux: opening raw ICMPv4 and ICMPv6 sockets, name
 * resolution, building and sending echo requests, waiting for and matching
 * echo replies, the Internet checksum and time-value arithmetic.
 *
 * The layer keeps one receive buffer, one address text and its settings
 * for the whole process: receives must not overlap (the batch unit and the
 * Java entries serialise them with wrenlo_lock). */
#ifndef ICMP_WRENLO_ICMPPING_H
#define ICMP_WRENLO_ICMPPING_H

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#define WRENLO_EXPORT __attribute__((visibility("default")))

/* The echo request: 8 header bytes, the send time, then the payload.
 * Sent on the wire: changing it breaks the matching of replies. */
enum {
  ICMPPING_HEADER_LEN = 8,
  ICMPPING_TIME_LEN = 16, /* struct timeval */
  ICMPPING_PREFIX_LEN = ICMPPING_HEADER_LEN + ICMPPING_TIME_LEN,
  ICMPPING_MAX_PAYLOAD = 65535 - ICMPPING_PREFIX_LEN, /* 65511 */
  ICMPPING_PACKET_SIZE = 65535,
  ICMPPING_ADDRESS_TEXT = 46,
  ICMPPING_SOCKET_BUFFER = 102400
};

/* Option bit 0: no "unknown host" and send-failure messages. */
#define ICMPPING_OPT_QUIET 1

WRENLO_EXPORT int set_icmp_debug(int val);
WRENLO_EXPORT int setoption_quiet(int o);
WRENLO_EXPORT int init_icmp(void);
WRENLO_EXPORT int mygethostbyname(const char* host, struct sockaddr_storage* ptr_ss);
WRENLO_EXPORT char* myinet_ntop(int af, const void* ptr_ip, char* pstrbuf, size_t strbuflen);
WRENLO_EXPORT int open_icmp4_socket(void);
WRENLO_EXPORT int open_icmp_socket(int family);
WRENLO_EXPORT int close_icmp_socket(int sockfd);
WRENLO_EXPORT int send_icmp4_pkt(int sockfd, const char* host, in_addr_t lhost, const void* buf, int buflen,
                                 uint16_t ident, uint16_t sequence);
WRENLO_EXPORT int send_icmp6_pkt(int sockfd, const char* host, const struct in6_addr* lhost, const void* buf,
                                 int buflen, uint16_t ident, uint16_t sequence);
WRENLO_EXPORT int send_icmp_pkt_to_host(int sock4, int sock6, const char* host, const void* buf, int buflen,
                                        uint16_t ident, uint16_t sequence);
/* 0 with a matching reply, 1 when the time limit passed, -2 on error.
 * A negative toutsecs or toutmsecs waits without limit; both 0 polls once.
 * pbuf and phost point into the layer's buffers until the next receive. */
WRENLO_EXPORT int recv_icmp_pkt(int rsockfd4, int rsockfd6, uint16_t ident4, uint16_t ident6, int toutsecs,
                                int toutmsecs, unsigned char** pbuf, int* buflen, int* prtt, uint16_t* sequence,
                                char** phost, in_addr_t* lhostip, struct in6_addr* hostin6addr);
/* What recv_icmp_pkt hands out, in one place. */
struct icmpping_reply {
  unsigned char* data; /* the payload, inside the layer's buffer */
  int length;
  int rtt; /* milliseconds */
  uint16_t sequence;
  char* host; /* the sender's numeric address text */
  in_addr_t from4; /* the IPv4 sender, 0 for an IPv6 reply */
  struct in6_addr from6;
};
/* recv_icmp_pkt into reply (cleared first). */
int icmpping_receive(int rsockfd4, int rsockfd6, uint16_t ident4, uint16_t ident6, int toutsecs, int toutmsecs,
                     struct icmpping_reply* reply);

WRENLO_EXPORT uint16_t in_cksum(const uint16_t* addr, int len);
WRENLO_EXPORT void tvsub(struct timeval* out, const struct timeval* in);
WRENLO_EXPORT void tvadd(struct timeval* out, const struct timeval* in);

/* Builds the echo request for family (AF_INET or AF_INET6) into out (at
 * least ICMPPING_PACKET_SIZE bytes) with the send time now; answers its
 * length. */
int icmpping_build_request(int family, unsigned char* out, const void* buf, int buflen, uint16_t ident,
                           uint16_t sequence, const struct timeval* now);

/* The operating-system calls of the layer. Tests put in their own (a fake
 * network and clock); null restores the system's. Answers the one before. */
struct icmpping_system {
  int (*socket)(int domain, int type, int protocol);
  int (*bind)(int fd, const struct sockaddr* address, socklen_t length);
  int (*setsockopt)(int fd, int level, int name, const void* value, socklen_t length);
  int (*set_nonblocking)(int fd);
  ssize_t (*sendto)(int fd, const void* data, size_t length, int flags, const struct sockaddr* to,
                    socklen_t tolength);
  ssize_t (*recvfrom)(int fd, void* data, size_t length, int flags, struct sockaddr* from, socklen_t* fromlength);
  int (*poll)(struct pollfd* fds, nfds_t count, int timeout);
  int (*close)(int fd);
  int (*gettimeofday)(struct timeval* now);
  int (*getaddrinfo)(const char* node, const char* service, const struct addrinfo* hints, struct addrinfo** out);
  void (*freeaddrinfo)(struct addrinfo* list);
};
const struct icmpping_system* icmpping_set_system(const struct icmpping_system* system);
const struct icmpping_system* icmpping_sys(void);

/* One lock for the batch and the receive entries: the layer's buffers and
 * the batch state are process-wide, and Java may call from any thread. */
void wrenlo_lock(void);
void wrenlo_unlock(void);

#ifdef __cplusplus
}
#endif

#endif
