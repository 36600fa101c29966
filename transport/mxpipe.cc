// The multiplexed pipe: construction, properties, sending, receiving and
// closing. The packet loops of its two threads are in receiver.cc and
// sender.cc.
#include "inc/internal/nxmxpipe.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "inc/internal/nxcommjob.h"
#include "inc/internal/nxconnection.h"
#include "inc/internal/nxpacket.h"
#include "inc/internal/nxsocket.h"
#include "inc/nxcond.h"
#include "inc/nxerror.h"
#include "inc/nxsynch.h"
#include "inc/tools/memfile.h"
#include "inc/tools/nxhooks.h"
#include "inc/tools/nxsyslog.h"
#include "transport/pipe_threads.h"
#include "transport/trace.h"

namespace {

// The wake-up rule of "JobsCond": set means there may be work; a waiter
// waits while it is clear. Setting twice is setting once, so a clear
// followed by a look at the queue loses no wake-up.
class FlagLogic : public ConditionLogic {
 public:
  int SafeSet(int* state, void*) override {
    *state = 1;
    return *state;
  }
  int SafeClear(int* state, void*) override {
    *state = 0;
    return *state;
  }
  int SafeTest(int* state) override { return *state == 0; }
};
// One object serves all pipes, as the state it works on is passed in by the condition.
FlagLogic g_flagLogic;

// The first of the look-ups that finds the key wins.
void FirstIntKey(const char* key, const char** const* paths, int count, int& value, bool& found) {
  for (int i = 0; i < count && !found; ++i) {
    found = NxConfigGetInt(key, value, const_cast<const char**>(paths[i])) == 0;
  }
}

// The thread priority value of a pipe from "boostCommunication" and, for
// replication, "boostReplicationCommunication".
int PipePriority(const char* host, const char* serverName, u16 replication) {
  // Stands for "nothing configured"; it is also what the caller gets when no look-up finds a
  // value.
  int value = -3;
  bool found = false;
  const char* global[] = {nullptr};
  if (serverName == nullptr) {
    const char* server[] = {"servers", "nxserver", nullptr};
    const char** const paths[] = {server, global};
    FirstIntKey("boostCommunication", paths, 2, value, found);
    return value;
  }
  const char* byName[] = {"servers", serverName, nullptr};
  const char* byHost[] = {"servers", host != nullptr ? host : "", nullptr};
  const char** const paths[] = {byName, byHost, global};
  if (replication != 0) FirstIntKey("boostReplicationCommunication", paths, 3, value, found);
  // Replication without a value of its own falls back to the general key. If the first look-up
  // gave 2, this one is skipped; a configured -3 counts as unset.
  if (value == -3) {
    found = false;
    FirstIntKey("boostCommunication", paths, 3, value, found);
  }
  return value;
}

}  // namespace

// A failure is reported through result and leaves a closed pipe that still has to be destroyed. A
// simple pipe stops before MakeParts, so it has no threads, locks, queues or condition.
MXPipe::MXPipe(Connection* pipeConnection, u32 pipeDirection, int simplePipe, const char* host,
               const char* serverName, u16 replication, int& result)
    : simple(simplePipe),
      maxPacketProperty(NX_PACKET_MAX_DEFAULT),
      minPacketProperty(NX_PACKET_MIN_DEFAULT) {
  result = 0;
  direction = pipeDirection;
  connection = pipeConnection;
  const int value = PipePriority(host, serverName, replication);
  priority = static_cast<u32>(value);
  if (connection != nullptr) {
    connection->SetDefaultTimeout(static_cast<int>(defaultTimeout));
    connection->SetOwner(this);
  }
  if (simple != 0) return;
  if (MakeParts() < 0) {
    nxtransport::Trace(NX_TRACE_PIPE, "MXPipe OUT OF MEMORY");
    state.store(NX_COMM_CLOSED);
    result = ERR_NX_MEMORY;
    return;
  }
  // Must come before the threads start, since PerformSending answers with a disconnect unless the
  // state is open.
  state.store(NX_COMM_OPEN);
  StartThreads(value, result);
}

