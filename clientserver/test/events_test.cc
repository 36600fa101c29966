// The event receivers of both ends over a loopback pipe: progress notes
// and their cancel answers, information notes, broadcasts, asynchronous
// errors, and the bytes the server sends and the client refuses.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "clientserver/client_requests.h"
#include "clientserver/events.h"
#include "clientserver/server_client.h"
#include "clientserver/service_codes.h"
#include "clientserver/test/job_test_support.h"
#include "clientserver/test/messaging_test_support.h"
#include "inc/nxbase.h"
#include "inc/nxcallback.h"
#include "inc/nxexcmgr.h"
#include "inc/nxlock.h"
#include "inc/nxnote.h"
#include "inc/nxparamset.h"

namespace {

using nxtest::CommPair;

// The application's side: progress answered with `answer`, every
// information, error and progress value recorded.
class Application {
 public:
  // These callbacks run on the thread that serves the event: Request's client thread, or the
  // test's own thread under ReadOne. The lock therefore guards the records and the answer.
  struct Actions : NxActionCallback {
    explicit Actions(Application* a) : app(a) {}
    int ActionPending(int value) override {
      std::lock_guard<std::mutex> hold(app->lock);
      app->progress.push_back(value);
      // The answer travels back as the callback's result: with 4 the server's ActionPending also
      // returns 4, with 0 it returns 0.
      return app->answer;
    }
    Application* app;
  };
  struct Exceptions : NxExceptionCallback {
    explicit Exceptions(Application* a) : app(a) {}
    int Error(int code) override {
      std::lock_guard<std::mutex> hold(app->lock);
      app->errors.push_back(code);
      return 0;
    }
    int Information(NxInformation& info) override {
      std::lock_guard<std::mutex> hold(app->lock);
      // A null message is recorded as an empty text, since building a std::string from a null
      // pointer is undefined.
      Note note{info.code, info.message.StrGet() != nullptr ? info.message.StrGet() : "",
                info.reserved != nullptr, ""};
      const std::string *key = nullptr, *value = nullptr;
      // Element is asked only when a set came along, and 0 means that pair 0 was found. The pair
      // "file" and "a.dat" is recorded as "file=a.dat"; otherwise firstParameter stays empty.
      if (info.reserved != nullptr &&
          static_cast<NxParameterSet*>(info.reserved)->Element(0, key, value) == 0) {
        note.firstParameter = *key + "=" + *value;
      }
      app->notes.push_back(note);
      return app->answer;
    }
    Application* app;
  };
  struct Note {
    int code;
    std::string text;
    bool withParameters;
    std::string firstParameter;
  };

  // The base's exception manager is given the addresses of two members, and both point back to
  // this object. A copy would carry callbacks that still record into the original, so an
  // Application has to stay where it was built.
  explicit Application(NxBase& base) : actions(this), exceptions(this) {
    base.GetThisExcMgr()->SetActionCallback(&actions);
    base.GetThisExcMgr()->SetExceptionCallback(&exceptions);
  }

  std::mutex lock;
  int answer = 0;
  std::vector<int> progress;
  std::vector<int> errors;
  std::vector<Note> notes;
  Actions actions;
  Exceptions exceptions;
};

// The server's receiver serving the client at the other end of the pipe.
class PipeServerExcept : public NxServerExcept {
 public:
  // The communication is borrowed: the fixture passes the pointer that pair_.server holds.
  PipeServerExcept(NxBase* base, NxCommunication* comm) : NxServerExcept(base), comm_(comm) {}

 protected:
  NxCommunication* ServingCommunication(NxProcess*& process) override {
    // There is no client process behind the pipe, so the receiver gets a null process and the
    // communication alone.
    process = nullptr;
    return comm_;
  }
  NxCommunication* CommunicationOf(NxProcess*) override { return comm_; }
  // Every watch is one of transaction 0x1234 of the client at the pipe.
  NxProcess* WatcherOf(const NxTransaction*, u64& transactionId) override {
    // The watch test expects this id back as the bytes 34 12 00 00 for partners 0x604 and 0x1103.
    transactionId = 0x1234;
    return reinterpret_cast<NxProcess*>(1);  // never used: the pipe is the client's
  }

