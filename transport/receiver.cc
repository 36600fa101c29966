// The receiver thread of a pipe: the connection word, then packets put
// together into jobs. Every header field is checked before it is used: a
// damaged or hostile header ends the receiver (the pipe closes) and never
// makes it read or copy outside its buffers or allocate what it announces.
#include <algorithm>
#include <cstring>
#include <new>

#include "inc/internal/nxconnection.h"
#include "inc/internal/nxmxpipe.h"
#include "inc/internal/nxsocket.h"
#include "inc/nxerror.h"
#include "inc/nxsmpio.h"
#include "inc/nxsynch.h"
#include "inc/tools/memfile.h"
#include "inc/tools/nxhooks.h"
#include "inc/tools/nxconsole.h"
#include "inc/tools/nxstatistics.h"
#include "transport/pipe_threads.h"
#include "transport/trace.h"

namespace {
// HandlePacket: the receiver stops.
constexpr int kStop = 1;
}  // namespace

// readBuffer is not made here, because its size depends on the socket's block size, which Work
// asks for when the thread runs.
Receiver::Receiver(MXPipe* owningPipe)
    : NxThread("NxReceiver", "MXPipe::NxReceiver", 1), pipe(owningPipe) {
  started = new NxLinkedList();
  freeList = new NxLinkedList();
  int configured = 0;
  const char* global[] = {nullptr};
  // The configured value replaces maxJobSize only when the lookup returns 0 and the value is
  // positive. HandlePacket refuses a new job that announces more than this limit.
  if (NxConfigGetInt("nxMaxJobSize", configured, global) == 0 && configured > 0) {
    maxJobSize = static_cast<u32>(configured);
  }
}

Receiver::~Receiver() {
  delete started;
  delete freeList;
  delete[] readBuffer;
  delete[] readAhead;
}

void* Receiver::Init(void*) {
  nxtransport::Trace(NX_TRACE_PIPE, "NxReceiver::Init ");
  return nullptr;
}

// Makes one read of at most count bytes. A result of 0 does not mean that bytes came: a read that
// would block also gives 0, with got at 0, so callers loop on got. A negative result ends the
// receiver.
int Receiver::ReadStep(u8* buffer, int count, int& got) {
  got = 0;
  const int rc = pipe->connection->Read(buffer, count, &got);
  if (got > 0) pipe->receiveActivity.fetch_add(1, std::memory_order_relaxed);
  if (rc == ERR_NXC_WOULD_BLOCK) {
    // Silence matters only while a job is partly received or a caller waits for one. If the
    // handler then returns 1, all jobs time out, but the receiver goes on reading as long as the
    // pipe is connected.
    const bool waitedFor = startedCount > 0 ||
                           pipe->receiveList->HasWaitingJobs(static_cast<u32>(pipe->asyncId));
    if (waitedFor && pipe->timeoutHandler != nullptr && pipe->timeoutHandler(pipe, 0) == 1) {
      TimeoutAllJobs();
    }
  } else if (rc < 0 && !(rc == ERR_NXC_DISCONNECT && got > 0)) {
    return rc;
  }
  // Checked after empty reads too. Otherwise the loops in ReadExactly and ReadLoop would go on
  // after the pipe has been closed.
  if (!pipe->IsConnected()) return ERR_NXC_DISCONNECT;
  return 0;
}

// Reads past readAhead, straight from the socket, so it may be called only while readAhead holds
// nothing unread. CheckConnectionWord meets this by running before the first ReadLoop. A count of
// 0 returns at once.
int Receiver::ReadExactly(u8* buffer, int count) {
  for (int total = 0, got = 0; total < count; total += got) {
    const int rc = ReadStep(buffer + total, count - total, got);
    if (rc < 0) return rc;
  }
  return 0;
}

// Takes bytes first from readAhead, then from the socket. With 30 bytes kept and 100 wanted, 30
// are copied; if the missing 70 are fewer than kReadAhead, the buffer is refilled and the next
// round copies up to 70 from it, otherwise they are read directly into place.
int Receiver::ReadLoop(u8* buffer, int count) {
  int total = 0;
  for (;;) {
    // The unread bytes of readAhead lie from aheadStart up to, but not including, aheadEnd.
    const int kept = std::min(count - total, static_cast<int>(aheadEnd - aheadStart));
    if (kept > 0) {
      std::memcpy(buffer + total, readAhead + aheadStart, static_cast<size_t>(kept));
      aheadStart += static_cast<u32>(kept);
      total += kept;
    }
    if (total == count) return 0;
    // What is left is a job's bulk: it goes where it belongs, uncopied.
    if (count - total >= static_cast<int>(kReadAhead)) {
      // readAhead is used up here, since it held less than was wanted. Reading directly therefore
      // keeps the bytes in order.
      return ReadExactly(buffer + total, count - total);
    }
    // Smaller pieces come with whatever stands behind them in the socket
    // (the next packets of a busy pipe), so that one read serves many.
    aheadStart = aheadEnd = 0;
    int got = 0;
    while (got == 0) {
      const int rc = ReadStep(readAhead, static_cast<int>(kReadAhead), got);
      if (rc < 0) return rc;
    }
    aheadEnd = static_cast<u32>(got);
  }
}

