// The typed reader and writer of a job's payload: the bytes behind the
// header area of an NxCommJob. Writing appends at the buffer's position
// and adds to the job's body length; reading takes from the position and
// subtracts. A put needs a writable job, a get a readable one with body
// left; a get never reads past the body, and a refused get consumes and
// fills nothing. Every value goes through the type manager's stored form
// with format byte 1 (little-endian).
//
// The payload object and its job own each other: destroying either
// destroys the other. The type manager and the communication are borrowed
// and outlive the object. Not thread-safe.
#ifndef NX_CLIENTSERVER_NIXO_COM_JOB_H_
#define NX_CLIENTSERVER_NIXO_COM_JOB_H_

#include "inc/nxexport.h"
#include "nxcore/inc/nxshellop.h"
#include "sys/nxplatform.h"

class NxComReg;
class NxFileInfoRootBlock;
class NxCommJob;
class NxCommunication;
class NxRef;
class NxString;

class NX_EXPORT NxNixoComJob : public NxJobAdapter {
 public:
  // Wraps the job (which points back to this object from now on).
  NxNixoComJob(NxCommJob* job, NxTypeMgr* typeManager, NxCommunication* communication);
  ~NxNixoComJob() override;

  u32 GetPos() override;
  int Read(u32 position, u32& value) override;
  int Write(u32 position, u32 value) override;
  int Read(u32 position, int& value) override;
  int Write(u32 position, int value) override;
  int Skip(u32 bytes) override;
  int GetData(void* value, char type, u32 count) override;
  int PutData(const void* value, char type, u32 count) override;
  int GetData(void* bytes, u32 length) override;
  int PutData(const void* bytes, u32 length) override;
  int GetDataMf(MemFile* target, u32& length, u32 start) override;
  int PutDataMf(const MemFile* source, u32 length, u32 start) override;
  // One object's record: its words for partners from 0x502 and 0x602 on,
  // then the data behind the record's prefix. The reader needs a buffer
  // that holds a record (ERR_NX_ILLEGAL_PARAMETER) and refuses a length
  // beyond the body before it changes anything.
  int GetDataBuf(NxPersClassBuffer* buffer) override;
  int PutDataBuf(const NxPersClassBuffer* buffer) override;
  // One query in its transport form. The reader makes a query on classId
  // (none for the null class id) for base; ERR_NX_RANGE, the id 0 taken,
  // at the end of a list; a damaged query (ERR_NX_QUEUE, or
  // ERR_NX_QUEUE_EMPTY when it runs past the body) takes nothing.
  int GetDataQry(NxBase* base, const NxClassId& classId, NxGenericQuery*& query) override;
  int PutDataQry(NxQuery* query) override;
  int GetData(NxLockSpec* lock) override;
  int PutData(const NxLockSpec* lock) override;
  int GetData(NxWatchSpec* watch) override;
  int PutData(const NxWatchSpec* watch) override;
  int GetData(NxDepthMode& depth) override;
  int PutData(const NxDepthMode& depth) override;
  int GetData(NxParameterSet* params) override;
  int PutData(const NxParameterSet* params) override;
  // File information in the record form of `version` (the forms without
  // one use 4). The root-block part of a root-block record (partners from
  // 0x800 on) is not built yet: ERR_NX_NOT_IMPL before any byte.
  int GetDataFI(NxFileInfo* info) override;
  int PutDataFI(const NxFileInfo* info) override;
  int GetDataFI(NxFileInfo* info, u8 version);
  int PutDataFI(const NxFileInfo* info, u8 version);
  int GetDataCID(NxClientId* id) override;
  int PutDataCID(const NxClientId* id) override;
  int GetDataDictVersInfo(NxDictVersInfo* info) override;
  int PutDataDictVersInfo(const NxDictVersInfo* info) override;
  int GetDataStream(NxIndexDataStream*& stream) override;
  int PutDataStream(NxIndexDataStream* stream) override;
  // A list of fixed-size values, seal-verify data, record identifiers or
  // process information items; other kinds of element are refused with
  // ERR_NX_NOT_IMPL before any byte.
  int GetDataLList(NxLList* list, u16 elementCode) override;
  int PutDataLList(NxLList* list, u16 elementCode) override;
  // A batch of records, in the current transaction resource of the job's
  // database (ERR_NX_ILLEGAL_USAGE before any byte when there is none).
  // The writer hands every record on and leaves the batch empty; the
  // reader registers each record in mode `mode` (4 to read, 2 to write)
  // and adds it to the batch.
  int GetDataPCBufCollection(NxPCBufCollection* buffers, u16 mode) override;
  int PutDataPCBufCollection(NxPCBufCollection* buffers, u16 mode) override;
  int GetDataOStat(NxObjectState* state) override;
  int PutDataOStat(const NxObjectState* state) override;
  int GetDataOStat(NxObjStateMaxLock* state) override;
  int PutDataOStat(const NxObjStateMaxLock* state) override;
  int GetDataOStat(NxObjStateLockEntry* state) override;
  int PutDataOStat(const NxObjStateLockEntry* state) override;
  int GetDataOStat(NxObjStateWatchEntry* state) override;
  int PutDataOStat(const NxObjStateWatchEntry* state) override;
  int GetDataOStat(NxObjStateLockList* state) override;
  int PutDataOStat(const NxObjStateLockList* state) override;
  int GetDataOStat(NxObjStateWatchList* state) override;
  int PutDataOStat(const NxObjStateWatchList* state) override;
  int GetDataOStat(NxObjStateObjectInfo* state) override;
  int PutDataOStat(const NxObjStateObjectInfo* state) override;
  int GetDataReferenceCollection(_NxExecutableCollection* collection,
                                 NxShellOperation* op) override;
  int PutDataReferenceCollection(_NxExecutableCollection* collection,
                                 NxShellOperation* op) override;
  int GetDataIndexedCollection(_NxIndexedExecutableCollection* collection,
                               NxShellOperation* op) override;
  int PutDataIndexedCollection(_NxIndexedExecutableCollection* collection,
                               NxShellOperation* op) override;
  // A reply that does not match the request (its count, a reference that
  // names no entry) is ERR_NXC_PROTOCOL with every entry as it was.
  int GetDataCollectionResult(_NxExecutableCollection* collection, NxShellOperation* op) override;
  int PutDataCollectionResult(_NxExecutableCollection* collection, NxShellOperation* op) override;
  int GetDataIndexedCollectionResult(_NxIndexedExecutableCollection* collection,
                                     NxShellOperation* op) override;
  int PutDataIndexedCollectionResult(_NxIndexedExecutableCollection* collection,
                                     NxShellOperation* op) override;
  // A null target reads and drops the bytes.
  int GetRawBuffer(NxRawBuffer* buffer) override;
  int PutRawBuffer(const NxRawBuffer* buffer) override;
  int GetEncryptionKey(NxEncryptionKey* key) override;
  int PutEncryptionKey(const NxEncryptionKey* key) override;
  // The whole chain; a null target reads and drops it.
  int GetEncryptionDesc(NxEncryptionDesc* desc) override;
  int PutEncryptionDesc(const NxEncryptionDesc* desc) override;
  // The item readers append one item to the list; a cut item leaves it.
  int GetDataCRIdentifier(NxRecordIdentifierList* list) override;
  int PutDataCRIdentifier(const NxRecordIdentifier* id) override;
  int GetDataDBEvent(NxDatabaseEventList* list) override;
  int PutDataDBEvent(const NxDatabaseEvent* event) override;
  // form 0: a 16-bit process id, form 1: a 32-bit one.
  int GetDataProcessInfoItem(NxProcessInfoList* list, u16 form) override;
  int PutDataProcessInfoItem(const NxProcessInfoItem* item, u16 form) override;
  int GetSealVerifyData(NxSealVerifyDataList* list) override;
  int PutSealVerifyData(const NxSealVerifyData* data) override;
  int GetBase(NxBase*& base) override;
  // Both specifications behind a presence mask. The reader fills the
  // objects it is given and nulls the pointer of an absent one.
  int GetData(NxLockSpec*& lock, NxWatchSpec*& watch);
  int PutData(const NxLockSpec* lock, const NxWatchSpec* watch);

