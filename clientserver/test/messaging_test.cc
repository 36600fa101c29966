// Job messaging over real loopback pipes: ids of requests and replies,
// buffer sizes, refused writes, return codes, information events read
// before a reply, the client's transaction id, checksums, hostile headers,
// broken connections, keep-alive times and the channel's encryption.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <thread>

#include "clientserver/test/messaging_test_support.h"
#include "inc/nxbase.h"
#include "inc/nxtransaction.h"
#include "inc/tools/memfile.h"
#include "nxcore/test/dbapi/fake_resource.h"

namespace {

using nxtest::CommPair;
using nxtest::LengthChangingSecurity;
using nxtest::RecordingDispatcher;
using nxtest::SendReply;
using nxtest::SendRequest;
using nxtest::StartRequest;
using nxtest::TestJob;
using nxtest::ValueOf;
using nxtest::WaitUntil;

// The cast to u8 comes before the widening because a plain char may be signed: a byte of 0xFC
// would otherwise fill the upper bits with ones. The low byte comes first, so the bytes 34 12 give
// 0x1234. The caller makes sure that at + 1 lies inside the string.
u16 U16At(const std::string& b, size_t at) {
  return static_cast<u16>(static_cast<u8>(b[at]) | (static_cast<u8>(b[at + 1]) << 8));
}
// Built from two little-endian halves, so 44 33 22 11 gives 0x11223344. The upper half is widened
// to u32 before the shift, which keeps its top bit out of a signed int.
u32 U32At(const std::string& b, size_t at) {
  return static_cast<u32>(U16At(b, at)) | (static_cast<u32>(U16At(b, at + 2)) << 16);
}

// Members are built in the order they are declared and destroyed in reverse, so transport_ is
// there before pair_ opens its pipes and until pair_ has released them. Keep that order when
// adding members.
class PipeMessaging : public ::testing::Test {
 protected:
  void SetUp() override {
    // CommPair starts with rc at -1 and makes client and server only after the whole connection
    // worked. A fatal check is needed here, since the tests use both pointers without testing
    // them.
    ASSERT_EQ(pair_.rc, 0);
    // The current job belongs to the thread, and the tests share one thread, so a job left behind
    // by an earlier test would show up here.
    ASSERT_EQ(NxCommunication::Job(), nullptr);
  }
  void TearDown() override {
    // Every path of the layer leaves the thread without a job.
    EXPECT_EQ(NxCommunication::Job(), nullptr);
  }
  // The server reads one request (any id).
  int ServerRead(NxNixoComJob*& job) {
    // The id that was read goes into a local and is dropped. A test that needs it takes it from
    // the job's FirstID().
    unsigned any = 0;
    return pair_.server->ReadMessage(job, &any, 0);
  }
  // The next message on the server's pipe, as bytes.
  std::string RawAtServer() {
    // Takes the message from the pipe itself, beneath NxCommServer, so the header is not checked
    // and the body is not decrypted. The message is also used up: a later ServerRead gets the one
    // after it.
    TestJob raw(0, 0);
    EXPECT_EQ(pair_.serverPipe->Receive(&raw, 1), 0);
    return raw.Bytes();
  }

