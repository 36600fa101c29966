// The administration of a database the server opened for its clients: the
// kernel's local administration, registered as a server object (0xAA30)
// that a client's remote administration sends one request job per call.
// Serve reads the request, runs the local operation in the client's
// transaction under the lock it needs, and writes the reply.
//
// On the server the dictionary of a database is opened and closed through
// the open-database table, and the current user is that of the client
// process whose job the calling thread serves.
//
// Thread-safety: the object is shared by every client of its database;
// the handlers keep no state of their own between calls.
#ifndef NX_CLIENTSERVER_SERV_ADMIN_H_
#define NX_CLIENTSERVER_SERV_ADMIN_H_

#include "clientserver/client_requests.h"
#include <functional>
#include <vector>

#include "inc/nxcomreg.h"
#include "inc/nxdate.h"
#include "inc/nxdatime.h"
#include "inc/nxdictversinfo.h"
#include "inc/nxobjid.h"
#include "inc/nxparamset.h"
#include "inc/nxstring.h"
#include "inc/nxexport.h"
#include "nxcore/inc/nxlocaladmin.h"
#include "nxcore/inc/nxupdatelogs.h"

class NxClient;
class NxServProfile;

// The user id of a process nobody is logged in with.
constexpr short NxNO_USER = -3;
// The administrator's user id, and a workspace's.
constexpr short NxADMIN_USER = -1;
constexpr short NxWORKSPACE_USER = -4;

// Login (0x3012): the user, the password (as typed: the kernel checks it
// against its verifier) and, from protocol 0x39 on, the user id (0: log
// in; else switch to the process's own logged-in user).
struct NX_EXPORT NxAdminLoginRequest {
  NxString user;
  NxString password;
  i16 userId = 0;
  template <class Io>
  int Transfer(Io& io, u16 v) {
    io.Str(user);
    io.Str(password);
    if (v > 56) io.I16(userId);
    return io.rc;
  }
};
struct NX_EXPORT NxAdminLoginReply {
  NxString user;
  u16 userId = 0;
  template <class Io>
  int Transfer(Io& io, u16 v) {
    if (v > 50) {
      io.Str(user);
      io.U16(userId);
    }
    return io.rc;
  }
};

// The other requests and replies of the administration, each with its
// fields in wire order (v: the client's protocol version).
struct NX_EXPORT NxAdminNoFields {
  template <class Io>
  int Transfer(Io& io, u16 /*v*/) {
    return io.rc;
  }
};

struct NX_EXPORT NxAdminObjId {
  NxObjId id;
  template <class Io>
  int Transfer(Io& io, u16 /*v*/) {
    io.ObjId(id);
    return io.rc;
  }
};

struct NX_EXPORT NxAdminObjIdPair {
  NxObjId first;
  NxObjId last;
  template <class Io>
  int Transfer(Io& io, u16 /*v*/) {
    io.ObjId(first);
    io.ObjId(last);
    return io.rc;
  }
};


// One u16, put only when `present` (read always).
struct NX_EXPORT NxAdminU16 {
  u16 value = 0;
  bool present = true;
  template <class Io>
  int Transfer(Io& io, u16 /*v*/) {
    if (present) io.U16(value);
    return io.rc;
  }
};

// A memory-file block, put only when `present`.
struct NX_EXPORT NxAdminRecord {
  std::vector<u8> data;
  bool present = true;
  template <class Io>
  int Transfer(Io& io, u16 /*v*/) {
    if (present) io.Block(data);
    return io.rc;
  }
};

struct NX_EXPORT NxAdminModeRecord {
  u16 mode = 0;
  std::vector<u8> data;
  template <class Io>
  int Transfer(Io& io, u16 /*v*/) {
    io.U16(mode);
    io.Block(data);
    return io.rc;
  }
};

struct NX_EXPORT NxAdminDateTime {
  NxDateTime time;
  template <class Io>
  int Transfer(Io& io, u16 /*v*/) {
    io.DateTime(time);
    return io.rc;
  }
};

struct NX_EXPORT NxAdminVersions {
  u16 a = 0, b = 0, c = 0;
  template <class Io>
  int Transfer(Io& io, u16 /*v*/) {
    io.U16(a);
    io.U16(b);
    io.U16(c);
    return io.rc;
  }
};

struct NX_EXPORT NxAdminFileSizeLimit {
  u32 data = 0;
  u32 index = 0;
  template <class Io>
  int Transfer(Io& io, u16 /*v*/) {
    io.U32(data);
    io.U32(index);
    return io.rc;
  }
};