int MXPipe::MakeParts() {
  watcher = new (std::nothrow) NxResourceWatcher();
  readCS = NxCritSect::Make("readCS");
  // The receive list is built on readCS, which therefore has to exist first and be deleted after
  // it.
  receiveList = new (std::nothrow) CommJobList(readCS);
  freeJobs = new (std::nothrow) NxLinkedList();
  sendCS = NxCritSect::Make("sendCS");
  sendQueue = new (std::nothrow) NxLinkedList();
  jobsCond = Condition::MakeCondition("JobsCond");
  if (jobsCond != nullptr) jobsCond->SetLogic(&g_flagLogic);
  socketGuard = NxCritSect::Make("socketGuard");
  const bool made = watcher != nullptr && readCS != nullptr && receiveList != nullptr &&
                    freeJobs != nullptr && sendCS != nullptr && sendQueue != nullptr &&
                    jobsCond != nullptr && socketGuard != nullptr;
  return made ? 0 : ERR_NX_MEMORY;
}

// Starts the receiver, then sizes the send buffer, then starts the sender. Each thread pointer is
// entered under its lock before Start, so a thread that ends at once can clear it through
// MarkAsClosed without the pointer being set again afterwards.
int MXPipe::StartThreads(int priorityValue, int& result) {
  const NxThreadPriorityValue threadPriority = long2NxThreadPriority(priorityValue);
  auto* reading = new (std::nothrow) Receiver(this);
  if (reading == nullptr) {
    state.store(NX_COMM_CLOSED);
    result = ERR_NX_MEMORY;
    return result;
  }
  reading->SetPriority(threadPriority);
  reading->SetThreadCounter(watcher);
  {
    NxCritSectGuard guard(readCS);
    receiver = reading;
  }
  int rc = reading->Start(nullptr);
  if (rc < 0) {
    nxtransport::Trace(NX_TRACE_PIPE, "MXPipe OUT OF THREADS");
    {
      NxCritSectGuard guard(readCS);
      // Cleared under the lock before the delete, so Receive and SetProperty cannot reach the
      // deleted object.
      receiver = nullptr;
    }
    delete reading;
    result = rc;
    state.store(NX_COMM_CLOSED);
    return rc;
  }
  sequence = 0;
  const int block = connection != nullptr ? connection->PhysicalBlockSize() : 0;
  blockSize = block > 0 ? static_cast<u32>(block) : 0;
  u32 format2 = 0;
  GetConfiguration(minPacket, maxPacket, format2);
  // Holds the larger of the two: with a maximum packet of 1000 and a block of 1400 it is 1400
  // bytes. Later changes of the packet properties in SetProperty do not resize it.
  sendBufferSize = std::max(maxPacket, blockSize);
  sendBuffer = new (std::nothrow) u8[sendBufferSize]();
  auto* writing = sendBuffer != nullptr ? new (std::nothrow) Sender(this) : nullptr;
  if (writing == nullptr) {
    // The receiver is already running and ends when its socket is closed. ForceClose acts on an
    // open pipe alone, so storing the closed state first would leave the socket open.
    ForceClose();
    result = ERR_NX_MEMORY;
    state.store(NX_COMM_CLOSED);
    return result;
  }
  writing->SetPriority(threadPriority);
  writing->SetThreadCounter(watcher);
  {
    NxCritSectGuard guard(sendCS);
    sender = writing;
  }
  rc = writing->Start(nullptr);
  if (rc < 0) {
    nxtransport::Trace(NX_TRACE_PIPE, "MXPipe OUT OF THREADS");
    ForceClose();
    {
      NxCritSectGuard guard(sendCS);
      sender = nullptr;
    }
    delete writing;
    result = rc;
    state.store(NX_COMM_CLOSED);
  }
  return rc;
}