  nxtest::TransportRunning transport_;
  CommPair pair_;
};

// The id rule depends on what the calling thread read last, so the two halves run on different
// threads: a new one without any read, then the test's own after a ServerRead.
TEST_F(PipeMessaging, AWriteTakesAFreshIdUnlessTheThreadJustReadARequest) {
  // A thread that has read nothing gets fresh ids, each one new.
  u32 first = 0;
  u32 second = 0;
  // An ASSERT inside the lambda leaves only the lambda. first and second start at 0, so the checks
  // after join() fail as well when the thread stopped early.
  std::thread([&] {
    NxNixoComJob* job = nullptr;
    // With a null id pointer the chosen id can be seen only in the job. The second write passes
    // the address of a 0 and gets the fresh id stored there.
    ASSERT_EQ(pair_.client->StartWriting(job, nullptr, 0, 0, 0), 0);
    first = job->Job()->FirstID();
    pair_.client->EndWriting(job);
    ASSERT_EQ(pair_.client->StartWriting(job, &second, 0, 0, 0), 0);
    EXPECT_EQ(second, job->Job()->FirstID());
    pair_.client->EndWriting(job);
  }).join();
  EXPECT_NE(first, 0u);
  EXPECT_NE(second, 0u);
  EXPECT_NE(first, second);

  // A server thread answers without naming an id: the request's is used.
  u32 id = 0;
  ASSERT_EQ(SendRequest(*pair_.client, id, 5), 0);
  NxNixoComJob* request = nullptr;
  ASSERT_EQ(ServerRead(request), 0);
  EXPECT_EQ(request->Job()->FirstID(), id);
  EXPECT_EQ(ValueOf(request), 5u);
  pair_.server->EndReading(request);
  NxNixoComJob* reply = nullptr;
  // The request's job has already been ended, so the id is remembered apart from it. Reading and
  // answering must happen on the same thread for this to work.
  ASSERT_EQ(pair_.server->StartWriting(reply, nullptr, 0, 0, 0), 0);
  EXPECT_EQ(reply->Job()->FirstID(), id);
  pair_.server->EndWriting(reply);
}

// The buffer is the 40 header bytes plus the asked size: 100 gives 140, 1 gives 41 and 216 gives
// 256. Size 0 is the exception, as it gives a default of 256 and not a bare header of 40.
TEST_F(PipeMessaging, AWriteJobHasRoomForTheAskedSizeBehindTheHeader) {
  const struct {
    unsigned size;
    u32 buffer;
  } cases[] = {{0, 256}, {100, 140}, {1, 41}, {216, 256}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    NxNixoComJob* job = nullptr;
    u32 id = 0;
    ASSERT_EQ(pair_.client->StartWriting(job, &id, 0, 0, c.size), 0);
    EXPECT_EQ(job->Job()->Size(), c.buffer);
    EXPECT_EQ(job->Job()->Stage(), NxJOB_STAGE_WRITABLE);
    // The position starts behind the header, so the first put lands at the start of the body.
    EXPECT_EQ(job->GetPos(), NxJOB_HEADER_LENGTH);
    EXPECT_EQ(NxCommunication::Job(), job);
    // Ending the job clears the thread's current job, which the next round and TearDown rely on.
    pair_.client->EndWriting(job);
  }
}

// Three ways to be refused: an object id of 0, a job that is no longer writable given to
// WriteMessage, and the same job given to Reply. The error differs by cause, while the clean-up is
// the same.
TEST_F(PipeMessaging, ARefusedWriteDestroysItsJobAndSendsNothing) {
  enum Fault { kNoAddressee, kNotWritable, kReplyNotWritable };
  const struct {
    Fault fault;
    int expected;
  } cases[] = {{kNoAddressee, ERR_NXC_NO_SERVICE},
               {kNotWritable, ERR_NXC_STATUS},
               {kReplyNotWritable, ERR_NXC_STATUS}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    NxNixoComJob* job = nullptr;
    u32 id = 0;
    ASSERT_EQ(StartRequest(*pair_.client, job, id, 1, 0x1000, c.fault == kNoAddressee ? 0 : 7),
              0);
    // The stage is changed only after StartRequest has put its value, because a put itself needs a
    // writable job.
    if (c.fault != kNoAddressee) job->Job()->SetStage(NxJOB_STAGE_READABLE);
    const int rc = c.fault == kReplyNotWritable ? pair_.client->Reply(job, 0, nullptr)
                                                : pair_.client->WriteMessage(job, 0, &id);
    EXPECT_EQ(rc, c.expected);
    // The call takes the job by reference and nulls it on refusal too, so the caller must not end
    // it again.
    EXPECT_EQ(job, nullptr);
    EXPECT_EQ(NxCommunication::Job(), nullptr);
  }
  // Starts at 1 so that the 0 checked below has to come from the call and not from the initial
  // value.
  u16 received = 1;
  EXPECT_EQ(pair_.serverPipe->HasBeenReceived(0, 0, received), 0);
  EXPECT_EQ(received, 0);
}

// A communication without a transport must answer every start with the same error and leave the
// job pointer null, so that a caller has nothing to end.
TEST_F(PipeMessaging, WithoutAPipeNothingStarts) {
  NxTypeMgr types(NxRECENT_TMGR_VERSION);
  // types is declared first and therefore outlives lone, which keeps a pointer to it.
  nxtest::TestClientComm lone(&types, nullptr);
  NxNixoComJob* job = nullptr;
  u32 id = 0;
  EXPECT_EQ(lone.StartWriting(job, &id, 0, 0, 0), ERR_NXC_INACTIVE);
  EXPECT_EQ(lone.StartReading(job, &id, 0), ERR_NXC_INACTIVE);
  EXPECT_EQ(lone.PrepareReplyFor(nullptr, job), ERR_NXC_INACTIVE);
  EXPECT_EQ(lone.PeekMessage(job, &id, 0), ERR_NXC_INACTIVE);
  EXPECT_EQ(job, nullptr);
  EXPECT_FALSE(lone.IsPipeActive());
  // Type 0 is the answer without a pipe; the fixture's client, connected over tcp, answers 1.
  EXPECT_EQ(lone.GetCommType(), 0);
  EXPECT_EQ(pair_.client->GetCommType(), 1);
  EXPECT_TRUE(pair_.client->IsPipeActive());
}

// ReadMessage returns 0 for each of these replies, even when the server answered with an error.
// The server's code comes out only from EndReading, so a caller that ignores its result misses the
// failure.
TEST_F(PipeMessaging, EndReadingAnswersTheReplysReturnCode) {
  // The codes cover success, a named error, a positive value and -32768, the lowest signed 16-bit
  // number, so both sign and range have to survive the trip.
  for (int code : {0, ERR_NX_TRANSACTION_NO_RESOURCE, 7, -32768}) {
    SCOPED_TRACE(code);
    u32 id = 0;
    ASSERT_EQ(SendRequest(*pair_.client, id, 1), 0);
    NxNixoComJob* request = nullptr;
    ASSERT_EQ(ServerRead(request), 0);
    pair_.server->EndReading(request);
    // SendReply names no id and so answers the request this thread has just read. Without the
    // ServerRead before it, the reply would go out under another id and the client's read would
    // not match it.
    ASSERT_EQ(SendReply(*pair_.server, 2, code), 0);
    NxNixoComJob* reply = nullptr;
    ASSERT_EQ(pair_.client->ReadMessage(reply, &id, 0), 0);
    EXPECT_EQ(ValueOf(reply), 2u);
    EXPECT_EQ(pair_.client->EndReading(reply), code);
    EXPECT_EQ(reply, nullptr);
  }
}

// The server sends 11 and 12 as information events and then 13 as the reply, all under the
// request's id. One ReadMessage call has to get past both events and return the job that holds 13.
TEST_F(PipeMessaging, InformationEventsBeforeTheReplyAreServedAndTheReplyReturned) {
  RecordingDispatcher dispatcher;
  // The round without a dispatcher comes last, so the client no longer points to the local
  // dispatcher when the test ends.
  for (bool withDispatcher : {true, false}) {
    SCOPED_TRACE(withDispatcher);
    pair_.client->SetEventDispatcher(withDispatcher ? &dispatcher : nullptr);
    u32 id = 0;
    ASSERT_EQ(SendRequest(*pair_.client, id, 1), 0);
    NxNixoComJob* request = nullptr;
    ASSERT_EQ(ServerRead(request), 0);
    pair_.server->EndReading(request);
    ASSERT_EQ(SendReply(*pair_.server, 11, 0, true, 0x7001), 0);
    ASSERT_EQ(SendReply(*pair_.server, 12, 0, true, 0x7002), 0);
    ASSERT_EQ(SendReply(*pair_.server, 13), 0);
    NxNixoComJob* reply = nullptr;
    ASSERT_EQ(pair_.client->ReadMessage(reply, &id, 0), 0);
    // The class tells the reply from the events, which were sent with NxSERVICE_INFORMATION.
    EXPECT_EQ(reply->Job()->ClassRegistrationId(), NxSERVICE_ADMIN);
    EXPECT_EQ(ValueOf(reply), 13u);
    pair_.client->EndReading(reply);
  }
  // Only the round with a dispatcher served them; the other dropped them.
  EXPECT_EQ(dispatcher.values, (std::vector<u32>{11, 12}));
  // Values and codes are recorded in the order of arrival, so this also shows that the events were
  // served in the order they were sent.
  EXPECT_EQ(dispatcher.codes, (std::vector<u16>{0x7001, 0x7002}));
}

// A handle of the test's making: its mode, state and current resource.
class ScriptedBase : public NxBase {
 public:
  NxCommMode GetCommMode() const override { return mode; }
  NxBaseState GetState() const override { return state; }
  NxTransactionResource* CurrentTransactionResource() const override { return resource; }
  // The defaults describe an opened client handle without a transaction resource. The
  // broken-connection test uses them as they are.
  NxCommMode mode = NxCM_CLIENT;
  NxBaseState state = NxOPENED;
  NxTransactionResource* resource = nullptr;
};

// The id is stamped when the message is written. The first block has a resource but no default
// transaction on the base; the table then sets a default transaction and varies mode, state and
// resource.
TEST_F(PipeMessaging, AClientModeHandleStampsTheServersTransactionId) {
  ScriptedBase base;
  nxtest::FakeResource resource(&base);
  resource.SetServerTransaction(0x123456);
  pair_.client->SetBase(&base);
  // A base without a transaction names none, and the send makes none:
  // the registration of a new one would be a request sent from inside
  // this one.
  {
    // The resource already holds 0x123456, yet the request must arrive with 0, because the base
    // has no default transaction to go with it.
    base.resource = &resource;
    NxNixoComJob* job = nullptr;
    u32 id = 0;
    ASSERT_EQ(StartRequest(*pair_.client, job, id, 1), 0);
    ASSERT_EQ(pair_.client->WriteMessage(job, 0, &id), 0);
    NxNixoComJob* request = nullptr;
    ASSERT_EQ(ServerRead(request), 0);
    EXPECT_EQ(request->Job()->TransactionId(), 0u);
    EXPECT_EQ(base.GetDefaultTransaction(), nullptr);
    pair_.server->EndReading(request);
  }
  NxTransaction running;
  (void)base.SetDefaultTransaction(&running);  // the base's resource is scripted
  // For a client mode handle the stamp replaces the job's own value even when there is nothing to
  // name: the second and third rows turn 0x99 into 0. Only the server mode row leaves the field
  // alone.
  const struct {
    NxCommMode mode;
    NxBaseState state;
    bool withResource;
    u32 expected;
  } cases[] = {
      {NxCM_CLIENT, NxOPENED, true, 0x123456},
      {NxCM_CLIENT, NxOPENED, false, 0},
      {NxCM_CLIENT, NxCONNECTED, true, 0},
      {NxCM_SERVER, NxOPENED, true, 0x99},  // not stamped: the job's own value stays
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.mode << " " << c.state << " " << c.withResource);
    base.mode = c.mode;
    base.state = c.state;
    base.resource = c.withResource ? &resource : nullptr;
    NxNixoComJob* job = nullptr;
    u32 id = 0;
    ASSERT_EQ(StartRequest(*pair_.client, job, id, 1), 0);
    // 0x99 differs from both 0 and 0x123456, so a stamped, a cleared and an untouched field can be
    // told apart.
    job->Job()->SetTransactionId(0x99);
    ASSERT_EQ(pair_.client->WriteMessage(job, 0, &id), 0);
    NxNixoComJob* request = nullptr;
    ASSERT_EQ(ServerRead(request), 0);
    EXPECT_EQ(request->Job()->TransactionId(), c.expected);
    pair_.server->EndReading(request);
  }
  // The client lives in the fixture and outlasts base, a local of this test, so the pointer has to
  // be taken back before base is destroyed.
  pair_.client->SetBase(nullptr);
  (void)base.SetDefaultTransaction(nullptr);  // the test's own
}

