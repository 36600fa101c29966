/* Raw ICMP sockets on Linux: see icmpping.h. */
#define _GNU_SOURCE /* the recursive mutex initialiser */
#include "icmp/wrenlo/icmpping.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/icmp6.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* Option bits, the trace level, the label of the messages and whether
 * init_icmp ran: process-wide for the life of the process. */
int options = 0;
/* Above 0 traces sockets, lookups and rejected packets; above 2 adds a line for each request sent,
   reply matched and timeout. */
int debug = 0;
const char* prognm = "icmpping.o";
int init = 0;

/* The receive buffer and the sender's address text shared by all calls. */
static unsigned char packet[ICMPPING_PACKET_SIZE];
/* Rewritten for every datagram received, matched or not, and handed out by recv_icmp_pkt through
   phost. */
static char straddr[ICMPPING_ADDRESS_TEXT];

/* Reads the flags first so that adding O_NONBLOCK keeps the others. */
static int SystemNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0) return -1;
  return fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

static int SystemTime(struct timeval* now) { return gettimeofday(now, NULL); }

/* Filled by position, so the order must follow the members of struct icmpping_system. */
static const struct icmpping_system system_calls = {
    socket, bind, setsockopt, SystemNonBlocking, sendto, recvfrom, poll, close, SystemTime, getaddrinfo,
    freeaddrinfo,
};
/* Read without a lock by the functions below, so swap it only while no other thread is inside the
   layer. */
static const struct icmpping_system* current = &system_calls;

/* The answer lets a test put back the table it replaced, even when replacements are nested. */
const struct icmpping_system* icmpping_set_system(const struct icmpping_system* system) {
  const struct icmpping_system* before = current;
  current = system ? system : &system_calls;
  return before;
}

const struct icmpping_system* icmpping_sys(void) { return current; }

/* Recursive, so a thread already holding it may call an entry that locks again; each lock needs
   its own unlock. No socket function in this unit takes it, which leaves the locking to the
   callers. */
static pthread_mutex_t batch_lock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
void wrenlo_lock(void) { pthread_mutex_lock(&batch_lock); }
void wrenlo_unlock(void) { pthread_mutex_unlock(&batch_lock); }

static int Quiet(void) { return (options & ICMPPING_OPT_QUIET) != 0; }

/* A message followed by the text of errno, as perror writes it. */
static void SystemError(const char* what) {
  /* Taken before strerror and fprintf, which may change errno. */
  int saved = errno;
  fprintf(stderr, "%s: %s\n", what, strerror(saved));
}

int set_icmp_debug(int val) {
  debug = val;
  if (val > 1) fprintf(stderr, "%s  not compiled with debug.\n", prognm);
  return 0;
}

int setoption_quiet(int o) {
  if (o) {
    options |= ICMPPING_OPT_QUIET;
  } else {
    options = 0;
  }
  return 0;
}

/* Only sets the mark and answers its former value: 0 on the first call, 1 afterwards. */
int init_icmp(void) {
  int before = init;
  init = 1;
  return before;
}

/* Tries the text as an IPv4 literal, then as IPv6, and asks the resolver only if both fail. ptr_ss
   is input as well as output: its ss_family on entry selects the family looked up, so callers must
   initialise it. A literal ignores that wish, so "::1" gives AF_INET6 even when AF_INET was asked
   for, and callers have to check the family they get back. */