  // A memory-file block read into target (position 0, else
  // ERR_NX_ILLEGAL_USAGE). A block that is the whole rest of the body is
  // handed over: the buffers are exchanged, target positioned at the
  // block's first byte. Otherwise the block is copied to target's start.
  int StealDataMf(MemFile* target, u32& length);
  // Origin id: for partners below 0x605 the running number alone.
  int PutDataOriginId(const NxRef& origin);
  int GetDataOriginId(NxRef& origin);
  // Grows the buffer so that n bytes fit behind the position.
  int AssureMoreSpace(u32 n);
  // Addresses the job to a registered service.
  void SetService(NxComReg* service, u16 serviceCode);

  // The error details at the end of a reply: appended to the calling
  // thread's list (made when needed); a count of 0 clears that list.
  int ReceiveErrorDetails();

  NxCommJob* Job() const { return job_; }
  NxCommunication* Communication() const { return communication_; }
  NxTypeMgr* TypeManager() const { return typeManager_; }
  int PartnersProtocol() const;
  // The job is going: it no longer points here, nor this object to it.
  void DetachJob() { job_ = nullptr; }
  // The database whose transaction the job's records belong to, where its
  // communication serves no one database (a server's client, whose
  // current database each job names): borrowed, null for the
  // communication's.
  void SetDatabase(NxBase* base) { database_ = base; }

