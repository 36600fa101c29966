/*
 * Reads messages from the transport for both ends of a connection and hands them on as jobs. Both
 * ReadMessage versions take the same steps in order: StartReading, Receive, ReadHeader, _Encrypt,
 * ReadBody. The client's loops past information events, while the server's returns one request and
 * ends the job itself when a step after StartReading fails. The server side also looks up services
 * through the registry of base_ and shares one thread-local slot between SetCurrentProcess,
 * GetCurrentProcess and NxGetCurrentProcess.
 */
#include "clientserver/client_server_comm.h"

#include <cstdint>

#include "clientserver/com_reg_mgr.h"
#include "clientserver/comm_job.h"
#include "clientserver/nixo_com_job.h"
#include "inc/nxbase.h"
#include "inc/nxerror.h"
#include "inc/nxrefcontainers.h"

namespace {

// The process slot of a client-side communication: never set.
NxProcess* gNoProcess = nullptr;

// Null for a null base and also when the base's manager is not an NxComRegMgr, so callers need a
// single null test for all these cases.
NxComRegMgr* RegistryOf(NxBase* base) {
  return base != nullptr ? dynamic_cast<NxComRegMgr*>(base->GetNxCRMgr()) : nullptr;
}

}  // namespace

NxClientServerComm::NxClientServerComm(NxBase* base) : NxCommunication(base) {}

NxClientServerComm::~NxClientServerComm() = default;

// On failure the job is not ended here but stays with the caller, who must call EndReading even
// after an error, as NxClientServerConnection::Execute does.
int NxClientServerComm::ReadMessage(NxNixoComJob*& job, unsigned* id, unsigned secondId) {
  for (;;) {
    int rc = StartReading(job, id, secondId);
    if (rc == 0) rc = transport_->Receive(job->Job(), 1);
    if (rc < 0) {
      // Only a failure to start or to receive is recorded; errors from the header or the body are
      // returned without it.
      RecordReadFailure(rc);
      return rc;
    }
    NxCommJob* received = job->Job();
    NxEventType type = NxEVENT_ORDINARY;
    rc = ReadHeader(received, type);
    if (rc < 0) return rc;
    // Only a job still in the reading stage moves on; any other stage is left as it is.
    if (received->Stage() == NxJOB_STAGE_READING) received->SetStage(NxJOB_STAGE_READABLE);
    // This step must stay between header and body: ReadBody works on what it leaves behind.
    rc = _Encrypt(received, 2);
    if (rc == 0) rc = ReadBody(received);
    if (rc < 0) return rc;
    // Both conditions must hold for the message to be served here. An information event for
    // another class registration id is returned to the caller like a reply.
    if (type != NxEVENT_INFORMATION || received->ClassRegistrationId() != NxSERVICE_INFORMATION) {
      return 0;
    }
    // An information event sent while the request runs: served, and the
    // wait for the reply goes on.
    if (dispatcher_ != nullptr) dispatcher_->Execute(job);
    // The served event's job is ended before the next round, because StartReading is called again
    // with the same id pair. The pointer is tested again since it was passed to the dispatcher.
    if (job != nullptr) EndReading(job);
  }
}