int mygethostbyname(const char* host, struct sockaddr_storage* ptr_ss) {
  if (host == NULL || ptr_ss == NULL) return -1;
  struct in_addr a4;
  struct in6_addr a6;
  if (inet_pton(AF_INET, host, &a4) == 1) {
    struct sockaddr_in* in = (struct sockaddr_in*)ptr_ss;
    memset(in, 0, sizeof *in);
    in->sin_family = AF_INET;
    in->sin_addr = a4;
    return 0;
  }
  if (inet_pton(AF_INET6, host, &a6) == 1) {
    struct sockaddr_in6* in6 = (struct sockaddr_in6*)ptr_ss;
    memset(in6, 0, sizeof *in6);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = a6;
    return 0;
  }
  struct addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = (ptr_ss->ss_family == AF_INET || ptr_ss->ss_family == AF_INET6) ? ptr_ss->ss_family : AF_UNSPEC;
  hints.ai_socktype = SOCK_RAW;
  hints.ai_protocol = IPPROTO_ICMPV6;
  struct addrinfo* found = NULL;
  int rc = current->getaddrinfo(host, NULL, &hints, &found);
  if (rc == 0) {
    /* The first IPv4 or IPv6 entry that fits wins, in the resolver's order. It is copied out
       before the list is freed. */
    for (struct addrinfo* p = found; p != NULL; p = p->ai_next) {
      if ((p->ai_family == AF_INET || p->ai_family == AF_INET6) && p->ai_addrlen <= sizeof *ptr_ss) {
        memcpy(ptr_ss, p->ai_addr, p->ai_addrlen);
        current->freeaddrinfo(found);
        return 0;
      }
    }
    current->freeaddrinfo(found);
  }
  /* Reached for a resolver error as well as for a list without a usable entry; rc is 0 in the
     second case. */
  if (debug > 0) fprintf(stderr, "getaddrinfo(): %s\n", rc ? gai_strerror(rc) : "no address");
  ((struct sockaddr_in*)ptr_ss)->sin_addr.s_addr = 0;
  return -1;
}

/* Any family other than AF_INET is taken as IPv6, so ptr_ip must then point to 16 readable bytes.
   NI_NUMERICHOST keeps getnameinfo from looking up a name. */
char* myinet_ntop(int af, const void* ptr_ip, char* pstrbuf, size_t strbuflen) {
  if (ptr_ip == NULL || pstrbuf == NULL || strbuflen == 0) return NULL;
  struct sockaddr_storage ss;
  memset(&ss, 0, sizeof ss);
  socklen_t length;
  if (af == AF_INET) {
    struct sockaddr_in* in = (struct sockaddr_in*)&ss;
    in->sin_family = AF_INET;
    memcpy(&in->sin_addr, ptr_ip, 4);
    length = sizeof *in;
  } else {
    struct sockaddr_in6* in6 = (struct sockaddr_in6*)&ss;
    in6->sin6_family = AF_INET6;
    memcpy(&in6->sin6_addr, ptr_ip, 16);
    length = sizeof *in6;
  }
  int rc = getnameinfo((struct sockaddr*)&ss, length, pstrbuf, (socklen_t)(strbuflen - 1), NULL, 0, NI_NUMERICHOST);
  if (rc != 0) {
    fprintf(stderr, "getnameinfo(): %s\n", gai_strerror(rc));
    return NULL;
  }
  return pstrbuf;
}

int open_icmp4_socket(void) { return open_icmp_socket(AF_INET); }

/* The first variable wins over the second, and with neither set the kernel picks the source
   address. A failed bind is reported, but the socket stays in use. */
static void BindSource4(int fd) {
  const char* text = getenv("QUELLAM_LCLADDR");
  if (text == NULL) text = getenv("FENNICK_LCLADDR");
  if (text == NULL) return;
  if (debug > 0) fprintf(stderr, "Setting source IPv4 to %s\n", text);
  struct sockaddr_in source;
  memset(&source, 0, sizeof source);
  source.sin_family = AF_INET;
  source.sin_addr.s_addr = inet_addr(text);
  if (current->bind(fd, (struct sockaddr*)&source, sizeof source) != 0) SystemError("bind");
}

static void BindSource6(int fd) {
  const char* text = getenv("QUELLAM_LCLADDR6");
  if (text == NULL) text = getenv("FENNICK_LCLADDR6");
  if (text == NULL) return;
  if (debug > 0) fprintf(stderr, "Setting source IPv6 to %s\n", text);
  struct addrinfo hints;
  memset(&hints, 0, sizeof hints);
  /* Accepts only numeric addresses, so opening a socket does not wait for a name lookup. */
  hints.ai_flags = AI_NUMERICHOST;
  hints.ai_family = AF_INET6;
  hints.ai_socktype = SOCK_RAW;
  hints.ai_protocol = IPPROTO_ICMPV6;
  struct addrinfo* found = NULL;
  /* Calls the system resolver directly and not through the current table; the list must therefore
     go back to the system's freeaddrinfo below. */
  if (getaddrinfo(text, NULL, &hints, &found) != 0 || found == NULL) {
    SystemError("Invalid source address");
    return;
  }
  if (current->bind(fd, found->ai_addr, found->ai_addrlen) != 0) SystemError("bind on ipv6 addr");
  freeaddrinfo(found);
}

