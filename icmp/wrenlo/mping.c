/* Batch ping on Linux: see mping.h. */
#include "icmp/wrenlo/mping.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* Pings a batch of hosts from one process-wide array of slots and derives loss and mean round-trip
   time from the counters kept there. The slots are filled either from host texts, through
   setup_sockaddr, or from an address range, through prepbatch. RunBatch then sends in rounds and
   spends the gaps between sends in recv_pkt, which finds a reply's slot from its sequence number.
   ping_sweep repeats prepbatch and RunBatch over a range and reads the slots itself. Callers of
   RunBatch hold wrenlo_lock, and recv_pkt takes it again inside, so the lock must allow nested
   locking by one thread. */
static const char* const unit = "mping";

struct results resultarray[MPING_MAX_HOSTS];
int hostcount = 0;
uint16_t ident = 0;
uint16_t ident6 = 0;
static unsigned char pingpkt[MPING_PAYLOAD];
static int sockfd4 = -1;
static int sockfd6 = -1;
static int ipv4count = 0;
static int ipv6count = 0;
/* The unit's own trace level, fixed for the life of the process: every
 * trace of this unit is written. */
static const int mping_debug = 5;

#define TRACE(...)                                   \
  do {                                               \
    if (mping_debug > 0) fprintf(stderr, __VA_ARGS__); \
  } while (0)

/* Reads the clock through the replaceable system table, so a simulated clock also governs the
   pacing. 2 s and 345678 us give 2345. */
static long long NowMs(void) {
  struct timeval now;
  icmpping_sys()->gettimeofday(&now);
  return (long long)now.tv_sec * 1000 + now.tv_usec / 1000;
}

int get_BatchSize(void) { return MPING_MAX_HOSTS; }

/* Drops the descriptors without closing them. OpenSockets sees the -1 and opens a new socket when
   a batch next has hosts of that family. */
void mping_reset_sockets(void) {
  wrenlo_lock();
  sockfd4 = -1;
  sockfd6 = -1;
  wrenlo_unlock();
}

/* The empty name makes the send loop pass over the slot, and the -3 later becomes both the loss
   and the average reported for this host. */
static void SlotFailed(struct results* slot) {
  slot->hostname[0] = 0;
  slot->ntransmitted = -3;
}

/* Resolves one host into its slot. It sets isipv6 but does not clear it, and leaves the counters
   alone, so the slot must have been zeroed first, as RunBatch does. */
int setup_sockaddr(int hcount, const char* host) {
  /* Only the 1024 slots exist. */
  if (hcount < 0 || hcount >= MPING_MAX_HOSTS) return -1;
  struct results* slot = &resultarray[hcount];
  slot->dupchk = 0;
  if (host == NULL || host[0] == 0) {
    fprintf(stderr, "%s: Null hostname\n", unit);
    SlotFailed(slot);
    return -1;
  }
  struct sockaddr_storage ss;
  memset(&ss, 0, sizeof ss);
  char text[ICMPPING_ADDRESS_TEXT];
  if (mygethostbyname(host, &ss) == 0) {
    if (ss.ss_family == AF_INET && ((struct sockaddr_in*)&ss)->sin_addr.s_addr != 0) {
      slot->n_hostip = ((struct sockaddr_in*)&ss)->sin_addr.s_addr;
      snprintf(slot->hostname, sizeof slot->hostname, "%s", host);
      inet_ntop(AF_INET, &slot->n_hostip, text, sizeof text);
      TRACE("PING %s (%s)\n", host, text);
      return 0;
    }
    if (ss.ss_family == AF_INET6) {
      slot->isipv6 = 1;
      slot->n_hostip6 = ((struct sockaddr_in6*)&ss)->sin6_addr;
      snprintf(slot->hostname, sizeof slot->hostname, "%s", host);
      inet_ntop(AF_INET6, &slot->n_hostip6, text, sizeof text);
      TRACE("PING6 %s (%s)\n", host, text);
      return 0;
    }
  }
  SlotFailed(slot);
  return -1;
}

int prepbatch(uint32_t h_startip, int batchsize) {
  if (batchsize <= 0) {
    fprintf(stderr, "%s: prepbatch() no valid hosts\n", unit);
    return -1;
  }
  /* The slots are all there is. */
  if (batchsize > MPING_MAX_HOSTS) return -1;
  wrenlo_lock();
  /* Clears the slots past the batch too: RunBatch finds the end of a prepared batch at the first
     empty hostname. */
  memset(resultarray, 0, sizeof resultarray);
  for (int i = 0; i < batchsize; ++i) {
    struct results* slot = &resultarray[i];
    slot->n_hostip = htonl(h_startip + (uint32_t)i);
    inet_ntop(AF_INET, &slot->n_hostip, slot->hostname, sizeof slot->hostname);
    fprintf(stderr, "%s ", slot->hostname);
  }
  fprintf(stderr, "\n");
  wrenlo_unlock();
  return 0;
}

