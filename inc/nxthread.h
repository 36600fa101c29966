// Threads and thread-local storage.
//
// Every thread of the system is an NxThread: a named object whose virtual
// Work runs on a new operating-system thread, framed by Init and Cleanup.
// Every thread that enters the system has one NxTLS record.
#ifndef NX_INC_NXTHREAD_H_
#define NX_INC_NXTHREAD_H_

#include <atomic>

#include "inc/nxexport.h"
#include "inc/tools/nxlinkedlist.h"
#include "sys/nxplatform.h"

class _Thread;
class NxSynchroObj;
class NxResourceWatcher;
class NxRW_Mutex;
class NxDLDCritSect;
class Condition;
class NxTLS;

namespace nxthreads {
// The calling thread's record, null until the thread is attached (set by
// the attach and detach of the threads library only).
NX_EXPORT extern thread_local NxTLS* callerRecord __attribute__((tls_model("initial-exec")));
}  // namespace nxthreads

// Thread status values.
#define NxTHREAD_RUNNING 1u
#define NxTHREAD_SUSPENDED 2u
#define NxTHREAD_FINISHED 4u
#define NxTHREAD_ABORTED 5u
#define NxTHREAD_FAILED 6u  // start or abort failed
#define NxTHREAD_NEW 7u     // never started

// Stack size selectors of Start; any other value is a size in bytes.
#define NxTHREAD_STACK_DEFAULT 0     // the system's default
#define NxTHREAD_STACK_SMALL 1       // 32768 bytes
#define NxTHREAD_STACK_STANDARD 2    // 0x200000 bytes
#define NxTHREAD_STACK_SMALL_BYTES 32768
#define NxTHREAD_STACK_STANDARD_BYTES 0x200000

enum NxThreadPriorityValue {
  NxTHREAD_PRIORITY_UNCHANGED = -3,  // also: no change pending
  NxTHREAD_PRIORITY_LOWEST = -2,
  NxTHREAD_PRIORITY_LOW = -1,
  NxTHREAD_PRIORITY_NORMAL = 0,
  NxTHREAD_PRIORITY_HIGH = 1,
  NxTHREAD_PRIORITY_HIGHEST = 2,
};

// Flag bit: switch priority boosting off for the thread.
#define NxTHREAD_FLAG_NO_BOOST 0x0001

// Released when the thread is finished, aborted or destroyed.
class NX_EXPORT NxThreadFinishObject {
 public:
  virtual ~NxThreadFinishObject();
  virtual void Release() = 0;
};

// A thread of the system. Start runs Init, Work and Cleanup on a new
// detached operating-system thread. With auto delete the object destroys
// itself after Cleanup; otherwise its owner destroys it after it finished.
// Start, Abort and the destructor are called by the owner; the status is
// written by both sides and is atomic.
class NX_EXPORT NxThread {
 public:
  NxThread(const char* name, const char* ownerLabel, int autoDelete);
  NxThread(const char* name, void* argument, const char* ownerLabel, int autoDelete);
  virtual ~NxThread();
  virtual void* Work(void* argument);
  virtual void* Init(void* argument);
  virtual void* Cleanup(void* argument);

  // Starts a thread in status new, finished or aborted; for any other
  // status returns 0 and starts nothing. 0, ERR_NX_MEMORY or
  // ERR_NX_RESOURCE_LIMIT_REACHED.
  int Start(void* argument);
  int Abort();
  int Suspend();
  int Block(NxSynchroObj* object);
  int Continue();
  int Giveup();
  int GetOSThreadInfo(void* a, void* b, void* c);
  // Not supported: an assertion failure.
  int WaitForThreadExit(int timeout);
  void SetThreadPriority();
  void SetThreadPriorityBoost();
  void _Finish();

  u32 GetStatus() const { return status.load(std::memory_order_acquire); }
  void SetStatus(u32 value) { status.store(value, std::memory_order_release); }
  void* GetResult() const { return result; }
  const char* GetName() const { return name; }
  const char* GetOwnerLabel() const { return ownerLabel; }
  void SetStackSize(int selector) { stackSize = selector; }
  int GetStackSize() const { return stackSize; }
  void SetPriority(int value) { priority = value; }
  void SetFlags(u16 value) { flags = value; }
  void SetThreadCounter(NxResourceWatcher* counter) { threadCounter = counter; }
  NxResourceWatcher* GetThreadCounter() const { return threadCounter; }
  int IsAutoDelete() const { return autoDelete != 0; }
  void* GetArgument() const { return argument; }
  void SetFinishObject(NxThreadFinishObject* object) { finishObject = object; }

  NxThread(const NxThread&) = delete;
  NxThread& operator=(const NxThread&) = delete;

 private:
  friend class PosixThread;
  void ReleaseFinishObject();

  _Thread* systemThread = nullptr;  // owned
  std::atomic<u32> status{NxTHREAD_NEW};
  void* result = nullptr;
  void* argument = nullptr;
  const char* name;
  const char* ownerLabel;
  int priority = NxTHREAD_PRIORITY_UNCHANGED;
  u16 flags = 0;
  NxThreadFinishObject* finishObject = nullptr;
  int stackSize = NxTHREAD_STACK_STANDARD;
  u32 autoDelete;
  NxResourceWatcher* threadCounter = nullptr;  // not owned
};

// The operating-system side of a thread.
class NX_EXPORT _Thread {
 public:
  explicit _Thread(NxThread* ownerThread) : owner(ownerThread) {}
  virtual ~_Thread();
  virtual int Abort();
  virtual int Start(int stackSelector);
  virtual int Suspend();
  virtual int Continue();
  virtual int Giveup();
  virtual int GetOSThreadInfo(void* a, void* b, void* c);