/* Any family other than AF_INET opens an ICMPv6 socket. Only a failing socket() gives -1; the
   later settings are best effort, and the descriptor is returned whatever they answer. */
int open_icmp_socket(int family) {
  init_icmp();
  int v4 = family == AF_INET;
  int fd = v4 ? current->socket(AF_INET, SOCK_RAW, IPPROTO_ICMP) : current->socket(AF_INET6, SOCK_RAW, IPPROTO_ICMPV6);
  if (fd < 0) {
    SystemError("icmpping: socket() failed");
    fprintf(stderr, " (are you root?)\n");
    return -1;
  }
  if (v4) {
    BindSource4(fd);
  } else {
    BindSource6(fd);
    if (debug > 0) fprintf(stderr, "setting ICMP6 filter\n");
    struct icmp6_filter filter;
    /* Block everything first, then let echo replies through; the reverse order would block those
       too. The IPv4 socket gets no such filter, so recv_icmp_pkt also has to check the type
       itself. */
    ICMP6_FILTER_SETBLOCKALL(&filter);
    ICMP6_FILTER_SETPASS(ICMP6_ECHO_REPLY, &filter);
    if (current->setsockopt(fd, IPPROTO_ICMPV6, ICMP6_FILTER, &filter, sizeof filter) != 0) {
      SystemError("setsockopt(ICMP6_FILTER)");
    }
  }
  int size = ICMPPING_SOCKET_BUFFER;
  /* Larger buffers keep replies of large batches; a smaller one still works. */
  (void)current->setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  (void)current->setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  (void)current->set_nonblocking(fd);
  if (debug > 0) fprintf(stderr, "(debug) open_icmp_socket(): Opened %s socket %d\n", v4 ? "v4" : "v6", fd);
  return fd;
}

/* A negative descriptor is ignored, so the result of a failed open may be passed in. */
int close_icmp_socket(int sockfd) {
  if (sockfd >= 0) {
    current->close(sockfd);
    if (debug > 0) fprintf(stderr, "(debug) getsocket(): closed ICMP socket %d\n", sockfd);
  }
  return 0;
}

int icmpping_build_request(int family, unsigned char* out, const void* buf, int buflen, uint16_t ident,
                           uint16_t sequence, const struct timeval* now) {
  /* Clamps the payload: -5 becomes 0 and 70000 becomes 65511, so header, time and payload never
     exceed the 65535 bytes of the buffer. A null buf counts as empty whatever buflen says. */
  int n = buflen < 0 ? 0 : buflen;
  if (n > ICMPPING_MAX_PAYLOAD) n = ICMPPING_MAX_PAYLOAD;
  if (buf == NULL) n = 0;
  const int v4 = family == AF_INET;
  /* Also zeroes the checksum field, which must be 0 while in_cksum sums the message. */
  memset(out, 0, ICMPPING_PREFIX_LEN);
  /* Echo request is type 8 in ICMP and 128 in ICMPv6. */
  out[0] = v4 ? 8 : 128;
  out[1] = 0;
  /* The IPv4 identifier is stored in host order and the IPv6 one in network order. On a
     little-endian machine 0x1234 lies as 34 12 for IPv4 and 12 34 for IPv6. recv_icmp_pkt compares
     each in the same way, so the two places must change together. */
  uint16_t id = v4 ? ident : htons(ident);
  memcpy(out + 4, &id, 2);
  uint16_t seq = htons(sequence);
  memcpy(out + 6, &seq, 2);
  /* The peer echoes the send time back, so the round trip can be computed without a table of
     outstanding requests. */
  memcpy(out + ICMPPING_HEADER_LEN, now, sizeof *now);
  if (n > 0) memcpy(out + ICMPPING_PREFIX_LEN, buf, (size_t)n);
  /* A 56-byte payload makes an 80-byte message: 56 + 8 + 16. */
  const int length = n + ICMPPING_PREFIX_LEN;
  if (v4) {
    /* Summed over the bytes as they lie: the sum is stored as it came. */
    uint16_t sum = in_cksum((const uint16_t*)(const void*)out, length);
    /* Only IPv4 needs this; for a raw ICMPv6 socket the kernel fills in the checksum, which also
       covers a pseudo-header with the addresses. */
    memcpy(out + 2, &sum, 2);
  }
  return length;
}

