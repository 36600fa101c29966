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

#include <memory>
#include <vector>

class NxCommClient;
class NxCommTransMgr;
class NxNixoComJob;
class NxCollectList;
class NxDBIdxDescList;
class NxFileInfo;
class NxObjectSpace;
class NxParameterSet;
class NxReplicatorDesc;
class NxVArray;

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
  // Makes the class's bucket proxy, has the server make its files when
  // create is set, and registers it with the object manager, which owns
  // it from then on. A nonzero answer of the making is returned and the
  // proxy is not kept.
  int OpenBucket(NxMetaPersClass* cls, u16 create) override;

  int Get(NxPersClassBuffer* buffer, NxRef& ref, const NxLockSpec* lock, const NxWatchSpec* watch,
          u16 cached, u16 hint, NxPCBufCollection* collection, short refCount, NxRef* refs,
          int* results, const NxLockSpec* preloadLock, const NxWatchSpec* preloadWatch,
          u32 preloadOption, NxBucket* bucket) override;
  int Store(NxPersClassBuffer* buffer, NxRef& ref, const NxLockSpec* lock,
            const NxWatchSpec* watch, NxBucket* bucket) override;
  int Delete(NxRef& ref, NxDepthMode depth, const NxLockSpec* lock, const NxWatchSpec* watch,
             u16 flags, NxBucket* bucket) override;
  // The objects go to the resource's transaction manager, whose outermost
  // commit has the server check them; ERR_NX_INTERNAL_TXN_MGR_NULL without
  // one, for the check must not be skipped.
  int MakeReadConsistent(NxTransactionResource* resource, const NxUniqueRefs* objects) override;

  // The database as a whole.
  int FetchSurrs(NxObjId& first, short count) override;
  int SetFirstUserSurr(NxObjId& id) override;
  int InitializeObjectIdSettings(const NxObjId& first, const NxObjId& last) override;
  int GetCurrentObjectIdSettings(NxObjId& first, NxObjId& last) override;
  // A refused load leaves the record as it was.
  int LoadInternalRecord(MemFile* record, u16 slot) override;
  int StoreInternalRecord(MemFile* record, u16 slot) override;
  int LockBaseDirectory(u16 mode) override;
  int LoadBaseDirectory(MemFile* directory, u16 mode) override;
  int StoreBaseDirectory(MemFile* directory, u16 mode) override;
  int GetCreationTime(NxDateTime& time) override;
  int GetVersions(u16& a, u16& b, u16& c) override;
  // The administration's record, built once from the initialisation and
  // the server's versions.
  int GetDictVersInfo(NxDictVersInfo& info) override;
  int ExamineRevLog(NxDictVersInfo& info, u16 mode) override;
  // An entry whose previous version the format cannot carry ends the call
  // before anything is sent (ERR_NXC_PROTOCOL_VERSION).
  int SetVersions(u16 a, u16 b, u16 c, NxRevisionLogs* revisions, NxUpdateLogs* updates) override;
  // A log count the reply cannot hold is refused before the list is sized
  // (ERR_NXC_DATA_LOST); entries read before a failure are kept.
  int GetRevision(u16 revision, NxRevisionLogs& revisions, NxUpdateLogs& updates) override;
  // The cached names change first, whatever the server answers.
  int SetDBDictionary(const NxString& logical, const NxString& physical,
                      const NxDateTime& stamp) override;
  int SetFileSizeLimit(int dataLimit, int indexLimit) override;
  u16 IsReplicationEnabled() override;
  int EnableReplication() override;
  int DisableReplication() override;
  // Maintenance: the dictionary's link, id checks, new databases, the
  // parent database, backups, replication agents, the index descriptor
  // list, access patterns and file information.
  int LinkDictionary();
  int CompareSurrOfClientWithServer(NxObjId& id) override;
  int CreateDatabase(const NxString& physical, const NxString& dictName, const NxString& server,
                     NxParameterSet* params) override;
  int GetParentBase(NxString& name, NxDateTime& time) override;
  int SetParentBase(const NxString& name, const NxDateTime& time) override;
  int SwitchBackup(NxString& first, NxString& second, u16 mode) override;
  int AddReplicationAgent(NxReplicatorDesc& desc, u32 mode) override;
  int ModReplicationAgent(NxReplicatorDesc& desc, u32 mode) override;
  int DelReplicationAgent(u32 agentId, u32 force) override;
  int GetReplicationAgent(u32& id, NxReplicatorDesc& desc) override;
  int FillDBIdxDescList(NxDBIdxDescList& list);
  int UpdateDBIdxDescList(NxDBIdxDescList& list, u32 mode);
  // The resource's active pattern is the server's answer; 0 on any failure.
  int ActivateAccessPattern(NxTransactionResource* resource, const NxString& name) override;
  // ERR_NX_ILLEGAL_PARAMETER for records of two revisions; 0 without any.
  int DatabaseFileInfo(NxFileInfo* data, NxFileInfo* index) override;
  int MakeRepairResource(NxTransactionResource*& resource, NxBase* base,
                         NxObjectSpace* space) override;

  // What a client cannot do to a served database.
  int SetDictVersInfo(const NxDictVersInfo& info) override;
  int RestoreBackup(NxRestoreDesc& desc) override;
  int GetDictId(NxString& id, NxString& address) override;
  int SetDictId(const NxString& id, const NxString& address) override;

  // Locks and watches: the array forms send every element in one request;
  // releases and forgetting are collected while the collect list of the
  // resource (or the one given) has a bracket open, and sent by Sync.
  int LockWatch(NxRef& ref, const NxLockSpec* lock, const NxWatchSpec* watch) override;
  int LockWatch(NxVArray* objects, unsigned int kind, const NxLockSpec* lock,
                const NxWatchSpec* watch) override;
  int UnlockWatch(NxRef& ref, const NxLockSpec* lock, const NxWatchSpec* watch,
                  NxCollectList* list) override;
  int UnlockWatch(NxVArray* objects, unsigned int kind, const NxLockSpec* lock,
                  const NxWatchSpec* watch, NxCollectList* list) override;
  // Nothing is sent while closing or for an object with a temporary id.
  int ReallyForget(NxTransactionResource* resource, NxRef& ref, const NxLockSpec* lock,
                   const NxWatchSpec* watch, NxCollectList* list) override;
  // The collected entries in one request; the list is emptied whatever
  // the outcome.
  int Sync(NxCollectList* list) override;
  int LockAll(NxLockSpec* lock) override;
  int UnlockAll(NxLockSpec* lock) override;
  int GetObjectInfo(const NxRef& ref, NxObjectState& state) override;
  // An object-information state only (ERR_NX_ILLEGAL_PARAMETER otherwise).
  int GetObjectInfo(NxObjectState* state, int position, const NxClientId* client) override;
  // The password goes as typed, and only over TLS, a secured channel or
  // loopback (ERR_NX_NO_PERMISSION otherwise, nothing sent).
  int LogIn(NxString& user, NxString& password, NxClient* client) override;
  // ERR_NX_AUTHORIZATION_NOT_ENABLED before a LogIn.
  int SetCurrentUser(NxString& user, short number) override;

  int GetDBDictionary(NxString& logical, NxString& physical, NxDateTime& stamp) override;
  int GetModifyTime(NxDateTime& time) override;
  u16 GetTypeMgrVersion() override;

  // The shell the collection operations of this database run through,
  // made with the proxy.
  NxDatabaseShell* GetDatabaseShell() override;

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
  // A request whose fields and reply are payload structs.
  template <class Request, class Reply>
  int Ask(u16 code, Request& request, Reply& reply) {
    const u16 v = static_cast<u16>(client_->GetPartnersProtocol());
    return Call(
        code, [&](NxNixoComJob* job) { return NxPutPayload(job, request, v); },
        [&](NxNixoComJob* job) { return NxGetPayload(job, reply, v); });
  }
  // A request the server does not answer: the result of sending it.
  template <class Put>
  int Send(u16 code, Put put) {
    NxNixoComJob* job = nullptr;
    unsigned id = 0;
    int rc = StartRequest(code, job, id);
    if (rc < 0) return rc;
    rc = put(job);
    if (rc < 0) {
      client_->EndWriting(job);
      return rc;
    }
    return client_->WriteMessage(job, 0, &id);
  }
  int SendLockWatch(u16 code, const std::vector<NxRef>& refs, const NxLockSpec* lock,
                    const NxWatchSpec* watch);
  int LockOrUnlockAll(u16 code, const NxLockSpec* lock);
  // The reference of an array's element (kind: 3 references, 1 objects,
  // else on-demands). An on-demand of another database: ERR_NX_FOREIGN_REFERENCE
  // when collecting, else its reference with the foreign database part.
  int ElementRef(NxVArray* objects, u32 index, u32 kind, bool collecting, NxRef& ref);
  // The list to collect into (null when no bracket is open on it).
  NxCollectList* OpenCollectList(NxTransactionResource* resource, NxCollectList* list) const;
  int CollectRelease(NxCollectList* list, const NxRef& ref, const NxLockSpec* lock,
                     const NxWatchSpec* watch);
  bool PasswordMayTravel() const;
  int SendLogin(NxString& user, NxString& password, i16 number);
  // Starts a request job to the server's administration.
  int StartRequest(u16 code, NxNixoComJob*& job, unsigned& id);
  // Sends the job and waits for its reply.
  int Exchange(NxNixoComJob*& job, unsigned id, NxNixoComJob*& reply);
  // The client transaction manager of the current transaction resource.
  NxCommTransMgr* Manager() const;
  // The stamp data and the error details of a change's reply.
  int ReadTrailer(NxNixoComJob* reply);

  NxCommClient* client_;  // borrowed
  std::unique_ptr<NxDatabaseShell> shell_;  // owned
  u16 state_ = NxRA_CLOSED;
  NxString dictLogical_;
  NxString dictPhysical_;
  NxDateTime dictTime_{0, 0, 0, 0, 0, 0};
  u16 typeMgrVersion_ = 0;
  NxDateTime modifyTime_{0, 0, 0, 0, 0, 0};
  u16 recordHeaderSize_ = 0;
};

// The end of a change's reply: the modification stamp (into the
// administration's current pair, when given) and the error details, as far
// as the partner's protocol sends them.
NX_EXPORT int NxReadChangeTrailer(NxNixoComJob* reply, int partner, NxAdmin* admin);

class NxFieldReader;
class NxTransactionResource;
class NxTLS;

// The records that follow a reply's fixed part while its body has bytes
// left (a batch's records, a Get's preloaded objects): each an object id,
// an i16, then the record, registered and held in the resource's buffer
// cache. io's code; ERR_NX_TRANSACTION_NO_RESOURCE for records without a
// resource to hold them.
NX_EXPORT int NxReadFollowingRecords(NxFieldReader& io, NxNixoComJob* reply,
                                     NxTransactionResource* resource, NxTLS* tls);

#endif  // NX_CLIENTSERVER_REMOTE_ADMIN_H_
