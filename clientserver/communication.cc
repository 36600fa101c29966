/*
 * Carries jobs between callers and one transport, with a current job and a last message id for
 * each thread. Outgoing, StartWriting or PrepareReplyFor builds a job through GenerateNewJob, the
 * caller fills it, and WriteMessage or Reply checks it and passes it to Send. Incoming, a job from
 * StartReading is filled by the transport, then goes through ReadHeader, decryption and ReadBody
 * until EndReading yields its return code. Job stages guard the order: sending demands a writable
 * job, ReadHeader refuses one. StartWriting and StartReading destroy a job the thread still holds.
 */
#include "clientserver/communication.h"

#include <cstring>
#include <mutex>

#include "clientserver/comm_job.h"
#include "clientserver/nixo_com_job.h"
#include "inc/internal/nxconnection.h"
#include "inc/internal/nxmxpipe.h"
#include "inc/internal/nxprotocol.h"
#include "inc/nxassert.h"
#include "inc/nxbase.h"
#include "inc/nxroot.h"
#include "inc/nxencbuf.h"
#include "inc/nxerror.h"
#include "inc/nxsecurity.h"
#include "inc/nxthread.h"
#include "inc/nxtransres.h"
#include "inc/nxtypmgr.h"
#include "inc/tools/memfile.h"

namespace {

// The id of the last message the thread read. The current job lives in
// the thread's record of the threads library.
thread_local u32 tLastReadId = 0;

// The whole buffer, header area included. A size given by the caller is added to the header length
// instead.
constexpr u32 kDefaultJobSize = 256;
constexpr u32 kTimeoutUnchanged = 0xFFFFFFFFu;
constexpr u32 kJobDeletedAfterSending = NX_JOB_SELF_DELETING | NX_JOB_IN_ONE_PIECE;

}  // namespace

NxEventDispatcher::~NxEventDispatcher() = default;

NxCommunication::NxCommunication() = default;

// The type manager is taken once, here: a later SetBase changes the handle but not typeManager_.
NxCommunication::NxCommunication(NxBase* base)
    : typeManager_(base != nullptr ? base->GetTypeMgr() : nullptr), base_(base) {}

NxCommunication::~NxCommunication() { ClearSecurity(); }

int NxCommunication::FlushAllPipes() {
  NIXO_assert("NxCommunication::FlushAllPipes is not to be called", __FILE__, __LINE__);
}

int NxCommunication::HandleEvent() {
  NIXO_assert("NxCommunication::HandleEvent is not to be called", __FILE__, __LINE__);
}

int NxCommunication::ReadMessage(NxNixoComJob*& /*job*/, unsigned* /*id*/, unsigned /*second*/) {
  return ERR_NX_ILLEGAL_USE;
}

int NxCommunication::GetService(u64 /*id*/, NxComReg*& service) {
  service = nullptr;
  return ERR_NX_ILLEGAL_USE;
}

int NxCommunication::GetServiceId(u16 /*kind*/, NxString& /*name*/, u64& id) {
  id = 0;
  return ERR_NX_ILLEGAL_USE;
}

int NxCommunication::GetPartnersProtocol() const { return partnersProtocol_; }

int NxCommunication::GetPartnersProtocolType() const { return partnersProtocolType_; }

int NxCommunication::GetHostname(char* buffer, int size) {
  return Protocol::GetHostname(buffer, size);
}

void NxCommunication::CheckForEvent() {}

NxNixoComJob* NxCommunication::Job() {
  return static_cast<NxNixoComJob*>(NxTLS::GetThreadLocalStorage()->threadJob);
}

void NxCommunication::SetCurrentJob(NxNixoComJob* job) {
  NxTLS::GetThreadLocalStorage()->threadJob = job;
}

// StartWriting and StartReading destroy the job they find in the slot. A caller that needs another
// job in between swaps null in first and puts the answered one back afterwards.
NxNixoComJob* NxCommunication::SwapCurrentJob(NxNixoComJob* job) {
  NxNixoComJob* held = Job();
  SetCurrentJob(job);
  return held;
}

// Id 0 only asks, so the stored id can never be reset to 0 through this call.
u32 NxCommunication::LastID(unsigned id) {
  if (id != 0) tLastReadId = id;
  return tLastReadId;
}

void NxCommunication::Destroy(NxNixoComJob*& job) {
  delete job;  // the payload object takes its job with it
  job = nullptr;
}