/* Leaves an empty text for any other family, so the messages can print it in every case. */
static void NumericText(const struct sockaddr* address, char* text, size_t size) {
  text[0] = 0;
  if (address->sa_family == AF_INET) {
    inet_ntop(AF_INET, &((const struct sockaddr_in*)address)->sin_addr, text, (socklen_t)size);
  } else if (address->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &((const struct sockaddr_in6*)address)->sin6_addr, text, (socklen_t)size);
  }
}

/* Builds and sends one request to a resolved destination. */
static int SendRequest(int family, int sockfd, const char* host, const struct sockaddr* to, socklen_t tolength,
                       const void* buf, int buflen, uint16_t ident, uint16_t sequence) {
  /* Each send has its own buffer and so does not disturb a reply still being read from the shared
     receive buffer. */
  unsigned char* message = malloc(ICMPPING_PACKET_SIZE);
  if (message == NULL) return -1;
  struct timeval now;
  current->gettimeofday(&now);
  int length = icmpping_build_request(family, message, buf, buflen, ident, sequence, &now);
  ssize_t sent = current->sendto(sockfd, message, (size_t)length, 0, to, tolength);
  /* Kept because free and the address formatting may change errno before the failure is printed. */
  int saved = errno;
  free(message);
  char text[ICMPPING_ADDRESS_TEXT];
  NumericText(to, text, sizeof text);
  /* Only a complete send counts as success; a short one ends in -1 like an error. */
  if (sent == length) {
    if (debug > 2) {
      fprintf(stderr, "(debug) %s: sent %d bytes to %s(%s) (ident=%hu, seq=%hu)\n", prognm, (int)sent,
              host ? host : "", text, ident, sequence);
    }
    return 0;
  }
  /* Quiet mode drops the messages and leaves the result unchanged. */
  if (Quiet()) return -1;
  if (sent < 0) {
    errno = saved;
    SystemError(family == AF_INET ? "icmpping: v4 sendto failed" : "icmpping: v6 sendto failed");
  }
  fprintf(stderr, family == AF_INET ? "    wrote %d chars for '%s', sent=%d\n" : "    wrote %d chars for v6 host '%s', sent=%d\n",
          length, text, (int)sent);
  return -1;
}

/* The separate code -3 lets callers tell an unresolved host from a failed send, which gives -1. */
static int UnknownHost(const char* host) {
  if (!Quiet()) fprintf(stderr, "%s: unknown host %s\n", prognm, host ? host : "");
  return -3;
}

/* A nonzero lhost, in network byte order, takes precedence: host is then not resolved and only
   labels the trace line. */
int send_icmp4_pkt(int sockfd, const char* host, in_addr_t lhost, const void* buf, int buflen, uint16_t ident,
                   uint16_t sequence) {
  if (sockfd < 0) {
    fprintf(stderr, "send_icmp4_pkt: socket not open\n");
    return -1;
  }
  if ((host == NULL || host[0] == 0) && lhost == 0) {
    fprintf(stderr, "%s: Invalid or null host\n", prognm);
    return -1;
  }
  struct sockaddr_in to;
  memset(&to, 0, sizeof to);
  to.sin_family = AF_INET;
  if (lhost != 0) {
    to.sin_addr.s_addr = lhost;
  } else {
    struct sockaddr_storage ss;
    memset(&ss, 0, sizeof ss);
    ss.ss_family = AF_INET;
    /* The family is checked again because an IPv6 literal resolves in spite of the AF_INET
       request. */
    if (mygethostbyname(host, &ss) == 0 && ss.ss_family == AF_INET) {
      to.sin_addr = ((struct sockaddr_in*)&ss)->sin_addr;
    }
  }
  if (to.sin_addr.s_addr == 0) return UnknownHost(host);
  return SendRequest(AF_INET, sockfd, host, (struct sockaddr*)&to, sizeof to, buf, buflen, ident, sequence);
}

