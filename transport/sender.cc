// The sender thread of a pipe: queued jobs go out one packet each in turn
// (a job sent in one piece to its end), and each is finished after its last
// packet. "JobsCond" is always cleared before the queue is looked at, so a
// job queued after that look sets it again and is never missed.
#include <new>

#include "inc/internal/nxconnection.h"
#include "inc/internal/nxmxpipe.h"
#include "inc/nxcond.h"
#include "inc/nxerror.h"
#include "inc/nxsynch.h"
#include "inc/tools/memfile.h"
#include "transport/pipe_threads.h"
#include "transport/trace.h"

namespace {
CommJob* NextOf(CommJob* job) { return static_cast<CommJob*>(job->GetNext()); }
}  // namespace

Sender::Sender(MXPipe* owningPipe)
    : NxThread("NxSender", "MXPipe::NxSender", 1), pipe(owningPipe) {}

Sender::~Sender() {
  inFlight.Clear();  // shells with the memory files they still carry
  freeShells.Clear();
}

void* Sender::Init(void*) {
  nxtransport::Trace(NX_TRACE_PIPE, "NxSender::Init ");
  return nullptr;
}

// inFlight mirrors the head of sendQueue in the same order, one shell per queued job. The first
// loop steps past the jobs that already have a shell; the rest get one. With A, B, C queued and A,
// B in flight, only C is added. Called with sendCS held.
int Sender::LoadNewJob(CommJob*& current) {
  CommJob* queued = static_cast<CommJob*>(pipe->sendQueue->GetHead());
  for (CommJob* shell = static_cast<CommJob*>(inFlight.GetHead());
       shell != nullptr && queued != nullptr; shell = NextOf(shell)) {
    queued = NextOf(queued);
  }
  CommJob* firstNew = nullptr;
  for (; queued != nullptr; queued = NextOf(queued)) {
    auto* shell = static_cast<CommJob*>(freeShells.RemoveFirst());
    if (shell == nullptr) {
      shell = new (std::nothrow) CommJob(nullptr, nullptr);
      if (shell == nullptr) return ERR_NX_MEMORY;
    }
    shell->SetIDs(queued->FirstID(), queued->SecondID());
    // The data moves to the shell and comes back in FinishJob, so the queued job holds none while
    // it is in flight.
    shell->SetData(queued->TakeData());
    shell->SetFlags(queued->Flags() & (NX_JOB_SELF_DELETING | NX_JOB_IN_ONE_PIECE));
    shell->SetState(NX_JOB_INITIALIZED);
    shell->Start();
    inFlight.Append(shell);
    if (firstNew == nullptr) firstNew = shell;
  }
  // A job just added goes first; without one the turn starts again at the oldest job in flight.
  if (current == nullptr) {
    current = firstNew != nullptr ? firstNew : static_cast<CommJob*>(inFlight.GetHead());
  }
  return 0;
}

// A job sent in one piece keeps its turn. Otherwise the next shell follows, and the queue is
// looked at only after the last one. With A and B in flight and C queued, C comes after B, then A
// again.
int Sender::NextJob(CommJob*& current) {
  if (current != nullptr && (current->Flags() & NX_JOB_IN_ONE_PIECE) != 0) return 0;
  current = current != nullptr ? NextOf(current) : nullptr;
  if (current != nullptr) return 0;
  NxCritSectGuard guard(pipe->sendCS);
  return LoadNewJob(current);
}

// Walks both lists in step to find the queued job that belongs to the shell, then unlinks both
// under sendCS.
int Sender::FinishJob(CommJob*& current) {
  CommJob* shell = current;
  CommJob* queued = nullptr;
  CommJob* next = nullptr;
  {
    NxCritSectGuard guard(pipe->sendCS);
    queued = static_cast<CommJob*>(pipe->sendQueue->GetHead());
    CommJob* walk = static_cast<CommJob*>(inFlight.GetHead());
    while (walk != nullptr && walk != shell && queued != nullptr) {
      walk = NextOf(walk);
      queued = NextOf(queued);
    }
    // The IDs must agree as well as the places. If the lists differ, no job is finished and the
    // sender ends.
    if (walk != shell || queued == nullptr || queued->FirstID() != shell->FirstID() ||
        queued->SecondID() != shell->SecondID()) {
      nxtransport::Trace(NX_TRACE_PIPE, "NxSender: send queue and jobs in flight differ");
      return -1;
    }
    next = NextOf(shell);
    inFlight.RemoveItem(shell);
    pipe->sendQueue->RemoveItem(queued);
    pipe->jobsCond->ClearCondition(nullptr);
    // next stays null only when nothing is queued or in flight any more; Work then waits for
    // jobsCond.
    if (next == nullptr && LoadNewJob(next) < 0) {
      current = nullptr;
      freeShells.Append(shell);
      return -1;
    }
  }
  // Done without sendCS, as both jobs are out of their lists by now.
  MemFile* data = shell->TakeData();
  shell->Finish();
  if ((queued->Flags() & NX_JOB_SELF_DELETING) != 0) {
    delete data;
    delete queued;
  } else {
    // The data goes back before Finish, because after it the job's owner may use the job at once.
    queued->SetData(data);
    queued->Finish();
  }
  freeShells.Append(shell);
  current = next;
  return 0;
}

void* Sender::Work(void*) {
  if (pipe->connection == nullptr || pipe->connection->ReceivingSocket() == nullptr) {
    return nullptr;
  }
  CommJob* current = nullptr;
  while (pipe->IsConnected()) {
    if (current == nullptr) {
      pipe->jobsCond->WaitForCondition(0, NxCOND_INFINITE, nullptr);
      // The wait has no time limit, and the pipe may have been closed meanwhile.
      if (!pipe->IsConnected()) break;
      if (NextJob(current) < 0) break;
    }
    int finished = 0;
    if (pipe->PerformSending(current, finished) < 0) break;
    // Moving on after each packet lets several jobs share the pipe, so a long one does not hold up
    // the others.
    const int rc = finished != 0 ? FinishJob(current) : NextJob(current);
    if (rc < 0) break;
  }
  nxtransport::Trace(NX_TRACE_PIPE, "SHUTDOWN NxSender");
  return nullptr;
}

void* Sender::Cleanup(void*) {
  {
    // A packet that a caller writes directly is completed first.
    NxCritSectGuard guard(pipe->socketGuard);
  }
  pipe->MarkAsClosed(NxCloseBySender);
  return nullptr;
}