 private:
  // 0 and the address of n bytes to read at the position, or the refusal.
  int BeginGet(u32 n, const u8*& bytes);
  void Consume(u32 n);
  // 0 and the address of n bytes to write at the position.
  int BeginPut(u32 n, u8*& bytes);
  void Produce(u32 n);
  // The stored size of one string at the position, checked against the
  // body from `offset` bytes on; 0 when it does not fit.
  u32 StringSizeAt(u32 offset) const;
  // The bytes left in the body.
  u32 Rest() const;
  // Takes a u32 count of elements of at least `smallest` stored bytes
  // each: ERR_NXC_DATA_LOST, nothing taken, when the rest of the body
  // cannot hold that many.
  int GetCount(u32 smallest, u32& count);
  // The same for an i16 or i32 count: a negative one is refused too.
  int GetSignedCount(char type, u32 smallest, u32& count);
  // Stored sizes of what the item readers take. On the wire.
  static constexpr u32 kU16Size = 2, kU32Size = 4, kDateTimeSize = 7, kStringMinSize = 2;
  static constexpr u32 kSealVerifySize = 14 + 6 + 2;
  static constexpr u32 kRecordIdentifierSize = 4 + 2 + 14 + 4;
  u32 SmallestEvent() const;
  static u32 SmallestProcessInfo(u16 form);
  // The stored size of the smallest element of a list of elementCode, 0
  // for kinds a list does not carry.
  u32 SmallestListElement(u16 elementCode) const;
  // A lock specification in the form of partners up to 9, or the later one.
  int PutLockSpec(const NxLockSpec& lock, bool oldForm);
  int GetLockSpec(NxLockSpec* lock, bool oldForm);
  // The stored size of a record's words and length word.
  u32 RecordHeadSize() const;
  NxTransactionResource* CurrentResource() const;
  int PutDataRootBlock(const NxFileInfoRootBlock& rootBlock);
  int GetDataRootBlock(NxFileInfoRootBlock& rootBlock);
  // Stored sizes that depend on the partner's version.
  u32 ClientIdSize() const;
  u32 DepthModeSize() const;
  u32 OriginIdSize() const;
  // Walks the indexed result once without storing anything: 0 when every
  // reference names an entry, else ERR_NXC_PROTOCOL. Position and body
  // are as before in both cases.
  int CheckIndexedResult(_NxIndexedExecutableCollection* collection, NxShellOperation* op,
                         u32 count);

  NxCommJob* job_;                  // owns this object
  NxTypeMgr* typeManager_;          // borrowed
  NxCommunication* communication_;  // borrowed
  NxBase* database_ = nullptr;      // borrowed
};

// The reply's error details into the calling thread's list.
NX_EXPORT int NxReceiveErrorDetails(NxNixoComJob* job);

#endif  // NX_CLIENTSERVER_NIXO_COM_JOB_H_