int send_icmp6_pkt(int sockfd, const char* host, const struct in6_addr* lhost, const void* buf, int buflen,
                   uint16_t ident, uint16_t sequence) {
  if (sockfd < 0) {
    fprintf(stderr, "send_icmp6_pkt: socket not open\n");
    return -1;
  }
  /* Absence is a null pointer here and not a zero value as in the IPv4 version, so an all-zero
     address given through lhost is sent to as it is. */
  if ((host == NULL || host[0] == 0) && lhost == NULL) {
    fprintf(stderr, "%s: Invalid or null host\n", prognm);
    return -1;
  }
  struct sockaddr_in6 to;
  memset(&to, 0, sizeof to);
  to.sin6_family = AF_INET6;
  if (lhost != NULL) {
    to.sin6_addr = *lhost;
  } else {
    struct sockaddr_storage ss;
    memset(&ss, 0, sizeof ss);
    ss.ss_family = AF_INET6;
    if (mygethostbyname(host, &ss) != 0 || ss.ss_family != AF_INET6) return UnknownHost(host);
    to.sin6_addr = ((struct sockaddr_in6*)&ss)->sin6_addr;
  }
  return SendRequest(AF_INET6, sockfd, host, (struct sockaddr*)&to, sizeof to, buf, buflen, ident, sequence);
}

int send_icmp_pkt_to_host(int sock4, int sock6, const char* host, const void* buf, int buflen, uint16_t ident,
                          uint16_t sequence) {
  if (host == NULL || host[0] == 0) {
    fprintf(stderr, "%s: Invalid or null host\n", prognm);
    return -1;
  }
  struct sockaddr_storage ss;
  /* The zeroed family leaves the lookup open to both IP versions; the address found then decides
     which socket is used. */
  memset(&ss, 0, sizeof ss);
  if (mygethostbyname(host, &ss) != 0) return UnknownHost(host);
  if (ss.ss_family == AF_INET) {
    if (debug > 0) fprintf(stderr, "sending icmp4 pkt to %s\n", host);
    return send_icmp4_pkt(sock4, NULL, ((struct sockaddr_in*)&ss)->sin_addr.s_addr, buf, buflen, ident, sequence);
  }
  if (ss.ss_family == AF_INET6) {
    if (debug > 0) fprintf(stderr, "sending icmp6 pkt to %s\n", host);
    return send_icmp6_pkt(sock6, NULL, &((struct sockaddr_in6*)&ss)->sin6_addr, buf, buflen, ident, sequence);
  }
  fprintf(stderr, "%s: Invalid IP Version\n", prognm);
  return -1;
}

/* Reads the clock through the current table, so a test's fake clock also drives the time limit. */
static long ElapsedMs(const struct timeval* since) {
  struct timeval now;
  current->gettimeofday(&now);
  tvsub(&now, since);
  return (long)now.tv_sec * 1000 + now.tv_usec / 1000;
}

/* Waits on the open sockets, reads what is ready and discards packets that are not echo replies
   with the expected identifier, until one matches or the limit passes. The output parameters are
   written only on a match, and each of them may be null. */