// New jobs without a model take the id from databaseId_; the calling thread's current job is
// already made and must be changed here. Jobs held by other threads keep the id they were given.
void NxCommunication::SetDatabaseid(short id) {
  databaseId_ = id;
  if (NxNixoComJob* job = Job(); job != nullptr && job->Job() != nullptr) {
    job->Job()->SetDatabaseId(id);
  }
}

u32 NxCommunication::CalculateSpaceFor(char typeId, const void* value, unsigned count) const {
  if (typeManager_ == nullptr) return 0;
  return typeManager_->DiskLenGet(typeId, value, NX_FORMAT_RECORD, count);
}

bool NxCommunication::IsPipeActive() const {
  return transport_ != nullptr && transport_->GetStat() == 0;
}

int NxCommunication::GetCommType() const {
  if (transport_ == nullptr) return 0;
  const Connection* connection = transport_->GetConnection();
  return connection != nullptr && connection->Kind() == NX_CONNECTION_LISTENING ? 2 : 1;
}

u32 NxCommunication::AsyncID() const {
  return transport_ != nullptr ? transport_->AsyncID() : 0;
}

// The unchanged mark is tested first, so it gives 0 even without a transport.
int NxCommunication::SetKeepAliveTimes(unsigned interval, unsigned timeout,
                                       unsigned useOSKeepAlive) {
  if (timeout == kTimeoutUnchanged) return 0;
  if (transport_ == nullptr) return ERR_NXC_INACTIVE;
  if (useOSKeepAlive != 0) {
    Connection* connection = transport_->GetConnection();
    // The connection takes the timeout first and the interval second, the reverse of this method's
    // parameters.
    return connection != nullptr ? connection->SetKeepAlive(timeout, interval) : ERR_NXC_INACTIVE;
  }
  // The first failure ends the chain, and properties set before it stay set. Keep-alive is
  // switched on last, when both times are in place.
  int rc = transport_->SetProperty(NX_PIPE_PING_INTERVAL, nullptr, interval);
  if (rc >= 0) rc = transport_->SetProperty(NX_PIPE_CLOSE_TIMEOUT, nullptr, timeout);
  if (rc >= 0) rc = transport_->SetProperty(NX_PIPE_KEEP_ALIVE, nullptr, 1);
  return rc;
}

int NxCommunication::GetKeepAliveTimes(unsigned& interval, unsigned& timeout) const {
  if (transport_ == nullptr) return ERR_NXC_INACTIVE;
  u32 ping = 0;
  u32 close = 0;
  int rc = transport_->GetProperty(NX_PIPE_PING_INTERVAL, nullptr, ping);
  if (rc >= 0) rc = transport_->GetProperty(NX_PIPE_CLOSE_TIMEOUT, nullptr, close);
  // Both values are read before either is handed out, so a failure leaves the caller's variables
  // untouched.
  if (rc < 0) return rc;
  interval = ping;
  timeout = close;
  return 0;
}

void NxCommunication::SetSecurity(NxSecurity* security) {
  // Setting the same object again must not reach ClearSecurity, which would destroy the very
  // security about to be kept.
  if (security == security_) return;
  ClearSecurity();
  security_ = security;
}

void NxCommunication::ClearSecurity() {
  NxSecurity* security = security_;
  // Cleared before the destructor runs, so security_ does not point at an object being destroyed.
  security_ = nullptr;
  if (security != nullptr) security->CallDestructor(nullptr);
}

NxNixoComJob* NxCommunication::GenerateNewJob(unsigned* id, unsigned size, unsigned secondId,
                                              NxCommJob* model, int async) {
  const u32 first = id != nullptr ? *id : 0;
  auto* job = new NxCommJob(nullptr, size);
  // Size 0 marks a job for reading. Such a job for the asynchronous id still gets the thread's
  // condition, because its reader has to wait on it.
  const bool forAsyncId = size != 0 && transport_ != nullptr && first == transport_->AsyncID();
  if (async == 0 && !forAsyncId) {
    job->SetCompletion(*TLSGetCondition());
  } else {
    job->SetFlags(static_cast<u16>(job->Flags() | kJobDeletedAfterSending));
  }
  // A reply takes service, database id and checksum setting from its request, not from this
  // communication, whose databaseId_ may differ.
  if (model != nullptr) {
    u16 kind = 0;
    u64 object = 0;
    model->GetComRegId(kind, object);
    job->SetService(kind, object, model->ServiceCode());
    job->SetDatabaseId(model->DatabaseId());
    job->SetChecksum(model->Checksum());
  } else {
    job->SetDatabaseId(databaseId_);
    job->SetChecksum(checkSums_);
  }
  job->SetIDs(first, secondId);
  job->SetStage(NxJOB_STAGE_IDLE);
  return new NxNixoComJob(job, typeManager_, this);
}

