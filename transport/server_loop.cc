// The server's main loop, its operator callbacks and console commands, and
// its shutdown.
#include <cstdio>
#include <cstring>

#include "inc/internal/nxmxpipe.h"
#include "inc/internal/nxpacket.h"
#include "inc/internal/nxserver.h"
#include "inc/nxcond.h"
#include "inc/nxerror.h"
#include "inc/nxsmpio.h"
#include "inc/tools/nxsyslog.h"
#include "transport/trace.h"

namespace {
constexpr int kLogStopped = 8;
constexpr size_t kLineBuffer = 1024;
}  // namespace

// Waits without a time limit until the process counter is zero; a process that never counts itself
// out holds the server here. Only then are commInfos and slotTable deleted.
NxServer::~NxServer() {
  ConsoleLine("All processes signaled, waiting for all processes terminating.");
  if (processCounter != nullptr) {
    processCounter->WaitForZero(NxCOND_INFINITE);
    delete processCounter;
    processCounter = nullptr;
  }
  ConsoleLine("All processes killed.");
  NxSystemLog()->LogPermanent(kLogStopped, "Stopped");
  delete[] commInfos;
  commInfos = nullptr;
  listeningProtocols = 0;
  delete slotTable;
  slotTable = nullptr;
  // The Server destructor closes the listeners and drops what is left;
  // the callbacks of this class are not called any more by then.
}

void NxServer::Run() {
  InstallHandlers();
  // A shutdown asked for before Run skips the loop and goes straight to ending the processes.
  if (ShutdownCount() == 0) {
    for (;;) {
      WaitForEvent();
      if (ShutdownCount() == 0) continue;
      // A refusal does not reset the shutdown count, so the question is put again after each later
      // WaitForEvent until the answer is 0.
      if (CanBeTerminated() == 0) break;
      ConsoleLine("Cannot terminate server, as some databases are beeing backed up.");
      ConsoleLine("End the external backup and shut down then.");
    }
  }
  ConsoleLine("Shutdown server.");
  KillAllProcesses();
  nxtransport::Trace(NX_TRACE_SERVER_LIFE, "all Processes killed");
  DeinstallHandlers();
}

int NxServer::WaitForEvent() {
  // waitSeconds also limits how long a shutdown from another thread can go unnoticed when no
  // socket is active.
  const int rc = ForceActiveCommunication(waitSeconds);
  if (rc == ERR_NXC_INVALID_PARAM) ShutDown();  // no socket left to wait on
  return rc;
}

// The count only grows and is atomic, so any thread may ask, and asking twice does no harm.
void NxServer::ShutDown() { shutdownCounter.fetch_add(1, std::memory_order_acq_rel); }

void NxServer::InstallHandlers() { the_serv.store(this, std::memory_order_release); }

void NxServer::DeinstallHandlers() {
  NxServer* self = this;
  // Clears the_serv only if it still points to this server; one installed later stays. The
  // exchange overwrites its first argument on failure, hence the local copy.
  the_serv.compare_exchange_strong(self, nullptr, std::memory_order_acq_rel);
}

int NxServer::OnAbortRequest() {
  // Only the first request is announced, but each one is counted.
  if (ShutdownCount() == 0) ConsoleLine("Signal received.");
  ShutDown();
  return 1;
}

// Returns 0 without output when there is no debugger or its mask is 0, and 1 after the dump.
int NxServer::OnDebugRequest() {
  smp_debug* debugger = GetDebugger();
  if (debugger == nullptr || debugger->GetMask() == 0) return 0;
  ConsoleLine("On Debug Request");
  Communication::_Debug();
  return 1;
}

void NxServer::OnShutdownListener(void* data) {
  char line[kLineBuffer];
  // data is read as the service name, a C string; null gives an empty name. A line too long for
  // the buffer is cut at 1023 characters.
  std::snprintf(line, sizeof line, "Shutting service %s down.",
                data != nullptr ? static_cast<const char*>(data) : "");
  ConsoleLine(line);
}

void NxServer::OnDisconnect(Communication* /*communication*/, void* /*data*/) {}

int NxServer::HeapFunc(int /*kind*/, char* /*text*/, unsigned& /*a*/, unsigned& /*b*/,
                       unsigned& /*c*/) {
  return 0;
}

int NxServer::DoWork(NxProcess*& /*process*/, void* /*thread*/) {
  ConsoleLine("DoWork");
  return 0;
}

// Hands out the server's own array with its length as the result. The caller must not delete it or
// use it after the server is gone.
u32 NxServer::GetCommInfos(NxCommInfo*& array) {
  array = commInfos;
  return listeningProtocols;
}

int NxServer::SetVerbose(short /*level*/, short /*mode*/) { return 0; }

// Names must match exactly, including case. Returns 0 for a known command and -1 for null or an
// unknown one.
int NxServer::Command(const char* command, unsigned slotId) {
  if (command == nullptr) return -1;
  if (std::strcmp(command, "shutdown") == 0) {
    (void)KillProcess(slotId);  // the asking process lets go; the server ends all the same
    ShutDown();
    return 0;
  }
  if (std::strcmp(command, "dontKeepAlive") == 0) {
    ConsoleLine("Disabling keepAlive");
    ControlSocketCloseWhenDebugging(0);
    return 0;
  }
  if (std::strcmp(command, "keepAlive") == 0) {
    ConsoleLine("Re-enabling keepAlive");
    ControlSocketCloseWhenDebugging(2);
    return 0;
  }
  return -1;
}

// The leading :: is needed: without it the method would call itself without end.
const u8* NxServer::GetOldPacketForProtocolError() { return ::GetOldPacketForProtocolError(); }

void NxServer::InitOldPacketForProtocolError() { ::InitOldPacketForProtocolError(); }
