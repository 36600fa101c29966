/* The native methods of the Java class com.calvaro.core.icmp.UlvIcmpSocket:
 * one raw ICMP socket per Java object, echo requests to IPv4 addresses, and
 * the classification of the responses. Messages go to standard output. */
#include <jni.h>
#include <stdio.h>
#include <string.h>

#include "icmp/UlvICMP/ulv_net.h"

/* Sends echo requests over a raw socket and turns the datagrams that come back into small result
   codes. NUlvIcmpSocket opens the socket and leaves its handle in the Java object's fd field, from
   which sendPing, getResponse and NFinalize take it again. Network access goes through the table
   net, which must be set before these functions reach a socket call. getResponse waits and
   receives in a loop, and Classify checks a datagram, stores the id and the pinged address in the
   object and decides whether the loop ends. */
#define ULV_ENTRY(type, name) JNIEXPORT type JNICALL Java_com_calvaro_core_icmp_UlvIcmpSocket_##name

/* One ping counts as this many bytes of socket buffer. */
#define ULV_BYTES_PER_PING 500
/* Each receive takes one datagram, IP header included, into this many bytes. */
#define ULV_RECEIVE_SIZE 128
/* ICMP itself has no ports; this only fills the address passed to send_to. sendPing writes it as
   the low byte after a zero high byte, so it must stay below 256. */
#define ULV_ECHO_PORT 7

#ifdef _WIN32
extern const struct ulv_net ulv_winsock;
static const struct ulv_net* net = &ulv_winsock;
#else
/* Outside Windows ulv_set_net must come first, or the first call through the table dereferences
   null. */
static const struct ulv_net* net = NULL;
#endif

/* Keeps the pointer, not a copy, so the table must live as long as it is in use. The returned one
   lets the caller restore the former state. */
const struct ulv_net* ulv_set_net(const struct ulv_net* next) {
  const struct ulv_net* before = net;
  net = next;
  return before;
}

/* Reads the last error at the moment it is called, so no other socket call may come between the
   failure and this. */
static void Error(const char* call) { printf(" Error %s, %d\n", call, net->last_error()); }

/* The field's id, or null with no exception left pending. */
static jfieldID Field(JNIEnv* env, jclass cls, const char* name) {
  jfieldID id = (*env)->GetFieldID(env, cls, name, "I");
  /* With an exception pending, most further JNI calls are not allowed, and it would be thrown in
     Java on return. */
  if (id == NULL && (*env)->ExceptionCheck(env)) (*env)->ExceptionClear(env);
  return id;
}

static uint32_t HostOrder(const unsigned char* b) {
  return ((uint32_t)b[0] << 24) | ((uint32_t)b[1] << 16) | ((uint32_t)b[2] << 8) | b[3];
}

/* The Internet checksum over the bytes as they lie (a little-endian host). */
static uint16_t Checksum(const unsigned char* data, int length) {
  uint32_t sum = 0;
  for (int i = 0; i + 1 < length; i += 2) sum += (uint32_t)data[i] | ((uint32_t)data[i + 1] << 8);
  /* An odd last byte counts as the low half of a word whose high half is zero. */
  if (length & 1) sum += data[length - 1];
  /* Folding once can carry again, hence the second step: 0x1ffff becomes 0x10000, then 0x10001,
     whose low 16 bits are 1. */
  sum = (sum >> 16) + (sum & 0xffff);
  sum += sum >> 16;
  return (uint16_t)~sum;
}

/* How many of the requested pings the buffer holds, enlarging it when they
 * do not fit. */
static int FitBuffer(ulv_socket s, enum ulv_buffer which, int requested, int verbose) {
  int wanted = requested * ULV_BYTES_PER_PING;
  if (verbose) printf("UlvIcmpSocket_NUlvIcmpSocket: buffer size requested: %d\n", wanted);
  int size = 0;
  /* An unreadable size counts as an empty buffer, so an invalid socket ends up with 0 pings. */
  if (net->get_buffer(s, which, &size) != 0) size = 0;
  int pings = size / ULV_BYTES_PER_PING;
  if (verbose) printf("UlvIcmpSocket_NUlvIcmpSocket: buffer size: %d  pings: %d\n", size, pings);
  /* A buffer that is large enough is left alone and never shrunk: 8192 bytes hold 16 pings. */
  if (pings >= requested) return requested;
  if (verbose) printf("UlvIcmpSocket_NUlvIcmpSocket: changing buffer\n");
  /* What the system grants is read back below. */
  (void)net->set_buffer(s, which, wanted);
  if (net->get_buffer(s, which, &size) != 0) size = 0;
  pings = size / ULV_BYTES_PER_PING;
  if (verbose) printf("UlvIcmpSocket_NUlvIcmpSocket: afer change - buffer size: %d  pings: %d\n", size, pings);
  /* The system may grant more or less than wanted. 40000 bytes for 100 requested pings give 80; a
     larger grant still gives 100. */
  return pings < requested ? pings : requested;
}

