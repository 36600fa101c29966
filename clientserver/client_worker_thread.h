// A worker thread of one client process: it reads a job from the client's
// connection, serves it through the main server's DoWork and repeats
// until the connection fails or the client's requested thread count says
// it is one too many. Made by NxMainServer::CreateClientWorkerThread; the
// threads library destroys it after Cleanup.
//
// Holds its client process once (the process's running count) and lets go
// of it with the kill of its last job; the process is known by pointer
// only while that hold lasts.
#ifndef NX_CLIENTSERVER_CLIENT_WORKER_THREAD_H_
#define NX_CLIENTSERVER_CLIENT_WORKER_THREAD_H_

#include "inc/nxthread.h"
#include "sys/nxplatform.h"

class Communication;
class NxClient;
class NxMainServer;
class NxResourceWatcher;

// The per-thread record of job timing.
struct NxServProfileRecord {
  u64 startNanoseconds = 0;
  u16 profileMode = 0;
  u32 lastMicroseconds = 0;
  u16 serviceCode = 0;  // of the job being served
};

class NxClientWorkerThread : public NxThread {
 public:
  NxClientWorkerThread(NxMainServer* server, NxClient* client, NxResourceWatcher* watcher);
  ~NxClientWorkerThread() override;

  void* Work(void* argument) override;
  void* Init(void* argument) override;
  void* Cleanup(void* argument) override;

  NxServProfileRecord& Profile() { return profile; }
  u32 ThreadId() const { return threadId; }

 private:
  char* partnerName = nullptr;  // 300 bytes from Init to Cleanup
  NxMainServer* server;
  Communication* communication;
  NxClient* client;
  NxServProfileRecord profile;
  u32 threadId = 0;
};

#endif  // NX_CLIENTSERVER_CLIENT_WORKER_THREAD_H_
