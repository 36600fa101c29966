// The communication base, the operations that make communications, the
// table of pipes, and the transport's start-up and tear-down.
#include <cstring>
#include <mutex>
#include <new>

#include "inc/internal/nxcomm.h"
#include "inc/internal/nxcommjob.h"
#include "inc/internal/nxconnection.h"
#include "inc/internal/nxmxpipe.h"
#include "inc/internal/nxprotocol.h"
#include "inc/internal/nxsocket.h"
#include "inc/internal/nxtlssocket.h"
#include "inc/internal/nxtransport.h"
#include "inc/nxcond.h"
#include "inc/nxerror.h"
#include "inc/nxhash.h"
#include "inc/nxsmpio.h"
#include "inc/nxsynch.h"
#include "inc/tools/memfile.h"
#include "inc/tools/nxconsole.h"
#include "inc/tools/nxerrortext.h"
#include "inc/tools/nxhooks.h"
#include "transport/trace.h"

namespace {

// The transport's process-wide state. Start-up and tear-down run under
// g_startStop, so two threads that connect first at once make one of each.
std::recursive_mutex g_startStop;
std::atomic<int> nx_lc_initialized{0};  // the start count
std::atomic<NxCritSect*> mxcs{nullptr};
std::atomic<NxAllMXPipes*> allMXPipes{nullptr};
std::atomic<NxKeepAliveThread*> pKeepAliveThread{nullptr};
NxResourceWatcher* pKeepAliveThreadWatcher = nullptr;  // guarded by g_startStop
bool g_initialized = false;                             // guarded by g_startStop

// Registers a new pipe with reference count 1. REQUIRES: "allMXPipes" held.
int Register(MXPipe* pipe) {
  // The count is set before the pipe enters the table, so that callers can Release it even when
  // Add fails.
  pipe->SetReferenceCount(1);
  NxAllMXPipes* table = allMXPipes.load();
  return table != nullptr ? table->Add(pipe) : ERR_NX_MEMORY;
}

}  // namespace

// These three pointers are null until Init has stored them and again after DeInit, so a caller
// that has not gone through Init must expect null.
NxCritSect* NxAllMXPipesSection() { return mxcs.load(std::memory_order_acquire); }
NxAllMXPipes* NxAllMXPipesTable() { return allMXPipes.load(std::memory_order_acquire); }
NxKeepAliveThread* NxKeepAlive() { return pKeepAliveThread.load(std::memory_order_acquire); }

int NxCommUser::FlushAllPipes() { return 0; }
int NxCommUser::HandleEvent() { return 0; }
NxCommUser::~NxCommUser() = default;

// The four texts must come from new[], and the object from new: the destructor frees them all.
NxCommInfo::~NxCommInfo() {
  delete[] protocol;
  delete[] host;
  delete[] service;
  delete[] text;
  delete object;
}

Communication::Communication() : timeoutHandler(&defaultTimeoutHandler) {}

Communication::~Communication() { state.store(NX_COMM_CLOSED); }

int Communication::Release() { return 0; }

bool Communication::IsEqual(sockaddr* address, Protocol* protocol) {
  return connection != nullptr && connection->IsEqual(address, protocol);
}

// Returns 1 for the same partner, 0 for another one and a negative code when the names cannot be
// resolved, so the result must not be read as a plain bool.
int Communication::IsMyPartner(const char* host, const char* service, const char* protocolName) {
  sockaddr* address = nullptr;
  Protocol* protocol = nullptr;
  const int rc = Resolve(host, service, protocolName, address, protocol);
  if (rc < 0) return rc;
  const int equal = IsEqual(address, protocol) ? 1 : 0;
  // Resolve leaves an address to free only when it succeeds; on failure it has freed it already.
  protocol->FreeAddress(&address);
  return equal;
}

bool Communication::IsOverTls() const {
  const Socket* socket = connection != nullptr ? connection->ReceivingSocket() : nullptr;
  return socket != nullptr && socket->IsSecure();
}

