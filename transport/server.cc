// The generic server: listeners, accepted communications, the socket list
// and one poll step over it; the accepter that stands for a listener.
#include <new>

#include "inc/internal/nxconnection.h"
#include "inc/internal/nxserver.h"
#include "inc/internal/nxsocket.h"
#include "inc/internal/nxtlssocket.h"
#include "inc/nxerror.h"
#include "inc/nxsynch.h"
#include "inc/tools/nxvarray.h"
#include "transport/trace.h"

namespace {
// The socket list's room at start, and the partner name of an accepted
// connection.
constexpr u32 kInitialSockets = 256;
constexpr int kPartnerText = 300;

// The list stores the pointers themselves, so Element gives the address of a slot. An empty result
// covers both a missing slot and a null entry.
Socket* SocketAt(NxLList* list, u32 index) {
  void* slot = list->Element(index);
  return slot == nullptr ? nullptr : *static_cast<Socket**>(slot);
}
}  // namespace

// The lists are allocated without exceptions and may be null. The constructor only traces this,
// which is why the methods test them before use.
Server::Server(smp_io* serverConsole)
    : consoleStream(serverConsole),
      section(NxCritSect::Make("Server CS")),
      communications(new (std::nothrow) NxLinkedList()),
      listeners(new (std::nothrow) NxLinkedList()),
      sockets(new (std::nothrow) NxLList(sizeof(Socket*), kInitialSockets, nullptr)),
      transportSecurity(std::make_unique<NxTransportSecurity>(NxTransportSecurity::ForServer())) {
  if (section == nullptr) nxtransport::Trace(NX_TRACE_SERVER_SETUP, "Could not make CS");
  if (communications == nullptr || listeners == nullptr || sockets == nullptr) {
    nxtransport::Trace(NX_TRACE_SERVER_SETUP, "Could not make lists");
  }
}

// Listeners go first so that nothing new is accepted, then the communications. Both steps use the
// section and the socket list, so these are deleted last.
Server::~Server() {
  if (listeners != nullptr) DoShutdownListeners();
  if (communications != nullptr) DoDisconnectAll();
  delete section;
  section = nullptr;
  delete sockets;
  sockets = nullptr;
}

void Server::EnterCS(const char* /*label*/) {
  if (section != nullptr) section->Begin();
}

void Server::LeaveCS(const char* /*label*/) {
  if (section != nullptr) section->Exit();
}

int Server::DoListen(const char* service, const char* protocol, void* data, int /*unused*/) {
  return DoListenSecured(service, protocol, data, false);
}

// Opens the listener, wraps it in an accepter and enters its socket into the poll list. A failure
// at any step undoes the earlier ones; success returns the result of Connection::Listen.
int Server::DoListenSecured(const char* service, const char* protocol, void* data,
                            bool loopbackOnly) {
  // InsertCommunication and RemoveCommunication take the same lock again on this thread, so it
  // must allow nested entry.
  NxServerLock lock(this, "Server::DoListen");
  auto* item = new (std::nothrow) AccepterItem(data);
  if (item == nullptr) return ERR_NX_MEMORY;
  const int rc =
      Connection::Listen(service, protocol, *transportSecurity, loopbackOnly, item->connection);
  if (rc < 0) {
    delete item;
    return rc;
  }
  auto* accepter = new (std::nothrow) CommAccepter(this, item);
  if (accepter == nullptr || listeners == nullptr) {
    // The accepter only borrows the connection, so deleting it does not close the listener. That
    // is done through the item.
    delete accepter;
    Connection::FreeConnection(&item->connection);
    delete item;
    return ERR_NX_MEMORY;
  }
  listeners->Append(item);
  const int inserted = InsertCommunication(accepter);
  if (inserted < 0) {
    // A listener the poll cannot see would never accept anything.
    listeners->RemoveItem(item);
    // Must come before ForgetConnection, since the sockets to remove are found through the
    // accepter's connection.
    RemoveCommunication(accepter);
    accepter->ForgetConnection();
    delete accepter;
    Connection::FreeConnection(&item->connection);
    delete item;
    return inserted;
  }
  return rc;
}

// Returns the number of listeners closed. The list itself is deleted too, so a second call gives 0
// and a later DoListen fails with ERR_NX_MEMORY.
int Server::DoShutdownListeners() {
  nxtransport::Trace(NX_TRACE_SERVER_DISCONNECT, "Server::DoShutdownListeners");
  NxServerLock lock(this, "Server::DoShutdownListeners");
  if (listeners == nullptr) return 0;
  int count = 0;
  while (auto* item = static_cast<AccepterItem*>(listeners->RemoveFirst())) {
    OnShutdownListener(item->data);
    CommAccepter* accepter = nullptr;
    // The accepter is reachable only through its socket's owner, set by InsertCommunication. It
    // must be read here, because RemoveCommunication clears that field.
    if (item->connection != nullptr && item->connection->ReceivingSocket() != nullptr) {
      accepter = static_cast<CommAccepter*>(item->connection->ReceivingSocket()->owner);
    }
    // The listening socket leaves the poll before it is freed.
    if (accepter != nullptr) {
      RemoveCommunication(accepter);
      accepter->ForgetConnection();
    }
    Connection::FreeConnection(&item->connection);
    delete item;
    delete accepter;
    ++count;
  }
  delete listeners;
  listeners = nullptr;
  return count;
}