// With id null and a last id of 7 the message gets 7, the way to answer what was just read; with
// *id at 0 it gets a fresh id, because the last id is consulted only for a null pointer.
int NxCommunication::StartWriting(NxNixoComJob*& job, unsigned* id, unsigned secondId, int async,
                                  unsigned size) {
  job = nullptr;
  if (transport_ == nullptr) return ERR_NXC_INACTIVE;
  u32 messageId = id != nullptr ? *id : tLastReadId;
  if (messageId == 0) messageId = transport_->NextID();
  const u32 bytes = size == 0 ? kDefaultJobSize : NxJOB_HEADER_LENGTH + size;
  job = GenerateNewJob(&messageId, bytes, secondId, nullptr, async);
  if (id != nullptr) *id = messageId;
  NxNixoComJob* previous = Job();
  // A job left over from an earlier start is destroyed here, so pointers to it become invalid.
  // This is why one job must be ended before the next begins.
  if (previous != nullptr && previous != job) Destroy(previous);
  SetCurrentJob(job);
  // Writing moves the last id as well, so a following call with a null id continues the message
  // just started.
  tLastReadId = messageId;
  job->Job()->SetPos(NxJOB_HEADER_LENGTH);
  job->Job()->SetBodyLength(0);
  job->Job()->SetStage(NxJOB_STAGE_WRITABLE);
  return 0;
}

// The slot is not touched, so the request can stay the thread's current job while its reply is
// written. Without a request the reply has id 0 and this communication's own settings.
int NxCommunication::PrepareReplyFor(NxNixoComJob* request, NxNixoComJob*& reply) {
  reply = nullptr;
  if (transport_ == nullptr) return ERR_NXC_INACTIVE;
  NxCommJob* model = request != nullptr ? request->Job() : nullptr;
  u32 id = model != nullptr ? model->FirstID() : 0;
  reply = GenerateNewJob(&id, kDefaultJobSize, model != nullptr ? model->SecondID() : 0, model, 0);
  reply->Job()->SetPos(NxJOB_HEADER_LENGTH);
  reply->Job()->SetStage(NxJOB_STAGE_WRITABLE);
  return 0;
}

// The slot is cleared even for a null job, the state Send leaves behind once the transport owns
// the job.
void NxCommunication::EndWriting(NxNixoComJob*& job) {
  SetCurrentJob(nullptr);
  if (job != nullptr) Destroy(job);
}

// Callers must not use or end the job afterwards, whatever the result: EndWriting destroys it even
// when a check refused it.
int NxCommunication::WriteMessage(NxNixoComJob*& job, int returnCode, unsigned* /*id*/) {
  int rc = 0;
  if (!IsPipeActive()) {
    rc = ERR_NXC_DISCONNECT;
    if (base_ != nullptr) base_->RecordLastError(rc);
  } else if (job == nullptr || job->Job()->RegisteredObjectId() == 0) {
    rc = ERR_NXC_NO_SERVICE;
  } else if (job->Job()->Stage() != NxJOB_STAGE_WRITABLE) {
    rc = ERR_NXC_STATUS;
  }
  if (rc == 0) rc = Send(job, returnCode);
  EndWriting(job);
  return rc;
}

// Needs no registered object id, unlike WriteMessage. EndWriting also clears a request from the
// thread's slot without destroying it, so whoever holds the request must still end its reading.
int NxCommunication::Reply(NxNixoComJob*& job, int returnCode, unsigned* /*id*/) {
  int rc = 0;
  if (!IsPipeActive()) {
    rc = ERR_NXC_DISCONNECT;
  } else if (job == nullptr || job->Job()->Stage() != NxJOB_STAGE_WRITABLE) {
    rc = ERR_NXC_STATUS;
  }
  if (rc == 0) rc = Send(job, returnCode);
  EndWriting(job);
  return rc;
}

