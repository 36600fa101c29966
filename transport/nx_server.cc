// The server with processes: construction and its listeners, the accept
// path, slots, and the kill paths.
#include <cstdio>
#include <cstring>
#include <new>

#include "inc/internal/nxconnection.h"
#include "inc/internal/nxprotocol.h"
#include "inc/internal/nxserver.h"
#include "inc/internal/nxtlssocket.h"
#include "inc/nxcond.h"
#include "inc/nxerror.h"
#include "inc/nxsmpio.h"
#include "inc/tools/nxhooks.h"
#include "inc/tools/nxmsgbox.h"
#include "inc/tools/nxsyslog.h"
#include "transport/trace.h"

std::atomic<NxServer*> the_serv{nullptr};

namespace {
// Shared by every server of the process; 0 is never handed out.
std::atomic<u32> g_lastSlotId{0};

// System-log levels of the server's entries.
constexpr int kLogStarting = 7;
constexpr int kLogListenFailure = 9;
constexpr int kHostBuffer = 256;
constexpr int kLineBuffer = 1024;

const char kApplicationName[] = "Karvelo Server";

// Calls act for every process of the table. The next process is fetched
// before act runs, so act may remove the process it is given (and only
// that one). REQUIRES: "Server CS" held.
template <typename Act>
void ForEachProcess(NxProcessSlotTable* table, Act act) {
  if (table == nullptr) return;
  NxHashIterator it;
  for (NxProcess* process = table->First(it); process != nullptr;) {
    NxProcess* following = table->Next(it);
    act(process);
    process = following;
  }
}

char* Copy(const char* text) {
  if (text == nullptr) text = "";
  const size_t size = std::strlen(text) + 1;
  char* copy = new (std::nothrow) char[size];
  if (copy != nullptr) std::memcpy(copy, text, size);
  return copy;
}

}  // namespace

NxServer::NxServer(const char* service, smp_io* serverConsole)
    : Server(serverConsole), slotTable(new (std::nothrow) NxProcessSlotTable()) {
  InitOldPacketForProtocolError();
  nxtransport::Trace(NX_TRACE_SERVER_LIFE, "NxServer::NxServer");
  serviceName[0] = '\0';
  superuserName[0] = '\0';
  // The superuser name is "_" + service in a buffer of the same size: a
  // longer name is refused rather than cut or overrun.
  const size_t length =
      service != nullptr ? strnlen(service, NX_SERVER_MAX_SERVICE_NAME + 1) : 0;
  const bool nameFits = service != nullptr && length <= NX_SERVER_MAX_SERVICE_NAME;
  if (nameFits) {
    std::memcpy(serviceName, service, length + 1);
    superuserName[0] = '_';
    std::memcpy(superuserName + 1, service, length + 1);
  }
  int protocols = 0;
  (void)Protocol::Get(0, &protocols);
  if (protocols > 0) commInfos = new (std::nothrow) NxCommInfo[protocols];

  NxSystemLog()->SetApplicationName(kApplicationName);
  NxSystemLog()->LogPermanent(kLogStarting, "Starting on %s", service != nullptr ? service : "");

  if (!nameFits) {
    Protocol* first = Protocol::Get(0, nullptr);
    ReportListenFailure(service != nullptr ? service : "", first != nullptr ? first->Name() : "",
                        ERR_NXC_SERVICE);
  } else {
    for (int i = 0; Protocol* protocol = Protocol::Get(i, nullptr); ++i) {
      int rc = DoListen(serviceName, protocol->Name(), serviceName, 0);
      if (rc < 0) {
        ReportListenFailure(serviceName, protocol->Name(), rc);
        continue;
      }
      if (commInfos != nullptr && static_cast<int>(listeningProtocols) < protocols) {
        NxCommInfo& info = commInfos[listeningProtocols];
        char host[kHostBuffer] = "";
        NxGetHostname(host, sizeof host);
        host[sizeof host - 1] = '\0';
        info.protocol = Copy(protocol->Name());
        info.host = Copy(host);
        info.service = Copy(serviceName);
      }
      ++listeningProtocols;
      nxtransport::Trace(NX_TRACE_SERVER_LIFE, "Listening using protocol %s", protocol->Name());
      // The superuser's listener leaves the machine only for clients whose
      // certificate the client CA signed.
      const bool superuserAway = transportSecurity->tls &&
                                 transportSecurity->requireClientCertificate &&
                                 !transportSecurity->caFile.empty();
      rc = DoListenSecured(superuserName, protocol->Name(), superuserName, !superuserAway);
      if (rc < 0) {
        ReportListenFailure(superuserName, protocol->Name(), rc);
        shutdownCounter.store(1);
        break;
      }
    }
  }
  if (listeningProtocols == 0) shutdownCounter.store(1);
  processCounter = new (std::nothrow) NxResourceWatcher();
}

