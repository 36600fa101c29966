// The factories of the client/server module: the client's makes the
// objects of a remote database handle, the server's those of a database
// the server opens. Objects whose classes are not built yet are not made
// (null), except the event receiver, which is the in-process one for now,
// and the server's administration object, a plain local administration.
//
// Stateless: a factory may be used by any thread.
#ifndef NX_CLIENTSERVER_COMM_FACTORIES_H_
#define NX_CLIENTSERVER_COMM_FACTORIES_H_

#include "inc/nxcomfac.h"
#include "inc/nxexport.h"

class NX_EXPORT NxClientCommFactory : public NxConnectionFactory {
 public:
  NxBaseConnection* MakeBaseConnection(NxBase* base) const override;
  NxExcept* MakeExcept(NxBase* base) const override;
  _NxServerAdminClient* MakeServerAdminClient(NxBase* base) const override;
  // "NIXO".
  void GetStorageType(NxString& type) const override;
  NxDatabaseShell* MakeDatabaseShell(NxBase* base, NxAdmin* admin) const override;
};

class NX_EXPORT NxServerCommFactory : public NxConnectionFactory {
 public:
  // A server makes no client connection: null.
  NxBaseConnection* MakeBaseConnection(NxBase* base) const override;
  NxServBucket* MakeServBucket(NxLocalBucket* bucket) const override;
  NxAdmin* MakeServAdmin(NxBase* base, u16 openMode) const override;
  NxExcept* MakeExcept(NxBase* base) const override;
  void GetStorageType(NxString& type) const override;
};

#endif  // NX_CLIENTSERVER_COMM_FACTORIES_H_