// Stops the threads first, then frees what they use. It must not run on one of the pipe's own
// threads, which would wait for itself.
MXPipe::~MXPipe() {
  state.store(NX_COMM_CLOSED);
  if (watcher != nullptr) {
    // Both threads end once the sender is woken and the socket is closed.
    WakeUpSender();
    CloseReceivingSocket();
    // Waits on the thread count and not on the pointers, because MarkAsClosed can clear receiver
    // while that thread is still in its read.
    watcher->WaitForZero(NxCOND_INFINITE);
    delete watcher;
    watcher = nullptr;
  }
  if (connection != nullptr) Connection::FreeConnection(&connection);
  if (receiver != nullptr) nxtransport::Trace(NX_TRACE_PIPE, " receiver still running");
  if (sender != nullptr) nxtransport::Trace(NX_TRACE_PIPE, " sender still running");
  receiver = nullptr;
  sender = nullptr;
  if (receiveList != nullptr) {
    receiveList->CleanUp(ERR_NXC_DISCONNECT);
    delete receiveList;
  }
  delete readCS;
  readCS = nullptr;
  delete freeJobs;  // deletes the empty jobs it holds
  if (sendQueue != nullptr) {
    // Ends the queued jobs while sendCS still exists, as ReleaseSendQueue locks it.
    WakeUpAllUserWaitingForSender();
    delete sendQueue;
  }
  delete sendCS;
  delete jobsCond;
  delete socketGuard;
  delete[] sendBuffer;
}

bool MXPipe::IsConnected() { return state.load(std::memory_order_acquire) == NX_COMM_OPEN; }

// Takes the two locks one after the other, never nested. The answer is a snapshot and may be
// outdated on return.
bool MXPipe::HasThreads() const {
  bool any;
  {
    NxCritSectGuard guard(readCS);
    any = receiver != nullptr;
  }
  NxCritSectGuard guard(sendCS);
  return any || sender != nullptr;
}

void MXPipe::GetConfiguration(u32& minimum, u32& maximum, u32& format2) {
  format2 = (flags.load() & NX_PIPE_FLAG_FORMAT2) != 0 ? 1 : 0;
  minimum = std::max(minPacketProperty.load(), NX_PACKET_MIN_FLOOR);
  maximum = std::min(maxPacketProperty.load(), NX_PACKET_MAX_CEILING);
  // The minimum wins a conflict: 2000 and 1500 give 2000 for both, so the maximum is never below
  // the minimum.
  maximum = std::max(maximum, minimum);
}