bool Communication::HasVerifiedPeerCertificate() const {
  const Socket* socket = connection != nullptr ? connection->ReceivingSocket() : nullptr;
  return socket != nullptr && socket->HasVerifiedPeerCertificate();
}

bool Communication::IsConnected() { return State() == NX_COMM_OPEN; }

int Communication::NamePartner(char* buffer, int length) {
  if (!IsConnected() || connection == nullptr || connection->SendingSocket() == nullptr) {
    // The 4 bytes are three question marks and the terminator. A shorter buffer is left untouched,
    // and the error is returned either way.
    if (buffer != nullptr && length >= 4) std::memcpy(buffer, "???", 4);
    return ERR_NXC_INVALID_PARAM;
  }
  return connection->SendingSocket()->NamePartner(buffer, length);
}

const char* Communication::NamePartnersHost() {
  if (!IsConnected() || connection == nullptr) return "not connected";
  return connection->NamePartnersHost();
}

// The base class moves no data: a derived communication has to override these calls, or each of
// them reports that it is inactive.
int Communication::Send(CommJob*, int) { return ERR_NXC_INACTIVE; }
int Communication::Receive(CommJob*, int) { return ERR_NXC_INACTIVE; }
int Communication::HasBeenReceived(u32, u32, u16&) { return ERR_NXC_INACTIVE; }

int Communication::ForceClose() {
  state.store(NX_COMM_CLOSED);
  return 0;
}

int Communication::HandleNetworkInput() { return owner != nullptr ? owner->HandleEvent() : 0; }

int Communication::GetStat() {
  // State 3 gives 1 and state 4 gives 2. A result of 0 means state 2 or a state outside 1 to 4,
  // which a caller cannot tell apart.
  switch (State()) {
    case 1: return 3;
    case 2: return 0;
    case 3: return 1;
    case 4: return 2;
    default: return 0;
  }
}

int Communication::SetProperty(u32, char*, u32) { return ERR_NX_NOT_IMPL; }
int Communication::GetProperty(u32, char*, u32&) { return ERR_NX_NOT_IMPL; }
int Communication::ControlCommand(int, char*, u32) { return ERR_NX_NOT_IMPL; }

u32 Communication::NextID() {
  // Lock-free: the thread whose exchange succeeds owns the id. A failed exchange reloads id with
  // the current count, and the loop checks it afresh.
  u32 id = idCounter.load(std::memory_order_relaxed);
  for (;;) {
    // 0 and the asynchronous id are never handed out: the count starts
    // again at 2.
    const u32 async = static_cast<u32>(asyncId.load(std::memory_order_relaxed));
    const bool restart = id == 0 || id == async;
    // After 4294967295 the count wraps to 0. The next call then hands out 2 and stores 3, so ids
    // repeat in a very long run.
    const u32 handed = restart ? 2 : id;
    if (idCounter.compare_exchange_weak(id, handed + 1, std::memory_order_relaxed)) return handed;
  }
}

u32 Communication::AsyncID() { return static_cast<u32>(asyncId); }

int Communication::SetDefaultTimeout(Communication* communication, int seconds) {
  if (communication == nullptr) return ERR_NXC_INACTIVE;
  // A timeout of 0 is raised to 1. The value is kept even without a connection, although the call
  // then returns ERR_NXC_INACTIVE.
  communication->defaultTimeout = seconds == 0 ? 1 : static_cast<u32>(seconds);
  if (communication->connection == nullptr) return ERR_NXC_INACTIVE;
  return communication->connection->SetDefaultTimeout(static_cast<int>(communication->defaultTimeout));
}

const char* Communication::ErrorString(int code) { return NxError(nullptr, nullptr, code, 1); }