 private:
  NxCommunication* comm_;
};

// Hands each event to the client's receiver, as the database's dispatcher
// does, and keeps the results and the bodies.
class ToExcept : public NxEventDispatcher {
 public:
  explicit ToExcept(NxClientExcept* except) : except_(except) {}
  int Execute(NxNixoComJob*& job) override {
    // The body is copied before Serve is given the job: Serve takes the pointer by reference, and
    // the job need not be readable afterwards. The header is left out, so offsets in bodies count
    // from the event's first field.
    const Bytes all = FileBytes(job->Job()->Data());
    bodies.emplace_back(all.begin() + NxJOB_HEADER_LENGTH,
                        all.begin() + NxJOB_HEADER_LENGTH + job->Job()->BodyLength());
    int result = 0;
    results.push_back(except_->Serve(nullptr, job, result));
    return 0;
  }
  std::vector<Bytes> bodies;
  std::vector<int> results;

 private:
  NxClientExcept* except_;
};

// Two ends in one process: server_ writes events on pair_.server, and pair_.client hands those it
// meets while waiting for a reply to dispatcher_, which passes them to client_ and so to app_'s
// callbacks. Members are built in the order of their declaration, so the pipe and the bases have
// to stand before the receivers and applications that take them.
class EventPipe : public ::testing::Test {
 protected:
  EventPipe()
      : server_(&serverBase_, pair_.server.get()),
        client_(&clientBase_),
        app_(clientBase_),
        serverSide_(serverBase_),
        dispatcher_(&client_) {}
  void SetUp() override {
    // Checked here and not in the constructor, because a fatal assertion returns from its
    // function, which GoogleTest does not support in constructors.
    ASSERT_EQ(pair_.rc, 0);
    pair_.client->SetEventDispatcher(&dispatcher_);
    // The wait is a static setting that outlives the fixture, which is why TearDown sets it again.
    NxServerExcept::SetAnswerWait(5000);
  }
  void TearDown() override { NxServerExcept::SetAnswerWait(100); }

  // The client sends a request and waits for its reply on its own thread;
  // the server reads it and runs `serve` before it replies `value`.
  template <class Serve>
  u32 Request(Serve serve, u32 value = 77) {
    // A failed exchange leaves 0, which differs from the 77 and 78 the tests ask for. The client
    // thread writes the value, and it is read only after the join.
    u32 replied = 0;
    std::thread clientThread([&] {
      u32 id = 0;
      if (nxtest::SendRequest(*pair_.client, id, 1) != 0) return;
      NxNixoComJob* reply = nullptr;
      // Events sent by serve are dispatched from inside this call, so the application's callbacks
      // run on the client thread while the server's call may still be waiting for the answer.
      if (pair_.client->ReadMessage(reply, &id, 0) == 0) replied = nxtest::ValueOf(reply);
      if (reply != nullptr) pair_.client->EndReading(reply);
    });
    NxNixoComJob* request = nullptr;
    unsigned any = 0;
    EXPECT_EQ(pair_.server->ReadMessage(request, &any, 0), 0);
    // The request's job is released before serve runs. serve itself stays on the test's thread, so
    // its lambdas can write to local variables without a lock.
    if (request != nullptr) pair_.server->EndReading(request);
    serve();
    // The reply has to follow serve: once the client has it, ReadMessage returns and the client
    // thread no longer takes events.
    EXPECT_EQ(nxtest::SendReply(*pair_.server, value), 0);
    clientThread.join();
    return replied;
  }