int MXPipe::SetProperty(u32 id, char* /*text*/, u32 value) {
  switch (id) {
    case NX_PIPE_FORMAT2:
      if (value != 0) {
        flags.fetch_or(NX_PIPE_FLAG_FORMAT2);
      } else {
        flags.fetch_and(~NX_PIPE_FLAG_FORMAT2);
      }
      return 0;
    case NX_PIPE_MAX_PACKET:
      // Each limit is held against the other one's current value. From 1000/2000 to 3000/4000 the
      // maximum has to be set first; setting the minimum first would store 2000.
      maxPacketProperty.store(std::max(std::min(value, NX_PACKET_MAX_CEILING),
                                       minPacketProperty.load()));
      return 0;
    case NX_PIPE_MIN_PACKET:
      minPacketProperty.store(std::min(std::max(value, NX_PACKET_MIN_FLOOR),
                                       maxPacketProperty.load()));
      return 0;
    case NX_PIPE_KEEP_ALIVE:
      keepAliveActive.store(static_cast<u16>(value & 0xFFFF));
      // The thread may be in an unlimited wait and would otherwise not look at this pipe. A
      // changed ping interval or close timeout wakes nobody and counts from the next look.
      if ((value & 0xFFFF) != 0) WakeUpKeepAliveThread(0);
      return 0;
    case NX_PIPE_PING_INTERVAL:
      pingInterval.store(value);
      return 0;
    case NX_PIPE_CLOSE_TIMEOUT:
      closeTimeout.store(value);
      return 0;
    case NX_PIPE_PRIORITY: {
      const NxThreadPriorityValue threadPriority = long2NxThreadPriority(static_cast<int>(value));
      {
        // Holding the lock keeps the pointer from being cleared by MarkAsClosed between the test
        // and the call.
        NxCritSectGuard guard(readCS);
        if (receiver != nullptr) receiver->SetPriority(threadPriority);
      }
      NxCritSectGuard guard(sendCS);
      if (sender != nullptr) sender->SetPriority(threadPriority);
      return 0;
    }
    case NX_PIPE_TRACE_KEEP_ALIVE:
      if (value != 0) {
        flags.fetch_or(NX_PIPE_FLAG_TRACE_KEEP_ALIVE);
      } else {
        flags.fetch_and(~NX_PIPE_FLAG_TRACE_KEEP_ALIVE);
      }
      return 0;
    case NX_PIPE_DICTIONARY:
      flags2.store(value != 0 ? 1 : 0);
      return 0;
    case NX_PIPE_ASYNC_ID:
      asyncId.store(static_cast<i32>(value));
      return 0;
    default: return ERR_NX_NOT_IMPL;
  }
}

int MXPipe::GetProperty(u32 id, char* /*text*/, u32& value) {
  switch (id) {
    case NX_PIPE_FORMAT2: value = (flags.load() & NX_PIPE_FLAG_FORMAT2) != 0 ? 1 : 0; return 0;
    case NX_PIPE_MAX_PACKET: value = maxPacketProperty.load(); return 0;
    case NX_PIPE_MIN_PACKET: value = minPacketProperty.load(); return 0;
    case NX_PIPE_KEEP_ALIVE: value = keepAliveActive.load(); return 0;
    case NX_PIPE_PING_INTERVAL: value = pingInterval.load(); return 0;
    case NX_PIPE_CLOSE_TIMEOUT: value = closeTimeout.load(); return 0;
    case NX_PIPE_DICTIONARY: value = flags2.load() & 1u; return 0;
    // Priority, keep-alive tracing and the async id can be set but not read back.
    default: return ERR_NX_NOT_IMPL;
  }
}

u32 MXPipe::NextID() { return Communication::NextID(); }

// A return of 0 for a non-blocking job means queued, not sent. A blocking job returns its own
// result, whether this thread sent it or the sender did.
int MXPipe::Send(CommJob* job, int blocking) {
  if ((job->Flags() & NX_JOB_SELF_DELETING) != 0 && blocking != 0) {
    // Nobody could take the result of a job that deletes itself.
    NxSystemLog()->LogPermanent(NX_SYSLOG_ERROR, "assertion failed: %s",
                                "! (job->IsAutoDelete() && blocking)");
    return ERR_NXC_INVALID_PARAM;
  }
  if (blocking != 0 && job->Completion() == nullptr) return ERR_NXC_INVALID_PARAM;
  {
    NxCritSectGuard guard(sendCS);
    if (sender == nullptr || !IsConnected()) return ERR_NXC_DISCONNECT;
  }
  // Flags and size are read now because a self-deleting job may be gone once _Send has queued it.
  const bool selfDeleting = (job->Flags() & NX_JOB_SELF_DELETING) != 0;
  const u32 size = job->Size();
  int waitForSender = blocking;
  const int rc = _Send(job, waitForSender);
  messagesSent.fetch_add(1, std::memory_order_relaxed);
  bytesSent.fetch_add(size, std::memory_order_relaxed);
  if (rc < 0) return rc;
  if (selfDeleting) return 0;
  if (waitForSender == 0) return blocking != 0 ? job->Result() : 0;
  job->WaitForCompletion();
  job->ResetCompletion();
  return job->Result();
}