ULV_ENTRY(void, NUlvIcmpSocket)(JNIEnv* env, jobject self, jint requested, jint verbose) {
  jclass cls = (*env)->GetObjectClass(env, self);
  jfieldID fdField = Field(env, cls, "fd");
  jfieldID maxField = Field(env, cls, "maxPings");
  if (verbose) printf("UlvIcmpSocket_NUlvIcmpSocket: with JNI interface-x!  maxPings requested: %d\n", (int)requested);
  /* Without this field the handle could not be kept for the later calls, so no socket is opened. */
  if (fdField == NULL) {
    printf("UlvIcmpSocket_NUlvIcmpSocket: no field id for fd\n");
    return;
  }
  if (net->startup() != 0) Error("WSAStartup()");
  ulv_socket s = net->open_raw();
  /* The failure is only printed. The constructor goes on, and the fd field then receives the
     invalid handle's low 32 bits, -1. */
  if (s == ULV_INVALID_SOCKET) Error("socket(type=SOCK_RAW, protocol=IPROTO_ICMP)");
  int sendPings = FitBuffer(s, ULV_SEND_BUFFER, (int)requested, (int)verbose);
  int receivePings = FitBuffer(s, ULV_RECEIVE_BUFFER, (int)requested, (int)verbose);
  /* A ping needs room in both directions, so the smaller count holds. */
  if (maxField != NULL) (*env)->SetIntField(env, self, maxField, sendPings < receivePings ? sendPings : receivePings);
  (*env)->SetIntField(env, self, fdField, (jint)(uint32_t)s);
  fflush(stdout);
}

ULV_ENTRY(void, NFinalize)(JNIEnv* env, jobject self) {
  jclass cls = (*env)->GetObjectClass(env, self);
  jfieldID fdField = Field(env, cls, "fd");
  if (fdField == NULL) {
    printf("UlvIcmpSocket_NFinalize: no field id for fd\n");
    return;
  }
  jint fd = (*env)->GetIntField(env, self, fdField);
  /* The cast through uint32_t keeps a handle with its top bit set from being sign-extended to 64
     bits. */
  int rc = net->close((ulv_socket)(uint32_t)fd);
  printf("UlvIcmpSocket_NFinalize: just closed socket fd %d\n", (int)fd);
  if (rc != 0) Error("closesocket()");
  fflush(stdout);
}

ULV_ENTRY(jint, initPing)(JNIEnv* env, jobject self) {
  (void)env;
  (void)self;
  return 0;
}

ULV_ENTRY(jint, sendPing)(JNIEnv* env, jobject self, jint address, jint id) {
  jclass cls = (*env)->GetObjectClass(env, self);
  jfieldID fdField = Field(env, cls, "fd");
  if (fdField == NULL) {
    printf("UlvIcmpSocket_sendPing: no field id for fd\n");
    return -1;
  }
  jint fd = (*env)->GetIntField(env, self, fdField);
  /* type 8, code 0, checksum, then id with its low byte first. */
  unsigned char request[8] = {8, 0, 0, 0};
  uint32_t word = (uint32_t)id;
  /* Id 0x00050001 becomes 01 00 05 00; Classify puts the bytes together in the same order, so the
     id returns unchanged. */
  for (int i = 0; i < 4; ++i) request[4 + i] = (unsigned char)(word >> (8 * i));
  /* The checksum bytes must still be zero here, since the sum covers them too. */
  uint16_t sum = Checksum(request, 8);
  /* Low byte first, the order in which Checksum reads its words. */
  request[2] = (unsigned char)(sum & 0xff);
  request[3] = (unsigned char)(sum >> 8);
  uint32_t host = (uint32_t)address;
  unsigned char to[4] = {(unsigned char)(host >> 24), (unsigned char)(host >> 16), (unsigned char)(host >> 8),
                         (unsigned char)host};
  uint32_t to_net;
  memcpy(&to_net, to, 4);
  const unsigned char port[2] = {0, ULV_ECHO_PORT};
  uint16_t port_net;
  memcpy(&port_net, port, 2);
  if (net->send_to((ulv_socket)(uint32_t)fd, request, 8, to_net, port_net) == 8) return 0;
  Error("sendto()");
  fflush(stdout);
  return -1;
}

