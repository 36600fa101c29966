// The transport's servers.
//
// `Server` is the generic server: it owns the listeners (one per service
// and protocol), the communications accepted through them, and the list of
// sockets that one poll watches. It has no thread of its own: the thread
// that calls ForceActiveCommunication (the main loop) waits for input on
// all sockets at once, accepts connections and hands input on.
//
// `NxServer` adds processes: a client listener and a superuser listener
// ("_" + service) per protocol, one process per accepted connection in the
// slot table, the main loop and the shutdown in a fixed order. The
// database server derives from it.
//
// Thread-safety: "Server CS" (recursive) guards the three lists, the slot
// table and the processes' thread counts; the wait for input runs outside
// it. The listeners are opened by the constructor and shut down by the
// main-loop thread (or the destructor) only, never while another thread
// polls. The shutdown counter is an atomic any thread may raise.
#ifndef NX_INC_INTERNAL_NXSERVER_H_
#define NX_INC_INTERNAL_NXSERVER_H_

#include <atomic>
#include <memory>

#include "inc/internal/nxcomm.h"
#include "inc/internal/nxprocess.h"
#include "inc/nxexport.h"
#include "inc/tools/nxlinkedlist.h"
#include "sys/nxplatform.h"

class Connection;
class NxCritSect;
class NxLList;
class NxResourceWatcher;
class Socket;
class smp_io;
class CommAccepter;
struct NxTransportSecurity;

// Debug-mask bits of the server traces; each trace event carries its bit
// as its code.
#define NX_TRACE_SERVER_SETUP 0x10000u       // lists, listen and accept failures
#define NX_TRACE_SERVER_PARTNER 0x20000u     // naming an accepted partner
#define NX_TRACE_SERVER_ACCEPT 0x40000u      // accepted and rejected requests
#define NX_TRACE_SERVER_DISCONNECT 0x80000u  // dropping communications and listeners
#define NX_TRACE_PROCESS 0x1000000u          // process destruction
#define NX_TRACE_SERVER_WRONG 0x2000000u     // a listener nobody knows
#define NX_TRACE_SERVER_KILL 0x4000000u      // accepting, killing, disconnecting
#define NX_TRACE_SERVER_LIFE 0x8000000u      // construction, slots, shutdown

// How long one pass of the main loop waits for input, in seconds.
#define NX_SERVER_WAIT_SECONDS 2
// Service names are at most this long, so that "_" + name fits its buffer.
#define NX_SERVER_MAX_SERVICE_NAME 62
#define NX_SERVER_SERVICE_BUFFER 64

// One listening connection and the data its creator passed to DoListen.
class NX_EXPORT AccepterItem : public NxLinkedListItem {
 public:
  explicit AccepterItem(void* listenerData) : data(listenerData) {}
  Connection* connection = nullptr;  // owned
  void* data;
};

// One accepted communication, the listener it came through and that
// listener's data.
class NX_EXPORT ConnectionItem : public NxLinkedListItem {
 public:
  ConnectionItem(Communication* accepted, AccepterItem* listener, void* listenerData)
      : communication(accepted), accepter(listener), data(listenerData) {}
  Communication* communication;  // not owned
  AccepterItem* accepter;
  void* data;
};

class NX_EXPORT Server {
 public:
  // The console receives operator lines; not owned, it must outlive the
  // server.
  explicit Server(smp_io* console);

  // Virtual operations in slot order. The destructor closes the
  // listeners and drops the communications left.
  virtual ~Server();
  // Opens one listener; 0 or the connection layer's error. The last
  // argument is not used.
  virtual int DoListen(const char* service, const char* protocol, void* data, int unused);
  // Closes every listener: how many were closed.
  virtual int DoShutdownListeners();
  virtual void OnShutdownListener(void* data);
  // The communication to keep for an accepted connection, or null to
  // reject it. Takes the connection: it is owned by the communication
  // returned, or freed. The base rejects every connection.
  virtual Communication* OnAccept(Connection* accepted, void* data);
  virtual void OnDisconnect(Communication* communication, void* data);
  // Drops one accepted communication (the object itself is not
  // released): 1, whether or not it was in the list.
  virtual int DoDisconnect(Communication* communication);
  // Drops every accepted communication: how many. The server has no
  // communication list afterwards.
  virtual int DoDisconnectAll();
  virtual int OnAbortRequest();
  virtual int OnDebugRequest();
  // The sockets of the communication's connection leave (join) the socket
  // list: how many. A socket that serves both directions counts once.
  virtual int RemoveCommunication(Communication* communication);
  virtual int InsertCommunication(Communication* communication);
  // One poll step over the socket list, waiting at most `seconds` for
  // input: 0; ERR_NXC_INVALID_PARAM at once for an empty list;
  // ERR_NXC_TIMEOUT; ERR_NXC_SOCK_NOT_VALID when the poll failed (dead
  // sockets are then dropped).
  virtual int ForceActiveCommunication(int seconds);
  // "Server CS"; the label names the caller for diagnostics only.
  virtual void EnterCS(const char* label);
  virtual void LeaveCS(const char* label);