int recv_icmp_pkt(int rsockfd4, int rsockfd6, uint16_t ident4, uint16_t ident6, int toutsecs, int toutmsecs,
                  unsigned char** pbuf, int* buflen, int* prtt, uint16_t* sequence, char** phost,
                  in_addr_t* lhostip, struct in6_addr* hostin6addr) {
  struct timeval start;
  current->gettimeofday(&start);
  const int limited = toutsecs >= 0 && toutmsecs >= 0;
  /* For example, 2 s and 500 ms give 2500; if either part is negative, the limit is off. */
  const long limit = limited ? (long)toutsecs * 1000 + toutmsecs : -1;
  for (;;) {
    /* poll, not select: inside a Java VM descriptors above 1023 are common. */
    struct pollfd fds[2];
    /* Entries are packed, so the index alone does not tell the family: with only an IPv6 socket,
       fds[0] is the IPv6 one. */
    int sockets[2];
    nfds_t count = 0;
    if (rsockfd4 >= 0) {
      fds[count] = (struct pollfd){rsockfd4, POLLIN, 0};
      sockets[count++] = 4;
    }
    if (rsockfd6 >= 0) {
      fds[count] = (struct pollfd){rsockfd6, POLLIN, 0};
      sockets[count++] = 6;
    }
    int wait = -1;
    if (limited) {
      long remain = 0;
      if (limit != 0) {
        /* Recomputed on each pass, so foreign packets and interrupted waits do not extend the
           limit: with 1000 ms and 300 already gone, poll gets 700. A zero limit skips this and
           keeps poll from waiting at all. */
        remain = limit - ElapsedMs(&start);
        if (remain < 0) return 1;
      }
      wait = (int)remain;
    }
    int n = current->poll(fds, count, wait);
    if (n == 0) {
      if (debug > 2) fprintf(stderr, "icmpping:recv_icmp_pkt:select() timeout\n");
      return 1;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      int saved = errno;
      fprintf(stderr, "  %s: recv_packets(): select() failed on sockets v4:%d/v6:%d - %s\n", prognm, rsockfd4,
              rsockfd6, strerror(saved));
      return -2;
    }
    /* IPv4 is looked at first. A match returns at once, and whatever waits on the other socket
       stays queued for the next call. */
    for (nfds_t k = 0; k < count; ++k) {
      if (fds[k].revents == 0) continue;
      struct sockaddr_storage from;
      /* recvfrom overwrites this with the actual address size, so it is set anew for each read. */
      socklen_t fromlength = sizeof from;
      memset(&from, 0, sizeof from);
      ssize_t got = current->recvfrom(fds[k].fd, packet, sizeof packet, 0, (struct sockaddr*)&from, &fromlength);
      if (got < 0) {
        int saved = errno;
        /* The sockets are non-blocking, so a packet announced by poll but no longer there gives
           EAGAIN instead of a hang. */
        if (saved == EINTR || saved == EAGAIN || saved == EWOULDBLOCK) continue;
        fprintf(stderr, "%s: recvfrom() err on fd %d - %s\n", prognm, fds[k].fd, strerror(saved));
        /* These two mean that the descriptor itself is unusable and waiting on it again cannot
           help; after other errors the loop goes on. */
        if (saved == EBADF || saved == ENOTSOCK) return -2;
        continue;
      }
      struct timeval received;
      /* Taken before the address is formatted, so that work does not add to the round trip. */
      current->gettimeofday(&received);
      NumericText((struct sockaddr*)&from, straddr, sizeof straddr);
      const int length = (int)got;
      const unsigned char* icmp;
      int icmpLength;
      if (sockets[k] == 4) {
        /* A raw IPv4 socket delivers the IP header too. Its low nibble counts 32-bit words: 0x45
           gives 5 * 4 = 20 bytes, so at least 44 bytes are needed before the identifier, sequence
           and time may be read. */
        int hlen = length > 0 ? (packet[0] & 0x0f) * 4 : 0;
        if (length < hlen + ICMPPING_PREFIX_LEN) {
          if (debug > 0) fprintf(stderr, "%s: v4 packet too short (%d bytes) from %s\n", prognm, length, straddr);
          continue;
        }
        icmp = packet + hlen;
        icmpLength = length - hlen;
        uint16_t id;
        memcpy(&id, icmp + 4, 2);
        /* Type 0 is the echo reply. A raw socket also receives replies meant for other processes,
           which the identifier sorts out. */
        if (icmp[0] != 0 || id != ident4) continue;
      } else {
        /* A raw ICMPv6 socket delivers no IPv6 header, so the message starts at the first byte. */
        if (length < ICMPPING_PREFIX_LEN) {
          if (debug > 0) fprintf(stderr, "%s: v6 packet too short (%d bytes) from %s\n", prognm, length, straddr);
          continue;
        }
        icmp = packet;
        icmpLength = length;
        uint16_t id;
        memcpy(&id, icmp + 4, 2);
        id = ntohs(id);
        if (icmp[0] != 129 || id != ident6) {
          if (debug > 0) {
            fprintf(stderr, " debug: icmp6 pkt not matched type=%d/%d, ident=%d/%d\n", icmp[0], 129, id, ident6);
          }
          continue;
        }
      }
      uint16_t seq;
      memcpy(&seq, icmp + 6, 2);
      struct timeval sent;
      memcpy(&sent, icmp + ICMPPING_HEADER_LEN, sizeof sent);
      int rtt = 0;
      /* A sender time of 0 seconds or less gives a round trip of 0. Otherwise, sent at 100.900000
         and received at 102.100000 gives 1.200000, that is 1000 + 200 = 1200 ms. */
      if (sent.tv_sec > 0) {
        struct timeval diff = received;
        tvsub(&diff, &sent);
        rtt = (int)(diff.tv_sec * 1000 + diff.tv_usec / 1000);
      }
      /* Points into the shared packet buffer, so the caller must use or copy the payload before
         the next receive. */
      if (pbuf) *pbuf = (unsigned char*)icmp + ICMPPING_PREFIX_LEN;
      if (buflen) *buflen = icmpLength - ICMPPING_PREFIX_LEN;
      if (sequence) *sequence = ntohs(seq);
      if (phost) *phost = straddr;
      /* An IPv4 reply leaves hostin6addr untouched, while an IPv6 reply sets lhostip to 0. */
      if (from.ss_family == AF_INET) {
        if (lhostip) *lhostip = ((struct sockaddr_in*)&from)->sin_addr.s_addr;
      } else {
        if (lhostip) *lhostip = 0;
        if (hostin6addr) *hostin6addr = ((struct sockaddr_in6*)&from)->sin6_addr;
      }
      if (prtt) *prtt = rtt;
      if (debug > 2) {
        fprintf(stderr, "(debug) %s: received %d bytes from %s (seq=%d) in %d ms\n", prognm, icmpLength, straddr,
                ntohs(seq), rtt);
      }
      return 0;
    }
  }
}