// Fills one address in two steps, host and then service. On success the caller owns the address
// and must give it back through the returned protocol's FreeAddress.
int Communication::Resolve(const char* host, const char* service, const char* protocolName,
                           sockaddr*& address, Protocol*& protocol) {
  address = nullptr;
  protocol = Protocol::Find(protocolName);
  if (protocol == nullptr) return ERR_NXC_PROTOCOL_UNAVAILABLE;
  int rc = protocol->MakeAddress(&address);
  if (rc == 0) rc = protocol->ResolveHost(host, address);
  if (rc == 0) rc = protocol->ResolveService(service, address);
  if (rc != 0) {
    if (address != nullptr) protocol->FreeAddress(&address);
    // Callers test for negative codes only, so a positive code from the protocol is turned into
    // ERR_NXC_HOSTNAME.
    return rc < 0 ? rc : ERR_NXC_HOSTNAME;
  }
  return 0;
}

int Communication::Connect(const char* host, const char* service, const char* protocolName,
                           Communication*& out, const char* serverName, u16 replication) {
  out = nullptr;
  if (host == nullptr || service == nullptr || protocolName == nullptr) {
    return ERR_NXC_INVALID_PARAM;
  }
  // The first connect starts the transport by itself, so a caller need not call ___NxCommContext
  // before.
  if (Init() != 0) return ERR_NX_MEMORY;
  Connection* made = nullptr;
  // The client's keys are those of the server it asks for by name.
  const char* server = serverName != nullptr && *serverName != '\0' ? serverName : host;
  // The network connect may block, so it is done before the section of the pipe table is entered;
  // otherwise one slow partner would hold up everyone who needs the table.
  int rc = Connection::Connect(host, service, protocolName,
                               NxTransportSecurity::ForClient(server), made);
  if (rc < 0) return rc;
  NxCritSect* section = NxAllMXPipesSection();
  section->Begin();
  int result = 0;
  auto* pipe = new (std::nothrow) MXPipe(made, 1, 0, host, serverName, replication, result);
  if (pipe == nullptr) {
    section->Exit();
    // No pipe exists to take the connection over, so it is freed here. Once the pipe is made, the
    // failure path below releases only the pipe.
    Connection::FreeConnection(&made);
    return ERR_NX_MEMORY;
  }
  rc = Register(pipe);
  section->Exit();
  // The constructor reports through result and the table through rc. Either failure drops the
  // pipe, and the constructor's code is returned first.
  if (result < 0 || rc < 0) {
    pipe->Release();
    return result < 0 ? result : rc;
  }
  out = pipe;
  return 0;
}

namespace {
int UsePipe(Connection* connection, Communication*& out, int simple) {
  out = nullptr;
  if (Communication::Init() != 0) return ERR_NX_MEMORY;
  // A null connection still starts the transport and returns 0 with out null, so a result of 0
  // alone does not prove that there is a pipe.
  if (connection == nullptr) return 0;
  int result = 0;
  auto* pipe = new (std::nothrow) MXPipe(connection, 0, simple, nullptr, nullptr, 0, result);
  if (pipe == nullptr) return ERR_NX_MEMORY;
  // A simple pipe is marked open before it is registered, so a thread that finds it in the table
  // sees it open.
  if (simple != 0) pipe->SetOpen();
  int rc;
  {
    NxCritSectGuard guard(NxAllMXPipesSection());
    rc = Register(pipe);
  }
  if (simple != 0 && rc < 0) {
    pipe->Release();
    return ERR_NX_MEMORY;
  }
  out = pipe;
  return result < 0 ? result : rc;
}
}  // namespace

int Communication::Use(Connection* connection, Communication*& out) {
  return UsePipe(connection, out, 0);
}

int Communication::UseSimple(Connection* connection, Communication*& out) {
  return UsePipe(connection, out, 1);
}

// Only traces the timeout and returns 0. Direction 1 is named "send", any other value "recv".
int defaultTimeoutHandler(Communication* communication, int direction) {
  if (nxtransport::TraceWanted(NX_TRACE_PIPE) && communication != nullptr) {
    nxtransport::Trace(NX_TRACE_PIPE, "Connection with %s timed out for %s",
                       communication->NamePartnersHost(), direction == 1 ? "send" : "recv");
  }
  return 0;
}

