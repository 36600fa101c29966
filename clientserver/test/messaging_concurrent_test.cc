// Many threads share one communication: each thread's current job and
// last read id are its own, and every reply reaches the thread that
// asked. A request given up after its time-out leaves its late reply to
// nobody.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "clientserver/test/messaging_test_support.h"
#include "inc/internal/nxmxpipe.h"
#include "inc/nxsynch.h"

namespace {

using nxtest::CommPair;
using nxtest::WaitUntil;

// A request or reply of two u32: the asking thread and its sequence number.
int Send(NxCommunication& comm, u32* id, u32 thread, u32 sequence, bool reply) {
  NxNixoComJob* job = nullptr;
  int rc = comm.StartWriting(job, id, 0, 0, 0);
  if (rc < 0) return rc;
  job->Job()->SetService(NxSERVICE_ADMIN, 7, 0x1000);
  rc = job->PutData(&thread, NxU4B_T, 1);
  if (rc == 0) rc = job->PutData(&sequence, NxU4B_T, 1);
  if (rc < 0) {
    comm.EndWriting(job);
    return rc;
  }
  return reply ? comm.Reply(job, 0, nullptr) : comm.WriteMessage(job, 0, id);
}

bool Read(NxNixoComJob* job, u32& thread, u32& sequence) {
  return job->GetData(&thread, NxU4B_T, 1) == 0 && job->GetData(&sequence, NxU4B_T, 1) == 0;
}

// Echoes every request's two values back on its own id until the pipe
// closes.
void Echo(NxCommServer& server, std::atomic<int>& echoed) {
  for (;;) {
    NxNixoComJob* request = nullptr;
    unsigned any = 0;
    if (server.ReadMessage(request, &any, 0) != 0) return;
    u32 thread = 0;
    u32 sequence = 0;
    const bool ok = Read(request, thread, sequence);
    server.EndReading(request);
    if (!ok || Send(server, nullptr, thread, sequence, true) != 0) return;
    ++echoed;
  }
}

class PipeMessagingConcurrent : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(pair_.rc, 0); }
  nxtest::TransportRunning transport_;
  CommPair pair_;
};

TEST_F(PipeMessagingConcurrent, EveryReplyReachesTheThreadThatAsked) {
  constexpr u32 kThreads = 16;
#if defined(__SANITIZE_THREAD__)
  constexpr u32 kRequests = 150;  // the race detector makes every access many times slower
#else
  constexpr u32 kRequests = 1000;
#endif
  std::atomic<int> echoed{0};
  std::vector<std::thread> workers;
  for (int i = 0; i < 4; ++i) workers.emplace_back([&] { Echo(*pair_.server, echoed); });
  std::atomic<u32> good{0};
  std::atomic<u32> crossed{0};
  std::vector<std::thread> callers;
  for (u32 t = 0; t < kThreads; ++t) {
    callers.emplace_back([&, t] {
      for (u32 s = 0; s < kRequests; ++s) {
        u32 id = 0;
        if (Send(*pair_.client, &id, t, s, false) != 0) return;
        NxNixoComJob* reply = nullptr;
        const int rc = pair_.client->ReadMessage(reply, &id, 0);
        u32 thread = 0;
        u32 sequence = 0;
        const bool read = rc == 0 && Read(reply, thread, sequence);
        const bool mine = read && reply->Job()->FirstID() == id;
        pair_.client->EndReading(reply);
        if (rc != 0) return;
        if (mine && thread == t && sequence == s) {
          ++good;
        } else {
          ++crossed;
        }
      }
    });
  }
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(crossed.load(), 0u);
  EXPECT_EQ(good.load(), kThreads * kRequests);
  pair_.clientPipe->ForceClose();  // the workers' reads end
  for (std::thread& worker : workers) worker.join();
  EXPECT_EQ(echoed.load(), static_cast<int>(kThreads * kRequests));
}

// Waits, bounded, until the flag is set.
class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> hold(lock_);
    open_ = true;
    changed_.notify_all();
  }
  bool Wait() {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, std::chrono::seconds(20), [this] { return open_; });
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool open_ = false;
};

TEST_F(PipeMessagingConcurrent, AnAbandonedRequestsLateReplyReachesNobody) {
  Gate late;
  u32 abandoned = 0;
  std::thread peer([&] {
    NxNixoComJob* request = nullptr;
    unsigned any = 0;
    ASSERT_EQ(pair_.server->ReadMessage(request, &any, 0), 0);
    abandoned = request->Job()->FirstID();
    pair_.server->EndReading(request);
    ASSERT_TRUE(late.Wait());
    // The late answer goes out first, then the answer of the next request.
    ASSERT_EQ(Send(*pair_.server, nullptr, 0, 111, true), 0);
    ASSERT_EQ(pair_.server->ReadMessage(request, &any, 0), 0);
    pair_.server->EndReading(request);
    ASSERT_EQ(Send(*pair_.server, nullptr, 0, 222, true), 0);
  });

  std::atomic<u32> asked{0};
  int firstResult = 0;
  std::thread asker([&] {
    u32 first = 0;
    ASSERT_EQ(Send(*pair_.client, &first, 0, 1, false), 0);
    asked = first;
    NxNixoComJob* reply = nullptr;
    firstResult = pair_.client->ReadMessage(reply, &first, 0);
    pair_.client->EndReading(reply);
    late.Open();

    u32 second = 0;
    ASSERT_EQ(Send(*pair_.client, &second, 0, 2, false), 0);
    EXPECT_NE(second, first);
    ASSERT_EQ(pair_.client->ReadMessage(reply, &second, 0), 0);
    u32 thread = 0;
    u32 sequence = 0;
    EXPECT_TRUE(Read(reply, thread, sequence));
    EXPECT_EQ(sequence, 222u);
    EXPECT_EQ(reply->Job()->FirstID(), second);
    pair_.client->EndReading(reply);
  });

  // The receiver times the waiting request out, as its socket wait does
  // when the time-out handler asks for it.
  auto* pipe = static_cast<MXPipe*>(pair_.clientPipe);
  CommJobList* list = pipe->ReceiveList();
  ASSERT_TRUE(WaitUntil([&] {
    NxCritSectGuard guard(list->Section());
    CommJob* waiting = list->FirstWaiting();
    if (waiting == nullptr || asked == 0 || waiting->FirstID() != asked) return false;
    list->RemoveWaiting(waiting);
    waiting->Abort(ERR_NXC_TIMEOUT);
    return true;
  }));
  asker.join();
  peer.join();
  EXPECT_EQ(firstResult, ERR_NXC_TIMEOUT);
  EXPECT_EQ(abandoned, asked.load());
  // The late reply is kept for its id only: nobody took it.
  u16 received = 0;
  EXPECT_EQ(pair_.clientPipe->HasBeenReceived(asked, 0, received), 0);
  EXPECT_EQ(received, 1);
}

}  // namespace