void NxServer::ReportListenFailure(const char* service, const char* protocol, int code) {
  char text[kLineBuffer];
  std::snprintf(text, sizeof text, "Could not listen on %s/%s: %s (%d)", service, protocol,
                Communication::ErrorString(code), code);
  ConsoleLine(text);
  NxSystemLog()->LogPermanent(kLogListenFailure, "%s", text);
  (void)NxMessage()->Box(kApplicationName, 0, "%s", text);  // shows nothing here; the answer is not needed
}

void NxServer::ConsoleLine(const char* text) {
  if (consoleStream == nullptr) return;
  // Lines come from the main loop and from worker threads: one at a time.
  NxServerLock lock(this, "ConsoleLine");
  *consoleStream << text << endl;
}

void NxServer::ShowMsg(const char* text, const char* prefix, int /*unused*/) {
  char line[kLineBuffer];
  std::snprintf(line, sizeof line, "%s : %s", prefix != nullptr ? prefix : "",
                text != nullptr ? text : "");
  ConsoleLine(line);
}

Communication* NxServer::OnAccept(Connection* accepted, void* data) {
  Communication* communication = nullptr;
  if (data == serviceName) {
    communication = HandleListenRequest(accepted, NxPROCESS_CLIENT);
  } else if (data == superuserName) {
    communication = HandleListenRequest(accepted, NxPROCESS_SUPERUSER);
    if (communication != nullptr) {
      char line[kLineBuffer];
      std::snprintf(line, sizeof line, "Superuser from %s", communication->NamePartnersHost());
      ConsoleLine(line);
    }
  } else {
    nxtransport::Trace(NX_TRACE_SERVER_WRONG, "Something is wrong");
    if (accepted != nullptr) Connection::FreeConnection(&accepted);
    return nullptr;
  }
  if (communication != nullptr) {
    nxtransport::Trace(NX_TRACE_SERVER_KILL, "accepting client on %s", serviceName);
  }
  return communication;
}

Communication* NxServer::HandleListenRequest(Connection* accepted, NxProcessType type) {
  CleanProcessTable();
  Communication* communication = nullptr;
  const int rc = Communication::Use(accepted, communication);
  if (rc < 0 || communication == nullptr) {
    if (rc < 0) {
      char line[kLineBuffer];
      std::snprintf(line, sizeof line, "Error when accepting client: %s",
                    Communication::ErrorString(rc));
      ConsoleLine(line);
    }
    // A pipe that came back owns the connection.
    if (communication != nullptr) {
      communication->Release();
    } else if (accepted != nullptr) {
      Connection::FreeConnection(&accepted);
    }
    return nullptr;
  }
  communication->SetOwner(nullptr);
  int timeout = 0;
  const char* sections[] = {"servers", "nxserver", nullptr};
  if (NxConfigGetInt("timeOut", timeout, sections) == 0) {
    Communication::SetDefaultTimeout(communication, timeout);
  }
  if (FindNewSlot(communication, type) == nullptr) {
    communication->Release();
    return nullptr;
  }
  return communication;
}