  CommPair pair_;
  NxBase serverBase_;
  NxBase clientBase_;
  PipeServerExcept server_;
  NxClientExcept client_;
  Application app_;
  Application serverSide_;  // the server's own manager wants progress
  ToExcept dispatcher_;
};

TEST_F(EventPipe, ProgressReachesTheApplicationAndACancelStopsTheServersAction) {
  struct Case {
    int answer;
    int serverAnswer;
  };
  for (const Case c : {Case{0, 0}, Case{4, 4}}) {
    SCOPED_TRACE(c.answer);
    app_.answer = c.answer;
    app_.progress.clear();
    // Both managers start from a last answer of 0, so that a cancel left from an earlier round
    // cannot decide this one.
    serverBase_.GetThisExcMgr()->SetLastPendingAnswer(0);
    clientBase_.GetThisExcMgr()->SetLastPendingAnswer(0);
    // With answer 0 no cancel is expected, so the wait drops from 5000 to 50 to keep the two notes
    // from holding up the test.
    if (c.answer == 0) NxServerExcept::SetAnswerWait(50);
    std::vector<int> answers;
    EXPECT_EQ(Request([&] {
                answers.push_back(server_.ActionPending(30));
                answers.push_back(server_.ActionPending(60));
              }),
              77u);
    if (c.answer == 4) {
      // Once cancelled, the second note is not even sent.
      EXPECT_EQ(answers, (std::vector<int>{4, 4}));
      EXPECT_EQ(app_.progress, (std::vector<int>{30}));
    } else {
      EXPECT_EQ(answers, (std::vector<int>{0, 0}));
      EXPECT_EQ(app_.progress, (std::vector<int>{30, 60}));
    }
    NxServerExcept::SetAnswerWait(5000);
  }
}

TEST_F(EventPipe, AStrayJobOnTheRequestsIdFailsThatRequestAndTheServerGoesOn) {
  // The client answers a progress note with a job that is no cancel.
  struct Stray : NxEventDispatcher {
    // Ends the progress job and sends a request on the same id. The id has to be read before
    // EndReading gives the job up.
    int Execute(NxNixoComJob*& job) override {
      NxCommunication* comm = job->Communication();
      const u32 id = job->Job()->FirstID();
      comm->EndReading(job);
      u32 sameId = id;
      return nxtest::SendRequest(*comm, sameId, 9, 0x6001, 1);
    }
  } stray;
  pair_.client->SetEventDispatcher(&stray);
  // The counter is static and may already hold strays from other tests, so only its growth by one
  // is checked.
  const u64 before = NxServerExcept::StrayJobs();
  int answer = 0;
  EXPECT_EQ(Request([&] { answer = server_.ActionPending(10); }), 77u);
  EXPECT_EQ(answer, ERR_NXC_PROTOCOL);
  EXPECT_EQ(NxServerExcept::StrayJobs(), before + 1);
  // The connection still serves the next request and its events.
  pair_.client->SetEventDispatcher(&dispatcher_);
  app_.answer = 4;
  // The second round starts from a last answer of 0, and its reply value 78 tells it from the
  // first round's 77.
  serverBase_.GetThisExcMgr()->SetLastPendingAnswer(0);
  EXPECT_EQ(Request([&] { answer = server_.ActionPending(20); }, 78), 78u);
  EXPECT_EQ(answer, 4);
}

TEST_F(EventPipe, ALostConnectionDuringProgressIsADisconnectUnlessTheActionOutlivesIt) {
  // The client's end is closed before anything is sent, so no client thread is needed and
  // ActionPending is called directly.
  pair_.clientPipe->ForceClose();
  struct Case {
    u16 mode;
    int answer;
  };
  // Mode 0 turns the lost pipe into ERR_NXC_DISCONNECT; with 0x80 or 0x01 the same loss answers 0,
  // and the action may go on.
  for (const Case c : {Case{0, ERR_NXC_DISCONNECT}, Case{0x80, 0}, Case{0x01, 0}}) {
    SCOPED_TRACE(c.mode);
    serverBase_.SetRunningMode(c.mode);
    // The server's end may notice the close late, so this polls up to 200 times at 5 ms, about one
    // second. Running out of tries is no failure by itself; the answer below decides.
    for (int i = 0; i < 200 && pair_.server->IsPipeActive(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(server_.ActionPending(50), c.answer);
  }
}

TEST_F(EventPipe, InformationNotesCarryTheirParametersOnlyWhenThereAreAny) {
  NxParameterSet some;
  some.Append("file", "a.dat", 0);
  NxParameterSet none;
  // An empty set has to arrive just like none at all, with reserved null in both cases. The cast
  // gives the three elements one type, without which the braced list could not be deduced.
  for (NxParameterSet* params : {&some, &none, static_cast<NxParameterSet*>(nullptr)}) {
    app_.notes.clear();
    NxInformation info;
    info.code = -2611;
    info.message = NxString("checksum");
    info.reserved = params;
    // Starts at 1, so that the 0 expected below has to come from Information.
    int sent = 1;
    EXPECT_EQ(Request([&] { sent = server_.Information(info); }), 77u);
    EXPECT_EQ(sent, 0);
    ASSERT_EQ(app_.notes.size(), 1u);
    EXPECT_EQ(app_.notes[0].code, -2611);
    EXPECT_EQ(app_.notes[0].text, "checksum");
    EXPECT_EQ(app_.notes[0].withParameters, params == &some);
    if (params == &some) {
      EXPECT_EQ(app_.notes[0].firstParameter, "file=a.dat");
    }
  }
}

TEST_F(EventPipe, InformationBeforeProtocol0x900HasNoParameterSet) {
  NxParameterSet some;
  some.Append("file", "a.dat", 0);
  NxInformation info;
  info.code = 5;
  info.reserved = &some;
  // The two values lie on either side of the boundary. Both ends get the same one, so that the
  // client reads the form the server wrote.
  for (int partner : {0x8FF, 0x900}) {
    SCOPED_TRACE(partner);
    pair_.server->SetPartnersProtocol(partner);
    pair_.client->SetPartnersProtocol(partner);
    // Bodies and notes pile up from event to event, while the checks below count exactly one.
    dispatcher_.bodies.clear();
    app_.notes.clear();
    EXPECT_EQ(Request([&] { (void)server_.Information(info); }), 77u);
    ASSERT_EQ(dispatcher_.bodies.size(), 1u);
    // i32 code, two empty strings; then the set of one pair at 0x900.
    const Bytes& body = dispatcher_.bodies[0];
    // Guards the four-byte range taken below. Code 5 as a little-endian i32 is 05 00 00 00.
    ASSERT_GE(body.size(), 4u);
    EXPECT_EQ(Bytes(body.begin(), body.begin() + 4), (Bytes{5, 0, 0, 0}));
    ASSERT_EQ(app_.notes.size(), 1u);
    EXPECT_EQ(app_.notes[0].withParameters, partner == 0x900);
  }
}

// The client's asynchronous reader: one event from the pipe's
// asynchronous id, served by the client's receiver.
class AsyncEvents : public EventPipe {
 protected:
  // Plays the client on the test's own thread once the server's call has written the event. A
  // failed read is returned at once and leaves the body untouched; otherwise the caller gets what
  // Serve returns.
  int ReadOne(Bytes* body = nullptr) {
    NxNixoComJob* job = nullptr;
    unsigned id = pair_.client->AsyncID();
    const int rc = pair_.client->ReadMessage(job, &id, 0);
    if (rc != 0) return rc;
    if (body != nullptr) {
      const Bytes all = FileBytes(job->Job()->Data());
      *body = Bytes(all.begin() + NxJOB_HEADER_LENGTH,
                    all.begin() + NxJOB_HEADER_LENGTH + job->Job()->BodyLength());
    }
    int result = 0;
    return client_.Serve(nullptr, job, result);
  }
};

TEST_F(AsyncEvents, ABroadcastReachesTheDatabasesManagerOnce) {
  NxDBBroadcast note(NxBROADCAST_TO_BASE, 0);
  note.code = 12;
  note.message = NxString("maintenance");
  note.origin = NxString("operator");
  // The process pointer is a mere mark: CommunicationOf ignores it and gives the pipe. No request
  // is open, so the event is read from the asynchronous id.
  ASSERT_EQ(server_.Broadcast2Client(reinterpret_cast<NxProcess*>(1), &note), 0);
  Bytes body;
  EXPECT_EQ(ReadOne(&body), 0);
  ASSERT_EQ(app_.notes.size(), 1u);
  EXPECT_EQ(app_.notes[0].code, 12);
  EXPECT_EQ(app_.notes[0].text, "maintenance");
  EXPECT_FALSE(app_.notes[0].withParameters);
  // Note id 4, code 12, then the texts.
  ASSERT_GE(body.size(), 6u);
  EXPECT_EQ(Bytes(body.begin(), body.begin() + 6), (Bytes{4, 0, 12, 0, 0, 0}));
}

TEST_F(AsyncEvents, AnAsynchronousErrorReachesTheApplicationAndEndsItsActionEvents) {
  NxClient process(pair_.serverPipe, nullptr, &pair_.Types(), nullptr, 1, NxPROCESS_CLIENT);
  // This process has a messaging object of its own over the server's pipe, so its partner's
  // protocol is set separately from the pair's.
  process.Messaging()->SetPartnersProtocol(NxJOB_PROTOCOL_VERSION);
  ASSERT_EQ(process.SendAsyncError(-2049, 0x1234, 0x4004), 0);
  Bytes body;
  EXPECT_EQ(ReadOne(&body), 0);
  // Job id, op code, error: three little-endian words.
  EXPECT_EQ(body, (Bytes{0x34, 0x12, 0, 0, 0x04, 0x40, 0, 0, 0xFF, 0xF7, 0xFF, 0xFF}));
  EXPECT_EQ(app_.errors, (std::vector<int>{-2049}));
  EXPECT_EQ(client_.LastAsyncError(), -2049);
  // Progress sent afterwards no longer reaches the application.
  NxNixoComJob* event = nullptr;
  // The event is written field by field, an i16 progress and then a u32 wait, instead of through
  // server_. ReadOne still returns 0: the event is taken and dropped, not refused.
  unsigned id = pair_.server->AsyncID();
  ASSERT_EQ(pair_.server->StartWriting(event, &id, 0, 1, 0), 0);
  event->Job()->SetService(NxSERVICE_EVENT_RECEIVER, 1, NxSC_EVENT_ACTION_PENDING);
  i16 progress = 40;
  u32 wait = 10;
  ASSERT_EQ(event->PutData(&progress, Nx2B_T, 1), 0);
  ASSERT_EQ(event->PutData(&wait, NxU4B_T, 1), 0);
  ASSERT_EQ(pair_.server->WriteMessage(event, 0, &id), 0);
  EXPECT_EQ(ReadOne(), 0);
  EXPECT_TRUE(app_.progress.empty());
  // A warning is told to the application but keeps the events on.
  client_.SetFlags(client_.GetFlags() | NxEXCEPT_ACTION_EVENTS);
  // The flag was put back by hand after the first error ended the events; only so does its
  // survival below show that 2802 leaves it alone.
  ASSERT_EQ(process.SendAsyncError(2802, 7, 8), 0);
  EXPECT_EQ(ReadOne(), 0);
  EXPECT_EQ(app_.errors, (std::vector<int>{-2049, 2802}));
  EXPECT_NE(client_.GetFlags() & NxEXCEPT_ACTION_EVENTS, 0u);
  // The positive code was delivered but not kept as the last error, so -2049 remains.
  EXPECT_EQ(client_.LastAsyncError(), -2049);
}

TEST_F(AsyncEvents, AWatchNotificationHasItsBytesInEachPartnersForm) {
  // B, L and the class get different values, so that a field written in the wrong place shows in
  // the bytes.
  NxRef item;
  item.oid.B = 2;
  item.oid.L = 0x11;
  item.clid.classNumber = 5;
  NxObjectNote note(item, item, NxWATCH_STORE, NxFLAT, NxLK_NONE);
  NxWatchSpec spec(NxWATCH_STORE, NxFLAT);
  spec.originid.oid.L = 0x2A;  // a callback's id
  spec.originid.D = NxRef::kOriginPart;
  // One reference takes 14 bytes: B, L and H as little-endian u32 words, then the class number as
  // a u16.
  const Bytes itemBytes = {2, 0, 0, 0, 0x11, 0, 0, 0, 0, 0, 0, 0, 5, 0};
  struct Case {
    int partner;
    Bytes afterReferences;
  };
  // In the 0x1103 form the watch's reference again takes 14 bytes: B is 0, L is 0x2A, the next
  // word carries the origin part as FF FF in its upper half, and the class is 0.
  const Case cases[] = {
      // Kind, watch mode and depth, the callback id's L part, no lock,
      // the depth; no transaction ids yet.
      {0x4FF, {1, 0, 1, 0, 0, 0, 0x2A, 0, 0, 0, 0xF7, 0x03, 0, 0}},
      // The watching transaction as a u32, then the causing process and
      // transaction (none).
      {0x604, {1, 0, 1, 0, 0, 0, 0x2A, 0, 0, 0, 0xF7, 0x03, 0x34, 0x12, 0, 0, 0, 0,
               0, 0, 0, 0, 0, 0, 0, 0}},
      // The whole reference of the watch and 64-bit transaction ids.
      {0x1103, {1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0x2A, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0xF7, 0x03,
                0x34, 0x12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.partner);
    pair_.server->SetPartnersProtocol(c.partner);
    pair_.client->SetPartnersProtocol(c.partner);
    // WatcherOf ignores the transaction pointer and supplies the id 0x1234.
    ASSERT_EQ(server_.Watch(reinterpret_cast<const NxTransaction*>(1), &note, &spec, nullptr), 0);
    Bytes body;
    // No transaction of the client has that id: read whole, delivered to none.
    EXPECT_EQ(ReadOne(&body), 0);
    // The note was built from the same item twice, so its bytes come twice before the part that
    // depends on the partner.
    Bytes expected = itemBytes;
    expected.insert(expected.end(), itemBytes.begin(), itemBytes.end());
    expected.insert(expected.end(), c.afterReferences.begin(), c.afterReferences.end());
    EXPECT_EQ(body, expected);
    // The client's reading of the head: the callback id comes back whole.
    JobPair reading(c.partner);
    NxFieldReader io(&reading.ReaderOf(body));
    NxWatchEventHead head;
    ASSERT_EQ(head.Transfer(io, c.partner), 0);
    // Partners 0x4FF and 0x604 receive only 2A 00 00 00 of the callback's id, so the other parts
    // checked here have to come from Transfer itself.
    EXPECT_EQ(head.origin.oid.L, 0x2Au);
    EXPECT_EQ(head.origin.oid.B, 0u);
    EXPECT_EQ(head.origin.oid.H, 0u);
    EXPECT_EQ(head.origin.D, NxRef::kOriginPart);
    EXPECT_EQ(head.object.oid.L, 0x11u);
    // The 0x4FF form carries no transaction id, so watching stays 0 there.
    EXPECT_EQ(head.watching, c.partner > 0x4FF ? 0x1234u : 0u);
  }
}

TEST_F(AsyncEvents, HostileEventBytesAreRefusedAndDeliverNothing) {
  using Fields = void (*)(NxFieldWriter&);
  // One event body that the client has to refuse. The writer is a plain function pointer, to which
  // lambdas without captures convert.
  struct Case {
    const char* what;
    u16 code;
    Fields fields;
    int expected;  // 0: any failure
  };
  const Case cases[] = {
      {"no reader for the code", 0x6009, [](NxFieldWriter& io) { u32 v = 1; io.U32(v); },
       ERR_NXC_NO_SERVICE},
      {"error cut after the job id", NxSC_EVENT_ASYNCHRONOUS_ERROR,
       [](NxFieldWriter& io) { u32 v = 1; io.U32(v); }, 0},
      {"information cut inside the code", NxSC_EVENT_INFORMATION,
       [](NxFieldWriter& io) { u16 v = 1; io.U16(v); }, 0},
      {"broadcast cut after the note id", NxSC_EVENT_BROADCAST,
       [](NxFieldWriter& io) { u16 v = 4; io.U16(v); }, 0},
      {"progress without its value", NxSC_EVENT_ACTION_PENDING, [](NxFieldWriter&) {}, 0},
      {"watch cut inside its first reference", NxSC_EVENT_WATCH_NOTIFICATION,
       [](NxFieldWriter& io) { u32 v = 1; io.U32(v); }, 0},
      {"watch cut before its transaction id", NxSC_EVENT_WATCH_NOTIFICATION,
       [](NxFieldWriter& io) {
         NxWatchEventHead head;
         head.Transfer(io, 0x4FF);  // the head of a partner without the id
       },
       0},
      {"update without a transaction to hold its record", NxSC_EVENT_WATCH_NOTIFICATION,
       [](NxFieldWriter& io) {
         // The head is complete, so reading gets as far as the record, announced by a u32 of
         // 0xFFFFFFFF with no bytes behind it. The expected code names the missing transaction,
         // not a short body.
         NxWatchEventHead head;
         head.kind = NxWATCH_UPDATE;
         head.Transfer(io, NxJOB_PROTOCOL_VERSION);
         i16 link = 0;
         u32 huge = 0xFFFFFFFFu;
         io.I16(link);
         io.U32(huge);
       },
       ERR_NX_TRANSACTION_NO_RESOURCE},
      {"parameter count past the body", NxSC_EVENT_INFORMATION,
       [](NxFieldWriter& io) {
         // The code and both strings are well formed; the count then announces 4294967295
         // parameters where the body ends.
         i32 code = 1;
         NxString empty;
         u32 count = 0xFFFFFFFFu;
         io.I32(code);
         io.Str(empty);
         io.Str(empty);
         io.U32(count);
       },
       0},
      {"broadcast of another note", NxSC_EVENT_BROADCAST,
       [](NxFieldWriter& io) {
         // The id belongs to an information note. Other fields follow it, and the exact code
         // expected pins the refusal to the id and not to a cut body.
         u16 noteId = NxInformation::ID;
         i32 code = 1;
         NxString text("x");
         NxParameterSet none;
         u32 zero = 0;
         io.U16(noteId);
         io.I32(code);
         io.Str(text);
         io.Str(text);
         io.Params(none);
         io.Str(text);
         io.U32(zero);
         io.U32(zero);
       },
       ERR_NX_ILLEGAL_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    app_.notes.clear();
    app_.progress.clear();
    app_.errors.clear();
    NxNixoComJob* event = nullptr;
    unsigned id = pair_.server->AsyncID();
    ASSERT_EQ(pair_.server->StartWriting(event, &id, 0, 1, 0), 0);
    event->Job()->SetService(NxSERVICE_EVENT_RECEIVER, 1, c.code);
    NxFieldWriter io(event);
    c.fields(io);
    // A fault while writing would make the refusal below meaningless, so the writer's collected
    // code is checked before the event is sent.
    ASSERT_EQ(io.rc, 0);
    ASSERT_EQ(pair_.server->WriteMessage(event, 0, &id), 0);
    const int rc = ReadOne();
    if (c.expected != 0) {
      EXPECT_EQ(rc, c.expected);
    } else {
      EXPECT_LT(rc, 0);
    }
    EXPECT_TRUE(app_.notes.empty());
    EXPECT_TRUE(app_.progress.empty());
    // A cut error still tells the application that something failed,
    // with no code it could trust.
    for (int e : app_.errors) EXPECT_EQ(e, 0);
    // A refused event must not stay behind as the current job, where the next case would meet it.
    EXPECT_EQ(NxCommunication::Job(), nullptr);
  }
}

}  // namespace