// The round without a CRC has to come first: once the server has seen a checksum it answers with
// one, and a later round could no longer show the plain reply.
TEST_F(PipeMessaging, TheServerAnswersWithACrcOnceARequestCarriedOne) {
  // A request without CRC: the reply carries none either.
  for (u16 clientCrc : {0, 1}) {
    SCOPED_TRACE(clientCrc);
    pair_.client->SetCheckSums(clientCrc);
    u32 id = 0;
    ASSERT_EQ(SendRequest(*pair_.client, id, 1), 0);
    NxNixoComJob* request = nullptr;
    ASSERT_EQ(ServerRead(request), 0);
    pair_.server->EndReading(request);
    ASSERT_EQ(SendReply(*pair_.server, 2), 0);
    // The reply is taken from the client's pipe directly, since the CRC field of the header is
    // what has to be seen.
    TestJob raw(id, 0);
    ASSERT_EQ(pair_.clientPipe->Receive(&raw, 1), 0);
    const std::string bytes = raw.Bytes();
    ASSERT_EQ(bytes.size(), NxJOB_HEADER_LENGTH + 4);
    // The checksum covers the four body bytes alone, starting from 0; the header, which holds the
    // checksum at offset 28, is left out.
    const u32 crc = static_cast<u32>(
        crc32(0, reinterpret_cast<const Bytef*>(bytes.data()) + NxJOB_HEADER_LENGTH, 4));
    EXPECT_EQ(U32At(bytes, 28), clientCrc != 0 ? crc : 0u);
  }
}

