/* Batch ping on Linux: up to 1024 hosts at once with a fixed number of
 * echo requests each, paced over about a second per round, reporting per
 * host the packet loss in percent and the average round-trip time.
 * Every entry takes wrenlo_lock: the batch state is process-wide. */
#ifndef ICMP_WRENLO_MPING_H
#define ICMP_WRENLO_MPING_H

#include <netinet/in.h>
#include <stdint.h>

#include "icmp/wrenlo/icmpping.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { MPING_MAX_HOSTS = 1024, MPING_PAYLOAD = 4096, MPING_MAX_PACKETS = 15 };

/* One host slot of the batch. */
struct results {
  char hostname[256]; /* empty: no valid host */
  int isipv6;
  in_addr_t n_hostip;
  struct in6_addr n_hostip6;
  uint64_t dupchk; /* bit k: a reply to transmission k was counted */
  int64_t nreceived;
  int64_t ndups;
  int64_t ntransmitted; /* -3: the host could not be resolved */
  int64_t ndiffhost;
  uint64_t tsum; /* milliseconds */
};

extern struct results resultarray[MPING_MAX_HOSTS];
extern int hostcount;
extern uint16_t ident;
extern uint16_t ident6;

WRENLO_EXPORT int get_BatchSize(void);
/* hostbatch: null-terminated host texts, or null for the prepared slots.
 * 0 done; -1 no valid host; -2 too many hosts or no socket. */
WRENLO_EXPORT int pingbatch(char** hostbatch, int npackets, int datalen, int* p_pktloss, int* p_avgrtt);
WRENLO_EXPORT int recv_pkt(int tsecs, int tmsecs);
WRENLO_EXPORT int setup_sockaddr(int hcount, const char* host);
WRENLO_EXPORT int prepbatch(uint32_t h_startip, int batchsize);
/* The number of hosts found alive, or -1 for a bad argument. */
WRENLO_EXPORT long ping_sweep(const char* cstartip, const char* csubnetbits, int npkts, int pktlen);
WRENLO_EXPORT int ping6_sweep(const char* cstartip, const char* csubnetbits, int npkts, int pktlen);

/* Forgets the batch's sockets (tests that change the system calls). */
void mping_reset_sockets(void);

#ifdef __cplusplus
}
#endif

#endif
