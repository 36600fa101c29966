// Shell operations: a request with a 32-bit op code whose fields travel
// as typed streams, run on a database shell in this process or on the
// server. Each concrete operation has a factory registered under its op
// code in a process-wide list built by static initialisers.
//
// An operation is used by one thread at a time; the registry list is
// written only while static initialisers run.
#ifndef NX_NXCORE_INC_NXSHELLOP_H_
#define NX_NXCORE_INC_NXSHELLOP_H_

#include "inc/nxexecoll.h"
#include "inc/nxexport.h"
#include "inc/nxwatch.h"
#include "sys/nxplatform.h"

class MemFile;
class NxBase;
class NxBaseConnection;
class NxClassId;
class NxClientId;
class NxDatabaseEvent;
class NxDatabaseEventList;
class NxDatabaseShell;
class NxDictVersInfo;
class NxEncryptionDesc;
class NxEncryptionKey;
class NxFileInfo;
class NxGenericQuery;
class NxIndexDataStream;
class NxJobAdapter;
class NxLList;
class NxLockSpec;
class NxObjectState;
class NxObjStateLockEntry;
class NxObjStateLockList;
class NxObjStateMaxLock;
class NxObjStateObjectInfo;
class NxObjStateWatchEntry;
class NxObjStateWatchList;
class NxParameterSet;
class NxPCBufCollection;
class NxPersClassBuffer;
class NxProcessInfoItem;
class NxProcessInfoList;
class NxQuery;
class NxRawBuffer;
class NxRecordIdentifier;
class NxRecordIdentifierList;
class NxReplicationOperation;
class NxSealVerifyData;
class NxSealVerifyDataList;
class NxServCons;
class NxServerAdminShell;
class NxShellOperation;
class NxTransactionResource;
class NxTypeMgr;
class NxWatchSpec;
class _NxExecutableCollection;
class _NxExecutableReferenceData;
class _NxIndexedExecutableCollection;

// The two ends of a synchronised step.
enum NxBeginEnd : int { NxBEGIN = 0, NxEND = 1 };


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
  // Trace lines on the server console: the name and, with a type
  // manager, the request fields before and the reply fields after.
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
  // The synchronisation of a collection operation with the other users of
  // the base (begin in PreCall, end in PostCall): shared (reader lock,
  // then the resource's section) for a client base above client
  // concurrency level 4, else exclusive (writer lock).
  void SharedOrExclusive(NxTransactionResource* resource, NxDatabaseShell* shell,
                         NxBeginEnd beginEnd, const char* name);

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

// The display name of a client/server request code; "unknown" for any
// other code.
NX_EXPORT const char* NxGetServiceName(u16 requestCode);