/* Takes in at most one reply and returns 0 only if it was counted. A nonzero result of the receive
   is passed on; a reply with a bad index, a wrong sender or a repeated transmission gives -1. */
int recv_pkt(int tsecs, int tmsecs) {
  struct icmpping_reply reply;
  wrenlo_lock();
  int rc = icmpping_receive(sockfd4, sockfd6, ident, ident6, tsecs, tmsecs, &reply);
  if (rc != 0) {
    wrenlo_unlock();
    return rc;
  }
  const uint16_t sequence = reply.sequence;
  const in_addr_t fromip = reply.from4;
  /* Undoes the numbering of SendOne: sequence 37 is host index 2 (37 >> 4), transmission 5 (37 &
     15). */
  int index = sequence >> 4;
  int xmit = sequence & 0x0f;
  TRACE("recv_pkt() - from seq=%hu, extracted xmitcount=%d, hostnumber=%d\n", sequence, xmit, index);
  /* A 16-bit sequence can yield an index up to 4095, so this check also keeps the access below
     inside the array. */
  if (index >= hostcount) {
    fprintf(stderr, "ERROR:Returned hostindex %d greater than batch %d\n", index, hostcount);
    wrenlo_unlock();
    return -1;
  }
  struct results* slot = &resultarray[index];
  if (fromip != 0 ? fromip != slot->n_hostip : memcmp(&reply.from6, &slot->n_hostip6, sizeof reply.from6) != 0) {
    ++slot->ndiffhost;
    if (fromip != 0) {
      TRACE("possible ping to broadcast address\n");
    } else {
      TRACE("Sent to %s, got from %s - ", slot->hostname, reply.host);
      TRACE("possible ping6 to broadcast address\n");
    }
    wrenlo_unlock();
    return -1;
  }
  /* One bit per transmission, so a repeated reply raises ndups and not nreceived, which would
     otherwise distort the loss. */
  uint64_t bit = (uint64_t)1 << xmit;
  if ((slot->dupchk & bit) == 0) {
    slot->dupchk |= bit;
    ++slot->nreceived;
    /* A negative time, possible if the clock was set back, counts as 0; cast to unsigned it would
       swamp the sum. */
    slot->tsum += (uint64_t)(reply.rtt < 0 ? 0 : reply.rtt);
    fprintf(stderr, "received hostindex %d and resultarray.tsum %d\n", index, (int)slot->tsum);
    wrenlo_unlock();
    return 0;
  }
  fprintf(stderr, "received DUP icmpping from host %s\n", slot->hostname);
  ++slot->ndups;
  wrenlo_unlock();
  return -1;
}

/* Opens a socket just for a family the batch uses, and keeps it for later batches. */
static int OpenSockets(void) {
  if (ipv4count > 0 && sockfd4 < 0) {
    sockfd4 = open_icmp_socket(AF_INET);
    if (sockfd4 < 0) return -2;
  }
  if (ipv6count > 0 && sockfd6 < 0) {
    sockfd6 = open_icmp_socket(AF_INET6);
    if (sockfd6 < 0) return -2;
  }
  return 0;
}

static void SendOne(int i, int t, int datalen) {
  struct results* slot = &resultarray[i];
  /* Host index in the upper bits, transmission in the low four: host 3, transmission 2 gives 50.
     The largest, 1023 * 16 + 14 = 16382, fits in 16 bits. */
  uint16_t sequence = (uint16_t)(i * 16 + t);
  int rc = slot->isipv6 ? send_icmp6_pkt(sockfd6, NULL, &slot->n_hostip6, pingpkt, datalen, ident6, sequence)
                        : send_icmp4_pkt(sockfd4, NULL, slot->n_hostip, pingpkt, datalen, ident, sequence);
  /* A failed send is not counted, so it does not show up as packet loss. */
  if (rc == 0) ++slot->ntransmitted;
}

/* Receives until the deadline; answers the remaining time (0 or less). */
static long long ReceiveUntil(long long deadline) {
  /* recv_pkt returns after a single datagram, so the remaining time is worked out anew after each
     call. A result of -4 means the last receive ended 4 ms late. */
  long long remaining = deadline - NowMs();
  while (remaining > 0) {
    recv_pkt(0, (int)remaining);
    remaining = deadline - NowMs();
  }
  return remaining;
}

/* Runs one complete batch; the caller must hold the lock. On a nonzero return the two output
   arrays have not been written. */