int NxCommunication::Send(NxNixoComJob*& job, int returnCode) {
  NxCommJob* commJob = job->Job();
  // Only a client names its transaction. The id stays 0 when the base is not opened or has no
  // transaction to name; in other modes the job's field is left as it is.
  if (base_ != nullptr && base_->GetCommMode() == NxCM_CLIENT) {
    u32 transaction = 0;
    // A base without a transaction yet names none: making its default
    // transaction here would send that one's registration from inside
    // this send. (A dictionary always works in its default transaction.)
    const bool dictionary = base_->cast2NxClassDict() != nullptr;
    const bool current = !dictionary && pNIXO != nullptr && pNIXO->CurrentTransaction() != nullptr;
    if (base_->GetState() == NxOPENED && (current || base_->GetDefaultTransaction() != nullptr)) {
      if (NxTransactionResource* resource = base_->CurrentTransactionResource()) {
        transaction = static_cast<u32>(resource->GetServerTransaction());
      }
    }
    commJob->SetTransactionId(transaction);
  }
  // Encryption can change the body length, so it has to come before the header is written.
  int rc = _Encrypt(commJob, 1);
  if (rc < 0) return rc;
  rc = commJob->WriteHeader(typeManager_, GetPartnersProtocol(), returnCode,
                            static_cast<int>(NxJOB_HEADER_LENGTH));
  if (rc < 0) return rc;
  commJob->SetStage(NxJOB_STAGE_IDLE);
  const bool transportOwnsIt = (commJob->Flags() & NX_JOB_SELF_DELETING) != 0;
  if (transportOwnsIt) {
    // The transport deletes the job once sent, and may do so before Send
    // returns: forget it first.
    SetCurrentJob(nullptr);
    job = nullptr;
  }
  // With 1 the job remains this side's, and EndWriting destroys it right after the return, so the
  // transport must be finished with it by then.
  return transport_->Send(commJob, transportOwnsIt ? 0 : 1);
}

// Id 0 is passed on as it is: no fresh id is drawn and the thread's last id stays until ReadHeader
// records the one that arrived.
int NxCommunication::StartReading(NxNixoComJob*& job, unsigned* id, unsigned secondId) {
  job = nullptr;
  if (transport_ == nullptr) return ERR_NXC_INACTIVE;
  u32 first = id != nullptr ? *id : 0;
  job = GenerateNewJob(&first, 0, secondId, nullptr, 0);
  NxNixoComJob* previous = Job();
  if (previous != nullptr && previous != job) Destroy(previous);
  SetCurrentJob(job);
  job->Job()->SetStage(NxJOB_STAGE_READING);
  return 0;
}

int NxCommunication::ReadHeader(NxCommJob* job, NxEventType& type) {
  if (job->Stage() == NxJOB_STAGE_WRITABLE) return ERR_NXC_STATUS;
  const int rc = job->ReadHeader(type, typeManager_, static_cast<int>(NxJOB_HEADER_LENGTH));
  // Below 0x500 the field carries nothing usable. A partner whose version is still unknown counts
  // as 0 and is treated the same way.
  if (GetPartnersProtocol() < NxJOB_PROTOCOL_TRANSACTION_ID) job->SetTransactionId(0);
  // Recorded even when the header was refused. StartWriting with a null id later picks this value
  // up, which ties an answer to the message read.
  LastID(job->FirstID());
  return rc;
}

// Reads no fields: it only moves the position past the header, and a null answer means that
// position cannot be reached.
int NxCommunication::ReadBody(NxCommJob* job) {
  return job->SetPos(NxJOB_HEADER_LENGTH) != nullptr ? 0 : ERR_NXC_PROTOCOL;
}

int NxCommunication::EndReading(NxNixoComJob*& job) {
  // With a null job only the slot is cleared: a caller that keeps its jobs
  // itself frees the thread for another one.
  SetCurrentJob(nullptr);
  if (job == nullptr) return 0;
  // Taken before Destroy, since the code lives in the job.
  const int rc = job->Job() != nullptr ? job->Job()->ReturnCode() : 0;
  Destroy(job);
  return rc;
}

namespace {
// A broken pipe fails every thread's read at once: their records of the
// handle's last error are taken one at a time.
std::mutex gReadFailureLock;
}  // namespace

void NxCommunication::RecordReadFailure(int code) {
  if (base_ == nullptr) return;
  const NxBaseState state = base_->GetState();
  std::lock_guard<std::mutex> hold(gReadFailureLock);
  // In other states, such as while the handle is closing, the failure is left out of the handle's
  // last error.
  if (state == NxOPENED || state == NxCONNECTED) base_->RecordLastError(code);
}

int NxCommunication::RecordedReadFailure() const {
  if (base_ == nullptr) return 0;
  std::lock_guard<std::mutex> hold(gReadFailureLock);
  return base_->GetLastBaseError();
}