// Builds the sections, the pipe table and the keep-alive thread once; later calls return 0 at
// once. Any result other than 0 means that the transport is not ready.
int Communication::Init() {
  std::lock_guard<std::recursive_mutex> lock(g_startStop);
  if (g_initialized) return 0;
  // Init itself counts as the first start, also when Connect or Use caused it.
  nx_lc_initialized.store(1);
  NxSetConnectionsSection(NxCritSect::Make("Connections"));
  nxtransport::Trace(NX_TRACE_PIPE, "Initializing MX Pipes");
  NxCritSect* section = NxCritSect::Make("allMXPipes");
  if (section == nullptr) return 1;
  mxcs.store(section);
  allMXPipes.store(new NxAllMXPipes());
  pKeepAliveThreadWatcher = new NxResourceWatcher();
  auto* thread = new NxKeepAliveThread(pKeepAliveThreadWatcher);
  // Stays at -3 when the configuration gives no other value.
  int boost = -3;
  const char* global[] = {nullptr};
  NxConfigGetInt("boostKeepAlive", boost, global);
  thread->SetPriority(long2NxThreadPriority(boost));
  if (GetDisableWin32PriorityBoost() != 0) thread->SetFlags(1);
  // The pointer is published before the thread runs, so code on that thread already gets it from
  // NxKeepAlive.
  pKeepAliveThread.store(thread);
  (void)thread->Start(nullptr);  // without the thread pipes only lose keep-alive
  g_initialized = true;
  return 0;
}

// Takes down what Init built, the keep-alive thread first, so that it no longer runs when the
// table and the sections go. Pipes still registered are closed and deleted without a look at their
// reference count, so pointers to them are invalid afterwards.
void Communication::DeInit() {
  std::lock_guard<std::recursive_mutex> lock(g_startStop);
  if (!g_initialized) return;
  if (NxKeepAliveThread* thread = pKeepAliveThread.load()) {
    thread->WakeUp(1);
    // Waits without a time limit until the watcher is down to zero; the thread object and the
    // watcher may be deleted only after that.
    pKeepAliveThreadWatcher->WaitForZero(NxCOND_INFINITE);
    NxThreadSwitchWithDelay(250);
    pKeepAliveThread.store(nullptr);
    delete thread;
  }
  delete pKeepAliveThreadWatcher;
  pKeepAliveThreadWatcher = nullptr;
  NxCritSect* section = mxcs.load();
  section->Begin();
  // With the table pointer null, a Register that comes later fails with ERR_NX_MEMORY instead of
  // using a table about to be deleted.
  NxAllMXPipes* table = allMXPipes.exchange(nullptr);
  // The walk starts again at First each time, because removing an entry would leave the shared
  // iterator on a deleted one.
  while (MXPipe* pipe = table->First()) {
    table->Remove(pipe);
    pipe->ForceClose();
    delete pipe;
  }
  delete table;
  mxcs.store(nullptr);
  section->Exit();
  delete section;
  // The exchange returns the old section, which is deleted only after the global pointer no longer
  // shows it.
  delete NxSetConnectionsSection(nullptr);
  nx_lc_initialized.store(0);
  g_initialized = false;
}

// Counts starts against stops: two starts bring the count to 2, the first stop lowers it to 1 and
// the second tears the transport down. The mutex has to be recursive, since Init and DeInit lock
// it again on the same thread.
void ___NxCommContext(int start) {
  std::lock_guard<std::recursive_mutex> lock(g_startStop);  // the count and the transport change together
  if (start != 0) {
    if (g_initialized) {
      nx_lc_initialized.fetch_add(1);
      return;
    }
    NetWorkInit(1);
    const int rc = Communication::Init();
    if (rc != 0) {
      if (smp_io* console = GetConsole()) *console << "Network Init failed " << endl;
    }
    return;
  }
  if (nx_lc_initialized.load() < 2) {
    Communication::DeInit();
    NetWorkInit(0);
  } else {
    nx_lc_initialized.fetch_sub(1);
  }
}

