// The administration of a database opened through a server, on the
// client: every operation the kernel asks of it is one request job to the
// server's administration of the same database (registered 0xAA30), so
// that the object manager, the transactions and the application above
// work as with a database of this process.
//
// Thread-safety: called under the kernel's locks of the database handle;
// each request uses the calling thread's own job.
#ifndef NX_CLIENTSERVER_REMOTE_ADMIN_H_
#define NX_CLIENTSERVER_REMOTE_ADMIN_H_

#include "clientserver/comm_client.h"
#include "clientserver/serv_admin.h"
#include "inc/nxcomreg.h"
#include "inc/nxdatime.h"
#include "inc/nxexport.h"
#include "inc/nxstring.h"
#include "nxcore/inc/nxadmin.h"

class NxCommClient;
class NxCommTransMgr;
class NxNixoComJob;

// The proxy's life cycle.
enum NxRemoteAdminState : u16 {
  NxRA_CLOSED = 0,
  NxRA_INITIALISED = 1,
  NxRA_OPEN = 2,
  NxRA_CLOSING = 3,
  NxRA_ENDED = 4,
};

class NX_EXPORT NxRemoteAdmin : public NxAdmin, public NxComReg {
 public:
  // The administration of base (borrowed) opened with mode through client
  // (borrowed; outlives the proxy).
  NxRemoteAdmin(NxBase* base, u16 mode, NxCommClient* client);
  ~NxRemoteAdmin() override;

  int GetName1(NxString& name) override;

  // The initialisation request (0x3001): format, sizes, dictionary, stamps.
  int Init();
  // Hands the count reserved object ids from first back (nothing below 1).
  int Deinit(NxObjId& first, short count);
  int Open(NxClassDict* dict, u16 options, NxBaseLocation location) override;
  int Close() override;

  int Get(NxPersClassBuffer* buffer, NxRef& ref, const NxLockSpec* lock, const NxWatchSpec* watch,
          u16 cached, u16 hint, NxPCBufCollection* collection, short refCount, NxRef* refs,
          int* results, const NxLockSpec* preloadLock, const NxWatchSpec* preloadWatch,
          u32 preloadOption, NxBucket* bucket) override;
  int Store(NxPersClassBuffer* buffer, NxRef& ref, const NxLockSpec* lock,
            const NxWatchSpec* watch, NxBucket* bucket) override;
  int Delete(NxRef& ref, NxDepthMode depth, const NxLockSpec* lock, const NxWatchSpec* watch,
             u16 flags, NxBucket* bucket) override;

  int GetDBDictionary(NxString& logical, NxString& physical, NxDateTime& stamp) override;
  int GetModifyTime(NxDateTime& time) override;
  u16 GetTypeMgrVersion() override;

  u16 State() const { return state_; }
  u16 DatabaseFlags() const { return flags_; }
  NxCommClient* GetCommunication() const { return client_; }

 private:
  // The server's id of its administration, asked once.
  int Registered();
  // One request to the server's administration: put writes its fields,
  // get reads the reply's; the first local failure, else the server's
  // answer.
  template <class Put, class Get>
  int Call(u16 code, Put put, Get get) {
    const int rc = Registered();
    if (rc < 0) return rc;
    return client_->Request(code, put, get, NxSERVICE_ADMIN, nullptr, GetClRegId());
  }
  // Starts a request job to the server's administration.
  int StartRequest(u16 code, NxNixoComJob*& job, unsigned& id);
  // Sends the job and waits for its reply.
  int Exchange(NxNixoComJob*& job, unsigned id, NxNixoComJob*& reply);
  // The client transaction manager of the current transaction resource.
  NxCommTransMgr* Manager() const;
  // The stamp data and the error details of a change's reply.
  int ReadTrailer(NxNixoComJob* reply);

  NxCommClient* client_;  // borrowed
  u16 state_ = NxRA_CLOSED;
  NxString dictLogical_;
  NxString dictPhysical_;
  NxDateTime dictTime_{0, 0, 0, 0, 0, 0};
  u16 typeMgrVersion_ = 0;
  NxDateTime modifyTime_{0, 0, 0, 0, 0, 0};
  u16 recordHeaderSize_ = 0;
};

// The end of a change's reply: the modification stamp (into stamps, when
// given) and the error details, as far as the partner's protocol sends
// them.
NX_EXPORT int NxReadChangeTrailer(NxNixoComJob* reply, int partner, NxAdminStampData* stamps);

#endif  // NX_CLIENTSERVER_REMOTE_ADMIN_H_