struct NX_EXPORT NxAdminCreateDatabase {
  NxString physical, dictionary, server;
  NxParameterSet params;
  template <class Io>
  int Transfer(Io& io, u16 v) {
    io.Str(physical);
    io.Str(dictionary);
    io.Str(server);
    if (v > 69) io.Params(params);
    return io.rc;
  }
};

struct NX_EXPORT NxAdminParent {
  NxString name;
  NxDateTime time;
  template <class Io>
  int Transfer(Io& io, u16 /*v*/) {
    io.Str(name);
    io.DateTime(time);
    return io.rc;
  }
};

struct NX_EXPORT NxAdminDictionary {
  NxString logical, physical;
  NxDateTime time;
  template <class Io>
  int Transfer(Io& io, u16 /*v*/) {
    io.Str(logical);
    io.Str(physical);
    io.DateTime(time);
    return io.rc;
  }
};

// The object ids a client did not use; an old client also sends its
// dictionary's record.
struct NX_EXPORT NxAdminDeinit {
  NxObjId first;
  i16 count = 0;
  NxAdminDictionary dictionary;
  template <class Io>
  int Transfer(Io& io, u16 v) {
    io.ObjId(first);
    io.I16(count);
    if (v < 0x611) (void)dictionary.Transfer(io, v);
    return io.rc;
  }
};

// The database flag bits that tell a client which kind of database it
// opened.
constexpr u16 NxADMIN_IS_MASTER_DICTIONARY = 0x0008;
constexpr u16 NxADMIN_IS_DICTIONARY = 0x0040;

struct NX_EXPORT NxAdminAgent {
  std::vector<u8> data;
  u32 mode = 0;
  template <class Io>
  int Transfer(Io& io, u16 v) {
    io.Block(data);
    if (v > 0x803) io.U32(mode);
    return io.rc;
  }
};

struct NX_EXPORT NxAdminAgentId {
  u32 id = 0;
  u32 force = 0;
  bool withForce = true;
  template <class Io>
  int Transfer(Io& io, u16 v) {
    io.U32(id);
    if (withForce && v > 0x803) io.U32(force);
    return io.rc;
  }
};

struct NX_EXPORT NxAdminU32 {
  u32 value = 0;
  template <class Io>
  int Transfer(Io& io, u16 /*v*/) {
    io.U32(value);
    return io.rc;
  }
};

// A replication agent query: the agent and the kind of object to fill
// (4 the description, 6 its status, which newer clients send along).
struct NX_EXPORT NxAdminAgentQuery {
  u32 id = 0;
  u32 type = 4;
  std::vector<u8> status;
  template <class Io>
  int Transfer(Io& io, u16 v) {
    io.U32(id);
    if (v > 0x800) io.U32(type);
    if (v > 0x901 && type == 6) io.Block(status);
    return io.rc;
  }
};
struct NX_EXPORT NxAdminAgentReply {
  u32 id = 0;
  std::vector<u8> data;
  NxString physicalServer;  // a status's; empty for a description
  template <class Io>
  int Transfer(Io& io, u16 v) {
    io.U32(id);
    io.Block(data);
    if (v > 0x800) io.Str(physicalServer);
    return io.rc;
  }
};

// The revision and update logs as they travel (SetVersions' request,
// GetRevision's reply): a header of a format flag, the entry count and a
// value the list keeps, then the entries. An entry's previous version
// travels only under a nonzero format flag; else it is the one before the
// entry's revision.
constexpr u32 NxLOG_SMALLEST_UPDATE_ENTRY = 3 * 2;  // its u16 values alone
constexpr u32 NxLOG_SMALLEST_REVISION_ENTRY = 2 * 2;

// Reads a header; a count whose smallest entries the rest of the body
// cannot hold is ERR_NXC_DATA_LOST, before anything is made for it.
NX_EXPORT void NxReadLogHeader(NxFieldReader& io, NxNixoComJob* job, u32 smallest, u32& format,
                               u32& count, u32& kept);
NX_EXPORT void NxReadLogEntry(NxFieldReader& io, u32 format, NxRevisionLog& entry);
NX_EXPORT void NxReadLogEntry(NxFieldReader& io, u32 format, NxUpdateLogEntry& entry);

// A class description's request: the class id and version (class number
// 0: translate the name instead) and the class name.
struct NX_EXPORT NxAdminClassRequest {
  NxClassId classId;
  NxString name;
  template <class Io>
  int Transfer(Io& io, u16 /*v*/) {
    io.Value(&classId, NxCLID_T);
    io.Str(name);
    return io.rc;
  }
};