// The refused operations leave their arguments untouched, so GetNumClients, for example, does not
// set count. Only GetLFInfo and DatabaseProperties clear their output pointer.
int NxClientServerComm::Connect(NxString&, char*, char*, char*, int) { return ERR_NX_ILLEGAL_USE; }
int NxClientServerComm::OpenDatabase(NxString&, short&, unsigned short, NxString&, unsigned char,
                                     unsigned short, NxString*, const NxParameterSet*) {
  return ERR_NX_ILLEGAL_USE;
}
int NxClientServerComm::CloseDatabase(short&) { return ERR_NX_ILLEGAL_USE; }
int NxClientServerComm::DeleteDatabase(NxString&, unsigned char) { return ERR_NX_ILLEGAL_USE; }
int NxClientServerComm::ConvertDatabase(NxString&, NxString&, const NxParameterSet*,
                                        unsigned char) {
  return ERR_NX_ILLEGAL_USE;
}
int NxClientServerComm::RecoverDatabase(NxString&, unsigned char) { return ERR_NX_ILLEGAL_USE; }
int NxClientServerComm::DefragmentDatabase(NxString&, const NxParameterSet*, unsigned) {
  return ERR_NX_ILLEGAL_USE;
}
int NxClientServerComm::ReorgDatabase(NxString&, unsigned char, const NxParameterSet*) {
  return ERR_NX_ILLEGAL_USE;
}
int NxClientServerComm::UpdateDatabase(NxString&, const NxParameterSet*) {
  return ERR_NX_ILLEGAL_USE;
}
int NxClientServerComm::ReIndexDatabase(NxString&, unsigned char, const NxParameterSet*) {
  return ERR_NX_ILLEGAL_USE;
}
int NxClientServerComm::VersAllDatabase(NxString&, const NxParameterSet*) {
  return ERR_NX_ILLEGAL_USE;
}
int NxClientServerComm::CopyDatabase(NxString&, NxString&, const NxParameterSet*) {
  return ERR_NX_ILLEGAL_USE;
}
int NxClientServerComm::MapDatabaseName(NxString&, NxString&) { return ERR_NX_ILLEGAL_USE; }
int NxClientServerComm::ExternalBackup(const NxString&, NxString&, NxString&, int) {
  return ERR_NX_ILLEGAL_USE;
}
int NxClientServerComm::IsNIXOFile(NxString&) { return ERR_NX_ILLEGAL_USE; }
int NxClientServerComm::GetLFInfo(const NxString&, unsigned char, NxLockFileInfo*& info) {
  // Cleared although the call fails, so that the caller cannot go on with an old pointer.
  info = nullptr;
  return ERR_NX_ILLEGAL_USE;
}
int NxClientServerComm::RemoveLF(const NxString&, unsigned char) { return ERR_NX_ILLEGAL_USE; }
int NxClientServerComm::GetNumClients(short&) { return ERR_NX_ILLEGAL_USE; }
int NxClientServerComm::GetClientName(NxString&, NxClientId&, short) { return ERR_NX_ILLEGAL_USE; }
int NxClientServerComm::SetClientName(const NxString&) { return ERR_NX_ILLEGAL_USE; }
int NxClientServerComm::AdjustServerThreads(short) { return ERR_NX_ILLEGAL_USE; }
NxProcess** NxClientServerComm::GetCurrentProcess() {
  // The caller gets a writable address, so the slot is cleared on each call in case something was
  // stored through it.
  gNoProcess = nullptr;
  return &gNoProcess;
}
int NxClientServerComm::GetServerConfiguration(NxConfig*) { return ERR_NX_ILLEGAL_USE; }
int NxClientServerComm::SetServerConfiguration(const NxConfig*) { return ERR_NX_ILLEGAL_USE; }
int NxClientServerComm::DatabaseProperties(unsigned, char, NxSet*, NxSet*& out) {
  out = nullptr;
  return ERR_NX_ILLEGAL_USE;
}
int NxClientServerComm::ForceNoRecovery(const NxString&) { return ERR_NX_ILLEGAL_USE; }
int NxClientServerComm::RestoreBackup(const NxString&, NxRestoreDesc&) { return ERR_NX_ILLEGAL_USE; }
int NxClientServerComm::ForceDisableReplication(const NxString&) { return ERR_NX_ILLEGAL_USE; }
int NxClientServerComm::CreateReplica(NxBase*, NxReplicatorDesc*, const NxParameterSet*,
                                      NxActionCallback*, NxExceptionCallback*,
                                      NxSlaveClientStateSaverInterface*,
                                      NxReplicatorTargetInterface*) {
  return ERR_NX_ILLEGAL_USE;
}
bool NxClientServerComm::IsSecureCommunicationStarted() const { return false; }
int NxClientServerComm::StartSecureCommunication(const NxString&, const NxString&,
                                                 const NxParameterSet*) {
  return ERR_NX_ILLEGAL_USE;
}
int NxClientServerComm::EndSecureCommunication() { return ERR_NX_ILLEGAL_USE; }

