// The server's record of one partner (`NxProcess`) and the table that maps
// slot ids to processes (`NxProcessSlotTable`).
//
// A process is normally one accepted client or superuser connection, or an
// internal job of the database server without a connection. The server
// (inc/internal/nxserver.h) makes processes, keeps them in its slot table
// and destroys a process when the kill that takes its last holder away
// comes.
//
// Thread-safety: the thread counts change only under the server's "Server
// CS"; they are atomics so that a worker thread may compare the booked and
// requested counts without the lock. The slot table is not thread-safe:
// callers hold "Server CS".
#ifndef NX_INC_INTERNAL_NXPROCESS_H_
#define NX_INC_INTERNAL_NXPROCESS_H_

#include <atomic>

#include "inc/internal/nxcomm.h"
#include "inc/nxexport.h"
#include "inc/nxhash.h"
#include "inc/tools/nxclock.h"
#include "inc/tools/nxentrycache.h"
#include "sys/nxplatform.h"

class Communication;
class NxClientDBEntry;
class NxServer;
class Server;

// The kinds of processes.
enum NxProcessType : u32 {
  NxPROCESS_CLIENT = 1,           // accepted on the client service
  NxPROCESS_SUPERUSER = 2,        // accepted on the superuser service
  NxPROCESS_EXTERNAL_BACKUP = 3,  // no communication
  NxPROCESS_ONLINE_VERSIONING = 4 // no communication
};

class NX_EXPORT NxProcess : public NxCommUser {
 public:
  // Becomes the communication's owner (its user object). Neither the
  // server nor the communication is owned; the server releases the
  // communication once the process is gone.
  NxProcess(Communication* communication, Server* server, unsigned slotId, NxProcessType type);

  // Virtual operations in slot order.
  // Hands the process to the server's DoWork without a thread: 0.
  int FlushAllPipes() override;
  // Exec(server).
  int HandleEvent() override;
  // With a communication and a server: the communication loses its owner
  // and the server's DoDisconnect is called for it.
  ~NxProcess() override;
  virtual int RunDoWork();
  virtual int Exec(Server* server);
  // No key: the kind label ("Generic User"); any key this class does not
  // know: "<N/A>". Null is the answer "no" (a process that answers null to
  // "terminatable" must not end now).
  virtual const char* GetProcessInfo(const char* key);
  virtual NxClientDBEntry* GetClientDBEntry();
  // The partner host name of the communication, "not connected" without.
  virtual const char* NamePartnersHost();
  // The communication's statistics; 0 without a communication.
  virtual u32 GetMessagesR();
  virtual u32 GetMessagesS();
  virtual u32 GetBytesR();
  virtual u32 GetBytesS();
  // Forces the communication closed (when there is one); the process stays
  // and its worker threads end it. 0.
  virtual int ReallyKill();

  // Does nothing.
  void RunAsThread(Server* server);
  // The generic process is always alive: 1.
  int CheckAlive();

  // The running count: worker threads that serve the process, which are
  // also its holders. Under the server's lock; the new count.
  u8 IncThreadCount();
  // Never below 0.
  u8 DecThreadCount();
  // Requested count + delta as a signed 16-bit sum, kept within 1 to
  // `most` (at most 255); under the server's lock. The new requested count.
  u8 AdjustThreadCount(short delta, u8 most = 255);
  // What a worker thread does before its next job: -1 end (booked count
  // lowered), +1 start one more thread (booked count raised), 0 go on.
  // Takes no lock while the booked and requested counts agree.
  int HowToAdjustThreadCount();
  // A thread that +1 asked for could not be started: the booked and
  // requested counts lose one each (booked never below 0, requested never
  // below 1).
  void HandleFailedThreadStart();

  u8 ThreadCount() const { return runningCount.load(std::memory_order_relaxed); }
  u8 RequestedThreadCount() const { return requestedCount.load(std::memory_order_relaxed); }
  u8 BookedThreadCount() const { return bookedCount.load(std::memory_order_relaxed); }
  // REQUIRES: the caller holds the server's lock.
  u8 DeadCheckCount() const { return deadCheckCount; }
  u8 RaiseDeadCheckCount() { return ++deadCheckCount; }

  Server* GetServer() const { return server; }
  unsigned SlotId() const { return slotId; }
  NxProcessType Type() const { return type; }
  Communication* GetCommunication() const { return communication; }
  // A process whose worker threads use it by address for as long as they
  // hold it: a kill from another thread must not take one of their holds
  // away, so the server only forces its communication closed and leaves
  // the kills to the workers.
  bool EndsWithItsWorkers() const { return endsWithItsWorkers; }
  const btime& StartTime() const { return startTime; }
  const bdate& StartDate() const { return startDate; }

  NxProcess(const NxProcess&) = delete;
  NxProcess& operator=(const NxProcess&) = delete;

 protected:
  std::atomic<u8> runningCount{0};
  std::atomic<u8> bookedCount{1};
  std::atomic<u8> requestedCount{1};
  u8 deadCheckCount = 0;  // guarded by the server's lock
  bool endsWithItsWorkers = false;  // set by the constructor of a derived process
  Server* server;
  unsigned slotId;
  NxProcessType type;
  Communication* communication;  // not owned
  btime startTime;
  bdate startDate;
};

// Slot id -> process. Entries of 24 bytes (link, value, key) come from an
// entry cache of 4096 entries a block; the table is sized for 4096 entries
// from the start. Not thread-safe: callers hold "Server CS".
class NX_EXPORT NxProcessSlotTable : public NxHashTable {
 public:
  NxProcessSlotTable();
  ~NxProcessSlotTable() override;

  // Enters or replaces the entry of the id: 0, or ERR_NX_MEMORY.
  int Insert(unsigned slotId, NxProcess* process);
  // 0, or ERR_NX_RANGE when the id is not there.
  int Delete(unsigned slotId);
  NxProcess* Get(unsigned slotId) const;
  bool Contains(unsigned slotId) const;
  // The built-in walk; two walks at a time disturb each other.
  NxProcess* First();
  NxProcess* Next();
  // A walk of the caller's own.
  NxProcess* First(NxHashIterator& iterator) const;
  NxProcess* Next(NxHashIterator& iterator) const;

  NxProcessSlotTable(const NxProcessSlotTable&) = delete;
  NxProcessSlotTable& operator=(const NxProcessSlotTable&) = delete;

 private:
  NxHashEntry* CreateHashEntry(const char* key, void* value) override;
  NxHashEntry* CreateHashEntryX(const char* key, void* value, unsigned int hash) override;
  void DestroyHashEntry(NxHashEntry* entry) override;

  NxEntryCache entries;
  NxHashIterator iterator;
};

#endif  // NX_INC_INTERNAL_NXPROCESS_H_