static int RunBatch(char** hostbatch, int npackets, int datalen, int* p_pktloss, int* p_avgrtt) {
  ipv4count = 0;
  ipv6count = 0;
  if (npackets <= 0) npackets = 5;
  /* With at most 15 rounds the transmission number stays within the four bits that the sequence
     reserves for it. */
  if (npackets > MPING_MAX_PACKETS) npackets = MPING_MAX_PACKETS;
  if (datalen > MPING_PAYLOAD) datalen = MPING_PAYLOAD;
  if (datalen <= 0) datalen = 16;
  /* A zero ident marks the setup as still to be done. A process id with zero low bits, such as
     65536, therefore takes the fixed number below, or the setup would run again for the next
     batch. */
  if (ident == 0) {
    ident = (uint16_t)(getpid() & 0xffff);
    if (ident == 0) ident = 1126;
    ident6 = (uint16_t)(ident + 1);
    memset(pingpkt, 0, sizeof pingpkt);
    memcpy(pingpkt, "MORDANE mping", 13);
    init_icmp();
  }
  TRACE("(debug) %s: pkts= %d, datalen= %d\n", unit, npackets, datalen);
  int valid = 0;
  if (hostbatch != NULL) {
    memset(resultarray, 0, sizeof resultarray);
    hostcount = 0;
    for (int i = 0; hostbatch[i] != NULL; ++i) {
      TRACE("(debug) %s: pingbatch() %s\n", unit, hostbatch[i]);
      if (i >= MPING_MAX_HOSTS) {
        fprintf(stderr, "%s: Error- number of hosts exceeds MAX %d\n", unit, MPING_MAX_HOSTS);
        return -2;
      }
      /* Unresolved hosts are counted too, so that slot i and entry i of the output arrays stay on
         the caller's host i. */
      hostcount = i + 1;
      if (setup_sockaddr(i, hostbatch[i]) == 0) {
        ++valid;
        if (resultarray[i].isipv6) {
          ++ipv6count;
        } else {
          ++ipv4count;
        }
      }
    }
  } else {
    /* Prepared slots are used as they stand, counters included, so prepbatch must run before this. */
    hostcount = 0;
    while (hostcount < MPING_MAX_HOSTS && resultarray[hostcount].hostname[0] != 0) {
      if (resultarray[hostcount].isipv6) {
        ++ipv6count;
      } else {
        ++ipv4count;
      }
      ++hostcount;
      ++valid;
    }
  }
  if (valid == 0) {
    TRACE("(debug) %s: dotest_ping() no valid hosts\n", unit);
    return -1;
  }
  if (OpenSockets() != 0) return -2;
  /* Spreads a round over about one second: 4 hosts wait 250 ms apiece, while 1024 would give 0 and
     are raised to 1 ms. */
  const long long interval = 1000 / valid > 0 ? 1000 / valid : 1;
  const long long start = NowMs();
  for (int t = 0; t < npackets; ++t) {
    long long burst = 0;
    for (int i = 0; i < hostcount; ++i) {
      if (resultarray[i].hostname[0] == 0) continue;
      SendOne(i, t, datalen);
      if (burst > 0) {
        --burst;
        continue;
      }
      /* If the wait ran over by more than one interval, the hosts that fell due meanwhile are sent
         to without waiting. With an interval of 1 ms and an overshoot of 5 ms, the next five sends
         follow at once. */
      long long overshoot = -ReceiveUntil(NowMs() + interval);
      if (overshoot > interval) burst = overshoot / interval;
    }
    TRACE("(debug) pingbatch: Pkt #%d to %d hosts, elapsed %ld ms\n", t, hostcount, (long)(NowMs() - start));
  }
  /* Replies still on their way. */
  long long deadline = NowMs() + 2000;
  /* The deadline was fixed before this call, so it and the loop after it last about two seconds
     together, even if no reply is outstanding. */
  recv_pkt(0, 1900);
  ReceiveUntil(deadline);
  TRACE("%s: pinged %d hosts in %d secs (straggler wait %d s)\n", unit, hostcount, (int)((NowMs() - start) / 1000),
        2);
  if (p_pktloss != NULL && p_avgrtt != NULL) {
    for (int i = 0; i < hostcount; ++i) {
      struct results* slot = &resultarray[i];
      if (slot->hostname[0] != 0 && slot->ntransmitted > 0) {
        /* Integer percent, rounded down: 3 sent and 2 received gives 33. With no reply the loss is
           100 and the average -1, which also avoids dividing by zero. */
        p_pktloss[i] = (int)((slot->ntransmitted - slot->nreceived) * 100 / slot->ntransmitted);
        p_avgrtt[i] = slot->nreceived > 0 ? (int)(slot->tsum / (uint64_t)slot->nreceived) : -1;
        if (slot->nreceived > 0) {
          fprintf(stderr, "DEBUG: ping i - %d, hostname - %s, tsum - %d, pkt_received - %d, avgrtt - %d\n", i,
                  slot->hostname, (int)slot->tsum, (int)slot->nreceived, p_avgrtt[i]);
        }
      } else {
        /* -3 tells an unresolved host from -1, a host to which no send succeeded. */
        int value = slot->ntransmitted == -3 ? -3 : -1;
        p_pktloss[i] = value;
        p_avgrtt[i] = value;
        fprintf(stderr, "DEBUG: ping i - %d, INCORRECT VALUE", i);
      }
    }
  }
  return 0;
}