// Sends the job with the caller's thread when it is blocking and nothing is
// queued (blocking is then cleared), else queues it for the sender.
int MXPipe::_Send(CommJob* job, int& blocking) {
  bool direct = false;
  {
    NxCritSectGuard guard(sendCS);
    if (blocking != 0 && sendQueue->IsEmpty()) {
      direct = true;
    } else {
      // The job is taken out of any list it is still in and started before the sender can find it;
      // the condition is set last, so the woken sender finds it queued.
      job->UnLink();
      job->Start();
      sendQueue->Append(job);
      jobsCond->SetCondition(nullptr);
    }
  }
  if (!direct) return 0;
  // Sending runs outside sendCS, since WriteLoop may take that lock while it holds socketGuard.
  // Taking socketGuard under sendCS would reverse the order and could deadlock.
  blocking = 0;
  job->Start();
  int finished = 0;
  int rc = 0;
  while (finished == 0 && rc >= 0) rc = PerformSending(job, finished);
  if (rc < 0) {
    job->Abort(rc);
  } else {
    job->Finish();
  }
  job->ResetCompletion();  // nobody waits: the caller is this thread
  return rc < 0 ? rc : 0;
}

int MXPipe::Receive(CommJob* job, int blocking) {
  if (blocking != 0 && job->Completion() == nullptr) return ERR_NXC_INVALID_PARAM;
  int rc;
  {
    NxCritSectGuard guard(readCS);
    if (receiver == nullptr) return ERR_NXC_DISCONNECT;
    rc = receiver->Receive(job, blocking);
  }
  if (rc != 0) return rc;
  // The wait is outside readCS, because MarkAsClosed needs that lock before it can abort the
  // waiting jobs.
  job->WaitForCompletion();
  job->ResetCompletion();
  const int result = job->Result();
  // Results 0 and 2 count as received messages; other results leave the counters alone.
  if (result == 0 || result == 2) {
    messagesReceived.fetch_add(1, std::memory_order_relaxed);
    bytesReceived.fetch_add(job->Size(), std::memory_order_relaxed);
  }
  return result;
}

int MXPipe::HasBeenReceived(u32 first, u32 second, u16& received) {
  NxCritSectGuard guard(readCS);
  if (receiver == nullptr) return ERR_NXC_DISCONNECT;
  return receiver->HasBeenReceived(first, second, received);
}

int MXPipe::ForceClose() {
  u32 open = NX_COMM_OPEN;
  // The exchange lets one caller through, so repeated or simultaneous calls close the socket once.
  // Both thread pointers stay as they are.
  if (!state.compare_exchange_strong(open, NX_COMM_CLOSED)) return 0;
  CloseReceivingSocket();
  return 0;
}

int MXPipe::HandleNetworkInput() {
  // A pipe with threads reads its own input, so the event is not passed to the owner.
  if (simple == 0 && HasThreads()) return 1;
  return owner != nullptr ? owner->HandleEvent() : 0;
}

int MXPipe::CloseReceivingSocket() {
  if (connection == nullptr || connection->ReceivingSocket() == nullptr) return 0;
  return connection->ReceivingSocket()->Close();
}

void MXPipe::WakeUpSender() {
  // A simple pipe has no condition to set.
  if (jobsCond != nullptr) jobsCond->SetCondition(nullptr);
}

// The receiver blocks in a socket read and not on a condition, so waking it costs the connection.
void MXPipe::WakeUpReceiver() { CloseReceivingSocket(); }

// Empties the queue under sendCS. Jobs that do not delete themselves are aborted with the code and
// remain their caller's property.
void MXPipe::ReleaseSendQueue(int code) {
  NxCritSectGuard guard(sendCS);
  while (auto* job = static_cast<CommJob*>(sendQueue->RemoveFirst())) {
    // A job that deletes itself has no caller to tell.
    if ((job->Flags() & NX_JOB_SELF_DELETING) != 0) {
      delete job;
    } else {
      job->Abort(code);
    }
  }
}

