// The database server: the generic server with a process and worker
// threads per client connection, the registry of server shell operations,
// the server's console and its configuration. One object exists per server
// process; a host program makes it, runs it and destroys it.
//
// Thread-safety: construction and destruction run in the host's thread
// before and after Run. Worker threads read the class-wide values
// (verbose level, console) and the operation registry at any time: the
// verbose level is atomic, the registry is guarded by a reader/writer
// lock since operations may be registered while clients are served.
#ifndef NX_CLIENTSERVER_MAIN_SERVER_H_
#define NX_CLIENTSERVER_MAIN_SERVER_H_

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "inc/internal/nxserver.h"
#include "inc/nxexport.h"
#include "inc/nxstring.h"
#include "inc/nxthread.h"
#include "sys/nxplatform.h"

class NxClassDict;
class NxClient;
class NxConfig;
class NxDatabaseShell;
class NxJobAdapter;
class NxServerAdminShell;
class NxShellOperation;
class NxBase;
class NxExternalBackupClient;
class NxOVClient;
class NxReplicaInterface;
class NxDBMgr;
struct NxModuleHandle;
class NxServCons;
class NxTypeMgr;

// The factory of a server shell operation, as the kernel's shell operations
// declare it (kept here so that this header does not bring in the kernel's
// shell header).
using NxShellOperationFactory = int (*)(u32 opCode, NxServerAdminShell* serverShell,
                                        NxDatabaseShell* dbShell, NxJobAdapter& in,
                                        NxJobAdapter& out, NxShellOperation** pp);

// Called before every job is served, so that a host can hold the workers
// while it pauses the server. The default does nothing.
class NX_EXPORT NxServerPauseContinue {
 public:
  virtual ~NxServerPauseContinue();
  virtual void PauseContinue();
  // The process-wide object that stands in when the host gives none.
  static NxServerPauseContinue* Default();
};

// Sections of the server's own keys.
NX_EXPORT extern const char* const kNxServerSection[3];  // servers \ nxserver

class NX_EXPORT NxMainServer : public NxServer {
 public:
  // Listens on `service` and "_" + service; reads the server's keys from
  // `config` (may be null) and writes what it uses to `console`. The type
  // manager, console and configuration are borrowed and outlive the
  // server; the pause hook too (null: the default).
  NxMainServer(NxString& service, NxTypeMgr* typeManager, NxServCons* console, NxConfig* config,
               const NxString& configFileName, NxServerPauseContinue* pauseContinue);
  // Waits for every worker thread, then for every process.
  ~NxMainServer() override;

  // Replaced operations of NxServer, in slot order.
  NxProcess* MakeNewProcess(Communication* communication, unsigned slotId,
                            NxProcessType type) override;
  int DoWork(NxProcess*& process, void* thread) override;
  int WaitForEvent() override;
  // Re-reads the configuration; a level above 42 first writes the thread
  // status report, a negative one changes nothing; with `announce` writes
  // "Verbose mode set to %d.". The previous level.
  int SetVerbose(short level, short announce) override;
  // One operator line: the first entry of the console table that fits
  // acts (exact words, or words the line contains). 0, or 1 for a line
  // that is no command.
  int Command(const char* command, unsigned slotId) override;
  // The test hook: the text names a process slot whose dictionary is
  // closed and opened again. 0.
  int Test(const NxString& text, unsigned slotId);
  // The external backup of the named database (the base, when given,
  // decides): 0 or more on success, else the error.
  int BeginExternalBackup(NxBase* base, const NxString& name, NxString& dataFile,
                          NxString& indexFile);
  int EndExternalBackup(NxBase* base, const NxString& name);
  // 1 running, 0 not, or the error.
  int IsExternalBackupRunning(NxBase* base, const NxString& name);
  // The external-backup client that holds the base, or matches the name:
  // 0, or ERR_NX_NO_BACKUP_RUNNING. REQUIRES: the server's lock.
  int FindMatchingBackupProcess(NxBase* base, const NxString& name,
                                NxExternalBackupClient*& client);
  // Online versioning of the replica's database in a new type-4 client:
  // the start's result and the client; ERR_NX_MEMORY and no client when
  // no process could be made.
  int BeginOnlineVersioning(NxReplicaInterface* replica, NxOVClient*& client);
  // Ends the versioning of the named database: ERR_NX_ILLEGAL_PARAMETER
  // when none runs, else the end's result.
  int EndOnlineVersioning(const NxString& name);
  // REQUIRES: the server's lock. 0, or ERR_NX_ILLEGAL_PARAMETER.
  int FindMatchingOVProcess(const NxString& name, NxOVClient*& client);
  // Added after every NxServer slot.
  virtual short GetVerbose();