/* Holds the lock for the whole batch, several seconds at least. Locking here covers the early
   returns of RunBatch. */
int pingbatch(char** hostbatch, int npackets, int datalen, int* p_pktloss, int* p_avgrtt) {
  wrenlo_lock();
  int rc = RunBatch(hostbatch, npackets, datalen, p_pktloss, p_avgrtt);
  wrenlo_unlock();
  return rc;
}

long ping_sweep(const char* cstartip, const char* csubnetbits, int npkts, int pktlen) {
  if (npkts == 0) npkts = 2;
  struct in_addr start;
  if (cstartip == NULL || inet_pton(AF_INET, cstartip, &start) != 1 || start.s_addr == 0xffffffffu) {
    fprintf(stderr, "Invalid startip %s\n", cstartip ? cstartip : "");
    return -1; /* inside a Java VM, ending the process would end the VM */
  }
  char* end = NULL;
  long bits = csubnetbits ? strtol(csubnetbits, &end, 10) : 0;
  if (csubnetbits == NULL || end == csubnetbits || bits < 1 || bits > 32) {
    fprintf(stderr, "Invalid subnet (should be 1-32)\n");
    return -1;
  }
  const unsigned long total = 1ul << (32 - bits);
  fprintf(stderr, "Starting sweep for %s/%ld (%lu hosts) with %d pkts per host\n", cstartip, bits, total, npkts);
  const unsigned long batch = total < MPING_MAX_HOSTS ? total : MPING_MAX_HOSTS;
  int estimate = npkts + 2 > 0 ? npkts + 2 : 1;
  /* Reckons one second per round plus two for stragglers. 20 bits are 4096 addresses, so 4
     batches; at 2 packets that makes 16 seconds. */
  fprintf(stderr, "approx %d batches, estimated %d secs\n", (int)(total / batch), (int)(total / batch) * estimate);
  wrenlo_lock();
  const long long began = NowMs();
  uint32_t next = ntohl(start.s_addr);
  unsigned long done = 0;
  long alive = 0;
  char text[ICMPPING_ADDRESS_TEXT];
  while (done < total) {
    int count = (int)(total - done < MPING_MAX_HOSTS ? total - done : MPING_MAX_HOSTS);
    uint32_t first = htonl(next);
    inet_ntop(AF_INET, &first, text, sizeof text);
    TRACE("Starting batch %s for %d hosts\n", text, count);
    prepbatch(next, count);
    RunBatch(NULL, npkts, pktlen, NULL, NULL);
    /* The result of RunBatch is not needed: prepbatch zeroed the counters, so a batch that could
       not run shows no host alive. */
    for (int i = 0; i < count; ++i) {
      if (resultarray[i].nreceived > 0) {
        printf("%s OK %d msec\n", resultarray[i].hostname, (int)(resultarray[i].tsum / (uint64_t)resultarray[i].nreceived));
        ++alive;
      }
    }
    next += (uint32_t)count;
    done += (unsigned long)count;
    long elapsed = (long)((NowMs() - began) / 1000);
    fprintf(stderr, "Done %lu of %lu hosts in %ld sec ", done, total, elapsed);
    /* Extrapolates linearly: 8 s for 1024 of 4096 hosts gives 32 - 8 = 24 s to go. done is at
       least 1 here. */
    fprintf(stderr, "(elapsed %ld sec, remaining %ld sec)\n", elapsed, (long)(elapsed * (long)total / (long)done - elapsed));
  }
  uint32_t last = htonl(next - 1);
  inet_ntop(AF_INET, &last, text, sizeof text);
  TRACE("Last IP pinged %s\n", text);
  fprintf(stderr, "Found %lu alive, searched %lu addresses in %ld secs\n", (unsigned long)alive, total,
          (long)((NowMs() - began) / 1000));
  wrenlo_unlock();
  fflush(stdout);
  return alive;
}

int ping6_sweep(const char* cstartip, const char* csubnetbits, int npkts, int pktlen) {
  (void)cstartip;
  (void)csubnetbits;
  (void)npkts;
  (void)pktlen;
  fprintf(stderr, "ping6_sweep() not implemented yet\n");
  return -1;
}