TEST_F(PipeMessaging, HostileHeadersAreRefusedAndLeaveNoJob) {
  // A message whose header is damaged, sent as raw bytes by the client.
  std::string good;
  {
    // The good message is made with a checksum so that the last row has one to violate. With the
    // field at 0, a changed body byte would have nothing to disagree with.
    pair_.client->SetCheckSums(1);
    u32 id = 0;
    ASSERT_EQ(SendRequest(*pair_.client, id, 0xABCD), 0);
    good = RawAtServer();
    pair_.client->SetCheckSums(0);
  }
  ASSERT_EQ(good.size(), NxJOB_HEADER_LENGTH + 4);
  // The good message has 44 bytes and its total length starts at byte 4. Setting that byte to 10
  // puts the total below the 40 header bytes, and 200 puts it beyond the bytes sent. Byte 41 is
  // the second body byte, 0xAB of the value 0xABCD.
  const struct {
    const char* what;
    size_t at;  // the byte changed
    u8 value;
    size_t keep;  // bytes sent
    int expected;
  } cases[] = {
      {"total below the header", 4, 10, good.size(), ERR_NXC_PROTOCOL},
      {"total beyond the bytes", 4, 200, good.size(), ERR_NXC_PROTOCOL},
      {"unknown magic", 0, 0x11, good.size(), ERR_NXC_PROTOCOL},
      {"shorter than a header", 0, 0xFC, 12, ERR_NXC_PROTOCOL},
      {"body changed under its CRC", 41, 0x77, good.size(), ERR_NXC_CHECKSUM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes = good.substr(0, c.keep);
    if (c.at < bytes.size()) bytes[c.at] = static_cast<char>(c.value);
    // Sent below the client's messaging layer, which would write a correct header of its own. A
    // refused message must also leave the pipe, or the last row would meet an earlier one and
    // report a protocol error in place of the checksum error.
    TestJob raw(pair_.clientPipe->NextID(), 0, bytes);
    ASSERT_EQ(pair_.clientPipe->Send(&raw, 1), 0);
    NxNixoComJob* job = nullptr;
    EXPECT_EQ(ServerRead(job), c.expected);
    EXPECT_EQ(job, nullptr);
    EXPECT_EQ(NxCommunication::Job(), nullptr);
  }
}

// Covers a peer that closes while an answer is due: the waiting read must return with an error,
// and the handle set with SetBase must hold the same error afterwards.
TEST_F(PipeMessaging, AReadOnABrokenConnectionFailsAndBecomesTheHandlesLastError) {
  ScriptedBase base;
  pair_.client->SetBase(&base);
  u32 id = 0;
  ASSERT_EQ(SendRequest(*pair_.client, id, 1), 0);
  // The server side runs on a second thread, so this thread can already be waiting in ReadMessage
  // when the pipe closes.
  std::thread closer([&] {
    NxNixoComJob* request = nullptr;
    ASSERT_EQ(ServerRead(request), 0);
    pair_.server->EndReading(request);
    pair_.serverPipe->ForceClose();  // the server goes away without answering
  });
  NxNixoComJob* reply = nullptr;
  const int rc = pair_.client->ReadMessage(reply, &id, 0);
  closer.join();
  EXPECT_EQ(rc, ERR_NXC_DISCONNECT);
  EXPECT_EQ(base.GetLastBaseError(), ERR_NXC_DISCONNECT);
  // The failed job stays the thread's until it ends it.
  EXPECT_EQ(NxCommunication::Job(), reply);
  // Unlike a refused header, which leaves the job pointer null, this failure still needs
  // EndReading by the caller; otherwise TearDown would find a job on the thread.
  pair_.client->EndReading(reply);
  // A send on the dead pipe is refused and recorded too.
  ASSERT_TRUE(WaitUntil([&] { return !pair_.client->IsPipeActive(); }));
  // The wait before this matters because the client's pipe may learn of the close only after some
  // delay, and the send is meant to meet a pipe already known to be dead.
  EXPECT_EQ(SendRequest(*pair_.client, id, 1), ERR_NXC_DISCONNECT);
  pair_.client->SetBase(nullptr);
}

TEST_F(PipeMessaging, KeepAliveTimesBecomeThePipesPingAndCloseTimes) {
  ASSERT_EQ(pair_.client->SetKeepAliveTimes(3000, 10000, 0), 0);
  unsigned interval = 0;
  unsigned timeout = 0;
  ASSERT_EQ(pair_.client->GetKeepAliveTimes(interval, timeout), 0);
  EXPECT_EQ(interval, 3000u);
  EXPECT_EQ(timeout, 10000u);
  u32 active = 0;
  // Asks the pipe itself, since reading the two times back through the client would not show that
  // keep-alive was switched on below it.
  ASSERT_EQ(pair_.clientPipe->GetProperty(NX_PIPE_KEEP_ALIVE, nullptr, active), 0);
  EXPECT_EQ(active, 1u);
  // An unchanged timeout leaves everything, even with another interval.
  ASSERT_EQ(pair_.client->SetKeepAliveTimes(500, 0xFFFFFFFFu, 0), 0);
  // 0xFFFFFFFF stands for an unchanged timeout and makes the whole call change nothing, so the
  // interval stays 3000 and does not become 500.
  ASSERT_EQ(pair_.client->GetKeepAliveTimes(interval, timeout), 0);
  EXPECT_EQ(interval, 3000u);
  EXPECT_EQ(timeout, 10000u);
}

// ---- The channel's encryption ------------------------------------------------

class PipeEncryption : public PipeMessaging {
 protected:
  // A request of one u32 followed by `zeros` zero bytes.
  int SendPadded(u32 value, u32 zeros, u32& id) {
    // The zeros give LengthChangingSecurity something to strip, as its Encrypt fails on a body
    // that does not end in a zero byte. A failed put ends the job here; after that WriteMessage
    // takes care of it.
    NxNixoComJob* job = nullptr;
    int rc = StartRequest(*pair_.client, job, id, value);
    const std::string pad(zeros, '\0');
    if (rc == 0) rc = job->PutData(pad.data(), zeros);
    if (rc < 0) {
      pair_.client->EndWriting(job);
      return rc;
    }
    return pair_.client->WriteMessage(job, 0, &id);
  }
};

// The body is 44 33 22 11 and eight zeros, 12 bytes. Encryption keeps four, appends the count 8
// and XORs the five bytes with 0x5A, so 40 + 5 bytes travel.
TEST_F(PipeEncryption, AShrinkingCipherShrinksTheMessageAndTheCrcCoversTheSentBody) {
  // The pointer is kept only to read the counter; the test hands the object to the client and does
  // not delete it.
  auto* security = new LengthChangingSecurity();
  pair_.client->SetSecurity(security);
  pair_.client->SetCheckSums(1);
  u32 id = 0;
  ASSERT_EQ(SendPadded(0x11223344, 8, id), 0);
  EXPECT_EQ(security->encryptions, 1);
  const std::string bytes = RawAtServer();
  // Four bytes kept, one count byte: the eight zeros did not travel.
  ASSERT_EQ(bytes.size(), NxJOB_HEADER_LENGTH + 5);
  // The length in the header must be set after encryption, since the plain body would give 52 and
  // not 45.
  EXPECT_EQ(U32At(bytes, 4), NxJOB_HEADER_LENGTH + 5);
  EXPECT_EQ(static_cast<u8>(bytes[40]), 0x44 ^ 0x5A);
  EXPECT_EQ(static_cast<u8>(bytes[44]), 8 ^ 0x5A);
  // The checksum is taken over the five encrypted bytes, so it has to be computed after
  // encryption, and a receiver must check it before decrypting.
  const u32 crc = static_cast<u32>(
      crc32(0, reinterpret_cast<const Bytef*>(bytes.data()) + NxJOB_HEADER_LENGTH, 5));
  EXPECT_EQ(U32At(bytes, 28), crc);

  // A server with the same channel reads the body as it was written.
  pair_.server->SetSecurity(new LengthChangingSecurity());
  // RawAtServer has taken the first message, so ServerRead gets this one. Its 7 body bytes travel
  // as 5 and must be 7 again after decryption.
  ASSERT_EQ(SendPadded(0x55667788, 3, id), 0);
  NxNixoComJob* request = nullptr;
  ASSERT_EQ(ServerRead(request), 0);
  EXPECT_EQ(request->Job()->BodyLength(), 4u + 3u);
  EXPECT_EQ(ValueOf(request), 0x55667788u);
  pair_.server->EndReading(request);
}

// The five body bytes would become six in the same buffer. The write must report the cipher as
// incorrect and send nothing.
TEST_F(PipeEncryption, AnInPlaceResultThatGrowsIsRefused) {
  pair_.client->SetSecurity(new LengthChangingSecurity(true, true));
  u32 id = 0;
  EXPECT_EQ(SendPadded(1, 1, id), ERR_NX_ENCRYPTION_IMPLEMENTATION_IS_NOT_CORRECT);
  u16 received = 1;
  EXPECT_EQ(pair_.serverPipe->HasBeenReceived(0, 0, received), 0);
  EXPECT_EQ(received, 0);
}

// With the active flag off the cipher must not be called at all, and the 4 + 2 body bytes travel
// as they were written.
TEST_F(PipeEncryption, AnInactiveSecurityLeavesTheBodyAsItIs) {
  auto* security = new LengthChangingSecurity(false);
  pair_.client->SetSecurity(security);
  u32 id = 0;
  ASSERT_EQ(SendPadded(0x01020304, 2, id), 0);
  EXPECT_EQ(security->encryptions, 0);
  const std::string bytes = RawAtServer();
  ASSERT_EQ(bytes.size(), NxJOB_HEADER_LENGTH + 6);
  EXPECT_EQ(U32At(bytes, 40), 0x01020304u);
  pair_.client->ClearSecurity();
  EXPECT_EQ(pair_.client->GetSecurity(), nullptr);
}

// Flushing reads what has arrived and hands it to the dispatcher, whose Execute ends the reading.
// The body must be decrypted before that, or the recorded values would be wrong.
TEST_F(PipeEncryption, APeekedAndFlushedMessageReachesTheDispatcherDecrypted) {
  pair_.client->SetSecurity(new LengthChangingSecurity());
  auto* serverSecurity = new LengthChangingSecurity();
  pair_.server->SetSecurity(serverSecurity);
  RecordingDispatcher dispatcher;
  pair_.server->SetEventDispatcher(&dispatcher);
  NxNixoComJob* none = nullptr;
  u32 any = 0;
  EXPECT_EQ(pair_.server->PeekMessage(none, &any, 0), ERR_NXC_EMPTY);
  EXPECT_EQ(pair_.server->FlushAllPipes(), 0);  // nothing there: nothing dispatched
  EXPECT_TRUE(dispatcher.values.empty());

  for (u32 value : {0xCAFEF00Du, 0x0BADBEEFu}) {
    u32 id = 0;
    ASSERT_EQ(SendPadded(value, 4, id), 0);
    // Sending returns before the bytes have necessarily reached the other pipe, so the test polls
    // until a message is there for the flush to find.
    ASSERT_TRUE(WaitUntil([&] {
      u16 received = 0;
      return pair_.serverPipe->HasBeenReceived(0, 0, received) == 0 && received != 0;
    }));
    EXPECT_EQ(pair_.server->FlushAllPipes(), 0);
    EXPECT_EQ(NxCommunication::Job(), nullptr) << "a served message must not block later flushes";
  }
  EXPECT_EQ(dispatcher.values, (std::vector<u32>{0xCAFEF00Du, 0x0BADBEEFu}));
  // One decryption for each of the two messages: peeking and then reading must not decrypt the
  // same body twice.
  EXPECT_EQ(serverSecurity->decryptions, 2);
  // A thread busy with a job of its own does not flush.
  u32 id = 0;
  ASSERT_EQ(SendPadded(3, 4, id), 0);
  ASSERT_TRUE(WaitUntil([&] {
    u16 received = 0;
    return pair_.serverPipe->HasBeenReceived(0, 0, received) == 0 && received != 0;
  }));
  NxNixoComJob* own = nullptr;
  // This open job becomes the thread's current one. The flush then still returns 0 but leaves the
  // waiting message alone, so the dispatcher stays at two values.
  ASSERT_EQ(pair_.server->StartWriting(own, &id, 0, 0, 0), 0);
  EXPECT_EQ(pair_.server->FlushAllPipes(), 0);
  EXPECT_EQ(dispatcher.values.size(), 2u);
  pair_.server->EndWriting(own);
}

// ---- One server, clients of several versions -------------------------------------

TEST(CommServer, EachConnectionWritesInItsOwnPartnersForm) {
  nxtest::TransportRunning transport;
  CommPair older;
  CommPair newer;
  ASSERT_EQ(older.rc, 0);
  ASSERT_EQ(newer.rc, 0);
  // As each client's process records it when it reads the Connect request.
  older.server->SetPartnersProtocol(0x10FF);
  // The two partner versions lie on either side of the change of the header's magic: 0x10FF gets
  // NxJOB_MAGIC_FACE and 0x1103 gets NxJOB_MAGIC_EAFC.
  newer.server->SetPartnersProtocol(0x1103);
  // This thread serves the newer client's process, and sends to the older
  // client too (a watch or a broadcast does).
  int marker = 0;
  // Just an address to compare against. There is no NxProcess behind it, so nothing called while
  // it is set may use it as one.
  auto* process = reinterpret_cast<NxProcess*>(&marker);
  NxProcess* previous = NxCommServer::SetCurrentProcess(process);
  auto* asking = reinterpret_cast<NxProcess*>(~static_cast<uintptr_t>(0));
  EXPECT_EQ(NxCommServer::SetCurrentProcess(asking), process) << "all ones only asks";
  EXPECT_EQ(NxGetCurrentProcess(), process);
  EXPECT_EQ(*newer.server->GetCurrentProcess(), process);
  EXPECT_EQ(*newer.client->GetCurrentProcess(), nullptr) << "a client has no process";
  // The older client comes up again after the newer one, to show that the form follows the
  // connection written to and is not carried over from the previous send or the current process.
  const struct {
    CommPair* pair;
    u16 magic;
  } cases[] = {{&older, NxJOB_MAGIC_FACE}, {&newer, NxJOB_MAGIC_EAFC}, {&older, NxJOB_MAGIC_FACE}};
  for (const auto& c : cases) {
    u32 id = 0;
    ASSERT_EQ(SendRequest(*c.pair->server, id, 9, 0x6001, 1), 0);
    TestJob raw(id, 0);
    ASSERT_EQ(c.pair->clientPipe->Receive(&raw, 1), 0);
    EXPECT_EQ(U16At(raw.Bytes(), 0), c.magic);
  }
  // The setting would outlast the test and point to marker, a local, so the earlier value is put
  // back.
  NxCommServer::SetCurrentProcess(previous);
}

}  // namespace
