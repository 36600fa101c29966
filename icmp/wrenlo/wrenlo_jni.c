/* The native methods of the Java class
 * com.mordane.fennick.monitor.clients.icmp.Wrenlo. Arguments from Java are
 * checked before anything is read or written through them, and every
 * string and array taken from the virtual machine is released. */
#include <jni.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "icmp/wrenlo/icmpping.h"
#include "icmp/wrenlo/mping.h"

/* The JNI entries' own trace level, 0 at load. */
static int jni_debug = 0;

/* The virtual machine finds a native method by this symbol name, which spells out the package,
   class and method. Renaming or moving the Java class means changing it here too. */
#define WRENLO_ENTRY(type, name) JNIEXPORT WRENLO_EXPORT type JNICALL Java_com_mordane_fennick_monitor_clients_icmp_Wrenlo_##name

WRENLO_ENTRY(void, setDebug)(JNIEnv* env, jclass cls, jint debugval) {
  (void)env;
  (void)cls;
  /* Keeps the low byte: 256 becomes 0 and -1 becomes 255. */
  jni_debug = debugval & 0xff;
  /* Tests the value as given, before masking. 3 sets both levels, while a later 0 clears only the
     one in this file and leaves the library at 3. */
  if (debugval > 1) set_icmp_debug(debugval & 0xff);
}

WRENLO_ENTRY(jint, getBatchSize)(JNIEnv* env, jclass cls) {
  (void)env;
  (void)cls;
  return get_BatchSize();
}

WRENLO_ENTRY(void, setoptionQuiet)(JNIEnv* env, jobject self, jint quietval) {
  (void)env;
  (void)self;
  setoption_quiet(quietval & 0xff);
}

WRENLO_ENTRY(jint, openIcmpSocket)(JNIEnv* env, jobject self) {
  (void)env;
  (void)self;
  return open_icmp4_socket();
}

WRENLO_ENTRY(void, closeIcmpSocket)(JNIEnv* env, jobject self, jint sockfd) {
  (void)env;
  (void)self;
  /* The sign is tested before the mask, which would turn -1 into the valid-looking descriptor
     32767. */
  if (sockfd >= 0) close_icmp_socket(sockfd & 0x7FFF);
}

WRENLO_ENTRY(jint, sendIcmpPkt)(JNIEnv* env, jobject self, jint sockfd, jstring host, jbyteArray pkt, jint pktlen,
                                jshort identifier, jshort sequence) {
  (void)self;
  if (jni_debug > 2) fprintf(stderr, "debug: wrenlo_jni:sendIcmpPkt() entered C JNI\n");
  if (sockfd < 0) {
    fprintf(stderr, "sendIcmpPkt: socket not open\n");
    return -1;
  }
  if (host == NULL) {
    fprintf(stderr, "sendIcmpPkt:  null host provided\n");
    return -1;
  }
  /* The mask limits the length to 0 to 32767, so it is never negative. A -1 becomes 32767, which
     the check below refuses for any shorter array. */
  const int length = pktlen & 0x7FFF;
  /* Never read past the Java array. */
  if (length > 0 && (pkt == NULL || (*env)->GetArrayLength(env, pkt) < length)) {
    fprintf(stderr, "sendIcmpPkt: packet array null or shorter than %d bytes\n", length);
    return -1;
  }
  const char* text = (*env)->GetStringUTFChars(env, host, NULL);
  /* On failure the virtual machine has an exception pending and nothing has been taken yet, so
     there is nothing to release. */
  if (text == NULL) return -1;
  /* pkt can be null here only with length 0; the check above has refused the other cases. */
  jbyte* bytes = pkt != NULL ? (*env)->GetByteArrayElements(env, pkt, NULL) : NULL;
  /* A Java short is signed: the identifier 0xFFFF arrives as -1, and the cast makes it 65535
     again. */
  int rc = send_icmp4_pkt(sockfd & 0x7FFF, text, 0, bytes, length, (uint16_t)identifier, (uint16_t)sequence);
  /* JNI_ABORT frees the elements without copying them back, so a send does not write to the
     caller's array. */
  if (bytes != NULL) (*env)->ReleaseByteArrayElements(env, pkt, bytes, JNI_ABORT);
  (*env)->ReleaseStringUTFChars(env, host, text);
  return rc;
}

/* The field's id, or 0 after the message (and with no exception left
 * pending, so that the entry can go on). */