// The base class gets no database handle here, so GetService and GetServiceId answer
// ERR_NXC_DISCONNECT until base_ is set.
NxCommServer::NxCommServer(NxTypeMgr* typeManager, Communication* transport)
    : NxClientServerComm(nullptr) {
  typeManager_ = typeManager;
  transport_ = transport;
}

NxCommServer::~NxCommServer() = default;

// Each step runs only while rc is 0, so the first failure skips the rest and reaches the common
// exit that ends the job.
int NxCommServer::ReadMessage(NxNixoComJob*& job, unsigned* id, unsigned secondId) {
  int rc = StartReading(job, id, secondId);
  if (rc < 0) return rc;
  rc = transport_->Receive(job->Job(), 1);
  NxCommJob* received = job->Job();
  NxEventType type = NxEVENT_ORDINARY;
  // A receive that succeeded can still leave an error in the job itself, which must be seen before
  // the header is interpreted.
  if (rc == 0) rc = received->Result();
  if (rc == 0) rc = ReadHeader(received, type);
  if (rc == 0) rc = _Encrypt(received, 2);
  // The body of an asynchronous event is not read here; the job is returned with its header only.
  if (rc == 0 && type != NxEVENT_ASYNCHRONOUS) rc = ReadBody(received);
  if (rc < 0) {
    EndReading(job);
    return rc;
  }
  // The switch is only ever turned on here: a later request without a checksum does not turn it
  // off again.
  if (received->Checksum() != 0) checkSums_ = 1;
  received->SetStage(NxJOB_STAGE_READABLE);
  return 0;
}

int NxCommServer::FlushAllPipes() {
  // A current job means the thread is in the middle of a request, and a message read now would
  // take that job's place.
  if (Job() != nullptr) return 0;
  NxNixoComJob* job = nullptr;
  unsigned id = 0;
  if (PeekMessage(job, &id, 0) != 0) return 0;
  if (dispatcher_ != nullptr) dispatcher_->Execute(job);
  // The message is served: it must not stay the thread's current job, or
  // no later flush would look again.
  if (job != nullptr) EndReading(job);
  return 0;
}

int NxCommServer::GetService(u64 id, NxComReg*& service) {
  service = nullptr;
  NxComRegMgr* registry = RegistryOf(base_);
  // The output was cleared first, so a caller that gets this error sees null rather than an old
  // service.
  if (registry == nullptr) return ERR_NXC_DISCONNECT;
  return registry->GetService(id, service, 0, 0, nullptr);
}

int NxCommServer::GetServiceId(u16 classRegistrationId, NxString& name, u64& id) {
  id = 0;
  NxComRegMgr* registry = RegistryOf(base_);
  if (registry == nullptr) return ERR_NXC_DISCONNECT;
  return registry->GetServiceId(classRegistrationId, name, id);
}

NxProcess** NxCommServer::GetCurrentProcess() {
  return reinterpret_cast<NxProcess**>(GetThreadLocalCurrentProcess());
}

void NxCommServer::CheckForEvent() {}

// Null is an ordinary value here and clears the slot. For example, with an empty slot, passing p
// stores p and returns null; passing the all-ones value then returns p and leaves it stored.
// Passing the returned pointer back restores the earlier state.
NxProcess* NxCommServer::SetCurrentProcess(NxProcess* process) {
  void** slot = GetThreadLocalCurrentProcess();
  auto* previous = static_cast<NxProcess*>(*slot);
  if (reinterpret_cast<uintptr_t>(process) != ~static_cast<uintptr_t>(0)) *slot = process;
  return previous;
}

NxProcess* NxGetCurrentProcess() {
  return static_cast<NxProcess*>(*GetThreadLocalCurrentProcess());
}