// Stream type codes: below 0x100 a base type of the type manager, 0x100
// to 0x120 a kind; bit 12 a list of the code without it; bits 13 and 14
// one level of indirection each. Sent with every operation: changing them
// breaks every peer.
constexpr u16 NxSTREAM_LIST = 0x1000;
constexpr u16 NxSTREAM_POINTER = 0x2000;
constexpr u16 NxSTREAM_POINTER2 = 0x4000;
constexpr u16 NxSTREAM_MEMFILE = 0x100;
constexpr u16 NxSTREAM_PCBUFFER = 0x101;
constexpr u16 NxSTREAM_LOCKSPEC = 0x102;
constexpr u16 NxSTREAM_DEPTHMODE = 0x103;
constexpr u16 NxSTREAM_PARAMSET = 0x104;
constexpr u16 NxSTREAM_FILEINFO = 0x105;
constexpr u16 NxSTREAM_CLIENTID = 0x106;
constexpr u16 NxSTREAM_OBJSTATE = 0x107;
constexpr u16 NxSTREAM_OBJSTATE_MAXLOCK = 0x108;
constexpr u16 NxSTREAM_OBJSTATE_LOCKENTRY = 0x109;
constexpr u16 NxSTREAM_OBJSTATE_WATCHENTRY = 0x10A;
constexpr u16 NxSTREAM_OBJSTATE_LOCKLIST = 0x10B;
constexpr u16 NxSTREAM_OBJSTATE_WATCHLIST = 0x10C;
constexpr u16 NxSTREAM_OBJSTATE_OBJECTINFO = 0x10D;
constexpr u16 NxSTREAM_WATCHSPEC = 0x10E;
constexpr u16 NxSTREAM_NOTHING = 0x10F;
constexpr u16 NxSTREAM_REFCOLLECTION = 0x111;
constexpr u16 NxSTREAM_COLLECTION_RESULT = 0x112;
constexpr u16 NxSTREAM_PCBUFS_READ = 0x113;
constexpr u16 NxSTREAM_PCBUFS_WRITE = 0x114;
constexpr u16 NxSTREAM_INDEXED_COLLECTION = 0x115;
constexpr u16 NxSTREAM_INDEXED_RESULT = 0x116;
constexpr u16 NxSTREAM_RECORD_IDS = 0x117;
constexpr u16 NxSTREAM_INDEX_STREAM = 0x118;
constexpr u16 NxSTREAM_DICTVERSINFO = 0x119;
constexpr u16 NxSTREAM_DB_EVENTS = 0x11A;
constexpr u16 NxSTREAM_RECORD_ID = 0x11B;
constexpr u16 NxSTREAM_DB_EVENT = 0x11C;
constexpr u16 NxSTREAM_PROCESS_INFO = 0x11D;
constexpr u16 NxSTREAM_ENCRYPTION_DESC = 0x11E;
constexpr u16 NxSTREAM_SEAL_VERIFY = 0x11F;
constexpr u16 NxSTREAM_PROCESS_INFO1 = 0x120;

// Prints one field of an operation as the type code says (traces).
NX_EXPORT void StreamPrint(u16 typeCode, void* member, NxTypeMgr* typeMgr, NxServCons& console);

// The texts of traces. The buffer forms fill at most `size` bytes with
// the text (cut to fit, always terminated) and answer the buffer.
NX_EXPORT const char* NxLockMode2String(u16 mode);
NX_EXPORT const char* NxDepthMode2String(NxDepthMode mode);
NX_EXPORT const char* NxLockType2String(char type);
NX_EXPORT char* NxWatchMode2String(u16 mode, char* buffer, u32 size);
NX_EXPORT char* NxWatchSpec2String(const NxWatchSpec* spec, char* buffer, u32 size);
NX_EXPORT char* NxLockSpec2String(const NxLockSpec* spec, char* buffer, u32 size);

// What a null lock or watch member is written as: lock mode none, watch
// mode 0. Made before main runs; read-only.
NX_EXPORT extern const NxLockSpec nilLockSpec;
NX_EXPORT extern const NxWatchSpec nilWatchSpec;

