// Helpers of the server tests: a console that keeps its lines, the server
// traces collected while a test looks, a free pair of loopback ports, and a
// test server whose processes echo the jobs of their pipe on a worker
// thread.
#ifndef NX_TRANSPORT_TEST_SERVER_TEST_SUPPORT_H_
#define NX_TRANSPORT_TEST_SERVER_TEST_SUPPORT_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "inc/internal/nxserver.h"
#include "inc/nxcond.h"
#include "inc/nxevent.h"
#include "inc/nxsmpio.h"
#include "inc/nxthread.h"
#include "transport/test/pipe_test_support.h"

namespace nxtest {

// A console whose sink keeps every line; several threads may write.
class TestConsole {
 public:
  TestConsole() : stream_(new Sink(this)) {}
  smp_io* Stream() { return &stream_; }
  std::string Text() {
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
  }
  int Count(const std::string& piece) {
    const std::string text = Text();
    int count = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) {
      ++count;
    }
    return count;
  }
  bool Has(const std::string& piece) { return Count(piece) > 0; }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    text_.clear();
  }

 private:
  class Sink : public _smp_io {
   public:
    explicit Sink(TestConsole* owner) : owner_(owner) {}
    using _smp_io::writeOutput;
    void writeOutput(const char* text, int length) override {
      if (text == nullptr) return;
      std::lock_guard<std::mutex> lock(owner_->mutex_);
      owner_->text_.append(text, length < 0 ? std::strlen(text) : static_cast<size_t>(length));
    }
    void flush() override {}

   private:
    TestConsole* owner_;
  };

  std::mutex mutex_;
  std::string text_;
  smp_io stream_;  // owns its sink; destroyed before the text
};

// Collects the traces of the given debug-mask bits while it lives.
class ServerTraces {
 public:
  explicit ServerTraces(u32 bits) {
    static Listener* listener = [] {
      auto* made = new Listener();  // the dispatcher keeps it
      NxEventMessageDispatcher* dispatcher = NxEventMessageDispatcher::GetDispatcher();
      // One registration per event type: the server's bits share two.
      for (u32 type : {NxDebugEventType(NX_TRACE_SERVER_ACCEPT), NxDebugEventType(NX_TRACE_SERVER_LIFE)}) {
        dispatcher->RegisterListener(NxEVENT_ALL, type, made);
      }
      return made;
    }();
    (void)listener;
    Clear();
    debugger_ = GetDebugger();
    savedMask_ = debugger_->GetMask();
    debugger_->SetMask(savedMask_ | bits);
  }
  ~ServerTraces() { debugger_->SetMask(savedMask_); }
  ServerTraces(const ServerTraces&) = delete;
  ServerTraces& operator=(const ServerTraces&) = delete;

  static std::vector<std::string> Texts(u32 bit) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> texts;
    for (const auto& [code, text] : traces_) {
      if (static_cast<u32>(code) == bit) texts.push_back(text);
    }
    return texts;
  }
  static int Count(u32 bit, const std::string& prefix) {
    int count = 0;
    for (const std::string& text : Texts(bit)) count += text.rfind(prefix, 0) == 0;
    return count;
  }
  static void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    traces_.clear();
  }

 private:
  class Listener : public NxEventListener {
   public:
    void Notify(const NxEvent* event) override {
      std::lock_guard<std::mutex> lock(mutex_);
      traces_.emplace_back(event->GetCode(), event->GetMessageText());
    }
  };
  static inline std::mutex mutex_;
  static inline std::vector<std::pair<int, std::string>> traces_;
  smp_debug* debugger_;
  u32 savedMask_;
};

// A port n that was free a moment ago together with n + 1, the port of the
// superuser service "_" + n.
inline std::string FreePortPair() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    const std::string first = FreePort();
    if (first.empty()) continue;
    const int port = std::stoi(first);
    if (port + 1 > 65534) continue;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<u16>(port + 1));
    const bool free = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (fd >= 0) ::close(fd);
    if (free) return first;
  }
  return "";
}