void MXPipe::WakeUpAllUserWaitingForSender() { ReleaseSendQueue(ERR_NXC_DISCONNECT); }

void MXPipe::WakeUpAllUserWaitingForReceiver() {
  if (receiveList != nullptr) receiveList->CleanUp(ERR_NXC_DISCONNECT);
}

void MXPipe::TimeoutAllJobs() { ReleaseSendQueue(ERR_NXC_TIMEOUT); }

void MXPipe::SetState1() {
  u32 open = NX_COMM_OPEN;
  // Changes an open pipe only, so a state of NX_COMM_CLOSED set earlier is kept.
  state.compare_exchange_strong(open, NX_COMM_CLOSED_BY_PIPE);
}

// Each side that ends clears its own pointer and then wakes the other side, so one failing thread
// brings down both. The keep-alive thread acts for the receiver and also ends the waiting senders.
void MXPipe::MarkAsClosed(NxPipeCloseCaller caller) {
  switch (caller) {
    case NxCloseByReceiver:
    case NxCloseByKeepAlive: {
      if (caller == NxCloseByKeepAlive && (flags.load() & NX_PIPE_FLAG_TRACE_KEEP_ALIVE) != 0) {
        nxtransport::Trace(NX_TRACE_PIPE, "MXPipe::MarkAsClosed from keepAlive thread");
      }
      {
        // A Receive already inside readCS finishes before this block and its job is reached by the
        // clean-up below; a later one finds no receiver and returns a disconnect.
        NxCritSectGuard guard(readCS);
        SetState1();
        receiver = nullptr;
      }
      if (caller == NxCloseByKeepAlive) {
        NxSystemLog()->LogPermanent(NX_SYSLOG_NOTICE, "KeepAlive: close connection for %s %s",
                                    connection != nullptr ? connection->NamePartnersHost()
                                                          : "not connected",
                                    (flags2.load() & 1u) != 0 ? "dictionary" : "base");
      }
      WakeUpSender();
      WakeUpAllUserWaitingForReceiver();
      if (caller == NxCloseByKeepAlive) {
        WakeUpAllUserWaitingForSender();
        // The receiver still waits in its read: the closed socket ends it.
        CloseReceivingSocket();
      }
      return;
    }
    case NxCloseBySender:
      {
        NxCritSectGuard guard(sendCS);
        SetState1();
        sender = nullptr;
      }
      WakeUpReceiver();
      WakeUpAllUserWaitingForSender();
      return;
    case NxCloseByUser:
      // Both thread pointers are left alone; Release deletes the pipe next and the destructor
      // waits for the threads.
      WakeUpSender();
      CloseReceivingSocket();
      state.store(NX_COMM_CLOSED);
      return;
    default:
      nxtransport::Trace(NX_TRACE_PIPE, "MarkAsClosed: UNKNOWN!");
      return;
  }
}

int MXPipe::Release() {
  NxCritSect* pipes = NxAllMXPipesSection();
  // The count and the removal share one section, so the keep-alive thread cannot find a pipe whose
  // last reference is gone.
  if (pipes != nullptr) pipes->Begin();
  if (referenceCount > 0) --referenceCount;
  if (referenceCount > 0) {
    if (pipes != nullptr) pipes->Exit();
    return 0;
  }
  NxAllMXPipes* table = NxAllMXPipesTable();
  if (table == nullptr || table->Remove(this) < 0) {
    nxtransport::Trace(NX_TRACE_PIPE, " pipe not found");
  }
  // Left before closing, since the destructor waits for the threads and would hold up every user
  // of the table.
  if (pipes != nullptr) pipes->Exit();
  MarkAsClosed(NxCloseByUser);
  delete this;
  return 0;
}