int icmpping_receive(int rsockfd4, int rsockfd6, uint16_t ident4, uint16_t ident6, int toutsecs, int toutmsecs,
                     struct icmpping_reply* r) {
  /* On a timeout or error recv_icmp_pkt writes no outputs, so this clearing is what leaves the
     reply with null pointers and zeros. */
  memset(r, 0, sizeof *r);
  return recv_icmp_pkt(rsockfd4, rsockfd6, ident4, ident6, toutsecs, toutmsecs, &r->data, &r->length, &r->rtt,
                       &r->sequence, &r->host, &r->from4, &r->from6);
}

/* Adds the message as 16-bit words in memory order and returns the complement of the folded sum,
   ready to be stored without a byte swap. */
uint16_t in_cksum(const uint16_t* addr, int len) {
  uint32_t sum = 0;
  const uint16_t* w = addr;
  int left = len;
  while (left > 1) {
    uint16_t word;
    memcpy(&word, w++, 2);
    sum += word;
    left -= 2;
  }
  if (left == 1) {
    /* An odd last byte is padded with a zero byte after it, as the Internet checksum requires. */
    uint16_t last = 0;
    memcpy(&last, w, 1);
    sum += last;
  }
  /* Folding twice is needed because the first fold can carry again: 0x1ffff becomes 0x10000, then
     0x10001, whose low half 0x0001 is complemented to 0xfffe. */
  sum = (sum >> 16) + (sum & 0xffff);
  sum += sum >> 16;
  return (uint16_t)~sum;
}

/* Subtracts in place. For 102.100000 - 100.900000 the microseconds become -800000, so one second
   is borrowed and the result is 1.200000. One borrow is enough when both inputs have microseconds
   from 0 to 999999. */
void tvsub(struct timeval* out, const struct timeval* in) {
  out->tv_usec -= in->tv_usec;
  out->tv_sec -= in->tv_sec;
  if (out->tv_usec < 0) {
    --out->tv_sec;
    out->tv_usec += 1000000;
  }
  if (out->tv_usec >= 1000000) {
    out->tv_sec += out->tv_usec / 1000000;
    out->tv_usec %= 1000000;
  }
}

/* Adds in place and carries: 1.700000 + 2.600000 first gives 3 s and 1300000 us, then 4.300000.
   There is no borrow step, so the microseconds are expected not to be negative. */
void tvadd(struct timeval* out, const struct timeval* in) {
  out->tv_usec += in->tv_usec;
  out->tv_sec += in->tv_sec;
  if (out->tv_usec >= 1000000) {
    out->tv_sec += out->tv_usec / 1000000;
    out->tv_usec %= 1000000;
  }
}