// Goes through ReadLoop so that bytes already in readAhead count as skipped. It overwrites
// readBuffer, so the packet's data must have been used before. With a readBufferSize of 1000,
// skipping 2500 takes pieces of 1000, 1000 and 500.
int Receiver::Skip(u32 count) {
  while (count > 0) {
    const u32 n = std::min(count, readBufferSize);
    const int rc = ReadLoop(readBuffer, static_cast<int>(n));
    if (rc < 0) return rc;
    count -= n;
  }
  return 0;
}

// Jobs under reception are only marked and stay in started, where their next packets still find
// them. Waiting jobs are taken off the list and aborted, which ends the wait of their callers.
void Receiver::TimeoutAllJobs() {
  NxCritSectGuard guard(pipe->readCS);
  for (auto* job = static_cast<CommJob*>(started->GetHead()); job != nullptr;
       job = static_cast<CommJob*>(job->GetNext())) {
    job->SetState(NX_JOB_TIMED_OUT);
  }
  CommJobList* list = pipe->receiveList;
  CommJob* job = list->FirstWaiting();
  while (job != nullptr) {
    // Fetched before the job leaves the list, because its link cannot be followed afterwards.
    auto* next = static_cast<CommJob*>(job->GetNext());
    if (job->State() != NX_JOB_FINISHED) {
      list->RemoveWaiting(job);
      job->Abort(ERR_NXC_TIMEOUT);
    }
    job = next;
  }
}

// Delivers a finished job by copying it into the caller's; the emptied one goes to pipe->freeJobs,
// from where GetJob takes it again. With blocking set, a result of 0 can also mean that the job
// was only put on the waiting list.
int Receiver::Receive(CommJob* job, int blocking) {
  CommJob* found = pipe->receiveList->PeekJob(job);
  if (found != nullptr) {
    job->CopyFrom(found);
    pipe->freeJobs->Append(found);
    job->Finish();
    Statistics()->DecWaitingJobs();
    return 0;
  }
  // Checked only after the search, so jobs that were complete before the pipe closed can still be
  // fetched.
  if (!pipe->IsConnected()) return ERR_NXC_DISCONNECT;
  if (blocking == 0) return ERR_NXC_WOULD_BLOCK;
  // Start comes before AddWaiting, since a timeout can abort the job as soon as it is in the list.
  job->Start();
  pipe->receiveList->AddWaiting(job);
  return 0;
}

// Tries the receiver's own freeList first, which needs no lock, then takes over all of the pipe's
// free jobs at once under readCS, and allocates only when both are empty. Returns null when memory
// runs out.
IncomingJob* Receiver::GetJob() {
  auto* job = static_cast<IncomingJob*>(freeList->RemoveFirst());
  if (job == nullptr) {
    {
      NxCritSectGuard guard(pipe->readCS);
      // The pipe's free jobs become ours; ours (empty) become the pipe's.
      while (NxLinkedListItem* item = pipe->freeJobs->RemoveFirst()) freeList->Append(item);
    }
    job = static_cast<IncomingJob*>(freeList->RemoveFirst());
  }
  if (job == nullptr) {
    job = new (std::nothrow) IncomingJob();
    if (job == nullptr) return nullptr;
  }
  // A reused job still has the state and position of its last use. Its IDs and total are set by
  // HandlePacket.
  job->SetData(nullptr);
  job->SetState(NX_JOB_INITIALIZED);
  job->Start();
  job->SetPosition(0);
  return job;
}

// Both IDs must match. Null tells HandlePacket that the packet opens a new job.
IncomingJob* Receiver::FindStartedJob(u32 first, u32 second) {
  for (auto* job = static_cast<IncomingJob*>(started->GetHead()); job != nullptr;
       job = static_cast<IncomingJob*>(job->GetNext())) {
    if (job->FirstID() == first && job->SecondID() == second) return job;
  }
  return nullptr;
}

// The answer is in received; the return value is always 0. A job still under reception does not
// count.
int Receiver::HasBeenReceived(u32 first, u32 second, u16& received) {
  received = pipe->receiveList->HasFinishedJob(first, second) != nullptr ? 1 : 0;
  return 0;
}

MemFile* Receiver::FindUsableMemfile(u32 first, u32 second, u32 size) {
  return pipe->receiveList->StealMemfile(first, second, size);
}