NxAllMXPipes::NxAllMXPipes() : table(new NxHashTable(NxHASH_VALUE_POINTER, nullptr)),
                               iterator(new NxHashIterator()) {
  table->SetExpectedSize(4096);
}

NxAllMXPipes::~NxAllMXPipes() {
  table->EmptyTable(nullptr);
  delete table;
  delete static_cast<NxHashIterator*>(iterator);
}

int NxAllMXPipes::Add(MXPipe* pipe) {
  // The key is the pipe's address itself, cast to the key type of the table; it must never be read
  // as text.
  const int rc = table->ChangeValue(reinterpret_cast<const char*>(pipe), pipe, 1, 0, nullptr);
  if (rc >= 0) ++count;
  return rc;
}

int NxAllMXPipes::Remove(MXPipe* pipe) {
  const int rc = table->DeleteValue(reinterpret_cast<const char*>(pipe), nullptr);
  // The count follows successful changes only, so removing a pipe that the table refuses to delete
  // leaves it as it was.
  if (rc >= 0) --count;
  return rc;
}

// First and Next share the table's single iterator, so only one walk can run at a time. Hold the
// section for the whole walk, and start no second one inside it.
MXPipe* NxAllMXPipes::First() {
  NxHashEntry* entry = table->FirstEntry(*static_cast<NxHashIterator*>(iterator));
  return entry != nullptr ? static_cast<MXPipe*>(table->GetValue(*entry)) : nullptr;
}

MXPipe* NxAllMXPipes::Next() {
  NxHashEntry* entry = table->NextEntry(*static_cast<NxHashIterator*>(iterator));
  return entry != nullptr ? static_cast<MXPipe*>(table->GetValue(*entry)) : nullptr;
}

void Communication::_Debug() {
  NxCritSect* section = NxAllMXPipesSection();
  NxAllMXPipes* table = NxAllMXPipesTable();
  if (section == nullptr || table == nullptr) return;
  // The pipe table's section is taken first, then the receive list's, which is left again before
  // the send section is entered. Code that holds one of the inner two and asks for the table could
  // deadlock with this.
  NxCritSectGuard guard(section);
  nxtransport::Trace(NX_TRACE_PIPE, "cur. number of MXP: %u", table->Count());
  int index = 0;
  for (MXPipe* pipe = table->First(); pipe != nullptr; pipe = table->Next(), ++index) {
    nxtransport::Trace(NX_TRACE_PIPE, "MXPipe[%d] Connection=%p (%s)", index,
                       static_cast<void*>(pipe->GetConnection()), pipe->NamePartnersHost());
    if (CommJobList* list = pipe->ReceiveList()) {
      NxCritSectGuard listGuard(list->Section());
      for (CommJob* job = list->FirstWaiting(); job != nullptr;
           job = static_cast<CommJob*>(job->GetNext())) {
        nxtransport::Trace(NX_TRACE_PIPE, "  waiting:   [%u/%u, %u:%s] ", job->FirstID(),
                           job->SecondID(), job->Size(), job->StrStatus());
      }
      for (CommJob* job = list->FirstReady(); job != nullptr;
           job = static_cast<CommJob*>(job->GetNext())) {
        nxtransport::Trace(NX_TRACE_PIPE, "  ready:   [%u/%u, %u:%s] ", job->FirstID(),
                           job->SecondID(), job->Size(), job->StrStatus());
      }
    }
    if (NxLinkedList* queue = pipe->SendQueue()) {
      NxCritSectGuard sendGuard(pipe->SendSection());
      for (auto* job = static_cast<CommJob*>(queue->GetHead()); job != nullptr;
           job = static_cast<CommJob*>(job->GetNext())) {
        nxtransport::Trace(NX_TRACE_PIPE, "  sending: [%u/%u, %u of %u] ", job->FirstID(),
                           job->SecondID(), job->Position(), job->Size());
      }
    }
  }
}