  // 0; ERR_NX_RANGE when the code has a factory (the first one stays).
  int RegisterOperation(u32 code, NxShellOperationFactory factory);
  // The code's factory, or null.
  NxShellOperationFactory GetOperation(u32 code);
  // Loads the modules that "factoryModules" names (comma-separated; each
  // element's file name is the key "name" of the section
  // servers/nxserver/factoryModule/<element>, else the element), until
  // one fails: 0, or
  // ERR_NX_ONLINE_VERSIONING_FACTORY_MODULE. A name that is not a plain
  // identifier is not loaded. When all loaded, the schemas of the loaded
  // factories are recorded and "checkDictNewerFactory" is set. The
  // modules stay loaded while the server lives. The argument is not used.
  int LoadFactoryModule(const NxString& unused);
  // Opens the dictionary in the open-database table ahead of the first
  // client; it stays open while the server lives. 0 or the error.
  int PreloadDictionary(const NxString& name, NxClassDict*& dict);
  // Starts one more worker thread for the client: 0 or the thread
  // library's error.
  int CreateClientWorkerThread(NxClient* client);

  void SetStackSize(int size) { stackSize = size; }
  int GetStackSize() const { return stackSize; }
  void PrioChangeClientWorkerThreads(NxThreadPriorityValue value) { workerPriority = value; }
  // Priorities have no effect on this platform.
  void PrioChange(NxThreadPriorityValue value);
  static NxServCons** ServerConsole() { return &console; }
  int ControlTraceFile(NxString& name, u16 action, int option);

  u16 ProfileMode() const { return profileMode.load(std::memory_order_relaxed); }
  NxResourceWatcher* WorkerWatcher() const { return workerWatcher; }
  NxServerPauseContinue* PauseHook() const { return pauseContinue; }
  NxTypeMgr* TypeManager() const { return pTM; }

  // The running server, or null (the kernel's server context).
  static NxMainServer* GetNxMainServerContext();
  static short Verbose() { return verbose.load(std::memory_order_relaxed); }

  // Class-wide values; set by the constructor, cleared by the destructor.
  static std::atomic<short> verbose;
  static NxServCons* console;
  static NxDBMgr* pdbmgr;  // the open-database table; owned, made by the constructor
  static NxTypeMgr* pTM;
  static int fDoNativeAuthentication;
  static NxString winNativeAuthenticationGroup;
  static NxString winNativeAuthenticationSPN;

  // One console line (NxServCons, then a line end); nothing without a
  // console. Lines of all threads are written one at a time.
  static void Line(const char* format, ...) __attribute__((format(printf, 1, 2)));
  // The two texts as one line.
  static void ConsoleText(const char* first, const char* second);
  // Runs `write` under the console's lock when there is a console.
  template <typename Write>
  static void Console(Write write) {
    if (console == nullptr) return;
    std::lock_guard<std::mutex> hold(ConsoleLock());
    write();
  }
  static std::mutex& ConsoleLock();

 private:
  void ReadConfiguration(NxConfig* config);
  void RaiseFileDescriptorLimit(const std::string& value);

  std::atomic<u16> profileMode{0};
  NxString configFileName;
  NxResourceWatcher* workerWatcher = nullptr;  // owned
  std::shared_mutex operationsLock;
  std::unordered_map<u32, NxShellOperationFactory> operations;  // guarded by operationsLock
  NxServerPauseContinue* pauseContinue;  // borrowed
  std::vector<NxModuleHandle*> factoryModules;  // owned; unloaded by the destructor
  NxThreadPriorityValue workerPriority = NxTHREAD_PRIORITY_UNCHANGED;
  int stackSize = 0;
};

// The thread status report of every open base and of the root, written
// to the process console; nothing while the kernel is not started.
NX_EXPORT void NxShowSemaphores();

// The name of an operation code for console lines; an unnamed code is
// written "0x%08x" into a buffer of the calling thread (valid until its
// next call).
NX_EXPORT const char* GetOperationName(u32 code);

// The verbose level as a thread priority (-3 to 2; anything else -3).
NX_EXPORT NxThreadPriorityValue long2NxThreadPriority(long value);

// The operating-system authentication of this platform: not supported.
NX_EXPORT int InitializeNativeAuthenticator(int& unsupported, NxString& where);
NX_EXPORT int SearchGroup(const NxString& group, NxString& domain, int& found, NxString& where);

#endif  // NX_CLIENTSERVER_MAIN_SERVER_H_