  // The socket list itself. FindSocket: the index, or -1. RemoveSocket: 1
  // removed, 0 not there, or the list's error.
  int FindSocket(Socket* socket);
  int InsertSocket(Socket* socket);
  int RemoveSocket(Socket* socket);

  smp_io* Console() const { return consoleStream; }
  // For diagnostics and tests; REQUIRES: the caller holds "Server CS".
  u32 SocketCount() const;
  NxLinkedList* Communications() const { return communications; }
  NxLinkedList* Listeners() const { return listeners; }

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

 protected:
  smp_io* consoleStream;                 // not owned
  NxCritSect* section;                   // "Server CS", owned
  NxLinkedList* communications;          // of ConnectionItem, owned
  NxLinkedList* listeners;               // of AccepterItem, owned
  NxLList* sockets;                      // of Socket*, owned; the sockets themselves are not
  // How the listeners protect their connections: the server's keys, read
  // when the server is made.
  std::unique_ptr<NxTransportSecurity> transportSecurity;

  // DoListen's work: a listener that binds 127.0.0.1 when `loopbackOnly`
  // (or plain), else the listen address of transportSecurity.
  int DoListenSecured(const char* service, const char* protocol, void* data, bool loopbackOnly);

 private:
  friend class CommAccepter;
  // Unlinks one accepted communication. REQUIRES: "Server CS" held.
  void Drop(ConnectionItem* item);
  // The distinct sockets of the communication's connection (up to two);
  // how many.
  static int SocketsOf(Communication* communication, Socket* (&out)[2]);
};

// Holds the server's "Server CS" for a scope, entered and left under one
// label; a null server takes no lock.
class NxServerLock {
 public:
  NxServerLock(Server* server, const char* label) : server_(server), label_(label) {
    if (server_ != nullptr) server_->EnterCS(label_);
  }
  ~NxServerLock() {
    if (server_ != nullptr) server_->LeaveCS(label_);
  }
  NxServerLock(const NxServerLock&) = delete;
  NxServerLock& operator=(const NxServerLock&) = delete;

 private:
  Server* server_;
  const char* label_;
};

// The communication that stands for one listener in the socket list, so
// that the poll finds the accepter from the listening socket.
class NX_EXPORT CommAccepter : public Communication {
 public:
  // Takes the item's listening connection as its own (the item keeps
  // owning it).
  CommAccepter(Server* server, AccepterItem* item);
  ~CommAccepter() override;
  // Accepts one waiting connection and offers it to the server's
  // OnAccept: 2; 0 when nothing could be accepted.
  int HandleNetworkInput() override;

  AccepterItem* Item() const { return item; }
  // The listening connection is freed by its item's owner.
  void ForgetConnection() { connection = nullptr; }

 private:
  Server* server;      // not owned
  AccepterItem* item;  // not owned
};

class NX_EXPORT NxServer : public Server {
 public:
  // Listens on the service and on "_" + service for every protocol. A
  // listener that cannot be opened is reported; without any client
  // listener, with a failed superuser listener, or with a service name
  // longer than NX_SERVER_MAX_SERVICE_NAME the shutdown counter is 1.
  NxServer(const char* service, smp_io* console);
  // Waits without limit until every process is gone.
  ~NxServer() override;

  // Replaced callbacks of Server.
  void OnShutdownListener(void* data) override;
  Communication* OnAccept(Connection* accepted, void* data) override;
  void OnDisconnect(Communication* communication, void* data) override;
  // Kills the communication's process (which drops the communication);
  // 0.
  int DoDisconnect(Communication* communication) override;
  int OnAbortRequest() override;
  int OnDebugRequest() override;