NxProcess* NxServer::MakeNewProcess(Communication* communication, unsigned slotId,
                                    NxProcessType type) {
  return new (std::nothrow) NxProcess(communication, this, slotId, type);
}

u32 NxServer::LastSlotId() { return g_lastSlotId.load(std::memory_order_relaxed); }
void NxServer::SetLastSlotId(u32 value) { g_lastSlotId.store(value, std::memory_order_relaxed); }

NxProcess* NxServer::FindNewSlot(Communication* communication, NxProcessType type) {
  if ((type == NxPROCESS_CLIENT || type == NxPROCESS_SUPERUSER) && communication == nullptr) {
    ShowMsg("Internal error.", kApplicationName, 0);
    return nullptr;
  }
  // The lock covers the choice of the id, the making of the process and its
  // entry: a worker thread of the new process that kills it at once waits
  // until it can be found.
  NxServerLock lock(this, "FindNewSlot");
  if (slotTable == nullptr) return nullptr;
  // After the id wraps, ids still in use are passed by: among one more
  // ids than there are entries one is free.
  u32 id = g_lastSlotId.load(std::memory_order_relaxed);
  for (u64 tries = 0; tries <= slotTable->GetNum(); ++tries) {
    id = id + 1 == 0 ? 1 : id + 1;
    if (!slotTable->Contains(id)) break;
  }
  g_lastSlotId.store(id, std::memory_order_relaxed);
  // The entry is made first, so that a process is never made that could
  // not be entered.
  int rc = slotTable->Insert(id, nullptr);
  NxProcess* process = nullptr;
  if (rc == 0) {
    process = MakeNewProcess(communication, id, type);
    if (process == nullptr) {
      (void)slotTable->Delete(id);
      ShowMsg("The process or its threads cannot be created.", kApplicationName, 0);
      return nullptr;
    }
    rc = slotTable->Insert(id, process);  // replaces the value: no allocation
  }
  nxtransport::Trace(NX_TRACE_SERVER_LIFE, "new process slot assigned  (PID %u): err = %d", id, rc);
  if (rc < 0) return nullptr;
  if (processCounter != nullptr) processCounter->IncrementCounter();
  return process;
}

NxProcess* NxServer::GetFirstProcess() { return slotTable != nullptr ? slotTable->First() : nullptr; }
NxProcess* NxServer::GetNextProcess() { return slotTable != nullptr ? slotTable->Next() : nullptr; }

NxProcess* NxServer::GetProcess(unsigned slotId) {
  // Worker threads enter and remove processes meanwhile.
  NxServerLock lock(this, "GetProcess");
  return slotTable != nullptr ? slotTable->Get(slotId) : nullptr;
}

int NxServer::ProcessCount() const { return processCounter != nullptr ? processCounter->Counter() : 0; }

void NxServer::CleanProcessTable() {
  NxServerLock lock(this, "CleanProcessTable");
  ForEachProcess(slotTable, [this](NxProcess* process) {
    if (process->CheckAlive() != 0 || process->RaiseDeadCheckCount() < 2) return;
    (void)slotTable->Delete(process->SlotId());
    DestroyProcess(process);
    ShowMsg("Found dead process.", kApplicationName, 0);
  });
}

void NxServer::DestroyProcess(NxProcess* process) {
  Communication* communication = process->GetCommunication();
  if (communication != nullptr) {
    communication->ForceClose();
    delete process;  // its destructor finds no process for the communication any more
    Server::DoDisconnect(communication);
    communication->Release();
  } else {
    delete process;
  }
  if (processCounter != nullptr) processCounter->DecrementCounter();
}

