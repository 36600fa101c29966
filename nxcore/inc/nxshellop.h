// Shell operations: a request with a 32-bit op code whose fields travel
// as typed streams, run on a database shell in this process or on the
// server. Each concrete operation has a factory registered under its op
// code in a process-wide list built by static initialisers.
//
// An operation is used by one thread at a time; the registry list is
// written only while static initialisers run.
#ifndef NX_NXCORE_INC_NXSHELLOP_H_
#define NX_NXCORE_INC_NXSHELLOP_H_

#include "inc/nxexport.h"
#include "sys/nxplatform.h"

class NxBaseConnection;
class NxDatabaseShell;
class NxJobAdapter;
class NxReplicationOperation;
class NxServCons;
class NxServerAdminShell;
class NxShellOperation;
class NxTransactionResource;
class NxTypeMgr;
class _NxExecutableReferenceData;

// The two ends of a synchronised step.
enum NxBeginEnd : int { NxBEGIN = 0, NxEND = 1 };

// What a collection operation does after a failed entry: go on (0) or
// undo everything (1, carried in bit 28 of the op code).
enum NxErrorBehavior : int { NxGO_ON = 0, NxALL_OR_NOTHING = 1 };

// One streamed field of an operation: its type code, its offset from the
// start of the operation object, and its name for traces.
struct NxStreamDesc {
  u16 type;
  i32 offset;
  const char* name;
};

// Make (pp set, *pp null), destroy (pp set, *pp set) or run once on the
// server (pp null) the operation of one class.
using NxShellOperationFactory = int (*)(u32 opCode, NxServerAdminShell* serverShell,
                                        NxDatabaseShell* dbShell, NxJobAdapter& in,
                                        NxJobAdapter& out, NxShellOperation** pp);

// Op-code bits.
constexpr u32 NxSHELLOP_NEW_WORKER = 0x01000000u;     // a further worker for the client
constexpr u32 NxSHELLOP_AFTER_REPLY = 0x02000000u;    // kept for an after-reply step
constexpr u32 NxSHELLOP_ASYNCHRONOUS = 0x08000000u;
constexpr u32 NxSHELLOP_ALL_OR_NOTHING = 0x10000000u;

class NX_EXPORT NxShellOperation {
 public:
  NxShellOperation() = default;
  virtual ~NxShellOperation();

  // A new operation of the same class; null when it cannot give the copy
  // asked for.
  virtual NxShellOperation* Clone(u16 deep) = 0;
  virtual u32 OpCode() = 0;
  virtual const char* OpName() = 0;
  // Trace lines on the server console; nothing is printed yet.
  virtual void DebugPreExecute(NxServCons* console, NxTypeMgr* typeMgr);
  virtual void DebugPostExecute(NxServCons* console, NxTypeMgr* typeMgr, int result);
  // Read or write the fields: the server reads the request table and
  // writes the reply table, the client the other way round. The first
  // non-zero field result ends the walk and is the answer.
  virtual int StreamR(NxJobAdapter& adapter, int serverSide);
  virtual int StreamW(NxJobAdapter& adapter, int serverSide);
  // The class's reply and request tables (null-terminated); 0.
  virtual int StreamDescs(NxStreamDesc**& reply, NxStreamDesc**& request);
  virtual int PreCall(NxDatabaseShell* shell);
  // Must answer result or WRN_NX_APPLY.
  virtual int PostCall(NxDatabaseShell* shell);
  virtual int Execute(NxServerAdminShell* serverShell, NxDatabaseShell* dbShell) = 0;
  // The connection's Execute with the shell and this operation.
  virtual int ExecuteRemote(NxBaseConnection* connection, NxDatabaseShell* shell);
  // Reads the request, executes (traced when the server is verbose) and
  // writes the reply whatever the execution answered.
  virtual int ExecuteOnServer(NxServerAdminShell* serverShell, NxDatabaseShell* dbShell,
                              NxJobAdapter& in, NxJobAdapter& out);
  // A new data object for one reference of the operation's collection;
  // null for operations without.
  virtual _NxExecutableReferenceData* MakeData();
  virtual NxReplicationOperation* cast2ReplicationOperation();

  // Bit 27 of the op code, as 0 or 1.
  u16 IsAsynchronous();

  int preCallResult = 0;
  int result = 0;

 protected:
  NxShellOperation(const NxShellOperation&) = default;
  NxShellOperation& operator=(const NxShellOperation&) = default;

 private:
  int WalkFields(NxJobAdapter& adapter, bool request, bool reading);
};

// One row of the registry; every row is a static object that prepends
// itself to the list when constructed.
class NX_EXPORT NxShellOperationReg {
 public:
  NxShellOperationReg(u32 opCode, NxShellOperationFactory factory);
  NxShellOperationReg(const NxShellOperationReg&) = delete;
  NxShellOperationReg& operator=(const NxShellOperationReg&) = delete;

  NxShellOperationReg* next;
  u32 opCode;
  NxShellOperationFactory factory;
};

// The address of the registry's list head (rows in reverse order of
// construction).
NX_EXPORT NxShellOperationReg** NxShellOperations();

// The factory registered for opCode with bit 28 cleared; null when none.
NX_EXPORT NxShellOperationFactory NxFindShellOperationFactory(u32 opCode);

// The factory of refused op codes (superseded stream versions).
NX_EXPORT int Factory_Error(u32 opCode, NxServerAdminShell* serverShell, NxDatabaseShell* dbShell,
                            NxJobAdapter& in, NxJobAdapter& out, NxShellOperation** pp);

// The typed request and reply stream of an operation. Declared as far as
// the operations' own streaming calls it; the typed reads and writes
// come with the client/server job layer.
class NX_EXPORT NxJobAdapter {
 public:
  NxJobAdapter() = default;
  virtual ~NxJobAdapter();
  NxJobAdapter(const NxJobAdapter&) = delete;
  NxJobAdapter& operator=(const NxJobAdapter&) = delete;

  virtual u32 GetPos();
  virtual int Read(u32 what, u32& value);
  virtual int Write(u32 what, u32 value);
  virtual int Read(u32 what, int& value);
  virtual int Write(u32 what, int value);
  virtual int Skip(u32 bytes);
  // Write or read the member at `member` as its type code says.
  virtual int StreamW(u16 typeCode, void* member, NxShellOperation* op);
  virtual int StreamR(u16 typeCode, void* member, NxShellOperation* op);
};

#endif  // NX_NXCORE_INC_NXSHELLOP_H_