  // The platform's implementation, a PosixThread.
  static _Thread* MakeSysThread(NxThread* owner);

 protected:
  NxThread* owner;
};

class NX_EXPORT CmdObj {
 public:
  virtual ~CmdObj();
  virtual int ProcessCmd(_Thread* thread);
};

// Base of per-thread records of the kernel.
class NX_EXPORT NxExtendedBase {
 public:
  virtual ~NxExtendedBase();
};

// One element of the database server's per-thread reference array.
struct NxTLSRefArrayElement {
  alignas(8) unsigned char bytes[16];
};

// A thread's reader/writer record for one mutex: low 16 bits its reader
// entries, high 16 bits its writer entries.
struct NxTLSRWRecord : NxSimpleLinkedListItem {
  const NxRW_Mutex* mutex = nullptr;
  u32 value = 0;
  NxTLSRWRecord* nextSpare = nullptr;  // while kept for reuse
};

// The thread-local record: the list of its reader/writer records, then
// the per-thread slots. Used only by its own thread, except waitingFor
// and self, which other threads read under the detection lock.
class NX_EXPORT NxTLS : public NxSimpleLinkedList {
 public:
  NxTLS();
  ~NxTLS();
  NxTLS(const NxTLS&) = delete;
  NxTLS& operator=(const NxTLS&) = delete;

  // The calling thread's record; a thread without one is attached first.
  // Inline: the kernel asks for it several times in every call.
  static NxTLS* GetThreadLocalStorage() {
    NxTLS* record = nxthreads::callerRecord;
    return record != nullptr ? record : AttachCaller();
  }

  void* currentTransaction = nullptr;     // set and owned by the kernel's root
  // Records of mutexes the thread left, kept for reuse: a thread that goes
  // in and out of several mutexes allocates nothing after the first time.
  // The chain is never longer than the most records the thread held at
  // once.
  NxTLSRWRecord* spareRWRecord = nullptr;
  NxExtendedBase* extended = nullptr;     // owned
  void* concurrencyResult = nullptr;      // of the concurrency helper
  void* operationState = nullptr;         // of the kernel and the index service
  Condition* cond = nullptr;              // "TLS Cond", made on first use; owned
  void* threadJob = nullptr;              // of the client/server plug-in
  NxTLSRefArrayElement* refArray = nullptr;
  std::atomic<NxDLDCritSect*> waitingFor{nullptr};  // guarded by the detection lock
  i16 refArrayDim = 0;
  u32 attachCount = 0;
  NxTLS* self;                            // identifies the thread
  u32 asyncWatcher = 0;
  // Slots of the kernel that this library does not interpret: the collect
  // list the thread works with (owned by its transaction resource), and
  // the process the database server serves the thread's request for.
  void* collectList = nullptr;
  void* currentProcess = nullptr;
  // The kernel's error-details list of the thread; owned (destroyed with
  // the record).
  NxExtendedBase* errorDetails = nullptr;

 private:
  // GetThreadLocalStorage for a thread not attached yet.
  static NxTLS* AttachCaller();
};

NX_EXPORT int NxSleep(int seconds);
NX_EXPORT int SysSleep(int seconds);
NX_EXPORT void NxThreadSwitch();
NX_EXPORT void NxThreadSwitchWithDelay(int milliseconds);
NX_EXPORT void NxThreadPriority(NxThreadPriorityValue value);
NX_EXPORT void NxThreadPriorityBoostDisable();
NX_EXPORT NxThreadPriorityValue long2NxThreadPriority(int value);
NX_EXPORT bool NxIsDebuggerPresent();
NX_EXPORT int NxGetNumberOfLogicalProcessors();
NX_EXPORT int NxGetNumberOfPhysicalProcessors();

// Gives the calling thread its record (made on first use) and counts one
// more attach.
NX_EXPORT NxTLS* NxThreadAttach();
// Counts one attach off the record (null: the caller's); at 0 destroys it
// and clears the thread's key.
NX_EXPORT void NxThreadDetach(NxTLS* record);
// The caller's record for the mutex, made with value 0 when missing.
NX_EXPORT u32* NxTLSReaderWriterRecord(const NxRW_Mutex* mutex);
// Unlinks the caller's record for the mutex: 0, or 1 when there is none.
NX_EXPORT int NxTLSRemoveReaderWriterRecord(const NxRW_Mutex* mutex);
// The caller's condition slot, making "TLS Cond" on first use.
NX_EXPORT Condition** TLSGetCondition();
NX_EXPORT void NxTLSSetAsyncWatcherThread();
NX_EXPORT u32 NxTLSisAsyncWatcherThread();

// Stack-trace hooks of the deadlock report; they write nothing here.
NX_EXPORT void NxTLSPrepareStackTrace();
NX_EXPORT void NxTLSStackTrace(NxTLS* record);
NX_EXPORT void NxTLSTerminateStackTrace();

// Starts (1) or stops (0) the threads context: the synchronisation chain,
// the detection lock, the default record, the console stream, the debugger
// and the atomic-operations object. Repeated calls with the same value do
// nothing.
NX_EXTERN_C void ___NxExtendedContext(int start);

// The threads library's identity: its compiler text, the compiler number,
// the text "<title> 12.0.2.229.0 ", the build date ("Mmm dd yyyy") and its
// module name. Null out-parameters are skipped; the texts stay valid.
NX_EXTERN_C void GETNXSMPINFO(const char** compiler, u32* compvers, const char** versionText,
                              const char** date, const char** moduleName);

#endif  // NX_INC_NXTHREAD_H_