static jfieldID Field(JNIEnv* env, jclass cls, const char* name, const char* signature) {
  jfieldID id = (*env)->GetFieldID(env, cls, name, signature);
  if (id == NULL) {
    if ((*env)->ExceptionCheck(env)) (*env)->ExceptionClear(env);
    fprintf(stderr, "JNI ERROR: Could not get fieldID for %s\n", name);
  }
  return id;
}

/* Copies one reply into the fields of the Java object. A missing recvHost, recvPktlen, recvRtt or
   recvSequence is logged and passed over, but without recvPkt, or with null in it, the result is
   -1. recvHost has been set by then, while the length, time and sequence keep their old values.
   The caller holds the lock, because the payload comes from the shared receive buffer. */
static jint StoreReply(JNIEnv* env, jobject self, const unsigned char* payload, int length, int rtt,
                       uint16_t sequence, const char* from) {
  jclass cls = (*env)->GetObjectClass(env, self);
  jfieldID hostField = Field(env, cls, "recvHost", "Ljava/lang/String;");
  if (hostField != NULL) {
    jstring text = (*env)->NewStringUTF(env, from);
    (*env)->SetObjectField(env, self, hostField, text);
    (*env)->DeleteLocalRef(env, text);
  }
  if (jni_debug > 2) fprintf(stderr, "debug: wrenlo_jni:recvIcmpPkt() trace 1\n");
  jfieldID pktField = Field(env, cls, "recvPkt", "[B");
  if (pktField == NULL) {
    (*env)->DeleteLocalRef(env, cls);
    return -1;
  }
  jbyteArray array = (jbyteArray)(*env)->GetObjectField(env, self, pktField);
  if (array == NULL) {
    fprintf(stderr, "JNI ERROR: recvPkt holds no array\n");
    (*env)->DeleteLocalRef(env, cls);
    return -1;
  }
  jsize room = (*env)->GetArrayLength(env, array);
  if (jni_debug > 2) fprintf(stderr, "debug: wrenlo_jni:recvIcmpPkt() trace 2\n");
  /* The smaller of the two lengths: a reply of 56 bytes into an array of 10 copies 10, and one of
     8 into 64 copies 8 and leaves the other 56 bytes as they were. SetByteArrayRegion would raise
     an exception for a range beyond the array. */
  int copied = length < room ? length : room;
  if (copied < 0) copied = 0;
  if (copied > 0) (*env)->SetByteArrayRegion(env, array, 0, copied, (const jbyte*)payload);
  (*env)->DeleteLocalRef(env, array);
  if (jni_debug > 2) fprintf(stderr, "debug: wrenlo_jni:recvIcmpPkt() trace 3\n");
  jfieldID lengthField = Field(env, cls, "recvPktlen", "I");
  /* Stores the number of bytes copied and not the reply's length, so Java can tell which part of
     the array is new. */
  if (lengthField != NULL) (*env)->SetIntField(env, self, lengthField, copied);
  jfieldID rttField = Field(env, cls, "recvRtt", "I");
  if (rttField != NULL) (*env)->SetIntField(env, self, rttField, rtt);
  jfieldID sequenceField = Field(env, cls, "recvSequence", "S");
  /* Java has no unsigned short, so a sequence number of 65535 is read there as -1. */
  if (sequenceField != NULL) (*env)->SetShortField(env, self, sequenceField, (jshort)sequence);
  (*env)->DeleteLocalRef(env, cls);
  return 0;
}

WRENLO_ENTRY(jint, recvIcmpPkt)(JNIEnv* env, jobject self, jint sockfd, jshort identifier, jint secstimeout,
                                jint msecstimeout) {
  if (jni_debug > 2) fprintf(stderr, "debug: wrenlo_jni:recvIcmpPkt() entered C JNI\n");
  if (sockfd < 0) {
    fprintf(stderr, "recvIcmpPkt: socket not open\n");
    return -1;
  }
  struct icmpping_reply reply;
  /* The receive buffer is shared: one receive at a time. */
  wrenlo_lock();
  jint rc = icmpping_receive(sockfd & 0x7FFF, -1, (uint16_t)identifier, (uint16_t)identifier, secstimeout & 0x7FFF,
                             msecstimeout & 0x7FFF, &reply);
  /* The reply is used only after a 0. Other codes, such as the 1 of the time limit, go to Java
     unchanged and leave the object as it was. */
  if (rc == 0) {
    if (jni_debug > 0) {
      fprintf(stderr, "debug: wrenlo_jni:recvIcmpPkt() ");
      fprintf(stderr, " %d bytes, seq=%d from %s rtt= %d ms\n", reply.length, reply.sequence, reply.host, reply.rtt);
    }
    /* Must stay before the unlock, or another receive could overwrite the shared buffer while it
       is being copied. StoreReply comes back here on its failures too, so the lock is always given
       up. */
    rc = StoreReply(env, self, reply.data, reply.length, reply.rtt, reply.sequence, reply.host);
  }
  wrenlo_unlock();
  if (jni_debug > 2) fprintf(stderr, "debug: wrenlo_jni:recvIcmpPkt() leaving C JNI\n");
  return rc;
}