// The typed request and reply stream of an operation. StreamW and StreamR
// choose the typed operation by type code; the typed operations belong to
// the client/server job layer and answer ERR_NX_NOT_IMPL here.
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
  virtual int GetData(void* value, char type, u32 count);
  virtual int PutData(const void* value, char type, u32 count);
  virtual int GetData(void* bytes, u32 length);
  virtual int PutData(const void* bytes, u32 length);
  virtual int GetDataMf(MemFile* file, u32& length, u32 flags);
  virtual int PutDataMf(const MemFile* file, u32 length, u32 flags);
  virtual int GetDataBuf(NxPersClassBuffer* buffer);
  virtual int PutDataBuf(const NxPersClassBuffer* buffer);
  virtual int GetDataQry(NxBase* base, const NxClassId& classId, NxGenericQuery*& query);
  virtual int PutDataQry(NxQuery* query);
  virtual int GetData(NxLockSpec* lock);
  virtual int PutData(const NxLockSpec* lock);
  virtual int GetData(NxWatchSpec* watch);
  virtual int PutData(const NxWatchSpec* watch);
  virtual int GetData(NxDepthMode& depth);
  virtual int PutData(const NxDepthMode& depth);
  virtual int GetData(NxParameterSet* params);
  virtual int PutData(const NxParameterSet* params);
  virtual int GetDataFI(NxFileInfo* info);
  virtual int PutDataFI(const NxFileInfo* info);
  virtual int GetDataCID(NxClientId* id);
  virtual int PutDataCID(const NxClientId* id);
  virtual int GetDataOStat(NxObjectState* state);
  virtual int PutDataOStat(const NxObjectState* state);
  virtual int GetDataOStat(NxObjStateMaxLock* state);
  virtual int PutDataOStat(const NxObjStateMaxLock* state);
  virtual int GetDataOStat(NxObjStateLockEntry* state);
  virtual int PutDataOStat(const NxObjStateLockEntry* state);
  virtual int GetDataOStat(NxObjStateWatchEntry* state);
  virtual int PutDataOStat(const NxObjStateWatchEntry* state);
  virtual int GetDataOStat(NxObjStateLockList* state);
  virtual int PutDataOStat(const NxObjStateLockList* state);
  virtual int GetDataOStat(NxObjStateWatchList* state);
  virtual int PutDataOStat(const NxObjStateWatchList* state);
  virtual int GetDataOStat(NxObjStateObjectInfo* state);
  virtual int PutDataOStat(const NxObjStateObjectInfo* state);
  virtual int GetDataStream(NxIndexDataStream*& stream);
  virtual int PutDataStream(NxIndexDataStream* stream);
  virtual int GetDataReferenceCollection(_NxExecutableCollection* collection, NxShellOperation* op);
  virtual int PutDataReferenceCollection(_NxExecutableCollection* collection, NxShellOperation* op);
  virtual int GetDataIndexedCollection(_NxIndexedExecutableCollection* collection,
                                       NxShellOperation* op);
  virtual int PutDataIndexedCollection(_NxIndexedExecutableCollection* collection,
                                       NxShellOperation* op);
  virtual int GetDataCollectionResult(_NxExecutableCollection* collection, NxShellOperation* op);
  virtual int PutDataCollectionResult(_NxExecutableCollection* collection, NxShellOperation* op);
  virtual int GetDataIndexedCollectionResult(_NxIndexedExecutableCollection* collection,
                                             NxShellOperation* op);
  virtual int PutDataIndexedCollectionResult(_NxIndexedExecutableCollection* collection,
                                             NxShellOperation* op);
  virtual int GetDataPCBufCollection(NxPCBufCollection* buffers, u16 form);
  virtual int PutDataPCBufCollection(NxPCBufCollection* buffers, u16 form);
  virtual int GetDataLList(NxLList* list, u16 elementCode);
  virtual int PutDataLList(NxLList* list, u16 elementCode);
  virtual int GetDataDictVersInfo(NxDictVersInfo* info);
  virtual int PutDataDictVersInfo(const NxDictVersInfo* info);
  virtual int GetRawBuffer(NxRawBuffer* buffer);
  virtual int PutRawBuffer(const NxRawBuffer* buffer);
  virtual int GetEncryptionKey(NxEncryptionKey* key);
  virtual int PutEncryptionKey(const NxEncryptionKey* key);
  virtual int GetEncryptionDesc(NxEncryptionDesc* desc);
  virtual int PutEncryptionDesc(const NxEncryptionDesc* desc);
  virtual int GetDataCRIdentifier(NxRecordIdentifierList* list);
  virtual int PutDataCRIdentifier(const NxRecordIdentifier* id);
  virtual int GetDataDBEvent(NxDatabaseEventList* list);
  virtual int PutDataDBEvent(const NxDatabaseEvent* event);
  virtual int GetDataProcessInfoItem(NxProcessInfoList* list, u16 form);
  virtual int PutDataProcessInfoItem(const NxProcessInfoItem* item, u16 form);
  virtual int GetSealVerifyData(NxSealVerifyDataList* list);
  virtual int PutSealVerifyData(const NxSealVerifyData* data);
  virtual int GetBase(NxBase*& base);
};

#endif  // NX_NXCORE_INC_NXSHELLOP_H_