int NxServer::KillProcess(unsigned slotId) {
  NxProcess* process = nullptr;
  EnterCS("KillProcess");
  process = slotTable != nullptr ? slotTable->Get(slotId) : nullptr;
  if (process == nullptr) {
    LeaveCS("KillProcess");
    return ERR_NX_ILLEGAL_PARAMETER;
  }
  if (process->GetProcessInfo("terminatable") == nullptr) {
    char line[kLineBuffer];
    std::snprintf(line, sizeof line,
                  "Killing process %u rejected because an external backup is runing.", slotId);
    ConsoleLine(line);
    LeaveCS("KillProcess");
    return ERR_NX_BACKUP_RUNNING;
  }
  // A process without holders ends with this kill as well: a count that
  // wrapped below zero would keep it for ever.
  if (process->DecThreadCount() != 0) {
    LeaveCS("KillProcess");
    return 0;
  }
  (void)slotTable->Delete(slotId);
  LeaveCS("KillProcess");
  DestroyProcess(process);
  return 0;
}

int NxServer::ReallyKillProcess(unsigned slotId) {
  NxServerLock lock(this, "ReallyKillProcess");
  NxProcess* process = slotTable != nullptr ? slotTable->Get(slotId) : nullptr;
  if (process == nullptr) {
    nxtransport::Trace(NX_TRACE_SERVER_KILL, "PID %u is not valid", slotId);
    return -1;
  }
  nxtransport::Trace(NX_TRACE_SERVER_KILL, "killing process PID %u", slotId);
  process->ReallyKill();
  return 0;
}

void NxServer::CloseCommunication(unsigned slotId) {
  NxServerLock lock(this, "CloseCommunication");
  NxProcess* process = slotTable != nullptr ? slotTable->Get(slotId) : nullptr;
  if (process != nullptr && process->GetCommunication() != nullptr) {
    process->GetCommunication()->ForceClose();
  }
}

int NxServer::DoDisconnect(Communication* communication) {
  // The user process is found among the live processes of the table, so
  // that a process being destroyed on another thread is never touched.
  NxServerLock lock(this, "NxServer::DoDisconnect");
  NxCommUser* user = communication != nullptr ? communication->Owner() : nullptr;
  NxProcess* found = nullptr;
  if (user != nullptr && slotTable != nullptr) {
    NxHashIterator it;
    for (NxProcess* process = slotTable->First(it); process != nullptr;
         process = slotTable->Next(it)) {
      if (static_cast<NxCommUser*>(process) == user) {
        found = process;
        break;
      }
    }
  }
  if (found == nullptr) {
    nxtransport::Trace(NX_TRACE_SERVER_KILL, "Disconnecting without Process!");
    return 0;
  }
  nxtransport::Trace(NX_TRACE_SERVER_KILL, "Disconnecting PID %u", found->SlotId());
  (void)KillProcess(found->SlotId());  // a refusal is reported on the console
  return 0;
}

void NxServer::KillAllProcesses() {
  NxServerLock lock(this, "KillAllProcesses");
  ForEachProcess(slotTable, [this](NxProcess* process) {
    if (process->GetCommunication() == nullptr) (void)KillProcess(process->SlotId());
  });
  ForEachProcess(slotTable, [this](NxProcess* process) {
    const unsigned id = process->SlotId();
    Communication* communication = process->GetCommunication();
    if (communication != nullptr &&
        (communication->Owner() == nullptr || process->EndsWithItsWorkers())) {
      (void)ReallyKillProcess(id);
    } else if (KillProcess(id) == 0 && slotTable->Contains(id)) {
      // Holders remain: their worker threads end once the connection is
      // closed, and take their holds away, so the shutdown does not wait
      // for a partner that stays connected.
      (void)ReallyKillProcess(id);
    }
  });
}

int NxServer::CanBeTerminated() {
  NxServerLock lock(this, "CanBeTerminated");
  int rc = 0;
  ForEachProcess(slotTable, [this, &rc](NxProcess* process) {
    if (process->GetProcessInfo("terminatable") != nullptr) return;
    const char* base = process->GetProcessInfo("baseName");
    char line[kLineBuffer];
    std::snprintf(line, sizeof line, "External backup running on database %s",
                  base != nullptr ? base : "");
    ConsoleLine(line);
    rc = ERR_NX_BACKUP_RUNNING;
  });
  return rc;
}
