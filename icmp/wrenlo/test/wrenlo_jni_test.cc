// The Java entries of the Linux ping library, called through a fake JNI
// environment over the fake network.
#include <jni.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "icmp/test/fake_jni.h"
#include "icmp/wrenlo/mping.h"
#include "icmp/wrenlo/test/fake_net.h"

// Has to build the same symbol names as WRENLO_ENTRY in wrenlo_jni.c, or the tests do not link.
#define WRENLO(name) Java_com_mordane_fennick_monitor_clients_icmp_Wrenlo_##name

extern "C" {
// With C linkage the linker compares names only, not parameter types. A changed signature in
// wrenlo_jni.c must be repeated here by hand, or the call passes its arguments wrongly without any
// error.
JNIEXPORT jint JNICALL WRENLO(getBatchSize)(JNIEnv*, jclass);
JNIEXPORT void JNICALL WRENLO(setDebug)(JNIEnv*, jclass, jint);
JNIEXPORT void JNICALL WRENLO(setoptionQuiet)(JNIEnv*, jobject, jint);
JNIEXPORT jint JNICALL WRENLO(openIcmpSocket)(JNIEnv*, jobject);
JNIEXPORT void JNICALL WRENLO(closeIcmpSocket)(JNIEnv*, jobject, jint);
JNIEXPORT jint JNICALL WRENLO(sendIcmpPkt)(JNIEnv*, jobject, jint, jstring, jbyteArray, jint, jshort, jshort);
JNIEXPORT jint JNICALL WRENLO(recvIcmpPkt)(JNIEnv*, jobject, jint, jshort, jint, jint);
JNIEXPORT jint JNICALL WRENLO(pingbatch)(JNIEnv*, jclass, jobjectArray, jint, jint, jintArray, jintArray);
}

namespace {

using icmp_test::FakeJni;
using icmp_test::FakeObject;
using wrenlo_test::FakeNet;

// Pairs of field name and JNI signature, where "[B" is a byte array and "S" a short. Tests pass a
// shorter list to make the lookup of a field fail.
const std::vector<std::pair<std::string, std::string>> kAllFields = {
    {"recvHost", "Ljava/lang/String;"}, {"recvPkt", "[B"}, {"recvPktlen", "I"}, {"recvRtt", "I"}, {"recvSequence", "S"}};

// Calls the entries directly as C functions, with a fake environment in place of a virtual
// machine. A test usually sends with Send, receives through the entry and reads the fields stored
// in the fake object.
class WrenloJni : public ::testing::Test {
 protected:
  void SetUp() override {
    mping_reset_sockets();
    testing::internal::CaptureStderr();
  }
  void TearDown() override {
    testing::internal::GetCapturedStderr();
    // Checked after every test, so the paths that return early with an error are held to releasing
    // what they took as well.
    EXPECT_EQ(jni_.OutstandingStrings(), 0) << "strings not released";
    EXPECT_EQ(jni_.OutstandingArrays(), 0) << "arrays not released";
    mping_reset_sockets();
  }
  std::string Log() {
    std::string log = testing::internal::GetCapturedStderr();
    testing::internal::CaptureStderr();
    return log;
  }
  // A Wrenlo object whose class declares the fields given, with recvPkt an
  // array of pktLength bytes (none for -1).
  FakeObject* Wrenlo(const std::vector<std::pair<std::string, std::string>>& fields, int pktLength) {
    FakeObject* o = jni_.Object(jni_.Class(fields));
    // A length of 0 stores an empty array, which is not the same as -1, where the field stays
    // null.
    if (pktLength >= 0) o->objects["recvPkt"] = FakeJni::Of(jni_.Bytes(static_cast<size_t>(pktLength)));
    return o;
  }
  // Sends one request of payload bytes to 127.0.0.1 through the entry.
  jint Send(FakeObject* self, int payload, jshort ident, jshort sequence) {
    jbyteArray data = jni_.Bytes(static_cast<size_t>(payload));
    // Each byte holds its own index, so a cut payload can be recognised by its beginning.
    for (int i = 0; i < payload; ++i) FakeJni::Of(data)->bytes[static_cast<size_t>(i)] = static_cast<jbyte>(i);
    return WRENLO(sendIcmpPkt)(jni_.env(), jni_.Ref(self), FakeNet::kFd4, jni_.String("127.0.0.1"), data, payload,
                               ident, sequence);
  }