int NxCommunication::PeekMessage(NxNixoComJob*& job, unsigned* id, unsigned secondId) {
  job = nullptr;
  if (transport_ == nullptr) return ERR_NXC_INACTIVE;
  u16 received = 0;
  // Asked before a job is made, so an empty pipe leaves the thread's current job alone. Once a
  // message is there, StartReading destroys that job.
  int rc = transport_->HasBeenReceived(id != nullptr ? *id : 0, secondId, received);
  if (rc < 0) return rc;
  if (received == 0) return ERR_NXC_EMPTY;
  rc = StartReading(job, id, secondId);
  if (rc < 0) return rc;
  rc = transport_->Receive(job->Job(), 0);
  // The message may be gone between the question and this call; the caller then sees the same
  // result as for an empty pipe.
  if (rc == ERR_NXC_WOULD_BLOCK) rc = ERR_NXC_EMPTY;
  NxEventType type = NxEVENT_ORDINARY;
  if (rc == 0) rc = ReadHeader(job->Job(), type);
  // A peeked message is read like any other: its fields are never seen
  // encrypted.
  if (rc == 0) rc = _Encrypt(job->Job(), 2);
  // The header comes first because decryption takes the body length from the job, and the position
  // is set last because decryption may resize the file.
  if (rc == 0) rc = ReadBody(job->Job());
  if (rc < 0) {
    // The job's own return code is ignored here: the caller gets the reason the peek failed, and a
    // null job.
    EndReading(job);
    return rc;
  }
  job->Job()->SetStage(NxJOB_STAGE_READABLE);
  return 0;
}

// Works on the body alone; the header bytes stay as they are. The security either changes the body
// where it lies or delivers it in another buffer, and the job's length follows the result.
int NxCommunication::_Encrypt(NxCommJob* job, int direction) {
  if (security_ == nullptr || (security_->flags & NxSECURITY_ACTIVE) == 0) return 0;
  MemFile* file = job->Data();
  const u32 length = job->BodyLength();
  // The length must be covered by bytes really present: a body length of 100 with only 60 bytes
  // behind the header gives ERR_NXC_PROTOCOL before any buffer is laid over the file.
  if (file == nullptr || static_cast<u32>(file->SizeGet()) < NxJOB_HEADER_LENGTH + length) {
    return ERR_NXC_PROTOCOL;
  }
  NxEncryptionBuffer input(file->GetPtr(0), NxJOB_HEADER_LENGTH, length, NxRAW_BORROW);
  NxEncryptionBuffer output(nullptr, 0, 0, NxRAW_COPY);
  NxEncryptionProperties properties =
      security_->encryption != nullptr ? security_->encryption->properties : 0;
  // Working in place is requested only from an encryption that declares itself able to do it.
  if ((properties & NX_ENC_PROPS_IN_PLACE_ABLE) != 0) properties |= NX_ENC_PROPS_IN_PLACE;
  NxEncryptionBufferInterface* in = &input;
  NxEncryptionBufferInterface* out = &output;
  const int rc = direction == 1 ? security_->Encrypt(in, out, properties)
                                : security_->Decrypt(in, out, properties);
  if (rc < 0) return rc;
  if (out == nullptr) return ERR_NX_ENCRYPTION_IMPLEMENTATION_IS_NOT_CORRECT;
  const u32 result = out->GetDataLen();
  // The security tells by out which way it went. From a body of 100, a result of 90 in place cuts
  // the file to the header plus 90, and 112 in place is refused; 112 in a separate buffer first
  // grows the file and is then copied.
  if (out == in) {
    // In place: the bytes are where they were; only a shorter body fits.
    if (result > length) return ERR_NX_ENCRYPTION_IMPLEMENTATION_IS_NOT_CORRECT;
    if (result < length && (properties & NX_ENC_PROPS_IN_PLACE) != 0) {
      file->SizeSet(static_cast<int>(NxJOB_HEADER_LENGTH + result));
    }
  } else {
    if (file->SizeSet(static_cast<int>(NxJOB_HEADER_LENGTH + result)) < 0) {
      return ERR_NXC_DATA_LOST;
    }
    // The target is fetched after the resize, not before. An empty result skips the copy, because
    // memcpy must not be given a null pointer even for zero bytes.
    if (result != 0) std::memcpy(file->GetPtr(NxJOB_HEADER_LENGTH), out->GetData(), result);
  }
  // Later steps rely on this length, not on the one before encryption: the header when sending,
  // the reader of the fields when receiving.
  job->SetBodyLength(result);
  return 0;
}