void Server::OnShutdownListener(void* /*data*/) {}

// Null means rejected, and whoever returns it has dealt with the connection: CommAccepter does not
// free it afterwards. An override has to keep to this.
Communication* Server::OnAccept(Connection* accepted, void* /*data*/) {
  // Rejected: the partner sees its connection closed.
  if (accepted != nullptr) Connection::FreeConnection(&accepted);
  return nullptr;
}

void Server::OnDisconnect(Communication* /*communication*/, void* /*data*/) {}

int Server::OnAbortRequest() { return 0; }
int Server::OnDebugRequest() { return 0; }

// OnDisconnect comes first, while the communication is still open. Deleting the item must also
// take it out of communications, because DoDisconnectAll fetches the head again and again until
// none is left.
void Server::Drop(ConnectionItem* item) {
  Communication* communication = item->communication;
  OnDisconnect(communication, item->data);
  communication->ForceClose();
  RemoveCommunication(communication);
  delete item;
}

// The result is 1 whether or not the communication was found.
int Server::DoDisconnect(Communication* communication) {
  nxtransport::Trace(NX_TRACE_SERVER_DISCONNECT, "Server::DoDisconnect");
  NxServerLock lock(this, "Server::DoDisconnect");
  if (communications == nullptr || communication == nullptr) return 1;
  for (auto* item = static_cast<ConnectionItem*>(communications->GetHead()); item != nullptr;
       item = static_cast<ConnectionItem*>(item->GetNext())) {
    if (item->communication == communication) {
      Drop(item);
      // The item is gone after Drop, so the walk cannot go on from it.
      break;
    }
  }
  return 1;
}

int Server::DoDisconnectAll() {
  nxtransport::Trace(NX_TRACE_SERVER_DISCONNECT, "Server::DoDisconnectAll");
  NxServerLock lock(this, "Server::DoDisconnectAll");
  if (communications == nullptr) return 0;
  int count = 0;
  while (auto* item = static_cast<ConnectionItem*>(communications->GetHead())) {
    Drop(item);
    ++count;
  }
  // The list is not kept empty but deleted; the next accepted connection makes a new one.
  delete communications;
  communications = nullptr;
  return count;
}

int Server::FindSocket(Socket* socket) {
  if (sockets == nullptr) return -1;
  const u32 count = sockets->GetCount();
  for (u32 i = 0; i < count; ++i) {
    if (SocketAt(sockets, i) == socket) return static_cast<int>(i);
  }
  return -1;
}

int Server::InsertSocket(Socket* socket) {
  if (sockets == nullptr) return ERR_NX_MEMORY;
  // Appending leaves the indexes of the existing sockets unchanged. ForceActiveCommunication
  // relies on this when sockets are added during its wait.
  return sockets->Insert(sockets->GetCount(), &socket);
}

// Returns 1 when removed, 0 when the socket was not listed and a negative error otherwise, so
// RemoveCommunication can add up the results.
int Server::RemoveSocket(Socket* socket) {
  const int index = FindSocket(socket);
  if (index < 0) return 0;
  const int rc = sockets->Delete(static_cast<u32>(index), 0);
  return rc < 0 ? rc : 1;
}

u32 Server::SocketCount() const { return sockets != nullptr ? sockets->GetCount() : 0; }

// Fills out with the sockets in use, at most two. One socket serving both directions is entered
// once, or it would be polled and handled twice.
int Server::SocketsOf(Communication* communication, Socket* (&out)[2]) {
  Connection* connection = communication != nullptr ? communication->GetConnection() : nullptr;
  if (connection == nullptr) return 0;
  int count = 0;
  if (connection->ReceivingSocket() != nullptr) out[count++] = connection->ReceivingSocket();
  Socket* sending = connection->SendingSocket();
  if (sending != nullptr && sending != connection->ReceivingSocket()) out[count++] = sending;
  return count;
}

// The owner is set before the socket enters the list, as the poll finds the communication through
// it. If the second socket fails, the first stays listed; DoListenSecured therefore calls
// RemoveCommunication on failure.
int Server::InsertCommunication(Communication* communication) {
  NxServerLock lock(this, "InsertCommunication");
  Socket* found[2];
  const int count = SocketsOf(communication, found);
  for (int i = 0; i < count; ++i) {
    found[i]->owner = communication;
    const int rc = InsertSocket(found[i]);
    if (rc < 0) return rc;
  }
  return count;
}

int Server::RemoveCommunication(Communication* communication) {
  NxServerLock lock(this, "RemoveCommunication");
  Socket* found[2];
  const int count = SocketsOf(communication, found);
  int removed = 0;
  for (int i = 0; i < count; ++i) {
    // Without an owner, a ready mark still on the socket is passed over by the poll step.
    found[i]->owner = nullptr;
    const int rc = RemoveSocket(found[i]);
    if (rc < 0) return rc;
    removed += rc;
  }
  return removed;
}