// A dictionary version record in its wire form.
struct NX_EXPORT NxAdminDictVersions {
  NxDictVersInfo info;
  template <class Io>
  int Transfer(Io& io, u16 /*v*/) {
    if (io.rc == 0) {
      if constexpr (Io::kReading) {
        io.rc = io.Job()->GetDataDictVersInfo(&info);
      } else {
        io.rc = io.Job()->PutDataDictVersInfo(&info);
      }
    }
    return io.rc;
  }
};

// Index descriptor list update: the mode (from protocol 0x951 on) and the
// list in its stored form.
struct NX_EXPORT NxAdminIndexList {
  u32 mode = 0;
  std::vector<u8> data;
  template <class Io>
  int Transfer(Io& io, u16 v) {
    if (v > 0x950) io.U32(mode);
    io.Block(data);
    return io.rc;
  }
};

// What a client's administration starts with: the database's format
// versions, disk parameters, dictionary identity, flags and stamps.
struct NX_EXPORT NxAdminInitReply {
  u32 formatVersion = 0, formatVersion2 = 0;
  NxDate unusedDate;
  u32 clusterSize = 0;
  u16 recordHeaderSize = 0;
  NxString dictLogical, dictPhysical;
  u16 flags = 0;
  NxDateTime dictTime;
  u16 typeMgrVersion = 0;
  NxDateTime modifyTime;
  // The stamp data: the dictionary's versions (index, layout, revision),
  // first user object id, creation and modification stamps, transaction
  // counter, and the stored reconnect server.
  u16 indexVersion = 0, layoutVersion = 0, revision = 0;
  NxObjId firstUser;
  NxDateTime creationStamp, modifyStamp;
  u32 transactionCounter = 0;
  NxString reconnectServer;
  template <class Io>
  int Transfer(Io& io, u16 v) {
    io.U32(formatVersion);
    io.U32(formatVersion2);
    if (v < 0x900) io.Value(&unusedDate, NxDATE_T);
    io.U32(clusterSize);
    io.U16(recordHeaderSize);
    io.Str(dictLogical);
    io.Str(dictPhysical);
    io.U16(flags);
    io.DateTime(dictTime);
    if (v > 0x500) {
      io.U16(typeMgrVersion);
      io.DateTime(modifyTime);
    }
    if (v > 0x8FF) {
      io.U16(indexVersion);
      io.U16(layoutVersion);
      io.U16(revision);
      io.ObjId(firstUser);
      io.DateTime(creationStamp);
      io.DateTime(modifyStamp);
      io.U32(transactionCounter);
      io.Str(reconnectServer);
    }
    return io.rc;
  }
};

class NX_EXPORT NxServAdmin : public NxLocalAdmin, public NxComReg {
 public:
  // The local administration of base, registered in the base's registry.
  NxServAdmin(NxBase* base, u16 openMode);
  // Unregisters, then the local administration goes.
  ~NxServAdmin() override;
  NxServAdmin(const NxServAdmin&) = delete;
  NxServAdmin& operator=(const NxServAdmin&) = delete;

  int GetName1(NxString& name) override;

  // Runs the handler of the job's service code. 0 when the request was
  // answered; otherwise the failure of reading or writing it (no reply
  // went). An unknown code is answered ERR_NXC_NO_SERVICE.
  int Serve(NxTransaction* transaction, NxNixoComJob*& job, int& result) override;

  // The base directory is locked for the handle's current transaction.
  int LockBaseDirectory(u16 lockMode) override;
  // The dictionary opened (by the database's record of it, relative names
  // from the database's directory) or linked through the open-database
  // table, checked against the database.
  int OpenDictionary(NxClassDict*& dictionary) override;
  int OpenSubSchema(NxClassDict*& dictionary, const NxString& name) override;
  // Closes the dictionary, or the base, in the open-database table.
  int CloseDictionary() override;
  int CloseBase() override;
  // The user of the calling thread's client process: ERR_NX_NOT_LOGGED_IN
  // while it has none (the arguments unchanged without a process).
  int GetCurrentUser(NxString& name, short& id) override;
  int GetCurrentUser(short& id) override;
  // Stores the reconnect server; a nonzero `announce` tells the
  // database's event receiver that the default changed.
  int SetReconnectServer(const NxString& server, int announce) override;