  // Virtual operations that NxServer adds, in slot order.
  virtual Communication* HandleListenRequest(Connection* accepted, NxProcessType type);
  virtual NxProcess* MakeNewProcess(Communication* communication, unsigned slotId,
                                    NxProcessType type);
  // Sets nothing: 0.
  virtual int HeapFunc(int kind, char* text, unsigned& a, unsigned& b, unsigned& c);
  // Serves one job of the process (thread: the worker, or null): 0 to go
  // on. The generic form only writes "DoWork".
  virtual int DoWork(NxProcess*& process, void* thread);
  // Adds 1 to the shutdown counter.
  virtual void ShutDown();
  // One pass of the main loop: the poll step's result; asks for the
  // shutdown when no socket is left to wait on.
  virtual int WaitForEvent();
  virtual void InstallHandlers();
  virtual void DeinstallHandlers();
  // The listening protocols' information: their count.
  virtual u32 GetCommInfos(NxCommInfo*& array);
  virtual int SetVerbose(short level, short mode);
  // "shutdown", "dontKeepAlive", "keepAlive" (exact): 0; else -1.
  virtual int Command(const char* command, unsigned slotId);

  // The main loop; returns once the server has shut down.
  void Run();
  // Makes and registers a process: the process, or null.
  NxProcess* FindNewSlot(Communication* communication, NxProcessType type);
  // The built-in walk of the slot table. REQUIRES: "Server CS" held.
  NxProcess* GetFirstProcess();
  NxProcess* GetNextProcess();
  // Looks a process up under "Server CS". The process may be destroyed as
  // soon as the lock is left: callers that keep it hold it otherwise.
  NxProcess* GetProcess(unsigned slotId);
  // Takes one holder away: 0; ERR_NX_ILLEGAL_PARAMETER for an unknown id;
  // ERR_NX_BACKUP_RUNNING when the process must not end now. The last
  // holder's kill destroys the process and releases its communication.
  int KillProcess(unsigned slotId);
  // Forces the process's communication closed: 0, or -1 for an unknown id.
  int ReallyKillProcess(unsigned slotId);
  void CloseCommunication(unsigned slotId);
  void KillAllProcesses();
  // 0, or ERR_NX_BACKUP_RUNNING while a process must not end.
  int CanBeTerminated();
  // Removes processes found dead twice.
  void CleanProcessTable();
  // The console line prefix + " : " + text.
  void ShowMsg(const char* text, const char* prefix, int unused);

  static const u8* GetOldPacketForProtocolError();
  static void InitOldPacketForProtocolError();

  u32 ShutdownCount() const { return shutdownCounter.load(std::memory_order_acquire); }
  // The number of processes entered and not yet destroyed.
  int ProcessCount() const;
  const char* ServiceName() const { return serviceName; }
  const char* SuperuserServiceName() const { return superuserName; }
  // The last slot id handed out, shared by all servers of the process
  // (for diagnostics and tests).
  static u32 LastSlotId();
  static void SetLastSlotId(u32 value);

 protected:
  // Closes the process's communication, destroys the process, drops and
  // releases the communication, and counts the process off. REQUIRES: the
  // process is no longer in the slot table.
  void DestroyProcess(NxProcess* process);
  // Writes one console line.
  void ConsoleLine(const char* text);

  char serviceName[NX_SERVER_SERVICE_BUFFER];
  char superuserName[NX_SERVER_SERVICE_BUFFER];
  NxProcessSlotTable* slotTable;  // owned; guarded by "Server CS"
  u32 listeningProtocols = 0;
  NxCommInfo* commInfos = nullptr;  // owned (new[])
  std::atomic<u32> shutdownCounter{0};
  NxResourceWatcher* processCounter = nullptr;  // owned
  // The wait of one main-loop pass (seconds).
  int waitSeconds = NX_SERVER_WAIT_SECONDS;

 private:
  // Reports a listener that could not be opened.
  void ReportListenFailure(const char* service, const char* protocol, int code);
};

// The running server: set by InstallHandlers, cleared by DeinstallHandlers.
NX_EXPORT extern std::atomic<NxServer*> the_serv;

#endif  // NX_INC_INTERNAL_NXSERVER_H_