WRENLO_ENTRY(jint, pingbatch)(JNIEnv* env, jclass cls, jobjectArray hosts, jint npkts, jint pktlen,
                              jintArray pktloss, jintArray avgrtt) {
  (void)cls;
  fprintf(stderr, "debug: wrenlo_jni: entered C JNI interface\n");
  if (hosts == NULL) {
    fprintf(stderr, "Java_Wrenlo_icmpping(): no host array\n");
    return -1;
  }
  const jsize count = (*env)->GetArrayLength(env, hosts);
  /* Checked before anything is allocated. MPING_MAX_HOSTS itself is still allowed. */
  if (count > MPING_MAX_HOSTS) {
    fprintf(stderr, "Java_Wrenlo_icmpping(): TOO MANY HOSTS %d (max %d)\n", (int)count, MPING_MAX_HOSTS);
    return -1;
  }
  /* One result element per host is written into each array. */
  if (pktloss == NULL || avgrtt == NULL || (*env)->GetArrayLength(env, pktloss) < count ||
      (*env)->GetArrayLength(env, avgrtt) < count) {
    fprintf(stderr, "Java_Wrenlo_icmpping(): result arrays null or shorter than %d\n", (int)count);
    return -1;
  }
  fprintf(stderr, "(debug) icmpping_jni(): nhosts= %d\n", (int)count);
  /* The extra element stays zero from calloc and is the null that ends the list for pingbatch. It
     also keeps the allocation from being empty when there are no hosts. */
  char** list = calloc((size_t)count + 1, sizeof *list);
  if (list == NULL) return -1;
  for (jsize i = 0; i < count; ++i) {
    jstring element = (jstring)(*env)->GetObjectArrayElement(env, hosts, i);
    const char* text = element != NULL ? (*env)->GetStringUTFChars(env, element, NULL) : NULL;
    /* The list owns its copies, so the Java string can be released at once. A null element becomes
       an empty host and not a gap, which keeps later hosts at the index of their result elements. */
    list[i] = strdup(text != NULL ? text : "");
    if (text != NULL) (*env)->ReleaseStringUTFChars(env, element, text);
    /* Local references otherwise last until the entry returns, and a virtual machine guarantees
       room for only 16, far fewer than a full batch needs. */
    if (element != NULL) (*env)->DeleteLocalRef(env, element);
    fprintf(stderr, "(debug) wrenlo_jni(): pingbatch: %s\n", list[i] ? list[i] : "");
  }
  /* The elements start with the values Java had in the arrays, so whatever pingbatch leaves alone
     goes back unchanged. */
  jint* loss = (*env)->GetIntArrayElements(env, pktloss, NULL);
  jint* average = (*env)->GetIntArrayElements(env, avgrtt, NULL);
  /* Stays -1 if either array could not be obtained; the cleanup below still runs. */
  jint rc = -1;
  if (loss != NULL && average != NULL) rc = pingbatch(list, npkts, pktlen, (int*)loss, (int*)average);
  for (jsize i = 0; i < count; ++i) {
    if (loss != NULL && average != NULL) {
      fprintf(stderr, "(debug) wrenlo_jni() num %d - %s rtt=%d pktloss=%d\n", (int)i, list[i] ? list[i] : "",
              (int)average[i], (int)loss[i]);
    }
    /* Each copy is freed only after its name has been printed with its results. */
    free(list[i]);
  }
  free(list);
  /* Mode 0 copies the elements back and frees them. This happens after a failed batch too: with no
     resolvable host, arrays of {5, 6} and {7, 8} return to Java as they were. */
  if (loss != NULL) (*env)->ReleaseIntArrayElements(env, pktloss, loss, 0);
  if (average != NULL) (*env)->ReleaseIntArrayElements(env, avgrtt, average, 0);
  return rc;
}