// One poll step: waits for input on the listed sockets, lets the owner of each ready one handle
// it, and drops communications whose socket has become invalid. Negative seconds count as 0.
// Returns the result of the wait.
int Server::ForceActiveCommunication(int seconds) {
  // The poll watches a copy of the list, so that other threads may change
  // the list while it waits; the marks land on the sockets themselves.
  NxLList* watched = nullptr;
  {
    NxServerLock lock(this, "ForceActiveCommunication");
    if (sockets != nullptr) watched = new (std::nothrow) NxLList(*sockets);
  }
  if (watched == nullptr) return ERR_NX_MEMORY;
  const u32 noted = watched->GetCount();
  int ready = 0;
  const int rc = Socket::ActionPending(watched, &ready, seconds < 0 ? 0u : static_cast<u32>(seconds));
  delete watched;

  NxServerLock lock(this, "ForceActiveCommunication");
  if (rc == 0 && ready > 0) {
    // Sockets appended during the wait were not watched, so only the first noted places are
    // visited.
    const u32 count = sockets->GetCount() < noted ? sockets->GetCount() : noted;
    // Goes backwards because a handler may remove sockets. If the one at index 3 of 5 is removed,
    // index 4 moves down to 3, which has been visited, and the walk goes on at 2 without missing
    // one.
    for (u32 i = count; i-- > 0;) {
      Socket* socket = SocketAt(sockets, i);
      if (socket == nullptr || socket->inputReady == 0) continue;
      // Cleared before the handler runs, so one mark is not acted on twice.
      socket->inputReady = 0;
      auto* communication = static_cast<Communication*>(socket->owner);
      if (communication == nullptr) continue;
      int result;
      // A result of 1 asks to be called again at once, before the next socket has its turn.
      do {
        result = communication->HandleNetworkInput();
      } while (result == 1);
      if ((result == -1 || result == 2) && communication->Owner() != nullptr) {
        communication->Owner()->FlushAllPipes();
      }
    }
  }
  // The failed wait does not say which socket is bad, so each is asked on its own with a wait of 0
  // seconds.
  if (rc == ERR_NXC_SOCK_NOT_VALID) {
    for (u32 i = sockets->GetCount(); i-- > 0;) {
      Socket* socket = SocketAt(sockets, i);
      if (socket == nullptr || socket->WaitForInput(0, nullptr) != ERR_NXC_SOCK_NOT_VALID) continue;
      if (auto* communication = static_cast<Communication*>(socket->owner)) {
        DoDisconnect(communication);
      }
    }
  }
  return rc;
}

CommAccepter::CommAccepter(Server* owningServer, AccepterItem* listenerItem)
    : server(owningServer), item(listenerItem) {
  connection = item->connection;
  if (connection != nullptr && connection->ReceivingSocket() != nullptr) {
    connection->ReceivingSocket()->owner = this;
  }
}

// The connection belongs to the listener's item. Clearing the pointer leaves the base class
// nothing to release.
CommAccepter::~CommAccepter() { connection = nullptr; }

// Accepts one connection per call. It never returns 1, so further callers waiting at the listener
// are taken in later poll steps and one busy listener cannot hold up the other sockets.
int CommAccepter::HandleNetworkInput() {
  if (connection == nullptr) return 0;
  Connection* accepted = nullptr;
  const int rc = connection->Accept(accepted);
  // A failed accept is traced and counts as no input; the listener stays open for the next
  // attempt.
  if (rc < 0 || accepted == nullptr) {
    nxtransport::Trace(NX_TRACE_SERVER_SETUP, "could not listen (%s)", Socket::ErrorString(rc));
    return 0;
  }
  char partner[kPartnerText];
  if (accepted->NamePartner(partner, sizeof partner) != 0) {
    nxtransport::Trace(NX_TRACE_SERVER_PARTNER, "could not name partner");
  }
  NxServerLock lock(server, "Listener::Work");
  Communication* communication = server->OnAccept(accepted, item->data);
  if (communication == nullptr) {
    nxtransport::Trace(NX_TRACE_SERVER_ACCEPT, "rejected request from %s", partner);
    return 2;
  }
  nxtransport::Trace(NX_TRACE_SERVER_ACCEPT, "accepted request from %s", partner);
  // The list may have been deleted by DoDisconnectAll, so it is made again when needed.
  if (server->communications == nullptr) server->communications = new (std::nothrow) NxLinkedList();
  auto* entry = server->communications != nullptr
                    ? new (std::nothrow) ConnectionItem(communication, item, item->data)
                    : nullptr;
  if (entry == nullptr) {
    // Without its item the communication could never be dropped.
    server->OnDisconnect(communication, item->data);
    communication->ForceClose();
    return 2;
  }
  server->communications->Append(entry);
  return 2;
}
