/*
 * Creates the objects that a database handle needs on the client side and on the server side. Each
 * call allocates a new object with the non-throwing new and hands it out without keeping it, so
 * running out of memory shows up as a null result. The server's connection is the exception, being
 * null by design.
 */
#include "clientserver/comm_factories.h"

#include <new>

#include "clientserver/client_server_connection.h"
#include "clientserver/events.h"
#include "clientserver/remote_shells.h"
#include "clientserver/serv_admin.h"
#include "inc/nxexcept.h"
#include "inc/nxservbucket.h"
#include "nxcore/inc/nxlocaladmin.h"

namespace {
// Both factories return this one constant, so client and server report the same storage type.
const char kStorageType[] = "NIXO";
}  // namespace

NxBaseConnection* NxClientCommFactory::MakeBaseConnection(NxBase* base) const {
  auto* connection = new (std::nothrow) NxClientServerConnection(base);
  // A connection can be constructed and still have no client. It is deleted then, so a non-null
  // result comes with a client.
  if (connection != nullptr && connection->Client() == nullptr) {
    delete connection;
    return nullptr;
  }
  return connection;
}

NxExcept* NxClientCommFactory::MakeExcept(NxBase* base) const {
  return new (std::nothrow) NxClientExcept(base);
}

_NxServerAdminClient* NxClientCommFactory::MakeServerAdminClient(NxBase* base) const {
  return new (std::nothrow) _NxRemoteServerAdminClient(base);
}

void NxClientCommFactory::GetStorageType(NxString& type) const { type = NxString(kStorageType); }

NxDatabaseShell* NxClientCommFactory::MakeDatabaseShell(NxBase* base, NxAdmin* admin) const {
  return new (std::nothrow) NxRemoteDatabaseShell(base, admin);
}

NxBaseConnection* NxServerCommFactory::MakeBaseConnection(NxBase* /*base*/) const {
  return nullptr;
}

NxServBucket* NxServerCommFactory::MakeServBucket(NxLocalBucket* bucket) const {
  return new (std::nothrow) NxServBucket(bucket);
}

NxAdmin* NxServerCommFactory::MakeServAdmin(NxBase* base, u16 openMode) const {
  return new (std::nothrow) NxServAdmin(base, openMode);
}

NxExcept* NxServerCommFactory::MakeExcept(NxBase* base) const {
  return new (std::nothrow) NxServerExcept(base);
}

void NxServerCommFactory::GetStorageType(NxString& type) const { type = NxString(kStorageType); }