 private:
  // The handlers: each reads its request, answers it and returns what
  // Serve returns.
  int Login(NxClient* client, NxNixoComJob*& job, int& result);
  int SetVers(NxClient* client, NxNixoComJob*& job, int& result);
  int GetRev(NxClient* client, NxNixoComJob*& job, int& result);
  int DBFileInfo(NxClient* client, NxNixoComJob*& job, int& result);
  // A class name translated, or a class with its members.
  int DescribeClass(NxClient* client, NxTransaction* transaction, NxNixoComJob*& job, int& result);
  int ServeDatabaseRequest(NxClient* client, NxTransaction* transaction, NxNixoComJob*& job,
                           int& result);
  // The object requests (`transaction`: the job's, null outside one).
  int Forget(NxClient* client, NxTransaction* transaction, NxNixoComJob*& job, int& result);
  int LockOrWatch(NxClient* client, NxTransaction* transaction, NxNixoComJob*& job, int& result);
  int LockWatchList(NxClient* client, NxTransaction* transaction, NxNixoComJob*& job,
                    int& result);
  int LockAllObjects(NxClient* client, NxTransaction* transaction, NxNixoComJob*& job,
                     int& result);
  int Syncing(NxClient* client, NxTransaction* transaction, NxNixoComJob*& job, int& result);
  int GetObjInfo(NxClient* client, NxTransaction* transaction, NxNixoComJob*& job, int& result);
  int GetObjects(NxClient* client, NxTransaction* transaction, NxNixoComJob*& job, int& result);
  int StoreOrDelete(NxClient* client, NxTransaction* transaction, NxNixoComJob*& job,
                    int& result);
  int Transmit(NxClient* client, NxTransaction* transaction, NxNixoComJob*& job, int& result);

  // The transaction's resource for this database, or null.
  NxTransactionResource* ResourceOf(NxTransaction* transaction) const;
  // The trailer of a change's reply: the modification stamp and the error
  // details, as the client's protocol has them.
  int PutTrailer(NxNixoComJob* reply, u16 v);

  // The frame of a handler: reads the request (a failure is answered with
  // its code), runs `operation` for the answer and puts the reply.
  template <class Request, class Reply, class Operation>
  int Frame(NxClient* client, NxNixoComJob*& job, int& result, Request& request, Reply& reply,
            Operation operation);
  // On a database with authorization on, the requests that change its
  // object-id settings, internal records and replication belong to the
  // administrator (user -1) or a superuser connection: 0 or
  // ERR_NX_NO_PERMISSION.
  int AdministratorOnly(NxClient* client);
  // A block of object ids whose raised limit, when the block raised it, is
  // flushed to the root block before the block is answered.
  int FetchDurably(NxObjId& first, short count);

  // Reads the request whole and ends the reading: `done` when the handler
  // is to return the answer (a request that does not read is answered
  // with the reason).
  template <class Request>
  int ReadRequest(NxClient* client, NxNixoComJob*& job, int& result, Request& request, bool& done);
  // Ends reading the request; a profiled request's measure starts here.
  int EndRequest(NxClient* client, NxNixoComJob*& job);
  // The profile of the request the calling thread serves, or null.
  static NxServProfile*& ThreadProfile();
  // Ends reading and replies `code` without fields.
  int AnswerWith(NxClient* client, NxNixoComJob*& job, int code, int& result);
  // Starts the reply of the job's service code; a profiled request's
  // measure ends with the reply's header.
  int StartReply(NxClient* client, u16 code, NxNixoComJob*& reply);
  // Sends a started reply (or ends it when a put failed), its header
  // handed to the trace hook first.
  int FinishReply(NxClient* client, NxNixoComJob*& reply, int putResult, int code, int& result);
  // Reads the shared dictionary-open steps after the open: names, time
  // stamp, access patterns, the close of a failed open.
  int AfterDictionaryOpen(int rc, NxClassDict*& dictionary, const NxString& dbName,
                          const NxString& logical, const NxString& physical,
                          const NxDateTime& stamp, bool opened);
};

// Installs the recorder that hands a database login to the client's
// record. The server does so once while it starts.
NX_EXPORT void NxInstallClientUserRecorder();

// Runs one change of a client in its transaction on the database of
// admin: in a level of its own inside a nested client transaction (at the
// current level when the model asks so), or at level 0 in the database's
// internal transaction with the index session collection, the client's
// transaction the thread's current one until the change is committed. The
// operation's answer at the current level; otherwise 0 or the failure,
// and a failure leaves nothing of the change.
int NxRunClientChange(NxTransaction* transaction, NxTransactionResource* resource,
                      NxLocalAdmin* admin, const std::function<int()>& operation);

#endif  // NX_CLIENTSERVER_SERV_ADMIN_H_