int Receiver::CheckConnectionWord() {
  Socket* socket = pipe->connection->ReceivingSocket();
  u8 word[4];
  // Exactly the word, nothing read ahead: a word that is none goes back to
  // the socket, ahead of the bytes behind it.
  int rc = ReadExactly(word, 4);
  if (rc < 0) return rc;
  // The bytes are compared as they lie in memory, without conversion, and the echo below sends the
  // same four back.
  std::memcpy(&socket->connectionWord, word, 4);
  if (socket->connectionWord == Connection::NewCommID()) {
    // The echo goes out before any packet of this side.
    NxCritSectGuard guard(pipe->socketGuard);
    int written = 0;
    // A write may take fewer than the bytes offered, so the loop goes on behind those written.
    for (int done = 0; done < 4; done += written) {
      rc = socket->Write(word + done, 4 - done, 1, &written);
      if (rc < 0) return rc;
    }
    return 0;
  }
  // No echo in this case: the four bytes are already the start of the first packet.
  socket->wordPending = 4;
  return 0;
}

// Expects the first minPacket bytes of the packet in readBuffer. Returns 0 when the packet is
// fully consumed and the next header can be read; kStop or a negative error makes Work end.
int Receiver::HandlePacket(const Packet& header, int headerLength) {
  // Pings and packets of unknown type carry nothing: their rest is skipped
  // by the length field so that the next header is read where it starts.
  if (headerLength == NX_PACKET_HEADER_V2 && header.type != NX_PACKET_DATA) {
    if (header.type != NX_PACKET_PING) {
      nxtransport::Trace(NX_TRACE_PIPE, "unknow command is received.");
    }
    // minPacket bytes are already read, and Work has checked that the length is not below that.
    // With minPacket 500 and a length of 800, 300 bytes are skipped.
    return Skip(header.length - minPacket);
  }
  const bool isFormat2 = headerLength == NX_PACKET_HEADER_V2;
  if (isFormat2 && (pipe->flags.load() & NX_PIPE_FLAG_FORMAT2) == 0) {
    pipe->flags.fetch_or(NX_PIPE_FLAG_FORMAT2);  // the partner speaks format 2: so do we
  }
  // Only format 2 packets are measured by their length field; the others are as long as the
  // socket's block.
  const u32 packetLength = isFormat2 ? header.length : mtu;
  // Also catches an unknown block size (mtu 0). Without this check the subtraction for rest below
  // would wrap around.
  if (packetLength < minPacket) return kStop;
  const u32 dataStart = static_cast<u32>(headerLength) + header.gap;
  // The data must start within the bytes already read. Equality is allowed and means that this
  // first part holds no data.
  if (dataStart > minPacket) return kStop;

  IncomingJob* job = FindStartedJob(header.firstId, header.secondId);
  if (job == nullptr) {
    // Both limits are checked before anything is allocated. The file starts with size 0 and grows
    // only as data arrives, so a large announced total costs no memory by itself.
    if (header.total > maxJobSize || startedCount >= NX_PIPE_MAX_JOBS_IN_RECEPTION) {
      nxtransport::Trace(NX_TRACE_PIPE, "refused job of %u bytes (%u under reception)",
                         header.total, startedCount);
      return kStop;
    }
    job = GetJob();
    if (job == nullptr) return kStop;
    job->SetIDs(header.firstId, header.secondId);
    job->total = header.total;
    MemFile* file = FindUsableMemfile(header.firstId, header.secondId, 0);
    if (file != nullptr) {
      file->SetLogicalSize(0);
    } else {
      file = new (std::nothrow) MemFile(0, NX_JOB_FILE_GRANULARITY);
      if (file == nullptr) {
        freeList->Append(job);
        return kStop;
      }
    }
    job->SetData(file);
    started->Append(job);
    ++startedCount;
  } else if (job->total != header.total) {
    // The size limit was checked against the first packet's total, so later packets must repeat
    // it.
    return kStop;
  }
  // The header's offset is only compared. Data is placed at the job's own position, so the header
  // cannot choose where it is written.
  if (header.offset != job->Position()) nxtransport::Trace(NX_TRACE_PIPE, " Position mismatch ");

  MemFile* file = job->Data();
  // Cannot wrap: each step that moves the position is capped by what is missing.
  const u32 missing = job->total - job->Position();
  // With minPacket 500, dataStart 40 and 100 bytes missing, 100 are taken and the other 360 are
  // ignored as filling.
  const u32 first = std::min(minPacket - dataStart, missing);
  if (first > 0) {
    if (file->Put(readBuffer + dataStart, static_cast<int>(job->Position()),
                  static_cast<int>(first)) != static_cast<int>(first)) {
      return kStop;
    }
    job->SetPosition(job->Position() + first);
  }
  const u32 rest = packetLength - minPacket;
  if (!isFormat2) {
    if (rest > 0) {
      // The whole rest is read even if the job needs less of it, so that the next header is found
      // at its start. It fits, as readBuffer is at least mtu bytes long.
      int rc = ReadLoop(readBuffer + minPacket, static_cast<int>(rest));
      if (rc < 0) return rc;
      const u32 n = std::min(rest, job->total - job->Position());
      if (n > 0 && file->Put(readBuffer + minPacket, static_cast<int>(job->Position()),
                             static_cast<int>(n)) != static_cast<int>(n)) {
        return kStop;
      }
      job->SetPosition(job->Position() + n);
    }
  } else if (rest == 0) {
    // A format 2 packet that ends within its first minPacket bytes must complete its job. A job of
    // total 0 passes here with its first packet.
    if (job->Position() != job->total) return kStop;
  } else {
    if (job->Position() >= job->total) return kStop;
    // With minPacket 500 and a length of 2000, rest is 1500. At position 460 of a total of 1560,
    // 1100 bytes go into the file and 400 are skipped.
    const u32 n = std::min(job->total - job->Position(), rest);
    const u32 end = job->Position() + n;
    // The file is enlarged first because ReadLoop writes straight into its memory. GetPtr comes
    // after this, since growing may move that memory.
    if (file->SizeSetDontShrink(static_cast<int>(end)) < 0) return kStop;
    int rc = ReadLoop(file->GetPtr(static_cast<int>(job->Position())), static_cast<int>(n));
    if (rc < 0) return rc;
    job->SetPosition(end);
    if (rest > n) {
      rc = Skip(rest - n);
      if (rc < 0) return rc;
    }
  }
  if (job->Position() >= job->total) {
    started->RemoveItem(job);
    --startedCount;
    file->Seek(0, NxMF_START, nullptr);
    // From here on the job may already be with a caller or in freeList, so it must not be touched
    // again.
    pipe->receiveList->InsertFromWorker(job, freeList);
  }
  return 0;
}