/* The result of one datagram: a result code, or -3 to go on waiting. */
static int Classify(JNIEnv* env, jobject self, jfieldID idField, jfieldID pingedField, const unsigned char* d,
                    int length, uint32_t sender, int* missingId) {
  /* The low half of the first byte counts 4-byte words: 0x45 gives 20 bytes. */
  const int hlen = (d[0] & 0x0f) * 4;
  /* Only the bytes received are read: a datagram too short for the headers
   * to be read from it is passed over. */
  if (hlen < 20 || length < hlen + 8) return -3;
  const unsigned char* icmp = d + hlen;
  const int type = icmp[0];
  const int code = icmp[1];
  const unsigned char* word = icmp + 4;
  /* A nonzero type is taken as an error that quotes the request's IP header and first 8 bytes. The
     pinged address and the id are then read from the quote. */
  if (type != 0) {
    const unsigned char* inner = icmp + 8;
    /* The inner header's fixed 20 bytes must be present before its length can be read from them. */
    if (length < hlen + 8 + 20) return -3;
    const int innerLength = (inner[0] & 0x0f) * 4;
    if (innerLength < 20 || length < hlen + 8 + innerLength + 8) return -3;
    (*env)->SetIntField(env, self, pingedField, (jint)HostOrder(inner + 16));
    word = inner + innerLength + 4;
  }
  if (idField == NULL) {
    *missingId = 1;
    return -1;
  }
  uint32_t value = (uint32_t)word[0] | ((uint32_t)word[1] << 8) | ((uint32_t)word[2] << 16) | ((uint32_t)word[3] << 24);
  (*env)->SetIntField(env, self, idField, (jint)value);
  switch (type) {
    case 0:
      /* By now the id field has been written, so a datagram that is passed over can still change
         it. The fields belong to a response only when the result is 0 or more. */
      if (length - hlen != 8) return -3;
      (*env)->SetIntField(env, self, pingedField, (jint)sender);
      return 0;
    case 3:
      /* Of the destination unreachable codes only network, host and administratively prohibited
         have a result; others, such as port unreachable, keep the caller waiting. */
      if (code == 0) return 1;
      if (code == 1) return 2;
      if (code == 13) return 3;
      return -3;
    case 11: return 4;
    case 4: return 5;
    default: return -3;
  }
}

ULV_ENTRY(jint, getResponse)(JNIEnv* env, jobject self, jint timeout) {
  jclass cls = (*env)->GetObjectClass(env, self);
  jfieldID fdField = Field(env, cls, "fd");
  jfieldID idField = Field(env, cls, "id");
  if (fdField == NULL) {
    printf("UlvIcmpSocket_getResponse: no field id for fd\n");
    return -1;
  }
  const ulv_socket s = (ulv_socket)(uint32_t)(*env)->GetIntField(env, self, fdField);
  const long start = net->now_ms();
  for (int first = 1;; first = 0) {
    long remaining = -1;
    if (timeout != -1) {
      /* Measured from the start of the call, so skipped datagrams do not extend the limit: after
         100 of 250 ms, 150 remain. */
      remaining = (long)timeout - (net->now_ms() - start);
      /* On the first pass a remainder of 0 still polls once, so a timeout of 0 picks up a datagram
         already waiting. Negative timeouts other than -1 end here at once. */
      if (remaining < 0 || (remaining == 0 && !first)) return -2;
    }
    int ready = net->wait_readable(s, remaining);
    if (ready < 0) {
      Error("select()");
      return -1;
    }
    if (ready == 0) return -2;
    unsigned char datagram[ULV_RECEIVE_SIZE];
    uint32_t from = 0;
    int length = net->recv_from(s, datagram, sizeof datagram, &from);
    if (length < 0) {
      /* The oversized datagram is gone, so the loop goes on to the next one within the same limit. */
      if (net->last_error() == ULV_WSAEMSGSIZE) {
        printf("getResponse native recvfrom(): message too long error\n");
        continue;
      }
      printf("UlvIcmpSocket_getResponse native got SOCKET_ERROR\n");
      Error("getResponse native recvfrom()");
      return -1;
    }
    jfieldID respondField = Field(env, cls, "respondHost");
    jfieldID pingedField = Field(env, cls, "pingedHost");
    if (respondField == NULL || pingedField == NULL) {
      printf("UlvIcmpSocket_getResponse: no field id for respondHost or pingedHost\n");
      return -1;
    }
    unsigned char sender[4];
    memcpy(sender, &from, 4);
    (*env)->SetIntField(env, self, respondField, (jint)HostOrder(sender));
    int missingId = 0;
    int rc = Classify(env, self, idField, pingedField, datagram, length, HostOrder(sender), &missingId);
    /* The flag tells the missing id field apart, so that its message can be printed here. */
    if (missingId) {
      printf("UlvIcmpSocket_getResponse: no field id for id\n");
      return -1;
    }
    if (rc != -3) return rc;
  }
}