  FakeNet net_;
  FakeJni jni_;
};

TEST_F(WrenloJni, ReceiveCopiesThePayloadCutToTheJavaArray) {
  // The array holds 10 bytes and the request carries 56, so the copy is cut and recvPktlen must
  // report 10.
  FakeObject* self = Wrenlo(kAllFields, 10);
  ASSERT_EQ(Send(self, 56, 0x1234, 0x0203), 0);
  EXPECT_EQ(WRENLO(recvIcmpPkt)(jni_.env(), jni_.Ref(self), FakeNet::kFd4, 0x1234, 1, 0), 0);
  EXPECT_EQ(self->ints["recvPktlen"], 10);
  EXPECT_EQ(self->ints["recvRtt"], 3);
  // The two bytes of the sequence number differ, so a swapped byte order would show.
  EXPECT_EQ(self->shorts["recvSequence"], 0x0203);
  ASSERT_NE(self->objects["recvHost"], nullptr);
  EXPECT_EQ(self->objects["recvHost"]->text, "127.0.0.1");
  std::vector<jbyte> expected = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  EXPECT_EQ(self->objects["recvPkt"]->bytes, expected);
  // Nothing waiting: the time limit.
  EXPECT_EQ(WRENLO(recvIcmpPkt)(jni_.env(), jni_.Ref(self), FakeNet::kFd4, 0x1234, 0, 10), 1);
  // A closed descriptor is refused at once with -1, which a caller can tell from the 1 of the time
  // limit.
  EXPECT_EQ(WRENLO(recvIcmpPkt)(jni_.env(), jni_.Ref(self), -1, 0x1234, 0, 10), -1);
}

TEST_F(WrenloJni, MissingFieldsAndAMissingArray) {
  // Without recvHost the rest is still set.
  FakeObject* noHost = Wrenlo({{"recvPkt", "[B"}, {"recvPktlen", "I"}, {"recvRtt", "I"}, {"recvSequence", "S"}}, 64);
  // The objects in this test use the identifiers 0x10, 0x11 and 0x12, so no receive asks for the
  // reply to another object's request.
  ASSERT_EQ(Send(noHost, 8, 0x10, 1), 0);
  EXPECT_EQ(WRENLO(recvIcmpPkt)(jni_.env(), jni_.Ref(noHost), FakeNet::kFd4, 0x10, 1, 0), 0);
  EXPECT_EQ(noHost->ints["recvPktlen"], 8);
  // A failed GetFieldID leaves an exception pending, and most JNI calls are not allowed until it
  // is cleared. The entry must have cleared it to go on to the other fields.
  EXPECT_EQ(jni_.PendingExceptions(), 0);
  EXPECT_NE(Log().find("JNI ERROR: Could not get fieldID for recvHost\n"), std::string::npos);

  // Without the recvPkt field, or with null in it: -1 and nothing written.
  FakeObject* noPkt = Wrenlo({{"recvHost", "Ljava/lang/String;"}, {"recvPktlen", "I"}}, -1);
  ASSERT_EQ(Send(noPkt, 8, 0x11, 1), 0);
  EXPECT_EQ(WRENLO(recvIcmpPkt)(jni_.env(), jni_.Ref(noPkt), FakeNet::kFd4, 0x11, 1, 0), -1);
  // The length is stored after the array has been filled, so it stays unset here. recvHost comes
  // earlier in the entry and is not checked.
  EXPECT_EQ(noPkt->ints.count("recvPktlen"), 0u);
  EXPECT_NE(Log().find("JNI ERROR: Could not get fieldID for recvPkt\n"), std::string::npos);
  FakeObject* nullPkt = Wrenlo(kAllFields, -1);
  ASSERT_EQ(Send(nullPkt, 8, 0x12, 1), 0);
  EXPECT_EQ(WRENLO(recvIcmpPkt)(jni_.env(), jni_.Ref(nullPkt), FakeNet::kFd4, 0x12, 1, 0), -1);
  EXPECT_EQ(nullPkt->ints.count("recvPktlen"), 0u);
}

TEST_F(WrenloJni, SendChecksItsArguments) {
  FakeObject* self = Wrenlo(kAllFields, 0);
  jstring host = jni_.String("127.0.0.1");
  EXPECT_EQ(WRENLO(sendIcmpPkt)(jni_.env(), jni_.Ref(self), -1, host, jni_.Bytes(4), 4, 1, 1), -1);
  EXPECT_EQ(WRENLO(sendIcmpPkt)(jni_.env(), jni_.Ref(self), FakeNet::kFd4, nullptr, jni_.Bytes(4), 4, 1, 1), -1);
  // A null array, or one shorter than the length asked for, is never read.
  EXPECT_EQ(WRENLO(sendIcmpPkt)(jni_.env(), jni_.Ref(self), FakeNet::kFd4, host, nullptr, 10, 1, 1), -1);
  EXPECT_EQ(WRENLO(sendIcmpPkt)(jni_.env(), jni_.Ref(self), FakeNet::kFd4, host, jni_.Bytes(5), 10, 1, 1), -1);
  EXPECT_TRUE(net_.Sent().empty());
  // With length 0 nothing is read from the array, so null is accepted and an empty payload goes
  // out.
  EXPECT_EQ(WRENLO(sendIcmpPkt)(jni_.env(), jni_.Ref(self), FakeNet::kFd4, host, nullptr, 0, 1, 1), 0);
  EXPECT_EQ(WRENLO(sendIcmpPkt)(jni_.env(), jni_.Ref(self), FakeNet::kFd4, host, jni_.Bytes(10), 10, 1, 1), 0);
  ASSERT_EQ(net_.Sent().size(), 2u);
  // The refused calls sent nothing, so index 1 is the last send: 24 bytes and a payload of 10.
  EXPECT_EQ(net_.Sent()[1].bytes.size(), 34u);
  std::string log = Log();
  EXPECT_NE(log.find("sendIcmpPkt: socket not open\n"), std::string::npos);
  EXPECT_NE(log.find("sendIcmpPkt:  null host provided\n"), std::string::npos);
  // Unknown hosts, quietly.
  WRENLO(setoptionQuiet)(jni_.env(), jni_.Ref(self), 1);
  EXPECT_EQ(WRENLO(sendIcmpPkt)(jni_.env(), jni_.Ref(self), FakeNet::kFd4, jni_.String("nowhere.invalid"), nullptr, 0, 1, 1), -3);
  EXPECT_EQ(Log().find("unknown host"), std::string::npos);
  // The entry ignores the object it is called on, so the setting outlives this test and has to be
  // put back.
  WRENLO(setoptionQuiet)(jni_.env(), jni_.Ref(self), 0);
}

TEST_F(WrenloJni, BatchChecksHostsAndResultArrays) {
  EXPECT_EQ(WRENLO(getBatchSize)(jni_.env(), nullptr), 1024);
  jintArray loss = jni_.Ints({7, 7});
  jintArray avg = jni_.Ints({7, 7});
  // This call and the next two each have one thing wrong: no host array, no loss array, and a loss
  // array of one element for two hosts.
  EXPECT_EQ(WRENLO(pingbatch)(jni_.env(), nullptr, nullptr, 2, 16, loss, avg), -1);
  jobjectArray two = jni_.Strings({"127.0.0.1", "::1"});
  EXPECT_EQ(WRENLO(pingbatch)(jni_.env(), nullptr, two, 2, 16, nullptr, avg), -1);
  EXPECT_EQ(WRENLO(pingbatch)(jni_.env(), nullptr, two, 2, 16, jni_.Ints({7}), avg), -1);
  std::vector<const char*> many(1025, "127.0.0.1");
  std::vector<jint> wide(1025, 7);
  // Both result arrays have room for 1025 elements, so the host count alone is the reason for the
  // refusal.
  EXPECT_EQ(WRENLO(pingbatch)(jni_.env(), nullptr, jni_.Strings(many), 1, 16, jni_.Ints(wide), jni_.Ints(wide)), -1);
  EXPECT_TRUE(net_.Sent().empty());
  EXPECT_NE(Log().find("Java_Wrenlo_icmpping(): TOO MANY HOSTS 1025 (max 1024)\n"), std::string::npos);

  EXPECT_EQ(WRENLO(pingbatch)(jni_.env(), nullptr, two, 2, 16, loss, avg), 0);
  // These arrays still held 7s after the refused calls, so the zeros show that the results were
  // copied back to Java.
  EXPECT_EQ(FakeJni::Of(loss)->intValues, (std::vector<jint>{0, 0}));
  EXPECT_EQ(FakeJni::Of(avg)->intValues, (std::vector<jint>{3, 3}));
  // A null element is an empty host: its slot reports -3.
  jobjectArray holes = jni_.Strings({"127.0.0.1", nullptr});
  EXPECT_EQ(WRENLO(pingbatch)(jni_.env(), nullptr, holes, 1, 16, loss, avg), 0);
  EXPECT_EQ(FakeJni::Of(loss)->intValues, (std::vector<jint>{0, -3}));
  // All unresolvable: -1 and the arrays as they were.
  jintArray untouchedLoss = jni_.Ints({5, 6});
  jintArray untouchedAvg = jni_.Ints({7, 8});
  EXPECT_EQ(WRENLO(pingbatch)(jni_.env(), nullptr, jni_.Strings({"a.invalid", "b.invalid"}), 1, 16, untouchedLoss,
                              untouchedAvg),
            -1);
  EXPECT_EQ(FakeJni::Of(untouchedLoss)->intValues, (std::vector<jint>{5, 6}));
  EXPECT_EQ(FakeJni::Of(untouchedAvg)->intValues, (std::vector<jint>{7, 8}));
}

TEST_F(WrenloJni, SocketsAndDebugLevels) {
  FakeObject* self = Wrenlo(kAllFields, 4);
  EXPECT_EQ(WRENLO(openIcmpSocket)(jni_.env(), jni_.Ref(self)), FakeNet::kFd4);
  WRENLO(closeIcmpSocket)(jni_.env(), jni_.Ref(self), FakeNet::kFd4);
  // Level 3 turns on the trace lines here, which need more than 2, and is also passed on to the
  // library, which needs more than 1.
  WRENLO(setDebug)(jni_.env(), nullptr, 3);
  ASSERT_EQ(Send(self, 4, 0x21, 1), 0);
  EXPECT_EQ(WRENLO(recvIcmpPkt)(jni_.env(), jni_.Ref(self), FakeNet::kFd4, 0x21, 1, 0), 0);
  std::string log = Log();
  WRENLO(setDebug)(jni_.env(), nullptr, 0);
  // setDebug hands on only values above 1, so the 0 above cleared the level of the entries alone.
  // The library's own level is reset directly, or later tests would log more.
  set_icmp_debug(0);
  EXPECT_NE(log.find("debug: wrenlo_jni:sendIcmpPkt() entered C JNI\n"), std::string::npos);
  // Trace 3 is printed once the payload has been copied, so it shows that the reply was found and
  // stored.
  EXPECT_NE(log.find("debug: wrenlo_jni:recvIcmpPkt() trace 3\n"), std::string::npos);
  EXPECT_NE(log.find("debug: wrenlo_jni:recvIcmpPkt() leaving C JNI\n"), std::string::npos);
}

}  // namespace