void* Receiver::Work(void*) {
  if (pipe->connection == nullptr || pipe->connection->ReceivingSocket() == nullptr) {
    return nullptr;
  }
  const int block = pipe->connection->ReceivingSocket()->PhysicalBlockSize();
  mtu = block > 0 ? static_cast<u32>(block) : 0;
  pipe->GetConfiguration(minPacket, maxPacket, format2);
  // Holds both the first part of any packet and a whole packet of the older format.
  readBufferSize = std::max(mtu, minPacket);
  readBuffer = new (std::nothrow) u8[readBufferSize]();
  readAhead = new (std::nothrow) u8[kReadAhead];
  if (readBuffer == nullptr || readAhead == nullptr || CheckConnectionWord() < 0) {
    nxtransport::Trace(NX_TRACE_PIPE, "SHUTDOWN NxReceiver");
    return nullptr;
  }
  for (;;) {
    if (ReadLoop(readBuffer, static_cast<int>(minPacket)) < 0) break;
    SetThreadPriority();
    Packet header;
    const int headerLength = LoadPacketHeader(readBuffer, header);
    if (headerLength == 0) {
      if (smp_io* console = GetConsole()) {
        *console << "Communication protocol error; Closing connection." << endl;
      }
      {
        // The guard keeps the error packet from landing in the middle of a packet that another
        // thread is writing.
        NxCritSectGuard guard(pipe->socketGuard);
        int written = 0;
        pipe->connection->ReceivingSocket()->Write(
            const_cast<u8*>(GetOldPacketForProtocolError()), NX_OLD_PACKET_LENGTH, 1, &written);
      }
      // Leaves the reply some time to reach the partner before the socket is closed.
      NxThreadSwitchWithDelay(1000);
      pipe->CloseReceivingSocket();
      break;
    }
    if (header.sequence != lastSequence + 1) {
      nxtransport::Trace(NX_TRACE_PIPE,
                         " out of sync with Sender ! (%u messages read, but %u messages send)",
                         lastSequence + 1, header.sequence);
    }
    // Taken from the header even after a gap, so one lost number is traced once and not for each
    // later packet.
    lastSequence = header.sequence;
    if (headerLength == NX_PACKET_HEADER_V2 &&
        (header.length < minPacket || header.length > NX_PACKET_MAX_CEILING)) {
      break;  // a length that leaves no room for the header or no bound on the packet
    }
    if (HandlePacket(header, headerLength) != 0) break;
  }
  nxtransport::Trace(NX_TRACE_PIPE, "SHUTDOWN NxReceiver");
  return nullptr;
}

// Jobs still in started are incomplete; they are dropped and never reach receiveList.
void* Receiver::Cleanup(void*) {
  pipe->MarkAsClosed(NxCloseByReceiver);
  started->Clear();
  freeList->Clear();
  return nullptr;
}