// Needs socketGuard held, as it shares sendBuffer and the sequence counter with data packets. It
// leaves sendActivity alone, so a ping does not count as traffic.
int MXPipe::WritePing() {
  Packet ping{};
  ping.magic = NIXOMAGIC_v2;
  ping.sequence = ++sequence;
  ping.length = static_cast<u16>(minPacket);
  ping.type = NX_PACKET_PING;
  StorePacketHeader(ping, sendBuffer);
  return WriteLoop(sendBuffer, static_cast<int>(minPacket));
}

// Writes at most one packet per call; the caller repeats until finished is set or an error comes
// back. If each cut takes 1000 bytes, a job of 2500 goes out at offsets 0, 1000 and 2000. An empty
// job still sends one packet.
int MXPipe::PerformSending(CommJob* job, int& finished) {
  finished = 0;
  if (!IsConnected()) return ERR_NXC_DISCONNECT;
  // The sender and directly sending callers build packets in the same buffer; the lock keeps each
  // packet whole, though packets of different jobs may alternate.
  NxCritSectGuard guard(socketGuard);
  if (job == nullptr) {
    int rc = 0;
    if (sendActivity.load() == sendSeen.load()) rc = WritePing();
    // A job queued just before this loses its signal here, so the caller has to look at the queue
    // afterwards.
    jobsCond->ClearCondition(nullptr);
    return rc;
  }
  MemFile* data = job->Data();
  if (data == nullptr) return ERR_NXC_DISCONNECT;
  const bool format2 = (flags.load() & NX_PIPE_FLAG_FORMAT2) != 0;
  const u32 total = job->Size();
  // Capped so that the subtraction below cannot wrap: position 120 of 100 leaves 0 bytes.
  const u32 position = std::min(job->Position(), total);
  const PacketCut cut = CutPacket(format2, minPacket, maxPacket, blockSize, total - position);
  Packet header{};
  header.magic = format2 ? NIXOMAGIC_v2 : NIXOMAGIC;
  header.firstId = job->FirstID();
  header.secondId = job->SecondID();
  header.total = total;
  header.sequence = ++sequence;
  header.offset = position;
  header.length = static_cast<u16>(cut.packetLength);
  header.type = NX_PACKET_DATA;
  const int headerLength = StorePacketHeader(header, sendBuffer);
  data->Get(sendBuffer + headerLength, static_cast<int>(position),
            static_cast<int>(cut.dataLength));
  // The filler behind the data carries nothing of earlier packets.
  std::memset(sendBuffer + headerLength + cut.dataLength, 0,
              cut.packetLength - headerLength - cut.dataLength);
  const int rc = WriteLoop(sendBuffer, static_cast<int>(cut.packetLength));
  if (rc < 0) {
    finished = 1;
    return rc;
  }
  // Moves on after the whole packet is written, so a failed write leaves the position unchanged.
  job->SetPosition(position + cut.dataLength);
  sendActivity.fetch_add(1);
  if (job->Position() >= total) finished = 1;
  return 0;
}

int MXPipe::WriteLoop(const u8* buffer, int count) {
  int total = 0;
  while (total < count) {
    int written = 0;
    const int rc =
        connection->Write(const_cast<u8*>(buffer) + total, count - total, 1, &written);
    // Counted before rc is looked at, because a write that would block may have taken part of the
    // data.
    if (written > 0) total += written;
    if (rc == ERR_NXC_WOULD_BLOCK) {
      // Drops the jobs still queued, but the packet in hand is continued, as stopping in its
      // middle would leave the partner with a broken stream.
      if (timeoutHandler != nullptr && timeoutHandler(this, 1) == 1) TimeoutAllJobs();
    } else if (rc < 0) {
      return rc;
    }
    // A partner that stopped reading must not hold the writer once the
    // pipe is closed.
    if (total < count && !IsConnected()) return ERR_NXC_DISCONNECT;
  }
  return 0;
}