// Builds a server of type S on a free port pair, retried when another
// process took a port in between; null when every attempt failed.
template <typename S>
std::unique_ptr<S> StartServer(smp_io* console, std::string& port) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    port = FreePortPair();
    auto server = std::make_unique<S>(port.c_str(), console);
    if (server->ShutdownCount() == 0) return server;
  }
  return nullptr;
}

// Takes one more reference on a pipe, so that the last Release comes from
// the holder of this one.
inline void Retain(Communication* communication) {
  NxCritSectGuard guard(NxAllMXPipesSection());
  communication->SetReferenceCount(communication->ReferenceCount() + 1);
}

// A process that answers the keyed questions the test wants.
class TestProcess : public NxProcess {
 public:
  using NxProcess::NxProcess;
  const char* GetProcessInfo(const char* key) override {
    if (key != nullptr && std::strcmp(key, "terminatable") == 0 && !terminatable.load()) {
      return nullptr;
    }
    if (key != nullptr && std::strcmp(key, "baseName") == 0) return "backedUpBase";
    return NxProcess::GetProcessInfo(key);
  }
  std::atomic<bool> terminatable{true};
};

// Serves one process's pipe: every job received goes back with its ids.
// Keeps its own reference on the pipe and knows the process only by its
// slot id, since a kill of that id from any thread may end the process.
class EchoWorker : public NxThread {
 public:
  EchoWorker(NxServer* server, Communication* communication, unsigned slotId)
      : NxThread("Echo", "EchoServer", 1),
        server_(server), communication_(communication), slotId_(slotId) {}

  void* Work(void*) override {
    for (;;) {
      TestJob request(0, 1);
      if (communication_->Receive(&request, 1) < 0) break;
      TestJob echo(request.FirstID(), request.SecondID(), request.Bytes());
      if (communication_->Send(&echo, 1) < 0) break;
    }
    (void)server_->KillProcess(slotId_);  // the process may be gone already
    communication_->Release();
    return nullptr;
  }

 private:
  NxServer* server_;
  Communication* communication_;
  unsigned slotId_;
};

// One job there and back through the echo worker: the answer's bytes, or
// a text that says which step failed.
inline std::string Echo(Communication* client, const std::string& bytes) {
  const u32 id = client->NextID();
  TestJob request(id, 1, bytes);
  if (client->Send(&request, 1) != 0) return "<send failed>";
  TestJob answer(id, 1);
  if (client->Receive(&answer, 1) != 0) return "<receive failed>";
  return answer.Bytes();
}

// The test server: each client or superuser process is served by one echo
// worker, which holds the process once. Its processes are TestProcesses.
class EchoServer : public NxServer {
 public:
  EchoServer(const char* service, smp_io* console) : NxServer(service, console) {}
  ~EchoServer() override {
    KillAllProcesses();
    workers.WaitForZero(NxCOND_INFINITE);
  }

  NxProcess* MakeNewProcess(Communication* communication, unsigned slotId,
                            NxProcessType type) override {
    made.fetch_add(1);
    auto* process = new TestProcess(communication, this, slotId, type);
    if (communication == nullptr || !withWorkers) return process;
    Retain(communication);
    auto* worker = new EchoWorker(this, communication, slotId);
    worker->SetThreadCounter(&workers);
    process->IncThreadCount();
    if (worker->Start(nullptr) != 0) {
      process->DecThreadCount();
      delete worker;
      communication->Release();
      delete process;
      return nullptr;
    }
    return process;
  }

  void SetWaitSeconds(int seconds) { waitSeconds = seconds; }

  NxResourceWatcher workers;
  std::atomic<int> made{0};
  // Without workers, processes start without holders (the test sets them).
  bool withWorkers = true;
};

}  // namespace nxtest

#endif  // NX_TRANSPORT_TEST_SERVER_TEST_SUPPORT_H_
